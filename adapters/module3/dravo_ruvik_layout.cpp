// The newest generation's NVM layout, banks and versions.
#include "dravo_ruvik_layout.h"

#include <cstring>

#include "dravo_osdep.h"
#include "dravo_ruvik_caps.h"
#include "dravo_ruvik_nvm.h"

namespace {

// Where a module's banks lie and which of them is active.
struct ModuleBanks {
    // The first bank starts at flash byte `ptr` and the second follows it directly at ptr + size.
    // `size` is the length of one bank in bytes, and `active` says which of the two is in use, as
    // a first-bank or second-bank constant.
    uint32_t ptr;
    uint32_t size;
    uint32_t active;
};

// Modules are named by the shadow-RAM word that holds their pointer. The values come from
// hw->flash, so dravo_determine_active_flash_banks must have filled it first. An unknown module
// gives false and leaves `*banks` alone.
bool BanksOf(const dravo_hw* hw, uint16_t module, ModuleBanks* banks) {
    const dravo_flash_info& f = hw->flash;
    switch (module) {
    case DRAVO_SR_1ST_NVM_BANK_PTR:
        *banks = {f.nvm_ptr, f.nvm_size, f.nvm_bank};
        return true;
    case DRAVO_SR_1ST_OROM_BANK_PTR:
        *banks = {f.orom_ptr, f.orom_size, f.orom_bank};
        return true;
    case DRAVO_SR_1ST_NETLIST_BANK_PTR:
        *banks = {f.netlist_ptr, f.netlist_size, f.netlist_bank};
        return true;
    default:
        return false;
    }
}

// The flash offset of the chosen bank: the first bank is the active one's when it is active and the
// inactive one's when the second is active; 0 when the module, bank or active bank is unknown.
uint32_t BankStart(const dravo_hw* hw, uint32_t bank, uint16_t module, uint32_t* size) {
    ModuleBanks b{};
    if (!BanksOf(hw, module, &b)) return 0;
    // 0 doubles as the failure result, so callers must test it before using the offset. `*size` is
    // not written in that case.
    if (b.active != DRAVO_1ST_FLASH_BANK && b.active != DRAVO_2ND_FLASH_BANK) return 0;
    if (bank != DRAVO_ACTIVE_FLASH_BANK && bank != DRAVO_INACTIVE_FLASH_BANK) return 0;
    *size = b.size;
    // Comparing the two truths picks the bank without four separate cases. With ptr 0x100000, size
    // 0x80000 and the second bank active, the active bank starts at 0x180000 and the inactive one
    // at 0x100000.
    const bool first = (bank == DRAVO_ACTIVE_FLASH_BANK) == (b.active == DRAVO_1ST_FLASH_BANK);
    return first ? b.ptr : b.ptr + b.size;
}

// `offset` is in bytes, so callers that have a word number double it first. The word is stored
// little-endian, and `*word` changes only on success.
int32_t ReadModuleWord(dravo_hw* hw, uint32_t bank, uint16_t module, uint32_t offset, uint16_t* word) {
    uint8_t bytes[2] = {};
    const int32_t status = dravo_read_flash_module(hw, bank, module, offset, bytes, sizeof bytes);
    if (status == 0) *word = static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
    return status;
}

// Two words of a module, low word first.
int32_t ReadModuleDword(dravo_hw* hw, uint32_t bank, uint16_t module, uint32_t offset, uint32_t* value) {
    // The halves are fetched by two separate reads, each taking and releasing the NVM by itself.
    // `*value` is written only when both succeed.
    uint16_t low = 0, high = 0;
    int32_t status = ReadModuleWord(hw, bank, module, offset, &low);
    if (status == 0) status = ReadModuleWord(hw, bank, module, offset + 2, &high);
    if (status == 0) *value = low | static_cast<uint32_t>(high) << 16;
    return status;
}

// The NVM image header's length L in dwords.
int32_t ReadNvmHeaderLength(dravo_hw* hw, uint32_t bank, uint32_t* length) {
    // The two 16-bit halves are joined low word first: low 0x0064 and high 0 give a length of 100.
    dravo_nvm_hdr_len len{};
    const int32_t status = dravo_read_flash_module(hw, bank, DRAVO_SR_1ST_NVM_BANK_PTR, DRAVO_NVM_HDR_LEN_OFFSET,
                                                   reinterpret_cast<uint8_t*>(&len), sizeof len);
    if (status == 0) *length = len.low | static_cast<uint32_t>(len.high) << 16;
    return status;
}

// 2L + 8 words: the header's length as the option ROM and the shadow-RAM copy place it (64-bit: L is
// the device's).
uint64_t HeaderWords(uint32_t length) { return 2 * uint64_t{length} + 8; }

}  // namespace

// One flag bit selects the unit of the pointer: 4 KB sectors when it is set, 16-bit words when it
// is clear. A masked value of 3 thus means 3 sectors, while a plain 3 means byte 6.
uint32_t dravo_bank_ptr_bytes(uint16_t word) {
    if (word & DRAVO_SR_BANK_PTR_IN_4KB) return (word & DRAVO_SR_BANK_PTR_MASK) * DRAVO_SR_4KB;
    return word * 2u;
}

int32_t dravo_nvm_sr_copy_offset(uint32_t header_len, uint32_t word, uint32_t bank_size, uint32_t* byte_offset) {
    // The copy begins at the first aligned word after the header, so the header's length is
    // rounded up. For example, L = 100 gives 208 words, which an alignment of 32 would round up to
    // 224.
    const uint64_t copy = (HeaderWords(header_len) + DRAVO_NVM_SR_COPY_ALIGN_WORDS - 1) /
                          DRAVO_NVM_SR_COPY_ALIGN_WORDS * DRAVO_NVM_SR_COPY_ALIGN_WORDS;
    const uint64_t at = 2 * (copy + word);
    // Both bytes of the word must lie inside the bank. The sum is 64-bit, so a huge header length
    // from the device cannot wrap round and pass this test.
    if (at + 2 > bank_size) return DRAVO_ERR_PARAM;
    *byte_offset = static_cast<uint32_t>(at);
    return 0;
}

int32_t dravo_orom_srev_offset(uint32_t header_len, uint32_t bank_size, uint32_t* byte_offset) {
    const uint64_t words = bank_size / 2;
    // Without this check a header longer than the bank would make the unsigned subtraction below
    // wrap to an enormous offset.
    if (words < HeaderWords(header_len)) return DRAVO_ERR_CONFIG;
    // The header occupies the last 2L + 8 words of the bank. With a bank of 0x80000 bytes (262,144
    // words) and L = 100 it starts at word 261,936, which is byte 523,872, and the revision's
    // offset is added to that.
    const uint64_t at = 2 * (words - HeaderWords(header_len)) + DRAVO_NVM_HDR_SREV_OFFSET;
    // The revision takes four bytes, and all of them must fit in the bank.
    if (at + 4 > bank_size) return DRAVO_ERR_PARAM;
    *byte_offset = static_cast<uint32_t>(at);
    return 0;
}

bool dravo_is_orom_civd(const dravo_orom_civd_info* civd) {
    return std::memcmp(civd->signature, "$CIV", sizeof civd->signature) == 0;
}

// The record is valid when all its bytes, checksum included, add up to 0 modulo 256. `orom` is
// untouched when they do not. The signature is not tested here, as dravo_get_orom_civd_data has
// already matched it.
int32_t dravo_parse_orom_civd(const dravo_orom_civd_info* civd, dravo_orom_info* orom) {
    uint8_t sum = 0;
    const auto* bytes = reinterpret_cast<const uint8_t*>(civd);
    for (uint32_t i = 0; i < sizeof *civd; ++i) sum = static_cast<uint8_t>(sum + bytes[i]);
    if (sum != 0) return DRAVO_ERR_NVM_RECORD_NOT_FOUND;
    // The combined version splits into 8, 16 and 8 bits: 0x01234502 gives major 1, build 0x2345
    // and patch 2.
    orom->major = static_cast<uint8_t>(civd->combo_ver >> 24);
    orom->build = static_cast<uint16_t>(civd->combo_ver >> 8);
    orom->patch = static_cast<uint8_t>(civd->combo_ver);
    return 0;
}

// The result is in bytes from the start of the bank, with four bytes for each node. A masked count
// of 10 gives 52.
uint32_t dravo_netlist_id_blk_offset(uint16_t node_count) {
    return 4u * (node_count & DRAVO_NETLIST_NODE_COUNT_MASK) + 12;
}

void dravo_parse_netlist_id_blk(const dravo_netlist_id_blk* block, dravo_netlist_info* netlist) {
    netlist->major = block->major;
    netlist->minor = block->minor;
    netlist->type = block->type;
    netlist->rev = block->rev;
    netlist->hash = block->hash;
    netlist->cust_ver = block->cust_ver;
}

// Looks for the record at each multiple of the boundary and stops at the first matching signature,
// without checking its sum. When nothing matches, `civd` holds the last bytes read, so it must not
// be used then. An option ROM size of 0 ends the search at once.
int32_t dravo_get_orom_civd_data(dravo_hw* hw, uint32_t bank, dravo_orom_civd_info* civd) {
    const uint32_t size = hw->flash.orom_size;
    for (uint32_t offset = 0; uint64_t{offset} + DRAVO_OROM_CIV_BOUNDARY <= size; offset += DRAVO_OROM_CIV_BOUNDARY) {
        const int32_t status = dravo_read_flash_module(hw, bank, DRAVO_SR_1ST_OROM_BANK_PTR, offset,
                                                       reinterpret_cast<uint8_t*>(civd), sizeof *civd);
        if (status != 0) return status;
        if (dravo_is_orom_civd(civd)) return 0;
    }
    return DRAVO_ERR_NVM_RECORD_NOT_FOUND;
}

// The option ROM's security revision lies in its header at the end of its bank.
int32_t dravo_get_orom_srev(dravo_hw* hw, uint32_t bank, uint32_t* srev) {
    uint32_t length = 0, at = 0;
    // The length is taken from the NVM module's header, although the revision lies in the option
    // ROM. Each module resolves active or inactive for itself, so the two reads may hit different
    // physical banks.
    int32_t status = ReadNvmHeaderLength(hw, bank, &length);
    if (status == 0) status = dravo_orom_srev_offset(length, hw->flash.orom_size, &at);
    if (status != 0) return status;
    return ReadModuleDword(hw, bank, DRAVO_SR_1ST_OROM_BANK_PTR, at, srev);
}

// Binary search below 16 MiB: a byte read at the probe either succeeds or fails with return code 14
// past the flash's end.
int32_t dravo_discover_flash_size(dravo_hw* hw) {
    // The NVM is held for the whole search, so every exit after this point must reach the release
    // below.
    int32_t status = dravo_acquire_nvm(hw, DRAVO_RES_READ);
    if (status != 0) return status;
    uint32_t low = 0, high = DRAVO_FLASH_PROBE_LIMIT;
    // `high` is treated as past the end and `low` as readable, and each probe halves the gap. They
    // end one apart, so `high` is the size in bytes: an 8 MiB flash ends with low 8,388,607 and
    // high 8,388,608. If every probe succeeds, the limit itself becomes the size.
    while (high - low > 1) {
        const uint32_t probe = (low + high) / 2;
        uint8_t byte = 0;
        status = dravo_aci_read_nvm(hw, 0, probe, 1, &byte, true, false);
        if (status == 0) {
            low = probe;
        } else if (status == DRAVO_ERR_ACI_ERROR && hw->ruvik.aci_last_status == DRAVO_ACI_RC_EINVAL) {
            high = probe;
            // Being past the end is an expected answer, so it must not survive as the result of
            // the function.
            status = 0;
        } else {
            break;
        }
    }
    // After a real failure the search is incomplete, and the stored size is left as it was.
    if (status == 0) hw->flash.flash_size = high;
    dravo_release_nvm(hw);
    return status;
}

// Fills the bank choices, pointers and sizes on which every module read in this file depends. A
// failure part way returns at once, leaving the modules already handled updated and the later ones
// not.
int32_t dravo_determine_active_flash_banks(dravo_hw* hw) {
    uint16_t control = 0;
    int32_t status = dravo_read_sr_word_aci(hw, DRAVO_SR_NVM_CTRL_WORD, &control);
    if (status != 0) return status;
    // The bank bits are believed only when the control word carries its valid pattern. Otherwise
    // nothing in hw->flash is changed.
    if ((control & DRAVO_SR_NVM_CTRL_VALID_MASK) != DRAVO_SR_NVM_CTRL_VALID) return DRAVO_ERR_CONFIG;
    dravo_flash_info& f = hw->flash;
    auto active = [control](uint16_t bit) { return (control & bit) ? DRAVO_2ND_FLASH_BANK : DRAVO_1ST_FLASH_BANK; };
    f.nvm_bank = active(DRAVO_SR_CTRL_WORD_NVM_BANK);
    f.orom_bank = active(DRAVO_SR_CTRL_WORD_OROM_BANK);
    f.netlist_bank = active(DRAVO_SR_CTRL_WORD_NETLIST_BANK);
    struct {
        uint16_t word;
        uint32_t* ptr;
        uint32_t* size;
    } const modules[] = {
        {DRAVO_SR_1ST_NVM_BANK_PTR, &f.nvm_ptr, &f.nvm_size},
        {DRAVO_SR_1ST_OROM_BANK_PTR, &f.orom_ptr, &f.orom_size},
        {DRAVO_SR_1ST_NETLIST_BANK_PTR, &f.netlist_ptr, &f.netlist_size},
    };
    for (const auto& m : modules) {
        uint16_t ptr = 0, size = 0;
        status = dravo_read_sr_word_aci(hw, m.word, &ptr);
        // Each module has two neighbouring words, the pointer and then the size. The size counts 4
        // KB units of one bank and has no unit flag, unlike the pointer.
        if (status == 0) status = dravo_read_sr_word_aci(hw, static_cast<uint16_t>(m.word + 1), &size);
        if (status != 0) return status;
        *m.ptr = dravo_bank_ptr_bytes(ptr);
        *m.size = size * DRAVO_SR_4KB;
    }
    return 0;
}

int32_t dravo_read_flash_module(dravo_hw* hw, uint32_t bank, uint16_t module, uint32_t offset, uint8_t* data,
                                uint32_t length) {
    // `size` stays 0 when the bank cannot be resolved, and the zero start then rejects the read
    // before the NVM is acquired.
    uint32_t size = 0;
    const uint32_t start = BankStart(hw, bank, module, &size);
    // A read stays within its bank: past it lies the other bank or another module.
    if (start == 0 || uint64_t{offset} + length > size) return DRAVO_ERR_PARAM;
    int32_t status = dravo_acquire_nvm(hw, DRAVO_RES_READ);
    if (status != 0) return status;
    // The flat read takes its length by pointer, so it gets a copy.
    uint32_t done = length;
    status = dravo_read_flat_nvm(hw, start + offset, &done, data, false);
    // The NVM is released after a failed read too, and the read's own status is what the caller
    // receives.
    dravo_release_nvm(hw);
    return status;
}

// Here `offset` counts words inside the shadow-RAM copy, not bytes of the module. The copy's place
// depends on the header length, which is read afresh from the chosen bank on each call.
int32_t dravo_read_nvm_sr_copy(dravo_hw* hw, uint32_t bank, uint32_t offset, uint16_t* data) {
    uint32_t length = 0, at = 0;
    int32_t status = ReadNvmHeaderLength(hw, bank, &length);
    if (status == 0) status = dravo_nvm_sr_copy_offset(length, offset, hw->flash.nvm_size, &at);
    if (status != 0) return status;
    return ReadModuleWord(hw, bank, DRAVO_SR_1ST_NVM_BANK_PTR, at, data);
}

int32_t dravo_get_nvm_ver_info(dravo_hw* hw, uint32_t bank, dravo_nvm_info* nvm) {
    uint16_t version = 0, low = 0, high = 0;
    int32_t status = dravo_read_nvm_sr_copy(hw, bank, DRAVO_SR_NVM_DEV_STARTER_VER, &version);
    if (status == 0) {
        // The major version is the top four bits and the minor version the low byte, while bits 8
        // to 11 are dropped. 0x4120 gives major 4 and minor 0x20.
        nvm->major = static_cast<uint8_t>(version >> 12);
        nvm->minor = static_cast<uint8_t>(version);
        status = dravo_read_nvm_sr_copy(hw, bank, DRAVO_SR_NVM_EETRACK_LO, &low);
    }
    if (status == 0) status = dravo_read_nvm_sr_copy(hw, bank, DRAVO_SR_NVM_EETRACK_HI, &high);
    // If only the later reads fail, the major and minor fields have already been set, so `nvm` is
    // complete only when the result is 0.
    if (status != 0) {
        dravo_debug_entering(__func__);
        return status;
    }
    // The identifier is joined from two words: low 0x1234 and high 0x8000 give 0x80001234.
    nvm->eetrack = low | static_cast<uint32_t>(high) << 16;
    // The security revision is read when it can be; without it the versions still stand.
    ReadModuleDword(hw, bank, DRAVO_SR_1ST_NVM_BANK_PTR, DRAVO_NVM_HDR_SREV_OFFSET, &nvm->srev);
    return 0;
}

int32_t dravo_get_orom_ver_info(dravo_hw* hw, uint32_t bank, dravo_orom_info* orom) {
    dravo_orom_civd_info civd{};
    int32_t status = dravo_get_orom_civd_data(hw, bank, &civd);
    if (status != 0) {
        dravo_debug_entering("dravo_get_orom_civd_data");
        return status;
    }
    status = dravo_parse_orom_civd(&civd, orom);
    if (status != 0) {
        dravo_debug_entering("dravo_get_orom_civd_data");
        return status;
    }
    // The version fields are already filled in at this point. Unlike the NVM case, a missing
    // security revision makes the call fail, though those fields stay.
    status = dravo_get_orom_srev(hw, bank, &orom->srev);
    if (status != 0) dravo_debug_entering("dravo_get_orom_srev");
    return status;
}

int32_t dravo_get_netlist_info(dravo_hw* hw, uint32_t bank, dravo_netlist_info* netlist) {
    const uint16_t module = DRAVO_SR_1ST_NETLIST_BANK_PTR;
    uint16_t id = 0, length = 0, nodes = 0;
    // The constants are word numbers within the bank and are doubled because reads take byte
    // offsets.
    int32_t status = ReadModuleWord(hw, bank, module, 2 * DRAVO_NETLIST_ID_WORD, &id);
    if (status != 0) return status;
    // The id and the minimum length are checked before the node count is used, since that count
    // decides where the identification block is looked for.
    if (id != DRAVO_NETLIST_LINK_TOPO_MOD_ID) return DRAVO_ERR_NVM_RECORD_NOT_FOUND;
    status = ReadModuleWord(hw, bank, module, 2 * DRAVO_NETLIST_LEN_WORD, &length);
    if (status != 0) return status;
    if (length < DRAVO_NETLIST_MIN_LEN) return DRAVO_ERR_NVM_RECORD_NOT_FOUND;
    status = ReadModuleWord(hw, bank, module, 2 * DRAVO_NETLIST_NODE_COUNT_WORD, &nodes);
    if (status != 0) return status;
    auto* block = static_cast<dravo_netlist_id_blk*>(dravo_malloc(sizeof(dravo_netlist_id_blk)));
    if (block == nullptr) return DRAVO_ERR_NO_SPACE;
    // An oversized node count is caught by the bank limit inside this read. `netlist` is written
    // only after the whole block has arrived, and the block is freed either way.
    status = dravo_read_flash_module(hw, bank, module, dravo_netlist_id_blk_offset(nodes),
                                     reinterpret_cast<uint8_t*>(block), sizeof *block);
    if (status == 0) dravo_parse_netlist_id_blk(block, netlist);
    dravo_free(block);
    return status;
}

int32_t dravo_get_inactive_nvm_ver(dravo_hw* hw, dravo_nvm_info* nvm) {
    return dravo_get_nvm_ver_info(hw, DRAVO_INACTIVE_FLASH_BANK, nvm);
}

int32_t dravo_get_inactive_orom_ver(dravo_hw* hw, dravo_orom_info* orom) {
    return dravo_get_orom_ver_info(hw, DRAVO_INACTIVE_FLASH_BANK, orom);
}

int32_t dravo_get_inactive_netlist_ver(dravo_hw* hw, dravo_netlist_info* netlist) {
    return dravo_get_netlist_info(hw, DRAVO_INACTIVE_FLASH_BANK, netlist);
}

// Brings up the flash information in a fixed order: size, then active banks, then versions, since
// the version reads go through the bank pointers.
int32_t dravo_init_nvm(dravo_hw* hw) {
    dravo_flash_info& f = hw->flash;
    const uint32_t gens = dravo_rd32(hw, DRAVO_GLNVM_GENS);
    // The size field is an exponent: 0 gives the base number of words and 3 gives eight times as
    // many.
    f.sr_words = static_cast<uint16_t>(DRAVO_SR_WORDS_BASE
                                       << ((gens >> DRAVO_GLNVM_GENS_SR_SIZE_SHIFT) & DRAVO_GLNVM_GENS_SR_SIZE_MASK));
    // A clear bit means blank mode. The function records that and returns its own status before it
    // tries any NVM read, so only the shadow-RAM size is known then.
    if ((dravo_rd32(hw, DRAVO_GLNVM_FLA) & DRAVO_GLNVM_FLA_LOCKED) == 0) {
        f.blank_nvm_mode = 1;
        dravo_debug_entering(__func__);
        return DRAVO_ERR_NVM_BLANK_MODE;
    }
    f.blank_nvm_mode = 0;
    int32_t status = dravo_discover_flash_size(hw);
    if (status != 0) {
        dravo_debug_entering("dravo_discover_flash_size");
        return status;
    }
    status = dravo_determine_active_flash_banks(hw);
    if (status != 0) {
        dravo_debug_entering("dravo_determine_active_flash_banks");
        return status;
    }
    // The NVM version is required, and its failure ends the initialisation.
    status = dravo_get_nvm_ver_info(hw, DRAVO_ACTIVE_FLASH_BANK, &f.nvm);
    if (status != 0) {
        dravo_debug_entering(__func__);
        return status;
    }
    // The option ROM and netlist versions are optional: a failure of either still lets the
    // function return 0, so their fields may be incomplete afterwards.
    if (dravo_get_orom_ver_info(hw, DRAVO_ACTIVE_FLASH_BANK, &f.orom) != 0) dravo_debug_entering(__func__);
    dravo_get_netlist_info(hw, DRAVO_ACTIVE_FLASH_BANK, &f.netlist);
    return 0;
}
