// The virtual-function test on the test device: enabling adds virtual functions to the emulated bus,
// the test family opens them, frames are switched between them and the physical function writes
// their mailboxes (emu/emudevice.h).
#include <gtest/gtest.h>

#include <string>

#include "devices/test/testmodel.h"
#include "support/loglines.h"
#include "support/vrexbench.h"
#include "vrexfeature_i.h"
#include "vrexops.h"

namespace vrexiov_test {

namespace {

// Runs the virtual-function tests against an emulated PCI device whose abilities and faults are
// chosen by the key string passed to Open. A test opens the device, starts the log capture if it
// needs the log, calls the entry point, then compares the returned status, the log text and the
// state of the emulated bus and device model. Tests that enable virtual functions themselves also
// undo it in order: release the adapters they opened, free the list, disable the functions.
class VrexIovTest : public VrexBenchTest {
protected:
    emu::EmuPciBus& Bus() { return H().Component<emu::EmuPciBus>(); }
    // A model of another type makes the cast null and aborts the run, because a returned reference
    // cannot report failure. Tests call this again after Reopen instead of keeping the old
    // reference.
    emu::EmuTestDeviceModel& Device() {
        auto* model = dynamic_cast<emu::EmuTestDeviceModel*>(Bus().Find(0, 3, 0, 0)->Model.get());
        if (model == nullptr) std::abort();
        return *model;
    }
    void Capture() { Log.Start(H(), KOP_DEBUG_DIAGNOSTIC | 0x900000); }
    std::string Logged() {
        std::string text;
        for (const auto& line : Log.Lines(H())) text += line + "\n";
        return text;
    }
    // Lets one test step through several key strings. The loops call it before any Open, so
    // TearDown must also cope with a bench that was not opened yet. A failed ASSERT returns from
    // this function alone, hence the ASSERT_NO_FATAL_FAILURE around it in the callers.
    void Reopen(const std::string& keys) {
        TearDown();
        List = nullptr;
        ASSERT_NO_FATAL_FAILURE(Open(keys));
    }
    // Virtual function i of the function at 0:3:0.0 (bus 3): routing id 0x300 + 0x80 + i.
    emu::EmuPciFunction* Vf(uint32_t i) { return Bus().Find(0, 3, 16, i); }

    DebugLogCapture Log;
};

TEST_F(VrexIovTest, TwoVfs_PassSwitchingAFrameFromTheFirstToTheSecond) {
    ASSERT_NO_FATAL_FAILURE(Open("vfs=4"));
    Capture();
    int32_t stop = 0;
    EXPECT_EQ(VrexTestIov(Node, &stop), KOP_SUCCESS);
    const std::string text = Logged();
    EXPECT_NE(text.find(" _VrexTestIovTwoVfTxRx:Packet validated correctly."), std::string::npos) << text;
    EXPECT_EQ(Device().VfFramesSwitched, 1u);
    // The virtual functions are gone from the bus again.
    EXPECT_EQ(Device().VfControl, 0u);
    EXPECT_EQ(Vf(0), nullptr);
    EXPECT_EQ(Vf(1), nullptr);
    EXPECT_NE(text.find("_VrexGenericTestIov: returning code 0x00000000"), std::string::npos);
}

TEST_F(VrexIovTest, FewerThanTwoVfsAreNotSupported) {
    // One virtual function is refused just like none, since the test needs a sender and a
    // receiver.
    for (const char* keys : {"", "vfs=1"}) {
        SCOPED_TRACE(keys);
        ASSERT_NO_FATAL_FAILURE(Reopen(keys));
        Capture();
        int32_t stop = 0;
        EXPECT_EQ(VrexTestIov(Node, &stop), VREX_TEST_FEATURE_NOT_SUPPORTED);
        EXPECT_NE(Logged().find(" _VrexGenericTestIov: Error no supported VF's."), std::string::npos);
        EXPECT_EQ(Vf(0), nullptr);
    }
}

TEST_F(VrexIovTest, BrokenSwitchOrMailboxFailsAndDisablesTheVfs) {
    struct Case {
        const char* Keys;
        // 0 means that any status except KOP_SUCCESS will do; other values must match exactly.
        uint32_t Expected;
        // Text that must be missing from the log. With the switch dead no frame reaches the second
        // function, so nothing is logged as received; with the mailbox dead the run ends before
        // the two-function traffic test is entered.
        const char* Absent;
    } cases[] = {
        {"vfs=2 vf_switch_dead=lost", 0, " _VrexTestIovTwoVfTxRx:Packet received"},
        {"vfs=2 vf_mailbox_dead=lost", VREX_EXPECTED_PACKET_NOT_RECEIVED, "Entering _VrexTestIovTwoVfTxRx"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        ASSERT_NO_FATAL_FAILURE(Reopen(c.Keys));
        Capture();
        int32_t stop = 0;
        const uint32_t status = VrexTestIov(Node, &stop);
        if (c.Expected != 0) {
            EXPECT_EQ(status, c.Expected);
        } else {
            EXPECT_NE(status, KOP_SUCCESS);
        }
        EXPECT_EQ(Logged().find(c.Absent), std::string::npos);
        // The failure path has to disable the virtual functions too, or they would stay on the
        // bus.
        EXPECT_EQ(Device().VfControl, 0u);
        EXPECT_EQ(Vf(0), nullptr);
    }
}

TEST_F(VrexIovTest, Mailbox_MissingArgumentsAndEmptySlot) {
    ASSERT_NO_FATAL_FAILURE(Open("vfs=2"));
    int32_t stop = 0;
    // One of the first three arguments is null in turn. The last three are null in all four calls,
    // including the one that gets as far as the empty slot, so they are not what is rejected here.
    EXPECT_EQ(VrexTestIovMailbox(nullptr, Node, &stop, nullptr, nullptr, nullptr), KOP_INVALID_PARAMETER);
    EXPECT_EQ(VrexTestIovMailbox(Node, nullptr, &stop, nullptr, nullptr, nullptr), KOP_INVALID_PARAMETER);
    EXPECT_EQ(VrexTestIovMailbox(Node, Node, nullptr, nullptr, nullptr, nullptr), KOP_INVALID_PARAMETER);
    Node->Functions.VrexFuncTestIovMailbox = nullptr;
    EXPECT_EQ(VrexTestIovMailbox(Node, Node, &stop, nullptr, nullptr, nullptr), KOP_NOT_IMPLEMENTED);
}

// Bring-up opens the first `count` virtual functions of the list, each logged where it was found;
// the others stay in the list as they were listed.
TEST_F(VrexIovTest, InitializeVirtualAdapters_OpensTheFirstCountAndLogsWhereEachIs) {
    ASSERT_NO_FATAL_FAILURE(Open("vfs=3"));
    ASSERT_EQ(KopEnableVirtualDevices(Node->Handle, 3, 1), KOP_SUCCESS);
    Log.Start(H(), 0x100000);
    VREX_ADAPTER_NODE* vfs = _VrexInitializeVirtualAdapters(Node, 2);
    ASSERT_NE(vfs, nullptr);
    // The count is that of the enabled functions, 3, and not of the 2 that were asked to be
    // opened.
    ASSERT_EQ(VrexGetAdapterCount(vfs), 3u);
    const std::string text = Logged();
    EXPECT_NE(text.find(" Found VF #0 at 3/16.0"), std::string::npos) << text;
    EXPECT_NE(text.find(" Found VF #1 at 3/16.1"), std::string::npos) << text;
    EXPECT_EQ(text.find(" Found VF #2"), std::string::npos) << text;
    EXPECT_EQ(text.find("Couldn't init VF adapter"), std::string::npos) << text;
    for (uint32_t i = 0; i < 3; ++i) {
        // Both sides are booleans: the flags must equal 0xFF000000 for items 0 and 1, and must
        // differ for item 2, which was listed but not opened.
        EXPECT_EQ(VrexGetInitFlags(VrexGetAdapterListItem(vfs, i)) == 0xFF000000u, i < 2) << i;
    }
    // Release goes through the list items, so it has to come before the list is freed. Item 2 was
    // not opened and is left out.
    for (uint32_t i = 0; i < 2; ++i) VrexReleaseAdapter(VrexGetAdapterListItem(vfs, i));
    VrexFreeAdapterList(&vfs);
    ASSERT_EQ(KopEnableVirtualDevices(Node->Handle, 3, 0), KOP_SUCCESS);
    EXPECT_EQ(_VrexInitializeVirtualAdapters(Node, 2), nullptr);  // none enabled
}

// The per-function test runs the lock-step test of 500 frames on the virtual function itself and
// leaves it stopped.
TEST_F(VrexIovTest, TransmitAndReceive_RunsTheLockStepTestOnTheVfAndStopsIt) {
    ASSERT_NO_FATAL_FAILURE(Open("vfs=2"));
    ASSERT_EQ(KopEnableVirtualDevices(Node->Handle, 2, 1), KOP_SUCCESS);
    VREX_ADAPTER_NODE* vfs = _VrexInitializeVirtualAdapters(Node, 2);
    ASSERT_NE(vfs, nullptr);
    VREX_ADAPTER_NODE* vf = VrexGetAdapterListItem(vfs, 1);
    // The model behind list item 1, found through the bus. It must not be used after the functions
    // are disabled below, when they leave the bus.
    auto* model = dynamic_cast<emu::EmuTestDeviceModel*>(Vf(1)->Model.get());
    ASSERT_NE(model, nullptr);
    const uint64_t sent = model->Counters[emu::EmuTestDeviceModel::kTxFrames];
    const uint64_t parent_sent = Device().Counters[emu::EmuTestDeviceModel::kTxFrames];
    int32_t stop = 0;
    EXPECT_EQ(VrexTestIovTransmitAndReceive(vf, &stop), KOP_SUCCESS);
    EXPECT_EQ(model->Counters[emu::EmuTestDeviceModel::kTxFrames] - sent, 500u);
    // An unchanged parent count shows that the 500 frames went out through the virtual function
    // and not through the physical one.
    EXPECT_EQ(Device().Counters[emu::EmuTestDeviceModel::kTxFrames], parent_sent);
    // Queue 0 is checked in both directions, as the test must leave neither running.
    for (uint8_t transmit : {0, 1}) EXPECT_FALSE(KopIsQueueEnabled(vf->Handle, 0, transmit));
    EXPECT_EQ(VrexTestIovTransmitAndReceive(nullptr, &stop), KOP_INVALID_PARAMETER);
    for (uint32_t i = 0; i < 2; ++i) VrexReleaseAdapter(VrexGetAdapterListItem(vfs, i));
    VrexFreeAdapterList(&vfs);
    ASSERT_EQ(KopEnableVirtualDevices(Node->Handle, 2, 0), KOP_SUCCESS);
}

TEST_F(VrexIovTest, ScanListsTheEnabledVfsAtTheirRoutingIds) {
    ASSERT_NO_FATAL_FAILURE(Open("vfs=3"));
    EXPECT_EQ(KopGetNumOfSupportedVfs(Node->Handle), 3u);
    EXPECT_EQ(KopEnableVirtualDevices(Node->Handle, 4, 1), KOP_RESOURCE_UNAVAILABLE);  // more than it has
    // Enabling 2 of 3 still works after the refused request for 4, so a refusal leaves nothing
    // half enabled.
    ASSERT_EQ(KopEnableVirtualDevices(Node->Handle, 2, 1), KOP_SUCCESS);
    ASSERT_NE(Vf(1), nullptr);
    VREX_ADAPTER_NODE* vfs = nullptr;
    ASSERT_EQ(VrexGenerateVirtualAdapterList(Node->Handle, &vfs), KOP_SUCCESS);
    // The scan finds what is enabled, 2, and not what the device supports, 3.
    ASSERT_EQ(VrexGetAdapterCount(vfs), 2u);
    EXPECT_EQ(VrexGetAdapterListItem(vfs, 1)->Location.Packed, KopMakePackedLocation(0, 3, 16, 1));
    EXPECT_NE(VrexGetAdapterListItem(vfs, 1)->Handle, nullptr);
    VrexFreeAdapterList(&vfs);
    ASSERT_EQ(KopEnableVirtualDevices(Node->Handle, 2, 0), KOP_SUCCESS);
    EXPECT_EQ(Vf(0), nullptr);
}

}  // namespace

}  // namespace vrexiov_test
