// The newest 10G generation's firmware command interface and the tools-path claim, driven against a
// Ruvik function of the emulated 10G adapter ("model=dravo"): the exchange on the direct register set
// and on the tools set, the busy retries, firmware events, and the claim of the tools set against
// other programs' claims in virtual time. The record is a hand-made dravo_hw inside a family state
// hung on the test family's handle, as the Ruvik open will prepare it.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../adapters/module3/dravo_i.h"
#include "../adapters/module3/dravo_osdep.h"
#include "../adapters/module3/dravo_ruvik_aci.h"
#include "devices/dravo/dravomodel.h"
#include "devices/dravo/dravoruvik.h"
#include "kop.h"
#include "koptoolsclaim.h"
#include "support/dravoruvik.h"

namespace dravo_ruvik_aci_test {

namespace {

// The upper 16 bits of the claim word tell whether the tools set is owned: 0 or 0xFFFF there reads
// as free. kOtherOwner carries 0x1234 in that half, so it stands for a claim held by another
// program.
constexpr uint32_t kClaimWord = 0x82000;
constexpr uint32_t kClaimTime = 0x8200C;
constexpr uint32_t kToolsControl = 0x82040;
constexpr uint32_t kOtherOwner = 0x12340001;
// Now() counts in units of which a million make one millisecond, so the tables hold their times in
// ms and multiply by this before comparing.
constexpr uint64_t kMs = 1'000'000;

constexpr uint16_t kGetVersion = 0x0001;
constexpr uint16_t kPackageData = 0x070A;  // takes a buffer, returns none
constexpr uint16_t kNvmRead = 0x0701;
constexpr uint16_t kTopologyQuery = 0x06E0;

// The two register sets as a table row sees them.
struct SetCase {
    const char* Name;
    bool Tools;
    // Address where the first dword of a command's buffer lands; the second follows at Window + 4.
    uint32_t Window;
};
constexpr SetCase kSets[] = {{"direct", false, 0x84000}, {"tools", true, 0x81000}};

// Start, Rec and the tables speak of the sets as a bool, while the emulated adapter indexes its
// command records by SetId.
emu::EmuDravoRuvik::SetId SetOf(bool tools) { return tools ? emu::EmuDravoRuvik::kTools : emu::EmuDravoRuvik::kDirect; }

// Adds short forms over the record fixture. The table tests call Start and Stop once per row, so
// counters, claim registers and injected faults from one row don't reach the next.
class RuvikAciTest : public RuvikRecordTest {
protected:
    void Start(const std::string& keys, bool tools, uint16_t func = 0) {
        RuvikRecordTest::Start(RuvikStart{keys, tools, func});
    }
    // Counts commands begun on one set whatever their opcode. On the tools set this includes the
    // PF binding (0x0004) that comes with the claim, so a test there compares with a count taken
    // earlier or allows for that one extra command.
    uint32_t Started(bool tools) { return Ruvik().Commands[SetOf(tools)]; }

    // Sends one command through the interface's entry with flag 0x2000 and the flags given.
    int32_t Send(uint16_t opcode, uint16_t flags = 0, void* buf = nullptr, uint16_t size = 0) {
        // The descriptor is local, so what the firmware writes back into it is lost on return. A
        // test that looks at the returned fields, or sets parameters, builds its own descriptor
        // and calls the interface directly.
        dravo_aci_desc desc;
        dravo_fill_default_desc(&desc, opcode);
        desc.flags |= flags;
        return dravo_aci_send_cmd(Rec(), &desc, buf, size);
    }
};

// Claiming has two stages: taking the registers, then binding the set to the function with command
// 0x0004. The Bindings column shows how far a row got: 0 means it was refused before the command
// went out, 1 that the firmware saw it. A binding that fails after the registers were taken has to
// give them back, which is why the checks of the count and the claim word run for refused and
// granted rows alike.
TEST_F(RuvikAciTest, Claim_Refusals_LeaveNothingHeld) {
    const struct {
        const char* Keys;
        uint16_t Func;
        uint32_t Status;
        uint32_t Bindings;  // PF-context commands the firmware saw
    } cases[] = {
        {"", 1, KOP_SUCCESS, 1},
        {"recovery=1", 0, KOP_SUCCESS, 1},
        {"recovery=1", 1, KOP_INITIALIZED_ADAPTER_RECOVERY_MODE_PF, 0},
        {"csr=0", 0, KOP_RESOURCE_UNAVAILABLE, 0},
        {"tools_busy=busy", 0, KOP_RESOURCE_UNAVAILABLE, 0},
        {"fault_0x0004=1", 0, KOP_ADMIN_QUEUE_COMMAND_FAILED, 1},
        // Another program rewrites the claim time at once: the binding's renewal fails.
        {"claim_rewrite=rewritten:1", 0, KOP_ADMIN_QUEUE_COMMAND_FAILED, 0},
    };
    for (const auto& c : cases) {
        // The keys alone don't tell the rows apart: recovery=1 stands in the table twice, granted
        // for function 0 and refused for function 1.
        SCOPED_TRACE(std::string(c.Keys) + " function " + std::to_string(c.Func));
        Start(c.Keys, true, c.Func);
        EXPECT_EQ(_KopDravoAcquireToolsAci(Handle), c.Status);
        EXPECT_EQ(Commands(0x0004), c.Bindings);
        if (c.Status == KOP_SUCCESS) {
            // The command's parameters begin at byte 16 of the descriptor, so this is the first
            // parameter byte.
            EXPECT_EQ(LastCommand(true).Byte(16), c.Func);  // bound to this function
            EXPECT_EQ(_KopDravoReleaseToolsAci(Handle), KOP_SUCCESS);
        }
        EXPECT_EQ(State->tools_aci_nesting, 0);
        EXPECT_EQ(Model().Peek(kClaimWord), KOP_TOOLS_Q_FREE);
        Stop();
    }
}

TEST_F(RuvikAciTest, Claim_NotNeeded_DirectSetOrBlankFlash) {
    Start("", false);
    // With a foreign owner in the word, a claim or a release that touched the register would show:
    // a claim would put its own owner there and a release would write the free value.
    Model().Poke(kClaimWord, kOtherOwner);
    EXPECT_EQ(_KopDravoAcquireToolsAci(Handle), KOP_SUCCESS);
    EXPECT_EQ(State->tools_aci_nesting, 0);
    EXPECT_EQ(_KopDravoReleaseToolsAci(Handle), KOP_SUCCESS);
    EXPECT_EQ(Model().Peek(kClaimWord), kOtherOwner);

    // Blank flash: a level is counted on the tools path, the registers stay as they are and the
    // release gives the level back.
    Rec()->use_tools_aci = true;
    State->blank_flash_mode = true;
    EXPECT_EQ(_KopDravoAcquireToolsAci(Handle), KOP_SUCCESS);
    EXPECT_EQ(State->tools_aci_nesting, 1);
    EXPECT_EQ(_KopDravoReleaseToolsAci(Handle), KOP_SUCCESS);
    EXPECT_EQ(State->tools_aci_nesting, 0);
    EXPECT_EQ(Model().Peek(kClaimWord), kOtherOwner);
    // Covers both halves: neither the direct set nor blank flash mode sends the PF binding.
    EXPECT_EQ(Commands(0x0004), 0u);
}

// ---- the exchange on both register sets ----

TEST_F(RuvikAciTest, Exchange_ShortBuffer_PaddedOutAndCutBack) {
    for (const auto& set : kSets) {
        SCOPED_TRACE(set.Name);
        // A buffer moves through the window in whole dwords, so five bytes take two of them. The
        // padding must not show in the length: the descriptor still says 5 in both directions.
        Start("", set.Tools);
        // To the firmware: two dwords, the three bytes past the caller's five all ones.
        uint8_t out[5] = {0x11, 0x22, 0x33, 0x44, 0x55};
        ASSERT_EQ(Send(kPackageData, DRAVO_ACI_FLAG_RD, out, sizeof(out)), DRAVO_SUCCESS);
        // The caller's bytes fill a dword from its low end: 11 22 33 44 reads back as 0x44332211,
        // and 0x55 is the low byte of the next one.
        EXPECT_EQ(Model().Peek(set.Window), 0x44332211u);
        EXPECT_EQ(Model().Peek(set.Window + 4), 0xFFFFFF55u);
        EXPECT_EQ(LastCommand(set.Tools).DataLength, 5);
        EXPECT_EQ(LastCommand(set.Tools).Flags & (DRAVO_ACI_FLAG_BUF | DRAVO_ACI_FLAG_LB), DRAVO_ACI_FLAG_BUF);

        // From the firmware: five shadow-RAM bytes, the caller's bytes past them untouched.
        uint8_t in[8];
        // Eight bytes are set aside though five are asked for. The marker 0xEE in the last three
        // shows whether the second dword was copied out whole instead of being cut to one byte.
        std::memset(in, 0xEE, sizeof(in));
        dravo_aci_desc desc;
        dravo_fill_default_desc(&desc, kNvmRead);
        // The firmware takes the read length from the command's own parameters, apart from the
        // buffer size passed to the send call, so both have to say 5.
        desc.params[6] = 5;  // length
        ASSERT_EQ(dravo_aci_send_cmd(Rec(), &desc, in, 5), DRAVO_SUCCESS);
        const auto& shadow = Ruvik().Adapter().ShadowRam;
        // The shadow RAM is an array of 16-bit words with the low byte first: byte 3 is the upper
        // half of word 1, byte 4 the lower half of word 2.
        for (int i = 0; i < 5; ++i) EXPECT_EQ(in[i], static_cast<uint8_t>(shadow[i / 2] >> (8 * (i & 1)))) << i;
        for (int i = 5; i < 8; ++i) EXPECT_EQ(in[i], 0xEE) << i;
        EXPECT_EQ(desc.datalen, 5);
        Stop();
    }
}

// The large-buffer flag must be set from 513 bytes on and stay clear at 512. 4096 bytes is the
// longest buffer taken, and 4097 is refused with a parameter error.
TEST_F(RuvikAciTest, Exchange_BufferSizes_LargeFlagAndLimit) {
    const struct {
        uint16_t Size;
        int32_t Result;
        bool Large;
    } cases[] = {{512, DRAVO_SUCCESS, false}, {513, DRAVO_SUCCESS, true}, {4096, DRAVO_SUCCESS, true},
                 {4097, DRAVO_ERR_PARAM, false}};
    for (const auto& set : kSets) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(set.Name) + " " + std::to_string(c.Size));
            Start("", set.Tools);
            std::vector<uint8_t> buffer(c.Size, 0x5A);
            // A marker in the first window dword: a refused command must leave it there, which
            // shows that the size is checked before the copying starts.
            Model().Poke(set.Window, 0x0BADF00D);
            // Taken after Start, so that the difference below counts just this one send. On the
            // tools set the claim is made before the size is looked at, so even a refused send
            // costs one command there.
            const uint32_t started = Started(set.Tools);
            EXPECT_EQ(Send(kPackageData, DRAVO_ACI_FLAG_RD, buffer.data(), c.Size), c.Result);
            if (c.Result == DRAVO_SUCCESS) {
                EXPECT_EQ(LastCommand(set.Tools).DataLength, c.Size);
                EXPECT_EQ((LastCommand(set.Tools).Flags & DRAVO_ACI_FLAG_LB) != 0, c.Large);
            } else {
                // Refused before the buffer or a descriptor reached the set.
                EXPECT_EQ(Model().Peek(set.Window), 0x0BADF00Du);
                EXPECT_EQ(Started(set.Tools) - started, set.Tools ? 1u : 0u);  // the claim's PF binding only
                EXPECT_EQ(Commands(kPackageData), 0u);
            }
            Stop();
        }
    }
}

// Two ways to contradict oneself: a buffer pointer with size 0, and the buffer flag with a size
// but no pointer. Both are refused before a command is started, so the firmware isn't handed a
// length without data behind it.
TEST_F(RuvikAciTest, Exchange_BufferAndSizeDisagree_Refused) {
    Start("", false);
    uint8_t byte = 0;
    dravo_aci_desc desc;
    dravo_fill_default_desc(&desc, kNvmRead);
    EXPECT_EQ(dravo_aci_send_cmd_execute(Rec(), &desc, &byte, 0), DRAVO_ERR_PARAM);
    // Filled anew so that nothing the first call left in the descriptor plays a part in the second
    // refusal.
    dravo_fill_default_desc(&desc, kNvmRead);
    desc.flags |= DRAVO_ACI_FLAG_BUF;
    EXPECT_EQ(dravo_aci_send_cmd_execute(Rec(), &desc, nullptr, 4), DRAVO_ERR_PARAM);
    EXPECT_EQ(Started(false), 0u);
}

// An answer that carries another opcode than the one sent is an error. The event command is
// excused from this on the direct set; the tools set makes no such exception.
TEST_F(RuvikAciTest, Exchange_ReturnedOpcode_MustMatchExceptEventsOnTheDirectSet) {
    const struct {
        bool Tools;
        uint16_t Opcode;
        int32_t Result;
    } cases[] = {
        {false, kGetVersion, DRAVO_ERR_ACI_ERROR},
        {false, DRAVO_ACI_OPC_GET_EVENT, DRAVO_SUCCESS},
        {true, kGetVersion, DRAVO_ERR_ACI_ERROR},
        {true, DRAVO_ACI_OPC_GET_EVENT, DRAVO_ERR_ACI_ERROR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.Tools) + " " + std::to_string(c.Opcode));
        // The claim's PF binding on the tools set is the first command: the fault takes the second.
        Start(c.Tools ? "tools_fault=badopcode:1@1" : "direct_fault=badopcode:1", c.Tools);
        dravo_aci_desc desc;
        dravo_fill_default_desc(&desc, c.Opcode);
        const int32_t result = c.Tools ? dravo_tools_aci_send_cmd(Rec(), &desc, nullptr, 0)
                                       : dravo_aci_send_cmd_execute(Rec(), &desc, nullptr, 0);
        EXPECT_EQ(result, c.Result);
        Stop();
    }
}

// The waits add up from two loops. The outer one makes ten attempts with nine waits of 100 ms
// between them, 900 ms in all. For the topology query on the direct set each attempt holds three
// tries with 10 ms after each busy one: 30 tries give 300 ms, and with the 900 ms that makes 1200.
// Busy three times, then answered, is 3 * 10 + 100 = 130 ms.
TEST_F(RuvikAciTest, Exchange_BusyFirmware_RetriedByReturnCodeAndOpcode) {
    const struct {
        bool Tools;
        uint16_t Opcode;
        const char* Fault;
        uint32_t Commands;
        uint64_t Elapsed;  // ms of waits between the attempts
    } cases[] = {
        {false, kGetVersion, "=12", 10, 900},       // ten attempts 100 ms apart
        {true, kGetVersion, "=12", 10, 900},
        {false, kGetVersion, "=14", 1, 0},          // not busy: not retried
        {true, kGetVersion, "=14", 1, 0},
        {false, kGetVersion, "=12:3", 4, 300},      // busy three times, then answered
        {false, kTopologyQuery, "=12:3", 4, 130},   // three tries 10 ms apart, then a new attempt
        {true, kTopologyQuery, "=12:3", 4, 300},    // the tools set has no inner retry
        {false, kTopologyQuery, "=12", 30, 1200},
    };
    for (const auto& c : cases) {
        char keys[64];
        // Builds for example "fault_0x0001=12:3": the firmware answers that opcode with return
        // code 12 three times and then normally. Without the last number the fault doesn't wear
        // off.
        std::snprintf(keys, sizeof(keys), "fault_0x%04X%s", c.Opcode, c.Fault);
        SCOPED_TRACE(std::string(c.Tools ? "tools " : "direct ") + keys);
        Start(keys, c.Tools);
        const uint64_t before = Now();
        const int32_t result = Send(c.Opcode);
        const uint64_t elapsed = Now() - before;
        EXPECT_EQ(Commands(c.Opcode), c.Commands);
        EXPECT_GE(elapsed, c.Elapsed * kMs);
        // The 5 ms of slack leave room for polling but are less than the shortest retry wait of 10
        // ms, so one wait too many fails the row.
        EXPECT_LT(elapsed, (c.Elapsed + 5) * kMs);
        // Rows with four commands end with an answer. One command, or ten and more, means that the
        // send gave up, and the record then keeps the firmware's last return code: 14 where no
        // retry was made, 12 where the retries ran out.
        if (c.Commands == 1 || c.Commands >= 10) {
            EXPECT_EQ(result, DRAVO_ERR_ACI_ERROR);
            EXPECT_EQ(Rec()->ruvik.aci_last_status, c.Commands == 1 ? 14 : 12);
        }
        // Send claims the tools set for itself and has to give it back on the failing rows as well
        // as on the answered ones.
        if (c.Tools) {
            EXPECT_EQ(State->tools_aci_nesting, 0);
            EXPECT_EQ(Model().Peek(kClaimWord), KOP_TOOLS_Q_FREE);
        }
        Stop();
    }
}

// The direct set tells a disabled, busy or silent interface apart by its result. The tools path
// turns each of these failures into DRAVO_ERR_ACI_ERROR, so there the time spent is what separates
// a refusal from a timeout. A poll costs 1 ms: 50 polls take 50 ms on the direct set and 100 ms on
// the tools set, where the binding and the command each poll 50 times.
TEST_F(RuvikAciTest, Exchange_SetNotReady_RefusedOrTimedOutInVirtualTime) {
    const struct {
        const char* Keys;
        bool Tools;
        int32_t Result;
        uint64_t Ms;  // virtual time the polls take
    } cases[] = {
        {"aci=0", false, DRAVO_ERR_ACI_DISABLED, 0},
        {"direct_busy=busy:1", false, DRAVO_ERR_ACI_BUSY, 0},
        {"direct_fault=noresult", false, DRAVO_ERR_ACI_ERROR, 0},
        {"direct_fault=stuck", false, DRAVO_ERR_ACI_TIMEOUT, 100'000},    // 100,000 polls for the answer
        {"direct_fault=stalled", false, DRAVO_ERR_ACI_TIMEOUT, 150'000},  // answered, then 150,000 more
        {"aci_polls=50", false, DRAVO_SUCCESS, 50},
        {"csr=0", true, DRAVO_ERR_ACI_ERROR, 0},  // the claim is refused
        {"tools_fault=noresult:1@1", true, DRAVO_ERR_ACI_ERROR, 0},
        {"tools_fault=stuck:1@1", true, DRAVO_ERR_ACI_ERROR, 100'000},  // and the busy set keeps the claim
        {"tools_fault=stalled:1@1", true, DRAVO_ERR_ACI_ERROR, 150'000},
        {"aci_polls=50", true, DRAVO_SUCCESS, 100},  // the claim's PF binding polls too
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Tools ? "tools " : "direct ") + c.Keys);
        Start(c.Keys, c.Tools);
        const uint64_t before = Now();
        dravo_aci_desc desc;
        dravo_fill_default_desc(&desc, kGetVersion);
        // Each set's own send function is called, which keeps the expected time free of the waits
        // between retried attempts.
        const int32_t result = c.Tools ? dravo_tools_aci_send_cmd(Rec(), &desc, nullptr, 0)
                                       : dravo_aci_send_cmd_execute(Rec(), &desc, nullptr, 0);
        EXPECT_EQ(result, c.Result);
        const uint64_t elapsed = Now() - before;
        EXPECT_GE(elapsed, c.Ms * kMs);
        EXPECT_LT(elapsed, (c.Ms + 5) * kMs);
        // Timeouts are left out here: the set is still busy after them, and a busy set can't be
        // released. The failures that cost no time must leave the claim free.
        if (c.Tools && c.Result != DRAVO_SUCCESS && c.Ms == 0) {
            EXPECT_EQ(State->tools_aci_nesting, 0);
            EXPECT_EQ(Model().Peek(kClaimWord), KOP_TOOLS_Q_FREE);
        }
        Stop();
    }
}

// On the tools set dword three of the descriptor is the claim time register. Writing the caller's
// cookie there would change the claim time, and the next renewal would then take the claim for one
// rewritten by another program.
TEST_F(RuvikAciTest, Exchange_ToolsSet_NeverWritesDescriptorDwordThree) {
    for (const auto& set : kSets) {
        SCOPED_TRACE(set.Name);
        Start("", set.Tools);
        dravo_aci_desc desc;
        dravo_fill_default_desc(&desc, kGetVersion);
        // A value unlike a clock reading, so whichever of the two reaches the firmware can be
        // told.
        desc.cookie_low = 0x600DCAFE;
        ASSERT_EQ(dravo_aci_send_cmd(Rec(), &desc, nullptr, 0), DRAVO_SUCCESS);
        if (set.Tools) {
            EXPECT_EQ(LastCommand(true).CookieLow, WallClock());  // the claim time the set holds
            EXPECT_EQ(Model().Peek(kClaimTime), WallClock());
        } else {
            EXPECT_EQ(LastCommand(false).CookieLow, 0x600DCAFEu);
        }
        Stop();
    }
}

TEST_F(RuvikAciTest, Events_TakenUntilNonePending) {
    Start("", false);
    EXPECT_FALSE(dravo_aci_check_event_pending(Rec()));
    const uint16_t opcodes[] = {0x0607, 0x0607, 0xFF36};
    // The first two events share an opcode and must still arrive as two. The first carries 51
    // bytes, more than the 16 the reader offers below; the others carry 4.
    for (size_t i = 0; i < 3; ++i) {
        emu::EmuHalvDescriptor event{};
        event.Opcode = opcodes[i];
        event.Flags = 0x3;
        ASSERT_TRUE(Ruvik().PostEvent(emu::EmuDravoRuvik::kDirect, event, std::vector<uint8_t>(i == 0 ? 51 : 4, 0xA5)));
    }
    uint8_t data[16];
    std::vector<uint16_t> seen;
    std::vector<uint16_t> lengths;
    bool pending = true;
    // Each call takes one event and reports through pending whether another is waiting, so the
    // loop starts with true and stops after the third. The limit of three at its end keeps it from
    // running on if pending were not cleared.
    while (pending) {
        dravo_aci_event event{};
        event.buf_len = sizeof(data);
        event.msg_buf = data;
        ASSERT_EQ(dravo_aci_get_event(Rec(), &event, &pending), DRAVO_SUCCESS);
        seen.push_back(event.desc.opcode);
        lengths.push_back(event.msg_len);
        ASSERT_LE(seen.size(), 3u);
    }
    EXPECT_EQ(seen, (std::vector<uint16_t>{0x0607, 0x0607, 0xFF36}));
    EXPECT_EQ(lengths, (std::vector<uint16_t>{16, 4, 4}));  // cut to the caller's buffer
    const uint32_t started = Started(false);
    dravo_aci_event none{};
    // With nothing waiting the call returns a code of its own and not success with an empty event.
    // The pending pointer may be null, but the event may not.
    EXPECT_EQ(dravo_aci_get_event(Rec(), &none, nullptr), DRAVO_ERR_ACI_NO_EVENTS);
    EXPECT_EQ(Started(false), started);  // nothing pending: no command
    EXPECT_EQ(dravo_aci_get_event(Rec(), nullptr, nullptr), DRAVO_ERR_PARAM);
}

// ---- the tools-path claim ----

TEST_F(RuvikAciTest, Claim_OtherOwnersByClaimTime) {
    const struct {
        const char* Name;
        uint32_t Word;
        int64_t Age;  // seconds before the clock (negative: ahead of it)
        bool Zero;    // claim time 0
        bool Taken;
    } cases[] = {
        {"free all ones", KOP_TOOLS_Q_FREE, 1, false, true},
        {"free upper half 0", 0x0000ABCD, 1, false, true},
        {"free upper half all ones", 0xFFFF1234, 1, false, true},
        {"free with claim time 0", 0x0000ABCD, 0, true, true},
        {"owner 205 s old", kOtherOwner, 205, false, false},
        {"owner 206 s old", kOtherOwner, 206, false, true},
        {"owner claim time 0", kOtherOwner, 0, true, false},
        {"owner 5 s ahead", kOtherOwner, -5, false, false},
        {"owner 6 s ahead", kOtherOwner, -6, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Start("", true);
        // A negative age gives a time in the future: -5 becomes the clock plus 5 s.
        const uint32_t time = c.Zero ? 0 : static_cast<uint32_t>(WallClock() - c.Age);
        Model().Poke(kClaimWord, c.Word);
        Model().Poke(kClaimTime, time);
        if (c.Taken) {
            ASSERT_EQ(_KopDravoAcquireToolsAci(Handle), KOP_SUCCESS);
            EXPECT_EQ(State->tools_aci_nesting, 1);
            EXPECT_EQ(Model().Peek(kClaimTime), WallClock());
            EXPECT_EQ(State->tools_aci_claim_time, WallClock());
            EXPECT_EQ(Commands(0x0004), 1u);  // bound to the function
            // The new owner's upper half must not be 0 or 0xFFFF, or other programs would read the
            // claimed set as free.
            const uint32_t owner = Model().Peek(kClaimWord) >> 16;
            EXPECT_TRUE(owner != 0 && owner != 0xFFFF);
            ASSERT_EQ(_KopDravoReleaseToolsAci(Handle), KOP_SUCCESS);
            EXPECT_EQ(Model().Peek(kClaimWord), KOP_TOOLS_Q_FREE);
            EXPECT_EQ(State->tools_aci_nesting, 0);
        } else {
            EXPECT_EQ(_KopDravoAcquireToolsAci(Handle), KOP_RESOURCE_UNAVAILABLE);
            EXPECT_EQ(State->tools_aci_nesting, 0);
            // A refused claim must leave both registers as the other program wrote them, since a
            // changed time would spoil that program's own renewal.
            EXPECT_EQ(Model().Peek(kClaimWord), c.Word);
            EXPECT_EQ(Model().Peek(kClaimTime), time);
            EXPECT_EQ(Commands(0x0004), 0u);
        }
        Stop();
    }
}

// An inner acquire renews the claim up to 200 s after it was taken and is refused from 201 s.
// Other programs may take the set over from 206 s, so a holder stops renewing before the set can
// pass to someone else.
TEST_F(RuvikAciTest, Claim_NestedAcquire_RenewsWithin200Seconds) {
    const struct {
        uint32_t After;
        bool Renewed;
    } cases[] = {{200, true}, {201, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.After);
        Start("", true);
        ASSERT_EQ(_KopDravoAcquireToolsAci(Handle), KOP_SUCCESS);
        const uint32_t taken = WallClock();
        AdvanceSeconds(c.After);
        if (c.Renewed) {
            ASSERT_EQ(_KopDravoAcquireToolsAci(Handle), KOP_SUCCESS);
            // The second level moves the claim time forward to now in the register and in the
            // state alike. The two have to stay equal for a later renewal to succeed.
            EXPECT_EQ(State->tools_aci_nesting, 2);
            EXPECT_EQ(Model().Peek(kClaimTime), WallClock());
            EXPECT_EQ(State->tools_aci_claim_time, WallClock());
            EXPECT_EQ(Commands(0x0004), 1u);  // bound once
            ASSERT_EQ(_KopDravoReleaseToolsAci(Handle), KOP_SUCCESS);
            EXPECT_NE(Model().Peek(kClaimWord), KOP_TOOLS_Q_FREE);  // the outer level still holds it
        } else {
            EXPECT_EQ(_KopDravoAcquireToolsAci(Handle), KOP_RESOURCE_UNAVAILABLE);
            EXPECT_EQ(State->tools_aci_nesting, 1);
            EXPECT_EQ(Model().Peek(kClaimTime), taken);
        }
        // Ends the outer level in both rows. A claim too old to renew can still be released, and
        // its word is freed.
        ASSERT_EQ(_KopDravoReleaseToolsAci(Handle), KOP_SUCCESS);
        EXPECT_EQ(Model().Peek(kClaimWord), KOP_TOOLS_Q_FREE);
        EXPECT_EQ(State->tools_aci_nesting, 0);
        Stop();
    }
}

TEST_F(RuvikAciTest, Claim_RewrittenClaimTime_FailsTheRenewal) {
    Start("", true);
    ASSERT_EQ(_KopDravoAcquireToolsAci(Handle), KOP_SUCCESS);
    // The claim word is left alone and the time differs by just one second, well within the 200 s.
    // The renewal fails because the register no longer equals the time kept in the state.
    Model().Poke(kClaimTime, WallClock() - 1);  // another program took the set over
    EXPECT_EQ(_KopDravoAcquireToolsAci(Handle), KOP_RESOURCE_UNAVAILABLE);
    EXPECT_EQ(State->tools_aci_nesting, 1);
    // A command needs a level of its own: it is refused too.
    dravo_aci_desc desc;
    dravo_fill_default_desc(&desc, 0x0001);
    EXPECT_EQ(dravo_aci_send_cmd(Rec(), &desc, nullptr, 0), DRAVO_ERR_ACI_ERROR);
    EXPECT_EQ(Commands(0x0001), 0u);
}

// Freeing the word while a command is running would let another program in on it. The release is
// therefore refused with its level kept, and the caller can repeat it once the set is idle.
TEST_F(RuvikAciTest, Claim_OutermostReleaseWhileBusy_KeepsClaimAndCount) {
    Start("", true);
    ASSERT_EQ(_KopDravoAcquireToolsAci(Handle), KOP_SUCCESS);
    const uint32_t word = Model().Peek(kClaimWord);
    // Bit 0x2 of the control register marks the set as busy. It is set and cleared by reading the
    // register first, so the other bits keep their values.
    Model().Poke(kToolsControl, Model().Peek(kToolsControl) | 0x2);
    EXPECT_EQ(_KopDravoReleaseToolsAci(Handle), KOP_RESOURCE_UNAVAILABLE);
    EXPECT_EQ(State->tools_aci_nesting, 1);
    EXPECT_EQ(Model().Peek(kClaimWord), word);
    Model().Poke(kToolsControl, Model().Peek(kToolsControl) & ~0x2u);
    EXPECT_EQ(_KopDravoReleaseToolsAci(Handle), KOP_SUCCESS);
    EXPECT_EQ(Model().Peek(kClaimWord), KOP_TOOLS_Q_FREE);
    EXPECT_EQ(State->tools_aci_nesting, 0);
    // A release without a level writes nothing.
    Model().Poke(kClaimWord, kOtherOwner);
    EXPECT_EQ(_KopDravoReleaseToolsAci(Handle), KOP_SUCCESS);
    EXPECT_EQ(Model().Peek(kClaimWord), kOtherOwner);
}

// The module's reset-level check, counted.
uint32_t ResetLevelChecks = 0;
uint32_t CountResetLevelCheck(KOP_ADAPTER_HANDLE /*handle*/, const dravo_aci_desc* /*desc*/) {
    ++ResetLevelChecks;
    return KOP_NOT_IMPLEMENTED;  // a failed check leaves the command's status alone
}

// Two things have to hold for the check to run: the activation succeeded and bit 0x08 was set in
// byte 19. The last row asks for the check but fails with return code 14, which isn't retried, and
// the hook isn't called.
TEST_F(RuvikAciTest, ResetLevelCheck_OnlyAfterAnActivationThatAsksForIt) {
    const struct {
        const char* Keys;
        uint8_t Byte19;
        int32_t Result;
        uint32_t Checks;
    } cases[] = {
        {"", 0x08, DRAVO_SUCCESS, 1},
        {"", 0x00, DRAVO_SUCCESS, 0},
        {"fault_0x0707=14", 0x08, DRAVO_ERR_ACI_ERROR, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Keys) + " " + std::to_string(c.Byte19));
        Start(c.Keys, false);
        // Set after Start, since each row begins with a newly prepared record.
        Rec()->ruvik.check_reset_level = CountResetLevelCheck;
        ResetLevelChecks = 0;
        dravo_aci_desc desc;
        dravo_fill_default_desc(&desc, DRAVO_ACI_OPC_NVM_WRITE_ACTIVATE);
        // The parameters start at byte 16, so params[3] is byte 19 of the descriptor.
        desc.params[3] = c.Byte19;
        EXPECT_EQ(dravo_aci_send_cmd(Rec(), &desc, nullptr, 0), c.Result);
        EXPECT_EQ(ResetLevelChecks, c.Checks);
        Stop();
    }
}

}  // namespace

}  // namespace dravo_ruvik_aci_test
