// Adapter module 2 (the first 10G family): the link, PHY-register and EEPROM slots over the
// family's shared code.
#include <cstring>

#include "kop.h"
#include "vesk_i.h"

namespace {

// Serves both as the advertised speed in the settings and as the reported speed of a link that is
// up.
constexpr uint32_t kVeskLinkSpeed10G = 0x80;
// Means "no speed" in two places: the forced speed of the default settings and the speed reported
// while the link is down.
constexpr uint32_t kVeskLinkNoSpeed = 0xFFFF;
constexpr uint32_t kVeskLinkDebugMask = 0x44;

// Runs one shared-code call with the link debug mask pushed.
template <typename Call>
bool VeskWithLinkMask(Call call) {
    // The push receives the address of index and the pop takes its value, which ties the two
    // together. The variable therefore has to live across the call, and each use of this helper
    // needs its own.
    uint32_t index = 0;
    KopPushDebugPrintMaskIfSet(KOP_DEBUG_LINK_RESET, kVeskLinkDebugMask, &index, true);
    // The result is held in a local so that the mask is popped before returning, whether the call
    // succeeded or failed.
    const bool result = call();
    KopPopDebugPrintMaskIfSet(KOP_DEBUG_LINK_RESET, index);
    return result;
}

// Reads the live register and reduces it to 1 or 0, so callers learn whether MAC loopback is on,
// not which mode number was requested.
uint32_t VeskLoopbackBit(vesk_hw* hw) { return (vesk_rd32(hw, VESK_CTRL0) & VESK_CTRL0_MAC_LOOPBACK) != 0 ? 1 : 0; }

}  // namespace

void _KopVeskDefaultLinkSettings(KOP_ADAPTER_HANDLE handle) {
    KOP_LINK_SETTINGS& link = handle->LinkSettings;
    // Clears the whole record first, so fields not named below start from their default value and
    // nothing survives from earlier settings. Size has to be filled in after this, because the
    // assignment wipes it too.
    link = KOP_LINK_SETTINGS{};
    link.Size = sizeof(KOP_LINK_SETTINGS);
    link.AutoNegEnabled = 1;
    link.AutoNegAdvertisedSpeedDuplex = kVeskLinkSpeed10G;
    link.AutoNegAdvertisedFlowControl = 0;
    link.ForcedSpeedDuplex = kVeskLinkNoSpeed;
    link.LoopbackMode = 0;
}

uint32_t _KopVeskGetPhyAddress(KOP_ADAPTER_HANDLE handle) {
    KopVeskFamilyState* state = _KopVeskCheckedState(handle);
    // The return value is the address itself, leaving no room for a status code; all ones marks a
    // handle that failed the check.
    return state == nullptr ? 0xFFFFFFFF : state->Hw.mdio_mmd;
}

uint32_t _KopVeskGetPhyId(KOP_ADAPTER_HANDLE handle, uint32_t* phy_id) {
    KopVeskFamilyState* state = _KopVeskCheckedState(handle);
    // A bad handle and a null pointer share one code here, unlike the PHY register calls below,
    // which tell them apart.
    if (state == nullptr || phy_id == nullptr) return KOP_INVALID_PARAMETER;
    *phy_id = state->Hw.phy_id;
    return KOP_SUCCESS;
}

uint32_t _KopVeskSetPhyDevice(KOP_ADAPTER_HANDLE handle, uint32_t device) {
    KopVeskFamilyState* state = _KopVeskCheckedState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    // Devices 1, 3 and 4 are accepted. Anything else, 2 for example, is refused before the store,
    // so the earlier selection stays in force.
    if (device != 1 && device != 3 && device != 4) return KOP_INVALID_PARAMETER;
    state->Hw.mdio_mmd = device;
    return KOP_SUCCESS;
}

uint32_t _KopVeskReadPhyRegister16(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint16_t* value) {
    KopVeskFamilyState* state = _KopVeskCheckedState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    // Register numbers are 16 bits wide: 0xFFFF passes and 0x10000 is refused, before any PHY
    // access is started.
    if (reg > 0xFFFF || value == nullptr) return KOP_INVALID_PARAMETER;
    // A command that never completes is reported: the data register would hold a stale value.
    bool completed = false;
    *value = vesk_read_phy_reg(&state->Hw, reg, 0, state->Hw.mdio_mmd, &completed);
    // The output has already been overwritten by now, even on a timeout, so the caller must look
    // at the status before using the value.
    return completed ? KOP_SUCCESS : KOP_TIMEOUT_ERROR;
}

uint32_t _KopVeskWritePhyRegister16(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint16_t value) {
    KopVeskFamilyState* state = _KopVeskCheckedState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (reg > 0xFFFF) return KOP_INVALID_PARAMETER;
    // The write goes to the device last chosen through _KopVeskSetPhyDevice or already in the
    // record; a false result from the shared code is reported as a timeout.
    return vesk_write_phy_reg(&state->Hw, reg, 0, state->Hw.mdio_mmd, value) ? KOP_SUCCESS : KOP_TIMEOUT_ERROR;
}

uint32_t _KopVeskResetLink(KOP_ADAPTER_HANDLE handle, KOP_LINK_SETTINGS* settings, KOP_LINK_STATE* state_out) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION | KOP_DEBUG_LINK_RESET, "Entering KopVeskResetLink ....\n");
    KopVeskFamilyState* state = _KopVeskCheckedState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    vesk_hw* hw = &state->Hw;
    uint32_t status = KOP_SUCCESS;
    if (settings != nullptr) {
        // Has to come before the flow-control setup below, which is given only the hardware record
        // and takes the requested mode from there.
        hw->fc = settings->AutoNegAdvertisedFlowControl;
        const uint32_t mode = settings->LoopbackMode;
        // The cache is replaced before the outcome is known, so after a failed setup it holds what
        // was asked for, not what the hardware runs with.
        handle->LinkSettings = *settings;
        bool done = true;
        // With this mode the loopback setting is left as it is, and only flow control is set up
        // again.
        if (mode == vesk_lbm_invalid) {
            done = VeskWithLinkMask([hw] { return vesk_setup_fc(hw); });
        } else if (mode == vesk_lbm_none) {
            // The result of switching loopback off is dropped on purpose; on this path the
            // flow-control setup alone decides the status.
            static_cast<void>(VeskWithLinkMask([hw] { return vesk_set_loopback_mode(hw, vesk_lbm_none); }));
            done = VeskWithLinkMask([hw] { return vesk_setup_fc(hw); });
        } else {
            // Entering a loopback mode skips the flow-control setup, although the requested value
            // has been stored in the hardware record.
            done = VeskWithLinkMask([hw, mode] { return vesk_set_loopback_mode(hw, mode); });
        }
        if (!done) status = KOP_ADAPTER_HANDLE_INVALID;
    }
    KOP_LINK_STATE local{};
    local.Size = sizeof(KOP_LINK_STATE);
    // The link reading is needed below for the debug table and the return code, so a local record
    // takes it when the caller passed none. Size is set on the local one only; a caller's record
    // keeps its own.
    KOP_LINK_STATE* link = state_out != nullptr ? state_out : &local;
    _KopVeskGetLinkState(handle, link);
    KopDebugPrint(KOP_DEBUG_LINK_RESET, "               Cached Settings    Current Settings:\n");
    KopDebugPrint(KOP_DEBUG_LINK_RESET, "---------------------------------------------------\n");
    KopDebugPrint(KOP_DEBUG_LINK_RESET, "AutoNeg FC     0x%08X             0x%08X\n",
                  handle->LinkSettings.AutoNegAdvertisedFlowControl, hw->fc);
    KopDebugPrint(KOP_DEBUG_LINK_RESET, "LoopbackMode   0x%08X             0x%08X\n", handle->LinkSettings.LoopbackMode,
                  link->LoopbackMode);
    // A missing link outranks a setup failure: if both happen, the caller sees
    // KOP_ADAPTER_HAS_NO_LINK. Success therefore needs a completed setup and a link that is up.
    return link->LinkEstablished == 0 ? KOP_ADAPTER_HAS_NO_LINK : status;
}

uint32_t _KopVeskGetLinkState(KOP_ADAPTER_HANDLE handle, KOP_LINK_STATE* link) {
    KopVeskFamilyState* state = _KopVeskCheckedState(handle);
    if (state == nullptr) {
        KopDebugPrint(KOP_DEBUG_GET_LINK, "KopVeskGetLinkState: returning(%08X)\n", KOP_ADAPTER_HANDLE_INVALID);
        return KOP_ADAPTER_HANDLE_INVALID;
    }
    if (link == nullptr) return KOP_INVALID_PARAMETER;
    vesk_hw* hw = &state->Hw;
    // The stopped flag is cleared so that the shared code's link check runs as if the adapter were
    // started, then restored further down. A return added between the two points would leave a
    // stopped adapter marked as running.
    const uint8_t stopped = hw->adapter_stopped;
    hw->adapter_stopped = 0;
    vesk_check_for_link(hw);
    // STATUS is read after the link check, so the answer reflects the state the check leaves
    // behind.
    const bool up = (vesk_rd32(hw, VESK_STATUS) & VESK_STATUS_LINK_UP) != 0;
    link->LinkEstablished = up ? 1 : 0;
    link->LinkSpeedDuplex = up ? kVeskLinkSpeed10G : kVeskLinkNoSpeed;
    link->LinkFlowControl = hw->fc;
    // There is no separate media probe: this copies the link flag, so an attached cable without a
    // link reads as not present.
    link->MediaPresent = link->LinkEstablished;
    link->MediaType = 1;
    link->LoopbackMode = VeskLoopbackBit(hw);
    hw->adapter_stopped = stopped;
    KopDebugPrint(KOP_DEBUG_GET_LINK, "KopVeskGetLinkState: returning(%08X)\n", KOP_SUCCESS);
    KopDebugPrint(KOP_DEBUG_GET_LINK, " LinkEstablished = %d\n", link->LinkEstablished);
    KopDebugPrint(KOP_DEBUG_GET_LINK, " LinkFlowControl = 0x%x\n", link->LinkFlowControl);
    KopDebugPrint(KOP_DEBUG_GET_LINK, " MediaPresent    = %d\n", link->MediaPresent);
    KopDebugPrint(KOP_DEBUG_GET_LINK, " LoopbackMode    = 0x%x\n", link->LoopbackMode);
    return KOP_SUCCESS;
}

uint32_t _KopVeskGetLinkSettings(KOP_ADAPTER_HANDLE handle, KOP_LINK_SETTINGS* settings) {
    // Checked ahead of the handle, so when both arguments are bad the caller gets
    // KOP_INVALID_PARAMETER.
    if (settings == nullptr) return KOP_INVALID_PARAMETER;
    KopVeskFamilyState* state = _KopVeskCheckedState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    const KOP_LINK_SETTINGS& cached = handle->LinkSettings;
    settings->Size = sizeof(KOP_LINK_SETTINGS);
    // Flow control comes from the hardware record and loopback from the register, not from the
    // cached settings, which is what makes the comparison below meaningful.
    settings->AutoNegAdvertisedFlowControl = state->Hw.fc;
    settings->LoopbackMode = VeskLoopbackBit(&state->Hw);
    // A mismatch is only logged. The caller still gets the current values and KOP_SUCCESS, and the
    // cache is not brought into line.
    if (settings->Size != cached.Size || settings->AutoNegAdvertisedFlowControl != cached.AutoNegAdvertisedFlowControl ||
        settings->LoopbackMode != cached.LoopbackMode) {
        KopDebugPrint(KOP_DEBUG_GET_LINK, "KopVeskGetLinkSettings: Current link settings do no match shared code.\n");
        KopDebugPrint(KOP_DEBUG_GET_LINK, "              Cached Settings    Current Settings:\n");
        KopDebugPrint(KOP_DEBUG_GET_LINK, "---------------------------------------------------\n");
        KopDebugPrint(KOP_DEBUG_GET_LINK, "Size           0x%08X             0x%08X\n", cached.Size, settings->Size);
        KopDebugPrint(KOP_DEBUG_GET_LINK, "AutoNeg FC     0x%08X             0x%08X\n",
                      cached.AutoNegAdvertisedFlowControl, settings->AutoNegAdvertisedFlowControl);
        KopDebugPrint(KOP_DEBUG_GET_LINK, "LoopbackMode   0x%08X             0x%08X\n", cached.LoopbackMode,
                      settings->LoopbackMode);
    }
    // Speed and autonegotiation are fixed answers rather than readings. Fields not assigned in
    // this function, such as ForcedSpeedDuplex, keep whatever the caller had in them.
    settings->AutoNegAdvertisedSpeedDuplex = kVeskLinkSpeed10G;
    settings->AutoNegEnabled = 1;
    return KOP_SUCCESS;
}

bool _KopVeskHasLinkChanged(KOP_ADAPTER_HANDLE handle) {
    KopVeskFamilyState* state = _KopVeskCheckedState(handle);
    // A bad handle looks the same as an unchanged link, since the bool has no third value.
    if (state == nullptr) return false;
    // Tests bit 2 of a fresh register read; no earlier link state is kept here for comparison.
    return (vesk_rd32(&state->Hw, VESK_ICR) & 0x4) != 0;
}

uint32_t _KopVeskGetFlowControlPauseTime(KOP_ADAPTER_HANDLE handle, uint32_t* pause_time) {
    KopVeskFamilyState* state = _KopVeskCheckedState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (pause_time == nullptr) return KOP_INVALID_PARAMETER;
    *pause_time = vesk_rd32(&state->Hw, VESK_PAP);
    return KOP_SUCCESS;
}

uint32_t _KopVeskSetFlowControlPauseTime(KOP_ADAPTER_HANDLE handle, uint16_t pause_time) {
    KopVeskFamilyState* state = _KopVeskCheckedState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    // Changes the field in the hardware record and writes no register, whereas the getter above
    // reads the register.
    state->Hw.fc_pause_time = pause_time;
    return KOP_SUCCESS;
}

// ---- EEPROM ----

uint32_t _KopVeskGetEepromSize(KOP_ADAPTER_HANDLE handle, uint32_t* size) {
    if (_KopVeskCheckedState(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (size == nullptr) return KOP_INVALID_PARAMETER;
    *size = VESK_EEPROM_WORDS;
    return KOP_SUCCESS;
}

uint32_t _KopVeskReadEeprom16(KOP_ADAPTER_HANDLE handle, uint32_t word, uint16_t* value) {
    KopVeskFamilyState* state = _KopVeskCheckedState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (value == nullptr) return KOP_INVALID_PARAMETER;
    // Valid indexes run from 0 to VESK_EEPROM_WORDS - 1; on a refused index the output is left
    // untouched.
    if (word >= VESK_EEPROM_WORDS) return KOP_EEPROM_INDEX_BAD_OUT_RANGE;
    *value = vesk_ee_read_word(&state->Hw, word);
    return KOP_SUCCESS;
}

uint32_t _KopVeskWriteEeprom16(KOP_ADAPTER_HANDLE handle, uint32_t word, uint16_t value) {
    KopVeskFamilyState* state = _KopVeskCheckedState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (word >= VESK_EEPROM_WORDS) return KOP_EEPROM_INDEX_BAD_OUT_RANGE;
    // No checksum step follows, so several words can be written in a row and
    // _KopVeskUpdateEepromChecksum called once at the end. The write gives no result to check
    // here.
    vesk_ee_write_word(&state->Hw, word, value);
    return KOP_SUCCESS;
}

uint32_t _KopVeskUpdateEepromChecksum(KOP_ADAPTER_HANDLE handle) {
    KopVeskFamilyState* state = _KopVeskCheckedState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    vesk_ee_update_checksum(&state->Hw);
    return KOP_SUCCESS;
}

uint32_t _KopVeskCalculateEepromChecksum(KOP_ADAPTER_HANDLE handle, uint16_t* checksum) {
    KopVeskFamilyState* state = _KopVeskCheckedState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (checksum == nullptr) return KOP_INVALID_PARAMETER;
    uint16_t sum = 0;
    // Sums the words before the checksum word, which is itself left out. The sum wraps at 16 bits:
    // 0xFFF0 plus 0x0020 becomes 0x0010. Subtracting it from VESK_EE_SUM, also modulo 65536, gives
    // the value that brings the total to exactly VESK_EE_SUM.
    for (uint32_t i = 0; i < VESK_EE_CHECKSUM_WORD; ++i)
        sum = static_cast<uint16_t>(sum + vesk_ee_read_word(&state->Hw, i));
    *checksum = static_cast<uint16_t>(VESK_EE_SUM - sum);
    return KOP_SUCCESS;
}

uint32_t _KopVeskWriteEepromImage(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t words, uint8_t include_address,
                                  uint16_t* previous) {
    KopVeskFamilyState* state = _KopVeskCheckedState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (image == nullptr) return KOP_EEPROM_IMAGE_BAD;
    uint32_t size = VESK_EEPROM_WORDS;
    // A failed query, or a size beyond the family's limit, falls back to that limit, so the loop
    // below can't run past VESK_EEPROM_WORDS.
    if (KopGetEepromSize(handle, &size) != KOP_SUCCESS || size > VESK_EEPROM_WORDS) size = VESK_EEPROM_WORDS;
    // The smaller count wins: with a size of 64, a 40-word image ends at 40 and a 100-word image
    // is cut at 64.
    const uint32_t end = words < size ? words : size;
    // Starting at 3 keeps words 0 to 2, the 6 bytes of the adapter's own address. An image of 3
    // words or fewer then writes nothing.
    for (uint32_t i = include_address != 0 ? 0 : 3; i < end; ++i) {
        // Skips words that the caller's earlier copy shows as unchanged. The comparison is with
        // that copy, not with the EEPROM, so previous must match the present contents or needed
        // writes are left out.
        if (previous != nullptr && previous[i] == image[i]) continue;
        vesk_ee_write_word(&state->Hw, i, image[i]);
    }
    // Runs even when the loop wrote nothing, and its status becomes the result of the whole call.
    return KopUpdateManageabilityCrcsAndChecksum(handle);
}

uint32_t _KopVeskReadAdapterMacAddress(KOP_ADAPTER_HANDLE handle, uint8_t* address) {
    KopVeskFamilyState* state = _KopVeskCheckedState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (address == nullptr) return KOP_INVALID_PARAMETER;
    vesk_get_ee_mac_addr(&state->Hw, address);
    return KOP_SUCCESS;
}
