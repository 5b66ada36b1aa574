// The test family's diagnostics table: the generic functions of the diagnostics library stored
// in the test family's slots, as the families' own fillers store them, and test-family bodies for
// the family-specific slots (loopbacks, statistics, link defaults, supported tests). The feature
// slots without a generic test (port VLAN, multiple receive queues, NFS) record what they receive;
// RecordingSlots turns the recording on for others.
//
// Use: VrexFillerModule filler(5) while a TestFamilyModule serves module 5 (with DataPath for the
// transmit and receive tests); every node opened on that module then gets this table. Set the
// knobs of VrexFiller() before the node is opened (AdapterSpecificInit reads them at the open).
#pragma once

#include <cstdint>
#include <vector>

#include "vrex.h"

// The transmit and receive engine's generic functions (transmit, receive, same-packet, blast,
// transmit-and-receive, lock-step, incrementing payload, BER, wire speed).
void VrexFillerStoreEngine(VREX_ADAPTER_FUNCTIONS* functions);
// The peer protocol's and the engine tests' generic functions (sender, responder, link, FIFO,
// EEPROM, timesync).
void VrexFillerStorePeer(VREX_ADAPTER_FUNCTIONS* functions);

// The generic feature tests and the family-side tests over them (VLAN, receive address filters,
// wake-up filters, the adapter-interrupt and MSI-X tests over the test device's cause and mask
// registers).
void VrexFillerStoreFeature(VREX_ADAPTER_FUNCTIONS* functions);
// The link, time stamp, EEE and virtual-function tests, the mailbox, cable-quality and basic
// statistics slots (vrexfiller_link.cpp); VrexFillerStoreFeature calls it.
void VrexFillerStoreLink(VREX_ADAPTER_FUNCTIONS* functions);
// The checksum, SCTP and tunnel tests and their family-side helpers (vrexfiller_offload.cpp).
void VrexFillerStoreOffload(VREX_ADAPTER_FUNCTIONS* functions);
// The security, congestion, FCoE and coalescing tests (vrexfiller_sec.cpp).
void VrexFillerStoreSec(VREX_ADAPTER_FUNCTIONS* functions);
// SetupZonqForTest, ConfigureTupleFiltersForTest and the pool, traffic-class, RSS, 5-tuple and
// Steerplan tests (vrexfiller_steer.cpp).
void VrexFillerStoreSteer(VREX_ADAPTER_FUNCTIONS* functions);
// Puts the recording body into the feature slots listed in VrexFiller().RecordingSlots. The table
// fill does it at the open; a test that sets the knob on an opened node calls it on the node's table.
void VrexFillerStoreRecording(VREX_ADAPTER_FUNCTIONS* functions);
// The test device's interrupt registers (emu/emudevice.h).
constexpr uint32_t kVrexFillerCauseRead = 0x5400, kVrexFillerCauseSet = 0x5404, kVrexFillerMaskSet = 0x5408,
                   kVrexFillerMaskClear = 0x540C;

// One call of a recording feature slot.
struct VrexFillerCall {
    uint32_t Slot = 0;  // the slot's index in the table
    bool HasParameters = false;
    VREX_TXRX_PARAMETERS Parameters{};  // a copy of the record the slot got
    bool HasLinkSettings = false;
    KOP_LINK_SETTINGS LinkSettings{};
    uint32_t Value = 0;  // the filter index (slot 63), the loopback mode (slots 16-21)
};

struct VrexFillerConfig {
    // AdapterSpecificInit stores it as the node's DefaultLoopbackMode.
    uint32_t DefaultLoopbackMode = 1;
    // The GetSupportedTests answer; with NoSupportedTestsSlot the slot is left empty.
    std::vector<uint32_t> SupportedTests{1, 2, 3, 5, 6};
    bool NoSupportedTestsSlot = false;
    // The default link settings (GetDefaultLinkSettings copies them).
    KOP_LINK_SETTINGS DefaultLinkSettings{36, 1, 0, 0, 0, 0, 0, 0, 0};
    // Filled into PreconfiguredLoopbackTest (slot 46) when not null.
    uint32_t (*PreconfiguredLoopback)(VREX_ADAPTER_NODE* node, uint8_t phy, int32_t* stop) = nullptr;
    // What the recording slots answer: the answers in turn, then FeatureAnswer.
    std::vector<uint32_t> FeatureAnswers;
    uint32_t FeatureAnswer = 0;
    // Fill no feature slots (their public operations then find them empty).
    bool NoFeatureSlots = false;
    // Feature slots (by index in the table: 49, 52, 53, 55, 59-61, 63, 64, 66, 68, 69, 71, 83-85, 87-91)
    // that record their calls and answer from FeatureAnswers instead of holding the generic test.
    std::vector<uint32_t> RecordingSlots;
    // The loopback slots (16-21) record their call and answer LoopbackAnswer instead of running
    // a loopback.
    bool RecordLoopbacks = false;
    uint32_t LoopbackAnswer = 0;
    // TestVlan holds the plain loopback variant instead of the generic VLAN test.
    bool ClientVlan = false;
    // The adapter-interrupt test tests the cause bits whose byte is not 0.
    std::vector<uint8_t> InterruptSelection = std::vector<uint8_t>(32, 1);

    // What happened.
    std::vector<VrexFillerCall> Calls;
    int SetupExternalLoopbackCalls = 0;
};

// The knobs and the record of the filler (one for the process; VrexFillerModule resets it).
VrexFillerConfig& VrexFiller();

// The filler: stores the generic functions and the test-family bodies into the node's table.
uint32_t VrexFillerInitAdapterFunctions(VREX_ADAPTER_NODE* node);

// The gate of adapter module `module` uses VrexFillerInitAdapterFunctions for the object's
// lifetime; the knobs start at their defaults.
class VrexFillerModule {
public:
    explicit VrexFillerModule(uint32_t module);
    ~VrexFillerModule();
    VrexFillerModule(const VrexFillerModule&) = delete;
    VrexFillerModule& operator=(const VrexFillerModule&) = delete;

private:
    uint32_t Module_;
};
