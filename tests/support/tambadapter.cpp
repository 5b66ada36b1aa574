/*
 * Builds the emulated host for the gigabit tests, opens its function at 0:3:0.0 and takes it all
 * down again. One fixture opens through the test family and then swaps a gigabit state onto the
 * handle; the other opens through the module itself and keeps the state it finds there. Both close
 * in the order adapter, OS layer, host, since each rests on the next.
 */
#include "support/tambadapter.h"

#include <cstdio>

#include "emupci.h"
#include "kopdeviceids.h"

namespace {

// The cast is unchecked and the lookup result is dereferenced, so the host must hold a function at
// 0:3:0.0 whose model is the gigabit one.
emu::EmuTambModel& ModelAt(TestHost& host) {
    return static_cast<emu::EmuTambModel&>(*host.host().Component<emu::EmuPciBus>().Find(0, 3, 0, 0)->Model);
}

// The acquire slot takes a plain function pointer, so the lambda put there can capture nothing and
// finds its targets here. There is one set of them: a later recorder replaces the targets of an
// earlier one.
emu::EmuTambModel* g_tamb_note_model = nullptr;
mell_result (*g_tamb_note_acquire)(mell_hw*) = nullptr;
std::vector<uint32_t>* g_tamb_notes = nullptr;

}  // namespace

std::string TambFunctionOf(uint16_t device) {
    std::string function = kTambFunction;
    char id[8];
    std::snprintf(id, sizeof(id), "0x%04X", device);
    function.replace(function.find("0x0A04"), 6, id);
    return function;
}

uint32_t TambResetLinkForced(KOP_ADAPTER_HANDLE handle, uint32_t mode, uint32_t speed) {
    KOP_LINK_SETTINGS settings{};
    // Starts from the current settings, so the fields not forced below go into the reset
    // unchanged.
    const uint32_t got = KopGetLinkSettings(handle, &settings);
    if (got != KOP_SUCCESS) return got;
    settings.LoopbackMode = mode;
    settings.ForcedSpeedDuplex = speed;
    settings.AutoNegEnabled = 0;
    KOP_LINK_STATE state{};
    state.Size = sizeof(state);
    return KopResetLink(handle, &settings, &state);
}

void TambNoteEerdAtNvmLock(mell_hw& hw, emu::EmuTambModel& model, mell_result (*acquire)(mell_hw*),
                           std::vector<uint32_t>* notes) {
    g_tamb_note_model = &model;
    g_tamb_note_acquire = acquire;
    g_tamb_notes = notes;
    hw.nvm.ops.acquire = [](mell_hw* target) {
        g_tamb_notes->push_back(g_tamb_note_model->Nvm->EerdCommands);
        return g_tamb_note_acquire(target);
    };
}

void TambAdapterTest::OpenTamb(const TambOpen& open) {
    std::string line = std::string(kTambFunction) + (open.Keys.empty() ? "" : " " + open.Keys) + "\n";
    char device[16];
    std::snprintf(device, sizeof(device), "0x%04X", open.DeviceId);
    line.replace(line.find("0x0A04"), 6, device);
    Host = std::make_unique<TestHost>(line);
    // The open checks the device ID and maps the window, so both must be set before it.
    Family.Config().DeviceIds = {open.DeviceId};
    Family.Config().WindowSize = kTambWindow;
    ASSERT_NO_FATAL_FAILURE(OpenTestFamilyAdapter(&Handle, open.InitFlags));

    State = std::make_unique<KopTambFamilyState>();
    TestState = Handle->FamilyState;
    Handle->FamilyState = State.get();
    mell_hw& hw = Hw();
    hw.adapter = Handle;
    hw.register_base = reinterpret_cast<uint8_t*>(Handle->RegisterWindow);
    hw.io_base = kTambIoBase;
    hw.vendor_id = KOP_MAKER_VENDOR_ID;
    hw.device_id = open.DeviceId;
    hw.subsystem_vendor_id = KOP_MAKER_VENDOR_ID;
    hw.subsystem_device_id = 1;
    hw.revision_id = 1;
    hw.mac.type = Model().Personality().MacType;
    hw.phy.addr = 1;
    hw.bus.func = 0;
}

void TambAdapterTest::CloseTamb() {
    if (!Host) return;
    if (Handle != nullptr) {
        // The test family's release casts this pointer to its own state type and frees it, so the
        // fixture-owned gigabit state must be off the handle first.
        Handle->FamilyState = TestState;
        EXPECT_EQ(KopReleaseAdapter(Handle), KOP_SUCCESS);
        Handle = nullptr;
    }
    KopExitOs();
    _KopResetDebugState();
    Host.reset();
}

emu::EmuTambModel& TambAdapterTest::Model() { return ModelAt(*Host); }

uint32_t TambModuleTest::OpenModule(const ModuleOpen& open) {
    const std::string line = open.Function + (open.Keys.empty() ? "" : " " + open.Keys) + "\n";
    Host = std::make_unique<TestHost>((open.Driver ? "machine pyx_driver=loaded\n" : "") + line + open.Extra);
    const uint32_t os = KopInitializeOsEx(KOP_INIT_OS_QUIET |
                                          (open.Driver ? KOP_INIT_OS_SKIP_VERSION_CHECK : KOP_INIT_OS_DRIVERLESS));
    if (os != KOP_SUCCESS) return os;
    Global_BaseDriverReadTransactionInProgress = 0;
    Global_BaseDriverWriteTransactionInProgress = 0;
    KOP_DEVICE_LOCATION location{};
    location.Packed = KopMakePackedLocation(0, 3, 0, 0);
    return KopInitializeAdapter(location, nullptr, &Handle, open.InitFlags);
}

void TambModuleTest::CloseModule() {
    if (!Host) return;
    // After a failed open the handle is null, but the OS layer and the host still have to be
    // closed.
    if (Handle != nullptr) {
        EXPECT_EQ(KopReleaseAdapter(Handle), KOP_SUCCESS);
        Handle = nullptr;
    }
    KopExitOs();
    _KopResetDebugState();
    Host.reset();
}

emu::EmuTambModel& TambModuleTest::Model() { return ModelAt(*Host); }
