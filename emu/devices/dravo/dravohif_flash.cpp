// The 10G model's host-interface commands of the Sarvo family's flash and firmware (dravosync.h).
// Addresses and counts in the requests are big-endian (the block's bytes 1-2 the data length, high
// byte first):
//   0x30 read: bytes 4-7 the address, 8-9 the count (1 to 1,024), only below the part the flash
//        exposure register (0x11048) announces; the reply keeps bytes 4-11, carries the data from byte
//        12 and its 11-bit length in byte 1 and bits 7:5 of byte 2 (the status in bits 3:0)
//   0x32 write: address, count (1 to 1,024), data from byte 12; programs (only set bits clear)
//   0x35 erase: address (4 KB aligned), byte 8 the number of 4 KB sectors (1 or 3)
//   0x37 identify: reply bytes 4-7 the flash size, byte 8 bit 7 id valid, bytes 9-10 the chip's id
//   0x34 authenticate: byte 4 the module code; accepted, the module written to the free provisioning
//        area goes into service: its pointer word and word 64 (the area's) change places
//   0x38 apply the new firmware: the update counter 0x15F40 grows fw_apply_ms later
//   0x39 update behaviour in reply byte 4; 0x3B raise the minimum security revisions; 0x3C opt-in
//        support in bit 0 of reply byte 4
#include <algorithm>
#include <memory>

#include "devices/dravo/dravomodel.h"
#include "devices/dravo/dravostate.h"
#include "devices/dravo/dravosync.h"
#include "devices/emuflash.h"
#include "emuhost.h"

namespace emu {

namespace {

constexpr uint32_t kTransferHeaderBytes = 12;  // header, address, count, reserved
constexpr uint32_t kTransferMaxBytes = 1024;
constexpr uint32_t kSectorBytes = 4096;
constexpr uint32_t kUpdateCounter = 0x15F40;
constexpr uint32_t kFpaPointerWord = 64;
constexpr uint32_t kExposure = 0x11048;
constexpr uint32_t kExposureWhole = 0x4;
constexpr uint64_t kExposureUnit = 64 * 1024, kExposureReserved = 256 * 1024;
constexpr uint8_t kIdValid = 0x80;

// The adapter's flash as these commands reach it.
EmuFlashBytes& HifFlash(EmuDravoAdapter& a) { return a.Flash; }

// The part of the flash the firmware serves to reads: 64 KB << n, or 256 KB less without bit 2.
uint64_t ServedBytes(EmuDravoModel& f) {
    const uint32_t exposure = f.Peek(kExposure);
    const uint64_t window = kExposureUnit << ((exposure >> 6) & 0x7);
    if (exposure & kExposureWhole) return window;
    return window > kExposureReserved ? window - kExposureReserved : 0;
}

void Fail(EmuDravoHifCommand& c) { c.Status = dravosync::kStatusFailed; }

void ReadFlash(EmuDravoHifCommand& c) {
    c.Adapter.Materialise();
    const uint32_t address = c.Big32(4), count = c.Big16(8);
    const EmuFlashBytes& flash = HifFlash(c.Adapter);
    const uint64_t end = uint64_t{address} + count;
    if (count == 0 || count > kTransferMaxBytes || end > ServedBytes(c.Function) || end > flash.size()) return Fail(c);
    c.Reply.assign(kTransferHeaderBytes + count, 0);
    c.Reply[0] = 0x30;
    c.Reply[1] = static_cast<uint8_t>(count);
    c.Reply[2] = static_cast<uint8_t>(((count >> 8) & 0x7) << 5);
    for (uint32_t i = 4; i < kTransferHeaderBytes; ++i) c.Reply[i] = c.Byte(i);
    flash.ReadRange(address, c.Reply.data() + kTransferHeaderBytes, count);
}

void WriteFlash(EmuDravoHifCommand& c) {
    const uint32_t address = c.Big32(4), count = c.Big16(8);
    EmuFlashBytes& flash = HifFlash(c.Adapter);
    if (count == 0 || count > kTransferMaxBytes || c.Big16(1) != count + 8 || uint64_t{address} + count > flash.size())
        return Fail(c);
    c.Adapter.Materialise();
    for (uint32_t i = 0; i < count; ++i) flash.Program(address + i, c.Byte(kTransferHeaderBytes + i));
    c.Adapter.Dirty = true;
}

void EraseFlash(EmuDravoHifCommand& c) {
    const uint32_t address = c.Big32(4), sectors = c.Byte(8);
    EmuFlashBytes& flash = HifFlash(c.Adapter);
    if (address % kSectorBytes != 0 || (sectors != 1 && sectors != 3) ||
        uint64_t{address} + uint64_t{sectors} * kSectorBytes > flash.size())
        return Fail(c);
    c.Adapter.Materialise();
    flash.Fill(address, sectors * kSectorBytes, EmuFlashBytes::kErased);
    c.Adapter.Dirty = true;
}

void IdentifyFlash(EmuDravoHifCommand& c) {
    const uint32_t size = static_cast<uint32_t>(HifFlash(c.Adapter).size());
    const uint32_t id = c.Adapter.Chip ? c.Adapter.Chip->Config().Id : 0;
    c.Reply = {0x37,
               8,
               0,
               0,
               static_cast<uint8_t>(size >> 24),
               static_cast<uint8_t>(size >> 16),
               static_cast<uint8_t>(size >> 8),
               static_cast<uint8_t>(size),
               static_cast<uint8_t>(id != 0 ? kIdValid : 0),
               static_cast<uint8_t>(id >> 8),
               static_cast<uint8_t>(id),
               0};
}

// The pointer word of the module an authentication code names (0: none).
uint32_t PointerWordOf(uint8_t code) {
    switch (code) {
        case 0x01: return 58;  // manageability firmware
        case 0x05: return 4;   // PHY firmware
        case 0xFE: return 5;   // option ROM
        case 0x06: return 77;
        case 0x04: return 64;
        default: return 0;
    }
}

void Authenticate(EmuDravoHifCommand& c) {
    c.Reply = {0x34, 0, 0, 0};
    if (c.Adapter.Sync.AuthRefused.Take() >= 0) return Fail(c);
    const uint32_t word = PointerWordOf(c.Byte(4));
    if (word == 0 || word == kFpaPointerWord) return;
    c.Adapter.Materialise();
    const uint16_t module = c.Adapter.Word(word);
    c.Adapter.SetWord(word, c.Adapter.Word(kFpaPointerWord));
    c.Adapter.SetWord(kFpaPointerWord, module);
    c.Adapter.Dirty = true;
}

void ApplyFirmware(EmuDravoHifCommand& c) {
    if (c.Adapter.Sync.ApplyNever.Take() >= 0) return;
    EmuDravoModel& f = c.Function;
    std::weak_ptr<bool> alive = f.Regs().Alive();
    f.Host().ScheduleAt(f.Host().NowNanoseconds() + c.Adapter.Sync.ApplyNs, [&f, alive] {
        if (!alive.expired()) f.Poke(kUpdateCounter, f.Peek(kUpdateCounter) + 1);
    });
}

void UpdateBehavior(EmuDravoHifCommand& c) { c.Reply = {0x39, 4, 0, 0, c.Adapter.Sync.UpdateBehavior, 0, 0, 0}; }

void MinimalSecurityRevision(EmuDravoHifCommand& c) { c.Reply = {0x3B, 0, 0, 0}; }

void OptIn(EmuDravoHifCommand& c) {
    c.Reply = {0x3C, 4, 0, 0, static_cast<uint8_t>(c.Adapter.Sync.OptIn ? 1 : 0), 0, 0, 0};
}

constexpr EmuDravoHifHandler kHifFlashHandlers[] = {
    {0x30, ReadFlash},      {0x32, WriteFlash},     {0x34, Authenticate},
    {0x35, EraseFlash},     {0x37, IdentifyFlash},  {0x38, ApplyFirmware},
    {0x39, UpdateBehavior}, {0x3B, MinimalSecurityRevision}, {0x3C, OptIn},
};

}  // namespace

std::span<const EmuDravoHifHandler> DravoHifFlashHandlers() { return kHifFlashHandlers; }

void DravoHifFlashConfigure(EmuDravoSyncState& s, const EmuFunctionDesc& desc) {
    s.AuthRefused = EmuReadFaultKnob(desc, "fw_auth", {"refused"});
    s.ApplyNever = EmuReadFaultKnob(desc, "fw_apply", {"never"});
    s.ApplyNs = desc.GetNumber("fw_apply_ms", 20, 60'000) * 1'000'000;
    s.UpdateBehavior = static_cast<uint8_t>(desc.GetNumber("update_behavior", 1, 0xFF));
    s.OptIn = desc.GetFlag("opt_in", false);
}

}  // namespace emu
