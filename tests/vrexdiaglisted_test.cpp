// Every family's adapters as the diagnostics library opens them: each test an
// adapter lists runs by its id and answers from the adapter, never "Not
// Implemented" (a listed test whose slot the open left empty). The tests run on
// the emulated adapters as they come, with the stop flag raised at the first
// progress callback: what matters is that each one ran, not its verdict.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "kop.h"
#include "support/korrmodule.h"
#include "support/pellmodule.h"
#include "support/tambadapter.h"
#include "support/testhost.h"
#include "support/veskmodule.h"
#include "vrex.h"
#include "vrexops.h"

namespace vrexdiaglisted_test {

namespace {

constexpr uint32_t kTxrx = KOP_INIT_EEPROM | KOP_INIT_FLASH | KOP_INIT_TXRX;

std::string DravoLine(uint16_t device, const std::string& keys = "") {
    char line[320];
    std::snprintf(line, sizeof(line),
                  "function 0:3:0.0 vendor=0x7A4E device=0x%04X subvendor=0x7A4E "
                  "subdevice=0x0001 revision=1 "
                  "model=dravo bar0=mem32:0xF0000000:0x%X "
                  "bar1=mem32:0xF1000000:0x4000%s caps=pm,msi,msix,pcie",
                  device, device >= 0x3090 ? 0x100000 : 0x40000,
                  device < 0x3020 ? " bar2=mem32:0xF2000000:0x4000" : "");
    return std::string(line) + (keys.empty() ? "" : " " + keys) + "\n";
}

struct Kind {
    const char* Name;
    std::string Line;
    uint32_t Flags;
    std::string Machine = "";  // keys of the machine line
};

// The families' function lines.
struct KorrLine : KorrModuleTest {
    using KorrModuleTest::Line;
};
struct VeskLine : VeskModuleTest {
    using VeskModuleTest::Line;
};
struct PellLine : PellModuleTest {
    using PellModuleTest::PortLine;
};

// One row per distinct way the families decide their lists (generation, media, PHY); every kind was
// run once, the rows kept here are those whose tests finish in seconds.
std::vector<Kind> Kinds() {
    return {
        // The gigabit family: a copper port with the PHY's cable test, the loopback board, the
        // chipset LAN, a later part whose PHY has no cable test in the table, and the Tebb part.
        {"gigabit tula copper", TambFunctionOf(0x0A04) + "\n", kTxrx},
        {"gigabit rimba loopback board", TambFunctionOf(0x0A8D) + "\n", kTxrx},
        {"gigabit gormlan", TambFunctionOf(0x0A16) + "\n", kTxrx},
        {"gigabit pondo", TambFunctionOf(0x0A22) + "\n", kTxrx},
        {"gigabit tebb", TambFunctionOf(0x0A25) + "\n", kTxrx},
        // The 10G family from Sarvo on (the NVM security entry).
        {"10G a 1G copper", DravoLine(0x3089), kTxrx},
        // The 40G and 100G families.
        {"40G",
         "function 0:3:0.0 vendor=0x7A4E device=0x2000 subvendor=0x7A4E subdevice=0x0001 model=brak "
         "bar0=mem64p:0xF0000000:0x800000 bar3=mem64p:0xF1000000:0x8000 caps=pm,msi,msix,pcie driver=brakd unit=0\n",
         kTxrx},
        {"100G",
         "function 0:3:0.0 vendor=0x7A4E device=0x1000 subvendor=0x7A4E subdevice=0x0001 revision=1 model=halv "
         "bar0=mem64p:0xF0000000:0x2000000 caps=pm,msi,msix,pcie driver=halv unit=0\n",
         kTxrx},
        // The smaller families; the fast-Ethernet controller reaches 32-bit addresses only.
        {"fast Ethernet", KorrLine::Line(KorrBoard{}), kTxrx, " dma_below_4g=1"},
        {"first 10G", VeskLine::Line(), kTxrx},
        {"module 4", PellLine::PortLine(0), kTxrx},
    };
}

int32_t* gStop = nullptr;
void RaiseStop(void*) {
    if (gStop != nullptr) *gStop = 1;
}

}  // namespace

class VrexDiagListedTest : public ::testing::TestWithParam<Kind> {};

TEST_P(VrexDiagListedTest, EveryListedTestRunsAfterAPlainOpen) {
    const Kind& kind = GetParam();
    auto host = std::make_unique<TestHost>("machine pyx_driver=loaded" + kind.Machine + "\n" + kind.Line);
    ASSERT_EQ(KopInitializeOsEx(KOP_INIT_OS_QUIET | KOP_INIT_OS_SKIP_VERSION_CHECK), KOP_SUCCESS);
    VREX_ADAPTER_NODE* list = nullptr;
    ASSERT_EQ(VrexGenerateAdapterList(VREX_LIST_SUPPORTED_ADAPTERS, 0, &list), KOP_SUCCESS);
    ASSERT_GE(VrexGetAdapterCount(list), 1u);
    VREX_ADAPTER_NODE* node = VrexGetAdapterListItem(list, 0);
    ASSERT_EQ(VrexInitializeAdapter(kind.Flags, node), KOP_SUCCESS);
    // A zero-filled room: some families leave the count as it was and end their list with a 0.
    uint32_t ids[128] = {};
    uint32_t count = 128;
    ASSERT_EQ(VrexGetSupportedTests(node, &count, ids), KOP_SUCCESS);
    ASSERT_GT(count, 0u);
    ASSERT_NE(ids[0], 0u);
    for (uint32_t i = 0; i < count && ids[i] != 0; ++i) {
        SCOPED_TRACE(testing::Message() << "test " << ids[i] << " " << VrexGetTestName(ids[i]));
        // A record each test with an argument can take (no packet counts, an empty text).
        std::vector<uint8_t> argument(4096, 0);
        int32_t stop = 0;
        gStop = &stop;
        // The frame engine calls the node's callback as it runs: the first call raises the stop flag.
        node->Callback = RaiseStop;
        node->CallbackContext = node;
        node->CallbackInterval = 1;
        const uint32_t status = VrexPerformDiagnosticTest(node, nullptr, 0, ids[i], &stop, argument.data(), 0);
        node->Callback = nullptr;
        gStop = nullptr;
        EXPECT_NE(status, KOP_NOT_IMPLEMENTED);
    }
    VrexFreeAdapterList(&list);
    KopExitOs();
}

INSTANTIATE_TEST_SUITE_P(Kinds, VrexDiagListedTest, testing::ValuesIn(Kinds()));

}  // namespace vrexdiaglisted_test
