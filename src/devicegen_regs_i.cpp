// Generic device functions: register access through a window in PCI configuration space, the
// register value helpers of the drivers' shared code, configuration words, paged PHY access,
// the MSI and MSI-X capabilities, the MSI-X table, the device serial number and kernel words.
#include <cstring>

#include "kopadapter.h"
#include "kopdebug.h"
#include "kopdispatch.h"
#include "kopgeneric.h"
#include "kopmemory.h"
#include "koppci.h"
#include "koptime.h"

namespace {

constexpr uint8_t kCapabilityMsi = 0x05;
constexpr uint8_t kCapabilityMsiX = 0x11;
constexpr uint32_t kFirstBarDword = 4;  // configuration dword of BAR 0
constexpr uint32_t kBarCount = 6;
// The table dword of the MSI-X capability packs two values: the low three bits select the BAR and
// the remaining bits are the offset inside it. A dword of 0x2003 means BAR 3, offset 0x2000.
constexpr uint32_t kMsiXBirMask = 0x7;
constexpr uint32_t kBarTypeMask = 0x6;  // bits 1-2: 64-bit memory BAR when non-zero
// Counted in dwords, like the offsets given to KopReadExtendedPciConfig32 below: 0x50 is byte
// offset 0x140.
constexpr uint32_t kRegsSerialCapabilityDword = 0x50;
constexpr uint32_t kPhyPageShift = 5;
constexpr uint32_t kPhyRegisterMask = 0x1F;

// All three fields have to be set. With an Enable of 0, setting and clearing the enable bits
// around an access would both change nothing.
bool WindowConfigured(const KOP_CONFIG_REGISTER_WINDOW& window) {
    return window.AddressIndex != 0 && window.DataIndex != 0 && window.Enable != 0;
}

// The whole extended configuration space of the adapter's function (zeros where unread).
void ReadConfigurationSpace(KOP_ADAPTER_HANDLE handle, uint8_t* bytes) {
    uint32_t dwords[KOP_PCIEXP_CONFIG_DWORDS] = {};
    KopReadExtendedPciConfigSpace(handle->Location, dwords, KOP_PCIEXP_CONFIG_DWORDS);
    std::memcpy(bytes, dwords, KOP_PCIEXP_CONFIG_SIZE);
}

uint32_t ConfigDword(const uint8_t* bytes, uint32_t offset) {
    uint32_t value = 0;
    // An offset whose four bytes do not fit in the buffer yields 0 instead of a read past the end.
    // The copy also allows offsets that are not dword aligned.
    if (offset + sizeof(value) <= KOP_PCIEXP_CONFIG_SIZE) std::memcpy(&value, bytes + offset, sizeof(value));
    return value;
}

}  // namespace

// ---- register access through configuration space ----

uint32_t _KopGenericReadMacRegister32Pci(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint32_t* value) {
    // The access takes three steps: write the register address with the enable bits, read the data
    // dword, write the address again without them. The two dwords are shared by all register
    // accesses through this window, so the lock has to span the whole sequence; an access in
    // between would point the data dword at another register.
    if (handle == nullptr || value == nullptr) return KOP_INVALID_PARAMETER;
    KOP_CONFIG_REGISTER_WINDOW& window = handle->ConfigRegisterWindow;
    uint32_t status = KopAcquireSpinLock(&window.Lock);
    if (status != KOP_SUCCESS) return status;
    if (!WindowConfigured(window)) {
        KopDebugPrint(KOP_DEBUG_MAC_READS, "Improper PCI I/O registers configuration\n");
        status = KOP_INVALID_PARAMETER;
    } else {
        // The enable bits share the dword with the register address, so reg must not use them.
        // With an Enable of 0x80000000, for example, register 0x1234 is sent as 0x80001234.
        status = KopWriteExtendedPciConfig32(handle->Location, window.AddressIndex, reg | window.Enable);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(KOP_DEBUG_MAC_READS, "Setting address for the CSR register #%08X failed (#%08X)\n", reg,
                          status);
        } else {
            status = KopReadExtendedPciConfig32(handle->Location, window.DataIndex, value);
            if (status != KOP_SUCCESS) {
                KopDebugPrint(KOP_DEBUG_MAC_READS, "Reading the CSR register #%08X value failed (#%08X)\n", reg,
                              status);
            } else {
                // The value is already stored here, so a failure of this last step returns an
                // error status with *value filled in.
                status = KopWriteExtendedPciConfig32(handle->Location, window.AddressIndex, reg & ~window.Enable);
                if (status != KOP_SUCCESS) {
                    KopDebugPrint(KOP_DEBUG_MAC_READS, "Clearing PCI I/O enable flag failed (#%08X)\n", status);
                }
            }
        }
    }
    KopReleaseSpinLock(&window.Lock);
    return status;
}

// Follows the same locked three-step sequence as the read, with the data dword written instead. If
// only the last step fails, the new value has already been sent, so an error status does not prove
// that the register is unchanged.
uint32_t _KopGenericWriteMacRegister32Pci(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint32_t value) {
    if (handle == nullptr) return KOP_INVALID_PARAMETER;
    KOP_CONFIG_REGISTER_WINDOW& window = handle->ConfigRegisterWindow;
    uint32_t status = KopAcquireSpinLock(&window.Lock);
    if (status != KOP_SUCCESS) return status;
    if (!WindowConfigured(window)) {
        KopDebugPrint(KOP_DEBUG_MAC_WRITES, "Improper PCI I/O registers configuration\n");
        status = KOP_INVALID_PARAMETER;
    } else {
        status = KopWriteExtendedPciConfig32(handle->Location, window.AddressIndex, reg | window.Enable);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(KOP_DEBUG_MAC_WRITES, "Setting address for the CSR register #%08X failed (#%08X)\n", reg,
                          status);
        } else {
            status = KopWriteExtendedPciConfig32(handle->Location, window.DataIndex, value);
            if (status != KOP_SUCCESS) {
                KopDebugPrint(KOP_DEBUG_MAC_WRITES, "Setting new value for the CSR register #%08X failed (#%08X)\n",
                              reg, status);
            } else {
                status = KopWriteExtendedPciConfig32(handle->Location, window.AddressIndex, reg & ~window.Enable);
                if (status != KOP_SUCCESS) {
                    KopDebugPrint(KOP_DEBUG_MAC_WRITES, "Clearing PCI I/O enable flag flaied (#%08X)\n", status);
                }
            }
        }
    }
    KopReleaseSpinLock(&window.Lock);
    return status;
}

// ---- register values for the drivers' shared code ----

uint32_t _KopReadMacRegister32Value(KOP_ADAPTER_HANDLE handle, uint32_t reg) {
    // A failed read turns into 0, which the caller cannot tell from a register that holds 0. Where
    // the difference matters, KopReadMacRegister32 and its status have to be used directly.
    uint32_t value = 0;
    if (KopReadMacRegister32(handle, reg, &value) != KOP_SUCCESS) return 0;
    return value;
}

uint64_t _KopReadMacRegister64Value(KOP_ADAPTER_HANDLE handle, uint32_t reg) {
    // These are two separate reads, low half first, so a running counter can move on between them.
    // A low half of 1 and a high half of 2 give 0x200000001. A half that cannot be read counts as
    // 0.
    const uint64_t low = _KopReadMacRegister32Value(handle, reg);
    const uint64_t high = _KopReadMacRegister32Value(handle, reg + 4);
    return high << 32 | low;
}

uint16_t _KopReadPciConfigWord(KOP_ADAPTER_HANDLE handle, uint32_t offset) {
    // A null handle, a failed read and a word that really is 0 all look the same to the caller;
    // the write below does return a status.
    if (handle == nullptr) return 0;
    uint16_t value = 0;
    if (KopReadPciConfig16(handle->Location, offset, &value) != KOP_SUCCESS) return 0;
    return value;
}

uint32_t _KopWritePciConfigWord(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint16_t value) {
    if (handle == nullptr) return KOP_INVALID_PARAMETER;
    return KopWritePciConfig16(handle->Location, offset, value);
}

// ---- paged PHY access ----

uint32_t _KopGenericReadPhyRegister16Ex(KOP_ADAPTER_HANDLE handle, uint32_t page, uint32_t reg, uint16_t* value) {
    // The page goes above the five register bits: page 769, register 2 gives 0x6020 | 2 = 0x6022.
    // The 0xFFFF mask keeps the address in 16 bits, so page bits from bit 11 up are lost, and only
    // the low five bits of reg count.
    const uint32_t address = ((page << kPhyPageShift) & 0xFFFF) | (reg & kPhyRegisterMask);
    return KopReadPhyRegister16(handle, address, value);
}

uint32_t _KopGenericWritePhyRegister16Ex(KOP_ADAPTER_HANDLE handle, uint32_t page, uint32_t reg, uint16_t value) {
    // Has to pack page and register exactly as the read does, or a value written would not be read
    // back from the same place.
    const uint32_t address = ((page << kPhyPageShift) & 0xFFFF) | (reg & kPhyRegisterMask);
    return KopWritePhyRegister16(handle, address, value);
}

// ---- MSI and MSI-X ----

uint32_t _KopGenericGetMsiCapabilities(KOP_ADAPTER_HANDLE handle, uint32_t* capability_offset, uint8_t* present) {
    // A missing capability is not an error: the status is still KOP_SUCCESS, *present is 0 and
    // *capability_offset keeps what the caller had in it. Callers have to test *present first.
    if (handle == nullptr || capability_offset == nullptr || present == nullptr) return KOP_INVALID_PARAMETER;
    uint8_t config[KOP_PCIEXP_CONFIG_SIZE];
    ReadConfigurationSpace(handle, config);
    uint32_t offset = 0;
    *present = 0;
    if (KopFindPciCapabilityInBuffer(config, kCapabilityMsi, &offset) != nullptr) {
        *present = 1;
        *capability_offset = offset;
    }
    return KOP_SUCCESS;
}

uint32_t _KopGenericGetMsiXCapabilities(KOP_ADAPTER_HANDLE handle, uint32_t* interrupt_mask, uint64_t* table_bar,
                                        uint32_t* table_offset, uint32_t* capability_offset, uint8_t* present) {
    if (handle == nullptr || interrupt_mask == nullptr || table_bar == nullptr || table_offset == nullptr ||
        capability_offset == nullptr || present == nullptr) {
        return KOP_INVALID_PARAMETER;
    }
    uint8_t config[KOP_PCIEXP_CONFIG_SIZE];
    ReadConfigurationSpace(handle, config);
    // The BAR and table offset are cleared before the search, but *interrupt_mask and
    // *capability_offset are written only when the capability is found.
    uint32_t offset = 0;
    *present = 0;
    *table_bar = 0;
    *table_offset = 0;
    if (KopFindPciCapabilityInBuffer(config, kCapabilityMsiX, &offset) == nullptr) return KOP_SUCCESS;

    // The table dword directly follows the first dword of the capability, hence the plus 4.
    const uint32_t table = ConfigDword(config, offset + 4);
    const uint32_t bir = table & kMsiXBirMask;
    *table_offset = table & ~kMsiXBirMask;
    // Three bits can also hold 6 and 7, which name no BAR. In that case *table_bar stays 0 while
    // the capability is still reported as present.
    if (bir < kBarCount) {
        // BAR 2, for example, is at (4 + 2) * 4 = 24, byte offset 0x18.
        const uint32_t bar_offset = (kFirstBarDword + bir) * 4;
        uint64_t bar = ConfigDword(config, bar_offset);
        // A 64-bit BAR keeps its upper half in the following BAR slot. The last slot has none
        // after it, so the second test keeps the read inside the six BARs.
        if ((bar & kBarTypeMask) != 0 && bir + 1 < kBarCount)
            bar |= uint64_t{ConfigDword(config, bar_offset + 4)} << 32;
        *table_bar = bar;
    }
    *capability_offset = offset;
    *present = 1;
    *interrupt_mask = KopGetAdapterMsiXInterruptMask(handle);
    return KOP_SUCCESS;
}

uint32_t _KopGenericReadMsixMemory32(KOP_ADAPTER_HANDLE handle, uint32_t index, uint32_t* value,
                                     uint32_t /*byte_offset*/) {
    if (handle == nullptr || value == nullptr) return KOP_INVALID_PARAMETER;
    // Without a table address there is nothing to access. The index counts dwords, not vectors: an
    // MSI-X entry has four dwords, so the entry of vector 2 starts at index 8, byte 32.
    if (handle->MsixTable == 0) return KOP_FEATURE_NOT_ENABLED_HW;
    *value = KopReadRegister32(reinterpret_cast<uint8_t*>(handle->MsixTable) + uint64_t{index} * 4);
    return KOP_SUCCESS;
}

uint32_t _KopGenericWriteMsixMemory32(KOP_ADAPTER_HANDLE handle, uint32_t index, uint32_t value,
                                      uint32_t /*byte_offset*/) {
    if (handle == nullptr) return KOP_INVALID_PARAMETER;
    if (handle->MsixTable == 0) return KOP_FEATURE_NOT_ENABLED_HW;
    KopWriteRegister32(reinterpret_cast<uint8_t*>(handle->MsixTable) + uint64_t{index} * 4, value);
    return KOP_SUCCESS;
}

// ---- serial number ----

uint32_t _KopReadSerialNumberCapability(KOP_ADAPTER_HANDLE handle, uint32_t dword, uint32_t log_category,
                                        uint64_t* serial_number) {
    // The header dword is checked first, since any other capability could sit at this position;
    // its low 16 bits hold the ID. The serial number follows as two dwords, low half first. The
    // caller's variable is written only after both have been read, so a failure leaves it as it
    // was.
    if (handle == nullptr || serial_number == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t header = 0;
    uint32_t status = KopReadExtendedPciConfig32(handle->Location, dword, &header);
    if (status != KOP_SUCCESS) return status;
    if ((header & 0xFFFF) != KOP_PCIEXP_CAPABILITY_SERIAL_NUMBER) {
        KopDebugPrint(log_category, "Incorrect capability ID for Serial Number\n");
        return KOP_PCI_CAPABILITY_NOT_FOUND;
    }
    uint32_t low = 0;
    uint32_t high = 0;
    status = KopReadExtendedPciConfig32(handle->Location, dword + 1, &low);
    if (status == KOP_SUCCESS) status = KopReadExtendedPciConfig32(handle->Location, dword + 2, &high);
    if (status != KOP_SUCCESS) return status;
    *serial_number = uint64_t{high} << 32 | low;
    return KOP_SUCCESS;
}

uint32_t _KopGenericReadSerialNumber(KOP_ADAPTER_HANDLE handle, uint64_t* serial_number) {
    // Looks at one fixed position instead of walking the capability list; an adapter with
    // something else there gets KOP_PCI_CAPABILITY_NOT_FOUND.
    return _KopReadSerialNumberCapability(handle, kRegsSerialCapabilityDword, KOP_DEBUG_DIAGNOSTIC_FAILURES,
                                          serial_number);
}

// ---- kernel memory ----

uint32_t _KopReadKernelUlong(uint64_t kernel_address) {
    // Address 0 gives 0 without any access. Otherwise exactly four bytes are copied, whatever the
    // width of a kernel long is.
    if (kernel_address == 0) return 0;
    uint32_t value = 0;
    KopKtoUMemcpy(&value, reinterpret_cast<const void*>(kernel_address), sizeof(value));
    return value;
}
