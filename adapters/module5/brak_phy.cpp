// Adapter module 5: access to the external PHY's registers (through the firmware's PHY-register
// commands, or the MDIO registers on older firmware), the PHY identity and address table, PHY debug
// mode, the part-number string and the ANVM check; and register access routed through the firmware
// when the register window may not be used, the resets by level, the wait for the management
// processor's reset, and the firmware version read from the NVM.
#include "brak_phy.h"

#include "brak_common.h"
#include "brak_eeprom.h"
#include "brak_flash.h"
#include "brak_i_ops.h"
#include "brak_osdep.h"
#include "kop.h"
#include "kopdeviceids.h"
#include "kopphyeeprom.h"

namespace {

// The firmware road with MDIO interface selection from API 1.9; without it from firmware 6.
constexpr uint32_t kPhyApiInterfaceSelect = 0x10009;
constexpr uint16_t kPhyFirmwareRoadMajor = 6;
// PHY selectors passed to the firmware's register commands: the plain functions send this one, the
// Cortina functions the next.
constexpr uint8_t kPhySelectExternal = 1;
constexpr uint8_t kPhySelectCortina = 3;

// PHY identifier registers: device 1 registers 2 and 3; the Cortina device's register 0x19F of device 0.
constexpr uint32_t kPhyIdDevice = 1;
constexpr uint32_t kPhyIdHigh = 2;
constexpr uint32_t kPhyIdLow = 3;
constexpr uint32_t kPhyCortinaIdRegister = 0x19F;

// MDIO addresses of PHYs 0-3 of an MDIO port, and the MDIO port-mode registers.
constexpr uint32_t kPhyMdioAddressBase = 0x881C0;
// One register per port, 4 bytes apart: port 3 is at 0x881B8.
constexpr uint32_t kPhyMdioModeBase = 0x881AC;
constexpr uint32_t kPhyMdioModeBits = 0xE0;
constexpr uint32_t kPhyMdioPortMode = 2;

// PHY debug values of command 0x0622.
constexpr uint8_t kPhyDebugManagementOff = 0x10;
// Takes precedence in _KopBrakSetPhyDebugMode: it is sent whenever the external PHY is asked for.
constexpr uint8_t kPhyDebugExternalOff = 0x30;

// External PHY type codes written at open.
constexpr uint32_t kPhyTypeMdio = 19;
constexpr uint32_t kPhyTypeSecondBroadcom = 39;
constexpr uint32_t kPhyTypeDox = 31;
constexpr uint32_t kPhyTypeCortina = 3;
constexpr uint32_t kPhyTypeClause22 = 18;

// ANVM: first-generation firmware 4.22 or later, and the three pointer words.
constexpr uint32_t kPhyAnvmFirmware = 0x40016;
constexpr uint16_t kPhyAnvmWords[] = {0x49, 0x4D, 0x4E};

// ---- routed registers and resets ----
constexpr uint32_t kPhySafeWindowLast = 0x3FFFFF;
// The last offset the routed accessors accept; it is inclusive.
constexpr uint32_t kPhyResetTrigger = 0xB8190;
constexpr uint32_t kPhyResetTriggerCore = 1;
constexpr uint32_t kPhyResetTriggerGlobal = 2;
constexpr uint32_t kPhyResetTriggerEmp = 4;
constexpr uint32_t kPhyResetStatus = 0xB8188;
constexpr uint32_t kPhyResetControl = 0xB8180;
constexpr uint32_t kPhyFirmwareReady = 0xB6008;
// Both bits must be set before the firmware counts as ready; one alone is not enough.
constexpr uint32_t kPhyFirmwareReadyBits = 0x18;
constexpr uint32_t kPhyRxControlA = 0x245980;
constexpr uint32_t kPhyRxControlB = 0x245900;
// With the 100 ms step below, a core or global reset gets up to 60 seconds to clear.
constexpr uint32_t kPhyResetPolls = 600;
constexpr uint32_t kPhyResetPollMs = 100;
constexpr uint32_t kPhyResetSettleMs = 2500;
constexpr uint32_t kPhyEmpNoRegistersMs = 2000;
constexpr uint32_t kPhyReadyPolls = 20;
constexpr uint32_t kPhyFirmwareModule = 21;
constexpr uint32_t kPhyFirmwareVersionOffset = 0x3C8;
constexpr uint32_t kPhyLogEmp = KOP_DEBUG_FLASH | KOP_DEBUG_RESET;

// The direct MDIO road (firmware API below 1.9), at the addressed PHY's MDIO address.
uint32_t PhyMdioAccess(KopBrakFamilyState* state, bool write, uint32_t device, uint32_t reg, uint16_t* value) {
    brak_hw* hw = &state->Hw;
    // PhyAddress must have been loaded before this road is used; _KopBrakGetPhyAddress does that.
    // The mask keeps the index within the four entries.
    const auto address = static_cast<uint8_t>(state->PhyAddress[state->CurrentPhyIndex & 0x3]);
    const auto dev = static_cast<uint8_t>(device);
    const auto r = static_cast<uint16_t>(reg);
    // One pointer serves both directions: a write takes its value from it, a read stores its
    // result there.
    const int32_t sent = write ? brak_write_phy_register(hw, dev, r, address, *value)
                               : brak_read_phy_register(hw, dev, r, address, value);
    if (sent == BRAK_SUCCESS) return KOP_SUCCESS;
    if (sent == BRAK_ERR_UNKNOWN_PHY) {
        KopDebugPrint(KOP_DEBUG_PHY_READS, write ? "ERROR: unidentified phy access mode for write register.\n"
                                                 : "ERROR: unidentified phy access mode for read register.\n");
    } else {
        KopDebugPrint(KOP_DEBUG_PHY_READS,
                      write ? "ERROR: write PHY register failure.\n" : "ERROR: read PHY register failure.\n");
    }
    // Both kinds of failure give the caller the same status; the log line alone tells an unknown
    // access mode from a failed transfer.
    return KOP_INVALID_PHY_REGISTER;
}

// ---- helpers ----

KopBrakFamilyState* PhyState(KOP_ADAPTER_HANDLE handle) { return _KopBrakState(handle); }

// Major in the high half and minor in the low half, so versions compare as plain numbers: 1.9 is
// 0x10009, 1.10 is 0x1000A and 2.0 is 0x20000.
uint32_t PhyApiVersion(const brak_hw& hw) { return uint32_t{hw.aq.api_maj_ver} << 16 | hw.aq.api_min_ver; }

bool PhyHasRole(KOP_ADAPTER_HANDLE handle, uint16_t roles) {
    return _KopBrakDeviceHasRole(handle->Ids.DeviceId, roles);
}

// The second device of the Broadcom group, in the identity table's order.
bool PhyIsSecondBroadcom(KOP_ADAPTER_HANDLE handle) {
    uint32_t seen = 0;
    for (const KOP_DEVICE_ID_ROW& row : Global_KopDeviceIdTable) {
        // Rows of other modules and other PHY groups do not count, so just the relative order of
        // the Broadcom rows matters. Putting a new one ahead of the second row changes which
        // device is recognised here.
        if (row.Module != 5 || (row.BrakRoles & KOP_BRAK_ROLE_BROADCOM_PHY) == 0) continue;
        // The second match settles the answer either way. With fewer than two such rows, no device
        // qualifies.
        if (++seen == 2) return row.DeviceId == handle->Ids.DeviceId;
    }
    return false;
}

// The devices with an external PHY on the MDIO or I2C bus.
constexpr uint16_t kPhyBusRoles =
    KOP_BRAK_ROLE_AQUANTIA_PHY | KOP_BRAK_ROLE_SINTREL_PHY | KOP_BRAK_ROLE_CORTINA_PHY | KOP_BRAK_ROLE_MDIO_CLAUSE22;

// One PHY register through the firmware's commands, under the tools queue with PF context.
uint32_t PhyFirmwareAccess(KOP_ADAPTER_HANDLE handle, bool write, uint8_t select, uint32_t device, uint32_t reg,
                           bool set_interface, uint8_t interface, uint16_t* value, const char* claim_error) {
    // The state is used without a null check, so callers must have tested it already. On a read,
    // *value changes only on success.
    brak_hw* hw = &PhyState(handle)->Hw;
    uint32_t status = _KopBrakAcquireToolsAq(handle, true);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_PHY_WRITES, "%s", claim_error);
        // Nothing is held at this point, so there is nothing to release; the caller gets the
        // claim's own status.
        return status;
    }
    int32_t sent = BRAK_SUCCESS;
    if (write) {
        sent = brak_aq_set_phy_register(hw, select, static_cast<uint8_t>(device), false, set_interface, interface,
                                        reg & 0xFFFF, *value, nullptr);
    } else {
        uint32_t answer = 0;
        sent = brak_aq_get_phy_register(hw, select, static_cast<uint8_t>(device), false, set_interface, interface,
                                        reg & 0xFFFF, &answer, nullptr);
        // The command answers with 32 bits, while a PHY register has 16; the low half is kept.
        if (sent == BRAK_SUCCESS) *value = static_cast<uint16_t>(answer);
    }
    if (sent != BRAK_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_PHY_READS, write ? "ERROR: can't write PHY register via AQ command.\n"
                                                 : "ERROR: can't read PHY register via AQ command.\n");
        status = KOP_INVALID_PHY_REGISTER;
    }
    // Reached after a failed command as well as a good one. A return placed between the claim and
    // this line would leave the tools queue claimed.
    _KopBrakReleaseToolsAq(handle);
    return status;
}

// The road of the plain register functions.
uint32_t PhyAccess(KOP_ADAPTER_HANDLE handle, bool write, uint32_t device, uint32_t reg, uint16_t* value) {
    KopBrakFamilyState* state = PhyState(handle);
    const brak_hw& hw = state->Hw;
    const uint8_t index = state->CurrentPhyIndex & 0x3;
    const char* claim = "ERROR: Failed to aquire Tool AQ.\n";
    // The newest road is tried first, whatever the MAC type. It names the PHY's interface by the
    // PF that owns the current port, so PhyPortFunction must be filled first;
    // _KopBrakGetPhyAddress does this along with the address table.
    if (PhyApiVersion(hw) >= kPhyApiInterfaceSelect) {
        return PhyFirmwareAccess(handle, write, kPhySelectExternal, device & 0xFF, reg, true,
                                 state->PhyPortFunction[index], value, claim);
    }
    // The first-generation Sintrel PHY takes this road too: the MDIO road has no access mode for it in
    // this device table (it is neither a clause-45 nor the clause-22 device).
    if (handle->MacType == KOP_BRAK_MAC_FIRST_PF && hw.aq.fw_maj_ver >= kPhyFirmwareRoadMajor &&
        !PhyHasRole(handle, KOP_BRAK_ROLE_AQUANTIA_PHY)) {
        // This road sends no interface number, so the current PHY index has no effect on it.
        return PhyFirmwareAccess(handle, write, kPhySelectExternal, device & 0xFF, reg, false, 0, value, claim);
    }
    // What remains is older firmware: for example API 1.7 on a first-generation PF with firmware
    // 5, or an Aquantia device with an API below 1.9.
    return PhyMdioAccess(state, write, device, reg, value);
}

}  // namespace

// ---- PHY registers ----

uint32_t _KopBrakReadPhyRegister16Ex(KOP_ADAPTER_HANDLE handle, uint32_t device, uint32_t reg, uint16_t* value) {
    if (PhyState(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (value == nullptr) return KOP_INVALID_PARAMETER;
    // Which road is taken depends on the firmware's API version, its major version and the
    // device's roles; PhyAccess decides this anew on each call.
    const uint32_t status = PhyAccess(handle, false, device, reg, value);
    if (status == KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_PHY_READS, "PHY register read: %02X.%04X = %04X\n", device & 0xFF, reg & 0xFFFF,
                      *value);
    }
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Exiting %s - status 0x%08X\n", __func__, status);
    return status;
}

uint32_t _KopBrakWritePhyRegister16Ex(KOP_ADAPTER_HANDLE handle, uint32_t device, uint32_t reg, uint16_t value) {
    // Logged ahead of the access, so the line shows an attempted write and is no proof that it
    // succeeded.
    KopDebugPrint(KOP_DEBUG_PHY_WRITES, "PHY register write: %02X.%04X = %04X\n", device & 0xFF, reg & 0xFFFF, value);
    if (PhyState(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    // The access helper is shared with reads and takes a pointer, so the address of the local copy
    // is passed.
    const uint32_t status = PhyAccess(handle, true, device, reg, &value);
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Exiting %s - status 0x%08X\n", __func__, status);
    return status;
}

uint32_t _KopBrakReadPhyRegister16(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint16_t* value) {
    // The short form is fixed to device 1, the device that also holds the PHY identifier
    // registers.
    return _KopBrakReadPhyRegister16Ex(handle, kPhyIdDevice, reg, value);
}

uint32_t _KopBrakWritePhyRegister16(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint16_t value) {
    return _KopBrakWritePhyRegister16Ex(handle, kPhyIdDevice, reg, value);
}

uint32_t _KopBrakCortinaReadPhyRegister16Ex(KOP_ADAPTER_HANDLE handle, uint32_t device, uint32_t reg, uint16_t* value) {
    KopBrakFamilyState* state = PhyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (value == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t status = KOP_SUCCESS;
    // The Cortina device has two roads, I2C below API 1.9 and the firmware command from there on.
    // The MDIO road of PhyAccess is not used for it here.
    if (PhyApiVersion(state->Hw) < kPhyApiInterfaceSelect) {
        // The I2C call takes no device number, so on this road the device argument shows up just
        // in the log line.
        status = _KopCortinaReadI2CPhyRegister16(handle, reg, value);
        // I2C errors are folded into the status that a failed firmware command gives, so callers
        // see one code for a failed access on both roads. A failed claim of the tools queue still
        // comes back with its own status.
        if (status != KOP_SUCCESS) status = KOP_INVALID_PHY_REGISTER;
    } else {
        // The Cortina selector goes out without an interface number, unlike the external-PHY
        // command used from API 1.9.
        status = PhyFirmwareAccess(handle, false, kPhySelectCortina, device & 0xFF, reg, false, 0, value,
                                   "ERROR: Failed to acquire Tool AQ.\n");
    }
    if (status == KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_PHY_READS, "PHY register read: %02X.%04X = %04X\n", device & 0xFF, reg & 0xFFFF,
                      *value);
    }
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Exiting %s - status 0x%08X\n", __func__, status);
    return status;
}

uint32_t _KopBrakCortinaWritePhyRegister16Ex(KOP_ADAPTER_HANDLE handle, uint32_t device, uint32_t reg, uint16_t value) {
    KopDebugPrint(KOP_DEBUG_PHY_WRITES, "PHY register write: %02X.%04X = %04X\n", device & 0xFF, reg & 0xFFFF, value);
    KopBrakFamilyState* state = PhyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    uint32_t status = KOP_SUCCESS;
    // Must stay the same choice as in the read function, or a value would be written over one road
    // and read back over the other.
    if (PhyApiVersion(state->Hw) < kPhyApiInterfaceSelect) {
        status = _KopCortinaWriteI2CPhyRegister16(handle, reg, value);
        if (status != KOP_SUCCESS) status = KOP_INVALID_PHY_REGISTER;
    } else {
        status = PhyFirmwareAccess(handle, true, kPhySelectCortina, device & 0xFF, reg, false, 0, &value,
                                   "ERROR: Failed to acquire Tool AQ.\n");
    }
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Exiting %s - status 0x%08X\n", __func__, status);
    return status;
}

uint32_t _KopBrakCortinaReadPhyRegister16(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint16_t* value) {
    return _KopBrakCortinaReadPhyRegister16Ex(handle, kPhyIdDevice, reg, value);
}

uint32_t _KopBrakCortinaWritePhyRegister16(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint16_t value) {
    return _KopBrakCortinaWritePhyRegister16Ex(handle, kPhyIdDevice, reg, value);
}

// ---- PHY identity and addresses ----

uint32_t _KopBrakGetPhyId(KOP_ADAPTER_HANDLE handle, uint32_t* phy_id) {
    KopBrakFamilyState* state = PhyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (phy_id == nullptr) return KOP_INVALID_PARAMETER;
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering: %s\n", __func__);
    uint32_t status = KOP_SUCCESS;
    // The ID is read from the PHY once and then served from the state. Zero and BRAK_PHY_ID_UNREAD
    // both mean that no ID is stored, so a PHY that answers 0 is read again on the next call.
    if (state->PhyId != 0 && state->PhyId != BRAK_PHY_ID_UNREAD) {
        *phy_id = state->PhyId;
    } else if (PhyHasRole(handle, KOP_BRAK_ROLE_CORTINA_PHY)) {
        uint16_t value = 0;
        // This device keeps its ID in a single 16-bit register, so the upper half of the result is
        // 0.
        status = _KopBrakReadPhyRegisterSafe16Ex(handle, 0, kPhyCortinaIdRegister, &value);
        if (status == KOP_SUCCESS) *phy_id = state->PhyId = value;
    } else {
        uint16_t high = 0, low = 0;
        status = _KopBrakReadPhyRegisterSafe16Ex(handle, kPhyIdDevice, kPhyIdHigh, &high);
        // The low half is read after a good high half only, and the ID is stored once both are in.
        // Halves of 0x1234 and 0x5678 give 0x12345678; a failed read leaves the stored ID and
        // *phy_id alone.
        if (status == KOP_SUCCESS) status = _KopBrakReadPhyRegisterSafe16Ex(handle, kPhyIdDevice, kPhyIdLow, &low);
        if (status == KOP_SUCCESS) *phy_id = state->PhyId = uint32_t{high} << 16 | low;
    }
    // The stored ID is printed, not *phy_id, which may be unset after a failure.
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "%s returns PHY ID = 0x%X\n", __func__, state->PhyId);
    return status;
}

uint32_t _KopBrakGetExternalPhyAddress(KOP_ADAPTER_HANDLE handle, uint32_t port, uint32_t index, uint32_t* address) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering: %s\n", __func__);
    // Four ports with four PHYs each; larger numbers would address another register or shift to
    // unrelated bits.
    if (port > 3 || index > 3 || address == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t value = 0;
    const uint32_t reg = kPhyMdioAddressBase + 4 * port;
    // When the registers cannot be reached directly, the same read goes through the routed
    // accessor.
    const uint32_t status = _KopBrakAreRegistersAccessible(handle) ? KopReadMacRegister32(handle, reg, &value)
                                                                   : _KopBrakReadMacRegisterSafe32(handle, reg, &value);
    // Each register packs four 5-bit addresses from bit 5 upwards, so index 0 is in bits 5-9 and
    // index 3 in bits 20-24. A value of 0x820 gives address 1 for index 0 and address 2 for index
    // 1.
    if (status == KOP_SUCCESS) *address = (value >> (5 * index + 5)) & 0x1F;
    return status;
}

uint32_t _KopBrakGetPhyAddress(KOP_ADAPTER_HANDLE handle) {
    KopBrakFamilyState* state = PhyState(handle);
    if (state == nullptr) return 0;
    uint32_t* table = state->PhyAddress;
    // Four zeros mean that the table is not loaded yet. If the reads fail and leave it at zero,
    // the next call tries again.
    if (table[0] == 0 && table[1] == 0 && table[2] == 0 && table[3] == 0) {
        const uint32_t mdio_port = state->Hw.dev_caps.mdio_port_num;
        // The status is ignored on purpose of the zero test above: an entry whose read fails keeps
        // its 0.
        for (uint32_t i = 0; i < 4; ++i) _KopBrakGetExternalPhyAddress(handle, mdio_port, i, &table[i]);
        for (uint32_t pf = 0; pf < 4; ++pf) {
            uint32_t port = 0;
            // Turns the PF-to-port lookup around into a port-to-PF table, which PhyAccess uses to
            // pick the interface. The range test guards the four-entry array, and a PF without a
            // usable port is skipped.
            if (_KopBrakGetPfPortNumber(handle, pf, &port, nullptr, 0) == KOP_SUCCESS && port <= 3) {
                state->PhyPortFunction[port] = static_cast<uint8_t>(pf);
            }
        }
    }
    return table[state->CurrentPhyIndex & 0x3];
}

// Changes no address in the device or the table. It makes the PHY that already has this address
// the current one, so the table must be loaded first. When no entry matches, the current index
// stays.
uint32_t _KopBrakSetPhyAddress(KOP_ADAPTER_HANDLE handle, uint32_t address) {
    KopBrakFamilyState* state = PhyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    // The direction matters when two PHYs share an address: a search from the lower pair starts at
    // 0, one from the upper pair at 3. With addresses 4, 5, 4, 5 and address 4 wanted, index 0
    // leads to 0 and index 3 leads to 2.
    if (state->CurrentPhyIndex <= 1) {
        for (uint8_t i = 0; i < 4; ++i) {
            if (state->PhyAddress[i] == address) {
                state->CurrentPhyIndex = i;
                return KOP_SUCCESS;
            }
        }
    } else {
        // The index is signed so that the loop can end below 0; with an unsigned type the
        // condition would hold for ever.
        for (int i = 3; i >= 0; --i) {
            if (state->PhyAddress[i] == address) {
                state->CurrentPhyIndex = static_cast<uint8_t>(i);
                return KOP_SUCCESS;
            }
        }
    }
    return KOP_INVALID_PARAMETER;
}

uint32_t _KopBrakGetExternalPhyType(KOP_ADAPTER_HANDLE handle, uint32_t* code) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering: %s\n", __func__);
    if (handle == nullptr || code == nullptr) return KOP_INVALID_PARAMETER;
    // Must come before the group test below, which includes the Broadcom role and would give this
    // device the general MDIO code.
    if (PhyIsSecondBroadcom(handle)) {
        *code = kPhyTypeSecondBroadcom;
    } else if (PhyHasRole(handle,
                          KOP_BRAK_ROLE_AQUANTIA_PHY | KOP_BRAK_ROLE_SINTREL_PHY | KOP_BRAK_ROLE_BROADCOM_PHY)) {
        *code = kPhyTypeMdio;
    } else if (PhyHasRole(handle, KOP_BRAK_ROLE_MDIO_CLAUSE22)) {
        *code = kPhyTypeClause22;
    } else if (PhyHasRole(handle, KOP_BRAK_ROLE_DOX_PHY)) {
        *code = kPhyTypeDox;
    } else if (PhyHasRole(handle, KOP_BRAK_ROLE_CORTINA_PHY)) {
        *code = kPhyTypeCortina;
    } else {
        // A device with none of these roles has no code, and *code is left as it was.
        return KOP_INVALID_PARAMETER;
    }
    return KOP_SUCCESS;
}

uint32_t _KopBrakFillExternalPhyInfo(KOP_ADAPTER_HANDLE handle) {
    KopBrakFamilyState* state = PhyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering: %s\n", __func__);
    // Cleared first and set again as the last step, so an early return leaves the information
    // marked as invalid.
    state->ExternalPhyInfoValid = 0;
    if (state->Hw.dev_caps.mdio_port_mode == kPhyMdioPortMode) {
        for (uint32_t i = 0; i < 4; ++i) {
            uint32_t value = 0;
            KopReadMacRegister32(handle, kPhyMdioModeBase + 4 * i, &value);
            // The bits are added to what the register holds, so its other settings are kept. This
            // happens in all four port registers, before the PHY type is known.
            KopWriteMacRegister32(handle, kPhyMdioModeBase + 4 * i, value | kPhyMdioModeBits);
        }
    }
    uint32_t code = 0;
    if (_KopBrakGetExternalPhyType(handle, &code) != KOP_SUCCESS) return KOP_INVALID_PARAMETER;
    state->ExternalPhyType = code;
    KopGetPhyAddress(handle);
    // The LAN port number becomes the current PHY index. Users of the index mask it to 0-3 before
    // they reach into a table.
    state->CurrentPhyIndex = static_cast<uint8_t>(KopGetLanPort(handle));
    // Drops any ID stored earlier, so the next _KopBrakGetPhyId reads the registers again.
    state->PhyId = BRAK_PHY_ID_UNREAD;
    state->ExternalPhyInfoValid = 1;
    return KOP_SUCCESS;
}

// ---- PHY debug mode and the PHY interface ----

uint32_t _KopBrakSetPhyDebugMode(KOP_ADAPTER_HANDLE handle, bool enable, bool external_phy) {
    KopBrakFamilyState* state = PhyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    KopDebugPrint(KOP_DEBUG_PHY_READS | KOP_DEBUG_PHY_WRITES, "%s PHY Debug mode.\n",
                  enable ? "Enabling" : "Disabling");
    uint32_t status = _KopBrakAcquireToolsAq(handle, true);
    if (status != KOP_SUCCESS) return status;
    // external_phy wins over enable. Enable alone gives 0x10, external_phy gives 0x30 whatever
    // enable says, and both false give 0, which ends debug mode.
    const uint8_t flags = external_phy ? kPhyDebugExternalOff : (enable ? kPhyDebugManagementOff : 0);
    // A failed command is noted in status instead of returned at once, so that the tools queue is
    // released below.
    if (brak_aq_set_phy_debug(&state->Hw, flags, nullptr) != BRAK_SUCCESS) status = KOP_ADMIN_QUEUE_COMMAND_FAILED;
    _KopBrakReleaseToolsAq(handle);
    return status;
}

uint32_t _KopBrakAcquirePhyInterface(KOP_ADAPTER_HANDLE handle) {
    if (PhyState(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    // Devices with an external PHY on a bus get the 0x30 value, the others 0x10. Each acquire
    // needs a matching _KopBrakReleasePhyInterface, as the mode stays set until then.
    return _KopBrakSetPhyDebugMode(handle, true, PhyHasRole(handle, kPhyBusRoles));
}

uint32_t _KopBrakReleasePhyInterface(KOP_ADAPTER_HANDLE handle) {
    // Sends 0 for both kinds of device, so a release need not know which value the acquire used.
    return _KopBrakSetPhyDebugMode(handle, false, false);
}

// This pair touches no hardware and keeps no state; it lets a caller that brackets its work with a
// claim and a release go through unchanged.
uint32_t _KopBrakFakeAcquirePhyFlashOwnership(KOP_ADAPTER_HANDLE /*handle*/) { return KOP_SUCCESS; }
uint32_t _KopBrakFakeReleasePhyFlashOwnership(KOP_ADAPTER_HANDLE /*handle*/) { return KOP_SUCCESS; }

// ---- part number and ANVM ----

uint32_t _KopBrakReadPartNumberString(KOP_ADAPTER_HANDLE handle, char* text, uint32_t* length) {
    KopBrakFamilyState* state = PhyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (text == nullptr || length == nullptr) return KOP_INVALID_PARAMETER;
    // The string is read from the NVM, so flash ownership is held around the read and given back
    // on failure too.
    uint32_t status = _KopBrakAcquireFlashOwnership(handle, 0);
    if (status != KOP_SUCCESS) return status;
    // *length is the size of the caller's buffer. It is read here and not updated with the length
    // of the string.
    if (brak_read_pba_string(&state->Hw, reinterpret_cast<uint8_t*>(text), *length) != BRAK_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_EEPROM, "ERROR: Failed to read Part Number string.\n");
        status = KOP_FAILED_READ_EEPROM_EEPROM_IMAGE;
    }
    _KopBrakReleaseFlashOwnership(handle);
    return status;
}

bool _KopBrakIsAnvmSupported(KOP_ADAPTER_HANDLE handle) {
    if (handle == nullptr) return false;
    // This MAC type qualifies by itself; no version or NVM word is read for it.
    if (handle->MacType == KOP_BRAK_MAC_SECOND_PF) return true;
    if (handle->MacType != KOP_BRAK_MAC_FIRST_PF) return false;
    uint32_t version = 0;
    // The version has its major part in the high half, so 4.22 compares as 0x40016. A version that
    // cannot be read counts as unsupported.
    if (_KopBrakGetFirmwareVersionFromFlash(handle, &version) != KOP_SUCCESS || version < kPhyAnvmFirmware) {
        return false;
    }
    uint16_t words[3] = {};
    for (uint32_t i = 0; i < 3; ++i) {
        if (KopReadEeprom16(handle, kPhyAnvmWords[i], &words[i]) != KOP_SUCCESS) return false;
    }
    for (uint16_t word : words) {
        // Setting the top bit makes 0x7FFF and 0xFFFF look alike, as both mark an unset pointer.
        // One unset pointer among the three is enough to refuse.
        if ((word | 0x8000) == 0xFFFF) return false;
    }
    // Only the ANVM devices of the identity table qualify, and it has no rows for that group yet.
    return false;
}

// ---- firmware-routed register access ----

uint32_t _KopBrakWriteMacRegisterSafe32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t value) {
    KopBrakFamilyState* state = PhyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    // The range is checked ahead of both roads, so the same offsets are refused whether the access
    // is direct or goes through the firmware.
    if (offset > kPhySafeWindowLast) return KOP_INVALID_MAC_REGISTER;
    // In flash programming mode the register is written directly; otherwise the firmware does it
    // through an admin-queue command.
    if (KopGetFlashProgrammingMode(handle) != 0) return KopWriteMacRegister32(handle, offset, value);
    if (brak_aq_debug_write_register(&state->Hw, offset, value, nullptr) != BRAK_SUCCESS) {
        return KOP_ADMIN_QUEUE_COMMAND_FAILED;
    }
    return KOP_SUCCESS;
}

uint32_t _KopBrakReadMacRegisterSafe32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t* value) {
    KopBrakFamilyState* state = PhyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (value == nullptr) return KOP_INVALID_PARAMETER;
    if (offset > kPhySafeWindowLast) return KOP_INVALID_MAC_REGISTER;
    // The same choice of road as for the write.
    if (KopGetFlashProgrammingMode(handle) != 0) return KopReadMacRegister32(handle, offset, value);
    // The command returns 64 bits; the low 32 are the register's value. *value is left alone when
    // the command fails.
    uint64_t answer = 0;
    if (brak_aq_debug_read_register(&state->Hw, offset, &answer, nullptr) != BRAK_SUCCESS) {
        return KOP_ADMIN_QUEUE_COMMAND_FAILED;
    }
    *value = static_cast<uint32_t>(answer);
    return KOP_SUCCESS;
}

// ---- resets by level ----

uint32_t _KopBrakWaitForEmpReset(KOP_ADAPTER_HANDLE handle) {
    if (PhyState(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (!_KopBrakAreRegistersAccessible(handle)) {
        // Without register access the end of the reset cannot be observed. The function gives it
        // two seconds and still reports a timeout, so callers must not read this status as proof
        // that the reset failed.
        KopDelayMilliseconds(kPhyEmpNoRegistersMs);
        KopDebugPrint(kPhyLogEmp, "EMP reset - waiting for reset (MAC Registers no accessible).\n");
        return KOP_TIMEOUT_ERROR;
    }
    uint32_t value = 0;
    KopReadMacRegister32(handle, kPhyResetControl, &value);
    // The low 6 bits hold the device's own reset delay in steps of 100 ms: 0x0A gives 1000 ms, and
    // the largest value, 0x3F, gives 6300 ms.
    const uint32_t delay = (value & 0x3F) * kPhyResetPollMs;
    uint32_t waits = 0;
    bool clear = false;
    for (uint32_t poll = 0; poll < kPhyResetPolls; ++poll) {
        value = 0;
        KopReadMacRegister32(handle, kPhyResetStatus, &value);
        // Both status bits at 0 mean that no reset is in progress.
        if ((value & 0x3) == 0) {
            clear = true;
            break;
        }
        // The first wait is the device's own delay, the later ones 100 ms each. If the status is
        // clear at the first poll, there is no wait at all.
        KopDelayMilliseconds(waits == 0 ? delay : kPhyResetPollMs);
        ++waits;
    }
    if (!clear) {
        KopDebugPrint(kPhyLogEmp, "ERROR: EMP Image Update: EMP reset timeout after %d + %d [ms].\n", delay,
                      kPhyResetPolls * kPhyResetPollMs);
        return KOP_TIMEOUT_ERROR;
    }
    if (waits > 0)
        KopDebugPrint(kPhyLogEmp, "EMP Image Update: EMP reset done after %d + %d [ms]\n", delay, waits * 100);
    // A finished reset does not yet mean running firmware, so its ready bits are awaited
    // separately, in 20 polls with 19 waits between them, about 1.9 seconds.
    for (uint32_t k = 0; k < kPhyReadyPolls; ++k) {
        value = 0;
        KopReadMacRegister32(handle, kPhyFirmwareReady, &value);
        if ((value & kPhyFirmwareReadyBits) == kPhyFirmwareReadyBits) {
            if (k > 0)
                KopDebugPrint(kPhyLogEmp, "EMP Image Update: FW ready after EMPR (+%d[ms])\n", k * kPhyResetPollMs);
            KopDebugPrint(kPhyLogEmp, "EMP reset - waiting for reset done finished successfuly.\n");
            return KOP_SUCCESS;
        }
        // No wait after the last poll, as nothing would look at the result.
        if (k + 1 < kPhyReadyPolls) KopDelayMilliseconds(kPhyResetPollMs);
    }
    KopDebugPrint(kPhyLogEmp, "ERROR: EMP Image Update: waiting for FW readiness after EMPR timed out\n");
    return KOP_TIMEOUT_ERROR;
}

namespace {

// A global or core reset: the trigger, then the reset-status bits polled until they clear.
uint32_t PhyTriggerAndPoll(KOP_ADAPTER_HANDLE handle, uint32_t trigger, const char* write_failure,
                           const char* poll_failure) {
    // The trigger goes through the routed write, so it follows the flash programming mode; the
    // status is then polled with direct reads.
    const uint32_t status = _KopBrakWriteMacRegisterSafe32(handle, kPhyResetTrigger, trigger);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_INITIALIZATION, "%s", write_failure);
        return status;
    }
    for (uint32_t poll = 0; poll < kPhyResetPolls; ++poll) {
        uint32_t value = 0;
        KopReadMacRegister32(handle, kPhyResetStatus, &value);
        if ((value & 0x3) == 0) {
            // The device gets another 2.5 seconds after the bits clear, before the caller may go
            // on to use it.
            KopDelayMilliseconds(kPhyResetSettleMs);
            return KOP_SUCCESS;
        }
        KopDelayMilliseconds(kPhyResetPollMs);
    }
    KopDebugPrint(KOP_DEBUG_INITIALIZATION, "%s", poll_failure);
    // A reset that does not clear in time is reported as a failed reset here, while
    // _KopBrakWaitForEmpReset reports a timeout for the same case.
    return KOP_ADAPTER_RESET_FAILED;
}

}  // namespace

uint32_t _KopBrakResetAdapterByLevel(KOP_ADAPTER_HANDLE handle, uint32_t level) {
    KopBrakFamilyState* state = PhyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    switch (level) {
        case BRAK_RESET_LEVEL_EMP: {
            const uint32_t status = _KopBrakWriteMacRegisterSafe32(handle, kPhyResetTrigger, kPhyResetTriggerEmp);
            if (status != KOP_SUCCESS) {
                KopDebugPrint(KOP_DEBUG_INITIALIZATION,
                              "EMP reset failure: write to BRAK_GLGEN_RTRIG register failed\n");
                return status;
            }
            // This level has its own wait because the firmware restarts too and its ready bits
            // must come back.
            return _KopBrakWaitForEmpReset(handle);
        }
        case BRAK_RESET_LEVEL_GLOBAL:
            return PhyTriggerAndPoll(handle, kPhyResetTriggerGlobal,
                                     "Global reset failure: write to BRAK_GLGEN_RTRIG register failed\n",
                                     "Global reset polling failed to complete.\n");
        case BRAK_RESET_LEVEL_CORE:
            return PhyTriggerAndPoll(handle, kPhyResetTriggerCore,
                                     "Core reset failure: write to BRAK_GLGEN_RTRIG register failed\n",
                                     "Core reset polling failed to complete.\n");
        case BRAK_RESET_LEVEL_PF: {
            uint32_t result = KOP_SUCCESS;
            // The shared code does the PF reset and its polling; this case adds the firmware check
            // and the register clean-up below.
            if (brak_pf_reset(&state->Hw) != BRAK_SUCCESS) {
                KopDebugPrint(KOP_DEBUG_INITIALIZATION, "PF reset failed\n");
                result = KOP_ADAPTER_RESET_FAILED;
            } else {
                uint32_t ready = 0;
                KopReadMacRegister32(handle, kPhyFirmwareReady, &ready);
                // Missing ready bits after a good PF reset suggest that the firmware is still
                // restarting, so it is waited for. The reset counts as failed only if that wait
                // fails as well.
                if ((ready & kPhyFirmwareReadyBits) != kPhyFirmwareReadyBits &&
                    _KopBrakWaitForEmpReset(handle) != KOP_SUCCESS) {
                    KopDebugPrint(KOP_DEBUG_INITIALIZATION, "Waiting for EMPR after PFR error failed\n");
                    result = KOP_ADAPTER_RESET_FAILED;
                }
            }
            // Both registers are cleared after a failed reset too, which is why the failures above
            // set result instead of returning.
            brak_write_rx_ctl(&state->Hw, kPhyRxControlA, 0);
            brak_write_rx_ctl(&state->Hw, kPhyRxControlB, 0);
            return result;
        }
        case BRAK_RESET_LEVEL_VF:
            KopDebugPrint(KOP_DEBUG_INITIALIZATION, "VF reset currently not supported.\n");
            // Known levels without support give KOP_NOT_IMPLEMENTED; unknown ones give
            // KOP_INVALID_PARAMETER below, so callers can tell them apart.
            return KOP_NOT_IMPLEMENTED;
        case BRAK_RESET_LEVEL_EMP_AQ:
            KopDebugPrint(KOP_DEBUG_INITIALIZATION, "EMP AQ reset not supported.\n");
            return KOP_NOT_IMPLEMENTED;
        default:
            return KOP_INVALID_PARAMETER;
    }
}

// ---- firmware version from the NVM ----

uint32_t _KopBrakGetFirmwareVersionFromFlash(KOP_ADAPTER_HANDLE handle, uint32_t* version) {
    KopBrakFamilyState* state = PhyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (version == nullptr) return KOP_INVALID_PARAMETER;
    uint8_t flat = 0;
    uint32_t status = _KopBrakIsFlatNvm(handle, &flat, nullptr, 0);
    if (status != KOP_SUCCESS) return status;
    // With a flat NVM the version comes from the values the admin queue holds for the firmware,
    // not from a flash module. It is packed in the same form as below, so callers need not know
    // the source.
    if (flat != 0) {
        *version = uint32_t{state->Hw.aq.fw_maj_ver} << 16 | state->Hw.aq.fw_min_ver;
        return KOP_SUCCESS;
    }
    // Bytes 04 00 16 00 make the raw value 0x00160004; exchanging its halves gives 0x00040016,
    // which is version 4.22 in the form that kPhyAnvmFirmware is compared in.
    uint8_t bytes[4] = {};
    status = KopReadFlashModule(handle, kPhyFirmwareModule, kPhyFirmwareVersionOffset, bytes, sizeof(bytes));
    if (status != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_FLASH, "Can't read flash module.\n");
        // *version is not written on this path, so callers must check the status before using it.
        return status;
    }
    // Major first, then minor, as little-endian words: the 32-bit value's halves are exchanged.
    const uint32_t raw =
        uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24;
    *version = raw << 16 | raw >> 16;
    KopDebugPrint(KOP_DEBUG_FLASH, "FW version from flash: 0x%X.\n", *version);
    return KOP_SUCCESS;
}
