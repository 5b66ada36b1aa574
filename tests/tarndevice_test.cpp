// The device list on emulated machines: which functions become devices, how ports are grouped,
// how a device is selected, the run's selection check, and how the selected ports are opened
// (init flags, the second open, base-driver and recovery reports, features a family lacks).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/testfamily.h"
#include "support/testhost.h"
#include "tarn.h"

namespace tarndevice_test {

namespace {

// The option table as built, before any parse wrote into it.
struct PristineOptions {
    PristineOptions() {
        uint32_t count = WemGetCommandOptionIndex("WEM_END_OF_LIST", Global_TarnCommandOptions) + 1;
        Entries.assign(Global_TarnCommandOptions, Global_TarnCommandOptions + count);
    }
    void Restore() const {
        std::memcpy(Global_TarnCommandOptions, Entries.data(), Entries.size() * sizeof(Entries[0]));
    }
    std::vector<WEM_COMMAND_OPTION_TABLE> Entries;
};
const PristineOptions kPristineOptions;

// A function the test family (0x0E57) drives, and one of the first-10G module (mac type
// 0x20001), which the utility does not support.
std::string TestFunction(const std::string& location) {
    return "function " + location + " vendor=0x7A4E device=0x0E57 model=test bar0=mem32:0xF0000000:0x10000\n";
}
std::string OtherFunction(const std::string& location) {
    return "function " + location + " vendor=0x7A4E device=0x3201\n";
}

class DeviceList : public ::testing::Test {
protected:
    void Start(const std::string& machine) {
        Host = std::make_unique<TestHost>(machine);
        ASSERT_EQ(KopInitializeOsEx(KOP_INIT_OS_QUIET | KOP_INIT_OS_DRIVERLESS), KOP_SUCCESS);
        TarnListInitialize(&Devices);
        kPristineOptions.Restore();
    }
    void TearDown() override {
        TarnReleaseDevicesList(&Devices);
        if (Host) KopExitOs();
        Host.reset();
    }
    // The devices as "segment:bus" with their ports' functions, e.g. "0:3 {0,1}".
    std::vector<std::string> Layout() {
        std::vector<std::string> layout;
        for (auto* item = TarnListGetFirstItem(&Devices); item != nullptr; item = TarnListGetNextItem(item)) {
            auto* device = static_cast<TARN_DEVICE*>(TarnListGetItemData(item));
            std::string text;
            for (auto* port = TarnListGetFirstItem(&device->Ports); port != nullptr; port = TarnListGetNextItem(port)) {
                const KOP_DEVICE_LOCATION& location =
                    static_cast<TARN_PORT*>(TarnListGetItemData(port))->Node->Location;
                if (text.empty()) {
                    text = std::to_string(TarnLocationSegment(location)) + ":" +
                           std::to_string(TarnLocationBus(location)) + " {";
                } else {
                    text += ",";
                }
                text += std::to_string(TarnLocationFunction(location));
            }
            layout.push_back(text + "}");
        }
        return layout;
    }

    std::unique_ptr<TestHost> Host;
    TestFamilyModule Family{7};  // family code 0x70001: a 100G family code the utility supports
    TARN_LIST Devices;
};

}  // namespace

TEST_F(DeviceList, PortsOfOneSegmentAndBus_FormOneDevice) {
    Start(TestFunction("0:3:0.0") + TestFunction("0:3:0.1") + TestFunction("0:4:0.0") + TestFunction("1:4:0.0"));
    ASSERT_EQ(TarnGetDevicesList(&Devices), TARN_SUCCESS);
    EXPECT_EQ(Layout(), (std::vector<std::string>{"0:3 {0,1}", "0:4 {0}", "1:4 {0}"}));
}

TEST_F(DeviceList, UnsupportedFunctionBetweenPorts_DoesNotMoveAPortToAnotherBus) {
    // 0:4:0.1 follows an unsupported function on its own bus; it starts a device of bus 4 rather
    // than joining the device of bus 3. The unsupported node is freed (the leak check sees it).
    Start(TestFunction("0:3:0.0") + OtherFunction("0:4:0.0") + TestFunction("0:4:0.1") + OtherFunction("0:5:0.0") +
          TestFunction("0:5:0.1"));
    ASSERT_EQ(TarnGetDevicesList(&Devices), TARN_SUCCESS);
    EXPECT_EQ(Layout(), (std::vector<std::string>{"0:3 {0}", "0:4 {1}", "0:5 {1}"}));
}

TEST_F(DeviceList, NoSupportedController_GivesAnEmptyListOr19) {
    Start(OtherFunction("0:4:0.0"));
    ASSERT_EQ(TarnGetDevicesList(&Devices), TARN_SUCCESS);
    EXPECT_EQ(TarnListGetItemCount(&Devices), 0u);
    TarnReleaseDevicesList(&Devices);
    KopExitOs();
    Host.reset();
    Start("function 0:0:0.0 vendor=0x7A4E device=0x0F00 class=0x060000\n");
    EXPECT_EQ(TarnGetDevicesList(&Devices), TARN_NO_SUPPORTED_ADAPTERS);
}

TEST_F(DeviceList, FamilyWithDeviceIdList_AcceptsOnlyItsIds) {
    // Module 5 served by the test family (family code 0x50001) accepting 0x2000 and 0x2004; the
    // 40G descriptor lists 0x2000 but not 0x2004.
    TestFamilyModule brak(5);
    brak.Config().DeviceIds = {0x2000, 0x2004};
    Start("function 0:5:0.0 vendor=0x7A4E device=0x2000\nfunction 0:6:0.0 vendor=0x7A4E device=0x2004\n");
    ASSERT_EQ(TarnGetDevicesList(&Devices), TARN_SUCCESS);
    EXPECT_EQ(Layout(), std::vector<std::string>{"0:5 {0}"});
    TarnReleaseDevicesList(&Devices);
}

TEST_F(DeviceList, LocationText_SelectsByDecimalSegmentAndBus) {
    // Machine texts are hexadecimal: segment 0x3b is 59.
    Start(TestFunction("0:3:0.0") + TestFunction("3b:0:0.0") + TestFunction("3b:c:0.0"));
    ASSERT_EQ(TarnGetDevicesList(&Devices), TARN_SUCCESS);
    struct Case {
        const char* Text;
        uint32_t Index;
    } cases[] = {{"0:3", 1},   {"59:0", 2},    {"059:012", 3}, {"59:12", 3}, {"0:4", 0},
                 {"59:0x", 0}, {"59:1234", 0}, {"12:", 0},     {"", 0}};
    for (const auto& c : cases) EXPECT_EQ(TarnGetDeviceIndex(&Devices, c.Text), c.Index) << c.Text;
}

TEST_F(DeviceList, SelectingOneDevice_ReleasesTheOthersFirst) {
    Start(TestFunction("0:3:0.0") + TestFunction("0:4:0.0") + TestFunction("0:4:0.1") + TestFunction("0:5:0.0"));
    ASSERT_EQ(TarnGetDevicesList(&Devices), TARN_SUCCESS);
    EXPECT_EQ(TarnInitializeDevicesList(&Devices, 4), TARN_INVALID_ADAPTER_SELECTED);
    EXPECT_EQ(TarnListGetItemCount(&Devices), 3u);

    // Opening the selection cannot succeed on this machine (no base driver, no family operations
    // for the test family); the devices not selected are gone before that.
    EXPECT_NE(TarnInitializeDevicesList(&Devices, 2), TARN_SUCCESS);
    EXPECT_EQ(Layout(), std::vector<std::string>{"0:4 {0,1}"});
}

TEST(TarnDeviceStatus, PortResults_CombineIntoTheDeviceStatus) {
    struct Case {
        uint32_t Old, New, Combined;
    } cases[] = {
        {TARN_DEVICE_NOT_INITIALIZED, TARN_PORT_OPENED, TARN_DEVICE_ALL_PORTS_OPENED},
        {TARN_DEVICE_NOT_INITIALIZED, TARN_PORT_FAILED, TARN_DEVICE_PORT_OPEN_FAILED},
        {TARN_DEVICE_ALL_PORTS_OPENED, TARN_PORT_OPENED, TARN_DEVICE_ALL_PORTS_OPENED},
        {TARN_DEVICE_ALL_PORTS_OPENED, TARN_PORT_FAILED, TARN_DEVICE_SOME_PORTS_OPENED},
        {TARN_DEVICE_PORT_OPEN_FAILED, TARN_PORT_FAILED, TARN_DEVICE_PORT_OPEN_FAILED},
        {TARN_DEVICE_PORT_OPEN_FAILED, TARN_PORT_OPENED, TARN_DEVICE_SOME_PORTS_OPENED},
        {TARN_DEVICE_SOME_PORTS_OPENED, TARN_PORT_OPENED, TARN_DEVICE_SOME_PORTS_OPENED},
        {TARN_DEVICE_SOME_PORTS_OPENED, TARN_PORT_FAILED, TARN_DEVICE_SOME_PORTS_OPENED},
    };
    for (const auto& c : cases) EXPECT_EQ(TarnSetDeviceStatus(c.Old, c.New), c.Combined) << c.Old << "+" << c.New;
}

// ---- the run's selection ----

std::string Banner() {
    return std::string("Tarn Adapter Utility\nTARN version: v1.00.00.00\nCopyright (C) ") + KopGetBuildYear() +
           " Tarn developers. All rights reserved.\n\n";
}

class TarnRunSelection : public DeviceList {
protected:
    // Runs TarnMain in this process with the arguments; returns its exit code and output.
    int Run(std::vector<std::string> arguments, std::string* output) {
        arguments.insert(arguments.begin(), "tarn");
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        testing::internal::CaptureStdout();
        int exit_code = TarnMain(static_cast<int>(argv.size()), argv.data());
        std::fflush(stdout);
        *output = testing::internal::GetCapturedStdout();
        kPristineOptions.Restore();
        return exit_code;
    }
};

TEST_F(TarnRunSelection, IndexOutsideTheList_EndsWithInvalidAdapterSelected) {
    Start(TestFunction("0:3:0.0") + TestFunction("0:4:0.0"));
    const std::vector<std::string> selections[] = {
        {"-nic=0", "-get"}, {"-nic=3", "-get"}, {"-location=0:5", "-get"}, {"-location=12:", "-set", "4x25"}};
    for (const auto& arguments : selections) {
        std::string output;
        EXPECT_EQ(Run(arguments, &output), 6) << arguments[0];
        EXPECT_EQ(output, Banner() + "\nError: Invalid adapter selected.\n");
        EXPECT_EQ(Family.Config().Opens, 0);
    }
}

// Ports of the test family with their base drivers attached: the ports open, and the family's
// recovery query (a slot the test family leaves empty) fails afterwards.
std::string DrivenFunction(const std::string& location, const std::string& bar, int unit) {
    return "function " + location + " vendor=0x7A4E device=0x0E57 model=test bar0=mem32:" + bar +
           ":0x10000 driver=halv unit=" + std::to_string(unit) + "\n";
}

TEST_F(TarnRunSelection, OpeningPorts_UsesTheFamilyFlagsAndEndsWithTheInitialisationStatus) {
    Start(DrivenFunction("0:3:0.0", "0xF0000000", 0) + DrivenFunction("0:3:0.1", "0xF0010000", 1));
    std::string output;
    EXPECT_EQ(Run({"-nic=1", "-get"}, &output), 10);
    EXPECT_EQ(output, Banner() + "\nError: Cannot access the adapter.\n");
    EXPECT_EQ(Family.Config().Opens, 2);
    EXPECT_EQ(Family.Config().LastInitFlags, 0x60002800u);  // the default flags and registers through the driver
    EXPECT_EQ(Family.Config().Releases, 2);
}

TEST_F(TarnRunSelection, FeatureNotOffered_DoesNotHideAFailedInitialisation) {
    // The second port cannot be opened (its register window cannot be mapped); the device does
    // not offer tx_balancing. The view is shown, and the run still ends with the failure.
    Start(DrivenFunction("0:3:0.0", "0xF0000000", 0) + DrivenFunction("0:3:0.1", "0xF0010000", 1));
    Host->host().RefusedMappings.insert(0xF0010000);
    std::string output;
    EXPECT_EQ(Run({"-devices", "tx_balancing"}, &output), 10);
    EXPECT_EQ(output, Banner() +
                          "Cannot initialize port: [00:003:00:01] \n"
                          "NIC Seg:Bus:Fun   Ven-Dev   tx_balancing\n"
                          "=== ============= ========= ==============\n"
                          " 1) 000:003:00-02 7a4e-0E57 N/A\n"
                          "\nError: Cannot access the adapter.\n");
    EXPECT_EQ(Family.Config().Opens, 2);
    EXPECT_EQ(Family.Config().Releases, 1);
}

// ---- opening the selected ports ----

namespace {

// Firmware answers behind the test family's slots: recovery mode and version.
uint32_t g_recovery_mode = 0;
uint32_t g_recovery_status = KOP_SUCCESS;
int g_version_reads = 0;

uint32_t GetRecoveryMode(KOP_ADAPTER_HANDLE, uint32_t* mode) {
    *mode = g_recovery_mode;
    return g_recovery_status;
}

uint32_t GetFirmwareVersion(KOP_ADAPTER_HANDLE, char* text) {
    ++g_version_reads;
    std::snprintf(text, 64, "FW:4.22 API:1.9");
    return KOP_SUCCESS;
}

void FillFirmwareSlots(KOP_ADAPTER_HANDLE handle) {
    handle->Functions.GetFirmwareRecoveryMode = GetRecoveryMode;
    handle->Functions.GetFirmwareVersion = GetFirmwareVersion;
}

// A port of module 5 (served by the test family as a 40G device of the utility's 40G list) with
// its base driver attached; `keys` go to its machine line.
std::string BrakFunction(const std::string& location, const std::string& bar, const std::string& keys) {
    return "function " + location + " vendor=0x7A4E device=0x2000 model=test bar0=mem32:" + bar +
           ":0x10000 driver=brakd " + keys + "\n";
}

class PortOpening : public TarnRunSelection {
protected:
    PortOpening() {
        Brak.Config().DeviceIds = {0x2000};
        Brak.Config().FillSlots = FillFirmwareSlots;
        Family.Config().FillSlots = FillFirmwareSlots;
        g_recovery_mode = 0;
        g_recovery_status = KOP_SUCCESS;
        g_version_reads = 0;
    }
    ~PortOpening() override { Global_TarnKopInitFlags = TARN_DEFAULT_KOP_INIT_FLAGS; }
    // Initialises every device and gives what it printed.
    uint32_t Initialize(std::string* output) {
        testing::internal::CaptureStdout();
        uint32_t status = TarnInitializeDevicesList(&Devices, 0);
        std::fflush(stdout);
        *output = testing::internal::GetCapturedStdout();
        return status;
    }
    TARN_DEVICE* Device(uint32_t index) {
        auto* item = TarnListGetFirstItem(&Devices);
        for (uint32_t i = 0; i < index && item != nullptr; ++i) item = TarnListGetNextItem(item);
        return item != nullptr ? static_cast<TARN_DEVICE*>(TarnListGetItemData(item)) : nullptr;
    }
    TARN_PORT* FirstPort(uint32_t index) {
        return static_cast<TARN_PORT*>(TarnListGetItemData(TarnListGetFirstItem(&Device(index)->Ports)));
    }

    TestFamilyModule Brak{5};
};

}  // namespace

TEST_F(PortOpening, FirstAndSecondOpen_CarryTheFamilyFlags_OnlyExclusiveResourcesRetry) {
    constexpr uint32_t kExclusive = 0xC86A8027;
    constexpr uint32_t kInUse = 0xC86A201A;
    struct Case {
        const char* Name;
        bool Brak;                      // a 40G port, else a 100G port
        bool Pyx;                       // debug_pyx_driver given
        std::vector<uint32_t> Answers;  // the family's answers to the opens in turn
        std::vector<uint32_t> Flags;    // the flags the opens carry
        uint32_t Failure;               // 0: the port opens; else the initialisation status
    } cases[] = {
        {"40G", true, false, {0}, {0x70001800}, 0},
        {"40G exclusive once", true, false, {kExclusive, 0}, {0x70001800, 0x70002800}, 0},
        {"40G exclusive twice", true, false, {kExclusive, kExclusive, 0}, {0x70001800, 0x70002800}, 9},
        {"40G in use", true, false, {kInUse, 0}, {0x70001800}, 8},
        {"40G other failure", true, false, {KOP_RESOURCE_ALLOCATION_FAILED, 0}, {0x70001800}, 9},
        {"40G exclusive once, PYX driver", true, true, {kExclusive, 0}, {0x70001000, 0x70001000}, 0},
        {"100G exclusive once", false, false, {kExclusive, 0}, {0x60002800, 0x60002800}, 0},
        {"100G exclusive once, PYX driver", false, true, {kExclusive, 0}, {0x60000000, 0x60000000}, 0},
        {"100G in use", false, false, {kInUse, 0}, {0x60002800}, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Start(c.Brak ? BrakFunction("0:3:0.0", "0xF0000000", "version=1.4.12")
                     : DrivenFunction("0:3:0.0", "0xF0000000", 0));
        TestFamilyConfig& family = c.Brak ? Brak.Config() : Family.Config();
        family.InitializeStatuses = c.Answers;
        if (c.Pyx) {
            // What the run does for the option, short of entering the driver's mode.
            std::vector<std::string> arguments = {"tarn", "-devices", "-debug_pyx_driver"};
            std::vector<char*> argv;
            for (auto& argument : arguments) argv.push_back(argument.data());
            ASSERT_EQ(TarnParseCommandLine(static_cast<int>(argv.size()), argv.data()), TARN_SUCCESS);
            Global_TarnKopInitFlags = 0x60000000;
        }
        ASSERT_EQ(TarnGetDevicesList(&Devices), TARN_SUCCESS);

        std::string output;
        const uint32_t status = Initialize(&output);
        EXPECT_EQ(family.InitFlags, c.Flags);
        if (c.Failure != 0) {
            EXPECT_EQ(status, c.Failure);
            EXPECT_EQ(output, "Cannot initialize port: [00:003:00:00] \n");
            EXPECT_EQ(FirstPort(0)->Status, TARN_PORT_FAILED);
            EXPECT_EQ(Device(0)->DeviceStatus, TARN_DEVICE_PORT_OPEN_FAILED);
            EXPECT_EQ(Device(0)->ActivePort, nullptr);
        } else {
            // A 100G device's firmware version cannot be read yet, which is its status.
            if (c.Brak) {
                EXPECT_EQ(status, TARN_SUCCESS);
            }
            EXPECT_EQ(output, "");
            EXPECT_EQ(FirstPort(0)->Status, TARN_PORT_OPENED);
            EXPECT_EQ(Device(0)->DeviceStatus, TARN_DEVICE_ALL_PORTS_OPENED);
            EXPECT_EQ(Device(0)->ActivePort, FirstPort(0)->Node);
        }
        TearDown();
        Global_TarnKopInitFlags = TARN_DEFAULT_KOP_INIT_FLAGS;
        family.InitFlags.clear();
        family.Opens = 0;
    }
}

TEST_F(PortOpening, BaseDriverMissingOrTooOld_IsPrintedAndTheDeviceSkipped) {
    struct Case {
        const char* Keys;
        uint32_t Status;
        uint32_t DeviceStatus;
    } cases[] = {
        {"version=1.4.11", TARN_BASE_DRIVER_NOT_SUPPORTED, TARN_DEVICE_BASE_DRIVER_NOT_SUPPORTED},
        {"attached=0", TARN_BASE_DRIVER_NOT_AVAILABLE, TARN_DEVICE_NO_BASE_DRIVER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Keys);
        // The device on bus 3 lacks its driver; the one on bus 4 opens.
        Start(BrakFunction("0:3:0.0", "0xF0000000", c.Keys) +
              BrakFunction("0:4:0.0", "0xF0010000", "version=1.4.12 unit=1"));
        ASSERT_EQ(TarnGetDevicesList(&Devices), TARN_SUCCESS);
        std::string output;
        EXPECT_EQ(Initialize(&output), c.Status);
        EXPECT_EQ(output, "Base driver not supported or not present: [00:003:00:00] \n");
        EXPECT_EQ(Device(0)->DeviceStatus, c.DeviceStatus);
        EXPECT_EQ(FirstPort(0)->Status, TARN_PORT_NOT_OPENED);
        EXPECT_EQ(Brak.Config().Opens, 1);
        EXPECT_EQ(FirstPort(1)->Status, TARN_PORT_OPENED);
        TearDown();
        Brak.Config().Opens = 0;
    }
}

TEST_F(PortOpening, DeviceInRecovery_IsPrintedAndKept_TheRunEndsInRecoveryMode_AFailedCheckEndsItAtOnce) {
    struct Case {
        uint32_t Mode;
        uint32_t Status;  // the access layer's answer to the recovery-mode read
        int ExitCode;
        const char* Text;
        int VersionReads;
    } cases[] = {
        // In recovery: the firmware version is still read.
        {2, KOP_SUCCESS, 14, "Device in recovery: [00:003:00:00] \n\nDevice in recovery mode.\n", 1},
        // The check fails: the opening stops with its status (3) before the version is read.
        {0, 0xC86A0004, 10, "\nError: Cannot access the adapter.\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Status);
        Start(BrakFunction("0:3:0.0", "0xF0000000", "version=1.4.12"));
        g_recovery_mode = c.Mode;
        g_recovery_status = c.Status;
        g_version_reads = 0;
        std::string output;
        EXPECT_EQ(Run({"-nic=1", "-get"}, &output), c.ExitCode);
        EXPECT_EQ(output, Banner() + c.Text);
        EXPECT_EQ(g_version_reads, c.VersionReads);
        TearDown();
    }
}

TEST_F(PortOpening, FeatureThe40GTableLacks_GetEndsWith26_DevicesShowsItAsNotAvailable) {
    struct Case {
        const char* Word;
        const char* Header;
    } cases[] = {
        {"tx_balancing",
         "NIC Seg:Bus:Fun   Ven-Dev   tx_balancing\n"
         "=== ============= ========= ==============\n"},
        {"siov",
         "NIC Seg:Bus:Fun   Ven-Dev   S-IOV\n"
         "=== ============= ========= ========\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Word);
        Start(BrakFunction("0:3:0.0", "0xF0000000", "version=1.4.12"));
        std::string output;
        EXPECT_EQ(Run({"-nic=1", "-get", c.Word}, &output), 15);
        EXPECT_EQ(output, Banner() + "\nError: Requested feature is not supported on this device.\n");
        EXPECT_EQ(Run({"-devices", c.Word}, &output), 0);
        EXPECT_EQ(output, Banner() + c.Header + " 1) 000:003:00-01 7a4e-2000 N/A\n\nAll actions succeeded.\n");
        TearDown();
    }
}

}  // namespace tarndevice_test
