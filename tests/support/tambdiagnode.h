// The emulated gigabit function at 0:3:0.0 opened through the diagnostics library: the host, the
// adapter list with its one node, and the device model behind it, for the gigabit diagnostics tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "devices/tamb/tambmodel.h"
#include "emupci.h"
#include "kop.h"
#include "support/tambadapter.h"
#include "support/testhost.h"
#include "vrex.h"

class TambDiagNodeTest : public ::testing::Test {
protected:
    // The machine line of the gigabit part `device` with `keys` appended.
    static std::string TambLine(uint16_t device, const std::string& keys) {
        return TambFunctionOf(device) + (keys.empty() ? "" : " " + keys) + "\n";
    }
    // Builds the host from `lines` and starts the access layer; with `driver` the kernel support
    // driver is loaded (DMA memory, transmit and receive), else the layer runs without it.
    void StartHost(const std::string& lines, bool driver) {
        Host = std::make_unique<TestHost>((driver ? "machine pyx_driver=loaded\n" : "") + lines);
        ASSERT_EQ(KopInitializeOsEx(KOP_INIT_OS_QUIET |
                                    (driver ? KOP_INIT_OS_SKIP_VERSION_CHECK : KOP_INIT_OS_DRIVERLESS)),
                  KOP_SUCCESS);
    }
    // Closes what is open, builds the host from `lines` and opens its one adapter with `flags`.
    void OpenLines(const std::string& lines, bool driver, uint32_t flags) {
        CloseNode();
        ASSERT_NO_FATAL_FAILURE(StartHost(lines, driver));
        ASSERT_EQ(VrexGenerateAdapterList(VREX_LIST_SUPPORTED_ADAPTERS, 0, &List), KOP_SUCCESS);
        ASSERT_EQ(VrexGetAdapterCount(List), 1u);
        Node = VrexGetAdapterListItem(List, 0);
        ASSERT_EQ(VrexInitializeAdapter(flags, Node), KOP_SUCCESS);
    }
    // Opens the gigabit part `device` (keys on its line, `more`: further machine lines).
    void Open(uint16_t device, const std::string& keys, bool driver, uint32_t flags, const std::string& more = "") {
        OpenLines(TambLine(device, keys) + more, driver, flags);
    }
    void CloseNode() {
        if (List != nullptr) VrexFreeAdapterList(&List);
        Node = nullptr;
        if (Host) KopExitOs();
        Host.reset();
    }
    void TearDown() override { CloseNode(); }
    emu::EmuTambModel& Model() {
        return static_cast<emu::EmuTambModel&>(*Host->host().Component<emu::EmuPciBus>().Find(0, 3, 0, 0)->Model);
    }

    std::unique_ptr<TestHost> Host;
    VREX_ADAPTER_NODE* List = nullptr;
    VREX_ADAPTER_NODE* Node = nullptr;
};
