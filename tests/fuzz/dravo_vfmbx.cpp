// The VF's receive path of its mailbox over messages the PF side leaves in the buffer from the
// input: a VF of a 10G physical function, opened through module 3, receives mail or polls the
// mailbox with a size taken from the input (past the 16-word buffer included). Every answer is one
// of the path's statuses, nothing is written past the words the message holds, and a receive that
// succeeds hands back the buffer's words that the VF's registers reach.
//
// Input: the size asked for (2 bytes), flags (1 byte: bit 0 poll with the shared code instead of the
// mail slot, bit 1 the PF posts nothing, bit 2 the PF holds the buffer), the poll budget (1 byte,
// 1-8), then the posted words (at most 16; the rest of the buffer reads 0).
#include <algorithm>
#include <cstdint>
#include <vector>

#include "../../adapters/module3/dravo_i.h"
#include "../../adapters/module3/dravo_mbx.h"
#include "devices/dravo/dravombx.h"
#include "devices/dravo/dravomodel.h"
#include "devices/dravo/dravovf.h"
#include "fuzz/devicerun.h"

int FuzzTarget_dravo_vfmbx(const uint8_t* data, size_t size);

namespace {

constexpr size_t kVfMbxFuzzHeader = 2 + 1 + 1;
constexpr uint32_t kVfMbxFuzzCanary = 0xC0FFEE22u;
constexpr size_t kVfMbxFuzzSlack = 8;
// The VF's register translation reaches the first four words of its buffer; the others it reads
// elsewhere in the PF's registers.
constexpr size_t kVfMbxFuzzReached = 4;

// The PF with SR-IOV, and a VF function at the location the scan lists for VF 0.
const char* const kVfMbxFuzzMachine =
    "machine name=fuzz pyx_driver=loaded\n"
    "function 0:3:0.0 vendor=0x7A4E device=0x3042 subvendor=0x7A4E subdevice=0x0001 revision=1 "
    "bar0=mem32:0xF0000000:0x40000 bar1=mem32:0xF1000000:0x4000 caps=pm,msi,msix,pcie model=dravo sriov=64 "
    "sriov_offset=384 sriov_stride=2\n"
    "function 0:3:10.1 vendor=0x7A4E device=0x3048 subvendor=0x7A4E subdevice=0x0001 revision=1 model=dravo_vf "
    "vf_parent=0x3\n";

struct CanariedMessage {
    KOP_MAILBOX_MESSAGE Message;
    uint32_t After[kVfMbxFuzzSlack];
};

void RunVfReceive(KOP_ADAPTER_HANDLE vf, emu::EmuDravoModel& model, fuzz::InputReader& input) {
    KopDravoFamilyState* state = _KopDravoGetFamilyState(vf);
    FUZZ_CHECK(state != nullptr);
    if (state == nullptr) return;
    dravo_hw* hw = &state->hw;
    const uint16_t asked = input.Word();
    const uint8_t flags = input.Byte();
    const uint32_t budget = 1 + (input.Byte() & 0x7);
    std::vector<uint32_t> posted;
    while (input.More() && posted.size() < emu::dravoreg::kMailboxWords) posted.push_back(input.Dword());

    // The PF side: the words in VF 0's buffer and its message indication.
    for (uint32_t w = 0; w < posted.size(); ++w) model.Poke(emu::dravoreg::kPfMailboxMemory + 4 * w, posted[w]);
    if ((flags & 0x2) == 0) {
        const uint32_t box = model.Peek(emu::dravoreg::kVfMailbox);
        model.Poke(emu::dravoreg::kVfMailbox, box | emu::dravoreg::kVfMbxPfMessage);
    }
    if ((flags & 0x4) != 0) model.Poke(emu::dravoreg::kPfMailbox, emu::dravoreg::kPfMailboxLock);
    std::vector<uint32_t> buffer(emu::dravoreg::kMailboxWords);
    for (uint32_t w = 0; w < buffer.size(); ++w) buffer[w] = model.Peek(emu::dravoreg::kPfMailboxMemory + 4 * w);

    if ((flags & 0x1) != 0) {
        hw->mbx.poll_count = budget;
        const size_t room = std::max<size_t>(asked, DRAVO_VFMAILBOX_SIZE) + kVfMbxFuzzSlack;
        std::vector<uint32_t> msg(room, kVfMbxFuzzCanary);
        const int32_t status = dravo_poll_mbx(hw, msg.data(), asked, 0);
        FUZZ_CHECK(status == DRAVO_SUCCESS || status == DRAVO_ERR_MBX || status == DRAVO_ERR_NOT_READY ||
                   status == DRAVO_ERR_CONFIG);
        const size_t words = std::min<size_t>(asked, DRAVO_VFMAILBOX_SIZE);
        for (size_t w = words; w < msg.size(); ++w) FUZZ_CHECK(msg[w] == kVfMbxFuzzCanary);
        if (status == DRAVO_SUCCESS)
            for (size_t w = 0; w < std::min(words, kVfMbxFuzzReached); ++w) FUZZ_CHECK(msg[w] == buffer[w]);
        return;
    }
    CanariedMessage in{};
    in.Message.Size = asked;
    std::fill(std::begin(in.After), std::end(in.After), kVfMbxFuzzCanary);
    const uint32_t status = KopRcvPhysicalFunctionMail(vf, &in.Message);
    FUZZ_CHECK(status == KOP_SUCCESS || status == KOP_TIMEOUT_ERROR);
    for (const uint32_t word : in.After) FUZZ_CHECK(word == kVfMbxFuzzCanary);
    if (status == KOP_SUCCESS && (flags & 0x4) == 0) {
        const size_t words = std::min<size_t>(asked, DRAVO_VFMAILBOX_SIZE);
        for (size_t w = 0; w < std::min(words, kVfMbxFuzzReached); ++w) FUZZ_CHECK(in.Message.Words[w] == buffer[w]);
    }
}

}  // namespace

int FuzzTarget_dravo_vfmbx(const uint8_t* data, size_t size) {
    static fuzz::Scratch scratch;
    fuzz::InputReader input(data, size, kVfMbxFuzzHeader + 4 * emu::dravoreg::kMailboxWords);
    fuzz::RunOnOpenedAdapter<emu::EmuDravoModel>(
        scratch, kVfMbxFuzzMachine, KOP_INIT_OS_QUIET | KOP_INIT_OS_SKIP_VERSION_CHECK, KOP_INIT_EEPROM,
        [&](KOP_ADAPTER_HANDLE pf, emu::EmuDravoModel& model) {
            if (KopEnableVirtualDevices(pf, 1, 1) != KOP_SUCCESS) return;
            KOP_DEVICE_LOCATION locations[1] = {};
            uint32_t count = 1;
            if (KopScanForEnabledVirtualDevices(pf, locations, &count) != KOP_SUCCESS) return;
            KOP_ADAPTER_HANDLE vf = nullptr;
            FUZZ_CHECK(KopInitializeAdapter(locations[0], nullptr, &vf, 0) == KOP_SUCCESS);
            if (vf == nullptr) return;
            RunVfReceive(vf, model, input);
            FUZZ_CHECK(KopReleaseAdapter(vf) == KOP_SUCCESS);
            KopEnableVirtualDevices(pf, 0, 0);
        });
    return 0;
}

TARN_FUZZ_TARGET(dravo_vfmbx)
