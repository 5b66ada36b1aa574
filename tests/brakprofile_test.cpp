// The 40G shared code's package profile commands on the emulated 40G adapter: profiles built here
// section by section, loaded, rolled back and registered; the firmware applies register-write
// sections, runs the command sections the driver sends and keeps the list of loaded profiles.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "../adapters/module5/brak_adminq.h"
#include "../adapters/module5/brak_common.h"
#include "kopdeviceids.h"
#include "support/brakadapter.h"
#include "support/loglines.h"

namespace brakprofile_test {

namespace {

// Builds profile segments byte by byte, hands them to the shared code's load, roll-back,
// validation, lookup and registration calls, then checks the emulated adapter's registers and
// lists, the descriptors it received and the log lines. ProfileTestRecords and ProfileTestCommand
// make section data, ProfileTestBuilder wraps it into a segment and can report where the sections
// landed. The fixture's Up must run before anything that sends a command; the lookups work on
// plain memory and need no adapter. A load writes its results into the caller's buffer, so tests
// keep the bytes and reread them afterwards.
constexpr uint32_t kProfileTestTrack = 0x1234;
constexpr uint32_t kProfileTestVersion = 0x01020304;
constexpr uint32_t kProfileTestShared = 0x40;  // the shared code's log category

// Stores little-endian whatever the host's byte order, one byte at a time, so the position needs
// no alignment. It never grows the vector: bytes at to at + 3 must exist already.
void ProfileTestPut32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
// The casts come before the shifts because a uint8_t would be promoted to signed int, where
// shifting a byte of 0x80 or more by 24 does not fit.
uint32_t ProfileTestGet32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Register-write records {register, value}.
std::vector<uint8_t> ProfileTestRecords(const std::vector<std::pair<uint32_t, uint32_t>>& records) {
    // Eight bytes a record, register first: {0x3C004, 0x11} becomes 04 C0 03 00 11 00 00 00. The
    // value of the first record is therefore at byte 4, which the roll-back test reads.
    std::vector<uint8_t> data(8 * records.size(), 0);
    for (size_t i = 0; i < records.size(); ++i) {
        ProfileTestPut32(data, 8 * i, records[i].first);
        ProfileTestPut32(data, 8 * i + 4, records[i].second);
    }
    return data;
}

// A command section's data: opcode, flags, descriptor bytes 16-31, data length, data.
std::vector<uint8_t> ProfileTestCommand(uint16_t opcode, const std::vector<std::pair<int, uint32_t>>& params,
                                        const std::vector<uint8_t>& payload = {}) {
    // Fixed part of 22 bytes: opcode at 0, flags at 2 (left zero here), descriptor bytes 16-31 at
    // 4, data length at 20. The payload follows directly.
    std::vector<uint8_t> data(22, 0);
    data[0] = static_cast<uint8_t>(opcode);
    data[1] = static_cast<uint8_t>(opcode >> 8);
    // The params are keyed by their place in the full descriptor, 16 to 28. Key 20 lands at 4 +
    // (20 - 16) = 8 of the section data, key 28 at 16; a key below 16 or above 28 would overwrite
    // a neighbouring field or leave the fixed part.
    for (const auto& [at, value] : params) ProfileTestPut32(data, 4 + (at - 16), value);
    data[20] = static_cast<uint8_t>(payload.size());
    data[21] = static_cast<uint8_t>(payload.size() >> 8);
    data.insert(data.end(), payload.begin(), payload.end());
    return data;
}

// A profile segment: device table, a skipped block of two words, the section table, the sections.
struct ProfileTestBuilder {
    std::vector<uint32_t> Devices;
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> Sections;  // type, data

    // Appends the start of each section to offsets, counted from the start of the segment. The
    // vector is not cleared first, so a second Build with the same vector leaves the new offsets
    // behind the old ones.
    std::vector<uint8_t> Build(std::vector<uint32_t>* offsets = nullptr) const {
        const size_t c = Devices.size(), s = Sections.size();
        // Size of everything before the first section: 84 bytes up to the device table, 8 per
        // device, 12 for the skipped block, 4 for the section count and 4 per section offset. With
        // two devices and five sections that is 92 + 16 + 8 + 20 = 136, where the first section
        // starts.
        std::vector<uint8_t> b(92 + 8 * c + 8 + 4 * s, 0);
        ProfileTestPut32(b, 0, BRAK_FLEXPAK_SEGMENT_PROFILE);
        ProfileTestPut32(b, 44, kProfileTestVersion);
        std::memcpy(b.data() + 48, "test profile", 12);
        ProfileTestPut32(b, 80, static_cast<uint32_t>(c));
        // A device entry takes 8 bytes; the ID goes into the first word and the second stays zero.
        for (size_t i = 0; i < c; ++i) ProfileTestPut32(b, 84 + 8 * i, Devices[i]);
        // The block's word count. Its two words stay zero at 88 + 8c and 92 + 8c, which puts the
        // section count at 96 + 8c; a reader has to step over the block by this count to find the
        // section table.
        ProfileTestPut32(b, 84 + 8 * c, 2);
        ProfileTestPut32(b, 96 + 8 * c, static_cast<uint32_t>(s));
        for (size_t i = 0; i < s; ++i) {
            // Taken before the resize, since the old end of the buffer is where the new section
            // begins. Sections are not padded: a command section of 16 + 22 bytes leaves the next
            // one at an offset that need not be a multiple of four.
            const size_t at = b.size();
            ProfileTestPut32(b, 100 + 8 * c + 4 * i, static_cast<uint32_t>(at));
            if (offsets != nullptr) offsets->push_back(static_cast<uint32_t>(at));
            b.resize(at + 16 + Sections[i].second.size(), 0);
            ProfileTestPut32(b, at + 4, Sections[i].first);
            // The section header is 16 bytes long and this field holds that length, so the data
            // starts right behind the header; the following field holds the data size without the
            // header.
            ProfileTestPut32(b, at + 8, 16);
            ProfileTestPut32(b, at + 12, static_cast<uint32_t>(Sections[i].second.size()));
            std::copy(Sections[i].second.begin(), Sections[i].second.end(),
                      b.begin() + static_cast<ptrdiff_t>(at + 16));
        }
        return b;
    }
};

// Gives the profile tests an adapter opened on the PF register set, shortcuts to the emulated
// firmware's state and a log capture, which a test starts just before the call whose lines it
// wants.
class BrakProfileTest : public BrakAdapterTest {
protected:
    // A failed assertion leaves only this helper, so the tests wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    void Up(const std::string& keys = "") {
        ASSERT_NO_FATAL_FAILURE(OpenBrak({.Keys = keys, .Tools = false}));
        ASSERT_EQ(brak_init_adminq(&Hw()), BRAK_SUCCESS);
    }
    const emu::EmuBrakProfileState& Fw() { return Adapter().Profiles; }
    uint32_t SectionType(const std::vector<uint8_t>& profile, uint32_t at) {
        // The type sits in the second word of the section header, at + 4, and is read from the
        // caller's buffer, where a load marks the commands it has run.
        return ProfileTestGet32(&profile[at + 4]);
    }
    // Makes the emulated firmware answer this opcode with the given return code from now on. Call
    // it after the steps that still need the opcode to succeed.
    void Fail(uint16_t opcode, uint16_t code) {
        emu::EmuBrakFault fault;
        fault.ReturnCode = code;
        fault.Forever = true;
        Adapter().Faults[opcode] = fault;
    }
    DebugLogCapture Log;
};

// ---- load ----

TEST_F(BrakProfileTest, Write_AppliesWriteSectionsAndRunsAndMarksCommandSections) {
    ASSERT_NO_FATAL_FAILURE(Up());
    const uint8_t element[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0, 0, 0x04, 0};  // any VLAN
    ProfileTestBuilder p;
    // The adapter's own ID is second, so the load has to look past an entry of the same vendor
    // that does not match.
    p.Devices = {uint32_t{KOP_MAKER_VENDOR_ID} << 16 | 0x1111, uint32_t{KOP_MAKER_VENDOR_ID} << 16 | kBrakDeviceId};
    // The sections depend on their order: the read-back needs the first write to have happened,
    // and 0x3C008 is written twice, 0x22 and then 0x33, so its final value shows that the last
    // section ran last.
    p.Sections = {
        {BRAK_FLEXPAK_SECTION_WRITE, ProfileTestRecords({{0x3C004, 0x11}, {0x3C008, 0x22}})},
        {BRAK_FLEXPAK_SECTION_AQ, ProfileTestCommand(0xFF03, {{20, 0x3C004}})},  // read a register back
        {BRAK_FLEXPAK_SECTION_INFO, std::vector<uint8_t>(48, 0)},                // not sent by a load
        {BRAK_FLEXPAK_SECTION_AQ, ProfileTestCommand(0x0250, {{16, 1}}, {element, element + 16})},
        {BRAK_FLEXPAK_SECTION_WRITE, ProfileTestRecords({{0x3C008, 0x33}})},
    };
    std::vector<uint32_t> at;
    // Not const: the load stores command answers and the executed mark in these bytes.
    std::vector<uint8_t> profile = p.Build(&at);
    EXPECT_EQ(
        brak_flexpak_write_profile(&Hw(), profile.data(), static_cast<uint32_t>(profile.size()), kProfileTestTrack),
        BRAK_SUCCESS);

    // Two of the five sections are write sections; the commands reach the firmware as commands of
    // their own and are not counted here.
    ASSERT_EQ(Fw().Written.size(), 2u);
    EXPECT_EQ(Fw().Written[0].TrackId, kProfileTestTrack);
    EXPECT_EQ(Fw().Written[0].Type, BRAK_FLEXPAK_SECTION_WRITE);
    EXPECT_EQ(Model().Peek(0x3C004), 0x11u);
    EXPECT_EQ(Model().Peek(0x3C008), 0x33u);
    // The register read ran and its answer (descriptor bytes 28-31) is back in the section.
    EXPECT_EQ(ProfileTestGet32(&profile[at[1] + 16 + 4 + 12]), 0x11u);
    EXPECT_EQ(SectionType(profile, at[1]), BRAK_FLEXPAK_SECTION_AQ_DONE);
    EXPECT_EQ(SectionType(profile, at[3]), BRAK_FLEXPAK_SECTION_AQ_DONE);
    EXPECT_EQ(SectionType(profile, at[2]), BRAK_FLEXPAK_SECTION_INFO);
    const emu::EmuBrakDescriptor& add = Adapter().LastByOpcode[0x0250];
    // The section's flags were zero, so the bits 0x1400 come from the driver, which found 16 bytes
    // of data behind the command. Bit 0x0200 must stay clear for so short a buffer.
    EXPECT_EQ(add.Flags & 0x1600, 0x1400);
    EXPECT_EQ(add.DataLength, 16);
    EXPECT_TRUE(std::any_of(Model().Filter.Elements.begin(), Model().Filter.Elements.end(),
                            [](const emu::EmuBrakMacVlan& e) { return e.Address[5] == 0x55; }));

    // Loaded once, the profile holds executed command sections: a second load is refused.
    Log.Start(Host->host(), kProfileTestShared);
    EXPECT_EQ(
        brak_flexpak_write_profile(&Hw(), profile.data(), static_cast<uint32_t>(profile.size()), kProfileTestTrack),
        BRAK_NOT_SUPPORTED);
    const std::vector<std::string> lines = Log.Lines(Host->host());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Not an original package"), lines.end());
    // Still two: the refusal comes before the first write section is sent again.
    EXPECT_EQ(Fw().Written.size(), 2u);
}

TEST_F(BrakProfileTest, Write_SectionSizesAndTheLargeBufferFlag) {
    ASSERT_NO_FATAL_FAILURE(Up());
    const struct {
        uint32_t Records;
        uint16_t Sent;
        bool Large;
    } cases[] = {{62, 512, false}, {75, 616, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Sent);
        std::vector<std::pair<uint32_t, uint32_t>> records;
        // Value i goes to register 0x3C000 + 4i, so checking the last one, 61 in 0x3C0F4 for the
        // first case, shows that the whole section arrived.
        for (uint32_t i = 0; i < c.Records; ++i) records.push_back({0x3C000 + 4 * i, i});
        ProfileTestBuilder p;
        p.Sections = {{BRAK_FLEXPAK_SECTION_WRITE, ProfileTestRecords(records)}};
        std::vector<uint8_t> profile = p.Build();
        ASSERT_EQ(brak_flexpak_write_profile(&Hw(), profile.data(), static_cast<uint32_t>(profile.size()), 7),
                  BRAK_SUCCESS);
        const emu::EmuBrakDescriptor& sent = Adapter().LastByOpcode[brak_aqc_opc_write_flexpak];
        EXPECT_EQ(sent.DataLength, c.Sent);
        EXPECT_EQ((sent.Flags & BRAK_AQ_FLAG_LB) != 0, c.Large);
        // The track ID travels in descriptor bytes 20-23.
        EXPECT_EQ(sent.Dword(20), 7u);
        EXPECT_EQ(Model().Peek(0x3C000 + 4 * (c.Records - 1)), c.Records - 1);
    }
}

// A failing section ends the load there: what came before stays applied and marked.
TEST_F(BrakProfileTest, Write_StopsAtTheFailingSection) {
    ASSERT_NO_FATAL_FAILURE(Up());
    ProfileTestBuilder p;
    // Every written register has its own address, so the registers tell how far the load came. In
    // section 2 the first record is valid and the second is not, which shows that the firmware
    // applies records one by one.
    p.Sections = {
        {BRAK_FLEXPAK_SECTION_WRITE, ProfileTestRecords({{0x3C004, 1}, {0x3C008, 2}})},
        {BRAK_FLEXPAK_SECTION_AQ, ProfileTestCommand(0xFF04, {{20, 0x3C00C}, {28, 3}})},
        {BRAK_FLEXPAK_SECTION_WRITE, ProfileTestRecords({{0x3C010, 4}, {0x500000, 5}})},  // no such register
        {BRAK_FLEXPAK_SECTION_WRITE, ProfileTestRecords({{0x3C014, 6}})},
    };
    std::vector<uint32_t> at;
    std::vector<uint8_t> profile = p.Build(&at);
    Log.Start(Host->host(), kProfileTestShared);
    EXPECT_EQ(brak_flexpak_write_profile(&Hw(), profile.data(), static_cast<uint32_t>(profile.size()), 9),
              BRAK_ERR_ADMIN_QUEUE_ERROR);
    std::vector<std::string> lines = Log.Lines(Host->host());
    // The error offset and information of the last write that succeeded: 16 bytes, two records.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Failed to write profile: section 2, offset 16, info 2"),
              lines.end());
    EXPECT_EQ(Model().Peek(0x3C00C), 3u);
    // The record before the bad one stays in force: nothing is undone within the failing section
    // or for the earlier ones.
    EXPECT_EQ(Model().Peek(0x3C010), 4u);
    EXPECT_EQ(Model().Peek(0x3C014), 0u);
    EXPECT_EQ(SectionType(profile, at[1]), BRAK_FLEXPAK_SECTION_AQ_DONE);

    // A command the firmware refuses: the section keeps its type.
    p.Sections = {{BRAK_FLEXPAK_SECTION_AQ, ProfileTestCommand(0xFF04, {{20, 0x3C018}, {28, 7}})}};
    // The offsets vector still holds the four from the first build, so the new section's offset is
    // its last entry and is read with back().
    profile = p.Build(&at);
    // Set only now because the first profile needed 0xFF04 to succeed. The log prints the opcode
    // in decimal, 0xFF04 = 65284.
    Fail(0xFF04, 14);
    Log.Start(Host->host(), kProfileTestShared);
    EXPECT_EQ(brak_flexpak_write_profile(&Hw(), profile.data(), static_cast<uint32_t>(profile.size()), 9),
              BRAK_ERR_ADMIN_QUEUE_ERROR);
    lines = Log.Lines(Host->host());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Failed to execute aq: section 0, opcode 65284"), lines.end());
    // The mark is set after success only, so a refused command does not look executed.
    EXPECT_EQ(SectionType(profile, at.back()), BRAK_FLEXPAK_SECTION_AQ);
}

// ---- roll-back ----

TEST_F(BrakProfileTest, Rollback_WritesItsSectionsInReverseOrder) {
    ASSERT_NO_FATAL_FAILURE(Up());
    ProfileTestBuilder p;
    // Both roll-back sections write the same register. Reverse order sends 2 first and 1 last, so
    // the register ends at 1; forward order would leave 2. The information section between them is
    // passed over.
    p.Sections = {
        {BRAK_FLEXPAK_SECTION_ROLLBACK_WRITE, ProfileTestRecords({{0x3C004, 1}})},
        {BRAK_FLEXPAK_SECTION_INFO, std::vector<uint8_t>(48, 0)},
        {BRAK_FLEXPAK_SECTION_ROLLBACK_WRITE, ProfileTestRecords({{0x3C004, 2}})},
    };
    std::vector<uint8_t> profile = p.Build();
    EXPECT_EQ(brak_flexpak_rollback_profile(&Hw(), profile.data(), static_cast<uint32_t>(profile.size()), 5),
              BRAK_SUCCESS);
    ASSERT_EQ(Fw().Written.size(), 2u);
    // Byte 4 of the recorded data is the value of the section's first record.
    EXPECT_EQ(ProfileTestGet32(&Fw().Written[0].Data[4]), 2u);
    EXPECT_EQ(ProfileTestGet32(&Fw().Written[1].Data[4]), 1u);
    EXPECT_EQ(Model().Peek(0x3C004), 1u);
    // A load refuses the roll-back sections.
    EXPECT_EQ(brak_flexpak_write_profile(&Hw(), profile.data(), static_cast<uint32_t>(profile.size()), 5),
              BRAK_NOT_SUPPORTED);
}

// ---- validation ----

TEST_F(BrakProfileTest, Validate_TrackIdsDevicesAndDirection) {
    ASSERT_NO_FATAL_FAILURE(Up());
    const uint32_t ours = uint32_t{KOP_MAKER_VENDOR_ID} << 16 | kBrakDeviceId;
    // Several checks return the same BRAK_NOT_SUPPORTED, so the log line is what tells which one
    // refused. A null Line means that the log is not examined.
    const struct {
        const char* Name;
        uint32_t Track;
        std::vector<uint32_t> Devices;
        uint32_t SectionType;
        bool Rollback;
        int32_t Result;
        const char* Line;
    } cases[] = {
        {"track 0", 0, {}, BRAK_FLEXPAK_SECTION_WRITE, false, BRAK_NOT_SUPPORTED, "Invalid track_id"},
        {"track all ones", 0xFFFFFFFF, {}, BRAK_FLEXPAK_SECTION_WRITE, true, BRAK_NOT_SUPPORTED, "Invalid track_id"},
        {"empty device table", 1, {}, BRAK_FLEXPAK_SECTION_WRITE, false, BRAK_SUCCESS, nullptr},
        {"our device among others", 1, {0x12342000, ours}, BRAK_FLEXPAK_SECTION_WRITE, false, BRAK_SUCCESS, nullptr},
        {"another vendor's entry",
         1,
         {0x12340000 | kBrakDeviceId},
         BRAK_FLEXPAK_SECTION_WRITE,
         false,
         BRAK_ERR_DEVICE_NOT_SUPPORTED,
         "Device doesn't support FLEXPAK"},
        {"load with executed command",
         1,
         {},
         BRAK_FLEXPAK_SECTION_AQ_DONE,
         false,
         BRAK_NOT_SUPPORTED,
         "Not an original package"},
        {"load with roll-back write",
         1,
         {},
         BRAK_FLEXPAK_SECTION_ROLLBACK_WRITE,
         false,
         BRAK_NOT_SUPPORTED,
         "Not an original package"},
        {"roll-back with write",
         1,
         {},
         BRAK_FLEXPAK_SECTION_WRITE,
         true,
         BRAK_NOT_SUPPORTED,
         "Not a roll-back package"},
        {"roll-back with command", 1, {}, BRAK_FLEXPAK_SECTION_AQ, true, BRAK_NOT_SUPPORTED, "Not a roll-back package"},
        {"roll-back with executed command",
         1,
         {},
         BRAK_FLEXPAK_SECTION_AQ_DONE,
         true,
         BRAK_NOT_SUPPORTED,
         "Not a roll-back package"},
        {"roll-back", 1, {ours}, BRAK_FLEXPAK_SECTION_ROLLBACK_WRITE, true, BRAK_SUCCESS, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ProfileTestBuilder p;
        p.Devices = c.Devices;
        // The information section in front is accepted in both directions. The same 22 data bytes
        // serve every tested type, even a write section, where they are not whole 8-byte records:
        // validation passes them.
        p.Sections = {{BRAK_FLEXPAK_SECTION_INFO, {}}, {c.SectionType, ProfileTestCommand(0x0001, {})}};
        const std::vector<uint8_t> profile = p.Build();
        Log.Start(Host->host(), kProfileTestShared);
        EXPECT_EQ(brak_flexpak_validate_profile(&Hw(), profile.data(), static_cast<uint32_t>(profile.size()), c.Track,
                                                c.Rollback),
                  c.Result);
        const std::vector<std::string> lines = Log.Lines(Host->host());
        if (c.Line != nullptr) {
            EXPECT_NE(std::find(lines.begin(), lines.end(), c.Line), lines.end());
        }
    }
    // Validation judges the bytes alone and sends no profile to the firmware.
    EXPECT_EQ(Commands(brak_aqc_opc_write_flexpak), 0u);
}

// Offsets and counts that leave the caller's buffer are refused before anything is sent or read.
TEST_F(BrakProfileTest, Validate_ProfilesThatDoNotFitTheirBuffer) {
    ASSERT_NO_FATAL_FAILURE(Up());
    ProfileTestBuilder p;
    p.Devices = {uint32_t{KOP_MAKER_VENDOR_ID} << 16 | kBrakDeviceId};
    p.Sections = {{BRAK_FLEXPAK_SECTION_WRITE, ProfileTestRecords({{0x3C004, 1}})},
                  {BRAK_FLEXPAK_SECTION_AQ, ProfileTestCommand(0x0001, {})}};
    std::vector<uint32_t> at;
    // One device and two sections: the tables end at 116, the write section takes 24 bytes from
    // there, the command section 38 from 140, and the whole is 178 bytes.
    const std::vector<uint8_t> sound = p.Build(&at);
    const uint32_t c = 1, s_at = 96 + 8 * c, table = 100 + 8 * c;
    // A baseline, not zero: bringing the queue up has already sent this opcode, and the profile's
    // own command section uses it too.
    const uint32_t versions = Commands(0x0001);
    const struct {
        const char* Name;
        size_t Offset;  // a field changed, or the size cut when Value is 0
        uint32_t Value;
        size_t Size;
        bool Narrow = false;  // a 16-bit field
    } cases[] = {
        {"shorter than the device count", 0, 0, 83},
        {"device count", 80, 0x20000000, sound.size()},
        {"skipped block", 84 + 8 * c, 0x40000000, sound.size()},
        {"section count", s_at, 0x3FFFFFFF, sound.size()},
        {"section offset", table, static_cast<uint32_t>(sound.size() - 8), sound.size()},
        {"section data size", at[0] + 12, 0xFFFFFFF0, sound.size()},
        {"command data length", at[1] + 16 + 20, 0x0001, sound.size(), true},
        {"cut in the last section", 0, 0, sound.size() - 1},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.Name);
        std::vector<uint8_t> bad(sound.begin(), sound.begin() + static_cast<ptrdiff_t>(k.Size));
        // The command's length field is at byte 176 of 178, so a 32-bit store would run past the
        // vector. Changing its low byte to 1 claims one payload byte that is not there.
        if (k.Value != 0 && k.Narrow) bad[k.Offset] = static_cast<uint8_t>(k.Value);
        if (k.Value != 0 && !k.Narrow) ProfileTestPut32(bad, k.Offset, k.Value);
        // Exactly the bytes of the profile, so that a read past them is caught.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[bad.size()]);
        std::copy(bad.begin(), bad.end(), exact.get());
        EXPECT_EQ(brak_flexpak_write_profile(&Hw(), exact.get(), static_cast<uint32_t>(bad.size()), 1), BRAK_ERR_PARAM);
        // A roll-back may refuse the write section in front first.
        const int32_t rollback =
            brak_flexpak_rollback_profile(&Hw(), exact.get(), static_cast<uint32_t>(bad.size()), 1);
        EXPECT_TRUE(rollback == BRAK_ERR_PARAM || rollback == BRAK_NOT_SUPPORTED) << rollback;
        (void)brak_flexpak_find_section(BRAK_FLEXPAK_SECTION_AQ, exact.get(), static_cast<uint32_t>(bad.size()));
    }
    EXPECT_EQ(Commands(brak_aqc_opc_write_flexpak), 0u);
    EXPECT_EQ(Commands(0x0001), versions);
}

// ---- lookups ----

TEST_F(BrakProfileTest, FindSegmentAndSection) {
    ProfileTestBuilder p;
    p.Sections = {{BRAK_FLEXPAK_SECTION_INFO, {}}, {BRAK_FLEXPAK_SECTION_WRITE, {}}, {BRAK_FLEXPAK_SECTION_WRITE, {}}};
    std::vector<uint32_t> at;
    const std::vector<uint8_t> profile = p.Build(&at);
    // A package of a 16-byte segment of type 5 and the profile.
    std::vector<uint8_t> package(16 + 16, 0);
    // The package header holds the segment count at 4 and the segment offsets from 8 on: 16 for
    // the small segment, 32 for the profile.
    ProfileTestPut32(package, 4, 2);
    ProfileTestPut32(package, 8, 16);
    ProfileTestPut32(package, 12, 32);
    ProfileTestPut32(package, 16, 5);
    package.insert(package.end(), profile.begin(), profile.end());
    const uint32_t size = static_cast<uint32_t>(package.size());

    uint32_t segment_size = 0;
    uint8_t* found = brak_flexpak_find_segment(BRAK_FLEXPAK_SEGMENT_PROFILE, package.data(), size, &segment_size);
    ASSERT_EQ(found, package.data() + 32);
    // Build stores no total length, so the size has to come from the package: what is left from
    // offset 32 to its end. The section lookup then uses it as its bound.
    EXPECT_EQ(segment_size, profile.size());
    EXPECT_EQ(brak_flexpak_find_segment(5, package.data(), size, &segment_size), package.data() + 16);
    EXPECT_EQ(brak_flexpak_find_segment(6, package.data(), size, &segment_size), nullptr);
    // Two sections have this type and the first one is returned, at its offset from the segment's
    // start.
    EXPECT_EQ(brak_flexpak_find_section(BRAK_FLEXPAK_SECTION_WRITE, found, segment_size), found + at[1]);
    EXPECT_EQ(brak_flexpak_find_section(BRAK_FLEXPAK_SECTION_AQ, found, segment_size), nullptr);
    // Not a profile segment.
    EXPECT_EQ(brak_flexpak_find_section(BRAK_FLEXPAK_SECTION_WRITE, package.data() + 16, size - 16), nullptr);
    // A segment count or offset beyond the package.
    ProfileTestPut32(package, 12, size - 2);
    EXPECT_EQ(brak_flexpak_find_segment(BRAK_FLEXPAK_SEGMENT_PROFILE, package.data(), size, &segment_size), nullptr);
    // 0x40000000 offsets of 4 bytes are 2^32 bytes, 0 after wrapping. The type 5 segment is still
    // in place, so a null result shows that the count itself was refused.
    ProfileTestPut32(package, 4, 0x40000000);
    EXPECT_EQ(brak_flexpak_find_segment(5, package.data(), size, &segment_size), nullptr);
}

// ---- registration ----

TEST_F(BrakProfileTest, AddProfileInfo_RegistersTheProfileInTheFirmwaresList) {
    ASSERT_NO_FATAL_FAILURE(Up());
    const std::vector<uint8_t> profile = ProfileTestBuilder{}.Build();
    uint8_t info[BRAK_FLEXPAK_INFO_SIZE];
    // A fill pattern that shows which bytes the call writes and which it leaves alone, as info[25]
    // does below.
    std::memset(info, 0xEE, sizeof(info));
    EXPECT_EQ(brak_flexpak_add_profile_info(&Hw(), profile.data(), static_cast<uint32_t>(profile.size()), info,
                                            kProfileTestTrack),
              BRAK_SUCCESS);
    // The section header inside the buffer has the layout Build uses: type at 4, data offset 16 at
    // 8, data size 48 at 12. 16 + 48 = 64 is both the end stored in bytes 2-3 and the length sent.
    const uint8_t header[16] = {1, 0, 64, 0, 0x10, 0, 0, 0, 16, 0, 0, 0, 48, 0, 0, 0};
    EXPECT_EQ(std::memcmp(info, header, 16), 0);
    EXPECT_EQ(ProfileTestGet32(info + 16), kProfileTestTrack);
    EXPECT_EQ(ProfileTestGet32(info + 20), kProfileTestVersion);
    EXPECT_EQ(info[24], 1);
    EXPECT_EQ(info[25], 0xEE);
    EXPECT_EQ(std::memcmp(info + 32, "test profile", 12), 0);
    EXPECT_EQ(Adapter().LastByOpcode[brak_aqc_opc_write_flexpak].DataLength, 64);

    // A 4-byte count and room for one 48-byte entry. The entry matches the 48 data bytes sent:
    // track ID first, name 16 bytes in.
    std::vector<uint8_t> list(4 + 48, 0);
    ASSERT_EQ(brak_aq_get_flexpak_list(&Hw(), list.data(), static_cast<uint16_t>(list.size()), 0, nullptr),
              BRAK_SUCCESS);
    EXPECT_EQ(ProfileTestGet32(&list[0]), 1u);
    EXPECT_EQ(ProfileTestGet32(&list[4]), kProfileTestTrack);
    EXPECT_EQ(std::memcmp(&list[4 + 16], "test profile", 12), 0);
    // The list's flags byte; the large-buffer flag only above 512 bytes.
    for (const uint16_t size : {512, 513}) {
        std::vector<uint8_t> large(size, 0);
        ASSERT_EQ(brak_aq_get_flexpak_list(&Hw(), large.data(), size, 3, nullptr), BRAK_SUCCESS);
        const emu::EmuBrakDescriptor& sent = Adapter().LastByOpcode[brak_aqc_opc_get_flexpak_list];
        EXPECT_EQ(sent.Flags, BRAK_AQ_FLAG_SI | BRAK_AQ_FLAG_BUF | (size > 512 ? BRAK_AQ_FLAG_LB : 0)) << size;
        EXPECT_EQ(sent.Byte(16), 3) << size;
    }
    // Too small a buffer for the list.
    EXPECT_NE(brak_aq_get_flexpak_list(&Hw(), list.data(), 8, 0, nullptr), BRAK_SUCCESS);
    // A profile too short to hold its name is not read.
    EXPECT_EQ(brak_flexpak_add_profile_info(&Hw(), profile.data(), 79, info, kProfileTestTrack), BRAK_ERR_PARAM);
}

}  // namespace

}  // namespace brakprofile_test
