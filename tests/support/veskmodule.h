// A fixture for the first 10G family's open through KopInitializeAdapter and adapter module 2: one
// function "model=vesk" at 0:5:0.0 with its register window, flash and I/O BARs, on the emulated
// host in kernel-support-driver mode.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "../../adapters/module2/vesk_i.h"
#include "devices/vesk/veskmodel.h"
#include "kop.h"
#include "support/testhost.h"

constexpr uint64_t kVeskRegisterBase = 0xF0000000;
constexpr uint64_t kVeskFlashBase = 0xF1000000;
constexpr uint32_t kVeskIoBase = 0xE000;
constexpr uint32_t kVeskOpenTxRx = KOP_INIT_TXRX;

class VeskModuleTest : public ::testing::Test {
protected:
    // The function's line: device ID, the keys given, and an I/O BAR unless told otherwise.
    static std::string Line(const std::string& keys = "", uint16_t device = 0x3200, bool io = true);
    // Builds the host, starts the OS layer and opens 0:5:0.0; the open's status (null handle on failure).
    uint32_t Open(const std::string& keys = "", uint32_t init_flags = kVeskOpenTxRx, uint16_t device = 0x3200,
                  bool io = true);
    uint32_t OpenLines(const std::string& lines, uint32_t init_flags);
    void Close();
    void TearDown() override { Close(); }

    KopVeskFamilyState* State() { return _KopVeskGetFamilyState(Handle); }
    emu::EmuVeskModel& Model();
    int Mappings() { return Host->host().MappingCount(); }

    std::unique_ptr<TestHost> Host;
    KOP_ADAPTER_HANDLE Handle = nullptr;
    int MappingsBeforeOpen = 0;
};
