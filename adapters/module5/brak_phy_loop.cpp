// Adapter module 5: loopback modes (MAC, PHY, external, switch, PCS) by the firmware's set-loopback
// command, the MAC registers, the Sintrel and Dox PHY registers, a VEB of the internal switch or the
// FPGA platform's register; the line loopback, and the removal of the default MAC filter.
#include <cstdint>
#include <cstring>

#include "brak_common.h"
#include "brak_eeprom.h"
#include "brak_i.h"
#include "brak_osdep.h"
#include "brak_phy.h"
#include "kop.h"
#include "kopregistry.h"

namespace {

// The numbers that _KopBrakGetLoopbackMode reports and _KopBrakSetLoopbackMode takes. 3 and 5 have
// no mode here: a request for one still resets an active loopback first and then ends in the
// default branch with false.
constexpr uint32_t kLoopNone = 0, kLoopMac = 1, kLoopPhy = 2, kLoopExternal = 4, kLoopSwitch = 6, kLoopPcs = 7;

constexpr uint32_t kLoopMacControl = 0x1E2000;  // bit 15
constexpr uint32_t kLoopMacControl40G = 0x1E3050;  // bit 0
constexpr uint32_t kLoopSetup = 0x8C260;
constexpr uint32_t kLoopPort0 = 0x8E040, kLoopPort1 = 0x8E044;
constexpr uint32_t kLoopPortSelect = 0xA4038, kLoopPortWord = 0xA403C;
constexpr uint32_t kLoopPortSelectValue = 0xF0009038;
constexpr uint32_t kLoopLinkStatus = 0x1E2420;
constexpr uint32_t kLoopLine = 0x1E24E0, kLoopLine2 = 0x1E3550;

// Versions hold the major number in the upper 16 bits and the minor in the lower ones, so 3.1 is
// 0x30001 and a plain numeric compare orders them.
constexpr uint32_t kLoopFirmwareMac = 0x60000;     // firmware 6.0
constexpr uint32_t kLoopFirmwareExternal = 0x30001;  // firmware 3.1
constexpr uint32_t kLoopNvmMapFlag = 0x1300002;
constexpr uint16_t kLoopSintrelLooped = 0x3310;
constexpr uint32_t kLoopLog = KOP_DEBUG_LINK_RESET;

// The one saved copy of the set-up word, shared by all adapters: the disable of any adapter
// restores from the last enable of any adapter.
uint32_t Global_BrakLoopSavedSetup = 0;

// The exported functions test this for null. The helpers that read Hw or Port40G through it
// (LoopRouted, LoopCommand, LoopUses40GControl) do not, so a new entry point must make the test
// before it calls them.
KopBrakFamilyState* LoopState(KOP_ADAPTER_HANDLE handle) { return _KopBrakState(handle); }

bool LoopHasRole(KOP_ADAPTER_HANDLE handle, uint16_t roles) {
    return _KopBrakDeviceHasRole(handle->Ids.DeviceId, roles);
}

bool LoopIsDox(KOP_ADAPTER_HANDLE handle) { return LoopHasRole(handle, KOP_BRAK_ROLE_DOX_PHY); }
bool LoopIsBcm(KOP_ADAPTER_HANDLE handle) { return LoopHasRole(handle, KOP_BRAK_ROLE_BROADCOM_PHY); }
bool LoopIsClause22(KOP_ADAPTER_HANDLE handle) { return LoopHasRole(handle, KOP_BRAK_ROLE_MDIO_CLAUSE22); }

bool LoopIsSintrel(KOP_ADAPTER_HANDLE handle, bool second_generation) {
    // A device without a row, or with a row of another module or without the Sintrel role, gives
    // false for both generations. A false answer for one generation therefore does not imply the
    // other.
    const KOP_DEVICE_ID_ROW* row = KopFindDeviceIdRow(KOP_MAKER_VENDOR_ID, handle->Ids.DeviceId);
    return row != nullptr && row->Module == 5 && (row->BrakRoles & KOP_BRAK_ROLE_SINTREL_PHY) != 0 &&
           ((row->BrakFlags & KOP_BRAK_ID_SECOND_GENERATION) != 0) == second_generation;
}

// The second device of the Bcm group, in the identity table's order.
bool LoopIsSecondBcm(KOP_ADAPTER_HANDLE handle) {
    uint32_t seen = 0;
    for (const KOP_DEVICE_ID_ROW& row : Global_KopDeviceIdTable) {
        if (row.Module != 5 || (row.BrakRoles & KOP_BRAK_ROLE_BROADCOM_PHY) == 0) continue;
        // The count stops at the second matching row whichever device is asked about. The order of
        // the table thus matters: a new Bcm row placed ahead of that one would move the special
        // handling to another device.
        if (++seen == 2) return row.DeviceId == handle->Ids.DeviceId;
    }
    return false;
}

// MAC loopback through 0x1E3050 on 40G ports and the Dox devices, else through 0x1E2000.
bool LoopUses40GControl(KOP_ADAPTER_HANDLE handle) { return LoopState(handle)->Port40G != 0 || LoopIsDox(handle); }

// A routed register: the port's copy when the access travels through the firmware.
uint32_t LoopRouted(KOP_ADAPTER_HANDLE handle, uint32_t reg) {
    // In flash programming mode the base address is used as it stands. Otherwise each port has its
    // own 32-bit copy, 4 bytes apart: for port 2, 0x8C260 becomes 0x8C268.
    if (KopGetFlashProgrammingMode(handle) != 0) return reg;
    return reg + 4 * uint32_t{LoopState(handle)->Hw.port};
}

uint32_t LoopRead(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint32_t* value) {
    return _KopBrakReadMacRegisterSafe32(handle, LoopRouted(handle, reg), value);
}

uint32_t LoopWrite(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint32_t value) {
    return _KopBrakWriteMacRegisterSafe32(handle, LoopRouted(handle, reg), value);
}

// Read-modify-write of a routed register, failures ignored.
void LoopModify(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint32_t clear, uint32_t set) {
    uint32_t value = 0;
    LoopRead(handle, reg, &value);
    // The clear mask is applied before the set mask, so a bit named in both ends up set.
    LoopWrite(handle, reg, (value & ~clear) | set);
}

// The port's loopback word of the register method: one register per port (0x8E040, 0x8E044), or
// the port's bits of the lane word behind 0xA4038 (ports 2 and 3). They travel as the set-up word
// does (through the firmware unless the flash programming mode is set), unshifted by the port.
void LoopSetPortWord(KOP_ADAPTER_HANDLE handle, uint8_t port, bool enable) {
    if (port <= 1) {
        // Ports 0 and 1 own a whole register, so the word is written without reading it first: 7
        // turns the loopback on, 1 is the word for off.
        _KopBrakWriteMacRegisterSafe32(handle, port == 0 ? kLoopPort0 : kLoopPort1, enable ? 7 : 1);
        return;
    }
    if (port > 3) return;
    // Ports 2 and 3 share one word: port 2 has bits 1 and 2, port 3 has bits 4 and 5. Hence the
    // read-modify-write: enabling port 3 turns 0x06 into 0x36, and disabling it gives 0x06 back,
    // with port 2 untouched.
    const uint32_t bits = port == 2 ? 0x6u : 0x30u;
    // The select register has to be written before the word is read or written, because it decides
    // what 0xA403C gives access to.
    _KopBrakWriteMacRegisterSafe32(handle, kLoopPortSelect, kLoopPortSelectValue);
    uint32_t word = 0;
    _KopBrakReadMacRegisterSafe32(handle, kLoopPortWord, &word);
    _KopBrakWriteMacRegisterSafe32(handle, kLoopPortWord, enable ? word | bits : word & ~bits);
}

// 0x0618 with its three bytes; true when the firmware took it.
bool LoopCommand(KOP_ADAPTER_HANDLE handle, uint8_t type, uint8_t speed = 0, uint8_t flag = 0) {
    // Speed stays 0 for every caller in this file, and the flag is passed just by the MAC enable,
    // which takes it from LoopMacFlag. Hw is dereferenced here, so the state must exist.
    return brak_aq_set_lb_modes(&LoopState(handle)->Hw, type, speed, flag, nullptr) == BRAK_SUCCESS;
}

// The flag byte of the MAC-loopback command.
uint8_t LoopMacFlag(KOP_ADAPTER_HANDLE handle) {
    if (LoopIsDox(handle)) {
        brak_hw* hw = &LoopState(handle)->Hw;
        // The refresh comes first because phy_type is read from the link_info held in hw. If it
        // fails the flag is 0, and the caller still sends the MAC-loopback command with that flag.
        if (brak_aq_get_link_info(hw, false, nullptr, nullptr) != BRAK_SUCCESS) {
            KopDebugPrint(kLoopLog, "AQ command before enabling MAC loopback failed. \n");
            return 0;
        }
        const uint32_t type = hw->link_info.phy_type;
        // Dox answers 2 for the listed PHY types and 0 for the others: type 20 gives 2, type 13
        // gives 0.
        return (type == 2 || type == 3 || type == 11 || type == 12 || (type >= 19 && type <= 23)) ? 2 : 0;
    }
    if (LoopIsSecondBcm(handle)) {
        uint32_t version = 0, structure = 0;
        // The flag is 1 for map versions up to and including 0x1300002. A newer map, or a version
        // that cannot be read, leaves it at 0.
        if (_KopBrakGetNvmMapVersion(handle, &version, &structure, nullptr, 0) == KOP_SUCCESS &&
            version <= kLoopNvmMapFlag) {
            return 1;
        }
    }
    return 0;
}

// ---- the Sintrel PHY's messages ----

bool LoopSintrelRead(KOP_ADAPTER_HANDLE handle, const char* name, uint32_t device, uint32_t reg, uint16_t* value) {
    // name is the __func__ of the exported function at work, handed down so that the log names
    // that function and not this helper. The status itself goes to the log; callers see just true
    // or false.
    const uint32_t status = KopReadPhyRegister16Ex(handle, device, reg, value);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kLoopLog, "%s: KopReadPhyRegister16Ex failed with error: 0x%x - %s\n", name, status,
                      KopGetStatusText(status));
        return false;
    }
    return true;
}

bool LoopSintrelWrite(KOP_ADAPTER_HANDLE handle, const char* name, uint32_t device, uint32_t reg, uint16_t value) {
    const uint32_t status = KopWritePhyRegister16Ex(handle, device, reg, value);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kLoopLog, "%s: KopWritePhyRegister16Ex failed with error: 0x%x - %s\n", name, status,
                      KopGetStatusText(status));
        return false;
    }
    return true;
}

bool LoopSintrelDebug(KOP_ADAPTER_HANDLE handle, const char* name, bool enable) {
    // Both arguments follow enable here, whereas the MAC register method and the Dox code switch
    // the debug mode on with true, false. The two forms are not interchangeable at a glance.
    const uint32_t status = _KopBrakSetPhyDebugMode(handle, enable, enable);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kLoopLog, "%s: _KopBrakSetPhyDebugMode failed with error: 0x%x - %s\n", name, status,
                      KopGetStatusText(status));
        return false;
    }
    return true;
}

// The three conditions of a Sintrel loopback: the loopback bit, 4.0xE812 reading 0x3310, and the
// link (bits 28 or 30 of the link status) or the external loopback's bits 2 and 5 of 7.0x0001.
bool LoopSintrelLooped(KOP_ADAPTER_HANDLE handle, const char* name, bool external) {
    uint16_t value = 0;
    // The loopback bit is bit 15 of 1.0xE400 for the external mode and bit 11 of 4.0xC444 for the
    // PHY mode. A failed read counts as a condition not met, so the function cannot report a
    // loopback it did not see.
    bool first = external ? LoopSintrelRead(handle, name, 1, 0xE400, &value) && (value & 0x8000) != 0
                          : LoopSintrelRead(handle, name, 4, 0xC444, &value) && (value & 0x0800) != 0;
    if (!first) {
        KopDebugPrint(kLoopLog, "%s: 1st condition does not met\n", name);
        return false;
    }
    // The whole word is compared, not single bits: any other value in 4.0xE812 means that the
    // loopback is not in place yet.
    if (!LoopSintrelRead(handle, name, 4, 0xE812, &value) || value != kLoopSintrelLooped) {
        KopDebugPrint(kLoopLog, "%s: 2nd condition does not met\n", name);
        return false;
    }
    bool third = false;
    if (external) {
        // Both bits are required here: 0x04 alone fails, 0x24 or 0x2C passes.
        third = LoopSintrelRead(handle, name, 7, 0x0001, &value) && (value & 0x24) == 0x24;
    } else {
        uint32_t link = 0;
        const uint32_t status = LoopRead(handle, kLoopLinkStatus, &link);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kLoopLog, "%s: KopReadPhyRegister16Ex failed with error: 0x%x - %s\n", name,
                          KOP_ADMIN_QUEUE_COMMAND_FAILED, KopGetStatusText(KOP_ADMIN_QUEUE_COMMAND_FAILED));
        }
        // Either bit is enough here, unlike the external test above: a link status with just bit
        // 30 (0x40000000) passes.
        third = status == KOP_SUCCESS && (link & 0x50000000u) != 0;
    }
    if (!third) {
        KopDebugPrint(kLoopLog, "%s: 3rd condition does not met\n", name);
        return false;
    }
    KopDebugPrint(kLoopLog, external ? "%s: INFO external loopback set\n" : "%s: INFO PHY loopback set\n", name);
    return true;
}

// ---- the Dox PHY ----

// Sets or clears one bit in each of a list of PHY registers; false at the first failed access.
bool LoopDoxBits(KOP_ADAPTER_HANDLE handle, uint32_t device, const uint16_t* regs, size_t count, uint16_t bit,
                 bool set) {
    for (size_t i = 0; i < count; ++i) {
        // The registers are changed one after the other, each keeping its other bits. When an
        // access fails, those before it in the list already hold their new value.
        uint16_t value = 0;
        if (KopReadPhyRegister16Ex(handle, device, regs[i], &value) != KOP_SUCCESS) return false;
        value = set ? static_cast<uint16_t>(value | bit) : static_cast<uint16_t>(value & ~bit);
        if (KopWritePhyRegister16Ex(handle, device, regs[i], value) != KOP_SUCCESS) return false;
    }
    return true;
}

// LoopDoxSet passes the lengths of both lists as the literals 10 and 4, so an entry added here
// must be counted there as well. _KopBrakGetLoopbackMode looks at one register of each list,
// 3.0x2000 and 1.0x0000, to tell whether the mode is set.
constexpr uint16_t kLoopDoxPcs[] = {0x0000, 0x1000, 0x2000, 0x2200, 0x2400, 0x2600, 0x3000, 0x3200, 0x3400, 0x3600};
constexpr uint16_t kLoopDoxPma[] = {0x0000, 0x2000, 0x4000, 0x6000};

// The PCS or PMA loopback bits of the Dox PHY (the common part of both).
bool LoopDoxSet(KOP_ADAPTER_HANDLE handle, bool enable, bool pma) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering: %s\n",
                  pma ? "_KopBrakDoxSetPmaLoopback" : "_KopBrakDoxSetPcsLoopback");
    if (enable) {
        // The debug mode is switched on ahead of the preparation, which writes PHY registers
        // itself. The loopback bits come last, once the PHY has been prepared.
        if (_KopBrakSetPhyDebugMode(handle, true, false) != KOP_SUCCESS) return false;
        if (_KopBrakDoxPrepareLoopback(handle) != KOP_SUCCESS) return false;
    }
    const bool written = pma ? LoopDoxBits(handle, 1, kLoopDoxPma, 4, 0x0001, enable)
                             : LoopDoxBits(handle, 3, kLoopDoxPcs, 10, 0x4000, enable);
    if (!written) return false;
    // A successful enable returns with the debug mode still on; the matching disable switches it
    // off. The two calls therefore belong together.
    if (enable) return true;
    if (_KopBrakSetPhyDebugMode(handle, false, false) != KOP_SUCCESS) return false;
    KOP_LINK_SETTINGS settings{};
    settings.Size = sizeof(settings);
    // The present settings are read first so that the reset carries them over; just
    // auto-negotiation and the loopback mode are replaced. Size is filled in before the call, as
    // the structure is otherwise zero.
    KopGetLinkSettings(handle, &settings);
    settings.AutoNegEnabled = 1;
    settings.LoopbackMode = 0;
    KopResetLink(handle, &settings, nullptr);
    return true;
}

// ---- switch VSI words ----

uint16_t LoopVsiWord(const brak_vsi_context& vsi, size_t at) {
    // The words are stored low byte first whatever the host's byte order: bytes 0x00, 0x40 read as
    // 0x4000. LoopSetVsiWord is the exact inverse.
    return static_cast<uint16_t>(vsi.info[at] | vsi.info[at + 1] << 8);
}
void LoopSetVsiWord(brak_vsi_context& vsi, size_t at, uint16_t value) {
    vsi.info[at] = static_cast<uint8_t>(value);
    vsi.info[at + 1] = static_cast<uint8_t>(value >> 8);
}
// Offsets into vsi.info in bytes, not in words: the sections word takes bytes 0 and 1, the switch
// word bytes 2 and 3.
constexpr size_t kLoopVsiSections = 0, kLoopVsiSwitch = 2;
constexpr uint16_t kLoopVsiAllowLoopback = 0x4000, kLoopVsiVeb = 0x2000;

}  // namespace

// ---- the register method ----

bool _KopBrakSetLoopbackModeMac(KOP_ADAPTER_HANDLE handle, bool enable) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", __func__);
    KopBrakFamilyState* state = LoopState(handle);
    if (state == nullptr) return false;
    // The debug mode spans all the register work of both directions and is switched off at the
    // end, so a return added in between would have to switch it off too.
    _KopBrakSetPhyDebugMode(handle, true, false);
    const bool wide = LoopUses40GControl(handle);
    const uint8_t port = state->Hw.port;
    if (enable) {
        // Saved before anything is changed, since the disable takes bits 29 and 8 to 10 from this
        // copy.
        LoopRead(handle, kLoopSetup, &Global_BrakLoopSavedSetup);
        // Bits 29, 30 and 8 to 10 are cleared and bit 30 is set; the width branch below then fills
        // in bits 8 to 10. A saved 0x20000300 becomes 0x40000000 here, then 0x40000500 with the
        // 40G control or 0x40000400 without it.
        uint32_t word = (Global_BrakLoopSavedSetup & 0x9FFFF8FFu) | 0x40000000u;
        // A Dox port that is not 40G also loses bits 0, 1 and 16 to 21 and gets bits 1 and 19. It
        // still takes the 40G branch below, so 0x40000000 ends as 0x40080502.
        if (LoopIsDox(handle) && state->Port40G == 0) word = (word & 0xDFC0F8FCu) | 0x80002u;
        if (wide) {
            LoopModify(handle, kLoopMacControl40G, 0, 0x1);
            word |= 0x500;
        } else {
            LoopModify(handle, kLoopMacControl, 0, 0x8000);
            word |= 0x400;
        }
        LoopWrite(handle, kLoopSetup, word & ~0x00800000u);
        LoopSetPortWord(handle, port, true);
    } else {
        if (wide) {
            LoopModify(handle, kLoopMacControl40G, 0x1, 0);
        } else {
            LoopModify(handle, kLoopMacControl, 0x8000, 0);
        }
        uint32_t value = 0;
        LoopRead(handle, kLoopSetup, &value);
        // The word is read afresh, and just bits 29, 30 and 8 to 10 are replaced: bit 30 becomes
        // 0, the rest come from the saved copy. With 0x40000400 in the register and 0x20000300
        // saved, 0x20000300 is written.
        LoopWrite(handle, kLoopSetup,
                  (value & 0x9FFFF8FFu) | (Global_BrakLoopSavedSetup & 0x20000000u) |
                      (Global_BrakLoopSavedSetup & 0x700u));
        LoopSetPortWord(handle, port, false);
    }
    _KopBrakSetPhyDebugMode(handle, false, false);
    return true;
}

// ---- the switch method ----

uint32_t _KopBrakSetLoopbackOnSwitch(KOP_ADAPTER_HANDLE handle, uint32_t mode, bool enable) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", __func__);
    KopBrakFamilyState* state = LoopState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    brak_hw* hw = &state->Hw;
    brak_vsi_context& vsi = state->MainVsi;
    // Refreshes the state's own MainVsi, whose uplink_seid and info words are used below. The
    // update at the end sends this same structure back, so fields not changed here return as they
    // were read.
    if (brak_aq_get_vsi_params(hw, &vsi, nullptr) != BRAK_SUCCESS) {
        KopDebugPrint(kLoopLog, "ERROR: failed to get VSI parameters\n");
        return KOP_CONFIGURATION_FAILED;
    }
    // The switch mode uses a VEB on any device, the MAC mode just on the second PF type. In the
    // other cases the allow-loopback bit is the one change that enabling makes to the switch word.
    const bool veb = mode == kLoopSwitch || handle->MacType == KOP_BRAK_MAC_SECOND_PF;
    uint16_t sw = LoopVsiWord(vsi, kLoopVsiSwitch);
    if (enable) {
        // Zeroed here and given bit 0 below, so the enable sends a sections word of exactly 1. The
        // disable keeps the bits it read and adds bit 0 to them.
        LoopSetVsiWord(vsi, kLoopVsiSections, 0);
        if (veb) {
            state->VebSeid = 0;
            KopDebugPrint(kLoopLog, "Create VEB\n");
            uint16_t seid = 0;
            const int32_t added = brak_aq_add_veb(hw, vsi.uplink_seid, static_cast<uint16_t>(state->MainVsiSeid), 1,
                                                  false, &seid, false, nullptr);
            // A VEB that cannot be created does not end the enable: the update still goes out with
            // the allow-loopback bit but without the VEB bit, and VebSeid stays 0.
            if (added != BRAK_SUCCESS) {
                KopDebugPrint(kLoopLog, "ERROR: Cannot create VEB - HwStatus=%x\n", hw->aq.asq_last_status);
            } else {
                // The SEID is kept for the disable, where 0 means that there is no VEB to delete.
                state->VebSeid = seid;
                sw |= kLoopVsiVeb;
            }
        }
        LoopSetVsiWord(vsi, kLoopVsiSections, static_cast<uint16_t>(LoopVsiWord(vsi, kLoopVsiSections) | 1));
        LoopSetVsiWord(vsi, kLoopVsiSwitch, static_cast<uint16_t>(sw | kLoopVsiAllowLoopback));
        if (brak_aq_update_vsi_params(hw, &vsi, nullptr) != BRAK_SUCCESS) {
            KopDebugPrint(kLoopLog, "ERROR: failed to update VSI parameters\n");
            return KOP_CONFIGURATION_FAILED;
        }
        return KOP_SUCCESS;
    }
    if (veb) {
        KopDebugPrint(kLoopLog, "Disable VEB.\n");
        if (state->VebSeid != 0) {
            uint16_t switch_id = 0, statistics = 0, used = 0, free = 0;
            bool floating = false;
            // This call serves as a test of existence; the values it fills in are not used. A VEB
            // that the firmware no longer knows is simply forgotten, and the disable goes on.
            if (brak_aq_get_veb_params(hw, state->VebSeid, &switch_id, &floating, &statistics, &used, &free,
                                       nullptr) != BRAK_SUCCESS) {
                KopDebugPrint(kLoopLog, "WARNING: Cannot find specified VEB with SEID: 0x%X.\n", state->VebSeid);
                state->VebSeid = 0;
            } else if (brak_aq_delete_element(hw, state->VebSeid, nullptr) != BRAK_SUCCESS) {
                KopDebugPrint(kLoopLog, "ERROR: Can't disable VEB with SEID: 0x%X.\n", state->VebSeid);
                // VebSeid keeps its value on this path, so a later disable can try the deletion
                // again.
                return KOP_CONFIGURATION_FAILED;
            } else {
                state->VebSeid = 0;
            }
        }
    }
    LoopSetVsiWord(vsi, kLoopVsiSections, static_cast<uint16_t>(LoopVsiWord(vsi, kLoopVsiSections) | 1));
    LoopSetVsiWord(vsi, kLoopVsiSwitch, static_cast<uint16_t>(sw & ~kLoopVsiVeb));
    // Unlike in the enable, a failed update is just logged here. The caller therefore still goes
    // on to take the loopback out of the MAC registers.
    if (brak_aq_update_vsi_params(hw, &vsi, nullptr) != BRAK_SUCCESS) {
        KopDebugPrint(kLoopLog, "ERROR: failed to update VSI parameters\n");
    }
    return KOP_SUCCESS;
}

// ---- the FPGA platform ----

bool _KopBrakSetFpgaLoopbackMode(KOP_ADAPTER_HANDLE handle, uint32_t mode) {
    if (mode != kLoopNone && mode != kLoopMac) {
        KopDebugPrint(kLoopLog, "ERROR: Failed to set Loopback mode, only MAC loopback is supported on FPGA\n");
        return false;
    }
    uint32_t value = 0;
    // Read and written at the base address, without the port offset of LoopRead.
    // _KopBrakGetLoopbackMode reads the FPGA's register in the same way, and the two must stay
    // alike for a set mode to be found again.
    KopReadMacRegister32(handle, kLoopMacControl, &value);
    value = mode == kLoopMac ? (value | 0x8000u) : (value & ~0x8000u);
    if (KopWriteMacRegister32(handle, kLoopMacControl, value) != KOP_SUCCESS) {
        KopDebugPrint(kLoopLog, mode == kLoopMac ? "ERROR: Failed to set MAC loopback mode (FPGA)\n"
                                                 : "ERROR: Failed to reset loopback mode (FPGA)\n");
    }
    return true;
}

// ---- the Sintrel PHY ----

bool _KopBrakIsPhyLoopbackSnrlEnabled(KOP_ADAPTER_HANDLE handle) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", __func__);
    if (LoopState(handle) == nullptr) return false;
    // One check without waiting. The enable function repeats it until the loopback has come up,
    // and the mode query calls it once.
    return LoopSintrelLooped(handle, __func__, false);
}

bool _KopBrakIsExternalLoopbackSnrlEnabled(KOP_ADAPTER_HANDLE handle) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", __func__);
    if (LoopState(handle) == nullptr) return false;
    return LoopSintrelLooped(handle, __func__, true);
}

bool _KopBrakEnablePhyLoopbackSnrl(KOP_ADAPTER_HANDLE handle) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", __func__);
    if (LoopState(handle) == nullptr) return false;
    // The debug mode has to be on before the PHY is written. A later failure returns without
    // undoing it; _KopBrakSetLoopbackMode answers a false with the disable function, and another
    // caller would have to do the same.
    if (!LoopSintrelDebug(handle, __func__, true)) return false;
    // The whole register is written, and the disable writes 0 to it, so its earlier contents are
    // not kept. 0x0803 contains bit 11 (0x0800), which the first condition of the check tests.
    if (!LoopSintrelWrite(handle, __func__, 4, 0xC444, 0x0803)) return false;
    // A complete word, not a read-modify-write, and the same one that the external loopback uses.
    // The earlier contents are not saved.
    LoopWrite(handle, kLoopSetup, 0x80000404u);
    // Up to five checks with a second after each miss, so a loopback that does not come up costs
    // about 5 seconds before the false.
    for (int check = 0; check < 5; ++check) {
        if (_KopBrakIsPhyLoopbackSnrlEnabled(handle)) return true;
        KopDelayMilliseconds(1000);
    }
    return false;
}

bool _KopBrakDisablePhyLoopbackSnrl(KOP_ADAPTER_HANDLE handle) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", __func__);
    if (LoopState(handle) == nullptr) return false;
    // The loopback is removed while the debug mode is still on; leaving that mode is the last
    // step.
    if (!LoopSintrelWrite(handle, __func__, 4, 0xC444, 0)) return false;
    return LoopSintrelDebug(handle, __func__, false);
}

bool _KopBrakEnableExternalLoopbackSnrl(KOP_ADAPTER_HANDLE handle) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", __func__);
    if (LoopState(handle) == nullptr) return false;
    if (!LoopSintrelDebug(handle, __func__, true)) return false;
    uint16_t value = 0;
    // Just bit 15 is changed in this register, in the enable and in the disable, so its other bits
    // survive. That differs from 4.0xC444 of the PHY loopback, which is overwritten whole.
    if (!LoopSintrelRead(handle, __func__, 1, 0xE400, &value)) return false;
    if (!LoopSintrelWrite(handle, __func__, 1, 0xE400, static_cast<uint16_t>(value | 0x8000))) return false;
    LoopWrite(handle, kLoopSetup, 0x80000404u);
    // Ten checks here against five for the PHY loopback, so about 10 seconds pass before it gives
    // up.
    for (int check = 0; check < 10; ++check) {
        if (_KopBrakIsExternalLoopbackSnrlEnabled(handle)) return true;
        KopDelayMilliseconds(1000);
    }
    return false;
}

bool _KopBrakDisableExternalLoopbackSnrl(KOP_ADAPTER_HANDLE handle) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", __func__);
    if (LoopState(handle) == nullptr) return false;
    uint16_t value = 0;
    if (!LoopSintrelRead(handle, __func__, 1, 0xE400, &value)) return false;
    if (!LoopSintrelWrite(handle, __func__, 1, 0xE400, static_cast<uint16_t>(value & ~0x8000))) return false;
    return LoopSintrelDebug(handle, __func__, false);
}

// ---- the Dox PHY ----

uint32_t _KopBrakDoxPrepareLoopback(KOP_ADAPTER_HANDLE handle) {
    if (LoopState(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    // The bits to take out of each register, which otherwise keeps its contents: with 0x4040, bits
    // 14 and 6 of 31.0xF003 are cleared.
    const struct {
        uint32_t Device;
        uint16_t Reg;
        uint16_t Clear;
    } clears[] = {{4, 0xF085, 0x8000}, {31, 0xF003, 0x4040}, {3, 0x2000, 0x0800}, {4, 0x2000, 0x0800},
                  {4, 0x2200, 0x0800}, {4, 0x2400, 0x0800},  {4, 0x2600, 0x0800}};
    for (const auto& c : clears) {
        uint16_t value = 0;
        uint32_t status = KopReadPhyRegister16Ex(handle, c.Device, c.Reg, &value);
        if (status == KOP_SUCCESS) {
            status = KopWritePhyRegister16Ex(handle, c.Device, c.Reg, static_cast<uint16_t>(value & ~c.Clear));
        }
        // The first failed access ends the preparation with its status, and LoopDoxSet then
        // returns false before it sets any loopback bit.
        if (status != KOP_SUCCESS) return status;
    }
    // Full values, written in this order. 7.0x0000 appears twice, first with 0x0200 and later with
    // 0, so the list must not be sorted or its entries merged.
    const struct {
        uint32_t Device;
        uint16_t Reg;
        uint16_t Value;
    } writes[] = {{7, 0x0000, 0x0200}, {7, 0x1011, 0x0100}, {7, 0x0000, 0}, {3, 0xF000, 0x8024}, {7, 0x1000, 0x1200}};
    for (const auto& w : writes) {
        const uint32_t status = KopWritePhyRegister16Ex(handle, w.Device, w.Reg, w.Value);
        if (status != KOP_SUCCESS) return status;
    }
    uint32_t value = 0;
    LoopRead(handle, kLoopSetup, &value);
    // Bits 1, 19, 29 and 31 end up set, bits 0, 16 to 18, 20, 21 and 23 clear, and the others
    // stay. For example 0x40810403 is masked to 0x40000400 and written as 0xE0080402.
    LoopWrite(handle, kLoopSetup, (value & 0x5F40FFFCu) | 0xA0080002u);
    return KOP_SUCCESS;
}

// The lane is accepted but not used: the whole list of PCS registers is changed in one call.
bool _KopBrakDoxSetPcsLoopback(KOP_ADAPTER_HANDLE handle, bool enable, uint32_t /*lane*/) {
    if (LoopState(handle) == nullptr) return false;
    return LoopDoxSet(handle, enable, false);
}

bool _KopBrakDoxSetPmaLoopback(KOP_ADAPTER_HANDLE handle, bool enable, uint32_t /*lane*/) {
    if (LoopState(handle) == nullptr) return false;
    if (!LoopDoxSet(handle, enable, true)) return false;
    // Just the enable waits for a link; the disable has already requested a link reset inside
    // LoopDoxSet.
    if (!enable) return true;
    // 200 polls, 200 ms apart, so up to about 40 seconds. The link state is built anew for each
    // poll, so nothing of an earlier answer is carried over.
    for (int poll = 0; poll < 200; ++poll) {
        KOP_LINK_STATE link{};
        link.Size = sizeof(link);
        if (_KopBrakGetLinkStateFromRegister(handle, &link) == KOP_SUCCESS && link.LinkEstablished != 0) return true;
        KopDelayMilliseconds(200);
    }
    KopDebugPrint(KOP_DEBUG_TXRX_LOOPING, "Link between MAC and PHY not estabilished.\n");
    return false;
}

uint32_t _KopBrakDoxSetLineLoopback(KOP_ADAPTER_HANDLE handle, uint8_t enable) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering: %s\n", __func__);
    if (LoopState(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    uint16_t value = 0;
    uint32_t status = KopReadPhyRegister16Ex(handle, 3, 0xF010, &value);
    if (status != KOP_SUCCESS) return status;
    // Bits 12 to 15 are switched together and the low 12 bits stay: 0x1234 becomes 0xF234 when
    // enabled and 0x0234 when disabled.
    value = enable != 0 ? static_cast<uint16_t>(value | 0xF000) : static_cast<uint16_t>(value & 0x0FFF);
    return KopWritePhyRegister16Ex(handle, 3, 0xF010, value);
}

// ---- line loopback ----

uint32_t _KopBrakSetLineLoopback(KOP_ADAPTER_HANDLE handle, uint8_t enable) {
    if (LoopState(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    uint32_t value = 0;
    // Two registers are changed, bit 1 in the first and bit 0 in the second, both at their base
    // address whatever the port. _KopBrakGetLoopbackMode reads neither of them, so a line loopback
    // does not show up as a mode.
    KopReadMacRegister32(handle, kLoopLine, &value);
    KopWriteMacRegister32(handle, kLoopLine, enable != 0 ? (value | 0x2u) : (value & ~0x2u));
    // Cleared so that the second word does not start from the contents of the first.
    value = 0;
    KopReadMacRegister32(handle, kLoopLine2, &value);
    KopWriteMacRegister32(handle, kLoopLine2, enable != 0 ? (value | 0x1u) : (value & ~0x1u));
    return KOP_SUCCESS;
}

// ---- reading and setting the mode ----

uint32_t _KopBrakGetLoopbackMode(KOP_ADAPTER_HANDLE handle, uint32_t* mode) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", __func__);
    KopBrakFamilyState* state = LoopState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (mode == nullptr) return KOP_INVALID_PARAMETER;
    brak_hw* hw = &state->Hw;
    // The platform's single MAC bit is the whole answer, so neither the firmware version nor the
    // link info is asked for.
    if (hw->is_fpga != 0) {
        uint32_t value = 0;
        KopReadMacRegister32(handle, kLoopMacControl, &value);
        *mode = (value & 0x8000) != 0 ? kLoopMac : kLoopNone;
        return KOP_SUCCESS;
    }
    const int32_t refreshed = brak_aq_get_link_info(hw, false, nullptr, nullptr);
    // A failed refresh is not fatal: the loopback byte below is then whatever link_info already
    // held.
    if (refreshed != BRAK_SUCCESS) {
        KopDebugPrint(kLoopLog, "ERROR: failed to get link info - HW status = %x\n", hw->aq.asq_last_status);
    }
    uint32_t version = 0;
    // The version is needed because it decides how the loopback byte is read and whether the PHY
    // registers are asked instead.
    uint32_t status = _KopBrakGetFirmwareVersionFromFlash(handle, &version);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kLoopLog, "Can't read FW version from device. \n");
        return status;
    }
    const uint8_t byte = hw->link_info.loopback;
    uint32_t answer = kLoopNone;
    if (handle->MacType == KOP_BRAK_MAC_FIRST_PF && version >= kLoopFirmwareMac) {
        // In this form the low six bits name the loopback, and for 3 and 4 the top two bits tell
        // external from PHY: 0x03 is PHY, 0x43 is external, 0x01 is MAC. Other values go on to the
        // device checks below.
        const uint32_t low = byte & 0x3F;
        if (low == 3 || low == 4) {
            *mode = (byte & 0xC0) != 0 ? kLoopExternal : kLoopPhy;
            return KOP_SUCCESS;
        }
        if (low == 1) {
            *mode = kLoopMac;
            return KOP_SUCCESS;
        }
    } else {
        if (LoopIsClause22(handle) && version >= kLoopFirmwareExternal) {
            uint16_t page = 0, value = 0;
            // Register 22 selects the page from which register 18 is read. The page in use is
            // saved, 6 is selected, and the saved page is written back before bit 3 of the value
            // is judged.
            if ((status = KopReadPhyRegister16Ex(handle, 1, 22, &page)) != KOP_SUCCESS) return status;
            if ((status = KopWritePhyRegister16Ex(handle, 1, 22, 6)) != KOP_SUCCESS) return status;
            if ((status = KopReadPhyRegister16Ex(handle, 1, 18, &value)) != KOP_SUCCESS) return status;
            if ((status = KopWritePhyRegister16Ex(handle, 1, 22, page)) != KOP_SUCCESS) return status;
            if ((value & 0x8) != 0) answer = kLoopExternal;
        } else if (LoopIsSintrel(handle, true) && version >= kLoopFirmwareExternal) {
            uint16_t value = 0;
            if ((status = KopReadPhyRegister16Ex(handle, 1, 0xE400, &value)) != KOP_SUCCESS) return status;
            if ((value & 0x8000) != 0) answer = kLoopExternal;
        } else if (byte == 4 || byte == 2 || byte == 1) {
            // Here the whole byte is a code, with other meanings than in the newer form above: 1
            // is PHY, while there a low part of 1 is MAC.
            answer = byte == 4 ? kLoopMac : (byte == 2 ? kLoopExternal : kLoopPhy);
        }
        if (answer != kLoopNone) {
            *mode = answer;
            return KOP_SUCCESS;
        }
    }
    if (LoopIsBcm(handle) && (byte == 6 || byte == 5)) {
        *mode = byte == 6 ? kLoopExternal : kLoopPcs;
        return KOP_SUCCESS;
    }
    if (LoopIsSintrel(handle, false)) {
        // These checks log each condition that is not met, so querying a Sintrel port without
        // loopback leaves such messages in the log although nothing went wrong.
        if (_KopBrakIsExternalLoopbackSnrlEnabled(handle)) {
            *mode = kLoopExternal;
            return KOP_SUCCESS;
        }
        if (_KopBrakIsPhyLoopbackSnrlEnabled(handle)) {
            *mode = kLoopPhy;
            return KOP_SUCCESS;
        }
    }
    if (LoopIsDox(handle)) {
        uint16_t value = 0;
        if ((status = KopReadPhyRegister16Ex(handle, 3, 0x2000, &value)) != KOP_SUCCESS) return status;
        // The PCS bit is just noted: the PMA bit below, and later the switch and MAC checks, take
        // precedence over it.
        if ((value & 0x4000) != 0) answer = kLoopPcs;
        if ((status = KopReadPhyRegister16Ex(handle, 1, 0x0000, &value)) != KOP_SUCCESS) return status;
        if ((value & 0x1) != 0) {
            KopDebugPrint(kLoopLog, "PMA loopback is set.\n");
            *mode = kLoopPhy;
            return KOP_SUCCESS;
        }
    }
    *mode = answer;
    // The answer so far is already stored in mode, so a failure here still returns success with
    // it; the switch and MAC checks are then skipped.
    if (brak_aq_get_vsi_params(hw, &state->MainVsi, nullptr) != BRAK_SUCCESS) {
        KopDebugPrint(kLoopLog, "ERROR: failed to get VSI parameters\n");
        return KOP_SUCCESS;
    }
    // The VEB bit alone is not enough, because a MAC loopback on the second PF type sets it too.
    // SwitchLoopback, set by _KopBrakSetLoopbackMode, tells the two apart.
    if ((LoopVsiWord(state->MainVsi, kLoopVsiSwitch) & kLoopVsiVeb) != 0 && state->SwitchLoopback != 0) {
        answer = kLoopSwitch;
    }
    uint32_t value = 0;
    // The MAC bit is tested last and so wins over the switch and PCS answers. The register must be
    // chosen as _KopBrakSetLoopbackModeMac chooses it, or a loopback set there would not be seen.
    if (LoopUses40GControl(handle)) {
        LoopRead(handle, kLoopMacControl40G, &value);
        if ((value & 0x1) != 0) answer = kLoopMac;
    } else {
        LoopRead(handle, kLoopMacControl, &value);
        if ((value & 0x8000) != 0) answer = kLoopMac;
    }
    *mode = answer;
    return KOP_SUCCESS;
}

bool _KopBrakSetLoopbackMode(KOP_ADAPTER_HANDLE handle, uint32_t mode) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION | KOP_DEBUG_LINK_RESET, "Entering %s\n", __func__);
    KopBrakFamilyState* state = LoopState(handle);
    if (state == nullptr) return false;
    if (state->Hw.is_fpga != 0) return _KopBrakSetFpgaLoopbackMode(handle, mode);
    uint32_t version = 0;
    if (_KopBrakGetFirmwareVersionFromFlash(handle, &version) != KOP_SUCCESS) {
        KopDebugPrint(kLoopLog, "Can't read FW version from device. \n");
        return false;
    }
    uint32_t current = 0;
    // The present mode is found from the hardware, and not just remembered, because it selects the
    // steps that undo it.
    if (_KopBrakGetLoopbackMode(handle, &current) != KOP_SUCCESS) {
        KopDebugPrint(kLoopLog, "ERROR: Failed to get Loopback mode\n");
        return false;
    }
    if (mode == current) return true;
    // One loopback is not laid over another: going from 2 to 6 first runs this function with 0,
    // which undoes 2, and then sets 6. The inner call asks for kLoopNone, so it cannot recurse
    // again.
    if (mode != kLoopNone && current != kLoopNone) {
        if (!_KopBrakSetLoopbackMode(handle, kLoopNone)) {
            KopDebugPrint(kLoopLog, "ERROR: Failed to reset Loopback mode to LPBK_NONE\n");
            return false;
        }
    }
    const bool first_pf = handle->MacType == KOP_BRAK_MAC_FIRST_PF;
    const bool sintrel1 = LoopIsSintrel(handle, false);
    const bool external_by_command =
        (LoopIsClause22(handle) || LoopIsSintrel(handle, true)) && version >= kLoopFirmwareExternal;
    const bool bcm = LoopIsBcm(handle), second_bcm = LoopIsSecondBcm(handle), dox = LoopIsDox(handle);
    // The MAC row reads the firmware version again just before it uses it.
    auto mac_by_command = [&](bool* ok) {
        uint32_t again = 0;
        // A failed read returns true with ok set to false. The caller thus enters the command
        // branch, where it must test ok before it sends anything.
        if (_KopBrakGetFirmwareVersionFromFlash(handle, &again) != KOP_SUCCESS) {
            KopDebugPrint(kLoopLog, "Can't read FW version from device. \n");
            *ok = false;
            return true;
        }
        return first_pf && again >= kLoopFirmwareMac;
    };
    switch (mode) {
        case kLoopNone:
            // What has to be undone depends on the mode in force. kLoopNone cannot arrive here,
            // since an equal mode has already returned above.
            switch (current) {
                case kLoopMac: {
                    bool ok = true;
                    if (mac_by_command(&ok)) {
                        if (!ok) return false;
                        const bool sent = LoopCommand(handle, 0);
                        KopDebugPrint(kLoopLog, sent ? "AQ command for disabling MAC loopback succeeded. \n"
                                                     : "AQ command for disabling MAC loopback failed. \n");
                        return sent;
                    }
                    // The switch comes before the MAC registers, as in the enable. If its
                    // parameters cannot be read or its VEB cannot be deleted, the MAC registers
                    // are left alone.
                    if (_KopBrakSetLoopbackOnSwitch(handle, kLoopMac, false) != KOP_SUCCESS) return false;
                    return _KopBrakSetLoopbackModeMac(handle, false);
                }
                case kLoopPhy:
                    if (bcm) return LoopCommand(handle, 0);
                    if (sintrel1) return _KopBrakDisablePhyLoopbackSnrl(handle);
                    if (dox) return _KopBrakDoxSetPmaLoopback(handle, false, 0);
                    return false;
                case kLoopExternal:
                    if (sintrel1) return _KopBrakDisableExternalLoopbackSnrl(handle);
                    // An external loopback started by type 8 is ended by type 0x10, while the
                    // other commands in this function are ended by type 0.
                    if (external_by_command) return LoopCommand(handle, 0x10);
                    if (second_bcm) return LoopCommand(handle, 0);
                    return false;
                case kLoopSwitch:
                    // SwitchLoopback changes just when the switch step succeeded, because the mode
                    // query relies on it together with the VEB bit.
                    if (_KopBrakSetLoopbackOnSwitch(handle, kLoopSwitch, false) == KOP_SUCCESS) {
                        state->SwitchLoopback = 0;
                    }
                    return true;
                case kLoopPcs:
                    if (bcm) return LoopCommand(handle, 0);
                    if (dox) return _KopBrakDoxSetPcsLoopback(handle, false, 0);
                    return false;
                default:
                    return false;
            }
        case kLoopMac: {
            bool ok = true;
            if (mac_by_command(&ok)) {
                if (!ok) return false;
                const bool sent = LoopCommand(handle, 1, 0, LoopMacFlag(handle));
                KopDebugPrint(kLoopLog, sent ? "AQ command for enabling MAC loopback succeeded. \n"
                                             : "AQ command for enabling MAC loopback failed. \n");
                return sent;
            }
            KopDebugPrint(kLoopLog,
                          "AQ command for enabling MAC loopback is not implemented, reverting to old method \n");
            // The older way needs both parts: the switch must allow the loopback before the MAC
            // registers turn it on. A failed switch step ends here with the registers untouched.
            if (_KopBrakSetLoopbackOnSwitch(handle, kLoopMac, true) != KOP_SUCCESS) return false;
            return _KopBrakSetLoopbackModeMac(handle, true);
        }
        case kLoopPhy:
            // On the Bcm devices this mode and the PCS mode send the same type, 5.
            if (bcm) return LoopCommand(handle, 5);
            if (sintrel1) {
                if (_KopBrakEnablePhyLoopbackSnrl(handle)) return true;
                // The enable may have stopped halfway or timed out with the debug mode and the
                // loopback bit set, so both are taken back. The result stays false however the
                // undo ends.
                _KopBrakDisablePhyLoopbackSnrl(handle);
                return false;
            }
            if (dox) return _KopBrakDoxSetPmaLoopback(handle, true, 0);
            return false;
        case kLoopExternal:
            if (sintrel1) {
                if (_KopBrakEnableExternalLoopbackSnrl(handle)) return true;
                _KopBrakDisableExternalLoopbackSnrl(handle);
                return false;
            }
            if (external_by_command) return LoopCommand(handle, 8);
            if (second_bcm) return LoopCommand(handle, 6);
            return false;
        case kLoopSwitch:
            if (_KopBrakSetLoopbackOnSwitch(handle, kLoopSwitch, true) == KOP_SUCCESS) state->SwitchLoopback = 1;
            return true;
        case kLoopPcs:
            if (bcm) return LoopCommand(handle, 5);
            if (dox) return _KopBrakDoxSetPcsLoopback(handle, true, 0);
            return false;
        default:
            return false;
    }
}

// ---- the default MAC filter ----

void _KopBrakRemoveMacSaDaFilter(KOP_ADAPTER_HANDLE handle) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", __func__);
    KopBrakFamilyState* state = LoopState(handle);
    if (state == nullptr) return;
    // MainVsiSeid, the target of the removal, is used just after the switch configuration has been
    // read successfully.
    if (_KopBrakGetSwitchConfiguration(handle) != KOP_SUCCESS) {
        KopDebugPrint(kLoopLog, "ERROR: can't read switch configuration\n");
        return;
    }
    uint8_t element[16] = {};
    if (KopReadAdapterMacAddress(handle, element) != KOP_SUCCESS) {
        KopDebugPrint(kLoopLog, "ERROR: can't read MAC address from device\n");
        return;
    }
    // The MAC address takes the first six bytes of the entry. Bytes 6 and 7 are zeroed after the
    // address is read, so nothing left there by the read survives; byte 8 is 1 and the rest are
    // zero from the initializer.
    element[6] = 0;
    element[7] = 0;
    element[8] = 1;
    // One entry is passed, hence the count of 1. A refusal is just logged, since the function has
    // no result to report it with.
    if (brak_aq_remove_macvlan(&state->Hw, static_cast<uint16_t>(state->MainVsiSeid), element, 1, nullptr) !=
        BRAK_SUCCESS) {
        KopDebugPrint(kLoopLog, "ERROR: can't remove MAC/VLAN filter\n");
    }
}
