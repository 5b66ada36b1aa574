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
#include "devices/brak/brakrecords.h"
#include "devices/brak/braklink.h"
#include "devices/brak/brakmdio.h"
#include "devices/brak/brakmodel.h"
#include "devices/brak/brakphydev.h"

namespace emu {

namespace {


constexpr uint8_t kFwPhySelectExternal = 1, kFwPhySelectI2c = 2, kFwPhySelectCombined = 3;

uint32_t PhyKey(const EmuBrakPhyRegisterParams& p) { return uint32_t{p.Device} << 16 | (p.Register & 0xFFFF); }

// The answer's value, with the rest of the parameters as the host sent them.
void FwPhyAnswer(EmuBrakCommand& c, EmuBrakPhyRegisterParams p, uint32_t value) {
    p.Value = value;
    BrakSetParams(c.Descriptor, p);
}

// The I2C byte a selector-2 command addresses on the function's port, or null.
uint8_t* FwPhyI2cByte(EmuBrakCommand& c, const EmuBrakPhyRegisterParams& p) {
    EmuBrakPhyBusState& bus = c.Function.PhyBus;
    uint32_t offset = p.Register & 0xFF;
    if (p.Device == 0xA0) return &bus.ModuleEeprom[c.Function.Peek(brakreg::kPort) & 3][offset];
    if (p.Device == 0) return &bus.ModuleUpperPage[offset];
    return nullptr;
}

// Selectors 2 and 3; false for selector 1, which the caller serves.
bool FwPhyOtherSelector(EmuBrakCommand& c, bool write) {
    const auto p = BrakParamsAs<EmuBrakPhyRegisterParams>(c.Descriptor);
    switch (p.Select) {
        case kFwPhySelectExternal:
            return false;
        case kFwPhySelectI2c: {
            uint8_t* byte = FwPhyI2cByte(c, p);
            if (byte == nullptr) {
                c.Fail(kBrakRcInvalid);
            } else if (write) {
                *byte = static_cast<uint8_t>(p.Value);
            } else {
                FwPhyAnswer(c, p, *byte);
            }
            return true;
        }
        case kFwPhySelectCombined: {
            auto& registers = c.Function.PhyBus.CombinedRegisters;
            uint16_t reg = static_cast<uint16_t>(p.Register);
            if (write) {
                EmuCombinedWrite(c.Function.PhyBus, reg, static_cast<uint16_t>(p.Value));
            } else {
                auto found = registers.find(reg);
                FwPhyAnswer(c, p, found == registers.end() ? 0 : found->second);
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
    const auto p = BrakParamsAs<EmuBrakPhyRegisterParams>(c.Descriptor);
    const uint32_t reg = p.Register & 0xFFFF;
    if (!phy->Answers(p.Device, reg, write)) {
        c.Fail(kFwPhyRcIo);
        return true;
    }
    const uint32_t address = BrakMdioPortAddress(c.Function);
    if (write) {
        BrakMdioWrite45(c.Function, 0, address, p.Device, reg, static_cast<uint16_t>(p.Value));
    } else {
        FwPhyAnswer(c, p, BrakDiagPhyRead(c.Function, PhyKey(p), BrakMdioRead45(c.Function, 0, address, p.Device, reg)));
    }
    return true;
}

void SetPhyRegister(EmuBrakCommand& c) {
    if (FwPhyOtherSelector(c, true) || FwPhyPortModel(c, true)) return;
    const auto p = BrakParamsAs<EmuBrakPhyRegisterParams>(c.Descriptor);
    c.Function.PhyRegisters[PhyKey(p)] = static_cast<uint16_t>(p.Value);
}

void GetPhyRegister(EmuBrakCommand& c) {
    if (FwPhyOtherSelector(c, false) || FwPhyPortModel(c, false)) return;
    const auto p = BrakParamsAs<EmuBrakPhyRegisterParams>(c.Descriptor);
    std::vector<uint16_t>& pending = c.Function.PhyReadSequence[PhyKey(p)];
    if (!pending.empty()) {
        FwPhyAnswer(c, p, pending.front());
        pending.erase(pending.begin());
        return;
    }
    auto found = c.Function.PhyRegisters.find(PhyKey(p));
    FwPhyAnswer(c, p, found == c.Function.PhyRegisters.end() ? 0 : found->second);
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
    const uint8_t type = BrakParamsAs<EmuBrakLoopbackParams>(c.Descriptor).Type;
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
    auto p = BrakParamsAs<EmuBrakVsiAnswerParams>(c.Descriptor);
    c.Function.PhyBus.VsiProperties[p.Seid] = std::move(info);
    p.Used = 1;
    p.Free = 0;
    BrakSetParams(c.Descriptor, p);
    FwSwitchRefresh(c);
}

void FwPhyAddVeb(EmuBrakCommand& c) {
    EmuBrakPhyBusState& bus = c.Function.PhyBus;
    auto p = BrakParamsAs<EmuBrakAddVebParams>(c.Descriptor);
    const uint16_t seid = bus.NextVebSeid++;
    bus.Vebs[seid] = p.DownlinkSeid;
    p.Seid = seid;
    BrakSetParams(c.Descriptor, p);
    FwSwitchRefresh(c);
}

void FwPhyGetVebParams(EmuBrakCommand& c) {
    auto p = BrakParamsAs<EmuBrakVebParams>(c.Descriptor);
    if (c.Function.PhyBus.Vebs.count(p.Seid) == 0) return c.Fail(kBrakRcNoEntry);
    p.SwitchId = 1;
    p.Floating = 0;
    p.StatisticIndex = 0;
    p.Used = static_cast<uint16_t>(c.Function.PhyBus.Vebs.size());
    p.Free = 16;
    BrakSetParams(c.Descriptor, p);
}

void FwPhyDeleteElement(EmuBrakCommand& c) {
    if (c.Function.PhyBus.Vebs.erase(BrakParamsAs<EmuBrakDeleteElementParams>(c.Descriptor).Seid) == 0)
        return c.Fail(kBrakRcNoEntry);
    FwSwitchRefresh(c);
}

void FwPhyRemoveMacVlan(EmuBrakCommand& c) {
    const size_t count = BrakParamsAs<EmuBrakMacVlanParams>(c.Descriptor).Count;
    constexpr size_t kElement = sizeof(EmuBrakMacVlanElement);
    for (size_t i = 0; i < count && (i + 1) * kElement <= c.Input.size(); ++i) {
        c.Function.PhyBus.RemovedMacVlans.emplace_back(c.Input.begin() + static_cast<std::ptrdiff_t>(i * kElement),
                                                      c.Input.begin() + static_cast<std::ptrdiff_t>((i + 1) * kElement));
    }
}

constexpr EmuBrakHandler kPhyHandlers[] = {
    {kBrakOpSetPhyRegister, SetPhyRegister, false},
    {kBrakOpGetPhyRegister, GetPhyRegister, false},
    {kBrakOpSetLoopback, FwPhySetLoopbackModes, false},
    {kBrakOpUpdateVsiParams, FwPhyUpdateVsiParams, false},
    {kBrakOpAddVeb, FwPhyAddVeb, false},
    {kBrakOpGetVebParams, FwPhyGetVebParams, false},
    {kBrakOpDeleteElement, FwPhyDeleteElement, false},
    {kBrakOpRemoveMacVlan, FwPhyRemoveMacVlan, false},
};

}  // namespace

std::span<const EmuBrakHandler> BrakPhyHandlers() { return kPhyHandlers; }

}  // namespace emu
