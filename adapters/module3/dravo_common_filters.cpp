// The 10G receive filters. Entry 0 of the receive-address table holds the port's own address;
// secondary unicast addresses fill the entries after it, and addresses that find no entry turn on
// unicast promiscuous mode until a later list fits again. Multicast addresses set hash bits in a
// shadow of the multicast table that is written whole.
#include "dravo_common_filters.h"

#include <algorithm>
#include <cstring>

#include "dravo_api.h"
#include "dravo_osdep.h"

namespace {

// Pool membership is one bit per pool in a pair of 32-bit words (MPSAR for addresses, VLVFB for
// VLANs), so 64 is the limit that keeps the shifts and word choices below in range.
constexpr uint32_t kFiltersPools = 64;

// The callers pass their own __func__, so the log line names the routine that was given the bad
// index.
bool FiltersRarInRange(dravo_hw* hw, uint32_t index, const char* caller) {
    if (index < hw->mac.num_rar_entries) return true;
    dravo_debug(caller, "RAR index %d is out of range.\n\n", static_cast<int>(index));
    return false;
}

// Byte 0 of the address lands in the lowest bits: 00:11:22:33:44:55 gives 0x33221100 here and
// 0x5544 from FiltersAddressHigh.
uint32_t FiltersAddressLow(const uint8_t* addr) {
    return static_cast<uint32_t>(addr[0]) | static_cast<uint32_t>(addr[1]) << 8 |
           static_cast<uint32_t>(addr[2]) << 16 | static_cast<uint32_t>(addr[3]) << 24;
}

uint32_t FiltersAddressHigh(const uint8_t* addr) { return static_cast<uint32_t>(addr[4]) | static_cast<uint32_t>(addr[5]) << 8; }

// Writes 0 to both words of entries 1 up to `end` - 1.
void FiltersZeroRars(dravo_hw* hw, uint32_t end) {
    // Starting at 1 spares the port's own address in entry 0; an `end` of 0 or 1 writes nothing.
    for (uint32_t i = 1; i < end; ++i) {
        dravo_wr32(hw, DRAVO_RAL(i), 0);
        dravo_wr32(hw, DRAVO_RAH(i), 0);
    }
}

}  // namespace

// The pool bit is added to whatever pools the entry already has, while the address is replaced.
// With `enable` 0 the address is stored but the entry is left invalid.
int32_t dravo_set_rar_generic(dravo_hw* hw, uint32_t index, uint8_t* addr, uint32_t pool, uint32_t enable) {
    DRAVO_DEBUGFUNC();
    if (!FiltersRarInRange(hw, index, __func__)) return DRAVO_ERR_INVALID_ARGUMENT;
    dravo_set_zonq(hw, index, pool);
    uint32_t high = dravo_rd32(hw, DRAVO_RAH(index));
    // Bits 16 to 30 are kept as read; the old address bytes and the valid bit are dropped, so the
    // valid bit depends on `enable` alone.
    high = (high & 0x7FFF0000) | FiltersAddressHigh(addr);
    if (enable != 0) high |= DRAVO_RAH_AV;
    // The low word goes first, so an entry that was free turns valid only when its whole address
    // is in place.
    dravo_wr32(hw, DRAVO_RAL(index), FiltersAddressLow(addr));
    dravo_wr32(hw, DRAVO_RAH(index), high);
    return 0;
}

int32_t dravo_clear_rar_generic(dravo_hw* hw, uint32_t index) {
    DRAVO_DEBUGFUNC();
    if (!FiltersRarInRange(hw, index, __func__)) return DRAVO_ERR_INVALID_ARGUMENT;
    uint32_t high = dravo_rd32(hw, DRAVO_RAH(index));
    dravo_wr32(hw, DRAVO_RAL(index), 0);
    dravo_wr32(hw, DRAVO_RAH(index), high & 0x7FFF0000);
    // Leaving every pool can in turn ask for the entry to be cleared again; the early return in
    // dravo_clear_zonq_generic for an entry without pools ends that cycle.
    dravo_clear_zonq(hw, index, DRAVO_CLEAR_ZONQ_ALL);
    return 0;
}

// Brings the filters to a known start: one address in entry 0, no secondary or multicast
// addresses, and counters that agree with the registers. The later list updates rely on those
// counters.
int32_t dravo_init_rx_addrs_generic(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    uint8_t* a = hw->mac.addr;
    // A multicast or all-zero hw->mac.addr counts as not set, and is then filled from
    // dravo_get_mac_addr; a usable one is written over entry 0.
    if (dravo_validate_mac_addr(a) != 0) {
        dravo_get_mac_addr(hw, a);
        dravo_debug(__func__, " Keeping Current RAR0 Addr =%.2X %.2X %.2X ", a[0], a[1], a[2]);
        dravo_debug(__func__, "%.2X %.2X %.2X\n", a[3], a[4], a[5]);
    } else {
        dravo_debug(__func__, "Overriding MAC Address in RAR[0]\n");
        dravo_debug(__func__, " New MAC Addr =%.2X %.2X %.2X ", a[0], a[1], a[2]);
        dravo_debug(__func__, "%.2X %.2X %.2X\n", a[3], a[4], a[5]);
        dravo_set_rar(hw, 0, a, 0, DRAVO_RAH_AV);
    }
    // dravo_set_rar was given pool 0, so the membership is removed again here and entry 0 starts
    // in no pool.
    dravo_clear_zonq(hw, 0, DRAVO_CLEAR_ZONQ_ALL);

    hw->addr_ctrl.overflow_promisc = 0;
    // Entry 0 is counted as used, which makes this count also the index of the next entry for a
    // secondary address.
    hw->addr_ctrl.rar_used_count = 1;
    uint32_t entries = hw->mac.num_rar_entries;
    dravo_debug(__func__, "Clearing RAR[1-%d]\n", static_cast<int>(entries - 1));
    FiltersZeroRars(hw, entries);

    hw->addr_ctrl.mta_in_use = 0;
    // Written without DRAVO_MCSTCTRL_MFE, so multicast filtering stays off until a list has put
    // addresses in the table.
    dravo_wr32(hw, DRAVO_MCSTCTRL, static_cast<uint32_t>(hw->mac.mta_filter_type));
    dravo_debug(__func__, " Clearing MTA\n");
    for (uint32_t i = 0; i < hw->mac.mta_reg_count; ++i) dravo_wr32(hw, DRAVO_MTA(i), 0);

    dravo_init_uta_tables(hw);
    return 0;
}

// Takes the next entry in order and never looks for duplicates or gaps. When the table is full the
// address is only counted in overflow_promisc; dravo_update_uc_addr_list_generic compares that
// count before and after to switch promiscuous mode.
void dravo_add_uc_addr(dravo_hw* hw, uint8_t* addr, uint32_t pool) {
    DRAVO_DEBUGFUNC();
    dravo_debug(__func__, " UC Addr = %.2X %.2X %.2X %.2X %.2X %.2X\n", addr[0], addr[1], addr[2], addr[3],
                addr[4], addr[5]);
    if (hw->addr_ctrl.rar_used_count < hw->mac.num_rar_entries) {
        uint32_t rar = hw->addr_ctrl.rar_used_count;
        dravo_set_rar(hw, rar, addr, pool, DRAVO_RAH_AV);
        dravo_debug(__func__, "Added a secondary address to RAR[%d]\n", static_cast<int>(rar));
        hw->addr_ctrl.rar_used_count++;
    } else {
        hw->addr_ctrl.overflow_promisc++;
    }
    dravo_debug(__func__, "dravo_add_uc_addr Complete\n");
}

// Replaces the whole secondary list. `next` is called once per address, and hands back the address
// and its pool while moving the cursor on.
int32_t dravo_update_uc_addr_list_generic(dravo_hw* hw, uint8_t* list, uint32_t count, dravo_mc_addr_itr next) {
    DRAVO_DEBUGFUNC();
    // Both old values must be saved before the reset: one tells whether overflow mode was on, the
    // other how many entries need zeroing.
    uint32_t old_overflow = hw->addr_ctrl.overflow_promisc;
    uint32_t old_used = hw->addr_ctrl.rar_used_count;
    hw->addr_ctrl.rar_used_count = 1;
    hw->addr_ctrl.overflow_promisc = 0;

    dravo_debug(__func__, "Clearing RAR[1-%d]\n", static_cast<int>(old_used));
    // The old count includes entry 0, so a count of 5 zeroes entries 1 to 4.
    FiltersZeroRars(hw, std::min(old_used, hw->mac.num_rar_entries));

    uint8_t* cursor = list;
    for (uint32_t i = 0; i < count; ++i) {
        dravo_debug(__func__, " Adding the secondary addresses:\n");
        uint32_t pool = 0;
        uint8_t* addr = next(hw, &cursor, &pool);
        dravo_add_uc_addr(hw, addr, pool);
    }

    // The promiscuous bit is touched only when overflow starts or ends, and not at all while the
    // user has asked for promiscuous mode, since leaving overflow would otherwise switch off the
    // user's setting.
    if (!hw->addr_ctrl.user_set_promisc) {
        if (old_overflow == 0 && hw->addr_ctrl.overflow_promisc > 0) {
            dravo_debug(__func__, " Entering address overflow promisc mode\n");
            dravo_wr32(hw, DRAVO_FCTRL, dravo_rd32(hw, DRAVO_FCTRL) | DRAVO_FCTRL_UPE);
        } else if (old_overflow > 0 && hw->addr_ctrl.overflow_promisc == 0) {
            dravo_debug(__func__, " Leaving address overflow promisc mode\n");
            dravo_wr32(hw, DRAVO_FCTRL, dravo_rd32(hw, DRAVO_FCTRL) & ~DRAVO_FCTRL_UPE);
        }
    }
    dravo_debug(__func__, "dravo_update_uc_addr_list_generic Complete\n");
    return 0;
}

// Picks 12 bits out of the last two address bytes; the filter type decides which, and must match
// the type written to MCSTCTRL. For type 0, bytes 0x12 and 0x34 give 0x1 | 0x340 = 0x341. An
// unknown type yields 0, which is also a valid vector.
int32_t dravo_mta_vector(dravo_hw* hw, uint8_t* addr) {
    uint32_t b4 = addr[4], b5 = addr[5], vector;
    switch (hw->mac.mta_filter_type) {
    case 0: vector = (b4 >> 4) | (b5 << 4); break;
    case 1: vector = (b4 >> 3) | (b5 << 5); break;
    case 2: vector = (b4 >> 2) | (b5 << 6); break;
    case 3: vector = b4 | (b5 << 8); break;
    default:
        dravo_debug(__func__, "MC filter type param set incorrectly\n");
        return 0;
    }
    return static_cast<int32_t>(vector & 0xFFF);
}

// Changes the shadow only; the hardware sees it when dravo_update_mc_addr_list_generic writes the
// table. mta_in_use counts addresses, not bits, so two that hash alike count twice.
void dravo_set_mta(dravo_hw* hw, uint8_t* addr) {
    DRAVO_DEBUGFUNC();
    hw->addr_ctrl.mta_in_use++;
    uint32_t vector = static_cast<uint32_t>(dravo_mta_vector(hw, addr));
    dravo_debug(__func__, " bit-vector = 0x%03X\n", vector);
    // The upper 7 bits select one of 128 words and the lower 5 the bit in it: 0x341 sets bit 1 of
    // word 26.
    hw->mac.mta_copy[(vector >> 5) & 0x7F] |= 1u << (vector & 31);
}

int32_t dravo_update_mc_addr_list_generic(dravo_hw* hw, uint8_t* list, uint32_t count, dravo_mc_addr_itr next,
                                          bool clear) {
    DRAVO_DEBUGFUNC();
    hw->addr_ctrl.num_mc_addrs = count;
    // The count restarts even when `clear` is false and the shadow keeps its earlier bits, so it
    // covers just the addresses of this call.
    hw->addr_ctrl.mta_in_use = 0;
    if (clear) {
        dravo_debug(__func__, " Clearing MTA\n");
        std::memset(hw->mac.mta_copy, 0, sizeof(hw->mac.mta_copy));
    }
    uint8_t* cursor = list;
    for (uint32_t i = 0; i < count; ++i) {
        dravo_debug(__func__, " Adding the multicast addresses:\n");
        uint32_t pool = 0;
        dravo_set_mta(hw, next(hw, &cursor, &pool));
    }
    // The shadow holds 128 words; a larger register count would read past it.
    constexpr uint32_t kShadowWords = sizeof(hw->mac.mta_copy) / sizeof(hw->mac.mta_copy[0]);
    uint32_t words = std::min(hw->mac.mta_reg_count, kShadowWords);
    for (uint32_t i = 0; i < words; ++i) dravo_wr32(hw, DRAVO_MTA(i), hw->mac.mta_copy[i]);
    // With an empty list the control register is left as it was.
    if (hw->addr_ctrl.mta_in_use > 0)
        dravo_wr32(hw, DRAVO_MCSTCTRL, static_cast<uint32_t>(hw->mac.mta_filter_type) | DRAVO_MCSTCTRL_MFE);
    dravo_debug(__func__, "dravo_update_mc_addr_list_generic Complete\n");
    return 0;
}

// Acts only if the last list update counted an address. The register is written whole, so the
// filter type has to be supplied again along with the enable bit.
int32_t dravo_enable_mc_generic(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    if (hw->addr_ctrl.mta_in_use > 0)
        dravo_wr32(hw, DRAVO_MCSTCTRL, static_cast<uint32_t>(hw->mac.mta_filter_type) | DRAVO_MCSTCTRL_MFE);
    return 0;
}

int32_t dravo_disable_mc_generic(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    if (hw->addr_ctrl.mta_in_use > 0) dravo_wr32(hw, DRAVO_MCSTCTRL, static_cast<uint32_t>(hw->mac.mta_filter_type));
    return 0;
}

int32_t dravo_validate_mac_addr(uint8_t* addr) {
    DRAVO_DEBUGFUNC();
    // The lowest bit of the first byte marks a group address, so this also rejects the broadcast
    // address.
    if (addr[0] & 1) {
        dravo_debug(__func__, "MAC address is multicast\n");
        return DRAVO_ERR_INVALID_MAC_ADDR;
    }
    if (std::all_of(addr, addr + 6, [](uint8_t b) { return b == 0; })) {
        dravo_debug(__func__, "MAC address is all zeros\n");
        return DRAVO_ERR_INVALID_MAC_ADDR;
    }
    return 0;
}

// Adds an address to a pool, sharing the entry if the address is already present. Success returns
// the entry's index, not 0, so a nonzero result is not in itself a failure.
int32_t dravo_insert_mac_addr_generic(dravo_hw* hw, uint8_t* addr, uint32_t pool) {
    DRAVO_DEBUGFUNC();
    const uint32_t entries = hw->mac.num_rar_entries;
    const uint32_t high_water = hw->mac.next_free_rar;
    const uint32_t want_high = FiltersAddressHigh(addr), want_low = FiltersAddressLow(addr);
    uint32_t first_free = entries;  // none yet
    uint32_t rar = 0;
    // The search covers entries below next_free_rar and remembers the first gap, but goes on past
    // it because the address may sit in a later entry. The low word is read only when the high one
    // matches.
    for (; rar < high_water; ++rar) {
        uint32_t high = dravo_rd32(hw, DRAVO_RAH(rar));
        if (!(high & DRAVO_RAH_AV)) {
            if (first_free == entries) first_free = rar;
            continue;
        }
        if ((high & 0xFFFF) == want_high && dravo_rd32(hw, DRAVO_RAL(rar)) == want_low) break;
    }

    if (rar < high_water) {
        dravo_set_zonq(hw, rar, pool);
    } else if (first_free != entries) {
        // Gaps are reused before the table grows. With next_free_rar 3 and entry 1 invalid, a new
        // address goes to entry 1 and the mark stays 3; without a gap it goes to entry 3 and the
        // mark becomes 4.
        rar = first_free;
        dravo_set_rar(hw, rar, addr, pool, DRAVO_RAH_AV);
    } else if (rar < entries) {
        dravo_set_rar(hw, rar, addr, pool, DRAVO_RAH_AV);
        hw->mac.next_free_rar++;
    } else {
        return DRAVO_ERR_INVALID_MAC_ADDR;
    }

    // Entry 0 is kept out of pool 0, even if pool 0 is the one just asked for.
    if (rar == 0) dravo_clear_zonq(hw, 0, 0);
    return static_cast<int32_t>(rar);
}

int32_t dravo_set_zonq_generic(dravo_hw* hw, uint32_t rar, uint32_t pool) {
    DRAVO_DEBUGFUNC();
    if (!FiltersRarInRange(hw, rar, __func__)) return DRAVO_ERR_INVALID_ARGUMENT;
    if (pool >= kFiltersPools) return DRAVO_ERR_PARAM;
    // Pools 0 to 31 are in the low word and 32 to 63 in the high one: pool 40 is bit 8 of the high
    // word. The read and OR keep the entry's other pools.
    uint32_t reg = pool < 32 ? DRAVO_MPSAR_LO(rar) : DRAVO_MPSAR_HI(rar);
    dravo_wr32(hw, reg, dravo_rd32(hw, reg) | 1u << (pool % 32));
    return 0;
}

// Removes one pool, or all of them with DRAVO_CLEAR_ZONQ_ALL, and frees the entry once none is
// left. `lo` and `hi` are kept in step with the registers because that last test uses them.
int32_t dravo_clear_zonq_generic(dravo_hw* hw, uint32_t rar, uint32_t pool) {
    DRAVO_DEBUGFUNC();
    if (!FiltersRarInRange(hw, rar, __func__)) return DRAVO_ERR_INVALID_ARGUMENT;
    if (pool != DRAVO_CLEAR_ZONQ_ALL && pool >= kFiltersPools) return DRAVO_ERR_PARAM;
    uint32_t lo = dravo_rd32(hw, DRAVO_MPSAR_LO(rar));
    uint32_t hi = dravo_rd32(hw, DRAVO_MPSAR_HI(rar));
    // An entry already in no pool is left alone, which also stops the mutual calls between this
    // routine and the clearing of an entry.
    if (lo == 0 && hi == 0) return 0;

    if (pool == DRAVO_CLEAR_ZONQ_ALL) {
        if (lo != 0) {
            dravo_wr32(hw, DRAVO_MPSAR_LO(rar), 0);
            lo = 0;
        }
        if (hi != 0) {
            dravo_wr32(hw, DRAVO_MPSAR_HI(rar), 0);
            hi = 0;
        }
    } else if (pool < 32) {
        lo &= ~(1u << pool);
        dravo_wr32(hw, DRAVO_MPSAR_LO(rar), lo);
    } else {
        hi &= ~(1u << (pool - 32));
        dravo_wr32(hw, DRAVO_MPSAR_HI(rar), hi);
    }

    // An entry in no pool receives nothing: free it, except the port's own and the SAN address.
    if (lo == 0 && hi == 0 && rar != 0 && rar != hw->mac.san_rar_index) dravo_clear_rar(hw, rar);
    return 0;
}

// Overwrites both words instead of adding a bit, so the SAN address entry ends up in exactly this
// one pool.
int32_t dravo_set_zonq_san_mac_generic(dravo_hw* hw, uint32_t pool) {
    DRAVO_DEBUGFUNC();
    if (pool >= kFiltersPools) return DRAVO_ERR_PARAM;
    uint32_t rar = hw->mac.san_rar_index;
    if (pool < 32) {
        dravo_wr32(hw, DRAVO_MPSAR_LO(rar), 1u << pool);
        dravo_wr32(hw, DRAVO_MPSAR_HI(rar), 0);
    } else {
        dravo_wr32(hw, DRAVO_MPSAR_LO(rar), 0);
        dravo_wr32(hw, DRAVO_MPSAR_HI(rar), 1u << (pool - 32));
    }
    return 0;
}

int32_t dravo_init_uta_tables_generic(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    dravo_debug(__func__, " Clearing UTA\n");
    for (uint32_t i = 0; i < DRAVO_UTA_COUNT; ++i) dravo_wr32(hw, DRAVO_UTA(i), 0);
    return 0;
}

// Returns the slot that holds the VLAN, else an empty one, else DRAVO_ERR_NO_SPACE. Slot 0 is
// reserved for VLAN 0, which lets 0 stand for "no empty slot seen". With `bypass` an empty slot is
// not offered, so only an existing match succeeds.
int32_t dravo_find_vlvf_slot(dravo_hw* hw, uint32_t vlan, bool bypass) {
    if (vlan == 0) return 0;
    int32_t first_free = 0;
    // The scan runs from slot 63 down to 1 and does not stop at an empty slot, since the VLAN may
    // be in a lower one and must not get a second slot.
    for (uint32_t slot = DRAVO_VLVF_ENTRIES - 1; slot > 0; --slot) {
        uint32_t value = dravo_rd32(hw, DRAVO_VLVF(slot));
        if (value == (vlan | DRAVO_VLVF_VIEN)) return static_cast<int32_t>(slot);
        if (value == 0 && first_free == 0 && !bypass) first_free = static_cast<int32_t>(slot);
    }
    if (first_free != 0) return first_free;
    if (!bypass) dravo_debug(__func__, "No space in VLVF.\n\n");
    return DRAVO_ERR_NO_SPACE;
}

// `vfta` is the filter word with the change already made, and *vfta_delta is nonzero while that
// change is still to be written. Setting it to 0 tells the caller to leave the VLAN's filter bit
// alone. Without virtualization enabled nothing is done and 0 is returned.
int32_t dravo_set_vlvf_generic(dravo_hw* hw, uint32_t vlan, uint32_t pool, bool on, uint32_t* vfta_delta,
                               uint32_t vfta, bool bypass) {
    DRAVO_DEBUGFUNC();
    if (vlan > 4095 || pool >= kFiltersPools) return DRAVO_ERR_PARAM;
    if (!(dravo_rd32(hw, DRAVO_VT_CTL) & DRAVO_VT_CTL_VT_ENABLE)) return 0;

    int32_t found = dravo_find_vlvf_slot(hw, vlan, bypass);
    if (found < 0) return found;
    uint32_t slot = static_cast<uint32_t>(found);
    uint32_t half = pool / 32;
    uint32_t bits = dravo_rd32(hw, DRAVO_VLVFB(slot, half));
    uint32_t bit = 1u << (pool % 32);

    if (on) {
        bits |= bit;
    } else {
        bits &= ~bit;
        // The slot is given up only when the other 32 pools are absent too; `1 - half` selects
        // their word.
        if (bits == 0 && dravo_rd32(hw, DRAVO_VLVFB(slot, 1 - half)) == 0) {
            // The last pool left the VLAN: the filter bit goes first, then the slot.
            if (vfta_delta != nullptr && *vfta_delta != 0) dravo_wr32(hw, DRAVO_VFTA(vlan / 32), vfta);
            dravo_wr32(hw, DRAVO_VLVF(slot), 0);
            dravo_wr32(hw, DRAVO_VLVFB(slot, half), 0);
            return 0;
        }
        // Other pools still use the VLAN: its filter bit stays.
        if (vfta_delta != nullptr) *vfta_delta = 0;
    }
    // The pool bits are in place before the slot is marked in use.
    dravo_wr32(hw, DRAVO_VLVFB(slot, half), bits);
    dravo_wr32(hw, DRAVO_VLVF(slot), vlan | DRAVO_VLVF_VIEN);
    return 0;
}

int32_t dravo_set_vfta_generic(dravo_hw* hw, uint32_t vlan, uint32_t pool, bool on, bool bypass) {
    DRAVO_DEBUGFUNC();
    if (vlan > 4095 || pool >= kFiltersPools) return DRAVO_ERR_PARAM;
    uint32_t reg = vlan / 32;
    uint32_t bit = 1u << (vlan & 31);
    uint32_t vfta = dravo_rd32(hw, DRAVO_VFTA(reg));
    // Nonzero only if the bit really has to change, so the XOR flips it the right way and a
    // repeated request writes nothing. VLAN 100 is bit 4 of word 3.
    uint32_t delta = (on ? ~vfta : vfta) & bit;
    vfta ^= delta;

    int32_t status = dravo_set_vlvf_generic(hw, vlan, pool, on, &delta, vfta, bypass);
    // With `bypass` a missing or unavailable slot does not stop the filter bit from being updated.
    if (status != 0 && !bypass) return status;
    if (delta != 0) dravo_wr32(hw, DRAVO_VFTA(reg), vfta);
    return 0;
}

// Drops both the VLAN filter bits and all 64 pool slots, slot 0 included, so neither table refers
// to a VLAN the other has lost.
int32_t dravo_clear_vfta_generic(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    for (uint32_t i = 0; i < hw->mac.vft_size; ++i) dravo_wr32(hw, DRAVO_VFTA(i), 0);
    for (uint32_t s = 0; s < DRAVO_VLVF_ENTRIES; ++s) {
        dravo_wr32(hw, DRAVO_VLVF(s), 0);
        dravo_wr32(hw, DRAVO_VLVFB(s, 0), 0);
        dravo_wr32(hw, DRAVO_VLVFB(s, 1), 0);
    }
    return 0;
}

namespace {

// Sets or clears one bit of the VF's anti-spoofing register; the first generation has none.
void FiltersSetSpoofBit(dravo_hw* hw, bool enable, int32_t vf, uint32_t shift) {
    // A negative VF number is ignored without an error.
    if (hw->mac.type == 1 || vf < 0) return;
    uint32_t v = static_cast<uint32_t>(vf);
    // Eight VFs share a register: VF 10 uses the second one, with bit 2 for a shift of 0 and bit
    // 10 for a shift of 8.
    uint32_t bit = 1u << (v % 8 + shift);
    uint32_t value = dravo_rd32(hw, DRAVO_SPOOF(v));
    dravo_wr32(hw, DRAVO_SPOOF(v), enable ? value | bit : value & ~bit);
}

}  // namespace

// The MAC checks occupy bits 0 to 7 of the shared register, hence the shift of 0.
void dravo_set_mac_anti_spoofing(dravo_hw* hw, bool enable, int32_t vf) {
    DRAVO_DEBUGFUNC();
    FiltersSetSpoofBit(hw, enable, vf, 0);
}

// The VLAN checks occupy bits 8 to 15, so each VF's two settings can be changed independently.
void dravo_set_vlan_anti_spoofing(dravo_hw* hw, bool enable, int32_t vf) {
    DRAVO_DEBUGFUNC();
    FiltersSetSpoofBit(hw, enable, vf, 8);
}
