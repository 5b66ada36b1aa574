// The virtual-function group's installer, parameters, MAC operations and requests to the PF.
#include "mell_vf.h"

#include <algorithm>
#include <cstring>

#include "mell_api.h"
#include "mell_link.h"
#include "mell_mac.h"
#include "mell_mbx.h"
#include "mell_osdep.h"

namespace {

// Runs a virtual function that gets its address and filters by sending requests to its PF through
// the mailbox. The installer sets the parameter initialisers, and those fill in the MAC, PHY and
// NVM operations. A request is built as a record, copied into 32-bit words and posted, and then
// the reply is read back. The reset has to come before the address calls and the link check,
// because it sets the mailbox timeout the link check tests and the permanent address the others
// copy.
constexpr uint32_t kVfCtrlReset = 0x04000000;
constexpr uint32_t kVfBusSpeed = 6;  // the bus speed code of a virtual function
constexpr uint32_t kVfResetChecks = 200;
constexpr uint32_t kVfResetCheckDelayUs = 5;
constexpr uint32_t kVfResetTimeout = 2000;  // polls of a posted operation after the reset
constexpr uint32_t kVfResetReplyDelayMs = 10;
constexpr uint32_t kVfMtaRegisters = 128;
// The reset request is the header alone; its reply also carries the address and is read as
// kVfAddrWords, 12 bytes / 4 = 3 words.
constexpr uint16_t kVfResetWords = 1;
constexpr uint16_t kVfAddrWords = sizeof(mell_vf_addr_msg) / sizeof(uint32_t);
constexpr uint16_t kVfValueWords = sizeof(mell_vf_value_msg) / sizeof(uint32_t);
constexpr uint32_t kVfHashMask = 0xFFF;

// An unset mailbox hook becomes MELL_ERR_MBX, so the callers here need no null check of their own.
mell_result VfWritePosted(mell_hw* hw, uint32_t* message, uint16_t words) {
    if (hw->mbx.ops.write_posted == nullptr) return MELL_ERR_MBX;
    return hw->mbx.ops.write_posted(hw, message, words, 0);
}

mell_result VfReadPosted(mell_hw* hw, uint32_t* message, uint16_t words) {
    if (hw->mbx.ops.read_posted == nullptr) return MELL_ERR_MBX;
    return hw->mbx.ops.read_posted(hw, message, words, 0);
}

// Success means that a reset is indicated; an error means none was seen or the hook is unset.
mell_result VfCheckForRst(mell_hw* hw) {
    return hw->mbx.ops.check_for_rst == nullptr ? MELL_ERR_MBX : hw->mbx.ops.check_for_rst(hw, 0);
}

// Copies the bytes as they lie, with no byte swapping; words must have room for sizeof(Record)
// bytes.
template <typename Record>
void VfToWords(const Record& record, uint32_t* words) {
    std::memcpy(words, &record, sizeof(Record));
}

template <typename Record>
Record VfFromWords(const uint32_t* words) {
    Record record;
    std::memcpy(&record, words, sizeof(Record));
    return record;
}

}  // namespace

// Sets initialisers only, so the operations stay unset by this group until the initialisers have
// been run.
void mell_init_function_pointers_vf(mell_hw* hw) {
    MELL_DEBUGFUNC();
    hw->mac.ops.init_mac_params = mell_init_mac_params_vf;
    hw->nvm.ops.init_nvm_params = mell_init_nvm_params_vf;
    hw->phy.ops.init_phy_params = mell_init_phy_params_vf;
    hw->mbx.ops.init_mbx_params = mell_init_mbx_params_vf;
}

mell_result mell_init_mac_params_vf(mell_hw* hw) {
    MELL_DEBUGFUNC();
    mell_mac_info& mac = hw->mac;
    hw->phy.media_type = mell_media_type_unknown;
    mac.arc_subsystem_valid = 0;
    mac.mng_firmware_present = 0;
    mac.adaptive_ifs = 0;
    mac.mta_register_count = kVfMtaRegisters;
    // One address entry, which is why mell_rar_set_vf can ignore its index.
    mac.rar_entry_count = 1;
    mac.ops.setup_link = mell_setup_link_vf;
    mac.ops.get_bus_info = mell_get_bus_info_pcie_vf;
    mac.ops.init_hw = mell_init_hw_vf;
    mac.ops.reset_hw = mell_reset_hw_vf;
    mac.ops.check_for_link = mell_check_for_link_vf;
    mac.ops.get_link_up_info = mell_get_link_up_info_vf;
    mac.ops.update_mc_addr_list = mell_update_mc_addr_list_vf;
    mac.ops.rar_set = mell_rar_set_vf;
    mac.ops.read_mac_addr = mell_read_mac_addr_vf;
    return MELL_SUCCESS;
}

mell_result mell_init_phy_params_vf(mell_hw* hw) {
    MELL_DEBUGFUNC();
    hw->phy.type = mell_phy_vf;
    hw->phy.ops.acquire = mell_acquire_vf;
    hw->phy.ops.release = mell_release_vf;
    return MELL_SUCCESS;
}

mell_result mell_init_nvm_params_vf(mell_hw* hw) {
    MELL_DEBUGFUNC();
    hw->nvm.type = mell_nvm_none;
    hw->nvm.ops.acquire = mell_acquire_vf;
    hw->nvm.ops.release = mell_release_vf;
    return MELL_SUCCESS;
}

// Fails every time, so a caller that takes the lock first stops before it touches a PHY or an NVM.
mell_result mell_acquire_vf(mell_hw* /*hw*/) { return MELL_ERR_PHY; }

void mell_release_vf(mell_hw* /*hw*/) {}

mell_result mell_setup_link_vf(mell_hw* /*hw*/) {
    MELL_DEBUGFUNC();
    return MELL_SUCCESS;
}

mell_result mell_get_bus_info_pcie_vf(mell_hw* hw) {
    MELL_DEBUGFUNC();
    hw->bus.type = mell_bus_type_virtual;
    hw->bus.speed = kVfBusSpeed;
    return MELL_SUCCESS;
}

mell_result mell_reset_hw_vf(mell_hw* hw) {
    MELL_DEBUGFUNC();
    mell_debug(__func__, "Issuing a function level reset to MAC\n");
    mell_write_reg(hw, MELL_CTRL, mell_read_reg(hw, MELL_CTRL) | kVfCtrlReset);

    // The PF's reset indication has to clear before the VF asks for its own reset.
    uint32_t checks = 1;
    // This first check counts as one, so the loop ends after at most 200 checks and 199 delays of
    // 5 us, about 1 ms.
    bool indicated = VfCheckForRst(hw) == MELL_SUCCESS;
    while (indicated && checks < kVfResetChecks) {
        mell_usec_delay(kVfResetCheckDelayUs);
        indicated = VfCheckForRst(hw) == MELL_SUCCESS;
        ++checks;
    }
    if (indicated) return MELL_ERR_MAC_INIT;

    // Must be non-zero before the link check runs, since mell_check_for_link_vf takes 0 as a
    // mailbox that is not working.
    hw->mbx.timeout = kVfResetTimeout;
    uint32_t words[kVfAddrWords] = {MELL_VF_RESET};
    // The result is dropped here; success depends on the read and the header test below.
    static_cast<void>(VfWritePosted(hw, words, kVfResetWords));
    mell_msec_delay(kVfResetReplyDelayMs);

    const mell_result ret = VfReadPosted(hw, words, kVfAddrWords);
    if (ret != MELL_SUCCESS) return ret;
    const auto reply = VfFromWords<mell_vf_addr_msg>(words);
    // The match is exact: 0x80000001 passes, and a reply with any further bit set fails the reset.
    if (reply.header != (MELL_VT_MSGTYPE_ACK | MELL_VF_RESET)) return MELL_ERR_MAC_INIT;
    // mac.addr is left alone; mell_read_mac_addr_vf copies the new address there.
    std::memcpy(hw->mac.permanent_addr, reply.addr, sizeof(reply.addr));
    return MELL_SUCCESS;
}

mell_result mell_init_hw_vf(mell_hw* hw) {
    MELL_DEBUGFUNC();
    static_cast<void>(mell_rar_set_vf(hw, hw->mac.addr, 0));
    return MELL_SUCCESS;
}

// Reports success whatever happens, even when the mailbox fails or the PF refuses, so a caller
// that needs the outcome has to look at mac.addr.
mell_result mell_rar_set_vf(mell_hw* hw, uint8_t* address, uint32_t /*index*/) {
    mell_vf_addr_msg request{};
    request.header = MELL_VF_SET_MAC_ADDR;
    std::memcpy(request.addr, address, sizeof(request.addr));
    uint32_t words[kVfAddrWords];
    VfToWords(request, words);
    if (VfWritePosted(hw, words, kVfAddrWords) != MELL_SUCCESS) return MELL_SUCCESS;
    const bool replied = VfReadPosted(hw, words, kVfAddrWords) == MELL_SUCCESS;
    // The clear-to-send bit may accompany a refusal, so it is masked off first: 0x60000002 becomes
    // 0x40000002. After a failed read the words may not hold a reply, hence the test of replied.
    const uint32_t header = words[0] & ~MELL_VT_MSGTYPE_CTS;
    // A refused address leaves the VF on the one the PF gave it at reset.
    if (replied && header == (MELL_VT_MSGTYPE_NACK | MELL_VF_SET_MAC_ADDR))
        std::memcpy(hw->mac.addr, hw->mac.permanent_addr, sizeof(hw->mac.addr));
    return MELL_SUCCESS;
}

// link_check_pending carries the state between calls. It is set by a reset indication or a zero
// timeout, and cleared only once the link is up and the PF has answered with clear to send.
mell_result mell_check_for_link_vf(mell_hw* hw) {
    MELL_DEBUGFUNC();
    mell_mac_info& mac = hw->mac;
    if (VfCheckForRst(hw) == MELL_SUCCESS || hw->mbx.timeout == 0) {
        mac.link_check_pending = 1;
    } else if (mac.link_check_pending == 0) {
        // No reset was seen and the last check completed, so the mailbox is left unread.
        return MELL_SUCCESS;
    }
    if ((mell_read_reg(hw, MELL_STATUS) & MELL_STATUS_LU) == 0) return MELL_SUCCESS;

    uint32_t header = 0;
    if (hw->mbx.ops.read == nullptr || hw->mbx.ops.read(hw, &header, 1, 0) != MELL_SUCCESS)
        return MELL_SUCCESS;  // the next call asks again
    // Without clear to send the check stays pending; a refusal is an error, anything else just
    // waits for a later call.
    if ((header & MELL_VT_MSGTYPE_CTS) == 0)
        return (header & MELL_VT_MSGTYPE_NACK) != 0 ? MELL_ERR_MAC_INIT : MELL_SUCCESS;
    if (hw->mbx.timeout == 0) return MELL_ERR_MAC_INIT;
    mac.link_check_pending = 0;
    return MELL_SUCCESS;
}

mell_result mell_get_link_up_info_vf(mell_hw* hw, uint16_t* speed, uint16_t* duplex) {
    MELL_DEBUGFUNC();
    mell_speed_and_duplex_from_status(hw, __func__, speed, duplex);
    return MELL_SUCCESS;
}

uint32_t mell_hash_mc_addr_vf(mell_hw* hw, uint8_t* address) {
    MELL_DEBUGFUNC();
    return mell_hash_mc_addr_filter(hw, address, 0);
}

// Sends at most 30 hashes and flags the rest. Two addresses give the header 0x00020003; 35 give 30
// hashes, 0x001E0003, plus the overflow bit, 0x009E0003.
void mell_update_mc_addr_list_vf(mell_hw* hw, uint8_t* addresses, uint32_t count) {
    MELL_DEBUGFUNC();
    mell_debug(__func__, "MC Addr Count = %d\n", static_cast<int>(count));
    const uint32_t hashes = std::min(count, MELL_VF_MULTICAST_HASHES);
    // Zeroed because the full 16 words are sent however few hashes are filled in.
    mell_vf_multicast_msg request{};
    request.header = MELL_VF_SET_MULTICAST | hashes << MELL_VT_MSGINFO_SHIFT;
    if (count > MELL_VF_MULTICAST_HASHES) request.header |= MELL_VF_SET_MULTICAST_OVERFLOW;
    for (uint32_t i = 0; i < hashes; ++i) {
        const uint32_t hash = mell_hash_mc_addr_vf(hw, addresses + 6 * i);
        mell_debug(__func__, "Hash value = 0x%03X\n", hash);
        request.hashes[i] = static_cast<uint16_t>(hash & kVfHashMask);
    }
    uint32_t words[MELL_VFMAILBOX_SIZE];
    VfToWords(request, words);
    mell_vf_send_message(hw, words, MELL_VFMAILBOX_SIZE);
}

mell_result mell_read_mac_addr_vf(mell_hw* hw) {
    std::memcpy(hw->mac.addr, hw->mac.permanent_addr, sizeof(hw->mac.addr));
    return MELL_SUCCESS;
}

// The reply buffer spans the whole mailbox, whatever the request's length. Callers get no result,
// so a refusal goes unnoticed by them.
void mell_vf_send_message(mell_hw* hw, uint32_t* message, uint16_t words) {
    if (VfWritePosted(hw, message, words) != MELL_SUCCESS) return;
    uint32_t reply[MELL_VFMAILBOX_SIZE] = {};
    static_cast<void>(VfReadPosted(hw, reply, MELL_VFMAILBOX_SIZE));
}

// Adding VLAN 100 sends 0x00010004 and 100; removing it sends 0x00000004 and 100.
void mell_vf_set_vfta(mell_hw* hw, uint16_t vlan_id, bool add) {
    const mell_vf_value_msg request{MELL_VF_SET_VLAN | (add ? MELL_VF_SET_VLAN_ADD : 0), vlan_id};
    uint32_t words[kVfValueWords];
    VfToWords(request, words);
    mell_vf_send_message(hw, words, kVfValueWords);
}

void mell_vf_set_max_packet_length(mell_hw* hw, uint16_t size) {
    const mell_vf_value_msg request{MELL_VF_SET_LPE, size};
    uint32_t words[kVfValueWords];
    VfToWords(request, words);
    mell_vf_send_message(hw, words, kVfValueWords);
}

mell_result mell_vf_set_promiscuous(mell_hw* hw, uint32_t mode) {
    if (mode > MELL_VF_PROMISC_MODES) return MELL_ERR_MAC_INIT;
    // Mode 3 gives 0x00030006, and mode 0 gives 0x00000006 with no flags set. The reply later
    // overwrites this same word.
    uint32_t word = MELL_VF_SET_PROMISC | mode << MELL_VT_MSGINFO_SHIFT;
    mell_result ret = VfWritePosted(hw, &word, 1);
    if (ret != MELL_SUCCESS) return ret;
    ret = VfReadPosted(hw, &word, 1);
    if (ret != MELL_SUCCESS) return ret;
    return (word & MELL_VT_MSGTYPE_ACK) != 0 ? MELL_SUCCESS : MELL_ERR_MAC_INIT;
}
