// 100G shared code: the walk over a device segment's sections and the entries they hold, the
// one-buffer packages built for update and read-back commands, and the switch block's field
// vectors (profile limits, free result words, profile classes and the profile list of a lookup).
#include <cstring>

#include "halv_flexpak.h"
#include "halv_osdep.h"
#include "halv_switch.h"

namespace {

uint8_t* SectBytes(void* p) { return static_cast<uint8_t*>(p); }

// Puts the value together from single bytes, low byte first, so neither the host's byte order nor
// the pointer's alignment matters: bytes 0x34, 0x12 give 0x1234.
uint16_t SectLoad16(const void* p) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    return static_cast<uint16_t>(b[0] | b[1] << 8);
}

// What an entry handler reads of a section: the header before the entries and each entry's size.
// The walk hands a handler only a section that holds the header, and yields an entry only when it
// ends inside its section.
struct SectHandlerShape {
    halv_pkg_enum_handler handler;
    uint32_t header;
    uint32_t entry;
};

// A handler without a row here still runs, but SectHandlerEntry then has no sizes to compare and
// returns whatever the handler gives. A new handler needs its row to get the section-end check.
const SectHandlerShape kSectShapes[] = {
    {halv_label_enum_handler, sizeof(halv_label_section_hdr), sizeof(halv_label)},
    {halv_sw_fv_handler, sizeof(halv_fv_section_hdr), sizeof(halv_fv)},
    {halv_boost_tcam_handler, sizeof(halv_boost_tcam_section_hdr), sizeof(halv_boost_tcam_entry)},
};

const SectHandlerShape* SectShapeOf(halv_pkg_enum_handler handler) {
    for (const auto& shape : kSectShapes)
        if (shape.handler == handler) return &shape;
    return nullptr;
}

// The entry the state's handler gives at the state's entry index, kept inside the section.
void* SectHandlerEntry(halv_pkg_enum* state, uint32_t* offset) {
    const SectHandlerShape* shape = SectShapeOf(state->handler);
    // The handlers read their count from the section header, so a section shorter than that header
    // must be turned away before the call.
    if (shape != nullptr && state->sect_size < shape->header) return nullptr;
    // The handler may write *offset before the size check below refuses the entry, so offset means
    // something only together with a non-null result.
    void* entry = state->handler(state->sect_type, state->sect, state->entry_idx, offset);
    if (entry == nullptr || shape == nullptr) return entry;
    // The end is counted in 64 bits from the start of the section. In a 100-byte section, a
    // 48-byte entry at byte 52 ends at 100 and passes, while one at byte 53 ends at 101 and is
    // refused.
    const uint64_t end = static_cast<uint64_t>(SectBytes(entry) - SectBytes(state->sect)) + shape->entry;
    return end <= state->sect_size ? entry : nullptr;
}

// Type 0 passes this test but is no wildcard: the section walk compares types for equality, so 0
// finds just sections whose own type is 0.
bool SectIsLabelType(uint32_t type) { return type == 0 || (type >= HALV_SID_LBL_FIRST && type <= HALV_SID_LBL_LAST); }

// Bounded comparison of a label's name (64 bytes at most, maybe without its terminator) with a name.
bool SectLabelNameIs(const char* label_name, const char* name) {
    // The terminator is compared too, so a prefix does not match: "ABC" fails against "ABCD"
    // because byte 3 is 'D'. A name that fills the whole field leaves no room for the terminator
    // and cannot match.
    const size_t length = std::strlen(name);
    return length < sizeof(halv_label::name) && std::memcmp(label_name, name, length) == 0 && label_name[length] == 0;
}

// Both markers must be present; a word carrying just one of them counts as used.
bool SectWordUnused(const halv_fv_word& word) { return word.prot_id == 0xFF && word.off == 0x1FF; }

constexpr uint8_t kSectProtUdpOf = 52;
constexpr uint16_t kSectUdpTunnelOffset = 12;
constexpr uint8_t kSectProtGre = 64;

}  // namespace

// ---- enumeration ----

halv_buf_hdr* halv_pkg_enum_buf(halv_seg* seg, halv_pkg_enum* state) {
    // A non-null seg starts over at buffer 0, and a null seg steps to the next buffer of the table
    // already kept in state. Each buffer goes through halv_pkg_val_buf, and a null from there ends
    // the section walk, because halv_pkg_advance_sect stores it as the current buffer.
    if (state == nullptr) return nullptr;
    if (seg != nullptr) {
        state->buf_table = halv_find_buf_table(seg);
        state->buf_count = halv_seg_buf_count(&seg->hdr, state->buf_table);
        if (state->buf_table == nullptr || state->buf_count == 0) return nullptr;
        state->buf_idx = 0;
    } else {
        if (state->buf_table == nullptr) return nullptr;
        if (++state->buf_idx >= state->buf_count) return nullptr;
    }
    return halv_pkg_val_buf(halv_buf_table_buf(state->buf_table, state->buf_idx));
}

// Moves one section on inside the current buffer, or to section 0 of the next buffer once the
// current one is used up. A non-null seg skips the first step, so stale positions in state cannot
// carry over into a new walk.
bool halv_pkg_advance_sect(halv_seg* seg, halv_pkg_enum* state) {
    if (state == nullptr) return false;
    if (seg == nullptr && state->buf != nullptr && state->sect_idx + 1 < state->buf->section_count) {
        ++state->sect_idx;
        return true;
    }
    state->buf = halv_pkg_enum_buf(seg, state);
    state->sect_idx = 0;
    return state->buf != nullptr;
}

// The first call passes the segment and the type; later calls pass a null segment and go on with
// the type kept in state, whatever sect_type says. Null means that no further section of the type
// was found or that the one found has a bad position or size.
void* halv_pkg_enum_section(halv_seg* seg, halv_pkg_enum* state, uint32_t sect_type) {
    if (state == nullptr) return nullptr;
    if (seg != nullptr) {
        state->type = sect_type;
        if (!halv_pkg_advance_sect(seg, state)) return nullptr;
    } else {
        if (state->buf == nullptr) return nullptr;
        if (!halv_pkg_advance_sect(nullptr, state)) return nullptr;
    }
    // Skip sections of other types.
    while (halv_buf_section_entry(state->buf, state->sect_idx)->type != state->type)
        if (!halv_pkg_advance_sect(nullptr, state)) return nullptr;

    const halv_section_entry* entry = halv_buf_section_entry(state->buf, state->sect_idx);
    const uint32_t offset = entry->offset, size = entry->size;
    // Offset and size are checked together as well as singly: in a 4096-byte buffer, offset 4000
    // and size 100 pass alone, but end at 4100. Both are held in 32 bits, so their sum cannot
    // wrap.
    if (offset < HALV_PKG_BUF_HDR_MIN || offset >= HALV_PKG_BUF_SIZE || size < 1 || size > HALV_PKG_MAX_SECTION_SIZE ||
        offset + size > HALV_PKG_BUF_SIZE) {
        // The walk stays on this entry; the section before it is no longer current.
        state->sect = nullptr;
        state->sect_size = 0;
        return nullptr;
    }
    state->sect_type = entry->type;
    state->sect = SectBytes(state->buf) + offset;
    state->sect_size = static_cast<uint16_t>(size);
    return state->sect;
}

// Yields the entries of all sections of one type as a single sequence. The first call gives seg,
// type and handler; later calls pass a null seg and use the type and handler kept in state. With a
// section of two entries followed by one of a single entry, the calls return indexes 0 and 1, then
// index 0 of the second section, then null.
void* halv_pkg_enum_entry(halv_seg* seg, halv_pkg_enum* state, uint32_t sect_type, uint32_t* offset,
                          halv_pkg_enum_handler handler) {
    if (state == nullptr) return nullptr;
    if (seg != nullptr) {
        if (handler == nullptr) return nullptr;
        if (halv_pkg_enum_section(seg, state, sect_type) == nullptr) return nullptr;
        state->entry_idx = 0;
        state->handler = handler;
    } else {
        // A first call that found no section leaves handler unset in a zeroed state, and a
        // malformed section leaves sect null. Either way a further call stops here instead of
        // handing the handler a null section.
        if (state->handler == nullptr || state->sect == nullptr) return nullptr;
        ++state->entry_idx;
    }
    // A null here means that the handler has run out of entries or that the entry would cross the
    // section's end; both send the walk to the next section.
    void* entry = SectHandlerEntry(state, offset);
    if (entry == nullptr) {
        // On to the next section of the type; a section without entry 0 ends the enumeration.
        if (halv_pkg_enum_section(nullptr, state, state->type) == nullptr) return nullptr;
        state->entry_idx = 0;
        entry = SectHandlerEntry(state, offset);
    }
    return entry;
}

// The index has to be below both the fixed limit and the count in the section's first two bytes.
// Labels have no number of their own, so offset is set to 0.
void* halv_label_enum_handler(uint32_t /*sect_type*/, void* section, uint32_t index, uint32_t* offset) {
    if (section == nullptr) return nullptr;
    if (index >= HALV_LABELS_PER_SECTION || index >= SectLoad16(section)) return nullptr;
    if (offset != nullptr) *offset = 0;
    return SectBytes(section) + sizeof(halv_label_section_hdr) + uint64_t{index} * sizeof(halv_label);
}

// The offset given back is the profile number: the section's base plus the index, so base 16 and
// index 3 give 19. The index is held against the section's own count here, and SectHandlerEntry
// catches a count larger than the section can hold.
void* halv_sw_fv_handler(uint32_t sect_type, void* section, uint32_t index, uint32_t* offset) {
    if (section == nullptr || sect_type != HALV_SID_SW_FV) return nullptr;
    const auto* hdr = static_cast<const halv_fv_section_hdr*>(section);
    if (index >= hdr->count) return nullptr;
    if (offset != nullptr) *offset = uint32_t{hdr->base_offset} + index;
    return SectBytes(section) + sizeof(halv_fv_section_hdr) + uint64_t{index} * sizeof(halv_fv);
}

void* halv_boost_tcam_handler(uint32_t sect_type, void* section, uint32_t index, uint32_t* offset) {
    if (section == nullptr || sect_type != HALV_SID_RXPARSER_BOOST_TCAM) return nullptr;
    if (index >= HALV_BOOST_ENTRIES_PER_SECTION || index >= SectLoad16(section)) return nullptr;
    if (offset != nullptr) *offset = 0;
    return SectBytes(section) + sizeof(halv_boost_tcam_section_hdr) + uint64_t{index} * sizeof(halv_boost_tcam_entry);
}

// Null for a bad type looks the same as the end of the labels. The name returned points into the
// segment and may lack a terminator, so compare it with a bound, as SectLabelNameIs does. value is
// written only when a label is found.
char* halv_enum_labels(halv_seg* seg, uint32_t type, halv_pkg_enum* state, uint16_t* value) {
    if (state == nullptr || !SectIsLabelType(type)) return nullptr;
    auto* label = static_cast<halv_label*>(halv_pkg_enum_entry(seg, state, type, nullptr, halv_label_enum_handler));
    if (label == nullptr) return nullptr;
    if (value != nullptr) *value = label->value;
    return label->name;
}

// The first label with this exact name wins, and value keeps its old content when there is none.
// An unusable type gives HALV_ERR_CFG, the same as an unknown name, because halv_enum_labels
// yields nothing for it.
int32_t halv_find_label_value(halv_seg* seg, const char* name, uint32_t type, uint16_t* value) {
    if (seg == nullptr) return HALV_ERR_PARAM;
    if (name == nullptr) return HALV_ERR_CFG;
    halv_pkg_enum state{};
    uint16_t found = 0;
    for (char* label = halv_enum_labels(seg, type, &state, &found); label != nullptr;
         label = halv_enum_labels(nullptr, type, &state, &found)) {
        if (SectLabelNameIs(label, name)) {
            if (value != nullptr) *value = found;
            return HALV_SUCCESS;
        }
    }
    return HALV_ERR_CFG;
}

// The entry handed out points into the segment and is no copy, so it is usable just as long as the
// segment is. It is cleared first, so each failure leaves it null; passing a null entry turns the
// call into a test for existence.
int32_t halv_find_boost_entry(halv_seg* seg, uint16_t addr, halv_boost_tcam_entry** entry) {
    if (entry != nullptr) *entry = nullptr;
    if (seg == nullptr) return HALV_ERR_PARAM;
    halv_pkg_enum state{};
    auto* tcam = static_cast<halv_boost_tcam_entry*>(
        halv_pkg_enum_entry(seg, &state, HALV_SID_RXPARSER_BOOST_TCAM, nullptr, halv_boost_tcam_handler));
    while (tcam != nullptr) {
        if (tcam->addr == addr) {
            if (entry != nullptr) *entry = tcam;
            return HALV_SUCCESS;
        }
        tcam = static_cast<halv_boost_tcam_entry*>(
            halv_pkg_enum_entry(nullptr, &state, HALV_SID_RXPARSER_BOOST_TCAM, nullptr, halv_boost_tcam_handler));
    }
    return HALV_ERR_CFG;
}

// ---- build buffers ----

halv_buf_build* halv_pkg_buf_alloc(halv_hw* hw) {
    auto* bld = static_cast<halv_buf_build*>(halv_malloc(hw, sizeof(halv_buf_build)));
    if (bld == nullptr) return nullptr;
    // The section count and the reserved entries are not set here though the reserve step reads
    // them, so this relies on halv_malloc giving zeroed memory.
    reinterpret_cast<halv_buf_hdr*>(&bld->buf)->data_end = sizeof(halv_buf_hdr);
    return bld;
}

void halv_pkg_buf_free(halv_hw* hw, halv_buf_build* bld) { halv_free(hw, bld); }

// Call order for a build buffer: reserve the table entries first, then allocate sections. The
// section data follows the table, so the table cannot grow once a section exists, and the call is
// refused from then on.
int32_t halv_pkg_buf_reserve_section(halv_buf_build* bld, uint16_t count) {
    if (bld == nullptr) return HALV_ERR_PARAM;
    auto* hdr = reinterpret_cast<halv_buf_hdr*>(&bld->buf);
    if (hdr->section_count != 0) return HALV_ERR_CFG;
    // Added in 32 bits, so a large count cannot wrap past the limit.
    if (uint32_t{bld->reserved_section_table_entries} + count > HALV_PKG_MAX_SECTIONS) return HALV_ERR_CFG;
    bld->reserved_section_table_entries = static_cast<uint16_t>(bld->reserved_section_table_entries + count);
    hdr->data_end = static_cast<uint16_t>(hdr->data_end + count * sizeof(halv_section_entry));
    return HALV_SUCCESS;
}

// Gives back reserved entries under the same condition as reserving. Asking for more than were
// reserved is refused, as the 16-bit subtraction would otherwise wrap.
int32_t halv_pkg_buf_unreserve_section(halv_buf_build* bld, uint16_t count) {
    if (bld == nullptr) return HALV_ERR_PARAM;
    auto* hdr = reinterpret_cast<halv_buf_hdr*>(&bld->buf);
    if (hdr->section_count != 0) return HALV_ERR_CFG;
    if (count > bld->reserved_section_table_entries) return HALV_ERR_CFG;
    bld->reserved_section_table_entries = static_cast<uint16_t>(bld->reserved_section_table_entries - count);
    hdr->data_end = static_cast<uint16_t>(hdr->data_end - count * sizeof(halv_section_entry));
    return HALV_SUCCESS;
}

// The checks come before the first write, so a refused request leaves the buffer as it was. The
// data area is not cleared here; the caller fills it.
void* halv_pkg_buf_alloc_section(halv_buf_build* bld, uint32_t type, uint16_t size) {
    if (bld == nullptr || type == 0 || size == 0) return nullptr;
    auto* hdr = reinterpret_cast<halv_buf_hdr*>(&bld->buf);
    // Section data starts on a 4-byte boundary: a data_end of 21 becomes 24, and the padding
    // counts against the space left.
    const uint32_t offset = (uint32_t{hdr->data_end} + 3) & ~3u;
    if (offset + size > HALV_PKG_BUF_SIZE) return nullptr;
    if (hdr->section_count >= bld->reserved_section_table_entries) return nullptr;
    halv_section_entry* entry = halv_buf_section_entry(hdr, hdr->section_count);
    entry->type = type;
    entry->offset = static_cast<uint16_t>(offset);
    entry->size = size;
    hdr->data_end = static_cast<uint16_t>(offset + size);
    ++hdr->section_count;
    return SectBytes(&bld->buf) + offset;
}

// The caller owns the returned buffer and frees it with halv_pkg_buf_free; section points into it
// and dies with it. On failure the buffer is freed here and *section stays null.
halv_buf_build* halv_pkg_buf_alloc_single_section(halv_hw* hw, uint32_t type, uint16_t size, void** section) {
    if (section != nullptr) *section = nullptr;
    if (type == 0 || size == 0 || size > HALV_PKG_MAX_SECTION_SIZE) return nullptr;
    halv_buf_build* bld = halv_pkg_buf_alloc(hw);
    if (bld == nullptr) return nullptr;
    void* data = nullptr;
    if (halv_pkg_buf_reserve_section(bld, 1) == HALV_SUCCESS) data = halv_pkg_buf_alloc_section(bld, type, size);
    if (data == nullptr) {
        halv_pkg_buf_free(hw, bld);
        return nullptr;
    }
    if (section != nullptr) *section = data;
    return bld;
}

// The alignment padding is not taken off. With a data_end of 21 in a 4096-byte buffer this gives
// 4075, yet the next section would start at 24 and could hold 4072 bytes at most.
uint16_t halv_pkg_buf_get_free_space(halv_buf_build* bld) {
    if (bld == nullptr) return 0;
    return static_cast<uint16_t>(HALV_PKG_BUF_SIZE - reinterpret_cast<halv_buf_hdr*>(&bld->buf)->data_end);
}

uint16_t halv_pkg_buf_get_active_sections(halv_buf_build* bld) {
    if (bld == nullptr) return 0;
    return reinterpret_cast<halv_buf_hdr*>(&bld->buf)->section_count;
}

halv_buf* halv_pkg_buf(halv_buf_build* bld) { return bld == nullptr ? nullptr : &bld->buf; }

// ---- switch field vectors ----

int32_t halv_get_prof_index_max(halv_hw* hw) {
    if (hw == nullptr || hw->seg == nullptr || hw->switch_info == nullptr) return HALV_ERR_PARAM;
    halv_pkg_enum state{};
    uint32_t offset = 0;
    uint16_t max_used = 0;
    uint16_t count = 0;
    auto* fv = static_cast<halv_fv*>(halv_pkg_enum_entry(hw->seg, &state, HALV_SID_SW_FV, &offset, halv_sw_fv_handler));
    while (fv != nullptr) {
        for (const halv_fv_word& word : fv->ew) {
            if (!SectWordUnused(word)) {
                // The result is the vector's position in the walk, not the profile number from
                // offset. With vectors used, used, unused, used, unused it ends as 3; with no used
                // vector it stays 0.
                max_used = count;
                break;
            }
        }
        ++count;
        fv = static_cast<halv_fv*>(halv_pkg_enum_entry(nullptr, &state, HALV_SID_SW_FV, &offset, nullptr));
    }
    hw->switch_info->max_used_prof_index = max_used;
    return HALV_SUCCESS;
}

// Marks the words that a profile's vector leaves free, bit k standing for word k. Profiles that
// the package does not contain keep the bitmap they had.
void halv_init_prof_result_bitmap(halv_hw* hw) {
    if (hw == nullptr || hw->seg == nullptr || hw->switch_info == nullptr) return;
    halv_switch_info* sw = hw->switch_info;
    halv_pkg_enum state{};
    uint32_t offset = 0;
    auto* fv = static_cast<halv_fv*>(halv_pkg_enum_entry(hw->seg, &state, HALV_SID_SW_FV, &offset, halv_sw_fv_handler));
    while (fv != nullptr) {
        // The profile index comes from the package; only the 256 switch profiles have bitmaps.
        if (offset < HALV_MAX_NUM_PROFILES) {
            uint64_t bm = 0;
            // Starts at 1, so word 0 is not offered even when it is unused. If words 0-3 are taken
            // and the rest are free, the bits from 4 upward are set.
            for (uint32_t k = 1; k < HALV_SW_FV_WORDS; ++k)
                if (SectWordUnused(fv->ew[k])) bm |= uint64_t{1} << k;
            sw->prof_res_bm[offset] = bm;
        }
        fv = static_cast<halv_fv*>(halv_pkg_enum_entry(nullptr, &state, HALV_SID_SW_FV, &offset, nullptr));
    }
}

bool halv_is_sw_prof_class16(uint32_t index) { return index == 41 || index == 42 || index == 44 || index == 45; }

// Together with halv_is_sw_prof_class16 this covers indexes 41-70 without overlap;
// halv_get_sw_prof_type asks both before it looks at a vector's words.
bool halv_is_sw_prof_class8(uint32_t index) { return index == 43 || (index >= 46 && index <= 70); }

// The index decides first, whatever the vector holds. After that the first word that names a
// tunnel decides, so the order of the words matters. A vector with offset 0x1FF in every word
// gives 0, which no class mask matches.
uint8_t halv_get_sw_prof_type(halv_hw* /*hw*/, halv_fv* fv, uint32_t index) {
    if (halv_is_sw_prof_class16(index)) return HALV_PROF_TUN_GTPU_NO_PAY;
    if (halv_is_sw_prof_class8(index)) return HALV_PROF_TUN_GTPU;
    if (fv == nullptr) return 0;
    bool used = false;
    for (const halv_fv_word& word : fv->ew) {
        if (word.prot_id == kSectProtUdpOf && word.off == kSectUdpTunnelOffset) return HALV_PROF_TUN_UDP;
        if (word.prot_id == kSectProtGre) return HALV_PROF_TUN_GRE;
        if (word.off != 0x1FF) used = true;
    }
    return used ? HALV_PROF_NON_TUN : 0;
}

// bm must have room for HALV_SW_PROF_BM_WORDS words. It is cleared before hw is looked at, so a
// missing segment gives an empty set. Profile 70 lands in word 1, bit 6.
void halv_get_sw_fv_bitmap(halv_hw* hw, uint32_t class_mask, uint64_t* bm) {
    if (bm == nullptr) return;
    std::memset(bm, 0, HALV_SW_PROF_BM_WORDS * sizeof(uint64_t));
    if (hw == nullptr || hw->seg == nullptr) return;
    halv_pkg_enum state{};
    uint32_t offset = 0;
    auto* fv = static_cast<halv_fv*>(halv_pkg_enum_entry(hw->seg, &state, HALV_SID_SW_FV, &offset, halv_sw_fv_handler));
    while (fv != nullptr) {
        if (offset < HALV_MAX_NUM_PROFILES && (halv_get_sw_prof_type(hw, fv, offset) & class_mask) != 0)
            bm[offset / 64] |= uint64_t{1} << (offset % 64);
        fv = static_cast<halv_fv*>(halv_pkg_enum_entry(nullptr, &state, HALV_SID_SW_FV, &offset, nullptr));
    }
}

// Appends a record for each profile that is set in bm and whose vector holds all the wanted words,
// at whatever positions. fv_list must be an initialized list; its records are the caller's to
// free, while fv_ptr still points into the segment.
int32_t halv_get_sw_fv_list(halv_hw* hw, halv_prot_lkup_ext* lkups, const uint64_t* bm, halv_list_entry* fv_list) {
    if (hw == nullptr || lkups == nullptr || lkups->n_val_words == 0 || bm == nullptr || fv_list == nullptr ||
        hw->seg == nullptr)
        return HALV_ERR_PARAM;
    const uint32_t words = lkups->n_val_words < HALV_MAX_CHAIN_WORDS ? lkups->n_val_words : HALV_MAX_CHAIN_WORDS;
    halv_pkg_enum state{};
    uint32_t offset = 0;
    uint32_t appended = 0;
    auto* fv = static_cast<halv_fv*>(halv_pkg_enum_entry(hw->seg, &state, HALV_SID_SW_FV, &offset, halv_sw_fv_handler));
    while (fv != nullptr) {
        if (offset < HALV_MAX_NUM_PROFILES && (bm[offset / 64] >> (offset % 64) & 1) != 0) {
            bool all = true;
            for (uint32_t i = 0; i < words && all; ++i) {
                bool found = false;
                for (const halv_fv_word& word : fv->ew) {
                    if (word.prot_id == lkups->fv_words[i].prot_id && word.off == lkups->fv_words[i].off) {
                        found = true;
                        break;
                    }
                }
                all = found;
            }
            if (all) {
                auto* record = static_cast<halv_sw_fv_list_entry*>(halv_malloc(hw, sizeof(halv_sw_fv_list_entry)));
                if (record == nullptr) {
                    // Only the records of this call go; the list entry opens each record.
                    for (; appended > 0; --appended) {
                        halv_list_entry* link = fv_list->prev;
                        halv_list_del(link);
                        halv_free(hw, link);
                    }
                    return HALV_ERR_NO_MEMORY;
                }
                record->profile_id = static_cast<uint16_t>(offset);
                record->fv_ptr = fv;
                halv_list_add_tail(&record->list_entry, fv_list);
                ++appended;
            }
        }
        fv = static_cast<halv_fv*>(halv_pkg_enum_entry(nullptr, &state, HALV_SID_SW_FV, &offset, nullptr));
    }
    // This looks at the whole list, so records from before the call also make it succeed.
    if (halv_list_empty(fv_list)) {
        halv_warn(hw, "Required profiles not found in currently loaded FLEXPAK package");
        return HALV_ERR_CFG;
    }
    return HALV_SUCCESS;
}
