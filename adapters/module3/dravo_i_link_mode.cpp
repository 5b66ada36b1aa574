// Adapter module 3: the link modes of the MAC-PHY interface. olvan and nerit keep the mode in the
// auto-negotiation control registers; the newest generation keeps it as a PHY type of its firmware's
// link information and PHY configuration.
#include <iterator>
#include <span>

#include "dravo_i.h"
#include "dravo_i_link.h"
#include "dravo_nerit_link.h"
#include "dravo_osdep.h"
#include "dravo_ruvik_phy.h"

namespace {

// The auto-negotiation control registers and their fields.
constexpr uint32_t kAutoc = 0x042A0;
constexpr uint32_t kAutoc2 = 0x042A8;
// LMS sits in bits 15:13, so a register value of 0x6000 reads as LMS 3.
constexpr uint32_t kAutocLmsShift = 13;
constexpr uint32_t kAutocLmsMask = 0x7u << kAutocLmsShift;
constexpr uint32_t kAutocPmaShift = 7;
// Applied after shifting, unlike the LMS and SPMA masks, which are already in register position.
constexpr uint32_t kAutocPmaMask = 0x3;
// Bit 9 is also the top bit of the 9:7 field, so the KR pattern 0b101 implies K set and PMA 1.
constexpr uint32_t kAutocK = 1u << 9;
constexpr uint32_t kAutocBits9To7Shift = 7;
constexpr uint32_t kAutocBits9To7Mask = 0x7;
constexpr uint32_t kAutocRestartAn = 1u << 12;
constexpr uint32_t kAutoc2SpmaShift = 16;
constexpr uint32_t kAutoc2SpmaMask = 0x3u << kAutoc2SpmaShift;
// LMS 1, 4, 6 and 7 name a KR mode on nerit only with bits 9:7 at 0b101 and SPMA 0.
constexpr uint32_t kAutocKrParallel = 0x5;

// Report mode of the PHY capabilities: the active configuration, and the default one.
constexpr uint8_t kCapsActiveConfig = 4;
constexpr uint8_t kCapsDefaultConfig = 8;
constexpr uint8_t kPhyCfgAutoUpdate = 0x20;

struct LinkModeName {
    uint32_t mode;
    const char* name;
};
constexpr LinkModeName kLinkModeNames[] = {
    {0, "Unknown"},
    {2, "Copper"},
    {3, "SGMII"},
    {6, "XAUI 10gb No AN"},
    {7, "CX4 10gb No AN"},
    {8, "KX/KX4 1gb/10gb"},
    {9, "KX/KX4 1g/10g with Clause 37 1gb AN "},
    {10, "BX 1gb"},
    {11, "BX 1gb with Clause 37 AN"},
    {12, "KX4 10gb No AN"},
    {13, "KX 1gb"},
    {14, "SFI 1gb"},
    {15, "SFI 1gb with Clause 37 AN"},
    {16, "SFI 10gb Serial No Backplane AN"},
    {17, "KR 10gb Serial No Backplane AN"},
    {18, "XFI 10gb Serial No Backplane AN"},
    {19, "KR/KX4/KX 1gb/10gb No 1gb AN"},
    {20, "KR/KX4/KX with Clause 37 1gb AN"},
    {21, "KR/KX4/KX/SGMII 100mb/1gb/10gb"},
    {22, "SGMII KX 100mb/1gb"},
    {23, "SGMII SFI 100mb/1gb"},
    {24, "KX/BX 1gb"},
    {25, "KX/BX 1gb with Clause 37 AN"},
    {26, "2500BASE-KX"},
    {33, "LR 10gb"},
    {35, "SR 10gb"},
    {58, "AOC/ACC 10gb"},
    {59, "C2C 10gb"},
    {62, "2500BASE-X"},
    {63, "KR 5gb"},
    {64, "Copper 5gb"},
};

// Registers the mode's name in the access layer's table and answers the mode number.
uint32_t Mode(uint32_t mode) {
    // A number without a row is registered and answered as mode 0, so a mode must have a name here
    // before it can be reported.
    for (const LinkModeName& row : kLinkModeNames) {
        if (row.mode == mode) return KopRegisterLinkModeName(mode, row.name);
    }
    return KopRegisterLinkModeName(0, "Unknown");
}

// The newest generation's modes and their bits in the low PHY type word, in list order.
struct PhyTypeMode {
    uint32_t mode;
    // One mode may cover several PHY types: 0x109D for mode 2 is bits 0, 2, 3, 4, 7 and 12. No bit
    // appears in two rows, so a single bit leads to one mode at most.
    uint64_t bits;
};
constexpr PhyTypeMode kPhyTypeModes[] = {
    {2, 0x109D},    {3, 0x42},       {13, 0x20},      {62, 0x100},     {26, 0x200},
    {64, 0x400},    {63, 0x800},     {16, 0x2000},    {35, 0x4000},    {33, 0x8000},
    {17, 0x10000},  {58, 0x20000},   {59, 0x40000},
};

// The mode of a low PHY type word with exactly one known bit; several bits are no mode.
uint32_t ModeOfPhyType(uint64_t phy_type_low) {
    // Subtracting 1 and masking removes the lowest set bit, so anything left means two or more
    // bits. 0x42 & 0x41 leaves 0x40 and gives mode 0, while 0x40 & 0x3F is 0 and goes on to mode
    // 3.
    if (phy_type_low == 0 || (phy_type_low & (phy_type_low - 1)) != 0) return 0;
    for (const PhyTypeMode& row : kPhyTypeModes) {
        if ((row.bits & phy_type_low) != 0) return row.mode;
    }
    return 0;
}

uint32_t Lms(uint32_t autoc) { return (autoc & kAutocLmsMask) >> kAutocLmsShift; }
uint32_t Pma(uint32_t autoc) { return (autoc >> kAutocPmaShift) & kAutocPmaMask; }
uint32_t Spma(uint32_t autoc2) { return (autoc2 & kAutoc2SpmaMask) >> kAutoc2SpmaShift; }

// The result argument is what the caller already decoded for LMS 1, and it is handed back when
// nothing here matches. For example, 0x8280 has K set, PMA 1 and LMS 4, which gives mode 8.
uint32_t OlvanMode(uint32_t autoc, uint32_t result) {
    const uint32_t lms = Lms(autoc);
    if ((autoc & kAutocK) != 0) {
        if (lms == 0) return Mode(13);
        if (Pma(autoc) == 1 && lms == 4) return Mode(8);
        if (Pma(autoc) == 1 && lms == 6) return Mode(9);
        return result;
    }
    if (lms == 0) return Mode(10);
    if (lms == 2) return Mode(11);
    return result;
}

// LMS alone, or LMS with K or SPMA, settles 0, 2, 3 and 5. The other values need the KR pattern,
// and without it the caller's result stands.
uint32_t NeritMode(uint32_t autoc, uint32_t autoc2, uint32_t result) {
    const bool k = (autoc & kAutocK) != 0;
    const uint32_t spma = Spma(autoc2);
    switch (Lms(autoc)) {
        case 0: return Mode(k ? 24 : 14);
        case 2: return Mode(k ? 25 : 15);
        // SPMA alone separates these three modes, since their first register holds the same LMS.
        // SPMA 3 falls back to the caller's value, which is mode 0 because LMS is not 1 here.
        case 3:
            if (spma == 0) return Mode(17);
            if (spma == 1) return Mode(18);
            if (spma == 2) return Mode(16);
            return result;
        case 5: return Mode(k ? 22 : 23);
        // LMS 1, 4, 6 and 7 go on to the KR test. LMS 1 has no case in the second switch, so it
        // ends with the caller's result either way.
        default: break;
    }
    // Example: 0xC280 shifted right by 7 is 0x185, whose low three bits are 0b101; with SPMA 0 and
    // LMS 6 that is mode 20.
    const bool kr = ((autoc >> kAutocBits9To7Shift) & kAutocBits9To7Mask) == kAutocKrParallel && spma == 0;
    if (!kr) return result;
    switch (Lms(autoc)) {
        case 4: return Mode(19);
        case 6: return Mode(20);
        case 7: return Mode(21);
        default: return result;
    }
}

// The first register's change per mode: bits cleared, then bits set.
struct AutocChange {
    uint32_t mode;
    uint32_t clear;
    uint32_t set;
};
// The rows rely on _KopDravoSetLinkMode having cleared LMS first, which is why mode 16 can set
// 0x6000 without clearing anything. Modes 8 and 19 share one value, as do 9 and 20: olvan decodes
// 0x8280 as 8, nerit as 19. Each mode has one row, so the loop needs no early exit.
constexpr AutocChange kAutocChanges[] = {
    {6, 0x2180, 0x2000},  {7, 0x2180, 0x2100},  {12, 0x2180, 0x2080}, {8, 0x8380, 0x8280},
    {19, 0x8380, 0x8280}, {9, 0xC380, 0xC280},  {20, 0xC380, 0xC280}, {21, 0xE380, 0xE280},
    {13, 0, 0x200},       {24, 0, 0x200},       {10, 0x200, 0},       {14, 0x200, 0},
    {11, 0x4200, 0x4000}, {15, 0x4200, 0x4000}, {16, 0, 0x6000},      {17, 0, 0x6000},
    {18, 0, 0x6000},      {22, 0, 0xA200},      {23, 0xA200, 0xA000}, {25, 0, 0x4200},
};

// The second register's SPMA per mode (modes not listed leave it).
struct SpmaChange {
    uint32_t mode;
    uint32_t spma;
};
// Modes 16, 17 and 18 write the same first register and differ only here. Modes 19 to 21 need SPMA
// 0, or NeritMode would not recognise them when reading back.
constexpr SpmaChange kSpmaChanges[] = {{16, 2}, {18, 1}, {17, 0}, {19, 0}, {20, 0}, {21, 0}};

constexpr uint32_t kNeritModes[] = {6, 7, 22, 23, 24, 25, 14, 15, 16, 17, 18, 19, 20, 21, 12};
constexpr uint32_t kOlvanModes[] = {6, 7, 8, 9, 10, 11, 12, 13};
// The nerit list has exactly 15 entries, so one more stops the build until the limit is raised.
static_assert(std::size(kNeritModes) <= KOP_DRAVO_SUPPORTED_LINK_MODES_MAX);

}  // namespace

// Mode 0 stands both for an invalid handle and for a register combination that names no mode.
uint32_t _KopDravoGetLinkMode(KOP_ADAPTER_HANDLE handle) {
    KopDravoFamilyState* family = _KopDravoGetValidFamilyState(handle);
    if (family == nullptr) return Mode(0);
    const uint32_t autoc = dravo_rd32(&family->hw, kAutoc);
    const uint32_t autoc2 = dravo_rd32(&family->hw, kAutoc2);
    uint32_t result = Mode(0);
    // LMS 1 means the same on both generations, so it is decoded once and passed on as the
    // fallback. PMA 3 stays at mode 0.
    if (Lms(autoc) == 1) {
        if (Pma(autoc) == 0) result = Mode(6);
        if (Pma(autoc) == 1) result = Mode(12);
        if (Pma(autoc) == 2) result = Mode(7);
    }
    if (handle->MacType == KOP_DRAVO_FAMILY_OLVAN) return OlvanMode(autoc, result);
    return NeritMode(autoc, autoc2, result);
}

uint32_t _KopDravoSetLinkMode(KOP_ADAPTER_HANDLE handle, uint32_t mode, uint32_t /*index*/) {
    KopDravoFamilyState* family = _KopDravoGetValidFamilyState(handle);
    if (family == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    dravo_hw* hw = &family->hw;
    const bool nerit = handle->MacType == KOP_DRAVO_FAMILY_NERIT;
    // Once a saved copy is valid it takes precedence over the register, so a new mode builds on
    // the saved configuration and not on what the hardware currently shows.
    uint32_t autoc = hw->mac.saved_autoc_valid ? hw->mac.saved_autoc : dravo_rd32(hw, kAutoc);
    // The nerit test is needed because the second register is saved only on nerit; olvan has to
    // read it.
    uint32_t autoc2 = hw->mac.saved_autoc_valid && nerit ? hw->mac.saved_autoc2 : dravo_rd32(hw, kAutoc2);
    autoc &= ~kAutocLmsMask;
    for (const AutocChange& row : kAutocChanges) {
        if (row.mode == mode) autoc = (autoc & ~row.clear) | row.set;
    }
    for (const SpmaChange& row : kSpmaChanges) {
        if (row.mode == mode) autoc2 = (autoc2 & ~kAutoc2SpmaMask) | (row.spma << kAutoc2SpmaShift);
    }
    if (nerit) {
        hw->mac.saved_autoc2 = autoc2;
        // The second register goes first, so the new SPMA is in place when the write to the first
        // one restarts auto-negotiation.
        dravo_wr32(hw, kAutoc2, autoc2);
    }
    hw->mac.saved_autoc = autoc;
    // The restart bit is added only to the written value, not to the saved copy, which a later
    // call takes as its starting point.
    dravo_wr32(hw, kAutoc, autoc | kAutocRestartAn);
    if (nerit) dravo_reset_pipeline_nerit(hw);
    hw->mac.saved_autoc_valid = true;
    return KOP_SUCCESS;
}

uint32_t _KopRuvikGetLinkMode(KOP_ADAPTER_HANDLE handle) {
    KopDravoFamilyState* family = _KopDravoGetValidFamilyState(handle);
    if (family == nullptr) return Mode(0);
    if (_KopDravoAcquireToolsAci(handle) != KOP_SUCCESS) return Mode(0);
    dravo_hw* hw = &family->hw;
    // From here to the release there must be no early return, since the tools interface is held; a
    // failed query therefore just leaves the result at mode 0.
    hw->link.get_link_info = true;
    dravo_link_status link{};
    uint32_t result = Mode(0);
    if (dravo_aci_get_link_info(hw, true, &link) != DRAVO_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_GET_LINK, "Couldn't get link info.\n");
    } else {
        _KopRuvikLogLinkStatus(link);
        // A link word with several PHY types set yields mode 0, as ModeOfPhyType accepts a single
        // bit only.
        result = Mode(ModeOfPhyType(link.phy_type_low));
    }
    _KopDravoReleaseToolsAci(handle);
    return result;
}

uint32_t _KopRuvikSetLinkMode(KOP_ADAPTER_HANDLE handle, uint32_t mode, uint32_t /*index*/) {
    KopDravoFamilyState* family = _KopDravoGetValidFamilyState(handle);
    if (family == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    uint64_t mask = 0;
    for (const PhyTypeMode& row : kPhyTypeModes) {
        if (row.mode == mode) mask = row.bits;
    }
    dravo_aci_get_phy_caps_data caps{};
    // The new configuration starts from the active one, so fields other than the PHY types and the
    // auto-update flag keep their present settings.
    if (dravo_aci_get_phy_caps(&family->hw, false, kCapsActiveConfig, &caps) != DRAVO_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_LINK_RESET, "ERROR: Failed to get PHY capabilities\n");
        return KOP_ADMIN_QUEUE_COMMAND_FAILED;
    }
    dravo_aci_set_phy_cfg_data cfg{};
    dravo_copy_phy_caps_to_cfg(&caps, &cfg);
    cfg.caps |= kPhyCfgAutoUpdate;
    cfg.phy_type_low = mask;
    // The modes in the table live in the low word only, so no type of the high word is requested.
    cfg.phy_type_high = 0;
    if (dravo_aci_set_phy_cfg(&family->hw, &cfg) != DRAVO_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_LINK_RESET, "ERROR: Failed to set PHY configuration\n");
        return KOP_ADMIN_QUEUE_COMMAND_FAILED;
    }
    return KOP_SUCCESS;
}

// The caller's array is filled without a size argument, so it must have room for
// KOP_DRAVO_SUPPORTED_LINK_MODES_MAX entries. The count is zeroed before the generation is
// checked, so later failures leave an empty list.
uint32_t _KopDravoGetSupportedLinkMode(KOP_ADAPTER_HANDLE handle, uint32_t* modes, uint32_t* count) {
    KopDravoFamilyState* family = _KopDravoGetValidFamilyState(handle);
    if (family == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (modes == nullptr || count == nullptr) return 1;
    *count = 0;
    std::span<const uint32_t> fixed;
    switch (handle->MacType) {
        case KOP_DRAVO_FAMILY_NERIT: fixed = kNeritModes; break;
        case KOP_DRAVO_FAMILY_OLVAN: fixed = kOlvanModes; break;
        case KOP_DRAVO_FAMILY_RUVIK: break;
        default: return KOP_ADAPTER_DOES_NOT_SUPPORT_FEATURE;
    }
    if (handle->MacType != KOP_DRAVO_FAMILY_RUVIK) {
        for (const uint32_t mode : fixed) modes[(*count)++] = Mode(mode);
        return KOP_SUCCESS;
    }
    const uint32_t taken = _KopDravoAcquireToolsAci(handle);
    // The acquire status is passed on, whereas _KopRuvikGetLinkMode turns the same failure into
    // mode 0.
    if (taken != KOP_SUCCESS) return taken;
    dravo_aci_get_phy_caps_data caps{};
    uint32_t result = KOP_SUCCESS;
    if (dravo_aci_get_phy_caps(&family->hw, false, kCapsDefaultConfig, &caps) != DRAVO_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_LINK_RESET, "ERROR: Failed to get PHY capabilities\n");
        result = KOP_ADMIN_QUEUE_COMMAND_FAILED;
    } else {
        for (const PhyTypeMode& row : kPhyTypeModes) {
            // One shared bit is enough to list a mode, and each mode is listed once. A word of
            // 0x2005 matches mode 2 by bits 0 and 2 and mode 16 by bit 13, so the count ends at 2.
            if ((row.bits & caps.phy_type_low) != 0) modes[(*count)++] = Mode(row.mode);
        }
    }
    _KopDravoReleaseToolsAci(handle);
    return result;
}
