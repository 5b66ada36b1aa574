// IEEE test modes of the 10G family: the PHY and MAC serial-pattern set-up and its stop, the
// external I2C PHY of the serial platforms, and the platforms' sideband pattern set-ups.
#include "ieee_10g.h"

#include <vector>

#include "../adapters/module5/brak_phy.h"

namespace {

constexpr uint16_t kTenGroupA = 0x03A1;
constexpr uint16_t kTenGroupB = 0x0154;
constexpr uint16_t kTenGroupC = 0x00A1;
constexpr uint32_t kTenMacTypeSarvo = 0x00030004;

// TenSerialPattern uses bit 0 of kTenW0 and bits 29 to 31 of kTenW1 to turn patterns on, and
// IeeeStop10G clears those. kTenW1 also holds the MAC test-mode bits 25 to 28, which both must
// preserve.
constexpr uint32_t kTenW0 = 0x42A0;
constexpr uint32_t kTenW1 = 0x42B8;
constexpr uint32_t kTenW2 = 0x42C4;
constexpr uint32_t kTenW3 = 0x42C8;
constexpr uint32_t kTenSerialControl = 0x42F0;

constexpr uint32_t kTenModeSfi10G = 16;
constexpr uint32_t kTenModeKr = 17;

constexpr uint16_t kTenInPhiId = 0x03E5;
constexpr uint8_t kTenInPhiAddresses[] = {0xBE, 0xB0};
constexpr uint16_t kTenInPhiReloadRegister = 13;
constexpr uint16_t kTenInPhiReload = 0xDEAD;
constexpr uint32_t kTenInPhiReloadMs = 50;

struct TenLinkModeName {
    uint32_t Mode;
    const char* Name;
};
constexpr TenLinkModeName kTenLinkModeNames[] = {
    {0, "Unknown"},
    {6, "XAUI 10gb No AN"},
    {7, "CX4 10gb No AN"},
    {10, "BX 1gb"},
    {12, "KX4 10gb No AN"},
    {13, "KX 1gb"},
    {14, "SFI 1gb"},
    {16, "SFI 10gb Serial No Backplane AN"},
    {17, "KR 10gb Serial No Backplane AN"},
    {18, "XFI 10gb Serial No Backplane AN"},
    {28, "KR4 40gb Serial No Backplane AN"},
    {29, "XLAUI"},
    {30, "XLPPI"},
    {32, "CR4 40gb"},
};

// 10GBASE-T mode byte by position in a group of eleven types, and each group's transmit level.
constexpr uint8_t kTenModeBytes[] = {0x20, 0x40, 0x60, 0x84, 0x88, 0x90, 0x94, 0x98, 0xA0, 0xC0, 0xE0};
constexpr uint16_t kTenLevelC400[] = {0, 0x400, 0x800};
constexpr uint16_t kTenLevelC412[] = {0, 0x8000, 0x4000};

bool TenCopperGroup(uint16_t group) { return group == kTenGroupA || group == kTenGroupB; }

uint16_t TenPhyGroup(KOP_ADAPTER_HANDLE handle) {
    uint16_t upper = 0;
    KopGetPhyIdUpperWord(handle, &upper);
    return upper;
}

// Paged PHY access that keeps the first failure.
struct TenPhy {
    KOP_ADAPTER_HANDLE Handle;
    uint32_t Status = KOP_SUCCESS;
    void Keep(uint32_t status) {
        if (Status == KOP_SUCCESS) Status = status;
    }
    uint16_t Read(uint32_t page, uint32_t reg) {
        uint16_t value = 0;
        Keep(KopReadPhyRegister16Ex(Handle, page, reg, &value));
        return value;
    }
    // Returns this write's own status, while Status holds the first failure so far. A caller that
    // returns the answer of Update reports that write and not a read that failed before it;
    // IeeeStop10G returns Status instead.
    uint32_t Write(uint32_t page, uint32_t reg, uint16_t value) {
        const uint32_t status = KopWritePhyRegister16Ex(Handle, page, reg, value);
        Keep(status);
        return status;
    }
    // Example: 0xE003 with keep 0x1FFF and add 0x4000 becomes 0x4003. The write goes out even when
    // the read failed.
    uint32_t Update(uint32_t page, uint32_t reg, uint16_t keep, uint16_t add) {
        return Write(page, reg, static_cast<uint16_t>((Read(page, reg) & keep) | add));
    }
};

uint32_t TenMacRead(KOP_ADAPTER_HANDLE handle, uint32_t reg) {
    uint32_t value = 0;
    KopReadMacRegister32(handle, reg, &value);
    return value;
}

uint8_t TenAnalogRead(KOP_ADAPTER_HANDLE handle, uint32_t block, uint32_t reg) {
    uint8_t value = 0;
    KopReadAnalogReg8Ex(handle, block, reg, &value);
    KopDelayMilliseconds(1);
    return value;
}

void TenAnalogWrite(KOP_ADAPTER_HANDLE handle, uint32_t block, uint32_t reg, uint8_t value) {
    KopWriteAnalogReg8Ex(handle, block, reg, value);
    KopDelayMilliseconds(1);
}

void TenAnalogUpdate(KOP_ADAPTER_HANDLE handle, uint32_t block, uint32_t reg, uint8_t keep, uint8_t add) {
    TenAnalogWrite(handle, block, reg, static_cast<uint8_t>((TenAnalogRead(handle, block, reg) & keep) | add));
}

// The 1000BASE-T test-mode value for the types 15 to 19 (bits 15-13).
uint16_t TenGigabitValue(uint32_t type) { return static_cast<uint16_t>((type - 15) << 13); }

// Bits 1-0 of page 29 register 0xC501 for the forced types 10 to 14.
uint16_t TenForcedBits(uint32_t type) {
    switch (type) {
        case 10: return 3;
        case 12: return 2;
        case 14: return 0;
        default: return 1;  // 11, 13
    }
}

// The MAC serial test patterns (types 53 to 68).
uint32_t TenSerialPattern(KOP_ADAPTER_HANDLE handle, uint32_t type, const VREX_IEEE_TEST_RECORD* record) {
    // The switch works on copies of the four registers and the loop at the end writes them back,
    // so a type without a case (58, 61, 63) rewrites what was read. The analog helpers act at
    // once, before that loop. Access failures are not collected.
    uint32_t w0 = TenMacRead(handle, kTenW0);
    uint32_t w1 = TenMacRead(handle, kTenW1);
    uint32_t w2 = TenMacRead(handle, kTenW2);
    uint32_t w3 = TenMacRead(handle, kTenW3);
    const uint32_t mode = KopGetLinkMode(handle);
    auto enable = [&](uint32_t top) {
        w0 |= 1;
        w1 = (w1 & 0x1FFFFFFF) | top;
    };
    auto custom = [&](uint32_t x, uint32_t y) {
        enable(0x80000000);
        w2 = x;
        w3 = y;
    };
    // Unlike enable, this adds bit 31 alone and leaves kTenW0 as it was. Bit 7 of register 3 in
    // block 1 is preserved and the other seven bits are replaced: 0x88 is written as 0x88 if the
    // bit was set, as 0x08 if it was clear. The value passed must have bit 7 set for the
    // subtraction to work.
    auto analog = [&](uint8_t value) {
        w1 |= 0x80000000;
        TenAnalogUpdate(handle, 3, 0, 0xFF, 0x20);
        const uint8_t old = TenAnalogRead(handle, 1, 3);
        TenAnalogWrite(handle, 1, 3, (old & 0x80) != 0 ? value : static_cast<uint8_t>(value - 0x80));
    };
    switch (type) {
        case 53:
            // Type 53 starts in two steps: bit 31 is written with bits 29 and 30 clear and left
            // for 1 ms, then the final loop writes all three bits set.
            enable(0x80000000);
            KopWriteMacRegister32(handle, kTenW0, w0);
            KopWriteMacRegister32(handle, kTenW1, w1);
            KopDelayMilliseconds(1);
            w1 |= 0x60000000;
            break;
        case 54: enable(0xC0000000); break;
        case 55:
            // The link mode decides how the pattern is made: mode 17 takes the analog path for
            // types 55 and 56, mode 16 just for type 56, and other modes load pattern words.
            if (mode != kTenModeKr) custom(0x307C1F07, 0x307);
            else analog(0x88);
            break;
        case 56:
            if (mode != kTenModeKr && mode != kTenModeSfi10G) custom(0x15555555, 0x155);
            else analog(0x81);
            break;
        case 57: analog(0x88); break;
        case 59:
        case 60:
            w1 |= 0x80000000;
            TenAnalogUpdate(handle, 2, 19, 0xFF, type == 59 ? 0x58 : 0x18);
            TenAnalogUpdate(handle, 3, 0, 0xDF, 0);
            TenAnalogUpdate(handle, 1, 30, 0xCF, 0);
            break;
        case 62:
            w1 |= 0x80000000;
            // Clears bits 3 and 4, which types 59 and 60 set. In register 30 of block 1 the field
            // at bits 4 and 5 becomes 2, where those types make it 0.
            TenAnalogUpdate(handle, 2, 19, 0xE7, 0);
            TenAnalogUpdate(handle, 3, 0, 0xDF, 0);
            TenAnalogUpdate(handle, 1, 30, 0xCF, 0x20);
            KopWriteMacRegister32(handle, kTenSerialControl, TenMacRead(handle, kTenSerialControl) | 0x80000);
            break;
        case 64: custom(0x00FFFFFF, 0xFFF); break;
        case 65: custom(0, 0); break;
        case 66: custom(0x0FAAAB05, 0x155); break;
        case 67: custom(0x0FAC14FA, 0x305); break;
        case 68:
            enable(0x80000000);
            // A user word of 0 keeps the register's current word; type 65 is the one that writes
            // zeros.
            if (record->pattern[0] != 0) w2 = record->pattern[0];
            if (record->pattern[1] != 0) w3 = record->pattern[1];
            break;
        default: break;
    }
    const uint32_t order[][2] = {{kTenW0, w0}, {kTenW1, w1}, {kTenW2, w2}, {kTenW3, w3}};
    for (const auto& [reg, value] : order) {
        KopWriteMacRegister32(handle, reg, value);
        KopDelayMilliseconds(1);
    }
    return KOP_SUCCESS;
}

// An I2C write to the external PHY, 5 ms settle after it.
uint32_t TenInPhiWrite(KOP_ADAPTER_HANDLE handle, uint8_t address, uint16_t reg, uint16_t value) {
    const uint32_t status = IeeeServedBy40GModule(handle)
                                ? _KopBrakWriteI2CCombinedUnlocked(handle, reg, value, address)
                                : KopWriteI2CCombined(handle, reg, value, address);
    KopDelayMilliseconds(5);
    return status;
}

void TenDebugMode(KOP_ADAPTER_HANDLE handle, bool first, bool second) {
    if (IeeeServedBy40GModule(handle)) _KopBrakSetPhyDebugMode(handle, first, second);
}

// Sideband access to one register set and port, read-modify-write included.
struct TenSideband {
    // Base is 0 or 0x4000 and is added to each register number, so the same sequences serve either
    // register set.
    KOP_ADAPTER_HANDLE Handle;
    uint32_t Base;
    uint32_t Port;
    uint32_t Read(uint32_t reg) const {
        uint32_t value = 0;
        KopReadSBVbusRegister32(Handle, Base + reg, Port, &value);
        return value;
    }
    void Write(uint32_t reg, uint32_t value) const { KopWriteSBVbusRegister32(Handle, Base + reg, Port, value); }
    void Or(uint32_t reg, uint32_t bits) const { Write(reg, Read(reg) | bits); }
    void And(uint32_t reg, uint32_t mask) const { Write(reg, Read(reg) & mask); }
    // Zeroes the eleven registers from 0x4EA8 to 0x4ED0. The pattern methods below fill just the
    // first five or the first one, so without this the rest would keep words of an earlier
    // pattern.
    void ClearPatternWords() const {
        for (uint32_t reg = 0x4EA8; reg <= 0x4ED0; reg += 4) Write(reg, 0);
    }
    // Bits 0x2800 go in before the words and 0x100 after them, so the words are complete when that
    // last bit is set.
    void PrbsPattern() const {
        Or(0x4E50, 0x2800);
        const uint32_t words[] = {0x07C1F07C, 0x1F07C1F0, 0x7C1F07C1, 0xF07C1F07, 0xC1F07C1F};
        for (uint32_t i = 0; i < 5; ++i) Write(0x4EA8 + 4 * i, words[i]);
        Or(0x4E50, 0x100);
    }
    void AlternatingPattern() const {
        Or(0x4E50, 0x800);
        Write(0x4EA8, 0xAAAAAAAA);
        Or(0x4E50, 0x100);
    }
    // Replaces the low three bits: 0 for type 59, 1 for type 60, 3 for anything else, which from
    // the callers is type 62. Bit 4 follows in its own write, once the choice is in place.
    void PatternSelect(uint32_t type) const {
        const uint32_t select = type == 59 ? 0 : type == 60 ? 1 : 3;
        Write(0x4E50, (Read(0x4E50) & ~7u) | select);
        Or(0x4E50, 0x10);
    }
};

uint32_t TenLocation(KOP_ADAPTER_HANDLE handle) {
    KOP_DEVICE_LOCATION location{};
    KopGetAdapterLocation(handle, &location);
    return location.Packed;
}

}  // namespace

void IeeeRegisterLinkModeNames() {
    for (const TenLinkModeName& entry : kTenLinkModeNames) KopRegisterLinkModeName(entry.Mode, entry.Name);
}

// Each range of types has its own registers; types 1 to 9 are refused, and types outside every
// range succeed with nothing but the stop done. Because txrx_mode becomes 0, IeeeTransmitReceive
// sends nothing and waits for the flag.
uint32_t _IeeeDravoSetupTest(VREX_ADAPTER_NODE* node, uint32_t type, VREX_IEEE_TEST_RECORD* record) {
    if (node == nullptr || record == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    IeeeRegisterLinkModeNames();
    record->txrx_mode = 0;
    record->test_type = type;
    // Clears the fields of an earlier test so that they do not add to the new ones. This takes at
    // least 300 ms, or 800 ms when the PHY is reset.
    IeeeStop10G(node);
    const uint16_t group = TenPhyGroup(handle);
    const auto mac_type = static_cast<uint32_t>(KopGetMacType(handle));
    TenPhy phy{handle};

    if (type >= 15 && type <= 19) {
        if (TenCopperGroup(group)) return phy.Update(29, 0xC501, 0x1FFF, TenGigabitValue(type));
        phy.Write(30, 0x013B, 0x8000);
        return phy.Update(30, 0x013B, 0x1FFF, TenGigabitValue(type));
    }
    if (type >= 10 && type <= 14) {
        if (!TenCopperGroup(group)) return KOP_SUCCESS;
        // The bits go to any copper PHY, but the write's status is the answer just on MAC type
        // 0x00030004. Elsewhere the answer is an error, on which IeeeRunTest skips the phase,
        // waits and stops.
        const uint32_t status = phy.Update(29, 0xC501, 0xFFFC, TenForcedBits(type));
        return mac_type == kTenMacTypeSarvo ? status : VREX_TEST_MODE_NOT_SUPPORTED_ADAPTER;
    }
    if (type >= 1 && type <= 9) return VREX_TEST_MODE_NOT_SUPPORTED_ADAPTER;
    if (type >= 20 && type <= 52) {
        // Three groups of eleven types share the mode bytes and differ in level. Example: type 37
        // has index 17, so group 1 with levels 0x400 and 0x8000, and mode byte 6, 0x94, which goes
        // into register 0x84 as 0x9400.
        const uint32_t index = type - 20;
        phy.Update(7, 0xC400, 0xF3FF, kTenLevelC400[index / 11]);
        phy.Update(1, 0xC412, 0x3FFF, kTenLevelC412[index / 11]);
        // The mode is ORed in, which relies on the stop having cleared bits 10 to 15 on copper
        // PHYs; the mode bytes use no lower bits. It is written last, 250 ms after the levels.
        const uint16_t value = static_cast<uint16_t>(phy.Read(1, 0x84) | (kTenModeBytes[index % 11] << 8));
        KopDelayMilliseconds(250);
        return phy.Write(1, 0x84, value);
    }
    if (type >= 53 && type <= 68) return TenSerialPattern(handle, type, record);
    return KOP_SUCCESS;
}

// Clears the test fields by PHY group and MAC type, without being told which test ran. The answer
// is the first failed PHY access; MAC register failures do not show in it.
uint32_t IeeeStop10G(VREX_ADAPTER_NODE* node) {
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    const uint16_t group = TenPhyGroup(handle);
    const bool sarvo = static_cast<uint32_t>(KopGetMacType(handle)) == kTenMacTypeSarvo;
    TenPhy phy{handle};
    if (group == kTenGroupC) {
        phy.Update(30, 0x013B, 0x1FFF, 0);
    } else {
        if (!sarvo && group != kTenGroupA) {
            KopWriteMacRegister32(handle, kTenW0, TenMacRead(handle, kTenW0) & ~1u);
            KopWriteMacRegister32(handle, kTenW1, TenMacRead(handle, kTenW1) & 0x1FFFFFFF);
        }
        if (TenCopperGroup(group)) {
            // The mask 0x1FFC clears two fields at once: bits 13 to 15, used by types 15 to 19,
            // and bits 0 and 1, used by types 10 to 14. The next line removes the mode of types 20
            // to 52.
            phy.Update(29, 0xC501, 0x1FFC, 0);
            phy.Update(1, 0x84, 0x03FF, 0);
        }
    }
    if (!sarvo && TenCopperGroup(group)) {
        phy.Update(1, 0, 0xFFFF, 0x8000);  // PHY reset
        KopDelayMilliseconds(500);
    }
    KopDelayMilliseconds(300);
    return phy.Status;
}

// Accepts the first address whose register 0 reads 0x03E5, trying 0xBE before 0xB0. Otherwise the
// output stays untouched, and IeeeSetupTest takes the failure to mean no external PHY.
uint32_t IeeeFindInPhiPhy(VREX_ADAPTER_NODE* node, uint8_t* address) {
    if (node == nullptr || address == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    for (const uint8_t candidate : kTenInPhiAddresses) {
        // The read claims and hands back the PHY interface itself: no ownership flag is left set
        // on the handle for an interface nobody holds.
        uint16_t id = 0;
        const uint32_t status = KopReadI2CCombined(handle, 0, &id, candidate);
        if (status == KOP_SUCCESS && id == kTenInPhiId) {
            *address = candidate;
            return KOP_SUCCESS;
        }
    }
    return KOP_NOT_IMPLEMENTED;
}

// Searches for the address again, since none is handed over from the set-up. The reload gets 50 ms
// before debug mode is switched off, which happens even if the write failed.
uint32_t IeeeStopInPhi(VREX_ADAPTER_NODE* node) {
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    uint8_t address = 0;
    const uint32_t found = IeeeFindInPhiPhy(node, &address);
    if (found != KOP_SUCCESS) return found;
    // The write claims and hands back the PHY interface itself, as the search's reads do.
    const uint32_t status = KopWriteI2CCombined(handle, kTenInPhiReloadRegister, kTenInPhiReload, address);
    KopDelayMilliseconds(kTenInPhiReloadMs);
    TenDebugMode(handle, false, false);
    return status;
}

uint32_t _IeeeInPhiSetupTest(VREX_ADAPTER_NODE* node, uint32_t type, VREX_IEEE_TEST_RECORD* record) {
    if (node == nullptr || record == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    uint8_t address = 0;
    const uint32_t found = IeeeFindInPhiPhy(node, &address);
    if (found != KOP_SUCCESS) return found;
    record->i2c_address = address;
    TenDebugMode(handle, true, false);
    struct Write {
        uint16_t Reg;
        uint16_t Value;
    };
    auto run = [&](std::initializer_list<Write> writes) {
        // Writes in list order and goes on after a failure; the answer is the status of the last
        // write alone.
        uint32_t status = KOP_SUCCESS;
        for (const Write& w : writes) status = TenInPhiWrite(handle, address, w.Reg, w.Value);
        return status;
    };
    uint16_t end = 0;
    switch (type) {
        case 57:
        case 70:
            run({{0x12B4, 0x0259}, {0x1298, 0x0B84}, {0x1298, 0x0B04}, {0x1892, 0x0022}, {0x1896, 0x2000}, {0x1898, 0xFF00}});
            run({{0x1899, 0xFF00}, {0x189A, 0}, {0x189B, 0}, {0x189C, 1}});
            end = 0x2002;
            break;
        case 59:
        case 62:
            run({{0x12B4, 0x0259}});
            run({{0x1298, 0x0B84}, {0x1298, 0x0B04}, {0x1892, 0x0022}, {0x1896, static_cast<uint16_t>(type == 59 ? 0x2040 : 0x2000)}});
            // The closing value repeats the word already written to 0x1896 with one bit more:
            // 0x2040 becomes 0x2041 for type 59, 0x2000 becomes 0x2001 for type 62. It goes out
            // after the rest of the configuration.
            end = type == 59 ? 0x2041 : 0x2001;
            break;
        default: return KOP_SUCCESS;
    }
    return run({{0x1896, end}, {0x188E, 0x18}, {0x188E, 0x19}, {0x1892, 0x22}});
}

// Works in a fixed order: clear the previous pattern, write the new one, then set bit 21 of
// 0x4224, for types without a case too. Function 1 uses the register set at 0x4000. The record is
// read for its link mode and not changed.
uint32_t _IeeeQuarnDastroSetupTest(VREX_ADAPTER_NODE* node, uint32_t type, VREX_IEEE_TEST_RECORD* record) {
    if (node == nullptr || record == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    IeeeRegisterLinkModeNames();
    const bool second = KopLocationFunction(TenLocation(handle)) == 1;
    const TenSideband sb{handle, second ? 0x4000u : 0u, 0};
    TenDebugMode(handle, true, true);
    if (record->link_mode == kTenModeKr) {
        sb.Write(0x420C, 0x40000400);
        sb.Or(0x4224, 0x400000);
        sb.Write(0x420C, 0xC0000400);
        sb.Or(0x4224, 0x400000);
    }
    // The previous pattern is switched off before its words are zeroed: 0x114 covers bits 8 and 4,
    // which the pattern methods set last, and bit 2 of the three-bit choice.
    sb.And(0x4E3C, ~0x7Fu);
    sb.And(0x4E08, 0xFEFFFFFF);
    sb.And(0x4E50, ~0x114u);
    sb.ClearPatternWords();
    switch (type) {
        case 55: sb.PrbsPattern(); break;
        case 56: sb.AlternatingPattern(); break;
        case 57:
            sb.Write(0x4E08, 0);
            sb.Write(0x4E3C, 0);
            sb.Or(0x4E3C, 8);
            sb.Or(0x4E08, 0x1000000);
            break;
        case 59:
        case 60:
        case 62:
            sb.Or(0x4264, 0x100);
            sb.Write(0x4294, 0x120100);
            sb.PatternSelect(type);
            break;
        default: break;
    }
    sb.Or(0x4224, 0x200000);
    return KOP_SUCCESS;
}

uint32_t _IeeeGwopDastroxSetupTest(VREX_ADAPTER_NODE* node, uint32_t type, VREX_IEEE_TEST_RECORD* /*record*/) {
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    const uint32_t packed = TenLocation(handle);
    // Functions 1 and 3 take the second register set: 1 & 5 and 3 & 5 both give 1, while 5 & 5
    // gives 5. The port is 1 when bits 14 and 15 of the packed location hold 1, as in 0x4000, else
    // 0.
    const bool second = (KopLocationFunction(packed) & 5) == 1;
    const TenSideband sb{handle, second ? 0x4000u : 0u, ((packed >> 14) & 3) == 1 ? 1u : 0u};
    TenDebugMode(handle, true, false);
    sb.Write(0x420C, 0x40048400);
    sb.Or(0x4224, 0x400000);
    sb.And(0x4E3C, ~0x7Fu);
    sb.And(0x4E08, 0xFEFFFFFF);
    sb.And(0x4E50, ~0x114u);
    sb.ClearPatternWords();
    switch (type) {
        case 55: sb.PrbsPattern(); break;
        case 56: sb.AlternatingPattern(); break;
        case 57:
            sb.And(0x4E08, 0xFEFFFFFF);
            sb.Write(0x4E3C, 8);
            sb.Or(0x4E08, 0x1000000);
            break;
        case 59:
        case 60:
        case 62:
            sb.PatternSelect(type);
            sb.And(0x4E08, 0xFEFFFFFF);
            break;
        default: break;
    }
    TenDebugMode(handle, true, false);
    return KOP_SUCCESS;
}

// Builds the whole list of writes, then sends it in order; the first failure ends it and leaves
// the earlier writes in place. A type without a case writes just 0x6C. IeeeStopTest zeroes the
// select, mode, control and lane registers again on device 0x3077.
uint32_t IeeeSetupPort2SidebandPattern(KOP_ADAPTER_HANDLE handle, uint32_t type) {
    constexpr uint32_t kPort = 2;
    constexpr uint32_t kSelect = 0x6C, kMode = 0x100, kControl = 0x104, kLane = 0x10C;
    constexpr uint32_t kPatternLow = 0x110, kPatternHigh = 0x114;
    struct Step {
        uint32_t Reg, Value;
    };
    std::vector<Step> steps = {{kSelect, 1}};
    switch (type) {
        case 53:
        case 54: steps.push_back({kMode, type == 53 ? 0xBF000000u : 0xAF000000u}); break;
        case 55:
        case 56:
            steps.push_back({kMode, 0x8F000000});
            steps.push_back({kPatternLow, type == 55 ? 0x3E0F83E0u : 0x2AAAAAAAu});
            steps.push_back({kPatternHigh, type == 55 ? 0x3E0u : 0x2AAu});
            break;
        case 60:
            steps.push_back({kMode, 0x8F000000});
            // The lanes come up one after another before the control word starts the pattern.
            for (const uint32_t lanes : {0xF00000AAu, 0xF00300AAu, 0xF00310AAu, 0xF00330AAu, 0xF00370AAu, 0xF003F0AAu})
                steps.push_back({kLane, lanes});
            steps.push_back({kControl, 0x8F000800});
            steps.push_back({kLane, 0xF003F0AA});
            break;
        default: break;
    }
    // Type 60 has its own closing steps above. Example for type 55, in order: 0x6C gets 1, 0x100
    // gets 0x8F000000, 0x110 gets 0x3E0F83E0, 0x114 gets 0x3E0, 0x104 gets 0x8F000800 and 0x10C
    // gets 0xF00003FF.
    if (type >= 53 && type <= 56) {
        steps.push_back({kControl, 0x8F000800});
        steps.push_back({kLane, 0xF00003FF});
    }
    for (const Step& step : steps) {
        const uint32_t status = KopWriteSBVbusRegister32(handle, step.Reg, kPort, step.Value);
        if (status != KOP_SUCCESS) return status;
    }
    return KOP_SUCCESS;
}
