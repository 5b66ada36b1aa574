// The newest 10G generation's (Ruvik) NVM in module 3: flash ownership (the firmware's NVM resource),
// the NVM access bracket every NVM operation runs in, flash reads through the firmware, the shadow
// RAM (word and buffer reads, checksum update and commit, version text, ETrack id, factory settings,
// module erase) and the write-activate command.
#pragma once

#include <cstdint>

#include "kop.h"

// ---- flash ownership and the NVM access bracket ----

// Takes the firmware's NVM resource for reading (0) or writing (1) unless this program holds it.
uint32_t _KopRuvikAcquireFlashOwnership(KOP_ADAPTER_HANDLE handle, uint8_t write);
// Gives the NVM resource back when this program holds it.
uint32_t _KopRuvikReleaseFlashOwnership(KOP_ADAPTER_HANDLE handle);

// One level of the tools-path claim, given back by Release or the destructor when taken.
class KopRuvikToolsClaim {
public:
    explicit KopRuvikToolsClaim(KOP_ADAPTER_HANDLE handle) : handle_(handle) {}
    ~KopRuvikToolsClaim() { Release(); }
    KopRuvikToolsClaim(const KopRuvikToolsClaim&) = delete;
    KopRuvikToolsClaim& operator=(const KopRuvikToolsClaim&) = delete;

    // A failure logs `failure_line` (when given) in `category`.
    uint32_t Take(uint32_t category = 0, const char* failure_line = nullptr);
    // Once given back, logs `line` (when given) in `category`.
    void Release(uint32_t category = 0, const char* line = nullptr);

private:
    KOP_ADAPTER_HANDLE handle_;
    bool taken_ = false;
};

// Flash ownership taken unless this program holds it already; given back by Release or the
// destructor ("Releasing FLASH ownership") only when taken here.
class KopRuvikOwnershipUnlessHeld {
public:
    explicit KopRuvikOwnershipUnlessHeld(KOP_ADAPTER_HANDLE handle) : handle_(handle) {}
    ~KopRuvikOwnershipUnlessHeld() { Release(); }
    KopRuvikOwnershipUnlessHeld(const KopRuvikOwnershipUnlessHeld&) = delete;
    KopRuvikOwnershipUnlessHeld& operator=(const KopRuvikOwnershipUnlessHeld&) = delete;

    // write: 0 read access, 1 write access. A failure logs "ERROR: Failed to acquire flash ownership".
    uint32_t Take(uint8_t write);
    void Release();
    // Ownership given back by another way: nothing is left to give back.
    void Forget() { taken_ = false; }

private:
    KOP_ADAPTER_HANDLE handle_;
    bool taken_ = false;
};

// The bracket around one NVM operation: the tools-path claim, then flash ownership unless it is
// held already; Close (or the destructor) gives back what Open took, in reverse order.
class KopRuvikNvmBracket {
public:
    explicit KopRuvikNvmBracket(KOP_ADAPTER_HANDLE handle) : tools_(handle), ownership_(handle) {}
    ~KopRuvikNvmBracket() { Close(); }
    KopRuvikNvmBracket(const KopRuvikNvmBracket&) = delete;
    KopRuvikNvmBracket& operator=(const KopRuvikNvmBracket&) = delete;

    // write: 0 read access, 1 write access.
    uint32_t Open(uint8_t write);
    void Close();

private:
    KopRuvikToolsClaim tools_;
    KopRuvikOwnershipUnlessHeld ownership_;
};

// ---- flash reads through the firmware (0x0701 on the flat flash) ----

uint32_t _KopRuvikReadFlash8(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint8_t* value);
uint32_t _KopRuvikReadFlash16(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint16_t* value);
uint32_t _KopRuvikReadFlash32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t* value);

// The names of the command interface's return codes, for log lines.
const char* _KopDravoAciErrorName(int32_t code);
const char* _KopDravoLastAciErrorName(KOP_ADAPTER_HANDLE handle);

// ---- shadow RAM ----

// Shadow-RAM banks: each 64 KB, at flash byte 0 and 0x10000; a bank is valid when bits 7:6 of its
// first word are 01.
constexpr uint32_t KOP_RUVIK_SR_BANK_0 = 0;
constexpr uint32_t KOP_RUVIK_SR_BANK_1 = 0x10000;

// Shadow-RAM words the module reads.
constexpr uint32_t KOP_RUVIK_SR_NVM_VERSION = 0x18;
constexpr uint32_t KOP_RUVIK_SR_MAP_VERSION = 0x29;
constexpr uint32_t KOP_RUVIK_SR_ETRACK_LOW = 0x2D;
constexpr uint32_t KOP_RUVIK_SR_ETRACK_HIGH = 0x2E;

// The flash byte at which the valid bank starts (1 for a null output; 0xC86A200F when both banks or
// neither are marked valid).
uint32_t _KopRuvikGetShadowRamValidBankOffset(KOP_ADAPTER_HANDLE handle, uint32_t* offset);
// Whether a bank whose first byte is `first_byte` is marked valid.
constexpr bool _KopRuvikIsBankMarkedValid(uint8_t first_byte) { return (first_byte & 0xC0) == 0x40; }
// The start of the one bank of the two marked valid; when both or neither are, `both_line` (which
// takes "valid" or "not valid") is logged and the answer is 0xC86A200F.
uint32_t _KopRuvikChooseValidBank(bool first_valid, bool second_valid, const char* both_line, uint32_t* offset);
// Shadow-RAM word `word` as every NVM word is read: from the valid bank in the flash in blank flash
// mode, else through KopReadEeprom16.
uint32_t _KopRuvikReadNvmWord(KOP_ADAPTER_HANDLE handle, uint32_t word, uint16_t* value);

uint32_t _KopRuvikReadShadowRam16(KOP_ADAPTER_HANDLE handle, uint32_t word, uint16_t* value);
uint32_t _KopRuvikReadShadowRamBuffer16(KOP_ADAPTER_HANDLE handle, uint32_t first_word, uint32_t count,
                                        uint16_t* buffer);
// Has the firmware recompute the shadow-RAM checksum, then commits the shadow RAM to the flash.
uint32_t _KopRuvikUpdateShadowRamSwChecksum(KOP_ADAPTER_HANDLE handle);
// Commits the shadow RAM to the flash (write-activate 0x0100, or rewriting one word when the firmware
// refuses it).
uint32_t _KopRuvikDumpShadowRam(KOP_ADAPTER_HANDLE handle);
// "M.mm MAPM.mm" into `text` (at least 64 characters).
uint32_t _KopRuvikGetEepromVersion(KOP_ADAPTER_HANDLE handle, char* text);
uint32_t _KopRuvikReadETrackId(KOP_ADAPTER_HANDLE handle, uint32_t* etrack_id);
uint32_t _KopRuvikSaveFactorySettings(KOP_ADAPTER_HANDLE handle);
// Erases flash module `module` (7, 13 or 14); module 0 or an unsupported one is left alone.
uint32_t _KopRuvikEraseFlashModuleFpa(KOP_ADAPTER_HANDLE handle, uint32_t module);

// ---- write-activate ----

// Update flags that decide the write-activate value.
constexpr uint32_t KOP_RUVIK_UPDATE_EMPR_AFTER = 0x80;
constexpr uint32_t KOP_RUVIK_UPDATE_NO_RESET_KIND = 0x200;
constexpr uint32_t KOP_RUVIK_UPDATE_PCIE_RESET = 0x400;
constexpr uint32_t KOP_RUVIK_UPDATE_ACTIVATE_NVM = 0x1000;
constexpr uint32_t KOP_RUVIK_UPDATE_ACTIVATE_OROM = 0x2000;
constexpr uint32_t KOP_RUVIK_UPDATE_ACTIVATE_NETLIST = 0x4000;
constexpr uint32_t KOP_RUVIK_UPDATE_SKIP_ACTIVATE = 0x8000;
constexpr uint32_t KOP_RUVIK_UPDATE_REVERT = 0x10000;

// The 16-bit value of the write-activate command for these update flags.
uint16_t _KopRuvikWriteActivateValue(uint32_t update_flags);
// Sends the write-activate command for the flags (none: commit the shadow RAM).
uint32_t _KopRuvikWriteActivate(KOP_ADAPTER_HANDLE handle, uint32_t update_flags);
