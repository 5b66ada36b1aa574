// The virtual functions' operation set.
#include "dravo_vf.h"

#include <cstddef>
#include <cstring>

#include "dravo_common_filters.h"
#include "dravo_mbx.h"
#include "dravo_osdep.h"

namespace {

// VF registers (offsets as the VF sees them).
constexpr uint32_t kVfCtrl = 0x00300;
constexpr uint32_t kVfCtrlReset = 0x04000000;
constexpr uint32_t kVfLinks = 0x00010;
constexpr uint32_t kVfLinksUp = 0x40000000;
constexpr uint32_t kVfLinksSpeedShift = 28;
// This bit only refines the two-bit speed code above it, and VfSpeed consults it for codes 1 and 3
// alone.
constexpr uint32_t kVfLinksSpeedAlt = 0x08000000;  // bit 27: the 2.5 and 5 Gb/s readings
constexpr uint32_t kVfStopInterrupts = 0x00E00;
constexpr uint32_t kVfInterruptCause = 0x00B00;
constexpr uint32_t kVfQueueEnable = 0x04000000;  // transmit queue control: flush and disable
constexpr uint32_t kVfRxEnable = 1u << 25;
constexpr uint32_t kVfResetQueues = 7;

// A message sent, then the PF's answer read back into the same buffer.
int32_t DravoVfExchange(dravo_hw* hw, uint32_t* msg, uint16_t size) {
    // Only transport failures come back as a status. A refusal by the PF arrives as DRAVO_SUCCESS
    // with the verdict in msg[0], so callers must inspect that word. The reply overwrites the
    // request, so anything needed for the comparison has to be kept elsewhere.
    const int32_t status = dravo_write_mbx(hw, msg, size, 0);
    if (status != DRAVO_SUCCESS) return status;
    return dravo_poll_mbx(hw, msg, size, 0);
}

// The clear-to-send bit can accompany an answer of either kind, so it is masked off before a reply
// is compared with an exact type-plus-verdict value.
uint32_t VfAnswer(uint32_t word) { return word & ~DRAVO_VT_MSGTYPE_CTS; }

// The address starts at byte 4, right after the type word, and fills msg[1] and the first two
// bytes of msg[2]. The buffer therefore needs at least three words.
void VfPutAddress(uint32_t* msg, const uint8_t* addr) { std::memcpy(reinterpret_cast<uint8_t*>(msg) + 4, addr, 6); }

// Relies on the declaration order of the MAC type enumeration: a type added after
// dravo_mac_Sarvo_vf counts as later.
bool VfLaterMac(const dravo_hw* hw) { return hw->mac.type >= dravo_mac_Sarvo_vf; }

// Bits 28 and 29 select the case and bit 27 picks between two readings of it. For links =
// 0x78000000 the code is 3 with bit 27 set, which gives 0x400 on a later MAC and 0x80 on an
// earlier one.
uint32_t VfSpeed(const dravo_hw* hw, uint32_t links) {
    const bool alt = (links & kVfLinksSpeedAlt) != 0;
    switch ((links >> kVfLinksSpeedShift) & 0x3) {
        case 0: return VfLaterMac(hw) ? 0x2 : 0;
        case 1: return hw->mac.type == dravo_mac_Sarvo_vf && alt ? 0x800 : 0x8;
        case 2: return 0x20;
        default: return VfLaterMac(hw) && alt ? 0x400 : 0x80;
    }
}

// The registers of a VF queue (0-3) that reach the PF's queue registers.
constexpr uint32_t kVfRxQueueRegs[] = {0x0, 0x4, 0x8, 0xC, 0x10, 0x14, 0x18, 0x28};
constexpr uint32_t kVfTxQueueRegs[] = {0x0, 0x4, 0x8, 0xC, 0x10, 0x18, 0x28, 0x38, 0x3C};

// Splits an offset into queue number and field within a window of four 0x40-byte blocks. With base
// 0x1000, reg 0x1068 gives queue 1 and field 0x28. An in-range offset whose field is not listed
// returns false but has already written both outputs, so use them only after a true result.
template <size_t N>
bool VfQueueReg(uint32_t reg, uint32_t base, const uint32_t (&regs)[N], uint32_t& queue, uint32_t& field) {
    if (reg < base || reg >= base + 4 * 0x40) return false;
    queue = (reg - base) / 0x40;
    field = (reg - base) % 0x40;
    for (uint32_t r : regs)
        if (r == field) return true;
    return false;
}

}  // namespace

// Fills in the operation table that the other functions call through, so it has to run before
// dravo_init_hw_vf or dravo_reset_hw_vf.
int32_t dravo_init_ops_vf(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    dravo_mac_ops& ops = hw->mac.ops;
    ops.init_hw = dravo_init_hw_vf;
    ops.reset_hw = dravo_reset_hw_vf;
    ops.start_hw = dravo_start_hw_vf;
    ops.get_mac_addr = dravo_get_mac_addr_vf;
    ops.stop_adapter = dravo_stop_adapter_vf;
    ops.setup_link = dravo_setup_mac_link_vf;
    ops.check_link = dravo_check_mac_link_vf;
    ops.set_rar = dravo_set_rar_vf;
    ops.set_uc_addr = dravovf_set_uc_addr_vf;
    ops.update_mc_addr_list = dravo_update_mc_addr_list_vf;
    ops.set_vfta = dravo_set_vfta_vf;
    // Operations from here to clear_vfta have no VF implementation, so a caller must test these
    // pointers before calling through them.
    ops.clear_hw_cntrs = nullptr;
    ops.get_media_type = nullptr;
    ops.get_bus_info = nullptr;
    ops.get_link_capabilities = nullptr;
    ops.init_rx_addrs = nullptr;
    ops.enable_mc = nullptr;
    ops.disable_mc = nullptr;
    ops.clear_vfta = nullptr;
    // These counts bound the queue loops in dravo_stop_adapter_vf, so with one of each only queue
    // 0 is shut down there.
    hw->mac.max_tx_queues = 1;
    hw->mac.max_rx_queues = 1;
    hw->mac.fpga_device = true;
    for (dravo_mbx_ops& mbx : hw->mbx.ops) mbx.init_params = dravo_init_mbx_params_vf;
    return DRAVO_SUCCESS;
}

// Copies the permanent address into the working one. That address is filled in by
// dravo_reset_hw_vf, so the reset has to come first for the copy to be meaningful. The returned
// status is that of start_hw alone.
int32_t dravo_init_hw_vf(dravo_hw* hw) {
    const int32_t status = hw->mac.ops.start_hw(hw);
    hw->mac.ops.get_mac_addr(hw, hw->mac.addr);
    return status;
}

int32_t dravo_start_hw_vf(dravo_hw* hw) {
    hw->adapter_stopped = false;
    return DRAVO_SUCCESS;
}

int32_t dravo_get_mac_addr_vf(dravo_hw* hw, uint8_t* addr) {
    std::memcpy(addr, hw->mac.perm_addr, 6);
    return DRAVO_SUCCESS;
}

// Accepts any request and changes nothing, so success here does not mean that a speed was applied.
int32_t dravo_setup_mac_link_vf(dravo_hw* /*hw*/, uint32_t /*speed*/, bool /*wait*/) { return DRAVO_SUCCESS; }

int32_t dravo_reset_hw_vf(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    if (hw->mac.ops.stop_adapter != nullptr) hw->mac.ops.stop_adapter(hw);
    dravo_debug(__func__, "Issuing a function level reset to MAC\n");
    if (!hw->mac.fpga_device) {
        dravo_wr32(hw, kVfCtrl, kVfCtrlReset);
        dravo_flush(hw);
    }

    // The PF clears the reset indication once it has reset the VF's resources.
    dravo_msec_delay(50);
    // DRAVO_SUCCESS from dravo_check_for_rst means that a reset is still indicated, so the loop
    // runs while the call succeeds. It gives up after DRAVO_VF_INIT_TIMEOUT delays of 5
    // microseconds.
    uint32_t waits = 0;
    while (dravo_check_for_rst(hw, 0) == DRAVO_SUCCESS) {
        dravo_usec_delay(5);
        if (++waits == DRAVO_VF_INIT_TIMEOUT) return DRAVO_ERR_RESET_FAILED;
    }

    dravo_wr32(hw, kVfCtrl, 0);
    // Each queue's registers lie 0x40 apart, so for q = 6 the offset is 0x180 and 0x01010 becomes
    // 0x01190.
    for (uint32_t q = 0; q < kVfResetQueues; ++q) {
        const uint32_t at = 0x40 * q;
        dravo_wr32(hw, 0x01010 + at, 0);
        dravo_wr32(hw, 0x01018 + at, 0);
        dravo_wr32(hw, 0x01028 + at, 0);
        dravo_wr32(hw, 0x01014 + at, 0x402);
        dravo_wr32(hw, 0x02010 + at, 0);
        dravo_wr32(hw, 0x02018 + at, 0);
        dravo_wr32(hw, 0x02028 + at, 0);
        dravo_wr32(hw, 0x0203C + at, 0);
        dravo_wr32(hw, 0x02038 + at, 0);
        dravo_wr32(hw, 0x0100C + at, 0xA200);
        dravo_wr32(hw, 0x0200C + at, 0x2A00);
    }
    dravo_flush(hw);

    // Must be non-zero again before the link is checked: dravo_check_mac_link_vf takes a zero
    // count as a mailbox that has stopped working and will not report link up.
    hw->mbx.poll_count = DRAVO_VF_MBX_INIT_TIMEOUT;
    // One word is sent but four come back: the verdict, six address bytes from byte 4, and the
    // multicast filter type in the last word.
    uint32_t msg[4] = {DRAVO_VF_RESET, 0, 0, 0};
    dravo_write_mbx(hw, msg, 1, 0);
    dravo_msec_delay(10);
    const int32_t status = dravo_poll_mbx(hw, msg, 4, 0);
    if (status != DRAVO_SUCCESS) return status;

    const uint32_t answer = VfAnswer(msg[0]);
    // A refusal still counts as a completed reset: perm_addr keeps its earlier value and the
    // function succeeds. Any other answer is an error, and then the filter type is not stored
    // either.
    if (answer == (DRAVO_VF_RESET | DRAVO_VT_MSGTYPE_ACK)) {
        std::memcpy(hw->mac.perm_addr, reinterpret_cast<const uint8_t*>(msg) + 4, 6);
    } else if (answer != (DRAVO_VF_RESET | DRAVO_VT_MSGTYPE_NACK)) {
        return DRAVO_ERR_INVALID_MAC_ADDR;
    }
    hw->mac.mta_filter_type = static_cast<int32_t>(msg[3]);
    return DRAVO_SUCCESS;
}

// Sets the flag that dravo_start_hw_vf clears, then quiets interrupts before the queues.
int32_t dravo_stop_adapter_vf(dravo_hw* hw) {
    hw->adapter_stopped = true;
    dravo_wr32(hw, kVfStopInterrupts, 7);
    // The value is discarded; the read is made for its effect on the register.
    dravo_rd32(hw, kVfInterruptCause);
    for (uint32_t q = 0; q < hw->mac.max_tx_queues; ++q)
        dravo_wr32(hw, dravo_translate_vf_reg(0x2028 + 0x40 * q, 0), kVfQueueEnable);
    for (uint32_t q = 0; q < hw->mac.max_rx_queues; ++q) {
        const uint32_t reg = dravo_translate_vf_reg(0x1028 + 0x40 * q, 0);
        // Read-modify-write, so that only the enable bit changes and the rest of the queue's
        // configuration survives.
        dravo_wr32(hw, reg, dravo_rd32(hw, reg) & ~kVfRxEnable);
    }
    dravo_wr32(hw, kVfCtrl, 0);
    dravo_flush(hw);
    dravo_msec_delay(2);
    return DRAVO_SUCCESS;
}

// While get_link_status is false the cached speed is returned without reading the link register. A
// pending reset or a zero poll_count sets the flag and forces the full check. Link up needs both
// the link bit and a clear-to-send word from the PF. On a return before the speed is decoded,
// *speed is left untouched.
int32_t dravo_check_mac_link_vf(dravo_hw* hw, uint32_t* speed, bool* link_up, bool /*wait*/) {
    if (dravo_check_for_rst(hw, 0) == DRAVO_SUCCESS || hw->mbx.poll_count == 0) {
        hw->mac.get_link_status = true;
    } else if (!hw->mac.get_link_status) {
        *speed = hw->mac.vf_link_speed;
        *link_up = true;
        return DRAVO_SUCCESS;
    }

    *link_up = false;
    uint32_t links = dravo_rd32(hw, kVfLinks);
    if ((links & kVfLinksUp) == 0) return DRAVO_SUCCESS;
    // On this MAC the link bit must hold through five more reads 100 microseconds apart; a single
    // drop reports link down.
    if (hw->mac.type == dravo_mac_nerit_vf) {
        for (int i = 0; i < 5; ++i) {
            dravo_usec_delay(100);
            if ((dravo_rd32(hw, kVfLinks) & kVfLinksUp) == 0) return DRAVO_SUCCESS;
        }
    }
    *speed = VfSpeed(hw, links);
    hw->mac.vf_link_speed = *speed;

    int32_t status = DRAVO_SUCCESS;
    uint32_t word = 0;
    // An empty or busy mailbox is not an error: link_up stays false, the flag stays set, and the
    // next call tries again.
    if (dravo_read_mbx(hw, &word, 1, 0) != DRAVO_SUCCESS) return DRAVO_SUCCESS;
    if ((word & DRAVO_VT_MSGTYPE_CTS) != 0) {
        // The PF is answering, but with poll_count at zero the VF needs a new reset first, so the
        // link stays down and the caller gets DRAVO_ERR_NOT_READY.
        if (hw->mbx.poll_count != 0)
            hw->mac.get_link_status = false;
        else
            status = DRAVO_ERR_NOT_READY;
    } else if ((word & DRAVO_VT_MSGTYPE_NACK) != 0) {
        status = DRAVO_ERR_MBX;
    }
    *link_up = !hw->mac.get_link_status;
    return status;
}

// Index, pool and enable are ignored, as the message carries just the address. When the PF
// refuses, the working address falls back to the permanent one, so hw->mac.addr does not keep an
// address the PF rejected.
int32_t dravo_set_rar_vf(dravo_hw* hw, uint32_t /*index*/, uint8_t* addr, uint32_t /*pool*/, uint32_t /*enable*/) {
    uint32_t msg[3] = {DRAVO_VF_SET_MAC_ADDR, 0, 0};
    VfPutAddress(msg, addr);
    const int32_t status = DravoVfExchange(hw, msg, 3);
    if (status == DRAVO_SUCCESS && VfAnswer(msg[0]) == (DRAVO_VF_SET_MAC_ADDR | DRAVO_VT_MSGTYPE_NACK)) {
        std::memcpy(hw->mac.addr, hw->mac.perm_addr, 6);
        return DRAVO_ERR_MBX;
    }
    return status;
}

int32_t dravovf_set_uc_addr_vf(dravo_hw* hw, uint32_t index, uint8_t* addr) {
    // The index travels in the upper bits of the type word. The word is kept in a separate
    // variable because the reply overwrites msg, and a refusal is recognised only if it echoes the
    // index too.
    const uint32_t type = (index << DRAVO_VT_MSGINFO_SHIFT) | DRAVO_VF_SET_MACVLAN;
    uint32_t msg[3] = {type, 0, 0};
    // A null address is allowed and leaves the address bytes zero.
    if (addr != nullptr) VfPutAddress(msg, addr);
    const int32_t status = DravoVfExchange(hw, msg, 3);
    if (status == DRAVO_SUCCESS && VfAnswer(msg[0]) == (type | DRAVO_VT_MSGTYPE_NACK)) return DRAVO_ERR_OUT_OF_MEM;
    return status;
}

int32_t dravo_update_mc_addr_list_vf(dravo_hw* hw, uint8_t* list, uint32_t count, dravo_mc_addr_itr next,
                                     bool /*clear*/) {
    DRAVO_DEBUGFUNC();
    dravo_debug(__func__, "MC Addr Count = %d\n", static_cast<int>(count));
    // Addresses beyond the limit are dropped without an error. The limit must keep 4 + 2 * n bytes
    // within the mailbox buffer.
    const uint32_t n = count < DRAVO_VF_MAX_MC_ADDRS ? count : DRAVO_VF_MAX_MC_ADDRS;
    uint32_t msg[DRAVO_VFMAILBOX_SIZE] = {};
    msg[0] = (n << DRAVO_VT_MSGINFO_SHIFT) | DRAVO_VF_SET_MULTICAST;
    uint8_t* cursor = list;
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t pool = 0;
        // The iterator advances cursor itself; the pool it reports is not used.
        uint8_t* addr = next(hw, &cursor, &pool);
        const uint16_t hash = static_cast<uint16_t>(dravo_mta_vector(hw, addr));
        dravo_debug(__func__, "Hash value = 0x%03X\n", static_cast<unsigned>(hash));
        // Hashes are packed as 16-bit values after the type word, two to a word: entry 3 lands at
        // bytes 10 and 11, in msg[2].
        std::memcpy(reinterpret_cast<uint8_t*>(msg) + 4 + 2 * i, &hash, sizeof(hash));
    }
    return DravoVfExchange(hw, msg, DRAVO_VFMAILBOX_SIZE);
}

int32_t dravo_set_vfta_vf(dravo_hw* hw, uint32_t vlan, uint32_t /*pool*/, bool on, bool /*bypass*/) {
    uint32_t msg[2] = {(static_cast<uint32_t>(on) << DRAVO_VT_MSGINFO_SHIFT) | DRAVO_VF_SET_VLAN, vlan};
    const int32_t status = DravoVfExchange(hw, msg, 2);
    if (status == DRAVO_SUCCESS && (msg[0] & DRAVO_VT_MSGTYPE_ACK) != 0) return DRAVO_SUCCESS;
    // A refusal returns the raw NACK bit rather than a DRAVO_ERR code, so callers should compare
    // with zero. After a transport failure the bit is merged into the error status.
    return status | static_cast<int32_t>(msg[0] & DRAVO_VT_MSGTYPE_NACK);
}

// Maps a VF's register offset to the PF's offset for that VF. Irregular registers are listed one
// by one, queue registers are computed, and an unknown offset is returned unchanged.
uint32_t dravo_translate_vf_reg(uint32_t reg, uint32_t vf) {
    const uint32_t a = vf;
    switch (reg) {
        case 0x0000: return 0x0300 + 4 * a;
        case 0x0010: return 0x42A4;
        case 0x0100: return 0x0B00 + 4 * a;
        case 0x0104: return 0x0C00 + 4 * a;
        case 0x0108: return 0x0D00 + 4 * a;
        case 0x010C: return 0x0E00 + 4 * a;
        case 0x0110: return 0x0F00 + 4 * a;
        case 0x0114: return 0x4D00 + 4 * a;
        case 0x0140: return 0x4E00 + 4 * a;
        case 0x0200:
        case 0x0204:
        case 0x0208:
        // The four registers stay adjacent within a 64-byte block per VF: 0x0204 for VF 3 gives
        // 0x130C4.
        case 0x020C: return 0x13000 + (reg - 0x0200) + 64 * a;
        case 0x02FC: return 0x4C00 + 4 * a;
        case 0x0300: return 0xEA00 + 4 * a;
        case 0x101C:
        case 0x1020: return reg + 64 * a;
        case 0x1024: return 0xD020 + 64 * a;
        case 0x1034: return 0xD01C + 64 * a;
        case 0x201C: return 0x8300 + 4 * a;
        case 0x2020: return 0x8400 + 8 * a;
        case 0x2024: return 0x8404 + 8 * a;
        default: break;
    }
    uint32_t n = 0, field = 0;
    if (VfQueueReg(reg, 0x1000, kVfRxQueueRegs, n, field)) {
        // Each VF owns four consecutive queues. Receive queues from 64 up live in a second bank:
        // 0x1068 for VF 17 is queue 69, which gives 0xD168.
        const uint32_t q = 4 * a + n;
        return q < 64 ? 0x1000 + 0x40 * q + field : 0xD000 + 0x40 * (q - 64) + field;
    }
    // Transmit queues form a single bank, so no split is needed: 0x2050 for VF 2 is queue 9, field
    // 0x10, at 0x6250.
    if (VfQueueReg(reg, 0x2000, kVfTxQueueRegs, n, field)) return 0x6000 + 0x40 * (4 * a + n) + field;
    return reg;
}
