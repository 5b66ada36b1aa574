// The 10G family's storage self-tests: the EEPROM test with its write test, the shadow-RAM commit
// test, the FIFO test with the memory shorts and the ECC check, and SarvoEM_x's NVM auto-load check.
#include <cstdint>

#include "dravo_api.h"
#include "dravo_d.h"
#include "dravo_eeprom.h"
#include "dravo_i.h"
#include "dravo_sarvo.h"
#include "dravo_tovik_nvm.h"
#include "kop.h"
#include "vrexpeer_i.h"

namespace {

// Self-tests of the adapter's non-volatile memory and packet FIFO, each returning KOP_SUCCESS or a
// failure code. All but the FIFO entry first resolve the node through DravoNvmState, so a handle
// of another module is refused before its hardware is touched. The EEPROM test goes from checksum
// to size word, signature and presence bit, and on to the write test for flash parts alone. The
// FIFO entry chains the generic test, the shorts test and the ECC test. The tests change the
// hardware: the write test puts its word back, the shadow-RAM test commits twice, and FIFO
// contents are lost.
constexpr uint32_t kDravoNvmEntry = KOP_DEBUG_SDK_FUNCTION;
constexpr uint32_t kDravoNvmProgress = 0x100000;
constexpr uint32_t kDravoNvmFailure = 0x900000;
constexpr uint32_t kDravoNvmWriteEntry = 0x110000;

// Bits 7:6 of word 0 must read 01: 0x005B passes, while an erased word of 0xFFFF gives 0xC0 and a
// zero word gives 0, and both fail.
constexpr uint16_t kDravoNvmSignatureMask = 0xC0, kDravoNvmSignature = 0x40;
constexpr uint32_t kDravoNvmEecPresent = 1u << 8;
constexpr uint32_t kDravoNvmEecBank = 1u << 25;
constexpr uint32_t kDravoNvmEecRereadUs = 100;
constexpr uint32_t kDravoNvmWriteKind = DRAVO_EEPROM_FLASH;
constexpr uint32_t kDravoNvmTestWord = 0x30;
constexpr uint16_t kDravoNvmTestValue = 0xDEAD;
constexpr uint32_t kDravoNvmWriteSettleMs = 100;

// The two registers are written as a pair with the same value through DravoNvmEcc; leaving them
// different would make the ECC test's results meaningless.
constexpr uint32_t kDravoNvmFirstEcc = 0x3F70, kDravoNvmSecondEcc = 0xCF70;
constexpr uint32_t kDravoNvmEccSettleUs = 2;
constexpr uint32_t kDravoNvmEccStride = 8;

// Bit 15 must be set and the other masked bits clear: 0x8001 passes because bit 0 is outside the
// mask, 0x8040 fails.
constexpr uint32_t kDravoNvmFwsmMask = 0x0DF88040, kDravoNvmFwsmLoaded = 0x8000;
constexpr uint32_t kDravoNvmFwResetCount = 0x15F40;

// The family state of a node's handle module 3 opened, else null.
KopDravoFamilyState* DravoNvmState(VREX_ADAPTER_NODE* node) {
    if (node == nullptr || !_KopIsAdapterHandleValid(node->Handle, __FILE__, __LINE__)) return nullptr;
    // The release function identifies the module that opened the handle. The family state may be
    // fetched only after this match, since another module's handle carries other private data.
    if (node->Handle->Functions.ReleaseAdapter != _KopDravoReleaseAdapter) return nullptr;
    return _KopDravoGetFamilyState(node->Handle);
}

// The status of the register read is dropped, so callers judge the value alone and cannot tell a
// failed read from register contents.
uint32_t DravoNvmRead(VREX_ADAPTER_NODE* node, uint32_t reg) {
    uint32_t value = 0;
    KopReadMacRegister32(node->Handle, reg, &value);
    return value;
}

// The generation's register of a register-offset table entry.
uint32_t DravoNvmMapped(KopDravoFamilyState* state, uint32_t entry) { return state->hw.reg_map[entry]; }

// Writes word 0x30, reads it back after the checksum update; 0 or the test failure. A write or a
// checksum update (the commit of a flash NVM) that fails is a failed write whatever the read-back
// shows: the word read back may come from the shadow copy and prove nothing.
uint32_t DravoNvmWriteAndCheck(VREX_ADAPTER_NODE* node, uint16_t value, uint16_t* read) {
    const bool written = KopWriteEeprom16(node->Handle, kDravoNvmTestWord, value) == KOP_SUCCESS;
    // The changed word alters the checksum, so it is updated after every write, even one that
    // failed; both outcomes are kept and judged together at the end.
    const bool committed = KopUpdateEepromChecksum(node->Handle) == KOP_SUCCESS;
    KopDelayMilliseconds(kDravoNvmWriteSettleMs);
    *read = 0;
    // A failed read stores the complement, which can never equal the written value: for 0xDEAD the
    // caller sees 0x2152 and the comparison below fails.
    if (KopReadEeprom16(node->Handle, kDravoNvmTestWord, read) != KOP_SUCCESS) *read = static_cast<uint16_t>(~value);
    return written && committed && *read == value ? KOP_SUCCESS : VREX_EEPROM_TEST_FAILED;
}

// Writes and reads back every pattern in every dword; the first mismatch ends the test.
uint32_t DravoNvmShorts(VREX_ADAPTER_NODE* node, uint32_t dwords) {
    for (uint32_t i = 0; i < dwords; ++i) {
        // One bit per nibble walks up the dword: 0x1, 0x10 and so on to 0x10000000. The next shift
        // pushes the bit out of the 32-bit value, leaving 0, which ends the loop after eight
        // patterns.
        for (uint32_t pattern = 0x1; pattern != 0; pattern <<= 4) {
            // The index counts dwords, not bytes. Each pattern overwrites the one before, so a
            // dword that passes is left holding 0x10000000.
            KopWriteFifo32(node->Handle, i, pattern);
            uint32_t read = 0;
            KopReadFifo32(node->Handle, i, &read);
            if (read == pattern) continue;
            KopDebugPrint(kDravoNvmFailure, " Error: Expected 0x%08x but read 0x%08X from DWORD offset %d in FIFO\n",
                          pattern, read, i);
            return VREX_FIFO_TEST_FAILED;
        }
    }
    return KOP_SUCCESS;
}

// Value 1 turns the checking on and 0 turns it off, as the ECC test uses it. Neither write waits,
// so a caller that reads the FIFO next must add the settle delay itself.
void DravoNvmEcc(VREX_ADAPTER_NODE* node, uint32_t value) {
    KopWriteMacRegister32(node->Handle, kDravoNvmFirstEcc, value);
    KopWriteMacRegister32(node->Handle, kDravoNvmSecondEcc, value);
}

}  // namespace

// ---- EEPROM ----

uint32_t _VrexDravoTestEeprom(VREX_ADAPTER_NODE* node) {
    KopDebugPrint(kDravoNvmEntry, "Entering %s\n", __func__);
    KopDravoFamilyState* state = DravoNvmState(node);
    if (state == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    KopDebugPrint(kDravoNvmProgress, "Verifying EEPROM Checksum\n");
    const bool checksum_valid = _KopDravoIsEepromChecksumValid(handle);
    // The manageability CRCs are run even when the checksum is bad, and their result does not
    // affect the test.
    KopVerifyManageabilityCrcs(handle, nullptr, 0);
    if (!checksum_valid) return VREX_EEPROM_TEST_FAILED;
    KopDebugPrint(kDravoNvmProgress, "EEPROM Checksum check passed\n");
    KopDebugPrint(kDravoNvmProgress, "Validating EEPROM size word and signature where applicable\n");

    uint32_t status = KOP_SUCCESS;
    const uint32_t size_word = KopVerifyEepromSizeWord(handle);
    // An adapter that does not implement the size-word check counts as passing it; any other
    // non-success code marks the EEPROM as unconfigured.
    if (size_word != KOP_SUCCESS && size_word != KOP_NOT_IMPLEMENTED) {
        KopDebugPrint(kDravoNvmFailure, "EEPROM configuration check failed (size word failed)\n");
        status = VREX_EEPROM_UNCONFIGURED;
    } else {
        uint16_t word0 = 0;
        KopReadEeprom16(handle, 0, &word0);
        if ((word0 & kDravoNvmSignatureMask) != kDravoNvmSignature) {
            KopDebugPrint(kDravoNvmFailure,
                          "EEPROM configuration check failed (word 0x0A had invalid siguature bits 15:14)\n");
            status = VREX_EEPROM_UNCONFIGURED;
        } else {
            const uint32_t eec = DravoNvmMapped(state, DRAVO_REG_EEC);
            // The presence bit gets a second chance after 100 microseconds, because it can be
            // clear for a moment while another port is auto-loading. Only two clear reads in a row
            // fail the test.
            if ((DravoNvmRead(node, eec) & kDravoNvmEecPresent) == 0) {
                KopDebugPrint(kDravoNvmFailure, "Hardware does not believe EEPROM is present/valid in EEC bit 8.\n");
                KopDebugPrint(kDravoNvmFailure,
                              "Delaying and rereading the EEC register again in case other port is in EEPROM "
                              "autoload.\n");
                KopDelayMicroseconds(kDravoNvmEecRereadUs);
                if ((DravoNvmRead(node, eec) & kDravoNvmEecPresent) == 0) {
                    KopDebugPrint(kDravoNvmFailure,
                                  "Hardware does not believe EEPROM is present/valid in EEC bit 8. Failing test\n");
                    status = VREX_EEPROM_TEST_FAILED;
                }
            }
        }
    }
    // The information is fetched even when a check above failed, so a missing structure returns
    // the test failure in place of the unconfigured status.
    const KOP_EEPROM_INFORMATION* info = KopGetEepromInfoStructure(handle);
    if (info == nullptr) {
        KopDebugPrint(kDravoNvmFailure, "Failed to read EEPROM info\n");
        return VREX_EEPROM_TEST_FAILED;
    }
    if (status != KOP_SUCCESS) return status;
    // Only flash parts are written to, and only once all the read-only checks have passed; other
    // kinds end here with success.
    return info->Kind == kDravoNvmWriteKind ? _VrexDravoTestEepromWrite(node) : KOP_SUCCESS;
}

// Two write-and-check rounds on word 0x30: the test value first, then the value saved beforehand.
// Both must succeed for the test to pass. Stopping between them leaves 0xDEAD in the NVM.
uint32_t _VrexDravoTestEepromWrite(VREX_ADAPTER_NODE* node) {
    KopDebugPrint(kDravoNvmWriteEntry, "Entering _VrexDravoTestEepromWrite to test EEPROM writes for KRW\n");
    if (DravoNvmState(node) == nullptr) return KOP_INVALID_PARAMETER;
    uint16_t saved = 0;
    KopReadEeprom16(node->Handle, kDravoNvmTestWord, &saved);
    uint16_t read = 0;
    const uint32_t status = DravoNvmWriteAndCheck(node, kDravoNvmTestValue, &read);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kDravoNvmFailure, "Eeprom write test failed. Wrote 0x%04x and read 0x%04x\n",
                      kDravoNvmTestValue, read);
    }
    // The word is put back whatever the first half gave.
    if (DravoNvmWriteAndCheck(node, saved, &read) != KOP_SUCCESS) {
        KopDebugPrint(kDravoNvmFailure,
                      "Eeprom write test failed. Wrote 0x%04x and read 0x%04x. Eeprom PXE word 0x%04x may be "
                      "corrupted.\n",
                      saved, read, kDravoNvmTestWord);
        // A failed restore outranks the result of the first round, since the word may now hold
        // something other than what the caller had.
        return VREX_EEPROM_TEST_FAILED;
    }
    return status;
}

// ---- shadow RAM ----

uint32_t _VrexTovikTestShadowRam(VREX_ADAPTER_NODE* node) {
    KopDebugPrint(kDravoNvmEntry, "Entering %s\n", __func__);
    KopDravoFamilyState* state = DravoNvmState(node);
    if (state == nullptr) return KOP_INVALID_PARAMETER;
    dravo_hw* hw = &state->hw;
    // The comparison takes in Sarvo and every type numbered after it, so the order of the family
    // enumeration decides which status check and which commit routine is used.
    const bool sarvo = KopGetMacType(node->Handle) >= KOP_DRAVO_FAMILY_SARVO;
    if (sarvo) {
        KopDebugPrint(kDravoNvmProgress, "Shadow RAM test: Verifying firmware status.");
        uint32_t firmware = 0;
        // Both the query and the reported status must be good before anything is committed. Older
        // types instead wait below for an earlier flash update to finish.
        if (KopGetFirmwareStatus(node->Handle, &firmware) != KOP_SUCCESS || firmware != 0) {
            KopDebugPrint(kDravoNvmFailure, "Shadow RAM test failed: Flash not present or not valid!\n");
            return VREX_FLASH_TEST_FAILED;
        }
    } else if (dravo_poll_flash_update_done_Tovik(hw) != DRAVO_SUCCESS) {
        KopDebugPrint(kDravoNvmFailure, "Shadow RAM test failed: Previous ShadowRAM commit failed!\n");
        return VREX_FLASH_TEST_FAILED;
    }
    const uint32_t eec = DravoNvmMapped(state, DRAVO_REG_EEC);
    // The bank in use before any commit is the reference for both comparisons that follow.
    const uint32_t bank = DravoNvmRead(node, eec) & kDravoNvmEecBank;
    // Both checks below go through this one selector, so the first and the second commit take the
    // same routine for the MAC type.
    auto commit = [&] { return sarvo ? dravo_update_flash_Sarvo(hw) : dravo_update_flash_Tovik(hw); };

    KopDebugPrint(kDravoNvmProgress, "Shadow RAM test: Commiting Shadow RAM for the first time.\n");
    if (commit() != DRAVO_SUCCESS) {
        KopDebugPrint(kDravoNvmFailure, "Shadow RAM test failed: First Shadow RAM commit failed!\n");
        return VREX_FLASH_TEST_FAILED;
    }
    // A commit is expected to switch the valid bank, for example from 0 to 1. An unchanged bit is
    // only logged; the test fails on the commit's status alone.
    if ((DravoNvmRead(node, eec) & kDravoNvmEecBank) == bank) {
        KopDebugPrint(kDravoNvmFailure, "Shadow RAM test warning: Shadow RAM bank haven't changed for first commit!\n");
    }
    KopDebugPrint(kDravoNvmProgress, "Shadow RAM test: Commiting Shadow RAM for the second time.\n");
    if (commit() != DRAVO_SUCCESS) {
        KopDebugPrint(kDravoNvmFailure, "Shadow RAM test failed: Second Shadow RAM commit failed!\n");
        return VREX_FLASH_TEST_FAILED;
    }
    // Two switches lead back to the start, 0 to 1 to 0, so here a bank that differs from the
    // reference is the odd case. It too is only a warning.
    if ((DravoNvmRead(node, eec) & kDravoNvmEecBank) != bank) {
        KopDebugPrint(kDravoNvmFailure,
                      "Shadow RAM test warning: Shadow RAM bank haven't changed for second commit!\n");
    }
    return KOP_SUCCESS;
}

// ---- FIFO, memory shorts, ECC ----

uint32_t _VrexDravoTestFifo(VREX_ADAPTER_NODE* node, int32_t* stop) {
    KopDebugPrint(kDravoNvmEntry, "Entering %s\n", __func__);
    // The order goes from the general test to the special ones, and the first failure skips the
    // rest. Only the generic test can act on the stop flag; the other two leave it unused and run
    // to their end.
    uint32_t status = _VrexGenericTestFifo(node, stop);
    if (status == KOP_SUCCESS) status = _VrexDravoTestMemoryShorts(node, stop);
    if (status == KOP_SUCCESS) status = _VrexDravoTestEcc(node, stop);
    return status;
}

uint32_t _VrexDravoTestMemoryShorts(VREX_ADAPTER_NODE* node, int32_t* /*stop*/) {
    KopDebugPrint(kDravoNvmEntry, "Entering %s\n", __func__);
    if (DravoNvmState(node) == nullptr) return KOP_INVALID_PARAMETER;
    // The FIFO size is in bytes while the FIFO calls take dword indexes: 512 KB gives 131,072
    // dwords, each written and read eight times.
    const uint32_t dwords = KopGetFifoSize(node->Handle) / 4;
    KopDebugPrint(kDravoNvmProgress,
                  "Starting memory shorts test. Writing 0x1, 0x10, 0x100 etc to each memory DWORD and reading it "
                  "back.\n");
    const uint32_t status = DravoNvmShorts(node, dwords);
    KopDebugPrint(kDravoNvmProgress, "Completed memory shorts test\n");
    return status;
}

uint32_t _VrexDravoTestEcc(VREX_ADAPTER_NODE* node, int32_t* /*stop*/) {
    KopDebugPrint(kDravoNvmEntry, "Entering %s\n", __func__);
    if (DravoNvmState(node) == nullptr) return KOP_INVALID_PARAMETER;
    // The reset comes before the type check, so types that skip the ECC test are reset as well and
    // do not keep the patterns of the shorts test in use.
    KopResetAdapter(node->Handle);
    if (KopGetMacType(node->Handle) < KOP_DRAVO_FAMILY_NERIT) return KOP_SUCCESS;
    KopDebugPrint(kDravoNvmProgress, "Starting ECC test.\n");
    const uint32_t dwords = KopGetFifoSize(node->Handle) / 4;
    // Only every eighth dword is probed: offsets 0, 8, 16 and so on.
    for (uint32_t i = 0; i < dwords; i += kDravoNvmEccStride) {
        // The lone 1 bit is stored with checking off. With checking on it must read as 0, showing
        // that the single wrong bit is corrected; with checking off again it must read as 1,
        // showing that it really was in memory.
        DravoNvmEcc(node, 0);
        KopWriteFifo32(node->Handle, i, 1);
        DravoNvmEcc(node, 1);
        KopDelayMicroseconds(kDravoNvmEccSettleUs);
        uint32_t read = 0;
        KopReadFifo32(node->Handle, i, &read);
        if (read != 0) {
            KopDebugPrint(kDravoNvmFailure, " Error (ECC on): Expected 0 but read 0x%08X from DWORD offset %d in FIFO\n",
                          read, i);
            // This exit happens with checking on, so it has to be switched off first. The second
            // failure exit below is reached with it already off.
            DravoNvmEcc(node, 0);
            return VREX_FIFO_TEST_FAILED;
        }
        DravoNvmEcc(node, 0);
        KopDelayMicroseconds(kDravoNvmEccSettleUs);
        KopReadFifo32(node->Handle, i, &read);
        if (read != 1) {
            KopDebugPrint(kDravoNvmFailure, " Error (ECC on): Expected 1 but read 0x%08X from DWORD offset %d in FIFO\n",
                          read, i);
            return VREX_FIFO_TEST_FAILED;
        }
    }
    return KOP_SUCCESS;
}

// ---- NVM auto-load ----

uint32_t _VrexSarvoemVerifyNvmAutoload(VREX_ADAPTER_NODE* node, int32_t* /*stop*/) {
    KopDebugPrint(kDravoNvmEntry, "Entering %s\n", __func__);
    KopDravoFamilyState* state = DravoNvmState(node);
    if (state == nullptr) return KOP_INVALID_PARAMETER;
    // The expected register values hold for this one MAC type, so others report the test as
    // unsupported rather than failed.
    if (KopGetMacType(node->Handle) != KOP_DRAVO_FAMILY_SARVOEM_X) return VREX_TEST_FEATURE_NOT_SUPPORTED;
    const uint32_t fwsm = DravoNvmRead(node, DravoNvmMapped(state, DRAVO_REG_FWSM));
    if ((fwsm & kDravoNvmFwsmMask) != kDravoNvmFwsmLoaded) {
        KopDebugPrint(kDravoNvmFailure, "FWSM register autoload failed! Read: 0x%08x!\n", fwsm);
        return VREX_REGISTER_TEST_FAILED;
    }
    const uint32_t resets = DravoNvmRead(node, kDravoNvmFwResetCount);
    // The count must be exactly 1: 0 fails just as a higher count does.
    if (resets != 1) {
        KopDebugPrint(kDravoNvmFailure, "FWRESETCNT register autoload failed! Expected 1, Read: 0x%08x!\n", resets);
        return VREX_REGISTER_TEST_FAILED;
    }
    return KOP_SUCCESS;
}
