// Adapter module 0: identification of gigabit functions, the MAC id, the open and the release.
#include "tamb_i.h"

#include <cstring>

#include "kop.h"
#include "kopdebug.h"
#include "kopdeviceids.h"
#include "kopgeneric.h"
#include "kopmemory.h"
#include "kopmodules.h"
#include "kopos.h"
#include "mell_api.h"
#include "mell_brindo.h"
#include "mell_mac.h"
#include "mell_mbx.h"
#include "mell_nvm.h"
#include "tamb_eeprom.h"
#include "tamb_flash.h"
#include "tamb_i_caps.h"
#include "tamb_i_phy.h"
#include "tamb_offload.h"
#include "tamb_txrx.h"
#include "tamb_txrx_offload.h"
#include "mell_osdep.h"
#include "mell_phy.h"
#include "mell_phy_ops.h"
#include "mell_rimba.h"

namespace {

// Passed with __LINE__ to the allocation and free calls of this module, so a memory report can
// name the place.
constexpr char kTambFile[] = "adapters/module0/tamb_i";
// Cuts the caller's open flags to bits 7:0 when the device ID is a virtual function's: 0x80000001
// becomes 0x1.
constexpr uint32_t kVfInitFlagsMask = 0xFF;
constexpr uint32_t kMaxDmaBlock = 0x4000;
// The two masks differ by 0x400 alone, the access layer's 2500 Mb/s mark: 0x42F = 0x400 | 0x2F.
// _KopTambApplyLinkSettings recognises 0x42F as a whole, so a change to it here needs the same
// change there.
constexpr uint32_t kCopperAdvertised = 0x2F;
constexpr uint32_t kCopperAdvertised2500 = 0x42F;
// Used both to test a capability mask and as the advertised or forced value itself, so the two
// encodings have to stay the same.
constexpr uint32_t kLinkCap1000Full = 0x20;
constexpr uint32_t kLinkCap100Full = 0x8;
constexpr uint32_t kMediaCopper = 0;
constexpr uint32_t kCtrlExtI2cEnable = 0x2000000;
constexpr uint32_t kSpecialSetupPhyId = 0x01410CD0;
constexpr uint32_t kMediaSelectPhyId = 0x01410C90;
constexpr uint16_t kPhyPowerDown = 0x0800;

// The groups whose open is built: oket (MAC id 1), rimba (3 and 6), tula (7 and 8), parv (11 and
// 13), the brindo family, Yelk (70 and 71), Frusk (72) and the virtual functions (65 and 68).
bool OpenIsBuilt(uint64_t mac_id) {
    return mac_id == 1 || KopTambIsRimba(mac_id) || KopTambIsTula(mac_id) || KopTambIsParv(mac_id) ||
           KopTambIsBrindo(mac_id) || (mac_id >= 70 && mac_id <= 72) || KopTambIsChipsetLan(mac_id) ||
           mac_id == 20 || mac_id == 30 || mac_id == 31 || mac_id == 40 || mac_id == 65 || mac_id == 68;
}

// The power state (bits 1:0 of the power-management control and status register): MAC id 55 must
// already be in D0; MAC ids 57 to 62 and 72 are moved there. Others are not checked.
constexpr uint32_t kOpenPmcsrDword = 51;         // configuration offset 0xCC
// Both constants count 32-bit words, as KopReadPciConfig32 is given a word index here: 51 * 4 =
// 0xCC and 17 * 4 = 0x44.
constexpr uint32_t kOpenPmcsrDwordFrusk = 17;    // configuration offset 0x44, MAC id 72
constexpr uint32_t kOpenPowerStateMask = 0x3;

// Returns success at once for a MAC id that is neither 55 nor movable. For the others the state
// bits must read zero, which is D0; a movable part gets one attempt to go there, and if the state
// still reads nonzero the open ends with the D3 status.
uint32_t CheckPowerState(KOP_ADAPTER_HANDLE handle, uint64_t mac_id) {
    const bool movable = (mac_id >= 57 && mac_id <= 62) || mac_id == 72;
    if (mac_id != 55 && !movable) return KOP_SUCCESS;
    const uint32_t dword = mac_id == 72 ? kOpenPmcsrDwordFrusk : kOpenPmcsrDword;
    uint32_t pmcsr = 0;
    static_cast<void>(KopReadPciConfig32(handle->Location, dword, &pmcsr));
    if ((pmcsr & kOpenPowerStateMask) == 0) return KOP_SUCCESS;
    if (!movable) {
        KopDebugPrint(KOP_DEBUG_INITIALIZATION, "Resources not available - D3 state\n");
        return KOP_PCI_DEVICE_D3_STATE;
    }
    // Only bits 1:0 are cleared and the rest of the word is written back as read: 0x0103 (state 3)
    // goes out as 0x0100. The state is then read again, as the write alone does not show that the
    // device followed.
    static_cast<void>(KopWritePciConfig32(handle->Location, dword, pmcsr & ~kOpenPowerStateMask));
    KopDelayMilliseconds(1);
    static_cast<void>(KopReadPciConfig32(handle->Location, dword, &pmcsr));
    if ((pmcsr & kOpenPowerStateMask) == 0) return KOP_SUCCESS;
    KopDebugPrint(KOP_DEBUG_INITIALIZATION, "Couldn't move the device to D0, resource is unavailable\n");
    return KOP_PCI_DEVICE_D3_STATE;
}

// The roles argument is a mask and one matching bit is enough. A device ID that is missing from
// the table, or that belongs to another module, has none of the roles.
bool HasRole(uint16_t device_id, uint32_t roles) {
    const KOP_DEVICE_ID_ROW* row = KopFindDeviceIdRow(KOP_MAKER_VENDOR_ID, device_id);
    return row != nullptr && row->Module == 0 && (row->TambRoles & roles) != 0;
}

// An ID without an entry in the table comes back unchanged, so the result can be used without a
// check.
uint16_t SubstituteDeviceId(uint16_t device_id) {
    for (const auto& pair : KOP_TAMB_SUBSTITUTES) {
        if (pair.DeviceId == device_id) return pair.Substitute;
    }
    return device_id;
}

// A zero window means nothing is mapped. Clearing it after the unmap lets a second call do
// nothing, which matters because both the mapping step and FreeResources may drop the same window.
void Unmap(uint64_t* window, uint64_t physical, uint32_t size) {
    if (*window == 0) return;
    KopUnmapAddress(reinterpret_cast<void*>(*window), physical, size);
    *window = 0;
}

// Everything the open made, given back; every step skips what is absent. The release ends with it,
// and so does every failing open, as the device core frees the handle of a failed open without
// calling the family's release.
void FreeResources(KOP_ADAPTER_HANDLE handle) {
    KopTambFamilyState* state = _KopTambGetFamilyState(handle);
    KopDebugPrint(KOP_DEBUG_RELEASE, "Freeing tx/rx resources\n");
    // Noted before the records are freed, since the message near the end is about what was there
    // on entry.
    const bool had_sa_table = handle->IpsecSaTable.Entries != nullptr;
    _KopFreeConfigurationRecords(handle);
    if (state != nullptr) {
        // The queue record arrays are freed after the transmit and receive resources, while
        // FamilyState still leads from the handle to the state and its queues. The pointers are
        // then cleared so that no later step finds freed records.
        static_cast<void>(_KopTambFreeTransmitResources(handle));
        static_cast<void>(_KopTambFreeReceiveResources(handle));
        KopFreeMemory(state->tx_queues, kTambFile, __LINE__);
        KopFreeMemory(state->rx_queues, kTambFile, __LINE__);
        state->tx_queues = nullptr;
        state->rx_queues = nullptr;
    }
    KopDebugPrint(KOP_DEBUG_RELEASE, "Unmapping registerset and flash\n");
    Unmap(&handle->RegisterWindow, handle->RegisterWindowPhysical, KOP_TAMB_REGISTER_WINDOW_SIZE);
    Unmap(&handle->MsixTable, handle->MsixTablePhysical, KOP_TAMB_MSIX_WINDOW_SIZE);
    KOP_FLASH_INFORMATION& flash = handle->FlashInformation;
    if (flash.FlashWindow != nullptr) {
        // The chipset-LAN parts give back a fixed 160 bytes and the others FlashSize, so FlashSize
        // must still hold the mapped size when this runs.
        const uint32_t size = KopTambIsChipsetLan(handle->MacType) ? 160 : flash.FlashSize;
        KopUnmapAddress(flash.FlashWindow, flash.FlashWindowPhysical, size);
        flash.FlashWindow = nullptr;
    }
    // Detached from the handle before the memory goes, so a lookup through the handle cannot
    // return the freed state; the local pointer serves the last two frees.
    handle->FamilyState = nullptr;
    if (state != nullptr) {
        KopFreeMemory(state->saved_ctrl_ext, kTambFile, __LINE__);
        KopFreeMemory(state, kTambFile, __LINE__);
    }
    if (had_sa_table) KopDebugPrint(KOP_DEBUG_RELEASE, "Freed up IpSec SA Info structures.\n");
    KOP_CONFIG_REGISTER_WINDOW& csr = handle->ConfigRegisterWindow;
    // A nonzero AddressIndex marks a CSR window that was set up and so has a lock to undo.
    // Resetting the whole record brings the index back to zero, and a repeated call skips this
    // step.
    if (csr.AddressIndex != 0) {
        KopUninitializeSpinLock(&csr.Lock);
        csr = KOP_CONFIG_REGISTER_WINDOW{};
    }
}

// The exit for every failure after the family state is attached to the handle. It hands the status
// back unchanged, so a caller can clean up and return in one statement.
uint32_t OpenFail(KOP_ADAPTER_HANDLE handle, uint32_t status) {
    FreeResources(handle);
    return status;
}

bool BaseDriverMode(uint32_t flags) {
    // The OS-completion flag that 0x4000 needs is never set on this platform.
    return (flags & KOP_TAMB_INIT_FORCE_BASE_DRIVER) != 0;
}

// Unless base-driver mode is asked, an access bit or a missing window moves the open to the CSR
// window or, failing that, to port I/O. False when neither works.
bool SettleAccessMode(KOP_ADAPTER_HANDLE handle, uint32_t* flags) {
    // On success *flags holds the mode that works and the caller must use it from then on; on
    // failure *flags is left as it was. A window that is mapped, with no access bit asked, needs
    // no probing and keeps the flags too.
    if (BaseDriverMode(*flags)) return true;
    if ((*flags & KOP_TAMB_INIT_ACCESS_MASK) == 0 && handle->RegisterWindow != 0) return true;
    KopDebugPrint(KOP_DEBUG_INITIALIZATION,
                  "Device could not get mapped memory address or access CSR via PCI I/O or Port I/O was forced\n");
    // The asked access bits are replaced, not added to, so the CSR window is tried first whichever
    // of them the caller set. The function table is installed for the trial mode before the probe
    // runs.
    uint32_t csr = (*flags & ~KOP_TAMB_INIT_ACCESS_MASK) | KOP_TAMB_INIT_CSR_WINDOW;
    _KopTambInitAdapterFunctions(handle, csr);
    if (KopIsPciCsrSupported(handle)) {
        *flags = csr;
        return true;
    }
    uint32_t port_io = (*flags & ~KOP_TAMB_INIT_ACCESS_MASK) | KOP_TAMB_INIT_PORT_IO;
    _KopTambInitAdapterFunctions(handle, port_io);
    // The order matters: the register test touches the ports, so it comes last, after the platform
    // offers port I/O, the base is nonzero and the eight ports from it are not reserved by someone
    // else.
    if (!KopIsPortIoAvailable() || handle->IoBase == 0 || KopIsIoPortRangeReserved(handle->IoBase, 8) ||
        _KopTambTestRegisterPortIoAccess(handle) != KOP_SUCCESS) {
        return false;
    }
    *flags = port_io;
    return true;
}

// The PHY slots the module puts in place of the group's (open without 0x80000000).
void SetupPhyOverrides(mell_hw* hw) {
    // The PHY id is read first, while the group's own slots are still in place; the replacements
    // follow. The rest depends on whether SGMII is active and on the MAC type, and the slots not
    // named here keep what the group installed.
    static_cast<void>(mell_get_phy_id(hw));
    hw->phy.ops.read_i2c_byte = mell_read_i2c_byte_generic;
    hw->phy.ops.write_i2c_byte = mell_write_i2c_byte_generic;
    // The per-port PHY semaphore lives in the software/firmware sync register: a group without one
    // (tula) keeps its own PHY acquire and release, else every PHY access would fail.
    if (hw->mac.ops.acquire_swfw_sync != nullptr) {
        hw->phy.ops.acquire = mell_acquire_phy_base;
        hw->phy.ops.release = mell_release_phy_base;
    }
    hw->phy.ops.sw_reset = mell_phy_sw_reset_generic;
    uint32_t ctrl_ext = mell_read_reg(hw, MELL_CTRL_EXT);
    const bool sgmii = mell_sgmii_active_brindo(hw);
    hw->phy.ops.hw_reset = sgmii ? mell_phy_hw_reset_sgmii_brindo : mell_phy_hw_reset_generic;
    // One read, one changed bit, one write: bit 25 is set for SGMII and cleared otherwise, so a
    // value left from earlier use does not survive, and the other bits stay as read.
    ctrl_ext = sgmii ? (ctrl_ext | kCtrlExtI2cEnable) : (ctrl_ext & ~kCtrlExtI2cEnable);
    mell_write_reg(hw, MELL_CTRL_EXT, ctrl_ext);
    // SGMII without MDIO needs its own register access. The return keeps the switch below from
    // replacing these two slots; SGMII over MDIO goes on into the switch like a plain copper port.
    if (sgmii && !mell_sgmii_uses_mdio_brindo(hw)) {
        hw->phy.ops.read_reg = mell_read_phy_reg_sgmii_brindo;
        hw->phy.ops.write_reg = mell_write_phy_reg_sgmii_brindo;
        return;
    }
    switch (hw->mac.type) {
        case mell_hespa:
        case mell_pondo:
        case mell_ploda:
            hw->phy.ops.read_reg = mell_read_phy_reg_hespa;
            hw->phy.ops.write_reg = mell_write_phy_reg_hespa;
            break;
        case mell_rimba:
            // No MDI control register: the PHY is reached only through the pins.
            hw->phy.ops.read_reg = mell_read_phy_reg_rimba;
            hw->phy.ops.write_reg = mell_write_phy_reg_rimba;
            break;
        case mell_yelk:
        case mell_tebb:
            hw->phy.ops.read_reg = mell_read_phy_reg_pemq;
            hw->phy.ops.write_reg = mell_write_phy_reg_pemq;
            break;
        // Every MAC type without a case lands here, so a new type that needs another access method
        // must get its own case.
        default:
            hw->phy.ops.read_reg = mell_read_phy_reg_rux;
            hw->phy.ops.write_reg = mell_write_phy_reg_rux;
            break;
    }
}

// The installer of a newer group by MAC id.
void InstallNewerGroup(mell_hw* hw, uint64_t mac_id) {
    // The last branch takes any id other than 70 to 72, so it is the callers that must keep the
    // older ids out before they call.
    if (mac_id == 70 || mac_id == 71) {
        mell_init_function_pointers_yelk(hw);
    } else if (mac_id == 72) {
        mell_init_function_pointers_frusk(hw);
    } else {
        mell_init_function_pointers_brindo(hw);
    }
}

// The controller with the mPHY and a media-selecting PHY: the PHY's mode decides the media; one
// mode is refused.
uint32_t ApplyMphyPortMode(KOP_ADAPTER_HANDLE handle, mell_hw* hw) {
    // The mode is bits 9:7 of the value read with arguments 2 and 16. 0x0080 gives mode 1 and is
    // refused, 0x0100 gives mode 2 and tests bit 0x8000 of register 5, 0x0180 gives mode 3 and
    // tests bit 0x400 of register 17. Other modes, and other PHYs, keep the media type they have.
    // It compares the PHY id, so the shared code must have been set up before.
    if (hw->phy.id != kMediaSelectPhyId) return KOP_SUCCESS;
    uint16_t value = 0;
    static_cast<void>(_KopTambReadPhyRegister16Ex(handle, 2, 16, &value));
    const uint32_t mode = (value >> 7) & 0x7;
    if (mode == 1) return KOP_CURRENT_PHY_MODE_NOT_SUPPORTED;
    if (mode == 2 || mode == 3) {
        const uint32_t reg = mode == 3 ? 17 : 5;
        const uint16_t fibre_bit = mode == 3 ? 0x400 : 0x8000;
        uint16_t port = 0;
        static_cast<void>(_KopTambReadPhyRegister16Ex(handle, 1, reg, &port));
        hw->phy.media_type = (port & fibre_bit) != 0 ? mell_media_type_fiber : mell_media_type_copper;
    }
    return KOP_SUCCESS;
}

// The special device's set-up: the MAC and, for transmit and receive, the PHY without a semaphore.
void InitializeSpecialSharedCode(KOP_ADAPTER_HANDLE handle, mell_hw* hw, uint32_t flags) {
    // The function tables are set first and the parameter steps then run one by one, which leaves
    // room to stop early: an open without transmit and receive returns before any PHY slot is
    // touched.
    static_cast<void>(mell_setup_init_funcs(hw, false));
    static_cast<void>(mell_init_mac_params(hw));
    if ((flags & KOP_TAMB_INIT_EEPROM) != 0) _KopTambResetNvmParameters(handle);
    if ((flags & KOP_TAMB_INIT_TXRX) == 0) return;
    static_cast<void>(mell_init_phy_params(hw));
    // Slots that take no semaphore: an empty acquire slot would make the M88 accesses do nothing.
    hw->phy.ops.acquire = mell_null_ops_generic;
    hw->phy.ops.release = mell_null_phy_generic;
    // The id can be read only after the semaphore slots are replaced, and the polarity slot below
    // depends on the id just read.
    static_cast<void>(mell_get_phy_id(hw));
    if (hw->phy.id == kSpecialSetupPhyId) hw->phy.ops.check_polarity = mell_check_polarity_m88;
}

// Brings the shared code up on the family state; its results are not checked here.
void InitializeSharedCode(KOP_ADAPTER_HANDLE handle, mell_hw* hw, uint32_t flags) {
    // Takes one of four ways: the special device, an open without transmit and receive, a transmit
    // and receive open through the CSR window from MAC id 66 on, and the rest, where the shared
    // code does the whole set-up in one call. The handle's MAC id and the register bases in hw
    // must be in place before.
    const uint64_t mac_id = handle->MacType;
    if (HasRole(handle->Ids.DeviceId, KOP_TAMB_ROLE_SPECIAL_SETUP)) {
        InitializeSpecialSharedCode(handle, hw, flags);
        return;
    }
    // Set before any set-up call below, so the flag is already in force if one of them comes to
    // reset the PHY.
    if ((flags & KOP_TAMB_INIT_UNLOAD_DRIVER) == 0) {
        KopDebugPrint(KOP_DEBUG_INITIALIZATION, "Disabling phy reset due to no unload driver init flag\n");
        hw->phy.reset_disable = 1;
    }
    // Without a mapped window the set-up stops before the group's installer: through the CSR window
    // (or the base driver) the newer groups' tables are filled here.
    const bool indirect = (flags & (KOP_TAMB_INIT_CSR_WINDOW | KOP_TAMB_INIT_FORCE_BASE_DRIVER)) != 0;
    // This way sets only the function tables and the MAC parameters, then the module's own PHY
    // slots. The NVM parameters are reset just for an open that asks for the EEPROM.
    if ((flags & KOP_TAMB_INIT_TXRX) == 0) {
        static_cast<void>(mell_setup_init_funcs(hw, false));
        // MAC id 65 is a virtual function and is left out on purpose by the test: 64 passes, 65
        // does not, 66 and up do. The tables must be filled before mell_init_mac_params below,
        // which works on them.
        if (indirect && (mac_id == 64 || mac_id > 65)) {
            mell_init_mac_ops_generic(hw);
            mell_init_phy_ops_generic(hw);
            mell_init_nvm_ops_generic(hw);
            InstallNewerGroup(hw, mac_id);
        }
        static_cast<void>(mell_init_mac_params(hw));
        if ((flags & KOP_TAMB_INIT_EEPROM) != 0) _KopTambResetNvmParameters(handle);
        // Chipset-LAN parts keep their group's PHY slots; they get just the acquire and release
        // pair at the end of this function.
        if (!KopTambIsChipsetLan(mac_id)) SetupPhyOverrides(hw);
    } else if ((flags & KOP_TAMB_INIT_CSR_WINDOW) != 0 && mac_id >= 66) {
        // The generic fillers go first, then the group's installer: the other way round they would
        // put null operations back into the slots the installer filled.
        static_cast<void>(mell_setup_init_funcs(hw, true));
        mell_init_mac_ops_generic(hw);
        mell_init_phy_ops_generic(hw);
        mell_init_nvm_ops_generic(hw);
        mell_init_mbx_ops_generic(hw);
        InstallNewerGroup(hw, mac_id);
        // The parameter steps run only now, after the installer, so that they work on the group's
        // final tables.
        static_cast<void>(mell_init_mac_params(hw));
        static_cast<void>(mell_init_nvm_params(hw));
        static_cast<void>(mell_init_phy_params(hw));
        static_cast<void>(mell_init_mbx_params(hw));
    } else {
        static_cast<void>(mell_setup_init_funcs(hw, true));
    }
    // Done last, for whichever way was taken above, so that no installer can put another acquire
    // and release pair over it. The special device returned earlier and keeps its slots without a
    // semaphore.
    if (KopTambIsChipsetLan(mac_id)) {
        hw->phy.ops.acquire = mell_acquire_swflag_mokvlan_pyx;
        hw->phy.ops.release = mell_release_swflag_mokvlan_pyx;
    }
}

// Queue counts by MAC id (transmit, receive).
void SetQueueCounts(KOP_ADAPTER_HANDLE handle, KopTambFamilyState* state) {
    // Both counts start at 1, so an id without a branch, such as 1, 65 or 68, gets one queue each
    // way, and neither count is ever 0. The open sizes its queue arrays from the result.
    const uint64_t id = handle->MacType;
    const bool one_queue = HasRole(handle->Ids.DeviceId, KOP_TAMB_ROLE_ONE_QUEUE);
    uint32_t tx = 1;
    uint32_t rx = 1;
    // In this range transmit and receive are settled apart: id 31 gets 2 and 2, id 30 gets 2 and
    // 1, and a device with the one-queue role gets 1 and 1 whatever its id.
    if (id >= 20 && id <= 62 && id != 50 && id != 51) {
        tx = one_queue ? 1 : 2;
        const bool two_rx = id == 31 || (id >= 52 && id <= 55) || (id >= 57 && id <= 62);
        rx = two_rx && !one_queue ? 2 : 1;
    } else if (id == 50 || id == 51) {
        // The first chipset-LAN generations take a second queue pair when the PHY reports it.
        uint16_t value = 0;
        // The PHY is asked only on a transmit and receive open with a fitting PHY type, so
        // InitFlags and the shared code must be set before. The address packs 776 above a five-bit
        // register number: 776 * 32 + 19 = 0x6113. A failed read or any other value leaves one
        // queue pair.
        if ((handle->InitFlags & KOP_TAMB_INIT_TXRX) != 0 && state->hw.phy.type != mell_phy_pov &&
            mell_read_phy_reg(&state->hw, (776u << 5) | 19, &value) == MELL_SUCCESS && (value == 0x3C7 || value == 0x1FF)) {
            tx = rx = 2;
        }
    } else if (id == 66 || id == 67 || id == 69) {
        tx = rx = 8;
    } else if (id == 63 || id == 70 || id == 72) {
        tx = rx = 4;
    } else if (id == 64) {
        tx = rx = 16;
    } else if (id == 71) {
        tx = rx = 2;
    }
    state->tx_queue_count = tx;
    state->rx_queue_count = rx;
}

// The settings are built in the handle and copied to the shared code from there, so both sides
// start out with the same values.
void SetDefaultLinkSettings(KOP_ADAPTER_HANDLE handle, mell_hw* hw) {
    KOP_LINK_SETTINGS& settings = handle->LinkSettings;
    _KopTambGetDefaultLinkSettings(handle, &settings);
    _KopTambApplyLinkSettings(&settings, hw);
}

}  // namespace

// Maps the register window of the first memory BAR; a window that fails to map, or whose STATUS
// reads all ones, counts as absent. Then the I/O BAR and, on MAC id 31 and above 62, the MSI-X table.
void _KopTambMapRegisters(KOP_ADAPTER_HANDLE handle, const KOP_DEVICE* device) {
    const uint64_t physical = KopGetBarAddress(device, 0, KOP_BAR_KIND_MEMORY);
    handle->RegisterWindowPhysical = physical;
    // A window that the handle already has is kept and only tested again below.
    if (physical != 0 && handle->RegisterWindow == 0) {
        void* mapped = nullptr;
        if (KopMmapAddress(&mapped, physical, KOP_TAMB_REGISTER_WINDOW_SIZE) == KOP_SUCCESS) {
            handle->RegisterWindow = reinterpret_cast<uint64_t>(mapped);
        }
    }
    // A mapping that succeeds is not enough: the registers must also answer. On failure both the
    // window and its physical address go to zero, and the zero window is what makes
    // SettleAccessMode look for another way in.
    if (handle->RegisterWindow == 0 || _KopTambTestRegisterAccess(handle) != KOP_SUCCESS) {
        Unmap(&handle->RegisterWindow, physical, KOP_TAMB_REGISTER_WINDOW_SIZE);
        handle->RegisterWindowPhysical = 0;
    }
    // Read whether or not the memory window works, because port I/O is the last way left to
    // SettleAccessMode.
    KopGetIoBaseAddress(handle, device, &handle->IoBase);
    // The MSI-X table of the parts that have one: the third memory BAR, or the second on a part
    // without a flash BAR.
    const uint64_t mac_id = handle->MacType;
    // Lets through id 31 and the ids from 63 on; id 62, for example, returns here.
    if (mac_id != 31 && mac_id <= 62) return;
    uint64_t msix = KopGetBarAddress(device, 2, KOP_BAR_KIND_MEMORY);
    if (msix == 0) msix = KopGetBarAddress(device, 1, KOP_BAR_KIND_MEMORY);
    if (msix == 0 || handle->MsixTable != 0) return;
    void* mapped = nullptr;
    // A failed mapping is not reported: MsixTable stays 0, which stands for no table, and the open
    // goes on.
    if (KopMmapAddress(&mapped, msix, KOP_TAMB_MSIX_WINDOW_SIZE) == KOP_SUCCESS) {
        handle->MsixTable = reinterpret_cast<uint64_t>(mapped);
        handle->MsixTablePhysical = msix;
    }
}


// ---- identification ----

// The device IDs the gigabit shared code gives a MAC type.
constexpr auto kTambTypedDeviceIds =
    KopSortedDeviceIds<[](const KOP_DEVICE_ID_ROW& row) { return row.Module == 0 && row.MellMacType != 0; }>();

// Without a record of the caller's, a device ID the shared code does not type is answered from the
// header alone: no record is made for another family's function.
uint64_t _KopTambGetMacIdFromPci(const uint8_t* header, mell_hw* hw) {
    // Returns the MAC id, or 0 when the function is not one of this module's. With a record from
    // the caller the IDs and the MAC type stay in it afterwards, which is how the open fills its
    // family state; without one a temporary record is used and freed.
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering _KopTambGetMacIdFromPci\n");
    mell_hw* record = hw;
    if (record == nullptr) {
        // The lookup uses the substitute ID, as the typing below does, so a device known only
        // through its substitute is not turned away.
        if (!KopHasDeviceId(kTambTypedDeviceIds, SubstituteDeviceId(_KopHeaderDeviceId(header)))) return 0;
        record = static_cast<mell_hw*>(KopAllocateMemory(sizeof(mell_hw), kTambFile, __LINE__));
        if (record == nullptr) {
            KopDebugPrint(KOP_DEBUG_MEMORY, "Failed to allocate memory\n");
            return 0;
        }
        // Only the ID fields are filled in below, so the rest must not hold leftover memory when
        // the shared code types the record.
        std::memset(static_cast<void*>(record), 0, sizeof(*record));
    }
    record->device_id = _KopHeaderDeviceId(header);
    record->subsystem_vendor_id = _KopHeaderSubsystemVendorId(header);
    record->subsystem_device_id = _KopHeaderSubsystemId(header);
    record->vendor_id = _KopHeaderVendorId(header);
    record->revision_id = _KopHeaderRevisionId(header);
    // The record ends up with the substitute ID, so the shared code sees that one, while
    // handle->Ids keeps the real ID for the role lookups.
    record->device_id = SubstituteDeviceId(record->device_id);
    static_cast<void>(mell_set_mac_type(record));
    const uint64_t mac_id = KopTambMacIdFromType(record->mac.type);
    // The caller's record is left alone; only the one allocated here is freed, after the MAC type
    // has been taken out of it.
    if (record != hw) KopFreeMemory(record, kTambFile, __LINE__);
    return mac_id;
}

bool _KopTambIsDeviceSupported(const uint8_t* header) {
    // Device IDs mean something only within one vendor, so the vendor is compared before the
    // device is looked up.
    if (header == nullptr || _KopHeaderVendorId(header) != KOP_MAKER_VENDOR_ID) return false;
    return _KopTambGetMacIdFromPci(header) != 0;
}

// Looks at the device ID alone, so the caller must already know that the vendor is the right one.
// KopTambHasRole checks the vendor and a null handle as well.
bool _KopTambIsVirtualFunctionDeviceId(uint16_t device_id) { return HasRole(device_id, KOP_TAMB_ROLE_VF); }

bool KopTambHasRole(KOP_ADAPTER_HANDLE handle, uint32_t roles) {
    return handle != nullptr && handle->Ids.VendorId == KOP_MAKER_VENDOR_ID && HasRole(handle->Ids.DeviceId, roles);
}

// Writes the handle's IDs into an empty header image, so an open is typed by the same code as a
// device found by its header. MacType is written even on failure, where it becomes 0.
bool _KopTambSetMacIdFromHandle(KOP_ADAPTER_HANDLE handle) {
    KopTambFamilyState* state = _KopTambGetFamilyState(handle);
    if (state == nullptr) return false;
    uint8_t header[KOP_PCI_HEADER_IMAGE_SIZE] = {};
    _KopPlaceIdsInHeader(&handle->Ids, header);
    handle->MacType = static_cast<KOP_MAC_TYPE>(_KopTambGetMacIdFromPci(header, &state->hw));
    return handle->MacType != 0;
}

// ---- link settings ----

void _KopTambGetDefaultLinkSettings(KOP_ADAPTER_HANDLE handle, KOP_LINK_SETTINGS* settings) {
    *settings = KOP_LINK_SETTINGS{};
    settings->Size = KOP_LINK_SETTINGS_SIZE;
    settings->AutoNegEnabled = 1;
    settings->AutoNegAdvertisedFlowControl = 0;
    settings->LoopbackMode = KOP_LINK_SETTINGS_ANY;
    settings->FamilyFlag = 0;
    // Media other than copper get one speed, both advertised and forced: 0x20 when the
    // capabilities have that bit, else 0x8. As capabilities starts at 0, nothing reported also
    // gives 0x8. Copper advertises a full mask and forces nothing.
    if (KopGetMediaType(handle) != kMediaCopper) {
        uint32_t capabilities = 0;
        static_cast<void>(KopGetLinkCapabilities(handle, &capabilities));
        const uint32_t speed = (capabilities & kLinkCap1000Full) != 0 ? kLinkCap1000Full : kLinkCap100Full;
        settings->AutoNegAdvertisedSpeedDuplex = speed;
        settings->ForcedSpeedDuplex = speed;
    } else {
        settings->AutoNegAdvertisedSpeedDuplex = handle->MacType == 72 ? kCopperAdvertised2500 : kCopperAdvertised;
        settings->ForcedSpeedDuplex = KOP_LINK_SETTINGS_ANY;
    }
}

// The access layer marks 2500 Mb/s with 0x400, the shared code with 0x80: only the two complete
// masks are translated.
void _KopTambApplyLinkSettings(const KOP_LINK_SETTINGS* settings, mell_hw* hw) {
    // The 2500 mark moves from 0x400 to 0x80 and the rest stays: 0x42F becomes 0x2F | 0x80 = 0xAF,
    // and 0x40F becomes 0x8F. Any other mask goes over as it is, cut to 16 bits.
    hw->mac.autoneg = settings->AutoNegEnabled;
    hw->fc.current_mode = settings->AutoNegAdvertisedFlowControl;
    uint32_t advertised = settings->AutoNegAdvertisedSpeedDuplex;
    if (advertised == 0x42F) advertised = 0xAF;
    if (advertised == 0x40F) advertised = 0x8F;
    hw->phy.autoneg_advertised = static_cast<uint16_t>(advertised);
    hw->phy.autoneg_wait_to_complete = settings->FamilyFlag;
    _KopTambSetForcedSpeed(hw, settings);
}

// The way back from _KopTambApplyLinkSettings: 0xAF is reported as 0x42F and 0x8F as 0x40F, so the
// two pairs must be changed together. Size and LoopbackMode are not written, so the caller's
// values remain.
void _KopTambGetLinkSettingsFromHw(const mell_hw* hw, KOP_LINK_SETTINGS* settings) {
    settings->AutoNegEnabled = hw->mac.autoneg;
    settings->AutoNegAdvertisedFlowControl = hw->fc.current_mode;
    uint32_t advertised = hw->phy.autoneg_advertised;
    if (advertised == 0xAF) advertised = 0x42F;
    if (advertised == 0x8F) advertised = 0x40F;
    settings->AutoNegAdvertisedSpeedDuplex = advertised;
    settings->FamilyFlag = hw->phy.autoneg_wait_to_complete;
    _KopTambGetForcedSpeed(hw, settings);
}

void _KopTambGetForcedSpeed(const mell_hw* hw, KOP_LINK_SETTINGS* settings) {
    settings->ForcedSpeedDuplex = hw->mac.forced_speed_duplex;
}

void _KopTambSetForcedSpeed(mell_hw* hw, const KOP_LINK_SETTINGS* settings) {
    // The shared code keeps the forced mode in eight bits, so just the low byte goes over: 0x20
    // stays 0x20.
    hw->mac.forced_speed_duplex = static_cast<uint8_t>(settings->ForcedSpeedDuplex);
}

uint32_t _KopTambSetBusInfo(KOP_ADAPTER_HANDLE handle) {
    KopTambFamilyState* state = _KopTambGetFamilyState(handle);
    if (state == nullptr) return KOP_SUCCESS;
    static_cast<void>(mell_get_bus_info(&state->hw));
    // Replaces the function number that mell_get_bus_info set, so it must come after that call.
    // The number is bits 15:13 of the packed location: 0x6000 >> 13 gives function 3.
    if (handle->MacType <= 62) state->hw.bus.func = static_cast<uint16_t>((handle->Location.Packed >> 13) & 0x7);
    return KOP_SUCCESS;
}

// ---- Wiresec defaults ----

namespace {

// The key both Wiresec directions start with: the setting TAMB_WIRESEC_DEFAULT_KEY (32 hex digits)
// when it is set and well formed, else a key drawn for this adapter from the library's random
// source. Neither is ever logged.
constexpr char kWiresecKeySetting[] = "TAMB_WIRESEC_DEFAULT_KEY";
constexpr size_t kWiresecKeyBytes = 16;

// Takes both letter cases; -1 stands for any character that is not a hex digit.
int WiresecHexNibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Each pair of digits makes one byte, the high half first: "3A" gives 3, then 3 << 4 | 10 = 0x3A.
// The text is gathered in a local copy, so key is untouched when false is returned.
bool ParseWiresecKey(const char* text, uint8_t* key) {
    uint8_t parsed[kWiresecKeyBytes] = {};
    for (size_t i = 0; i < 2 * kWiresecKeyBytes; ++i) {
        // The end of a short text counts as a bad digit and stops the loop there, so nothing
        // behind the terminator is read.
        const int value = text[i] == '\0' ? -1 : WiresecHexNibble(text[i]);
        if (value < 0) return false;
        parsed[i / 2] = static_cast<uint8_t>(parsed[i / 2] << 4 | value);
    }
    // The text must end right after 32 digits; a longer one is refused, not cut.
    if (text[2 * kWiresecKeyBytes] != '\0') return false;
    std::memcpy(key, parsed, kWiresecKeyBytes);
    return true;
}

void WiresecDefaultKey(uint8_t* key) {
    const char* text = _KopOsSpecGetSetting(kWiresecKeySetting);
    if (text != nullptr && ParseWiresecKey(text, key)) return;
    // Only a setting that is present but malformed is reported, by its name and without its text.
    // An absent setting leads to the random key silently.
    if (text != nullptr) {
        KopDebugPrint(KOP_DEBUG_DIAGNOSTIC, "%s is not 32 hex digits: a random key is used\n", kWiresecKeySetting);
    }
    // One draw for each byte, of which bits 15:8 are used.
    for (size_t i = 0; i < kWiresecKeyBytes; ++i) key[i] = static_cast<uint8_t>(KopGetRandom() >> 8);
}

}  // namespace

uint32_t _KopTambSetWiresecDefaults(KOP_ADAPTER_HANDLE handle) {
    KOP_WIRESEC_CONFIGURATION& wiresec = handle->WiresecConfiguration;
    // Clears whatever was configured before, so the fields not set below are at their initial
    // values.
    wiresec = KOP_WIRESEC_CONFIGURATION{};
    wiresec.TransmitMode = 2;
    wiresec.ReceiveMode = 2;
    wiresec.TransmitFlag = 1;
    wiresec.ReceiveFlag2 = 1;
    wiresec.TransmitControl = 0xFFFFFF;
    wiresec.TransmitAssociation = 1;
    wiresec.PacketNumberStart = 1;
    wiresec.ReceiveAssociationValid = 1;
    // The key functions write exactly 16 bytes through a bare pointer, so a key field of another
    // size has to stop the build.
    static_assert(sizeof(wiresec.TransmitKey) == kWiresecKeyBytes && sizeof(wiresec.ReceiveKey) == kWiresecKeyBytes);
    WiresecDefaultKey(wiresec.TransmitKey);
    // Copied instead of asking WiresecDefaultKey again: without the setting a second call would
    // draw another key and the two directions would no longer match.
    std::memcpy(wiresec.ReceiveKey, wiresec.TransmitKey, kWiresecKeyBytes);
    KopReadAdapterMacAddress(handle, wiresec.SecureChannelAddress);
    return KOP_SUCCESS;
}

// ---- open ----

uint32_t _KopTambInitializeAdapter(KOP_DEVICE_LOCATION /*location*/, KOP_DEVICE* device, KOP_ADAPTER_HANDLE* handle_out,
                                   uint32_t init_flags) {
    // The steps depend on each other: the state is attached, the MAC id found, the power state
    // settled, the registers mapped and the access mode chosen before the shared code runs; the
    // flash and the queues follow. An open without transmit and receive ends there, while the
    // other goes on to the packet buffer and the offloads. Failures up to the state's allocation
    // return directly, as nothing has been made yet; later ones go through OpenFail.
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION | KOP_DEBUG_INITIALIZATION, "Entering _KopTambInitializeAdapter\n");
    if (device == nullptr || handle_out == nullptr) return KOP_INVALID_PARAMETER;
    KopDebugPrint(KOP_DEBUG_INITIALIZATION, "  DeviceInfo      = 0x%p\n", static_cast<void*>(device));
    KopDebugPrint(KOP_DEBUG_INITIALIZATION, "  Handle          = 0x%p\n", static_cast<void*>(*handle_out));
    KopDebugPrint(KOP_DEBUG_INITIALIZATION, "  InitFlags       = 0x%08X\n", init_flags);
    uint32_t flags = init_flags;
    // Done before the access bits are checked, so for a virtual function that check sees the
    // reduced flags.
    if (_KopTambIsVirtualFunctionDeviceId(device->DeviceId)) flags &= kVfInitFlagsMask;
    KOP_ADAPTER_HANDLE handle = KopGetAdapterStructure(*handle_out);
    if (handle == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    // The access bits exclude each other, so a request with all of them set is refused.
    if ((flags & KOP_TAMB_INIT_ACCESS_MASK) == KOP_TAMB_INIT_ACCESS_MASK) return KOP_INVALID_PARAMETER;

    auto* state = static_cast<KopTambFamilyState*>(KopAllocateMemory(sizeof(KopTambFamilyState), kTambFile, __LINE__));
    if (state == nullptr) {
        KopDebugPrint(KOP_DEBUG_INITIALIZATION, "Failed to allocate memory for adapter interface\n");
        return KOP_RESOURCE_ALLOCATION_FAILED;
    }
    // The zeroes are what lets FreeResources run after a failure at any later step: a queue array
    // or saved register that was never made is a null pointer.
    std::memset(static_cast<void*>(state), 0, sizeof(*state));
    // Must come before the identification, which reaches the shared code's record through the
    // handle.
    handle->FamilyState = state;
    if (!_KopTambSetMacIdFromHandle(handle)) {
        KopDebugPrint(KOP_DEBUG_INITIALIZATION, "Device appears to not be a supported 1gb device\n");
        return OpenFail(handle, KOP_ADAPTER_INITIALIZATION_FAILED);
    }
    const uint64_t mac_id = handle->MacType;
    // Identification knows more controllers than the open does, so a recognised part outside the
    // built groups gets a status of its own.
    if (!OpenIsBuilt(mac_id)) return OpenFail(handle, KOP_NOT_IMPLEMENTED);
    // Comes before the mapping because a PCI function in D3 does not answer memory accesses, and
    // the register test there would fail.
    if (const uint32_t power = CheckPowerState(handle, mac_id); power != KOP_SUCCESS) return OpenFail(handle, power);

    // Comes before the mapping as well, whose register test already needs the device to answer.
    // The last argument is 1 only from MAC id 6 on and where the platform has port I/O.
    if ((flags & KOP_TAMB_INIT_PCI_COMMAND) != 0) {
        KopDebugPrint(KOP_DEBUG_INITIALIZATION, "Setting up command register through PCI\n");
        KopUpdatePciCommandRegister(&handle->Location, KopIsPortIoAvailable() && mac_id >= 6 ? 1 : 0);
    }
    _KopTambMapRegisters(handle, device);
    if (!SettleAccessMode(handle, &flags)) return OpenFail(handle, KOP_ADAPTER_INITIALIZATION_FAILED);
    // Stored after SettleAccessMode, which may have changed the access bits; the function table is
    // then installed from the settled flags.
    handle->InitFlags = flags;
    KopDebugPrint(KOP_DEBUG_INITIALIZATION, "Setting up default function mappings ...\n");
    _KopTambInitAdapterFunctions(handle, flags);
    static_cast<void>(_KopTambStoreFlashAddress(handle, device));
    // The OTP geometry of the parts that have one (the others' slot is empty: nothing to detect).
    static_cast<void>(KopDetectOtp(handle));
    std::memset(state->statistics, 0, sizeof(state->statistics));

    mell_hw* hw = &state->hw;
    // The shared code reaches the device through these fields, so they are set before
    // InitializeSharedCode. The register base is null when the open runs without a mapped window.
    hw->adapter = handle;
    hw->register_base = reinterpret_cast<uint8_t*>(handle->RegisterWindow);
    hw->io_base = handle->IoBase;
    std::memset(hw->mac.addr, 0, sizeof(hw->mac.addr));
    hw->mac.autoneg_failed = 0;

    handle->Stopped = 1;
    // Transmit and receive brings the flash set-up with it. InitFlags is stored again because
    // SetQueueCounts and the release read the flags from the handle.
    if ((flags & KOP_TAMB_INIT_TXRX) != 0) flags |= KOP_TAMB_INIT_FLASH;
    handle->InitFlags = flags;
    // These parts keep their NVM in the platform flash, so it has to be mapped before the shared
    // code starts; a failure here ends the open.
    if (KopTambIsChipsetLan(mac_id) && (flags & (KOP_TAMB_INIT_TXRX | KOP_TAMB_INIT_EEPROM)) != 0) {
        if (const uint32_t mapped = _KopTambMapAndIdFlash(handle); mapped != KOP_SUCCESS) {
            return OpenFail(handle, mapped);
        }
    }

    InitializeSharedCode(handle, hw, flags);
    _KopTambSetBusInfo(handle);
    // The bus type is known only after _KopTambSetBusInfo has filled in hw->bus.
    state->pci_x = hw->bus.type == mell_bus_type_pcix ? 1 : 0;
    // Runs after the shared code, which provides the PHY id it tests, and before the default link
    // settings.
    if (mac_id == 69 && (flags & KOP_TAMB_INIT_TXRX) != 0) {
        const uint32_t mode = ApplyMphyPortMode(handle, hw);
        if (mode != KOP_SUCCESS) return OpenFail(handle, mode);
    }
    SetDefaultLinkSettings(handle, hw);
    if (KopTambIsChipsetLan(mac_id) && (flags & KOP_TAMB_INIT_TXRX) != 0) {
        uint32_t words = 0;
        static_cast<void>(KopGetEepromSize(handle, &words));
    }

    KOP_FLASH_INFORMATION& flash = handle->FlashInformation;
    if ((flags & KOP_TAMB_INIT_FLASH) != 0) {
        KopDebugPrint(KOP_DEBUG_INITIALIZATION, "FLASH init specified. Detecting FLASH registers\n");
        _KopTambInitSerialFlashInterface(handle);
        _KopTambInitFlswRegisters(handle);
        uint32_t flash_size = 0;
        static_cast<void>(_KopTambGetFlashSize(handle, &flash_size));
        // The table was first installed before the flash was examined, so it is installed once
        // more now that the detection has run.
        _KopTambInitAdapterFunctions(handle, flags);
    } else {
        const uint64_t bar = flash.FlashWindowPhysical;
        KopDebugPrint(KOP_DEBUG_INITIALIZATION, "Skipping flash identification. FLASH BAR = 0x%08X'%08X.\n",
                      static_cast<uint32_t>(bar >> 32), static_cast<uint32_t>(bar));
        // A chipset-LAN port opened for its EEPROM keeps the platform flash identified above: its
        // NVM is there.
        if (!KopTambIsChipsetLan(mac_id) || (flags & KOP_TAMB_INIT_EEPROM) == 0) {
            flash.Strategy = 0;
            flash.FlashSize = 0;
            flash.FlashWindow = nullptr;
            flash.SerialFlashSize = 0;
        }
    }

    // On some chipset-LAN parts this reads a PHY register, so it needs the shared code set up. It
    // must also come before the two allocations, which use the counts.
    SetQueueCounts(handle, state);
    state->tx_queues = static_cast<KopTambQueue*>(
        KopAllocateMemory(state->tx_queue_count * KOP_TAMB_QUEUE_RECORD_SIZE, kTambFile, __LINE__));
    state->rx_queues = static_cast<KopTambQueue*>(
        KopAllocateMemory(state->rx_queue_count * KOP_TAMB_QUEUE_RECORD_SIZE, kTambFile, __LINE__));
    // Neither count can be 0, so a null pointer here means a failed allocation. If only one
    // failed, OpenFail frees the other.
    if (state->tx_queues == nullptr || state->rx_queues == nullptr) {
        return OpenFail(handle, KOP_RESOURCE_ALLOCATION_FAILED);
    }
    KopDebugPrint(KOP_DEBUG_INITIALIZATION, "  PCI-X mode = %s\n", state->pci_x != 0 ? "TRUE" : "FALSE");
    KopDebugPrint(KOP_DEBUG_INITIALIZATION, "  Memory BAR = 0x%08X'%08X\n",
                  static_cast<uint32_t>(handle->RegisterWindowPhysical >> 32),
                  static_cast<uint32_t>(handle->RegisterWindowPhysical));
    KopDebugPrint(KOP_DEBUG_INITIALIZATION, "  IO BAR     = 0x%04X\n", handle->IoBase);
    KopDebugPrint(KOP_DEBUG_INITIALIZATION, "  Flash BAR  = 0x%08X'%08X\n",
                  static_cast<uint32_t>(flash.FlashWindowPhysical >> 32),
                  static_cast<uint32_t>(flash.FlashWindowPhysical));
    const uint32_t dma = KopGetMaximumDmaAllocationSize();
    // The smaller of the platform's limit and 0x4000: a limit of 0x10000 gives 0x4000, a limit of
    // 0x2000 stays 0x2000.
    handle->MaxDmaBlockSize = dma < kMaxDmaBlock ? dma : kMaxDmaBlock;
    // An open without transmit and receive is complete here and leaves the MAC running state
    // alone. MAC id 69 is marked as integrated on this way and again at the end of the other.
    if ((flags & KOP_TAMB_INIT_TXRX) == 0) {
        if (mac_id == 69) handle->IntegratedDevice = 1;
        return KOP_SUCCESS;
    }

    // Transmit and receive: the oldest controllers (MAC ids below 20) have no offloads.
    _KopTambSetDriverLoaded(handle, true);
    KopDebugPrint(KOP_DEBUG_INITIALIZATION, "TXRX init flag specified. Repartitioning FIFO\n");
    uint32_t mask_index = 0;
    // The changed debug mask is meant for the packet buffer step alone; mask_index ties the pop
    // below to this push, so a return put between them would leave the mask changed.
    KopPushDebugPrintMaskIfSet(KOP_DEBUG_INITIALIZATION, KOP_DEBUG_MAC_WRITES, &mask_index, true);
    _KopTambSetPacketBufferAllocation(handle, 0);
    KopPopDebugPrintMaskIfSet(KOP_DEBUG_INITIALIZATION, mask_index);
    if (mac_id == 40) {
        KopDebugPrint(KOP_DEBUG_INITIALIZATION, "Storing EXT Status register for Zeltan loopback restoration\n");
        // Kept for the life of the open and freed in FreeResources; for other MAC ids the pointer
        // stays null.
        state->saved_ctrl_ext = static_cast<uint32_t*>(KopAllocateMemory(sizeof(uint32_t), kTambFile, __LINE__));
        if (state->saved_ctrl_ext == nullptr) return OpenFail(handle, KOP_RESOURCE_ALLOCATION_FAILED);
        *state->saved_ctrl_ext = mell_read_reg(hw, MELL_CTRL_EXT);
    }
    // The offload capability mask (0 below MAC id 20) and the default offload settings.
    handle->OffloadCapabilities = 0;
    static_cast<void>(_KopTambInitializeOffloadCapabilities(handle));
    _KopTambSetDefaultOffloads(handle);
    if (mac_id == 69) {
        static_cast<void>(_KopTambSetMphyGbeMode(handle));
        uint16_t control = 0;
        // Clears just the power-down bit and keeps the rest: 0x1940 becomes 0x1140. The write
        // depends on a good read, as otherwise the zero in control would be written over the whole
        // register.
        if (_KopTambReadPhyRegister16Ex(handle, 0, 0, &control) == KOP_SUCCESS)
            static_cast<void>(_KopTambWritePhyRegister16Ex(handle, 0, 0, static_cast<uint16_t>(control & ~kPhyPowerDown)));
        handle->IntegratedDevice = 1;
    }
    return KOP_SUCCESS;
}

// ---- release ----

uint32_t _KopTambReleaseAdapter(KOP_ADAPTER_HANDLE handle) {
    KopDebugPrint(KOP_DEBUG_RELEASE, "_KopTambReleaseAdapter: Begin ");
    if (!_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;
    KopTambFamilyState* state = _KopTambGetFamilyState(handle);
    // Only an open with transmit and receive started the hardware, so only that one is stopped and
    // reset. Any other goes straight to freeing what it holds.
    if ((handle->InitFlags & KOP_TAMB_INIT_TXRX) != 0 && state != nullptr) {
        KopDebugPrint(KOP_DEBUG_RELEASE, "Stopping the adapter\n");
        _KopTambStopAdapter(handle);
        KopDelayMilliseconds(10);
        // An id of 0 means that no PHY was identified, so there is none to reset.
        if (state->hw.phy.id != 0) {
            KopDebugPrint(KOP_DEBUG_RELEASE, "Resetting the PHY\n");
            static_cast<void>(mell_phy_hw_reset(&state->hw));
        }
        KopDebugPrint(KOP_DEBUG_RELEASE, "Resetting the hardware\n");
        _KopTambPerformHardwareReset(handle, true);
        handle->HardwareInitialized = 0;
        // The counterpart of the call with true in the open. It comes after the hardware reset and
        // still needs register access, so it cannot move below FreeResources.
        _KopTambSetDriverLoaded(handle, false);
        if (handle->MacType == 64) mell_shutdown_serdes_link(&state->hw);
    }
    // Comes last, because the steps above work through the family state and the register window
    // that it takes away.
    FreeResources(handle);
    return KOP_SUCCESS;
}

// Touches nothing and reports success, so a caller must not expect any state of the adapter to
// change.
uint32_t _KopTambVfResetAdapter(KOP_ADAPTER_HANDLE /*handle*/) { return KOP_SUCCESS; }
