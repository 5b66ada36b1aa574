// The emulated 10G adapter's receive filters as a frame meets them: the receive-address entries,
// the promiscuous bits, broadcast and the multicast table with its four ways of taking the hash bits,
// written through a mapping of BAR 0 as a driver writes them.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "devices/dravo/dravofilters.h"
#include "devices/dravo/dravomodel.h"
#include "emupci.h"
#include "support/testhost.h"

namespace emudravofilters_test {

using namespace emu;

namespace {

using Mac = std::array<uint8_t, 6>;

constexpr uint64_t kBar0 = 0xF0000000;
constexpr uint32_t kFctrl = 0x05080, kMcstctrl = 0x05090, kMta = 0x05200;

class DravoFilterModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        Host = std::make_unique<TestHost>(
            "function 0:3:0.0 vendor=0x7A4E device=0x3040 bar0=mem64p:0xF0000000:0x20000 model=dravo\n");
        int fd = H().Open("/dev/mem", KOP_HOST_O_RDWR);
        ASSERT_GT(fd, 0);
        Bar = static_cast<uint8_t*>(H().Mmap(fd, 0x20000, kBar0));
        ASSERT_NE(Bar, nullptr);
    }
    EmuHost& H() { return Host->host(); }
    EmuDravoModel& Model() {
        return static_cast<EmuDravoModel&>(*H().Component<EmuPciBus>().Find(0, 3, 0, 0)->Model);
    }
    void Write(uint32_t offset, uint32_t value) { H().Write32(Bar + offset, value); }
    bool Accepts(const Mac& mac) { return DravoFilterAccepts(Model(), mac); }

    std::unique_ptr<TestHost> Host;
    uint8_t* Bar = nullptr;
};

}  // namespace

TEST_F(DravoFilterModelTest, UnicastPassesAValidEntryOrPromiscuousMode) {
    const Mac first = {0x02, 0x01, 0x02, 0x03, 0x04, 0x05};
    const Mac other = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    Write(0x05418, 0x03020102);  // entry 3, in the first bank
    Write(0x0541C, 0x80000504);
    EXPECT_TRUE(Accepts(first));
    EXPECT_FALSE(Accepts(other));

    // Entry 20 lives in the second bank (0x0A200 + 8 x 20); without its valid bit it takes nothing.
    Write(0x0A2A0, 0x33221102);
    Write(0x0A2A4, 0x5544);
    EXPECT_FALSE(Accepts(other));
    Write(0x0A2A4, 0x80005544);
    EXPECT_TRUE(Accepts(other));

    Write(0x0A2A4, 0);
    Write(kFctrl, 0x200);
    EXPECT_TRUE(Accepts(other));
    EXPECT_FALSE(Accepts({0x01, 0x00, 0x5E, 0x00, 0x00, 0x01})) << "unicast promiscuous takes no group address";
}

TEST_F(DravoFilterModelTest, BroadcastFollowsItsOwnBit) {
    const Mac broadcast = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    Write(kFctrl, 0x300);  // both promiscuous bits
    EXPECT_FALSE(Accepts(broadcast));
    Write(kFctrl, 0x400);
    EXPECT_TRUE(Accepts(broadcast));
}

TEST_F(DravoFilterModelTest, MulticastTableBitFollowsTheFilterType) {
    // Address bytes 4-5 = 0x12, 0x34 select a different table bit under each type.
    const Mac group = {0x01, 0x00, 0x5E, 0x00, 0x12, 0x34};
    struct Case {
        uint32_t type, word, bit;
    } cases[] = {{0, 26, 1}, {1, 52, 2}, {2, 104, 4}, {3, 32, 18}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        for (uint32_t w = 0; w < 128; ++w) Write(kMta + 4 * w, 0);
        Write(kMta + 4 * c.word, 1u << c.bit);
        Write(kMcstctrl, c.type);
        EXPECT_FALSE(Accepts(group)) << "the table is off";
        Write(kMcstctrl, c.type | 4);
        EXPECT_TRUE(Accepts(group));
        Write(kMta + 4 * c.word, ~(1u << c.bit));
        EXPECT_FALSE(Accepts(group));
    }
    Write(kFctrl, 0x100);
    EXPECT_TRUE(Accepts(group)) << "multicast promiscuous";
}

}  // namespace emudravofilters_test
