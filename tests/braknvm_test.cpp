// The 40G shared code's NVM layer: the NVM record, ownership of the firmware's NVM resource,
// shadow-RAM reads by the control register and by admin command, writes and the software checksum,
// driven through the emulated 40G adapter on its PF ring.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../adapters/module5/brak_adminq.h"
#include "../adapters/module5/brak_common.h"
#include "../adapters/module5/brak_nvm.h"
#include "../adapters/module5/brak_osdep.h"
#include "devices/brak/braknvm.h"
#include "support/brakadapter.h"

namespace braknvm_test {

namespace {

constexpr uint64_t kMs = 1000000;  // nanoseconds
constexpr uint32_t kSrWords = 32768;  // the model's shadow RAM (size code 6)
// Grants are kept in microseconds to match TimerUs(): 3,000 ms becomes 3,000,000 us for a read,
// and 180,000 ms becomes 180,000,000 us for a write. The ull suffix makes the product 64-bit.
constexpr uint64_t kReadGrantUs = 3000ull * 1000;
constexpr uint64_t kWriteGrantUs = 180000ull * 1000;

// Fixture that runs the NVM calls against the emulated adapter and compares the results with the
// model's own state: its shadow-RAM words, its count of received commands, its resource owner and
// its clock. A test that tries several configurations must call CloseBrak() before the next Up(),
// so each round starts with a fresh adapter and fresh command counts.
class BrakNvmTest : public BrakAdapterTest {
protected:
    // Opens with the PF register set, brings the rings up and reads the NVM record; the admin-command
    // road of shadow-RAM reads when asked (the control register otherwise).
    void Up(const std::string& keys = "", bool aq_road = false) {
        // Every step here asserts, but a fatal failure leaves only this helper, so callers wrap
        // Up() in ASSERT_NO_FATAL_FAILURE to stop as well. A test that expects brak_init_nvm to
        // fail can't use Up() and has to open the adapter itself.
        ASSERT_NO_FATAL_FAILURE(OpenBrak({.Keys = keys, .Tools = false}));
        ASSERT_EQ(brak_init_adminq(&Hw()), BRAK_SUCCESS);
        ASSERT_EQ(brak_init_nvm(&Hw()), BRAK_SUCCESS);
        if (aq_road) Hw().flags |= BRAK_HW_FLAG_AQ_SRCTL_ACCESS_ENABLE;
    }
    // Now() counts nanoseconds, while hw_semaphore_timeout is in microseconds; this puts both on
    // the same scale.
    uint64_t TimerUs() { return Now() / 1000; }
    // Reads the model's shadow RAM directly, with no command, register access or ownership, so it
    // gives an independent expected value for what the driver reads or writes.
    uint16_t Word(uint32_t index) { return Adapter().Word(index); }
    bool NvmFree() { return Adapter().NvmResource.Owner == emu::EmuBrakResource::kFree; }
};

// ---- the NVM record ----

TEST_F(BrakNvmTest, InitNvm_SizeCodes_SizeInWordsAndCodeSevenStoredAsZero) {
    ASSERT_NO_FATAL_FAILURE(Up());
    // The size is 512 words shifted left by the code: code 2 gives 512 << 2 = 2048 and code 6
    // gives 32768. Code 7 would give 65536, which wraps to 0 in 16 bits. It must stay the last
    // case, because the reads after the loop rely on the zero size it leaves behind.
    const struct {
        uint32_t Code;
        uint16_t Size;
    } cases[] = {{0, 512}, {2, 2048}, {6, 32768}, {7, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Code);
        // The shift binds tighter than the OR, so the code sits from bit 5 upward and bit 0 is
        // set; code 6 gives 0xC1. Bit 0 set means the NVM is not blank. The register has to be set
        // before brak_init_nvm reads it.
        Model().Poke(BRAK_GLNVM_GENS, c.Code << 5 | 0x1);
        EXPECT_EQ(brak_init_nvm(&Hw()), BRAK_SUCCESS);
        EXPECT_EQ(Hw().nvm.sr_size, c.Size);
        EXPECT_EQ(Hw().nvm.timeout, 18000u);
        EXPECT_EQ(Hw().nvm.blank_nvm_mode, 0);
    }
    // 65,536 words do not fit: every read then fails its size check, on both roads, before any command.
    uint16_t word = 0;
    // With a size of 0 even offset 0 is out of range. The two roads report this differently:
    // BRAK_ERR_PARAM from the control register, BRAK_ERR_NVM from the admin command.
    EXPECT_EQ(brak_read_sr_word(&Hw(), 0, &word), BRAK_ERR_PARAM);
    Hw().flags |= BRAK_HW_FLAG_AQ_SRCTL_ACCESS_ENABLE;
    const uint32_t reads = Commands(brak_aqc_opc_nvm_read);
    EXPECT_EQ(brak_read_sr_word(&Hw(), 0, &word), BRAK_ERR_NVM);
    EXPECT_EQ(Commands(brak_aqc_opc_nvm_read), reads);
}

TEST_F(BrakNvmTest, InitNvm_BlankMode_RefusedButSizedAndOwnershipWithoutCommands) {
    ASSERT_NO_FATAL_FAILURE(OpenBrak({.Keys = "blank=1", .Tools = false}));
    ASSERT_EQ(brak_init_adminq(&Hw()), BRAK_SUCCESS);
    // Size code 6 with bit 0 clear, 0xC0, is what makes brak_init_nvm report blank mode. The size
    // is still expected to be decoded, so sr_size must be filled in although the call returns an
    // error.
    Model().Poke(BRAK_GLNVM_GENS, 6u << 5);
    EXPECT_EQ(brak_init_nvm(&Hw()), BRAK_ERR_NVM_BLANK_MODE);
    EXPECT_EQ(Hw().nvm.blank_nvm_mode, 1);
    EXPECT_EQ(Hw().nvm.sr_size, kSrWords);
    const uint32_t requests = Commands(brak_aqc_opc_request_resource);
    const uint32_t releases = Commands(brak_aqc_opc_release_resource);
    // In blank mode acquiring succeeds without asking the firmware, and releasing sends nothing
    // either; both counters must stay at the values taken just before.
    EXPECT_EQ(brak_acquire_nvm(&Hw(), BRAK_RESOURCE_WRITE), BRAK_SUCCESS);
    brak_release_nvm(&Hw());
    EXPECT_EQ(Commands(brak_aqc_opc_request_resource), requests);
    EXPECT_EQ(Commands(brak_aqc_opc_release_resource), releases);
}

// ---- ownership ----

TEST_F(BrakNvmTest, Acquire_Granted_ExpiryFromTimerAndFirmwareRefusesAfterIt) {
    for (const uint16_t access : {BRAK_RESOURCE_READ, BRAK_RESOURCE_WRITE}) {
        SCOPED_TRACE(access);
        // The admin-command road is needed here because the firmware checks ownership on its read
        // commands, which makes the expiry visible as a refused read.
        ASSERT_NO_FATAL_FAILURE(Up("", true));
        ASSERT_EQ(brak_acquire_nvm(&Hw(), access), BRAK_SUCCESS);
        const uint64_t grant = access == BRAK_RESOURCE_READ ? kReadGrantUs : kWriteGrantUs;
        // The expiry is the device timer at the grant plus the granted time. Exact equality works
        // because the emulated clock does not move between the grant and this check.
        EXPECT_EQ(Hw().nvm.hw_semaphore_timeout, TimerUs() + grant);
        EXPECT_EQ(Adapter().NvmResource.Owner, 0);
        uint16_t word = 0;
        EXPECT_EQ(brak_read_sr_word(&Hw(), 0x18, &word), BRAK_SUCCESS);
        // Past the expiry the firmware no longer counts this function as the owner.
        KopDelayMilliseconds(static_cast<uint32_t>(grant / 1000) + 1);
        // The delay was the grant in milliseconds plus one, 3,001 ms for a read, so the timer is
        // past the expiry and not merely equal to it.
        EXPECT_GT(TimerUs(), Hw().nvm.hw_semaphore_timeout);
        EXPECT_EQ(brak_read_sr_word(&Hw(), 0x18, &word), BRAK_ERR_ADMIN_QUEUE_ERROR);
        brak_release_nvm(&Hw());
        CloseBrak();
    }
}

TEST_F(BrakNvmTest, Acquire_AnotherOwner_WaitedOutForItsRemainingTime) {
    ASSERT_NO_FATAL_FAILURE(Up("nvm_owner_ms=250"));
    // The other owner holds the resource for 250 ms. The driver has to keep trying until then, and
    // the bounds below allow it at most 20 ms more, so a fixed long wait would fail.
    const uint64_t start = Now();
    ASSERT_EQ(brak_acquire_nvm(&Hw(), BRAK_RESOURCE_WRITE), BRAK_SUCCESS);
    EXPECT_GE(Now() - start, 250 * kMs);
    EXPECT_LT(Now() - start, 270 * kMs);
    // The expiry counts from the moment of the grant, not from the first request 250 ms earlier.
    EXPECT_EQ(Hw().nvm.hw_semaphore_timeout, TimerUs() + kWriteGrantUs);
    EXPECT_EQ(Adapter().NvmResource.Owner, 0);
}

TEST_F(BrakNvmTest, Acquire_AnotherOwnerBeyondEighteenSeconds_GivesUpWithExpiryZero) {
    // The other owner keeps the resource for 86,400,000 ms, a whole day, far beyond the 18,000 ms
    // limit that brak_init_nvm stores in nvm.timeout. The driver must therefore stop at its own
    // limit and not wait for the time the firmware reports.
    ASSERT_NO_FATAL_FAILURE(Up("nvm_owner_ms=86400000"));
    const uint64_t start = Now();
    EXPECT_EQ(brak_acquire_nvm(&Hw(), BRAK_RESOURCE_READ), BRAK_ERR_NOT_READY);
    EXPECT_GE(Now() - start, 18000 * kMs);
    EXPECT_LT(Now() - start, 18100 * kMs);
    // A zero expiry marks that nothing is held, and the queue's last status still shows why the
    // attempt failed.
    EXPECT_EQ(Hw().nvm.hw_semaphore_timeout, 0u);
    EXPECT_EQ(Hw().aq.asq_last_status, BRAK_AQ_RC_EBUSY);
}

TEST_F(BrakNvmTest, Acquire_AccessRefused_OneReleaseTenMillisecondsAndOneMoreRequest) {
    const struct {
        const char* Keys;
        // The first case refuses one request only, so the retry is granted; the second refuses
        // each request, so the retry fails too. Both must cost exactly two requests and one
        // release.
        int32_t Status;
    } cases[] = {{"fault_0x0008=10:1", BRAK_SUCCESS}, {"fault_0x0008=10", BRAK_ERR_ACCESS_REFUSED}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        ASSERT_NO_FATAL_FAILURE(Up(c.Keys));
        // Releases are compared with a count taken after bring-up. Requests are checked as
        // absolute numbers, which holds only as long as Up() sends none.
        const uint32_t releases = Commands(brak_aqc_opc_release_resource);
        const uint64_t start = Now();
        EXPECT_EQ(brak_acquire_nvm(&Hw(), BRAK_RESOURCE_READ), c.Status);
        EXPECT_EQ(Commands(brak_aqc_opc_request_resource), 2u);
        EXPECT_EQ(Commands(brak_aqc_opc_release_resource), releases + 1);
        // One 10 ms pause separates the release from the second request; the upper bound of 11 ms
        // rules out a second pause.
        EXPECT_GE(Now() - start, 10 * kMs);
        EXPECT_LT(Now() - start, 11 * kMs);
        CloseBrak();
    }
}

TEST_F(BrakNvmTest, Acquire_RefusalWithoutRemainingTime_ReturnsAtOnce) {
    const struct {
        const char* Keys;
        int32_t Status;
    } cases[] = {{"fault_0x0008=12", BRAK_ERR_NOT_READY}, {"fault_0x0008=14", BRAK_ERR_ADMIN_QUEUE_ERROR}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        ASSERT_NO_FATAL_FAILURE(Up(c.Keys));
        const uint64_t start = Now();
        EXPECT_EQ(brak_acquire_nvm(&Hw(), BRAK_RESOURCE_WRITE), c.Status);
        EXPECT_EQ(Commands(brak_aqc_opc_request_resource), 1u);
        // Exact equality shows that not even one polling delay was taken.
        EXPECT_EQ(Now(), start);
        CloseBrak();
    }
}

TEST_F(BrakNvmTest, Release_GivesTheResourceBack) {
    ASSERT_NO_FATAL_FAILURE(Up());
    ASSERT_EQ(brak_acquire_nvm(&Hw(), BRAK_RESOURCE_WRITE), BRAK_SUCCESS);
    const uint32_t releases = Commands(brak_aqc_opc_release_resource);
    brak_release_nvm(&Hw());
    EXPECT_EQ(Commands(brak_aqc_opc_release_resource), releases + 1);
    EXPECT_TRUE(NvmFree());
}

TEST_F(BrakNvmTest, Release_TimedOutOnce_SentAgainAfterOneMillisecond) {
    ASSERT_NO_FATAL_FAILURE(Up());
    ASSERT_EQ(brak_acquire_nvm(&Hw(), BRAK_RESOURCE_WRITE), BRAK_SUCCESS);
    // The firmware answers 600 ms late, after the 500 ms command timeout; the resend finds it done.
    Model().RingLatencyNs = 600 * kMs;
    // The latency is raised only after the resource was acquired, so the release alone meets the
    // slow firmware. Both sends reach the command counter, hence the expected increase of two.
    const uint32_t releases = Commands(brak_aqc_opc_release_resource);
    brak_release_nvm(&Hw());
    EXPECT_EQ(Commands(brak_aqc_opc_release_resource), releases + 2);
    EXPECT_TRUE(NvmFree());
}

TEST_F(BrakNvmTest, Release_NeverAnswered_ResentOnlyWithinEighteenSeconds) {
    ASSERT_NO_FATAL_FAILURE(Up());
    // A 5 s command timeout and a firmware that stops answering (the ring hangs): without a bound
    // the resends would go on until the ring is full (31 sends of 5 s each).
    Hw().aq.asq_cmd_timeout = 5000000;
    Adapter().Faults[brak_aqc_opc_release_resource] = emu::EmuBrakFault{emu::EmuBrakFault::Shape::NoAnswer};
    const uint64_t start = Now();
    brak_release_nvm(&Hw());
    // Sends start at 0, 5, 10 and 15 s. After the third has timed out only 15 s have passed, so a
    // fourth follows; it ends at 20 s, beyond the 18 s limit, and no fifth is sent. Unanswered
    // descriptors are not cleaned, so the distance between the two indexes is the number of sends.
    EXPECT_EQ(Hw().aq.asq.next_to_use - Hw().aq.asq.next_to_clean, 4);  // sends left on the ring
    EXPECT_GE(Now() - start, 18000 * kMs);
    EXPECT_LT(Now() - start, 21000 * kMs);
}

// ---- shadow-RAM words ----

TEST_F(BrakNvmTest, ControlRegisterRoad_WordsAndLimit) {
    ASSERT_NO_FATAL_FAILURE(Up());
    // The first word, the checksum word and the last valid word, 32767.
    for (const uint16_t offset : {uint16_t{0}, uint16_t{0x3F}, uint16_t{kSrWords - 1}}) {
        SCOPED_TRACE(offset);
        // A recognisable start value, so a call that reports success without storing a word shows
        // up in the comparison.
        uint16_t word = 0x1234;
        EXPECT_EQ(brak_read_sr_word(&Hw(), offset, &word), BRAK_SUCCESS);
        EXPECT_EQ(word, Word(offset));
    }
    uint16_t word = 0;
    // The word count itself is the first offset past the end. It is refused by the range check,
    // and no read on this road may turn into an admin command.
    EXPECT_EQ(brak_read_nvm_word_srctl(&Hw(), kSrWords, &word), BRAK_ERR_PARAM);
    EXPECT_EQ(Commands(brak_aqc_opc_nvm_read), 0u);
}

TEST_F(BrakNvmTest, ControlRegisterRoad_DoneBitNeverSet_TimeoutAfterItsPolls) {
    ASSERT_NO_FATAL_FAILURE(Up());
    // With the register held at zero the done bit stays clear, so the driver runs through all its
    // polls before it gives up.
    Model().Poke(BRAK_GLNVM_SRCTL, 0);
    const uint64_t start = Now();
    uint16_t word = 0;
    EXPECT_EQ(brak_read_sr_word(&Hw(), 0x18, &word), BRAK_ERR_TIMEOUT);
    EXPECT_GE(Now() - start, 500 * kMs);  // 100,000 polls 5 us apart
    EXPECT_LT(Now() - start, 501 * kMs);
}

TEST_F(BrakNvmTest, AdminCommandRoad_WordUnderOwnershipAndLimit) {
    ASSERT_NO_FATAL_FAILURE(Up("", true));
    uint16_t word = 0;
    // Without ownership the firmware refuses.
    EXPECT_EQ(brak_read_sr_word(&Hw(), 0x18, &word), BRAK_ERR_ADMIN_QUEUE_ERROR);
    ASSERT_EQ(brak_acquire_nvm(&Hw(), BRAK_RESOURCE_READ), BRAK_SUCCESS);
    EXPECT_EQ(brak_read_sr_word_shared(&Hw(), 0x18, &word), BRAK_SUCCESS);
    EXPECT_EQ(word, Word(0x18));
    // Calls the command road directly, at the last valid word, whatever road the flag would
    // choose.
    EXPECT_EQ(brak_read_nvm_word_aq(&Hw(), kSrWords - 1, &word), BRAK_SUCCESS);
    EXPECT_EQ(word, Word(kSrWords - 1));
    // The written-back descriptor of the last read: 2 bytes at byte 2 x offset, last command.
    EXPECT_EQ(Hw().nvm_wb_desc.opcode, brak_aqc_opc_nvm_read);
    EXPECT_EQ(Hw().nvm_wb_desc.params[0], 1);
    EXPECT_EQ(brak_desc_param16(&Hw().nvm_wb_desc, 18), 2);
    EXPECT_EQ(brak_desc_param(&Hw().nvm_wb_desc, BRAK_AQ_PARAM1), 2 * (kSrWords - 1));
    const uint32_t reads = Commands(brak_aqc_opc_nvm_read);
    // The size check comes before the send, so the command count does not move. On this road the
    // status is BRAK_ERR_NVM, where the control register gives BRAK_ERR_PARAM.
    EXPECT_EQ(brak_read_sr_word(&Hw(), kSrWords, &word), BRAK_ERR_NVM);
    EXPECT_EQ(Commands(brak_aqc_opc_nvm_read), reads);
}

// ---- shadow-RAM buffers ----

TEST_F(BrakNvmTest, BufferReads_BothRoads_SectorPiecesAndCounts) {
    // Read is the number of words delivered, also when the call fails part way, and Commands is
    // the number of read commands sent. A command may not cross a sector of 2048 words, so 3 words
    // from 2047 are split into 1 word at 2047 and 2 at 2048.
    const struct {
        bool Aq;
        uint16_t Offset;
        uint16_t Count;
        int32_t Status;
        uint16_t Read;
        uint32_t Commands;
    } cases[] = {
        {false, 2047, 3, BRAK_SUCCESS, 3, 0},
        {true, 2047, 3, BRAK_SUCCESS, 3, 2},           // 1 word, then 2 words with the last flag
        {true, 0, 4096, BRAK_SUCCESS, 4096, 2},        // two whole sectors
        {true, 100, 10, BRAK_SUCCESS, 10, 1},
        {false, kSrWords - 2, 4, BRAK_ERR_PARAM, 2, 0},
        {true, kSrWords - 1, 3, BRAK_ERR_NVM, 1, 1},   // the second piece runs past the end
        {true, kSrWords, 1, BRAK_ERR_NVM, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.Aq << " " << c.Offset << " " << c.Count);
        ASSERT_NO_FATAL_FAILURE(Up("", c.Aq));
        if (c.Aq) {
            ASSERT_EQ(brak_acquire_nvm(&Hw(), BRAK_RESOURCE_READ), BRAK_SUCCESS);
        }
        std::vector<uint16_t> data(c.Count, 0xDEAD);
        // The count goes both ways: words wanted on the way in, words actually read on the way
        // out. That is why it is a copy and not the table entry.
        uint16_t count = c.Count;
        EXPECT_EQ(brak_read_sr_buffer(&Hw(), c.Offset, &count, data.data()), c.Status);
        EXPECT_EQ(count, c.Read);
        // Only the delivered words are compared; after a partial failure the rest of the buffer
        // has no defined content for this test.
        for (uint16_t i = 0; i < c.Read; ++i) {
            ASSERT_EQ(data[i], Word(c.Offset + i)) << i;
        }
        EXPECT_EQ(Commands(brak_aqc_opc_nvm_read), c.Commands);
        if (c.Aq && c.Status == BRAK_SUCCESS) {
            EXPECT_EQ(Hw().nvm_wb_desc.params[0], 1);  // the last piece carries the last-command flag
        }
        CloseBrak();
    }
}

TEST_F(BrakNvmTest, BufferReads_ControlAndCommandRoadsAlone) {
    ASSERT_NO_FATAL_FAILURE(Up());
    // Ownership matters for the command read further down.
    ASSERT_EQ(brak_acquire_nvm(&Hw(), BRAK_RESOURCE_READ), BRAK_SUCCESS);
    std::vector<uint16_t> by_register(8), by_command(8);
    uint16_t count = 8;
    EXPECT_EQ(brak_read_nvm_buffer_srctl(&Hw(), 0x10, &count, by_register.data()), BRAK_SUCCESS);
    EXPECT_EQ(Commands(brak_aqc_opc_nvm_read), 0u);
    // The previous call wrote its result into the count, so it is set again before it serves as a
    // request.
    count = 8;
    EXPECT_EQ(brak_read_nvm_buffer_aq(&Hw(), 0x10, &count, by_command.data()), BRAK_SUCCESS);
    EXPECT_EQ(Commands(brak_aqc_opc_nvm_read), 1u);
    EXPECT_EQ(by_register, by_command);
    // Equality of the two buffers alone would also hold if both were wrong in the same way.
    // Element 5 of a read from 0x10 is word 0x15, which ties them to the model.
    EXPECT_EQ(by_register[5], Word(0x15));
}

TEST_F(BrakNvmTest, BufferReadLocked_CommandRoadTakesAndGivesBackOwnership) {
    // The test does not acquire anything itself: on the command road the locked call must do one
    // request and one release around its read, and leave the resource free.
    ASSERT_NO_FATAL_FAILURE(Up("", true));
    const uint32_t releases = Commands(brak_aqc_opc_release_resource);
    std::vector<uint16_t> data(4);
    uint16_t count = 4;
    EXPECT_EQ(brak_read_sr_buffer_locked(&Hw(), 0x2D, &count, data.data()), BRAK_SUCCESS);
    EXPECT_EQ(data[0], Word(0x2D));
    EXPECT_EQ(Commands(brak_aqc_opc_request_resource), 1u);
    EXPECT_EQ(Commands(brak_aqc_opc_release_resource), releases + 1);
    EXPECT_TRUE(NvmFree());
    CloseBrak();

    // Ownership refused: its status, and nothing is read.
    ASSERT_NO_FATAL_FAILURE(Up("fault_0x0008=14", true));
    count = 4;
    EXPECT_EQ(brak_read_sr_buffer_locked(&Hw(), 0x2D, &count, data.data()), BRAK_ERR_ADMIN_QUEUE_ERROR);
    EXPECT_EQ(Commands(brak_aqc_opc_nvm_read), 0u);
}

TEST_F(BrakNvmTest, BufferRead_CommandTimesOut_CountsWhatArrived) {
    // Read commands get no answer. The request starts at 2047, so its first piece is a single
    // word; that piece times out, and the count must drop from 3 to 0 since no word arrived.
    ASSERT_NO_FATAL_FAILURE(Up("fault_0x0701=noanswer", true));
    ASSERT_EQ(brak_acquire_nvm(&Hw(), BRAK_RESOURCE_READ), BRAK_SUCCESS);
    std::vector<uint16_t> data(3);
    uint16_t count = 3;
    EXPECT_EQ(brak_read_sr_buffer(&Hw(), 2047, &count, data.data()), BRAK_ERR_ADMIN_QUEUE_TIMEOUT);
    EXPECT_EQ(count, 0);
}

TEST_F(BrakNvmTest, ModuleData_ThroughPointerWord) {
    // 0x7FFF and 0xFFFF are pointer values that stand for no module and must give
    // BRAK_ERR_BAD_PTR. 0x8123 is word 33,059, past the last word 32,767, so the read that follows
    // the pointer fails the register road's range check.
    const struct {
        bool Aq;
        uint16_t Pointer;
        int32_t Status;
    } cases[] = {
        {false, 0x1000, BRAK_SUCCESS}, {true, 0x1000, BRAK_SUCCESS},      {false, 0x7FFF, BRAK_ERR_BAD_PTR},
        {false, 0xFFFF, BRAK_ERR_BAD_PTR}, {false, 0x8123, BRAK_ERR_PARAM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.Aq << " " << c.Pointer);
        ASSERT_NO_FATAL_FAILURE(Up("", c.Aq));
        // The pointer and offset words are read by the caller's ownership; the data under its own.
        if (c.Aq) {
            ASSERT_EQ(brak_acquire_nvm(&Hw(), BRAK_RESOURCE_READ), BRAK_SUCCESS);
        }
        Adapter().SetWord(0x60, c.Pointer);
        Adapter().SetWord(0x1002, 0x10);  // the module's own offset word at module offset 2
        std::vector<uint16_t> data(4, 0);
        uint16_t count = 4;
        // Traced with pointer 0x1000: the module's offset word is at 0x1000 + 2 = 0x1002 and holds
        // 0x10, so the data starts at 0x1002 + 0x10 + 3 = 0x1015.
        EXPECT_EQ(brak_read_sr_module_data(&Hw(), 0x60, 2, 3, &count, data.data()), c.Status);
        if (c.Status == BRAK_SUCCESS) {
            // Words from pointer + module offset + the module's offset word + data offset.
            for (uint16_t i = 0; i < 4; ++i) EXPECT_EQ(data[i], Word(0x1000 + 2 + 0x10 + 3 + i));
        }
        CloseBrak();
    }
    // No pointer word: the module offset counts from word 0.
    ASSERT_NO_FATAL_FAILURE(Up());
    std::vector<uint16_t> data(2, 0);
    uint16_t count = 2;
    // A module pointer of 0 means that no pointer word is followed. Word 0x49 is then itself the
    // offset word, and the data starts at 0x49 plus its content plus 1.
    EXPECT_EQ(brak_read_sr_module_data(&Hw(), 0, 0x49, 1, &count, data.data()), BRAK_SUCCESS);
    EXPECT_EQ(data[0], Word(0x49 + Word(0x49) + 1));
}

// ---- writes ----

TEST_F(BrakNvmTest, Writes_LimitsRefusedBeforeAnyCommand) {
    ASSERT_NO_FATAL_FAILURE(Up());
    ASSERT_EQ(brak_acquire_nvm(&Hw(), BRAK_RESOURCE_WRITE), BRAK_SUCCESS);
    // Large enough for the longest case, so the refusals come from the limits and not from the
    // memory behind them.
    std::vector<uint16_t> data(2049, 0);
    const struct {
        uint32_t Offset;
        uint16_t Words;
    } cases[] = {{0, 2049}, {2047, 2}, {kSrWords - 1, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.Offset << " " << c.Words);
        EXPECT_EQ(brak_write_nvm_aq(&Hw(), 0, c.Offset, c.Words, data.data(), true), BRAK_ERR_NVM);
    }
    uint16_t word = 0;
    EXPECT_EQ(__brak_write_nvm_word(&Hw(), kSrWords, &word), BRAK_ERR_NVM);
    EXPECT_EQ(Commands(brak_aqc_opc_nvm_update), 0u);
}

TEST_F(BrakNvmTest, Writes_WordAndBufferReachTheShadowRam) {
    ASSERT_NO_FATAL_FAILURE(Up());
    ASSERT_EQ(brak_acquire_nvm(&Hw(), BRAK_RESOURCE_WRITE), BRAK_SUCCESS);
    uint16_t word = 0xA55A;
    EXPECT_EQ(__brak_write_nvm_word(&Hw(), 0x70, &word), BRAK_SUCCESS);
    EXPECT_EQ(Word(0x70), 0xA55A);
    EXPECT_EQ(Hw().nvm_wb_desc.params[0], 0);  // last-command flag clear
    std::vector<uint16_t> data = {1, 2, 3};
    // Words 2045 to 2047 end exactly at the sector's end, the furthest a write from there may
    // reach. One more word would cross into the next sector and be refused.
    EXPECT_EQ(__brak_write_nvm_buffer(&Hw(), 0, 2045, 3, data.data()), BRAK_SUCCESS);
    EXPECT_EQ(Word(2045), 1);
    EXPECT_EQ(Word(2047), 3);
    // The last argument sets the last-command flag in the descriptor; the word write above leaves
    // it clear.
    EXPECT_EQ(brak_write_nvm_aq(&Hw(), 0, 0x71, 1, data.data(), true), BRAK_SUCCESS);
    EXPECT_EQ(Hw().nvm_wb_desc.params[0], 1);
    EXPECT_EQ(Word(0x71), 1);
}

// ---- the software checksum ----

TEST_F(BrakNvmTest, Checksum_CountedWordsMatterAreaWordsDoNot) {
    for (const bool aq : {false, true}) {
        SCOPED_TRACE(aq);
        ASSERT_NO_FATAL_FAILURE(Up("", aq));
        // The register road reads without ownership. The command road needs it, and needs it for
        // writing because the checksum is updated further down.
        if (aq) {
            ASSERT_EQ(brak_acquire_nvm(&Hw(), BRAK_RESOURCE_WRITE), BRAK_SUCCESS);
        }
        uint16_t checksum = 0;
        EXPECT_EQ(brak_validate_nvm_checksum(&Hw(), &checksum), BRAK_SUCCESS);
        EXPECT_EQ(checksum, Word(0x3F));
        // Inside the VPD area (0x100) and the auto-load area (0x300): not counted.
        Adapter().SetWord(0x105, Word(0x105) + 1);
        Adapter().SetWord(0x4FF, Word(0x4FF) + 1);
        EXPECT_EQ(brak_validate_nvm_checksum(&Hw(), nullptr), BRAK_SUCCESS);
        // A word of the last sector: counted.
        Adapter().SetWord(kSrWords - 1, Word(kSrWords - 1) + 1);
        // On a mismatch the caller still receives the computed checksum, not the stored one, which
        // is why it can be compared with the model's own calculation and later with the word the
        // update writes.
        EXPECT_EQ(brak_validate_nvm_checksum(&Hw(), &checksum), BRAK_ERR_NVM_CHECKSUM);
        EXPECT_EQ(checksum, emu::BrakShadowChecksum(Adapter()));
        if (aq) {
            EXPECT_EQ(brak_update_nvm_checksum(&Hw()), BRAK_SUCCESS);
            EXPECT_EQ(Word(0x3F), checksum);
            EXPECT_EQ(Hw().nvm_wb_desc.params[0], 1);
            EXPECT_EQ(brak_validate_nvm_checksum(&Hw(), nullptr), BRAK_SUCCESS);
        }
        CloseBrak();
    }
}

// Each skipped area is exactly 512 words from the word its pointer names: the words just before
// and just after it count, its first and last do not.
TEST_F(BrakNvmTest, Checksum_AreaBoundaries) {
    // The areas are 0x100 to 0x2FF and 0x600 to 0x7FF. The pointers are set while opening, so the
    // stored checksum already fits them; otherwise the uncounted cases would fail too.
    ASSERT_NO_FATAL_FAILURE(Up("sr_0x2F=0x100 sr_0x3E=0x600"));
    const struct {
        uint32_t Word;
        bool Counted;
    } cases[] = {{0xFF, true},  {0x100, false}, {0x2FF, false}, {0x300, true},
                 {0x5FF, true}, {0x600, false}, {0x7FF, false}, {0x800, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Word);
        // The old value is put back after each case, so just one word differs from the valid image
        // at a time.
        const uint16_t kept = Word(c.Word);
        Adapter().SetWord(c.Word, static_cast<uint16_t>(kept + 1));
        EXPECT_EQ(brak_validate_nvm_checksum(&Hw(), nullptr), c.Counted ? BRAK_ERR_NVM_CHECKSUM : BRAK_SUCCESS);
        Adapter().SetWord(c.Word, kept);
    }
}

// Skipped words are skipped once, wherever the areas lie: over each other, over the checksum word,
// across a sector's end, one inside the other.
TEST_F(BrakNvmTest, Checksum_AreasOverlappingEachOtherOrASectorEnd) {
    // In the first layout the areas 0x100 to 0x2FF and 0x200 to 0x3FF share 0x200 to 0x2FF. The
    // second and last cover the checksum word 0x3F. In the third 0x700 to 0x8FF runs over the
    // sector end at 0x800, and the fourth names the same area twice. Code that subtracts an area
    // or the checksum word separately would take shared words out twice.
    const char* layouts[] = {"sr_0x2F=0x100 sr_0x3E=0x200", "sr_0x2F=0x0 sr_0x3E=0x600", "sr_0x2F=0x700 sr_0x3E=0x7F0",
                             "sr_0x2F=0x900 sr_0x3E=0x900", "sr_0x2F=0x20 sr_0x3E=0x7FF"};
    for (const char* layout : layouts) {
        SCOPED_TRACE(layout);
        ASSERT_NO_FATAL_FAILURE(Up(layout));
        uint16_t checksum = 0;
        // The calculation is called directly, so the sum itself is compared with the model's and
        // not just a pass or fail.
        EXPECT_EQ(brak_calc_nvm_checksum(&Hw(), &checksum), BRAK_SUCCESS);
        EXPECT_EQ(checksum, emu::BrakShadowChecksum(Adapter()));
        CloseBrak();
    }
}

TEST_F(BrakNvmTest, Checksum_VpdPointerBeyondShadowRam_SkipsNoWords) {
    ASSERT_NO_FATAL_FAILURE(Up("sr_0x2F=0xFFFF"));
    // A pointer past the last word is not an error: the checksum is still valid, only with no VPD
    // area left out.
    EXPECT_EQ(brak_validate_nvm_checksum(&Hw(), nullptr), BRAK_SUCCESS);
    // The former VPD area is counted now.
    Adapter().SetWord(0x105, Word(0x105) + 1);
    EXPECT_EQ(brak_validate_nvm_checksum(&Hw(), nullptr), BRAK_ERR_NVM_CHECKSUM);
}

TEST_F(BrakNvmTest, Checksum_ShadowRamSmallerThanASector_Computed) {
    ASSERT_NO_FATAL_FAILURE(Up());
    // The model's memory stays as it was; only the size the driver believes in shrinks. A
    // calculation that always read whole sectors of 2048 words would run past the 512-word limit
    // and fail.
    Model().Poke(BRAK_GLNVM_GENS, 0x1);  // size code 0: 512 words
    ASSERT_EQ(brak_init_nvm(&Hw()), BRAK_SUCCESS);
    uint16_t sum = 0;
    // The skipped area covers 0x100 to 0x2FF, so it takes all the words from 0x100 to the end at
    // 0x1FF. What counts is 0 to 0xFF without the checksum word 0x3F.
    for (uint32_t i = 0; i < 0x100; ++i)
        if (i != 0x3F) sum = static_cast<uint16_t>(sum + Word(i));  // 0x100 on is the VPD area
    uint16_t checksum = 0;
    EXPECT_EQ(brak_calc_nvm_checksum(&Hw(), &checksum), BRAK_SUCCESS);
    // The checksum is what brings the 16-bit sum up to 0xBABA. The cast keeps the subtraction
    // modulo 65536: a sum of 0xBABB gives 0xFFFF.
    EXPECT_EQ(checksum, static_cast<uint16_t>(0xBABA - sum));
}

TEST_F(BrakNvmTest, Checksum_WordsUnreadable_ChecksumError) {
    ASSERT_NO_FATAL_FAILURE(Up());
    Model().Poke(BRAK_GLNVM_SRCTL, 0);  // the done bit never comes
    uint16_t checksum = 0x5555;
    // The read timeout is reported as a checksum error, and the output keeps its start value
    // 0x5555, so callers may use it only after success.
    EXPECT_EQ(brak_calc_nvm_checksum(&Hw(), &checksum), BRAK_ERR_NVM_CHECKSUM);
    EXPECT_EQ(checksum, 0x5555);
    // The update has to stop when the calculation fails; otherwise it would store a checksum built
    // from words it could not read.
    EXPECT_EQ(brak_update_nvm_checksum(&Hw()), BRAK_ERR_NVM_CHECKSUM);
    EXPECT_EQ(Commands(brak_aqc_opc_nvm_update), 0u);
}

}  // namespace

}  // namespace braknvm_test
