// The SPI chip model's EEPROM variant driven pin by pin (the write enable, the page buffer wrapping in
// its page, the ninth address bit in the opcode, write in progress on the virtual clock), and the 10G
// model's keys that shape it.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "devices/emuflash.h"
#include "emuhost.h"
#include "support/testhost.h"

namespace emuspieeprom_test {

using namespace emu;

class SpiEepromTest : public ::testing::Test {
protected:
    void Make(uint32_t address_bytes) {
        Host = std::make_unique<TestHost>("machine name=bench\n");
        EmuSpiFlashConfig c;
        c.Eeprom = true;
        c.Size = 512;
        c.AddressBytes = address_bytes;
        c.PageBytes = 16;
        c.ProgramMicroseconds = 5000;
        Chip = std::make_unique<EmuSpiFlash>(Host->host(), c);
    }
    // One frame: the bytes out, then `in` bytes read back.
    std::vector<uint8_t> Frame(const std::vector<uint8_t>& out, size_t in = 0) {
        Chip->SetPins(true, false, false);
        for (uint8_t byte : out)
            for (int bit = 7; bit >= 0; --bit) {
                const bool d = ((byte >> bit) & 1) != 0;
                Chip->SetPins(true, false, d);
                Chip->SetPins(true, true, d);
                Chip->SetPins(true, false, d);
            }
        std::vector<uint8_t> back;
        for (size_t i = 0; i < in; ++i) {
            uint8_t byte = 0;
            for (int bit = 0; bit < 8; ++bit) {
                Chip->SetPins(true, true, false);
                byte = static_cast<uint8_t>(byte << 1 | (Chip->DataOut() ? 1 : 0));
                Chip->SetPins(true, false, false);
            }
            back.push_back(byte);
        }
        Chip->SetPins(false, false, false);
        return back;
    }
    uint8_t Status() { return Frame({0x05}, 1)[0]; }

    std::unique_ptr<TestHost> Host;
    std::unique_ptr<EmuSpiFlash> Chip;
};

TEST_F(SpiEepromTest, WriteNeedsTheEnableAndWrapsInItsPage) {
    Make(2);
    Frame({0x02, 0x00, 0x0E, 0x11, 0x22});
    EXPECT_EQ(Chip->Memory[0x0E], 0xFF);  // no write enable: nothing written
    EXPECT_EQ(Chip->IgnoredCommands, 1u);
    Frame({0x06});
    EXPECT_EQ(Status() & EmuSpiFlash::kWriteEnableLatch, EmuSpiFlash::kWriteEnableLatch);
    Frame({0x02, 0x00, 0x0E, 0x11, 0x22, 0x33});
    EXPECT_EQ(Chip->Memory[0x0E], 0x11);
    EXPECT_EQ(Chip->Memory[0x0F], 0x22);
    EXPECT_EQ(Chip->Memory[0x00], 0x33);  // back to the page's start, not into the next page
    EXPECT_EQ(Chip->Memory[0x10], 0xFF);
    EXPECT_EQ(Chip->PageWraps, 1u);
    // In progress for the write time, refusing commands but the status read.
    EXPECT_EQ(Status() & EmuSpiFlash::kBusy, EmuSpiFlash::kBusy);
    Frame({0x06});
    Frame({0x02, 0x00, 0x20, 0x44});
    EXPECT_EQ(Chip->Memory[0x20], 0xFF);
    Host->host().AdvanceMicroseconds(5000);
    EXPECT_EQ(Status(), 0);  // done, and the write enable is spent
    EXPECT_EQ(Frame({0x03, 0x00, 0x0E}, 3), (std::vector<uint8_t>{0x11, 0x22, 0xFF}));
}

TEST_F(SpiEepromTest, OneAddressByte_NinthBitInTheOpcode) {
    Make(1);
    Frame({0x06});
    Frame({0x0A, 0x02, 0x5A});  // byte 0x102
    EXPECT_EQ(Chip->Memory[0x102], 0x5A);
    EXPECT_EQ(Chip->Memory[0x002], 0xFF);
    Host->host().AdvanceMicroseconds(5000);
    EXPECT_EQ(Frame({0x0B, 0x02}, 1)[0], 0x5A);
    EXPECT_EQ(Frame({0x03, 0x02}, 1)[0], 0xFF);
}

// A 10G function line whose EEPROM cannot be is refused.
TEST(DravoEepromKeysTest, ImpossibleEepromRefusesTheLine) {
    const char* refused[] = {"eeprom_address_bits=8", "eeprom_address_bits=12", "eeprom_words=100",
                             "eeprom_page_words=3"};
    TestHost dir;
    for (const char* keys : refused) {
        char line[400];
        std::snprintf(line, sizeof(line),
                      "machine name=bench\nfunction 0:6:0.0 vendor=0x7A4E device=0x3020 bar0=mem32:0xD0000000:0x20000 "
                      "model=dravo driver=dravo unit=0 %s\n",
                      keys);
        EmuHostOptions options;
        options.Root = dir.Directory() / "root";
        options.WorkingDirectory = dir.Directory() / "work";
        options.MachineText = line;
        std::string error;
        EXPECT_EQ(EmuHost::Create(options, &error), nullptr) << keys;
        EXPECT_NE(error.find("eeprom_"), std::string::npos) << keys << " gave: " << error;
    }
}

}  // namespace emuspieeprom_test
