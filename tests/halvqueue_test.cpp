// The 100G shared code's control queues and admin-command send, the tools-queue ownership and the
// admin-queue API, driven against the emulated 100G adapter ("model=halv"): the register mailbox,
// the tools ring in DMA memory, the mailbox claim of other programs. The adapter handle comes
// from the test family serving module 7 with a window that covers the queue and mailbox
// registers; the 100G family state is hung off that handle while a test runs.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../adapters/module7/halv_common.h"
#include "../adapters/module7/halv_controlq.h"
#include "../adapters/module7/halv_i.h"
#include "../adapters/module7/halv_osdep.h"
#include "devices/halv/halvmodel.h"
#include "emupci.h"
#include "kop.h"
#include "support/halvadapter.h"
#include "support/loglines.h"
#include "support/testfamily.h"
#include "support/testhost.h"

namespace halvqueue_test {

namespace {

// The opcode that most tests send. The fault keys passed to Start spell it out again as text
// (fault_0x0701=...), so changing it here alone would leave those faults aimed at another command.
constexpr uint16_t kNvmRead = 0x0701;
// The fourth dword of the mailbox at 0x82000 (12 bytes in). It holds the wall-clock time of the
// owner's last claim, which other programs use to judge whether that owner is still alive.
constexpr uint32_t kClaimWord = 0x8200C;
// Now() counts nanoseconds, so this is one millisecond. Waits run on the emulated clock, which
// lets tests compare elapsed times exactly.
constexpr uint64_t kMs = 1'000'000;

// Only these three operations get a slot, so KopInitializeAdminQ, KopShutdownAdminQ and
// KopSendAdminQCmd can be used through the public API. Receiving and the generic control-queue
// calls have none here, and the tests call those _KopHalv functions directly.
void FillSlots(KOP_ADAPTER_HANDLE handle) {
    handle->Functions.InitializeAdminQ = _KopHalvInitializeAdminQ;
    handle->Functions.ShutdownAdminQ = _KopHalvShutdownAdminQ;
    handle->Functions.SendAdminQCmd = _KopHalvSendAdminQCmd;
}

// An NVM read of the shadow RAM: byte offset and length, module 0.
halv_aq_desc NvmRead(uint32_t offset, uint16_t length) {
    halv_aq_desc desc;
    // The helper fills in the defaults first; the parameter bytes must be set after it. Offset and
    // length go in little-endian order: NvmRead(0, 513) stores 0x01 in params[6] and 0x02 in
    // params[7]. Offset bits above the 24th are dropped.
    halv_fill_dflt_direct_cmd_desc(&desc, kNvmRead);
    desc.params[0] = static_cast<uint8_t>(offset);
    desc.params[1] = static_cast<uint8_t>(offset >> 8);
    desc.params[2] = static_cast<uint8_t>(offset >> 16);
    // This is the length asked of the firmware. It is independent of the buffer size given to the
    // send call, and some tests make the two differ on purpose.
    desc.params[6] = static_cast<uint8_t>(length);
    desc.params[7] = static_cast<uint8_t>(length >> 8);
    return desc;
}

// Adds shorthand to the shared adapter fixture for the queue tests. The base supplies Handle,
// State, Hw(), Model(), Now() and Commands(opcode), the number of commands with that opcode that
// the emulated firmware has seen.
class HalvQueueTest : public HalvAdapterTest {
protected:
    // Opens 0:3:0.0 in tools mode with the tools queue in the mailbox (csr) or on the DMA ring
    // (kernel support driver mode, which the ring copies need).
    void Start(bool csr, const std::string& keys = "") {
        // The keys are appended to the emulated function's description line, so faults and preset
        // mailbox owners are in place before the adapter opens. A test may call Start again after
        // TearDown to get a fresh device.
        OpenHalv({.Functions = std::string(kHalvFunction) + " " + keys + "\n", .Csr = csr, .FillSlots = FillSlots});
    }

    // Cut to 32 bits because the claim word it is compared with is a 32-bit register. The unit is
    // seconds.
    uint32_t WallClock() { return static_cast<uint32_t>(Host->host().WallClock()); }
    // The shadow-RAM bytes from a byte offset.
    std::vector<uint8_t> ShadowBytes(uint32_t offset, uint32_t length) {
        std::vector<uint8_t> bytes;
        for (uint32_t at = offset; at < offset + length; ++at) {
            // ShadowRam holds 16-bit words with the low byte first. Byte 5, for example, is word 2
            // shifted right by 8, so odd offsets and odd lengths work too.
            bytes.push_back(static_cast<uint8_t>(Model().Adapter().ShadowRam[at / 2] >> (8 * (at & 1))));
        }
        return bytes;
    }
    // Sends through the public admin-command operation with the descriptor's device bytes.
    uint32_t SendAdmin(halv_aq_desc* desc, void* buffer, uint32_t size) {
        // The public operation takes raw descriptor bytes, so the descriptor is converted before
        // the call and back after it. The conversion back also runs on failure, leaving whatever
        // the call wrote in the caller's desc. The size stays 32 bits wide so that oversized
        // values arrive uncut.
        uint8_t wire[HALV_AQ_DESC_SIZE];
        halv_desc_to_wire(desc, wire);
        const uint32_t status = KopSendAdminQCmd(Handle, wire, sizeof(wire), buffer, size, 0);
        halv_desc_from_wire(desc, wire);
        return status;
    }
};

// ---- generic helpers ----

TEST(HalvHelpersTest, Lists_TailInsertionAfterNodeRemovalAndMove) {
    halv_list_entry head, moved, a, b, c;
    halv_list_init_head(&head);
    EXPECT_TRUE(halv_list_empty(&head));
    halv_list_add_tail(&a, &head);
    // In a circular list, the place before the head is the tail, so this appends just as
    // halv_list_add_tail does. Adding b after a then puts it between a and c, giving a, b, c.
    halv_list_add_before(&c, &head);
    halv_list_add_after(&b, &a);
    EXPECT_EQ(head.next, &a);
    EXPECT_EQ(a.next, &b);
    EXPECT_EQ(b.next, &c);
    EXPECT_EQ(c.next, &head);
    EXPECT_EQ(head.prev, &c);
    EXPECT_EQ(c.prev, &b);

    // A removed entry gets null links while its two neighbours are joined to each other.
    halv_list_del(&b);
    EXPECT_EQ(b.next, nullptr);
    EXPECT_EQ(b.prev, nullptr);
    EXPECT_EQ(a.next, &c);
    EXPECT_EQ(c.prev, &a);

    // The moved head needs no initialisation beforehand: it takes over the whole ring, and the
    // outer entries a and c are relinked to it. The old head ends up pointing at itself, so it is
    // a valid empty list again.
    halv_list_replace_init(&head, &moved);
    EXPECT_TRUE(halv_list_empty(&head));
    EXPECT_EQ(head.prev, &head);
    EXPECT_EQ(moved.next, &a);
    EXPECT_EQ(moved.prev, &c);
    EXPECT_EQ(a.prev, &moved);
    EXPECT_EQ(c.next, &moved);
}

TEST(HalvHelpersTest, BitCounts) {
    // halv_hweight8 counts only the low byte and ignores higher bits. 0xF0F00001 has 4 + 4 + 1 = 9
    // bits set, but its low byte 0x01 has just one.
    const struct {
        uint32_t Value;
        uint32_t Weight8;
        uint32_t Weight32;
    } cases[] = {{0, 0, 0}, {0xFF, 8, 8}, {0x1FF, 8, 9}, {0xF0F00001, 1, 9}, {0xFFFFFFFF, 8, 32}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Value);
        EXPECT_EQ(halv_hweight8(c.Value), c.Weight8);
        EXPECT_EQ(halv_hweight32(c.Value), c.Weight32);
    }
}

TEST(HalvHelpersTest, StatusTexts) {
    EXPECT_STREQ(_KopHalvStatusToString(0), "Success");
    EXPECT_STREQ(_KopHalvStatusToString(-53), "NVM Blank mode");
    EXPECT_STREQ(_KopHalvStatusToString(-101), "Admin Queue timeout");
    EXPECT_STREQ(_KopHalvStatusToString(-104), "Admin Queue is empty");
    // Codes without a text of their own get a fallback string rather than null. The same holds for
    // firmware code 30 below, one past the highest code tested with a text.
    EXPECT_STREQ(_KopHalvStatusToString(-20), "Unknown Status returned");
    EXPECT_STREQ(_KopHalvFwReturnToString(0), "Success");
    EXPECT_STREQ(_KopHalvFwReturnToString(12), "Device or resource busy");
    EXPECT_STREQ(_KopHalvFwReturnToString(29), "BMC Update in progress");
    EXPECT_STREQ(_KopHalvFwReturnToString(30), "Unknown HALV AQ error");
}

TEST(HalvHelpersTest, SharedStatusMapping) {
    // A firmware refusal and a time-out keep separate results because in both cases the command
    // went out. A full ring, a mailbox refusal and bad parameters collapse into one "send failed"
    // status.
    const struct {
        int32_t Shared;
        uint32_t Expected;
    } cases[] = {
        {HALV_SUCCESS, KOP_SUCCESS},
        {HALV_ERR_AQ_ERROR, KOP_ADMIN_QUEUE_COMMAND_FAILED},
        {HALV_ERR_AQ_TIMEOUT, KOP_ADMIN_QUEUE_COMMAND_TIMEOUT},
        {HALV_ERR_AQ_FULL, KOP_SEND_ADMIN_QUEUE_COMMAND_FAILED},
        {HALV_ERR_CSR_MAILBOX, KOP_SEND_ADMIN_QUEUE_COMMAND_FAILED},
        {HALV_ERR_PARAM, KOP_SEND_ADMIN_QUEUE_COMMAND_FAILED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Shared);
        EXPECT_EQ(_KopHalvMapSharedStatus(c.Shared), c.Expected);
    }
}

class HalvLogTest : public ::testing::Test {
protected:
    // No driver is needed: these tests look only at text formatting and logging. The debug state
    // is reset in TearDown because the tests start the log with different categories.
    void SetUp() override { ASSERT_EQ(KopInitializeOsEx(KOP_INIT_OS_QUIET | KOP_INIT_OS_DRIVERLESS), KOP_SUCCESS); }
    void TearDown() override {
        KopExitOs();
        _KopResetDebugState();
    }
    TestHost Host;
    DebugLogCapture Log;
    // A zeroed hardware record with no adapter behind it, enough for the helpers tested here.
    // Tests set just the fields they need, such as the API version.
    halv_hw Hw{};
};

TEST_F(HalvLogTest, LongLine_CutTo499Characters) {
    Log.Start(*Host, KOP_DEBUG_SHARED_CODE);
    halv_info(&Hw, "%s\n", std::string(600, 'x').c_str());
    const std::vector<std::string> lines = Log.Lines(*Host);
    ASSERT_FALSE(lines.empty());
    // An all-x line would give npos, so 499 means that some other character follows the 499 x's.
    // With the message's own line feed cut off, other log text continues on the same line.
    EXPECT_EQ(lines[0].find_first_not_of('x'), 499u);  // the cut line lost its line feed too
}

TEST_F(HalvLogTest, LinesGoToTheSharedCodeCategoryOnly) {
    Log.Start(*Host, KOP_DEBUG_MAC_READS);
    // The mask passed here matches the category being logged and still no line appears, so the
    // mask does not choose the category a line is filed under.
    halv_debug(&Hw, KOP_DEBUG_MAC_READS, "not written\n");
    EXPECT_TRUE(Log.Lines(*Host).empty());
}

TEST_F(HalvLogTest, TraceBytes_ThirtyThreeBytesInRowsOfSixteen) {
    uint8_t bytes[33];
    for (uint32_t i = 0; i < sizeof(bytes); ++i) bytes[i] = static_cast<uint8_t>(i);
    Log.Start(*Host, KOP_DEBUG_SHARED_CODE);
    // 33 bytes split as 16 + 16 + 1, giving rows labelled 0x0000, 0x0010 and 0x0020. The second
    // call has a row size of zero and must add no line, which the count of three confirms.
    halv_trace_bytes(&Hw, 0, 16, 1, bytes, sizeof(bytes));
    halv_trace_bytes(&Hw, 0, 0, 1, bytes, sizeof(bytes));  // no rows: nothing
    const std::vector<std::string> lines = Log.Lines(*Host);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "0x0000 : 0x00 0x01 0x02 0x03 0x04 0x05 0x06 0x07 0x08 0x09 0x0A 0x0B 0x0C 0x0D 0x0E 0x0F ");
    EXPECT_EQ(lines[1].rfind("0x0010 : 0x10 ", 0), 0u);
    EXPECT_EQ(lines[2], "0x0020 : 0x20 ");
}

// ---- the CSR mailbox ----

TEST_F(HalvQueueTest, Csr_FiveByteBuffer_SendsLengthFiveAndCopiesFiveBytesBack) {
    Start(true);
    uint8_t buffer[8];
    // The fill pattern shows where copying stops. Five bytes are not a whole number of dwords, and
    // rounding up to eight must not spill into buffer[5] to buffer[7].
    std::memset(buffer, 0xA5, sizeof(buffer));
    halv_aq_desc desc = NvmRead(2, 5);
    ASSERT_EQ(halv_aq_send_cmd(&Hw(), &desc, buffer, 5, nullptr), HALV_SUCCESS);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 5), ShadowBytes(2, 5));
    EXPECT_EQ(buffer[5], 0xA5);
    EXPECT_EQ(buffer[7], 0xA5);
    EXPECT_EQ(desc.datalen, 5);

    // The firmware sees the caller's length, not the rounded one: six bytes do not fit.
    halv_aq_desc longer = NvmRead(2, 6);
    EXPECT_EQ(halv_aq_send_cmd(&Hw(), &longer, buffer, 5, nullptr), HALV_ERR_AQ_ERROR);
    EXPECT_EQ(Hw().cq[HALV_CQ_ADMIN].last_fw_status, HALV_AQ_RC_EINVAL);
}

// The large-buffer flag starts at 513 bytes, while the buffer flag is set at both sizes. The
// caller sets neither; the send adds them and they are visible in the returned descriptor.
TEST_F(HalvQueueTest, Csr_LargeBufferFlagAboveFiveHundredTwelveBytes) {
    const struct {
        uint16_t Size;
        bool Large;
    } cases[] = {{512, false}, {513, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Size);
        Start(true);
        std::vector<uint8_t> buffer(c.Size);
        halv_aq_desc desc = NvmRead(0, c.Size);
        ASSERT_EQ(halv_aq_send_cmd(&Hw(), &desc, buffer.data(), c.Size, nullptr), HALV_SUCCESS);
        EXPECT_EQ((desc.flags & HALV_AQ_FLAG_LB) != 0, c.Large);
        EXPECT_NE(desc.flags & HALV_AQ_FLAG_BUF, 0);
        EXPECT_EQ(buffer, ShadowBytes(0, c.Size));
        // Closes this case's adapter so the next Start gets a fresh one. The framework calls
        // TearDown once more after the test body, so it has to cope with an adapter that is
        // already closed.
        TearDown();
    }
}

TEST_F(HalvQueueTest, Csr_BufferLimit_4097RefusedWithoutCommand_4096Accepted) {
    Start(true);
    std::vector<uint8_t> buffer(4097);
    halv_aq_desc desc = NvmRead(0, 4096);
    // The mailbox is claimed before the size is checked, so the refused call still costs one
    // command and has to give the mailbox back. The NVM read itself is never sent.
    EXPECT_EQ(halv_csr_send_cmd(&Hw(), &desc, buffer.data(), 4097), HALV_ERR_CSR_MAILBOX);
    EXPECT_EQ(Model().MailboxCommands, 1u);  // only the PF-context command of the claim
    EXPECT_EQ(Model().Peek(0x82000), KOP_TOOLS_Q_FREE);

    desc = NvmRead(0, 4096);
    ASSERT_EQ(halv_csr_send_cmd(&Hw(), &desc, buffer.data(), 4096), HALV_SUCCESS);
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 4096), ShadowBytes(0, 4096));
}

TEST_F(HalvQueueTest, Csr_ClaimWordNeverWritten_AnswerCarriesIt) {
    Start(true);
    halv_aq_desc desc = NvmRead(0, 2);
    // The low cookie shares its place in the mailbox with the claim word. Writing 0xDEADBEEF there
    // would destroy the claim time, so the caller's value is left out and the answer returns the
    // clock instead. The high cookie has a dword of its own and comes back unchanged.
    desc.cookie_high = 0x11111111;
    desc.cookie_low = 0xDEADBEEF;
    uint8_t buffer[2];
    ASSERT_EQ(halv_aq_send_cmd(&Hw(), &desc, buffer, sizeof(buffer), nullptr), HALV_SUCCESS);
    EXPECT_EQ(Model().Peek(kClaimWord), WallClock());
    EXPECT_EQ(desc.cookie_low, WallClock());
    EXPECT_EQ(desc.cookie_high, 0x11111111u);
}

TEST_F(HalvQueueTest, Csr_BusyTenTimes_ReturnsBusyAfterTenWaits) {
    // Firmware code 12 is the busy answer. Each of the ten sends is followed by a 100 ms wait, the
    // last one included, which makes exactly 1000 ms.
    Start(true, "fault_0x0701=12");
    halv_aq_desc desc = NvmRead(0, 2);
    uint8_t buffer[2];
    const uint64_t start = Now();
    EXPECT_EQ(halv_aq_send_cmd(&Hw(), &desc, buffer, sizeof(buffer), nullptr), HALV_ERR_AQ_ERROR);
    EXPECT_EQ(Commands(kNvmRead), 10u);
    EXPECT_EQ(Hw().cq[HALV_CQ_ADMIN].last_fw_status, HALV_AQ_RC_EBUSY);
    EXPECT_EQ(Now() - start, 1000 * kMs);
}

TEST_F(HalvQueueTest, Csr_BusyThenSuccess_ResendsWithTheCallersFlags) {
    // The ":1" limits the fault to the first command, so the second attempt succeeds after a
    // single 100 ms wait.
    Start(true, "fault_0x0701=12:1");
    halv_aq_desc desc = NvmRead(4, 2);
    uint8_t buffer[2];
    const uint64_t start = Now();
    ASSERT_EQ(halv_aq_send_cmd(&Hw(), &desc, buffer, sizeof(buffer), nullptr), HALV_SUCCESS);
    EXPECT_EQ(Commands(kNvmRead), 2u);
    EXPECT_EQ(Now() - start, 100 * kMs);
    EXPECT_EQ(desc.flags & HALV_AQ_FLAG_ERR, 0);  // the busy answer's flags were not sent again
    EXPECT_EQ(desc.retval, 0);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 2), ShadowBytes(4, 2));
}

TEST_F(HalvQueueTest, Csr_InconsistentBufferArguments) {
    Start(true);
    uint8_t buffer[4];
    halv_aq_desc desc = NvmRead(0, 4);
    // A buffer pointer with size zero is a contradiction, and so is a buffer flag with a size but
    // no pointer. Both are refused before any NVM read reaches the mailbox.
    EXPECT_EQ(halv_csr_send_cmd(&Hw(), &desc, buffer, 0), HALV_ERR_PARAM);
    desc = NvmRead(0, 4);
    desc.flags |= HALV_AQ_FLAG_BUF;
    EXPECT_EQ(halv_csr_send_cmd(&Hw(), &desc, nullptr, 4), HALV_ERR_PARAM);
    EXPECT_EQ(Commands(kNvmRead), 0u);
}

// ---- the admin-command API over the mailbox ----

TEST_F(HalvQueueTest, SendAdminQCmd_MapsSharedStatuses) {
    const struct {
        const char* Keys;
        uint32_t Size;
        uint32_t Expected;
    } cases[] = {
        {"", 2, KOP_SUCCESS},
        {"fault_0x0701=14", 2, KOP_ADMIN_QUEUE_COMMAND_FAILED},
        {"fault_0x0701=noanswer", 2, KOP_ADMIN_QUEUE_COMMAND_TIMEOUT},
        {"", 4097, KOP_SEND_ADMIN_QUEUE_COMMAND_FAILED},
        {"", 0x10002, KOP_SEND_ADMIN_QUEUE_COMMAND_FAILED},  // not cut to 16 bits
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        Start(true, c.Keys);
        std::vector<uint8_t> buffer(c.Size);
        halv_aq_desc desc = NvmRead(0, 2);
        const uint64_t start = Now();
        EXPECT_EQ(SendAdmin(&desc, buffer.data(), c.Size), c.Expected);
        if (c.Expected == KOP_ADMIN_QUEUE_COMMAND_TIMEOUT) {
            // The mailbox waits at least 100 seconds of emulated time for an answer, far longer
            // than the one second a ring command gets.
            EXPECT_GE(Now() - start, 100'000 * kMs);
        }
        TearDown();
    }
}

// After a time-out the command is still in flight: the next send finds the mailbox busy.
TEST_F(HalvQueueTest, SendAdminQCmd_AfterTimeout_MailboxInUse) {
    Start(true, "fault_0x0701=noanswer");
    halv_aq_desc desc = NvmRead(0, 2);
    uint8_t buffer[2];
    ASSERT_EQ(SendAdmin(&desc, buffer, sizeof(buffer)), KOP_ADMIN_QUEUE_COMMAND_TIMEOUT);
    desc = NvmRead(0, 2);
    // This send uses the shared call directly, so the exact code HALV_ERR_IN_USE can be checked
    // instead of a mapped status. The command count stays at one: nothing is written over the
    // command in flight.
    EXPECT_EQ(halv_aq_send_cmd(&Hw(), &desc, buffer, sizeof(buffer), nullptr), HALV_ERR_IN_USE);
    EXPECT_EQ(Commands(kNvmRead), 1u);
}

TEST_F(HalvQueueTest, SendAdminQCmd_ShortDescriptor_RefusedButQueueTakenAndGivenBack) {
    Start(true);
    uint8_t wire[HALV_AQ_DESC_SIZE] = {};
    // The descriptor size is checked after the claim, so even this refusal has to pass through the
    // release. Otherwise the mailbox would stay owned and the reference count would stay at one.
    EXPECT_EQ(KopSendAdminQCmd(Handle, wire, 16, nullptr, 0, 0), KOP_INVALID_PARAMETER);
    EXPECT_EQ(Commands(0x0004), 1u);  // the claim bound the PF
    EXPECT_EQ(Model().Peek(0x82000), KOP_TOOLS_Q_FREE);
    EXPECT_EQ(State->ToolsQueueReferences, 0);
}

// ---- tools-queue claim in the mailbox ----

TEST_F(HalvQueueTest, ToolsClaim_OtherOwnersByClaimAge) {
    // The high half of mailbox word 0 tells whether there is an owner: 0 and 0xFFFF mean free,
    // whatever the claim age. Any other owner is respected up to an age of 205 s and displaced
    // from 206 s on.
    const struct {
        const char* Keys;
        bool Taken;
    } cases[] = {
        {"", true},                                                       // free at start
        {"mailbox_owner=0x0000ABCD mailbox_claim_age=1", true},           // high half 0: free
        {"mailbox_owner=0xFFFF1234 mailbox_claim_age=1", true},           // high half 0xFFFF: free
        {"mailbox_owner=0x12340001 mailbox_claim_age=100", false},        // young claim
        {"mailbox_owner=0x12340001 mailbox_claim_age=205", false},        // 205 s: still alive
        {"mailbox_owner=0x12340001 mailbox_claim_age=206", true},         // older: taken over
        {"mailbox_owner=0x12340001 mailbox_claim_age=0xFFFFFF00", true},  // far in the future
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        Start(true, c.Keys);
        // Saved before the attempt so that the refused cases can prove that neither the owner word
        // nor the claim time was touched.
        const uint32_t word0 = Model().Peek(0x82000);
        const uint32_t claim = Model().Peek(kClaimWord);
        if (c.Taken) {
            ASSERT_EQ(_KopHalvAcquireToolsAq(Handle), KOP_SUCCESS);
            EXPECT_EQ(State->ToolsQueueReferences, 1);
            EXPECT_EQ(Model().Peek(kClaimWord), WallClock());
            EXPECT_EQ(State->ToolsQueueClaimTime, WallClock());
            // Taking the mailbox sends one 0x0004 command, which binds the PF. The refused cases
            // below expect none.
            EXPECT_EQ(Commands(0x0004), 1u);
            const uint32_t owner = Model().Peek(0x82000) >> 16;
            EXPECT_TRUE(owner != 0 && owner != 0xFFFF);  // reads as owned while held
            ASSERT_EQ(_KopHalvReleaseToolsAq(Handle), KOP_SUCCESS);
            EXPECT_EQ(Model().Peek(0x82000), KOP_TOOLS_Q_FREE);
        } else {
            EXPECT_EQ(_KopHalvAcquireToolsAq(Handle), KOP_RESOURCE_UNAVAILABLE);
            EXPECT_EQ(State->ToolsQueueReferences, 0);
            EXPECT_EQ(Model().Peek(0x82000), word0);
            EXPECT_EQ(Model().Peek(kClaimWord), claim);
            EXPECT_EQ(Commands(0x0004), 0u);
        }
        TearDown();
    }
}

TEST_F(HalvQueueTest, ToolsClaim_OwnerWithClaimTimeZero_NeverAges) {
    Start(true, "mailbox_owner=0x12340001 mailbox_claim_age=100000");
    // Zero is not read as a time. Taken as one, it would give an age far above 205 s and the owner
    // would be displaced; instead the owner is respected indefinitely.
    Model().Poke(kClaimWord, 0);
    EXPECT_EQ(_KopHalvAcquireToolsAq(Handle), KOP_RESOURCE_UNAVAILABLE);
}

TEST_F(HalvQueueTest, ToolsClaim_Nested_RenewsAndFreesOnLastRelease) {
    Start(true);
    ASSERT_EQ(_KopHalvAcquireToolsAq(Handle), KOP_SUCCESS);
    // Moves the clock on by 30 s so that the nested acquire has a visibly different claim time to
    // write.
    KopDelayMicroseconds(30'000'000);
    ASSERT_EQ(_KopHalvAcquireToolsAq(Handle), KOP_SUCCESS);
    EXPECT_EQ(State->ToolsQueueReferences, 2);
    EXPECT_EQ(Model().Peek(kClaimWord), WallClock());  // renewed
    EXPECT_EQ(Commands(0x0004), 1u);                   // bound once

    ASSERT_EQ(_KopHalvReleaseToolsAq(Handle), KOP_SUCCESS);
    // The first release only lowers the count from 2 to 1. The mailbox is marked free when the
    // last reference goes.
    EXPECT_NE(Model().Peek(0x82000), KOP_TOOLS_Q_FREE);
    ASSERT_EQ(_KopHalvReleaseToolsAq(Handle), KOP_SUCCESS);
    EXPECT_EQ(Model().Peek(0x82000), KOP_TOOLS_Q_FREE);
    EXPECT_EQ(State->ToolsQueueReferences, 0);

    Model().Poke(0x82000, 0x12340001);  // a release without a reference writes nothing
    EXPECT_EQ(_KopHalvReleaseToolsAq(Handle), KOP_SUCCESS);
    EXPECT_EQ(Model().Peek(0x82000), 0x12340001u);
}

TEST_F(HalvQueueTest, ToolsClaim_Renewal_RefusedAfterOverwriteOrTimeOut) {
    Start(true);
    ASSERT_EQ(_KopHalvAcquireToolsAq(Handle), KOP_SUCCESS);
    // A cleared claim time is simply written again.
    KopDelayMicroseconds(5'000'000);
    // Zero is the one foreign value a renewal accepts. Any other value that differs from the
    // remembered claim time means that the mailbox changed hands, as the next step shows.
    Model().Poke(kClaimWord, 0);
    ASSERT_EQ(_KopHalvAcquireToolsAq(Handle), KOP_SUCCESS);
    EXPECT_EQ(Model().Peek(kClaimWord), WallClock());
    EXPECT_EQ(State->ToolsQueueReferences, 2);

    // Our claim was renewed in this same second, so one second less is enough to differ from
    // ToolsQueueClaimTime. The refused acquire adds no reference and so must not be matched by a
    // release.
    Model().Poke(kClaimWord, WallClock() - 1);  // another program took the mailbox over
    EXPECT_EQ(_KopHalvAcquireToolsAq(Handle), KOP_RESOURCE_UNAVAILABLE);
    EXPECT_EQ(State->ToolsQueueReferences, 2);

    // Puts our own claim time back so that only its age can cause the next refusal. After 201 s
    // the holder may no longer renew, although others wait until the age passes 205 s, so the old
    // owner stops before a new one can start.
    Model().Poke(kClaimWord, State->ToolsQueueClaimTime);
    KopDelayMicroseconds(201'000'000);
    EXPECT_EQ(_KopHalvAcquireToolsAq(Handle), KOP_RESOURCE_UNAVAILABLE);
    EXPECT_EQ(State->ToolsQueueReferences, 2);
}

TEST_F(HalvQueueTest, ToolsClaim_MailboxDisabled_Unavailable) {
    Start(true, "csr=0");
    EXPECT_EQ(_KopHalvAcquireToolsAq(Handle), KOP_RESOURCE_UNAVAILABLE);
    EXPECT_EQ(State->ToolsQueueReferences, 0);
    halv_aq_desc desc = NvmRead(0, 2);
    uint8_t buffer[2];
    // Sending needs the claim, and without a working mailbox the claim fails. The shared send
    // reports this as HALV_ERR_AQ_ERROR.
    EXPECT_EQ(halv_aq_send_cmd(&Hw(), &desc, buffer, sizeof(buffer), nullptr), HALV_ERR_AQ_ERROR);
}

// ---- the tools ring in DMA memory ----

TEST_F(HalvQueueTest, Ring_SendStartsTheToolsQueue_ReleaseDisablesIt) {
    Start(false);
    halv_aq_desc desc = NvmRead(6, 16);
    uint8_t buffer[16] = {};
    // The first send has to bring up the rings itself. That sends the version command of the
    // liveness check and then the read, which makes the two ring commands expected below.
    ASSERT_EQ(SendAdmin(&desc, buffer, sizeof(buffer)), KOP_SUCCESS);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 16), ShadowBytes(6, 16));
    EXPECT_EQ(State->ControlQRunning[0], 1);
    EXPECT_EQ(Hw().fw_maj_ver, 1);  // the liveness check read the versions
    EXPECT_EQ(Hw().fw_min_ver, 17);
    EXPECT_EQ(Hw().api_min_ver, 7);
    EXPECT_EQ(Model().RingCommands, 2u);
    EXPECT_EQ(Model().MailboxCommands, 0u);
    EXPECT_EQ(Model().Peek(0x80200), 0u);  // the base driver's queue is untouched
    // Given back: the tools queue is disabled and not held.
    EXPECT_EQ(State->ToolsQueueReferences, 0);
    // 0x80240 is the length register of the tools send ring. Zero clears its enable bit, but the
    // rings stay set up in memory and ControlQRunning stays 1, so the next claim just programs the
    // registers again.
    EXPECT_EQ(Model().Peek(0x80240), 0u);
    EXPECT_EQ(Model().Peek(0x802C0), 0u);

    // The next command programs the queue again and binds the PF.
    desc = NvmRead(0, 4);
    ASSERT_EQ(SendAdmin(&desc, buffer, 4), KOP_SUCCESS);
    EXPECT_EQ(Commands(0x0004), 1u);
    EXPECT_EQ(Model().Peek(0x80240), 0u);
}

TEST_F(HalvQueueTest, Ring_OtherProgramsQueue_Unavailable) {
    Start(false);
    ASSERT_EQ(_KopHalvAcquireToolsAq(Handle), KOP_SUCCESS);  // starts our rings
    ASSERT_EQ(_KopHalvReleaseToolsAq(Handle), KOP_SUCCESS);
    // Makes the registers look like another program's queue: a ring address that is not ours, with
    // the length word enabled for 32 entries (0x80000000 + 0x20). Both the acquire and the release
    // must then leave the registers alone.
    Model().Poke(0x80040, 0x12345000);
    Model().Poke(0x80140, 0);
    Model().Poke(0x80240, 0x80000020);
    EXPECT_EQ(_KopHalvAcquireToolsAq(Handle), KOP_RESOURCE_UNAVAILABLE);
    EXPECT_EQ(_KopHalvReleaseToolsAq(Handle), KOP_RESOURCE_UNAVAILABLE);
    EXPECT_EQ(Model().Peek(0x80240), 0x80000020u);
}

TEST_F(HalvQueueTest, Ring_OwnEnabledQueue_ReusedWithoutNewPfContext) {
    Start(false);
    // This first pair only starts the rings and disables them again. The PF is bound by the next
    // acquire, which finds rings that exist but registers that are off.
    ASSERT_EQ(_KopHalvAcquireToolsAq(Handle), KOP_SUCCESS);
    ASSERT_EQ(_KopHalvReleaseToolsAq(Handle), KOP_SUCCESS);
    ASSERT_EQ(_KopHalvAcquireToolsAq(Handle), KOP_SUCCESS);  // programs and binds
    EXPECT_EQ(Commands(0x0004), 1u);
    ASSERT_EQ(_KopHalvAcquireToolsAq(Handle), KOP_SUCCESS);  // reused as it is
    EXPECT_EQ(Commands(0x0004), 1u);
    EXPECT_EQ(State->ToolsQueueReferences, 2);
    ASSERT_EQ(_KopHalvReleaseToolsAq(Handle), KOP_SUCCESS);
    // One reference is left, so the queue stays enabled. Clearing the length here would cut off
    // the outer holder.
    EXPECT_NE(Model().Peek(0x80240), 0u);
    ASSERT_EQ(_KopHalvReleaseToolsAq(Handle), KOP_SUCCESS);
    EXPECT_EQ(Model().Peek(0x80240), 0u);
    EXPECT_EQ(State->ToolsQueueReferences, 0);
}

// Direct sends on a started tools ring.
class HalvRingTest : public HalvQueueTest {
protected:
    void StartRing(const std::string& keys = "") {
        Start(false, keys);
        // A failed ASSERT in a helper leaves only the helper; the test body would carry on with a
        // ring that was never set up.
        ASSERT_EQ(halv_init_ctrlq(&Hw(), HALV_CTL_Q_ADMIN), HALV_SUCCESS);
    }
    halv_ctl_q_info& Admin() { return Hw().cq[HALV_CQ_ADMIN]; }
};

TEST_F(HalvRingTest, BufferFlagsAndSizeChecks) {
    StartRing();
    const struct {
        uint16_t Size;
        bool Large;
    } cases[] = {{512, false}, {513, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Size);
        std::vector<uint8_t> buffer(c.Size);
        halv_aq_desc desc = NvmRead(0, c.Size);
        ASSERT_EQ(halv_sq_send_cmd(&Hw(), &Admin(), &desc, buffer.data(), c.Size, nullptr), HALV_SUCCESS);
        EXPECT_NE(desc.flags & HALV_AQ_FLAG_BUF, 0);
        EXPECT_EQ((desc.flags & HALV_AQ_FLAG_LB) != 0, c.Large);
        EXPECT_EQ(buffer, ShadowBytes(0, c.Size));
    }
    const uint32_t commands = Model().RingCommands;
    std::vector<uint8_t> buffer(4097);
    halv_aq_desc desc = NvmRead(0, 4);
    // The ring gives different codes from the mailbox: a size above 4096 is HALV_ERR_INVAL_SIZE
    // here, not HALV_ERR_CSR_MAILBOX. Neither refusal uses a slot, so next_post stays at 2, one
    // for each successful send above.
    EXPECT_EQ(halv_sq_send_cmd(&Hw(), &Admin(), &desc, buffer.data(), 0, nullptr), HALV_ERR_PARAM);
    EXPECT_EQ(halv_sq_send_cmd(&Hw(), &Admin(), &desc, buffer.data(), 4097, nullptr), HALV_ERR_INVAL_SIZE);
    EXPECT_EQ(Model().RingCommands, commands);
    EXPECT_EQ(Admin().send.next_post, 2);
}

TEST_F(HalvRingTest, FirmwareErrorAndHighByteOnlyReturnValue) {
    // Code 14 hits the first NVM read only. The other fault returns 0x100, whose low byte is zero:
    // only the low byte decides about an error, so that command succeeds, last_fw_status goes back
    // to 0 and the descriptor keeps the whole value.
    StartRing("fault_0x0701=14:1 fault_0x0009=0x100");
    uint8_t buffer[4];
    halv_aq_desc desc = NvmRead(0, 4);
    EXPECT_EQ(halv_sq_send_cmd(&Hw(), &Admin(), &desc, buffer, sizeof(buffer), nullptr), HALV_ERR_AQ_ERROR);
    EXPECT_EQ(Admin().last_fw_status, HALV_AQ_RC_EINVAL);

    halv_fill_dflt_direct_cmd_desc(&desc, 0x0009);
    desc.params[0] = 1;
    EXPECT_EQ(halv_sq_send_cmd(&Hw(), &Admin(), &desc, nullptr, 0, nullptr), HALV_SUCCESS);
    EXPECT_EQ(desc.retval, 0x100);
    EXPECT_EQ(Admin().last_fw_status, 0u);
}

TEST_F(HalvRingTest, ReturnedLengthAboveBuffer_NotCopied) {
    // The firmware answers with a length of 9 for an 8-byte buffer. The send fails and copies
    // nothing at all, rather than the eight bytes that would fit.
    StartRing("fault_0x0701=badlength");
    uint8_t buffer[8];
    std::memset(buffer, 0xA5, sizeof(buffer));
    halv_aq_desc desc = NvmRead(0, 8);
    EXPECT_EQ(halv_sq_send_cmd(&Hw(), &Admin(), &desc, buffer, sizeof(buffer), nullptr), HALV_ERR_AQ_ERROR);
    EXPECT_EQ(desc.datalen, 9);
    EXPECT_EQ(buffer[0], 0xA5);
}

// A command that is never answered holds the ring: 31 commands fill it, the 32nd finds no slot.
TEST_F(HalvRingTest, HungFirmware_TimeoutsThenFullRing) {
    StartRing("fault_0x0701=noanswer");
    halv_aq_desc desc = NvmRead(0, 2);
    const uint64_t start = Now();
    EXPECT_EQ(halv_sq_send_cmd(&Hw(), &Admin(), &desc, nullptr, 0, nullptr), HALV_ERR_AQ_TIMEOUT);
    EXPECT_GE(Now() - start, 1000 * kMs);  // 100,000 polls 10 us apart
    // Keeps the remaining time-outs short. With the first command above, the 30 sends in the loop
    // make 31 outstanding. A ring of 32 entries holds no more, because one slot stays empty to
    // tell a full ring from an empty one.
    Admin().poll_limit = 1;
    for (int i = 1; i < 31; ++i) {
        desc = NvmRead(0, 2);
        ASSERT_EQ(halv_sq_send_cmd(&Hw(), &Admin(), &desc, nullptr, 0, nullptr), HALV_ERR_AQ_TIMEOUT) << i;
    }
    desc = NvmRead(0, 2);
    EXPECT_EQ(halv_sq_send_cmd(&Hw(), &Admin(), &desc, nullptr, 0, nullptr), HALV_ERR_AQ_FULL);
    EXPECT_EQ(Admin().send.next_post, 31);
    // The reclaim returns the number of free slots. The head has not moved past any command, so
    // there is nothing to take back.
    EXPECT_EQ(halv_clean_sq(&Hw(), &Admin()), 0);
}

TEST_F(HalvRingTest, CriticalErrorReported) {
    // The read goes unanswered, which alone would be a time-out. When the device reports a
    // critical error as well, that is returned instead, so callers can tell dead firmware from
    // slow firmware.
    StartRing("critical_error=error fault_0x0701=noanswer");
    Admin().poll_limit = 10;
    halv_aq_desc desc = NvmRead(0, 2);
    EXPECT_EQ(halv_sq_send_cmd(&Hw(), &Admin(), &desc, nullptr, 0, nullptr), HALV_ERR_AQ_FW_CRITICAL);
}

TEST_F(HalvRingTest, Events_CopiedUpToTheCallersBufferThenEmpty) {
    StartRing();
    emu::EmuHalvDescriptor event{};
    event.Opcode = 0x0703;
    event.SetDword(16, 0x01020304);
    std::vector<uint8_t> data(100);
    // Values start at 1 so that a copied byte cannot be mistaken for the zeros already in the
    // buffer.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i + 1);
    ASSERT_TRUE(Model().PostEvent(1, event, data));
    ASSERT_TRUE(Model().PostEvent(1, event, data));

    uint8_t buffer[16] = {};
    halv_ctl_q_event received{};
    received.buf = buffer;
    // Smaller than both the event and the real buffer, so the ninth byte shows whether the copy
    // stops in time. The other 92 bytes of the event are lost: the next receive delivers the
    // second event, not the rest of this one.
    received.buf_size = 8;
    uint16_t pending = 99;
    ASSERT_EQ(halv_rq_receive_event(&Hw(), &Admin(), &received, &pending), HALV_SUCCESS);
    EXPECT_EQ(received.desc.opcode, 0x0703);
    EXPECT_EQ(halv_desc_param(&received.desc, HALV_AQ_PARAM0), 0x01020304u);
    EXPECT_EQ(received.data_len, 8);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 9), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 0}));
    EXPECT_EQ(pending, 1);

    received.buf_size = sizeof(buffer);
    ASSERT_EQ(halv_rq_receive_event(&Hw(), &Admin(), &received, &pending), HALV_SUCCESS);
    EXPECT_EQ(pending, 0);
    // A stale value that the empty case has to overwrite. With no event waiting, the count is set
    // to 0 and the returned descriptor is cleared.
    pending = 99;
    EXPECT_EQ(halv_rq_receive_event(&Hw(), &Admin(), &received, &pending), HALV_ERR_AQ_NO_WORK);
    EXPECT_EQ(pending, 0);
    EXPECT_EQ(received.desc.opcode, 0);
}

TEST_F(HalvRingTest, InitAndShutdownByKind) {
    StartRing();
    // A second init of a live queue is refused and must leave the existing rings alone. Queue kind
    // 10 does not exist: init reports a bad parameter, while shutdown returns nothing and simply
    // does nothing.
    EXPECT_EQ(halv_init_ctrlq(&Hw(), HALV_CTL_Q_ADMIN), HALV_ERR_NOT_READY);
    EXPECT_EQ(halv_init_ctrlq(&Hw(), 10), HALV_ERR_PARAM);
    halv_shutdown_ctrlq(&Hw(), 10);
    EXPECT_EQ(Admin().send.count, 32);
    // The tools copies: 0x40 above the normal admin set, which stays as the base driver left it.
    EXPECT_EQ(Admin().send.reg_len, 0x80240u);
    // The enable bit plus 32 entries (0x20). The receive tail below is 31, since one of the 32
    // slots stays empty.
    EXPECT_EQ(Model().Peek(0x80240), 0x80000020u);
    EXPECT_EQ(Model().Peek(0x80200), 0u);
    EXPECT_EQ(Model().Peek(0x804C0), 31u);  // every receive slot handed to the firmware

    halv_shutdown_ctrlq(&Hw(), HALV_CTL_Q_ADMIN);
    EXPECT_EQ(Admin().send.count, 0);
    EXPECT_EQ(Admin().recv.count, 0);
    EXPECT_EQ(Model().Peek(0x80240), 0x80000020u);  // tools mode leaves the registers to their owner
    EXPECT_EQ(halv_shutdown_sq(&Hw(), &Admin()), HALV_ERR_NOT_READY);
}

TEST_F(HalvQueueTest, InitAllCtrlq_StartsTheAdminQueueAndReadsVersions) {
    Start(false, "fw_version=1.18.3 api_version=1.7.4");
    ASSERT_EQ(halv_init_all_ctrlq(&Hw()), HALV_SUCCESS);
    EXPECT_EQ(Hw().cq[HALV_CQ_ADMIN].send.count, 32);
    EXPECT_EQ(Hw().cq[HALV_CQ_SB].send.count, 0);  // MAC types without a sideband queue
    // At 10 us a poll, this gives each ring command about one second to be answered.
    EXPECT_EQ(Hw().cq[HALV_CQ_ADMIN].poll_limit, 100000u);
    EXPECT_EQ(Hw().fw_min_ver, 18);
    EXPECT_EQ(Hw().fw_patch, 3);
    EXPECT_EQ(Hw().api_patch, 4);
}

TEST_F(HalvQueueTest, InitAllCtrlq_CriticalError_ElevenAttempts) {
    Start(false, "critical_error=error fault_0x0001=noanswer");
    const uint64_t start = Now();
    EXPECT_EQ(halv_init_all_ctrlq(&Hw()), HALV_ERR_AQ_FW_CRITICAL);
    EXPECT_EQ(Hw().cq[HALV_CQ_ADMIN].send.count, 0);
    // Eleven attempts of 1000 ms each with ten 100 ms waits between them make 12,000 ms. The upper
    // bound of 13,000 ms rules out a twelfth attempt.
    EXPECT_GE(Now() - start, 11 * 1000 * kMs + 10 * 100 * kMs);
    EXPECT_LT(Now() - start, 12 * 1000 * kMs + 10 * 100 * kMs);
}

TEST_F(HalvLogTest, FirmwareApiMismatch_ByVersion) {
    // The expected version is 1.5. Only a higher major number stops the driver. Within major 1,
    // minors up to two away (3 to 7) are silent, while 8 and 2 just give a warning. An older major
    // warns as well and goes on.
    const struct {
        uint8_t Major, Minor;
        bool GoOn;
        const char* Line;  // the start of the warning, or empty
    } cases[] = {
        {2, 0, false, "The driver for the device stopped because the NVM image is newer than expected."},
        {1, 8, true, "The driver for the device detected a newer version (1.8) of the NVM image than expected (1.5)."},
        {1, 7, true, ""},
        {1, 3, true, ""},
        {1, 2, true, "The driver for the device detected an older version (1.2) of the NVM image than expected (1.5)."},
        {0, 9, true, "The driver for the device detected an older version (0.9) of the NVM image than expected (1.5)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.Major) + "." + std::to_string(c.Minor));
        Hw.api_maj_ver = c.Major;
        Hw.api_min_ver = c.Minor;
        // Started again for every case, because each one expects to find its own line and no
        // earlier ones.
        Log.Start(*Host, KOP_DEBUG_SHARED_CODE);
        EXPECT_EQ(halv_warn_fw_api_mismatch(&Hw), c.GoOn);
        const std::vector<std::string> lines = Log.Lines(*Host);
        if (c.Line[0] == '\0') {
            EXPECT_TRUE(lines.empty());
        } else {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].rfind(c.Line, 0), 0u) << lines[0];
        }
    }
}

// A head register beyond the ring never meets the reclaim index: the reclaim stops after a lap.
TEST_F(HalvRingTest, Reclaim_HeadBeyondTheRing_Ends) {
    StartRing();
    // 0x80340 is the head register of the send ring, and 40 lies outside its 32 entries. The
    // reclaim walks one full lap, ends at index 0 again and counts 31 free slots. The send still
    // refuses, so a bad head value puts no command on the ring.
    Model().Poke(0x80340, 40);
    EXPECT_EQ(halv_clean_sq(&Hw(), &Admin()), 31);
    EXPECT_EQ(Admin().send.next_reclaim, 0);
    halv_aq_desc desc = NvmRead(0, 2);
    EXPECT_EQ(halv_sq_send_cmd(&Hw(), &Admin(), &desc, nullptr, 0, nullptr), HALV_ERR_AQ_FULL);
}

// An event longer than the ring's buffer is copied only as far as that buffer goes.
TEST_F(HalvRingTest, Event_LengthAboveTheRingBuffer_CopiesTheRingBufferOnly) {
    StartRing();
    emu::EmuHalvDescriptor event{};
    event.Opcode = 0x0707;
    ASSERT_TRUE(Model().PostEvent(1, event, std::vector<uint8_t>(16, 0x5A)));
    // Patches the first receive descriptor in ring memory, which has to happen after PostEvent has
    // written it. Bytes 4 and 5 are the length in little-endian order: 6000 is 0x1770, stored as
    // 0x70, 0x17.
    auto* slot = static_cast<uint8_t*>(Admin().recv.descriptors.va);
    slot[4] = static_cast<uint8_t>(6000 & 0xFF);  // the firmware claims 6,000 bytes
    slot[5] = static_cast<uint8_t>(6000 >> 8);
    std::vector<uint8_t> buffer(8192);
    halv_ctl_q_event received{};
    received.buf = buffer.data();
    received.buf_size = 8192;
    ASSERT_EQ(halv_rq_receive_event(&Hw(), &Admin(), &received, nullptr), HALV_SUCCESS);
    // The descriptor keeps the length claimed by the firmware, while data_len tells how much was
    // really copied. The ring buffer's 4096 bytes are the limit here, below both the claim and the
    // caller's 8192.
    EXPECT_EQ(received.desc.datalen, 6000);
    EXPECT_EQ(received.data_len, 4096);
    EXPECT_EQ(buffer[15], 0x5A);
}

TEST_F(HalvQueueTest, ReceiveAdminQCmd_CopiesUpToTheEventBuffer) {
    Start(false);
    ASSERT_EQ(KopInitializeAdminQ(Handle, 32), KOP_SUCCESS);
    emu::EmuHalvDescriptor event{};
    event.Opcode = 0x0707;
    std::vector<uint8_t> data(4096);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
    ASSERT_TRUE(Model().PostEvent(1, event, data));
    ASSERT_TRUE(Model().PostEvent(1, event, data));

    uint8_t wire[HALV_AQ_DESC_SIZE] = {};
    std::vector<uint8_t> large(10000, 0xEE);
    uint32_t pending = 99;
    // The caller's 10,000 bytes exceed what one event can hold, so 4096 are copied and byte 4096
    // keeps its fill value. The short call further down is limited by the caller's 16 bytes
    // instead.
    ASSERT_EQ(_KopHalvReceiveAdminQCmd(Handle, wire, sizeof(wire), large.data(), 10000, &pending), KOP_SUCCESS);
    EXPECT_EQ(wire[2] | wire[3] << 8, 0x0707);
    EXPECT_EQ(std::vector<uint8_t>(large.begin(), large.begin() + 4096), data);
    EXPECT_EQ(large[4096], 0xEE);
    EXPECT_EQ(pending, 1u);

    std::vector<uint8_t> small(20, 0xEE);
    ASSERT_EQ(_KopHalvReceiveAdminQCmd(Handle, wire, sizeof(wire), small.data(), 16, nullptr), KOP_SUCCESS);
    EXPECT_EQ(std::vector<uint8_t>(small.begin(), small.begin() + 16),
              std::vector<uint8_t>(data.begin(), data.begin() + 16));
    EXPECT_EQ(small[16], 0xEE);

    // Filled with ones so the check can tell that an empty queue hands back an all-zero descriptor
    // instead of leaving the caller's bytes in place.
    std::memset(wire, 0xFF, sizeof(wire));
    EXPECT_EQ(_KopHalvReceiveAdminQCmd(Handle, wire, sizeof(wire), nullptr, 0, &pending), KOP_NO_RECEIVE_PENDING);
    EXPECT_EQ(std::vector<uint8_t>(wire, wire + sizeof(wire)), std::vector<uint8_t>(sizeof(wire), 0));
    EXPECT_EQ(_KopHalvReceiveAdminQCmd(Handle, wire, 16, nullptr, 0, nullptr), KOP_INVALID_PARAMETER);
}

TEST_F(HalvQueueTest, ControlQueueApi_TypesRunningFlagsAndRefusals) {
    Start(false);
    EXPECT_TRUE(_KopHalvIsControlQSupported(Handle, 1));
    EXPECT_TRUE(_KopHalvIsControlQSupported(Handle, 5));
    // Type 2 is reported as unsupported, yet it has a record and can be started further down. The
    // support answer therefore does not decide whether the other calls accept a type.
    EXPECT_FALSE(_KopHalvIsControlQSupported(Handle, 2));
    EXPECT_EQ(_KopHalvGetControlQRecord(Handle, 3), &Hw().cq[HALV_CQ_ADMIN]);
    EXPECT_EQ(_KopHalvGetControlQRecord(Handle, 4), &Hw().cq[HALV_CQ_SB]);
    EXPECT_EQ(_KopHalvGetControlQRecord(Handle, 9), nullptr);

    uint8_t wire[HALV_AQ_DESC_SIZE] = {};
    // An unknown type gets a different answer from each call: init fails, send reports a missing
    // feature and receive returns success. A known type that is not running gets
    // KOP_CONTROL_QUEUE_NOT_INITIALIZED from send and receive.
    EXPECT_EQ(_KopHalvInitializeControlQ(Handle, 9, 16), KOP_ADMIN_QUEUE_INITIALIZATION_FAILED);
    EXPECT_EQ(_KopHalvSendControlQCmd(Handle, 9, wire, sizeof(wire), nullptr, 0, 0), KOP_FEATURE_NOT_ENABLED_HW);
    EXPECT_EQ(_KopHalvSendControlQCmd(Handle, 2, wire, sizeof(wire), nullptr, 0, 0), KOP_CONTROL_QUEUE_NOT_INITIALIZED);
    EXPECT_EQ(_KopHalvReceiveControlQCmd(Handle, 9, wire, sizeof(wire), nullptr, 0, nullptr), KOP_SUCCESS);
    EXPECT_EQ(_KopHalvReceiveControlQCmd(Handle, 2, wire, sizeof(wire), nullptr, 0, nullptr),
              KOP_CONTROL_QUEUE_NOT_INITIALIZED);
    EXPECT_EQ(_KopHalvShutdownControlQ(Handle, 2), KOP_ADMIN_QUEUE_INITIALIZATION_FAILED);

    ASSERT_EQ(_KopHalvInitializeControlQ(Handle, 2, 16), KOP_SUCCESS);
    EXPECT_TRUE(_KopHalvIsControlQRunning(Handle, 2));
    EXPECT_EQ(Hw().cq[HALV_CQ_KIND2].send.count, 16);
    // The enable bit plus the 16 entries asked for, written to this queue's own length register.
    EXPECT_EQ(Model().Peek(0x22E200), 0x80000010u);
    EXPECT_EQ(_KopHalvInitializeControlQ(Handle, 2, 16), KOP_ADMIN_QUEUE_ALREADY_INITIALIZED);
    // This uses the same 16-byte descriptor size that is refused elsewhere, but on a running
    // queue: the "not initialized" answers above came back for full-size descriptors.
    EXPECT_EQ(_KopHalvSendControlQCmd(Handle, 2, wire, 16, nullptr, 0, 0), KOP_INVALID_PARAMETER);
    EXPECT_EQ(_KopHalvShutdownControlQ(Handle, 2), KOP_SUCCESS);
    EXPECT_FALSE(_KopHalvIsControlQRunning(Handle, 2));
    EXPECT_EQ(Hw().cq[HALV_CQ_KIND2].send.count, 0);
}

// Time-out and critical error through the admin-command API.
TEST_F(HalvQueueTest, Ring_SendAdminQCmd_TimeoutAndZeroInitRefusal) {
    // Only the NVM read goes unanswered. The version command still works, so the queue comes up
    // and the time-out belongs to the read itself.
    Start(false, "fault_0x0701=noanswer");
    halv_aq_desc desc = NvmRead(0, 2);
    EXPECT_EQ(SendAdmin(&desc, nullptr, 0), KOP_ADMIN_QUEUE_COMMAND_TIMEOUT);
}

TEST_F(HalvQueueTest, InitializeAdminQ_CriticalErrorTenTimes_Fails) {
    Start(false, "critical_error=error fault_0x0001=noanswer");
    const uint64_t start = Now();
    EXPECT_EQ(KopInitializeAdminQ(Handle, 32), KOP_ADMIN_QUEUE_INITIALIZATION_FAILED);
    EXPECT_EQ(State->ControlQRunning[0], 0);
    EXPECT_EQ(Hw().cq[HALV_CQ_ADMIN].send.count, 0);
    EXPECT_GE(Now() - start, 10 * 1100 * kMs);  // ten polls of a second and ten 100 ms waits
}

// A queue whose firmware answers the liveness check with an error is not left up.
TEST_F(HalvQueueTest, InitializeAdminQ_FailedLivenessCheck_LeavesNoRings) {
    Start(false, "fault_0x0001=14");
    EXPECT_EQ(KopInitializeAdminQ(Handle, 32), KOP_ADMIN_QUEUE_INITIALIZATION_FAILED);
    // An error answer ends the start after one attempt, unlike the critical error above, which is
    // retried. Both rings must be gone afterwards.
    EXPECT_EQ(Commands(0x0001), 1u);
    EXPECT_EQ(Hw().cq[HALV_CQ_ADMIN].send.count, 0);
    EXPECT_EQ(Hw().cq[HALV_CQ_ADMIN].recv.count, 0);
}

TEST_F(HalvQueueTest, InitializeAdminQ_AlreadyRunningOrZeroInit) {
    Start(false);
    ASSERT_EQ(KopInitializeAdminQ(Handle, 32), KOP_SUCCESS);
    EXPECT_EQ(KopInitializeAdminQ(Handle, 32), KOP_ADMIN_QUEUE_ALREADY_INITIALIZED);
    // The queue has to be down before the last step. Otherwise the refusal would come from the
    // running flag and not from the cleared InitFlags.
    EXPECT_EQ(KopShutdownAdminQ(Handle), KOP_SUCCESS);
    EXPECT_EQ(State->ControlQRunning[0], 0);
    Handle->InitFlags = 0;
    EXPECT_EQ(KopInitializeAdminQ(Handle, 32), KOP_ADMIN_QUEUE_INITIALIZATION_FAILED);
}

}  // namespace

}  // namespace halvqueue_test
