// Queue and packet dispatchers on an adapter of the test family: queue numbers checked against
// the family's queue counts, the forms on the current queue, the confirmation time-out default,
// packet loading limits, the receive-queue flush, the control-structure and current-queue
// fall-backs, the control-queue receive argument pairs, the pool-count defaults and the
// transmit buffer pool.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "kop.h"
#include "kopdevice.h"
#include "kopgeneric.h"
#include "support/testfamily.h"
#include "support/testhost.h"

namespace kopqueue_test {

namespace {

constexpr uint32_t kModule = 2;
constexpr const char* kMachine =
    "function 0:3:0.0 vendor=0x7A4E device=0x0E57 model=test bar0=mem32:0xF0000000:0x10000 driver=tambg\n";

// What the family answers when it is reached, so that a pass-through is told apart from the
// dispatcher's own results.
constexpr uint32_t kFamilyStatus = 0xC86A7777;

// ---- the family side ----

struct Family {
    // Record adds one per call, and so does the wide stub of the control-structure test. The two
    // flush stubs, DropOneFrame and GetReceiveResourceCountOnQueue, leave it alone, so a flush is
    // measured by Receives instead.
    int Calls = 0;
    // Starts at all ones, so a check for queue 0 after a reset can pass only if a stub really
    // received 0.
    uint32_t Queue = 0xFFFFFFFF;
    uint32_t Timeout = 0;
    std::vector<const void*> Pointers;  // pointer arguments of the last call
    // Resetting with g = {} also puts this back to kFamilyStatus, so a test that wants another
    // answer has to set it after the reset.
    uint32_t Answer = kFamilyStatus;
    // Receive queue for the flush: frames pending, receives done, the receive that fails (1-based).
    uint32_t Pending = 0;
    int Receives = 0;
    // Zero means that no receive fails: DropOneFrame counts first and compares afterwards, so the
    // lowest number it can compare is 1.
    int FailingReceive = 0;
    // Zero models a queue that never gets shorter, and 3 with three pending frames models one that
    // empties after a single receive.
    uint32_t Drains = 1;         // frames that leave the queue per receive
    uint32_t MaxPacketSize = 0;  // stored by CalculateMaxPacketSize
};
// The function slots are plain function pointers, so the stubs cannot capture a fixture and have
// to share their state through this global. SetUp resets it, because it would otherwise carry over
// from one test to the next.
Family g;

// Common end of most stubs: it notes what reached the family and hands back g.Answer. Only the
// last call is kept, and an argument the stub leaves out is stored as 0 or as an empty list, so
// old values do not survive a call.
uint32_t Record(uint32_t queue, uint32_t timeout = 0, std::vector<const void*> pointers = {}) {
    ++g.Calls;
    g.Queue = queue;
    g.Timeout = timeout;
    g.Pointers = std::move(pointers);
    return g.Answer;
}

uint32_t TransmitDataOnQueue(KOP_ADAPTER_HANDLE, uint32_t q, uint8_t*, uint32_t, uint32_t*) { return Record(q); }
// The two plain numbers before the output pointer are the data length and then the time-out. Only
// the second is recorded, since the tests check the time-out that arrives here.
uint32_t TransmitConfirm(KOP_ADAPTER_HANDLE, uint32_t q, uint8_t*, uint32_t, uint32_t t, uint32_t*) {
    return Record(q, t);
}
uint32_t TransmitDescConfirm(KOP_ADAPTER_HANDLE, uint32_t q, uint8_t*, uint32_t, uint32_t t, uint32_t*, void*) {
    return Record(q, t);
}
uint32_t TransmitDescriptorOnQueue(KOP_ADAPTER_HANDLE, uint32_t q, void*) { return Record(q); }
uint32_t TransmitDataAndDescriptorOnQueue(KOP_ADAPTER_HANDLE, uint32_t q, uint8_t*, uint32_t, uint32_t*, void*) {
    return Record(q);
}
uint32_t ReceiveDataOnQueue(KOP_ADAPTER_HANDLE, uint32_t q, uint8_t*, uint32_t*, uint32_t*) { return Record(q); }
// Receives one pending frame of the flush.
uint32_t DropOneFrame(KOP_ADAPTER_HANDLE, uint32_t, uint8_t* buffer, uint32_t* size, uint32_t* result) {
    // Counting before the comparison below makes FailingReceive 1-based: with 2, the first receive
    // succeeds and the second returns kFamilyStatus.
    ++g.Receives;
    g.Pointers = {buffer, size, result};
    // A failing receive leaves Pending as it was, but it has already been counted and its pointers
    // stored.
    if (g.Receives == g.FailingReceive) return kFamilyStatus;
    // The smaller of the two values is taken off, so the unsigned count stops at 0 instead of
    // wrapping when Drains is larger than what is left.
    g.Pending -= std::min(g.Pending, g.Drains);
    return KOP_SUCCESS;
}
uint32_t ReceiveDataAndDescriptorOnQueue(KOP_ADAPTER_HANDLE, uint32_t q, uint8_t*, uint32_t*, uint32_t*, void*) {
    return Record(q);
}
uint32_t GetTransmitResourceCountOnQueue(KOP_ADAPTER_HANDLE, uint32_t q, uint32_t*) { return Record(q); }
// Gives the flush a live count: each call reads Pending again, so the flush can notice that the
// queue has emptied between receives. CountResourcesRecording is the variant for pass-through
// checks.
uint32_t GetReceiveResourceCountOnQueue(KOP_ADAPTER_HANDLE, uint32_t q, uint32_t* count) {
    *count = g.Pending;
    g.Queue = q;
    return KOP_SUCCESS;
}
// Leaves the output count untouched and answers g.Answer, so tests can tell that the family's
// status came back unchanged.
uint32_t CountResourcesRecording(KOP_ADAPTER_HANDLE, uint32_t q, uint32_t*) { return Record(q); }
// The two counts differ on purpose for the range checks: a dispatcher that asked for the wrong
// direction's count would accept or refuse the wrong queue.
uint32_t FourQueues(KOP_ADAPTER_HANDLE) { return 4; }
uint32_t TwoQueues(KOP_ADAPTER_HANDLE) { return 2; }

// A function of the table under test with the queue as its only varying argument.
using QueueCall = uint32_t (*)(KOP_ADAPTER_HANDLE handle, uint32_t queue);
using Filler = void (*)(KOP_ADAPTER_FUNCTIONS& f);

// Serves as data buffer and as descriptor in the table below. The recording stubs do not look at
// its contents.
uint8_t g_data[64];
uint32_t g_word;

// One row describes one operation. The members are plain function pointers, which the lambdas in
// kForms can become because they capture nothing.
struct QueueForm {
    const char* Name;
    // Selects the expected direction: the receive queue count and current receive queue when true,
    // the transmit ones when false.
    bool Receive;
    // Puts the stub into the one slot that both the queue-checked and the current-queue form of
    // the row go through.
    Filler Fill;
    QueueCall OnQueue;                        // the queue-checked form
    // A row without a current-queue form holds null here, and the current-queue test skips it.
    uint32_t (*Current)(KOP_ADAPTER_HANDLE);  // the current-queue form, or null
};

// The loops over this table pick up a new row on their own, and SetUp fills its slot in the stray
// record too. An operation fits only if it answers a bad handle or queue with
// KOP_ADAPTER_HANDLE_INVALID. The receive resource count and KopTransmitPackets answer
// KOP_INVALID_PARAMETER, so they have a test of their own.
const QueueForm kForms[] = {
    {"TransmitData", false, [](KOP_ADAPTER_FUNCTIONS& f) { f.TransmitDataOnQueue = TransmitDataOnQueue; },
     [](KOP_ADAPTER_HANDLE h, uint32_t q) { return KopTransmitDataOnQueue(h, q, g_data, 60, &g_word); },
     [](KOP_ADAPTER_HANDLE h) { return KopTransmitData(h, g_data, 60, &g_word); }},
    {"TransmitDataAndConfirm", false,
     [](KOP_ADAPTER_FUNCTIONS& f) { f.TransmitDataOnQueueAndConfirm = TransmitConfirm; },
     [](KOP_ADAPTER_HANDLE h, uint32_t q) { return KopTransmitDataOnQueueAndConfirm(h, q, g_data, 60, 9, &g_word); },
     [](KOP_ADAPTER_HANDLE h) { return KopTransmitDataAndConfirm(h, g_data, 60, 9, &g_word); }},
    {"TransmitDataAndDescAndConfirm", false,
     [](KOP_ADAPTER_FUNCTIONS& f) { f.TransmitDataAndDescOnQueueAndConfirm = TransmitDescConfirm; },
     [](KOP_ADAPTER_HANDLE h, uint32_t q) {
         // The 9 is a non-zero time-out, so the default of 500 does not come into play in the
         // queue checks.
         return KopTransmitDataAndDescOnQueueAndConfirm(h, q, g_data, 60, 9, &g_word, g_data);
     },
     nullptr},
    {"TransmitDescriptor", false,
     [](KOP_ADAPTER_FUNCTIONS& f) { f.TransmitDescriptorOnQueue = TransmitDescriptorOnQueue; },
     [](KOP_ADAPTER_HANDLE h, uint32_t q) { return KopTransmitDescriptorOnQueue(h, q, g_data); },
     [](KOP_ADAPTER_HANDLE h) { return KopTransmitDescriptor(h, g_data); }},
    {"TransmitDataAndDescriptor", false,
     [](KOP_ADAPTER_FUNCTIONS& f) { f.TransmitDataAndDescriptorOnQueue = TransmitDataAndDescriptorOnQueue; },
     [](KOP_ADAPTER_HANDLE h, uint32_t q) {
         return KopTransmitDataAndDescriptorOnQueue(h, q, g_data, 60, &g_word, g_data);
     },
     [](KOP_ADAPTER_HANDLE h) { return KopTransmitDataAndDescriptor(h, g_data, 60, &g_word, g_data); }},
    {"ReceiveData", true, [](KOP_ADAPTER_FUNCTIONS& f) { f.ReceiveDataOnQueue = ReceiveDataOnQueue; },
     [](KOP_ADAPTER_HANDLE h, uint32_t q) { return KopReceiveDataOnQueue(h, q, g_data, &g_word, &g_word); },
     [](KOP_ADAPTER_HANDLE h) { return KopReceiveData(h, g_data, &g_word, &g_word); }},
    {"ReceiveDataAndDescriptor", true,
     [](KOP_ADAPTER_FUNCTIONS& f) { f.ReceiveDataAndDescriptorOnQueue = ReceiveDataAndDescriptorOnQueue; },
     [](KOP_ADAPTER_HANDLE h, uint32_t q) {
         // The same word is passed as size and as result, which is harmless here because the stub
         // writes neither.
         return KopReceiveDataAndDescriptorOnQueue(h, q, g_data, &g_word, &g_word, g_data);
     },
     [](KOP_ADAPTER_HANDLE h) { return KopReceiveDataAndDescriptor(h, g_data, &g_word, &g_word, g_data); }},
    {"GetTransmitResourceCount", false,
     [](KOP_ADAPTER_FUNCTIONS& f) { f.GetTransmitResourceCountOnQueue = GetTransmitResourceCountOnQueue; },
     [](KOP_ADAPTER_HANDLE h, uint32_t q) { return KopGetTransmitResourceCountOnQueue(h, q, &g_word); },
     [](KOP_ADAPTER_HANDLE h) { return KopGetTransmitResourceCount(h, &g_word); }},
};

// Gives each test a freshly opened adapter whose slots it may overwrite, plus a record that looks
// complete but was never opened. Tests change slots through F() and go back to the opened state
// with ClearSlots.
class QueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        g = {};
        Host = std::make_unique<TestHost>(kMachine);
        // The host has to exist before the adapter is opened on it. If opening fails fatally,
        // SetUp returns here, so the next line does not read through a null handle.
        ASSERT_NO_FATAL_FAILURE(OpenTestFamilyAdapter(&Handle));
        // Copied before a test can change a slot, because ClearSlots restores the table from this
        // snapshot.
        Opened = Handle->Functions;
        // A record that is not in the handle table, with every slot of the table under test filled:
        // a dispatcher that reached its family through it would count a call.
        Stray = std::make_unique<KOP_ADAPTER_STRUCTURE>();
        for (const QueueForm& form : kForms) form.Fill(Stray->Functions);
    }
    // GoogleTest runs this even after SetUp failed, hence the null check. The adapter is released
    // and the OS layer closed while the host still exists, and the host goes last. Stray was never
    // opened, so it is simply freed with the fixture.
    void TearDown() override {
        if (Handle != nullptr) KopReleaseAdapter(Handle);
        KopExitOs();
        _KopResetDebugState();
        Host.reset();
    }
    // Returns the live table of the opened adapter, so an assignment takes effect on the next
    // dispatcher call. Handle must not be null.
    KOP_ADAPTER_FUNCTIONS& F() { return Handle->Functions; }
    // Back to the slots the family filled at open (release among them).
    void ClearSlots() { Handle->Functions = Opened; }

    std::unique_ptr<TestHost> Host;
    // Being a member, it is constructed before SetUp runs and therefore before the adapter is
    // opened.
    TestFamilyModule FamilyModule{kModule};
    KOP_ADAPTER_HANDLE Handle = nullptr;
    KOP_ADAPTER_FUNCTIONS Opened{};
    std::unique_ptr<KOP_ADAPTER_STRUCTURE> Stray;
};

// ---- queue-checked forms ----

TEST_F(QueueTest, OnQueueForms_QueueBelowItsDirectionsCount_ReachesFamily_ElseHandleInvalidStatus) {
    for (const QueueForm& form : kForms) {
        SCOPED_TRACE(form.Name);
        // Drops the queue-count slots and the stub that the previous row left behind. Without this
        // the first checks of the next row would run with four and two queues.
        ClearSlots();
        EXPECT_EQ(form.OnQueue(Handle, 0), KOP_NOT_IMPLEMENTED);
        form.Fill(F());
        // Without queue counts only queue 0 exists.
        g = {};
        EXPECT_EQ(form.OnQueue(Handle, 0), kFamilyStatus);
        EXPECT_EQ(g.Queue, 0u);
        EXPECT_EQ(form.OnQueue(Handle, 1), KOP_ADAPTER_HANDLE_INVALID);
        // Still one call: queue 1 was turned away by the dispatcher and did not reach the stub.
        EXPECT_EQ(g.Calls, 1);
        // Four transmit queues, two receive queues.
        F().GetTxQueueCount = FourQueues;
        F().GetRxQueueCount = TwoQueues;
        // For a transmit row queue 3 passes and queue 4 is refused, for a receive row queue 1
        // passes and queue 2 is refused. Had a receive form used the transmit count, queue 2 would
        // have got through.
        const uint32_t count = form.Receive ? 2 : 4;
        EXPECT_EQ(form.OnQueue(Handle, count - 1), kFamilyStatus);
        EXPECT_EQ(g.Queue, count - 1);
        EXPECT_EQ(form.OnQueue(Handle, count), KOP_ADAPTER_HANDLE_INVALID);
        EXPECT_EQ(g.Calls, 2);
        EXPECT_EQ(form.OnQueue(nullptr, 0), KOP_ADAPTER_HANDLE_INVALID);
        // This handle is not null and all the slots under test are filled, so the refusal has to
        // come from the handle check itself.
        EXPECT_EQ(form.OnQueue(Stray.get(), 0), KOP_ADAPTER_HANDLE_INVALID);
        EXPECT_EQ(g.Calls, 2);
    }
}

// These two dispatchers fold bad handle, null output and bad queue into the one status
// KOP_INVALID_PARAMETER, unlike the rows of kForms, which answer a bad handle or queue with
// KOP_ADAPTER_HANDLE_INVALID.
TEST_F(QueueTest, ReceiveResourceCountAndTransmitPackets_BadHandleNullOutputOrQueueOutOfRange_Give1) {
    F().GetReceiveResourceCountOnQueue = CountResourcesRecording;
    F().TransmitPackets = [](KOP_ADAPTER_HANDLE, uint32_t q, uint8_t*, uint32_t, uint32_t, uint32_t*) {
        return Record(q);
    };
    uint32_t out = 0;
    EXPECT_EQ(KopGetReceiveResourceCountOnQueue(Handle, 0, &out), kFamilyStatus);
    EXPECT_EQ(KopTransmitPackets(Handle, 0, g_data, 60, 60, &out), kFamilyStatus);
    EXPECT_EQ(g.Calls, 2);
    // No queue-count slot is set in this test, so queue 1 is already out of range.
    EXPECT_EQ(KopGetReceiveResourceCountOnQueue(Handle, 1, &out), KOP_INVALID_PARAMETER);
    EXPECT_EQ(KopGetReceiveResourceCountOnQueue(Handle, 0, nullptr), KOP_INVALID_PARAMETER);
    EXPECT_EQ(KopGetReceiveResourceCountOnQueue(nullptr, 0, &out), KOP_INVALID_PARAMETER);
    EXPECT_EQ(KopTransmitPackets(Handle, 1, g_data, 60, 60, &out), KOP_INVALID_PARAMETER);
    EXPECT_EQ(KopTransmitPackets(Handle, 0, g_data, 60, 60, nullptr), KOP_INVALID_PARAMETER);
    EXPECT_EQ(KopTransmitPackets(nullptr, 0, g_data, 60, 60, &out), KOP_INVALID_PARAMETER);
    // The count has not moved since the two good calls, so none of the six refused calls got as
    // far as the family.
    EXPECT_EQ(g.Calls, 2);
    ClearSlots();
    // The same arguments passed at the start of the test, so the empty slot alone causes this
    // status.
    EXPECT_EQ(KopGetReceiveResourceCountOnQueue(Handle, 0, &out), KOP_NOT_IMPLEMENTED);
    EXPECT_EQ(KopTransmitPackets(Handle, 0, g_data, 60, 60, &out), KOP_NOT_IMPLEMENTED);
}

TEST_F(QueueTest, ConfirmingTransmits_TimeoutZeroBecomes500_OthersPassUnchanged) {
    F().TransmitDataOnQueueAndConfirm = TransmitConfirm;
    F().TransmitDataAndDescOnQueueAndConfirm = TransmitDescConfirm;
    struct Case {
        uint32_t Given;
        uint32_t Passed;
    };
    // Zero arrives as 500, while 1 arrives as 1. The small value shows that 500 replaces zero only
    // and is not a lower limit.
    for (const Case c : {Case{0, 500}, Case{1, 1}, Case{1000, 1000}}) {
        SCOPED_TRACE(c.Given);
        EXPECT_EQ(KopTransmitDataAndConfirm(Handle, g_data, 60, c.Given, &g_word), kFamilyStatus);
        EXPECT_EQ(g.Timeout, c.Passed);
        // Overwrites the recorded time-out between calls, so that the next check cannot be
        // satisfied by the value the previous form left.
        g.Timeout = 0xFFFF;
        EXPECT_EQ(KopTransmitDataOnQueueAndConfirm(Handle, 0, g_data, 60, c.Given, &g_word), kFamilyStatus);
        EXPECT_EQ(g.Timeout, c.Passed);
        g.Timeout = 0xFFFF;
        EXPECT_EQ(KopTransmitDataAndDescOnQueueAndConfirm(Handle, 0, g_data, 60, c.Given, &g_word, g_data),
                  kFamilyStatus);
        EXPECT_EQ(g.Timeout, c.Passed);
    }
}

// ---- current-queue forms ----

TEST_F(QueueTest, CurrentQueueForms_UseTheFamilysCurrentQueueOfTheirDirection_Or0) {
    for (const QueueForm& form : kForms) {
        if (form.Current == nullptr) continue;
        SCOPED_TRACE(form.Name);
        ClearSlots();
        EXPECT_EQ(form.Current(Handle), KOP_NOT_IMPLEMENTED);
        form.Fill(F());
        g = {};
        EXPECT_EQ(form.Current(Handle), kFamilyStatus);
        // The reset above set Queue to all ones, so the 0 was really passed. It is what the
        // dispatcher uses when the family has no current-queue function.
        EXPECT_EQ(g.Queue, 0u);
        // The current queue is taken as the family gives it, without a range check.
        F().GetCurrentTxQueue = [](KOP_ADAPTER_HANDLE) { return 6u; };
        // Different numbers per direction show which function was asked. Both lie beyond queue 0,
        // the only one the queue-checked forms would accept here.
        F().GetCurrentRxQueue = [](KOP_ADAPTER_HANDLE) { return 5u; };
        EXPECT_EQ(form.Current(Handle), kFamilyStatus);
        EXPECT_EQ(g.Queue, form.Receive ? 5u : 6u);
        EXPECT_EQ(form.Current(nullptr), KOP_ADAPTER_HANDLE_INVALID);
        EXPECT_EQ(form.Current(Stray.get()), KOP_ADAPTER_HANDLE_INVALID);
        // The two calls with a valid handle are counted. Neither the null handle nor the stray
        // record added one.
        EXPECT_EQ(g.Calls, 2);
    }
}

// Takes the current receive queue like the other forms, but reports a null handle as
// KOP_INVALID_PARAMETER, so it cannot be a row of kForms.
TEST_F(QueueTest, GetReceiveResourceCount_CurrentReceiveQueue_BadHandleOrNullOutputGive1) {
    uint32_t count = 0;
    EXPECT_EQ(KopGetReceiveResourceCount(Handle, &count), KOP_NOT_IMPLEMENTED);
    F().GetReceiveResourceCountOnQueue = CountResourcesRecording;
    F().GetCurrentRxQueue = [](KOP_ADAPTER_HANDLE) { return 3u; };
    EXPECT_EQ(KopGetReceiveResourceCount(Handle, &count), kFamilyStatus);
    EXPECT_EQ(g.Queue, 3u);
    EXPECT_EQ(KopGetReceiveResourceCount(Handle, nullptr), KOP_INVALID_PARAMETER);
    EXPECT_EQ(KopGetReceiveResourceCount(nullptr, &count), KOP_INVALID_PARAMETER);
    EXPECT_EQ(g.Calls, 1);
}

// ---- packet loading and the maximum packet size ----

TEST_F(QueueTest, LoadPackets_BufferMustHoldWholePacketsNoLargerThanTheMaximum) {
    // Puts the case's limit into the handle, the way a family would. KopLoadPackets therefore has
    // to have the maximum calculated before it compares, or it would judge the packet size by an
    // older value.
    F().CalculateMaxPacketSize = [](KOP_ADAPTER_HANDLE h) {
        h->MaxPacketSize = g.MaxPacketSize;
        return KOP_SUCCESS;
    };
    F().LoadPackets = [](KOP_ADAPTER_HANDLE, uint32_t q, uint8_t*, uint32_t, uint32_t, uint32_t*) { return Record(q); };
    static uint8_t buffer[1024];
    uint32_t loaded = 0;
    struct Case {
        uint32_t Queue;
        uint8_t* Buffer;
        uint32_t BufferSize;
        uint32_t PacketSize;
        uint32_t* Out;
        // What the family reports as the largest packet for this case. A packet of exactly this
        // size is still accepted.
        uint32_t Maximum;
        uint32_t Expected;
    };
    // 900 bytes hold three packets of 300 and pass even at a maximum of 300, while 299 refuses
    // them. 1000 bytes leave 100 over, and 200 bytes do not hold even one packet. Packet size 0 is
    // refused with a filled and with an empty buffer.
    const Case cases[] = {
        {0, buffer, 900, 300, &loaded, 300, kFamilyStatus},
        {0, buffer, 300, 300, &loaded, 1514, kFamilyStatus},
        {0, buffer, 1000, 300, &loaded, 1514, KOP_INVALID_PARAMETER},  // not a whole multiple
        {0, buffer, 900, 300, &loaded, 299, KOP_INVALID_PARAMETER},    // above the maximum
        {0, buffer, 900, 0, &loaded, 1514, KOP_INVALID_PARAMETER},
        {0, buffer, 0, 0, &loaded, 1514, KOP_INVALID_PARAMETER},
        {0, buffer, 200, 300, &loaded, 1514, KOP_INVALID_PARAMETER},
        {0, nullptr, 900, 300, &loaded, 1514, KOP_INVALID_PARAMETER},
        {0, buffer, 900, 300, nullptr, 1514, KOP_INVALID_PARAMETER},
        {1, buffer, 900, 300, &loaded, 1514, KOP_INVALID_PARAMETER},  // one transmit queue
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.BufferSize << "/" << c.PacketSize << " max " << c.Maximum);
        // Reset for each case, because the check below expects exactly one call for an accepted
        // load and none for a refused one.
        g.Calls = 0;
        g.MaxPacketSize = c.Maximum;
        EXPECT_EQ(KopLoadPackets(Handle, c.Queue, c.Buffer, c.BufferSize, c.PacketSize, c.Out), c.Expected);
        EXPECT_EQ(g.Calls, c.Expected == kFamilyStatus ? 1 : 0);
    }
    EXPECT_EQ(KopLoadPackets(nullptr, 0, buffer, 900, 300, &loaded), KOP_INVALID_PARAMETER);
    F().LoadPackets = nullptr;
    // The limit of the last case, 1514, still applies, so these arguments are valid and only the
    // missing slot is left to report.
    EXPECT_EQ(KopLoadPackets(Handle, 0, buffer, 900, 300, &loaded), KOP_NOT_IMPLEMENTED);
}

TEST_F(QueueTest, CalculateMaxPacketSize_HandlesValueAfterTheFamilyUpdatedIt_FamilyStatusIgnored) {
    uint32_t size = 0;
    // The slot is still empty at this point, so the value already in the handle is returned as it
    // is.
    Handle->MaxPacketSize = 1518;
    EXPECT_EQ(KopCalculateMaxPacketSize(Handle, &size), KOP_SUCCESS);
    EXPECT_EQ(size, 1518u);
    F().CalculateMaxPacketSize = [](KOP_ADAPTER_HANDLE h) {
        // The stub stores a new value and then reports a failure. The dispatcher still succeeds
        // and returns 9018, so callers cannot learn from its status that the family failed.
        h->MaxPacketSize = 9018;
        return kFamilyStatus;
    };
    EXPECT_EQ(KopCalculateMaxPacketSize(Handle, &size), KOP_SUCCESS);
    EXPECT_EQ(size, 9018u);
    // A null output gives the handle status here, not KOP_INVALID_PARAMETER as in most of the
    // other dispatchers.
    EXPECT_EQ(KopCalculateMaxPacketSize(Handle, nullptr), KOP_ADAPTER_HANDLE_INVALID);
    EXPECT_EQ(KopCalculateMaxPacketSize(nullptr, &size), KOP_ADAPTER_HANDLE_INVALID);
}

// ---- receive-queue flush ----

TEST_F(QueueTest, FlushReceiveQueue_ReceivesWhatWasPendingIntoNoBuffer_StopsOnEmptyOrFailure) {
    struct Case {
        const char* Name;
        uint32_t Pending;
        uint32_t Drains;
        int FailingReceive;
        uint32_t Expected;
        int Receives;
    };
    // The count read at the start limits the work. With three pending and one drained per receive
    // it takes three receives, and with all three drained at once the next count is 0 and it stops
    // after one. If nothing drains, it still ends after three, with success.
    const Case cases[] = {
        {"empty", 0, 1, 0, KOP_SUCCESS, 0},
        {"three pending", 3, 1, 0, KOP_SUCCESS, 3},
        {"empties early", 3, 3, 0, KOP_SUCCESS, 1},
        {"second receive fails", 3, 1, 2, kFamilyStatus, 2},
        {"never drains: at most the first count", 3, 0, 0, KOP_SUCCESS, 3},
    };
    F().GetReceiveResourceCountOnQueue = GetReceiveResourceCountOnQueue;
    F().ReceiveDataOnQueue = DropOneFrame;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // The reset also sets Drains back to 1, so the case's values have to be assigned after it.
        g = {};
        g.Pending = c.Pending;
        g.Drains = c.Drains;
        g.FailingReceive = c.FailingReceive;
        EXPECT_EQ(KopFlushReceiveQueue(Handle, 0), c.Expected);
        EXPECT_EQ(g.Receives, c.Receives);
        // The empty case makes no receive, so there are no recorded pointers to compare.
        if (g.Receives > 0) {
            EXPECT_EQ(g.Pointers, (std::vector<const void*>{nullptr, nullptr, nullptr}));
        }
    }
    EXPECT_EQ(KopFlushReceiveQueue(Handle, 1), KOP_INVALID_PARAMETER);
    EXPECT_EQ(KopFlushReceiveQueue(nullptr, 0), KOP_INVALID_PARAMETER);
    g = {};
    // Two frames are pending, so the flush has to receive and runs into the empty receive slot.
    g.Pending = 2;
    F().ReceiveDataOnQueue = nullptr;
    EXPECT_EQ(KopFlushReceiveQueue(Handle, 0), KOP_NOT_IMPLEMENTED);
    F().GetReceiveResourceCountOnQueue = nullptr;
    EXPECT_EQ(KopFlushReceiveQueue(Handle, 0), KOP_NOT_IMPLEMENTED);
}

// ---- control structures ----

TEST_F(QueueTest, ControlStructureForQueue_Queue0NotImplementedFallsBackToTheAdapterWideRecord) {
    using Get = uint32_t (*)(KOP_ADAPTER_HANDLE, uint32_t, void*);
    // The pointers to members let one loop body fill the receive slots in one round and the
    // transmit slots in the next.
    struct Direction {
        const char* Name;
        Get ForQueue;
        uint32_t (*KOP_ADAPTER_FUNCTIONS::*PerQueueSlot)(KOP_ADAPTER_HANDLE, uint32_t, void*);
        uint32_t (*KOP_ADAPTER_FUNCTIONS::*WideSlot)(KOP_ADAPTER_HANDLE, void*);
    };
    const Direction directions[] = {
        {"rx", KopGetRxControlStructureForQueue, &KOP_ADAPTER_FUNCTIONS::GetRxControlStructureForQueue,
         &KOP_ADAPTER_FUNCTIONS::GetRxControlStructure},
        {"tx", KopGetTxControlStructureForQueue, &KOP_ADAPTER_FUNCTIONS::GetTxControlStructureForQueue,
         &KOP_ADAPTER_FUNCTIONS::GetTxControlStructure},
    };
    // Differs from kFamilyStatus, so the returned status tells whether the adapter-wide or the
    // per-queue function answered.
    constexpr uint32_t kWideStatus = 0xC86A7778;
    // Answers a fixed status instead of g.Answer, so the test can change the per-queue answer
    // without changing this one.
    auto wide = [](KOP_ADAPTER_HANDLE, void*) {
        ++g.Calls;
        return kWideStatus;
    };
    auto per_queue = [](KOP_ADAPTER_HANDLE, uint32_t q, void*) { return Record(q); };
    uint8_t record[32];
    for (const Direction& d : directions) {
        SCOPED_TRACE(d.Name);
        ClearSlots();
        EXPECT_EQ(d.ForQueue(Handle, 0, record), KOP_NOT_IMPLEMENTED);  // neither slot
        F().*d.WideSlot = wide;
        EXPECT_EQ(d.ForQueue(Handle, 0, record), kWideStatus);
        // The adapter-wide record stands in for queue 0 only. Any other queue keeps the status of
        // the missing per-queue function.
        EXPECT_EQ(d.ForQueue(Handle, 1, record), KOP_NOT_IMPLEMENTED);
        F().*d.PerQueueSlot = per_queue;
        g = {};
        EXPECT_EQ(d.ForQueue(Handle, 1, record), kFamilyStatus);
        // A per-queue function that is present but answers KOP_NOT_IMPLEMENTED has to be treated
        // like an empty slot, with the same fall-back for queue 0 and none for queue 1.
        g.Answer = KOP_NOT_IMPLEMENTED;
        EXPECT_EQ(d.ForQueue(Handle, 0, record), kWideStatus);
        EXPECT_EQ(d.ForQueue(Handle, 1, record), KOP_NOT_IMPLEMENTED);
        g.Answer = kFamilyStatus;
        EXPECT_EQ(d.ForQueue(Handle, 0, record), kFamilyStatus);  // another answer stands
        EXPECT_EQ(d.ForQueue(Handle, 0, nullptr), KOP_INVALID_PARAMETER);
        // Handle and output are both null, and the handle status wins, so the handle is checked
        // first.
        EXPECT_EQ(d.ForQueue(nullptr, 0, nullptr), KOP_ADAPTER_HANDLE_INVALID);
    }
}

// ---- current queue ----

TEST_F(QueueTest, SetCurrentQueue_Queue0AlwaysSucceedsWhereTheFamilyCannot) {
    using Set = uint32_t (*)(KOP_ADAPTER_HANDLE, uint32_t);
    struct Direction {
        const char* Name;
        Set Dispatcher;
        uint32_t (*KOP_ADAPTER_FUNCTIONS::*Slot)(KOP_ADAPTER_HANDLE, uint32_t);
    };
    const Direction directions[] = {
        {"tx", KopSetCurrentTxQueue, &KOP_ADAPTER_FUNCTIONS::SetCurrentTxQueue},
        {"rx", KopSetCurrentRxQueue, &KOP_ADAPTER_FUNCTIONS::SetCurrentRxQueue},
    };
    for (const Direction& d : directions) {
        SCOPED_TRACE(d.Name);
        ClearSlots();
        // Selecting queue 0 succeeds even with an empty slot, which matches the current-queue
        // forms using queue 0 when the family names none.
        EXPECT_EQ(d.Dispatcher(Handle, 0), KOP_SUCCESS);
        EXPECT_EQ(d.Dispatcher(Handle, 1), KOP_NOT_IMPLEMENTED);
        F().*d.Slot = [](KOP_ADAPTER_HANDLE, uint32_t q) { return Record(q); };
        g = {};
        g.Answer = KOP_NOT_IMPLEMENTED;
        EXPECT_EQ(d.Dispatcher(Handle, 0), KOP_SUCCESS);
        EXPECT_EQ(d.Dispatcher(Handle, 2), KOP_NOT_IMPLEMENTED);
        g.Answer = kFamilyStatus;
        // Only KOP_NOT_IMPLEMENTED is turned into success. Any other family status for queue 0 is
        // passed on.
        EXPECT_EQ(d.Dispatcher(Handle, 0), kFamilyStatus);
        // The family was asked for queues 0, 2 and 0 again. Queue 0 is therefore not answered
        // ahead of the call: the success is put in afterwards.
        EXPECT_EQ(g.Calls, 3);
        EXPECT_EQ(d.Dispatcher(nullptr, 0), KOP_ADAPTER_HANDLE_INVALID);
    }
}

// ---- control-queue receive ----

TEST_F(QueueTest, ReceiveQueueCommands_DescriptorRequired_DataBufferAndSizeTogether) {
    F().ReceiveAdminQCmd = [](KOP_ADAPTER_HANDLE, void* d, uint32_t, void* b, uint32_t, uint32_t* p) {
        return Record(0, 0, {d, b, p});
    };
    F().ReceiveControlQCmd = [](KOP_ADAPTER_HANDLE, uint32_t type, void* d, uint32_t, void* b, uint32_t, uint32_t* p) {
        // The queue type is stored in the Queue field, since this command carries no queue number.
        // The test compares only the pointers and the number of calls.
        return Record(type, 0, {d, b, p});
    };
    uint8_t descriptor[32];
    uint8_t data[64];
    uint32_t pending = 0;
    struct Case {
        void* Descriptor;
        uint32_t DescriptorSize;
        void* Data;
        uint32_t DataSize;
        uint32_t Expected;
    };
    // Data and size have to be both given or both absent: a buffer of size 0 and a size of 64
    // without a buffer are refused. The descriptor and its size are each required.
    const Case cases[] = {
        {descriptor, 32, data, 64, kFamilyStatus},        {descriptor, 32, nullptr, 0, kFamilyStatus},
        {descriptor, 32, data, 0, KOP_INVALID_PARAMETER}, {descriptor, 32, nullptr, 64, KOP_INVALID_PARAMETER},
        {nullptr, 32, data, 64, KOP_INVALID_PARAMETER},   {descriptor, 0, data, 64, KOP_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.DescriptorSize << "/" << c.DataSize << (c.Data ? " data" : " none"));
        g = {};
        EXPECT_EQ(KopReceiveAdminQCmd(Handle, c.Descriptor, c.DescriptorSize, c.Data, c.DataSize, &pending),
                  c.Expected);
        EXPECT_EQ(KopReceiveControlQCmd(Handle, 3, c.Descriptor, c.DescriptorSize, c.Data, c.DataSize, &pending),
                  c.Expected);
        // Both dispatchers run per case, so an accepted case counts two calls and a refused one
        // none.
        EXPECT_EQ(g.Calls, c.Expected == kFamilyStatus ? 2 : 0);
        if (g.Calls > 0) {
            EXPECT_EQ(g.Pointers, (std::vector<const void*>{c.Descriptor, c.Data, &pending}));
        }
    }
    EXPECT_EQ(KopReceiveAdminQCmd(nullptr, nullptr, 0, nullptr, 0, nullptr), KOP_ADAPTER_HANDLE_INVALID);
    EXPECT_EQ(KopReceiveControlQCmd(nullptr, 0, nullptr, 0, nullptr, 0, nullptr), KOP_ADAPTER_HANDLE_INVALID);
    ClearSlots();
    // A descriptor without a data buffer is a valid request, as the table above shows, so the
    // empty slot is the only thing to report.
    EXPECT_EQ(KopReceiveAdminQCmd(Handle, descriptor, 32, nullptr, 0, &pending), KOP_NOT_IMPLEMENTED);
    EXPECT_EQ(KopReceiveControlQCmd(Handle, 0, descriptor, 32, nullptr, 0, &pending), KOP_NOT_IMPLEMENTED);
}

// ---- pool counts ----

TEST_F(QueueTest, NoOfZonqPools_OutputsDefaultTo1_BadHandleOrEmptySlotGive0) {
    uint32_t pools = 0;
    uint32_t per_pool = 0;
    uint8_t mode = 0;
    // The outputs are filled and success is returned even for a null handle, so the status says
    // nothing about whether the handle was valid.
    EXPECT_EQ(KopGetNoOfZonqPoolsSupported(nullptr, &pools, &per_pool, &mode), KOP_SUCCESS);
    EXPECT_EQ(pools, 1u);
    EXPECT_EQ(per_pool, 1u);
    EXPECT_EQ(mode, 1);
    // Clears the ones left by the call before, so that the sum of 3 below can only come from this
    // call.
    pools = per_pool = mode = 0;
    EXPECT_EQ(KopGetNoOfZonqPoolsSupported(Handle, &pools, &per_pool, &mode), KOP_SUCCESS);
    EXPECT_EQ(pools + per_pool + mode, 3u);
    EXPECT_EQ(KopGetNoOfZonqPoolsSupported(Handle, nullptr, nullptr, nullptr), KOP_SUCCESS);
    // Writes only the first output. The other two have to keep the default 1, and the default must
    // not be written over the family's 8.
    F().GetNoOfZonqPoolsSupported = [](KOP_ADAPTER_HANDLE, uint32_t* p, uint32_t*, uint8_t*) {
        *p = 8;
        return kFamilyStatus;
    };
    EXPECT_EQ(KopGetNoOfZonqPoolsSupported(Handle, &pools, &per_pool, &mode), kFamilyStatus);
    EXPECT_EQ(pools, 8u);
    EXPECT_EQ(per_pool, 1u);
}

// ---- transmit buffer pool ----

TEST_F(QueueTest, TransmitBuffer_EntryBelowTheCountOnly_PoolOfAValidHandle) {
    EXPECT_EQ(KopGetTransmitBuffer(Handle, 0), nullptr);  // no pool yet
    // A pool of eight entries, as the pool allocation leaves it (without the DMA buffers).
    KOP_TRANSMIT_BUFFER entries[8]{};
    // The handle only borrows this array, which lives on the stack of the test.
    Handle->TransmitBuffers = entries;
    Handle->TransmitBufferCount = 8;
    EXPECT_EQ(KopGetTransmitBuffer(Handle, 0), &entries[0]);
    EXPECT_EQ(KopGetTransmitBuffer(Handle, 7), &entries[7]);
    // Indices run from 0 to 7 for a count of 8, so 8 is the first one that gives null.
    EXPECT_EQ(KopGetTransmitBuffer(Handle, 8), nullptr);
    EXPECT_EQ(KopGetTransmitBuffer(nullptr, 0), nullptr);
    // Returns the address of a pool pointer, not the pool itself, so one more dereference leads to
    // the entries.
    KOP_TRANSMIT_BUFFER** pool = KopGetTransmitBufferPool(Handle);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(*pool, entries);
    EXPECT_EQ(KopGetTransmitBufferPool(nullptr), nullptr);
    EXPECT_EQ(KopGetTransmitBufferPool(Stray.get()), nullptr);
    // Detached before TearDown releases the adapter, because the array belongs to this test and is
    // gone once the test returns.
    Handle->TransmitBuffers = nullptr;
    Handle->TransmitBufferCount = 0;
}

}  // namespace

}  // namespace kopqueue_test
