/*
 * Emulates the firmware behind a register window: register hooks turn accesses into device
 * behaviour, and a send queue in guest memory carries the commands. A write to the send tail walks
 * the queued descriptors, runs each one against the adapter's shadow RAM and writes the answer
 * back into the same slot. A successful update then also places an event on the receive queue. The
 * ring registers, the hung flag and the read counters tie these paths together, and a device reset
 * clears the first two. The shadow RAM belongs to the adapter object, so neither kind of reset
 * touches it.
 */
#include "devices/halvx/halvxmodel.h"

#include <algorithm>
#include <cstring>

#include "emuhost.h"
#include "emupci.h"

namespace emu {

namespace {

constexpr const char* kHalvxShadowSection = "shadowram";
constexpr uint16_t kHalvxOpVersion = 0x0001, kHalvxOpDriverVersion = 0x0002, kHalvxOpShutdown = 0x0003;
constexpr uint16_t kHalvxOpRequest = 0x0008, kHalvxOpRelease = 0x0009;
constexpr uint16_t kHalvxOpRead = 0x0701, kHalvxOpErase = 0x0702, kHalvxOpUpdate = 0x0703;
constexpr uint16_t kHalvxOpCfgRead = 0x0704, kHalvxOpCfgWrite = 0x0705, kHalvxOpChecksum = 0x0706;
constexpr uint16_t kHalvxRcOk = 0, kHalvxRcPerm = 1, kHalvxRcNoEntry = 2, kHalvxRcBusy = 12, kHalvxRcInvalid = 14;
constexpr uint16_t kHalvxFlagDone = 0x0001, kHalvxFlagComplete = 0x0002, kHalvxFlagError = 0x0004;
constexpr uint16_t kHalvxFlagBuffer = 0x1000;
constexpr uint32_t kHalvxBusyMs = 50;
// A command that announces a longer buffer is answered with kHalvxRcInvalid, and nothing is read
// from guest memory for it.
constexpr uint32_t kHalvxMaxBuffer = 4096;
// These are word numbers, while the read and update commands carry byte offsets: word 0x38 sits at
// byte 0x70.
constexpr uint32_t kHalvxReadOnlyFirst = 0x38, kHalvxReadOnlyLast = 0x3D;
constexpr uint32_t kHalvxChecksumWord = 0x3F, kHalvxVpdPointer = 0x2F, kHalvxAltPointer = 0x3E;
constexpr uint32_t kHalvxAreaWords = 512;
constexpr uint32_t kHalvxPfResetBusyReads = 2, kHalvxResetBusyReads = 3;

// The descriptor as the model reads it.
struct HalvxDesc {
    // Decoded copies of the first eight bytes. The raw descriptor stays in Bytes, and parameters
    // are read and changed there.
    uint16_t Flags, Opcode, DataLength, ReturnValue;
    uint8_t Bytes[32];
    static HalvxDesc From(const uint8_t* b) {
        HalvxDesc d{};
        std::memcpy(d.Bytes, b, 32);
        d.Flags = static_cast<uint16_t>(b[0] | b[1] << 8);
        d.Opcode = static_cast<uint16_t>(b[2] | b[3] << 8);
        d.DataLength = static_cast<uint16_t>(b[4] | b[5] << 8);
        d.ReturnValue = static_cast<uint16_t>(b[6] | b[7] << 8);
        return d;
    }
    // Starts from the raw bytes and lays flags, data length and return value over them. Opcode is
    // not written, so the slot keeps the opcode it came with even if that field is changed.
    void To(uint8_t* b) {
        std::memcpy(b, Bytes, 32);
        b[0] = static_cast<uint8_t>(Flags);
        b[1] = static_cast<uint8_t>(Flags >> 8);
        b[4] = static_cast<uint8_t>(DataLength);
        b[5] = static_cast<uint8_t>(DataLength >> 8);
        b[6] = static_cast<uint8_t>(ReturnValue);
        b[7] = static_cast<uint8_t>(ReturnValue >> 8);
    }
    // The top byte is widened to unsigned before the shift, because shifting a promoted int by 24
    // could reach the sign bit.
    uint32_t U32(int at) const {
        return static_cast<uint32_t>(Bytes[at] | Bytes[at + 1] << 8 | Bytes[at + 2] << 16) |
               static_cast<uint32_t>(Bytes[at + 3]) << 24;
    }
    uint16_t U16(int at) const { return static_cast<uint16_t>(Bytes[at] | Bytes[at + 1] << 8); }
    void Put32(int at, uint32_t v) {
        for (int i = 0; i < 4; ++i) Bytes[at + i] = static_cast<uint8_t>(v >> (8 * i));
    }
    void Put16(int at, uint16_t v) {
        Bytes[at] = static_cast<uint8_t>(v);
        Bytes[at + 1] = static_cast<uint8_t>(v >> 8);
    }
    // The high half of the guest address comes first, at 24, and the low half follows at 28.
    // Answers that put results at 24-31, as get version does, overwrite this address.
    uint64_t Buffer() const { return uint64_t{U32(24)} << 32 | U32(28); }
};

// NVM command parameters: module at 17, byte length at 18, byte offset at 20.
struct HalvxNvmArea {
    uint8_t Module;
    uint32_t Length, Offset;
};
HalvxNvmArea HalvxAreaOf(const HalvxDesc& d) { return {d.Bytes[17], d.U16(18), d.U32(20)}; }

// Progress is counted in reads, not in time. After a write with bit 0 set, reads one and two
// return it set; the third makes the count 3, which is above 2, so it clears the stored bit and
// already returns the cleared value.
uint32_t HalvxReadPfReset(EmuHalvxModel& m, EmuRegAt, uint32_t stored) {
    if ((stored & 1) != 0 && ++m.PfResetReads > kHalvxPfResetBusyReads) {
        m.Poke(halvxreg::kPfReset, stored & ~1u);
        return stored & ~1u;
    }
    return stored;
}
// Restarts the count, so that a second PF reset is again seen as busy for two reads.
void HalvxWritePfReset(EmuHalvxModel& m, EmuRegAt, uint32_t) { m.PfResetReads = 0; }

// The third read after a trigger still returns the busy bits but clears them for the fourth, and
// marks the reset done in kUld at the same moment. Reads of this register are what finish the
// reset: polling kUld alone does not move it on.
uint32_t HalvxReadResetStatus(EmuHalvxModel& m, EmuRegAt, uint32_t stored) {
    if ((stored & 3) != 0 && ++m.ResetStatusReads >= kHalvxResetBusyReads) {
        m.Poke(halvxreg::kResetStatus, stored & ~3u);
        m.Poke(halvxreg::kUld, m.Peek(halvxreg::kUld) | halvxreg::kUldDone);
    }
    return stored;
}
// Bits above the lowest three are ignored, and a write that leaves those three zero resets
// nothing.
void HalvxWriteTrigger(EmuHalvxModel& m, EmuRegAt, uint32_t value) {
    if ((value & 0x7) != 0) m.Reset(value & 0x7);
}
uint32_t HalvxReadDeadBeef(EmuHalvxModel&, EmuRegAt, uint32_t) { return 0xDEADBEEF; }
void HalvxWriteSendTail(EmuHalvxModel& m, EmuRegAt, uint32_t) { m.RunSendRing(); }

// Registers that need a hook or must refuse guest writes have a row here. The device side still
// changes the read-only ones, through Poke, as the reset does with kUld and kResetStatus.
constexpr EmuHalvxRegRow kHalvxRows[] = {
    {.Name = "ATQT", .Offset = halvxreg::kSend.Tail, .Write = HalvxWriteSendTail},
    {.Name = "PFGEN_CTRL", .Offset = halvxreg::kPfReset, .Read = HalvxReadPfReset, .Write = HalvxWritePfReset},
    {.Name = "GLNVM_ULD", .Offset = halvxreg::kUld, .Flags = kEmuRegReadOnly},
    {.Name = "GLNVM_GENS", .Offset = halvxreg::kGens, .Flags = kEmuRegReadOnly},
    {.Name = "GLNVM_FLA", .Offset = halvxreg::kFla, .Flags = kEmuRegReadOnly},
    {.Name = "GLGEN_RSTAT", .Offset = halvxreg::kResetStatus, .Flags = kEmuRegReadOnly, .Read = HalvxReadResetStatus},
    {.Name = "GLGEN_RTRIG", .Offset = halvxreg::kResetTrigger, .Flags = kEmuRegHookStores, .Write = HalvxWriteTrigger},
    {.Name = "PF_FUNC_RID", .Offset = halvxreg::kFunction, .Flags = kEmuRegReadOnly},
    {.Name = "DEADBEEF", .Offset = halvxreg::kDeadBeef, .Flags = kEmuRegReadOnly, .Read = HalvxReadDeadBeef},
};

// The image a fresh adapter holds.
void HalvxBuildImage(EmuHalvxModel& m, uint32_t words) {
    m.Adapter->Shadow.assign(words, 0);
    // Gives words distinct, predictable contents, cut to 16 bits: word 0x10 becomes 0x1010 +
    // 0x1000 = 0x2010.
    for (uint32_t i = 0; i < words; ++i) m.Adapter->Shadow[i] = static_cast<uint16_t>(i * 0x0101 + 0x1000);
    const struct {
        uint32_t word;
        uint16_t value;
    } fixed[] = {{0x15, 0xFAFA}, {0x16, 0x100}, {0x17, 0x200}, {0x18, 0x0102}, {0x29, 0x1003}, {0x2A, 0x2005},
                 {0x2D, 0x1234}, {0x2E, 0x8000}, {0x2F, 0x400}, {0x3E, 0x800}, {0x100, 6}, {0x101, 0x4731},
                 {0x102, 0x3233}, {0x103, 0x3435}, {0x104, 0x2D30}, {0x105, 0x3031}, {0x200 + 131, 0x0001},
                 {0x200 + 132, 0x0002}};
    // SetShadowWord drops words past the end. With size code 0 the image has 512 words
    // (0x000-0x1FF), so the entries at 0x283 and 0x284 are left out.
    for (const auto& f : fixed) m.SetShadowWord(f.word, f.value);
    m.SetShadowWord(kHalvxChecksumWord, m.ChecksumOfImage());
}

}  // namespace

// Stores each word low byte first, the order in which Load puts them together again.
EmuStoreRecord EmuHalvxAdapter::Record() {
    EmuStoreRecord record;
    std::vector<uint8_t>& bytes = record.Sections[kHalvxShadowSection];
    for (uint16_t w : Shadow) {
        bytes.push_back(static_cast<uint8_t>(w));
        bytes.push_back(static_cast<uint8_t>(w >> 8));
    }
    return record;
}

// Shadow must already have its final size, since the record is measured against it: 4,096 words
// need exactly 8,192 bytes. The check comes before the first assignment, so a refused record
// changes no word.
bool EmuHalvxAdapter::Load(EmuStoreRecord record) {
    auto found = record.Sections.find(kHalvxShadowSection);
    if (found == record.Sections.end() || found->second.size() != Shadow.size() * 2)
        return RefuseRecord("does not fit this adapter (shadow RAM size)");
    for (size_t i = 0; i < Shadow.size(); ++i)
        Shadow[i] = static_cast<uint16_t>(found->second[2 * i] | found->second[2 * i + 1] << 8);
    return true;
}

// Built on the first call and shared by all models, which is why the hooks receive the model as an
// argument instead of holding one.
const EmuRegIndex<EmuHalvxModel>& EmuHalvxModel::RegisterIndex() {
    static const EmuRegIndex<EmuHalvxModel> index{std::span<const EmuHalvxRegRow>(kHalvxRows)};
    return index;
}

EmuHalvxModel::EmuHalvxModel(EmuHost& host, EmuPciFunction& function) : Host_(host), Pci_(function) {
    const EmuFunctionDesc& d = function.Desc;
    EmuReadFaultKeys(d, Faults);
    ResourceBusy = EmuReadFaultKnob(d, "resource_busy", {"busy"});
    EventMissing = EmuReadFaultKnob(d, "event_missing", {"missing"});
    const auto size_code = static_cast<uint32_t>(d.GetNumber("sr_size", 3, 7));
    const bool blank = d.GetFlag("blank", false);
    Regs_.Poke(halvxreg::kGens, halvxreg::kSrSize.With(0, size_code));
    Regs_.Poke(halvxreg::kFla, blank ? 0 : halvxreg::kFlaNotBlank);
    Regs_.Poke(halvxreg::kUld, halvxreg::kUldDone);
    Regs_.Poke(halvxreg::kResetControl, 1);
    Regs_.Poke(halvxreg::kFunction, d.Function & 7);
    // Has to follow the pokes above, so that their values belong to the state PowerReset goes back
    // to.
    Regs_.KeepAsPowerOn();
    Adapter = std::make_shared<EmuHalvxAdapter>();
    // The same code reported in kGens sizes the image, so the two agree: code 3 gives 512 << 3 =
    // 4,096 words.
    const uint32_t words = 512u << size_code;
    // The image is built before the store is read, because Load compares the record's size with
    // it. If no record is loaded, this image is what the adapter holds.
    HalvxBuildImage(*this, words);
    Adapter->Store = std::make_unique<EmuAdapterStore>(host, "halvx", d.Segment, d.Bus, d.Device);
    EmuStoreRecord record;
    if (Adapter->Store->Load(&record) == EmuAdapterStore::LoadResult::Loaded && !Adapter->Load(std::move(record)))
        HalvxBuildImage(*this, words);
    std::vector<int> memory;
    for (const EmuBar& bar : Pci_.Bars)
        if (bar.Kind != EmuBarKind::Io) memory.push_back(bar.Index);
    std::sort(memory.begin(), memory.end());
    // The memory BAR with the lowest index becomes the register window. Without one, RegisterBar_
    // stays -1 and every register read answers all ones.
    if (!memory.empty()) RegisterBar_ = memory[0];
}

void RegisterHalvxDeviceModel(EmuPciBus& bus) {
    bus.RegisterModelFactory("halvx", [](EmuHost& host, EmuPciFunction& function) -> std::unique_ptr<EmuDeviceModel> {
        return std::make_unique<EmuHalvxModel>(host, function);
    });
}

// Replacing SendRing also ends a hang left by an unanswered command. The shadow RAM, the fault
// knobs and the recorded opcodes are kept.
void EmuHalvxModel::PowerReset() {
    Regs_.PowerOn();
    SendRing = {};
    ResourceHeld = false;
}

// Computes the value that brings the 16-bit sum of the covered words to 0xBABA. The subtraction
// wraps: a sum of 0xC000 gives 0xFABA, and 0xC000 + 0xFABA is 0xBABA in 16 bits. Word 0x3F itself
// is skipped, so the result does not depend on the checksum now stored.
uint16_t EmuHalvxModel::ChecksumOfImage() const {
    // The areas are located through the current image, so an update that changes a pointer word
    // also changes which words are summed.
    const uint32_t vpd = ShadowWord(kHalvxVpdPointer), alt = ShadowWord(kHalvxAltPointer);
    uint16_t sum = 0;
    for (uint32_t i = 0; i < Adapter->Shadow.size(); ++i) {
        if (i == kHalvxChecksumWord || (i >= vpd && i < vpd + kHalvxAreaWords) || (i >= alt && i < alt + kHalvxAreaWords))
            continue;
        sum = static_cast<uint16_t>(sum + Adapter->Shadow[i]);
    }
    return static_cast<uint16_t>(0xBABA - sum);
}

// Every trigger value has the same effect. The driver must program both queues again afterwards,
// as their base, length, head and tail are now zero.
void EmuHalvxModel::Reset(uint32_t /*trigger*/) {
    ++Resets;
    for (const EmuRingRegisters& r : {halvxreg::kSend, halvxreg::kReceive})
        for (uint32_t reg : {r.Head, r.Tail, r.Length, r.BaseHigh, r.BaseLow}) Regs_.Poke(reg, 0);
    SendRing = {};
    ResourceHeld = false;
    // The count starts over with each trigger, so a reset started during another one is busy for
    // its full three reads.
    ResetStatusReads = 0;
    Regs_.Poke(halvxreg::kResetStatus, 1);
    Regs_.Poke(halvxreg::kUld, 0);
}

// Fills the entry at the receive head, which the driver armed beforehand, and moves the head on.
// Nothing is queued for later: when this returns false, the event is gone unless the caller posts
// it again.
bool EmuHalvxModel::PostEvent(const uint8_t (&descriptor)[32]) {
    const uint32_t length = Peek(halvxreg::kReceive.Length);
    const uint32_t count = halvxreg::kLengthCount.Get(length);
    if ((length & halvxreg::kLengthEnable) == 0 || count == 0) return false;
    const uint32_t head = Peek(halvxreg::kReceive.Head), tail = Peek(halvxreg::kReceive.Tail);
    // Equal head and tail mean that no entry is armed. Indexes outside the ring are refused before
    // a slot address is formed from them.
    if (head >= count || tail >= count || head == tail) return false;
    const uint64_t slot = EmuRingBase(Peek(halvxreg::kReceive.BaseHigh), Peek(halvxreg::kReceive.BaseLow)) + head * 32ull;
    uint8_t armed[32];
    // The armed entry is needed for its buffer flag and address, which the event hands back to the
    // driver. Bytes 24-31 of the event passed in are therefore lost.
    if (!Host_.PhysRead(slot, armed, sizeof(armed))) return false;
    HalvxDesc d = HalvxDesc::From(descriptor);
    const HalvxDesc a = HalvxDesc::From(armed);
    d.Flags = static_cast<uint16_t>(kHalvxFlagDone | kHalvxFlagComplete | (a.Flags & kHalvxFlagBuffer) |
                                    (d.ReturnValue != kHalvxRcOk ? kHalvxFlagError : 0));
    d.DataLength = 0;
    d.Put32(24, a.U32(24));
    d.Put32(28, a.U32(28));
    uint8_t bytes[32];
    d.To(bytes);
    Host_.PhysWrite(slot, bytes, sizeof(bytes));
    // The head moves only after the descriptor is written, so a driver watching it finds the event
    // in place. It wraps at the end: with 32 entries, 31 is followed by 0.
    Regs_.Poke(halvxreg::kReceive.Head, (head + 1) % count);
    ++EventsPosted;
    return true;
}

// Called on each send tail write. While the queue is disabled or hung it does nothing, and a hang
// lasts until Reset or PowerReset replaces SendRing.
void EmuHalvxModel::RunSendRing() {
    const uint32_t length = Peek(halvxreg::kSend.Length);
    if ((length & halvxreg::kLengthEnable) == 0 || SendRing.Hung) return;
    EmuWalkSendRing(
        halvxreg::kLengthCount.Get(length), Peek(halvxreg::kSend.Head), Peek(halvxreg::kSend.Tail),
        EmuRingBase(Peek(halvxreg::kSend.BaseHigh), Peek(halvxreg::kSend.BaseLow)),
        [this](uint64_t slot) {
            uint8_t bytes[32];
            if (!Host_.PhysRead(slot, bytes, sizeof(bytes))) return false;
            HalvxDesc d = HalvxDesc::From(bytes);
            // Recorded before a fault is applied, so a command that is never answered appears here
            // too. Opcodes and Flags grow together and share their indexes.
            Opcodes.push_back(d.Opcode);
            Flags.push_back(d.Flags);
            bool answered = true;
            uint16_t rc = kHalvxRcOk;
            // An injected return code skips the command's work below, but the descriptor is still
            // completed with that code.
            const bool faulted = EmuFaultEndsCommand(EmuTakeFault(Faults, d.Opcode), answered, rc);
            if (!answered) {
                SendRing.Hung = true;
                // Leaves the slot as the driver wrote it, without the done flag.
                return false;
            }
            const uint32_t capacity = (d.Flags & kHalvxFlagBuffer) ? d.DataLength : 0;
            // Guest data is fetched for reads as well. A read shorter than its buffer thus writes
            // the remaining bytes back as they were.
            std::vector<uint8_t> buffer(std::min(capacity, kHalvxMaxBuffer));
            if (capacity > kHalvxMaxBuffer || (!buffer.empty() && !Host_.PhysRead(d.Buffer(), buffer.data(), buffer.size())))
                rc = kHalvxRcInvalid;
            bool returns_data = false;
            bool post_completion = false;
            if (!faulted && rc == kHalvxRcOk) {
                switch (d.Opcode) {
                    case kHalvxOpVersion:
                        d.Put32(20, 0x1234);
                        d.Bytes[25] = 1;
                        d.Bytes[26] = 2;
                        d.Bytes[28] = 0;
                        d.Bytes[29] = 1;
                        d.Bytes[30] = 5;
                        d.Bytes[31] = 0;
                        break;
                    case kHalvxOpDriverVersion:
                    case kHalvxOpShutdown:
                    case kHalvxOpErase:
                    case kHalvxOpCfgWrite:
                        break;
                    case kHalvxOpCfgRead:
                        d.Put16(18, 0);
                        break;
                    case kHalvxOpRequest:
                        if (d.U16(16) != 1) {
                            rc = kHalvxRcInvalid;
                        } else if (ResourceBusy.Take() >= 0) {
                            rc = kHalvxRcBusy;
                            d.Put32(20, kHalvxBusyMs);
                        } else {
                            ResourceHeld = true;
                            d.Put32(20, 180000);
                        }
                        break;
                    case kHalvxOpRelease:
                        ResourceHeld = false;
                        break;
                    case kHalvxOpRead:
                    case kHalvxOpUpdate: {
                        const HalvxNvmArea area = HalvxAreaOf(d);
                        // The sum is 64-bit because a 32-bit one could wrap: offset 0xFFFFFFFE
                        // plus length 4 would become 2 and pass the size check.
                        const uint64_t end = uint64_t{area.Offset} + area.Length;
                        if (area.Module != 0 || (area.Offset & 1) || (area.Length & 1) || area.Length > buffer.size() ||
                            end > Adapter->Shadow.size() * 2) {
                            rc = kHalvxRcInvalid;
                            break;
                        }
                        const uint32_t first = area.Offset / 2, words = area.Length / 2;
                        if (d.Opcode == kHalvxOpRead) {
                            for (uint32_t i = 0; i < words; ++i) {
                                buffer[2 * i] = static_cast<uint8_t>(ShadowWord(first + i));
                                buffer[2 * i + 1] = static_cast<uint8_t>(ShadowWord(first + i) >> 8);
                            }
                            returns_data = true;
                            break;
                        }
                        // The whole range is checked before any word is changed. An update of 4
                        // bytes at 0x6E covers words 0x37 and 0x38; since 0x38 is read-only, word
                        // 0x37 stays unchanged as well.
                        for (uint32_t i = 0; i < words; ++i)
                            if (first + i >= kHalvxReadOnlyFirst && first + i <= kHalvxReadOnlyLast) rc = kHalvxRcPerm;
                        if (rc != kHalvxRcOk) break;
                        // The claim comes before the change to the shadow RAM, so a failed claim
                        // answers busy with the image untouched.
                        if (Adapter->ClaimForChange() != EmuHalvxAdapter::kStoreCodes.Ok) {
                            rc = kHalvxRcBusy;
                            break;
                        }
                        for (uint32_t i = 0; i < words; ++i)
                            SetShadowWord(first + i, static_cast<uint16_t>(buffer[2 * i] | buffer[2 * i + 1] << 8));
                        Adapter->Pending = true;
                        // The commit's own code becomes the return value, and only a commit that
                        // succeeds leads to a completion event.
                        rc = Adapter->Commit();
                        post_completion = rc == kHalvxRcOk;
                        break;
                    }
                    case kHalvxOpChecksum:
                        // A mismatch is reported in the parameter, not as a failed command.
                        // Updates do not adjust word 0x3F, so after changing a covered word the
                        // driver has to write a matching checksum itself.
                        d.Put16(18, ShadowWord(kHalvxChecksumWord) == ChecksumOfImage() ? 0xBABA : 0);
                        break;
                    default:
                        rc = kHalvxRcNoEntry;
                        break;
                }
            }
            if (returns_data && rc == kHalvxRcOk) EmuWriteGuestBuffer(Host_, d.Buffer(), capacity, buffer);
            d.ReturnValue = rc;
            d.Flags = static_cast<uint16_t>(d.Flags | kHalvxFlagDone | kHalvxFlagComplete |
                                            (rc != kHalvxRcOk ? kHalvxFlagError : 0));
            d.To(bytes);
            Host_.PhysWrite(slot, bytes, sizeof(bytes));
            // The event follows the written answer, so the command is already complete when it
            // arrives. The knob counts successful updates only, and a full or disabled receive
            // queue drops the event without affecting the command.
            if (post_completion && EventMissing.Take() < 0) {
                HalvxDesc event = HalvxDesc::From(bytes);
                event.Flags = 0;
                event.ReturnValue = kHalvxRcOk;
                uint8_t raw[32];
                event.To(raw);
                PostEvent(raw);
            }
            return true;
        },
        [this](uint32_t head) { Regs_.Poke(halvxreg::kSend.Head, head); });
}

uint32_t EmuHalvxModel::ReadDword(uint32_t offset) { return EmuRegRead(*this, RegisterIndex(), Regs_, offset); }

void EmuHalvxModel::WriteDword(uint32_t offset, uint32_t value) {
    EmuRegWrite(*this, RegisterIndex(), Regs_, offset, value);
}

// An access must lie wholly inside the window: 4 bytes at 0x7FFFFE are answered with all ones. A
// narrow read goes through the full dword and its hook, so it counts as a read for the reset
// registers.
uint32_t EmuHalvxModel::ReadRegister(int bar, uint64_t offset, int width) {
    if (bar < 0 || bar != RegisterBar_ || offset + static_cast<uint64_t>(width) > halvxreg::kWindowBytes)
        return EmuWidthMask(width);
    return EmuNarrowRead(ReadDword(EmuDwordOf(offset)), offset, width);
}

void EmuHalvxModel::WriteRegister(int bar, uint64_t offset, int width, uint32_t value) {
    if (bar < 0 || bar != RegisterBar_ || offset + static_cast<uint64_t>(width) > halvxreg::kWindowBytes) return;
    const uint32_t dword = EmuDwordOf(offset);
    // The untouched bytes come from Peek rather than ReadDword, so a narrow write does not run a
    // read hook and advance a reset counter.
    WriteDword(dword, EmuNarrowWrite(Peek(dword), offset, width, value));
}

}  // namespace emu
