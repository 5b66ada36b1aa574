// The newest 10G generation's (Ruvik) preserved-fields area and factory-settings area through module 3
// on the emulated adapter: the TLV walk over a buffer, the area's pointer and length checks on the
// adapter and in a shadow-RAM bank held in memory, TLV offsets, sizes and lists, the factory-settings
// search and the PFA checksum of an update image.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../adapters/module3/dravo_i.h"
#include "../adapters/module3/dravo_ruvik_pfa.h"
#include "devices/dravo/dravomodel.h"
#include "devices/dravo/dravoruvik.h"
#include "devices/halv/halvstate.h"
#include "kop.h"
#include "support/dravomodule.h"

namespace dravo_ruvik_pfa_test {

namespace {

constexpr uint16_t kRuvikDevice = 0x30A0;
constexpr uint32_t kPfa = 0x600;  // the emulated image's PFA
// These are the log categories that OpenRuvik switches on. The tests that look for an error line
// in DebugLog() depend on them being in the mask.
constexpr uint32_t kLog = KOP_DEBUG_FLASH | KOP_DEBUG_EEPROM;
// The emulated PFA's records in order, and where their values start.
constexpr uint32_t kMacValue = kPfa + 3, kSerialValue = kMacValue + 84 + 2, kMinSrevValue = kSerialValue + 4 + 2,
                   kNetlistValue = kMinSrevValue + 5 + 2, kChecksumValue = kNetlistValue + 3 + 2;

class RuvikPfaTest : public DravoModuleTest {
protected:
    uint32_t OpenRuvik(const std::string& keys = "") {
        return OpenModule({.Device = kRuvikDevice, .Keys = keys, .DebugMask = kLog});
    }
    emu::EmuHalvAdapter& Firmware() { return Model().Ruvik->Adapter(); }
    // This is a reference into the emulated adapter's own shadow RAM, indexed by word. Tests that
    // hand it over as an image copy it first.
    std::vector<uint16_t>& Sr() { return Firmware().ShadowRam; }
    bool Logged(const std::string& line) { return DebugLog().find(line) != std::string::npos; }
    // The checks read the state of the open adapter, so tests call this before CloseModule().
    void ExpectNothingHeld() {
        EXPECT_EQ(State()->tools_aci_nesting, 0);
        EXPECT_FALSE(State()->flash_ownership_taken);
    }
    // The valid bank's words of a flash copy.
    static uint16_t Word(const std::vector<uint8_t>& image, uint32_t bank, uint32_t word) {
        // The bank is a byte offset and the word an index of 16-bit units, stored low byte first.
        // Bank 0x10000 and word 0x600 give bytes 0x10C00 and 0x10C01.
        return static_cast<uint16_t>(image[bank + 2 * word] | image[bank + 2 * word + 1] << 8);
    }
};

// ---- the walk over a buffer ----

TEST_F(RuvikPfaTest, Search_InABuffer) {
    ASSERT_EQ(OpenRuvik(), KOP_SUCCESS);
    const struct {
        const char* Name;
        // Word 0 is the area's length in words and counts itself. Records follow as type, value
        // length and value. In the second case the first record has its type at 1, length at 2 and
        // one value word at 3, so the next type is at 4 and its value at 6.
        std::vector<uint16_t> Area;
        // The type is wider than a record's type word so that a case can pass 0x1010F, which has
        // to match a stored 0x10F.
        uint32_t Type;
        uint32_t Status;
        // Index of the value's first word, counted from the length word; 0 is expected on failure.
        // The 0xFFFF case guards against 16-bit wrap: the next record would be at 3 + 0xFFFF =
        // 0x10002, and cut to 16 bits that is 2. A walk going on from there would read an empty
        // record, reach 0x10F at 4 and wrongly succeed.
        uint16_t Index;
    } cases[] = {
        {"one record", {6, 0x10F, 3, 1, 2, 3}, 0x10F, KOP_SUCCESS, 3},
        {"the second record", {8, 0x3F, 1, 0xAAAA, 0x10F, 2, 1, 2}, 0x10F, KOP_SUCCESS, 6},
        {"an empty record at the end", {4, 0x3F, 0, 0}, 0x3F, KOP_SUCCESS, 3},
        {"no records", {2, 0x10F}, 0x10F, KOP_EEPROM_IMAGE_BAD, 0},
        {"a value running past the area", {5, 0x10F, 3, 1, 2}, 0x10F, KOP_EEPROM_IMAGE_BAD, 0},
        {"the next length word past the area", {5, 0x3F, 1, 0xAAAA, 0x10F}, 0x10F, KOP_EEPROM_IMAGE_BAD, 0},
        {"a long first record hides the rest", {8, 0x3F, 0xFFFF, 0, 0x10F, 1, 1, 0}, 0x10F, KOP_EEPROM_IMAGE_BAD, 0},
        {"the type compared in 16 bits", {4, 0x10F, 1, 7}, 0x1010F, KOP_SUCCESS, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<uint16_t> area = c.Area;
        // Starting from a value no case expects shows that a failed search writes 0 itself and
        // doesn't leave the caller's index as it was.
        uint16_t index = 0xDEAD;
        EXPECT_EQ(KopFindPfaSubmoduleOffsetInBuffer(Handle, c.Type, area.data(), static_cast<uint16_t>(area.size()),
                                                    &index),
                  c.Status);
        EXPECT_EQ(index, c.Index);
        uint16_t* value = nullptr;
        uint16_t length = 0xDEAD;
        EXPECT_EQ(KopFindPfaSubmoduleInBuffer(Handle, c.Type, area.data(), static_cast<uint16_t>(area.size()), &value,
                                              &length),
                  c.Status);
        if (c.Status == KOP_SUCCESS) {
            // The value is handed out as a pointer into the caller's area, not as a copy, so it
            // lasts only as long as that buffer. Its length is the word just before it.
            EXPECT_EQ(value, area.data() + c.Index);
            EXPECT_EQ(length, area[c.Index - 1]);
        }
    }
    // The area really holds a record of type 0xFFFF. An absent type would answer
    // KOP_EEPROM_IMAGE_BAD, while the calls below expect KOP_INVALID_PARAMETER.
    uint16_t area[] = {4, 0xFFFF, 1, 0};
    uint16_t length = 0;
    EXPECT_EQ(_KopRuvikFindPfaSubmoduleInBuffer(Handle, 0xFFFF, area, 4, nullptr, &length), KOP_INVALID_PARAMETER);
    EXPECT_EQ(_KopRuvikFindPfaSubmoduleInBuffer(Handle, 0x3F, nullptr, 4, nullptr, &length), KOP_INVALID_PARAMETER);
    uint16_t index = 0xDEAD;
    EXPECT_EQ(_KopRuvikFindPfaSubmoduleOffsetInBuffer(Handle, 0x3F, area, 0, &index), KOP_INVALID_PARAMETER);
    // Even a call refused for its zero size clears the index.
    EXPECT_EQ(index, 0);
}

// ---- the area's place ----

TEST_F(RuvikPfaTest, PointerAndLengthNotSet) {
    ASSERT_EQ(OpenRuvik(), KOP_SUCCESS);
    const struct {
        uint16_t Pointer;
        uint16_t Length;
        // The word count passed to the calls; the vector behind it keeps 0x200 words. A count of
        // 64 ends at word 0x3F, one short of the pointer word 0x40, and a count of 0x100 ends one
        // short of the length word at 0x100.
        uint32_t Words;  // of the image
        uint32_t Status;
        const char* Line;
    } cases[] = {
        {0, 6, 0x200, KOP_EEPROM_IMAGE_BAD, "ERROR: PFA pointer is not set"},
        {0x7FFF, 6, 0x200, KOP_EEPROM_IMAGE_BAD, "ERROR: PFA pointer is not set"},
        {0xFFFF, 6, 0x200, KOP_EEPROM_IMAGE_BAD, "ERROR: PFA pointer is not set"},
        {0x100, 0, 0x200, KOP_EEPROM_IMAGE_BAD, "ERROR: PFA size is not set"},
        {0x100, 0xFFFF, 0x200, KOP_EEPROM_IMAGE_BAD, "ERROR: PFA size is not set"},
        {0x100, 6, 64, KOP_EEPROM_INDEX_BAD_OUT_RANGE, "Can't read PFA offset"},    // no pointer word
        {0x100, 6, 0x100, KOP_EEPROM_INDEX_BAD_OUT_RANGE, "Can't read PFA offset"},  // no length word
        {0x100, 6, 0x200, KOP_SUCCESS, nullptr},
    };
    std::string lines;  // each case's line, the log read once at the end
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.Pointer) + "/" + std::to_string(c.Length) + "/" + std::to_string(c.Words));
        std::vector<uint16_t> image(0x200, 0);
        image[0x40] = c.Pointer;
        image[0x100] = c.Length;
        uint16_t length = 0;
        EXPECT_EQ(KopGetPfa(Handle, image.data(), c.Words, &length, nullptr), c.Status);
        // The record list has to pass the same pointer and length checks as the area itself, so
        // each case expects one status from both calls.
        uint32_t count = 0;
        EXPECT_EQ(KopGetTlvsFromPfa(Handle, image.data(), c.Words, &count, nullptr), c.Status);
        if (c.Line != nullptr) lines += std::string(c.Line) + "\n";
    }
    const std::string log = DebugLog();
    // Each stored line ends in a newline, so the loop stops after the last one. Lines shared by
    // several cases can match the same log text: this proves that a message appeared, not how
    // often.
    for (size_t at = 0, end = 0; (end = lines.find('\n', at)) != std::string::npos; at = end + 1) {
        EXPECT_NE(log.find(lines.substr(at, end - at)), std::string::npos) << lines.substr(at, end - at);
    }
    CloseModule();
    // On the adapter.
    ASSERT_EQ(OpenRuvik("sr_0x40=0x7FFF"), KOP_SUCCESS);
    uint32_t offset = 0;
    // A null image with zero words makes the call read the adapter's shadow RAM, where the key has
    // replaced the pointer word.
    EXPECT_EQ(KopGetTlvOffset(Handle, 0x10F, nullptr, 0, &offset), KOP_EEPROM_IMAGE_BAD);
    EXPECT_TRUE(Logged("ERROR: PFA pointer is not set"));
    ExpectNothingHeld();
}

TEST_F(RuvikPfaTest, GetPfa_CopiesOnlyIntoRoomEnough) {
    ASSERT_EQ(OpenRuvik(), KOP_SUCCESS);
    uint16_t length = 0;
    // Without an output buffer the call only reports the length, which includes the length word
    // itself.
    ASSERT_EQ(KopGetPfa(Handle, nullptr, 0, &length, nullptr), KOP_SUCCESS);
    ASSERT_EQ(length, Sr()[kPfa]);
    // One word more than the area needs, filled with a pattern, so that a write past the end shows
    // up.
    std::vector<uint16_t> words(length + 1, 0x5A5A);
    // The length goes in as the room available and comes back as the room needed. One word short,
    // nothing is copied, not even a part, and the corrected value serves as the room for the next
    // call.
    uint16_t room = static_cast<uint16_t>(length - 1);
    EXPECT_EQ(KopGetPfa(Handle, nullptr, 0, &room, words.data()), KOP_NOT_ENOUGH_SPACE);
    EXPECT_EQ(room, length);
    EXPECT_EQ(words, std::vector<uint16_t>(length + 1, 0x5A5A));
    ASSERT_EQ(KopGetPfa(Handle, nullptr, 0, &room, words.data()), KOP_SUCCESS);
    EXPECT_EQ(std::vector<uint16_t>(words.begin(), words.begin() + length),
              std::vector<uint16_t>(Sr().begin() + kPfa, Sr().begin() + kPfa + length));
    EXPECT_EQ(words[length], 0x5A5A);
    ExpectNothingHeld();
}

// ---- records on the adapter and in an image ----

TEST_F(RuvikPfaTest, RecordOffsetsAndSizes) {
    ASSERT_EQ(OpenRuvik(), KOP_SUCCESS);
    std::vector<uint16_t> bank(Sr().begin(), Sr().end());
    // Offsets count from the start of the shadow RAM, not of the area. The first value is at 0x603
    // and takes 84 words, so the next type is at 0x657 and its value at 0x659.
    const struct {
        uint16_t Type;
        uint32_t Offset;
        uint16_t Size;
    } cases[] = {{0x10F, kMacValue, 84},
                 {0x133, kSerialValue, 4},
                 {0x130, kMinSrevValue, 5},
                 {0x146, kNetlistValue, 3},
                 {0x3F, kChecksumValue, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Type);
        // The cast is needed because a braced list must have one element type, and a bare nullptr
        // beside a uint16_t* would not compile. Both sources have to give the same answers.
        for (uint16_t* image : {static_cast<uint16_t*>(nullptr), bank.data()}) {
            const uint32_t words = image == nullptr ? 0 : static_cast<uint32_t>(bank.size());
            uint32_t offset = 0;
            EXPECT_EQ(KopGetTlvOffset(Handle, c.Type, image, words, &offset), KOP_SUCCESS);
            EXPECT_EQ(offset, c.Offset);
            uint16_t size = 0;
            EXPECT_EQ(KopGetTlvSize(Handle, c.Type, image, words, &size), KOP_SUCCESS);
            EXPECT_EQ(size, c.Size);
        }
    }
    uint32_t offset = 0;
    EXPECT_EQ(KopGetTlvOffset(Handle, 0x134, nullptr, 0, &offset), KOP_EEPROM_IMAGE_BAD);
    EXPECT_TRUE(Logged("There is no such section in PFA. "));
    ExpectNothingHeld();
}

TEST_F(RuvikPfaTest, ALengthSixArea_ValueAtPointerPlusThree) {
    // One length word, two header words and three value words make exactly six, so the record ends
    // where the area does.
    ASSERT_EQ(OpenRuvik("sr_0x600=6 sr_0x601=0x10F sr_0x602=3"), KOP_SUCCESS);
    uint32_t offset = 0;
    ASSERT_EQ(KopGetTlvOffset(Handle, 0x10F, nullptr, 0, &offset), KOP_SUCCESS);
    EXPECT_EQ(offset, kPfa + 3);
    // The records past the six words are outside the area now.
    EXPECT_EQ(KopGetTlvOffset(Handle, 0x133, nullptr, 0, &offset), KOP_EEPROM_IMAGE_BAD);
}

TEST_F(RuvikPfaTest, RecordList) {
    ASSERT_EQ(OpenRuvik(), KOP_SUCCESS);
    uint32_t count = 0;
    ASSERT_EQ(KopGetTlvsFromPfa(Handle, nullptr, 0, &count, nullptr), KOP_SUCCESS);
    EXPECT_EQ(count, 5u);
    std::vector<uint32_t> types(5, 0);
    // The count of five from the first call goes back in as the room in the types array.
    ASSERT_EQ(KopGetTlvsFromPfa(Handle, nullptr, 0, &count, types.data()), KOP_SUCCESS);
    EXPECT_EQ(types, (std::vector<uint32_t>{0x10F, 0x133, 0x130, 0x146, 0x3F}));
    // Room for two: the first two are stored, the whole count given.
    std::vector<uint32_t> few(3, 0);
    // The vector has a third element beyond the stated room, and it must stay 0.
    count = 2;
    EXPECT_EQ(KopGetTlvsFromPfa(Handle, nullptr, 0, &count, few.data()), KOP_NOT_ENOUGH_SPACE);
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(few, (std::vector<uint32_t>{0x10F, 0x133, 0}));
    // An area of its length word and one more word has none.
    std::vector<uint16_t> image(0x200, 0);
    image[0x40] = 0x100;
    image[0x100] = 2;
    // The old 7 must be overwritten. An area without records is a success with count 0 here, while
    // a search in one fails.
    count = 7;
    EXPECT_EQ(KopGetTlvsFromPfa(Handle, image.data(), 0x200, &count, nullptr), KOP_SUCCESS);
    EXPECT_EQ(count, 0u);
}

// ---- the factory-settings area ----

TEST_F(RuvikPfaTest, FactorySettings_RecordOffset) {
    const struct {
        const char* Keys;
        uint32_t Status;
        // With bit 15 of word 0x61 set, the rest counts sectors of 0x800 words: 0x8003 gives
        // 0x1800, and the first value is three words on. With it clear, 0x0700 is the word offset
        // itself. In the default case the 0xA5 words from 0x803 end before 0x8A8, where the next
        // record starts, so its value is at 0x8AA.
        uint32_t Offset;
    } cases[] = {
        // Sector 1; the manufacturing record (0xA5 words) comes first once manufacturing is done.
        {"", KOP_SUCCESS, 0x800 + 3 + 0xA5 + 2},
        {"eom=0", KOP_SUCCESS, 0x803},
        {"shadow_size_code=4 sr_0x61=0x8003 sr_0x1800=6 sr_0x1801=0x146 sr_0x1802=3", KOP_SUCCESS, 0x1803},
        {"sr_0x61=0x0700 sr_0x700=6 sr_0x701=0x146 sr_0x702=3", KOP_SUCCESS, 0x703},  // a word offset
        {"sr_0x61=0x7FFF", KOP_EEPROM_IMAGE_BAD, 0},
        {"sr_0x62=0xF000", KOP_EEPROM_IMAGE_BAD, 0},  // bits 11:0 hold the sectors
        {"sr_0x62=0x0FFF", KOP_EEPROM_IMAGE_BAD, 0},
        {"eom=0 sr_0x801=0x147", KOP_EEPROM_IMAGE_BAD, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        ASSERT_EQ(OpenRuvik(c.Keys), KOP_SUCCESS);
        uint32_t offset = 0;
        EXPECT_EQ(_KopRuvikGetFactorySettingsTlvOffset(Handle, 0x146, &offset), c.Status);
        EXPECT_EQ(offset, c.Offset);
        ExpectNothingHeld();
        CloseModule();
    }
}

// ---- the checksum of an image ----

TEST_F(RuvikPfaTest, ImageChecksum_MakesTheAreaSumToBaba) {
    for (const char* keys : {"", "valid_bank=1"}) {
        SCOPED_TRACE(keys);
        ASSERT_EQ(OpenRuvik(keys), KOP_SUCCESS);
        // Byte offset of the valid bank: each bank is half of the 0x20000-byte image.
        const uint32_t bank = std::string(keys).empty() ? 0 : 0x10000;
        std::vector<uint8_t> image(0x20000);
        Firmware().Flash.ReadRange(0, image.data(), image.size());
        // Adds up the area's words modulo 0x10000, with the length word and the checksum word
        // included.
        const auto sum = [&]() {
            uint16_t total = 0;
            for (uint32_t i = 0; i < Word(image, bank, kPfa); ++i) {
                total = static_cast<uint16_t>(total + Word(image, bank, kPfa + i));
            }
            return total;
        };
        EXPECT_EQ(sum(), KOP_RUVIK_PFA_CHECKSUM_BASE);  // as the adapter keeps it
        // The XOR raises the word by exactly 0x11 only while bits 0 and 4 of this byte are clear.
        // The last check relies on that: the checksum has to drop by the same 0x11, wrapping below
        // zero if need be.
        image[bank + 2 * kMacValue] ^= 0x11;
        const uint16_t before = Word(image, bank, kChecksumValue);
        ASSERT_EQ(_KopRuvikUpdateChecksumInBuffer(Handle, image.data(), static_cast<uint32_t>(image.size())),
                  KOP_SUCCESS);
        EXPECT_EQ(sum(), KOP_RUVIK_PFA_CHECKSUM_BASE);
        EXPECT_EQ(Word(image, bank, kChecksumValue), static_cast<uint16_t>(before - 0x11));
        CloseModule();
    }
}

TEST_F(RuvikPfaTest, ImageChecksum_OfAnAreaAlreadyAtBabaIsZero) {
    ASSERT_EQ(OpenRuvik(), KOP_SUCCESS);
    // Bank 0 only (marked valid); a PFA of a word summing to 0xBABA with its length word.
    std::vector<uint8_t> image(0x10000, 0);
    image[0] = 0x40;
    // Writes a word low byte first, the order in which Word() reads it back from bank 0.
    const auto put = [&](uint32_t word, uint16_t value) {
        image[2 * word] = static_cast<uint8_t>(value);
        image[2 * word + 1] = static_cast<uint8_t>(value >> 8);
    };
    put(0x40, 0x100);
    // Five words, 0x100 to 0x104. The checksum record takes 0x101 to 0x103, and the last word is
    // too short to be a record but still counts in the sum.
    put(0x100, 5);
    put(0x101, 0x3F);
    put(0x102, 1);
    put(0x103, 0x1234);  // the checksum word: left out of the sum
    // The value is 0xBABA - 0x45 = 0xBA75, so the other words already reach the base and the
    // checksum must become 0. The 0x1234 put there before shows that the 0 was really written.
    put(0x104, static_cast<uint16_t>(0xBABA - 5 - 0x3F - 1));
    ASSERT_EQ(_KopRuvikUpdateChecksumInBuffer(Handle, image.data(), 0x10000), KOP_SUCCESS);
    EXPECT_EQ(Word(image, 0, 0x103), 0);
    EXPECT_EQ(_KopRuvikUpdateChecksumInBuffer(Handle, nullptr, 0x10000), KOP_INVALID_PARAMETER);
    // Without a checksum record.
    put(0x101, 0x10F);
    // Only the record's type has changed; pointer, lengths and bank mark still hold, so the
    // failure comes from the search for the checksum record.
    EXPECT_EQ(_KopRuvikUpdateChecksumInBuffer(Handle, image.data(), 0x10000), KOP_EEPROM_IMAGE_BAD);
    EXPECT_TRUE(Logged("ERROR: Failed to get Checksum offset"));
}

}  // namespace

}  // namespace dravo_ruvik_pfa_test
