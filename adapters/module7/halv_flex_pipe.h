// 100G shared code: the flexible-pipeline tables. Each of the five pipeline blocks has a shadow of
// its packet-type translation (XLT1), VSI translation (XLT2), profile-ID TCAM, profile redirection
// and extraction-sequence tables, allocated at bring-up and released at tear-down.
#pragma once

#include <cstdint>

#include "halv_type.h"

// Block 0 is the one whose field vectors the switch code reads; block 3 serves RSS.
constexpr uint32_t HALV_BLK_SW = 0;
constexpr uint32_t HALV_BLK_RSS = 3;

// Fixed table sizes of every block.
constexpr uint16_t HALV_XLT1_CNT = 1024;
constexpr uint16_t HALV_MAX_PTGS = 256;
constexpr uint16_t HALV_XLT2_CNT = 768;
constexpr uint16_t HALV_MAX_VSIGS = 768;

// VSI-group value: bits 12-0 the group index (0 the default group), bits 15-13 the PF number.
constexpr uint16_t HALV_VSIG_IDX_M = 0x1FFF;
constexpr uint16_t HALV_DEFAULT_VSIG = 0;

// ---- XLT1: packet type to packet-type group ----

struct halv_ptg_ptype {
    halv_ptg_ptype* next_ptype;  // next packet type of the same group
    uint8_t ptg;
};

struct halv_ptg_entry {
    halv_ptg_ptype* first_ptype;
    uint8_t in_use;
};

struct halv_xlt1 {
    halv_ptg_entry* ptg_tbl;  // HALV_MAX_PTGS entries
    halv_ptg_ptype* ptypes;   // count entries
    uint8_t* t;               // count bytes: the group of each packet type as the hardware has it
    uint32_t sid;             // package section type
    uint16_t count;
};

// ---- XLT2: VSI to VSI group ----

struct halv_vsig_vsi {
    halv_vsig_vsi* next_vsi;  // next VSI of the same group
    uint16_t changed;
    uint16_t vsig;
};

struct halv_vsig_entry {
    halv_list_entry prop_lst;  // the group's profiles (halv_vsig_prof), in priority order
    halv_vsig_vsi* first_vsi;
    uint8_t in_use;
};

struct halv_xlt2 {
    halv_vsig_entry* vsig_tbl;  // HALV_MAX_VSIGS entries
    halv_vsig_vsi* vsis;        // count entries
    uint16_t* t;                // count words: the VSI group of each VSI
    uint32_t sid;
    uint16_t count;
};

// ---- profile-ID TCAM ----

// One TCAM entry as the package lays it out (13 bytes).
#pragma pack(push, 1)
struct halv_prof_tcam_entry {
    uint16_t addr;
    uint8_t key[10];  // 5 key bytes, then 5 inverse-key bytes
    uint8_t prof_id;
};
#pragma pack(pop)
static_assert(sizeof(halv_prof_tcam_entry) == 13);

struct halv_prof_id {
    uint32_t sid;
    uint16_t count;
    uint16_t max_prof_id;
    halv_prof_tcam_entry* t;
    uint8_t cdid_bits;
};

// ---- profile redirection ----

struct halv_prof_redir {
    uint8_t* t;
    uint32_t sid;
    uint16_t count;
};

// ---- extraction sequences ----

// One field-vector word (4 bytes).
#pragma pack(push, 1)
struct halv_fv_word {
    uint8_t prot_id;
    uint16_t off;
    uint8_t resvrd;
};
#pragma pack(pop)
static_assert(sizeof(halv_fv_word) == 4);

struct halv_es {
    uint32_t sid;
    uint16_t count;      // sequences, one per profile ID
    uint16_t fvw;        // field-vector words per sequence
    uint16_t* ref_count;  // per profile ID
    halv_list_entry prof_map;  // halv_prof_map entries
    halv_fv_word* t;           // count x fvw words
    halv_lock prof_map_lock;
    uint8_t* written;  // per profile ID
    uint8_t reverse;
};

// One pipeline block (five in the hardware record's array).
struct halv_blk_info {
    halv_xlt1 xlt1;
    halv_xlt2 xlt2;
    halv_prof_id prof;
    halv_prof_redir prof_redir;
    halv_es es;
    uint8_t overwrite;
    uint8_t is_list_init;
};

// ---- list entries released with the tables ----

// A profile added to a block (in its extraction-sequence record's profile map list).
struct halv_prof_map {
    halv_list_entry list;
    uint64_t profile_cookie;
    void* context;
    uint8_t prof_id;
    uint8_t ptg_cnt;
    uint8_t ptg[32];
};

// One TCAM use of a VSI group's profile.
struct halv_tcam_inf {
    uint16_t tcam_idx;
    uint8_t ptg;
    uint8_t prof_id;
    uint8_t in_use;
};

// A profile of a VSI group (in the group's profile list).
struct halv_vsig_prof {
    halv_list_entry list;
    uint64_t profile_cookie;
    uint8_t prof_id;
    uint8_t tcam_count;
    halv_tcam_inf tcam[32];
};

// One field of a flow segment.
struct halv_flow_fld_info {
    uint32_t type;
    uint16_t val_loc;
    uint16_t mask_loc;
    uint16_t last_loc;
    uint8_t prot_id;
    uint16_t off;
    uint8_t idx;
    uint8_t disp;
};

struct halv_flow_seg_info {
    uint32_t hdrs;
    uint64_t match;
    uint64_t range;
    halv_flow_fld_info fields[30];
};

// A flow profile (in the block's flow-profile list).
struct halv_flow_prof {
    halv_list_entry l_entry;
    uint64_t id;
    uint32_t dir;
    uint8_t segs_cnt;
    halv_flow_seg_info segs[2];
    uint64_t vsis[HALV_MAX_VSI / 64];
    uint8_t symm;
};

// A stored RSS configuration (in the hardware record's RSS list).
struct halv_rss_cfg {
    halv_list_entry l_entry;
    uint64_t vsis[HALV_MAX_VSI / 64];
    uint32_t addl_hdrs;
    uint64_t hash_flds;
    uint32_t hdr_type;
    uint8_t symm;
};

// ---- changes sent to the hardware ----

// Change kinds.
constexpr uint32_t HALV_PTG_ES_ADD = 1;
constexpr uint32_t HALV_TCAM_ADD = 2;
constexpr uint32_t HALV_VSIG_ADD = 3;
constexpr uint32_t HALV_VSIG_REM = 4;
constexpr uint32_t HALV_VSI_MOVE = 5;

// One change worked out for a block (kept in a list until it is sent).
struct halv_chs_chg {
    halv_list_entry list_entry;
    uint32_t type;
    uint8_t add_ptg;
    uint8_t add_vsig;
    uint8_t add_tcam_idx;
    uint8_t add_prof;
    uint16_t ptype;
    uint8_t ptg;
    uint8_t prof_id;
    uint16_t vsi;
    uint16_t vsig;
    uint16_t orig_vsig;
    uint16_t tcam_idx;
};

// Allocates the tables of every block not allocated yet (a second call keeps the first tables)
// and makes the RSS list empty on every call. 0, or -11 with nothing left allocated.
int32_t halv_init_hw_tbls(halv_hw* hw);
// Frees the profile maps, flow profiles, VSI groups, the tables of every block and the RSS list,
// and drops the block records. A null hw, or tables never allocated, are ignored.
void halv_free_hw_tbls(halv_hw* hw);
// Frees VSI group vsig of block blk: the group's VSIs are marked changed and unlinked (they keep
// their group value) and its profile entries freed. 0, -1 (index 768 or more, or no tables) or
// -15 (the group is not in use).
int32_t halv_vsig_free(halv_hw* hw, uint32_t blk, uint16_t vsig);
// Frees the profile maps, flow profiles and VSI groups like the release, but zeroes the tables in
// place: the block records keep their tables, counts and flags, and the lists stay usable.
void halv_clear_hw_tbls(halv_hw* hw);

// Fills one table of block blk from the loaded package's sections of section type sid, placed one
// after another in package order; a section never gives more bytes than it holds, and the table
// takes no more than its size.
void halv_fill_tbl(halv_hw* hw, uint32_t blk, uint32_t sid);
// Fills every block from the loaded package and rebuilds its packet-type and VSI groups.
void halv_fill_blk_tbls(halv_hw* hw);

// Frees packet-type group ptg of block blk: the group leaves use and its packet types leave it.
void halv_ptg_free(halv_hw* hw, uint32_t blk, uint8_t ptg);
// The VSI group of a VSI: 0, or -1 for a VSI above 767 or no output.
int32_t halv_vsig_find_vsi(halv_hw* hw, uint32_t blk, uint16_t vsi, uint16_t* vsig);
// Moves a VSI into VSI group vsig (the default group takes it out of its group). 0, -1 (VSI or
// group index out of range), -15 (a group not in use, or the VSI missing from its group's list) or
// -12 (the VSI's group has no VSIs).
int32_t halv_vsig_add_mv_vsi(halv_hw* hw, uint32_t blk, uint16_t vsi, uint16_t vsig);
// Writes the shadow of profile-ID TCAM entry idx: key and inverse key built from the packet-type
// group and VSI group under the valid, don't-care and never-match masks (5 bytes each, or null).
// Nothing is sent. 0, -12 (a never-match mask with more than one bit, or don't-care and
// never-match overlapping) or -1 (an index not below the block's TCAM entries).
int32_t halv_tcam_write_entry(halv_hw* hw, uint32_t blk, uint16_t idx, uint8_t prof_id, uint8_t ptg, uint16_t vsig,
                              const uint8_t* vl_msk, const uint8_t* dc_msk, const uint8_t* nm_msk);
// Protocol and offset of word fv_idx of profile prof's extraction sequence: 0, or -1 when the profile
// or the word is out of range.
int32_t halv_find_prot_off(halv_hw* hw, uint32_t blk, uint8_t prof, uint16_t fv_idx, uint8_t* prot, uint16_t* off);
// Sends the changes of a list (halv_chs_chg) as one update package: sequences, TCAM entries, XLT1
// entries, XLT2 entries, in that order. 0 when there is nothing to send.
int32_t halv_upd_prof_hw(halv_hw* hw, uint32_t blk, halv_list_entry* chg);
// Sends the whole XLT1 table of a block (one section of 1,024 groups).
int32_t halv_write_xlt1_tbl(halv_hw* hw, uint32_t blk);
// Sends, one update each, the XLT2 entries of the VSIs marked changed, clearing the mark on success.
int32_t halv_write_changed_xlt2(halv_hw* hw, uint32_t blk);

// ---- tunnel ports ----

constexpr uint32_t HALV_TNL_VXLAN = 0;
constexpr uint32_t HALV_TNL_GENEVE = 1;
constexpr uint32_t HALV_TNL_ANY = 255;

// Rebuilds the tunnel table from the labels of a device segment (none: the table stays empty).
void halv_init_pkg_hints(halv_hw* hw, halv_seg* seg);
// Adds a tunnel entry for a "TNL_VXLAN_PF"/"TNL_GENEVE_PF" label of this PF; other names are ignored.
void halv_add_tunnel_hint(halv_hw* hw, const char* label_name, uint16_t val);
// Opens a UDP tunnel port: 0, -11, -13 (no free entry of the type), -17 or the update's status.
int32_t halv_create_tunnel(halv_hw* hw, uint32_t type, uint16_t port);
// Closes a port (or every open port with all): 0, -1 (nothing to close), -11, -17 or the update's status.
int32_t halv_destroy_tunnel(halv_hw* hw, uint16_t port, bool all);
// Writes every open port again after a reset: 0 or the first failure.
int32_t halv_replay_tunnels(halv_hw* hw);
bool halv_get_open_tunnel_port(halv_hw* hw, uint32_t type, uint16_t* port);
bool halv_tunnel_port_in_use(halv_hw* hw, uint16_t port, uint16_t* index);
bool halv_tunnel_get_type(halv_hw* hw, uint16_t port, uint32_t* type);

// ---- profiles and VSI groups ----
// A profile is an extraction sequence with the packet-type groups it applies to; all VSIs using the
// same list of profiles share one VSI group, and the profile-ID TCAM holds one entry per (profile,
// packet-type group, VSI group). Changes are collected in a list of halv_chs_chg records and sent
// as one update package.

// Bytes of a packet-type bitmap (1024 bits; packet type p is bit p % 8 of byte p / 8).
constexpr uint32_t HALV_PTYPE_BITMAP_BYTES = HALV_XLT1_CNT / 8;

// Adds a profile (cookie id) with the packet types of ptypes and the block's fvw words es (null: an
// empty sequence). Equal words reuse a profile ID (its reference count grows); otherwise an ID comes
// from the firmware. 0, -1 (block without a profile-ID resource), -11, -13 (an ID outside the
// block's sequences) or the allocation's status.
int32_t halv_add_prof(halv_hw* hw, uint32_t blk, uint64_t id, const uint8_t* ptypes, const halv_fv_word* es);
// Removes a profile from every VSI group holding it (one update) and drops it; the profile ID goes
// back to the firmware with its last reference. 0, -15 or the update's status.
int32_t halv_rem_prof(halv_hw* hw, uint32_t blk, uint64_t id);
// The profile map entry of a cookie, or null (no lock taken).
halv_prof_map* halv_search_prof_map(halv_hw* hw, uint32_t blk, uint64_t id);
int32_t halv_set_prof_context(halv_hw* hw, uint32_t blk, uint64_t id, void* context);
int32_t halv_get_prof_context(halv_hw* hw, uint32_t blk, uint64_t id, void** context);
// Adds profile hdl to a VSI's flow: the VSI moves to (or becomes) the group of its new profile list.
int32_t halv_add_prof_id_flow(halv_hw* hw, uint32_t blk, uint16_t vsi, uint64_t hdl);
int32_t halv_add_flow(halv_hw* hw, uint32_t blk, const uint16_t* lst, uint8_t count, uint64_t id);
// Takes profile hdl out of a VSI's flow.
int32_t halv_rem_prof_id_flow(halv_hw* hw, uint32_t blk, uint16_t vsi, uint64_t hdl);
int32_t halv_rem_flow(halv_hw* hw, uint32_t blk, const uint16_t* lst, uint8_t count, uint64_t id);
// Puts a VSI into an existing VSI group (value with PF bits) and sends the move.
int32_t halv_add_vsi_flow(halv_hw* hw, uint32_t blk, uint16_t vsi, uint16_t vsig);
// Appends copies of a group's profile entries (halv_vsig_prof), in order, to lst; 0 or -11 (the
// whole list freed).
int32_t halv_get_profs_vsig(halv_hw* hw, uint32_t blk, uint16_t vsig, halv_list_entry* lst);
int32_t halv_add_prof_id_vsig(halv_hw* hw, uint32_t blk, uint16_t vsig, uint64_t hdl, bool rev,
                              halv_list_entry* chg);
int32_t halv_rem_prof_id_vsig(halv_hw* hw, uint32_t blk, uint16_t vsig, uint64_t hdl, halv_list_entry* chg);
int32_t halv_rem_vsig(halv_hw* hw, uint32_t blk, uint16_t vsig, halv_list_entry* chg);
// Keeps live, per packet-type group, only the TCAM entry of the profile nearest the list head.
int32_t halv_adj_prof_priorities(halv_hw* hw, uint32_t blk, uint16_t vsig, halv_list_entry* chg);
int32_t halv_prof_tcam_ena_dis(halv_hw* hw, uint32_t blk, bool enable, uint16_t vsig, halv_tcam_inf* tcam,
                               halv_list_entry* chg);
// ---- end of profiles and VSI groups ----
