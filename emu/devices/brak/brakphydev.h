// The PHY models the emulated 40G ports carry (the kit's models in emuphy.h, emuphy_aq.h,
// emuphy_bcm.h and emuphy_dox.h), chosen by the device's group in the device-ID table and plugged
// at the port's PHY address (brakmdio.h). A model plugged there also answers the firmware's
// PHY-register commands (0x0628, 0x0629 with selector 1) of the functions on that port.
#pragma once

#include "devices/brak/brakmdio.h"
#include "devices/brak/brakphybus.h"
#include "devices/emuphy.h"
#include "devices/emuphy_dox.h"

namespace emu {

class EmuBrakModel;

// The PHY model a function's port has by its device group (the Sintrel devices, the clause-22
// device, the Aquantia-family devices, the Bcm devices, the Cortina device), plugged at the port's PHY address the first
// time it is asked for; null for other devices.
EmuPhyDevice* BrakPortPhy(EmuBrakModel& function);
// The Cortina EEPROM controller behind the function's combined-protocol slave, attached the first
// time it is asked for (null on devices other than the Cortina device).
EmuCortinaEeprom* BrakCortinaPhy(EmuBrakModel& function);

// Plugs a Dox PHY at the port's PHY address when the function is one of the Dox devices (from the
// port's attach); the model is the function's port PHY (EmuBrakPhyBusState::PortPhy).
void BrakDoxAttach(EmuBrakModel& function);
// Places the external serial PHY (the Cortina part, device 0xBE on the I2C lines, register 0 its
// identifier 0x03E5) behind the combined-protocol slave when the function is the Cortina device
// (from the port's attach); on other devices the slave is a plain register file nobody looks for.
void BrakSerialPhyAttach(EmuBrakModel& function);
// The function's Dox PHY; null on other devices.
EmuDoxPhy* BrakDoxPhy(EmuBrakModel& function);

}  // namespace emu
