// The 40G module's bring-up and release of the RDMA protocol engine against the emulated adapter
// opened through module 5: control QP, HMC with SDs and the PBLE pool, CCQ, CEQ 0 and AEQ come up
// and go down again; refusals (engine disabled, VSI out of range, no kernel support driver) and a
// failure half-way leave nothing behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../adapters/module5/brak_iwarp.h"
#include "../adapters/module5/brakiw_pble.h"
#include "devices/brak/brakhmc.h"
#include "devices/brak/brakpe.h"
#include "emukopdriver.h"
#include "kopdebug.h"
#include "kopstatus.h"
#include "support/brakadapter.h"
#include "support/loglines.h"

namespace brakiw_bringup_test {

namespace {

constexpr uint32_t kPeVsiEnable = 0x20D800, kVsiLoopback = 0x209800;
constexpr uint32_t kPeLog = 0x2000200;
// The utility's first open: the base driver's road, no kernel support driver.
constexpr uint32_t kUtilityFlags = 0x70001800;

class BrakiwBringupTest : public BrakModuleTest {
protected:
    size_t DmaBlocks() { return Host->host().Component<emu::EmuKopDriver>().Blocks().size(); }
    emu::EmuBrakPeState& Pe() { return Model().Pe; }
    KopBrakRdmaBlock& Rdma() { return *State()->Rdma; }

    // Nothing of the engine left: no records, no device memory beyond `blocks`, the engine idle.
    void ExpectAtRest(size_t blocks) {
        KopBrakRdmaBlock& pe = Rdma();
        EXPECT_EQ(pe.Cqp, nullptr);
        EXPECT_EQ(pe.Ccq, nullptr);
        EXPECT_EQ(pe.Ceq, nullptr);
        EXPECT_EQ(pe.Aeq, nullptr);
        EXPECT_EQ(pe.Hmc, nullptr);
        EXPECT_EQ(pe.Pble, nullptr);
        EXPECT_EQ(pe.FpmQuery.va, nullptr);
        EXPECT_EQ(pe.Dev.hmc_info, nullptr);
        EXPECT_EQ(DmaBlocks(), blocks);
        EXPECT_FALSE(Pe().Up);
        EXPECT_FALSE(Pe().HasCcq);
        EXPECT_FALSE(Pe().HasAeq);
        EXPECT_TRUE(Pe().Ceqs.empty());
        EXPECT_EQ(Model().Peek(0x8100), 0u);  // control-QP status
        EXPECT_EQ(Model().Peek(kPeVsiEnable) & 0x2E, 0u);
        EXPECT_EQ(Model().Peek(kVsiLoopback) & (1u << 20), 0u);
    }
};

TEST_F(BrakiwBringupTest, BringUpThenRelease) {
    ASSERT_EQ(OpenModule({}), KOP_SUCCESS);
    const size_t blocks = DmaBlocks();
    const uint32_t enable = Model().Peek(kPeVsiEnable), loopback = Model().Peek(kVsiLoopback);
    DebugLogCapture log;
    log.Start(Host->host(), kPeLog);
    ASSERT_EQ(_KopBrakInitializeProtocolEngine(Handle, 0, true), KOP_SUCCESS);
    const std::vector<std::string> lines = log.Lines(Host->host());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Protocol Engine initialization completed successfully"),
              lines.end());

    KopBrakRdmaBlock& pe = Rdma();
    EXPECT_EQ(State()->RdmaDevice, &pe.Dev);
    EXPECT_EQ(pe.Hw->back, Handle);
    EXPECT_EQ(pe.Hw->hw_addr, Handle->RegisterWindow);
    EXPECT_TRUE(Pe().Up);
    EXPECT_TRUE(Pe().HasCcq);
    EXPECT_TRUE(Pe().HasAeq);
    EXPECT_EQ(Pe().Ceqs.count(0), 1u);
    EXPECT_EQ(pe.Dev.cqp, pe.Cqp);
    EXPECT_EQ(pe.Dev.ccq, pe.Ccq);
    EXPECT_EQ(pe.Dev.ceq[0], pe.Ceq);
    EXPECT_EQ(pe.Dev.aeq, pe.Aeq);
    // The HMC: objects sized for 128 QPs, segments programmed, the pool's first 4K chunk taken.
    ASSERT_NE(pe.Hmc, nullptr);
    EXPECT_EQ(pe.Hmc->hmc_obj[0].cnt, 128u);
    EXPECT_FALSE(Model().Hmc.Segments.empty());
    ASSERT_NE(pe.Pble, nullptr);
    ASSERT_NE(pe.Pble->type[1].chunk, nullptr);
    EXPECT_TRUE(pe.Pble->type[1].chunk[0].allocated);
    // PE enable with the second flag's bits, and VSI loopback; no other bit changes.
    EXPECT_EQ(Model().Peek(kPeVsiEnable), enable | 0x2Eu);
    EXPECT_EQ(Model().Peek(kVsiLoopback), loopback | 1u << 20);
    const size_t running = DmaBlocks();
    EXPECT_GT(running, blocks);
    // A second bring-up while running is refused and leaves the running engine as it was.
    EXPECT_EQ(_KopBrakInitializeProtocolEngine(Handle, 0, true), KOP_INITIALIZATION_FAILED);
    EXPECT_EQ(DmaBlocks(), running);
    EXPECT_TRUE(Pe().Up);

    EXPECT_EQ(_KopBrakReleaseProtocolEngine(Handle), KOP_SUCCESS);
    ExpectAtRest(blocks);
    EXPECT_EQ(_KopBrakReleaseProtocolEngine(Handle), KOP_SUCCESS);
    ExpectAtRest(blocks);
    // And it comes up again on the same port.
    ASSERT_EQ(_KopBrakInitializeProtocolEngine(Handle, 0, true), KOP_SUCCESS);
    EXPECT_EQ(_KopBrakReleaseProtocolEngine(Handle), KOP_SUCCESS);
    ExpectAtRest(blocks);
}

TEST_F(BrakiwBringupTest, Refusals) {
    struct Case {
        const char* name;
        std::string keys;
        uint16_t vsi;
        bool check;
        uint32_t status;
        const char* message;  // a line logged, or null
    };
    const Case cases[] = {
        {"engine disabled", "pe=0", 0, true, KOP_INITIALIZATION_FAILED,
         "Failed to initialize PE: Protocol Engine is disabled"},
        {"check flag clear", "", 0, false, KOP_INITIALIZATION_FAILED,
         "Failed to initialize PE: Protocol Engine is disabled"},
        {"VSI 384", "", 384, true, 1, nullptr},
        {"VSI 383 on a disabled engine", "pe=0", 383, true, KOP_INITIALIZATION_FAILED, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(OpenModule({.Keys = c.keys}), KOP_SUCCESS);
        const size_t blocks = DmaBlocks();
        DebugLogCapture log;
        log.Start(Host->host(), kPeLog);
        EXPECT_EQ(_KopBrakInitializeProtocolEngine(Handle, c.vsi, c.check), c.status);
        const std::vector<std::string> lines = log.Lines(Host->host());
        if (c.message != nullptr) {
            EXPECT_NE(std::find(lines.begin(), lines.end(), c.message), lines.end());
        }
        ExpectAtRest(blocks);
        EXPECT_EQ(_KopBrakReleaseProtocolEngine(Handle), KOP_SUCCESS);
        CloseModule();
    }
    EXPECT_EQ(_KopBrakInitializeProtocolEngine(nullptr, 0, true), KOP_ADAPTER_HANDLE_INVALID);
}

// Without the kernel support driver there is no device-visible memory and no mapped window: the
// bring-up fails with a status word and leaves nothing behind.
TEST_F(BrakiwBringupTest, WithoutKernelSupportDriver) {
    ASSERT_EQ(OpenModule({.Rings = false, .InitFlags = kUtilityFlags}), KOP_SUCCESS);
    const uint32_t status = _KopBrakInitializeProtocolEngine(Handle, 0, true);
    EXPECT_NE(status, KOP_SUCCESS);
    EXPECT_NE(status, 1u);
    ExpectAtRest(DmaBlocks());
    EXPECT_EQ(_KopBrakReleaseProtocolEngine(Handle), KOP_SUCCESS);
}

// A step that fails half-way (the CEQ's create completes in error) takes down what came before.
TEST_F(BrakiwBringupTest, FailureHalfWay_ReleasesWhatWasCreated) {
    ASSERT_EQ(OpenModule({.Keys = "pe_completion=error:1"}), KOP_SUCCESS);
    const size_t blocks = DmaBlocks();
    DebugLogCapture log;
    log.Start(Host->host(), kPeLog);
    EXPECT_EQ(_KopBrakInitializeProtocolEngine(Handle, 0, true), KOP_INITIALIZATION_FAILED);
    const std::vector<std::string> lines = log.Lines(Host->host());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Failed to initialize PE: Failed to initialize CCEQ/CEQ0"),
              lines.end());
    ExpectAtRest(blocks);
    EXPECT_EQ(_KopBrakReleaseProtocolEngine(Handle), KOP_SUCCESS);
}

}  // namespace

}  // namespace brakiw_bringup_test
