// A family adapter of the emulated machine opened through the diagnostics library in
// kernel-support-driver mode, with a parameter record for diagnostic frames, for tests that run
// the family's test table.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "emukopdriver.h"
#include "emupci.h"
#include "kop.h"
#include "support/testhost.h"
#include "vrex.h"
#include "vrexengine_i.h"
#include "vrexops.h"

class VrexFamilyNodeTest : public ::testing::Test {
protected:
    static constexpr uint64_t kDiagnosticFormat = 0xFFFFFFFFFF020000ull;  // diagnostic frame, payload CRC range
    static constexpr uint32_t kMacLoopback = 1;

    // Opens the single function `function` (a machine line, `keys` appended) with `open_flags`.
    void OpenNode(const std::string& function, const std::string& keys, uint32_t open_flags) {
        Host = std::make_unique<TestHost>("machine pyx_driver=loaded\n" + function + " " + keys + "\n");
        ASSERT_EQ(KopInitializeOsEx(KOP_INIT_OS_QUIET | KOP_INIT_OS_SKIP_VERSION_CHECK), KOP_SUCCESS);
        ASSERT_EQ(VrexGenerateAdapterList(VREX_LIST_SUPPORTED_ADAPTERS, 0, &List), KOP_SUCCESS);
        ASSERT_EQ(VrexGetAdapterCount(List), 1u);
        Node = VrexGetAdapterListItem(List, 0);
        ASSERT_EQ(VrexInitializeAdapter(open_flags, Node), KOP_SUCCESS);
        Parameters = VrexAllocateTxRxParameters(0);
        ASSERT_NE(Parameters, nullptr);
        Parameters->PacketFormat = kDiagnosticFormat;
        Parameters->PacketSize = 128;
        Parameters->TxPacketPacingDisabled = 1;
    }
    void TearDown() override {
        if (Parameters != nullptr) KOP_FREE(Parameters);
        Parameters = nullptr;
        if (List != nullptr) VrexFreeAdapterList(&List);
        Node = nullptr;
        if (Host) {
            // Rings and buffers went back with the adapter.
            EXPECT_TRUE(Host->host().Component<emu::EmuKopDriver>().Blocks().empty());
            KopExitOs();
        }
        Host.reset();
    }
    // The family's default link settings with the port in MAC loopback.
    KOP_LINK_SETTINGS MacLoopback() {
        KOP_LINK_SETTINGS settings{};
        EXPECT_EQ(VrexGetDefaultLinkSettings(Node, &settings), KOP_SUCCESS);
        settings.Size = sizeof(settings);
        settings.LoopbackMode = kMacLoopback;
        return settings;
    }
    // The device model of the function at 0:3:0.0.
    template <class M>
    M& ModelAt() {
        return static_cast<M&>(*Host->host().Component<emu::EmuPciBus>().Find(0, 3, 0, 0)->Model);
    }

    std::unique_ptr<TestHost> Host;
    VREX_ADAPTER_NODE* List = nullptr;
    VREX_ADAPTER_NODE* Node = nullptr;
    VREX_TXRX_PARAMETERS* Parameters = nullptr;
};
