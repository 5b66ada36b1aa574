// The standard components of every emulated host.
#include "emuhost.h"

namespace emu {

const char* EmuMachine::DefaultText() {
    return "# The built-in machine\n"
           "machine name=default\n";
}

void InstallStandardComponents(EmuHost& /*host*/) {}

}  // namespace emu
