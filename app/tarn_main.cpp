// tarn: the port configuration utility, running on the emulated FreeBSD host.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "emuhost.h"
#include "kop.h"
#include "tarn.h"

namespace {

// The host the utility runs on: the emulated machine named by TARN_EMU_MACHINE, or the
// built-in one, with its system files under TARN_EMU_ROOT (default ~/.tarn-emu).
std::unique_ptr<emu::EmuHost> MakeHost() {
    emu::EmuHostOptions options;
    const char* root = std::getenv("TARN_EMU_ROOT");
    const char* home = std::getenv("HOME");
    options.Root =
        root && *root ? std::filesystem::path(root) : std::filesystem::path(home && *home ? home : ".") / ".tarn-emu";
    options.WorkingDirectory = std::filesystem::current_path();
    options.InheritEnvironment = true;
    const char* machine = std::getenv("TARN_EMU_MACHINE");
    if (machine && *machine) {
        std::ifstream in(machine);
        if (!in) {
            std::fprintf(stderr, "Cannot read the machine file %s\n", machine);
            std::exit(3);
        }
        std::ostringstream text;
        text << in.rdbuf();
        options.MachineText = text.str();
    } else {
        options.MachineText = emu::EmuMachine::DefaultText();
    }
    return std::make_unique<emu::EmuHost>(options);
}

// Maps a failed platform start-up to its message and exit code.
int StartUpFailure(uint32_t status) {
    struct Row {
        uint32_t Status;
        const char* Message;
        int ExitCode;
    } rows[] = {
        {KOP_CONNECTION_DRIVER_FAILED, "\nUnable to locate the driver component. Please reinstall program.", 3},
        {KOP_BASE_DRIVER_NOT_FOUND, "\nError: Could not find required base driver.", 3},
        {KOP_ACCESS_DENIED, "\nInsufficient privileges. Please run this program from the Administrator account.", 2},
        {KOP_INCORRECT_OS, "\nThis program was built for a different version of operating system.", 2},
    };
    for (const auto& row : rows) {
        if (row.Status == status) {
            std::printf("%s\n", row.Message);
            return row.ExitCode;
        }
    }
    std::printf("%s\n", "\nError: OS layer initialization failed.");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    auto host = MakeHost();
    KopSetHost(host.get());

    if (!KopIsOsTypeCorrect(nullptr)) {
        std::printf("%s\n", "\nError: Attempt to run the binary on a wrong operating system.");
        return 2;
    }
    if (KopCheckRootPrivileges() != KOP_SUCCESS) {
        std::printf("%s\n", "\nError: Administrator privileges are required to run the tool.");
        return 2;
    }
    uint32_t flags = (KopIsDriverlessModeDefault() ? KOP_INIT_OS_DRIVERLESS : 0) | KOP_INIT_OS_QUIET;
    uint32_t status = KopInitializeOsEx(flags);
    int exit_code = status == KOP_SUCCESS ? TarnMain(argc, argv) : StartUpFailure(status);
    KopExitOs();
    std::fflush(stdout);
    return exit_code;
}
