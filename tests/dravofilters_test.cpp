// The 10G receive filters against the emulated adapter: receive-address entries and their pools,
// inserted addresses, the unicast list and its overflow promiscuous mode, the multicast table with its
// four hash types, the VLAN filter table with its pool filter slots, and the anti-spoofing bits. What
// a frame meets is asked of the model's own reading of its filter registers.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "../adapters/module3/dravo_api.h"
#include "../adapters/module3/dravo_common.h"
#include "../adapters/module3/dravo_common_filters.h"
#include "devices/dravo/dravofilters.h"
#include "support/dravoadapter.h"

namespace dravofilters_test {

namespace {

using Mac = std::array<uint8_t, 6>;

// The first byte 0x02 has its lowest bit clear, which makes this a unicast address. In the
// registers it reads as 0x33221102 in the low word and 0x5544 in the high one.
constexpr Mac kA = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
constexpr Mac kB = {0x02, 0x66, 0x77, 0x88, 0x99, 0xAA};
constexpr Mac kC = {0x02, 0x01, 0x02, 0x03, 0x04, 0x05};

// The next address of a list of packed 6-byte addresses, all in pool 0.
uint8_t* NextAddress(dravo_hw*, uint8_t** cursor, uint32_t* pool) {
    // The current position is saved before the cursor moves on, since the caller needs the address
    // it is about to leave. Nothing here knows where the list ends: the count given to the update
    // call must match the bytes packed.
    uint8_t* address = *cursor;
    *cursor += 6;
    *pool = 0;
    return address;
}

// NextAddress hands out pointers into these bytes, so the result has to be kept in a variable that
// outlives the update call. Five addresses give 30 bytes without gaps.
std::vector<uint8_t> Packed(std::initializer_list<Mac> list) {
    std::vector<uint8_t> bytes;
    for (const Mac& m : list) bytes.insert(bytes.end(), m.begin(), m.end());
    return bytes;
}

// The first byte on the wire lands in the lowest bits. Byte 3 is widened to unsigned before the
// shift, because as an int a value of 0x80 or more would run into the sign bit.
uint32_t Low(const Mac& m) { return m[0] | m[1] << 8 | m[2] << 16 | static_cast<uint32_t>(m[3]) << 24; }
// Bytes 4 and 5 only; the valid bit is not part of it, so the checks add DRAVO_RAH_AV where they
// expect a live entry.
uint32_t High(const Mac& m) { return m[4] | m[5] << 8; }

// Every test opens its own adapter, so registers and the driver's counters start fresh. Hw() is
// the driver's state and Model() the emulated device behind it: tests set up registers in the
// model, call a driver function on Hw(), then look at the registers and ask whether a frame would
// pass.
class DravoFilterTest : public DravoAdapterTest {
protected:
    void SetUp() override {
        OpenDravo({});
        // The table sizes and filter operations the Tovik generation sets up.
        dravo_hw& hw = Hw();
        // Also the bound that IndexPastTheTable relies on. Other tests lower it to make the table
        // run full after a few addresses.
        hw.mac.num_rar_entries = 128;
        // 128 registers of 32 bits give 4096 hash bits, one for each 12-bit multicast vector. The
        // VLAN table below has the same shape, with one bit for each VLAN from 0 to 4095.
        hw.mac.mta_reg_count = 128;
        hw.mac.vft_size = 128;
        // Entry 0 belongs to the adapter's own address, so the search for free entries starts with
        // the mark at 1.
        hw.mac.next_free_rar = 1;
        dravo_mac_ops& ops = hw.mac.ops;
        ops.get_mac_addr = dravo_get_mac_addr_generic;
        ops.set_rar = dravo_set_rar_generic;
        ops.clear_rar = dravo_clear_rar_generic;
        ops.set_zonq = dravo_set_zonq_generic;
        ops.clear_zonq = dravo_clear_zonq_generic;
        ops.init_uta_tables = dravo_init_uta_tables_generic;
    }

    // Reads the model directly and not through the driver, so a check does not depend on the code
    // it is checking.
    uint32_t Reg(uint32_t offset) { return Model().Peek(offset); }
    void Put(uint32_t offset, uint32_t value) { Model().Poke(offset, value); }
    // Entry i holding address m, valid, in the pools given.
    void PutRar(uint32_t i, const Mac& m, uint32_t pools_low = 1, uint32_t pools_high = 0) {
        // All four registers are overwritten whole. Reserved bits and earlier pools are lost, so a
        // test that needs reserved bits has to add them afterwards.
        Put(DRAVO_RAL(i), Low(m));
        Put(DRAVO_RAH(i), High(m) | DRAVO_RAH_AV);
        Put(DRAVO_MPSAR_LO(i), pools_low);
        Put(DRAVO_MPSAR_HI(i), pools_high);
    }
    // Covers every way in: a valid receive-address entry, a hash hit in the multicast table or
    // promiscuous mode.
    bool Accepts(const Mac& m) { return emu::DravoFilterAccepts(Model(), m); }
    // The driver functions take a non-const pointer. The addresses behind it are often constexpr,
    // so this may only be given to functions that read them.
    uint8_t* Bytes(const Mac& m) { return const_cast<uint8_t*>(m.data()); }
};

}  // namespace

TEST_F(DravoFilterTest, SetRar_WritesEitherBankKeepsReservedBitsAndJoinsThePool) {
    for (uint32_t index : {3u, 20u}) {
        SCOPED_TRACE(index);
        // Bit 31, the valid bit, starts clear. The value expected below is 0x12340000 with
        // 0x80000000 for valid and 0x5544 for the last two address bytes.
        Put(DRAVO_RAH(index), 0x12340000);  // bits 30:16 belong to the hardware
        // Pool 33 falls into the high pool word as bit 33 - 32 = 1, hence 0x2 there. The last
        // argument asks for the valid bit.
        ASSERT_EQ(dravo_set_rar_generic(&Hw(), index, Bytes(kA), 33, 1), 0);
        EXPECT_EQ(Reg(DRAVO_RAL(index)), 0x33221102u);
        EXPECT_EQ(Reg(DRAVO_RAH(index)), 0x92345544u);
        EXPECT_EQ(Reg(DRAVO_MPSAR_HI(index)), 0x2u);
        EXPECT_TRUE(Accepts(kA));

        ASSERT_EQ(dravo_set_rar_generic(&Hw(), index, Bytes(kA), 33, 0), 0);
        EXPECT_EQ(Reg(DRAVO_RAH(index)), 0x12345544u) << "written without the valid bit";
        EXPECT_FALSE(Accepts(kA));
    }
}

TEST_F(DravoFilterTest, ClearRar_KeepsReservedBitsAndLeavesEveryPool) {
    // Pools 0 and 2 in the low word and pool 63 in the high one, so a clear that forgets either
    // word is noticed.
    PutRar(7, kA, 0x5, 0x80000000);
    // Added after PutRar, which would have wiped them.
    Put(DRAVO_RAH(7), Reg(DRAVO_RAH(7)) | 0x00030000);
    ASSERT_EQ(dravo_clear_rar_generic(&Hw(), 7), 0);
    EXPECT_EQ(Reg(DRAVO_RAL(7)), 0u);
    EXPECT_EQ(Reg(DRAVO_RAH(7)), 0x00030000u);
    EXPECT_EQ(Reg(DRAVO_MPSAR_LO(7)), 0u);
    EXPECT_EQ(Reg(DRAVO_MPSAR_HI(7)), 0u);
}

// Entry 128's low word would land on entry 0's pool register: an index past the table is refused
// before anything is written.
TEST_F(DravoFilterTest, IndexPastTheTable_RefusedWithoutWriting) {
    // Pool 0 in entry 0 serves as the marker: a stray clear would wipe it, and a stray join of
    // pool 3 would turn 0x1 into 0x9.
    PutRar(0, kA, 0x1);
    dravo_hw* hw = &Hw();
    EXPECT_EQ(dravo_set_rar_generic(hw, 128, Bytes(kB), 0, 1), DRAVO_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(dravo_clear_rar_generic(hw, 128), DRAVO_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(dravo_set_zonq_generic(hw, 128, 3), DRAVO_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(dravo_clear_zonq_generic(hw, 128, 0), DRAVO_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(Reg(DRAVO_MPSAR_LO(0)), 0x1u);
    EXPECT_EQ(Reg(DRAVO_MPSAR_HI(0)), 0u);
}

// Pins the order of the search: an entry that already holds the address, then a hole below the
// high-water mark, then the entry at the mark. With the mark at 6 and entry 2 empty, the address
// goes into 2 and the mark stays; with entries 0-3 taken and the mark at 4 it goes into 4 and the
// mark becomes 5. When the mark has reached the table size, the insert fails and the mark does not
// move.
TEST_F(DravoFilterTest, InsertMacAddr_MatchThenFreeEntryThenHighWaterMark) {
    struct Case {
        const char* name;
        uint32_t high_water;
        std::vector<uint32_t> valid;  // entries holding kB (entry `match` holds kA instead)
        int32_t match;                // -1: none
        uint32_t entries;
        int32_t expect;
        uint32_t expect_high_water;
    } cases[] = {
        {"present in entry 3", 5, {0, 1, 2, 4}, 3, 128, 3, 5},
        {"a match wins over a free entry", 6, {0, 1, 3, 4}, 5, 128, 5, 6},
        {"the first free entry", 6, {0, 1, 3, 4, 5}, -1, 128, 2, 6},
        {"the high-water mark grows", 4, {0, 1, 2, 3}, -1, 128, 4, 5},
        {"a full table", 4, {0, 1, 2, 3}, -1, 4, DRAVO_ERR_INVALID_MAC_ADDR, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Covers every entry the rows use. An address left over from the row before would
        // otherwise be found as a match.
        for (uint32_t i = 0; i < 8; ++i) {
            Put(DRAVO_RAL(i), 0);
            Put(DRAVO_RAH(i), 0);
            Put(DRAVO_MPSAR_LO(i), 0);
        }
        // These entries are in use but hold another address, so they can be neither matched nor
        // taken.
        for (uint32_t i : c.valid) PutRar(i, kB);
        if (c.match >= 0) PutRar(static_cast<uint32_t>(c.match), kA, 0x1);
        // Set again for each row because a successful insert can move the mark.
        Hw().mac.next_free_rar = c.high_water;
        Hw().mac.num_rar_entries = c.entries;

        const int32_t got = dravo_insert_mac_addr_generic(&Hw(), Bytes(kA), 9);
        EXPECT_EQ(got, c.expect);
        EXPECT_EQ(Hw().mac.next_free_rar, c.expect_high_water);
        if (got >= 0) {
            const uint32_t at = static_cast<uint32_t>(got);
            EXPECT_EQ(Reg(DRAVO_RAL(at)), Low(kA));
            EXPECT_EQ(Reg(DRAVO_RAH(at)), High(kA) | DRAVO_RAH_AV);
            // A matched entry keeps the pool it had and gains pool 9, giving 0x201. A newly taken
            // entry belongs to pool 9 alone, 0x200.
            EXPECT_EQ(Reg(DRAVO_MPSAR_LO(at)), (c.match >= 0 ? 0x1u : 0u) | 1u << 9);
        }
    }
}

// Unlike a match in another entry, where pool 0 is kept, entry 0 ends up with the new pool only.
TEST_F(DravoFilterTest, InsertMacAddr_IntoEntryZeroTakesPoolZeroAway) {
    PutRar(0, kA, 0x1);
    EXPECT_EQ(dravo_insert_mac_addr_generic(&Hw(), Bytes(kA), 5), 0);
    EXPECT_EQ(Reg(DRAVO_MPSAR_LO(0)), 1u << 5);
    EXPECT_EQ(Reg(DRAVO_RAH(0)), High(kA) | DRAVO_RAH_AV);
}

// Leaving the last pool normally invalidates the entry, but entry 0 and the one at san_rar_index
// must go on receiving with no pool at all.
TEST_F(DravoFilterTest, ClearZonq_LastPoolFreesTheEntryExceptTheOwnAndSanAddress) {
    Hw().mac.san_rar_index = 9;
    struct Case {
        uint32_t rar;
        bool stays;
    } cases[] = {{0, true}, {9, true}, {4, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rar);
        // Pool 0 in the low word and pool 34 in the high one, bit 34 - 32 = 2. Pool 34 leaves
        // first, which shows that an empty high word alone does not free the entry.
        PutRar(c.rar, kA, 0x1, 0x4);
        ASSERT_EQ(dravo_clear_zonq_generic(&Hw(), c.rar, 34), 0);
        EXPECT_EQ(Reg(DRAVO_MPSAR_HI(c.rar)), 0u);
        EXPECT_TRUE(Accepts(kA)) << "pool 0 still uses the entry";
        ASSERT_EQ(dravo_clear_zonq_generic(&Hw(), c.rar, 0), 0);
        EXPECT_EQ(Reg(DRAVO_MPSAR_LO(c.rar)), 0u);
        EXPECT_EQ(Accepts(kA), c.stays);
        // Entries 0 and 9 stay valid with kA in them. Unless they are switched off here, the row
        // for entry 4 would still find kA accepted.
        Put(DRAVO_RAH(c.rar), 0);
    }
}

TEST_F(DravoFilterTest, ClearZonq_AllPoolsAndTheSanEntry) {
    PutRar(5, kA, 0x11, 0x22);
    // The constant takes the place of a pool number and empties both words, here pools 0, 4, 33
    // and 37, which also frees the entry.
    ASSERT_EQ(dravo_clear_zonq_generic(&Hw(), 5, DRAVO_CLEAR_ZONQ_ALL), 0);
    EXPECT_EQ(Reg(DRAVO_MPSAR_LO(5)) | Reg(DRAVO_MPSAR_HI(5)), 0u);
    EXPECT_FALSE(Accepts(kA));

    Hw().mac.san_rar_index = 6;
    PutRar(6, kB, 0xFF, 0xFF);
    // Replaces the pools instead of adding one: of the sixteen set before, none is left, and pool
    // 40 appears as bit 8 of the high word. The entry is the one named by san_rar_index, so that
    // must be set first.
    ASSERT_EQ(dravo_set_zonq_san_mac_generic(&Hw(), 40), 0);
    EXPECT_EQ(Reg(DRAVO_MPSAR_LO(6)), 0u);
    EXPECT_EQ(Reg(DRAVO_MPSAR_HI(6)), 1u << 8);
}

TEST_F(DravoFilterTest, UpdateUcAddrList_OverflowTurnsUnicastPromiscuousOnAndOff) {
    Hw().mac.num_rar_entries = 4;  // entries 1-3 for secondary addresses
    // Counts entry 0, the adapter's own address, so the list starts at entry 1.
    Hw().addr_ctrl.rar_used_count = 1;
    const Mac d = {0x02, 0xD0, 0, 0, 0, 1}, e = {0x02, 0xE0, 0, 0, 0, 1};
    const Mac stranger = {0x02, 0xFE, 0, 0, 0, 9};

    // The first three addresses take entries 1-3. The last two find no room and are counted as
    // overflow, and only promiscuous mode lets their frames in.
    std::vector<uint8_t> five = Packed({kA, kB, kC, d, e});
    ASSERT_EQ(dravo_update_uc_addr_list_generic(&Hw(), five.data(), 5, NextAddress), 0);
    EXPECT_EQ(Hw().addr_ctrl.overflow_promisc, 2u);
    EXPECT_EQ(Reg(DRAVO_FCTRL) & DRAVO_FCTRL_UPE, DRAVO_FCTRL_UPE);
    EXPECT_TRUE(Accepts(stranger));
    EXPECT_EQ(Reg(DRAVO_RAL(3)), Low(kC));

    // Both addresses now fit, so the mode that the overflow had switched on must go off again;
    // otherwise the stranger would still be accepted.
    std::vector<uint8_t> two = Packed({d, e});
    ASSERT_EQ(dravo_update_uc_addr_list_generic(&Hw(), two.data(), 2, NextAddress), 0);
    EXPECT_EQ(Reg(DRAVO_FCTRL) & DRAVO_FCTRL_UPE, 0u);
    EXPECT_FALSE(Accepts(stranger));
    EXPECT_TRUE(Accepts(d));
    EXPECT_TRUE(Accepts(e));
    EXPECT_FALSE(Accepts(kC)) << "the entries the earlier list used are emptied";
    // Entry 0 plus the two addresses of the current list, not a sum over both lists.
    EXPECT_EQ(Hw().addr_ctrl.rar_used_count, 3u);
}

TEST_F(DravoFilterTest, UpdateUcAddrList_UserPromiscuousModeIsLeftAlone) {
    Hw().mac.num_rar_entries = 2;
    Hw().addr_ctrl.rar_used_count = 1;
    // With one free entry the second address overflows and is counted, but the driver must not
    // touch the promiscuous bit while the user controls it. The bit was clear before, so it has to
    // be clear afterwards.
    Hw().addr_ctrl.user_set_promisc = true;
    std::vector<uint8_t> two = Packed({kA, kB});
    ASSERT_EQ(dravo_update_uc_addr_list_generic(&Hw(), two.data(), 2, NextAddress), 0);
    EXPECT_EQ(Hw().addr_ctrl.overflow_promisc, 1u);
    EXPECT_EQ(Reg(DRAVO_FCTRL) & DRAVO_FCTRL_UPE, 0u);
}

TEST_F(DravoFilterTest, UpdateMcAddrList_EachFilterTypeSetsTheBitTheAdapterChecks) {
    // Bytes 4-5 differ in the bits some types use and others drop.
    const Mac g1 = {0x01, 0x00, 0x5E, 0x00, 0x12, 0x34}, g2 = {0x01, 0x00, 0x5E, 0x00, 0x9C, 0x0F};
    // Shares the first four bytes with the others and must hash to a bit neither of them sets
    // under any of the four types, or the refusal below would fail.
    const Mac never = {0x01, 0x00, 0x5E, 0x00, 0x47, 0xA2};
    for (int32_t type = 0; type <= 3; ++type) {
        SCOPED_TRACE(type);
        Hw().mac.mta_filter_type = type;
        std::vector<uint8_t> list = Packed({g1, g2});
        ASSERT_EQ(dravo_update_mc_addr_list_generic(&Hw(), list.data(), 2, NextAddress, true), 0);
        EXPECT_EQ(Reg(DRAVO_MCSTCTRL), static_cast<uint32_t>(type) | DRAVO_MCSTCTRL_MFE);
        EXPECT_TRUE(Accepts(g1));
        EXPECT_TRUE(Accepts(g2));
        EXPECT_FALSE(Accepts(never));
        EXPECT_EQ(Hw().addr_ctrl.num_mc_addrs, 2u);
    }
    Hw().mac.mta_filter_type = 0;
    std::vector<uint8_t> one = Packed({g1});
    ASSERT_EQ(dravo_update_mc_addr_list_generic(&Hw(), one.data(), 1, NextAddress, true), 0);
    // Type 0 takes the upper four bits of 0x12 and puts 0x34 above them: 0x1 | 0x340 = 0x341. The
    // upper seven bits select register 0x341 >> 5 = 26, the lower five select bit 1.
    EXPECT_EQ(Reg(DRAVO_MTA(26)), 0x2u) << "type 0: bytes 0x12, 0x34 give vector 0x341";
}

TEST_F(DravoFilterTest, UpdateMcAddrList_EmptyListLeavesMulticastControl) {
    Hw().mac.mta_filter_type = 2;
    const Mac g = {0x01, 0x00, 0x5E, 0x00, 0x12, 0x34};
    std::vector<uint8_t> list = Packed({g});
    ASSERT_EQ(dravo_update_mc_addr_list_generic(&Hw(), list.data(), 1, NextAddress, true), 0);
    // With a count of 0 the list is not read, so it may be null. The table is emptied, yet the
    // control register keeps the type and the enable bit of the call before; the address is
    // refused because its hash bit is gone.
    ASSERT_EQ(dravo_update_mc_addr_list_generic(&Hw(), nullptr, 0, NextAddress, true), 0);
    for (uint32_t i = 0; i < 128; ++i) ASSERT_EQ(Reg(DRAVO_MTA(i)), 0u) << i;
    EXPECT_EQ(Reg(DRAVO_MCSTCTRL), 2u | DRAVO_MCSTCTRL_MFE);
    EXPECT_FALSE(Accepts(g));

    // Without addresses in the table, enable and disable write nothing either.
    Put(DRAVO_MCSTCTRL, 0x6);
    EXPECT_EQ(dravo_disable_mc_generic(&Hw()), 0);
    EXPECT_EQ(Reg(DRAVO_MCSTCTRL), 0x6u);
}

TEST_F(DravoFilterTest, EnableDisableMc_ToggleTheTableWhenAddressesAreIn) {
    Hw().mac.mta_filter_type = 1;
    const Mac g = {0x01, 0x00, 0x5E, 0x00, 0x12, 0x34};
    std::vector<uint8_t> list = Packed({g});
    // Besides setting the hash bit this leaves one address counted, and without a counted address
    // the disable below would write nothing.
    ASSERT_EQ(dravo_update_mc_addr_list_generic(&Hw(), list.data(), 1, NextAddress, true), 0);
    EXPECT_EQ(dravo_disable_mc_generic(&Hw()), 0);
    // Only the enable bit goes, the filter type stays. The table is untouched as well, so enabling
    // accepts the address again without a new list.
    EXPECT_EQ(Reg(DRAVO_MCSTCTRL), 1u);
    EXPECT_FALSE(Accepts(g));
    EXPECT_EQ(dravo_enable_mc_generic(&Hw()), 0);
    EXPECT_EQ(Reg(DRAVO_MCSTCTRL), 1u | DRAVO_MCSTCTRL_MFE);
    EXPECT_TRUE(Accepts(g));
}

TEST_F(DravoFilterTest, MtaVector_UnknownFilterTypeGivesZero) {
    // The first value past the four known types, 0 to 3. The result still has to be a usable
    // vector, so it is 0 and not something taken from the address.
    Hw().mac.mta_filter_type = 4;
    const Mac g = {0x01, 0x00, 0x5E, 0x00, 0x12, 0x34};
    EXPECT_EQ(dravo_mta_vector(&Hw(), Bytes(g)), 0);
}

// The lowest bit of the first byte marks a group address, which rules out the multicast and the
// broadcast row. All zeros is refused too, but a single set bit in the last byte is enough to
// pass.
TEST_F(DravoFilterTest, ValidateMacAddr) {
    struct Case {
        Mac mac;
        int32_t expect;
    } cases[] = {
        {kA, 0},
        {{0x01, 0x00, 0x5E, 0x00, 0x00, 0x01}, DRAVO_ERR_INVALID_MAC_ADDR},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, DRAVO_ERR_INVALID_MAC_ADDR},
        {{0, 0, 0, 0, 0, 0}, DRAVO_ERR_INVALID_MAC_ADDR},
        {{0, 0, 0, 0, 0, 1}, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(dravo_validate_mac_addr(Bytes(c.mac)), c.expect);
}

TEST_F(DravoFilterTest, InitRxAddrs_WritesTheAddressAndEmptiesEveryTable) {
    Hw().mac.mta_filter_type = 3;
    // Fills entries 1, 22, 43, 64, 85, 106 and 127, so both ends of the range that has to be
    // emptied are covered.
    for (uint32_t i = 1; i < 128; i += 21) PutRar(i, kB);
    Put(DRAVO_MPSAR_LO(0), 0x6);
    Put(DRAVO_MTA(77), 0x10);
    Put(DRAVO_UTA(127), 0x1);
    Put(DRAVO_MCSTCTRL, 0x4);
    std::copy(kA.begin(), kA.end(), Hw().mac.addr);

    ASSERT_EQ(dravo_init_rx_addrs_generic(&Hw()), 0);
    EXPECT_EQ(Reg(DRAVO_RAL(0)), Low(kA));
    EXPECT_EQ(Reg(DRAVO_RAH(0)), High(kA) | DRAVO_RAH_AV);
    EXPECT_EQ(Reg(DRAVO_MPSAR_LO(0)), 0u) << "pool 0 joined, then every pool left";
    EXPECT_TRUE(Accepts(kA));
    EXPECT_FALSE(Accepts(kB));
    EXPECT_EQ(Reg(DRAVO_MTA(77)), 0u);
    EXPECT_EQ(Reg(DRAVO_UTA(127)), 0u);
    // The type comes from mta_filter_type, and the enable bit is left out because no multicast
    // address is loaded yet.
    EXPECT_EQ(Reg(DRAVO_MCSTCTRL), 3u);
    EXPECT_EQ(Hw().addr_ctrl.rar_used_count, 1u);
}

TEST_F(DravoFilterTest, InitRxAddrs_WithoutAUsableAddressKeepsTheAdapters) {
    // Entry 0 already holds an address, as it would after a reset. When the driver has no usable
    // one, this is read back into hw.mac.addr and the register keeps it.
    PutRar(0, kC, 0);
    const Mac bad[] = {{0, 0, 0, 0, 0, 0}, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06}};
    for (const Mac& m : bad) {
        // Copied in on every pass, because the call before has replaced the unusable address with
        // the adapter's.
        std::copy(m.begin(), m.end(), Hw().mac.addr);
        ASSERT_EQ(dravo_init_rx_addrs_generic(&Hw()), 0);
        EXPECT_EQ(Mac(std::to_array(Hw().mac.addr)), kC);
        EXPECT_EQ(Reg(DRAVO_RAL(0)), Low(kC));
    }
}

TEST_F(DravoFilterTest, SetVfta_WithoutVirtualisationOnlyTheFilterBit) {
    Put(DRAVO_VT_CTL, 0);
    // VLAN 100 is bit 100 % 32 = 4 of register 100 / 32 = 3. Pool 1 is passed but has no effect
    // while virtualisation is off.
    ASSERT_EQ(dravo_set_vfta_generic(&Hw(), 100, 1, true, false), 0);
    EXPECT_EQ(Reg(DRAVO_VFTA(3)), 1u << 4);
    for (uint32_t s = 0; s < 64; ++s) ASSERT_EQ(Reg(DRAVO_VLVF(s)), 0u) << s;
    ASSERT_EQ(dravo_set_vfta_generic(&Hw(), 100, 1, false, false), 0);
    EXPECT_EQ(Reg(DRAVO_VFTA(3)), 0u);
}

TEST_F(DravoFilterTest, SetVfta_VlanStaysWhileAnotherPoolUsesIt) {
    Put(DRAVO_VT_CTL, DRAVO_VT_CTL_VT_ENABLE);
    ASSERT_EQ(dravo_set_vfta_generic(&Hw(), 100, 1, true, false), 0);
    // The second pool joins the slot the VLAN already has. Pool 1 is bit 1 of the low word, pool
    // 40 bit 8 of the high one.
    ASSERT_EQ(dravo_set_vfta_generic(&Hw(), 100, 40, true, false), 0);
    EXPECT_EQ(Reg(DRAVO_VLVF(63)), 100u | DRAVO_VLVF_VIEN) << "the highest free slot";
    EXPECT_EQ(Reg(DRAVO_VLVFB(63, 0)), 1u << 1);
    EXPECT_EQ(Reg(DRAVO_VLVFB(63, 1)), 1u << 8);

    // Only the pool's own bit may go. Clearing the filter bit here would cut off pool 40, which
    // still uses the VLAN.
    ASSERT_EQ(dravo_set_vfta_generic(&Hw(), 100, 1, false, false), 0);
    EXPECT_EQ(Reg(DRAVO_VFTA(3)), 1u << 4);
    EXPECT_EQ(Reg(DRAVO_VLVF(63)), 100u | DRAVO_VLVF_VIEN);
    EXPECT_EQ(Reg(DRAVO_VLVFB(63, 0)), 0u);

    // The last pool leaves, so the filter bit, the slot and its pools all go.
    ASSERT_EQ(dravo_set_vfta_generic(&Hw(), 100, 40, false, false), 0);
    EXPECT_EQ(Reg(DRAVO_VFTA(3)), 0u);
    EXPECT_EQ(Reg(DRAVO_VLVF(63)), 0u);
    EXPECT_EQ(Reg(DRAVO_VLVFB(63, 1)), 0u);
}

TEST_F(DravoFilterTest, SetVfta_FullPoolFilterFailsUnlessBypassed) {
    Put(DRAVO_VT_CTL, DRAVO_VT_CTL_VT_ENABLE);
    // Slot s holds VLAN s + 1000, which leaves none free. Slot 0 stays empty because it is kept
    // for VLAN 0 and is not given to VLAN 7.
    for (uint32_t s = 1; s < 64; ++s) Put(DRAVO_VLVF(s), (s + 1000) | DRAVO_VLVF_VIEN);
    // The refusal must come before the filter table is written. With the bypass flag, the next
    // call sets the filter bit, 7 of register 0, although no slot was found.
    EXPECT_EQ(dravo_set_vfta_generic(&Hw(), 7, 2, true, false), DRAVO_ERR_NO_SPACE);
    EXPECT_EQ(Reg(DRAVO_VFTA(0)), 0u);
    EXPECT_EQ(dravo_set_vfta_generic(&Hw(), 7, 2, true, true), 0);
    EXPECT_EQ(Reg(DRAVO_VFTA(0)), 1u << 7);

    // VLAN 0 always has slot 0; a VLAN already in a slot finds it.
    EXPECT_EQ(dravo_find_vlvf_slot(&Hw(), 0, false), 0);
    EXPECT_EQ(dravo_find_vlvf_slot(&Hw(), 1010, false), 10);
}

TEST_F(DravoFilterTest, SetVftaAndVlvf_RefuseVlanOrPoolOutOfRange) {
    Put(DRAVO_VT_CTL, DRAVO_VT_CTL_VT_ENABLE);
    uint32_t delta = 0;
    // 4096 is the first value past the 12-bit VLAN range and 64 the first past pools 0 to 63. Both
    // functions are checked, since the slot function can also be called directly.
    EXPECT_EQ(dravo_set_vfta_generic(&Hw(), 4096, 0, true, false), DRAVO_ERR_PARAM);
    EXPECT_EQ(dravo_set_vfta_generic(&Hw(), 5, 64, true, false), DRAVO_ERR_PARAM);
    EXPECT_EQ(dravo_set_vlvf_generic(&Hw(), 4096, 0, true, &delta, 0, false), DRAVO_ERR_PARAM);
    EXPECT_EQ(dravo_set_vlvf_generic(&Hw(), 5, 64, true, &delta, 0, false), DRAVO_ERR_PARAM);
    EXPECT_EQ(Reg(DRAVO_VFTA(0)), 0u);
    // Slot 63 is the one a new VLAN would have been given first.
    EXPECT_EQ(Reg(DRAVO_VLVF(63)), 0u);
}

TEST_F(DravoFilterTest, ClearVfta_EmptiesFilterTableSlotsAndTheirPools) {
    // The seeds sit at the ends of their tables, so a loop that starts late or stops early leaves
    // one of them standing.
    Put(DRAVO_VFTA(127), 0xFFFF);
    Put(DRAVO_VLVF(0), 5 | DRAVO_VLVF_VIEN);
    Put(DRAVO_VLVFB(63, 1), 0x8);
    ASSERT_EQ(dravo_clear_vfta_generic(&Hw()), 0);
    EXPECT_EQ(Reg(DRAVO_VFTA(127)), 0u);
    EXPECT_EQ(Reg(DRAVO_VLVF(0)), 0u);
    EXPECT_EQ(Reg(DRAVO_VLVFB(63, 1)), 0u);
}

TEST_F(DravoFilterTest, AntiSpoofing_OneBitPerVfAndNoneOnTheFirstGeneration) {
    dravo_set_mac_anti_spoofing(&Hw(), true, 10);
    dravo_set_vlan_anti_spoofing(&Hw(), true, 10);
    // VF 10 has bit 10 % 8 = 2 for the MAC check and bit 2 + 8 = 10 for the VLAN check, in the
    // same register. Each setter must keep the other's bit.
    EXPECT_EQ(Reg(DRAVO_SPOOF(10)), (1u << 2) | (1u << 10));
    dravo_set_mac_anti_spoofing(&Hw(), false, 10);
    EXPECT_EQ(Reg(DRAVO_SPOOF(10)), 1u << 10);

    // For this MAC type the request is ignored: the MAC bit stays clear and the VLAN bit set
    // earlier is kept.
    Hw().mac.type = 1;
    dravo_set_mac_anti_spoofing(&Hw(), true, 10);
    EXPECT_EQ(Reg(DRAVO_SPOOF(10)), 1u << 10);
}

}  // namespace dravofilters_test
