// The Sarvo generation's MAC features. Register updates are read-modify-write of the named bits; the
// two host-interface commands are built byte by byte in a dword buffer (byte n is bits 8*(n%4) of
// word n/4).
#include "dravo_sarvo_mac.h"

#include <algorithm>
#include <cstring>

#include "../../src/kopdeviceids.h"
#include "dravo_api.h"
#include "dravo_common_filters.h"
#include "dravo_common_swfw.h"
#include "dravo_common_units.h"
#include "dravo_sarvo.h"
#include "dravo_osdep.h"

namespace {

constexpr uint32_t kMddQueues = 32 * DRAVO_MDD_QUEUE_WORDS;
// Bytes 4 to 8 of the block; the text follows directly after them.
constexpr uint8_t kDriverVersionHeaderLength = 5;  // port, sub-build, build, minor, major
constexpr uint32_t kDriverVersionTextAt = DRAVO_HI_HEADER_BYTES + kDriverVersionHeaderLength;

// The read and the write are two separate accesses, so callers must not run it on the same
// register at the same time, or one change is lost.
void SetBits(dravo_hw* hw, uint32_t reg, uint32_t bits, bool set) {
    const uint32_t value = dravo_rd32(hw, reg);
    dravo_wr32(hw, reg, set ? value | bits : value & ~bits);
}

// The queues of one VF by the multiple-receive-queues mode: log2 of the count.
uint32_t MddQueueShift(dravo_hw* hw) {
    // Modes 10 and 13 give 4 queues per VF, 12 gives 8, and 11 and all others 2. The event and
    // restore functions both use this, so a VF number found by one names the same queues in the
    // other as long as the mode is unchanged.
    switch (dravo_rd32(hw, DRAVO_MRQC) & DRAVO_MRQC_MRQE_MASK) {
        case 10: return 2;
        case 11: return 1;
        case 12: return 3;
        case 13: return 2;
        default: return 1;
    }
}

// Bits 2 and 3 of the PHY's EEE advertisement; the PHY slots' status is not used.
void PhyEeeBits(dravo_hw* hw, bool set) {
    uint16_t value = 0;
    dravo_read_phy_reg(hw, DRAVO_PHY_EEE_ADVERTISE, DRAVO_PHY_EEE_DEVICE, &value);
    // Only the EEE bits change; the other advertised abilities go back as they were read.
    value = set ? static_cast<uint16_t>(value | DRAVO_PHY_EEE_100_10G)
                : static_cast<uint16_t>(value & ~DRAVO_PHY_EEE_100_10G);
    dravo_write_phy_reg(hw, DRAVO_PHY_EEE_ADVERTISE, DRAVO_PHY_EEE_DEVICE, value);
}

// The internal PHY's EEE abilities: the three bits cleared, then `set` set; a sideband failure is
// returned.
int32_t InternalPhyEeeBits(dravo_hw* hw, uint32_t set) {
    // All three abilities are cleared first, so one not named in `set` ends up off rather than
    // keeping its old state.
    constexpr uint32_t kEeeBits =
        DRAVO_KRM_LINK_CTRL_EEE_CAP_SKIP | DRAVO_KRM_LINK_CTRL_EEE_CAP_KX | DRAVO_KRM_LINK_CTRL_EEE_CAP_KR;
    const uint32_t reg = DRAVO_KRM_LINK_CTRL_1(hw->bus.lan_id);
    uint32_t value = 0;
    int32_t status = dravo_read_vbus_sb_reg(hw, reg, 0, &value);
    // Leaves before the write, since a value built from a failed read would wipe the register's
    // other fields.
    if (status != DRAVO_SUCCESS) return status;
    value = (value & ~kEeeBits) | set;
    return dravo_write_vbus_sb_reg(hw, reg, 0, value);
}

bool IsDevice(dravo_hw* hw, std::initializer_list<uint16_t> devices) {
    return std::find(devices.begin(), devices.end(), hw->device_id) != devices.end();
}

}  // namespace

// Called from dravo_init_ops_Sarvo after Tovik's initialiser, so these entries replace any that
// one put into the same slots.
void dravo_init_mac_features_Sarvo(dravo_hw* hw) {
    dravo_mac_ops& mac = hw->mac.ops;
    mac.dmac_config = dravo_dmac_config_Sarvo;
    mac.dmac_config_tcs = dravo_dmac_config_tcs_Sarvo;
    mac.dmac_update_tcs = dravo_dmac_update_tcs_Sarvo;
    mac.setup_eee = dravo_setup_eee_Sarvo;
    mac.set_source_address_pruning = dravo_set_source_address_pruning_Sarvo;
    mac.set_ethertype_anti_spoofing = dravo_set_ethertype_anti_spoofing_Sarvo;
    mac.enable_mdd = dravo_enable_mdd_Sarvo;
    mac.disable_mdd = dravo_disable_mdd_Sarvo;
    mac.mdd_event = dravo_mdd_event_Sarvo;
    mac.restore_mdd_vf = dravo_restore_mdd_vf_Sarvo;
    mac.disable_rx = dravo_disable_rx_sarvo;
    mac.set_fw_drv_ver = dravo_set_fw_drv_ver_sarvo;
}

// ---- DMA coalescing ----

int32_t dravo_dmac_config_Sarvo(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    // Coalescing is switched off before its settings change, and it stays off if the watchdog
    // timer is 0.
    SetBits(hw, DRAVO_DMACR, DRAVO_DMACR_DMAC_EN, false);
    const auto& config = hw->mac.dmac_config;
    if (config.watchdog_timer == 0) return DRAVO_SUCCESS;

    // The thresholds must be in place before the enable bit is written at the end.
    dravo_dmac_config_tcs_Sarvo(hw);
    uint32_t value = dravo_rd32(hw, DRAVO_DMACR) & DRAVO_DMACR_KEPT_MASK;
    // Scales the timer to the register's unit by 100/4096, rounding down: 1,000 becomes 100,000 >>
    // 12 = 24.
    value |= ((uint32_t{config.watchdog_timer} * 100) >> 12) & DRAVO_DMACR_WATCHDOG_MASK;
    // The FCoE traffic class gets one bit of the high-priority field, counted from the field's
    // shift. The outer mask drops a bit that falls outside the field.
    if (config.fcoe_en && config.fcoe_tc < 32) {
        value |= (1u << (DRAVO_DMACR_HIGH_PRIORITY_SHIFT + config.fcoe_tc)) & DRAVO_DMACR_HIGH_PRIORITY_MASK;
    }
    value |= DRAVO_DMACR_EN_MNG_IND | DRAVO_DMACR_DMAC_EN;
    // Settings and enable bit go out in one write, so coalescing does not run with half of them.
    dravo_wr32(hw, DRAVO_DMACR, value);
    return DRAVO_SUCCESS;
}

int32_t dravo_dmac_config_tcs_Sarvo(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    const auto& config = hw->mac.dmac_config;
    // In KB, for 10G and any speed not named below; slower links need less room because less data
    // arrives while the DMA wakes up.
    uint32_t headroom_kb = 0x55;
    switch (config.link_speed) {
        case DRAVO_LINK_SPEED_10_FULL:
        case DRAVO_LINK_SPEED_100_FULL: headroom_kb = 1; break;
        case DRAVO_LINK_SPEED_1GB_FULL: headroom_kb = 9; break;
        default: break;
    }
    const uint32_t max_frame_kb = dravo_rd32(hw, DRAVO_MAXFRS) >> DRAVO_MAXFRS_KB_SHIFT;

    for (uint32_t tc = 0; tc < DRAVO_MAX_TRAFFIC_CLASS; ++tc) {
        uint32_t threshold = dravo_rd32(hw, DRAVO_DMCTH(tc)) & ~DRAVO_DMCTH_MASK;
        // Classes beyond num_tc still get a write, with their threshold cleared, so no old value
        // stays behind.
        if (tc < config.num_tc) {
            const uint32_t buffer_kb =
                (dravo_rd32(hw, DRAVO_RXPBSIZE_BASE + 4 * tc) >> DRAVO_RXPBSIZE_KB_SHIFT) & DRAVO_RXPBSIZE_KB_MASK;
            // Guards the unsigned subtraction when the buffer is smaller than the headroom.
            const uint32_t free_kb = buffer_kb > headroom_kb ? buffer_kb - headroom_kb : 0;
            // The threshold is at least one maximum frame. With a headroom of 85 and a 9 KB frame,
            // a buffer of 128 KB gives 43, while one of 64 KB has nothing free and gives 9.
            threshold |= std::max(free_kb, max_frame_kb) & DRAVO_DMCTH_MASK;
        }
        dravo_wr32(hw, DRAVO_DMCTH(tc), threshold);
    }
    return DRAVO_SUCCESS;
}

int32_t dravo_dmac_update_tcs_Sarvo(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    // Off during the threshold change and on again afterwards. The bit is set at the end whatever
    // its state was before, so this is for use while coalescing is meant to be active.
    SetBits(hw, DRAVO_DMACR, DRAVO_DMACR_DMAC_EN, false);
    dravo_dmac_config_tcs_Sarvo(hw);
    SetBits(hw, DRAVO_DMACR, DRAVO_DMACR_DMAC_EN, true);
    return DRAVO_SUCCESS;
}

// ---- energy-efficient Ethernet ----

int32_t dravo_enable_eee_sarvo(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    if (hw->mac.type == dravo_mac_Sarvo) PhyEeeBits(hw, true);
    if (IsDevice(hw, {KOP_DRAVO_DEVICE_X_KR2, KOP_DRAVO_DEVICE_A_KR, KOP_DRAVO_DEVICE_A_KR_L})) {
        // Clears the skip ability as well, since the helper resets all three bits before setting
        // these two.
        const int32_t status =
            InternalPhyEeeBits(hw, DRAVO_KRM_LINK_CTRL_EEE_CAP_KX | DRAVO_KRM_LINK_CTRL_EEE_CAP_KR);
        if (status != DRAVO_SUCCESS) return status;
    }
    return DRAVO_SUCCESS;
}

int32_t dravo_disable_eee_sarvo(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    if (hw->mac.type == dravo_mac_Sarvo || hw->mac.type == dravo_mac_Ruvik) PhyEeeBits(hw, false);
    if (IsDevice(hw,
                 {KOP_DRAVO_DEVICE_X_KR, KOP_DRAVO_DEVICE_X_KR2, KOP_DRAVO_DEVICE_A_KR, KOP_DRAVO_DEVICE_A_KR_L})) {
        // Sets skip alone, which also drops the KX and KR abilities.
        return InternalPhyEeeBits(hw, DRAVO_KRM_LINK_CTRL_EEE_CAP_SKIP);
    }
    return DRAVO_SUCCESS;
}

// The PHY side goes first, and the MAC's low-power idle bits follow only if it succeeded. After a
// failure the MAC keeps its previous setting.
int32_t dravo_setup_eee_Sarvo(dravo_hw* hw, bool enable_eee) {
    DRAVO_DEBUGFUNC();
    const int32_t status = enable_eee ? dravo_enable_eee_sarvo(hw) : dravo_disable_eee_sarvo(hw);
    if (status != DRAVO_SUCCESS) return status;
    SetBits(hw, DRAVO_EEE_SU, DRAVO_EEE_TX_LPI_EN | DRAVO_EEE_RX_LPI_EN, enable_eee);
    return DRAVO_SUCCESS;
}

// ---- pruning and anti-spoofing ----

void dravo_set_source_address_pruning_Sarvo(dravo_hw* hw, bool enable, uint32_t pool) {
    DRAVO_DEBUGFUNC();
    // An out-of-range pool is ignored without a report, which also keeps the shift below in
    // bounds.
    if (pool >= DRAVO_SAP_POOLS) return;
    // Joins the two registers into one map with a bit per pool: pool 35 is bit 3 of the high
    // register. Both halves are written back, though only one of them changes.
    uint64_t pools = uint64_t{dravo_rd32(hw, DRAVO_PFFLPH)} << 32 | dravo_rd32(hw, DRAVO_PFFLPL);
    const uint64_t bit = uint64_t{1} << pool;
    pools = enable ? pools | bit : pools & ~bit;
    dravo_wr32(hw, DRAVO_PFFLPL, static_cast<uint32_t>(pools));
    dravo_wr32(hw, DRAVO_PFFLPH, static_cast<uint32_t>(pools >> 32));
}

void dravo_set_ethertype_anti_spoofing_Sarvo(dravo_hw* hw, bool enable, int32_t vf) {
    DRAVO_DEBUGFUNC();
    // 64 VFs, eight per register: a number outside them names no register of the table.
    if (vf < 0 || static_cast<uint32_t>(vf) >= DRAVO_MAX_VF_MAILBOXES) return;
    const uint32_t v = static_cast<uint32_t>(vf);
    // For VF 13 this is bit 5 of the EtherType field, in the register that serves VFs 8 to 15.
    SetBits(hw, DRAVO_SPOOF(v), 1u << (DRAVO_ETHERTYPE_SPOOF_SHIFT + v % 8), enable);
}

// ---- malicious driver detection ----

void dravo_enable_mdd_Sarvo(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    // Detection and its interrupt are switched together, for transmit here and for receive below.
    SetBits(hw, DRAVO_DMATXCTL, DRAVO_DMATXCTL_MDP_EN | DRAVO_DMATXCTL_MBINTEN, true);
    SetBits(hw, DRAVO_RDRXCTL, DRAVO_RDRXCTL_MDP_EN | DRAVO_RDRXCTL_MBINTEN, true);
}

void dravo_disable_mdd_Sarvo(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    SetBits(hw, DRAVO_DMATXCTL, DRAVO_DMATXCTL_MDP_EN | DRAVO_DMATXCTL_MBINTEN, false);
    SetBits(hw, DRAVO_RDRXCTL, DRAVO_RDRXCTL_MDP_EN | DRAVO_RDRXCTL_MBINTEN, false);
}

// Sets bits in the caller's bitmap but does not clear any, so it must be zeroed beforehand. With
// 128 queues and at least 2 per VF the highest VF is 63, so it needs two words.
void dravo_mdd_event_Sarvo(dravo_hw* hw, uint32_t* vf_bitmap) {
    DRAVO_DEBUGFUNC();
    if (vf_bitmap == nullptr) return;
    const uint32_t shift = MddQueueShift(hw);
    for (uint32_t i = 0; i < DRAVO_MDD_QUEUE_WORDS; ++i) {
        // A queue flagged in either direction is enough to report its VF.
        const uint32_t flags = dravo_rd32(hw, DRAVO_WQBR_TX(i)) | dravo_rd32(hw, DRAVO_WQBR_RX(i));
        for (uint32_t j = 0; j < 32; ++j) {
            if ((flags & (1u << j)) == 0) continue;
            // With 4 queues per VF, bit 4 of word 1 is queue 36, which belongs to VF 9.
            const uint32_t vf = (32 * i + j) >> shift;
            vf_bitmap[vf / 32] |= 1u << (vf % 32);
        }
    }
}

void dravo_restore_mdd_vf_Sarvo(dravo_hw* hw, uint32_t vf) {
    DRAVO_DEBUGFUNC();
    const uint32_t shift = MddQueueShift(hw);
    const uint32_t queues = 1u << shift;
    // One bit per queue of the VF: 0x3, 0xF or 0xFF for 2, 4 or 8 queues.
    const uint32_t mask = (1u << queues) - 1;
    // A VF whose queues lie beyond the 128 flagged ones has no flags to clear.
    if (vf >= kMddQueues >> shift) return;
    const uint32_t queue = vf * queues;
    // The ones written clear the flags, so no read comes first and other VFs' flags stay. VF 9
    // with 4 queues starts at queue 36 and writes 0xF0 to word 1. A VF's queues never straddle two
    // words, because their count divides 32.
    dravo_wr32(hw, DRAVO_WQBR_TX(queue / 32), mask << (queue % 32));
    dravo_wr32(hw, DRAVO_WQBR_RX(queue / 32), mask << (queue % 32));
}

// ---- receive disable and driver version ----

void dravo_disable_rx_sarvo(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    // With receive already off there is nothing to do, and the loopback state is not saved again.
    if ((dravo_rd32(hw, DRAVO_RXCTRL) & DRAVO_RXCTRL_RXEN) == 0) return;
    dravo_save_vm_loopback(hw);

    uint8_t block[DRAVO_HI_DISABLE_RXEN_BYTES] = {DRAVO_HI_CMD_DISABLE_RXEN, 1, 0, DRAVO_HI_CMD_NO_CHECKSUM,
                                                  hw->bus.lan_id};
    // A dword copy of the block, as the command call needs; the reply comes back in it, and its
    // status byte is tested below.
    uint32_t words[DRAVO_HI_DISABLE_RXEN_BYTES / 4];
    std::memcpy(words, block, sizeof words);
    // A firmware that answers with a failed status has not disabled receive either.
    if (dravo_host_interface_command(hw, words, sizeof words, DRAVO_HI_COMMAND_TIMEOUT, true) == DRAVO_SUCCESS &&
        static_cast<uint8_t>(words[0] >> 16) == DRAVO_HI_STATUS_SUCCESS)
        return;
    // The firmware did not take it: receive is disabled directly.
    const uint32_t rxctrl = dravo_rd32(hw, DRAVO_RXCTRL);
    // The register was read afresh because the firmware may have cleared the bit even though its
    // command failed; it is written only if receive is still on.
    if (rxctrl & DRAVO_RXCTRL_RXEN) dravo_wr32(hw, DRAVO_RXCTRL, rxctrl & ~DRAVO_RXCTRL_RXEN);
}

int32_t dravo_set_fw_drv_ver_sarvo(dravo_hw* hw, uint8_t major, uint8_t minor, uint8_t build, uint8_t sub,
                                   uint16_t length, const char* text) {
    DRAVO_DEBUGFUNC();
    // The length limit keeps the copy below within the block. An empty text is refused as well.
    if (text == nullptr || length == 0 || length > DRAVO_HI_DRIVER_TEXT_MAX) return DRAVO_ERR_INVALID_ARGUMENT;

    uint8_t block[DRAVO_HI_DRIVER_VERSION_BYTES] = {DRAVO_HI_CMD_DRIVER_INFO,
                                                    static_cast<uint8_t>(length + kDriverVersionHeaderLength),
                                                    0,
                                                    0,
                                                    static_cast<uint8_t>(hw->bus.func),
                                                    sub,
                                                    build,
                                                    minor,
                                                    major};
    // The text goes in without a terminator; the length byte tells where it ends, 15 for a text of
    // 10 characters.
    std::memcpy(block + kDriverVersionTextAt, text, length);
    // Comes last, as it covers the header, the version fields and the text. Byte 3 itself is still
    // 0 while the sum is taken, and the unused tail is not included.
    block[3] = dravo_calculate_checksum(block, DRAVO_HI_HEADER_BYTES + block[1]);

    uint32_t words[DRAVO_HI_DRIVER_VERSION_BYTES / 4];
    int32_t status = DRAVO_SUCCESS;
    for (uint32_t i = 0; i < DRAVO_HI_DRIVER_INFO_TRIES; ++i) {
        // The block is copied anew for each try, because the call may have overwritten `words`
        // with a reply.
        std::memcpy(words, block, sizeof words);
        status = dravo_host_interface_command(hw, words, sizeof words, DRAVO_HI_COMMAND_TIMEOUT, true);
        // Only a failed exchange is repeated. A firmware that answers with a bad status is not
        // asked again, and the check below turns that into an error.
        if (status == DRAVO_SUCCESS) break;
    }
    if (status != DRAVO_SUCCESS) return status;
    const uint8_t reply_status = static_cast<uint8_t>(words[0] >> 16);
    return reply_status == DRAVO_HI_STATUS_SUCCESS ? DRAVO_SUCCESS : DRAVO_ERR_HOST_INTERFACE_COMMAND;
}
