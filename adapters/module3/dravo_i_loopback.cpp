// Adapter module 3: the loopback switch (leave the mode in force, enter the requested one), the
// detection of the mode in force, and the accesses the sequences are made of.
#include "dravo_i_loopback.h"

#include "dravo_api.h"
#include "dravo_common.h"
#include "dravo_i.h"
#include "dravo_i_loopback_io.h"
#include "kop.h"

namespace dravo_loopback {

namespace {

constexpr uint32_t kSbPortOneOffset = 0x4000;

// Registers of target 0, and the KX4 loopback register of target 1, are per LAN port: port 1's lie
// 0x4000 above port 0's.
uint32_t PortRegister(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint32_t target) {
    const KopDravoFamilyState* family = _KopDravoGetFamilyState(handle);
    const bool per_port = target == 0 || (target == 1 && reg == kSbKx4Loopback);
    // Without a family state, or with a LAN id other than 1, the address stays that of port 0.
    if (per_port && family != nullptr && family->hw.bus.lan_id == 1) return reg + kSbPortOneOffset;
    return reg;
}

}  // namespace

// A missing family state counts as not having the role. The role argument may combine several role
// bits, as GetMode does.
bool HasRole(KOP_ADAPTER_HANDLE handle, uint32_t role) {
    const KopDravoFamilyState* family = _KopDravoGetFamilyState(handle);
    return family != nullptr && dravo_device_has_role(&family->hw, role);
}

// This group and the gigabit one decide how DetectCopper reaches the PHY: by device and register
// here, by plain register number for the gigabit types. A type in neither group is answered with
// KOP_NOT_IMPLEMENTED there.
bool IsCopperPhyType(uint32_t type) { return type == dravo_phy_tn || type == dravo_phy_copper_t || type == dravo_phy_ext_t; }
bool IsGigabitPhyType(uint32_t type) { return type == dravo_phy_ext_1g_t || type == dravo_phy_fw; }

// The read's status is dropped. If the call stores nothing the answer is 0, so a caller cannot
// tell a failed read from a register with no bits set.
uint32_t MacRead(KOP_ADAPTER_HANDLE handle, uint32_t reg) {
    uint32_t value = 0;
    KopReadMacRegister32(handle, reg, &value);
    return value;
}

// The keep argument names the bits that survive, not those to clear, and set is applied last. With
// 0xF5 in the register, keep 0xF0 and set 0x02 write 0xF2.
void MacUpdate(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint32_t keep, uint32_t set) {
    KopWriteMacRegister32(handle, reg, (MacRead(handle, reg) & keep) | set);
}

uint32_t AnalogRead(KOP_ADAPTER_HANDLE handle, uint8_t reg, uint8_t* value) {
    KopDravoFamilyState* family = Family(handle);
    if (family == nullptr || value == nullptr) return 1;
    // The library's status is passed through as an unsigned number, so callers should compare it
    // with KOP_SUCCESS and not test its sign.
    return static_cast<uint32_t>(dravo_read_analog_reg8(&family->hw, reg, value));
}

uint32_t AnalogWrite(KOP_ADAPTER_HANDLE handle, uint8_t reg, uint8_t value) {
    KopDravoFamilyState* family = Family(handle);
    if (family == nullptr) return 1;
    return static_cast<uint32_t>(dravo_write_analog_reg8(&family->hw, reg, value));
}

uint32_t AnalogUpdate(KOP_ADAPTER_HANDLE handle, uint8_t reg, uint8_t keep, uint8_t set) {
    uint8_t value = 0;
    const uint32_t status = AnalogRead(handle, reg, &value);
    // Stopping here matters: writing on would store a byte built from the initial 0 and lose the
    // bits meant to be kept.
    if (status != KOP_SUCCESS) return status;
    return AnalogWrite(handle, reg, static_cast<uint8_t>((value & keep) | set));
}

// Addresses a register inside a device, as DetectCopper does with devices 1, 3 and 30; the Phy22
// functions take no device and depend on the selected page instead.
uint32_t PhyRead(KOP_ADAPTER_HANDLE handle, uint32_t device, uint32_t reg, uint16_t* value) {
    return KopReadPhyRegister16Ex(handle, device, reg, value);
}

uint32_t PhyWrite(KOP_ADAPTER_HANDLE handle, uint32_t device, uint32_t reg, uint16_t value) {
    return KopWritePhyRegister16Ex(handle, device, reg, value);
}

uint32_t PhyUpdate(KOP_ADAPTER_HANDLE handle, uint32_t device, uint32_t reg, uint16_t keep, uint16_t set) {
    uint16_t value = 0;
    const uint32_t status = PhyRead(handle, device, reg, &value);
    if (status != KOP_SUCCESS) return status;
    return PhyWrite(handle, device, reg, static_cast<uint16_t>((value & keep) | set));
}

uint32_t Phy22Read(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint16_t* value) {
    return KopReadPhyRegister16(handle, reg, value);
}

uint32_t Phy22Write(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint16_t value) {
    return KopWritePhyRegister16(handle, reg, value);
}

// Works on whichever page is selected, so a paged register needs kPageSelect written first and
// restored afterwards.
uint32_t Phy22Update(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint16_t keep, uint16_t set) {
    uint16_t value = 0;
    const uint32_t status = Phy22Read(handle, reg, &value);
    if (status != KOP_SUCCESS) return status;
    return Phy22Write(handle, reg, static_cast<uint16_t>((value & keep) | set));
}

// Callers pass port 0's address; PortRegister adds the port offset. Adding it beforehand would
// shift the access twice on port 1.
uint32_t SbRead(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint32_t target, uint32_t* value) {
    return KopReadSBVbusRegister32(handle, PortRegister(handle, reg, target), target, value);
}

uint32_t SbWrite(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint32_t target, uint32_t value) {
    return KopWriteSBVbusRegister32(handle, PortRegister(handle, reg, target), target, value);
}

// Both halves go through SbRead and SbWrite with the unshifted address, so they reach the same
// port's register.
uint32_t SbUpdate(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint32_t target, uint32_t keep, uint32_t set) {
    uint32_t value = 0;
    const uint32_t status = SbRead(handle, reg, target, &value);
    if (status != KOP_SUCCESS) return status;
    return SbWrite(handle, reg, target, (value & keep) | set);
}

namespace {

// Detection of the transceiver and external modes.
constexpr uint32_t kSbKrControlLoopback = 1u << 10;
constexpr uint8_t kNeritAnalogExternalBank = 0x07;
constexpr uint8_t kNeritAnalogExternal = 0x03;
// Compared with the whole byte, not used as a mask, so 0x41 would not count as external loopback.
constexpr uint8_t kNeritAnalogExternalValue = 0x40;

constexpr uint16_t kSarvoSystemLoopbackBit = 1u << 11;

// Clears olvan's MAC-loopback analog bits when they are set.
void ClearOlvanMacLoopbackAnalog(KOP_ADAPTER_HANDLE handle) {
    // SetMode runs this before it detects the mode. It reports nothing: a failed read simply ends
    // it, and the write results are dropped.
    uint8_t control = 0;
    if (AnalogRead(handle, kOlvanAnalogControl, &control) != KOP_SUCCESS) return;
    if ((control & kOlvanAnalogMacLoopback) == 0) return;
    AnalogWrite(handle, kOlvanAnalogControl, control & ~kOlvanAnalogMacLoopback);
    // Keeps the low nibble and clears the high one, so 0xF3 becomes 0x03.
    for (const uint8_t reg : kOlvanAnalogNibbleRegs) AnalogUpdate(handle, reg, 0x0F, 0);
}

// A port that is not copper: the transceiver or analog-core loopback bits.
uint32_t DetectNotCopper(KOP_ADAPTER_HANDLE handle, KopDravoFamilyState* family, uint32_t* mode) {
    // The tests run from olvan to the KR and KX4 PHY types and then to nerit, and the first branch
    // that applies gives the answer. Only the nerit branch can report external loopback.
    dravo_hw* hw = &family->hw;
    const KOP_MAC_TYPE code = handle->MacType;
    *mode = KOP_DRAVO_LOOPBACK_NONE;
    if (code == KOP_DRAVO_FAMILY_OLVAN) {
        uint8_t control = 0;
        const uint32_t status = AnalogRead(handle, kOlvanAnalogControl, &control);
        if (status != KOP_SUCCESS) return status;
        if ((control & kOlvanAnalogTransceiver) != 0) *mode = KOP_DRAVO_LOOPBACK_TRANSCEIVER;
        return KOP_SUCCESS;
    }
    if (code == KOP_DRAVO_FAMILY_SARVOEM_X && hw->phy.type == dravo_phy_kr) {
        uint32_t value = 0;
        const uint32_t status = SbRead(handle, kSbXLoopback, 0, &value);
        if (status != KOP_SUCCESS) return status;
        if ((value & kSbXLoopbackBit) != 0) *mode = KOP_DRAVO_LOOPBACK_TRANSCEIVER;
        return KOP_SUCCESS;
    }
    // Depends on the PHY type alone, so it covers every MAC type still here, nerit included.
    if (hw->phy.type == dravo_phy_kx4) {
        uint32_t value = 0;
        const uint32_t status = SbRead(handle, kSbKx4Loopback, 1, &value);
        if (status != KOP_SUCCESS) return status;
        if ((value & kSbKx4LoopbackBit) != 0) *mode = KOP_DRAVO_LOOPBACK_TRANSCEIVER;
        return KOP_SUCCESS;
    }
    // Other MAC types have no bit to test here, so they report no loopback together with success.
    if (code != KOP_DRAVO_FAMILY_NERIT) return KOP_SUCCESS;
    uint32_t status = UnderAnalogSemaphore(hw, [&] {
        uint8_t value = 0;
        // The bank select decides which register the next analog read reaches, so both must happen
        // under one hold of the semaphore; otherwise another user could switch the bank in
        // between.
        AnalogWrite(handle, kAnalogBankSelect, kNeritAnalogLoopbackBank);
        // A failed read inside the lambda does not reach the status; it only leaves the mode at
        // none.
        if (AnalogRead(handle, kNeritAnalogLoopback, &value) == KOP_SUCCESS &&
            (value & kNeritAnalogLoopbackBit) != 0) {
            *mode = KOP_DRAVO_LOOPBACK_TRANSCEIVER;
        }
    });
    // Transceiver loopback wins: once it is found, the external test is not made.
    if (status != KOP_SUCCESS || *mode != KOP_DRAVO_LOOPBACK_NONE) return status;
    if (!HasRole(handle, KOP_DRAVO_ROLE_NERIT_LOOPBACK_SFP)) return KOP_SUCCESS;
    // The external value is looked at only while SPMA selects SFI; otherwise the answer stays at
    // none.
    if (((MacRead(handle, kAutoc2) >> kAutoc2SpmaShift) & kAutoc2SpmaMask) != kSpmaSfi) return KOP_SUCCESS;
    return UnderAnalogSemaphore(hw, [&] {
        uint8_t value = 0;
        // The bank is selected again because the semaphore was released after the first test, and
        // this one needs a different bank anyway.
        AnalogWrite(handle, kAnalogBankSelect, kNeritAnalogExternalBank);
        if (AnalogRead(handle, kNeritAnalogExternal, &value) == KOP_SUCCESS && value == kNeritAnalogExternalValue) {
            *mode = KOP_DRAVO_LOOPBACK_EXTERNAL;
        }
    });
}

// A copper port: the PHY's loopback bits.
uint32_t DetectCopper(KOP_ADAPTER_HANDLE handle, const dravo_hw& hw, uint32_t* mode) {
    *mode = KOP_DRAVO_LOOPBACK_NONE;
    uint16_t value = 0;
    uint32_t status = KOP_SUCCESS;
    if (IsCopperPhyType(hw.phy.type)) {
        // External loopback is tested first and ends the search, so it hides a PHY loopback bit
        // that is set at the same time.
        if (IsTovikOrLater(handle)) {
            status = PhyRead(handle, 1, kPhyExternalLoopbackReg, &value);
            if (status != KOP_SUCCESS) return status;
            if ((value & kPhyExternalLoopbackBit) != 0) {
                *mode = KOP_DRAVO_LOOPBACK_EXTERNAL;
                return KOP_SUCCESS;
            }
        }
        if (handle->MacType == KOP_DRAVO_FAMILY_SARVO) {
            status = PhyRead(handle, 30, kSarvoSystemLoopbackReg, &value);
            if (status != KOP_SUCCESS) return status;
            if ((value & kSarvoSystemLoopbackBit) != 0) {
                *mode = KOP_DRAVO_LOOPBACK_PHY;
                return KOP_SUCCESS;
            }
        }
        // Device 3 is the PCS, and its register 0 is the control register that holds the loopback
        // bit.
        status = PhyRead(handle, 3, 0, &value);
        if (status != KOP_SUCCESS) return status;
        if ((value & kPcsLoopbackBit) != 0) *mode = KOP_DRAVO_LOOPBACK_PHY;
        return KOP_SUCCESS;
    }
    // The error also stops SetMode before it changes anything, because it cannot learn which mode
    // to leave.
    if (!IsGigabitPhyType(hw.phy.type)) return KOP_NOT_IMPLEMENTED;
    status = Phy22Read(handle, 0, &value);
    if (status != KOP_SUCCESS) return status;
    // Here PHY loopback wins over external, the reverse of the copper types above. Register 0 has
    // its loopback bit in the same position as the PCS control register, so one constant serves
    // both.
    if ((value & kPcsLoopbackBit) != 0) {
        *mode = KOP_DRAVO_LOOPBACK_PHY;
        return KOP_SUCCESS;
    }
    uint16_t page = 0;
    // Each step runs only if the one before succeeded, so the external register is not read unless
    // its page was selected.
    status = Phy22Read(handle, kPageSelect, &page);
    if (status == KOP_SUCCESS) status = Phy22Write(handle, kPageSelect, kPageExternal);
    if (status == KOP_SUCCESS) status = Phy22Read(handle, kPageExternalReg, &value);
    if (status == KOP_SUCCESS && (value & kPageExternalBit) != 0) *mode = KOP_DRAVO_LOOPBACK_EXTERNAL;
    // Runs even after a failed step, because later plain register accesses act on the page left
    // selected. Its own status is dropped, so the caller gets that of the detection.
    Phy22Write(handle, kPageSelect, page);
    return status;
}

}  // namespace

// Reads the mode from the hardware and reports only one. The MAC bit is tested first and hides the
// rest; the remaining tests depend on the generation, the device's roles and the media type.
uint32_t GetMode(KOP_ADAPTER_HANDLE handle, uint32_t* mode) {
    KopDravoFamilyState* family = Family(handle);
    if (family == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (mode == nullptr) return 1;
    *mode = KOP_DRAVO_LOOPBACK_NONE;
    if ((MacRead(handle, kMacControl) & kMacControlLoopback) != 0) {
        *mode = KOP_DRAVO_LOOPBACK_MAC;
        return KOP_SUCCESS;
    }
    const KOP_MAC_TYPE code = handle->MacType;
    if (code == KOP_DRAVO_FAMILY_RUVIK) {
        // The newest generation's PHY loopback is known only from the stored field, so this answer
        // is right only as long as the field is kept in step. Other stored values count as none.
        if (family->loopback_mode == KOP_DRAVO_LOOPBACK_PHY) *mode = KOP_DRAVO_LOOPBACK_PHY;
        return KOP_SUCCESS;
    }
    if (code == KOP_DRAVO_FAMILY_SARVOEM_A &&
        HasRole(handle, KOP_DRAVO_ROLE_LOOPBACK_KR | KOP_DRAVO_ROLE_LOOPBACK_SFP | KOP_DRAVO_ROLE_LOOPBACK_SGMII)) {
        uint32_t value = 0;
        const uint32_t status = SbRead(handle, kSbKrControl, 0, &value);
        if (status != KOP_SUCCESS) return status;
        if ((value & kSbKrControlLoopback) != 0) *mode = KOP_DRAVO_LOOPBACK_TRANSCEIVER;
        return KOP_SUCCESS;
    }
    // An FPGA device gets no PHY or analog access; past the tests above it reports none.
    if (family->hw.mac.fpga_device) return KOP_SUCCESS;
    if (KopGetMediaType(handle) != kMediaCopper) return DetectNotCopper(handle, family, mode);
    return DetectCopper(handle, family->hw, mode);
}

uint32_t RevertMode(KOP_ADAPTER_HANDLE handle, uint32_t mode) {
    KopDravoFamilyState* family = Family(handle);
    if (family == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    uint32_t status = KOP_SUCCESS;
    switch (mode) {
        case KOP_DRAVO_LOOPBACK_NONE: break;
        // Clearing MAC loopback hands back no status here, so this case counts as success.
        case KOP_DRAVO_LOOPBACK_MAC: _KopDravoClearMacLoopback(handle); break;
        case KOP_DRAVO_LOOPBACK_PHY: status = _KopDravoClearPhyLoopback(handle); break;
        case KOP_DRAVO_LOOPBACK_TRANSCEIVER: status = _KopDravoClearTransceiverLoopback(handle); break;
        case KOP_DRAVO_LOOPBACK_EXTERNAL: status = _KopDravoClearExternalLoopback(handle); break;
        default: status = KOP_NOT_IMPLEMENTED; break;
    }
    // Reached for every mode, also when clearing failed or the mode is unknown. On the newest
    // generation this is what makes GetMode stop reporting PHY loopback.
    family->loopback_mode = KOP_DRAVO_LOOPBACK_NONE;
    return status;
}

// Only enters a mode: it neither leaves the one in force nor stores the new one in the family
// state itself. SetMode calls RevertMode first for that reason.
uint32_t ApplyMode(KOP_ADAPTER_HANDLE handle, uint32_t mode) {
    if (Family(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    switch (mode) {
        case KOP_DRAVO_LOOPBACK_NONE: return KOP_SUCCESS;
        case KOP_DRAVO_LOOPBACK_MAC: return _KopDravoApplyMacLoopback(handle);
        case KOP_DRAVO_LOOPBACK_PHY: return _KopDravoApplyPhyLoopback(handle);
        case KOP_DRAVO_LOOPBACK_TRANSCEIVER: return _KopDravoApplyTransceiverLoopback(handle);
        case KOP_DRAVO_LOOPBACK_EXTERNAL: return _KopDravoApplyExternalLoopback(handle);
        default: return KOP_NOT_IMPLEMENTED;
    }
}

uint32_t SetMode(KOP_ADAPTER_HANDLE handle, const KOP_LINK_SETTINGS* settings) {
    KopDravoFamilyState* family = Family(handle);
    if (family == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (settings == nullptr) return 1;
    if (handle->MacType == KOP_DRAVO_FAMILY_OLVAN) ClearOlvanMacLoopbackAnalog(handle);
    uint32_t current = KOP_DRAVO_LOOPBACK_NONE;
    uint32_t status = GetMode(handle, &current);
    // Without a known current mode there is nothing definite to revert, so the switch ends before
    // RevertMode or ApplyMode.
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kLog, "_KopDravoGetLoopbackMode failed!\n");
        return status;
    }
    const uint32_t requested = settings->LoopbackMode;
    // When the mode is already in force, only the stored field is brought in line and neither
    // RevertMode nor ApplyMode runs.
    if (current == requested) {
        family->loopback_mode = requested;
        return KOP_SUCCESS;
    }
    // Leaving must come before entering, since the modes use different bits: going from PHY to MAC
    // without it would leave both set, and GetMode would report only MAC. In the proper order the
    // PHY bits are cleared first, then the MAC loopback is applied.
    status = RevertMode(handle, current);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kLog, "_KopDravoRevertLoopbackMode failed!\n");
        return status;
    }
    status = ApplyMode(handle, requested);
    // The previous mode is not restored after a failure; it was already left above, and the stored
    // field says none unless the apply step changed it.
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kLog, "_KopDravoApplyLoopbackMode failed!\n");
        return status;
    }
    return KOP_SUCCESS;
}

}  // namespace dravo_loopback

// This and the three functions below only forward to the namespace, whose functions call one
// another directly, so a change of behaviour belongs there.
uint32_t _KopDravoSetLoopbackMode(KOP_ADAPTER_HANDLE handle, const KOP_LINK_SETTINGS* settings) {
    return dravo_loopback::SetMode(handle, settings);
}

uint32_t _KopDravoGetLoopbackMode(KOP_ADAPTER_HANDLE handle, uint32_t* mode) {
    return dravo_loopback::GetMode(handle, mode);
}

uint32_t _KopDravoRevertLoopbackMode(KOP_ADAPTER_HANDLE handle, uint32_t mode) {
    return dravo_loopback::RevertMode(handle, mode);
}

uint32_t _KopDravoApplyLoopbackMode(KOP_ADAPTER_HANDLE handle, uint32_t mode) {
    return dravo_loopback::ApplyMode(handle, mode);
}
