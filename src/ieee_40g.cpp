// IEEE test modes of the 40G family: the PHY and serial-lane set-up and its stop, the programming of
// a serial link mode on a lane, and the register fields reached through the indirect window.
#include "ieee_10g.h"

#include "../adapters/module5/brak_phy.h"

namespace {

// Upper words of the PHY id as KopGetPhyIdUpperWord gives them. FortyCopper accepts the first two;
// the third has its own branches in set-up and stop.
constexpr uint16_t kFortyGroupA = 0x03A1;
constexpr uint16_t kFortyGroupB = 0x0154;
constexpr uint16_t kFortyGroupMarvell = 0x0141;

// The window is a pair: the register's address goes to the first, its contents pass through the
// second. The tries bound the wait for the address to settle, at least 1 ms each.
constexpr uint32_t kFortyWindowAddress = 0xA4038;
constexpr uint32_t kFortyWindowData = 0xA403C;
constexpr uint32_t kFortyWindowTries = 10;

// One 32-bit register per lane, 4 bytes apart, so lane 3 is at 0x8C26C.
constexpr uint32_t kFortyLaneRegister = 0x8C260;
constexpr uint32_t kFortyLaneBlocks = 8;
constexpr uint32_t kFortyModeXaui = 6;
constexpr uint32_t kFortyModeBx = 10;

// Indexed by type - 20, so the eleven entries cover the types 20 to 30; a new type needs a new
// entry and a wider range check in IeeeSetup40G.
constexpr uint8_t kFortyModeBytes[] = {0x20, 0x40, 0x60, 0x84, 0x88, 0x90, 0x94, 0x98, 0xA0, 0xC0, 0xE0};

// Clear and Set change the lane register, while LaneWord goes whole to each lane block. FourLanes
// tells whether the blocks' bits in 0xC004 and 0xC00C are cleared too.
struct FortyLaneMode {
    uint32_t Mode;
    uint32_t Clear;
    uint32_t Set;
    uint32_t LaneWord;
    bool FourLanes;
};
// In each row the Set bits lie inside Clear, so a row replaces its fields and leaves nothing of an
// earlier mode in them.
constexpr FortyLaneMode kFortyLaneModes[] = {
    {17, 0x0404070C, 0x04040400, 0x0484, true},   {16, 0x070C, 0x0408, 0x2484, true},
    {18, 0x070C, 0x0404, 0x1484, false},          {6, 0x0730, 0x0300, 0x0248, false},
    {12, 0x02020730, 0x02020310, 0x4248, false},  {7, 0x0730, 0x0320, 0x8248, false},
    {13, 0x01011740, 0x01010240, 0x40020, false}, {14, 0x1740, 0x1200, 0x0020, false},
    {30, 0x0703, 0x0501, 0x10D90, true},          {29, 0x0703, 0x0500, 0x0D90, true},
    {32, 0x00100703, 0x00100503, 0x20B50, false}, {28, 0x00080703, 0x00080502, 0x20910, false},
};

bool FortyCopper(uint16_t group) { return group == kFortyGroupA || group == kFortyGroupB; }

// Needs low <= high <= 31, which the two field functions check first. Bits 15 to 12 give width 4
// and 0xF000. The full width is answered apart because shifting a 32-bit value by 32 is undefined.
uint32_t FortyMask(uint32_t high, uint32_t low) {
    const uint32_t width = high - low + 1;
    return width >= 32 ? 0xFFFFFFFFu : ((1u << width) - 1) << low;
}

// Reads window register `reg`: the address is written until it reads back (the window is shared
// with the firmware), then the data. The status of a failed access, or 0xC86A0004 when the address
// never read back.
uint32_t FortyWindowRead(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint32_t* data) {
    uint32_t status = KOP_TIMEOUT_ERROR;
    for (uint32_t attempt = 0; attempt < kFortyWindowTries; ++attempt) {
        status = _KopBrakWriteMacRegisterSafe32(handle, kFortyWindowAddress, reg);
        KopDelayMilliseconds(1);
        uint32_t address = 0;
        // The data is read before the address is checked, so it may belong to another register
        // until the check below passes. Callers use it only on KOP_SUCCESS.
        if (status == KOP_SUCCESS) status = _KopBrakReadMacRegisterSafe32(handle, kFortyWindowData, data);
        if (status == KOP_SUCCESS) status = _KopBrakReadMacRegisterSafe32(handle, kFortyWindowAddress, &address);
        if (status == KOP_SUCCESS && address == reg) return KOP_SUCCESS;
        // Both accesses worked but the address differs. Without this the last try would end the
        // loop with a success status and data of the wrong register.
        if (status == KOP_SUCCESS) status = KOP_TIMEOUT_ERROR;
    }
    return status;
}

// PHY access with the status of the last access kept.
struct FortyPhy {
    KOP_ADAPTER_HANDLE Handle;
    // Each access overwrites this, so a failure followed by a working access is no longer seen.
    uint32_t Status = KOP_SUCCESS;
    uint16_t Read(uint32_t page, uint32_t reg) {
        uint16_t value = 0;
        Status = KopReadPhyRegister16Ex(Handle, page, reg, &value);
        return value;
    }
    void Write(uint32_t page, uint32_t reg, uint16_t value) { Status = KopWritePhyRegister16Ex(Handle, page, reg, value); }
    // Keeps the bits of `keep`, then adds `add`. After a failed read nothing is written and Status
    // stays that of the read, so no register is rebuilt from an unread value.
    void Update(uint32_t page, uint32_t reg, uint16_t keep, uint16_t add) {
        const uint16_t old = Read(page, reg);
        if (Status == KOP_SUCCESS) Write(page, reg, static_cast<uint16_t>((old & keep) | add));
    }
};

// Drops the status on purpose of the long sequences: a failed field does not stop the steps after
// it.
void FortyField(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint32_t high, uint32_t low, uint32_t value) {
    IeeeWriteRegisterField(handle, reg, high, low, value);
}

uint32_t FortyFunction(KOP_ADAPTER_HANDLE handle) {
    KOP_DEVICE_LOCATION location{};
    KopGetAdapterLocation(handle, &location);
    return KopLocationFunction(location.Packed);
}

// The register repeats every 0x800 bytes per PCI function: function 0 uses 0xC100, function 1 uses
// 0xC900.
uint32_t FortyLaneControl(KOP_ADAPTER_HANDLE handle) { return 0xC100 + 0x800 * FortyFunction(handle); }

// The value for the two low bits of PHY register 29/0xC501; the caller passes types 10 to 14 only,
// so the default stands for 11 and 13.
uint16_t FortyForcedBits(uint32_t type) {
    switch (type) {
        case 10: return 3;
        case 12: return 2;
        case 14: return 0;
        default: return 1;
    }
}

void FortyLaneEnable(KOP_ADAPTER_HANDLE handle) {
    // Link mode 6 uses bits 15 to 8 of 0x9808, the other modes bits 7 to 0. The other byte is
    // kept, and IeeeStop40G clears both.
    const uint32_t b = KopGetLinkMode(handle) == kFortyModeXaui ? 8 : 0;
    FortyField(handle, 0x9808, b + 7, b, 0xFF);
    FortyField(handle, 0x98A0, 0, 0, 1);
}

// The serial test patterns (types 53 to 73).
void FortySerialPattern(KOP_ADAPTER_HANDLE handle, uint32_t type, const VREX_IEEE_TEST_RECORD* record) {
    // Ten words are cleared, but a pattern fills just the first six (0x980C to 0x9820), so nothing
    // of an earlier pattern remains behind it.
    for (uint32_t reg = 0x980C; reg <= 0x9830; reg += 4) FortyField(handle, reg, 31, 0, 0);
    const uint32_t p = FortyLaneControl(handle);
    FortyField(handle, p, 31, 29, 0);
    // These two types need only the lane control register: the choice goes to bits 30 and 29
    // before bit 31 is set.
    if (type == 53 || type == 54) {
        FortyField(handle, p, 24, 24, 0);
        FortyField(handle, p, 30, 29, type == 53 ? 3 : 2);
        FortyField(handle, p, 31, 31, 1);
        return;
    }
    if (type >= 58 && type <= 63) {
        FortyField(handle, 0x9838, 7, 5, 2);
        // Indexed by type - 58: type 58 selects 7, type 59 selects 0 and type 63 selects 4. The
        // selection is in place before bit 0 is set and the lanes are enabled.
        const uint32_t selects[] = {7, 0, 1, 2, 3, 4};
        FortyField(handle, 0x9838, 4, 2, selects[type - 58]);
        FortyField(handle, 0x9838, 0, 0, 1);
        FortyField(handle, 0x98A0, 0, 0, 1);
        FortyLaneEnable(handle);
        return;
    }
    // L, H, F, E, D, C and the count.
    uint32_t words[6] = {0xFFFFFFFF, 0xFFFFFFFF, 0, 0, 0, 0};
    uint32_t count = 2;
    // Overwrites the leading words only. A list of two leaves the other four at their initial
    // zeros; a list may not exceed six, the size of `words`.
    auto set = [&](std::initializer_list<uint32_t> list, uint32_t g) {
        uint32_t i = 0;
        for (const uint32_t w : list) words[i++] = w;
        count = g;
    };
    switch (type) {
        case 55: set({0x07C1F07C, 0x1F07C1F0, 0x7C1F07C1, 0xF07C1F07, 0xC1F07C1F, 0}, 5); break;
        case 56: set({0xAAAAAAAA, 0xAAAAAAAA}, 2); break;
        case 57: set({0xFF00FF00, 0xFF00FF00}, 2); break;
        case 64: break;
        case 65: set({0, 0}, 2); break;
        case 66: set({0x3F333815, 0x553F3338, 0x15553F33, 0x3815553F, 0x33381555, 0}, 5); break;
        case 67: set({0xFAC14FAC, 0x14FAC14F, 0xAC14FAC1, 0x4FAC14FA, 0xC14FAC14, 0}, 5); break;
        case 68: {
            // At most the six words the record holds.
            count = record->pattern_words < 6 ? record->pattern_words : 6;
            // An empty pattern ends here, before the lanes are enabled. A record asking for 9
            // words is cut to 6 above.
            if (count == 0) return;
            for (uint32_t i = 0; i < 6; ++i) words[i] = record->pattern[i];
            break;
        }
        case 72: count = 4; break;
        case 73:
            words[2] = words[3] = 0xFFFFFFFF;
            count = 8;
            break;
        default: return;
    }
    // Count and words are written before bit 6 of 0x9838 and the lane enable, so the lanes are not
    // enabled on a half-written pattern.
    FortyField(handle, 0x989C, 15, 12, count);
    for (uint32_t i = 0; i < 6; ++i) FortyField(handle, 0x980C + 4 * i, 31, 0, words[i]);
    FortyField(handle, 0x9838, 6, 6, 1);
    FortyField(handle, 0x98A0, 2, 1, 0);
    FortyLaneEnable(handle);
    FortyField(handle, 0x9838, 0, 0, 0);
    FortyField(handle, 0x98A0, 0, 0, 1);
}

}  // namespace

bool IeeeServedBy40GModule(KOP_ADAPTER_HANDLE handle) {
    // The null test must come first, since the later terms use the handle.
    return handle != nullptr && KopGetAdapterFamily(handle) == 5 && handle->Functions.GetPhyId == _KopBrakGetPhyId;
}

uint32_t IeeeReadRegisterField(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint32_t high, uint32_t low, uint32_t* value) {
    // The range is checked here because FortyMask relies on it. `*value` is written only on
    // success, so a caller's variable keeps its old contents after a failure.
    if (value == nullptr || high > 31 || low > high) return KOP_INVALID_PARAMETER;
    if (!IeeeServedBy40GModule(handle)) return KOP_NOT_IMPLEMENTED;
    uint32_t data = 0;
    const uint32_t status = FortyWindowRead(handle, reg, &data);
    if (status != KOP_SUCCESS) return status;
    *value = (data & FortyMask(high, low)) >> low;
    return KOP_SUCCESS;
}

uint32_t IeeeWriteRegisterField(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint32_t high, uint32_t low, uint32_t value) {
    if (high > 31 || low > high) return KOP_INVALID_PARAMETER;
    if (!IeeeServedBy40GModule(handle)) return KOP_NOT_IMPLEMENTED;
    const uint32_t mask = FortyMask(high, low);
    uint32_t old = 0;
    // A full-width write replaces all the bits, so it skips the read and `old` stays 0.
    if (mask != 0xFFFFFFFFu) {
        // Merging into a value not read would write the other fields' bits from whatever the
        // window showed: nothing is written then.
        const uint32_t status = FortyWindowRead(handle, reg, &old);
        if (status != KOP_SUCCESS) return status;
    }
    // The address is written again even after the read, since the shared window may have moved.
    // Writing 9 to bits 15 to 12 of 0x12345678 stores 0x12349678; bits of `value` beyond the field
    // are cut off.
    const uint32_t status = _KopBrakWriteMacRegisterSafe32(handle, kFortyWindowAddress, reg);
    if (status != KOP_SUCCESS) return status;
    return _KopBrakWriteMacRegisterSafe32(handle, kFortyWindowData, (old & ~mask) | ((value << low) & mask));
}

uint32_t IeeeProgramSerialLinkMode(KOP_ADAPTER_HANDLE handle, uint32_t mode, uint32_t lane) {
    if (mode == 0) return KOP_SUCCESS;
    if (lane > 3) return KOP_INVALID_PARAMETER;
    if (!IeeeServedBy40GModule(handle)) return KOP_NOT_IMPLEMENTED;
    _KopBrakSetPhyDebugMode(handle, true, true);
    const FortyLaneMode* row = nullptr;
    for (const FortyLaneMode& m : kFortyLaneModes) {
        if (m.Mode == mode) row = &m;
    }
    // The 1 Gb/s BX mode has no lane programming here: refused like an unknown mode, nothing written.
    if (row == nullptr || mode == kFortyModeBx) return KOP_NOT_IMPLEMENTED;
    const uint32_t reg = kFortyLaneRegister + 4 * lane;
    uint32_t value = 0;
    _KopBrakReadMacRegisterSafe32(handle, reg, &value);
    // The common bits come before the row's. Mode 17 sets 0x04040000, which this mask clears, so
    // the reverse order would lose it. From 0, mode 6 gives 0xC0000300.
    value = (value & 0x1840DFFF) | 0xC0000000;
    value = (value & ~row->Clear) | row->Set;
    const uint32_t status = _KopBrakWriteMacRegisterSafe32(handle, reg, value);
    // All eight blocks are programmed whichever lane was asked for, so calls for several lanes
    // repeat these writes with the same values.
    for (uint32_t i = 0; i < kFortyLaneBlocks; ++i) {
        FortyField(handle, 0x0A04 + 0x1000 * i, 0, 0, 1);
        if (row->FourLanes) {
            // Blocks 0 to 3 have their bits in 0xC004 and blocks 4 to 7 in 0xC00C, both at
            // positions 0 to 3: block 6 clears bit 2 of 0xC00C.
            if (i < 4) FortyField(handle, 0xC004, i, i, 0);
            else FortyField(handle, 0xC00C, i - 4, i - 4, 0);
        }
        FortyField(handle, 0x0814 + 0x1000 * i, 31, 0, row->LaneWord);
    }
    return status;
}

uint32_t IeeeStop40G(VREX_ADAPTER_NODE* node) {
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    if (!IeeeServedBy40GModule(handle)) return KOP_NOT_IMPLEMENTED;
    uint16_t group = 0;
    KopGetPhyIdUpperWord(handle, &group);
    FortyPhy phy{handle};
    if (FortyCopper(group)) {
        _KopBrakSetPhyDebugMode(handle, true, true);
        // Clears bits 15 to 13, used by the types 15 to 19, and bits 1 and 0, used by the types 10
        // to 14.
        phy.Update(29, 0xC501, 0x1FFC, 0);
        // Clears bits 15 to 10. The mode bytes sit in the upper half and reach no lower than bit
        // 10, as 0x84 gives 0x8400.
        phy.Update(1, 0x84, 0x03FF, 0);
    }
    if (group == kFortyGroupMarvell) {
        _KopBrakSetPhyDebugMode(handle, false, false);
        phy.Update(0, 9, 0x1FFF, 0);
        phy.Update(0, 16, 0xFBFF, 0);
        // The control write resets the PHY, so it comes after the two registers are back to
        // normal.
        phy.Write(0, 0, 0x9140);
    } else {
        FortyField(handle, 0x989C, 15, 12, 0);
        FortyField(handle, 0x9838, 7, 5, 0);
        // Covers both bytes FortyLaneEnable may have set, so the link mode at set-up time need not
        // be known.
        FortyField(handle, 0x9808, 23, 0, 0);
        FortyField(handle, 0x9838, 0, 0, 0);
        FortyField(handle, 0x98A0, 0, 0, 0);
        FortyField(handle, FortyLaneControl(handle), 31, 29, 0);
        for (uint32_t i = 0; i < kFortyLaneBlocks; ++i) {
            FortyField(handle, 0x0A04 + 0x1000 * i, 0, 0, 0);
            // Bit 18 is the highest bit of any LaneWord in the table (0x40020), so this clears
            // every one of them; a wider word would need a wider field here.
            FortyField(handle, 0x0814 + 0x1000 * i, 18, 0, 0);
        }
    }
    _KopBrakSetPhyDebugMode(handle, false, false);
    return phy.Status;
}

uint32_t IeeeSetup40G(VREX_ADAPTER_NODE* node, uint32_t type, VREX_IEEE_TEST_RECORD* record) {
    if (node == nullptr || record == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    if (!IeeeServedBy40GModule(handle)) return KOP_NOT_IMPLEMENTED;
    IeeeRegisterLinkModeNames();
    uint16_t group = 0;
    KopGetPhyIdUpperWord(handle, &group);
    const uint32_t mode = KopGetLinkMode(handle);
    // The stop runs before any set-up because some later steps only add bits, and an earlier
    // test's bits would mix with the new ones. Its status is not used.
    IeeeStop40G(node);
    const bool copper = FortyCopper(group);
    // The lanes are reprogrammed only when the record asks for another link mode than the one read
    // before the stop; copper PHYs have no lanes to program.
    if (mode != record->link_mode && !copper) {
        for (uint32_t lane = 0; lane < 4; ++lane) IeeeProgramSerialLinkMode(handle, record->link_mode, lane);
    }
    if (copper) _KopBrakSetPhyDebugMode(handle, false, false);
    FortyPhy phy{handle};
    if (type >= 15 && type <= 19) {
        // The test mode goes to bits 15 to 13: type 15 gives 0 (normal operation), type 17 gives
        // 0x4000 and type 19 gives 0x8000.
        const auto value = static_cast<uint16_t>((type - 15) << 13);
        if (group == kFortyGroupMarvell) {
            _KopBrakSetPhyDebugMode(handle, true, true);
            phy.Update(0, 9, 0x1FFF, value);
            phy.Update(0, 16, 0xFFFF, 0x400);
            // As in the stop, the reset follows the register changes, and the PHY then gets 250
            // ms.
            phy.Write(0, 0, 0x9140);
            KopDelayMilliseconds(250);
        } else if (copper) {
            KopDelayMilliseconds(250);
            phy.Update(29, 0xC501, 0x1FFF, value);
        }
    } else if (type >= 10 && type <= 14 && copper) {
        KopDelayMilliseconds(250);
        phy.Update(29, 0xC501, 0xFFFC, FortyForcedBits(type));
    } else if (type >= 20 && type <= 30) {
        KopDelayMilliseconds(250);
        // Adds bits without clearing any. Type 23 adds 0x8400.
        phy.Update(1, 0x84, 0xFFFF, static_cast<uint16_t>(kFortyModeBytes[type - 20] << 8));
    } else if (type >= 53 && type <= 73) {
        FortySerialPattern(handle, type, record);
    }
    // A copper PHY stays in the debug mode while the test runs; IeeeStop40G leaves it.
    if (copper) _KopBrakSetPhyDebugMode(handle, true, true);
    // The types below 10 are refused only here, after the stop has already ended a running test.
    if (type < 10) return VREX_TEST_MODE_NOT_SUPPORTED_ADAPTER;
    // A serial pattern answers success whatever its field writes returned; for other types it is
    // the last PHY access, or success when no PHY step ran.
    return type >= 53 && type <= 73 ? KOP_SUCCESS : phy.Status;
}
