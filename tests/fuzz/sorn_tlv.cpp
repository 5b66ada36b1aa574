// The switch mailboxes' TLV parser and the switch-manager mailbox's receive path. The input is a
// run of little-endian words: first parsed as one message (held in a buffer of exactly its
// declared size) against a table with the self-test message and a table of every attribute type,
// then placed in the emulated switch manager's ring of an opened PF behind a version-1 header
// whose tail is the input's first byte. A handler may only see attributes that lie whole inside
// the message and keep their type's rule; the mailbox must keep its indices and FIFOs in bounds.
#include <cstring>
#include <vector>

#include "../../adapters/module6/sorn_i.h"
#include "../../adapters/module6/sorn_mbx.h"
#include "../../adapters/module6/sorn_tlv.h"
#include "devices/sorn/sornmodel.h"
#include "fuzz/devicerun.h"

int FuzzTarget_sorn_tlv(const uint8_t* data, size_t size);

namespace {

constexpr size_t kSornTlvFuzzMaxWords = 512;

const uint32_t* g_sorn_tlv_fuzz_begin = nullptr;
const uint32_t* g_sorn_tlv_fuzz_end = nullptr;

const sorn_tlv_attr kSornTlvFuzzAttrs[] = {
    {0, SORN_TLV_NULL_STRING, 16}, {1, SORN_TLV_MAC_VLAN, 6}, {2, SORN_TLV_BOOL, 0},  {3, SORN_TLV_UNSIGNED, 8},
    {4, SORN_TLV_SIGNED, 2},       {5, SORN_TLV_LE_STRUCT, 12}, {6, SORN_TLV_NESTED, 0}, {SORN_TLV_ID_END, 0, 0},
};

// Every attribute handed over lies inside the message (when its bounds are known) and reads back.
int32_t SornTlvFuzzHandler(sorn_hw*, uint32_t** results, sorn_mailbox*) {
    for (uint32_t id = 0; id < SORN_TLV_RESULTS_MAX; ++id) {
        const uint32_t* attr = results[id];
        if (attr == nullptr) continue;
        FUZZ_CHECK(id <= 6);
        if (g_sorn_tlv_fuzz_begin != nullptr) {
            FUZZ_CHECK(attr > g_sorn_tlv_fuzz_begin && attr < g_sorn_tlv_fuzz_end);
            FUZZ_CHECK(attr + sorn_tlv_words(*attr) <= g_sorn_tlv_fuzz_end);
        }
        char text[16];
        uint8_t mac[6];
        uint64_t value = 0;
        uint32_t words[3];
        uint32_t* nested[SORN_TLV_RESULTS_MAX];
        switch (id) {
        case 0: FUZZ_CHECK(sorn_tlv_attr_get_null_string(attr, text, sizeof(text)) == 0); break;
        case 1: FUZZ_CHECK(sorn_tlv_attr_get_mac_vlan(attr, mac, nullptr) == 0); break;
        case 2: FUZZ_CHECK(sorn_tlv_len(*attr) == 0); break;
        case 3: FUZZ_CHECK(sorn_tlv_attr_get_value(attr, &value, 8) == 0); break;
        case 4: FUZZ_CHECK(sorn_tlv_attr_get_value(attr, &value, 2) == 0); break;
        case 5: FUZZ_CHECK(sorn_tlv_attr_get_le_struct(attr, words, 12) == 0); break;
        default: static_cast<void>(sorn_tlv_attr_parse(attr, nested, kSornTlvFuzzAttrs)); break;
        }
    }
    return 0;
}

const sorn_msg_data kSornTlvFuzzHandlers[] = {
    {SORN_TLV_MSG_ID_TEST, sorn_tlv_msg_test_attr, sorn_tlv_msg_test},
    {1, kSornTlvFuzzAttrs, SornTlvFuzzHandler},
    {SORN_TLV_ID_END, nullptr, sorn_tlv_msg_error},
};

void SornTlvFuzzParse(const std::vector<uint32_t>& words) {
    if (words.empty()) return;
    const size_t needed = sorn_tlv_words(words[0]);
    if (needed > words.size()) return;  // the mailbox hands over whole messages only
    std::vector<uint32_t> exact(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(needed));
    static sorn_hw hw;  // a closed mailbox: a self-test reply is refused, nothing is touched
    std::memset(&hw, 0, sizeof(hw));
    g_sorn_tlv_fuzz_begin = exact.data();
    g_sorn_tlv_fuzz_end = exact.data() + exact.size();
    static_cast<void>(sorn_tlv_msg_parse(&hw, exact.data(), &hw.mailbox, kSornTlvFuzzHandlers));
    g_sorn_tlv_fuzz_begin = g_sorn_tlv_fuzz_end = nullptr;
}

void SornTlvFuzzReceive(KOP_ADAPTER_HANDLE handle, emu::EmuSornModel& model, const std::vector<uint32_t>& words,
                        uint32_t tail) {
    sorn_hw* hw = &_KopSornGetFamilyState(handle)->Hw;
    sorn_mailbox* mbx = &hw->mailbox;
    if (sorn_mbx_register_handlers(mbx, kSornTlvFuzzHandlers) != 0 || sorn_sm_mbx_connect(hw, mbx) != 0) return;
    emu::EmuSornSwitchManager& sm = model.Chip().Mailboxes.Sm;
    sm.Ring[0] = 0x00010001;  // start-up, then version 1: open
    static_cast<void>(sorn_sm_mbx_process(hw, mbx));
    sm.Ring[0] = 0x00011001;
    static_cast<void>(sorn_sm_mbx_process(hw, mbx));
    FUZZ_CHECK(mbx->state == SORN_STATE_OPEN);
    for (size_t i = 0; i < words.size() && i + 2 < sm.Ring.size(); ++i) sm.Ring[2 + i] = words[i];
    sm.Ring[0] = 0x00011000 | (tail & 0xFFF);
    for (int round = 0; round < 4; ++round) {
        static_cast<void>(sorn_sm_mbx_process(hw, mbx));
        FUZZ_CHECK(mbx->rx_partial == 0);
        FUZZ_CHECK(sorn_fifo_used(&mbx->rx) <= mbx->rx.size);
        FUZZ_CHECK(mbx->rx_index >= 1 && mbx->rx_index <= 511);
        FUZZ_CHECK(mbx->tx_index >= 1 && mbx->tx_index <= 511);
    }
    sorn_sm_mbx_disconnect(hw, mbx);
}

}  // namespace

int FuzzTarget_sorn_tlv(const uint8_t* data, size_t size) {
    static fuzz::Scratch scratch;
    if (size < 1 || size > 1 + 4 * kSornTlvFuzzMaxWords) return 0;
    const uint32_t tail = data[0];
    std::vector<uint32_t> words((size - 1) / 4);
    if (!words.empty()) std::memcpy(words.data(), data + 1, words.size() * 4);
    SornTlvFuzzParse(words);
    const std::string machine =
        "machine name=fuzz\n"
        "function 0:3:0.0 vendor=0x7A4E device=0x3600 model=sorn bar0=mem32:0xF0000000:0x400000 "
        "caps=pm,pcie@0x70,msix@0xB0 vpd=0 switch_manager=0\n";
    fuzz::RunOnOpenedAdapter<emu::EmuSornModel>(
        scratch, machine, KOP_INIT_OS_QUIET | KOP_INIT_OS_DRIVERLESS, 0,
        [&](KOP_ADAPTER_HANDLE handle, emu::EmuSornModel& model) { SornTlvFuzzReceive(handle, model, words, tail + 1); });
    return 0;
}

TARN_FUZZ_TARGET(sorn_tlv)
