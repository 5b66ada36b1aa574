// The preserved-fields area walk over shadow-RAM words, the TLV reads and writes, and the 100G
// tx_balancing and S-IOV settings on an opened adapter. The adapter is the test family on the
// emulator's "model=test" function; its slots answer like the firmware would, from a shadow RAM
// and a feature-configuration store built here.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kop.h"
#include "support/testfamily.h"
#include "support/testhost.h"
#include "tarn_ops.h"

namespace tarnpfa_test {

namespace {

// ---- the walk over a word array ----

struct Area {
    // Indexed by absolute word offset, so a test area sits at the same offsets it would have in
    // shadow RAM; the vector's size stands for the end of the NVM.
    std::vector<uint16_t> Words;
    int Reads = 0;
};

// Stands in for the read callback of the walk, with the Area passed through the context pointer.
// The read is counted before the range check, so a refused read counts too, and the count bounds
// how long a walk went on.
uint32_t ReadArea(void* context, uint32_t offset, uint16_t* value) {
    auto* area = static_cast<Area*>(context);
    ++area->Reads;
    if (offset >= area->Words.size()) return TARN_CANNOT_ACCESS_ADAPTER;
    *value = area->Words[offset];
    return TARN_SUCCESS;
}

// Word offset of the area's length word. The first record's type word is therefore at 0x101, its
// length at 0x102 and its data from 0x103.
constexpr uint16_t kPfa = 0x100;

// An area at kPfa holding the given words after its length word; the length word is `length`,
// or the number of words that follow plus one.
Area MakeArea(std::vector<uint16_t> records, int length = -1, size_t size = 0x10000) {
    // The length word counts itself: seven record words give 8, and the area ends before word
    // 0x100 + 8 = 0x108. A length of 0 is taken as given, since a negative value is what asks for
    // the computed one. The size must leave room for the records, because they are stored without
    // a range check.
    Area area;
    // The filler matches none of the record types the tests look for, so a walk that strays past
    // the records cannot find one by accident.
    area.Words.assign(size, 0xABCD);
    area.Words[kPfa] = static_cast<uint16_t>(length >= 0 ? length : static_cast<int>(records.size()) + 1);
    for (size_t i = 0; i < records.size(); ++i) area.Words[kPfa + 1 + i] = records[i];
    return area;
}

TEST(TarnTlvWalk, FindsTheRecordAfterOthers) {
    Area area = MakeArea({0x16, 2, 0x1111, 0x2222, 0x14B, 1, 0x0010});
    uint16_t offset = 0, length = 0;
    // The offset returned is that of the record's type word, not of its data. Record 0x16 starts
    // at kPfa + 1 and takes two header words plus two data words, so the next type word is at kPfa
    // + 1 + 2 + 2 = kPfa + 5.
    ASSERT_EQ(_TarnWalkTlvArea(ReadArea, &area, kPfa, 0x14B, &offset, &length), TARN_SUCCESS);
    EXPECT_EQ(offset, kPfa + 5);
    EXPECT_EQ(length, 1);
    ASSERT_EQ(_TarnWalkTlvArea(ReadArea, &area, kPfa, 0x16, &offset, &length), TARN_SUCCESS);
    EXPECT_EQ(offset, kPfa + 1);
    EXPECT_EQ(length, 2);
}

// The cases share one expected answer because a damaged area is reported like a missing record.
// For the looping length, 0x101 + 2 + 0xFFFE is 0x10101, which is 0x101 again in 16 bits. For the
// data that reaches too far, the area ends at 0x105, but five data words from 0x103 would end at
// 0x108. For the lone type word, the area ends at 0x104, exactly where the record's length word
// would be.
TEST(TarnTlvWalk, RecordsThatAreAbsentOrDamaged_Give27AndTheWalkEnds) {
    struct Case {
        const char* What;
        Area Words;
        uint16_t Pfa;
    } cases[] = {
        {"length word 1: no records", MakeArea({0x14B, 1, 0x10}, 1), kPfa},
        {"length word 0", MakeArea({0x14B, 1, 0x10}, 0), kPfa},
        {"other types only", MakeArea({0x16, 1, 0x1111, 0x28, 0}), kPfa},
        {"a length that would bring a 16-bit cursor back to itself", MakeArea({0x16, 0xFFFE, 0x14B, 1, 0x10}), kPfa},
        {"a length that would wrap a 16-bit cursor backwards", MakeArea({0x16, 0xFFFF, 0x14B, 1, 0x10}), kPfa},
        {"a length that jumps past the end", MakeArea({0x16, 0x40, 0x14B, 1, 0x10}), kPfa},
        {"the record's data reaches past the area", MakeArea({0x14B, 5, 0x10, 0}), kPfa},
        {"only the record's type word lies in the area", MakeArea({0x16, 0, 0x14B}), kPfa},
        {"the area's end wraps past word 0xFFFF", Area{std::vector<uint16_t>(0x10000, 0x14B)}, 0xFFF0},
    };
    // Turns the last case's length word into 0x20, so its end would be 0xFFF0 + 0x20 = 0x10010,
    // beyond 16 bits. The index is fixed: a case added before that one must move it too. The
    // remaining words all hold the wanted type, so a walk that went on could see it.
    cases[8].Words.Words[0xFFF0] = 0x20;
    for (auto& c : cases) {
        // The preset marks both outputs, so that a write to the offset on a failed walk would
        // show.
        uint16_t offset = 0x5555, length = 0x5555;
        EXPECT_EQ(_TarnWalkTlvArea(ReadArea, &c.Words, c.Pfa, 0x14B, &offset, &length), TARN_UNKNOWN_MODE_OR_RECORD)
            << c.What;
        // A walk caught in a loop would go far beyond this bound; it holds for short areas like
        // these, not for walks in general.
        EXPECT_LE(c.Words.Reads, 8) << c.What;
        EXPECT_EQ(offset, 0x5555) << c.What;
    }
}

TEST(TarnTlvWalk, EmptyRecordIsFound_AFailedReadIsReturned) {
    // A record of length 0 takes just its two header words, which puts the next type word at kPfa
    // + 1 + 2 = kPfa + 3.
    Area area = MakeArea({0x16, 0, 0x14B, 0});
    uint16_t offset = 0, length = 0x5555;
    ASSERT_EQ(_TarnWalkTlvArea(ReadArea, &area, kPfa, 0x14B, &offset, &length), TARN_SUCCESS);
    EXPECT_EQ(offset, kPfa + 3);
    EXPECT_EQ(length, 0);

    // The vector ends at word 0x103, while the length word 20 claims an area up to 0x114. Skipping
    // record 0x16 leads to 0x101 + 2 + 4 = 0x107, which is inside the area but unreadable, so the
    // read's own status has to come back instead of the missing-record answer.
    Area short_nvm = MakeArea({0x16, 4}, 20, kPfa + 3);  // the record's neighbour lies past the NVM
    EXPECT_EQ(_TarnWalkTlvArea(ReadArea, &short_nvm, kPfa, 0x14B, &offset, &length), TARN_CANNOT_ACCESS_ADAPTER);
}

// ---- the settings on an opened adapter ----

struct Firmware {
    // 0x800 words, so 0x7FF is the last valid offset and the replaced reads and writes refuse
    // 0x800.
    std::vector<uint16_t> ShadowRam = std::vector<uint16_t>(0x800, 0xFFFF);
    // Holds successful writes in order; a refused write leaves no entry here and does not change
    // ShadowRam.
    std::vector<std::pair<uint32_t, uint16_t>> Writes;
    uint32_t WriteStatus = KOP_SUCCESS;
    uint32_t ReadStatus = KOP_SUCCESS;
    int ChecksumUpdates = 0;
    uint32_t ChecksumStatus = KOP_SUCCESS;
    uint8_t TxTopo = 1;
    uint32_t TxTopoStatus = KOP_SUCCESS;
    // Keyed by field number. A field that was not set up reads as 0, because the map's subscript
    // creates it with that value.
    std::map<uint16_t, uint16_t> Features;
    uint32_t FeatureReadStatus = KOP_SUCCESS;
    // Holds every attempt, the failing one included, unlike Writes. Tests that count entries
    // therefore count commands sent, not fields changed.
    std::vector<std::array<uint8_t, 6>> FeatureWrites;
    std::vector<uint16_t> FeatureWriteCounts;
    int FailFeatureWrite = -1;  // index of the write that fails
};

// The replaced adapter functions take no context argument of their own, so they reach the test's
// Firmware through this pointer. Start sets it and TearDown clears it; the functions must not run
// outside that span.
Firmware* g_fw = nullptr;

uint32_t ReadEeprom16(KOP_ADAPTER_HANDLE, uint32_t word, uint16_t* value) {
    if (g_fw->ReadStatus != KOP_SUCCESS) return g_fw->ReadStatus;
    if (word >= g_fw->ShadowRam.size()) return KOP_INVALID_PARAMETER;
    *value = g_fw->ShadowRam[word];
    return KOP_SUCCESS;
}

// Stops at the first word that fails, with the words before it already stored in the buffer.
uint32_t ReadEepromBuffer16(KOP_ADAPTER_HANDLE handle, uint32_t first, uint32_t count, uint16_t* buffer) {
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t status = ReadEeprom16(handle, first + i, &buffer[i]);
        if (status != KOP_SUCCESS) return status;
    }
    return KOP_SUCCESS;
}

uint32_t WriteEeprom16(KOP_ADAPTER_HANDLE, uint32_t word, uint16_t value) {
    if (g_fw->WriteStatus != KOP_SUCCESS) return g_fw->WriteStatus;
    if (word >= g_fw->ShadowRam.size()) return KOP_INVALID_PARAMETER;
    g_fw->Writes.emplace_back(word, value);
    g_fw->ShadowRam[word] = value;
    return KOP_SUCCESS;
}

// Counts the call even when it is set to fail, so a test can tell a failed update from one that
// was not tried.
uint32_t UpdateEepromChecksum(KOP_ADAPTER_HANDLE) {
    ++g_fw->ChecksumUpdates;
    return g_fw->ChecksumStatus;
}

// With TxTopo 0 the caller's variable is left as it was, so a caller has to clear it first. The
// flag and the status are independent: a failing query can still have written 1, which checks that
// the caller heeds the status.
uint32_t IsTxTopoSchedEnabled(KOP_ADAPTER_HANDLE, uint8_t* enabled) {
    if (g_fw->TxTopo != 0) *enabled = 1;  // the family only ever writes 1
    return g_fw->TxTopoStatus;
}

// Answers with one six-byte record: the field number in bytes 0 and 1, zeros in 2 and 3, the value
// in 4 and 5, low byte first. Field 0x15 with value 1 gives 15 00 00 00 01 00.
uint32_t ReadNvmFeatureConfig(KOP_ADAPTER_HANDLE, uint16_t field, void* buffer, uint32_t size, uint16_t* count) {
    if (g_fw->FeatureReadStatus != KOP_SUCCESS) return g_fw->FeatureReadStatus;
    if (size < 6) return KOP_INVALID_PARAMETER;
    auto* record = static_cast<uint8_t*>(buffer);
    const uint16_t value = g_fw->Features[field];
    const uint8_t bytes[6] = {static_cast<uint8_t>(field), static_cast<uint8_t>(field >> 8), 0, 0,
                              static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
    std::memcpy(record, bytes, 6);
    *count = 1;
    return KOP_SUCCESS;
}

uint32_t WriteNvmFeatureConfig(KOP_ADAPTER_HANDLE, void* buffer, uint32_t size, uint16_t count) {
    // Starts zeroed, so a buffer shorter than six bytes is recorded with zeros for the rest
    // instead of leftover bytes.
    std::array<uint8_t, 6> record{};
    std::memcpy(record.data(), buffer, size < 6 ? size : 6);
    // Taken before the record is added, so the first write has index 0. The failure check comes
    // after the recording and before the store is changed: a failed write is seen by the test but
    // leaves the field's value alone.
    const int index = static_cast<int>(g_fw->FeatureWrites.size());
    g_fw->FeatureWrites.push_back(record);
    g_fw->FeatureWriteCounts.push_back(count);
    if (index == g_fw->FailFeatureWrite) return KOP_ADMIN_QUEUE_COMMAND_FAILED;
    g_fw->Features[static_cast<uint16_t>(record[0] | record[1] << 8)] =
        static_cast<uint16_t>(record[4] | record[5] << 8);
    return KOP_SUCCESS;
}

class TarnNvmSettingsTest : public ::testing::Test {
protected:
    // Builds the emulated machine, opens its adapter and puts this test's functions in place of
    // the family's. Tests call it themselves instead of having it in SetUp, because one of them
    // needs another MAC type.
    void Start(KOP_MAC_TYPE mac_type = TARN_MAC_TYPE_HALV_B) {
        Module = std::make_unique<TestFamilyModule>(7);
        // The device ID here must agree with the one in the machine line below, and the bus 0x3B
        // there with the location built for the node; otherwise the adapter would not be found.
        Module->Config().DeviceIds = {0x1000};
        Module->Config().MacType = mac_type;
        Host = std::make_unique<TestHost>(
            "function 0:3b:0.0 vendor=0x7A4E device=0x1000 model=test bar0=mem32:0xF0000000:0x10000 driver=halv\n");
        ASSERT_EQ(KopInitializeOsEx(KOP_INIT_OS_QUIET | KOP_INIT_OS_DRIVERLESS), KOP_SUCCESS);
        g_fw = &Fw;
        // A global that outlives a test, so it is reset here to keep one test's setting out of the
        // next.
        Global_TarnDebugMask = 0;
        Node = std::make_unique<VREX_ADAPTER_NODE>();
        Node->Location.Packed = KopMakePackedLocation(0, 0x3B, 0, 0);
        Node->Location.Marker = KOP_LOCATION_MARKER;
        KOP_ADAPTER_HANDLE handle = nullptr;
        ASSERT_EQ(KopInitializeAdapter(Node->Location, nullptr, &handle, 0), KOP_SUCCESS);
        // A reference into the handle's own table, so the assignments take effect on the opened
        // adapter. They can be made only once initialization has returned a handle, and calls made
        // during it do not reach these functions.
        KOP_ADAPTER_FUNCTIONS& f = handle->Functions;
        f.ReadEeprom16 = ReadEeprom16;
        f.ReadEepromBuffer16 = ReadEepromBuffer16;
        f.WriteEeprom16 = WriteEeprom16;
        f.UpdateEepromChecksum = UpdateEepromChecksum;
        f.IsTxTopoSchedEnabled = IsTxTopoSchedEnabled;
        f.ReadNvmFeatureConfig = ReadNvmFeatureConfig;
        f.WriteNvmFeatureConfig = WriteNvmFeatureConfig;
        Node->Handle = handle;
        TARN_PORT port{Node.get(), Node.get(), TARN_PORT_OPENED};
        ASSERT_EQ(TarnListAddItemData(&Device.Ports, &port, sizeof(port)), TARN_SUCCESS);
        Device.ActivePort = Node.get();
    }

    void TearDown() override {
        // Undoes Start in reverse: the handle goes first, while the OS layer and the emulated host
        // still exist, then the OS layer, the host and the module. The null checks cover a Start
        // that stopped early at a failed assertion.
        if (Node && Node->Handle != nullptr) KopReleaseAdapter(Node->Handle);
        TarnListFree(&Device.Ports);
        if (Host) KopExitOs();
        Host.reset();
        Module.reset();
        g_fw = nullptr;
    }

    // The PFA at word 0x100 holding the given records.
    void SetPfa(std::vector<uint16_t> records, int length = -1) {
        // The code under test finds the area through this pointer word, so both the pointer and
        // the area have to be set. A second call overwrites just the words it needs; longer
        // records from an earlier call stay behind, past the new area's end.
        Fw.ShadowRam[TARN_SR_PFA_POINTER] = kPfa;
        Fw.ShadowRam[kPfa] = static_cast<uint16_t>(length >= 0 ? length : static_cast<int>(records.size()) + 1);
        for (size_t i = 0; i < records.size(); ++i) Fw.ShadowRam[kPfa + 1 + i] = records[i];
    }

    // GoogleTest builds a new fixture for each test, so faults and recorded writes do not carry
    // over from one test to another.
    Firmware Fw;
    TARN_DEVICE Device{};
    std::unique_ptr<VREX_ADAPTER_NODE> Node;
    std::unique_ptr<TestFamilyModule> Module;
    std::unique_ptr<TestHost> Host;
};

// ---- shadow RAM and TLV layer ----

TEST_F(TarnNvmSettingsTest, ShadowRamLayer_NoHandleGives2_FailedAccessGives3) {
    Start();
    // Has no active port and so no handle to read through; a null device or a null output pointer
    // is answered the same way.
    TARN_DEVICE unopened{};
    uint16_t value = 0;
    EXPECT_EQ(_TarnReadShadowram16(&unopened, 0, &value), TARN_NOT_IMPLEMENTED);
    EXPECT_EQ(_TarnReadShadowram16(&Device, 0, nullptr), TARN_NOT_IMPLEMENTED);
    EXPECT_EQ(_TarnWriteShadowram16(nullptr, 0, 1), TARN_NOT_IMPLEMENTED);
    // One past the last word. The replaced function answers with a KOP status, which the layer
    // turns into its own access error.
    EXPECT_EQ(_TarnReadShadowram16(&Device, 0x800, &value), TARN_CANNOT_ACCESS_ADAPTER);

    const uint16_t words[3] = {1, 2, 3};
    // Words 0x7FE and 0x7FF are written and 0x800 is refused, so two writes remain: a buffer write
    // that fails midway does not undo what it wrote.
    EXPECT_EQ(_TarnWriteShadowramBuffer16(&Device, 0x7FE, words, 3), TARN_CANNOT_ACCESS_ADAPTER);
    EXPECT_EQ(Fw.Writes.size(), 2u);  // stopped at the first failure
}

TEST_F(TarnNvmSettingsTest, ModifyTlv_KeepsTheRecordsLengthAndOtherDataWords) {
    Start();
    // Record 0x14B has its type at kPfa + 4, its length at kPfa + 5 and its data at kPfa + 6 to
    // kPfa + 8. One word is written into a record of three, so the length must stay 3; a length of
    // 1 would make the walk take 0x2222 for the next record's type.
    SetPfa({0x16, 1, 0x1111, 0x14B, 3, 0x0000, 0x2222, 0x3333, 0x28, 0});
    const uint16_t word = 0x0010;
    ASSERT_EQ(_TarnModifyTlv(&Device, kPfa, 0x14B, &word, 1), TARN_SUCCESS);
    EXPECT_EQ(Fw.ShadowRam[kPfa + 5], 3);
    EXPECT_EQ(Fw.ShadowRam[kPfa + 6], 0x0010);
    EXPECT_EQ(Fw.ShadowRam[kPfa + 7], 0x2222);
    EXPECT_EQ(Fw.ShadowRam[kPfa + 8], 0x3333);
    EXPECT_EQ(Fw.ShadowRam[kPfa + 9], 0x28);  // the next record is untouched

    uint16_t data[4] = {};
    // Goes in as the buffer's capacity in words and comes back as the number of words read, here 3
    // of 4, so data[3] keeps its zero.
    uint16_t length = 4;  // more than the record holds: only its own data words are read
    ASSERT_EQ(_TarnReadTlv(&Device, kPfa, 0x14B, data, &length), TARN_SUCCESS);
    EXPECT_EQ(length, 3);
    EXPECT_EQ(data[0], 0x0010);
    EXPECT_EQ(data[2], 0x3333);
    EXPECT_EQ(data[3], 0);
}

TEST_F(TarnNvmSettingsTest, ModifyTlv_EmptyRecordGives28_MissingRecordGives27_NothingWritten) {
    Start();
    // The empty record is followed directly by the next one. A data word written to it would land
    // on kPfa + 3 and replace the type 0x28, which is why the length is checked before any write.
    SetPfa({0x14B, 0, 0x28, 1, 0});
    const uint16_t word = 0x0010;
    EXPECT_EQ(_TarnModifyTlv(&Device, kPfa, 0x14B, &word, 1), TARN_NVM_RECORD_TOO_SMALL);
    EXPECT_EQ(_TarnModifyTlv(&Device, kPfa, 0x99, &word, 1), TARN_UNKNOWN_MODE_OR_RECORD);
    EXPECT_TRUE(Fw.Writes.empty());
}

// ---- tx_balancing ----

TEST_F(TarnNvmSettingsTest, GetTxbalancing_Bit4OfTheFirstDataWordGivesTheState) {
    Start();
    struct Case {
        uint16_t Word;
        uint32_t State;
    } cases[] = {{0x0010, TARN_FEATURE_ENABLED},
                 {0x0000, TARN_FEATURE_DISABLED},
                 {0xFFEF, TARN_FEATURE_DISABLED},
                 {0x0011, TARN_FEATURE_ENABLED}};
    for (const auto& c : cases) {
        SetPfa({0x16, 1, 0x1111, 0x14B, 1, c.Word});
        EXPECT_EQ(_TarnHalvGetTxbalancing(&Device), TARN_SUCCESS);
        EXPECT_EQ(Device.TxBalancingState, c.State) << std::hex << c.Word;
    }
}

TEST_F(TarnNvmSettingsTest, GetTxbalancing_NotOffered_Gives26) {
    Start();
    SetPfa({0x14B, 1, 0x0010});
    // The record itself is present and enabled, so the refusal can come only from the capability
    // query.
    Fw.TxTopo = 0;
    EXPECT_EQ(_TarnHalvGetTxbalancing(&Device), TARN_FEATURE_NOT_SUPPORTED);
    Fw.TxTopo = 1;
    Fw.TxTopoStatus = KOP_ADMIN_QUEUE_COMMAND_FAILED;  // a failed capability query answers "not set"
    EXPECT_EQ(_TarnHalvGetTxbalancing(&Device), TARN_FEATURE_NOT_SUPPORTED);
    Fw.TxTopoStatus = KOP_SUCCESS;

    // Preset to a real state to show that a failed get resets it to unknown, so an earlier answer
    // cannot pass for a current one.
    Device.TxBalancingState = TARN_FEATURE_ENABLED;
    SetPfa({0x14B, 1, 0x0010}, 1);  // an area of length 1 holds no record
    EXPECT_EQ(_TarnHalvGetTxbalancing(&Device), TARN_FEATURE_NOT_SUPPORTED);
    EXPECT_EQ(Device.TxBalancingState, TARN_FEATURE_STATE_UNKNOWN);
}

TEST_F(TarnNvmSettingsTest, GetTxbalancing_RecordWithoutDataOrUnreadable_FailsWithoutAState) {
    Start();
    // The word after the empty record is 0x0010, which would read as enabled if the record's
    // length were ignored.
    SetPfa({0x14B, 0, 0x0010, 0});
    EXPECT_EQ(_TarnHalvGetTxbalancing(&Device), TARN_NVM_RECORD_TOO_SMALL);
    EXPECT_EQ(Device.TxBalancingState, TARN_FEATURE_STATE_UNKNOWN);
    EXPECT_EQ(_TarnHalvSetTxbalancing(&Device, TARN_FEATURE_ENABLED), TARN_NVM_RECORD_TOO_SMALL);
    EXPECT_TRUE(Fw.Writes.empty());

    // Makes every shadow RAM read fail, from the first one on. That has to come out as an access
    // error and not as a missing feature, although the walk finds no record either way.
    Fw.ReadStatus = KOP_ADMIN_QUEUE_COMMAND_FAILED;
    EXPECT_EQ(_TarnHalvGetTxbalancing(&Device), TARN_CANNOT_ACCESS_ADAPTER);
}

TEST_F(TarnNvmSettingsTest, SetTxbalancing_WritesTheFirstDataWordAndUpdatesTheChecksum) {
    Start();
    // Places the length at kPfa + 5 and the two data words at kPfa + 6 and kPfa + 7. The second
    // data word, 0x4444, is there to show that a set leaves it alone.
    SetPfa({0x16, 1, 0x1111, 0x14B, 2, 0x0000, 0x4444});
    EXPECT_EQ(_TarnHalvSetTxbalancing(&Device, TARN_FEATURE_ENABLED), TARN_SUCCESS);
    EXPECT_EQ(Device.TxBalancingState, TARN_FEATURE_ENABLED);
    EXPECT_EQ(Fw.ShadowRam[kPfa + 6], 0x0010);
    EXPECT_EQ(Fw.ShadowRam[kPfa + 5], 2);
    EXPECT_EQ(Fw.ShadowRam[kPfa + 7], 0x4444);
    EXPECT_EQ(Fw.ChecksumUpdates, 1);

    EXPECT_EQ(_TarnHalvSetTxbalancing(&Device, TARN_FEATURE_DISABLED), TARN_SUCCESS);
    EXPECT_EQ(Fw.ShadowRam[kPfa + 6], 0x0000);
    EXPECT_EQ(Device.TxBalancingState, TARN_FEATURE_DISABLED);
    EXPECT_EQ(Fw.ChecksumUpdates, 2);
}

// A set reads the current state first, so a repeated request costs no NVM write and no checksum
// update.
TEST_F(TarnNvmSettingsTest, SetTxbalancing_AlreadyInThatState_Gives30AndWritesNothing) {
    Start();
    SetPfa({0x14B, 1, 0x0010});
    EXPECT_EQ(_TarnHalvSetTxbalancing(&Device, TARN_FEATURE_ENABLED), TARN_FEATURE_ALREADY_SET);
    EXPECT_TRUE(Fw.Writes.empty());
    EXPECT_EQ(Fw.ChecksumUpdates, 0);
}

TEST_F(TarnNvmSettingsTest, SetTxbalancing_Failures) {
    Start();
    SetPfa({0x14B, 1, 0x0000});
    Fw.TxTopo = 0;
    EXPECT_EQ(_TarnHalvSetTxbalancing(&Device, TARN_FEATURE_ENABLED), TARN_FEATURE_NOT_SUPPORTED);
    Fw.TxTopo = 1;

    // The data word could not be written, so there is nothing to commit and the checksum is not
    // updated. The device keeps the state that was read before the write.
    Fw.WriteStatus = KOP_ADMIN_QUEUE_COMMAND_FAILED;
    EXPECT_EQ(_TarnHalvSetTxbalancing(&Device, TARN_FEATURE_ENABLED), TARN_CANNOT_ACCESS_ADAPTER);
    EXPECT_EQ(Fw.ChecksumUpdates, 0);
    EXPECT_EQ(Device.TxBalancingState, TARN_FEATURE_DISABLED);
    Fw.WriteStatus = KOP_SUCCESS;

    Fw.ChecksumStatus = KOP_ADMIN_QUEUE_COMMAND_FAILED;  // written, checksum failed: the earlier word goes back
    EXPECT_EQ(_TarnHalvSetTxbalancing(&Device, TARN_FEATURE_ENABLED), TARN_CANNOT_ACCESS_ADAPTER);
    // With record 0x14B first in the area, kPfa + 3 is its first data word. It must hold the old
    // value again, since a changed word that was not committed would disagree with the reported
    // state.
    EXPECT_EQ(Fw.ShadowRam[kPfa + 3], 0x0000);
    EXPECT_EQ(Device.TxBalancingState, TARN_FEATURE_DISABLED);

    // Zero is neither of the two states a set accepts, and it is refused as a parameter error, not
    // as an unsupported feature.
    EXPECT_EQ(_TarnHalvSetTxbalancing(&Device, 0), TARN_INVALID_PARAMETER);
    EXPECT_EQ(_TarnHalvSetTxbalancing(nullptr, TARN_FEATURE_ENABLED), TARN_INVALID_PARAMETER);
}

TEST_F(TarnNvmSettingsTest, SetTxbalancing_DamagedArea_WritesNothingOutsideIt) {
    Start();
    // A looping length before the record, then a record that claims more data than the area has.
    for (auto records : {std::vector<uint16_t>{0x16, 0xFFFE, 0x14B, 1, 0}, std::vector<uint16_t>{0x14B, 9, 0, 0}}) {
        // In the first area the 16-bit cursor would return to 0x101 forever. In the second the
        // area ends at 0x105, while nine data words from 0x103 would end at 0x10C. Both are
        // treated as having no record, which a set reports as an unsupported feature.
        SetPfa(records);
        Fw.Writes.clear();
        EXPECT_EQ(_TarnHalvSetTxbalancing(&Device, TARN_FEATURE_ENABLED), TARN_FEATURE_NOT_SUPPORTED);
        EXPECT_TRUE(Fw.Writes.empty());
    }
}

// ---- S-IOV ----

TEST_F(TarnNvmSettingsTest, GetSiovMode_TwoFieldsGiveTheState) {
    Start();
    struct Case {
        uint16_t A, B;
        uint32_t Status, State;
    } cases[] = {
        {1, 1, TARN_SUCCESS, TARN_FEATURE_ENABLED},
        {2, 2, TARN_SUCCESS, TARN_FEATURE_DISABLED},
        {1, 2, TARN_SIOV_SETTINGS_DISAGREE, TARN_FEATURE_DISABLED},
        {2, 1, TARN_SIOV_SETTINGS_DISAGREE, TARN_FEATURE_DISABLED},
        {3, 1, TARN_INVALID_IMAGE, TARN_FEATURE_STATE_UNKNOWN},
        {1, 0, TARN_INVALID_IMAGE, TARN_FEATURE_STATE_UNKNOWN},
    };
    for (const auto& c : cases) {
        // Reset for each case so that the state left by the one before cannot satisfy the check.
        Device.SiovState = TARN_FEATURE_STATE_UNKNOWN;
        Fw.Features = {{TARN_SIOV_FIELD_A, c.A}, {TARN_SIOV_FIELD_B, c.B}};
        EXPECT_EQ(_TarnHalvGetSiovMode(&Device), c.Status) << c.A << "/" << c.B;
        EXPECT_EQ(Device.SiovState, c.State) << c.A << "/" << c.B;
    }
    // A failed feature read gives the device access error, a different code from the adapter
    // access error of a failed shadow RAM read.
    Fw.FeatureReadStatus = KOP_ADMIN_QUEUE_COMMAND_FAILED;
    EXPECT_EQ(_TarnHalvGetSiovMode(&Device), TARN_CANNOT_ACCESS_DEVICE);
}

TEST_F(TarnNvmSettingsTest, SiovMode_OtherFamilyCode_Gives26) {
    Start(TARN_MAC_TYPE_HALV_A);
    // Both fields hold valid, enabled values, so the MAC type alone causes the refusal. The set is
    // refused before it sends any write.
    Fw.Features = {{TARN_SIOV_FIELD_A, 1}, {TARN_SIOV_FIELD_B, 1}};
    EXPECT_EQ(_TarnHalvGetSiovMode(&Device), TARN_FEATURE_NOT_SUPPORTED);
    EXPECT_EQ(_TarnHalvSetSiovMode(&Device, TARN_FEATURE_DISABLED), TARN_FEATURE_NOT_SUPPORTED);
    EXPECT_TRUE(Fw.FeatureWrites.empty());
}

TEST_F(TarnNvmSettingsTest, SetSiovMode_WritesBothFieldsAndUpdatesTheChecksum) {
    Start();
    Fw.Features = {{TARN_SIOV_FIELD_A, 2}, {TARN_SIOV_FIELD_B, 2}};
    EXPECT_EQ(_TarnHalvSetSiovMode(&Device, TARN_FEATURE_ENABLED), TARN_SUCCESS);
    ASSERT_EQ(Fw.FeatureWrites.size(), 2u);
    // Field 0x15 is written before field 0x19, each in a call of its own with a count of 1. The
    // value 1 is in byte 4, the low byte. The rollback tests rely on this order.
    EXPECT_EQ(Fw.FeatureWrites[0], (std::array<uint8_t, 6>{0x15, 0, 0, 0, 1, 0}));
    EXPECT_EQ(Fw.FeatureWrites[1], (std::array<uint8_t, 6>{0x19, 0, 0, 0, 1, 0}));
    EXPECT_EQ(Fw.FeatureWriteCounts, (std::vector<uint16_t>{1, 1}));
    EXPECT_EQ(Fw.ChecksumUpdates, 1);
    EXPECT_EQ(Device.SiovState, TARN_FEATURE_ENABLED);

    // The set left both fields at 1, so the second request finds them agreeing on that mode and
    // the number of writes stays at two.
    EXPECT_EQ(_TarnHalvSetSiovMode(&Device, TARN_FEATURE_ENABLED), TARN_FEATURE_ALREADY_SET);
    EXPECT_EQ(Fw.FeatureWrites.size(), 2u);
}

// Disagreeing fields are the one state a set can leave them in that -get refuses: a set writes both
// with the requested mode, whichever of them already held it.
TEST_F(TarnNvmSettingsTest, SetSiovMode_FieldsDisagree_WritesBothWithTheMode) {
    Start();
    for (uint32_t mode : {TARN_FEATURE_ENABLED, TARN_FEATURE_DISABLED}) {
        // Set up again for each mode, because the previous pass left the fields in agreement. With
        // enable, field A already holds its value, and with disable field B does; two writes are
        // still expected.
        Fw.Features = {{TARN_SIOV_FIELD_A, 1}, {TARN_SIOV_FIELD_B, 2}};
        Fw.FeatureWrites.clear();
        Fw.ChecksumUpdates = 0;
        EXPECT_EQ(_TarnHalvSetSiovMode(&Device, mode), TARN_SUCCESS) << mode;
        EXPECT_EQ(Fw.FeatureWrites.size(), 2u) << mode;
        EXPECT_EQ(Fw.Features[TARN_SIOV_FIELD_A], mode);
        EXPECT_EQ(Fw.Features[TARN_SIOV_FIELD_B], mode);
        EXPECT_EQ(Fw.ChecksumUpdates, 1) << mode;
        EXPECT_EQ(Device.SiovState, mode);
    }
}

// A failed commit after disagreeing fields were written puts back what each held.
TEST_F(TarnNvmSettingsTest, SetSiovMode_FieldsDisagreeAndTheChecksumFails_EachFieldGetsItsValueBack) {
    Start();
    Fw.Features = {{TARN_SIOV_FIELD_A, 1}, {TARN_SIOV_FIELD_B, 2}};
    Fw.ChecksumStatus = KOP_ADMIN_QUEUE_COMMAND_FAILED;
    // Both fields are written with 1, then the commit fails. Field B must return to 2 while A
    // stays at 1, so the old values have to be kept per field; restoring one common value would
    // lose the difference.
    EXPECT_EQ(_TarnHalvSetSiovMode(&Device, TARN_FEATURE_ENABLED), TARN_CANNOT_ACCESS_ADAPTER);
    EXPECT_EQ(Fw.Features[TARN_SIOV_FIELD_A], 1);
    EXPECT_EQ(Fw.Features[TARN_SIOV_FIELD_B], 2);
}

TEST_F(TarnNvmSettingsTest, SetSiovMode_FirstWriteFails_Gives4AndTriesNoMore) {
    Start();
    Fw.Features = {{TARN_SIOV_FIELD_A, 1}, {TARN_SIOV_FIELD_B, 1}};
    // The first write is the one refused, so neither field has changed and there is nothing to put
    // back. The single recorded entry is that failed attempt.
    Fw.FailFeatureWrite = 0;
    EXPECT_EQ(_TarnHalvSetSiovMode(&Device, TARN_FEATURE_DISABLED), TARN_INVALID_IMAGE);
    EXPECT_EQ(Fw.FeatureWrites.size(), 1u);
    EXPECT_EQ(Fw.ChecksumUpdates, 0);
}

TEST_F(TarnNvmSettingsTest, SetSiovMode_SecondWriteFails_PutsTheFirstFieldBack) {
    Start();
    Fw.Features = {{TARN_SIOV_FIELD_A, 1}, {TARN_SIOV_FIELD_B, 1}};
    // Write 0 sets field A to 2, write 1 on field B is refused, and write 2 sets A back to 1,
    // which makes three recorded writes. Without the third the fields would be left disagreeing at
    // 2 and 1. The checksum is not updated, as no change is left to commit.
    Fw.FailFeatureWrite = 1;
    EXPECT_EQ(_TarnHalvSetSiovMode(&Device, TARN_FEATURE_DISABLED), TARN_INVALID_IMAGE);
    ASSERT_EQ(Fw.FeatureWrites.size(), 3u);
    EXPECT_EQ(Fw.FeatureWrites[2], (std::array<uint8_t, 6>{0x15, 0, 0, 0, 1, 0}));
    EXPECT_EQ(Fw.Features[TARN_SIOV_FIELD_A], Fw.Features[TARN_SIOV_FIELD_B]);
    EXPECT_EQ(Fw.ChecksumUpdates, 0);
    EXPECT_EQ(Device.SiovState, TARN_FEATURE_ENABLED);
    // Lifts the fault before reading back; the get succeeds only if the rollback left the two
    // fields in agreement.
    Fw.FailFeatureWrite = -1;
    EXPECT_EQ(_TarnHalvGetSiovMode(&Device), TARN_SUCCESS);
}

TEST_F(TarnNvmSettingsTest, SetSiovMode_ChecksumFails_Gives3) {
    Start();
    Fw.Features = {{TARN_SIOV_FIELD_A, 1}, {TARN_SIOV_FIELD_B, 1}};
    // Both fields are already written when the commit fails, so the undo has to cover both. The
    // result is the adapter access error, where a refused field write gives the invalid image
    // error.
    Fw.ChecksumStatus = KOP_ADMIN_QUEUE_COMMAND_FAILED;
    EXPECT_EQ(_TarnHalvSetSiovMode(&Device, TARN_FEATURE_DISABLED), TARN_CANNOT_ACCESS_ADAPTER);
    EXPECT_EQ(Fw.Features[TARN_SIOV_FIELD_A], 1);  // the earlier setting goes back
    EXPECT_EQ(Fw.Features[TARN_SIOV_FIELD_B], 1);
    EXPECT_EQ(Device.SiovState, TARN_FEATURE_ENABLED);
}

}  // namespace

}  // namespace tarnpfa_test
