// Steerplan flow filters on an opened function: signature and perfect filters steering looped-back
// frames to their queues, the drop queue, erasing, the refused flow types and masks, the two hashes'
// ranges, the table re-initialisation and the drop-queue change, against the model's engine.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "../adapters/module3/dravo_i.h"
#include "../adapters/module3/dravo_txrx_steer.h"
#include "devices/dravo/dravodata.h"
#include "devices/dravo/dravomodel.h"
#include "kop.h"
#include "support/dravomodule.h"
#include "support/dravosteer.h"

namespace dravo_txrx_steer_test {

constexpr uint32_t kAddress1 = 0x0A000001, kAddress2 = 0x0A000002;
constexpr uint16_t kIpv4EtherType = 0x0800;

// The filter input of an IPv4 flow as the offload set-up fills it: addresses and ports in network
// order, the flexible bytes the frame carries at its EtherType.
dravo_stpl_input Input(uint8_t flow_type, uint32_t source, uint32_t destination, uint16_t source_port,
                       uint16_t destination_port) {
    // Zeroing matters beyond tidiness: pool, VLAN, bucket hash and the upper three words of each
    // address stay 0, and Common folds whatever those words hold into its result.
    dravo_stpl_input input{};
    input.formatted.flow_type = flow_type;
    input.formatted.src_ip[0] = __builtin_bswap32(source);
    input.formatted.dst_ip[0] = __builtin_bswap32(destination);
    // Swapping turns the host value 1000, 0x03E8, into 0xE803 in memory order for the wire.
    input.formatted.src_port = __builtin_bswap16(source_port);
    input.formatted.dst_port = __builtin_bswap16(destination_port);
    input.formatted.flex_bytes = __builtin_bswap16(kIpv4EtherType);
    return input;
}

// The mask the offload set-up starts from: every field compared but pool, flow type, VLAN and the
// bucket hash.
dravo_stpl_input FullMask() {
    dravo_stpl_input mask;
    std::memset(&mask, 0xFF, sizeof(mask));
    // The first dword holds pool, flow type and VLAN. The bucket hash lies outside it and needs
    // its own reset.
    std::memset(&mask, 0, 4);
    mask.formatted.bkt_hash = 0;
    return mask;
}

// Folds dwords 1 to 13 into the second hash input of a signature filter; dword 0 is left out
// because callers pass it separately. Since XOR ignores order, exchanging only the source and
// destination addresses gives the same value, so such a pair cannot tell two signature filters
// apart.
uint32_t Common(const dravo_stpl_input& input) {
    uint32_t common = 0;
    for (uint32_t i = 1; i < 14; ++i) common ^= input.dword_stream[i];
    return common;
}

// Gives the tests both sides of a filter: Hw is the driver state that the dravo_ calls work on,
// and Data is what the model's engine holds as a result. Each test opens the function before using
// either.
class DravoSteerplanTest : public DravoSteerTest {
protected:
    dravo_hw* Hw() { return &State()->hw; }
    emu::EmuDravoDataState& Data() { return *Model().Data; }
};

TEST_F(DravoSteerplanTest, SignatureFilter_SteersItsFlowAndRefusesFlowType4) {
    ASSERT_NO_FATAL_FAILURE(OpenSteered(kDravoNeritDevice, 4));
    ASSERT_EQ(dravo_init_stpl_signature_nerit(Hw(), 3), 0);
    EXPECT_EQ(Read(DRAVO_STPLCTRL), 0x4A06000Bu);
    EXPECT_EQ(Read(DRAVO_STPLMASK), 7u);

    const dravo_stpl_input input = Input(2, kAddress1, kAddress2, 1000, 2000);
    dravo_stpl_add_signature_filter_nerit(Hw(), input.dword_stream[0], Common(input), 2);
    // Flow type 2 is TCP over IPv4. Only the exact flow reaches queue 2; changing one port or the
    // protocol sends the frame to queue 0, where unmatched frames go.
    EXPECT_EQ(Loop(DravoFlowFrame(DravoIpv4Flow(kAddress1, kAddress2, kDravoTcp, 1000, 2000))), 2);
    EXPECT_EQ(Loop(DravoFlowFrame(DravoIpv4Flow(kAddress1, kAddress2, kDravoTcp, 1000, 2001))), 0);
    EXPECT_EQ(Loop(DravoFlowFrame(DravoIpv4Flow(kAddress1, kAddress2, kDravoUdp, 1000, 2000))), 0);

    // IPv6 without L4 cannot be a signature filter: nothing reaches the engine.
    const uint32_t command = Model().Peek(DRAVO_STPLCMD), hash = Model().Peek(DRAVO_STPLHASH);
    const dravo_stpl_input refused = Input(4, kAddress1, kAddress2, 0, 0);
    dravo_stpl_add_signature_filter_nerit(Hw(), refused.dword_stream[0], Common(refused), 1);
    EXPECT_EQ(Model().Peek(DRAVO_STPLCMD), command);
    EXPECT_EQ(Model().Peek(DRAVO_STPLHASH), hash);
    EXPECT_EQ(Data().Steer.Steerplan.size(), 1u);
}

TEST_F(DravoSteerplanTest, PerfectFilters_SteerDropOnQueue127AndErase) {
    ASSERT_NO_FATAL_FAILURE(OpenSteered(kDravoNeritDevice, 4));
    ASSERT_EQ(dravo_init_stpl_perfect_nerit(Hw(), 3, 0), 0);
    // Compared with the signature mode's 0x4A06000B, this adds 0x30 and, from bit 8 up, 0x7F,
    // which is drop queue 127.
    EXPECT_EQ(Read(DRAVO_STPLCTRL), 0x4A067F3Bu);

    dravo_stpl_input steered = Input(2, kAddress1, kAddress2, 1000, 2000), mask = FullMask();
    ASSERT_EQ(dravo_stpl_add_perfect_filter_nerit(Hw(), &steered, &mask, 1, 3, false), 0);
    dravo_stpl_input dropped = Input(1, kAddress2, kAddress1, 53, 53), drop_mask = FullMask();
    ASSERT_EQ(dravo_stpl_add_perfect_filter_nerit(Hw(), &dropped, &drop_mask, 2, DRAVO_STPL_DROP_QUEUE, false), 0);
    // The 1 << 5 is the filter's flow type 1 in the command word. The low two bits are masked from
    // the expected value because they read zero once the engine has finished the command.
    EXPECT_EQ(Model().Peek(DRAVO_STPLCMD) & 0xFFFF, uint32_t{DRAVO_STPLCMD_ADD_DROP | 1u << 5} & ~3u);

    const auto tcp = DravoFlowFrame(DravoIpv4Flow(kAddress1, kAddress2, kDravoTcp, 1000, 2000));
    EXPECT_EQ(Loop(tcp), 3);
    EXPECT_EQ(Loop(DravoFlowFrame(DravoIpv4Flow(kAddress1, kAddress2, kDravoTcp, 1001, 2000))), 0);
    // The frame runs from kAddress2 to kAddress1, as the drop filter was built. Reaching no queue
    // could also mean a lost frame, so the model's drop counter confirms the cause.
    EXPECT_EQ(Loop(DravoFlowFrame(DravoIpv4Flow(kAddress2, kAddress1, kDravoUdp, 53, 53))), kNone);
    EXPECT_EQ(Data().RxSteeredDropped, 1u);

    // Erasing asks the engine first and removes only what it holds.
    ASSERT_EQ(dravo_stpl_erase_perfect_filter_nerit(Hw(), &steered, 1), 0);
    EXPECT_EQ(Loop(tcp), 0);
    // Erasing a filter that is already gone also returns 0, so success does not say that anything
    // was removed. The remaining filter is the drop filter.
    EXPECT_EQ(dravo_stpl_erase_perfect_filter_nerit(Hw(), &steered, 1), 0);
    EXPECT_EQ(Data().Steer.Steerplan.size(), 1u);
}

TEST_F(DravoSteerplanTest, PerfectFilter_RefusesPortsOnPortlessTypesAndBadMasks) {
    ASSERT_NO_FATAL_FAILURE(OpenSteered(kDravoNeritDevice, 1));
    ASSERT_EQ(dravo_init_stpl_perfect_nerit(Hw(), 3, 0), 0);
    const uint32_t command = Model().Peek(DRAVO_STPLCMD);
    struct Case {
        const char* Name;
        uint8_t FlowType;
        uint16_t Port;
        int32_t Result;
    } cases[] = {{"IPv4 with a port", 0, 80, DRAVO_ERR_CONFIG},  {"SCTP with a port", 3, 80, DRAVO_ERR_CONFIG},
                 {"flow type 8", 8, 0, DRAVO_ERR_CONFIG},         {"flow type 24", 24, 0, DRAVO_ERR_CONFIG}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // The port is set on the source side only; one nonzero port is enough for a portless type
        // to be refused. Types 8 and 24 are refused even with both ports zero.
        dravo_stpl_input input = Input(c.FlowType, kAddress1, kAddress2, c.Port, 0), mask = FullMask();
        EXPECT_EQ(dravo_stpl_add_perfect_filter_nerit(Hw(), &input, &mask, 1, 1, false), c.Result);
    }
    // A refusal must come before any command is written, so the command register keeps its sampled
    // value and the engine's table stays empty.
    EXPECT_EQ(Model().Peek(DRAVO_STPLCMD), command);
    EXPECT_TRUE(Data().Steer.Steerplan.empty());
}

TEST_F(DravoSteerplanTest, InputMask_AcceptsOnlyTheNamedCombinations) {
    ASSERT_NO_FATAL_FAILURE(OpenSteered(kDravoNeritDevice, 1));
    struct Case {
        const char* Name;
        uint8_t FlowType;
        uint16_t Ports;
        uint16_t Vlan;  // host order
        int32_t Result;
        // A set bit leaves a field out of the comparison. With no VLAN mask both low bits are set
        // (0x3); comparing only the priority, 0xE000, sets 0x1 and comparing only the ID sets 0x2;
        // 0xEFFF compares both and sets neither. Bit 0x8 appears when L4 is ignored.
        uint32_t FieldMask;
    } cases[] = {
        {"L4 compared with port masks", 3, 0xFFFF, 0, 0, 0x20 | 0x4 | 0x3},
        {"L4 ignored without port masks", 0, 0, 0xEFFF, 0, 0x20 | 0x4 | 0x8},
        {"L4 ignored with a port mask", 0, 0xFFFF, 0, DRAVO_ERR_CONFIG, 0},
        {"L4 half masked", 1, 0xFFFF, 0, DRAVO_ERR_CONFIG, 0},
        {"VLAN priority only", 3, 0xFFFF, 0xE000, 0, 0x20 | 0x4 | 0x1},
        {"VLAN ID only (bit 12 ignored)", 3, 0xFFFF, 0x1FFF, 0, 0x20 | 0x4 | 0x2},
        {"VLAN odd mask", 3, 0xFFFF, 0x00F0, DRAVO_ERR_CONFIG, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Cleared for each case so that a refused mask, expected to leave 0 here, cannot pass or
        // fail on the value written by the case before it.
        Model().Poke(DRAVO_STPLMASK, 0);
        dravo_stpl_input mask{};
        mask.formatted.flow_type = c.FlowType;
        mask.formatted.src_port = c.Ports;
        mask.formatted.dst_port = c.Ports;
        // The table gives VLAN masks in host order but the field is in network order. The port
        // masks need no swap, because 0 and 0xFFFF read the same either way.
        mask.formatted.vlan_id = __builtin_bswap16(c.Vlan);
        mask.formatted.flex_bytes = 0xFFFF;
        EXPECT_EQ(dravo_stpl_set_input_mask_nerit(Hw(), &mask, false), c.Result);
        EXPECT_EQ(Model().Peek(DRAVO_STPLMASK), c.FieldMask);
    }
    // A whole port mask leaves every port bit compared; none leaves every bit out.
    dravo_stpl_input mask{};
    mask.formatted.dst_port = 0xFFFF;
    // The source port occupies the low half and set bits are ignored ones: with no source mask
    // that half is all ones, and the fully compared destination leaves the high half zero.
    EXPECT_EQ(dravo_stpl_port_mask_nerit(&mask), 0x0000FFFFu);
    mask.formatted.src_port = __builtin_bswap16(0x0001);
    // Bits are mirrored within each half: host bit 0 of the source mask ends up at bit 15, and
    // clearing that one turns 0xFFFF into 0x7FFF.
    EXPECT_EQ(dravo_stpl_port_mask_nerit(&mask), 0x00007FFFu);
}

// The hashes work on plain values, so no device is opened. The fixed seed gives the same sequence
// on each run.
TEST(DravoSteerplanHash, BucketAndSignatureStayInTheirBits) {
    std::mt19937 random(7);
    for (int i = 0; i < 2000; ++i) {
        dravo_stpl_input input{}, mask;
        // The random fill covers the bucket hash field too, so the range check below also catches
        // a result that keeps old bits of it.
        for (uint32_t& word : input.dword_stream) word = random();
        std::memset(&mask, 0xFF, sizeof(mask));
        dravo_stpl_compute_perfect_hash_nerit(&input, &mask);
        ASSERT_LE(input.formatted.bkt_hash, 0x1FFF);
        // Bits 15 and 31 have to be clear, which leaves 15 bits for each half of the combined
        // hash. The order in which the two random arguments are drawn is unspecified, but the
        // check holds for any pair.
        ASSERT_EQ(dravo_stpl_compute_sig_hash_nerit(random(), random()) & 0x80008000u, 0u);
    }
}

TEST_F(DravoSteerplanTest, Reinitialisation_EmptiesTheTableAndReportsAStuckEngine) {
    ASSERT_NO_FATAL_FAILURE(OpenSteered(kDravoNeritDevice, 4, "stpl_command=stuck:1@1"));
    ASSERT_EQ(dravo_init_stpl_perfect_nerit(Hw(), 3, 0), 0);
    dravo_stpl_input input = Input(2, kAddress1, kAddress2, 1000, 2000), mask = FullMask();
    ASSERT_EQ(dravo_stpl_add_perfect_filter_nerit(Hw(), &input, &mask, 1, 3, false), 0);
    // The second command sticks: its add reports the engine busy, and so does a re-initialisation.
    dravo_stpl_input other = Input(2, kAddress2, kAddress1, 1, 2), other_mask = FullMask();
    EXPECT_EQ(dravo_stpl_add_perfect_filter_nerit(Hw(), &other, &other_mask, 2, 1, false), DRAVO_ERR_STPL_CMD_INCOMPLETE);
    EXPECT_EQ(dravo_reinit_stpl_tables_nerit(Hw()), DRAVO_ERR_STPL_CMD_INCOMPLETE);

    // Clearing the command register by hand frees the stuck engine. The match counter is given a
    // nonzero value so that its zero afterwards shows that the re-initialisation reset it.
    Model().Poke(DRAVO_STPLCMD, 0);
    Model().Poke(DRAVO_STPLMATCH, 5);
    ASSERT_EQ(dravo_reinit_stpl_tables_nerit(Hw()), 0);
    EXPECT_TRUE(Data().Steer.Steerplan.empty());
    EXPECT_EQ(Model().Peek(DRAVO_STPLMATCH), 0u);
    // This is the value left by the perfect-filter set-up, so the mode and the drop queue survive
    // while the filters do not.
    EXPECT_EQ(Read(DRAVO_STPLCTRL), 0x4A067F3Bu);
    EXPECT_EQ(Loop(DravoFlowFrame(DravoIpv4Flow(kAddress1, kAddress2, kDravoTcp, 1000, 2000))), 0);
}

TEST_F(DravoSteerplanTest, Reinitialisation_EngineThatNeverComesBackGives23) {
    ASSERT_NO_FATAL_FAILURE(OpenSteered(kDravoNeritDevice, 1, "stpl_init=never"));
    const uint64_t before = Now();
    // The result is not checked, as this call is here to run through its own ten polls; its 10 ms
    // and those of the re-initialisation make up the 20 ms measured below.
    dravo_init_stpl_signature_nerit(Hw(), 3);
    EXPECT_EQ(dravo_reinit_stpl_tables_nerit(Hw()), DRAVO_ERR_STPL_REINIT_FAILED);
    EXPECT_GE(Now() - before, 20'000'000u);  // ten 1 ms polls each
}

TEST_F(DravoSteerplanTest, DropQueue_SetsTheQueueAndOnSarvoTheNoMatchBit) {
    const struct {
        // The signature set-up alone gives 0x4A06000B. Queue 5 at bit 8 adds 0x500, and on Sarvo
        // bit 15 adds 0x8000.
        uint16_t Device;
        uint32_t Control;
    } cases[] = {{kDravoNeritDevice, 0x4A06050Bu}, {kDravoSarvoDevice, 0x4A06850Bu}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Device);
        ASSERT_NO_FATAL_FAILURE(OpenSteered(c.Device, 1));
        dravo_init_stpl_signature_nerit(Hw(), 3);
        dravo_set_stpl_drop_queue_nerit(Hw(), 5);
        EXPECT_EQ(Read(DRAVO_STPLCTRL), c.Control);
        CloseModule();
    }
}

// The offload mode sets the handle's Steerplan filters up: a perfect filter steers its flow, and
// dropping the mode re-initialises the tables.
TEST_F(DravoSteerplanTest, OffloadMode_SteerplanFiltersFromTheHandleSteerTheirFlow) {
    ASSERT_NO_FATAL_FAILURE(OpenSteered(kDravoNeritDevice, 4));
    // The configuration is given a pointer but no length, so the array is sized by the handle's
    // own filter count rather than by the single entry used.
    std::vector<KOP_STEERPLAN_FILTER_ENTRY> filters(KopGetFilterCount(Handle, KOP_FILTER_COUNT_STEERPLAN));
    ASSERT_FALSE(filters.empty());
    KOP_STEERPLAN_FILTER_ENTRY& entry = filters[0];
    // An IPv4 address goes into the last of the address words. Addresses, ports and the EtherType
    // are in host order here, unlike in Input.
    entry.FirstAddress[3] = kAddress1;
    entry.SecondAddress[3] = kAddress2;
    entry.FirstPort = 1000;
    entry.SecondPort = 2000;
    entry.Word = kIpv4EtherType;
    entry.Family[12] = 3;  // the queue (entry byte 56); flow code 0: TCP over IPv4
    KOP_STEERPLAN_FILTER_CONFIGURATION configuration{};
    configuration.Entries = filters.data();
    configuration.PerfectMatch = 1;
    configuration.ReinitializeFirst = 1;
    ASSERT_EQ(KopSetSteerplanFilterConfiguration(Handle, &configuration, 1), KOP_SUCCESS);
    // Only the first entry is a filter.
    const uint32_t entries = Handle->SteerplanFilterEntryCount;
    // Without this the zeroed entries behind the first would be set up as filters too. The real
    // count is saved above and put back at the end of the test.
    Handle->SteerplanFilterEntryCount = 1;

    ASSERT_EQ(KopSetOffloadMode(Handle, 0x2000000), KOP_SUCCESS);
    const auto flow = DravoFlowFrame(DravoIpv4Flow(kAddress1, kAddress2, kDravoTcp, 1000, 2000));
    EXPECT_EQ(Loop(flow), 3);
    EXPECT_EQ(Loop(DravoFlowFrame(DravoIpv4Flow(kAddress1, kAddress2, kDravoTcp, 1000, 2001))), 0);
    // Leaving the mode has to take the filter out of the engine: the very frame that reached queue
    // 3 now falls back to queue 0.
    ASSERT_EQ(KopSetOffloadMode(Handle, 0), KOP_SUCCESS);
    EXPECT_EQ(Loop(flow), 0);
    Handle->SteerplanFilterEntryCount = entries;
}

// The offload mode sets the handle's 5-tuple filters up (across its adapter reset): a filter steers
// its flow.
TEST_F(DravoSteerplanTest, OffloadMode_TupleFiltersFromTheHandleSteerTheirFlow) {
    // The filter is set up from a callback that OpenSteered runs, because setting this mode resets
    // the adapter. An ASSERT inside the lambda only leaves the lambda; the surrounding
    // ASSERT_NO_FATAL_FAILURE is what ends the test.
    ASSERT_NO_FATAL_FAILURE(OpenSteered(kDravoTovikDevice, 4, "", [this] {
        ASSERT_NE(Handle->TupleFilterConfiguration.Entries, nullptr);
        ASSERT_GE(Handle->TupleFilterEntryCount, 1u);
        // Writes straight into the handle's own array, which is why the pointer and the count are
        // checked first. Members not named in the initialiser become zero.
        Handle->TupleFilterConfiguration.Entries[0] = {.SourceAddress = kAddress1, .DestinationAddress = kAddress2,
                                                       .SourcePort = 1000, .DestinationPort = 2000,
                                                       .Kind = KOP_FILTER_KIND_TCP, .Queue = 2, .Priority = 1,
                                                       .Enable = 1};
        ASSERT_EQ(KopSetOffloadMode(Handle, 0x40000), KOP_SUCCESS);
    }));
    EXPECT_EQ(Loop(DravoFlowFrame(DravoIpv4Flow(kAddress1, kAddress2, kDravoTcp, 1000, 2000))), 2);
    EXPECT_EQ(Loop(DravoFlowFrame(DravoIpv4Flow(kAddress1, kAddress2, kDravoUdp, 1000, 2000))), 0);
    // Only the addresses are exchanged and the ports stay as they were, so this miss shows that
    // the filter tells source from destination.
    EXPECT_EQ(Loop(DravoFlowFrame(DravoIpv4Flow(kAddress2, kAddress1, kDravoTcp, 1000, 2000))), 0);
}

}  // namespace dravo_txrx_steer_test
