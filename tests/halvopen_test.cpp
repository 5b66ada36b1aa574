// The 100G adapter module's entry points through the public API on the emulated 100G adapter
// ("model=halv"): the probes, the open in the utility's tools mode (registers through the base
// driver and the register mailbox) and in kernel-support-driver mode (mapped registers; the tools
// rings or the mailbox by revision), the reduced bring-up, the release, blank flash, recovery,
// refused firmware and owned mailboxes, the function table's fills, and the register-window,
// alternate-RAM and global-reset operations, and the switch filter rules (which have no slot: the
// module's own functions on an adapter opened for transmit and receive). LeakSanitizer checks that
// a release, and a failed open, leave nothing allocated.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../adapters/module7/halv_eeprom.h"
#include "../adapters/module7/halv_flash.h"
#include "../adapters/module7/halv_flash_update.h"
#include "../adapters/module7/halv_i.h"
#include "../adapters/module7/halv_i_link.h"
#include "../adapters/module7/halv_txrx.h"
#include "../adapters/module7/halv_i_phy.h"
#include "../adapters/module7/halv_switch.h"
#include "devices/halv/halvmodel.h"
#include "emupci.h"
#include "kop.h"
#include "support/testhost.h"
#include "tarn_ops.h"

namespace halvopen_test {

namespace {

// The utility's flags: shadow RAM and flash, registers through the base driver.
constexpr uint32_t kToolFlags = 0x60002800;
constexpr uint32_t kKernelFlags = KOP_INIT_EEPROM | KOP_INIT_FLASH;
constexpr uint32_t kToolsSendLength = 0x80240;
constexpr uint32_t kQueueEnable = 0x80000000;

std::string Hex(uint32_t value) { return (std::stringstream{} << "0x" << std::hex << value).str(); }

// One function of an adapter at 0:bus:0.function; the adapter-wide keys go on function 0.
std::string FunctionLine(uint32_t bus, uint32_t function, uint16_t device_id, uint32_t revision = 1,
                         const std::string& keys = "") {
    const uint32_t unit = (bus - 3) * 4 + function;
    // Machine texts write bus numbers in hexadecimal.
    return "function 0:" + Hex(bus).substr(2) + ":0." + std::to_string(function) +
           " vendor=0x7A4E device=" + Hex(device_id) +
           " subvendor=0x7A4E subdevice=0x0001 revision=" + std::to_string(revision) +
           " model=halv bar0=mem64p:" + Hex(0x80000000u + unit * 0x2000000u) +
           ":0x2000000 caps=pm,msi,msix,pcie driver=halv unit=" + std::to_string(unit) +
           (keys.empty() ? "" : " " + keys) + "\n";
}

// A four-function adapter of device 0x1000 on bus 3 and a one-function 0x1001 adapter on bus 4.
std::string TwoAdapters(uint32_t revision = 1) {
    std::string text;
    for (uint32_t function = 0; function < 4; ++function) text += FunctionLine(3, function, 0x1000, revision);
    return text + FunctionLine(4, 0, 0x1001, revision);
}

class HalvOpenTest : public ::testing::Test {
protected:
    void Start(const std::string& functions, bool kernel = false) {
        Host = std::make_unique<TestHost>(std::string(kernel ? "machine pyx_driver=loaded\n" : "") + functions);
        ASSERT_EQ(
            KopInitializeOsEx(KOP_INIT_OS_QUIET | (kernel ? KOP_INIT_OS_SKIP_VERSION_CHECK : KOP_INIT_OS_DRIVERLESS)),
            KOP_SUCCESS);
        Global_BaseDriverReadTransactionInProgress = 0;
        Global_BaseDriverWriteTransactionInProgress = 0;
    }
    void TearDown() override {
        if (!Host) return;
        KopExitOs();
        _KopResetDebugState();
        Host.reset();
    }
    static KOP_DEVICE_LOCATION At(uint32_t bus, uint32_t function) {
        KOP_DEVICE_LOCATION location{};
        location.Packed = KopMakePackedLocation(0, bus, 0, function);
        return location;
    }
    uint32_t Open(uint32_t bus, uint32_t function, uint32_t flags, KOP_ADAPTER_HANDLE* handle) {
        *handle = nullptr;
        return KopInitializeAdapter(At(bus, function), nullptr, handle, flags);
    }
    emu::EmuHalvModel& Model(uint32_t bus, uint32_t function) {
        return static_cast<emu::EmuHalvModel&>(
            *Host->host().Component<emu::EmuPciBus>().Find(0, bus, 0, function)->Model);
    }
    static halv_hw& Hw(KOP_ADAPTER_HANDLE handle) { return _KopHalvGetFamilyState(handle)->Hw; }

    // The MAC address the firmware reports for a PF: its words in the PFA's MAC record.
    std::vector<uint8_t> FirmwareMac(uint32_t bus, uint32_t pf) {
        const std::vector<uint16_t>& sr = Model(bus, 0).Adapter().ShadowRam;
        const uint32_t record = sr[0x40] + 3u + pf * 4;
        std::vector<uint8_t> mac;
        for (uint32_t w = 0; w < 3; ++w) {
            mac.push_back(static_cast<uint8_t>(sr[record + w]));
            mac.push_back(static_cast<uint8_t>(sr[record + w] >> 8));
        }
        return mac;
    }

    // Opens every port of both adapters, checks what the reduced bring-up stored, releases them all
    // and checks the device side: mailbox free, NVM resource released, tools rings disabled.
    void OpenAndReleaseEveryPort(uint32_t flags, bool csr) {
        const struct {
            uint32_t Bus, Function;
            uint64_t Family;
        } ports[] = {{3, 0, KOP_HALV_FAMILY_SIOV},
                     {3, 1, KOP_HALV_FAMILY_SIOV},
                     {3, 2, KOP_HALV_FAMILY_SIOV},
                     {3, 3, KOP_HALV_FAMILY_SIOV},
                     {4, 0, KOP_HALV_FAMILY_INTEGRATED}};
        std::vector<KOP_ADAPTER_HANDLE> handles;
        for (const auto& port : ports) {
            SCOPED_TRACE(std::to_string(port.Bus) + "." + std::to_string(port.Function));
            KOP_ADAPTER_HANDLE handle = nullptr;
            ASSERT_EQ(Open(port.Bus, port.Function, flags, &handle), KOP_SUCCESS);
            handles.push_back(handle);
            const halv_hw& hw = Hw(handle);
            EXPECT_EQ(handle->MacType, port.Family);
            EXPECT_EQ(handle->IntegratedDevice, port.Family == KOP_HALV_FAMILY_INTEGRATED ? 1 : 0);
            EXPECT_EQ(handle->InitFlags & kKernelFlags, kKernelFlags);
            EXPECT_EQ(hw.pf_id, port.Function);
            EXPECT_EQ(hw.tools_mode, 1);
            EXPECT_EQ(hw.tools_q_in_csr, csr ? 1 : 0);
            EXPECT_EQ(hw.full_init, 0);
            // Versions, flash and banks, capabilities, link and MAC address of the reduced bring-up.
            EXPECT_EQ(hw.fw_maj_ver, 1);
            EXPECT_EQ(hw.fw_min_ver, 17);
            EXPECT_EQ(hw.fw_patch, 2);
            EXPECT_EQ(hw.api_maj_ver, 1);
            EXPECT_EQ(hw.api_min_ver, 7);
            EXPECT_EQ(hw.api_patch, 9);
            EXPECT_EQ(hw.nvm.flash_bytes, 4u << 20);
            EXPECT_NE(hw.nvm.bank_layout.nvm_active, 0u);
            EXPECT_NE(hw.func_caps.common_cap.num_txq, 0u);
            ASSERT_NE(hw.port_info, nullptr);
            EXPECT_EQ(hw.port_info->get_link_info, 0);
            EXPECT_EQ(std::vector<uint8_t>(hw.port_info->lan_addr, hw.port_info->lan_addr + 6),
                      FirmwareMac(port.Bus, port.Function));
            EXPECT_EQ(_KopHalvGetFamilyState(handle)->OldFirmware, 0);
            EXPECT_EQ(KopGetFlashProgrammingMode(handle), HALV_FLASH_MODE_FIRMWARE);
            // Between operations the tools queue is not held.
            EXPECT_EQ(_KopHalvGetFamilyState(handle)->ToolsQueueReferences, 0);
            EXPECT_EQ(Model(port.Bus, port.Function).Peek(emu::halvreg::kMailbox), KOP_TOOLS_Q_FREE);
            EXPECT_EQ(Model(port.Bus, port.Function).Peek(kToolsSendLength) & kQueueEnable, 0u);
        }
        for (KOP_ADAPTER_HANDLE handle : handles) EXPECT_EQ(KopReleaseAdapter(handle), KOP_SUCCESS);
        for (const auto& port : ports) {
            SCOPED_TRACE(std::to_string(port.Bus) + "." + std::to_string(port.Function));
            emu::EmuHalvModel& model = Model(port.Bus, port.Function);
            EXPECT_EQ(model.Peek(emu::halvreg::kMailbox), KOP_TOOLS_Q_FREE);
            EXPECT_EQ(model.Peek(kToolsSendLength) & kQueueEnable, 0u);
            EXPECT_EQ(model.Adapter().Resources[1].Owner, emu::EmuHalvResource::kFree);
        }
    }

    std::unique_ptr<TestHost> Host;
};

// ---- probes ----

TEST_F(HalvOpenTest, Probes_AcceptMacTypes1To4_WithTheirFamilyCodes) {
    const struct {
        uint16_t DeviceId;
        KOP_MAC_TYPE Family;  // 0: refused
    } cases[] = {
        {0x1000, 0x70002}, {0x1001, 0x70001}, {0x1002, 0x70003}, {0x1003, 0x70001}, {0x1004, 0},
        {0x1005, 0},       {0x1006, 0x70001}, {0x1007, 0x70001}, {0x1008, 0x70001},
    };
    std::string machine;
    for (uint32_t i = 0; i < std::size(cases); ++i) machine += FunctionLine(3 + i, 0, cases[i].DeviceId);
    ASSERT_NO_FATAL_FAILURE(Start(machine));
    for (uint32_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(Hex(cases[i].DeviceId));
        KOP_DEVICE_LOCATION location = At(3 + i, 0);
        EXPECT_EQ(KopIsDeviceSupported(&location), cases[i].Family != 0);
        EXPECT_EQ(_KopGetDeviceMacType(&location), cases[i].Family);
        if (cases[i].Family == 0) {
            KOP_ADAPTER_HANDLE handle = nullptr;
            EXPECT_EQ(Open(3 + i, 0, kToolFlags, &handle), KOP_MODULE_DOES_NOT_SUPPORT_DEVICE);
            EXPECT_EQ(handle, nullptr);
        }
    }
}

// ---- open and release ----

TEST_F(HalvOpenTest, ToolFlags_BaseDriverAndMailbox_OpensEveryPort_ReleaseLeavesTheDeviceFree) {
    ASSERT_NO_FATAL_FAILURE(Start(TwoAdapters()));
    OpenAndReleaseEveryPort(kToolFlags, true);
}

TEST_F(HalvOpenTest, KernelDriver_Revision1_MappedRegistersAndMailbox) {
    ASSERT_NO_FATAL_FAILURE(Start(TwoAdapters(1), true));
    OpenAndReleaseEveryPort(kKernelFlags, true);
}

TEST_F(HalvOpenTest, KernelDriver_Revision0_MappedRegistersAndToolsRings) {
    ASSERT_NO_FATAL_FAILURE(Start(TwoAdapters(0), true));
    OpenAndReleaseEveryPort(kKernelFlags, false);
    EXPECT_GT(Model(3, 0).RingCommands, 0u);
    EXPECT_EQ(Model(3, 0).MailboxCommands, 0u);
}

// The utility always opens in tools mode: the release frees what bring-up made there too (port and
// switch records, recipes, pipeline tables); LeakSanitizer fails the test otherwise. The second
// open of the same port shows that nothing of the first one holds the device.
TEST_F(HalvOpenTest, ToolsMode_RepeatedOpenAndRelease_LeavesNothingAllocated) {
    ASSERT_NO_FATAL_FAILURE(Start(FunctionLine(3, 0, 0x1000)));
    for (int round = 0; round < 2; ++round) {
        KOP_ADAPTER_HANDLE handle = nullptr;
        ASSERT_EQ(Open(3, 0, kToolFlags, &handle), KOP_SUCCESS);
        ASSERT_NE(Hw(handle).switch_info, nullptr);
        EXPECT_EQ(KopReleaseAdapter(handle), KOP_SUCCESS);
    }
}

TEST_F(HalvOpenTest, BlankFlash_OpensWithoutBringUp_InSpiOrBitBangMode) {
    const struct {
        const char* Keys;
        uint32_t Mode;
    } cases[] = {{"blank=1", HALV_FLASH_MODE_BLANK}, {"blank=1 spi_read_fault=error", HALV_FLASH_MODE_GLOBAL_BLANK}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        TearDown();
        ASSERT_NO_FATAL_FAILURE(Start(FunctionLine(3, 0, 0x1000, 1, c.Keys) + FunctionLine(3, 1, 0x1000)));
        KOP_ADAPTER_HANDLE handle = nullptr;
        ASSERT_EQ(Open(3, 1, kToolFlags, &handle), KOP_SUCCESS);
        EXPECT_EQ(_KopHalvGetFamilyState(handle)->BlankFlash, 1);
        EXPECT_EQ(KopGetFlashProgrammingMode(handle), c.Mode);
        EXPECT_EQ(Hw(handle).port_info, nullptr);
        EXPECT_EQ(Hw(handle).mac_type, 2u);
        EXPECT_EQ(Hw(handle).pf_id, 1);
        EXPECT_EQ(Model(3, 0).Adapter().Commands, 0u);
        EXPECT_EQ(KopReleaseAdapter(handle), KOP_SUCCESS);
    }
}

TEST_F(HalvOpenTest, RefusedOpens_FailWithTheirStatus_AndLeaveTheDeviceAsItWas) {
    const struct {
        const char* Name;
        std::string Machine;
        uint32_t Function;
        uint32_t Flags;
        uint32_t Status;
        bool Kernel;
    } cases[] = {
        {"recovery, PF 0", FunctionLine(3, 0, 0x1000, 1, "recovery=6") + FunctionLine(3, 1, 0x1000), 0, kToolFlags,
         KOP_SUCCESS, false},
        {"recovery, PF 1", FunctionLine(3, 0, 0x1000, 1, "recovery=6") + FunctionLine(3, 1, 0x1000), 1, kToolFlags,
         KOP_INITIALIZED_ADAPTER_RECOVERY_MODE_PF, false},
        {"recovery code 5 is no recovery", FunctionLine(3, 0, 0x1000, 1, "recovery=5") + FunctionLine(3, 1, 0x1000), 1,
         kToolFlags, KOP_SUCCESS, false},
        {"recovery, PF 0, tools rings", FunctionLine(3, 0, 0x1000, 0, "recovery=6"), 0, kKernelFlags, KOP_SUCCESS,
         true},
        {"recovery, PF 0, transmit and receive",
         FunctionLine(3, 0, 0x1000, 1, "recovery=6") + FunctionLine(3, 1, 0x1000), 0, kKernelFlags | KOP_INIT_TXRX,
         KOP_ADAPTER_RECOVERY_MODE, true},
        {"API 2.0", FunctionLine(3, 0, 0x1000, 1, "api_version=2.0.0"), 0, kToolFlags,
         KOP_ADAPTER_INITIALIZATION_FAILED, false},
        {"fresh mailbox claim", FunctionLine(3, 0, 0x1000, 1, "mailbox_owner=0x5A5A0001 mailbox_claim_age=205"), 0,
         kToolFlags, KOP_ADAPTER_INITIALIZATION_FAILED, false},
        {"old mailbox claim", FunctionLine(3, 0, 0x1000, 1, "mailbox_owner=0x5A5A0001 mailbox_claim_age=206"), 0,
         kToolFlags, KOP_SUCCESS, false},
        {"multi-port, no logical port", FunctionLine(3, 0, 0x1006, 1, "lports=0"), 0, kToolFlags,
         KOP_ADAPTER_INITIALIZATION_FAILED, false},
        {"multi-port", FunctionLine(3, 0, 0x1006, 1), 0, kToolFlags, KOP_SUCCESS, false},
        {"registers through PCI configuration", FunctionLine(3, 0, 0x1000), 0, kToolFlags | 0x2, KOP_INVALID_PARAMETER,
         false},
        // The full bring-up runs, then the transmit and receive queues start.
        {"transmit and receive", FunctionLine(3, 0, 0x1000, 0), 0, kKernelFlags | KOP_INIT_TXRX, KOP_SUCCESS, true},
        // One switch per port: the firmware reports each logical port as a physical-port element,
        // which such a device flags as an internal port; the start's port parameters are refused
        // for an internal port without a command, so the open fails with the start's status.
        {"one switch per port, transmit and receive", FunctionLine(3, 0, 0x1007, 0), 0,
         kKernelFlags | KOP_INIT_TXRX, KOP_ADMIN_QUEUE_COMMAND_FAILED, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TearDown();
        ASSERT_NO_FATAL_FAILURE(Start(c.Machine, c.Kernel));
        const uint32_t mailbox = Model(3, c.Function).Peek(emu::halvreg::kMailbox);
        KOP_ADAPTER_HANDLE handle = nullptr;
        ASSERT_EQ(Open(3, c.Function, c.Flags, &handle), c.Status);
        if (c.Status == KOP_SUCCESS) {
            EXPECT_EQ(KopReleaseAdapter(handle), KOP_SUCCESS);
            EXPECT_EQ(Model(3, c.Function).Peek(emu::halvreg::kMailbox), KOP_TOOLS_Q_FREE);
        } else {
            EXPECT_EQ(handle, nullptr);
            // Another program's claim is left alone.
            EXPECT_EQ(Model(3, c.Function).Peek(emu::halvreg::kMailbox), mailbox);
        }
        EXPECT_EQ(Model(3, 0).Peek(kToolsSendLength) & kQueueEnable, 0u);
    }
}

// Old firmware by family: the integrated family up to 1.16, the S-IOV family below 1.15.2.
TEST_F(HalvOpenTest, OldFirmwareFlag_ByFamilyAndVersion) {
    const struct {
        uint16_t DeviceId;
        const char* Version;
        uint8_t Old;
    } cases[] = {
        {0x1001, "1.16.9", 1}, {0x1001, "1.17.0", 0}, {0x1001, "2.10.0", 0}, {0x1000, "1.14.9", 1},
        {0x1000, "1.15.1", 1}, {0x1000, "1.15.2", 0}, {0x1002, "1.10.0", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Hex(c.DeviceId) + " " + c.Version);
        TearDown();
        ASSERT_NO_FATAL_FAILURE(Start(FunctionLine(3, 0, c.DeviceId, 1, std::string("fw_version=") + c.Version)));
        KOP_ADAPTER_HANDLE handle = nullptr;
        ASSERT_EQ(Open(3, 0, kToolFlags, &handle), KOP_SUCCESS);
        EXPECT_EQ(_KopHalvGetFamilyState(handle)->OldFirmware, c.Old);
        EXPECT_EQ(KopReleaseAdapter(handle), KOP_SUCCESS);
    }
}

// The utility reads the six versions from the hardware record of the handle the module opened.
TEST_F(HalvOpenTest, UtilityVersionsRead_ComeFromTheHardwareRecord) {
    ASSERT_NO_FATAL_FAILURE(Start(FunctionLine(3, 0, 0x1000, 1, "fw_version=2.3.4 api_version=1.6.5")));
    KOP_ADAPTER_HANDLE handle = nullptr;
    ASSERT_EQ(Open(3, 0, kToolFlags, &handle), KOP_SUCCESS);
    uint16_t versions[6] = {};
    ASSERT_EQ(_KopHalvReadHardwareVersions(handle, versions), KOP_SUCCESS);
    const uint16_t expected[6] = {2, 3, 4, 1, 6, 5};
    EXPECT_TRUE(std::equal(std::begin(versions), std::end(versions), std::begin(expected)));
    EXPECT_EQ(_KopHalvReadHardwareVersions(handle, nullptr), KOP_INVALID_PARAMETER);
    EXPECT_EQ(KopReleaseAdapter(handle), KOP_SUCCESS);
    // A released handle is no longer one of the module's.
    EXPECT_EQ(_KopHalvReadHardwareVersions(handle, versions), KOP_ADAPTER_HANDLE_INVALID);
}

// ---- function table ----

// A slot's expected content: a given function, or just filled or empty.
struct SlotCase {
    const char* Name;
    const void* Slot;
    const void* Expected;  // kFilled: any function
};
const void* const kFilled = reinterpret_cast<const void*>(1);

template <typename T>
const void* Fn(T function) {
    return reinterpret_cast<const void*>(function);
}

#define SLOT(name, expected) \
    SlotCase { #name, Fn(f.name), expected }

// One fill on an empty table with stored flags F, call flags A and a blank flash or not (flash
// programming mode 4, else 0).
struct FillCase {
    const char* Name;
    uint32_t F;
    uint32_t A;
    bool Blank;
};

std::vector<SlotCase> ExpectedSlots(const FillCase& c, const KOP_ADAPTER_FUNCTIONS& f) {
    const bool firmware = c.F >= KOP_INIT_FIRMWARE_COMMANDS;
    const bool eeprom = (c.F & KOP_INIT_EEPROM) != 0;
    const bool flash = (c.F & KOP_INIT_FLASH) != 0;
    const bool base_driver = (c.A & KOP_INIT_FORCE_BASE_DRIVER) != 0;
    const void* mac = !firmware ? nullptr
                      : c.Blank ? (eeprom ? Fn(_KopHalvSetAdapterMacAddress) : nullptr)
                                : Fn(_KopHalvSetAdapterMacAddressAq);
    const void* read_flash = !flash        ? nullptr
                             : base_driver ? Fn(_KopHalvReadFlash8)
                             : c.Blank     ? Fn(_KopHalvSpiReadFlash8)
                                           : Fn(_KopHalvReadFlash8);
    return {
        SLOT(GetFirmwareVersion, Fn(_KopHalvGetFirmwareVersion)),
        SLOT(ReadPhyRegister16, Fn(_KopHalvReadPhyRegister16)),
        SLOT(SetOffloadMode, Fn(_KopHalvSetOffloadMode)),
        SLOT(InitializeOffloadCapabilities, Fn(_KopHalvInitOffloadCapabilities)),
        SLOT(ReadMacRegister32, base_driver ? Fn(_KopBaseDriverReadRegister32) : Fn(_KopHalvReadMacRegister32)),
        SLOT(SendAdminQCmd, firmware ? Fn(_KopHalvSendAdminQCmd) : nullptr),
        SLOT(SetMacAddress, mac),
        SLOT(ReadAltRam32, c.F != 0 ? Fn(_KopHalvReadAltRam32) : nullptr),
        SLOT(ReadFlash8, read_flash),
        SLOT(AcquireFlashOwnership, flash ? Fn(_KopHalvAcquireFlashOwnership) : nullptr),
        SLOT(VerifyFlash, flash ? Fn(_KopVerifyFlash) : nullptr),
        SLOT(GetFlashModuleSize, flash && !c.Blank ? Fn(_KopHalvGetFlashModuleSize) : nullptr),
        SLOT(GetFlashSize, flash && c.Blank ? Fn(_KopHalvSpiGetFlashSize) : nullptr),
        SLOT(WriteSharedFlashImageEx, c.Blank ? (eeprom ? Fn(_KopHalvSpiWriteFlashImageEx) : nullptr)
                                      : (flash ? Fn(_KopHalvWriteSharedFlashImageEx) : nullptr)),
        SLOT(GetTransmitResourceCountOnQueue,
             (c.F & KOP_INIT_TXRX) != 0 ? Fn(_KopGetTransmitResourceCountOnQueue) : nullptr),
        SLOT(UpdateEepromChecksum, !eeprom  ? nullptr
                                   : c.Blank ? Fn(_KopHalvSpiUpdateChecksum)
                                             : Fn(_KopHalvUpdateShadowRamSwChecksum)),
        SLOT(WriteMacAddressByIndex, !eeprom  ? nullptr
                                     : c.Blank ? Fn(_KopHalvSpiWriteMacAddressByIndex)
                                               : Fn(_KopHalvWriteMacAddressByIndex)),
        SLOT(GetEepromSize, eeprom ? Fn(_KopHalvGetShadowRamSize) : nullptr),
        // The link operations are there whatever the flags.
        SLOT(ResetLink, Fn(_KopHalvResetLink)),
        SLOT(AllocateTransmitResources,
             (c.F & KOP_INIT_TXRX) != 0 ? Fn(_KopHalvAllocateTransmitResources) : nullptr),
    };
}

TEST_F(HalvOpenTest, FunctionTable_FillsByFlagsAndFlashMode) {
    ASSERT_NO_FATAL_FAILURE(Start(FunctionLine(3, 0, 0x1000)));
    KOP_ADAPTER_HANDLE handle = nullptr;
    ASSERT_EQ(Open(3, 0, kToolFlags, &handle), KOP_SUCCESS);
    // The shadow RAM is served through its filled slot.
    uint32_t words = 0;
    EXPECT_EQ(KopGetEepromSize(handle, &words), KOP_SUCCESS);
    EXPECT_EQ(words, 4096u);

    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    const uint32_t stored = handle->InitFlags;
    const KOP_ADAPTER_FUNCTIONS kept = handle->Functions;
    const FillCase cases[] = {
        {"the utility's flags", kToolFlags, kToolFlags, false},
        {"only transmit and receive", KOP_INIT_TXRX, KOP_INIT_TXRX, false},
        {"SPI mode with shadow RAM and flash", kToolFlags, kToolFlags, true},
        {"SPI mode with flash, registers mapped", KOP_INIT_FLASH | KOP_INIT_TXRX, 0, true},
        {"no flags", 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        std::memset(&handle->Functions, 0, sizeof(handle->Functions));
        handle->InitFlags = c.F;
        state->BlankFlash = c.Blank ? 1 : 0;
        ASSERT_EQ(_KopHalvInitAdapterFunctions(handle, c.A), KOP_SUCCESS);
        EXPECT_EQ(KopGetFlashProgrammingMode(handle), c.Blank ? HALV_FLASH_MODE_BLANK : HALV_FLASH_MODE_FIRMWARE);
        for (const SlotCase& slot : ExpectedSlots(c, handle->Functions)) {
            if (slot.Expected == kFilled) {
                EXPECT_NE(slot.Slot, nullptr) << slot.Name;
            } else {
                EXPECT_EQ(slot.Slot, slot.Expected) << slot.Name;
            }
        }
    }
    state->BlankFlash = 0;
    handle->Functions = kept;
    handle->InitFlags = stored;
    EXPECT_EQ(KopReleaseAdapter(handle), KOP_SUCCESS);
}

TEST_F(HalvOpenTest, InitFlagsZero_ReadsOnlyTheMacTypeAndPf) {
    ASSERT_NO_FATAL_FAILURE(Start(FunctionLine(3, 0, 0x1000) + FunctionLine(3, 2, 0x1000)));
    KOP_ADAPTER_HANDLE handle = nullptr;
    ASSERT_EQ(Open(3, 2, 0, &handle), KOP_SUCCESS);
    EXPECT_EQ(Hw(handle).mac_type, 2u);
    EXPECT_EQ(Hw(handle).pf_id, 2);
    EXPECT_EQ(Model(3, 0).Adapter().Commands, 0u);
    const KOP_ADAPTER_FUNCTIONS& f = handle->Functions;
    EXPECT_NE(f.GetFirmwareVersion, nullptr);
    EXPECT_EQ(f.SendAdminQCmd, nullptr);
    EXPECT_EQ(f.ReadFlash8, nullptr);
    EXPECT_EQ(f.ReadAltRam32, nullptr);
    EXPECT_EQ(KopReleaseAdapter(handle), KOP_SUCCESS);
}

// ---- registers, alternate RAM, global reset ----

TEST_F(HalvOpenTest, MappedRegisters_WindowBoundsAndDeadValue) {
    ASSERT_NO_FATAL_FAILURE(Start(FunctionLine(3, 0, 0x1000), true));
    KOP_ADAPTER_HANDLE handle = nullptr;
    ASSERT_EQ(Open(3, 0, kKernelFlags, &handle), KOP_SUCCESS);
    ASSERT_EQ(handle->Functions.ReadMacRegister32, _KopHalvReadMacRegister32);
    constexpr uint32_t kScratch = 0x1000;
    const struct {
        uint32_t Offset;
        uint32_t Stored;  // poked before the read
        uint32_t Status;
        uint32_t Value;  // read back
    } cases[] = {
        {kScratch, 0x12345678, KOP_SUCCESS, 0x12345678},
        {0x7FFFFC, 0x0000ABCD, KOP_SUCCESS, 0x0000ABCD},
        {kScratch, 0xDEADBEEF, KOP_INVALID_MAC_REGISTER, 0xDEADBEEF},
        {0x800000, 0, KOP_INVALID_MAC_REGISTER, 0x5A5A5A5A},  // not read: the output stays
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Hex(c.Offset) + " " + Hex(c.Stored));
        if (c.Offset < KOP_HALV_REGISTER_WINDOW_SIZE) Model(3, 0).Poke(c.Offset, c.Stored);
        uint32_t value = 0x5A5A5A5A;
        EXPECT_EQ(_KopHalvReadMacRegister32(handle, c.Offset, &value), c.Status);
        EXPECT_EQ(value, c.Value);
    }
    EXPECT_EQ(_KopHalvReadMacRegister32(handle, kScratch, nullptr), KOP_INVALID_PARAMETER);
    EXPECT_EQ(_KopHalvWriteMacRegister32(handle, 0x7FFFFC, 7), KOP_SUCCESS);
    EXPECT_EQ(Model(3, 0).Peek(0x7FFFFC), 7u);
    EXPECT_EQ(_KopHalvWriteMacRegister32(handle, 0x800000, 7), KOP_INVALID_MAC_REGISTER);
    EXPECT_EQ(KopReleaseAdapter(handle), KOP_SUCCESS);
}

TEST_F(HalvOpenTest, AltRam_IndexBeyondTheSizeIsRefusedWithoutACommand) {
    ASSERT_NO_FATAL_FAILURE(Start(FunctionLine(3, 0, 0x1000)));
    KOP_ADAPTER_HANDLE handle = nullptr;
    ASSERT_EQ(Open(3, 0, kToolFlags, &handle), KOP_SUCCESS);
    uint32_t size = 0;
    ASSERT_EQ(KopGetAltRamSize(handle, &size), KOP_SUCCESS);
    EXPECT_EQ(size, KOP_HALV_ALT_RAM_DWORDS);
    emu::EmuHalvAdapter& adapter = Model(3, 0).Adapter();
    const uint32_t reads = adapter.CommandCounts[0x0902];
    const uint32_t writes = adapter.CommandCounts[0x0900];
    uint32_t value = 0;
    EXPECT_EQ(_KopHalvReadAltRam32(handle, KOP_HALV_ALT_RAM_DWORDS, &value), KOP_ALTRAM_READ_FAILED);
    EXPECT_EQ(_KopHalvWriteAltRam32(handle, KOP_HALV_ALT_RAM_DWORDS, 1), KOP_ALTRAM_WRITE_FAILED);
    EXPECT_EQ(adapter.CommandCounts[0x0902], reads);
    EXPECT_EQ(adapter.CommandCounts[0x0900], writes);
    // The last PF's MAC address (PF 31: index 1,984) is in range and reaches the firmware, which
    // does not offer the command here.
    EXPECT_EQ(_KopHalvReadAltRam32(handle, 31 * KOP_HALV_ALT_RAM_DWORDS_PER_PF, &value), KOP_ALTRAM_READ_FAILED);
    EXPECT_EQ(adapter.CommandCounts[0x0902], reads + 1);
    EXPECT_EQ(KopReleaseAdapter(handle), KOP_SUCCESS);
}

// A single-port adapter resets its PF, a multi-port one its core; with no init flags the reset
// is the shared code's alone, and an unknown type asks the shared code for no reset at all.
TEST_F(HalvOpenTest, Resets_ByAdapterKindAndType) {
    const struct {
        const char* Name;
        uint16_t DeviceId;
        uint32_t Flags;
        uint32_t Type;  // 0: KopResetAdapter
        uint32_t Status;
        uint32_t PfResets, Triggers;
    } cases[] = {
        {"single port", 0x1000, kToolFlags, 0, KOP_SUCCESS, 1, 0},
        {"multi-port", 0x1006, kToolFlags, 0, KOP_SUCCESS, 0, 1},
        {"global reset", 0x1000, kToolFlags, 5, KOP_SUCCESS, 0, 1},
        {"no init flags", 0x1000, 0, 7, KOP_SUCCESS, 1, 0},
        {"unknown type", 0x1000, 0, 8, KOP_INVALID_PARAMETER, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TearDown();
        ASSERT_NO_FATAL_FAILURE(Start(FunctionLine(3, 0, c.DeviceId)));
        KOP_ADAPTER_HANDLE handle = nullptr;
        ASSERT_EQ(Open(3, 0, c.Flags, &handle), KOP_SUCCESS);
        emu::EmuHalvModel& model = Model(3, 0);
        const uint32_t pf_resets = model.PfResets;
        const uint32_t triggers = model.ResetTriggers;
        EXPECT_EQ(c.Type == 0 ? KopResetAdapter(handle) : KopResetAdapterEx(handle, c.Type), c.Status);
        EXPECT_EQ(model.PfResets - pf_resets, c.PfResets);
        EXPECT_EQ(model.ResetTriggers - triggers, c.Triggers);
        EXPECT_EQ(KopReleaseAdapter(handle), KOP_SUCCESS);
    }
}

// A multi-port adapter opened for transmit and receive without the package (0x00100000: the queues
// are not started) runs the full bring-up: with a switch per port its internal ports (the
// firmware's four physical ports) come up with the speed code of the PSM clock, 0x400 at
// 446,428,571 Hz and 0x200 at 367,647,059 Hz; another clock leaves the speed alone. With one
// switch for all ports the internal ports are skipped.
TEST_F(HalvOpenTest, MultiPortFullBringUp_InternalPortSpeedFromThePsmClock) {
    const struct {
        uint16_t DeviceId;
        uint32_t PsmClock;  // the clock code: 0 367,647,059 Hz, 1 416,666,667 Hz, 2 446,428,571 Hz
        uint8_t LinkUp;
        uint16_t Speed;
    } cases[] = {
        {0x1007, 2, 1, 0x400},
        {0x1007, 0, 1, 0x200},
        {0x1007, 1, 1, 0},
        {0x1006, 2, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Hex(c.DeviceId) + " clock " + std::to_string(c.PsmClock));
        TearDown();
        ASSERT_NO_FATAL_FAILURE(
            Start(FunctionLine(3, 0, c.DeviceId, 0, "psm_clock=" + std::to_string(c.PsmClock)), true));
        KOP_ADAPTER_HANDLE handle = nullptr;
        ASSERT_EQ(Open(3, 0, kKernelFlags | KOP_INIT_TXRX | 0x00100000, &handle), KOP_SUCCESS);
        const halv_hw& hw = Hw(handle);
        ASSERT_EQ(hw.full_init, 1);
        ASSERT_NE(hw.port_info, nullptr);
        for (uint32_t port = 0; port < 4; ++port) {
            SCOPED_TRACE(port);
            EXPECT_EQ(hw.port_info[port].link_info.link_info & 1, c.LinkUp);
            EXPECT_EQ(hw.port_info[port].link_info.link_speed, c.Speed);
        }
        EXPECT_EQ(KopReleaseAdapter(handle), KOP_SUCCESS);
    }
}

// ---- switch filter rules ----

// A caller's filter rule: a MAC address (for ethertype rules the one after the ethertype), a VLAN
// ID and an ethertype as the kind uses them; the source is a VSI.
KopHalvFilterRule FilterRule(uint32_t kind, uint32_t action, uint32_t target, std::array<uint8_t, 6> mac,
                             uint16_t vlan = 0, uint16_t ethertype = 0) {
    KopHalvFilterRule rule{};
    rule.Kind = kind;
    std::memcpy(rule.MacAddress, mac.data(), mac.size());
    rule.VlanId = vlan;
    rule.Ethertype = ethertype;
    rule.Source = 1;
    rule.Action = action;
    rule.Target = target;
    rule.RuleId = 0xDEAD;
    rule.EntryStatus = 99;
    return rule;
}

constexpr std::array<uint8_t, 6> kUnicast = {0x00, 0x1B, 0x21, 0xAA, 0xBB, 0xCC};
constexpr std::array<uint8_t, 6> kMulticast = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};

// The rules go to the switch of an adapter opened for transmit and receive, whose start made its
// VSI (PF 1: VSI 1); each rule's handle is that VSI unless a row says otherwise.
class HalvFilterRuleTest : public HalvOpenTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(Start(FunctionLine(3, 0, 0x1000) + FunctionLine(3, 1, 0x1000), true));
        ASSERT_EQ(Open(3, 1, KOP_INIT_TXRX, &Handle), KOP_SUCCESS);
        Vsi = Hw(Handle).fw_vsi_num;
        ASSERT_EQ(Vsi, 1);
    }
    void TearDown() override {
        if (Handle != nullptr) {
            EXPECT_EQ(KopReleaseAdapter(Handle), KOP_SUCCESS);
        }
        HalvOpenTest::TearDown();
    }
    emu::EmuHalvSwitchState& Fw() { return Model(3, 1).Adapter().Switch; }
    uint32_t Sent(uint16_t opcode) { return Model(3, 1).Adapter().CommandCounts[opcode]; }
    uint32_t RuleCommands() { return Sent(0x02A0) + Sent(0x02A1) + Sent(0x02A2); }
    KopHalvFilterRule Rule(uint32_t kind, uint32_t action, uint32_t target, std::array<uint8_t, 6> mac,
                           uint16_t vlan = 0, uint16_t ethertype = 0) {
        KopHalvFilterRule rule = FilterRule(kind, action, target, mac, vlan, ethertype);
        rule.VsiHandle = Vsi;
        return rule;
    }

    KOP_ADAPTER_HANDLE Handle = nullptr;
    uint16_t Vsi = 0;
};

// Each kind and action becomes one lookup rule on its recipe (MAC 1, MAC and VLAN 2, VLAN 4,
// ethertype 8) with the firmware's rule index copied back, and goes again on removal. The MAC,
// MAC-and-VLAN and VLAN rules are transmit rules from the VSI (loopback on; on the VEB port LAN
// only for multicast and VLAN); a VLAN rule forwards to a prune list of its own.
TEST_F(HalvFilterRuleTest, EachKindAndAction_AddedAsItsRule_ThenRemoved) {
    const struct {
        const char* Name;
        KopHalvFilterRule Rule;
        uint16_t Recipe, Type, Source;
        uint32_t Action;  // 0x1C00A | list << 4 for the VLAN rule
        std::array<uint8_t, 16> Header;
        // A rule the caller points at a VSI list of its own has no list the switch code knows:
        // its removal finds none (-15) and the rule stays.
        bool Removable = true;
    } cases[] = {
        {"MAC to the VSI", Rule(0, 0, 0, kUnicast), 1, 1, 1, 0x20000 | 1 << 4 | 0x4,
         {0x00, 0x1B, 0x21, 0xAA, 0xBB, 0xCC, 0x02, 0, 0, 0, 0, 0, 0x81, 0x00, 0, 0}},
        {"multicast MAC to a queue", Rule(0, 2, 2047, kMulticast), 1, 1, 1, 0x7FF0 | 0x1 | 0x4 | 0x8,
         {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01, 0x02, 0, 0, 0, 0, 0, 0x81, 0x00, 0, 0}},
        {"MAC and VLAN to a queue group", Rule(1, 3, 5, kUnicast, 100), 2, 1, 1, 0x50 | 0x1 | 0x4,
         {0x00, 0x1B, 0x21, 0xAA, 0xBB, 0xCC, 0x02, 0, 0, 0, 0, 0, 0x81, 0x00, 0x00, 0x64}},
        {"MAC and VLAN to a VSI list", Rule(1, 1, 1023, kMulticast, 4095), 2, 1, 1,
         0x3FF0 | 0x4000 | 0x20000 | 0x4 | 0x8,
         {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01, 0x02, 0, 0, 0, 0, 0, 0x81, 0x00, 0x0F, 0xFF}, false},
        {"VLAN to the VSI", Rule(2, 0, 0, {}, 100), 4, 1, 1, 0x1C00A,
         {0x02, 0, 0, 0, 0, 0, 0x02, 0, 0, 0, 0, 0, 0x81, 0x00, 0x00, 0x64}},
        {"VLAN dropped", Rule(2, 4, 0, {}, 7), 4, 1, 1, 0x60000,
         {0x02, 0, 0, 0, 0, 0, 0x02, 0, 0, 0, 0, 0, 0x81, 0x00, 0x00, 0x07}},
        {"ethertype and MAC dropped", Rule(3, 4, 0xFFFFFFFF, kMulticast, 0, 0x88CC), 8, 0, 0, 0x60000,
         {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01, 0x02, 0, 0, 0, 0, 0, 0x88, 0xCC, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        KopHalvFilterRule rule = c.Rule;
        const size_t rules = Fw().Rules.size();
        ASSERT_EQ(_KopHalvAddFilterRule(Handle, &rule), KOP_SUCCESS);
        EXPECT_EQ(rule.EntryStatus, 0);
        ASSERT_EQ(Fw().Rules.size(), rules + 1);
        ASSERT_EQ(Fw().Rules.count(static_cast<uint16_t>(rule.RuleId)), 1u);
        const emu::EmuHalvSwitchRule& fw = Fw().Rules.at(static_cast<uint16_t>(rule.RuleId));
        EXPECT_EQ(fw.Recipe, c.Recipe);
        EXPECT_EQ(fw.Type, c.Type);
        EXPECT_EQ(fw.Source, c.Source);
        uint32_t action = c.Action;
        if (c.Rule.Kind == 2 && c.Rule.Action == 0) {
            // The prune list holds the VSI alone.
            ASSERT_EQ(Fw().PruneLists.size(), 1u);
            const auto& [list, vsis] = *Fw().PruneLists.begin();
            EXPECT_EQ(vsis, std::set<uint16_t>{Vsi});
            action |= uint32_t{list} << 4;
        }
        EXPECT_EQ(fw.Action, action);
        EXPECT_EQ(fw.Header, std::vector<uint8_t>(c.Header.begin(), c.Header.end()));

        rule.EntryStatus = 99;
        EXPECT_EQ(_KopHalvRemoveFilterRule(Handle, &rule),
                  c.Removable ? KOP_SUCCESS : KOP_ADMIN_QUEUE_COMMAND_FAILED);
        EXPECT_EQ(rule.EntryStatus, c.Removable ? 0 : HALV_ERR_DOES_NOT_EXIST);
        EXPECT_EQ(Fw().Rules.size(), c.Removable ? rules : rules + 1);
        EXPECT_TRUE(Fw().PruneLists.empty());
        EXPECT_TRUE(Fw().Resources[4].empty());
    }
}

// Several rules in one call: each kind goes to its recipe and every rule gets its own index back;
// removing them all leaves the firmware as it was.
TEST_F(HalvFilterRuleTest, SeveralKindsInOneCall_EachGetsItsRule) {
    KopHalvFilterRule rules[] = {Rule(3, 4, 0, kMulticast, 0, 0x88CC), Rule(0, 0, 0, kUnicast),
                                 Rule(2, 0, 0, {}, 100), Rule(1, 2, 3, kUnicast, 100), Rule(0, 2, 9, kMulticast)};
    const size_t before = Fw().Rules.size();
    const uint16_t recipes[] = {8, 1, 4, 2, 1};
    ASSERT_EQ(_KopHalvAddFilterRules(Handle, rules, 5), KOP_SUCCESS);
    ASSERT_EQ(Fw().Rules.size(), before + 5);
    std::set<uint32_t> ids;
    for (size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rules[i].EntryStatus, 0);
        ASSERT_EQ(Fw().Rules.count(static_cast<uint16_t>(rules[i].RuleId)), 1u);
        EXPECT_EQ(Fw().Rules.at(static_cast<uint16_t>(rules[i].RuleId)).Recipe, recipes[i]);
        ids.insert(rules[i].RuleId);
    }
    EXPECT_EQ(ids.size(), 5u);
    EXPECT_EQ(_KopHalvRemoveFilterRules(Handle, rules, 5), KOP_SUCCESS);
    EXPECT_EQ(Fw().Rules.size(), before);
    EXPECT_EQ(_KopHalvAddFilterRules(Handle, rules, 0), KOP_SUCCESS);
}

// A rule the switch cannot take is refused before anything is sent, wherever it stands in the call.
TEST_F(HalvFilterRuleTest, BadRule_RefusedWithNothingSent) {
    const struct {
        const char* Name;
        uint32_t Kind, Action, VsiHandle, Target;
    } cases[] = {
        {"unknown kind", 4, 0, 1, 0},
        {"unknown action", 0, 5, 1, 0},
        {"VSI handle out of range", 0, 0, 0x10000, 0},
        {"VSI target too wide", 0, 0, 1, 1024},
        {"VSI-list target too wide", 0, 1, 1, 1024},
        {"queue target too wide", 0, 2, 1, 2048},
        {"queue-group target too wide", 1, 3, 1, 2048},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        KopHalvFilterRule rules[2] = {Rule(0, 0, 0, kUnicast), FilterRule(c.Kind, c.Action, c.Target, kMulticast)};
        rules[1].VsiHandle = c.VsiHandle;
        const uint32_t sent = RuleCommands();
        EXPECT_EQ(_KopHalvAddFilterRule(Handle, &rules[1]), KOP_INVALID_PARAMETER);
        EXPECT_EQ(_KopHalvAddFilterRules(Handle, rules, 2), KOP_INVALID_PARAMETER);
        EXPECT_EQ(_KopHalvRemoveFilterRules(Handle, rules, 2), KOP_INVALID_PARAMETER);
        EXPECT_EQ(RuleCommands(), sent);
        EXPECT_EQ(rules[0].RuleId, 0xDEADu);
    }
    EXPECT_EQ(_KopHalvAddFilterRules(Handle, nullptr, 1), KOP_INVALID_PARAMETER);
}

// What the switch refuses fails the call with each rule's own status: a firmware refusal, a VSI
// without a context, a MAC rule from a logical port, and removing a rule that was never added.
TEST_F(HalvFilterRuleTest, SwitchRefuses_AdminQueueFailure_WithTheRulesStatus) {
    KopHalvFilterRule no_vsi = Rule(0, 0, 0, kUnicast);
    no_vsi.VsiHandle = 700;
    KopHalvFilterRule from_port = Rule(2, 0, 0, {}, 100);
    from_port.Source = 3;
    const uint32_t sent = RuleCommands();
    EXPECT_EQ(_KopHalvAddFilterRule(Handle, &no_vsi), KOP_ADMIN_QUEUE_COMMAND_FAILED);
    EXPECT_EQ(no_vsi.EntryStatus, HALV_ERR_PARAM);
    EXPECT_EQ(_KopHalvAddFilterRule(Handle, &from_port), KOP_ADMIN_QUEUE_COMMAND_FAILED);
    EXPECT_EQ(from_port.EntryStatus, HALV_ERR_PARAM);
    EXPECT_EQ(RuleCommands(), sent);

    KopHalvFilterRule never = Rule(1, 0, 0, kUnicast, 5);
    EXPECT_EQ(_KopHalvRemoveFilterRule(Handle, &never), KOP_ADMIN_QUEUE_COMMAND_FAILED);
    EXPECT_EQ(never.EntryStatus, HALV_ERR_DOES_NOT_EXIST);

    emu::EmuCommandFault fault;
    fault.ReturnCode = 5;
    fault.Forever = true;
    Model(3, 1).Adapter().Faults[0x02A0] = fault;
    KopHalvFilterRule refused = Rule(3, 4, 0, kUnicast, 0, 0x0806);
    const size_t rules = Fw().Rules.size();
    EXPECT_EQ(_KopHalvAddFilterRule(Handle, &refused), KOP_ADMIN_QUEUE_COMMAND_FAILED);
    EXPECT_EQ(refused.EntryStatus, HALV_ERR_AQ_ERROR);
    EXPECT_EQ(Fw().Rules.size(), rules);
}

TEST_F(HalvOpenTest, GlobalReset_WaitsForTheModules_AndGivesUpAfterItsBound) {
    ASSERT_NO_FATAL_FAILURE(Start(FunctionLine(3, 0, 0x1000), true));
    KOP_ADAPTER_HANDLE handle = nullptr;
    ASSERT_EQ(Open(3, 0, kKernelFlags, &handle), KOP_SUCCESS);
    emu::EmuHalvModel& model = Model(3, 0);
    const uint32_t triggers = model.ResetTriggers;
    EXPECT_EQ(_KopHalvGlobalReset(handle), KOP_SUCCESS);
    EXPECT_EQ(model.ResetTriggers, triggers + 1);

    // The reset restores the load-done register; what it reads afterwards is set just after the
    // trigger. Modules that never come back end the reset after its bound of 100 ms polls.
    const auto after_trigger = [&](uint32_t load_done) {
        Host->host().ScheduleAt(Host->host().NowNanoseconds() + 1,
                                [&model, load_done] { model.Poke(emu::halvreg::kLoadDone, load_done); });
    };
    after_trigger(0x3FF);
    const uint64_t before = Host->host().NowNanoseconds();
    EXPECT_EQ(_KopHalvGlobalReset(handle), KOP_ADAPTER_RESET_FAILED);
    EXPECT_EQ(Host->host().NowNanoseconds() - before, uint64_t{KOP_HALV_GLOBAL_RESET_POLLS} * 100'000'000);

    after_trigger(0xDEADBEEF);
    EXPECT_EQ(_KopHalvGlobalReset(handle), KOP_INVALID_MAC_REGISTER);
    EXPECT_EQ(KopReleaseAdapter(handle), KOP_SUCCESS);
}

}  // namespace

}  // namespace halvopen_test
