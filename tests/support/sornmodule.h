// A fixture for the switch chip's open through KopInitializeAdapter and adapter module 6: a PF
// ("model=sorn") at 0:3:0.0 (bus 3) and, when asked, a VF of it at 0:4:0.0, on the emulated host.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "../../adapters/module6/sorn_i.h"
#include "devices/sorn/sornmodel.h"
#include "kop.h"
#include "support/testhost.h"

constexpr uint16_t kSornPfDevice = 0x3600;
constexpr uint16_t kSornVfDevice = 0x3610;
constexpr uint64_t kSornRegisterBase = 0xF0000000;
constexpr uint64_t kSornMsixBase = 0xF1000000;
constexpr uint64_t kSornGlobalBase = 0xC0000000;
constexpr uint64_t kSornVfRegisterBase = 0xF2000000;
constexpr uint64_t kSornVfMsixBase = 0xF3000000;
constexpr uint64_t kSornVfGlobalBase = 0xC4000000;

class SornModuleTest : public ::testing::Test {
protected:
    // The PF's function line with its BARs, capabilities and the keys given.
    static std::string PfLine(const std::string& keys = "");
    // The VF's line (PF 3:0.0, index 0) with the keys given.
    static std::string VfLine(const std::string& keys = "");
    // Builds the host from the lines, starts the OS layer (kernel-support-driver mode) and opens the function at
    // 0:BUS:0.0; answers the open's status (the handle is null after a failed open).
    uint32_t Open(const std::string& lines, uint32_t init_flags = 0, uint32_t bus = 3);
    uint32_t OpenPf(const std::string& keys = "", uint32_t init_flags = 0) { return Open(PfLine(keys), init_flags); }
    uint32_t OpenVf(const std::string& vf_keys = "", uint32_t init_flags = 0) {
        return Open(PfLine() + VfLine(vf_keys), init_flags, 4);
    }
    // Releases the adapter if it is open and leaves the OS layer and the host.
    void Close();
    void TearDown() override { Close(); }

    KopSornFamilyState* State() { return _KopSornGetFamilyState(Handle); }
    emu::EmuSornModel& Model(uint32_t bus = 3);  // the function at 0:BUS:0.0
    int Mappings() { return Host->host().MappingCount(); }

    std::unique_ptr<TestHost> Host;
    KOP_ADAPTER_HANDLE Handle = nullptr;
    int MappingsBeforeOpen = 0;
};
