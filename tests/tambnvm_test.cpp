// The gigabit shared code's generic NVM access on the emulated gigabit adapter's EEPROMs: Microwire
// parts of 64 and 256 words, SPI parts, the EEPROM read register; the checksum, the PBA number, the
// LED word, the protected blocks and the version words. Every poll runs on the virtual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../adapters/module0/mell_api.h"
#include "../adapters/module0/mell_mac.h"
#include "../adapters/module0/mell_nvm.h"
#include "../adapters/module0/mell_tula.h"
#include "emuhost.h"
#include "emupci.h"
#include "support/loglines.h"
#include "support/tambadapter.h"

namespace tambnvm_test {

// Checks the shared NVM code from both ends: a test plants words straight in the emulated
// adapter's store, calls the shared code, and compares what comes back with the model's words,
// registers and counters. The fixture opens a port and puts the Microwire functions in the
// hardware structure; the SPI and EERD tests then swap in their own functions before the first
// access. Faults come from key strings given at open, so a changed part needs a close and a new
// open. The last three tests leave the fixture out and build whole emulated machines to look at
// the model itself.
constexpr uint32_t kEecdRequest = 0x40;

// Holds no state of its own: the helpers reach into the hardware structure and the model of the
// port that is open, so they are of use between an open and its close.
class TambNvmTest : public TambAdapterTest {
protected:
    // Opens the port with the tula group's Microwire set-up, or (spi) the SPI functions with the
    // part's address bits and page.
    void Open(const std::string& keys = "") {
        // An ASSERT inside a helper returns from that helper alone. The wrapper makes Open stop as
        // well, before it touches a port that did not open.
        ASSERT_NO_FATAL_FAILURE(OpenTamb({.Keys = keys}));
        mell_init_mac_ops_generic(&Hw());
        mell_init_nvm_ops_generic(&Hw());
        Hw().nvm.write_delay_ms = 10;
        ASSERT_EQ(mell_init_nvm_params_tula(&Hw()), MELL_SUCCESS);
    }
    // Runs the Microwire set-up first and then overwrites the fields and functions that differ.
    // The order matters: calling Open afterwards would put the Microwire functions back.
    void OpenSpi(const std::string& keys, uint16_t address_bits, uint16_t page) {
        ASSERT_NO_FATAL_FAILURE(Open("eeprom=spi " + keys));
        mell_nvm_info& nvm = Hw().nvm;
        nvm.type = mell_nvm_eeprom_spi;
        nvm.opcode_bits = 8;
        nvm.delay_usec = 1;
        nvm.address_bits = address_bits;
        nvm.page_size = page;
        // The limit is taken from the size of the model's store, so the driver's bounds and the
        // emulated part agree whatever eeprom_words says.
        nvm.word_size = static_cast<uint16_t>(Words().size());
        nvm.ops.read = mell_read_nvm_spi;
        nvm.ops.write = mell_write_nvm_spi;
    }
    // Returns the store by reference. A test can plant a word without a bus cycle and can see what
    // a write by the shared code really left there.
    std::vector<uint16_t>& Words() { return Model().Adapter().NvmWords; }
    // Dereferences the SPI part without a check, so it belongs in tests that opened with
    // eeprom=spi.
    emu::EmuSpiFlash& Spi() { return *Model().Nvm->Spi; }
    // Capture starts just before the callback and the lines are fetched after it, so messages from
    // the open do not mix with those under test.
    std::vector<std::string> Log(const std::function<void()>& run) {
        DebugLogCapture log;
        log.Start(Host->host(), MELL_DEBUG_MESSAGE);
        run();
        return log.Lines(Host->host());
    }
    static bool Has(const std::vector<std::string>& lines, const std::string& text) {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& line) { return line.find(text) != std::string::npos; });
    }
};

TEST_F(TambNvmTest, Words_ReadAndWriteOnEachPartWithTheBoundsRule) {
    struct Case {
        const char* Keys;
        bool Spi;
        uint16_t AddressBits, Page, WordSize;
    };
    for (const Case c : {Case{"", false, 0, 0, 64}, Case{"eeprom_words=256", false, 0, 0, 256},
                         Case{"eeprom_words=256", true, 8, 8, 256},
                         Case{"eeprom_words=1024 eeprom_page=32", true, 16, 32, 1024}}) {
        SCOPED_TRACE(c.Keys);
        if (c.Spi) {
            ASSERT_NO_FATAL_FAILURE(OpenSpi(c.Keys, c.AddressBits, c.Page));
        } else {
            ASSERT_NO_FATAL_FAILURE(Open(c.Keys));
        }
        EXPECT_EQ(Hw().nvm.word_size, c.WordSize);
        const uint16_t last = static_cast<uint16_t>(c.WordSize - 1);
        // The highest word needs all address bits of the part: 63 takes six bits, 255 takes eight.
        // Planting it in the store and reading it through the bus shows that no bit is lost.
        Words()[last] = 0x5AA5;
        uint16_t word = 0;
        EXPECT_EQ(mell_read_nvm(&Hw(), last, 1, &word), MELL_SUCCESS);
        EXPECT_EQ(word, 0x5AA5);

        // Three words written, then read back in one run.
        uint16_t out[3] = {0x1234, 0xBEEF, 0x0001};
        // Words 0x20 to 0x22 are bytes 64 to 69, which fit in one page for both page sizes used
        // here. Bursts that cross a page are left to the page test below.
        ASSERT_EQ(mell_write_nvm(&Hw(), 0x20, 3, out), MELL_SUCCESS);
        EXPECT_EQ(Words()[0x20], 0x1234);
        EXPECT_EQ(Words()[0x22], 0x0001);
        uint16_t in[3] = {};
        EXPECT_EQ(mell_read_nvm(&Hw(), 0x20, 3, in), MELL_SUCCESS);
        EXPECT_EQ(in[1], 0xBEEF);

        // Out of bounds: refused before the EEPROM is asked for.
        const uint32_t grants = Model().Nvm->Grants;
        // An offset equal to the word count is the first one out of range.
        EXPECT_EQ(mell_read_nvm(&Hw(), c.WordSize, 1, &word), MELL_ERR_NVM);
        // The start is valid but the run is not: on 64 words, 63 plus 2 ends at 65. The check has
        // to cover offset and count together.
        EXPECT_EQ(mell_write_nvm(&Hw(), last, 2, out), MELL_ERR_NVM);
        // A count of 0 is an error here, not an empty success.
        EXPECT_EQ(mell_read_nvm(&Hw(), 0, 0, &word), MELL_ERR_NVM);
        EXPECT_EQ(Model().Nvm->Grants, grants);
        // The next case needs a part of another size or kind, which is fixed when the port opens.
        CloseTamb();
    }
}

TEST_F(TambNvmTest, Checksum_UpdateAndValidate) {
    ASSERT_NO_FATAL_FAILURE(Open());
    EXPECT_EQ(mell_validate_nvm_checksum(&Hw()), MELL_SUCCESS);  // the default image
    // Clears words 0 to 0x3E and leaves the old checksum in 0x3F, so the validation below fails
    // until the update rewrites that word.
    std::fill(Words().begin(), Words().begin() + 0x3F, 0);
    Words()[0] = 0x1234;
    EXPECT_EQ(mell_validate_nvm_checksum(&Hw()), MELL_ERR_NVM);
    ASSERT_EQ(mell_update_nvm_checksum(&Hw()), MELL_SUCCESS);
    // The words up to and including 0x3F must add up to 0xBABA in 16 bits. With 0x1234 as the one
    // nonzero word, the checksum is 0xBABA - 0x1234 = 0xA886.
    EXPECT_EQ(Words()[0x3F], 0xA886);
    EXPECT_EQ(mell_validate_nvm_checksum(&Hw()), MELL_SUCCESS);
}

TEST_F(TambNvmTest, Faults_GrantAndMicrowireWrite) {
    // No grant: -1 and the request given back.
    ASSERT_NO_FATAL_FAILURE(Open("eeprom_grant=never"));
    uint16_t word = 0;
    std::vector<std::string> lines = Log([&] { EXPECT_EQ(mell_read_nvm(&Hw(), 0, 1, &word), MELL_ERR_NVM); });
    EXPECT_TRUE(Has(lines, "Could not acquire NVM grant"));
    // Register 0x0010 holds the request bit. Left set after a failure, it would go on claiming the
    // EEPROM.
    EXPECT_EQ(Model().Peek(0x0010) & kEecdRequest, 0u);
    CloseTamb();

    // A Microwire write that never completes.
    ASSERT_NO_FATAL_FAILURE(Open("eeprom_write=never"));
    uint16_t value = 0x4321;
    lines = Log([&] { EXPECT_EQ(mell_write_nvm(&Hw(), 5, 1, &value), MELL_ERR_NVM); });
    EXPECT_TRUE(Has(lines, "NVM Write did not complete"));
    // The model keeps the old word, so the error stands for a write that did not take place.
    EXPECT_NE(Words()[5], 0x4321);
    // The failure comes after the grant this time, and the request must still be dropped on the
    // way out.
    EXPECT_EQ(Model().Peek(0x0010) & kEecdRequest, 0u);
}

TEST_F(TambNvmTest, Faults_SpiStatusAlwaysBusy) {
    // An SPI part that stays busy: 5,000 status reads, then -1.
    ASSERT_NO_FATAL_FAILURE(OpenSpi("eeprom_status=busy", 8, 8));
    uint16_t word = 0;
    const uint64_t start = Now();
    const std::vector<std::string> lines = Log([&] { EXPECT_EQ(mell_read_nvm(&Hw(), 0, 1, &word), MELL_ERR_NVM); });
    EXPECT_TRUE(Has(lines, "SPI NVM Status error"));
    // 0x05 is the SPI read-status opcode, so the count is the number of polls.
    EXPECT_EQ(std::count(Spi().Commands.begin(), Spi().Commands.end(), 0x05), 5000);
    // 5,000 polls of 5 microseconds, times 1,000 for nanoseconds, make 25 ms of virtual time. The
    // bound is a minimum because bus cycles may add to it.
    EXPECT_GE(Now() - start, 5000u * 5 * 1000);
}

TEST_F(TambNvmTest, Spi_NinthAddressBitAndPageBursts) {
    ASSERT_NO_FATAL_FAILURE(OpenSpi("eeprom_words=256", 8, 8));
    uint16_t word = 0;
    // Eight address bits reach bytes 0 to 255, which is words 0 to 127. Words 127 and 128 lie on
    // either side of that limit, at bytes 254 and 256.
    Words()[127] = 0x7F7F;
    Words()[128] = 0x8080;
    ASSERT_EQ(mell_read_nvm(&Hw(), 127, 1, &word), MELL_SUCCESS);
    EXPECT_EQ(word, 0x7F7F);
    EXPECT_EQ(Spi().Commands.back(), 0x03);
    ASSERT_EQ(mell_read_nvm(&Hw(), 128, 1, &word), MELL_SUCCESS);
    EXPECT_EQ(word, 0x8080);
    // Byte address 256 needs a ninth bit, which travels as bit 3 of the opcode: 0x03 | 0x08 =
    // 0x0B.
    EXPECT_EQ(Spi().Commands.back(), 0x0B);

    // Eight words from 124 with 8-byte pages: two bursts split at the page boundaries; the burst at
    // word 128 carries the ninth address bit, so it lands there and not on word 0.
    const uint16_t word0 = Words()[0];
    uint16_t out[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // The reads above have left their opcodes in the record. Clearing both lists lets the counts
    // below stand for this write alone.
    Spi().EepromWrites.clear();
    Spi().Commands.clear();
    ASSERT_EQ(mell_write_nvm(&Hw(), 124, 8, out), MELL_SUCCESS);
    ASSERT_EQ(Spi().EepromWrites.size(), 2u);
    // Word 124 is byte 248, a multiple of 8, so the first burst fills bytes 248 to 255 with four
    // words and the second starts at 256.
    EXPECT_EQ(Spi().EepromWrites[0].Address, 248u);
    EXPECT_EQ(Spi().EepromWrites[0].Bytes, 8u);
    EXPECT_EQ(Spi().EepromWrites[1].Address, 256u);
    EXPECT_EQ(std::count(Spi().Commands.begin(), Spi().Commands.end(), 0x02), 1);
    // The write opcode takes the ninth bit in the same place as the read: 0x02 | 0x08 = 0x0A.
    EXPECT_EQ(std::count(Spi().Commands.begin(), Spi().Commands.end(), 0x0A), 1);
    EXPECT_EQ(Words()[124], 1);
    EXPECT_EQ(Words()[131], 8);
    EXPECT_EQ(Words()[0], word0);
    // A burst running past its page would wrap to the start of that page and overwrite words
    // there.
    EXPECT_EQ(Spi().PageWraps, 0u);
}

TEST_F(TambNvmTest, Eerd_ReadsWordsAndTimesOutAfterItsPolls) {
    ASSERT_NO_FATAL_FAILURE(Open("mac_type=13 eeprom_words=256"));
    // Sets the limit that the refusal below depends on: 200 and 201 are inside it, 256 is the
    // first word outside.
    Hw().nvm.word_size = 256;
    Hw().nvm.ops.read = mell_read_nvm_eerd;
    Words()[200] = 0xC0DE;
    Words()[201] = 0xF00D;
    uint16_t in[2] = {};
    ASSERT_EQ(mell_read_nvm(&Hw(), 200, 2, in), MELL_SUCCESS);
    EXPECT_EQ(in[0], 0xC0DE);
    EXPECT_EQ(in[1], 0xF00D);
    EXPECT_EQ(mell_read_nvm(&Hw(), 256, 1, in), MELL_ERR_NVM);
    // One command per word for the run of two. The refused read at 256 adds none, so the bounds
    // check comes before the register is touched.
    EXPECT_EQ(Model().Nvm->EerdCommands, 2u);
    CloseTamb();

    ASSERT_NO_FATAL_FAILURE(Open("mac_type=13 eerd_fault=never"));
    // The new open has installed the part's usual read function, so the EERD one must be chosen
    // again.
    Hw().nvm.ops.read = mell_read_nvm_eerd;
    const uint64_t start = Now();
    const std::vector<std::string> lines =
        Log([&] { EXPECT_EQ(mell_read_nvm(&Hw(), 3, 1, in), MELL_ERR_NVM); });
    EXPECT_TRUE(Has(lines, "NVM read error: -1"));
    // 100,000 polls of 5 microseconds come to half a second, which passes on the virtual clock
    // without a real wait.
    EXPECT_GE(Now() - start, 100000u * 5 * 1000);
}

TEST_F(TambNvmTest, Reload_ReceiveAddressFromTheNvm) {
    ASSERT_NO_FATAL_FAILURE(Open());
    Words()[0] = 0x1100;
    Words()[1] = 0x3322;
    Words()[2] = 0x5544;
    // The words must be in place before this call, since the reload copies them into the receive
    // address registers.
    mell_reload_nvm(&Hw());
    EXPECT_EQ(Model().Peek(0x5400), 0x33221100u);
    // Each word gives its low byte first, so 0x1100 and 0x3322 combine to 0x33221100. The third
    // word goes into the low half of the next register, where bit 31 marks the address as valid.
    EXPECT_EQ(Model().Peek(0x5404), 0x80005544u);
    EXPECT_EQ(Model().Peek(0x0018) & MELL_CTRL_EXT_EE_RST, 0u);
    EXPECT_EQ(Model().Nvm->Reloads, 1u);
}

TEST_F(TambNvmTest, Pba_NumberTextAndBlocks) {
    ASSERT_NO_FATAL_FAILURE(Open());
    Words()[8] = 0x1234;
    Words()[9] = 0x5678;
    uint8_t text[16] = {};
    ASSERT_EQ(mell_read_pba_string(&Hw(), text, 11), MELL_SUCCESS);
    // The digits of both words in order, 1234 56 78, with a dash and a 0 put in after the sixth.
    // That is 10 characters, and the terminator makes 11.
    EXPECT_STREQ(reinterpret_cast<char*>(text), "123456-078");
    EXPECT_EQ(mell_read_pba_string(&Hw(), text, 10), MELL_ERR_NO_SPACE);
    // The size of 10 is too small as well, so this result shows that the null pointer is checked
    // before the size.
    EXPECT_EQ(mell_read_pba_string(&Hw(), nullptr, 10), MELL_ERR_INVALID_ARGUMENT);
    uint32_t number = 0, length = 0;
    ASSERT_EQ(mell_read_pba_num(&Hw(), &number), MELL_SUCCESS);
    EXPECT_EQ(number, 0x12345678u);
    ASSERT_EQ(mell_read_pba_length(&Hw(), &length), MELL_SUCCESS);
    EXPECT_EQ(length, 11u);
    CloseTamb();

    // A block: the text, its length, and the number refused.
    ASSERT_NO_FATAL_FAILURE(Open("pba=G12345-678"));
    // 0xFAFA in word 8 says that word 9 is a pointer to a block and not part of the number.
    EXPECT_EQ(Words()[8], 0xFAFA);
    ASSERT_EQ(mell_read_pba_length(&Hw(), &length), MELL_SUCCESS);
    // The block is 6 words and counts its own length word. The other 5 hold 10 characters, and the
    // terminator makes 11.
    EXPECT_EQ(length, 11u);
    ASSERT_EQ(mell_read_pba_string(&Hw(), text, length), MELL_SUCCESS);
    EXPECT_STREQ(reinterpret_cast<char*>(text), "G12345-678");
    EXPECT_EQ(mell_read_pba_string(&Hw(), text, length - 1), MELL_ERR_NO_SPACE);
    EXPECT_EQ(mell_read_pba_num(&Hw(), &number), MELL_ERR_NOT_SUPPORTED);
    const uint16_t pointer = Words()[9];
    // The first word of the block is its length, and 0xFFFF is what an erased part reads as. The
    // right length, 6, is put back below because the block transfers need it.
    Words()[pointer] = 0xFFFF;
    EXPECT_EQ(mell_read_pba_string(&Hw(), text, sizeof(text)), MELL_ERR_NVM_PBA_SECTION);
    Words()[pointer] = 6;

    // Raw block transfers: from the NVM into a record, then into an image and back.
    uint16_t block[8] = {};
    // The record points at the local array and does not own it, so changing block[0] later changes
    // what the record would write.
    mell_pba_record record{0, 0, block};
    uint16_t size = 0;
    ASSERT_EQ(mell_get_pba_block_size(&Hw(), nullptr, 0, &size), MELL_SUCCESS);
    EXPECT_EQ(size, 6);
    // Room for 5 words against a block of 6 is refused.
    EXPECT_EQ(mell_read_pba_block(&Hw(), nullptr, 0, 5, &record), MELL_ERR_PARAM);
    ASSERT_EQ(mell_read_pba_block(&Hw(), nullptr, 0, 8, &record), MELL_SUCCESS);
    // The first character sits in the high byte: G is 0x47 and 1 is 0x31.
    EXPECT_EQ(block[1], 0x4731);  // "G1"
    std::vector<uint16_t> image(64, 0xFFFF);
    ASSERT_EQ(mell_write_pba_block(&Hw(), image.data(), 64, &record), MELL_SUCCESS);
    EXPECT_EQ(image[9], pointer);
    EXPECT_TRUE(std::equal(block, block + 6, image.begin() + pointer));
    // A block reaching the image's end, or the NVM's, is refused; so is a length of 0 or 0xFFFF.
    EXPECT_EQ(mell_write_pba_block(&Hw(), image.data(), pointer + 6, &record), MELL_ERR_PARAM);
    // 62 + 6 = 68 runs past the 64 words of the part. Without an image, the limit is the NVM's own
    // size.
    record.word9 = 62;
    EXPECT_EQ(mell_write_pba_block(&Hw(), nullptr, 0, &record), MELL_ERR_PARAM);
    for (const uint16_t bad : {uint16_t{0}, uint16_t{0xFFFF}}) {
        block[0] = bad;
        // word9 is still 62, so 0xFFFF words would not fit either. The section error shows that
        // the length is judged before the range.
        EXPECT_EQ(mell_write_pba_block(&Hw(), image.data(), 64, &record), MELL_ERR_NVM_PBA_SECTION);
    }
    // An image of 9 words ends at word 8 and does not hold the pointer in word 9.
    EXPECT_EQ(mell_read_pba_block(&Hw(), image.data(), 9, 8, &record), MELL_ERR_PARAM);
}

TEST_F(TambNvmTest, Led_DefaultWordAndModes) {
    ASSERT_NO_FATAL_FAILURE(Open());
    uint16_t led = 0;
    for (const uint16_t word : {uint16_t{0}, uint16_t{0xFFFF}}) {
        Words()[4] = word;
        ASSERT_EQ(Hw().nvm.ops.valid_led_default(&Hw(), &led), MELL_SUCCESS);
        EXPECT_EQ(led, MELL_LED_DEFAULT);
    }
    // LED 0 nibble 2 (default, on), LED 1 4 (on, default), LED 2 6 (on, off), LED 3 8 (off, on).
    Words()[4] = 0x8642;
    // Gives each LED byte the value 0xC3, so a byte kept at its default can be told from one set
    // to on (0x0E) or off (0x0F).
    Model().Poke(MELL_LEDCTL, 0xC3C3C3C3);
    ASSERT_EQ(mell_id_led_init_generic(&Hw()), MELL_SUCCESS);
    // Read from the low byte up: LED 0 keeps 0xC3, LEDs 1 and 2 are on, LED 3 is off. Mode 2 below
    // gives on, default, off, on for the same nibbles.
    EXPECT_EQ(Hw().mac.led_control_mode1, 0x0F0E0EC3u);
    EXPECT_EQ(Hw().mac.led_control_mode2, 0x0E0FC30Eu);
}

TEST_F(TambNvmTest, ProtectedBlocks_SignedListedAndMerged) {
    ASSERT_NO_FATAL_FAILURE(Open("eeprom_words=256"));
    // Pointers at 0x30 and 0x31: a signed block at 0x80 (4 words), an unsigned one at 0x90.
    Words()[0x30] = 0x80;
    Words()[0x31] = 0x90;
    Words()[0x80] = MELL_PROTECTED_SIGNATURE;
    Words()[0x81] = 0x0800;
    Words()[0x90] = 0x1111;
    // Sizes start at 0 because the lookup finds them. The entry for 0x31 leads to a block without
    // the signature and must drop out of the result.
    mell_protected_block table[3] = {
        {.word = 0x30, .kind = 0x1000, .is_pointer = 1, .offset = 0, .size = 0, .mask = 0xFFFF, .buffer = nullptr},
        {.word = 0x31, .kind = 0x1000, .is_pointer = 1, .offset = 0, .size = 0, .mask = 0xFFFF, .buffer = nullptr},
        {.word = 0x32, .kind = 0x1000, .is_pointer = 1, .offset = 0, .size = 0, .mask = 0xFFFF, .buffer = nullptr},
    };
    uint16_t count = 0;
    // With no output array the call just counts, which tells a caller how much room the second
    // call needs.
    ASSERT_EQ(mell_get_protected_blocks_from_table(&Hw(), table, 3, nullptr, &count, 0x1000, nullptr, 0), MELL_SUCCESS);
    EXPECT_EQ(count, 1);
    mell_protected_block found[1] = {};
    ASSERT_EQ(mell_get_protected_blocks_from_table(&Hw(), table, 3, found, &count, 0x1000, nullptr, 0), MELL_SUCCESS);
    EXPECT_EQ(found[0].word, 0x30u);
    EXPECT_EQ(found[0].size, 4u);
    // No table entry has this kind. Finding nothing is a success with a count of 0, not an error.
    EXPECT_EQ(mell_get_protected_blocks_from_table(&Hw(), table, 3, nullptr, &count, 0x80, nullptr, 0), MELL_SUCCESS);
    EXPECT_EQ(count, 0);

    // Saved, then merged back under the mask into an image and into the NVM.
    uint16_t saved[4] = {};
    found[0].buffer = saved;
    found[0].offset = 0;
    ASSERT_EQ(mell_read_protected_blocks(&Hw(), found, 1, nullptr, 0), MELL_SUCCESS);
    EXPECT_EQ(saved[1], 0x0800);
    saved[2] = 0xABCD;
    // Mask bits that are set come from the saved copy and the others are kept: 0x1200 with the low
    // byte of 0xABCD gives 0x12CD.
    found[0].mask = 0x00FF;
    Words()[0x82] = 0x1200;
    std::vector<uint16_t> image(256, 0);
    image[0x30] = 0x80;  // with an image the pointer is the image's
    ASSERT_EQ(mell_write_protected_blocks(&Hw(), found, 1, image.data(), 256), MELL_SUCCESS);
    // The image held 0 here, so the upper byte 0x12 can only have come from the NVM. The kept bits
    // are the part's current ones even when the result goes to an image.
    EXPECT_EQ(image[0x82], 0x12CD);
    EXPECT_EQ(Words()[0x82], 0x1200);
    ASSERT_EQ(mell_write_protected_blocks(&Hw(), found, 1, nullptr, 0), MELL_SUCCESS);
    EXPECT_EQ(Words()[0x82], 0x12CD);
    // The block takes words 0x80 to 0x83, so the image would need 0x84 words.
    EXPECT_EQ(mell_write_protected_blocks(&Hw(), found, 1, image.data(), 0x83), MELL_ERR_INVALID_ARGUMENT);
    // A descriptor without a buffer refuses the whole call.
    mell_protected_block two[2] = {found[0], found[0]};
    two[1].buffer = nullptr;
    // The first descriptor is complete, so the call must look at both before it reports success.
    EXPECT_EQ(mell_read_protected_blocks(&Hw(), two, 2, nullptr, 0), MELL_ERR_INVALID_ARGUMENT);
}

TEST_F(TambNvmTest, Version_EtrackAndImageVersion) {
    struct Case {
        uint32_t MacType;
        uint16_t Word5, Word42, Word43;
        uint32_t Etrack;
        uint16_t Major, Minor, Build;
    };
    ASSERT_NO_FATAL_FAILURE(Open("eeprom_words=256"));
    // Word 0x43 picks the layout. With 8 as its top digit it is the upper half of the track id,
    // and the minor version is read as decimal digits: 0x23 becomes 23. With 0x1234 the halves
    // swap and word 5 splits into 1, 0x23 and 4. In 0x3045 the second digit is 0, so the minor is
    // the low byte, 45. A top digit of 9 gives no track id, and MAC type 4 reports zeros
    // throughout.
    for (const Case c : {Case{31, 0x1234, 0x4567, 0x8123, 0x81234567, 1, 23, 0},
                         Case{31, 0x1234, 0x4567, 0x1234, 0x45671234, 1, 0x23, 4},
                         Case{31, 0x3045, 0x0001, 0x8000, 0x80000001, 3, 45, 0},
                         Case{31, 0x2034, 0x4567, 0x9234, 0, 2, 3, 4}, Case{4, 0x1234, 0x4567, 0x8123, 0, 0, 0, 0}}) {
        SCOPED_TRACE(c.MacType);
        // Changes the type in the hardware structure alone, so one open port can stand in for
        // several controllers.
        Hw().mac.type = c.MacType;
        Words()[5] = c.Word5;
        Words()[0x42] = c.Word42;
        Words()[0x43] = c.Word43;
        mell_nvm_version version{};
        mell_read_nvm_version_info(&Hw(), &version);
        EXPECT_EQ(version.etrack_id, c.Etrack);
        EXPECT_EQ(version.major, c.Major);
        EXPECT_EQ(version.minor, c.Minor);
        EXPECT_EQ(version.build, c.Build);
    }
    // The option-ROM version of MAC type 34 from the block at word 0x3D.
    Hw().mac.type = 34;
    // The word holds the block's start, so the version words lie at 0x40 + 0x83 = 0xC3 and 0xC4,
    // inside the 256 words.
    Words()[0x3D] = 0x40;
    Words()[0x40 + 0x84] = 0x0507;
    Words()[0x40 + 0x83] = 0x0203;
    mell_nvm_version version{};
    mell_read_nvm_version_info(&Hw(), &version);
    EXPECT_EQ(version.orom_valid, 1);
    EXPECT_EQ(version.orom_major, 2);
    // The build straddles two words: the low byte of 0x0203 is its upper half and the high byte of
    // 0x0507 its lower half. The bytes left over are the major version, 2, and the patch, 7.
    EXPECT_EQ(version.orom_build, 0x0305);
    EXPECT_EQ(version.orom_patch, 7);
}

// Function 1 of a card sharing one address reloads it with bit 0 of the last byte flipped.
TEST(TambNvmModelTest, Reload_SecondPortFlipsTheLastBit) {
    TestHost host(std::string(kTambFunction) +
                  "\nfunction 0:3:0.1 vendor=0x7A4E device=0x0A04 model=tamb bar0=mem32:0xF0200000:0x20000\n");
    auto& bus = host.host().Component<emu::EmuPciBus>();
    auto& port1 = static_cast<emu::EmuTambModel&>(*bus.Find(0, 3, 0, 1)->Model);
    port1.Adapter().NvmWords[2] = 0x5544;
    // Writes the reset bit straight to the model, as there is no opened port or shared code in
    // this test.
    port1.WriteDword(0x0018, MELL_CTRL_EXT_EE_RST);
    // The last address byte is the upper half of word 2, so 0x55 becomes 0x54 and the low byte
    // 0x44 stays.
    EXPECT_EQ(port1.Peek(0x5404), 0x80005444u);
}

// A word written through EEWR is in the adapter's store for the next run.
TEST(TambNvmModelTest, Store_WrittenWordKeptForTheNextRun) {
    TestHost dir;
    // Each call builds a host and destroys it on return, while the directory outlives both calls.
    // The second run can therefore get the word from the stored files alone.
    auto run = [&](uint32_t write) {
        emu::EmuHostOptions options;
        options.Root = dir.Directory() / "root";
        options.WorkingDirectory = dir.Directory() / "work";
        options.MachineText = std::string(kTambFunction) + " mac_type=13\n";
        std::string error;
        std::unique_ptr<emu::EmuHost> host = emu::EmuHost::Create(options, &error);
        EXPECT_NE(host, nullptr) << error;
        // EXPECT does not stop the run, and ASSERT cannot be used in a lambda that returns a
        // value, so a failed creation has to leave here before the pointer is used.
        if (host == nullptr) return uint16_t{0};
        auto& model = static_cast<emu::EmuTambModel&>(*host->Component<emu::EmuPciBus>().Find(0, 3, 0, 0)->Model);
        if (write != 0) model.WriteDword(0x102C, write);
        return model.Adapter().Word(5);
    };
    // The data is in the upper 16 bits, the word number starts at bit 2 and bit 0 starts the
    // write: 5 << 2 | 1 is 0x15, so the register gets 0x12340015.
    EXPECT_EQ(run(0x12340000 | 5 << 2 | 1), 0x1234);
    EXPECT_EQ(run(0), 0x1234);
}

// Parts the line cannot have refuse it.
TEST(TambNvmModelTest, Keys_ImpossiblePartsRefuseTheLine) {
    TestHost dir;
    // The third line asks for 1,024 words, or 2,048 bytes, with 8 address bits. Even with the
    // ninth bit these reach 512 bytes.
    for (const char* keys : {"eeprom=flashy", "eeprom_words=512", "eeprom=spi eeprom_words=1024 eeprom_address_bits=8",
                             "eeprom=spi eeprom_page=16", "nvm_fc=rx", "pba=0x1G", "serdes_amplitude=16",
                             "pba=ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"}) {
        emu::EmuHostOptions options;
        options.Root = dir.Directory() / "root";
        options.WorkingDirectory = dir.Directory() / "work";
        options.MachineText = std::string(kTambFunction) + " " + keys + "\n";
        std::string error;
        EXPECT_EQ(emu::EmuHost::Create(options, &error), nullptr) << keys;
    }
}

}  // namespace tambnvm_test
