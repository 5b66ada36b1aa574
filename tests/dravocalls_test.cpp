// The 10G family's public calls after a plain open, by device kind: the overheating check and the
// manageability veto on PHY resets answer from the hardware where the family gives them, and Not
// Implemented (or false) where it does not.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "kop.h"
#include "support/dravomodule.h"

namespace dravocalls_test {

namespace {

constexpr uint32_t kPhyResetCheck = 0x10;  // the open asks for the manageability veto check
constexpr uint8_t kNoAnswer = 9;

class DravoCallsTest : public DravoModuleTest {};

}  // namespace

TEST_F(DravoCallsTest, OverheatingAndPhyResetVeto_ByDeviceKind) {
    const struct {
        const char* Name;
        uint16_t Device;
        const char* HotKeys;  // keys that make the adapter hot; null: the family gives no overheating check
        bool VetoHonoured;    // the manageability veto blocks PHY resets
    } cases[] = {
        {"olvan", 0x3010, nullptr, false},
        {"nerit", 0x3027, nullptr, true},
        {"Tovik copper", 0x3040, "overtemp=1 fwsm=1", true},
        {"Sarvo", 0x3062, "overtemp=1 fwsm=1", true},
        {"SarvoEM_x KR", 0x3070, nullptr, true},
        {"SarvoEM_a 1G copper", 0x3089, "fw_phy_overtemp=1", true},
        {"SarvoEM_a 1G copper B", 0x308A, "fw_phy_overtemp=1", true},
    };
    for (const auto& c : cases) {
        for (const bool hot : {false, true}) {
            SCOPED_TRACE(std::string(c.Name) + (hot ? " hot" : " cool"));
            const std::string keys = std::string("mng_veto=1 ") + (hot && c.HotKeys != nullptr ? c.HotKeys : "");
            ASSERT_EQ(OpenModule({.Device = c.Device, .Keys = keys, .InitFlags = KOP_INIT_EEPROM | kPhyResetCheck}),
                      KOP_SUCCESS);
            EXPECT_EQ(KopCheckIfPhyResetIsBlocked(Handle), c.VetoHonoured);
            uint8_t overheated = kNoAnswer;
            if (c.HotKeys == nullptr) {
                EXPECT_EQ(KopCheckOverheating(Handle, &overheated), KOP_NOT_IMPLEMENTED);
            } else {
                EXPECT_EQ(KopCheckOverheating(Handle, &overheated), KOP_SUCCESS);
                EXPECT_EQ(overheated, hot ? 1 : 0);
            }
            CloseModule();
        }
    }
}

}  // namespace dravocalls_test
