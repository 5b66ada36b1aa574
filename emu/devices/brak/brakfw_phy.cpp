// The emulated 40G firmware's PHY commands: registers of the external PHY (selector 1: the port's PHY
// model when the device has one, brakphydev.h), bytes of the port's I2C devices (selector 2: the module
// EEPROM at 0xA0, its upper page at device address 0) and registers of the combined-protocol PHY
// (selector 3) through 0x0628 and 0x0629; the loopback types of 0x0618 (0: none; 1: MAC; 5 and 6:
// the PHY's loops, reported back as themselves in the link information; 8 and 0x10: the port PHY's
// external loopback on and off); and the switch commands the loopback code uses: VEBs (0x0230,
// 0x0232, 0x0243), VSI properties (0x0211, 0x0212; a VSI that allows loopback while a VEB exists
// loops the port) and the removal of MAC/VLAN elements (0x0251).
#include <algorithm>
#include <span>

#include "devices/brak/brakcommand.h"
#include "devices/brak/braklink.h"
#include "devices/brak/brakmdio.h"
#include "devices/brak/brakmodel.h"
#include "devices/brak/brakphydev.h"

namespace emu {

namespace {


constexpr uint8_t kFwPhySelectExternal = 1, kFwPhySelectI2c = 2, kFwPhySelectCombined = 3;

// Byte 16 PHY select, byte 17 device, bytes 20-23 register, bytes 24-27 value.
uint32_t PhyKey(const EmuBrakDescriptor& d) { return uint32_t{d.Byte(17)} << 16 | (d.Dword(20) & 0xFFFF); }

// The I2C byte a selector-2 command addresses on the function's port, or null.
uint8_t* FwPhyI2cByte(EmuBrakCommand& c) {
    EmuBrakPhyBusState& bus = c.Function.PhyBus;
    uint32_t offset = c.Descriptor.Dword(20) & 0xFF;
    if (c.Descriptor.Byte(17) == 0xA0) return &bus.ModuleEeprom[c.Function.Peek(brakreg::kPort) & 3][offset];
    if (c.Descriptor.Byte(17) == 0) return &bus.ModuleUpperPage[offset];
    return nullptr;
}

// Selectors 2 and 3; false for selector 1, which the caller serves.
bool FwPhyOtherSelector(EmuBrakCommand& c, bool write) {
    EmuBrakDescriptor& d = c.Descriptor;
    switch (d.Byte(16)) {
        case kFwPhySelectExternal:
            return false;
        case kFwPhySelectI2c: {
            uint8_t* byte = FwPhyI2cByte(c);
            if (byte == nullptr) {
                c.Fail(kBrakRcInvalid);
            } else if (write) {
                *byte = static_cast<uint8_t>(d.Dword(24));
            } else {
                d.SetDword(24, *byte);
            }
            return true;
        }
        case kFwPhySelectCombined: {
            auto& registers = c.Function.PhyBus.CombinedRegisters;
            uint16_t reg = static_cast<uint16_t>(d.Dword(20));
            if (write) {
                EmuCombinedWrite(c.Function.PhyBus, reg, static_cast<uint16_t>(d.Dword(24)));
            } else {
                auto found = registers.find(reg);
                d.SetDword(24, found == registers.end() ? 0 : found->second);
            }
            return true;
        }
        default:
            c.Fail(kBrakRcInvalid);
            return true;
    }
}

// The return code of a PHY access the PHY did not carry out.
constexpr uint16_t kFwPhyRcIo = 5;

// Selector 1 on a device with a PHY model: the model at the port's address; false otherwise.
bool FwPhyPortModel(EmuBrakCommand& c, bool write) {
    EmuPhyDevice* phy = BrakPortPhy(c.Function);
    if (phy == nullptr) return false;
    EmuBrakDescriptor& d = c.Descriptor;
    if (!phy->Answers(d.Byte(17), d.Dword(20) & 0xFFFF, write)) {
        c.Fail(kFwPhyRcIo);
        return true;
    }
    const uint32_t address = BrakMdioPortAddress(c.Function);
    if (write) {
        BrakMdioWrite45(c.Function, 0, address, d.Byte(17), d.Dword(20) & 0xFFFF, static_cast<uint16_t>(d.Dword(24)));
    } else {
        d.SetDword(24, BrakMdioRead45(c.Function, 0, address, d.Byte(17), d.Dword(20) & 0xFFFF));
    }
    return true;
}

void SetPhyRegister(EmuBrakCommand& c) {
    if (FwPhyOtherSelector(c, true) || FwPhyPortModel(c, true)) return;
    c.Function.PhyRegisters[PhyKey(c.Descriptor)] = static_cast<uint16_t>(c.Descriptor.Dword(24));
}

void GetPhyRegister(EmuBrakCommand& c) {
    if (FwPhyOtherSelector(c, false) || FwPhyPortModel(c, false)) return;
    std::vector<uint16_t>& pending = c.Function.PhyReadSequence[PhyKey(c.Descriptor)];
    if (!pending.empty()) {
        c.Descriptor.SetDword(24, pending.front());
        pending.erase(pending.begin());
        return;
    }
    auto found = c.Function.PhyRegisters.find(PhyKey(c.Descriptor));
    c.Descriptor.SetDword(24, found == c.Function.PhyRegisters.end() ? 0 : found->second);
}

// ---- loopback types ----

// The external loopback of the port's PHY model: clause 22 page 6 register 18 bit 3, else 1.0xE400
// bit 15; false when the port has no PHY model.
bool FwPhyExternalLoop(EmuBrakModel& f, bool on) {
    EmuPhyDevice* phy = BrakPortPhy(f);
    if (phy == nullptr) return false;
    if (auto* c22 = dynamic_cast<EmuClause22Phy*>(phy)) {
        const uint16_t page = c22->Read22(22);
        c22->Write22(22, 6);
        const uint16_t value = c22->Read22(18);
        c22->Write22(18, static_cast<uint16_t>(on ? (value | 0x8) : (value & ~0x8)));
        c22->Write22(22, page);
    } else {
        const uint16_t value = phy->Read45(1, 0xE400);
        phy->Write45(1, 0xE400, static_cast<uint16_t>(on ? (value | 0x8000) : (value & ~0x8000)));
    }
    BrakLinkRefreshLoopback(f);
    return true;
}

void FwPhySetLoopbackModes(EmuBrakCommand& c) {
    const uint8_t type = c.Descriptor.Byte(16);
    switch (type) {
        case 0:
        case 1:
        case 5:
        case 6:
            BrakLinkSetLoopback(c.Function, EmuBrakLoopSource::Firmware, type);
            break;
        case 8:
        case 0x10:
            if (!FwPhyExternalLoop(c.Function, type == 8)) return c.Fail(kBrakRcInvalid);
            break;
        default:
            return c.Fail(kBrakRcInvalid);
    }
    c.Function.PhyBus.LoopbackType = type;
    c.Function.PhyBus.FirmwareLoopback = type == 8 ? 4 : (type == 0x10 ? 0 : type);
}

// ---- the switch ----

constexpr size_t kFwVsiBytes = 128;

// The port loops through the switch while a VEB exists and the VSI allows loopback (switch word
// bit 14).
void FwSwitchRefresh(EmuBrakCommand& c) {
    EmuBrakPhyBusState& bus = c.Function.PhyBus;
    bool allowed = false;
    for (const auto& [seid, info] : bus.VsiProperties) allowed = allowed || (info[3] & 0x40) != 0;
    BrakLinkSetLoopback(c.Function, EmuBrakLoopSource::Switch, allowed && !bus.Vebs.empty() ? 6 : 0);
}

void FwPhyUpdateVsiParams(EmuBrakCommand& c) {
    std::vector<uint8_t> info(kFwVsiBytes, 0);
    std::copy_n(c.Input.begin(), std::min(c.Input.size(), kFwVsiBytes), info.begin());
    c.Function.PhyBus.VsiProperties[c.Descriptor.Word(16)] = std::move(info);
    c.Descriptor.SetWord(20, 1);
    c.Descriptor.SetWord(22, 0);
    FwSwitchRefresh(c);
}

void FwPhyAddVeb(EmuBrakCommand& c) {
    EmuBrakPhyBusState& bus = c.Function.PhyBus;
    const uint16_t seid = bus.NextVebSeid++;
    bus.Vebs[seid] = c.Descriptor.Word(18);
    c.Descriptor.SetWord(24, seid);
    FwSwitchRefresh(c);
}

void FwPhyGetVebParams(EmuBrakCommand& c) {
    if (c.Function.PhyBus.Vebs.count(c.Descriptor.Word(16)) == 0) return c.Fail(kBrakRcNoEntry);
    c.Descriptor.SetWord(18, 1);
    c.Descriptor.SetByte(20, 0);
    c.Descriptor.SetWord(22, 0);
    c.Descriptor.SetWord(24, static_cast<uint16_t>(c.Function.PhyBus.Vebs.size()));
    c.Descriptor.SetWord(26, 16);
}

void FwPhyDeleteElement(EmuBrakCommand& c) {
    if (c.Function.PhyBus.Vebs.erase(c.Descriptor.Word(16)) == 0) return c.Fail(kBrakRcNoEntry);
    FwSwitchRefresh(c);
}

void FwPhyRemoveMacVlan(EmuBrakCommand& c) {
    const size_t count = c.Descriptor.Word(16);
    for (size_t i = 0; i < count && (i + 1) * 16 <= c.Input.size(); ++i) {
        c.Function.PhyBus.RemovedMacVlans.emplace_back(c.Input.begin() + static_cast<std::ptrdiff_t>(i * 16),
                                                      c.Input.begin() + static_cast<std::ptrdiff_t>(i * 16 + 16));
    }
}

constexpr EmuBrakHandler kPhyHandlers[] = {
    {0x0628, SetPhyRegister, false},
    {0x0629, GetPhyRegister, false},
    {0x0618, FwPhySetLoopbackModes, false},
    {0x0211, FwPhyUpdateVsiParams, false},
    {0x0230, FwPhyAddVeb, false},
    {0x0232, FwPhyGetVebParams, false},
    {0x0243, FwPhyDeleteElement, false},
    {0x0251, FwPhyRemoveMacVlan, false},
};

}  // namespace

std::span<const EmuBrakHandler> BrakPhyHandlers() { return kPhyHandlers; }

}  // namespace emu
