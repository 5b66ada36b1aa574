// Adapter module 0: adapter control and register access. The 32-bit MAC register paths through the
// mapped window and the I/O BAR, the CSR-window check, the register-path switches of an open
// adapter, interrupt masks, MSI-X sizes, the largest packet and the small per-adapter queries.
#include "tamb_i_ctl.h"

#include <algorithm>

#include "kop.h"
#include "mell_api.h"
#include "mell_mokv_phy.h"
#include "tamb_flash.h"
#include "tamb_i.h"

namespace {

// MAC ids (the handle's MAC type) that the rules below name.
constexpr uint64_t kCtlOket = 1;
constexpr uint64_t kCtlLastOldLayout = 5;  // MAC ids up to here have the register hole
constexpr uint64_t kCtlDromiMsix = 31;
constexpr uint64_t kCtlFirstChipsetLan = 50;
constexpr uint64_t kCtlLastChipsetLan = 62;
constexpr uint64_t kCtlBrindo = 63;
constexpr uint64_t kCtlZaltu = 64;
constexpr uint64_t kCtlLastMsixWide = 69;

// Registers.
constexpr uint32_t kCtlStatus = 0x8;
constexpr uint32_t kCtlIms = 0xD0;
constexpr uint32_t kCtlImc = 0xD8;
constexpr uint32_t kCtlExtendedImc = 0x1528;
constexpr uint32_t kCtlAutoMask = 0x5B68;
constexpr uint32_t kCtlPba = 0x1000;
constexpr uint32_t kCtlEarlyReceive = 0x2008;
constexpr uint32_t kCtlManageabilityControl = 0x5820;

// The hole of the oldest controllers' register map.
constexpr uint32_t kCtlHoleFirst = 0x5800;
constexpr uint32_t kCtlHoleLast = 0xFFFF;

// Init flags read here.
constexpr uint32_t kCtlMemoryAccess = 0x1;  // keeps the filler's access mode at memory-mapped
constexpr uint32_t kCtlWindowFlash = 0x100;
constexpr uint32_t kCtlPhyResetCheck = 0x10;
constexpr uint32_t kCtlPhyResetBlocked = 0x40000;

// The largest packet: a 16 KiB buffer less the 17 bytes the controller keeps.
constexpr uint32_t kCtlPacketOverhead = 17;
constexpr uint32_t kCtlLargestPacket = 16384 - kCtlPacketOverhead;
constexpr uint32_t kCtlJumboLimit = 9216;
constexpr uint32_t kCtlFastEthernetLimit = 1500;

constexpr uint32_t kCtlFlashOffset = 0x20000;

bool CtlValid(KOP_ADAPTER_HANDLE handle) { return _KopIsAdapterHandleValid(handle, __FILE__, __LINE__); }

// A 32-bit access must lie wholly inside the 128 KB window: its last bytes would reach past the
// mapping.
bool CtlInWindow(uint32_t offset) { return offset <= KOP_TAMB_REGISTER_WINDOW_SIZE - sizeof(uint32_t); }

// The oldest controllers also decode nothing in their register hole.
bool CtlOffsetValid(uint64_t id, uint32_t offset) {
    if (!CtlInWindow(offset)) return false;
    return id > kCtlLastOldLayout || offset < kCtlHoleFirst || offset > kCtlHoleLast;
}

// The offset the mapped window is accessed at: MAC id 1 keeps several registers elsewhere.
uint32_t CtlWindowOffset(KOP_ADAPTER_HANDLE handle, uint32_t offset) {
    return handle->MacType == kCtlOket ? _KopTambTranslateRegisterOket(offset) : offset;
}

volatile uint8_t* CtlWindow(KOP_ADAPTER_HANDLE handle) {
    return reinterpret_cast<volatile uint8_t*>(handle->RegisterWindow);
}

}  // namespace

// ---- register paths ----

uint32_t _KopTambReadMacRegister32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t* value) {
    if (!CtlValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    if (value == nullptr) return KOP_INVALID_PARAMETER;
    offset = CtlWindowOffset(handle, offset);
    if (!CtlOffsetValid(handle->MacType, offset)) return KOP_INVALID_MAC_REGISTER;
    *value = KopReadRegister32(CtlWindow(handle) + offset);
    return KOP_SUCCESS;
}

uint32_t _KopTambWriteMacRegister32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t value) {
    if (!CtlValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    offset = CtlWindowOffset(handle, offset);
    if (!CtlOffsetValid(handle->MacType, offset)) return KOP_INVALID_MAC_REGISTER;
    KopWriteRegister32(CtlWindow(handle) + offset, value);
    return KOP_SUCCESS;
}

// The I/O BAR reaches the same 128 KB of registers as the window, so the same bound holds.
uint32_t _KopTambReadMacRegisterIo32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t* value) {
    if (!CtlValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    if (value == nullptr) return KOP_INVALID_PARAMETER;
    if (handle->IoBase == 0) return KOP_IO_FAILURE;
    if (!CtlInWindow(offset)) return KOP_INVALID_MAC_REGISTER;
    *value = _KopTambPortIoRead32(handle, offset);
    return KOP_SUCCESS;
}

uint32_t _KopTambWriteMacRegisterIo32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t value) {
    if (!CtlValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    if (handle->IoBase == 0) return KOP_IO_FAILURE;
    if (!CtlInWindow(offset)) return KOP_INVALID_MAC_REGISTER;
    _KopTambPortIoWrite32(handle, offset, value);
    return KOP_SUCCESS;
}

bool _KopTambIsPciCsrSupported(KOP_ADAPTER_HANDLE handle) {
    KopDebugPrint(KOP_DEBUG_INITIALIZATION,
                  "Checking if the access to CSR via PCI I/O Configuration Space is allowed\n");
    if (_KopTambConfigurePciCsrWindow(handle) != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_INITIALIZATION, "Access to CSR via I/O PCI is not supported for this device\n");
        return false;
    }
    uint32_t value = 0;
    const uint32_t status = KopReadMacRegister32(handle, kCtlStatus, &value);
    if (status == KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_INITIALIZATION, "CSR via PCI I/O: STATUS #%08X\n", value);
        if (value != 0 && value != 0xFFFFFFFF) return true;
    }
    KopDebugPrint(KOP_DEBUG_INITIALIZATION, "CSR via PCI I/O: STATUS RD error (#%08x)\n", status);
    return false;
}

// ---- register path switches ----

// The switch maps the register window again and identifies the flash before it refills the table
// with memory-mapped register access.
uint32_t _KopTambForceAccessToFlashByRegisters(KOP_ADAPTER_HANDLE handle, uint32_t init_flags) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION | KOP_DEBUG_INITIALIZATION, "Entering _KopTambForceAccessToFlashByRegisters\n");
    if (handle == nullptr) {
        KopDebugPrint(KOP_DEBUG_INITIALIZATION, "Returning early, parameter invalid\n");
        return KOP_INVALID_PARAMETER;
    }
    KOP_DEVICE device{};
    uint32_t status = KopGetDeviceInformation(handle->Location, &device);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_INITIALIZATION, "KopGetDeviceInformation error %08x\n", status);
    } else {
        // The window goes with the sizes, so that the identification maps and sizes it again
        // (a window left mapped with no size would refuse every access).
        KOP_FLASH_INFORMATION& flash = handle->FlashInformation;
        if (flash.FlashWindow != nullptr) {
            static_cast<void>(KopUnmapAddress(flash.FlashWindow, flash.FlashWindowPhysical, flash.FlashSize));
            flash.FlashWindow = nullptr;
        }
        flash.FlashSize = 0;
        flash.SerialFlashSize = 0;
        KopEnableUserSpaceMapping();
        _KopTambMapRegisters(handle, &device);
        status = _KopTambMapAndIdFlash(handle);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(KOP_DEBUG_INITIALIZATION, "_KopTambMapAndIdFlash error %08X\n", status);
        } else {
            _KopTambInitAdapterFunctions(handle, init_flags & ~KOP_TAMB_INIT_ACCESS_MASK);
        }
    }
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION | KOP_DEBUG_INITIALIZATION, "_KopReInitializeAdapter returning %08x\n", status);
    return status;
}

uint32_t _KopTambSetIoMode(KOP_ADAPTER_HANDLE handle, uint32_t access_kind, uint32_t flash_kind) {
    if (!CtlValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    uint32_t flags = 0;
    if (access_kind == 2) flags = kCtlMemoryAccess;
    if (access_kind == 1) flags = KOP_TAMB_INIT_PORT_IO;
    if (flash_kind == 1) flags |= KOP_TAMB_INIT_IO_FLASH;
    if (flash_kind == 2) flags |= kCtlWindowFlash;
    _KopTambInitAdapterFunctions(handle, flags);
    return KOP_SUCCESS;
}

// ---- queries ----

void* _KopTambGetRegisterSetAddress(KOP_ADAPTER_HANDLE handle, uint64_t* physical_address) {
    if (physical_address != nullptr) *physical_address = 0;
    if (!CtlValid(handle)) return nullptr;
    if (physical_address != nullptr) *physical_address = handle->RegisterWindowPhysical;
    return reinterpret_cast<void*>(handle->RegisterWindow);
}

uint16_t _KopTambGetRegisterSetIoAddress(KOP_ADAPTER_HANDLE handle) {
    return CtlValid(handle) ? handle->IoBase : 0;
}

uint32_t _KopTambGetFlashOffset(KOP_ADAPTER_HANDLE /*handle*/, uint32_t* offset) {
    if (offset == nullptr) return KOP_INVALID_PARAMETER;
    *offset = kCtlFlashOffset;
    return KOP_SUCCESS;
}

uint32_t _KopTambGetAdapterFamily(KOP_ADAPTER_HANDLE /*handle*/) { return 0; }

bool _KopTambIsFpgaDevice(KOP_ADAPTER_HANDLE handle) {
    const KopTambFamilyState* state = _KopTambGetFamilyState(handle);
    return state != nullptr && state->hw.mac.fpga_board != 0;
}

bool _KopTambCheckIfPhyResetIsBlocked(KOP_ADAPTER_HANDLE handle) {
    if (!CtlValid(handle) || (handle->InitFlags & kCtlPhyResetCheck) == 0) return false;
    uint32_t value = 0;
    KopReadMacRegister32(handle, kCtlManageabilityControl, &value);
    return (value & kCtlPhyResetBlocked) != 0;
}

// ---- interrupts and MSI-X ----

uint32_t _KopTambSetInterrupts(KOP_ADAPTER_HANDLE handle, uint8_t enable) {
    if (enable != 0) {
        KopWriteMacRegister32(handle, kCtlIms, 0xFFFFFFFF);
        return KOP_SUCCESS;
    }
    const uint64_t id = CtlValid(handle) ? handle->MacType : 0;
    // The oldest controller keeps interrupt cause 3 enabled.
    KopWriteMacRegister32(handle, kCtlImc, id == kCtlOket ? 0xFFFFFFF7 : 0xFFFFFFFF);
    if (id == kCtlDromiMsix) {
        KopWriteMacRegister32(handle, kCtlAutoMask, 0x1F);
    } else if (id == kCtlBrindo) {
        KopWriteMacRegister32(handle, kCtlExtendedImc, 0xFFFFFFFF);
        KopWriteMacRegister32(handle, kCtlAutoMask, 0x3FF);
    } else if (id >= kCtlZaltu) {
        KopWriteMacRegister32(handle, kCtlExtendedImc, 0xFFFFFFFF);
        KopWriteMacRegister32(handle, kCtlAutoMask, 0x1FFFFFF);
    }
    return KOP_SUCCESS;
}

uint32_t _KopTambGetMsixMemorySize(KOP_ADAPTER_HANDLE handle) {
    if (!CtlValid(handle)) return 0;
    const uint64_t id = handle->MacType;
    return id == kCtlDromiMsix || id > kCtlLastChipsetLan ? KOP_TAMB_MSIX_WINDOW_SIZE : 0;
}

uint32_t _KopTambGetAdapterMsiXInterruptMask(KOP_ADAPTER_HANDLE handle) {
    if (!CtlValid(handle)) return 0;
    const uint64_t id = handle->MacType;
    if (id == kCtlBrindo) return 0xC0000F0F;
    if (id == kCtlDromiMsix || id > kCtlLastMsixWide) return 0x1F;
    if (id >= kCtlZaltu) return 0x1FFFFFF;
    return 0;
}

// ---- largest packet ----

uint32_t _KopTambCalculateMaxPacketSize(KOP_ADAPTER_HANDLE handle) {
    const uint32_t result = std::min(KopGetMaximumDmaAllocationSize(), kCtlLargestPacket);
    if (!CtlValid(handle)) return result;
    const uint64_t id = handle->MacType;
    uint32_t maximum = result;
    bool early_receive = false;
    uint32_t value = 0;
    if (KopTambIsChipsetLan(id) && KopReadMacRegister32(handle, kCtlEarlyReceive, &value) == KOP_SUCCESS) {
        early_receive = (value & 0x1FFF) != 0;
    }
    // The packet buffer shares (KB in PBA) bound the packet; a read that failed leaves the bound.
    if (id <= kCtlBrindo && KopReadMacRegister32(handle, kCtlPba, &value) == KOP_SUCCESS) {
        const uint32_t rx_share = (value & 0x3F) << 10;
        const uint32_t tx_share = ((value >> 16) & 0x3F) << 10;
        KopDebugPrint(KOP_DEBUG_INITIALIZATION, "RxPba is 0x%x, TxPba is 0x%x\n", rx_share, tx_share);
        const uint32_t share = early_receive ? tx_share : std::min(rx_share, tx_share);
        if (share < maximum) maximum = share > kCtlPacketOverhead ? share - kCtlPacketOverhead : 0;
    }
    KopTambFamilyState* state = _KopTambGetFamilyState(handle);
    if (id >= kCtlFirstChipsetLan) {
        maximum = std::min(maximum, kCtlJumboLimit);
        if (KopTambIsChipsetLan(id) && state != nullptr && state->hw.phy.type == mell_phy_pov) {
            maximum = std::min(maximum, kCtlFastEthernetLimit);
        }
    }
    handle->MaxPacketSize = maximum;
    // The shared code's link check needs the largest frame; it is the packet size found here.
    if (state != nullptr) state->hw.mac.max_frame_size = maximum;
    return result;
}

// ---- chipset-LAN features: K1, packet-buffer ECC, jumbo-frame workaround ----

namespace {

constexpr uint32_t kCtlCtrlExt = 0x18;
constexpr uint32_t kCtlCtrlExtJumbo = 0x1000;
constexpr uint32_t kCtlEcc = 0x100C;
constexpr uint32_t kCtlEccEnable = 0x10000;
constexpr uint32_t kCtlAddressValid = 0x80000000;

const char* CtlOnOff(uint8_t enable) { return enable != 0 ? "enabled" : "disabled"; }

// The low register of receive-address entry n; its high register follows.
uint32_t CtlReceiveAddress(uint32_t n) { return n < 16 ? 0x5400 + 8 * n : 0x5460 + 8 * n; }

}  // namespace

uint32_t _KopTambConfigureK1(KOP_ADAPTER_HANDLE handle, uint8_t enable) {
    if (!CtlValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    KopDebugPrint(KOP_DEBUG_DIAGNOSTIC, "K1 %s\n", CtlOnOff(enable));
    // The K1 set-up runs under the PHY flag; a failure answers 0xC86A2001, as an unusable adapter.
    mell_hw* hw = &_KopTambGetFamilyState(handle)->hw;
    mell_result ret = mell_acquire_phy(hw);
    if (ret == MELL_SUCCESS) {
        ret = mell_configure_k1_mokvlan(hw, enable != 0);
        mell_release_phy(hw);
    }
    return ret == MELL_SUCCESS ? KOP_SUCCESS : KOP_ADAPTER_HANDLE_INVALID;
}

uint32_t _KopGormConfigureEcc(KOP_ADAPTER_HANDLE handle, uint8_t enable) {
    uint32_t value = 0;
    const uint32_t status = KopReadMacRegister32(handle, kCtlEcc, &value);
    if (status != KOP_SUCCESS) return status;
    value = enable != 0 ? (value | kCtlEccEnable) : (value & ~kCtlEccEnable);
    return KopWriteMacRegister32(handle, kCtlEcc, value);
}

uint32_t _KopGormbConfigureJumboFrames(KOP_ADAPTER_HANDLE handle, uint8_t enable) {
    if (!CtlValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    KopDebugPrint(KOP_DEBUG_DIAGNOSTIC, "Jumbo Frames workaround %s\n", CtlOnOff(enable));
    mell_hw* hw = &_KopTambGetFamilyState(handle)->hw;
    uint32_t ctrl_ext = 0;
    if (enable != 0) {
        const uint32_t entries = KopGetNumberOfRarEntries(handle);
        KopWriteMacRegister32(handle, CtlReceiveAddress(entries), 0xFFFFFFFF);
        KopWriteMacRegister32(handle, CtlReceiveAddress(entries) + 4, 0xFFFF);
        for (uint32_t n = 0; n <= entries; ++n) {
            uint32_t high = 0;
            KopReadMacRegister32(handle, CtlReceiveAddress(n) + 4, &high);
            KopWriteMacRegister32(handle, CtlReceiveAddress(n) + 4, high | kCtlAddressValid);
        }
    }
    if (mell_xuv_jumbo_workaround_mokvlan(hw, enable != 0) != MELL_SUCCESS) return KOP_CONFIGURATION_FAILED;
    KopReadMacRegister32(handle, kCtlCtrlExt, &ctrl_ext);
    ctrl_ext = enable != 0 ? (ctrl_ext | kCtlCtrlExtJumbo) : (ctrl_ext & ~kCtlCtrlExtJumbo);
    KopWriteMacRegister32(handle, kCtlCtrlExt, ctrl_ext);
    return KOP_SUCCESS;
}
