// 100G shared code: flow profiles and RSS configuration. An RSS hash configuration becomes a flow
// profile of block 3: its packet types, its extraction sequence and the VSIs using it; the
// configurations are kept per VSI for removal and replay.
#include "halv_flow.h"

#include <cstddef>

#include "halv_flex_pipe.h"
#include "halv_osdep.h"
#include "halv_switch.h"

namespace {

constexpr uint32_t kFlowBlkRss = HALV_BLK_RSS;
// Segment 0 describes the outer headers. With two segments, segment 1 describes the inner ones and
// carries the hash fields.
constexpr uint32_t kFlowMaxSegs = 2;
constexpr uint32_t kFlowMaxWords = 48;
constexpr uint8_t kFlowUnusedProt = 0xFF;
constexpr uint16_t kFlowUnusedOff = 0x1FF;
// The headers that an RSS segment may end up with. A hash on a VLAN field, for example, brings in
// the VLAN header and is refused by halv_flow_set_rss_seg_info.
constexpr uint32_t kFlowLastSegHdrs = HALV_FLOW_SEG_HDR_IPV4 | HALV_FLOW_SEG_HDR_IPV6 | HALV_FLOW_SEG_HDR_TCP |
                                      HALV_FLOW_SEG_HDR_UDP | HALV_FLOW_SEG_HDR_SCTP;
// FlowAddProf takes at most one header of this group and one of the next in each segment.
// Packet-type lists are intersected, so contradicting headers would have no useful common set.
constexpr uint32_t kFlowL3Hdrs = HALV_FLOW_SEG_HDR_IPV4 | HALV_FLOW_SEG_HDR_IPV6 | HALV_FLOW_SEG_HDR_ARP;
constexpr uint32_t kFlowL4Hdrs =
    HALV_FLOW_SEG_HDR_ICMP | HALV_FLOW_SEG_HDR_TCP | HALV_FLOW_SEG_HDR_UDP | HALV_FLOW_SEG_HDR_SCTP;
constexpr uint32_t kFlowRssL4Hdrs = HALV_FLOW_SEG_HDR_TCP | HALV_FLOW_SEG_HDR_UDP | HALV_FLOW_SEG_HDR_SCTP;

// Extraction protocol IDs.
constexpr uint8_t kFlowProtIcmp = 98;
constexpr uint8_t kFlowProtIcmpv6 = 100;
constexpr int8_t kFlowNoSibling = -1;

// A field: its header bit, offset and size in bits in the header, protocol IDs for the outer and
// the inner segment (0: the ICMP rule), and the field sharing its 16-bit word.
struct FlowField {
    uint32_t Hdr;
    // Counted in bits from the start of the header; FlowCreateExtractSeq turns it into the byte
    // offset of a 16-bit word and a bit displacement inside that word.
    uint16_t Off;
    uint16_t Size;
    uint8_t ProtOuter;
    uint8_t ProtInner;
    int8_t Sibling;
};

// The rows are indexed by the HALV_FLOW_FIELD_IDX_ values, so their order must follow those. A row
// with header 0 adds no header bit: such a field by itself does not narrow the packet types.
// Siblings share a word: bit offsets 64 and 72 both give byte 8, with displacements 0 and 8.
constexpr FlowField kFlowFields[HALV_FLOW_FIELD_IDX_MAX] = {
    {HALV_FLOW_SEG_HDR_ETH, 0, 48, 1, 4, kFlowNoSibling},
    {HALV_FLOW_SEG_HDR_ETH, 48, 48, 1, 4, kFlowNoSibling},
    {HALV_FLOW_SEG_HDR_VLAN, 96, 16, 1, 4, kFlowNoSibling},
    {HALV_FLOW_SEG_HDR_VLAN, 112, 16, 1, 4, kFlowNoSibling},
    {HALV_FLOW_SEG_HDR_ETH, 0, 16, 9, 10, kFlowNoSibling},
    {HALV_FLOW_SEG_HDR_IPV4, 8, 8, 32, 33, kFlowNoSibling},
    {HALV_FLOW_SEG_HDR_IPV6, 0, 8, 40, 41, kFlowNoSibling},
    {0, 64, 8, 32, 33, HALV_FLOW_FIELD_IDX_IPV4_PROT},
    {0, 72, 8, 32, 33, HALV_FLOW_FIELD_IDX_IPV4_TTL},
    {0, 56, 8, 40, 41, HALV_FLOW_FIELD_IDX_IPV6_PROT},
    {0, 48, 8, 40, 41, HALV_FLOW_FIELD_IDX_IPV6_TTL},
    {HALV_FLOW_SEG_HDR_IPV4, 96, 32, 32, 33, kFlowNoSibling},
    {HALV_FLOW_SEG_HDR_IPV4, 128, 32, 32, 33, kFlowNoSibling},
    {HALV_FLOW_SEG_HDR_IPV6, 64, 128, 40, 41, kFlowNoSibling},
    {HALV_FLOW_SEG_HDR_IPV6, 192, 128, 40, 41, kFlowNoSibling},
    {HALV_FLOW_SEG_HDR_TCP, 0, 16, 49, 49, kFlowNoSibling},
    {HALV_FLOW_SEG_HDR_TCP, 16, 16, 49, 49, kFlowNoSibling},
    {HALV_FLOW_SEG_HDR_UDP, 0, 16, 53, 53, kFlowNoSibling},
    {HALV_FLOW_SEG_HDR_UDP, 16, 16, 53, 53, kFlowNoSibling},
    {HALV_FLOW_SEG_HDR_SCTP, 0, 16, 96, 96, kFlowNoSibling},
    {HALV_FLOW_SEG_HDR_SCTP, 16, 16, 96, 96, kFlowNoSibling},
    {HALV_FLOW_SEG_HDR_TCP, 104, 8, 49, 49, kFlowNoSibling},
    {HALV_FLOW_SEG_HDR_ARP, 112, 32, 118, 118, kFlowNoSibling},
    {HALV_FLOW_SEG_HDR_ARP, 192, 32, 118, 118, kFlowNoSibling},
    {HALV_FLOW_SEG_HDR_ARP, 64, 48, 118, 118, kFlowNoSibling},
    {HALV_FLOW_SEG_HDR_ARP, 144, 48, 118, 118, kFlowNoSibling},
    {HALV_FLOW_SEG_HDR_ARP, 48, 16, 118, 118, kFlowNoSibling},
    {HALV_FLOW_SEG_HDR_ICMP, 0, 8, 0, 0, HALV_FLOW_FIELD_IDX_ICMP_CODE},
    {HALV_FLOW_SEG_HDR_ICMP, 8, 8, 0, 0, HALV_FLOW_FIELD_IDX_ICMP_TYPE},
    {HALV_FLOW_SEG_HDR_GRE, 96, 32, 64, 64, kFlowNoSibling},
};

// Packet-type sets as ranges of packet types (inclusive); the list ends with {0, 0}.
struct FlowRange {
    uint16_t First;
    // A Last of 0 ends the list, so packet type 0 cannot be put into a set.
    uint16_t Last;
};

constexpr FlowRange kFlowEthOuter[] = {{1, 2},     {6, 6},     {11, 11},   {22, 24},   {26, 31},   {33, 38},
                                       {40, 46},   {48, 53},   {55, 61},   {63, 68},   {70, 72},   {88, 90},
                                       {92, 97},   {99, 104},  {106, 112}, {114, 119}, {121, 127}, {129, 134},
                                       {136, 138}, {0, 0}};
// An empty set: Ethernet asked for in the inner segment leaves no packet type at all.
constexpr FlowRange kFlowEthInner[] = {{0, 0}};
constexpr FlowRange kFlowVlanInner[] = {{58, 61}, {63, 68}, {70, 72}, {124, 127}, {129, 134}, {136, 138}, {0, 0}};
constexpr FlowRange kFlowArpOuter[] = {{11, 11}, {0, 0}};
constexpr FlowRange kFlowIpv4Outer[] = {{23, 24}, {26, 28}, {43, 43}, {58, 58}, {0, 0}};
constexpr FlowRange kFlowIpv4Inner[] = {{29, 31},   {33, 35},   {44, 46},   {48, 50},   {59, 61},   {63, 65},
                                        {95, 97},   {99, 101},  {110, 112}, {114, 116}, {125, 127}, {129, 131},
                                        {0, 0}};
// The outer IPv4 list without 24, 26 and 27, which are the types that the UDP, TCP and SCTP lists
// below hold for it.
constexpr FlowRange kFlowIpv4NoL4Outer[] = {{23, 23}, {28, 28}, {43, 43}, {58, 58}, {0, 0}};
constexpr FlowRange kFlowIpv4NoL4Inner[] = {{29, 30},   {35, 35},   {44, 45},   {50, 50}, {59, 60},
                                            {65, 65},   {95, 96},   {101, 101}, {110, 111}, {116, 116},
                                            {125, 126}, {131, 131}, {0, 0}};
constexpr FlowRange kFlowIpv6Outer[] = {{89, 90}, {92, 94}, {109, 109}, {124, 124}, {0, 0}};
constexpr FlowRange kFlowIpv6Inner[] = {{36, 38},   {40, 42},   {51, 53},   {55, 57},   {66, 68},   {70, 72},
                                        {117, 119}, {121, 123}, {132, 134}, {136, 138}, {0, 0}};
// Differs from the outer IPv6 list in the same way: 90, 92 and 93 are left out, the UDP, TCP and
// SCTP types.
constexpr FlowRange kFlowIpv6NoL4Outer[] = {{89, 89}, {94, 94}, {109, 109}, {124, 124}, {0, 0}};
constexpr FlowRange kFlowIpv6NoL4Inner[] = {{36, 37},   {42, 42},   {51, 52},   {57, 57},   {66, 67},
                                            {72, 72},   {102, 103}, {108, 108}, {117, 118}, {123, 123},
                                            {132, 133}, {138, 138}, {0, 0}};
// The UDP, TCP and SCTP lists have no type in common, and they mix IPv4 and IPv6: 24 also stands
// in the outer IPv4 list, 90 in the outer IPv6 one. The IP version has to come from an IP list.
constexpr FlowRange kFlowUdp[] = {{24, 24}, {31, 31}, {38, 38},   {46, 46},   {53, 53},   {61, 61},   {68, 68},
                                  {90, 90}, {97, 97}, {104, 104}, {112, 112}, {119, 119}, {127, 127}, {134, 134},
                                  {0, 0}};
constexpr FlowRange kFlowTcp[] = {{26, 26}, {33, 33}, {40, 40},   {48, 48},   {55, 55},   {63, 63},   {70, 70},
                                  {92, 92}, {99, 99}, {106, 106}, {114, 114}, {121, 121}, {129, 129}, {136, 136},
                                  {0, 0}};
constexpr FlowRange kFlowSctp[] = {{27, 27}, {34, 34},   {41, 41},   {49, 49},   {56, 56},   {64, 64},   {71, 71},
                                   {93, 93}, {100, 100}, {107, 107}, {115, 115}, {122, 122}, {130, 130}, {137, 137},
                                   {0, 0}};
constexpr FlowRange kFlowIcmpOuter[] = {{28, 28}, {0, 0}};
constexpr FlowRange kFlowIcmpInner[] = {{35, 35},   {42, 42},   {50, 50},   {57, 57},   {65, 65},
                                        {72, 72},   {94, 94},   {101, 101}, {108, 108}, {116, 116},
                                        {123, 123}, {131, 131}, {138, 138}, {0, 0}};
constexpr FlowRange kFlowGreOuter[] = {{43, 46},   {48, 53},   {55, 61},   {63, 68},   {70, 72}, {109, 112},
                                       {114, 119}, {121, 127}, {129, 134}, {136, 136}, {0, 0}};

// Keeps in ptypes only the packet types of the set.
void FlowAndPtypes(uint8_t* ptypes, const FlowRange* set) {
    // The set is expanded into a bitmap and then ANDed in, so calls one after the other intersect.
    // The outer IPv4 list followed by the UDP list leaves just type 24, which is bit 0 of byte 3.
    uint8_t keep[HALV_PTYPE_BITMAP_BYTES] = {};
    for (const FlowRange* r = set; r->Last != 0; ++r) {
        for (uint32_t p = r->First; p <= r->Last; ++p) keep[p / 8] = static_cast<uint8_t>(keep[p / 8] | 1u << (p % 8));
    }
    for (uint32_t i = 0; i < HALV_PTYPE_BITMAP_BYTES; ++i) ptypes[i] &= keep[i];
}

// The working record of a profile being built.
struct FlowParams {
    halv_flow_prof* prof;
    halv_fv_word es[kFlowMaxWords];
    uint8_t ptypes[HALV_PTYPE_BITMAP_BYTES];
    // Words placed so far. FlowAddProf does not set it, so it relies on halv_malloc giving zeroed
    // memory.
    uint16_t es_cnt;
};

// A handle outside the range reads as not set, and the two functions below ignore it, so a bad
// handle cannot reach past the bitmap. Handle 70 is bit 6 of word 1.
bool FlowVsiBit(const uint64_t* vsis, uint16_t vsi) { return vsi < HALV_MAX_VSI && (vsis[vsi / 64] >> (vsi % 64) & 1); }
void FlowSetVsiBit(uint64_t* vsis, uint16_t vsi) {
    if (vsi < HALV_MAX_VSI) vsis[vsi / 64] |= uint64_t{1} << (vsi % 64);
}
void FlowClearVsiBit(uint64_t* vsis, uint16_t vsi) {
    if (vsi < HALV_MAX_VSI) vsis[vsi / 64] &= ~(uint64_t{1} << (vsi % 64));
}
// Decides when a profile or a stored configuration can go: it has no user left once its bitmap is
// empty.
bool FlowNoVsi(const uint64_t* vsis) {
    for (uint32_t i = 0; i < HALV_MAX_VSI / 64; ++i)
        if (vsis[i] != 0) return false;
    return true;
}

// Steps back from the embedded list link to the start of its record. The link must really sit in a
// flow profile; the list head itself must not be passed.
halv_flow_prof* FlowProfOf(halv_list_entry* link) {
    return reinterpret_cast<halv_flow_prof*>(reinterpret_cast<uint8_t*>(link) - offsetof(halv_flow_prof, l_entry));
}
halv_rss_cfg* FlowRssOf(halv_list_entry* link) {
    return reinterpret_cast<halv_rss_cfg*>(reinterpret_cast<uint8_t*>(link) - offsetof(halv_rss_cfg, l_entry));
}

// Until the block's lists are initialized, their heads must not be walked; the callers refuse or
// return early on false.
bool FlowHwReady(halv_hw* hw, uint32_t blk) {
    return hw != nullptr && hw->blk != nullptr && blk < HALV_BLK_COUNT && hw->blk[blk].is_list_init != 0;
}

// Packet types of the profile's segments.
void FlowProcPtypes(FlowParams* params) {
    // Starts with each type allowed and narrows from there, so a segment without headers takes
    // nothing away. That is how an inner-only configuration, whose outer segment stays empty,
    // works.
    halv_memset(params->ptypes, 0xFF, sizeof(params->ptypes), HALV_NONDMA_MEM);
    const halv_flow_prof* prof = params->prof;
    for (uint32_t s = 0; s < prof->segs_cnt && s < kFlowMaxSegs; ++s) {
        const uint32_t hdrs = prof->segs[s].hdrs;
        const bool outer = s == 0;
        if ((hdrs & HALV_FLOW_SEG_HDR_ETH) != 0) FlowAndPtypes(params->ptypes, outer ? kFlowEthOuter : kFlowEthInner);
        if (!outer && (hdrs & HALV_FLOW_SEG_HDR_VLAN) != 0) FlowAndPtypes(params->ptypes, kFlowVlanInner);
        if (outer && (hdrs & HALV_FLOW_SEG_HDR_ARP) != 0) FlowAndPtypes(params->ptypes, kFlowArpOuter);
        // IPv4 or IPv6 without a transport header takes the list without TCP, UDP and SCTP types,
        // so an address hash leaves those packets to profiles that name the transport. The IPV_ANY
        // flag or a transport header selects the full list. IPv4 wins if both versions are set.
        const bool ipv4 = (hdrs & HALV_FLOW_SEG_HDR_IPV4) != 0;
        const bool ipv6 = (hdrs & HALV_FLOW_SEG_HDR_IPV6) != 0;
        const bool any = (hdrs & HALV_FLOW_SEG_HDR_IPV_ANY) != 0;
        const bool l4 = (hdrs & kFlowRssL4Hdrs) != 0;
        if (ipv4 && any) {
            FlowAndPtypes(params->ptypes, outer ? kFlowIpv4Outer : kFlowIpv4Inner);
        } else if (ipv6 && any) {
            FlowAndPtypes(params->ptypes, outer ? kFlowIpv6Outer : kFlowIpv6Inner);
        } else if (ipv4 && !l4) {
            FlowAndPtypes(params->ptypes, outer ? kFlowIpv4NoL4Outer : kFlowIpv4NoL4Inner);
        } else if (ipv4) {
            FlowAndPtypes(params->ptypes, outer ? kFlowIpv4Outer : kFlowIpv4Inner);
        } else if (ipv6 && !l4) {
            FlowAndPtypes(params->ptypes, outer ? kFlowIpv6NoL4Outer : kFlowIpv6NoL4Inner);
        } else if (ipv6) {
            FlowAndPtypes(params->ptypes, outer ? kFlowIpv6Outer : kFlowIpv6Inner);
        }
        // Just one transport list is applied, in this order of preference. The lists are disjoint,
        // so applying two would leave nothing.
        if ((hdrs & HALV_FLOW_SEG_HDR_UDP) != 0) {
            FlowAndPtypes(params->ptypes, kFlowUdp);
        } else if ((hdrs & HALV_FLOW_SEG_HDR_TCP) != 0) {
            FlowAndPtypes(params->ptypes, kFlowTcp);
        } else if ((hdrs & HALV_FLOW_SEG_HDR_SCTP) != 0) {
            FlowAndPtypes(params->ptypes, kFlowSctp);
        }
        if ((hdrs & HALV_FLOW_SEG_HDR_ICMP) != 0) {
            FlowAndPtypes(params->ptypes, outer ? kFlowIcmpOuter : kFlowIcmpInner);
        } else if (outer && (hdrs & HALV_FLOW_SEG_HDR_GRE) != 0) {
            FlowAndPtypes(params->ptypes, kFlowGreOuter);
        }
    }
}

// The extraction sequence of the profile's fields: 0, or -17 when the words exceed the block's
// vector.
int32_t FlowCreateExtractSeq(halv_hw* hw, uint32_t blk, FlowParams* params) {
    // Turns each matched field into 16-bit words of protocol ID and byte offset, in the order of
    // the field table and outer segment first. The positions found are also written into the
    // profile's own segments, where the sibling test below reads them.
    const uint16_t fvw = hw->blk[blk].es.fvw;
    const bool reverse = hw->blk[blk].es.reverse != 0;
    halv_flow_prof* prof = params->prof;
    for (uint32_t s = 0; s < prof->segs_cnt && s < kFlowMaxSegs; ++s) {
        halv_flow_seg_info* seg = &prof->segs[s];
        for (uint32_t i = 0; i < HALV_FLOW_FIELD_IDX_MAX; ++i) {
            if ((seg->match >> i & 1) == 0) continue;
            const FlowField& field = kFlowFields[i];
            uint8_t prot = s == 0 ? field.ProtOuter : field.ProtInner;
            // The ICMP rows hold protocol 0; the real ID follows the IP version of the same
            // segment, with ICMPv6 taken whenever IPv4 is not among its headers.
            if (field.Hdr == HALV_FLOW_SEG_HDR_ICMP) {
                prot = (seg->hdrs & HALV_FLOW_SEG_HDR_IPV4) != 0 ? kFlowProtIcmp : kFlowProtIcmpv6;
            }
            halv_flow_fld_info* fld = &seg->fields[i];
            // Rounds down to the 16-bit word: bit 104 is in word 6, thus byte offset 12, and the
            // remaining 8 bits become the displacement.
            uint16_t off = static_cast<uint16_t>(field.Off / 16 * 2);
            fld->prot_id = prot;
            fld->off = off;
            fld->disp = static_cast<uint8_t>(field.Off % 16);
            fld->idx = static_cast<uint8_t>(params->es_cnt);
            // Rounds up to whole words, displacement included. A 128-bit IPv6 address at bit 64
            // takes 8 words at offsets 8 to 22; an 8-bit field with displacement 8 takes (8 + 8 +
            // 15) / 16 = 1.
            const uint32_t words = (fld->disp + field.Size + 15u) / 16u;
            for (uint32_t w = 0; w < words; ++w) {
                const halv_flow_fld_info* sib =
                    field.Sibling == kFlowNoSibling ? nullptr : &seg->fields[static_cast<uint32_t>(field.Sibling)];
                // A sibling handled earlier in this segment has a protocol ID and the same offset,
                // so its word is already in the sequence and is not added twice. An ID of 0 means
                // that the sibling was not handled, which needs segments that started out zeroed.
                if (sib == nullptr || sib->prot_id == 0 || sib->off != off) {
                    // Checked before the position is worked out, so the subtraction for a reversed
                    // vector cannot go below 0.
                    if (params->es_cnt >= fvw || params->es_cnt >= kFlowMaxWords) return HALV_ERR_MAX_LIMIT;
                    // A reversed block fills its vector from the end: with 24 words, the first
                    // goes to position 23 and the next to 22.
                    const uint32_t pos = reverse ? fvw - 1u - params->es_cnt : params->es_cnt;
                    params->es[pos].prot_id = prot;
                    params->es[pos].off = off;
                    params->es_cnt++;
                }
                off = static_cast<uint16_t>(off + 2);
            }
        }
    }
    halv_debug(hw, 0x10000, "Extraction sequence\n");
    for (uint32_t i = 0; i < fvw && i < kFlowMaxWords; ++i) {
        halv_debug(hw, 0x10000, "%d: p:%3d, o:%3d\n", i, params->es[i].prot_id, params->es[i].off);
    }
    halv_debug(hw, 0x10000, "------\n");
    return HALV_SUCCESS;
}

// Headers must be equal in each segment; the matched fields count only on request. Without them
// the search finds a profile for the same packets that hashes on something else.
bool FlowSegsMatch(const halv_flow_prof* prof, const halv_flow_seg_info* segs, uint8_t segs_cnt, bool fields) {
    if (prof->segs_cnt != segs_cnt) return false;
    for (uint32_t s = 0; s < segs_cnt && s < kFlowMaxSegs; ++s) {
        if (prof->segs[s].hdrs != segs[s].hdrs) return false;
        if (fields && prof->segs[s].match != segs[s].match) return false;
    }
    return true;
}

// Removes a flow profile from the hardware and from the block's list (flow-profile lock held).
int32_t FlowRemProf(halv_hw* hw, uint32_t blk, halv_flow_prof* prof) {
    // The pointer is looked up in the list before prof is read, so one that is not listed gives an
    // error instead of being used.
    bool listed = false;
    for (halv_list_entry* link = hw->fl_profs[blk].next; link != &hw->fl_profs[blk] && !listed; link = link->next) {
        listed = FlowProfOf(link) == prof;
    }
    if (!listed) return HALV_ERR_DOES_NOT_EXIST;
    // The hardware goes first: if it refuses, the profile stays listed and can be removed later.
    // On success prof is freed, and the caller must not touch it again.
    const int32_t status = halv_rem_prof(hw, blk, prof->id);
    if (status != HALV_SUCCESS) return status;
    halv_list_del(&prof->l_entry);
    halv_free(hw, prof);
    return HALV_SUCCESS;
}

// The header type a stored configuration gets from its profile.
uint32_t FlowProfHdrType(const halv_flow_prof* prof) {
    // Works the type out from the headers rather than from the request, so storing and removing a
    // configuration reach the same key. IPv6 is tested before IPv4, and an outer segment without
    // headers means inner headers alone.
    if (prof->segs_cnt < kFlowMaxSegs) return HALV_RSS_OUTER_HEADERS;
    const uint32_t outer = prof->segs[0].hdrs;
    if ((outer & HALV_FLOW_SEG_HDR_IPV6) != 0) return HALV_RSS_INNER_HEADERS_W_OUTER_IPV6;
    if ((outer & HALV_FLOW_SEG_HDR_IPV4) != 0) return HALV_RSS_INNER_HEADERS_W_OUTER_IPV4;
    if (outer != 0) return HALV_RSS_ANY_HEADERS;
    return HALV_RSS_INNER_HEADERS;
}

// The key is made of the fields, the headers and the header type; VSIs with the same key share one
// entry and are told apart by its bitmap. The profile must have at least one segment, which both
// callers check.
halv_rss_cfg* FlowFindRssEntry(halv_hw* hw, const halv_flow_prof* prof) {
    const halv_flow_seg_info& last = prof->segs[prof->segs_cnt - 1];
    const uint32_t hdr_type = FlowProfHdrType(prof);
    for (halv_list_entry* link = hw->rss_list_head.next; link != &hw->rss_list_head; link = link->next) {
        halv_rss_cfg* r = FlowRssOf(link);
        if (r->hash_flds == last.match && r->addl_hdrs == last.hdrs && r->hdr_type == hdr_type) return r;
    }
    return nullptr;
}

// Takes a VSI out of a profile's flow and drops the profile when no VSI is left.
int32_t FlowDisassocVsi(halv_hw* hw, halv_flow_prof* prof, uint16_t vsi_handle, uint16_t vsi_num) {
    // The bit is cleared only after the hardware has let the VSI go, so on failure the bitmap
    // still shows it as a user. The profile itself stays even when its last bit goes: the callers
    // test FlowNoVsi and call FlowRemProf.
    const int32_t status = halv_rem_prof_id_flow(hw, kFlowBlkRss, vsi_num, prof->id);
    if (status != HALV_SUCCESS) {
        halv_debug(hw, 0x200, "HW profile remove failed, %d\n", status);
        return status;
    }
    FlowClearVsiBit(prof->vsis, vsi_handle);
    return HALV_SUCCESS;
}

// Builds and adds a new block-3 profile for the segments (flow-profile lock held): the profile, or
// null with the status.
halv_flow_prof* FlowAddProf(halv_hw* hw, uint64_t prof_id, const halv_flow_seg_info* segs, uint8_t segs_cnt,
                            int32_t* status) {
    // Refuses contradicting headers before anything is allocated.
    for (uint32_t s = 0; s < segs_cnt; ++s) {
        if (halv_hweight32(segs[s].hdrs & kFlowL3Hdrs) > 1 || halv_hweight32(segs[s].hdrs & kFlowL4Hdrs) > 1) {
            *status = HALV_ERR_PARAM;
            return nullptr;
        }
    }
    auto* params = static_cast<FlowParams*>(halv_malloc(hw, sizeof(FlowParams)));
    auto* prof = static_cast<halv_flow_prof*>(halv_malloc(hw, sizeof(halv_flow_prof)));
    if (params == nullptr || prof == nullptr) {
        halv_free(hw, params);
        halv_free(hw, prof);
        *status = HALV_ERR_NO_MEMORY;
        return nullptr;
    }
    prof->id = prof_id;
    prof->dir = HALV_FLOW_RX;
    prof->segs_cnt = segs_cnt;
    // The profile gets its own copy, so the caller may free its segments, and the extraction
    // positions do not show up in the caller's array.
    halv_memcpy(prof->segs, segs, sizeof(halv_flow_seg_info) * segs_cnt, HALV_NONDMA_TO_NONDMA);
    params->prof = prof;
    // The whole vector is marked unused first, because halv_add_prof gets all of it and the fields
    // fill just a part.
    for (halv_fv_word& word : params->es) word = {kFlowUnusedProt, kFlowUnusedOff, 0};
    FlowProcPtypes(params);
    *status = FlowCreateExtractSeq(hw, kFlowBlkRss, params);
    if (*status != HALV_SUCCESS) {
        halv_debug(hw, 0x200, "Error processing a flow's packet segments\n");
    } else {
        *status = halv_add_prof(hw, kFlowBlkRss, prof_id, params->ptypes, params->es);
        if (*status != HALV_SUCCESS) halv_debug(hw, 0x200, "Error adding a HW flow profile\n");
    }
    // The working record is needed only up to here, whether or not the build worked. The profile
    // goes too on failure; on success the block's list holds it until FlowRemProf.
    halv_free(hw, params);
    if (*status != HALV_SUCCESS) {
        halv_free(hw, prof);
        return nullptr;
    }
    halv_list_add_tail(&prof->l_entry, &hw->fl_profs[kFlowBlkRss]);
    return prof;
}

// Just the outer-header type uses a single segment. The other types need segment 0 for the outer
// headers, even if it stays empty.
uint8_t FlowSegCount(const halv_rss_hash_cfg* cfg) {
    return cfg->hdr_type == HALV_RSS_OUTER_HEADERS ? 1 : 2;
}

// The null tests stand first, as the later ones read hw and cfg. A configuration without hash
// fields is refused, so 0 can mean "nothing stored" in halv_get_rss_cfg.
bool FlowCfgValid(halv_hw* hw, uint16_t vsi_handle, const halv_rss_hash_cfg* cfg) {
    return hw != nullptr && cfg != nullptr && halv_is_vsi_valid(hw, vsi_handle) &&
           cfg->hdr_type <= HALV_RSS_ANY_HEADERS && cfg->hash_flds != 0 && FlowHwReady(hw, kFlowBlkRss);
}

}  // namespace

// Adds the field to what the segment already matches and brings in the header it belongs to. A
// second call for the same field replaces its locations.
void halv_flow_set_fld(halv_flow_seg_info* seg, uint32_t fld, uint16_t val_loc, uint16_t mask_loc,
                       uint16_t last_loc) {
    if (seg == nullptr || fld >= HALV_FLOW_FIELD_IDX_MAX) return;
    seg->match |= uint64_t{1} << fld;
    seg->fields[fld].type = HALV_FLOW_FLD_TYPE_SIZE;
    seg->fields[fld].val_loc = val_loc;
    seg->fields[fld].mask_loc = mask_loc;
    seg->fields[fld].last_loc = last_loc;
    seg->hdrs |= kFlowFields[fld].Hdr;
}

// Fills the last segment from the hash fields and, with two segments, the headers of segment 0
// from the header type. Bits are ORed in, so the segments must come zeroed, and on an error they
// are left partly filled.
int32_t halv_flow_set_rss_seg_info(halv_flow_seg_info* segs, uint8_t segs_cnt, const halv_rss_hash_cfg* cfg) {
    if (segs == nullptr || cfg == nullptr || segs_cnt == 0 || segs_cnt > kFlowMaxSegs) return HALV_ERR_PARAM;
    halv_flow_seg_info* seg = &segs[segs_cnt - 1];
    for (uint32_t i = 0; i < HALV_FLOW_FIELD_IDX_MAX; ++i) {
        if ((cfg->hash_flds >> i & 1) == 0) continue;
        seg->match |= uint64_t{1} << i;
        seg->fields[i].type = HALV_FLOW_FLD_TYPE_REG;
        seg->fields[i].val_loc = HALV_FLOW_FLD_OFF_INVAL;
        seg->fields[i].mask_loc = HALV_FLOW_FLD_OFF_INVAL;
        seg->fields[i].last_loc = HALV_FLOW_FLD_OFF_INVAL;
        // The fields bring their own headers: IPv4 addresses with TCP ports give IPv4 and TCP
        // without help from addl_hdrs. Adding UDP ports as well makes two transport headers, which
        // the checks at the end refuse with HALV_ERR_CFG.
        seg->hdrs |= kFlowFields[i].Hdr;
    }
    seg->hdrs |= cfg->addl_hdrs;
    // A header type without a case here leaves segment 0 without headers, so it does not narrow
    // the packet types.
    if (segs_cnt > 1) {
        switch (cfg->hdr_type) {
            case HALV_RSS_INNER_HEADERS_W_OUTER_IPV4:
                segs[0].hdrs |= 0xC0000004;
                break;
            case HALV_RSS_INNER_HEADERS_W_OUTER_IPV6:
                segs[0].hdrs |= 0xC0000008;
                break;
            case HALV_RSS_INNER_HEADERS_W_OUTER_IPV4_GRE:
                segs[0].hdrs |= 0x80000204;
                break;
            case HALV_RSS_INNER_HEADERS_W_OUTER_IPV6_GRE:
                segs[0].hdrs |= 0x80000208;
                break;
            default:
                break;
        }
    }
    if ((seg->hdrs & ~kFlowLastSegHdrs) != 0) return HALV_ERR_PARAM;
    if (halv_hweight32(seg->hdrs & (HALV_FLOW_SEG_HDR_IPV4 | HALV_FLOW_SEG_HDR_IPV6)) > 1) return HALV_ERR_CFG;
    if (halv_hweight32(seg->hdrs & kFlowRssL4Hdrs) > 1) return HALV_ERR_CFG;
    return HALV_SUCCESS;
}

// Returns the first profile that meets the conditions. It takes no lock itself, and the pointer is
// good only until the profile is removed.
halv_flow_prof* halv_flow_find_prof_conds(halv_hw* hw, uint32_t blk, uint32_t dir, const halv_flow_seg_info* segs,
                                          uint8_t segs_cnt, uint16_t vsi_handle, uint32_t conds) {
    if (!FlowHwReady(hw, blk) || segs == nullptr) return nullptr;
    // If the VSI test is asked for with an invalid handle, the test is dropped, and profiles of
    // other VSIs can match.
    const bool check_vsi = (conds & HALV_FLOW_FIND_PROF_CHK_VSI) != 0 && halv_is_vsi_valid(hw, vsi_handle);
    for (halv_list_entry* link = hw->fl_profs[blk].next; link != &hw->fl_profs[blk]; link = link->next) {
        halv_flow_prof* prof = FlowProfOf(link);
        if ((conds & HALV_FLOW_FIND_PROF_NOT_CHK_DIR) == 0 && prof->dir != dir) continue;
        if (check_vsi && !FlowVsiBit(prof->vsis, vsi_handle)) continue;
        if (FlowSegsMatch(prof, segs, segs_cnt, (conds & HALV_FLOW_FIND_PROF_CHK_FLDS) != 0)) return prof;
    }
    return nullptr;
}

// All ones stands for "not found" as well as for a block that is not ready. The ID is handed back
// rather than the pointer, because the profile may be removed once the lock is released.
uint64_t halv_flow_find_prof(halv_hw* hw, uint32_t blk, uint32_t dir, const halv_flow_seg_info* segs,
                             uint8_t segs_cnt) {
    if (!FlowHwReady(hw, blk)) return ~uint64_t{0};
    halv_acquire_lock(&hw->fl_profs_locks[blk]);
    const halv_flow_prof* prof =
        halv_flow_find_prof_conds(hw, blk, dir, segs, segs_cnt, HALV_MAX_VSI, HALV_FLOW_FIND_PROF_CHK_FLDS);
    halv_release_lock(&hw->fl_profs_locks[blk]);
    return prof != nullptr ? prof->id : ~uint64_t{0};
}

// Translates the 64-bit flow profile ID into the hardware's own number. The map entry is read
// under the lock that guards it, and hw_prof_id keeps its old value when there is no entry.
int32_t halv_flow_get_hw_prof(halv_hw* hw, uint32_t blk, uint64_t prof_id, uint8_t* hw_prof_id) {
    if (!FlowHwReady(hw, blk) || hw_prof_id == nullptr) return HALV_ERR_PARAM;
    halv_acquire_lock(&hw->blk[blk].es.prof_map_lock);
    const halv_prof_map* map = halv_search_prof_map(hw, blk, prof_id);
    if (map != nullptr) *hw_prof_id = map->prof_id;
    halv_release_lock(&hw->blk[blk].es.prof_map_lock);
    return map != nullptr ? HALV_SUCCESS : HALV_ERR_DOES_NOT_EXIST;
}

// The caller works with VSI handles and the hardware tables with VSI numbers, so the handle is
// translated before the call.
int32_t halv_flow_assoc_vsig_vsi(halv_hw* hw, uint32_t blk, uint16_t vsi_handle, uint16_t vsig) {
    if (hw == nullptr || !halv_is_vsi_valid(hw, vsi_handle) || blk >= HALV_BLK_COUNT) return HALV_ERR_PARAM;
    halv_acquire_lock(&hw->fl_profs_locks[blk]);
    const int32_t status = halv_add_vsi_flow(hw, blk, halv_get_hw_vsi_num(hw, vsi_handle), vsig);
    halv_release_lock(&hw->fl_profs_locks[blk]);
    return status;
}

// Takes no lock; halv_add_rss_cfg and halv_replay_rss_cfg hold rss_locks around it. A key that is
// already stored just gains the VSI's bit, so adding it twice does no harm.
int32_t halv_add_rss_list(halv_hw* hw, uint16_t vsi_handle, halv_flow_prof* prof) {
    if (hw == nullptr || prof == nullptr || prof->segs_cnt == 0 || prof->segs_cnt > kFlowMaxSegs) {
        return HALV_ERR_PARAM;
    }
    halv_rss_cfg* r = FlowFindRssEntry(hw, prof);
    if (r != nullptr) {
        FlowSetVsiBit(r->vsis, vsi_handle);
        return HALV_SUCCESS;
    }
    r = static_cast<halv_rss_cfg*>(halv_malloc(hw, sizeof(halv_rss_cfg)));
    if (r == nullptr) return HALV_ERR_NO_MEMORY;
    const halv_flow_seg_info& last = prof->segs[prof->segs_cnt - 1];
    r->hash_flds = last.match;
    r->addl_hdrs = last.hdrs;
    r->hdr_type = FlowProfHdrType(prof);
    r->symm = prof->symm;
    // Sets one bit in a bitmap that is not cleared here, so it relies on halv_malloc giving zeroed
    // memory.
    FlowSetVsiBit(r->vsis, vsi_handle);
    halv_list_add_tail(&r->l_entry, &hw->rss_list_head);
    return HALV_SUCCESS;
}

// The key comes from the profile's segments, so this has to run before FlowRemProf frees the
// profile. The entry stays as long as another VSI uses it.
void halv_rem_rss_list(halv_hw* hw, uint16_t vsi_handle, halv_flow_prof* prof) {
    if (hw == nullptr || prof == nullptr || prof->segs_cnt == 0 || prof->segs_cnt > kFlowMaxSegs) return;
    halv_rss_cfg* r = FlowFindRssEntry(hw, prof);
    if (r == nullptr) return;
    FlowClearVsiBit(r->vsis, vsi_handle);
    if (FlowNoVsi(r->vsis)) {
        halv_list_del(&r->l_entry);
        halv_free(hw, r);
    }
}

// Forgets the VSI's stored configurations without touching the hardware, so a later replay finds
// nothing for it. It takes rss_locks itself and must not be called with that lock held. A null
// next means that the list was not set up.
void halv_rem_vsi_rss_list(halv_hw* hw, uint16_t vsi_handle) {
    if (hw == nullptr || vsi_handle >= HALV_MAX_VSI || hw->rss_list_head.next == nullptr) return;
    halv_acquire_lock(&hw->rss_locks);
    halv_list_entry* link = hw->rss_list_head.next;
    while (link != &hw->rss_list_head) {
        // Read before the entry may be freed.
        halv_list_entry* next = link->next;
        halv_rss_cfg* r = FlowRssOf(link);
        FlowClearVsiBit(r->vsis, vsi_handle);
        if (FlowNoVsi(r->vsis)) {
            halv_list_del(&r->l_entry);
            halv_free(hw, r);
        }
        link = next;
    }
    halv_release_lock(&hw->rss_locks);
}

// Works on one header type and expects the caller to hold rss_locks, as both callers here do. It
// first looks for the VSI's own matching profile, then takes the VSI out of one with the same
// headers but other fields, then joins another VSI's matching profile, and builds a new one only
// if there is none.
int32_t halv_add_rss_cfg_sync(halv_hw* hw, uint16_t vsi_handle, const halv_rss_hash_cfg* cfg) {
    if (!FlowCfgValid(hw, vsi_handle, cfg)) return HALV_ERR_PARAM;
    if (cfg->symm != 0) return HALV_ERR_PARAM;
    const uint8_t segs_cnt = FlowSegCount(cfg);
    auto* segs = static_cast<halv_flow_seg_info*>(halv_calloc(hw, segs_cnt, sizeof(halv_flow_seg_info)));
    if (segs == nullptr) return HALV_ERR_NO_MEMORY;
    const uint16_t vsi_num = halv_get_hw_vsi_num(hw, vsi_handle);
    int32_t status = halv_flow_set_rss_seg_info(segs, segs_cnt, cfg);
    halv_flow_prof* prof = nullptr;
    if (status != HALV_SUCCESS) goto out;

    // Already there for this VSI.
    prof = halv_flow_find_prof_conds(hw, kFlowBlkRss, HALV_FLOW_RX, segs, segs_cnt, vsi_handle,
                                     HALV_FLOW_FIND_PROF_CHK_FLDS | HALV_FLOW_FIND_PROF_CHK_VSI);
    // Status is still success here, so asking again for a hash that is in place changes nothing.
    if (prof != nullptr) goto out;

    // The VSI hashes these headers on other fields: it leaves that profile first.
    prof = halv_flow_find_prof_conds(hw, kFlowBlkRss, HALV_FLOW_RX, segs, segs_cnt, vsi_handle,
                                     HALV_FLOW_FIND_PROF_CHK_VSI);
    if (prof != nullptr) {
        status = FlowDisassocVsi(hw, prof, vsi_handle, vsi_num);
        if (status != HALV_SUCCESS) goto out;
        // Must come before FlowRemProf, which frees the profile that the lookup key is read from.
        halv_rem_rss_list(hw, vsi_handle, prof);
        if (FlowNoVsi(prof->vsis)) {
            halv_acquire_lock(&hw->fl_profs_locks[kFlowBlkRss]);
            status = FlowRemProf(hw, kFlowBlkRss, prof);
            halv_release_lock(&hw->fl_profs_locks[kFlowBlkRss]);
            if (status != HALV_SUCCESS) goto out;
        }
    }

    // Search and creation run under one hold of the lock, so no other holder can add the same
    // profile in between.
    halv_acquire_lock(&hw->fl_profs_locks[kFlowBlkRss]);
    prof = halv_flow_find_prof_conds(hw, kFlowBlkRss, HALV_FLOW_RX, segs, segs_cnt, vsi_handle,
                                     HALV_FLOW_FIND_PROF_CHK_FLDS);
    if (prof != nullptr) {
        if (!FlowVsiBit(prof->vsis, vsi_handle)) {
            status = halv_add_prof_id_flow(hw, kFlowBlkRss, vsi_num, prof->id);
            if (status != HALV_SUCCESS) halv_debug(hw, 0x200, "HW profile add failed, %d\n", status);
            if (status == HALV_SUCCESS) FlowSetVsiBit(prof->vsis, vsi_handle);
        }
        if (status == HALV_SUCCESS) status = halv_add_rss_list(hw, vsi_handle, prof);
        halv_release_lock(&hw->fl_profs_locks[kFlowBlkRss]);
        goto out;
    }

    {
        // Builds the ID from the configuration: the hash fields in bits 0-31, 30 header bits in
        // bits 32-61 and the low two bits of the header type on top. Fields 11 and 12 give 0x1800
        // in the lower half. The braces keep prof_id in its own scope, as C++ forbids the gotos
        // above to jump past its initialization.
        const uint64_t prof_id = (cfg->hash_flds & 0xFFFFFFFFull) |
                                 (uint64_t{segs[segs_cnt - 1].hdrs & 0x3FFFFFFF} << 32) |
                                 (uint64_t{cfg->hdr_type} << 62);
        prof = FlowAddProf(hw, prof_id, segs, segs_cnt, &status);
    }
    halv_release_lock(&hw->fl_profs_locks[kFlowBlkRss]);
    if (prof == nullptr) goto out;

    if (!FlowVsiBit(prof->vsis, vsi_handle)) {
        status = halv_add_prof_id_flow(hw, kFlowBlkRss, vsi_num, prof->id);
        if (status != HALV_SUCCESS) {
            halv_debug(hw, 0x200, "HW profile add failed, %d\n", status);
            halv_acquire_lock(&hw->fl_profs_locks[kFlowBlkRss]);
            // A new profile that its VSI could not join has no user, so it is removed again. The
            // result is ignored so that the caller gets the first error.
            FlowRemProf(hw, kFlowBlkRss, prof);
            halv_release_lock(&hw->fl_profs_locks[kFlowBlkRss]);
            goto out;
        }
        FlowSetVsiBit(prof->vsis, vsi_handle);
    }
    // Set before the next call, which copies it into the stored configuration.
    prof->symm = cfg->symm;
    status = halv_add_rss_list(hw, vsi_handle, prof);

out:
    // Reached on success and failure alike; a profile built above has its own copy of the
    // segments.
    halv_free(hw, segs);
    return status;
}

// The search does not ask for the VSI. A profile that exists without this VSI therefore gives
// success, while a missing profile gives HALV_ERR_DOES_NOT_EXIST. Like the add, it expects
// rss_locks to be held.
int32_t halv_rem_rss_cfg_sync(halv_hw* hw, uint16_t vsi_handle, const halv_rss_hash_cfg* cfg) {
    if (!FlowCfgValid(hw, vsi_handle, cfg)) return HALV_ERR_PARAM;
    const uint8_t segs_cnt = FlowSegCount(cfg);
    auto* segs = static_cast<halv_flow_seg_info*>(halv_calloc(hw, segs_cnt, sizeof(halv_flow_seg_info)));
    if (segs == nullptr) return HALV_ERR_NO_MEMORY;
    int32_t status = halv_flow_set_rss_seg_info(segs, segs_cnt, cfg);
    if (status == HALV_SUCCESS) {
        halv_acquire_lock(&hw->fl_profs_locks[kFlowBlkRss]);
        halv_flow_prof* prof = halv_flow_find_prof_conds(hw, kFlowBlkRss, HALV_FLOW_RX, segs, segs_cnt, vsi_handle,
                                                         HALV_FLOW_FIND_PROF_CHK_FLDS);
        if (prof == nullptr) status = HALV_ERR_DOES_NOT_EXIST;
        if (prof != nullptr && FlowVsiBit(prof->vsis, vsi_handle)) {
            status = FlowDisassocVsi(hw, prof, vsi_handle, halv_get_hw_vsi_num(hw, vsi_handle));
        }
        // Also guards the null case: with no profile found, status is an error and prof is not
        // read. The stored entry goes before the profile, whose segments supply its key.
        if (status == HALV_SUCCESS) {
            halv_rem_rss_list(hw, vsi_handle, prof);
            if (FlowNoVsi(prof->vsis)) status = FlowRemProf(hw, kFlowBlkRss, prof);
        }
        halv_release_lock(&hw->fl_profs_locks[kFlowBlkRss]);
    }
    halv_free(hw, segs);
    return status;
}

// HALV_RSS_ANY_HEADERS becomes two configurations, outer first and then inner, under one hold of
// rss_locks. If the inner one fails, the outer one stays in place. Where both locks are held in
// this file, rss_locks is taken before the flow-profile lock; keep that order.
int32_t halv_add_rss_cfg(halv_hw* hw, uint16_t vsi_handle, const halv_rss_hash_cfg* cfg) {
    if (!FlowCfgValid(hw, vsi_handle, cfg)) return HALV_ERR_PARAM;
    halv_acquire_lock(&hw->rss_locks);
    int32_t status = HALV_SUCCESS;
    if (cfg->hdr_type == HALV_RSS_ANY_HEADERS) {
        halv_rss_hash_cfg local = *cfg;
        local.hdr_type = HALV_RSS_OUTER_HEADERS;
        status = halv_add_rss_cfg_sync(hw, vsi_handle, &local);
        if (status == HALV_SUCCESS) {
            local.hdr_type = HALV_RSS_INNER_HEADERS;
            status = halv_add_rss_cfg_sync(hw, vsi_handle, &local);
        }
    } else {
        status = halv_add_rss_cfg_sync(hw, vsi_handle, cfg);
    }
    halv_release_lock(&hw->rss_locks);
    return status;
}

// Mirrors the split in halv_add_rss_cfg. If removing the outer part fails, the inner part is not
// tried.
int32_t halv_rem_rss_cfg(halv_hw* hw, uint16_t vsi_handle, const halv_rss_hash_cfg* cfg) {
    if (!FlowCfgValid(hw, vsi_handle, cfg)) return HALV_ERR_PARAM;
    halv_acquire_lock(&hw->rss_locks);
    int32_t status = HALV_SUCCESS;
    if (cfg->hdr_type == HALV_RSS_ANY_HEADERS) {
        halv_rss_hash_cfg local = *cfg;
        local.hdr_type = HALV_RSS_OUTER_HEADERS;
        status = halv_rem_rss_cfg_sync(hw, vsi_handle, &local);
        if (status == HALV_SUCCESS) {
            local.hdr_type = HALV_RSS_INNER_HEADERS;
            status = halv_rem_rss_cfg_sync(hw, vsi_handle, &local);
        }
    } else {
        status = halv_rem_rss_cfg_sync(hw, vsi_handle, cfg);
    }
    halv_release_lock(&hw->rss_locks);
    return status;
}

// Translates a bitmap of packet kinds into RSS configurations. Bits outside the two ranges below
// are refused before anything is added. The loop stops at the first failure, and groups added
// before it stay.
int32_t halv_add_avf_rss_cfg(halv_hw* hw, uint16_t vsi_handle, uint64_t hashed_flds) {
    if (hw == nullptr || hashed_flds == 0 || !halv_is_vsi_valid(hw, vsi_handle)) return HALV_ERR_PARAM;
    constexpr uint64_t kIpv4Bits = 0xFFull << 29;  // bits 29-36
    constexpr uint64_t kIpv6Bits = 0xFFull << 39;  // bits 39-46
    if ((hashed_flds & ~(kIpv4Bits | kIpv6Bits)) != 0) return HALV_ERR_CFG;
    uint64_t bits = hashed_flds;
    // A request for one kind of IPv4 packet also turns on the address-only group, so IPv4 packets
    // without TCP, UDP or SCTP get a hash too. The next line does the same for IPv6.
    if ((bits & kIpv4Bits) != 0) bits |= uint64_t{3} << 35;
    if ((bits & kIpv6Bits) != 0) bits |= uint64_t{3} << 45;

    constexpr uint64_t kV4 = uint64_t{1} << HALV_FLOW_FIELD_IDX_IPV4_SA | uint64_t{1} << HALV_FLOW_FIELD_IDX_IPV4_DA;
    constexpr uint64_t kV6 = uint64_t{1} << HALV_FLOW_FIELD_IDX_IPV6_SA | uint64_t{1} << HALV_FLOW_FIELD_IDX_IPV6_DA;
    constexpr uint64_t kTcp =
        uint64_t{1} << HALV_FLOW_FIELD_IDX_TCP_SRC_PORT | uint64_t{1} << HALV_FLOW_FIELD_IDX_TCP_DST_PORT;
    constexpr uint64_t kUdp =
        uint64_t{1} << HALV_FLOW_FIELD_IDX_UDP_SRC_PORT | uint64_t{1} << HALV_FLOW_FIELD_IDX_UDP_DST_PORT;
    constexpr uint64_t kSctp =
        uint64_t{1} << HALV_FLOW_FIELD_IDX_SCTP_SRC_PORT | uint64_t{1} << HALV_FLOW_FIELD_IDX_SCTP_DST_PORT;
    // Bits of one group lead to the same fields. Input bit 33 alone becomes bits 33, 35 and 36,
    // and gives two configurations: IPv4 addresses, then IPv4 addresses with TCP ports. Their
    // headers differ, so the second does not push the VSI out of the first.
    const struct {
        uint64_t Bits;
        uint64_t Fields;
    } groups[] = {
        {uint64_t{3} << 35, kV4},         {uint64_t{3} << 32, kV4 | kTcp}, {uint64_t{7} << 29, kV4 | kUdp},
        {uint64_t{1} << 34, kV4 | kSctp}, {uint64_t{3} << 45, kV6},        {uint64_t{3} << 42, kV6 | kTcp},
        {uint64_t{7} << 39, kV6 | kUdp},  {uint64_t{1} << 44, kV6 | kSctp},
    };
    for (const auto& group : groups) {
        if ((bits & group.Bits) == 0) continue;
        bits &= ~group.Bits;
        // No extra headers are passed, as each field brings its own.
        const halv_rss_hash_cfg cfg{0, group.Fields, HALV_RSS_ANY_HEADERS, 0};
        const int32_t status = halv_add_rss_cfg(hw, vsi_handle, &cfg);
        if (status != HALV_SUCCESS) return status;
    }
    return HALV_SUCCESS;
}

// Adds the VSI's stored configurations again and stops at the first failure. A configuration whose
// profile still lists the VSI returns early in the add, so the hardware is written just for those
// no longer listed.
int32_t halv_replay_rss_cfg(halv_hw* hw, uint16_t vsi_handle) {
    if (hw == nullptr || !halv_is_vsi_valid(hw, vsi_handle)) return HALV_ERR_PARAM;
    if (hw->rss_list_head.next == nullptr) return HALV_SUCCESS;
    halv_acquire_lock(&hw->rss_locks);
    int32_t status = HALV_SUCCESS;
    halv_list_entry* link = hw->rss_list_head.next;
    while (link != &hw->rss_list_head && status == HALV_SUCCESS) {
        halv_list_entry* next = link->next;
        const halv_rss_cfg* r = FlowRssOf(link);
        if (FlowVsiBit(r->vsis, vsi_handle)) {
            const halv_rss_hash_cfg cfg{r->addl_hdrs, r->hash_flds, r->hdr_type, r->symm};
            // The sync form is used because rss_locks is already held here and halv_add_rss_cfg
            // would take it again. The stored header types also need no further split.
            status = halv_add_rss_cfg_sync(hw, vsi_handle, &cfg);
        }
        link = next;
    }
    halv_release_lock(&hw->rss_locks);
    return status;
}

// The headers must equal the stored ones exactly, transport included. If both an outer and an
// inner configuration fit, the one earlier in the list is returned. 0 means that none was found or
// that the arguments were unusable.
uint64_t halv_get_rss_cfg(halv_hw* hw, uint16_t vsi_handle, uint32_t hdrs) {
    if (hw == nullptr || hdrs == 0 || !halv_is_vsi_valid(hw, vsi_handle) || hw->rss_list_head.next == nullptr) {
        return 0;
    }
    uint64_t hash = 0;
    halv_acquire_lock(&hw->rss_locks);
    for (halv_list_entry* link = hw->rss_list_head.next; link != &hw->rss_list_head; link = link->next) {
        const halv_rss_cfg* r = FlowRssOf(link);
        if (FlowVsiBit(r->vsis, vsi_handle) && r->addl_hdrs == hdrs) {
            hash = r->hash_flds;
            break;
        }
    }
    halv_release_lock(&hw->rss_locks);
    return hash;
}

// Takes the VSI out of the hardware profiles but leaves the stored configurations alone, so
// halv_replay_rss_cfg can restore them; halv_rem_vsi_rss_list is what drops those.
int32_t halv_rem_vsi_rss_cfg(halv_hw* hw, uint16_t vsi_handle) {
    if (hw == nullptr || !halv_is_vsi_valid(hw, vsi_handle)) return HALV_ERR_PARAM;
    if (!FlowHwReady(hw, kFlowBlkRss) || halv_list_empty(&hw->fl_profs[kFlowBlkRss])) return HALV_SUCCESS;
    const uint16_t vsi_num = halv_get_hw_vsi_num(hw, vsi_handle);
    int32_t status = HALV_SUCCESS;
    halv_acquire_lock(&hw->rss_locks);
    halv_list_entry* link = hw->fl_profs[kFlowBlkRss].next;
    while (link != &hw->fl_profs[kFlowBlkRss]) {
        halv_list_entry* next = link->next;
        uint16_t vsig = 0;
        // Asked again for each profile, since taking the VSI out of one can change its group. Once
        // it has no group or is back in the default one, the loop ends with success.
        if (halv_vsig_find_vsi(hw, kFlowBlkRss, vsi_num, &vsig) != HALV_SUCCESS || vsig == HALV_DEFAULT_VSIG) break;
        halv_flow_prof* prof = FlowProfOf(link);
        if (FlowVsiBit(prof->vsis, vsi_handle)) {
            status = FlowDisassocVsi(hw, prof, vsi_handle, vsi_num);
            if (status != HALV_SUCCESS) break;
            if (FlowNoVsi(prof->vsis)) {
                halv_acquire_lock(&hw->fl_profs_locks[kFlowBlkRss]);
                // The next link was saved above because this frees the profile that the loop
                // stands on.
                status = FlowRemProf(hw, kFlowBlkRss, prof);
                halv_release_lock(&hw->fl_profs_locks[kFlowBlkRss]);
                if (status != HALV_SUCCESS) break;
            }
        }
        link = next;
    }
    halv_release_lock(&hw->rss_locks);
    return status;
}
