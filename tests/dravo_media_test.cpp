// The 10G module's media slots through the module open: the media type, the class of the plugged
// module and the supported physical layers by the module in the cage, and the overheating checks
// through the registers and through the external PHY.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "../adapters/module3/dravo_i.h"
#include "../adapters/module3/dravo_i_media.h"
#include "devices/dravo/dravomodel.h"
#include "devices/dravo/dravophy.h"
#include "kop.h"
#include "support/dravomodule.h"

namespace dravo_media_test {

namespace {

constexpr uint16_t kTovikCopper = 0x3040, kNeritSfp = 0x3027;

class DravoMediaTest : public DravoModuleTest {};

}  // namespace

TEST_F(DravoMediaTest, ModuleInTheCage_ClassAndPhysicalLayers) {
    const struct {
        const char* Module;
        uint32_t Class;
        uint64_t Layers;
    } cases[] = {{"none", 2, 0},
                 {"sfp_sr", 1, 0x40},
                 {"sfp_1g_sx", 1, uint64_t{1} << 31}};  // 1000BASE-SX moves to bit 31
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Module);
        ASSERT_EQ(OpenModule({.Device = kNeritSfp, .Keys = std::string("module=") + c.Module}), KOP_SUCCESS);
        EXPECT_EQ(KopGetSfpType(Handle), c.Class);
        uint64_t layers = ~uint64_t{0};
        ASSERT_EQ(KopGetSupportedPhysicalLayerType(Handle, &layers), KOP_SUCCESS);
        EXPECT_EQ(layers, c.Layers);
        CloseModule();
    }
}

TEST_F(DravoMediaTest, ModuleTypes_MapToClasses) {
    ASSERT_EQ(OpenModule({}), KOP_SUCCESS);
    const struct {
        uint32_t Type;
        uint32_t Class;
    } cases[] = {{0, 0}, {1, 1}, {3, 0}, {5, 1}, {7, 0}, {10, 0}, {11, 1}, {16, 1}, {17, 3}, {0xFFFE, 2}};
    for (const auto& c : cases) {
        State()->hw.phy.sfp_type = c.Type;
        EXPECT_EQ(KopGetSfpType(Handle), c.Class) << c.Type;
    }
}

TEST_F(DravoMediaTest, MediaType_ByPortWithItsLine) {
    const struct {
        uint16_t Device;
        uint32_t Media;
        const char* Line;
    } cases[] = {{kNeritSfp, 1, "Media type is fiber.\n"}, {kTovikCopper, 0, "Media type is copper.\n"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Device);
        ASSERT_EQ(OpenModule({.Device = c.Device, .Keys = "module=sfp_sr", .DebugMask = KOP_DEBUG_GET_LINK}),
                  KOP_SUCCESS);
        EXPECT_EQ(KopGetMediaType(Handle), c.Media);
        EXPECT_NE(DebugLog().find(c.Line), std::string::npos);
        CloseModule();
    }
}

// Bit 20 of the status register counts only when bit 0 of the register at entry 7 of the generation's
// register-offset table is set.
TEST_F(DravoMediaTest, RegisterOverheating_NeedsBothBits) {
    ASSERT_EQ(OpenModule({.Device = kTovikCopper}), KOP_SUCCESS);
    const uint32_t gate = State()->hw.reg_map[7];
    const struct {
        uint32_t Gate;
        uint32_t Status;
        uint8_t Overheated;
    } cases[] = {{1, 1u << 20, 1}, {0, 1u << 20, 0}, {1, 0, 0}};
    for (const auto& c : cases) {
        Model().Poke(gate, c.Gate);
        Model().Poke(0x00008, (Model().Peek(0x00008) & ~(1u << 20)) | c.Status);
        uint8_t overheated = 9;
        ASSERT_EQ(KopCheckOverheating(Handle, &overheated), KOP_SUCCESS);
        EXPECT_EQ(overheated, c.Overheated) << c.Gate << " " << c.Status;
    }
}

// The external PHY's check, run on a port whose copper PHY answers on MDIO.
TEST_F(DravoMediaTest, ExternalPhyOverheating_Bit14Of30_0xCC00) {
    ASSERT_EQ(OpenModule({.Device = kTovikCopper}), KOP_SUCCESS);
    for (uint16_t value : {uint16_t{0x4000}, uint16_t{0xBFFF}}) {
        emu::DravoMdio(Model()).Phy->Registers[30u << 16 | 0xCC00] = value;
        uint8_t overheated = 9;
        ASSERT_EQ(_KopSarvoEmTCheckOverheating(Handle, &overheated), KOP_SUCCESS);
        EXPECT_EQ(overheated, value == 0x4000 ? 1 : 0);
    }
}

}  // namespace dravo_media_test
