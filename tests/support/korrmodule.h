// A fixture for the fast-Ethernet open through KopInitializeAdapter and adapter module 1: one
// controller ("model=korr") at 0:5:0.0 on the emulated host, with the kernel support driver loaded
// and its DMA blocks below 4 GiB.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "../../adapters/module1/korr_i.h"
#include "devices/korr/korrmodel.h"
#include "kop.h"
#include "support/testhost.h"

constexpr uint16_t kKorrStandalone = 0x3100;
constexpr uint16_t kKorrIntegrated = 0x3150;  // generation 5
constexpr uint64_t kKorrRegisterBase = 0xF4000000;
constexpr uint32_t kKorrIoBase = 0xE000;
constexpr uint64_t kKorrFlashBase = 0xF4100000;

struct KorrBoard {
    uint16_t Device = kKorrStandalone;
    uint32_t Revision = 12;
    uint16_t SubsystemId = 0x0001;
    std::string Keys;
};

class KorrModuleTest : public ::testing::Test {
public:
    // The function line of a board.
    static std::string Line(const KorrBoard& board);

protected:
    // Builds the host and opens the board; answers the open's status (null handle after a failure).
    uint32_t Open(const KorrBoard& board, uint32_t init_flags = 0);
    uint32_t OpenKeys(const std::string& keys, uint32_t init_flags = 0) {
        KorrBoard board;
        board.Keys = keys;
        return Open(board, init_flags);
    }
    // Opens with rings and starts the adapter.
    void OpenStarted(const std::string& keys = "");
    void Close();
    void TearDown() override { Close(); }

    KopKorrFamilyState* State() { return _KopKorrGetFamilyState(Handle); }
    emu::EmuKorrModel& Model();
    int Mappings() { return Host->host().MappingCount(); }
    // Resets the link into a loopback mode (1 MAC, 2 PHY, 0xFFFF: the link as it is) and enables the receive unit.
    uint32_t Loopback(uint32_t mode);

    std::unique_ptr<TestHost> Host;
    KOP_ADAPTER_HANDLE Handle = nullptr;
    int MappingsBeforeOpen = 0;
};
