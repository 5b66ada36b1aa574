// The chipset's LPC bridge (emulpc.h).
#include "emulpc.h"

#include <algorithm>
#include <memory>

#include "devices/emuring.h"
#include "emuhost.h"
#include "emupci.h"

namespace emu {

namespace {

constexpr uint64_t kLpcDefaultRcba = 0xFED1C000;
constexpr uint32_t kLpcDefaultVscc = 0x2005;
constexpr uint32_t kLpcRcbaEnable = 0x1;

// Stores the value low byte first: 0xFED1C001 becomes 01 C0 D1 FE.
void LpcPutConfig32(EmuConfigBytes& bytes, uint32_t offset, uint32_t value) {
    for (uint32_t i = 0; i < 4; ++i) bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

EmuLpcBridgeModel::EmuLpcBridgeModel(EmuHost& host, EmuPciFunction& function) : Window_(kWindowBytes, 0) {
    const EmuFunctionDesc& d = function.Desc;
    Rcba_ = d.GetNumber("rcba", kLpcDefaultRcba, 0xFFFFFFFF);
    // An rcba of 0 passes this check and, like a refused one, leaves the bridge without a host
    // window.
    if (Rcba_ % kWindowBytes != 0) {
        d.Refuse("rcba: 16 KiB aligned");
        Rcba_ = 0;
    }
    Vscc_ = static_cast<uint32_t>(d.GetNumber("vscc", kLpcDefaultVscc, 0xFFFFFFFF));
    // The alignment check leaves the low bits of the base clear, so the enable bit cannot disturb
    // the address: the default gives 0xFED1C001.
    const uint32_t dword = Rcba_ == 0 ? 0 : static_cast<uint32_t>(Rcba_) | kLpcRcbaEnable;
    LpcPutConfig32(function.Config, kRcbaDword * 4, dword);
    // The base goes into the power-on image as well as the current bytes, so both hold the same
    // value.
    LpcPutConfig32(function.PowerOn, kRcbaDword * 4, dword);
    // Needs Vscc_ already set, and runs before the early return so that the window bytes are
    // filled even when no region is added.
    PowerOn();
    if (Rcba_ == 0) return;
    // The window finds its bridge again on every access: the function may be replaced or removed.
    const EmuPciLocation where = function.Location;
    // Captures the location by value and the host by reference, never the function or this model,
    // since the region's handlers could otherwise hold a dangling pointer.
    auto bridge_of = [&host, where]() -> EmuLpcBridgeModel* {
        EmuPciFunction* fn = host.Component<EmuPciBus>().Find(where);
        // An absent or unpowered function, or one with another kind of model, gives null; reads
        // then answer the width mask and writes are dropped.
        return fn != nullptr && fn->Powered ? dynamic_cast<EmuLpcBridgeModel*>(fn->Model.get()) : nullptr;
    };
    host.AddDeviceRegion(
        Rcba_, kWindowBytes,
        [bridge_of](uint64_t offset, int width) {
            EmuLpcBridgeModel* bridge = bridge_of();
            if (bridge == nullptr) return EmuWidthMask(width);
            ++bridge->WindowReads;
            return bridge->ReadWindow(offset, width);
        },
        [bridge_of](uint64_t offset, int width, uint32_t value) {
            if (EmuLpcBridgeModel* bridge = bridge_of()) bridge->WriteWindow(offset, width, value);
        });
}

// Discards every earlier write to the window, then seeds the three registers from the configured
// value. WindowReads keeps counting across it.
void EmuLpcBridgeModel::PowerOn() {
    std::fill(Window_.begin(), Window_.end(), 0);
    WriteWindow(kVsccLower, 4, Vscc_);
    WriteWindow(kVsccUpper, 4, Vscc_);
    // This register holds the value one byte higher: 0x2005 is stored as 0x200500.
    WriteWindow(kVsccOld, 4, Vscc_ << 8);
}

void EmuLpcBridgeModel::PowerReset() { PowerOn(); }

uint32_t EmuLpcBridgeModel::ReadWindow(uint64_t offset, int width) const {
    // An access that runs past the end is refused whole, with no partial data: 4 bytes starting 2
    // before the end read as the mask.
    if (offset + static_cast<uint64_t>(width) > Window_.size()) return EmuWidthMask(width);
    uint32_t value = 0;
    for (int i = 0; i < width; ++i)
        value |= static_cast<uint32_t>(Window_[offset + static_cast<uint64_t>(i)]) << (8 * i);
    return value;
}

void EmuLpcBridgeModel::WriteWindow(uint64_t offset, int width, uint32_t value) {
    if (offset + static_cast<uint64_t>(width) > Window_.size()) return;
    for (int i = 0; i < width; ++i) Window_[offset + static_cast<uint64_t>(i)] = static_cast<uint8_t>(value >> (8 * i));
}

void RegisterLpcBridgeModel(EmuPciBus& bus) {
    bus.RegisterModelFactory("lpc", [](EmuHost& host, EmuPciFunction& function) -> std::unique_ptr<EmuDeviceModel> {
        return std::make_unique<EmuLpcBridgeModel>(host, function);
    });
}

}  // namespace emu
