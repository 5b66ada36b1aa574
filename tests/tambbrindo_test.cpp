// The brindo family (MAC ids 63, 64, 66, 67 and 69) on the emulated gigabit adapter: the open and
// release by media, the shared code's semaphore, NVM checksums and blocks, media detection, PCS
// link, media swap, EEE, the thermal sensor over the bit-banged I2C bus and the PF mailbox.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "../adapters/module0/mell_brindo.h"
#include "../adapters/module0/mell_mbx.h"
#include "../adapters/module0/mell_nvm.h"
#include "../adapters/module0/mell_osdep.h"
#include "../adapters/module0/tamb_i.h"
#include "kop.h"
#include "support/loglines.h"
#include "support/tambadapter.h"

namespace tambbrindo_test {

namespace {

constexpr uint16_t kBrindo = 0x0A1F;  // MAC id 63, MAC type 31
constexpr uint16_t kZaltu = 0x0A20;   // 64, 32
constexpr uint16_t kHespa = 0x0A21;   // 66, 33
constexpr uint16_t kPondo = 0x0A22;   // 67, 34
constexpr uint16_t kPloda = 0x0A23;   // 69, 35
constexpr uint32_t kTxRx = KOP_TAMB_INIT_TXRX;

std::string FunctionLine(uint16_t device, bool memory_bar = true) {
    char line[400];
    std::snprintf(line, sizeof(line),
                  "function 0:3:0.0 vendor=0x7A4E device=0x%04X subvendor=0x7A4E subdevice=0x0001 revision=1 "
                  "model=tamb%s bar2=io:0xE000:0x20 caps=pm,msi driver=tambg unit=0",
                  device, memory_bar ? " bar0=mem32:0xF0000000:0x20000 bar1=mem32:0xF0100000:0x10000" : "");
    return line;
}

[[maybe_unused]] bool HasLine(const std::vector<std::string>& lines, const std::string& text) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

class TambBrindoOpenTest : public TambModuleTest {};

TEST_F(TambBrindoOpenTest, EveryBrindoIdOpensAndReleases) {
    for (uint16_t device : {kBrindo, kZaltu, kHespa, kPondo, kPloda}) {
        for (uint32_t flags : {0u, kTxRx}) {
            SCOPED_TRACE(testing::Message() << std::hex << device << " flags " << flags);
            EXPECT_EQ(OpenModule({.InitFlags = flags, .Function = FunctionLine(device), .Driver = true}), KOP_SUCCESS);
            CloseModule();
        }
    }
}

class TambBrindoSharedTest : public TambAdapterTest {
protected:
    void Open(uint16_t device, const std::string& keys = "") {
        OpenTamb({.Keys = keys, .DeviceId = device});
        Log.Start(Host->host(), MELL_DEBUG_MESSAGE);
    }
    std::vector<std::string> Lines() { return Log.Lines(Host->host()); }
    DebugLogCapture Log;
};

TEST_F(TambBrindoSharedTest, AFirmwareHeldResourceIsWaitedFor200Times5Ms) {
    Open(kPondo, "swfw_firmware=0x2");
    const uint64_t start = Now();
    EXPECT_EQ(mell_acquire_swfw_sync_brindo(&Hw(), 0x2), MELL_ERR_SWFW_SYNC);
    EXPECT_GE(Now() - start, 200 * 5'000'000ull);
    EXPECT_LT(Now() - start, 210 * 5'000'000ull);  // each try's semaphore register accesses add a little
    EXPECT_TRUE(HasLine(Lines(), "mell_acquire_swfw_sync_brindo: Driver can't access resource, SW_FW_SYNC timeout."));
    // The hardware semaphore was given back each time.
    EXPECT_EQ(Model().Adapter().Swsm & 0x3, 0u);
}

TEST_F(TambBrindoSharedTest, AFreeResourceIsTakenAndReleasedAlone) {
    Open(kPondo, "swfw_firmware=0x2");
    EXPECT_EQ(mell_acquire_swfw_sync_brindo(&Hw(), 0x1), MELL_SUCCESS);
    EXPECT_EQ(Model().ReadDword(MELL_SW_FW_SYNC), 0x00020001u);
    // Held by software: a second acquire waits it out.
    EXPECT_EQ(mell_acquire_swfw_sync_brindo(&Hw(), 0x1), MELL_ERR_SWFW_SYNC);
    mell_release_swfw_sync_brindo(&Hw(), 0x1);
    EXPECT_EQ(Model().ReadDword(MELL_SW_FW_SYNC), 0x00020000u);
}

TEST_F(TambBrindoSharedTest, AReleaseWithoutTheHardwareSemaphoreStillClearsItsBits) {
    Open(kPondo);
    ASSERT_EQ(mell_acquire_swfw_sync_brindo(&Hw(), 0x4), MELL_SUCCESS);
    Model().Adapter().SmbiHeld = emu::EmuFaultAlways();
    mell_release_swfw_sync_brindo(&Hw(), 0x4);
    EXPECT_EQ(Model().ReadDword(MELL_SW_FW_SYNC), 0u);
    EXPECT_TRUE(HasLine(Lines(), "mell_release_swfw_sync_brindo: Failed to release SW_FW_SYNC."));
}

}  // namespace

}  // namespace tambbrindo_test
