// Firmware versions, resource locks and capabilities of the newest generation.
#include "dravo_ruvik_caps.h"

#include <bit>
#include <cstring>

#include "dravo_i_ruvik.h"
#include "dravo_osdep.h"
#include "dravo_ruvik_aci.h"

namespace {

// Exchanges commands with the firmware to read its versions, announce the driver's, take and free
// shared resources, and learn what the device and the function can do. A command starts as a
// default descriptor, gets its arguments in the parameter bytes, and finds the answer in the same
// descriptor or in an attached buffer. Capability lists are parsed element by element, first by a
// routine common to both lists and then by cases of the list's own. The device list must be parsed
// before the function list, whose VSI share depends on the device's function bitmap.
constexpr uint16_t kOpGetVersion = 0x0001;
constexpr uint16_t kOpDriverVersion = 0x0002;
constexpr uint16_t kOpRequestResource = 0x0008;
constexpr uint16_t kOpReleaseResource = 0x0009;
constexpr uint16_t kOpListFuncCaps = 0x000A;
constexpr uint16_t kOpListDevCaps = 0x000B;

// Serves both as the pause between two requests and as the amount taken off the remaining time for
// each.
constexpr uint32_t kAcquirePollMs = 10;
// Resends are 1 ms apart, so a release that keeps timing out is given up after at least ten
// seconds.
constexpr uint32_t kReleaseResends = 10000;
constexpr uint32_t kMaxVsi = 768;
// The frequency field is three bits wide and can also hold 6 and 7, which count as unknown.
constexpr uint8_t kMaxClockFrequency = 5;

// Capability IDs.
enum : uint16_t {
    kCapValidFunctions = 5,
    kCapSrIov = 18,
    kCapVf = 19,
    kCapZonq = 20,
    kCapVsi = 23,
    kCapDcb = 24,
    kCapRss = 64,
    kCapRxq = 65,
    kCapTxq = 66,
    kCapMsix = 67,
    kCapSteerplan = 69,
    kCap1588 = 70,
    kCapMaxMtu = 71,
    kCapIwarp = 72,
    kCapPendingNvm = 73,
    kCapPendingOrom = 75,
    kCapPendingNetlist = 77,
    kCapPcieResetAvoidance = 118,
    kCapResetRestrict = 119,
    kCapNvmMgmt = 128,
    // IDs 129 to 132 are handled as one range, and their distance from the first is the array
    // index, 0 to 3.
    kCapExtTopoFirst = 129,
    kCapExtTopoLast = 132,
};

// Copied out because the buffer is plain bytes and a cast would assume alignment. The index is not
// checked here; callers first hold the element count against the buffer size.
dravo_aci_caps_elem ElementAt(const uint8_t* buf, uint32_t index) {
    dravo_aci_caps_elem elem;
    std::memcpy(&elem, buf + index * sizeof(elem), sizeof(elem));  // little-endian host
    return elem;
}

uint8_t Bit(uint32_t value, int bit) { return static_cast<uint8_t>((value >> bit) & 1); }

// Descriptor bytes 20-23: the resource timeout, and the element count of a capability list.
uint32_t ParamWord20(const dravo_aci_desc& desc) { return _KopRuvikLoadLe32(desc.params + 4); }

// A count the buffer cannot hold would read past it: the answer is refused.
bool CountFits(const char* function, uint32_t buf_size, uint32_t count) {
    // The buffer size is divided instead of the count multiplied, so a huge count from the
    // firmware cannot wrap around and pass.
    if (count <= buf_size / sizeof(dravo_aci_caps_elem)) return true;
    dravo_debug(function, "capability count %u above the %u elements of the buffer\n", count,
                static_cast<unsigned>(buf_size / sizeof(dravo_aci_caps_elem)));
    return false;
}

// As an example, a number of 0x07000098 sets ieee_1588 and both enable bits from bits 24 to 26.
// The low byte 0x98 gives timer 0 owner 0 and owned 1, and timer 1 owner 1 and owned 1.
void ParseDevice1588(dravo_hw_dev_caps* dev_p, const dravo_aci_caps_elem& elem) {
    constexpr const char* kName = "dravo_parse_1588_dev_caps";
    dravo_ts_dev_info& info = dev_p->ts_dev_info;
    const uint32_t number = elem.number;
    info.ena_ports = elem.logical_id;
    info.tmr_own_map = elem.phys_id;
    info.tmr0_owner = number & 0x7;
    info.tmr0_owned = Bit(number, 3);
    info.tmr1_owner = (number >> 4) & 0x7;
    info.tmr1_owned = Bit(number, 7);
    info.ieee_1588 = Bit(number, 24);
    info.tmr0_ena = Bit(number, 25);
    info.tmr1_ena = Bit(number, 26);
    // The common parser does not know this ID, so the flag is copied to the common structure here;
    // otherwise it would stay 0 there.
    dev_p->common_cap.ieee_1588 = info.ieee_1588;
    dravo_debug(kName, "dev caps: ieee_1588 = %u\n", info.ieee_1588);
    dravo_debug(kName, "dev caps: tmr0_owner = %u\n", info.tmr0_owner);
    dravo_debug(kName, "dev caps: tmr0_owned = %u\n", info.tmr0_owned);
    dravo_debug(kName, "dev caps: tmr0_ena = %u\n", info.tmr0_ena);
    dravo_debug(kName, "dev caps: tmr1_owner = %u\n", info.tmr1_owner);
    dravo_debug(kName, "dev caps: tmr1_owned = %u\n", info.tmr1_owned);
    dravo_debug(kName, "dev caps: tmr1_ena = %u\n", info.tmr1_ena);
    dravo_debug(kName, "dev caps: ieee_1588 ena_ports = %u\n", info.ena_ports);
    dravo_debug(kName, "dev caps: tmr_own_map = %u\n", info.tmr_own_map);
}

// The same ID has another bit layout in the function list. A number of 0x01130007 sets the flags
// in bits 0 to 2, leaves tmr_index_owned 0, and gives clk_freq 3, clk_src 1 and tmr_index_assoc 1.
void ParseFunction1588(dravo_hw_func_caps* func_p, const dravo_aci_caps_elem& elem) {
    constexpr const char* kName = "dravo_parse_1588_func_caps";
    dravo_ts_func_info& info = func_p->ts_func_info;
    const uint32_t number = elem.number;
    dravo_debug(kName, "1588 func caps: raw value %x\n", number);
    info.ieee_1588 = Bit(number, 0);
    info.src_tmr_owned = Bit(number, 1);
    info.tmr_ena = Bit(number, 2);
    info.tmr_index_owned = Bit(number, 4);
    info.clk_freq = static_cast<uint8_t>((number >> 16) & 0x7);
    info.clk_src = Bit(number, 20);
    info.tmr_index_assoc = Bit(number, 24);
    func_p->common_cap.ieee_1588 = info.ieee_1588;
    // An unknown code falls back to time reference 0, while clk_freq keeps the raw value, so the
    // two fields differ for codes 6 and 7.
    if (info.clk_freq > kMaxClockFrequency) {
        dravo_debug(kName, "1588 func caps: unknown clock frequency %u\n", info.clk_freq);
        info.time_ref = 0;
    } else {
        info.time_ref = info.clk_freq;
    }
    dravo_debug(kName, "func caps: ieee_1588 = %u\n", info.ieee_1588);
    dravo_debug(kName, "func caps: src_tmr_owned = %u\n", info.src_tmr_owned);
    dravo_debug(kName, "func caps: tmr_ena = %u\n", info.tmr_ena);
    dravo_debug(kName, "func caps: tmr_index_owned = %u\n", info.tmr_index_owned);
    dravo_debug(kName, "func caps: tmr_index_assoc = %u\n", info.tmr_index_assoc);
    dravo_debug(kName, "func caps: clk_freq = %u\n", info.clk_freq);
    dravo_debug(kName, "func caps: clk_src = %u\n", info.clk_src);
}

// Sends a capability list command into a fresh buffer; on success the caller parses and frees it.
int32_t ListCaps(dravo_hw* hw, uint16_t opcode, uint8_t** buf_out, uint32_t* count_out) {
    // The buffer belongs to the caller only on success. On a failed command it is freed here and
    // neither output is written, so the caller must not free anything then.
    auto* buf = static_cast<uint8_t*>(dravo_malloc(DRAVO_ACI_CAPS_BUFFER));
    if (buf == nullptr) return DRAVO_ERR_OUT_OF_MEM;
    dravo_aci_desc desc;
    dravo_fill_default_desc(&desc, opcode);
    // The answer overwrites the descriptor, which is why the element count is taken from it after
    // this call.
    const int32_t status = dravo_aci_send_cmd(hw, &desc, buf, DRAVO_ACI_CAPS_BUFFER);
    if (status != DRAVO_SUCCESS) {
        dravo_free(buf);
        return status;
    }
    *buf_out = buf;
    *count_out = ParamWord20(desc);
    return DRAVO_SUCCESS;
}

}  // namespace

int32_t dravo_aci_get_fw_ver(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    dravo_aci_desc desc;
    dravo_fill_default_desc(&desc, kOpGetVersion);
    const int32_t status = dravo_aci_send_cmd(hw, &desc, nullptr, 0);
    if (status != DRAVO_SUCCESS) return status;
    // The parameters begin at descriptor byte 16: the build is in parameter bytes 4 to 7, the
    // firmware version in 8 to 11 and the interface version in 12 to 15. A failed command has
    // returned above, so the old values in hw survive it.
    hw->fw_build = ParamWord20(desc);
    hw->fw_version = {desc.params[8], desc.params[9], desc.params[10], desc.params[11]};
    hw->api_version = {desc.params[12], desc.params[13], desc.params[14], desc.params[15]};
    return DRAVO_SUCCESS;
}

int32_t dravo_aci_send_version_string(dravo_hw* hw, const dravo_version_string_info* dv) {
    DRAVO_DEBUGFUNC();
    if (dv == nullptr) return DRAVO_ERR_PARAM;
    dravo_aci_desc desc;
    dravo_fill_default_desc(&desc, kOpDriverVersion);
    // Among the commands here this is the one whose buffer carries data to the firmware, and the
    // one that sets this flag; the capability lists receive into their buffer and leave it clear.
    desc.flags |= DRAVO_ACI_FLAG_RD;
    desc.params[0] = dv->major;
    desc.params[1] = dv->minor;
    desc.params[2] = dv->build;
    desc.params[3] = dv->subbuild;
    // Counts the leading characters from 1 to 127, so the text ends at its terminator, at the
    // first byte outside ASCII, or at the size limit, whichever comes first. "1.2" gives 3.
    uint16_t len = 0;
    while (len < DRAVO_ACI_VERSION_TEXT && dv->driver_string[len] >= 1 && dv->driver_string[len] <= 127) ++len;
    uint8_t text[DRAVO_ACI_VERSION_TEXT];
    // The whole array is copied whatever the text length, so driver_string must be at least
    // DRAVO_ACI_VERSION_TEXT bytes long. Only the first len bytes are then sent, without a
    // terminator.
    std::memcpy(text, dv->driver_string, sizeof(text));
    return dravo_aci_send_cmd(hw, &desc, text, len);
}

int32_t dravo_aci_req_res(dravo_hw* hw, uint16_t res, uint16_t access, uint32_t timeout, uint32_t* returned) {
    DRAVO_DEBUGFUNC();
    dravo_aci_desc desc;
    dravo_fill_default_desc(&desc, kOpRequestResource);
    // Both 16-bit arguments go in low byte first: resource 0x0102 is stored as 02 01.
    desc.params[0] = static_cast<uint8_t>(res);
    desc.params[1] = static_cast<uint8_t>(res >> 8);
    desc.params[2] = static_cast<uint8_t>(access);
    desc.params[3] = static_cast<uint8_t>(access >> 8);
    _KopRuvikStoreLe32(desc.params + 4, timeout);
    int32_t status = dravo_aci_send_cmd(hw, &desc, nullptr, 0);
    // For other resources the time is kept only on success or when the firmware says the resource
    // is busy. Any other failure reports 0, which tells the acquire loop not to ask again.
    // `returned` is written on every path, so it must not be null.
    if (res == DRAVO_NVM_RES_ID) {
        // The NVM resource: whatever went wrong, the answer's time is how long to keep asking.
        if (status != DRAVO_SUCCESS) status = DRAVO_ERR_ACI_ERROR;
        *returned = ParamWord20(desc);
    } else if (status == DRAVO_SUCCESS ||
               (status == DRAVO_ERR_ACI_ERROR && hw->ruvik.aci_last_status == DRAVO_ACI_RC_EBUSY)) {
        *returned = ParamWord20(desc);
    } else {
        *returned = 0;
    }
    return status;
}

int32_t dravo_acquire_res(dravo_hw* hw, uint16_t res, uint16_t access, uint32_t timeout) {
    DRAVO_DEBUGFUNC();
    constexpr const char* kName = "dravo_acquire_res";
    uint32_t remaining = 0;
    // The first request goes out with the caller's timeout; the time it returns decides whether
    // there are retries at all.
    int32_t status = dravo_aci_req_res(hw, res, access, timeout, &remaining);
    if (status != DRAVO_SUCCESS) dravo_debug(kName, "resource %d acquire type %d failed.\n", res, access);
    // Ask again every 10 ms for as long as the first answer said the resource stays taken.
    uint32_t left = remaining;
    // If the first answer says 25 ms, the budget goes 25, 15, 5, 0, which makes three retries over
    // about 30 ms. The loop also ends early once an answer returns a remaining time of 0.
    while (status != DRAVO_SUCCESS && remaining != 0 && left != 0) {
        dravo_msec_delay(kAcquirePollMs);
        // The comparison keeps the unsigned subtraction from wrapping when less than one interval
        // is left.
        left = left > kAcquirePollMs ? left - kAcquirePollMs : 0;
        // The time from the latest answer is sent as the new timeout and then replaced by the new
        // answer. The budget in `left` is not renewed, so answers that keep naming more time
        // cannot prolong the loop.
        status = dravo_aci_req_res(hw, res, access, remaining, &remaining);
    }
    if (status != DRAVO_SUCCESS) dravo_debug(kName, "resource acquire timed out.\n");
    return status;
}

// Sends a single release and reports its result; repeating it after a timeout is left to
// dravo_release_res.
int32_t dravo_aci_release_res(dravo_hw* hw, uint16_t res) {
    DRAVO_DEBUGFUNC();
    dravo_aci_desc desc;
    dravo_fill_default_desc(&desc, kOpReleaseResource);
    desc.params[0] = static_cast<uint8_t>(res);
    desc.params[1] = static_cast<uint8_t>(res >> 8);
    return dravo_aci_send_cmd(hw, &desc, nullptr, 0);
}

void dravo_release_res(dravo_hw* hw, uint16_t res) {
    DRAVO_DEBUGFUNC();
    int32_t status = dravo_aci_release_res(hw, res);
    // Only a command timeout is worth repeating; success and any other error end the loop at once.
    // The final status is not returned, so a caller cannot learn that the resource was not freed.
    for (uint32_t resend = 0; status == DRAVO_ERR_ACI_TIMEOUT && resend < kReleaseResends; ++resend) {
        dravo_msec_delay(1);
        status = dravo_aci_release_res(hw, res);
    }
}

// Returns whether the ID was recognised, which the callers use only to log unknown ones. IDs 19,
// 23, 69 and 70 also give false, because the list parsers treat them in their own cases. An
// unrecognised ID leaves caps unchanged, and the prefix only labels the log lines.
bool dravo_parse_common_caps(dravo_hw_common_caps* caps, const dravo_aci_caps_elem* elem, const char* prefix) {
    constexpr const char* kName = "dravo_parse_common_caps";
    const uint32_t number = elem->number;
    const uint32_t logical_id = elem->logical_id;
    const uint32_t phys_id = elem->phys_id;
    const uint16_t cap = elem->cap;
    switch (cap) {
        case kCapValidFunctions:
            caps->valid_functions = number;
            dravo_debug(kName, "%s: valid_functions (bitmap) = %d\n", prefix, caps->valid_functions);
            return true;
        case kCapSrIov:
            // Exactly 1 means supported, so any other non-zero number reads as absent.
            caps->sr_iov_1_1 = number == 1;
            dravo_debug(kName, "%s: sr_iov_1_1 = %d\n", prefix, caps->sr_iov_1_1);
            return true;
        case kCapZonq:
            caps->zonq = number == 1;
            dravo_debug(kName, "%s: zonq = %d\n", prefix, caps->zonq);
            return true;
        case kCapDcb:
            caps->dcb = number == 1;
            // One element fills three fields: the number is the on/off flag, the logical ID the
            // bitmap and the physical ID the maximum.
            caps->active_tc_bitmap = logical_id;
            caps->maxtc = phys_id;
            dravo_debug(kName, "%s: dcb = %d\n", prefix, caps->dcb);
            dravo_debug(kName, "%s: active_tc_bitmap = %d\n", prefix, caps->active_tc_bitmap);
            dravo_debug(kName, "%s: maxtc = %d\n", prefix, caps->maxtc);
            return true;
        case kCapRss:
            caps->rss_table_size = number;
            caps->rss_table_entry_width = logical_id;
            dravo_debug(kName, "%s: rss_table_size = %d\n", prefix, caps->rss_table_size);
            dravo_debug(kName, "%s: rss_table_entry_width = %d\n", prefix, caps->rss_table_entry_width);
            return true;
        case kCapRxq:
            // For receive queues, transmit queues and interrupt vectors alike, the number is how
            // many there are and the physical ID is the first index.
            caps->num_rxq = number;
            caps->rxq_first_id = phys_id;
            dravo_debug(kName, "%s: num_rxq = %d\n", prefix, caps->num_rxq);
            dravo_debug(kName, "%s: rxq_first_id = %d\n", prefix, caps->rxq_first_id);
            return true;
        case kCapTxq:
            caps->num_txq = number;
            caps->txq_first_id = phys_id;
            dravo_debug(kName, "%s: num_txq = %d\n", prefix, caps->num_txq);
            dravo_debug(kName, "%s: txq_first_id = %d\n", prefix, caps->txq_first_id);
            return true;
        case kCapMsix:
            caps->num_msix_vectors = number;
            caps->msix_vector_first_id = phys_id;
            dravo_debug(kName, "%s: num_msix_vectors = %d\n", prefix, caps->num_msix_vectors);
            dravo_debug(kName, "%s: msix_vector_first_id = %d\n", prefix, caps->msix_vector_first_id);
            return true;
        case kCapMaxMtu:
            caps->max_mtu = number;
            dravo_debug(kName, "%s: max_mtu = %d\n", prefix, caps->max_mtu);
            return true;
        case kCapIwarp:
            // Returning true keeps this ID out of the log of unknown capabilities.
            return true;  // known, nothing kept
        case kCapPendingNvm:
            // The presence of the element is the signal, as for the two pending cases below; its
            // number is not looked at.
            caps->update_pending_nvm = 1;
            dravo_debug(kName, "%s: update_pending_nvm\n", prefix);
            return true;
        case kCapPendingOrom:
            caps->update_pending_orom = 1;
            dravo_debug(kName, "%s: update_pending_orom\n", prefix);
            return true;
        case kCapPendingNetlist:
            caps->update_pending_netlist = 1;
            dravo_debug(kName, "%s: update_pending_netlist\n", prefix);
            return true;
        case kCapPcieResetAvoidance:
            // Any non-zero number counts here, unlike the flags that require exactly 1.
            caps->pcie_reset_avoidance = number != 0;
            dravo_debug(kName, "%s: pcie_reset_avoidance = %d\n", prefix, caps->pcie_reset_avoidance);
            return true;
        case kCapResetRestrict:
            caps->reset_restrict_support = number == 1;
            dravo_debug(kName, "%s: reset_restrict_support = %d\n", prefix, caps->reset_restrict_support);
            return true;
        case kCapNvmMgmt:
            // The number is a set of flags with gaps: 0x28 has bits 3 and 5 set, which gives
            // nvm_unified_update and netlist_auth and leaves the other two 0. Bits 2 and 4 are not
            // read.
            caps->sec_rev_disabled = Bit(number, 0);
            caps->update_disabled = Bit(number, 1);
            caps->nvm_unified_update = Bit(number, 3);
            caps->netlist_auth = Bit(number, 5);
            dravo_debug(kName, "%s: sec_rev_disabled = %d\n", prefix, caps->sec_rev_disabled);
            dravo_debug(kName, "%s: update_disabled = %d\n", prefix, caps->update_disabled);
            dravo_debug(kName, "%s: nvm_unified_update = %d\n", prefix, caps->nvm_unified_update);
            dravo_debug(kName, "%s: netlist_auth = %d\n", prefix, caps->netlist_auth);
            return true;
        default:
            break;
    }
    // This check keeps the index below within 0 to 3, so each ext_topo array needs four entries.
    if (cap < kCapExtTopoFirst || cap > kCapExtTopoLast) return false;
    const int index = cap - kCapExtTopoFirst;
    caps->ext_topo_dev_img_ver_high[index] = number;
    caps->ext_topo_dev_img_ver_low[index] = logical_id;
    // The physical ID packs three values: 0x0503 gives part number 5 from the second byte, and
    // load and program enable both 1 from bits 0 and 1.
    caps->ext_topo_dev_img_part_num[index] = static_cast<uint8_t>(phys_id >> 8);
    caps->ext_topo_dev_img_load_en[index] = Bit(phys_id, 0);
    caps->ext_topo_dev_img_prog_en[index] = Bit(phys_id, 1);
    dravo_debug(kName, "%s: ext_topo_dev_img_ver_high[%d] = %d\n", prefix, index, caps->ext_topo_dev_img_ver_high[index]);
    dravo_debug(kName, "%s: ext_topo_dev_img_ver_low[%d] = %d\n", prefix, index, caps->ext_topo_dev_img_ver_low[index]);
    dravo_debug(kName, "%s: ext_topo_dev_img_part_num[%d] = %d\n", prefix, index, caps->ext_topo_dev_img_part_num[index]);
    dravo_debug(kName, "%s: ext_topo_dev_img_load_en[%d] = %d\n", prefix, index, caps->ext_topo_dev_img_load_en[index]);
    dravo_debug(kName, "%s: ext_topo_dev_img_prog_en[%d] = %d\n", prefix, index, caps->ext_topo_dev_img_prog_en[index]);
    return true;
}

int32_t dravo_parse_dev_caps(dravo_hw_dev_caps* dev_p, const uint8_t* buf, uint32_t buf_size, uint32_t count) {
    constexpr const char* kName = "dravo_parse_dev_caps";
    // Checked before the structure is cleared, so a refused list leaves the earlier contents in
    // place.
    if (!CountFits(kName, buf_size, count)) return DRAVO_ERR_ACI_ERROR;
    // The firmware lists only what it chooses to report, so clearing first makes an absent
    // capability read as 0 and not as a value from an earlier parse.
    std::memset(dev_p, 0, sizeof(*dev_p));
    for (uint32_t i = 0; i < count; ++i) {
        const dravo_aci_caps_elem elem = ElementAt(buf, i);
        // Runs for every element, also for those handled below, since one ID can feed both
        // structures: valid functions is stored as a bitmap by the common parser and as a count
        // here.
        const bool found = dravo_parse_common_caps(&dev_p->common_cap, &elem, "dev caps");
        switch (elem.cap) {
            case kCapValidFunctions:
                // The number has one bit per function, so 0x0B means three functions.
                dev_p->num_funcs = static_cast<uint32_t>(std::popcount(elem.number));
                dravo_debug(kName, "dev caps: num_funcs = %d\n", dev_p->num_funcs);
                break;
            case kCapVf:
                dev_p->num_vfs_exposed = elem.number;
                dravo_debug(kName, "dev_caps: num_vfs_exposed = %d\n", dev_p->num_vfs_exposed);
                break;
            case kCapVsi:
                dev_p->num_vsi_allocd_to_host = elem.number;
                dravo_debug(kName, "dev caps: num_vsi_allocd_to_host = %d\n", dev_p->num_vsi_allocd_to_host);
                break;
            case kCapSteerplan:
                dev_p->num_steerplan_fltr = elem.number;
                dravo_debug(kName, "dev caps: num_steerplan_fltr = %d\n", dev_p->num_steerplan_fltr);
                break;
            case kCap1588:
                ParseDevice1588(dev_p, elem);
                break;
            default:
                // Logged only when neither parser knew the ID; an unknown capability is skipped
                // and does not fail the list.
                if (!found) dravo_debug(kName, "dev caps: unknown capability[%d]: 0x%x\n", i, elem.cap);
                break;
        }
    }
    return DRAVO_SUCCESS;
}

int32_t dravo_parse_func_caps(dravo_hw_func_caps* func_p, uint32_t valid_functions, const uint8_t* buf,
                              uint32_t buf_size, uint32_t count) {
    constexpr const char* kName = "dravo_parse_func_caps";
    if (!CountFits(kName, buf_size, count)) return DRAVO_ERR_ACI_ERROR;
    // As with the device list, clearing comes after the count check, and capabilities missing from
    // the answer stay 0.
    std::memset(func_p, 0, sizeof(*func_p));
    for (uint32_t i = 0; i < count; ++i) {
        const dravo_aci_caps_elem elem = ElementAt(buf, i);
        const bool found = dravo_parse_common_caps(&func_p->common_cap, &elem, "func caps");
        switch (elem.cap) {
            case kCap1588:
                ParseFunction1588(func_p, elem);
                break;
            case kCapVsi: {
                // The host's VSIs are shared among the functions of the first eight.
                const int functions = std::popcount(valid_functions & 0xFFu);
                // The share is computed, and the number sent by the firmware is only logged. A
                // bitmap of 0x0F gives 768 / 4 = 192; 0x1FF is masked to eight functions and gives
                // 96. An empty bitmap gives 0 instead of a division by zero.
                func_p->guar_num_vsi = functions == 0 ? 0 : kMaxVsi / static_cast<uint32_t>(functions);
                dravo_debug(kName, "func caps: guar_num_vsi (fw) = %d\n", elem.number);
                dravo_debug(kName, "func caps: guar_num_vsi = %d\n", func_p->guar_num_vsi);
                break;
            }
            case kCapVf:
                // In the function list this ID carries the function's own VF count and the first
                // VF's ID; in the device list the same ID is the number of VFs exposed.
                func_p->num_allocd_vfs = elem.number;
                func_p->vf_base_id = elem.logical_id;
                dravo_debug(kName, "func caps: num_allocd_vfs = %d\n", func_p->num_allocd_vfs);
                dravo_debug(kName, "func caps: vf_base_id = %d\n", func_p->vf_base_id);
                break;
            default:
                if (!found) dravo_debug(kName, "func caps: unknown capability[%d]: 0x%x\n", i, elem.cap);
                break;
        }
    }
    return DRAVO_SUCCESS;
}

int32_t dravo_discover_dev_caps(dravo_hw* hw, dravo_hw_dev_caps* dev_caps) {
    DRAVO_DEBUGFUNC();
    uint8_t* buf = nullptr;
    uint32_t count = 0;
    // On failure there is no buffer to free, so returning directly leaks nothing.
    int32_t status = ListCaps(hw, kOpListDevCaps, &buf, &count);
    if (status != DRAVO_SUCCESS) return status;
    // The full allocated size is passed as the bound for the count check. The elements are copied
    // out while parsing, so the buffer can be freed right after, whether the parse succeeded or
    // not.
    status = dravo_parse_dev_caps(dev_caps, buf, DRAVO_ACI_CAPS_BUFFER, count);
    dravo_free(buf);
    return status;
}

int32_t dravo_discover_caps(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    // Filled straight into hw, so if the function list fails later, the device capabilities are
    // already updated while the function ones are not.
    int32_t status = dravo_discover_dev_caps(hw, &hw->dev_caps);
    if (status != DRAVO_SUCCESS) return status;
    uint8_t* buf = nullptr;
    uint32_t count = 0;
    status = ListCaps(hw, kOpListFuncCaps, &buf, &count);
    if (status != DRAVO_SUCCESS) return status;
    // The bitmap comes from the device list just parsed. If that list did not report it, it is 0
    // and the function's guaranteed VSI count becomes 0 too.
    status = dravo_parse_func_caps(&hw->func_caps, hw->dev_caps.common_cap.valid_functions, buf,
                                   DRAVO_ACI_CAPS_BUFFER, count);
    dravo_free(buf);
    return status;
}
