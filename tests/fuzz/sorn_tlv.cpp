// The switch mailboxes' TLV parser and both mailboxes' receive paths. The input is a byte (a tail)
// and a run of little-endian words: first parsed as one message (held in a buffer of exactly its
// declared size) against a table with the self-test message and a table of every attribute type,
// and against the VF's handler table; then placed in the emulated switch manager's ring of an
// opened PF behind a version-1 header whose tail is that byte; then sent by a VF to the PF's PF-VF
// mailbox seven words at a time. A handler may only see attributes that lie whole inside the
// message and keep their type's rule; the mailbox must keep its indices and FIFOs in bounds.
#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "../../adapters/module6/sorn_i.h"
#include "../../adapters/module6/sorn_mbx.h"
#include "../../adapters/module6/sorn_tlv.h"
#include "../../adapters/module6/sorn_vf.h"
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
    // The VF's handlers of the PF's messages on the same words.
    static_cast<void>(sorn_tlv_msg_parse(&hw, exact.data(), &hw.mailbox, sorn_vf_mbx_handlers));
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

// The same words sent by a well-behaved VF to the PF's mailbox for VF 0: seven words per data
// header, each header with its CRC, until the PF stops taking them.
void SornTlvFuzzPfVf(KOP_ADAPTER_HANDLE handle, emu::EmuSornModel& model, const std::vector<uint32_t>& words) {
    sorn_hw* hw = &_KopSornGetFamilyState(handle)->Hw;
    static sorn_mailbox box;
    std::memset(&box, 0, sizeof(box));
    if (sorn_pfvf_mbx_init(hw, &box, kSornTlvFuzzHandlers, 0) != 0 || sorn_mbx_connect(hw, &box) != 0) return;
    std::array<uint32_t, 64 * 16>& memory = model.Chip().Mailboxes.PfVf;
    memory[8] = sorn_mbx_hdr_word(SORN_MBX_MSG_CONNECT, 0, 1, 127);
    static_cast<void>(sorn_mbx_process(hw, &box));
    FUZZ_CHECK(box.state == SORN_STATE_OPEN);
    uint16_t vf_tx = 1, vf_crc = 0xFFFF;
    for (size_t at = 0; at < words.size() && box.state == SORN_STATE_OPEN;) {
        const auto n = static_cast<uint16_t>(std::min<size_t>(7, words.size() - at));
        uint16_t crc = vf_crc;
        for (uint16_t k = 0; k < n; ++k) {
            const uint16_t index = sorn_mbx_tail_add(&box, vf_tx, static_cast<uint16_t>(k + 1));
            memory[8 + sorn_mbx_index_position(&box, index)] = words[at + k];
            crc = sorn_mbx_crc(crc, &words[at + k], 4);
        }
        const uint16_t tail = sorn_mbx_tail_add(&box, vf_tx, n);
        const uint32_t low = sorn_mbx_hdr_word(SORN_MBX_MSG_DATA, tail, box.tx_index, 0);
        memory[8] = low | uint32_t{sorn_mbx_crc(crc, &low, 2)} << 16;
        static_cast<void>(sorn_mbx_process(hw, &box));
        FUZZ_CHECK(box.rx_partial <= box.rx.size);
        FUZZ_CHECK(sorn_fifo_used(&box.rx) <= box.rx.size);
        FUZZ_CHECK(box.rx_index >= 1 && box.rx_index <= 14);
        if (box.rx_index != tail) break;  // refused or not all taken: this sender stops
        vf_tx = tail;
        vf_crc = crc;
        at += n;
    }
    sorn_mbx_disconnect(hw, &box);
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
        "machine name=fuzz pyx_driver=loaded\n"
        "function 0:3:0.0 vendor=0x7A4E device=0x3600 subvendor=0x7A4E subdevice=0x0001 model=sorn "
        "bar0=mem32:0xF0000000:0x400000 bar1=mem32:0xF1000000:0x2000 bar2=mem32:0xC0000000:0x4000000 "
        "caps=pm,pcie@0x70,msix@0xB0 vpd=0 switch_manager=0\n";
    fuzz::RunOnOpenedAdapter<emu::EmuSornModel>(
        scratch, machine, KOP_INIT_OS_QUIET | KOP_INIT_OS_SKIP_VERSION_CHECK, 0,
        [&](KOP_ADAPTER_HANDLE handle, emu::EmuSornModel& model) {
            SornTlvFuzzReceive(handle, model, words, tail + 1);
            SornTlvFuzzPfVf(handle, model, words);
        });
    return 0;
}

TARN_FUZZ_TARGET(sorn_tlv)
