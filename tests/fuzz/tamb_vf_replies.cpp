// The gigabit VF MAC over arbitrary PF replies: a VF of a zaltu physical function, opened through
// module 0, runs one of its requests while the PF's answers come from the input (acknowledged or
// not, answered or not, any words; with no reply scripted the PF's own responder answers, a reset
// with its receive-address entry of the VF). Every result is one the request may give, the waits
// end within a bounded virtual time, the address taken from a reset reply is the reply's, and
// nothing is read or written past a message (the sanitizers watch the VF's buffers).
//
// Input: the request (1 byte: 0 reset, 1 station address, 2 multicast list, 3 VLAN, 4 largest
// packet, 5 promiscuous mode, 6 link check), its parameter (1 byte), the poll budget (1 byte, 1-8;
// the reset sets its own), then up to three replies: flags (1 byte: bit 0 acknowledged, bit 1
// answered), a word count (1 byte, 0-20; the mailbox keeps 16) and the words.
#include <algorithm>
#include <cstring>
#include <vector>

#include "../../adapters/module0/mell_api.h"
#include "../../adapters/module0/mell_vf.h"
#include "../../adapters/module0/tamb_i.h"
#include "devices/tamb/tambmodel.h"
#include "devices/tamb/tambregs.h"
#include "fuzz/devicerun.h"

int FuzzTarget_tamb_vf_replies(const uint8_t* data, size_t size);

namespace {

constexpr size_t kVfRepliesFuzzLimit = 3 + 3 * (2 + 4 * 20);
constexpr uint32_t kVfRepliesFuzzReplies = 3, kVfRepliesFuzzMaxWords = 20;
// The longest wait a request may make: the reset's 200 checks, 2000 polls each for the
// acknowledgement and the reply 500 us apart, and 10 ms between them.
constexpr uint64_t kVfRepliesFuzzMaxNs = 3'000'000'000ull;

const char* const kVfRepliesFuzzMachine =
    "machine name=fuzz pyx_driver=loaded\n"
    "function 0:3:0.0 vendor=0x7A4E device=0x0A20 subvendor=0x7A4E subdevice=0x0001 revision=1 model=tamb "
    "bar0=mem32:0xF0000000:0x20000 bar1=mem32:0xF0100000:0x10000 caps=pm,msi,msix,pcie sriov=8 "
    "driver=tambg unit=0\n";

std::vector<emu::EmuTambVfReply> VfRepliesFuzzScript(fuzz::InputReader& input) {
    std::vector<emu::EmuTambVfReply> replies;
    for (uint32_t r = 0; r < kVfRepliesFuzzReplies && input.More(); ++r) {
        const uint8_t flags = input.Byte();
        emu::EmuTambVfReply reply{.Acknowledge = (flags & 1) != 0, .Answer = (flags & 2) != 0, .Words = {}};
        const uint32_t words = std::min<uint32_t>(input.Byte(), kVfRepliesFuzzMaxWords);
        for (uint32_t w = 0; w < words; ++w) reply.Words.push_back(input.Dword());
        replies.push_back(std::move(reply));
    }
    return replies;
}

void VfRepliesFuzzRun(KOP_ADAPTER_HANDLE vf, emu::EmuTambModel& pf, fuzz::InputReader& input) {
    KopTambFamilyState* state = _KopTambGetFamilyState(vf);
    FUZZ_CHECK(state != nullptr);
    if (state == nullptr) return;
    mell_hw* hw = &state->hw;
    const uint8_t request = input.Byte() % 7;
    const uint8_t parameter = input.Byte();
    hw->mbx.timeout = 1 + (input.Byte() & 0x7);
    const std::vector<emu::EmuTambVfReply> replies = VfRepliesFuzzScript(input);
    emu::TambVfMbxScript(pf, 0, replies);
    const uint8_t before[6] = {2, 4, 6, 8, 10, 12};
    std::memcpy(hw->mac.permanent_addr, before, sizeof(before));

    const uint64_t start = pf.Host().NowNanoseconds();
    switch (request) {
        case 0: {
            const mell_result result = mell_reset_hw(hw);
            FUZZ_CHECK(result == MELL_SUCCESS || result == MELL_ERR_MAC_INIT || result == MELL_ERR_MBX);
            // Only an acknowledged, answered reset reply with the ack header gives an address; the
            // responder's (no reply scripted) carries the PF's receive-address entry 0.
            if (result == MELL_SUCCESS) {
                std::vector<uint32_t> words = {0x80000001u, pf.Peek(emu::tambreg::kRarLow),
                                               pf.Peek(emu::tambreg::kRarHigh) & 0xFFFF};
                if (!replies.empty()) {
                    FUZZ_CHECK(replies[0].Acknowledge && replies[0].Answer);
                    words = replies[0].Words;
                }
                words.resize(3, 0);
                FUZZ_CHECK(words[0] == 0x80000001u);
                FUZZ_CHECK(std::memcmp(hw->mac.permanent_addr, reinterpret_cast<const uint8_t*>(words.data()) + 4, 6) ==
                           0);
            } else {
                FUZZ_CHECK(std::memcmp(hw->mac.permanent_addr, before, sizeof(before)) == 0);
            }
            break;
        }
        case 1: {
            uint8_t address[6] = {0x02, parameter, 0, 0, 0, 1};
            std::memcpy(hw->mac.addr, address, sizeof(address));
            FUZZ_CHECK(mell_rar_set(hw, hw->mac.addr, 0) == MELL_SUCCESS);
            FUZZ_CHECK(std::memcmp(hw->mac.addr, address, 6) == 0 || std::memcmp(hw->mac.addr, before, 6) == 0);
            break;
        }
        case 2: {
            std::vector<uint8_t> list(6 * size_t{parameter});
            for (size_t i = 0; i < list.size(); ++i) list[i] = static_cast<uint8_t>(i * 7);
            mell_update_mc_addr_list(hw, list.data(), parameter);
            break;
        }
        case 3: mell_vf_set_vfta(hw, parameter, (parameter & 1) != 0); break;
        case 4: mell_vf_set_max_packet_length(hw, static_cast<uint16_t>(parameter * 64)); break;
        case 5: {
            const mell_result result = mell_vf_set_promiscuous(hw, parameter & 7);
            FUZZ_CHECK(result == MELL_SUCCESS || result == MELL_ERR_MAC_INIT || result == MELL_ERR_MBX);
            if (result == MELL_SUCCESS) FUZZ_CHECK((parameter & 7) <= 3);
            break;
        }
        default: {
            const mell_result result = mell_check_for_link(hw);
            FUZZ_CHECK(result == MELL_SUCCESS || result == MELL_ERR_MAC_INIT);
            break;
        }
    }
    FUZZ_CHECK(pf.Host().NowNanoseconds() - start <= kVfRepliesFuzzMaxNs);
}

}  // namespace

int FuzzTarget_tamb_vf_replies(const uint8_t* data, size_t size) {
    static fuzz::Scratch scratch;
    fuzz::InputReader input(data, size, kVfRepliesFuzzLimit);
    fuzz::RunOnOpenedAdapter<emu::EmuTambModel>(
        scratch, kVfRepliesFuzzMachine, KOP_INIT_OS_QUIET | KOP_INIT_OS_SKIP_VERSION_CHECK, 0,
        [&](KOP_ADAPTER_HANDLE pf, emu::EmuTambModel& model) {
            if (KopEnableVirtualDevices(pf, 1, 1) != KOP_SUCCESS) return;
            KOP_DEVICE_LOCATION locations[1] = {};
            uint32_t count = 1;
            if (KopScanForEnabledVirtualDevices(pf, locations, &count) != KOP_SUCCESS) return;
            KOP_ADAPTER_HANDLE vf = nullptr;
            FUZZ_CHECK(KopInitializeAdapter(locations[0], nullptr, &vf, 0) == KOP_SUCCESS);
            if (vf == nullptr) return;
            VfRepliesFuzzRun(vf, model, input);
            FUZZ_CHECK(KopReleaseAdapter(vf) == KOP_SUCCESS);
            KopEnableVirtualDevices(pf, 0, 0);
        });
    return 0;
}

TARN_FUZZ_TARGET(tamb_vf_replies)
