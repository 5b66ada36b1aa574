// The emulated 10G adapter's data path alone: rings written in host memory and registers through
// BAR 0, frames returned by MAC loopback, the complemented descriptors of olvan revision 0, the
// counters, the knobs and the idle polls of the virtual clock.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "devices/dravo/dravodata.h"
#include "devices/dravo/dravomodel.h"
#include "emupci.h"
#include "emuwire.h"
#include "support/testhost.h"

namespace emudravodata_test {

using namespace emu;

namespace {

constexpr uint64_t kBar0 = 0xD0000000;
constexpr uint64_t kRam = 0x10000000;
constexpr uint64_t kTxRing = kRam, kRxRing = kRam + 0x1000, kTxBuffers = kRam + 0x2000, kRxBuffers = kRam + 0x12000;
constexpr uint64_t kHeadWriteback = kRam + 0x30000;
constexpr uint32_t kRingCount = 8, kBufferBytes = 2048;
constexpr uint16_t kNerit = 0x3020, kOlvan = 0x3014, kOlvanCopper = 0x3016, kTovikCopper = 0x3040;
constexpr uint32_t kLinks = 0x042A4, kEsdp = 0x00020, kAutoc = 0x042A0;
constexpr uint32_t kLinkUp = 1u << 30;

// Advanced and legacy transmit commands: data with end of packet and report status.
constexpr uint32_t kAdvancedSend = 0x2B300000, kLegacySend = 0x0B000000;

class DravoDataModelTest : public ::testing::Test {
protected:
    // The function at 0:6:0.0, and the lines of `more` functions after it.
    void Start(uint16_t device, const std::string& keys = "", int revision = 1, const std::string& more = "") {
        char line[512];
        std::snprintf(line, sizeof(line),
                      "machine name=bench\nfunction 0:6:0.0 vendor=0x7A4E device=0x%04X revision=%d "
                      "bar0=mem32:0x%llX:0x20000 model=dravo %s\n",
                      device, revision, static_cast<unsigned long long>(kBar0), keys.c_str());
        Host = std::make_unique<TestHost>(line + more);
        ASSERT_EQ(H().MachineError(), "");
        H().AddRam(kRam, 0x40000);
        const int fd = H().Open("/dev/mem", KOP_HOST_O_RDWR);
        ASSERT_GT(fd, 0);
        Bar = static_cast<uint8_t*>(H().Mmap(fd, 0x20000, kBar0));
        ASSERT_NE(Bar, nullptr);
    }
    EmuHost& H() { return Host->host(); }
    EmuDravoModel& Model(uint32_t device = 6) {
        return static_cast<EmuDravoModel&>(*H().Component<EmuPciBus>().Find(0, device, 0, 0)->Model);
    }
    uint32_t Read(uint32_t offset) { return H().Read32(Bar + offset); }
    void Write(uint32_t offset, uint32_t value) { H().Write32(Bar + offset, value); }

    // Receive queue 0 and transmit queue 0 programmed as the module programs them, MAC loopback on.
    void Program(bool advanced, bool complemented = false) {
        Complemented = complemented;
        for (uint32_t i = 0; i < kRingCount; ++i) {
            const uint64_t buffer = kRxBuffers + uint64_t{kBufferBytes} * i;
            PutDescriptor(kRxRing, i, {static_cast<uint32_t>(buffer), 0, 0, 0});
        }
        Write(0x02100, (advanced ? 1u << 25 : 0) | kBufferBytes / 1024);
        Write(0x01000, static_cast<uint32_t>(kRxRing));
        Write(0x01008, kRingCount * 16);
        Write(0x01028, 1u << 25);
        Write(0x01018, kRingCount - 1);
        Write(0x03000, 1);
        Write(0x06000, static_cast<uint32_t>(kTxRing));
        Write(0x06008, kRingCount * 16);
        Write(0x06028, 1u << 25);
        Write(0x04A80, 1);
        Write(0x04240, 1u << 15);
    }
    void PutDescriptor(uint64_t ring, uint32_t index, std::vector<uint32_t> words) {
        for (uint32_t& word : words)
            if (Complemented) word = ~word;
        ASSERT_TRUE(H().PhysWrite(ring + 16 * index, words.data(), 16));
    }
    std::vector<uint32_t> GetDescriptor(uint64_t ring, uint32_t index) {
        std::vector<uint32_t> words(4);
        EXPECT_TRUE(H().PhysRead(ring + 16 * index, words.data(), 16));
        for (uint32_t& word : words)
            if (Complemented) word = ~word;
        return words;
    }
    // Places a frame in transmit slot `index` and moves the tail past it.
    void Send(uint32_t index, const std::vector<uint8_t>& frame, uint32_t command, uint32_t status = 0) {
        const uint64_t buffer = kTxBuffers + uint64_t{kBufferBytes} * index;
        ASSERT_TRUE(H().PhysWrite(buffer, frame.data(), frame.size()));
        PutDescriptor(kTxRing, index, {static_cast<uint32_t>(buffer), 0, command | static_cast<uint32_t>(frame.size()), status});
        Write(0x06018, index + 1);
    }
    // Polls receive head 0 until it leaves `from` (bounded).
    void AwaitReceive(uint32_t from) {
        for (int i = 0; i < 100 && Read(0x01010) == from; ++i) {
        }
    }
    // A clause 45 read of the PHY at MDIO address 0 through MSCA and MSRWD.
    uint16_t MdioRead(uint32_t device, uint32_t reg) {
        Write(0x0425C, reg | device << 16 | 1u << 30);  // the address cycle
        Read(0x0425C);
        Write(0x0425C, device << 16 | 3u << 26 | 1u << 30);
        Read(0x0425C);
        return static_cast<uint16_t>(Read(0x04260) >> 16);
    }
    static std::vector<uint8_t> Frame(size_t size, uint8_t seed) {
        std::vector<uint8_t> frame(size);
        for (size_t i = 0; i < size; ++i) frame[i] = static_cast<uint8_t>(seed + i);
        return frame;
    }

    std::unique_ptr<TestHost> Host;
    uint8_t* Bar = nullptr;
    bool Complemented = false;
};

}  // namespace

TEST_F(DravoDataModelTest, MacLoopback_ReturnsTheFrameToReceiveQueue0InTheQueuesForm) {
    struct Case {
        uint16_t Device;
        int Revision;
        bool Advanced;
        bool Complemented;
    };
    for (const Case c : {Case{kNerit, 1, false, false}, Case{kNerit, 1, true, false}, Case{kOlvan, 1, false, false},
                         Case{kOlvan, 0, false, true}, Case{kOlvan, 0, true, true}}) {
        SCOPED_TRACE(testing::Message() << c.Device << " rev " << c.Revision << " advanced " << c.Advanced);
        ASSERT_NO_FATAL_FAILURE(Start(c.Device, "", c.Revision));
        Program(c.Advanced, c.Complemented);
        const std::vector<uint8_t> frame = Frame(100, 7);
        Send(0, frame, c.Advanced ? kAdvancedSend : kLegacySend);
        EXPECT_EQ(Read(0x06010), 1u);
        EXPECT_EQ(GetDescriptor(kTxRing, 0)[3] & 1, 1u);  // done written back
        AwaitReceive(0);
        ASSERT_EQ(Read(0x01010), 1u);
        const std::vector<uint32_t> wb = GetDescriptor(kRxRing, 0);
        if (c.Advanced) {
            EXPECT_EQ(wb[2] & 3, 3u);  // done, end of packet
            EXPECT_EQ(wb[3] & 0xFFFF, 100u);
        } else {
            EXPECT_EQ(wb[2] & 0xFFFF, 100u);
            EXPECT_EQ(wb[3] & 0xFF, 3u);
        }
        std::vector<uint8_t> got(100);
        ASSERT_TRUE(H().PhysRead(kRxBuffers, got.data(), got.size()));
        EXPECT_EQ(got, frame);
        Host.reset();
    }
}

TEST_F(DravoDataModelTest, Counters_MoveWithTheTrafficAndClearWhenRead) {
    ASSERT_NO_FATAL_FAILURE(Start(kNerit));
    Program(false);
    Send(0, Frame(64, 1), kLegacySend);
    Send(1, Frame(64, 2), kLegacySend);
    AwaitReceive(0);
    AwaitReceive(1);
    EXPECT_EQ(Read(0x04080), 2u);  // good packets transmitted
    EXPECT_EQ(Read(0x04074), 2u);  // good packets received
    EXPECT_EQ(Read(0x06030), 2u);  // queue 0 transmitted
    EXPECT_EQ(Read(0x01030), 2u);  // queue 0 received
    EXPECT_EQ(Read(0x04074), 0u);
    // A frame with a bad check sequence counts as a CRC error and is dropped unless bad packets are
    // stored.
    H().Component<EmuWire>().Inject(*Model().Data->Port, Frame(64, 3), true);
    EXPECT_EQ(Read(0x04000), 1u);
    EXPECT_EQ(Model().Data->RxBadDropped, 1u);
    Write(0x05080, 0x2);
    H().Component<EmuWire>().Inject(*Model().Data->Port, Frame(64, 4), true);
    EXPECT_EQ(Read(0x01010), 3u);
    EXPECT_EQ(GetDescriptor(kRxRing, 2)[3] & 0x100, 0x100u);
}

TEST_F(DravoDataModelTest, Knobs_WithholdTheWritebackAndFillTheRing) {
    ASSERT_NO_FATAL_FAILURE(Start(kNerit, "tx_writeback=never:1 rx_ring=full:1"));
    Program(false);
    Write(0x06038, static_cast<uint32_t>(kHeadWriteback) | 1);
    Send(0, Frame(64, 1), kLegacySend);
    EXPECT_EQ(GetDescriptor(kTxRing, 0)[3] & 1, 0u);
    uint32_t head = 0xFFFF;
    ASSERT_TRUE(H().PhysRead(kHeadWriteback, &head, 4));
    EXPECT_EQ(head, 0u);  // the word was never written
    AwaitReceive(0);
    EXPECT_EQ(Read(0x01010), 0u);  // the ring read full
    EXPECT_EQ(Model().Data->RxNoDescriptor, 1u);
    Send(1, Frame(64, 2), kLegacySend);
    EXPECT_EQ(GetDescriptor(kTxRing, 1)[3] & 1, 1u);
    ASSERT_TRUE(H().PhysRead(kHeadWriteback, &head, 4));
    EXPECT_EQ(head, 2u);
    AwaitReceive(0);
    EXPECT_EQ(Read(0x01010), 1u);
}

TEST_F(DravoDataModelTest, Transmit_WaitsForTheQueueAndDmaEnableAndInsertsALegacyVlanTag) {
    ASSERT_NO_FATAL_FAILURE(Start(kNerit));
    Program(false);
    Write(0x04A80, 0);
    const std::vector<uint8_t> frame = Frame(60, 9);
    Send(0, frame, kLegacySend | 1u << 30, 0x0123u << 16);
    EXPECT_EQ(Read(0x06010), 0u);
    Write(0x04A80, 1);  // the ring is walked now
    EXPECT_EQ(Read(0x06010), 1u);
    AwaitReceive(0);
    const std::vector<uint32_t> wb = GetDescriptor(kRxRing, 0);
    EXPECT_EQ(wb[2] & 0xFFFF, 64u);
    EXPECT_EQ(wb[3] >> 16, 0x0123u);
    EXPECT_NE(wb[3] & 0x8, 0u);
}

TEST_F(DravoDataModelTest, ReceiveHeadPolls_LetTheClockRunToTheNextArrival) {
    ASSERT_NO_FATAL_FAILURE(Start(kNerit, "wire=loopback link_up_delay_us=0"));
    Program(false);
    Write(0x04240, 0);  // the plug returns the frames now
    EmuWire& wire = H().Component<EmuWire>();
    const uint64_t before = H().NowNanoseconds();
    wire.Inject(*Model().Data->Port, Frame(64, 5));
    EXPECT_EQ(Read(0x01010), 1u);
    // Nothing more comes: a spinning poll moves the clock in idle steps instead of hanging.
    for (int i = 0; i < 5; ++i) Read(0x01010);
    EXPECT_GE(H().NowNanoseconds() - before, wire.IdleStepNs);
}

// LINKS (0x042A4): bit 30 link up, bits 29:28 the speed field, bit 27 the alternate speed; olvan's
// bit 29 is 10 Gb/s.
TEST_F(DravoDataModelTest, Links_FollowThePortOnTheWire) {
    struct Case {
        uint16_t Device;
        const char* Keys;
        uint32_t Mask;
        uint32_t Links;
    };
    const Case cases[] = {
        {kNerit, "links=0x12345678", 0xFFFFFFFF, 0x12345678},  // never plugged: the line's value
        {kNerit, "wire=none", 1u << 30, 0},
        {kNerit, "wire=loopback", 0x78000000, 0x70000000},
        {kNerit, "wire=loopback port_speeds=0x20", 0x78000000, 0x60000000},
        {kNerit, "wire=loopback port_speeds=0x8", 0x78000000, 0x50000000},
        {kNerit, "wire=loopback port_speeds=0x2", 0x78000000, 0x40000000},
        {kNerit, "wire=loopback port_speeds=0x400", 0x78000000, 0x78000000},
        {kNerit, "wire=loopback port_speeds=0x800", 0x78000000, 0x58000000},
        {kNerit, "wire=loopback port_speeds=0x4000", 0x78000000, 0x70000000},
        {kOlvan, "wire=loopback", 0x60000000, 0x60000000},
        {kOlvan, "wire=loopback port_speeds=0x20", 0x60000000, 0x40000000},
        {kOlvan, "wire=none", 1u << 30, 0},
        {kNerit, "wire=loopback link_up_delay_us=1000", 1u << 30, 0},  // not yet up
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Keys);
        ASSERT_NO_FATAL_FAILURE(Start(c.Device, c.Keys));
        EXPECT_EQ(Read(0x042A4) & c.Mask, c.Links);
        Host.reset();
    }
}

TEST_F(DravoDataModelTest, Links_UpAfterTheLinkUpDelayInVirtualTime) {
    ASSERT_NO_FATAL_FAILURE(Start(kNerit, "wire=loopback link_up_delay_us=1000"));
    H().AdvanceMicroseconds(999);
    EXPECT_EQ(Read(0x042A4) & (1u << 30), 0u);
    H().AdvanceMicroseconds(1);
    EXPECT_EQ(Read(0x042A4) & (1u << 30), 1u << 30);
}

TEST_F(DravoDataModelTest, Links_UpInMacLoopbackWithNothingPluggedIn) {
    ASSERT_NO_FATAL_FAILURE(Start(kNerit, "wire=none port_speeds=0x20"));
    Write(0x04240, 1u << 15);
    EXPECT_EQ(Read(0x042A4) & 0x70000000, 0x60000000u);
    Write(0x04240, 0);
    EXPECT_EQ(Read(0x042A4) & (1u << 30), 0u);
}

TEST_F(DravoDataModelTest, Links_FollowCablingAtRunTimeOnALineWithoutWire) {
    ASSERT_NO_FATAL_FAILURE(Start(kNerit, "links=0x40000000"));
    EmuWire& wire = H().Component<EmuWire>();
    EmuWirePort& port = *Model().Data->Port;
    wire.PlugLoopback(port);
    EXPECT_EQ(Read(0x042A4) & 0x70000000, 0x70000000u);
    wire.Unplug(port);
    EXPECT_EQ(Read(0x042A4) & (1u << 30), 0u);  // down: no longer the line's value
}

// On a wire= line the port offers only what its side allows: the multispeed fiber module's selected
// rate among the line's speeds (nothing with the laser off), AUTOC's backplane modes, the copper PHY's
// abilities; the link comes up at the best speed both ends offer, with bit 31 in the auto-negotiated
// modes.
TEST_F(DravoDataModelTest, Links_OnTheWireWithinWhatThePortsSideAllows) {
    constexpr uint32_t k10GRate = 0x2020, k1GRate = 0x2000, kLaserOff = 0x8;
    constexpr uint32_t kKx4 = 1u << 31, kKx = 1u << 30, kKr = 1u << 16, kMode4 = 4u << 13;
    struct Case {
        const char* Name;
        uint16_t Device;
        const char* Keys;
        uint32_t Register, Value;  // written first (Register 0: nothing)
        uint32_t Mask, Links;
    };
    const Case cases[] = {
        {"fiber, no rate selected", kNerit, "wire=loopback fiber_link=both", 0, 0, kLinkUp, 0},
        {"fiber at 10 Gb/s", kNerit, "wire=loopback fiber_link=both", kEsdp, k10GRate, 0x70000000, 0x70000000},
        {"fiber at 1 Gb/s", kNerit, "wire=loopback fiber_link=both", kEsdp, k1GRate, 0x70000000, 0x60000000},
        {"a rate the module does not take", kNerit, "wire=loopback fiber_link=1g", kEsdp, k10GRate, kLinkUp, 0},
        {"laser off", kNerit, "wire=loopback fiber_link=both", kEsdp, k10GRate | kLaserOff, kLinkUp, 0},
        {"a rate the port does not run at", kNerit, "wire=loopback fiber_link=both port_speeds=0x20", kEsdp, k10GRate,
         kLinkUp, 0},
        {"fiber without wire=: the partner alone", kNerit, "fiber_link=both", kEsdp, k1GRate, 0x70000000, 0x60000000},
        {"backplane KX4 and KX", kNerit, "wire=loopback backplane_link=up", kAutoc, kMode4 | kKx4 | kKx, 0xF0000000,
         0xF0000000},
        {"backplane, the port at 1 Gb/s only", kNerit, "wire=loopback backplane_link=up port_speeds=0x20", kAutoc,
         kMode4 | kKx4 | kKx, 0xF0000000, 0xE0000000},
        {"backplane partner refusing KR", kNerit, "wire=loopback backplane_link=nokr", kAutoc, kMode4 | kKx4 | kKr,
         0xC0000000, 0},
        {"backplane outside the auto-negotiated modes", kNerit, "wire=loopback backplane_link=up", kAutoc, kKx4,
         0xC0000000, 0},
        {"no backplane partner", kNerit, "wire=loopback backplane_link=none", kAutoc, kMode4 | kKx4, kLinkUp, 0},
        {"olvan backplane KX", kOlvan, "wire=loopback backplane_link=up", kAutoc, kMode4 | kKx, 0xE0000000, 0xC0000000},
        {"copper PHY at 100 Mb/s", kTovikCopper, "wire=loopback port_speeds=0x8", 0, 0, 0x70000000, 0x50000000},
        {"copper PHY without 5 Gb/s", kTovikCopper, "wire=loopback port_speeds=0x800", 0, 0, kLinkUp, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_NO_FATAL_FAILURE(Start(c.Device, c.Keys));
        if (c.Register != 0) Write(c.Register, c.Value);
        EXPECT_EQ(Read(kLinks) & c.Mask, c.Links);
        Host.reset();
    }
}

// A multispeed fiber port cabled to a port that runs at 1 Gb/s only: no link at the 10 Gb/s rate, both
// up at 1 Gb/s once the module is switched to it.
TEST_F(DravoDataModelTest, Links_CabledFiberComesUpAtTheRateBothEndsTake) {
    ASSERT_NO_FATAL_FAILURE(Start(kNerit, "wire=0:7:0.0 fiber_link=both", 1,
                                  "function 0:7:0.0 vendor=0x7A4E device=0x3020 revision=1 "
                                  "bar0=mem32:0xD1000000:0x20000 model=dravo port_speeds=0x20\n"));
    Write(kEsdp, 0x2020);
    EXPECT_EQ(Read(kLinks) & kLinkUp, 0u);
    EXPECT_EQ(Model(7).ReadDword(kLinks) & kLinkUp, 0u);
    Write(kEsdp, 0x2000);
    EXPECT_EQ(Model(7).ReadDword(kLinks) & 0x70000000, 0x60000000u);
    EXPECT_EQ(Read(kLinks) & 0x70000000, 0x60000000u);
}

// AUTOC written with bit 12 restarts the pipeline and with it the port's link: down at once, up after
// link_up_delay_us; without a pipeline restart the link stays.
TEST_F(DravoDataModelTest, Links_AutocRestartRestartsTheLinkOnTheWire) {
    struct Case {
        const char* Keys;
        bool Restarts;
    };
    for (const Case& c : {Case{"", true}, Case{" pipeline_restart=never", false}}) {
        SCOPED_TRACE(c.Keys);
        ASSERT_NO_FATAL_FAILURE(Start(kNerit, std::string("wire=loopback link_up_delay_us=1000") + c.Keys));
        H().AdvanceMicroseconds(1000);
        ASSERT_EQ(Read(kLinks) & kLinkUp, kLinkUp);
        Write(kAutoc, 1u << 12);
        EXPECT_EQ(Read(kLinks) & kLinkUp, c.Restarts ? 0u : kLinkUp);
        H().AdvanceMicroseconds(999);
        EXPECT_EQ(Read(kLinks) & kLinkUp, c.Restarts ? 0u : kLinkUp);
        H().AdvanceMicroseconds(1);
        EXPECT_EQ(Read(kLinks) & kLinkUp, kLinkUp);
        Host.reset();
    }
}

// The tn PHY's vendor status (30.1: bit 3 link up, bit 4 1 Gb/s) reports the port's link on the wire.
TEST_F(DravoDataModelTest, TnPhyStatus_FollowsThePortOnTheWire) {
    struct Case {
        const char* Keys;
        uint16_t Status;
    };
    const Case cases[] = {
        {"wire=loopback", 0x0008},
        {"wire=loopback port_speeds=0x20", 0x0018},
        {"wire=none", 0x0000},
        {"tn_link=1", 0x0008},  // not on the wire: the line's link
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Keys);
        ASSERT_NO_FATAL_FAILURE(Start(kOlvanCopper, c.Keys));
        EXPECT_EQ(MdioRead(30, 1) & 0x0018, c.Status);
        Host.reset();
    }
}

}  // namespace emudravodata_test
