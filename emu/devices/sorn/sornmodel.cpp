/*
 * Models one function of the switch chip. Construction attaches it to the chip state its sibling
 * functions share, reads the line's keys and sets the power-on registers. Accesses then arrive by
 * BAR: the register window goes through one index of rows whose hooks may act on shared state, the
 * MSI-X table is plain bytes of this function, and the global window reaches the chip's registers,
 * with the SPI engine asked first. PowerReset leaves the chip's mailboxes and global registers
 * alone.
 */
#include "devices/sorn/sornmodel.h"

#include <algorithm>

#include "devices/emuring.h"
#include "devices/sorn/sorniov.h"
#include "devices/sorn/sornpf.h"
#include "emupci.h"
#include "kopdeviceids.h"

namespace emu {

namespace {

constexpr uint64_t kSornDefaultMac = 0x7A4E51000000ULL;
constexpr KOP_MAC_TYPE kSornVfMacType = 0x60002;

// The value comes from the PF's line but sits in the chip, so its VFs read it too.
uint32_t SornReadAltPlatform(EmuSornModel& model, EmuRegAt, uint32_t) { return model.Chip().AltPlatform; }

constexpr EmuSornRegRow kSornCoreRows[] = {
    {.Name = "GLOBAL_CONTROL", .Offset = sornreg::kGlobalControl, .Writable = ~sornreg::kGlobalEnabled.Mask()},
    // MAC_LOW and MAC_HIGH (0x0028, 0x0029) are plain stored words on a PF; a VF's are mailbox
    // memory: the mailbox rows (sornmbx.cpp) claim them and store them on a PF.
    {.Name = "ALT_PLATFORM", .Offset = sornreg::kAltPlatform, .Flags = kEmuRegReadOnly, .Read = SornReadAltPlatform},
};

}  // namespace

uint64_t SornLineMac(const EmuFunctionDesc& d) {
    // Bus, device and function fill separate bits, so the default differs between functions: bus
    // 3, device 2, function 1 gives 0x7A4E51000311.
    const uint64_t fallback = kSornDefaultMac + (uint64_t{d.Bus} << 8) + (d.Device << 3) + d.Function;
    return d.GetNumber("mac", fallback, 0xFFFFFFFFFFFFULL);
}

std::span<const EmuSornRegRow> SornCoreRegisterRows() { return kSornCoreRows; }

// Built once and shared by all models, so the rows must hold no state of a function; the hooks get
// the model instead.
const EmuRegIndex<EmuSornModel>& EmuSornModel::RegisterIndex() {
    static const EmuRegIndex<EmuSornModel> index{SornCoreRegisterRows(), SornMbxRegisterRows(),
                                                 SornLinkRegisterRows(), SornDmaRegisterRows(),
                                                 SornPfRegisterRows(),   SornIovRegisterRows(),
                                                 SornDiagRegisterRows()};
    return index;
}

EmuSornModel::EmuSornModel(EmuHost& host, EmuPciFunction& function) : Host_(host), Pci_(function) {
    const EmuFunctionDesc& d = function.Desc;
    const auto device_id = static_cast<uint16_t>(function.PowerOn[2] | function.PowerOn[3] << 8);
    const KOP_DEVICE_ID_ROW* row = KopFindDeviceIdRow(KOP_MAKER_VENDOR_ID, device_id);
    if (row == nullptr || row->Module != 6) d.Refuse("device: not a switch-chip device ID of the device-ID table");
    Vf_ = row != nullptr && row->MacType == kSornVfMacType;
    auto& chips = host.Component<EmuSornChips>();
    if (Vf_) {
        Chip_ = chips.ForVf(d);
        VfIndex_ = static_cast<uint32_t>(d.GetNumber("vf_index", 0, 63));
        EmuSornVfWindowConfigure(*this, d);
    } else {
        Chip_ = chips.ForPf(d);
        Chip_->Pf = this;
        Chip_->AltPlatform = static_cast<uint32_t>(d.GetNumber("alt_platform", 0, 0xFFFFFFFF));
        EmuSornSpiConfigure(*this, d);
    }
    Vpd_ = std::make_unique<EmuSornVpd>(host, function);
    // Uses Vf_ and Chip_, so it must come after the branch above.
    EmuSornMbxConfigure(*this, d);
    EmuSornLinkConfigure(*this, d);
    EmuSornPfConfigure(*this, d);
    EmuSornDiagConfigure(*this, d);

    const uint64_t mac = SornLineMac(d);
    const auto byte = [mac](int i) { return static_cast<uint32_t>(mac >> (8 * (5 - i))) & 0xFF; };
    const bool global = d.GetFlag("global_window", !Vf_);
    // Resets go first, or they could overwrite the pokes below; KeepAsPowerOn goes last so that
    // PowerReset brings those values back.
    EmuRegApplyResets(RegisterIndex(), Regs_);
    Regs_.Poke(sornreg::kGlobalControl, sornreg::kGlobalEnabled.With(0, global ? 1 : 0));
    // For 0x7A4E51000311 this word is 0x7A4E51FF and the low one 0xFF000311.
    Regs_.Poke(sornreg::kMacHigh, byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | 0xFF);
    Regs_.Poke(sornreg::kMacLow, 0xFF000000u | byte(3) << 16 | byte(4) << 8 | byte(5));
    Regs_.KeepAsPowerOn();
    RegisterBar_ = MemoryBar(0);
    MsixBar_ = MemoryBar(1);
    GlobalBar_ = MemoryBar(2);
    if (!Vf_) SornDmaAttach(*this, function);
}

EmuSornModel::~EmuSornModel() {
    // Another PF model may have taken the chip's pointer since, so only its current holder clears
    // it.
    if (Chip_ && Chip_->Pf == this) Chip_->Pf = nullptr;
}

void RegisterSornDeviceModel(EmuPciBus& bus) {
    bus.RegisterModelFactory("sorn", [](EmuHost& host, EmuPciFunction& function) -> std::unique_ptr<EmuDeviceModel> {
        return std::make_unique<EmuSornModel>(host, function);
    });
}

// Counts BARs in index order and leaves out I/O BARs: with memory BARs 0, 2 and 4, ordinal 2 is
// BAR 4. Too few give -1, which matches no access because ReadRegister and WriteRegister turn
// negative BARs away first.
int EmuSornModel::MemoryBar(int ordinal) const {
    std::vector<int> memory;
    for (const EmuBar& bar : Pci_.Bars)
        if (bar.Kind != EmuBarKind::Io) memory.push_back(bar.Index);
    std::sort(memory.begin(), memory.end());
    return ordinal < static_cast<int>(memory.size()) ? memory[static_cast<size_t>(ordinal)] : -1;
}

void EmuSornModel::PowerReset() {
    Regs_.PowerOn();
    // An empty table reads as zeros until the next write.
    Msix_.clear();
    Vpd_->Reset();
    if (Vf_) Chip_->VfWindows[VfIndex_].ResetStuck = false;
    // The constructor attaches DMA on a PF only, hence the test.
    if (Dma) {
        Dma->StopReads = {};
        Dma->HeadAtRead.clear();
    }
}

uint32_t EmuSornModel::ReadDword(uint32_t offset) {
    static const EmuRegIndex<EmuSornModel>& index = RegisterIndex();
    uint32_t value = 0;
    // The VF window gets the first say; what it does not claim goes through the row index.
    if (Vf_ && EmuSornVfWindowRead(*this, offset, &value)) return value;  // the VF window (sornvfwin.h)
    uint32_t element = 0;
    const EmuSornRegRow* row = Found_.Find(index, offset, element);
    return EmuRegReadRow(*this, row, element, Regs_, offset);
}

void EmuSornModel::WriteDword(uint32_t offset, uint32_t value) {
    static const EmuRegIndex<EmuSornModel>& index = RegisterIndex();
    if (Vf_ && EmuSornVfWindowWrite(*this, offset, value)) return;
    uint32_t element = 0;
    const EmuSornRegRow* row = Found_.Find(index, offset, element);
    EmuRegWriteRow(*this, row, element, Regs_, offset, value);
}

uint32_t EmuSornModel::ReadRegister(int bar, uint64_t offset, int width) {
    if (bar < 0) return EmuWidthMask(width);
    if (bar == RegisterBar_) {
        // An access that runs past the window answers all ones and touches neither the counter nor
        // the hook.
        if (offset + static_cast<uint64_t>(width) > sornreg::kWindowBytes) return EmuWidthMask(width);
        ++WindowReads;
        const uint32_t dword = EmuDwordOf(offset);
        const uint32_t value = EmuNarrowRead(ReadDword(dword), offset, width);
        // Runs after the value was taken, so what it changes shows from the next read on.
        if (AfterWindowRead) AfterWindowRead(*this, dword);
        return value;
    }
    if (bar == MsixBar_) {
        uint32_t value = 0;
        for (int i = 0; i < width; ++i) {
            const uint64_t at = offset + static_cast<uint64_t>(i);
            // Decided byte by byte: a 4-byte read starting 2 bytes before the table's end has
            // 0xFFFF in its upper half.
            const uint8_t b = at >= sornreg::kMsixBytes ? 0xFF : Msix_.empty() ? 0 : Msix_[at];
            value |= static_cast<uint32_t>(b) << (8 * i);
        }
        return value;
    }
    if (bar == GlobalBar_) {
        // Range is checked before the enable bit, so GlobalRefused counts only accesses inside the
        // window.
        if (offset + static_cast<uint64_t>(width) > sornreg::kGlobalBytes) return EmuWidthMask(width);
        if (!GlobalWindowEnabled()) {
            ++GlobalRefused;
            return EmuWidthMask(width);
        }
        ++Chip_->GlobalAccesses;
        uint32_t engine = 0;  // the SPI engine (sornspi.h)
        if (Chip_->Spi && Chip_->Spi->Read(EmuDwordOf(offset), &engine)) return EmuNarrowRead(engine, offset, width);
        return EmuNarrowRead(Chip_->Global.Peek(EmuDwordOf(offset)), offset, width);
    }
    return EmuWidthMask(width);
}

void EmuSornModel::WriteRegister(int bar, uint64_t offset, int width, uint32_t value) {
    if (bar < 0) return;
    if (bar == RegisterBar_) {
        if (offset + static_cast<uint64_t>(width) > sornreg::kWindowBytes) return;
        ++WindowWrites;
        const uint32_t dword = EmuDwordOf(offset);
        // Merges a narrow write into the stored word, so that WriteDword and the hooks behind it
        // handle whole dwords.
        WriteDword(dword, EmuNarrowWrite(Peek(dword), offset, width, value));
        if (AfterWindowWrite) AfterWindowWrite(*this, dword);
        return;
    }
    if (bar == MsixBar_) {
        // The first write inside the table allocates it; while it is empty, the loop's size test
        // drops the bytes.
        if (Msix_.empty() && offset < sornreg::kMsixBytes) Msix_.assign(sornreg::kMsixBytes, 0);
        for (int i = 0; i < width && offset + static_cast<uint64_t>(i) < Msix_.size(); ++i)
            Msix_[offset + static_cast<uint64_t>(i)] = static_cast<uint8_t>(value >> (8 * i));
        return;
    }
    if (bar == GlobalBar_) {
        if (offset + static_cast<uint64_t>(width) > sornreg::kGlobalBytes) return;
        if (!GlobalWindowEnabled()) {
            ++GlobalRefused;
            return;
        }
        ++Chip_->GlobalAccesses;
        const uint32_t dword = EmuDwordOf(offset);
        // The engine keeps its own registers, so a narrow write merges with its stored word and
        // never reaches Global.
        if (Chip_->Spi && Chip_->Spi->Holds(dword)) {  // the SPI engine (sornspi.h)
            Chip_->Spi->Write(dword, EmuNarrowWrite(Chip_->Spi->Stored(dword), offset, width, value));
            return;
        }
        Chip_->Global.Poke(dword, EmuNarrowWrite(Chip_->Global.Peek(dword), offset, width, value));
    }
}

void EmuSornModel::ConfigWritten(uint32_t offset, int width, uint32_t /*value*/) { Vpd_->ConfigWritten(offset, width); }

}  // namespace emu
