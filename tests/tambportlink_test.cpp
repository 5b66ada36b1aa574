// The gigabit port operations on an opened tula port of the emulated adapter: link reset with and
// without new settings, link state by media, link change, pause time, receive addresses, part
// number, statistics clearing, SFP type and link modes. Every wait runs on the virtual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "../adapters/module0/mell_api.h"
#include "../adapters/module0/tamb_i_link.h"
#include "kop.h"
#include "support/loglines.h"
#include "support/tambadapter.h"

namespace tambportlink_test {

// Drives the port's link, address, part number and statistics calls on an emulated adapter and
// checks their effects from several sides: the returned status and out records, the shared state
// behind the handle, the log and the emulated registers. A test first opens a port, with or
// without a link partner on its wire, then plants register or NVM values, makes the call and reads
// the result back. Log capture has to start after the steps whose lines must not count. Tests that
// loop over device IDs close the module at the end of a round, before the next open.
constexpr const char* kPartnerLine = "function 0:4:0.0 model=test bar0=mem32:0xF2000000:0x8000 wire=0:3:0.0";

class TambPortLinkTest : public TambModuleTest {
protected:
    // Swaps the device ID in the emulated function's line and opens the module on it. The ASSERT
    // macros return from this helper alone, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop
    // the test as well.
    void Open(const char* device = "0x0A04", bool partner = true) {
        std::string function = kTambFunction;
        // The replaced text is six characters long, so the new ID must also be written as 0x and
        // four digits to keep the line's form.
        function.replace(function.find("0x0A04"), 6, device);
        ASSERT_EQ(OpenModule({.Extra = partner ? std::string(kPartnerLine) + "\n" : "",
                              .InitFlags = KOP_TAMB_INIT_UNLOAD_DRIVER,
                              .Function = function}),
                  KOP_SUCCESS);
        // Fills the shared code's operation tables and runs their initialisations, which the
        // direct mell_ calls of some tests rely on.
        ASSERT_EQ(mell_setup_init_funcs(&State()->hw, true), MELL_SUCCESS);
    }
    // Captures just the link-reset and get-link classes. Call it after any reset whose lines would
    // spoil a check that a text is absent.
    void StartLog() { Log.Start(Host->host(), KOP_DEBUG_LINK_RESET | KOP_DEBUG_GET_LINK); }
    // True when at least one captured line contains the text, so a fragment is enough and prefixes
    // on the line do not matter.
    bool Logged(const std::string& text) {
        const std::vector<std::string> lines = Log.Lines(Host->host());
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& line) { return line.find(text) != std::string::npos; });
    }
    // Builds a request that autonegotiates with all of 0x2F, the full capability mask of the
    // copper port. Loopback 0 asks for loopback off, 0xFFFF leaves the loopback step out, and
    // other values ask for a mode.
    static KOP_LINK_SETTINGS Settings(uint32_t loopback) {
        KOP_LINK_SETTINGS settings{};
        settings.Size = 36;
        settings.AutoNegEnabled = 1;
        settings.AutoNegAdvertisedSpeedDuplex = 0x2F;
        settings.AutoNegAdvertisedFlowControl = 3;
        settings.ForcedSpeedDuplex = 0xFFFF;
        settings.LoopbackMode = loopback;
        settings.FamilyFlag = 1;  // wait for autonegotiation
        return settings;
    }
    DebugLogCapture Log;
};

// Follows one value, 0x20, through the whole reset: from the request to the handle's stored
// settings, on to the shared code's advertisement, and back as the negotiated speed.
TEST_F(TambPortLinkTest, ResetLink_NewSettingsAreLoggedStoredAndApplied) {
    ASSERT_NO_FATAL_FAILURE(Open());
    StartLog();
    KOP_LINK_SETTINGS settings = Settings(0xFFFF);
    // Narrower than the helper's 0x2F, so a reset that ignored the request would show in the
    // checks below.
    settings.AutoNegAdvertisedSpeedDuplex = 0x20;
    KOP_LINK_STATE state{};
    // The other tests leave Size at 0 and still get their state filled, so no answer here hangs on
    // it.
    state.Size = 36;
    EXPECT_EQ(KopResetLink(Handle, &settings, &state), KOP_SUCCESS);
    EXPECT_EQ(state.LinkEstablished, 1);
    EXPECT_EQ(state.LinkSpeedDuplex, 0x20u);
    // The request is also an output: the 0xFFFF passed in comes back as the mode now in force,
    // here 0.
    EXPECT_EQ(settings.LoopbackMode, 0u);
    EXPECT_EQ(Handle->LinkSettings.AutoNegAdvertisedSpeedDuplex, 0x20u);
    EXPECT_EQ(State()->hw.phy.autoneg_advertised, 0x20);
    // The request's flow control value 3 reaches the shared code unchanged.
    EXPECT_EQ(State()->hw.fc.requested_mode, 3u);
    EXPECT_TRUE(Logged("_KopTambResetLink - New specified settings:"));
    EXPECT_TRUE(Logged(" AutoNegAdvertisedSpeedDuplex = 0x20"));
    EXPECT_TRUE(Logged("mell_setup_link success"));
    EXPECT_FALSE(Logged("Ensuring loopback mode is not set."));
}

// A null settings pointer means the handle's stored settings. The first reset stores 0x20, and the
// second must negotiate the same speed without being told.
TEST_F(TambPortLinkTest, ResetLink_WithoutSettingsUsesTheStoredOnes) {
    ASSERT_NO_FATAL_FAILURE(Open());
    KOP_LINK_SETTINGS settings = Settings(0xFFFF);
    settings.AutoNegAdvertisedSpeedDuplex = 0x20;
    KOP_LINK_STATE state{};
    ASSERT_EQ(KopResetLink(Handle, &settings, &state), KOP_SUCCESS);
    // Started after the first reset, which logs its new settings; an earlier start would make the
    // check for their absence fail.
    StartLog();
    // Emptied so that the 0x20 expected below cannot be left over from the first reset.
    state = {};
    EXPECT_EQ(KopResetLink(Handle, nullptr, &state), KOP_SUCCESS);
    EXPECT_EQ(state.LinkSpeedDuplex, 0x20u);
    EXPECT_EQ(Handle->LinkSettings.AutoNegAdvertisedSpeedDuplex, 0x20u);
    EXPECT_FALSE(Logged("New specified settings"));
    // Without an out record the reset still reports the link through its answer.
    EXPECT_EQ(KopResetLink(Handle, nullptr, nullptr), KOP_SUCCESS);
}

// Tells mode 0 from 0xFFFF: 0 runs the step that switches loopback off, and the normal link set-up
// still follows it.
TEST_F(TambPortLinkTest, ResetLink_LoopbackModeZeroTurnsLoopbackOffThenSetsUpTheLink) {
    ASSERT_NO_FATAL_FAILURE(Open());
    // Planted straight in the module's state, so the reset finds a recorded mode to clear without
    // a real loopback set-up before it.
    State()->loopback_mode = 2;
    StartLog();
    KOP_LINK_SETTINGS settings = Settings(0);
    KOP_LINK_STATE state{};
    EXPECT_EQ(KopResetLink(Handle, &settings, &state), KOP_SUCCESS);
    EXPECT_EQ(settings.LoopbackMode, 0u);
    EXPECT_EQ(State()->loopback_mode, 0u);
    EXPECT_EQ(state.LoopbackMode, 0u);
    EXPECT_TRUE(Logged("Ensuring loopback mode is not set."));
    EXPECT_TRUE(Logged("mell_setup_link success"));
}

// A loopback request takes the place of the link set-up, and the mode is reported both in the
// state record and in the caller's settings. The port has no partner, so no link can hide the
// loopback's own answer.
TEST_F(TambPortLinkTest, ResetLink_LoopbackRequestSkipsTheLinkSetUpAndIsReported) {
    ASSERT_NO_FATAL_FAILURE(Open("0x0A04", false));
    StartLog();
    KOP_LINK_SETTINGS settings = Settings(1);
    KOP_LINK_STATE state{};
    EXPECT_EQ(KopResetLink(Handle, &settings, &state), KOP_ADAPTER_HAS_NO_LINK);  // MAC loopback: the PHY has no link
    EXPECT_EQ(state.LoopbackMode, 1u);
    EXPECT_EQ(settings.LoopbackMode, 1u);
    // The shorter text matches any line naming that call, not just its success line.
    EXPECT_FALSE(Logged("mell_setup_link"));
    // An invalid mode fails the set-up (the missing link still wins) and clears the recorded mode.
    settings = Settings(9);
    EXPECT_EQ(KopResetLink(Handle, &settings, &state), KOP_ADAPTER_HAS_NO_LINK);
    EXPECT_EQ(settings.LoopbackMode, 0u);
    // The valid request before this one was reported as mode 1, so 0 shows that the failed request
    // did not leave the old mode standing.
    EXPECT_EQ(State()->loopback_mode, 0u);
}

// With no partner the reset must still fill the state record, although its status reports the
// missing link.
TEST_F(TambPortLinkTest, ResetLink_WithoutPartnerAnswersNoLink) {
    ASSERT_NO_FATAL_FAILURE(Open("0x0A04", false));
    KOP_LINK_SETTINGS settings = Settings(0xFFFF);
    // Does not wait for autonegotiation, which has nobody to finish it with.
    settings.FamilyFlag = 0;
    KOP_LINK_STATE state{};
    EXPECT_EQ(KopResetLink(Handle, &settings, &state), KOP_ADAPTER_HAS_NO_LINK);
    EXPECT_EQ(state.LinkEstablished, 0);
    EXPECT_EQ(state.MediaPresent, 0);
    // 0xFFFF is the speed reported when a copper port has no link.
    EXPECT_EQ(state.LinkSpeedDuplex, 0xFFFFu);
}

// Link state on copper (media 0), fibre (1) and SerDes (3) ports, with and without a partner.
TEST_F(TambPortLinkTest, LinkState_ByMedia) {
    struct Case {
        const char* Device;
        bool Partner;
        uint8_t Up;
        uint32_t Speed;
        uint32_t Media;
    };
    // The two ports without a partner differ: fibre reports speed 0xFFFF, while SerDes keeps
    // reporting 0x20 although its link is down.
    for (const Case c : {Case{"0x0A04", true, 1, 0x20, 0}, Case{"0x0A44", true, 1, 0x20, 1},
                         Case{"0x0A44", false, 0, 0xFFFF, 1}, Case{"0x0A4E", true, 1, 0x20, 3},
                         Case{"0x0A4E", false, 0, 0x20, 3}}) {
        SCOPED_TRACE(std::string(c.Device) + (c.Partner ? " with partner" : " alone"));
        ASSERT_NO_FATAL_FAILURE(Open(c.Device, c.Partner));
        KOP_LINK_SETTINGS settings = Settings(0xFFFF);
        settings.AutoNegAdvertisedSpeedDuplex = 0x20;
        KOP_LINK_STATE state{};
        // The reset's status depends on whether a link came up, so it is dropped here; the rows
        // are judged by the state read afterwards.
        static_cast<void>(KopResetLink(Handle, &settings, nullptr));
        // Two seconds of virtual time, so the test itself does not sleep.
        KopDelayMicroseconds(2'000'000);  // the link settles
        // Unlike a reset, reading the state succeeds on a port without a link; the record alone
        // tells that it is down.
        EXPECT_EQ(KopGetLinkState(Handle, &state), KOP_SUCCESS);
        EXPECT_EQ(state.LinkEstablished, c.Up);
        EXPECT_EQ(state.MediaPresent, c.Up);
        EXPECT_EQ(state.LinkSpeedDuplex, c.Speed);
        EXPECT_EQ(state.MediaType, c.Media);
        // Flow control is 3 in the rows without a link too, so it does not show that a partner
        // agreed to it.
        EXPECT_EQ(state.LinkFlowControl, 3u);
        // The next round opens another device through the same fixture, so this module has to be
        // released first.
        CloseModule();
    }
}

// The link-change answer comes from the interrupt cause register at 0xC0, which clears when read.
// One change is therefore reported once, and a caller who drops the answer loses the event.
TEST_F(TambPortLinkTest, LinkState_NullRecordAndHasLinkChangedFromIcr) {
    ASSERT_NO_FATAL_FAILURE(Open());
    EXPECT_EQ(KopGetLinkState(Handle, nullptr), KOP_INVALID_PARAMETER);
    static_cast<void>(KopHasLinkChanged(Handle));  // whatever the open left
    // Bit 2 is the link-change cause.
    Model().Poke(0xC0, 0x4);
    EXPECT_TRUE(KopHasLinkChanged(Handle));
    EXPECT_FALSE(KopHasLinkChanged(Handle));  // the read cleared it
    // Bit 7 alone is some other cause, and must not be taken for a link change.
    Model().Poke(0xC0, 0x80);
    EXPECT_FALSE(KopHasLinkChanged(Handle));
}

// Setting and getting the pause time use different places, which the two halves of this test keep
// apart.
TEST_F(TambPortLinkTest, CapabilitiesSettingsAndPauseTime) {
    ASSERT_NO_FATAL_FAILURE(Open());
    uint32_t speeds = 0;
    EXPECT_EQ(KopGetLinkCapabilities(Handle, &speeds), KOP_SUCCESS);
    EXPECT_EQ(speeds, 0x2Fu);
    KOP_LINK_SETTINGS settings{};
    EXPECT_EQ(KopGetLinkSettings(Handle, &settings), KOP_SUCCESS);
    // Compares the whole record byte by byte, so a field left out of the copy shows up whenever
    // its stored value is not 0.
    EXPECT_EQ(std::memcmp(&settings, &Handle->LinkSettings, sizeof settings), 0);
    EXPECT_EQ(KopSetFlowControlPauseTime(Handle, 0x1234), KOP_SUCCESS);
    EXPECT_EQ(State()->hw.fc.pause_time, 0x1234);
    // Differs from the 0x1234 just stored, so an answer of 0x680 proves that the getter reads the
    // register and not the stored value.
    Model().Poke(0x170, 0x680);
    uint32_t pause = 0;
    EXPECT_EQ(KopGetFlowControlPauseTime(Handle, &pause), KOP_SUCCESS);
    EXPECT_EQ(pause, 0x680u);
}

// Each address fills a register pair, eight bytes apart from 0x5400, with its first byte lowest.
// For index 3 the pair is at 0x5418 and 0x541C and holds 0x33221102 and, in the low half, 0x0344.
TEST_F(TambPortLinkTest, SetMacAddress_IndexesZeroToSevenAndEightRefused) {
    ASSERT_NO_FATAL_FAILURE(Open());
    for (uint32_t index = 0; index < 8; ++index) {
        uint8_t address[6] = {0x02, 0x11, 0x22, 0x33, 0x44, static_cast<uint8_t>(index)};
        EXPECT_EQ(KopSetMacAddress(Handle, index, address), KOP_SUCCESS) << index;
        EXPECT_EQ(Model().Peek(0x5400 + 8 * index), 0x33221102u) << index;
        // The mask keeps the last two address bytes; the upper half of this register is not part
        // of the address. The shift binds tighter than the OR, so the index lands in the sixth
        // byte.
        EXPECT_EQ(Model().Peek(0x5404 + 8 * index) & 0xFFFF, 0x0044u | index << 8) << index;
    }
    uint8_t address[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
    // 0x5400 + 8 * 8, the register that index 8 would overwrite if it were let through.
    const uint32_t before = Model().Peek(0x5440);
    EXPECT_EQ(KopSetMacAddress(Handle, 8, address), KOP_INVALID_PARAMETER);
    EXPECT_EQ(Model().Peek(0x5440), before);
    // The count comes from the shared code and is not the limit of the setter, which stops at
    // index 7.
    EXPECT_EQ(KopGetNumberOfRarEntries(Handle), State()->hw.mac.rar_entry_count);
}

// The part number has two storage forms, told apart by word 8. In both, a short buffer is refused
// and the needed size, terminator included, is written back.
TEST_F(TambPortLinkTest, PartNumber_NumberAndTextForms) {
    ASSERT_NO_FATAL_FAILURE(Open());
    // Number form: words 8 and 9 hold the number itself.
    uint16_t number[] = {0x1234, 0x5678};
    ASSERT_EQ(mell_write_nvm(&State()->hw, 8, 2, number), MELL_SUCCESS);
    char text[32] = {};
    uint32_t size = sizeof text;
    EXPECT_EQ(KopReadPartNumberString(Handle, text, &size), KOP_SUCCESS);
    // The words join to 12345678 in hexadecimal; the first six digits are followed by "-0" and
    // then the last two.
    EXPECT_STREQ(text, "123456-078");
    // The text has ten characters, so there is no room for the terminator and 11 is asked for.
    size = 10;
    EXPECT_EQ(KopReadPartNumberString(Handle, text, &size), KOP_NOT_ENOUGH_SPACE);
    EXPECT_EQ(size, 11u);

    // Text form: word 8 the guard, word 9 the block: its length word, then two characters a word.
    uint16_t pointer[] = {0xFAFA, 0x30};
    ASSERT_EQ(mell_write_nvm(&State()->hw, 8, 2, pointer), MELL_SUCCESS);
    // The first word counts itself, leaving six words of text with the high byte first: 0x4142
    // gives "AB". The final 0x3300 gives "3" and a zero byte that ends the string early.
    uint16_t block[] = {7, 0x4142, 0x4344, 0x4546, 0x2D30, 0x3132, 0x3300};
    ASSERT_EQ(mell_write_nvm(&State()->hw, 0x30, 7, block), MELL_SUCCESS);
    // Wipes the number form's result, so the comparison cannot pass on old text.
    std::memset(text, 0, sizeof text);
    size = sizeof text;
    EXPECT_EQ(KopReadPartNumberString(Handle, text, &size), KOP_SUCCESS);
    EXPECT_STREQ(text, "ABCDEF-0123");
    // Twelve bytes would hold the eleven characters and their terminator, but the need is worked
    // out from the block's length and not from the text, so the call refuses.
    size = 12;
    EXPECT_EQ(KopReadPartNumberString(Handle, text, &size), KOP_NOT_ENOUGH_SPACE);
    EXPECT_EQ(size, 13u);  // twice the block's seven words less one
    EXPECT_EQ(KopReadPartNumberString(Handle, text, nullptr), KOP_INVALID_PARAMETER);
}

// On this port the link mode calls answer unsupported and leave their outputs and the hardware as
// they were.
TEST_F(TambPortLinkTest, LinkModesAreUnsupportedBelowTheNewFamily) {
    ASSERT_NO_FATAL_FAILURE(Open());
    EXPECT_EQ(_KopTambGetLinkMode(Handle), 0u);
    uint32_t modes[4] = {};
    uint32_t count = 0;
    EXPECT_EQ(KopGetSupportedLinkMode(Handle, modes, &count), KOP_ADAPTER_DOES_NOT_SUPPORT_FEATURE);
    EXPECT_EQ(count, 0u);
    // Taken before the refused call, to show that the refusal comes before any lasting change to
    // this register.
    const uint32_t ctrl_ext = Model().Peek(0x18);
    EXPECT_EQ(_KopTambSetLinkMode(Handle, 3, 0), KOP_ADAPTER_DOES_NOT_SUPPORT_FEATURE);
    EXPECT_EQ(Model().Peek(0x18), ctrl_ext);
    // The tula's M88 has no line loopback.
    EXPECT_EQ(KopSetLineLoopback(Handle, 1), KOP_NOT_IMPLEMENTED);
}

// The counter registers clear when read, so the module keeps running totals. A call refused for
// its buffer has already emptied the registers, and its counts must survive in the totals.
TEST_F(TambPortLinkTest, Statistics_AddedOnEveryReadEvenWhenTheBufferIsTooSmall) {
    ASSERT_NO_FATAL_FAILURE(Open());
    // Starts the totals at 0, so counts gathered during the open do not mix in.
    ASSERT_EQ(KopClearAdapterStatistics(Handle), KOP_SUCCESS);
    Model().Poke(0x4074, 5);  // slot 26
    Model().Poke(0x4088, 1);  // slot 30, a low/high pair
    Model().Poke(0x408C, 2);
    // 86 slots of 8 bytes make 688; the first call offers one byte less.
    std::vector<uint64_t> record(86);
    EXPECT_EQ(KopGetAdapterStatistics(Handle, record.data(), 687), KOP_NOT_ENOUGH_SPACE);
    EXPECT_EQ(State()->statistics[26], 5u);
    // The high register counts units of 2^32: 2 and 1 give 0x200000001.
    EXPECT_EQ(State()->statistics[30], 0x200000001u);
    // Added to the 5 kept from the refused call, which makes the 7 expected below.
    Model().Poke(0x4074, 2);
    EXPECT_EQ(KopGetAdapterStatistics(Handle, record.data(), 688), KOP_SUCCESS);
    EXPECT_EQ(record[26], 7u);
    EXPECT_EQ(record[30], 0x200000001u);  // cleared by the first read
    EXPECT_EQ(record[63], 0u);            // the new family's slots stay 0 on a tula
}

// Line loopback: bit 14 of the PHY register of the port's PHY; a PHY without one answers Not
// Implemented.
TEST_F(TambPortLinkTest, LineLoopback_ByPhyAndMacId) {
    // Page and register locate the loopback bit for the read-back. The rows cover two M88 ports
    // with different answers, so the PHY type alone does not decide.
    const struct {
        const char* Device;
        uint32_t Page, Reg;  // 0 and 0: none
    } rows[] = {{"0x0A0F", 0, 20},  // MAC id 30, M88
                {"0x0A10", 2, 21},  // MAC id 31, vuz
                {"0x0A04", 0, 0}};  // MAC id 7, M88
    for (const auto& r : rows) {
        SCOPED_TRACE(r.Device);
        ASSERT_NO_FATAL_FAILURE(Open(r.Device));
        // Tests the register and not the page, because page 0 is a real location in the first row.
        if (r.Reg == 0) {
            EXPECT_EQ(KopSetLineLoopback(Handle, 1), KOP_NOT_IMPLEMENTED);
        } else {
            uint16_t value = 0;
            EXPECT_EQ(KopSetLineLoopback(Handle, 1), KOP_SUCCESS);
            // Read back from the PHY, since the call's status alone would not show that the bit
            // changed.
            ASSERT_EQ(KopReadPhyRegister16Ex(Handle, r.Page, r.Reg, &value), KOP_SUCCESS);
            EXPECT_EQ(value & 0x4000, 0x4000);
            EXPECT_EQ(KopSetLineLoopback(Handle, 0), KOP_SUCCESS);
            ASSERT_EQ(KopReadPhyRegister16Ex(Handle, r.Page, r.Reg, &value), KOP_SUCCESS);
            EXPECT_EQ(value & 0x4000, 0);
        }
        CloseModule();
    }
}

// Each counter register of a tula (MAC id 7) lands in its own slot of the record.
TEST_F(TambPortLinkTest, Statistics_EachRegisterInItsSlot) {
    ASSERT_NO_FATAL_FAILURE(Open());
    ASSERT_EQ(KopClearAdapterStatistics(Handle), KOP_SUCCESS);
    const struct {
        uint32_t Reg, Slot;
    } rows[] = {{0x400C, 3},  {0x4034, 11}, {0x403C, 13}, {0x4048, 15}, {0x4080, 29}, {0x40A0, 32},
                {0x40B0, 36}, {0x40B4, 37}, {0x40BC, 39}, {0x40D8, 44}, {0x40F8, 52}, {0x40FC, 53}};
    // The value is made from the slot, such as 103 for slot 3, so two swapped registers cannot
    // both pass.
    for (const auto& r : rows) Model().Poke(r.Reg, 100 + r.Slot);
    std::vector<uint64_t> record(86);
    ASSERT_EQ(KopGetAdapterStatistics(Handle, record.data(), 688), KOP_SUCCESS);
    for (const auto& r : rows) EXPECT_EQ(record[r.Slot], 100u + r.Slot) << std::hex << r.Reg;
}

TEST_F(TambPortLinkTest, ClearStatisticsZeroesTheRecordAndSfpTypeWithoutModule) {
    ASSERT_NO_FATAL_FAILURE(Open());
    // Fills every slot with a nonzero value, so a slot that the clearing skips is caught.
    std::fill(std::begin(State()->statistics), std::end(State()->statistics), 0x55u);
    EXPECT_EQ(KopClearAdapterStatistics(Handle), KOP_SUCCESS);
    EXPECT_TRUE(std::all_of(std::begin(State()->statistics), std::end(State()->statistics),
                            [](uint64_t word) { return word == 0; }));
    // The answer of this port, which has no SFP module.
    EXPECT_EQ(KopGetSfpType(Handle), 2u);
}

// MAC id 69's backplane variants: the 2.5 Gb/s one follows STATUS bits 13:12 (01b: 2.5 Gb/s and
// "2500BASE-KX"), the 1 Gb/s one and the plain port stay at 1 Gb/s and "1000BASE-KX".
TEST_F(TambPortLinkTest, PlodaBackplaneVariantsAnswerTheirOwnSpeeds) {
    struct Case {
        const char* Device;
        uint32_t StatusBits;  // STATUS bits 13:12
        uint32_t Capabilities;
        uint32_t Mode;
    };
    // The first two rows change just the STATUS bits on one device. The last two give other
    // devices the bits that meant 2.5 Gb/s, and these must ignore them.
    for (const Case c : {Case{"0x0A80", 0x1000, 0x400, 26}, Case{"0x0A80", 0x2000, 0x20, 5},
                         Case{"0x0A81", 0x1000, 0x20, 5}, Case{"0x0A23", 0x1000, 0x20, 5}}) {
        SCOPED_TRACE(std::string(c.Device) + " status " + std::to_string(c.StatusBits));
        std::string function = kTambFunction;
        function.replace(function.find("0x0A04"), 6, c.Device);
        // Opens directly, because the fixture's Open does not pass a link_mode key.
        ASSERT_EQ(OpenModule({.Keys = "link_mode=kx", .InitFlags = KOP_TAMB_INIT_UNLOAD_DRIVER, .Function = function}),
                  KOP_SUCCESS);
        // Replaces bits 13:12 and keeps the rest of STATUS. 0x1000 sets them to 01b and 0x2000 to
        // 10b.
        Model().Poke(0x8, (Model().Peek(0x8) & ~0x3000u) | c.StatusBits);
        uint32_t capabilities = 0;
        EXPECT_EQ(_KopTambGetLinkCapabilities(Handle, &capabilities), KOP_SUCCESS);
        EXPECT_EQ(capabilities, c.Capabilities);
        EXPECT_EQ(_KopTambGetLinkMode(Handle), c.Mode);
        CloseModule();
    }
}

}  // namespace tambportlink_test
