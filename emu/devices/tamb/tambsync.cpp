/*
 * Serves SW_FW_SYNC from one record on the adapter, which the row's read and write handlers both
 * dereference, so TambSyncConfigure must run before the register is used.
 */
#include "devices/tamb/tambsync.h"

#include "devices/tamb/tambmodel.h"
#include "emupci.h"

namespace emu {

namespace {

constexpr uint32_t kTambSyncSoftwareMask = 0xFFFF;
constexpr uint32_t kTambSyncFirmwareShift = 16;

EmuTambSync& TambSyncOf(EmuTambModel& f) { return *f.Adapter().Sync; }

constexpr EmuTambRegRow kTambSyncRows[] = {
    {.Name = "SW_FW_SYNC",
     .Offset = kTambSwFwSync,
     .Flags = kEmuRegHookStores,
     .Read =
         [](EmuTambModel& f, EmuRegAt, uint32_t) {
             const EmuTambSync& s = TambSyncOf(f);
             // Software 0x0001 with FirmwareHeld 0x0002 reads 0x00020001.
             return s.Software | s.FirmwareHeld << kTambSyncFirmwareShift;
         },
     .Write =
         [](EmuTambModel& f, EmuRegAt, uint32_t value) {
             EmuTambSync& s = TambSyncOf(f);
             ++s.Writes;
             s.Software = value & kTambSyncSoftwareMask;
         }},
};

}  // namespace

void TambSyncConfigure(EmuTambModel& f) {
    EmuTambAdapter& a = f.Adapter();
    // A later function keeps the existing record, so its own swfw_firmware= changes nothing and
    // bits software has set survive.
    if (a.Sync) return;
    a.Sync = std::make_unique<EmuTambSync>();
    a.Sync->FirmwareHeld = static_cast<uint32_t>(f.Pci().Desc.GetNumber("swfw_firmware", 0, kTambSyncSoftwareMask));
}

EmuTambRegRows TambSyncRegisterRows() { return kTambSyncRows; }

}  // namespace emu
