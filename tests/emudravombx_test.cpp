// The emulated 10G adapter's PF side of the VF mailboxes, written as a driver writes BAR 0: the
// buffer lock against the VF driver, messages handed over and acknowledged, the interrupt-cause and
// reset-event bits that writing 1 clears, and nerit's read-only copies of the reset events.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "devices/dravo/dravombx.h"
#include "devices/dravo/dravomodel.h"
#include "emupci.h"
#include "support/testhost.h"

namespace emudravombx_test {

using namespace emu;

namespace {

// Drives a mailbox from both ends: the PF side through 32-bit accesses to the mapped BAR 0, the VF
// side through an EmuDravoVfDriver built on the same model. Start must run before anything else,
// since Bar and the model both belong to the host it creates. After that a test acts on one end
// and checks what the other end sees.
constexpr uint64_t kBar0 = 0xF0000000;

class DravoMbxModelTest : public ::testing::Test {
protected:
    // The reset destroys the old host before the next one is built; plain assignment would keep
    // both alive for a moment.
    void Start(const std::string& device = "0x3040") {
        Host.reset();
        Host = std::make_unique<TestHost>("function 0:3:0.0 vendor=0x7A4E device=" + device +
                                          " bar0=mem64p:0xF0000000:0x20000 model=dravo\n");
        int fd = H().Open("/dev/mem", KOP_HOST_O_RDWR);
        ASSERT_GT(fd, 0);
        Bar = static_cast<uint8_t*>(H().Mmap(fd, 0x20000, kBar0));
        ASSERT_NE(Bar, nullptr);
    }
    EmuHost& H() { return Host->host(); }
    EmuDravoModel& Model() {
        return static_cast<EmuDravoModel&>(*H().Component<EmuPciBus>().Find(0, 3, 0, 0)->Model);
    }
    uint32_t Read(uint32_t offset) { return H().Read32(Bar + offset); }
    void Write(uint32_t offset, uint32_t value) { H().Write32(Bar + offset, value); }

    std::unique_ptr<TestHost> Host;
    uint8_t* Bar = nullptr;
};

}  // namespace

// VF 3's mailbox register lies at 0x04B00 + 4 * 3 = 0x04B0C. Bit 3 asks for the lock, and reading
// it back tells whether it was granted.
TEST_F(DravoMbxModelTest, Lock_IsGrantedUnlessTheVfHoldsTheBuffer) {
    Start();
    EmuDravoVfDriver vf(Model(), 3);
    Write(0x04B0C, 0x8);
    EXPECT_EQ(Read(0x04B0C), 0x8u);
    Write(0x04B0C, 0);
    vf.Mailbox().VfHoldsBuffer = true;
    Write(0x04B0C, 0x8);
    EXPECT_EQ(Read(0x04B0C), 0u);
}

TEST_F(DravoMbxModelTest, PfMessage_ReachesTheVfDriverAndIsAcknowledgedWhenAsked) {
    Start();
    EmuDravoVfDriver vf(Model(), 20);
    for (uint32_t w = 0; w < 16; ++w) Write(0x13000 + 64 * 20 + 4 * w, 0x100 + w);
    Write(0x04B00 + 4 * 20, 0x1);
    ASSERT_EQ(vf.Mailbox().Received.size(), 1u);
    EXPECT_EQ(vf.Mailbox().Received[0][15], 0x10Fu);
    // VF 20 reports in the second cause register, 16 VFs to each: messages from bit 0,
    // acknowledges from bit 16, so its acknowledge is bit 16 + 4 = 20.
    EXPECT_EQ(Read(0x00714), 0u);
    EXPECT_EQ(Read(0x04B00 + 4 * 20), 0u);  // the bit is a pulse

    vf.Mailbox().AutoAcknowledge = true;
    Write(0x04B00 + 4 * 20, 0x9);  // handed over with the lock kept
    EXPECT_EQ(Read(0x00714), 1u << 20);
    EXPECT_EQ(Read(0x04B00 + 4 * 20), 0x8u);
    Write(0x04B00 + 4 * 20, 0x2);
    EXPECT_EQ(vf.Mailbox().PfAcknowledges, 1u);
}

TEST_F(DravoMbxModelTest, CauseAndResetBits_ClearWhenWrittenWithOne) {
    Start();
    // The drivers are temporaries, so what they signal has to live on in the model. VF 33 is the
    // second of its cause register: message bit 1, acknowledge bit 17, together 0x20002.
    EmuDravoVfDriver(Model(), 33).Post(std::vector<uint32_t>{0xAB});
    EmuDravoVfDriver(Model(), 33).Acknowledge();
    EmuDravoVfDriver(Model(), 33).SignalReset();
    EXPECT_EQ(Read(0x13000 + 64 * 33), 0xABu);
    EXPECT_EQ(Read(0x00718), 0x20002u);
    Write(0x00718, 0x2);
    EXPECT_EQ(Read(0x00718), 0x20000u);
    Write(0x00718, 0);
    EXPECT_EQ(Read(0x00718), 0x20000u);
    EXPECT_EQ(Read(0x00704), 0x2u);
    Write(0x00704, 0x2);
    EXPECT_EQ(Read(0x00704), 0u);
}

TEST_F(DravoMbxModelTest, Nerit_ShowsResetEventsInItsOwnRegisters) {
    for (const char* device : {"0x3027", "0x3040"}) {
        SCOPED_TRACE(device);
        Start(device);
        EmuDravoVfDriver(Model(), 2).SignalReset();
        // VF 40 is bit 40 - 32 = 8 of the second register, hence 0x100.
        EmuDravoVfDriver(Model(), 40).SignalReset();
        const bool nerit = std::string(device) == "0x3027";
        EXPECT_EQ(Read(0x00600), nerit ? 0x4u : 0u);
        EXPECT_EQ(Read(0x001C0), nerit ? 0x100u : 0u);
        Write(0x00600, 0xFFFFFFFF);
        EXPECT_EQ(Read(0x00700), 0x4u);
    }
}

}  // namespace emudravombx_test
