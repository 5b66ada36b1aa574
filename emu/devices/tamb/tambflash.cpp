/*
 * Connects the adapter's flash chip, SPI or parallel, to the ways software reaches it: memory and
 * I/O windows that work byte by byte, and SPI pins driven through FLA or, on MAC type 4, through
 * CTRL and CTRL_EXT. TambFlashBuildChip gives the chip to the adapter, and TambFlashConfigure sets
 * up each function's own request, grant and configuration state, which the register hooks need.
 * Window writes depend on the EECD write-enable field, FLA pin access on a grant that comes some
 * time after the request.
 */
#include "devices/tamb/tambflash.h"

#include "devices/emuring.h"
#include "devices/tamb/tambdromi.h"
#include "devices/tamb/tambmodel.h"
#include "devices/tamb/tambstate.h"
#include "emupci.h"

namespace emu {

namespace {

constexpr uint32_t kTambFla = 0x001C;
constexpr uint32_t kTambFlaClock = 0x1, kTambFlaSelect = 0x2, kTambFlaToChip = 0x4, kTambFlaFromChip = 0x8;
constexpr uint32_t kTambFlaRequest = 0x10, kTambFlaGrant = 0x20;
// Window writes need EECD bits 5:4 to be exactly 10b; 00b, 01b and 11b all lose the write.
constexpr uint32_t kTambFlashEecdWrites = 0x30, kTambFlashEecdWritesOn = 0x20;
constexpr uint32_t kTambPinsEnable = 0x10, kTambPinsClock = 0x40, kTambPinsSelect = 0x80;  // CTRL_EXT
constexpr uint32_t kTambPinsToChip = 0x80000, kTambPinsFromChip = 0x40000;              // CTRL
constexpr uint32_t kTambIoFlashBase = 0x80000;
constexpr uint64_t kTambFlashMaxSize = 0x1000000;
constexpr uint32_t kTambFlashConfig = 0x5BFC;
constexpr uint32_t kTambFlashConfigPresent = 0x2700;  // bits 8, 9, 10 and 13
constexpr uint64_t kTambFlashInWindowBase = 0x20000;  // the flash window's start in BAR 0

// MAC type 4 carries its SPI flash on CTRL and CTRL_EXT pins; the others on FLA.
bool TambFlashOnControlPins(const EmuTambModel& f) { return f.Personality().MacType == 4; }

// The grant is worked out from the clock at each call, with no timer behind it. With the default
// 10 us delay, a request made at time T is granted from T + 10000 ns, for as long as it stays set.
bool TambFlashGranted(EmuTambModel& f) {
    const EmuTambFlashState& s = *f.Flash;
    return s.Requested && !s.GrantNever && f.Host().NowNanoseconds() >= s.RequestAtNs + s.GrantDelayNs;
}

uint32_t TambFlashSize(const EmuTambAdapter& a) {
    if (a.SpiFlash) return a.SpiFlash->Config().Size;
    if (a.ParallelFlash) return a.ParallelFlash->Config().Size;
    return 0;
}

uint8_t TambFlashReadByte(EmuTambModel& f, uint32_t offset) {
    EmuTambAdapter& a = f.Adapter();
    // With no chip the size is 0, so this test also covers that case, and the pointers below are
    // used only when a chip exists.
    if (offset >= TambFlashSize(a)) return 0xFF;
    if (a.ParallelFlash) return a.ParallelFlash->Read(offset);
    return a.SpiFlash->HardwareRead(offset);
}

void TambFlashWriteByte(EmuTambModel& f, uint32_t offset, uint8_t value) {
    EmuTambAdapter& a = f.Adapter();
    // Bytes past the chip's end are dropped without being counted; WindowWritesLost counts only
    // those stopped by the EECD field. It counts bytes, so a blocked 4-byte write adds 4.
    if (offset >= TambFlashSize(a)) return;
    if ((f.Peek(tambreg::kEecd) & kTambFlashEecdWrites) != kTambFlashEecdWritesOn) {
        ++f.Flash->WindowWritesLost;
        return;
    }
    a.ClaimForWrite();  // the window programs: under the store's lock, on what another run kept
    if (a.ParallelFlash) {
        a.ParallelFlash->Write(offset, value);
    } else {
        a.SpiFlash->HardwareProgram(offset, value);
    }
    a.Dirty = true;
}

void TambFlaWritten(EmuTambModel& f, uint32_t value) {
    // A write taken as a whole-chip erase ends here: the stored FLA value, the request and the
    // pins stay as they were.
    if (TambDromiFlaTaken(f, value)) return;
    EmuTambFlashState& s = *f.Flash;
    const bool request = (value & kTambFlaRequest) != 0;
    // Only a request going from clear to set starts the delay and takes the grant fault. Pin
    // writes that keep the request bit set leave the start time alone; otherwise each clock edge
    // would put the grant off again.
    if (request && !s.Requested) {
        ++s.Requests;
        s.RequestAtNs = f.Host().NowNanoseconds();
        s.GrantNever = s.GrantFault.Take() >= 0;
    }
    s.Requested = request;
    // The grant and data-from-chip bits are worked out at each read, so what software writes to
    // them is not kept.
    f.Regs().Poke(kTambFla, value & ~(kTambFlaGrant | kTambFlaFromChip));
    EmuSpiFlash* chip = f.Adapter().SpiFlash.get();
    if (chip == nullptr || TambFlashOnControlPins(f)) return;
    // Before the grant the chip is passed all three levels as false, whatever software wrote. The
    // grant itself does not pass the stored levels on; the next FLA write does. The select pin is
    // active low, so it is inverted here.
    const bool granted = TambFlashGranted(f);
    f.Adapter().SetKeptPins(*chip, granted && (value & kTambFlaSelect) == 0,
                     granted && (value & kTambFlaClock) != 0, granted && (value & kTambFlaToChip) != 0);
}

uint32_t TambFlaRead(EmuTambModel& f, uint32_t stored) {
    uint32_t value = stored & ~(kTambFlaGrant | kTambFlaFromChip);
    const bool granted = TambFlashGranted(f);
    if (granted) value |= kTambFlaGrant;
    const EmuSpiFlash* chip = f.Adapter().SpiFlash.get();
    // The data bit reads 1 unless a granted SPI chip on these pins is driving it low, like a line
    // pulled up when nothing drives it.
    const bool from_chip = chip == nullptr || TambFlashOnControlPins(f) || !granted || chip->DataOut();
    return TambDromiFlaRead(f, from_chip ? value | kTambFlaFromChip : value);
}

const EmuTambRegRow kTambFlashRows[] = {
    {.Name = "FLA",
     .Offset = kTambFla,
     .Flags = kEmuRegHookStores,
     .Read = [](EmuTambModel& f, EmuRegAt, uint32_t stored) { return TambFlaRead(f, stored); },
     .Write = [](EmuTambModel& f, EmuRegAt, uint32_t value) { TambFlaWritten(f, value); }},
    {.Name = "FLASH_CONFIG",
     .Offset = kTambFlashConfig,
     .Flags = kEmuRegHookStores,
     .Read = [](EmuTambModel& f, EmuRegAt, uint32_t stored) { return f.Flash->HasConfig ? f.Flash->Config : stored; },
     .Write =
         [](EmuTambModel& f, EmuRegAt at, uint32_t value) {
             // When flash_config is given, reads return that fixed value and writes are dropped;
             // without it this is a plain register.
             if (!f.Flash->HasConfig) f.Regs().Poke(at.Offset, value);
         }},
};

}  // namespace

void TambFlashBuildChip(EmuTambAdapter& adapter, EmuHost& host, const EmuFunctionDesc& desc) {
    // Without a flash key the adapter keeps no chip, which the rest of the code sees as size 0.
    if (desc.Get("flash").empty()) return;
    const auto size = desc.GetNumber("flash_size", 0x20000, kTambFlashMaxSize);
    if (size < 0x1000) desc.Refuse("flash_size: 0x1000 to 0x1000000");
    std::unique_ptr<EmuDeviceFlash> chips = EmuDeviceFlash::FromDescription(host, desc, kTambFlashMaxSize);
    if (!chips) {
        desc.Refuse("flash: spi:ID or parallel:ID");
        return;
    }
    // The adapter takes ownership, so its functions work on the same chip.
    adapter.SpiFlash = std::move(chips->Spi);
    adapter.ParallelFlash = std::move(chips->Parallel);
}

void TambFlashConfigure(EmuTambModel& f) {
    const EmuFunctionDesc& d = f.Pci().Desc;
    f.Flash = std::make_unique<EmuTambFlashState>();
    // The key is in microseconds and the state in nanoseconds: the default 10 becomes 10000.
    f.Flash->GrantDelayNs = d.GetNumber("flash_grant_us", 10, 1'000'000) * 1000;
    f.Flash->GrantFault = EmuReadFaultKnob(d, "flash_grant", {"never"});
    // Whether the key was given is kept apart from its value, so an explicit flash_config of 0
    // still fixes the register at 0.
    f.Flash->HasConfig = !d.Get("flash_config").empty();
    f.Flash->Config = static_cast<uint32_t>(d.GetNumber("flash_config", 0, 0xFFFFFFFFu));
}

bool TambFlashInRegisterWindow(const EmuTambModel& f, uint64_t offset, int width) {
    const EmuTambFlashState& s = *f.Flash;
    if (!s.HasConfig || (s.Config & kTambFlashConfigPresent) == 0 || offset < kTambFlashInWindowBase) return false;
    // Bits 10:8 of the configuration scale the window from 64 KB upwards. With 0x2100 the field is
    // 1, so it covers 128 KB from 0x20000 to 0x3FFFF. The whole access must fit: 4 bytes at
    // 0x3FFFC are inside, 4 bytes at 0x3FFFE are not.
    const uint64_t size = 0x10000ull << ((s.Config >> 8) & 7);
    return offset - kTambFlashInWindowBase + static_cast<uint64_t>(width) <= size;
}

bool TambFlashHasChip(const EmuTambAdapter& adapter) { return TambFlashSize(adapter) != 0; }

uint32_t TambFlashChipSize(const EmuTambAdapter& adapter) { return TambFlashSize(adapter); }

std::vector<uint8_t> TambFlashBytes(const EmuTambAdapter& adapter) {
    if (adapter.SpiFlash) return adapter.SpiFlash->Memory.Bytes();
    if (adapter.ParallelFlash) return adapter.ParallelFlash->Memory;
    return {};
}

bool TambFlashLoad(EmuTambAdapter& adapter, const std::vector<uint8_t>& bytes) {
    // The image must match the chip's size exactly, and nothing changes when it does not. With no
    // chip, only an empty image is accepted.
    if (bytes.size() != TambFlashSize(adapter)) return false;
    if (adapter.SpiFlash) adapter.SpiFlash->Memory = bytes;
    if (adapter.ParallelFlash) adapter.ParallelFlash->Memory = bytes;
    return true;
}

// Puts the value together with the lowest address in the low byte; the width must be at most 4.
// Each byte is checked against the chip's end separately, so 4 bytes read at 0x1FFFE of a
// 0x20000-byte chip give two real bytes below 0xFFFF.
uint32_t TambFlashWindowRead(EmuTambModel& f, uint32_t offset, int width) {
    uint32_t value = 0;
    for (int i = 0; i < width; ++i)
        value |= static_cast<uint32_t>(TambFlashReadByte(f, offset + static_cast<uint32_t>(i))) << (8 * i);
    return value;
}

void TambFlashWindowWrite(EmuTambModel& f, uint32_t offset, int width, uint32_t value) {
    // Bytes are written one at a time, lowest first, so a write that crosses the chip's end still
    // stores the part that fits.
    for (int i = 0; i < width; ++i)
        TambFlashWriteByte(f, offset + static_cast<uint32_t>(i), static_cast<uint8_t>(value >> (8 * i)));
}

bool TambFlashIoSelected(uint32_t io_address) { return io_address >= kTambIoFlashBase; }

uint32_t TambFlashIoRead(EmuTambModel& f, uint32_t io_address, uint64_t port_offset, int width) {
    // Flash data passes through port offsets 4 to 7, and the lane is the byte within that dword.
    // Address 0x80102 with port offset 6 and width 2 reads flash offset 0x100 + 2, the address's
    // own low two bits being ignored. Offsets below 4 wrap the lane, so the next line tests them
    // first.
    const uint32_t lane = static_cast<uint32_t>(port_offset) - 4;
    if (port_offset < 4 || lane + static_cast<uint32_t>(width) > 4) return EmuWidthMask(width);
    return TambFlashWindowRead(f, ((io_address - kTambIoFlashBase) & ~3u) + lane, width);
}

void TambFlashIoWrite(EmuTambModel& f, uint32_t io_address, uint64_t port_offset, int width, uint32_t value) {
    const uint32_t lane = static_cast<uint32_t>(port_offset) - 4;
    if (port_offset < 4 || lane + static_cast<uint32_t>(width) > 4) return;
    TambFlashWindowWrite(f, ((io_address - kTambIoFlashBase) & ~3u) + lane, width, value);
}

// Works from the stored CTRL and CTRL_EXT values, so it must run after a write to either register
// has been stored. With the enable bit clear, all three levels are passed as false.
void TambFlashControlPinsWritten(EmuTambModel& f) {
    EmuSpiFlash* chip = f.Adapter().SpiFlash.get();
    if (chip == nullptr || !TambFlashOnControlPins(f)) return;
    const uint32_t ext = f.Peek(tambreg::kCtrlExt);
    const bool enabled = (ext & kTambPinsEnable) != 0;
    f.Adapter().SetKeptPins(*chip, enabled && (ext & kTambPinsSelect) == 0,
                     enabled && (ext & kTambPinsClock) != 0,
                     enabled && (f.Peek(tambreg::kCtrl) & kTambPinsToChip) != 0);
}

uint32_t TambFlashControlRead(EmuTambModel& f, uint32_t value) {
    const EmuSpiFlash* chip = f.Adapter().SpiFlash.get();
    if (chip == nullptr || !TambFlashOnControlPins(f)) return value;
    const bool enabled = (f.Peek(tambreg::kCtrlExt) & kTambPinsEnable) != 0;
    // With the pins disabled the data bit reads 1; otherwise it follows the chip's output,
    // replacing whatever the stored value held there.
    return !enabled || chip->DataOut() ? value | kTambPinsFromChip : value & ~kTambPinsFromChip;
}

EmuTambRegRows TambFlashRegisterRows() { return kTambFlashRows; }

}  // namespace emu
