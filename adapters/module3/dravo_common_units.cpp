// Receive and transmit unit control, packet buffers and the MAC link state.
#include "dravo_common_units.h"

#include "dravo_api.h"
#include "dravo_common.h"
#include "dravo_osdep.h"
#include "kopdeviceids.h"

namespace {

// Controls the receive and transmit units of a 10G MAC and reads its link state through register
// access. Receive disable and enable form a pair: disable parks the VM-to-VM loopback setting in
// mac.restore_vm_loopback, and the next enable consumes that flag. The receive security path has a
// similar pair, in which disable waits for a ready bit. Packet-buffer setup shares the memory
// among the traffic classes and zeroes the buffers past the class count. The link check filters
// fiber ports for crosstalk, then decodes one LINKS value into a speed.
constexpr uint32_t kSecRxReadyPolls = 4000;
constexpr uint32_t kSecRxReadyPollUs = 10;
constexpr uint32_t kLinkPollMs = 100;
constexpr uint32_t kCrosstalkRecheckMs = 5;
constexpr uint32_t kMaxVf = 63;
constexpr uint32_t kPacketBuffers = 8;

// The module-present pin of a fiber port with the crosstalk fix: false when the MAC type has no
// such pin or the module is absent.
bool ModulePresent(dravo_hw* hw) {
    const uint32_t esdp = dravo_rd32(hw, DRAVO_ESDP);
    switch (hw->mac.type) {
    case dravo_mac_SarvoEM_x:
    case dravo_mac_SarvoEM_a:
        return (esdp & 0x1) != 0;
    case dravo_mac_nerit:
        return (esdp & 0x4) != 0;
    default:
        // With crosstalk_fix_needed set, a fiber port on another MAC type counts as having no
        // module, so dravo_check_mac_link_generic reports its link down.
        return false;
    }
}

bool CrosstalkFiber(dravo_hw* hw) {
    if (!hw->crosstalk_fix_needed) return false;
    const uint32_t media = dravo_get_media_type(hw);
    return media == DRAVO_MEDIA_FIBER || media == DRAVO_MEDIA_FIBER_QSFP;
}

// Decodes the two-bit speed field, with bit 27 choosing the alternate speed. For links =
// 0x78000000 the field is 3 and bit 27 is set: 2.5 Gb/s on MAC types above dravo_mac_Tovik_vf, 10
// Gb/s on the others.
uint32_t LinkSpeed(dravo_hw* hw, uint32_t links) {
    const bool alternate = (links & DRAVO_LINKS_SPEED_NON_STD) != 0;
    switch ((links & DRAVO_LINKS_SPEED_MASK) >> DRAVO_LINKS_SPEED_SHIFT) {
    case 0:
        return dravo_device_has_role(hw, KOP_DRAVO_ROLE_SPEED_10M) ? DRAVO_LINK_SPEED_10_FULL
                                                                    : DRAVO_LINK_SPEED_UNKNOWN;
    case 1:
        if (alternate && (hw->mac.type == dravo_mac_Sarvo || hw->mac.type == dravo_mac_Ruvik))
            return DRAVO_LINK_SPEED_5GB_FULL;
        return DRAVO_LINK_SPEED_100_FULL;
    case 2:
        return DRAVO_LINK_SPEED_1GB_FULL;
    default:
        // Compares by position in the MAC type enumeration, so a type inserted there can change
        // which branch existing adapters take.
        if (alternate && hw->mac.type > dravo_mac_Tovik_vf) return DRAVO_LINK_SPEED_2_5GB_FULL;
        return DRAVO_LINK_SPEED_10GB_FULL;
    }
}

}  // namespace

int32_t dravo_enable_rx_dma_generic(dravo_hw* hw, uint32_t value) {
    DRAVO_DEBUGFUNC();
    // The RXEN bit alone decides; other bits of value are not passed on.
    if (value & DRAVO_RXCTRL_RXEN) {
        dravo_enable_rx(hw);
    } else {
        dravo_disable_rx(hw);
    }
    return DRAVO_SUCCESS;
}

void dravo_enable_rx_generic(dravo_hw* hw) {
    dravo_wr32(hw, DRAVO_RXCTRL, dravo_rd32(hw, DRAVO_RXCTRL) | DRAVO_RXCTRL_RXEN);
    if (hw->mac.type != dravo_mac_olvan && hw->mac.restore_vm_loopback) {
        // Loopback comes back after receive is on, and the flag is then cleared so that a second
        // enable does not set it again.
        dravo_wr32(hw, DRAVO_PFDTXGSWC, dravo_rd32(hw, DRAVO_PFDTXGSWC) | DRAVO_PFDTXGSWC_VT_LBEN);
        hw->mac.restore_vm_loopback = false;
    }
}

void dravo_disable_rx_generic(dravo_hw* hw) {
    const uint32_t rxctrl = dravo_rd32(hw, DRAVO_RXCTRL);
    // Leaving early also protects restore_vm_loopback: a second disable would find the loopback
    // bit already cleared and overwrite the saved true with false.
    if (!(rxctrl & DRAVO_RXCTRL_RXEN)) return;
    if (hw->mac.type != dravo_mac_olvan) dravo_save_vm_loopback(hw);
    dravo_wr32(hw, DRAVO_RXCTRL, rxctrl & ~DRAVO_RXCTRL_RXEN);
}

void dravo_save_vm_loopback(dravo_hw* hw) {
    const uint32_t loopback = dravo_rd32(hw, DRAVO_PFDTXGSWC);
    hw->mac.restore_vm_loopback = (loopback & DRAVO_PFDTXGSWC_VT_LBEN) != 0;
    if (hw->mac.restore_vm_loopback) dravo_wr32(hw, DRAVO_PFDTXGSWC, loopback & ~DRAVO_PFDTXGSWC_VT_LBEN);
}

int32_t dravo_disable_sec_rx_path_generic(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    dravo_wr32(hw, DRAVO_SECRXCTRL, dravo_rd32(hw, DRAVO_SECRXCTRL) | DRAVO_SECRXCTRL_RX_DIS);
    // Waits at most 4000 * 10 us = 40 ms; a timeout is logged and still returns success, so the
    // result does not tell whether the path became ready.
    for (uint32_t i = 0; i < kSecRxReadyPolls; ++i) {
        if (dravo_rd32(hw, DRAVO_SECRXSTAT) & DRAVO_SECRXSTAT_RDY) return DRAVO_SUCCESS;
        dravo_usec_delay(kSecRxReadyPollUs);
    }
    dravo_debug(__func__, "Rx unit being enabled before security path fully disabled.  Continuing with init.\n");
    return DRAVO_SUCCESS;
}

int32_t dravo_enable_sec_rx_path_generic(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    dravo_wr32(hw, DRAVO_SECRXCTRL, dravo_rd32(hw, DRAVO_SECRXCTRL) & ~DRAVO_SECRXCTRL_RX_DIS);
    dravo_flush(hw);
    return DRAVO_SUCCESS;
}

int32_t dravo_toggle_txdctl_generic(dravo_hw* hw, uint32_t vf) {
    if (vf > kMaxVf) return DRAVO_ERR_PARAM;
    uint32_t per_pool = 0;
    // The virtualisation mode fixes how many queues each VF owns. In mode 2 a VF has four, so vf 5
    // covers queues 20 to 23, the first at register 0x6028 + 0x40 * 20 = 0x6528.
    switch (dravo_rd32(hw, DRAVO_GCR_EXT) & DRAVO_GCR_EXT_VT_MODE_MASK) {
    case 1:
        per_pool = 8;
        break;
    case 2:
        per_pool = 4;
        break;
    case 3:
        per_pool = 2;
        break;
    default:
        return DRAVO_ERR_CONFIG;
    }
    for (uint32_t q = vf * per_pool; q < (vf + 1) * per_pool; ++q) {
        const uint32_t reg = DRAVO_TXDCTL_BASE + 0x40 * q;
        const uint32_t txdctl = dravo_rd32(hw, reg);
        dravo_wr32(hw, reg, txdctl | DRAVO_TXDCTL_ENABLE);
        dravo_flush(hw);
        // Each queue ends up disabled, whatever its state before; the flush after each write keeps
        // the set and the clear as two separate steps on the device.
        dravo_wr32(hw, reg, txdctl & ~DRAVO_TXDCTL_ENABLE);
        dravo_flush(hw);
    }
    return DRAVO_SUCCESS;
}

void dravo_set_rxpba_generic(dravo_hw* hw, int32_t classes, uint32_t headroom, int32_t strategy) {
    // Clamped to 1..8, which keeps the divisions below away from zero and the register index
    // within the eight buffers.
    const uint32_t n = classes <= 0 ? 1 : (static_cast<uint32_t>(classes) > kPacketBuffers ? kPacketBuffers
                                                                                          : static_cast<uint32_t>(classes));
    // Works in KB; headroom must not exceed rx_pb_size, because the subtraction is unsigned.
    uint32_t available = hw->mac.rx_pb_size - headroom;
    uint32_t i = 0;
    switch (strategy) {
    case DRAVO_PBA_STRATEGY_WEIGHTED: {
        const uint32_t first_half = n / 2;
        // Gives the first half of the buffers 5/8 of the space. With 512 KB and 8 classes, four
        // buffers get 2560 / 32 = 80 KB, and the fallthrough divides the remaining 192 KB into
        // four of 48 KB.
        const uint32_t size = (available * 5) / (n * 4);
        available -= size * first_half;
        for (; i < first_half; ++i) dravo_wr32(hw, DRAVO_RXPBSIZE_BASE + 4 * i, size << 10);
        [[fallthrough]];
    }
    case DRAVO_PBA_STRATEGY_EQUAL: {
        const uint32_t size = available / (n - i);
        for (; i < n; ++i) dravo_wr32(hw, DRAVO_RXPBSIZE_BASE + 4 * i, size << 10);
        break;
    }
    default:
        break;
    }

    const uint32_t tx_size = DRAVO_TXPBSIZE_MAX / n;
    // Buffer size in KB less the 10 KB kept free: 8 classes give 20480 bytes each and a threshold
    // of 20 - 10 = 10.
    const uint32_t tx_threshold = (tx_size >> 10) - DRAVO_TXPKT_SIZE_MAX;
    for (i = 0; i < n; ++i) {
        dravo_wr32(hw, DRAVO_TXPBSIZE_BASE + 4 * i, tx_size);
        dravo_wr32(hw, DRAVO_TXPBTHRESH_BASE + 4 * i, tx_threshold);
    }
    for (; i < kPacketBuffers; ++i) {
        dravo_wr32(hw, DRAVO_RXPBSIZE_BASE + 4 * i, 0);
        dravo_wr32(hw, DRAVO_TXPBSIZE_BASE + 4 * i, 0);
        dravo_wr32(hw, DRAVO_TXPBTHRESH_BASE + 4 * i, 0);
    }
}

void dravo_dcb_get_rtrup2tc_generic(dravo_hw* hw, uint8_t* map) {
    const uint32_t value = dravo_rd32(hw, DRAVO_RTRUP2TC);
    // The caller's map needs DRAVO_MAX_TRAFFIC_CLASS entries. A register value of 0x11 gives
    // map[0] = 1 and map[1] = 2.
    for (uint32_t i = 0; i < DRAVO_MAX_TRAFFIC_CLASS; ++i) map[i] = static_cast<uint8_t>((value >> (3 * i)) & 0x7);
}

int32_t dravo_check_mac_link_generic(dravo_hw* hw, uint32_t* speed, bool* link_up, bool wait) {
    const bool crosstalk = CrosstalkFiber(hw);
    if (crosstalk && !ModulePresent(hw)) {
        *link_up = false;
        *speed = DRAVO_LINK_SPEED_UNKNOWN;
        return DRAVO_SUCCESS;
    }

    const uint32_t first = dravo_rd32(hw, DRAVO_LINKS);
    // The decisions below use the second read; the first serves the change message.
    uint32_t links = dravo_rd32(hw, DRAVO_LINKS);
    if (first != links) dravo_debug(__func__, "LINKS changed from %08X to %08X\n", first, links);

    if (wait) {
        *link_up = false;
        // max_link_up_time counts rounds of 100 ms, so 90 would mean about 9 seconds. After a
        // timeout speed is still decoded from the last value, so callers must look at link_up
        // first.
        for (uint32_t i = 0; i < hw->mac.max_link_up_time; ++i) {
            if (links & DRAVO_LINKS_UP) {
                *link_up = true;
                break;
            }
            dravo_msec_delay(kLinkPollMs);
            links = dravo_rd32(hw, DRAVO_LINKS);
        }
    } else {
        *link_up = (links & DRAVO_LINKS_UP) != 0;
        // On a crosstalk-prone port one reading of link up is not enough: it must still be up 5 ms
        // later.
        if (*link_up && crosstalk) {
            dravo_msec_delay(kCrosstalkRecheckMs);
            links = dravo_rd32(hw, DRAVO_LINKS);
            if (!(links & DRAVO_LINKS_UP)) {
                *link_up = false;
                *speed = DRAVO_LINK_SPEED_UNKNOWN;
                return DRAVO_SUCCESS;
            }
        }
    }

    *speed = LinkSpeed(hw, links);
    return DRAVO_SUCCESS;
}
