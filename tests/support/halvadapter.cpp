/*
 * Builds the machine, initialises the adapter through the test family, then swaps a fixture-owned
 * 100G state into the handle. The handle's previous state waits in TestState until CloseHalv
 * restores it, so open and close must pair up. In between, shared code finds the hardware record
 * through the handle, and tests reach the same record through Hw().
 */
#include "support/halvadapter.h"

#include "../../adapters/module7/halv_controlq.h"
#include "emupci.h"

void HalvAdapterTest::OpenHalv(const HalvOpen& open) {
    const bool kernel = !open.Csr;
    Host = std::make_unique<TestHost>(std::string(kernel ? "machine pyx_driver=loaded\n" : "") + open.Functions);
    // A failed ASSERT returns from this method only; the calling test carries on unless it checks
    // for a fatal failure.
    ASSERT_EQ(KopInitializeOsEx(KOP_INIT_OS_QUIET | (kernel ? KOP_INIT_OS_SKIP_VERSION_CHECK : KOP_INIT_OS_DRIVERLESS)),
              KOP_SUCCESS);
    Global_BaseDriverReadTransactionInProgress = 0;
    Global_BaseDriverWriteTransactionInProgress = 0;
    Family.Config().DeviceIds = {open.DeviceId};
    Family.Config().WindowSize = kHalvWindow;
    Family.Config().FillSlots = open.FillSlots;
    KOP_DEVICE_LOCATION location{};
    location.Packed = KopMakePackedLocation(0, 3, 0, 0);
    ASSERT_EQ(KopInitializeAdapter(location, nullptr, &Handle, KOP_INIT_EEPROM | KOP_INIT_FLASH), KOP_SUCCESS);

    State = std::make_unique<KopHalvFamilyState>();
    TestState = Handle->FamilyState;
    Handle->FamilyState = State.get();
    halv_hw& hw = Hw();
    hw.adapter = Handle;
    if (open.Queues) {
        hw.debug_mask = ~uint64_t{0};
        for (auto& cq : hw.cq) {
            cq.send_entries = cq.recv_entries = 32;
            cq.send_buf_size = cq.recv_buf_size = 4096;
        }
    }
    hw.vendor_id = KOP_MAKER_VENDOR_ID;
    hw.device_id = open.DeviceId;
    hw.revision_id = 1;
    hw.tools_mode = 1;
    hw.tools_q_in_csr = open.Csr ? 1 : 0;
    State->ControlQRunning[0] = open.Csr ? 1 : 0;  // the mailbox path has no rings to start
}

void HalvAdapterTest::CloseHalv() {
    // TearDown calls this too, so after an explicit close the second call finds no host and
    // returns.
    if (!Host) return;
    if (Handle != nullptr) {
        // The rings are stopped while the handle still carries State, ahead of the swap below.
        if (Hw().cq[HALV_CQ_ADMIN].send.count != 0 || Hw().cq[HALV_CQ_ADMIN].recv.count != 0) {
            halv_shutdown_rq(&Hw(), &Hw().cq[HALV_CQ_ADMIN]);
            halv_shutdown_sq(&Hw(), &Hw().cq[HALV_CQ_ADMIN]);
        }
        Handle->FamilyState = TestState;
        EXPECT_EQ(KopReleaseAdapter(Handle), KOP_SUCCESS);
        Handle = nullptr;
    }
    KopExitOs();
    _KopResetDebugState();
    Host.reset();
}

emu::EmuHalvModel& HalvAdapterTest::Model() {
    // The cast is unchecked: the function at 0:3:0.0 must be declared with model=halv, and the
    // host must be open.
    return static_cast<emu::EmuHalvModel&>(*Host->host().Component<emu::EmuPciBus>().Find(0, 3, 0, 0)->Model);
}
