// The switch PF's operations on the emulated chip: DMA-engine reset and initialisation, VLAN
// tables, MAC address, the requests to the scripted switch manager and its answers, faults,
// logical-port decoders, the moderator chain, host state and statistics.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../adapters/module6/sorn_api.h"
#include "../adapters/module6/sorn_pf.h"
#include "../adapters/module6/sorn_tlv.h"
#include "devices/sorn/sornpf.h"
#include "emupci.h"
#include "support/sornpffixture.h"

namespace sornpf_test {

using Msg = std::vector<uint32_t>;

// Packs an attribute header: the id in the low bits, the payload length in bytes above it. A
// header does not count itself but does count the headers nested in it, so an outer length of 16
// covers one inner header (4 bytes) and its 12 bytes of payload.
constexpr uint32_t Hdr(uint32_t id, uint32_t len) { return id | len << SORN_TLV_LEN_SHIFT; }
// The outermost header carries the mark as well. A message without attributes is this one word
// with length 0, as the port map request below shows.
constexpr uint32_t MsgHdr(uint32_t id, uint32_t len) { return Hdr(id, len) | SORN_TLV_MSG_MARK; }
// Gives a queue's copy of a register as a word index, not a byte offset: the copies lie 0x40 words
// apart, so Q(0x8006, 200) is 0x8006 + 0x3200 = 0xB206. Calls that take byte offsets, such as
// Poke, need the result times 4.
uint32_t Q(uint32_t reg, uint32_t queue) { return reg + 0x40 * queue; }

class SornPfTest : public SornPfFixture {};

// Every case expects the maps cleared and the queues stopped, also those that end in an error.
// That holds only if sorn_reset_hw does this work before it looks at the DMA engine, so an early
// return must not move ahead of it.
TEST_F(SornPfTest, ResetClearsMapsStopsQueuesAndResetsTheDmaEngine) {
    struct Case {
        const char* name;
        std::string keys;
        bool stuck_queue;
        int32_t status;
        uint32_t resets;
        // Counts resets made although a queue stayed enabled. It separates the last case from the
        // second: both have a busy engine, but only with the stuck queue is the reset still
        // issued.
        uint64_t busy_resets;
    };
    const Case cases[] = {
        {"completes", "", false, SORN_SUCCESS, 1, 0},
        {"engine busy: no reset", "dma_busy=busy", false, SORN_ERR_DMA_PENDING, 0, 0},
        {"reset never completes", "dma_reset=never", false, SORN_ERR_RESET_FAILED, 1, 0},
        {"a queue that will not stop is counted, the reset goes on", "dma_busy=busy", true, SORN_SUCCESS, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(OpenPf(c.keys), KOP_SUCCESS);
        // Leaves stale values for the reset to remove. Word 2047 of the table at 0x3000 and queue
        // 200 lie far from the start, so a loop that ends too early, for instance after the PF's
        // own 128 queues, fails the checks below.
        SetReg(0x2805, 7);
        SetReg(0x3000 + 2047, 9);
        SetReg(Q(0x8006, 200), 0x4000);
        SetReg(Q(0x4006, 200), 0x1);
        if (c.stuck_queue) {
            // Queue 0's transmit enable comes back whenever its receive control is read.
            Model().AfterWindowRead = [](emu::EmuSornModel& m, uint32_t offset) {
                // The hook sees byte offsets, hence the times 4. Setting the enable again after
                // each such read means that polling queue 0 never finds it stopped.
                if (offset == 0x4006 * 4) m.Poke(0x8006 * 4, 0x4000);
            };
        }
        EXPECT_EQ(sorn_reset_hw(Hw()), c.status);
        // The hook comes off before the checks, so that no later read of queue 0's receive control
        // can set the transmit enable again.
        Model().AfterWindowRead = nullptr;
        EXPECT_EQ(Reg(0x0007), 0x55555555u);
        EXPECT_EQ(Reg(0x2805), 0u);
        EXPECT_EQ(Reg(0x3000 + 2047), 0u);
        EXPECT_EQ(Reg(Q(0x8006, 200)), 0u);
        EXPECT_EQ(Reg(Q(0x4006, 200)), 0u);
        EXPECT_EQ(Model().Chip().PfRegs.DmaResets, c.resets);
        EXPECT_EQ(Hw()->busy_reset_count, c.busy_resets);
        // The bit 0x100 of 0x13000 must follow the returned status: set after a successful reset,
        // clear after both kinds of failure.
        EXPECT_EQ((Reg(0x13000) & 0x100) != 0, c.status == SORN_SUCCESS);
        Close();
    }
}

TEST_F(SornPfTest, InitProgramsQueuesDecodersChainAndDmaControlByLinkSpeed) {
    struct Case {
        uint32_t speed;
        bool ari;
        uint8_t scale;
        // Only the bits from 23 up depend on the link speed: 7 for 2500, 8 for 5000, 9 for 8000
        // and 0 for a speed that is not known. For example 7 << 23 is 0x03800000, and the common
        // 0x8111 makes it 0x03808111.
        uint32_t dma;
        uint16_t capacity;
    };
    const Case cases[] = {
        {2500, false, 2, 0x03808111, 7},
        {5000, true, 1, 0x04008111, 64},
        {8000, false, 0, 0x04808111, 7},
        {0, false, 0, 0x00008111, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.speed);
        ASSERT_EQ(OpenPf(), KOP_SUCCESS);
        // The capability bit in configuration space decides the VF capacity read back below: 64
        // with it, 7 without.
        Model().Pci().Config[0x190] = c.ari ? 0x10 : 0;
        Hw()->link.speed = c.speed;
        // The VLAN, the zero queue count and the stale decoder word are set before the call so
        // that the checks prove initialisation used or replaced them: VLAN 5 returns in bits 16
        // and up of each queue's 0x8007 word, and the count becomes 128.
        Hw()->default_vlan = 5;
        Hw()->queue_count = 0;
        SetReg(0x30, 0x1234);
        ASSERT_EQ(sorn_init_hw(Hw()), SORN_SUCCESS);
        EXPECT_EQ(Hw()->throttle_scale, c.scale);
        EXPECT_EQ(Reg(0x20C3), c.dma);
        EXPECT_EQ(Reg(0x20C5), 0x00300FF6u);
        EXPECT_EQ(Reg(0x20C6), 0x39u);
        EXPECT_EQ(Hw()->vf_capacity, c.capacity);
        EXPECT_EQ(Hw()->queue_count, 128);
        EXPECT_EQ(Reg(0x30), 0u);
        EXPECT_EQ(Reg(0x37), 0xFFFFu);
        EXPECT_EQ(Reg(0x12000), 0x400u);
        // The chain links each vector to the one below it, two words per entry, so entry 255 holds
        // 254.
        EXPECT_EQ(Reg(0x12800 + 2 * 255), 254u);
        EXPECT_EQ(Reg(0x12A00), 0u);
        // The low part is eight times the queue number, 2040 for queue 255, so each queue gets a
        // different value.
        EXPECT_EQ(Reg(Q(0x800C, 255)), 8 * 255u | 0x50000);
        EXPECT_EQ(Reg(Q(0x8007, 255)), 5u << 16 | 0x1000003F);
        EXPECT_EQ(Reg(Q(0x8003, 0)), 0x2A20u);
        EXPECT_EQ(Reg(Q(0x4003, 0)), 0xA220u);
        Close();
    }
}

TEST_F(SornPfTest, VlanRunsChangeOnlyTheirBitsOfOneVsisTable) {
    struct Case {
        const char* name;
        // The low half is the first VLAN and the high half the number of further ones: 0x00020010
        // starts at 16 and adds two, which sets bits 16, 17 and 18, or 0x70000.
        uint32_t vid;
        uint8_t vsi;
        bool set;
        // Each VSI has 128 words of 32 VLANs, so the word is 0x14000 + 128 * VSI + VLAN / 32. VLAN
        // 4095 of VSI 64 gives 0x16000 + 127, bit 31.
        uint32_t word;     // first word of the table changed or looked at
        uint32_t before[2];
        uint32_t after[2];
        int32_t status;
    };
    const Case cases[] = {
        {"16 to 18 on VSI 1", 0x00020010, 1, true, 0x14080, {0, 0}, {0x70000, 0}, SORN_SUCCESS},
        {"30 to 33 across two words", 0x0003001E, 0, true, 0x14000, {1, 0}, {0xC0000001, 0x3}, SORN_SUCCESS},
        {"clearing 31 and 32", 0x0001001F, 2, false, 0x14100, {~0u, ~0u}, {0x7FFFFFFF, ~1u}, SORN_SUCCESS},
        {"bit 15 is ignored", 0x8010, 0, true, 0x14000, {0, 0}, {0x10000, 0}, SORN_SUCCESS},
        {"the last VLAN of VSI 64", 0x0FFF, 64, true, 0x16000 + 127, {0, 0}, {0x80000000, 0}, SORN_SUCCESS},
        {"VSI 65", 0x10, 65, true, 0x14000 + 128 * 65, {0, 0}, {0, 0}, SORN_ERR_PARAM},
        {"VLAN 4096", 0x1000, 0, true, 0x14000 + 128, {0, 0}, {0, 0}, SORN_ERR_PARAM},
        {"bits 31-28", 0x10000010, 0, true, 0x14000, {0, 0}, {0, 0}, SORN_ERR_PARAM},
        {"a run past VLAN 4095 would reach VSI 1", 0x00020FFE, 0, true, 0x14000 + 127, {0, 0}, {0, 0},
         SORN_ERR_PARAM},
    };
    // One open PF serves all cases, so each case writes both of its words first and does not
    // depend on what an earlier one left. The second word shows whether a run spills over, or
    // reaches the next VSI's table.
    ASSERT_EQ(OpenPf(), KOP_SUCCESS);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetReg(c.word, c.before[0]);
        SetReg(c.word + 1, c.before[1]);
        EXPECT_EQ(sorn_update_vlan(Hw(), c.vid, c.vsi, c.set), c.status);
        EXPECT_EQ(Reg(c.word), c.after[0]);
        EXPECT_EQ(Reg(c.word + 1), c.after[1]);
    }
    // Nothing changes when the bits already hold what is asked: nothing is written.
    SetReg(0x14080, 0x70000);
    // The count is taken after the register has been prepared, so the comparison covers the call
    // alone.
    const uint64_t writes = Model().WindowWrites;
    EXPECT_EQ(sorn_update_vlan(Hw(), 0x00020010, 1, true), SORN_SUCCESS);
    EXPECT_EQ(Model().WindowWrites, writes);
}

TEST_F(SornPfTest, MacAddressComesFromTheAddressRegisters) {
    ASSERT_EQ(OpenPf("mac=0x0A1B2C3D4E5F"), KOP_SUCCESS);
    ASSERT_EQ(sorn_read_mac_addr(Hw()), SORN_SUCCESS);
    // The six bytes are split over two registers: 0x29 has the first three above a low byte of
    // 0xFF, and 0x28 has the last three below a high byte of 0xFF. The two filler bytes are what
    // the read checks.
    const uint8_t expected[6] = {0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F};
    EXPECT_EQ(std::vector<uint8_t>(Hw()->perm_mac_addr, Hw()->perm_mac_addr + 6),
              std::vector<uint8_t>(expected, expected + 6));
    EXPECT_EQ(std::vector<uint8_t>(Hw()->mac_addr, Hw()->mac_addr + 6), std::vector<uint8_t>(expected, expected + 6));
    SetReg(0x29, 0x0A1B2CFE);
    EXPECT_EQ(sorn_read_mac_addr(Hw()), SORN_ERR_INVALID_MAC_ADDR);
    // Puts the first register right again, so that the next refusal can only come from the high
    // byte of 0x28, 0x7F instead of 0xFF.
    SetReg(0x29, 0x0A1B2CFF);
    SetReg(0x28, 0x7F3D4E5F);
    EXPECT_EQ(sorn_read_mac_addr(Hw()), SORN_ERR_INVALID_MAC_ADDR);
    Close();

    // The alternative platform writes its own address first.
    ASSERT_EQ(OpenPf("alt_platform=1"), KOP_SUCCESS);
    ASSERT_EQ(sorn_read_mac_addr(Hw()), SORN_SUCCESS);
    const uint8_t alt[6] = {0x00, 0xDE, 0xAD, 0xBE, 0xEF, 0xFF};
    EXPECT_EQ(std::vector<uint8_t>(Hw()->mac_addr, Hw()->mac_addr + 6), std::vector<uint8_t>(alt, alt + 6));
}

TEST_F(SornPfTest, LogicalPortMapIsAskedForCheckedAndStored) {
    struct Case {
        const char* name;
        std::string keys;
        // The high half is a mask and the low half the base. 0xFF007000 covers ports 0x7000 to
        // 0x70FF. The base 0x7001 is refused because its lowest bit is not covered by the mask,
        // while a mask of 0xFFFF covers any base and leaves a range of one port.
        uint32_t stored;
        uint64_t errors;
    };
    const Case cases[] = {
        {"granted", "", 0xFF007000, 0},
        {"mask not contiguous", "lport_map=0xF0F07000", SORN_LPORT_MAP_NONE, 1},
        {"base outside the mask", "lport_map=0xFF007001", SORN_LPORT_MAP_NONE, 1},
        {"no mask", "lport_map=0x7000", SORN_LPORT_MAP_NONE, 1},
        {"whole range", "lport_map=0xFFFF1234", 0xFFFF1234, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(OpenPf(c.keys), KOP_SUCCESS);
        SmOpen();
        // Success means only that the request was queued. The answer is handled while the mailbox
        // runs, so a bad map shows up as an rx error and as the stored "none" value, not in this
        // status.
        EXPECT_EQ(Hw()->mac_ops.request_lport_map(Hw()), SORN_SUCCESS);
        SmRun(3);
        ASSERT_FALSE(Sm().Received.empty());
        EXPECT_EQ(Sm().Received.back(), Msg{MsgHdr(0x100, 0)});
        EXPECT_EQ(Hw()->lport_map, c.stored);
        EXPECT_EQ(Hw()->mailbox.rx_error_count, c.errors);
        Close();
    }
    // On the alternative platform the answer is placed before the request goes out.
    ASSERT_EQ(OpenPf("alt_platform=1 switch_manager=0"), KOP_SUCCESS);
    SmOpen();
    EXPECT_EQ(sorn_request_lport_map_pf(Hw()), SORN_SUCCESS);
    SmRun(2);
    EXPECT_EQ(Hw()->lport_map, 0xFF007000u);
}

TEST_F(SornPfTest, PvidUpdatesAndErrorReportsFromTheSwitchManager) {
    ASSERT_EQ(OpenPf(), KOP_SUCCESS);
    // The granted range has to be in place first, since the handler checks the port of each update
    // against it.
    SmOpenWithMap();
    struct Case {
        const char* name;
        Msg message;
        uint16_t vlan;
        // The count adds up over the cases because the PF stays open: the second and third updates
        // are refused and the fourth leaves it at 2. A refused update also leaves the VLAN of the
        // one before, 5.
        uint64_t errors;
    };
    const Case cases[] = {
        {"PVID 5 for 0x7002", {MsgHdr(0x400, 8), Hdr(13, 4), 0x00057002}, 5, 0},
        {"port outside the range", {MsgHdr(0x400, 8), Hdr(13, 4), 0x00098002}, 5, 1},
        {"bits 31-28 set", {MsgHdr(0x400, 8), Hdr(13, 4), 0x10097002}, 5, 2},
        {"PVID 0x123", {MsgHdr(0x400, 8), Hdr(13, 4), 0x01237000}, 0x123, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The attribute's word has the port in its low half and the PVID in its high half, so
        // 0x00098002 names port 0x8002, outside 0x7000 to 0x70FF.
        emu::EmuSornSmSend(Model(), c.message);
        SmRun(2);
        EXPECT_EQ(Hw()->default_vlan, c.vlan);
        EXPECT_EQ(Hw()->mailbox.rx_error_count, c.errors);
    }
    // An error report is kept as received, whichever request it answers.
    const Msg report = {MsgHdr(0x201, 32), Hdr(0, 28), 1, 2, 3, 4, 5, 6, 7};
    emu::EmuSornSmSend(Model(), report);
    SmRun(2);
    // Skips the two headers and compares the seven payload words, which is why a valid report has
    // an attribute length of 28.
    EXPECT_EQ(std::vector<uint32_t>(Hw()->sm_error, Hw()->sm_error + 7), Msg(report.begin() + 2, report.end()));
    // A report of the wrong size is refused.
    emu::EmuSornSmSend(Model(), {MsgHdr(2, 12), Hdr(0, 8), 9, 9});
    SmRun(2);
    // The first word is still the one from the earlier report: a refused report must not overwrite
    // part of the stored one.
    EXPECT_EQ(Hw()->sm_error[0], 1u);
    EXPECT_EQ(Hw()->mailbox.rx_error_count, 3u);
}

TEST_F(SornPfTest, RequestsBecomeTheSwitchManagersMessages) {
    ASSERT_EQ(OpenPf(), KOP_SUCCESS);
    // The lowest bit of the first byte tells the two kinds apart: clear in 0x02 for unicast, set
    // in 0x01 for multicast. Each update function refuses the other kind.
    const uint8_t uc[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    const uint8_t mc[6] = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};
    const uint8_t zero[6] = {};
    // Before the switch manager granted a range no logical port is the PF's.
    EXPECT_EQ(sorn_update_uc_addr(Hw(), 0x7001, uc, 10, 1, 0), SORN_ERR_PARAM);
    SmOpenWithMap();
    sorn_hw* hw = Hw();
    struct Case {
        const char* name;
        // The calls are stored and run later in the loop. They capture the addresses and hw by
        // reference, so these must stay alive until the loop ends.
        std::function<int32_t()> request;
        int32_t status;
        // In an address message the first payload word is the last four address bytes, the second
        // the first two bytes with the VLAN above them, and the third the port with the flags at
        // bit 16 and a delete mark at bit 24. A refused request must send nothing.
        std::vector<Msg> sent;
    };
    const Case cases[] = {
        {"unicast add", [&] { return sorn_update_uc_addr(hw, 0x7001, uc, 10, 1, 3); }, SORN_SUCCESS,
         {{MsgHdr(2, 16), Hdr(3, 12), 0x22334455, 0x0211 | 10u << 16, 0x7001 | 3u << 16}}},
        {"unicast delete", [&] { return sorn_update_uc_addr(hw, 0x7001, uc, 10, 0, 0); }, SORN_SUCCESS,
         {{MsgHdr(2, 16), Hdr(3, 12), 0x22334455, 0x0211 | 10u << 16, 0x7001 | 1u << 24}}},
        {"unicast with a multicast address", [&] { return sorn_update_uc_addr(hw, 0x7001, mc, 10, 1, 0); },
         SORN_ERR_PARAM, {}},
        {"unicast with no address", [&] { return sorn_update_uc_addr(hw, 0x7001, zero, 10, 1, 0); },
         SORN_ERR_PARAM, {}},
        {"port outside the range", [&] { return sorn_update_uc_addr(hw, 0x8001, uc, 10, 1, 0); }, SORN_ERR_PARAM,
         {}},
        {"VLAN 4096", [&] { return sorn_update_uc_addr(hw, 0x7001, uc, 4096, 1, 0); }, SORN_ERR_PARAM, {}},
        {"multicast add, flags dropped", [&] { return hw->mac_ops.update_mc_addr(hw, 0x7002, mc, 0x8005, true); },
         SORN_SUCCESS, {{MsgHdr(2, 16), Hdr(3, 12), 0x5E000001, 0x0100 | 0x8005u << 16, 0x7002}}},
        {"multicast with a unicast address", [&] { return sorn_update_mc_addr(hw, 0x7002, uc, 5, 1); },
         SORN_ERR_PARAM, {}},
        {"multicast mode 2", [&] { return hw->mac_ops.update_xcast_mode(hw, 0x7003, 2); }, SORN_SUCCESS,
         {{MsgHdr(1, 8), Hdr(2, 4), 0x00027003}}},
        {"multicast mode 4", [&] { return hw->mac_ops.update_xcast_mode(hw, 0x7003, 4); }, SORN_ERR_PARAM, {}},
        {"no ports", [&] { return hw->mac_ops.update_lport_state(hw, 0x7004, 0, true); }, SORN_SUCCESS, {}},
        {"four ports created", [&] { return hw->mac_ops.update_lport_state(hw, 0x7004, 4, true); }, SORN_SUCCESS,
         {{MsgHdr(0x200, 8), Hdr(12, 4), 0x00047004}}},
        {"deleting sets mode 3 first", [&] { return hw->mac_ops.update_lport_state(hw, 0x7004, 1, false); },
         SORN_SUCCESS, {{MsgHdr(1, 8), Hdr(2, 4), 0x00037004}, {MsgHdr(0x201, 8), Hdr(12, 4), 0x00017004}}},
        {"creating outside the range", [&] { return hw->mac_ops.update_lport_state(hw, 0x6004, 1, true); },
         SORN_ERR_PARAM, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.request(), c.status);
        // Requests wait in the mailbox until it runs. Collecting the messages after each case
        // keeps one case's traffic out of the next one's comparison.
        SmRun(3);
        EXPECT_EQ(SmNewMessages(), c.sent);
    }
    // A closed mailbox refuses.
    hw->mailbox.ops.disconnect(hw, &hw->mailbox);
    // The arguments are the ones accepted above, so this error can only come from the state of the
    // mailbox.
    EXPECT_EQ(sorn_update_uc_addr(hw, 0x7001, uc, 10, 1, 0), SORN_MBX_ERR_NO_MBX);
}

TEST_F(SornPfTest, FaultsAreReadAndCleared) {
    ASSERT_EQ(OpenPf(), KOP_SUCCESS);
    sorn_fault fault{};
    EXPECT_EQ(sorn_get_fault(Hw(), 0x0C, &fault), SORN_ERR_PARAM);
    EXPECT_EQ(sorn_get_fault(Hw(), 0x10, &fault), SORN_ERR_PARAM);  // nothing held
    // The address needs more than 32 bits, so both of its halves must be read and joined. In the
    // last argument 0x8000 marks a held fault, 0x4000 the PF itself as the source, and the low
    // byte is the code.
    emu::EmuSornPfRaiseFault(Model(), 0x10, 0x123456789ABCull, 0xD0, 0x8000 | 0x4000 | 0x21);
    ASSERT_EQ(sorn_get_fault(Hw(), 0x10, &fault), SORN_SUCCESS);
    EXPECT_EQ(fault.address, 0x123456789ABCull);
    EXPECT_EQ(fault.detail, 0xD0u);
    EXPECT_EQ(fault.code, 0x21);
    EXPECT_EQ(fault.source_function, 0);
    EXPECT_EQ(sorn_get_fault(Hw(), 0x10, &fault), SORN_ERR_PARAM);  // cleared
    // Without 0x4000 the field at bit 8 is a VF index. Function 0 is the PF, so VF 2 is reported
    // as function 3.
    emu::EmuSornPfRaiseFault(Model(), 0x1C, 0x40, 0, 0x8000 | 2u << 8 | 0x05);
    ASSERT_EQ(sorn_get_fault(Hw(), 0x1C, &fault), SORN_SUCCESS);
    EXPECT_EQ(fault.source_function, 3);
    EXPECT_EQ(fault.code, 0x05);
    // This is the fourth word of the record at 0x1C, and reading the fault has to leave it zero.
    // Otherwise the same fault would be reported again.
    EXPECT_EQ(Reg(0x1F), 0u);
}

TEST_F(SornPfTest, DecoderGivesPortsTheirQueuesAndClasses) {
    ASSERT_EQ(OpenPf(), KOP_SUCCESS);
    sorn_dglort_config c{};
    c.glort_base = 0x7000;
    c.queue_base = 0;
    c.vsi_base = 3;
    c.map_index = 1;
    // Two RSS bits and one class bit give 2^3 = 8 queues per port. One VSI bit and one queue bit
    // give 2^2 = 4 ports, so 32 queues from the queue base on are assigned.
    c.rss_bits = 2;
    c.tc_bits = 1;
    c.vsi_bits = 1;
    c.queue_bits = 1;
    c.shared_bits = 2;
    c.inner_rss = 1;
    // A value already in the queue's word shows that only the class field, bits 7 to 9, is changed
    // and the rest is kept.
    SetReg(Q(0x8007, 5), 0x1000003F);
    ASSERT_EQ(sorn_configure_dglort_map(Hw(), &c), SORN_SUCCESS);
    // Eight queues per port, four ports.
    EXPECT_EQ(Reg(Q(0x800D, 0)), 0x7000u);
    // Queue 8 is the first of the second port. It is checked on the receive side, since both
    // directions of a queue get the same port.
    EXPECT_EQ(Reg(Q(0x400E, 8)), 0x7001u);
    EXPECT_EQ(Reg(Q(0x800D, 31)), 0x7003u);
    EXPECT_EQ(Reg(Q(0x800D, 32)), 0u);
    // Two classes alternate over the queues.
    EXPECT_EQ(Reg(Q(0x8007, 5)), 0x1000003Fu | 1u << 7);
    EXPECT_EQ(Reg(Q(0x8007, 4)) & 0x380, 0u);
    EXPECT_EQ(Reg(0x39), 0x08000000u | 2u << 24 | 1u << 14 | 3u << 7 | 1u << 4 | 1u);
    // The high half is the mask. Its four low bits are open, matching one VSI, one queue and two
    // shared bits, so ports 0x7000 to 0x700F match this entry.
    EXPECT_EQ(Reg(0x31), 0xFFF00000u | 0x7000);

    // Entry 0 has no mask; ports past queue 255 are left alone.
    c.map_index = 0;
    // Six VSI bits ask for 2^7 = 128 ports of 8 queues, far more than the six queues from 250 to
    // 255. All six belong to the first port, and the writes must stop there.
    c.queue_base = 250;
    c.vsi_bits = 6;
    ASSERT_EQ(sorn_configure_dglort_map(Hw(), &c), SORN_SUCCESS);
    EXPECT_EQ(Reg(0x30), 0x7000u);
    EXPECT_EQ(Reg(Q(0x800D, 255)), 0x7000u);
    EXPECT_EQ(Reg(Q(0x800D, 256)), 0u);

    struct Limit {
        const char* name;
        void (*change)(sorn_dglort_config&);
    };
    const Limit limits[] = {
        {"queue base 256", [](sorn_dglort_config& x) { x.queue_base = 256; }},
        {"VSI base 65", [](sorn_dglort_config& x) { x.vsi_base = 65; }},
        {"entry 8", [](sorn_dglort_config& x) { x.map_index = 8; }},
        {"8 RSS bits", [](sorn_dglort_config& x) { x.rss_bits = 8; }},
        {"4 class bits", [](sorn_dglort_config& x) { x.tc_bits = 4; }},
        {"7 VSI bits", [](sorn_dglort_config& x) { x.vsi_bits = 7; }},
        {"9 queue bits", [](sorn_dglort_config& x) { x.queue_bits = 9; }},
    };
    for (const Limit& l : limits) {
        SCOPED_TRACE(l.name);
        sorn_dglort_config bad = c;
        // Set before the change, so that the case for entry 8 can replace it. Entry 2 has not been
        // used yet, so its decoder word at 0x3A shows whether a refused configuration wrote
        // anything.
        bad.map_index = 2;
        l.change(bad);
        EXPECT_EQ(sorn_configure_dglort_map(Hw(), &bad), SORN_ERR_PARAM);
        EXPECT_EQ(Reg(0x3A), 0u);
    }
    EXPECT_EQ(sorn_configure_dglort_map(Hw(), nullptr), SORN_ERR_PARAM);
}

TEST_F(SornPfTest, ModeratorChainEndsAtTheHighestFreeVector) {
    ASSERT_EQ(OpenPf(), KOP_SUCCESS);
    // A vector counts for the chain when its word here reads 0. Only 7 and 100 do, and the search
    // takes the higher one. Vector 0 is left out because it is the result when no other is found.
    for (uint32_t v = 1; v < 256; ++v) SetReg(0x11003 + 4 * v, v == 7 || v == 100 ? 0 : 1);
    Hw()->mac_ops.update_int_moderator(Hw());
    EXPECT_EQ(Reg(0x12A00), 100u);
    EXPECT_EQ(Reg(0x12800), 100u);
    EXPECT_EQ(Reg(0x12000), 0x400u);
    // With VFs the head is theirs; none free: vector 0.
    SetReg(0x11003 + 4 * 7, 1);
    SetReg(0x11003 + 4 * 100, 1);
    Hw()->vf_count = 2;
    Hw()->mac_ops.update_int_moderator(Hw());
    EXPECT_EQ(Reg(0x12A00), 0u);
    // Still the value of the first call: with VFs present the update leaves this word alone and
    // writes only 0x12A00.
    EXPECT_EQ(Reg(0x12800), 100u);
}

TEST_F(SornPfTest, HostStateIsReadOnlyWhileTheChipKeepsIt) {
    ASSERT_EQ(OpenPf("host_state=0"), KOP_SUCCESS);
    // Starts as true so that both outcomes can be seen: the first call must not touch it, and the
    // second must set it to false.
    bool ready = true;
    EXPECT_EQ(Hw()->mac_ops.get_host_state(Hw(), &ready), SORN_SUCCESS);
    EXPECT_TRUE(ready);  // left as it was
    Close();
    ASSERT_EQ(OpenPf(), KOP_SUCCESS);
    // Transmit queue 0 is stopped and the switch-manager mailbox was never connected.
    EXPECT_EQ(Hw()->mac_ops.get_host_state(Hw(), &ready), SORN_ERR_RESET_REQUESTED);
    EXPECT_FALSE(ready);
    EXPECT_EQ(Hw()->host_state_stale, 1);
}

TEST_F(SornPfTest, DmaMaskAndSlotAndStatistics) {
    ASSERT_EQ(OpenPf(), KOP_SUCCESS);
    sorn_set_dma_mask(Hw(), 0x0000007FFFFFFFFFull);
    // Only the upper 32 bits of the mask go to this register: 0x7FFFFFFFFF >> 32 is 0x7F.
    EXPECT_EQ(Reg(0x381C), 0x7Fu);
    // The device can use eight lanes and the slot gives four, so the slot is judged too small
    // although the speeds are equal.
    Hw()->link = {8000, 4, 1};
    Hw()->link_caps = {8000, 8, 1};
    EXPECT_FALSE(sorn_is_slot_appropriate(Hw()));
    Hw()->link.width = 8;
    EXPECT_TRUE(sorn_is_slot_appropriate(Hw()));

    // Global counters take bases first, then count; a rebind takes bases again.
    auto stats = std::make_unique<sorn_counters>();
    SetReg(0x3803, 100);
    sorn_update_hw_stats(Hw(), stats.get());
    EXPECT_EQ(stats->global[3].count, 0u);
    SetReg(0x3803, 150);
    sorn_update_hw_stats(Hw(), stats.get());
    EXPECT_EQ(stats->global[3].count, 50u);
    // After this the next update only takes 300 as the new base and the count stays at 50. The one
    // after adds 310 - 300 and reaches 60, so what was counted before the rebind is not lost.
    sorn_rebind_hw_stats(Hw(), stats.get());
    SetReg(0x3803, 300);
    // Queue 127 is the last of the PF's 128, so it also checks the end of the queue loop. Its base
    // becomes 4, and 9 later gives 5 packets.
    SetReg(Q(0x8009, 127), 4);
    sorn_update_hw_stats(Hw(), stats.get());
    EXPECT_EQ(stats->global[3].count, 50u);
    EXPECT_EQ(stats->q[127].tx_packets.count, 0u);
    // The PF's queue counters count from there too.
    SetReg(0x3803, 310);
    SetReg(Q(0x8009, 127), 9);
    sorn_update_hw_stats(Hw(), stats.get());
    EXPECT_EQ(stats->global[3].count, 60u);
    EXPECT_EQ(stats->q[127].tx_packets.count, 5u);
}

}  // namespace sornpf_test
