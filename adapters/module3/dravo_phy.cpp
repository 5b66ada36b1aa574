// The 10G shared code's PHY layer: MDIO and sideband register access, the semaphore-guarded PHY
// register accessors, and the generic PHY operations (identification, reset, copper link set-up,
// power, the tn and nl PHYs of the older generations).
#include "dravo_phy.h"

#include "dravo_api.h"
#include "dravo_common.h"
#include "dravo_common_i2c.h"
#include "dravo_common_sfp.h"
#include "dravo_common_swfw.h"
#include "dravo_osdep.h"
#include "kopdeviceids.h"

namespace {

// ---- MDIO command words (MSCA) ----
constexpr uint32_t kMscaBusy = 0x40000000;  // command start; reads 1 while the command runs
// Set for the older single-command frame format, which has no separate address cycle.
constexpr uint32_t kMscaClause22 = 0x10000000;
// The operation is in bits 27:26. Read is 2 in a clause 22 frame and 3 in a clause 45 frame, so
// the two read codes cannot be exchanged.
constexpr uint32_t kMscaOpAddress = 0u << 26;
constexpr uint32_t kMscaOpWrite = 1u << 26;
constexpr uint32_t kMscaOpRead22 = 2u << 26;
constexpr uint32_t kMscaOpRead = 3u << 26;
// Bits 20:16 hold the device type in clause 45 frames and the register number in clause 22 frames;
// bits 25:21 hold the PHY address.
constexpr uint32_t kMscaDevShift = 16;
constexpr uint32_t kMscaPhyShift = 21;
// MSRWD carries write data in its low half and read data in its high half, so only reads shift.
constexpr uint32_t kMsrwdReadShift = 16;
// 100 polls of 10 us limit one MDIO command to about 1 ms; a clause 45 access runs two of them.
constexpr uint32_t kMdioPolls = 100;
constexpr uint32_t kMdioPollUs = 10;

// ---- sideband (VBUS) control ----
constexpr uint32_t kSbBusy = 0x80000000;
constexpr uint32_t kSbErrorBits = 0x000C0000;  // bits 18-19
constexpr uint32_t kSbErrorCodeShift = 20;     // bits 20-27
constexpr uint32_t kSbErrorCodeMask = 0xFF;
// The target takes bits 31:28 of the word that starts an access. When the register is read back,
// bit 31 is the busy flag.
constexpr uint32_t kSbTargetShift = 28;
constexpr uint32_t kSbPolls = 100;
constexpr uint32_t kSbPollUs = 10;
// Both PHY semaphores: the sideband bus reaches either port's internal PHY.
constexpr uint32_t kSbSemaphoreMask = DRAVO_SWFW_PHY0 | DRAVO_SWFW_PHY1;

// The SarvoEM_a firmware's PHY token, taken with the port's PHY semaphore bits.
constexpr uint32_t kPhyTokenMask = 0x40000000;

constexpr uint32_t kMngVeto = 0x1;
constexpr uint16_t kPhyAddresses = 32;

// ---- PHY registers ----
constexpr uint32_t kPhyIdHigh = 2;            // device 1
constexpr uint32_t kPhyIdLow = 3;             // device 1
constexpr uint16_t kPhyRevisionMask = 0xF;
constexpr uint32_t kPhySpeedAbility = 4;      // device 1
constexpr uint16_t kSpeedAbility10G = 0x0001;
constexpr uint16_t kSpeedAbility1G = 0x0010;
constexpr uint16_t kSpeedAbility100M = 0x0020;
constexpr uint32_t kPhyExtAbility = 0xB;      // device 1: PMA extended abilities
constexpr uint16_t kExtAbilityCopper = 0x0024;  // 10GBASE-T or 1000BASE-T
constexpr uint32_t kPhyXsControl = 0;         // device 4
constexpr uint16_t kPhyXsReset = 0x8000;
constexpr uint32_t kExtTAlarm = 0xCC02;       // device 1: the ext_t PHY's reset-done alarms
constexpr uint16_t kExtTAlarmDone = 0x0003;
// 30 polls of 100 ms give the generic reset up to 3 s.
constexpr uint32_t kResetPolls = 30;
constexpr uint32_t kResetPollMs = 100;
constexpr uint32_t kAnControl = 0;            // device 7
constexpr uint16_t kAnRestart = 0x0200;
constexpr uint32_t kAn10GControl = 0x20;      // device 7
constexpr uint16_t kAn10GAdvertise = 0x1000;
constexpr uint32_t kAnVendorProv = 0xC400;    // device 7
constexpr uint16_t kAnVendor1G = 0x8000;
constexpr uint16_t kAnVendor5G = 0x0800;
constexpr uint16_t kAnVendor2_5G = 0x0400;
constexpr uint32_t kAnAdvertise = 0x10;       // device 7
constexpr uint16_t kAnAdvertise100Full = 0x0100;
constexpr uint16_t kAnAdvertise100Mask = 0x0180;
constexpr uint32_t kAnTnx1GControl = 0x17;    // device 7
constexpr uint16_t kAnTnx1GAdvertise = 0x4000;
constexpr uint32_t kVendorControl = 0;        // device 30
constexpr uint16_t kVendorPowerDown = 0x0800;
constexpr uint32_t kVendorFirmwareVersion = 0x20;     // device 30
constexpr uint32_t kVendorFirmwareVersionTnx = 0xB;   // device 30
constexpr uint32_t kVendorTnxStatus = 1;              // device 30
constexpr uint16_t kTnxLinkUp = 0x0008;
constexpr uint16_t kTnxSpeed1G = 0x0010;
constexpr uint32_t kTnxLinkPolls = 10;
constexpr uint32_t kTnAlarm = 0x9005;         // device 1
constexpr uint16_t kTnAlarmOverTemp = 0x0008;

// ---- nl PHY initialisation script ----
constexpr uint16_t kNlResetPolls = 100;
constexpr uint32_t kNlResetPollMs = 10;
constexpr uint16_t kSfpInitListPointer = 0x2B;
// A script word holds its type in the top four bits and a value in the lower twelve; the meaning
// of the value depends on the type.
constexpr uint16_t kScriptTypeDelay = 0x0;
constexpr uint16_t kScriptTypeData = 0x1;
constexpr uint16_t kScriptTypeControl = 0xF;
constexpr uint16_t kScriptControlSol = 0x000;
constexpr uint16_t kScriptControlEol = 0xFFF;
constexpr uint32_t kWordSpace = 0x10000;  // EEPROM word offsets are 16 bits

constexpr uint32_t kLinkSpeedAll = DRAVO_LINK_SPEED_10GB_FULL | DRAVO_LINK_SPEED_5GB_FULL |
                                   DRAVO_LINK_SPEED_2_5GB_FULL | DRAVO_LINK_SPEED_1GB_FULL |
                                   DRAVO_LINK_SPEED_100_FULL | DRAVO_LINK_SPEED_10_FULL;

// Whether the record's device is of a device group of the identity table.
bool DeviceHasRole(const dravo_hw* hw, uint32_t role) {
    const KOP_DEVICE_ID_ROW* row = KopFindDeviceIdRow(hw->vendor_id, hw->device_id);
    // A device that is not in the table, or belongs to another module, has no role, so role checks
    // turn the special handling off for it.
    return row != nullptr && row->Module == 3 && (row->DravoRoles & role) != 0;
}

uint32_t MscaWord(dravo_hw* hw, uint32_t low, uint32_t field, uint32_t operation) {
    // The masks keep an oversized value from spilling into the next field. Register 0xC79F of
    // device 1 at PHY address 2, clause 45 read, gives 0x4C41C79F; the busy bit in it starts the
    // command.
    return (low & 0xFFFF) | (field & 0x1F) << kMscaDevShift | (hw->phy.addr & 0x1F) << kMscaPhyShift | operation |
           kMscaBusy;
}

// Waits for the MDIO command to finish: wait, read, at most kMdioPolls reads. True when it did.
bool MdioWait(dravo_hw* hw) {
    for (uint32_t i = 0; i < kMdioPolls; ++i) {
        // The delay comes before the read, so each command costs at least 10 us even when it
        // finishes at once.
        dravo_usec_delay(kMdioPollUs);
        if ((dravo_rd32(hw, DRAVO_MSCA) & kMscaBusy) == 0) return true;
    }
    return false;
}

// A PHY register through the record's guarded slots (the API calls would identify the PHY first,
// which is what the identification itself is doing).
int32_t PhyRead(dravo_hw* hw, uint32_t reg, uint32_t device, uint16_t* value) {
    // With an empty slot the value is left untouched, so callers set it to a known start value
    // first.
    return hw->phy.ops.read_reg != nullptr ? hw->phy.ops.read_reg(hw, reg, device, value) : DRAVO_NOT_IMPLEMENTED;
}

int32_t PhyWrite(dravo_hw* hw, uint32_t reg, uint32_t device, uint16_t value) {
    return hw->phy.ops.write_reg != nullptr ? hw->phy.ops.write_reg(hw, reg, device, value) : DRAVO_NOT_IMPLEMENTED;
}

// Reads, modifies and writes one PHY register through the guarded slots; a failure is not reported.
void PhyUpdate(dravo_hw* hw, uint32_t reg, uint32_t device, uint16_t clear, uint16_t set) {
    uint16_t value = 0;
    PhyRead(hw, reg, device, &value);
    value = static_cast<uint16_t>((value & ~clear) | set);
    PhyWrite(hw, reg, device, value);
}

// The guarded read and write with a semaphore mask of the caller's.
int32_t GuardedRead(dravo_hw* hw, uint32_t mask, uint32_t reg_addr, uint32_t device_type, uint16_t* phy_data) {
    // The semaphore is held over the whole access because a clause 45 access is an address command
    // followed by a data command. Another user's command between them would move the address. Any
    // failure to acquire is reported as DRAVO_ERR_SWFW_SYNC.
    if (dravo_acquire_swfw_semaphore(hw, mask) != 0) return DRAVO_ERR_SWFW_SYNC;
    const int32_t status = hw->phy.ops.read_reg_mdi != nullptr
                               ? hw->phy.ops.read_reg_mdi(hw, reg_addr, device_type, phy_data)
                               : DRAVO_NOT_IMPLEMENTED;
    // Released whatever the access returned; the status was saved first so that the caller still
    // sees it.
    dravo_release_swfw_semaphore(hw, mask);
    return status;
}

int32_t GuardedWrite(dravo_hw* hw, uint32_t mask, uint32_t reg_addr, uint32_t device_type, uint16_t phy_data) {
    if (dravo_acquire_swfw_semaphore(hw, mask) != 0) return DRAVO_ERR_SWFW_SYNC;
    const int32_t status = hw->phy.ops.write_reg_mdi != nullptr
                               ? hw->phy.ops.write_reg_mdi(hw, reg_addr, device_type, phy_data)
                               : DRAVO_NOT_IMPLEMENTED;
    dravo_release_swfw_semaphore(hw, mask);
    return status;
}

// The sideband busy wait with the log line of dravo_vbus_wait; true when the bus went idle.
bool SbWait(dravo_hw* hw, uint32_t* ctrl) {
    uint32_t value = 0;
    for (uint32_t i = 0; i < kSbPolls; ++i) {
        value = dravo_rd32(hw, DRAVO_SB_CTRL);
        if ((value & kSbBusy) == 0) {
            if (ctrl != nullptr) *ctrl = value;
            return true;
        }
        dravo_usec_delay(kSbPollUs);
    }
    if (ctrl != nullptr) *ctrl = value;
    dravo_debug("dravo_vbus_wait", "Wait timed out\n\n");
    return false;
}

int32_t SbAccess(dravo_hw* hw, const char* caller, uint32_t reg_addr, uint32_t target, uint32_t* value, bool write) {
    // Here the semaphore's own status is returned as it is, unlike the MDIO accessors, which turn
    // it into one error code.
    const int32_t taken = dravo_acquire_swfw_semaphore(hw, kSbSemaphoreMask);
    if (taken != 0) return taken;
    uint32_t ctrl = 0;
    // An earlier access must have finished before the control word is overwritten.
    if (!SbWait(hw, &ctrl)) {
        dravo_release_swfw_semaphore(hw, kSbSemaphoreMask);
        return DRAVO_ERR_PHY;
    }
    // The address is not masked, so it must stay below bit 28: register 0x8004 on target 1 gives
    // 0x10008004. For a write the data word follows the address.
    dravo_wr32(hw, DRAVO_SB_CTRL, reg_addr | target << kSbTargetShift);
    if (write) dravo_wr32(hw, DRAVO_SB_DATA, *value);
    int32_t status = 0;
    const bool done = SbWait(hw, &ctrl);
    if (!done) status = DRAVO_ERR_PHY;
    // The error bits are tested even after a time-out. Only a read that finished without them
    // touches the caller's value. A control word of 0x01240000 has bit 18 set and carries error
    // code 0x12.
    if (ctrl & kSbErrorBits) {
        const uint32_t code = (ctrl >> kSbErrorCodeShift) & kSbErrorCodeMask;
        if (write)
            dravo_debug(caller, "Failed to write, error %x\n\n", code);
        else
            dravo_debug(caller, "Failed to read, error %x\n\n", code);
        status = DRAVO_ERR_PHY;
    } else if (!write && done) {
        *value = dravo_rd32(hw, DRAVO_SB_DATA);
    }
    dravo_release_swfw_semaphore(hw, kSbSemaphoreMask);
    return status;
}

}  // namespace

// ---- MDIO ----

int32_t dravo_read_phy_reg_mdi(dravo_hw* hw, uint32_t reg_addr, uint32_t device_type, uint16_t* phy_data) {
    // A clause 45 access takes two commands: this one sets the register address in the PHY, the
    // next moves the data. On failure of either, phy_data is not written.
    dravo_wr32(hw, DRAVO_MSCA, MscaWord(hw, reg_addr, device_type, kMscaOpAddress));
    if (!MdioWait(hw)) {
        dravo_debug(__func__, "PHY address command did not complete.\n\n");
        dravo_debug(__func__, "PHY address command did not complete, returning DRAVO_ERR_PHY\n");
        return DRAVO_ERR_PHY;
    }
    // May be issued only once the address command has finished, since both use the same command
    // register.
    dravo_wr32(hw, DRAVO_MSCA, MscaWord(hw, reg_addr, device_type, kMscaOpRead));
    if (!MdioWait(hw)) {
        dravo_debug(__func__, "PHY read command didn't complete\n\n");
        dravo_debug(__func__, "PHY read command didn't complete, returning DRAVO_ERR_PHY\n");
        return DRAVO_ERR_PHY;
    }
    *phy_data = static_cast<uint16_t>(dravo_rd32(hw, DRAVO_MSRWD) >> kMsrwdReadShift);
    return 0;
}

int32_t dravo_write_phy_reg_mdi(dravo_hw* hw, uint32_t reg_addr, uint32_t device_type, uint16_t phy_data) {
    // The data is loaded first so that it is in place when the write command runs; the address
    // command in between does not use it.
    dravo_wr32(hw, DRAVO_MSRWD, phy_data);
    dravo_wr32(hw, DRAVO_MSCA, MscaWord(hw, reg_addr, device_type, kMscaOpAddress));
    if (!MdioWait(hw)) {
        dravo_debug(__func__, "PHY address cmd didn't complete\n\n");
        return DRAVO_ERR_PHY;
    }
    dravo_wr32(hw, DRAVO_MSCA, MscaWord(hw, reg_addr, device_type, kMscaOpWrite));
    if (!MdioWait(hw)) {
        dravo_debug(__func__, "PHY write cmd didn't complete\n\n");
        return DRAVO_ERR_PHY;
    }
    return 0;
}

int32_t dravo_read_phy_reg_mdi_22(dravo_hw* hw, uint32_t reg_addr, uint32_t /*device_type*/, uint16_t* phy_data) {
    // Clause 22 has no device type. The register number goes into the five-bit field instead, so
    // only registers 0 to 31 can be reached, and a single command does the transfer.
    dravo_wr32(hw, DRAVO_MSCA, MscaWord(hw, 0, reg_addr, kMscaOpRead22 | kMscaClause22));
    if (!MdioWait(hw)) {
        dravo_debug(__func__, "PHY read command did not complete.\n\n");
        return DRAVO_ERR_PHY;
    }
    *phy_data = static_cast<uint16_t>(dravo_rd32(hw, DRAVO_MSRWD) >> kMsrwdReadShift);
    return 0;
}

int32_t dravo_write_phy_reg_mdi_22(dravo_hw* hw, uint32_t reg_addr, uint32_t /*device_type*/, uint16_t phy_data) {
    dravo_wr32(hw, DRAVO_MSRWD, phy_data);
    // As in the clause 45 write, the data register is filled before the command that sends it.
    dravo_wr32(hw, DRAVO_MSCA, MscaWord(hw, 0, reg_addr, kMscaOpWrite | kMscaClause22));
    if (!MdioWait(hw)) {
        dravo_debug(__func__, "PHY write cmd didn't complete\n\n");
        return DRAVO_ERR_PHY;
    }
    return 0;
}

// ---- guarded register access ----

int32_t dravo_read_phy_reg_generic(dravo_hw* hw, uint32_t reg_addr, uint32_t device_type, uint16_t* phy_data) {
    // The mask comes from the record, where dravo_identify_phy_generic fills it in if it is still
    // zero; it has to be set before the first guarded access.
    return GuardedRead(hw, hw->phy.phy_semaphore_mask, reg_addr, device_type, phy_data);
}

int32_t dravo_write_phy_reg_generic(dravo_hw* hw, uint32_t reg_addr, uint32_t device_type, uint16_t phy_data) {
    return GuardedWrite(hw, hw->phy.phy_semaphore_mask, reg_addr, device_type, phy_data);
}

int32_t dravo_read_phy_reg_sarvoa(dravo_hw* hw, uint32_t reg_addr, uint32_t device_type, uint16_t* phy_data) {
    // The token bit is added to the port's own bits in one mask, so both are taken and given back
    // together.
    return GuardedRead(hw, hw->phy.phy_semaphore_mask | kPhyTokenMask, reg_addr, device_type, phy_data);
}

int32_t dravo_write_phy_reg_sarvoa(dravo_hw* hw, uint32_t reg_addr, uint32_t device_type, uint16_t phy_data) {
    return GuardedWrite(hw, hw->phy.phy_semaphore_mask | kPhyTokenMask, reg_addr, device_type, phy_data);
}

// Devices whose only PHY is the internal one have no MDIO PHY to reach.
int32_t dravo_read_phy_reg_sarvoem(dravo_hw*, uint32_t, uint32_t, uint16_t*) {
    return DRAVO_NOT_IMPLEMENTED;
}

int32_t dravo_write_phy_reg_sarvoem(dravo_hw*, uint32_t, uint32_t, uint16_t) {
    return DRAVO_NOT_IMPLEMENTED;
}

bool dravo_check_reset_blocked(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    // This type answers without reading the management register, so resets, restarts and
    // power-down are never blocked on it.
    if (hw->mac.type == dravo_mac_olvan) return false;
    if ((dravo_rd32(hw, DRAVO_MNG_CTRL) & kMngVeto) == 0) return false;
    dravo_debug(__func__, "MNG_VETO bit detected.\n\n");
    return true;
}

// ---- sideband ----

int32_t dravo_read_vbus_sb_reg_sarvo(dravo_hw* hw, uint32_t reg_addr, uint32_t target, uint32_t* value) {
    return SbAccess(hw, __func__, reg_addr, target, value, false);
}

int32_t dravo_write_vbus_sb_reg_sarvo(dravo_hw* hw, uint32_t reg_addr, uint32_t target, uint32_t value) {
    // The address of the by-value parameter is enough, as SbAccess only reads through the pointer
    // when writing.
    return SbAccess(hw, __func__, reg_addr, target, &value, true);
}

int32_t dravo_vbus_wait(dravo_hw* hw, uint32_t* ctrl) {
    return SbWait(hw, ctrl) ? 0 : DRAVO_ERR_PHY;
}

// ---- operation table ----

int32_t dravo_init_phy_ops_generic(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    dravo_phy_ops& ops = hw->phy.ops;
    ops.identify = dravo_identify_phy_generic;
    ops.identify_sfp = dravo_identify_module_generic;
    ops.reset = dravo_reset_phy_generic;
    ops.read_reg = dravo_read_phy_reg_generic;
    ops.write_reg = dravo_write_phy_reg_generic;
    ops.read_reg_mdi = dravo_read_phy_reg_mdi;
    ops.write_reg_mdi = dravo_write_phy_reg_mdi;
    ops.setup_link = dravo_setup_phy_link_generic;
    ops.setup_link_speed = dravo_setup_phy_link_speed_generic;
    // This slot stays null, so a call through it needs a null test first.
    ops.check_link = nullptr;
    ops.get_firmware_version = dravo_get_phy_firmware_version_generic;
    ops.read_i2c_byte = dravo_read_i2c_byte_generic;
    ops.write_i2c_byte = dravo_write_i2c_byte_generic;
    ops.read_i2c_byte_unlocked = dravo_read_i2c_byte_generic_unlocked;
    ops.write_i2c_byte_unlocked = dravo_write_i2c_byte_generic_unlocked;
    ops.read_i2c_sff8472 = dravo_read_i2c_sff8472_generic;
    ops.read_i2c_eeprom = dravo_read_i2c_eeprom_generic;
    ops.write_i2c_eeprom = dravo_write_i2c_eeprom_generic;
    ops.i2c_bus_clear = dravo_i2c_bus_clear;
    ops.check_overtemp = dravo_tn_check_overtemp;
    // Until a module has been identified, the start-up script lookup refuses this type.
    hw->phy.sfp_type = DRAVO_SFP_TYPE_UNKNOWN;
    return 0;
}

// ---- identification ----

bool dravo_validate_phy_addr(dravo_hw* hw, uint32_t phy_addr) {
    DRAVO_DEBUGFUNC();
    // Stored before the read because the MDIO command word takes the address from the record. It
    // stays there on failure, so the caller has to probe on or reset it.
    hw->phy.addr = phy_addr;
    uint16_t high = 0;
    PhyRead(hw, kPhyIdHigh, DRAVO_MDIO_PMA_PMD_DEV_TYPE, &high);
    dravo_debug(__func__, "PHY ID HIGH is 0x%04X\n", high);
    // An MDIO bus on which nothing answers reads as all ones, so 0xFFFF, like 0, means there is no
    // PHY at this address.
    if (high != 0 && high != 0xFFFF) return true;
    dravo_debug(__func__, "Unable to validate PHY address 0x%04X\n", phy_addr);
    return false;
}

int32_t dravo_get_phy_id(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    uint16_t high = 0;
    uint16_t low = 0;
    int32_t status = PhyRead(hw, kPhyIdHigh, DRAVO_MDIO_PMA_PMD_DEV_TYPE, &high);
    if (status == 0) {
        // The halves are joined and the low four bits split off as the revision: 0x1234 and 0x5678
        // give id 0x12345670 and revision 8. The id then matches the known values for every
        // revision.
        hw->phy.id = uint32_t{high} << 16;
        status = PhyRead(hw, kPhyIdLow, DRAVO_MDIO_PMA_PMD_DEV_TYPE, &low);
        hw->phy.id |= low & ~kPhyRevisionMask;
        hw->phy.revision = low & kPhyRevisionMask;
    }
    dravo_debug(__func__, "PHY_ID_HIGH 0x%04X, PHY_ID_LOW 0x%04X\n", high, low);
    return status;
}

// Several ids can share one type. An id that is not listed gives dravo_phy_unknown, and
// dravo_probe_phy then settles the type by ability.
uint32_t dravo_get_phy_type_from_id(uint32_t phy_id) {
    uint32_t type = dravo_phy_unknown;
    switch (phy_id) {
        case DRAVO_PHY_ID_TN:
            type = dravo_phy_tn;
            break;
        case DRAVO_PHY_ID_COPPER_T:
        case DRAVO_PHY_ID_COPPER_T2:
        case DRAVO_PHY_ID_COPPER_T3:
            type = dravo_phy_copper_t;
            break;
        case DRAVO_PHY_ID_EXT_T:
        case DRAVO_PHY_ID_EXT_T2:
            type = dravo_phy_ext_t;
            break;
        case DRAVO_PHY_ID_EXT_1G_T:
        case DRAVO_PHY_ID_EXT_1G_T2:
            type = dravo_phy_ext_1g_t;
            break;
        case DRAVO_PHY_ID_EXT_10G:
            type = dravo_phy_ext_10g;
            break;
        case DRAVO_PHY_ID_NL:
            type = dravo_phy_nl;
            break;
        default:
            break;
    }
    dravo_debug("dravo_get_phy_type_from_id", "phy type found is %d\n", static_cast<int>(type));
    return type;
}

bool dravo_probe_phy(dravo_hw* hw, uint16_t phy_addr) {
    DRAVO_DEBUGFUNC();
    // Validation comes first as it puts the address into the record for the reads that follow.
    if (!dravo_validate_phy_addr(hw, phy_addr)) return false;
    if (dravo_get_phy_id(hw) != 0) return false;
    hw->phy.type = dravo_get_phy_type_from_id(hw->phy.id);
    // A PHY that answers but is not in the list is sorted by its copper ability bits. A successful
    // probe therefore never leaves the type unknown, which later code takes as "not yet
    // identified".
    if (hw->phy.type == dravo_phy_unknown) {
        uint16_t ext_ability = 0;
        PhyRead(hw, kPhyExtAbility, DRAVO_MDIO_PMA_PMD_DEV_TYPE, &ext_ability);
        hw->phy.type = (ext_ability & kExtAbilityCopper) ? dravo_phy_cu_unknown : dravo_phy_generic;
    }
    return true;
}

int32_t dravo_identify_phy_generic(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    // Must come before the first probe, since the guarded reads take this mask. It is done even
    // when the type is already known.
    if (hw->phy.phy_semaphore_mask == 0)
        hw->phy.phy_semaphore_mask = hw->bus.lan_id != 0 ? DRAVO_SWFW_PHY1 : DRAVO_SWFW_PHY0;
    if (hw->phy.type != dravo_phy_unknown) return 0;
    int32_t status = DRAVO_ERR_PHY_ADDR_INVALID;
    // A non-zero selection names the one address to try, in bits 7:3: 0x28 gives address 5. There
    // is no scan if that address does not answer.
    if (hw->phy.mng_if_select != 0) {
        if (dravo_probe_phy(hw, static_cast<uint16_t>((hw->phy.mng_if_select >> 3) & 0x1F))) status = 0;
    } else {
        // Without a selection all 32 addresses are tried in turn and the first PHY that answers is
        // used.
        for (uint16_t phy_addr = 0; phy_addr < kPhyAddresses; ++phy_addr) {
            if (dravo_probe_phy(hw, phy_addr)) {
                status = 0;
                break;
            }
        }
    }
    if (status == 0) return 0;
    if (hw->mac.type == dravo_mac_Sarvo) {
        // A Sarvo port whose PHY cannot be read works with the default identifier.
        dravo_debug(__func__, "Unable to read PHY dev ID from HW, assuming default.\n");
        // The type is still unknown on this path, so the next identification probes the bus again.
        hw->phy.addr = 0;
        hw->phy.id = DRAVO_PHY_ID_SARVO_DEFAULT;
        dravo_debug("dravo_get_phy_type_from_id", "phy type found is %d\n", 0);
        return 0;
    }
    // The failed probes left the last address they tried in the record.
    hw->phy.addr = 0;
    return status;
}

// ---- reset ----

int32_t dravo_reset_phy_generic(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    // The type decides how the end of the reset is detected, so it must be known before the reset
    // is written.
    if (hw->phy.type == dravo_phy_unknown) {
        const int32_t status = dravo_identify_phy(hw);
        if (status != 0) return status;
    }
    if (hw->phy.type == dravo_phy_none) return 0;
    // An over-temperature PHY is not reset unless asked to be.
    if (!hw->phy.reset_if_overtemp && hw->phy.ops.check_overtemp != nullptr &&
        hw->phy.ops.check_overtemp(hw) == DRAVO_ERR_OVERTEMP)
        return 0;
    // A reset blocked by management firmware is reported as success, as is the over-temperature
    // case above; 0 does not prove that the PHY was reset.
    if (dravo_check_reset_blocked(hw)) return 0;
    PhyWrite(hw, kPhyXsControl, DRAVO_MDIO_PHY_XS_DEV_TYPE, kPhyXsReset);
    uint16_t value = 0;
    for (uint32_t i = 0; i < kResetPolls; ++i) {
        dravo_msec_delay(kResetPollMs);
        // This PHY signals the end of its reset through alarm bits in device 1. The others clear
        // the reset bit in the control register themselves.
        if (hw->phy.type == dravo_phy_ext_t) {
            const int32_t status = PhyRead(hw, kExtTAlarm, DRAVO_MDIO_PMA_PMD_DEV_TYPE, &value);
            if (status != 0) return status;
            if (value & kExtTAlarmDone) {
                // A short pause lets the PHY settle before the caller's next register access.
                dravo_usec_delay(2);
                break;
            }
        } else {
            const int32_t status = PhyRead(hw, kPhyXsControl, DRAVO_MDIO_PHY_XS_DEV_TYPE, &value);
            if (status != 0) return status;
            if ((value & kPhyXsReset) == 0) {
                dravo_usec_delay(2);
                break;
            }
        }
    }
    if (value & kPhyXsReset) {
        dravo_debug(__func__, "PHY reset polling failed to complete.\n\n");
        return DRAVO_ERR_RESET_FAILED;
    }
    return 0;
}

// ---- copper link ----

int32_t dravo_get_copper_link_capabilities_generic(dravo_hw* hw, uint32_t* speed, bool* autoneg) {
    DRAVO_DEBUGFUNC();
    *autoneg = true;
    // The abilities are read once and kept in the record; later calls return them without MDIO
    // traffic.
    if (hw->phy.speeds_supported != 0) {
        *speed = hw->phy.speeds_supported;
        return 0;
    }
    uint16_t ability = 0;
    const int32_t status = PhyRead(hw, kPhySpeedAbility, DRAVO_MDIO_PMA_PMD_DEV_TYPE, &ability);
    uint32_t speeds = 0;
    if (ability & kSpeedAbility10G) speeds |= DRAVO_LINK_SPEED_10GB_FULL;
    if (ability & kSpeedAbility1G) speeds |= DRAVO_LINK_SPEED_1GB_FULL;
    if (ability & kSpeedAbility100M) speeds |= DRAVO_LINK_SPEED_100_FULL;
    // The ability register covers only three of the speeds; the MAC type adjusts the rest. An
    // ability of 0x0031 gives 10 Gb/s, 1 Gb/s and 100 Mb/s; Sarvo and Ruvik add 2.5 and 5 Gb/s,
    // and the two SarvoEM types lose 100 Mb/s.
    switch (hw->mac.type) {
        case dravo_mac_Sarvo:
        case dravo_mac_Ruvik:
            speeds |= DRAVO_LINK_SPEED_2_5GB_FULL | DRAVO_LINK_SPEED_5GB_FULL;
            break;
        case dravo_mac_SarvoEM_x:
        case dravo_mac_SarvoEM_a:
            speeds &= ~DRAVO_LINK_SPEED_100_FULL;
            break;
        default:
            break;
    }
    hw->phy.speeds_supported = speeds;
    *speed = speeds;
    return status;
}

namespace {

// The copper capabilities; a failed read leaves what it found.
uint32_t CopperCapabilities(dravo_hw* hw) {
    uint32_t capabilities = 0;
    bool autoneg = false;
    dravo_get_copper_link_capabilities_generic(hw, &capabilities, &autoneg);
    return capabilities;
}

// Sets or clears one advertisement bit of an auto-negotiation register.
void Advertise(dravo_hw* hw, uint32_t reg, uint16_t bit, bool on) {
    // The bit is always cleared and set again only on request, so one call serves both directions
    // and the register's other bits stay.
    PhyUpdate(hw, reg, DRAVO_MDIO_AUTO_NEG_DEV_TYPE, bit, on ? bit : 0);
}

}  // namespace

int32_t dravo_restart_phy_autoneg(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    // A blocked restart returns 0 as well. The advertisement registers are then already changed,
    // but the PHY is not told to negotiate with them.
    if (dravo_check_reset_blocked(hw)) return 0;
    // Nothing is cleared; the restart bit is added to the control bits already set.
    PhyUpdate(hw, kAnControl, DRAVO_MDIO_AUTO_NEG_DEV_TYPE, 0, kAnRestart);
    return 0;
}

int32_t dravo_setup_phy_link_generic(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    // Only speeds that are both supported and requested are advertised. With no overlap each speed
    // bit below is cleared.
    const uint32_t speeds = CopperCapabilities(hw) & hw->phy.autoneg_advertised;
    Advertise(hw, kAn10GControl, kAn10GAdvertise, speeds & DRAVO_LINK_SPEED_10GB_FULL);
    uint16_t clear = kAnVendor1G;
    uint16_t set = (speeds & DRAVO_LINK_SPEED_1GB_FULL) ? kAnVendor1G : 0;
    // The 5 and 2.5 Gb/s bits join the clear mask only on these types; on others they keep their
    // value. With 5 and 1 Gb/s wanted on Sarvo, clear is 0x8C00 and set is 0x8800.
    if (hw->mac.type == dravo_mac_Sarvo || hw->mac.type == dravo_mac_Ruvik) {
        clear |= kAnVendor5G | kAnVendor2_5G;
        if (speeds & DRAVO_LINK_SPEED_5GB_FULL) set |= kAnVendor5G;
        if (speeds & DRAVO_LINK_SPEED_2_5GB_FULL) set |= kAnVendor2_5G;
    }
    PhyUpdate(hw, kAnVendorProv, DRAVO_MDIO_AUTO_NEG_DEV_TYPE, clear, set);
    // The mask covers the full and half duplex bits, but only full duplex is set again, so 100
    // Mb/s half duplex is not advertised.
    PhyUpdate(hw, kAnAdvertise, DRAVO_MDIO_AUTO_NEG_DEV_TYPE, kAnAdvertise100Mask,
              (speeds & DRAVO_LINK_SPEED_100_FULL) ? kAnAdvertise100Full : 0);
    // The restart comes last, so that the new negotiation starts from the complete set of
    // advertisements.
    dravo_restart_phy_autoneg(hw);
    return 0;
}

int32_t dravo_setup_phy_link_speed_generic(dravo_hw* hw, uint32_t speed, bool /*autoneg_wait_to_complete*/) {
    DRAVO_DEBUGFUNC();
    // Stored before the set-up runs, because that reads the request from the record and not from a
    // parameter. Bits that are no known speed are dropped, and the wait flag has no effect here.
    hw->phy.autoneg_advertised = speed & kLinkSpeedAll;
    dravo_setup_phy_link(hw);
    return 0;
}

int32_t dravo_setup_phy_link_tnx(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    const uint32_t capabilities = CopperCapabilities(hw);
    const uint32_t advertised = hw->phy.autoneg_advertised;
    // Unlike the generic set-up, a register is touched only if the PHY supports its speed. A
    // supported speed that was not requested still has its bit cleared.
    if (capabilities & DRAVO_LINK_SPEED_10GB_FULL)
        Advertise(hw, kAn10GControl, kAn10GAdvertise, advertised & DRAVO_LINK_SPEED_10GB_FULL);
    if (capabilities & DRAVO_LINK_SPEED_1GB_FULL)
        Advertise(hw, kAnTnx1GControl, kAnTnx1GAdvertise, advertised & DRAVO_LINK_SPEED_1GB_FULL);
    if (capabilities & DRAVO_LINK_SPEED_100_FULL)
        Advertise(hw, kAnAdvertise, kAnAdvertise100Full, advertised & DRAVO_LINK_SPEED_100_FULL);
    dravo_restart_phy_autoneg(hw);
    return 0;
}

int32_t dravo_check_phy_link_tnx(dravo_hw* hw, uint32_t* speed, bool* link_up) {
    DRAVO_DEBUGFUNC();
    *link_up = false;
    *speed = DRAVO_LINK_SPEED_10GB_FULL;
    int32_t status = 0;
    // Up to 10 polls, each after 10 us, so the link gets about 100 us to show. The speed starts as
    // 10 Gb/s and changes only when the link is up with the 1 Gb/s bit set; while link_up is false
    // it says nothing.
    for (uint32_t i = 0; i < kTnxLinkPolls; ++i) {
        dravo_usec_delay(10);
        uint16_t value = 0;
        status = PhyRead(hw, kVendorTnxStatus, DRAVO_MDIO_VENDOR_SPECIFIC_1_DEV_TYPE, &value);
        if (value & kTnxLinkUp) {
            *link_up = true;
            if (value & kTnxSpeed1G) *speed = DRAVO_LINK_SPEED_1GB_FULL;
            break;
        }
    }
    return status;
}

// ---- power, versions, temperature ----

int32_t dravo_set_copper_phy_power(dravo_hw* hw, bool on) {
    DRAVO_DEBUGFUNC();
    // Manageability keeps the PHY powered.
    if (!on && dravo_manageability_present(hw)) return 0;
    uint16_t value = 0;
    const int32_t status = PhyRead(hw, kVendorControl, DRAVO_MDIO_VENDOR_SPECIFIC_1_DEV_TYPE, &value);
    // A failed read stops here, since writing back a value that was not read would lose the
    // register's other bits.
    if (status != 0) return status;
    if (on) {
        value &= ~kVendorPowerDown;
    } else {
        // The block applies to powering down only; powering up goes ahead even while management
        // has set its veto.
        if (dravo_check_reset_blocked(hw)) return 0;
        value |= kVendorPowerDown;
    }
    return PhyWrite(hw, kVendorControl, DRAVO_MDIO_VENDOR_SPECIFIC_1_DEV_TYPE, value);
}

int32_t dravo_get_phy_firmware_version_generic(dravo_hw* hw, uint16_t* firmware_version) {
    DRAVO_DEBUGFUNC();
    return PhyRead(hw, kVendorFirmwareVersion, DRAVO_MDIO_VENDOR_SPECIFIC_1_DEV_TYPE, firmware_version);
}

int32_t dravo_get_phy_firmware_version_tnx(dravo_hw* hw, uint16_t* firmware_version) {
    DRAVO_DEBUGFUNC();
    return PhyRead(hw, kVendorFirmwareVersionTnx, DRAVO_MDIO_VENDOR_SPECIFIC_1_DEV_TYPE, firmware_version);
}

int32_t dravo_tn_check_overtemp(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    // Other devices report no alarm without a register access. dravo_reset_phy_generic calls this
    // through the check_overtemp slot before each reset that is not forced.
    if (!DeviceHasRole(hw, KOP_DRAVO_ROLE_PHY_OVERTEMP_ALARM)) return 0;
    uint16_t value = 0;
    PhyRead(hw, kTnAlarm, DRAVO_MDIO_PMA_PMD_DEV_TYPE, &value);
    if ((value & kTnAlarmOverTemp) == 0) return 0;
    dravo_debug(__func__, "Device over temperature\n");
    return DRAVO_ERR_OVERTEMP;
}

// ---- nl PHY ----

int32_t dravo_get_sfp_init_sequence_offsets(dravo_hw* hw, uint16_t* list_offset, uint16_t* data_offset) {
    DRAVO_DEBUGFUNC();
    // A copy, so that folding types onto a shared script does not change the type in the record.
    // Type 9 is odd and becomes 5; type 12 becomes 6.
    uint32_t key = hw->phy.sfp_type;
    if (key == DRAVO_SFP_TYPE_UNKNOWN) return DRAVO_ERR_SFP_NOT_SUPPORTED;
    if (key == DRAVO_SFP_TYPE_NOT_PRESENT) return DRAVO_ERR_SFP_NOT_PRESENT;
    if (key == 0 && DeviceHasRole(hw, KOP_DRAVO_ROLE_SFP_TYPE0_REFUSED)) return DRAVO_ERR_SFP_NOT_SUPPORTED;
    // The module types 7 to 16 share the scripts of types 5 and 6.
    if (key >= 7 && key <= 16) key = (key & 1) ? 5 : 6;
    uint16_t pointer = 0;
    if (dravo_read_eeprom(hw, kSfpInitListPointer, &pointer) != 0) {
        dravo_debug(__func__, "eeprom read at offset %d failed\n", kSfpInitListPointer);
        return DRAVO_ERR_SFP_NO_INIT_SEQ_PRESENT;
    }
    // Both values mean that the EEPROM holds no list: 0xFFFF is what erased words read as.
    if (pointer == 0 || pointer == 0xFFFF) return DRAVO_ERR_SFP_NO_INIT_SEQ_PRESENT;
    // A list without its end marker stops at the end of the word space.
    for (uint32_t offset = uint32_t{pointer} + 1; offset + 1 < kWordSpace; offset += 2) {
        // The list is made of word pairs, module type and script offset, after one header word. A
        // pointer of 0x100 puts the pairs at 0x101/0x102, 0x103/0x104 and so on. The offset is 32
        // bits wide so that it can pass 0xFFFF and end the loop instead of wrapping.
        uint16_t entry = 0;
        if (dravo_read_eeprom(hw, static_cast<uint16_t>(offset), &entry) != 0) {
            dravo_debug(__func__, "eeprom read at offset %d failed\n", static_cast<int>(offset));
            return DRAVO_ERR_PHY;
        }
        if (entry == 0xFFFF) break;
        if (entry != key) continue;
        uint16_t data = 0;
        if (dravo_read_eeprom(hw, static_cast<uint16_t>(offset + 1), &data) != 0) {
            dravo_debug(__func__, "eeprom read at offset %d failed\n", static_cast<int>(offset + 1));
            return DRAVO_ERR_PHY;
        }
        // The type is listed but has no script, so it counts as unsupported. The two outputs are
        // written only when a usable script was found.
        if (data == 0 || data == 0xFFFF) {
            dravo_debug(__func__, "SFP+ module not supported\n");
            return DRAVO_ERR_SFP_NOT_SUPPORTED;
        }
        *list_offset = static_cast<uint16_t>(offset);
        *data_offset = data;
        return 0;
    }
    dravo_debug(__func__, "No matching SFP+ module found\n");
    return DRAVO_ERR_SFP_NOT_SUPPORTED;
}

int32_t dravo_reset_phy_nl(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    if (dravo_check_reset_blocked(hw)) return 0;
    uint16_t value = 0;
    PhyRead(hw, kPhyXsControl, DRAVO_MDIO_PHY_XS_DEV_TYPE, &value);
    // Read first and written back with the reset bit added, so the other control bits are kept.
    PhyWrite(hw, kPhyXsControl, DRAVO_MDIO_PHY_XS_DEV_TYPE, value | kPhyXsReset);
    bool done = false;
    // Unlike the generic reset, this reads before it waits and moves on as soon as the bit clears.
    for (uint16_t i = 0; i < kNlResetPolls; ++i) {
        PhyRead(hw, kPhyXsControl, DRAVO_MDIO_PHY_XS_DEV_TYPE, &value);
        if ((value & kPhyXsReset) == 0) {
            done = true;
            break;
        }
        dravo_msec_delay(kNlResetPollMs);
    }
    if (!done) {
        dravo_debug(__func__, "PHY reset did not complete.\n");
        return DRAVO_ERR_PHY;
    }
    uint16_t list_offset = 0;
    uint16_t data_offset = 0;
    // The script is looked up by module type, so the module must be identified before this call.
    // It is loaded only after the reset has finished, as a reset still running could undo its
    // register writes.
    const int32_t status = dravo_get_sfp_init_sequence_offsets(hw, &list_offset, &data_offset);
    if (status != 0) return status;
    // The block header at the data offset is skipped; the script follows it. A script without its
    // end marker stops at the end of the word space.
    uint32_t offset = uint32_t{data_offset} + 1;
    // Commands and their operands come from one stream: each successful read moves the shared
    // offset on by one word, and a failed one leaves it in place for the log line.
    auto read = [&](uint16_t* word) {
        if (offset >= kWordSpace || dravo_read_eeprom(hw, static_cast<uint16_t>(offset), word) != 0) {
            dravo_debug("dravo_reset_phy_nl", "eeprom read at offset %d failed\n", static_cast<int>(offset));
            return false;
        }
        ++offset;
        return true;
    };
    for (;;) {
        uint16_t word = 0;
        if (!read(&word)) return DRAVO_ERR_PHY;
        // For example 0x1003 is type 1 with value 3, and 0x0064 is type 0 with value 100, a delay
        // of 100 ms.
        const uint16_t type = word >> 12;
        const uint16_t val = word & 0x0FFF;
        switch (type) {
            case kScriptTypeDelay:
                dravo_debug(__func__, "DELAY: %d MS\n", val);
                dravo_msec_delay(val);
                break;
            case kScriptTypeData: {
                dravo_debug(__func__, "DATA:\n");
                // A data block is a start register followed by as many words as the value says,
                // written to consecutive registers. 0x1003 takes four more words: the register,
                // then the data for reg, reg + 1 and reg + 2.
                uint16_t reg = 0;
                if (!read(&reg)) return DRAVO_ERR_PHY;
                for (uint16_t i = 0; i < val; ++i) {
                    uint16_t data = 0;
                    if (!read(&data)) return DRAVO_ERR_PHY;
                    PhyWrite(hw, reg, DRAVO_MDIO_PMA_PMD_DEV_TYPE, data);
                    dravo_debug(__func__, "Wrote %4.4x to %4.4x\n", data, reg);
                    ++reg;
                }
                break;
            }
            case kScriptTypeControl:
                dravo_debug(__func__, "CONTROL:\n");
                // The word 0xFFFF decodes to this marker and is the only way the script ends in
                // success.
                if (val == kScriptControlEol) {
                    dravo_debug(__func__, "EOL\n");
                    return 0;
                }
                // The start marker, 0xF000, has no effect and the script continues with the next
                // word.
                if (val == kScriptControlSol) {
                    dravo_debug(__func__, "SOL\n");
                    break;
                }
                dravo_debug(__func__, "Bad control value\n");
                return DRAVO_ERR_PHY;
            default:
                // Types 2 to 14 stop the script with an error. Register writes made up to that
                // point stay in the PHY.
                dravo_debug(__func__, "Bad control type\n");
                return DRAVO_ERR_PHY;
        }
    }
}
