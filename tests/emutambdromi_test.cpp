// The emulated gigabit adapter's dromi and tovremlan ports (emu/devices/tamb/tambdromi.h,
// tambtovrem.h): software semaphore 2 shared by a card's ports, the flash NVM's shadow RAM and its
// commit, the firmware's size-word patch, the vorp's pages and its refused keys. Registers are
// reached as software reaches them; the PHY through MDIC.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "devices/tamb/tambmodel.h"
#include "emupci.h"
#include "support/testhost.h"

namespace emutambdromi_test {

using namespace emu;

namespace {

// Drives emulated ports through their registers and compares what software reads back with the
// words the adapter object holds. Start builds a fresh host from machine text, and the fixture's
// register helpers act on the model inside it. Nothing here polls or sleeps, so the checks rely on
// the model finishing its work within a register write. State builds up from write to write, so
// their order inside a test matters.
constexpr uint32_t kEecd = 0x0010, kEerd = 0x0014, kEewr = 0x102C, kHicr = 0x8F00;
constexpr uint32_t kSwsm = 0x5B50, kSwsm2 = 0x5B58, kFwsm = 0x5B54;

// Functions 0:7:0.F (F = 0, 1) of one card with the device ID and keys.
std::string Machine(const char* device, const std::string& keys, int functions = 1) {
    std::string text;
    for (int f = 0; f < functions; ++f) {
        // The function number is also the digit after 0xC, so function 1 sits at 0xC1000000, clear
        // of function 0's 0x20000 bytes at 0xC0000000.
        text += "function 0:7:0." + std::to_string(f) + " vendor=0x7A4E device=" + device +
                " bar0=mem32:0xC" + std::to_string(f) + "000000:0x20000 model=tamb " + keys + "\n";
    }
    return text;
}

// Creates the host directly because a refusal shows as a null result; the TestHost only lends its
// directory. The error text is dropped, so true does not say which key was at fault.
bool Refused(const char* device, const std::string& keys) {
    TestHost dir;
    EmuHostOptions options;
    options.Root = dir.Directory() / "root";
    options.WorkingDirectory = dir.Directory() / "work";
    options.MachineText = Machine(device, keys);
    std::string error;
    return EmuHost::Create(options, &error) == nullptr;
}

class EmuTambDromiTest : public ::testing::Test {
protected:
    void Start(const char* device, const std::string& keys = "", int functions = 1) {
        // Destroys the old host before the next one is built; assignment alone would keep both
        // alive during construction.
        Host.reset();
        Host = std::make_unique<TestHost>(Machine(device, keys, functions));
        ASSERT_EQ(Host->host().MachineError(), "");
    }
    EmuTambModel& Model(uint32_t f = 0) {
        return static_cast<EmuTambModel&>(*Host->host().Component<EmuPciBus>().Find(0, 7, 0, f)->Model);
    }
    // The word address goes in from bit 2 with the start bit at bit 0, so word 0x30 is written as
    // 0xC1, and the data comes back in the upper half.
    uint16_t Eerd(uint32_t word) {
        Model().WriteDword(kEerd, word << 2 | 1);
        return static_cast<uint16_t>(Model().ReadDword(kEerd) >> 16);
    }
    // Widening before the shift keeps a value with bit 15 set from overflowing a signed int.
    void Eewr(uint32_t word, uint16_t value) { Model().WriteDword(kEewr, uint32_t{value} << 16 | word << 2 | 1); }
    uint16_t PhyRead(uint32_t reg) {
        Model().WriteDword(tambreg::kMdic, reg << 16 | 1u << 21 | 0x08000000u);
        return static_cast<uint16_t>(Model().ReadDword(tambreg::kMdic));
    }
    void PhyWrite(uint32_t reg, uint16_t value) {
        Model().WriteDword(tambreg::kMdic, reg << 16 | 1u << 21 | 0x04000000u | value);
    }
    std::unique_ptr<TestHost> Host;
};

TEST_F(EmuTambDromiTest, SecondSemaphoreIsTheCards) {
    Start("0x0A0D", "", 2);
    EXPECT_EQ(Model(0).ReadDword(kSwsm2), 0u);
    Model(0).WriteDword(kSwsm2, 0x2);
    EXPECT_EQ(Model(1).ReadDword(kSwsm2), 0x2u) << "the other port sees the first-port lock";
}

TEST_F(EmuTambDromiTest, FlashShadowRamCommitsOnlyAfterTheFirmwareResetWhenTheOpcodeNeedsIt) {
    struct Case {
        const char* Keys;
        bool Reset;      // HICR 0x40 then 0x80 before the commit
        bool Committed;
    } cases[] = {{"nvm=flash", false, true},
                 {"nvm=flash flop=0xDB00", false, false},
                 {"nvm=flash flop=0xDB00", true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Keys) + (c.Reset ? " with reset" : ""));
        Start("0x0A10", c.Keys);
        const uint32_t eecd = Model().ReadDword(kEecd);
        EXPECT_EQ(eecd & 0x118000u, 0x118000u) << "flash NVM, autonomous update on";
        const uint16_t before = Eerd(0x30);
        Eewr(0x30, 0x5A5A);
        EXPECT_EQ(Eerd(0x30), 0x5A5A) << "EERD reads the shadow RAM";
        EXPECT_EQ(Model().Adapter().Word(0x30), before);
        if (c.Reset) {
            Model().WriteDword(kHicr, 0x40);
            Model().WriteDword(kHicr, 0x80);
        }
        // Adds bit 19 to the value read earlier so the other EECD bits are kept. The bit reads
        // back clear once the commit is done and stays set when the commit did not happen.
        Model().WriteDword(kEecd, eecd | 0x80000);
        EXPECT_EQ(Model().ReadDword(kEecd) & 0x80000u, c.Committed ? 0u : 0x80000u);
        EXPECT_EQ(Model().Adapter().Word(0x30), c.Committed ? 0x5A5A : before);
    }
}

TEST_F(EmuTambDromiTest, FirmwarePatchCopiesTheChecksumWordIntoTheSizeWord) {
    for (const bool never : {false, true}) {
        SCOPED_TRACE(never);
        Start("0x0A0D", never ? "fw_patch=never" : "");
        EXPECT_NE(Model().ReadDword(kEecd) & 0x100u, 0u) << "a valid EEPROM found";
        Model().Adapter().NvmWords[0x3F] = 0x4242;
        const uint16_t size_word = Model().Adapter().Word(0x12);
        Model().WriteDword(kHicr, 0xC0);
        EXPECT_EQ(Model().Adapter().Word(0x12), size_word) << "not without semaphore bit 2";
        Model().WriteDword(kSwsm, 0x4);
        Model().WriteDword(kHicr, 0xC0);
        EXPECT_EQ(Model().Adapter().Word(0x12), never ? size_word : 0x4242);
        // With the patch applied FWSM bit 0 ends clear; with fw_patch=never it reads set and the
        // size word is unchanged.
        EXPECT_EQ(Model().ReadDword(kFwsm) & 0x1u, never ? 0x1u : 0u);
    }
}

TEST_F(EmuTambDromiTest, VorpPagesAndPageReadBack) {
    Start("0x0A12");
    EXPECT_EQ(PhyRead(2), 0x0141);
    PhyWrite(22, 3);
    PhyWrite(16, 0x1111);
    PhyWrite(29, 7);
    PhyWrite(30, 0x2222);
    EXPECT_EQ(PhyRead(22), 3);
    EXPECT_EQ(PhyRead(16), 0x1111);
    EXPECT_EQ(PhyRead(30), 0x2222);
    PhyWrite(22, 0);
    EXPECT_EQ(PhyRead(16), 0) << "register 16 is paged";
    EXPECT_EQ(PhyRead(30), 0x2222) << "register 30 follows register 29 only";
    Start("0x0A12", "vorp_page_fault=other:1");
    PhyWrite(22, 4);
    // The fault is used up by the first readback: 4 was written, 5 comes back, then 4.
    EXPECT_EQ(PhyRead(22), 5) << "another page, once";
    EXPECT_EQ(PhyRead(22), 4);
}

TEST_F(EmuTambDromiTest, KeysRefusedOutsideTheirGroups) {
    // The accepted case serves as a control: it shows that flop and fw_patch=never are valid on
    // this device, so their refusals on 0x0A04 come from the device.
    EXPECT_FALSE(Refused("0x0A0D", "flop=0xDB00 cfg_done=never fw_patch=never"));
    EXPECT_TRUE(Refused("0x0A04", "fw_patch=never"));
    EXPECT_TRUE(Refused("0x0A04", "flop=0xDB00"));
    EXPECT_TRUE(Refused("0x0A0D", "vorp_page_fault=other"));
    EXPECT_TRUE(Refused("0x0A0D", "fw_patch=sometimes"));
}

}  // namespace

}  // namespace emutambdromi_test
