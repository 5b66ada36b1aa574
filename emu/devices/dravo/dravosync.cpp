// The 10G model's software/firmware semaphore registers (SWSM, SW_FW_SYNC) and the host interface's
// registers: their rows and behaviour (dravosync.h).
#include "devices/dravo/dravosync.h"

#include "devices/dravo/dravomodel.h"
#include "devices/dravo/dravoregs.h"
#include "devices/dravo/dravostate.h"

namespace emu {

namespace {

constexpr uint32_t kSyncSwsmAtoD = 0x10140, kSyncSwsmE = 0x15F70, kSyncRegAtoD = 0x10160, kSyncRegE = 0x15F78;
constexpr uint32_t kFirmwareBitsDefault = 0x20;  // the EEPROM's firmware bit
constexpr uint32_t kSyncDriverBits = 0xFFFFFFFFu;

// The firmware lets go of its knob bits once their time is up (a bit the driver cleared stays clear).
void FirmwareLetsGo(EmuDravoModel& f) {
    EmuDravoSyncState& s = f.Adapter().Sync;
    if (!s.FirmwareHolding || s.FirmwareUntilNs == 0 || f.Host().NowNanoseconds() < s.FirmwareUntilNs) return;
    s.FirmwareHolding = false;
    f.Adapter().SwFwSync &= ~s.FirmwareBits;
}

// SWSM: a read answers the register and sets SMBI (the reader now holds it, unless it was set).
uint32_t SwsmRead(EmuDravoModel& f, EmuRegAt at, uint32_t stored) {
    if (at.Offset != f.Variant().Swsm) return stored;
    EmuDravoSyncState& s = f.Adapter().Sync;
    ++s.SwsmReads;
    if (s.Smbi.Take() >= 0) return f.Adapter().Swsm | dravosync::kSmbi;
    const uint32_t value = f.Adapter().Swsm;
    f.Adapter().Swsm |= dravosync::kSmbi;
    return value;
}

void SwsmWrite(EmuDravoModel& f, EmuRegAt at, uint32_t value) {
    if (at.Offset != f.Variant().Swsm) return f.Poke(at.Offset, value);
    f.Adapter().Swsm = value;
}

// SW_FW_SYNC: from Tovik on a read also sets REGSMP.
uint32_t SyncRead(EmuDravoModel& f, EmuRegAt at, uint32_t stored) {
    if (at.Offset != f.Variant().SwFwSync) return stored;
    EmuDravoSyncState& s = f.Adapter().Sync;
    ++s.SyncReads;
    FirmwareLetsGo(f);
    const uint32_t value = f.Adapter().SwFwSync;
    if (f.Variant().MacType >= 4) f.Adapter().SwFwSync |= dravosync::kRegsmp;
    return value;
}

void SyncWrite(EmuDravoModel& f, EmuRegAt at, uint32_t value) {
    if (at.Offset != f.Variant().SwFwSync) return f.Poke(at.Offset, value);
    EmuDravoSyncState& s = f.Adapter().Sync;
    ++s.SyncWrites;
    FirmwareLetsGo(f);
    const uint32_t cleared = f.Adapter().SwFwSync & ~value;
    for (uint32_t bit = 0; bit < 32; ++bit)
        if (cleared & (1u << bit)) ++s.SyncReleases[bit];
    f.Adapter().SwFwSync = value & kSyncDriverBits;
    // A firmware bit the driver cleared is no longer held.
    if (s.FirmwareHolding && (value & s.FirmwareBits) != s.FirmwareBits) {
        s.FirmwareBits &= value;
        s.FirmwareHolding = s.FirmwareBits != 0;
    }
}

// HICR: the enable bit follows the knob; setting the command bit starts the command.
uint32_t HicrRead(EmuDravoModel& f, EmuRegAt, uint32_t stored) {
    const uint32_t enable = f.Adapter().Sync.HostInterface ? dravosync::kHicrEnable : 0;
    return (stored & ~dravosync::kHicrEnable) | enable;
}

void HicrWrite(EmuDravoModel& f, EmuRegAt, uint32_t value) { DravoHifControlWritten(f, value); }

constexpr uint32_t kSyncHookFlags = kEmuRegHookStores;
constexpr EmuDravoRegRow kSyncRegisters[] = {
    {.Name = "SWSM", .Offset = kSyncSwsmAtoD, .Flags = kSyncHookFlags, .Read = SwsmRead, .Write = SwsmWrite},
    {.Name = "SWSM (table E)", .Offset = kSyncSwsmE, .Flags = kSyncHookFlags, .Read = SwsmRead, .Write = SwsmWrite},
    {.Name = "SW_FW_SYNC", .Offset = kSyncRegAtoD, .Flags = kSyncHookFlags, .Read = SyncRead, .Write = SyncWrite},
    {.Name = "SW_FW_SYNC (table E)", .Offset = kSyncRegE, .Flags = kSyncHookFlags, .Read = SyncRead, .Write = SyncWrite},
    {.Name = "HICR", .Offset = dravosync::kHicr, .Flags = kSyncHookFlags, .Read = HicrRead, .Write = HicrWrite},
};

}  // namespace

EmuDravoRegRows DravoSyncRegisterRows() { return kSyncRegisters; }

void DravoSyncConfigure(EmuDravoModel& function, const EmuFunctionDesc& desc) {
    EmuDravoAdapter& a = function.Adapter();
    if (a.Members.size() > 0) return;  // the adapter's first function decides
    EmuDravoSyncState& s = a.Sync;
    s.Smbi = EmuReadFaultKnob(desc, "smbi", {"held"});
    EmuFaultKnob firmware = EmuReadFaultKnob(desc, "swfw_firmware", {"held"});
    const uint32_t bits =
        static_cast<uint32_t>(EmuReadCompanion(desc, "swfw_firmware_bits", firmware, kFirmwareBitsDefault, 0x7FFF));
    const uint64_t hold_ms = EmuReadCompanion(desc, "swfw_firmware_ms", firmware, 0, 3'600'000);
    EmuFaultKnob stale = EmuReadFaultKnob(desc, "swfw_stale", {"left"});
    const uint32_t stale_bits =
        static_cast<uint32_t>(EmuReadCompanion(desc, "swfw_stale_bits", stale, 0x1, 0xFFFFFFFF));
    s.HostInterface = desc.GetFlag("hif_enabled", true);
    s.AnswerNs = desc.GetNumber("hif_answer_us", 10, 10'000'000) * 1000;
    EmuReadFaultKeys(desc, s.Faults);
    DravoHifFlashConfigure(s, desc);

    // The adapter's start is the one occasion of both knobs.
    if (firmware.Take() >= 0 && bits != 0) {
        s.FirmwareBits = bits;
        s.FirmwareHolding = true;
        s.FirmwareUntilNs = hold_ms == 0 ? 0 : function.Host().NowNanoseconds() + hold_ms * 1'000'000;
        a.SwFwSync |= bits;
    }
    if (stale.Take() >= 0) a.SwFwSync |= stale_bits;
}

}  // namespace emu
