// The emulated gigabit adapter's parv ports (emu/devices/tamb/tambparv.h): the road the global reset
// must take, the transmit FIFO pointers, the rux PHY on the line with its AGC codes and idle errors,
// and the EEPROM strap. Registers are reached as software reaches them; the PHY through MDIC.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "devices/emuphy_paged.h"
#include "devices/tamb/tambmodel.h"
#include "emupci.h"
#include "support/testhost.h"

namespace emutambparv_test {

using namespace emu;

namespace {

// Each test builds a machine from one function line, drives the adapter through its registers or
// the PHY, and checks what reads back along with the counters the model keeps. Tables of cases
// restart the machine for every row, so register contents and counters never carry over from one
// row to the next. Memory-window and I/O-port writes are kept apart because some device IDs accept
// a global reset by one road only.
constexpr uint32_t kCtrlReset = 0x04000000u, kCtrlPhyReset = 0x80000000u;
constexpr uint32_t kTctl = 0x0400, kFifoHead = 0x3410, kFifoSavedTail = 0x3428;
constexpr uint32_t kEecd = 0x0010;

// Function 0:7:0.0 with the device ID and keys; BAR 2 the I/O ports.
std::string ParvMachine(const char* device, const std::string& keys) {
    return std::string("function 0:7:0.0 vendor=0x7A4E device=") + device +
           " bar0=mem32:0xC0000000:0x20000 bar2=io:0xE000:0x20 model=tamb " + keys + "\n";
}

// Whether the machine refuses a function line.
bool Refused(const char* device, const std::string& keys) {
    TestHost dir;
    EmuHostOptions options;
    options.Root = dir.Directory() / "root";
    options.WorkingDirectory = dir.Directory() / "work";
    options.MachineText = ParvMachine(device, keys);
    std::string error;
    // A null host counts as a refusal whatever the reason, so a row proves its point only if the
    // rest of its line would be accepted.
    return EmuHost::Create(options, &error) == nullptr;
}

class EmuTambParvTest : public ::testing::Test {
protected:
    // May be called repeatedly within a test. The old host is destroyed before its successor is
    // built, so references taken from Model() or Rux() do not outlive a call. A failed ASSERT
    // leaves only this function, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
    void Start(const char* device, const std::string& keys = "") {
        Host.reset();
        Host.reset();
        Host = std::make_unique<TestHost>(ParvMachine(device, keys));
        ASSERT_EQ(H().MachineError(), "");
    }
    EmuHost& H() { return Host->host(); }
    EmuTambModel& Model() { return static_cast<EmuTambModel&>(*H().Component<EmuPciBus>().Find(0, 7, 0, 0)->Model); }
    // The cast is unchecked: call this only on a machine whose PHY is the rux one.
    EmuRuxPhy& Rux() { return static_cast<EmuRuxPhy&>(*Model().Phy->Phy); }
    uint16_t PhyRead(uint32_t reg) {
        // Bit 27 asks for a read and bit 21 gives PHY address 1; register 17 makes the command
        // 0x08310000. The data comes back in the low 16 bits, and the cast drops the rest.
        Model().WriteDword(tambreg::kMdic, reg << 16 | 1u << 21 | 0x08000000u);
        return static_cast<uint16_t>(Model().ReadDword(tambreg::kMdic));
    }
    // A register write through the I/O window: the address port, then the data port.
    void IoWrite(uint32_t offset, uint32_t value) {
        // The order matters: the data port acts on the register that the address port selected
        // last.
        Model().WriteRegister(2, 0, 4, offset);
        Model().WriteRegister(2, 4, 4, value);
    }

    std::unique_ptr<TestHost> Host;
};

}  // namespace

TEST_F(EmuTambParvTest, GlobalReset_TypesNineAndTenOnlyThroughTheIoWindow) {
    const struct {
        const char* Device;
        bool Io;
        bool Taken;
    } cases[] = {
        {"0x0A09", false, false}, {"0x0A09", true, true}, {"0x0A0A", false, false},
        {"0x0A0A", true, true},   {"0x0A0B", false, true}, {"0x0A0C", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.Device << (c.Io ? " io" : " window"));
        ASSERT_NO_FATAL_FAILURE(Start(c.Device));
        // A marker outside CTRL: it reads 0 after a reset that was taken and keeps 0x1234 after
        // one that was lost.
        Model().WriteDword(0x5600, 0x1234);  // storage a reset clears
        if (c.Io) {
            IoWrite(tambreg::kCtrl, kCtrlReset);
        } else {
            Model().WriteRegister(0, tambreg::kCtrl, 4, kCtrlReset);
        }
        EXPECT_EQ(Model().Resets, c.Taken ? 1u : 0u);
        EXPECT_EQ(Model().Peek(0x5600), c.Taken ? 0u : 0x1234u);
        EXPECT_EQ(Model().Parv->WindowResetsLost, c.Taken ? 0u : 1u);
    }
}

TEST_F(EmuTambParvTest, GlobalReset_CountsWhetherThePhyWasHeld) {
    ASSERT_NO_FATAL_FAILURE(Start("0x0A0B"));
    // Neither reset write below carries the PHY reset bit, so the one counted as held owes it to
    // this write. The first of them also drops the bit, and the second finds the PHY running.
    Model().WriteDword(tambreg::kCtrl, kCtrlPhyReset);
    Model().WriteDword(tambreg::kCtrl, kCtrlReset);
    Model().WriteDword(tambreg::kCtrl, kCtrlReset);
    EXPECT_EQ(Model().Parv->ResetsWithPhyHeld, 1u);
    EXPECT_EQ(Model().Parv->ResetsWithPhyRunning, 1u);
}

TEST_F(EmuTambParvTest, FifoPointers_WritesAreLostWhileTheTransmitterRuns) {
    ASSERT_NO_FATAL_FAILURE(Start("0x0A0B"));
    Model().WriteDword(kFifoHead, 0x100);
    Model().WriteDword(kTctl, 0x2);
    Model().WriteDword(kFifoHead, 0x200);
    Model().WriteDword(kFifoSavedTail, 0x300);
    EXPECT_EQ(Model().ReadDword(kFifoHead), 0x100u);
    EXPECT_EQ(Model().ReadDword(kFifoSavedTail), 0u);
    EXPECT_EQ(Model().Parv->FifoWritesLost, 2u);
    // Bit 1 is the transmit enable. Writing 0x8 clears it but leaves TCTL nonzero, so it is the
    // enable that blocks the pointers, not just any value in the register.
    Model().WriteDword(kTctl, 0x8);
    Model().WriteDword(kFifoSavedTail, 0x300);
    EXPECT_EQ(Model().ReadDword(kFifoSavedTail), 0x300u);

    // Not a parv port: storage.
    ASSERT_NO_FATAL_FAILURE(Start("0x0A04"));
    Model().WriteDword(kTctl, 0x2);
    Model().WriteDword(kFifoHead, 0x200);
    EXPECT_EQ(Model().ReadDword(kFifoHead), 0x200u);
}

TEST_F(EmuTambParvTest, PacketBuffer_FeskHasForty) {
    // The low half is written and the high half follows as the remainder of a fixed total: 64 for
    // 0x0A09, so 24 leaves 40, and 40 for 0x0A0C, so 24 leaves 16.
    const struct {
        const char* Device;
        uint32_t PowerOn, After24;
    } cases[] = {{"0x0A09", 48 | 16 << 16, 24 | 40 << 16}, {"0x0A0C", 24 | 16 << 16, 24 | 16 << 16}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Device);
        ASSERT_NO_FATAL_FAILURE(Start(c.Device));
        EXPECT_EQ(Model().ReadDword(0x1000), c.PowerOn);
        Model().WriteDword(0x1000, 24);
        EXPECT_EQ(Model().ReadDword(0x1000), c.After24);
        // Goes through the I/O ports because 0x0A09 loses a reset written through the memory
        // window.
        IoWrite(tambreg::kCtrl, kCtrlReset);
        EXPECT_EQ(Model().ReadDword(0x1000), c.PowerOn);
    }
}

TEST_F(EmuTambParvTest, Rux_StatusAndSpeedBitsFollowTheLine) {
    // The two status values differ by 0x24, link up (bit 2) and autonegotiation complete (bit 5).
    // The middle row has link without the speed bits.
    const struct {
        const char* Keys;
        uint16_t Status, Speed;
    } cases[] = {
        {"wire=loopback", 0x796D, 0xC000},
        {"wire=loopback port_speeds=0x0F", 0x796D, 0x0000},
        {"", 0x7949, 0x0000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        ASSERT_NO_FATAL_FAILURE(Start("0x0A09", c.Keys));
        // Bits 15:14 are clear in the stored value, so any seen there come from the line: 0xC000
        // over 0x3C12 reads 0xFC12.
        Rux().Set(0, 17, 0x3C12);
        EXPECT_EQ(PhyRead(1), c.Status);
        EXPECT_EQ(PhyRead(17), c.Speed | 0x3C12);
        EXPECT_EQ(PhyRead(2), 0x02A8);
    }
}

TEST_F(EmuTambParvTest, Rux_IdleErrorsByTheKnobClearOnReading) {
    // The knob lets one read pass clean (@1), then puts an error in the next two (:2). The clean
    // reads count in IdleErrorReads too.
    ASSERT_NO_FATAL_FAILURE(Start("0x0A0A", "wire=loopback idle_error=one:2@1"));
    Rux().Set(0, 10, 0x3C00);
    EXPECT_EQ(PhyRead(10), 0x3C00);
    EXPECT_EQ(PhyRead(10), 0x3C01);
    EXPECT_EQ(PhyRead(10), 0x3C01);
    EXPECT_EQ(PhyRead(10), 0x3C00);
    EXPECT_EQ(Rux().IdleErrorReads, 4u);
}

TEST_F(EmuTambParvTest, CableAgc_KeyAndItsRefusals) {
    ASSERT_NO_FATAL_FAILURE(Start("0x0A0C"));
    // An offset packs the page above bit 5 and the register in the low five bits. The code sits
    // from bit 7 up, so the default 10 is stored as 0x500.
    for (const uint32_t offset : EmuRuxPhy::kAgcOffsets) EXPECT_EQ(Rux().Get(offset >> 5, offset & 0x1F), 10 << 7);
    ASSERT_NO_FATAL_FAILURE(Start("0x0A0C", "cable_agc=1,2,3,126"));
    // Four different codes show that each lands in its own register; 1 and 126 are the ends of the
    // accepted range.
    const uint16_t codes[] = {1, 2, 3, 126};
    for (size_t i = 0; i < 4; ++i) {
        const uint32_t offset = EmuRuxPhy::kAgcOffsets[i];
        EXPECT_EQ(Rux().Get(offset >> 5, offset & 0x1F), codes[i] << 7);
    }
    // The first six rows have a bad value or a wrong number of values; the last three have the
    // wrong device or PHY for the key.
    const struct {
        const char* Device;
        const char* Keys;
    } refused[] = {
        {"0x0A0C", "cable_agc=0"},       {"0x0A0C", "cable_agc=127"},   {"0x0A0C", "cable_agc=1,2,3"},
        {"0x0A0C", "cable_agc=1,2,3,4,5"}, {"0x0A0C", "cable_agc=x"},   {"0x0A0C", "cable_agc=1,,2,3"},
        {"0x0A04", "cable_agc=10"},      {"0x0A04", "idle_error=one"}, {"0x0A0C", "phy=m88 idle_error=one"},
    };
    for (const auto& c : refused) {
        EXPECT_TRUE(Refused(c.Device, c.Keys)) << c.Keys;
    }
}

TEST_F(EmuTambParvTest, EepromStrap_TheWidthEecdShows) {
    // The strap overrides the size implied by the word count: 1024 words alone show bit 0x400, but
    // not with a strap of 8, while 256 words show it with a strap of 16.
    const struct {
        const char* Keys;
        uint32_t Large;
    } cases[] = {
        {"eeprom=spi eeprom_words=1024", 0x400},
        {"eeprom=spi eeprom_words=1024 eeprom_strap=8", 0},
        {"eeprom=spi eeprom_words=256 eeprom_strap=16", 0x400},
        {"eeprom=spi eeprom_words=256", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        ASSERT_NO_FATAL_FAILURE(Start("0x0A0B", c.Keys));
        EXPECT_EQ(Model().ReadDword(kEecd) & 0x2400, 0x2000 | c.Large);
    }
    // Refused in turn: a strap without the SPI EEPROM, a strap on a device outside the group, and
    // a width other than 8 or 16.
    for (const auto& [device, keys] : {std::pair{"0x0A0B", "eeprom_strap=16"}, std::pair{"0x0A04", "eeprom=spi eeprom_strap=8"},
                                       std::pair{"0x0A0B", "eeprom=spi eeprom_strap=12"}}) {
        EXPECT_TRUE(Refused(device, keys)) << keys;
    }
}

}  // namespace emutambparv_test
