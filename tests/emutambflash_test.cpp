// The emulated gigabit adapter's flash roads (emu/devices/tamb/tambflash.h): FLA's pins with their
// request and grant, the tula's CTRL and CTRL_EXT pins, the flash BAR gated by EECD's write control,
// and the I/O BAR's byte lanes. Registers are reached as software reaches them; time is virtual.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "devices/tamb/tambmodel.h"
#include "emupci.h"
#include "support/testhost.h"

namespace emutambflash_test {

using namespace emu;

namespace {

constexpr uint32_t kFla = 0x1C, kEecd = 0x10, kCtrl = 0x0, kCtrlExt = 0x18;
constexpr int kFlashBar = 1, kIoBar = 2;

// One function 0:7:0.0 of the given device with a flash BAR and an I/O BAR.
std::string FlashMachine(const std::string& device, const std::string& keys) {
    return "function 0:7:0.0 vendor=0x7A4E device=" + device +
           " bar0=mem32:0xC0000000:0x20000 bar1=mem32:0xC1000000:0x10000 bar2=io:0xD000:0x20 model=tamb " + keys +
           "\n";
}

// Software's view of a set of bit-banged pins.
struct Pins {
    std::function<void(bool select, bool clock, bool data)> Set;
    std::function<bool()> Get;
};

// One SPI frame: the bytes out, then `in` bytes read (mode 0, first bit sampled without a clock).
std::vector<uint8_t> Frame(const Pins& pins, std::initializer_list<uint8_t> out, size_t in) {
    pins.Set(true, false, false);
    for (uint8_t byte : out) {
        for (int bit = 7; bit >= 0; --bit) {
            const bool data = ((byte >> bit) & 1) != 0;
            pins.Set(true, false, data);
            pins.Set(true, true, data);
            pins.Set(true, false, data);
        }
    }
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < in; ++i) {
        uint8_t byte = 0;
        for (int bit = 0; bit < 8; ++bit) {
            if (i != 0 || bit != 0) {
                pins.Set(true, true, false);
                pins.Set(true, false, false);
            }
            byte = static_cast<uint8_t>(byte << 1 | (pins.Get() ? 1 : 0));
        }
        bytes.push_back(byte);
    }
    pins.Set(false, false, false);
    return bytes;
}

class EmuTambFlashTest : public ::testing::Test {
protected:
    void Start(const std::string& machine) {
        Host = std::make_unique<TestHost>(machine);
        ASSERT_EQ(H().MachineError(), "");
    }
    EmuHost& H() { return Host->host(); }
    EmuTambModel& Model() { return static_cast<EmuTambModel&>(*H().Component<EmuPciBus>().Find(0, 7, 0, 0)->Model); }

    // FLA's pins, with the request bit kept as asked.
    Pins FlaPins(bool request) {
        return {[this, request](bool select, bool clock, bool data) {
                    Model().WriteDword(kFla, (request ? 0x10u : 0) | (clock ? 1u : 0) | (select ? 0 : 2u) |
                                                 (data ? 4u : 0));
                },
                [this] { return (Model().ReadDword(kFla) & 0x8) != 0; }};
    }
    // The tula's pins: CTRL_EXT bit 6 clock, bit 7 chip select, bit 4 the pins' enable; CTRL bit 19
    // data to the chip, bit 18 from it.
    Pins ControlPins(bool enable) {
        return {[this, enable](bool select, bool clock, bool data) {
                    Model().WriteDword(kCtrl, data ? 0x80000u : 0);
                    Model().WriteDword(kCtrlExt, (enable ? 0x10u : 0) | (clock ? 0x40u : 0) | (select ? 0 : 0x80u));
                },
                [this] { return (Model().ReadDword(kCtrl) & 0x40000) != 0; }};
    }

    std::unique_ptr<TestHost> Host;
};

}  // namespace

// FLA's grant shows flash_grant_us after the request; the chip answers its id only once granted, and
// a grant that never comes leaves it deselected.
TEST_F(EmuTambFlashTest, FlaPins_ReachTheChipOnlyAfterTheGrant) {
    const struct {
        const char* Keys;
        uint64_t WaitUs;
        bool Granted;
    } cases[] = {
        {"", 10, true},
        {"", 5, false},
        {"flash_grant_us=300", 300, true},
        {"flash_grant=never", 1'000'000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        Start(FlashMachine("0x0A09", std::string("flash=spi:0xEF40 ") + c.Keys));
        Model().WriteDword(kFla, 0x12);
        H().SleepMicroseconds(c.WaitUs);
        EXPECT_EQ((Model().ReadDword(kFla) & 0x20) != 0, c.Granted);
        const std::vector<uint8_t> id = Frame(FlaPins(true), {0x9F}, 2);
        EXPECT_EQ(id, (c.Granted ? std::vector<uint8_t>{0xEF, 0x40} : std::vector<uint8_t>{0xFF, 0xFF}));
        Model().WriteDword(kFla, 0x2);
        EXPECT_EQ(Model().ReadDword(kFla) & 0x20, 0u);
    }
}

TEST_F(EmuTambFlashTest, TulaControlPins_ReachTheChipWhileEnabled) {
    Start(FlashMachine("0x0A04", "flash=spi:0xC224"));
    EXPECT_EQ(Frame(ControlPins(true), {0x9F}, 2), (std::vector<uint8_t>{0xC2, 0x24}));
    EXPECT_EQ(Frame(ControlPins(false), {0x9F}, 2), (std::vector<uint8_t>{0xFF, 0xFF}));
    EXPECT_EQ(Frame(FlaPins(true), {0x9F}, 2), (std::vector<uint8_t>{0xFF, 0xFF}));  // not on FLA
}

// The flash BAR takes writes only while EECD bits 5:4 read 10b; a parallel chip sees them as its
// bus cycles (here its identify mode).
TEST_F(EmuTambFlashTest, FlashBar_WritesNeedTheWriteControl) {
    Start(FlashMachine("0x0A05", "flash=parallel:0x1F05"));
    EmuTambModel& m = Model();
    auto unlock_and_identify = [&] {
        m.WriteRegister(kFlashBar, 0x5555, 1, 0xAA);
        m.WriteRegister(kFlashBar, 0x2AAA, 1, 0x55);
        m.WriteRegister(kFlashBar, 0x5555, 1, 0x90);
        return m.ReadRegister(kFlashBar, 0, 1) << 8 | m.ReadRegister(kFlashBar, 1, 1);
    };
    m.WriteDword(kEecd, 0x10);
    EXPECT_EQ(unlock_and_identify(), 0xFFFFu);
    EXPECT_EQ(m.Flash->WindowWritesLost, 3u);
    m.WriteDword(kEecd, 0x20);
    EXPECT_EQ(unlock_and_identify(), 0x1F05u);
    m.WriteRegister(kFlashBar, 0, 1, 0xF0);
    m.Adapter().ParallelFlash->Memory[0x10] = 0x5A;
    EXPECT_EQ(m.ReadRegister(kFlashBar, 0x10, 1), 0x5Au);
}

// An I/O address from 0x80000 selects a flash byte; lane n of the data port carries byte n of its
// aligned dword.
TEST_F(EmuTambFlashTest, IoBar_FlashBytesOnTheDataLanes) {
    Start(FlashMachine("0x0A05", "flash=parallel:0x1F05"));
    EmuTambModel& m = Model();
    std::vector<uint8_t>& bytes = m.Adapter().ParallelFlash->Memory;
    bytes[0x1234] = 0x11, bytes[0x1235] = 0x22, bytes[0x1236] = 0x33, bytes[0x1237] = 0x44;
    m.WriteRegister(kIoBar, 0, 4, 0x81235);
    EXPECT_EQ(m.ReadRegister(kIoBar, 5, 1), 0x22u);
    EXPECT_EQ(m.ReadRegister(kIoBar, 5, 2), 0x3322u);
    EXPECT_EQ(m.ReadRegister(kIoBar, 4, 4), 0x44332211u);
    m.WriteRegister(kIoBar, 0, 4, 0x8);  // below 0x80000: a register again
    EXPECT_EQ(m.ReadRegister(kIoBar, 4, 4), m.ReadDword(0x8));
}

TEST_F(EmuTambFlashTest, NoChip_FlashBarReadsOnes) {
    Start(FlashMachine("0x0A05", ""));
    EXPECT_EQ(Model().ReadRegister(kFlashBar, 0, 4), 0xFFFFFFFFu);
    EXPECT_EQ(Frame(FlaPins(true), {0x9F}, 1), std::vector<uint8_t>{0xFF});
}

// The chip's bytes are kept in the adapter's store: a later run on the same root reads what an
// earlier one programmed through the window.
TEST(EmuTambFlashStoreTest, ProgrammedBytesOutliveTheRun) {
    TestHost dir{"machine name=empty\n"};  // only its directory is used
    auto run = [&dir] {
        EmuHostOptions options;
        options.Root = dir.Directory() / "root";
        options.WorkingDirectory = dir.Directory() / "work";
        options.MachineText = "machine name=bench\n" + FlashMachine("0x0A05", "flash=parallel:0x1F05");
        return std::make_unique<EmuHost>(options);
    };
    auto model = [](EmuHost& host) -> EmuTambModel& {
        return static_cast<EmuTambModel&>(*host.Component<EmuPciBus>().Find(0, 7, 0, 0)->Model);
    };
    {
        std::unique_ptr<EmuHost> first = run();
        EmuTambModel& m = model(*first);
        m.WriteDword(kEecd, 0x20);
        m.WriteRegister(kFlashBar, 0x5555, 1, 0xAA);
        m.WriteRegister(kFlashBar, 0x2AAA, 1, 0x55);
        m.WriteRegister(kFlashBar, 0x5555, 1, 0xA0);
        m.WriteRegister(kFlashBar, 0x100, 1, 0x3C);
        first->SleepMicroseconds(1000);
        ASSERT_EQ(m.ReadRegister(kFlashBar, 0x100, 1), 0x3Cu);
    }
    std::unique_ptr<EmuHost> second = run();
    EXPECT_EQ(model(*second).ReadRegister(kFlashBar, 0x100, 1), 0x3Cu);
    EXPECT_EQ(model(*second).ReadRegister(kFlashBar, 0x101, 1), 0xFFu);
}

}  // namespace emutambflash_test
