// The emulated 10G adapter (emu/devices/dravo), driven as the family's code drives it: registers
// through a mapping of BAR 0, the CSR window in configuration space, the I/O ports and the base
// driver's register transactions, with the virtual clock running.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "devices/dravo/dravomodel.h"
#include "devices/dravo/dravonvm.h"
#include "emubasedriver.h"
#include "emupci.h"
#include "support/dravoadapter.h"
#include "support/testhost.h"

namespace emudravo_test {

using namespace emu;

namespace {

// Every machine in these tests is placed from these two bases; with them function 1, for example,
// has its BAR 0 at 0xD0100000 and its ports from 0xE020.
constexpr uint64_t kBar0 = 0xD0000000;
constexpr uint32_t kIoBase = 0xE000;
constexpr uint16_t kTovik = 0x3040, kNerit = 0x3020, kSarvo = 0x3062, kRuvik = 0x30A0;

// Functions 0:6:0.F of a device; function F's BAR 0 at kBar0 + F MiB, its MSI-X BAR above it, its
// I/O ports at kIoBase + 0x20 F.
std::string Machine(uint16_t device, const std::string& keys, int functions = 1, uint32_t window = 0x20000) {
    // The machine name is also part of the path of the adapter's state file, so two hosts built
    // from this text over the same root directory find the same file.
    std::string text = "machine name=bench\n";
    for (int f = 0; f < functions; ++f) {
        char line[512];
        // The capability offsets fixed here are relied on further down: MSI-X at 0x70 puts its
        // control word at 0x72, and PCI Express at 0xA0 puts its device status at 0xAA. The keys
        // go on each function's line, so all functions of one machine get the same ones.
        std::snprintf(line, sizeof(line),
                      "function 0:6:0.%d vendor=0x7A4E device=0x%04X "
                      "bar0=mem32:0x%llX:0x%X bar2=mem32:0x%llX:0x4000 "
                      "bar4=io:0x%X:0x20 caps=pm,msi@0x50,msix@0x70,pcie@0xA0 "
                      "model=dravo driver=dravo unit=%d %s\n",
                      f, device, static_cast<unsigned long long>(kBar0 + (f << 20)), window,
                      static_cast<unsigned long long>(kBar0 + (f << 20) + 0x80000), kIoBase + 0x20 * f, f,
                      keys.c_str());
        text += line;
    }
    return text;
}

// Builds a one-device machine and reaches its registers by four separate routes, so a test can
// write by one and check by another. Start must run first, since the helpers use the host, the
// mappings and the socket it sets up.
class DravoModelTest : public ::testing::Test {
protected:
    // May be called again within one test to get a fresh machine, but it appends to Bars, so the
    // caller clears Bars first; otherwise index 0 would still be the mapping taken from the
    // previous host. A failed ASSERT here leaves only this function, and the test body carries on.
    void Start(const std::string& keys = "", int functions = 1, uint16_t device = kTovik, uint32_t window = 0x20000) {
        Host = std::make_unique<TestHost>(Machine(device, keys, functions, window));
        ASSERT_EQ(H().MachineError(), "");
        Window = window;
        const int fd = H().Open("/dev/mem", KOP_HOST_O_RDWR);
        ASSERT_GT(fd, 0);
        for (int f = 0; f < functions; ++f) {
            // BAR 0 is reached by mapping its physical address through /dev/mem. The index is
            // widened to 64 bits before the shift so that the sum is formed in the width of kBar0.
            Bars.push_back(
                static_cast<uint8_t*>(H().Mmap(fd, window, kBar0 + (uint64_t{static_cast<uint32_t>(f)} << 20))));
            ASSERT_NE(Bars.back(), nullptr);
        }
        // The socket serves only as the descriptor on which Driver issues its ioctls.
        Socket = H().Socket(2, 2, 0);
        ASSERT_GE(Socket, 0);
    }
    EmuHost& H() { return Host->host(); }
    EmuPciBus& Bus() { return H().Component<EmuPciBus>(); }
    // The cast is unchecked and holds because Machine gives each function model=dravo. The
    // function must be one that Start created, and the reference ends with the host, so take it
    // again after another Start.
    EmuDravoModel& Model(uint32_t function = 0) {
        return static_cast<EmuDravoModel&>(*Bus().Find(0, 6, 0, function)->Model);
    }
    EmuPciLocation At(uint32_t function) { return {0, 6, 0, function}; }

    // The four roads to a register.
    uint32_t WindowRead(uint32_t offset, uint32_t f = 0) { return H().Read32(Bars[f] + offset); }
    void WindowWrite(uint32_t offset, uint32_t value, uint32_t f = 0) { H().Write32(Bars[f] + offset, value); }
    // Bit 31 of the address word opens the window, the data word is then read, and writing the
    // address back without the bit closes it. For 0x1E004 the words written are 0x8001E004 and
    // 0x0001E004. The fixed 0x98 fits the generations whose window lies there, not Ruvik, which
    // has it at 0xF8.
    uint32_t CsrRead(uint32_t offset, uint32_t f = 0) {
        Bus().WriteConfig(At(f), 0x98, 4, offset | 0x80000000u);
        const uint32_t value = Bus().ReadConfig(At(f), 0x9C, 4);
        Bus().WriteConfig(At(f), 0x98, 4, offset);
        return value;
    }
    // Same sequence as CsrRead: the address has to be in place with bit 31 set before the data
    // word is written, because the data write is what carries the value to the register.
    void CsrWrite(uint32_t offset, uint32_t value, uint32_t f = 0) {
        Bus().WriteConfig(At(f), 0x98, 4, offset | 0x80000000u);
        Bus().WriteConfig(At(f), 0x9C, 4, value);
        Bus().WriteConfig(At(f), 0x98, 4, offset);
    }
    // The first port takes the register offset and the one 4 bytes above it carries the data, so
    // the order matters. Function 1 uses 0xE020 and 0xE024.
    uint32_t IoRead(uint32_t offset, uint32_t f = 0) {
        uint32_t value = 0;
        EXPECT_TRUE(H().PortWrite(kIoBase + 0x20 * f, 4, offset));
        EXPECT_TRUE(H().PortRead(kIoBase + 0x20 * f + 4, 4, &value));
        return value;
    }
    void IoWrite(uint32_t offset, uint32_t value, uint32_t f = 0) {
        EXPECT_TRUE(H().PortWrite(kIoBase + 0x20 * f, 4, offset));
        EXPECT_TRUE(H().PortWrite(kIoBase + 0x20 * f + 4, 4, value));
    }
    // One base-driver register transaction (command 11 read, 12 write); the request's result.
    int Driver(uint32_t command, uint32_t offset, uint32_t* value, uint32_t f = 0) {
        // Four header words, then the 4-byte value at offset 16. The 3 spare bytes at the end are
        // not counted in ifd_len, which is 16 + 4 = 20.
        uint8_t record[16 + 4 + 3] = {};
        // The shift binds tighter than the OR, so the second word is 0x30400100 with the device ID
        // in its upper half. The last word is the length of the value in bytes.
        const uint32_t head[4] = {command, 0x100u | uint32_t{kTovik} << 16, offset, 4};
        std::memcpy(record, head, sizeof(head));
        std::memcpy(record + 16, value, 4);
        KOP_HOST_IFDRV request{};
        std::snprintf(request.ifd_name, sizeof(request.ifd_name), "dravo%u", f);
        request.ifd_cmd = 0x485F75;
        request.ifd_len = 20;
        request.ifd_data = record;
        // Command 11 goes out as the get request and anything else as the set request.
        const int result = H().Ioctl(Socket, command == 11 ? KOP_HOST_SIOCGDRVSPEC : KOP_HOST_SIOCSDRVSPEC, &request);
        std::memcpy(value, record + 16, 4);
        return result;
    }
    uint32_t DriverRead(uint32_t offset, uint32_t f = 0) {
        uint32_t value = 0;
        EXPECT_EQ(Driver(11, offset, &value, f), 0);
        return value;
    }
    void DriverWrite(uint32_t offset, uint32_t value, uint32_t f = 0) { EXPECT_EQ(Driver(12, offset, &value, f), 0); }
    // Joins the two halves of receive-address entry 0 into the layout RarOf builds; the high half
    // is widened first, since shifting a 32-bit value by 32 is undefined.
    uint64_t Rar0(uint32_t f = 0) {
        return WindowRead(dravoreg::kRarLow, f) | uint64_t{WindowRead(dravoreg::kRarHigh, f)} << 32;
    }

    std::unique_ptr<TestHost> Host;
    // Indexed by function number; the pointers belong to the current Host.
    std::vector<uint8_t*> Bars;
    // Size in bytes of BAR 0 as last started, and so also the first offset that lies outside it.
    uint32_t Window = 0;
    int Socket = -1;
};

// The 48-bit address with the valid bit, as receive-address entry 0 holds it.
uint64_t RarOf(uint8_t bus, uint8_t device, uint8_t port) {
    const uint8_t mac[6] = {0x00, 0xA0, 0xC9, bus, device, port};
    uint64_t value = 1ull << 63;
    for (int i = 0; i < 6; ++i) value |= uint64_t{mac[i]} << (8 * i);
    return value;
}

}  // namespace

// Looks up each row's offset and compares the address of the row found, not its contents. If two
// tables claimed the same offset, the lookup could return just one of the rows and the other would
// fail here.
TEST(DravoRegisterIndexTest, EveryConcernsRowsAreIndexedOnce) {
    const EmuRegIndex<EmuDravoModel>& index = EmuDravoModel::RegisterIndex();
    uint32_t element = 0;
    ASSERT_NE(index.Find(dravoreg::kCtrl, element), nullptr);
    EXPECT_STREQ(index.Find(dravoreg::kCtrl, element)->Name, "CTRL");
    for (EmuDravoRegRows rows : {DravoNvmRegisterRows(), DravoSyncRegisterRows(), DravoPhyRegisterRows(),
                                 DravoFilterRegisterRows(), DravoUnitRegisterRows(), DravoLedRegisterRows(),
                                 DravoLinkRegisterRows(), DravoFcRegisterRows(), DravoI2cRegisterRows(),
                                 DravoNeritRegisterRows(), DravoOlvanRegisterRows(),
                                 DravoRuvikRegisterRows(), DravoStatsRegisterRows(), DravoMemRegisterRows(),
                                 DravoSarvoMacRegisterRows()})
        for (const EmuDravoRegRow& row : rows) EXPECT_EQ(index.Find(row.Offset, element), &row) << row.Name;
}

// Crosses each writing road with each reading road on two registers: 4 writers, 2 offsets and 4
// readers make 32 comparisons.
TEST_F(DravoModelTest, EveryRoadReachesTheSameRegisters) {
    Start();
    struct Road {
        const char* name;
        std::function<uint32_t(uint32_t)> read;
        std::function<void(uint32_t, uint32_t)> write;
    } roads[] = {
        {"window", [&](uint32_t o) { return WindowRead(o); }, [&](uint32_t o, uint32_t v) { WindowWrite(o, v); }},
        {"CSR window", [&](uint32_t o) { return CsrRead(o); }, [&](uint32_t o, uint32_t v) { CsrWrite(o, v); }},
        {"I/O ports", [&](uint32_t o) { return IoRead(o); }, [&](uint32_t o, uint32_t v) { IoWrite(o, v); }},
        {"base driver", [&](uint32_t o) { return DriverRead(o); }, [&](uint32_t o, uint32_t v) { DriverWrite(o, v); }},
    };
    uint32_t value = 0x11110000;
    for (const Road& writer : roads) {
        // A plain register and one with a row (the semaphore probe).
        for (uint32_t offset : {0x1E004u, dravoreg::kSemaphoreProbe}) {
            // The value is raised before each write, from 0x11110001 to 0x11110008, so a write
            // that got lost cannot pass on what an earlier road left behind.
            writer.write(offset, ++value);
            for (const Road& reader : roads)
                EXPECT_EQ(reader.read(offset), value) << writer.name << " then " << reader.name << " at " << offset;
        }
    }
    // STATUS answers alike on every road: LAN port 0, primary enabled.
    for (const Road& reader : roads) EXPECT_EQ(reader.read(dravoreg::kStatus), 0x80000u) << reader.name;
    // The counters show that the accesses really were counted as coming by these roads, which
    // equal values alone would not prove.
    EXPECT_GT(Model().CsrAccesses, 0u);
    EXPECT_GT(Model().IoAccesses, 0u);
    EXPECT_GT(Model().BaseDriverAccesses, 0u);
}

TEST_F(DravoModelTest, OffsetsPastTheWindowReachNothing) {
    Start();
    uint32_t value = 0x1234;
    // The last register of the window, at 0x1FFFC, is still within reach; the next offset,
    // 0x20000, is refused.
    EXPECT_EQ(Driver(12, Window - 4, &value), 0);
    EXPECT_EQ(Driver(11, Window, &value), -1);
    // Each road fails in its own way past the end: the driver returns an error, the I/O ports read
    // all ones and the CSR window reads 0.
    IoWrite(Window, 0x5678);
    EXPECT_EQ(IoRead(Window), 0xFFFFFFFFu);
    EXPECT_EQ(CsrRead(Window), 0u);
    // Still the value the driver wrote, so the I/O write of 0x5678 was not clamped onto the last
    // register.
    EXPECT_EQ(WindowRead(Window - 4), 0x1234u);
}

TEST_F(DravoModelTest, ResetsReloadThePowerOnValuesAndTheNvmAddress) {
    Start();
    EXPECT_EQ(Rar0(), RarOf(6, 0, 0));
    EmuDravoAdapter& a = Model().Adapter();
    // The pointer word gives the start of the port's block in the NVM. The words at block + 1 to
    // block + 3 hold the MAC address, two bytes each.
    const uint32_t block = a.Word(dravonvm::kLanCorePointer[0]);
    // Either of the two reset bits must do the full reload. The NVM word differs per pass (0x551A,
    // then 0x5503), so the second pass cannot succeed on the address loaded by the first.
    for (uint32_t bit : {26u, 3u}) {
        SCOPED_TRACE(bit);
        a.SetWord(block + 3, static_cast<uint16_t>(0x5500 + bit));  // bytes 4 and 5
        WindowWrite(dravoreg::kRarLow, 0xDEADBEEF);
        WindowWrite(0x1E004, 0x77);
        // Bit 2 asks for primary disable in the same write. The reset wins, which is why STATUS
        // bit 19 is expected to be set below.
        WindowWrite(dravoreg::kCtrl, 1u << bit | 0x4);
        EXPECT_EQ(WindowRead(dravoreg::kCtrl), 0u);  // the reset bits clear themselves, CTRL is back at power-on
        EXPECT_EQ(WindowRead(0x1E004), 0u);
        EXPECT_EQ(WindowRead(dravoreg::kRarLow), 0x06C9A000u);
        EXPECT_EQ(WindowRead(dravoreg::kRarHigh), 0x80000000u | (0x5500 + bit));
        EXPECT_EQ(WindowRead(dravoreg::kStatus) & 0x80000, 0x80000u);
    }
    // One per CTRL write above; bringing the machine up is not counted.
    EXPECT_EQ(Model().Resets, 2u);
}

TEST_F(DravoModelTest, TheLanPortFollowsTheFunctionAndTheSwap) {
    struct Case {
        const char* keys;
        // The lan column is the port number expected in STATUS bits 2 and 3, and lan_function the
        // whole register at 0x10150, whose bit 30 shows the swap on both functions alike.
        uint32_t function, lan, lan_function;
    } cases[] = {
        {"", 0, 0, 0},
        {"", 1, 1, 0},
        {"lan_swap=1", 0, 1, 0x40000000},
        {"lan_swap=1", 1, 0, 0x40000000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.keys) + " function " + std::to_string(c.function));
        Bars.clear();
        // Two functions are started in each case, even when function 0 is the one looked at, so
        // that there is a pair to swap.
        Start(c.keys, 2);
        EXPECT_EQ(WindowRead(dravoreg::kStatus, c.function) >> 2 & 3, c.lan);
        EXPECT_EQ(WindowRead(0x10150, c.function), c.lan_function);
        EXPECT_EQ(Model(c.function).LanPort(), c.lan);
        // The MAC address goes with the LAN port and not with the function number: swapped,
        // function 0 has the address that ends in 1.
        EXPECT_EQ(Rar0(c.function), RarOf(6, 0, static_cast<uint8_t>(c.lan)));
    }
}

// Bit 2 of CTRL is the disable request. Each case looks at the outcome twice, right after the
// request and once the virtual clock has moved past the 100 us hold of the pending case.
TEST_F(DravoModelTest, PrimaryDisableClearsTheEnableStatusUnlessTheKnobHoldsIt) {
    struct Case {
        const char* keys;
        bool enabled;        // STATUS bit 19 right after the disable
        bool pending;        // configuration 0xAA bit 5
        bool enabled_later;  // 200 us later
    } cases[] = {
        {"", false, false, false},
        {"primary_disable=stuck", true, false, true},
        {"primary_disable=pending primary_stuck_us=100", true, true, false},
        {"primary_disable=pending:1@1", false, false, false},  // the first request passes
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        Bars.clear();
        Start(c.keys);
        WindowWrite(dravoreg::kCtrl, 0x4);
        EXPECT_EQ((WindowRead(dravoreg::kStatus) >> 19 & 1) != 0, c.enabled);
        // 0xAA is the PCI Express device status word (capability at 0xA0 plus 0x0A), where bit 5
        // means that transactions are still pending.
        EXPECT_EQ((Bus().ReadConfig(At(0), 0xAA, 2) >> 5 & 1) != 0, c.pending);
        H().AdvanceMicroseconds(200);
        EXPECT_EQ((WindowRead(dravoreg::kStatus) >> 19 & 1) != 0, c.enabled_later);
        EXPECT_EQ(Bus().ReadConfig(At(0), 0xAA, 2) >> 5 & 1, 0u);
        // A reset ends it either way.
        WindowWrite(dravoreg::kCtrl, 1u << 26);
        EXPECT_EQ(WindowRead(dravoreg::kStatus) >> 19 & 1, 1u);
    }
}

TEST_F(DravoModelTest, WindowAndCsrKnobsFailOnlyTheirRoad) {
    // The window fault is spent on one read; the write that comes before that read still lands, as
    // the 0xA5 read back later shows.
    Start("window_fault=ones:1 csr_fault=silent:2@1");  // CSR accesses 2 and 3 are silent
    WindowWrite(0x1E004, 0xA5);
    EXPECT_EQ(WindowRead(dravoreg::kStatus), 0xFFFFFFFFu);  // the open's test read
    // This is CSR access 1, which the skip lets through. A CsrRead makes three configuration
    // accesses but counts as one, so the next read and write are numbers 2 and 3 and the final
    // read, number 4, works again.
    EXPECT_EQ(CsrRead(dravoreg::kStatus), 0x80000u);  // the CSR window still reaches it
    EXPECT_EQ(WindowRead(dravoreg::kStatus), 0x80000u);
    EXPECT_EQ(CsrRead(0x1E004), 0u);  // silent: reads 0 ...
    CsrWrite(0x1E004, 0x5A);          // ... and the write is lost
    EXPECT_EQ(WindowRead(0x1E004), 0xA5u);
    EXPECT_EQ(CsrRead(0x1E004), 0xA5u);
}

TEST_F(DravoModelTest, KeysSetTheCoreRegisters) {
    struct Case {
        const char* keys;
        uint32_t offset, expected;
        // Marks registers that must ignore writes; the others have write rules of their own and
        // are checked here for their starting value only.
        bool read_only;
    } cases[] = {
        // EEC and FWSM: power-on values of registers the NVM and semaphore rows own (EEC: the
        // presence bit, the NVM's size code 5 and Tovik's commit-done bit).
        {"", 0x10010, 0x4002900, false},
        {"eeprom_present=0", 0x10010, 0x4002800, false},
        {"", 0x10148, 0, false},
        {"fwsm=0x8006", 0x10148, 0x8006, false},
        {"", dravoreg::kLinks, 0x70000000, true},
        {"links=0x20000000", dravoreg::kLinks, 0x20000000, true},
        {"mng_veto=1", dravoreg::kMngControl, 1, true},
        {"", dravoreg::kFlashBarOlder, 0x2400, true},  // 1 MiB, the whole of it usable
        {"flash_size=0x40000", dravoreg::kFlashBarOlder, 0x2200, true},
        {"flash_window=0", dravoreg::kFlashBarOlder, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        Bars.clear();
        Start(c.keys);
        EXPECT_EQ(WindowRead(c.offset), c.expected);
        if (!c.read_only) continue;
        // Writing the complement tries to change every bit, so a single writable bit would be
        // noticed.
        WindowWrite(c.offset, ~c.expected);
        EXPECT_EQ(WindowRead(c.offset), c.expected);
    }
    // The semaphore probe takes the complement unless the line says it does not.
    for (bool writable : {true, false}) {
        // Starting afresh matters here, as the probe has to be at 0 before the write for the
        // second pass to prove that nothing was stored.
        Bars.clear();
        Start(writable ? "" : "probe_writable=0");
        WindowWrite(dravoreg::kSemaphoreProbe, 0xFFFFFFFF);
        EXPECT_EQ(WindowRead(dravoreg::kSemaphoreProbe), writable ? 0xFFFFFFFFu : 0u);
    }
}

// Checks that the same functions sit where each generation has them: window size, flash BAR
// register, LAN function register, EEC and CSR window. A csr_address of 0 stands for a generation
// without a CSR window.
TEST_F(DravoModelTest, GenerationsPlaceTheirWindowsAndRegisters) {
    struct Case {
        uint16_t device;
        uint32_t window, flash_register, flash_value, csr_address, lan_function, eec;
    } cases[] = {
        {kNerit, 0x20000, dravoreg::kFlashBarOlder, 0x2400, 0, 0x10150, 0x10010},
        {kTovik, 0x20000, dravoreg::kFlashBarOlder, 0x2400, 0x98, 0x10150, 0x10010},
        {kSarvo, 0x40000, dravoreg::kFlashBarNewer, 0x14C, 0x98, 0x10150, 0x10010},
        {kRuvik, 0x100000, dravoreg::kFlashBarNewer, 0x14C, 0xF8, 0x15FEC, 0x15FF8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        Bars.clear();
        // The swap is switched on so that the LAN function register has a non-zero value to find,
        // and so that STATUS reads 0x80004: bit 19 plus LAN port 1 in bits 2 and 3.
        Start("lan_swap=1", 1, c.device, c.window);
        EXPECT_EQ(Model().Variant().WindowBytes, c.window);
        EXPECT_EQ(WindowRead(c.flash_register), c.flash_value);
        EXPECT_EQ(WindowRead(c.lan_function), 0x40000000u);
        EXPECT_EQ(WindowRead(c.eec) & 0x100u, 0x100u);  // present; the other bits are the NVM's
        uint32_t value = 0;
        EXPECT_EQ(Driver(11, c.window, &value), -1);
        // The CSR window where the generation has one; elsewhere those bytes are read-only.
        for (uint32_t at : {0x98u, 0xF8u}) {
            Bus().WriteConfig(At(0), at, 4, dravoreg::kStatus | 0x80000000u);
            const bool window = at == c.csr_address;
            EXPECT_EQ(Bus().ReadConfig(At(0), at + 4, 4), window ? 0x80004u : 0u) << at;
            // Clears the address word, bit 31 included, so the window is closed again before the
            // next place is tried.
            Bus().WriteConfig(At(0), at, 4, 0);
        }
    }
}

TEST_F(DravoModelTest, MsixTableIsTheSecondMemoryBar) {
    Start();
    const int fd = H().Open("/dev/mem", KOP_HOST_O_RDWR);
    auto* table = static_cast<uint8_t*>(H().Mmap(fd, 0x4000, kBar0 + 0x80000));
    ASSERT_NE(table, nullptr);
    // The last dword of the 0x4000-byte BAR, which shows that the mapping answers over its whole
    // length.
    EXPECT_EQ(H().Read32(table + 0x3FFC), 0u);
    // Table entries are 16 bytes, so offset 0x10 is the address field of the second entry.
    H().Write32(table + 0x10, 0xFEE00000);
    EXPECT_EQ(H().Read32(table + 0x10), 0xFEE00000u);
    // The size field holds the number of vectors minus one, so 63 means 64 vectors; the enable and
    // mask bits in the same word are clear.
    EXPECT_EQ(Bus().ReadConfig(At(0), 0x72, 2), 63u);  // the MSI-X control word where the family reads it
}

TEST_F(DravoModelTest, FunctionsOfOneDeviceShareTheAdapter) {
    Start("", 2);
    EXPECT_EQ(&Model(0).Adapter(), &Model(1).Adapter());
    // One bit per function present: functions 0 and 1 give 0x3.
    EXPECT_EQ(Model(0).Adapter().FunctionBitmap, 0x3u);
    EXPECT_EQ(Model(0).Adapter().Members.size(), 2u);
    // A change of the NVM reaches function 1's next reset; function 0's registers are its own.
    EmuDravoAdapter& a = Model(0).Adapter();
    // The word after the block's start holds address bytes 0 and 1, low byte first. 0x1100 makes
    // byte 1 0x11, so the low half changes from 0x06C9A000 to 0x06C91100.
    a.SetWord(a.Word(dravonvm::kLanCorePointer[1]) + 1, 0x1100);
    WindowWrite(0x1E004, 0x99, 0);
    // Function 1 alone is reset. It picks up the new address, while the value function 0 keeps at
    // 0x1E004 must survive.
    WindowWrite(dravoreg::kCtrl, 1u << 26, 1);
    EXPECT_EQ(WindowRead(dravoreg::kRarLow, 1), 0x06C91100u);
    EXPECT_EQ(WindowRead(0x1E004, 0), 0x99u);
    EXPECT_EQ(WindowRead(0x1E004, 1), 0u);
}

// The shared code's fixture: its record reaches the model through the handle's register hooks.
class DravoFixtureTest : public DravoAdapterTest {};

// Opens the adapter as the shared code does and checks both directions: a status read through the
// handle, then a write whose effect is looked up in the model itself.
TEST_F(DravoFixtureTest, TheRecordReachesTheModelThroughTheHandle) {
    OpenDravo({.Keys = "lan_swap=1", .DeviceId = kDravoSarvoDeviceId, .Revision = 2});
    EXPECT_EQ(Hw().adapter_handle, Handle);
    EXPECT_NE(Hw().reg_base, nullptr);
    EXPECT_EQ(Hw().device_id, kDravoSarvoDeviceId);
    EXPECT_EQ(Hw().revision_id, 2);
    EXPECT_EQ(Model().Variant().Generation, EmuDravoGeneration::Sarvo);
    uint32_t status = 0;
    ASSERT_EQ(KopReadMacRegister32(Hw().adapter_handle, dravoreg::kStatus, &status), KOP_SUCCESS);
    EXPECT_EQ(status, 0x80004u);  // LAN port 1: function 0 swapped
    ASSERT_EQ(KopWriteMacRegister32(Hw().adapter_handle, 0x1E004, 0x1234), KOP_SUCCESS);
    EXPECT_EQ(Model().Peek(0x1E004), 0x1234u);
}

// Adds a second host over the first one's directories, which stands for the next run of the
// program and shows what the state file carried over.
class DravoStoreTest : public DravoModelTest {
protected:
    // Uses the same root directory and the same machine name, so the new host looks for the state
    // file the first one wrote. The keys may differ, which lets a test change the adapter
    // underneath an existing file.
    std::unique_ptr<EmuHost> NextRun(const std::string& keys = "") {
        EmuHostOptions options;
        options.Root = Host->Directory() / "root";
        options.WorkingDirectory = Host->Directory() / "work";
        options.MachineText = Machine(kTovik, keys);
        return std::make_unique<EmuHost>(options);
    }
    // Takes the host as a parameter because Model() looks at the fixture's own host and not at the
    // one NextRun returns.
    static EmuDravoAdapter& AdapterOf(EmuHost& host) {
        return static_cast<EmuDravoModel&>(*host.Component<EmuPciBus>().Find(0, 6, 0, 0)->Model).Adapter();
    }
};

TEST_F(DravoStoreTest, ACommitIsKeptAndWrittenOnlyWhenSomethingChanged) {
    Start();
    EmuDravoAdapter& a = Model().Adapter();
    EXPECT_NE(a.Store->Path().string().find("/var/db/emustore/bench-dravo-0000-06-00.state"), std::string::npos);
    EXPECT_EQ(a.Store->Writes, 0u);  // built from the line, nothing written
    a.SetWord(0x20, 0x1234);
    // A flash byte outside the banks shows that the file keeps the flash contents as well as the
    // NVM words.
    a.Flash.Write(0x2000, 0x5A);  // past Tovik's two NVM banks
    a.Pending = true;
    ASSERT_EQ(DravoCommitShadowRam(a), 0);
    EXPECT_EQ(a.Store->Writes, 1u);
    ASSERT_EQ(a.Commit(), 0);
    EXPECT_EQ(a.Store->Writes, 1u);  // the same bytes: the file stays
    // The first host is still alive at this point, so the values below come from the file and do
    // not depend on the first host shutting down.
    auto next = NextRun();
    EXPECT_EQ(AdapterOf(*next).Word(0x20), 0x1234);
    EXPECT_EQ(AdapterOf(*next).Flash[0x2000], 0x5A);
}

// Spoils a good state file in different ways and starts a new host on each. The host must give the
// reason, name the file on standard error and fall back to what the machine line describes.
TEST_F(DravoStoreTest, DamagedFilesAreReportedAndNotUsed) {
    Start();
    EmuDravoAdapter& a = Model().Adapter();
    a.SetWord(0x20, 0x1234);
    a.Pending = true;
    ASSERT_EQ(a.Commit(), 0);
    const std::filesystem::path path = a.Store->Path();
    std::vector<uint8_t> good;
    {
        std::ifstream in(path, std::ios::binary);
        good.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Also keeps the sums below meaningful: half the size is a real truncation, and size - 5
    // cannot wrap below zero.
    ASSERT_GT(good.size(), 64u);
    struct Case {
        const char* name;
        size_t keep;      // bytes kept (truncation)
        size_t flip;      // a byte flipped (SIZE_MAX: none)
        const char* why;  // the start of the reason
    } cases[] = {
        {"cut short", good.size() / 2, SIZE_MAX, "truncated"},
        {"a flipped byte", SIZE_MAX, good.size() - 5, "damaged (checksum"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from the intact bytes held in memory, so the damage of one case does
        // not carry into the next.
        std::vector<uint8_t> bytes = good;
        if (c.keep != SIZE_MAX) bytes.resize(c.keep);
        if (c.flip != SIZE_MAX) bytes[c.flip] ^= 0x5A;
        {
            // The block closes the stream, which puts the bytes on disk before the next host opens
            // the file.
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        }
        // The complaint is printed while the host is being built, so the capture has to start
        // before NextRun.
        testing::internal::CaptureStderr();
        auto next = NextRun();
        const std::string said = testing::internal::GetCapturedStderr();
        EmuDravoAdapter& kept = AdapterOf(*next);
        // rfind with position 0 matches at the very start only, so a result of 0 means that the
        // error begins with the expected reason.
        EXPECT_EQ(kept.Store->LastError.rfind(c.why, 0), 0u) << kept.Store->LastError;
        EXPECT_NE(said.find(path.filename().string()), std::string::npos) << said;
        EXPECT_EQ(kept.Word(0x20), 0);  // built from the line
    }
    // A file of another flash size does not fit the adapter.
    {
        // The last case left a flipped byte in the file. The good bytes are put back so that the
        // size mismatch is the one thing wrong with it.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(good.data()), static_cast<std::streamsize>(good.size()));
    }
    testing::internal::CaptureStderr();
    auto small = NextRun("flash_size=0x40000");
    // The text is dropped here, but the call is needed to end the capture and give standard error
    // back.
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(AdapterOf(*small).Store->LastError.rfind("does not fit", 0), 0u);
    // The size comes from the machine line (0x40000, 256 KiB) and not from the rejected file,
    // which was written with the default of 1 MiB.
    EXPECT_EQ(AdapterOf(*small).Flash.size(), 0x40000u);
}

}  // namespace emudravo_test
