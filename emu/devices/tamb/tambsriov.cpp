// The gigabit model's virtual functions on the bus, their register windows and the PF's indirect VF
// register access (tambsriov.h).
#include "devices/tamb/tambsriov.h"

#include <algorithm>
#include <string>

#include "devices/emuring.h"
#include "devices/emusriov.h"
#include "devices/tamb/tambdata.h"
#include "devices/tamb/tambdesc.h"
#include "devices/tamb/tambmodel.h"
#include "emupci.h"
#include "kopdeviceids.h"

namespace emu {

namespace {

constexpr uint32_t kTambSriovZaltuMacType = 32, kTambSriovZaltuVfMacType = 40;
constexpr uint32_t kTambSriovMinimumBar = 0x4000, kTambSriovPageUnit = 4096;

// The field is an offset inside the capability, so callers must know that SriovCapability is not
// 0.
uint32_t TambSriovField(const EmuPciFunction& f, uint32_t field, int width) {
    return f.Read(f.SriovCapability + field, width);
}

// The VF device ID: the capability's when the line gave one, else the table's zaltu VF row.
uint16_t TambSriovVfDevice(const EmuPciFunction& f) {
    if (const uint32_t given = TambSriovField(f, kSriovVfDevice, 2); given != 0) return static_cast<uint16_t>(given);
    for (const KOP_DEVICE_ID_ROW& row : Global_KopDeviceIdTable)
        if (row.Module == 0 && row.MellMacType == kTambSriovZaltuVfMacType) return row.DeviceId;
    return 0;
}

uint64_t TambSriovVfBarSize(const EmuPciFunction& f) {
    // A page size field of 1 gives 4096, so the 0x4000 minimum wins; 16 gives 0x10000. The product
    // is taken in 64 bits, so a large field cannot wrap.
    return std::max<uint64_t>(kTambSriovMinimumBar, uint64_t{TambSriovField(f, tambsriov::kSystemPageSize, 4)} * kTambSriovPageUnit);
}

// A VF BAR line value ("mem32:ADDRESS:SIZE"), or empty when the address is 0, unaligned or too high.
std::string TambSriovBarText(uint64_t address, uint64_t size) {
    // The size is at least 0x4000, so the modulo never divides by zero. A BAR may end exactly at 4
    // GiB: 0xFFFFC000 with size 0x4000 passes.
    if (address == 0 || address % size != 0 || address + size > 0x100000000ULL) return {};
    return "mem32:" + EmuMachineHex(address) + ":" + EmuMachineHex(size);
}

bool TambSriovOverlaps(uint64_t base, uint64_t size, uint64_t other, uint64_t other_size) {
    // Both ranges exclude their end, so 0x10000 with size 0x4000 does not overlap a range starting
    // at 0x14000.
    return base < other + other_size && other < base + size;
}

// Undoes TambSriovAddVfs in reverse: the VFs leave the bus before the PF's window is mapped again
// over addresses their BARs covered. With no VFs and no taken window it changes nothing.
void TambSriovRemoveVfs(EmuTambModel& pf) {
    EmuTambSriovState& s = *pf.Sriov;
    EmuPciBus& bus = pf.Host().Component<EmuPciBus>();
    for (uint32_t packed : s.VfLocations) bus.RemoveFunction(EmuPciLocation::FromPacked(packed));
    s.VfLocations.clear();
    if (s.TakenWindow == 0) return;
    // The PF's window comes back, reaching its model again.
    const EmuPciLocation where = pf.Pci().Location;
    const int bar = s.TakenBar;
    // The handlers keep the PF's location instead of a model pointer and look the function up on
    // each access. Once it is gone or unpowered, reads give all ones and writes are lost. The bus
    // is held by reference and must outlive the region.
    auto model_of = [&bus, where]() -> EmuDeviceModel* {
        EmuPciFunction* fn = bus.Find(where);
        return fn != nullptr && fn->Powered ? fn->Model.get() : nullptr;
    };
    // The BAR is found by its index, and its present address and size are used for the region.
    const auto taken = std::find_if(pf.Pci().Bars.begin(), pf.Pci().Bars.end(),
                                    [&](const EmuBar& b) { return b.Index == bar; });
    if (taken != pf.Pci().Bars.end()) {
        pf.Host().AddDeviceRegion(
            taken->Address, taken->Size,
            [model_of, bar](uint64_t offset, int width) {
                EmuDeviceModel* model = model_of();
                return model != nullptr ? model->ReadRegister(bar, offset, width) : EmuWidthMask(width);
            },
            [model_of, bar](uint64_t offset, int width, uint32_t value) {
                if (EmuDeviceModel* model = model_of()) model->WriteRegister(bar, offset, width, value);
            });
    }
    // TambSriovConfigWritten takes a nonzero TakenWindow as a sign that the VFs are still present,
    // so it must be cleared here.
    s.TakenWindow = 0;
    s.TakenBar = -1;
}

void TambSriovAddVfs(EmuTambModel& pf) {
    EmuTambSriovState& s = *pf.Sriov;
    EmuPciFunction& f = pf.Pci();
    const uint16_t device = TambSriovVfDevice(f);
    // Nothing has been taken or added yet, so a later control write with the enable bit still set
    // tries again.
    if (device == 0) return;
    // NumVFs is whatever software wrote, so it is capped: 16 requested with a TotalVFs of 7 gives
    // 7.
    const uint32_t count = std::min({TambSriovField(f, kSriovNumVfs, 2), TambSriovField(f, kSriovTotalVfs, 2), tambsriov::kMaxVfs});
    const uint64_t size = TambSriovVfBarSize(f);
    // The low four bits of a memory BAR are attributes, not address: 0xF000000C places the window
    // at 0xF0000000.
    const uint64_t bar0 = TambSriovField(f, tambsriov::kVfBar0, 4) & ~uint64_t{0xF};
    const uint64_t bar3 = TambSriovField(f, tambsriov::kVfBar3, 4) & ~uint64_t{0xF};
    // A PF window under the VFs' BARs leaves the host while they are there.
    for (const EmuBar& bar : f.Bars) {
        // An empty range lying inside a PF window would still satisfy the overlap test, so a count
        // of 0 is ruled out here.
        if (bar.Kind == EmuBarKind::Io || bar.Address == 0 || count == 0) continue;
        // VF BAR 3 windows are two sizes apart, so four VFs of size 0x4000 span 0x10000 from bar0
        // and 0x20000 from bar3.
        if (TambSriovOverlaps(bar.Address, bar.Size, bar0, count * size) ||
            TambSriovOverlaps(bar.Address, bar.Size, bar3, 2 * count * size)) {
            // This has to come before the VFs are added, because their windows use the same
            // addresses.
            pf.Host().RemoveRegion(bar.Address);
            s.TakenWindow = bar.Address;
            s.TakenBar = bar.Index;
            break;
        }
    }
    EmuPciBus& bus = pf.Host().Component<EmuPciBus>();
    const uint32_t own = f.Location.Packed();
    for (uint32_t i = 0; i < count; ++i) {
        const EmuPciLocation where = EmuPciLocation::FromPacked(EmuSriovVfLocation(f, i));
        // A location a function of the machine already holds gets no VF.
        if (where.Packed() == own || bus.Find(where) != nullptr) continue;
        EmuFunctionDesc desc = EmuVfFunctionDesc(f, where, i, device, "tamb_vf");
        desc.Options["vf_index"] = std::to_string(i);
        // For VF 2 with size 0x4000, BAR 0 lies at bar0 + 0x8000 and BAR 3 at bar3 + 0x10000. An
        // empty text leaves the option out, and the VF is still added without that BAR.
        if (std::string text = TambSriovBarText(bar0 + i * size, size); !text.empty()) desc.Options["bar0"] = text;
        if (std::string text = TambSriovBarText(bar3 + 2 * i * size, size); !text.empty()) desc.Options["bar3"] = text;
        bus.AddFunction(desc);
        s.VfLocations.push_back(where.Packed());
    }
}

// Software's writes of the VF BARs (the bus keeps them read-only).
void TambSriovVfBarsWritten(EmuTambModel& pf, uint32_t offset, int width, uint32_t value) {
    EmuPciFunction& f = pf.Pci();
    const uint32_t first = f.SriovCapability + tambsriov::kVfBar0, end = f.SriovCapability + tambsriov::kVfBarsEnd;
    // Goes byte by byte because a write may be narrow or straddle the edge of the BAR range: four
    // bytes starting two below the first BAR store only value bits 16 to 31, at the BAR's first
    // two bytes.
    for (int i = 0; i < width; ++i) {
        const uint32_t at = offset + static_cast<uint32_t>(i);
        if (at >= first && at < end) EmuPciBus::Poke(f, at, 1, (value >> (8 * i)) & 0xFF);
    }
}

// The VF register 0x5B88 names; null when the access is off or the VF is not there.
EmuTambVfModel* TambSriovIndirectTarget(EmuTambModel& pf, uint32_t* offset) {
    const uint32_t address = pf.Peek(tambsriov::kPfIndirectAddress);
    // With the enable bit set, 0x80022800 names register 0x2800 of VF 2. The two low offset bits
    // are dropped, so the access is to a whole dword.
    if (!tambsriov::kIndirectEnable.Get(address)) return nullptr;
    *offset = tambsriov::kIndirectOffset.Get(address) & ~3u;
    // Offsets from 0x4000 up give null as well, so the data register then reads 0 and loses
    // writes.
    return *offset < tambsriov::kVfWindowBytes ? TambVfOf(pf, tambsriov::kIndirectVf.Get(address)) : nullptr;
}

constexpr EmuTambRegRow kTambSriovRows[] = {
    {.Name = "indirect VF register address", .Offset = tambsriov::kPfIndirectAddress},
    {.Name = "indirect VF register data",
     .Offset = tambsriov::kPfIndirectData,
     .Flags = kEmuRegHookStores,
     .Read =
         [](EmuTambModel& pf, EmuRegAt, uint32_t) {
             uint32_t offset = 0;
             EmuTambVfModel* vf = TambSriovIndirectTarget(pf, &offset);
             return vf != nullptr ? vf->ReadDword(offset) : 0u;
         },
     .Write =
         [](EmuTambModel& pf, EmuRegAt, uint32_t value) {
             uint32_t offset = 0;
             // Going through WriteDword keeps the side effects: a reset or a tail write done this
             // way acts as it does in the VF's own window.
             if (EmuTambVfModel* vf = TambSriovIndirectTarget(pf, &offset)) vf->WriteDword(offset, value);
         }},
};

}  // namespace

EmuTambRegRows TambSriovRegisterRows() { return kTambSriovRows; }

// Must be called after the bus has stored the write, since the enable bit is read back from
// configuration space and not taken from value. The VF BARs, which the bus does not store, are put
// in first so that TambSriovAddVfs reads the new addresses.
void TambSriovConfigWritten(EmuTambModel& pf, uint32_t offset, int width, uint32_t value) {
    EmuPciFunction& f = pf.Pci();
    if (f.SriovCapability == 0 || pf.Personality().MacType != kTambSriovZaltuMacType) return;
    if (!pf.Sriov) pf.Sriov = std::make_unique<EmuTambSriovState>();
    TambSriovVfBarsWritten(pf, offset, width, value);
    const uint32_t control = f.SriovCapability + kSriovControl;
    // Goes on only when the write covers the control register's low byte, which holds the enable
    // bit. With control at 0x168, a four-byte write there passes and a two-byte write at 0x16A
    // does not.
    if (offset > control || offset + static_cast<uint32_t>(width) <= control) return;
    const bool enable = (TambSriovField(f, kSriovControl, 1) & kSriovVfEnable) != 0;
    const bool present = !pf.Sriov->VfLocations.empty() || pf.Sriov->TakenWindow != 0;
    // Rewriting the same enable state must not rebuild the VFs, which would lose their registers.
    // Past this point an enable finds nothing to remove, so the removal below does work only on a
    // disable.
    if (enable == present) return;
    TambSriovRemoveVfs(pf);
    if (enable) {
        ++pf.Sriov->Enables;
        TambSriovAddVfs(pf);
    } else {
        ++pf.Sriov->Disables;
    }
}

EmuTambVfModel* TambVfAt(EmuHost& host, uint32_t packed) {
    EmuPciFunction* fn = host.Component<EmuPciBus>().FindPacked(packed);
    // The location may hold a function with another model; the cast then gives null, as for an
    // empty location.
    return fn != nullptr ? dynamic_cast<EmuTambVfModel*>(fn->Model.get()) : nullptr;
}

EmuTambVfModel* TambVfOf(EmuTambModel& pf, uint32_t index) {
    if (!pf.Sriov || index >= pf.Sriov->VfLocations.size()) return nullptr;
    return TambVfAt(pf.Host(), pf.Sriov->VfLocations[index]);
}

// ---- the VF's window ----

EmuTambVfModel::EmuTambVfModel(EmuHost& host, uint32_t parent, uint32_t index)
    : ParentLocation(parent), Index(index), Host_(host) {
    Mailbox = TambVfMailboxHook();
    // The registers as they stand here are what a CTRL reset returns the window to.
    Regs_.KeepAsPowerOn();
}

EmuTambVfModel::~EmuTambVfModel() = default;

// Looked up on each call because the PF can leave the bus before its VF; callers have to handle
// null.
EmuTambModel* EmuTambVfModel::Parent() {
    EmuPciFunction* fn = Host_.Component<EmuPciBus>().FindPacked(ParentLocation);
    return fn != nullptr ? dynamic_cast<EmuTambModel*>(fn->Model.get()) : nullptr;
}

uint32_t EmuTambVfModel::ReadDword(uint32_t offset) {
    // The end is exclusive: 0x083C is the last dword of mailbox memory. Without a mailbox these
    // offsets fall through to plain storage.
    if (Mailbox && (offset == tambsriov::kVfMailbox || (offset >= tambsriov::kVfMailboxMemory && offset < tambsriov::kVfMailboxMemoryEnd)))
        return Mailbox->Read(*this, offset);
    if (offset == tambsriov::kVfStatus) {
        EmuTambModel* pf = Parent();
        // Computed on each read, so a link change on the PF shows at once: a PF STATUS of 0x783
        // reads here as 0x83.
        return pf != nullptr ? pf->ReadDword(tambreg::kStatus) & tambsriov::kVfStatusFromPf : 0;
    }
    if (offset == tambsriov::kVfRxHead || offset == tambsriov::kVfTxHead) return TambDataVfHeadRead(*this, offset);
    return Regs_.Peek(offset);
}

void EmuTambVfModel::WriteDword(uint32_t offset, uint32_t value) {
    if (Mailbox && (offset == tambsriov::kVfMailbox || (offset >= tambsriov::kVfMailboxMemory && offset < tambsriov::kVfMailboxMemoryEnd))) {
        Mailbox->Write(*this, offset, value);
        return;
    }
    if (offset == tambsriov::kVfStatus) return;
    // The whole write is consumed by the reset and never stored, which is why bit 26 reads back
    // clear.
    if (offset == tambsriov::kVfCtrl && tambreg::kCtrlReset.Get(value)) {
        ++Resets;
        Regs_.PowerOn();
        Data.reset();
        // The events accumulate: VF 3 adds 0x8 and leaves the other VFs' bits set.
        if (EmuTambModel* pf = Parent()) pf->Regs().At(tambsriov::kPfVfResets) |= 1u << Index;
        return;
    }
    if (offset == tambsriov::kVfRxTail || offset == tambsriov::kVfTxTail) {
        TambDataVfTailWritten(*this, offset, value);
        return;
    }
    Regs_.Poke(offset, value);
}

uint32_t EmuTambVfModel::ReadRegister(int bar, uint64_t offset, int width) {
    // A VF BAR can be larger than the 16 KiB register window, so accesses past its end do occur;
    // they and BAR 3 accesses read all ones.
    if (bar != 0 || offset + static_cast<uint64_t>(width) > tambsriov::kVfWindowBytes) return EmuWidthMask(width);
    return EmuNarrowRead(ReadDword(EmuDwordOf(offset)), offset, width);
}

void EmuTambVfModel::WriteRegister(int bar, uint64_t offset, int width, uint32_t value) {
    if (bar != 0 || offset + static_cast<uint64_t>(width) > tambsriov::kVfWindowBytes) return;
    const uint32_t dword = EmuDwordOf(offset);
    // The bytes not written come from Peek and not ReadDword, so a narrow write sets off none of
    // the handling a head or mailbox read has.
    WriteDword(dword, EmuNarrowWrite(Peek(dword), offset, width, value));
}

void RegisterTambVfDeviceModel(EmuPciBus& bus) {
    bus.RegisterModelFactory("tamb_vf", [](EmuHost& host, EmuPciFunction& function) -> std::unique_ptr<EmuDeviceModel> {
        const EmuFunctionDesc& d = function.Desc;
        // The limit of 7 on vf_index keeps the reset event shift in WriteDword within eight bits.
        return std::make_unique<EmuTambVfModel>(host, static_cast<uint32_t>(d.GetNumber("vf_parent", 0xFFFFFFFF, 0xFFFFFFFF)),
                                                static_cast<uint32_t>(d.GetNumber("vf_index", 0, tambsriov::kMaxVfs - 1)));
    });
}

}  // namespace emu
