// Register writes to what an emulated adapter keeps (flash windows, bit-banged flash pins, the SPI
// engine and the SPI flash controller) when two runs on one root share the adapter: each write goes
// under the store's lock, on what the other run kept, so that neither run's change is lost when the
// other saves; runs that only read leave the lock alone.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>

#include "devices/brak/brakmodel.h"
#include "devices/brak/brakregs.h"
#include "devices/dravo/dravomodel.h"
#include "devices/dravo/dravostate.h"
#include "devices/emuspictl.h"
#include "devices/halv/halvmodel.h"
#include "devices/korr/korrmodel.h"
#include "devices/sorn/sornmodel.h"
#include "devices/sorn/sornspi.h"
#include "devices/tamb/tambmodel.h"
#include "emupci.h"
#include "support/testhost.h"

namespace emustorewrites_test {

using namespace emu;

namespace {

constexpr uint32_t kTambFla = 0x1C, kTambEecd = 0x10, kDravoFla = 0x1001C, kDravoEec = 0x10010;
constexpr uint32_t kDravoWindow = 0x20000, kDravoBase = 0x8000;  // the window in BAR 0; bytes past the banks
constexpr uint32_t kSornTransmit = 0xC26, kSornHeader = 0xC28, kSornControl = 0xC29, kSornEnable = 0x400;

EmuDeviceModel& ModelAt(EmuHost& host, uint32_t device) { return *host.Component<EmuPciBus>().Find(0, device, 0, 0)->Model; }

std::string TambLine(const std::string& device, const std::string& keys) {
    return "function 0:7:0.0 vendor=0x7A4E device=" + device +
           " bar0=mem32:0xC0000000:0x20000 bar1=mem32:0xC1000000:0x10000 bar2=io:0xD000:0x20 model=tamb " + keys +
           "\n";
}

// A byte programmed through a parallel flash window by its JEDEC cycles.
void ParallelProgram(EmuDeviceModel& m, int bar, uint32_t offset, uint8_t value) {
    m.WriteRegister(bar, 0x5555, 1, 0xAA);
    m.WriteRegister(bar, 0x2AAA, 1, 0x55);
    m.WriteRegister(bar, 0x5555, 1, 0xA0);
    m.WriteRegister(bar, offset, 1, value);
}

// One SPI frame out through FLA's pins at `fla` (granted: request bit kept), mode 0.
void FlaFrame(EmuDeviceModel& m, uint32_t fla, std::initializer_list<uint8_t> out) {
    auto set = [&m, fla](bool select, bool clock, bool data) {
        m.WriteRegister(0, fla, 4, 0x10u | (clock ? 1u : 0) | (select ? 0 : 2u) | (data ? 4u : 0));
    };
    set(true, false, false);
    for (uint8_t byte : out) {
        for (int bit = 7; bit >= 0; --bit) {
            const bool data = ((byte >> bit) & 1) != 0;
            set(true, false, data);
            set(true, true, data);
            set(true, false, data);
        }
    }
    set(false, false, false);
}

std::string DravoLine() {
    return "function 0:6:0.0 vendor=0x7A4E device=0x3040 bar0=mem32:0xD0000000:0x200000 "
           "caps=pm,msi@0x50,msix@0x70,pcie@0xA0 model=dravo\n";
}

uint8_t DravoByte(EmuHost& host, uint32_t at) {
    return static_cast<EmuDravoModel&>(ModelAt(host, 6)).Adapter().Flash[kDravoBase + at];
}

// A byte programmed through the shared SPI flash controller (write command, one byte).
void SpiControllerProgram(EmuDeviceModel& m, uint32_t at, uint8_t value) {
    m.WriteRegister(0, spictl::kCommand, 4, 0x21000);
    m.WriteRegister(0, spictl::kAddress, 4, at);
    m.WriteRegister(0, spictl::kLength, 4, 1);
    m.WriteRegister(0, spictl::kWriteFifo, 4, value);
    m.WriteRegister(0, spictl::kStart, 4, 0x80000000u);
}

// The last sector of an adapter's flash (by its size: the image may not be built yet), where the
// images leave the bytes erased.
uint32_t FlashSize(const EmuHalvAdapter& adapter) { return static_cast<uint32_t>(adapter.Flash.size()); }
uint32_t FlashSize(const EmuBrakAdapter& adapter) { return adapter.FlashBytes; }

template <class Model>
EmuFlashBytes& LastSector(EmuHost& host, uint32_t device, uint32_t* base) {
    auto& adapter = static_cast<Model&>(ModelAt(host, device)).Adapter();
    *base = FlashSize(adapter) - 0x1000;
    return adapter.Flash;
}

// The last sector's byte `at` programmed through the controller, and a read of four bytes.
template <class Model, uint32_t Device>
void SpiControllerWrite(EmuHost& host, uint32_t at, uint8_t value) {
    uint32_t base = 0;
    LastSector<Model>(host, Device, &base);
    SpiControllerProgram(ModelAt(host, Device), base + at, value);
}

template <uint32_t Device>
void SpiControllerRead(EmuHost& host) {
    EmuDeviceModel& m = ModelAt(host, Device);
    m.WriteRegister(0, spictl::kCommand, 4, 0x11000);
    m.WriteRegister(0, spictl::kLength, 4, 4);
    m.WriteRegister(0, spictl::kStart, 4, 0x80000100u);
}

std::string HalvLine() {
    return "function 0:3:0.0 vendor=0x7A4E device=0x1000 bar0=mem64p:0xF0000000:0x2000000 model=halv\n";
}

std::string BrakLine() {
    return "function 0:5:0.0 vendor=0x7A4E device=0x2038 bar0=mem64p:0xD8000000:0x800000 "
           "bar3=mem64p:0xD8800000:0x8000 model=brak driver=brakd unit=0 programming_mode=1 flash_size=0x200000\n";
}

uint8_t HalvByte(EmuHost& host, uint32_t at) {
    uint32_t base = 0;
    return LastSector<EmuHalvModel>(host, 3, &base)[base + at];
}

uint8_t BrakByte(EmuHost& host, uint32_t at) {
    uint32_t base = 0;
    return LastSector<EmuBrakModel>(host, 5, &base)[base + at];
}

struct Case {
    const char* Name;
    std::string Machine;
    uint32_t Device;  // the function's PCI device on bus 0
    // Changes stored byte `at` to `value` through the register path; Read answers the stored byte.
    std::function<void(EmuHost&, uint32_t at, uint8_t value)> Write;
    std::function<uint8_t(EmuHost&, uint32_t at)> Read;
    // A read through the same road (no stored byte changes).
    std::function<void(EmuHost&)> ReadOnly;
};

const Case kCases[] = {
    {"tamb flash window", TambLine("0x0A05", "flash=parallel:0x1F05"), 7,
     [](EmuHost& host, uint32_t at, uint8_t value) {
         EmuDeviceModel& m = ModelAt(host, 7);
         m.WriteRegister(0, kTambEecd, 4, 0x20);
         ParallelProgram(m, 1, at, value);
         host.SleepMicroseconds(1000);
     },
     [](EmuHost& host, uint32_t at) { return static_cast<uint8_t>(ModelAt(host, 7).ReadRegister(1, at, 1)); },
     [](EmuHost& host) { ModelAt(host, 7).ReadRegister(1, 0x100, 1); }},
    {"tamb FLA pins", TambLine("0x0A09", "flash=spi:0xEF40"), 7,
     [](EmuHost& host, uint32_t at, uint8_t value) {
         EmuDeviceModel& m = ModelAt(host, 7);
         m.WriteRegister(0, kTambFla, 4, 0x12);
         host.SleepMicroseconds(10);
         FlaFrame(m, kTambFla, {0x06});
         FlaFrame(m, kTambFla, {0x02, 0x00, static_cast<uint8_t>(at >> 8), static_cast<uint8_t>(at), value});
         host.SleepMicroseconds(10'000);
         m.WriteRegister(0, kTambFla, 4, 0x2);
     },
     [](EmuHost& host, uint32_t at) {
         return static_cast<EmuTambModel&>(ModelAt(host, 7)).Adapter().SpiFlash->Memory[at];
     },
     [](EmuHost& host) {
         EmuDeviceModel& m = ModelAt(host, 7);
         m.WriteRegister(0, kTambFla, 4, 0x12);
         host.SleepMicroseconds(10);
         FlaFrame(m, kTambFla, {0x03, 0x00, 0x01, 0x00, 0x00});
         m.WriteRegister(0, kTambFla, 4, 0x2);
     }},
    {"korr flash window",
     "function 0:5:0.0 vendor=0x7A4E device=0x3100 revision=12 model=korr bar0=mem32:0xC0000000:0x1000 "
     "bar1=io:0xD000:0x40 bar2=mem32:0xC1000000:0x20000\n",
     5,
     [](EmuHost& host, uint32_t at, uint8_t value) {
         ParallelProgram(ModelAt(host, 5), 2, at, value);
         host.SleepMicroseconds(1000);
     },
     [](EmuHost& host, uint32_t at) { return static_cast<EmuKorrModel&>(ModelAt(host, 5)).Flash->Memory[at]; },
     [](EmuHost& host) { ModelAt(host, 5).WriteRegister(2, 0, 1, 0xF0); }},
    {"sorn SPI engine",
     "function 0:3:0.0 vendor=0x7A4E device=0x3600 model=sorn bar0=mem32:0xF0000000:0x400000 "
     "bar1=mem32:0xF1000000:0x2000 bar2=mem32:0xC0000000:0x4000000 caps=pm,pcie@0x70,msix@0xB0 nvm=blank\n",
     3,
     [](EmuHost& host, uint32_t at, uint8_t value) {
         // Without the owner bit: the engine runs the frames all the same.
         EmuDeviceModel& m = ModelAt(host, 3);
         m.WriteRegister(2, kSornHeader * 4, 4, 0x06000000);
         m.WriteRegister(2, kSornControl * 4, 4, kSornEnable | 0xC800);
         m.WriteRegister(2, kSornHeader * 4, 4, 0x02000000 | at);
         m.WriteRegister(2, kSornTransmit * 4, 4, value);
         m.WriteRegister(2, kSornControl * 4, 4, kSornEnable | 0x26800);
         host.SleepMicroseconds(10'000);
     },
     [](EmuHost& host, uint32_t at) {
         return static_cast<EmuSornModel&>(ModelAt(host, 3)).Chip().Spi->Flash->Memory[at];
     },
     [](EmuHost& host) {
         EmuDeviceModel& m = ModelAt(host, 3);
         m.WriteRegister(2, kSornHeader * 4, 4, 0x03000100);
         m.WriteRegister(2, kSornControl * 4, 4, kSornEnable | 0xE800);
     }},
    {"dravo flash window", DravoLine(), 6,
     [](EmuHost& host, uint32_t at, uint8_t value) {
         EmuDeviceModel& m = ModelAt(host, 6);
         m.WriteRegister(0, kDravoEec, 4, 0x20);
         m.WriteRegister(0, kDravoWindow + kDravoBase + at, 1, value);
     },
     DravoByte, [](EmuHost& host) { ModelAt(host, 6).ReadRegister(0, kDravoWindow + kDravoBase, 1); }},
    {"dravo FLA pins", DravoLine(), 6,
     [](EmuHost& host, uint32_t at, uint8_t value) {
         EmuDeviceModel& m = ModelAt(host, 6);
         FlaFrame(m, kDravoFla, {0x06});
         const uint32_t where = kDravoBase + at;
         FlaFrame(m, kDravoFla,
                  {0x02, static_cast<uint8_t>(where >> 16), static_cast<uint8_t>(where >> 8),
                   static_cast<uint8_t>(where), value});
         host.SleepMicroseconds(10'000);
         m.WriteRegister(0, kDravoFla, 4, 0x2);
     },
     DravoByte,
     [](EmuHost& host) {
         EmuDeviceModel& m = ModelAt(host, 6);
         FlaFrame(m, kDravoFla, {0x03, 0x00, 0x80, 0x00, 0x00});
         m.WriteRegister(0, kDravoFla, 4, 0x2);
     }},
    {"halv SPI controller", HalvLine(), 3, SpiControllerWrite<EmuHalvModel, 3>, HalvByte, SpiControllerRead<3>},
    {"brak SPI controller", BrakLine(), 5, SpiControllerWrite<EmuBrakModel, 5>, BrakByte, SpiControllerRead<5>},
    {"brak flash pins", BrakLine(), 5,
     [](EmuHost& host, uint32_t at, uint8_t value) {
         EmuDeviceModel& m = ModelAt(host, 5);
         uint32_t base = 0;
         LastSector<EmuBrakModel>(host, 5, &base);
         const uint32_t where = base + at;
         FlaFrame(m, brakreg::kFlashAccess, {0x06});
         FlaFrame(m, brakreg::kFlashAccess,
                  {0x02, static_cast<uint8_t>(where >> 16), static_cast<uint8_t>(where >> 8),
                   static_cast<uint8_t>(where), value});
         host.SleepMicroseconds(10'000);
         m.WriteRegister(0, brakreg::kFlashAccess, 4, 0x2);
     },
     BrakByte,
     [](EmuHost& host) {
         EmuDeviceModel& m = ModelAt(host, 5);
         FlaFrame(m, brakreg::kFlashAccess, {0x03, 0x00, 0x00, 0x00, 0x00});
         m.WriteRegister(0, brakreg::kFlashAccess, 4, 0x2);
     }},
};

class EmuStoreWritesTest : public ::testing::Test {
protected:
    std::unique_ptr<EmuHost> Start(const Case& c) {
        EmuHostOptions options;
        options.Root = Dir.Directory() / "root";
        options.WorkingDirectory = Dir.Directory() / "work";
        options.MachineText = "machine name=bench\n" + c.Machine;
        auto host = std::make_unique<EmuHost>(options);
        EXPECT_EQ(host->MachineError(), "");
        return host;
    }
    TestHost Dir{"machine name=empty\n"};  // only its directory is used
};

}  // namespace

// Two runs open the adapter; the first writes a byte and ends, then the second writes another: the
// second's write builds on what the first kept, so the next run finds both.
TEST_F(EmuStoreWritesTest, RegisterWritesOfTwoRuns_NeitherIsLost) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.Name);
        std::filesystem::remove_all(Dir.Directory() / "root");
        std::filesystem::create_directories(Dir.Directory() / "root");
        auto first = Start(c), second = Start(c);
        c.Write(*first, 0x100, 0x11);
        first.reset();
        c.Write(*second, 0x101, 0x22);
        second.reset();
        auto next = Start(c);
        EXPECT_EQ(c.Read(*next, 0x100), 0x11);
        EXPECT_EQ(c.Read(*next, 0x101), 0x22);
    }
}

// Runs that only read through the same roads hold no lock afterwards: a second reading run goes on,
// and a writing run after them takes the adapter at once.
TEST_F(EmuStoreWritesTest, ReadingRuns_HoldNoLock) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.Name);
        std::filesystem::remove_all(Dir.Directory() / "root");
        std::filesystem::create_directories(Dir.Directory() / "root");
        auto first = Start(c), second = Start(c);
        c.ReadOnly(*first);
        c.ReadOnly(*second);
        auto writer = Start(c);
        c.Write(*writer, 0x102, 0x33);
        writer.reset();
        first.reset();
        second.reset();
        auto next = Start(c);
        EXPECT_EQ(c.Read(*next, 0x102), 0x33);
    }
}

}  // namespace emustorewrites_test
