// 100G shared code: data-centre bridging and the firmware's LLDP agent. See halv_dcb.h.
#include "halv_dcb.h"

#include <cstring>

#include "halv_controlq.h"
#include "halv_sched.h"

namespace {

constexpr uint16_t kDcbOpcGetMib = 0x0A00;
constexpr uint16_t kDcbOpcMibChange = 0x0A01;
constexpr uint16_t kDcbOpcAddTlv = 0x0A02;
constexpr uint16_t kDcbOpcUpdateTlv = 0x0A03;
constexpr uint16_t kDcbOpcDeleteTlv = 0x0A04;
constexpr uint16_t kDcbOpcStopLldp = 0x0A05;
constexpr uint16_t kDcbOpcStartLldp = 0x0A06;
constexpr uint16_t kDcbOpcGetCee = 0x0A07;
constexpr uint16_t kDcbOpcSetMib = 0x0A08;
constexpr uint16_t kDcbOpc0A09 = 0x0A09;
constexpr uint16_t kDcbOpc0A0A = 0x0A0A;
constexpr uint16_t kDcbOpc0A0B = 0x0A0B;
constexpr uint16_t kDcbOpc0301 = 0x0301;
constexpr uint16_t kDcbOpcQueryPfc = 0x0302;
constexpr uint16_t kDcbOpcSetPfc = 0x0303;
constexpr uint16_t kDcbOpc0306 = 0x0306;
constexpr uint16_t kDcbOpcQueryPortEts = 0x040E;

// The LLDPDU: Ethernet header, then TLVs with a 2-byte header (type 15:9, length 8:0).
constexpr uint32_t kDcbEthHeader = 14;
// A TLV's length counts the bytes after this header, so a TLV of length len fills tlv[0] to
// tlv[len + 1]. The parsers and builders below index from the header: OUI at tlv[2] to tlv[4],
// subtype at tlv[5], first payload byte at tlv[6].
constexpr uint32_t kDcbTlvHeader = 2;
constexpr uint8_t kDcbTlvEnd = 0;
constexpr uint8_t kDcbTlvOrg = 127;
constexpr uint32_t kDcbOuiIeee = 0x0080C2;
constexpr uint32_t kDcbOuiCee = 0x001B21;
// Used only when building TLVs in DSCP mode; halv_lldp_to_dcb_cfg has no branch for this OUI and
// steps over such TLVs.
constexpr uint32_t kDcbOuiDscp = 0xFFFFFF;

// IEEE 802.1Qaz subtypes and the lengths their fields need.
constexpr uint8_t kDcbIeeeEtsCfg = 0x09;
constexpr uint8_t kDcbIeeeEtsRec = 0x0A;
constexpr uint8_t kDcbIeeePfc = 0x0B;
constexpr uint8_t kDcbIeeeApp = 0x0C;
// 4 bytes of OUI and subtype, 1 of flags, 4 of priority nibbles, 8 of bandwidths and 8 of
// algorithms: 25, so the last byte read is tlv[26].
constexpr uint32_t kDcbIeeeEtsLen = 25;
constexpr uint32_t kDcbIeeePfcLen = 6;
// OUI and subtype (4) plus one byte before the first entry; each application entry then adds 3
// bytes.
constexpr uint32_t kDcbIeeeAppBase = 5;

// CEE: the DCBX TLV (subtype 2) and its feature sub-TLVs.
constexpr uint8_t kDcbCeeSubtype = 2;
constexpr uint32_t kDcbCeeMinLen = 19;
// Offset from the start of the TLV header, like the other tlv indexes: the feature sub-TLVs begin
// here, behind the header, OUI, subtype and 12 further bytes.
constexpr uint32_t kDcbCeeFeatureAt = 18;
constexpr uint32_t kDcbCeeMaxFeatures = 3;
constexpr uint8_t kDcbCeePg = 2;
constexpr uint8_t kDcbCeePfc = 3;
constexpr uint8_t kDcbCeeApp = 4;
constexpr uint32_t kDcbCeeFeatureHdr = 4;  // versions, flags and subtype after the sub-TLV header
// 4 bytes of priority nibbles, 8 of bandwidths and 1 class count follow the feature header, so a
// usable length is at least 17.
constexpr uint32_t kDcbCeePgLen = kDcbCeeFeatureHdr + 13;
constexpr uint32_t kDcbCeePfcLen = kDcbCeeFeatureHdr + 2;
constexpr uint32_t kDcbCeeAppEntry = 6;
constexpr uint32_t kDcbCeeAppFull = 390;
constexpr uint8_t kDcbCeeWilling = 0x40;
// Group number that marks a priority as strict rather than naming a bandwidth group. It needs all
// four bits of a nibble, so CEE priorities must not go through the 3-bit DcbReadPrioNibbles.
constexpr uint8_t kDcbGroupStrict = 15;
constexpr uint8_t kDcbTsaStrict = 0;
constexpr uint8_t kDcbTsaEts = 2;

// CEE answer of 0x0A07: application priorities and TLV status fields.
constexpr uint32_t kDcbCeeStatusOperational = 3;
constexpr uint16_t kDcbProtFcoe = 0x8906;
constexpr uint16_t kDcbProtFip = 0x8914;
constexpr uint16_t kDcbProtIscsi = 3260;
constexpr uint16_t kDcbProtIscsiAlt = 860;
constexpr uint8_t kDcbSelEthertype = 1;
constexpr uint8_t kDcbSelTcp = 2;

// The helpers work byte by byte, so they accept unaligned addresses and give the same result on
// either host byte order. TLV fields use the big-endian pair, command parameters and firmware
// answers the little-endian one.
uint16_t DcbBe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t DcbOui(const uint8_t* p) { return uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2]; }
void DcbPutBe16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
void DcbPutLe16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
uint16_t DcbLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t DcbLe32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Sends a command that has no data buffer. The caller keeps count within the descriptor's
// parameter block and gives answer room for that whole block. The answer is copied on failure too,
// so callers must check the status before they rely on it.
int32_t DcbSendDirect(halv_hw* hw, uint16_t opcode, const uint8_t* params, uint32_t count, uint8_t* answer,
                      halv_send_details* cd) {
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, opcode);
    if (count != 0) std::memcpy(desc.params, params, count);
    const int32_t status = halv_aq_send_cmd(hw, &desc, nullptr, 0, cd);
    if (answer != nullptr) std::memcpy(answer, desc.params, sizeof(desc.params));
    return status;
}

// Eight priorities, two a byte with the even one in bits 6:4, masked to 3 bits.
void DcbReadPrioNibbles(const uint8_t* p, uint8_t* table) {
    for (uint32_t i = 0; i < HALV_MAX_TRAFFIC_CLASS / 2; ++i) {
        table[2 * i] = (p[i] >> 4) & 0x7;
        table[2 * i + 1] = p[i] & 0x7;
    }
}

// Decodes one IEEE TLV into the fields of its subtype and leaves the rest of cfg as it was. An ETS
// or PFC TLV that is too short changes nothing, because the length is checked before the first
// write; unknown subtypes are ignored.
void DcbParseIeee(const uint8_t* tlv, uint32_t len, uint8_t subtype, halv_dcbx_cfg* cfg) {
    switch (subtype) {
        case kDcbIeeeEtsCfg:
            if (len < kDcbIeeeEtsLen) return;
            // Willing is bit 7, cbs bit 6 and the class count bits 2:0: 0x84 gives willing 1, cbs
            // 0 and maxtcs 4.
            cfg->ets_cfg.willing = (tlv[6] >> 7) & 1;
            cfg->ets_cfg.cbs = (tlv[6] >> 6) & 1;
            cfg->ets_cfg.maxtcs = tlv[6] & 0x7;
            DcbReadPrioNibbles(tlv + 7, cfg->ets_cfg.prio_table);
            std::memcpy(cfg->ets_cfg.tcbw_table, tlv + 11, HALV_MAX_TRAFFIC_CLASS);
            std::memcpy(cfg->ets_cfg.tsa_table, tlv + 19, HALV_MAX_TRAFFIC_CLASS);
            return;
        case kDcbIeeeEtsRec:
            if (len < kDcbIeeeEtsLen) return;
            DcbReadPrioNibbles(tlv + 7, cfg->ets_rec.prio_table);
            std::memcpy(cfg->ets_rec.tcbw_table, tlv + 11, HALV_MAX_TRAFFIC_CLASS);
            std::memcpy(cfg->ets_rec.tsa_table, tlv + 19, HALV_MAX_TRAFFIC_CLASS);
            return;
        case kDcbIeeePfc:
            if (len < kDcbIeeePfcLen) return;
            cfg->pfc_willing = (tlv[6] >> 7) & 1;
            cfg->pfc_mbc = (tlv[6] >> 6) & 1;
            cfg->pfc_cap = tlv[6] & 0xF;
            cfg->pfc_ena = tlv[7];
            return;
        case kDcbIeeeApp: {
            // Entries while 3 x index + 1 is below length - 5 (signed: a short TLV holds none),
            // each wholly inside the TLV.
            uint32_t i = 0;
            // With len 11 the loop takes two entries: i = 1 passes with 4 < 6 and 11 <= 11, and i
            // = 2 stops at 7 < 6. The table size bounds it as well.
            while (i < HALV_DCBX_MAX_APPS && static_cast<int64_t>(3 * i + 1) < static_cast<int64_t>(len) - 5 &&
                   3 * i + 8 <= len) {
                // The first byte packs priority in bits 7:5 and selector in bits 2:0, so 0x61 is
                // priority 3, selector 1. The protocol follows, high byte first.
                const uint8_t* e = tlv + 7 + 3 * i;
                cfg->app_table[i].priority = (e[0] >> 5) & 0x7;
                cfg->app_table[i].selector = e[0] & 0x7;
                cfg->app_table[i].prot_id = DcbBe16(e + 1);
                ++i;
            }
            // Written even when no entry fitted, so a short application TLV empties the list
            // instead of keeping the previous one.
            cfg->app_count = i;
            return;
        }
        default:
            return;
    }
}

// Maps the CEE selector's two low bits to the numbering app_table uses: 0 becomes 1, both 1 and 2
// become 2, and 3 stays 3.
uint8_t DcbCeeSelector(uint8_t raw) {
    static constexpr uint8_t kMap[4] = {1, 2, 2, 3};
    return kMap[raw & 0x3];
}

// Walks the feature sub-TLVs of one CEE TLV and stores each as it is met. An unknown type or a bad
// length ends the walk, but features already stored stay in cfg, so a malformed TLV can leave a
// partial update.
void DcbParseCee(const uint8_t* tlv, uint32_t len, halv_dcbx_cfg* cfg) {
    if (len < kDcbCeeMinLen) return;
    const uint32_t end = kDcbTlvHeader + len;  // TLV bytes that belong to it
    uint32_t at = kDcbCeeFeatureAt;
    for (uint32_t n = 0; n < kDcbCeeMaxFeatures; ++n) {
        if (at + kDcbTlvHeader > end) return;
        const uint8_t type = tlv[at] >> 1;
        // The sub-TLV header has the same 7-bit type and 9-bit length split as the outer one:
        // bytes 0x04 0x11 mean type 2, length 17.
        const uint32_t sublen = (static_cast<uint32_t>(tlv[at] & 1) << 8) | tlv[at + 1];
        if (type != kDcbCeePg && type != kDcbCeePfc && type != kDcbCeeApp) return;
        // A sub-TLV that claims more than its TLV holds is not read.
        if (at + kDcbTlvHeader + sublen > end || sublen < kDcbCeeFeatureHdr) return;
        const uint8_t* sub = tlv + at;
        const bool willing = (sub[4] & kDcbCeeWilling) != 0;
        // Skips the 2-byte sub-TLV header and the 4-byte feature header. That feature header is
        // counted in sublen, which is why the minimum lengths include it.
        const uint8_t* value = sub + 6;
        if (type == kDcbCeePg) {
            if (sublen < kDcbCeePgLen) return;
            if (willing) cfg->ets_cfg.willing = 1;
            cfg->ets_cfg.cbs = 0;
            for (uint32_t i = 0; i < HALV_MAX_TRAFFIC_CLASS / 2; ++i) {
                // All four bits are kept so that group 15 is still recognisable in the tsa_table
                // loop below; a 3-bit mask would turn it into 7.
                cfg->ets_cfg.prio_table[2 * i] = value[i] >> 4;
                cfg->ets_cfg.prio_table[2 * i + 1] = value[i] & 0xF;
            }
            std::memcpy(cfg->ets_cfg.tcbw_table, value + 4, HALV_MAX_TRAFFIC_CLASS);
            // This TLV carries no algorithm per entry, so it is derived: group 15 means strict,
            // any other group ETS. It has to run after prio_table is filled.
            for (uint32_t i = 0; i < HALV_MAX_TRAFFIC_CLASS; ++i)
                cfg->ets_cfg.tsa_table[i] = cfg->ets_cfg.prio_table[i] == kDcbGroupStrict ? kDcbTsaStrict : kDcbTsaEts;
            cfg->ets_cfg.maxtcs = value[12];
        } else if (type == kDcbCeePfc) {
            if (sublen < kDcbCeePfcLen) return;
            cfg->pfc_willing = willing ? 1 : 0;
            cfg->pfc_ena = value[0];
            cfg->pfc_cap = value[1];
        } else {
            // The division does not take off the 4-byte feature header, so it can count one entry
            // too many: sublen 12 gives 2 here, while only (12 - 4) / 6 = 1 entry is complete. The
            // held limit below corrects that.
            uint32_t count = sublen >= kDcbCeeAppFull ? HALV_DCBX_MAX_APPS : sublen / kDcbCeeAppEntry;
            // Only the entries the sub-TLV holds.
            const uint32_t held = (sublen - kDcbCeeFeatureHdr) / kDcbCeeAppEntry;
            if (count > held) count = held;
            for (uint32_t i = 0; i < count; ++i) {
                const uint8_t* e = value + i * kDcbCeeAppEntry;
                cfg->app_table[i].prot_id = DcbBe16(e);
                cfg->app_table[i].selector = DcbCeeSelector(e[2]);
                // The entry carries a bitmap of priorities but the table has room for one, so the
                // lowest set bit wins: 0x28 gives 3. An empty bitmap leaves 8, which lies outside
                // the range 0 to 7.
                uint8_t prio = 8;
                for (uint8_t b = 0; b < 8; ++b) {
                    if ((e[5] >> b) & 1) {
                        prio = b;
                        break;
                    }
                }
                cfg->app_table[i].priority = prio;
            }
            cfg->app_count = count;
        }
        // sublen leaves out the sub-TLV's own header, so both are added to reach the next feature.
        at += kDcbTlvHeader + sublen;
    }
}

// Writes one organisationally specific TLV header with its OUI and subtype.
void DcbPutOrgHeader(uint8_t* tlv, uint16_t len, uint32_t oui, uint8_t subtype) {
    // Type 127 sits in the top seven bits with the length in the low nine: a length of 25 gives
    // 0xFE19.
    DcbPutBe16(tlv, static_cast<uint16_t>(kDcbTlvOrg << 9 | (len & 0x1FF)));
    tlv[2] = static_cast<uint8_t>(oui >> 16);
    tlv[3] = static_cast<uint8_t>(oui >> 8);
    tlv[4] = static_cast<uint8_t>(oui);
    tlv[5] = subtype;
}

// Inverse of DcbReadPrioNibbles: the even priority goes to the high nibble, so priorities 0 and 1
// in classes 2 and 5 make 0x25. Only three bits of each value survive.
void DcbPutPrioNibbles(uint8_t* p, const uint8_t* table) {
    for (uint32_t i = 0; i < HALV_MAX_TRAFFIC_CLASS / 2; ++i)
        p[i] = static_cast<uint8_t>((table[2 * i] & 0x7) << 4 | (table[2 * i + 1] & 0x7));
}

// TLV number 3-6 of the record into tlv; its length (0: not written).
uint16_t DcbBuildTlv(uint32_t number, uint8_t* tlv, const halv_dcbx_cfg* cfg) {
    // In DSCP mode the same four numbers yield a different set of TLVs under the DSCP OUI. Not
    // every payload byte is written here, and number 4 has only its header filled in, so the
    // caller must pass a zeroed buffer.
    if (cfg->dscp_mode != 0) {
        switch (number) {
            case 3:
                DcbPutOrgHeader(tlv, 148, kDcbOuiDscp, 0x41);
                // The same table goes in twice, 80 bytes apart; the bytes between and after the
                // copies stay as the caller zeroed them.
                std::memcpy(tlv + 6, cfg->dscp_to_up, HALV_DSCP_NUM_VAL);
                std::memcpy(tlv + 86, cfg->dscp_to_up, HALV_DSCP_NUM_VAL);
                return 148;
            case 4:
                DcbPutOrgHeader(tlv, 132, kDcbOuiDscp, 0x42);
                return 132;
            case 5:
                DcbPutOrgHeader(tlv, 25, kDcbOuiDscp, 0x43);
                tlv[6] = cfg->ets_cfg.maxtcs;
                std::memcpy(tlv + 11, cfg->ets_cfg.tcbw_table, HALV_MAX_TRAFFIC_CLASS);
                std::memcpy(tlv + 19, cfg->ets_cfg.tsa_table, HALV_MAX_TRAFFIC_CLASS);
                return 25;
            default:
                DcbPutOrgHeader(tlv, 6, kDcbOuiDscp, 0x44);
                tlv[6] = cfg->pfc_cap;
                tlv[7] = cfg->pfc_ena;
                return 6;
        }
    }
    switch (number) {
        case 3:
            DcbPutOrgHeader(tlv, kDcbIeeeEtsLen, kDcbOuiIeee, kDcbIeeeEtsCfg);
            tlv[6] = static_cast<uint8_t>(cfg->ets_cfg.maxtcs | cfg->ets_cfg.willing << 7);
            DcbPutPrioNibbles(tlv + 7, cfg->ets_cfg.prio_table);
            std::memcpy(tlv + 11, cfg->ets_cfg.tcbw_table, HALV_MAX_TRAFFIC_CLASS);
            std::memcpy(tlv + 19, cfg->ets_cfg.tsa_table, HALV_MAX_TRAFFIC_CLASS);
            return kDcbIeeeEtsLen;
        case 4:
            DcbPutOrgHeader(tlv, kDcbIeeeEtsLen, kDcbOuiIeee, kDcbIeeeEtsRec);
            DcbPutPrioNibbles(tlv + 7, cfg->ets_rec.prio_table);
            std::memcpy(tlv + 11, cfg->ets_rec.tcbw_table, HALV_MAX_TRAFFIC_CLASS);
            std::memcpy(tlv + 19, cfg->ets_rec.tsa_table, HALV_MAX_TRAFFIC_CLASS);
            return kDcbIeeeEtsLen;
        case 5:
            DcbPutOrgHeader(tlv, kDcbIeeePfcLen, kDcbOuiIeee, kDcbIeeePfc);
            tlv[6] = static_cast<uint8_t>((cfg->pfc_willing != 0 ? 0x80 : 0) | (cfg->pfc_mbc != 0 ? 0x40 : 0) |
                                          cfg->pfc_cap);
            tlv[7] = cfg->pfc_ena;
            return kDcbIeeePfcLen;
        default: {
            // With no applications the TLV is left out altogether; halv_dcb_cfg_to_lldp takes
            // length 0 as a sign to skip it.
            if (cfg->app_count == 0) return 0;
            const uint32_t count = cfg->app_count < HALV_DCBX_MAX_APPS ? cfg->app_count : HALV_DCBX_MAX_APPS;
            // Two applications give 5 + 6 = 11, the length from which DcbParseIeee reads two
            // entries back.
            const auto len = static_cast<uint16_t>(kDcbIeeeAppBase + 3 * count);
            DcbPutOrgHeader(tlv, len, kDcbOuiIeee, kDcbIeeeApp);
            for (uint32_t i = 0; i < count; ++i) {
                uint8_t* e = tlv + 7 + 3 * i;
                e[0] = static_cast<uint8_t>((cfg->app_table[i].priority & 0x7) << 5 | (cfg->app_table[i].selector & 0x7));
                DcbPutBe16(e + 1, cfg->app_table[i].prot_id);
            }
            return len;
        }
    }
}

// Firmware return code recorded for the admin queue. The callers look at it only right after a
// command returned HALV_ERR_AQ_ERROR, to tell a missing entry from a real failure.
uint32_t DcbLastFwStatus(halv_hw* hw) { return hw->cq[0].last_fw_status; }

}  // namespace

// ---- admin commands ----

int32_t halv_aq_get_lldp_mib(halv_hw* hw, uint8_t bridge_type, uint8_t mib_type, void* buf, uint16_t buf_size,
                             uint16_t* local_len, uint16_t* remote_len, halv_send_details* cd) {
    if (buf == nullptr || buf_size == 0) return HALV_ERR_PARAM;
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, kDcbOpcGetMib);
    // MIB type in bits 1:0 and bridge type in bits 3:2, so bridge type 1 with MIB type 1 gives
    // 0x05. The masks keep an oversized argument from spilling into the neighbouring field.
    desc.params[0] = static_cast<uint8_t>(((bridge_type << 2) & 0x0C) | (mib_type & 0x3));
    desc.datalen = buf_size;
    const int32_t status = halv_aq_send_cmd(hw, &desc, buf, buf_size, cd);
    // The lengths are read from the descriptor the firmware answered in, so after a failure the
    // caller's variables are left untouched.
    if (status == HALV_SUCCESS) {
        if (local_len != nullptr) *local_len = DcbLe16(desc.params + 2);
        if (remote_len != nullptr) *remote_len = DcbLe16(desc.params + 4);
    }
    return status;
}

int32_t halv_aq_cfg_lldp_mib_change(halv_hw* hw, bool ena_update, halv_send_details* cd) {
    // The two states are separate values, 2 for on and 1 for off; zero is not sent for either.
    const uint8_t params[1] = {static_cast<uint8_t>(ena_update ? 2 : 1)};
    return DcbSendDirect(hw, kDcbOpcMibChange, params, sizeof(params), nullptr, cd);
}

int32_t halv_aq_add_delete_lldp_tlv(halv_hw* hw, uint8_t bridge_type, bool add_lldp_tlv, void* buf, uint16_t buf_size,
                                    uint16_t tlv_len, uint16_t* mib_len, halv_send_details* cd) {
    if (tlv_len == 0) return HALV_ERR_PARAM;
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, add_lldp_tlv ? kDcbOpcAddTlv : kDcbOpcDeleteTlv);
    // Marks the buffer as input for the firmware. The commands here that hand data over (add,
    // delete, update and set) raise this flag; those that fetch data into the buffer do not.
    desc.flags |= HALV_AQ_FLAG_RD;
    desc.params[0] = static_cast<uint8_t>((bridge_type << 2) & 0x0C);
    DcbPutLe16(desc.params + 2, tlv_len);
    const int32_t status = halv_aq_send_cmd(hw, &desc, buf, buf_size, cd);
    // On success the descriptor's datalen holds the MIB length and not the size that was passed
    // in.
    if (status == HALV_SUCCESS && mib_len != nullptr) *mib_len = desc.datalen;
    return status;
}

int32_t halv_aq_update_lldp_tlv(halv_hw* hw, uint8_t bridge_type, void* buf, uint16_t buf_size, uint16_t old_len,
                                uint16_t offset, uint16_t new_len, uint16_t* mib_len, halv_send_details* cd) {
    // Offset 0 is refused along with empty lengths, so this command cannot address a TLV at the
    // very start of the MIB.
    if (old_len == 0 || new_len == 0 || offset == 0) return HALV_ERR_PARAM;
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, kDcbOpcUpdateTlv);
    desc.flags |= HALV_AQ_FLAG_RD;
    desc.params[0] = static_cast<uint8_t>((bridge_type << 2) & 0x0C);
    DcbPutLe16(desc.params + 2, old_len);
    DcbPutLe16(desc.params + 4, new_len);
    DcbPutLe16(desc.params + 6, offset);
    const int32_t status = halv_aq_send_cmd(hw, &desc, buf, buf_size, cd);
    if (status == HALV_SUCCESS && mib_len != nullptr) *mib_len = desc.datalen;
    return status;
}

int32_t halv_aq_stop_lldp(halv_hw* hw, bool shutdown_lldp_agent, bool persist, halv_send_details* cd) {
    // Bit 0 asks for a shutdown of the agent and bit 1 makes the change persistent. Starting uses
    // the same persist bit, but always sets bit 0.
    const uint8_t params[1] = {static_cast<uint8_t>((shutdown_lldp_agent ? 1 : 0) | (persist ? 2 : 0))};
    return DcbSendDirect(hw, kDcbOpcStopLldp, params, sizeof(params), nullptr, cd);
}

int32_t halv_aq_start_lldp(halv_hw* hw, bool persist, halv_send_details* cd) {
    const uint8_t params[1] = {static_cast<uint8_t>(1 | (persist ? 2 : 0))};
    return DcbSendDirect(hw, kDcbOpcStartLldp, params, sizeof(params), nullptr, cd);
}

// buf must have room for HALV_CEE_DCBX_ANSWER_SIZE bytes, as no size is passed in. The raw answer
// is decoded by halv_cee_to_dcb_cfg.
int32_t halv_aq_get_cee_dcb_cfg(halv_hw* hw, uint8_t* buf, halv_send_details* cd) {
    if (buf == nullptr) return HALV_ERR_PARAM;
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, kDcbOpcGetCee);
    return halv_aq_send_cmd(hw, &desc, buf, HALV_CEE_DCBX_ANSWER_SIZE, cd);
}

int32_t halv_aq_set_lldp_mib(halv_hw* hw, uint8_t mib_type, void* buf, uint16_t buf_size, halv_send_details* cd) {
    if (buf == nullptr || buf_size == 0) return HALV_ERR_PARAM;
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, kDcbOpcSetMib);
    desc.flags |= HALV_AQ_FLAG_RD;
    desc.datalen = buf_size;
    desc.params[0] = mib_type;
    DcbPutLe16(desc.params + 2, buf_size);
    return halv_aq_send_cmd(hw, &desc, buf, buf_size, cd);
}

int32_t halv_aq_lldp_0a09(halv_hw* hw, bool flag, uint8_t* result, halv_send_details* cd) {
    const uint8_t params[1] = {static_cast<uint8_t>(flag ? 1 : 0)};
    uint8_t answer[16] = {};
    const int32_t status = DcbSendDirect(hw, kDcbOpc0A09, params, sizeof(params), answer, cd);
    // The result is written on failure too, as 0, so a caller that ignores the status still reads
    // a defined value.
    if (result != nullptr) *result = status == HALV_SUCCESS && answer[0] == 1 ? 1 : 0;
    return status;
}

int32_t halv_aq_lldp_0a0a(halv_hw* hw, uint16_t number, bool add) {
    // The flag is inverted on the wire: adding sends 0 and removing sends 1. The number follows at
    // byte 2, low byte first.
    uint8_t params[4] = {static_cast<uint8_t>(add ? 0 : 1), 0, 0, 0};
    DcbPutLe16(params + 2, number);
    return DcbSendDirect(hw, kDcbOpc0A0A, params, sizeof(params), nullptr, nullptr);
}

int32_t halv_aq_lldp_0a0b(halv_hw* hw) { return DcbSendDirect(hw, kDcbOpc0A0B, nullptr, 0, nullptr, nullptr); }

int32_t halv_aq_dcb_0301(halv_hw* hw, uint8_t value, bool flag, uint8_t* out, halv_send_details* cd) {
    const uint8_t params[2] = {value, static_cast<uint8_t>(flag ? 0x80 : 0)};
    uint8_t answer[16] = {};
    const int32_t status = DcbSendDirect(hw, kDcbOpc0301, params, sizeof(params), answer, cd);
    if (status == HALV_SUCCESS && out != nullptr) *out = answer[0];
    return status;
}

int32_t halv_aq_query_pfc_mode(halv_hw* hw, uint8_t* mode, halv_send_details* cd) {
    uint8_t answer[16] = {};
    const int32_t status = DcbSendDirect(hw, kDcbOpcQueryPfc, nullptr, 0, answer, cd);
    if (status == HALV_SUCCESS && mode != nullptr) *mode = answer[0];
    return status;
}

int32_t halv_aq_set_pfc_mode(halv_hw* hw, uint8_t mode, halv_send_details* cd) {
    if (mode > 2) return HALV_ERR_PARAM;
    const uint8_t params[1] = {mode};
    uint8_t answer[16] = {};
    const int32_t status = DcbSendDirect(hw, kDcbOpcSetPfc, params, sizeof(params), answer, cd);
    if (status != HALV_SUCCESS) return status;
    // A command that succeeds does not prove the mode was taken. The firmware reports the mode in
    // its answer, and a different one is returned as not supported.
    return answer[0] == mode ? HALV_SUCCESS : HALV_ERR_NOT_SUPPORTED;
}

int32_t halv_aq_dcb_0306(halv_hw* hw, bool flag, halv_send_details* cd) {
    const uint8_t params[2] = {static_cast<uint8_t>(flag ? 1 : 0), 1};
    return DcbSendDirect(hw, kDcbOpc0306, params, sizeof(params), nullptr, cd);
}

// The port is addressed by the TEID of its scheduler root node, so the scheduler tree must exist
// before this is called.
int32_t halv_aq_query_port_ets(halv_port_info* port, uint8_t* buf, uint16_t buf_size, halv_send_details* cd) {
    if (port == nullptr || port->root == nullptr || buf == nullptr) return HALV_ERR_PARAM;
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, kDcbOpcQueryPortEts);
    const uint32_t teid = port->root->info.node_teid;
    std::memcpy(desc.params, &teid, sizeof(teid));
    return halv_aq_send_cmd(port->hw, &desc, buf, buf_size, cd);
}

// ---- configuration ----

uint8_t halv_get_dcbx_status(halv_hw* hw) {
    return static_cast<uint8_t>(halv_rd32(hw, HALV_DCBX_STATUS_REG) & HALV_DCBX_STATUS_MASK);
}

// Walks the TLVs behind the Ethernet header and passes the IEEE and CEE ones to their parsers.
// Only fields whose TLV is present are written; dcbcfg is not cleared first, so the rest keep
// their former values. A truncated or unterminated MIB ends the walk but still returns success.
int32_t halv_lldp_to_dcb_cfg(const uint8_t* lldpmib, halv_dcbx_cfg* dcbcfg) {
    if (lldpmib == nullptr || dcbcfg == nullptr) return HALV_ERR_PARAM;
    uint32_t at = kDcbEthHeader;
    while (at + kDcbTlvHeader <= HALV_LLDPDU_SIZE) {
        const uint8_t* tlv = lldpmib + at;
        const uint16_t header = DcbBe16(tlv);
        const uint8_t type = static_cast<uint8_t>(header >> 9);
        const uint32_t len = header & 0x1FF;
        if (type == kDcbTlvEnd) break;
        // A TLV that would not lie within the buffer is not read.
        if (at + kDcbTlvHeader + len > HALV_LLDPDU_SIZE) break;
        // Four bytes are the OUI and subtype read just below; a shorter organisational TLV is
        // stepped over.
        if (type == kDcbTlvOrg && len >= 4) {
            const uint32_t oui = DcbOui(tlv + 2);
            const uint8_t subtype = tlv[5];
            if (oui == kDcbOuiIeee)
                DcbParseIeee(tlv, len, subtype, dcbcfg);
            else if (oui == kDcbOuiCee && subtype == kDcbCeeSubtype)
                DcbParseCee(tlv, len, dcbcfg);
        }
        // Unrecognised TLVs advance the walk in the same way. An ETS TLV at 14 with length 25 puts
        // the next header at 14 + 2 + 25 = 41.
        at += kDcbTlvHeader + len;
    }
    return HALV_SUCCESS;
}

int32_t halv_aq_get_dcb_cfg(halv_hw* hw, uint8_t mib_type, uint8_t bridge_type, halv_dcbx_cfg* dcbcfg) {
    if (dcbcfg == nullptr) return HALV_ERR_PARAM;
    auto* lldpmib = static_cast<uint8_t*>(halv_malloc(hw, HALV_LLDPDU_SIZE));
    if (lldpmib == nullptr) return HALV_ERR_NO_MEMORY;
    // No lengths are requested: the parser relies on the end TLV and the buffer size to stop.
    int32_t status = halv_aq_get_lldp_mib(hw, bridge_type, mib_type, lldpmib, HALV_LLDPDU_SIZE, nullptr, nullptr, nullptr);
    if (status == HALV_SUCCESS) status = halv_lldp_to_dcb_cfg(lldpmib, dcbcfg);
    halv_free(hw, lldpmib);
    return status;
}

// Turns the firmware's CEE answer into the port's local configuration and returns the number of
// applications, at most three. The desired or remote configuration must already be filled in,
// because the iSCSI port is looked up there.
uint32_t halv_cee_to_dcb_cfg(const uint8_t* cee_cfg, halv_port_info* port) {
    halv_dcbx_cfg* cfg = &port->local_dcbx_cfg;
    cfg->dcbx_version = 1;
    cfg->cee_tlv_status = DcbLe32(cee_cfg + 16);
    cfg->ets_cfg.maxtcs = cee_cfg[0];
    for (uint32_t i = 0; i < HALV_MAX_TRAFFIC_CLASS / 2; ++i) {
        // Here the even priority is in the low nibble, the reverse of the TLV layout: byte 0x21
        // gives priority 0 class 1 and priority 1 class 2. DcbReadPrioNibbles therefore does not
        // fit.
        cfg->ets_cfg.prio_table[2 * i] = cee_cfg[1 + i] & 0xF;
        cfg->ets_cfg.prio_table[2 * i + 1] = cee_cfg[1 + i] >> 4;
    }
    std::memcpy(cfg->ets_cfg.tcbw_table, cee_cfg + 5, HALV_MAX_TRAFFIC_CLASS);
    for (uint32_t i = 0; i < HALV_MAX_TRAFFIC_CLASS; ++i) {
        if (cfg->ets_cfg.prio_table[i] == kDcbGroupStrict) {
            // Group 15 is no class number, so strict priorities move to the last class: with four
            // classes, 15 becomes 3. The algorithm is chosen in the same step because the marker
            // is gone afterwards.
            cfg->ets_cfg.prio_table[i] = static_cast<uint8_t>(cee_cfg[0] - 1);
            cfg->ets_cfg.tsa_table[i] = kDcbTsaStrict;
        } else {
            cfg->ets_cfg.tsa_table[i] = kDcbTsaEts;
        }
    }
    cfg->pfc_ena = cee_cfg[13];
    cfg->pfc_cap = HALV_MAX_TRAFFIC_CLASS;

    const uint16_t prios = DcbLe16(cee_cfg + 14);
    const uint32_t status = cfg->cee_tlv_status;
    uint32_t count = 0;
    // An application is listed only when its 3-bit status field equals 3. FCoE has status bits
    // 10:8, iSCSI 13:11 and FIP 18:16; their priorities are in bits 2:0, 5:3 and 10:8 of prios.
    if (((status >> 8) & 0x7) == kDcbCeeStatusOperational)
        cfg->app_table[count++] = {kDcbProtFcoe, static_cast<uint8_t>(prios & 0x7), kDcbSelEthertype};
    if (((status >> 11) & 0x7) == kDcbCeeStatusOperational) {
        // The iSCSI port the other side named, else the well-known one.
        const halv_dcbx_cfg* from = cfg->app_non_willing == 1 ? &port->desired_dcbx_cfg : &port->remote_dcbx_cfg;
        uint16_t port_number = kDcbProtIscsi;
        const uint32_t known = from->app_count < HALV_DCBX_MAX_APPS ? from->app_count : HALV_DCBX_MAX_APPS;
        for (uint32_t i = 0; i < known; ++i) {
            const halv_dcb_app_priority_table& e = from->app_table[i];
            // Either iSCSI port counts and the first match wins, so the table's order decides when
            // both 860 and 3260 are present.
            if (e.selector == kDcbSelTcp && (e.prot_id == kDcbProtIscsiAlt || e.prot_id == kDcbProtIscsi)) {
                port_number = e.prot_id;
                break;
            }
        }
        cfg->app_table[count++] = {port_number, static_cast<uint8_t>((prios >> 3) & 0x7), kDcbSelTcp};
    }
    if (((status >> 16) & 0x7) == kDcbCeeStatusOperational)
        cfg->app_table[count++] = {kDcbProtFip, static_cast<uint8_t>((prios >> 8) & 0x7), kDcbSelEthertype};
    cfg->app_count = count;
    return count;
}

// Reads the local MIB, then the remote one. In mode 1 the local MIB goes to the desired
// configuration, since local_dcbx_cfg is then filled from the CEE answer; in any other mode it
// goes straight to local_dcbx_cfg. A failed local read leaves the remote configuration untouched.
int32_t halv_get_ieee_or_cee_dcb_cfg(halv_port_info* port, uint8_t dcbx_mode) {
    if (port == nullptr) return HALV_ERR_PARAM;
    halv_dcbx_cfg* local = dcbx_mode == 1 ? &port->desired_dcbx_cfg : &port->local_dcbx_cfg;
    int32_t status = halv_aq_get_dcb_cfg(port->hw, HALV_AQ_LLDP_MIB_LOCAL, HALV_AQ_LLDP_BRID_TYPE_NEAREST_BRID, local);
    if (status != HALV_SUCCESS) return status;
    status = halv_aq_get_dcb_cfg(port->hw, HALV_AQ_LLDP_MIB_REMOTE, HALV_AQ_LLDP_BRID_TYPE_NEAREST_BRID,
                                 &port->remote_dcbx_cfg);
    // No remote MIB (no partner) is not a failure.
    if (status == HALV_ERR_AQ_ERROR && DcbLastFwStatus(port->hw) == HALV_AQ_RC_ENOENT) status = HALV_SUCCESS;
    return status;
}

// Asks for the CEE configuration first and lets the outcome choose the mode: an answer means CEE
// (version 1), ENOENT means IEEE (version 2), and any other error is returned with the
// configurations unchanged.
int32_t halv_get_dcb_cfg(halv_port_info* port) {
    if (port == nullptr) return HALV_ERR_PARAM;
    uint8_t answer[HALV_CEE_DCBX_ANSWER_SIZE] = {};
    int32_t status = halv_aq_get_cee_dcb_cfg(port->hw, answer, nullptr);
    if (status == HALV_SUCCESS) {
        // The MIBs are read before the conversion because halv_cee_to_dcb_cfg takes the iSCSI port
        // from them. The conversion runs even if a read failed, and the caller still gets the
        // status of that read.
        status = halv_get_ieee_or_cee_dcb_cfg(port, 1);
        halv_cee_to_dcb_cfg(answer, port);
        return status;
    }
    if (status == HALV_ERR_AQ_ERROR && DcbLastFwStatus(port->hw) == HALV_AQ_RC_ENOENT) {
        port->local_dcbx_cfg.dcbx_version = 2;
        return halv_get_ieee_or_cee_dcb_cfg(port, 2);
    }
    return status;
}

int32_t halv_init_dcb(halv_hw* hw, bool enable_mib_change) {
    if (hw->func_caps.common_cap.dcb == 0) return HALV_ERR_NOT_SUPPORTED;
    halv_port_info* port = hw->port_info;
    if (port == nullptr) return HALV_ERR_PARAM;
    const uint8_t dcbx = halv_get_dcbx_status(hw);
    // Starts out flagged as not in use; the flag is dropped only once the configuration has been
    // read, so an early error return leaves it set.
    port->dcbx_status = static_cast<uint8_t>(HALV_DCBX_NOT_IN_USE | dcbx);
    // States 0 to 2 load the configuration and the disabled state ends the call. Any other state
    // skips the read and keeps the flag, but can still enable the change events below.
    if (dcbx <= 2) {
        const int32_t status = halv_get_dcb_cfg(port);
        if (status != HALV_SUCCESS) return status;
        port->dcbx_status &= static_cast<uint8_t>(~HALV_DCBX_NOT_IN_USE);
    } else if (dcbx == HALV_DCBX_STATUS_DIS) {
        return HALV_ERR_NOT_READY;
    }
    if (enable_mib_change) {
        const int32_t status = halv_aq_cfg_lldp_mib_change(hw, true, nullptr);
        if (status != HALV_SUCCESS) {
            // Without change events the configuration just read would go stale unnoticed, so the
            // port is marked as not in use again.
            port->dcbx_status |= HALV_DCBX_NOT_IN_USE;
            return status;
        }
    }
    return HALV_SUCCESS;
}

int32_t halv_cfg_lldp_mib_change(halv_hw* hw, bool ena_mib) {
    if (hw->func_caps.common_cap.dcb == 0) return HALV_ERR_NOT_SUPPORTED;
    halv_port_info* port = hw->port_info;
    if (port == nullptr) return HALV_ERR_PARAM;
    const uint8_t dcbx = halv_get_dcbx_status(hw);
    // Refreshes only the status bits and keeps the not-in-use flag, which changes further down
    // only when the firmware accepted the command.
    port->dcbx_status = static_cast<uint8_t>((port->dcbx_status & ~HALV_DCBX_STATUS_MASK) | dcbx);
    if (dcbx == HALV_DCBX_STATUS_DIS) return HALV_ERR_NOT_READY;
    const int32_t status = halv_aq_cfg_lldp_mib_change(hw, ena_mib, nullptr);
    if (status == HALV_SUCCESS) {
        if (ena_mib)
            port->dcbx_status &= static_cast<uint8_t>(~HALV_DCBX_NOT_IN_USE);
        else
            port->dcbx_status |= HALV_DCBX_NOT_IN_USE;
    }
    return status;
}

// Applies a MIB change event to the port. The top two bits of the first parameter select the
// format, 1 for CEE and 2 for IEEE, and other values are ignored. For IEEE the low two bits choose
// the side: 1 is remote, anything else local.
void halv_dcb_process_lldp_event(halv_port_info* port, const halv_ctl_q_event* event) {
    if (port == nullptr || event == nullptr) return;
    const uint8_t mib = event->desc.params[0];
    // What the event brought, no more than its buffer holds, in a zeroed MIB-sized buffer.
    uint8_t data[HALV_LLDPDU_SIZE] = {};
    uint32_t length = event->data_len < event->buf_size ? event->data_len : event->buf_size;
    if (event->buf == nullptr) length = 0;
    if (length > sizeof(data)) length = sizeof(data);
    if (length != 0) std::memcpy(data, event->buf, length);
    switch (mib >> 6) {
        case 1:
            // Saved before the conversion overwrites the local configuration, which also makes the
            // old application list available for the iSCSI port lookup when app_non_willing is 1.
            port->desired_dcbx_cfg = port->local_dcbx_cfg;
            halv_cee_to_dcb_cfg(data, port);
            return;
        case 2: {
            halv_dcbx_cfg* target = (mib & 0x3) == 1 ? &port->remote_dcbx_cfg : &port->local_dcbx_cfg;
            target->dcbx_version = 2;
            halv_lldp_to_dcb_cfg(data, target);
            return;
        }
        default:
            return;
    }
}

// Builds TLVs 3 to 6 back to back from byte 0, with no Ethernet header, so halv_lldp_to_dcb_cfg
// cannot read the result as it stands. lldpmib must hold HALV_LLDPDU_SIZE bytes, all of which are
// cleared; miblen receives the bytes used.
void halv_dcb_cfg_to_lldp(uint8_t* lldpmib, uint16_t* miblen, const halv_dcbx_cfg* dcbcfg) {
    std::memset(lldpmib, 0, HALV_LLDPDU_SIZE);
    uint32_t total = 0;
    uint8_t tlv[HALV_LLDPDU_SIZE];
    for (uint32_t number = 3; number <= 6; ++number) {
        // DcbBuildTlv leaves some payload bytes unwritten, so without this they would carry over
        // from the previous TLV.
        std::memset(tlv, 0, sizeof(tlv));
        const uint16_t len = DcbBuildTlv(number, tlv, dcbcfg);
        if (len == 0) continue;
        if (total + len + kDcbTlvHeader > HALV_LLDPDU_SIZE) break;
        std::memcpy(lldpmib + total, tlv, len + kDcbTlvHeader);
        total += len + kDcbTlvHeader;
    }
    *miblen = static_cast<uint16_t>(total);
}

// Sends the port's local configuration to the firmware as a MIB. Change local_dcbx_cfg first and
// then call this; the buffer is released whether or not the command succeeds.
int32_t halv_set_dcb_cfg(halv_port_info* port) {
    if (port == nullptr) return HALV_ERR_PARAM;
    halv_hw* hw = port->hw;
    auto* lldpmib = static_cast<uint8_t*>(halv_malloc(hw, HALV_LLDPDU_SIZE));
    if (lldpmib == nullptr) return HALV_ERR_NO_MEMORY;
    const halv_dcbx_cfg* cfg = &port->local_dcbx_cfg;
    const uint8_t mib_type = cfg->app_non_willing == 1 ? HALV_AQ_LLDP_MIB_LOCAL_NON_WILLING : 0;
    uint16_t miblen = 0;
    halv_dcb_cfg_to_lldp(lldpmib, &miblen, cfg);
    const int32_t status = halv_aq_set_lldp_mib(hw, mib_type, lldpmib, miblen, nullptr);
    halv_free(hw, lldpmib);
    return status;
}

// Brings the root's children in line with the class nodes the firmware reports: 8 TEIDs from byte
// 32, so buf must hold 64 bytes. The caller holds sched_lock, as halv_query_port_ets does. An
// error part way returns at once and keeps the changes already made.
int32_t halv_update_port_tc_tree_cfg(halv_port_info* port, const uint8_t* buf) {
    if (port == nullptr || port->root == nullptr || buf == nullptr) return HALV_ERR_PARAM;
    halv_sched_node* root = port->root;
    uint32_t teids[HALV_MAX_TRAFFIC_CLASS];
    for (uint32_t i = 0; i < HALV_MAX_TRAFFIC_CLASS; ++i) teids[i] = DcbLe32(buf + 32 + 4 * i);
    for (uint32_t c = 0; c < root->num_children; ++c) {
        halv_sched_node* child = root->children[c];
        bool named = false;
        for (uint32_t i = 0; i < HALV_MAX_TRAFFIC_CLASS; ++i) named = named || child->info.node_teid == teids[i];
        // Nodes the firmware no longer names are only marked unused and stay in the tree, so they
        // can be revived below if their TEID returns.
        if (!named) child->in_use = 0;
    }
    for (uint32_t i = 0; i < HALV_MAX_TRAFFIC_CLASS; ++i) {
        // All ones marks a class without a node.
        if (teids[i] == 0xFFFFFFFF) continue;
        halv_sched_node* found = nullptr;
        for (uint32_t c = 0; c < root->num_children && found == nullptr; ++c)
            if (root->children[c]->info.node_teid == teids[i]) found = root->children[c];
        if (found != nullptr) {
            // A known node takes the class of the slot it is reported in, so a node that moved
            // from slot 0 to slot 2 gets tc_num 2.
            found->tc_num = static_cast<uint8_t>(i);
            found->in_use = 1;
            continue;
        }
        // The node is new to the driver: its properties are fetched from the firmware, it is
        // added, and then it is looked up by TEID to receive its class number.
        halv_aqc_txsched_elem_data elem{};
        int32_t status = halv_sched_query_elem(port->hw, teids[i], &elem);
        if (status != HALV_SUCCESS) return status;
        status = halv_sched_add_node(port, 1, &elem);
        if (status != HALV_SUCCESS) return status;
        halv_sched_node* added = halv_sched_find_node_by_teid(root, teids[i]);
        if (added != nullptr) added->tc_num = static_cast<uint8_t>(i);
    }
    return HALV_SUCCESS;
}

// Queries the port's ETS state and updates the scheduler tree from the answer. The size check
// comes first because halv_update_port_tc_tree_cfg gets no length and reads the TEIDs at fixed
// offsets.
int32_t halv_query_port_ets(halv_port_info* port, uint8_t* buf, uint16_t buf_size, halv_send_details* cd) {
    if (port == nullptr || buf == nullptr || buf_size < HALV_PORT_ETS_ANSWER_SIZE) return HALV_ERR_PARAM;
    // Held over both the query and the update, so the tree cannot change under this lock between
    // the firmware's answer and its use. All paths after this point reach the release.
    halv_acquire_lock(&port->sched_lock);
    int32_t status = halv_aq_query_port_ets(port, buf, buf_size, cd);
    if (status == HALV_SUCCESS) status = halv_update_port_tc_tree_cfg(port, buf);
    halv_release_lock(&port->sched_lock);
    return status;
}
