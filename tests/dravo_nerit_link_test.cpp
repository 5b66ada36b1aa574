// nerit link set-up on the emulated adapter: link-mode programming through AUTOC, the pipeline
// restart, AUTOC under the firmware's link state machine and its reset veto, the capabilities per
// link mode, multispeed fiber with hard and soft rate select, and GearSlip on a backplane.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "../adapters/module3/dravo_api.h"
#include "../adapters/module3/dravo_common_fc.h"
#include "../adapters/module3/dravo_common_swfw.h"
#include "../adapters/module3/dravo_common_units.h"
#include "../adapters/module3/dravo_nerit_link.h"
#include "../adapters/module3/dravo_osdep.h"
#include "devices/dravo/dravoi2c.h"
#include "devices/dravo/dravolink.h"
#include "kop.h"
#include "support/dravohw.h"
#include "support/loglines.h"

namespace dravo_nerit_link_test {

// The device id only picks the adapter that is emulated. Open overwrites media type, multispeed
// flag and SFP type after the adapter is up, so a test can pair any of these ids with any media,
// as the table tests do with kNeritSfp.
constexpr uint16_t kNeritSfp = 0x3027;
constexpr uint16_t kNeritMultispeed = 0x3030;
constexpr uint16_t kNeritKrBackplane = 0x3022;
// One millisecond in the unit of Now(), which counts nanoseconds; 45 polls of 100 ms are therefore
// 4500 * kMs.
constexpr uint64_t kMs = 1'000'000;
// Speeds are single bits that are ORed into a request or a capability mask, so k10G | k1G asks for
// either one.
constexpr uint32_t k10G = DRAVO_LINK_SPEED_10GB_FULL, k1G = DRAVO_LINK_SPEED_1GB_FULL,
                   k100M = DRAVO_LINK_SPEED_100_FULL;
constexpr uint32_t kKr = DRAVO_AUTOC_KR_SUPP, kKx = DRAVO_AUTOC_KX_SUPP, kKx4 = DRAVO_AUTOC_KX4_SUPP;
// Bit 12 of AUTOC. The nerit write path leaves it set, so it is part of the expected register
// value after a restart; the generic write path does not add it.
constexpr uint32_t kRestart = 0x1000;
// The firmware's bit of the MAC semaphore in SW_FW_SYNC.
constexpr const char* kFirmwareHoldsMac = "swfw_firmware=held swfw_firmware_bits=0x100";

// Places a link mode number in its AUTOC field and leaves the other bits zero, so the KR, KX and
// KX4 bits can be ORed on to form a whole register value.
constexpr uint32_t Mode(uint32_t mode) { return mode << DRAVO_AUTOC_LMS_SHIFT; }

// Fixture for the nerit link functions. A test opens a function with a chosen media type, pokes
// AUTOC and the EEPROM words it needs, calls the driver function, and then compares the registers
// with the counters the model keeps in Link(). Most table tests call Open again for each case,
// which starts the counters and the semaphore afresh.
class DravoNeritLinkTest : public DravoHwTest {
protected:
    // A nerit function with the link slots of its generation set as its initialiser sets them.
    void Open(uint16_t device, uint32_t media, const std::string& keys = "", bool multispeed = false) {
        // Closing first lets a test call Open repeatedly in a loop. A fatal failure in OpenHw
        // returns only from Open, so callers wrap Open in ASSERT_NO_FATAL_FAILURE as well;
        // otherwise they would go on with an adapter that did not open.
        CloseDravo();
        ASSERT_NO_FATAL_FAILURE(OpenHw(device, keys));
        dravo_hw& hw = Hw();
        hw.phy.media_type = media;
        hw.phy.multispeed_fiber = multispeed;
        // No particular module type, so that AUTOC and the media settings decide the capabilities.
        // A 1G module type such as 10 would override the link mode.
        hw.phy.sfp_type = 0xFFFF;
        hw.mac.ops.get_link_capabilities = dravo_get_link_capabilities_nerit;
        hw.mac.ops.check_link = dravo_check_mac_link_generic;
        hw.mac.ops.prot_autoc_read = prot_autoc_read_nerit;
        hw.mac.ops.prot_autoc_write = prot_autoc_write_nerit;
        // Has to come last: it chooses the setup, rate select and laser slots from the media type,
        // the multispeed flag, the GearSlip mode and the LESM state as they are at this moment.
        // Changing any of them after Open does not change the slots until this is called again, as
        // the InitLinkOps test does.
        dravo_init_mac_link_ops_nerit(&hw);
    }
    // The EEPROM's firmware pointers naming a link state machine, enabled or not.
    void SetLesm(bool enabled) {
        // A chain of pointers: word 0x0F gives the firmware section at 0x100, its word 2 (0x102)
        // gives the LESM section at 0x200, and bit 15 of that section's word 1 (0x201) is the
        // enable flag. Moving one section means moving the word that is looked up inside it.
        Adapter().SetWord(0x0F, 0x100);
        Adapter().SetWord(0x102, 0x200);
        Adapter().SetWord(0x201, enabled ? 0x8000 : 0x0);
    }
    // Poke sets the registers behind the driver's back and is not counted in AutocWrites, which is
    // why tests can expect a count of 0 after calling this.
    void SetAutoc(uint32_t autoc, uint32_t autoc2 = 0) {
        Model().Poke(DRAVO_AUTOC, autoc);
        Model().Poke(DRAVO_AUTOC2, autoc2);
    }
    uint32_t Autoc() { return Model().Peek(DRAVO_AUTOC); }
    emu::EmuDravoLinkState& Link() { return emu::DravoLink(Model()); }
    uint32_t SwFwSync() { return Adapter().SwFwSync; }
    // Runs the callback with debug messages captured and returns the lines logged meanwhile. The
    // callback has no return value, so callers bring a status out through a variable captured by
    // reference.
    std::vector<std::string> LogOf(const std::function<void()>& run) {
        DebugLogCapture log;
        log.Start(Host->host(), DRAVO_DEBUG_MESSAGE);
        run();
        return log.Lines(Host->host());
    }
    // Matches a part of a line, so callers need not know what the logger puts before or after the
    // text.
    static bool Has(const std::vector<std::string>& lines, const std::string& text) {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.find(text) != std::string::npos; });
    }
};

// Calls the MAC link setup directly and compares the AUTOC it leaves. The request is first cut
// down to what the link mode is capable of: mode 5 offers 1G and 100M, so a request for 10G leaves
// no speed and gives DRAVO_ERR_LINK_SETUP. A value that would come out the same as before is not
// written at all.
TEST_F(DravoNeritLinkTest, LinkModeProgramming_EachModeAndTheCasesThatWriteNothing) {
    struct Case {
        const char* name;
        uint32_t autoc, autoc2, media;
        // The fiber cases set multispeed because mode 3 on its own is capable of 10G only; a 1G
        // request would then fail for lack of a speed instead of changing the mode.
        bool multispeed, gearslip_active;
        uint32_t speed;
        int32_t status;
        uint32_t written;  // AUTOC as left by the pipeline restart; 0: nothing written
    };
    // Modes 0, 2 and 3 are exchanged for one another only while AUTOC2 selects SFI for 10G serial;
    // the case with AUTOC2 at 0 covers the other side.
    const uint32_t sfi = DRAVO_AUTOC2_10G_SFI;
    const std::vector<Case> cases = {
        {"fixed 10G serial asked for 1G, auto-negotiation possible: mode 2", Mode(3), sfi, DRAVO_MEDIA_FIBER, true,
         false, k1G, 0, Mode(2) | kRestart},
        {"fixed 10G serial asked for 1G, no auto-negotiation (QSFP): mode 0", Mode(3), sfi, DRAVO_MEDIA_FIBER_QSFP,
         true, false, k1G, 0, Mode(0) | kRestart},
        {"1G without auto-negotiation asked for 10G serial: mode 3", Mode(0), sfi, DRAVO_MEDIA_FIBER, true, false, k10G,
         0, Mode(3) | kRestart},
        {"fixed 10G serial asked for 10G: nothing", Mode(3), sfi, DRAVO_MEDIA_FIBER, true, false, k10G, 0, 0},
        {"10G serial without SFI asked for 1G: nothing", Mode(3), 0, DRAVO_MEDIA_FIBER, true, false, k1G, 0, 0},
        {"parallel-detect option set: nothing", Mode(2) | 0x200, sfi, DRAVO_MEDIA_FIBER, true, false, k10G, 0, 0},
        {"mode 1 asked for both: nothing", Mode(1), sfi, DRAVO_MEDIA_FIBER, true, false, k10G | k1G, 0, 0},
        {"backplane 10G: KX4 and KR kept, KX dropped", Mode(4) | kKx4 | kKr | kKx, 0, DRAVO_MEDIA_BACKPLANE, false,
         false, k10G, 0, Mode(4) | kKx4 | kKr | kRestart},
        {"backplane under GearSlip: KR left out", Mode(6) | kKx4 | kKr, 0, DRAVO_MEDIA_BACKPLANE, false, true,
         k10G | k1G, 0, Mode(6) | kKx4 | kRestart},
        {"1G and 100M mode asked for 10G: no speed left", Mode(5), 0, DRAVO_MEDIA_BACKPLANE, false, false, k10G,
         DRAVO_ERR_LINK_SETUP, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(Open(kNeritSfp, c.media, "", c.multispeed));
        // Set after Open, because each case gets a new adapter. While it is true the KR bit is
        // left out of the new value even if AUTOC had it.
        Hw().phy.gearslip_active = c.gearslip_active;
        SetAutoc(c.autoc, c.autoc2);
        EXPECT_EQ(dravo_setup_mac_link_nerit(&Hw(), c.speed, false), c.status);
        // An unchanged register alone would not prove that nothing happened, since the same value
        // could have been written back; the write counter rules that out.
        if (c.written == 0) {
            EXPECT_EQ(Link().AutocWrites, 0u);
            EXPECT_EQ(Autoc(), c.autoc);
        } else {
            EXPECT_EQ(Autoc(), c.written);
            EXPECT_EQ(Link().PipelineRestarts, 2u);  // the inverted-mode restart, then the mode restored
        }
    }
}

// Calls the pipeline restart on its own. It must leave the link mode as it found it even when the
// partner never answers, since it passes through an inverted mode on the way.
TEST_F(DravoNeritLinkTest, PipelineReset_RestoresTheModeAndFailsWhenThePartnerNeverAnswers) {
    struct Case {
        const char* keys;
        int32_t status;
    };
    for (const Case& c : {Case{"", 0}, Case{"pipeline_restart=never", DRAVO_ERR_RESET_FAILED}}) {
        SCOPED_TRACE(c.keys);
        ASSERT_NO_FATAL_FAILURE(Open(kNeritKrBackplane, DRAVO_MEDIA_BACKPLANE, c.keys));
        // The top nibble of AUTOC2 (0x7) is expected to be cleared by the restart while bit 17
        // stays: 0x70020000 becomes 0x00020000.
        SetAutoc(Mode(4) | kKx4, 0x70020000);
        Model().Poke(DRAVO_ANLP1, DRAVO_ANLP1_SYM_PAUSE);
        const uint64_t start = Now();
        std::vector<std::string> lines;
        // Declared outside the lambda because LogOf returns the log lines, not the result of the
        // call.
        int32_t status = 0;
        lines = LogOf([&] { status = dravo_reset_pipeline_nerit(&Hw()); });
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(Autoc(), Mode(4) | kKx4 | kRestart);
        EXPECT_EQ(Model().Peek(DRAVO_AUTOC2), 0x00020000u);
        // The pause advertisement was set before the call and must outlive the restart, or flow
        // control would be negotiated differently afterwards.
        EXPECT_EQ(Model().Peek(DRAVO_ANLP1) & DRAVO_ANLP1_SYM_PAUSE, DRAVO_ANLP1_SYM_PAUSE);
        if (c.status != 0) {
            // The failure may be reported only after the whole wait of at least 40 ms, not on the
            // first poll without an answer.
            EXPECT_GE(Now() - start, 40 * kMs);
            EXPECT_TRUE(Has(lines, "dravo_reset_pipeline_nerit: auto negotiation not completed"));
        }
    }
}

TEST_F(DravoNeritLinkTest, AutonegWait_GivesUpAfter45PollsOf100Ms) {
    struct Case {
        const char* keys;
        int32_t status;
    };
    for (const Case& c : {Case{"backplane_link=up", 0}, Case{"backplane_link=none", DRAVO_ERR_AUTONEG_NOT_COMPLETE}}) {
        SCOPED_TRACE(c.keys);
        ASSERT_NO_FATAL_FAILURE(Open(kNeritKrBackplane, DRAVO_MEDIA_BACKPLANE, c.keys));
        // Both routes to the wait are covered: 0 goes through the setup with a new AUTOC value, 1
        // restarts the link with the value already there.
        for (int start_link = 0; start_link < 2; ++start_link) {
            // KX is set on purpose. The 10G request drops it, so the value changes and is written;
            // with KX4 alone nothing would be written and there would be no negotiation to wait
            // for. It is set again for each pass because the setup has changed the register.
            SetAutoc(Mode(4) | kKx4 | kKx);
            const uint64_t start = Now();
            std::vector<std::string> lines;
            int32_t status = 0;
            lines = LogOf([&] {
                status = start_link ? dravo_start_mac_link_nerit(&Hw(), true)
                                    : dravo_setup_mac_link_nerit(&Hw(), k10G, true);
            });
            EXPECT_EQ(status, c.status);
            if (c.status != 0) {
                // 45 polls of 100 ms make 4500 ms; the bound fails if the wait is cut short.
                EXPECT_GE(Now() - start, 4500 * kMs);
                EXPECT_TRUE(Has(lines, "Autoneg did not complete."));
            } else {
                EXPECT_LT(Now() - start, 500 * kMs);
            }
        }
    }
}

TEST_F(DravoNeritLinkTest, ProtectedAutoc_SemaphoreOnlyUnderLesmAndNoWriteUnderTheVeto) {
    // Without LESM the firmware's hold on the MAC semaphore does not matter.
    ASSERT_NO_FATAL_FAILURE(Open(kNeritKrBackplane, DRAVO_MEDIA_BACKPLANE, kFirmwareHoldsMac));
    SetLesm(false);
    // Succeeds although the firmware holds the MAC bit, because without LESM the semaphore is not
    // taken.
    EXPECT_EQ(dravo_prot_autoc_write(&Hw(), Mode(4) | kKx4, false), 0);
    EXPECT_EQ(Autoc(), Mode(4) | kKx4 | kRestart);

    // With LESM it does: -16 and AUTOC untouched (each on a fresh adapter: a failed acquire frees
    // the bits another owner left, so the next one would succeed).
    using Operation = std::function<int32_t(dravo_hw*)>;
    struct Case {
        const char* name;
        Operation run;
    };
    const std::vector<Case> cases = {
        {"read",
         [](dravo_hw* hw) {
             // Starts as true so that the EXPECT_FALSE below shows the failed read cleared it. A
             // caller that saw true would believe it owned the semaphore and let the write release
             // it.
             bool locked = true;
             uint32_t autoc = 0;
             const int32_t status = dravo_prot_autoc_read(hw, &locked, &autoc);
             EXPECT_FALSE(locked);
             return status;
         }},
        {"write", [](dravo_hw* hw) { return dravo_prot_autoc_write(hw, Mode(4) | kKr, false); }},
        {"link start", [](dravo_hw* hw) { return dravo_start_mac_link_nerit(hw, false); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(Open(kNeritKrBackplane, DRAVO_MEDIA_BACKPLANE, kFirmwareHoldsMac));
        SetLesm(true);
        SetAutoc(Mode(4) | kKx4);
        // All three operations reach AUTOC through the same lock, so each must hand on the acquire
        // error and leave the register alone.
        EXPECT_EQ(c.run(&Hw()), DRAVO_ERR_SWFW_SYNC);
        EXPECT_EQ(Link().AutocWrites, 0u);
        EXPECT_EQ(Autoc(), Mode(4) | kKx4);
    }

    bool locked = false;
    uint32_t autoc = 0;
    // A read under LESM keeps the semaphore for the write, which gives it back.
    ASSERT_NO_FATAL_FAILURE(Open(kNeritKrBackplane, DRAVO_MEDIA_BACKPLANE));
    SetLesm(true);
    SetAutoc(Mode(4) | kKx4);
    // On success under LESM, locked comes back true and the caller owns the semaphore. It must
    // follow up with a write that is given this flag, or the firmware stays shut out.
    EXPECT_EQ(dravo_prot_autoc_read(&Hw(), &locked, &autoc), 0);
    EXPECT_TRUE(locked);
    EXPECT_EQ(autoc, Mode(4) | kKx4);
    EXPECT_EQ(SwFwSync() & DRAVO_SWFW_MAC, DRAVO_SWFW_MAC);
    // Passing locked tells the write that the semaphore is already held, so it does not acquire it
    // a second time and only releases it at the end.
    EXPECT_EQ(dravo_prot_autoc_write(&Hw(), autoc | kKx, locked), 0);
    EXPECT_EQ(Autoc(), Mode(4) | kKx4 | kKx | kRestart);
    EXPECT_EQ(SwFwSync() & DRAVO_SWFW_MAC, 0u);

    // The manageability veto: nothing written, the held semaphore still given back.
    ASSERT_NO_FATAL_FAILURE(Open(kNeritKrBackplane, DRAVO_MEDIA_BACKPLANE, "mng_veto=1"));
    SetLesm(true);
    SetAutoc(Mode(4) | kKx4);
    EXPECT_EQ(dravo_prot_autoc_read(&Hw(), &locked, &autoc), 0);
    // The veto is reported as success, so the status does not tell a caller whether AUTOC was
    // changed; only the register or the write counter does.
    EXPECT_EQ(dravo_prot_autoc_write(&Hw(), Mode(3), locked), 0);
    EXPECT_EQ(Autoc(), Mode(4) | kKx4);
    EXPECT_EQ(Link().AutocWrites, 0u);
    EXPECT_EQ(SwFwSync() & DRAVO_SWFW_MAC, 0u);
}

TEST_F(DravoNeritLinkTest, GenericAutocAccess_NoSemaphoreAndNoPipelineRestart) {
    // Uses OpenHw rather than Open, so the nerit slots are not installed and the two
    // dravo_prot_autoc calls end in the generic versions. The firmware holds the semaphore and
    // LESM is on, the very conditions under which the nerit versions return DRAVO_ERR_SWFW_SYNC.
    ASSERT_NO_FATAL_FAILURE(OpenHw(kNeritSfp, kFirmwareHoldsMac));
    SetLesm(true);
    SetAutoc(Mode(4) | kKx4);
    bool locked = true;
    uint32_t autoc = 0;
    EXPECT_EQ(dravo_prot_autoc_read(&Hw(), &locked, &autoc), 0);
    EXPECT_FALSE(locked);
    EXPECT_EQ(autoc, Mode(4) | kKx4);
    EXPECT_EQ(dravo_prot_autoc_write(&Hw(), Mode(3), false), 0);
    // The value arrives exactly as passed, without the restart bit.
    EXPECT_EQ(Autoc(), Mode(3));
    EXPECT_EQ(Link().PipelineRestarts, 0u);
}

// Either pointer being absent counts as not enabled, even though the words further down the chain
// are filled in as for an enabled LESM. The parameter 0x7FFF has every bit but 15 set, which shows
// that bit 15 alone decides.
TEST_F(DravoNeritLinkTest, Lesm_AbsentPointersMeanNotEnabled) {
    struct Case {
        const char* name;
        uint16_t firmware, lesm, parameter;
        bool enabled;
    };
    const std::vector<Case> cases = {
        {"enabled", 0x100, 0x200, 0x8000, true},
        {"parameter bit clear", 0x100, 0x200, 0x7FFF, false},
        {"no firmware section", 0xFFFF, 0x200, 0x8000, false},
        {"firmware pointer 0", 0, 0x200, 0x8000, false},
        {"no LESM section", 0x100, 0xFFFF, 0x8000, false},
    };
    ASSERT_NO_FATAL_FAILURE(Open(kNeritKrBackplane, DRAVO_MEDIA_BACKPLANE));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Adapter().SetWord(0x0F, c.firmware);
        Adapter().SetWord(0x102, c.lesm);
        Adapter().SetWord(0x201, c.parameter);
        EXPECT_EQ(dravo_verify_lesm_fw_enabled_nerit(&Hw()), c.enabled);
    }
}

// In modes 4 and 6 the support bits give the speeds: KR or KX4 means 10G and KX means 1G, so KR
// with KX yields both. Mode 7 adds 100M to that. A 1G module, multispeed fiber or the FPGA
// platform overrides the mode.
TEST_F(DravoNeritLinkTest, Capabilities_ByLinkModeModuleAndFpga) {
    struct Case {
        const char* name;
        uint32_t autoc;
        bool saved;  // the value comes from the saved AUTOC (the register holds mode 0)
        bool fpga, multispeed;
        uint32_t sfp_type, media;
        uint32_t speed;
        bool autoneg;
    };
    const std::vector<Case> cases = {
        {"mode 0", Mode(0), false, false, false, 0xFFFF, 0, k1G, false},
        {"mode 1", Mode(1), false, false, false, 0xFFFF, 0, k10G, false},
        {"mode 2", Mode(2), false, false, false, 0xFFFF, 0, k1G, true},
        {"mode 3 from the saved value", Mode(3), true, false, false, 0xFFFF, 0, k10G, false},
        {"mode 4 KR and KX", Mode(4) | kKr | kKx, false, false, false, 0xFFFF, 0, k10G | k1G, true},
        {"mode 5", Mode(5), false, false, false, 0xFFFF, 0, k1G | k100M, false},
        {"mode 6 KX only", Mode(6) | kKx, false, false, false, 0xFFFF, 0, k1G, true},
        {"mode 7 KX4", Mode(7) | kKx4, false, false, false, 0xFFFF, 0, k100M | k10G, true},
        {"FPGA platform", Mode(4) | kKx4, false, true, false, 0xFFFF, 0, k1G, false},
        {"1G module", Mode(3), false, false, false, 10, 0, k1G, true},
        {"multispeed fiber", Mode(3), false, false, true, 0xFFFF, DRAVO_MEDIA_FIBER, k10G | k1G, true},
        {"multispeed QSFP", Mode(3), false, false, true, 0xFFFF, DRAVO_MEDIA_FIBER_QSFP, k10G | k1G, false},
    };
    // One adapter serves all cases, so the loop has to set every field that the function looks at.
    // A field added to one case only would carry over into the next.
    ASSERT_NO_FATAL_FAILURE(Open(kNeritSfp, DRAVO_MEDIA_FIBER));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Hw().mac.saved_autoc_valid = c.saved;
        Hw().mac.saved_autoc = c.autoc;
        // For the saved case the register holds mode 0, which would report 1G; the expected 10G
        // can come only from the saved value.
        SetAutoc(c.saved ? Mode(0) : c.autoc);
        Hw().mac.fpga_device = c.fpga;
        Hw().phy.multispeed_fiber = c.multispeed;
        Hw().phy.sfp_type = c.sfp_type;
        Hw().phy.media_type = c.media;
        uint32_t speed = 0;
        // Starts as the opposite of the expected answer, so a function that never wrote it would
        // fail.
        bool autoneg = !c.autoneg;
        EXPECT_EQ(dravo_get_link_capabilities_nerit(&Hw(), &speed, &autoneg), 0);
        EXPECT_EQ(speed, c.speed);
        EXPECT_EQ(autoneg, c.autoneg);
    }
}

// Checks which functions the initialiser puts in the slots. GearSlip is chosen on a backplane with
// mode 0, but not with mode 2 (off) nor while LESM is enabled, where the plain nerit setup is
// used. The laser slots are filled for DRAVO_MEDIA_FIBER, multispeed or not, and emptied for the
// others.
TEST_F(DravoNeritLinkTest, InitLinkOps_StrategyByMediaMultispeedAndGearslip) {
    using Setup = int32_t (*)(dravo_hw*, uint32_t, bool);
    using Rate = void (*)(dravo_hw*, uint32_t);
    struct Case {
        const char* name;
        uint32_t media;
        bool multispeed;
        uint32_t gearslip_mode;
        bool lesm;
        Setup setup_link;
        Rate rate;
        bool lasers;
    };
    const std::vector<Case> cases = {
        {"multispeed fiber", DRAVO_MEDIA_FIBER, true, 2, false, dravo_setup_mac_link_multispeed_fiber,
         dravo_set_hard_rate_select_speed, true},
        {"multispeed fiber type 2", DRAVO_MEDIA_FIBER_FIXED, true, 2, false, dravo_setup_mac_link_multispeed_fiber,
         dravo_set_soft_rate_select_speed, false},
        {"backplane with GearSlip", DRAVO_MEDIA_BACKPLANE, false, 0, false, dravo_setup_mac_link_gearslip, nullptr,
         false},
        {"backplane, GearSlip off", DRAVO_MEDIA_BACKPLANE, false, 2, false, dravo_setup_mac_link_nerit, nullptr, false},
        {"backplane under LESM", DRAVO_MEDIA_BACKPLANE, false, 1, true, dravo_setup_mac_link_nerit, nullptr, false},
        {"single-speed fiber", DRAVO_MEDIA_FIBER, false, 2, false, dravo_setup_mac_link_nerit, nullptr, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(Open(kNeritSfp, DRAVO_MEDIA_UNKNOWN));
        SetLesm(c.lesm);
        Hw().phy.media_type = c.media;
        Hw().phy.multispeed_fiber = c.multispeed;
        Hw().phy.gearslip_mode = c.gearslip_mode;
        Hw().mac.ops.flap_tx_laser = dravo_flap_tx_laser_multispeed_fiber;  // emptied unless the media has it
        // Second call to the initialiser, since Open ran it with unknown media and before the
        // EEPROM words were set.
        dravo_init_mac_link_ops_nerit(&Hw());
        const dravo_mac_ops& ops = Hw().mac.ops;
        EXPECT_EQ(ops.setup_link, c.setup_link);
        // The rate select slot is compared only for multispeed media; the nullptr in the other
        // rows is a filler and is not checked.
        if (c.multispeed) {
            EXPECT_EQ(ops.setup_mac_link, dravo_setup_mac_link_nerit);
            EXPECT_EQ(ops.set_rate_select_speed, c.rate);
        }
        EXPECT_EQ(ops.flap_tx_laser != nullptr, c.lasers);
        EXPECT_EQ(ops.disable_tx_laser != nullptr, c.lasers);
        EXPECT_EQ(ops.enable_tx_laser != nullptr, c.lasers);
    }
}

// The partner decides how far the sequence goes. With one that links only at 1G and a request for
// both speeds, 10G is tried without success, then 1G links and the sequence ends: two rate
// selections. With no partner, 10G, 1G and 10G again are tried, so the module is left set to the
// highest speed.
TEST_F(DravoNeritLinkTest, MultispeedFiber_Tries10Then1Then10AgainWithHardRateSelect) {
    struct Case {
        const char* partner;
        uint32_t speed;               // requested
        std::vector<uint32_t> rates;  // the rate selections made, in order
        bool up;
        uint32_t advertised;
    };
    const std::vector<Case> cases = {
        {"none", k10G | k1G, {k10G, k1G, k10G}, false, k10G | k1G},
        {"1g", k10G | k1G, {k10G, k1G}, true, k10G | k1G},
        {"10g", k10G | k1G, {k10G}, true, k10G | k1G},
        {"1g", k10G, {k10G}, false, k10G},  // 1 Gb/s not asked for: no fallback
        {"1g", k1G, {k1G}, true, k1G},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.partner) + " asked " + std::to_string(c.speed));
        ASSERT_NO_FATAL_FAILURE(Open(kNeritSfp, DRAVO_MEDIA_FIBER, std::string("fiber_link=") + c.partner, true));
        Hw().mac.restart_autoneg = true;
        // Returns 0 even when no attempt linked. Whether the link is up has to be asked separately
        // with dravo_check_link, as at the end of this loop.
        EXPECT_EQ(dravo_setup_link(&Hw(), c.speed, false), 0);
        EXPECT_EQ(Link().RateSelects, c.rates);
        // Holds the speeds that were asked for, not the one that linked, so a later setup can
        // again try 10G after a fallback to 1G.
        EXPECT_EQ(Hw().phy.autoneg_advertised, c.advertised);
        // The laser flapped once (restart_autoneg asked for it) and is on again.
        EXPECT_EQ(Link().LaserOffs, 1u);
        EXPECT_FALSE(Hw().mac.restart_autoneg);
        EXPECT_EQ(Model().Peek(DRAVO_ESDP) & DRAVO_ESDP_TX_LASER_DISABLE, 0u);
        uint32_t speed = 0;
        bool up = false;
        EXPECT_EQ(dravo_check_link(&Hw(), &speed, &up, false), 0);
        EXPECT_EQ(up, c.up);
    }
}

TEST_F(DravoNeritLinkTest, MultispeedFiber_SoftRateSelectThroughTheModule) {
    struct Case {
        const char* partner;
        // Set means 10G, clear means 1G. With no partner the last attempt is 10G again, which is
        // why that case ends with the bit set.
        uint8_t rate_bit;  // bit 3 of bytes 110 and 118 at the end
        bool up;
    };
    for (const Case& c : {Case{"none", 0x8, false}, Case{"1g", 0x0, true}}) {
        SCOPED_TRACE(c.partner);
        ASSERT_NO_FATAL_FAILURE(Open(kNeritMultispeed, DRAVO_MEDIA_FIBER_FIXED,
                                     std::string("module=sfp_sr_sx rate_select=soft fiber_link=") + c.partner, true));
        EXPECT_EQ(dravo_setup_link(&Hw(), k10G | k1G, false), 0);
        // The cast gives null if the device at 0xA2 is of another kind, and the assertion stops
        // the test before the bytes are read.
        auto* page = dynamic_cast<emu::EmuI2cEeprom*>(emu::DravoI2c(Model()).Bus.At(0xA2));
        ASSERT_NE(page, nullptr);
        EXPECT_EQ(page->Bytes[110] & 0x8, c.rate_bit);
        EXPECT_EQ(page->Bytes[118] & 0x8, c.rate_bit);
        uint32_t speed = 0;
        bool up = false;
        EXPECT_EQ(dravo_check_link(&Hw(), &speed, &up, false), 0);
        EXPECT_EQ(up, c.up);
    }

    // An empty cage: the first read fails and nothing more is tried.
    ASSERT_NO_FATAL_FAILURE(Open(kNeritMultispeed, DRAVO_MEDIA_FIBER_FIXED, "rate_select=soft", true));
    const std::vector<std::string> lines = LogOf([&] { dravo_set_soft_rate_select_speed(&Hw(), k10G); });
    EXPECT_TRUE(Has(lines, "dravo_set_soft_rate_select_speed: Failed to read Rx Rate Select RS0"));
    // The second rate select is reached only after the first succeeded, so no message about it may
    // appear.
    EXPECT_FALSE(Has(lines, "RS1"));
}

TEST_F(DravoNeritLinkTest, HardRateSelect_PinsPerSpeedAndNothingForOthers) {
    ASSERT_NO_FATAL_FAILURE(Open(kNeritSfp, DRAVO_MEDIA_FIBER));
    // Bit 0 is set beforehand to show that the function changes only its own pins and keeps the
    // rest of the register. Under the mask 0x2021 the value goes from 0x0001 to 0x2021 for 10G,
    // then to 0x2001 for 1G: bit 5 carries the speed and bit 13 stays set.
    Model().Poke(DRAVO_ESDP, 0x1);
    dravo_set_hard_rate_select_speed(&Hw(), k10G);
    EXPECT_EQ(Model().Peek(DRAVO_ESDP) & 0x2021u, 0x2021u);
    dravo_set_hard_rate_select_speed(&Hw(), k1G);
    EXPECT_EQ(Model().Peek(DRAVO_ESDP) & 0x2021u, 0x2001u);
    const std::vector<std::string> lines = LogOf([&] { dravo_set_hard_rate_select_speed(&Hw(), k100M); });
    EXPECT_TRUE(Has(lines, "dravo_set_hard_rate_select_speed: Invalid fixed module speed"));
    // An unsupported speed is logged and leaves the pins as the 1G call set them.
    EXPECT_EQ(Model().Peek(DRAVO_ESDP) & 0x2021u, 0x2001u);
}

// KR is given up only if the link fails with it. With KX4 left the link still reaches 10G, the
// highest advertised speed, so no downgrade is logged; with only KX left it ends at 1G and the
// message appears. Without KR there is nothing to drop and the setup ends with no link.
TEST_F(DravoNeritLinkTest, Gearslip_DropsKrWhenTheLinkWillNotComeUp) {
    struct Case {
        const char* name;
        const char* partner;
        uint32_t autoc;
        bool up, active, downgrade_logged;
        uint32_t autoc_after;  // 0: unchanged
    };
    const std::vector<Case> cases = {
        {"KR refused, KX4 remains: 10G without KR", "backplane_link=nokr", Mode(4) | kKx4 | kKr, true, true, false,
         Mode(4) | kKx4 | kRestart},
        {"KR refused, KX remains: downgraded to 1G", "backplane_link=nokr", Mode(4) | kKx | kKr, true, true, true,
         Mode(4) | kKx | kRestart},
        {"links at once", "backplane_link=up", Mode(4) | kKx4 | kKr, true, false, false, 0},
        {"no KR to drop: three attempts, then 0", "backplane_link=none", Mode(4) | kKx4, false, false, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(Open(kNeritKrBackplane, DRAVO_MEDIA_BACKPLANE, c.partner));
        // Guards the premise of the test: if the initialiser had chosen the plain setup, the cases
        // would not exercise GearSlip at all.
        ASSERT_EQ(Hw().mac.ops.setup_link, dravo_setup_mac_link_gearslip);
        SetAutoc(c.autoc);
        const uint64_t start = Now();
        // Starts as -1 so that the 0 expected below has to come from the call, which reports
        // success even with the link down.
        int32_t status = -1;
        const std::vector<std::string> lines =
            LogOf([&] { status = dravo_setup_link(&Hw(), k10G | k1G, false); });
        EXPECT_EQ(status, 0);
        EXPECT_EQ(Hw().phy.gearslip_active, c.active);
        // Both speeds stay advertised after a downgrade, so the reduced speed is not taken for the
        // user's request next time.
        EXPECT_EQ(Hw().phy.autoneg_advertised, k10G | k1G);
        EXPECT_EQ(Has(lines, "Gearslip has downgraded the link speed from the maximum advertised"),
                  c.downgrade_logged);
        EXPECT_EQ(Autoc(), c.autoc_after == 0 ? c.autoc : c.autoc_after);
        uint32_t speed = 0;
        bool up = false;
        EXPECT_EQ(dravo_check_link(&Hw(), &speed, &up, false), 0);
        EXPECT_EQ(up, c.up);
        if (!c.up) {
            // Three attempts, each waiting for five polls of 100 ms: at least 1500 ms before
            // giving up.
            EXPECT_GE(Now() - start, 3 * 5 * 100 * kMs);
        }
    }
}

// The link is stopped only if all three conditions hold: bit 1 of EEPROM word 1 is set, wake-up is
// off and no manageability firmware is present. Each of the other cases breaks exactly one of
// them, since wake-up and manageability still need the link in the low-power state.
TEST_F(DravoNeritLinkTest, StopOnD3_OnlyWithoutWakeAndWithTheEepromBit) {
    struct Case {
        const char* name;
        const char* keys;
        uint16_t word;
        bool wol;
        uint32_t autoc2;
    };
    const std::vector<Case> cases = {
        {"bit set", "", 0x2, false, 0x50000000},
        {"wake-up enabled", "", 0x2, true, 0},
        {"bit clear", "", 0x0, false, 0},
        {"manageability present", "fwsm=0x4", 0x2, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(Open(kNeritKrBackplane, DRAVO_MEDIA_BACKPLANE, c.keys));
        // Starting from zero makes the expected value exactly the bits the function sets:
        // 0x50000000 is bits 30 and 28, and 0 means the register was left alone.
        Model().Poke(DRAVO_AUTOC2, 0);
        Adapter().SetWord(1, c.word);
        Hw().wol_enabled = c.wol;
        dravo_stop_mac_link_on_d3_nerit(&Hw());
        EXPECT_EQ(Model().Peek(DRAVO_AUTOC2), c.autoc2);
    }
}

}  // namespace dravo_nerit_link_test
