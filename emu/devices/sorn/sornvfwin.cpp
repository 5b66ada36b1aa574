/*
 * Maps a VF's register window onto the chip: word 0 is the VF's own control register, and queue
 * registers are forwarded to the PF model at a shifted offset. The VF line's keys fill a record
 * kept in the chip under the VF's index, and each access looks up that record and the chip's PF
 * afresh, so the PF may appear after the VF. Offsets outside both areas are reported as not
 * handled.
 */
#include "devices/sorn/sornvfwin.h"

#include "devices/sorn/sornmodel.h"

namespace emu {

namespace {

constexpr uint32_t kSornVfAbsent = 0xFFFFFFFF;
constexpr uint32_t kSornVfWideIndexes = 8;  // VF indexes with 16 queues by default

EmuSornVfWindow& SornVfWindowOf(EmuSornModel& vf) { return vf.Chip().VfWindows[vf.VfIndex()]; }

// The PF's offset of a VF queue register; false when the offset is no queue register, and `pf`
// null when the queue is absent.
bool SornVfQueueOffset(EmuSornModel& vf, uint32_t offset, EmuSornModel** pf, uint32_t* pf_offset) {
    uint32_t block = 0;
    if (offset >= sornreg::kQueueTxBlock && offset < sornreg::kQueueTxBlock + sornreg::kChipQueues * sornreg::kQueueBytes)
        block = sornreg::kQueueTxBlock;
    else if (offset >= sornreg::kQueueRxBlock &&
             offset < sornreg::kQueueRxBlock + sornreg::kChipQueues * sornreg::kQueueBytes)
        block = sornreg::kQueueRxBlock;
    else
        return false;
    const EmuSornVfWindow& window = SornVfWindowOf(vf);
    const uint32_t queue = (offset - block) / sornreg::kQueueBytes;
    const uint32_t pf_queue = window.QueueBase + queue;
    *pf = nullptr;
    // Both limits matter: with base 250 and 16 queues, VF queue 6 would be PF queue 256 and counts
    // as absent. For a present queue only the queue number moves: with base 144, VF transmit queue
    // 2 at 0x20200 becomes PF queue 146 at 0x29200.
    if (queue < window.QueueCount && pf_queue < sornreg::kChipQueues) {
        *pf = vf.Chip().Pf;
        *pf_offset = offset + (pf_queue - queue) * sornreg::kQueueBytes;
    }
    return true;
}

void SornVfControlWrite(EmuSornModel& vf, uint32_t value) {
    EmuSornVfWindow& window = SornVfWindowOf(vf);
    if (sornreg::kVfReset.Get(value) != 0) {
        ++window.Resets;
        // Each reset draws from the knob anew, so a reset that does not take the fault ends an
        // earlier stuck state.
        window.ResetStuck = window.ResetFault.Take() >= 0;
    }
    // The read-only bit comes from the stored word and everything else from the write.
    uint32_t stored = (vf.Peek(sornreg::kVfControl0) & sornreg::kGlobalEnabled.Mask()) |
                      (value & ~sornreg::kGlobalEnabled.Mask());
    // While stuck, a write that clears bit 3 has it put back here.
    if (window.ResetStuck) stored = sornreg::kVfReset.With(stored, 1);
    vf.Poke(sornreg::kVfControl0, stored);
}

}  // namespace

void EmuSornVfWindowConfigure(EmuSornModel& model, const EmuFunctionDesc& desc) {
    if (!model.IsVf()) return;
    EmuSornVfWindow& window = SornVfWindowOf(model);
    const uint32_t index = model.VfIndex();
    const bool wide = index < kSornVfWideIndexes;
    // Both default layouts end at the last PF queue: index 7 gets 240 to 255, index 63 gets 254
    // and 255.
    const uint32_t base = wide ? 128 + 16 * index : 128 + 2 * index;
    // Starting from a fresh record also clears the reset count and any stuck reset.
    window = EmuSornVfWindow{};
    window.QueueBase = static_cast<uint32_t>(desc.GetNumber("vf_queue_base", base, sornreg::kChipQueues - 1));
    window.QueueCount = static_cast<uint32_t>(desc.GetNumber("vf_queues", wide ? 16 : 2, sornreg::kVfMaxQueues));
    window.ResetFault = EmuReadFaultKnob(desc, "vf_reset_fault", {"never"});
}

bool EmuSornVfWindowRead(EmuSornModel& vf, uint32_t offset, uint32_t* value) {
    if (offset == sornreg::kVfControl0) {
        *value = vf.Peek(offset);
        return true;
    }
    EmuSornModel* pf = nullptr;
    uint32_t pf_offset = 0;
    if (!SornVfQueueOffset(vf, offset, &pf, &pf_offset)) return false;
    *value = pf == nullptr ? kSornVfAbsent : pf->ReadDword(pf_offset);
    return true;
}

bool EmuSornVfWindowWrite(EmuSornModel& vf, uint32_t offset, uint32_t value) {
    if (offset == sornreg::kVfControl0) {
        SornVfControlWrite(vf, value);
        return true;
    }
    EmuSornModel* pf = nullptr;
    uint32_t pf_offset = 0;
    if (!SornVfQueueOffset(vf, offset, &pf, &pf_offset)) return false;
    // A write to an absent queue is dropped but still reported as handled, so it does not fall
    // through to the register rows.
    if (pf != nullptr) pf->WriteDword(pf_offset, value);
    return true;
}

}  // namespace emu
