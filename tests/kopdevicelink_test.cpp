// Link modes: the process-wide link-mode name table, the current mode with its derivation from
// the media type, the supported-mode list and setting a mode, on an adapter of the test family
// whose link-mode slots the tests fill.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kop.h"
#include "support/testfamily.h"
#include "support/testhost.h"

namespace kopdevicelink_test {

namespace {

// Fake family functions answer from one global record, Side, and log calls into it, since the
// adapter's slots take plain functions that carry no test state of their own. Each test starts
// with a fresh Side, an empty name table and an open adapter, puts the fakes it needs into
// Handle->Functions, then calls the library. It checks the returned status, the outputs, the names
// registered along the way and what Side recorded. The name table outlives an adapter, so it is
// cleared around each test. Slots can be filled only after the adapter is open, because Handle is
// null before that.
constexpr uint32_t kModule = 6;
constexpr const char* kMachine =
    "function 0:3:0.0 vendor=0x7A4E device=0x0E57 model=test bar0=mem32:0xF0000000:0x10000 driver=brakd\n";

// The family side: its modes, current mode and media type, and what it was asked.
struct FamilySide {
    std::vector<uint32_t> Modes;  // supported modes
    uint32_t ReportedCount = 0;   // count it reports (0: Modes.size())
    uint32_t ListStatus = KOP_SUCCESS;
    int ListCalls = 0;
    int GrowAfter = 0;  // > 0: from this list call on, one more mode is reported
    uint32_t Current = 0;
    uint32_t MediaType = 0;
    std::vector<std::pair<uint32_t, uint32_t>> SetCalls;  // (mode, index)
};
FamilySide Side;

// Writes the modes first and the count afterwards, so the reported count may be larger than what
// was written. A failing ListStatus is returned with both outputs already filled, so the caller
// has to go by the status.
uint32_t GetSupportedLinkMode(KOP_ADAPTER_HANDLE, uint32_t* modes, uint32_t* count) {
    ++Side.ListCalls;
    // The family writes at most the 128 entries of the list, whatever it reports.
    size_t written =
        Side.Modes.size() < KOP_MAX_SUPPORTED_LINK_MODES ? Side.Modes.size() : KOP_MAX_SUPPORTED_LINK_MODES;
    std::memcpy(modes, Side.Modes.data(), written * sizeof(uint32_t));
    *count = Side.ReportedCount != 0 ? Side.ReportedCount : static_cast<uint32_t>(Side.Modes.size());
    // With three modes and GrowAfter 2, the first call reports 3 and the second reports 4, though
    // three entries are written both times.
    if (Side.GrowAfter > 0 && Side.ListCalls >= Side.GrowAfter) ++*count;
    return Side.ListStatus;
}
uint32_t SetLinkMode(KOP_ADAPTER_HANDLE, uint32_t mode, uint32_t index) {
    Side.SetCalls.emplace_back(mode, index);
    return KOP_SUCCESS;
}
uint32_t GetLinkMode(KOP_ADAPTER_HANDLE) { return Side.Current; }
uint32_t GetMediaType(KOP_ADAPTER_HANDLE) { return Side.MediaType; }

// Zeroing also drops each entry's Used mark. Without it a name from an earlier test would stay,
// because the first name registered for a mode wins.
void ClearNameTable() { std::memset(Global_LinkModeStruct, 0, sizeof(Global_LinkModeStruct)); }

// Keeps the table's own order, so a comparison checks the sequence of entries as well as their
// contents.
std::vector<std::string> UsedNames() {
    std::vector<std::string> names;
    for (const KOP_LINK_MODE_NAME& entry : Global_LinkModeStruct) {
        if (entry.Used) names.push_back(std::to_string(entry.LinkMode) + "=" + entry.Name);
    }
    return names;
}

class DeviceLinkTest : public ::testing::Test {
protected:
    // The host has to exist before the adapter is opened on it. A failed open ends the setup here
    // and the test body is skipped, but TearDown still runs.
    void SetUp() override {
        Side = FamilySide{};
        ClearNameTable();
        Host = std::make_unique<TestHost>(kMachine);
        ASSERT_NO_FATAL_FAILURE(OpenTestFamilyAdapter(&Handle));
    }
    void TearDown() override {
        // Handle is still null when the setup failed before giving one out.
        if (Handle != nullptr) {
            EXPECT_EQ(KopReleaseAdapter(Handle), KOP_SUCCESS);
        }
        // Teardown runs in reverse: the adapter is released while the library is up, and the
        // library shuts down while the emulated host is still there.
        KopExitOs();
        _KopResetDebugState();
        Host.reset();
        ClearNameTable();
    }
    // Leaves GetMediaType alone; tests of the derived mode set that slot themselves.
    void FillListSlots() {
        Handle->Functions.GetSupportedLinkMode = GetSupportedLinkMode;
        Handle->Functions.SetLinkMode = SetLinkMode;
        Handle->Functions.GetLinkMode = GetLinkMode;
    }

    // As a member it is built before SetUp and destroyed after TearDown, so it outlasts the
    // adapter opened in between.
    TestFamilyModule Family{kModule};
    std::unique_ptr<TestHost> Host;
    KOP_ADAPTER_HANDLE Handle = nullptr;
};

// ---- the name table ----

TEST_F(DeviceLinkTest, RegisterLinkModeName_FirstNameStays_FindGivesItOrNull) {
    EXPECT_EQ(KopRegisterLinkModeName(9, "Backplane"), 9u);
    KopRegisterLinkModeName(9, "Other");
    KopRegisterLinkModeName(5, "Twinax");
    EXPECT_STREQ(KopFindLinkModeName(9), "Backplane");
    EXPECT_STREQ(KopFindLinkModeName(5), "Twinax");
    EXPECT_EQ(KopFindLinkModeName(6), nullptr);
    EXPECT_EQ(UsedNames(), (std::vector<std::string>{"9=Backplane", "5=Twinax"}));
}

TEST_F(DeviceLinkTest, RegisterLinkModeName_LongNameCutTo127_FullTableIgnoresNewModes) {
    const std::string long_name(200, 'x');
    KopRegisterLinkModeName(0, long_name.c_str());
    EXPECT_EQ(std::string(KopFindLinkModeName(0)), std::string(127, 'x'));
    // Mode 0 already holds one entry, so modes 1 up to the table size minus one take exactly the
    // rest, and 500 finds no free place.
    for (uint32_t mode = 1; mode < KOP_LINK_MODE_TABLE_SIZE; ++mode) KopRegisterLinkModeName(mode, "m");
    KopRegisterLinkModeName(500, "late");
    EXPECT_EQ(KopFindLinkModeName(500), nullptr);
    EXPECT_STREQ(KopFindLinkModeName(127), "m");
}

// ---- the current mode ----

TEST_F(DeviceLinkTest, GetLinkMode_FamilyWithoutIt_DerivesFromMediaTypeAndNamesTheMode) {
    const struct {
        uint32_t Media;
        uint32_t Mode;
        const char* Name;
    } cases[] = {{0, 2, "Copper"}, {1, 1, "Fiber"}, {3, 4, "SerDes"}, {2, 0, "Unknown"}, {0xFFFF, 0, "Unknown"}};
    Handle->Functions.GetMediaType = GetMediaType;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Media);
        // Without this, a name left by an earlier case could satisfy the check; two of the cases
        // share mode 0.
        ClearNameTable();
        Side.MediaType = c.Media;
        EXPECT_EQ(KopGetLinkMode(Handle), c.Mode);
        EXPECT_STREQ(KopFindLinkModeName(c.Mode), c.Name);
    }
    // One call on a copper adapter leaves exactly "Unknown" and "Copper" in the table.
    ClearNameTable();
    Side.MediaType = 0;
    KopGetLinkMode(Handle);
    // The entry for mode 0 is present, and first, even though the derived mode is 2.
    EXPECT_EQ(UsedNames(), (std::vector<std::string>{"0=Unknown", "2=Copper"}));
}

TEST_F(DeviceLinkTest, GetLinkMode_FamilyAnswer_UsedUnlessZero_BadHandleGivesZero) {
    Handle->Functions.GetLinkMode = GetLinkMode;
    Handle->Functions.GetMediaType = GetMediaType;
    Side.MediaType = 1;
    Side.Current = 7;
    EXPECT_EQ(KopGetLinkMode(Handle), 7u);
    // Media type 1 would have registered "Fiber" under mode 1, so the missing name shows that the
    // answer 7 ended the lookup before any derivation.
    EXPECT_EQ(KopFindLinkModeName(1), nullptr);  // nothing derived
    // A family answer of zero counts as no answer, so media type 1 now decides and gives mode 1.
    Side.Current = 0;
    EXPECT_EQ(KopGetLinkMode(Handle), 1u);
    Handle->Functions.GetMediaType = nullptr;
    EXPECT_EQ(KopGetLinkMode(Handle), 0u);
    EXPECT_EQ(KopGetLinkMode(nullptr), 0u);
    EXPECT_STREQ(KopFindLinkModeName(0), "Unknown");
}

// ---- the supported list ----

TEST_F(DeviceLinkTest, GetSupportedLinkMode_AskTwice_CountThenModes) {
    FillListSlots();
    Side.Modes = {2, 9, 4};
    uint32_t count = 0;
    EXPECT_EQ(KopGetSupportedLinkMode(Handle, nullptr, &count), KOP_NOT_ENOUGH_SPACE);
    EXPECT_EQ(count, 3u);
    std::vector<uint32_t> modes(count);
    EXPECT_EQ(KopGetSupportedLinkMode(Handle, modes.data(), &count), KOP_SUCCESS);
    EXPECT_EQ(modes, Side.Modes);

    count = 1;  // too small an array: nothing copied
    uint32_t one = 0xAA;
    EXPECT_EQ(KopGetSupportedLinkMode(Handle, &one, &count), KOP_NOT_ENOUGH_SPACE);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(one, 0xAAu);

    // A missing count pointer gives the same status as an array that is too small, not a parameter
    // error.
    EXPECT_EQ(KopGetSupportedLinkMode(Handle, modes.data(), nullptr), KOP_NOT_ENOUGH_SPACE);
    EXPECT_EQ(KopGetSupportedLinkMode(nullptr, modes.data(), &count), KOP_ADAPTER_HANDLE_INVALID);
}

TEST_F(DeviceLinkTest, GetSupportedLinkMode_FamilyReportsMoreThan128_CountBoundedTo128) {
    FillListSlots();
    for (uint32_t mode = 0; mode < 128; ++mode) Side.Modes.push_back(mode + 10);
    // The list holds modes 10 to 137, exactly 128 entries, while the count claims 300. Trusting
    // that count would read past the entries the family wrote.
    Side.ReportedCount = 300;
    uint32_t count = 0;
    EXPECT_EQ(KopGetSupportedLinkMode(Handle, nullptr, &count), KOP_NOT_ENOUGH_SPACE);
    EXPECT_EQ(count, 128u);
    std::vector<uint32_t> modes(count);
    EXPECT_EQ(KopGetSupportedLinkMode(Handle, modes.data(), &count), KOP_SUCCESS);
    EXPECT_EQ(modes, Side.Modes);
}

TEST_F(DeviceLinkTest, GetSupportedLinkMode_EmptySlot_CountZeroNotImplemented) {
    uint32_t count = 0;
    uint32_t mode = 0;
    EXPECT_EQ(KopGetSupportedLinkMode(Handle, &mode, &count), KOP_NOT_IMPLEMENTED);
    EXPECT_EQ(count, 0u);
}

// ---- setting the mode ----

struct SetCase {
    const char* Name;
    uint32_t Mode;
    uint32_t ListStatus;
    int GrowAfter;
    uint32_t Status;
    std::vector<std::pair<uint32_t, uint32_t>> SetCalls;
};

TEST_F(DeviceLinkTest, SetLinkMode_Cases) {
    // Each case runs on the list {2, 9, 4} with current mode 2, so mode 9 is passed on with index
    // 1. In the last case the first query gives 3 and the second 4, so an array sized for three no
    // longer fits.
    const SetCase cases[] = {
        {"listed mode: set with its index", 9, KOP_SUCCESS, 0, KOP_SUCCESS, {{9, 1}}},
        {"the current mode: nothing to do", 2, KOP_SUCCESS, 0, KOP_SUCCESS, {}},
        // A mode the family does not list is refused, not reported as set.
        {"unlisted mode", 5, KOP_SUCCESS, 0, KOP_INVALID_PARAMETER, {}},
        {"list fails", 9, KOP_ADAPTER_RESET_FAILED, 0, KOP_ADAPTER_RESET_FAILED, {}},
        {"list grows between the two queries", 9, KOP_SUCCESS, 2, KOP_NOT_ENOUGH_SPACE, {}},
    };
    FillListSlots();
    for (const SetCase& c : cases) {
        SCOPED_TRACE(c.Name);
        Side.Modes = {2, 9, 4};
        Side.Current = 2;
        // GrowAfter counts calls from here, so a total carried over from the previous case would
        // make the list grow too early.
        Side.ListCalls = 0;
        Side.SetCalls.clear();
        Side.ListStatus = c.ListStatus;
        Side.GrowAfter = c.GrowAfter;
        EXPECT_EQ(KopSetLinkMode(Handle, c.Mode), c.Status);
        EXPECT_EQ(Side.SetCalls, c.SetCalls);
    }
    // The loop leaves current mode 2 and the list {2, 9, 4}. Mode 4 is therefore listed and not
    // current, and the request gets as far as the empty slot.
    Handle->Functions.SetLinkMode = nullptr;
    Side.GrowAfter = 0;
    Side.ListStatus = KOP_SUCCESS;
    EXPECT_EQ(KopSetLinkMode(Handle, 4), KOP_NOT_IMPLEMENTED);
    EXPECT_EQ(KopSetLinkMode(nullptr, 4), KOP_ADAPTER_HANDLE_INVALID);
}

}  // namespace

}  // namespace kopdevicelink_test
