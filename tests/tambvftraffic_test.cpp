// Traffic of the zaltu's virtual functions: a VF opened through module 0 with transmit and receive
// sends frames on its queue 0, and the parent's data path carries them (its MAC loopback, or the wire
// through a loopback plug) back to the VF whose pool the destination names.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "../adapters/module0/tamb_txrx.h"
#include "../adapters/module0/tamb_virt.h"
#include "devices/tamb/tambdata.h"
#include "devices/tamb/tambsriov.h"
#include "support/tambadapter.h"

namespace tambvftraffic_test {

namespace {

constexpr uint32_t kRctl = 0x100;
constexpr uint32_t kRctlMacLoopback = 0x40;
constexpr uint32_t kStatisticsBytes = 688;
// Statistics slots of a VF: good packets received and sent, octets received and sent.
constexpr uint32_t kGoodRx = 26, kGoodTx = 29, kOctetsRx = 30, kOctetsTx = 31;

std::string ZaltuLine() {
    return "function 0:3:0.0 vendor=0x7A4E device=0x0A20 subvendor=0x7A4E subdevice=0x0001 revision=1 "
           "model=tamb bar0=mem32:0xF0000000:0x20000 bar1=mem32:0xF0100000:0x10000 caps=pm,msi,pcie sriov=8 "
           "driver=tambg unit=0";
}

class TambVfTrafficTest : public TambModuleTest {
protected:
    // Opens the parent (its line with `keys`) and enables four VFs.
    void OpenPf(const std::string& keys = "") {
        ASSERT_EQ(OpenModule({.Keys = keys, .Function = ZaltuLine(), .Driver = true}), KOP_SUCCESS);
        ASSERT_EQ(KopEnableVirtualDevices(Handle, 4, 1), KOP_SUCCESS);
        Locations.resize(KOP_TAMB_MAX_VFS);
        uint32_t count = 0;
        ASSERT_EQ(KopScanForEnabledVirtualDevices(Handle, Locations.data(), &count), KOP_SUCCESS);
        Locations.resize(count);
    }
    void TearDown() override {
        for (KOP_ADAPTER_HANDLE vf : Vfs) EXPECT_EQ(KopReleaseAdapter(vf), KOP_SUCCESS);
        Vfs.clear();
        CloseModule();
    }

    // Opens VF `index` with transmit and receive, starts it and turns both units on.
    KOP_ADAPTER_HANDLE StartVf(uint32_t index) {
        KOP_ADAPTER_HANDLE vf = nullptr;
        EXPECT_EQ(KopInitializeAdapter(Locations.at(index), nullptr, &vf, KOP_TAMB_INIT_TXRX), KOP_SUCCESS);
        if (vf == nullptr) return nullptr;
        Vfs.push_back(vf);
        EXPECT_EQ(KopStartAdapter(vf), KOP_SUCCESS);
        EXPECT_EQ(KopSetTransmitUnit(vf, 1), KOP_SUCCESS);
        EXPECT_EQ(KopSetReceiveUnit(vf, 1), KOP_SUCCESS);
        return vf;
    }
    // The parent's MAC loopback.
    void Loop() {
        uint32_t rctl = 0;
        ASSERT_EQ(KopReadMacRegister32(Handle, kRctl, &rctl), KOP_SUCCESS);
        ASSERT_EQ(KopWriteMacRegister32(Handle, kRctl, rctl | kRctlMacLoopback), KOP_SUCCESS);
    }

    // A frame of `size` bytes to `vf`'s address, its bytes told apart by `seed`.
    static std::vector<uint8_t> FrameTo(KOP_ADAPTER_HANDLE vf, uint32_t size, uint8_t seed) {
        std::vector<uint8_t> frame(size);
        EXPECT_EQ(KopReadAdapterMacAddress(vf, frame.data()), KOP_SUCCESS);
        for (uint32_t i = 6; i < size; ++i) frame[i] = static_cast<uint8_t>(seed + i);
        return frame;
    }

    // The next frame on the VF's queue 0; empty when nothing arrives within a millisecond.
    static std::vector<uint8_t> Receive(KOP_ADAPTER_HANDLE vf) {
        std::vector<uint8_t> bytes(2048);
        for (int attempt = 0; attempt < 1000; ++attempt) {
            uint32_t length = static_cast<uint32_t>(bytes.size());
            uint32_t info = 0;
            if (KopReceiveDataOnQueue(vf, 0, bytes.data(), &length, &info) == KOP_SUCCESS) {
                bytes.resize(length);
                return bytes;
            }
            KopDelayMicroseconds(1);
        }
        return {};
    }

    static std::array<uint64_t, kStatisticsBytes / 8> Statistics(KOP_ADAPTER_HANDLE vf) {
        std::array<uint64_t, kStatisticsBytes / 8> counters{};
        EXPECT_EQ(KopGetAdapterStatistics(vf, counters.data(), kStatisticsBytes), KOP_SUCCESS);
        return counters;
    }

    emu::EmuTambVfModel& VfModel(uint32_t index) { return *emu::TambVfOf(Model(), index); }

    std::vector<KOP_DEVICE_LOCATION> Locations;
    std::vector<KOP_ADAPTER_HANDLE> Vfs;
};

}  // namespace

// Frames sent on the VF's queue 0 come back on its receive queue 0 equal, and the VF's counters and
// statistics count them both ways.
TEST_F(TambVfTrafficTest, FramesComeBackOnTheVfsQueueAndAreCounted) {
    ASSERT_NO_FATAL_FAILURE(OpenPf());
    KOP_ADAPTER_HANDLE vf = StartVf(1);
    ASSERT_NE(vf, nullptr);
    ASSERT_NO_FATAL_FAILURE(Loop());
    const auto before = Statistics(vf);

    const std::vector<uint8_t> first = FrameTo(vf, 64, 1), second = FrameTo(vf, 300, 2);
    ASSERT_EQ(KopTransmitDataOnQueue(vf, 0, const_cast<uint8_t*>(first.data()), 64, nullptr), KOP_SUCCESS);
    EXPECT_EQ(Receive(vf), first);
    ASSERT_EQ(KopTransmitDataOnQueueAndConfirm(vf, 0, const_cast<uint8_t*>(second.data()), 300, 1000, nullptr),
              KOP_SUCCESS);
    EXPECT_EQ(Receive(vf), second);
    // The ring holds nothing more: a descriptor handed back to the controller is not done.
    EXPECT_TRUE(Receive(vf).empty());

    // Loaded packets sent as a batch.
    std::vector<uint8_t> batch;
    for (uint8_t seed = 10; seed < 13; ++seed) {
        const std::vector<uint8_t> one = FrameTo(vf, 80, seed);
        batch.insert(batch.end(), one.begin(), one.end());
    }
    uint32_t count = 3;
    ASSERT_EQ(KopLoadPackets(vf, 0, batch.data(), static_cast<uint32_t>(batch.size()), 80, &count), KOP_SUCCESS);
    ASSERT_EQ(count, 3u);
    ASSERT_EQ(KopTransmitPackets(vf, 0, nullptr, 0, 0, &count), KOP_SUCCESS);
    for (uint32_t p = 0; p < 3; ++p) {
        EXPECT_EQ(Receive(vf), std::vector<uint8_t>(batch.begin() + 80 * p, batch.begin() + 80 * (p + 1))) << p;
    }

    EXPECT_EQ(VfModel(1).Peek(0xF14), 5u);
    EXPECT_EQ(VfModel(1).Peek(0xF10), 5u);
    const auto after = Statistics(vf);
    EXPECT_EQ(after[kGoodTx] - before[kGoodTx], 5u);
    EXPECT_EQ(after[kGoodRx] - before[kGoodRx], 5u);
    for (const uint32_t slot : {kOctetsRx, kOctetsTx}) {
        EXPECT_EQ(after[slot] - before[slot], 64u + 4 + 300 + 4 + 3 * (80 + 4)) << slot;
    }
}

// A frame reaches only the VF whose pool its destination names; a VF with its receive unit off gets
// nothing, and its frames do not fall to the parent either.
TEST_F(TambVfTrafficTest, FramesReachOnlyTheVfOfTheirPool) {
    ASSERT_NO_FATAL_FAILURE(OpenPf());
    KOP_ADAPTER_HANDLE vf0 = StartVf(0), vf2 = StartVf(2);
    ASSERT_NE(vf0, nullptr);
    ASSERT_NE(vf2, nullptr);
    ASSERT_NO_FATAL_FAILURE(Loop());
    const std::vector<uint8_t> to2 = FrameTo(vf2, 90, 3);
    ASSERT_EQ(KopTransmitDataOnQueue(vf0, 0, const_cast<uint8_t*>(to2.data()), 90, nullptr), KOP_SUCCESS);
    EXPECT_EQ(Receive(vf2), to2);
    EXPECT_TRUE(Receive(vf0).empty());
    EXPECT_EQ(VfModel(0).Peek(0xF14), 1u);
    EXPECT_EQ(VfModel(0).Peek(0xF10), 0u);
    EXPECT_EQ(VfModel(2).Peek(0xF10), 1u);

    ASSERT_EQ(KopSetReceiveUnit(vf2, 0), KOP_SUCCESS);
    const uint64_t dropped = Model().Data->FramesDropped, received = Model().Data->FramesReceived;
    ASSERT_EQ(KopTransmitDataOnQueue(vf0, 0, const_cast<uint8_t*>(to2.data()), 90, nullptr), KOP_SUCCESS);
    EXPECT_TRUE(Receive(vf2).empty());
    EXPECT_EQ(Model().Data->FramesDropped, dropped + 1);
    EXPECT_EQ(Model().Data->FramesReceived, received);
}

// With its transmit unit off a VF's frames wait in the ring; they leave with the next send once the
// unit is on again.
TEST_F(TambVfTrafficTest, FramesWaitWhileTheTransmitUnitIsOff) {
    ASSERT_NO_FATAL_FAILURE(OpenPf());
    KOP_ADAPTER_HANDLE vf = StartVf(3);
    ASSERT_NE(vf, nullptr);
    ASSERT_NO_FATAL_FAILURE(Loop());
    ASSERT_EQ(KopSetTransmitUnit(vf, 0), KOP_SUCCESS);
    const std::vector<uint8_t> first = FrameTo(vf, 70, 4), second = FrameTo(vf, 70, 5);
    ASSERT_EQ(KopTransmitDataOnQueue(vf, 0, const_cast<uint8_t*>(first.data()), 70, nullptr), KOP_SUCCESS);
    EXPECT_TRUE(Receive(vf).empty());
    EXPECT_EQ(VfModel(3).Peek(0xF14), 0u);
    ASSERT_EQ(KopSetTransmitUnit(vf, 1), KOP_SUCCESS);
    ASSERT_EQ(KopTransmitDataOnQueue(vf, 0, const_cast<uint8_t*>(second.data()), 70, nullptr), KOP_SUCCESS);
    EXPECT_EQ(Receive(vf), first);
    EXPECT_EQ(Receive(vf), second);
    EXPECT_EQ(VfModel(3).Peek(0xF14), 2u);
}

// Without a loopback the parent's port puts the VF's frames on the wire: a loopback plug returns
// them to the VF.
TEST_F(TambVfTrafficTest, FramesLeaveOnTheParentsWire) {
    ASSERT_NO_FATAL_FAILURE(OpenPf("wire=loopback link_up_delay_us=0"));
    KOP_ADAPTER_HANDLE vf = StartVf(1);
    ASSERT_NE(vf, nullptr);
    KOP_LINK_STATE state{};
    state.Size = sizeof(state);
    ASSERT_EQ(KopGetLinkState(Handle, &state), KOP_SUCCESS);
    ASSERT_EQ(state.LinkEstablished, 1);
    const std::vector<uint8_t> frame = FrameTo(vf, 100, 6);
    ASSERT_EQ(KopTransmitDataOnQueue(vf, 0, const_cast<uint8_t*>(frame.data()), 100, nullptr), KOP_SUCCESS);
    EXPECT_EQ(Receive(vf), frame);
}

}  // namespace tambvftraffic_test
