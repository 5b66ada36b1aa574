// The chipset's LPC bridge ("model=lpc"): a function of the platform chipset, not of an adapter,
// whose configuration dword 60 (offset 0xF0) holds the root complex base address with bit 0 set
// (enabled). The 16 KiB behind that address are registers of the chipset; those with a meaning here
// are the SPI controller's vendor-specific component capabilities (VSCC) of the platform flash,
// which the chipset LAN's NVM checks read. Every other register is plain storage (power-on 0).
//
// Keys (the line also gives vendor, device and class as any function does):
//   rcba=ADDRESS   the base, 16 KiB aligned, below 4 GiB (default 0xFED1C000); rcba=0 leaves dword
//                  60 at 0 (no base: nothing is mapped)
//   vscc=VALUE     the capabilities (default 0x2005: bits 15:8 the 4 KiB erase opcode, bit 3 write
//                  status required, bit 2 write granularity, bits 1:0 erase block size), as each
//                  chipset generation keeps them: 0x38C4 (lower component) and 0x38C8 (upper) hold
//                  VALUE; 0x30E0, the older generation's register, holds it in bits 31:8 (VALUE
//                  then fits 24 bits)
#pragma once

#include <cstdint>
#include <vector>

#include "emudevice.h"

namespace emu {

class EmuHost;
class EmuPciBus;
struct EmuPciFunction;

class EmuLpcBridgeModel : public EmuDeviceModel {
public:
    static constexpr uint32_t kRcbaDword = 60;
    static constexpr uint64_t kWindowBytes = 0x4000;
    static constexpr uint32_t kVsccOld = 0x30E0, kVsccLower = 0x38C4, kVsccUpper = 0x38C8;

    EmuLpcBridgeModel(EmuHost& host, EmuPciFunction& function);

    // The window's registers (32-bit; narrower accesses read and write their bytes).
    uint32_t ReadWindow(uint64_t offset, int width) const;
    void WriteWindow(uint64_t offset, int width, uint32_t value);
    void PowerReset() override;

    uint64_t Rcba() const { return Rcba_; }
    // What happened.
    uint32_t WindowReads = 0;

private:
    void PowerOn();

    uint64_t Rcba_ = 0;
    uint32_t Vscc_ = 0;
    std::vector<uint8_t> Window_;
};

void RegisterLpcBridgeModel(EmuPciBus& bus);

}  // namespace emu
