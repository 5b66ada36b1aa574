// The emulated gigabit adapter's packet buffer and descriptor caches (emu/devices/tamb/tambfifo.h):
// the generic register-mapped window and its 4 KB pages, the line window of the newer generations
// with their region sizes, the ports' shared store and the paged descriptor caches. Registers are
// reached as software reaches them.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "devices/tamb/tambmodel.h"
#include "emupci.h"
#include "support/testhost.h"

namespace emutambfifo_test {

using namespace emu;

namespace {

constexpr uint32_t kWindow = 0x10000, kPage = 0x3400, kControl = 0x3100, kData = 0x3110;
constexpr uint32_t kLoad = 0x40000000, kStore = 0x80000000, kTransmit = 0x80000;
constexpr uint32_t kRxSplit = 0x2404, kTxSplit = 0x3404, kCtrl = 0x0000, kReset = 1u << 26;
constexpr uint32_t kRxCachePage = 0x25FC, kTxCachePage = 0x35FC, kRxCache = 0x6000, kTxCache = 0x7000;

class EmuTambFifoTest : public ::testing::Test {
protected:
    // One function (two with `ports` 2) of the given device at 0:7:0.
    void Start(const char* device, const std::string& keys = "", int ports = 1) {
        std::string text;
        for (int port = 0; port < ports; ++port)
            text += std::string("function 0:7:0.") + std::to_string(port) + " vendor=0x7A4E device=" + device +
                    " bar0=mem32:0xC" + std::to_string(port) + "000000:0x20000 caps=pm model=tamb " + keys + "\n";
        Host = std::make_unique<TestHost>(text);
        ASSERT_EQ(Host->host().MachineError(), "");
    }
    EmuTambModel& Model(int port = 0) {
        return static_cast<EmuTambModel&>(*Host->host().Component<EmuPciBus>().Find(0, 7, 0, port)->Model);
    }
    uint32_t Read(uint32_t offset, int port = 0) { return Model(port).ReadDword(offset); }
    void Write(uint32_t offset, uint32_t value, int port = 0) { Model(port).WriteDword(offset, value); }
    // Stores a line through the line window and answers the window's refusals since.
    void StoreLine(uint32_t control, uint32_t first, int port = 0) {
        Write(kControl, kLoad | control, port);
        for (uint32_t i = 0; i < 4; ++i) Write(kData + 4 * i, first + i, port);
        Write(kControl, kStore | control, port);
    }
    uint32_t LoadDword(uint32_t control, uint32_t dword, int port = 0) {
        Write(kControl, kLoad | control, port);
        return Read(kData + 4 * dword, port);
    }

    std::unique_ptr<TestHost> Host;
};

}  // namespace

TEST_F(EmuTambFifoTest, GenericWindowIsTheBufferNotRegisters) {
    ASSERT_NO_FATAL_FAILURE(Start("0x0A04"));  // a tula port: 64 KB
    Write(kWindow + 0xFFFC, 0x12345678);
    Write(kWindow, 0xA5A5A5A5);
    EXPECT_EQ(Read(kWindow + 0xFFFC), 0x12345678u);
    EXPECT_EQ(Model().Fifo->Window[0x3FFF], 0x12345678u);
    EXPECT_EQ(Model().Peek(kWindow), 0u);  // not kept as a register
    // A reset leaves the buffer as it was.
    Write(kCtrl, kReset);
    EXPECT_EQ(Read(kWindow), 0xA5A5A5A5u);
}

TEST_F(EmuTambFifoTest, GenericWindowPastTheBufferReadsOnesAndLosesWrites) {
    ASSERT_NO_FATAL_FAILURE(Start("0x0A04", "mac_type=11"));  // fesk: 40 KB
    Write(kWindow + 40 * 1024, 0x11111111);
    EXPECT_EQ(Read(kWindow + 40 * 1024), 0xFFFFFFFFu);
    EXPECT_EQ(Model().Fifo->Refused, 2u);
    Write(kWindow + 40 * 1024 - 4, 0x22222222);
    EXPECT_EQ(Read(kWindow + 40 * 1024 - 4), 0x22222222u);
}

TEST_F(EmuTambFifoTest, PagedWindowStoresWholeLinesOfThePage) {
    ASSERT_NO_FATAL_FAILURE(Start("0x0A1F"));  // MAC type 31
    Write(kPage, 2);
    for (uint32_t i = 0; i < 4; ++i) Write(kWindow + 0x10 + 4 * i, 0x100 + i);
    EXPECT_EQ(Model().Fifo->Window[(2 * 4096 + 0x10) / 4 + 3], 0x103u);
    EXPECT_EQ(Read(kWindow + 0x14), 0x101u);
    // Dwords 0-2 alone wait for the line's fourth; a fourth write keeps the dwords not written.
    Write(kWindow + 0x14, 0x999);
    EXPECT_EQ(Read(kWindow + 0x14), 0x101u);
    Write(kWindow + 0x1C, 0x777);
    EXPECT_EQ(Read(kWindow + 0x10), 0x100u);
    EXPECT_EQ(Read(kWindow + 0x14), 0x999u);
    // One page is mapped; a page past the 64 KB buffer reads all ones.
    EXPECT_EQ(Model().Peek(kWindow + 0x1000), 0u);
    Write(kPage, 16);
    EXPECT_EQ(Read(kWindow), 0xFFFFFFFFu);
}

TEST_F(EmuTambFifoTest, LineWindowKeepsRegionsApartAndRefusesLinesPastThem) {
    ASSERT_NO_FATAL_FAILURE(Start("0x0A20"));  // Fulvin: 64 KB receive, 40 KB transmit, no third region
    EXPECT_EQ(Read(kRxSplit), 0x40u);
    EXPECT_EQ(Read(kTxSplit), 0x28u);
    StoreLine(0x120, 0x10);
    StoreLine(kTransmit | 0x120, 0x20);
    EXPECT_EQ(LoadDword(0x12C, 2), 0x12u);  // bits 3:0 of the offset do not matter
    EXPECT_EQ(LoadDword(kTransmit | 0x120, 0), 0x20u);
    EXPECT_EQ(TambFifoPeekLine(Model(), kTransmit | 0x120, 3), 0x23u);
    const struct {
        const char* Name;
        uint32_t Control;
    } outside[] = {{"receive past 64 KB", 0x10000}, {"transmit past 40 KB", kTransmit | 0xA000},
                   {"empty third region", 0x100000}, {"no fourth region", 0x180000}};
    for (const auto& c : outside) {
        SCOPED_TRACE(c.Name);
        StoreLine(c.Control, 0x30);
        EXPECT_EQ(TambFifoPeekLine(Model(), c.Control, 0), 0u);
        EXPECT_EQ(LoadDword(c.Control, 0), 0xFFFFFFFFu);
    }
    // The sizes are the driver's to change.
    Write(kRxSplit, 0x00400040);
    StoreLine(0x10000, 0x40);
    EXPECT_EQ(LoadDword(0x10000, 1), 0x41u);
}

TEST_F(EmuTambFifoTest, YelkBufferIsOneRangeOfAllItsFields) {
    ASSERT_NO_FATAL_FAILURE(Start("0x0A24", "eeprom_words=2048"));  // 36 + 2 + 20 + 2 KB
    StoreLine(60 * 1024 - 16, 0x50);
    EXPECT_EQ(LoadDword(60 * 1024 - 16, 0), 0x50u);
    EXPECT_EQ(LoadDword(60 * 1024, 0), 0xFFFFFFFFu);
    EXPECT_EQ(LoadDword(kTransmit, 0), 0xFFFFFFFFu);
    Write(kTxSplit, 0x02000015);  // one KB more
    StoreLine(60 * 1024, 0x60);
    EXPECT_EQ(LoadDword(60 * 1024, 0), 0x60u);
}

TEST_F(EmuTambFifoTest, HespaPortsShareOneBuffer) {
    ASSERT_NO_FATAL_FAILURE(Start("0x0A21", "", 2));
    StoreLine(kTransmit | 0x5000, 0x70, 1);
    EXPECT_EQ(LoadDword(kTransmit | 0x5000, 3, 0), 0x73u);
    EXPECT_EQ(LoadDword(0x200, 0, 1), 0u);  // a line never stored
    EXPECT_EQ(LoadDword(0x100000, 0, 0), 0xFFFFFFFFu);
}

TEST_F(EmuTambFifoTest, DescriptorCachesArePagedWindows) {
    ASSERT_NO_FATAL_FAILURE(Start("0x0A21", "", 2));
    Write(kRxCache + 4 * 5, 0xAAAA, 1);
    Write(kTxCachePage, 0xF3);  // page 3, other bits kept
    Write(kTxCache + 4 * 1023, 0xBBBB);
    EXPECT_EQ(Model().Fifo->Shared->RxCache[5], 0xAAAAu);
    EXPECT_EQ(Model().Fifo->Shared->TxCache[3 * 1024 + 1023], 0xBBBBu);
    EXPECT_EQ(Read(kRxCache + 4 * 5), 0xAAAAu);  // the other port sees the same cache
    EXPECT_EQ(Read(kTxCache + 4 * 1023, 1), 0u);  // port 1's page register still names page 0
    Write(kRxCachePage, 1);
    EXPECT_EQ(Read(kRxCache + 4 * 5), 0u);
}

TEST_F(EmuTambFifoTest, OlderPartsHaveNoCachesOrLineWindow) {
    ASSERT_NO_FATAL_FAILURE(Start("0x0A04"));
    Write(kRxCache + 8, 0x1234);
    EXPECT_EQ(Model().Peek(kRxCache + 8), 0x1234u);
    StoreLine(0x10, 0x80);
    EXPECT_EQ(Model().Fifo->LineStores, 0u);
    EXPECT_EQ(Read(kData), 0x80u);  // plain registers
}

}  // namespace emutambfifo_test
