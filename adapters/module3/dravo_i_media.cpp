// Adapter module 3: the shared code's media type, module type and physical layers translated into
// the access layer's values, and the overheating checks (through registers or the external PHY).
#include "dravo_api.h"
#include "dravo_i.h"
#include "dravo_i_media.h"
#include "dravo_osdep.h"
#include "dravo_phy.h"
#include "kop.h"

namespace {

// Translates what the shared code reports about port and module into the access layer's numbers,
// and checks for overheating. The media type and physical layer queries call into the shared code
// and, on the newest family, hold the tools ACI around that call; the module class comes straight
// from the stored module type. Small tables and a bit mask do the mapping. The overheating checks
// deliver a 0 or 1 flag through a pointer, separate from the returned status.
constexpr uint32_t kMediaUnknown = 0xFFFF;
constexpr uint32_t kMediaLog = KOP_DEBUG_GET_LINK;

struct MediaRow {
    uint32_t shared;
    uint32_t media;
    const char* message;
};
// Shared values 1, 2 and 6 fold into one media value, so the mapping cannot be reversed. A value
// without a row ends as kMediaUnknown.
const MediaRow kMediaRows[] = {
    {1, 1, "Media type is fiber.\n"},        {2, 1, "Media type is fiber.\n"},
    {6, 1, "Media type is fiber.\n"},        {3, 2, "Media type is QSFP.\n"},
    {4, 0, "Media type is copper.\n"},       {5, 3, "Media type is SerDes.\n"},
    {8, 6, "Media type is Direct Attach.\n"},
};

// Module classes: direct-attach cables and 1000BASE-T modules, optical modules, none, other.
constexpr uint32_t kClassCopper = 0, kClassOptical = 1, kClassNone = 2, kClassOther = 3;
constexpr uint32_t kLastModuleType = 16;
// One bit per module type number: 1, 2, 5, 6 and 11 to 16, together 0x1F866. A type up to
// kLastModuleType whose bit is clear counts as copper.
constexpr uint32_t kOpticalTypes = (1u << 1) | (1u << 2) | (1u << 5) | (1u << 6) | (0x3Fu << 11);

// The shared code's physical-layer bits that move to other positions of the access layer's set.
struct LayerMove {
    uint32_t bit;
    uint32_t position;
};
// The old bits are 14 to 18 and the new positions 29 to 33. The ranges do not overlap, so no row
// disturbs a bit that another row has placed.
const LayerMove kLayerMoves[] = {{0x4000, 31}, {0x8000, 29}, {0x10000, 30}, {0x20000, 32}, {0x40000, 33}};
constexpr uint32_t kLayersBad = 1;

// Overheating: the status register's bit 20 counts when bit 0 of the register at entry 7 of the
// register-offset table is set; the external PHY reports it in bit 14 of 30.0xCC00.
constexpr uint32_t kOverheatRegisterEntry = 7;
constexpr uint32_t kStatusRegister = 0x00008;
constexpr uint32_t kStatusOverheated = 1u << 20;
constexpr uint32_t kPhyOverheatDevice = 30, kPhyOverheatRegister = 0xCC00;
constexpr uint16_t kPhyOverheated = 1u << 14;

bool IsNewest(KOP_ADAPTER_HANDLE handle) { return handle->MacType == KOP_DRAVO_FAMILY_RUVIK; }

}  // namespace

uint32_t _KopDravoGetMediaType(KOP_ADAPTER_HANDLE handle) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", __func__);
    KopDravoFamilyState* state = _KopDravoGetValidFamilyState(handle);
    if (state == nullptr) return kMediaUnknown;
    const bool claim = IsNewest(handle);
    // A failed claim returns before the shared code is called, and there is nothing to release on
    // that path.
    if (claim && _KopDravoAcquireToolsAci(handle) != KOP_SUCCESS) return kMediaUnknown;
    const uint32_t shared = dravo_get_media_type(&state->hw);
    // Released before the table search, so that both returns below leave the ACI free.
    if (claim) _KopDravoReleaseToolsAci(handle);
    for (const MediaRow& row : kMediaRows) {
        if (row.shared != shared) continue;
        KopDebugPrint(kMediaLog, "%s", row.message);
        return row.media;
    }
    KopDebugPrint(kMediaLog, "Media type unknown.\n");
    return kMediaUnknown;
}

uint32_t _KopDravoGetSfpType(KOP_ADAPTER_HANDLE handle) {
    const KopDravoFamilyState* state = _KopDravoGetValidFamilyState(handle);
    if (state == nullptr) return kClassNone;
    const uint32_t type = state->hw.phy.sfp_type;
    if (type == DRAVO_SFP_TYPE_NOT_PRESENT) return kClassNone;
    // This bound also keeps the shift below within the 32 bits of the mask.
    if (type > kLastModuleType) return kClassOther;
    // Type 5 finds its bit set in 0x1F866 and is optical; type 3 finds a clear bit and is copper.
    return (kOpticalTypes >> type) & 1 ? kClassOptical : kClassCopper;
}

uint32_t _KopDravoGetSupportedPhysicalLayerType(KOP_ADAPTER_HANDLE handle, uint64_t* layers) {
    if (layers == nullptr) return kLayersBad;
    KopDravoFamilyState* state = _KopDravoGetValidFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    const bool claim = IsNewest(handle);
    if (claim) {
        const uint32_t status = _KopDravoAcquireToolsAci(handle);
        if (status != KOP_SUCCESS) return status;
    }
    uint64_t set = 0;
    // Without a module the shared code is not asked, and the caller gets an empty set with
    // KOP_SUCCESS.
    if (state->hw.phy.sfp_type != DRAVO_SFP_TYPE_NOT_PRESENT) {
        const uint32_t shared = dravo_get_supported_physical_layer(&state->hw);
        set = shared;
        for (const LayerMove& move : kLayerMoves) {
            if ((shared & move.bit) == 0) continue;
            // The bit is widened before it is inverted; a 32-bit inverse would also clear
            // positions 32 and 33 set by other rows. As an example, 0x4001 becomes 0x80000001.
            set &= ~uint64_t{move.bit};
            set |= uint64_t{1} << move.position;
        }
    }
    if (claim) _KopDravoReleaseToolsAci(handle);
    *layers = set;
    return KOP_SUCCESS;
}

uint32_t _KopDravoCheckOverheating(KOP_ADAPTER_HANDLE handle, uint8_t* overheated) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering _KopDravoCheckOverheating\n");
    KopDravoFamilyState* state = _KopDravoGetValidFamilyState(handle);
    if (state == nullptr || overheated == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    *overheated = 0;
    dravo_hw& hw = state->hw;
    if (hw.phy.type == dravo_phy_fw) {
        // The callback is optional: without one the flag stays 0 and the call still succeeds.
        if (hw.phy.ops.check_overtemp != nullptr && hw.phy.ops.check_overtemp(&hw) != 0) *overheated = 1;
        return KOP_SUCCESS;
    }
    // The status register is read only if the enabling bit is set, because the second operand is
    // skipped otherwise.
    if ((dravo_rd32(&hw, hw.reg_map[kOverheatRegisterEntry]) & 1) != 0 &&
        (dravo_rd32(&hw, kStatusRegister) & kStatusOverheated) != 0) {
        *overheated = 1;
    }
    return KOP_SUCCESS;
}

uint32_t _KopSarvoEmTCheckOverheating(KOP_ADAPTER_HANDLE handle, uint8_t* overheated) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering _KopSarvoEmTCheckOverheating\n");
    if (overheated == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    *overheated = 0;
    // Starting from 0 means that a failed read which stores nothing reports no overheating; the
    // caller has to look at the returned status to tell the difference.
    uint16_t value = 0;
    const uint32_t status = KopReadPhyRegister16Ex(handle, kPhyOverheatDevice, kPhyOverheatRegister, &value);
    *overheated = (value & kPhyOverheated) != 0 ? 1 : 0;
    return status;
}
