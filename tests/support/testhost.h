// A fresh emulated host per test, with its own root and working directory, installed as
// the process's current host for the test's lifetime.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "emuhost.h"

class TestHost {
public:
    explicit TestHost(const std::string& machine_text = "");
    ~TestHost();
    emu::EmuHost& operator*() { return *Host; }
    emu::EmuHost* operator->() { return Host.get(); }
    emu::EmuHost& host() { return *Host; }
    const std::filesystem::path& Directory() const { return Dir; }

private:
    std::filesystem::path Dir;
    std::unique_ptr<emu::EmuHost> Host;
};

// A temporary directory removed when the object goes.
std::filesystem::path MakeTempDirectory();
