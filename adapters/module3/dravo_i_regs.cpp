// Adapter module 3: the register paths (the mapped window, I/O ports, and the probe of the CSR
// window in configuration space), the switch between window and I/O access, the forced flash access
// through registers, the LEDs and the small per-adapter queries.
#include <cstring>

#include "dravo_api.h"
#include "dravo_flash.h"
#include "dravo_i.h"
#include "kop.h"
#include "kopdeviceids.h"
#include "kopgeneric.h"

namespace {

// The adapter's I/O range has the register offset at its base and the data 4 bytes above it.
constexpr uint32_t kRegsIoDataPort = 4;

// CSR window in configuration space: address and data dwords, the enable bit.
constexpr uint32_t kRegsCsrAddressDword = 38;
// These are dword indexes: 38 and 39 are byte offsets 0x98 and 0x9C, and the ruvik pair 62 and 63
// is 0xF8 and 0xFC.
constexpr uint32_t kRegsCsrDataDword = 39;
constexpr uint32_t kRegsCsrAddressDwordRuvik = 62;
constexpr uint32_t kRegsCsrDataDwordRuvik = 63;
constexpr uint32_t kRegsCsrEnable = 0x80000000;
// The probe: the PCIe general configuration register, its first command and its answer.
constexpr uint32_t kRegsPcieGenConfig = 0x10014;
constexpr uint32_t kRegsPcieGenConfigFirst = 0x19;
constexpr uint32_t kRegsPcieGenConfigReady = 2;
constexpr uint32_t kRegsPcieGenConfigWord2Step = 9;

// LEDs: the LED control register, the blink mode byte, and the PHY LED register of the 10GBASE-T PHYs.
constexpr uint32_t kRegsLedControl = 0x00200;
constexpr uint32_t kRegsLedBlinkMode = 0x4E;
constexpr uint32_t kRegsPhyLedDevice = 30;
constexpr uint32_t kRegsPhyLedRegister = 0xC430;
constexpr uint32_t kRegsPhyLedRegisterAlternate = 0xC432;
// PHY ids whose LED sits in the alternate PHY register and which also keep the default LED index
// on SARVOEM_A.
constexpr uint32_t kRegsPhyIdsOnAlternateLed[] = {0x1540240, 0x1540241, 0x1540242};
constexpr uint32_t kRegsLedDefault = 2;
constexpr uint32_t kRegsLedEmbedded = 0;

uint8_t* RegsWindow(KOP_ADAPTER_HANDLE handle) { return reinterpret_cast<uint8_t*>(handle->RegisterWindow); }

// A 32-bit access lies wholly inside the window: its last byte must not run past the mapping.
bool RegsInWindow(KOP_ADAPTER_HANDLE handle, uint32_t offset) {
    // The 4 bytes are taken off the size rather than added to the offset, so an offset near the
    // top of 32 bits cannot wrap round and pass. With a window of 0x20000 bytes, 0x1FFFC passes
    // and 0x1FFFD does not. The window must be at least 4 bytes long, and alignment is not
    // checked.
    return offset <= _KopDravoRegisterWindowSize(handle) - sizeof(uint32_t);
}

// Compares the stored PHY id, so the PHY has to be identified before the answer means anything;
// with an id of 0 it is false.
bool RegsOnAlternateLed(const dravo_hw& hw) {
    for (uint32_t id : kRegsPhyIdsOnAlternateLed)
        if (hw.phy.id == id) return true;
    return false;
}

// Writes one register of the CSR-window probe, with its log lines; false on failure.
bool RegsProbeWrite(KOP_ADAPTER_HANDLE handle, uint32_t value, const char* failure) {
    KopDebugPrint(KOP_DEBUG_INITIALIZATION, "Set #%08x in #%08x CSR reg\n", value, kRegsPcieGenConfig);
    const uint32_t status = KopWriteMacRegister32(handle, kRegsPcieGenConfig, value);
    if (status == KOP_SUCCESS) return true;
    // The caller's text is used as the format string, so it must contain exactly one conversion,
    // for the 32-bit status.
    KopDebugPrint(KOP_DEBUG_INITIALIZATION, failure, status);
    return false;
}

}  // namespace

// ---- register paths ----

uint32_t _KopDravoReadMacRegister32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t* value) {
    if (value == nullptr) return KOP_INVALID_PARAMETER;
    // The range check comes before the mapping is touched, because an offset past the window would
    // address memory outside it. On failure the value is left unwritten.
    if (!RegsInWindow(handle, offset)) return KOP_INVALID_MAC_REGISTER;
    *value = KopReadRegister32(RegsWindow(handle) + offset);
    return KOP_SUCCESS;
}

uint32_t _KopDravoWriteMacRegister32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t value) {
    if (!RegsInWindow(handle, offset)) return KOP_INVALID_MAC_REGISTER;
    KopWriteRegister32(RegsWindow(handle) + offset, value);
    return KOP_SUCCESS;
}

uint32_t _KopDravoReadMacRegisterIo32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t* value) {
    if (value == nullptr) return KOP_INVALID_PARAMETER;
    // A base of 0 means the adapter has no I/O range to use.
    if (handle->IoBase == 0) return KOP_IO_FAILURE;
    if (!RegsInWindow(handle, offset)) return KOP_INVALID_MAC_REGISTER;
    // The offset written to the first port decides which register the data port reaches. The
    // address must therefore go first, and another address write between the two steps would
    // redirect the data access.
    KopWritePort32(handle->IoBase, offset);
    *value = KopReadPort32(handle->IoBase + kRegsIoDataPort);
    return KOP_SUCCESS;
}

uint32_t _KopDravoWriteMacRegisterIo32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t value) {
    if (handle->IoBase == 0) return KOP_IO_FAILURE;
    if (!RegsInWindow(handle, offset)) return KOP_INVALID_MAC_REGISTER;
    // Same two steps as the read, with the data port written instead; swapping them would store
    // the value in the previously addressed register.
    KopWritePort32(handle->IoBase, offset);
    KopWritePort32(handle->IoBase + kRegsIoDataPort, value);
    return KOP_SUCCESS;
}

// The CSR window reaches any offset the device decodes; the module keeps it to the register window
// as it does on the other paths.
uint32_t _KopDravoReadMacRegister32Pci(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t* value) {
    if (value == nullptr) return KOP_INVALID_PARAMETER;
    if (!RegsInWindow(handle, offset)) return KOP_INVALID_MAC_REGISTER;
    return _KopGenericReadMacRegister32Pci(handle, offset, value);
}

uint32_t _KopDravoWriteMacRegister32Pci(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t value) {
    if (!RegsInWindow(handle, offset)) return KOP_INVALID_MAC_REGISTER;
    return _KopGenericWriteMacRegister32Pci(handle, offset, value);
}

// Swaps the two register functions in the adapter's own table, so later accesses made through that
// table take the new path. Mode 1 selects the I/O ports and every other value selects the mapped
// window.
uint32_t _KopDravoSetIoMode(KOP_ADAPTER_HANDLE handle, uint32_t mode, uint32_t second) {
    KOP_ADAPTER_STRUCTURE* record = KopGetAdapterStructure(handle);
    if (record == nullptr) return KOP_NOT_IMPLEMENTED;
    KOP_ADAPTER_FUNCTIONS& functions = record->Functions;
    if (mode == 1) {
        functions.ReadMacRegister32 = _KopDravoReadMacRegisterIo32;
        functions.WriteMacRegister32 = _KopDravoWriteMacRegisterIo32;
    } else {
        functions.ReadMacRegister32 = _KopDravoReadMacRegister32;
        functions.WriteMacRegister32 = _KopDravoWriteMacRegister32;
    }
    // The table has already been switched at this point, so KOP_NOT_IMPLEMENTED for a second
    // argument of 1 does not mean that the access path stayed as it was.
    return second == 1 ? KOP_NOT_IMPLEMENTED : KOP_SUCCESS;
}

// Fills in the adapter's configuration-space window and then, except on ruvik, probes the device
// with two write-and-read rounds on one register. The window fields are set before the probe and
// stay set if it fails, so the return value, not the fields, tells whether the path may be used.
bool _KopDravoIsPciCsrSupported(KOP_ADAPTER_HANDLE handle) {
    KopDebugPrint(KOP_DEBUG_INITIALIZATION,
                  "Checking if the access to CSR via PCI I/O Configuration Space is allowed\n");
    const KOP_MAC_TYPE code = handle->MacType;
    // Relies on the order of the family constants: everything numbered below TOVIK is refused.
    if (code < KOP_DRAVO_FAMILY_TOVIK) {
        KopDebugPrint(KOP_DEBUG_INITIALIZATION, "Access to CSR vis I/O PCI is not supported for this device\n");
        return false;
    }
    KopDebugPrint(KOP_DEBUG_INITIALIZATION,
                  "Configure registers for Access to the CSR via PCI I/O Configuration Space\n");
    KOP_CONFIG_REGISTER_WINDOW& window = handle->ConfigRegisterWindow;
    // A nonzero address index shows that an earlier call has set up the window and its lock. It
    // must be read before the next line overwrites it; initializing the lock again could reset it
    // while somebody holds it.
    const bool configured = window.AddressIndex != 0;
    window.AddressIndex = code == KOP_DRAVO_FAMILY_RUVIK ? kRegsCsrAddressDwordRuvik : kRegsCsrAddressDword;
    window.DataIndex = code == KOP_DRAVO_FAMILY_RUVIK ? kRegsCsrDataDwordRuvik : kRegsCsrDataDword;
    window.Enable = kRegsCsrEnable;
    if (!configured) KopInitializeSpinLock(&window.Lock);
    // Ruvik needs only the window fields; no probe is made.
    if (code == KOP_DRAVO_FAMILY_RUVIK) return true;

    if (!RegsProbeWrite(handle, kRegsPcieGenConfigFirst, "CSR via PCI I/O: PCIe Gen Config WR error #%08x\n")) return false;
    uint32_t value = 0;
    uint32_t status = KopReadMacRegister32(handle, kRegsPcieGenConfig, &value);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_INITIALIZATION, "CSR via PCI I/O: PCIe Gen Config RD error #%08x\n", status);
        return false;
    }
    KopDebugPrint(KOP_DEBUG_INITIALIZATION, "CSR via PCI I/O: PCIe Gen Config #%08X\n", value);
    // The low two bits must read 2 before the upper half is used for the second command.
    if ((value & 0x3) != kRegsPcieGenConfigReady) return false;
    // The second command comes from the first answer. An answer of 0x00100002 has 2 in its low
    // bits and 0x10 in its upper half, so the value written is 0x10 * 4 + 9 = 0x49.
    if (!RegsProbeWrite(handle, (value >> 16) * 4 + kRegsPcieGenConfigWord2Step,
                    "CSR via PCI I/O: PCIe Config Word 2 WR error #%08x\n")) {
        return false;
    }
    status = KopReadMacRegister32(handle, kRegsPcieGenConfig, &value);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_INITIALIZATION, "CSR via PCI I/O: PCIe Config Word 2 RD error (#%08x)\n", status);
        return false;
    }
    // The second answer has to pass the same test of its low two bits.
    return (value & 0x3) == kRegsPcieGenConfigReady;
}

// Rebuilds the adapter's access paths in a fixed order: the old flash mapping goes, the registers
// are mapped again, the flash addresses are stored, the flash is mapped and identified, and the
// function table is set up last. An error on the way returns at once, with the old flash mapping
// already gone.
uint32_t _KopDravoForceAccessToFlashByRegisters(KOP_ADAPTER_HANDLE handle, uint32_t init_flags) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION | KOP_DEBUG_INITIALIZATION,
                  "Entering _KopDravoForceAccessToFlashByRegisters\n");
    if (handle == nullptr) {
        KopDebugPrint(KOP_DEBUG_SDK_FUNCTION | KOP_DEBUG_INITIALIZATION, "Returning early, parameter invalid\n");
        return KOP_INVALID_PARAMETER;
    }
    KOP_DEVICE device{};
    uint32_t status = KopGetDeviceInformation(handle->Location, &device);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_SDK_FUNCTION | KOP_DEBUG_INITIALIZATION, "KopGetDeviceInformation returning %08X\n",
                      status);
        return status;
    }
    KOP_FLASH_INFORMATION& flash = handle->FlashInformation;
    if (flash.FlashWindow != nullptr) {
        // Unmapping needs the address, the physical address and the size, so the fields are
        // cleared only afterwards. The null window keeps a later call from unmapping the same
        // range twice.
        KopUnmapAddress(flash.FlashWindow, flash.FlashWindowPhysical, flash.FlashSize);
        flash.FlashWindow = nullptr;
        flash.FlashSize = 0;
        flash.SerialFlashSize = 0;
        flash.FlashWindowPhysical = 0;
        flash.WindowState = 0;
    }
    KopEnableUserSpaceMapping();
    _KopDravoMapRegisters(handle, &device, &handle->RegisterWindow, &handle->RegisterWindowPhysical);
    status = _KopDravoStoreFlashAddress(handle, &device);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_SDK_FUNCTION | KOP_DEBUG_INITIALIZATION, "_KopDravoStoreFlashAddress failed 0x%08X\n",
                      status);
        return status;
    }
    status = _KopDravoMapAndIdFlash(handle);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_SDK_FUNCTION | KOP_DEBUG_INITIALIZATION, "_KopDravoMapAndIdFlash returning %08X\n",
                      status);
        return status;
    }
    // The access-mode bits are taken out of the flags, so the table is set up without the access
    // mode the caller's flags carried.
    status = _KopDravoInitAdapterFunctions(handle, init_flags & ~KOP_DRAVO_ACCESS_MODE);
    // The family's flash functions are installed whatever the table set-up returned; that status
    // is kept and handed back at the end. The SARVO test is a range, so it depends on those family
    // constants staying contiguous.
    if (handle->MacType == KOP_DRAVO_FAMILY_RUVIK) {
        _KopRuvikSetFlashFunctions(handle);
    } else if (handle->MacType >= KOP_DRAVO_FAMILY_SARVO && handle->MacType <= KOP_DRAVO_FAMILY_SARVOEM_A) {
        _KopSarvoSetFlashFunctions(handle);
    }
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION | KOP_DEBUG_INITIALIZATION, "_KopReInitializeAdapter returning %x\n", status);
    return status;
}

// ---- small queries ----

void* _KopDravoGetRegisterSetAddress(KOP_ADAPTER_HANDLE handle, uint64_t* physical) {
    // The physical address is optional; passing null asks for the mapped pointer alone.
    if (physical != nullptr) *physical = handle->RegisterWindowPhysical;
    return RegsWindow(handle);
}

// 0 means there is no I/O range, and the I/O register functions refuse to work with it.
uint16_t _KopDravoGetRegisterSetIoAddress(KOP_ADAPTER_HANDLE handle) { return handle->IoBase; }

uint32_t _KopDravoGetMsixMemorySize(KOP_ADAPTER_HANDLE /*handle*/) { return KOP_DRAVO_MSIX_WINDOW_SIZE; }

uint32_t _KopDravoGetAdapterFamily(KOP_ADAPTER_HANDLE /*handle*/) { return 3; }

bool _KopDravoIsFpgaDevice(KOP_ADAPTER_HANDLE handle) {
    KopDravoFamilyState* state = _KopDravoGetFamilyState(handle);
    // A handle without family state counts as not being an FPGA device.
    return state != nullptr && state->hw.mac.fpga_device;
}

// ---- LEDs ----

uint32_t _KopDravoToggleAdapterLed(KOP_ADAPTER_HANDLE handle, uint8_t on) {
    // An invalid handle, or one without family state, is a silent no-op that still reports
    // success.
    if (!_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) return KOP_SUCCESS;
    KopDravoFamilyState* state = _KopDravoGetFamilyState(handle);
    if (state == nullptr) return KOP_SUCCESS;
    dravo_hw* hw = &state->hw;
    // The choice of LED below may compare the PHY id, so it has to be known first.
    if (hw->phy.id == 0) dravo_identify_phy(hw);
    // The index is 2 unless the family says otherwise: SARVOEM_X uses 0, and SARVOEM_A uses 2 with
    // a PHY from the alternate list and 0 with any other.
    uint32_t index = kRegsLedDefault;
    if (handle->MacType == KOP_DRAVO_FAMILY_SARVOEM_X) index = kRegsLedEmbedded;
    if (handle->MacType == KOP_DRAVO_FAMILY_SARVOEM_A) index = RegsOnAlternateLed(*hw) ? kRegsLedDefault : kRegsLedEmbedded;
    if (on != 0) {
        dravo_led_on(hw, index);
    } else {
        dravo_led_off(hw, index);
    }
    return KOP_SUCCESS;
}

// Saves the LED registers, toggles the LED for the requested time, then switches it off and puts
// the saved values back. The call blocks for the whole blinking time.
uint32_t _KopDravoBlinkAdapterLed(KOP_ADAPTER_HANDLE handle, uint32_t seconds, uint32_t interval_ms) {
    KopDravoFamilyState* state = _KopDravoGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    dravo_hw* hw = &state->hw;
    if (_KopIsAdapterHandleValid(handle, __FILE__, __LINE__) && hw->phy.id == 0) dravo_identify_phy(hw);
    const KOP_MAC_TYPE code = handle->MacType;
    const uint32_t phy_led =
        code == KOP_DRAVO_FAMILY_SARVOEM_A && RegsOnAlternateLed(*hw) ? kRegsPhyLedRegisterAlternate : kRegsPhyLedRegister;
    const bool aquantia = _KopDravoDeviceHasRole(hw->device_id, KOP_DRAVO_ROLE_AQUANTIA_PHY);

    uint32_t saved_led = 0;
    // Read before any change, since this value is both the base for the blink mode and what gets
    // restored at the end.
    KopReadMacRegister32(handle, kRegsLedControl, &saved_led);
    uint16_t saved_phy_led = 0;
    if (code == KOP_DRAVO_FAMILY_NERIT && _KopDravoDeviceHasRole(hw->device_id, KOP_DRAVO_ROLE_LED1_BLINK)) {
        // The mode byte replaces bits 15:8 here and bits 7:0 on TOVIK. A saved 0x00112233 becomes
        // 0x00114E33 here and 0x0011224E there.
        KopWriteMacRegister32(handle, kRegsLedControl, (saved_led & ~0xFF00u) | (kRegsLedBlinkMode << 8));
    } else if (code == KOP_DRAVO_FAMILY_TOVIK) {
        KopWriteMacRegister32(handle, kRegsLedControl, (saved_led & ~0xFFu) | kRegsLedBlinkMode);
    }
    if (aquantia) {
        // The PHY's LED register is saved before it is zeroed, so the end of the method can
        // restore it.
        dravo_read_phy_reg(hw, phy_led, kRegsPhyLedDevice, &saved_phy_led);
        dravo_write_phy_reg(hw, phy_led, kRegsPhyLedDevice, 0);
    }

    // A zero interval would never advance the elapsed time and the loop would not end.
    if (seconds != 0 && interval_ms != 0) {
        // Widened to 64 bits because the product passes 32 bits from 4,294,968 seconds on.
        const uint64_t total = uint64_t{seconds} * 1000;
        bool on = true;
        // The time is counted in whole intervals, so the last one may overrun. One second at 300
        // ms gives steps at 0, 300, 600 and 900: on, off, on, off, about 1.2 s in all.
        for (uint64_t elapsed = 0; elapsed < total; elapsed += interval_ms) {
            KopToggleAdapterLed(handle, on ? 1 : 0);
            KopDelayMilliseconds(interval_ms);
            on = !on;
        }
    }

    // The LED is switched off before the registers are restored, so that the toggle cannot disturb
    // the restored values. Its status is the one returned.
    const uint32_t status = KopToggleAdapterLed(handle, 0);
    KopWriteMacRegister32(handle, kRegsLedControl, saved_led);
    if (aquantia) dravo_write_phy_reg(hw, phy_led, kRegsPhyLedDevice, saved_phy_led);
    return status;
}
