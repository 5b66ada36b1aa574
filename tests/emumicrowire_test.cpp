// The kit's Microwire EEPROM, driven pin by pin: reads (the dummy bit, sequential words), writes
// only after the erase/write enable, ready low while a write completes in virtual time, the disable,
// and a write that never completes.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "devices/emumicrowire.h"
#include "emuhost.h"
#include "support/testhost.h"

namespace emumicrowire_test {

// Every word starts as 0xFFFF, so a refused or unfinished write shows as a word still at 0xFFFF.
// The 256 words cover the larger chip the tests build; the index is not checked here.
struct Cells final : emu::EmuMicrowireCells {
    std::vector<uint16_t> Words = std::vector<uint16_t>(256, 0xFFFF);
    uint16_t Read(uint32_t word) override { return Words[word]; }
    void Write(uint32_t word, uint16_t value) override { Words[word] = value; }
};

class EmuMicrowireTest : public ::testing::Test {
protected:
    // Store is not reset, so contents written through one chip are still there for the next one a
    // test makes.
    void Make(uint32_t words, uint32_t address_bits) {
        Bench = std::make_unique<TestHost>("machine name=bench\n");
        Chip = std::make_unique<emu::EmuMicrowireEeprom>(Bench->host(), emu::EmuMicrowireConfig{words, address_bits, 5000},
                                                          Store);
    }
    emu::EmuHost& Host() { return Bench->host(); }
    void Select() { Chip->SetPins(true, false, false); }
    void Deselect() { Chip->SetPins(false, false, false); }
    // Highest bit first: 0b10 with a count of 2 sends 1, then 0. The data level is set while the
    // clock is low and held over the rise, so it is already stable at the edge.
    void Bits(uint32_t value, uint32_t count) {
        for (uint32_t i = count; i-- > 0;) {
            const bool bit = ((value >> i) & 1) != 0;
            Chip->SetPins(true, false, bit);
            Chip->SetPins(true, true, bit);
        }
        // Ends with the clock low and select still high, so the frame stays open and the next call
        // begins with a fresh rising edge.
        Chip->SetPins(true, false, false);
    }
    // Each bit is read after the rise, and the clock is left low again. Calls can therefore follow
    // one another within one selected frame, which a sequential read relies on.
    uint16_t In() {
        uint16_t value = 0;
        for (int i = 0; i < 16; ++i) {
            Chip->SetPins(true, true, false);
            value = static_cast<uint16_t>(value << 1 | (Chip->DataOut() ? 1 : 0));
            Chip->SetPins(true, false, false);
        }
        return value;
    }
    // One command frame: start bit, opcode, address.
    void Command(uint32_t opcode, uint32_t address) {
        // Select stays high on return: the caller clocks data in or out and then deselects. With 6
        // address bits the frame is 1 + 2 + 6 = 9 clocks.
        Select();
        Bits(1, 1);
        Bits(opcode, 2);
        Bits(address, Chip->Config().AddressBits);
    }
    void Enable(bool on) {
        const uint32_t bits = Chip->Config().AddressBits;
        // Opcode 00 is told apart by the top two address bits: 11 enables, 00 disables. For 6 bits
        // the enable address is 0x30, for 8 bits 0xC0.
        Command(0b00, (on ? 0b11u : 0u) << (bits - 2));
        Deselect();
    }
    void Write(uint32_t address, uint16_t value) {
        Command(0b01, address);
        Bits(value, 16);
        Deselect();
    }

    std::unique_ptr<TestHost> Bench;
    Cells Store;
    std::unique_ptr<emu::EmuMicrowireEeprom> Chip;  // after Bench: goes first
};

TEST_F(EmuMicrowireTest, Read_DummyBitThenWordsInSequence) {
    for (const uint32_t bits : {6u, 8u}) {
        SCOPED_TRACE(bits);
        Make(bits == 6 ? 64 : 256, bits);
        // Starting at the last word (63 or 255) makes the second read cross the end of the array.
        const uint32_t last = Chip->Config().Words - 1;
        Store.Words[last] = 0xA55A;
        Store.Words[0] = 0x0F0F;
        Command(0b10, last);
        // The dummy bit is already out after the last address clock, so the 16 clocks of In carry
        // data alone.
        EXPECT_FALSE(Chip->DataOut());  // the dummy 0
        EXPECT_EQ(In(), 0xA55A);
        EXPECT_EQ(In(), 0x0F0F);  // on past the last word to the first
        Deselect();
        EXPECT_TRUE(Chip->DataOut());
    }
}

TEST_F(EmuMicrowireTest, Write_OnlyWhenEnabledAndBusyForItsTime) {
    Make(64, 6);
    // A new chip starts with writes disabled, so this one is counted as ignored and the word keeps
    // 0xFFFF.
    Write(5, 0x1234);
    EXPECT_EQ(Store.Words[5], 0xFFFF);
    EXPECT_EQ(Chip->IgnoredWrites, 1u);

    Enable(true);
    Write(5, 0x1234);
    // The cell changes at once; only the ready signal waits for virtual time.
    EXPECT_EQ(Store.Words[5], 0x1234);
    Select();
    EXPECT_FALSE(Chip->DataOut());  // busy
    // The configured 5000 is microseconds: 4,999,000 ns still reads busy, and 1,000 ns more
    // completes the 5,000,000.
    Host().AdvanceNanoseconds(4'999'000);
    EXPECT_FALSE(Chip->DataOut());
    Host().AdvanceNanoseconds(1'000);
    EXPECT_TRUE(Chip->DataOut());
    Deselect();

    Enable(false);
    // A word not written before, so 0xFFFF proves the disable took effect.
    Write(6, 0x5678);
    EXPECT_EQ(Store.Words[6], 0xFFFF);
}

TEST_F(EmuMicrowireTest, Write_NeverCompletesWithTheFault) {
    Make(64, 6);
    Chip->WriteFault = emu::EmuFaultAlways();
    Enable(true);
    Write(7, 0x4321);
    EXPECT_EQ(Store.Words[7], 0xFFFF);
    // One second is 200 times the normal write time, yet the chip still reads busy.
    Host().AdvanceNanoseconds(1'000'000'000);
    Select();
    EXPECT_FALSE(Chip->DataOut());
}

}  // namespace emumicrowire_test
