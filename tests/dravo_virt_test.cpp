// A 10G virtual function opened through module 3: the open through its parent (index, address,
// translated registers), what a failed open leaves, the reset handshake with the model's PF
// responder, start and traffic in loopback through the translated rings, statistics widened past 32
// bits, link from the parent, the multicast list, mail both ways, clear-to-send after a PF reset, and
// the release.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../adapters/module3/dravo_api.h"
#include "../adapters/module3/dravo_mbx.h"
#include "../adapters/module3/dravo_sriov.h"
#include "../adapters/module3/dravo_type.h"
#include "../adapters/module3/dravo_vf.h"
#include "../adapters/module3/dravo_virt.h"
#include "devices/dravo/dravovf.h"
#include "kopgeneric.h"
#include "koppci.h"
#include "support/dravomodule.h"
#include "emukopdriver.h"
#include "emupci.h"

namespace dravo_virt_test {

namespace {

// OpenPf pairs kNerit with kNeritVf and any other device with kTovikVf, so a further PF device
// needs its own choice there.
constexpr uint16_t kNerit = 0x3027, kNeritVf = 0x3038, kTovikVf = 0x3048;
constexpr uint32_t kVfFlags = KOP_INIT_TXRX | KOP_INIT_EEPROM;
constexpr uint32_t kMacCoreControl = 0x04240, kMacLoopback = 1u << 15;
// Now() is compared in nanoseconds, so a millisecond is one million of its units.
constexpr uint64_t kMs = 1'000'000;

// Walks a list of 6-byte addresses.
uint8_t* NextAddress(dravo_hw* /*hw*/, uint8_t** cursor, uint32_t* pool) {
    // This is the iterator form dravo_update_mc_addr_list takes: it hands out the address under
    // the cursor and moves the cursor on by 6. It knows no end, so the count passed with the list
    // must not exceed the addresses in it.
    uint8_t* address = *cursor;
    *cursor += 6;
    *pool = 0;
    return address;
}

// Counts the used entries of the global adapter table. A VF's parent handle has an entry of its
// own, so one open VF adds two.
size_t OpenAdapters() {
    size_t open = 0;
    for (KOP_ADAPTER_HANDLE entry : Global_KopAdapters) open += entry != nullptr ? 1 : 0;
    return open;
}

// VF functions where a PF with two VFs enabled has none, at locations the cases name (bits 8-14 of
// the PF's location word: 0x50 for VF 16, 0x2E below the first), on the PF's bus 3. The enabled VFs
// (0x30 and 0x32) are the model's own.
std::string VfFunctions(uint16_t vf_device) {
    std::string lines;
    // The low five bits are the device number and the bits above them the function: 0x2E becomes
    // e.1 and 0x50 becomes 10.2.
    for (const uint32_t routing : {0x2Eu, 0x50u}) {
        char line[200];
        // The text starts with a newline because OpenPf appends it to the PF's keys, and each
        // function needs a line of its own.
        std::snprintf(line, sizeof(line),
                      "\nfunction 0:3:%x.%x vendor=0x7A4E device=0x%04X subvendor=0x7A4E subdevice=0x0001 revision=1 "
                      "model=dravo_vf vf_parent=0x3",
                      routing & 0x1F, routing >> 5, vf_device);
        lines += line;
    }
    return lines;
}

class DravoVirtTest : public DravoModuleTest {
protected:
    // The count is global to the process, so it is zeroed before and after each test to keep one
    // test's VFs out of the next.
    void SetUp() override { Global_DravoVfCount = 0; }
    // The VF goes before the base fixture's teardown, since it works through its parent. A test
    // that releases the VF itself must set Vf to null, or it would be released twice here. The
    // release is an EXPECT, so the rest of the cleanup runs even when it fails.
    void TearDown() override {
        if (Vf != nullptr) {
            EXPECT_EQ(KopReleaseAdapter(Vf), KOP_SUCCESS);
        }
        Vf = nullptr;
        Global_DravoVfCount = 0;
        DravoModuleTest::TearDown();
    }
    // Opens the PF with `vfs` VFs enabled (the first at routing bits 24, stride 2) and lists them.
    void OpenPf(uint16_t device = kDravoTovikDevice, const std::string& keys = "", uint32_t vfs = 2) {
        ASSERT_EQ(OpenModule({.Device = device, .Keys = "sriov=64 sriov_offset=384 sriov_stride=2 " + keys +
                                                            VfFunctions(device == kNerit ? kNeritVf : kTovikVf)}),
                  KOP_SUCCESS);
        ASSERT_EQ(KopEnableVirtualDevices(Handle, vfs, 1), KOP_SUCCESS);
        // On the way in this is the room in Locations, and on return the number of VFs found.
        uint32_t count = 8;
        ASSERT_EQ(KopScanForEnabledVirtualDevices(Handle, Locations, &count), KOP_SUCCESS);
    }
    uint32_t OpenVf(uint32_t index = 0, uint32_t flags = kVfFlags) {
        const uint32_t status = KopInitializeAdapter(Locations[index], nullptr, &Vf, flags);
        // Only a successful open leaves a handle to write to. The size matches the buffer Receive
        // offers.
        if (status == KOP_SUCCESS) Vf->MaxPacketSize = 16384;
        return status;
    }
    // PF and VF open, the VF started with both units on and the PF's MAC looping.
    void Started(const std::string& keys = "") {
        OpenPf(kDravoTovikDevice, keys);
        ASSERT_EQ(OpenVf(), KOP_SUCCESS);
        ASSERT_EQ(KopStartAdapter(Vf), KOP_SUCCESS);
        ASSERT_EQ(KopSetTransmitUnit(Vf, 1), KOP_SUCCESS);
        ASSERT_EQ(KopSetReceiveUnit(Vf, 1), KOP_SUCCESS);
        // The loopback bit is set in the PF's register and ORed in, so the other bits the PF's
        // open left there stay.
        Model().WriteDword(kMacCoreControl, Model().ReadDword(kMacCoreControl) | kMacLoopback);
    }
    dravo_hw& VfHw() { return _KopDravoGetFamilyState(Vf)->hw; }
    // The parent handle is the one the VF's open made, not the fixture's Handle, and it exists
    // only while Vf is open.
    dravo_hw& ParentHw() { return _KopDravoGetFamilyState(Vf->ParentHandle)->hw; }
    // The model counts its VFs from 0, unlike Vf->VfIndex, which is kept plus 16.
    emu::EmuDravoVfPeer& Peer(uint32_t vf = 0) { return emu::DravoVf(Model()).Peers[vf]; }
    // Reads an address entry through the PF. Entry 1 holds the address of VF 0, which the tests
    // use both as the expected value and as a destination.
    std::vector<uint8_t> Address(uint32_t entry) {
        std::vector<uint8_t> address(6);
        uint64_t pool = 0;
        uint8_t valid = 0;
        KopGetRarEntry(Handle, entry, address.data(), &pool, &valid);
        return address;
    }
    std::vector<uint8_t> FrameTo(const std::vector<uint8_t>& destination, size_t size, uint8_t seed) {
        std::vector<uint8_t> frame(size);
        // The bytes rise by 7 and wrap at 256, and the seed shifts the pattern, so frames with
        // different seeds differ in every byte after the destination. The destination then
        // overwrites the first six, so size must be at least 6.
        for (size_t i = 0; i < size; ++i) frame[i] = static_cast<uint8_t>(seed + 7 * i);
        std::memcpy(frame.data(), destination.data(), 6);
        return frame;
    }
    // Polls up to 1000 times, 1 microsecond apart. On success the buffer is cut to the received
    // length, so it can be compared with the sent frame as a whole; on failure it is left empty.
    uint32_t Receive(std::vector<uint8_t>& out) {
        out.assign(16384, 0);
        uint32_t result = KOP_RESOURCE_UNAVAILABLE;
        uint32_t length = 0;
        for (int i = 0; i < 1000 && result == KOP_RESOURCE_UNAVAILABLE; ++i) {
            length = static_cast<uint32_t>(out.size());
            uint32_t word = 0;
            result = KopReceiveDataOnQueue(Vf, 0, out.data(), &length, &word);
            if (result == KOP_RESOURCE_UNAVAILABLE) KopDelayMicroseconds(1);
        }
        out.resize(result == KOP_SUCCESS ? length : 0);
        return result;
    }

    KOP_DEVICE_LOCATION Locations[8] = {};
    KOP_ADAPTER_HANDLE Vf = nullptr;
};

}  // namespace

TEST_F(DravoVirtTest, Open_ThroughItsParentWithIndexAndAddressFromEntryOne) {
    for (uint16_t device : {kNerit, kDravoTovikDevice}) {
        SCOPED_TRACE(device);
        OpenPf(device);
        ASSERT_EQ(OpenVf(), KOP_SUCCESS);
        EXPECT_EQ(Vf->IsVirtualFunction, 1);
        EXPECT_EQ(Vf->VfIndex, 16u);  // bits 9-14 read 24: index 0, kept plus 16
        EXPECT_EQ(Vf->MacType, KOP_DRAVO_FAMILY_VF);
        EXPECT_EQ(KopGetAdapterFamily(Vf), 3u);
        ASSERT_NE(Vf->ParentHandle, nullptr);
        // The parent is a second handle on the PF's location, so it is compared by location and
        // not by pointer.
        EXPECT_EQ(Vf->ParentHandle->Location.Packed, Handle->Location.Packed);
        std::vector<uint8_t> address(6);
        ASSERT_EQ(KopReadAdapterMacAddress(Vf, address.data()), KOP_SUCCESS);
        EXPECT_EQ(address, Address(1));
        EXPECT_EQ(OpenAdapters(), 3u);  // the PF, the VF's parent handle, the VF
        ASSERT_EQ(KopReleaseAdapter(Vf), KOP_SUCCESS);
        Vf = nullptr;
        // Releasing the VF also closed the parent handle it had opened, which leaves only the
        // fixture's PF.
        EXPECT_EQ(OpenAdapters(), 1u);
        CloseModule();
    }
}

// Enable, scan and open as a caller does: the bus holds each enabled VF where the scan lists it, with
// the bus mastering the enable turned on, and the VF found there opens and starts.
TEST_F(DravoVirtTest, EnableScanOpen_EachVfIsWhereTheScanListsIt) {
    // Opened without the lines of VfFunctions, so a function found at a scanned location was put
    // there by the enable.
    ASSERT_EQ(OpenModule({.Device = kDravoTovikDevice, .Keys = "sriov=64 sriov_offset=384 sriov_stride=2"}),
              KOP_SUCCESS);
    ASSERT_EQ(KopEnableVirtualDevices(Handle, 3, 1), KOP_SUCCESS);
    uint32_t count = 8;
    ASSERT_EQ(KopScanForEnabledVirtualDevices(Handle, Locations, &count), KOP_SUCCESS);
    ASSERT_EQ(count, 3u);
    emu::EmuPciBus& bus = Host->host().Component<emu::EmuPciBus>();
    for (uint32_t i = 0; i < count; ++i) {
        SCOPED_TRACE(i);
        const emu::EmuPciFunction* vf = bus.FindPacked(Locations[i].Packed);
        ASSERT_NE(vf, nullptr);
        // The first configuration dword holds the device id in its upper half and the vendor id in
        // its lower: 0x30487A4E.
        EXPECT_EQ(bus.ReadConfig(vf->Location, 0, 4), uint32_t{kTovikVf} << 16 | 0x7A4E);
        EXPECT_NE(bus.ReadConfig(vf->Location, 4, 2) & 0x4u, 0u);  // bus master
    }
    ASSERT_EQ(OpenVf(2), KOP_SUCCESS);
    EXPECT_EQ(KopStartAdapter(Vf), KOP_SUCCESS);
    EXPECT_TRUE(emu::DravoVf(Model()).Peers[2].ClearToSend);
}

TEST_F(DravoVirtTest, Registers_ReachTheParentThroughTheTranslation) {
    OpenPf();
    // VF 1 finds 0x2028 at 0x6128, which is 0x100 above VF 0's 0x6028. VF 16 finds 0x1000 at
    // 0xD000 and not at 0x1000 + 16 * 0x100 = 0x2000, so the higher VFs use a separate range.
    // Register 0x0010 reads the PF's link register 0x42A4.
    struct Case {
        uint32_t Routing;  // bits 8-14 of the location
        uint32_t VfRegister;
        uint32_t PfRegister;
    } cases[] = {{0x30, 0x1000, 0x1000}, {0x32, 0x2028, 0x6128}, {0x50, 0x1000, 0xD000}, {0x32, 0x0010, 0x42A4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.VfRegister);
        // Only bits 8-14 are replaced, so the bus stays and no bit of the previous case is left
        // over.
        Locations[0].Packed = (Locations[0].Packed & ~0x7F00u) | c.Routing << 8;
        ASSERT_EQ(OpenVf(0, 0), KOP_SUCCESS);
        // Poked after the open, so that nothing the open does can overwrite it.
        Model().Poke(c.PfRegister, 0x12345678);
        uint32_t value = 0;
        EXPECT_EQ(KopReadMacRegister32(Vf, c.VfRegister, &value), KOP_SUCCESS);
        EXPECT_EQ(value, 0x12345678u);
        ASSERT_EQ(KopReleaseAdapter(Vf), KOP_SUCCESS);
        Vf = nullptr;
    }
}

TEST_F(DravoVirtTest, Open_ThatFails_LeavesNothingOpen) {
    OpenPf();
    // Routing bits below 24 name no VF.
    KOP_DEVICE_LOCATION below = Locations[0];
    // 23 << 9 is 0x2E in bits 8-14, where VfFunctions has placed a function. The refusal therefore
    // comes from the index being below 24 and not from an empty slot on the bus.
    below.Packed = (below.Packed & ~0x7E00u) | 23u << 9;
    EXPECT_EQ(KopInitializeAdapter(below, nullptr, &Vf, kVfFlags), KOP_NOT_VALID_PCI_SLOT);
    EXPECT_EQ(Vf, nullptr);
    EXPECT_EQ(OpenAdapters(), 1u);
    // The parent cannot be opened (its memory regions are refused): what the VF's open made goes.
    Host->host().Component<emu::EmuKopDriver>().RegionsStatus = KOP_RESOURCE_UNAVAILABLE;
    EXPECT_EQ(OpenVf(), KOP_ADAPTER_INITIALIZATION_FAILED);
    EXPECT_EQ(Vf, nullptr);
    EXPECT_EQ(OpenAdapters(), 1u);
}

TEST_F(DravoVirtTest, Start_ShakesHandsWithThePfAndProgramsTheTranslatedRings) {
    Started();
    ASSERT_FALSE(Peer().Messages.empty());
    EXPECT_EQ(Peer().Messages[0][0], DRAVO_VF_RESET);
    EXPECT_TRUE(Peer().ClearToSend);
    // The reset handshake has given the VF's record the address the PF keeps in entry 1.
    EXPECT_EQ(std::vector<uint8_t>(VfHw().mac.addr, VfHw().mac.addr + 6), Address(1));
    const KopDravoFamilyState& state = *_KopDravoGetFamilyState(Vf);
    const KopDravoRxQueue& rx = state.rx_queues[0].rx;
    const KopDravoTxQueue& tx = state.tx_queues[0].tx;
    EXPECT_EQ(Model().Peek(0x01000), static_cast<uint32_t>(rx.RingPhysical));  // VF 0, receive queue 0
    // The register holds the last index of the ring, one less than its number of descriptors.
    EXPECT_EQ(Model().Peek(0x01018), rx.DescriptorCount - 1);
    EXPECT_EQ(Model().Peek(0x06000), static_cast<uint32_t>(tx.RingPhysical));
    // Bit 25 is the queue's enable; the release test expects it to be clear again.
    EXPECT_NE(Model().Peek(0x06028) & (1u << 25), 0u);
    EXPECT_EQ(Model().Peek(0x0F000) & 0x19000000, 0x19000000u);
    // Started already: nothing happens again.
    const size_t messages = Peer().Messages.size();
    EXPECT_EQ(KopStartAdapter(Vf), KOP_SUCCESS);
    EXPECT_EQ(Peer().Messages.size(), messages);
}

TEST_F(DravoVirtTest, Start_WithoutTheHandshake_Fails) {
    // Each key makes the model's PF side fail at another point of the handshake, and the start's
    // status depends on which.
    struct Case {
        const char* Keys;
        uint32_t Status;
    } cases[] = {{"vf_reset_reply=refused", KOP_INVALID_MAC_REGISTER},
                 {"vf_reset=stuck", KOP_ADAPTER_HANDLE_INVALID},
                 {"vf_ack=never", KOP_INVALID_MAC_REGISTER}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Keys);
        OpenPf(kDravoTovikDevice, c.Keys);
        // The open succeeds in every case, because the handshake belongs to the start. The failed
        // start must then leave a handle that can still be released.
        ASSERT_EQ(OpenVf(), KOP_SUCCESS);
        EXPECT_EQ(KopStartAdapter(Vf), c.Status);
        EXPECT_EQ(Vf->HardwareInitialized, 0);
        ASSERT_EQ(KopReleaseAdapter(Vf), KOP_SUCCESS);
        Vf = nullptr;
        CloseModule();
    }
}

TEST_F(DravoVirtTest, Traffic_LoopsBackAndCountsPast32Bits) {
    Started();
    Model().Poke(0x08300, 0xFFFFFFF0);  // VF 0's transmitted packets, about to wrap
    // This first update takes the poked value as the starting point. Without it the second update
    // could not tell that the register had wrapped from 0xFFFFFFF0 to 4.
    ASSERT_EQ(KopUpdateTxRxStatistics(Vf, 1, 1), KOP_SUCCESS);
    const std::vector<uint8_t> to_self = Address(1);
    constexpr int kFrames = 20;
    for (int i = 0; i < kFrames; ++i) {
        SCOPED_TRACE(i);
        // Sizes run from 60, the least Ethernet frame without its checksum, to 79, so no padding
        // changes the length. The changing seed keeps an earlier frame from passing for this one.
        const std::vector<uint8_t> frame = FrameTo(to_self, 60 + i, static_cast<uint8_t>(i));
        ASSERT_EQ(KopTransmitDataOnQueue(Vf, 0, const_cast<uint8_t*>(frame.data()), static_cast<uint32_t>(frame.size()),
                                         nullptr),
                  KOP_SUCCESS);
        std::vector<uint8_t> got;
        ASSERT_EQ(Receive(got), KOP_SUCCESS);
        EXPECT_EQ(got, frame);
    }
    ASSERT_EQ(KopUpdateTxRxStatistics(Vf, 1, 1), KOP_SUCCESS);
    const uint64_t* stats = _KopDravoGetFamilyState(Vf)->statistics;
    // 2^32 - 16 plus 20 frames is 2^32 + 4, while the 32-bit register itself shows only 4.
    EXPECT_EQ(stats[KOP_DRAVO_VF_STAT_TX_RUNNING], 0x100000000u + kFrames - 16);
    EXPECT_EQ(stats[KOP_DRAVO_VF_STAT_RX_RUNNING], uint64_t{kFrames});
    // The block: the packet paths' own counts (a VF never reads its counters for it).
    std::vector<uint64_t> block(200);
    ASSERT_EQ(KopGetAdapterStatistics(Vf, block.data(), 1600), KOP_SUCCESS);
    EXPECT_EQ(block[KOP_DRAVO_VF_STAT_TX_PACKETS], uint64_t{kFrames});
    EXPECT_EQ(block[KOP_DRAVO_VF_STAT_RX_PACKETS], uint64_t{kFrames});
    EXPECT_EQ(block[KOP_DRAVO_VF_STAT_RX_RUNNING], uint64_t{kFrames});
    // The block of 200 counters of 8 bytes needs exactly 1600 bytes, so one byte less is refused.
    EXPECT_EQ(KopGetAdapterStatistics(Vf, block.data(), 1599), KOP_NOT_ENOUGH_SPACE);
}

TEST_F(DravoVirtTest, Link_FollowsTheParentsRegister) {
    OpenPf();
    ASSERT_EQ(OpenVf(), KOP_SUCCESS);
    // The rows build on each other, since a change is judged against the row before. Going from
    // 0x70000000 to 0x50000000 alters the speed but not the up state and counts as no change; only
    // going up or down does.
    struct Case {
        uint32_t Links;
        uint8_t Up;
        uint32_t Speed;
        bool Changed;
    } cases[] = {{0x70000000, 1, 0x80, true}, {0x50000000, 1, 0x20, false}, {0x00000000, 0, 0x20, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Links);
        Model().Poke(0x042A4, c.Links);
        KOP_LINK_STATE state{};
        ASSERT_EQ(KopGetLinkState(Vf, &state), KOP_SUCCESS);
        EXPECT_EQ(state.LinkEstablished, c.Up);
        EXPECT_EQ(state.MediaPresent, c.Up);
        EXPECT_EQ(state.LinkSpeedDuplex, c.Speed);
        EXPECT_EQ(state.MediaType, 5u);
        EXPECT_EQ(KopHasLinkChanged(Vf), c.Changed);
    }
}

TEST_F(DravoVirtTest, Multicast_FortyAddressesSendThirty) {
    Started();
    std::vector<uint8_t> list(40 * 6);
    for (size_t i = 0; i < 40; ++i) {
        // An odd first byte marks a group address, and the last byte makes each of the 40
        // different.
        list[6 * i] = 0x01;
        list[6 * i + 5] = static_cast<uint8_t>(i);
    }
    const size_t before = Peer().Messages.size();
    ASSERT_EQ(dravo_update_mc_addr_list(&VfHw(), list.data(), 40, NextAddress, 1), DRAVO_SUCCESS);
    ASSERT_EQ(Peer().Messages.size(), before + 1);
    // The count sits in the upper half of the first word: 30 << 16. A mailbox of 16 words has 15
    // left after that one, room for 30 half-words, so the other ten addresses are not sent and no
    // second message follows.
    EXPECT_EQ(Peer().Messages.back()[0], (30u << 16) | DRAVO_VF_SET_MULTICAST);
}

TEST_F(DravoVirtTest, Mail_BothWaysAndTimesOutAfterAboutFiveSeconds) {
    Started();
    uint32_t to_vf[2] = {0x200, 0xCAFEF00D};
    // Sent from the PF's side, through the record of the parent handle.
    ASSERT_EQ(dravo_write_mbx(&ParentHw(), to_vf, 2, 0), DRAVO_SUCCESS);
    KOP_MAILBOX_MESSAGE in{};
    in.Size = 20;  // more than a mailbox holds: clipped to its 16 words
    ASSERT_EQ(KopRcvPhysicalFunctionMail(Vf, &in), KOP_SUCCESS);
    EXPECT_EQ(in.Words[0], 0x200u);
    EXPECT_EQ(in.Words[1], 0xCAFEF00Du);

    KOP_MAILBOX_MESSAGE out{};
    out.Size = 3;
    out.Words[0] = 0x100;
    out.Words[1] = 0xAABBCCDD;
    out.Words[2] = 0x11223344;
    ASSERT_EQ(KopSendPhysicalFunctionMail(Vf, &out), KOP_SUCCESS);
    uint32_t got[3] = {};
    ASSERT_EQ(dravo_read_mbx(&ParentHw(), got, 3, 0), DRAVO_SUCCESS);
    EXPECT_EQ(std::vector<uint32_t>(got, got + 3), std::vector<uint32_t>(out.Words, out.Words + 3));

    // The send consumed the PF's earlier message: nothing waits now.
    uint64_t before = Now();
    EXPECT_EQ(KopRcvPhysicalFunctionMail(Vf, &in), KOP_TIMEOUT_ERROR);
    // The wait is measured on the host's clock: 5,000,000,000 nanoseconds, give or take 100
    // milliseconds.
    EXPECT_NEAR(static_cast<double>(Now() - before), 5000.0 * kMs, 100.0 * kMs);

    // Set only after the successful send above. From here the PF's acknowledgement does not come,
    // so the send has to run into its own time limit.
    emu::DravoVf(Model()).AckNever = emu::EmuFaultAlways();
    before = Now();
    EXPECT_EQ(KopSendPhysicalFunctionMail(Vf, &out), KOP_TIMEOUT_ERROR);
    EXPECT_NEAR(static_cast<double>(Now() - before), 5000.0 * kMs, 100.0 * kMs);
}

TEST_F(DravoVirtTest, PfReset_LinkDownUntilClearToSend) {
    Started();
    uint32_t speed = 0;
    bool up = false;
    Model().WriteDword(0x00000, 1u << 26);  // the PF resets
    // Checked twice, because the link must stay down until clear-to-send comes and not only at the
    // check that first meets the reset.
    ASSERT_EQ(dravo_check_link(&VfHw(), &speed, &up, 0), DRAVO_SUCCESS);
    EXPECT_FALSE(up);
    ASSERT_EQ(dravo_check_link(&VfHw(), &speed, &up, 0), DRAVO_SUCCESS);
    EXPECT_FALSE(up);
    KopDelayMilliseconds(20);  // the responder's clear-to-send comes 10 ms after the reset
    ASSERT_EQ(dravo_check_link(&VfHw(), &speed, &up, 0), DRAVO_SUCCESS);
    EXPECT_TRUE(up);
    EXPECT_EQ(speed, 0x80u);
}

TEST_F(DravoVirtTest, Release_LeavesParentAndVfClosed) {
    Started();
    ASSERT_EQ(KopReleaseAdapter(Vf), KOP_SUCCESS);
    Vf = nullptr;
    EXPECT_EQ(OpenAdapters(), 1u);
    EXPECT_EQ(Model().Peek(0x06028) & (1u << 25), 0u);  // stopped through the parent before it went
}

TEST_F(DravoVirtTest, FunctionTable_HoldsTheVfSlotsOnly) {
    OpenPf();
    ASSERT_EQ(OpenVf(), KOP_SUCCESS);
    // The table is read as a flat array of pointers, so this holds only while Functions has
    // nothing but function pointers in it.
    const auto* slots = reinterpret_cast<void (*const*)()>(&Vf->Functions);
    size_t filled = 0;
    for (size_t i = 0; i < sizeof(Vf->Functions) / sizeof(void (*)()); ++i) filled += slots[i] != nullptr ? 1 : 0;
    size_t rows = 0;
    for (const KopFillGroup& group : _KopDravoVirtFillGroups())
        for (const KopFillRow& row : group.Rows) rows += row.Function != nullptr ? 1 : 0;
    // Equal counts mean that no slot was filled from outside the groups. A slot listed twice would
    // also fail, since it adds two rows but only one filled slot.
    EXPECT_EQ(filled, rows);
    EXPECT_EQ(Vf->Functions.SetOffloadMode, nullptr);
    EXPECT_EQ(Vf->Functions.ClearAdapterStatistics, nullptr);
    EXPECT_EQ(Vf->Functions.ReadMacRegister32, _KopDravoVirtReadMacRegister32);
    EXPECT_EQ(KopInitializeOffloadCapabilities(Vf), KOP_SUCCESS);
    EXPECT_EQ(Vf->OffloadCapabilities, 0x2055u);
}

}  // namespace dravo_virt_test
