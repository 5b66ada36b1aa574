// The gigabit family's NVM tests: the EEPROM or NVM image check (checksum, size word, the family's
// signature bits, the flash-part words of flash NVMs, the EEPROM-present bit, and on the chipset
// ports a write of word 0x30 with the chipset's flash configuration behind it), and the Yelk parts'
// shadow-RAM commit test.
#include "tamb_d_nvm.h"

#include <iterator>

#include "kop.h"
#include "kopdeviceids.h"
#include "mell_api.h"
#include "mell_mokv_nvm.h"
#include "mell_osdep.h"
#include "tamb_flash_ctl.h"
#include "tamb_i.h"

namespace {

constexpr uint32_t kTambNvmProgress = 0x100000;
constexpr uint32_t kTambNvmFailure = 0x900000;
constexpr uint32_t kTambNvmWriteTrace = 0x110000;

constexpr uint32_t kTambNvmEec = 0x10;
constexpr uint32_t kTambNvmEecPresent = 0x100;
// Selects bits 15:14 only, so the low 14 bits of a signature word never affect the result: 0x4A40
// masks to 0x4000, and an all-ones word masks to 0xC000, which matches neither 0x4000 nor 0x8000.
constexpr uint16_t kTambNvmSignatureMask = 0xC000;
constexpr uint16_t kTambNvmWriteWord = 0x30, kTambNvmWritePattern = 0xDEAD;
constexpr uint32_t kTambNvmWriteSettleMs = 100;
// Three fields of word 0x12: bits 14:9, which must all be set, bit 7, and bits 3:2 for the sector
// size. For example 0x7E84 has all six signature bits, bit 7 set and a sector field of 0x0004.
constexpr uint16_t kTambNvmFlashBits = 0x7E00, kTambNvmFlopFromNvm = 0x0080, kTambNvmSectorBits = 0x000C;
constexpr uint32_t kTambNvmKindFlash = 2;
// All ones stands for "no value obtained", so a register that really reads 0xFFFFFFFF is treated
// the same way. Zero stays distinct, because the flash configuration check reports it as an error
// of its own.
constexpr uint32_t kTambNvmNoVscc = 0xFFFFFFFF;
// The BAR position counts 32-bit words, so 60 is byte offset 0xF0 of the configuration space. The
// 0x4000-byte window must cover the highest register read through it, at 0x38C8.
constexpr uint32_t kTambNvmSpiBarDword = 60, kTambNvmSpiBarBytes = 0x4000;
constexpr uint16_t kTambNvmFlashStatusGood = 0x4000;
constexpr uint32_t kTambNvmVsccWriteStatus = 0x8;

// The shadow-RAM test.
constexpr uint32_t kYelkShadowEec = 0x12010;
constexpr uint32_t kYelkShadowFlashDetected = 1u << 6, kYelkShadowBusy = 1u << 22, kYelkShadowSector = 1u << 25;
// 500 polls of 500 ms let a commit take up to about 250 seconds before the test calls it a
// timeout.
constexpr uint32_t kYelkShadowPolls = 500, kYelkShadowPollMs = 500, kYelkShadowResetMs = 500;
constexpr uint32_t kYelkShadowSectorBytes = 0x1000;
constexpr uint32_t kYelkShadowCtrl = 0, kYelkShadowCtrlReset = 0x04000000, kYelkShadowRal0 = 0x05400;

// Both ends belong to the range, so 50 to 62 includes MAC types 50 and 62 themselves.
bool TambNvmInRange(uint64_t m, uint64_t first, uint64_t last) { return m >= first && m <= last; }

// Gives the family state only for a valid handle whose release function is this family's own. That
// comparison identifies the driver behind the handle before its state is used as a
// KopTambFamilyState; callers must handle the null returned otherwise.
KopTambFamilyState* TambNvmState(KOP_ADAPTER_HANDLE handle) {
    if (!_KopIsAdapterHandleValid(handle, __FILE__, __LINE__) ||
        handle->Functions.ReleaseAdapter != _KopTambReleaseAdapter) {
        return nullptr;
    }
    return _KopTambGetFamilyState(handle);
}

// A word's signature bits 15:14; an unreadable word has none.
bool TambNvmSignature(KOP_ADAPTER_HANDLE handle, uint32_t word, uint16_t expected) {
    uint16_t value = 0;
    return KopReadEeprom16(handle, word, &value) == KOP_SUCCESS && (value & kTambNvmSignatureMask) == expected;
}

// Writes one word, commits it with the checksum and reads it back after the part settled. A write
// or commit the NVM refused counts as a failed write whatever the read-back shows: on a flash NVM
// the word read back may come from the driver's shadow copy and prove nothing.
bool TambNvmWriteAndReadBack(KOP_ADAPTER_HANDLE handle, uint16_t value, uint16_t* read) {
    const bool written = KopWriteEeprom16(handle, kTambNvmWriteWord, value) == KOP_SUCCESS;
    // The commit is attempted even when the write was refused, and both outcomes are kept, so a
    // matching read-back cannot hide either failure.
    const bool committed = KopUpdateEepromChecksum(handle) == KOP_SUCCESS;
    KopDelayMilliseconds(kTambNvmWriteSettleMs);
    // A failed read-back stores the complement of the value, which can never equal it. For 0xDEAD
    // the caller gets 0x2152, so the comparison below fails and the trace shows a differing word.
    if (KopReadEeprom16(handle, kTambNvmWriteWord, read) != KOP_SUCCESS) *read = static_cast<uint16_t>(~value);
    return written && committed && *read == value;
}

// A failed read comes back as 0, the same as a register with every bit clear. At the start of the
// shadow-RAM test this makes an unreadable register count as "flash not detected".
uint32_t YelkShadowRead(KOP_ADAPTER_HANDLE handle, uint32_t offset) {
    uint32_t value = 0;
    if (KopReadMacRegister32(handle, offset, &value) != KOP_SUCCESS) return 0;
    return value;
}

// Sets the reset bit on top of the current control value so the other bits are written back as
// read, then waits 500 ms. Callers rely on that wait before they look at registers the MAC reloads
// from the NVM.
void YelkShadowResetMac(KOP_ADAPTER_HANDLE handle) {
    KopWriteMacRegister32(handle, kYelkShadowCtrl, YelkShadowRead(handle, kYelkShadowCtrl) | kYelkShadowCtrlReset);
    KopDelayMilliseconds(kYelkShadowResetMs);
}

// Steps 4 and 5 of the shadow-RAM test: the commit reached the other flash sector and the MAC
// loads the committed word.
uint32_t YelkShadowCheckCommit(KOP_ADAPTER_HANDLE handle, uint32_t eec_before, uint16_t written) {
    uint32_t eec = YelkShadowRead(handle, kYelkShadowEec);
    uint32_t polls = 0;
    while ((eec & kYelkShadowBusy) != 0 && polls < kYelkShadowPolls) {
        KopDelayMilliseconds(kYelkShadowPollMs);
        eec = YelkShadowRead(handle, kYelkShadowEec);
        ++polls;
    }
    // The busy bit is tested again instead of the poll count, because the last permitted poll may
    // be the one that saw it clear.
    if ((eec & kYelkShadowBusy) != 0) {
        KopDebugPrint(kTambNvmFailure, "Shadow RAM commit timeout\n");
        return VREX_SHADOW_RAM_TEST_FAILED;
    }
    const uint32_t sector = (eec & kYelkShadowSector) != 0 ? 1 : 0;
    // Each commit is expected to land in the sector that was not active. If bit 25 was clear
    // before and is set now, the sector is 1 and the word is looked up at offset 0x1000; if the
    // bit is unchanged, the commit did not switch sectors.
    if ((eec & kYelkShadowSector) == (eec_before & kYelkShadowSector)) {
        KopDebugPrint(kTambNvmFailure, "Active sector didn't change after Shadow RAM commit and is: %d\n",
                      static_cast<int>(sector));
        return VREX_SHADOW_RAM_TEST_FAILED;
    }
    uint16_t flash = 0;
    // Reads the flash directly and not through the EEPROM call, since that call could answer from
    // the shadow RAM and would not show that the word reached the part.
    if (KopReadFlash16(handle, sector * kYelkShadowSectorBytes, &flash) != KOP_SUCCESS) {
        KopDebugPrint(kTambNvmFailure, "Flash read failed\n");
        return VREX_SHADOW_RAM_TEST_FAILED;
    }
    if (flash != written) {
        KopDebugPrint(kTambNvmFailure,
                      "Value written to Shadow RAM : %04X and the one read from FLASH: %04X doesn't match\n",
                      static_cast<unsigned>(written), static_cast<unsigned>(flash));
        return VREX_SHADOW_RAM_TEST_FAILED;
    }
    YelkShadowResetMac(handle);
    // Word 0 is the first word of the MAC address, which the MAC loads into the low 16 bits of
    // this register, so the upper half is masked off. Without the reset just before, the register
    // would still hold the earlier address.
    if ((YelkShadowRead(handle, kYelkShadowRal0) & 0xFFFF) != written) {
        KopDebugPrint(kTambNvmFailure, "RAL0 register content doesn't match value set in Shadow RAM\n");
        return VREX_SHADOW_RAM_TEST_FAILED;
    }
    return KOP_SUCCESS;
}

}  // namespace

// Runs the read-only checks inside a lambda that records the first failure in result, then, for
// MAC types 50 to 58, the write test. A write failure takes precedence over an earlier check's
// failure in the returned code.
uint32_t _VrexTambTestEeprom(VREX_ADAPTER_NODE* node) {
    KopDebugPrint(kTambNvmProgress, "Entering %s\n", __func__);
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    const uint64_t m = KopGetMacType(handle);
    KopTambFamilyState* state = TambNvmState(handle);
    uint32_t size = 0;
    KopGetEepromSize(handle, &size);
    uint32_t result = KOP_SUCCESS;
    // Runs the checks up to the first failure; answers true when the test ends without step 9.
    const bool done = [&] {
        if (state == nullptr || mell_validate_nvm_checksum(&state->hw) != MELL_SUCCESS) {
            KopDebugPrint(kTambNvmFailure, "EEPROM Checksum check failed\n");
            result = VREX_EEPROM_TEST_FAILED;
            return false;
        }
        KopDebugPrint(kTambNvmProgress, "EEPROM Checksum check passed\n");
        KopDebugPrint(kTambNvmProgress, "Validating EEPROM size word and signature where applicable\n");
        const uint32_t size_word = KopVerifyEepromSizeWord(handle);
        // A part for which the size word check is not implemented passes this step; any other
        // non-success code means an unconfigured EEPROM.
        if (size_word != KOP_SUCCESS && size_word != KOP_NOT_IMPLEMENTED) {
            KopDebugPrint(kTambNvmFailure, "EEPROM configuration check failed (size word failed)\n");
            result = VREX_EEPROM_UNCONFIGURED;
            return false;
        }
        // MAC type 1 has no signature or presence check, so it ends here with success once the
        // checksum and size word are good.
        if (m == 1) {
            KopDebugPrint(kTambNvmProgress, "EEPROM configuration check skipped on Oket adapters\n");
            return true;
        }
        // The MAC type decides which word carries the signature: word 0x0A with 01 in bits 15:14
        // for types 3 to 19, word 0x13 with 10 for types 50 to 62, and word 0x12 with 01 for the
        // remaining ones. Types 30 and 31 use the fuller flash check instead.
        if (TambNvmInRange(m, 3, 19)) {
            if (!TambNvmSignature(handle, 0x0A, 0x4000)) {
                KopDebugPrint(kTambNvmFailure,
                              "EEPROM configuration check failed (word 0x0A had invalid siguature bits 15:14)\n");
                result = VREX_EEPROM_UNCONFIGURED;
                return true;
            }
        } else if (m == 30 || m == 31) {
            result = _VrexTambCheckFlashNvmConfig(node);
            if (result != KOP_SUCCESS) return false;
        } else if (TambNvmInRange(m, 50, 62)) {
            if (!TambNvmSignature(handle, 0x13, 0x8000)) {
                KopDebugPrint(kTambNvmFailure,
                              "EEPROM configuration check failed (word 0x13 had invalid siguature bits 15:14)\n");
                result = VREX_EEPROM_UNCONFIGURED;
                return false;
            }
        } else if (!TambNvmSignature(handle, 0x12, 0x4000)) {
            KopDebugPrint(kTambNvmFailure,
                          "EEPROM configuration check failed (word 0x12 had invalid siguature bits 15:14)\n");
            result = VREX_EEPROM_UNCONFIGURED;
            return false;
        }
        // The presence bit is checked only from type 11 up, leaving out 50 to 62. An EEC register
        // that cannot be read fails just like a clear bit.
        if (m >= 11 && !TambNvmInRange(m, 50, 62)) {
            uint32_t eec = 0;
            if (KopReadMacRegister32(handle, kTambNvmEec, &eec) != KOP_SUCCESS || (eec & kTambNvmEecPresent) == 0) {
                KopDebugPrint(kTambNvmFailure,
                              "Hardware does not believe EEPROM is present/valid in EEC bit 8. Failing test\n");
                result = VREX_EEPROM_TEST_FAILED;
                return true;
            }
        }
        return true;
    }();
    // A failure returned with false goes on to the write test where the type has one. With a bad
    // checksum on type 52, for example, the write test still runs; if it passes, the checksum
    // failure is what the function returns at the end.
    if (done && result != KOP_SUCCESS) return result;
    if (TambNvmInRange(m, 50, 58)) {
        const uint32_t write = _VrexTambTestEepromWrite(node);
        if (write != KOP_SUCCESS) {
            // Run only for its traces, which may show why the write failed. Its own result is
            // dropped and the write test's error is returned.
            _VrexTambTestChipsetFlashConfig(node);
            return write;
        }
    }
    return result;
}

// Overwrites word 0x30 with a pattern and then puts the old value back, each time with a checksum
// commit and a read-back. The NVM is really modified, so an interruption between the two passes
// leaves the pattern in the word.
uint32_t _VrexTambTestEepromWrite(VREX_ADAPTER_NODE* node) {
    KopDebugPrint(kTambNvmWriteTrace, "Entering _VrexTambTestEepromWrite to test EEPROM writes for MOK\n");
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    uint16_t original = 0;
    // The old value must be in hand before anything is written. If it cannot be read, the test
    // stops here with the NVM untouched, as there would be nothing to restore.
    if (KopReadEeprom16(handle, kTambNvmWriteWord, &original) != KOP_SUCCESS) {
        KopDebugPrint(kTambNvmFailure, "Eeprom write test failed. Wrote 0x%04x and read 0x%04x\n",
                      static_cast<unsigned>(kTambNvmWritePattern), static_cast<unsigned>(original));
        return VREX_EEPROM_TEST_FAILED;
    }
    uint32_t result = KOP_SUCCESS;
    uint16_t read = 0;
    if (!TambNvmWriteAndReadBack(handle, kTambNvmWritePattern, &read)) {
        KopDebugPrint(kTambNvmFailure, "Eeprom write test failed. Wrote 0x%04x and read 0x%04x\n",
                      static_cast<unsigned>(kTambNvmWritePattern), static_cast<unsigned>(read));
        result = VREX_EEPROM_TEST_FAILED;
    }
    // The restore runs even after the pattern pass failed, because that pass may still have
    // changed the word. Both failures return the same code, so only the trace tells that the word
    // may be left corrupted.
    uint16_t restored = 0;
    if (!TambNvmWriteAndReadBack(handle, original, &restored)) {
        KopDebugPrint(kTambNvmFailure,
                      "Eeprom write test failed. Wrote 0x%04x and read 0x%04x. Eeprom PXE word 0x%04x may be "
                      "corrupted.\n",
                      static_cast<unsigned>(original), static_cast<unsigned>(restored),
                      static_cast<unsigned>(kTambNvmWriteWord));
        return VREX_EEPROM_TEST_FAILED;
    }
    return result;
}

// Checks word 0x12 on every part, then compares words 0x11 and 0x12 with the flash part's data,
// but only when the NVM is of the flash kind. The other kinds, and a missing information
// structure, pass after the first check.
uint32_t _VrexTambCheckFlashNvmConfig(VREX_ADAPTER_NODE* node) {
    KopDebugPrint(kTambNvmProgress, "Entering %s\n", __func__);
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    uint16_t word12 = 0;
    // All six bits 14:9 must be set, while bits 15 and 8 are ignored: a high byte of 0x7E or 0x7F
    // passes, and 0x7C does not.
    if (KopReadEeprom16(handle, 0x12, &word12) != KOP_SUCCESS || (word12 & kTambNvmFlashBits) != kTambNvmFlashBits) {
        KopDebugPrint(kTambNvmFailure, "EEPROM configuration check failed (word 0x12 had invalid siguature of 7E)\n");
        return VREX_EEPROM_UNCONFIGURED;
    }
    const KOP_EEPROM_INFORMATION* info = KopGetEepromInfoStructure(handle);
    if (info == nullptr || info->Kind != kTambNvmKindFlash) return KOP_SUCCESS;
    // Only MAC type 31 needs bit 7 set; type 30 goes on to the opcode check without it.
    if (KopGetMacType(handle) == 31 && (word12 & kTambNvmFlopFromNvm) == 0) {
        KopDebugPrint(kTambNvmFailure,
                      "EEPROM configuration check failed (word 0x12 must be set to load FLOP from NVM (bit 7) for "
                      "flash based EEPROMs.)\n");
        return VREX_EEPROM_UNCONFIGURED;
    }
    KOP_FLASH_INFORMATION flash{};
    KopGetFlashInfoStructure(handle, &flash);
    uint16_t word11 = 0;
    KopReadEeprom16(handle, 0x11, &word11);
    // The erase opcode sits in the high byte of word 0x11, so a word of 0x2000 gives opcode 0x20,
    // which must equal the part's small-sector erase opcode.
    const auto opcode = static_cast<uint8_t>(word11 >> 8);
    if (opcode != flash.SmallSectorEraseOpcode) {
        KopDebugPrint(kTambNvmFailure,
                      "EEPROM configuration check failed (word 0x11 has incorrect sector erase opcode. Part requires "
                      "0x%02x, 11h has 0x%02x)\n",
                      static_cast<unsigned>(flash.SmallSectorEraseOpcode), static_cast<unsigned>(opcode));
        return VREX_EEPROM_UNCONFIGURED;
    }
    const uint16_t sector_bits = word12 & kTambNvmSectorBits;
    // A 4096-byte sector needs 01 in bits 3:2 and a 256-byte sector needs 00. Any other sector
    // size is accepted without comparison.
    const bool mismatch = (flash.SmallSectorSize == 4096 && sector_bits != 0x0004) ||
                          (flash.SmallSectorSize == 256 && sector_bits != 0);
    if (mismatch) {
        KopDebugPrint(kTambNvmFailure,
                      "EEPROM configuration check failed (Sector size not match. Sector size: %d, word 12h: 0x%04x)\n",
                      static_cast<int>(flash.SmallSectorSize), static_cast<unsigned>(word12));
        return VREX_EEPROM_UNCONFIGURED;
    }
    return KOP_SUCCESS;
}

// Finds the chipset's LPC bridge among the PCI devices, maps the SPI window its configuration
// space points to and reads the register at the offset for the MAC type. Every failure on the way
// yields the all-ones value, so the caller cannot tell one cause from another except by the
// traces.
uint32_t _VrexTambReadChipsetVscc(VREX_ADAPTER_NODE* node) {
    KopDebugPrint(kTambNvmProgress, "Entering %s\n", __func__);
    if (node == nullptr) return kTambNvmNoVscc;
    uint32_t count = KopGetDeviceCount();
    if (count == 0) {
        KopDebugPrint(kTambNvmFailure, "No Supporting Adapter Found\n");
        return kTambNvmNoVscc;
    }
    auto* list = static_cast<KOP_DEVICE_LOCATION*>(KOP_ALLOCATE(count * sizeof(KOP_DEVICE_LOCATION)));
    if (list == nullptr) {
        KopDebugPrint(kTambNvmFailure, "ERROR: Memory allocation failed\n");
        return kTambNvmNoVscc;
    }
    uint32_t vscc = kTambNvmNoVscc;
    // From here to the free there is no early return, so the list is released on each path. The
    // bridge pointer points into that list and must not be used after it.
    if (KopGetDeviceList(list, &count) == KOP_SUCCESS) {
        const KOP_DEVICE_LOCATION* bridge = nullptr;
        uint16_t bridge_id = 0;
        for (uint32_t i = 0; i < count && bridge == nullptr; ++i) {
            uint32_t ids = 0;
            // The first configuration dword holds the vendor in its low half and the device in its
            // high half. A device that cannot be read is skipped, and the search stops at the
            // first known bridge.
            if (KopReadPciConfig32(list[i], 0, &ids) != KOP_SUCCESS) continue;
            if ((ids & 0xFFFF) != KOP_MAKER_VENDOR_ID) continue;
            const auto device = static_cast<uint16_t>(ids >> 16);
            for (uint16_t known : VREX_TAMB_LPC_BRIDGE_IDS) {
                if (device == known) {
                    bridge = &list[i];
                    bridge_id = device;
                }
            }
        }
        uint32_t spi_bar = 0;
        if (bridge != nullptr && (KopReadPciConfig32(*bridge, kTambNvmSpiBarDword, &spi_bar) != KOP_SUCCESS ||
                                  spi_bar < 2)) {
            KopDebugPrint(kTambNvmFailure, "MOKV SPIBAR not found - cannot read VSCC register\n");
        } else if (bridge != nullptr) {
            KopDebugPrint(kTambNvmProgress,
                          "Found MOKV - Mapping SPI BAR 0x%08X at DW offset 60 of Device 0x%04X: 0x%04X\n", spi_bar,
                          static_cast<unsigned>(KOP_MAKER_VENDOR_ID), static_cast<unsigned>(bridge_id));
            KopDelayMilliseconds(1);
            const uint64_t physical = spi_bar & ~uint64_t{1};
            void* window = nullptr;
            if (KopMmapAddress(&window, physical, kTambNvmSpiBarBytes) == KOP_SUCCESS && window != nullptr) {
                auto* base = static_cast<uint8_t*>(window);
                const KopTambFamilyState* state = TambNvmState(node->Handle);
                // These numbers come from the shared code's own MAC type field. They are not the
                // KopGetMacType values, such as 50 to 58, that lead here from the EEPROM test, so
                // the two must not be mixed.
                const uint32_t type = state == nullptr ? 0 : static_cast<uint32_t>(state->hw.mac.type);
                if (type == 20 || type == 21) {
                    vscc = KopReadRegister32(base + 0x38C4);
                    KopDebugPrint(kTambNvmProgress, "\nMOKW Raw LVSCC Register Value: %8.8X\n", vscc);
                    // The second register is only traced; the value returned for types 20 and 21
                    // is the first one.
                    KopDebugPrint(kTambNvmProgress, "\nMOKW Raw UVSCC Register Value: %8.8X\n",
                                  KopReadRegister32(base + 0x38C8));
                } else if (type == 19) {
                    const uint32_t raw = KopReadRegister32(base + 0x30E0);
                    KopDebugPrint(kTambNvmProgress, "\nMOKV Raw VSCC Register Value: %8.8X\n", raw);
                    // Shifted so that the caller finds the fields where types 20 and 21 have them:
                    // a raw 0x00200800 becomes 0x2008, with the opcode 0x20 in bits 15:8 and the
                    // write-status bit 3 set.
                    vscc = raw >> 8;
                } else if (type != 22) {
                    KopDebugPrint(kTambNvmFailure, "\nInvalid MAC Device Id\n");
                }
                KopUnmapAddress(window, physical, kTambNvmSpiBarBytes);
            }
        }
    }
    KOP_FREE(list);
    return vscc;
}

// Judges the chipset's flash setup from three sources: the flash status register, the VSCC
// register and the part's own id. What cannot be determined, an unread VSCC or an unknown part,
// counts as success; only a definite contradiction is an error.
uint32_t _VrexTambTestChipsetFlashConfig(VREX_ADAPTER_NODE* node) {
    KopDebugPrint(kTambNvmProgress, "Entering %s\n", __func__);
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    KopTambFamilyState* state = TambNvmState(handle);
    // Stays 0 when there is no family state or no mapped flash. With a readable, non-zero VSCC
    // that ends in the status register error below.
    uint16_t status = 0;
    if (state != nullptr && state->hw.flash_base != nullptr) {
        status = mell_osdep_read_reg16(&state->hw, state->hw.flash_base, MELL_FLASH_STATUS);
    }
    KopDebugPrint(kTambNvmProgress, "Flash Status Register Value: %4.4X\n", static_cast<unsigned>(status));
    const uint32_t vscc = _VrexTambReadChipsetVscc(node);
    if (vscc == kTambNvmNoVscc) {
        KopDebugPrint(kTambNvmProgress, "VSCC register could not be read. Not doing MOK VSCC validation.\n");
        return KOP_SUCCESS;
    }
    if (vscc == 0) {
        KopDebugPrint(kTambNvmFailure, "VSCC register is 0 and not programmed - failing due to misconfigured BIOS.\n");
        return VREX_MOK_FLASH_CONFIGURATION_ERROR;
    }
    KOP_FLASH_INFORMATION flash{};
    KopGetFlashInfoStructure(handle, &flash);
    // Starts as all ones so that an id that was never filled in does not look like a real part;
    // its high byte 0xFF also matches neither maker tested below.
    uint16_t id = 0xFFFF;
    _KopMokFlashControlReadFlashId(handle, &id);
    const char* name = nullptr;
    const bool known = _KopGetFlashChipNameById(id, &name) == KOP_SUCCESS && name != nullptr;
    KopDebugPrint(kTambNvmProgress, "Flash Id: %4.4X - %s\n", static_cast<unsigned>(id), known ? name : "Flash Unknown");
    KopDebugPrint(kTambNvmProgress, "Small Erase Opcode: %2.2X\n", static_cast<unsigned>(flash.SmallSectorEraseOpcode));
    KopDebugPrint(kTambNvmProgress, "Large Erase Opcode: %2.2X\n", static_cast<unsigned>(flash.LargeSectorEraseOpcode));
    if ((status & kTambNvmFlashStatusGood) == 0) {
        KopDebugPrint(kTambNvmFailure, "MOK Flash status register error.\n");
        return VREX_MOK_FLASH_CONFIGURATION_ERROR;
    }
    const uint8_t maker = static_cast<uint8_t>(id >> 8);
    // For these two maker bytes, the high half of the id, bit 3 of the VSCC must be set. This
    // comes before the unknown-part exit, so it applies even when the id has no name.
    if ((maker == 0xC2 || maker == 0xBF) && (vscc & kTambNvmVsccWriteStatus) == 0) {
        KopDebugPrint(kTambNvmFailure, "SST Valid write status bit is not set.\n");
        return VREX_MOK_FLASH_CONFIGURATION_ERROR;
    }
    if (!known) {
        KopDebugPrint(kTambNvmProgress,
                      "Flash ID is unrecognized. Actual Flash Id = 0x%04x. SDK FlashInfo.FlashId = 0x%04x.\n",
                      static_cast<unsigned>(id), static_cast<unsigned>(flash.FlashId));
        KopDebugPrint(kTambNvmProgress, "Unable to validate opcodes - returning success by default.\n");
        return KOP_SUCCESS;
    }
    // Bits 15:8 carry the erase opcode, so 0x2008 gives 0x20. Either the small or the large sector
    // opcode of the part is good enough.
    const auto opcode = static_cast<uint8_t>(vscc >> 8);
    if (opcode == flash.SmallSectorEraseOpcode || opcode == flash.LargeSectorEraseOpcode) return KOP_SUCCESS;
    KopDebugPrint(kTambNvmFailure, "Flash ID is recognized but erase opcodes are not correct.\n");
    return VREX_MOK_FLASH_CONFIGURATION_ERROR;
}

// Inverts word 0, commits it, has the commit checked and then restores the word. It changes the
// adapter's MAC address while it runs, so the adapter should not be carrying traffic under its
// normal address meanwhile.
uint32_t _VrexYelkTestShadowRam(VREX_ADAPTER_NODE* node) {
    KopDebugPrint(kTambNvmProgress, "Entering _VrexYelkTestShadowRam to test Shadow RAM related operations\n");
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    // Read before any write, because this value also records which sector was active and the
    // commit check compares against it.
    const uint32_t eec = YelkShadowRead(handle, kYelkShadowEec);
    if ((eec & kYelkShadowFlashDetected) == 0) {
        KopDebugPrint(kTambNvmFailure, "Shadow RAM can't be committed because FLASH device is not detected\n");
        return VREX_SHADOW_RAM_TEST_FAILED;
    }
    uint16_t original = 0;
    if (KopReadEeprom16(handle, 0, &original) != KOP_SUCCESS) {
        KopDebugPrint(kTambNvmFailure, "Shadow RAM can't be read\n");
        return VREX_SHADOW_RAM_TEST_FAILED;
    }
    // The complement differs from the old word in every bit, so a stale copy cannot pass for the
    // new one: 0x1234 is written as 0xEDCB.
    const auto written = static_cast<uint16_t>(~original);
    uint32_t result = KOP_SUCCESS;
    uint16_t again = 0;
    if (KopWriteEeprom16(handle, 0, written) != KOP_SUCCESS) {
        KopDebugPrint(kTambNvmFailure, "Shadow RAM can't be written\n");
        result = VREX_SHADOW_RAM_TEST_FAILED;
    } else if (KopReadEeprom16(handle, 0, &again) != KOP_SUCCESS || again != written) {
        KopDebugPrint(kTambNvmFailure, "Shadow RAM can't be read again\n");
        result = VREX_SHADOW_RAM_TEST_FAILED;
    } else if (KopUpdateEepromChecksum(handle) != KOP_SUCCESS) {
        KopDebugPrint(kTambNvmFailure, "Committing Shadow RAM to Flash failed\n");
        result = VREX_SHADOW_RAM_TEST_FAILED;
    } else {
        result = YelkShadowCheckCommit(handle, eec, written);
    }
    // The first word of the MAC address goes back whatever happened.
    if (KopWriteEeprom16(handle, 0, original) != KOP_SUCCESS) {
        KopDebugPrint(kTambNvmFailure, "MAC address recovery failed on Shadow RAM write\n");
    } else if (KopUpdateEepromChecksum(handle) != KOP_SUCCESS) {
        KopDebugPrint(kTambNvmFailure, "MAC address recovery failed on comitting Shadow RAM to Flash\n");
    } else {
        // The reset makes the MAC load the restored word, as the check may have left the inverted
        // one in its address register.
        YelkShadowResetMac(handle);
    }
    return result;
}
