// Adapter life cycle (event callbacks, resets with the reset delay, LED blink, operating mode,
// stale handles) and offload modes with the configuration records and the SDP delay, on an
// adapter of the test family whose slots the tests fill with recording functions.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "emuhost.h"
#include "kop.h"
#include "support/loglines.h"
#include "support/testfamily.h"
#include "support/testhost.h"

namespace kopdevicelife_test {

namespace {

// Index under which the fixture's family module is registered.
constexpr uint32_t kModule = 6;
constexpr const char* kMachine =
    "function 0:3:0.0 vendor=0x7A4E device=0x0E57 model=test bar0=mem32:0xF0000000:0x10000 driver=brakd\n";
// The failure that the recording slots answer. Seeing exactly this value come back proves that the
// library passes the family's status on unchanged.
constexpr uint32_t kFamilyFailure = KOP_ADAPTER_RESET_FAILED;

// What the family side saw and answers.
struct FamilySide {
    uint32_t Answer = KOP_SUCCESS;  // status the recording slots answer
    int Calls = 0;
    std::vector<uint64_t> Arguments;  // of the last call
    std::vector<int> Leds;            // every ToggleAdapterLed value
    std::vector<uint32_t> Events;     // callbacks run, by event number
};
// The slots are plain function pointers, so the lambdas put into them cannot capture anything;
// what they record has to live in a global. SetUp replaces it, which keeps tests independent.
FamilySide Side;

// Arguments are overwritten by each call while the count accumulates, so a test that makes several
// calls sees all of them in Calls but only the last one in Arguments.
uint32_t Record(std::vector<uint64_t> arguments) {
    ++Side.Calls;
    Side.Arguments = std::move(arguments);
    return Side.Answer;
}

// Event callbacks: the context is the event number.
uint32_t kEventIds[KOP_EVENT_COUNT] = {0, 1, 2, 3};
// The context points into kEventIds, which lives as long as the program, so a registered pointer
// cannot dangle while an adapter still holds it.
void OnEvent(void* context) { Side.Events.push_back(*static_cast<uint32_t*>(context)); }

// Every test starts with an open adapter and writes straight into its function table and fields.
// That is how it chooses what the family supports without needing a real one.
class DeviceLifeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Cleared before the adapter is opened, so records of the previous test are gone before
        // any slot can run.
        Side = FamilySide{};
        Host = std::make_unique<TestHost>(kMachine);
        // A fatal failure while opening ends SetUp too, and the framework then skips the test body
        // but still runs TearDown, where Release accepts the null handle.
        ASSERT_NO_FATAL_FAILURE(OpenTestFamilyAdapter(&Handle));
    }
    // Release needs the initialized library, and the library needs the host, hence this order of
    // taking things down.
    void TearDown() override {
        Release();
        KopExitOs();
        _KopResetDebugState();
        Host.reset();
    }
    void Release() {
        // Tests of stale handles release the adapter themselves; TearDown must not release it a
        // second time.
        if (Handle == nullptr) return;
        EXPECT_EQ(KopReleaseAdapter(Handle), KOP_SUCCESS);
        Handle = nullptr;
    }
    // One function serves all events, and the context tells them apart. With everything
    // registered, a test can also notice a callback of the wrong event, not just a missing one.
    void RegisterAllEvents() {
        for (uint32_t event = 0; event < KOP_EVENT_COUNT; ++event) {
            ASSERT_EQ(KopRegisterEventCallback(Handle, OnEvent, event, &kEventIds[event]), KOP_SUCCESS);
        }
    }
    // Milliseconds of the host's emulated clock, rounded down. Tests use differences and can
    // demand exact values, since real time does not enter into them.
    uint64_t NowMs() { return Host->host().NowNanoseconds() / 1'000'000; }
    // The OS log's lines without their prefixes; the debug state is reset.
    std::vector<std::string> LogLines() { return OsLogLines(Host->host()); }

    TestFamilyModule Family{kModule};
    std::unique_ptr<TestHost> Host;
    KOP_ADAPTER_HANDLE Handle = nullptr;
};

// ---- event callbacks ----

struct EventCase {
    const char* Name;
    // The event whose callback must run, and the only one, when Call succeeds.
    uint32_t Event;
    // Puts a recording function into the slot that Call is going to reach.
    std::function<void(KOP_ADAPTER_FUNCTIONS&)> Fill;
    std::function<uint32_t(KOP_ADAPTER_HANDLE)> Call;
};

// The plain and the extended reset are separate slots but report the same event, so
// KOP_EVENT_RESET appears twice. Each lambda hands its arguments except the handle to Record.
std::vector<EventCase> EventCases() {
    return {
        {"ResetAdapter", KOP_EVENT_RESET,
         [](auto& f) { f.ResetAdapter = [](KOP_ADAPTER_HANDLE) { return Record({}); }; },
         [](KOP_ADAPTER_HANDLE h) { return KopResetAdapter(h); }},
        {"ResetAdapterEx", KOP_EVENT_RESET,
         [](auto& f) { f.ResetAdapterEx = [](KOP_ADAPTER_HANDLE, uint32_t type) { return Record({type}); }; },
         [](KOP_ADAPTER_HANDLE h) { return KopResetAdapterEx(h, 5); }},
        {"StartAdapter", KOP_EVENT_START,
         [](auto& f) { f.StartAdapter = [](KOP_ADAPTER_HANDLE) { return Record({}); }; },
         [](KOP_ADAPTER_HANDLE h) { return KopStartAdapter(h); }},
        {"SetTransmitUnit", KOP_EVENT_TRANSMIT_UNIT,
         [](auto& f) { f.SetTransmitUnit = [](KOP_ADAPTER_HANDLE, uint8_t on) { return Record({on}); }; },
         [](KOP_ADAPTER_HANDLE h) { return KopSetTransmitUnit(h, 1); }},
        {"SetReceiveUnit", KOP_EVENT_RECEIVE_UNIT,
         [](auto& f) { f.SetReceiveUnit = [](KOP_ADAPTER_HANDLE, uint8_t on) { return Record({on}); }; },
         [](KOP_ADAPTER_HANDLE h) { return KopSetReceiveUnit(h, 1); }},
    };
}

TEST_F(DeviceLifeTest, EventCallbacks_RunOnlyTheOperationsEventAfterSuccess_NeverAfterFailure) {
    RegisterAllEvents();
    for (const EventCase& c : EventCases()) {
        SCOPED_TRACE(c.Name);
        // Slots filled for earlier cases stay in place, because all cases share one adapter.
        c.Fill(Handle->Functions);
        Side.Events.clear();
        Side.Answer = KOP_SUCCESS;
        EXPECT_EQ(c.Call(Handle), KOP_SUCCESS);
        // The whole list is compared, so a second callback or one of another event fails the test
        // as well.
        EXPECT_EQ(Side.Events, std::vector<uint32_t>{c.Event});

        Side.Events.clear();
        // The slot stays filled and only its answer changes, so the missing callback can be due to
        // nothing but the failed status.
        Side.Answer = kFamilyFailure;
        EXPECT_EQ(c.Call(Handle), kFamilyFailure);
        EXPECT_TRUE(Side.Events.empty());
    }
    // The unit switches pass their enable byte on; the extended reset its argument.
    EXPECT_EQ(Side.Arguments, std::vector<uint64_t>{1});
}

TEST_F(DeviceLifeTest, EventCallbacks_EmptySlot_NotImplementedAndNoCallback) {
    RegisterAllEvents();
    // The slots are left as the test family provides them, which is empty for these two
    // operations. A registered callback does not make up for a missing implementation.
    EXPECT_EQ(KopStartAdapter(Handle), KOP_NOT_IMPLEMENTED);
    EXPECT_EQ(KopSetReceiveUnit(Handle, 1), KOP_NOT_IMPLEMENTED);
    EXPECT_TRUE(Side.Events.empty());
}

TEST_F(DeviceLifeTest, RegisterEventCallback_ChecksArguments_UnregisterStopsTheCallback) {
    // Valid events are 0 to 3, so 4 is the first number out of range, both here and when
    // unregistering.
    EXPECT_EQ(KopRegisterEventCallback(Handle, OnEvent, 4, nullptr), KOP_INVALID_PARAMETER);
    EXPECT_EQ(KopRegisterEventCallback(Handle, nullptr, 0, nullptr), KOP_INVALID_PARAMETER);
    EXPECT_EQ(KopRegisterEventCallback(nullptr, OnEvent, 0, nullptr), KOP_ADAPTER_HANDLE_INVALID);
    EXPECT_EQ(KopUnregisterEventCallback(Handle, 4), KOP_INVALID_PARAMETER);
    EXPECT_EQ(KopUnregisterEventCallback(nullptr, 0), KOP_ADAPTER_HANDLE_INVALID);

    Handle->Functions.StartAdapter = [](KOP_ADAPTER_HANDLE) { return Record({}); };
    ASSERT_EQ(KopRegisterEventCallback(Handle, OnEvent, KOP_EVENT_START, &kEventIds[1]), KOP_SUCCESS);
    ASSERT_EQ(KopUnregisterEventCallback(Handle, KOP_EVENT_START), KOP_SUCCESS);
    EXPECT_EQ(KopStartAdapter(Handle), KOP_SUCCESS);
    // The slot did run, so the empty event list below is the effect of unregistering and not of an
    // operation that never happened.
    EXPECT_EQ(Side.Calls, 1);
    EXPECT_TRUE(Side.Events.empty());
}

// ---- resets and the reset delay ----

enum class SlotState { Empty, Fails, Succeeds };

// One row of the table: what the slot does, the status expected back, and how far the emulated
// clock must have moved.
struct ResetCase {
    const char* Name;
    SlotState State;
    uint32_t Status;
    uint64_t SleptMs;
};

TEST_F(DeviceLifeTest, Resets_SleepTheResetDelayAsEachOperationPrescribes) {
    // Sets all three reset slots to the same state, whichever operation is tested next. The unary
    // plus turns a lambda into a function pointer, which gives the conditional a common type with
    // nullptr.
    auto fill = [this](SlotState state) {
        Side.Answer = state == SlotState::Fails ? kFamilyFailure : KOP_SUCCESS;
        auto& f = Handle->Functions;
        bool on = state != SlotState::Empty;
        f.ResetAdapter = on ? +[](KOP_ADAPTER_HANDLE) { return Record({}); } : nullptr;
        f.ResetPhy = on ? +[](KOP_ADAPTER_HANDLE) { return Record({}); } : nullptr;
        f.ResetLink =
            on ? +[](KOP_ADAPTER_HANDLE, KOP_LINK_SETTINGS*, KOP_LINK_STATE*) { return Record({}); } : nullptr;
    };
    // Pairs a public reset with its own table, because the resets differ in when they sleep.
    struct Operation {
        const char* Name;
        std::function<uint32_t(KOP_ADAPTER_HANDLE)> Call;
        std::vector<ResetCase> Cases;
    };
    // The adapter and link resets sleep the full delay even when the slot is empty or fails. A
    // caller may therefore wait 25 ms for KOP_NOT_IMPLEMENTED.
    const std::vector<Operation> operations = {
        {"KopResetAdapter",
         [](KOP_ADAPTER_HANDLE h) { return KopResetAdapter(h); },
         {{"empty", SlotState::Empty, KOP_NOT_IMPLEMENTED, 25},
          {"fails", SlotState::Fails, kFamilyFailure, 25},
          {"succeeds", SlotState::Succeeds, KOP_SUCCESS, 25}}},
        // The PHY reset sleeps only after success.
        {"KopResetPhy",
         [](KOP_ADAPTER_HANDLE h) { return KopResetPhy(h); },
         {{"empty", SlotState::Empty, KOP_NOT_IMPLEMENTED, 0},
          {"fails", SlotState::Fails, kFamilyFailure, 0},
          {"succeeds", SlotState::Succeeds, KOP_SUCCESS, 25}}},
        {"KopResetLink",
         [](KOP_ADAPTER_HANDLE h) { return KopResetLink(h, nullptr, nullptr); },
         {{"empty", SlotState::Empty, KOP_NOT_IMPLEMENTED, 25},
          {"fails", SlotState::Fails, kFamilyFailure, 25},
          {"succeeds", SlotState::Succeeds, KOP_SUCCESS, 25}}},
    };
    // Set once for all nine combinations; the delay stays with the adapter and is not used up by a
    // reset.
    ASSERT_EQ(KopSetResetDelay(Handle, 25), KOP_SUCCESS);
    for (const Operation& operation : operations) {
        for (const ResetCase& c : operation.Cases) {
            SCOPED_TRACE(std::string(operation.Name) + " " + c.Name);
            fill(c.State);
            uint64_t before = NowMs();
            EXPECT_EQ(operation.Call(Handle), c.Status);
            // Equality is intended: a second sleep would give 50 and a skipped one 0.
            EXPECT_EQ(NowMs() - before, c.SleptMs);
        }
    }
    // The setter and the resets report a null handle with different statuses, and callers can tell
    // them apart.
    EXPECT_EQ(KopSetResetDelay(nullptr, 25), KOP_INVALID_PARAMETER);
    EXPECT_EQ(KopResetAdapter(nullptr), KOP_ADAPTER_HANDLE_INVALID);
    EXPECT_EQ(KopResetLink(nullptr, nullptr, nullptr), KOP_ADAPTER_HANDLE_INVALID);
}

TEST_F(DeviceLifeTest, Resets_LogEntryCompletionCallbackAndDelayLines) {
    RegisterAllEvents();
    Handle->Functions.ResetAdapter = [](KOP_ADAPTER_HANDLE) { return Record({}); };
    // A delay other than the 25 used above, so the number in the log line must come from this
    // call.
    ASSERT_EQ(KopSetResetDelay(Handle, 7), KOP_SUCCESS);
    KopSetDebugPrintMask(KOP_DEBUG_SDK_FUNCTION | KOP_DEBUG_RESET | KOP_DEBUG_LINK_RESET);
    EXPECT_EQ(KopResetAdapter(Handle), KOP_SUCCESS);
    EXPECT_EQ(KopResetLink(Handle, nullptr, nullptr), KOP_NOT_IMPLEMENTED);
    // The order is part of the check: the callback runs before the reset reports completion. The
    // link reset has no slot here and still logs its delay, while the adapter reset shows no delay
    // line under this mask.
    EXPECT_EQ(LogLines(),
              (std::vector<std::string>{"Entering KopResetAdapter", "Calling user-registered reset event callback.",
                                        "KopResetAdapter completed", "Entering KopResetLink",
                                        "Delaying 7 milliseconds requested by KopSetResetDelay"}));
}

// ---- LED blink ----

TEST_F(DeviceLifeTest, BlinkAdapterLed_GenericFallback_TogglesEachIntervalThenSwitchesOff) {
    // Records every value written to the LED, so the order of on and off can be checked and not
    // just the number of calls.
    Handle->Functions.ToggleAdapterLed = [](KOP_ADAPTER_HANDLE, uint8_t on) {
        Side.Leds.push_back(on);
        return KOP_SUCCESS;
    };
    // A family blink that does not implement it leads to the generic blink too.
    Handle->Functions.BlinkAdapterLed = [](KOP_ADAPTER_HANDLE, uint32_t, uint32_t) { return KOP_NOT_IMPLEMENTED; };
    uint64_t before = NowMs();
    EXPECT_EQ(KopBlinkAdapterLed(Handle, 2, 500), KOP_SUCCESS);
    // Two seconds in steps of 500 ms make four toggles, 0, 1, 0, 1, and the last 0 is the closing
    // switch-off. It adds no further wait, so the clock moves by exactly 2000 ms.
    EXPECT_EQ(Side.Leds, (std::vector<int>{0, 1, 0, 1, 0}));
    EXPECT_EQ(NowMs() - before, 2000u);

    Side.Leds.clear();
    // With a duration of zero no interval runs. Only the closing switch-off reaches the LED, and
    // the result is KOP_NOT_IMPLEMENTED although the toggle slot exists.
    EXPECT_EQ(KopBlinkAdapterLed(Handle, 0, 500), KOP_NOT_IMPLEMENTED);
    EXPECT_EQ(Side.Leds, std::vector<int>{0});
    EXPECT_EQ(KopBlinkAdapterLed(nullptr, 2, 500), KOP_INVALID_PARAMETER);
}

TEST_F(DeviceLifeTest, BlinkAdapterLed_FamilyBlinkAnswers_ReturnedWithoutGenericBlink) {
    Handle->Functions.ToggleAdapterLed = [](KOP_ADAPTER_HANDLE, uint8_t on) {
        Side.Leds.push_back(on);
        return KOP_SUCCESS;
    };
    Handle->Functions.BlinkAdapterLed = [](KOP_ADAPTER_HANDLE, uint32_t s, uint32_t i) { return Record({s, i}); };
    // Only KOP_NOT_IMPLEMENTED leads to the generic blink. Any other answer, even a failure like
    // this one, is final.
    Side.Answer = kFamilyFailure;
    EXPECT_EQ(KopBlinkAdapterLed(Handle, 3, 100), kFamilyFailure);
    EXPECT_EQ(Side.Arguments, (std::vector<uint64_t>{3, 100}));
    EXPECT_TRUE(Side.Leds.empty());
}

// ---- control queue support, operating mode, stale handles ----

TEST_F(DeviceLifeTest, IsControlQSupported_BadHandleLogged_EmptyFalse_FamilyAnswerPassed) {
    KopSetDebugPrintMask(KOP_DEBUG_DIAGNOSTIC_FAILURES);
    // The function returns a plain yes or no, so an invalid handle looks like "not supported" to
    // the caller; the log line is the only sign of the difference.
    EXPECT_FALSE(KopIsControlQSupported(nullptr, 1));
    std::vector<std::string> lines = LogLines();
    ASSERT_EQ(lines.size(), 1u);
    // Fragments are searched for instead of a whole line, so the test does not depend on the text
    // around them.
    EXPECT_NE(lines[0].find("KopIsControlQSupported:"), std::string::npos);
    EXPECT_NE(lines[0].find("Adapter handle is invalid: "), std::string::npos);

    // The slot is still empty here, and an absent answer counts as no.
    EXPECT_FALSE(KopIsControlQSupported(Handle, 1));
    Handle->Functions.IsControlQSupported = [](KOP_ADAPTER_HANDLE, uint32_t type) { return type == 2; };
    EXPECT_TRUE(KopIsControlQSupported(Handle, 2));
    EXPECT_FALSE(KopIsControlQSupported(Handle, 1));
}

TEST_F(DeviceLifeTest, SetAdapterOperatingMode_AcceptsZeroOneThree_RefusesTwoAndAbove) {
    const struct {
        uint32_t Mode;
        uint32_t Status;
    } cases[] = {
        {0, KOP_SUCCESS}, {1, KOP_SUCCESS}, {2, KOP_INVALID_PARAMETER}, {3, KOP_SUCCESS}, {4, KOP_INVALID_PARAMETER}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Mode);
        // Returns to mode 1 before each case, so a refused request can be recognized by the mode
        // still being 1 afterwards.
        ASSERT_EQ(KopSetAdapterOperatingMode(Handle, 1), KOP_SUCCESS);
        EXPECT_EQ(KopSetAdapterOperatingMode(Handle, c.Mode), c.Status);
        // 0xFF is not an accepted mode, so a getter that leaves its output untouched is noticed.
        uint32_t mode = 0xFF;
        EXPECT_EQ(KopGetAdapterOperatingMode(Handle, &mode), KOP_SUCCESS);
        EXPECT_EQ(mode, c.Status == KOP_SUCCESS ? c.Mode : 1u);
    }
    EXPECT_EQ(KopGetAdapterOperatingMode(Handle, nullptr), KOP_INVALID_PARAMETER);
}

// A released handle is no longer in the table: every accessor gives its bad-handle result
// without touching the freed record (the sanitizer would report a read of it).
TEST_F(DeviceLifeTest, ReleasedHandle_AccessorsGiveBadHandleResults) {
    // Release clears the member, so the old pointer value has to be saved first.
    KOP_ADAPTER_HANDLE stale = Handle;
    Release();
    uint32_t value = 0;
    EXPECT_EQ(KopGetAdapterOperatingMode(stale, &value), KOP_ADAPTER_HANDLE_INVALID);
    EXPECT_EQ(KopSetAdapterOperatingMode(stale, 1), KOP_ADAPTER_HANDLE_INVALID);
    // Accessors that return a value and not a status answer with 0, nullptr or false, which
    // callers cannot tell from a genuine empty value.
    EXPECT_EQ(KopGetMacType(stale), 0u);
    EXPECT_EQ(KopGetFamilyState(stale), nullptr);
    EXPECT_EQ(KopGetClientAdapter(stale), nullptr);
    // There is no result to check; the call only has to return without writing into the freed
    // record.
    KopSetClientAdapter(stale, &value);
    EXPECT_FALSE(KopIsIntegratedDevice(stale));
    EXPECT_EQ(KopGetInitFlags(stale, &value), KOP_INVALID_PARAMETER);
    EXPECT_EQ(KopGetResourceCalculationMethod(stale, true), 0u);
    EXPECT_EQ(KopGetOffloadMode(stale), 0u);
    EXPECT_FALSE(KopIsOffloadCapable(stale, 0));
    // This function reports failure as 1, the same value it gives for a period it cannot accept.
    EXPECT_EQ(KopCalculateSdpDelay(stale, 1000, 4, 1), 1u);
}

TEST_F(DeviceLifeTest, GetResourceCalculationMethod_TrueGivesTransmitFalseGivesReceive) {
    // Index 0 is the transmit method and index 1 the receive method, so true selects index 0.
    // Using the flag directly as an index would swap them.
    Handle->ResourceCalculationMethod[0] = 4;
    Handle->ResourceCalculationMethod[1] = 8;
    EXPECT_EQ(KopGetResourceCalculationMethod(Handle, true), 4u);
    EXPECT_EQ(KopGetResourceCalculationMethod(Handle, false), 8u);
}

// ---- offload modes ----

struct OffloadCase {
    const char* Name;
    uint32_t Capabilities;
    // The mask in force before the request.
    uint32_t Enabled;
    uint32_t Request;
    SlotState Slot;
    uint32_t Status;
    // The mask in force afterwards. It is neither always the old one nor always the requested one:
    // a request that the family did not carry out leaves 0.
    uint32_t EnabledAfter;
    // Zero where the library must settle the request without asking the family.
    int Calls;
};

TEST_F(DeviceLifeTest, SetOffloadMode_Cases) {
    // With capabilities 0x3 the request 0x4 contains a foreign bit and is refused with the mask
    // intact. A request equal to the current mask succeeds at once. Asking for 0x2 when the family
    // fails or lacks the slot drops the mask from 0x1 to 0, so old offloads do not stay enabled.
    const OffloadCase cases[] = {
        {"outside capabilities", 0x3, 0x1, 0x4, SlotState::Succeeds, KOP_INVALID_PARAMETER, 0x1, 0},
        {"current mask", 0x3, 0x1, 0x1, SlotState::Succeeds, KOP_SUCCESS, 0x1, 0},
        {"no capabilities, nothing asked", 0, 0, 0, SlotState::Succeeds, KOP_SUCCESS, 0, 0},
        {"family accepts", 0x3, 0x1, 0x3, SlotState::Succeeds, KOP_SUCCESS, 0x3, 1},
        {"family fails", 0x3, 0x1, 0x2, SlotState::Fails, kFamilyFailure, 0, 1},
        {"family lacks it", 0x3, 0x1, 0x2, SlotState::Empty, KOP_NOT_IMPLEMENTED, 0, 0},
    };
    for (const OffloadCase& c : cases) {
        SCOPED_TRACE(c.Name);
        Side.Calls = 0;
        Side.Answer = c.Slot == SlotState::Fails ? kFamilyFailure : KOP_SUCCESS;
        Handle->Functions.SetOffloadMode =
            c.Slot == SlotState::Empty ? nullptr : +[](KOP_ADAPTER_HANDLE, uint32_t mask) { return Record({mask}); };
        // Both fields are written directly, so a case does not depend on what the one before it
        // left behind.
        Handle->OffloadCapabilities = c.Capabilities;
        Handle->OffloadMode = c.Enabled;
        EXPECT_EQ(KopSetOffloadMode(Handle, c.Request), c.Status);
        EXPECT_EQ(KopGetOffloadMode(Handle), c.EnabledAfter);
        EXPECT_EQ(Side.Calls, c.Calls);
    }
    EXPECT_EQ(KopSetOffloadMode(nullptr, 0), KOP_INVALID_PARAMETER);
}

TEST_F(DeviceLifeTest, IsOffloadCapableAndEnabled_AllBitsMustBePresent) {
    Handle->OffloadCapabilities = 0x0F;
    Handle->OffloadMode = 0x05;
    // 0x0A lies within 0x0F, while 0x1A also asks for 0x10, which is missing. Likewise 0x06 is not
    // enabled in 0x05, although the two share the bit 0x04: a partial match is not enough.
    EXPECT_TRUE(KopIsOffloadCapable(Handle, 0x0A));
    EXPECT_FALSE(KopIsOffloadCapable(Handle, 0x1A));
    EXPECT_TRUE(KopIsOffloadModeEnabled(Handle, 0x04));
    EXPECT_FALSE(KopIsOffloadModeEnabled(Handle, 0x06));
}

TEST_F(DeviceLifeTest, SetHwDcbArbiterConfiguration_SuccessSwitchesTheArbiterOffload_FailureLeavesIt) {
    // The arbiter bit must be among the capabilities, because a mode outside them is refused. The
    // additional 0x1 lets the failure part below start from another valid mode.
    Handle->OffloadCapabilities = KOP_OFFLOAD_DCB_ARBITER | 0x1;
    Handle->Functions.SetOffloadMode = [](KOP_ADAPTER_HANDLE, uint32_t) { return KOP_SUCCESS; };
    Handle->Functions.SetHwDcbArbiterConfiguration = [](KOP_ADAPTER_HANDLE, uint8_t on, uint32_t* classes) {
        // Records the value behind the pointer, so the check sees the class count that the family
        // would read.
        return Record({on, *classes});
    };
    uint32_t classes = 4;
    EXPECT_EQ(KopSetHwDcbArbiterConfiguration(Handle, 1, &classes), KOP_SUCCESS);
    EXPECT_EQ(Side.Arguments, (std::vector<uint64_t>{1, 4}));
    // The arbiter bit is the whole mask here, since no other offload was enabled before.
    EXPECT_EQ(KopGetOffloadMode(Handle), KOP_OFFLOAD_DCB_ARBITER);
    EXPECT_EQ(KopSetHwDcbArbiterConfiguration(Handle, 0, &classes), KOP_SUCCESS);
    EXPECT_EQ(KopGetOffloadMode(Handle), 0u);

    // A mode without the arbiter bit, to show that a failed configuration neither adds the bit nor
    // clears the rest. This differs from a failed KopSetOffloadMode, which leaves 0.
    Handle->OffloadMode = 0x1;
    Side.Answer = kFamilyFailure;
    EXPECT_EQ(KopSetHwDcbArbiterConfiguration(Handle, 1, &classes), kFamilyFailure);
    EXPECT_EQ(KopGetOffloadMode(Handle), 0x1u);
    EXPECT_EQ(KopSetHwDcbArbiterConfiguration(Handle, 1, nullptr), KOP_INVALID_PARAMETER);
    Handle->Functions.SetHwDcbArbiterConfiguration = nullptr;
    EXPECT_EQ(KopSetHwDcbArbiterConfiguration(Handle, 1, &classes), KOP_NOT_IMPLEMENTED);
}

// ---- MSI, MSI-X, ULT ----

TEST_F(DeviceLifeTest, GetMsiXCapabilities_FamilyWithoutIt_ZeroesOutputs_FamilyAnswerOtherwise) {
    // The outputs start at a nonzero value, so the sum below can be zero only if all five were
    // cleared.
    uint32_t mask = 9, offset = 9, capability = 9;
    uint64_t bar = 9;
    uint8_t present = 9;
    EXPECT_EQ(KopGetMsiXCapabilities(Handle, &mask, &bar, &offset, &capability, &present), KOP_NOT_IMPLEMENTED);
    EXPECT_EQ(mask + offset + capability + bar + present, 0u);

    // Writes one output and then fails. The library must hand on both the status and the 0x55, so
    // the zeroing belongs to the not-implemented case and not to failures in general.
    Handle->Functions.GetMsiXCapabilities = [](KOP_ADAPTER_HANDLE, uint32_t* m, uint64_t*, uint32_t*, uint32_t*,
                                               uint8_t*) {
        *m = 0x55;
        return kFamilyFailure;
    };
    EXPECT_EQ(KopGetMsiXCapabilities(Handle, &mask, &bar, &offset, &capability, &present), kFamilyFailure);
    EXPECT_EQ(mask, 0x55u);
    // One missing output out of five is enough to refuse the call.
    EXPECT_EQ(KopGetMsiXCapabilities(Handle, &mask, &bar, nullptr, &capability, &present), KOP_INVALID_PARAMETER);
    EXPECT_EQ(KopGetMsiXCapabilities(nullptr, &mask, &bar, &offset, &capability, &present), KOP_INVALID_PARAMETER);
}

TEST_F(DeviceLifeTest, GetMsiCapabilities_NullOutputBeforeHandle_DefaultZeroes) {
    uint32_t offset = 9;
    uint8_t present = 9;
    // Both arguments are wrong here, and the output's status wins. With a valid output the next
    // call reports the handle, which fixes the order of the checks.
    EXPECT_EQ(KopGetMsiCapabilities(nullptr, nullptr, &present), KOP_INVALID_PARAMETER);
    EXPECT_EQ(KopGetMsiCapabilities(nullptr, &offset, &present), KOP_ADAPTER_HANDLE_INVALID);
    // This slot exists but says it is not implemented and leaves its outputs alone, so the zeros
    // checked below are written by the library.
    Handle->Functions.GetMsiCapabilities = [](KOP_ADAPTER_HANDLE, uint32_t*, uint8_t*) { return KOP_NOT_IMPLEMENTED; };
    EXPECT_EQ(KopGetMsiCapabilities(Handle, &offset, &present), KOP_NOT_IMPLEMENTED);
    EXPECT_EQ(offset + present, 0u);
}

TEST_F(DeviceLifeTest, GetUltData_RecordClearedBeforeTheFamilyFillsIt) {
    KOP_ULT_DATA data;
    // A pattern without zero bytes, so every field that reads 0 afterwards has been cleared by the
    // call.
    std::memset(&data, 0xAB, sizeof(data));
    EXPECT_EQ(KopGetUltData(Handle, &data), KOP_NOT_IMPLEMENTED);
    EXPECT_EQ(data.Raw, 0u);
    EXPECT_EQ(data.Field9, 0u);
    Handle->Functions.GetUltData = [](KOP_ADAPTER_HANDLE, KOP_ULT_DATA* d) {
        // Fills in a single field. Field4 reading 0 afterwards then shows that a family need not
        // clear the record itself.
        d->Valid = 1;
        return KOP_SUCCESS;
    };
    std::memset(&data, 0xAB, sizeof(data));
    EXPECT_EQ(KopGetUltData(Handle, &data), KOP_SUCCESS);
    EXPECT_EQ(data.Valid, 1);
    EXPECT_EQ(data.Field4, 0u);
    EXPECT_EQ(KopGetUltData(Handle, nullptr), KOP_INVALID_PARAMETER);
}

// ---- plain records ----

TEST_F(DeviceLifeTest, PlainRecords_RoundTripWhole_NullOrBadHandleGives1) {
    KOP_ADAPTER_CONFIGURATION_BLOCK block;
    std::memset(&block, 0x5A, sizeof(block));
    // In a block of equal bytes a shifted copy would go unnoticed; this one odd byte gives the
    // content a position.
    block.Data[219] = 0x77;
    KOP_TIMESYNC_CONFIGURATION timesync;
    std::memset(&timesync, 0x3C, sizeof(timesync));
    // All three records are stored before any is read back, so a store that spills into a
    // neighbouring record would be caught too.
    ASSERT_EQ(KopSetAdapterConfigurationBlock(Handle, &block), KOP_SUCCESS);
    ASSERT_EQ(KopSetTimesyncConfiguration(Handle, &timesync), KOP_SUCCESS);
    ASSERT_EQ(KopSetTimesyncClockPeriod(Handle, 8, 3), KOP_SUCCESS);
    KOP_ADAPTER_CONFIGURATION_BLOCK block_back{};
    KOP_TIMESYNC_CONFIGURATION timesync_back{};
    KOP_TIME_VALUE period{};
    ASSERT_EQ(KopGetAdapterConfigurationBlock(Handle, &block_back), KOP_SUCCESS);
    ASSERT_EQ(KopGetTimesyncConfiguration(Handle, &timesync_back), KOP_SUCCESS);
    ASSERT_EQ(KopGetTimesyncClockPeriod(Handle, &period), KOP_SUCCESS);
    EXPECT_EQ(std::memcmp(&block, &block_back, sizeof(block)), 0);
    EXPECT_EQ(std::memcmp(&timesync, &timesync_back, sizeof(timesync)), 0);
    EXPECT_EQ(period.Value, 8u);
    EXPECT_EQ(period.Exponent, 3u);

    KOP_MULTIPLE_RX_QUEUE_CONFIGURATION queues{1, 2, 0};
    uint32_t value = 0;
    // Each entry takes the handle and a flag for passing null instead of the record, so the loop
    // can spoil one argument at a time while the other stays valid.
    const std::vector<std::function<uint32_t(KOP_ADAPTER_HANDLE, bool)>> operations = {
        [&](KOP_ADAPTER_HANDLE h, bool null) { return KopSetAdapterConfigurationBlock(h, null ? nullptr : &block); },
        [&](KOP_ADAPTER_HANDLE h, bool null) { return KopGetAdapterConfigurationBlock(h, null ? nullptr : &block); },
        [&](KOP_ADAPTER_HANDLE h, bool null) { return KopSetTimesyncConfiguration(h, null ? nullptr : &timesync); },
        [&](KOP_ADAPTER_HANDLE h, bool null) { return KopGetTimesyncConfiguration(h, null ? nullptr : &timesync); },
        [&](KOP_ADAPTER_HANDLE h, bool null) {
            return KopSetMultipleRxQueueConfiguration(h, null ? nullptr : &queues);
        },
        [&](KOP_ADAPTER_HANDLE h, bool null) { return KopGetOffloadParameter(h, null ? nullptr : &value); },
        [&](KOP_ADAPTER_HANDLE h, bool null) { return KopGetTimesyncMode(h, null ? nullptr : &value); },
        [&](KOP_ADAPTER_HANDLE h, bool null) { return KopGetTimesyncClockPeriod(h, null ? nullptr : &period); },
    };
    for (size_t i = 0; i < operations.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(operations[i](Handle, true), KOP_INVALID_PARAMETER);
        // A null handle gives the same status as a null record in these functions, unlike the
        // resets, which have a status of their own for it.
        EXPECT_EQ(operations[i](nullptr, false), KOP_INVALID_PARAMETER);
    }
}

// ---- IPsec SA table ----

TEST_F(DeviceLifeTest, IpSecSaTable_StoredInTheHandlesOwnBuffer_CopiedBackIntoTheCallers) {
    // The family's count determines how much is copied, here three entries, so the caller's buffer
    // must hold that many. The return type is spelled out because the literal would otherwise make
    // the lambda return int, which does not fit the slot.
    Handle->Functions.GetIpSecMaxSaCount = [](KOP_ADAPTER_HANDLE) -> uint32_t { return 3; };
    std::vector<uint8_t> entries(3 * KOP_IPSEC_SA_SIZE);
    // The bytes count up and wrap after 255, which makes each entry's content depend on its
    // position.
    for (size_t i = 0; i < entries.size(); ++i) entries[i] = static_cast<uint8_t>(i);
    KOP_IPSEC_SA_TABLE table{reinterpret_cast<KOP_IPSEC_SA*>(entries.data()), 7, 2, {}};
    // No memory for the handle's own entries: nothing is stored.
    Host->host().AllocationFault = emu::EmuFaultAlways();
    EXPECT_EQ(KopSetIpSecSaTable(Handle, &table), KOP_RESOURCE_ALLOCATION_FAILED);
    // Switched off again, or the store that should succeed below would fail in the same way.
    Host->host().AllocationFault = emu::EmuFaultOff();
    EXPECT_EQ(Handle->IpsecSaTable.Entries, nullptr);
    // The index is still 0 and not the caller's 2, so the failed store did not leave half a table
    // behind.
    EXPECT_EQ(Handle->IpsecSaTable.CurrentIndex, 0);
    ASSERT_EQ(KopSetIpSecSaTable(Handle, &table), KOP_SUCCESS);
    ASSERT_NE(Handle->IpsecSaTable.Entries, nullptr);
    // The handle must not keep the caller's pointer, because the caller is free to release its
    // buffer after the call.
    EXPECT_NE(reinterpret_cast<uint8_t*>(Handle->IpsecSaTable.Entries), entries.data());
    EXPECT_EQ(Handle->IpsecSaTable.CurrentIndex, 2);
    EXPECT_EQ(std::memcmp(Handle->IpsecSaTable.Entries, entries.data(), entries.size()), 0);

    std::vector<uint8_t> back(3 * KOP_IPSEC_SA_SIZE);
    // The caller supplies the destination buffer. The getter copies entries into it and must leave
    // the pointer as it is, so that the handle's own array is not given away.
    KOP_IPSEC_SA_TABLE out{reinterpret_cast<KOP_IPSEC_SA*>(back.data()), 0, 0, {}};
    ASSERT_EQ(KopGetIpSecSaTable(Handle, &out), KOP_SUCCESS);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(out.Entries), back.data());
    EXPECT_EQ(out.Word, 7);
    EXPECT_EQ(out.CurrentIndex, 2);
    EXPECT_EQ(back, entries);
    EXPECT_EQ(KopSetIpSecSaTable(Handle, nullptr), KOP_INVALID_PARAMETER);
    EXPECT_EQ(KopGetIpSecSaTable(nullptr, &out), KOP_INVALID_PARAMETER);
}

// ---- 5-tuple and Steerplan filter configurations ----

uint32_t FilterCountTwo(KOP_ADAPTER_HANDLE, uint32_t) { return 2; }

TEST_F(DeviceLifeTest, TupleFilterConfiguration_WithoutGenerateAndArray_ResourceAllocationFailed) {
    Handle->Functions.GetFilterCount = FilterCountTwo;
    KOP_TUPLE_FILTER_CONFIGURATION configuration{};
    // The handle has no array for the entries yet, and without the generate flag none is made, so
    // there is nowhere to store them.
    EXPECT_EQ(KopSetTupleFilterConfiguration(Handle, &configuration, 0), KOP_RESOURCE_ALLOCATION_FAILED);
    EXPECT_EQ(KopSetTupleFilterConfiguration(Handle, nullptr, 1), KOP_INVALID_PARAMETER);
    // With generate but no caller entries: the record is stored, the entries refused.
    configuration.Mode = 1;
    EXPECT_EQ(KopSetTupleFilterConfiguration(Handle, &configuration, 1), KOP_INVALID_PARAMETER);
    // The mode and the array are already in place although the call returned an error: the entries
    // are checked last, so a refused call still changes the handle.
    EXPECT_EQ(Handle->TupleFilterConfiguration.Mode, 1u);
    EXPECT_NE(Handle->TupleFilterConfiguration.Entries, nullptr);
}

// One generator case: the inputs that influence the choice of pairs and kinds, and the first three
// results.
struct PairCase {
    const char* Name;
    uint64_t MacType;
    uint16_t CollidingSourcePort;  // 0: no collision
    // The first number of a pair goes into source address and source port, the second into
    // destination address and port.
    uint16_t Pairs[3][2];
    uint8_t Kinds[3];
};

TEST_F(DeviceLifeTest, TupleFilterConfiguration_Generate_PortPairsAvoidTheEntries) {
    // Source port 31 in an entry rules out the pair 31/37, so the list starts at 67/71 and
    // everything moves up by one, with 133/137 as the third pair. MAC type 0x41 numbers the kinds
    // 0, 1, 2, while 0x42 gives 0 for each.
    const PairCase cases[] = {
        {"no collisions", 0x41, 0, {{31, 37}, {67, 71}, {101, 103}}, {0, 1, 2}},
        {"first pair collides", 0x41, 31, {{67, 71}, {101, 103}, {133, 137}}, {0, 1, 2}},
        {"MAC type 0x42: kind 0", 0x42, 0, {{31, 37}, {67, 71}, {101, 103}}, {0, 0, 0}},
    };
    Handle->Functions.GetFilterCount = FilterCountTwo;
    for (const PairCase& c : cases) {
        SCOPED_TRACE(c.Name);
        Handle->MacType = c.MacType;
        KOP_TUPLE_FILTER_ENTRY entries[2] = {};
        // The collision sits in the second entry, so the generator has to compare against all
        // entries and not just the first.
        entries[1].SourcePort = c.CollidingSourcePort;
        entries[1].SourceAddress = 0x0A000001;
        KOP_TUPLE_FILTER_CONFIGURATION configuration{};
        configuration.Entries = entries;
        configuration.EnabledKinds = 0x7;
        ASSERT_EQ(KopSetTupleFilterConfiguration(Handle, &configuration, 1), KOP_SUCCESS);

        // A separate array for reading back, so a value found in it was copied there and is not
        // simply the input seen again.
        KOP_TUPLE_FILTER_ENTRY back[2] = {};
        KOP_TUPLE_FILTER_CONFIGURATION out{};
        out.Entries = back;
        ASSERT_EQ(KopGetTupleFilterConfiguration(Handle, &out), KOP_SUCCESS);
        EXPECT_EQ(out.Entries, back);
        EXPECT_EQ(out.EnabledKinds, 0x7);
        EXPECT_EQ(back[1].SourceAddress, 0x0A000001u);
        // The caller's entries come back unchanged; avoiding a collision alters the generated
        // pairs, never the entry.
        EXPECT_EQ(back[1].SourcePort, c.CollidingSourcePort);
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            const KOP_TUPLE_FILTER_ENTRY& fixed = out.Fixed[i];
            EXPECT_EQ(fixed.SourceAddress, c.Pairs[i][0]);
            EXPECT_EQ(fixed.SourcePort, c.Pairs[i][0]);
            EXPECT_EQ(fixed.DestinationAddress, c.Pairs[i][1]);
            EXPECT_EQ(fixed.DestinationPort, c.Pairs[i][1]);
            EXPECT_EQ(fixed.Kind, c.Kinds[i]);
        }
        // Index 9 is the tenth and last generated pair; a zero port would mean that the generator
        // stopped early.
        EXPECT_NE(out.Fixed[9].SourcePort, 0);  // ten pairs made
    }
}

TEST_F(DeviceLifeTest, SteerplanFilterConfiguration_Generate_FillsAddressesPortsWordFlowAndKind) {
    Handle->Functions.GetFilterCount = FilterCountTwo;
    Handle->MacType = 0x70001;  // the kind does not depend on the MAC type here
    KOP_STEERPLAN_FILTER_ENTRY entries[2] = {};
    // Here the collision is in the second address, against the 37 of the pair 31/37. One matching
    // half is enough to discard the pair, so the results start at 67/71.
    entries[0].SecondAddress[3] = 37;  // the first pair's second value collides
    KOP_STEERPLAN_FILTER_CONFIGURATION configuration{};
    configuration.Entries = entries;
    // As with the tuple filters, a store without generation fails as long as the handle has no
    // array.
    EXPECT_EQ(KopSetSteerplanFilterConfiguration(Handle, &configuration, 0), KOP_RESOURCE_ALLOCATION_FAILED);
    ASSERT_EQ(KopSetSteerplanFilterConfiguration(Handle, &configuration, 1), KOP_SUCCESS);

    KOP_STEERPLAN_FILTER_CONFIGURATION out{};
    ASSERT_EQ(KopGetSteerplanFilterConfiguration(Handle, &out), KOP_SUCCESS);
    // No array was offered for the entries. The getter still succeeds and returns the generated
    // part, and it must not fill in a pointer to the handle's own array.
    EXPECT_EQ(out.Entries, nullptr);
    const uint16_t pairs[2][2] = {{67, 71}, {101, 103}};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const KOP_STEERPLAN_FILTER_ENTRY& fixed = out.Fixed[i];
        EXPECT_EQ(fixed.FirstAddress[3], pairs[i][0]);
        EXPECT_EQ(fixed.FirstPort, pairs[i][0]);
        EXPECT_EQ(fixed.SecondAddress[3], pairs[i][1]);
        EXPECT_EQ(fixed.SecondPort, pairs[i][1]);
        EXPECT_EQ(fixed.Word, 0x0800);
        EXPECT_EQ(fixed.Flow, 1);
        // The kinds repeat 0, 1, 2; the two pairs checked here get 0 and 1.
        EXPECT_EQ(fixed.Kind, i % 3);
    }
    // A later store without generation reuses the array.
    KOP_STEERPLAN_FILTER_ENTRY* array = Handle->SteerplanFilterConfiguration.Entries;
    // The same call failed at the start of the test. It succeeds now because the generating store
    // has left an array in the handle.
    EXPECT_EQ(KopSetSteerplanFilterConfiguration(Handle, &configuration, 0), KOP_SUCCESS);
    EXPECT_EQ(Handle->SteerplanFilterConfiguration.Entries, array);
}

// ---- time values and the SDP delay ----

TEST_F(DeviceLifeTest, FrequencyToPeriod_Cases) {
    // With a maximum of 4, exponent 3 counts nanoseconds and 5 milliseconds, a factor of 1000 per
    // step. So 10 MHz is 100 at exponent 3. For 1 kHz the period is 1000 at exponent 4, which is
    // given in the shorter form 1 at exponent 5. A frequency of 0 has no period and is refused.
    const struct {
        uint64_t Frequency;
        int32_t Maximum;
        uint32_t Status;
        uint64_t Value;
        uint32_t Exponent;
    } cases[] = {
        {10'000'000, 4, KOP_SUCCESS, 100, 3},  // 100 ns
        {1000, 4, KOP_SUCCESS, 1, 5},          // 1 ms
        {3, 4, KOP_SUCCESS, 333'333'333'333'333'333ULL, 0},
        // The scaling stops before the base would overflow: still 1/3 s, in units of 10^-18 s.
        {3, 6, KOP_SUCCESS, 333'333'333'333'333'333ULL, 2},
        {0, 4, KOP_INVALID_PARAMETER, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Frequency);
        // Prefilled with 7, so the 0 expected for the refused frequency shows that the value is
        // cleared on failure.
        KOP_TIME_VALUE period{7, 7};
        EXPECT_EQ(KopFrequencyToPeriod(c.Frequency, c.Maximum, &period), c.Status);
        EXPECT_EQ(period.Value, c.Value);
        // After a failure only the value is defined by this test; the exponent is left open.
        if (c.Status == KOP_SUCCESS) {
            EXPECT_EQ(period.Exponent, c.Exponent);
        }
    }
    EXPECT_EQ(KopFrequencyToPeriod(1000, 4, nullptr), KOP_INVALID_PARAMETER);
}

TEST_F(DeviceLifeTest, AlignAndDivideTimeValues) {
    // The values are brought to the smaller exponent, which loses nothing: two steps from 3 to 1
    // multiply 5 by 1000 twice, and b stays as it is.
    KOP_TIME_VALUE a{5, 3}, b{7, 1};
    ASSERT_EQ(KopAlignTimeUnits(&a, &b), KOP_SUCCESS);
    EXPECT_EQ(a.Value, 5'000'000u);
    EXPECT_EQ(a.Exponent, 1u);
    EXPECT_EQ(b.Value, 7u);
    EXPECT_EQ(KopAlignTimeUnits(&a, nullptr), KOP_INVALID_PARAMETER);

    // The divisor comes first. The dividend 3 at exponent 2 becomes 3000 at exponent 1 before it
    // is divided by 8.
    KOP_TIME_DIVISION d = KopDivideTimeValues(8, 1, 3, 2);  // 3000 / 8
    EXPECT_EQ(d.Quotient, 375u);
    EXPECT_EQ(d.Remainder, 0u);
    // Here the dividend has the finer unit and is reduced to the divisor's: 7500 becomes 7 and the
    // 500 are dropped, so the remainder 1 is in the divisor's unit as well.
    d = KopDivideTimeValues(3, 3, 7500, 2);  // 7 / 3
    EXPECT_EQ(d.Quotient, 2u);
    EXPECT_EQ(d.Remainder, 1u);
    // A zero divisor does not trap: the quotient is 0 and the dividend comes back unscaled as the
    // remainder.
    d = KopDivideTimeValues(0, 3, 42, 2);
    EXPECT_EQ(d.Quotient, 0u);
    EXPECT_EQ(d.Remainder, 42u);
}

TEST_F(DeviceLifeTest, CalculateSdpDelay_AcceptsPeriodsNotShorterThanTheClock) {
    ASSERT_EQ(KopSetTimesyncClockPeriod(Handle, 8, 3), KOP_SUCCESS);  // 8 ns
    KopSetDebugPrintMask(KOP_DEBUG_DIAGNOSTIC);
    // 1 MHz: 1 us = 1000 ns; half of 125 clock periods.
    EXPECT_EQ(KopCalculateSdpDelay(Handle, 1'000'000, 4, 1), 0u);
    // 1000 ns divided by the 8 ns clock gives 125 periods, and half of that is rounded down to 62.
    EXPECT_EQ(Handle->SdpDelay, 62u);
    EXPECT_EQ(Handle->SdpEnabled, 1);
    // The accepted period is kept in its shortest form, 1 at exponent 4, which is one microsecond.
    EXPECT_EQ(Handle->SdpPeriod.Value, 1u);
    EXPECT_EQ(Handle->SdpPeriod.Exponent, 4u);
    // 200 MHz: 5 ns, shorter than the clock.
    EXPECT_EQ(KopCalculateSdpDelay(Handle, 200'000'000, 4, 1), 1u);
    // The refusal also wipes the 62 and the enabled mark of the accepted call before it, so a
    // failed request switches the output off instead of leaving the old setting active.
    EXPECT_EQ(Handle->SdpDelay, 0u);
    EXPECT_EQ(Handle->SdpEnabled, 0);
    // The delay is logged on both paths, with 0 for the refused period.
    EXPECT_EQ(LogLines(), (std::vector<std::string>{"Sdp Delay = 62", "Sdp Delay = 0"}));
}

}  // namespace

}  // namespace kopdevicelife_test
