// The emulated wire and the test device's data path, driven through the device's registers and
// descriptor rings in the emulated host's memory.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "devices/test/testmodel.h"
#include "emupci.h"
#include "emuwire.h"
#include "support/testhost.h"

namespace emuwire_test {

namespace {

using Model = emu::EmuTestDeviceModel;

// Each port owns 1 MiB from here: transmit ring at +0, receive ring at +0x1000, then 8 transmit
// and 8 receive buffers from +0x2000. The last buffer ends at 0x2000 + 16 * 0x5000 = 0x52000, well
// inside the port's share. The base lies above 4 GiB, so the high halves of the address registers
// and descriptors must work too.
constexpr uint64_t kWireDma = 0x2'0000'0000ULL;  // memory the tests hand to the devices
constexpr uint64_t kWireDmaPerPort = 0x100000;
// One slot has to stay unused: handing over all 8 would bring the tail back to its starting value,
// which is also its value when nothing was handed over. The fullest ring these tests set up has
// kWireRing - 1 = 7 descriptors.
constexpr uint32_t kWireRing = 8;                // descriptors per ring in these tests
constexpr uint32_t kWireBufferSpacing = 0x5000;  // room for the largest frame and a guard

// One test-device port seen from software: its registers and its rings in memory.
class WireNic {
public:
    // When no function is found, the expectation fails without stopping the test, and Device and
    // Regs stay null. The 0x8000 bytes mapped match the bar size in WireMachine. `index` picks the
    // port's share of memory, so two ports must not be given the same one.
    WireNic(emu::EmuHost& host, uint32_t packed_location, int index) : Host(host) {
        auto* function = host.Component<emu::EmuPciBus>().FindPacked(packed_location);
        EXPECT_NE(function, nullptr);
        if (function == nullptr) return;
        Device = static_cast<Model*>(function->Model.get());
        int32_t error = 0;
        Regs = static_cast<uint8_t*>(host.MapPhysical(function->Bars.at(0).Address, 0x8000, error));
        Dma = kWireDma + kWireDmaPerPort * static_cast<uint64_t>(index);
    }

    uint32_t Read(uint32_t offset) { return Host.Read32(Regs + offset); }
    void Write(uint32_t offset, uint32_t value) { Host.Write32(Regs + offset, value); }

    uint64_t TxRing() const { return Dma; }
    uint64_t RxRing() const { return Dma + 0x1000; }
    uint64_t TxBuffer(uint32_t i) const { return Dma + 0x2000 + kWireBufferSpacing * i; }
    uint64_t RxBuffer(uint32_t i) const { return Dma + 0x2000 + kWireBufferSpacing * (kWireRing + i); }

    // Rings of kWireRing descriptors on queue 0, units on with the extra control bits.
    void Start(uint32_t control = 0) {
        // Base and length go in before the queue is enabled, and the units come on last, so the
        // device meets a complete ring. For port 0 the transmit base splits into low 0 and high 2.
        // Start leaves TxTail and RxTail alone; after a device reset the caller has to zero them
        // first.
        Write(Model::kTxQueues + Model::kQueueBaseLow, static_cast<uint32_t>(TxRing()));
        Write(Model::kTxQueues + Model::kQueueBaseHigh, static_cast<uint32_t>(TxRing() >> 32));
        Write(Model::kTxQueues + Model::kQueueLength, kWireRing);
        Write(Model::kTxQueues + Model::kQueueControl, 1);
        Write(Model::kRxQueues + Model::kQueueBaseLow, static_cast<uint32_t>(RxRing()));
        Write(Model::kRxQueues + Model::kQueueBaseHigh, static_cast<uint32_t>(RxRing() >> 32));
        Write(Model::kRxQueues + Model::kQueueLength, kWireRing);
        Write(Model::kRxQueues + Model::kQueueControl, 1);
        Write(Model::kCtrl, Model::kCtrlTx | Model::kCtrlRx | control);
    }

    void SetLink(uint32_t value) { Write(Model::kLinkCtrl, value); }

    // Hands `count` receive buffers of `size` bytes to the device.
    void GiveReceive(uint32_t count, uint32_t size = 2048) {
        for (uint32_t n = 0; n < count; ++n) {
            // Starting from zeroes also clears the status field at bytes 10 and 11, so a done bit
            // left from an earlier lap of the ring cannot be mistaken for a new one.
            uint8_t descriptor[16] = {};
            Put(descriptor, RxBuffer(RxTail), 8);
            Put(descriptor + 8, size, 2);
            Host.PhysWrite(RxRing() + 16 * RxTail, descriptor, sizeof(descriptor));
            RxTail = (RxTail + 1) % kWireRing;
        }
        // The tail is written once, after the descriptors are in memory, so the device sees the
        // whole batch at once and never a half-written descriptor.
        Write(Model::kRxQueues + Model::kQueueTail, RxTail);
    }

    // Queues one frame (length as given, buffer holding `frame`) and writes TAIL.
    void Send(const std::vector<uint8_t>& frame, uint32_t options = Model::kTxReportStatus,
              uint32_t length = UINT32_MAX) {
        // The tail write at the end does the work: with unit and queue on, the device transmits
        // inside that register write, so the tests can check status and tap as soon as Send
        // returns. With either one off, the frame stays queued until it is switched on.
        uint32_t slot = TxTail;
        Host.PhysWrite(TxBuffer(slot), frame.data(), frame.size());
        uint8_t descriptor[16] = {};
        Put(descriptor, TxBuffer(slot), 8);
        // UINT32_MAX stands for the frame's own size, which leaves 0 free as a real length to
        // test. The field is 16 bits wide and Put drops anything above that.
        Put(descriptor + 8, length == UINT32_MAX ? frame.size() : length, 2);
        // The low half of the options holds flags and the high half the VLAN tag, so tag 0x6123 is
        // passed as 0x6123 << 16.
        Put(descriptor + 12, options, 4);
        Host.PhysWrite(TxRing() + 16 * slot, descriptor, sizeof(descriptor));
        TxTail = (TxTail + 1) % kWireRing;
        Write(Model::kTxQueues + Model::kQueueTail, TxTail);
    }

    // A decoded copy, so it stays valid when the ring slot is reused.
    struct Received {
        uint16_t Length = 0, Status = 0;
        uint32_t Flags = 0;
        std::vector<uint8_t> Bytes;
    };
    // Receive descriptor i as the device wrote it back, with the bytes it stored.
    Received Taken(uint32_t i) {
        // The device writes the frame length over the buffer size at byte 8. On a slot it has not
        // yet filled, Length is therefore still the size software offered, for example 2048, with
        // Status 0; check Status or RxHead before relying on Bytes.
        uint8_t descriptor[16] = {};
        Host.PhysRead(RxRing() + 16 * i, descriptor, sizeof(descriptor));
        Received r;
        r.Length = static_cast<uint16_t>(descriptor[8] | descriptor[9] << 8);
        r.Status = static_cast<uint16_t>(descriptor[10] | descriptor[11] << 8);
        std::memcpy(&r.Flags, descriptor + 12, 4);
        r.Bytes.resize(r.Length);
        if (r.Length != 0) Host.PhysRead(RxBuffer(i), r.Bytes.data(), r.Length);
        return r;
    }
    // Reads only the two status bytes at offset 10. Send zeroes them, so a nonzero value was
    // written by the device for the latest frame in that slot.
    uint16_t TxStatus(uint32_t i) {
        uint8_t status[2] = {};
        Host.PhysRead(TxRing() + 16 * i + 10, status, 2);
        return static_cast<uint16_t>(status[0] | status[1] << 8);
    }
    uint32_t Counter(Model::Counter counter) { return Read(Model::kCounters + 4 * counter); }
    uint32_t RxHead() { return Read(Model::kRxQueues + Model::kQueueHead); }
    uint32_t TxHead() { return Read(Model::kTxQueues + Model::kQueueHead); }
    // The first address byte is in the lowest bits of the low register: 02:AA:BB:CC:DD:EE reads as
    // low 0xCCBBAA02, with 0xEEDD in the low half of the high register. The upper half of the high
    // register is ignored.
    std::vector<uint8_t> Mac() {
        uint32_t low = Read(Model::kMacLow), high = Read(Model::kMacHigh);
        return {static_cast<uint8_t>(low),       static_cast<uint8_t>(low >> 8), static_cast<uint8_t>(low >> 16),
                static_cast<uint8_t>(low >> 24), static_cast<uint8_t>(high),     static_cast<uint8_t>(high >> 8)};
    }
    // Reaches past the registers to the port's tap and arrival count. Looking at those costs no
    // virtual time, whereas a register access does. Device must have been found.
    emu::EmuWirePort& Port() { return *Device->Port; }

    // Stores the lowest `bytes` bytes, least significant first, whatever the byte order of the
    // machine running the test. It is static so that a test can also build a descriptor by hand.
    static void Put(uint8_t* p, uint64_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
    }

    emu::EmuHost& Host;
    Model* Device = nullptr;
    uint8_t* Regs = nullptr;
    uint64_t Dma = 0;
    // Software's copy of the two tails, naming the next slot to fill. They must agree with the
    // device's registers, so code that resets the device or writes a descriptor itself has to
    // update them.
    uint32_t TxTail = 0, RxTail = 0;
};

// A frame to `destination` whose payload bytes count up from `id`.
std::vector<uint8_t> WireFrame(const std::vector<uint8_t>& destination, uint8_t id, size_t length = 64) {
    // `length` must be at least 14, the two addresses and the type, because those bytes are stored
    // without a check. Runt frames are made through Send's length argument instead.
    std::vector<uint8_t> frame(length);
    std::copy(destination.begin(), destination.end(), frame.begin());
    const uint8_t source[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    std::copy(std::begin(source), std::end(source), frame.begin() + 6);
    // 0x88B5 is an EtherType set aside for local experiments, so the frame does not look like IP
    // or a VLAN-tagged frame.
    frame[12] = 0x88;
    frame[13] = 0xB5;
    // With id 7, byte 14 is 7 and byte 15 is 8, wrapping after 255. Different ids give different
    // payloads, so comparing bytes also shows which frame arrived.
    for (size_t i = 14; i < length; ++i) frame[i] = static_cast<uint8_t>(id + i - 14);
    return frame;
}

const std::vector<uint8_t> kWireBroadcast(6, 0xFF);

// One test-device function, or two with `second_keys`.
std::string WireMachine(const std::string& first_keys, const char* second_keys = nullptr) {
    // An empty `second_keys` still adds the second function, with default settings; only a null
    // pointer leaves it out. Each line ends in a newline, so a test can append a third function to
    // the result.
    std::string text = "function 0:3:0.0 model=test bar0=mem32:0xF0000000:0x8000 " + first_keys + "\n";
    if (second_keys != nullptr)
        text += std::string("function 0:3:0.1 model=test bar0=mem32:0xF0010000:0x8000 ") + second_keys + "\n";
    return text;
}

constexpr uint32_t kWireFirst = 0x0003;   // packed 0:3:0.0
// Bus 3 supplies the low bits and function 1 adds 0x2000.
constexpr uint32_t kWireSecond = 0x2003;  // packed 0:3:0.1

// Boot builds a fresh machine and wraps its one or two functions in A and B. Host is declared
// before A and B, so at teardown the wrappers, which hold a reference to the host, are destroyed
// first.
class WireTest : public ::testing::Test {
protected:
    void Boot(const std::string& machine) {
        // Tests with a case table call Boot once per case. The wrappers go before the host they
        // refer to, and the old host is gone before the new one is built.
        A.reset();
        B.reset();
        Host.reset();
        Host = std::make_unique<TestHost>(machine);
        // Read straight after the machine is built, so link delays can be measured from when the
        // ports came up and not from the test's first access.
        BootNs = (*Host)->NowNanoseconds();
        (*Host)->AddRam(kWireDma, 4 * kWireDmaPerPort);
        A = std::make_unique<WireNic>(Host->host(), kWireFirst, 0);
        // The function is looked up first because WireNic's constructor fails the test on a
        // missing one. On a one-port machine B stays null.
        if ((*Host)->Component<emu::EmuPciBus>().FindPacked(kWireSecond) != nullptr)
            B = std::make_unique<WireNic>(Host->host(), kWireSecond, 1);
    }
    emu::EmuHost& H() { return Host->host(); }
    emu::EmuWire& Wire() { return H().Component<emu::EmuWire>(); }

    std::unique_ptr<TestHost> Host;
    std::unique_ptr<WireNic> A, B;
    uint64_t BootNs = 0;  // when the ports came up (their first link reset)
};

// A LINK_CTRL value with the link enabled and the loopback mode in its own field. The shift binds
// tighter than the OR, so only the mode is moved.
uint32_t WireLoopback(uint32_t mode) { return Model::kLinkEnable | mode << Model::kLinkLoopbackShift; }

// ---- loopback ----

TEST_F(WireTest, MacLoopbackReturnsTheFrameByteIdentical) {
    Boot(WireMachine(""));
    A->Start();
    A->SetLink(WireLoopback(1));
    A->GiveReceive(4);
    auto frame = WireFrame(A->Mac(), 7, 1500);
    // The tail write in Send itself takes virtual time, so the send stamp must come out strictly
    // later than this reading.
    uint64_t before = H().NowNanoseconds();
    A->Send(frame);
    EXPECT_EQ(A->TxStatus(0) & Model::kStatusDone, Model::kStatusDone);
    EXPECT_EQ(A->RxHead(), 1u);
    auto got = A->Taken(0);
    EXPECT_EQ(got.Status, Model::kStatusDone);
    EXPECT_EQ(got.Bytes, frame);
    ASSERT_EQ(A->Port().Tap.size(), 1u);
    EXPECT_EQ(A->Port().Tap[0].Bytes, frame);
    EXPECT_GT(A->Port().Tap[0].SendNs, before);
    EXPECT_EQ(A->Counter(Model::kTxFrames), 1u);
    EXPECT_EQ(A->Counter(Model::kTxBytes), 1500u);
    EXPECT_EQ(A->Counter(Model::kRxFrames), 1u);
    EXPECT_EQ(A->Counter(Model::kRxBytes), 1500u);
}

TEST_F(WireTest, LoopbackModesReturnFramesWhateverIsPluggedInAndModesZeroAndFourNeedLink) {
    // The port is unplugged, so a frame can only come back inside the device. Modes 0 and 4 depend
    // on a link and drop it; mode 8 gives the same result as those two.
    struct Case {
        uint32_t mode;
        bool returned;
    } cases[] = {{0, false}, {1, true}, {2, true}, {3, true}, {4, false}, {5, true}, {6, true}, {7, true}, {8, false}};
    for (const auto& c : cases) {
        Boot(WireMachine(""));  // unplugged: no link
        A->Start();
        A->SetLink(WireLoopback(c.mode));
        A->GiveReceive(1);
        A->Send(WireFrame(A->Mac(), 1));
        EXPECT_EQ(A->Counter(Model::kRxFrames), c.returned ? 1u : 0u) << "mode " << c.mode;
        EXPECT_EQ(A->Counter(Model::kTxDropped), c.returned ? 0u : 1u) << "mode " << c.mode;
        // Every descriptor is written back, sent or not.
        EXPECT_EQ(A->TxStatus(0), Model::kStatusDone) << "mode " << c.mode;
    }
}

TEST_F(WireTest, InternalLoopbackDoesNotReachTheCabledPartner) {
    Boot(WireMachine("wire=0:3:0.1", ""));
    A->Start();
    B->Start();
    // B gets buffers and the frame is a broadcast, so neither a full ring nor the address filter
    // could hide a frame that leaked onto the cable.
    B->GiveReceive(2);
    A->GiveReceive(2);
    A->SetLink(WireLoopback(1));
    A->Send(WireFrame(kWireBroadcast, 1));
    EXPECT_EQ(A->Counter(Model::kRxFrames), 1u);
    EXPECT_EQ(B->Counter(Model::kRxFrames), 0u);
}

// ---- link ----

TEST_F(WireTest, CabledPortsLinkAtTheBestSpeedBothOffer) {
    // Speeds are bit masks. The link takes the fastest rate present in both ends' sets: 0xA0 and
    // 0x28 share only 0x20, while 0x80 and 0x20 share nothing and give no link. The low bits of
    // LINK_CTRL narrow the port's own set. Advertising only 0x400, which the port lacks, gives no
    // link, but forcing 0x8000, which it also lacks, ends at its best speed, 0x100.
    struct Case {
        const char* a_keys;
        const char* b_keys;
        uint32_t a_link, b_link;  // LINK_CTRL values
        uint32_t speed;           // 0: no link
    } cases[] = {
        {"port_speeds=0xA0", "port_speeds=0xA0", Model::kLinkEnable, Model::kLinkEnable, 0x80},
        {"port_speeds=0xA0", "port_speeds=0x28", Model::kLinkEnable, Model::kLinkEnable, 0x20},
        {"port_speeds=0x80", "port_speeds=0x20", Model::kLinkEnable, Model::kLinkEnable, 0},
        {"port_speeds=0x4000", "port_speeds=0x5000", Model::kLinkEnable, Model::kLinkEnable, 0x4000},
        // By rate, not by bit: 40 Gb/s above 25 Gb/s, 10 Gb/s above 2.5 Gb/s.
        {"port_speeds=0x1200", "port_speeds=0x1200", Model::kLinkEnable, Model::kLinkEnable, 0x200},
        {"port_speeds=0x480", "port_speeds=0x480", Model::kLinkEnable, Model::kLinkEnable, 0x80},
        // Advertised and forced sets.
        {"port_speeds=0xA0", "port_speeds=0xA0", Model::kLinkEnable | 0x20, Model::kLinkEnable, 0x20},
        {"port_speeds=0xA0", "port_speeds=0xA0", Model::kLinkEnable | 0xFFFF, Model::kLinkEnable, 0x80},
        {"port_speeds=0xA0", "port_speeds=0xA0", Model::kLinkEnable | Model::kLinkForce | 0x20, Model::kLinkEnable,
         0x20},
        {"port_speeds=0xA0", "port_speeds=0x20", Model::kLinkEnable | Model::kLinkForce | 0x80, Model::kLinkEnable, 0},
        {"port_speeds=0x1A0", "port_speeds=0x1A0", Model::kLinkEnable | Model::kLinkForce | 0x8000, Model::kLinkEnable,
         0x100},
        {"port_speeds=0xA0", "port_speeds=0xA0", Model::kLinkEnable | 0x400, Model::kLinkEnable, 0},
        // A disabled end.
        {"port_speeds=0xA0", "port_speeds=0xA0", 0, Model::kLinkEnable, 0},
    };
    for (const auto& c : cases) {
        Boot(WireMachine(std::string("wire=0:3:0.1 ") + c.a_keys, c.b_keys));
        A->SetLink(c.a_link);
        B->SetLink(c.b_link);
        // Status is read only after both ends are set, because the result depends on both. Bit 0
        // is link up, bit 1 a change since the last read, and the upper half the speed.
        uint32_t a = A->Read(Model::kLinkStatus), b = B->Read(Model::kLinkStatus);
        EXPECT_EQ(a & 1, c.speed != 0 ? 1u : 0u) << c.a_keys << " " << c.b_keys << " " << std::hex << c.a_link;
        EXPECT_EQ(a >> 16, c.speed) << c.a_keys << " " << c.b_keys << " " << std::hex << c.a_link;
        EXPECT_EQ(b >> 16, c.speed) << c.a_keys << " " << c.b_keys << " " << std::hex << c.a_link;
    }
}

TEST_F(WireTest, UnpluggedPortHasNoLinkAndALoopbackPlugLinksWithItself) {
    Boot(WireMachine("port_speeds=0x1020", "wire=loopback port_speeds=0x1020"));
    EXPECT_EQ(A->Read(Model::kLinkStatus) & 1, 0u);
    // Up, changed, and 0x1000 as the speed: the plug faces the port with its own set, so the
    // faster of its two speeds wins.
    EXPECT_EQ(B->Read(Model::kLinkStatus), 1u | 2u | 0x1000u << 16);
    // The plug carries frames back in loopback mode 0.
    B->Start();
    B->GiveReceive(1);
    B->Send(WireFrame(B->Mac(), 3));
    EXPECT_EQ(B->Counter(Model::kRxFrames), 1u);
    // Pulled out at run time: the link goes down and says so once.
    Wire().Unplug(B->Port());
    // 2 means down with an unread change. That read clears the change bit, so the next one gives
    // 0.
    EXPECT_EQ(B->Read(Model::kLinkStatus), 2u);
    EXPECT_EQ(B->Read(Model::kLinkStatus), 0u);
    // Cabled at run time, then the cable's end swapped for a loopback plug.
    Wire().Connect(A->Port(), B->Port(), 1000);
    EXPECT_EQ(A->Read(Model::kLinkStatus), 1u | 2u | 0x1000u << 16);
    EXPECT_EQ(B->Read(Model::kLinkStatus), 1u | 2u | 0x1000u << 16);
    // Plugging A takes the cable away from B as well, so B reports a loss of link although nothing
    // was done to B directly.
    Wire().PlugLoopback(A->Port());
    EXPECT_EQ(B->Read(Model::kLinkStatus), 2u);
    EXPECT_EQ(A->Read(Model::kLinkStatus) & 1, 1u);
}

// The key is put on B and looked at from A through Partner. No key and pause=none both advertise
// nothing; they differ only in PauseFixed.
TEST_F(WireTest, PauseKeyFixesThePortsAdvertisementWhichTheFarEndSees) {
    struct Case {
        const char* keys;
        uint32_t pause;
        bool fixed;
    } cases[] = {
        {"", 0, false},
        {"pause=none", 0, true},
        {"pause=symmetric", emu::kEmuWirePause, true},
        {"pause=asymmetric", emu::kEmuWireAsymPause, true},
        {"pause=both", emu::kEmuWirePause | emu::kEmuWireAsymPause, true},
    };
    for (const auto& c : cases) {
        Boot(WireMachine("wire=0:3:0.1", c.keys));
        const emu::EmuWirePort* far = Wire().Partner(A->Port());
        ASSERT_NE(far, nullptr);
        EXPECT_EQ(far->Pause, c.pause) << c.keys;
        EXPECT_EQ(far->PauseFixed, c.fixed) << c.keys;
    }
}

TEST_F(WireTest, LinkComesUpTheDelayAfterTheLastLinkResetAndReportsTheChangeOnce) {
    Boot(WireMachine("wire=0:3:0.1 link_up_delay_us=1000", "link_up_delay_us=300"));
    // 2000 us is longer than both ends' delays, so the first read finds the link up with its
    // change unread and the second finds the change cleared.
    H().SleepMicroseconds(2000);
    EXPECT_EQ(A->Read(Model::kLinkStatus), 1u | 2u | 0x80u << 16);
    EXPECT_EQ(A->Read(Model::kLinkStatus), 1u | 0x80u << 16);
    uint64_t reset_at = H().NowNanoseconds();
    B->SetLink(Model::kLinkEnable | Model::kLinkReset);  // B's own delay is the shorter one
    // A loses the link although only B was reset, since a link needs both ends.
    EXPECT_EQ(A->Read(Model::kLinkStatus), 2u);
    H().SleepMicroseconds(250);
    EXPECT_EQ(B->Read(Model::kLinkStatus) & 1, 0u);
    // The sleeps add up to 350 us, past B's 300 but far short of A's 1000. The link coming back
    // now shows that A's delay is not started again by a reset at B.
    H().SleepMicroseconds(100);
    EXPECT_EQ(B->Read(Model::kLinkStatus), 1u | 2u | 0x80u << 16);
    EXPECT_LT(H().NowNanoseconds() - reset_at, 400'000u);
    // The bit stays cleared after a read; LINK_CTRL reads back without the reset bit.
    EXPECT_EQ(B->Read(Model::kLinkCtrl), Model::kLinkEnable);
}

TEST_F(WireTest, FlopKnobTakesTheLinkDownAndUpAgainNTimes) {
    // Starting from up, the link spends 100 us in each state and goes down twice. Samples about
    // 100 us apart therefore read 1 0 1 0 and then stay at 1.
    Boot(WireMachine("wire=loopback link_flop=down:2 link_flop_us=100"));
    std::vector<uint32_t> seen;
    for (int i = 0; i < 7; ++i) {
        seen.push_back(A->Read(Model::kLinkStatus) & 1);
        H().SleepMicroseconds(100);
    }
    EXPECT_EQ(seen, (std::vector<uint32_t>{1, 0, 1, 0, 1, 1, 1}));
    // A flop missed between two reads is still reported.
    A->SetLink(Model::kLinkEnable | Model::kLinkReset);
    EXPECT_EQ(A->Read(Model::kLinkStatus) & 3, 3u);
    // Two flops of 100 us each way are over in about 400 us, so both reads around this sleep find
    // the link up. Only the change bit, which holds until read, shows that it went down in
    // between.
    H().SleepMicroseconds(1000);
    EXPECT_EQ(A->Read(Model::kLinkStatus) & 3, 3u);
}

// ---- frames between two ports ----

TEST_F(WireTest, CabledPortsPassFramesBothWaysAtTheirSpeedPlusTheCableDelay) {
    // The speeds in common are 0xA0 & 0x20 = 0x20, so both directions run at 1 Gb/s although A
    // could go faster.
    Boot(WireMachine("wire=0:3:0.1 cable_delay_ns=500 port_speeds=0xA0", "port_speeds=0x20"));
    A->Start();
    B->Start();
    A->GiveReceive(2);
    B->GiveReceive(2);
    struct Way {
        WireNic* from;
        WireNic* to;
    } ways[] = {{A.get(), B.get()}, {B.get(), A.get()}};
    for (const auto& way : ways) {
        auto frame = WireFrame(way.to->Mac(), 9, 1000);  // 8,000 ns at 1 Gb/s
        way.from->Send(frame);
        ASSERT_EQ(way.from->Port().Tap.size(), 1u);
        uint64_t sent = way.from->Port().Tap.back().SendNs;
        // The transmit lasted the frame's wire time.
        EXPECT_GE(H().NowNanoseconds(), sent + 8000);
        // The sender is busy for the 8000 ns the frame occupies the wire, but not for the 500 ns
        // of cable. This bound also keeps the unsigned subtraction below from wrapping.
        EXPECT_LT(H().NowNanoseconds(), sent + 8500);
        H().AdvanceNanoseconds(sent + 8499 - H().NowNanoseconds());
        // The arrival is due at 8000 + 500 = 8500 ns after the send, and this is 1 ns before it.
        // FramesArrived is read from the port object because a register read would move the clock
        // past that point.
        EXPECT_EQ(way.to->Port().FramesArrived, 0u);
        H().AdvanceNanoseconds(1);
        EXPECT_EQ(way.to->Port().FramesArrived, 1u);
        EXPECT_EQ(way.to->Taken(0).Bytes, frame);
    }
}

TEST_F(WireTest, FramesOfABatchLeaveOneAfterAnother) {
    Boot(WireMachine("wire=loopback port_speeds=0x8"));  // 100 Mb/s: 80 ns a byte
    A->Start();
    A->GiveReceive(4);
    // Switching the units off leaves the ring set up. Both frames then start from one control
    // write, so the gap between them comes from the wire and not from the time between two Send
    // calls.
    A->Write(Model::kCtrl, 0);  // queue two frames with the transmit unit off, then switch it on
    A->Send(WireFrame(A->Mac(), 1, 100));
    A->Send(WireFrame(A->Mac(), 2, 100));
    EXPECT_TRUE(A->Port().Tap.empty());
    A->Write(Model::kCtrl, Model::kCtrlTx | Model::kCtrlRx);
    ASSERT_EQ(A->Port().Tap.size(), 2u);
    // 100 bytes at 80 ns each: the second frame starts when the first has left.
    EXPECT_EQ(A->Port().Tap[1].SendNs - A->Port().Tap[0].SendNs, 8000u);
    EXPECT_EQ(A->Counter(Model::kRxFrames), 2u);
}

TEST_F(WireTest, StationBroadcastFilteredAndPromiscuousFrames) {
    const std::vector<uint8_t> own{0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
    const std::vector<uint8_t> other{0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEF};
    const std::vector<uint8_t> group{0x01, 0x80, 0xC2, 0x00, 0x00, 0x00};
    struct Case {
        std::vector<uint8_t> destination;
        // The address is stored low byte first, so 01:80:C2:00:00:00 becomes low 0x00C28001 and
        // high 0. Bit 31 of the high word marks the entry valid; without it the same address does
        // not match.
        uint32_t filter_low, filter_high;  // address filter 3
        uint32_t control;
        bool taken;
    } cases[] = {
        {own, 0, 0, 0, true},
        {kWireBroadcast, 0, 0, 0, true},
        {other, 0, 0, 0, false},
        {group, 0, 0, 0, false},
        {group, 0x00C28001, 0x80000000, 0, true},
        {group, 0x00C28001, 0x00000000, 0, false},  // not valid
        {other, 0, 0, Model::kCtrlPromiscuous, true},
    };
    for (const auto& c : cases) {
        Boot(WireMachine("mac=02:AA:BB:CC:DD:EE"));
        EXPECT_EQ(A->Mac(), own);
        A->Start(c.control);
        // Each filter takes 8 bytes, low word then high word, so filter 3 is at offsets 24 and 28.
        // It is not the first entry, so a device that looked only at filter 0 would fail.
        A->Write(Model::kFilters + 8 * 3, c.filter_low);
        A->Write(Model::kFilters + 8 * 3 + 4, c.filter_high);
        A->GiveReceive(1);
        // Inject puts the frame straight on the port's receive side, so the result depends on the
        // filter alone and not on a link or the transmit path.
        Wire().Inject(A->Port(), WireFrame(c.destination, 1));
        EXPECT_EQ(A->Counter(Model::kRxFrames), c.taken ? 1u : 0u);
        EXPECT_EQ(A->Counter(Model::kRxFiltered), c.taken ? 0u : 1u);
    }
}

TEST_F(WireTest, FullRingDropsAndCountsUntilSoftwareGivesMore) {
    Boot(WireMachine(""));
    A->Start();
    A->GiveReceive(2);
    // Two buffers for three frames: the head catches up with the tail at 2, and frame 3 is counted
    // and lost.
    for (uint8_t id = 1; id <= 3; ++id) Wire().Inject(A->Port(), WireFrame(A->Mac(), id));
    EXPECT_EQ(A->RxHead(), 2u);
    EXPECT_EQ(A->Counter(Model::kRxFrames), 2u);
    EXPECT_EQ(A->Counter(Model::kRxNoBuffer), 1u);
    A->GiveReceive(1);
    Wire().Inject(A->Port(), WireFrame(A->Mac(), 4));
    // Slot 2 holds frame 4, so the dropped frame 3 was not kept back for the new buffer.
    EXPECT_EQ(A->Taken(2).Bytes, WireFrame(A->Mac(), 4));
    // Counters clear on any write.
    A->Write(Model::kCounters + 4 * Model::kRxNoBuffer, 0x1234);
    EXPECT_EQ(A->Counter(Model::kRxNoBuffer), 0u);
    // Two frames before the drop and one after. Clearing one counter leaves the others as they
    // were.
    EXPECT_EQ(A->Counter(Model::kRxFrames), 3u);
}

TEST_F(WireTest, VlanTagInsertedOnTransmitAndStrippedOnReceive) {
    Boot(WireMachine("wire=loopback"));
    A->Start(Model::kCtrlStripVlan);
    A->GiveReceive(2);
    auto frame = WireFrame(A->Mac(), 5, 80);
    A->Send(frame, Model::kTxReportStatus | Model::kTxInsertVlan | 0x6123u << 16);
    // This refers to an element inside the tap, and a later send may move the tap's storage, so it
    // is used only before the second Send.
    const auto& sent = A->Port().Tap.back().Bytes;
    // The tag adds 4 bytes to the 80. It goes in at byte 12, after the two addresses: 0x8100 and
    // then the tag, high byte first.
    ASSERT_EQ(sent.size(), 84u);
    EXPECT_EQ(std::vector<uint8_t>(sent.begin() + 12, sent.begin() + 16),
              (std::vector<uint8_t>{0x81, 0x00, 0x61, 0x23}));
    auto got = A->Taken(0);
    // The stripped tag is not lost: it is handed over in the upper half of the flags, and the
    // frame is back to its untagged bytes.
    EXPECT_EQ(got.Flags, Model::kRxVlanStripped | 0x6123u << 16);
    EXPECT_EQ(got.Bytes, frame);
    // Without stripping the tag stays in the frame.
    A->Write(Model::kCtrl, Model::kCtrlTx | Model::kCtrlRx);
    A->Send(frame, Model::kTxReportStatus | Model::kTxInsertVlan | 0x0005u << 16);
    EXPECT_EQ(A->Taken(1).Flags, 0u);
    EXPECT_EQ(A->Taken(1).Length, 84u);
}

// ---- faults ----

TEST_F(WireTest, FaultKnobsShowAtTheReceiver) {
    // What one receive slot should hold. `corrupted` expects byte 20 inverted and `stranger` a
    // foreign destination address. Status 3 is the done bit plus one more, seen on a bad frame
    // that was stored.
    struct Expect {
        uint8_t id;
        uint16_t status;
        bool corrupted = false;
        bool stranger = false;
    };
    // A knob reads SHAPE:N@SKIP, so lost:1@1 lets one frame pass and hits the next, frame 2.
    // rx_fill=full@2 lets two pass and refuses frame 3. A byte error is delivered like a good
    // frame, while a crc error is counted and stored only with kCtrlStoreBad.
    struct Case {
        const char* keys;
        uint32_t control;
        std::vector<Expect> received;
        uint32_t crc_errors, filtered, no_buffer;
    } cases[] = {
        {"wire_drop=lost:1@1", 0, {{1, 1}, {3, 1}}, 0, 0, 0},
        {"wire_corrupt=byte:1@1 wire_corrupt_byte=20", 0, {{1, 1}, {2, 1, true}, {3, 1}}, 0, 0, 0},
        {"wire_corrupt=crc:1@1 wire_corrupt_byte=20", 0, {{1, 1}, {3, 1}}, 1, 0, 0},
        {"wire_corrupt=crc:1@1 wire_corrupt_byte=20", Model::kCtrlStoreBad, {{1, 1}, {2, 3, true}, {3, 1}}, 1, 0, 0},
        {"wire_corrupt=byte:1@1 wire_corrupt_byte=9999", 0, {{1, 1}, {2, 1}, {3, 1}}, 0, 0, 0},  // past the frame: nothing to invert
        {"wire_stranger=ahead:1@1", 0, {{1, 1}, {2, 1}, {3, 1}}, 0, 1, 0},
        {"wire_stranger=ahead:1@1", Model::kCtrlPromiscuous, {{1, 1}, {2, 1, false, true}, {2, 1}, {3, 1}}, 0, 0, 0},
        {"rx_fill=full@2", 0, {{1, 1}, {2, 1}}, 0, 0, 1},
    };
    for (const auto& c : cases) {
        Boot(WireMachine(std::string("wire=loopback ") + c.keys));
        A->Start(c.control);
        // The most the ring can hold, so a missing frame is due to the knob and not to a shortage
        // of buffers.
        A->GiveReceive(kWireRing - 1);
        for (uint8_t id = 1; id <= 3; ++id) A->Send(WireFrame(A->Mac(), id));
        EXPECT_EQ(A->Port().Tap.size(), 3u) << c.keys;  // the tap shows what the port sent
        // With 7 buffers and at most 4 frames the head cannot wrap, so it equals the number of
        // frames stored.
        EXPECT_EQ(A->RxHead(), c.received.size()) << c.keys;
        for (uint32_t i = 0; i < c.received.size(); ++i) {
            auto expected = WireFrame(A->Mac(), c.received[i].id);
            if (c.received[i].corrupted) expected[20] ^= 0xFF;
            // The comma keeps both steps under the one `if`. The expected destination is
            // 02:EE:EE:EE:EE:EE, with the rest of the frame the same as the one it arrives ahead
            // of.
            if (c.received[i].stranger) std::fill(expected.begin(), expected.begin() + 6, 0xEE), expected[0] = 0x02;
            auto got = A->Taken(i);
            EXPECT_EQ(got.Bytes, expected) << c.keys << " frame " << i;
            EXPECT_EQ(got.Status, c.received[i].status) << c.keys << " frame " << i;
        }
        EXPECT_EQ(A->Counter(Model::kRxCrcErrors), c.crc_errors) << c.keys;
        EXPECT_EQ(A->Counter(Model::kRxFiltered), c.filtered) << c.keys;
        EXPECT_EQ(A->Counter(Model::kRxNoBuffer), c.no_buffer) << c.keys;
    }
}

TEST_F(WireTest, HungTransmitIsSentButNeverWrittenBackUntilADeviceReset) {
    Boot(WireMachine("wire=loopback tx_hang=hang:1@1"));
    A->Start();
    A->GiveReceive(4);
    for (uint8_t id = 1; id <= 3; ++id) A->Send(WireFrame(A->Mac(), id));
    EXPECT_EQ(A->TxStatus(0), Model::kStatusDone);
    EXPECT_EQ(A->TxStatus(1), 0u);
    // The head stops at the hung descriptor. Frame 2 did leave and came back through the plug,
    // which is why the tap and the receive counter both say 2.
    EXPECT_EQ(A->TxHead(), 1u);
    EXPECT_EQ(A->Port().Tap.size(), 2u);  // frame 3 waits behind the hung one
    EXPECT_EQ(A->Counter(Model::kRxFrames), 2u);
    // A confirm loop that never sleeps still runs out its time.
    uint64_t start = H().NowNanoseconds();
    // Asking again and again for a head that has work outstanding moves the virtual clock on in
    // large steps. At most 60 reads must cover 500 ms, over 8 ms each, against 100 ns for an
    // ordinary register access.
    for (int i = 0; i < 60 && A->TxHead() == 1; ++i) {
    }
    EXPECT_GE(H().NowNanoseconds() - start, 500'000'000u);
    A->Write(Model::kCtrl, Model::kCtrlReset);
    // The reset put the device's ring registers back to 0. Without this, the next Send would fill
    // slot 3 while the device starts at slot 0.
    A->TxTail = A->RxTail = 0;
    A->Start();
    A->GiveReceive(1);
    A->Send(WireFrame(A->Mac(), 4));
    // Send had zeroed this status, so the done bit is new. The knob's single hit is used up and
    // does not hang the queue again.
    EXPECT_EQ(A->TxStatus(0), Model::kStatusDone);
    EXPECT_EQ(A->TxHead(), 1u);
}

// ---- units, reset, queues ----

TEST_F(WireTest, NothingMovesWhileAUnitOrQueueIsOff) {
    Boot(WireMachine("wire=loopback"));
    A->Start();
    A->GiveReceive(4);
    A->Write(Model::kCtrl, Model::kCtrlTx);  // receive unit off
    A->Send(WireFrame(A->Mac(), 1));
    EXPECT_EQ(A->RxHead(), 0u);
    // A frame that meets a receiver that is off takes no buffer and is left out of the receive
    // counters; the model counts it separately.
    EXPECT_EQ(A->Device->FramesWhileOff, 1u);
    EXPECT_EQ(A->Counter(Model::kRxFrames), 0u);
    A->Write(Model::kCtrl, Model::kCtrlRx);  // transmit unit off
    A->Send(WireFrame(A->Mac(), 2));
    EXPECT_EQ(A->TxHead(), 1u);
    // Now the unit is on and the queue off, the reverse of the step before. Frame 2 must wait in
    // both states, and enabling the queue alone then sends it without another tail write.
    A->Write(Model::kTxQueues + Model::kQueueControl, 0);  // queue off, unit on
    A->Write(Model::kCtrl, Model::kCtrlTx | Model::kCtrlRx);
    EXPECT_EQ(A->TxHead(), 1u);
    EXPECT_EQ(A->Port().Tap.size(), 1u);
    A->Write(Model::kTxQueues + Model::kQueueControl, 1);
    EXPECT_EQ(A->TxHead(), 2u);
    // Slot 0 holds frame 2 because frame 1 arrived with the receiver off and used no descriptor.
    EXPECT_EQ(A->Taken(0).Bytes, WireFrame(A->Mac(), 2));
}

TEST_F(WireTest, DeviceResetEmptiesTheRingsAndKeepsCountersAndAddresses) {
    Boot(WireMachine("wire=loopback"));
    A->Start(Model::kCtrlPromiscuous);
    A->GiveReceive(4);
    A->Send(WireFrame(A->Mac(), 1));
    // With the transmit unit off, the next Send leaves a frame pending for the reset to discard.
    A->Write(Model::kCtrl, Model::kCtrlRx);
    A->Send(WireFrame(A->Mac(), 2));  // left in the ring
    A->Write(Model::kMacLow, 0x44332211);
    A->Write(Model::kLinkCtrl, Model::kLinkEnable | 0x20);
    // The transmit bit is written together with reset to show that reset wins: the control
    // register reads 0 afterwards.
    A->Write(Model::kCtrl, Model::kCtrlReset | Model::kCtrlTx);
    EXPECT_EQ(A->Read(Model::kCtrl), 0u);
    for (uint32_t base : {Model::kTxQueues, Model::kRxQueues}) {
        for (uint32_t reg : {Model::kQueueBaseLow, Model::kQueueBaseHigh, Model::kQueueLength, Model::kQueueHead,
                             Model::kQueueTail, Model::kQueueControl})
            EXPECT_EQ(A->Read(base + reg), 0u) << std::hex << base + reg;
    }
    EXPECT_EQ(A->Counter(Model::kTxFrames), 1u);
    EXPECT_EQ(A->Read(Model::kMacLow), 0x44332211u);
    EXPECT_EQ(A->Read(Model::kLinkCtrl), Model::kLinkEnable | 0x20);
    A->Write(Model::kCtrl, Model::kCtrlTx | Model::kCtrlRx);
    EXPECT_EQ(A->Port().Tap.size(), 1u);  // the frame left in the ring is gone
    // A power reset returns everything to its power-on state.
    A->Device->PowerReset();
    EXPECT_EQ(A->Counter(Model::kTxFrames), 0u);
    EXPECT_EQ(A->Mac(), (std::vector<uint8_t>{0x02, 0x00, 0x00, 0x03, 0x00, 0x00}));
    EXPECT_EQ(A->Read(Model::kLinkCtrl), Model::kLinkEnable);
}

TEST_F(WireTest, QueueCountsAndRingDepthComeFromTheMachineLine) {
    Boot(WireMachine("wire=loopback tx_queues=3 rx_queues=2 ring_depth=4"));
    // Transmit queues are in the lowest byte, receive queues in the next and the ring depth from
    // bit 16: 3, 2 and 4 give 0x00040203. The speed set checked next is the default, as the line
    // names none.
    EXPECT_EQ(A->Read(Model::kQueueCounts), 3u | 2u << 8 | 4u << 16);
    EXPECT_EQ(A->Read(Model::kPortSpeeds), 0xA0u);
    // Queue 2 exists, queue 3 does not.
    A->Write(Model::kTxQueues + 2 * Model::kQueueStride + Model::kQueueLength, 4);
    EXPECT_EQ(A->Read(Model::kTxQueues + 2 * Model::kQueueStride + Model::kQueueLength), 4u);
    A->Write(Model::kTxQueues + 3 * Model::kQueueStride + Model::kQueueLength, 4);
    // A write to a queue the device does not have is dropped, so the register reads 0.
    EXPECT_EQ(A->Read(Model::kTxQueues + 3 * Model::kQueueStride + Model::kQueueLength), 0u);
    // A ring longer than the depth moves nothing.
    A->Start();  // LENGTH 8 > 4
    A->Send(WireFrame(A->Mac(), 1));
    EXPECT_EQ(A->TxHead(), 0u);
    EXPECT_TRUE(A->Port().Tap.empty());
    // Registers outside the data path still read back what was written.
    A->Write(0x1230, 0xCAFE);
    EXPECT_EQ(A->Read(0x1230), 0xCAFEu);
}

TEST_F(WireTest, EveryLengthFromADescriptorIsBounded) {
    Boot(WireMachine("wire=loopback"));
    A->Start();
    A->GiveReceive(1, emu::kEmuWireMaxFrame);
    // The largest frame goes through whole.
    auto largest = WireFrame(A->Mac(), 1, emu::kEmuWireMaxFrame);
    A->Send(largest);
    EXPECT_EQ(A->Taken(0).Bytes, largest);
    // Longer (also by an inserted tag), empty and runt frames are not sent; their descriptors are written back.
    A->Send(largest, Model::kTxReportStatus, emu::kEmuWireMaxFrame + 1);
    // The length itself is still allowed here, but the 4 bytes of the tag take the frame over the
    // limit.
    A->Send(largest, Model::kTxReportStatus | Model::kTxInsertVlan);
    A->Send(largest, Model::kTxReportStatus, 0);
    // One byte short of the 14-byte Ethernet header.
    A->Send(largest, Model::kTxReportStatus, 13);
    EXPECT_EQ(A->Counter(Model::kTxDropped), 4u);
    EXPECT_EQ(A->Port().Tap.size(), 1u);
    for (uint32_t i = 1; i <= 4; ++i) EXPECT_EQ(A->TxStatus(i), Model::kStatusDone);
    // A receive buffer smaller than the frame takes what fits and not a byte more.
    const uint8_t guard = 0xA5;
    // Slot 0 was used by the largest frame, so the next two buffers are 1 and 2. A marker is
    // placed on the first byte the device must not touch: offset 100 for the 100-byte buffer and
    // offset 0 for the empty one.
    for (uint32_t i = 1; i <= 2; ++i) H().PhysWrite(A->RxBuffer(i) + (i == 1 ? 100 : 0), &guard, 1);
    A->GiveReceive(1, 100);
    A->GiveReceive(1, 0);
    Wire().Inject(A->Port(), WireFrame(A->Mac(), 2, 1500));
    Wire().Inject(A->Port(), WireFrame(A->Mac(), 3, 1500));
    auto cut = A->Taken(1);
    EXPECT_EQ(cut.Status, Model::kStatusDone | Model::kStatusTruncated);
    auto whole = WireFrame(A->Mac(), 2, 1500);
    EXPECT_EQ(cut.Bytes, std::vector<uint8_t>(whole.begin(), whole.begin() + 100));
    // A buffer of size 0 still uses up a descriptor and is written back with length 0.
    EXPECT_EQ(A->Taken(2).Length, 0u);
    uint8_t after[2] = {};
    H().PhysRead(A->RxBuffer(1) + 100, after, 1);
    H().PhysRead(A->RxBuffer(2), after + 1, 1);
    EXPECT_EQ(after[0], guard);
    EXPECT_EQ(after[1], guard);
    // Buffers outside memory: the transmit is dropped, the receive counts as no buffer.
    uint8_t descriptor[16] = {};
    // The RAM added by Boot runs from 0x2'0000'0000 for 4 MiB, so this address is outside it. The
    // descriptor is built by hand because Send would supply a buffer in memory.
    WireNic::Put(descriptor, 0x7'0000'0000ULL, 8);
    WireNic::Put(descriptor + 8, 64, 2);
    WireNic::Put(descriptor + 12, Model::kTxReportStatus, 4);
    H().PhysWrite(A->TxRing() + 16 * A->TxTail, descriptor, sizeof(descriptor));
    A->TxTail = (A->TxTail + 1) % kWireRing;
    A->Write(Model::kTxQueues + Model::kQueueTail, A->TxTail);
    // The four refused lengths above plus this one.
    EXPECT_EQ(A->Counter(Model::kTxDropped), 5u);
    // The same 16 bytes serve on the receive ring, because the address and the size sit at the
    // same offsets in both kinds of descriptor.
    H().PhysWrite(A->RxRing() + 16 * A->RxTail, descriptor, sizeof(descriptor));
    A->RxTail = (A->RxTail + 1) % kWireRing;
    A->Write(Model::kRxQueues + Model::kQueueTail, A->RxTail);
    Wire().Inject(A->Port(), WireFrame(A->Mac(), 4));
    EXPECT_EQ(A->Counter(Model::kRxNoBuffer), 1u);
}

// ---- time ----

int g_wire_alarms = 0;

TEST_F(WireTest, SpinningPollToANinetySecondDeadlineEndsQuicklyAndAlarmsFire) {
    Boot(WireMachine(""));
    A->Start();
    A->GiveReceive(1);
    // The handler is a lambda without captures, so it can only count in a global, and that keeps
    // its value if the test is repeated in one process.
    g_wire_alarms = 0;
    H().SetSignalHandler(KOP_HOST_SIGALRM, [](int) { ++g_wire_alarms; });
    // First alarm after one virtual second and then one every second: about 90 before the
    // deadline, with one either way allowed below.
    ASSERT_EQ(H().SetIntervalTimer({1, 0}, {1, 0}), 0);
    auto real_start = std::chrono::steady_clock::now();
    uint64_t deadline = H().NowNanoseconds() + 90'000'000'000ULL;
    uint32_t polls = 0;
    while (H().NowNanoseconds() < deadline && A->RxHead() == 0) ++polls;
    EXPECT_LT(std::chrono::steady_clock::now() - real_start, std::chrono::seconds(45));  // half the virtual wait
    EXPECT_GE(H().NowNanoseconds(), deadline);
    // An idle poll moves the clock on by about 10 ms, and 90 s / 10 ms = 9000 polls; the limit
    // leaves about one percent to spare.
    EXPECT_LE(polls, 9100u);
    EXPECT_GE(g_wire_alarms, 89);
    EXPECT_LE(g_wire_alarms, 91);
}

TEST_F(WireTest, SpinningPollStopsAtTheNextArrival) {
    Boot(WireMachine("wire=0:3:0.1 cable_delay_ns=25000000", ""));  // 25 ms
    A->Start();
    B->Start();
    B->GiveReceive(1);
    A->Send(WireFrame(B->Mac(), 1, 1000));  // 800 ns at 10 Gb/s
    // 1000 bytes take 800 ns at 10 Gb/s, and the cable adds 25 ms.
    uint64_t arrival = A->Port().Tap.back().SendNs + 800 + 25'000'000;
    uint32_t polls = 0;
    while (B->RxHead() == 0 && polls < 100) ++polls;
    EXPECT_LE(polls, 5u);
    EXPECT_GE(H().NowNanoseconds(), arrival);
    // The jump is cut short at the arrival. A full 10 ms step from the poll before it would
    // overshoot by far more than 1000 ns.
    EXPECT_LT(H().NowNanoseconds() - arrival, 1000u);
}

TEST_F(WireTest, PacedPollKeepsItsOwnTimingAndSpinningLinkPollEndsAtLinkUp) {
    Boot(WireMachine("wire=loopback link_up_delay_us=60000000"));
    uint64_t start = H().NowNanoseconds();
    for (int i = 0; i < 1000; ++i) {
        H().SleepMicroseconds(5);
        EXPECT_EQ(A->Read(Model::kLinkStatus) & 1, 0u);
    }
    // Exact, not a bound: each round is a 5000 ns sleep and one 100 ns register read, 5.1 ms in
    // all. A loop that sleeps between reads is not treated as spinning and gets no extra time.
    EXPECT_EQ(H().NowNanoseconds() - start, 1000u * (5000 + 100));
    uint32_t polls = 0, status = 0;
    while (((status = A->Read(Model::kLinkStatus)) & 1) == 0) ++polls;
    EXPECT_EQ(status & 3, 3u);
    // The link delay is 60 s, so steps of 10 ms need about 6000 polls.
    EXPECT_LE(polls, 6100u);
    // The delay counts from when the ports came up, so the paced loop above has already used part
    // of it.
    uint64_t up_at = BootNs + 60'000'000'000ULL;
    EXPECT_GE(H().NowNanoseconds(), up_at);
    EXPECT_LT(H().NowNanoseconds() - up_at, 1000u);
}

TEST_F(WireTest, WorkingThroughArrivedFramesOrAnIdleTransmitRingDoesNotMoveTheClockOn) {
    Boot(WireMachine(""));
    A->Start();
    A->GiveReceive(4);
    for (uint8_t id = 1; id <= 4; ++id) Wire().Inject(A->Port(), WireFrame(A->Mac(), id));
    uint64_t start = H().NowNanoseconds();
    for (int i = 0; i < 4; ++i) {
        // The same value four times looks like a spinning poll, but frames are waiting and a
        // descriptor is returned between reads, so the clock must not jump.
        EXPECT_EQ(A->RxHead(), 4u);  // nothing new after the first read
        A->GiveReceive(1);           // the descriptor goes back
    }
    EXPECT_EQ(A->TxHead(), 0u);  // nothing outstanding: not a wait
    EXPECT_EQ(A->TxHead(), 0u);
    // Four head reads, four tail writes and two transmit head reads make 10 register accesses at
    // 100 ns each. Writing the descriptors to memory costs nothing.
    EXPECT_EQ(H().NowNanoseconds() - start, 10u * 100);
}

// ---- machine lines ----

TEST_F(WireTest, MachineLinesTheWireCannotUseAreRefused) {
    // Each machine must be refused with a message containing the given text. Some errors show up
    // only across lines: ends that disagree on the delay, a second cable to a port already taken,
    // or a far end that names another partner. In 0x60 the bit 0x20 is a speed, so the message
    // names only 0x40.
    struct Case {
        std::string machine;
        const char* error;
    } cases[] = {
        {WireMachine("wire=zz"), "wire: none, loopback or SEG:BUS:DEV.FN"},
        {WireMachine("wire=0:3:0.0"), "a cable to the port itself"},
        {WireMachine("port_speeds=0x60"), "port_speeds: 0x40 names no speed"},
        {WireMachine("port_speeds=0x10000"), "port_speeds=0x10000"},
        {WireMachine("pause=rx"), "pause: none, symmetric, asymmetric or both"},
        {WireMachine("wire_corrupt=5"), "wire_corrupt: SHAPE[:N][@SKIP] with SHAPE one of byte, crc"},
        {WireMachine("mac=02:00:00:00:00"), "mac: XX:XX:XX:XX:XX:XX"},
        {WireMachine("tx_queues=65"), "tx_queues=65"},
        {WireMachine("ring_depth=1"), "ring_depth=1"},
        {WireMachine("wire=0:3:0.1 cable_delay_ns=5", "cable_delay_ns=6"), "the two ends of the cable differ"},
        {WireMachine("wire=0:3:0.1", "wire=loopback"), "another line cables this port"},
        {WireMachine("wire=0:3:0.1", "") + "function 0:3:0.2 model=test bar0=mem32:0xF0020000:0x8000 wire=0:3:0.1\n",
         "that port is cabled to another one"},
        {WireMachine("wire=0:3:0.1", "wire=0:3:0.2") + "function 0:3:0.2 model=test bar0=mem32:0xF0020000:0x8000\n",
         "that port is cabled to another one"},
    };
    for (const auto& c : cases) {
        auto dir = MakeTempDirectory();
        emu::EmuHostOptions options;
        options.Root = dir;
        options.WorkingDirectory = dir;
        options.MachineText = c.machine;
        std::string error;
        // Create is called directly because refusal is the expected result here: it returns null
        // and puts the reason in `error`.
        EXPECT_EQ(emu::EmuHost::Create(options, &error), nullptr) << c.machine;
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        std::error_code ec;
        // The error code overload is used so that a failed clean-up does not throw and end the
        // loop before the remaining cases.
        std::filesystem::remove_all(dir, ec);
    }
}

}  // namespace

}  // namespace emuwire_test
