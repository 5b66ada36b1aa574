/*
 * Emulates two routes to an adapter's flash: the FLA register and the memory-mapped window. A
 * write to FLA stores the software's bits, opens or ends a grant, drives the chip's pins and may
 * start an erase. A read of FLA counts down the grant delay and merges the live grant, data and
 * busy bits into the stored value. Window accesses skip the pins and reach the bytes directly,
 * with writes gated by EEC. The per-function access record carries grant, busy and counter state
 * between calls, and the adapter's flash is claimed before a change and marked dirty after it.
 */
#include "devices/dravo/dravoflash.h"

#include <bit>
#include <limits>

#include "devices/dravo/dravomodel.h"
#include "devices/dravo/dravoruvik.h"
#include "devices/halv/halvstate.h"
#include "devices/dravo/dravoregs.h"
#include "devices/dravo/dravostate.h"
#include "emupci.h"

namespace emu {

namespace {

using namespace dravoflash;

// The knobs are parsed on the first call only, because a fault knob is consumed through Take() and
// reading it again would replace its state.
EmuDravoFlashAccess& AccessOf(EmuDravoModel& f) {
    EmuDravoFlashAccess& access = f.FlashAccess;
    if (!access.KnobsRead) {
        const EmuFunctionDesc& d = f.Pci().Desc;
        access.GrantFault = EmuReadFaultKnob(d, "fla_grant", {"never"});
        access.BusyFault = EmuReadFaultKnob(d, "fla_busy", {"stuck"});
        access.GrantReads = static_cast<uint32_t>(d.GetNumber("fla_grant_reads", 0, 1000));
        access.KnobsRead = true;
    }
    return access;
}

EmuSpiFlash& ChipOf(EmuDravoModel& f) { return *f.Adapter().Chip; }

// The pins reach the chip while the request is granted and the grant has shown.
bool PinsGranted(EmuDravoFlashAccess& access, uint32_t fla) {
    // Granted alone is not enough: it is set at the request, while ReadsLeft may still be holding
    // the grant back.
    return (fla & kRequest) != 0 && access.Granted && access.ReadsLeft == 0;
}

// Chip select is active low, so a clear bit selects the chip. Without a grant all three arguments
// are false, which leaves the chip deselected whatever the register holds.
void DrivePins(EmuDravoModel& f, EmuDravoFlashAccess& access, uint32_t fla) {
    const bool on = PinsGranted(access, fla);
    f.Adapter().SetKeptPins(ChipOf(f), on && (fla & kChipSelect) == 0, on && (fla & kClock) != 0,
                            on && (fla & kDataIn) != 0);
}

uint32_t ReadFla(EmuDravoModel& f, EmuRegAt at, uint32_t stored) {
    // Both FLA offsets are hooked for every variant; the one this variant does not use acts as
    // plain storage.
    if (at.Offset != f.Variant().FlashAccess) return stored;
    EmuDravoFlashAccess& access = AccessOf(f);
    uint32_t value = stored & ~(kGrant | kDataOut | kBusy);
    if ((stored & kRequest) != 0 && access.Granted) {
        if (access.ReadsLeft > 0) {
            --access.ReadsLeft;
            // Pin levels written during the wait were withheld from the chip, so they are applied
            // when the countdown ends. This read still shows no grant: with GrantReads 2, the
            // third read is the first to show it.
            if (access.ReadsLeft == 0) DrivePins(f, access, stored);
        } else {
            value |= kGrant | (ChipOf(f).DataOut() ? kDataOut : 0);
        }
    }
    // The || short-circuits, so the busy fault is not consumed while an erase is still running.
    const bool busy = f.Host().NowNanoseconds() < access.BusyUntilNs || access.BusyFault.Take() >= 0;
    return busy ? value | kBusy : value;
}

void Erase(EmuDravoModel& f, EmuDravoFlashAccess& access, uint32_t value) {
    EmuDravoAdapter& a = f.Adapter();
    const EmuSpiFlashConfig& chip = a.Chip->Config();
    uint64_t microseconds = 0;
    access.LastEraseFla = value;
    access.EecAtLastErase = f.ReadDword(f.Variant().Eec);
    a.ClaimForWrite();  // under the store's lock, on what another run kept
    // Device erase wins when both erase bits are set.
    if ((value & kDeviceErase) != 0) {
        ++access.DeviceErases;
        a.Flash.Fill(0, static_cast<uint32_t>(a.Flash.size()), 0xFF);
        microseconds = chip.ChipEraseMicroseconds;
    } else {
        ++access.SectorErases;
        // For example, 0x20500000 shifted right by 20 is 0x205, masked to sector 5, which starts
        // at byte 0x5000.
        const uint64_t start = uint64_t{(value >> kSectorShift) & kSectorMask} * kSectorBytes;
        // A sector past the end changes no bytes, yet is still counted and keeps the busy time.
        if (start < a.Flash.size()) a.Flash.Fill(static_cast<uint32_t>(start), kSectorBytes, 0xFF);
        microseconds = chip.SectorEraseMicroseconds;
    }
    a.Dirty = true;
    access.BusyUntilNs = f.Host().NowNanoseconds() + microseconds * 1000;
}

void WriteFla(EmuDravoModel& f, EmuRegAt at, uint32_t value) {
    if (at.Offset != f.Variant().FlashAccess) {
        f.Regs().Poke(at.Offset, value);
        return;
    }
    EmuDravoFlashAccess& access = AccessOf(f);
    const uint32_t before = f.Peek(at.Offset);
    // The status bits are computed on read and the erase bits are commands, so none of them is
    // stored.
    const uint32_t kept = value & ~(kGrant | kDataOut | kBusy | kSectorErase | kDeviceErase);
    f.Regs().Poke(at.Offset, kept);
    // Only a rising request bit starts a new grant; rewriting FLA with it still set, as each clock
    // toggle does, neither restarts the countdown nor takes another fault.
    if ((value & kRequest) != 0 && (before & kRequest) == 0) {
        ++access.Requests;
        access.Granted = access.GrantFault.Take() < 0;
        access.ReadsLeft = access.GrantReads;
    }
    if ((value & kRequest) == 0) access.Granted = false;
    // This must follow the grant update, so that dropping the request also deselects the chip.
    DrivePins(f, access, kept);
    // An erase asked for while another runs is dropped, not queued.
    const bool idle = f.Host().NowNanoseconds() >= access.BusyUntilNs;
    if (idle && (value & (kSectorErase | kDeviceErase)) != 0) Erase(f, access, value);
}

constexpr EmuDravoRegRow kFlashRows[] = {
    {.Name = "FLA", .Offset = 0x1001C, .Flags = kEmuRegHookStores, .Read = ReadFla, .Write = WriteFla},
    {.Name = "FLA (table E)", .Offset = 0x15F68, .Flags = kEmuRegHookStores, .Read = ReadFla, .Write = WriteFla},
    {.Name = "FLOP", .Offset = kFlop, .Writable = 0xFFFF},
};

// The window's first byte in the BAR; false when the access is not the window's.
bool WindowOffset(EmuDravoModel& f, int bar, uint64_t offset, uint64_t* at) {
    const EmuDravoVariant& v = f.Variant();
    if (v.Vf) return false;
    if (v.Generation == EmuDravoGeneration::Olvan) {
        if (bar != f.FlashWindowBar()) return false;
        *at = offset;
        return true;
    }
    // The window follows the registers in BAR 0: with WindowBytes 0x20000, offset 0x20010 is flash
    // byte 0x10.
    if (bar != 0 || offset < v.WindowBytes || !f.Adapter().FlashExposed) return false;
    *at = offset - v.WindowBytes;
    return true;
}

// Ruvik's flash is its firmware's NVM image: the window shows those bytes.
EmuFlashBytes* FirmwareFlash(EmuDravoModel& f) { return f.Ruvik ? &f.Ruvik->Adapter().Flash : nullptr; }

}  // namespace

EmuDravoRegRows DravoFlashRegisterRows() { return kFlashRows; }

EmuSpiFlashConfig DravoFlashChipConfig(const EmuFunctionDesc& desc, uint32_t flash_bytes) {
    EmuSpiFlashConfig config;
    config.Id = static_cast<uint16_t>(desc.GetNumber("flash_id", 0xEF40, 0xFFFF));
    config.LegacyId = config.Id;
    // Size 0 is replaced by 1 so the default capacity is 0, since countr_zero(0u) would give 32. A
    // 4 MiB flash gives 22.
    const auto log2 = static_cast<uint64_t>(std::countr_zero(flash_bytes == 0 ? 1u : flash_bytes));
    config.Capacity = static_cast<uint8_t>(desc.GetNumber("flash_capacity", log2, 0xFF));
    config.Size = flash_bytes;
    return config;
}

void DravoFlashConfigure(EmuDravoModel& f) {
    // Called for its side effect of loading the knobs.
    AccessOf(f);
    const bool firmware = f.Pci().Desc.GetFlag("fla_firmware", f.Variant().SarvoFamily());
    // Poke stores the value directly, bypassing WriteFla and its request handling.
    f.Regs().Poke(f.Variant().FlashAccess, firmware ? kFirmwareOwned : 0);
}

bool DravoFlashWindowRead(EmuDravoModel& f, int bar, uint64_t offset, int width, uint32_t* value) {
    uint64_t at = 0;
    if (!WindowOffset(f, bar, offset, &at)) return false;
    const EmuSpiFlash& chip = ChipOf(f);
    const EmuFlashBytes* firmware = FirmwareFlash(f);
    const uint64_t size = firmware != nullptr ? firmware->size() : f.Adapter().Flash.size();
    *value = 0;
    for (int i = 0; i < width; ++i) {
        const uint64_t byte = at + static_cast<uint64_t>(i);
        // The size is checked for each byte, so a read straddling the end mixes real data with
        // 0xFF. Bytes are assembled little-endian.
        const uint8_t data = byte >= size          ? 0xFF
                             : firmware != nullptr ? (*firmware)[byte]
                                                   : chip.HardwareRead(static_cast<uint32_t>(byte));
        *value |= static_cast<uint32_t>(data) << (8 * i);
    }
    return true;
}

bool DravoFlashWindowWrite(EmuDravoModel& f, int bar, uint64_t offset, int width, uint32_t value) {
    uint64_t at = 0;
    if (!WindowOffset(f, bar, offset, &at)) return false;
    EmuDravoFlashAccess& access = AccessOf(f);
    ++access.WindowWrites;
    if ((f.ReadDword(f.Variant().Eec) & kEecWriteField) != kEecWritesEnabled) {
        ++access.WindowWritesDisabled;
        // The access was the window's, so it reports true even though the write is lost.
        return true;
    }
    EmuDravoAdapter& a = f.Adapter();
    EmuFlashBytes* firmware = FirmwareFlash(f);
    if (firmware != nullptr) {
        // The claim has to come before the first byte is programmed, and on the adapter that owns
        // the bytes being changed.
        f.Ruvik->Adapter().ClaimForWrite();  // under the store's lock, on what another run kept
    } else {
        a.ClaimForWrite();
    }
    for (int i = 0; i < width; ++i) {
        const uint64_t byte = at + static_cast<uint64_t>(i);
        // The lowest byte goes to the lowest address: a 2-byte write of 0xAABB programs 0xBB at
        // `at` and 0xAA after it. Bytes past the end are skipped.
        const auto data = static_cast<uint8_t>(value >> (8 * i));
        if (firmware != nullptr) {
            if (byte < firmware->size()) firmware->Program(byte, data);
        } else if (byte < a.Flash.size()) {
            a.Chip->HardwareProgram(static_cast<uint32_t>(byte), data);
        }
    }
    if (firmware != nullptr) {
        f.Ruvik->Adapter().Dirty = true;  // the bytes belong to the firmware's adapter and its store
    } else {
        a.Dirty = true;
    }
    return true;
}

}  // namespace emu
