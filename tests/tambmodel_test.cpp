// The emulated gigabit adapter (emu/devices/tamb), driven as the family's code drives it: registers
// through a mapping of BAR 0, the I/O ports and the base driver's register transactions; the PHY
// through MDIC and I2CCMD; the virtual clock running.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "devices/emuphy_paged.h"
#include "devices/tamb/tambmodel.h"
#include "emupci.h"
#include "support/tambadapter.h"
#include "support/testhost.h"

namespace tambmodel_test {

using namespace emu;

namespace {

constexpr uint64_t kBar0 = 0xC0000000;
constexpr uint32_t kIoBase = 0xE000;
constexpr uint16_t kTulaCopper = 0x0A04;

// Functions 0:7:0.F of a gigabit device; function F's BAR 0 at kBar0 + F MiB, its flash BAR above
// it, its I/O ports at kIoBase + 0x20 F.
std::string Machine(const std::string& keys, int functions = 1, uint16_t device = kTulaCopper) {
    std::string text = "machine name=bench\n";
    // Start, IoRead and IoWrite repeat the spacing printed here. Function 1, for example, gets BAR
    // 0 at 0xC0100000, flash at 0xC0180000 and ports from 0xE020, so a change of stride has to be
    // made in all four places.
    for (int f = 0; f < functions; ++f) {
        char line[512];
        // The keys come last, just before the newline. snprintf cuts at 512 bytes, so overlong
        // keys would lose their tail and the newline, and the next function's text would run into
        // this one.
        std::snprintf(line, sizeof(line),
                      "function 0:7:0.%d vendor=0x7A4E device=0x%04X bar0=mem32:0x%llX:0x20000 "
                      "bar1=mem32:0x%llX:0x10000 bar2=io:0x%X:0x20 caps=pm,msi,pcix@0xE4 model=tamb %s\n",
                      f, device, static_cast<unsigned long long>(kBar0 + (f << 20)),
                      static_cast<unsigned long long>(kBar0 + (f << 20) + 0x80000), kIoBase + 0x20 * f, keys.c_str());
        text += line;
    }
    return text;
}

// Tests call Start first, since every helper goes through Host, and the window helpers also need
// Bars. Window and port helpers make real bus accesses with the side effects and fault counts
// those carry, while Model() reaches the device's state directly.
class TambModelTest : public ::testing::Test {
protected:
    void Start(const std::string& keys = "", int functions = 1, uint16_t device = kTulaCopper) {
        // A second Start in one test replaces the whole machine, so pointers, references and
        // counters taken from the earlier one no longer apply.
        Host = std::make_unique<TestHost>(Machine(keys, functions, device));
        ASSERT_EQ(H().MachineError(), "");
        const int fd = H().Open("/dev/mem", KOP_HOST_O_RDWR);
        ASSERT_GT(fd, 0);
        for (int f = 0; f < functions; ++f) {
            // The function number is widened to 64 bits before the shift, and the mapping is
            // requested by physical address. Mappings are appended in function order, which makes
            // the position in Bars the function number.
            Bars.push_back(static_cast<uint8_t*>(
                H().Mmap(fd, tambreg::kWindowBytes, kBar0 + (uint64_t{static_cast<uint32_t>(f)} << 20))));
            ASSERT_NE(Bars.back(), nullptr);
        }
    }
    EmuHost& H() { return Host->host(); }
    EmuPciBus& Bus() { return H().Component<EmuPciBus>(); }
    // The cast is unchecked. It holds because Machine gives each function model=tamb, and f must
    // be below the count passed to Start because the result of Find is dereferenced.
    EmuTambModel& Model(uint32_t f = 0) { return static_cast<EmuTambModel&>(*Bus().Find(0, 7, 0, f)->Model); }

    uint32_t WindowRead(uint32_t offset, uint32_t f = 0) { return H().Read32(Bars[f] + offset); }
    void WindowWrite(uint32_t offset, uint32_t value, uint32_t f = 0) { H().Write32(Bars[f] + offset, value); }
    // The ports work as a pair: the first takes the register offset, the one 4 bytes above carries
    // the data. The offset has to go first, and one register access costs two port accesses.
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
    // One MDIC command as the shared code builds it; the register's value afterwards.
    uint32_t Mdic(uint32_t phy, uint32_t reg, bool read, uint16_t data = 0) {
        // The data joins only a write, because | binds tighter than ?:. Reading register 2 at
        // address 1 gives 0x08220000; writing 0x0DE1 to register 4 there gives 0x04240DE1.
        WindowWrite(tambreg::kMdic, reg << 16 | phy << 21 | (read ? 0x08000000u : 0x04000000u | data));
        return WindowRead(tambreg::kMdic);
    }
    uint16_t PhyRead(uint32_t phy, uint32_t reg) {
        const uint32_t value = Mdic(phy, reg, true);
        // The mask takes two bits together: 0x10000000 for ready and 0x40000000 for error. There
        // is no polling, so the command has to be complete by the first read after it.
        EXPECT_EQ(value & 0x50000000u, 0x10000000u) << "ready without error";
        return static_cast<uint16_t>(value);
    }
    void PhyWrite(uint32_t phy, uint32_t reg, uint16_t data) {
        EXPECT_EQ(Mdic(phy, reg, false, data) & 0x50000000u, 0x10000000u);
    }
    // Works like Mdic but with other answer bits: 0x20000000 is ready and 0x80000000 is error.
    // Shifted right by 29, a good answer is therefore 1 and a failed one 5.
    uint32_t I2c(uint32_t command) {
        WindowWrite(tambreg::kI2ccmd, command);
        return WindowRead(tambreg::kI2ccmd);
    }

    std::unique_ptr<TestHost> Host;
    // Start appends and never empties this, so a test that starts a second machine clears it
    // first; otherwise index 0 would still be the old machine's mapping.
    std::vector<uint8_t*> Bars;
};

}  // namespace

TEST(TambRegisterIndexTest, EveryConcernsRowsAreIndexedOnce) {
    const EmuRegIndex<EmuTambModel>& index = EmuTambModel::RegisterIndex();
    uint32_t element = 0;
    EXPECT_NE(index.Find(tambreg::kStatus, element), nullptr);
    EXPECT_NE(index.Find(tambreg::kMdic, element), nullptr);
    ASSERT_NE(index.Find(tambreg::kStatsLast, element), nullptr);
    // One row covers the whole run of statistics registers, and Find reports the position within
    // it in 4-byte registers, so the last one yields the distance from the first divided by four.
    EXPECT_EQ(element, (tambreg::kStatsLast - tambreg::kStatsFirst) / 4);
}

TEST_F(TambModelTest, Registers_OneValueThroughWindowAndIoPorts) {
    Start();
    // Plain registers keep what was written, whichever road wrote them.
    const uint32_t offsets[] = {0x5408, 0x5200, 0x5600 + 4 * 127, 0x0E00, 0x1FFFC};
    // The last offset, 0x1FFFC, is the final 32-bit register of the 0x20000-byte BAR 0, which
    // tests the upper edge from inside.
    for (uint32_t offset : offsets) {
        // Mixing the offset into the pattern gives each register its own value, so an access that
        // lands on the wrong register shows up. A different pattern goes back through the ports,
        // so a stale value cannot pass either.
        WindowWrite(offset, 0x12345678 ^ offset);
        EXPECT_EQ(IoRead(offset), 0x12345678 ^ offset) << std::hex << offset;
        IoWrite(offset, 0x0BADF00D ^ offset);
        EXPECT_EQ(WindowRead(offset), 0x0BADF00D ^ offset) << std::hex << offset;
    }
    // Past the window: all ones, the write lost.
    EXPECT_EQ(IoRead(tambreg::kWindowBytes), 0xFFFFFFFFu);
    // Each of the five offsets takes one port read and one port write of a register, two port
    // accesses apiece, making 20. The read past the window adds 2, for 22; window accesses are not
    // counted.
    EXPECT_EQ(Model().IoAccesses, 2u * 2 * std::size(offsets) + 2);
}

TEST_F(TambModelTest, Registers_FaultKnobsAnswerAllOnes) {
    // In a fault knob the number after the colon is how many accesses are hit and the number after
    // @ is how many pass first. The second window read fails here, and the first port read,
    // because the two roads count separately.
    Start("window_fault=ones:1@1 io_fault=ones:1");
    EXPECT_NE(WindowRead(tambreg::kStatus), 0xFFFFFFFFu);
    EXPECT_EQ(WindowRead(tambreg::kStatus), 0xFFFFFFFFu);
    EXPECT_NE(WindowRead(tambreg::kStatus), 0xFFFFFFFFu);
    EXPECT_EQ(IoRead(tambreg::kStatus), 0xFFFFFFFFu);
    EXPECT_NE(IoRead(tambreg::kStatus), 0xFFFFFFFFu);
}

TEST_F(TambModelTest, Mdic_TulaPortHasM88AtAddressOne) {
    Start("", 2);
    for (uint32_t f = 0; f < 2; ++f) {
        WindowWrite(tambreg::kMdic, 2u << 16 | 1u << 21 | 0x08000000u, f);
        const uint32_t answer = WindowRead(tambreg::kMdic, f);
        // The command's own fields stay in the answer; the model adds the ready bit and the data,
        // giving 0x18220141.
        EXPECT_EQ(answer, 0x10000000u | 2u << 16 | 1u << 21 | 0x08000000u | 0x0141u) << f;
    }
    EXPECT_EQ(PhyRead(1, 3), 0x0C20);
    // PhyRead also checks the status bits, so an empty address has to answer ready without error;
    // only the all-ones data shows that nothing is there.
    EXPECT_EQ(PhyRead(2, 2), 0xFFFF) << "no PHY at another address";
    // Each port has its own PHY.
    PhyWrite(1, 4, 0x0DE1);
    EXPECT_EQ(PhyRead(1, 4), 0x0DE1);
    EXPECT_EQ(Model(1).Phy->Phy->Get(0, 4), 0x01E1) << "the power-on advertisement";
}

TEST_F(TambModelTest, Personality_FromTheDeviceRowAndTheLine) {
    struct Case {
        uint16_t Device;
        const char* Keys;
        uint32_t MacType;
        EmuTambMedia Media;
        EmuTambPhyFamily Phy;
        uint32_t PhyId;
    };
    // Keys on the line win over the device's row, and the PHY family follows the resulting MAC
    // type: 0x0A04 alone is type 4 with an M88, but mac_type=38 turns the family to Wyt without
    // any phy key. A device with no row gets the same values as 0x0A04.
    const Case cases[] = {
        {0x0A04, "", 4, EmuTambMedia::Copper, EmuTambPhyFamily::M88, 0x01410C20},
        {0x0A44, "", 4, EmuTambMedia::Fibre, EmuTambPhyFamily::M88, 0x01410C20},
        {0x0A4E, "", 6, EmuTambMedia::Serdes, EmuTambPhyFamily::M88, 0x01410C20},
        {0x0A50, "", 31, EmuTambMedia::Copper, EmuTambPhyFamily::M88, 0x01410DD0},  // replaced: its substitute's
        {0x0A09, "", 9, EmuTambMedia::Copper, EmuTambPhyFamily::Rux, 0x02A80380},
        {0x0A24, "", 36, EmuTambMedia::Copper, EmuTambPhyFamily::Pemq, 0x01410C00},
        {0x3A00, "", 4, EmuTambMedia::Copper, EmuTambPhyFamily::M88, 0x01410C20},  // no row
        {0x0A04, "mac_type=38 media=fibre phy_id=0x1234", 38, EmuTambMedia::Fibre, EmuTambPhyFamily::Wyt, 0x1234},
    };
    for (const Case& c : cases) {
        Start(c.Keys, 1, c.Device);
        const EmuTambPersonality& p = Model().Personality();
        EXPECT_EQ(p.MacType, c.MacType) << std::hex << c.Device;
        EXPECT_EQ(p.Media, c.Media) << std::hex << c.Device;
        EXPECT_EQ(p.Phy, c.Phy) << std::hex << c.Device;
        EXPECT_EQ(p.PhyId, c.PhyId) << std::hex << c.Device;
        Bars.clear();
    }
}

TEST(TambModelKeysTest, BadValuesRefuseTheMachine) {
    // Some entries fail on range and others on combination. pcix_max_read=4 does not fit the
    // two-bit field read in the Pcix test, while bus_speed=2 is accepted with bus=pcix in the
    // Status test, so that entry is about the pair.
    const char* refused[] = {"mac_type=41", "mac_type=0",   "phy=other",      "media=twisted", "nvm=rom",
                             "eeprom_words=100", "bus=isa", "bus=pci bus_speed=2", "bus_width=16", "i2c=spi",
                             "mdic_fault=late",  "phy_addr=32", "pcix_max_read=4"};
    // This host only lends its directory. The machines under test are created directly, because
    // Start asserts that the machine came up.
    TestHost dir;
    for (const char* keys : refused) {
        EmuHostOptions options;
        options.Root = dir.Directory() / "root";
        options.WorkingDirectory = dir.Directory() / "work";
        options.MachineText = Machine(keys);
        std::string error;
        // Refusal means a null host; the text left in error is not compared.
        EXPECT_EQ(EmuHost::Create(options, &error), nullptr) << keys;
    }
}

TEST_F(TambModelTest, Status_BusBitsPortAndPrimaryEnable) {
    Start("bus=pcix bus_speed=2 bus_width=64 primary_disable=stuck:1@1", 2);
    const uint32_t status = WindowRead(tambreg::kStatus, 1);
    // Bit 2 carries function number 1, bit 12 the 64-bit width, bit 13 PCI-X, bits 15:14 the speed
    // 2, and bit 19 says the primary is enabled: 0x8B004 in all.
    EXPECT_EQ(status, 1u << 2 | 1u << 12 | 1u << 13 | 2u << 14 | 1u << 19);
    WindowWrite(tambreg::kStatus, 0);
    EXPECT_EQ(WindowRead(tambreg::kStatus, 1), status) << "read-only";
    // A primary disable clears bit 19; the second request is stuck until the bit is cleared.
    for (int request = 0; request < 2; ++request) {
        WindowWrite(tambreg::kCtrl, 1u << 2, 1);
        // The knob's @1 lets request 0 through, so bit 19 drops; request 1 is the one it holds, so
        // the bit stays set.
        EXPECT_EQ((WindowRead(tambreg::kStatus, 1) >> 19) & 1, request == 0 ? 0u : 1u) << request;
        WindowWrite(tambreg::kCtrl, 0, 1);
        EXPECT_EQ((WindowRead(tambreg::kStatus, 1) >> 19) & 1, 1u);
    }
}

TEST_F(TambModelTest, Semaphore_ReadTakesBitZeroWriteSetsBitOneAcrossPorts) {
    Start("", 2);
    // The read itself is the acquire: it returns the old value and leaves bit 0 set. Both ports
    // share one register, so the order of these reads matters.
    EXPECT_EQ(WindowRead(tambreg::kSwsm, 0), 0u) << "found clear: taken";
    EXPECT_EQ(WindowRead(tambreg::kSwsm, 1), 1u) << "the other port finds it taken";
    WindowWrite(tambreg::kSwsm, 3, 0);
    EXPECT_EQ(WindowRead(tambreg::kSwsm, 1), 3u);
    WindowWrite(tambreg::kSwsm, 0, 0);
    // Finding 0 proves the release by port 0, but this read has now taken the bit again.
    EXPECT_EQ(WindowRead(tambreg::kSwsm, 1), 0u);
}

TEST_F(TambModelTest, Semaphore_Knobs) {
    Start("sem_smbi=held:2 sem_firmware=held:1");
    EXPECT_EQ(WindowRead(tambreg::kSwsm), 1u);
    EXPECT_EQ(WindowRead(tambreg::kSwsm), 1u);
    EXPECT_EQ(WindowRead(tambreg::kSwsm), 0u) << "held twice, then free";
    WindowWrite(tambreg::kSwsm, 3);
    // Looks at the shared state directly, because a window read of this register would set bit 0
    // itself.
    EXPECT_EQ(Model().Adapter().Swsm, 1u) << "the firmware holds bit 1 once";
    WindowWrite(tambreg::kSwsm, 3);
    EXPECT_EQ(Model().Adapter().Swsm, 3u);
}

TEST_F(TambModelTest, Eecd_AutomaticReadDoneAfterItsDelayUnlessTheKnobTakes) {
    Start("mac_type=13 auto_read_us=5000 auto_read=never:1@1");  // a group that waits for it
    // This read comes before the delay has passed, yet it counts as the one access the knob lets
    // through. Without it the knob would swallow the next read instead of the one after the delay.
    EXPECT_EQ(WindowRead(tambreg::kEecd) & 0x200, 0u);
    H().AdvanceMicroseconds(5000);
    EXPECT_EQ(WindowRead(tambreg::kEecd) & 0x200, 0u) << "the knob takes the second read";
    EXPECT_EQ(WindowRead(tambreg::kEecd) & 0x200, 0x200u);
    WindowWrite(tambreg::kEecd, 0);
    EXPECT_EQ(WindowRead(tambreg::kEecd) & 0x200, 0x200u) << "not writable";
}

TEST_F(TambModelTest, Registers_ClearedByReadingAndInterruptMasks) {
    Start();
    for (uint32_t offset : {tambreg::kStatsFirst, 0x40F4u, tambreg::kStatsLast, tambreg::kIcr}) {
        // Poke plants the value without a bus access, so the first window read returns it and the
        // clearing is seen on the second.
        Model().Poke(offset, 7);
        EXPECT_EQ(WindowRead(offset), 7u) << std::hex << offset;
        EXPECT_EQ(WindowRead(offset), 0u) << std::hex << offset;
    }
    Model().Poke(tambreg::kStatsLast + 4, 7);
    // The result is dropped on purpose: were the clearing range one register too long, this read
    // would wipe the 7 checked next.
    WindowRead(tambreg::kStatsLast + 4);
    EXPECT_EQ(WindowRead(tambreg::kStatsLast + 4), 7u) << "past the statistics";
    WindowWrite(tambreg::kIms, 0x5);
    WindowWrite(tambreg::kIms, 0x30);
    WindowWrite(tambreg::kImc, 0x11);
    // Writes to IMS add bits and writes to IMC remove them: 0x05 and 0x30 make 0x35, and taking
    // away 0x11 leaves 0x24.
    EXPECT_EQ(WindowRead(tambreg::kIms), 0x24u);
}

TEST_F(TambModelTest, Reset_RestoresPowerOnAndLoadsTheAddressOfThePort) {
    Start("", 2);
    WindowWrite(0x0E00, 0x1234, 1);
    WindowWrite(tambreg::kRarLow, 0, 1);
    // Both registers were overwritten first, so the values found afterwards must come from the
    // reset. The reset bit clears itself, and port 0 must not see a reset.
    WindowWrite(tambreg::kCtrl, 1u << 26, 1);
    EXPECT_EQ(WindowRead(tambreg::kCtrl, 1), 0u);
    EXPECT_EQ(WindowRead(0x0E00, 1), 0u);
    EXPECT_EQ(WindowRead(tambreg::kRarLow, 1), 0x07C9A000u);  // 00:A0:C9:07:00:01, bus 7, device 0
    // The address is stored low byte first: its last two bytes, 00:01, become 0x0100, and bit 31
    // marks the entry valid.
    EXPECT_EQ(WindowRead(tambreg::kRarHigh, 1), 0x80000100u);
    EXPECT_EQ(Model(1).Resets, 1u);
    EXPECT_EQ(Model(0).Resets, 0u);
}

TEST_F(TambModelTest, Mdic_FaultShapes) {
    struct Case {
        const char* Keys;
        uint32_t Expected;  // ready, error and register bits of the answer to a read of register 2
    };
    const Case cases[] = {
        {"mdic_fault=never", 2u << 16},
        {"mdic_fault=error", 0x50000000u | 2u << 16},
        {"mdic_fault=echo", 0x10000000u | 3u << 16},
    };
    for (const Case& c : cases) {
        Start(c.Keys);
        // The mask keeps ready, error and the register number. The echo fault is the subtle one:
        // ready without error, but naming register 3 when 2 was asked for, so a caller must
        // compare the number to notice.
        EXPECT_EQ(Mdic(1, 2, true) & 0x501F0000u, c.Expected) << c.Keys;
        EXPECT_EQ(Model().Phy->MdicCommands, 1u);
        Bars.clear();
    }
}

TEST_F(TambModelTest, Phy_RegistersByPagePerFamily) {
    // A PHY write as each family's access scheme makes it: the page selects at the addresses the
    // scheme uses, then the register; the register then sits on that page of the PHY.
    struct Step {
        uint32_t Phy, Reg;
        uint16_t Data;
    };
    struct Case {
        const char* Keys;
        std::vector<Step> Steps;
        uint32_t Page, Reg;
        uint16_t Value;
    };
    // The page encoding differs by family. M88 and Pemq take the plain page number in register 22;
    // register 31 takes it shifted left by 5, so 0x6000 selects page 768. Rulo selects at address
    // 1 and then reaches the register at address 2, while Vuz also has a register 22 scheme at
    // address 2.
    const Case cases[] = {
        {"phy=m88", {{1, 22, 2}, {1, 16, 0x1234}}, 2, 16, 0x1234},
        {"phy=pemq", {{1, 22, 18}, {1, 29, 0x0101}}, 18, 29, 0x0101},
        {"phy=rux", {{1, 31, 5 << 5 | 17}, {1, 17, 0xBEEF}}, 5, 17, 0xBEEF},
        {"phy=rux", {{1, 31, 5 << 5}, {1, 15, 0x4321}}, 0, 15, 0x4321},  // registers 0-15 on no page
        {"phy=vuz", {{1, 31, 0x6000}, {1, 25, 0x0A0A}}, 768, 25, 0x0A0A},
        {"phy=vuz", {{2, 22, 3}, {2, 18, 0x0303}}, 3, 18, 0x0303},
        {"phy=rulo", {{1, 31, 770 << 5}, {2, 20, 0x0770}}, 770, 20, 0x0770},
        {"phy=wyt", {{1, 9, 0x0200}}, 0, 9, 0x0200},
    };
    for (const Case& c : cases) {
        Start(c.Keys);
        for (const Step& step : c.Steps) PhyWrite(step.Phy, step.Reg, step.Data);
        // Get names the page itself, so it shows where the value was stored whatever page the
        // steps left selected.
        EXPECT_EQ(Model().Phy->Phy->Get(c.Page, c.Reg), c.Value) << c.Keys;
        Bars.clear();
    }
}

TEST_F(TambModelTest, Phy_M88DebugWindowAndIdentifierOnEveryPage) {
    Start();
    PhyWrite(1, 22, 5);
    EXPECT_EQ(PhyRead(1, 2), 0x0141);
    // Register 29 picks the debug register and 30 is its data, so the order matters. Page 5 is
    // still selected, and the window works there too.
    PhyWrite(1, 29, 3);
    PhyWrite(1, 30, 0x00AA);
    auto& phy = static_cast<EmuM88Phy&>(*Model().Phy->Phy);
    EXPECT_EQ(phy.Debug[3], 0x00AA);
    EXPECT_EQ(PhyRead(1, 30), 0x00AA);
    PhyWrite(1, 0, 0x9140);
    EXPECT_EQ(PhyRead(1, 0), 0x1140) << "the reset bit clears itself";
    EXPECT_EQ(phy.Resets, 1u);
}

TEST_F(TambModelTest, Phy_VuzWakeupWindowOpensThroughPage769) {
    Start("mac_type=19");
    auto& phy = static_cast<EmuVuzPhy&>(*Model().Phy->Phy);
    // Closed: page 800's register 18 is a plain register.
    PhyWrite(1, 31, 0x6400);
    PhyWrite(1, 17, 7);
    PhyWrite(1, 18, 0x1111);
    EXPECT_TRUE(phy.Wakeup.empty());
    PhyWrite(1, 31, 0x6020);
    PhyWrite(1, 17, 0x0034);
    // The read-modify-write clears 0x0030 and keeps 0x0004, turning 0x0034 into 0x0004. After it
    // the same accesses to page 800 (0x6400 >> 5) change meaning: register 17 becomes an index and
    // 18 the data behind it.
    PhyWrite(1, 17, (PhyRead(1, 17) & ~0x0030) | 0x0004);
    PhyWrite(1, 31, 0x6400);
    PhyWrite(1, 17, 7);
    PhyWrite(1, 18, 0x2222);
    EXPECT_EQ(phy.Wakeup[7], 0x2222);
    EXPECT_EQ(PhyRead(1, 18), 0x2222);
    EXPECT_EQ(PhyRead(2, 3), 0x0CB0) << "the identifier at address 2";
}

TEST_F(TambModelTest, Phy_RuloDebugWindowByIdentifier) {
    // The identifier decides where the window sits: index register 16 with data in 17, or index 29
    // with data in 30.
    for (const auto& [keys, address_reg] : {std::pair{"phy=rulo phy_id=0x01540050", 16u},
                                            std::pair{"phy=rulo phy_id=0x004DD041", 29u}}) {
        Start(keys);
        PhyWrite(2, address_reg, 0x43);  // bits 5:0 kept: debug register 3
        PhyWrite(2, address_reg + 1, 0x7EFF);
        auto& phy = static_cast<EmuRuloPhy&>(*Model().Phy->Phy);
        EXPECT_EQ(phy.Debug[3], 0x7EFF) << keys;
        // The answer is 0 rather than all ones: a PHY does respond at address 1, but the value
        // written through address 2 is not visible there.
        EXPECT_EQ(PhyRead(1, address_reg + 1), 0) << "not at address 1";
        Bars.clear();
    }
}

TEST_F(TambModelTest, Phy_WytMmdThroughThirteenAndFourteen) {
    Start("mac_type=38");
    // Register 13 chooses the device and the mode, register 14 carries the operand. With 7 in
    // register 13, the next write to 14 sets the register address, 60; with 0x4007 it moves data
    // for that address.
    PhyWrite(1, 13, 7);
    PhyWrite(1, 14, 60);
    PhyWrite(1, 13, 0x4007);
    PhyWrite(1, 14, 0x0006);
    PhyWrite(1, 13, 0);
    auto& phy = static_cast<EmuWytPhy&>(*Model().Phy->Phy);
    EXPECT_EQ(phy.Read45(7, 60), 0x0006);
    // The address is set up again from the start, so the read does not lean on what the write
    // sequence left behind.
    PhyWrite(1, 13, 7);
    PhyWrite(1, 14, 60);
    PhyWrite(1, 13, 0x4007);
    EXPECT_EQ(PhyRead(1, 14), 0x0006);
}

TEST_F(TambModelTest, I2c_PhyRegistersSwappedAtAddressesOneToSeven) {
    Start("i2c=phy");
    // Bits 24 and up hold the PHY address, and the data travels with its bytes swapped: the
    // identifier 0x0141 arrives as 0x4101, and the 0xE101 written next is stored as 0x01E1.
    EXPECT_EQ(I2c(2u << 16 | 1u << 24 | 0x08000000u), 0x20000000u | 2u << 16 | 1u << 24 | 0x08000000u | 0x4101u);
    EXPECT_EQ(I2c(4u << 16 | 1u << 24 | 0xE101u) >> 29, 1u);
    EXPECT_EQ(Model().Phy->Phy->Get(0, 4), 0x01E1);
    EXPECT_EQ(I2c(2u << 16 | 0x08000000u) >> 29, 0x5u) << "address 0: ready with the error bit";
    EXPECT_EQ(I2c(2u << 16 | 3u << 24 | 0x08000000u) & 0xFFFF, 0xFFFFu) << "no PHY at 3";
}

TEST_F(TambModelTest, I2c_SfpBytesAndFaults) {
    Start("i2c_fault=never:1@2 sfp_id=0x03");
    // The knob counts commands: this read and the write after it pass, the third is never ready,
    // and the fourth succeeds. Byte 0 is the sfp_id from the line.
    EXPECT_EQ(I2c(0x08000000u) & 0xA00000FFu, 0x20000003u);
    // In this mode the byte offset fills bits 16 to 24, so 511 also uses bit 24, which belongs to
    // the PHY address when i2c=phy.
    I2c(511u << 16 | 0x5A);
    EXPECT_EQ(I2c(0x08000000u | 511u << 16) & 0x200000FFu, 0u) << "the third command never ready";
    EXPECT_EQ(I2c(0x08000000u | 511u << 16) & 0xA00000FFu, 0x2000005Au);
    EXPECT_EQ(Model().Phy->Sfp[511], 0x5A);
    Bars.clear();
    Start("i2c_fault=error:1");
    EXPECT_EQ(I2c(0x08000000u) >> 29, 0x5u);
}

TEST_F(TambModelTest, Mphy_LockedWindowBusyAndOverride) {
    Start("mphy_locked=1 mphy_busy=busy:2@1");
    // This is the one control read that passes before the two busy ones. Writes do not use up the
    // count, so the busy bit 0x10000 shows on the next two reads and is gone on the third.
    EXPECT_EQ(WindowRead(tambreg::kMphyControl), 0x80000000u);
    WindowWrite(tambreg::kMphyControl, 0x80000000u | 0x12);
    WindowWrite(tambreg::kMphyData, 0xAB);
    EXPECT_TRUE(Model().Phy->Mphy.empty()) << "locked: lost";
    EXPECT_EQ(WindowRead(tambreg::kMphyControl) & 0x10000u, 0x10000u);
    EXPECT_EQ(WindowRead(tambreg::kMphyControl) & 0x10000u, 0x10000u);
    EXPECT_EQ(WindowRead(tambreg::kMphyControl) & 0x10000u, 0u);
    // The two bits added here, 0x60000000, are the override that opens the locked window. Of the
    // three control writes only this one counts as an override, and the next write without those
    // bits locks it again.
    WindowWrite(tambreg::kMphyControl, 0xE0000012u);
    WindowWrite(tambreg::kMphyData, 0xCD);
    EXPECT_EQ(Model().Phy->Mphy[0x12], 0xCDu);
    EXPECT_EQ(WindowRead(tambreg::kMphyData), 0xCDu);
    EXPECT_EQ(Model().Phy->MphyOverrideWrites, 1u);
    WindowWrite(tambreg::kMphyControl, 0x80000000u);
    EXPECT_EQ(WindowRead(tambreg::kMphyData), 0u) << "locked again";
}

TEST_F(TambModelTest, Interconnect_ReadEnableAnswersTheRegister) {
    Start();
    WindowWrite(tambreg::kInterconnect, 5u << 16 | 0x1234);
    // With the read enable (0x00200000) set, the zero in the data field is not stored: register 5
    // still answers 0x1234. Register 6, never written, answers 0, so the values are kept per
    // register.
    WindowWrite(tambreg::kInterconnect, 5u << 16 | 0x00200000u);
    EXPECT_EQ(WindowRead(tambreg::kInterconnect) & 0xFFFF, 0x1234u);
    WindowWrite(tambreg::kInterconnect, 6u << 16 | 0x00200000u);
    EXPECT_EQ(WindowRead(tambreg::kInterconnect) & 0xFFFF, 0u);
}

TEST_F(TambModelTest, Pcix_ReadByteCountWritableDesignedMaximumFromTheLine) {
    Start("pcix_max_read=1");
    const EmuPciLocation at{0, 7, 0, 0};
    EXPECT_EQ(Bus().ReadConfig(at, 0xE4, 1), 0x07u);
    EXPECT_EQ((Bus().ReadConfig(at, 0xEA, 2) >> 5) & 3, 1u);
    Bus().WriteConfig(at, 0xE6, 2, 0xFFFF);
    // Of the 16 bits written, just bits 3:2, the maximum read byte count, are kept in the command
    // word at capability offset 2. The designed maximum sits in the status word and ignores
    // writes.
    EXPECT_EQ(Bus().ReadConfig(at, 0xE6, 2), 0x000Cu);
    Bus().WriteConfig(at, 0xEA, 2, 0);
    EXPECT_EQ((Bus().ReadConfig(at, 0xEA, 2) >> 5) & 3, 1u) << "read-only";
}

// The shared-code fixture: the handle's register slots reach the model, and the hardware record
// carries the personality of the device's row.
TEST_F(TambAdapterTest, Fixture_HandleReachesTheModel) {
    // Stops the test if the open failed, because the lines below use the handle and the hardware
    // record.
    ASSERT_NO_FATAL_FAILURE(OpenTamb({.Keys = "bus=pcix"}));
    EXPECT_EQ(Hw().mac.type, 4u);
    uint32_t status = 0;
    ASSERT_EQ(KopReadMacRegister32(Handle, tambreg::kStatus, &status), KOP_SUCCESS);
    EXPECT_EQ(status & (1u << 13), 1u << 13);
    ASSERT_EQ(KopWriteMacRegister32(Handle, tambreg::kMdic, 2u << 16 | 1u << 21 | 0x08000000u), KOP_SUCCESS);
    EXPECT_EQ(Model().Phy->MdicCommands, 1u);
    // Peek looks at the stored register without another transaction; the low 16 bits hold the
    // first identifier word from the PHY at address 1.
    EXPECT_EQ(Model().Peek(tambreg::kMdic) & 0xFFFF, 0x0141u);
}

}  // namespace tambmodel_test
