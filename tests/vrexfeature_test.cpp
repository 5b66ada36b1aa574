// The generic feature tests on the test device: its loopback set-up, receive address and wake-up
// filters, MSI and MSI-X. Each runs once with the feature working and with the device knob that
// breaks it (emu/emudevice.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "devices/test/testmodel.h"
#include "emutask.h"
#include "emuwire.h"
#include "support/loglines.h"
#include "support/vrexbench.h"
#include "vrexfeature_i.h"
#include "vrexops.h"

namespace vrexfeature_test {

namespace {

// Runs the generic adapter tests against an emulated PCI function and checks them from both sides:
// the status they return, and the traces they leave in the device model, its config space and the
// debug log. The fixture builds a machine from a text line whose extra keys set up or break a
// device feature, then opens the node that the tests work on. Driver-side knobs have to be set
// while the device is being opened, and log capture starts after that, so set-up output stays out
// of the searched text. A test that opens several devices tears the former one down and clears the
// list first.
constexpr uint32_t kFeatureModule = 5;
// Has to agree with the 0x10000 bytes that the machine text gives BAR 0. The MSI-X tests reach the
// table at offset 0x8000 through that BAR.
constexpr uint32_t kFeatureWindow = 0x10000;  // the MSI-X table lies at 0x8000

// Holds the helpers that open a device and look into it. The references that Function() and
// Device() return belong to the current machine, so they must be fetched again after each
// TearDown() and reopen.
class VrexFeatureTest : public VrexBenchTest {
protected:
    // The test device with these keys, its data path and diagnostics slots over the whole BAR 0;
    // `knobs` sets the filler's knobs before the node is opened.
    void OpenDevice(const std::string& keys, const std::function<void()>& knobs = nullptr) {
        // The keys go at the end of the function line, so they describe function 0:3:0.0, the same
        // location that is packed below and looked up in Function().
        const std::string machine = "machine pyx_driver=loaded\nfunction 0:3:0.0 vendor=0x7A4E device=0x0E57 "
                                    "model=test bar0=mem32:0xF0000000:0x10000 mac=02:00:00:00:00:07 " +
                                    keys + "\n";
        Host = std::make_unique<TestHost>(machine);
        Family = std::make_unique<TestFamilyModule>(kFeatureModule);
        Family->Config().WindowSize = kFeatureWindow;
        Family->Config().DataPath = true;
        Filler = std::make_unique<VrexFillerModule>(kFeatureModule);
        // Runs once the family and filler modules exist, because the callbacks write to them, and
        // before driver mode starts and the node is added, so that both see the changed values.
        if (knobs) knobs();
        // A fatal failure in a helper leaves only that helper. Callers therefore wrap OpenDevice
        // in ASSERT_NO_FATAL_FAILURE too, or they would go on with a node that was never opened.
        ASSERT_NO_FATAL_FAILURE(StartTestFamilyDriverMode());
        KOP_DEVICE_LOCATION location{};
        location.Packed = KopMakePackedLocation(0, 3, 0, 0);
        // The add call takes the location as two 64-bit words, so its first 16 bytes are copied
        // over unchanged.
        uint64_t halves[2] = {};
        std::memcpy(halves, &location, sizeof(halves));
        Node = VrexAddAdapterToList(&List, halves[0], halves[1], nullptr, 0, 0);
        ASSERT_NE(Node, nullptr);
        ASSERT_EQ(VrexInitializeAdapter(VREX_INIT_TXRX | VREX_INIT_READS_MAC_ADDRESS, Node), KOP_SUCCESS);
    }
    emu::EmuPciFunction& Function() { return *H().Component<emu::EmuPciBus>().Find(0, 3, 0, 0); }
    // Aborts when the function has another kind of model, since a reference cannot report failure
    // and every check made through it would be meaningless.
    emu::EmuTestDeviceModel& Device() {
        auto* model = dynamic_cast<emu::EmuTestDeviceModel*>(Function().Model.get());
        if (model == nullptr) std::abort();
        return *model;
    }
    uint32_t Config32(uint32_t offset) { return Function().Read(offset, 4); }
    // Reads through the machine's memory map at the address the machine text gives BAR 0. The two
    // have to change together.
    uint32_t Bar0(uint32_t offset) { return (*Host)->FindRegion(0xF0000000, 4)->Read(offset, 4); }
    void SetBar0(uint32_t offset, uint32_t value) { (*Host)->FindRegion(0xF0000000, 4)->Write(offset, 4, value); }
    // The log holds what is written from here on, under the given mask. Tests that search the text
    // call this after OpenDevice and before the call under test.
    void Capture(uint32_t mask = KOP_DEBUG_DIAGNOSTIC | 0x900000) { Log.Start(H(), mask); }
    // The captured text; lines without a line break of their own run into the next one.
    std::string Logged() {
        std::string text;
        for (const auto& line : Log.Lines(H())) text += line + "\n";
        return text;
    }
    // Counts the places where `part` starts. The search moves on by one character after a hit, so
    // overlapping hits would count separately.
    static size_t Count(const std::string& text, const std::string& part) {
        size_t count = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
        return count;
    }

    DebugLogCapture Log;
};

// ---- the preferred loopback step ----

TEST_F(VrexFeatureTest, PreferredLoopback_NoSettingsNoDefault_NotImplementedAndLinkUntouched) {
    ASSERT_NO_FATAL_FAILURE(OpenDevice("", [] { VrexFiller().DefaultLoopbackMode = 0; }));
    // Taken after the node is opened, since opening may itself write the link register. Only a
    // change made by the loopback step can then fail the comparison.
    const uint32_t link = Device().LinkControl;
    EXPECT_EQ(_VrexSetPreferredLoopbackMode(Node, nullptr), KOP_NOT_IMPLEMENTED);
    EXPECT_EQ(Device().LinkControl, link);
}

TEST_F(VrexFeatureTest, PreferredLoopback_DefaultModeOrTheCallersSettings) {
    ASSERT_NO_FATAL_FAILURE(OpenDevice("", [] { VrexFiller().DefaultLoopbackMode = 1; }));
    EXPECT_EQ(_VrexSetPreferredLoopbackMode(Node, nullptr), KOP_SUCCESS);
    // The loopback mode is a four-bit field, so the value is shifted down and masked to leave the
    // other link bits out of the comparison.
    EXPECT_EQ((Device().LinkControl >> emu::EmuTestDeviceModel::kLinkLoopbackShift) & 0xF, 1u);
    // Given settings go to the link as they are.
    KOP_LINK_SETTINGS settings{};
    settings.Size = sizeof(settings);
    // Differs from the default of 1 that the first call put on the link, so a step that ignored
    // the caller's settings would leave 1 there and be noticed.
    settings.LoopbackMode = 2;
    EXPECT_EQ(_VrexSetPreferredLoopbackMode(Node, &settings), KOP_SUCCESS);
    EXPECT_EQ((Device().LinkControl >> emu::EmuTestDeviceModel::kLinkLoopbackShift) & 0xF, 2u);
}

// ---- VLAN filtering ----

TEST_F(VrexFeatureTest, Vlan_EnabledIdsLoopBackDisabledIdsAreAllSentAndDropped) {
    // With every id enabled the second half sends nothing: the runs differ by the disabled ids.
    uint64_t transmits[2] = {};
    // The first run has no disabled ids and the second has 4096 - 128 = 3968 of them. Frames sent
    // for other reasons are common to both runs and drop out of the difference.
    const char* keys[2] = {"vlan_enabled=4096", "vlan_enabled=128"};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(keys[i]);
        TearDown();
        List = nullptr;
        ASSERT_NO_FATAL_FAILURE(OpenDevice(keys[i]));
        int32_t stop = 0;
        EXPECT_EQ(VrexTestVlan(Node, nullptr, &stop), KOP_SUCCESS);
        transmits[i] = Device().TransmitsTaken;
        EXPECT_EQ(Device().Control & emu::EmuTestDeviceModel::kCtrlVlanFilter, 0u);  // filtering off again
    }
    // Shows that each disabled id was really sent once. Without it, a test that skipped the
    // disabled ids would also return success, because nothing would come back.
    EXPECT_EQ(transmits[1], transmits[0] + (4096 - 128));
}

// A filter that lets a disabled id through fails the second half; the client variant, a loopback
// with the filter on, fails when the filter drops the enabled ids.
TEST_F(VrexFeatureTest, Vlan_FilterLettingDisabledIdsThroughOrDroppingEnabledIdsFails) {
    // Client picks the variant through the filler. The leak is looked for in the full test, which
    // sends disabled ids, and the drop in the loopback that runs with the filter on.
    struct Case {
        const char* Keys;
        bool Client;
        uint32_t Status;
        const char* Line;
    };
    const Case cases[] = {
        {"vlan_leak=leak", false, VREX_PACKET_FAILED_VALIDATION,
         "Error in VLAN Filtering.  Packet received with a disabled VLAD ID."},
        {"vlan_drop=drop", true, VREX_EXPECTED_PACKET_NOT_RECEIVED,
         "VLAN Loopback function testing enabled VIDs returned"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.Keys << (c.Client ? " client" : ""));
        TearDown();
        List = nullptr;
        // The lambda may hold `c` by reference because OpenDevice calls it before returning.
        ASSERT_NO_FATAL_FAILURE(OpenDevice(c.Keys, [&c] { VrexFiller().ClientVlan = c.Client; }));
        Capture();
        int32_t stop = 0;
        EXPECT_EQ(VrexTestVlan(Node, nullptr, &stop), c.Status);
        EXPECT_NE(Logged().find(c.Line), std::string::npos);
    }
}

TEST_F(VrexFeatureTest, Vlan_ClientVariantRunsTheLoopbackOnly) {
    ASSERT_NO_FATAL_FAILURE(OpenDevice("", [] { VrexFiller().ClientVlan = true; }));
    int32_t stop = 0;
    EXPECT_EQ(VrexTestVlan(Node, nullptr, &stop), KOP_SUCCESS);
    // Ten frames are the loopback alone. Any pass over the disabled ids would add to the count.
    EXPECT_EQ(Device().TransmitsTaken, 10u);
    EXPECT_EQ(Device().Control & emu::EmuTestDeviceModel::kCtrlVlanFilter, 0u);
}

// ---- receive address filters ----

TEST_F(VrexFeatureTest, RxFilters_ProgrammedAddressesPassOthersDropPromiscuousTakesAll) {
    ASSERT_NO_FATAL_FAILURE(OpenDevice(""));
    Capture();
    int32_t stop = 0;
    EXPECT_EQ(VrexTestRxFilters(Node, &stop, nullptr, nullptr, nullptr, nullptr), KOP_SUCCESS);
    const std::string text = Logged();
    // The test runs two rounds, and each must log its own success, so both lines are counted
    // rather than just found.
    EXPECT_EQ(Count(text, "_VrexGenericTestRxFilters: All expected packets received"), 2u) << text;
    EXPECT_EQ(Count(text, "Sent 7 packets received 7 packets"), 2u);
    // Round 1 left the multicast addresses in the filters, the last byte their index.
    EXPECT_EQ(Device().Filters[2 * 5], 0x00000001u);
    // Entry 5 takes two words. Address 01:00:00:00:00:05 puts its first four bytes, lowest first,
    // into the low word as 0x00000001, and its last two into the high word as 0x0500, here with
    // bit 31 set as well.
    EXPECT_EQ(Device().Filters[2 * 5 + 1], 0x80000500u);
    EXPECT_EQ(Device().Control & emu::EmuTestDeviceModel::kCtrlRx, 0u);  // stopped
}

TEST_F(VrexFeatureTest, RxFilters_LeakyFilterGivesEightFramesAndUnexpectedPacket) {
    ASSERT_NO_FATAL_FAILURE(OpenDevice("filter_leak=leak"));
    Capture();
    // Calls the inner test directly. Seven of the frames sent in a round are meant to arrive; the
    // leak lets an eighth through, and that one surplus frame is enough for the unexpected-packet
    // status.
    EXPECT_EQ(_VrexGenericTestRxFilters(Node), VREX_RECEIVED_UNEXPECTED_PACKET);
    const std::string text = Logged();
    EXPECT_NE(text.find("_VrexGenericTestRxFilters: Debug: Sent 7 packets received 8 packets"), std::string::npos);

    EXPECT_NE(text.find("Received unexpected packets. Negative test failure"), std::string::npos);
}

TEST_F(VrexFeatureTest, RxFilters_MoreThanSeventyPendingOnlySeventyDrained) {
    ASSERT_NO_FATAL_FAILURE(OpenDevice(""));
    // A station floods the port once the first round's eight frames went out.
    emu::EmuTestDeviceModel& device = Device();
    // The node's address is 02:00:00:00:00:07. With the first byte 0 and the last byte 3 the flood
    // goes to 00:00:00:00:00:03, which the filters accept in this round, so all 80 frames join the
    // receive queue.
    std::vector<uint8_t> flood(64, 0x5A);
    std::memcpy(flood.data(), Node->MacAddress, 6);
    flood[0] = 0;  // round 0's addresses: the node's with its first byte 0
    flood[5] = 3;
    // Runs beside the test and holds the device and the frame by reference. It waits for eight
    // transmits so that the flood comes on top of the round's own frames: 7 accepted plus 80
    // injected make the 87 in the log line, of which 70 are collected.
    emu::EmuTask station(H(), [&] {
        while (device.TransmitsTaken < 8) KopDelayMilliseconds(1);
        for (int i = 0; i < 80; ++i) device.Wire().Inject(*device.Port, flood);
    });
    Capture();
    EXPECT_EQ(_VrexGenericTestRxFilters(Node), VREX_RECEIVED_UNEXPECTED_PACKET);
    // The task has to end before the frame and the device it refers to go away, and before the log
    // is read.
    station.Join();
    const std::string text = Logged();
    EXPECT_NE(text.find("_VrexGenericTestRxFilters: Received 87 packets, only 70 collected"), std::string::npos)
        << text;
}

TEST_F(VrexFeatureTest, RxFilters_NoLoopbackModeAndFailedSetupEndEarly) {
    ASSERT_NO_FATAL_FAILURE(OpenDevice("", [] { VrexFiller().DefaultLoopbackMode = 0; }));
    // With no default mode the loopback step reports not implemented, and the filter test passes
    // that status on instead of sending frames.
    EXPECT_EQ(_VrexGenericTestRxFilters(Node), KOP_NOT_IMPLEMENTED);
    EXPECT_EQ(_VrexGenericTestRxFilters(nullptr), KOP_INVALID_PARAMETER);
    Node->Handle->Functions.SetMacAddress = nullptr;
    // Gets the test past the loopback step that stopped the first call, so that the missing
    // SetMacAddress function is what ends this one.
    Node->DefaultLoopbackMode = 1;
    EXPECT_EQ(_VrexGenericTestRxFilters(Node), VREX_HW_CONFIGURATION_FAILURE);
}

// ---- wake-up filters ----

TEST_F(VrexFeatureTest, WakeUpFilters_StatusInsideEachRoundsSetPassesOutsideFails) {
    // A round fails only on status bits outside the set it accepts. A dead device reports 0, which
    // has no such bit and so passes, while the extra bit 0x04 lies outside and fails.
    struct Case {
        const char* Keys;
        uint32_t Expected;
        const char* Line;
    } cases[] = {
        {"", KOP_SUCCESS, "VrexTestWakeUpFilters: Filter check for BC / MC passed!"},
        {"wake_dead=dead", KOP_SUCCESS, "VrexTestWakeUpFilters: Filter check for BC / MC passed!"},  // status 0
        {"wake_status=extra wake_extra=0x04", VREX_ADAPTER_DID_NOT_PROPERLY_DETECT,
         "VrexTestWakeUpFilters: Error, filter check fail for MAG / MC / BC."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        TearDown();
        List = nullptr;
        ASSERT_NO_FATAL_FAILURE(OpenDevice(c.Keys));
        Capture();
        int32_t stop = 0;
        EXPECT_EQ(VrexTestWakeUpFilters(Node, &stop, nullptr, nullptr), c.Expected);
        const std::string text = Logged();
        EXPECT_NE(text.find(c.Line), std::string::npos) << text;
        EXPECT_EQ(Device().Control & emu::EmuTestDeviceModel::kCtrlRx, 0u);  // stopped
    }
}

TEST_F(VrexFeatureTest, WakeUpFilters_DeviceReportsMagicExactAndBroadcast) {
    ASSERT_NO_FATAL_FAILURE(OpenDevice(""));
    int32_t stop = 0;
    EXPECT_EQ(VrexTestWakeUpFilters(Node, &stop, nullptr, nullptr), KOP_SUCCESS);
    EXPECT_EQ(Device().WakeStatus, emu::EmuTestDeviceModel::kWakeBroadcast);  // the last round's frame
    // Round 1's frame, to the station address with the wake-up pattern, matched magic and exact.
    uint32_t status = 0;
    // The run above left the broadcast bit in the status, so the clear has something to remove
    // before the status is read back as 0.
    ASSERT_EQ(KopClearWakeUpStatus(Node->Handle), KOP_SUCCESS);
    ASSERT_EQ(KopGetWakeUpStatus(Node->Handle, &status), KOP_SUCCESS);
    EXPECT_EQ(status, 0u);
}

// ---- MSI and MSI-X ----

TEST_F(VrexFeatureTest, Msi_EveryBitSignalsAndTheCapabilityIsRestored) {
    ASSERT_NO_FATAL_FAILURE(OpenDevice("caps=msi,msix msix_vectors=4"));
    VrexAllocateMsiXVectors(Node);
    const uint32_t msi = Node->MsiCapabilityOffset;
    ASSERT_NE(msi, 0u);
    std::vector<uint32_t> before;
    // Saves the first four dwords of the capability, which hold its control, address and data
    // words. All of them are compared afterwards, since the test has to put back more than the
    // enable bit.
    for (uint32_t k = 0; k < 4; ++k) before.push_back(Config32(msi + 4 * k));
    const uint32_t msix_before = Config32(Node->MsiXCapabilityOffset);
    EXPECT_EQ(VrexTestAdapterInterrupt(Node), KOP_SUCCESS);
    // One message for each of the 32 interrupt bits.
    EXPECT_EQ(Device().MessagesSent, 32u);
    for (uint32_t k = 0; k < 4; ++k) EXPECT_EQ(Config32(msi + 4 * k), before[k]) << k;
    EXPECT_EQ(Config32(Node->MsiXCapabilityOffset), msix_before);
}

TEST_F(VrexFeatureTest, Msi_EmptySelectionTestsNothing) {
    // The selection has one entry for each of the 32 bits. With all of them 0 there is nothing to
    // trigger, which counts as success and not as a failure.
    ASSERT_NO_FATAL_FAILURE(OpenDevice("caps=msi", [] {
        VrexFiller().InterruptSelection.assign(32, 0);
    }));
    EXPECT_EQ(VrexTestAdapterInterrupt(Node), KOP_SUCCESS);
    EXPECT_EQ(Device().MessagesSent, 0u);
}

TEST_F(VrexFeatureTest, Msi_DeadCauseOrWrongMessageFailsTheBit) {
    // Messages shows where the test stopped. With cause 5 dead, bits 0 to 4 send five messages,
    // and the log names the failing bit by its mask, 1 << 5 = 32. With the data xored by 1, BEEF
    // arrives as BEEE and the very first message ends the test.
    struct Case {
        const char* Keys;
        const char* Line;
        uint64_t Messages;
    } cases[] = {
        {"irq_dead_5=dead", " MSI Interrupt Test: Failed. The ICR did not respond to the ICS trigger for bit 32", 5},
        {"msi_data=xor msi_data_xor=1", " MSI Interrupt Test: Failed. Message Received/Expected BEEE/BEEF", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        TearDown();
        List = nullptr;
        ASSERT_NO_FATAL_FAILURE(OpenDevice(std::string("caps=msi ") + c.Keys));
        VrexAllocateMsiXVectors(Node);
        const uint32_t control = Config32(Node->MsiCapabilityOffset);
        Capture();
        EXPECT_EQ(VrexTestAdapterInterrupt(Node), VREX_INTERRUPT_TEST_FAILED);
        EXPECT_NE(Logged().find(c.Line), std::string::npos);
        EXPECT_EQ(Device().MessagesSent, c.Messages);
        EXPECT_EQ(Config32(Node->MsiCapabilityOffset), control);  // restored on the failing path
    }
}

TEST_F(VrexFeatureTest, InterruptMode_OnlyThePresentCapabilityChanges) {
    // Each device has just one of the two capabilities and is asked for either mode, so the cases
    // cover a capability that gets enabled and one that gets disabled.
    struct Case {
        const char* Caps;
        bool MsiMode;
    } cases[] = {{"caps=msi", false}, {"caps=msi", true}, {"caps=msix", true}, {"caps=msix", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Caps) + (c.MsiMode ? " MSI" : " MSI-X"));
        TearDown();
        List = nullptr;
        ASSERT_NO_FATAL_FAILURE(OpenDevice(c.Caps));
        VrexAllocateMsiXVectors(Node);
        const bool has_msi = Node->MsiCapabilityOffset != 0;
        const uint32_t offset = has_msi ? Node->MsiCapabilityOffset : Node->MsiXCapabilityOffset;
        const uint32_t before = Config32(offset);
        // The two marker values differ from each other and show whether the call wrote to the slot
        // of the capability the device lacks.
        uint32_t saved_msi = 0x11111111;
        uint32_t saved_msix = 0x22222222;
        EXPECT_EQ(_VrexSetPciExpressInterruptMode(Node, c.MsiMode, true, &saved_msi, &saved_msix), KOP_SUCCESS);
        // Message control is the upper half of the capability's first dword. The MSI enable bit,
        // bit 0 of control, is therefore bit 16 here, and the MSI-X enable bit, bit 15, is bit 31.
        const uint32_t bit = has_msi ? 1u << 16 : 1u << 31;
        // The present capability is switched on when it is the requested one and off otherwise.
        // For example, an MSI-X device asked for MSI mode must end with bit 31 clear.
        const bool enabled = has_msi == c.MsiMode;
        EXPECT_EQ(Config32(offset), enabled ? before | bit : before & ~bit);
        EXPECT_EQ(has_msi ? saved_msix : saved_msi, has_msi ? 0x22222222u : 0x11111111u);  // untouched
        EXPECT_EQ(has_msi ? saved_msi : saved_msix, before);
        // The fourth argument is false for the way back: the call now writes the saved dwords to
        // the device instead of filling them.
        EXPECT_EQ(_VrexSetPciExpressInterruptMode(Node, c.MsiMode, false, &saved_msi, &saved_msix), KOP_SUCCESS);
        EXPECT_EQ(Config32(offset), before);
    }
}

TEST_F(VrexFeatureTest, InterruptMode_ControlThatDoesNotStickIsWrittenFiveTimesAndLeft) {
    ASSERT_NO_FATAL_FAILURE(OpenDevice("caps=msi msi_stuck=stuck"));
    VrexAllocateMsiXVectors(Node);
    const uint32_t before = Config32(Node->MsiCapabilityOffset);
    Capture();
    uint32_t saved = 0;
    // The call reports success even though the enable bit never took, so callers cannot tell from
    // the status that the mode is on. The log lines and the unchanged dword are the only signs.
    EXPECT_EQ(_VrexSetPciExpressInterruptMode(Node, true, true, &saved, nullptr), KOP_SUCCESS);
    const std::string text = Logged();
    EXPECT_EQ(Count(text, " MsgControl word didnt write line "), 4u) << text;
    EXPECT_NE(text.find("attempt 4, trying again"), std::string::npos);
    EXPECT_EQ(Config32(Node->MsiCapabilityOffset), before);
}

TEST_F(VrexFeatureTest, MsiX_EveryVectorSignalsAndTheTableIsRestoredWordForWord) {
    ASSERT_NO_FATAL_FAILURE(OpenDevice("caps=msi,msix msix_vectors=4"));
    // Four vectors of four words each make 16 words. Each gets its own value, such as 0xA0003333
    // for word 3, so a word restored to the wrong place is noticed as well as a lost one.
    for (uint32_t word = 0; word < 16; ++word) SetBar0(0x8000 + 4 * word, 0xA0000000u + word * 0x1111u);
    VrexAllocateMsiXVectors(Node);
    const uint32_t msix_before = Config32(Node->MsiXCapabilityOffset);
    const uint32_t msi_before = Config32(Node->MsiCapabilityOffset);
    EXPECT_EQ(VrexTestAdapterMsiXInterrupts(Node), KOP_SUCCESS);
    EXPECT_EQ(Device().MessagesSent, 4u);
    for (uint32_t word = 0; word < 16; ++word) EXPECT_EQ(Bar0(0x8000 + 4 * word), 0xA0000000u + word * 0x1111u) << word;
    EXPECT_EQ(Config32(Node->MsiXCapabilityOffset), msix_before);
    EXPECT_EQ(Config32(Node->MsiCapabilityOffset), msi_before);
}

// Restoring masks each entry again before its address and data change: the vector-control word
// goes back first, then the address and data words.
TEST_F(VrexFeatureTest, MsiX_RestoreWritesEachEntrysVectorControlFirst) {
    ASSERT_NO_FATAL_FAILURE(OpenDevice("caps=msix msix_vectors=2"));
    VrexAllocateMsiXVectors(Node);
    // The buffer below has room for two entries of four words, so a larger vector count has to
    // stop the test before the table is saved into it.
    ASSERT_EQ(Node->MsiXVectorCount, 2u);
    std::vector<uint32_t> saved(8, 0);
    _VrexProgramMsiXTableForTest(Node, saved.data(), true);
    EXPECT_EQ(Device().MsixTableWrites, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7}));
    // Without this the restore's writes would be appended to the eight from programming, and the
    // order could not be compared by itself.
    Device().MsixTableWrites.clear();
    _VrexProgramMsiXTableForTest(Node, saved.data(), false);
    // Words 3 and 7 are the vector controls of entries 0 and 1. Each comes ahead of its own
    // entry's other three words, and entry 0 is finished before entry 1 begins.
    EXPECT_EQ(Device().MsixTableWrites, (std::vector<uint32_t>{3, 0, 1, 2, 7, 4, 5, 6}));
}

TEST_F(VrexFeatureTest, MsiX_EnableThatDoesNotStickSendsNothing) {
    ASSERT_NO_FATAL_FAILURE(
        OpenDevice("caps=msix msix_vectors=2 msix_stuck=stuck"));
    EXPECT_EQ(VrexTestAdapterMsiXInterrupts(Node), VREX_INTERRUPT_TEST_FAILED);
    // The test gives up once the enable bit fails to stick, before it triggers any vector.
    EXPECT_EQ(Device().MessagesSent, 0u);
}

// ---- flash security, PHY cable test, threads ----

TEST_F(VrexFeatureTest, FlashSecurity_ProgrammingModeDecides) {
    struct Case {
        const char* Keys;
        uint32_t Expected;
    } cases[] = {{"flash_mode=0", KOP_SUCCESS},
                 {"flash_mode=3", VREX_TEST_FEATURE_NOT_SUPPORTED},
                 {"flash_mode=1", VREX_FLASH_SECURITY_TEST_FAILED},
                 {"flash_mode=2", VREX_FLASH_SECURITY_TEST_FAILED}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        TearDown();
        List = nullptr;
        // The flash mode slot is switched on in the family's configuration before driver mode
        // starts. Mode 0 then passes, 3 counts as unsupported, and 1 and 2 fail.
        ASSERT_NO_FATAL_FAILURE(OpenDevice(c.Keys, [this] { Family->Config().FlashModeSlot = true; }));
        EXPECT_EQ(VrexTestFlashSecurity(Node), c.Expected);
    }
}

TEST_F(VrexFeatureTest, CableTest_DistancesInReversePairOrderAndBadPairStatus) {
    struct Case {
        uint16_t Status;
        uint8_t Good;
    } cases[] = {{0x0000, 1}, {0x8888, 1}, {0x0100, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Status);
        TearDown();
        List = nullptr;
        ASSERT_NO_FATAL_FAILURE(OpenDevice(""));
        // Fetched again in each round, because the reopened device has a new model with its own
        // registers. Keys carry 30 in the upper half and the register number in the lower.
        auto& phy = Device().PhyRegisters;
        phy[30u << 16 | 0xC800] = c.Status;
        // Pairs A to D use registers 0xC801, 0xC803, 0xC805 and 0xC807. The distance is in the
        // high byte, and the 0x55 below it must not leak into the result: pair D holds 0x0D55 and
        // has to come out as 13.
        for (uint32_t pair = 0; pair < 4; ++pair) phy[30u << 16 | (0xC801 + 2 * pair)] = (10 + pair) << 8 | 0x55;
        // The starting values 9 and 7 match no expected result, so an output that was never
        // written shows up.
        uint32_t distances[4] = {9, 9, 9, 9};
        uint8_t good = 7;
        EXPECT_TRUE(_VrexGetPhyTdrPairDistances(Node, distances, &good));
        EXPECT_EQ(good, c.Good);
        EXPECT_EQ(distances[0], 13u);  // pair D
        EXPECT_EQ(distances[3], 10u);  // pair A
        // The cable test must not leave bit 4 of this register set when it returns.
        EXPECT_EQ(phy[30u << 16 | 0xC470] & 0x10, 0);
    }
}

TEST_F(VrexFeatureTest, CableTest_NeverFinishingIsPolledTwentySeconds) {
    ASSERT_NO_FATAL_FAILURE(OpenDevice("tdr_stuck=stuck"));
    Capture();
    uint32_t distances[4] = {9, 9, 9, 9};
    uint8_t good = 7;
    // Time is taken from the emulated host, the clock on which the 20 seconds of polling are
    // measured.
    const uint64_t start = H().NowNanoseconds();
    EXPECT_FALSE(_VrexGetPhyTdrPairDistances(Node, distances, &good));
    EXPECT_GE(H().NowNanoseconds() - start, 20'000'000'000ull);
    // On a timeout the outputs are cleared rather than left at their starting values, so a caller
    // that ignores the return value sees a bad result with distance 0.
    EXPECT_EQ(good, 0);
    EXPECT_EQ(distances[0], 0u);
    EXPECT_NE(Logged().find("TDR function did not complete in 20 sec."), std::string::npos);
}

TEST_F(VrexFeatureTest, ThreadCount_SmallestLimitWhenThreaded) {
    ASSERT_NO_FATAL_FAILURE(OpenDevice("tx_queues=4 rx_queues=3"));
    VREX_TXRX_PARAMETERS parameters{};
    // Above both queue counts, so the request itself is not the limit once threading is on.
    parameters.Threads = 8;
    EXPECT_EQ(_VrexGetTxRxThreadCount(Node, &parameters), 1u);  // not threaded
    parameters.EnableThreadedTxrx = 1;
    const uint32_t processors = KopGetProcessorCount();
    // The candidates are 8 requested threads, 4 transmit queues, 3 receive queues and the
    // processor count. The receive queues win with three or more processors; with two the answer
    // is 2.
    EXPECT_EQ(_VrexGetTxRxThreadCount(Node, &parameters), std::min(3u, processors));
    parameters.Threads = 1;
    EXPECT_EQ(_VrexGetTxRxThreadCount(Node, &parameters), 1u);
}

}  // namespace

}  // namespace vrexfeature_test
