// Shared by the fuzz targets that run the utility on one emulated adapter: the input reader, the
// host made from a machine text, the utility's run with a command, and the checks that hold after
// every run whatever the adapter answered.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "emuhost.h"
#include "emupci.h"
#include "fuzz/tarnprocess.h"
#include "kopadapter.h"
#include "kopos.h"

namespace fuzz {

// Little-endian fields from the input; zeros past its end (at most `limit` bytes are read).
class InputReader {
public:
    InputReader(const uint8_t* data, size_t size, size_t limit) : Data(data), Size(std::min(size, limit)) {}
    bool More() const { return Position < Size; }
    uint8_t Byte() { return Position < Size ? Data[Position++] : 0; }
    uint16_t Word() { return static_cast<uint16_t>(Byte() | Byte() << 8); }
    uint32_t Dword() { return Word() | static_cast<uint32_t>(Word()) << 16; }

private:
    const uint8_t* Data;
    size_t Size;
    size_t Position = 0;
};

// A fresh host on the emptied scratch directories, running as root; null (and a failed check)
// when the machine text is refused.
inline std::unique_ptr<emu::EmuHost> StartDeviceHost(Scratch& scratch, const std::string& machine) {
    InitialState.Restore();
    scratch.Clear();
    emu::EmuHostOptions options;
    options.Root = scratch.Dir / "root";
    options.WorkingDirectory = scratch.Dir / "work";
    options.MachineText = machine;
    std::string reason;
    auto host = emu::EmuHost::Create(options, &reason);
    FUZZ_CHECK(host != nullptr);
    if (host) host->Uid = 0;
    return host;
}

// Runs "tarn COMMAND..." (with -debug_pyx_driver when asked) in-process on the host.
inline void RunTarnCommand(emu::EmuHost& host, const std::vector<std::string>& command, bool pyx_driver) {
    KopSetHost(&host);
    std::vector<std::string> arguments = {"tarn"};
    arguments.insert(arguments.end(), command.begin(), command.end());
    if (pyx_driver) arguments.push_back("-debug_pyx_driver");
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    RunTarn(static_cast<int>(arguments.size()), argv.data());
}

// Handles, descriptors, mappings and the debug log are all given back after a run.
inline void CheckRunReleasedEverything(emu::EmuHost& host) {
    for (KOP_ADAPTER_HANDLE handle : Global_KopAdapters) FUZZ_CHECK(handle == nullptr);
    FUZZ_CHECK(host.OpenDescriptorCount() == 0);
    FUZZ_CHECK(host.MappingCount() == 0);
    FUZZ_CHECK(Global_TarnDebugLogFile == nullptr);
}

// Takes the host down and puts the library state back for the next input.
inline void EndDeviceRun(std::unique_ptr<emu::EmuHost>& host) {
    KopSetHost(nullptr);
    host.reset();
    InitialState.Restore();
}

// Opens the adapter at 0:3:0.0 of a fresh host made from `machine` (the OS layer with `os_flags`,
// the adapter with `init_flags`), hands the handle and the function's model to `run`, releases the
// adapter and takes the host down. Nothing runs when the machine is refused or the open fails.
template <typename Model, typename Run>
void RunOnOpenedAdapter(Scratch& scratch, const std::string& machine, uint32_t os_flags, uint32_t init_flags, Run run) {
    auto host = StartDeviceHost(scratch, machine);
    if (!host) return;
    emu::EmuPciFunction* function = host->Component<emu::EmuPciBus>().Find(0, 3, 0, 0);
    auto* model = function != nullptr ? dynamic_cast<Model*>(function->Model.get()) : nullptr;
    FUZZ_CHECK(model != nullptr);
    if (model != nullptr) {
        KopSetHost(host.get());
        if (KopInitializeOsEx(os_flags) == KOP_SUCCESS) {
            KOP_DEVICE_LOCATION location{};
            location.Packed = KopMakePackedLocation(0, 3, 0, 0);
            KOP_ADAPTER_HANDLE handle = nullptr;
            if (KopInitializeAdapter(location, nullptr, &handle, init_flags) == KOP_SUCCESS) {
                run(handle, *model);
                FUZZ_CHECK(KopReleaseAdapter(handle) == KOP_SUCCESS);
            }
            KopExitOs();
        }
    }
    EndDeviceRun(host);
}

}  // namespace fuzz
