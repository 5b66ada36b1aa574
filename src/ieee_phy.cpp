// IEEE test modes of the gigabit and fast-Ethernet copper PHYs: the gigabit set-up (module 0 and the
// gigabit PHYs of other families), its PHY-specific step per PHY group, the 1000BASE-T test-mode
// bits of register 9, the fast-Ethernet set-up (module 1) and the gigabit stop.
#include "ieee.h"
#include "ieee_phy.h"

#include "../adapters/module5/brak_phy.h"

namespace {

// Upper 16 bits of the PHY id. They choose the branch in the set-ups and the stop; the full 32-bit
// id then tells single PHYs apart inside a group.
constexpr uint16_t kPhyGroupMarvell = 0x0141;
constexpr uint16_t kPhyGroupRux = 0x02A8;
constexpr uint16_t kPhyGroupVuz = 0x004D;
constexpr uint16_t kPhyGroupRulo = 0x0154;
constexpr uint16_t kPhyGroupWyt = 0x67C9;

constexpr uint32_t kPhyMacType3 = 3;
constexpr uint32_t kPhyMacType40 = 40;
constexpr uint32_t kPhyFamily40G = 5;

constexpr uint32_t kPhyMacExtended = 0xE14;
constexpr uint32_t kPhyMacExtendedBit = 1u << 5;
constexpr uint32_t kPhyMacMdic = 0x20;

// Register access that drops the statuses: a failed step does not stop the sequence, and the
// callers' results do not report it.
struct PhyAccess {
    KOP_ADAPTER_HANDLE Handle;
    uint16_t Read(uint32_t reg) const {
        uint16_t value = 0;
        KopReadPhyRegister16(Handle, reg, &value);
        return value;
    }
    void Write(uint32_t reg, uint16_t value) const { KopWritePhyRegister16(Handle, reg, value); }
    // The argument is the mask of bits to keep, so ~bit is passed to clear a bit; Or takes the
    // bits to add.
    void And(uint32_t reg, uint16_t mask) const { Write(reg, static_cast<uint16_t>(Read(reg) & mask)); }
    void Or(uint32_t reg, uint16_t bits) const { Write(reg, static_cast<uint16_t>(Read(reg) | bits)); }
    void WritePage(uint32_t page, uint32_t reg, uint16_t value) const {
        KopWritePhyRegister16Ex(Handle, page, reg, value);
    }
    // Register 16 takes the address and register 17 the data, so the order matters. The address
    // stays in register 16 afterwards, and SetupRulo uses that for bare writes to register 17.
    void Indirect(uint16_t address, uint16_t value) const {
        Write(16, address);
        Write(17, value);
    }
    void MacBit(uint32_t reg, uint32_t bit, bool set) const {
        uint32_t value = 0;
        // After a failed read nothing is written, so the register's other bits are not rebuilt
        // from an unread value.
        if (KopReadMacRegister32(Handle, reg, &value) != KOP_SUCCESS) return;
        KopWriteMacRegister32(Handle, reg, set ? value | bit : value & ~bit);
    }
    // The PHY debug mode of the 40G family's firmware; nothing on other families.
    void DebugMode(bool first, bool second) const {
        if (KopGetAdapterFamily(Handle) == kPhyFamily40G) _KopBrakSetPhyDebugMode(Handle, first, second);
    }
};

uint16_t PhyGroup(KOP_ADAPTER_HANDLE handle) {
    // Starts at 0, which matches none of the groups, so the switches fall to their default.
    uint16_t upper = 0;
    KopGetPhyIdUpperWord(handle, &upper);
    return upper;
}

uint32_t PhyFullId(KOP_ADAPTER_HANDLE handle) {
    uint32_t id = 0;
    KopGetPhyId(handle, &id);
    return id;
}

bool PhyIsCb(uint32_t id) { return id == 0x01410CB0 || id == 0x01410CB1; }
bool PhyIsEa(uint32_t id) { return (id >= 0x01410EA0 && id <= 0x01410EA2) || id == 0x14100DD0; }

// (bits 1-9 of the 0x004D PHY's register 30 per forced 10 Mb/s type; -1: not offered, -2: the
// page-0 control write instead)
int32_t VuzTenMegabitBits(uint32_t type, bool fast_ethernet) {
    switch (type) {
        case 1: case 9: return 0x20;
        case 2: case 5: return 2;
        case 3: return 1;
        // The one type whose bits depend on the caller: 3 in the fast-Ethernet set-up, 0 in the
        // gigabit one.
        case 4: return fast_ethernet ? 3 : 0;
        case 8: return 3;
        case 6: return -2;
        default: return -1;
    }
}

uint16_t VuzHundredMegabitBits(uint32_t type) {
    switch (type) {
        case 10: return 0x40;
        case 12: return 0x20;
        case 13: return 0x80;
        // Types 11 and 14 have no bits of their own here; the callers follow with a page-0 control
        // write and VuzUnits.
        default: return 0;
    }
}

// Types 11 and 14 switch on the same two units in opposite order; other types leave them alone.
void VuzUnits(KOP_ADAPTER_HANDLE handle, uint32_t type) {
    if (type == 11) {
        KopSetTransmitUnit(handle, 1);
        KopSetReceiveUnit(handle, 1);
    } else if (type == 14) {
        KopSetReceiveUnit(handle, 1);
        KopSetTransmitUnit(handle, 1);
    }
}

// Indirect addresses that differ per PHY. The neighbours E - 1 and B + 1 are used as well, so for
// 0x01540050 the code also reaches 0x888A and 0x280F.
struct RuloAddresses {
    uint32_t Id;
    uint16_t E, B, C, D;
};
constexpr RuloAddresses kRuloAddresses[] = {
    {0x01540050, 0x888B, 0x280E, 0x2810, 0x2817}, {0x015403A0, 0x888B, 0x280E, 0x2810, 0x2817},
    {0x01540090, 0x38AD, 0x180E, 0x1810, 0x1817}, {0x015400A0, 0xB413, 0x940C, 0x9414, 0x9411},
    {0x015403B0, 0x38B5, 0x180E, 0x1810, 0x1817},
};

// Sets `*handled` when the result is final. It stays false for the types 15 to 19, so that
// IeeeSetupGigabitPhy goes on with its common gigabit step.
uint32_t SetupRulo(VREX_ADAPTER_NODE* node, const PhyAccess& phy, uint32_t id, uint32_t type, bool* handled) {
    const RuloAddresses* row = nullptr;
    for (const RuloAddresses& candidate : kRuloAddresses) {
        if (candidate.Id == id) row = &candidate;
    }
    // An id without a row is refused before any write, as there are no addresses to write to.
    if (row == nullptr) {
        *handled = true;
        return KOP_NOT_IMPLEMENTED;
    }
    const uint16_t E = row->E, B = row->B, C = row->C, D = row->D;
    // This common part runs for every type and brings the test registers to a known state, so that
    // the steps below start from the same point whatever test ran before.
    phy.Indirect(E, 3);
    phy.Indirect(E, 0);
    phy.Indirect(E - 1, 4);
    phy.Indirect(E - 1, 0);
    phy.Indirect(B, 0);
    phy.Indirect(C, 0);
    phy.Indirect(D, 0);
    phy.Indirect(B + 1, 0);
    phy.WritePage(0, 19, id == 0x015403A0 || id == 0x01540050 ? 0x1401 : 0x1001);
    if (id == 0x015400A0) {
        phy.WritePage(0, 18, 0x840E);
    } else {
        // Sets bit 2, which 0x840E above also holds; type 14 clears it again below.
        phy.Or(18, 4);
    }
    phy.Indirect(0x940E, 1);
    phy.Indirect(0x9410, 3);
    if (type >= 10 && type <= 14) {
        *handled = true;
        // Control value for 100 Mb/s in loopback. Type 11 adds full duplex, while type 14 replaces
        // it with 0x2100 and so leaves loopback.
        phy.Write(0, 0x6000);
        switch (type) {
            case 10: phy.Indirect(E, 3); break;
            case 11: phy.Write(0, 0x6100); break;
            case 12: phy.Indirect(E, 1); break;
            case 13:
                phy.Or(19, 0x400);
                phy.Or(0, 0x2000);
                break;
            default:
                phy.Write(0, 0x2100);
                phy.Or(18, 0x400);
                phy.And(18, static_cast<uint16_t>(~4u));
                break;
        }
        return KOP_SUCCESS;
    }
    // Nothing more to do for the types 15 to 19.
    if (type < 1 || type > 9) return KOP_SUCCESS;
    *handled = true;
    // Refused before the forced 10 Mb/s set-up, whose control write would leave the PHY in
    // loopback for a test that never runs.
    if (type == 7) return KOP_NOT_IMPLEMENTED;
    // Clears loopback, both speed bits and auto-negotiation, then sets loopback: forced 10 Mb/s
    // with the duplex bit kept. A control value of 0x1140 becomes 0x4100.
    phy.Write(0, static_cast<uint16_t>((phy.Read(0) & 0x8FBF) | 0x4000));
    phy.Indirect(B, 1);
    phy.Indirect(C, 1);
    phy.Indirect(B + 1, 3);
    phy.Indirect(B + 1, 0);
    switch (type) {
        case 1: case 9:
            // No address is written here: register 16 still holds B + 1 from the last Indirect, so
            // 4 goes there. The closing write of 0 goes to E - 1 in the same way. An Indirect
            // inserted between would redirect them.
            phy.Write(17, 4);
            phy.Indirect(D, 0x05CA);
            phy.Indirect(E - 1, 3);
            phy.Write(17, 0);
            break;
        case 2: case 3: case 5: {
            // The three types share one sequence and differ in two values: type 2 uses 1 and 0x2E,
            // type 3 uses 3 and 0x05CA, type 5 uses 1 and 0x05CA.
            const uint16_t r = type == 3 ? 3 : 1;
            const uint16_t t = type == 2 ? 0x2E : 0x05CA;
            phy.Write(17, r);
            phy.Indirect(D, t);
            phy.Indirect(E - 1, 3);
            KopDelayMilliseconds(100);
            phy.Write(17, 0);
            break;
        }
        // Clearing the control register also ends the loopback set above, leaving forced 10 Mb/s
        // half duplex.
        case 4: phy.Write(0, 0); break;
        case 6: {
            phy.Write(0, 0);
            phy.And(21, static_cast<uint16_t>(~8u));
            uint16_t value = 0;
            // Bit 0 is added only when the read worked, so the rest of the register is never
            // written from an unread value.
            if (KopReadPhyRegister16Ex(node->Handle, 0x308, 18, &value) == KOP_SUCCESS) {
                KopWritePhyRegister16Ex(node->Handle, 0x308, 18, static_cast<uint16_t>(value | 1));
            }
            phy.And(18, 0xF9FF);
            break;
        }
        default:  // 8
            KopSetTransmitUnit(node->Handle, 1);
            // Clears auto-negotiation (bit 12) and full duplex (bit 8); loopback stays on.
            phy.And(0, 0xEEFF);
            phy.Indirect(E - 1, 0);
            break;
    }
    return KOP_SUCCESS;
}

// The pairs are written in list order, each through the four steps of IeeeWriteMmd31.
void WytMmd(const PhyAccess& phy, std::initializer_list<std::pair<uint16_t, uint16_t>> writes) {
    for (const auto& [address, value] : writes) IeeeWriteMmd31(phy.Handle, address, value);
}

}  // namespace

// The standard indirect access through registers 13 and 14: select device 31 for an address, give
// the address, select device 31 for data (0x4000 + 31), give the value. The four writes must stay
// in this order; with 10 ms after each, one call takes at least 40 ms.
void IeeeWriteMmd31(KOP_ADAPTER_HANDLE handle, uint16_t address, uint16_t value) {
    const uint16_t sequence[4][2] = {{13, 31}, {14, address}, {13, 0x401F}, {14, value}};
    for (const auto& write : sequence) {
        KopWritePhyRegister16(handle, write[0], write[1]);
        KopDelayMilliseconds(10);
    }
}

// Bits 15 to 13 of register 9 hold the 1000BASE-T test mode, the top three bits of `high`. Type 17
// on a cleared register writes 0x5B00, which is mode 2. The result is success whatever the
// register accesses returned.
uint32_t IeeeSetGigabitTestMode(VREX_ADAPTER_NODE* node, VREX_IEEE_TEST_RECORD* record, uint8_t* handled) {
    if (node == nullptr || record == nullptr) return KOP_INVALID_PARAMETER;
    const PhyAccess phy{node->Handle};
    uint16_t value = phy.Read(9);
    uint16_t high = value >> 8;
    switch (record->test_type) {
        case 15:
            phy.Write(0, 0x1000);
            KopDelayMilliseconds(100);
            // Type 15 clears the test mode, with auto-negotiation turned on by the control write
            // before it.
            high &= 0x1F;
            break;
        // The types 16 to 19 only add bits, so the mode should be clear beforehand: mode 1 (0x3B)
        // left in place would turn type 17 into 0x7B, mode 3. The common step of
        // IeeeSetupGigabitPhy clears the byte first.
        case 16: high |= 0x3B; break;
        case 17: high |= 0x5B; break;
        case 18: high |= 0x73; break;
        case 19: high |= 0x9B; break;
        default: break;
    }
    value = static_cast<uint16_t>(high << 8 | (value & 0xFF));
    KopWritePhyRegister16(node->Handle, 9, value);
    if (handled != nullptr) *handled = 1;
    return KOP_SUCCESS;
}

// Each group does its own step and sets `handled` when nothing may follow. If it is still false,
// the types 15 to 19 get the common step at the end, and for the lower types _IeeeTambSetupTest
// applies the record's options.
uint32_t IeeeSetupGigabitPhy(VREX_ADAPTER_NODE* node, VREX_IEEE_TEST_RECORD* record, uint8_t* handled_out) {
    if (node == nullptr || record == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    const PhyAccess phy{handle};
    const uint32_t type = record->test_type;
    bool handled = false;
    uint32_t status = KOP_SUCCESS;
    // Every return after this point goes through here, so that the caller's flag matches the path
    // taken.
    auto done = [&](uint32_t result) {
        if (handled_out != nullptr) *handled_out = handled ? 1 : 0;
        return result;
    };
    if (type < 1 || type > 19) return done(KOP_SUCCESS);
    const uint16_t group = PhyGroup(handle);
    const uint32_t id = PhyFullId(handle);
    const auto mac_type = static_cast<uint32_t>(KopGetMacType(handle));
    const bool gigabit_mode = type >= 15;

    switch (group) {
        case kPhyGroupRux:
            GenericSetupIeeeTest(node, type, record);
            if (type == 10 || type == 12) {
                // Bits 13, 12 and 3 to 0 are cleared first, so adding 8 or 9 cannot carry. For
                // type 10, 0x3A05 becomes 0x0A09.
                phy.Write(18, static_cast<uint16_t>((phy.Read(18) & 0xCFF0) + (type == 12 ? 8 : 9)));
                phy.Or(16, 0x4000);
                handled = true;
            } else if (gigabit_mode) {
                phy.And(18, 0xCFFF);
                // This id gets its own shorter sequence with 100 ms waits and is then handled; the
                // other ids of the group go on to the common step.
                if (id == 0x02A80380) {
                    KopDelayMilliseconds(100);
                    phy.And(0, static_cast<uint16_t>(~0x1000u));
                    KopDelayMilliseconds(100);
                    uint8_t set = 0;
                    status = IeeeSetGigabitTestMode(node, record, &set);
                    handled = true;
                }
            }
            break;
        case kPhyGroupMarvell:
            GenericSetupIeeeTest(node, type, record);
            phy.And(16, 0xFBFF);
            if (id == 0x01410C00 || PhyIsEa(id)) {
                // Clears bits 3 and 2, the field the types 10 and 12 set below, and then the MAC
                // bit that only type 6 sets again.
                phy.And(26, 0xFFF3);
                phy.MacBit(kPhyMacExtended, kPhyMacExtendedBit, false);
                if (type <= 9) {
                    phy.Write(0, 0);
                    if (type == 1 || type == 2 || type == 3 || type == 5 || type == 9) {
                        phy.Or(16, 0x400);
                        KopDelayMilliseconds(100);
                    }
                    if (type == 1 || type == 2 || type == 3 || type == 5) {
                        // Register 22 selects the page: register 16 is cleared on page 6, and page
                        // 0 must be back before the control register is written. The last write
                        // gets a full second, the others 100 ms.
                        const uint16_t writes[4][2] = {{22, 6}, {16, 0}, {22, 0}, {0, 0}};
                        for (int i = 0; i < 4; ++i) {
                            phy.Write(writes[i][0], writes[i][1]);
                            KopDelayMilliseconds(i == 3 ? 1000 : 100);
                        }
                    }
                    // The other 10 Mb/s types stay unhandled, so the caller's option step still
                    // applies to them.
                    if (type == 8 || type == 9) handled = true;
                    if (type == 6) phy.MacBit(kPhyMacExtended, kPhyMacExtendedBit, true);
                } else if (type <= 14) {
                    handled = true;
                    // Reset with 100 Mb/s forced; the second of waiting lets the reset finish
                    // before register 26 is changed.
                    phy.Write(0, 0xA000);
                    KopDelayMilliseconds(1000);
                    if (type == 10) phy.Or(26, 8);
                    else if (type == 12) phy.Or(26, 0xC);
                    else phy.Write(26, 0);
                    // Bits 6 and 5 choose the MDI crossover. If they were set, clearing them is
                    // followed by a second reset; type 14 keeps them.
                    if (type <= 13 && (phy.Read(16) & 0x60) != 0) {
                        phy.And(16, static_cast<uint16_t>(~0x60u));
                        KopDelayMilliseconds(100);
                        phy.Write(0, 0xA000);
                        KopDelayMilliseconds(1000);
                    }
                }
            } else if (type >= 10 && type <= 14) {
                handled = true;
                phy.Write(0, 0xA000);
                if (!PhyIsCb(id)) phy.Or(16, 0x400);
                // The two-bit mode field sits in register 26 on these PHYs. On the others it is in
                // register 30, with register 29 choosing what register 30 shows.
                const bool mode26 = mac_type == kPhyMacType40 || PhyIsCb(id) || id == 0x01410DC0;
                uint16_t mode = 0;
                if (mode26) {
                    mode = phy.Read(26);
                } else {
                    // Register 29 keeps this selection until the write of `mode` below, so that
                    // the read and the write reach the same place.
                    phy.Write(29, 2);
                    mode = phy.Read(30);
                }
                // The field in bits 3 and 2 is cleared first: type 12 then gives 0xC, type 10
                // gives 8 and the types 11, 13 and 14 give 0.
                mode &= static_cast<uint16_t>(~0xCu);
                if (type == 12) mode |= 0xC;
                if (type == 10) mode = static_cast<uint16_t>(mode + 8);
                phy.Write(mode26 ? 26 : 30, mode);
                if (PhyIsCb(id)) {
                    phy.And(16, 0xFF0F);
                    phy.Write(0, 0xA000);
                }
            }
            if (gigabit_mode) {
                // This id gets no control write here; its reset comes after the common step, 3
                // seconds later.
                if (id == 0x01410CA0) {
                    phy.And(16, 0xFF9F);
                } else {
                    // Forces 1000 Mb/s full duplex without auto-negotiation. `handled` stays
                    // false, so the common step still programs the test mode.
                    phy.Write(0, 0x0140);
                    if (PhyIsEa(id)) {
                        phy.WritePage(0, 16, 0x400);
                        phy.WritePage(0, 0, 0x9140);
                        phy.DebugMode(true, true);
                    }
                }
            }
            break;
        case kPhyGroupVuz: {
            // These two go straight to the MAC register instead of through `phy`, each with 64
            // microseconds before the next access.
            KopWriteMacRegister32(handle, kPhyMacMdic, 0x043F6100);
            KopDelayMicroseconds(64);
            KopWriteMacRegister32(handle, kPhyMacMdic, 0x04320001);
            KopDelayMicroseconds(64);
            phy.And(16, 0xFF9F);
            phy.Or(0, 0x8000);
            // Register 29 selects what register 30 reaches, so each pair must stay together.
            phy.Write(29, 11);
            phy.Write(30, 0x3C09);
            phy.Write(29, 0x29);
            phy.And(30, 0x7FFE);
            if (type <= 9) {
                handled = true;
                const int32_t bits = VuzTenMegabitBits(type, false);
                // Type 7 ends here. It counts as handled, so the caller returns this status and
                // applies no options.
                if (bits == -1) {
                    status = KOP_NOT_IMPLEMENTED;
                } else if (bits == -2) {
                    phy.WritePage(0, 0, 0);
                } else {
                    phy.Write(29, 18);
                    // The mask clears bits 5, 1 and 0, which hold every value of the table, so the
                    // addition cannot carry. For type 1, 0x1237 becomes 0x1234.
                    phy.Write(30, static_cast<uint16_t>((phy.Read(30) & 0xFFDC) + bits));
                }
            } else if (type <= 14) {
                handled = true;
                phy.Write(0, 0x2000);
                phy.Write(29, 16);
                // The same scheme for bits 7 to 5, under selection 16.
                phy.Write(30, static_cast<uint16_t>((phy.Read(30) & 0xFF1F) + VuzHundredMegabitBits(type)));
                if (type == 11 || type == 14) {
                    phy.WritePage(0, 0, 0x2000);
                    VuzUnits(handle, type);
                }
            }
            break;
        }
        case kPhyGroupRulo: status = SetupRulo(node, phy, id, type, &handled); break;
        case kPhyGroupWyt:
            GenericSetupIeeeTest(node, type, record);
            if (type <= 14) {
                // All types up to 14 are final here; 2, 7, 8, 9, 10 and 12 get the generic set-up
                // alone.
                handled = true;
                // 0x0100 forces 10 Mb/s and 0x2100 forces 100 Mb/s, both full duplex without
                // auto-negotiation.
                if (type == 4 || type == 6) phy.Write(0, 0x0100);
                if (type == 11 || type == 14) phy.Write(0, 0x2100);
                if (type == 1 || type == 3 || type == 5 || type == 13) {
                    phy.Write(0, type == 13 ? 0x2100 : 0x0100);
                    phy.Write(19, 0);
                    WytMmd(phy, {{0x0841, 1}, {0x0FA1, static_cast<uint16_t>(type == 5 || type == 13 ? 10 : 0)}, {0x0FA2, 5}});
                    // Only types 1 and 3 write this register, and they do so before the closing
                    // writes below.
                    if (type == 1 || type == 3) IeeeWriteMmd31(handle, 0x0FA3, type == 1 ? 0xAA : 0xFF);
                    WytMmd(phy, {{0x0FA4, 0x23}, {0x0FA0, 3}, {0x0E04, 1}});
                }
            }
            break;
        default: break;
    }
    // The common 1000BASE-T step, for each PHY whose group step left the test mode to it.
    if (!handled && gigabit_mode) {
        handled = true;
        record->txrx_mode = 0;
        phy.And(0, static_cast<uint16_t>(~0x1000u));
        KopDelayMilliseconds(500);
        // Auto-negotiation is checked after half a second and cleared once more if it came back;
        // there is no third try.
        if ((phy.Read(0) & 0x1000) != 0) phy.And(0, static_cast<uint16_t>(~0x1000u));
        // Clears the test mode and the rest of the upper byte, because IeeeSetGigabitTestMode only
        // adds bits for the types 16 to 19.
        phy.And(9, 0x00FF);
        uint8_t set = 0;
        status = IeeeSetGigabitTestMode(node, record, &set);
        if (id == 0x01410CA0) {
            KopDelayMilliseconds(3000);
            phy.Write(0, 0x9140);
        }
    }
    return done(status);
}

uint32_t _IeeeTambSetupTest(VREX_ADAPTER_NODE* node, uint32_t type, VREX_IEEE_TEST_RECORD* record) {
    if (node == nullptr || record == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    // The functions below read the type from the record, not from a parameter, so it must be
    // stored before the call.
    record->test_type = type;
    uint8_t handled = 0;
    const uint32_t status = IeeeSetupGigabitPhy(node, record, &handled);
    // A handled type ends here, so the options below never change registers that a finished test
    // set-up has programmed.
    if (handled != 0) return status;

    const PhyAccess phy{handle};
    const uint16_t group = PhyGroup(handle);
    const uint32_t id = PhyFullId(handle);
    const auto mac_type = static_cast<uint32_t>(KopGetMacType(handle));
    uint16_t reg18 = group == kPhyGroupRux ? phy.Read(18) : 0;
    uint16_t reg16 = phy.Read(16);
    uint16_t reg0 = phy.Read(0);
    // Choice 1 turns auto-negotiation off, and choice 2 turns it on and restarts it (bits 12 and
    // 9). Other values keep the control register as read.
    if (record->autoneg == 1) reg0 &= static_cast<uint16_t>(~0x1000u);
    if (record->autoneg == 2) reg0 |= 0x1200;
    // Choice 1 sets the bit, choice 2 clears it and other values leave the PHY's own setting.
    auto option = [](uint16_t& reg, uint32_t choice, uint16_t bit) {
        if (choice == 1) reg |= bit;
        if (choice == 2) reg &= static_cast<uint16_t>(~bit);
    };
    if (group == kPhyGroupMarvell) {
        option(reg16, record->option_a, 1u << 10);
        if (mac_type == kPhyMacType3) {
            option(reg16, record->option_b, 1u << 8);
            option(reg16, record->option_c, 1u << 9);
        }
        // Bits 6 and 5 for the modes 1 to 3; the range check keeps the index inside the table, and
        // other modes change nothing.
        constexpr uint16_t kMdi[] = {0x20, 0x60, 0x00};
        if (record->mdi_mode >= 1 && record->mdi_mode <= 3) reg16 = (reg16 & ~0x60) | kMdi[record->mdi_mode - 1];
        // Applied last, so on these ids it overrides the crossover choice above, and for the types
        // 10 to 14 also option_a's bit 10.
        if (PhyIsCb(id)) reg16 &= type >= 10 && type <= 14 ? 0xFB0F : 0xFF0F;
    }
    if (group == kPhyGroupRux) {
        option(reg16, record->option_a, 1u << 14);
        option(reg16, record->option_b, 1u << 12);
        option(reg16, record->option_c, 1u << 11);
        if (record->mdi_mode == 1) reg18 = (reg18 & ~0x3000) | 0x2000;
        if (record->mdi_mode == 2) reg18 |= 0x1000;
        if (record->mdi_mode == 3) reg18 &= static_cast<uint16_t>(~0x3000u);
    }
    phy.Write(16, reg16);
    if (group == kPhyGroupMarvell && !PhyIsCb(id)) phy.Write(16, reg16);
    // The control register follows register 16, so a restarted negotiation already finds the new
    // options.
    phy.Write(0, reg0);
    if (group == kPhyGroupRux) phy.Write(18, reg18);
    return status;
}

uint32_t IeeeSetupFastEthernet(VREX_ADAPTER_NODE* node, uint32_t type, VREX_IEEE_TEST_RECORD* record) {
    if (node == nullptr || record == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    // The generic set-up also runs for the types above 14, before they are refused.
    GenericSetupIeeeTest(node, type, record);
    if (type > 14) return VREX_TEST_MODE_NOT_SUPPORTED_ADAPTER;
    const PhyAccess phy{handle};
    if (PhyGroup(handle) == kPhyGroupVuz) {
        // Both helpers wait 100 ms after each access, which the gigabit set-up of the same PHY
        // group does not do.
        auto write = [&](uint32_t reg, uint16_t value) {
            phy.Write(reg, value);
            KopDelayMilliseconds(100);
        };
        auto read = [&](uint32_t reg) {
            const uint16_t value = phy.Read(reg);
            KopDelayMilliseconds(100);
            return value;
        };
        if (type <= 9) {
            const int32_t bits = VuzTenMegabitBits(type, true);
            // Refused before the PHY-specific writes; only the generic set-up has run by then.
            if (bits == -1) return KOP_NOT_IMPLEMENTED;
            if (bits == -2) {
                KopWritePhyRegister16Ex(handle, 0, 0, 0);
                KopDelayMilliseconds(100);
                return KOP_SUCCESS;
            }
            // The same selections and masks as in the gigabit set-up, with type 4 giving 3 here
            // instead of 0.
            write(29, 18);
            write(30, static_cast<uint16_t>((read(30) & 0xFFDC) + bits));
            return KOP_SUCCESS;
        }
        write(29, 16);
        write(30, static_cast<uint16_t>((read(30) & 0xFF1F) + VuzHundredMegabitBits(type)));
        if (type == 11 || type == 14) {
            KopWritePhyRegister16Ex(handle, 0, 0, 0x2000);
            KopDelayMilliseconds(100);
            VuzUnits(handle, type);
        }
        return KOP_SUCCESS;
    }
    uint16_t reg17 = phy.Read(17);
    auto option = [&reg17](uint32_t choice, uint16_t bit) {
        if (choice == 1) reg17 |= bit;
        if (choice == 2) reg17 &= static_cast<uint16_t>(~bit);
    };
    option(record->option_b, 1u << 15);
    option(record->option_c, 1u << 14);
    option(record->option_d, 1u << 12);
    // Both bits are cleared whatever the record says, so at most one of them is set afterwards.
    reg17 &= static_cast<uint16_t>(~((1u << 11) | (1u << 1)));
    // speed_duplex 4 or 8 sets bit 11, and 1 or 2 sets bit 1. With another value, or option_a not
    // 1, both stay clear.
    if (record->option_a == 1) {
        if (record->speed_duplex == 4 || record->speed_duplex == 8) reg17 |= 1u << 11;
        if (record->speed_duplex == 1 || record->speed_duplex == 2) reg17 |= 1u << 1;
    }
    phy.Write(17, reg17);
    return KOP_SUCCESS;
}

// Returns the status of the id read alone. The id starts at 0, which matches no group, and then
// only register 9 is changed.
uint32_t IeeeStopGigabit(VREX_ADAPTER_NODE* node) {
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    const PhyAccess phy{handle};
    uint32_t id = 0;
    const uint32_t status = KopGetPhyId(handle, &id);
    const auto group = static_cast<uint16_t>(id >> 16);
    const auto mac_type = static_cast<uint32_t>(KopGetMacType(handle));
    // Clears bits 15 to 13, which ends a 1000BASE-T test mode; done for every PHY.
    phy.And(9, 0x1FFF);
    switch (group) {
        case kPhyGroupRux:
            phy.And(16, 0xE7FF);
            // Clears the low four bits used by the types 10 and 12 and leaves bit 11 set: 0x3009
            // becomes 0x3800.
            phy.Write(18, static_cast<uint16_t>((phy.Read(18) & 0xF7F0) | 0x800));
            break;
        case kPhyGroupMarvell:
            // The same choice between register 26 and the pair 29 and 30 as in the set-up. An id
            // added to one must be added to the other, or the stop would clear the wrong register.
            if (mac_type == kPhyMacType40 || id == 0x01410C00 || PhyIsCb(id) || id == 0x01410DC0 || PhyIsEa(id)) {
                phy.And(26, 0xFFF3);
                if (id == 0x01410C00 || PhyIsEa(id)) phy.MacBit(kPhyMacExtended, kPhyMacExtendedBit, false);
            } else {
                phy.Write(29, 2);
                phy.Write(30, 0);
            }
            break;
        case kPhyGroupVuz:
            // Undoes both Vuz set-ups with their own selections and masks: 18 for the 10 Mb/s
            // bits, 16 for the 100 Mb/s bits. The type that ran is not known here, so both are
            // cleared.
            phy.Write(29, 18);
            phy.And(30, 0xFFDC);
            phy.Write(29, 16);
            phy.And(30, 0xFF1F);
            break;
        case kPhyGroupRulo: {
            uint16_t a = 0, d = 0;
            if (id == 0x01540050 || id == 0x015403A0) a = 0x280F, d = 0x888B;
            if (id == 0x01540090) a = 0x180F, d = 0x38AD;
            if (id == 0x015400A0) a = 0x940D, d = 0xB413;
            phy.Indirect(a, 0);
            phy.Indirect(d, 0);
            break;
        }
        default: break;
    }
    return status;
}
