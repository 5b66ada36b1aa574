// The 10G model's serial flash and the hardware around it: one SPI flash chip per adapter
// (EmuSpiFlash, emuflash.h, kept in the adapter record), the flash access register FLA, the flash
// opcode register FLOP and the flash window.
//
// FLA (register-offset entry 1: 0x1001C; table E 0x15F68):
//   bits 0-3 the chip's pins: 0 clock, 1 chip select (high deselects), 2 data to the chip, 3 data
//     from the chip (read-only); they reach the chip only while the access is granted
//   bit 4 access request; bit 5 grant (read-only): shows fla_grant_reads=N reads of FLA after the
//     request (default 0: at the first read), never with fla_grant=never
//   bit 6 (the Sarvo family): the firmware owns the flash (normal programming); set at power-on
//     unless fla_firmware=0 (the other generations: clear unless fla_firmware=1)
//   bits 28:20 a 4 KiB sector and bit 29 its erase; bit 31 erases the device; bit 30 busy while
//     the erase runs (the chip's sector or chip erase time, virtual); the erase bits read clear
// FLOP (0x1013C): the chip-erase opcode (bits 15:8) and a sector-erase opcode (bits 7:0); holds
//   what is written.
// The window: BAR 0 from the end of the register window (nerit and Tovik + 0x20000, the Sarvo
//   family + 0x40000, Ruvik + 0x100000), olvan its second memory BAR; reads give the flash's bytes
//   (all ones past its end); byte writes program the flash only while EEC bits 5:4 read 10
//   (writes enabled); other window writes are counted and lost. Ruvik's window shows its firmware's
//   NVM image (dravoruvik_image.h), the bytes its flash commands reach.
// A change of the flash marks the adapter's store for saving at the end of the run.
#pragma once

#include <cstdint>
#include <memory>

#include "devices/emufault.h"
#include "devices/emuflash.h"

namespace emu {

class EmuDravoModel;
class EmuHost;
struct EmuFunctionDesc;

namespace dravoflash {
constexpr uint32_t kFlop = 0x1013C;
constexpr uint32_t kClock = 0x1, kChipSelect = 0x2, kDataIn = 0x4, kDataOut = 0x8;
constexpr uint32_t kRequest = 0x10, kGrant = 0x20, kFirmwareOwned = 0x40;
constexpr uint32_t kSectorShift = 20, kSectorMask = 0x1FF, kSectorErase = 1u << 29, kBusy = 1u << 30;
constexpr uint32_t kDeviceErase = 1u << 31;
constexpr uint32_t kSectorBytes = 0x1000;
constexpr uint32_t kEecWriteField = 0x30, kEecWritesEnabled = 0x20;
}  // namespace dravoflash

// A function's FLA state and knobs.
struct EmuDravoFlashAccess {
    bool KnobsRead = false;
    EmuFaultKnob GrantFault;  // fla_grant=never: requests
    EmuFaultKnob BusyFault;   // fla_busy=stuck: reads of FLA show busy
    uint32_t GrantReads = 0;  // fla_grant_reads
    bool Granted = false;     // the request under way is (or will be) granted
    uint32_t ReadsLeft = 0;   // reads of FLA before the grant shows
    uint64_t BusyUntilNs = 0;

    // What happened.
    uint32_t Requests = 0, SectorErases = 0, DeviceErases = 0;
    uint32_t LastEraseFla = 0, EecAtLastErase = 0;  // FLA as written and EEC when the last erase started
    uint32_t WindowWrites = 0, WindowWritesDisabled = 0;
};

// The chip an adapter's line describes: flash_id=ID (default 0xEF40, a chip family of the flash
// chip table), flash_capacity=BYTE (default: log2 of the size), sized by flash_size.
EmuSpiFlashConfig DravoFlashChipConfig(const EmuFunctionDesc& desc, uint32_t flash_bytes);

// Reads FLA's power-on value and the knobs of a function.
void DravoFlashConfigure(EmuDravoModel& f);

// The flash window: false when the access is not the window's.
bool DravoFlashWindowRead(EmuDravoModel& f, int bar, uint64_t offset, int width, uint32_t* value);
bool DravoFlashWindowWrite(EmuDravoModel& f, int bar, uint64_t offset, int width, uint32_t value);

}  // namespace emu
