// The 40G shared code's link and PHY commands: the PHY abilities with their busy retry, the PHY and
// MAC configuration, autonegotiation restart, the link information and the media type it implies,
// flow control and EEE, loopback and PHY activities, direct MDIO access to external PHYs (clause 22
// and clause 45), the external PHY's LEDs, and the low-power-idle status and counters.
#include <cstring>

#include "brak_adminq.h"
#include "brak_common.h"
#include "brak_osdep.h"
#include "kop.h"
#include "kopdeviceids.h"

namespace {

// Flags for a command that carries a data buffer; in this code that is the abilities query. The
// other commands built here keep their arguments and results inside the descriptor and go through
// LinkSendDirect.
constexpr uint16_t kLinkAqFlagsBuffer = BRAK_AQ_FLAG_BUF | BRAK_AQ_FLAG_LB;
constexpr uint32_t kLinkRetryCode = 8;     // firmware return code: try again
constexpr uint32_t kLinkUnknownPhyCode = 5;
constexpr uint32_t kLinkBusyRetries = 500;
constexpr uint32_t kLinkBusyWaitMs = 1;
constexpr uint32_t kLinkRefreshRetryMs = 1000;

// Link-information bits.
constexpr uint8_t kLinkInfoUp = 0x01;
constexpr uint8_t kLinkMediaAvailable = 0x40;
constexpr uint8_t kLinkTransmitPause = 0x20;
constexpr uint8_t kLinkReceivePause = 0x40;

// Abilities-byte bits set by the configuration writers.
constexpr uint8_t kLinkAbilityPauseTx = 0x01;
constexpr uint8_t kLinkAbilityPauseRx = 0x02;
constexpr uint8_t kLinkAbilityAutoneg = 0x10;
constexpr uint8_t kLinkAbilityApply = 0x20;
constexpr uint32_t kLinkEeeEnableBit = 0x10000;

// PHY types mapped straight to a media type (bit t - 1 of this mask for type t), and the table.
constexpr uint64_t kLinkMediaTypeMask = 0x1800FEFFF1E0FULL;
constexpr uint32_t kLinkMediaNone = 0, kLinkMediaFiber = 1, kLinkMediaCopper = 2, kLinkMediaBackplane = 3,
                   kLinkMediaDirectAttach = 5;

// MDIO registers (p = the MDIO port number) and command words.
constexpr uint32_t kLinkMdioCommand = 0x8818C;
constexpr uint32_t kLinkMdioData = 0x8819C;
constexpr uint32_t kLinkMdioAddress = 0x881C0;
constexpr uint32_t kLinkMdioBusy = 0x40000000;
constexpr uint32_t kLinkMdio22Read = 0x58000000;
constexpr uint32_t kLinkMdio22Write = 0x50000000 | 0x04000000;
constexpr uint32_t kLinkMdio45Address = 0xC0000000;
constexpr uint32_t kLinkMdio45Read = 0xCC000000;
constexpr uint32_t kLinkMdio45Write = 0xC4000000;
constexpr uint32_t kLinkMdioPolls = 1000;
constexpr uint32_t kLinkMdioPollUs = 10;

// LED provisioning registers of the external PHY (device 30).
constexpr uint32_t kLinkLedDevice = 30;
constexpr uint32_t kLinkLedFirst = 0xC430;
constexpr uint32_t kLinkLedCount = 3;
constexpr uint16_t kLinkLedModeBits = 0xF0;
constexpr uint16_t kLinkLedOn = 0x100;
constexpr uint32_t kLinkPortRegister = 0x1C0480;

// Low-power idle.
constexpr uint32_t kLinkLpiStatusRegister = 0x1E4320;
constexpr uint32_t kLinkLpiTransmitCounter = 0x1E43C0;
constexpr uint32_t kLinkLpiReceiveCounter = 0x1E43A0;
constexpr uint16_t kLinkLpiActivity = 0x10;
// The three words below go out as the command of the same PHY activity. The durations word is the
// counters word with bit 16 added.
constexpr uint32_t kLinkLpiCounters = 0x801B;
constexpr uint32_t kLinkLpiDurations = 0x1801B;
constexpr uint32_t kLinkLpiDurationReset = 0x801A;
constexpr uint32_t kLinkActivityDone = 4;

// Offsets are numbered so that BRAK_AQ_PARAM0 is the first byte of params, which lets callers use
// descriptor offsets directly. Nothing checks the range: an offset below BRAK_AQ_PARAM0 wraps
// around as unsigned and lands far outside the array.
void LinkSet8(brak_aq_desc* desc, uint32_t offset, uint8_t value) { desc->params[offset - BRAK_AQ_PARAM0] = value; }
// Stores the low byte first, so 0x1234 at offset 16 gives 0x34 at 16 and 0x12 at 17. Writing byte
// by byte also allows odd offsets, which brak_aq_run_phy_activity needs for its field at 17.
void LinkSet16(brak_aq_desc* desc, uint32_t offset, uint16_t value) {
    LinkSet8(desc, offset, static_cast<uint8_t>(value));
    LinkSet8(desc, offset + 1, static_cast<uint8_t>(value >> 8));
}
uint8_t LinkGet8(const brak_aq_desc* desc, uint32_t offset) { return desc->params[offset - BRAK_AQ_PARAM0]; }

int32_t LinkSendDirect(brak_hw* hw, brak_aq_desc* desc, brak_aq_send_options* options) {
    return brak_route_aq_command(hw, desc, nullptr, 0, options);
}

// Looks the adapter up by device id on each call. An id without a row, or a row for a module other
// than 5, has no role at all, so callers fall through to their default branch. A role argument
// with several bits matches if one of them is set.
bool LinkHasRole(const brak_hw* hw, uint16_t role) {
    const KOP_DEVICE_ID_ROW* row = KopFindDeviceIdRow(KOP_MAKER_VENDOR_ID, hw->device_id);
    return row != nullptr && row->Module == 5 && (row->BrakRoles & role) != 0;
}

// Each byte is widened to uint32_t before shifting; as a plain int, a top byte of 0x80 or more
// shifted by 24 would run into the sign bit. Reading bytes also removes any alignment demand on p.
uint32_t LinkLe32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// The media type of a PHY type by the table; 0 for PHY types outside it.
uint32_t LinkMediaOfPhyType(uint32_t type) {
    // The range test has to come first: type 0 would make the shift count wrap to a huge value,
    // which is undefined. Types inside the range but absent from the mask, such as 5 to 9 or 14,
    // also yield none, and brak_get_media_type then turns to the bitmap.
    if (type < 1 || type > 49 || ((kLinkMediaTypeMask >> (type - 1)) & 1) == 0) return kLinkMediaNone;
    if (type <= 4 || type == 30 || type == 31) return kLinkMediaBackplane;
    if (type == 10 || type == 11 || (type >= 22 && type <= 24) || type == 32 || type == 36)
        return kLinkMediaDirectAttach;
    if ((type >= 17 && type <= 19) || type == 48 || type == 49) return kLinkMediaCopper;
    // What passed the mask but none of the ranges above is fiber. Type 20, for example, has bit 19
    // set in the mask and lies in no range. Adding a type to the mask without a range therefore
    // makes it fiber.
    return kLinkMediaFiber;
}

// One media type with the PHY-type bitmap positions that imply it. Count is needed because shorter
// lists are padded with zeros, and counting those would add bit 0 to the mask.
struct LinkMediaGroup {
    uint8_t Bits[10];
    uint8_t Count;
    uint32_t Media;
};
constexpr LinkMediaGroup kLinkMediaGroups[] = {
    {{20, 21, 25, 26, 27, 28, 34, 35}, 8, kLinkMediaFiber},
    {{17, 18, 19, 38, 39}, 5, kLinkMediaCopper},
    {{10, 11, 12, 13, 22, 23, 24, 33, 36, 37}, 10, kLinkMediaDirectAttach},
    {{1, 2, 3, 4, 30, 32}, 6, kLinkMediaBackplane},
};

// Decides a media type only when the whole bitmap belongs to one group. Bits 20 and 21 together
// give fiber; bits 17 and 20 hit the fiber group first, but bit 17 is left over, so the answer is
// none. No bit appears in two groups, so the order of the groups does not change the result. An
// empty bitmap gives none.
uint32_t LinkMediaOfBitmap(uint64_t bitmap) {
    for (const LinkMediaGroup& group : kLinkMediaGroups) {
        uint64_t mask = 0;
        for (uint8_t i = 0; i < group.Count; ++i) mask |= uint64_t{1} << group.Bits[i];
        if ((bitmap & mask) == 0) continue;
        return (bitmap & ~mask) == 0 ? group.Media : kLinkMediaNone;
    }
    return kLinkMediaNone;
}

// The abilities query with the busy retry: 500 sends 1 ms apart while the firmware answers code 8.
int32_t LinkQueryAbilities(brak_hw* hw, bool qualified, bool report_current, uint8_t* buffer) {
    brak_aq_desc desc{};
    int32_t status = BRAK_SUCCESS;
    for (uint32_t send = 1;; ++send) {
        // The descriptor is rebuilt for each send because the reply is written back into it; a
        // second send would otherwise start from the previous answer. The flags are OR-ed in after
        // the fill so that the defaults stay.
        brak_fill_dflt_direct_cmd_desc(&desc, brak_aqc_opc_get_phy_abilities);
        desc.flags |= kLinkAqFlagsBuffer;
        LinkSet8(&desc, 16, static_cast<uint8_t>((qualified ? 0x01 : 0) | (report_current ? 0x02 : 0)));
        status = brak_route_aq_command(hw, &desc, buffer, BRAK_PHY_ABILITIES_SIZE, nullptr);
        // Only the firmware's own code decides about another try; any other outcome, success or
        // failure, leaves the loop with the status of the send. The 500th busy answer returns a
        // timeout without a further wait, so the waits add up to about 499 ms.
        if (hw->aq.asq_last_status != kLinkRetryCode) break;
        if (send >= kLinkBusyRetries) return BRAK_ERR_TIMEOUT;
        brak_msec_delay(kLinkBusyWaitMs);
    }
    // Code 5 replaces the general send status, so callers can tell an unrecognised PHY from a
    // failed command.
    if (hw->aq.asq_last_status == kLinkUnknownPhyCode) return BRAK_ERR_UNKNOWN_PHY;
    return status;
}

// The configuration built from the abilities with another abilities byte.
brak_phy_config LinkConfigFrom(const uint8_t* abilities, uint8_t ability_byte) {
    brak_phy_config config{};
    config.phy_type = LinkLe32(abilities);
    config.link_speed = abilities[4];
    config.abilities = ability_byte;
    config.eee_capability = static_cast<uint16_t>(abilities[6] | abilities[7] << 8);
    config.eeer = LinkLe32(abilities + 8);
    // The 16-bit field takes byte 13 along as its high half. That byte holds the PHY-type bits
    // from 32 upward, as brak_aq_get_phy_capabilities reads it, and brak_aq_set_phy_config puts it
    // back at offset 29. Narrowing the field to 8 bits would drop those PHY types from the
    // configuration.
    config.low_power_ctrl = static_cast<uint16_t>(abilities[12] | abilities[13] << 8);
    config.fec_config = abilities[14] & 0x1F;
    return config;
}

// Polls the MDIO command register of port p until the busy bit clears.
int32_t LinkMdioWait(brak_hw* hw, uint32_t port) {
    for (uint32_t poll = 0; poll < kLinkMdioPolls; ++poll) {
        if ((brak_rd32(hw, kLinkMdioCommand + 4 * port) & kLinkMdioBusy) == 0) return BRAK_SUCCESS;
        brak_usec_delay(kLinkMdioPollUs);
    }
    return BRAK_ERR_TIMEOUT;
}

// Starts one MDIO cycle and waits for its end. There is no wait before the write: the previous
// cycle must already be over, which holds as long as each cycle is started through this method and
// callers do not overlap.
int32_t LinkMdioCommand(brak_hw* hw, uint32_t command) {
    const uint32_t port = hw->func_caps.mdio_port_num;
    brak_wr32(hw, kLinkMdioCommand + 4 * port, command);
    return LinkMdioWait(hw, port);
}

uint32_t LinkMdioPort(const brak_hw* hw) { return hw->func_caps.mdio_port_num; }

// First half of a clause 45 access: it tells the PHY which register the following read or write
// cycle means, so no other access to the same device may come between the two. Device 30, register
// 0xC430 at PHY address 1 gives the command 0xC03EC430. The address is not masked, so it must stay
// within 0 to 31 or it would spill into the command bits.
int32_t LinkMdioAddressCycle(brak_hw* hw, uint32_t device, uint32_t reg, uint8_t address) {
    const int32_t status =
        LinkMdioCommand(hw, (reg & 0xFFFF) | (device & 0x1F) << 16 | uint32_t{address} << 21 | kLinkMdio45Address);
    if (status != BRAK_SUCCESS) brak_debug_print(hw, KOP_DEBUG_SHARED_CODE, "PHY: Can't write command to external PHY.\n");
    return status;
}

}  // namespace

// ---- PHY abilities and configuration ----

int32_t brak_aq_get_phy_capabilities(brak_hw* hw, bool qualified_modules, bool report_current, uint8_t* abilities,
                                     brak_aq_send_options* /*options*/) {
    if (abilities == nullptr) return BRAK_ERR_PARAM;
    const int32_t status = LinkQueryAbilities(hw, qualified_modules, report_current, abilities);
    if (status != BRAK_SUCCESS) return status;
    // Besides filling the buffer, this mode refreshes the cached hw->phy_types. On the first MAC
    // type with admin queue API 1.7 or a later 1.x, the refresh is left to a link status query,
    // whose failure is then returned although the abilities buffer is already filled.
    if (report_current) {
        if (hw->mac_type == BRAK_MAC_FIRST_PF && hw->aq.api_maj_ver == 1 && hw->aq.api_min_ver >= 7)
            return brak_aq_get_link_info(hw, true, nullptr, nullptr);
        hw->phy_types = uint64_t{abilities[13]} << 32 | LinkLe32(abilities);
    }
    return BRAK_SUCCESS;
}

// Sends the complete configuration, not a change to it, so the caller starts from queried
// abilities as brak_set_fc and brak_set_eee do. On an FPGA nothing is sent and success is
// reported.
int32_t brak_aq_set_phy_config(brak_hw* hw, const brak_phy_config* config, brak_aq_send_options* options) {
    if (config == nullptr) return BRAK_ERR_PARAM;
    if (hw->is_fpga != 0) return BRAK_SUCCESS;
    brak_aq_desc desc{};
    brak_fill_dflt_direct_cmd_desc(&desc, brak_aqc_opc_set_phy_config);
    brak_desc_set_param(&desc, 16, config->phy_type);
    LinkSet8(&desc, 20, config->link_speed);
    LinkSet8(&desc, 21, config->abilities);
    LinkSet16(&desc, 22, config->eee_capability);
    brak_desc_set_param(&desc, 24, config->eeer);
    LinkSet16(&desc, 28, config->low_power_ctrl);
    // The mask keeps the three upper bits of the byte clear even when the caller built the
    // configuration without LinkConfigFrom.
    LinkSet8(&desc, 30, config->fec_config & 0x1F);
    return LinkSendDirect(hw, &desc, options);
}

// A frame size of zero is refused before anything is sent. Drop mode on firmware without the
// capability flag is not an error: the command goes out without that bit and a debug message is
// printed.
int32_t brak_aq_set_mac_config(brak_hw* hw, uint16_t max_frame_size, bool crc_enable, uint16_t pacing,
                               bool drop_mode, brak_aq_send_options* options) {
    if (max_frame_size == 0) return BRAK_ERR_PARAM;
    brak_aq_desc desc{};
    brak_fill_dflt_direct_cmd_desc(&desc, brak_aqc_opc_set_mac_config);
    LinkSet16(&desc, 16, max_frame_size);
    // Pacing is cut to four bits and placed at bits 3 to 6, directly above the CRC bit. Pacing 5
    // with CRC on gives 0x28 | 0x04 = 0x2C. brak_aq_get_link_info reads the same layout back and
    // leaves pacing shifted, so it would store 0x28 there.
    uint8_t byte = static_cast<uint8_t>((crc_enable ? 0x04 : 0) | (pacing & 0xF) << 3);
    if (drop_mode) {
        if ((hw->flags & BRAK_HW_FLAG_DROP_MODE) != 0) {
            byte |= 0x80;
        } else {
            brak_debug_print(hw, KOP_DEBUG_SHARED_CODE, "This FW api version does not support drop mode.\n");
        }
    }
    LinkSet8(&desc, 18, byte);
    LinkSet16(&desc, 22, 0x7FFF);
    return LinkSendDirect(hw, &desc, options);
}

int32_t brak_aq_set_link_restart_an(brak_hw* hw, bool enable_link, brak_aq_send_options* options) {
    brak_aq_desc desc{};
    brak_fill_dflt_direct_cmd_desc(&desc, brak_aqc_opc_set_link_restart_an);
    // Bit 0x02 goes out in either case; enable_link only decides about bit 0x04 beside it.
    LinkSet8(&desc, 16, static_cast<uint8_t>(0x02 | (enable_link ? 0x04 : 0)));
    return LinkSendDirect(hw, &desc, options);
}

int32_t brak_aq_set_phy_int_mask(brak_hw* hw, uint16_t mask, brak_aq_send_options* options) {
    brak_aq_desc desc{};
    brak_fill_dflt_direct_cmd_desc(&desc, brak_aqc_opc_set_phy_int_mask);
    LinkSet16(&desc, 24, mask);
    return LinkSendDirect(hw, &desc, options);
}

namespace {

// Shared by the three advertisement commands. The value is 48 bits wide: the low 32 go to offset
// 16 and the next 16 to offset 20, so 0x000112345678 becomes 0x12345678 and 0x0001, and bits from
// 48 up are dropped. The reply uses the same two places. A null out means the caller does not want
// it, and on failure out is left alone.
int32_t LinkAdvertisement(brak_hw* hw, uint16_t opcode, uint64_t value, uint64_t* out, brak_aq_send_options* options) {
    brak_aq_desc desc{};
    brak_fill_dflt_direct_cmd_desc(&desc, opcode);
    brak_desc_set_param(&desc, 16, static_cast<uint32_t>(value));
    LinkSet16(&desc, 20, static_cast<uint16_t>(value >> 32));
    const int32_t status = LinkSendDirect(hw, &desc, options);
    if (status == BRAK_SUCCESS && out != nullptr)
        *out = brak_desc_param(&desc, 16) | uint64_t{brak_desc_param16(&desc, 20)} << 32;
    return status;
}

}  // namespace

int32_t brak_aq_get_local_advt_reg(brak_hw* hw, uint64_t* value, brak_aq_send_options* options) {
    if (value == nullptr) return BRAK_ERR_PARAM;
    return LinkAdvertisement(hw, brak_aqc_opc_local_advt_reg, 0, value, options);
}

int32_t brak_aq_set_local_advt_reg(brak_hw* hw, uint64_t value, brak_aq_send_options* options) {
    return LinkAdvertisement(hw, brak_aqc_opc_local_advt_reg, value, nullptr, options);
}

int32_t brak_aq_get_partner_advt(brak_hw* hw, uint64_t* value, brak_aq_send_options* options) {
    if (value == nullptr) return BRAK_ERR_PARAM;
    return LinkAdvertisement(hw, brak_aqc_opc_get_partner_advt, 0, value, options);
}

int32_t brak_aq_set_lb_modes(brak_hw* hw, uint8_t a, uint8_t b, uint8_t c, brak_aq_send_options* options) {
    brak_aq_desc desc{};
    brak_fill_dflt_direct_cmd_desc(&desc, brak_aqc_opc_set_lb_modes);
    LinkSet8(&desc, 16, a);
    LinkSet8(&desc, 17, b);
    LinkSet8(&desc, 18, c);
    // Byte 19 is derived from c, so a caller cannot set it separately.
    LinkSet8(&desc, 19, c != 0 ? 1 : 0);
    return LinkSendDirect(hw, &desc, options);
}

// The reply overwrites the slot that carried the command, so the first result comes from offset 20
// again. The low-power-idle code compares that result with kLinkActivityDone to learn whether the
// activity finished. The outputs are written only when the send succeeds, and all three pointers
// are required.
int32_t brak_aq_run_phy_activity(brak_hw* hw, uint16_t activity, uint32_t command, uint32_t* result0,
                                 uint32_t* result1, uint32_t* result2, brak_aq_send_options* options) {
    if (result0 == nullptr || result1 == nullptr || result2 == nullptr) return BRAK_ERR_PARAM;
    brak_aq_desc desc{};
    brak_fill_dflt_direct_cmd_desc(&desc, brak_aqc_opc_run_phy_activity);
    LinkSet16(&desc, 17, activity);
    brak_desc_set_param(&desc, 20, command);
    const int32_t status = LinkSendDirect(hw, &desc, options);
    if (status == BRAK_SUCCESS) {
        *result0 = brak_desc_param(&desc, 20);
        *result1 = brak_desc_param(&desc, 24);
        *result2 = brak_desc_param(&desc, 28);
    }
    return status;
}

// ---- link information and media ----

int32_t brak_aq_get_link_info(brak_hw* hw, bool enable_events, brak_link_status* copy,
                              brak_aq_send_options* options) {
    brak_link_status& info = hw->link_info;
    // No command is sent on an FPGA; fixed values stand in. PHY type 0x12 is 18, which the table
    // maps to copper, and it has to be stored before brak_get_media_type reads it.
    if (hw->is_fpga != 0) {
        info.phy_type = 0x12;
        hw->media_type = brak_get_media_type(hw);
        info.link_speed = 4;
        info.an_info = 0x80;
        return BRAK_SUCCESS;
    }
    brak_aq_desc desc{};
    brak_fill_dflt_direct_cmd_desc(&desc, brak_aqc_opc_get_link_status);
    // Sends 3 with events enabled and 2 without. Bit 0 of the same byte in the reply is stored as
    // lse_enable further down.
    LinkSet16(&desc, 16, static_cast<uint16_t>((enable_events ? 1 : 0) | 2));
    const int32_t status = LinkSendDirect(hw, &desc, options);
    if (status != BRAK_SUCCESS) return status;
    // Saved after the command succeeded and before the first field is overwritten.
    // brak_update_link_info compares the two states to notice a link that has just gone down; a
    // failed query leaves both untouched.
    hw->link_info_old = info;
    info.phy_type = LinkGet8(&desc, 18);
    info.link_speed = LinkGet8(&desc, 19);
    info.link_info = LinkGet8(&desc, 20);
    info.an_info = LinkGet8(&desc, 21);
    info.fec_info = LinkGet8(&desc, 26) & 0x3;
    info.ext_info = LinkGet8(&desc, 22);
    info.loopback = LinkGet8(&desc, 23) & 0x7;
    info.lse_enable = LinkGet8(&desc, 16) & 0x1;
    info.max_frame_size = brak_desc_param16(&desc, 24);
    info.crc_enable = (LinkGet8(&desc, 26) & 0x04) != 0 ? 1 : 0;
    info.pacing = LinkGet8(&desc, 26) & 0x78;
    const bool tx = (info.an_info & kLinkTransmitPause) != 0, rx = (info.an_info & kLinkReceivePause) != 0;
    // Uses the same numbers as fc_requested_mode in brak_set_fc: 0 none, 1 receive, 2 transmit, 3
    // both. The two pause flags come from an_info; the receive flag shares the value 0x40 with
    // kLinkMediaAvailable, which belongs to link_info instead.
    hw->fc_current_mode = tx && rx ? 3 : (tx ? 2 : (rx ? 1 : 0));
    hw->media_type = brak_get_media_type(hw);
    // On the first MAC type, firmware older than 4.40 has its type 14 stored as type 22, one the
    // table knows as direct attach. Version 4.39 or 3.50 is rewritten, 4.40 and 5.0 are not.
    if (hw->mac_type == BRAK_MAC_FIRST_PF && info.phy_type == 0x0E &&
        (hw->aq.fw_maj_ver < 4 || (hw->aq.fw_maj_ver == 4 && hw->aq.fw_min_ver < 40)))
        info.phy_type = 0x16;
    // With this capability the reply also carries the 40-bit PHY-type bitmap: four bytes from
    // offset 27, low byte first, and the top eight bits at offset 31. This is how
    // brak_aq_get_phy_capabilities gets phy_types refreshed when it hands over to the link query.
    if (hw->mac_type != BRAK_MAC_SECOND_PF && (hw->flags & BRAK_HW_FLAG_AQ_PHY_ACCESS_CAPABLE) != 0) {
        const uint32_t low = uint32_t{LinkGet8(&desc, 27)} | uint32_t{LinkGet8(&desc, 28)} << 8 |
                             uint32_t{LinkGet8(&desc, 29)} << 16 | uint32_t{LinkGet8(&desc, 30)} << 24;
        hw->phy_types = uint64_t{LinkGet8(&desc, 31)} << 32 | low;
    }
    const uint32_t mask = KOP_DEBUG_SHARED_CODE;
    brak_debug_print(hw, mask, "%s: phy_type = 0x%x\n", __func__, info.phy_type);
    brak_debug_print(hw, mask, "%s: media_type = 0x%x\n", __func__, hw->media_type);
    brak_debug_print(hw, mask, "%s: link_speed = 0x%x\n", __func__, info.link_speed);
    brak_debug_print(hw, mask, "%s: link_info = 0x%x\n", __func__, info.link_info);
    brak_debug_print(hw, mask, "%s: an_info = 0x%x\n", __func__, info.an_info);
    brak_debug_print(hw, mask, "%s: ext_info = 0x%x\n", __func__, info.ext_info);
    brak_debug_print(hw, mask, "%s: loopback = 0x%x\n", __func__, info.loopback);
    brak_debug_print(hw, mask, "%s: lse_enable = 0x%x\n", __func__, info.lse_enable);
    brak_debug_print(hw, mask, "%s: max_frame = 0x%x\n", __func__, info.max_frame_size);
    brak_debug_print(hw, mask, "%s: pacing = 0x%x\n", __func__, info.pacing);
    if (copy != nullptr) *copy = info;
    // Cleared once the new state is in place. A failed command returns earlier and leaves the flag
    // set, so the next brak_get_link_status asks the firmware again.
    hw->get_link_info = 0;
    return BRAK_SUCCESS;
}

// Works on cached values alone and sends nothing. The single reported PHY type wins; the bitmap of
// possible types is consulted only when the table has no answer for it.
uint32_t brak_get_media_type(brak_hw* hw) {
    const uint32_t by_table = LinkMediaOfPhyType(hw->link_info.phy_type);
    if (by_table != kLinkMediaNone) return by_table;
    return LinkMediaOfBitmap(hw->phy_types);
}

// Queries the link and then adds what only the abilities report holds: the requested FEC and the
// module type. An early success return leaves those two as they were.
int32_t brak_update_link_info(brak_hw* hw) {
    int32_t status = brak_aq_get_link_info(hw, true, nullptr, nullptr);
    if (status != BRAK_SUCCESS) return status;
    // On MACs other than the second type the abilities query is skipped when no media is present,
    // and also when the link was up at the previous query and is down now. A link that was already
    // down before still gets the query.
    if (hw->mac_type != BRAK_MAC_SECOND_PF) {
        if ((hw->link_info.link_info & kLinkMediaAvailable) == 0) return BRAK_SUCCESS;
        if ((hw->link_info.link_info & kLinkInfoUp) == 0 && (hw->link_info_old.link_info & kLinkInfoUp) != 0)
            return BRAK_SUCCESS;
    }
    uint8_t abilities[BRAK_PHY_ABILITIES_SIZE] = {};
    // Current abilities are requested on the second MAC type only. For the others the argument is
    // false, so this call does not lead back into brak_aq_get_link_info.
    status = brak_aq_get_phy_capabilities(hw, false, hw->mac_type == BRAK_MAC_SECOND_PF, abilities, nullptr);
    if (status != BRAK_SUCCESS) return status;
    // Bit 0x10 expands to both bits of 0x0C; without it those two bits are copied as they are. So
    // 0x14 gives 0x0C, while 0x04 stays 0x04.
    hw->link_info.req_fec_info = (abilities[14] & 0x10) != 0 ? 0x0C : (abilities[14] & 0x0C);
    std::memcpy(hw->link_info.module_type, abilities + 20, 3);
    return BRAK_SUCCESS;
}

// Answers from the cached state unless get_link_info marks it stale. On failure link_up is still
// written, from whatever state was stored last, so the caller has to look at the status before
// trusting it.
int32_t brak_get_link_status(brak_hw* hw, bool* link_up) {
    int32_t status = BRAK_SUCCESS;
    if (hw->get_link_info != 0) {
        status = brak_update_link_info(hw);
        if (status != BRAK_SUCCESS) brak_debug_print(hw, KOP_DEBUG_SHARED_CODE, "get link failed: status %d\n", status);
    }
    if (link_up != nullptr) *link_up = (hw->link_info.link_info & kLinkInfoUp) != 0;
    return status;
}

// Returns the speed code as stored by the link query, not a number of megabits. A failed refresh
// gives 0.
uint32_t brak_get_link_speed(brak_hw* hw) {
    if (hw->get_link_info != 0) {
        bool up = false;
        if (brak_get_link_status(hw, &up) != BRAK_SUCCESS) return 0;
    }
    return hw->link_info.link_speed;
}

// ---- flow control and EEE ----

int32_t brak_set_fc(brak_hw* hw, uint8_t* failures, bool restart) {
    uint8_t ignored = 0;
    if (failures == nullptr) failures = &ignored;
    *failures = 0;
    uint8_t pause = 0;
    switch (hw->fc_requested_mode) {
        case 1: pause = kLinkAbilityPauseRx; break;
        case 2: pause = kLinkAbilityPauseTx; break;
        case 3: pause = kLinkAbilityPauseTx | kLinkAbilityPauseRx; break;
        // Any other requested mode leaves pause at 0, which switches both directions off.
        default: break;
    }
    uint8_t abilities[BRAK_PHY_ABILITIES_SIZE] = {};
    int32_t status = LinkQueryAbilities(hw, false, false, abilities);
    if (status != BRAK_SUCCESS) {
        *failures |= 0x01;
        return status;
    }
    // Clears the two pause bits and puts in the requested ones, keeping the rest. With abilities
    // 0x11 and mode 1 the result is 0x12; restart makes it 0x32, and on the first MAC type with
    // firmware above 5 the autonegotiation bit is removed, leaving 0x22.
    uint8_t wanted = static_cast<uint8_t>((abilities[5] & 0xFC) | pause);
    // Compared before the apply bit is added, so an unchanged pause setting sends no
    // configuration, even when restart is requested.
    if (wanted != abilities[5]) {
        if (restart) wanted |= kLinkAbilityApply;
        if (hw->mac_type == BRAK_MAC_FIRST_PF && hw->aq.fw_maj_ver > 5) wanted &= static_cast<uint8_t>(~kLinkAbilityAutoneg);
        const brak_phy_config config = LinkConfigFrom(abilities, wanted);
        if (brak_aq_set_phy_config(hw, &config, nullptr) != BRAK_SUCCESS) *failures |= 0x02;
    }
    // Brings fc_current_mode and the rest of the cached state up to date. One failure is
    // tolerated: after a second's wait the refresh is tried again, and only the second failure is
    // reported.
    status = brak_update_link_info(hw);
    if (status != BRAK_SUCCESS) {
        brak_msec_delay(kLinkRefreshRetryMs);
        status = brak_update_link_info(hw);
        if (status != BRAK_SUCCESS) {
            *failures |= 0x04;
            return status;
        }
    }
    return BRAK_SUCCESS;
}

// Two queries with different request bits are combined: the first supplies the EEE capability, the
// second the remaining configuration that has to be preserved. A capability of zero ends with
// BRAK_ERR_CONFIG, for disabling as well as enabling.
int32_t brak_set_eee(brak_hw* hw, bool enable) {
    uint8_t current[BRAK_PHY_ABILITIES_SIZE] = {};
    int32_t status = brak_aq_get_phy_capabilities(hw, false, true, current, nullptr);
    if (status != BRAK_SUCCESS) return status;
    const uint16_t capability = static_cast<uint16_t>(current[6] | current[7] << 8);
    if (capability == 0) return BRAK_ERR_CONFIG;
    uint8_t abilities[BRAK_PHY_ABILITIES_SIZE] = {};
    status = LinkQueryAbilities(hw, false, false, abilities);
    if (status != BRAK_SUCCESS) return status;
    brak_phy_config config = LinkConfigFrom(abilities, static_cast<uint8_t>(abilities[5] | kLinkAbilityApply));
    // Capability and enable bit are changed together: enabling restores the capability and sets
    // bit 0x10000 of eeer, disabling clears both. The other eeer bits stay as queried.
    config.eee_capability = enable ? capability : 0;
    config.eeer = enable ? (config.eeer | kLinkEeeEnableBit) : (config.eeer & ~kLinkEeeEnableBit);
    if (hw->is_fpga != 0) return BRAK_SUCCESS;
    return brak_aq_set_phy_config(hw, &config, nullptr);
}

// ---- direct MDIO ----

int32_t brak_read_phy_register_clause22(brak_hw* hw, uint16_t reg, uint8_t phy_address, uint16_t* value) {
    const int32_t status = LinkMdioCommand(hw, uint32_t{reg & 0x1Fu} << 16 | uint32_t{phy_address} << 21 | kLinkMdio22Read);
    if (status != BRAK_SUCCESS) {
        brak_debug_print(hw, KOP_DEBUG_SHARED_CODE, "PHY: Can't write command to external PHY.\n");
        return status;
    }
    *value = static_cast<uint16_t>(brak_rd32(hw, kLinkMdioData + 4 * LinkMdioPort(hw)) >> 16);
    return BRAK_SUCCESS;
}

int32_t brak_write_phy_register_clause22(brak_hw* hw, uint16_t reg, uint8_t phy_address, uint16_t value) {
    // The data must be in place before the command is written, since the command starts the cycle.
    // Written data goes in the lower half of the register, unlike read data.
    brak_wr32(hw, kLinkMdioData + 4 * LinkMdioPort(hw), value);
    return LinkMdioCommand(hw, uint32_t{reg & 0x1Fu} << 16 | uint32_t{phy_address} << 21 | kLinkMdio22Write);
}

int32_t brak_read_phy_register_clause45(brak_hw* hw, uint8_t device, uint16_t reg, uint8_t phy_address,
                                        uint16_t* value) {
    int32_t status = LinkMdioAddressCycle(hw, device, reg, phy_address);
    if (status != BRAK_SUCCESS) return status;
    // The register number is missing from this command because the address cycle has already
    // selected it; only device and PHY address are repeated.
    status = LinkMdioCommand(hw, uint32_t{device & 0x1Fu} << 16 | uint32_t{phy_address} << 21 | kLinkMdio45Read);
    if (status != BRAK_SUCCESS) {
        brak_debug_print(hw, KOP_DEBUG_SHARED_CODE, "PHY: Can't read register value from external PHY.\n");
        return status;
    }
    *value = static_cast<uint16_t>(brak_rd32(hw, kLinkMdioData + 4 * LinkMdioPort(hw)) >> 16);
    return BRAK_SUCCESS;
}

int32_t brak_write_phy_register_clause45(brak_hw* hw, uint8_t device, uint16_t reg, uint8_t phy_address,
                                         uint16_t value) {
    // When the address cycle fails the write is not attempted, as it could otherwise reach
    // whichever register was selected before.
    const int32_t status = LinkMdioAddressCycle(hw, device, reg, phy_address);
    if (status != BRAK_SUCCESS) return status;
    brak_wr32(hw, kLinkMdioData + 4 * LinkMdioPort(hw), value);
    return LinkMdioCommand(hw, uint32_t{device & 0x1Fu} << 16 | uint32_t{phy_address} << 21 | kLinkMdio45Write);
}

// The device table decides the MDIO clause, with clause 45 preferred when an adapter has both
// roles. The device argument plays no part in clause 22. An adapter with neither role gets
// BRAK_ERR_UNKNOWN_PHY without any bus access.
int32_t brak_read_phy_register(brak_hw* hw, uint8_t device, uint16_t reg, uint8_t phy_address, uint16_t* value) {
    if (value == nullptr) return BRAK_ERR_PARAM;
    if (LinkHasRole(hw, KOP_BRAK_ROLE_MDIO_CLAUSE45))
        return brak_read_phy_register_clause45(hw, device, reg, phy_address, value);
    if (LinkHasRole(hw, KOP_BRAK_ROLE_MDIO_CLAUSE22)) return brak_read_phy_register_clause22(hw, reg, phy_address, value);
    return BRAK_ERR_UNKNOWN_PHY;
}

int32_t brak_write_phy_register(brak_hw* hw, uint8_t device, uint16_t reg, uint8_t phy_address, uint16_t value) {
    if (LinkHasRole(hw, KOP_BRAK_ROLE_MDIO_CLAUSE45))
        return brak_write_phy_register_clause45(hw, device, reg, phy_address, value);
    if (LinkHasRole(hw, KOP_BRAK_ROLE_MDIO_CLAUSE22)) return brak_write_phy_register_clause22(hw, reg, phy_address, value);
    return BRAK_ERR_UNKNOWN_PHY;
}

// The register packs one 5-bit address per port, starting at bit 5: port 0 is in bits 5 to 9, port
// 3 in bits 20 to 24. Port numbers above 3 wrap around through the mask.
uint8_t brak_get_phy_address(brak_hw* hw, uint8_t port) {
    const uint32_t value = brak_rd32(hw, kLinkMdioAddress + 4 * LinkMdioPort(hw));
    return static_cast<uint8_t>((value >> (5 * (port & 3) + 5)) & 0x1F);
}

// ---- the external PHY's LEDs ----

int32_t brak_blink_phy_link_led(brak_hw* hw, uint32_t seconds, uint32_t interval) {
    const uint8_t port = static_cast<uint8_t>(brak_rd32(hw, kLinkPortRegister) & 0x3);
    const uint8_t address = brak_get_phy_address(hw, port);
    uint16_t reg = kLinkLedFirst;
    uint16_t kept = 0;
    // Looks for the LED register with a mode bit set and keeps its value, which the last line
    // writes back.
    for (uint32_t i = 0; i < kLinkLedCount; ++i, ++reg) {
        const int32_t status = brak_read_phy_register_clause45(hw, kLinkLedDevice, reg, address, &kept);
        if (status != BRAK_SUCCESS) return status;
        if ((kept & kLinkLedModeBits) != 0) break;
    }
    // Takes the LED out of its automatic mode and starts from off, so the first toggle below
    // switches it on.
    int32_t status = brak_write_phy_register_clause45(hw, kLinkLedDevice, reg, address, 0);
    if (status != BRAK_SUCCESS) return status;
    // An interval of 0 would never advance the loop, so it skips the blinking. The 64-bit product
    // keeps large second counts from overflowing. For 2 seconds at 500 ms the loop toggles four
    // times, at 0, 500, 1000 and 1500; the time spent on MDIO itself is not counted.
    if (seconds != 0 && interval != 0) {
        for (uint64_t waited = 0; waited < uint64_t{seconds} * 1000; waited += interval) {
            uint16_t value = 0;
            // A failing access leaves the loop rather than the method, so the saved register value
            // is still written back.
            if (brak_read_phy_register_clause45(hw, kLinkLedDevice, reg, address, &value) != BRAK_SUCCESS) break;
            value = (value & kLinkLedOn) != 0 ? 0 : kLinkLedOn;
            if (brak_write_phy_register_clause45(hw, kLinkLedDevice, reg, address, value) != BRAK_SUCCESS) break;
            brak_msec_delay(interval);
        }
    }
    return brak_write_phy_register_clause45(hw, kLinkLedDevice, reg, address, kept);
}

// Reads through the firmware when it offers PHY access, otherwise by clause 45 MDIO at the address
// of hw->port. On the firmware path reg is ignored and register 0xC430 is read.
int32_t brak_led_get_reg(brak_hw* hw, uint16_t reg, uint32_t* value) {
    if (value == nullptr) return BRAK_ERR_PARAM;
    if ((hw->flags & BRAK_HW_FLAG_AQ_PHY_ACCESS_CAPABLE) != 0)
        return brak_aq_get_phy_register(hw, 1, kLinkLedDevice, false, false, 0, kLinkLedFirst, value, nullptr);
    uint16_t read = 0;
    const int32_t status =
        brak_read_phy_register_clause45(hw, kLinkLedDevice, reg, brak_get_phy_address(hw, hw->port), &read);
    if (status == BRAK_SUCCESS) *value = read;
    return status;
}

// Counterpart of brak_led_get_reg with the same choice of path, including the fixed register on
// the firmware path. By MDIO only the low 16 bits of value are written.
int32_t brak_led_set_reg(brak_hw* hw, uint16_t reg, uint32_t value) {
    if ((hw->flags & BRAK_HW_FLAG_AQ_PHY_ACCESS_CAPABLE) != 0)
        return brak_aq_set_phy_register(hw, 1, kLinkLedDevice, false, false, 0, kLinkLedFirst, value, nullptr);
    return brak_write_phy_register_clause45(hw, kLinkLedDevice, reg, brak_get_phy_address(hw, hw->port),
                                            static_cast<uint16_t>(value));
}

// With firmware access a single read suffices, since that path has one register. By MDIO the three
// LED registers are tried in turn until one has a mode bit set. reg_out is written only by a
// successful search, so the caller should give it a starting value.
int32_t brak_led_get_phy(brak_hw* hw, uint16_t* reg_out, uint16_t* value_out) {
    if (reg_out == nullptr || value_out == nullptr) return BRAK_ERR_PARAM;
    uint32_t value = 0;
    if ((hw->flags & BRAK_HW_FLAG_AQ_PHY_ACCESS_CAPABLE) != 0) {
        const int32_t status = brak_led_get_reg(hw, kLinkLedFirst, &value);
        if (status == BRAK_SUCCESS) *value_out = static_cast<uint16_t>(value);
        return status;
    }
    for (uint16_t reg = kLinkLedFirst; reg < kLinkLedFirst + kLinkLedCount; ++reg) {
        const int32_t status = brak_led_get_reg(hw, reg, &value);
        if (status != BRAK_SUCCESS) return status;
        *value_out = static_cast<uint16_t>(value);
        if ((value & kLinkLedModeBits) != 0) {
            *reg_out = reg;
            break;
        }
    }
    return BRAK_SUCCESS;
}

// Switches the LED by hand. The register is read first so that its value can be put back if a
// later step fails; a mode bit still set is cleared before on or off is written.
int32_t brak_led_set_phy(brak_hw* hw, bool on, uint16_t reg, uint32_t mode) {
    uint32_t first = 0;
    int32_t status = brak_led_get_reg(hw, reg, &first);
    if (status != BRAK_SUCCESS) return status;
    if ((first & kLinkLedModeBits) != 0) {
        status = brak_led_set_reg(hw, reg, 0);
        if (status != BRAK_SUCCESS) return status;
    }
    uint32_t again = 0;
    // The value read here is not used; the read only has to succeed before the LED is switched.
    status = brak_led_get_reg(hw, reg, &again);
    if (status == BRAK_SUCCESS) status = brak_led_set_reg(hw, reg, on ? kLinkLedOn : 0);
    if (status != BRAK_SUCCESS) return brak_led_set_reg(hw, reg, first);
    // Bit 31 of mode marks the low 16 bits as a register value that is to be written last,
    // replacing the on or off state. Mode 0x80000040 thus leaves 0x0040 in the register.
    if ((mode & 0x80000000u) != 0) return brak_led_set_reg(hw, reg, mode & 0xFFFF);
    return BRAK_SUCCESS;
}

// ---- low-power idle ----

int32_t brak_get_lpi_status(brak_hw* hw, brak_lpi_stats* stats) {
    if (stats == nullptr) return BRAK_ERR_PARAM;
    // Cleared first, so a failed PHY read leaves both states at 0 instead of old values.
    stats->tx_lpi_status = 0;
    stats->rx_lpi_status = 0;
    const bool by_firmware = LinkHasRole(hw, KOP_BRAK_ROLE_LPI_FIRMWARE);
    const uint32_t speed = hw->link_info.link_speed;
    // Depending on the roles and the cached link speed code, the state comes from register 1 of
    // PHY device 3 or from a MAC register. The two sources keep the flags at different positions,
    // bits 8 and 9 against 30 and 31. The speed is not refreshed here, so the link state should be
    // current.
    if ((by_firmware && (speed == 0x80 || speed == 0x01)) || LinkHasRole(hw, KOP_BRAK_ROLE_LPI_PHY_STATUS)) {
        uint32_t value = 0;
        const int32_t status = brak_aq_get_phy_register(hw, 1, 3, false, false, 0, 1, &value, nullptr);
        if (status != BRAK_SUCCESS) return status;
        stats->tx_lpi_status = (value >> 8) & 1;
        stats->rx_lpi_status = (value >> 9) & 1;
        return BRAK_SUCCESS;
    }
    const uint32_t value = brak_rd32(hw, kLinkLpiStatusRegister);
    stats->tx_lpi_status = (value >> 30) & 1;
    stats->rx_lpi_status = (value >> 31) & 1;
    return BRAK_SUCCESS;
}

// from_registers tells the caller how the numbers have to be added up, which differs by source;
// brak_update_lpi_stats relies on it. On the register path each output pointer may be null, on the
// firmware path both counters are required.
int32_t brak_get_lpi_counters(brak_hw* hw, uint32_t* first, uint32_t* second, bool* from_registers) {
    if (!LinkHasRole(hw, KOP_BRAK_ROLE_LPI_FIRMWARE) || hw->link_info.link_speed == 4) {
        if (from_registers != nullptr) *from_registers = true;
        if (first != nullptr) *first = brak_rd32(hw, kLinkLpiTransmitCounter);
        if (second != nullptr) *second = brak_rd32(hw, kLinkLpiReceiveCounter);
        return BRAK_SUCCESS;
    }
    if (from_registers != nullptr) *from_registers = false;
    if (first == nullptr || second == nullptr) return BRAK_ERR_PARAM;
    uint32_t done = 0, a = 0, b = 0;
    const int32_t status = brak_aq_run_phy_activity(hw, kLinkLpiActivity, kLinkLpiCounters, &done, &a, &b, nullptr);
    if (status != BRAK_SUCCESS) return status;
    *first = a;
    *second = b;
    // The activity can be delivered successfully and still not be finished. In that case the
    // outputs are already written, but the error tells the caller not to use them.
    return done == kLinkActivityDone ? BRAK_SUCCESS : BRAK_ERR_ADMIN_QUEUE_ERROR;
}

int32_t brak_update_lpi_stats(brak_hw* hw, bool* offsets_loaded, uint32_t* first_offset, uint64_t* first_total,
                              uint32_t* second_offset, uint64_t* second_total) {
    if (offsets_loaded == nullptr || first_offset == nullptr || first_total == nullptr || second_offset == nullptr ||
        second_total == nullptr)
        return BRAK_ERR_PARAM;
    uint32_t first = 0, second = 0;
    bool from_registers = false;
    const int32_t status = brak_get_lpi_counters(hw, &first, &second, &from_registers);
    if (status != BRAK_SUCCESS) return status;
    // Register readings are treated as increments and added to the totals. The firmware path below
    // works the other way: it replaces the totals with the distance from a stored starting value.
    if (from_registers) {
        *first_total += first;
        *second_total += second;
        return BRAK_SUCCESS;
    }
    // The first firmware reading becomes the zero point, so the totals start at 0. The 32-bit
    // subtraction survives one wrap of the counter: an offset of 0xFFFFFFF0 and a reading of 0x10
    // give 0x20. Clearing offsets_loaded starts the count afresh.
    if (!*offsets_loaded) {
        *first_offset = first;
        *second_offset = second;
        *offsets_loaded = true;
    }
    *first_total = static_cast<uint32_t>(first - *first_offset);
    *second_total = static_cast<uint32_t>(second - *second_offset);
    return BRAK_SUCCESS;
}

// The role is tested before the pointers, so an adapter without it gets BRAK_NOT_IMPLEMENTED even
// for null arguments. stats is input here, filled earlier by brak_get_lpi_status. The outputs are
// written only on success.
int32_t brak_get_lpi_duration(brak_hw* hw, const brak_lpi_stats* stats, uint64_t* first, uint64_t* second) {
    if (!LinkHasRole(hw, KOP_BRAK_ROLE_LPI_FIRMWARE)) return BRAK_NOT_IMPLEMENTED;
    if (stats == nullptr || first == nullptr || second == nullptr) return BRAK_ERR_PARAM;
    uint32_t done = 0, a = 0, b = 0;
    int32_t status = brak_aq_run_phy_activity(hw, kLinkLpiActivity, kLinkLpiDurations, &done, &a, &b, nullptr);
    if (status != BRAK_SUCCESS) return status;
    if ((done & 0xFFFF) != kLinkActivityDone) return BRAK_ERR_ADMIN_QUEUE_ERROR;
    // Both durations are zero although both directions report low-power idle at speed code 4: here
    // the reset activity is sent and zero is returned for both. Its results land in a and b again,
    // which is why the outputs are set to 0 explicitly.
    if (a == 0 && b == 0 && hw->link_info.link_speed == 4 && stats->tx_lpi_status != 0 &&
        stats->rx_lpi_status != 0) {
        status = brak_aq_run_phy_activity(hw, kLinkLpiActivity, kLinkLpiDurationReset, &done, &a, &b, nullptr);
        if (status != BRAK_SUCCESS) return status;
        if ((done & 0xFFFF) != kLinkActivityDone) return BRAK_ERR_ADMIN_QUEUE_ERROR;
        *first = 0;
        *second = 0;
        return BRAK_SUCCESS;
    }
    *first = a;
    *second = b;
    return BRAK_SUCCESS;
}
