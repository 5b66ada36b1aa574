// The utility's family operations on an opened adapter: the 100G port options (reading, naming,
// selecting, setting, printing, device-view answers), the 40G QSFP+ link modes read from the NVM,
// the base-driver, recovery and firmware-version checks, and the family operation table. The
// adapter is the test family on the emulator's "model=test" function; its slots answer like the
// firmware would, from the records built here.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kop.h"
#include "support/testfamily.h"
#include "support/testhost.h"
#include "tarn_ops.h"

namespace tarnops_test {

namespace {

// ---- the firmware and NVM behind the test family's slots ----

constexpr uint8_t kNoLane = 15;  // lane speed code of a lane the option does not use

// One port option as the firmware describes it to each logical port's query.
struct FwPortOption {
    // Kept per port so that a test can let the firmware contradict itself between queries. Values
    // must stay below 16, since the invalid mark is placed in bit 4 of the same byte.
    std::array<uint8_t, 8> Pmd;    // PMD count reported to the query of each logical port
    std::array<uint8_t, 8> Codes;  // lane speed code reported to each logical port
    uint8_t Invalid = 0;
};

// Gives the same PMD count to the query of each logical port. A test that needs disagreeing
// answers changes single entries of Pmd afterwards.
FwPortOption Option(uint8_t pmd, std::array<uint8_t, 8> codes, uint8_t invalid = 0) {
    FwPortOption option;
    option.Pmd.fill(pmd);
    option.Codes = codes;
    option.Invalid = invalid;
    return option;
}

// Lane speed codes: 4 = 10, 5 = 25, 6 = 50, 7 = 100 Gbps.
const FwPortOption k4x25 = Option(4, {5, 5, 5, 5, kNoLane, kNoLane, kNoLane, kNoLane});
// The PMD count is the number of lanes with a speed, here two at 50 and two at 25 Gbps, which
// makes 4.
const FwPortOption k2x50_2x25 = Option(4, {6, 6, 5, 5, kNoLane, kNoLane, kNoLane, kNoLane});
const FwPortOption k8x25 = Option(8, {5, 5, 5, 5, 5, 5, 5, 5});
// The 10 Gbps lane is lane 4, the first of the second quad, so the option spans both quads with
// just 2 PMDs.
const FwPortOption k100_10 = Option(2, {7, kNoLane, kNoLane, kNoLane, 4, kNoLane, kNoLane, kNoLane});
// The count of 2 agrees with the two lanes, so the invalid mark is the one thing wrong with this
// option.
const FwPortOption kInvalid2x50 = Option(2, {6, 6, kNoLane, kNoLane, kNoLane, kNoLane, kNoLane, kNoLane}, 1);

// Script and record of the emulated firmware. A test sets the answers before a call and looks at
// the recorded commands, writes and counters after it. The defaults describe an adapter on which
// the calls succeed.
struct Firmware {
    // Get/Set Port Options.
    std::vector<FwPortOption> Options;
    int Count = -1;  // the option count reported; -1: the number of options
    uint8_t Active = 0;
    uint8_t Pending = 0;
    uint8_t ActiveValid = 1;
    uint8_t PendingValid = 0;
    uint32_t ElementSize = 6;  // the element size of firmware API versions before 1.7.7
    int FailPort = -1;         // the Get Port Options query of this logical port fails
    uint32_t SetStatus = KOP_SUCCESS;
    // Placed in bytes 6 and 7 of the reply whatever SetStatus says, so a failed command can carry
    // a firmware code too.
    uint16_t SetRetval = 0;
    std::vector<std::array<uint8_t, 32>> Commands;  // descriptors as sent
    // Filled in step with Commands and Buffers. A test that clears one of the three on its own can
    // no longer use the same index for the others.
    std::vector<uint32_t> BufferSizes;
    std::vector<bool> Buffers;  // whether a buffer came with the command

    // NVM update state and checksum.
    uint32_t PendingWord = 0;
    uint32_t PendingStatus = KOP_SUCCESS;
    uint32_t ChecksumStatus = KOP_SUCCESS;
    int ChecksumFailures = -1;  // updates that answer ChecksumStatus, the later ones success; -1: all
    // Counts failed updates as well as successful ones.
    int ChecksumUpdates = 0;

    // NVM words: the shadow RAM is the first ShadowRamWords words, the flash all of them.
    std::vector<uint16_t> Nvm = std::vector<uint16_t>(0x4000, 0);
    // Words from here up can be read through the flash slot but not through the EEPROM slot.
    uint32_t ShadowRamWords = 0x800;

    // NVM feature configuration.
    std::vector<std::vector<uint8_t>> FeatureWrites;
    // One count for each entry of FeatureWrites, at the same index.
    std::vector<uint16_t> FeatureWriteCounts;
    uint32_t FeatureWriteStatus = KOP_SUCCESS;

    // Flash ownership.
    int Acquired = 0;
    int Released = 0;
    // The initial 0xFF is neither 0 nor 1, so a missing acquisition cannot pass for a request to
    // read or write.
    uint8_t AcquiredFor = 0xFF;
    uint32_t AcquireStatus = KOP_SUCCESS;
    // Overwritten by each feature write, so it speaks for the latest one.
    bool HeldDuringWrite = false;

    // Recovery and version.
    uint32_t RecoveryMode = 0;
    uint32_t RecoveryStatus = KOP_SUCCESS;
    std::string Version = "FW:4.22 API:1.9 ";
    uint32_t VersionStatus = KOP_SUCCESS;
};

// The slots are plain functions and reach the fixture's state through this pointer. It is set in
// Start and cleared in TearDown, and the slots use it unchecked, so they may run only in between.
Firmware* g_fw = nullptr;

// Records each command, then answers the two port option commands by writing the reply into the
// same descriptor. Other opcodes fail, so a command the tests do not expect shows up as an error.
uint32_t SendAdminQCmd(KOP_ADAPTER_HANDLE, void* descriptor, uint32_t, void* buffer, uint32_t buffer_size, uint8_t) {
    auto* d = static_cast<uint8_t*>(descriptor);
    // The request is copied first because the reply overwrites some of its bytes, and the tests
    // compare descriptors as they were sent.
    std::array<uint8_t, 32> sent;
    std::memcpy(sent.data(), d, 32);
    g_fw->Commands.push_back(sent);
    g_fw->BufferSizes.push_back(buffer_size);
    g_fw->Buffers.push_back(buffer != nullptr);
    // The opcode is stored low byte first: bytes 0xEB and 0x06 give 0x06EB.
    const uint16_t opcode = static_cast<uint16_t>(d[2] | d[3] << 8);
    if (opcode == TARN_HALV_AQC_SET_PORT_OPTION) {
        d[6] = static_cast<uint8_t>(g_fw->SetRetval);
        d[7] = static_cast<uint8_t>(g_fw->SetRetval >> 8);
        return g_fw->SetStatus;
    }
    if (opcode != TARN_HALV_AQC_GET_PORT_OPTIONS) return KOP_ADMIN_QUEUE_COMMAND_FAILED;
    const uint8_t port = d[16];
    // The query has already been recorded at this point, so a failing port still counts among the
    // queries sent. Descriptor and buffer are left as the caller passed them.
    if (static_cast<int>(port) == g_fw->FailPort) return KOP_ADMIN_QUEUE_COMMAND_FAILED;
    // Count can claim more options than exist, which lets a test check how the reader bounds its
    // loop.
    const int count = g_fw->Count >= 0 ? g_fw->Count : static_cast<int>(g_fw->Options.size());
    d[18] = static_cast<uint8_t>(count);
    d[19] = 1;
    // The index sits in the low bits and the valid mark in bit 7: option 1 marked valid becomes
    // 0x81.
    d[20] = static_cast<uint8_t>(g_fw->Active | g_fw->ActiveValid << 7);
    d[21] = static_cast<uint8_t>(g_fw->Pending | g_fw->PendingValid << 7);
    auto* b = static_cast<uint8_t*>(buffer);
    // Writes whole elements only, and none beyond the caller's buffer: 128 bytes hold sixteen
    // elements of 8. The stride is the firmware's own, so a reader that assumes another size picks
    // up the wrong bytes from the second option on.
    for (size_t i = 0; i < g_fw->Options.size() && (i + 1) * g_fw->ElementSize <= buffer_size; ++i) {
        const FwPortOption& option = g_fw->Options[i];
        // The PMD count is in the low four bits and the invalid mark in bit 4, so 2 PMDs on an
        // invalid option give 0x12.
        b[i * g_fw->ElementSize] = static_cast<uint8_t>(option.Pmd[port] | option.Invalid << 4);
        b[i * g_fw->ElementSize + 1] = option.Codes[port];
    }
    return KOP_SUCCESS;
}

// Adds its bits to the caller's word instead of setting it, so a caller that does not clear the
// word first sees old bits as pending updates.
uint32_t IsPendingUpdate(KOP_ADAPTER_HANDLE, uint32_t* pending) {
    *pending |= g_fw->PendingWord;
    return g_fw->PendingStatus;
}

uint32_t UpdateEepromChecksum(KOP_ADAPTER_HANDLE) {
    ++g_fw->ChecksumUpdates;
    // With ChecksumFailures at 1 the first call lowers it to 0 and answers ChecksumStatus, and the
    // second succeeds. At -1 neither branch applies and each call answers ChecksumStatus.
    if (g_fw->ChecksumFailures == 0) return KOP_SUCCESS;
    if (g_fw->ChecksumFailures > 0) --g_fw->ChecksumFailures;
    return g_fw->ChecksumStatus;
}

// The size is in words, whereas GetFlashSize reports bytes.
uint32_t GetEepromSize(KOP_ADAPTER_HANDLE, uint32_t* words) {
    *words = g_fw->ShadowRamWords;
    return KOP_SUCCESS;
}

uint32_t ReadEeprom16(KOP_ADAPTER_HANDLE, uint32_t word, uint16_t* value) {
    if (word >= g_fw->ShadowRamWords) return KOP_INVALID_PARAMETER;
    *value = g_fw->Nvm[word];
    return KOP_SUCCESS;
}

// Converts to bytes: the 0x4000 words of the default NVM are reported as 0x8000.
uint32_t GetFlashSize(KOP_ADAPTER_HANDLE, uint32_t* size) {
    *size = static_cast<uint32_t>(g_fw->Nvm.size() * 2);
    return KOP_SUCCESS;
}

uint32_t ReadFlash16(KOP_ADAPTER_HANDLE, uint32_t offset, uint16_t* value) {
    // Takes a byte offset, which must be even. Word 0x1000 is read at offset 0x2000.
    if (offset % 2 != 0 || offset / 2 >= g_fw->Nvm.size()) return KOP_INVALID_PARAMETER;
    *value = g_fw->Nvm[offset / 2];
    return KOP_SUCCESS;
}

uint32_t AcquireFlashOwnership(KOP_ADAPTER_HANDLE, uint8_t write) {
    ++g_fw->Acquired;
    g_fw->AcquiredFor = write;
    return g_fw->AcquireStatus;
}

uint32_t ReleaseFlashOwnership(KOP_ADAPTER_HANDLE) {
    ++g_fw->Released;
    return KOP_SUCCESS;
}

uint32_t WriteNvmFeatureConfig(KOP_ADAPTER_HANDLE, void* buffer, uint32_t size, uint16_t count) {
    auto* bytes = static_cast<uint8_t*>(buffer);
    // The bytes are copied because the caller's buffer need not outlive the call.
    g_fw->FeatureWrites.emplace_back(bytes, bytes + size);
    g_fw->FeatureWriteCounts.push_back(count);
    // Ownership counts as held while more acquisitions than releases have been made, so a release
    // before the write would leave this false.
    g_fw->HeldDuringWrite = g_fw->Acquired > g_fw->Released;
    return g_fw->FeatureWriteStatus;
}

// The mode is stored even when the status is a failure, so a caller that ignores the status would
// act on it.
uint32_t GetFirmwareRecoveryMode(KOP_ADAPTER_HANDLE, uint32_t* mode) {
    *mode = g_fw->RecoveryMode;
    return g_fw->RecoveryStatus;
}

uint32_t GetFirmwareVersion(KOP_ADAPTER_HANDLE, char* text) {
    // Writes at most 63 characters and the terminating zero. The longest version text in the tests
    // has 34 characters.
    std::snprintf(text, 64, "%s", g_fw->Version.c_str());
    return g_fw->VersionStatus;
}

// Replaces slots in the table of one opened handle, so it has to run after KopInitializeAdapter
// has produced the handle and before the operation under test uses it.
void FillSlots(KOP_ADAPTER_HANDLE handle) {
    KOP_ADAPTER_FUNCTIONS& f = handle->Functions;
    f.SendAdminQCmd = SendAdminQCmd;
    f.IsPendingUpdate = IsPendingUpdate;
    f.UpdateEepromChecksum = UpdateEepromChecksum;
    f.GetEepromSize = GetEepromSize;
    f.ReadEeprom16 = ReadEeprom16;
    f.GetFlashSize = GetFlashSize;
    f.ReadFlash16 = ReadFlash16;
    f.AcquireFlashOwnership = AcquireFlashOwnership;
    f.ReleaseFlashOwnership = ReleaseFlashOwnership;
    f.WriteNvmFeatureConfig = WriteNvmFeatureConfig;
    f.GetFirmwareRecoveryMode = GetFirmwareRecoveryMode;
    f.GetFirmwareVersion = GetFirmwareVersion;
}

// Reads two bytes, low one first. The position must be at most 30, since the byte after it is read
// as well.
uint16_t Get16(const std::array<uint8_t, 32>& d, int position) {
    return static_cast<uint16_t>(d[position] | d[position + 1] << 8);
}

// ---- fixture: one device whose first port is an opened test-family adapter ----

class TarnOpsTest : public ::testing::Test {
protected:
    // `keys` are added to the function line of the device's first port.
    void Start(uint32_t module, const std::string& keys = "", uint32_t ports = 1, uint16_t device_id = 0x1000) {
        // The module number decides which family the device belongs to: in these tests 7 selects
        // the 100G operations and 5 the 40G ones.
        Module = std::make_unique<TestFamilyModule>(module);
        // The same ID goes into the function line below, so that the family module and the
        // emulated function agree.
        Module->Config().DeviceIds = {device_id};
        char line[256];
        std::snprintf(line, sizeof(line),
                      "function 0:3b:0.0 vendor=0x7A4E device=0x%04X model=test bar0=mem32:0xF0000000:0x10000 "
                      "driver=halv %s\n",
                      device_id, keys.c_str());
        Host = std::make_unique<TestHost>(line);
        ASSERT_EQ(KopInitializeOsEx(KOP_INIT_OS_QUIET | KOP_INIT_OS_DRIVERLESS), KOP_SUCCESS);
        g_fw = &Fw;
        Global_TarnDebugMask = 0;
        for (uint32_t p = 0; p < ports; ++p) {
            auto node = std::make_unique<VREX_ADAPTER_NODE>();
            // 59 is the bus 0x3b of the function line, and the ports differ in their function
            // number. Only function 0 is emulated, so further ports are known by location and stay
            // unopened.
            node->Location.Packed = KopMakePackedLocation(0, 59, 0, p);
            node->Location.Marker = KOP_LOCATION_MARKER;
            // The raw pointers stay valid when the node moves into Nodes below, because moving a
            // unique_ptr does not move the object. The list copies the port entry, so a local
            // variable is enough.
            TARN_PORT port{node.get(), node.get(), TARN_PORT_NOT_OPENED};
            ASSERT_EQ(TarnListAddItemData(&Device.Ports, &port, sizeof(port)), TARN_SUCCESS);
            Nodes.push_back(std::move(node));
        }
    }

    // Opens the first port and makes it the active port.
    void Open() {
        KOP_ADAPTER_HANDLE handle = nullptr;
        ASSERT_EQ(KopInitializeAdapter(Nodes[0]->Location, nullptr, &handle, 0), KOP_SUCCESS);
        FillSlots(handle);
        // Kept in the node because TearDown finds the handles to release there, even after a test
        // has cleared ActivePort.
        Nodes[0]->Handle = handle;
        Device.ActivePort = Nodes[0].get();
    }

    void StartOpen(uint32_t module, const std::string& keys = "", uint32_t ports = 1) {
        Start(module, keys, ports);
        Open();
    }

    // Releases in the reverse order of Start: device data, adapters, the port list, the OS layer,
    // then host and module. Some tests also call it midway to start again. They must then reset
    // Device and Nodes themselves, since the released pointers are still stored in them.
    void TearDown() override {
        // The state tells whether Options holds an allocation. It can do so even after a read that
        // returned an error, so the status of the last read would not be enough to decide.
        if (Device.PortOptionsState == TARN_PORT_OPTIONS_READ) KOP_FREE(Device.Options);
        _TarnBrakFreeLinkModes(&Device);
        for (auto& node : Nodes) {
            if (node->Handle != nullptr) KopReleaseAdapter(node->Handle);
        }
        TarnListFree(&Device.Ports);
        // Host is null once TearDown has run, which keeps a second run from closing the OS layer
        // twice.
        if (Host) KopExitOs();
        Host.reset();
        Module.reset();
        g_fw = nullptr;
    }

    // The descriptors of the Get Port Options queries sent.
    std::vector<std::array<uint8_t, 32>> Queries() const {
        std::vector<std::array<uint8_t, 32>> queries;
        for (const auto& d : Fw.Commands) {
            if (Get16(d, 2) == TARN_HALV_AQC_GET_PORT_OPTIONS) queries.push_back(d);
        }
        return queries;
    }
    std::vector<std::array<uint8_t, 32>> SetCommands() const {
        std::vector<std::array<uint8_t, 32>> sets;
        for (const auto& d : Fw.Commands) {
            if (Get16(d, 2) == TARN_HALV_AQC_SET_PORT_OPTION) sets.push_back(d);
        }
        return sets;
    }
    // Valid only after a read that left options behind, and for an index below OptionCount.
    std::string Name(uint32_t i) const { return Device.Options[i].Name; }

    Firmware Fw;
    TARN_DEVICE Device{};
    std::vector<std::unique_ptr<VREX_ADAPTER_NODE>> Nodes;
    std::unique_ptr<TestFamilyModule> Module;
    std::unique_ptr<TestHost> Host;
};

// ---- option names ----

TEST(TarnHalvOptionName, LaneSpeeds_GiveTheNamesOfTheGroups) {
    // These are speed indexes, not the firmware's codes: code 5 (25 Gbps) becomes index 6 and code
    // 6 (50 Gbps) index 8. Index 0 stands for a lane without speed.
    constexpr uint32_t k10 = 5, k25 = 6, k50 = 8, k100 = 9;
    // Runs of equal speed within a quad are joined by "+", and a single lane has no count, as in
    // "10+25+10". A second quad equal to the first puts "2x" in front ("2x2x50", "2x1x100"),
    // except that eight equal lanes give "8x25". A different second quad follows after "-", as in
    // "100-10".
    struct Case {
        std::array<uint32_t, 8> Lanes;
        const char* Name;
    } cases[] = {
        {{k25, k25, k25, k25, 0, 0, 0, 0}, "4x25"},
        {{k50, k50, k25, k25, 0, 0, 0, 0}, "2x50+2x25"},
        {{k100, 0, 0, 0, 0, 0, 0, 0}, "100"},
        {{k25, k25, k25, k25, k25, k25, k25, k25}, "8x25"},
        {{k50, k50, 0, 0, k50, k50, 0, 0}, "2x2x50"},
        {{k100, 0, 0, 0, k100, 0, 0, 0}, "2x1x100"},
        {{k100, 0, 0, 0, k10, 0, 0, 0}, "100-10"},
        {{k25, 0, k25, k25, 0, 0, 0, 0}, "3x25"},  // a lane without speed does not end a run
        {{k50, k50, k25, k25, k50, k50, k25, k25}, "2x2x50+2x25"},
        {{0, 0, 0, 0, k25, k25, 0, 0}, ""},  // nothing in the first quad: no name
        {{k10, k25, k10, 0, 0, 0, 0, 0}, "10+25+10"},
        {{0, 0, 0, 0, 0, 0, 0, 0}, ""},
    };
    for (const auto& c : cases) {
        // Old text in the buffer shows that the cases without a name really write an empty string.
        char name[TARN_PORT_OPTION_NAME_SIZE] = "stale";
        _TarnHalvBuildOptionNameFromLanes(c.Lanes.data(), name, sizeof(name));
        EXPECT_STREQ(name, c.Name);
    }
}

TEST(TarnHalvOptionName, SpeedCodes_MapToIndexesTextsAndLanesPerPort) {
    // Codes 8 to 15 have no speed and must give "-" instead of reading past the known names.
    const char* const speeds[16] = {"0.1", "1", "2.5", "5", "10", "25", "50", "100",
                                    "-",   "-", "-",   "-", "-",  "-",  "-",  "-"};
    for (uint8_t code = 0; code < 16; ++code) {
        EXPECT_STREQ(_TarnHalvGetSpeedName(_TarnHalvSpeedIndexFromCode(code)), speeds[code]) << int{code};
    }
    EXPECT_STREQ(_TarnHalvGetSpeedName(7), "-");
    EXPECT_STREQ(_TarnHalvGetLanesPerPfText(_TarnHalvSpeedIndexFromCode(5)), "1");
    EXPECT_STREQ(_TarnHalvGetLanesPerPfText(_TarnHalvSpeedIndexFromCode(6)), "2");
    EXPECT_STREQ(_TarnHalvGetLanesPerPfText(_TarnHalvSpeedIndexFromCode(7)), "4");
    // Index 7 has no speed name but still answers 4 lanes, so the two lookups do not cover the
    // same indexes.
    EXPECT_STREQ(_TarnHalvGetLanesPerPfText(7), "4");
    EXPECT_STREQ(_TarnHalvGetLanesPerPfText(0), "N/A");
    EXPECT_STREQ(_TarnHalvGetLanesPerPfText(10), "N/A");
}

TEST(TarnHalvOptionName, AppendedGroups_StayInsideTheText) {
    // The full result "4x25+2x50" needs ten bytes with its terminating zero. Eight bytes keep the
    // first seven characters and the zero.
    char text[8] = "4x25";
    _TarnHalvAppendLaneGroup(text, sizeof(text), 8, 2);
    EXPECT_STREQ(text, "4x25+2x");
}

// ---- reading the options ----

TEST_F(TarnOpsTest, GetPortOptions_QueriesEveryLogicalPort_NamesOptionsAndKeepsTheDeviceBytes) {
    StartOpen(7);
    // An API major version of 2 makes the reader expect 8-byte elements, so the emulated firmware
    // has to be set to the same size.
    Device.ApiMajor = 2;
    Fw.ElementSize = 8;
    Fw.Options = {k4x25, k2x50_2x25, k8x25, kInvalid2x50};
    Fw.Active = 1;
    Fw.Pending = 2;
    Fw.PendingValid = 1;

    ASSERT_EQ(_TarnHalvGetPortOptions(&Device), TARN_SUCCESS);

    auto queries = Queries();
    ASSERT_EQ(queries.size(), 8u);
    for (uint8_t n = 0; n < 8; ++n) {
        EXPECT_EQ(Get16(queries[n], 0), 0x3000);
        EXPECT_EQ(queries[n][16], n);
        EXPECT_EQ(queries[n][17], 1);
        // The buffer has room for 16 elements of 8 bytes whatever number of options the firmware
        // reports.
        EXPECT_EQ(Fw.BufferSizes[n], 128u);
        EXPECT_TRUE(Fw.Buffers[n]);
    }
    EXPECT_EQ(Device.PortOptionsState, TARN_PORT_OPTIONS_READ);
    EXPECT_EQ(Device.OptionCount, 4u);
    EXPECT_EQ(Name(0), "4x25");
    EXPECT_EQ(Name(1), "2x50+2x25");
    EXPECT_EQ(Name(2), "8x25");
    EXPECT_EQ(Device.Options[3].Invalid, 1);
    EXPECT_EQ(Device.Options[1].PmdCount, 4);
    EXPECT_EQ(Device.ActiveOption, 1);
    EXPECT_EQ(Device.ActiveOptionValid, 1);
    EXPECT_EQ(Device.PendingOption, 2);
    EXPECT_EQ(Device.PendingOptionValid, 1);
    // The device description is the name of the active option, index 1.
    EXPECT_STREQ(Device.Description, "2x50+2x25");
}

TEST_F(TarnOpsTest, GetPortOptions_ElementSizeFollowsTheFirmwareApiVersion) {
    StartOpen(7);
    struct Case {
        uint16_t Major, Minor, Patch;
        uint32_t ElementSize;
    } cases[] = {{1, 7, 6, 6}, {1, 7, 7, 8}, {2, 0, 0, 8}, {1, 6, 9, 6}, {1, 8, 0, 8}};
    // The version is compared part by part: 1.8.0 is newer than 1.7.7 although its patch number is
    // lower, and 1.6.9 is older although its patch number is higher.
    for (const auto& c : cases) {
        Device.ApiMajor = c.Major;
        Device.ApiMinor = c.Minor;
        Device.ApiPatch = c.Patch;
        Fw.ElementSize = c.ElementSize;
        Fw.Options = {k4x25, k100_10};
        // Cleared so that entry 0 below belongs to this round's first query.
        Fw.BufferSizes.clear();
        ASSERT_EQ(_TarnHalvGetPortOptions(&Device), TARN_SUCCESS);
        EXPECT_EQ(Fw.BufferSizes[0], c.ElementSize * 16) << c.Major << "." << c.Minor << "." << c.Patch;
        // The second option is the telling one. The first starts at offset 0 with either element
        // size, the second at 6 or 8, so a wrong stride would spoil its name.
        EXPECT_EQ(Name(1), "100-10");
    }
}

TEST_F(TarnOpsTest, GetPortOptions_PmdCountChangesBetweenQueries_StopsWith21UnlessTheOptionIsInvalid) {
    StartOpen(7);
    FwPortOption changing = k4x25;
    // The queries of ports 0 to 2 report 4 PMDs and that of port 3 reports 2, so reading stops at
    // the fourth query.
    changing.Pmd[3] = 2;
    Fw.Options = {changing};
    EXPECT_EQ(_TarnHalvGetPortOptions(&Device), TARN_CORRUPTED_PORT_CONFIG);
    EXPECT_EQ(Queries().size(), 4u);
    // The options stay allocated despite the error, and whoever owns the device still has to free
    // them.
    EXPECT_EQ(Device.PortOptionsState, TARN_PORT_OPTIONS_READ);

    // On an option marked invalid the same contradiction is tolerated, and all eight ports are
    // queried.
    changing.Invalid = 1;
    Fw.Options = {changing, k4x25};
    Fw.Commands.clear();
    EXPECT_EQ(_TarnHalvGetPortOptions(&Device), TARN_SUCCESS);
    EXPECT_EQ(Queries().size(), 8u);
}

TEST_F(TarnOpsTest, GetPortOptions_PmdCountNotMatchingTheLanes_Gives21AfterAllQueriesWithNamesBuilt) {
    StartOpen(7);
    // The firmware's answers agree with each other here, but 4 PMDs do not fit two lanes with a
    // speed. That can be judged only once the lanes of all eight ports are known.
    FwPortOption two_lanes = Option(4, {5, 5, kNoLane, kNoLane, kNoLane, kNoLane, kNoLane, kNoLane});
    Fw.Options = {k4x25, two_lanes};
    EXPECT_EQ(_TarnHalvGetPortOptions(&Device), TARN_CORRUPTED_PORT_CONFIG);
    EXPECT_EQ(Queries().size(), 8u);
    EXPECT_EQ(Name(0), "4x25");
    EXPECT_EQ(Name(1), "2x25");
    EXPECT_STREQ(Device.Description, "4x25");
}

TEST_F(TarnOpsTest, GetPortOptions_QueryFails_Gives18AndKeepsWhatWasRead) {
    StartOpen(7);
    Fw.Options = {k4x25};
    // Ports 0 to 2 answer before the failure, so three lane speeds are kept. Lane 2 holds index 6,
    // which is 25 Gbps.
    Fw.FailPort = 3;
    EXPECT_EQ(_TarnHalvGetPortOptions(&Device), TARN_CANNOT_ACCESS_DEVICE);
    EXPECT_EQ(Queries().size(), 4u);
    EXPECT_EQ(Device.PortOptionsState, TARN_PORT_OPTIONS_READ);
    EXPECT_EQ(Device.Options[0].LaneSpeeds[2], 6u);

    // When the first query already fails there is nothing to keep: the options of the earlier read
    // are gone too. The state, not the status, therefore tells whether Options may be used.
    Fw.FailPort = 0;
    EXPECT_EQ(_TarnHalvGetPortOptions(&Device), TARN_CANNOT_ACCESS_DEVICE);
    EXPECT_EQ(Device.PortOptionsState, TARN_PORT_OPTIONS_NOT_READ);
    EXPECT_EQ(Device.Options, nullptr);
}

TEST_F(TarnOpsTest, GetPortOptions_CountAboveTheBuffer_IsCutToSixteenOptions) {
    StartOpen(7);
    Device.ApiMajor = 2;
    Fw.ElementSize = 8;
    Fw.Options = std::vector<FwPortOption>(16, k4x25);
    // The firmware claims 40 options while the buffer holds 16. Without the cut the reader would
    // run past the end of its buffer.
    Fw.Count = 40;
    EXPECT_EQ(_TarnHalvGetPortOptions(&Device), TARN_SUCCESS);
    EXPECT_EQ(Device.OptionCount, 16u);
    EXPECT_EQ(Name(15), "4x25");
}

TEST_F(TarnOpsTest, GetPortOptions_IndexesOutsideTheOptions_ReadAsNotValid) {
    StartOpen(7, "", 2);
    Fw.Options = {k4x25, k8x25};
    // Both indexes carry the firmware's valid mark but lie beyond the two options, so the reader
    // has to clear the marks before anything uses them as an index.
    Fw.Active = 5;
    Fw.Pending = 9;
    Fw.PendingValid = 1;
    ASSERT_EQ(_TarnHalvGetPortOptions(&Device), TARN_SUCCESS);
    EXPECT_EQ(Device.ActiveOptionValid, 0);
    EXPECT_EQ(Device.PendingOptionValid, 0);
    EXPECT_FALSE(TarnIsActivePortOptionValid(&Device));
    EXPECT_STREQ(_TarnHalvGetPortSpeed(&Device, 0), "N/A");
    EXPECT_STREQ(_TarnHalvGetQuadsCount(&Device), "Single");

    testing::internal::CaptureStdout();
    EXPECT_EQ(_TarnHalvPrintPortOptions(&Device), TARN_CORRUPTED_PORT_CONFIG);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("\nAn invalid port option is set as the active port option.\n"), std::string::npos);
    // The search is case-sensitive: the notice contains "active" in lower case, so a hit would
    // mean that an option row had been marked.
    EXPECT_EQ(out.find("Active"), std::string::npos);
}

TEST_F(TarnOpsTest, GetPortOptions_NoOpenedPort_Gives1) {
    // Without Open the device has no active port, so there is no adapter to send the query to.
    Start(7);
    EXPECT_EQ(_TarnHalvGetPortOptions(&Device), TARN_INVALID_PARAMETER);
    EXPECT_EQ(_TarnHalvGetPortOptions(nullptr), TARN_INVALID_PARAMETER);
}

// ---- setting an option ----

class TarnSetOptionTest : public TarnOpsTest {
protected:
    // Common starting point of the set tests: option 0 (4x25) is active, option 2 (8x25) is
    // pending and valid, and option 3 is marked invalid. That leaves option 1 as the one that can
    // be selected by name.
    void SetUp() override {
        StartOpen(7);
        Device.ApiMajor = 2;
        Fw.ElementSize = 8;
        Fw.Options = {k4x25, k2x50_2x25, k8x25, kInvalid2x50};
        Fw.Active = 0;
        Fw.Pending = 2;
        Fw.PendingValid = 1;
    }
};

TEST_F(TarnSetOptionTest, ByName_SendsSetPortOptionAndUpdatesTheChecksum) {
    EXPECT_EQ(_TarnHalvSetPortOption(&Device, "2x50+2x25"), TARN_SUCCESS);
    auto sets = SetCommands();
    ASSERT_EQ(sets.size(), 1u);
    // The whole descriptor is compared, so a stray byte fails the test too. Bytes 2 and 3 hold the
    // opcode low byte first, and byte 18 holds the index of the chosen option, 1.
    std::array<uint8_t, 32> expected{};
    expected[1] = 0x20;  // flags 0x2000
    expected[2] = 0xEB;
    expected[3] = 0x06;
    expected[17] = 1;
    expected[18] = 1;
    EXPECT_EQ(sets[0], expected);
    // The last command recorded is the set command, and it needs no buffer, unlike the queries
    // before it.
    EXPECT_FALSE(Fw.Buffers.back());
    EXPECT_EQ(Fw.ChecksumUpdates, 1);
}

TEST_F(TarnSetOptionTest, ByName_RefusalsSendNothing) {
    struct Case {
        const char* Text;
        uint32_t Status;
    } cases[] = {
        {"4x25", TARN_SAME_PORT_OPTION},             // the active option
        {"8x25", TARN_PORT_OPTION_PENDING},          // the valid pending option
        {"2x50", TARN_PORT_CONFIG_NOT_SUPPORTED},    // an invalid option is not selectable by name
        {"4X25", TARN_PORT_CONFIG_NOT_SUPPORTED},    // case matters
        {"2x2x50", TARN_PORT_CONFIG_NOT_SUPPORTED},  // not offered
        {"", TARN_PORT_CONFIG_NOT_SUPPORTED},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(_TarnHalvSetPortOption(&Device, c.Text), c.Status) << c.Text;
    }
    // Refusals by name are decided from the options read, before any set command or checksum
    // update goes out.
    EXPECT_TRUE(SetCommands().empty());
    EXPECT_EQ(Fw.ChecksumUpdates, 0);
}

TEST_F(TarnSetOptionTest, ByName_PendingOptionNotValid_IsSet) {
    // The pending index still points at 8x25, but without its valid mark it must not block the
    // choice.
    Fw.PendingValid = 0;
    EXPECT_EQ(_TarnHalvSetPortOption(&Device, "8x25"), TARN_SUCCESS);
    ASSERT_EQ(SetCommands().size(), 1u);
    EXPECT_EQ(SetCommands()[0][18], 2);
}

TEST_F(TarnSetOptionTest, ByNumber_SelectsAnyCountedOption_RefusesOthersWithStatus5) {
    EXPECT_EQ(_TarnHalvSetPortOption(&Device, "o3"), TARN_SUCCESS);  // the invalid option, as asked
    EXPECT_EQ(_TarnHalvSetPortOption(&Device, "o0"), TARN_SUCCESS);  // the active option: no check
    auto sets = SetCommands();
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_EQ(sets[0][18], 3);
    EXPECT_EQ(sets[1][18], 0);

    // "o4" is one past the last option, and 260 does not fit the one-byte index of the descriptor.
    // The others have no digits, a negative number or one beyond 32 bits. None of them may be cut
    // down to a valid index.
    for (const char* text : {"o4", "o260", "o", "oops", "o-1", "o99999999999"}) {
        EXPECT_EQ(_TarnHalvSetPortOption(&Device, text), TARN_PORT_CONFIG_NOT_SUPPORTED) << text;
    }
    EXPECT_EQ(SetCommands().size(), 2u);
}

TEST_F(TarnSetOptionTest, ByNumber_OnInconsistentOptions_StillSelectsByIndex) {
    FwPortOption two_lanes = Option(4, {5, 5, kNoLane, kNoLane, kNoLane, kNoLane, kNoLane, kNoLane});
    Fw.Options = {k4x25, two_lanes};
    // An index can be used even when the options contradict themselves, which leaves a way to move
    // off a damaged configuration. A name is refused with the status of the read.
    EXPECT_EQ(_TarnHalvSetPortOption(&Device, "o1"), TARN_SUCCESS);
    EXPECT_EQ(_TarnHalvSetPortOption(&Device, "2x25"), TARN_CORRUPTED_PORT_CONFIG);
    EXPECT_EQ(SetCommands().size(), 1u);
}

TEST_F(TarnSetOptionTest, PendingNvmUpdate_RefusesWithStatus24BeforeReading) {
    Fw.PendingWord = TARN_PENDING_NVM_BANK_UPDATE;
    EXPECT_EQ(_TarnHalvSetPortOption(&Device, "2x50+2x25"), TARN_PENDING_REBOOT);
    EXPECT_EQ(_TarnHalvSetPortOption(&Device, "o1"), TARN_PENDING_REBOOT);
    // Not even a query was sent, so the pending update is checked before the options are read.
    EXPECT_TRUE(Fw.Commands.empty());

    Fw.PendingWord = 0x100000 | 0x80000;  // other pending updates do not stop a change
    EXPECT_EQ(_TarnHalvSetPortOption(&Device, "2x50+2x25"), TARN_SUCCESS);
}

TEST_F(TarnSetOptionTest, Failures_GiveTheirStatuses) {
    Fw.PendingStatus = KOP_ADMIN_QUEUE_COMMAND_FAILED;
    EXPECT_EQ(_TarnHalvSetPortOption(&Device, "2x50+2x25"), TARN_CANNOT_ACCESS_ADAPTER);
    Fw.PendingStatus = KOP_SUCCESS;

    Fw.FailPort = 5;
    EXPECT_EQ(_TarnHalvSetPortOption(&Device, "2x50+2x25"), TARN_CANNOT_ACCESS_DEVICE);
    // Selecting by number puts up with inconsistent options but not with a failed read.
    EXPECT_EQ(_TarnHalvSetPortOption(&Device, "o1"), TARN_CANNOT_ACCESS_DEVICE);
    EXPECT_TRUE(SetCommands().empty());
    Fw.FailPort = -1;

    Fw.SetStatus = KOP_ADMIN_QUEUE_COMMAND_FAILED;
    Fw.SetRetval = 14;
    EXPECT_EQ(_TarnHalvSetPortOption(&Device, "2x50+2x25"), TARN_CANNOT_ACCESS_DEVICE);
    // The checksum is updated only after the firmware has accepted the option.
    EXPECT_EQ(Fw.ChecksumUpdates, 0);
    Fw.SetStatus = KOP_SUCCESS;

    Fw.ChecksumStatus = KOP_ADMIN_QUEUE_COMMAND_FAILED;
    // At this point the set command has already been accepted, so this status does not mean that
    // the firmware was left unchanged.
    EXPECT_EQ(_TarnHalvSetPortOption(&Device, "2x50+2x25"), TARN_SET_PORT_CONFIG_FAILED);
}

// ---- printing and the device-view answers ----

std::string OptionLine(const char* mark, const char* name, std::array<const char*, 8> s) {
    // Expected row of the table. Each speed is padded or cut to three characters, so "-" lines up
    // with "100", and two spaces separate the quads.
    char line[256];
    std::snprintf(line, sizeof(line), "%-7s %-29s -> %3.3s %3.3s %3.3s %3.3s  %3.3s %3.3s %3.3s %3.3s\n", mark, name,
                  s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7]);
    return line;
}

TEST_F(TarnOpsTest, PrintPortOptions_ListsValidOptionsWithActiveAndPendingMarks) {
    StartOpen(7);
    // The invalid option sits at index 2 and must be left out of the list without shifting the
    // indexes behind it: pending index 3 still marks 100-10.
    Fw.Options = {k4x25, k2x50_2x25, kInvalid2x50, k100_10};
    Fw.Active = 1;
    Fw.Pending = 3;
    Fw.PendingValid = 1;
    ASSERT_EQ(_TarnHalvGetPortOptions(&Device), TARN_SUCCESS);

    testing::internal::CaptureStdout();
    EXPECT_EQ(_TarnHalvPrintPortOptions(&Device), TARN_SUCCESS);
    std::string out = testing::internal::GetCapturedStdout();

    std::string expected =
        "Available Port Options:\n"
        "==========================================================================\n"
        "        Port                             Quad 0           Quad 1          \n"
        "Option  Option (Gbps)                    L0  L1  L2  L3   L4  L5  L6  L7  \n"
        "======= =============================    ================ ================\n";
    expected += OptionLine(" ", "4x25", {"25", "25", "25", "25", "-", "-", "-", "-"});
    expected += OptionLine("Active", "2x50+2x25", {"50", "50", "25", "25", "-", "-", "-", "-"});
    expected += OptionLine("Pending", "100-10", {"100", "-", "-", "-", "10", "-", "-", "-"});
    // Comparing the complete output also shows that neither the invalid option nor a notice was
    // printed.
    EXPECT_EQ(out, expected);
}

TEST_F(TarnOpsTest, PrintPortOptions_OptionsNotRead_Gives6) {
    StartOpen(7);
    EXPECT_EQ(_TarnHalvPrintPortOptions(&Device), TARN_PORT_CONFIG_FEATURE_NOT_SUPPORTED);
}

TEST_F(TarnOpsTest, PrintPortOptions_ActiveOptionMarkedInvalid_PrintsTheNoticeAndGives21) {
    StartOpen(7);
    Fw.Options = {k4x25, kInvalid2x50};
    Fw.Active = 1;
    Fw.ActiveValid = 0;  // the firmware's mark, and the option's own
    ASSERT_EQ(_TarnHalvGetPortOptions(&Device), TARN_SUCCESS);
    testing::internal::CaptureStdout();
    EXPECT_EQ(_TarnHalvPrintPortOptions(&Device), TARN_CORRUPTED_PORT_CONFIG);
    std::string out = testing::internal::GetCapturedStdout();
    // The row and the notice are searched as one text, which shows that the notice directly
    // follows the last valid option and that the active, invalid one is not listed.
    EXPECT_NE(out.find(OptionLine(" ", "4x25", {"25", "25", "25", "25", "-", "-", "-", "-"}) +
                       "\nAn invalid port option is set as the active port option.\n"),
              std::string::npos);
}

TEST_F(TarnOpsTest, DeviceViewAnswers_FollowTheActiveOptionPortByPort) {
    StartOpen(7, "", 2);
    // The third entry of each array is for a port the device does not have. With 100-10 the second
    // port uses lane 4 and gets speed 10 and one lane. An option with a single PMD leaves the
    // second port without an answer although the port exists.
    struct Case {
        FwPortOption Active;
        const char* Speed[3];
        const char* Lanes[3];
        const char* Quads;
    } cases[] = {
        {k100_10, {"100", "10", "N/A"}, {"4", "1", "N/A"}, "Dual"},
        {k2x50_2x25, {"50", "50", "N/A"}, {"2", "2", "N/A"}, "Single"},
        {k8x25, {"25", "25", "N/A"}, {"1", "1", "N/A"}, "Dual"},
        {Option(1, {7, kNoLane, kNoLane, kNoLane, kNoLane, kNoLane, kNoLane, kNoLane}),
         {"100", "N/A", "N/A"},
         {"4", "N/A", "N/A"},
         "Single"},
    };
    for (const auto& c : cases) {
        Fw.Options = {c.Active};
        ASSERT_EQ(_TarnHalvGetPortOptions(&Device), TARN_SUCCESS);
        for (uint32_t p = 0; p < 3; ++p) {
            EXPECT_STREQ(_TarnHalvGetPortSpeed(&Device, p), c.Speed[p]) << Name(0) << " port " << p;
            EXPECT_STREQ(_TarnHalvGetLanesPerPfCount(&Device, p), c.Lanes[p]) << Name(0) << " port " << p;
        }
        // "Dual" needs a speed in the second quad. The number of ports does not decide it: 100-10
        // is dual with two lanes in use, 2x50+2x25 is single with four.
        EXPECT_STREQ(_TarnHalvGetQuadsCount(&Device), c.Quads) << Name(0);
    }
}

TEST_F(TarnOpsTest, DeviceViewAnswers_OptionsNotRead_AreNotAvailable) {
    StartOpen(7, "", 2);
    EXPECT_STREQ(_TarnHalvGetPortSpeed(&Device, 0), "N/A");
    EXPECT_STREQ(_TarnHalvGetLanesPerPfCount(&Device, 0), "N/A");
    EXPECT_STREQ(_TarnHalvGetQuadsCount(&Device), "N/A");
    uint32_t lane = 0;
    EXPECT_EQ(_TarnHalvGetPfLane(&Device, 0, &lane), TARN_INVALID_PARAMETER);
}

TEST_F(TarnOpsTest, ConnectorType_ComesFromTheDeviceIdOfTheLocation) {
    StartOpen(7, "", 2);
    EXPECT_STREQ(_TarnHalvGetConnectorType(&Device, 0), "QSFP28");
    // The second port has no opened adapter, so the answer cannot depend on a handle.
    EXPECT_STREQ(_TarnHalvGetConnectorType(&Device, 1), "QSFP28");
    EXPECT_STREQ(_TarnHalvGetConnectorType(&Device, 2), "N/A");
}

TEST_F(TarnOpsTest, ConnectorType_UnknownDeviceId_IsNotAvailable) {
    // Start and Open are called separately because StartOpen has no parameter for the device ID.
    Start(7, "", 1, 0x0E57);
    Open();
    EXPECT_STREQ(_TarnHalvGetConnectorType(&Device, 0), "N/A");
}

// ---- base driver, recovery, firmware version ----

TEST_F(TarnOpsTest, HalvBaseDriverCheck_DriverPresent_Passes_Missing_Gives14) {
    // The port is not opened: the driver check has to work before there is an adapter handle.
    Start(7);
    EXPECT_EQ(_TarnHalvCheckBaseDriverCapability(&Device), TARN_SUCCESS);
    EXPECT_EQ(Device.DeviceStatus, TARN_DEVICE_NOT_INITIALIZED);
}

TEST_F(TarnOpsTest, HalvBaseDriverCheck_NoDriver_Gives14AndDeviceStatus4) {
    // This key describes a function to which no driver is attached.
    Start(7, "attached=0");
    EXPECT_EQ(_TarnHalvCheckBaseDriverCapability(&Device), TARN_BASE_DRIVER_NOT_AVAILABLE);
    EXPECT_EQ(Device.DeviceStatus, TARN_DEVICE_NO_BASE_DRIVER);
}

TEST_F(TarnOpsTest, BrakBaseDriverCheck_ComparesTheVersionWithTheMinimum) {
    struct Case {
        const char* Version;
        uint32_t Status;
        uint32_t DeviceStatus;
    } cases[] = {
        {"1.4.12", TARN_SUCCESS, TARN_DEVICE_NOT_INITIALIZED},
        {"1.4.12.0", TARN_SUCCESS, TARN_DEVICE_NOT_INITIALIZED},
        {"1.4.13", TARN_SUCCESS, TARN_DEVICE_NOT_INITIALIZED},
        {"2.0.0", TARN_SUCCESS, TARN_DEVICE_NOT_INITIALIZED},
        {"1.4.11.9", TARN_BASE_DRIVER_NOT_SUPPORTED, TARN_DEVICE_BASE_DRIVER_NOT_SUPPORTED},
        {"1.3.99", TARN_BASE_DRIVER_NOT_SUPPORTED, TARN_DEVICE_BASE_DRIVER_NOT_SUPPORTED},
        {"1.4", TARN_BASE_DRIVER_NOT_SUPPORTED, TARN_DEVICE_BASE_DRIVER_NOT_SUPPORTED},
    };
    for (const auto& c : cases) {
        Start(5, std::string("version=") + c.Version);
        EXPECT_EQ(_TarnBrakCheckBaseDriverCapability(&Device), c.Status) << c.Version;
        EXPECT_EQ(Device.DeviceStatus, c.DeviceStatus) << c.Version;
        TearDown();
        // Without a fresh device and an empty node list, the status and the ports of this round
        // would carry over into the next one.
        Device = TARN_DEVICE{};
        Nodes.clear();
    }
}

TEST_F(TarnOpsTest, BrakBaseDriverCheck_NoDriver_Gives14_OtherFamilyCode_Passes) {
    Start(5, "attached=0");
    EXPECT_EQ(_TarnBrakCheckBaseDriverCapability(&Device), TARN_BASE_DRIVER_NOT_AVAILABLE);
    EXPECT_EQ(Device.DeviceStatus, TARN_DEVICE_NO_BASE_DRIVER);
    TearDown();
    Device = TARN_DEVICE{};
    Nodes.clear();

    Start(5, "attached=0");
    // Changed after Start, so the check has to read the family code when it runs. With this code
    // the missing driver no longer matters either.
    Module->Config().MacType = 0x50003;  // no minimum version for this family code
    EXPECT_EQ(_TarnBrakCheckBaseDriverCapability(&Device), TARN_SUCCESS);
}

TEST_F(TarnOpsTest, RecoveryCheck_ModesPerFamily) {
    StartOpen(7);
    for (uint32_t mode = 0; mode <= 6; ++mode) {
        Fw.RecoveryMode = mode;
        EXPECT_EQ(_TarnHalvCheckFwRecoveryMode(&Device), mode == 6 ? TARN_RECOVERY_MODE : TARN_SUCCESS) << mode;
        // The two families read the same mode numbers differently: 6 means recovery for the 100G
        // check but not for the 40G one, and 1, 2 and 4 the other way round.
        const bool brak_recovery = mode == 1 || mode == 2 || mode == 4;
        EXPECT_EQ(_TarnBrakCheckFwRecoveryMode(&Device), brak_recovery ? TARN_RECOVERY_MODE : TARN_SUCCESS) << mode;
    }
    Fw.RecoveryStatus = KOP_ADMIN_QUEUE_COMMAND_FAILED;
    EXPECT_EQ(_TarnHalvCheckFwRecoveryMode(&Device), TARN_CANNOT_ACCESS_ADAPTER);
    EXPECT_EQ(_TarnBrakCheckFwRecoveryMode(&Device), TARN_CANNOT_ACCESS_ADAPTER);
    // The adapter is still released at the end, because TearDown goes through Nodes.
    Device.ActivePort = nullptr;
    EXPECT_EQ(_TarnHalvCheckFwRecoveryMode(&Device), TARN_INVALID_PARAMETER);
    EXPECT_EQ(_TarnBrakCheckFwRecoveryMode(&Device), TARN_INVALID_PARAMETER);
}

TEST_F(TarnOpsTest, BrakFirmwareVersion_ReadsFirmwareAndApiNumbers) {
    StartOpen(5);
    // Set beforehand to show that the parser leaves it alone, since the text has no patch number.
    Device.FwPatch = 7;
    Fw.Version = "FW:4.22 API:1.9 DBG";
    EXPECT_EQ(_TarnBrakGetFirmwareVersion(&Device), TARN_SUCCESS);
    EXPECT_EQ(Device.FwMajor, 4);
    EXPECT_EQ(Device.FwMinor, 22);
    EXPECT_EQ(Device.ApiMajor, 1);
    EXPECT_EQ(Device.ApiMinor, 9);
    EXPECT_EQ(Device.FwPatch, 7);  // left as it was

    // The firmware part alone is not enough; without the API part the text is refused.
    Fw.Version = "FW:4.22";
    EXPECT_EQ(_TarnBrakGetFirmwareVersion(&Device), TARN_CANNOT_ACCESS_ADAPTER);
    Fw.Version = "FW:65535.65535 API:65535.65535 DBG";  // the longest text the family writes
    EXPECT_EQ(_TarnBrakGetFirmwareVersion(&Device), TARN_SUCCESS);
    Fw.VersionStatus = KOP_ADMIN_QUEUE_COMMAND_FAILED;
    EXPECT_EQ(_TarnBrakGetFirmwareVersion(&Device), TARN_CANNOT_ACCESS_ADAPTER);
}

// The versions are read from the 100G module's own family state: a handle that another family
// opened (here the test family serving module 7) has none to read.
TEST_F(TarnOpsTest, HalvFirmwareVersion_HandleNotOpenedByThe100GModule_CannotAccess) {
    StartOpen(7);
    EXPECT_EQ(_TarnHalvGetFirmwareVersion(&Device), TARN_CANNOT_ACCESS_ADAPTER);
    Device.ActivePort = nullptr;
    EXPECT_EQ(_TarnHalvGetFirmwareVersion(&Device), TARN_INVALID_PARAMETER);
}

// ---- the operation table ----

TEST_F(TarnOpsTest, InitializeTdiFunctions_FillsTheTableOfTheOwningModule) {
    // The table can be filled without opening the adapter, so Open is not called here.
    Start(7);
    ASSERT_EQ(TarnInitializeTdiFunctions(&Device), TARN_SUCCESS);
    EXPECT_EQ(Device.Operations.SetPortOption, _TarnHalvSetPortOption);
    EXPECT_EQ(Device.Operations.SetSiovMode, _TarnHalvSetSiovMode);
    TearDown();
    Device = TARN_DEVICE{};
    Nodes.clear();

    Start(5);
    ASSERT_EQ(TarnInitializeTdiFunctions(&Device), TARN_SUCCESS);
    EXPECT_EQ(Device.Operations.SetPortOption, _TarnBrakSetPortOption);
    EXPECT_EQ(Device.Operations.GetLanesPerPfCount, _TarnBrakGetLanesPerPfCount);
    // An operation the family does not have stays null in the table, and the public function turns
    // that into the status checked below.
    EXPECT_EQ(Device.Operations.GetTxbalancingData, nullptr);
    EXPECT_EQ(Device.Operations.SetSiovMode, nullptr);
    EXPECT_EQ(TarnGetTxbalancingData(&Device), TARN_NOT_IMPLEMENTED);
    EXPECT_EQ(TarnSetSiovMode(&Device, 1), TARN_NOT_IMPLEMENTED);
}

TEST_F(TarnOpsTest, InitializeTdiFunctions_OtherModuleOrNoPort_LeavesTheTableEmpty) {
    Start(6);
    EXPECT_EQ(TarnInitializeTdiFunctions(&Device), TARN_NOT_IMPLEMENTED);
    EXPECT_EQ(Device.Operations.CheckDriverCapability, nullptr);
    EXPECT_EQ(TarnGetOptions(&Device), TARN_NOT_IMPLEMENTED);
    // Functions that return text give this string instead of a null pointer, so the result can be
    // printed without a check.
    EXPECT_STREQ(TarnGetPortSpeed(&Device, 0), "not implemented");

    TARN_DEVICE empty{};
    EXPECT_EQ(TarnInitializeTdiFunctions(&empty), TARN_INVALID_PARAMETER);
    EXPECT_EQ(TarnInitializeTdiFunctions(nullptr), TARN_INVALID_PARAMETER);
    // The calls through the table treat a null device like a missing operation, whereas filling
    // the table reports an invalid parameter.
    EXPECT_EQ(TarnCheckDriverCapability(nullptr), TARN_NOT_IMPLEMENTED);
    EXPECT_STREQ(TarnGetConnectorType(nullptr, 0), "not implemented");
}

// ---- 40G link modes ----

// A 40G NVM: shadow RAM words 0-0x7FF, the feature configuration in the shadow RAM and the
// metadata in flash, addressed by a sector pointer.
class TarnBrakTest : public TarnOpsTest {
protected:
    static constexpr uint32_t kFc = 0x300;        // feature configuration
    // Lies above the 0x800 words of shadow RAM, so the parser has to read the metadata through the
    // flash slot, with byte offsets.
    static constexpr uint32_t kMeta = 0x1000;     // metadata (pointer 0x8002: two 4 KiB sectors)
    static constexpr uint32_t kSuper = 0x20;      // super-feature module, relative to the metadata
    static constexpr uint32_t kImmediate = 0x10;  // immediate-fields module, relative
    static constexpr uint32_t kOptions = 0x60;    // options array, relative
    static constexpr uint32_t kTexts = 0x80;      // descriptions, relative

    void SetUp() override {
        // Opening comes first and the NVM is filled afterwards, so the words below are there for
        // the operations under test and not for the opening of the adapter.
        StartOpen(5, Revision);
        std::vector<uint16_t>& w = Fw.Nvm;
        // The lowest structure version that is accepted.
        w[0x2B] = 0x3000;
        w[0x49] = kFc;
        w[0x4D] = 0x8002;
        w[0x4E] = 0x500;
        // Feature configuration: two entries, the QSFP+ one second.
        w[kFc] = 2;
        // An entry takes two words, an ID and its value. The wanted entry comes second, so a
        // parser that looks at the first alone does not find it.
        w[kFc + 1] = 0x0012;
        w[kFc + 2] = 0x0001;
        w[kFc + 3] = TARN_BRAK_QSFP_FEATURE_ID;
        // Equal to the value of the first mode added below, which makes 40G the current mode.
        w[kFc + 4] = 0x6403;
        // Metadata header.
        w[kMeta + 1] = kSuper;
        w[kMeta + 2] = kImmediate;
        w[kMeta + 4] = 3;
        w[kMeta + kImmediate] = 4;
        // Two super features, the QSFP+ one second.
        w[kMeta + kSuper] = 2;
        // An entry takes six words, so the first starts at word 1 of the module and the second at
        // word 7. In the second, word 3 is the number of modes and word 5 the offset of the
        // options array.
        w[kMeta + kSuper + 1] = 0x0042;
        w[kMeta + kSuper + 7] = TARN_BRAK_QSFP_FEATURE_ID;
        w[kMeta + kSuper + 7 + 3] = 3;
        w[kMeta + kSuper + 7 + 5] = kOptions;
        // The texts also test the clean-up of names: "40G (1x40)" is cut to "40G", and the tab and
        // space behind "4x10G" are dropped.
        AddMode(0, 0x6403, "40G (1x40)");
        AddMode(1, 0x0501, "4x10G\t ");
        AddMode(2, 0x0A0A, "2x10G");
    }

    // Option j with its value and description text (two characters a word, low byte first; an odd
    // text ends with a 0xFF pad byte).
    void AddMode(uint32_t j, uint16_t value, const std::string& text) {
        std::vector<uint16_t>& w = Fw.Nvm;
        // Descriptions are 0x20 words apart, the first of which is the length. That leaves room
        // for 62 characters before the next description begins.
        const uint32_t description = kTexts + 0x20 * j;
        w[kMeta + kOptions + 3 * j] = value;
        w[kMeta + kOptions + 3 * j + 1] = static_cast<uint16_t>(description);
        // Rounds up so that an odd last character gets a word of its own: "2x10G" has five
        // characters and takes three words, the last being 0xFF47.
        const size_t words = (text.size() + 1) / 2;
        w[kMeta + description] = static_cast<uint16_t>(words);
        for (size_t i = 0; i < words; ++i) {
            const uint8_t low = static_cast<uint8_t>(text[2 * i]);
            const uint8_t high = 2 * i + 1 < text.size() ? static_cast<uint8_t>(text[2 * i + 1]) : 0xFF;
            w[kMeta + description + 1 + i] = static_cast<uint16_t>(low | high << 8);
        }
    }

    std::vector<std::string> Modes() const {
        std::vector<std::string> modes;
        for (uint32_t i = 0; i < Device.LinkModeCount; ++i) modes.push_back(Device.LinkModes[i].Text);
        return modes;
    }

    // A member and not a constant, because SetUp reads it and a derived fixture needs another
    // value.
    std::string Revision = "revision=2";
};

TEST_F(TarnBrakTest, GetPortOptions_ReadsModesFromMetadataAndCurrentModeFromFeatureConfiguration) {
    EXPECT_EQ(_TarnBrakGetPortOptions(&Device), TARN_SUCCESS);
    EXPECT_EQ(Modes(), (std::vector<std::string>{"40G", "4x10G", "2x10G"}));
    EXPECT_EQ(Device.LinkModes[1].Value, 0x0501);
    EXPECT_EQ(Device.LinkModes[2].DescriptionLength, 3);
    EXPECT_EQ(Device.CurrentLinkMode, 0x6403);
    // Counted from zero: the QSFP+ entry is the second one in the feature configuration.
    EXPECT_EQ(Device.LinkModeEntryIndex, 1);
    EXPECT_STREQ(Device.Description, "40G");
}

TEST_F(TarnBrakTest, CurrentMode_ValueMissingFromTheList_IsShownByItsAlias) {
    ASSERT_EQ(_TarnBrakGetPortOptions(&Device), TARN_SUCCESS);
    // The first two values are not in the list and are shown by the name of the mode they stand
    // for. 0x0A0A is listed itself, and 0x7777 is neither listed nor an alias.
    struct Case {
        uint16_t Current;
        const char* Text;
    } cases[] = {{0x0103, "40G"}, {0xF401, "4x10G"}, {0x0A0A, "2x10G"}, {0x7777, "Invalid"}};
    for (const auto& c : cases) {
        Device.CurrentLinkMode = c.Current;
        EXPECT_STREQ(_TarnBrakGetCurrentLinkModeString(&Device), c.Text) << std::hex << c.Current;
    }
}

TEST(TarnBrakNvm, PointersVersionsAndOffsets) {
    // With bit 15 set the rest counts sectors of 0x800 words, so 2 sectors give 0x1000. Without it
    // the value is already a word offset. 0xFFFF is passed through unchanged, and the validity
    // check then refuses it.
    EXPECT_EQ(_TarnBrakNvmPointerToWordOffset(0x8002), 0x1000u);
    EXPECT_EQ(_TarnBrakNvmPointerToWordOffset(0x0123), 0x0123u);
    EXPECT_EQ(_TarnBrakNvmPointerToWordOffset(0xFFFF), 0xFFFFu);
    const uint32_t flash = 0x100000;  // 1 MiB: word offsets below 0x80000
    // 0, 0x7FFF and 0xFFFF are refused although they lie inside this flash, while 0x80000 is the
    // first word past its end.
    for (uint32_t offset : {0u, 0x7FFFu, 0xFFFFu, 0x80000u}) EXPECT_FALSE(_TarnBrakIsNvmPointerValid(offset, flash));
    for (uint32_t offset : {1u, 0x7FFEu, 0x10000u, 0x7FFFFu}) EXPECT_TRUE(_TarnBrakIsNvmPointerValid(offset, flash));
    EXPECT_EQ(_TarnBrakIsNvmStructureVersionValid(0x0FFF), TARN_INVALID_IMAGE);
    EXPECT_EQ(_TarnBrakIsNvmStructureVersionValid(0x2FFF), TARN_QSFP_CONFIG_NOT_SUPPORTED);
    EXPECT_EQ(_TarnBrakIsNvmStructureVersionValid(0x3000), TARN_SUCCESS);
}

TEST_F(TarnBrakTest, ParseMetadata_DamagedStructures_GiveTheirStatuses) {
    // Each case damages one word of an otherwise good NVM. Pointer 0x8008 gives word 0x4000,
    // exactly the end of the flash, and a description at 0x1080 with 0x2F80 words just runs past
    // it. Pointer 0x3FFF is itself inside the flash, but the words after it are not, so a read
    // fails and the status differs.
    struct Case {
        uint32_t Word;
        uint16_t Value;
        uint32_t Status;
    } cases[] = {
        {0x2B, 0x0FFF, TARN_INVALID_IMAGE},
        {0x2B, 0x2FFF, TARN_QSFP_CONFIG_NOT_SUPPORTED},
        {0x49, 0xFFFF, TARN_INVALID_IMAGE},                    // feature-configuration pointer
        {0x4D, 0x0000, TARN_INVALID_IMAGE},                    // metadata pointer
        {0x4D, 0x8008, TARN_INVALID_IMAGE},                    // metadata pointer beyond the flash
        {0x4E, 0x7FFF, TARN_INVALID_IMAGE},                    // immediate-fields pointer
        {kFc, 0x4000, TARN_INVALID_IMAGE},                     // feature-configuration length
        {kMeta + 1, 0x3100, TARN_INVALID_IMAGE},               // super-feature module beyond the flash
        {kMeta + 4, 0x4000, TARN_INVALID_IMAGE},               // number of features
        {kMeta + kSuper, 0, TARN_INVALID_IMAGE},               // no super features
        {kMeta + kSuper + 7, 0x1234, TARN_INVALID_IMAGE},      // no QSFP+ super feature
        {kMeta + kSuper + 7 + 5, 0x3100, TARN_INVALID_IMAGE},  // options array beyond the flash
        {kMeta + kOptions + 1, 0x3100, TARN_INVALID_IMAGE},    // description beyond the flash
        {kMeta + kTexts, 0x2F80, TARN_INVALID_IMAGE},          // description running past the flash
        {0x4D, 0x3FFF, TARN_CANNOT_ACCESS_ADAPTER},            // header words past the flash's end
    };
    const std::vector<uint16_t> good = Fw.Nvm;
    for (const auto& c : cases) {
        // Restored each time, so that the damage of one case cannot cause the status of the next.
        Fw.Nvm = good;
        Fw.Nvm[c.Word] = c.Value;
        EXPECT_EQ(_TarnBrakParseMetadata(&Device), c.Status) << std::hex << c.Word << " = " << c.Value;
    }
    Fw.Nvm = good;
    Fw.Nvm[kMeta + kSuper + 7 + 3] = 0;  // the QSFP+ super feature offers no mode
    EXPECT_EQ(_TarnBrakParseMetadata(&Device), TARN_SUCCESS);
    // An empty list of modes counts as a valid image, so callers have to cope with a count of 0.
    EXPECT_EQ(Device.LinkModeCount, 0);
}

TEST_F(TarnBrakTest, ParseFeatureConfiguration_NoEntriesOrNoQsfpEntry_Gives1) {
    Fw.Nvm[kFc] = 0;
    EXPECT_EQ(_TarnBrakParseFeatureConfiguration(&Device), TARN_INVALID_PARAMETER);
    // With a count of 1 the search must stop before the QSFP+ entry, although the entry is still
    // there in the NVM.
    Fw.Nvm[kFc] = 1;
    EXPECT_EQ(_TarnBrakParseFeatureConfiguration(&Device), TARN_INVALID_PARAMETER);
    Fw.Nvm[kFc] = 2;
    EXPECT_EQ(_TarnBrakParseFeatureConfiguration(&Device), TARN_SUCCESS);
}

TEST_F(TarnBrakTest, SetPortOption_WritesTheEntryUnderFlashOwnershipAndUpdatesTheChecksum) {
    testing::internal::CaptureStdout();
    // Unlike the option names of the 100G family, these are matched without regard to case. The
    // call reads the modes itself, so no earlier read is needed.
    EXPECT_EQ(_TarnBrakSetPortOption(&Device, "4X10g"), TARN_SUCCESS);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "\nChanging the configuration...Done.\n");
    ASSERT_EQ(Fw.FeatureWrites.size(), 1u);
    // The last two bytes are the value of the chosen mode, 0x0501, low byte first.
    EXPECT_EQ(Fw.FeatureWrites[0], (std::vector<uint8_t>{0xF1, 0xFF, 0, 0, 0x01, 0x05}));
    EXPECT_EQ(Fw.FeatureWriteCounts[0], 1);
    EXPECT_TRUE(Fw.HeldDuringWrite);
    EXPECT_EQ(Fw.AcquiredFor, 1);
    EXPECT_EQ(Fw.Acquired, 1);
    EXPECT_EQ(Fw.Released, 1);
    EXPECT_EQ(Fw.ChecksumUpdates, 1);
    // The device follows the change without being read again.
    EXPECT_EQ(Device.CurrentLinkMode, 0x0501);
}

TEST_F(TarnBrakTest, SetPortOption_CurrentOrUnknownMode_WritesNothing) {
    EXPECT_EQ(_TarnBrakSetPortOption(&Device, "40g"), TARN_SAME_PORT_OPTION);
    EXPECT_EQ(_TarnBrakSetPortOption(&Device, "1x100G"), TARN_PORT_CONFIG_NOT_SUPPORTED);
    EXPECT_TRUE(Fw.FeatureWrites.empty());
    // Both refusals happen before the flash is touched, so there is no ownership to give back.
    EXPECT_EQ(Fw.Acquired, 0);
}

TEST_F(TarnBrakTest, SetPortOption_FailuresReleaseTheOwnership) {
    Fw.FeatureWriteStatus = KOP_ADMIN_QUEUE_COMMAND_FAILED;
    testing::internal::CaptureStdout();
    EXPECT_EQ(_TarnBrakSetPortOption(&Device, "2x10G"), TARN_PORT_CONFIG_NOT_SUPPORTED);
    EXPECT_EQ(Fw.Released, Fw.Acquired);
    Fw.FeatureWriteStatus = KOP_SUCCESS;

    // ChecksumFailures is still -1, so the update after the restore fails as well. The ownership
    // must be released even then.
    Fw.ChecksumStatus = KOP_ADMIN_QUEUE_COMMAND_FAILED;
    EXPECT_EQ(_TarnBrakSetPortOption(&Device, "2x10G"), TARN_CANNOT_ACCESS_ADAPTER);
    EXPECT_EQ(Fw.Released, Fw.Acquired);
    // The device keeps the old mode, 0x6403, when the change was not completed.
    EXPECT_EQ(Device.CurrentLinkMode, 0x6403);
    Fw.ChecksumStatus = KOP_SUCCESS;

    Fw.AcquireStatus = KOP_ADMIN_QUEUE_COMMAND_FAILED;
    EXPECT_EQ(_TarnBrakSetPortOption(&Device, "2x10G"), TARN_CANNOT_ACCESS_ADAPTER);
    EXPECT_EQ(Fw.FeatureWrites.size(), 3u);  // the failed one, the new entry and its restore
    // Ends the capture and discards the text. gtest allows one capture of stdout at a time, so it
    // must not be left open.
    testing::internal::GetCapturedStdout();
}

// A failed checksum update leaves no new entry behind a stale checksum: the earlier value goes back
// and the checksum is updated once more, still under the ownership; the run reports the failure.
TEST_F(TarnBrakTest, SetPortOption_ChecksumUpdateFails_WritesTheEarlierEntryBackAndUpdatesAgain) {
    Fw.ChecksumStatus = KOP_ADMIN_QUEUE_COMMAND_FAILED;
    // The first update fails and the one after the restore succeeds.
    Fw.ChecksumFailures = 1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(_TarnBrakSetPortOption(&Device, "2x10G"), TARN_CANNOT_ACCESS_ADAPTER);
    // "Done." is missing, so the user is not told that the change went through, even though the
    // restore worked.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\nChanging the configuration...");
    // The second write carries the earlier value 0x6403, stored as 0x03, 0x64.
    EXPECT_EQ(Fw.FeatureWrites,
              (std::vector<std::vector<uint8_t>>{{0xF1, 0xFF, 0, 0, 0x0A, 0x0A}, {0xF1, 0xFF, 0, 0, 0x03, 0x64}}));
    EXPECT_TRUE(Fw.HeldDuringWrite);
    EXPECT_EQ(Fw.ChecksumUpdates, 2);
    // One acquisition for two writes and two updates: the flash is not given up between the change
    // and its restore.
    EXPECT_EQ(Fw.Acquired, 1);
    EXPECT_EQ(Fw.Released, 1);
    EXPECT_EQ(Device.CurrentLinkMode, 0x6403);
}

TEST_F(TarnBrakTest, PrintPortOptions_MarksTheCurrentMode) {
    ASSERT_EQ(_TarnBrakGetPortOptions(&Device), TARN_SUCCESS);
    testing::internal::CaptureStdout();
    EXPECT_EQ(_TarnBrakPrintPortOptions(&Device), TARN_SUCCESS);
    std::string out = testing::internal::GetCapturedStdout();
    char lines[3][64];
    // The mark of the current mode is already eight characters wide and puts the X below the
    // heading. The other rows pad a single blank to the same width.
    std::snprintf(lines[0], sizeof(lines[0]), "%8s %-29s\n", "    X   ", "40G");
    std::snprintf(lines[1], sizeof(lines[1]), "%8s %-29s\n", " ", "4x10G");
    std::snprintf(lines[2], sizeof(lines[2]), "%8s %-29s\n", " ", "2x10G");
    EXPECT_EQ(out, std::string("Available Port Options:\n"
                               "======================================\n"
                               " Active  Port                         \n"
                               " Option  Option (Gbps)                \n"
                               "======== =============================\n") +
                       lines[0] + lines[1] + lines[2]);
}

TEST_F(TarnBrakTest, ViewAnswers) {
    ASSERT_EQ(_TarnBrakGetPortOptions(&Device), TARN_SUCCESS);
    // The speed is taken from the description "40G". Rewriting that text below changes the answer
    // to 10, the speed of one port of a 4x10G split.
    EXPECT_STREQ(_TarnBrakGetPortSpeed(&Device, 0), "40");
    // The device has a single port, so index 1 has no answer.
    EXPECT_STREQ(_TarnBrakGetPortSpeed(&Device, 1), "N/A");
    EXPECT_STREQ(_TarnBrakGetConnectorType(&Device, 0), "QSFP");
    EXPECT_STREQ(_TarnBrakGetConnectorType(&Device, 1), "N/A");
    // Quads and lanes do not apply to this family, and "-" keeps that apart from "N/A" for a
    // missing port.
    EXPECT_STREQ(_TarnBrakGetQuadsCount(&Device), "-");
    EXPECT_STREQ(_TarnBrakGetLanesPerPfCount(&Device, 0), "-");
    std::snprintf(Device.Description, sizeof(Device.Description), "4x10G");
    EXPECT_STREQ(_TarnBrakGetPortSpeed(&Device, 0), "10");
}

class TarnBrakRevision1Test : public TarnBrakTest {
protected:
    // The base class first sets revision 2 and this body then replaces it. SetUp runs after
    // construction, so the function line carries the new value.
    TarnBrakRevision1Test() { Revision = "revision=1"; }
};

TEST_F(TarnBrakRevision1Test, ModesWith40_AreHiddenAndRefused) {
    ASSERT_EQ(_TarnBrakGetPortOptions(&Device), TARN_SUCCESS);
    // The NVM still names 40G as the current mode, but this revision does not offer it, so the
    // description cannot show it.
    EXPECT_STREQ(Device.Description, "Invalid");  // the current mode is a 40 mode

    testing::internal::CaptureStdout();
    // The status differs from that for an unknown name, and the reply lists the modes that remain.
    EXPECT_EQ(_TarnBrakSetPortOption(&Device, "40G"), TARN_PORT_CONFIG_FEATURE_NOT_SUPPORTED);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              "\nAdapter supports QSFP+ Configuration modification.\n"
              "Current Configuration: Invalid\n\n"
              "Supported Configurations:  4x10G\n 2x10G\n");
    EXPECT_TRUE(Fw.FeatureWrites.empty());

    testing::internal::CaptureStdout();
    EXPECT_EQ(_TarnBrakPrintPortOptions(&Device), TARN_SUCCESS);
    out = testing::internal::GetCapturedStdout();
    // Printing leaves the 40G mode out as well, so the list shows only what can be selected on
    // this revision.
    EXPECT_EQ(out.find("40G"), std::string::npos);
    EXPECT_NE(out.find("4x10G"), std::string::npos);
}

}  // namespace

}  // namespace tarnops_test
