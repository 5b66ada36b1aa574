// The Cortina PHY of the embedded Sarvo variants' SFP designs, opened through module 3: the device
// core's external-PHY EEPROM routines find it (over combined I2C at the retimer's address on
// SarvoEM_x, over MDIO at the external PHY's address on SarvoEM_a), write an image into its EEPROM
// and read bytes back, under the adapter's flash ownership.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "devices/dravo/dravomodel.h"
#include "devices/dravo/dravophy.h"
#include "devices/dravo/dravosarvoem.h"
#include "devices/dravo/dravostate.h"
#include "devices/dravo/dravosync.h"
#include "devices/emuphy.h"
#include "kop.h"
#include "kopdeviceids.h"
#include "kopdispatch.h"
#include "kopflashdisp.h"
#include "support/dravomodule.h"

namespace dravo_sarvoem_cortina_test {

namespace {

constexpr uint32_t kEepromBit = 0;  // SW_FW_SYNC bit 0: the adapter's flash ownership

struct Design {
    const char* Name;
    uint16_t Device;
    uint32_t PhyAddress;  // where the detection finds the Cortina
};
const Design kDesigns[] = {
    {"SarvoEM_x over I2C", KOP_DRAVO_DEVICE_X_SFP, 0xBE},
    {"SarvoEM_a over MDIO", KOP_DRAVO_DEVICE_A_SFP, 31},
};

class DravoSarvoEmCortinaTest : public DravoModuleTest {
protected:
    void OpenDesign(const Design& design) {
        CloseModule();
        ModuleOpen open;
        open.Device = design.Device;
        ASSERT_EQ(OpenModule(open), KOP_SUCCESS);
        if (design.Device == KOP_DRAVO_DEVICE_X_SFP) {
            ASSERT_NE(emu::DravoSarvoEm(Model()), nullptr);
            Eeprom = emu::DravoSarvoEm(Model())->Cortina.get();
        } else {
            auto* phy = dynamic_cast<emu::EmuDravoSfpExtPhy*>(emu::DravoMdio(Model()).SfpExtPhy.get());
            ASSERT_NE(phy, nullptr);
            Eeprom = phy->Cortina.get();
        }
        ASSERT_NE(Eeprom, nullptr);
    }
    uint32_t OwnershipReleases() { return Model().Adapter().Sync.SyncReleases[kEepromBit]; }

    emu::EmuCortinaEeprom* Eeprom = nullptr;
};

}  // namespace

TEST_F(DravoSarvoEmCortinaTest, DetectWriteImageAndReadBack_UnderTheAdaptersFlashOwnership) {
    for (const Design& design : kDesigns) {
        SCOPED_TRACE(design.Name);
        ASSERT_NO_FATAL_FAILURE(OpenDesign(design));
        KOP_PHY_EEPROM_INFO info{};
        ASSERT_EQ(KopDetectPhyEeprom(Handle, &info), KOP_SUCCESS);
        EXPECT_EQ(info.Detected, 1);
        EXPECT_EQ(info.PhyAddress, design.PhyAddress);

        std::vector<uint8_t> image = {0x5A, 0x01, 0x02, 0x03, 0xC4, 0x05, 0x06, 0x77};
        const uint32_t releases = OwnershipReleases();
        ASSERT_EQ(KopWritePhyEepromImage(Handle, image.data(), static_cast<uint32_t>(image.size()), 0, nullptr),
                  KOP_SUCCESS);
        EXPECT_EQ(std::vector<uint8_t>(Eeprom->Eeprom.begin(), Eeprom->Eeprom.begin() + 8), image);
        EXPECT_EQ(Eeprom->Eeprom[8], 0xFF);
        EXPECT_EQ(Eeprom->Reloads, 1u);  // the PHY reloaded from the new image
        // The write ran under the adapter's flash ownership and gave it back.
        EXPECT_GE(OwnershipReleases(), releases + 1);
        EXPECT_EQ(Model().Adapter().SwFwSync & (1u << kEepromBit), 0u);
        EXPECT_EQ(Handle->ExternalPhyNvm.PhyNvmOwned, 0);

        uint8_t value = 0;
        ASSERT_EQ(KopReadPhyEeprom8(Handle, 4, &value), KOP_SUCCESS);
        EXPECT_EQ(value, 0xC4);
        EXPECT_EQ(Model().Adapter().SwFwSync & (1u << kEepromBit), 0u);
    }
}

}  // namespace dravo_sarvoem_cortina_test
