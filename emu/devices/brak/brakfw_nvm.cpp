// The emulated 40G firmware's NVM commands: reads, erases and updates of the flash (0x0701-0x0703)
// with staged module updates, the transition firmware and its flash rearrangement (brakupdate.h),
// the feature-configuration records (0x0704, 0x0705), the update flow and progress (0x0706), the
// minimal security revisions (0x0707) and the OEM post-update step (0x0720).
#include <algorithm>
#include <cstring>
#include <span>

#include "devices/brak/brakcommand.h"
#include "devices/brak/brakimage.h"
#include "devices/brak/brakmodel.h"
#include "devices/brak/braknvm.h"
#include "devices/brak/brakrecords.h"
#include "devices/brak/brakupdate.h"

namespace emu {

namespace {

// The flash range of an NVM command through a module pointer, or false when it lies outside the flash.
bool NvmRange(EmuBrakCommand& c, const EmuBrakNvmParams& p, uint8_t pointer, uint32_t* start) {
    uint32_t base = 0;
    if (!BrakModuleBase(c.Adapter, pointer, &base)) return false;
    uint64_t begin = uint64_t{base} + p.Offset();
    if (pointer == 0) begin = c.Adapter.ShadowRange(begin, p.Length);
    if (begin + p.Length > c.Adapter.Flash.size()) return false;
    *start = static_cast<uint32_t>(begin);
    return true;
}

void PostNvmEvent(EmuBrakCommand& c, const EmuBrakNvmParams& p, uint8_t pointer) {
    EmuBrakAnswer::Event event;
    event.Descriptor.Opcode = c.Descriptor.Opcode;
    event.Descriptor.ReturnValue = c.Descriptor.ReturnValue;
    EmuBrakNvmParams done{};
    done.Flags = 0;  // no reset needed beyond the default
    done.Module = pointer;
    done.Length = p.Length;
    done.OffsetField = p.Offset();
    BrakSetParams(event.Descriptor, done);
    c.Answer.Events.push_back(event);
}
void PostNvmEvent(EmuBrakCommand& c, const EmuBrakNvmParams& p) { PostNvmEvent(c, p, p.Module); }

// ---- staged module updates ----

constexpr uint8_t kPointerEmpImage = 0x0B;
constexpr uint8_t kPointerNvmBank = 0x42;
constexpr uint8_t kRearrangeMask = 0x60, kRearrangeToFlat = 0x20, kRearrangeFromFlat = 0x40;

// The staging area of each module pointer (the module's staging module's pointer word).
constexpr std::pair<uint8_t, uint8_t> kStagingOf[] = {
    {0x01, 0x46}, {0x03, 0x46}, {0x04, 0x46}, {0x05, 0x40}, {0x09, 0x46}, {0x0B, 0x40}, {0x0C, 0x40},
    {0x0E, 0x46}, {0x0F, 0x46}, {0x3D, 0x46}, {0x4D, 0x44}, {0x4F, 0x44}, {0x52, 0x50}, {0x53, 0x46},
    {0x54, 0x46}, {0x56, 0x46}, {0x57, 0x46}, {0x70, 0x71},
};

// The pointer a page of that module pointer is written through: its staging area's when it has one
// that names a flash region, else its own.
uint8_t StagingPointer(const EmuBrakAdapter& a, uint8_t pointer) {
    uint32_t base = 0;
    for (const auto& [module, staging] : kStagingOf) {
        if (module == pointer && BrakModuleBase(a, staging, &base)) return staging;
    }
    return pointer;
}

bool FirmwareHasTransitionMark(const EmuBrakAdapter& a, uint32_t base) {
    const uint64_t at = uint64_t{base} + brakimage::kTransitionMarkerAt;
    if (at + brakimage::kTransitionMarker.size() > a.Flash.size()) return false;
    return std::equal(brakimage::kTransitionMarker.begin(), brakimage::kTransitionMarker.end(), a.Flash.begin() + at);
}

// A module's staged bytes become the module.
void ActivateModule(EmuBrakCommand& c, uint8_t pointer, const EmuBrakStagedModule& staged) {
    EmuBrakAdapter& a = c.Adapter;
    uint32_t base = 0;
    if (!BrakModuleBase(a, pointer, &base)) return;
    const uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(staged.Length, a.Flash.size() - base));
    if (staged.StagingBase != base) {
        a.Flash.Move(base, staged.StagingBase, std::min<uint64_t>(length, a.Flash.size() - staged.StagingBase));
    }
    if (pointer == kPointerNvmBank) {
        // The other copy of the NVM bank becomes the active one; a bank that carries a shadow RAM
        // gives the firmware its shadow RAM.
        const uint16_t control = a.Word(0);
        const uint32_t bytes = a.ShadowWords() * 2;
        if ((a.Flash[base] & brakimage::kControlValidMask) == brakimage::kControlValid && length >= bytes &&
            base >= bytes) {
            a.Flash.Move(0, base, bytes);
            a.ShadowBank = 0;
        }
        a.SetWord(0, static_cast<uint16_t>((a.Word(0) & ~brakimage::kControlSecondModule14) |
                                           (~control & brakimage::kControlSecondModule14)));
    }
    if (pointer == kPointerEmpImage) BrakEmpImageWritten(c.Function);
}

void ActivateStaged(EmuBrakCommand& c) {
    std::map<uint8_t, EmuBrakStagedModule> staged;
    staged.swap(c.Adapter.Update.Staged);
    for (const auto& [pointer, module] : staged) {
        if (module.Complete) ActivateModule(c, pointer, module);
    }
}

// ---- the transition firmware's flash rearrangement ----

// Pointer and size words a rearrangement lays out anew.
constexpr uint8_t kLayoutWords[] = {0x03, 0x04, 0x05, 0x09, 0x0B, 0x0C, 0x0E, 0x0F, 0x3D, 0x40, 0x41, 0x42, 0x43,
                                    0x44, 0x45, 0x46, 0x47, 0x4D, 0x4F, 0x50, 0x51, 0x52, 0x53, 0x54, 0x56, 0x57,
                                    0x70, 0x71, 0x72};

void FinishRearrangement(EmuBrakCommand& c) {
    EmuBrakAdapter& a = c.Adapter;
    // The run may have given the adapter back since the rearrangement started: it is taken again (and
    // what another run committed meanwhile read) before the flash moves. Busy: it finishes later.
    if (uint16_t code = a.ClaimForChange()) return c.Fail(code);
    const bool to_flat = a.Update.Rearranging == kRearrangeToFlat;
    a.Update.Rearranging = 0;
    ++a.Update.Rearrangements;
    BrakImageOptions options;
    options.Size = static_cast<uint32_t>(a.Flash.size());
    options.SecondGeneration = c.Function.Spi() != nullptr;
    options.Flat = to_flat;
    options.DeviceId = a.DeviceId;
    const BrakImage layout = BrakBuildNvmImage(options);
    // Module 7 moves to its place in the new layout.
    uint32_t old_base = 0;
    const auto placed = layout.Modules.find(7);
    if (BrakModuleBase(a, to_flat ? 0x05 : 0x44, &old_base) && placed != layout.Modules.end()) {
        const uint64_t end = std::max<uint64_t>(old_base, placed->second.Offset) + placed->second.Size;
        if (end <= a.Flash.size()) {
            a.Flash.Move(placed->second.Offset, old_base, placed->second.Size);
        }
    }
    for (uint8_t word : kLayoutWords) a.SetWord(word, layout.Word(layout.ValidBank, word));
    const uint16_t control = a.Word(0);
    const uint16_t flat = brakimage::kControlFlat;
    a.SetWord(0, static_cast<uint16_t>(to_flat ? control | flat : control & ~flat));
    a.Dirty = true;
    if (uint16_t code = a.Commit()) return c.Fail(code);
    EmuBrakAnswer::Event event;
    event.Descriptor.Opcode = kBrakOpNvmUpdate;
    EmuBrakNvmParams done{};
    done.Flags = to_flat ? kRearrangeToFlat : kRearrangeFromFlat;
    BrakSetParams(event.Descriptor, done);
    c.Answer.Events.push_back(event);
}

uint8_t RearrangementProgress(EmuBrakCommand& c) {
    const EmuBrakUpdateState& u = c.Adapter.Update;
    if (u.Rearranging == 0) return 100;
    const uint64_t elapsed_ms = (c.Now() - u.RearrangeStartNs) / 1'000'000;
    return static_cast<uint8_t>(std::min<uint64_t>(99, elapsed_ms * 100 / std::max<uint32_t>(u.RearrangeMs, 1)));
}

// A rearrangement whose time is up finishes with the next NVM command the firmware answers.
void RearrangementDue(EmuBrakCommand& c) {
    const EmuBrakUpdateState& u = c.Adapter.Update;
    if (u.Rearranging != 0 && !u.RearrangeStalls && c.Now() - u.RearrangeStartNs >= uint64_t{u.RearrangeMs} * 1'000'000)
        FinishRearrangement(c);
}

void StartRearrangement(EmuBrakCommand& c, uint8_t flags) {
    EmuBrakUpdateState& u = c.Adapter.Update;
    if (!u.TransitionFirmware) return;  // the regular firmware takes the command and moves nothing
    if (c.Road == EmuBrakRoad::Ring && !BrakHoldsNvm(c)) return c.Fail(kBrakRcNotPermitted);
    if ((flags & kRearrangeMask) == kRearrangeMask) return c.Fail(kBrakRcInvalid);
    u.Rearranging = flags & kRearrangeMask;
    u.RearrangeStartNs = c.Now();
}

void ReadNvm(EmuBrakCommand& c) {
    const auto p = BrakParamsAs<EmuBrakNvmParams>(c.Descriptor);
    uint32_t start = 0;
    if (c.Road == EmuBrakRoad::Ring && !BrakHoldsNvm(c)) {
        c.Fail(kBrakRcNotPermitted);
    } else if (p.Length > c.Capacity || !NvmRange(c, p, p.Module, &start)) {
        c.Fail(kBrakRcInvalid);
    } else {
        c.Return(c.Adapter.Flash.ReadRange(start, p.Length));
    }
    PostNvmEvent(c, p);
}

void EraseNvm(EmuBrakCommand& c) {
    RearrangementDue(c);
    const auto p = BrakParamsAs<EmuBrakNvmParams>(c.Descriptor);
    uint32_t start = 0;
    if (c.Road == EmuBrakRoad::Ring && !BrakHoldsNvm(c)) {
        c.Fail(kBrakRcNotPermitted);
    } else if (!NvmRange(c, p, p.Module, &start)) {
        c.Fail(kBrakRcInvalid);
    } else if (uint16_t code = c.Adapter.ClaimForChange()) {
        c.Fail(code);
    } else {
        c.Adapter.Flash.Fill(start, p.Length, 0xFF);
        if (uint16_t failed = c.Adapter.Commit()) c.Fail(failed);
    }
    PostNvmEvent(c, p);
}

// A shadow-RAM write (module pointer 0) whose bytes touch a read-only word is refused as a whole.
bool HoldsReadOnlyWord(const EmuBrakAdapter& a, uint32_t start, uint32_t length) {
    if (length == 0 || a.Nvm.ReadOnlyWords.empty()) return false;
    const auto first = a.Nvm.ReadOnlyWords.lower_bound(start / 2);
    return first != a.Nvm.ReadOnlyWords.end() && *first <= (start + length - 1) / 2;
}

void UpdateNvm(EmuBrakCommand& c) {
    RearrangementDue(c);
    const auto p = BrakParamsAs<EmuBrakNvmParams>(c.Descriptor);
    if (p.Flags & kRearrangeMask) return StartRearrangement(c, p.Flags);
    EmuBrakAdapter& a = c.Adapter;
    // A module with a staging area is written there and takes effect later; others in place.
    const uint8_t through = p.Module == 0 ? 0 : StagingPointer(a, p.Module);
    uint32_t start = 0;
    if (c.Road == EmuBrakRoad::Ring && !BrakHoldsNvm(c)) {
        c.Fail(kBrakRcNotPermitted);
    } else if (p.Length > c.Input.size() || !NvmRange(c, p, through, &start) ||
               (p.Module != 0 && p.Module == a.Update.RefusedPointer)) {
        c.Fail(kBrakRcInvalid);
    } else if (p.Module == 0 && HoldsReadOnlyWord(a, start, p.Length)) {
        c.Fail(kBrakRcNotPermitted);
    } else if (uint16_t code = a.ClaimForChange()) {
        c.Fail(code);
    } else {
        a.Flash.WriteRange(start, c.Input.data(), p.Length);
        if (p.Module != 0) {
            EmuBrakStagedModule& module = a.Update.Staged[p.Module];
            module.StagingBase = start - p.Offset();
            module.Length = std::max(module.Length, p.Offset() + p.Length);
            if (p.Flags & kBrakNvmLast) module.Complete = true;
            // Without an announced update flow the module takes effect with its last page.
            if (module.Complete && !a.Update.FlowOpen) ActivateStaged(c);
        }
        // Pages come by the thousand: the store is written when the module takes effect, at the next
        // commit or at the end of the run. Shadow-RAM words are committed by the last command.
        if (p.Module == 0) {
            a.Pending = true;
            if (p.Flags & kBrakNvmLast) {
                a.CommitShadowBank();
                if (uint16_t code = a.Commit()) c.Fail(code);
            }
        } else {
            a.Dirty = true;
            if (a.Update.Staged.empty()) {
                if (uint16_t code = a.Commit()) c.Fail(code);
            }
        }
    }
    PostNvmEvent(c, p, through);
}

// Feature-configuration records (EmuBrakFeatureRecord).
constexpr uint32_t kRecordBytes = sizeof(EmuBrakFeatureRecord);
constexpr uint16_t kConfigAll = 0x1, kConfigImmediate = 0x2;

// The firmware's immediate fields of the port and PCIe serial MACs (identity of word w: port n
// 60 + 0xA00 x n + 0x100 x (2 - w), serial 70 + 0x100 x (2 - w)) live in the shadow RAM's MAC words
// of the port configuration section (word 0x07): port MAC words 0 and 1 at its words 11 + 12 plus
// 2n, word 2 at its words 13 + 14 plus 2n; the serial MAC at its words 7 + 8. Other identities: none.
constexpr uint32_t kFieldPortBase = 60, kFieldSerialBase = 70, kFieldPortStep = 0xA00, kFieldWordStep = 0x100;
constexpr uint32_t kFieldPorts = 4;

bool MacFieldWord(const EmuBrakAdapter& a, uint32_t id, uint32_t* word) {
    const uint32_t p7 = a.Word(brakimage::kWordP7);
    auto sum = [&](uint32_t first) { return uint32_t{a.Word(p7 + first)} + a.Word(p7 + first + 1); };
    for (uint32_t w = 0; w < 3; ++w) {
        const uint32_t step = kFieldWordStep * (2 - w);
        if (id == kFieldSerialBase + step) {
            *word = sum(7) + w;
            return true;
        }
        for (uint32_t n = 0; n < kFieldPorts; ++n) {
            if (id != kFieldPortBase + kFieldPortStep * n + step) continue;
            *word = w < 2 ? sum(11) + 2 * n + w : sum(13) + 2 * n;
            return true;
        }
    }
    return false;
}

// A feature record's bytes of the host's buffer.
EmuBrakFeatureRecord FeatureAt(const std::vector<uint8_t>& input, uint32_t index) {
    EmuBrakFeatureRecord record;
    std::memcpy(&record, input.data() + size_t{index} * kRecordBytes, kRecordBytes);
    return record;
}

void ReadImmediateField(EmuBrakCommand& c) {
    auto p = BrakParamsAs<EmuBrakNvmConfigParams>(c.Descriptor);
    const uint32_t id = p.FieldId;
    uint32_t word = 0;
    if (!MacFieldWord(c.Adapter, id, &word) || word >= c.Adapter.ShadowWords()) return c.Fail(kBrakRcNoEntry);
    if (c.Capacity < kRecordBytes) return c.Fail(kBrakRcNoMemory);
    EmuBrakFeatureRecord record{};
    record.FieldId = static_cast<uint16_t>(id);
    record.Value = c.Adapter.Word(word);
    p.Count = 1;
    BrakSetParams(c.Descriptor, p);
    c.Descriptor.DataLength = static_cast<uint16_t>(kRecordBytes);
    c.Return(BrakBytesOf(record));
}

// Immediate-field records {id, flags, value}: every record must name a known field; the checksum
// is kept valid.
void WriteImmediateFields(EmuBrakCommand& c, uint16_t count) {
    std::vector<std::pair<uint32_t, uint16_t>> writes;
    for (uint32_t i = 0; i < count; ++i) {
        const EmuBrakFeatureRecord record = FeatureAt(c.Input, i);
        uint32_t word = 0;
        if (!MacFieldWord(c.Adapter, record.FieldId, &word) || word >= c.Adapter.ShadowWords()) {
            return c.Fail(kBrakRcNoEntry);
        }
        writes.emplace_back(word, record.Value);
    }
    if (uint16_t code = c.Adapter.ClaimForChange()) return c.Fail(code);
    for (const auto& [word, value] : writes) c.Adapter.SetWord(word, value);
    c.Adapter.SetWord(braksr::kChecksum, BrakShadowChecksum(c.Adapter));
    if (uint16_t code = c.Adapter.Commit()) c.Fail(code);
}

void ReadNvmConfig(EmuBrakCommand& c) {
    auto p = BrakParamsAs<EmuBrakNvmConfigParams>(c.Descriptor);
    if ((p.Flags & kConfigImmediate) && !(p.Flags & kConfigAll)) return ReadImmediateField(c);
    std::vector<EmuBrakFeatureRecord> records;
    if (!(p.Flags & kConfigImmediate)) {
        const auto wanted = static_cast<uint16_t>(p.FieldId);
        uint32_t entry = BrakFindFeature(c.Adapter, braksr::kLinkModeFeature);
        if (entry != 0 && ((p.Flags & kConfigAll) || wanted == braksr::kLinkModeFeature)) {
            EmuBrakFeatureRecord record{};
            record.FieldId = braksr::kLinkModeFeature;
            record.Value = c.Adapter.Word(entry + 1);
            records.push_back(record);
        }
    }
    if (records.empty() && !(p.Flags & kConfigAll)) return c.Fail(kBrakRcNoEntry);
    uint32_t needed = static_cast<uint32_t>(records.size()) * kRecordBytes;
    if (c.Capacity < needed) return c.Fail(kBrakRcNoMemory);
    std::vector<uint8_t> out(needed, 0);
    if (needed != 0) std::memcpy(out.data(), records.data(), needed);
    p.Count = static_cast<uint16_t>(records.size());
    BrakSetParams(c.Descriptor, p);
    c.Descriptor.DataLength = static_cast<uint16_t>(needed);
    c.Return(std::move(out));
}

void WriteNvmConfig(EmuBrakCommand& c) {
    const auto p = BrakParamsAs<EmuBrakNvmConfigParams>(c.Descriptor);
    if (p.Count == 0 || uint64_t{p.Count} * kRecordBytes > c.Input.size()) return c.Fail(kBrakRcInvalid);
    if (p.Flags & kConfigImmediate) return WriteImmediateFields(c, p.Count);
    if (uint16_t code = c.Adapter.ClaimForChange()) return c.Fail(code);
    for (uint32_t i = 0; i < p.Count; ++i) {
        const EmuBrakFeatureRecord record = FeatureAt(c.Input, i);
        uint32_t entry = BrakFindFeature(c.Adapter, record.FieldId);
        if (entry == 0) return c.Fail(kBrakRcNoEntry);
        c.Adapter.SetWord(entry + 1, record.Value);
        // A shadow-RAM word: it reaches the flash with the checksum update that follows.
        c.Adapter.Pending = true;
    }
}

// Update in process: a value of 1 announces an update flow, 0 ends it (the staged modules take
// effect) or, from the transition firmware with no flow open, asks the rearrangement's progress.
void NvmUpdateInProcess(EmuBrakCommand& c) {
    RearrangementDue(c);
    EmuBrakUpdateState& u = c.Adapter.Update;
    auto p = BrakParamsAs<EmuBrakUpdateInProcessParams>(c.Descriptor);
    if (p.Value != 0) {
        u.FlowOpen = true;
        p.Value = 0;
        BrakSetParams(c.Descriptor, p);
        return;
    }
    if (u.FlowOpen) {
        if (uint16_t code = c.Adapter.ClaimForChange()) return c.Fail(code);
        u.FlowOpen = false;
        ActivateStaged(c);
        c.Adapter.Dirty = true;
        if (uint16_t code = c.Adapter.Commit()) c.Fail(code);
        return;
    }
    if (!u.TransitionFirmware) return c.Fail(kBrakRcNotPermitted);
    p.Value = RearrangementProgress(c);
    BrakSetParams(c.Descriptor, p);
}

// Security revision: the minimal security revisions (shadow-RAM words 0x60-0x6F) are raised to the revisions of
// the modules in flash (their headers' security revision).
struct RevisionRow {
    uint8_t Pointer, Word;
    bool Generation2;   // the row's generation
    bool HeaderAtStart; // else at the module's end (module size: 0x2000, or the firmware size)
    bool Small;
};
constexpr RevisionRow kRevisionRows[] = {
    {0x03, 0x60, false, false, true}, {0x04, 0x62, false, false, true}, {0x05, 0x64, false, false, false},
    {0x0B, 0x66, false, true, false}, {0x0C, 0x62, true, false, false}, {0x05, 0x64, true, false, false},
    {0x0B, 0x66, true, true, false},  {0x04, 0x68, true, false, true},  {0x54, 0x6A, true, false, true},
    {0x56, 0x6C, true, false, true},  {0x57, 0x6E, true, false, true},
};

void RaiseMinimalRevisions(EmuBrakCommand& c) {
    RearrangementDue(c);
    EmuBrakAdapter& a = c.Adapter;
    if (c.Road == EmuBrakRoad::Ring && !BrakHoldsNvm(c)) return c.Fail(kBrakRcNotPermitted);
    if (uint16_t code = a.ClaimForChange()) return c.Fail(code);
    const bool second = c.Function.Spi() != nullptr;
    const uint32_t firmware = second ? brakimage::kSecondGenFirmwareBytes : brakimage::kFirstGenFirmwareBytes;
    for (const RevisionRow& row : kRevisionRows) {
        uint32_t base = 0;
        if (row.Generation2 != second || !BrakModuleBase(a, row.Pointer, &base)) continue;
        const uint32_t size = row.Small ? brakimage::kSmallModuleBytes : firmware;
        const uint64_t header = base + (row.HeaderAtStart ? 0 : size - brakimage::kHeaderBytes);
        const uint64_t at = header + brakimage::kHeaderRevision;
        if (at + 4 > a.Flash.size()) continue;
        const uint32_t revision =
            a.Flash[at] | uint32_t{a.Flash[at + 1]} << 8 | uint32_t{a.Flash[at + 2]} << 16 |
            uint32_t{a.Flash[at + 3]} << 24;
        a.SetWord(row.Word, static_cast<uint16_t>(revision));
        a.SetWord(row.Word + 1u, static_cast<uint16_t>(revision >> 16));
    }
    ++a.Update.SecurityRevisionRaises;
    if (uint16_t code = a.Commit()) c.Fail(code);
}

// The OEM post-update step; return code 3 when the firmware has none.
void OemPostUpdate(EmuBrakCommand& c) {
    if (!c.Adapter.Update.HasPostUpdateStep) return c.Fail(kBrakRcBadOpcode);
    ++c.Adapter.Update.PostUpdateSteps;
}

constexpr EmuBrakHandler kNvmHandlers[] = {
    {kBrakOpNvmRead, ReadNvm, false},
    {kBrakOpNvmErase, EraseNvm, false},
    {kBrakOpNvmUpdate, UpdateNvm, false},
    {kBrakOpNvmConfigRead, ReadNvmConfig, false},
    {kBrakOpNvmConfigWrite, WriteNvmConfig, false},
    {kBrakOpNvmUpdateInProcess, NvmUpdateInProcess, false},
    {kBrakOpNvmSecurityRevision, RaiseMinimalRevisions, false},
    {kBrakOpOemPostUpdate, OemPostUpdate, false},
};

}  // namespace

std::span<const EmuBrakHandler> BrakNvmHandlers() { return kNvmHandlers; }

void BrakEmpImageWritten(EmuBrakModel& function) {
    EmuBrakAdapter& a = function.Adapter();
    uint32_t base = 0;
    a.Update.TransitionFirmware = BrakModuleBase(a, kPointerEmpImage, &base) && FirmwareHasTransitionMark(a, base);
    a.Update.Rearranging = 0;
    ++a.Update.FirmwareRestarts;
    // The reset status shows at once, so that a host polling it right away waits for the reset.
    for (EmuBrakModel* member : a.Members) member->Poke(brakreg::kResetStatus, 1);
    function.WriteDword(brakreg::kResetTrigger, 4);
}

}  // namespace emu
