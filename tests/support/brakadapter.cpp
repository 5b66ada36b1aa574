/*
 * Opens and closes the emulated 40G adapter for two fixtures. Both build a host from the function
 * line, start the OS layer either driverless or with a loaded driver, and open the adapter.
 * BrakAdapterTest opens it through the test family and then swaps in a 40G state filled by hand,
 * while BrakModuleTest works with the state the module's own open leaves. Closing runs backwards:
 * adapter, OS layer, debug state, host.
 */
#include "support/brakadapter.h"

#include "../../adapters/module5/brak_adminq.h"
#include "../../adapters/module5/brak_osdep.h"
#include "emupci.h"

namespace {

// Gives the test family's handle the real admin queue functions, so commands run through the 40G
// code.
void FillQueueSlots(KOP_ADAPTER_HANDLE handle) {
    handle->Functions.InitializeAdminQ = _KopBrakInitializeAdminQ;
    handle->Functions.ShutdownAdminQ = _KopBrakShutdownAdminQ;
    handle->Functions.SendAdminQCmd = _KopBrakSendAdminQCmd;
    handle->Functions.ClearSendAdminQ = _KopBrakClearSendAdminQ;
    handle->Functions.ReceiveAdminQCmd = _KopBrakReceiveAdminQCmd;
}

}  // namespace

void BrakAdapterTest::OpenBrak(const BrakOpen& open) {
    const std::string line = std::string(kBrakFunction) + (open.Keys.empty() ? "" : " " + open.Keys) + "\n";
    Host = std::make_unique<TestHost>(std::string(open.Rings ? "machine pyx_driver=loaded\n" : "") + line);
    ASSERT_EQ(
        KopInitializeOsEx(KOP_INIT_OS_QUIET | (open.Rings ? KOP_INIT_OS_SKIP_VERSION_CHECK : KOP_INIT_OS_DRIVERLESS)),
        KOP_SUCCESS);
    Global_BaseDriverReadTransactionInProgress = 0;
    Global_BaseDriverWriteTransactionInProgress = 0;
    Family.Config().DeviceIds = {kBrakDeviceId};
    Family.Config().WindowSize = kBrakWindow;
    Family.Config().FillSlots = FillQueueSlots;
    KOP_DEVICE_LOCATION location{};
    location.Packed = KopMakePackedLocation(0, 3, 0, 0);
    ASSERT_EQ(KopInitializeAdapter(location, nullptr, &Handle, open.InitFlags), KOP_SUCCESS);

    State = std::make_unique<KopBrakFamilyState>();
    // The release must find the test family's own state, so it is kept here while the 40G state
    // hangs on the handle.
    TestState = Handle->FamilyState;
    Handle->FamilyState = State.get();
    brak_hw& hw = Hw();
    hw.back = Handle;
    hw.vendor_id = KOP_MAKER_VENDOR_ID;
    hw.device_id = kBrakDeviceId;
    hw.revision_id = 1;
    hw.mac_type = BRAK_MAC_FIRST_PF;
    hw.debug_mask = ~0u;
    hw.aq.num_asq_entries = hw.aq.num_arq_entries = 32;
    hw.aq.asq_buf_size = hw.aq.arq_buf_size = 4096;
    hw.tools_mode = open.Tools ? 1 : 0;
}

void BrakAdapterTest::CloseBrak() {
    // A second call does nothing, so TearDown can follow a close made by the test itself.
    if (!Host) return;
    if (Handle != nullptr) {
        if (State) {
            // A nonzero count means the ring is up. It goes down before FamilyState is switched
            // back, while the handle still leads to this hardware record.
            if (Hw().aq.arq.count != 0) brak_aq_shutdown_receive_queue(&Hw());
            if (Hw().aq.asq.count != 0) brak_aq_shutdown_send_queue(&Hw());
        }
        Handle->FamilyState = TestState;
        EXPECT_EQ(KopReleaseAdapter(Handle), KOP_SUCCESS);
        Handle = nullptr;
    }
    KopExitOs();
    _KopResetDebugState();
    Host.reset();
}

emu::EmuBrakModel& BrakAdapterTest::Model() {
    return static_cast<emu::EmuBrakModel&>(*Host->host().Component<emu::EmuPciBus>().Find(0, 3, 0, 0)->Model);
}

uint32_t BrakModuleTest::OpenModule(const ModuleOpen& open) {
    const std::string line = open.Function + (open.Keys.empty() ? "" : " " + open.Keys) + "\n";
    Host = std::make_unique<TestHost>(std::string(open.Rings ? "machine pyx_driver=loaded\n" : "") + line + open.Extra);
    const uint32_t os =
        KopInitializeOsEx(KOP_INIT_OS_QUIET | (open.Rings ? KOP_INIT_OS_SKIP_VERSION_CHECK : KOP_INIT_OS_DRIVERLESS));
    // Handle stays null on this path; CloseModule then skips the release but still leaves the OS
    // layer and drops the host.
    if (os != KOP_SUCCESS) return os;
    Global_BaseDriverReadTransactionInProgress = 0;
    Global_BaseDriverWriteTransactionInProgress = 0;
    KOP_DEVICE_LOCATION location{};
    // Model() finds the device by this number, so it is stored before the open and holds even if
    // that fails.
    OpenedFunction = open.FunctionNumber;
    location.Packed = KopMakePackedLocation(0, 3, 0, open.FunctionNumber);
    return KopInitializeAdapter(location, nullptr, &Handle, open.InitFlags);
}

void BrakModuleTest::CloseModule() {
    if (!Host) return;
    if (Handle != nullptr) {
        EXPECT_EQ(KopReleaseAdapter(Handle), KOP_SUCCESS);
        Handle = nullptr;
    }
    KopExitOs();
    _KopResetDebugState();
    Host.reset();
}

emu::EmuBrakModel& BrakModuleTest::Model() {
    return static_cast<emu::EmuBrakModel&>(
        *Host->host().Component<emu::EmuPciBus>().Find(0, 3, 0, OpenedFunction)->Model);
}
