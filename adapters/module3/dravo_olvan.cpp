// The olvan generation's operation set and its MAC operations other than the link and flow control.
#include "dravo_olvan.h"

#include "dravo_api.h"
#include "dravo_common.h"
#include "dravo_common_filters.h"
#include "dravo_common_units.h"
#include "dravo_olvan_link.h"
#include "dravo_osdep.h"
#include "dravo_phy.h"
#include "kopdeviceids.h"

namespace {

// Registers of the generation.
constexpr uint32_t kOlvanAnalogWindow = 0x04800;  // bits 15:8 register, 7:0 data, bit 16 read request
constexpr uint32_t kOlvanAnalogRead = 0x10000;
constexpr uint32_t kOlvanAnalogDelayUs = 10;
constexpr uint32_t kOlvanAutoc = 0x042A0;
constexpr uint32_t kOlvanAfterReset = 0x110B0;
// The four bits add up to 0x240240; OlvanAfterReset clears them in one read-modify-write and
// leaves the other bits of the register as read.
constexpr uint32_t kOlvanAfterResetClear = (1u << 6) | (1u << 9) | (1u << 18) | (1u << 21);
constexpr uint32_t kOlvanPcieControl = 0x11000;
constexpr uint32_t kOlvanPcieTimeoutValue = 0x0000F000;
constexpr uint32_t kOlvanPcieTimeout10ms = 0x00001000;
constexpr uint32_t kOlvanPcieTimeoutResend = 0x00010000;
constexpr uint32_t kOlvanPcieCapVersion2 = 0x00040000;
constexpr uint16_t kOlvanPcieTimeoutRange = 0x0005;  // device control 2: bits 0 and 2
constexpr uint32_t kOlvanRxControl = 0x03000;
constexpr uint32_t kOlvanVfta = 0x0A000;
constexpr uint32_t kOlvanVlanPoolIndex = 0x0A200;  // four arrays of 128 registers, 0x200 apart
constexpr uint32_t kOlvanVlanPoolArrayStride = 0x200;
constexpr uint32_t kOlvanVlanPoolArrays = 4;
constexpr uint32_t kOlvanRxPbSize = 0x03C00;
constexpr uint32_t kOlvanTxPbSize = 0x0CC00;
constexpr uint32_t kOlvanPacketBuffers = 8;
constexpr uint32_t kOlvanTxControl = 0x07200;
constexpr uint32_t kOlvanRxDmaControl = 0x02200;
constexpr uint32_t kOlvanTxDescWriteRelaxed = 0x800;
constexpr uint32_t kOlvanRxRelaxed = 0xA000;  // bits 13 and 15
// Upper limit on the queues whose ordering bits are touched: of the 32 transmit and 64 receive
// queues set up for this generation, the first 16 of each.
constexpr uint32_t kOlvanRelaxedQueues = 16;
constexpr uint32_t kOlvanZonqShift = 18;
// Bits 21:18 of the high receive-address register, mask 0x3C0000.
constexpr uint32_t kOlvanZonqMask = 0xFu << kOlvanZonqShift;

// Table sizes and queue counts.
constexpr uint32_t kOlvanMcTableSize = 128, kOlvanVftTableSize = 128, kOlvanRarEntries = 16;
constexpr uint32_t kOlvanRxPbKb = 512, kOlvanTxQueues = 32, kOlvanRxQueues = 64;

constexpr uint32_t kOlvanCtrlReset = 0x04000000;
constexpr uint32_t kOlvanResetPolls = 10;  // 1 us apart
constexpr uint32_t kOlvanResetSettleMs = 50;
constexpr uint32_t kOlvanRev0ResetRounds = 10;

// Analog registers of the power-up after a reset.
constexpr uint32_t kOlvanAnalogLoopback = 0x24;
constexpr uint8_t kOlvanAnalogPowerDown = 0x10;
constexpr uint32_t kOlvanAnalogPowered[] = {0x0B, 0x0C, 0x0D};
// The high nibble is cleared to power the block up, so 0xF5 becomes 0x05 and the low nibble
// survives.
constexpr uint8_t kOlvanAnalogPowerBits = 0xF0;

// AUTOC link mode select (bits 15:13) and the bits the physical layer reads.
constexpr uint32_t kOlvanAutocModeShift = 13;
constexpr uint32_t kOlvanAutocModeMask = 0x7;
constexpr uint32_t kOlvanAutocSel1GSelect = 1u << 9;
constexpr uint32_t kOlvanAutocSel10GPmaShift = 7;
constexpr uint32_t kOlvanAutocSel10GPmaMask = 0x3;
constexpr uint32_t kOlvanAutocSelKx = 1u << 30;
constexpr uint32_t kOlvanAutocSelKx4 = 1u << 31;

// Physical-layer bits.
constexpr uint32_t kOlvanLayer10GBaseT = 0x1;
constexpr uint32_t kOlvanLayer1000BaseT = 0x2;
constexpr uint32_t kOlvanLayer100BaseTx = 0x4;
constexpr uint32_t kOlvanLayerSfpPlusCu = 0x8;
constexpr uint32_t kOlvanLayer10GBaseLr = 0x10;
constexpr uint32_t kOlvanLayer10GBaseSr = 0x40;
constexpr uint32_t kOlvanLayer10GBaseKx4 = 0x80;
constexpr uint32_t kOlvanLayer10GBaseCx4 = 0x100;
constexpr uint32_t kOlvanLayer1000BaseKx = 0x200;
constexpr uint32_t kOlvanLayer1000BaseBx = 0x400;
constexpr uint32_t kOlvanPhyExtAbility = 0xB;  // device 1
constexpr uint16_t kOlvanExt10GBaseT = 0x4, kOlvanExt1000BaseT = 0x20, kOlvanExt100BaseTx = 0x80;

// EEPROM word 6 points to the LAN core blocks; the word 5 after it holds the LAN 0 state.
constexpr uint16_t kOlvanLanBlockPointer = 6;
constexpr uint16_t kOlvanLanStateOffset = 5;
// Bit 2 is left out of the comparison, so a state of 0x6 counts as LAN 0 disabled just like 0x2,
// while 0x3 or 0xA does not.
constexpr uint16_t kOlvanLanStateMask = 0xB;  // bits 0, 1, 3
constexpr uint16_t kOlvanLan0Disabled = 0x2;

// The olvan row of the device-ID table for the record's device, or null.
const KOP_DEVICE_ID_ROW* OlvanRow(const dravo_hw* hw) {
    // A row that exists but belongs to another generation is treated like a missing one, so its
    // role bits cannot leak into decisions made here.
    const KOP_DEVICE_ID_ROW* row = KopFindDeviceIdRow(hw->vendor_id, hw->device_id);
    return row != nullptr && row->DravoMacType == dravo_mac_olvan ? row : nullptr;
}

// False for a device without an olvan row; a role argument with several bits matches when at least
// one of them is set in the row.
bool OlvanHasRole(const dravo_hw* hw, uint32_t role) {
    const KOP_DEVICE_ID_ROW* row = OlvanRow(hw);
    return row != nullptr && (row->DravoRoles & role) != 0;
}

// One software reset through CTRL: false when the bit does not clear within its polls.
bool OlvanSoftwareReset(dravo_hw* hw, const char* function) {
    // The reset bit is added to the current CTRL value so the other control bits are kept, and the
    // flush pushes the write out to the device before the polling time starts to count.
    dravo_wr32(hw, DRAVO_CTRL, dravo_rd32(hw, DRAVO_CTRL) | kOlvanCtrlReset);
    dravo_flush(hw);
    for (uint32_t i = 0; i < kOlvanResetPolls; ++i) {
        dravo_usec_delay(1);
        if ((dravo_rd32(hw, DRAVO_CTRL) & kOlvanCtrlReset) == 0) return true;
    }
    dravo_debug(function, "Reset polling failed to complete.\n");
    return false;
}

// Steps after every reset: the four bits of 0x110B0 and the AUTOC value kept across resets.
void OlvanAfterReset(dravo_hw* hw) {
    // Both reset functions call this after their last settle delay, since each reset can put these
    // registers back to their defaults.
    dravo_wr32(hw, kOlvanAfterReset, dravo_rd32(hw, kOlvanAfterReset) & ~kOlvanAfterResetClear);
    const uint32_t autoc = dravo_rd32(hw, kOlvanAutoc);
    // The first reset after the record is set up only records AUTOC; later ones compare against
    // that value and write it back if the reset changed it. The saved copy is never refreshed
    // here, so code that wants a different AUTOC to survive a reset must update saved_autoc as
    // well.
    if (!hw->mac.saved_autoc_valid) {
        hw->mac.saved_autoc = autoc;
        hw->mac.saved_autoc_valid = true;
    } else if (autoc != hw->mac.saved_autoc) {
        dravo_wr32(hw, kOlvanAutoc, hw->mac.saved_autoc);
    }
}

// Shared by start, which clears the relaxed-ordering bits, and
// dravo_enable_relaxed_ordering_olvan, which sets them. The queue counts come from the record, so
// dravo_init_ops_olvan must have filled them in; with a count of zero the matching loop does
// nothing.
void OlvanSetQueueBits(dravo_hw* hw, bool set) {
    const uint32_t tx = hw->mac.max_tx_queues < kOlvanRelaxedQueues ? hw->mac.max_tx_queues : kOlvanRelaxedQueues;
    const uint32_t rx = hw->mac.max_rx_queues < kOlvanRelaxedQueues ? hw->mac.max_rx_queues : kOlvanRelaxedQueues;
    for (uint32_t q = 0; q < tx; ++q) {
        const uint32_t reg = kOlvanTxControl + 4 * q;
        const uint32_t value = dravo_rd32(hw, reg);
        dravo_wr32(hw, reg, set ? value | kOlvanTxDescWriteRelaxed : value & ~kOlvanTxDescWriteRelaxed);
    }
    for (uint32_t q = 0; q < rx; ++q) {
        const uint32_t reg = kOlvanRxDmaControl + 4 * q;
        const uint32_t value = dravo_rd32(hw, reg);
        dravo_wr32(hw, reg, set ? value | kOlvanRxRelaxed : value & ~kOlvanRxRelaxed);
    }
}

}  // namespace

// The generic initialisers run first and fill the tables, then this function replaces the entries
// that differ. Moving the generic calls further down would overwrite the olvan entries. The status
// returned is that of the generic MAC initialiser; the PHY one is dropped.
int32_t dravo_init_ops_olvan(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    static_cast<void>(dravo_init_phy_ops_generic(hw));
    const int32_t status = dravo_init_ops_generic(hw);

    dravo_phy_ops& phy = hw->phy.ops;
    // Only installed here. It runs later, for instance from dravo_reset_hw_olvan, and may then
    // replace some of the link operations set below.
    phy.init = dravo_init_phy_ops_olvan;

    dravo_mac_ops& mac = hw->mac.ops;
    mac.start_hw = dravo_start_hw_olvan;
    mac.enable_relaxed_ordering = dravo_enable_relaxed_ordering_olvan;
    // The choice is made once, so revision_id must already be in the record when this function is
    // called.
    mac.reset_hw = hw->revision_id != 0 ? dravo_reset_hw_olvan : dravo_reset_hw_rev_0_olvan;
    mac.get_media_type = dravo_get_media_type_olvan;
    mac.get_supported_physical_layer = dravo_get_supported_physical_layer_olvan;
    mac.read_analog_reg8 = dravo_read_analog_reg8_olvan;
    mac.write_analog_reg8 = dravo_write_analog_reg8_olvan;
    mac.set_lan_id = dravo_set_lan_id_multi_port_pcie_olvan;
    mac.enable_rx_dma = dravo_enable_rx_dma_olvan;
    mac.set_zonq = dravo_set_zonq_olvan;
    mac.clear_zonq = dravo_clear_zonq_olvan;
    mac.set_vfta = dravo_set_vfta_olvan;
    // The operations set to null here and below drop whatever the generic initialiser may have
    // stored in those slots.
    mac.set_vlvf = nullptr;
    mac.clear_vfta = dravo_clear_vfta_olvan;
    mac.fc_enable = dravo_fc_enable_olvan;

    // These limits are read by the code below: vft_size bounds the loops that clear the VLAN
    // tables, num_rar_entries the index checks of the Zonq functions, and the queue counts the
    // ordering loops.
    hw->mac.mta_reg_count = kOlvanMcTableSize;
    hw->mac.vft_size = kOlvanVftTableSize;
    hw->mac.num_rar_entries = kOlvanRarEntries;
    hw->mac.rx_pb_size = kOlvanRxPbKb;
    hw->mac.max_tx_queues = kOlvanTxQueues;
    hw->mac.max_rx_queues = kOlvanRxQueues;
    hw->mac.max_msix_vectors = dravo_get_pcie_msix_count_generic(hw);

    phy.read_i2c_eeprom = dravo_read_i2c_eeprom_olvan;
    phy.read_i2c_sff8472 = dravo_read_i2c_sff8472_olvan;

    mac.check_link = dravo_check_mac_link_olvan;
    // Default for devices that are not copper; dravo_init_phy_ops_olvan swaps in the copper
    // versions of this and of get_link_capabilities once the PHY is known.
    mac.setup_link = dravo_setup_mac_link_olvan;
    mac.flap_tx_laser = nullptr;
    mac.get_link_capabilities = dravo_get_link_capabilities_olvan;
    mac.setup_rxpba = dravo_set_rxpba_olvan;
    mac.set_fw_drv_ver = nullptr;
    mac.get_rtrup2tc = nullptr;
    return status;
}

// Finishes the operation tables once the PHY has been identified. It fails only for the nl type,
// when its module cannot be identified, is of unknown type or has no init sequence; by then the nl
// reset operation is already installed.
int32_t dravo_init_phy_ops_olvan(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    static_cast<void>(dravo_identify_phy(hw));

    // Must follow the identification above, because the olvan media type depends on phy.type
    // before it looks at the device table.
    if (dravo_get_media_type(hw) == DRAVO_MEDIA_COPPER) {
        hw->mac.ops.setup_link = dravo_setup_copper_link_olvan;
        hw->mac.ops.get_link_capabilities = dravo_get_copper_link_capabilities_generic;
    }

    switch (hw->phy.type) {
    case dravo_phy_tn:
        hw->phy.ops.setup_link = dravo_setup_phy_link_tnx;
        hw->phy.ops.check_link = dravo_check_phy_link_tnx;
        hw->phy.ops.get_firmware_version = dravo_get_phy_firmware_version_tnx;
        return DRAVO_SUCCESS;
    case dravo_phy_nl: {
        hw->phy.ops.reset = dravo_reset_phy_nl;
        const int32_t status =
            hw->phy.ops.identify_sfp != nullptr ? hw->phy.ops.identify_sfp(hw) : DRAVO_NOT_IMPLEMENTED;
        if (status != DRAVO_SUCCESS) return status;
        if (hw->phy.sfp_type == DRAVO_SFP_TYPE_UNKNOWN) return DRAVO_ERR_SFP_NOT_SUPPORTED;
        uint16_t list_offset = 0;
        uint16_t data_offset = 0;
        // Only the result matters: the two offsets are discarded, and the call serves to check
        // that an init sequence can be found for this module.
        if (dravo_get_sfp_init_sequence_offsets(hw, &list_offset, &data_offset) != DRAVO_SUCCESS)
            return DRAVO_ERR_SFP_NOT_SUPPORTED;
        return DRAVO_SUCCESS;
    }
    default:
        return DRAVO_SUCCESS;
    }
}

// The generic start comes first and its failure ends the function before any olvan register is
// touched. Relaxed ordering is then switched off, so a caller that wants it must enable it after
// each start.
int32_t dravo_start_hw_olvan(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    const int32_t status = dravo_start_hw_generic(hw);
    if (status != DRAVO_SUCCESS) return status;

    OlvanSetQueueBits(hw, false);

    // PCIe completion timeout: left to the device when a value is set; otherwise the range in device
    // control 2 when the device has the version 2 field, else 10 ms in the general control register.
    uint32_t gcr = dravo_rd32(hw, kOlvanPcieControl);
    // A control value of 0x2000 already holds a timeout and is left alone. With 0x40000 the field
    // is empty and the version 2 bit is set, so bits 0 and 2 go into device control 2; with 0 the
    // 10 ms value 0x1000 is added to gcr.
    if ((gcr & kOlvanPcieTimeoutValue) == 0) {
        if (gcr & kOlvanPcieCapVersion2) {
            const uint16_t control2 = dravo_read_pci_cfg_word(hw, DRAVO_PCI_DEVICE_CONTROL2);
            dravo_write_pci_cfg_word(hw, DRAVO_PCI_DEVICE_CONTROL2, control2 | kOlvanPcieTimeoutRange);
        } else {
            gcr |= kOlvanPcieTimeout10ms;
        }
    }
    // This write is needed on every path: it clears the resend bit even when a timeout was already
    // set, and it is what carries the 10 ms value, which so far exists only in the local copy.
    dravo_wr32(hw, kOlvanPcieControl, gcr & ~kOlvanPcieTimeoutResend);
    return DRAVO_SUCCESS;
}

void dravo_enable_relaxed_ordering_olvan(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    OlvanSetQueueBits(hw, true);
}

// Stops the adapter, powers up the analog blocks, resets the PHY unless that is disabled, then
// resets the MAC once or twice and restores the state kept across resets. If the stop fails,
// nothing is reset. A reset that times out does not end the sequence; it is remembered in the
// status while the remaining steps still run.
int32_t dravo_reset_hw_olvan(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    int32_t status = dravo_stop_adapter(hw);
    if (status != DRAVO_SUCCESS) return status;

    // Power up the analog blocks a power-down left off.
    uint8_t analog = 0;
    // The status is ignored; because analog starts at 0, a read that stores nothing looks like a
    // block that is not powered down and skips the power-up.
    static_cast<void>(dravo_read_analog_reg8(hw, kOlvanAnalogLoopback, &analog));
    if (analog & kOlvanAnalogPowerDown) {
        static_cast<void>(dravo_write_analog_reg8(hw, kOlvanAnalogLoopback, analog & ~kOlvanAnalogPowerDown));
        for (uint32_t reg : kOlvanAnalogPowered) {
            static_cast<void>(dravo_read_analog_reg8(hw, reg, &analog));
            static_cast<void>(dravo_write_analog_reg8(hw, reg, analog & ~kOlvanAnalogPowerBits));
        }
    }

    if (!hw->phy.reset_disable) {
        // Runs before the PHY reset because it can install the reset operation that matches the
        // PHY found, as it does for the nl type. Its error is dropped, so an unsupported module
        // does not prevent the MAC reset.
        if (hw->phy.ops.init != nullptr) static_cast<void>(hw->phy.ops.init(hw));
        static_cast<void>(dravo_reset_phy(hw));
    }

    // One round normally, two when the double-reset flag is set. The flag is cleared before the
    // second round, which ends the loop and keeps the next call from doubling again. A timeout in
    // the first round stays in the status even if the second succeeds.
    for (;;) {
        if (!OlvanSoftwareReset(hw, __func__)) status = DRAVO_ERR_RESET_FAILED;
        dravo_msec_delay(kOlvanResetSettleMs);
        if ((hw->mac.flags & DRAVO_FLAGS_DOUBLE_RESET_REQUIRED) == 0) break;
        hw->mac.flags &= static_cast<uint8_t>(~DRAVO_FLAGS_DOUBLE_RESET_REQUIRED);
    }

    OlvanAfterReset(hw);
    static_cast<void>(dravo_get_mac_addr(hw, hw->mac.perm_addr));
    static_cast<void>(dravo_init_rx_addrs(hw));
    return status;
}

int32_t dravo_reset_hw_rev_0_olvan(dravo_hw* hw) {
    int32_t status = dravo_stop_adapter(hw);
    if (status != DRAVO_SUCCESS) return status;
    static_cast<void>(dravo_reset_phy(hw));

    // All ten rounds run whatever the earlier ones returned, and one timeout among them is enough
    // to make the final status a failure. The primary disable is repeated before each round.
    for (uint32_t round = 0; round < kOlvanRev0ResetRounds; ++round) {
        static_cast<void>(dravo_disable_pcie_primary(hw));
        if (!OlvanSoftwareReset(hw, __func__)) status = DRAVO_ERR_RESET_FAILED;
    }
    dravo_msec_delay(kOlvanResetSettleMs);
    // At most one further reset, the eleventh, with its own settle delay; the flag is cleared
    // first so that it applies to this call only.
    if (hw->mac.flags & DRAVO_FLAGS_DOUBLE_RESET_REQUIRED) {
        hw->mac.flags &= static_cast<uint8_t>(~DRAVO_FLAGS_DOUBLE_RESET_REQUIRED);
        if (!OlvanSoftwareReset(hw, __func__)) status = DRAVO_ERR_RESET_FAILED;
        dravo_msec_delay(kOlvanResetSettleMs);
    }

    OlvanAfterReset(hw);
    static_cast<void>(dravo_get_mac_addr(hw, hw->mac.perm_addr));
    return status;
}

// The PHY type wins over the device table, so the answer can change once the PHY has been
// identified. Without a copper PHY type, the roles of the device's row decide, and a device with
// no matching role or no olvan row gives unknown.
uint32_t dravo_get_media_type_olvan(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    if (hw->phy.type == dravo_phy_tn || hw->phy.type == dravo_phy_cu_unknown) return DRAVO_MEDIA_COPPER;
    const struct {
        uint32_t Role;
        uint32_t Media;
    } kOlvanMediaByRole[] = {
        {KOP_DRAVO_ROLE_MEDIA_FIBER, DRAVO_MEDIA_FIBER},
        {KOP_DRAVO_ROLE_MEDIA_COPPER, DRAVO_MEDIA_COPPER},
        {KOP_DRAVO_ROLE_MEDIA_BACKPLANE, DRAVO_MEDIA_BACKPLANE},
        {KOP_DRAVO_ROLE_MEDIA_CX4, DRAVO_MEDIA_CX4},
    };
    // The first match wins, so the order of the table decides for a row that carries more than one
    // media role.
    for (const auto& row : kOlvanMediaByRole)
        if (OlvanHasRole(hw, row.Role)) return row.Media;
    return DRAVO_MEDIA_UNKNOWN;
}

uint32_t dravo_get_supported_physical_layer_olvan(dravo_hw* hw) {
    // Sampled before the PHY is identified; the decoding below works on this copy and does not see
    // later changes to the register.
    const uint32_t autoc = dravo_rd32(hw, kOlvanAutoc);
    DRAVO_DEBUGFUNC();
    static_cast<void>(dravo_identify_phy(hw));

    // Copper PHYs report their own abilities and return here, so neither AUTOC nor the
    // fixed-module roles affect them. An ability word of 0xA4 has all three bits and gives layer
    // 0x7; if the read stores nothing the answer is 0.
    if (hw->phy.type == dravo_phy_cu_unknown || hw->phy.type == dravo_phy_tn) {
        uint16_t ability = 0;
        static_cast<void>(dravo_read_phy_reg(hw, kOlvanPhyExtAbility, DRAVO_MDIO_PMA_PMD_DEV_TYPE, &ability));
        uint32_t layer = 0;
        if (ability & kOlvanExt10GBaseT) layer |= kOlvanLayer10GBaseT;
        if (ability & kOlvanExt1000BaseT) layer |= kOlvanLayer1000BaseT;
        if (ability & kOlvanExt100BaseTx) layer |= kOlvanLayer100BaseTx;
        return layer;
    }

    uint32_t layer = 0;
    // For example, AUTOC 0x2080 has mode 1 and PMA field 1, which gives 10GBASE-KX4. Modes not
    // listed leave the layer at 0.
    switch ((autoc >> kOlvanAutocModeShift) & kOlvanAutocModeMask) {
    case 0:
    case 2:
        layer = (autoc & kOlvanAutocSel1GSelect) ? kOlvanLayer1000BaseKx : kOlvanLayer1000BaseBx;
        break;
    case 1: {
        const uint32_t pma = (autoc >> kOlvanAutocSel10GPmaShift) & kOlvanAutocSel10GPmaMask;
        layer = pma == 2 ? kOlvanLayer10GBaseCx4 : pma == 1 ? kOlvanLayer10GBaseKx4 : 0;
        break;
    }
    case 4:
    case 6:
        // The only modes that can report two layers at once: with bits 30 and 31 both set the
        // result is 0x280.
        if (autoc & kOlvanAutocSelKx) layer |= kOlvanLayer1000BaseKx;
        if (autoc & kOlvanAutocSelKx4) layer |= kOlvanLayer10GBaseKx4;
        break;
    default:
        break;
    }

    // For this PHY the module decides, so the layer derived from AUTOC is replaced in every case,
    // by 0 when the module type is none of the three listed.
    if (hw->phy.type == dravo_phy_nl) {
        if (hw->phy.ops.identify_sfp != nullptr) static_cast<void>(hw->phy.ops.identify_sfp(hw));
        switch (hw->phy.sfp_type) {
        case 0: layer = kOlvanLayerSfpPlusCu; break;
        case 1: layer = kOlvanLayer10GBaseSr; break;
        case 2: layer = kOlvanLayer10GBaseLr; break;
        default: layer = 0; break;
        }
    }

    // Devices whose module is fixed.
    if (OlvanHasRole(hw, KOP_DRAVO_ROLE_PHY_LAYER_SR)) layer = kOlvanLayer10GBaseSr;
    if (OlvanHasRole(hw, KOP_DRAVO_ROLE_PHY_LAYER_DA)) layer = kOlvanLayerSfpPlusCu;
    if (OlvanHasRole(hw, KOP_DRAVO_ROLE_PHY_LAYER_LR)) layer = kOlvanLayer10GBaseLr;
    return layer;
}

int32_t dravo_read_analog_reg8_olvan(dravo_hw* hw, uint32_t reg, uint8_t* value) {
    DRAVO_DEBUGFUNC();
    // The register number goes into bits 15:8 along with the read request, so reading register
    // 0x24 writes 0x12400. The flush and the delay give the device time to fetch the byte before
    // the same window is read back, and the cast keeps only its data bits.
    dravo_wr32(hw, kOlvanAnalogWindow, (reg << 8) | kOlvanAnalogRead);
    dravo_flush(hw);
    dravo_usec_delay(kOlvanAnalogDelayUs);
    *value = static_cast<uint8_t>(dravo_rd32(hw, kOlvanAnalogWindow));
    return DRAVO_SUCCESS;
}

int32_t dravo_write_analog_reg8_olvan(dravo_hw* hw, uint32_t reg, uint8_t value) {
    DRAVO_DEBUGFUNC();
    // Writing 0x05 to register 0x0B stores 0xB05, with bit 16 clear to mark a write. A register
    // number above 0xFF would spill into that bit, so callers must stay within 8 bits.
    dravo_wr32(hw, kOlvanAnalogWindow, (reg << 8) | value);
    dravo_flush(hw);
    dravo_usec_delay(kOlvanAnalogDelayUs);
    return DRAVO_SUCCESS;
}

void dravo_set_lan_id_multi_port_pcie_olvan(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    dravo_set_lan_id_multi_port_pcie(hw);
    // A function that serves LAN 1 while LAN 0 is disabled in the EEPROM answers as function 0.
    uint16_t pointer = 0;
    // Read errors are ignored; pointer and state start at 0, and a 0 in either leaves the function
    // number that the generic call has just set.
    static_cast<void>(dravo_read_eeprom(hw, kOlvanLanBlockPointer, &pointer));
    if (pointer == 0 || pointer == 0xFFFF) return;
    uint16_t state = 0;
    // With a pointer of 0x20, for example, the state is read from word 0x25.
    static_cast<void>(dravo_read_eeprom(hw, uint32_t{pointer} + kOlvanLanStateOffset, &state));
    if ((state & kOlvanLanStateMask) == kOlvanLan0Disabled) hw->bus.func = 0;
}

int32_t dravo_enable_rx_dma_olvan(dravo_hw* hw, uint32_t value) {
    DRAVO_DEBUGFUNC();
    // The value replaces the whole register, so the caller must pass every bit it wants kept, not
    // just the enable bit.
    dravo_wr32(hw, kOlvanRxControl, value);
    return DRAVO_SUCCESS;
}

int32_t dravo_set_zonq_olvan(dravo_hw* hw, uint32_t rar, uint32_t pool) {
    DRAVO_DEBUGFUNC();
    // The index selects the register address, so it is checked before any access; valid values are
    // 0 to 15 with the olvan limit.
    if (rar >= hw->mac.num_rar_entries) {
        dravo_debug(__func__, "RAR index %d is out of range.\n", static_cast<int>(rar));
        return DRAVO_ERR_INVALID_ARGUMENT;
    }
    const uint32_t high = dravo_rd32(hw, DRAVO_RAH(rar));
    // Only the pool field changes. Pool 5 is stored as 0x140000, and a pool above 15 is cut to its
    // low four bits, so 16 would be stored as 0.
    dravo_wr32(hw, DRAVO_RAH(rar), (high & ~kOlvanZonqMask) | ((pool & 0xF) << kOlvanZonqShift));
    return DRAVO_SUCCESS;
}

int32_t dravo_clear_zonq_olvan(dravo_hw* hw, uint32_t rar, uint32_t /*pool*/) {
    if (rar >= hw->mac.num_rar_entries) {
        dravo_debug(__func__, "RAR index %d is out of range.\n", static_cast<int>(rar));
        return DRAVO_ERR_INVALID_ARGUMENT;
    }
    const uint32_t high = dravo_rd32(hw, DRAVO_RAH(rar));
    // Clearing means a pool field of 0, which is the same state as pool 0. The write is skipped
    // when the field is already 0.
    if (high & kOlvanZonqMask) dravo_wr32(hw, DRAVO_RAH(rar), high & ~kOlvanZonqMask);
    return DRAVO_SUCCESS;
}

int32_t dravo_set_vfta_olvan(dravo_hw* hw, uint32_t vlan, uint32_t pool, bool on, bool /*bypass*/) {
    DRAVO_DEBUGFUNC();
    // This limit keeps the register index at 127 or below, inside the 128 registers of each table.
    if (vlan > 4095) return DRAVO_ERR_PARAM;
    const uint32_t index = vlan >> 5;
    // The pool of the VLAN: a 4-bit field of eight per register; the four arrays split the 32 VLANs
    // of one filter register.
    const uint32_t array = (vlan >> 3) & 3;
    const uint32_t shift = (vlan & 7) * 4;
    // VLAN 1234 has index 38, array 2 and shift 8, so its pool is in bits 11:8 of register 0xA698,
    // and its filter bit is bit 18 of register 0xA098.
    const uint32_t pool_reg = kOlvanVlanPoolIndex + array * kOlvanVlanPoolArrayStride + 4 * index;
    uint32_t value = dravo_rd32(hw, pool_reg);
    value = (value & ~(0xFu << shift)) | ((pool & 0xF) << shift);
    // Written before the filter bit, so a VLAN being switched on already has its pool when the
    // filter starts to accept it. The pool is stored whether the VLAN is switched on or off.
    dravo_wr32(hw, pool_reg, value);

    const uint32_t filter_reg = kOlvanVfta + 4 * index;
    const uint32_t bit = 1u << (vlan & 31);
    const uint32_t filter = dravo_rd32(hw, filter_reg);
    dravo_wr32(hw, filter_reg, on ? filter | bit : filter & ~bit);
    return DRAVO_SUCCESS;
}

int32_t dravo_clear_vfta_olvan(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    // With 128 registers of 4 bytes, each table spans 0x200 bytes: the filter ends where the first
    // pool array starts, and each pool array ends where the next begins.
    for (uint32_t i = 0; i < hw->mac.vft_size; ++i) dravo_wr32(hw, kOlvanVfta + 4 * i, 0);
    for (uint32_t array = 0; array < kOlvanVlanPoolArrays; ++array)
        for (uint32_t i = 0; i < hw->mac.vft_size; ++i)
            dravo_wr32(hw, kOlvanVlanPoolIndex + array * kOlvanVlanPoolArrayStride + 4 * i, 0);
    return DRAVO_SUCCESS;
}

void dravo_set_rxpba_olvan(dravo_hw* hw, int32_t buffers, uint32_t /*headroom*/, int32_t strategy) {
    DRAVO_DEBUGFUNC();
    // A count of 0 leaves the sizes as they are; any other count programs all eight buffers,
    // whatever its value.
    if (buffers == 0) return;
    // Sizes in bytes. Both receive layouts fill the 512 KB of packet memory: four buffers of 80 KB
    // plus four of 48 KB, or eight of 64 KB. The transmit buffers get 40 KB each under either
    // strategy.
    constexpr uint32_t kWeightedHigh = 0x14000, kWeightedLow = 0xC000, kEqual = 0x10000, kTx = 0xA000;
    for (uint32_t i = 0; i < kOlvanPacketBuffers; ++i) {
        const uint32_t size =
            strategy == DRAVO_PBA_STRATEGY_WEIGHTED ? (i < kOlvanPacketBuffers / 2 ? kWeightedHigh : kWeightedLow)
                                                    : kEqual;
        dravo_wr32(hw, kOlvanRxPbSize + 4 * i, size);
    }
    for (uint32_t i = 0; i < kOlvanPacketBuffers; ++i) dravo_wr32(hw, kOlvanTxPbSize + 4 * i, kTx);
}
