// The PF's handling of a VF's messages. The input is the VF record's flags (a byte), whether the
// PF forces a VLAN (a byte) and a run of little-endian words parsed as one message from the VF
// against the PF's VF-message handler table, on an opened PF with VFs assigned, a logical-port
// range and its switch-manager mailbox open. Whatever the VF asks, only its own VSI's VLAN table
// may change and the modes it may use stay as the PF gave them.
#include <cstring>
#include <vector>

#include "../../adapters/module6/sorn_i.h"
#include "../../adapters/module6/sorn_mbx.h"
#include "../../adapters/module6/sorn_pf.h"
#include "../../adapters/module6/sorn_pf_iov.h"
#include "../../adapters/module6/sorn_tlv.h"
#include "devices/sorn/sornmodel.h"
#include "fuzz/devicerun.h"

int FuzzTarget_sorn_pfvf(const uint8_t* data, size_t size);

namespace {

constexpr size_t kSornPfvfFuzzMaxWords = 128;  // the PF-VF receive FIFO
constexpr uint8_t kSornPfvfFuzzVsi = 1;

// The VLAN tables of the VSIs beside the VF's.
std::vector<uint32_t> SornPfvfFuzzOtherTables(emu::EmuSornModel& model) {
    std::vector<uint32_t> words;
    for (uint32_t vsi : {0u, 2u})
        for (uint32_t k = 0; k < SORN_PF_VLAN_TABLE_WORDS; ++k)
            words.push_back(model.Peek((SORN_PF_VLAN_TABLE + SORN_PF_VLAN_TABLE_WORDS * vsi + k) * 4));
    return words;
}

void SornPfvfFuzzRun(KOP_ADAPTER_HANDLE handle, emu::EmuSornModel& model, uint8_t flags, bool forced,
                     const std::vector<uint32_t>& message) {
    sorn_hw* hw = &_KopSornGetFamilyState(handle)->Hw;
    hw->vf_capacity = 64;
    if (sorn_iov_assign_resources_pf(hw, 2, 2) != SORN_SUCCESS) return;
    hw->lport_map = 0xFF007000;
    if (hw->mailbox.ops.connect(hw, &hw->mailbox) != SORN_SUCCESS) return;
    for (int i = 0; i < 10 && hw->mailbox.state != SORN_STATE_OPEN; ++i)
        static_cast<void>(hw->mailbox.ops.process(hw, &hw->mailbox));
    static sorn_vf_record vf;
    std::memset(&vf, 0, sizeof(vf));
    if (sorn_pfvf_mbx_init(hw, &vf.mailbox, sorn_pf_vf_handlers, 0) != SORN_SUCCESS) return;
    vf.vsi = kSornPfvfFuzzVsi;
    vf.lport = 0x7001;
    vf.pf_vlan = forced ? 7 : 0;
    vf.switch_vlan = 3;
    vf.rate = 0;
    vf.flags = flags;
    const std::vector<uint32_t> before = SornPfvfFuzzOtherTables(model);
    static_cast<void>(sorn_tlv_msg_parse(hw, message.data(), &vf.mailbox, sorn_pf_vf_handlers));
    FUZZ_CHECK(SornPfvfFuzzOtherTables(model) == before);
    FUZZ_CHECK((vf.flags & SORN_VF_FLAG_ALLOWED) == (flags & SORN_VF_FLAG_ALLOWED));
    hw->mailbox.ops.disconnect(hw, &hw->mailbox);
}

}  // namespace

int FuzzTarget_sorn_pfvf(const uint8_t* data, size_t size) {
    static fuzz::Scratch scratch;
    if (size < 6 || size > 2 + 4 * kSornPfvfFuzzMaxWords) return 0;
    const uint8_t flags = data[0];
    const bool forced = (data[1] & 1) != 0;
    std::vector<uint32_t> words((size - 2) / 4);
    std::memcpy(words.data(), data + 2, words.size() * 4);
    // The mailbox hands over whole messages only, in a buffer of their declared size.
    const size_t needed = sorn_tlv_words(words[0]);
    if (needed > words.size()) return 0;
    words.resize(needed);
    const std::string machine =
        "machine name=fuzz pyx_driver=loaded\n"
        "function 0:3:0.0 vendor=0x7A4E device=0x3600 subvendor=0x7A4E subdevice=0x0001 model=sorn "
        "bar0=mem32:0xF0000000:0x400000 bar1=mem32:0xF1000000:0x2000 bar2=mem32:0xC0000000:0x4000000 "
        "caps=pm,pcie@0x70,msix@0xB0 vpd=0\n";
    fuzz::RunOnOpenedAdapter<emu::EmuSornModel>(
        scratch, machine, KOP_INIT_OS_QUIET | KOP_INIT_OS_SKIP_VERSION_CHECK, 0,
        [&](KOP_ADAPTER_HANDLE handle, emu::EmuSornModel& model) {
            SornPfvfFuzzRun(handle, model, flags, forced, words);
        });
    return 0;
}

TARN_FUZZ_TARGET(sorn_pfvf)
