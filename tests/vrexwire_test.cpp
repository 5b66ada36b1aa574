// The data path under the diagnostics: test frames built by the library's frame builder go through
// the access layer's queue dispatchers, an adapter's rings and the emulated wire (emu/emuwire.h),
// and are looked at on the wire's tap and on the receiving adapter. The adapter under test is the
// suite's parameter: a family adds its WireAdapterKind and instantiates the suite with it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "emukopdriver.h"
#include "emupci.h"
#include "emuwire.h"
#include "kop.h"
#include "support/datafamily.h"
#include "support/framecheck.h"
#include "support/testfamily.h"
#include "support/testhost.h"
#include "vrex.h"
#include "vrexpacket.h"

namespace vrexwire_test {

namespace {

constexpr uint8_t kWireBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
// The low bit of the first byte is clear, so this is a unicast address, and it differs from the
// 02:00:00:00:00:NN addresses given to the adapters. A receiver that filters by station address
// therefore has to drop it.
constexpr uint8_t kWireStranger[6] = {0x02, 0x99, 0x99, 0x99, 0x99, 0x99};

// A family under these tests: the machine lines of its functions and what opens its adapters.
struct WireAdapterKind {
    // Becomes the suffix of the generated test names through WireKindName, so it may hold letters,
    // digits and underscores only and must differ between the kinds of one instantiation.
    const char* Name;
    // The machine line of function 0:3:0.function (its own keys) with the keys a test adds.
    std::string (*FunctionLine)(uint32_t function, const std::string& keys);
    // Keys for `queues` transmit and receive queues of `depth` descriptors.
    std::string (*QueueKeys)(uint32_t queues, uint32_t depth);
    // Keys of the device's own faults: the first transmit is never written back; the receive
    // queues take two frames and then no more.
    const char* NoWriteBackKey;
    // Used as it stands as the key string of one row in the fault table, so it has to make sense
    // right after "wire=loopback ".
    const char* FillAfterTwoKey;
    // Makes the family open its adapters for the lifetime of the object returned.
    std::shared_ptr<void> (*Serve)();
};

// ---- the test device with the test family's data path ----

constexpr uint32_t kWireModule = 6;

// Each function gets its own register window and station address from its number: function 1 has
// its window at 0xF0100000 and an address ending in 02. Windows start 0x100000 apart and are
// 0x10000 long, so they can't overlap.
std::string WireTestDeviceFunction(uint32_t function, const std::string& keys) {
    // Holds only the fixed part of the line, a little over 100 characters. The caller's keys are
    // appended to the string afterwards, so their length doesn't matter here.
    char line[160];
    std::snprintf(line, sizeof(line),
                  "function 0:3:0.%u vendor=0x7A4E device=0x%04X model=test bar0=mem32:0x%X:0x10000 "
                  "mac=02:00:00:00:00:%02X ",
                  function, kTestFamilyDeviceId, 0xF0000000u + function * 0x100000u, function + 1);
    // The formatted part ends in a space and the line in a newline. Without them the first key
    // would run into the address, or the next function's line into this one.
    return line + keys + "\n";
}

// The trailing space lets a test's own keys follow directly, as Open joins the two strings with
// nothing between them.
std::string WireTestDeviceQueues(uint32_t queues, uint32_t depth) {
    return "tx_queues=" + std::to_string(queues) + " rx_queues=" + std::to_string(queues) +
           " ring_depth=" + std::to_string(depth) + " ";
}

// The shared pointer to void still remembers how to destroy a TestFamilyModule, so dropping the
// last copy ends the module properly. The configuration is set before returning because Open
// starts the driver mode right after this call.
std::shared_ptr<void> WireTestDeviceServe() {
    auto module = std::make_shared<TestFamilyModule>(kWireModule);
    module->Config().WindowSize = kDataFamilyWindowSize;
    module->Config().DataPath = true;
    return module;
}

// The values follow the field order of WireAdapterKind. The suite's parameter is the address of
// this object, so it has to live as long as the tests do, which a namespace-scope constant does.
const WireAdapterKind kWireTestDevice = {"TestDevice", WireTestDeviceFunction, WireTestDeviceQueues,
                                         "tx_hang=hang:1", "rx_fill=full@2", WireTestDeviceServe};

// ---- the fixture ----

class VrexWireTest : public ::testing::TestWithParam<const WireAdapterKind*> {
protected:
    // Takes down in reverse what Open built. Tests that open several machines call it between
    // rounds, and the framework calls it once more at the end, when the cleared vector and the
    // empty Host turn those steps into nothing. Nodes isn't cleared here, so a test that opens
    // again must clear it or its indexes would reach the freed adapters of the round before.
    void TearDown() override {
        for (auto* parameters : Parameters) KOP_FREE(parameters);
        Parameters.clear();
        if (List != nullptr) VrexFreeAdapterList(&List);
        // Host is empty when a round has already been taken down or Open never ran. The block
        // count is read while the emulated driver still exists, and after the adapters are freed,
        // since their rings would otherwise be counted as leaks.
        if (Host) {
            // The rings and buffers went back with the adapters.
            EXPECT_TRUE(H().Component<emu::EmuKopDriver>().Blocks().empty());
            // The access layer is shut down while the emulated machine is still there. Only then
            // do the family and the machine go.
            KopExitOs();
        }
        Served.reset();
        Host.reset();
    }

    // One function per entry of `keys` (0:3:0.0, 0:3:0.1, ...), each with its keys, queues of
    // `depth` descriptors; every adapter opened, reset, started with both units on.
    void Open(const std::vector<std::string>& keys, uint32_t depth = 16) {
        // Fatal assertions in here return from this helper only, which is why callers wrap the
        // call in ASSERT_NO_FATAL_FAILURE. The whole machine text is put together first because
        // TestHost takes it in its constructor.
        std::string machine = "machine pyx_driver=loaded\n";
        for (uint32_t i = 0; i < keys.size(); ++i) {
            machine += GetParam()->FunctionLine(i, GetParam()->QueueKeys(1, depth) + keys[i]);
        }
        Host = std::make_unique<TestHost>(machine);
        // The family is served after the machine exists and before the driver mode starts, so that
        // it is in place when the adapters are opened.
        Served = GetParam()->Serve();
        ASSERT_NO_FATAL_FAILURE(StartTestFamilyDriverMode());
        // Nodes and Parameters grow together, one entry a function, so index i means function
        // 0:3:0.i in every helper below.
        for (uint32_t i = 0; i < keys.size(); ++i) {
            KOP_DEVICE_LOCATION location{};
            location.Packed = KopMakePackedLocation(0, 3, 0, i);
            uint64_t low = 0;
            uint64_t high = 0;
            // The library takes the location as two 64-bit halves: bytes 0 to 7 in the first, 8 to
            // 15 in the second. Copying with memcpy avoids reading the structure through a pointer
            // of another type.
            std::memcpy(&low, &location, sizeof(low));
            std::memcpy(&high, reinterpret_cast<uint8_t*>(&location) + sizeof(low), sizeof(high));
            VREX_ADAPTER_NODE* node = VrexAddAdapterToList(&List, low, high, nullptr, 0, 0);
            ASSERT_NE(node, nullptr);
            ASSERT_EQ(VrexInitializeAdapter(VREX_INIT_TXRX | VREX_INIT_READS_MAC_ADDRESS, node), KOP_SUCCESS);
            Nodes.push_back(node);
            VREX_TXRX_PARAMETERS* parameters = VrexAllocateTxRxParameters(0);
            ASSERT_NE(parameters, nullptr);
            // Stored only after the null check. TearDown gives each entry back with KOP_FREE.
            Parameters.push_back(parameters);
            ASSERT_EQ(KopResetAdapter(node->Handle), KOP_SUCCESS);
            ASSERT_EQ(KopStartAdapter(node->Handle), KOP_SUCCESS);
            ASSERT_EQ(KopSetTransmitUnit(node->Handle, 1), KOP_SUCCESS);
            ASSERT_EQ(KopSetReceiveUnit(node->Handle, 1), KOP_SUCCESS);
        }
    }

    emu::EmuHost& H() { return Host->host(); }
    KOP_ADAPTER_HANDLE Handle(size_t i) { return Nodes[i]->Handle; }
    emu::EmuWirePort& Port(size_t i) {
        emu::EmuWirePort* port = H().Component<emu::EmuWire>().FindPort(KopMakePackedLocation(0, 3, 0, i));
        // A function returning a reference can't use a fatal assertion, so a missing port ends the
        // process instead of handing out a null reference.
        if (port == nullptr) std::abort();
        return *port;
    }

    // Resets the link with the default settings, or with the diagnostics' loopback settings.
    void ResetLink(size_t i, uint32_t loopback_mode = 0) {
        KOP_LINK_SETTINGS settings{};
        settings.Size = sizeof(settings);
        if (loopback_mode != 0) settings.ForcedSpeedDuplex = 0x8000;
        settings.LoopbackMode = loopback_mode;
        ASSERT_EQ(KopResetLink(Handle(i), &settings, nullptr), KOP_SUCCESS);
    }

    KOP_LINK_STATE LinkState(size_t i) {
        KOP_LINK_STATE state{};
        // A non-fatal check, as the function returns a value. If the call fails the test is marked
        // failed and the caller goes on with whatever the zeroed structure holds.
        EXPECT_EQ(KopGetLinkState(Handle(i), &state), KOP_SUCCESS);
        return state;
    }

    // Polls the link once a virtual millisecond; true when it came up within the time.
    bool WaitForLink(size_t i, uint32_t milliseconds = 100) {
        // The state is read before the time is checked, so a link that is already up costs no
        // virtual time, and a limit of 0 still gives one reading. With the default of 100 there
        // are at most 101 readings and 100 delays.
        for (uint32_t waited = 0;; ++waited) {
            if (LinkState(i).LinkEstablished != 0) return true;
            if (waited >= milliseconds) return false;
            KopDelayMilliseconds(1);
        }
    }

    // A test frame of the kind built for the node of port i (broadcast unless a destination is given).
    std::vector<uint8_t> Build(size_t i, uint8_t kind, uint32_t size, const uint8_t* destination = nullptr,
                               uint16_t pattern = 0) {
        VREX_TXRX_PARAMETERS* parameters = Parameters[i];
        // The low 16 bits carry the pattern, the next 8 the frame kind, and the upper 32 bits are
        // all ones. Kind 6 with pattern 2 gives 0xFFFFFFFF00060002. The values stay in the shared
        // parameters after the call, so code that uses them later has to set its own format and
        // size.
        parameters->PacketFormat = 0xFFFFFFFF00000000ull | uint64_t{kind} << 16 | pattern;
        parameters->PacketSize = size;
        // The builder writes into a buffer of the full frame size, and the vector is then cut to
        // the length it reports, so comparisons cover the frame and no padding behind it.
        std::vector<uint8_t> frame(VREX_FRAME_BUFFER_SIZE);
        const uint16_t length = VrexBuildTestPacket(Nodes[i], parameters, destination, 0, nullptr, frame.data());
        frame.resize(length);
        return frame;
    }

    // The frame is taken by value, so the caller's vector stays as built for the later comparison.
    // The call waits for the device to confirm the transmit; tests where that can't happen, or
    // where frames must queue up, use KopTransmitData instead.
    uint32_t Send(size_t i, std::vector<uint8_t> frame) {
        return KopTransmitDataAndConfirm(Handle(i), frame.data(), static_cast<uint32_t>(frame.size()), 0, nullptr);
    }

    // Takes the next frame waiting on port i, polling once a virtual millisecond up to the time.
    bool Receive(size_t i, std::vector<uint8_t>* frame, uint32_t* flags = nullptr, uint32_t milliseconds = 20) {
        // Looks first and delays afterwards, so a frame already waiting is taken at once. The
        // delay moves the virtual clock on, which is what lets a frame still on the wire arrive.
        for (uint32_t waited = 0;; ++waited) {
            uint32_t count = 0;
            // A failing count call is treated like an empty ring and polled again until the time
            // is up.
            if (KopGetReceiveResourceCount(Handle(i), &count) == KOP_SUCCESS && count != 0) {
                // Restores the full length, because an earlier call may have left the same vector
                // cut down to a short frame.
                frame->assign(VREX_FRAME_BUFFER_SIZE, 0);
                // Goes in as the room in the buffer and comes back as the length received.
                uint32_t size = VREX_FRAME_BUFFER_SIZE;
                uint32_t status = 0;
                // A failed receive gives false, the same answer as no frame in time, so a caller
                // can't tell the two apart.
                if (KopReceiveData(Handle(i), frame->data(), &size, &status) != KOP_SUCCESS) return false;
                frame->resize(size);
                if (flags != nullptr) *flags = status;
                return true;
            }
            if (waited >= milliseconds) return false;
            KopDelayMilliseconds(1);
        }
    }

    // Stops at the first wait that ends with nothing, so it costs at least 20 virtual milliseconds
    // and also picks up frames that arrive with smaller gaps than that.
    std::vector<std::vector<uint8_t>> ReceiveAll(size_t i) {
        std::vector<std::vector<uint8_t>> frames;
        std::vector<uint8_t> frame;
        while (Receive(i, &frame)) frames.push_back(frame);
        return frames;
    }

    // Reading doesn't reset the counters: the promiscuous test reads RxFiltered twice and expects
    // 1 both times.
    DataFamilyStatistics Statistics(size_t i) {
        DataFamilyStatistics statistics{};
        EXPECT_EQ(KopGetAdapterStatistics(Handle(i), &statistics, sizeof(statistics)), KOP_SUCCESS);
        return statistics;
    }

    std::unique_ptr<TestHost> Host;
    std::shared_ptr<void> Served;
    VREX_ADAPTER_NODE* List = nullptr;
    // Borrowed pointers into the adapters of List, in function order; freeing the list frees what
    // they point to.
    std::vector<VREX_ADAPTER_NODE*> Nodes;
    // Owned here, one for each node, and freed by TearDown.
    std::vector<VREX_TXRX_PARAMETERS*> Parameters;
};

std::string WireKindName(const ::testing::TestParamInfo<const WireAdapterKind*>& info) { return info.param->Name; }

// ---- loopback ----

TEST_P(VrexWireTest, MacLoopback_BuiltFrameComesBackByteIdentical) {
    // With nothing plugged in, a frame can come back only through the loopback inside the adapter,
    // which the second argument of ResetLink selects.
    ASSERT_NO_FATAL_FAILURE(Open({"wire=none"}));
    ResetLink(0, 1);
    const struct {
        uint8_t Kind;
        // The sizes leave out the frame check sequence: 60 and 1514 are the shortest and longest
        // untagged Ethernet frames counted that way.
        uint32_t Size;
    } cases[] = {{2, 64}, {2, 1514}, {6, 200}, {1, 60}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "kind " << int{c.Kind} << " size " << c.Size);
        const std::vector<uint8_t> sent = Build(0, c.Kind, c.Size);
        ASSERT_EQ(sent.size(), c.Size);
        ASSERT_EQ(Send(0, sent), KOP_SUCCESS);
        std::vector<uint8_t> received;
        uint32_t flags = 0;
        ASSERT_TRUE(Receive(0, &received, &flags));
        EXPECT_EQ(received, sent);
        EXPECT_EQ(flags & kDataFamilyCrcError, 0u);
        ASSERT_FALSE(Port(0).Tap.empty());
        // The tap records looped frames as well, and before any receive handling, so a mismatch
        // here points at the transmit side.
        EXPECT_EQ(Port(0).Tap.back().Bytes, sent);
    }
    EXPECT_EQ(LinkState(0).LoopbackMode, 1u);
}

// ---- two cabled ports ----

TEST_P(VrexWireTest, CabledPorts_PassFramesBothWaysAtTheirCommonSpeed) {
    // The two speed masks share one bit: 0xA0 and 0x28 have only 0x20 in common, and both ends
    // must report it. The cable is named at port 0 alone.
    ASSERT_NO_FATAL_FAILURE(Open({"wire=0:3:0.1 port_speeds=0xA0", "port_speeds=0x28"}));
    ResetLink(0);
    ResetLink(1);
    ASSERT_TRUE(WaitForLink(0));
    ASSERT_TRUE(WaitForLink(1));
    EXPECT_EQ(LinkState(0).LinkSpeedDuplex, 0x20u);
    EXPECT_EQ(LinkState(1).LinkSpeedDuplex, 0x20u);

    for (size_t from : {0u, 1u}) {
        const size_t to = 1 - from;
        SCOPED_TRACE(testing::Message() << "from port " << from);
        // Addressed to the partner's own station address, so it passes the receive filter without
        // promiscuous mode.
        const std::vector<uint8_t> sent = Build(from, 6, 300, Nodes[to]->MacAddress);
        ASSERT_EQ(Send(from, sent), KOP_SUCCESS);
        std::vector<uint8_t> received;
        ASSERT_TRUE(Receive(to, &received));
        EXPECT_EQ(received, sent);
        std::vector<uint8_t> none;
        // The sender must not hear its own frame. Two virtual milliseconds are enough, as the
        // partner has already received it.
        EXPECT_FALSE(Receive(from, &none, nullptr, 2));
    }

    // Back to back, the second frame leaves once the first has taken its time at 1 Gb/s (and not
    // at the 10 Gb/s port 0 also offers).
    std::vector<uint8_t> frame = Build(0, 2, 1000);
    // The tap still holds the frame sent in the loop above, so the two new frames are found
    // relative to this count.
    const size_t before = Port(0).Tap.size();
    // Neither call waits for confirmation, so the second frame is queued while the first is still
    // leaving. With Send the gap would include the wait in between.
    ASSERT_EQ(KopTransmitData(Handle(0), frame.data(), 1000, nullptr), KOP_SUCCESS);
    ASSERT_EQ(KopTransmitData(Handle(0), frame.data(), 1000, nullptr), KOP_SUCCESS);
    EXPECT_EQ(ReceiveAll(1).size(), 2u);
    ASSERT_EQ(Port(0).Tap.size(), before + 2);
    const uint64_t gap = Port(0).Tap[before + 1].SendNs - Port(0).Tap[before].SendNs;
    // A 1000-byte frame takes about 8 microseconds at 1 Gb/s and about 0.8 at 10 Gb/s. A wire
    // running at the faster speed would fall below the lower bound; an idle pause of a whole frame
    // time would break the upper one.
    EXPECT_GE(gap, emu::EmuWireFrameNs(1000, 0x20));
    EXPECT_LT(gap, 2 * emu::EmuWireFrameNs(1000, 0x20));
}

// The settings of a link reset choose what port 0 offers; its partner offers everything it has.
TEST_P(VrexWireTest, ResetLink_SettingsChooseTheSpeed) {
    const struct {
        const char* Name;
        uint8_t AutoNeg;
        uint32_t Advertised, Forced;
        uint32_t Speed;  // 0: no link
    } cases[] = {
        {"defaults", 0, 0, 0, 0x80},
        {"advertise 1 Gb/s", 1, 0x20, 0, 0x20},
        {"advertise both", 1, 0xA0, 0, 0x80},
        {"force 1 Gb/s", 0, 0, 0x20, 0x20},
        {"force a speed the partner lacks", 0, 0, 0x8, 0},
    };
    // Port 0 has 0xA8 and port 1 has 0xA0, so 0xA0 is shared and the default picks its higher bit,
    // 0x80. Speed 0x8 is in port 0's mask but not in its partner's. All cases run on this one
    // machine, so each reset must fully replace the settings before it.
    ASSERT_NO_FATAL_FAILURE(Open({"wire=0:3:0.1 port_speeds=0xA8", "port_speeds=0xA0"}));
    uint32_t capabilities = 0;
    ASSERT_EQ(KopGetLinkCapabilities(Handle(0), &capabilities), KOP_SUCCESS);
    EXPECT_EQ(capabilities, 0xA8u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        KOP_LINK_SETTINGS settings{};
        settings.Size = sizeof(settings);
        settings.AutoNegEnabled = c.AutoNeg;
        settings.AutoNegAdvertisedSpeedDuplex = c.Advertised;
        settings.ForcedSpeedDuplex = c.Forced;
        KOP_LINK_STATE state{};
        // Port 0 alone is reset, yet port 1 has to report the same speed afterwards, or none when
        // the link fails.
        ASSERT_EQ(KopResetLink(Handle(0), &settings, &state), KOP_SUCCESS);
        EXPECT_EQ(state.Size, sizeof(KOP_LINK_STATE));
        KOP_LINK_SETTINGS kept{};
        ASSERT_EQ(KopGetLinkSettings(Handle(0), &kept), KOP_SUCCESS);
        EXPECT_EQ(kept.AutoNegEnabled, c.AutoNeg);
        EXPECT_EQ(kept.AutoNegAdvertisedSpeedDuplex, c.Advertised);
        EXPECT_EQ(kept.ForcedSpeedDuplex, c.Forced);
        // The case without a link spends the full 100 virtual milliseconds here before false is
        // accepted.
        EXPECT_EQ(WaitForLink(0), c.Speed != 0);
        EXPECT_EQ(LinkState(0).LinkSpeedDuplex, c.Speed);
        EXPECT_EQ(LinkState(1).LinkSpeedDuplex, c.Speed);
    }
}

struct WireNoLinkCase {
    const char* Name;
    // The number of entries is also the number of ports: one for the unplugged case, two for the
    // cabled one, whose masks 0x80 and 0x28 share no bit.
    std::vector<std::string> Keys;
};

TEST_P(VrexWireTest, NoLink_UnpluggedOrNoCommonSpeed) {
    const WireNoLinkCase cases[] = {
        {"unplugged", {"wire=none"}},
        {"no common speed", {"wire=0:3:0.1 port_speeds=0x80", "port_speeds=0x28"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_NO_FATAL_FAILURE(Open(c.Keys));
        for (size_t i = 0; i < c.Keys.size(); ++i) ResetLink(i);
        for (size_t i = 0; i < c.Keys.size(); ++i) {
            EXPECT_FALSE(WaitForLink(i));
            EXPECT_EQ(LinkState(i).LinkSpeedDuplex, 0u);
        }
        std::vector<uint8_t> frame = Build(0, 2, 100);
        // The result is ignored on purpose: the case holds whether the frame is refused or queued,
        // as long as none leaves. Send would wait for a confirmation that doesn't come without a
        // link.
        KopTransmitData(Handle(0), frame.data(), static_cast<uint32_t>(frame.size()), nullptr);
        KopDelayMilliseconds(10);
        EXPECT_EQ(Port(0).FramesSent, 0u);
        if (c.Keys.size() > 1) {
            EXPECT_TRUE(ReceiveAll(1).empty());
        }
        // Frees this round's machine so the next can be opened. Nodes has to be emptied by hand,
        // or index 0 would still mean the freed adapter.
        TearDown();
        Nodes.clear();
    }
}

// A flopping link goes down and up again after it first came up; the family reports each change once.
TEST_P(VrexWireTest, LinkFlops_SeenAsChanges) {
    ASSERT_NO_FATAL_FAILURE(Open({"wire=loopback link_flop=down:2 link_flop_us=1000"}));
    ResetLink(0);
    KopHasLinkChanged(Handle(0));  // the reset's own change
    std::vector<uint8_t> seen;
    // A hundred samples 100 microseconds apart cover 10 virtual milliseconds, much finer than the
    // 1000-microsecond flop setting. Only changes are stored, so two drops give 1, 0, 1, 0, 1
    // however many samples fall in each state.
    for (int sample = 0; sample < 100; ++sample) {
        const uint8_t up = LinkState(0).LinkEstablished;
        if (seen.empty() || seen.back() != up) seen.push_back(up);
        KopDelayMicroseconds(100);
    }
    EXPECT_EQ(seen, (std::vector<uint8_t>{1, 0, 1, 0, 1}));
    // The four changes seen above leave one pending report. Asking clears it, so the second call
    // answers no.
    EXPECT_TRUE(KopHasLinkChanged(Handle(0)));
    EXPECT_FALSE(KopHasLinkChanged(Handle(0)));
}

// ---- receive-side filtering and ring ----

TEST_P(VrexWireTest, FrameForAnotherStation_DroppedUnlessPromiscuous) {
    ASSERT_NO_FATAL_FAILURE(Open({"wire=none"}));
    const std::vector<uint8_t> frame = Build(0, 2, 100, kWireStranger);
    emu::EmuWire& wire = H().Component<emu::EmuWire>();
    // Inject hands the frame to the port as if it came off the wire, so no partner, link or
    // transmit is needed.
    wire.Inject(Port(0), frame);
    std::vector<uint8_t> received;
    EXPECT_FALSE(Receive(0, &received));
    EXPECT_EQ(Statistics(0).RxFiltered, 1u);
    EXPECT_FALSE(KopCheckMacAdrForQueue(Handle(0), const_cast<uint8_t*>(kWireStranger), 0));

    ASSERT_EQ(KopSetPromiscuousMode(Handle(0), 1), KOP_SUCCESS);
    EXPECT_TRUE(KopCheckMacAdrForQueue(Handle(0), const_cast<uint8_t*>(kWireStranger), 0));
    wire.Inject(Port(0), frame);
    ASSERT_TRUE(Receive(0, &received));
    EXPECT_EQ(received, frame);
    // Still 1: in promiscuous mode the frame was delivered and not counted as filtered.
    EXPECT_EQ(Statistics(0).RxFiltered, 1u);
}

TEST_P(VrexWireTest, FullReceiveRing_DropsAndCounts_ThenRecovers) {
    ASSERT_NO_FATAL_FAILURE(Open({"wire=none"}, 8));
    emu::EmuWire& wire = H().Component<emu::EmuWire>();
    std::vector<std::vector<uint8_t>> frames;
    for (uint32_t n = 0; n < 10; ++n) {
        // Lengths run from 64 to 73, so no two frames are equal and the comparison below proves
        // which were kept and in what order.
        frames.push_back(Build(0, 2, 64 + n, Nodes[0]->MacAddress));
        wire.Inject(Port(0), frames.back());
    }
    // Gives the injected frames virtual time to reach the ring before they are counted.
    KopDelayMilliseconds(1);
    uint32_t waiting = 0;
    ASSERT_EQ(KopGetReceiveResourceCount(Handle(0), &waiting), KOP_SUCCESS);
    EXPECT_EQ(waiting, 7u);  // the ring less the descriptor held back
    const DataFamilyStatistics statistics = Statistics(0);
    EXPECT_EQ(statistics.RxNoBuffer, 3u);
    EXPECT_EQ(statistics.RxFrames, 7u);

    const auto received = ReceiveAll(0);
    ASSERT_EQ(received.size(), 7u);
    // The oldest seven survive and the last three are dropped; a full ring doesn't overwrite what
    // is waiting.
    for (size_t n = 0; n < received.size(); ++n) EXPECT_EQ(received[n], frames[n]);
    // Reading gave the descriptors back, so a frame that was dropped before is now taken.
    wire.Inject(Port(0), frames[9]);
    std::vector<uint8_t> again;
    ASSERT_TRUE(Receive(0, &again));
    EXPECT_EQ(again, frames[9]);
}

TEST_P(VrexWireTest, Receive_CopiesAtMostTheCallersSize_FlushDropsWhatWaits) {
    ASSERT_NO_FATAL_FAILURE(Open({"wire=none"}));
    emu::EmuWire& wire = H().Component<emu::EmuWire>();
    const std::vector<uint8_t> frame = Build(0, 2, 300);
    wire.Inject(Port(0), frame);
    KopDelayMilliseconds(1);
    // The filler value makes an overrun visible: with room for 64 bytes announced, byte 64 has to
    // keep its 0xEE.
    std::vector<uint8_t> buffer(300, 0xEE);
    uint32_t size = 64;
    uint32_t status = 0;
    ASSERT_EQ(KopReceiveData(Handle(0), buffer.data(), &size, &status), KOP_SUCCESS);
    EXPECT_EQ(size, 64u);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 64, frame.begin()));
    EXPECT_EQ(buffer[64], 0xEE);
    EXPECT_NE(status & kDataFamilyDone, 0u);

    for (int n = 0; n < 3; ++n) wire.Inject(Port(0), frame);
    KopDelayMilliseconds(1);
    EXPECT_EQ(KopFlushReceiveQueue(Handle(0), 0), KOP_SUCCESS);
    // Starts at 1 so that the 0 expected below can come only from the call.
    uint32_t waiting = 1;
    ASSERT_EQ(KopGetReceiveResourceCount(Handle(0), &waiting), KOP_SUCCESS);
    EXPECT_EQ(waiting, 0u);
    // Set again because the receive above left 64 in it. On an empty ring the call has to fail,
    // not succeed with a length of 0.
    size = VREX_FRAME_BUFFER_SIZE;
    EXPECT_EQ(KopReceiveData(Handle(0), buffer.data(), &size, &status), KOP_RESOURCE_UNAVAILABLE);
}

// ---- faults ----

// What the receiver sees of the frames sent, in order.
enum class WireSeen { Same, Corrupted, Stranger };
struct WireFaultCase {
    const char* Name;
    std::string Keys;
    // Keep frames with a bad CRC instead of dropping them; they are counted either way.
    bool StoreBad;
    bool Promiscuous;
    std::vector<std::pair<int, WireSeen>> Seen;  // index of the frame sent, how it arrives
    bool CrcMarked;                              // the corrupted frame's status shows the CRC error
    uint64_t RxCrcErrors, RxFiltered, RxNoBuffer;
};

TEST_P(VrexWireTest, FaultKnobs_ShowAtTheReceiver) {
    using enum WireSeen;
    // In the wire faults the second frame, index 1, is the one struck. A changed byte with a good
    // CRC arrives unnoticed, while with a bad CRC it is counted and then dropped or kept by
    // StoreBad. A stranger is an extra frame ahead of frame 1, so the promiscuous case receives
    // four frames for three sent.
    const WireFaultCase cases[] = {
        {"drop", "wire_drop=lost:1@1", false, false, {{0, Same}, {2, Same}}, false, 0, 0, 0},
        {"corrupt", "wire_corrupt=byte:1@1 wire_corrupt_byte=20", false, false, {{0, Same}, {1, Corrupted}, {2, Same}}, false, 0, 0, 0},
        {"corrupt with CRC mark dropped",
         "wire_corrupt=crc:1@1 wire_corrupt_byte=20",
         false,
         false,
         {{0, Same}, {2, Same}},
         false,
         1,
         0,
         0},
        {"corrupt with CRC mark kept",
         "wire_corrupt=crc:1@1 wire_corrupt_byte=20",
         true,
         false,
         {{0, Same}, {1, Corrupted}, {2, Same}},
         true,
         1,
         0,
         0},
        {"stranger filtered", "wire_stranger=ahead:1@1", false, false, {{0, Same}, {1, Same}, {2, Same}}, false, 0, 1, 0},
        {"stranger promiscuous",
         "wire_stranger=ahead:1@1",
         false,
         true,
         {{0, Same}, {1, Stranger}, {1, Same}, {2, Same}},
         false,
         0,
         0,
         0},
        {"receive ring fills", GetParam()->FillAfterTwoKey, false, false, {{0, Same}, {1, Same}}, false, 0, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_NO_FATAL_FAILURE(Open({"wire=loopback " + c.Keys}));
        ResetLink(0);
        // The frames return over the wire here and not inside the adapter, so the link has to be
        // up before the first is sent.
        ASSERT_TRUE(WaitForLink(0));
        if (c.StoreBad) KopSetStoreBadPacket(Handle(0), 1);
        if (c.Promiscuous) {
            ASSERT_EQ(KopSetPromiscuousMode(Handle(0), 1), KOP_SUCCESS);
        }
        std::vector<std::vector<uint8_t>> sent;
        for (uint32_t n = 0; n < 3; ++n) {
            sent.push_back(Build(0, 2, 100 + n, Nodes[0]->MacAddress));
            // Confirmed even for the frame the wire loses or damages: the transmit side finishes
            // normally and the fault shows only at the receiver.
            ASSERT_EQ(Send(0, sent.back()), KOP_SUCCESS);
        }
        std::vector<std::vector<uint8_t>> received;
        std::vector<uint32_t> flags;
        std::vector<uint8_t> frame;
        uint32_t status = 0;
        // ReceiveAll would lose the status words, which are needed to check the CRC mark of each
        // frame.
        while (Receive(0, &frame, &status)) {
            received.push_back(frame);
            flags.push_back(status);
        }
        ASSERT_EQ(received.size(), c.Seen.size());
        for (size_t n = 0; n < received.size(); ++n) {
            std::vector<uint8_t> expected = sent[c.Seen[n].first];
            bool crc = false;
            if (c.Seen[n].second == Corrupted) {
                // Index 20 matches wire_corrupt_byte=20 in the cases. The wire inverts that byte,
                // and every other byte must still arrive as sent.
                expected[20] = static_cast<uint8_t>(~expected[20]);
                crc = c.CrcMarked;
            } else if (c.Seen[n].second == Stranger) {
                // For a stranger the index names the frame it came ahead of. It shares that
                // frame's length but not its destination, and its other bytes aren't compared.
                EXPECT_NE(std::memcmp(received[n].data(), expected.data(), 6), 0);
                EXPECT_EQ(received[n].size(), expected.size());
                continue;
            }
            EXPECT_EQ(received[n], expected) << "frame " << n;
            EXPECT_EQ((flags[n] & kDataFamilyCrcError) != 0, crc) << "frame " << n;
        }
        const DataFamilyStatistics statistics = Statistics(0);
        EXPECT_EQ(statistics.RxCrcErrors, c.RxCrcErrors);
        EXPECT_EQ(statistics.RxFiltered, c.RxFiltered);
        EXPECT_EQ(statistics.RxNoBuffer, c.RxNoBuffer);
        TearDown();
        Nodes.clear();
    }
}

TEST_P(VrexWireTest, TransmitWithoutWriteBack_ConfirmTimesOut) {
    ASSERT_NO_FATAL_FAILURE(Open({std::string("wire=none ") + GetParam()->NoWriteBackKey}));
    ResetLink(0, 1);
    // Taken from the virtual clock, so the half second of waiting costs no such real time.
    const uint64_t start = H().NowNanoseconds();
    EXPECT_EQ(Send(0, Build(0, 2, 100)), KOP_TRANSMIT_PACKET_TIMED_OUT);
    EXPECT_GE(H().NowNanoseconds() - start, 500'000'000u);  // the default confirmation time
}

// ---- descriptor forms ----

TEST_P(VrexWireTest, DescriptorForms_InsertTheVlanTagAndReportTheReceiveDescriptor) {
    ASSERT_NO_FATAL_FAILURE(Open({"wire=none"}));
    ResetLink(0, 1);
    std::vector<uint8_t> frame = Build(0, 2, 100);
    DataFamilyDescriptor descriptor{};
    // The flags sit in the low half and the VLAN tag in the upper 16 bits, so 0x0123 ends up there
    // as 0x01230000.
    descriptor.Options = kDataFamilyReportStatus | kDataFamilyInsertVlan | 0x0123u << 16;
    ASSERT_EQ(KopTransmitDataAndDescriptor(Handle(0), frame.data(), 100, nullptr, &descriptor), KOP_SUCCESS);
    KopDelayMilliseconds(1);

    std::vector<uint8_t> received(VREX_FRAME_BUFFER_SIZE);
    uint32_t size = VREX_FRAME_BUFFER_SIZE;
    uint32_t status = 0;
    DataFamilyDescriptor written{};
    ASSERT_EQ(KopReceiveDataAndDescriptor(Handle(0), received.data(), &size, &status, &written), KOP_SUCCESS);
    // The inserted tag adds 4 bytes to the 100 handed over. It stands after the two addresses, at
    // bytes 12 to 15, as 81 00 01 23 in network order, and the rest of the frame moves from byte
    // 12 to byte 16.
    ASSERT_EQ(size, 104u);
    EXPECT_EQ(written.Length, 104u);
    EXPECT_NE(written.Status & kDataFamilyDone, 0u);
    EXPECT_TRUE(std::equal(frame.begin(), frame.begin() + 12, received.begin()));
    const uint8_t tag[4] = {0x81, 0x00, 0x01, 0x23};
    EXPECT_EQ(std::memcmp(received.data() + 12, tag, 4), 0);
    EXPECT_TRUE(std::equal(frame.begin() + 12, frame.end(), received.begin() + 16));
}

// ---- the ring of distinct frames ----

TEST_P(VrexWireTest, LoadPacketRing_TransmitPacketsPutsTheRingOnTheWire) {
    ASSERT_NO_FATAL_FAILURE(Open({"wire=none"}, 8));
    ResetLink(0, 1);
    VREX_TXRX_PARAMETERS* parameters = Parameters[0];
    parameters->PacketFormat = 0xFFFFFFFF00000000ull | uint64_t{6} << 16 | 2;  // distinct random payloads
    parameters->PacketSize = 128;
    uint32_t amount = 0;
    ASSERT_EQ(KopGetTxResourceAllocationAmount(Handle(0), &amount), KOP_SUCCESS);
    ASSERT_EQ(amount, 7u);
    ASSERT_EQ(_VrexLoadPacketRing(Nodes[0], parameters, nullptr), KOP_SUCCESS);
    EXPECT_EQ(Port(0).FramesSent, 0u);  // loading hands nothing over

    // Asks for more than the ring can give, and the call writes back what it handed over: 7 of the
    // 8 descriptors. The second call asks for one and so sends the frame left over, which brings
    // the whole ring onto the wire.
    uint32_t count = 0xFFFFFFFF;
    ASSERT_EQ(KopTransmitPackets(Handle(0), 0, nullptr, 0, 0, &count), KOP_SUCCESS);
    EXPECT_EQ(count, 7u);
    // Lets the first seven frames leave, so their descriptors are free before the next call.
    KopDelayMilliseconds(1);
    count = 1;
    ASSERT_EQ(KopTransmitPackets(Handle(0), 0, nullptr, 0, 0, &count), KOP_SUCCESS);
    EXPECT_EQ(count, 1u);
    KopDelayMilliseconds(1);

    ASSERT_EQ(Port(0).Tap.size(), amount + 1);  // the whole ring: count + 1 frames
    std::set<std::vector<uint8_t>> distinct;
    for (const auto& entry : Port(0).Tap) {
        ASSERT_EQ(entry.Bytes.size(), 128u);
        // Parses the frame on its own, so a damaged header or a wrong layer is found even though
        // the payload is random and has no expected bytes.
        const framecheck::Result result = framecheck::Check(entry.Bytes.data(), entry.Bytes.size());
        EXPECT_TRUE(result.Ok()) << result.ErrorText();
        EXPECT_EQ(result.Chain(), "ETH IPV4 TCP");
        distinct.insert(entry.Bytes);
    }
    // A set drops duplicates, so 8 entries mean that no ring slot was sent twice or loaded with
    // another's payload.
    EXPECT_EQ(distinct.size(), amount + 1);
    EXPECT_EQ(ReceiveAll(0).size(), 7u);  // the loopback ring holds its length less one
}

// Blast: frames preloaded one by one into the ring; each blast hands the ring less one descriptor
// over from the head, wrapping.
TEST_P(VrexWireTest, BlastTransmit_SendsThePreloadedRingAgainAndAgain) {
    ASSERT_NO_FATAL_FAILURE(Open({"wire=none"}, 8));
    ResetLink(0, 1);
    std::vector<std::vector<uint8_t>> loaded;
    for (uint32_t n = 0; n < 8; ++n) {
        // The lengths, 80 to 87, tell the eight frames apart on the tap.
        loaded.push_back(Build(0, 2, 80 + n));
        ASSERT_EQ(KopLoadBlastPacket(Handle(0), loaded.back().data(), static_cast<uint32_t>(loaded.back().size())),
                  KOP_SUCCESS);
    }
    EXPECT_EQ(Port(0).FramesSent, 0u);
    uint32_t count = 0;
    ASSERT_EQ(KopBlastTransmitPackets(Handle(0), 0, &count), KOP_SUCCESS);
    EXPECT_EQ(count, 7u);
    ASSERT_EQ(KopBlastTransmitPackets(Handle(0), 0, &count), KOP_SUCCESS);
    EXPECT_EQ(count, 7u);
    KopDelayMilliseconds(1);
    // The first blast sends frames 0 to 6. The second goes on at 7, wraps, and sends 0 to 5, so 14
    // frames leave in all and the start moves back by one each time.
    const std::vector<size_t> order = {0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 3, 4, 5};
    ASSERT_EQ(Port(0).Tap.size(), order.size());
    for (size_t n = 0; n < order.size(); ++n) EXPECT_EQ(Port(0).Tap[n].Bytes, loaded[order[n]]) << "frame " << n;
}

// Nothing leaves while the transmit unit is off; switching it on sends what was handed over.
TEST_P(VrexWireTest, TransmitUnitOff_HoldsFramesUntilSwitchedOn) {
    ASSERT_NO_FATAL_FAILURE(Open({"wire=none"}));
    ResetLink(0, 1);
    ASSERT_EQ(KopSetTransmitUnit(Handle(0), 0), KOP_SUCCESS);
    std::vector<uint8_t> frame = Build(0, 2, 100);
    // Queued without waiting for confirmation, since the device can't finish a frame while the
    // unit is off and Send would run into its timeout.
    ASSERT_EQ(KopTransmitData(Handle(0), frame.data(), 100, nullptr), KOP_SUCCESS);
    KopDelayMilliseconds(1);
    EXPECT_EQ(Port(0).FramesSent, 0u);
    ASSERT_EQ(KopSetTransmitUnit(Handle(0), 1), KOP_SUCCESS);
    KopDelayMilliseconds(1);
    EXPECT_EQ(Port(0).FramesSent, 1u);
    std::vector<uint8_t> received;
    ASSERT_TRUE(Receive(0, &received));
    EXPECT_EQ(received, frame);
}

// ---- virtual time ----

TEST_P(VrexWireTest, PollingToAVirtualDeadline_DoesNotTakeRealTime) {
    ASSERT_NO_FATAL_FAILURE(Open({"wire=none"}));
    const auto real_start = std::chrono::steady_clock::now();
    const uint64_t deadline = H().NowNanoseconds() + 90'000'000'000ull;  // a 90-second wait for a frame
    uint32_t waiting = 0;
    uint64_t polls = 0;
    // The loop has no delay, so the count call itself must move the virtual clock. The poll limit
    // keeps the test from hanging if it doesn't; reaching the deadline within a million polls
    // takes at least 90 microseconds a poll.
    while (H().NowNanoseconds() < deadline && polls < 1'000'000) {
        ASSERT_EQ(KopGetReceiveResourceCount(Handle(0), &waiting), KOP_SUCCESS);
        ASSERT_EQ(waiting, 0u);
        ++polls;
    }
    EXPECT_GE(H().NowNanoseconds(), deadline);
    EXPECT_LT(std::chrono::steady_clock::now() - real_start, std::chrono::seconds(45));  // half the virtual wait
}

INSTANTIATE_TEST_SUITE_P(Families, VrexWireTest, ::testing::Values(&kWireTestDevice), WireKindName);

// ---- the test family's own slots ----

class VrexWireFamilyTest : public ::testing::Test {
protected:
    // The adapter is released before the access layer is shut down, and the machine goes last. A
    // test that has already cleaned up leaves Host empty and returns at once.
    void TearDown() override {
        if (!Host) return;
        if (Handle != nullptr) KopReleaseAdapter(Handle);
        KopExitOs();
        Host.reset();
    }
    // Lives for the whole test, across every machine the test opens, so a setting changed in one
    // round stays until it is set again.
    TestFamilyModule Module{kWireModule};
    std::unique_ptr<TestHost> Host;
    KOP_ADAPTER_HANDLE Handle = nullptr;
};

// Open leaves the adapter stopped; start and stop switch its queues and the handle's stopped flag.
TEST_F(VrexWireFamilyTest, StartAndStop_SwitchQueuesAndTheStoppedFlag) {
    Host = std::make_unique<TestHost>("machine pyx_driver=loaded\n" +
                                      WireTestDeviceFunction(0, "tx_queues=2 rx_queues=2 ring_depth=4"));
    Module.Config().WindowSize = kDataFamilyWindowSize;
    Module.Config().DataPath = true;
    ASSERT_NO_FATAL_FAILURE(OpenTestFamilyAdapterWithDriver(&Handle));
    EXPECT_EQ(Handle->Stopped, 1);
    ASSERT_EQ(KopStartAdapter(Handle), KOP_SUCCESS);
    EXPECT_EQ(Handle->Stopped, 0);
    for (uint8_t transmit : {0, 1}) {
        for (uint32_t queue : {0u, 1u}) EXPECT_TRUE(KopIsQueueEnabled(Handle, queue, transmit));
        // With two queues, index 2 is one past the end and has to answer no rather than fail.
        EXPECT_FALSE(KopIsQueueEnabled(Handle, 2, transmit));
    }
    ASSERT_EQ(KopStopAdapter(Handle), KOP_SUCCESS);
    EXPECT_EQ(Handle->Stopped, 1);
    EXPECT_FALSE(KopIsQueueEnabled(Handle, 1, 1));
    EXPECT_FALSE(KopIsQueueEnabled(Handle, 0, 0));
    uint32_t size = 0;
    ASSERT_EQ(KopCalculateMaxPacketSize(Handle, &size), KOP_SUCCESS);
    // The test leaves the buffer size alone, so the answer must be the default of a fresh
    // configuration.
    EXPECT_EQ(size, DataFamilyConfig{}.BufferSize);
}

// Without queue counts the access layer knows one queue of each; the device's second is out of reach.
TEST_F(VrexWireFamilyTest, WithoutQueueCounts_OnlyQueueZeroIsReachable) {
    for (bool counts : {true, false}) {
        SCOPED_TRACE(counts ? "with queue counts" : "without");
        Host = std::make_unique<TestHost>("machine pyx_driver=loaded\n" +
                                          WireTestDeviceFunction(0, WireTestDeviceQueues(2, 8)));
        Module.Config().WindowSize = kDataFamilyWindowSize;
        Module.Config().DataPath = true;
        // The device has two queues in both rounds; this decides only whether the family reports
        // them. Without a report, queue 1 is refused as an invalid handle although the hardware
        // has it.
        Module.Config().DataPathConfig.QueueCounts = counts;
        ASSERT_NO_FATAL_FAILURE(OpenTestFamilyAdapterWithDriver(&Handle));
        // Zeroed bytes will do, as only the return codes are checked. The adapter is never started
        // here, so success means the ring took the frame, not that it left.
        uint8_t frame[64] = {};
        EXPECT_EQ(KopGetTxQueueCount(Handle), counts ? 2u : 1u);
        EXPECT_EQ(KopTransmitDataOnQueue(Handle, 1, frame, sizeof(frame), nullptr),
                  counts ? KOP_SUCCESS : KOP_ADAPTER_HANDLE_INVALID);
        EXPECT_EQ(KopTransmitDataOnQueue(Handle, 0, frame, sizeof(frame), nullptr), KOP_SUCCESS);
        EXPECT_EQ(KopReleaseAdapter(Handle), KOP_SUCCESS);
        // Cleared so that a fatal failure later on doesn't make TearDown release the same adapter
        // again.
        Handle = nullptr;
        KopExitOs();
        Host.reset();
    }
}

}  // namespace

}  // namespace vrexwire_test
