// The 10G module's packet paths on an opened function: frames sent on a queue come back through MAC
// loopback (legacy and advanced descriptors, every generation), loading and transmitting prepared
// packets, blast resources, free-descriptor counts by each method, single-buffer sends with and
// without confirmation, the receive copy limit, two cabled ports, an injected frame, a long run on
// the virtual clock, damaged indexes from the device, and the release after traffic.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "../adapters/module3/dravo_i.h"
#include "../adapters/module3/dravo_txrx.h"
#include "devices/dravo/dravodata.h"
#include "devices/dravo/dravomodel.h"
#include "emukopdriver.h"
#include "emupci.h"
#include "emuwire.h"
#include "kop.h"
#include "kopgeneric.h"
#include "kopstatus.h"
#include "support/cputime.h"
#include "support/dravomodule.h"
#include "support/testhost.h"

namespace dravo_packet_test {

constexpr uint16_t kOlvan = 0x3014, kNerit = 0x3020, kRuvik = 0x30A0;
constexpr uint32_t kRuvikFlags = KOP_INIT_EEPROM | KOP_INIT_FLASH;
constexpr uint32_t kMacCoreControl = 0x04240, kMacLoopback = 1u << 15;
constexpr uint32_t kReceiveControl = 0x03000;
constexpr uint32_t kMethodWriteback = 1, kMethodHeadTail = 2, kMethodHeadWriteback = 4;

std::vector<uint8_t> Frame(size_t size, uint8_t seed) {
    std::vector<uint8_t> frame(size);
    for (size_t i = 0; i < size; ++i) frame[i] = static_cast<uint8_t>(seed + 3 * i);
    return frame;
}

// Receives one frame on queue 0, polling a bounded number of times (each poll waits 1 us).
uint32_t Receive(KOP_ADAPTER_HANDLE handle, std::vector<uint8_t>& out, uint32_t* status = nullptr) {
    out.assign(16384, 0);
    uint32_t length = static_cast<uint32_t>(out.size());
    uint32_t word = 0;
    uint32_t result = KOP_RESOURCE_UNAVAILABLE;
    for (int i = 0; i < 1000 && result == KOP_RESOURCE_UNAVAILABLE; ++i) {
        length = static_cast<uint32_t>(out.size());
        result = KopReceiveDataOnQueue(handle, 0, out.data(), &length, &word);
        if (result == KOP_RESOURCE_UNAVAILABLE) KopDelayMicroseconds(1);
    }
    out.resize(result == KOP_SUCCESS ? length : 0);
    if (status != nullptr) *status = word;
    return result;
}

class DravoPacketTest : public DravoModuleTest {
protected:
    // Opens and starts the adapter with transmit and receive, both units on and MAC loopback.
    void OpenLooped(uint16_t device = kDravoTovikDevice, const std::string& keys = "", uint32_t flags = KOP_INIT_EEPROM) {
        ASSERT_EQ(OpenModule({.Device = device, .Keys = keys, .InitFlags = KOP_INIT_TXRX | flags}), KOP_SUCCESS);
        ASSERT_EQ(KopStartAdapter(Handle), KOP_SUCCESS);
        Enable(Handle);
        Loop(true);
        // The family's maximum packet size comes with the receive-side scaling slots, not built here;
        // the packet dispatchers check sizes against it.
        Handle->MaxPacketSize = 16384;
    }
    static void Enable(KOP_ADAPTER_HANDLE handle) {
        ASSERT_EQ(KopSetTransmitUnit(handle, 1), KOP_SUCCESS);
        ASSERT_EQ(KopSetReceiveUnit(handle, 1), KOP_SUCCESS);
    }
    void Loop(bool on) {
        uint32_t value = 0;
        KopReadMacRegister32(Handle, kMacCoreControl, &value);
        KopWriteMacRegister32(Handle, kMacCoreControl, on ? value | kMacLoopback : value & ~kMacLoopback);
    }
    uint32_t Send(const std::vector<uint8_t>& frame, uint32_t queue = 0) {
        return KopTransmitDataOnQueue(Handle, queue, const_cast<uint8_t*>(frame.data()),
                                      static_cast<uint32_t>(frame.size()), nullptr);
    }
    // Transmit queue 0 alone with `count` descriptors and a pool of as many buffers, programmed.
    void SmallTxRing(uint32_t count) {
        ASSERT_EQ(KopFreeTransmitResources(Handle), KOP_SUCCESS);
        ASSERT_EQ(KopAllocateTransmitResources(Handle, count, 0), KOP_SUCCESS);
        ASSERT_EQ(_KopDravoResetTxRings(Handle), KOP_SUCCESS);
        Enable(Handle);
    }
    KopDravoTxQueue& Tx(uint32_t queue = 0) { return State()->tx_queues[queue].tx; }
    uint32_t FreeCount(uint32_t method) {
        EXPECT_EQ(KopSetResourceCalculationMethod(Handle, method, 1), KOP_SUCCESS);
        uint32_t count = 0xDEAD;
        EXPECT_EQ(_KopGetTransmitDescriptorCountOnQueue(Handle, 0, &count), KOP_SUCCESS);
        return count;
    }
    emu::EmuDravoDataState& Data() { return *Model().Data; }
};

TEST_F(DravoPacketTest, MacLoopback_FramesComeBackWithTheirLengthAndStatusOnEveryGeneration) {
    struct Case {
        uint16_t Device;
        uint32_t Flags;
        uint32_t DescriptorType;
    };
    const Case cases[] = {{kOlvan, KOP_INIT_EEPROM, 0},        {kOlvan, KOP_INIT_EEPROM, 1},
                          {kNerit, KOP_INIT_EEPROM, 0},        {kNerit, KOP_INIT_EEPROM, 1},
                          {kDravoTovikDevice, KOP_INIT_EEPROM, 0}, {kDravoTovikDevice, KOP_INIT_EEPROM, 1},
                          {kDravoSarvoDevice, KOP_INIT_EEPROM, 0}, {kDravoSarvoDevice, KOP_INIT_EEPROM, 1},
                          {kRuvik, kRuvikFlags, 0},            {kRuvik, kRuvikFlags, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.Device << " type " << c.DescriptorType);
        ASSERT_NO_FATAL_FAILURE(OpenLooped(c.Device, "", c.Flags));
        ASSERT_EQ(KopSetRxDescriptorType(Handle, c.DescriptorType), KOP_SUCCESS);
        ASSERT_EQ(KopSetTxDescriptorType(Handle, c.DescriptorType), KOP_SUCCESS);
        for (const size_t size : {60u, 1514u}) {
            const std::vector<uint8_t> frame = Frame(size, static_cast<uint8_t>(size));
            ASSERT_EQ(Send(frame), KOP_SUCCESS);
            std::vector<uint8_t> got;
            uint32_t status = 0;
            ASSERT_EQ(Receive(Handle, got, &status), KOP_SUCCESS);
            EXPECT_EQ(got, frame);
            EXPECT_EQ(status, 1u);  // done, nothing else to report
        }
        EXPECT_EQ(Data().FramesReceived, 2u);
        // A lap round the receive ring later, the slot the first frame came in is empty again: a
        // descriptor given back carries no done bit of its last packet.
        uint32_t slots = 0;
        ASSERT_EQ(KopGetRxResourceAllocationAmount(Handle, &slots), KOP_SUCCESS);
        const std::vector<uint8_t> filler = Frame(60, 9);
        std::vector<uint8_t> got;
        for (uint32_t i = 2; i < slots; ++i) {
            ASSERT_EQ(Send(filler), KOP_SUCCESS);
            ASSERT_EQ(Receive(Handle, got), KOP_SUCCESS);
        }
        EXPECT_EQ(Receive(Handle, got), KOP_RESOURCE_UNAVAILABLE);
        CloseModule();
    }
}

TEST_F(DravoPacketTest, Receive_ReportsAVlanTagAndACrcErrorInTheStatusWord) {
    ASSERT_NO_FATAL_FAILURE(OpenLooped());
    KopWriteMacRegister32(Handle, 0x05080, 0x702);  // store bad packets
    std::vector<uint8_t> tagged = Frame(64, 1);
    tagged[12] = 0x81;
    tagged[13] = 0x00;
    tagged[14] = 0x0A;
    tagged[15] = 0xBC;
    emu::EmuWire& wire = Host->host().Component<emu::EmuWire>();
    wire.Inject(*Data().Port, tagged);
    std::vector<uint8_t> got;
    uint32_t status = 0;
    ASSERT_EQ(Receive(Handle, got, &status), KOP_SUCCESS);
    EXPECT_EQ(status, 0x0ABC0001u);
    wire.Inject(*Data().Port, Frame(64, 2), true);
    ASSERT_EQ(Receive(Handle, got, &status), KOP_SUCCESS);
    EXPECT_EQ(status, 0x3u);  // the CRC error in bit 1
    EXPECT_EQ(Receive(Handle, got), KOP_RESOURCE_UNAVAILABLE);
}

TEST_F(DravoPacketTest, TransmitPackets_LoadsTheRingAndNeverFillsItCompletely) {
    ASSERT_NO_FATAL_FAILURE(OpenLooped());
    const std::vector<uint8_t> packets = Frame(4 * 64, 9);
    uint32_t count = 0xFFFFFFFF;
    ASSERT_EQ(KopTransmitPackets(Handle, 0, const_cast<uint8_t*>(packets.data()), 4 * 64, 64, &count), KOP_SUCCESS);
    EXPECT_EQ(count, Tx().DescriptorCount - 1);
    EXPECT_EQ(Data().FramesSent, Tx().DescriptorCount - 1);
    EXPECT_EQ(Tx().NextToUse, Tx().DescriptorCount - 1);
    // The frames go out in the order loaded, the four packets round and round.
    std::vector<uint8_t> got;
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(Receive(Handle, got), KOP_SUCCESS);
        EXPECT_EQ(got, std::vector<uint8_t>(packets.begin() + 64 * (i % 4), packets.begin() + 64 * (i % 4 + 1)));
    }
}

TEST_F(DravoPacketTest, LoadPackets_ReusesTheFirstBuffersAndRefusesPacketsNoBufferHolds) {
    ASSERT_NO_FATAL_FAILURE(OpenLooped());
    ASSERT_NO_FATAL_FAILURE(SmallTxRing(16));
    const std::vector<uint8_t> packets = Frame(10 * 64, 4);
    uint32_t count = 0xFFFFFFFF;
    ASSERT_EQ(KopLoadPackets(Handle, 0, const_cast<uint8_t*>(packets.data()), 10 * 64, 64, &count), KOP_SUCCESS);
    EXPECT_EQ(count, 16u);
    for (uint32_t i = 10; i < 16; ++i) {
        EXPECT_EQ(Tx().BufferIndexes[i], Tx().BufferIndexes[i - 10]);
        EXPECT_EQ(Handle->TransmitBuffers[Tx().BufferIndexes[i]].UseCount, 2u);
    }
    EXPECT_EQ(Handle->TransmitBuffers[Tx().BufferIndexes[6]].UseCount, 1u);
    // Nothing was handed to the device.
    EXPECT_EQ(Data().FramesSent, 0u);

    const std::vector<uint8_t> large(20000, 1);
    uint32_t some = 1;
    EXPECT_EQ(_KopDravoLoadPackets(Handle, 0, const_cast<uint8_t*>(large.data()), 20000, 20000, &some),
              KOP_INVALID_PARAMETER);
    EXPECT_EQ(_KopDravoLoadPackets(Handle, 0, const_cast<uint8_t*>(large.data()), 63, 64, &some), KOP_INVALID_PARAMETER);
    EXPECT_EQ(_KopDravoLoadPackets(Handle, 0, const_cast<uint8_t*>(large.data()), 64, 0, &some), KOP_INVALID_PARAMETER);

    // Buffers that no descriptor takes go back to the pool.
    ASSERT_NO_FATAL_FAILURE(SmallTxRing(16));
    uint32_t four = 4;
    ASSERT_EQ(KopLoadPackets(Handle, 0, const_cast<uint8_t*>(packets.data()), 10 * 64, 64, &four), KOP_SUCCESS);
    EXPECT_EQ(four, 4u);
    EXPECT_EQ(_KopCountFreeTransmitBuffers(Handle), Handle->TransmitBufferCount - 4);
}

TEST_F(DravoPacketTest, Blast_SplitsTheDescriptorsOverTheQueuesAndPacksBuffers) {
    ASSERT_NO_FATAL_FAILURE(OpenLooped());
    const uint32_t queues = State()->tx_queue_count;
    State()->tx_queue_count = 3;
    uint32_t descriptors = 100;
    EXPECT_EQ(KopAllocateTxBlastResources(Handle, 1500, &descriptors), KOP_SUCCESS);
    EXPECT_EQ(descriptors, 120u);
    for (uint32_t q = 0; q < 3; ++q) EXPECT_EQ(Tx(q).DescriptorCount, 40u);
    EXPECT_EQ(Handle->TransmitBufferCount, 12u);
    EXPECT_EQ(State()->blast_stride, 1536u);
    EXPECT_EQ(State()->blast_packets_per_buffer, 10u);
    // The new rings are the ones the device knows.
    EXPECT_EQ(Model().Peek(0x06000 + 0x40 * 2), static_cast<uint32_t>(Tx(2).RingPhysical));

    // Loading fills queue after queue, ten packets to a buffer.
    const std::vector<uint8_t> packet = Frame(1500, 5);
    for (int i = 0; i < 41; ++i) ASSERT_EQ(KopLoadBlastPacket(Handle, const_cast<uint8_t*>(packet.data()), 1500), KOP_SUCCESS);
    EXPECT_EQ(State()->current_tx_queue, 1u);
    EXPECT_EQ(Handle->TransmitBufferIndex, 4u);
    EXPECT_EQ(State()->blast_slot, 1u);
    EXPECT_EQ(KopLoadBlastPacket(Handle, const_cast<uint8_t*>(packet.data()), 1537), KOP_INVALID_PARAMETER);

    // A packet no buffer holds is refused and the default resources stay.
    uint32_t too_many = 100;
    EXPECT_EQ(KopAllocateTxBlastResources(Handle, 20000, &too_many), KOP_NOT_ENOUGH_SPACE);
    State()->tx_queue_count = queues;
}

TEST_F(DravoPacketTest, FreeCount_AgreesForEveryMethodAndSurvivesDamagedIndexes) {
    ASSERT_NO_FATAL_FAILURE(OpenLooped());
    ASSERT_EQ(KopSetResourceCalculationMethod(Handle, kMethodHeadWriteback, 1), KOP_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(SmallTxRing(32));
    for (int i = 0; i < 5; ++i) ASSERT_EQ(Send(Frame(64, static_cast<uint8_t>(i))), KOP_SUCCESS);
    EXPECT_EQ(FreeCount(kMethodHeadWriteback), 31u);
    EXPECT_EQ(FreeCount(kMethodHeadTail), 31u);
    EXPECT_EQ(FreeCount(kMethodWriteback), 31u);
    // The buffers of the sent frames went back to the pool.
    EXPECT_EQ(_KopCountFreeTransmitBuffers(Handle), Handle->TransmitBufferCount);

    // A head outside the ring counts nothing free; a tail outside it is not used as an index.
    *Tx().HeadWriteback = 0x1000;
    EXPECT_EQ(FreeCount(kMethodHeadWriteback), 0u);
    Model().Poke(Tx().TailRegister, 0xFFFFF);
    EXPECT_EQ(FreeCount(kMethodHeadTail), 0u);
    uint32_t count = 2;
    EXPECT_EQ(FreeCount(kMethodWriteback), 31u);
    ASSERT_EQ(KopTransmitPackets(Handle, 0, nullptr, 0, 0, &count), KOP_SUCCESS);
    EXPECT_EQ(Tx().NextToUse, 7u);
}

TEST_F(DravoPacketTest, PlacingADescriptor_NeedsFourFreeOrThreeForAnEndOfPacket) {
    ASSERT_NO_FATAL_FAILURE(OpenLooped(kDravoTovikDevice, "tx_writeback=never"));
    ASSERT_NO_FATAL_FAILURE(SmallTxRing(8));
    for (int i = 0; i < 4; ++i) ASSERT_EQ(Send(Frame(64, static_cast<uint8_t>(i))), KOP_SUCCESS);
    uint32_t descriptor[4] = {0, 0, 0x0A000000, 0};  // legacy, no end of packet
    EXPECT_EQ(KopTransmitDescriptorOnQueue(Handle, 0, descriptor), KOP_RESOURCE_UNAVAILABLE);
    EXPECT_EQ(Tx().NextToUse, 4u);
    descriptor[2] = 0x0B000000;
    EXPECT_EQ(KopTransmitDescriptorOnQueue(Handle, 0, descriptor), KOP_SUCCESS);
    EXPECT_EQ(Tx().NextToUse, 5u);
    EXPECT_EQ(KopTransmitDescriptorOnQueue(Handle, 0, nullptr), KOP_INVALID_PARAMETER);
}

TEST_F(DravoPacketTest, Confirm_TimesOutWhenTheWritebackNeverComes) {
    ASSERT_NO_FATAL_FAILURE(OpenLooped(kDravoTovikDevice, "tx_writeback=never:1"));
    std::vector<uint8_t> frame = Frame(64, 1);
    const uint64_t before = Now();
    EXPECT_EQ(KopTransmitDataOnQueueAndConfirm(Handle, 0, frame.data(), 64, 50, nullptr), KOP_TRANSMIT_PACKET_TIMED_OUT);
    EXPECT_GE(Now() - before, 50'000u);  // fifty waits of 1 us on the virtual clock
    EXPECT_EQ(KopTransmitDataOnQueueAndConfirm(Handle, 0, frame.data(), 64, 50, nullptr), KOP_SUCCESS);
    uint32_t descriptor[4] = {0, 0, 0x0B000000, 0};
    EXPECT_EQ(KopTransmitDataAndDescOnQueueAndConfirm(Handle, 0, frame.data(), 64, 50, nullptr, descriptor), KOP_SUCCESS);
}

TEST_F(DravoPacketTest, Receive_CopiesNoMoreThanTheCopyLimit) {
    ASSERT_NO_FATAL_FAILURE(OpenLooped());
    ASSERT_EQ(KopSetRxDescriptorType(Handle, 1), KOP_SUCCESS);
    Handle->RxCopyLimit = 1518;
    const std::vector<uint8_t> frame = Frame(2000, 3);
    ASSERT_EQ(Send(frame), KOP_SUCCESS);
    std::vector<uint8_t> got(4096);
    uint32_t length = 4096;
    uint32_t descriptor[4] = {};
    uint32_t result = KOP_RESOURCE_UNAVAILABLE;
    for (int i = 0; i < 100 && result == KOP_RESOURCE_UNAVAILABLE; ++i, KopDelayMicroseconds(1))
        result = KopReceiveDataAndDescriptorOnQueue(Handle, 0, got.data(), &length, nullptr, descriptor);
    ASSERT_EQ(result, KOP_SUCCESS);
    EXPECT_EQ(length, 1518u);
    EXPECT_TRUE(std::equal(frame.begin(), frame.begin() + 1518, got.begin()));
    EXPECT_EQ(descriptor[3] & 0xFFFF, 2000u);  // the descriptor as the device wrote it
    // The slot was re-armed with its buffer in both halves.
    const KopDravoRxQueue& rx = State()->rx_queues[0].rx;
    uint64_t armed[2];
    std::memcpy(armed, rx.Ring, sizeof(armed));
    EXPECT_EQ(armed[0], rx.BufferPhysical[0]);
    EXPECT_EQ(armed[1], rx.BufferPhysical[0]);
}

TEST_F(DravoPacketTest, HighTransmitQueue_SendsThroughItsOwnRegisters) {
    ASSERT_NO_FATAL_FAILURE(OpenLooped());
    ASSERT_GT(State()->tx_queue_count, 70u);
    ASSERT_EQ(KopSetCurrentTxQueue(Handle, 70), KOP_SUCCESS);
    const std::vector<uint8_t> frame = Frame(100, 8);
    ASSERT_EQ(Send(frame, 70), KOP_SUCCESS);
    EXPECT_EQ(Model().Peek(0x07180), static_cast<uint32_t>(Tx(70).RingPhysical));
    EXPECT_EQ(Model().Peek(0x07198), 1u);  // tail
    EXPECT_EQ(Model().Peek(0x07190), 1u);  // head
    std::vector<uint8_t> got;
    ASSERT_EQ(Receive(Handle, got), KOP_SUCCESS);
    EXPECT_EQ(got, frame);
}

TEST_F(DravoPacketTest, InjectedFrame_ArrivesAsFromTheFarEnd) {
    ASSERT_NO_FATAL_FAILURE(OpenLooped());
    Loop(false);
    const std::vector<uint8_t> frame = Frame(128, 6);
    Host->host().Component<emu::EmuWire>().Inject(*Data().Port, frame);
    std::vector<uint8_t> got;
    ASSERT_EQ(Receive(Handle, got), KOP_SUCCESS);
    EXPECT_EQ(got, frame);
}

TEST_F(DravoPacketTest, LongLoopbackRun_TakesLittleProcessorTime) {
    ASSERT_NO_FATAL_FAILURE(OpenLooped());
    const std::vector<uint8_t> frame = Frame(64, 2);
    // Each frame costs the same: the second half of the run takes no more processor time than the
    // first (a cost growing with the frames sent would make it about three times as long). Processor
    // time on a loaded machine varies, so the halves are compared with room, and the whole run has
    // a loose bound of its own.
    std::vector<uint8_t> got;
    uint32_t received = 0;
    double half[2] = {};
    for (double& spent : half) {
        const double start = ProcessCpuSeconds();
        for (int i = 0; i < 5000; ++i) {
            ASSERT_EQ(Send(frame), KOP_SUCCESS);
            if (Receive(Handle, got) == KOP_SUCCESS) ++received;
        }
        spent = ProcessCpuSeconds() - start;
    }
    EXPECT_EQ(received, 10000u);
    EXPECT_LT(half[1], 2 * half[0] + 0.25);
    EXPECT_LT(half[0] + half[1], 10.0);
}

TEST_F(DravoPacketTest, ReleaseAfterTraffic_LeavesNoRingInTheDeviceAndNoBlock) {
    ASSERT_NO_FATAL_FAILURE(OpenLooped());
    emu::EmuKopDriver& driver = Host->host().Component<emu::EmuKopDriver>();
    std::vector<uint8_t> got;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(Send(Frame(64, static_cast<uint8_t>(i))), KOP_SUCCESS);
        ASSERT_EQ(Receive(Handle, got), KOP_SUCCESS);
    }
    // A reset after traffic keeps the rings it programs again.
    const size_t blocks = driver.Blocks().size();
    ASSERT_EQ(KopResetAdapter(Handle), KOP_SUCCESS);
    EXPECT_EQ(driver.Blocks().size(), blocks);
    EXPECT_EQ(Model().Peek(0x01000), static_cast<uint32_t>(State()->rx_queues[0].rx.RingPhysical));

    ASSERT_EQ(KopReleaseAdapter(Handle), KOP_SUCCESS);
    Handle = nullptr;
    EXPECT_EQ(driver.Blocks().size(), 0u);
    EXPECT_EQ(Model().Peek(kReceiveControl) & 1, 0u);
    for (const uint32_t reg : {0x01000u, 0x01028u, 0x06000u, 0x06028u, 0x06040u, 0x06068u})
        EXPECT_EQ(Model().Peek(reg), 0u) << std::hex << reg;
    // A frame arriving now goes nowhere.
    Host->host().Component<emu::EmuWire>().Inject(*Data().Port, Frame(64, 1));
    EXPECT_EQ(Data().FramesReceived, 3u);
}

// Two functions of one adapter cabled to each other, each opened as an adapter of its own.
class DravoCabledTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string machine = "machine pyx_driver=loaded\n";
        for (int f = 0; f < 2; ++f) {
            char line[320];
            std::snprintf(line, sizeof(line),
                          "function 0:3:0.%d vendor=0x7A4E device=0x%04X subvendor=0x7A4E subdevice=0x0001 revision=1 "
                          "model=dravo bar0=mem32:0x%llX:0x40000 bar1=mem32:0x%llX:0x4000 caps=pm,msi,msix,pcie%s%s\n",
                          f, kDravoTovikDevice, static_cast<unsigned long long>(kDravoWindowBase + 0x100000 * f),
                          static_cast<unsigned long long>(kDravoMsixBase + 0x100000 * f),
                          f == 0 ? " wire=0:3:0.1" : "", Keys());
            machine += line;
        }
        Host = std::make_unique<TestHost>(machine);
        ASSERT_EQ(Host->host().MachineError(), "");
        ASSERT_EQ(KopInitializeOsEx(KOP_INIT_OS_QUIET | KOP_INIT_OS_SKIP_VERSION_CHECK), KOP_SUCCESS);
        for (uint32_t f = 0; f < 2; ++f) {
            KOP_DEVICE_LOCATION location{};
            location.Packed = KopMakePackedLocation(0, 3, 0, f);
            ASSERT_EQ(KopInitializeAdapter(location, nullptr, &Handles[f], KOP_INIT_TXRX | KOP_INIT_EEPROM), KOP_SUCCESS);
            ASSERT_EQ(KopStartAdapter(Handles[f]), KOP_SUCCESS);
            ASSERT_EQ(KopSetTransmitUnit(Handles[f], 1), KOP_SUCCESS);
            ASSERT_EQ(KopSetReceiveUnit(Handles[f], 1), KOP_SUCCESS);
        }
    }
    void TearDown() override {
        for (KOP_ADAPTER_HANDLE& handle : Handles) {
            if (handle != nullptr) {
                EXPECT_EQ(KopReleaseAdapter(handle), KOP_SUCCESS);
            }
            handle = nullptr;
        }
        KopExitOs();
        _KopResetDebugState();
        Host.reset();
    }
    // Wire keys both function lines add.
    virtual const char* Keys() const { return ""; }
    uint32_t LinkUp(uint32_t f, uint32_t* speed = nullptr) {
        KOP_LINK_STATE state{};
        EXPECT_EQ(KopGetLinkState(Handles[f], &state), KOP_SUCCESS);
        if (speed != nullptr) *speed = state.LinkSpeedDuplex;
        return state.LinkEstablished;
    }
    emu::EmuWirePort& Port(uint32_t f) {
        return *Host->host().Component<emu::EmuWire>().FindPort(KopMakePackedLocation(0, 3, 0, f));
    }

    std::unique_ptr<TestHost> Host;
    KOP_ADAPTER_HANDLE Handles[2] = {};
};

// The same with the link coming up 5 s after each link reset.
class DravoCabledDelayTest : public DravoCabledTest {
protected:
    const char* Keys() const override { return " link_up_delay_us=5000000"; }
};

TEST_F(DravoCabledTest, FramesPassBothWays) {
    for (const auto& [from, to] : {std::pair{0, 1}, std::pair{1, 0}}) {
        SCOPED_TRACE(from);
        std::vector<uint8_t> frame = Frame(200, static_cast<uint8_t>(from));
        ASSERT_EQ(KopTransmitDataOnQueue(Handles[from], 0, frame.data(), 200, nullptr), KOP_SUCCESS);
        std::vector<uint8_t> got;
        ASSERT_EQ(Receive(Handles[to], got), KOP_SUCCESS);
        EXPECT_EQ(got, frame);
        EXPECT_EQ(Receive(Handles[from], got), KOP_RESOURCE_UNAVAILABLE);
    }
}

TEST_F(DravoCabledTest, LinkState_FollowsTheCableAndTheFarEnd) {
    emu::EmuWire& wire = Host->host().Component<emu::EmuWire>();
    for (uint32_t f = 0; f < 2; ++f) {
        uint32_t speed = 0;
        EXPECT_EQ(LinkUp(f, &speed), 1u) << f;
        EXPECT_EQ(speed, 0x80u) << f;
    }
    wire.Unplug(Port(0));
    EXPECT_EQ(LinkUp(0), 0u);
    EXPECT_EQ(LinkUp(1), 0u);
    wire.Connect(Port(0), Port(1));
    EXPECT_EQ(LinkUp(1), 1u);
    Port(1).Enabled = false;  // the far end goes away
    wire.ResetLink(Port(1));
    EXPECT_EQ(LinkUp(0), 0u);
}

TEST_F(DravoCabledDelayTest, LinkState_UpOnceTheLinkUpDelayHasPassedInVirtualTime) {
    const uint64_t up_at = Port(0).Link.UpAtNs;
    ASSERT_LT(Host->host().NowNanoseconds(), up_at);
    EXPECT_EQ(LinkUp(0), 0u);
    KopDelayMilliseconds(static_cast<uint32_t>((up_at - Host->host().NowNanoseconds()) / 1'000'000 + 1));
    EXPECT_EQ(LinkUp(0), 1u);
    EXPECT_EQ(LinkUp(1), 1u);
}

}  // namespace dravo_packet_test
