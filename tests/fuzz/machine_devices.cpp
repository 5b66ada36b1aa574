// Arbitrary machine text through the emulated host to "tarn -devices", in-process, started as the
// utility's main starts it. Each input starts from the library state of a fresh process.
#include "emuhost.h"
#include "fuzz/tarnprocess.h"

int FuzzTarget_machine_devices(const uint8_t* data, size_t size);

namespace {

constexpr size_t kMaxText = 64 * 1024;

}  // namespace

int FuzzTarget_machine_devices(const uint8_t* data, size_t size) {
    static fuzz::Scratch scratch;
    fuzz::InitialState.Restore();
    scratch.Clear();
    emu::EmuHostOptions options;
    options.Root = scratch.Dir / "root";
    options.WorkingDirectory = scratch.Dir / "work";
    options.MachineText.assign(reinterpret_cast<const char*>(data), std::min(size, kMaxText));
    // A refused machine ends the utility before it starts, with the reason.
    std::string reason;
    auto host = emu::EmuHost::Create(options, &reason);
    if (!host) {
        FUZZ_CHECK(!reason.empty());
        return 0;
    }
    // Run as root unless the machine names its user, so that the run gets past its privilege check.
    if (!host->Machine().Options.count("uid")) host->Uid = 0;
    KopSetHost(host.get());

    char program[] = "tarn";
    char devices[] = "-devices";
    char* argv[] = {program, devices, nullptr};
    fuzz::RunTarn(2, argv);

    // Everything the run took is given back.
    for (KOP_ADAPTER_HANDLE handle : Global_KopAdapters) FUZZ_CHECK(handle == nullptr);
    FUZZ_CHECK(host->OpenDescriptorCount() == 0);
    FUZZ_CHECK(host->MappingCount() == 0);
    FUZZ_CHECK(Global_TarnDebugLogFile == nullptr);

    KopSetHost(nullptr);
    host.reset();
    fuzz::InitialState.Restore();
    return 0;
}

TARN_FUZZ_TARGET(machine_devices)
