/*
 * Opens the function at revision 1, classifies its record and then installs the generic
 * operations, and lets a test plant configuration-space words directly in the emulated function.
 */
#include "support/dravohw.h"

#include "../../adapters/module3/dravo_api.h"
#include "../../adapters/module3/dravo_common.h"
#include "../../adapters/module3/dravo_phy.h"
#include "emupci.h"

void DravoHwTest::OpenHw(uint16_t device, const std::string& keys) {
    // A fatal assertion leaves only the function it stands in, so without this check Hw() would
    // dereference a null record.
    ASSERT_NO_FATAL_FAILURE(OpenDravo({.Keys = keys, .DeviceId = device, .Revision = 1}));
    dravo_hw& hw = Hw();
    ASSERT_EQ(dravo_set_mac_type(&hw), DRAVO_SUCCESS);
    ASSERT_EQ(dravo_init_phy_ops_generic(&hw), DRAVO_SUCCESS);
    ASSERT_EQ(dravo_init_ops_generic(&hw), DRAVO_SUCCESS);
    hw.mac.max_link_up_time = 90;
}

void DravoHwTest::SetConfigWord(uint32_t offset, uint16_t value) { emu::EmuPciBus::Poke(Model().Pci(), offset, 2, value); }
