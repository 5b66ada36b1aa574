/*
 * Emulates a flash reached through control, data and count registers, with a semaphore beside it.
 * A driver sets the count, then writes a command to the control register, which copies that count
 * and the address into the running transfer; data accesses then move up to four bytes each. Every
 * accepted command or counted data access rearms a busy countdown that only control reads run
 * down. The semaphore does not block anything: changes made without write ownership go through and
 * are counted. EmuFlashHardware builds both from the description and routes register accesses by
 * offset.
 */
#include "devices/emuregflash.h"

#include <algorithm>
#include <cstdlib>
#include <string>

namespace emu {

namespace {

constexpr uint32_t kOpcodeRead = 0;
constexpr uint32_t kOpcodeWrite = 1;
constexpr uint32_t kOpcodeErase = 2;
constexpr uint32_t kOpcodeChipErase = 3;
constexpr uint32_t kAccepted = 1u << 28;
constexpr uint32_t kBusy = 1u << 29;
constexpr uint32_t kDone = 1u << 30;
constexpr uint32_t kComplete = 1u << 31;
constexpr uint32_t kSectorSize = 0x1000;

}  // namespace

// ---- semaphore ----

void EmuFlashSemaphore::Write(uint32_t value) {
    if (value == kFree) {
        if (Held == kFree) return;
        // A swallowed release leaves Held as it was, so later requests are denied until another
        // release gets through.
        if (IgnoreReleaseCount > 0) {
            --IgnoreReleaseCount;
            return;
        }
        Held = kFree;
        ++Releases;
        History.push_back(kFree);
        return;
    }
    if (value != kRead && value != kWrite) return;
    // Any holder blocks a new request, even one for the mode already held. DenyCount is used up by
    // each denied request, whichever condition denied it.
    if (FirmwareHolds || DenyCount > 0 || Held != kFree) {
        if (DenyCount > 0) --DenyCount;
        ++Denials;
        return;
    }
    Held = value;
    ++Grants;
    History.push_back(value);
}

// ---- register flash interface ----

EmuRegisterFlash::EmuRegisterFlash(uint32_t size, uint8_t fill) : Flash(size, fill) {}

uint32_t EmuRegisterFlash::ReadControl() {
    ++ControlPolls;
    uint32_t value = Control_ | (Accepted_ ? kAccepted : 0);
    // Returns before the countdown is touched, so Busy_ keeps its value while NeverReady is set.
    if (NeverReady) return value | kBusy;
    // With Busy_ at 2, two reads report busy and the third reports done.
    if (Busy_ > 0) {
        --Busy_;
        return value | kBusy;
    }
    value |= kDone;
    // Done without complete means the current word is finished but bytes of the transfer remain.
    if (Active_ < 0 || Remaining_ == 0) value |= kComplete;
    return value;
}

void EmuRegisterFlash::WriteControl(uint32_t value) {
    // The top four bits are status, rebuilt at each read, so they are not stored; a command that
    // sets any of them is not accepted.
    Control_ = value & 0x0FFFFFFF;
    const uint32_t opcode = (value >> 24) & 0xF;
    const uint32_t address = value & 0xFFFFFF;
    Accepted_ = !RejectCommands && (value & 0xF0000000) == 0 && (opcode <= kOpcodeErase || (ChipErase && opcode == kOpcodeChipErase));
    if (!Accepted_) return;
    Commands.push_back({opcode, address, Count_});
    Busy_ = BusyPolls;
    Active_ = static_cast<int>(opcode);
    Position_ = address;
    Remaining_ = Count_;
    // The first word is fetched now because ReadData hands out the latch before it advances.
    if (opcode == kOpcodeRead) {
        Latch();
    } else if (opcode == kOpcodeErase) {
        CountUnowned();
        // Any address within a sector erases all of it: 0x1234 clears 0x1000 to 0x1FFF, cut off at
        // the end of the flash.
        const uint64_t sector = address & ~(kSectorSize - 1);
        for (uint64_t at = sector; at < sector + kSectorSize && at < Flash.size(); ++at) Flash[at] = 0xFF;
        Active_ = -1;
        Remaining_ = 0;
    } else if (opcode == kOpcodeChipErase) {
        CountUnowned();
        std::fill(Flash.begin(), Flash.end(), 0xFF);
        Active_ = -1;
        Remaining_ = 0;
    }
}

uint32_t EmuRegisterFlash::ReadData() {
    ++DataReads;
    const uint32_t value = Latch_;
    // A stray read returns the old latch again and neither advances the transfer nor makes the
    // interface busy.
    if (Active_ != static_cast<int>(kOpcodeRead) || Remaining_ == 0) {
        ++StrayDataAccesses;
        return value;
    }
    // A count of 6 takes two reads, of 4 and 2 bytes; the second still returns a full word, as the
    // latch always loads four bytes.
    const uint32_t step = std::min<uint32_t>(4, Remaining_);
    Position_ += step;
    Remaining_ -= step;
    if (Remaining_ > 0) Latch();
    Busy_ = BusyPolls;
    return value;
}

void EmuRegisterFlash::WriteData(uint32_t value) {
    ++DataWrites;
    if (Active_ != static_cast<int>(kOpcodeWrite) || Remaining_ == 0) {
        ++StrayDataAccesses;
        return;
    }
    CountUnowned();
    const uint32_t step = std::min<uint32_t>(4, Remaining_);
    for (uint32_t k = 0; k < step; ++k) {
        const uint64_t at = uint64_t{Position_} + k;
        // Programming can only clear bits, as in NOR flash: 0x3C written over 0xF0 leaves 0x30.
        // Setting bits again takes an erase. Bytes past the end are dropped, yet they still count
        // as transferred.
        if (at < Flash.size()) Flash[at] &= static_cast<uint8_t>(value >> (8 * k));
    }
    Position_ += step;
    Remaining_ -= step;
    Busy_ = BusyPolls;
}

// Clears the interface state only; the flash contents, the counters and the fault settings
// survive.
void EmuRegisterFlash::PowerReset() {
    Control_ = 0;
    Count_ = 0;
    Accepted_ = false;
    Busy_ = 0;
    Active_ = -1;
    Position_ = 0;
    Remaining_ = 0;
    Latch_ = 0;
}

void EmuRegisterFlash::Latch() {
    Latch_ = 0;
    for (uint32_t k = 0; k < 4; ++k) {
        const uint64_t at = uint64_t{Position_} + k;
        // Bytes past the end read as 0xFF, like erased flash; the lowest address lands in the low
        // byte.
        const uint8_t byte = at < Flash.size() ? Flash[at] : 0xFF;
        Latch_ |= static_cast<uint32_t>(byte) << (8 * k);
    }
}

void EmuRegisterFlash::CountUnowned() {
    // Called once per erase command or data write, not per byte. Without a semaphore nothing is
    // counted.
    if (Semaphore != nullptr && Semaphore->Held != EmuFlashSemaphore::kWrite) ++UnownedChanges;
}

// ---- the function's flash hardware ----

std::unique_ptr<EmuFlashHardware> EmuFlashHardware::FromDescription(const EmuFunctionDesc& desc) {
    if (!desc.Has("regflash") && !desc.Has("flash_semaphore") && !desc.Has("bd_registers")) return nullptr;
    auto hardware = std::make_unique<EmuFlashHardware>();
    if (desc.Has("flash_semaphore")) {
        hardware->Semaphore = std::make_unique<EmuFlashSemaphore>();
        hardware->SemaphoreOffset = desc.GetNumber("flash_semaphore", 0, 0xFFFFFFFF);
    }
    if (desc.Has("regflash")) {
        // CONTROL:DATA:COUNT, C literals; a missing part reads 0.
        const std::string text = desc.Get("regflash");
        uint64_t offsets[3] = {};
        size_t at = 0;
        for (int k = 0; k < 3 && at < text.size(); ++k) {
            size_t colon = std::min(text.find(':', at), text.size());
            // The third part runs to the end of the text, so a further colon reaches the number
            // parser instead of being ignored.
            if (k == 2) colon = text.size();
            if (colon > at && !ParseMachineNumber(text.substr(at, colon - at), 0, 0xFFFFFFFF, &offsets[k])) {
                desc.Refuse("regflash=" + text + ": CONTROL:DATA:COUNT, register offsets to 0xFFFFFFFF");
                break;
            }
            at = colon + 1;
        }
        hardware->ControlOffset = offsets[0];
        hardware->DataOffset = offsets[1];
        hardware->CountOffset = offsets[2];
        hardware->RegisterFlash = std::make_unique<EmuRegisterFlash>(
            static_cast<uint32_t>(desc.GetNumber("regflash_size", 0x10000, 16u << 20)));
        hardware->RegisterFlash->BusyPolls = static_cast<uint32_t>(desc.GetNumber("regflash_busy", 2, 0xFFFFFFFF));
        // A borrowed pointer, null without the flash_semaphore key; the semaphore therefore has to
        // be created before this block.
        hardware->RegisterFlash->Semaphore = hardware->Semaphore.get();
    }
    hardware->BaseDriverRegisters = desc.GetFlag("bd_registers", false);
    hardware->BaseDriverFlashOffset = static_cast<uint32_t>(desc.GetNumber("bd_flash_offset", 0x100000, 0xFFFFFFFF));
    return hardware;
}

void EmuFlashHardware::PowerReset() {
    if (RegisterFlash) RegisterFlash->PowerReset();
    // Set directly rather than through Write, so a reset is not recorded as a release and cannot
    // be swallowed by IgnoreReleaseCount.
    if (Semaphore) Semaphore->Held = EmuFlashSemaphore::kFree;
}

bool EmuFlashHardware::ReadRegister(uint64_t offset, int width, uint32_t* value) {
    if (width != 4) return false;
    // The semaphore is matched first and wins if offsets coincide. False means the access is not
    // claimed and the value is untouched.
    if (Semaphore && offset == SemaphoreOffset) {
        *value = Semaphore->Read();
        return true;
    }
    if (!RegisterFlash) return false;
    if (offset == ControlOffset) {
        *value = RegisterFlash->ReadControl();
    } else if (offset == DataOffset) {
        *value = RegisterFlash->ReadData();
    } else if (offset == CountOffset) {
        *value = RegisterFlash->ReadCount();
    } else {
        return false;
    }
    return true;
}

bool EmuFlashHardware::WriteRegister(uint64_t offset, int width, uint32_t value) {
    if (width != 4) return false;
    if (Semaphore && offset == SemaphoreOffset) {
        Semaphore->Write(value);
        return true;
    }
    if (!RegisterFlash) return false;
    if (offset == ControlOffset) {
        RegisterFlash->WriteControl(value);
    } else if (offset == DataOffset) {
        RegisterFlash->WriteData(value);
    } else if (offset == CountOffset) {
        RegisterFlash->WriteCount(value);
    } else {
        return false;
    }
    return true;
}

bool EmuFlashHardware::RoutesBaseDriverRequest(uint32_t configuration) const {
    // Only bits 8 to 11 decide, and they must equal 1: 0x2104 is routed, 0x0300 is not.
    return BaseDriverRegisters && (configuration & 0xF00) == 0x100;
}

}  // namespace emu
