// Module identification of the 10G fibre ports against the emulated cage: the module type by LAN
// port, the PHY type by vendor OUI, the support check (device capabilities, untested modules
// allowed), the physical layers the module offers, an empty cage and a module that stops answering.
// The Tovik function carries the cage; its media type comes from the record's slot, which the fibre
// generations fill with their own and the test sets to the cage's kind.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "../adapters/module3/dravo_api.h"
#include "../adapters/module3/dravo_common.h"
#include "../adapters/module3/dravo_common_i2c.h"
#include "../adapters/module3/dravo_common_sfp.h"
#include "../adapters/module3/dravo_phy.h"
#include "devices/dravo/dravoi2c.h"
#include "devices/dravo/dravostate.h"
#include "support/dravoadapter.h"

namespace dravo_sfp_test {

namespace {

constexpr uint16_t kOlvanSr = 0x3010;
constexpr uint32_t kUnknownOui = 0x123456;

uint32_t FibreMedia(dravo_hw*) { return DRAVO_MEDIA_FIBER; }
uint32_t QsfpMedia(dravo_hw*) { return DRAVO_MEDIA_FIBER_QSFP; }

class DravoSfpTest : public DravoAdapterTest {
protected:
    // Opens the function with the cage's keys and fills the record as its generation does; the
    // media slot answers `media` (0: the generation's own).
    void Open(const std::string& keys, uint32_t media, uint16_t caps, uint16_t device = kDravoTovikDeviceId) {
        CloseDravo();
        OpenDravo({.Keys = keys, .DeviceId = device});
        // Where the generation's initialiser is not built yet, the record gets the generic PHY and
        // MAC operations it starts from (the I2C and its semaphore among them).
        if (dravo_init_shared_code(&Hw()) != DRAVO_SUCCESS) {
            static_cast<void>(dravo_init_phy_ops_generic(&Hw()));
            static_cast<void>(dravo_init_ops_generic(&Hw()));
        }
        // olvan reads its module through the nl PHY's bridge (tested with the olvan link); the
        // classification here reads the cage's lines.
        if (Hw().mac.type == dravo_mac_olvan) {
            Hw().phy.ops.read_i2c_eeprom = dravo_read_i2c_eeprom_generic;
            Hw().phy.ops.read_i2c_sff8472 = dravo_read_i2c_sff8472_generic;
        }
        Adapter().SetWord(DRAVO_DEVICE_CAPS, caps);
        if (media == DRAVO_MEDIA_FIBER) Hw().mac.ops.get_media_type = FibreMedia;
        if (media == DRAVO_MEDIA_FIBER_QSFP) Hw().mac.ops.get_media_type = QsfpMedia;
    }
    emu::EmuDravoI2c& Cage() { return emu::DravoI2c(Model()); }
};

std::string ModuleKeys(const char* kind, uint32_t oui, bool port1) {
    std::string keys = std::string("module=") + kind;
    if (oui != 0) {
        char text[32];
        std::snprintf(text, sizeof(text), " module_oui=0x%06X", oui);
        keys += text;
    }
    if (port1) keys += " lan_swap=1";
    return keys;
}

}  // namespace

// The classification table: what each module leaves in the record, the status and the physical
// layers, by generation, LAN port, vendor, device capabilities and the user's permission.
TEST_F(DravoSfpTest, IdentifyModule_ClassifiesEachKindOfModule) {
    constexpr uint32_t kSfp = DRAVO_MEDIA_FIBER, kQsfp = DRAVO_MEDIA_FIBER_QSFP;
    constexpr uint32_t kMaker = 0;  // the cage's default OUI is the maker's
    struct Case {
        const char* kind;
        uint32_t oui;
        bool port1;
        uint32_t media;
        uint16_t caps;
        bool allow;
        uint16_t device;
        int32_t status;
        uint32_t sfp_type;
        uint32_t phy_type;
        uint32_t layers;
    } cases[] = {
        // SFP+ optics: the type by LAN port, the maker's own accepted without the capability.
        {"sfp_sr", kMaker, false, kSfp, 0, false, kDravoTovikDeviceId, 0, dravo_sfp_sr_lr_0, dravo_phy_sfp_corvant,
         DRAVO_PHYSICAL_LAYER_10GBASE_SR},
        {"sfp_sr", kMaker, true, kSfp, 0, false, kDravoTovikDeviceId, 0, dravo_sfp_sr_lr_1, dravo_phy_sfp_corvant,
         DRAVO_PHYSICAL_LAYER_10GBASE_SR},
        // Another vendor's optics: refused (the module type kept), unless the device capabilities or
        // the user allow it.
        {"sfp_lr", 0x00176A, false, kSfp, 0, false, kDravoTovikDeviceId, DRAVO_ERR_SFP_NOT_SUPPORTED,
         dravo_sfp_sr_lr_0, dravo_phy_sfp_unsupported, 0},
        {"sfp_lr", 0x00176A, false, kSfp, DRAVO_DEVICE_CAPS_ALLOW_ANY_SFP, false, kDravoTovikDeviceId, 0,
         dravo_sfp_sr_lr_0, dravo_phy_sfp_vendor_b, DRAVO_PHYSICAL_LAYER_10GBASE_LR},
        {"sfp_lr", kUnknownOui, true, kSfp, 0, true, kDravoTovikDeviceId, 0, dravo_sfp_sr_lr_1, dravo_phy_sfp_unknown,
         DRAVO_PHYSICAL_LAYER_10GBASE_LR},
        // OUI A on a module that is not a passive cable keeps the PHY type the record had (none).
        {"sfp_sr", 0x004076, false, kSfp, DRAVO_DEVICE_CAPS_ALLOW_ANY_SFP, false, kDravoTovikDeviceId, 0,
         dravo_sfp_sr_lr_0, dravo_phy_unknown, 0},
        // Direct-attach cables are accepted without asking the device capabilities.
        {"sfp_da_passive", kUnknownOui, false, kSfp, 0, false, kDravoTovikDeviceId, 0, dravo_sfp_da_passive_0,
         dravo_phy_sfp_passive_unknown, DRAVO_PHYSICAL_LAYER_SFP_PLUS_CU},
        {"sfp_da_passive", 0x004076, true, kSfp, 0, false, kDravoTovikDeviceId, 0, dravo_sfp_da_passive_1,
         dravo_phy_sfp_passive_vendor_a, DRAVO_PHYSICAL_LAYER_SFP_PLUS_CU},
        {"sfp_da_active", 0x009065, false, kSfp, 0, false, kDravoTovikDeviceId, 0, dravo_sfp_da_active_0,
         dravo_phy_sfp_vendor_c_active, DRAVO_PHYSICAL_LAYER_SFP_ACTIVE_DA},
        {"sfp_da_active", kUnknownOui, true, kSfp, 0, false, kDravoTovikDeviceId, 0, dravo_sfp_da_active_1,
         dravo_phy_sfp_active_unknown, DRAVO_PHYSICAL_LAYER_SFP_ACTIVE_DA},
        // 1G modules and 10GBASE-ER are accepted by their module type.
        {"sfp_1g_t", 0x009065, false, kSfp, 0, false, kDravoTovikDeviceId, 0, dravo_sfp_1g_t_0, dravo_phy_sfp_vendor_c,
         DRAVO_PHYSICAL_LAYER_1000BASE_T},
        {"sfp_1g_sx", kUnknownOui, true, kSfp, 0, false, kDravoTovikDeviceId, 0, dravo_sfp_1g_sx_1,
         dravo_phy_sfp_unknown, DRAVO_PHYSICAL_LAYER_1000BASE_SX},
        {"sfp_1g_lx", kUnknownOui, false, kSfp, 0, false, kDravoTovikDeviceId, 0, dravo_sfp_1g_lx_0,
         dravo_phy_sfp_unknown, 0},
        {"sfp_er", kUnknownOui, true, kSfp, 0, false, kDravoTovikDeviceId, 0, dravo_sfp_er_1, dravo_phy_sfp_unknown, 0},
        // An SFP with no compliance bits is not classified and refused.
        {"sfp_other", kUnknownOui, false, kSfp, 0, false, kDravoTovikDeviceId, DRAVO_ERR_SFP_NOT_SUPPORTED,
         dravo_sfp_unknown, dravo_phy_sfp_unsupported, 0},
        // MAC type 1: three module types of its own, every module accepted.
        {"sfp_da_passive", kUnknownOui, false, kSfp, 0, false, kOlvanSr, 0, dravo_sfp_da_passive,
         dravo_phy_sfp_passive_unknown, DRAVO_PHYSICAL_LAYER_SFP_PLUS_CU},
        {"sfp_sr", kUnknownOui, false, kSfp, 0, false, kOlvanSr, 0, dravo_sfp_sr, dravo_phy_sfp_unknown,
         DRAVO_PHYSICAL_LAYER_10GBASE_SR},
        {"sfp_lr", kUnknownOui, false, kSfp, 0, false, kOlvanSr, 0, dravo_sfp_lr, dravo_phy_sfp_unknown,
         DRAVO_PHYSICAL_LAYER_10GBASE_LR},
        {"sfp_1g_t", kUnknownOui, false, kSfp, 0, false, kOlvanSr, 0, dravo_sfp_unknown, dravo_phy_sfp_unknown,
         DRAVO_PHYSICAL_LAYER_1000BASE_T},
        // QSFP+: cables need no vendor check, optics do.
        {"qsfp_cr4", kUnknownOui, false, kQsfp, 0, false, kDravoTovikDeviceId, 0, dravo_sfp_da_passive_0,
         dravo_phy_qsfp_passive_unknown, DRAVO_PHYSICAL_LAYER_SFP_PLUS_CU},
        {"qsfp_active", kUnknownOui, true, kQsfp, 0, false, kDravoTovikDeviceId, 0, dravo_sfp_da_active_1,
         dravo_phy_qsfp_active_unknown, DRAVO_PHYSICAL_LAYER_SFP_ACTIVE_DA},
        {"qsfp_active_old", kUnknownOui, false, kQsfp, 0, false, kDravoTovikDeviceId, 0, dravo_sfp_da_active_0,
         dravo_phy_qsfp_active_unknown, DRAVO_PHYSICAL_LAYER_SFP_ACTIVE_DA},
        {"qsfp_active_old_dfb", kUnknownOui, false, kQsfp, 0, false, kDravoTovikDeviceId, DRAVO_ERR_SFP_NOT_SUPPORTED,
         dravo_sfp_unknown, dravo_phy_sfp_unsupported, 0},
        {"qsfp_sr", kMaker, false, kQsfp, 0, false, kDravoTovikDeviceId, 0, dravo_sfp_sr_lr_0, dravo_phy_qsfp_corvant,
         DRAVO_PHYSICAL_LAYER_10GBASE_SR},
        {"qsfp_sr", kUnknownOui, true, kQsfp, DRAVO_DEVICE_CAPS_ALLOW_ANY_SFP, false, kDravoTovikDeviceId, 0,
         dravo_sfp_sr_lr_1, dravo_phy_qsfp_unknown, DRAVO_PHYSICAL_LAYER_10GBASE_SR},
        {"qsfp_lr", kUnknownOui, false, kQsfp, 0, false, kDravoTovikDeviceId, DRAVO_ERR_SFP_NOT_SUPPORTED,
         dravo_sfp_sr_lr_0, dravo_phy_sfp_unsupported, 0},
        {"qsfp_lr", kUnknownOui, false, kQsfp, 0, true, kDravoTovikDeviceId, 0, dravo_sfp_sr_lr_0,
         dravo_phy_qsfp_unknown, DRAVO_PHYSICAL_LAYER_10GBASE_LR},
        // The wrong kind of module for the cage.
        {"sfp_sr", kMaker, false, kQsfp, 0, false, kDravoTovikDeviceId, DRAVO_ERR_SFP_NOT_SUPPORTED, dravo_sfp_unknown,
         dravo_phy_sfp_unsupported, 0},
        {"qsfp_sr", kMaker, false, kSfp, 0, false, kDravoTovikDeviceId, DRAVO_ERR_SFP_NOT_SUPPORTED, dravo_sfp_unknown,
         dravo_phy_sfp_unsupported, 0},
        // Empty cages, and a copper port.
        {"none", kMaker, false, kSfp, 0, false, kDravoTovikDeviceId, DRAVO_ERR_SFP_NOT_PRESENT, dravo_sfp_not_present,
         dravo_phy_unknown, 0},
        {"none", kMaker, false, kQsfp, 0, false, kDravoTovikDeviceId, DRAVO_ERR_SFP_NOT_PRESENT, dravo_sfp_not_present,
         dravo_phy_unknown, 0},
        {"sfp_sr", kMaker, false, 0, 0, false, kDravoTovikDeviceId, DRAVO_ERR_SFP_NOT_PRESENT, dravo_sfp_not_present,
         dravo_phy_unknown, 0},
    };
    for (const Case& c : cases) {
        const std::string keys = ModuleKeys(c.kind, c.oui, c.port1);
        SCOPED_TRACE(keys + " media " + std::to_string(c.media) + " caps " + std::to_string(c.caps) +
                     (c.allow ? " allowed" : "") + " device " + std::to_string(c.device));
        Open(keys, c.media, c.caps, c.device);
        Hw().allow_unsupported_sfp = c.allow;
        EXPECT_EQ(dravo_identify_module_generic(&Hw()), c.status);
        EXPECT_EQ(Hw().phy.sfp_type, c.sfp_type);
        EXPECT_EQ(Hw().phy.type, c.phy_type);
        EXPECT_EQ(dravo_get_supported_phy_sfp_layer_generic(&Hw()), c.layers);
    }
}

// Dual-rate optics make the port a multispeed fibre port; single-rate ones do not.
TEST_F(DravoSfpTest, IdentifyModule_DualRateOpticsAreMultispeed) {
    const struct {
        const char* kind;
        bool multispeed;
    } cases[] = {
        {"sfp_sr_sx", true}, {"sfp_lr_lx", true}, {"sfp_sr", false}, {"sfp_1g_sx", false}, {"sfp_lr", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        Open(std::string("module=") + c.kind, DRAVO_MEDIA_FIBER, 0);
        EXPECT_EQ(dravo_identify_module_generic(&Hw()), DRAVO_SUCCESS);
        EXPECT_EQ(Hw().phy.multispeed_fiber, c.multispeed);
    }
}

// The link code is told to set the module up again only when the module type changes.
TEST_F(DravoSfpTest, IdentifyModule_ChangeOfModuleAsksForSetUp) {
    Open("module=sfp_sr", DRAVO_MEDIA_FIBER, 0);
    ASSERT_EQ(dravo_identify_module_generic(&Hw()), DRAVO_SUCCESS);
    EXPECT_TRUE(Hw().phy.sfp_setup_needed);

    Hw().phy.sfp_setup_needed = false;
    ASSERT_EQ(dravo_identify_module_generic(&Hw()), DRAVO_SUCCESS);
    EXPECT_FALSE(Hw().phy.sfp_setup_needed);

    // A 1000BASE-T module takes the SR module's place.
    Cage().Identification->Bytes[DRAVO_SFF_10GBE_COMP_CODES] = 0;
    Cage().Identification->Bytes[DRAVO_SFF_1GBE_COMP_CODES] = DRAVO_SFF_1GBASET_CAPABLE;
    ASSERT_EQ(dravo_identify_module_generic(&Hw()), DRAVO_SUCCESS);
    EXPECT_EQ(Hw().phy.sfp_type, dravo_sfp_1g_t_0);
    EXPECT_TRUE(Hw().phy.sfp_setup_needed);
}

// A module that stops answering after its identifier reads as an empty cage; the nl PHY keeps its
// type through that and through a successful identification.
TEST_F(DravoSfpTest, IdentifyModule_ModuleThatStopsAnsweringIsNotPresent) {
    // Each byte read is three bytes from the master (address, offset, address for reading): the
    // identifier's read passes, every later byte goes unacknowledged.
    for (const uint32_t phy_before : {dravo_phy_unknown, dravo_phy_nl}) {
        SCOPED_TRACE(phy_before);
        Open("module=sfp_sr i2c_noack=noack@3", DRAVO_MEDIA_FIBER, 0);
        Hw().phy.type = phy_before;
        EXPECT_EQ(dravo_identify_module_generic(&Hw()), DRAVO_ERR_SFP_NOT_PRESENT);
        EXPECT_EQ(Hw().phy.sfp_type, dravo_sfp_not_present);
        EXPECT_EQ(Hw().phy.type, phy_before);
        EXPECT_EQ(Hw().phy.id, 0u);
        EXPECT_EQ(dravo_get_supported_phy_sfp_layer_generic(&Hw()), 0u);
    }
    Open("module=sfp_sr", DRAVO_MEDIA_FIBER, DRAVO_DEVICE_CAPS_ALLOW_ANY_SFP);
    Hw().phy.type = dravo_phy_nl;
    EXPECT_EQ(dravo_identify_module_generic(&Hw()), DRAVO_SUCCESS);
    EXPECT_EQ(Hw().phy.sfp_type, dravo_sfp_sr_lr_0);
    EXPECT_EQ(Hw().phy.type, dravo_phy_nl);
}

// The generic PHY operations make the module identification the default of identify_sfp.
TEST_F(DravoSfpTest, GenericPhyOperations_IdentifyModulesByDefault) {
    Open("module=sfp_da_passive", DRAVO_MEDIA_FIBER, 0);
    EXPECT_EQ(Hw().phy.ops.identify_sfp, dravo_identify_module_generic);
    EXPECT_EQ(Hw().phy.sfp_type, dravo_sfp_unknown);
}

}  // namespace dravo_sfp_test
