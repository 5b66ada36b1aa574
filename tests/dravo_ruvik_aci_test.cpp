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
#include "kop.h"
#include "koptoolsclaim.h"
#include "support/dravoadapter.h"

namespace dravo_ruvik_aci_test {

namespace {

constexpr uint16_t kRuvikDeviceId = 0x30A0;
constexpr uint32_t kClaimWord = 0x82000;
constexpr uint32_t kClaimTime = 0x8200C;
constexpr uint32_t kToolsControl = 0x82040;
constexpr uint32_t kOtherOwner = 0x12340001;

class RuvikAciTest : public DravoAdapterTest {
protected:
    // Opens the Ruvik function with the line's keys; the record sends on the tools set or the
    // direct set, as PCI function `func`.
    void Start(const std::string& keys, bool tools, uint16_t func = 0) {
        OpenDravo({.Keys = keys, .DeviceId = kRuvikDeviceId});
        State = std::make_unique<KopDravoFamilyState>();
        State->hw = Hw();
        State->hw.use_tools_aci = tools;
        State->hw.bus.func = func;
        Handle->FamilyState = State.get();
    }
    void Stop() {
        CloseDravo();
        State.reset();
    }
    void TearDown() override { Stop(); }

    dravo_hw* Rec() { return &State->hw; }
    uint32_t WallClock() { return static_cast<uint32_t>(Host->host().WallClock()); }
    void AdvanceSeconds(uint32_t seconds) { KopDelayMicroseconds(uint64_t{seconds} * 1'000'000); }

    std::unique_ptr<KopDravoFamilyState> State;
};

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
        const uint32_t time = c.Zero ? 0 : static_cast<uint32_t>(WallClock() - c.Age);
        Model().Poke(kClaimWord, c.Word);
        Model().Poke(kClaimTime, time);
        if (c.Taken) {
            ASSERT_EQ(_KopDravoAcquireToolsAci(Handle), KOP_SUCCESS);
            EXPECT_EQ(State->tools_aci_nesting, 1);
            EXPECT_EQ(Model().Peek(kClaimTime), WallClock());
            EXPECT_EQ(State->tools_aci_claim_time, WallClock());
            EXPECT_EQ(Commands(0x0004), 1u);  // bound to the function
            const uint32_t owner = Model().Peek(kClaimWord) >> 16;
            EXPECT_TRUE(owner != 0 && owner != 0xFFFF);
            ASSERT_EQ(_KopDravoReleaseToolsAci(Handle), KOP_SUCCESS);
            EXPECT_EQ(Model().Peek(kClaimWord), KOP_TOOLS_Q_FREE);
            EXPECT_EQ(State->tools_aci_nesting, 0);
        } else {
            EXPECT_EQ(_KopDravoAcquireToolsAci(Handle), KOP_RESOURCE_UNAVAILABLE);
            EXPECT_EQ(State->tools_aci_nesting, 0);
            EXPECT_EQ(Model().Peek(kClaimWord), c.Word);
            EXPECT_EQ(Model().Peek(kClaimTime), time);
            EXPECT_EQ(Commands(0x0004), 0u);
        }
        Stop();
    }
}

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
        ASSERT_EQ(_KopDravoReleaseToolsAci(Handle), KOP_SUCCESS);
        EXPECT_EQ(Model().Peek(kClaimWord), KOP_TOOLS_Q_FREE);
        EXPECT_EQ(State->tools_aci_nesting, 0);
        Stop();
    }
}

TEST_F(RuvikAciTest, Claim_RewrittenClaimTime_FailsTheRenewal) {
    Start("", true);
    ASSERT_EQ(_KopDravoAcquireToolsAci(Handle), KOP_SUCCESS);
    Model().Poke(kClaimTime, WallClock() - 1);  // another program took the set over
    EXPECT_EQ(_KopDravoAcquireToolsAci(Handle), KOP_RESOURCE_UNAVAILABLE);
    EXPECT_EQ(State->tools_aci_nesting, 1);
    // A command needs a level of its own: it is refused too.
    dravo_aci_desc desc;
    dravo_fill_default_desc(&desc, 0x0001);
    EXPECT_EQ(dravo_aci_send_cmd(Rec(), &desc, nullptr, 0), DRAVO_ERR_ACI_ERROR);
    EXPECT_EQ(Commands(0x0001), 0u);
}

TEST_F(RuvikAciTest, Claim_OutermostReleaseWhileBusy_KeepsClaimAndCount) {
    Start("", true);
    ASSERT_EQ(_KopDravoAcquireToolsAci(Handle), KOP_SUCCESS);
    const uint32_t word = Model().Peek(kClaimWord);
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

}  // namespace

}  // namespace dravo_ruvik_aci_test
