#include "support/testhost.h"

#include <cstdlib>
#include <system_error>

std::filesystem::path MakeTempDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tarn-test-XXXXXX").string();
    char* made = mkdtemp(pattern.data());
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
    KopSetHost(Host.get());
}

TestHost::~TestHost() {
    KopSetHost(nullptr);
    Host.reset();
    std::error_code ec;
    std::filesystem::remove_all(Dir, ec);
}
