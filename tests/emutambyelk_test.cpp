// The emulated gigabit adapter's Yelk and Frusk parts (emu/devices/tamb/tambyelk.h): the shadow
// RAM's write register and EECD's flash bits, the FLSW interface on the two-bank flash, the iNVM and
// its programming rules, the power state of the Frusk part and the keys other groups refuse.
// Registers are reached as software reaches them.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "devices/tamb/tambmodel.h"
#include "emupci.h"
#include "support/testhost.h"

namespace emutambyelk_test {

using namespace emu;

namespace {

// Exercises the NVM side of devices 0x0A24 and 0x0A26, building a fresh machine for each case and
// driving its model through 32-bit register reads and writes. A test calls Start with a device ID
// and extra keys, which become one machine line; Model, Read and Write then work on that host
// until the next Start replaces it. What the registers do not show is taken from the model itself:
// shadow words, flash banks and the counters of commits and lost writes.
constexpr uint32_t kEecd = 0x0010, kSrwr = 0x12018, kFlswControl = 0x12048, kFlswData = 0x1204C,
                   kFlswCount = 0x12050, kInvm = 0x12120, kLock = 0x12220, kProgramming = 0x12324;
constexpr uint32_t kKey = kTambYelkProgrammingKey;

std::string YelkMachine(const char* device, const std::string& keys) {
    return std::string("function 0:7:0.0 vendor=0x7A4E device=") + device +
           " bar0=mem32:0xC0000000:0x20000 caps=pm model=tamb " + keys + "\n";
}

// Null from Create counts as a refusal whatever the reason, as the error text is dropped. The
// TestHost lends its directory and has to outlive the call.
bool Refused(const char* device, const std::string& keys) {
    TestHost dir;
    EmuHostOptions options;
    options.Root = dir.Directory() / "root";
    options.WorkingDirectory = dir.Directory() / "work";
    options.MachineText = YelkMachine(device, keys);
    std::string error;
    return EmuHost::Create(options, &error) == nullptr;
}

class EmuTambYelkTest : public ::testing::Test {
protected:
    void Start(const char* device, const std::string& keys = "") {
        // Destroys the old host before the new one is built; the assignment alone would have both
        // alive for a moment.
        Host.reset();
        Host = std::make_unique<TestHost>(YelkMachine(device, keys));
        // A failed ASSERT leaves only this helper, so callers wrap Start in
        // ASSERT_NO_FATAL_FAILURE to end the test too.
        ASSERT_EQ(Host->host().MachineError(), "");
    }
    EmuTambModel& Model() {
        return static_cast<EmuTambModel&>(*Host->host().Component<EmuPciBus>().Find(0, 7, 0, 0)->Model);
    }
    uint32_t Read(uint32_t offset) { return Model().ReadDword(offset); }
    void Write(uint32_t offset, uint32_t value) { Model().WriteDword(offset, value); }

    std::unique_ptr<TestHost> Host;
};

}  // namespace

TEST_F(EmuTambYelkTest, SrwrStoresTheShadowWordAndShowsDone) {
    ASSERT_NO_FATAL_FAILURE(Start("0x0A24", "eeprom_words=2048"));
    // Data goes in bits 31:16, the word number starts at bit 2 and bit 0 starts the write.
    // Afterwards the low two bits read 2: start gone, done set.
    Write(kSrwr, 0xBEEFu << 16 | 0x123u << 2 | 1);
    EXPECT_EQ(Read(kSrwr) & 0x3, 0x2u);
    EXPECT_EQ(Model().Adapter().Word(0x123), 0xBEEF);
    Write(0x0014, 0x123u << 2 | 1);  // EERD reads it back
    EXPECT_EQ(Read(0x0014) >> 16, 0xBEEFu);
}

TEST_F(EmuTambYelkTest, EecdShowsSizeFlashAndTheValidBank) {
    struct Case {
        const char* keys;
        uint32_t size_code;
        bool flash;
        bool bank1;
    };
    const Case cases[] = {
        {"eeprom_words=4096", 6, true, false},
        {"eeprom_words=2048 flash_bank=1", 5, true, true},
        {"flashless=1", 0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        ASSERT_NO_FATAL_FAILURE(Start("0x0A24", c.keys));
        const uint32_t eecd = Read(kEecd);
        // The code counts doublings of 64 words: 64 << 6 is 4096 and 64 << 5 is 2048.
        EXPECT_EQ((eecd >> 11) & 0xF, c.size_code);
        EXPECT_EQ((eecd >> 19) & 1, c.flash ? 1u : 0u);
        EXPECT_EQ((eecd >> 25) & 1, c.bank1 ? 1u : 0u);
        EXPECT_EQ((eecd >> 26) & 1, 1u) << "no update under way";
    }
}

TEST_F(EmuTambYelkTest, FlashUpdateCommitsTheShadowRamToTheValidBank) {
    ASSERT_NO_FATAL_FAILURE(Start("0x0A26", "eeprom_words=2048 flash_bank=1"));
    Write(kSrwr, 0x4242u << 16 | 9u << 2 | 1);
    EXPECT_NE(TambYelkFlashWord(Model(), 1, 9), 0x4242);
    // Bit 23 starts the commit, and OR-ing it into the value just read keeps EECD's other bits.
    // Until this write the new word is in the shadow RAM only, as the check above shows.
    Write(kEecd, Read(kEecd) | 0x800000);
    EXPECT_EQ(TambYelkFlashWord(Model(), 1, 9), 0x4242);
    EXPECT_EQ(TambYelkFlashWord(Model(), 0, 9), 0xFFFF) << "the other bank stays erased";
    EXPECT_EQ(Model().Yelk->Commits, 1u);
}

TEST_F(EmuTambYelkTest, FlswErasesAndProgramsTheFlash) {
    ASSERT_NO_FATAL_FAILURE(Start("0x0A26"));
    ASSERT_EQ(Read(kFlswControl) & 0x60000000, 0x40000000u) << "ready";
    // The opcode starts at bit 24 with the byte address below it: opcode 2 erases at 0x1000, where
    // bank 1 begins.
    Write(kFlswControl, 0x2000000 | 0x1000);
    EXPECT_NE(Read(kFlswControl) & 0x10000000, 0u) << "accepted";
    Write(kFlswCount, 2);
    // Opcode 1 programs from byte 0x1006, word 3 of bank 1: (0x1006 - 0x1000) / 2. The data write
    // is 32 bits wide with a zero upper half, so without the count of 2 it would reach word 4 as
    // well.
    Write(kFlswControl, 0x1000000 | 0x1006);
    Write(kFlswData, 0xA55A);
    EXPECT_EQ(TambYelkFlashWord(Model(), 1, 3), 0xA55A);
    EXPECT_EQ(TambYelkFlashWord(Model(), 1, 4), 0xFFFF) << "the burst ends after two bytes";
}

TEST_F(EmuTambYelkTest, InvmProgramsOnlyWithTheKeyAndOnlySetsBits) {
    ASSERT_NO_FATAL_FAILURE(Start("0x0A24"));
    EXPECT_EQ(Read(kInvm) & 0x7, 1u) << "a word-autoload record of word 0";
    EXPECT_EQ(Read(kProgramming), 0u);
    Write(kInvm + 4 * 10, 0xF0);
    EXPECT_EQ(Read(kInvm + 4 * 10), 0u) << "no key";
    Write(kProgramming, kKey);
    EXPECT_EQ(Read(kProgramming), 1u) << "ready";
    Write(kInvm + 4 * 10, 0xF0);
    Write(kInvm + 4 * 10, 0x0F);
    EXPECT_EQ(Read(kInvm + 4 * 10), 0xFFu) << "a one stays a one";
    // A lock register covers two iNVM dwords: number 5 covers 10 and 11, so the next write is lost
    // even with the key in place.
    Write(kLock + 4 * 5, 1);
    Write(kInvm + 4 * 11, 0x1);
    EXPECT_EQ(Read(kInvm + 4 * 11), 0u) << "locked pair";
    Write(kProgramming, 0);
    EXPECT_EQ(Read(kProgramming), 0u);
    // The two are the write made before the key and the one to the locked dword.
    EXPECT_EQ(Model().Yelk->InvmWritesLost, 2u);
}

TEST_F(EmuTambYelkTest, ProgrammingThatNeverGetsReadyReadsBusy) {
    ASSERT_NO_FATAL_FAILURE(Start("0x0A24", "invm_ready=never"));
    Write(kProgramming, kKey);
    // A ready part reads exactly 1 here, so bit 2 is what tells busy from ready.
    EXPECT_EQ(Read(kProgramming) & 0x5, 0x5u);
}

TEST_F(EmuTambYelkTest, FruskPowerStateStartsInD3AndMayStayThere) {
    ASSERT_NO_FATAL_FAILURE(Start("0x0A26", "power_state=d3"));
    EmuPciFunction& pci = Model().Pci();
    EXPECT_EQ(pci.Config[0x44] & 0x3, 3);
    // This destroys the host that pci refers to, so the function is fetched anew below.
    ASSERT_NO_FATAL_FAILURE(Start("0x0A26", "power_state=d3 pm_stuck=1"));
    // With these mask bits clear, a configuration write cannot move the part out of D3.
    EXPECT_EQ(Model().Pci().Writable[0x44] & 0x3, 0);
}

TEST_F(EmuTambYelkTest, FlswOpcodeThreeErasesTheWholeFlashOfTheSizeAsked) {
    ASSERT_NO_FATAL_FAILURE(Start("0x0A24", "flash_bytes=0x200000"));
    std::vector<uint8_t>& flash = Model().Yelk->Flash->Flash;
    ASSERT_EQ(flash.size(), 0x200000u);
    // Set directly in the array, so that the erase has something to undo at the very last byte.
    flash[0x1FFFFF] = 0;
    Write(kFlswControl, 0x3000000);
    EXPECT_NE(Read(kFlswControl) & 0x10000000, 0u) << "accepted";
    EXPECT_EQ(flash[0x1FFFFF], 0xFF);
    EXPECT_EQ(TambYelkFlashWord(Model(), 0, 0x12), 0xFFFF) << "the shadow-RAM banks go too";
    EXPECT_TRUE(Refused("0x0A04", "flash_bytes=0x2000"));
}

TEST_F(EmuTambYelkTest, KeysOfOtherPartsAreRefused) {
    EXPECT_TRUE(Refused("0x0A04", "flashless=1"));
    EXPECT_TRUE(Refused("0x0A26", "flashless=1"));
    EXPECT_TRUE(Refused("0x0A24", "power_state=d3"));
    EXPECT_TRUE(Refused("0x0A24", "pll_unlocked=2"));
    EXPECT_TRUE(Refused("0x0A26", "power_state=d2"));
    // The same pll_unlocked=2 that was refused above is accepted once flashless=1 stands beside
    // it.
    EXPECT_FALSE(Refused("0x0A24", "flashless=1 pll_unlocked=2"));
}

}  // namespace emutambyelk_test
