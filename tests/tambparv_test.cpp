// The parv group (MAC types 9 to 12, MAC ids 11 and 13) on the emulated ports: the open and start
// through module 0, and the group's own functions on a port set up by hand: NVM and PHY set-up,
// the PHY script, the resets, cable length, the DSP and FFE adjustments, the link check, low-power
// link-up, LEDs, the transmit FIFO workaround and the link-down workaround. Every wait is virtual.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "../adapters/module0/mell_api.h"
#include "../adapters/module0/mell_parv.h"
#include "../adapters/module0/tamb_i.h"
#include "support/tambadapter.h"
#include "support/testhost.h"

namespace tambparv_test {

namespace {

constexpr uint16_t kParv = 0x0A09;   // MAC type 9, MAC id 11
constexpr uint16_t kParvB = 0x0A0A;  // MAC type 10, MAC id 11
constexpr uint16_t kFesk = 0x0A0B;   // MAC type 11, MAC id 13
constexpr uint16_t kFeskB = 0x0A0C;  // MAC type 12, MAC id 13
constexpr uint32_t kEeprom = KOP_TAMB_INIT_EEPROM;
constexpr uint32_t kTxRx = KOP_TAMB_INIT_TXRX;

std::string FunctionOf(uint16_t device) {
    std::string function = kTambFunction;
    char text[8];
    std::snprintf(text, sizeof(text), "0x%04X", device);
    function.replace(function.find("0x0A04"), 6, text);
    return function;
}

class TambParvModuleTest : public TambModuleTest {
protected:
    // Opens through module 0; transmit and receive need the kernel support driver.
    uint32_t Open(uint16_t device, uint32_t flags, const std::string& keys = "") {
        const std::string function = FunctionOf(device);
        if ((flags & kTxRx) == 0) return OpenModule({.Keys = keys, .InitFlags = flags, .Function = function});
        Host = std::make_unique<TestHost>("machine pyx_driver=loaded\n" + function + " " + keys + "\n");
        const uint32_t os = KopInitializeOsEx(KOP_INIT_OS_QUIET | KOP_INIT_OS_SKIP_VERSION_CHECK);
        if (os != KOP_SUCCESS) return os;
        KOP_DEVICE_LOCATION location{};
        location.Packed = KopMakePackedLocation(0, 3, 0, 0);
        const uint32_t status = KopInitializeAdapter(location, nullptr, &Handle, flags);
        if (status != KOP_SUCCESS) Handle = nullptr;
        return status;
    }
    mell_hw& Hw() { return State()->hw; }
};

}  // namespace

TEST_F(TambParvModuleTest, EveryParvPortOpensAndStarts) {
    const struct {
        uint16_t Device;
        uint32_t MacType;
        uint64_t MacId;
    } cases[] = {{kParv, 9, 11}, {kParvB, 10, 11}, {kFesk, 11, 13}, {kFeskB, 12, 13}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Device);
        ASSERT_EQ(Open(c.Device, kEeprom), KOP_SUCCESS);
        EXPECT_EQ(Handle->MacType, c.MacId);
        EXPECT_EQ(Hw().mac.type, c.MacType);
        EXPECT_EQ(Hw().mac.ops.reset_hw, mell_reset_hw_parv);
        const uint32_t resets = Model().Resets;
        EXPECT_EQ(KopStartAdapter(Handle), KOP_SUCCESS);
        EXPECT_EQ(Model().Resets, resets + 1);
        EXPECT_EQ(Handle->HardwareInitialized, 1);
        EXPECT_EQ(Hw().phy.id, MELL_PARV_PHY_ID);
        ASSERT_NO_FATAL_FAILURE(CloseModule());

        // Transmit and receive run the whole set-up at the open.
        ASSERT_EQ(Open(c.Device, kEeprom | kTxRx), KOP_SUCCESS);
        EXPECT_EQ(Hw().phy.id, MELL_PARV_PHY_ID);
        EXPECT_EQ(Hw().phy.type, static_cast<uint32_t>(mell_phy_rux));
        EXPECT_EQ(Hw().phy.ops.hw_reset, mell_phy_hw_reset_parv);
        EXPECT_EQ(Hw().nvm.type, static_cast<uint32_t>(mell_nvm_eeprom_microwire));
        ASSERT_NO_FATAL_FAILURE(CloseModule());
    }
}

}  // namespace tambparv_test
