// The emulated gigabit adapter's brindo side (emu/devices/tamb/tambbrindo.h, tambsync.h): SW_FW_SYNC
// with firmware-held resources, the CSR window in configuration space, the PF end of the VF
// mailbox, the I2C parameters register's lines and the EEPROM size code. Registers are reached as
// software reaches them.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "devices/tamb/tambmodel.h"
#include "emupci.h"
#include "support/testhost.h"

namespace emutambbrindo_test {

using namespace emu;

namespace {

constexpr uint32_t kSync = 0x5B5C, kI2cParams = 0x102C, kEecd = 0x0010;
constexpr uint32_t kMbxControl = 0x0C00, kMbxCause = 0x0C80, kMbxMemory = 0x0800;

std::string BrindoMachine(const char* device, const std::string& keys) {
    return std::string("function 0:7:0.0 vendor=0x7A4E device=") + device +
           " bar0=mem32:0xC0000000:0x20000 model=tamb " + keys + "\n";
}

class EmuTambBrindoTest : public ::testing::Test {
protected:
    void Start(const char* device, const std::string& keys = "") {
        Host.reset();
        Host = std::make_unique<TestHost>(BrindoMachine(device, keys));
        ASSERT_EQ(H().MachineError(), "");
    }
    EmuHost& H() { return Host->host(); }
    EmuPciBus& Bus() { return H().Component<EmuPciBus>(); }
    EmuTambModel& Model() { return static_cast<EmuTambModel&>(*Bus().Find(0, 7, 0, 0)->Model); }
    EmuPciLocation Where() { return Bus().Find(0, 7, 0, 0)->Location; }
    std::unique_ptr<TestHost> Host;
};

TEST_F(EmuTambBrindoTest, SwFwSyncKeepsTheSoftwareHalfAndShowsTheFirmwareHeld) {
    Start("0x0A22", "swfw_firmware=0x41");
    EXPECT_EQ(Model().ReadDword(kSync), 0x00410000u);
    Model().WriteDword(kSync, 0xFFFF0006);
    EXPECT_EQ(Model().ReadDword(kSync), 0x00410006u);
}

TEST_F(EmuTambBrindoTest, TheCsrWindowReachesTheRegisters) {
    Start("0x0A21");
    Bus().WriteConfig(Where(), 0x98, 4, 0x80005600);
    Bus().WriteConfig(Where(), 0x9C, 4, 0x1234);
    EXPECT_EQ(Model().ReadDword(0x5600), 0x1234u);
    Bus().WriteConfig(Where(), 0x98, 4, 0x80005600);
    EXPECT_EQ(Bus().ReadConfig(Where(), 0x9C, 4), 0x1234u);
    // Without the enable bit the data dword writes nothing.
    Bus().WriteConfig(Where(), 0x98, 4, 0x00005600);
    Bus().WriteConfig(Where(), 0x9C, 4, 0x5678);
    EXPECT_EQ(Model().ReadDword(0x5600), 0x1234u);
}

TEST_F(EmuTambBrindoTest, ThePfMailboxGrantsSendsAndClearsItsCauses) {
    Start("0x0A20");
    // The buffer is the PF's unless the VF holds it.
    Model().Brindo->VfHolds[1] = true;
    Model().WriteDword(kMbxControl + 4, 0x08);
    EXPECT_EQ(Model().ReadDword(kMbxControl + 4) & 0x08, 0u);
    EXPECT_EQ(Model().Brindo->LockRefusals, 1u);
    Model().WriteDword(kMbxControl + 8, 0x08);
    ASSERT_EQ(Model().ReadDword(kMbxControl + 8) & 0x08, 0x08u);
    Model().WriteDword(kMbxMemory + 64 * 2, 0xCAFE);
    Model().WriteDword(kMbxControl + 8, 0x01);
    EXPECT_EQ(Model().Brindo->VfInbox[2].at(0), 0xCAFEu);
    EXPECT_EQ(Model().ReadDword(kMbxControl + 8) & 0x08, 0u);  // given up with the message
    EXPECT_EQ(Model().ReadDword(kMbxCause), 1u << 18);
    TambBrindoVfPost(Model(), 0, {1});
    Model().WriteDword(kMbxCause, 1u << 18);
    EXPECT_EQ(Model().ReadDword(kMbxCause), 1u);
}

TEST_F(EmuTambBrindoTest, TheI2cLinesFollowTheParametersRegister) {
    Start("0x0A22", "emc=absent");
    // Clock out high, data released: both lines read high.
    Model().WriteDword(kI2cParams, 0x0A00);
    EXPECT_EQ(Model().ReadDword(kI2cParams) & 0x5000, 0x5000u);
    // Data driven low, clock low.
    Model().WriteDword(kI2cParams, 0x2000);
    EXPECT_EQ(Model().ReadDword(kI2cParams) & 0x5000, 0u);
}

TEST_F(EmuTambBrindoTest, EecdShowsTheSizeCodeAndAddressWidth) {
    Start("0x0A21", "eeprom_words=512");
    const uint32_t eecd = Model().ReadDword(kEecd);
    EXPECT_EQ((eecd >> 11) & 0xF, 3u);  // 64 << 3 words
    EXPECT_NE(eecd & 0x400, 0u);        // 16 address bits
}

TEST_F(EmuTambBrindoTest, BadKeysRefuseTheLine) {
    for (const char* keys : {"link_mode=fast", "emc=maybe", "cfg_done=later", "swfw_firmware=0x10000"}) {
        SCOPED_TRACE(keys);
        TestHost dir;
        EmuHostOptions options;
        options.Root = dir.Directory() / "root";
        options.WorkingDirectory = dir.Directory() / "work";
        options.MachineText = BrindoMachine("0x0A22", keys);
        std::string error;
        EXPECT_EQ(EmuHost::Create(options, &error), nullptr);
    }
}

}  // namespace

}  // namespace emutambbrindo_test
