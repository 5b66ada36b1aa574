// The emulated fast-Ethernet controller itself: its register index, the keys it refuses, the
// expansion ROM register and the cable test's settling code.
#include <gtest/gtest.h>

#include "devices/korr/korrmodel.h"
#include "emupci.h"
#include "support/korrmodule.h"

namespace korrmodel_test {

using emu::EmuKorrModel;
using emu::EmuKorrRegRow;

// Tests the emulated controller on its own terms, so that the driver tests can rely on it. Each
// register row must be found again under its own offset as the very same object, so two rows
// claiming one offset would fail here. The later tests check refused keys, one PCI configuration
// register and the PHY's cable code.
TEST(KorrRegisterIndexTest, EveryConcernsRowsAreIndexedOnce) {
    const emu::EmuRegIndex<EmuKorrModel>& index = EmuKorrModel::RegisterIndex();
    uint32_t element = 0;
    for (std::span<const EmuKorrRegRow> rows : {emu::KorrCoreRegisterRows(), emu::KorrPhyRegisterRows()}) {
        for (const EmuKorrRegRow& row : rows) EXPECT_EQ(index.Find(row.Offset, element), &row) << row.Name;
    }
    ASSERT_NE(index.Find(emu::korrreg::kMdi, element), nullptr);
    EXPECT_STREQ(index.Find(emu::korrreg::kMdi, element)->Name, "MDI");
}

TEST(KorrModelKeysTest, BadValuesRefuseTheMachine) {
    // Each string has one bad value, some just off a valid one: 511 is still a usable cable code,
    // and bad_result is a known self-test value.
    for (const char* keys : {"phy=c3", "eeprom_words=100", "cable=cut", "cable_code=512", "selftest=bad"}) {
        SCOPED_TRACE(keys);
        KorrBoard board;
        board.Keys = keys;
        emu::EmuHostOptions options;
        options.MachineText = KorrModuleTest::Line(board);
        std::string why;
        EXPECT_EQ(emu::EmuHost::Create(options, &why), nullptr);
        EXPECT_FALSE(why.empty());
    }
}

class KorrModelTest : public KorrModuleTest {};

TEST_F(KorrModelTest, ExpansionRomRegisterTakesAddressAndEnable) {
    ASSERT_EQ(OpenKeys(""), KOP_SUCCESS);
    auto& bus = Host->host().Component<emu::EmuPciBus>();
    const emu::EmuPciLocation at{0, 5, 0, 0};
    bus.WriteConfig(at, 0x30, 4, 0xFFFFFFFF);
    // Writing all ones shows which bits exist: the enable bit 0 and the address from bit 11 up,
    // which makes a 2 KB window.
    EXPECT_EQ(bus.ReadConfig(at, 0x30, 4), 0xFFFFF801u);
}

TEST_F(KorrModelTest, CableCodeSettlesOnTheThirdRead) {
    ASSERT_EQ(OpenKeys("cable=open cable_code=7"), KOP_SUCCESS);
    ASSERT_EQ(KopWritePhyRegister16(Handle, 29, 0xA000), KOP_SUCCESS);
    uint16_t reads[4] = {};
    for (uint16_t& r : reads) {
        KopWritePhyRegister16(Handle, 29, 0xA000);  // writing the start again does not restart it
        KopReadPhyRegister16(Handle, 29, &r);
    }
    EXPECT_NE(reads[0], reads[1]);
    // The settled value carries the cable code 7 in its low bits, and further reads do not change
    // it.
    EXPECT_EQ(reads[2], 0x0207);
    EXPECT_EQ(reads[3], 0x0207);
}

}  // namespace korrmodel_test
