// The 100G shared code's busy firmware and slow resets against the emulated 100G adapter
// ("model=halv"): the admin commands that are sent again on the ring while the firmware answers
// busy, and the wait for the device's modules to reload after a core reset.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../adapters/module7/halv_common.h"
#include "../adapters/module7/halv_controlq.h"
#include "../adapters/module7/halv_i.h"
#include "../adapters/module7/halv_osdep.h"
#include "devices/halv/halvmodel.h"
#include "kop.h"
#include "support/halvadapter.h"
#include "support/loglines.h"

namespace halvretry_test {

namespace {

constexpr uint64_t kMs = 1'000'000;

void RetryFillSlots(KOP_ADAPTER_HANDLE handle) {
    handle->Functions.InitializeAdminQ = _KopHalvInitializeAdminQ;
    handle->Functions.ShutdownAdminQ = _KopHalvShutdownAdminQ;
    handle->Functions.SendAdminQCmd = _KopHalvSendAdminQCmd;
}

class HalvRetryTest : public HalvAdapterTest {
protected:
    // Opens 0:3:0.0 with the keys; the commands go on the admin ring (ring) or through the
    // register mailbox.
    void Start(const std::string& keys, bool ring) {
        CloseHalv();
        ASSERT_NO_FATAL_FAILURE(OpenHalv({.Functions = std::string(kHalvFunction) + " " + keys + "\n",
                                          .Csr = !ring,
                                          .FillSlots = RetryFillSlots}));
        if (ring) {
            ASSERT_EQ(halv_init_ctrlq(&Hw(), HALV_CTL_Q_ADMIN), HALV_SUCCESS);
        }
    }
    int32_t Send(uint16_t opcode) {
        halv_aq_desc desc;
        halv_fill_dflt_direct_cmd_desc(&desc, opcode);
        return halv_aq_send_cmd(&Hw(), &desc, nullptr, 0, nullptr);
    }
};

// A busy answer to one of the opcodes the ring retries costs three sends 10 ms apart within each
// of the send path's ten tries 100 ms apart; any other opcode is sent once per try. A firmware
// that stops being busy is answered by the next send.
TEST_F(HalvRetryTest, BusyFirmware_RetriedOpcodesSentThreeTimesPerTry) {
    const struct {
        uint16_t Opcode;
        const char* Fault;
        int32_t Status;
        uint32_t Sends;
        uint64_t ElapsedMs;
    } cases[] = {
        {0x0680, "12", HALV_ERR_AQ_ERROR, 30, 10 * (3 * 10 + 100)},
        {0x06E0, "12", HALV_ERR_AQ_ERROR, 30, 10 * (3 * 10 + 100)},
        {0x0A0A, "12", HALV_ERR_AQ_ERROR, 30, 10 * (3 * 10 + 100)},
        {0x0685, "12", HALV_ERR_AQ_ERROR, 10, 10 * 100},
        {0x0688, "12", HALV_ERR_AQ_ERROR, 10, 10 * 100},
        {0x0A0A, "12:2", HALV_SUCCESS, 3, 2 * 10},
        {0x06E0, "14", HALV_ERR_AQ_ERROR, 1, 0},  // only busy is sent again
    };
    for (const auto& c : cases) {
        std::stringstream opcode;
        opcode << "0x" << std::hex << std::uppercase << c.Opcode;
        const std::string key = "fault_" + opcode.str() + "=" + c.Fault;
        SCOPED_TRACE(key);
        ASSERT_NO_FATAL_FAILURE(Start(key, true));
        const uint64_t start = Now();
        EXPECT_EQ(Send(c.Opcode), c.Status);
        EXPECT_EQ(Commands(c.Opcode), c.Sends);
        EXPECT_EQ(Now() - start, c.ElapsedMs * kMs);
    }
}

// Each retry sends the command as the caller gave it, not the busy answer written back over it.
TEST_F(HalvRetryTest, BusyFirmware_RetrySendsTheCommandAsGiven) {
    ASSERT_NO_FATAL_FAILURE(Start("fault_0x0A0A=12:2", true));
    Adapter().FaultAnswerOverwrites = true;
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, 0x0A0A);
    desc.params[2] = 0x34;  // bytes 18-19: the number the firmware takes in
    desc.params[3] = 0x12;
    ASSERT_EQ(halv_aq_send_cmd(&Hw(), &desc, nullptr, 0, nullptr), HALV_SUCCESS);
    EXPECT_EQ(Commands(0x0A0A), 3u);
    EXPECT_EQ(Adapter().Dcb.Numbers, std::set<uint16_t>({0x1234}));
}

// After a core reset the shared code waits for every module the device reloads (load-done mask
// 0x33B), 10 ms between looks, at most 300 looks after the reset status clears; modules that
// never come back end the wait with the reset failure and the register's masked value in the log.
TEST_F(HalvRetryTest, CoreReset_WaitsForTheModulesToReload) {
    const struct {
        const char* Name;
        uint64_t LowNs;
        int32_t Status;
        const char* Line;  // the log line that ends the wait, up to its poll number
        uint64_t MinMs, MaxMs;
    } cases[] = {
        {"back after a second", 1005 * kMs, HALV_SUCCESS, "Global reset processes done. ", 1005, 1025},
        {"never back", emu::EmuHalvModel::kLoadDoneNeverBack, HALV_ERR_RESET_FAILED,
         "Wait for Reset Done timed out. GLNVM_ULD = 0x0", 100 + 300 * 10, 100 + 300 * 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_NO_FATAL_FAILURE(Start("", false));
        Model().LoadDoneLowNs = c.LowNs;
        Model().LoadDoneInReset = 0x4C4;  // every bit outside the mask
        DebugLogCapture log;
        log.Start(Host->host(), KOP_DEBUG_SHARED_CODE);
        const uint64_t start = Now();
        EXPECT_EQ(halv_reset(&Hw(), HALV_RESET_CORER), c.Status);
        EXPECT_GE(Now() - start, c.MinMs * kMs);
        EXPECT_LE(Now() - start, c.MaxMs * kMs);
        const std::vector<std::string> lines = log.Lines(Host->host());
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string& line) { return line.rfind(c.Line, 0) == 0; }),
                  1);
    }
}

}  // namespace

}  // namespace halvretry_test
