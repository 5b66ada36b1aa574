/*
 * Picks the PHY model that fits a function's device id and connects it to MDIO at the port's
 * address. The choice rests on the role bits of the device row, and nothing is created without a
 * row whose Module is 5. BrakPortPhy and BrakCortinaPhy build their device on first use and keep
 * it in function.PhyBus, so later calls return the same object.
 */
#include "devices/brak/brakphydev.h"

#include "devices/brak/brakmodel.h"
#include "devices/emuphy_aq.h"
#include "devices/emuphy_bcm.h"
#include "kopdeviceids.h"

namespace emu {

EmuCortinaEeprom* BrakCortinaPhy(EmuBrakModel& function) {
    EmuBrakPhyBusState& bus = function.PhyBus;
    if (!bus.CombinedDevice) {
        const KOP_DEVICE_ID_ROW* row = KopFindDeviceIdRow(KOP_MAKER_VENDOR_ID, function.AdapterState().DeviceId);
        if (row == nullptr || row->Module != 5 || (row->BrakRoles & KOP_BRAK_ROLE_CORTINA_PHY) == 0) return nullptr;
        bus.CombinedDevice = std::make_shared<EmuCortinaEeprom>();
    }
    // Null when the bus already holds a combined device of another type, which is left in place.
    return dynamic_cast<EmuCortinaEeprom*>(bus.CombinedDevice.get());
}

EmuPhyDevice* BrakPortPhy(EmuBrakModel& function) {
    EmuBrakPhyBusState& bus = function.PhyBus;
    if (!bus.PortPhy) {
        const KOP_DEVICE_ID_ROW* row = KopFindDeviceIdRow(KOP_MAKER_VENDOR_ID, function.AdapterState().DeviceId);
        if (row == nullptr || row->Module != 5) return nullptr;
        // The first matching role wins, so the order matters for a row that carries several.
        if (row->BrakRoles & KOP_BRAK_ROLE_SINTREL_PHY) {
            bus.PortPhy = std::make_shared<EmuSintrelPhy>();
        } else if (row->BrakRoles & KOP_BRAK_ROLE_MDIO_CLAUSE22) {
            bus.PortPhy = std::make_shared<EmuClause22Phy>();
        } else if (row->BrakRoles & KOP_BRAK_ROLE_AQUANTIA_PHY) {
            auto phy = std::make_shared<EmuAquantiaPhy>();
            phy->CableTest = bus.Cable;
            bus.PortPhy = phy;
        } else if (row->BrakRoles & KOP_BRAK_ROLE_BROADCOM_PHY) {
            bus.PortPhy = std::make_shared<EmuBcmPhy>();
        } else if (row->BrakRoles & KOP_BRAK_ROLE_CORTINA_PHY) {
            // The combined device is created first, so the bus already holds it when the MDIO side
            // is built from that bus.
            BrakCortinaPhy(function);
            bus.PortPhy = std::make_shared<EmuCortinaMdioPhy>(bus);
        } else {
            return nullptr;
        }
        function.AdapterState().Mdio.Plug(0, BrakMdioPortAddress(function), bus.PortPhy);
    }
    return bus.PortPhy.get();
}

// BrakPortPhy has no branch for this role, so it finds the Dox PHY only after this has stored it
// in PortPhy.
void BrakDoxAttach(EmuBrakModel& function) {
    const KOP_DEVICE_ID_ROW* row = KopFindDeviceIdRow(KOP_MAKER_VENDOR_ID, function.AdapterState().DeviceId);
    if (row == nullptr || row->Module != 5 || (row->BrakRoles & KOP_BRAK_ROLE_DOX_PHY) == 0) return;
    auto phy = std::make_shared<EmuDoxPhy>();
    phy->AlarmFault = function.PhyBus.DoxAlarm;
    function.PhyBus.PortPhy = phy;
    function.AdapterState().Mdio.Plug(0, BrakMdioPortAddress(function), function.PhyBus.PortPhy);
}

void BrakSerialPhyAttach(EmuBrakModel& function) {
    const KOP_DEVICE_ID_ROW* row = KopFindDeviceIdRow(KOP_MAKER_VENDOR_ID, function.AdapterState().DeviceId);
    if (row == nullptr || row->Module != 5 || (row->BrakRoles & KOP_BRAK_ROLE_CORTINA_PHY) == 0) return;
    function.PhyBus.CombinedAddress = 0xBE;
    function.PhyBus.CombinedRegisters[0] = 0x03E5;
}

EmuDoxPhy* BrakDoxPhy(EmuBrakModel& function) {
    // Gives null before BrakDoxAttach has run and when the port carries another model.
    return dynamic_cast<EmuDoxPhy*>(function.PhyBus.PortPhy.get());
}

}  // namespace emu
