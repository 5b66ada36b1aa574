// PHY register access of the gigabit shared code on the emulated gigabit adapter: MDIC with its
// failures, I2CCMD for PHYs and SFP bytes, the paged schemes of each PHY family, the mPHY window and
// the PHY identifier. Every poll runs on the virtual clock.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "../adapters/module0/mell_mac.h"
#include "../adapters/module0/mell_phy.h"
#include "../adapters/module0/mell_phy_ops.h"
#include "support/tambadapter.h"

namespace tambphy_test {

// Now() is compared in nanoseconds here, so a poll gap of 50 us is 50 * kUs = 50,000.
constexpr uint64_t kUs = 1'000;

class TambPhyTest : public TambAdapterTest {
protected:
    // Opens a tula port with the line's extra keys; the PHY slots get the generic defaults (a null
    // semaphore) and the given register functions.
    void OpenPhy(const std::string& keys, mell_result (*read)(mell_hw*, uint32_t, uint16_t*) = nullptr,
                 mell_result (*write)(mell_hw*, uint32_t, uint16_t) = nullptr) {
        ASSERT_NO_FATAL_FAILURE(OpenTamb({.Keys = keys}));
        // The defaults go in before the caller's functions, since the other order would overwrite
        // them. A null argument therefore keeps the generic slot, which the null-read identifier
        // test relies on.
        mell_init_phy_ops_generic(&Hw());
        if (read != nullptr) Hw().phy.ops.read_reg = read;
        if (write != nullptr) Hw().phy.ops.write_reg = write;
        // The emulated PHY answers at address 1; the all-ones identifier test moves to address 5
        // to find nobody there.
        Hw().phy.addr = 1;
    }
    emu::EmuTambPhyState& PhyState() { return *Model().Phy; }
    // The cast is unchecked, so the type named must fit the PHY that the phy= key created. The
    // reference points into the model of the open port, which is why loops that reopen the port
    // fetch it again in each round.
    template <typename Phy>
    Phy& PhyAs() {
        return static_cast<Phy&>(*PhyState().Phy);
    }
};

// ---- MDIC ----

TEST_F(TambPhyTest, Mdic_ReadAndWriteReachTheM88AtItsAddress) {
    ASSERT_NO_FATAL_FAILURE(OpenPhy(""));
    uint16_t value = 0;
    EXPECT_EQ(mell_read_phy_reg_m88(&Hw(), 2, &value), MELL_SUCCESS);
    EXPECT_EQ(value, 0x0141);
    // Offsets above 31 keep only the register bits.
    EXPECT_EQ(mell_write_phy_reg_m88(&Hw(), 0x20 | 16, 0x1234), MELL_SUCCESS);
    // 0x20 | 16 is 48, and 48 & 0x1F is 16, so the word must turn up in register 16 of page 0.
    EXPECT_EQ(PhyAs<emu::EmuPagedPhy>().Get(0, 16), 0x1234);
}

// Knob is the value put after mdic_fault= and Read picks the direction, so that a read and a write
// meet the same fault.
struct MdicFaultCase {
    const char* Knob;
    bool Read;
};

// The fixture already derives from testing::Test through its base, so the parameter comes in
// through WithParamInterface; TestWithParam would bring in a second Test base.
class TambMdicFaultTest : public TambPhyTest, public ::testing::WithParamInterface<MdicFaultCase> {};

TEST_P(TambMdicFaultTest, FailsWithPhyErrorAndLeavesTheOutputAlone) {
    const MdicFaultCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(OpenPhy(std::string("mdic_fault=") + c.Knob));
    // The seed differs from both 0xBEEF and 0x1111, so a read that stored its result or a write
    // that got through would be visible.
    PhyAs<emu::EmuPagedPhy>().Set(0, 16, 0x5555);
    const uint64_t start = Now();
    uint16_t value = 0xBEEF;
    const mell_result result =
        c.Read ? mell_read_phy_reg_mdic(&Hw(), 16, &value) : mell_write_phy_reg_mdic(&Hw(), 16, 0x1111);
    EXPECT_EQ(result, MELL_ERR_PHY);
    EXPECT_EQ(value, 0xBEEF);
    // With no answer at all the poll loop runs to its end, 96 ms of virtual time. Elapsed time and
    // register content are checked for this fault alone.
    if (std::string(c.Knob) == "never") {
        // 1,920 polls, 50 us apart.
        EXPECT_EQ(Now() - start, 1920 * 50 * kUs);
        EXPECT_EQ(PhyAs<emu::EmuPagedPhy>().Get(0, 16), 0x5555);
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, TambMdicFaultTest,
                         ::testing::Values(MdicFaultCase{"never", true}, MdicFaultCase{"never", false},
                                           MdicFaultCase{"error", true}, MdicFaultCase{"error", false},
                                           MdicFaultCase{"echo", true}, MdicFaultCase{"echo", false}));

TEST_F(TambPhyTest, Mdic_FirstMerroRevisionsWaitTenMillisecondsPerCommand) {
    struct Case {
        uint8_t Revision;
        uint64_t Wait;
    };
    // Both cases use the same type, so the revision alone decides: 2 still waits 10 ms after the
    // command, 3 is the first that does not.
    for (const Case c : {Case{2, 10'000 * kUs}, Case{3, 0}}) {
        ASSERT_NO_FATAL_FAILURE(OpenPhy(""));
        // Type and revision are set by hand in the hw structure while the emulated PHY stays the
        // default one, because the wait is chosen from these fields.
        Hw().phy.type = mell_phy_merro;
        Hw().revision_id = c.Revision;
        const uint64_t start = Now();
        uint16_t value = 0;
        EXPECT_EQ(mell_read_phy_reg_mdic(&Hw(), 2, &value), MELL_SUCCESS);
        // The extra 50 us is one poll of the MDIC loop: revision 2 takes 10,050 us in all,
        // revision 3 takes 50 us.
        EXPECT_EQ(Now() - start, c.Wait + 50 * kUs) << "revision " << int{c.Revision};
        CloseTamb();
    }
}

// ---- paged families ----

TEST_F(TambPhyTest, Rux_PageWriteOnlyAboveRegister15) {
    ASSERT_NO_FATAL_FAILURE(OpenPhy("phy=rux"));
    auto& phy = PhyAs<emu::EmuRuxPhy>();
    // No access below selects page 0x7777, so finding it unchanged after register 15 proves that
    // no page write took place.
    phy.PageSelect = 0x7777;
    EXPECT_EQ(mell_write_phy_reg_rux(&Hw(), 15, 0x00AA), MELL_SUCCESS);
    EXPECT_EQ(phy.PageSelect, 0x7777);
    EXPECT_EQ(phy.Get(0, 15), 0x00AA);
    EXPECT_EQ(mell_write_phy_reg_rux(&Hw(), 16, 0x00BB), MELL_SUCCESS);
    EXPECT_EQ(phy.PageSelect, 16);
    // A paged offset: the whole offset selects the page, its low five bits the register.
    EXPECT_EQ(mell_write_phy_reg_rux(&Hw(), 0x2F5B, 0x9018), MELL_SUCCESS);
    // For 0x2F5B the low five bits are 0x1B, so the word goes to register 27 while the page select
    // receives all of 0x2F5B.
    EXPECT_EQ(phy.PageSelect, 0x2F5B);
    uint16_t value = 0;
    EXPECT_EQ(mell_read_phy_reg_rux(&Hw(), 0x2F5B, &value), MELL_SUCCESS);
    EXPECT_EQ(value, 0x9018);
}

TEST_F(TambPhyTest, Vuz_AddressAndPageByOffset) {
    struct Case {
        uint32_t Offset;
        uint32_t Addr;
        uint32_t Page;  // the page the access selected; register 31 at address 1 is the page select itself
    };
    constexpr uint32_t kPageSelect = 0xFFFFFFFF;
    // An offset is page << 5 | register. 0x6000 >> 5 is 768, and pages from there on use address
    // 1; (5 << 5) | 20 is page 5, which uses address 2. On page 0 the border lies between
    // registers 25 and 26, with register 31 as the exception that stays at address 1.
    for (const Case c : {Case{25, 1, 0}, Case{26, 2, 0}, Case{31, 1, kPageSelect}, Case{0x6000, 1, 768},
                         Case{(5 << 5) | 20, 2, 5}}) {
        ASSERT_NO_FATAL_FAILURE(OpenPhy("phy=vuz"));
        auto& phy = PhyAs<emu::EmuVuzPhy>();
        // Page 99 belongs to no case, so even an expected page 0 has to come from an actual
        // select.
        phy.Page = 99;
        // Mixing the offset into the data gives every case its own word, for example 0x4019 for
        // offset 25.
        const uint16_t data = static_cast<uint16_t>(0x4000 | c.Offset);
        EXPECT_EQ(mell_write_phy_reg_vuz(&Hw(), c.Offset, data), MELL_SUCCESS);
        EXPECT_EQ(Hw().phy.addr, c.Addr) << c.Offset;
        // Writing offset 31 changes the page select itself, so there is no selected page to
        // compare and no stored word to read back.
        if (c.Page != kPageSelect) {
            EXPECT_EQ(phy.Page, c.Page) << c.Offset;
            uint16_t value = 0;
            EXPECT_EQ(mell_read_phy_reg_vuz(&Hw(), c.Offset, &value), MELL_SUCCESS);
            EXPECT_EQ(value, data) << c.Offset;
        }
        CloseTamb();
    }
}

TEST_F(TambPhyTest, Vuz_WakeupPageThroughTheWindowWhichIsClosedAgain) {
    ASSERT_NO_FATAL_FAILURE(OpenPhy("phy=vuz"));
    auto& phy = PhyAs<emu::EmuVuzPhy>();
    // A recognisable word in page 769 register 17 is needed to see the restore: opening the window
    // alters this register, and closing it must put the old word back.
    phy.Set(769, 17, 0x0031);
    // Page 800 does not go through the normal paging. The register number, here 3, becomes the
    // index into the wake-up registers.
    const uint32_t offset = (800 << 5) | 3;
    EXPECT_EQ(mell_write_phy_reg_vuz(&Hw(), offset, 0xCAFE), MELL_SUCCESS);
    EXPECT_EQ(phy.Wakeup[3], 0xCAFE);
    uint16_t value = 0;
    EXPECT_EQ(mell_read_phy_reg_vuz(&Hw(), offset, &value), MELL_SUCCESS);
    EXPECT_EQ(value, 0xCAFE);
    EXPECT_EQ(phy.Get(769, 17), 0x0031);  // the saved word is back
    // The pointer is mandatory for both halves, opening and closing, and null is refused with a
    // parameter error.
    EXPECT_EQ(mell_enable_phy_wakeup_reg_access_vuz(&Hw(), nullptr), MELL_ERR_PARAM);
    EXPECT_EQ(mell_disable_phy_wakeup_reg_access_vuz(&Hw(), nullptr), MELL_ERR_PARAM);
}

TEST_F(TambPhyTest, Rulo_Page768AsPage0_800ThroughWakeup_5ThroughDebugWindow) {
    ASSERT_NO_FATAL_FAILURE(OpenPhy("phy=rulo phy_id=0x01540050"));
    Hw().phy.type = mell_phy_merro;
    auto& phy = PhyAs<emu::EmuRuloPhy>();

    // Page 768 is redirected to page 0 at address 1, so register 20 is found there and not under
    // page 768.
    EXPECT_EQ(mell_write_phy_reg_rulo(&Hw(), (768 << 5) | 20, 0x1768), MELL_SUCCESS);
    EXPECT_EQ(phy.Get(0, 20), 0x1768);
    EXPECT_EQ(Hw().phy.addr, 1u);

    EXPECT_EQ(mell_write_phy_reg_rulo(&Hw(), (800 << 5) | 9, 0x1800), MELL_SUCCESS);
    EXPECT_EQ(phy.Wakeup[9], 0x1800);

    EXPECT_EQ(mell_write_phy_reg_rulo(&Hw(), (5 << 5) | 7, 0x1005), MELL_SUCCESS);
    // (5 << 5) | 7 is 167, and 167 & 0x3F is 39, so the word sits at debug index 39.
    EXPECT_EQ(phy.Debug[((5 << 5) | 7) & 0x3F], 0x1005);  // the window takes the offset's low six bits
    EXPECT_EQ(Hw().phy.addr, 2u);
    uint16_t value = 0;
    EXPECT_EQ(mell_read_phy_reg_rulo(&Hw(), (5 << 5) | 7, &value), MELL_SUCCESS);
    EXPECT_EQ(value, 0x1005);
}

TEST_F(TambPhyTest, Rulo_PowerDownOnFirstRevisionWritesDebugRegister3First) {
    struct Case {
        uint32_t Revision;
        uint16_t Data;
        bool PreWrite;
    };
    // The early debug write needs revision 1 and the power-down bit 0x0800 together. The second
    // case takes away the revision, the third the bit, and both must leave debug register 3 alone.
    for (const Case c : {Case{1, 0x0800, true}, Case{0, 0x0800, false}, Case{1, 0x0400, false}}) {
        ASSERT_NO_FATAL_FAILURE(OpenPhy("phy=rulo phy_id=0x004DD041"));
        Hw().phy.type = mell_phy_rulo;
        Hw().phy.revision = c.Revision;
        auto& phy = PhyAs<emu::EmuRuloPhy>();
        EXPECT_EQ(mell_write_phy_reg_rulo(&Hw(), 0, c.Data), MELL_SUCCESS);
        // count(3) is asked first because indexing the map would create the entry that the check
        // looks for.
        EXPECT_EQ(phy.Debug.count(3) != 0 && phy.Debug[3] == 0x7EFF, c.PreWrite) << c.Revision << " " << c.Data;
        EXPECT_EQ(phy.Get(0, 0), c.Data);
        CloseTamb();
    }
}

TEST_F(TambPhyTest, Pemq_PageInRegister22) {
    ASSERT_NO_FATAL_FAILURE(OpenPhy("phy=pemq"));
    auto& phy = PhyAs<emu::EmuM88Phy>();
    // This family carries the page in the upper half of the offset, so page 6 register 21 is
    // 0x60015, unlike the shift by five used above.
    const uint32_t offset = (6 << 16) | 21;
    EXPECT_EQ(mell_write_phy_reg_pemq(&Hw(), offset, 0x0606), MELL_SUCCESS);
    EXPECT_EQ(phy.Get(6, 21), 0x0606);
    uint16_t value = 0;
    EXPECT_EQ(mell_read_phy_reg_pemq(&Hw(), offset, &value), MELL_SUCCESS);
    EXPECT_EQ(value, 0x0606);
}

TEST_F(TambPhyTest, Wyt_MmdRegistersThroughTheSlotsAndClause22Directly) {
    // The wyt functions must sit in the slots, because mell_read_xmdio_reg below takes no access
    // function and goes through them.
    ASSERT_NO_FATAL_FAILURE(OpenPhy("phy=wyt", mell_read_phy_reg_wyt, mell_write_phy_reg_wyt));
    auto& phy = PhyAs<emu::EmuWytPhy>();
    EXPECT_EQ(mell_write_phy_reg_wyt(&Hw(), (7 << 16) | 0x3C, 0x0006), MELL_SUCCESS);
    EXPECT_EQ(phy.Mmd[(7 << 16) | 0x3C], 0x0006);
    EXPECT_EQ(phy.MmdControl, 0);  // the sequence ends with 13 = 0
    uint16_t value = 0;
    // The argument order is register, then device: 0x3C and 7 name the same place as the offset (7
    // << 16) | 0x3C written above.
    EXPECT_EQ(mell_read_xmdio_reg(&Hw(), 0x3C, 7, &value), MELL_SUCCESS);
    EXPECT_EQ(value, 0x0006);
    // With an upper half of zero the offset is a plain register number, and no MMD sequence is
    // run.
    EXPECT_EQ(mell_write_phy_reg_wyt(&Hw(), 9, 0x0300), MELL_SUCCESS);
    EXPECT_EQ(phy.Get(0, 9), 0x0300);
}

TEST_F(TambPhyTest, Zelt_ReadsAndWritesTheInterconnectRegister) {
    ASSERT_NO_FATAL_FAILURE(OpenPhy(""));
    EXPECT_EQ(mell_write_zelt_reg_generic(&Hw(), 0x12, 0xA5A5), MELL_SUCCESS);
    EXPECT_EQ(PhyState().Interconnect[0x12], 0xA5A5);
    uint16_t value = 0;
    EXPECT_EQ(mell_read_zelt_reg_generic(&Hw(), 0x12, &value), MELL_SUCCESS);
    EXPECT_EQ(value, 0xA5A5);
    // Without a semaphore slot nothing is touched.
    Hw().phy.ops.acquire = nullptr;
    // The call still reports success without a semaphore slot, so only the unchanged 0x1234
    // reveals that nothing was read.
    value = 0x1234;
    EXPECT_EQ(mell_read_zelt_reg_generic(&Hw(), 0x12, &value), MELL_SUCCESS);
    EXPECT_EQ(value, 0x1234);
}

// ---- I2C ----

TEST_F(TambPhyTest, I2c_PhyRegistersWithSwappedBytes) {
    ASSERT_NO_FATAL_FAILURE(OpenPhy("i2c=phy"));
    EXPECT_EQ(mell_write_phy_reg_i2c(&Hw(), 16, 0x1234), MELL_SUCCESS);
    // A byte swap missing on the way out would leave 0x3412 here; the read of register 2 checks
    // the way back.
    EXPECT_EQ(PhyAs<emu::EmuPagedPhy>().Get(0, 16), 0x1234);
    uint16_t value = 0;
    EXPECT_EQ(mell_read_phy_reg_i2c(&Hw(), 2, &value), MELL_SUCCESS);
    EXPECT_EQ(value, 0x0141);
}

TEST_F(TambPhyTest, I2c_WriteToAnAddressOutside1To7IsRefusedBeforeI2ccmd) {
    // 0 and 8 are the nearest values on either side of the accepted range 1 to 7.
    for (const uint32_t addr : {0u, 8u}) {
        ASSERT_NO_FATAL_FAILURE(OpenPhy("i2c=phy"));
        Hw().phy.addr = addr;
        EXPECT_EQ(mell_write_phy_reg_i2c(&Hw(), 16, 0x1234), MELL_ERR_CONFIG);
        EXPECT_EQ(PhyState().I2cCommands, 0u);
        CloseTamb();
    }
}

TEST_F(TambPhyTest, I2c_FaultsFailWithPhyError) {
    for (const char* knob : {"i2c_fault=never", "i2c_fault=error"}) {
        ASSERT_NO_FATAL_FAILURE(OpenPhy(std::string("i2c=phy ") + knob));
        uint16_t value = 0xBEEF;
        EXPECT_EQ(mell_read_phy_reg_i2c(&Hw(), 2, &value), MELL_ERR_PHY) << knob;
        EXPECT_EQ(value, 0xBEEF);
        // The write runs on the same port as the failed read, so the fault has to hold for more
        // than one command.
        EXPECT_EQ(mell_write_phy_reg_i2c(&Hw(), 16, 1), MELL_ERR_PHY) << knob;
        CloseTamb();
    }
}

TEST_F(TambPhyTest, Sfp_Byte511IsTheLastOne) {
    ASSERT_NO_FATAL_FAILURE(OpenPhy("i2c=sfp"));
    EXPECT_EQ(mell_write_sfp_data_byte(&Hw(), 511, 0x5A), MELL_SUCCESS);
    // 510 and 511 share a pair, and writing 510 second shows that the neighbour written before it
    // survives.
    EXPECT_EQ(mell_write_sfp_data_byte(&Hw(), 510, 0xA5), MELL_SUCCESS);
    EXPECT_EQ(PhyState().Sfp[511], 0x5A);
    EXPECT_EQ(PhyState().Sfp[510], 0xA5);
    uint8_t byte = 0;
    EXPECT_EQ(mell_read_sfp_data_byte(&Hw(), 511, &byte), MELL_SUCCESS);
    EXPECT_EQ(byte, 0x5A);
    // The count taken here must still hold after both accesses to 512, which proves that the limit
    // is checked before a command goes out.
    const uint32_t commands = PhyState().I2cCommands;
    byte = 0x77;
    EXPECT_EQ(mell_read_sfp_data_byte(&Hw(), 512, &byte), MELL_ERR_PHY);
    EXPECT_EQ(mell_write_sfp_data_byte(&Hw(), 512, 1), MELL_ERR_PHY);
    EXPECT_EQ(byte, 0x77);
    EXPECT_EQ(PhyState().I2cCommands, commands);
}

// ---- mPHY ----

TEST_F(TambPhyTest, Mphy_LockedAccessIsOpenedForTheAccessAndLockedAgain) {
    ASSERT_NO_FATAL_FAILURE(OpenPhy("mphy_locked=1"));
    EXPECT_EQ(mell_write_phy_reg_mphy(&Hw(), 0x0042, 0x12345678, true), MELL_SUCCESS);
    EXPECT_EQ(PhyState().Mphy[0x0042], 0x12345678u);
    EXPECT_EQ(PhyState().MphyOverrideWrites, 1u);
    // The whole register is compared, so an address or override bit left behind would fail as well
    // as a missing lock.
    EXPECT_EQ(Model().Peek(MELL_MPHY_ADDR_CTRL), MELL_MPHY_DISABLE_ACCESS);
    uint32_t value = 0;
    EXPECT_EQ(mell_read_phy_reg_mphy(&Hw(), 0x0042, &value), MELL_SUCCESS);
    EXPECT_EQ(value, 0x12345678u);
    EXPECT_EQ(Model().Peek(MELL_MPHY_ADDR_CTRL), MELL_MPHY_DISABLE_ACCESS);
}

TEST_F(TambPhyTest, Mphy_BusyWindowFailsBeforeAnyWrite) {
    ASSERT_NO_FATAL_FAILURE(OpenPhy("mphy_busy=busy"));
    const uint64_t start = Now();
    uint32_t value = 0xBEEF;
    EXPECT_EQ(mell_read_phy_reg_mphy(&Hw(), 0x0042, &value), MELL_ERR_PHY);
    EXPECT_EQ(mell_write_phy_reg_mphy(&Hw(), 0x0042, 1, false), MELL_ERR_PHY);
    EXPECT_EQ(value, 0xBEEFu);
    EXPECT_TRUE(PhyState().Mphy.empty());
    // The read and the write each give up after 40 us, which makes 80 us for the two.
    EXPECT_EQ(Now() - start, 2 * 40 * kUs);  // two busy reads, 20 us after each
}

// ---- identifier ----

TEST_F(TambPhyTest, PhyId_FromRegisters2And3) {
    ASSERT_NO_FATAL_FAILURE(OpenPhy("", mell_read_phy_reg_m88));
    EXPECT_EQ(mell_get_phy_id(&Hw()), MELL_SUCCESS);
    // Register 2 holds 0x0141 and register 3 holds 0x0C20. Joined they give 0x01410C20; the low
    // four bits are split off as the revision, here 0.
    EXPECT_EQ(Hw().phy.id, 0x01410C20u);
    EXPECT_EQ(Hw().phy.revision, 0u);
}

TEST_F(TambPhyTest, PhyId_AnAddressAnsweringAllOnesGivesFFFFFFF0AndSuccess) {
    ASSERT_NO_FATAL_FAILURE(OpenPhy("", mell_read_phy_reg_m88));
    // Nothing answers at address 5, so both identifier words read as 0xFFFF. The low four bits
    // become revision 0xF and are cleared in the identifier.
    Hw().phy.addr = 5;
    const uint32_t commands = PhyState().MdicCommands;
    EXPECT_EQ(mell_get_phy_id(&Hw()), MELL_SUCCESS);
    EXPECT_EQ(Hw().phy.id, 0xFFFFFFF0u);
    EXPECT_EQ(Hw().phy.revision, 0xFu);
    // An attempt reads registers 2 and 3, so four commands mean that the all-ones answer was tried
    // once more before it was accepted.
    EXPECT_EQ(PhyState().MdicCommands - commands, 4u);  // two attempts
}

TEST_F(TambPhyTest, PhyId_NullReadGivesIdZero) {
    ASSERT_NO_FATAL_FAILURE(OpenPhy(""));
    // The old identifier must be replaced by 0 although the call succeeds; a caller has to look at
    // the identifier and not just the result.
    Hw().phy.id = 0x12345678;
    EXPECT_EQ(mell_get_phy_id(&Hw()), MELL_SUCCESS);
    EXPECT_EQ(Hw().phy.id, 0u);
    EXPECT_EQ(PhyState().MdicCommands, 0u);
}

}  // namespace tambphy_test
