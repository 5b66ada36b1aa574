#include "devices/brak/brakphydev.h"

#include "devices/brak/braklink.h"
#include "devices/brak/brakphy_aq.h"
#include "devices/brak/brakphy_bcm.h"
#include "devices/brak/brakmodel.h"
#include "kopdeviceids.h"

namespace emu {

namespace {

constexpr uint16_t kPhyDevLooped = 0x3310;

uint32_t PhyDevKey(uint32_t device, uint32_t reg) { return (device & 0x1F) << 16 | (reg & 0xFFFF); }

}  // namespace

uint16_t EmuBrakSintrelPhy::Get(uint32_t device, uint32_t reg) const {
    auto found = Registers.find(PhyDevKey(device, reg));
    return found == Registers.end() ? 0 : found->second;
}

uint16_t EmuBrakSintrelPhy::Read45(uint32_t device, uint32_t reg) {
    const bool external = (Get(1, 0xE400) & 0x8000) != 0;
    const bool phy = (Get(4, 0xC444) & 0x0800) != 0;
    if (device == 4 && reg == 0xE812) return (external || phy) && !NeverLoops ? kPhyDevLooped : 0;
    if (device == 7 && reg == 0x0001) return static_cast<uint16_t>(Get(7, 1) | (external && !NeverLoops ? 0x24 : 0));
    return Get(device, reg);
}

void EmuBrakSintrelPhy::Write45(uint32_t device, uint32_t reg, uint16_t value) {
    Registers[PhyDevKey(device, reg)] = value;
}

uint32_t EmuBrakSintrelPhy::LoopbackMode() const {
    if (NeverLoops) return 0;
    if (Get(1, 0xE400) & 0x8000) return 4;
    if (Get(4, 0xC444) & 0x0800) return 2;
    return 0;
}

bool EmuBrakSintrelPhy::Answers(uint32_t device, uint32_t reg, bool write) const {
    return (write ? FailWrites : FailReads).count(PhyDevKey(device, reg)) == 0;
}

uint16_t EmuBrakClause22Phy::Read22(uint32_t reg) {
    if ((reg & 0x1F) == 22) return Page;
    auto found = Registers.find(uint32_t{Page} << 5 | (reg & 0x1F));
    return found == Registers.end() ? 0 : found->second;
}

void EmuBrakClause22Phy::Write22(uint32_t reg, uint16_t value) {
    if ((reg & 0x1F) == 22) {
        Page = value;
        return;
    }
    Registers[uint32_t{Page} << 5 | (reg & 0x1F)] = value;
}

uint32_t EmuBrakClause22Phy::LoopbackMode() const {
    auto found = Registers.find(6u << 5 | 18);
    return found != Registers.end() && (found->second & 0x8) != 0 ? 4 : 0;
}

void EmuBrakCortinaEeprom::Written(std::map<uint16_t, uint16_t>& registers, uint16_t reg, uint16_t value) {
    auto get = [&registers](uint16_t r) {
        auto found = registers.find(r);
        return found == registers.end() ? uint16_t{0} : found->second;
    };
    if (reg == 0x5005) {
        const uint16_t address = get(0x5007);
        registers[0x5006] = 0;
        if (value == 1 && static_cast<int32_t>(address) != FailReadAt) {
            registers[0x5008] = Eeprom[address];
            registers[0x5006] = 1;
        } else if (value == 2 && static_cast<int32_t>(address) != FailWriteAt) {
            Eeprom[address] = static_cast<uint8_t>(get(0x5009));
            ++ByteWrites;
            WriteLog.emplace_back(address, Eeprom[address]);
            registers[0x5006] = 1;
        }
    } else if (reg == 0x000D && value == 0xDEAD) {
        ++Reloads;
        ReloadReads = 0;
        ByteZeroAtReload = Eeprom[0];
        registers[0x5001] = static_cast<uint16_t>(ReloadFailBits | (ReloadDoneAt == 1 ? 1 : 0));
    } else if (reg == 17) {
        WriteModes.push_back(value);
    } else if (reg == 20 && value == 0xD232) {
        ++ImageDoneMarks;
    }
}

uint16_t EmuBrakCortinaEeprom::Read(std::map<uint16_t, uint16_t>& registers, uint16_t reg) {
    if (reg == 0x5001 && Reloads != 0) {
        ++ReloadReads;
        const bool done = ReloadDoneAt != 0 && ReloadReads >= ReloadDoneAt;
        registers[0x5001] = static_cast<uint16_t>(ReloadFailBits | (done ? 1 : 0));
    }
    return EmuBrakCombinedDevice::Read(registers, reg);
}

uint16_t EmuBrakCortinaMdioPhy::Read45(uint32_t, uint32_t reg) {
    return BrakCombinedRead(Bus_, static_cast<uint16_t>(reg));
}

void EmuBrakCortinaMdioPhy::Write45(uint32_t, uint32_t reg, uint16_t value) {
    BrakCombinedWrite(Bus_, static_cast<uint16_t>(reg), value);
}

bool EmuBrakCortinaMdioPhy::Answers(uint32_t, uint32_t reg, bool write) const {
    return (write ? FailWrites : FailReads).count(static_cast<uint16_t>(reg)) == 0;
}

EmuBrakCortinaEeprom* BrakCortinaPhy(EmuBrakModel& function) {
    EmuBrakPhyBusState& bus = function.PhyBus;
    if (!bus.CombinedDevice) {
        const KOP_DEVICE_ID_ROW* row = KopFindDeviceIdRow(KOP_MAKER_VENDOR_ID, function.Adapter().DeviceId);
        if (row == nullptr || row->Module != 5 || (row->BrakRoles & KOP_BRAK_ROLE_CORTINA_PHY) == 0) return nullptr;
        bus.CombinedDevice = std::make_shared<EmuBrakCortinaEeprom>();
    }
    return dynamic_cast<EmuBrakCortinaEeprom*>(bus.CombinedDevice.get());
}

EmuBrakPhyDevice* BrakPortPhy(EmuBrakModel& function) {
    EmuBrakPhyBusState& bus = function.PhyBus;
    if (!bus.PortPhy) {
        const KOP_DEVICE_ID_ROW* row = KopFindDeviceIdRow(KOP_MAKER_VENDOR_ID, function.Adapter().DeviceId);
        if (row == nullptr || row->Module != 5) return nullptr;
        if (row->BrakRoles & KOP_BRAK_ROLE_SINTREL_PHY) {
            bus.PortPhy = std::make_shared<EmuBrakSintrelPhy>();
        } else if (row->BrakRoles & KOP_BRAK_ROLE_MDIO_CLAUSE22) {
            bus.PortPhy = std::make_shared<EmuBrakClause22Phy>();
        } else if (row->BrakRoles & KOP_BRAK_ROLE_AQUANTIA_PHY) {
            bus.PortPhy = std::make_shared<EmuBrakAquantiaPhy>();
        } else if (row->BrakRoles & KOP_BRAK_ROLE_BROADCOM_PHY) {
            bus.PortPhy = std::make_shared<EmuBrakBcmPhy>();
        } else if (row->BrakRoles & KOP_BRAK_ROLE_CORTINA_PHY) {
            BrakCortinaPhy(function);
            bus.PortPhy = std::make_shared<EmuBrakCortinaMdioPhy>(bus);
        } else {
            return nullptr;
        }
        function.Adapter().Mdio.Plug(0, BrakMdioPortAddress(function), bus.PortPhy);
    }
    return bus.PortPhy.get();
}

}  // namespace emu
