/*
 * Gives a test its own emulated host: a unique temporary directory holds its root and working
 * directory, and the host built on it is registered with KopSetHost until the destructor undoes
 * the steps in reverse.
 */
#include "support/testhost.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <system_error>

#include "kopdebug.h"

std::filesystem::path MakeTempDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tarn-test-XXXXXX").string();
    char* made = mkdtemp(pattern.data());
    // mkdtemp fills in the pattern's own buffer, so made points into that string.
    if (made == nullptr) std::abort();
    return made;
}

TestHost::TestHost(const std::string& machine_text) : Dir(MakeTempDirectory()) {
    std::filesystem::create_directories(Dir / "root");
    std::filesystem::create_directories(Dir / "work");
    emu::EmuHostOptions options;
    options.Root = Dir / "root";
    options.WorkingDirectory = Dir / "work";
    options.MachineText = machine_text;
    Host = std::make_unique<emu::EmuHost>(options);
    if (!Host->MachineError().empty()) ADD_FAILURE() << "machine refused: " << Host->MachineError();
    // Runs as uid 0 unless the machine text sets one.
    if (!Host->Machine().Options.count("uid")) Host->Uid = 0;
    KopSetHost(Host.get());
}

TestHost::~TestHost() {
    // Log streams opened during the test point into this test's directory.
    _KopResetDebugState();
    // Unregistered before it is destroyed, so the current host never dangles.
    KopSetHost(nullptr);
    Host.reset();
    // The error code form keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(Dir, ec);
}
