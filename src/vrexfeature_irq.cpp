// Interrupt tests: the switch between MSI and MSI-X in configuration space with save and restore,
// the generic MSI test over the adapter's cause and mask registers, and the programming of the
// MSI-X table for a test.
#include <cstring>

#include "vrexfeature_i.h"
#include "vrexops.h"

namespace {

constexpr uint32_t kVrexIrqProgress = KOP_DEBUG_DIAGNOSTIC;
constexpr uint32_t kVrexIrqFailure = 0x900000;
// In both capabilities the message control word is the upper half of the first dword. MSI enable,
// bit 0 of that word, therefore sits at bit 16 here, and MSI-X enable, bit 15 of its word, at bit
// 31.
constexpr uint32_t kVrexIrqMsiEnable = 1u << 16;
constexpr uint32_t kVrexIrqMsiXEnable = 1u << 31;
constexpr uint32_t kVrexIrqWrites = 5;
constexpr uint32_t kVrexIrqMessage = 0xBEEF;
constexpr uint32_t kVrexIrqBits = 32;
constexpr uint32_t kVrexIrqEntryWords = 4;

// Writes a configuration dword and reads it back; a value that did not stick is written again,
// at most kVrexIrqWrites times in all, and then left as it is.
void VrexIrqWriteVerified(KOP_DEVICE_LOCATION location, uint32_t dword, uint32_t value, uint32_t line) {
    // Counting starts at 1, so a value that never sticks gives four messages and a quiet return
    // after the fifth write. Nothing is returned, so the callers go on in either case.
    for (uint32_t attempt = 1;; ++attempt) {
        KopWritePciConfig32(location, dword, value);
        uint32_t back = 0;
        KopReadPciConfig32(location, dword, &back);
        if (back == value || attempt >= kVrexIrqWrites) return;
        KopDebugPrint(kVrexIrqProgress, " MsgControl word didnt write line %d attempt %d, trying again",
                      static_cast<int>(line), static_cast<int>(attempt));
    }
}

// Reads a capability's control dword, stores it where asked, and writes it with `bit` set or clear.
void VrexIrqSwitch(KOP_DEVICE_LOCATION location, uint32_t capability, uint32_t bit, bool set, uint32_t* saved,
                   uint32_t line) {
    // Configuration space is addressed by dword index here, so a capability at byte offset 0x50 is
    // reached as dword 20.
    const uint32_t dword = capability / 4;
    uint32_t control = 0;
    KopReadPciConfig32(location, dword, &control);
    // The copy is taken before the bit changes, because the restore path writes this dword back
    // whole. The other bits of the dword are carried along as they were read.
    if (saved != nullptr) *saved = control;
    control = set ? control | bit : control & ~bit;
    VrexIrqWriteVerified(location, dword, control, line);
}

}  // namespace

// With `enable` set, one mode is switched on and the other off, and the previous control dwords go
// to the two save pointers. With `enable` clear, `msi_mode` is ignored and the saved dwords are
// written back, so the same two variables must be passed to both calls. A null save pointer skips
// the saving or the restoring, and a capability offset of 0 means the adapter lacks that
// capability and it is left alone.
uint32_t _VrexSetPciExpressInterruptMode(VREX_ADAPTER_NODE* node, bool msi_mode, bool enable, uint32_t* saved_msi,
                                         uint32_t* saved_msix) {
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    const KOP_DEVICE_LOCATION location = node->Location;
    const uint32_t msi = node->MsiCapabilityOffset;
    const uint32_t msix = node->MsiXCapabilityOffset;
    if (!enable) {
        if (saved_msix != nullptr && msix != 0) {
            VrexIrqWriteVerified(location, msix / 4, *saved_msix, __LINE__);
            KopDebugPrint(kVrexIrqProgress, " Restored original MSIx in PCI Express");
        }
        if (saved_msi != nullptr && msi != 0) {
            VrexIrqWriteVerified(location, msi / 4, *saved_msi, __LINE__);
            KopDebugPrint(kVrexIrqProgress, " Restored original MSI in PCI Express");
        }
        return KOP_SUCCESS;
    }
    if (msi_mode) {
        // The other mechanism is switched off first, since PCI does not allow a function to have
        // MSI and MSI-X enabled together. The MSI-X branch below keeps the same order.
        if (msix != 0) {
            VrexIrqSwitch(location, msix, kVrexIrqMsiXEnable, false, saved_msix, __LINE__);
            KopDebugPrint(kVrexIrqProgress, " Disabled MSIx in PCI Express");
        }
        if (msi != 0) {
            VrexIrqSwitch(location, msi, kVrexIrqMsiEnable, true, saved_msi, __LINE__);
            KopDebugPrint(kVrexIrqProgress, " Enabled MSI in PCI Express");
        }
    } else {
        if (msi != 0) {
            VrexIrqSwitch(location, msi, kVrexIrqMsiEnable, false, saved_msi, __LINE__);
            KopDebugPrint(kVrexIrqProgress, " Disabled MSI in PCI Express");
        }
        if (msix != 0) {
            VrexIrqSwitch(location, msix, kVrexIrqMsiXEnable, true, saved_msix, __LINE__);
            KopDebugPrint(kVrexIrqProgress, " Enabled MSIx in PCI Express");
        }
    }
    return KOP_SUCCESS;
}

// Each selected bit is raised by software through `cause_set` and must show up twice: in the cause
// register and as a message written to host memory. `selection` must hold 32 bytes, one per bit,
// and a zero byte skips its bit. The first failure ends the loop, but the configuration is still
// restored.
uint32_t _VrexGenericTestMsiInterrupts(VREX_ADAPTER_NODE* node, uint32_t cause_read, uint32_t cause_set,
                                       uint32_t mask_clear, uint32_t mask_set, const uint8_t* selection) {
    if (node == nullptr || selection == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    const KOP_DEVICE_LOCATION location = node->Location;
    KopDebugPrint(kVrexIrqProgress, "Entering Generic PCI-E MSI Interrupt Test");
    uint32_t saved_msi = 0;
    uint32_t saved_msix = 0;
    _VrexSetPciExpressInterruptMode(node, true, true, &saved_msi, &saved_msix);

    // The message address and data follow the control dword. Without an MSI capability or a
    // message page there is nowhere to aim the message: every selected bit then fails.
    const bool usable = node->MsiCapabilityOffset != 0 && node->MsiMessagePage != nullptr;
    // Dword index of the low message address: for a capability at 0x50 this is 20 + 1 = 21, byte
    // offset 0x54. The value is used only when `usable` holds.
    const uint32_t first = node->MsiCapabilityOffset / 4 + 1;
    uint32_t saved_words[3] = {};
    if (usable) {
        // The three dwords are read before being overwritten, so that the end of the test can put
        // them back.
        for (uint32_t k = 0; k < 3; ++k) KopReadPciConfig32(location, first + k, &saved_words[k]);
        KopWritePciConfig32(location, first, static_cast<uint32_t>(node->MsiMessagePhysical));
        KopWritePciConfig32(location, first + 1, static_cast<uint32_t>(node->MsiMessagePhysical >> 32));
        KopWritePciConfig32(location, first + 2, kVrexIrqMessage);
    }

    bool failed = false;
    for (uint32_t i = 0; i < kVrexIrqBits && !failed; ++i) {
        if (selection[i] == 0) continue;
        const uint32_t bit = 1u << i;
        if (!usable) {
            KopDebugPrint(kVrexIrqFailure, " MSI Interrupt Test: Failed. No MSI capability or message page");
            failed = true;
            break;
        }
        uint32_t cause = 0;
        // The two bytes compared later are cleared on every pass, otherwise the message of the
        // previous bit would pass for a new one.
        KopKMemset(node->MsiMessagePage, 0, 2);
        // All causes are masked before the one under test is unmasked, so another source does not
        // deliver the message in its place. The cause value read here is not evaluated.
        KopWriteMacRegister32(handle, mask_clear, 0xFFFFFFFF);
        KopDelayMilliseconds(10);
        KopReadMacRegister32(handle, cause_read, &cause);

        KopWriteMacRegister32(handle, mask_set, bit);
        KopDelayMicroseconds(1);
        KopDebugPrint(kVrexIrqProgress, " MSI Interrupt Test: Pass %d, Setting ICS for bit %x", static_cast<int>(i),
                      bit);
        KopWriteMacRegister32(handle, cause_set, bit);
        KopDelayMilliseconds(10);

        // Zeroed again so that the earlier reading cannot satisfy the check if this read stores
        // nothing.
        cause = 0;
        KopReadMacRegister32(handle, cause_read, &cause);
        KopDebugPrint(kVrexIrqProgress, " MSI Interrupt Test: Pass %d, Read ICR: %x", static_cast<int>(i), cause);
        if ((cause & bit) == 0) {
            KopDebugPrint(kVrexIrqFailure,
                          " MSI Interrupt Test: Failed. The ICR did not respond to the ICS trigger for bit %d",
                          static_cast<int>(bit));
            failed = true;
            break;
        }
        // The message data is 16 bits wide, so only two bytes are fetched, and they must equal the
        // value written to the capability before the loop.
        uint16_t message = 0;
        KopKtoUMemcpy(&message, node->MsiMessagePage, sizeof(message));
        KopWriteMacRegister32(handle, mask_clear, bit);
        if (message != kVrexIrqMessage) {
            KopDebugPrint(kVrexIrqFailure, " MSI Interrupt Test: Failed. Message Received/Expected %4.4X/%4.4X",
                          message, kVrexIrqMessage);
            failed = true;
            break;
        }
        KopDelayMilliseconds(10);
    }

    // Runs after success and failure alike. `enable` is false here, so this writes back the dwords
    // saved at the start.
    _VrexSetPciExpressInterruptMode(node, true, false, &saved_msi, &saved_msix);
    if (usable) {
        for (uint32_t k = 0; k < 3; ++k) KopWritePciConfig32(location, first + k, saved_words[k]);
    }
    return failed ? VREX_INTERRUPT_TEST_FAILED : KOP_SUCCESS;
}

// Call first with `program` true, which saves the table and then fills it, and later with false
// and the same array. `saved` needs four words per vector, so 3 vectors take 12.
void _VrexProgramMsiXTableForTest(VREX_ADAPTER_NODE* node, uint32_t* saved, bool program) {
    if (node == nullptr || saved == nullptr) return;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    const uint32_t entries = node->MsiXVectorCount;
    auto write = [handle](uint32_t index, uint32_t value) {
        KopWriteMsixMemory32(handle, index, value);
        KopDelayMicroseconds(1);
    };
    if (!program) {
        for (uint32_t j = 0; j < entries; ++j) {
            const uint32_t base = j * kVrexIrqEntryWords;
            // Word 3 is the vector control with the mask bit. Restoring it first means an entry
            // that was masked is masked again before its address and data change.
            write(base + 3, saved[base + 3]);
            for (uint32_t k = 0; k < 3; ++k) write(base + k, saved[base + k]);
        }
        return;
    }
    for (uint32_t index = 0; index < entries * kVrexIrqEntryWords; ++index) {
        saved[index] = 0;
        KopReadMsixMemory32(handle, index, &saved[index]);
        KopDelayMicroseconds(1);
    }
    // This check comes after the saving, so a later restore has valid contents even when there are
    // no vectors to program.
    if (node->MsiXVectors == nullptr) return;
    for (uint32_t j = 0; j < entries; ++j) {
        const VREX_MSIX_VECTOR& vector = node->MsiXVectors[j];
        const uint32_t base = j * kVrexIrqEntryWords;
        write(base, static_cast<uint32_t>(vector.MessageAddress));
        write(base + 1, static_cast<uint32_t>(vector.MessageAddress >> 32));
        write(base + 2, vector.ExpectedData);
        // Zero clears the mask bit. It is written last, when address and data are complete, so the
        // entry cannot fire with a half-written target.
        write(base + 3, 0);
    }
    // Cleared so that a message arriving later can be told from old contents of the target.
    for (uint32_t j = 0; j < entries; ++j) KopKMemset(node->MsiXVectors[j].MessageTarget, 0, 4);
}
