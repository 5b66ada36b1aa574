// 100G shared code: the device and function capabilities lists and their parsing, printing and minimal set.
#include "halv_common.h"

#include <algorithm>
#include <cstring>

#include "halv_adminq_cmd.h"
#include "halv_controlq.h"
#include "halv_osdep.h"

// ---- device and function capabilities ----

namespace {

// The size is passed to the admin queue as a 16-bit length, so it has to stay below 65536.
constexpr uint32_t kCapsBufferSize = 4096;
// The division rounds down, so a list of at most this many elements lies wholly inside the buffer.
// ListCaps refuses any larger count, and the parse loops rely on that because they do no bounds
// check of their own.
constexpr uint32_t kCapsMaxElements = kCapsBufferSize / sizeof(halv_aqc_list_caps_elem);
// Serves both as the function count above which maxtc is replaced and as the value that replaces
// it.
constexpr uint32_t kReducedMaxTc = 4;
// GuaranteedVsis divides this total evenly among the valid functions.
constexpr uint32_t kMaxVsi = 768;

// Where a capability field's value comes from, and how the element's word becomes the value.
enum class CapWord : uint8_t { Number, LogicalId, PhysId, One };
// IsOne and NonZero differ for values above 1: a raw word of 2 gives 0 under IsOne and 1 under
// NonZero. Bit picks one bit, and Whole passes the word through unchanged.
enum class CapConv : uint8_t { Whole, IsOne, NonZero, Bit };

// One field an ID stores and the debug line it logs after it (null: none). An ID whose effect is
// more than storing fields has a handler instead. Rows of one ID follow each other, in the order
// of their lines, and the table is sorted by ID.
template <typename Caps>
struct CapRow {
    uint16_t id;
    CapWord word;
    CapConv conv;
    // Read only when conv is Bit; the other conversions ignore it.
    uint8_t bit;
    // A field row sets exactly one of u32 and u8, and ApplyCapRows picks the store width by
    // testing u32 first. A handler row leaves both null and must never reach that store.
    uint32_t Caps::*u32;
    uint8_t Caps::*u8;
    // The format receives the prefix and then the value. A text without a second conversion, as in
    // the update_pending rows, simply leaves the value unprinted.
    const char* text;
    // When this is set, the word, conversion, field and text of the row are ignored; the handler
    // does its own storing and logging.
    void (*handler)(halv_hw* hw, Caps* caps, const halv_aqc_list_caps_elem& e, const char* prefix);
};

// The two CapField overloads are chosen by the type of the member pointer, so a table row need not
// state whether its field is 32 or 8 bits wide. Changing a field's width in the struct moves its
// rows to the other overload without an edit here.
template <typename Caps>
constexpr CapRow<Caps> CapField(uint16_t id, CapWord word, uint32_t Caps::*field, const char* text,
                                CapConv conv = CapConv::Whole, uint8_t bit = 0) {
    return {id, word, conv, bit, field, nullptr, text, nullptr};
}
template <typename Caps>
constexpr CapRow<Caps> CapField(uint16_t id, CapWord word, uint8_t Caps::*field, const char* text,
                                CapConv conv = CapConv::Whole, uint8_t bit = 0) {
    return {id, word, conv, bit, nullptr, field, text, nullptr};
}
template <typename Caps>
constexpr CapRow<Caps> CapHandler(uint16_t id,
                                  void (*handler)(halv_hw*, Caps*, const halv_aqc_list_caps_elem&, const char*)) {
    return {id, CapWord::Number, CapConv::Whole, 0, nullptr, nullptr, nullptr, handler};
}

// Equal neighbours pass, since one ID may own several rows; only a step down fails. Being
// constexpr, the check runs inside the static_asserts that follow the tables and costs nothing at
// run time.
template <typename Caps, size_t N>
constexpr bool CapRowsSorted(const CapRow<Caps> (&rows)[N]) {
    for (size_t i = 1; i < N; ++i) {
        if (rows[i].id < rows[i - 1].id) return false;
    }
    return true;
}

// Copying the bytes instead of casting the pointer avoids any demand on the alignment of p, which
// points into a raw byte buffer. The caller must have a whole element's worth of bytes there.
halv_aqc_list_caps_elem ReadCapElement(const uint8_t* p) {
    halv_aqc_list_caps_elem e;
    std::memcpy(&e, p, sizeof(e));
    return e;
}

// Selects the source word first and converts it second. With number = 0x28 the four rows of ID
// 0x0080 give 0 for bit 0, 0 for bit 1, 1 for bit 3 and 1 for bit 5. The One source ignores the
// element and yields 1, so the mere presence of the ID sets the field.
uint32_t CapValue(const CapWord word, const CapConv conv, uint8_t bit, const halv_aqc_list_caps_elem& e) {
    const uint32_t raw = word == CapWord::Number      ? e.number
                         : word == CapWord::LogicalId ? e.logical_id
                         : word == CapWord::PhysId    ? e.phys_id
                                                      : 1u;
    switch (conv) {
        case CapConv::IsOne:
            return raw == 1 ? 1u : 0u;
        case CapConv::NonZero:
            return raw != 0 ? 1u : 0u;
        case CapConv::Bit:
            return (raw >> bit) & 1u;
        case CapConv::Whole:
            break;
    }
    return raw;
}

// Applies the rows of the element's ID; false when the table has none.
template <typename Caps, size_t N>
bool ApplyCapRows(const CapRow<Caps> (&rows)[N], halv_hw* hw, Caps* caps, const halv_aqc_list_caps_elem& e,
                  const char* prefix) {
    // The binary search finds the first row whose ID is not below the element's, which is right
    // only because the table is sorted.
    const CapRow<Caps>* row =
        std::lower_bound(rows, rows + N, e.cap, [](const CapRow<Caps>& r, uint16_t id) { return r.id < id; });
    // The search may stop at the end or on a larger ID, and both mean the ID is absent. In the
    // common table, for example, 0x0003 stops at the row of 0x0004 and gives false.
    if (row == rows + N || row->id != e.cap) return false;
    // Walks every row of the ID in table order, so one element can fill several fields. ID 0x0049
    // first sets update_pending_nvm through a field row and then stores its word pairs through a
    // handler row.
    for (; row != rows + N && row->id == e.cap; ++row) {
        if (row->handler != nullptr) {
            row->handler(hw, caps, e, prefix);
            continue;
        }
        const uint32_t value = CapValue(row->word, row->conv, row->bit, e);
        if (row->u32 != nullptr) {
            caps->*row->u32 = value;
        } else {
            // A byte-wide field keeps the low eight bits of the value, while the debug line below
            // receives the value at full width.
            caps->*row->u8 = static_cast<uint8_t>(value);
        }
        if (row->text != nullptr) halv_debug(hw, 0x2, row->text, prefix, value);
    }
    return true;
}

// The NVM word pairs of elements 0x0048/0x0049: addresses in the low halves, values in the high.
void ParseNvmWords(halv_hw* hw, halv_hw_common_caps* caps, const halv_aqc_list_caps_elem& e, const char* prefix) {
    // The three element words become indexes 0, 1 and 2 in this order. IDs 0x0048 and 0x0049 write
    // the same arrays, so if a list holds both, the later element's pairs remain.
    const uint32_t words[3] = {e.number, e.logical_id, e.phys_id};
    for (uint32_t i = 0; i < 3; ++i) {
        // A word of 0x12340056 is split into address 0x0056 and value 0x1234.
        caps->nvm_word_address[i] = static_cast<uint16_t>(words[i]);
        caps->nvm_value[i] = static_cast<uint16_t>(words[i] >> 16);
        halv_debug(hw, 0x2, "%s: nvm_word_address = 0x%04X\n", prefix, caps->nvm_word_address[i]);
        halv_debug(hw, 0x2, "%s: nvm_value = 0x%04X\n", prefix, caps->nvm_value[i]);
    }
}

// Each element describes one pin, with phys_id as its index, so the array and the count build up
// over the whole list and depend on the caps having been zeroed beforehand.
void LedPin(halv_hw* hw, halv_hw_common_caps* caps, const halv_aqc_list_caps_elem& e, const char* prefix) {
    // phys_id comes from the firmware and is used as an array index, so an index past the array is
    // dropped. The element still counts as recognised, because ApplyCapRows reports a match on the
    // ID alone.
    if (e.phys_id < sizeof(caps->led)) {
        caps->led[e.phys_id] = 1;
        caps->led_pin_num++;
        halv_debug(hw, 0x2, "%s: led[%d] = 1\n", prefix, e.phys_id);
    }
}

// Works like LedPin on the sdp array: the count rises by one for each in-range element, and an
// out-of-range index leaves both array and count untouched.
void SdpPin(halv_hw* hw, halv_hw_common_caps* caps, const halv_aqc_list_caps_elem& e, const char* prefix) {
    if (e.phys_id < sizeof(caps->sdp)) {
        caps->sdp[e.phys_id] = 1;
        caps->sdp_pin_num++;
        halv_debug(hw, 0x2, "%s: sdp[%d] = 1\n", prefix, e.phys_id);
    }
}

void WriteCsrProtection(halv_hw* hw, halv_hw_common_caps* caps, const halv_aqc_list_caps_elem& e, const char* prefix) {
    // logical_id must be widened before the shift, because shifting a 32-bit value by 32 is
    // undefined. With logical_id = 1 and number = 2 the result is 0x100000002.
    caps->wr_csr_prot = uint64_t{e.logical_id} << 32 | e.number;
    halv_debug(hw, 0x2, "%s: wr_csr_prot = 0x%llX\n", prefix, static_cast<unsigned long long>(caps->wr_csr_prot));
}

// IDs 0x0081-0x0084: the images of the external topology devices.
void ExternalImage(halv_hw* hw, halv_hw_common_caps* caps, const halv_aqc_list_caps_elem& e, const char* prefix) {
    // The ID itself selects the slot: 0x0081 gives 0 and 0x0084 gives 3. No range check is needed
    // as long as the table registers this handler for those four IDs only; a row with another ID
    // would index elsewhere in the arrays.
    const uint32_t k = e.cap - 0x0081u;
    caps->ext_topo_dev_img_ver_high[k] = e.number;
    caps->ext_topo_dev_img_ver_low[k] = e.logical_id;
    // phys_id packs three values: bits 8 to 15 are the part number, bit 0 is load enable and bit 1
    // is program enable. For example, 0x0503 gives part number 5 with both enables set.
    caps->ext_topo_dev_img_part_num[k] = static_cast<uint8_t>(e.phys_id >> 8);
    caps->ext_topo_dev_img_load_en[k] = static_cast<uint8_t>(e.phys_id & 1);
    caps->ext_topo_dev_img_prog_en[k] = static_cast<uint8_t>((e.phys_id >> 1) & 1);
    halv_debug(hw, 0x2, "%s: ext_topo_dev_img_ver_high[%d] = %d\n", prefix, k, e.number);
    halv_debug(hw, 0x2, "%s: ext_topo_dev_img_ver_low[%d] = %d\n", prefix, k, e.logical_id);
    halv_debug(hw, 0x2, "%s: ext_topo_dev_img_part_num[%d] = %d\n", prefix, k, caps->ext_topo_dev_img_part_num[k]);
    halv_debug(hw, 0x2, "%s: ext_topo_dev_img_load_en[%d] = %d\n", prefix, k, caps->ext_topo_dev_img_load_en[k]);
    halv_debug(hw, 0x2, "%s: ext_topo_dev_img_prog_en[%d] = %d\n", prefix, k, caps->ext_topo_dev_img_prog_en[k]);
}

using CommonCaps = halv_hw_common_caps;
// Short names for the word sources, which keep the table rows below on one line where possible.
constexpr CapWord kCapNumber = CapWord::Number;
constexpr CapWord kCapLogical = CapWord::LogicalId;
constexpr CapWord kCapPhysical = CapWord::PhysId;
constexpr CapWord kCapSet = CapWord::One;

// The IDs both lists share.
constexpr CapRow<CommonCaps> kCommonCaps[] = {
    CapField(0x0001, kCapNumber, &CommonCaps::switching_mode, "%s: switching_mode = %d\n"),
    CapField(0x0002, kCapNumber, &CommonCaps::mgmt_mode, "%s: mgmt_mode = %d\n"),
    CapField(0x0002, kCapLogical, &CommonCaps::mgmt_protocols_mctp, "%s: mgmt_protocols_mctp = %d\n"),
    CapField(0x0004, kCapNumber, &CommonCaps::os2bmc, "%s: os2bmc = %d\n"),
    CapField(0x0005, kCapNumber, &CommonCaps::valid_functions, "%s: valid_functions (bitmap) = %d\n"),
    CapField(0x0008, kCapNumber, &CommonCaps::num_wol_proxy_fltr, "%s: num_wol_proxy_fltr = %d\n"),
    CapField(0x0008, kCapLogical, &CommonCaps::wol_proxy_vsi_seid, "%s: wol_proxy_vsi_seid = %d\n"),
    CapField(0x0008, kCapPhysical, &CommonCaps::apm_wol_support, "%s: apm_wol_support = %d\n", CapConv::Bit, 0),
    CapField(0x0008, kCapPhysical, &CommonCaps::wol_flag_b1, nullptr, CapConv::Bit, 1),
    CapField(0x0008, kCapPhysical, &CommonCaps::wol_flag_b2, nullptr, CapConv::Bit, 2),
    CapField(0x0015, kCapNumber, &CommonCaps::evb_802_1_qbg, "%s: evb_802_1_qbg = %d\n", CapConv::IsOne),
    CapField(0x0016, kCapNumber, &CommonCaps::evb_802_1_qbh, "%s: evb_802_1_qbh = %d\n", CapConv::IsOne),
    CapField(0x0018, kCapNumber, &CommonCaps::dcb, "%s: dcb = %d\n", CapConv::IsOne),
    CapField(0x0018, kCapLogical, &CommonCaps::active_tc_bitmap, "%s: active_tc_bitmap = %d\n"),
    CapField(0x0018, kCapPhysical, &CommonCaps::maxtc, "%s: maxtc = %d\n"),
    CapField(0x0022, kCapNumber, &CommonCaps::iscsi, "%s: iscsi = %d\n", CapConv::IsOne),
    CapField(0x0040, kCapNumber, &CommonCaps::rss_table_size, "%s: rss_table_size = %d\n"),
    CapField(0x0040, kCapLogical, &CommonCaps::rss_table_entry_width, "%s: rss_table_entry_width = %d\n"),
    CapField(0x0041, kCapNumber, &CommonCaps::num_rxq, "%s: num_rxq = %d\n"),
    CapField(0x0041, kCapPhysical, &CommonCaps::rxq_first_id, "%s: rxq_first_id = %d\n"),
    CapField(0x0042, kCapNumber, &CommonCaps::num_txq, "%s: num_txq = %d\n"),
    CapField(0x0042, kCapPhysical, &CommonCaps::txq_first_id, "%s: txq_first_id = %d\n"),
    CapField(0x0043, kCapNumber, &CommonCaps::num_msix_vectors, "%s: num_msix_vectors = %d\n"),
    CapField(0x0043, kCapPhysical, &CommonCaps::msix_vector_first_id, "%s: msix_vector_first_id = %d\n"),
    CapField(0x0047, kCapNumber, &CommonCaps::max_mtu, "%s: max_mtu = %d\n"),
    CapHandler<CommonCaps>(0x0048, ParseNvmWords),
    CapField(0x0049, kCapSet, &CommonCaps::update_pending_nvm, "%s: update_pending_nvm\n"),
    CapHandler<CommonCaps>(0x0049, ParseNvmWords),
    CapField(0x004A, kCapNumber, &CommonCaps::orom_ver, "%s: orom_ver = 0x%08X\n"),
    CapField(0x004B, kCapSet, &CommonCaps::update_pending_orom, "%s: update_pending_orom\n"),
    CapField(0x004B, kCapNumber, &CommonCaps::orom_ver, "%s: orom_ver = 0x%08X\n"),
    CapField(0x004C, kCapNumber, &CommonCaps::base_release_ver_major, "%s: base_release_ver_major = 0x%08X\n"),
    CapField(0x004C, kCapLogical, &CommonCaps::base_release_ver_type, "%s: base_release_ver_type = 0x%08X\n"),
    CapField(0x004C, kCapPhysical, &CommonCaps::base_release_ver_iana, "%s: base_release_ver_iana = 0x%08X\n"),
    CapField(0x004D, kCapSet, &CommonCaps::update_pending_netlist, "%s: update_pending_netlist\n"),
    CapField(0x004D, kCapNumber, &CommonCaps::base_release_ver_major, "%s: base_release_ver_major = 0x%08X\n"),
    CapField(0x004D, kCapLogical, &CommonCaps::base_release_ver_type, "%s: base_release_ver_type = 0x%08X\n"),
    CapField(0x004D, kCapPhysical, &CommonCaps::base_release_ver_iana, "%s: base_release_ver_iana = 0x%08X\n"),
    CapHandler<CommonCaps>(0x0061, LedPin),
    CapHandler<CommonCaps>(0x0062, SdpPin),
    CapHandler<CommonCaps>(0x0064, WriteCsrProtection),
    CapField(0x0070, kCapNumber, &CommonCaps::inline_ipsec, "%s: inline_ipsec = %d\n", CapConv::IsOne),
    CapField(0x0076, kCapNumber, &CommonCaps::pcie_reset_avoidance, "%s: pcie_reset_avoidance = %d\n",
             CapConv::NonZero),
    CapField(0x0077, kCapNumber, &CommonCaps::reset_restrict_support, "%s: reset_restrict_support = %d\n",
             CapConv::IsOne),
    CapField(0x0080, kCapNumber, &CommonCaps::sec_rev_disabled, "%s: sec_rev_disabled = %d\n", CapConv::Bit, 0),
    CapField(0x0080, kCapNumber, &CommonCaps::update_disabled, "%s: update_disabled = %d\n", CapConv::Bit, 1),
    CapField(0x0080, kCapNumber, &CommonCaps::nvm_unified_update, "%s: nvm_unified_update = %d\n", CapConv::Bit, 3),
    CapField(0x0080, kCapNumber, &CommonCaps::netlist_auth, "%s: netlist_auth = %d\n", CapConv::Bit, 5),
    CapHandler<CommonCaps>(0x0081, ExternalImage),
    CapHandler<CommonCaps>(0x0082, ExternalImage),
    CapHandler<CommonCaps>(0x0083, ExternalImage),
    CapHandler<CommonCaps>(0x0084, ExternalImage),
    CapField(0x0085, kCapNumber, &CommonCaps::cap85_ena, nullptr, CapConv::IsOne),
    CapField(0x0090, kCapNumber, &CommonCaps::orom_recovery_update, "%s: orom_recovery_update = %d\n", CapConv::IsOne),
    CapField(0x00F2, kCapNumber, &CommonCaps::mgmt_cem, "%s: mgmt_cem = %d\n", CapConv::IsOne),
    CapField(0x00F2, kCapLogical, &CommonCaps::fw_lockdown_support, "%s: fw_lockdown_support = %d\n", CapConv::Bit, 0),
    CapField(0x00F2, kCapLogical, &CommonCaps::fw_lockdown_status, "%s: fw_lockdown_status = %d\n", CapConv::Bit, 1),
};
// A row added out of order breaks the build here; otherwise the binary search could miss IDs that
// are in the table.
static_assert(CapRowsSorted(kCommonCaps));

// Runs after the whole list has been parsed, because the pin elements arrive one at a time and the
// totals are final only then. Only pins that are set get a line.
void PrintPins(halv_hw* hw, const halv_hw_common_caps* caps, const char* prefix) {
    halv_debug(hw, 0x2, "%s: led_pin_num = %d\n", prefix, caps->led_pin_num);
    for (uint32_t i = 0; i < sizeof(caps->led); ++i) {
        if (caps->led[i] != 0) halv_debug(hw, 0x2, "%s: led[%d] = %d\n", prefix, i, caps->led[i]);
    }
    halv_debug(hw, 0x2, "%s: sdp_pin_num = %d\n", prefix, caps->sdp_pin_num);
    for (uint32_t i = 0; i < sizeof(caps->sdp); ++i) {
        if (caps->sdp[i] != 0) halv_debug(hw, 0x2, "%s: sdp[%d] = %d\n", prefix, i, caps->sdp[i]);
    }
}

// ID 0x0005 is in the common table as well. There the bitmap goes into valid_functions, and here
// its set bits are counted, so a bitmap of 0x0F gives num_funcs = 4. The count later decides the
// maxtc limit for both lists.
void CountFunctions(halv_hw* hw, halv_hw_dev_caps* caps, const halv_aqc_list_caps_elem& e, const char*) {
    caps->num_funcs = halv_hweight32(e.number);
    halv_debug(hw, 0x2, "dev caps: num_funcs = %d\n", caps->num_funcs);
}

// Unpacks the device's timer word. Number 0x0100009A, for instance, gives tmr0_owner = 2 from bits
// 0 to 2, tmr1_owner = 1 from bits 4 to 6, and ieee_1588 = 1 from bit 24; bits 3, 7 and 24 then
// set the low three flags, making them 0x07.
void DevTimeSync(halv_hw* hw, halv_hw_dev_caps* caps, const halv_aqc_list_caps_elem& e, const char*) {
    caps->common_cap.ieee_1588 = static_cast<uint8_t>((e.number >> 24) & 1);
    caps->tmr0_owner = static_cast<uint8_t>(e.number & 0x7);
    caps->tmr1_owner = static_cast<uint8_t>((e.number >> 4) & 0x7);
    // The top two flag bits are preserved and the low six rebuilt. Source bits 3, 7, 24, 25, 26
    // and 28 go to flag bits 0 to 5 in that order, and halv_print_ptp_dev_caps reads them at those
    // positions, so the two must change together.
    uint8_t flags = caps->ts_dev_flags & 0xC0;
    flags |= static_cast<uint8_t>((e.number >> 3) & 1);
    flags |= static_cast<uint8_t>(((e.number >> 7) & 1) << 1);
    flags |= static_cast<uint8_t>(((e.number >> 24) & 1) << 2);
    flags |= static_cast<uint8_t>(((e.number >> 25) & 1) << 3);
    flags |= static_cast<uint8_t>(((e.number >> 26) & 1) << 4);
    flags |= static_cast<uint8_t>(((e.number >> 28) & 1) << 5);
    caps->ts_dev_flags = flags;
    caps->tmr_own_map = e.logical_id;
    halv_debug(hw, 0x2, "dev caps: ieee_1588 = %u\n", caps->common_cap.ieee_1588);
    halv_debug(hw, 0x2, "dev caps: tmr0_owner = %u\n", caps->tmr0_owner);
    halv_debug(hw, 0x2, "dev caps: tmr0_owned = %u\n", flags & 1u);
    halv_debug(hw, 0x2, "dev caps: tmr0_ena = %u\n", (flags >> 3) & 1u);
    halv_debug(hw, 0x2, "dev caps: tmr1_owner = %u\n", caps->tmr1_owner);
    halv_debug(hw, 0x2, "dev caps: tmr1_owned = %u\n", (flags >> 1) & 1u);
    halv_debug(hw, 0x2, "dev caps: tmr1_ena = %u\n", (flags >> 4) & 1u);
    halv_debug(hw, 0x2, "dev caps: ts_ll_read = %u\n", (flags >> 5) & 1u);
    halv_debug(hw, 0x2, "dev caps: tmr_own_map = %u\n", caps->tmr_own_map);
}

void LogicalPorts(halv_hw* hw, halv_hw_dev_caps* caps, const halv_aqc_list_caps_elem& e, const char*) {
    caps->num_lports = static_cast<uint8_t>(e.number);
    caps->ena_lports = e.logical_id;
    // The loop below only ORs bits in, so the mask has to start from zero in case the ID occurs
    // twice in a list.
    caps->lport_groups = 0;
    for (uint32_t k = 0; k < 5; ++k) {
        // Each group covers four ports, and its bit is set when at least one of them is enabled.
        // With ena_lports = 0x101, nibbles 0 and 2 are non-zero and lport_groups becomes 0x5. Port
        // bits from 20 upwards do not affect the groups.
        if (((caps->ena_lports >> (4 * k)) & 0xF) != 0) caps->lport_groups |= static_cast<uint8_t>(1u << k);
    }
    halv_debug(hw, 0x2, "dev caps: num_lports = %d\n", caps->num_lports);
    halv_debug(hw, 0x2, "dev caps: ena_lports (bitmap) = 0x%x\n", caps->ena_lports);
}

void NacTopology(halv_hw* hw, halv_hw_dev_caps* caps, const halv_aqc_list_caps_elem& e, const char*) {
    caps->nac_topo = e.number;
    // The topology ID is the low four bits of phys_id. The primary and dual flags are not split
    // out: they stay in nac_topo as bits 0 and 1.
    caps->nac_topo_id = static_cast<uint8_t>(e.phys_id & 0xF);
    halv_debug(hw, 0x2, "dev caps: nac topology is_primary = %d\n", caps->nac_topo & 1u);
    halv_debug(hw, 0x2, "dev caps: nac topology is_dual = %d\n", (caps->nac_topo >> 1) & 1u);
    halv_debug(hw, 0x2, "dev caps: nac topology id = %d\n", caps->nac_topo_id);
}

// The device list's own IDs, taken after the common part.
constexpr CapRow<halv_hw_dev_caps> kDevCaps[] = {
    CapHandler<halv_hw_dev_caps>(0x0005, CountFunctions),
    CapField(0x0017, CapWord::Number, &halv_hw_dev_caps::num_vsi_allocd_to_host, "%s: num_vsi_allocd_to_host = %d\n"),
    CapHandler<halv_hw_dev_caps>(0x0046, DevTimeSync),
    CapHandler<halv_hw_dev_caps>(0x0072, LogicalPorts),
    CapHandler<halv_hw_dev_caps>(0x0087, NacTopology),
};
static_assert(CapRowsSorted(kDevCaps));

// Unpacks the function's timer word, whose layout differs from the device's although both use ID
// 0x0046. Number 0x00120007 gives ieee_1588 = 1, clk_freq = 2 and, from bits 20, 0, 1 and 2, the
// flags 0x35.
void FuncTimeSync(halv_hw* hw, halv_hw_func_caps* caps, const halv_aqc_list_caps_elem& e, const char*) {
    halv_debug(hw, 0x2, "1588 func caps: raw value %x\n", e.number);
    caps->common_cap.ieee_1588 = static_cast<uint8_t>(e.number & 1);
    // Keeps the top two flag bits and fills the rest from source bits 20, 24, 0, 4, 1 and 2, in
    // the order of flag bits 0 to 5. halv_print_ptp_func_caps depends on these positions.
    uint8_t flags = caps->ts_func_flags & 0xC0;
    flags |= static_cast<uint8_t>((e.number >> 20) & 1);
    flags |= static_cast<uint8_t>(((e.number >> 24) & 1) << 1);
    flags |= static_cast<uint8_t>((e.number & 1) << 2);
    flags |= static_cast<uint8_t>(((e.number >> 4) & 1) << 3);
    flags |= static_cast<uint8_t>(((e.number >> 1) & 1) << 4);
    flags |= static_cast<uint8_t>(((e.number >> 2) & 1) << 5);
    caps->ts_func_flags = flags;
    // The clock code is three bits wide, so 6 and 7 are the only values outside the accepted range
    // 0 to 5. They are stored as 0, while the clk_freq debug line further down still shows the
    // code as received.
    const uint32_t code = (e.number >> 16) & 0x7;
    if (code == 6 || code == 7) {
        halv_debug(hw, 0x2, "1588 func caps: unknown clock frequency %u\n", code);
        caps->clk_freq = 0;
    } else {
        caps->clk_freq = code;
    }
    halv_debug(hw, 0x2, "func caps: ieee_1588 = %u\n", caps->common_cap.ieee_1588);
    halv_debug(hw, 0x2, "func caps: src_tmr_owned = %u\n", (flags >> 4) & 1u);
    halv_debug(hw, 0x2, "func caps: tmr_ena = %u\n", (flags >> 5) & 1u);
    halv_debug(hw, 0x2, "func caps: tmr_index_owned = %u\n", (flags >> 3) & 1u);
    halv_debug(hw, 0x2, "func caps: tmr_index_assoc = %u\n", (flags >> 1) & 1u);
    halv_debug(hw, 0x2, "func caps: clk_freq = %u\n", code);
    halv_debug(hw, 0x2, "func caps: clk_src = %u\n", flags & 1u);
}

// The firmware's VSI count is logged; the function's share of the device's VSIs is kept.
void GuaranteedVsis(halv_hw* hw, halv_hw_func_caps* caps, const halv_aqc_list_caps_elem& e, const char*) {
    halv_debug(hw, 0x2, "func caps: guar_num_vsi (fw) = %d\n", e.number);
    // Reads the device capabilities, not the function's own, so the device list must already have
    // been parsed into hw.
    const uint32_t functions = halv_hweight8(hw->dev_caps.common_cap.valid_functions);
    // The zero test guards the division when no function is marked valid. The share rounds down: 4
    // functions get 192 each, and 5 get 153 each with 3 left over.
    caps->guar_num_vsi = functions == 0 ? 0 : kMaxVsi / functions;
    halv_debug(hw, 0x2, "func caps: guar_num_vsi = %d\n", caps->guar_num_vsi);
}

// The function list's own IDs, taken after the common part.
constexpr CapRow<halv_hw_func_caps> kFuncCaps[] = {
    CapHandler<halv_hw_func_caps>(0x0017, GuaranteedVsis),
    CapHandler<halv_hw_func_caps>(0x0046, FuncTimeSync),
};
static_assert(CapRowsSorted(kFuncCaps));

// Expects count to have been checked against the buffer, as ListCaps does.
void ParseDevCaps(halv_hw* hw, halv_hw_dev_caps* caps, const uint8_t* buf, uint32_t count) {
    const char* prefix = "dev caps";
    // Fields whose IDs are absent from the answer must read as zero, and the pin counters must
    // start from zero, so nothing of an earlier parse may survive.
    std::memset(caps, 0, sizeof(*caps));
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* raw = buf + i * sizeof(halv_aqc_list_caps_elem);
        const halv_aqc_list_caps_elem e = ReadCapElement(raw);
        // The common part runs first, so a device handler for the same ID works on top of what the
        // common rows have stored. IDs such as 0x0005 are taken by both tables.
        const bool taken = halv_parse_common_caps(hw, &caps->common_cap, raw, prefix);
        // ApplyCapRows has to stand on the left of the && so that it runs for every element; with
        // taken tested first, the device rows of shared IDs would be skipped. An ID is unknown
        // only when neither table has it.
        if (!ApplyCapRows(kDevCaps, hw, caps, e, prefix) && !taken) {
            halv_debug(hw, 0x2, "dev caps: unknown capability[%d]: 0x%x\n", i, e.cap);
        }
    }
    PrintPins(hw, &caps->common_cap, prefix);
    // Waits until the loop is over because the function count and maxtc come from different
    // elements whose order is not fixed. A device with 8 functions that reports maxtc = 8 ends
    // with 4, while one with 4 functions keeps its 8.
    if (caps->num_funcs > kReducedMaxTc) {
        caps->common_cap.maxtc = kReducedMaxTc;
        halv_debug(hw, 0x2, "reducing maxtc to %d (based on #ports)\n", kReducedMaxTc);
    }
}

// Mirrors ParseDevCaps with the function table, but also draws on hw->dev_caps, both in
// GuaranteedVsis and in the maxtc limit below. Parsing the function list before the device list
// would use stale or zero device values.
void ParseFuncCaps(halv_hw* hw, halv_hw_func_caps* caps, const uint8_t* buf, uint32_t count) {
    const char* prefix = "func caps";
    std::memset(caps, 0, sizeof(*caps));
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* raw = buf + i * sizeof(halv_aqc_list_caps_elem);
        const halv_aqc_list_caps_elem e = ReadCapElement(raw);
        const bool taken = halv_parse_common_caps(hw, &caps->common_cap, raw, prefix);
        if (!ApplyCapRows(kFuncCaps, hw, caps, e, prefix) && !taken) {
            halv_debug(hw, 0x2, "func caps: unknown capability[%d]: 0x%x\n", i, e.cap);
        }
    }
    PrintPins(hw, &caps->common_cap, prefix);
    // The function count is a device-wide figure that this list does not store, hence the look
    // into hw->dev_caps.
    if (hw->dev_caps.num_funcs > kReducedMaxTc) {
        caps->common_cap.maxtc = kReducedMaxTc;
        halv_debug(hw, 0x2, "reducing maxtc to %d (based on #ports)\n", kReducedMaxTc);
    }
}

// Sends one capability-list command into a fresh buffer. The element count comes from the answer
// and is refused when the buffer cannot hold that many elements.
int32_t ListCaps(halv_hw* hw, uint16_t opcode, uint8_t** buf_out, uint32_t* count_out) {
    // On success the buffer passes to the caller, who must release it with halv_free. On failure
    // it is released here and neither output is written.
    auto* buf = static_cast<uint8_t*>(halv_malloc(hw, kCapsBufferSize));
    if (buf == nullptr) return HALV_ERR_NO_MEMORY;
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, opcode);
    desc.flags |= HALV_AQ_FLAG_RD;
    int32_t status = halv_aq_send_cmd(hw, &desc, buf, static_cast<uint16_t>(kCapsBufferSize), nullptr);
    // The count is read from the descriptor after the send, since the answer comes back in it. It
    // is used only if the command succeeded.
    const uint32_t count = KopGetAqParams<halv_aqc_list_caps>(&desc).count;
    // The count is the firmware's word, and the parsers would walk past the allocation if it were
    // too large, so an excessive count is turned into an error and not cut short.
    if (status == HALV_SUCCESS && count > kCapsMaxElements) {
        halv_debug(hw, 0x2, "capability count %u above the %u elements of the buffer\n", count, kCapsMaxElements);
        status = HALV_ERR_AQ_ERROR;
    }
    if (status != HALV_SUCCESS) {
        halv_free(hw, buf);
        return status;
    }
    *buf_out = buf;
    *count_out = count;
    return HALV_SUCCESS;
}

}  // namespace

// Takes one raw element, which may be unaligned, and returns false when its ID is not a common
// one. It does not clear caps, so the caller zeroes them once before the first element of a list.
bool halv_parse_common_caps(halv_hw* hw, halv_hw_common_caps* caps, const uint8_t* element, const char* prefix) {
    return ApplyCapRows(kCommonCaps, hw, caps, ReadCapElement(element), prefix);
}

// Fetches and parses the device list first and the function list second; the order matters because
// the function parser uses the device's valid functions and function count. If the second command
// fails, the new device capabilities stay in hw and the function capabilities keep their former
// content.
int32_t halv_get_caps(halv_hw* hw) {
    uint8_t* buf = nullptr;
    uint32_t count = 0;
    int32_t status = ListCaps(hw, halv_aqc_opc_list_dev_caps, &buf, &count);
    // Nothing needs freeing on this path, as ListCaps has already released its buffer.
    if (status != HALV_SUCCESS) return status;
    ParseDevCaps(hw, &hw->dev_caps, buf, count);
    halv_free(hw, buf);

    status = ListCaps(hw, halv_aqc_opc_list_func_caps, &buf, &count);
    if (status != HALV_SUCCESS) return status;
    ParseFuncCaps(hw, &hw->func_caps, buf, count);
    halv_free(hw, buf);
    return HALV_SUCCESS;
}

// Prints the stored values through halv_info, in contrast to the parse-time lines, which go
// through halv_debug. It can therefore be called at any time after parsing, and after a trim it
// shows the trimmed values.
void halv_print_caps(halv_hw* hw, const halv_hw_common_caps* caps, const char* prefix) {
    halv_info(hw, "%s: switching_mode = %d\n", prefix, caps->switching_mode);
    halv_info(hw, "%s: mgmt_mode = %d\n", prefix, caps->mgmt_mode);
    halv_info(hw, "%s: mgmt_protocols_mctp = %d\n", prefix, caps->mgmt_protocols_mctp);
    halv_info(hw, "%s: os2bmc = %d\n", prefix, caps->os2bmc);
    halv_info(hw, "%s: valid_functions (bitmap) = %d\n", prefix, caps->valid_functions);
    halv_info(hw, "%s: evb_802_1_qbg = %d\n", prefix, caps->evb_802_1_qbg);
    halv_info(hw, "%s: evb_802_1_qbh = %d\n", prefix, caps->evb_802_1_qbh);
    halv_info(hw, "%s: dcb = %d\n", prefix, caps->dcb);
    halv_info(hw, "%s: active_tc_bitmap = %d\n", prefix, caps->active_tc_bitmap);
    halv_info(hw, "%s: maxtc = %d\n", prefix, caps->maxtc);
    halv_info(hw, "%s: iscsi = %d\n", prefix, caps->iscsi);
    halv_info(hw, "%s: rss_table_size = %d\n", prefix, caps->rss_table_size);
    halv_info(hw, "%s: rss_table_entry_width = %d\n", prefix, caps->rss_table_entry_width);
    halv_info(hw, "%s: num_rxq = %d\n", prefix, caps->num_rxq);
    halv_info(hw, "%s: rxq_first_id = %d\n", prefix, caps->rxq_first_id);
    halv_info(hw, "%s: num_txq = %d\n", prefix, caps->num_txq);
    halv_info(hw, "%s: txq_first_id = %d\n", prefix, caps->txq_first_id);
    halv_info(hw, "%s: num_msix_vectors = %d\n", prefix, caps->num_msix_vectors);
    halv_info(hw, "%s: msix_vector_first_id = %d\n", prefix, caps->msix_vector_first_id);
    halv_info(hw, "%s: ieee_1588 = %d\n", prefix, caps->ieee_1588);
    halv_info(hw, "%s: mgmt_cem = %d\n", prefix, caps->mgmt_cem);
    halv_info(hw, "%s: wr_csr_prot = 0x%llX\n", prefix, static_cast<unsigned long long>(caps->wr_csr_prot));
    halv_info(hw, "%s: num_wol_proxy_fltr = %d\n", prefix, caps->num_wol_proxy_fltr);
    halv_info(hw, "%s: wol_proxy_vsi_seid = %d\n", prefix, caps->wol_proxy_vsi_seid);
    halv_info(hw, "%s: max_mtu = %d\n", prefix, caps->max_mtu);
    halv_info(hw, "%s: inline_ipsec = %d\n", prefix, caps->inline_ipsec);
    // The logical port values come from hw and not from caps, so they are the same whether the
    // device or the function capabilities are being printed.
    halv_info(hw, "%s: num_lports = %d\n", prefix, hw->num_lports);
    halv_info(hw, "%s: ena_lports (bitmap) = 0x%x\n", prefix, hw->ena_lports);
    halv_info(hw, "%s: led_pin_num = %d\n", prefix, caps->led_pin_num);
    for (uint32_t i = 0; i < sizeof(caps->led); ++i) {
        if (caps->led[i] != 0) halv_info(hw, "%s: led[%d] = %d\n", prefix, i, caps->led[i]);
    }
    halv_info(hw, "%s: sdp_pin_num = %d\n", prefix, caps->sdp_pin_num);
    for (uint32_t i = 0; i < sizeof(caps->sdp); ++i) {
        if (caps->sdp[i] != 0) halv_info(hw, "%s: sdp[%d] = %d\n", prefix, i, caps->sdp[i]);
    }
}

// Follows each common part with the one VSI figure that lies outside it: the host's allocation for
// the device and the guaranteed share for the function.
void halv_print_all_caps(halv_hw* hw) {
    halv_print_caps(hw, &hw->dev_caps.common_cap, "dev cap");
    halv_info(hw, "%s: num_vsi_allocd_to_host = %d\n", "dev cap", hw->dev_caps.num_vsi_allocd_to_host);
    halv_print_caps(hw, &hw->func_caps.common_cap, "func cap");
    halv_info(hw, "%s: guar_num_vsi = %d\n", "func cap", hw->func_caps.guar_num_vsi);
}

// Decodes ts_dev_flags by the bit positions DevTimeSync packs. After halv_set_minimal_caps these
// values all print as 0, because that call clears the whole device structure apart from its common
// part and function count.
void halv_print_ptp_dev_caps(halv_hw* hw) {
    const halv_hw_dev_caps& c = hw->dev_caps;
    halv_info(hw, "PTP dev cap: tmr0_owner = %d\n", c.tmr0_owner);
    halv_info(hw, "PTP dev cap: tmr0_owned = %d\n", c.ts_dev_flags & 1);
    halv_info(hw, "PTP dev cap: tmr1_owner = %d\n", c.tmr1_owner);
    halv_info(hw, "PTP dev cap: tmr1_owned = %d\n", (c.ts_dev_flags >> 1) & 1);
    halv_info(hw, "PTP dev cap: ena = %d\n", (c.ts_dev_flags >> 2) & 1);
    halv_info(hw, "PTP dev cap: tmr0_ena = %d\n", (c.ts_dev_flags >> 3) & 1);
    halv_info(hw, "PTP dev cap: tmr1_ena = %d\n", (c.ts_dev_flags >> 4) & 1);
    halv_info(hw, "PTP dev cap: ts_ll_read = %d\n", (c.ts_dev_flags >> 5) & 1);
    halv_info(hw, "PTP dev cap: tmr_own_map = %d\n", c.tmr_own_map);
}

// Decodes ts_func_flags as packed by FuncTimeSync. The clock frequency shown is the stored one, so
// a received code of 6 or 7 appears as 0.
void halv_print_ptp_func_caps(halv_hw* hw) {
    const halv_hw_func_caps& c = hw->func_caps;
    halv_info(hw, "PTP func cap: ena = %d\n", (c.ts_func_flags >> 2) & 1);
    halv_info(hw, "PTP func cap: src_tmr_owned = %d\n", (c.ts_func_flags >> 4) & 1);
    halv_info(hw, "PTP func cap: tmr_ena = %d\n", (c.ts_func_flags >> 5) & 1);
    halv_info(hw, "PTP func cap: tmr_index_owned = %d\n", (c.ts_func_flags >> 3) & 1);
    halv_info(hw, "PTP func cap: clk_freq = %d\n", c.clk_freq);
    halv_info(hw, "PTP func cap: clk_src = %d\n", c.ts_func_flags & 1);
    halv_info(hw, "PTP func cap: tmr_index_assoc = %d\n", (c.ts_func_flags >> 1) & 1);
}

namespace {

// The fields that survive a trim to the minimal capability set.
void KeepMinimalCommon(halv_hw_common_caps* caps) {
    // The copy has to be taken before the memset, since the kept fields are restored from it.
    // Whatever is not listed below becomes zero, including the queue and vector counts, which
    // halv_set_minimal_caps then fills in.
    const halv_hw_common_caps old = *caps;
    std::memset(caps, 0, sizeof(*caps));
    caps->valid_functions = old.valid_functions;
    caps->rxq_first_id = old.rxq_first_id;
    caps->txq_first_id = old.txq_first_id;
    caps->msix_vector_first_id = old.msix_vector_first_id;
    caps->max_mtu = old.max_mtu;
    // From here on the fields are flags, and the comparison reduces any non-zero value to 1.
    caps->update_pending_nvm = old.update_pending_nvm != 0;
    caps->update_pending_orom = old.update_pending_orom != 0;
    caps->update_pending_netlist = old.update_pending_netlist != 0;
    caps->fw_lockdown_support = old.fw_lockdown_support != 0;
    caps->fw_lockdown_status = old.fw_lockdown_status != 0;
    caps->sec_rev_disabled = old.sec_rev_disabled != 0;
    caps->update_disabled = old.update_disabled != 0;
    caps->nvm_unified_update = old.nvm_unified_update != 0;
    caps->netlist_auth = old.netlist_auth != 0;
}

}  // namespace

// Trims the capabilities in place and returns a pointer to the device part inside hw, not a copy,
// so the caller must not free it. It builds on values from an earlier halv_get_caps: with
// num_funcs still zero, the device's queue and vector counts come out as zero.
halv_hw_dev_caps* halv_set_minimal_caps(halv_hw* hw) {
    halv_hw_func_caps* func = &hw->func_caps;
    KeepMinimalCommon(&func->common_cap);
    // The function structure is cleared field by field, whereas the device structure further down
    // is wiped as a whole.
    func->guar_num_vsi = 0;
    func->clk_freq = 0;
    func->ts_func_flags = 0;
    if (hw->is_multi_port != 0) {
        // One queue pair and one VSI per port, with six vectors on top: 4 ports give 4 queues of
        // each kind, 4 VSIs and 10 vectors.
        func->common_cap.num_rxq = func->common_cap.num_txq = hw->num_ports;
        func->guar_num_vsi = hw->num_ports;
        func->common_cap.num_msix_vectors = hw->num_ports + 6u;
        // Without a per-port switch the queue and vector counts just set are replaced by larger
        // ones. With 4 ports they become 70 queues of each kind and 76 vectors, while guar_num_vsi
        // stays at 4.
        if (hw->per_port_switch == 0) {
            func->common_cap.num_rxq = func->common_cap.num_txq = hw->num_ports + 66u;
            func->common_cap.num_msix_vectors = hw->num_ports + 72u;
        }
    } else {
        // A single-port device gets the fixed minimum of one queue of each kind, two vectors and
        // one VSI.
        func->common_cap.num_rxq = func->common_cap.num_txq = 1;
        func->common_cap.num_msix_vectors = 2;
        func->guar_num_vsi = 1;
    }

    halv_hw_dev_caps* dev = &hw->dev_caps;
    // Saved now because the memset below clears it, and the device totals are computed from it.
    const uint32_t num_funcs = dev->num_funcs;
    KeepMinimalCommon(&dev->common_cap);
    // The trimmed common part lies inside the structure about to be wiped, so it is held in a copy
    // and put back afterwards.
    const halv_hw_common_caps common = dev->common_cap;
    std::memset(dev, 0, sizeof(*dev));
    dev->common_cap = common;
    dev->num_funcs = num_funcs;
    dev->common_cap.num_rxq = dev->common_cap.num_txq = num_funcs;
    // The device totals allow each function one queue of each kind and two vectors, so 4 functions
    // give 4 queues and 8 vectors. These are the same per-function figures as in the single-port
    // case above.
    dev->common_cap.num_msix_vectors = 2 * num_funcs;
    return dev;
}
