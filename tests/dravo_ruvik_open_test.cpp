// The newest 10G generation (Ruvik) opened and released through adapter module 3 on the emulated
// adapter: the command path the open flags choose, the firmware's API version check, the recovery
// state, the capabilities, the raw firmware command, and what the firmware holds for this program
// after a release or a failed open (the tools-path claim, the NVM resource).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "../adapters/module3/dravo_i.h"
#include "../adapters/module3/dravo_i_ruvik.h"
#include "devices/dravo/dravomodel.h"
#include "devices/dravo/dravoruvik.h"
#include "kop.h"
#include "support/dravomodule.h"

namespace dravo_ruvik_open_test {

namespace {

constexpr uint16_t kRuvikDevice = 0x30A0;
constexpr uint32_t kTools = KOP_INIT_EEPROM | KOP_INIT_FLASH;
constexpr uint32_t kDirectKept = kTools | KOP_INIT_FIRMWARE_COMMANDS;

class RuvikOpenTest : public DravoModuleTest {
protected:
    uint32_t OpenRuvik(uint32_t flags, const std::string& keys = "", uint32_t debug_mask = 0) {
        return OpenModule({.Device = kRuvikDevice, .Keys = keys, .InitFlags = flags, .DebugMask = debug_mask});
    }
    emu::EmuDravoRuvik& Ruvik() { return *Model().Ruvik; }
    uint32_t Register(uint32_t offset) { return Model().ReadDword(offset); }
};

TEST_F(RuvikOpenTest, Opens_ByFlags) {
    const struct {
        const char* Name;
        uint32_t Flags;
        bool Tools;
    } cases[] = {{"EEPROM and flash: the tools set", kTools, true},
                 {"direct set kept", kDirectKept, false},
                 {"plain open", 0, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_EQ(OpenRuvik(c.Flags), KOP_SUCCESS);
        EXPECT_EQ(State()->hw.use_tools_aci, c.Tools);
        EXPECT_EQ(Ruvik().Commands[emu::EmuDravoRuvik::kTools] != 0, c.Tools);
        EXPECT_EQ(Ruvik().Commands[emu::EmuDravoRuvik::kDirect] != 0, !c.Tools);
        CloseModule();
    }
}

}  // namespace

}  // namespace dravo_ruvik_open_test
