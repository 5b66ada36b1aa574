// tarn: the port configuration utility, running on the emulated FreeBSD host.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "emuhost.h"

namespace {

// The host the utility runs on: the emulated machine named by TARN_EMU_MACHINE, or the
// built-in one, with its system files under TARN_EMU_ROOT (default ~/.tarn-emu).
std::unique_ptr<emu::EmuHost> MakeHost() {
    emu::EmuHostOptions options;
    const char* root = std::getenv("TARN_EMU_ROOT");
    const char* home = std::getenv("HOME");
    options.Root = root && *root ? std::filesystem::path(root)
                                 : std::filesystem::path(home && *home ? home : ".") / ".tarn-emu";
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

}  // namespace

int main() {
    auto host = MakeHost();
    KopSetHost(host.get());
    return 0;
}
