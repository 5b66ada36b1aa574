// 100G shared code: the loadable packet-processing package. Its image format (headers, segments,
// buffer tables, 4,096-byte buffers of sections), verification and lookups; its download to the
// firmware and the package information kept in the hardware record; the walk over its sections and
// the entries they hold; the one-buffer packages the shared code builds for update and read-back
// commands; and the queries of the switch block's field vectors.
//
// Every record below is little-endian and byte-packed, as the image lays it out. Counts and offsets
// come from the image: readers bound them by the segment's size (which verification checked against
// the image) and by the 4,096 bytes of a buffer, never by the counts alone.
#pragma once

#include <cstdint>

#include "halv_common.h"
#include "halv_flex_pipe.h"
#include "halv_osdep.h"
#include "halv_type.h"

struct halv_prot_lkup_ext;  // halv_switch.h

// ---- package states: the result of the package operations ----

constexpr int32_t HALV_PKG_LOADED = 0;          // loaded by this call
constexpr int32_t HALV_PKG_DONE_BY_OTHER = -1;  // another function already downloaded it
constexpr int32_t HALV_PKG_SAME_ACTIVE = -2;    // the same package (version and name) is active
constexpr int32_t HALV_PKG_COMPAT_ACTIVE = -4;  // a compatible package (1.3.x.x) is active
constexpr int32_t HALV_PKG_NVM_MISMATCH = -5;   // the device segment does not suit the NVM package
constexpr int32_t HALV_PKG_INVALID = -6;        // not a valid package, or no device segment or metadata
constexpr int32_t HALV_PKG_FW_RC24 = -9;        // firmware return codes 24 to 28 give -9 to -13
constexpr int32_t HALV_PKG_FW_RC28 = -13;
constexpr int32_t HALV_PKG_ERR = -14;  // any other failure

// ---- image layout ----

constexpr uint32_t HALV_PKG_BUF_SIZE = 4096;
constexpr uint32_t HALV_PKG_MAX_SECTIONS = 511;
constexpr uint32_t HALV_PKG_BUF_HDR_MIN = 12;  // the smallest data end, and the first section offset
constexpr uint32_t HALV_PKG_MAX_SECTION_SIZE = 4084;
constexpr uint32_t HALV_PKG_SEG_ID_SIZE = 32;
constexpr uint32_t HALV_PKG_META_NAME_SIZE = 28;

// Segment types.
constexpr uint32_t HALV_SEG_TYPE_DEVICE = 0x10;      // controllers of every MAC type but 3
constexpr uint32_t HALV_SEG_TYPE_DEVICE_MT3 = 0x17;  // controllers of MAC type 3
constexpr uint32_t HALV_SEG_TYPE_RUN_TIME = 0x20;    // run-time configuration (the 5-layer topology)
constexpr uint32_t HALV_SEG_TYPE_SIGNING = 0x1001;

// Section types.
constexpr uint32_t HALV_SID_METADATA = 0x00000001;
constexpr uint32_t HALV_SID_SW_FV = 16;  // the switch block's field vectors (block 0, +6)
constexpr uint32_t HALV_SID_RXPARSER_BOOST_TCAM = 56;
constexpr uint32_t HALV_SID_RXPARSER_BOOST_TCAM2 = 66;
constexpr uint32_t HALV_SID_RXPARSER_MD_INIT = 58;
constexpr uint32_t HALV_SID_LBL_FIRST = 0x80000010;
constexpr uint32_t HALV_SID_LBL_RXPARSER = 0x80000018;  // the receive parser's labels (tunnel hints)
constexpr uint32_t HALV_SID_LBL_LAST = 0x80000038;
constexpr uint32_t HALV_SID_METADATA_BUF_FLAG = 0x80000000;  // bit 31 of a buffer's first type

// Entry limits of the enumeration handlers.
constexpr uint32_t HALV_LABELS_PER_SECTION = 62;
constexpr uint32_t HALV_BOOST_ENTRIES_PER_SECTION = 47;
constexpr uint32_t HALV_SW_FV_WORDS = 48;      // words of a switch field vector
constexpr uint32_t HALV_SW_PROF_BM_WORDS = 4;  // a 256-bit profile bitmap as four u64

// Admin commands of the package.
constexpr uint16_t halv_aqc_opc_download_pkg = 0x0C40;
constexpr uint16_t halv_aqc_opc_upload_section = 0x0C41;
constexpr uint16_t halv_aqc_opc_update_pkg = 0x0C42;
constexpr uint16_t halv_aqc_opc_get_pkg_info_list = 0x0C43;
constexpr uint8_t HALV_AQC_DOWNLOAD_PKG_LAST_BUF = 0x01;  // descriptor byte 16

// Timeouts of the firmware resources used as locks (HALV_CHANGE_LOCK_RES_ID and
// HALV_GLOBAL_CFG_LOCK_RES_ID, halv_common.h).
constexpr uint32_t HALV_CHANGE_LOCK_TIMEOUT_MS = 30000;
constexpr uint32_t HALV_GLOBAL_CFG_LOCK_TIMEOUT_MS = 60000;

// Parser registers written after a load.
constexpr uint32_t HALV_PKG_REG_A = 0x0020F0FC;
constexpr uint32_t HALV_PKG_REG_B = 0x0020F108;

#pragma pack(push, 1)

// At offset 0 of the image; seg_count u32 segment offsets follow.
struct halv_pkg_hdr {
    halv_pkg_ver pkg_format_ver;
    uint32_t seg_count;
};
static_assert(sizeof(halv_pkg_hdr) == 8);

// At the start of every segment.
struct halv_generic_seg_hdr {
    uint32_t seg_type;
    halv_pkg_ver seg_format_ver;
    uint32_t seg_size;  // this header included
    char seg_id[HALV_PKG_SEG_ID_SIZE];
};
static_assert(sizeof(halv_generic_seg_hdr) == 44);

// A device segment (types 0x10 and 0x17): the device table's count, then the device table (8 bytes
// an entry), the NVM table's count and table (4 bytes an entry), and the buffer table.
struct halv_seg {
    halv_generic_seg_hdr hdr;
    uint32_t device_table_count;
};
static_assert(sizeof(halv_seg) == 48);

// A buffer table: buf_count buffers of 4,096 bytes follow.
struct halv_buf_table {
    uint32_t buf_count;
};
static_assert(sizeof(halv_buf_table) == 4);

// A signing segment; its own buffer table (signature data) follows at 108.
struct halv_sign_seg {
    halv_generic_seg_hdr hdr;
    uint32_t seg_id;          // the device-segment type it applies to
    uint32_t sign_type;       // 1, 2 or 3
    uint32_t signed_seg_idx;  // index of the configuration segment in the package's offset list
    uint32_t signed_buf_start;
    uint32_t signed_buf_count;
    uint8_t reserved[44];
};
static_assert(sizeof(halv_sign_seg) == 108);

// The run-time configuration segment; its buffer table follows at 52.
struct halv_run_time_cfg_seg {
    halv_generic_seg_hdr hdr;
    uint8_t reserved[8];
};
static_assert(sizeof(halv_run_time_cfg_seg) == 52);

// One section of a buffer.
struct halv_section_entry {
    uint32_t type;
    uint16_t offset;  // from the start of the buffer
    uint16_t size;
};
static_assert(sizeof(halv_section_entry) == 8);

// A buffer's header; section_count section entries follow at 4.
struct halv_buf_hdr {
    uint16_t section_count;
    uint16_t data_end;
};
static_assert(sizeof(halv_buf_hdr) == 4);

struct halv_buf {
    uint8_t buf[HALV_PKG_BUF_SIZE];
};
static_assert(sizeof(halv_buf) == 4096);

// A one-buffer package the shared code builds: the buffer, then the section-table entries reserved
// (never sent).
struct halv_buf_build {
    halv_buf buf;
    uint16_t reserved_section_table_entries;
};
static_assert(sizeof(halv_buf_build) == 4098);

// Package metadata (section type 1).
struct halv_pkg_meta {
    halv_pkg_ver ver;
    char name[HALV_PKG_META_NAME_SIZE];
};
static_assert(sizeof(halv_pkg_meta) == 32);

// A label (66 bytes); a label section is a u16 count and the labels.
struct halv_label {
    uint16_t value;
    char name[64];  // zero-terminated in a sound package; compare it bounded
};
static_assert(sizeof(halv_label) == 66);

// A switch field vector (48 words).
struct halv_fv {
    halv_fv_word ew[HALV_SW_FV_WORDS];
};
static_assert(sizeof(halv_fv) == 192);

// A boost TCAM entry (88 bytes). Key and inverse key: 15 bytes of hash key, the destination-port
// key (u16), the source-port key (u16) and the TCAM search key (u8); the destination-port key is at
// entry bytes 19-20 and its inverse at 39-40.
struct halv_boost_tcam_entry {
    uint16_t addr;
    uint16_t reserved;
    uint8_t key[20];
    uint8_t key_inv[20];
    uint8_t hit_idx_grp;
    uint8_t bits[43];
};
static_assert(sizeof(halv_boost_tcam_entry) == 88);

// The section headers of labels (count only), field vectors and boost TCAMs, and of the parser
// metadata initialisation (type 58: 24-byte entries of six u32 follow).
struct halv_label_section_hdr {
    uint16_t count;
};
struct halv_fv_section_hdr {
    uint16_t count;
    uint16_t base_offset;
};
struct halv_boost_tcam_section_hdr {
    uint16_t count;
    uint16_t reserved;
};
struct halv_meta_init_section_hdr {
    uint16_t count;
    uint16_t offset;
};
static_assert(sizeof(halv_fv_section_hdr) == 4 && sizeof(halv_boost_tcam_section_hdr) == 4);
constexpr uint32_t HALV_META_INIT_ENTRY_SIZE = 24;
constexpr uint32_t HALV_META_INIT_DVM_BIT = 183;

// One entry of the firmware's package list (40 bytes), and the 164-byte answer of 0x0C43.
struct halv_pkg_info_entry {
    halv_pkg_ver ver;
    char name[HALV_PKG_META_NAME_SIZE];
    uint32_t track_id;
    uint8_t is_in_nvm;
    uint8_t is_active;
    uint8_t is_active_at_boot;
    uint8_t is_modified;
};
static_assert(sizeof(halv_pkg_info_entry) == 40);

constexpr uint32_t HALV_PKG_CNT = 4;
struct halv_aqc_get_pkg_info_resp {
    uint32_t count;
    halv_pkg_info_entry pkg_info[HALV_PKG_CNT];
};
static_assert(sizeof(halv_aqc_get_pkg_info_resp) == 164);

#pragma pack(pop)

// ---- section enumeration ----

// An entry handler: the entry at index of a section of the given type, or null; sets *offset
// (when given) as the handler's table says.
using halv_pkg_enum_handler = void* (*)(uint32_t sect_type, void* section, uint32_t index, uint32_t* offset);

// The state of a walk over a device segment's sections; zeroed by the caller before the first call.
struct halv_pkg_enum {
    halv_buf_table* buf_table;
    uint32_t buf_idx;
    uint32_t type;      // section type wanted
    halv_buf_hdr* buf;  // null once the walk has ended
    uint32_t sect_idx;
    void* sect;  // the current section's data
    uint32_t sect_type;
    uint32_t entry_idx;
    halv_pkg_enum_handler handler;
    // Bounds: the buffers of the table that lie whole inside the segment, and the current
    // section's size in bytes (readers of a section never go past it).
    uint32_t buf_count;
    uint16_t sect_size;
};

// One profile of halv_get_sw_fv_list's answer.
struct halv_sw_fv_list_entry {
    halv_list_entry list_entry;
    uint16_t profile_id;
    halv_fv* fv_ptr;  // inside the kept package copy
};

// ---- format, verification and lookups ----

// 0, or -6 for an image that fails a rule (length, format version 1.0.0.0, segment count, offset
// list, every segment's header and size inside the image).
int32_t halv_verify_pkg(const halv_pkg_hdr* pkg, uint32_t len);
// The first segment of the type in a verified image, or null (logs the package format version).
halv_generic_seg_hdr* halv_find_seg_in_pkg(halv_hw* hw, uint32_t seg_type, halv_pkg_hdr* pkg_hdr);
halv_generic_seg_hdr* halv_get_pkg_seg_by_idx(halv_pkg_hdr* pkg_hdr, uint32_t idx);
bool halv_is_signing_seg_at_idx(halv_pkg_hdr* pkg_hdr, uint32_t idx);
bool halv_is_signing_seg_type_at_idx(halv_pkg_hdr* pkg_hdr, uint32_t idx, uint32_t seg_id, uint32_t sign_type);
bool halv_match_signing_seg(halv_pkg_hdr* pkg_hdr, uint32_t seg_id, uint32_t sign_type);
bool halv_has_signing_seg(halv_hw* hw, halv_pkg_hdr* pkg_hdr);
uint32_t halv_mac_type_to_seg_type(uint32_t mac_type);
uint32_t halv_mac_type_to_sign_type(uint32_t mac_type);
// The device segment's buffer table, past its device and NVM tables; null when those tables (or
// the table's count) reach past the segment's size.
halv_buf_table* halv_find_buf_table(halv_seg* seg);
// How many buffers of a table lie whole inside its segment (at most the table's count).
uint32_t halv_seg_buf_count(halv_generic_seg_hdr* seg, halv_buf_table* table);
// Buffer idx of a table (no bounds: see halv_seg_buf_count).
halv_buf* halv_buf_table_buf(halv_buf_table* table, uint32_t idx);
// The signing segment's own buffer table, null when it lies past the segment's size.
halv_buf_table* halv_sign_seg_buf_table(halv_sign_seg* seg);
// The buffer's header when its section count is 1 to 511 and its data end 12 to 4096, else null.
halv_buf_hdr* halv_pkg_val_buf(halv_buf* buf);
// Section entry idx of a buffer (below its section count, at most 511).
halv_section_entry* halv_buf_section_entry(halv_buf_hdr* buf, uint32_t idx);
bool halv_is_buffer_metadata(halv_buf* buf);
bool halv_is_last_download_buffer(halv_buf* bufs, uint32_t idx, uint32_t count);

// ---- download and package information ----

int32_t halv_map_aq_err_to_pkg_state(uint32_t aq_err);
bool halv_is_init_pkg_successful(int32_t state);

int32_t halv_aq_download_pkg(halv_hw* hw, halv_buf_hdr* pkg_buf, uint16_t buf_size, bool last_buf,
                             uint32_t* error_offset, uint32_t* error_info, halv_send_details* cd);
int32_t halv_aq_upload_section(halv_hw* hw, halv_buf_hdr* pkg_buf, uint16_t buf_size, halv_send_details* cd);
int32_t halv_aq_update_pkg(halv_hw* hw, halv_buf_hdr* pkg_buf, uint16_t buf_size, bool last_buf, uint32_t* error_offset,
                           uint32_t* error_info, halv_send_details* cd);
int32_t halv_aq_get_pkg_info_list(halv_hw* hw, halv_aqc_get_pkg_info_resp* pkg_info, uint16_t buf_size,
                                  halv_send_details* cd);

// Sends count build buffers with 0x0C42 (each with its data end as length; the last one flagged).
int32_t halv_update_pkg_no_lock(halv_hw* hw, halv_buf* bufs, uint32_t count);
// The same under the change lock.
int32_t halv_update_pkg(halv_hw* hw, halv_buf* bufs, uint32_t count);
int32_t halv_acquire_change_lock(halv_hw* hw, uint16_t access);
void halv_release_change_lock(halv_hw* hw);
// 0, -103 when another function already did the work, or a failure.
int32_t halv_acquire_global_cfg_lock(halv_hw* hw, uint16_t access);
void halv_release_global_cfg_lock(halv_hw* hw);

int32_t halv_dwnld_cfg_bufs_no_lock(halv_hw* hw, halv_buf* bufs, uint32_t start, uint32_t count, bool indicate_last);
int32_t halv_dwnld_cfg_bufs(halv_hw* hw, halv_buf* bufs, uint32_t count);
int32_t halv_download_pkg_with_sig_seg(halv_hw* hw, halv_pkg_hdr* pkg_hdr);
int32_t halv_download_pkg_without_sig_seg(halv_hw* hw, halv_seg* seg);
int32_t halv_download_pkg(halv_hw* hw, halv_pkg_hdr* pkg_hdr, halv_seg* seg);
int32_t halv_dwnld_sign_and_cfg_segs(halv_hw* hw, halv_pkg_hdr* pkg_hdr, uint32_t idx);
int32_t halv_download_pkg_sig_seg(halv_hw* hw, halv_sign_seg* seg);
int32_t halv_download_pkg_config_seg(halv_hw* hw, halv_pkg_hdr* pkg_hdr, uint32_t idx, uint32_t start, uint32_t count);
int32_t halv_post_dwnld_pkg_actions(halv_hw* hw);

void halv_get_signing_req(halv_hw* hw);
int32_t halv_init_pkg_info(halv_hw* hw, halv_pkg_hdr* pkg_hdr);
int32_t halv_get_pkg_info(halv_hw* hw);
int32_t halv_chk_pkg_compat(halv_hw* hw, halv_pkg_hdr* pkg_hdr, halv_seg** seg);
int32_t halv_get_pkg_state(halv_hw* hw, bool already_loaded);
void halv_init_pkg_regs(halv_hw* hw);
// Loads the image in place (it must stay while the package is in use); a package state.
int32_t halv_init_pkg(halv_hw* hw, uint8_t* buf, uint32_t len);
// Loads a private copy, kept on success (0, -2, -4) in place of any earlier one.
int32_t halv_copy_and_init_pkg(halv_hw* hw, const uint8_t* buf, uint32_t len);
// Drops the device segment reference and frees the kept package copy (if any), clearing the copy
// and its size. The pipeline tables filled from the package stay as they are. A null hw is ignored.
void halv_free_seg(halv_hw* hw);

// ---- sections and entries ----

// With a segment the walk starts afresh for the type; with null it goes on. The section's data, or
// null at the end (or at a section entry out of its buffer's bounds).
void* halv_pkg_enum_section(halv_seg* seg, halv_pkg_enum* state, uint32_t sect_type);
void* halv_pkg_enum_entry(halv_seg* seg, halv_pkg_enum* state, uint32_t sect_type, uint32_t* offset,
                          halv_pkg_enum_handler handler);
// A label's name (64 bytes at most, zero-terminated in a sound package) with its value; type 0
// or 0x80000010-0x80000038.
char* halv_enum_labels(halv_seg* seg, uint32_t type, halv_pkg_enum* state, uint16_t* value);
int32_t halv_find_label_value(halv_seg* seg, const char* name, uint32_t type, uint16_t* value);
halv_buf_hdr* halv_pkg_enum_buf(halv_seg* seg, halv_pkg_enum* state);
bool halv_pkg_advance_sect(halv_seg* seg, halv_pkg_enum* state);
int32_t halv_find_boost_entry(halv_seg* seg, uint16_t addr, halv_boost_tcam_entry** entry);

void* halv_label_enum_handler(uint32_t sect_type, void* section, uint32_t index, uint32_t* offset);
void* halv_sw_fv_handler(uint32_t sect_type, void* section, uint32_t index, uint32_t* offset);
void* halv_boost_tcam_handler(uint32_t sect_type, void* section, uint32_t index, uint32_t* offset);

// ---- build buffers ----

halv_buf_build* halv_pkg_buf_alloc(halv_hw* hw);
void halv_pkg_buf_free(halv_hw* hw, halv_buf_build* bld);
int32_t halv_pkg_buf_reserve_section(halv_buf_build* bld, uint16_t count);
int32_t halv_pkg_buf_unreserve_section(halv_buf_build* bld, uint16_t count);
void* halv_pkg_buf_alloc_section(halv_buf_build* bld, uint32_t type, uint16_t size);
halv_buf_build* halv_pkg_buf_alloc_single_section(halv_hw* hw, uint32_t type, uint16_t size, void** section);
uint16_t halv_pkg_buf_get_free_space(halv_buf_build* bld);
uint16_t halv_pkg_buf_get_active_sections(halv_buf_build* bld);
halv_buf* halv_pkg_buf(halv_buf_build* bld);

// ---- switch field vectors ----

// Profile classes (bits).
constexpr uint8_t HALV_PROF_NON_TUN = 1;
constexpr uint8_t HALV_PROF_TUN_UDP = 2;
constexpr uint8_t HALV_PROF_TUN_GRE = 4;
constexpr uint8_t HALV_PROF_TUN_GTPU = 8;
constexpr uint8_t HALV_PROF_TUN_GTPU_NO_PAY = 16;

int32_t halv_get_prof_index_max(halv_hw* hw);
void halv_init_prof_result_bitmap(halv_hw* hw);
uint8_t halv_get_sw_prof_type(halv_hw* hw, halv_fv* fv, uint32_t index);
bool halv_is_sw_prof_class16(uint32_t index);
bool halv_is_sw_prof_class8(uint32_t index);
// bm: 256 bits (four u64, bit i of word i / 64 for profile i).
void halv_get_sw_fv_bitmap(halv_hw* hw, uint32_t class_mask, uint64_t* bm);
int32_t halv_get_sw_fv_list(halv_hw* hw, halv_prot_lkup_ext* lkups, const uint64_t* bm, halv_list_entry* fv_list);

// ---- transmit scheduler topology change ----

constexpr uint16_t halv_aqc_opc_set_tx_topo = 0x0417;
constexpr uint16_t halv_aqc_opc_get_tx_topo = 0x0418;
// Topology flags: byte 16 of the get answer, and of the set command.
constexpr uint8_t HALV_TX_TOPO_FROM_BUF = 0x02;  // set: the topology comes in the buffer
constexpr uint8_t HALV_TX_TOPO_NEW = 0x10;       // a new (non-default) topology
constexpr uint8_t HALV_TX_TOPO_ISSUED = 0x20;    // a set command was issued
constexpr uint8_t HALV_TX_TOPO_SET_FROM_BUF = HALV_TX_TOPO_ISSUED | HALV_TX_TOPO_NEW | HALV_TX_TOPO_FROM_BUF;
constexpr uint8_t HALV_TX_TOPO_5_LAYERS = 5;
constexpr uint8_t HALV_TX_TOPO_9_LAYERS = 9;

// With set, 0x0417 with the topology in buf (or none); without, 0x0418 reads the topology in use
// into buf and, on success, its flags into *flags (when given).
int32_t halv_get_set_tx_topo(halv_hw* hw, uint8_t* buf, uint16_t buf_size, halv_send_details* cd, uint8_t* flags,
                             bool set);
// Switches the firmware between its default 9-layer tree and the 5-layer tree of the image's
// run-time configuration segment, then resets the core. The global configuration lock it takes is
// left to the core reset to free (given back only when the set command is refused). 0, or -1, -4,
// -11, -12, -14 and command failures.
int32_t halv_cfg_tx_topo(halv_hw* hw, uint8_t* buf, uint32_t len);
