// The emulated switch chip: its register rows, the VPD capability's read protocol and image, the
// global window shared by the chip's functions and gated by word 0, and the keys it refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "devices/sorn/sornmodel.h"
#include "emupci.h"
#include "support/sornmodule.h"

namespace emusorn_test {

using emu::EmuPciBus;
using emu::EmuPciLocation;
using emu::EmuSornModel;

// Tests build a machine from its text lines, then reach the chip either through the model's
// registers or through PCI configuration space. Time moves only when a test advances the host's
// clock.
class EmuSornTest : public SornModuleTest {
protected:
    // Has to run before Bus or Model is used, since it creates the host they look into. An empty
    // MachineError means the lines were accepted.
    void Build(const std::string& lines) {
        Host = std::make_unique<TestHost>(lines);
        ASSERT_EQ(Host->host().MachineError(), "");
    }
    EmuPciBus& Bus() { return Host->host().Component<EmuPciBus>(); }
    // One VPD dword through the capability, as a driver reads it: the address write, then polls of
    // the flag 1 ms apart. Answers the polls it took (0: never ready).
    int ReadVpdDword(uint32_t address, uint32_t* data, uint32_t bus = 3) {
        const EmuPciLocation at{0, bus, 0, 0};
        const uint32_t cap = Model(bus).Vpd().Capability();
        // The address goes into the upper half of the capability's first dword with bit 15 clear,
        // which asks for a read.
        Bus().WriteConfig(at, cap + 2, 2, address);
        for (int poll = 1; poll <= 10; ++poll) {
            // Bit 15 of the address word is bit 31 of this dword; the chip sets it when the data
            // is ready.
            if (Bus().ReadConfig(at, cap, 4) & 0x80000000) {
                *data = Bus().ReadConfig(at, cap + 4, 4);
                return poll;
            }
            // The clock moves only here, so an answer of n means the flag was seen n - 1 ms after
            // the address write.
            Host->host().AdvanceMicroseconds(1000);
        }
        // Ten polls passed without the flag, and data was left untouched.
        return 0;
    }
};

TEST_F(EmuSornTest, RegisterRowsAndPowerOnValues) {
    Build(PfLine("mac=0x001122334455 alt_platform=0x5"));
    const auto& index = EmuSornModel::RegisterIndex();
    uint32_t element = 0;
    // Find takes byte offsets while the chip's registers are numbered in words, hence the factor
    // of 4.
    EXPECT_NE(index.Find(0x0028 * 4, element), nullptr);
    EXPECT_NE(index.Find(0x1886A * 4, element), nullptr);
    EmuSornModel& m = Model();
    // The MAC is split over two words: the upper three bytes 00 11 22 here, followed by FF, and
    // the lower three 33 44 55 in word 0x0028, preceded by FF.
    EXPECT_EQ(m.ReadRegister(0, 0x0029 * 4, 4), 0x001122FFu);
    EXPECT_EQ(m.ReadRegister(0, 0x0028 * 4, 4), 0xFF334455u);
    EXPECT_EQ(m.ReadRegister(0, 0x1886A * 4, 4), 0x5u);
    m.WriteRegister(0, 0x1886A * 4, 4, 0);
    EXPECT_EQ(m.ReadRegister(0, 0x1886A * 4, 4), 0x5u);  // read-only
    m.WriteRegister(0, 0, 4, 0);                         // the grant bit is the chip's
    EXPECT_EQ(m.ReadRegister(0, 0, 4), 0x4u);
    EXPECT_EQ(m.ReadRegister(0, 0x400000, 4), 0xFFFFFFFFu);
    // The first argument picks the register region. 0x1FFC is the last dword of a region of 0x2000
    // bytes.
    m.WriteRegister(1, 0x1FFC, 4, 0xABCD);
    EXPECT_EQ(m.ReadRegister(1, 0x1FFC, 4), 0xABCDu);
}

TEST_F(EmuSornTest, GlobalWindowIsSharedByTheChipsFunctionsAndGatedByWordZero) {
    Build(PfLine() + VfLine() +
          "function 0:5:0.0 vendor=0x7A4E device=0x3610 model=sorn pf=3:0.0 vf_index=1 global_window=1 "
          "bar0=mem32:0xF4000000:0x400000 bar1=mem32:0xF5000000:0x2000 bar2=mem32:0xC8000000:0x4000000\n");
    // The argument is the bus number, so 4 is the VF without the global window and 5 the one given
    // global_window=1.
    EmuSornModel& pf = Model(3);
    EmuSornModel& vf = Model(4);
    EmuSornModel& granted_vf = Model(5);
    EXPECT_TRUE(vf.IsVf());
    // Compares addresses: both functions must refer to one chip object, not to equal copies.
    EXPECT_EQ(&pf.Chip(), &vf.Chip());
    pf.WriteRegister(2, 0x100, 4, 0x12345678);
    EXPECT_EQ(granted_vf.ReadRegister(2, 0x100, 4), 0x12345678u);
    // A refused read answers all ones, and the refused write below must leave the PF's value
    // alone.
    EXPECT_EQ(vf.ReadRegister(2, 0x100, 4), 0xFFFFFFFFu);
    vf.WriteRegister(2, 0x100, 4, 0);
    EXPECT_EQ(pf.ReadRegister(2, 0x100, 4), 0x12345678u);
    // One refused read and one refused write.
    EXPECT_EQ(vf.GlobalRefused, 2u);
}

TEST_F(EmuSornTest, VpdReadCompletesAfterItsDelayWithTheImagesBytes) {
    Build(PfLine("pep=17"));
    const std::vector<uint8_t> image = emu::SornVpdImage(17, emu::EmuSornVpdDamage::None);
    EXPECT_EQ(Model().Vpd().Image(), image);
    uint32_t data = 0;
    // Polls fall at 0, 1 and 2 ms, and the third is the first one past the 1.5 ms delay.
    EXPECT_EQ(ReadVpdDword(0, &data), 3);  // 1.5 ms: the poll after the second wait
    // The bytes arrive in little-endian order. The fourth is widened to unsigned before its shift,
    // because a byte promoted to int could be shifted into the sign bit.
    EXPECT_EQ(data, static_cast<uint32_t>(image[0] | image[1] << 8 | image[2] << 16) | uint32_t{image[3]} << 24);
    // The highest dword address that fits in 15 bits, as bit 15 is the flag.
    EXPECT_EQ(ReadVpdDword(0x7FFC, &data), 3);  // past the image: zeros
    EXPECT_EQ(data, 0u);
    // Counts address writes, not polls: six polls were made for two reads.
    EXPECT_EQ(Model().Vpd().ReadsStarted, 2u);
    // The capability sits in the standard list.
    const EmuPciLocation at{0, 3, 0, 0};
    uint32_t cap = Bus().ReadConfig(at, 0x34, 1);
    // Limits the walk to 48 steps, so a list that loops ends in a failed check instead of a hang.
    int hops = 0;
    while (cap != 0 && cap != Model().Vpd().Capability() && ++hops < 48) cap = Bus().ReadConfig(at, cap + 1, 1);
    EXPECT_EQ(cap, 0xD0u);
}

TEST_F(EmuSornTest, VpdFaultKeepsTheFlagClearAndANewAddressAbandonsARead) {
    Build(PfLine("vpd_fault=never:1 vpd_delay_us=500"));
    uint32_t data = 0;
    EXPECT_EQ(ReadVpdDword(0, &data), 0);
    // With a delay of 500 us, the poll at 0 finds nothing and the one at 1 ms finds the data.
    EXPECT_EQ(ReadVpdDword(0, &data), 2);  // the knob took one occasion
    const EmuPciLocation at{0, 3, 0, 0};
    const uint32_t cap = Model().Vpd().Capability();
    Bus().WriteConfig(at, cap + 2, 2, 0x0004);
    Host->host().AdvanceMicroseconds(200);
    Bus().WriteConfig(at, cap + 2, 2, 0x0008);
    // The first read was due at 500 us and the second, started at 200 us, is due at 700. Now it is
    // 600 us, so a flag set here would belong to the abandoned read.
    Host->host().AdvanceMicroseconds(400);  // the first read's time has passed, the second's not
    EXPECT_EQ(Bus().ReadConfig(at, cap, 4) & 0x80000000, 0u);
    Host->host().AdvanceMicroseconds(200);
    // At 800 us the flag 0x8000 stands beside the second address, 0x0008.
    EXPECT_EQ(Bus().ReadConfig(at, cap + 2, 2), 0x8008u);
}

TEST_F(EmuSornTest, DamagedImagesHaveTheirFaults) {
    using D = emu::EmuSornVpdDamage;
    const std::vector<uint8_t> wrap = emu::SornVpdImage(3, D::Wrap);
    EXPECT_EQ(wrap[0], 0x82);
    // The header takes 3 bytes, so the stored length is 0xFFFD and the next tag's offset is
    // 0x10000, which becomes 0 in 16 bits.
    EXPECT_EQ(3 + (wrap[1] | wrap[2] << 8), 0x10000);
    const std::vector<uint8_t> unknown = emu::SornVpdImage(3, D::UnknownTag);
    // Steps over the first item, its 3 header bytes and its length, to the tag that follows.
    EXPECT_EQ(unknown[3 + (unknown[1] | unknown[2] << 8)], 0x55);
    const std::vector<uint8_t> intact = emu::SornVpdImage(3, D::None);
    const std::vector<uint8_t> no_vp = emu::SornVpdImage(3, D::NoVp);
    EXPECT_NE(std::search(intact.begin(), intact.end(), std::begin("VP"), std::begin("VP") + 2), intact.end());
    EXPECT_EQ(std::search(no_vp.begin(), no_vp.end(), std::begin("VP"), std::begin("VP") + 2), no_vp.end());
}

TEST_F(EmuSornTest, LinesTheModelRefuses) {
    struct Case {
        std::string Lines;
        const char* Names;  // what the refusal names
    };
    // Each entry spoils one value and names the key the error must mention. The VF cases edit a
    // valid line in place, so the rest of it stays acceptable.
    const Case cases[] = {
        {PfLine("vpd_damage=bogus"), "vpd_damage"},
        {PfLine("vpd_image=8"), "vpd_image"},
        {PfLine("vpd_cap=0x41"), "vpd_cap"},
        {PfLine("pep=100"), "pep"},
        {PfLine("vpd_cap=0x40"), "vpd_cap"},  // the PM capability's offset
        {PfLine() + VfLine().replace(VfLine().find("pf=3:0.0"), 8, "pf=3:0"), "pf"},
        {PfLine() + VfLine().replace(VfLine().find("vf_index=0"), 10, "vf_index=64"), "vf_index"},
        {"function 0:3:0.0 vendor=0x7A4E device=0x2000 model=sorn\n", "device"},
    };
    // Lends only its temporary directory; the hosts under test are created separately below.
    TestHost dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Lines);
        emu::EmuHostOptions options;
        options.Root = dir.Directory() / "root";
        options.WorkingDirectory = dir.Directory() / "work";
        options.MachineText = c.Lines;
        std::string error;
        // A refused machine gives no host, and the reason comes back in error.
        EXPECT_EQ(emu::EmuHost::Create(options, &error), nullptr);
        EXPECT_NE(error.find(c.Names), std::string::npos) << error;
    }
}

}  // namespace emusorn_test
