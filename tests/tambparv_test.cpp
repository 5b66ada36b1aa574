// The parv group (MAC types 9 to 12, MAC ids 11 and 13) on the emulated ports: the open and start
// through module 0, and the group's own functions on a port set up by hand: NVM and PHY set-up,
// the PHY script, the resets, cable length, the DSP and FFE adjustments, the link check, low-power
// link-up, LEDs, the transmit FIFO workaround and the link-down workaround. Every wait is virtual.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../adapters/module0/mell_api.h"
#include "../adapters/module0/mell_link.h"
#include "../adapters/module0/mell_parv.h"
#include "../adapters/module0/tamb_eeprom.h"
#include "../adapters/module0/tamb_i.h"
#include "devices/tamb/tambmodel.h"
#include "support/tambadapter.h"
#include "support/testhost.h"

namespace tambparv_test {

namespace {

constexpr uint16_t kParv = 0x0A09;   // MAC type 9, MAC id 11
constexpr uint16_t kParvB = 0x0A0A;  // MAC type 10, MAC id 11
constexpr uint16_t kFesk = 0x0A0B;   // MAC type 11, MAC id 13
constexpr uint16_t kFeskB = 0x0A0C;  // MAC type 12, MAC id 13
// With kEeprom alone the open leaves the full hardware set-up to later calls such as
// KopStartAdapter; adding kTxRx runs it during the open and also sends Open down its second path.
constexpr uint32_t kEeprom = KOP_TAMB_INIT_EEPROM;
constexpr uint32_t kTxRx = KOP_TAMB_INIT_TXRX;

// Tests on this fixture go through the public Kop calls. Hw() and State() show what the driver
// concluded, while Words() is the emulated EEPROM itself, so a test can change the memory behind
// the driver's back and check afterwards that nothing else was altered.
class TambParvModuleTest : public TambModuleTest {
protected:
    // Opens through module 0; transmit and receive need the kernel support driver.
    uint32_t Open(uint16_t device, uint32_t flags, const std::string& keys = "") {
        const std::string function = TambFunctionOf(device);
        // Without transmit and receive the shared helper is enough. The other path builds the host
        // by hand, because its machine line has to report the driver as loaded before the OS layer
        // is initialised.
        if ((flags & kTxRx) == 0) return OpenModule({.Keys = keys, .InitFlags = flags, .Function = function});
        Host = std::make_unique<TestHost>("machine pyx_driver=loaded\n" + function + " " + keys + "\n");
        const uint32_t os = KopInitializeOsEx(KOP_INIT_OS_QUIET | KOP_INIT_OS_SKIP_VERSION_CHECK);
        if (os != KOP_SUCCESS) return os;
        KOP_DEVICE_LOCATION location{};
        location.Packed = KopMakePackedLocation(0, 3, 0, 0);
        const uint32_t status = KopInitializeAdapter(location, nullptr, &Handle, flags);
        // A failed open must not leave a handle behind that later code could take for an open
        // adapter.
        if (status != KOP_SUCCESS) Handle = nullptr;
        return status;
    }
    mell_hw& Hw() { return State()->hw; }
    std::vector<uint16_t>& Words() { return Model().Adapter().NvmWords; }
    // Stores an NVM word and keeps the checksum word valid.
    void StoreWord(uint32_t word, uint16_t value) {
        // Word 0x3F is zeroed before the sum is taken, so the old checksum can't enter the new
        // one. Because it is rewritten last, this helper can't be used to store a value in word
        // 0x3F itself.
        Words()[word] = value;
        Words()[0x3F] = 0;
        Words()[0x3F] = emu::TambNvmChecksum(Model().Adapter());
    }
    // The start value matches no word count used here, so a call that fails to write the size
    // shows up in the caller's comparison too. EXPECT is used because gtest's ASSERT macros need a
    // function returning void.
    uint32_t Size() {
        uint32_t size = 0xDEAD;
        EXPECT_EQ(KopGetEepromSize(Handle, &size), KOP_SUCCESS);
        return size;
    }
};

// The group set up in full on a port set up by hand, as an open for transmit and receive does.
class TambParvTest : public TambAdapterTest {
protected:
    // No module open runs here, so IoBase is filled in by hand; the resets of MAC types 9 and 10
    // go through that window. Tests that want to watch the parameter set-up itself call OpenTamb
    // instead and run the set-up steps one by one.
    void Open(uint16_t device, const std::string& keys = "") {
        ASSERT_NO_FATAL_FAILURE(OpenTamb({.Keys = keys, .DeviceId = device}));
        Handle->IoBase = kTambIoBase;
        ASSERT_EQ(mell_setup_init_funcs(&Hw(), true), MELL_SUCCESS);
    }
    // The cast is unchecked: it holds as long as the emulated port carries a rux PHY.
    emu::EmuRuxPhy& Rux() { return static_cast<emu::EmuRuxPhy&>(*Model().Phy->Phy); }
    // A rux register by its whole offset: the page in bits 5 and up, the register in bits 4:0.
    uint16_t PhyAt(uint32_t offset) { return Rux().Get(offset >> 5, offset & 0x1F); }
    // For example 0x2F5B is register 0x1B on page 0x17A, while offsets below 0x20, such as 6 or
    // 20, are on page 0. The value is set in the model directly, without an MDIC command, so it
    // doesn't use up a command of a planted fault.
    void SetPhy(uint32_t offset, uint16_t value) { Rux().Set(offset >> 5, offset & 0x1F, value); }
    mell_device_parv& ParvDevice() { return Hw().device_specific.parv; }
    emu::EmuTambParvState& ParvModel() { return *Model().Parv; }
    uint32_t Peek(uint32_t offset) { return Model().Peek(offset); }
};

constexpr uint32_t kCtrl = 0x0000;
constexpr uint32_t kLedctl = 0x0E00;
constexpr uint32_t kTctl = 0x0400;
constexpr uint32_t kPba = 0x1000;
constexpr uint32_t kFifoHead = 0x3410, kFifoTail = 0x3418, kFifoSavedHead = 0x3420, kFifoSavedTail = 0x3428;
constexpr uint32_t kTdt = 0x3818;  // descriptor tail; the head is 0x3810
// These are register 0x11 on pages 0x8B, 0x93, 0xA3 and 0xC3. The DSP adjustment has to treat all
// four alike.
constexpr uint32_t kDspRegs[] = {0x1171, 0x1271, 0x1471, 0x1871};
// The PHY script and the DSP changes must leave this register as they found it. Tests plant a
// marker such as 0x1234 or 0x0042 and look for it afterwards.
constexpr uint32_t kSaved = 0x2F5B;

}  // namespace

TEST_F(TambParvModuleTest, EveryParvPortOpensAndStarts) {
    // The two halves of Pba add up to 64 KB on MAC types 9 and 10 and to 40 KB on types 11 and 12,
    // so a split taken from the wrong MAC id shows at once.
    const struct {
        uint16_t Device;
        uint32_t MacType;
        uint64_t MacId;
        uint32_t Pba;  // the split the start sets: receive KB, transmit KB in bits 21:16
    } cases[] = {{kParv, 9, 11, 40 | 24 << 16},
                 {kParvB, 10, 11, 40 | 24 << 16},
                 {kFesk, 11, 13, 24 | 16 << 16},
                 {kFeskB, 12, 13, 24 | 16 << 16}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Device);
        ASSERT_EQ(Open(c.Device, kEeprom), KOP_SUCCESS);
        // Handle->MacType holds the MAC id, 11 or 13, and not the MAC type; the type, 9 to 12, is
        // in hw.mac.type. Mixing them up would still compile.
        EXPECT_EQ(Handle->MacType, c.MacId);
        EXPECT_EQ(Hw().mac.type, c.MacType);
        EXPECT_EQ(Hw().mac.ops.reset_hw, mell_reset_hw_parv);
        // The count is taken after the open, so whatever the open did to the port doesn't matter
        // and the start must add exactly one reset.
        const uint32_t resets = Model().Resets;
        EXPECT_EQ(KopStartAdapter(Handle), KOP_SUCCESS);
        EXPECT_EQ(Model().Resets, resets + 1);
        EXPECT_EQ(Handle->HardwareInitialized, 1);
        EXPECT_EQ(Hw().phy.id, MELL_PARV_PHY_ID);
        EXPECT_EQ(Model().Peek(0x1000), c.Pba);
        ASSERT_NO_FATAL_FAILURE(CloseModule());

        // Transmit and receive run the whole set-up at the open.
        ASSERT_EQ(Open(c.Device, kEeprom | kTxRx), KOP_SUCCESS);
        EXPECT_EQ(Hw().phy.id, MELL_PARV_PHY_ID);
        EXPECT_EQ(Hw().phy.type, static_cast<uint32_t>(mell_phy_rux));
        EXPECT_EQ(Hw().phy.ops.hw_reset, mell_phy_hw_reset_parv);
        EXPECT_EQ(Hw().nvm.type, static_cast<uint32_t>(mell_nvm_eeprom_microwire));
        ASSERT_NO_FATAL_FAILURE(CloseModule());
    }
}


// ---- EEPROM on parv ----

TEST_F(TambParvModuleTest, Eeprom_StoredSettingsAreUsedWhenWorkable) {
    // For SPI, bits 12:10 of word 0x12 give the size: a field n above 0 means 128 << n words, so 1
    // is 256 and 5 is 4,096. The Microwire rows store 0xFFFF, which would mean 16,384 words, to
    // show that the field is not used there.
    const struct {
        const char* Keys;
        uint16_t SizeWord;  // word 0x12
        uint32_t Kind;
        uint16_t AddressBits;
        uint32_t Words;
    } cases[] = {
        {"eeprom_words=64", 0xFFFF, KOP_TAMB_EEPROM_MICROWIRE, 6, 64},
        {"eeprom_words=256", 0xFFFF, KOP_TAMB_EEPROM_MICROWIRE, 8, 256},
        {"eeprom=spi eeprom_words=256", 1 << 10, KOP_TAMB_EEPROM_SPI, 8, 256},
        {"eeprom=spi eeprom_words=4096", 5 << 10, KOP_TAMB_EEPROM_SPI, 16, 4096},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        ASSERT_EQ(Open(kParv, kEeprom, c.Keys), KOP_SUCCESS);
        // The checksum has to be valid after this change, or the stored settings would not count
        // as workable and the trial writes would start.
        StoreWord(0x12, c.SizeWord);
        const std::vector<uint16_t> before = Words();
        EXPECT_EQ(Size(), c.Words);
        EXPECT_EQ(Handle->EepromInformation.Kind, c.Kind);
        EXPECT_EQ(State()->eeprom.address_bits, c.AddressBits);
        EXPECT_EQ(State()->eeprom.trial_detected, 0);
        EXPECT_EQ(Words(), before);
        ASSERT_NO_FATAL_FAILURE(CloseModule());
    }
}

// A board whose strap shows the wrong address width: the checksum fails at that width and passes
// at the other, which settles it without a single trial write; the word count is the size word's
// read at the width found.
TEST_F(TambParvModuleTest, Eeprom_TheOtherSpiWidthIsTriedByTheChecksumWithoutWriting) {
    // Both directions are covered: a 16-bit part strapped as 8 and an 8-bit part strapped as 16.
    // The size fields 3 and 1 stand for 1,024 and 256 words and can be read correctly just at the
    // right width.
    const struct {
        uint16_t Device;
        const char* Keys;
        uint16_t SizeWord;
        uint16_t AddressBits, PageSize;
        uint32_t Words;
    } cases[] = {
        {kFesk, "eeprom=spi eeprom_words=1024 eeprom_strap=8", 3 << 10, 16, 32, 1024},
        {kParv, "eeprom=spi eeprom_words=256 eeprom_strap=16", 1 << 10, 8, 8, 256},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        ASSERT_EQ(Open(c.Device, kEeprom, c.Keys), KOP_SUCCESS);
        StoreWord(0x12, c.SizeWord);
        // The marker goes into the last word without renewing the checksum, which must still pass,
        // and serves below to show that the full range can be addressed.
        Words()[c.Words - 1] = 0x5A17;
        const std::vector<uint16_t> before = Words();
        EXPECT_EQ(Size(), c.Words);
        EXPECT_EQ(Handle->EepromInformation.Kind, KOP_TAMB_EEPROM_SPI);
        EXPECT_EQ(State()->eeprom.address_bits, c.AddressBits);
        EXPECT_EQ(State()->eeprom.page_size, c.PageSize);
        EXPECT_EQ(State()->eeprom.trial_detected, 0);
        // Comparing the contents alone would miss a write of the value already held, so the SPI
        // part's own counters must stay at zero as well.
        EXPECT_EQ(Model().Nvm->Spi->PagePrograms, 0u);
        EXPECT_EQ(Model().Nvm->Spi->WriteEnables, 0u);
        uint16_t word = 0;
        // Reading through the public call shows that the width found is the one later accesses
        // use. Index c.Words - 1 is the last valid one and c.Words the first refused.
        ASSERT_EQ(KopReadEeprom16(Handle, 0x12, &word), KOP_SUCCESS);
        EXPECT_EQ(word, c.SizeWord);
        ASSERT_EQ(KopReadEeprom16(Handle, c.Words - 1, &word), KOP_SUCCESS);
        EXPECT_EQ(word, 0x5A17);
        EXPECT_EQ(KopReadEeprom16(Handle, c.Words, &word), KOP_EEPROM_INDEX_BAD_OUT_RANGE);
        EXPECT_EQ(Words(), before);
        ASSERT_NO_FATAL_FAILURE(CloseModule());
    }
}

// Stored Microwire settings of the wrong width: the checksum passes at 8 address bits, and the word
// count is the one of that width.
TEST_F(TambParvModuleTest, Eeprom_AMicrowireWidthSwitchTakesTheWidthsWordCount) {
    ASSERT_EQ(Open(kParv, kEeprom, "eeprom_words=256"), KOP_SUCCESS);
    // The driver's settings are changed after the open to those of a 64-word part, while the
    // emulated part keeps 256 words. The check has to correct both the address bits and the word
    // count, 2 to the power of 8, in each place they are kept.
    Hw().nvm.address_bits = 6;
    Hw().nvm.word_size = 64;
    EXPECT_TRUE(_KopTambAreStoredSettingsWorkable(Handle));
    EXPECT_EQ(State()->eeprom.address_bits, 8);
    EXPECT_EQ(Hw().nvm.word_size, 256u);
    EXPECT_EQ(Handle->EepromInformation.Size, 256u);
}

// Without workable settings the part is found by trial writes and its size by the markers, which
// a small part shows at every alias; the largest part stops at 0x8000 words.
TEST_F(TambParvModuleTest, Eeprom_SpiSizeByTheMarkers) {
    for (const uint32_t words : {256u, 0x8000u}) {
        SCOPED_TRACE(words);
        ASSERT_EQ(Open(kParv, kEeprom, "eeprom=spi eeprom_words=" + std::to_string(words)), KOP_SUCCESS);
        // One flipped bit breaks the checksum, so the stored settings can't pass. The copy is
        // taken after the flip, because detection must leave even the broken checksum as it is.
        Words()[0x3F] ^= 1;
        const std::vector<uint16_t> before = Words();
        EXPECT_EQ(KopManuallyDetectEeprom(Handle), KOP_SUCCESS);
        EXPECT_EQ(State()->eeprom.trial_detected, 1);
        EXPECT_EQ(Handle->EepromInformation.Kind, KOP_TAMB_EEPROM_SPI);
        EXPECT_EQ(Size(), words);
        EXPECT_EQ(Words(), before);
        ASSERT_NO_FATAL_FAILURE(CloseModule());
    }
}

// A trial detection leaves every word as it was, whichever trial works: the 16-bit SPI trial runs
// at the wrong width on a part with 8 address bits (its address's low byte lands as data in the
// page of byte 0x7F) and the 6-bit Microwire trial on a 256-word part. Every word differs from
// its neighbours, so a word moved or overwritten shows.
TEST_F(TambParvModuleTest, Eeprom_TrialDetectionChangesNoWord) {
    const struct {
        const char* Keys;
        uint32_t Kind;
        uint16_t AddressBits;
        uint32_t Words;
    } cases[] = {
        {"eeprom=spi eeprom_words=256", KOP_TAMB_EEPROM_SPI, 8, 256},
        {"eeprom=spi eeprom_words=128 eeprom_page=32", KOP_TAMB_EEPROM_SPI, 8, 128},
        {"eeprom=spi eeprom_words=1024", KOP_TAMB_EEPROM_SPI, 16, 1024},
        {"eeprom_words=64", KOP_TAMB_EEPROM_MICROWIRE, 6, 64},
        {"eeprom_words=256", KOP_TAMB_EEPROM_MICROWIRE, 8, 256},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        ASSERT_EQ(Open(kParv, kEeprom, c.Keys), KOP_SUCCESS);
        // Both bytes change from word to word, as in 0x3C00, 0x3D01, 0x3E02, so a swapped or
        // shifted byte shows as well as a moved word.
        for (size_t i = 0; i < Words().size(); ++i) Words()[i] = static_cast<uint16_t>(0x3C00 + i * 0x0101);
        const std::vector<uint16_t> before = Words();
        EXPECT_EQ(KopManuallyDetectEeprom(Handle), KOP_SUCCESS);
        EXPECT_EQ(State()->eeprom.trial_detected, 1);
        EXPECT_EQ(Handle->EepromInformation.Kind, c.Kind);
        EXPECT_EQ(State()->eeprom.address_bits, c.AddressBits);
        // The size has to come from the markers. The fill puts 0x4E12 into word 0x12, whose bits
        // 12:10 are 3 and would claim 1,024 words for every row.
        EXPECT_EQ(Size(), c.Words);
        EXPECT_EQ(Words(), before);
        ASSERT_NO_FATAL_FAILURE(CloseModule());
    }
}

// ---- parameter set-up ----

TEST_F(TambParvTest, NvmParameters_SpiOrMicrowireByEecdAndTheSizeFromWord0x12) {
    const struct {
        const char* Keys;
        uint16_t SizeWord;
        uint32_t Type;
        uint16_t AddressBits, PageSize, Words;
    } cases[] = {
        {"eeprom_words=64", 0x0C00, mell_nvm_eeprom_microwire, 6, 0, 64},
        {"eeprom_words=256", 0x0C00, mell_nvm_eeprom_microwire, 8, 0, 256},
        {"eeprom=spi eeprom_words=256", 0x0400, mell_nvm_eeprom_spi, 8, 8, 256},
        {"eeprom=spi eeprom_words=128", 0x0000, mell_nvm_eeprom_spi, 8, 8, 64},  // field 0: the first guess stays
        {"eeprom=spi eeprom_words=4096", 0xF7FF, mell_nvm_eeprom_spi, 16, 32, 4096},  // only bits 12:10 count
        {"eeprom=spi eeprom_words=4096", 0x1C00, mell_nvm_eeprom_spi, 16, 32, 16384},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        ASSERT_NO_FATAL_FAILURE(OpenTamb({.Keys = c.Keys, .DeviceId = kParvB}));
        // The word is changed without renewing the checksum, as this set-up step takes the size
        // field without checking it. 0xF7FF has 5 in bits 12:10 and gives 4,096 words; 0x1C00 has
        // 7 and gives 16,384 although the part is smaller, so the field is believed and not
        // measured.
        Model().Adapter().NvmWords[0x12] = c.SizeWord;
        // The function pointers must be in place first, because mell_init_nvm_params works through
        // them.
        mell_init_function_pointers_parv(&Hw());
        ASSERT_EQ(mell_init_nvm_params(&Hw()), MELL_SUCCESS);
        EXPECT_EQ(Hw().nvm.type, c.Type);
        EXPECT_EQ(Hw().nvm.address_bits, c.AddressBits);
        EXPECT_EQ(Hw().nvm.word_size, c.Words);
        if (c.Type == mell_nvm_eeprom_spi) {
            EXPECT_EQ(Hw().nvm.page_size, c.PageSize);
        }
        // A real read proves that the chosen type and address width fit the part; wrong parameters
        // could still look plausible in the fields above.
        uint16_t word = 0;
        ASSERT_EQ(mell_read_nvm(&Hw(), 1, 1, &word), MELL_SUCCESS);
        EXPECT_EQ(word, Model().Adapter().NvmWords[1]);
        CloseTamb();
    }
}

TEST_F(TambParvTest, NvmParameters_AFailedSizeReadIsTheAnswer) {
    // An SPI part is used because its size depends on reading word 0x12, and that read can't
    // succeed when access to the EEPROM is not granted. The port is opened without set-up, so the
    // error appears in the call under test.
    ASSERT_NO_FATAL_FAILURE(OpenTamb({.Keys = "eeprom=spi eeprom_grant=never", .DeviceId = kFeskB}));
    mell_init_function_pointers_parv(&Hw());
    EXPECT_NE(mell_init_nvm_params(&Hw()), MELL_SUCCESS);
}

TEST_F(TambParvTest, PhyParameters_OnlyTheRuxIdentifierIsAccepted) {
    for (const auto& [keys, expected] : {std::pair{"", MELL_SUCCESS}, std::pair{"phy_id=0x02A80390", MELL_ERR_PHY}}) {
        SCOPED_TRACE(keys);
        ASSERT_NO_FATAL_FAILURE(OpenTamb({.Keys = keys, .DeviceId = kFesk}));
        // With false the function pointers are set but the parameter set-up is left out, so the
        // PHY identifier is judged by the direct call below and its result can be compared.
        ASSERT_EQ(mell_setup_init_funcs(&Hw(), false), MELL_SUCCESS);
        EXPECT_EQ(mell_init_phy_params(&Hw()), expected);
        // These hold for the refused identifier too: the PHY type and its functions are filled in
        // even when the call ends in MELL_ERR_PHY, so a caller must go by the result and not by
        // the type.
        EXPECT_EQ(Hw().phy.type, static_cast<uint32_t>(mell_phy_rux));
        EXPECT_EQ(Hw().phy.ops.get_cable_length, mell_get_cable_length_rux_parv);
        CloseTamb();
    }
}

// ---- the PHY script and the resets ----

TEST_F(TambParvTest, Script_RunsOnlyOnceEnabledAndByStepping) {
    const struct {
        uint16_t Device;
        uint32_t Written;     // a register only this stepping's rows write
        uint16_t Value;
        uint32_t NotWritten;  // one of the other stepping's
    } cases[] = {
        {kParv, 0x1F71, 0xBD21, 0x1F73},
        {kParvB, 0x1F73, 0x0099, 0x1F95},
        {kFesk, 0x2010, 0x0008, 0x1F73},
        {kFeskB, 0x1F73, 0x0099, 0x2010},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Device);
        ASSERT_NO_FATAL_FAILURE(Open(c.Device));
        // The script has to put this register back, and the marker shows whether it did.
        SetPhy(kSaved, 0x1234);
        SetPhy(0x20D1, 0x0100);  // spare fuses in use: no correction
        EXPECT_EQ(mell_phy_init_script_parv(&Hw()), MELL_SUCCESS);
        EXPECT_EQ(PhyAt(c.Written), 0) << "not enabled";

        // Until this call the script returns success without writing, so its result alone doesn't
        // tell whether it ran.
        mell_init_script_state_parv(&Hw(), true);
        const uint64_t start = Now();
        EXPECT_EQ(mell_phy_init_script_parv(&Hw()), MELL_SUCCESS);
        EXPECT_GE(Now() - start, 65'000'000u);
        EXPECT_EQ(PhyAt(c.Written), c.Value);
        EXPECT_EQ(PhyAt(c.NotWritten), 0);
        EXPECT_EQ(PhyAt(0), 0x3300);
        EXPECT_EQ(PhyAt(kSaved), 0x1234);
        // This is the register the fuse correction writes on MAC type 11, so 0 shows that the
        // value planted in 0x20D1 held the correction back.
        EXPECT_EQ(PhyAt(0x20DC), 0);
        CloseTamb();
    }
}

TEST_F(TambParvTest, Script_FuseCorrectionOnType11) {
    // The coarse part is bits 6:4 and the fine part bits 11:7; bits 15:12 pass through. 0xA5D0 has
    // coarse 0x50 and fine 0x580: one step down each gives 0x40 and 0x500, hence 0xA540. 0x3C40
    // keeps coarse 0x40 while fine goes from 0xC00 to 0x700, hence 0x3740.
    const struct {
        uint16_t Fuse;     // 0x20D0
        uint16_t Control;  // 0x20DC written
    } cases[] = {
        {0xA5D0, 0xA540},  // coarse 0x50: one coarse and one fine step down
        {0x3C40, 0x3740},  // coarse 0x40: fine 0x500 lower
        {0x1230, 0x1230},  // coarse below: as read
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Fuse);
        ASSERT_NO_FATAL_FAILURE(Open(kFesk));
        mell_init_script_state_parv(&Hw(), true);
        SetPhy(0x20D0, c.Fuse);
        EXPECT_EQ(mell_phy_init_script_parv(&Hw()), MELL_SUCCESS);
        EXPECT_EQ(PhyAt(0x20DC), c.Control);
        EXPECT_EQ(PhyAt(0x20DE), 0x0002);
        CloseTamb();
    }
}

TEST_F(TambParvTest, Reset_PhyPulseOnTheEarlySteppingsAndTheIoWindowOnParv) {
    // Two traits are independent here: the held PHY and the LED value go with types 9 and 11,
    // while the I/O window goes with types 9 and 10. The four devices cover each combination once.
    const struct {
        uint16_t Device;
        bool PhyHeld;
        bool ThroughIo;
        bool Led;
    } cases[] = {
        {kParv, true, true, true},
        {kParvB, false, true, false},
        {kFesk, true, false, true},
        {kFeskB, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Device);
        ASSERT_NO_FATAL_FAILURE(Open(c.Device));
        // All ones are planted so that the power-on value 0 can be told from a register the reset
        // didn't touch. The FIFO head is planted for the same reason and must come back as 0.
        Model().Poke(kLedctl, 0xFFFFFFFF);
        ParvDevice().tx_fifo_head = 0x400;
        const uint32_t resets = Model().Resets;
        const uint32_t io = Model().IoAccesses;
        EXPECT_EQ(mell_reset_hw_parv(&Hw()), MELL_SUCCESS);
        EXPECT_EQ(Model().Resets, resets + 1);
        EXPECT_EQ(ParvModel().WindowResetsLost, 0u);
        EXPECT_EQ(ParvModel().ResetsWithPhyHeld, c.PhyHeld ? 1u : 0u);
        EXPECT_EQ(Model().IoAccesses > io, c.ThroughIo);
        EXPECT_EQ(ParvDevice().tx_fifo_head, 0u);
        // The reset put LED control back to its power-on value; the early steppings set it again.
        EXPECT_EQ(Peek(kLedctl), c.Led ? 0x07000300u : 0u);
        CloseTamb();
    }
}

TEST_F(TambParvTest, PhyReset_SetsTheLedValueOnTypes9And11) {
    // The pattern shows how the value is formed: bits 11:8 are replaced by 3, while 0x07000000 is
    // merely or'ed in, so the nibble 0xA in bits 27:24 becomes 0xF. Types 10 and 12 must leave the
    // register alone.
    for (const auto& [device, led] : {std::pair{kParv, 0x5F5A535Au}, std::pair{kParvB, 0x5A5A5A5Au},
                                      std::pair{kFesk, 0x5F5A535Au}, std::pair{kFeskB, 0x5A5A5A5Au}}) {
        SCOPED_TRACE(device);
        ASSERT_NO_FATAL_FAILURE(Open(device));
        Model().Poke(kLedctl, 0x5A5A5A5A);
        EXPECT_EQ(Hw().phy.ops.hw_reset(&Hw()), MELL_SUCCESS);
        EXPECT_EQ(Peek(kLedctl), led);
        CloseTamb();
    }
}

// ---- hardware initialisation and link ----

TEST_F(TambParvTest, InitHw_KeepsTheTransmitFifoFromThePacketBuffer) {
    ASSERT_NO_FATAL_FAILURE(Open(kFesk));
    // Just the receive size is written; the transmit half is expected to follow from the model, so
    // this goes through WriteDword and not Poke.
    Model().WriteDword(kPba, 24);  // 24 KB receive, 16 KB transmit
    SetPhy(20, 0x0123);
    EXPECT_EQ(mell_init_hw_parv(&Hw()), MELL_SUCCESS);
    // The start is kept in units of 8 bytes, 24 KB / 8 = 0xC00, but the size is kept in bytes,
    // 0x4000. Code that mixes the two fields must convert.
    EXPECT_EQ(ParvDevice().tx_fifo_start, 24u << 7);
    EXPECT_EQ(ParvDevice().tx_fifo_size, 16u << 10);
    EXPECT_EQ(ParvDevice().phy_reg20_default, 0x0123);
    // The mask picks bit 24, which must be set, and the field in bits 21:16, which must be 1;
    // other bits of the register are not checked.
    EXPECT_EQ(Peek(0x3828) & 0x013F0000, 0x01010000u);
}

TEST_F(TambParvTest, CopperLink_DspStateBySteppingAndTheLedValue) {
    const struct {
        uint16_t Device;
        uint32_t Dsp;
        uint8_t Mdix;
    } cases[] = {{kParv, 0, 1}, {kParvB, 1, 0}, {kFesk, 0, 1}, {kFeskB, 1, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Device);
        ASSERT_NO_FATAL_FAILURE(Open(c.Device, "wire=loopback"));
        // Each value planted here and below is the opposite of what the set-up should leave: bits
        // 11 and 12 of kCtrl must be cleared and bit 6 set, the FFE state must go back to 0, and
        // the reset block must be lifted.
        Model().Poke(kCtrl, 0x1800);
        Model().Poke(kLedctl, 0);
        Hw().phy.mdix = 0;
        Hw().phy.reset_disable = 1;
        Hw().mac.autoneg = 1;
        ParvDevice().dsp_config = 2;
        ParvDevice().ffe_config = 1;
        EXPECT_EQ(mell_setup_copper_link_parv(&Hw()), MELL_SUCCESS);
        EXPECT_EQ(ParvDevice().dsp_config, c.Dsp);
        EXPECT_EQ(ParvDevice().ffe_config, 0u);
        EXPECT_EQ(Hw().phy.mdix, c.Mdix);
        EXPECT_EQ(Hw().phy.reset_disable, 0);
        EXPECT_EQ(Peek(kCtrl) & 0x1840, 0x40u);
        // Unlike the PHY reset, the copper link set-up writes the LED value on all four types.
        EXPECT_EQ(Peek(kLedctl), 0x07000300u);
        CloseTamb();
    }
}

TEST_F(TambParvTest, CableLength_FromTheAgcRegisters) {
    // The range is the table's length plus and minus 10 m, with the minimum held at 0, and the
    // length is the middle of the range. Index 10 means 5 m, so the range is 0 to 15 and the
    // length 15 / 2 = 7 in whole numbers.
    const struct {
        const char* Agc;
        mell_result Result;
        uint16_t Min, Max, Length;
    } cases[] = {
        {"10", MELL_SUCCESS, 0, 15, 7},               // index 10: 5 m, short
        {"2,66,66,66", MELL_SUCCESS, 40, 60, 50},     // sum 200: the average of four, index 50
        {"1,66,66,66", MELL_SUCCESS, 60, 80, 70},     // sum 199: the smallest dropped, index 66
        {"126", MELL_SUCCESS, 110, 130, 120},         // the last index
        {"24", MELL_SUCCESS, 10, 30, 20},             // index 24: the first with a minimum
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Agc);
        ASSERT_NO_FATAL_FAILURE(Open(kParv, std::string("cable_agc=") + c.Agc));
        EXPECT_EQ(Hw().phy.ops.get_cable_length(&Hw()), c.Result);
        EXPECT_EQ(Hw().phy.min_cable_length, c.Min);
        EXPECT_EQ(Hw().phy.max_cable_length, c.Max);
        EXPECT_EQ(Hw().phy.cable_length, c.Length);
        CloseTamb();
    }
    // The index is the register value shifted right by 7: 0x007F gives 0 and 16256 gives 127, just
    // outside the valid 1 to 126 at either end. One bad register of the four is enough to fail the
    // call.
    for (const uint16_t raw : {uint16_t{0x007F}, uint16_t{16256}}) {
        SCOPED_TRACE(raw);
        ASSERT_NO_FATAL_FAILURE(Open(kParv));
        SetPhy(0x1472, raw);
        EXPECT_EQ(mell_get_cable_length_rux_parv(&Hw()), MELL_ERR_PHY);
        CloseTamb();
    }
}

TEST_F(TambParvTest, Dsp_AdjustedOnALongGigabitLinkAndUndoneOnLinkDown) {
    const struct {
        const char* Keys;
        bool Adjusted;
    } cases[] = {
        {"wire=loopback cable_agc=60", true},                    // 60 m at 1000 Mb/s
        {"wire=loopback cable_agc=49", false},                   // 40 m: too short
        {"wire=loopback cable_agc=60 port_speeds=0x0F", false},  // 100 Mb/s
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        ASSERT_NO_FATAL_FAILURE(Open(kParvB, c.Keys));
        // 0xC00F has the two top bits set, which the adjustment clears, and low bits that must
        // survive each step.
        for (const uint32_t reg : kDspRegs) SetPhy(reg, 0xC00F);
        SetPhy(kSaved, 0x0042);
        // The DSP state moves 1 to 2 when adjusted and back to 1 when undone. Types 9 and 11 are
        // left at 0 by their link set-up, so this test uses type 10 and starts from 1.
        mell_set_dsp_config_parv(&Hw(), 1);
        ParvDevice().ffe_config = 1;  // no idle-error watch
        EXPECT_EQ(mell_config_dsp_after_link_change_parv(&Hw(), true), MELL_SUCCESS);
        EXPECT_EQ(ParvDevice().dsp_config, c.Adjusted ? 2u : 1u);
        for (const uint32_t reg : kDspRegs) EXPECT_EQ(PhyAt(reg), c.Adjusted ? 0x000F : 0xC00F) << std::hex << reg;

        // With the FFE state back at 0, the link-down call has just the DSP change to undo.
        ParvDevice().ffe_config = 0;
        EXPECT_EQ(mell_config_dsp_after_link_change_parv(&Hw(), false), MELL_SUCCESS);
        EXPECT_EQ(ParvDevice().dsp_config, 1u);
        // Undoing sets bit 15 and does not bring back the earlier value: 0xC00F became 0x000F and
        // ends as 0x800F. Registers that were not adjusted must keep 0xC00F.
        for (const uint32_t reg : kDspRegs) EXPECT_EQ(PhyAt(reg), c.Adjusted ? 0x800F : 0xC00F) << std::hex << reg;
        EXPECT_EQ(PhyAt(kSaved), 0x0042);
        if (c.Adjusted) {
            EXPECT_EQ(PhyAt(0), 0x3300);
        }
        CloseTamb();
    }
}

// Idle errors are counted on a short gigabit link for 20 passes of 1 ms, 100 once any is seen;
// six of them switch the FFE setting, which the link's loss undoes.
TEST_F(TambParvTest, Ffe_SwitchedAfterSixIdleErrorsOnAShortLink) {
    // Reads is one clearing read plus the passes made. Errors from pass 10 on reach six at pass
    // 15, so 1 + 15 = 16. A single error, or five, raises the limit to 100 passes without reaching
    // six, so 1 + 100 = 101.
    const struct {
        const char* Knob;
        bool Switched;
        uint32_t Reads;  // of register 10: the first clears the count
    } cases[] = {
        {"", false, 21},
        {"idle_error=one", true, 7},
        {"idle_error=one:6@10", true, 16},  // passes 10 to 15
        {"idle_error=one:6@21", false, 21}, // after the 20 passes
        {"idle_error=one:1@5", false, 101}, // one error raises the limit
        {"idle_error=one:5@5 ", false, 101},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Knob);
        ASSERT_NO_FATAL_FAILURE(Open(kFeskB, std::string("wire=loopback cable_agc=10 ") + c.Knob));
        SetPhy(0x1F35, 0x0001);
        EXPECT_EQ(mell_config_dsp_after_link_change_parv(&Hw(), true), MELL_SUCCESS);
        EXPECT_EQ(Rux().IdleErrorReads, c.Reads);
        EXPECT_EQ(ParvDevice().ffe_config, c.Switched ? 1u : 0u);
        EXPECT_EQ(PhyAt(0x1F35), c.Switched ? 0x0069 : 0x0001);
        EXPECT_EQ(mell_config_dsp_after_link_change_parv(&Hw(), false), MELL_SUCCESS);
        EXPECT_EQ(ParvDevice().ffe_config, 0u);
        // The undo writes a fixed value, 0x002A, and doesn't restore the 0x0001 planted before the
        // switch. Where no switch took place, the link's loss must not touch the register.
        EXPECT_EQ(PhyAt(0x1F35), c.Switched ? 0x002A : 0x0001);
        CloseTamb();
    }
}

TEST_F(TambParvTest, Dsp_TheFirstRegisterErrorIsTheAnswer) {
    ASSERT_NO_FATAL_FAILURE(Open(kParvB, "wire=loopback cable_agc=60"));
    // The state is set to 2 by hand, so the link-down call believes there is an adjustment to
    // undo.
    ParvDevice().dsp_config = 2;
    SetPhy(kSaved, 0x0042);
    Model().Phy->MdicFault = emu::EmuFaultKnob{0, 2, 1, false};  // the third MDIC command never completes
    EXPECT_EQ(mell_config_dsp_after_link_change_parv(&Hw(), false), MELL_ERR_PHY);
    // The state stays at 2 after the failure, so a later link-down call still knows that the undo
    // is due.
    EXPECT_EQ(ParvDevice().dsp_config, 2u);
    EXPECT_EQ(PhyAt(kSaved), 0x0042) << "nothing after the failed page select";
}

TEST_F(TambParvTest, LinkCheck_PendingLinkAutonegAndLoss) {
    // The second row shows that the pending flag is cleared before the autonegotiation test:
    // MELL_ERR_CONFIG comes back with nothing pending and the DSP state untouched. Without a link
    // the flag stays set, so the next call checks again.
    const struct {
        const char* Keys;
        uint8_t Autoneg;
        mell_result Result;
        uint8_t Pending;
        uint32_t Dsp;
    } cases[] = {
        {"wire=loopback", 1, MELL_SUCCESS, 0, 2},   // link: the DSP adjusted, flow control set
        {"wire=loopback", 0, MELL_ERR_CONFIG, 0, 1},
        {"", 1, MELL_SUCCESS, 1, 1},                // no link: the DSP undone
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        ASSERT_NO_FATAL_FAILURE(Open(kParvB, std::string(c.Keys) + " cable_agc=60"));
        Hw().mac.autoneg = c.Autoneg;
        Hw().mac.link_check_pending = 0;
        // Expected Pending is 1 just in the row without a link, so it also picks the start state:
        // 2 where the DSP must be undone, 1 where it may be adjusted.
        ParvDevice().dsp_config = c.Pending ? 2 : 1;
        EXPECT_EQ(mell_check_for_link(&Hw()), MELL_SUCCESS) << "nothing pending";
        EXPECT_EQ(ParvDevice().dsp_config, c.Pending ? 2u : 1u);
        Hw().mac.link_check_pending = 1;
        EXPECT_EQ(mell_check_for_link(&Hw()), c.Result);
        EXPECT_EQ(Hw().mac.link_check_pending, c.Pending);
        EXPECT_EQ(ParvDevice().dsp_config, c.Dsp);
        CloseTamb();
    }
}

TEST_F(TambParvTest, LinkUpInfo_TheDuplexAfterADownshift) {
    // Bit 0 of register 6 says that the partner negotiates, and in register 5 bit 8 offers 100
    // full and bit 6 offers 10 full. 0x00E0 lacks bit 8 and 0x01A0 lacks bit 6, so both end in
    // half duplex at their speed.
    const struct {
        const char* Speeds;
        uint16_t Expansion, Partner;
        uint16_t Speed, Duplex;
    } cases[] = {
        {"0x08", 0x0000, 0x01E0, 100, MELL_HALF_DUPLEX},  // the partner does not negotiate
        {"0x08", 0x0001, 0x00E0, 100, MELL_HALF_DUPLEX},  // no 100 full from the partner
        {"0x08", 0x0001, 0x01E0, 100, MELL_FULL_DUPLEX},
        {"0x02", 0x0001, 0x01A0, 10, MELL_HALF_DUPLEX},   // no 10 full
        {"0x02", 0x0001, 0x0040, 10, MELL_FULL_DUPLEX},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.Speeds << " " << c.Expansion << " " << c.Partner);
        ASSERT_NO_FATAL_FAILURE(Open(kFesk, std::string("wire=loopback port_speeds=") + c.Speeds));
        SetPhy(6, c.Expansion);
        SetPhy(5, c.Partner);
        uint16_t speed = 0;
        uint16_t duplex = 0;
        ASSERT_EQ(mell_get_link_up_info(&Hw(), &speed, &duplex), MELL_SUCCESS);
        // Without a downshift the partner's registers are not consulted, so each row reports full
        // duplex here, even those that turn to half below.
        EXPECT_EQ(duplex, MELL_FULL_DUPLEX) << "no downshift";
        Hw().phy.speed_downgraded = 1;
        ASSERT_EQ(mell_get_link_up_info(&Hw(), &speed, &duplex), MELL_SUCCESS);
        EXPECT_EQ(speed, c.Speed);
        EXPECT_EQ(duplex, c.Duplex);
        CloseTamb();
    }
}

TEST_F(TambParvTest, D3LowPowerLinkUp_OnTheLaterSteppings) {
    // Bit 4 of register 20 is the low-power link-up switch, and bit 7 of register 16 is cleared
    // when it is turned on. When it is turned off, gear_slip 2 clears bit 7 as well, while 0 and 1
    // end with it set.
    const struct {
        bool Active;
        uint16_t Advertised;
        uint32_t GearSlip;
        uint16_t Reg20, Reg16;
    } cases[] = {
        {true, 0x2F, 0, 0x0011, 0x0100},
        {true, 0x0F, 0, 0x0011, 0x0100},
        {true, 0x20, 0, 0x0001, 0x0180},  // another set: left alone
        {false, 0x2F, 1, 0x0001, 0x0180},
        {false, 0x2F, 2, 0x0001, 0x0100},
        {false, 0x2F, 0, 0x0001, 0x0180},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.Active << " " << c.Advertised << " " << c.GearSlip);
        ASSERT_NO_FATAL_FAILURE(Open(kFeskB));
        // Register 20 starts in the opposite state, so a call that does nothing can't pass by
        // luck, except in the row where nothing is meant to change.
        SetPhy(20, c.Active ? 0x0001 : 0x0011);
        SetPhy(16, 0x0180);
        Hw().phy.autoneg_advertised = c.Advertised;
        Hw().phy.gear_slip = c.GearSlip;
        EXPECT_EQ(mell_set_d3_lplu_state(&Hw(), c.Active), MELL_SUCCESS);
        EXPECT_EQ(PhyAt(20), c.Reg20);
        EXPECT_EQ(PhyAt(16), c.Reg16);
        CloseTamb();
    }
}

TEST_F(TambParvTest, PowerDown_UnlessManageabilityKeepsThePhyPowered) {
    // Bit 11, 0x0800, is the power-down bit of PHY register 0. With bit 0 of register 0x5820 set
    // the PHY must keep its power, so 0x1140 stays. The call returns nothing, which leaves the
    // register as the sole evidence.
    for (const auto& [manc, control] : {std::pair{0x0u, 0x1940}, std::pair{0x1u, 0x1140}}) {
        SCOPED_TRACE(manc);
        ASSERT_NO_FATAL_FAILURE(Open(kFesk));
        SetPhy(0, 0x1140);
        Model().Poke(0x5820, manc);
        mell_power_down_phy(&Hw());
        EXPECT_EQ(PhyAt(0), control);
        CloseTamb();
    }
}

TEST_F(TambParvTest, Leds_SetUpAndCleanedUp) {
    ASSERT_NO_FATAL_FAILURE(Open(kParvB));
    SetPhy(20, 0x0031);
    Hw().mac.led_control_mode1 = 0x11;
    Hw().mac.led_control_default = 0x22;
    EXPECT_EQ(mell_setup_led(&Hw()), MELL_SUCCESS);
    // Setting up the LED clears bit 5 of register 20, 0x0031 to 0x0011, and cleaning up has to
    // return the whole earlier value. The LED register takes first the mode 1 value and then the
    // default one.
    EXPECT_EQ(PhyAt(20), 0x0011);
    EXPECT_EQ(Peek(kLedctl), 0x11u);
    EXPECT_EQ(mell_cleanup_led(&Hw()), MELL_SUCCESS);
    EXPECT_EQ(PhyAt(20), 0x0031);
    EXPECT_EQ(Peek(kLedctl), 0x22u);
}

TEST_F(TambParvTest, StateFunctions_OnlyWithTheRuxPhy) {
    ASSERT_NO_FATAL_FAILURE(Open(kParv));
    uint32_t value = 7;
    mell_set_ffe_config_parv(&Hw(), 1);
    mell_get_ffe_config_parv(&Hw(), &value);
    EXPECT_EQ(value, 1u);
    // From here the PHY is no longer a rux, so the setters must do nothing and the getter must
    // leave its output alone. Value still holds 1 from the FFE call while the DSP state is 0, so a
    // getter that ignored the PHY type would be caught.
    Hw().phy.type = mell_phy_m88;
    mell_set_dsp_config_parv(&Hw(), 2);
    mell_init_script_state_parv(&Hw(), true);
    mell_get_dsp_config_parv(&Hw(), &value);
    EXPECT_EQ(value, 1u);
    EXPECT_EQ(ParvDevice().dsp_config, 0u);
    EXPECT_EQ(ParvDevice().init_script_enabled, 0);
}

// ---- transmit FIFO of MAC type 11 ----

TEST_F(TambParvTest, FifoWorkaround_WhenAPacketWouldWrapTheFifo) {
    // A packet counts with 16 bytes more, rounded up to 16: 1,500 becomes 0x5F0. From head 0x1D00
    // that ends at 0x22F0, below the limit of 0x23E0. In the last row 0x1FF0 + 0x3F0 would just
    // reach the limit, but a packet of that size is left out beforehand.
    const struct {
        uint32_t Head;
        uint32_t Length;
        bool Rewound;
    } cases[] = {
        {0x1E00, 1500, true},   // 0x5F0 + 0x1E00 = 0x23F0 reaches 0x2000 + 0x3E0
        {0x1D00, 1500, false},
        {0x1FF0, 993, true},    // 1,024 bytes: considered
        {0x1FF0, 977, false},   // 1,008 bytes: never
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.Head << " " << std::dec << c.Length);
        ASSERT_NO_FATAL_FAILURE(Open(kFesk));
        ParvDevice().tx_fifo_size = 0x2000;
        ParvDevice().tx_fifo_start = 0x1400;
        ParvDevice().tx_fifo_head = c.Head;
        Model().Poke(kTctl, 0x000400FA);  // enabled
        // Equal values in each head and tail pair make the FIFO look empty, which the rewind
        // requires, and 0x1777 differs from the start 0x1400 that a rewind writes.
        for (const uint32_t reg : {kFifoHead, kFifoTail, kFifoSavedHead, kFifoSavedTail}) Model().Poke(reg, 0x1777);
        EXPECT_EQ(mell_fifo_workaround_fesk(&Hw(), c.Length), MELL_SUCCESS);
        EXPECT_EQ(ParvDevice().tx_fifo_head, c.Rewound ? 0u : c.Head);
        for (const uint32_t reg : {kFifoHead, kFifoTail, kFifoSavedHead, kFifoSavedTail}) {
            EXPECT_EQ(Peek(reg), c.Rewound ? 0x1400u : 0x1777u) << std::hex << reg;
        }
        EXPECT_EQ(ParvModel().FifoWritesLost, 0u);
        // The transmitter must be enabled again with its earlier settings, whether or not the
        // pointers were rewound.
        EXPECT_EQ(Peek(kTctl), 0x000400FAu);
        CloseTamb();
    }
}

TEST_F(TambParvTest, FifoWorkaround_ABusyFifoAndTheOtherTypes) {
    // Each register is the tail of a different head and tail pair, so setting one at a time shows
    // that all three pairs are compared before a rewind.
    for (const uint32_t busy : {kTdt, kFifoTail, kFifoSavedTail}) {
        SCOPED_TRACE(busy);
        ASSERT_NO_FATAL_FAILURE(Open(kFesk));
        ParvDevice().tx_fifo_size = 0x2000;
        ParvDevice().tx_fifo_head = 0x1F00;
        Model().Poke(busy, 0x10);
        EXPECT_EQ(mell_fifo_workaround_fesk(&Hw(), 1500), MELL_ERR_FIFO_WORKAROUND);
        // The head is left as it was, so the caller can try the same packet again once the FIFO
        // has drained.
        EXPECT_EQ(ParvDevice().tx_fifo_head, 0x1F00u);
        CloseTamb();
    }
    // On type 12 the same busy state is no error, and the head is not tracked either: both
    // functions must return without effect.
    ASSERT_NO_FATAL_FAILURE(Open(kFeskB));
    ParvDevice().tx_fifo_size = 0x2000;
    ParvDevice().tx_fifo_head = 0x1F00;
    Model().Poke(kTdt, 0x10);
    EXPECT_EQ(mell_fifo_workaround_fesk(&Hw(), 1500), MELL_SUCCESS);
    mell_update_tx_fifo_head_fesk(&Hw(), 1500);
    EXPECT_EQ(ParvDevice().tx_fifo_head, 0x1F00u);
}

TEST_F(TambParvTest, FifoHead_AdvancesByPacketAndWraps) {
    ASSERT_NO_FATAL_FAILURE(Open(kFesk));
    ParvDevice().tx_fifo_size = 0x2000;
    ParvDevice().tx_fifo_head = 0x1000;
    mell_update_tx_fifo_head_fesk(&Hw(), 60);
    EXPECT_EQ(ParvDevice().tx_fifo_head, 0x1050u);  // (60 + 31) rounded down to 16
    ParvDevice().tx_fifo_head = 0x1E00;
    mell_update_tx_fifo_head_fesk(&Hw(), 1500);
    // 0x1E00 + 0x5F0 = 0x23F0, less the FIFO size of 0x2000, leaves 0x3F0.
    EXPECT_EQ(ParvDevice().tx_fifo_head, 0x3F0u);
}

// ---- the link-down workaround ----

TEST_F(TambParvTest, LinkDownWorkaround_TogglesWhileDownAndStopsAfterTenPasses) {
    ASSERT_NO_FATAL_FAILURE(Open(kFesk));
    EXPECT_FALSE(mell_ttl_workaround_enabled_parv(&Hw()));
    mell_set_ttl_workaround_state_parv(&Hw(), true);
    ASSERT_TRUE(mell_ttl_workaround_enabled_parv(&Hw()));
    SetPhy(0x1F33, 0x7777);
    SetPhy(6, 0x0000);
    // The workaround also needs bit 4 of register 6, so with the link down and that bit clear, the
    // marker 0x7777 must survive.
    EXPECT_EQ(mell_rux_ttl_workaround_fesk(&Hw()), MELL_SUCCESS);
    EXPECT_EQ(PhyAt(0x1F33), 0x7777) << "nothing to do without bit 4 of register 6";

    SetPhy(6, 0x0010);
    std::vector<uint16_t> written;
    for (int pass = 0; pass < 11; ++pass) {
        EXPECT_EQ(mell_rux_ttl_workaround_fesk(&Hw()), MELL_SUCCESS);
        written.push_back(PhyAt(0x1F33));
    }
    // Ten passes alternate between 2 and 0. Plain alternation would write 2 on the eleventh; the 0
    // there, with the count back at 0, shows that the limit was applied.
    EXPECT_EQ(written, (std::vector<uint16_t>{2, 0, 2, 0, 2, 0, 2, 0, 2, 0, 0}));
    EXPECT_EQ(ParvDevice().ttl_workaround_count, 0);

    ASSERT_NO_FATAL_FAILURE(CloseTamb());
    ASSERT_NO_FATAL_FAILURE(Open(kFesk, "wire=loopback"));
    mell_set_ttl_workaround_state_parv(&Hw(), true);
    // This is the state of a run broken off halfway, with 2 still in the register. Once the link
    // is up, one call must clear the register and the count, or the next link loss would start in
    // the middle of the sequence.
    ParvDevice().ttl_workaround_count = 4;
    SetPhy(0x1F33, 0x0002);
    EXPECT_EQ(mell_rux_ttl_workaround_fesk(&Hw()), MELL_SUCCESS);
    EXPECT_EQ(PhyAt(0x1F33), 0);
    EXPECT_EQ(ParvDevice().ttl_workaround_count, 0);
}

TEST_F(TambParvTest, LinkDownWorkaround_NotOnTheLaterSteppings) {
    ASSERT_NO_FATAL_FAILURE(Open(kFeskB));
    // Asking for the workaround is silently refused on type 12, and a direct call then returns
    // success without touching the register even though bit 4 of register 6 is set.
    mell_set_ttl_workaround_state_parv(&Hw(), true);
    EXPECT_FALSE(mell_ttl_workaround_enabled_parv(&Hw()));
    SetPhy(6, 0x0010);
    EXPECT_EQ(mell_rux_ttl_workaround_fesk(&Hw()), MELL_SUCCESS);
    EXPECT_EQ(PhyAt(0x1F33), 0);
}

}  // namespace tambparv_test
