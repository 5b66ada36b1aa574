// CGU error events of the emulated 100G adapter's clock unit and their handling by the shared code:
// the firmware reports only what the driver turned on, once, until the handler turns it on again.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../adapters/module7/halv_common.h"
#include "../adapters/module7/halv_controlq.h"
#include "../adapters/module7/halv_timing.h"
#include "devices/halv/halvcgu.h"
#include "support/halvadapter.h"
#include "support/loglines.h"

namespace halvcguevent_test {

namespace {

class HalvCguEventTest : public HalvAdapterTest {
protected:
    // The adapter with the first clock-unit model (or another device), its tools ring running.
    void Start(uint16_t device = 0x1009) {
        std::string line = kHalvFunction;
        char id[16];
        std::snprintf(id, sizeof(id), "0x%04X", device);
        line.replace(line.find("0x1000"), 6, id);
        ASSERT_NO_FATAL_FAILURE(OpenHalv({.Functions = line + "\n", .Csr = false, .DeviceId = device}));
        ASSERT_EQ(halv_init_ctrlq(&Hw(), HALV_CTL_Q_ADMIN), HALV_SUCCESS);
    }
    // The next event on the ring; false when none waits.
    bool Receive(halv_aq_desc* desc) {
        halv_ctl_q_event event{};
        uint8_t buffer[64] = {};
        event.buf = buffer;
        event.buf_size = sizeof(buffer);
        uint16_t pending = 0;
        if (halv_rq_receive_event(&Hw(), &Hw().cq[HALV_CQ_ADMIN], &event, &pending) != HALV_SUCCESS) return false;
        *desc = event.desc;
        return true;
    }
    bool LogHas(const std::vector<std::string>& lines, const std::string& text) {
        return std::find(lines.begin(), lines.end(), text) != lines.end();
    }
    DebugLogCapture Log;
};

TEST_F(HalvCguEventTest, ReportedOnceUntilTheHandlerTurnsReportingOnAgain) {
    ASSERT_NO_FATAL_FAILURE(Start());
    halv_aq_desc event{};
    // Off at power-on.
    EXPECT_FALSE(emu::HalvCguRaiseError(Model(), 0x1));
    EXPECT_FALSE(Receive(&event));

    ASSERT_EQ(halv_aq_cgu_0c60(&Hw(), 1, 1, nullptr), HALV_SUCCESS);
    ASSERT_TRUE(emu::HalvCguRaiseError(Model(), 0x3));
    ASSERT_TRUE(Receive(&event));
    EXPECT_EQ(event.opcode, 0x0C60);
    EXPECT_EQ(event.params[0], 0x3);
    // Reported: off until turned on again.
    EXPECT_FALSE(emu::HalvCguRaiseError(Model(), 0x1));

    Log.Start(Host->host(), KOP_DEBUG_SHARED_CODE);
    halv_handle_cgu_err_event(&Hw(), &event);
    const std::vector<std::string> lines = Log.Lines(Host->host());
    EXPECT_TRUE(LogHas(lines, "SyncE lock lost"));
    EXPECT_TRUE(LogHas(lines, "SyncE holdover change"));
    ASSERT_TRUE(emu::HalvCguRaiseError(Model(), 0x2));
    ASSERT_TRUE(Receive(&event));
    EXPECT_EQ(event.params[0], 0x2);
}

TEST_F(HalvCguEventTest, HandlerThatCannotTurnReportingOn_LogsIt) {
    ASSERT_NO_FATAL_FAILURE(Start());
    emu::EmuCommandFault fault;
    fault.ReturnCode = emu::kHalvRcInvalid;
    Adapter().Faults[0x0C60] = fault;
    halv_aq_desc event{};
    event.params[0] = 0x1;
    Log.Start(Host->host(), KOP_DEBUG_SHARED_CODE);
    halv_handle_cgu_err_event(&Hw(), &event);
    EXPECT_TRUE(LogHas(Log.Lines(Host->host()), "Failed to enable CGU error reporting, status -100"));
    EXPECT_EQ(Adapter().Cgu.ErrorReporting, 0xFF);
}

TEST_F(HalvCguEventTest, AdapterWithoutTheClockUnit_ReportsNothing) {
    ASSERT_NO_FATAL_FAILURE(Start(0x1000));
    ASSERT_EQ(halv_aq_cgu_0c60(&Hw(), 1, 1, nullptr), HALV_SUCCESS);
    EXPECT_FALSE(emu::HalvCguRaiseError(Model(), 0x3));
    halv_aq_desc event{};
    EXPECT_FALSE(Receive(&event));
}

}  // namespace

}  // namespace halvcguevent_test
