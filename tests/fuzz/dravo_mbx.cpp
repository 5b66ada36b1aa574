// The PF's receive path of the VF mailboxes over messages the emulated VF driver posts from the
// input: on an opened 10G adapter the PF reads or polls a VF number and a size taken from the input
// (past the 64 VFs and past the 16-word buffer included). Every answer is one of the mailbox's
// statuses, nothing is written past the words the buffer holds, and a read that succeeds hands back
// exactly the posted words.
//
// Input: the VF number (2 bytes), the size asked for (2 bytes), flags (1 byte: bit 0 poll instead
// of read, bit 1 the current implementations, bit 2 the VF holds the buffer, bit 3 the VF posts
// nothing, bit 4 the VF also acknowledges), the poll budget (1 byte, 1-8), then the posted words
// (at most 16; the rest of the buffer reads 0).
#include <algorithm>
#include <cstdint>
#include <vector>

#include "../../adapters/module3/dravo_i.h"
#include "../../adapters/module3/dravo_mbx.h"
#include "devices/dravo/dravombx.h"
#include "devices/dravo/dravomodel.h"
#include "fuzz/devicerun.h"

int FuzzTarget_dravo_mbx(const uint8_t* data, size_t size);

namespace {

constexpr size_t kMbxFuzzHeader = 2 + 2 + 1 + 1;
constexpr uint32_t kMbxFuzzCanary = 0xC0FFEE11u;
constexpr size_t kMbxFuzzSlack = 8;

const char* const kMbxFuzzMachine =
    "machine name=fuzz pyx_driver=loaded\n"
    "function 0:3:0.0 vendor=0x7A4E device=0x3042 subvendor=0x7A4E subdevice=0x0001 revision=1 "
    "bar0=mem32:0xF0000000:0x40000 bar1=mem32:0xF1000000:0x4000 caps=pm,msi,msix,pcie model=dravo\n";

bool MbxFuzzKnownStatus(int32_t status) {
    return status == DRAVO_SUCCESS || status == DRAVO_ERR_CONFIG || status == DRAVO_ERR_PARAM ||
           status == DRAVO_ERR_MBX || status == DRAVO_ERR_MBX_NOMSG || status == DRAVO_ERR_NOT_READY;
}

void RunReceive(KOP_ADAPTER_HANDLE handle, emu::EmuDravoModel& model, fuzz::InputReader& input) {
    KopDravoFamilyState* state = _KopDravoGetFamilyState(handle);
    FUZZ_CHECK(state != nullptr);
    if (state == nullptr) return;
    dravo_hw* hw = &state->hw;
    const uint16_t vf = input.Word();
    const uint16_t asked = input.Word();
    const uint8_t flags = input.Byte();
    const uint32_t budget = 1 + (input.Byte() & 0x7);
    std::vector<uint32_t> posted;
    while (input.More() && posted.size() < emu::dravoreg::kMailboxWords) posted.push_back(input.Dword());

    FUZZ_CHECK(hw->mbx.size_words == DRAVO_VFMAILBOX_SIZE);
    if ((flags & 0x2) != 0) dravo_upgrade_mbx_params_pf(hw, vf);
    hw->mbx.poll_count = budget;
    emu::EmuDravoVfDriver driver(model, vf);
    driver.Mailbox().VfHoldsBuffer = (flags & 0x4) != 0;
    if ((flags & 0x8) == 0) driver.Post(posted);
    if ((flags & 0x10) != 0) driver.Acknowledge();
    const std::vector<uint32_t> buffer = driver.Buffer();

    const size_t room = std::max<size_t>(asked, DRAVO_VFMAILBOX_SIZE) + kMbxFuzzSlack;
    std::vector<uint32_t> msg(room, kMbxFuzzCanary);
    const int32_t status =
        (flags & 0x1) != 0 ? dravo_poll_mbx(hw, msg.data(), asked, vf) : dravo_read_mbx(hw, msg.data(), asked, vf);
    FUZZ_CHECK(MbxFuzzKnownStatus(status));
    const size_t words = std::min<size_t>(asked, DRAVO_VFMAILBOX_SIZE);
    for (size_t w = words; w < msg.size(); ++w) FUZZ_CHECK(msg[w] == kMbxFuzzCanary);
    if (vf >= DRAVO_MAX_VF_MAILBOXES) FUZZ_CHECK(status == DRAVO_ERR_PARAM);
    if (status == DRAVO_SUCCESS)
        for (size_t w = 0; w < words; ++w) FUZZ_CHECK(msg[w] == buffer[w]);
    FUZZ_CHECK(hw->mbx.msgs_received <= 1);
}

}  // namespace

int FuzzTarget_dravo_mbx(const uint8_t* data, size_t size) {
    static fuzz::Scratch scratch;
    fuzz::InputReader input(data, size, kMbxFuzzHeader + 4 * emu::dravoreg::kMailboxWords);
    fuzz::RunOnOpenedAdapter<emu::EmuDravoModel>(
        scratch, kMbxFuzzMachine, KOP_INIT_OS_QUIET | KOP_INIT_OS_SKIP_VERSION_CHECK, KOP_INIT_EEPROM,
        [&](KOP_ADAPTER_HANDLE handle, emu::EmuDravoModel& model) { RunReceive(handle, model, input); });
    return 0;
}

TARN_FUZZ_TARGET(dravo_mbx)
