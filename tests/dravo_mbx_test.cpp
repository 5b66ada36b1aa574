// The PF side of the PF/VF mailbox against the emulated VF driver: the set-up by generation, reads
// clipped to the buffer, writes refused past it, polls and their budgets, the interrupt-cause and
// reset-event bits, the buffer lock; the VF side's remembered indications; and the VF operation
// set's initialiser and register translation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "../adapters/module3/dravo_api.h"
#include "../adapters/module3/dravo_common_filters.h"
#include "../adapters/module3/dravo_mbx.h"
#include "../adapters/module3/dravo_osdep.h"
#include "../adapters/module3/dravo_type.h"
#include "../adapters/module3/dravo_vf.h"
#include "devices/dravo/dravombx.h"
#include "support/dravoadapter.h"
#include "support/dravohw.h"
#include "support/dravomodule.h"
#include "support/loglines.h"

namespace dravo_mbx_test {

namespace {

// VF 17 sits past the first group of 16 cause bits and at a non-zero offset in the per-VF
// registers: its lock is at 0x04B00 + 4 * 17 = 0x04B44 and its buffer at 0x13000 + 64 * 17 =
// 0x13440. An access that ignored the VF number would miss both.
constexpr uint16_t kVf = 17;
constexpr uint64_t kUs = 1'000;

class DravoMbxTest : public DravoAdapterTest {
protected:
    // The PF set-up must succeed on every device opened here, including those that get no mailbox
    // from it. Tests of the VF side call dravo_init_mbx_params_vf afterwards, since this leaves a
    // VF device with empty read and write slots.
    void Open(uint16_t device = kDravoTovikDeviceId) {
        OpenDravo({.DeviceId = device});
        dravo_init_shared_code(&Hw());
        ASSERT_EQ(dravo_init_mbx_params_pf(&Hw()), DRAVO_SUCCESS);
    }
    // Each call returns a new driver object, while tests change Mailbox() through one call and
    // rely on it in a later one. The VF's state therefore has to live in the model, not in this
    // object.
    emu::EmuDravoVfDriver Vf(uint32_t vf = kVf) { return emu::EmuDravoVfDriver(Model(), vf); }
    // Counts whole lines that equal the text, so a line that merely contains it does not count.
    size_t CountLines(const std::vector<std::string>& lines, const std::string& text) {
        return static_cast<size_t>(std::count(lines.begin(), lines.end(), text));
    }
};

}  // namespace

TEST_F(DravoMbxTest, PfSetUp_FillsEveryRecordOnMailboxGenerationsOnly) {
    struct Case {
        uint16_t device;
        bool mailbox;
    } cases[] = {{kDravoHwOlvan, false}, {kDravoHwNerit, true}, {kDravoTovikDeviceId, true},
                 {kDravoSarvoDeviceId, true}, {kDravoTovikVfDevice, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        Open(c.device);
        const dravo_mbx_state& mbx = Hw().mbx;
        uint32_t msg[4] = {};
        if (c.mailbox) {
            // 2000 polls 500 us apart give a budget of about one second before a wait gives up.
            EXPECT_EQ(mbx.poll_count, 2000u);
            EXPECT_EQ(mbx.poll_delay_us, 500u);
            EXPECT_EQ(mbx.size_words, 16u);
            EXPECT_EQ(mbx.ops[0].read, dravo_read_mbx_pf_legacy);
            // Record 63 is the last one, so checking it along with record 0 shows the set-up
            // reached the end of the table.
            EXPECT_EQ(mbx.ops[63].write, dravo_write_mbx_pf_legacy);
            EXPECT_EQ(mbx.ops[63].clear, dravo_clear_mbx_pf);
            EXPECT_EQ(mbx.ops[5].release, dravo_release_mbx_lock_dummy);
        } else {
            EXPECT_EQ(mbx.poll_count, 0u);
            // The slots stay null on these devices, so the general entry points have to answer
            // with a configuration error instead of calling through them.
            EXPECT_EQ(mbx.ops[0].write, nullptr);
            EXPECT_EQ(dravo_write_mbx(&Hw(), msg, 1, 0), DRAVO_ERR_CONFIG);
            EXPECT_EQ(dravo_check_for_msg(&Hw(), 0), DRAVO_ERR_CONFIG);
        }
        CloseDravo();
    }
}

TEST_F(DravoMbxTest, Read_ClipsToTheBufferAndAcknowledges) {
    Open();
    std::vector<uint32_t> posted(16);
    for (uint32_t w = 0; w < posted.size(); ++w) posted[w] = 0x1000 + w;
    Vf().Post(posted);

    // The array is four words longer than the 16-word mailbox. The pattern in words 16 to 19 must
    // survive, which shows that the clipped length, not the caller's, bounds the copy.
    uint32_t msg[20];
    std::fill(std::begin(msg), std::end(msg), 0xDEADBEEFu);
    DebugLogCapture log;
    log.Start(Host->host(), DRAVO_DEBUG_MESSAGE);
    EXPECT_EQ(dravo_read_mbx(&Hw(), msg, 20, kVf), DRAVO_SUCCESS);
    const std::vector<std::string> lines = log.Lines(Host->host());
    EXPECT_EQ(CountLines(lines, "dravo_read_mbx: Invalid mailbox message size 20, changing to 16"), 1u);
    EXPECT_TRUE(std::equal(posted.begin(), posted.end(), msg));
    for (int w = 16; w < 20; ++w) EXPECT_EQ(msg[w], 0xDEADBEEFu);
    EXPECT_EQ(Vf().Mailbox().PfAcknowledges, 1u);
    EXPECT_EQ(Hw().mbx.msgs_received, 1u);
    EXPECT_EQ(Model().Peek(0x04B00 + 4 * kVf), 0u);  // the legacy read drops the lock
}

TEST_F(DravoMbxTest, Write_RefusesPastTheBufferAndDeliversWithin) {
    Open();
    uint32_t msg[20];
    for (uint32_t w = 0; w < 20; ++w) msg[w] = 0xA0 + w;
    EXPECT_EQ(dravo_write_mbx(&Hw(), msg, 20, kVf), DRAVO_ERR_PARAM);
    EXPECT_TRUE(Vf().Mailbox().Received.empty());
    // The refusal comes before any access: the first word of VF 17's buffer is still 0 and no
    // message is counted, so nothing is sent in truncated form.
    EXPECT_EQ(Model().Peek(0x13000 + 64 * kVf), 0u);
    EXPECT_EQ(Hw().mbx.msgs_sent, 0u);

    // A pending request and acknowledgement of the VF are consumed by the write.
    Vf().Post(std::vector<uint32_t>{7});
    Vf().Acknowledge();
    EXPECT_EQ(dravo_write_mbx(&Hw(), msg, 16, kVf), DRAVO_SUCCESS);
    ASSERT_EQ(Vf().Mailbox().Received.size(), 1u);
    EXPECT_TRUE(std::equal(msg, msg + 16, Vf().Mailbox().Received[0].begin()));
    // Both of the VF's bits are gone after the write. An acknowledgement left standing would
    // satisfy the next dravo_check_for_ack although the VF had not yet answered the new message.
    EXPECT_EQ(Model().Peek(0x00714), 0u);
    EXPECT_EQ(Hw().mbx.requests, 1u);
    EXPECT_EQ(Hw().mbx.acks, 1u);
    EXPECT_EQ(Hw().mbx.msgs_sent, 1u);
}

TEST_F(DravoMbxTest, Poll_WithoutIndication_ChecksPollCountTimesThenTimesOut) {
    Open();
    // A small budget keeps the count of entry lines below exact and easy to check.
    Hw().mbx.poll_count = 7;
    DebugLogCapture log;
    log.Start(Host->host(), DRAVO_DEBUG_MESSAGE | DRAVO_DEBUG_ENTRY);
    const uint64_t before = Now();
    uint32_t msg[16] = {};
    EXPECT_EQ(dravo_poll_mbx(&Hw(), msg, 16, kVf), DRAVO_ERR_NOT_READY);
    const uint64_t elapsed = Now() - before;
    const std::vector<std::string> lines = log.Lines(Host->host());
    EXPECT_EQ(CountLines(lines, "Entering dravo_check_for_msg_pf"), 7u);
    EXPECT_EQ(CountLines(lines, "dravo_poll_for_msg: Polling for VF17 mailbox message timedout"), 1u);
    // Seven checks have six gaps between them, so at least 6 * 500 us = 3 ms must pass. It is a
    // lower bound, so one more delay after the last check would pass too.
    EXPECT_GE(elapsed, 6 * 500 * kUs);
    EXPECT_EQ(Hw().mbx.msgs_received, 0u);

    // A poll count of 0 is what a device without a mailbox is left with, so waiting then is a
    // configuration error and not a time-out.
    Hw().mbx.poll_count = 0;
    EXPECT_EQ(dravo_poll_for_ack(&Hw(), kVf), DRAVO_ERR_CONFIG);
}

TEST_F(DravoMbxTest, Poll_IndicationOnTheWay_ReadsTheMessage) {
    Open();
    Vf().Post(std::vector<uint32_t>{0x3, 0x44});
    uint32_t msg[2] = {};
    EXPECT_EQ(dravo_poll_mbx(&Hw(), msg, 2, kVf), DRAVO_SUCCESS);
    EXPECT_EQ(msg[0], 0x3u);
    EXPECT_EQ(msg[1], 0x44u);
}

// VF 17's bits sit in the second cause register: the message bit is only looked at, the
// acknowledgement is consumed.
TEST_F(DravoMbxTest, Checks_Vf17UsesBits1And17Of0x00714) {
    Open();
    EXPECT_EQ(dravo_check_for_msg(&Hw(), kVf), DRAVO_ERR_MBX);
    Vf().Post(std::vector<uint32_t>{1});
    // 17 % 16 = 1, so the message indication is bit 1, value 0x2.
    EXPECT_EQ(Model().Peek(0x00714), 0x2u);
    EXPECT_EQ(dravo_check_for_msg(&Hw(), kVf), DRAVO_SUCCESS);
    // The second check succeeds as well because looking at the message bit does not clear it; the
    // indication has to last until the message is read.
    EXPECT_EQ(dravo_check_for_msg(&Hw(), kVf), DRAVO_SUCCESS);
    // VF 1 has the same bit position in the first cause register, so this fails if the register is
    // not chosen by VF number.
    EXPECT_EQ(dravo_check_for_msg(&Hw(), 1), DRAVO_ERR_MBX);

    Vf().Acknowledge();
    // Acknowledgements sit 16 bits above the messages: bit 16 + 1 = 17 gives 0x20000, next to the
    // 0x2 still pending.
    EXPECT_EQ(Model().Peek(0x00714), 0x20002u);
    EXPECT_EQ(dravo_check_for_ack(&Hw(), kVf), DRAVO_SUCCESS);
    EXPECT_EQ(dravo_check_for_ack(&Hw(), kVf), DRAVO_ERR_MBX);
    EXPECT_EQ(Hw().mbx.acks, 1u);
    EXPECT_EQ(Model().Peek(0x00714), 0x2u);
}

// A VF reset shows in 0x00700 + 4(n / 32); nerit shows VFs 32-63 in 0x001C0. Both clear through
// 0x00704.
TEST_F(DravoMbxTest, ResetCheck_ReadsTheGenerationsRegisterAndClears) {
    for (uint16_t device : {kDravoTovikDeviceId, kDravoHwNerit}) {
        SCOPED_TRACE(device);
        Open(device);
        EXPECT_EQ(dravo_check_for_rst(&Hw(), 40), DRAVO_ERR_MBX);
        Vf(40).SignalReset();
        // 40 / 32 = 1 selects 0x00700 + 4, and 40 % 32 = 8 selects bit 8, value 0x100.
        EXPECT_EQ(Model().Peek(0x00704), 0x100u);
        EXPECT_EQ(dravo_check_for_rst(&Hw(), 40), DRAVO_SUCCESS);
        EXPECT_EQ(Model().Peek(0x00704), 0u);
        EXPECT_EQ(dravo_check_for_rst(&Hw(), 40), DRAVO_ERR_MBX);
        EXPECT_EQ(Hw().mbx.resets, 1u);
        CloseDravo();
    }
}

TEST_F(DravoMbxTest, Lock_HeldByTheVf_FailsAfterPollCountAttempts) {
    Open();
    // The poll count also limits the attempts to take the buffer lock, so a VF that never lets go
    // cannot block the PF forever.
    Hw().mbx.poll_count = 3;
    Vf().Mailbox().VfHoldsBuffer = true;
    Vf().Post(std::vector<uint32_t>{9});
    DebugLogCapture log;
    log.Start(Host->host(), DRAVO_DEBUG_MESSAGE);
    uint32_t msg[1] = {5};
    EXPECT_EQ(dravo_write_mbx(&Hw(), msg, 1, kVf), DRAVO_ERR_NOT_READY);
    EXPECT_EQ(dravo_read_mbx(&Hw(), msg, 1, kVf), DRAVO_ERR_NOT_READY);
    const std::vector<std::string> lines = log.Lines(Host->host());
    // One line comes from the write and one from the read: the failure is logged once per call,
    // after the attempts run out, not once per attempt.
    EXPECT_EQ(CountLines(lines, "dravo_obtain_mbx_lock_pf: Failed to obtain mailbox lock"), 2u);
    EXPECT_TRUE(Vf().Mailbox().Received.empty());
    EXPECT_EQ(msg[0], 5u);
    EXPECT_EQ(Model().Peek(0x00714), 0x2u);  // the VF's message stays indicated
}

// The current PF write waits for the VF's acknowledgement; one that never comes is a time-out.
TEST_F(DravoMbxTest, CurrentWrite_WaitsForTheAcknowledgement) {
    Open();
    // Moves VF 17 from the legacy operations that Open installs to the current ones, whose write
    // does not return success until the VF has acknowledged.
    dravo_upgrade_mbx_params_pf(&Hw(), kVf);
    Hw().mbx.poll_count = 4;
    uint32_t msg[2] = {0x11, 0x22};
    EXPECT_EQ(dravo_write_mbx(&Hw(), msg, 2, kVf), DRAVO_ERR_NOT_READY);
    EXPECT_EQ(Model().Peek(0x04B00 + 4 * kVf), 0u);  // the lock is given back

    Vf().Mailbox().AutoAcknowledge = true;
    EXPECT_EQ(dravo_write_mbx(&Hw(), msg, 2, kVf), DRAVO_SUCCESS);
    // The write that timed out had delivered its message as well, so two have arrived.
    // DRAVO_ERR_NOT_READY here means no acknowledgement came, not that nothing was sent; repeating
    // such a write can hand the VF the same message twice.
    EXPECT_EQ(Vf().Mailbox().Received.size(), 2u);
    EXPECT_EQ(Hw().mbx.acks, 1u);

    // The current read takes no lock and needs the VF's indication.
    EXPECT_EQ(dravo_read_mbx(&Hw(), msg, 2, kVf), DRAVO_ERR_MBX_NOMSG);
    Vf().Post(std::vector<uint32_t>{0x5, 0x6});
    EXPECT_EQ(dravo_read_mbx(&Hw(), msg, 2, kVf), DRAVO_SUCCESS);
    EXPECT_EQ(msg[1], 0x6u);
    EXPECT_EQ(Vf().Mailbox().PfAcknowledges, 1u);
}

TEST_F(DravoMbxTest, VfNumberPastTheRecords_IsRefused) {
    Open();
    uint32_t msg[16] = {};
    // Records run from 0 to 63, so 64 is the first number without one and must be refused before
    // it is used as an index.
    EXPECT_EQ(dravo_read_mbx(&Hw(), msg, 16, 64), DRAVO_ERR_PARAM);
    EXPECT_EQ(dravo_write_mbx(&Hw(), msg, 16, 64), DRAVO_ERR_PARAM);
    EXPECT_EQ(dravo_poll_mbx(&Hw(), msg, 16, 0xFFFF), DRAVO_ERR_PARAM);
    EXPECT_EQ(dravo_check_for_rst(&Hw(), 64), DRAVO_ERR_PARAM);
    EXPECT_EQ(dravo_clear_mbx_pf(&Hw(), 64), DRAVO_ERR_PARAM);

    // Fills all 16 words with ones first, so that zeros afterwards can only come from the clear.
    Vf().Post(std::vector<uint32_t>(16, 0xFFFFFFFFu));
    EXPECT_EQ(dravo_clear_mbx(&Hw(), kVf), DRAVO_SUCCESS);
    for (uint32_t word : Vf().Buffer()) EXPECT_EQ(word, 0u);
}

// The VF side keeps an indication seen by one read until a check consumes it, even when the
// register has cleared it on that read.
TEST_F(DravoMbxTest, VfSide_RemembersAnIndicationUntilTheNextCheck) {
    Open();
    ASSERT_EQ(dravo_init_mbx_params_vf(&Hw()), DRAVO_SUCCESS);
    Model().Poke(DRAVO_VFMAILBOX, DRAVO_VFMAILBOX_PFACK);
    // The message check finds no message, but its read of the register also sees the
    // acknowledgement and stores it in vf_indications.
    EXPECT_EQ(dravo_check_for_msg(&Hw(), 0), DRAVO_ERR_MBX);
    // Stands in for a register that clears when read; from here on the remembered copy is the only
    // trace of the acknowledgement.
    Model().Poke(DRAVO_VFMAILBOX, 0);
    EXPECT_EQ(Hw().mbx.vf_indications, DRAVO_VFMAILBOX_PFACK);
    EXPECT_EQ(dravo_check_for_ack(&Hw(), 0), DRAVO_SUCCESS);
    EXPECT_EQ(dravo_check_for_ack(&Hw(), 0), DRAVO_ERR_MBX);
    EXPECT_EQ(Hw().mbx.acks, 1u);
    EXPECT_EQ(Hw().mbx.vf_indications, 0u);
}

TEST_F(DravoMbxTest, VfOperationSet_FillsItsSlotsAndMailbox) {
    Open(kDravoTovikVfDevice);
    const dravo_mac_info& mac = Hw().mac;
    EXPECT_EQ(mac.ops.reset_hw, dravo_reset_hw_vf);
    EXPECT_EQ(mac.ops.check_link, dravo_check_mac_link_vf);
    EXPECT_EQ(mac.ops.set_uc_addr, dravovf_set_uc_addr_vf);
    EXPECT_EQ(mac.ops.clear_vfta, nullptr);
    EXPECT_EQ(mac.max_tx_queues, 1u);
    EXPECT_TRUE(mac.fpga_device);
    // Only the slot for the mailbox set-up is filled at this point. The tests below run that
    // set-up themselves before they exchange messages.
    EXPECT_EQ(Hw().mbx.ops[63].init_params, dravo_init_mbx_params_vf);
}

// The VF's side of an exchange on a VF with no PF answering: what it leaves in its buffer.
TEST_F(DravoMbxTest, VfMulticastList_SendsAtMostThirtyHashes) {
    Open(kDravoTovikVfDevice);
    ASSERT_EQ(dravo_init_mbx_params_vf(&Hw()), DRAVO_SUCCESS);
    // No PF answers, so a single poll is enough to reach the time-out.
    Hw().mbx.poll_count = 1;
    std::vector<uint8_t> list(40 * 6);
    for (size_t i = 0; i < list.size(); ++i) list[i] = static_cast<uint8_t>(0x01 + 7 * i);
    // The iterator returns the address at the cursor and moves the cursor on by six bytes, the
    // length of one MAC address.
    auto next = [](dravo_hw*, uint8_t** cursor, uint32_t* pool) -> uint8_t* {
        uint8_t* addr = *cursor;
        *cursor += 6;
        *pool = 0;
        return addr;
    };
    EXPECT_EQ(dravo_update_mc_addr_list_vf(&Hw(), list.data(), 40, next, true), DRAVO_ERR_NOT_READY);
    // The header carries the count in its upper half and the message number 3 in its lower half.
    // Thirty hashes at two per word take 15 words, which with the header fill the 16-word buffer
    // exactly, so the last ten of the 40 addresses are dropped.
    EXPECT_EQ(Model().Peek(DRAVO_VFMBMEM), (30u << 16) | 3u);
    for (uint32_t i = 0; i < 30; ++i) {
        // Even entries use the low half of a word and odd ones the high half: hash 5 is in bits 16
        // to 31 of the word at offset 4 + 4 * 2 = 12.
        const uint32_t word = Model().Peek(DRAVO_VFMBMEM + 4 + 4 * (i / 2));
        const uint32_t hash = (word >> (16 * (i % 2))) & 0xFFFF;
        EXPECT_EQ(hash, static_cast<uint32_t>(dravo_mta_vector(&Hw(), &list[6 * i]))) << i;
    }
    EXPECT_EQ(Model().Peek(DRAVO_VFMAILBOX), DRAVO_VFMAILBOX_REQ);
    // The message counts as sent once it is in the buffer and requested, even though the call ends
    // in a time-out.
    EXPECT_EQ(Hw().mbx.msgs_sent, 1u);
}

// A reset indication that never clears ends the VF reset after 200 checks.
TEST_F(DravoMbxTest, VfReset_IndicationThatStays_FailsAfter200Checks) {
    Open(kDravoTovikVfDevice);
    ASSERT_EQ(dravo_init_mbx_params_vf(&Hw()), DRAVO_SUCCESS);
    Model().Poke(DRAVO_VFMAILBOX, DRAVO_VFMAILBOX_RSTD);
    EXPECT_EQ(dravo_reset_hw_vf(&Hw()), DRAVO_ERR_RESET_FAILED);
    // Every check that finds the indication adds one to this counter, so it gives the number of
    // checks made.
    EXPECT_EQ(Hw().mbx.resets, 200u);
    EXPECT_TRUE(Hw().adapter_stopped);
}

// A register with a per-VF copy moves by VF number: 0x0204 for VF 2 becomes 0x13000 + 64 * 2 + 4 =
// 0x13084, and 0x02FC for VF 17 becomes 0x4C00 + 4 * 17 = 0x4C44. Receive queue registers change
// base at VF 16: 0x1028 for VF 15 gives 0x1F28, while 0x1000 for VF 16 gives 0xD000. Rows such as
// 0x0008 and 0x3190 come back unchanged whatever the VF.
TEST(DravoVfTranslate, MapsTheVfsRegistersOntoThePfs) {
    struct Case {
        uint32_t reg, vf, pf;
    } cases[] = {
        {0x0000, 2, 0x0308},  {0x0008, 5, 0x0008},   {0x0010, 3, 0x42A4},  {0x0108, 1, 0x0D04},
        {0x0204, 2, 0x13084}, {0x02FC, 17, 0x4C44},  {0x1024, 1, 0xD060},  {0x2024, 2, 0x8414},
        {0x1000, 16, 0xD000}, {0x1028, 15, 0x1F28},  {0x2028, 1, 0x6128},  {0x203C, 0, 0x603C},
        {0x2014, 0, 0x2014},  {0x1100, 0, 0x1100},   {0x3190, 9, 0x3190},
    };
    for (const Case& c : cases) EXPECT_EQ(dravo_translate_vf_reg(c.reg, c.vf), c.pf) << std::hex << c.reg;
}

}  // namespace dravo_mbx_test
