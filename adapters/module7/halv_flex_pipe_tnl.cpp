// 100G shared code: UDP tunnel ports. The package reserves boost TCAM entries per PF for tunnel
// ports and names them with labels; opening a port writes it into such an entry with an update
// package, closing it writes the entry back as the package had it.
#include <cstring>

#include "halv_flex_pipe.h"
#include "halv_flexpak.h"
#include "halv_osdep.h"

namespace {

// Opens, shares and closes UDP tunnel ports through the table hw->tnl. halv_init_pkg_hints has to
// run first: it empties the table, collects this PF's labels, then ties each one to its boost
// entry, and only entries tied that way can be opened. TnlCreate and TnlDestroy keep a user count
// per port, so an update package goes out for the first open and for the last close, not for those
// between. An open or close changes port and in_use only once the update has succeeded. The
// create, destroy and query entry points hold hw_lock around this work.
constexpr uint32_t kTnlBoostEntrySize = sizeof(halv_boost_tcam_entry);
constexpr uint32_t kTnlSectionHeader = sizeof(halv_boost_tcam_section_hdr);
// The destination-port key and its inverse inside a boost TCAM entry.
constexpr uint32_t kTnlPortKey = 19;
// The 20-byte key starts at entry byte 4 and the inverse key at byte 24. The port follows 15 bytes
// of hash key in each, hence 4 + 15 = 19 and 24 + 15 = 39.
constexpr uint32_t kTnlPortKeyInverse = 39;

// Bounds every walk of tbl by the array's size, whatever count holds.
uint16_t TnlCount(const halv_hw* hw) {
    return hw->tnl.count < HALV_TUNNEL_MAX_ENTRIES ? hw->tnl.count : HALV_TUNNEL_MAX_ENTRIES;
}

// The index of the in-use entry holding port, or -1.
int32_t TnlFindPort(const halv_hw* hw, uint16_t port) {
    for (uint16_t i = 0; i < TnlCount(hw); ++i) {
        const halv_tnl_entry& entry = hw->tnl.tbl[i];
        // A closed entry has port 0, so without the in_use test a lookup of port 0 would match a
        // free entry.
        if (entry.valid != 0 && entry.in_use != 0 && entry.port == port) return i;
    }
    return -1;
}

// A build buffer with the two boost TCAM sections (the parser's and its copy) of count entries
// each; null with *status set on failure.
halv_buf_build* TnlBuildPackage(halv_hw* hw, uint16_t count, uint8_t** first, uint8_t** second, int32_t* status) {
    // On success the caller owns the buffer and must free it; the failure paths below free it
    // themselves.
    halv_buf_build* bld = halv_pkg_buf_alloc(hw);
    if (bld == nullptr) {
        *status = HALV_ERR_NO_MEMORY;
        return nullptr;
    }
    // One entry gives 4 + 88 = 92 bytes, three give 4 + 264 = 268. Both sections have this size
    // and share one 4,096-byte buffer.
    const auto size = static_cast<uint16_t>(kTnlSectionHeader + kTnlBoostEntrySize * count);
    *status = HALV_ERR_MAX_LIMIT;
    if (halv_pkg_buf_reserve_section(bld, 2) != HALV_SUCCESS) {
        halv_pkg_buf_free(hw, bld);
        return nullptr;
    }
    *first = static_cast<uint8_t*>(halv_pkg_buf_alloc_section(bld, HALV_SID_RXPARSER_BOOST_TCAM, size));
    *second = static_cast<uint8_t*>(halv_pkg_buf_alloc_section(bld, HALV_SID_RXPARSER_BOOST_TCAM2, size));
    if (*first == nullptr || *second == nullptr) {
        halv_pkg_buf_free(hw, bld);
        return nullptr;
    }
    (*first)[0] = static_cast<uint8_t>(count);
    (*first)[1] = static_cast<uint8_t>(count >> 8);
    (*second)[0] = (*first)[0];
    (*second)[1] = (*first)[1];
    *status = HALV_SUCCESS;
    return bld;
}

int32_t TnlCreate(halv_hw* hw, uint32_t type, uint16_t port) {
    const int32_t open = TnlFindPort(hw, port);
    // An open port only gains a user and no firmware command is sent. The match is by port alone,
    // so the entry keeps the type it was first opened with.
    if (open >= 0) {
        ++hw->tnl.tbl[open].ref;
        return HALV_SUCCESS;
    }
    halv_tnl_entry* entry = nullptr;
    for (uint16_t i = 0; i < TnlCount(hw) && entry == nullptr; ++i) {
        halv_tnl_entry& candidate = hw->tnl.tbl[i];
        if (candidate.type == type && candidate.valid != 0 && candidate.in_use == 0) entry = &candidate;
    }
    // The package fixes how many entries a type has, so this is the answer once all valid ones of
    // the type are in use.
    if (entry == nullptr) return HALV_ERR_OUT_OF_RANGE;

    uint8_t* first = nullptr;
    uint8_t* second = nullptr;
    int32_t status = HALV_SUCCESS;
    halv_buf_build* bld = TnlBuildPackage(hw, 1, &first, &second, &status);
    if (bld == nullptr) return status;
    uint8_t* boost = first + kTnlSectionHeader;
    // The port is written into a copy, because TnlDestroy later needs boost_entry as the package
    // had it.
    std::memcpy(boost, entry->boost_entry, kTnlBoostEntrySize);
    // Every bit an exact match: the complement in the key, the byte itself in the inverse key.
    for (uint32_t b = 0; b < 2; ++b) {
        // Low byte first. Port 4789 is 0x12B5: byte 19 gets 0x4A and byte 39 gets 0xB5, then byte
        // 20 gets 0xED and byte 40 gets 0x12.
        const auto byte = static_cast<uint8_t>(port >> (8 * b));
        boost[kTnlPortKey + b] = static_cast<uint8_t>(~byte);
        boost[kTnlPortKeyInverse + b] = byte;
    }
    std::memcpy(second + kTnlSectionHeader, boost, kTnlBoostEntrySize);

    status = halv_update_pkg(hw, halv_pkg_buf(bld), 1);
    // The entry is claimed only now, so a failed update leaves it free for another attempt.
    if (status == HALV_SUCCESS) {
        entry->port = port;
        entry->in_use = 1;
        entry->ref = 1;
    }
    halv_pkg_buf_free(hw, bld);
    return status;
}

// With all set, port is ignored and every open port is closed, however many users it has.
int32_t TnlDestroy(halv_hw* hw, uint16_t port, bool all) {
    if (!all) {
        if (TnlCount(hw) == 0) return HALV_ERR_PARAM;
        const int32_t open = TnlFindPort(hw, port);
        // With two or more users only the count drops. The hardware entry is rewritten when the
        // last user closes.
        if (open >= 0 && hw->tnl.tbl[open].ref >= 2) {
            --hw->tnl.tbl[open].ref;
            return HALV_SUCCESS;
        }
    }
    // Used by both the counting loop and the filling loop, so the section is sized for exactly the
    // entries written into it.
    auto selected = [&](const halv_tnl_entry& entry) {
        return entry.valid != 0 && entry.in_use != 0 && (all || entry.port == port);
    };
    uint16_t count = 0;
    for (uint16_t i = 0; i < TnlCount(hw); ++i) count += selected(hw->tnl.tbl[i]) ? 1 : 0;
    // Closing a port that is not open is an error, and so is closing all when none is open.
    if (count == 0) return HALV_ERR_PARAM;

    uint8_t* first = nullptr;
    uint8_t* second = nullptr;
    int32_t status = HALV_SUCCESS;
    halv_buf_build* bld = TnlBuildPackage(hw, count, &first, &second, &status);
    if (bld == nullptr) return status;
    uint32_t written = 0;
    for (uint16_t i = 0; i < TnlCount(hw); ++i) {
        halv_tnl_entry& entry = hw->tnl.tbl[i];
        if (!selected(entry)) continue;
        // The entry as the package has it: its key holds no port.
        const uint32_t at = kTnlSectionHeader + kTnlBoostEntrySize * written++;
        std::memcpy(first + at, entry.boost_entry, kTnlBoostEntrySize);
        std::memcpy(second + at, entry.boost_entry, kTnlBoostEntrySize);
        entry.marked = 1;
    }

    status = halv_update_pkg(hw, halv_pkg_buf(bld), 1);
    // Marks last only for this close: a failed one leaves no mark for a later close to act on.
    for (uint16_t i = 0; i < TnlCount(hw); ++i) {
        halv_tnl_entry& entry = hw->tnl.tbl[i];
        if (entry.marked == 0) continue;
        // After a failed update the entries stay open with their counts, so a later close finds
        // them again.
        if (status == HALV_SUCCESS) {
            entry.port = 0;
            entry.ref = 0;
            entry.in_use = 0;
        }
        entry.marked = 0;
    }
    halv_pkg_buf_free(hw, bld);
    return status;
}

}  // namespace

void halv_add_tunnel_hint(halv_hw* hw, const char* label_name, uint16_t val) {
    if (hw == nullptr || label_name == nullptr || hw->tnl.count >= HALV_TUNNEL_MAX_ENTRIES) return;
    const char pf_digit = static_cast<char>('0' + hw->pf_id);
    uint32_t type = 0;
    // The match proves twelve characters are present, so index 12 is at worst the terminator. The
    // PF is compared as one digit: PF 1 accepts "TNL_VXLAN_PF1".
    if (std::strncmp(label_name, "TNL_VXLAN_PF", 12) == 0 && label_name[12] == pf_digit) {
        type = HALV_TNL_VXLAN;
    } else if (std::strncmp(label_name, "TNL_GENEVE_PF", 13) == 0 && label_name[13] == pf_digit) {
        type = HALV_TNL_GENEVE;
    } else {
        return;
    }
    halv_tnl_entry& entry = hw->tnl.tbl[hw->tnl.count];
    // Starts the slot with valid and in_use clear. It cannot be opened until halv_init_pkg_hints
    // has found its boost entry.
    entry = halv_tnl_entry{};
    entry.type = type;
    entry.boost_addr = val;
    ++hw->tnl.count;
}

void halv_init_pkg_hints(halv_hw* hw, halv_seg* seg) {
    if (hw == nullptr) return;
    // Cleared even when there is no segment, so no entry of an earlier package remains and opens
    // fail with HALV_ERR_OUT_OF_RANGE.
    hw->tnl = halv_tnl_table{};
    if (seg == nullptr) return;
    halv_pkg_enum state{};
    uint16_t value = 0;
    const char* name = halv_enum_labels(seg, HALV_SID_LBL_RXPARSER, &state, &value);
    while (name != nullptr) {
        if (std::strncmp(name, "TNL_", 4) == 0) halv_add_tunnel_hint(hw, name, value);
        // A null segment continues the walk held in state; passing seg again would restart it.
        name = halv_enum_labels(nullptr, HALV_SID_LBL_RXPARSER, &state, &value);
    }
    for (uint16_t i = 0; i < TnlCount(hw); ++i) {
        halv_tnl_entry& entry = hw->tnl.tbl[i];
        halv_boost_tcam_entry* boost = nullptr;
        // A label whose address has no boost entry keeps its slot but stays invalid, and TnlCreate
        // passes over it.
        if (halv_find_boost_entry(seg, entry.boost_addr, &boost) == HALV_SUCCESS && boost != nullptr) {
            entry.boost_entry = boost;
            entry.valid = 1;
        }
    }
}

int32_t halv_create_tunnel(halv_hw* hw, uint32_t type, uint16_t port) {
    if (hw == nullptr) return HALV_ERR_PARAM;
    halv_acquire_lock(&hw->hw_lock);
    const int32_t status = TnlCreate(hw, type, port);
    halv_release_lock(&hw->hw_lock);
    return status;
}

int32_t halv_destroy_tunnel(halv_hw* hw, uint16_t port, bool all) {
    if (hw == nullptr) return HALV_ERR_PARAM;
    halv_acquire_lock(&hw->hw_lock);
    const int32_t status = TnlDestroy(hw, port, all);
    halv_release_lock(&hw->hw_lock);
    return status;
}

int32_t halv_replay_tunnels(halv_hw* hw) {
    if (hw == nullptr) return HALV_ERR_PARAM;
    halv_debug(hw, 1, "%s\n", "halv_replay_tunnels");
    for (uint16_t i = 0; i < TnlCount(hw); ++i) {
        halv_tnl_entry& entry = hw->tnl.tbl[i];
        if (entry.in_use == 0) continue;
        const uint32_t type = entry.type;
        const uint16_t port = entry.port;
        const uint16_t refs = entry.ref;
        // Brings the count to one so that the close really rewrites the entry. With a count of 3,
        // halv_destroy_tunnel would only lower it to 2.
        entry.ref = 1;
        int32_t status = halv_destroy_tunnel(hw, port, false);
        if (status != HALV_SUCCESS) {
            halv_debug(hw, 0x10000, "ERR: 0x%x - destroy tunnel port 0x%x\n", static_cast<uint32_t>(status), port);
            return status;
        }
        status = halv_create_tunnel(hw, type, port);
        if (status != HALV_SUCCESS) {
            halv_debug(hw, 0x10000, "ERR: 0x%x - create tunnel port 0x%x\n", static_cast<uint32_t>(status), port);
            return status;
        }
        // The port may come back in an earlier free entry of the same type, so it is looked up
        // again before its user count is restored. It cannot land in a later one, so the loop does
        // not replay it twice.
        const int32_t reopened = TnlFindPort(hw, port);
        if (reopened >= 0) hw->tnl.tbl[reopened].ref = refs;
    }
    return HALV_SUCCESS;
}

bool halv_get_open_tunnel_port(halv_hw* hw, uint32_t type, uint16_t* port) {
    if (hw == nullptr || port == nullptr) return false;
    bool found = false;
    halv_acquire_lock(&hw->hw_lock);
    for (uint16_t i = 0; i < TnlCount(hw) && !found; ++i) {
        const halv_tnl_entry& entry = hw->tnl.tbl[i];
        // The first match in table order wins. When nothing matches, *port is left untouched.
        if (entry.valid != 0 && entry.in_use != 0 && (type == HALV_TNL_ANY || entry.type == type)) {
            *port = entry.port;
            found = true;
        }
    }
    halv_release_lock(&hw->hw_lock);
    return found;
}

bool halv_tunnel_port_in_use(halv_hw* hw, uint16_t port, uint16_t* index) {
    if (hw == nullptr) return false;
    halv_acquire_lock(&hw->hw_lock);
    const int32_t found = TnlFindPort(hw, port);
    halv_release_lock(&hw->hw_lock);
    if (found < 0) return false;
    if (index != nullptr) *index = static_cast<uint16_t>(found);
    return true;
}

bool halv_tunnel_get_type(halv_hw* hw, uint16_t port, uint32_t* type) {
    if (hw == nullptr || type == nullptr) return false;
    halv_acquire_lock(&hw->hw_lock);
    const int32_t found = TnlFindPort(hw, port);
    // The type is read before the lock is released, because the index is only meaningful while the
    // table cannot change.
    if (found >= 0) *type = hw->tnl.tbl[found].type;
    halv_release_lock(&hw->hw_lock);
    return found >= 0;
}
