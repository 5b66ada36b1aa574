// A fixture for module 4's open through KopInitializeAdapter: the two ports ("model=pell") of one
// controller at 0:3:0.0 and 0:3:0.1 on the emulated host, in kernel-support-driver mode.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "../../adapters/module4/pell_i.h"
#include "devices/pell/pellmodel.h"
#include "kop.h"
#include "support/testhost.h"

constexpr uint16_t kPellDevice = 0x3400;
constexpr uint64_t kPellPort0Base = 0xF0000000;
constexpr uint64_t kPellPort1Base = 0xF0010000;
constexpr uint32_t kPellOpenFlags = KOP_INIT_TXRX | KOP_INIT_FLASH | KOP_INIT_EEPROM;

class PellModuleTest : public ::testing::Test {
protected:
    // The line of port (function) 0 or 1 with its BAR and the keys given.
    static std::string PortLine(uint32_t port, const std::string& keys = "");
    // Builds the host from both ports' lines (keys on port 0's line, which makes the controller, and
    // port1_keys on port 1's), starts the OS layer and opens the port; answers the open's status.
    uint32_t Open(const std::string& keys = "", uint32_t port = 0, uint32_t init_flags = kPellOpenFlags,
                  const std::string& port1_keys = "");
    // Opens the other port of the same host as well.
    uint32_t OpenSecond(uint32_t port, uint32_t init_flags = kPellOpenFlags);
    void Close();
    void TearDown() override { Close(); }

    KopPellFamilyState* State(KOP_ADAPTER_HANDLE handle = nullptr) {
        return _KopPellGetFamilyState(handle == nullptr ? Handle : handle);
    }
    emu::EmuPellModel& Model(uint32_t port = 0);
    uint64_t Now() { return Host->host().NowNanoseconds(); }

    std::unique_ptr<TestHost> Host;
    KOP_ADAPTER_HANDLE Handle = nullptr;
    KOP_ADAPTER_HANDLE Second = nullptr;
    int MappingsBeforeOpen = 0;
};
