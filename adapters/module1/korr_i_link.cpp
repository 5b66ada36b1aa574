// Fast Ethernet: PHY access through the MDI control register, link set-up, link state, flow
// control and the loopback modes.
#include <cstring>

#include "korr_i.h"

namespace {

constexpr uint32_t kKorrLinkDebug = 0x1000;
// The opcode field starts at bit 26: 2 reads (0x08000000) and 1 writes (0x04000000).
constexpr uint32_t kKorrMdiRead = 2u << 26, kKorrMdiWrite = 1u << 26;
// With 20 microseconds before each poll, a PHY that does not answer costs at least 2 ms per
// access.
constexpr uint32_t kKorrMdiPolls = 100;

KopKorrFamilyState* KorrLinkFamily(KOP_ADAPTER_HANDLE handle) { return _KopKorrGetFamilyState(handle); }

// Runs one MDI access: writes the command, then polls the same register until the ready bit
// appears. Writes wait as well, so the next command cannot overrun one still in progress. After a
// timeout the last value is returned, and its missing ready bit is the sole sign of failure.
uint32_t KorrMdiCycle(KOP_ADAPTER_HANDLE handle, uint32_t command) {
    _KopKorrWrite32(handle, KORR_MDI_CONTROL, command);
    // Starts at zero because the status of the register read is not looked at; the loop judges by
    // the ready bit alone.
    uint32_t value = 0;
    for (uint32_t i = 0; i < kKorrMdiPolls; ++i) {
        KopDelayMicroseconds(20);
        _KopKorrRead32(handle, KORR_MDI_CONTROL, &value);
        if ((value & KORR_MDI_READY) != 0) return value;
    }
    KopDebugPrint(0x180, "_KopKorrMdioCtrl: PHY operation timed out!!!\n");
    return value;
}

// Answers 0 when the read is refused for a bad handle. A timeout is not visible to the caller,
// which gets whatever the data bits held.
uint16_t KorrPhyGet(KOP_ADAPTER_HANDLE handle, uint32_t reg) {
    uint16_t value = 0;
    _KopKorrReadPhyRegister16(handle, reg, &value);
    return value;
}

void KorrPhySet(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint16_t value) {
    _KopKorrWritePhyRegister16(handle, reg, value);
}

// Bit 6 follows the duplex: set for the full duplex modes, cleared for the half duplex ones. This
// touches the map alone, so a configure command has to follow.
void KorrSetByte19Bit6(KopKorrFamilyState* s, bool on) {
    s->ConfigurationByteMap[19] = on ? static_cast<uint8_t>(s->ConfigurationByteMap[19] | 0x40)
                                     : static_cast<uint8_t>(s->ConfigurationByteMap[19] & ~0x40);
}

bool KorrPhyIsKindA(KOP_ADAPTER_HANDLE handle) {
    uint32_t phy_id = 0;
    _KopKorrGetPhyId(handle, &phy_id);
    return _KopKorrIsPhyKindA(phy_id);
}

// Waits up to 55 x 100 ms for a register 1 bit (read twice, it latches).
bool KorrWaitStatusBit(KOP_ADAPTER_HANDLE handle, uint16_t bit) {
    for (uint32_t i = 0; i < 55; ++i) {
        KorrPhyGet(handle, 1);
        if ((KorrPhyGet(handle, 1) & bit) != 0) return true;
        KopDelayMilliseconds(100);
    }
    return false;
}

}  // namespace

uint32_t _KopKorrReadPhyRegister16(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint16_t* value) {
    if (KopGetAdapterStructure(handle) == nullptr || value == nullptr) return KOP_INVALID_PARAMETER;
    // Shifts bind tighter than the ors, so the fields line up without more brackets. Reading
    // register 1 of the PHY at address 1 gives 0x10000 | 0x08000000 | 0x200000 = 0x08210000.
    const uint32_t command = (reg & 0x1F) << 16 | kKorrMdiRead | (_KopKorrGetPhyAddress(handle) & 0x1F) << 21;
    // Without the ready bit the bits of the last read are answered all the same.
    *value = static_cast<uint16_t>(KorrMdiCycle(handle, command));
    return KOP_SUCCESS;
}

uint32_t _KopKorrWritePhyRegister16(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint16_t value) {
    if (KopGetAdapterStructure(handle) == nullptr) return KOP_INVALID_PARAMETER;
    // The value is 16 bits wide and cannot spill into the register field at bit 16. Writing 0x01E1
    // to register 4 of the PHY at address 1 sends 0x042401E1.
    KorrMdiCycle(handle, (reg & 0x1F) << 16 | value | kKorrMdiWrite | (_KopKorrGetPhyAddress(handle) & 0x1F) << 21);
    return KOP_SUCCESS;
}

uint32_t _KopKorrMdioCtrl(KOP_ADAPTER_HANDLE handle, uint32_t phy_address, uint16_t data, uint32_t reg,
                          uint32_t opcode) {
    // Takes the PHY address from the caller instead of asking the adapter for it, and masks each
    // field to its width so that an oversized argument cannot change its neighbour.
    return KorrMdiCycle(handle, (reg & 0x1F) << 16 | data | (opcode & 3) << 26 | (phy_address & 0x1F) << 21);
}

// Registers 2 and 3 hold the two halves of the id: 0x1234 and 0x5678 combine to 0x12345678.
// Success means that the arguments were valid, not that the PHY answered.
uint32_t _KopKorrGetPhyId(KOP_ADAPTER_HANDLE handle, uint32_t* phy_id) {
    if (KopGetAdapterStructure(handle) == nullptr || phy_id == nullptr) return KOP_INVALID_PARAMETER;
    *phy_id = static_cast<uint32_t>(KorrPhyGet(handle, 2)) << 16 | KorrPhyGet(handle, 3);
    return KOP_SUCCESS;
}

// ---- flow control, speed and duplex ----

namespace {

// Sets the pause bit (0x400) of the PHY's advertisement register and the matching bits of
// configuration byte 19. The result is no status: 0 means that flow control is off and 1 that a
// mode was asked for, and _KopKorrSetupCopperLink branches on it.
uint32_t _KopKorrSetFlowControl(KOP_ADAPTER_HANDLE handle, const KOP_LINK_SETTINGS* settings) {
    KopKorrFamilyState* s = KorrLinkFamily(handle);
    uint8_t& b19 = s->ConfigurationByteMap[19];
    uint16_t reg4 = KorrPhyGet(handle, 4);
    const uint32_t mode = settings->AutoNegAdvertisedFlowControl;
    if (mode == 0) {
        KopDebugPrint(kKorrLinkDebug, "Setting flow control to none\n");
        KorrPhySet(handle, 4, static_cast<uint16_t>(reg4 & ~0x400));
        b19 = static_cast<uint8_t>((b19 | 0x04) & ~0x18);
        return 0;
    }
    KorrPhySet(handle, 4, static_cast<uint16_t>(reg4 | 0x400));
    // Starting from a byte of 0x40, mode 3 gives 0x58, mode 2 gives 0x40 and mode 1 gives 0x4C,
    // while mode 0 above gives 0x44. Modes 1 and 2 leave some of bits 3-4 as they were, and a mode
    // above 3 leaves the byte alone.
    if (mode == 3) b19 = static_cast<uint8_t>((b19 & ~0x04) | 0x18);
    if (mode == 2) b19 = static_cast<uint8_t>(b19 & ~0x04);
    if (mode == 1) b19 = static_cast<uint8_t>(b19 | 0x0C);
    return 1;
}

void _KopKorrSetAutoNegSpeedDuplex(KOP_ADAPTER_HANDLE handle, const KOP_LINK_SETTINGS* settings) {
    // Drops the four speed bits (0x20 to 0x100) first, so that speeds from an earlier call do not
    // remain advertised. A request of 0x0C, both 100 Mbit modes, then sets 0x180; a request of 0
    // advertises none of them.
    uint16_t reg4 = static_cast<uint16_t>(KorrPhyGet(handle, 4) & ~0x01E0);
    static constexpr struct {
        uint32_t Bit;
        uint16_t Advertise;
        const char* Text;
    } kSpeeds[] = {{1, 0x20, "_KopKorrSetAutoNegSpeedDuplex Setting 10 half\n"},
                   {2, 0x40, "_KopKorrSetAutoNegSpeedDuplex Setting 10 full\n"},
                   {4, 0x80, "_KopKorrSetAutoNegSpeedDuplex Setting 100 half\n"},
                   {8, 0x100, "_KopKorrSetAutoNegSpeedDuplex Setting 100 full\n"}};
    for (const auto& speed : kSpeeds) {
        if ((settings->AutoNegAdvertisedSpeedDuplex & speed.Bit) == 0) continue;
        reg4 = static_cast<uint16_t>(reg4 | speed.Advertise);
        KopDebugPrint(kKorrLinkDebug, "%s", speed.Text);
    }
    KorrPhySet(handle, 4, reg4);
    // 0x9000 is PHY reset (0x8000) with auto-negotiation enabled (0x1000). It comes after the
    // write to register 4 because negotiation works from what is advertised there.
    KorrPhySet(handle, 0, static_cast<uint16_t>(KorrPhyGet(handle, 0) | 0x9000));
}

}  // namespace

uint32_t _KopKorrForceSpeedDuplex(KOP_ADAPTER_HANDLE handle, KOP_LINK_SETTINGS* settings) {
    KopKorrFamilyState* s = KorrLinkFamily(handle);
    const uint16_t value = KorrPhyGet(handle, 0);
    // Clears loopback, 100 Mbit, auto-negotiation and full duplex, which leaves 10 half as the
    // starting point; the second mask keeps speed and duplex. From 0x3100 the first gives 0x0000
    // and the second 0x2100.
    const auto base = static_cast<uint16_t>(value & ~(0x4000 | 0x2000 | 0x1000 | 0x0100));
    const auto keep = static_cast<uint16_t>(value & ~(0x4000 | 0x1000));
    uint32_t status = KOP_SUCCESS;
    switch (settings->ForcedSpeedDuplex) {
        case 1:
            KorrPhySet(handle, 0, base);
            KorrSetByte19Bit6(s, false);
            break;
        case 4:
            KorrPhySet(handle, 0, static_cast<uint16_t>(base | 0x2000));
            KorrSetByte19Bit6(s, false);
            break;
        case 2:
            KorrPhySet(handle, 0, static_cast<uint16_t>(base | 0x0100));
            KorrSetByte19Bit6(s, true);
            break;
        case 8:
            // Starting from keep gives the same result as from base, since the two bits in which
            // they can differ are both set here.
            KorrPhySet(handle, 0, static_cast<uint16_t>(keep | 0x2100));
            KorrSetByte19Bit6(s, true);
            break;
        case 0:
        // No particular mode was asked for: auto-negotiation and loopback go off, the PHY stays at
        // its current speed and duplex, and configuration byte 19 is not touched.
        case 0xFFFF: KorrPhySet(handle, 0, keep); break;
        default:
            // An unknown value, a combination such as 3 included, has the same effect on the PHY
            // but is reported as an invalid parameter.
            KorrPhySet(handle, 0, keep);
            status = KOP_INVALID_PARAMETER;
            break;
    }
    KopDelayMilliseconds(100);
    return status;
}

namespace {

void _KopKorrSetupCopperLink(KOP_ADAPTER_HANDLE handle, KOP_LINK_SETTINGS* settings) {
    if (settings->AutoNegEnabled == 0) {
        _KopKorrForceSpeedDuplex(handle, settings);
        // Comes on top of the 100 ms already spent in _KopKorrForceSpeedDuplex, so a forced link
        // waits 200 ms in all.
        KopDelayMilliseconds(100);
        return;
    }
    _KopKorrSetAutoNegSpeedDuplex(handle, settings);
    if (_KopKorrSetFlowControl(handle, settings) != 0) return;
    // Reached when flow control is off. The mask 0xADFF clears bits 0x4000, 0x1000 and 0x0200,
    // then 0x1200 enables and restarts auto-negotiation; the net effect is a restart with loopback
    // off.
    KorrPhySet(handle, 0, static_cast<uint16_t>((KorrPhyGet(handle, 0) & 0xADFF) | 0x1200));
    // A non-zero flag makes the call wait up to about 5.5 seconds for negotiation to complete.
    // Running out of time is not reported; the link state read later shows it.
    if (settings->FamilyFlag != 0) {
        for (uint32_t i = 0; i < 55; ++i) {
            KorrPhyGet(handle, 1);
            if ((KorrPhyGet(handle, 1) & 0x20) != 0) break;
            KopDelayMilliseconds(100);
        }
    }
}

// Brings the link up in stages: isolate the PHY, release it, and leave early if a partner has
// already answered. Otherwise it toggles the speed bit, resets the PHY with auto-negotiation on
// and waits for the link.
void _KopKorrSetupFiberLink(KOP_ADAPTER_HANDLE handle) {
    for (uint32_t i = 0; i < 31; ++i) {
        // Writes the whole register, so the isolate bit stands alone and auto-negotiation is off.
        // The 31 rounds hold this state for at least 3.1 ms.
        KorrPhySet(handle, 0, 0x0400);
        KopDelayMicroseconds(100);
    }
    // Takes the PHY out of loopback (0x4000), power-down (0x0800) and isolation (0x0400) and keeps
    // the other bits.
    KorrPhySet(handle, 0, static_cast<uint16_t>(KorrPhyGet(handle, 0) & ~(0x4000 | 0x0800 | 0x0400)));
    KopDelayMicroseconds(100);
    // Treats bits 6-7 as one field: both are cleared before 0x80 is set, so an old 0x40 cannot
    // survive.
    KorrPhySet(handle, 19, static_cast<uint16_t>((KorrPhyGet(handle, 19) & 0xFF3F) | 0x80));
    // The value is dropped on purpose: this read clears a latched link loss, so that the next one
    // tells the present state.
    KorrPhyGet(handle, 1);
    const uint16_t status = KorrPhyGet(handle, 1);
    const uint16_t partner = KorrPhyGet(handle, 5);
    // The link is up and the partner has acknowledged (bit 14 of register 5), so the disruptive
    // steps below are skipped.
    if ((status & 0x04) != 0 && (partner & 0x4000) != 0) return;
    // Switches the speed selection between 10 and 100 Mbit 200 times. That is 400 MDI writes of at
    // least 20 microseconds, so the loop takes 8 ms or more.
    for (uint32_t i = 0; i < 200; ++i) {
        KorrPhySet(handle, 0, 0);
        KorrPhySet(handle, 0, 0x2000);
    }
    // Reset (0x8000), 100 Mbit (0x2000) and auto-negotiation (0x1000) in one write.
    KorrPhySet(handle, 0, 0xB000);
    // Waits for at most about 1.5 seconds and ends without a result; whether the link came up is
    // found out by _KopKorrGetLinkState.
    for (uint32_t i = 0; i < 15; ++i) {
        KorrPhyGet(handle, 1);
        if ((KorrPhyGet(handle, 1) & 0x04) != 0) break;
        KopDelayMilliseconds(100);
    }
}

// Adds category 0x100 to the debug mask while link code runs with category 0x1000 enabled.
struct KorrLinkDebugScope {
    // Remembers whether this scope pushed a mask, so that the destructor pops exactly what was
    // pushed, on early returns too and even if the category is switched off in between.
    bool Pushed = false;
    KorrLinkDebugScope() {
        if (KopIsDebugPrintEnabled(kKorrLinkDebug)) {
            KopPushDebugPrintMask(KopGetDebugPrintMask() | 0x100);
            Pushed = true;
        }
    }
    ~KorrLinkDebugScope() {
        if (Pushed) KopPopDebugPrintMask();
    }
};

}  // namespace

uint32_t _KopKorrSetupLink(KOP_ADAPTER_HANDLE handle, KOP_LINK_SETTINGS* settings) {
    KOP_ADAPTER_STRUCTURE* a = KopGetAdapterStructure(handle);
    if (a == nullptr || KorrLinkFamily(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    KorrLinkDebugScope scope;
    // The pointer is used for writing as well, so the fiber branch changes the caller's settings
    // or, when null was passed, the adapter's stored ones.
    KOP_LINK_SETTINGS* s = settings != nullptr ? settings : &a->LinkSettings;
    if (_KopKorrIsFiberBoard(handle)) {
        KopDebugPrint(kKorrLinkDebug, "Setting up link for fiber adapter\n");
        // With auto-negotiation off and 8 (100 full) forced, _KopKorrGetLinkState later reports
        // this value from the stored settings instead of decoding a negotiated speed.
        s->AutoNegEnabled = 0;
        s->ForcedSpeedDuplex = 8;
        _KopKorrSetupFiberLink(handle);
    } else {
        _KopKorrSetupCopperLink(handle, s);
    }
    return KOP_SUCCESS;
}

uint32_t _KopKorrSetLoopbackMode(KOP_ADAPTER_HANDLE handle, KOP_LINK_SETTINGS* settings) {
    KopKorrFamilyState* s = KorrLinkFamily(handle);
    if (s == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    KorrLinkDebugScope scope;
    uint8_t& b10 = s->ConfigurationByteMap[10];
    // Stored before the switch, so the mode is remembered even when no case matches it.
    s->LoopbackMode = settings->LoopbackMode;
    switch (settings->LoopbackMode) {
        case 0:
            KopDebugPrint(kKorrLinkDebug, "_KopKorrSetLoopbackMode: NONE\n");
            // Bits 6-7 of byte 10 select the loopback: 0x00 is none, 0x40 the MAC and 0xC0 the
            // PHY. The lower six bits belong to other settings and are kept.
            b10 = static_cast<uint8_t>(b10 & 0x3F);
            // Falls back to half duplex in the map; when _KopKorrResetLink removes a loopback, the
            // link set-up that follows can set the bit again for a forced full duplex mode.
            KorrSetByte19Bit6(s, false);
            return _KopKorrWritePhyRegister16(handle, 0, static_cast<uint16_t>(KorrPhyGet(handle, 0) & ~0x4000));
        case 1:
            KopDebugPrint(kKorrLinkDebug, "_KopKorrSetLoopbackMode: MAC in config byte map\n");
            // Nothing is sent to the PHY here; the mode starts with the next configure command.
            b10 = static_cast<uint8_t>((b10 & 0x3F) | 0x40);
            return KOP_SUCCESS;
        case 2:
            KopDebugPrint(kKorrLinkDebug, "_KopKorrSetLoopbackMode: PHY\n");
            // Replaces the whole control register, so auto-negotiation is switched off along with
            // entering loopback.
            KorrPhySet(handle, 0, 0x4000);
            b10 = static_cast<uint8_t>(b10 | 0xC0);
            KorrSetByte19Bit6(s, true);
            return KOP_SUCCESS;
        case 4: {
            KopDebugPrint(kKorrLinkDebug, "_KopKorrSetLoopbackMode: LOOPBACK_MODE_EXTERNAL_10_100\n");
            const bool kind_a = KorrPhyIsKindA(handle);
            const uint16_t reg0 = KorrPhyGet(handle, 0);
            if (kind_a) {
                _KopKorrForceSpeedDuplex(handle, settings);
                KorrPhySet(handle, 0, reg0);
            } else {
                // 0x2DFF drops reset, loopback, auto-negotiation enable and restart but keeps
                // speed and duplex; 0x9200 then asks for reset, enable and restart together.
                KorrPhySet(handle, 0, static_cast<uint16_t>((reg0 & 0x2DFF) | 0x9200));
            }
            KopDelayMilliseconds(500);
            // Negotiation has to finish before the link can be judged, hence this order. With both
            // waits running out the call takes about 11.5 seconds, and it still returns success.
            if (!kind_a) KorrWaitStatusBit(handle, 0x20);
            KorrWaitStatusBit(handle, 0x04);
            return KOP_SUCCESS;
        }
        default: return KOP_SUCCESS;
    }
}

uint32_t _KopKorrGetLinkState(KOP_ADAPTER_HANDLE handle, KOP_LINK_STATE* state) {
    KOP_ADAPTER_STRUCTURE* a = KopGetAdapterStructure(handle);
    KopKorrFamilyState* s = KorrLinkFamily(handle);
    if (a == nullptr || s == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (state == nullptr) return KOP_INVALID_PARAMETER;
    // The caller's Size is carried across the clearing. The clearing covers the full structure
    // whatever Size says, so the buffer must be that large.
    const uint32_t size = state->Size;
    std::memset(state, 0, sizeof(*state));
    state->Size = size;
    state->LinkSpeedDuplex = 0xFFFF;
    state->LinkFlowControl = 0xFFFF;
    state->MediaType = 0xFFFF;
    state->LoopbackMode = 0xFFFF;
    const bool kind_a = KorrPhyIsKindA(handle);
    bool link = false;
    if (kind_a) {
        // This PHY kind reports the link in register 17 and is read once; the other kind needs the
        // double read of the latching register 1.
        link = (KorrPhyGet(handle, 17) & 0x0400) != 0;
    } else {
        KorrPhyGet(handle, 1);
        link = (KorrPhyGet(handle, 1) & 0x04) != 0;
    }
    state->LinkEstablished = link ? 1 : 0;
    state->MediaPresent = link ? 1 : 0;
    state->MediaType = KopGetMediaType(handle);
    state->LoopbackMode = s->LoopbackMode;
    uint32_t status = KOP_SUCCESS;
    // In a loopback mode speed and duplex stay at 0xFFFF and the status says no link, although
    // LinkEstablished above still carries the PHY's own bit.
    if (s->LoopbackMode != 0 && s->LoopbackMode != 0xFFFF) {
        KopDebugPrint(0x2000, "_KopKorrGetLinkState: Unknown link status\n");
        status = KOP_ADAPTER_HAS_NO_LINK;
    } else if (a->LinkSettings.AutoNegEnabled != 0) {
        uint32_t code = 0;
        if (kind_a) {
            // Bits 13-14 hold the negotiated result: 0x6000 gives code 3, which is 100 full. The
            // other kind keeps the same code in bits 0-1 of register 16.
            code = (KorrPhyGet(handle, 17) >> 13) & 3;
        } else {
            uint16_t reg16 = 0;
            status = _KopKorrReadPhyRegister16(handle, 16, &reg16);
            code = reg16 & 3;
        }
        // Indexed by the two-bit code, so the four entries cover each possible value; their order
        // must follow the PHY's coding.
        static constexpr struct {
            uint32_t SpeedDuplex;
            const char* Text;
        } kCodes[] = {{1, "_KopKorrGetLinkState: 10_HALF\n"},
                      {2, "_KopKorrGetLinkState: 10_FULL\n"},
                      {4, "_KopKorrGetLinkState: 100_HALF\n"},
                      {8, "_KopKorrGetLinkState: 100_FULL\n"}};
        state->LinkSpeedDuplex = kCodes[code].SpeedDuplex;
        KopDebugPrint(0x2000, "%s", kCodes[code].Text);
        state->LinkFlowControl = 0xFFFF;
    } else {
        state->LinkSpeedDuplex = a->LinkSettings.ForcedSpeedDuplex;
        // A query that also writes: the forced mode replaces the advertised one in the adapter's
        // stored settings.
        a->LinkSettings.AutoNegAdvertisedSpeedDuplex = a->LinkSettings.ForcedSpeedDuplex;
    }
    if (status == KOP_SUCCESS) {
        KopDebugPrint(0x2000, " LinkEstablished = %d\n", state->LinkEstablished);
        KopDebugPrint(0x2000, " LinkSpeedDuplex = 0x%x\n", state->LinkSpeedDuplex);
        KopDebugPrint(0x2000, " LinkFlowControl = 0x%x\n", state->LinkFlowControl);
        KopDebugPrint(0x2000, " MediaPresent    = %d\n", state->MediaPresent);
        KopDebugPrint(0x2000, " MediaType       = %d\n", state->MediaType);
        KopDebugPrint(0x2000, " LoopbackMode    = 0x%x\n", state->LoopbackMode);
    }
    KopDebugPrint(0x2000, "_KopKorrGetLinkState: returning(%08X)\n", status);
    return status;
}

// Stores the settings, sets up loopback or link in the PHY and the byte map, sends the map to the
// controller, and then reads the link state to choose the result.
uint32_t _KopKorrResetLink(KOP_ADAPTER_HANDLE handle, KOP_LINK_SETTINGS* settings, KOP_LINK_STATE* state) {
    KOP_ADAPTER_STRUCTURE* a = KopGetAdapterStructure(handle);
    KopKorrFamilyState* s = KorrLinkFamily(handle);
    if (a == nullptr || s == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (s->AdapterStarted == 0) {
        KopDebugPrint(
            kKorrLinkDebug,
            "_KopKorrResetLink - WARNING: Resetting link before calling KopStartAdapter!!!\nStarting adapter\n");
        _KopKorrStartAdapter(handle);
    }
    // From here on work is the structure being edited: the caller's if one was given, otherwise
    // the adapter's own.
    KOP_LINK_SETTINGS* work = &a->LinkSettings;
    if (settings != nullptr) {
        std::memcpy(&a->LinkSettings, settings, sizeof(KOP_LINK_SETTINGS));
        KopDebugPrint(kKorrLinkDebug, "_KopKorrResetLink - New specified settings:\n");
        KopDebugPrint(kKorrLinkDebug, " AutoNegEnabled               = %d\n", settings->AutoNegEnabled);
        KopDebugPrint(kKorrLinkDebug, " AutoNegAdvertisedFlowControl = 0x%X\n", settings->AutoNegAdvertisedFlowControl);
        KopDebugPrint(kKorrLinkDebug, " AutoNegAdvertisedSpeedDuplex = 0x%X\n", settings->AutoNegAdvertisedSpeedDuplex);
        KopDebugPrint(kKorrLinkDebug, " ForcedSpeedDuplex            = 0x%X\n", settings->ForcedSpeedDuplex);
        KopDebugPrint(kKorrLinkDebug, " LoopbackMode                 = 0x%X\n", settings->LoopbackMode);
        work = settings;
    }
    // 0xFFFF means that no loopback is involved and goes straight to link set-up, while 0 asks for
    // an active loopback to be removed first.
    if (work->LoopbackMode == 0xFFFF) {
        _KopKorrSetupLink(handle, work);
    } else if (work->LoopbackMode != 0) {
        _KopKorrSetLoopbackMode(handle, work);
    } else {
        KopDebugPrint(kKorrLinkDebug, "Removing loopback mode\n");
        _KopKorrSetLoopbackMode(handle, work);
        // Marks the removal as done, so a later reset with the stored settings does not repeat it.
        work->LoopbackMode = 0xFFFF;
        _KopKorrSetupLink(handle, work);
    }
    // The set-up may have changed work since the first copy, by the line above or by the forced
    // fiber values. When work already is the stored structure the copy is skipped, since memcpy
    // must not get overlapping memory.
    if (work != &a->LinkSettings) std::memcpy(&a->LinkSettings, work, sizeof(KOP_LINK_SETTINGS));
    KopDebugPrint(kKorrLinkDebug, "Issuing new configure command\n");
    _KopKorrPrintConfigurationByteMap(handle);
    // Has to come after the set-up calls, because this command carries their changes to the byte
    // map over to the controller.
    const uint32_t configure = _KopKorrExecuteCb(handle, nullptr, 0, _KopKorrSetupConfigureCb);
    KOP_LINK_STATE local{};
    // _KopKorrGetLinkState preserves Size rather than filling it in, so it is set here.
    local.Size = sizeof(local);
    KOP_LINK_STATE* out = state != nullptr ? state : &local;
    _KopKorrGetLinkState(handle, out);
    // A missing link takes precedence: the result of the configure command is returned when the
    // link is up.
    const uint32_t status = out->LinkEstablished != 0 ? configure : KOP_ADAPTER_HAS_NO_LINK;
    KopDebugPrint(kKorrLinkDebug, "Returning from _KopKorrResetLink w/ 0x%08X\n", status);
    return status;
}

uint32_t _KopKorrGetLinkSettings(KOP_ADAPTER_HANDLE handle, KOP_LINK_SETTINGS* settings) {
    if (settings == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_STRUCTURE* a = KopGetAdapterStructure(handle);
    if (a == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    // Copies what the last reset stored, including the values it adjusted, and does not ask the
    // PHY.
    std::memcpy(settings, &a->LinkSettings, sizeof(KOP_LINK_SETTINGS));
    return KOP_SUCCESS;
}

bool _KopKorrHasLinkChanged(KOP_ADAPTER_HANDLE handle) {
    uint32_t value = 0;
    // A failed register read counts as no change, and the register is then not written.
    if (_KopKorrRead32(handle, KORR_LINK_CHANGE, &value) != KOP_SUCCESS || (value & 0x80000000u) == 0) return false;
    // Writes back the value just read, bit 31 included, to acknowledge the change.
    _KopKorrWrite32(handle, KORR_LINK_CHANGE, value);
    return true;
}

uint32_t _KopKorrGetFlowControlPauseTime(KOP_ADAPTER_HANDLE handle, uint32_t* pause_time) {
    KopKorrFamilyState* s = KorrLinkFamily(handle);
    if (s == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (pause_time == nullptr) return KOP_INVALID_PARAMETER;
    *pause_time = s->PauseTime;
    return KOP_SUCCESS;
}

uint32_t _KopKorrSetFlowControlPauseTime(KOP_ADAPTER_HANDLE handle, uint16_t pause_time) {
    KopKorrFamilyState* s = KorrLinkFamily(handle);
    if (s == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    // Records the request and nothing more: neither a register nor the byte map is changed here.
    s->RequestedPauseTime = pause_time;
    return KOP_SUCCESS;
}
