/*
 * Passes one bus to the registration function of each device family in turn, from the test model
 * to the LPC bridge, and keeps nothing itself. The calls run in the order written, and a new
 * family needs both its header included and its own call here.
 */
#include "devices/emuadapters.h"

#include "devices/brak/brakmodel.h"
#include "devices/dravo/dravomodel.h"
#include "devices/halv/halvmodel.h"
#include "devices/halvx/halvxmodel.h"
#include "devices/korr/korrmodel.h"
#include "devices/pell/pellmodel.h"
#include "devices/sorn/sornmodel.h"
#include "devices/tamb/tambmodel.h"
#include "devices/test/testmodel.h"
#include "devices/tolm/tolmmodel.h"
#include "devices/vesk/veskmodel.h"
#include "emulpc.h"

namespace emu {

void RegisterDeviceModels(EmuPciBus& bus) {
    RegisterTestDeviceModel(bus);
    RegisterHalvDeviceModel(bus);
    RegisterBrakDeviceModel(bus);
    RegisterDravoDeviceModel(bus);
    RegisterTambDeviceModel(bus);
    RegisterSornDeviceModel(bus);
    RegisterTolmDeviceModel(bus);
    RegisterHalvxDeviceModel(bus);
    RegisterKorrDeviceModel(bus);
    RegisterVeskDeviceModel(bus);
    RegisterPellDeviceModel(bus);
    RegisterLpcBridgeModel(bus);
}

}  // namespace emu
