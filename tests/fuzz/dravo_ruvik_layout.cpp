// The newest 10G generation's NVM layout parsers over a bank image from the input, which serves as the
// NVM image's, the option ROM's and the netlist's bank at once: every offset the parsers give lies
// within the bank, the shadow-RAM copy and the option ROM's header sit where the header length puts
// them, a version record is taken only whole and summing to 0, and the netlist's identification block
// is found within its 10-bit node count's reach.
//
// Input: the bank's bytes (at most 0x3000; the bank's size is what the input holds).
#include <cstring>
#include <vector>

#include "../../adapters/module3/dravo_ruvik_layout.h"
#include "fuzz/devicerun.h"

int FuzzTarget_dravo_ruvik_layout(const uint8_t* data, size_t size);

namespace {

constexpr size_t kRuvikLayoutFuzzMaxInput = 0x3000;

}  // namespace

int FuzzTarget_dravo_ruvik_layout(const uint8_t* data, size_t size) {
    fuzz::InputReader input(data, size, kRuvikLayoutFuzzMaxInput);
    std::vector<uint8_t> bank;
    while (input.More()) bank.push_back(input.Byte());
    const uint32_t bank_size = static_cast<uint32_t>(bank.size());
    auto word_at = [&bank](uint32_t at) -> uint32_t {
        return at + 2 <= bank.size() ? static_cast<uint32_t>(bank[at] | bank[at + 1] << 8) : 0xFFFFu;
    };

    // The header length L, low word first; the shadow-RAM copy from word 2L + 8 rounded up to 32.
    dravo_nvm_hdr_len len{};
    if (bank.size() >= DRAVO_NVM_HDR_LEN_OFFSET + sizeof len) std::memcpy(&len, &bank[DRAVO_NVM_HDR_LEN_OFFSET], sizeof len);
    const uint32_t header = len.low | static_cast<uint32_t>(len.high) << 16;
    const uint64_t copy = (2 * uint64_t{header} + 8 + 31) / 32 * 32;
    for (uint32_t word : {0u, uint32_t{DRAVO_SR_NVM_DEV_STARTER_VER}, uint32_t{DRAVO_SR_NVM_EETRACK_HI}, 0xFFFFu}) {
        uint32_t at = 0;
        const int32_t status = dravo_nvm_sr_copy_offset(header, word, bank_size, &at);
        const bool fits = 2 * (copy + word) + 2 <= bank_size;
        FUZZ_CHECK(status == (fits ? 0 : DRAVO_ERR_PARAM));
        if (status == 0) FUZZ_CHECK(at == 2 * (copy + word) && at + 2 <= bank_size);
    }

    // The option ROM's header is its bank's last 2L + 8 words.
    uint32_t srev_at = 0;
    const int32_t srev = dravo_orom_srev_offset(header, bank_size, &srev_at);
    if (bank_size / 2 < 2 * uint64_t{header} + 8) {
        FUZZ_CHECK(srev == DRAVO_ERR_CONFIG);
    } else {
        FUZZ_CHECK(srev == 0 || srev == DRAVO_ERR_PARAM);
        if (srev == 0) FUZZ_CHECK(srev_at + 4 <= bank_size && srev_at % 2 == 0);
    }

    // Version records at 512-byte boundaries only, each read whole.
    for (uint32_t offset = 0; offset + DRAVO_OROM_CIV_BOUNDARY <= bank_size; offset += DRAVO_OROM_CIV_BOUNDARY) {
        dravo_orom_civd_info civd;
        std::memcpy(&civd, &bank[offset], sizeof civd);
        if (!dravo_is_orom_civd(&civd)) continue;
        uint8_t sum = 0;
        for (uint32_t i = 0; i < sizeof civd; ++i) sum = static_cast<uint8_t>(sum + bank[offset + i]);
        dravo_orom_info orom;
        std::memset(&orom, 0x5A, sizeof orom);
        const int32_t status = dravo_parse_orom_civd(&civd, &orom);
        FUZZ_CHECK(status == (sum == 0 ? 0 : DRAVO_ERR_NVM_RECORD_NOT_FOUND));
        if (status == 0) {
            FUZZ_CHECK(orom.major == bank[offset + 8] && orom.patch == bank[offset + 5]);
            FUZZ_CHECK(orom.build == (bank[offset + 6] | bank[offset + 7] << 8));
        } else {
            FUZZ_CHECK(orom.major == 0x5A && orom.build == 0x5A5A);
        }
        break;
    }

    // The identification block after at most 1,023 nodes; its fields where the block puts them.
    const uint32_t block_at = dravo_netlist_id_blk_offset(static_cast<uint16_t>(word_at(2 * DRAVO_NETLIST_NODE_COUNT_WORD)));
    FUZZ_CHECK(block_at <= 4 * 1023 + 12 && block_at % 4 == 0);
    if (block_at + sizeof(dravo_netlist_id_blk) <= bank_size) {
        dravo_netlist_id_blk block;
        std::memcpy(&block, &bank[block_at], sizeof block);
        dravo_netlist_info netlist{};
        dravo_parse_netlist_id_blk(&block, &netlist);
        uint32_t hash = 0;
        std::memcpy(&hash, &bank[block_at + 48], sizeof hash);
        FUZZ_CHECK(netlist.hash == hash && netlist.cust_ver == word_at(block_at + 94));
    }

    return 0;
}

TARN_FUZZ_TARGET(dravo_ruvik_layout)
