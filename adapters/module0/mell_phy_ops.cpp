// The gigabit shared code's generic PHY operations. The filler gives every slot a null operation
// that touches nothing (a null read leaves its output as the caller set it); the MAC groups then
// pick the functions below for their PHYs. PHY registers go through the phy read_reg and write_reg
// slots, which take the PHY semaphore themselves.
#include "mell_phy_ops.h"

#include <iterator>

#include "mell_api.h"
#include "mell_mac.h"
#include "mell_manage.h"
#include "mell_osdep.h"
#include "mell_phy.h"
#include "mell_phy_link.h"

// Run this before a MAC group installs its own functions, since it overwrites the slots listed
// here. An unclaimed slot then reports success instead of crashing the caller, so a PHY without,
// say, a get_info of its own looks like one whose get_info worked and changed nothing.
void mell_init_phy_ops_generic(mell_hw* hw) {
    mell_phy_operations& phy = hw->phy.ops;
    phy.init_phy_params = mell_null_ops_generic;
    phy.acquire = mell_null_ops_generic;
    phy.cfg_on_link_up = mell_null_ops_generic;
    phy.check_polarity = mell_null_ops_generic;
    phy.check_reset_block = mell_null_ops_generic;
    phy.sw_reset = mell_null_ops_generic;
    phy.force_speed_duplex = mell_null_ops_generic;
    phy.get_cfg_done = mell_null_ops_generic;
    phy.get_cable_length = mell_null_ops_generic;
    phy.get_info = mell_null_ops_generic;
    phy.set_page = mell_null_set_page;
    phy.read_reg = mell_null_read_reg;
    phy.read_reg_locked = mell_null_read_reg;
    phy.read_reg_page = mell_null_read_reg;
    phy.release = mell_null_phy_generic;
    phy.hw_reset = mell_null_ops_generic;
    phy.set_d0_lplu_state = mell_null_lplu_state;
    phy.set_d3_lplu_state = mell_null_lplu_state;
    phy.write_reg = mell_null_write_reg;
    phy.write_reg_locked = mell_null_write_reg;
    phy.write_reg_page = mell_null_write_reg;
    phy.power_up = mell_null_phy_generic;
    phy.power_down = mell_null_phy_generic;
    phy.read_i2c_byte = mell_read_i2c_byte_null;
    phy.write_i2c_byte = mell_write_i2c_byte_null;
}

mell_result mell_null_set_page(mell_hw* /*hw*/, uint16_t /*page*/) {
    MELL_DEBUGFUNC();
    return MELL_SUCCESS;
}

// Success with `data` untouched means the caller's starting value passes for the register's
// content. The reads in this file therefore start from 0: with this slot in place a flag reads as
// clear and a length field as index 0.
mell_result mell_null_read_reg(mell_hw* /*hw*/, uint32_t /*offset*/, uint16_t* /*data*/) {
    MELL_DEBUGFUNC();
    return MELL_SUCCESS;
}

mell_result mell_null_write_reg(mell_hw* /*hw*/, uint32_t /*offset*/, uint16_t /*data*/) {
    MELL_DEBUGFUNC();
    return MELL_SUCCESS;
}

// Shared by the D0 and D3 slots, which have the same signature.
mell_result mell_null_lplu_state(mell_hw* /*hw*/, bool /*active*/) {
    MELL_DEBUGFUNC();
    return MELL_SUCCESS;
}

// `data` stays as the caller set it, although the result is success.
mell_result mell_read_i2c_byte_null(mell_hw* /*hw*/, uint8_t /*byte_offset*/, uint8_t /*dev_addr*/, uint8_t* /*data*/) {
    MELL_DEBUGFUNC();
    return MELL_SUCCESS;
}

mell_result mell_write_i2c_byte_null(mell_hw* /*hw*/, uint8_t /*byte_offset*/, uint8_t /*dev_addr*/, uint8_t /*data*/) {
    MELL_DEBUGFUNC();
    return MELL_SUCCESS;
}

void mell_null_phy_generic(mell_hw* /*hw*/) { MELL_DEBUGFUNC(); }

// ---- tables ----

const std::array<uint16_t, 7> mell_m88_cable_length_table = {0, 50, 80, 110, 140, 140, 255};

// Indexed by the top seven bits of an AGC register, giving metres. The rows overlap, so the table
// does not rise with its index: index 47 gives 61 but index 48 gives 21, and 26 stands at 26, 37
// and 49. Lengths therefore have to be compared through the table, not by index. Index 0 is
// refused by the reader, and its value of 0 only serves as the starting point of the search for
// the largest.
const std::array<uint16_t, 113> mell_rux_2_cable_length_table = {
    0,  0,  0,  0,   0,   0,   0,   0,   3,   5,   8,   11,  13,  16,  18,  21,   // 0-15
    0,  0,  0,  3,   6,   10,  13,  16,  19,  23,  26,  29,  32,  35,  38,  41,   // 16-31
    6,  10, 14, 18,  22,  26,  30,  33,  37,  41,  44,  48,  51,  54,  58,  61,   // 32-47
    21, 26, 31, 35,  40,  44,  49,  53,  57,  61,  65,  68,  72,  75,  79,  82,   // 48-63
    40, 45, 51, 56,  61,  66,  70,  75,  79,  83,  87,  91,  94,  98,  101, 104,  // 64-79
    60, 66, 72, 77,  82,  87,  92,  96,  100, 104, 108, 111, 114, 117, 119, 121,  // 80-95
    83, 89, 95, 100, 105, 109, 113, 116, 119, 122, 124, 104, 109, 114, 118, 121,  // 96-111
    124};

namespace {

// One identifier and its type; several rows may lead to the same type, but an identifier stands in
// the table once.
struct PhyOpsIdRow {
    uint32_t id;
    mell_phy_type type;
};

// Every identifier a PHY type is known by; anything else is undefined.
constexpr PhyOpsIdRow kPhyOpsIds[] = {
    {0x01410C20, mell_phy_m88},     {0x01410C30, mell_phy_m88},     {0x01410C50, mell_phy_m88},
    {0x01410C90, mell_phy_m88},     {0x01410CC0, mell_phy_m88},     {0x01410CD0, mell_phy_m88},
    {0x01410DC0, mell_phy_m88},     {0x01410DD0, mell_phy_m88},     {0x01410DF0, mell_phy_m88},
    {0x01410EA0, mell_phy_m88},     {0x02A80380, mell_phy_rux_2},   {0x01410CA0, mell_phy_vorp},
    {0x02A80390, mell_phy_rux_3},   {0x001378E0, mell_phy_pov},     {0x02A80310, mell_phy_pov},
    {0x02A80320, mell_phy_pov},     {0x02A80330, mell_phy_pov},     {0x01410CB0, mell_phy_vuz},
    {0x01410CB1, mell_phy_vuz},     {0x004DD040, mell_phy_rulo},    {0x004DD041, mell_phy_rulo},
    {0x004DD042, mell_phy_rulo},    {0x004DD3A0, mell_phy_rulo},    {0x01540050, mell_phy_merro},
    {0x01540051, mell_phy_merro},   {0x01540052, mell_phy_merro},   {0x01540053, mell_phy_merro},
    {0x01540090, mell_phy_merro_b}, {0x015400A0, mell_phy_merro_c}, {0x015403A0, mell_phy_merro_d},
    {0x01410C00, mell_phy_m88_int}, {0x67C9DC00, mell_phy_wyt},
};

// Together with the tries below and the 1 ms pause after a miss, a search that finds nothing takes
// at least 8 * 10 * 1 ms = 80 ms.
constexpr uint32_t kPhyOpsSearchAddresses = 8;
constexpr uint32_t kPhyOpsSearchTries = 10;

constexpr uint32_t kPhyOpsMancBlockPhyReset = 0x00040000;
constexpr uint32_t kPhyOpsCtrlPhyReset = 0x80000000;
constexpr uint32_t kPhyOpsFruskMacType = 38;
constexpr uint32_t kPhyOpsFruskResetDoneReg = 0x00E14;
constexpr uint32_t kPhyOpsFruskResetDone = 0x00000100;
// With the 1 µs pause in each poll, the wait for the done bit lasts at least 10 ms before it is
// given up.
constexpr uint32_t kPhyOpsFruskResetPolls = 10'000;
constexpr uint32_t kPhyOpsFpgaPhyId = 0x01410CD0;
constexpr uint32_t kPhyOpsFpgaPhyReg = 24;
constexpr uint16_t kPhyOpsFpgaPhyValue = 0x4104;

constexpr uint16_t kPhyOpsDspReset = 0x00C1;

constexpr uint32_t kPhyOpsPowerMgmtReg = 25;
constexpr uint16_t kPhyOpsPowerMgmtD3Lplu = 0x0004;
constexpr uint16_t kPhyOpsGearSlip = 0x0080;  // register 16
// Values of phy.gear_slip, not register bits: they choose whether leaving the D3 low-power state
// sets or clears kPhyOpsGearSlip. Any other value leaves register 16 alone.
constexpr uint32_t kPhyOpsGearSlipOn = 1;
constexpr uint32_t kPhyOpsGearSlipOff = 2;

// M88 specific status (register 17) and control (16).
constexpr uint16_t kPhyOpsM88SpeedMask = 0xC000;
// One value of the two-bit speed field, so it has to be compared under the whole mask; testing bit
// 15 alone would also accept 0xC000.
constexpr uint16_t kPhyOpsM88Speed1000 = 0x8000;
constexpr uint16_t kPhyOpsM88CableLengthMask = 0x0380;
constexpr uint32_t kPhyOpsM88CableLengthShift = 7;
constexpr uint16_t kPhyOpsM88Mdix = 0x0040;
constexpr uint16_t kPhyOpsM88Downshift = 0x0020;
constexpr uint16_t kPhyOpsM88Polarity = 0x0002;
constexpr uint16_t kPhyOpsM88PolarityCorrection = 0x0002;  // register 16
// The length lookup also reads the entry after the index, so 5 is the last usable index of the
// seven-entry table. The register field has three bits and can hold 6 and 7, which are refused.
constexpr uint32_t kPhyOpsM88MaxCableIndex = 5;

// Second-generation M88 PHYs: page register, cable length pages and registers.
constexpr uint32_t kPhyOpsM88IntId = 0x01410C00;
constexpr uint32_t kPhyOpsM88PagedId = 0x01410C90;
constexpr uint32_t kPhyOpsWytId = 0x67C9DC00;
constexpr uint32_t kPhyOpsM88PageReg = 22;
// The low part is register 16 and the high part 7, the same register and page numbers that the
// other PHYs reach through kPhyOpsM88PageReg. With the page inside the offset, this PHY needs no
// separate page select. The PHY address is added to the base: address 2 reads 0x70012.
constexpr uint32_t kPhyOpsM88IntLengthBase = (7 << 16) + 0x10;
constexpr uint32_t kPhyOpsM88IntUnit = (7 << 16) + 0x15;
constexpr uint16_t kPhyOpsM88PagedPage = 5;
constexpr uint32_t kPhyOpsM88PagedReg = 26;
constexpr uint16_t kPhyOpsM88LengthPage = 7;
constexpr uint32_t kPhyOpsM88LengthBase = 16;
constexpr uint32_t kPhyOpsM88LengthUnit = 21;
// Bit 10 of the unit register.
constexpr uint16_t kPhyOpsUnitMetres = 0x0400;
constexpr uint16_t kPhyOpsCentimetresPerMetre = 100;

// rux family.
constexpr uint16_t kPhyOpsRuxSpeed1000 = 0xC000;  // both bits of register 17
constexpr uint32_t kPhyOpsRuxPcsStatusReg = 180;
// Four bits, one for each pair; a single set bit is enough to report reversed polarity.
constexpr uint16_t kPhyOpsRuxPcsPolarity = 0x0078;
constexpr uint16_t kPhyOpsRuxPolarity = 0x0002;
constexpr uint16_t kPhyOpsRuxMdix = 0x0800;
constexpr uint32_t kPhyOpsRuxDownshiftReg = 19;
constexpr uint16_t kPhyOpsRuxDownshift = 0x8000;
constexpr uint32_t kPhyOpsRux2AgcRegs[] = {0x11B1, 0x12B1, 0x14B1, 0x18B1};
// Leaves the top seven bits of a 16-bit value, 0 to 127. The table ends at 112, so the reader has
// to check the upper bound as well.
constexpr uint32_t kPhyOpsRux2AgcShift = 9;
// Metres taken off and added around the average to give the minimum and maximum length.
constexpr int32_t kPhyOpsRux2AgcRange = 15;

// pov family.
constexpr uint16_t kPhyOpsPovCtrlPolarity = 0x0100;    // register 16
constexpr uint16_t kPhyOpsPovStatusPolarity = 0x0020;  // register 17
// When this bit is set, mell_get_phy_info_pov takes the polarity from register 17; otherwise it
// comes from register 16.
constexpr uint16_t kPhyOpsPovPolarityForced = 0x0010;  // register 17: correction off
constexpr uint32_t kPhyOpsPovMdixReg = 28;
constexpr uint16_t kPhyOpsPovMdix = 0x0020;

// merro family.
constexpr uint32_t kPhyOpsMerroStatusReg = 26;
constexpr uint16_t kPhyOpsMerroPolarity = 0x0400;
constexpr uint16_t kPhyOpsMerroMdix = 0x0800;
constexpr uint16_t kPhyOpsMerroSpeedMask = 0x0300;
constexpr uint16_t kPhyOpsMerroSpeed1000 = 0x0200;
constexpr uint32_t kPhyOpsMerroCableReg = 31;
constexpr uint32_t kPhyOpsMerroCableShift = 2;
// Compared after the shift and the 8-bit mask, so it stands for all eight bits of the length field
// being set.
constexpr uint16_t kPhyOpsMerroCableUndefined = 0xFF;

// rulo link stall.
constexpr uint16_t kPhyOpsRuloStallMask = 0xCC00;
// Under the mask, bits 15, 11 and 10 must be set and bit 14 clear. A status of 0xAC08 gives 0x8C00
// and counts as stalled; 0xEC08 gives 0xCC00 and does not.
constexpr uint16_t kPhyOpsRuloStall = 0x8C00;
constexpr uint32_t kPhyOpsRuloStallWaitMs = 200;
// The offset holds the page above five register bits: 776 * 32 + 16 = 0x6110.
constexpr uint32_t kPhyOpsRuloFifoReg = 0x6110;  // page 776, register 16
constexpr uint16_t kPhyOpsRuloFifoFlush = 0x0404;
constexpr uint16_t kPhyOpsRuloFifoRun = 0x0400;

struct PhyOpsScriptRow {
    uint32_t offset;
    uint16_t value;
};

// Written from first row to last. Register 0x0000 appears twice, with 0x0140 in the middle and
// 0x1340 at the end, so the rows must not be sorted or merged by offset.
constexpr PhyOpsScriptRow kPhyOpsRux3Script[] = {
    {0x2F5B, 0x9018}, {0x2F52, 0x0000}, {0x2FB1, 0x8B24}, {0x2FB2, 0xF8F0}, {0x2010, 0x10B0}, {0x2011, 0x0000},
    {0x20DD, 0x249A}, {0x20DE, 0x00D3}, {0x28B4, 0x04CE}, {0x2F70, 0x29E4}, {0x0000, 0x0140}, {0x1F30, 0x1606},
    {0x1F31, 0xB814}, {0x1F35, 0x002A}, {0x1F3E, 0x0067}, {0x1F54, 0x0065}, {0x1F55, 0x002A}, {0x1F56, 0x002A},
    {0x1F72, 0x3FB0}, {0x1F76, 0xC0FF}, {0x1F77, 0x1DEC}, {0x1F78, 0xF9EF}, {0x1F79, 0x0210}, {0x1895, 0x0003},
    {0x1796, 0x0008}, {0x1798, 0xD008}, {0x1898, 0xD918}, {0x187A, 0x0800}, {0x0019, 0x008D}, {0x001B, 0x2080},
    {0x0014, 0x0045}, {0x0000, 0x1340},
};
// Stops the build if a row is dropped or added by accident; a deliberate change of the script has
// to change the count too.
static_assert(std::size(kPhyOpsRux3Script) == 32);

// The slot is called without a null check, here and in PhyOpsWrite, so mell_init_phy_ops_generic
// or a MAC group must have filled it. Functions that may run earlier test the slot themselves. As
// the slot takes the PHY semaphore, do not call either helper while holding it.
mell_result PhyOpsRead(mell_hw* hw, uint32_t offset, uint16_t* data) { return hw->phy.ops.read_reg(hw, offset, data); }
mell_result PhyOpsWrite(mell_hw* hw, uint32_t offset, uint16_t data) { return hw->phy.ops.write_reg(hw, offset, data); }

// Reads a register, changes its bits and writes it back.
mell_result PhyOpsUpdate(mell_hw* hw, uint32_t offset, uint16_t set, uint16_t clear) {
    // The bits in `clear` go first and those in `set` afterwards, so a bit named in both ends up
    // set. A failed read returns before the write, which keeps a word built from 0 out of the
    // register. Read and write are two separate slot calls, so the semaphore is not held across
    // the pair.
    uint16_t value = 0;
    mell_result ret = PhyOpsRead(hw, offset, &value);
    if (ret != MELL_SUCCESS) return ret;
    return PhyOpsWrite(hw, offset, static_cast<uint16_t>((value & ~clear) | set));
}

// The cable-length fields from an M88 table index; an index past the table is MELL_ERR_PHY.
mell_result PhyOpsM88LengthFromIndex(mell_hw* hw, uint32_t index) {
    // The index names a range between two neighbouring table entries, and the reported length is
    // its middle. Index 2 gives 80 to 110 and a length of 95; index 5 gives 140 to 255 and (140 +
    // 255) / 2 = 197. The error returns before any field changes.
    if (index > kPhyOpsM88MaxCableIndex) return MELL_ERR_PHY;
    hw->phy.min_cable_length = mell_m88_cable_length_table[index];
    hw->phy.max_cable_length = mell_m88_cable_length_table[index + 1];
    hw->phy.cable_length = static_cast<uint16_t>((hw->phy.min_cable_length + hw->phy.max_cable_length) / 2);
    return MELL_SUCCESS;
}

// A length register and its unit register (bit 10 set: metres, clear: centimetres) give all three
// cable-length fields.
mell_result PhyOpsLengthWithUnit(mell_hw* hw, uint32_t length_reg, uint32_t unit_reg) {
    // Both registers are read before a field is written, so a failed read keeps the previous
    // lengths.
    uint16_t length = 0;
    uint16_t unit = 0;
    mell_result ret = PhyOpsRead(hw, length_reg, &length);
    if (ret != MELL_SUCCESS) return ret;
    ret = PhyOpsRead(hw, unit_reg, &unit);
    if (ret != MELL_SUCCESS) return ret;
    // Whole metres, rounded down: 1234 cm becomes 12. A value already in metres is used as it is.
    // The reading is a single number rather than a range, hence the equal minimum and maximum
    // below.
    if ((unit & kPhyOpsUnitMetres) == 0) length = static_cast<uint16_t>(length / kPhyOpsCentimetresPerMetre);
    hw->phy.min_cable_length = length;
    hw->phy.max_cable_length = length;
    hw->phy.cable_length = length;
    return MELL_SUCCESS;
}

// The phy-info functions' link check: one pass without a wait; no link is MELL_ERR_CONFIG.
mell_result PhyOpsInfoNeedsLink(mell_hw* hw, const char* function) {
    // `function` is the caller's name, so the debug line shows which info function was refused. A
    // failure of the link read itself is passed on and is not turned into MELL_ERR_CONFIG.
    bool link = false;
    const mell_result ret = mell_phy_has_link_generic(hw, 1, 0, &link);
    if (ret != MELL_SUCCESS) return ret;
    if (link) return MELL_SUCCESS;
    mell_debug(function, "Phy info is only valid if link is up\n");
    return MELL_ERR_CONFIG;
}

// The 1000 Mb/s readings: the cable length through the slot and both receivers' status.
mell_result PhyOpsGigabitInfo(mell_hw* hw) {
    // Going through the slot lets one info function serve PHYs that measure length differently,
    // such as mell_get_cable_length_m88 and its second-generation counterpart. If the length
    // fails, both receiver fields keep their old values.
    mell_result ret = hw->phy.ops.get_cable_length(hw);
    if (ret != MELL_SUCCESS) return ret;
    uint16_t status = 0;
    ret = PhyOpsRead(hw, MELL_PHY_1000T_STATUS, &status);
    if (ret != MELL_SUCCESS) return ret;
    hw->phy.local_rx = (status & MELL_1000T_STATUS_LOCAL_RX_OK) != 0 ? 1 : 0;
    hw->phy.remote_rx = (status & MELL_1000T_STATUS_REMOTE_RX_OK) != 0 ? 1 : 0;
    return MELL_SUCCESS;
}

// Clears out readings of an earlier 1000 Mb/s link. The minimum and maximum cable length are not
// touched and may still hold that link's values.
void PhyOpsUndefinedInfo(mell_hw* hw) {
    hw->phy.cable_length = MELL_CABLE_LENGTH_UNDEFINED;
    hw->phy.local_rx = MELL_RX_STATUS_UNDEFINED;
    hw->phy.remote_rx = MELL_RX_STATUS_UNDEFINED;
}

// The rest of the phy information from the family's status register: MDI-X, and at 1000 Mb/s the
// cable length and receivers, else their undefined values.
mell_result PhyOpsInfoFromStatus(mell_hw* hw, uint32_t status_reg, uint16_t mdix, uint16_t speed_mask,
                                 uint16_t speed_1000) {
    uint16_t status = 0;
    const mell_result ret = PhyOpsRead(hw, status_reg, &status);
    if (ret != MELL_SUCCESS) return ret;
    // MDI-X is stored before the speed is looked at, so it is up to date even if the gigabit
    // readings then fail.
    hw->phy.is_mdix = (status & mdix) != 0 ? 1 : 0;
    // The whole field has to equal the family's 1000 Mb/s code. For merro, 0x0200 under mask
    // 0x0300 matches while 0x0300 does not.
    if ((status & speed_mask) == speed_1000) return PhyOpsGigabitInfo(hw);
    PhyOpsUndefinedInfo(hw);
    return MELL_SUCCESS;
}

// Reads one register and sets a flag field to whether the mask shows.
mell_result PhyOpsReadFlag(mell_hw* hw, uint32_t offset, uint16_t mask, uint32_t* flag) {
    uint16_t value = 0;
    const mell_result ret = PhyOpsRead(hw, offset, &value);
    if (ret != MELL_SUCCESS) return ret;
    *flag = (value & mask) != 0 ? 1 : 0;
    return MELL_SUCCESS;
}

}  // namespace

// ---- identification ----

mell_phy_type mell_phy_type_from_id(uint32_t id) {
    // The comparison is exact, with no bits masked off: 0x01410CB0 and 0x01410CB1 need a row each.
    // Id 0 has no row, which lets mell_find_phy_address use it for "nothing found yet".
    for (const PhyOpsIdRow& row : kPhyOpsIds) {
        if (row.id == id) return row.type;
    }
    return mell_phy_undefined;
}

// Gates mell_get_cable_length_m88_gen2. An id added here that has no branch of its own there is
// read through page 7, with the unit in register 21.
bool mell_phy_id_is_later_m88(uint32_t id) {
    switch (id) {
    case 0x01410C00:
    case 0x01410C90:
    case 0x01410DC0:
    case 0x01410DD0:
    case 0x01410DF0:
    case 0x01410EA0:
    case 0x67C9DC00:
        return true;
    default:
        return false;
    }
}

mell_result mell_find_phy_address(mell_hw* hw) {
    // An id left from an earlier probe would match at once and end the search at address 0,
    // whatever is there.
    hw->phy.id = 0;
    for (uint32_t addr = 0; addr < kPhyOpsSearchAddresses; ++addr) {
        // The address has to be set before the id is read. On success it stays at the one that
        // answered, and later register access relies on that; after a failed search it is left at
        // 7.
        hw->phy.addr = addr;
        for (uint32_t attempt = 0; attempt < kPhyOpsSearchTries; ++attempt) {
            // An address without a PHY may fail the read: the search goes on.
            static_cast<void>(mell_get_phy_id(hw));
            if (mell_phy_type_from_id(hw->phy.id) != mell_phy_undefined) return MELL_SUCCESS;
            mell_msec_delay(1);
        }
    }
    return MELL_ERR_PHY_TYPE;
}

// ---- resets, configuration, power ----

mell_result mell_check_reset_block_generic(mell_hw* hw) {
    MELL_DEBUGFUNC();
    // A set bit in MANC means that resets are blocked. Callers compare with MELL_SUCCESS, so an
    // error from another function in this slot also counts as blocked.
    return (mell_read_reg(hw, MELL_MANC) & kPhyOpsMancBlockPhyReset) != 0 ? MELL_BLK_PHY_RESET : MELL_SUCCESS;
}

mell_result mell_phy_sw_reset_generic(mell_hw* hw) {
    MELL_DEBUGFUNC();
    // Without a read slot there is no control word to add the reset bit to, and the call counts as
    // done.
    if (hw->phy.ops.read_reg == nullptr) return MELL_SUCCESS;
    const mell_result ret = PhyOpsUpdate(hw, MELL_PHY_CONTROL, MELL_PHY_CTRL_RESET, 0);
    if (ret != MELL_SUCCESS) return ret;
    mell_usec_delay(1);
    return MELL_SUCCESS;
}

mell_result mell_phy_hw_reset_generic(mell_hw* hw) {
    MELL_DEBUGFUNC();
    mell_phy_operations& ops = hw->phy.ops;
    // A blocked reset is reported as success with CTRL untouched, so the caller cannot tell from
    // the result whether the PHY was reset. An empty slot means nothing blocks it.
    if (ops.check_reset_block != nullptr && ops.check_reset_block(hw) != MELL_SUCCESS) return MELL_SUCCESS;
    if (ops.acquire != nullptr) {
        const mell_result ret = ops.acquire(hw);
        if (ret != MELL_SUCCESS) return ret;
    }
    const bool frusk = hw->mac.type == kPhyOpsFruskMacType;
    if (frusk) static_cast<void>(mell_read_reg(hw, kPhyOpsFruskResetDoneReg));

    // The word is read once and serves both writes: with the reset bit added to start the reset,
    // and as it was to end it, so the other CTRL bits keep their values.
    const uint32_t ctrl = mell_read_reg(hw, MELL_CTRL);
    mell_write_reg(hw, MELL_CTRL, ctrl | kPhyOpsCtrlPhyReset);
    // The flush comes before the delay so that the hold time starts when the write has reached the
    // device, not while it is still on its way.
    mell_write_flush(hw);
    mell_usec_delay(hw->phy.reset_delay_us);
    mell_write_reg(hw, MELL_CTRL, ctrl);
    mell_write_flush(hw);

    if (frusk) {
        // The PHY says when it is out of reset; running out of polls goes on all the same.
        mell_usec_delay(100);
        for (uint32_t poll = 0; poll < kPhyOpsFruskResetPolls; ++poll) {
            const uint32_t done = mell_read_reg(hw, kPhyOpsFruskResetDoneReg);
            // The pause stands before the test, so even a PHY that is ready at the first poll gets
            // one more microsecond.
            mell_usec_delay(1);
            if ((done & kPhyOpsFruskResetDone) != 0) break;
        }
    }

    mell_usec_delay(150);
    // The semaphore is given back before get_cfg_done and the register write below, because the
    // write_reg slot takes it by itself.
    if (ops.release != nullptr) ops.release(hw);
    const mell_result ret = ops.get_cfg_done != nullptr ? ops.get_cfg_done(hw) : MELL_SUCCESS;
    // Done even when get_cfg_done has failed. The result of the write is dropped, and the caller
    // gets that of get_cfg_done.
    if (hw->mac.fpga_board != 0 && hw->phy.id == kPhyOpsFpgaPhyId) {
        static_cast<void>(PhyOpsWrite(hw, kPhyOpsFpgaPhyReg, kPhyOpsFpgaPhyValue));
    }
    return ret;
}

mell_result mell_get_cfg_done_generic(mell_hw* /*hw*/) {
    MELL_DEBUGFUNC();
    // A fixed wait with nothing polled, so it cannot report a failure.
    mell_msec_delay(10);
    return MELL_SUCCESS;
}

mell_result mell_phy_reset_dsp_generic(mell_hw* hw) {
    MELL_DEBUGFUNC();
    if (hw->phy.ops.write_reg == nullptr) return MELL_SUCCESS;
    // The pattern and the 0 after it go to the same register in that order. If the first write
    // fails, the second is not tried.
    const mell_result ret = PhyOpsWrite(hw, MELL_PHY_DEBUG_DATA, kPhyOpsDspReset);
    if (ret != MELL_SUCCESS) return ret;
    return PhyOpsWrite(hw, MELL_PHY_DEBUG_DATA, 0);
}

namespace {

// Power-down bit of the control register; a failed read leaves the word 0.
void PhyOpsSetPowerDown(mell_hw* hw, bool down) {
    // Both slots are needed, as the other control bits must be read to be kept. The callers still
    // wait out their delay when nothing was written.
    if (hw->phy.ops.read_reg == nullptr || hw->phy.ops.write_reg == nullptr) return;
    uint16_t control = 0;
    if (PhyOpsRead(hw, MELL_PHY_CONTROL, &control) != MELL_SUCCESS) control = 0;
    control = down ? static_cast<uint16_t>(control | MELL_PHY_CTRL_POWER_DOWN)
                   : static_cast<uint16_t>(control & ~MELL_PHY_CTRL_POWER_DOWN);
    static_cast<void>(PhyOpsWrite(hw, MELL_PHY_CONTROL, control));
}

}  // namespace

void mell_power_up_phy_copper(mell_hw* hw) {
    PhyOpsSetPowerDown(hw, false);
    // Time for the PHY to come up before the caller uses it. It is spent whether or not the write
    // worked, since the helper returns no result.
    mell_usec_delay(300);
}

void mell_power_down_phy_copper(mell_hw* hw) {
    PhyOpsSetPowerDown(hw, true);
    mell_msec_delay(1);
}

void mell_power_down_phy_copper_base(mell_hw* hw) {
    // The PHY stays up while the manageability firmware passes traffic through it or blocks its
    // resets.
    if (hw->phy.ops.check_reset_block == nullptr || mell_enable_mng_pass_thru(hw)) return;
    if (hw->phy.ops.check_reset_block(hw) == MELL_SUCCESS) mell_power_down_phy_copper(hw);
}

mell_result mell_set_d3_lplu_state_generic(mell_hw* hw, bool active) {
    MELL_DEBUGFUNC();
    if (hw->phy.ops.read_reg == nullptr) return MELL_SUCCESS;
    uint16_t power = 0;
    mell_result ret = PhyOpsRead(hw, kPhyOpsPowerMgmtReg, &power);
    if (ret != MELL_SUCCESS) return ret;

    // Leaving the low-power state clears its bit first and then puts the gear-slip bit back to
    // what phy.gear_slip asks for, since entering the state had cleared it.
    if (!active) {
        ret = PhyOpsWrite(hw, kPhyOpsPowerMgmtReg, static_cast<uint16_t>(power & ~kPhyOpsPowerMgmtD3Lplu));
        if (ret != MELL_SUCCESS) return ret;
        if (hw->phy.gear_slip == kPhyOpsGearSlipOn) return PhyOpsUpdate(hw, MELL_M88_PHY_SPEC_CTRL, kPhyOpsGearSlip, 0);
        if (hw->phy.gear_slip == kPhyOpsGearSlipOff)
            return PhyOpsUpdate(hw, MELL_M88_PHY_SPEC_CTRL, 0, kPhyOpsGearSlip);
        return MELL_SUCCESS;
    }

    // Low-power link-up only for the advertised sets 10, 10/100 and 10/100/1000 full.
    const uint16_t advertised = hw->phy.autoneg_advertised;
    // Any other set, such as 0x20 alone, returns success without a write, so success does not
    // prove that the state was entered.
    if (advertised != 0x03 && advertised != 0x0F && advertised != 0x2F) return MELL_SUCCESS;
    ret = PhyOpsWrite(hw, kPhyOpsPowerMgmtReg, static_cast<uint16_t>(power | kPhyOpsPowerMgmtD3Lplu));
    if (ret != MELL_SUCCESS) return ret;
    // Gear slip goes off with low-power link-up. If this write fails, the low-power bit set just
    // before stays set.
    return PhyOpsUpdate(hw, MELL_M88_PHY_SPEC_CTRL, 0, kPhyOpsGearSlip);
}

// ---- readings of the PHY families ----

mell_result mell_check_downshift_generic(mell_hw* hw) {
    MELL_DEBUGFUNC();
    uint32_t offset = 0;
    uint16_t mask = 0;
    // Only the register and the bit differ between families; one read below serves them both. A
    // new PHY type has to be added to a case, or it falls to the default and reports no downshift
    // without its registers being read.
    switch (hw->phy.type) {
    case mell_phy_m88:
    case mell_phy_vorp:
    case mell_phy_vuz:
    case mell_phy_rulo:
    case mell_phy_m88_int:
        offset = MELL_M88_PHY_SPEC_STATUS;
        mask = kPhyOpsM88Downshift;
        break;
    case mell_phy_rux:
    case mell_phy_rux_2:
    case mell_phy_rux_3:
        offset = kPhyOpsRuxDownshiftReg;
        mask = kPhyOpsRuxDownshift;
        break;
    default:
        hw->phy.speed_downgraded = 0;
        return MELL_SUCCESS;
    }
    uint16_t value = 0;
    const mell_result ret = PhyOpsRead(hw, offset, &value);
    if (ret != MELL_SUCCESS) return ret;
    hw->phy.speed_downgraded = (value & mask) != 0 ? 1 : 0;
    return MELL_SUCCESS;
}

mell_result mell_check_polarity_m88(mell_hw* hw) {
    MELL_DEBUGFUNC();
    return PhyOpsReadFlag(hw, MELL_M88_PHY_SPEC_STATUS, kPhyOpsM88Polarity, &hw->phy.cable_polarity);
}

mell_result mell_check_polarity_rux(mell_hw* hw) {
    MELL_DEBUGFUNC();
    uint16_t status = 0;
    const mell_result ret = PhyOpsRead(hw, MELL_M88_PHY_SPEC_STATUS, &status);
    if (ret != MELL_SUCCESS) return ret;
    // At 1000 Mb/s the PCS status holds the polarity of each pair.
    if ((status & kPhyOpsRuxSpeed1000) == kPhyOpsRuxSpeed1000) {
        return PhyOpsReadFlag(hw, kPhyOpsRuxPcsStatusReg, kPhyOpsRuxPcsPolarity, &hw->phy.cable_polarity);
    }
    return PhyOpsReadFlag(hw, MELL_M88_PHY_SPEC_STATUS, kPhyOpsRuxPolarity, &hw->phy.cable_polarity);
}

mell_result mell_check_polarity_pov(mell_hw* hw) {
    MELL_DEBUGFUNC();
    // Depends on phy.polarity_correction being current, so mell_get_phy_info_pov sets that field
    // before it calls here.
    if (hw->phy.polarity_correction != 0) {
        return PhyOpsReadFlag(hw, MELL_M88_PHY_SPEC_CTRL, kPhyOpsPovCtrlPolarity, &hw->phy.cable_polarity);
    }
    return PhyOpsReadFlag(hw, MELL_M88_PHY_SPEC_STATUS, kPhyOpsPovStatusPolarity, &hw->phy.cable_polarity);
}

mell_result mell_check_polarity_merro(mell_hw* hw) {
    MELL_DEBUGFUNC();
    return PhyOpsReadFlag(hw, kPhyOpsMerroStatusReg, kPhyOpsMerroPolarity, &hw->phy.cable_polarity);
}

mell_result mell_get_cable_length_m88(mell_hw* hw) {
    MELL_DEBUGFUNC();
    uint16_t status = 0;
    const mell_result ret = PhyOpsRead(hw, MELL_M88_PHY_SPEC_STATUS, &status);
    if (ret != MELL_SUCCESS) return ret;
    // Bits 7 to 9 hold the index: a status of 0x0100 gives index 2, which is 80 to 110 metres.
    return PhyOpsM88LengthFromIndex(hw, (status & kPhyOpsM88CableLengthMask) >> kPhyOpsM88CableLengthShift);
}

mell_result mell_get_cable_length_m88_gen2(mell_hw* hw) {
    MELL_DEBUGFUNC();
    const uint32_t id = hw->phy.id;
    // Handled before the page is touched, since both of its offsets carry the page themselves.
    if (id == kPhyOpsM88IntId) {
        return PhyOpsLengthWithUnit(hw, kPhyOpsM88IntLengthBase + hw->phy.addr, kPhyOpsM88IntUnit);
    }
    // Success without a reading: the three length fields keep whatever they held.
    if (id == kPhyOpsWytId) return MELL_SUCCESS;
    // Tested before the page register is used, so a PHY not known to have these pages gets no
    // write to it.
    if (!mell_phy_id_is_later_m88(id)) return MELL_ERR_PHY;

    // The rest keep the length on another page: select it, read, and select the saved page again. A
    // register failure returns at once and leaves the page selected.
    uint16_t saved_page = 0;
    mell_result ret = PhyOpsRead(hw, kPhyOpsM88PageReg, &saved_page);
    if (ret != MELL_SUCCESS) return ret;
    if (id == kPhyOpsM88PagedId) {
        ret = PhyOpsWrite(hw, kPhyOpsM88PageReg, kPhyOpsM88PagedPage);
        if (ret != MELL_SUCCESS) return ret;
        uint16_t status = 0;
        ret = PhyOpsRead(hw, kPhyOpsM88PagedReg, &status);
        if (ret != MELL_SUCCESS) return ret;
        // An index past the table still gives the page back before the error.
        const mell_result length =
            PhyOpsM88LengthFromIndex(hw, (status & kPhyOpsM88CableLengthMask) >> kPhyOpsM88CableLengthShift);
        ret = PhyOpsWrite(hw, kPhyOpsM88PageReg, saved_page);
        // The length error wins over a failure to restore the page, as it explains why there is no
        // reading.
        return length != MELL_SUCCESS ? length : ret;
    }
    ret = PhyOpsWrite(hw, kPhyOpsM88PageReg, kPhyOpsM88LengthPage);
    if (ret != MELL_SUCCESS) return ret;
    // The length register depends on the PHY address, 16 for address 0 and 17 for address 1, while
    // the unit register is shared.
    ret = PhyOpsLengthWithUnit(hw, kPhyOpsM88LengthBase + hw->phy.addr, kPhyOpsM88LengthUnit);
    if (ret != MELL_SUCCESS) return ret;
    return PhyOpsWrite(hw, kPhyOpsM88PageReg, saved_page);
}

mell_result mell_get_cable_length_rux_2(mell_hw* hw) {
    MELL_DEBUGFUNC();
    const auto& table = mell_rux_2_cable_length_table;
    int32_t sum = 0;
    // Each search starts at the opposite end: the smallest from the last entry, 124, which no
    // entry exceeds, and the largest from entry 0, which is 0. Both are therefore valid even if no
    // pair replaces them.
    size_t smallest = table.size() - 1;
    size_t largest = 0;
    for (const uint32_t offset : kPhyOpsRux2AgcRegs) {
        uint16_t value = 0;
        const mell_result ret = PhyOpsRead(hw, offset, &value);
        if (ret != MELL_SUCCESS) return ret;
        const size_t index = value >> kPhyOpsRux2AgcShift;
        // Index 0 carries no reading, and 113 to 127 lie past the table. One bad pair fails the
        // whole measurement, and the length fields keep their values.
        if (index == 0 || index >= table.size()) return MELL_ERR_PHY;
        sum += table[index];
        if (table[index] < table[smallest]) smallest = index;
        if (table[index] > table[largest]) largest = index;
    }
    // The two pairs furthest out are left out; the rest average over the two left.
    const int32_t agc = (sum - table[smallest] - table[largest]) / 2;
    // The minimum stops at 0, as the fields are unsigned. The middle then moves away from the
    // average: an average of 10 gives 0 to 25 and a length of 12.
    const int32_t min = agc < kPhyOpsRux2AgcRange ? 0 : agc - kPhyOpsRux2AgcRange;
    const int32_t max = agc + kPhyOpsRux2AgcRange;
    hw->phy.min_cable_length = static_cast<uint16_t>(min);
    hw->phy.max_cable_length = static_cast<uint16_t>(max);
    hw->phy.cable_length = static_cast<uint16_t>((min + max) / 2);
    return MELL_SUCCESS;
}

mell_result mell_get_cable_length_merro(mell_hw* hw) {
    MELL_DEBUGFUNC();
    uint16_t value = 0;
    const mell_result ret = PhyOpsRead(hw, kPhyOpsMerroCableReg, &value);
    if (ret != MELL_SUCCESS) return ret;
    // Bits 2 to 9 hold the length: 0x00C8 gives 50. Only cable_length is set from it; the minimum
    // and maximum stay as they were.
    const uint16_t length = (value >> kPhyOpsMerroCableShift) & 0xFF;
    if (length == kPhyOpsMerroCableUndefined) return MELL_ERR_PHY;
    hw->phy.cable_length = length;
    return MELL_SUCCESS;
}

mell_result mell_get_phy_info_m88(mell_hw* hw) {
    MELL_DEBUGFUNC();
    // Checked before any register is read, so other media get an error with the information fields
    // unchanged.
    if (hw->phy.media_type != mell_media_type_copper) {
        mell_debug(__func__, "Phy info is only valid for copper media\n");
        return MELL_ERR_CONFIG;
    }
    mell_result ret = PhyOpsInfoNeedsLink(hw, __func__);
    if (ret != MELL_SUCCESS) return ret;

    uint16_t value = 0;
    ret = PhyOpsRead(hw, MELL_M88_PHY_SPEC_CTRL, &value);
    if (ret != MELL_SUCCESS) return ret;
    hw->phy.polarity_correction = (value & kPhyOpsM88PolarityCorrection) != 0 ? 1 : 0;
    // Polarity is called directly but the cable length goes through the slot, as only the length
    // differs between the M88 generations. Fields are filled one by one, so an error part way
    // leaves the earlier ones new and the later ones old.
    ret = mell_check_polarity_m88(hw);
    if (ret != MELL_SUCCESS) return ret;
    return PhyOpsInfoFromStatus(hw, MELL_M88_PHY_SPEC_STATUS, kPhyOpsM88Mdix, kPhyOpsM88SpeedMask, kPhyOpsM88Speed1000);
}

mell_result mell_get_phy_info_rux(mell_hw* hw) {
    MELL_DEBUGFUNC();
    mell_result ret = PhyOpsInfoNeedsLink(hw, __func__);
    if (ret != MELL_SUCCESS) return ret;
    // No register is read for this: correction is reported as on whenever there is a link.
    hw->phy.polarity_correction = 1;
    ret = mell_check_polarity_rux(hw);
    if (ret != MELL_SUCCESS) return ret;
    return PhyOpsInfoFromStatus(hw, MELL_M88_PHY_SPEC_STATUS, kPhyOpsRuxMdix, kPhyOpsRuxSpeed1000, kPhyOpsRuxSpeed1000);
}

mell_result mell_get_phy_info_pov(mell_hw* hw) {
    MELL_DEBUGFUNC();
    mell_result ret = PhyOpsInfoNeedsLink(hw, __func__);
    if (ret != MELL_SUCCESS) return ret;
    uint16_t status = 0;
    ret = PhyOpsRead(hw, MELL_M88_PHY_SPEC_STATUS, &status);
    if (ret != MELL_SUCCESS) return ret;
    const bool forced = (status & kPhyOpsPovPolarityForced) != 0;
    hw->phy.polarity_correction = forced ? 0 : 1;
    if (forced) {
        // The same bit that mell_check_polarity_pov would read with correction off, taken from the
        // word already at hand.
        hw->phy.cable_polarity = (status & kPhyOpsPovStatusPolarity) != 0 ? 1 : 0;
    } else {
        ret = mell_check_polarity_pov(hw);
        if (ret != MELL_SUCCESS) return ret;
    }
    // PhyOpsReadFlag writes a 32-bit flag and is_mdix is narrower, so the value passes through a
    // local.
    uint32_t mdix = 0;
    ret = PhyOpsReadFlag(hw, kPhyOpsPovMdixReg, kPhyOpsPovMdix, &mdix);
    if (ret != MELL_SUCCESS) return ret;
    hw->phy.is_mdix = static_cast<uint8_t>(mdix);
    // Length and receiver status are reported as undefined at any speed; the get_cable_length slot
    // is not called.
    PhyOpsUndefinedInfo(hw);
    return MELL_SUCCESS;
}

mell_result mell_get_phy_info_merro(mell_hw* hw) {
    MELL_DEBUGFUNC();
    mell_result ret = PhyOpsInfoNeedsLink(hw, __func__);
    if (ret != MELL_SUCCESS) return ret;
    hw->phy.polarity_correction = 1;
    ret = mell_check_polarity_merro(hw);
    if (ret != MELL_SUCCESS) return ret;
    return PhyOpsInfoFromStatus(hw, kPhyOpsMerroStatusReg, kPhyOpsMerroMdix, kPhyOpsMerroSpeedMask,
                                kPhyOpsMerroSpeed1000);
}

// ---- family scripts and workarounds ----

mell_result mell_phy_init_script_rux3(mell_hw* hw) {
    mell_debug(__func__, "Running RUX 3 PHY init script\n");
    // A failed write does not stop the script, and the result is success in any case, so a caller
    // cannot learn from it that a row was lost.
    for (const PhyOpsScriptRow& row : kPhyOpsRux3Script) static_cast<void>(PhyOpsWrite(hw, row.offset, row.value));
    return MELL_SUCCESS;
}

mell_result mell_link_stall_workaround_rulo(mell_hw* hw) {
    MELL_DEBUGFUNC();
    if (hw->phy.type != mell_phy_rulo) return MELL_SUCCESS;
    uint16_t value = 0;
    mell_result ret = PhyOpsRead(hw, MELL_PHY_CONTROL, &value);
    if (ret != MELL_SUCCESS) return ret;
    // A PHY in loopback is left alone, whatever its status register shows.
    if ((value & MELL_PHY_CTRL_LOOPBACK) != 0) return MELL_SUCCESS;
    ret = PhyOpsRead(hw, MELL_M88_PHY_SPEC_STATUS, &value);
    if (ret != MELL_SUCCESS) return ret;
    if ((value & kPhyOpsRuloStallMask) != kPhyOpsRuloStall) return MELL_SUCCESS;
    // The link stalls in this state: pulse the control word of page 776, register 16.
    mell_msec_delay(kPhyOpsRuloStallWaitMs);
    // The two values differ only in bit 2, so the pair sets that bit and clears it again. If the
    // second write fails, the bit stays set and the error is returned.
    ret = PhyOpsWrite(hw, kPhyOpsRuloFifoReg, kPhyOpsRuloFifoFlush);
    if (ret != MELL_SUCCESS) return ret;
    return PhyOpsWrite(hw, kPhyOpsRuloFifoReg, kPhyOpsRuloFifoRun);
}
