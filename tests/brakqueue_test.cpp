// The 40G admin queue, its firmware command roads and the shared code's initialisation and
// reset, driven through the emulated 40G adapter.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "../adapters/module5/brak_adminq.h"
#include "../adapters/module5/brak_common.h"
#include "../adapters/module5/brak_osdep.h"
#include "emubasedriver.h"
#include "support/brakadapter.h"

namespace brakqueue_test {

namespace {

// Runs the admin queue and the code around it against the emulated adapter and checks status
// codes, registers, command counts and elapsed time. A command takes one of three roads: the PF
// rings, the tools rings that are taken and given back around an operation, or the base driver
// when there are no rings. The helpers open the adapter for a road, key strings such as
// fault_0x0110 set how the firmware misbehaves, and registers are poked for states it would not
// reach by itself. The last part covers the shared code's start, reset and hardware clearing. Time
// is counted in nanoseconds.
constexpr uint64_t kMs = 1000000;  // nanoseconds

// Starts from a zeroed descriptor, so fields that the fill call does not set are known. Tests add
// flags and parameters afterwards.
brak_aq_desc Direct(uint16_t opcode) {
    brak_aq_desc desc{};
    brak_fill_dflt_direct_cmd_desc(&desc, opcode);
    return desc;
}

// Tests that loop over cases open and close the adapter in each round, so that rings, fault
// settings and command counts start afresh.
class BrakQueueTest : public BrakAdapterTest {
protected:
    // Opens with the PF register set and brings both rings up.
    void BringUpPf(const std::string& keys = "") {
        ASSERT_NO_FATAL_FAILURE(OpenBrak({.Keys = keys, .Tools = false}));
        ASSERT_EQ(brak_init_adminq(&Hw()), BRAK_SUCCESS);
    }
    // Opens with the tools register set and brings the queue up through the dispatcher.
    void BringUpTools(const std::string& keys = "") {
        // No Tools entry here: the tools register set is what OpenBrak uses when it is not told
        // otherwise. The dispatcher call also keeps the record of whether the queue runs, which
        // brak_init_adminq alone does not get from these tests.
        ASSERT_NO_FATAL_FAILURE(OpenBrak({.Keys = keys}));
        ASSERT_EQ(KopInitializeAdminQ(Handle, 32), KOP_SUCCESS);
    }
    uint32_t Reg(uint32_t offset) { return Model().Peek(offset); }
};

// ---- bring-up and shutdown ----

TEST_F(BrakQueueTest, InitAdminq_PfSet_ProgramsRingsAndReadsVersion) {
    BringUpPf();
    EXPECT_EQ(Reg(BRAK_PF_ATQLEN), 32u | BRAK_AQ_LEN_ENABLE);
    EXPECT_EQ(Reg(BRAK_PF_ARQLEN), 32u | BRAK_AQ_LEN_ENABLE);
    // The receive ring is handed to the firmware with its tail at 32 - 1 = 31. One slot stays
    // back, since equal head and tail must mean an empty ring.
    EXPECT_EQ(Reg(BRAK_PF_ARQT), 31u);
    EXPECT_EQ(Reg(BRAK_PF_ATQBAL), static_cast<uint32_t>(Hw().aq.asq.desc_buf.pa));
    // The tools queue has registers of its own, which a bring-up on the PF set must not touch.
    EXPECT_EQ(Reg(BRAK_TOOLS_ATQLEN), 0u);
    EXPECT_EQ(Hw().aq.asq_cmd_timeout, BRAK_ASQ_CMD_TIMEOUT);
    EXPECT_EQ(Hw().aq.fw_maj_ver, 8);
    EXPECT_EQ(Hw().aq.fw_min_ver, 5);
    EXPECT_EQ(Hw().aq.fw_build, 0xC0DEu);
    EXPECT_EQ(Hw().aq.api_maj_ver, 1);
    EXPECT_EQ(Hw().aq.api_min_ver, 11);
    // First-generation PF, API 1.11: every flag but the second generation's shadow-RAM command.
    EXPECT_EQ(Hw().flags, 0xF6u);
    EXPECT_EQ(brak_init_adminq(&Hw()), BRAK_ERR_NOT_READY);  // already up

    EXPECT_EQ(brak_shutdown_adminq(&Hw()), BRAK_SUCCESS);
    EXPECT_EQ(Commands(brak_aqc_opc_queue_shutdown), 1u);
    EXPECT_EQ(Reg(BRAK_PF_ATQLEN), 0u);
    EXPECT_EQ(Reg(BRAK_PF_ARQLEN), 0u);
    // A count of 0 is the mark of a ring that is down. Further shutdowns of either queue see it
    // and answer not ready instead of freeing the memory twice.
    EXPECT_EQ(Hw().aq.asq.count, 0);
    EXPECT_EQ(brak_aq_shutdown_send_queue(&Hw()), BRAK_ERR_NOT_READY);
    EXPECT_EQ(brak_aq_shutdown_receive_queue(&Hw()), BRAK_ERR_NOT_READY);
}

TEST_F(BrakQueueTest, InitAdminq_CapabilityFlagsFollowMacTypeAndApi) {
    struct Case {
        uint32_t MacType;
        const char* Api;
        uint64_t Flags;
    } cases[] = {
        {BRAK_MAC_FIRST_PF, "1.6", 0x00},  {BRAK_MAC_FIRST_PF, "1.7", 0x16},  {BRAK_MAC_SECOND_PF, "1.6", 0x11},
        {BRAK_MAC_SECOND_PF, "1.8", 0xB1}, {BRAK_MAC_SECOND_PF, "1.9", 0xF5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Api);
        ASSERT_NO_FATAL_FAILURE(OpenBrak({.Keys = std::string("api_version=") + c.Api, .Tools = false}));
        // Overrides the type found at opening. It must be set before the bring-up, which works out
        // the flags.
        Hw().mac_type = c.MacType;
        ASSERT_EQ(brak_init_adminq(&Hw()), BRAK_SUCCESS);
        EXPECT_EQ(Hw().flags, c.Flags);
        CloseBrak();
    }
}

TEST_F(BrakQueueTest, InitAdminq_NewerApiMajor_RefusedUnlessSkipped) {
    for (uint8_t skip : {0, 1}) {
        ASSERT_NO_FATAL_FAILURE(OpenBrak({.Keys = "api_version=2.0", .Tools = false}));
        Hw().skip_api_check = skip;
        // Major version 2 is refused although the queue itself works, because the version is read
        // over that queue. The refusal must take both rings down again, hence the two count
        // checks.
        EXPECT_EQ(brak_init_adminq(&Hw()), skip != 0 ? BRAK_SUCCESS : BRAK_ERR_FIRMWARE_API_VERSION);
        EXPECT_EQ(Hw().aq.asq.count != 0, skip != 0);
        EXPECT_EQ(Hw().aq.arq.count != 0, skip != 0);
        CloseBrak();
    }
}

TEST_F(BrakQueueTest, InitAdminq_VersionQueryTimesOutTenTimes_RingsDown) {
    ASSERT_NO_FATAL_FAILURE(OpenBrak({.Keys = "fault_0x0001=noanswer", .Tools = false}));
    const uint64_t start = Now();
    EXPECT_EQ(brak_init_adminq(&Hw()), BRAK_ERR_ADMIN_QUEUE_TIMEOUT);
    // The whole query is repeated ten times before the bring-up gives up, for 10 x 600 ms = 6 s.
    // The upper limit leaves room for less than one more wait.
    EXPECT_EQ(Commands(brak_aqc_opc_get_version), 10u);
    // Ten command timeouts of 500 ms, each followed by a 100 ms wait.
    EXPECT_GE(Now() - start, 10 * (500 + 100) * kMs);
    EXPECT_LT(Now() - start, 10 * (500 + 100) * kMs + 100 * kMs);
    EXPECT_EQ(Hw().aq.asq.count, 0);
    EXPECT_EQ(Hw().aq.arq.count, 0);
}

TEST_F(BrakQueueTest, InitAdminq_VersionQueryAnsweredAfterTimeouts_Succeeds) {
    // The number after the colon limits the fault: three queries stay unanswered and the fourth
    // succeeds, so four are counted.
    ASSERT_NO_FATAL_FAILURE(OpenBrak({.Keys = "fault_0x0001=noanswer:3", .Tools = false}));
    EXPECT_EQ(brak_init_adminq(&Hw()), BRAK_SUCCESS);
    EXPECT_EQ(Commands(brak_aqc_opc_get_version), 4u);
    EXPECT_EQ(Hw().aq.fw_maj_ver, 8);
}

TEST_F(BrakQueueTest, InitAdminq_SizesMissing_WrongConfiguration) {
    ASSERT_NO_FATAL_FAILURE(OpenBrak({.Tools = false}));
    // OpenBrak has filled in the ring and buffer sizes; clearing one of them is enough. The check
    // comes before the first register write, so the send queue's length register stays 0.
    Hw().aq.asq_buf_size = 0;
    EXPECT_EQ(brak_init_adminq(&Hw()), BRAK_ERR_CONFIG);
    EXPECT_EQ(Reg(BRAK_PF_ATQLEN), 0u);
}

// ---- send ----

TEST_F(BrakQueueTest, Send_ReturnCodes_MapToStatusAndKeepRawCode) {
    struct Case {
        uint16_t ReturnValue;
        int32_t Status;
        uint32_t LastStatus;
    } cases[] = {{0x0100, BRAK_SUCCESS, 0}, {12, BRAK_ERR_NOT_READY, 12}, {5, BRAK_ERR_ADMIN_QUEUE_ERROR, 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ReturnValue);
        ASSERT_NO_FATAL_FAILURE(BringUpPf("fault_0x0110=" + std::to_string(c.ReturnValue)));
        brak_aq_desc desc = Direct(brak_aqc_opc_clear_pxe_mode);
        EXPECT_EQ(brak_asq_send_command(&Hw(), &desc, nullptr, 0, nullptr), c.Status);
        EXPECT_EQ(desc.retval, c.ReturnValue);
        EXPECT_EQ(Hw().aq.asq_last_status, c.LastStatus);
        CloseBrak();
    }
}

TEST_F(BrakQueueTest, Send_BufferTravelsBothWays) {
    BringUpPf();
    brak_aq_desc desc = Direct(0x0107);  // MAC address read: 24 bytes from the firmware
    // The caller has to announce the buffer with this flag; the send fills in the data length.
    desc.flags |= BRAK_AQ_FLAG_BUF;
    uint8_t buffer[24];
    std::memset(buffer, 0xEE, sizeof(buffer));
    ASSERT_EQ(brak_asq_send_command(&Hw(), &desc, buffer, sizeof(buffer), nullptr), BRAK_SUCCESS);
    EXPECT_EQ(desc.datalen, sizeof(buffer));
    // Six bytes of the fill pattern are compared with the start of the buffer: a difference shows
    // that the firmware's data was copied back over it.
    EXPECT_NE(std::memcmp(buffer, std::vector<uint8_t>(24, 0xEE).data(), 6), 0);  // the address came back
}

TEST_F(BrakQueueTest, Send_NoWriteBack_TimesOutOrReportsCriticalError) {
    for (bool critical : {false, true}) {
        SCOPED_TRACE(critical);
        ASSERT_NO_FATAL_FAILURE(BringUpPf("fault_0x0110=noanswer"));
        // Set after the bring-up, so that just the tested command meets it. The critical error
        // changes the status that is reported, not the waiting: both rounds run the full 500 ms.
        Model().CriticalError = critical ? emu::EmuFaultAlways() : emu::EmuFaultOff();
        brak_aq_desc desc = Direct(brak_aqc_opc_clear_pxe_mode);
        const uint64_t start = Now();
        EXPECT_EQ(brak_asq_send_command(&Hw(), &desc, nullptr, 0, nullptr),
                  critical ? BRAK_ERR_ADMIN_QUEUE_CRITICAL_ERROR : BRAK_ERR_ADMIN_QUEUE_TIMEOUT);
        EXPECT_GE(Now() - start, 500 * kMs);
        EXPECT_LT(Now() - start, 501 * kMs);
        CloseBrak();
    }
}

TEST_F(BrakQueueTest, Send_FullRing_ThirtyOneInFlightThenQueueFull) {
    BringUpPf("ring_latency_us=100000");
    // Cleaning returns the number of free slots. A ring of 32 offers 31 at most, because a
    // completely full ring could not be told from an empty one.
    EXPECT_EQ(brak_asq_clean(&Hw()), 31);
    brak_aq_send_options async{};
    // Asynchronous sends return once the descriptor is placed, so the loop can fill the ring while
    // the 100 ms latency keeps the firmware from answering.
    async.async = 1;
    for (int i = 0; i < 31; ++i) {
        brak_aq_desc desc = Direct(brak_aqc_opc_clear_pxe_mode);
        ASSERT_EQ(brak_asq_send_command(&Hw(), &desc, nullptr, 0, &async), BRAK_SUCCESS) << i;
    }
    EXPECT_EQ(brak_asq_clean(&Hw()), 0);
    brak_aq_desc desc = Direct(brak_aqc_opc_clear_pxe_mode);
    EXPECT_EQ(brak_asq_send_command(&Hw(), &desc, nullptr, 0, &async), BRAK_ERR_ADMIN_QUEUE_FULL);

    // Once the firmware has worked the ring, cleaning retires every slot.
    KopDelayMilliseconds(200);
    EXPECT_EQ(brak_asq_clean(&Hw()), 31);
    // 31 and not 32: the send refused for a full ring never reached the firmware.
    EXPECT_EQ(Commands(brak_aqc_opc_clear_pxe_mode), 31u);
}

TEST_F(BrakQueueTest, Send_PostponedAsync_PlacesWithoutDoorbell) {
    BringUpPf();
    const uint32_t commands = Model().RingCommands;
    const uint32_t tail = Reg(BRAK_PF_ATQT);
    brak_aq_send_options options{};
    options.async = 1;
    options.postpone = 1;
    brak_aq_desc desc = Direct(brak_aqc_opc_clear_pxe_mode);
    EXPECT_EQ(brak_asq_send_command(&Hw(), &desc, nullptr, 0, &options), BRAK_SUCCESS);
    // The descriptor is in the ring, but the tail register was not moved, so the firmware has not
    // been told of it.
    EXPECT_EQ(Reg(BRAK_PF_ATQT), tail);
    EXPECT_EQ(Model().RingCommands, commands);

    options.async = 0;  // postpone alone is refused
    // A synchronous caller would wait for an answer to a command that the firmware does not know
    // about, so the combination is a parameter error.
    EXPECT_EQ(brak_asq_send_command(&Hw(), &desc, nullptr, 0, &options), BRAK_ERR_PARAM);
}

TEST_F(BrakQueueTest, Send_RefusesOversizeBufferAndDownQueue) {
    BringUpPf();
    // One byte more than 4096. The size is checked before the descriptor is placed, and a queue
    // that is down gives a status of its own further below.
    std::vector<uint8_t> big(4097);
    brak_aq_desc desc = Direct(0x0107);
    EXPECT_EQ(brak_asq_send_command(&Hw(), &desc, big.data(), static_cast<uint16_t>(big.size()), nullptr),
              BRAK_ERR_INVALID_SIZE);
    brak_shutdown_adminq(&Hw());
    EXPECT_EQ(brak_asq_send_command(&Hw(), &desc, nullptr, 0, nullptr), BRAK_ERR_NOT_READY_QUEUE);
}

TEST_F(BrakQueueTest, Send_HeadOutOfRange_OverrunAndNoEndlessClean) {
    BringUpPf();
    // The ring has slots 0 to 31, so a head of 40 cannot come from a working device.
    Model().Poke(BRAK_PF_ATQH, 40);
    brak_aq_desc desc = Direct(brak_aqc_opc_clear_pxe_mode);
    EXPECT_EQ(brak_asq_send_command(&Hw(), &desc, nullptr, 0, nullptr), BRAK_ERR_ADMIN_QUEUE_FULL);
    // A head outside the ring never matches a slot: cleaning stops after one pass and retires
    // nothing for good (the version query's slot stays counted until the head passes it).
    EXPECT_EQ(brak_asq_clean(&Hw()), 30);
    // Puts the head back inside the ring before the fixture closes the adapter.
    Model().Poke(BRAK_PF_ATQH, 0);
}

// ---- receive ----

TEST_F(BrakQueueTest, Receive_NoEvent_NoWorkAndNothingPending) {
    BringUpPf();
    brak_aq_event event{};
    // Starts at a value other than 0 to show that the call writes it even when there is no event.
    uint16_t pending = 7;
    EXPECT_EQ(brak_arq_receive_event(&Hw(), &event, &pending), BRAK_ERR_ADMIN_QUEUE_NO_WORK);
    EXPECT_EQ(pending, 0);
}

TEST_F(BrakQueueTest, Receive_EventLongerThanCallerBuffer_DeliversBufferLength) {
    BringUpPf();
    emu::EmuBrakDescriptor posted;
    posted.Opcode = 0x0703;
    ASSERT_TRUE(Model().PostEvent(0, posted, std::vector<uint8_t>(100, 0x5A)));
    // A second event without data stays in the ring, so the first receive has to report one
    // pending.
    ASSERT_TRUE(Model().PostEvent(0, posted, {}));
    uint8_t buffer[40] = {};
    brak_aq_event event{};
    event.buf_len = sizeof(buffer);
    event.msg_buf = buffer;
    uint16_t pending = 0;
    EXPECT_EQ(brak_arq_receive_event(&Hw(), &event, &pending), BRAK_SUCCESS);
    EXPECT_EQ(event.desc.opcode, 0x0703);
    // The smaller of the event's 100 bytes and the caller's 40 is copied and reported; the rest of
    // the event is lost when its slot is given back.
    EXPECT_EQ(event.msg_len, sizeof(buffer));
    EXPECT_EQ(buffer[sizeof(buffer) - 1], 0x5A);
    EXPECT_EQ(pending, 1);
    // The tail stood at 31; handing back slot 0 moves it on by one, which wraps to 0.
    EXPECT_EQ(Reg(BRAK_PF_ARQT), 0u);  // the slot went back to the firmware
}

// A firmware that writes back a data length beyond the slot's buffer gets only the buffer copied.
TEST_F(BrakQueueTest, Receive_DataLengthAboveSlotBuffer_BoundedBySlot) {
    BringUpPf();
    // The descriptor is written into ring memory by hand, since it must claim 0x2000 = 8192 bytes
    // whatever buffer the slot really has.
    brak_aq_desc written{};
    written.opcode = 0x0703;
    written.flags = BRAK_AQ_FLAG_BUF | BRAK_AQ_FLAG_LB;
    written.datalen = 0x2000;
    uint8_t wire[BRAK_AQ_DESC_SIZE];
    brak_desc_to_wire(&written, wire);
    ASSERT_TRUE(Host->host().PhysWrite(Hw().aq.arq.desc_buf.pa, wire, sizeof(wire)));
    // Moving the head from 0 to 1 is what makes slot 0 count as written, so it comes after the
    // descriptor is in place.
    Model().Poke(BRAK_PF_ARQH, 1);

    // As large as the claimed length, so the caller's buffer cannot be the limit: the 4096 bytes
    // delivered come from the slot.
    std::vector<uint8_t> buffer(0x2000);
    brak_aq_event event{};
    event.buf_len = static_cast<uint16_t>(buffer.size());
    event.msg_buf = buffer.data();
    EXPECT_EQ(brak_arq_receive_event(&Hw(), &event, nullptr), BRAK_SUCCESS);
    EXPECT_EQ(event.msg_len, 4096);
}

TEST_F(BrakQueueTest, Receive_ErrorFlag_DeliveredWithAdminQueueError) {
    BringUpPf();
    emu::EmuBrakDescriptor posted;
    posted.Opcode = 0x0702;
    posted.ReturnValue = 5;
    ASSERT_TRUE(Model().PostEvent(0, posted, {}));
    brak_aq_event event{};
    // An error code in the event is no reason to drop it: the descriptor is filled in all the
    // same, and the code is kept in arq_last_status.
    EXPECT_EQ(brak_arq_receive_event(&Hw(), &event, nullptr), BRAK_ERR_ADMIN_QUEUE_ERROR);
    EXPECT_EQ(event.desc.opcode, 0x0702);
    EXPECT_EQ(Hw().aq.arq_last_status, 5u);
}

TEST_F(BrakQueueTest, ReceiveAdminQCmd_CopiesDescriptorAndCallersShare) {
    BringUpPf();
    emu::EmuBrakDescriptor posted;
    posted.Opcode = 0x0701;
    ASSERT_TRUE(Model().PostEvent(0, posted, std::vector<uint8_t>(10, 0xA5)));
    uint8_t wire[BRAK_AQ_DESC_SIZE] = {};
    uint8_t buffer[8] = {};
    uint32_t pending = 9;
    EXPECT_EQ(KopReceiveAdminQCmd(Handle, wire, sizeof(wire), buffer, sizeof(buffer), &pending), KOP_SUCCESS);
    brak_aq_desc desc{};
    brak_desc_from_wire(&desc, wire);
    EXPECT_EQ(desc.opcode, 0x0701);
    // The data length in the descriptor stays at the event's 10 although the caller took 8, so a
    // caller can tell that its buffer was too short.
    EXPECT_EQ(desc.datalen, 10);
    EXPECT_EQ(buffer[7], 0xA5);
    EXPECT_EQ(pending, 0u);
    EXPECT_EQ(KopReceiveAdminQCmd(Handle, wire, sizeof(wire), nullptr, 0, &pending), KOP_NO_RECEIVE_PENDING);
    // A descriptor is 32 bytes here; a shorter caller's area is refused before anything is taken
    // from the ring.
    EXPECT_EQ(_KopBrakReceiveAdminQCmd(Handle, wire, 16, nullptr, 0, &pending), KOP_INVALID_PARAMETER);
}

// ---- tools-queue road ----

TEST_F(BrakQueueTest, Tools_InitializeGivesQueueBack_AcquisitionsNest) {
    BringUpTools();
    // Running means that the queue may be used, not that its registers are programmed: on the
    // tools set the rings are up during an acquisition only.
    EXPECT_EQ(State->QueueRunning, 1);
    EXPECT_EQ(Reg(BRAK_TOOLS_ATQLEN), 0u);  // given back at once
    EXPECT_EQ(Reg(BRAK_PF_SELECT) & 0xF, 0u);

    EXPECT_EQ(_KopBrakAcquireToolsAq(Handle, true), KOP_SUCCESS);
    EXPECT_EQ(Reg(BRAK_TOOLS_ATQLEN), 32u | BRAK_AQ_LEN_ENABLE);
    EXPECT_EQ(Commands(brak_aqc_opc_set_pf_context), 1u);
    EXPECT_EQ(_KopBrakAcquireToolsAq(Handle, true), KOP_SUCCESS);
    EXPECT_EQ(Commands(brak_aqc_opc_set_pf_context), 1u);  // already ours: not taken again
    // Two acquisitions need two releases. The first release just lowers the count, the second
    // takes the rings down, and a third finds nothing held.
    EXPECT_EQ(State->ToolsNesting, 2);

    EXPECT_EQ(_KopBrakReleaseToolsAq(Handle), KOP_SUCCESS);
    EXPECT_EQ(Reg(BRAK_TOOLS_ATQLEN), 32u | BRAK_AQ_LEN_ENABLE);
    EXPECT_EQ(_KopBrakReleaseToolsAq(Handle), KOP_SUCCESS);
    EXPECT_EQ(Reg(BRAK_TOOLS_ATQLEN), 0u);
    EXPECT_EQ(Reg(BRAK_TOOLS_ARQLEN), 0u);
    EXPECT_EQ(_KopBrakReleaseToolsAq(Handle), KOP_RESOURCE_UNAVAILABLE);  // not held

    EXPECT_EQ(KopInitializeAdminQ(Handle, 32), KOP_ADMIN_QUEUE_ALREADY_INITIALIZED);
    EXPECT_EQ(KopShutdownAdminQ(Handle), KOP_SUCCESS);
    EXPECT_EQ(State->QueueRunning, 0);
    // After the shutdown the running mark is cleared, while the mark that the queue was once
    // brought up stays.
    EXPECT_EQ(State->QueueBroughtUp, 1);
    EXPECT_EQ(Commands(brak_aqc_opc_queue_shutdown), 0u);  // the tools queue sends no shutdown
}

TEST_F(BrakQueueTest, Tools_SendAdminQCmd_TakesAndGivesBackTheQueue) {
    BringUpTools();
    brak_aq_desc desc = Direct(brak_aqc_opc_get_version);
    // One array serves as request and answer: the call writes the completed descriptor back over
    // it, so the version can be read from bytes 24-25 afterwards.
    uint8_t wire[BRAK_AQ_DESC_SIZE];
    brak_desc_to_wire(&desc, wire);
    EXPECT_EQ(KopSendAdminQCmd(Handle, wire, sizeof(wire), nullptr, 0, 0), KOP_SUCCESS);
    brak_desc_from_wire(&desc, wire);
    EXPECT_EQ(brak_desc_param16(&desc, 24), 8);  // the firmware major version came back
    EXPECT_EQ(Reg(BRAK_TOOLS_ATQLEN), 0u);
    // Every acquisition made for the command was released again. The same must hold after refused
    // parameters, such as a buffer pointer with length 0, so the length register is checked once
    // more below.
    EXPECT_EQ(State->ToolsNesting, 0);

    EXPECT_EQ(_KopBrakSendAdminQCmd(Handle, wire, 16, nullptr, 0, 0), KOP_INVALID_PARAMETER);
    EXPECT_EQ(_KopBrakSendAdminQCmd(Handle, wire, sizeof(wire), wire, 0, 0), KOP_INVALID_PARAMETER);
    EXPECT_EQ(Reg(BRAK_TOOLS_ATQLEN), 0u);
}

TEST_F(BrakQueueTest, Tools_OwnedByAnotherProgram_ToleratedAtOpenRefusedForOperations) {
    ASSERT_NO_FATAL_FAILURE(OpenBrak({.Keys = "tools_busy=held"}));
    // What the other program has put into the tools registers. The values are kept to play its
    // return later and to prove that nothing overwrote them.
    const uint32_t length = Reg(BRAK_TOOLS_ATQLEN);
    const uint32_t base = Reg(BRAK_TOOLS_ATQBAL);
    EXPECT_EQ(KopInitializeAdminQ(Handle, 32), KOP_TOOLS_ADMIN_QUEUE_INITIALIZATION_FAILED);
    EXPECT_EQ(_KopBrakAcquireToolsAq(Handle, true), KOP_RESOURCE_UNAVAILABLE);

    // The queue came up while the other program was away; it takes the queue in between.
    Model().Poke(BRAK_TOOLS_ATQLEN, 0);
    ASSERT_EQ(KopInitializeAdminQ(Handle, 32), KOP_SUCCESS);
    Model().Poke(BRAK_TOOLS_ATQLEN, length);
    Model().Poke(BRAK_TOOLS_ATQBAL, base);
    brak_aq_desc desc = Direct(brak_aqc_opc_get_version);
    uint8_t wire[BRAK_AQ_DESC_SIZE];
    brak_desc_to_wire(&desc, wire);
    EXPECT_EQ(_KopBrakSendAdminQCmd(Handle, wire, sizeof(wire), nullptr, 0, 0), KOP_RESOURCE_UNAVAILABLE);
    EXPECT_EQ(_KopBrakClearSendAdminQ(Handle), KOP_RESOURCE_UNAVAILABLE);
    uint32_t pending = 0;
    EXPECT_EQ(_KopBrakReceiveAdminQCmd(Handle, wire, sizeof(wire), nullptr, 0, &pending), KOP_RESOURCE_UNAVAILABLE);
    EXPECT_EQ(Reg(BRAK_TOOLS_ATQLEN), length);  // its registers are left alone
    EXPECT_EQ(Reg(BRAK_TOOLS_ATQBAL), base);
    // A refused acquisition must not be counted; otherwise the next release would take down rings
    // that belong to someone else.
    EXPECT_EQ(State->ToolsNesting, 0);
}

TEST_F(BrakQueueTest, Tools_CriticalError_FourRetryPasses) {
    struct Case {
        const char* Fault;
        int32_t Status;
        uint32_t Sends;
        uint32_t Probes;
    } cases[] = {
        {"fault_0x0110=noanswer", BRAK_ERR_ADMIN_QUEUE_CRITICAL_ERROR, 5, 4},  // lost for good
        {"fault_0x0110=noanswer:2", BRAK_SUCCESS, 3, 2},                       // back on the second pass
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Fault);
        ASSERT_NO_FATAL_FAILURE(BringUpTools(c.Fault));
        // Held by the test itself, so the retries have to replace the queue underneath an
        // acquisition that is still open.
        ASSERT_EQ(_KopBrakAcquireToolsAq(Handle, false), KOP_SUCCESS);
        // Opening and initialising have already sent version queries, so the probes are counted
        // from here.
        const uint32_t probes = Commands(brak_aqc_opc_get_version);
        // Stays on even in the case that recovers: it matters when an answer is missing, and
        // answered commands pass as usual.
        Model().CriticalError = emu::EmuFaultAlways();
        brak_aq_desc desc = Direct(brak_aqc_opc_clear_pxe_mode);
        const uint64_t start = Now();
        EXPECT_EQ(brak_route_aq_command(&Hw(), &desc, nullptr, 0, nullptr), c.Status);
        EXPECT_EQ(Commands(brak_aqc_opc_clear_pxe_mode), c.Sends);
        EXPECT_EQ(Commands(brak_aqc_opc_get_version) - probes, c.Probes);
        // Each pass waits 500 ms before its fresh queue; each lost command its 500 ms timeout.
        EXPECT_GE(Now() - start, (c.Probes * 500 + (c.Sends - (c.Status == 0 ? 1 : 0)) * 500) * kMs);
        EXPECT_EQ(State->ToolsNesting, 1);  // the nesting survives the fresh queue
        Model().CriticalError = emu::EmuFaultOff();
        EXPECT_EQ(_KopBrakReleaseToolsAq(Handle), KOP_SUCCESS);
        CloseBrak();
    }
}

TEST_F(BrakQueueTest, Tools_CriticalErrorOnSendAdminQCmd_MapsToCriticalStatus) {
    BringUpTools("fault_0x0110=noanswer");
    Model().CriticalError = emu::EmuFaultAlways();
    brak_aq_desc desc = Direct(brak_aqc_opc_clear_pxe_mode);
    uint8_t wire[BRAK_AQ_DESC_SIZE];
    brak_desc_to_wire(&desc, wire);
    // The retries have run out by then. The critical error keeps a status of its own on the way
    // out and is not merged with the timeout.
    EXPECT_EQ(KopSendAdminQCmd(Handle, wire, sizeof(wire), nullptr, 0, 0), KOP_ADMIN_QUEUE_CRITICAL_ERROR);
    Model().CriticalError = emu::EmuFaultOff();
}

TEST_F(BrakQueueTest, PfSet_SendWithQueueNotRunning_FeatureNotEnabled) {
    ASSERT_NO_FATAL_FAILURE(OpenBrak({.Tools = false}));
    uint8_t wire[BRAK_AQ_DESC_SIZE] = {};
    // Opening does not start the queue. The state is checked before a send, so the caller learns
    // that the queue is off and does not wait for a timeout.
    EXPECT_EQ(_KopBrakSendAdminQCmd(Handle, wire, sizeof(wire), nullptr, 0, 0), KOP_FEATURE_NOT_ENABLED_HW);
    // The acquisition pair does nothing on the PF register set.
    EXPECT_EQ(_KopBrakAcquireToolsAq(Handle, true), KOP_SUCCESS);
    EXPECT_EQ(State->ToolsNesting, 0);
}

TEST_F(BrakQueueTest, ControlQ_OnlyTypeOneIsTheAdminQueue) {
    ASSERT_NO_FATAL_FAILURE(OpenBrak({.Tools = false}));
    EXPECT_TRUE(_KopBrakIsControlQSupported(Handle, 1));
    EXPECT_FALSE(_KopBrakIsControlQSupported(Handle, 2));
    // Type 2 is refused before the queue is touched, so the bring-up with type 1 right after it
    // still starts from a stopped queue.
    EXPECT_EQ(_KopBrakInitializeControlQ(Handle, 2, 32), KOP_INVALID_PARAMETER);
    EXPECT_EQ(_KopBrakInitializeControlQ(Handle, 1, 32), KOP_SUCCESS);
    EXPECT_EQ(State->QueueRunning, 1);
    EXPECT_EQ(_KopBrakShutdownControlQ(Handle, 1), KOP_SUCCESS);
}

// ---- events ----

TEST_F(BrakQueueTest, WaitForAqEvent_FindsTheOpcodeAmongOthers) {
    BringUpPf();
    emu::EmuBrakDescriptor other;
    other.Opcode = 0x0701;
    emu::EmuBrakDescriptor wanted;
    wanted.Opcode = 0x0703;
    wanted.CookieLow = 0x1234;
    // Order matters: the unwanted event is first in the ring, so the wait has to take it out and
    // go on to reach the second.
    ASSERT_TRUE(Model().PostEvent(0, other, {}));
    ASSERT_TRUE(Model().PostEvent(0, wanted, {}));
    uint8_t out[BRAK_AQ_DESC_SIZE] = {};
    EXPECT_EQ(_KopBrakWaitForAqEvent(Handle, 0x0703, 1000, out, sizeof(out)), KOP_SUCCESS);
    brak_aq_desc desc{};
    brak_desc_from_wire(&desc, out);
    // The cookie was set on the wanted event alone, which shows that the descriptor handed out is
    // that one.
    EXPECT_EQ(desc.cookie_low, 0x1234u);
}

TEST_F(BrakQueueTest, WaitForAqEvent_EmptyQueue) {
    BringUpPf();
    const uint64_t start = Now();
    // Opcode 0 with no waiting time empties the queue and returns. An empty queue is then reported
    // as nothing pending; a wait for a given opcode ends as a timeout instead.
    EXPECT_EQ(_KopBrakWaitForAqEvent(Handle, 0, 0, nullptr, 0), KOP_NO_RECEIVE_PENDING);
    EXPECT_EQ(Now(), start);  // drained at once, no sleep
    EXPECT_EQ(_KopBrakWaitForAqEvent(Handle, 0x0703, 300, nullptr, 0), KOP_ADMIN_QUEUE_COMMAND_TIMEOUT);
    EXPECT_GE(Now() - start, 300 * kMs);
}

// ---- base-driver road ----

class BrakBaseDriverTest : public BrakQueueTest {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(OpenBrak({.Rings = false})); }
    emu::EmuBaseDriverFunction& Driver() { return *Host->host().Component<emu::EmuBaseDrivers>().Find(0, 3, 0, 0); }
};

TEST_F(BrakBaseDriverTest, Route_DriverlessGoesThroughBaseDriver) {
    brak_aq_desc desc = Direct(brak_aqc_opc_get_version);
    EXPECT_EQ(brak_route_aq_command(&Hw(), &desc, nullptr, 0, nullptr), BRAK_SUCCESS);
    // The two counters are kept apart in the model, so together they prove which road the command
    // took.
    EXPECT_EQ(Model().BaseDriverCommands, 1u);
    EXPECT_EQ(Model().RingCommands, 0u);
    EXPECT_EQ(brak_desc_param16(&desc, 24), 8);
    // No ring exists, yet the tools pair answers success with the base driver's connection open.
    EXPECT_EQ(_KopBrakAcquireToolsAq(Handle, true), KOP_SUCCESS);
    EXPECT_EQ(_KopBrakReleaseToolsAq(Handle), KOP_SUCCESS);
}

// The base driver's write-back of a refused command carries no data, which its fetch answers as
// success: the road still reports the refusal, with the code left in the descriptor.
TEST_F(BrakBaseDriverTest, Route_FirmwareRefusalBecomesAdminQueueError) {
    // One opcode with a data buffer and one without, since the answer is fetched differently when
    // there is data to bring back.
    for (uint16_t opcode : {uint16_t{0x0107}, brak_aqc_opc_clear_pxe_mode}) {
        SCOPED_TRACE(opcode);
        Adapter().Faults[opcode] = {};
        Adapter().Faults[opcode].ReturnCode = 5;
        brak_aq_desc desc = Direct(opcode);
        uint8_t buffer[24] = {};
        const bool data = opcode == 0x0107;
        if (data) desc.flags |= BRAK_AQ_FLAG_BUF;
        EXPECT_EQ(brak_route_aq_command(&Hw(), &desc, data ? buffer : nullptr, data ? sizeof(buffer) : 0, nullptr),
                  BRAK_ERR_ADMIN_QUEUE_ERROR);
        EXPECT_EQ(desc.retval, 5);
    }
}

// An NVM update is handed over with its opcode and answered by its event, not the plain write-back.
TEST_F(BrakBaseDriverTest, Route_NvmUpdateFetchesItsEvent) {
    brak_aq_desc desc = Direct(brak_aqc_opc_nvm_update);
    // The data goes from the host to the flash, so the read flag is needed besides the buffer
    // flag.
    desc.flags |= BRAK_AQ_FLAG_BUF | BRAK_AQ_FLAG_RD;
    desc.params[1] = 0;                                 // module 0
    desc.params[2] = 2;                                 // 2 bytes
    brak_desc_set_param(&desc, BRAK_AQ_PARAM1, 0x100);  // at byte 0x100
    // The bytes reach the flash in array order, 0x34 at 0x100 and 0x12 at 0x101.
    uint8_t data[2] = {0x34, 0x12};
    EXPECT_EQ(brak_route_aq_command(&Hw(), &desc, data, sizeof(data), nullptr), BRAK_SUCCESS);
    EXPECT_EQ(Adapter().Flash[0x100], 0x34);
    EXPECT_EQ(Adapter().Flash[0x101], 0x12);
    int selected = 0;
    // For this command the base driver's requests carry the opcode as their offset, which makes
    // them countable among the status reads.
    for (const auto& request : Driver().Requests) selected += request.Offset == brak_aqc_opc_nvm_update ? 1 : 0;
    EXPECT_EQ(selected, 2);  // the command and the fetch of its event
}

// The first requests of a command read the driver's status: busy answers are retried 100 ms apart.
TEST_F(BrakBaseDriverTest, Execute_BusyAnswersAreWaitedOut) {
    // Three busy answers, 100 ms apart, delay the command by at least 300 ms but do not fail it.
    Driver().FailNext(3, KOP_HOST_EBUSY);
    const uint64_t start = Now();
    brak_aq_desc desc = Direct(brak_aqc_opc_get_version);
    uint16_t length = 0;
    EXPECT_EQ(_KopBrakBaseDriverExecuteAqCommand(Handle, &desc, nullptr, &length, false), KOP_SUCCESS);
    EXPECT_EQ(brak_desc_param16(&desc, 24), 8);
    EXPECT_GE(Now() - start, 3 * 100 * kMs);
}

TEST_F(BrakBaseDriverTest, Execute_BusyPastTheRetries_Fails) {
    // The wait for the driver's previous work reads its status, retried 100 ms apart for 180 s.
    Driver().FailNext(100000, KOP_HOST_EBUSY);
    brak_aq_desc desc = Direct(brak_aqc_opc_get_version);
    uint16_t length = 0;
    const uint64_t start = Now();
    EXPECT_EQ(_KopBrakBaseDriverExecuteAqCommand(Handle, &desc, nullptr, &length, false), KOP_IO_FAILURE);
    EXPECT_GE(Now() - start, 179900 * kMs);
    // The earlier work never finished, so the new command was not handed over.
    EXPECT_EQ(Model().BaseDriverCommands, 0u);
}

TEST_F(BrakBaseDriverTest, Execute_WriteBackAboveBuffer_NotEnoughSpaceWithNeededLength) {
    Adapter().Faults[0x0107] = {};
    Adapter().Faults[0x0107].Kind = emu::EmuBrakFault::Shape::BadLength;
    brak_aq_desc desc = Direct(0x0107);
    desc.flags |= BRAK_AQ_FLAG_BUF;
    uint8_t buffer[24] = {};
    // Room on entry, needed length on return: the call overwrites 24 with 25 when the write-back
    // is one byte longer than the buffer.
    uint16_t length = sizeof(buffer);
    EXPECT_EQ(_KopBrakBaseDriverExecuteAqCommand(Handle, &desc, buffer, &length, false), KOP_NOT_ENOUGH_SPACE);
    EXPECT_EQ(length, sizeof(buffer) + 1);
}

TEST_F(BrakBaseDriverTest, Execute_LengthWithoutBuffer_InvalidParameter) {
    brak_aq_desc desc = Direct(0x0107);
    // A length without a buffer to hold it contradicts itself and is refused before the base
    // driver is asked.
    uint16_t length = 24;
    EXPECT_EQ(_KopBrakBaseDriverExecuteAqCommand(Handle, &desc, nullptr, &length, false), KOP_INVALID_PARAMETER);
}

TEST_F(BrakBaseDriverTest, InitializeAdminQ_RefusedDriverless) {
    // Without rings there is nothing to bring up; commands still work through the base driver, so
    // a failure here does not mean that the adapter is unreachable.
    EXPECT_EQ(_KopBrakInitializeAdminQ(Handle, 32), KOP_ADMIN_QUEUE_INITIALIZATION_FAILED);
}

// ---- shared-code initialisation and reset ----

TEST_F(BrakQueueTest, SetMacType_FamilyTable) {
    ASSERT_NO_FATAL_FAILURE(OpenBrak({}));
    struct Case {
        uint16_t Vendor;
        uint16_t Device;
        int32_t Status;
        uint32_t MacType;
    } cases[] = {
        {KOP_MAKER_VENDOR_ID, 0x2000, BRAK_SUCCESS, BRAK_MAC_FIRST_PF},
        {KOP_MAKER_VENDOR_ID, 0x2028, BRAK_SUCCESS, BRAK_MAC_FIRST_VF},
        {KOP_MAKER_VENDOR_ID, 0x2038, BRAK_SUCCESS, BRAK_MAC_SECOND_PF},
        {KOP_MAKER_VENDOR_ID, 0x2039, BRAK_SUCCESS, BRAK_MAC_SECOND_VF},
        {KOP_MAKER_VENDOR_ID, 0x2010, BRAK_SUCCESS, BRAK_MAC_GENERIC},  // a module-5 ID outside the table
        {KOP_MAKER_VENDOR_ID, 0x1000, BRAK_SUCCESS, BRAK_MAC_GENERIC},  // another family's
        {0x1234, 0x2000, BRAK_ERR_DEVICE_NOT_SUPPORTED, 99},            // keeps the previous type
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Device);
        // A bare record is enough, since the type is chosen from the two IDs without reading
        // registers. The preset 99 shows whether the call wrote the type: another vendor's device
        // is refused and leaves it alone.
        brak_hw hw{};
        hw.vendor_id = c.Vendor;
        hw.device_id = c.Device;
        hw.mac_type = 99;
        EXPECT_EQ(brak_set_mac_type(&hw), c.Status);
        EXPECT_EQ(hw.mac_type, c.MacType);
    }
}

TEST_F(BrakQueueTest, InitSharedCode_ReadsPortAndPfAndEndsWithNvm) {
    ASSERT_NO_FATAL_FAILURE(OpenBrak({}));
    // The port is the low two bits: 6 = 110b gives 2. The function number 0x1D = 11101b gives 5
    // from its low three bits while the capability register is 0, and the full 0x1D once bit 0x10
    // is set there.
    Model().Poke(BRAK_PFGEN_PORTNUM, 0x6);
    Model().Poke(BRAK_PF_FUNC_RID, 0x1D);
    Model().Poke(BRAK_GLPCI_CAPSUP, 0);
    // The last step is the NVM record's set-up (the flash is locked: normal mode).
    EXPECT_EQ(brak_init_shared_code(&Hw()), BRAK_SUCCESS);
    EXPECT_EQ(Hw().port, 2);
    EXPECT_EQ(Hw().pf_id, 5);
    EXPECT_EQ(Hw().get_link_info, 1);
    EXPECT_EQ(Hw().is_fpga, 0);
    Model().Poke(BRAK_GLPCI_CAPSUP, 0x10);
    brak_init_shared_code(&Hw());
    EXPECT_EQ(Hw().pf_id, 0x1D);

    Hw().device_id = 0x2020;
    brak_init_shared_code(&Hw());
    EXPECT_EQ(Hw().is_fpga, 1);
    Hw().device_id = 0x2028;  // a VF is not initialised here
    EXPECT_EQ(brak_init_shared_code(&Hw()), BRAK_ERR_DEVICE_NOT_SUPPORTED);
}

TEST_F(BrakQueueTest, InitAdminq_EarlyPlatform_LongCommandTimeout) {
    ASSERT_NO_FATAL_FAILURE(OpenBrak({.Tools = false}));
    // The device ID selects the timeout during the bring-up, so it has to be changed before that
    // call.
    Hw().device_id = 0x2022;
    ASSERT_EQ(brak_init_adminq(&Hw()), BRAK_SUCCESS);
    EXPECT_EQ(Hw().aq.asq_cmd_timeout, BRAK_ASQ_CMD_TIMEOUT_LONG);
}

TEST_F(BrakQueueTest, PfReset_SetsResetBitAndWaitsForIt) {
    ASSERT_NO_FATAL_FAILURE(OpenBrak({}));
    EXPECT_EQ(brak_pf_reset(&Hw()), BRAK_SUCCESS);
    EXPECT_EQ(Model().PfResets, 1u);
}

TEST_F(BrakQueueTest, PfReset_GlobalResetUnderWay_NoPfResetBit) {
    ASSERT_NO_FATAL_FAILURE(OpenBrak({}));
    Model().Poke(BRAK_GLGEN_RSTAT, 1);
    // Ends the global reset in the middle of the polling, after 250 ms. A global reset covers this
    // function too, so the call waits for it and does not set its own reset bit.
    Host->host().ScheduleAt(Now() + 250 * kMs, [this] { Model().Poke(BRAK_GLGEN_RSTAT, 0); });
    EXPECT_EQ(brak_pf_reset(&Hw()), BRAK_SUCCESS);
    EXPECT_EQ(Model().PfResets, 0u);
}

TEST_F(BrakQueueTest, PfReset_GlobalResetNeverEnds_RetryCountCappedAt160) {
    ASSERT_NO_FATAL_FAILURE(OpenBrak({}));
    Model().Poke(BRAK_GLGEN_RSTCTL, 10);
    Model().Poke(BRAK_GLGEN_RSTAT, 1);
    const uint64_t start = Now();
    EXPECT_EQ(brak_pf_reset(&Hw()), BRAK_ERR_RESET_FAILED);
    // With 10 in the control register the wait is 160 polls of 100 ms, exactly 16 s, after which
    // the call fails without trying a PF reset.
    EXPECT_EQ(Now() - start, 160 * 100 * kMs);
    EXPECT_EQ(Model().PfResets, 0u);
}

TEST_F(BrakQueueTest, PollGlobr_GivesUpAfterTheCount) {
    ASSERT_NO_FATAL_FAILURE(OpenBrak({}));
    EXPECT_EQ(brak_poll_globr(&Hw(), 3), BRAK_SUCCESS);
    // Another non-zero state than in the tests above: any value but 0 counts as a reset still
    // under way. Three polls of 100 ms give the 300 ms.
    Model().Poke(BRAK_GLGEN_RSTAT, 2);
    const uint64_t start = Now();
    EXPECT_EQ(brak_poll_globr(&Hw(), 3), BRAK_ERR_RESET_FAILED);
    EXPECT_EQ(Now() - start, 300 * kMs);
}

TEST_F(BrakQueueTest, PreTxQueueCfg_MarksTheQueueInItsRegister) {
    ASSERT_NO_FATAL_FAILURE(OpenBrak({}));
    struct Case {
        uint32_t Base;
        bool Enable;
        uint32_t Register;
        uint32_t Value;
    } cases[] = {
        {127, true, 0xE6500, 0x80000000 | 127},
        {128, true, 0xE6504, 0x80000000},
        {130, false, 0xE6504, 0x40000000 | 2},
    };
    for (const Case& c : cases) {
        // Old index bits are left in the register to show that they are replaced and not merged
        // with the new index.
        Model().Poke(c.Register, 0x7FF);
        Hw().func_caps.base_queue = c.Base;
        brak_pre_tx_queue_cfg(&Hw(), 0, c.Enable);
        EXPECT_EQ(Reg(c.Register), c.Value) << c.Base;
    }
}

TEST_F(BrakQueueTest, ClearHw_DamagedAllocationsWriteNoQueueRegisters) {
    ASSERT_NO_FATAL_FAILURE(OpenBrak({}));
    Model().Poke(BRAK_GLPCI_CNF2, 1u << 2);                       // one PF vector: no lists
    // The top bit says that the entry is valid, yet last 2 minus first 5 plus 1 is negative and
    // would be a huge unsigned count. The clearing must treat such a range as empty, so the marks
    // 0xAA and 0xBB survive.
    Model().Poke(BRAK_PFLAN_QALLOC, 0x80000000 | 2u << 16 | 5u);  // last below first
    Model().Poke(BRAK_PF_VT_PFALLOC, 0x80000000 | 1u << 8 | 3u);  // last VF below first
    Model().Poke(BRAK_QTX_ENA, 0xAA);
    Model().Poke(BRAK_PFINT_DYN_CTLN, 0xBB);
    brak_clear_hw(&Hw());
    EXPECT_EQ(Reg(BRAK_QTX_ENA), 0xAAu);
    EXPECT_EQ(Reg(BRAK_PFINT_DYN_CTLN), 0xBBu);
    EXPECT_EQ(Reg(BRAK_PFINT_LNKLST0), 0x7FFu);
}

TEST_F(BrakQueueTest, StatusToString) {
    EXPECT_STREQ(brak_status_to_string(BRAK_ERR_ADMIN_QUEUE_TIMEOUT), "Admin Queue timeout");
    // Codes without a text of their own share one answer. The queue-not-ready and critical-error
    // codes are among them, so their text cannot be used to tell them apart.
    EXPECT_STREQ(brak_status_to_string(BRAK_ERR_NOT_READY_QUEUE), "Unknown Status returned");
    EXPECT_STREQ(brak_status_to_string(BRAK_ERR_ADMIN_QUEUE_CRITICAL_ERROR), "Unknown Status returned");
}

}  // namespace

}  // namespace brakqueue_test
