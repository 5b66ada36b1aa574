// The brindo family (MAC ids 63, 64, 66, 67 and 69) on the emulated gigabit adapter: the open and
// release by media, the shared code's semaphore, NVM checksums and blocks, media detection, PCS
// link, media swap, EEE, the thermal sensor over the bit-banged I2C bus and the PF mailbox.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "../adapters/module0/mell_api.h"
#include "../adapters/module0/mell_brindo.h"
#include "../adapters/module0/mell_link.h"
#include "../adapters/module0/mell_mbx.h"
#include "../adapters/module0/mell_nvm.h"
#include "../adapters/module0/mell_osdep.h"
#include "../adapters/module0/tamb_i.h"
#include "devices/emuphy_paged.h"
#include "kop.h"
#include "support/loglines.h"
#include "support/tambadapter.h"

namespace tambbrindo_test {

namespace {

// PCI device ids. TambBrindoOpenTest puts them in the machine text through FunctionLine, while
// TambBrindoSharedTest passes them to OpenTamb, so the id alone decides which family member a test
// runs on.
constexpr uint16_t kBrindo = 0x0A1F;  // MAC id 63, MAC type 31
constexpr uint16_t kZaltu = 0x0A20;   // 64, 32
constexpr uint16_t kHespa = 0x0A21;   // 66, 33
constexpr uint16_t kPondo = 0x0A22;   // 67, 34
constexpr uint16_t kPloda = 0x0A23;   // 69, 35
constexpr uint32_t kTxRx = KOP_TAMB_INIT_TXRX;

// Builds the PCI function's line of the machine text. With memory_bar false both memory BARs are
// left out and the I/O BAR alone remains, which is what drives the open to the configuration-space
// CSR window.
std::string FunctionLine(uint16_t device, bool memory_bar = true) {
    char line[400];
    std::snprintf(line, sizeof(line),
                  "function 0:3:0.0 vendor=0x7A4E device=0x%04X subvendor=0x7A4E subdevice=0x0001 revision=1 "
                  "model=tamb%s bar2=io:0xE000:0x20 caps=pm,msi driver=tambg unit=0",
                  device, memory_bar ? " bar0=mem32:0xF0000000:0x20000 bar1=mem32:0xF0100000:0x10000" : "");
    return line;
}

// Matches a substring in any captured line, so a test can name just the stable part of a message
// and leave out register values. An empty list gives false.
[[maybe_unused]] bool HasLine(const std::vector<std::string>& lines, const std::string& text) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// Goes through the whole module open and release, so what these tests see in Hw() is what the
// driver's own path left there. TambBrindoSharedTest below calls the shared code directly instead.
class TambBrindoOpenTest : public TambModuleTest {
protected:
    mell_hw& Hw() { return State()->hw; }
};

// Each port's media as the open's shared-code set-up finds it, with and without transmit and receive.
TEST_F(TambBrindoOpenTest, EachMediaOpensAndReleases) {
    struct Case {
        const char* Name;
        uint16_t Device;
        std::string Keys;
        uint32_t Media;
        uint8_t Sgmii;
        uint32_t PhyAddr;  // checked with 0x80000000 only (the PHY set-up)
    };
    const Case cases[] = {
        {"copper through MDIO", kBrindo, "", mell_media_type_copper, 0, 1},
        {"SGMII over MDIO", kHespa, "link_mode=sgmii mdicnfg=0x80400000 phy_addr=2", mell_media_type_copper, 1, 2},
        {"SGMII over I2C", kBrindo, "link_mode=sgmii i2c=phy phy_addr=3", mell_media_type_copper, 1, 3},
        {"SGMII over I2C, no PHY", kZaltu, "link_mode=sgmii i2c=phy phy=none", mell_media_type_copper, 1, 0},
        {"SFP SerDes", kPondo, "link_mode=serdes sfp_compliance=0x02", mell_media_type_internal_serdes, 0, 0},
        {"SFP of unknown kind", kPondo, "link_mode=serdes sfp_compliance=0x00", mell_media_type_internal_serdes, 0, 0},
        // The SGMII PHY behind a 1000BASE-T module sits on the module's I2C, not the PHY road: no address.
        {"SFP 1000BASE-T", kPondo, "link_mode=serdes sfp_compliance=0x08", mell_media_type_copper, 1, 0},
        {"1000BASE-KX", kPloda, "link_mode=kx", mell_media_type_internal_serdes, 0, 0},
    };
    // Each case runs twice because an open without transmit and receive must find the same media
    // and SGMII flag, although it does no PHY set-up.
    for (const Case& c : cases) {
        for (uint32_t flags : {0u, kTxRx}) {
            SCOPED_TRACE(testing::Message() << c.Name << " flags " << std::hex << flags);
            // The open has to succeed in the case without a PHY too, even with kTxRx. The shared
            // code's set-up returns MELL_ERR_PHY for the same keys (see
            // SgmiiOverI2cWithoutAPhyRestoresCtrlExt), so a missing PHY must not fail the open.
            ASSERT_EQ(OpenModule({.Keys = c.Keys, .InitFlags = flags, .Function = FunctionLine(c.Device), .Driver = true}),
                      KOP_SUCCESS);
            EXPECT_EQ(Hw().phy.media_type, c.Media);
            EXPECT_EQ(Hw().device_specific.brindo.sgmii_in_use, c.Sgmii);
            if (flags == kTxRx && c.Media == mell_media_type_copper) {
                EXPECT_EQ(Hw().phy.addr, c.PhyAddr);
            }
            CloseModule();
        }
    }
}

// The zaltu's release shuts its SerDes down after the hardware reset: the module is powered off.
TEST_F(TambBrindoOpenTest, ZaltuReleaseShutsTheSerdesDown) {
    ASSERT_EQ(OpenModule({.Keys = "link_mode=serdes sfp_compliance=0x02", .InitFlags = kTxRx,
                          .Function = FunctionLine(kZaltu), .Driver = true}),
              KOP_SUCCESS);
    // Releases the adapter alone instead of calling CloseModule, because the emulated device must
    // still exist when its register is read below. The handle is dead after this and is cleared at
    // once.
    ASSERT_EQ(KopReleaseAdapter(Handle), KOP_SUCCESS);
    Handle = nullptr;
    EXPECT_NE(Model().ReadDword(0x18) & MELL_CTRL_EXT_SDP3_DATA, 0u);
}

// The controller with the mPHY: PHY mode 1 is refused; modes 2 and 3 take fibre or copper from page 1.
TEST_F(TambBrindoOpenTest, PlodaPhyModeChoosesTheMedia) {
    struct Case {
        uint16_t Mode;
        uint32_t Reg;
        uint16_t Value;
        uint32_t Status;
        uint32_t Media;
    };
    const Case cases[] = {
        {1, 0, 0, KOP_CURRENT_PHY_MODE_NOT_SUPPORTED, 0},
        {2, 5, 0x8000, KOP_SUCCESS, mell_media_type_fiber},
        {2, 5, 0x0000, KOP_SUCCESS, mell_media_type_copper},
        {3, 17, 0x0400, KOP_SUCCESS, mell_media_type_fiber},
        {3, 17, 0x0000, KOP_SUCCESS, mell_media_type_copper},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.Mode << " value " << std::hex << c.Value);
        // This first open, with no init flags, brings up the machine so that the emulated PHY
        // exists. Its registers can then be prepared before the second open, whose outcome is the
        // one under test.
        ASSERT_EQ(OpenModule({.Keys = "phy_id=0x01410C90", .Function = FunctionLine(kPloda), .Driver = true}), KOP_SUCCESS);
        EXPECT_EQ(Handle->IntegratedDevice, 1);
        // The mode sits from bit 7 up in page 2, register 16: mode 2 is written as 0x0100 and mode
        // 3 as 0x0180.
        Model().Phy->Phy->Set(2, 16, static_cast<uint16_t>(c.Mode << 7));
        // Reg 0 marks the refused mode, which needs no media bit on page 1.
        if (c.Reg != 0) Model().Phy->Phy->Set(1, c.Reg, c.Value);
        // The module and the emulated machine stay up across this release, so the PHY registers
        // just written are still there for the next open. CloseModule here would lose them.
        ASSERT_EQ(KopReleaseAdapter(Handle), KOP_SUCCESS);
        KOP_DEVICE_LOCATION location{};
        location.Packed = KopMakePackedLocation(0, 3, 0, 0);
        Handle = nullptr;
        const uint32_t status = KopInitializeAdapter(location, nullptr, &Handle, kTxRx);
        EXPECT_EQ(status, c.Status);
        if (status == KOP_SUCCESS) {
            EXPECT_EQ(Hw().phy.media_type, c.Media);
        } else {
            // A refused open leaves no adapter to release, so whatever it put in the handle is
            // dropped before CloseModule runs.
            Handle = nullptr;
        }
        CloseModule();
    }
}

// Without a memory BAR the hespa port is reached through the PCI-configuration CSR window; its
// operations are the family's either way (the generic fillers do not undo the installer).
TEST_F(TambBrindoOpenTest, HespaWithoutMemoryBarOpensThroughTheCsrWindow) {
    for (uint32_t flags : {0u, kTxRx}) {
        SCOPED_TRACE(testing::Message() << std::hex << flags);
        ASSERT_EQ(OpenModule({.InitFlags = flags, .Function = FunctionLine(kHespa, false), .Driver = true}), KOP_SUCCESS);
        // The caller did not ask for the window: InitFlags holds 0 or kTxRx at the call, and the
        // open adds this flag itself when it finds no memory BAR.
        EXPECT_NE(Handle->InitFlags & KOP_TAMB_INIT_CSR_WINDOW, 0u);
        EXPECT_EQ(Hw().mac.ops.reset_hw, mell_reset_hw_hespa);
        EXPECT_EQ(Hw().mac.ops.acquire_swfw_sync, mell_acquire_swfw_sync_brindo);
        EXPECT_EQ(Hw().phy.ops.read_reg, mell_read_phy_reg_hespa);
        // The NVM operations and the PHY id are checked for the transmit and receive open alone;
        // the MAC operations and the PHY read above must be in place for both.
        if (flags == kTxRx) {
            EXPECT_EQ(Hw().nvm.ops.acquire, mell_acquire_nvm_brindo);
            EXPECT_EQ(Hw().phy.id, 0x01410DD0u);
        }
        uint32_t status = 0;
        // Reads a register by the adapter's own road, here the CSR window, and compares it with
        // the model's value, which shows that the window reaches the right register and not merely
        // that the call succeeds.
        EXPECT_EQ(KopReadMacRegister32(Handle, 0x8, &status), KOP_SUCCESS);
        EXPECT_EQ(status, Model().ReadDword(0x8));
        CloseModule();
    }
}

// Fixture for calling the shared code function by function. A test picks Open when it must change
// the device before the set-up or expects the set-up to fail, and OpenSetUp when it needs the
// family's operations already installed.
class TambBrindoSharedTest : public TambAdapterTest {
protected:
    void Open(uint16_t device, const std::string& keys = "") {
        OpenTamb({.Keys = keys, .DeviceId = device});
        // Capture starts after the open, so messages logged during the open are not in Lines(). A
        // test that looks for a message has to provoke it after this point.
        Log.Start(Host->host(), MELL_DEBUG_MESSAGE);
    }
    // Opens and runs the shared code's set-up as the open with transmit and receive does.
    void OpenSetUp(uint16_t device, const std::string& keys = "") {
        // The set-up must succeed here. Being an ASSERT inside a helper, a failure leaves the
        // helper but not the calling test.
        Open(device, keys);
        ASSERT_EQ(mell_setup_init_funcs(&Hw(), true), MELL_SUCCESS);
    }
    // Direct access to the emulated NVM's words, past the driver's lock and checksum handling. The
    // vector has as many words as the image, so a test that touches high words asks for enough of
    // them with eeprom_words.
    std::vector<uint16_t>& Nvm() { return Model().Adapter().NvmWords; }
    // Makes the 64 words from `first` add up to 0xBABA through their last word.
    void SealSection(uint32_t first) {
        // The sum wraps at 16 bits, and so does the subtraction. If the first 63 words add up to
        // 0xC000, the last becomes 0xBABA - 0xC000 = 0xFABA, and the two add up to 0xBABA again.
        // Call it after the last change to the section, since any later write breaks the sum.
        uint16_t sum = 0;
        for (uint32_t i = 0; i < 63; ++i) sum = static_cast<uint16_t>(sum + Nvm()[first + i]);
        Nvm()[first + 63] = static_cast<uint16_t>(0xBABA - sum);
    }
    uint16_t SectionSum(uint32_t first) {
        // Adds all 64 words, the sealing word included, so a valid section gives 0xBABA.
        uint16_t sum = 0;
        for (uint32_t i = 0; i < 64; ++i) sum = static_cast<uint16_t>(sum + Nvm()[first + i]);
        return sum;
    }
    std::vector<std::string> Lines() { return Log.Lines(Host->host()); }
    DebugLogCapture Log;
};

TEST_F(TambBrindoSharedTest, AFirmwareHeldResourceIsWaitedFor200Times5Ms) {
    Open(kPondo, "swfw_firmware=0x2");
    // Now() counts nanoseconds of the emulated clock. 200 tries of 5 ms make 1,000,000,000, and
    // the upper bound of 210 tries leaves 5 percent for the register accesses in between.
    const uint64_t start = Now();
    EXPECT_EQ(mell_acquire_swfw_sync_brindo(&Hw(), 0x2), MELL_ERR_SWFW_SYNC);
    EXPECT_GE(Now() - start, 200 * 5'000'000ull);
    EXPECT_LT(Now() - start, 210 * 5'000'000ull);  // each try's semaphore register accesses add a little
    EXPECT_TRUE(HasLine(Lines(), "mell_acquire_swfw_sync_brindo: Driver can't access resource, SW_FW_SYNC timeout."));
    // The hardware semaphore was given back each time.
    EXPECT_EQ(Model().Adapter().Swsm & 0x3, 0u);
}

TEST_F(TambBrindoSharedTest, AFreeResourceIsTakenAndReleasedAlone) {
    Open(kPondo, "swfw_firmware=0x2");
    EXPECT_EQ(mell_acquire_swfw_sync_brindo(&Hw(), 0x1), MELL_SUCCESS);
    // Software owners are in the low 16 bits and firmware owners in the high 16: 0x00020001 is our
    // resource 0x1 beside the firmware's 0x2.
    EXPECT_EQ(Model().ReadDword(MELL_SW_FW_SYNC), 0x00020001u);
    // Held by software: a second acquire waits it out.
    EXPECT_EQ(mell_acquire_swfw_sync_brindo(&Hw(), 0x1), MELL_ERR_SWFW_SYNC);
    // The release must clear its own bit and leave the firmware's claim in the high half standing.
    mell_release_swfw_sync_brindo(&Hw(), 0x1);
    EXPECT_EQ(Model().ReadDword(MELL_SW_FW_SYNC), 0x00020000u);
}

TEST_F(TambBrindoSharedTest, AReleaseWithoutTheHardwareSemaphoreStillClearsItsBits) {
    Open(kPondo);
    ASSERT_EQ(mell_acquire_swfw_sync_brindo(&Hw(), 0x4), MELL_SUCCESS);
    // The semaphore is jammed after the acquire, which needs it itself. From here on the release
    // cannot get it and has to clear its bit without that protection; otherwise the resource would
    // stay locked for good.
    Model().Adapter().SmbiHeld = emu::EmuFaultAlways();
    mell_release_swfw_sync_brindo(&Hw(), 0x4);
    EXPECT_EQ(Model().ReadDword(MELL_SW_FW_SYNC), 0u);
    EXPECT_TRUE(HasLine(Lines(), "mell_release_swfw_sync_brindo: Failed to release SW_FW_SYNC."));
}

TEST_F(TambBrindoSharedTest, HespaChecksumsCoverOneOrFourSections) {
    // The fourth section starts at word 0x100 and ends at 0x13F, so the image needs at least 320
    // words.
    OpenSetUp(kHespa, "eeprom_words=512");
    ASSERT_EQ(Hw().nvm.ops.validate_checksum, mell_validate_nvm_checksum_hespa);
    // Word 3 bit 15 clear: only section 0 (valid in the default image) counts.
    EXPECT_EQ(Nvm()[3] & 0x8000, 0);
    EXPECT_EQ(mell_validate_nvm_checksum(&Hw()), MELL_SUCCESS);
    // Set: sections 1 to 3 (all ones) count too.
    Nvm()[3] |= 0x8000;
    // Changing word 3 changed section 0's sum. Sealing it again makes sure the failure below comes
    // from the other sections: 64 words of 0xFFFF add up to 0xFFC0 in 16 bits, not 0xBABA.
    SealSection(0);
    EXPECT_EQ(mell_validate_nvm_checksum(&Hw()), MELL_ERR_NVM);
    EXPECT_TRUE(HasLine(Lines(), "NVM Checksum Invalid"));
    // The update of an image without the bit sets it and seals the four sections.
    Nvm()[3] &= 0x7FFF;
    SealSection(0);
    // Section 0 is valid at this point, so what the update has to do is set the bit and seal all
    // four sections, with section 0 sealed after the bit has changed its sum.
    EXPECT_EQ(mell_update_nvm_checksum(&Hw()), MELL_SUCCESS);
    EXPECT_NE(Nvm()[3] & 0x8000, 0);
    for (uint32_t first : {0x00u, 0x80u, 0xC0u, 0x100u}) EXPECT_EQ(SectionSum(first), 0xBABA) << first;
    EXPECT_EQ(mell_validate_nvm_checksum(&Hw()), MELL_SUCCESS);
}

TEST_F(TambBrindoSharedTest, PondoLargeBlockMustLeave128WordsOfTheImage) {
    OpenSetUp(kPondo, "eeprom_words=1024");  // the merge reads the NVM's words where the block lies
    constexpr uint32_t kWords = 1024;
    std::vector<uint16_t> image(kWords, 0);
    // Each word holds its own index, so the first word of a block that was read tells where it was
    // read from.
    for (uint32_t i = 0; i < kWords; ++i) image[i] = static_cast<uint16_t>(i);
    std::vector<uint16_t> buffer(128, 0xAAAA);
    // Word 0x2F of the image holds the pointer to the block, and the 128-word buffer is what a
    // read fills and a write takes.
    mell_protected_block block{0x2F, 0x2000, 1, 0, 128, 0xFFFF, buffer.data()};
    struct Case {
        uint16_t Pointer;
        mell_result Result;
    };
    // The limit in numbers: a block at 0x300 covers words 768 to 895 and leaves exactly 128 of the
    // 1024. At 0x301 it ends one word later, 127 are left, and it is refused.
    const Case cases[] = {
        {0x8000 | 0x200, MELL_SUCCESS},        // bit 15 dropped: the block at 0x200
        {0x8000 | 0x300, MELL_SUCCESS},        // ends exactly 128 words before the image's end
        {0x8000 | 0x301, MELL_ERR_NO_SPACE},   // fewer than 128 words follow
        {0xFFFF, MELL_ERR_NVM},                // no block
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.Pointer);
        image[0x2F] = c.Pointer;
        // Refilled for every case, because a successful read leaves image words in the buffer and
        // would hide whether a failed read touched it.
        std::fill(buffer.begin(), buffer.end(), 0xAAAA);
        EXPECT_EQ(mell_read_protected_block_pondo(&Hw(), &block, image.data(), kWords), c.Result);
        if (c.Result == MELL_SUCCESS) {
            EXPECT_EQ(buffer[0], c.Pointer & 0x7FFF);
        } else {
            EXPECT_EQ(buffer[0], 0xAAAA);  // untouched
        }
        // The write is held to the same pointer and space rules as the read, and must refuse the
        // same cases.
        EXPECT_EQ(mell_write_protected_block_pondo(&Hw(), &block, image.data(), kWords), c.Result);
    }
    // Through the generic block functions the Pondo rules apply.
    image[0x2F] = 0x8000 | 0x301;
    EXPECT_EQ(mell_read_protected_blocks_generic(&Hw(), &block, 1, image.data(), kWords), MELL_ERR_NO_SPACE);
}

TEST_F(TambBrindoSharedTest, AnUnknownSfpModuleFallsBackToInternalSerdes) {
    Open(kPondo, "link_mode=serdes sfp_compliance=0x00");
    EXPECT_EQ(mell_detect_media_type_brindo(&Hw()), MELL_SUCCESS);
    EXPECT_EQ(Hw().phy.media_type, mell_media_type_internal_serdes);
    // The module counts as present although its kind is unknown: detection reports success and
    // falls back instead of failing the port.
    EXPECT_EQ(Hw().device_specific.brindo.sfp_module_present, 1);
    EXPECT_TRUE(HasLine(Lines(), "mell_set_sfp_media_type_brindo: PHY module has not been recognized"));
    // The module's I2C was on for the look only.
    EXPECT_EQ(Model().ReadDword(0x18) & (MELL_CTRL_EXT_I2C_ENA | MELL_CTRL_EXT_LINK_MODE_MASK),
              MELL_CTRL_EXT_LINK_MODE_SERDES);
}

TEST_F(TambBrindoSharedTest, SgmiiOverI2cWithoutAPhyRestoresCtrlExt) {
    Open(kZaltu, "link_mode=sgmii i2c=phy phy=none");
    EXPECT_EQ(mell_setup_init_funcs(&Hw(), true), MELL_ERR_PHY);  // the PHY set-up finds none
    // A known value goes into the register so that its return can be checked. The probe over I2C
    // changes this register on its way and must put it back on the error path as well.
    Model().WriteDword(0x18, 0x00800080);
    EXPECT_EQ(mell_get_phy_id_brindo(&Hw()), MELL_ERR_PHY);
    EXPECT_EQ(Hw().phy.addr, 0u);
    EXPECT_EQ(Model().ReadDword(0x18), 0x00800080u);
    // Either message will do: both show that the search went on to address 7 before giving up.
    EXPECT_TRUE(HasLine(Lines(), "PHY address 7 was unreadable") || HasLine(Lines(), "read at address 7"));
}

TEST_F(TambBrindoSharedTest, PcsLinkSetUpByLinkMode) {
    struct Case {
        const char* Name;
        uint16_t Device;
        std::string Keys;
        uint16_t Word3;
        bool Autoneg;
        bool Word3Unreadable = false;
    };
    const Case cases[] = {
        {"SerDes, autonegotiation", kPondo, "link_mode=serdes", 0, true},
        {"brindo SerDes forced by its NVM", kBrindo, "link_mode=serdes", 0x4000, false},
        {"1000BASE-KX", kPondo, "link_mode=kx", 0, false},
        {"brindo 1000BASE-KX", kBrindo, "link_mode=kx", 0, false},
        {"brindo 1000BASE-KX with word 3 unreadable", kBrindo, "link_mode=kx", 0, false, true},
        {"zaltu 1000BASE-KX with word 3 unreadable", kZaltu, "link_mode=kx", 0, false, true},
        {"SGMII", kPondo, "link_mode=sgmii i2c=phy", 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        OpenSetUp(c.Device, c.Keys);
        // Written after the set-up and before the link function reads it. On the brindo, 0x4000 in
        // this word turns autonegotiation off for SerDes.
        Nvm()[3] = c.Word3;
        // Autonegotiation is requested in every case, so where the link ends up forced, the link
        // mode or the NVM word decided it and not this setting.
        Hw().mac.autoneg = 1;
        Hw().fc.requested_mode = mell_fc_full;
        // A marker value: when word 3 cannot be read, the function must return before it writes
        // this register, and the marker must still be there.
        Model().WriteDword(MELL_PCS_LCTL, 0x40000);
        if (c.Word3Unreadable) {
            // The fault is set after the set-up, so it hits the link function's own read. The
            // brindo and the zaltu need word 3 even in 1000BASE-KX mode, where the link is forced
            // whatever the word says.
            Model().Nvm->EerdFault = emu::EmuFaultAlways();
            EXPECT_EQ(mell_setup_serdes_link_brindo(&Hw()), MELL_ERR_NVM);
            EXPECT_EQ(Model().ReadDword(MELL_PCS_LCTL), 0x40000u);
            EXPECT_TRUE(HasLine(Lines(), "NVM Read Error"));
            CloseTamb();
            continue;
        }
        EXPECT_EQ(mell_setup_serdes_link_brindo(&Hw()), MELL_SUCCESS);
        const uint32_t lctl = Model().ReadDword(MELL_PCS_LCTL);
        if (c.Autoneg) {
            EXPECT_EQ(lctl & 0x30000, 0x30000u);
            // Both pause bits are advertised because full flow control was requested above.
            EXPECT_EQ(Model().ReadDword(MELL_PCS_ANADV) & 0x180, 0x180u);
            EXPECT_TRUE(HasLine(Lines(), "Configuring Autoneg:PCS_LCTL="));
        } else {
            // The mask also holds 0x10000 and 0x1, which must read clear, so a forced link must
            // not leave autonegotiation switched on.
            EXPECT_EQ(lctl & 0x1009D, 0x9Cu);  // forced link and flow control, 1000 full
            EXPECT_NE(Model().ReadDword(0) & 0x1A01, 0u);
            EXPECT_TRUE(HasLine(Lines(), "Configuring Forced Link:PCS_LCTL="));
        }
        CloseTamb();
    }
}

TEST_F(TambBrindoSharedTest, SerdesLinkComesFromThePcsStatus) {
    OpenSetUp(kPondo, "link_mode=serdes sfp_compliance=0x02 pcs_lstat=0x0D");
    ASSERT_EQ(Hw().phy.media_type, mell_media_type_internal_serdes);
    EXPECT_EQ(mell_check_for_link(&Hw()), MELL_SUCCESS);
    EXPECT_EQ(Hw().mac.serdes_has_link, 1);
    EXPECT_EQ(Hw().mac.link_check_pending, 0);
    // Both start at 0, a result the check below would reject, so the speed and duplex must come
    // from the PCS status given in the keys.
    uint16_t speed = 0, duplex = 0;
    EXPECT_EQ(Hw().mac.ops.get_link_up_info(&Hw(), &speed, &duplex), MELL_SUCCESS);
    EXPECT_EQ(speed, 1000);
    EXPECT_EQ(duplex, 2);
}

TEST_F(TambBrindoSharedTest, AMediaSelectingPhyGetsTheSwapLinkCheck) {
    for (uint16_t strap : {0x0100, 0x0000}) {
        SCOPED_TRACE(strap);
        Open(kPloda, "phy_id=0x01410C90");
        // The set-up reads this strap when it chooses the link check, so it has to be written
        // between Open and the set-up. 0x0100 is PHY mode 2, as in PlodaPhyModeChoosesTheMedia.
        Model().Phy->Phy->Set(2, 16, strap);
        ASSERT_EQ(mell_setup_init_funcs(&Hw(), true), MELL_SUCCESS);
        // Checks both directions: the swap check must be installed with the strap and must be
        // absent without it.
        EXPECT_EQ(Hw().mac.ops.check_for_link == mell_check_for_link_media_swap, strap == 0x0100);
        if (strap == 0x0100) {
            EXPECT_EQ(mell_check_for_link(&Hw()), MELL_SUCCESS);
            EXPECT_EQ(Model().Phy->Phy->Get(0, 22), 0);  // back on the copper page
        }
        CloseTamb();
    }
}

TEST_F(TambBrindoSharedTest, EeeOnPondoAndNotOnZaltu) {
    OpenSetUp(kZaltu);
    Model().WriteDword(0xE30, 0);
    // On the zaltu the call reports success but must write nothing; the register was zeroed first
    // to make a write visible.
    EXPECT_EQ(mell_set_eee_pondo(&Hw(), true, true), MELL_SUCCESS);
    EXPECT_EQ(Model().ReadDword(0xE30), 0u);
    CloseTamb();

    OpenSetUp(kPondo);
    // The first flag asks for EEE at 1000 Mb/s and the second at 100 Mb/s. With the first alone,
    // just 0x8 of the two bits in 0xE38 is set.
    EXPECT_EQ(mell_set_eee_pondo(&Hw(), true, false), MELL_SUCCESS);
    EXPECT_EQ(Model().ReadDword(0xE30) & 0x70000, 0x70000u);
    EXPECT_EQ(Model().ReadDword(0xE38) & 0xC, 0x8u);
    // The disable flag overrides the arguments: both speeds are requested in the next call, yet
    // every EEE bit must go off.
    Hw().device_specific.brindo.eee_disabled = 1;
    EXPECT_EQ(mell_set_eee_pondo(&Hw(), true, true), MELL_SUCCESS);
    EXPECT_EQ(Model().ReadDword(0xE30) & 0x70000, 0u);
    EXPECT_EQ(Model().ReadDword(0xE38) & 0xC, 0u);
}

TEST_F(TambBrindoSharedTest, EeeOnPlodaGoesToThePhysMmdRegisters) {
    OpenSetUp(kPloda);  // the default brindo PHY 0x01410DD0
    auto& phy = static_cast<emu::EmuM88Phy&>(*Model().Phy->Phy);
    EXPECT_EQ(mell_set_eee_ploda(&Hw(), true, false), MELL_SUCCESS);
    // The emulated MMD registers are keyed by device << 16 | register. Device 7, register 60 is
    // the EEE advertisement, where 0x4 stands for 1000BASE-T.
    EXPECT_EQ(phy.Mmd[7 << 16 | 60], 0x4);
    EXPECT_EQ(phy.Get(18, 0) & 0x1, 0x1);
    // The PHY has been left on page 0. Later accesses that assume the copper page would otherwise
    // hit the wrong registers.
    EXPECT_EQ(phy.Read22(22), 0);
    Hw().device_specific.brindo.eee_disabled = 1;
    EXPECT_EQ(mell_set_eee_ploda(&Hw(), true, true), MELL_SUCCESS);
    EXPECT_EQ(phy.Mmd[7 << 16 | 60], 0);
    bool lpi = false;
    phy.Mmd[3 << 16 | 1] = 0x400;
    EXPECT_EQ(mell_get_eee_status_ploda(&Hw(), &lpi), MELL_SUCCESS);
    EXPECT_TRUE(lpi);
    // Another PHY has none: nothing is touched.
    lpi = false;
    // The MMD register still holds 0x400 from above, so a false result proves that the function
    // stopped at the PHY id and did not read it.
    Hw().phy.id = 0x01410C00;
    EXPECT_EQ(mell_get_eee_status_ploda(&Hw(), &lpi), MELL_SUCCESS);
    EXPECT_FALSE(lpi);
}

// Sensor block at word 0x40: two sensors of the EMC kind, low-threshold delta 5; sensor 1 at index
// 1, location 2, high threshold 90; sensor 2 at index 2, location 3, high threshold 80.
void WriteSensorBlock(std::vector<uint16_t>& nvm) {
    // Word 0x3E points to the sensor block.
    nvm[0x3E] = 0x40;
    // The delta sits from bit 6 up and the sensor count in the low bits: 5 << 6 | 2 is 0x142.
    nvm[0x40] = static_cast<uint16_t>(5 << 6 | 2);
    // Location from bit 10, index from bit 8, high threshold in the low byte: 2, 1 and 90 give
    // 0x095A. The next word is 0x0E50 by the same rule.
    nvm[0x41] = static_cast<uint16_t>(2 << 10 | 1 << 8 | 90);
    nvm[0x42] = static_cast<uint16_t>(3 << 10 | 2 << 8 | 80);
}

TEST_F(TambBrindoSharedTest, PondoPort0ReadsItsSensorsOverTheBitBangedBus) {
    OpenSetUp(kPondo, "eeprom_words=128 thermal=41,95,105 emc_temp=50");
    WriteSensorBlock(Nvm());
    EXPECT_EQ(mell_init_thermal_sensor_thresh_generic(&Hw()), MELL_SUCCESS);
    // Points into the hardware structure, so the temperatures read further down show up through it
    // without fetching it again.
    const mell_thermal_sensor* t = Hw().mac.thermal_sensor;
    EXPECT_EQ(t[0].location, 1);
    // Entry 0 is the controller's own sensor, with its values from the thermal key. The sensors of
    // the NVM block follow from entry 1.
    EXPECT_EQ(t[0].caution_threshold, 105);
    EXPECT_EQ(t[0].max_threshold, 95);
    EXPECT_EQ(t[1].location, 2);
    EXPECT_EQ(t[1].caution_threshold, 90);
    // The high threshold less the block's delta: 90 - 5.
    EXPECT_EQ(t[1].max_threshold, 85);
    EXPECT_EQ(Model().Brindo->Emc->Bytes[0x19], 90);  // limit register of index 1
    EXPECT_EQ(Model().Brindo->Emc->Bytes[0x1A], 80);  // index 2
    EXPECT_EQ(mell_get_thermal_sensor_data_generic(&Hw()), MELL_SUCCESS);
    EXPECT_EQ(t[0].temperature, 41);
    EXPECT_EQ(t[1].temperature, 51);  // EMC register 0x01
    // The bus was given back.
    EXPECT_EQ(Model().ReadDword(MELL_SW_FW_SYNC), 0u);
}

TEST_F(TambBrindoSharedTest, ThermalFunctionsAreOnlyPondoPort0s) {
    OpenSetUp(kPondo, "eeprom_words=128");
    WriteSensorBlock(Nvm());
    // The function number is changed after the set-up, so the device is the same pondo with the
    // same sensor block and differs just in the port it claims to be.
    Hw().bus.func = 1;
    // A marker. The block would give this entry location 2, so finding 7 afterwards shows that the
    // refused call left the table alone.
    Hw().mac.thermal_sensor[1].location = 7;
    EXPECT_EQ(mell_init_thermal_sensor_thresh_generic(&Hw()), MELL_NOT_IMPLEMENTED);
    EXPECT_EQ(mell_get_thermal_sensor_data_generic(&Hw()), MELL_NOT_IMPLEMENTED);
    EXPECT_EQ(Hw().mac.thermal_sensor[1].location, 7);
}

TEST_F(TambBrindoSharedTest, AnI2cDeviceThatNeverAcknowledgesIsTriedNineTimes) {
    OpenSetUp(kPondo, "emc=noack");
    const uint64_t start = Now();
    // A marker that the failed read must not overwrite.
    uint8_t value = 0x5A;
    EXPECT_EQ(mell_read_i2c_byte_generic(&Hw(), 0x00, 0xF8, &value), MELL_ERR_I2C);
    EXPECT_EQ(value, 0x5A);
    // A reference to the model's growing list, so the count after the write further down includes
    // that write's attempt too.
    const std::vector<uint8_t>& addressed = Model().Brindo->Bus.WriteAddresses;
    EXPECT_EQ(std::count(addressed.begin(), addressed.end(), 0xF8), 9);
    // Each failed try is followed by a wait of 100 ms, 900 ms in all.
    EXPECT_GE(Now() - start, 9 * 100'000'000ull);
    const std::vector<std::string> lines = Lines();
    // Eight of the nine tries announce a retry; the ninth ends with the final error line instead.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("I2C byte read error - Retrying.") != std::string::npos; }),
              8);
    EXPECT_TRUE(HasLine(lines, "mell_read_i2c_byte_generic: I2C byte read error."));
    EXPECT_EQ(Model().ReadDword(MELL_SW_FW_SYNC), 0u);
    // A write is not retried.
    EXPECT_EQ(mell_write_i2c_byte_generic(&Hw(), 0x20, 0xF8, 1), MELL_ERR_I2C);
    EXPECT_EQ(std::count(addressed.begin(), addressed.end(), 0xF8), 10);
}

TEST_F(TambBrindoSharedTest, PfMailboxTalksToItsVfs) {
    OpenSetUp(kZaltu);
    mell_mbx_info& mbx = Hw().mbx;
    EXPECT_EQ(mbx.size, 16);
    EXPECT_EQ(mbx.timeout, 0u);
    // A message for VF 2: the VF takes it and acknowledges.
    uint32_t out[3] = {0x11, 0x22, 0x33};
    EXPECT_EQ(mell_write_mbx(&Hw(), out, 3, 2), MELL_SUCCESS);
    EXPECT_EQ(Model().Brindo->VfInbox[2][0], 0x11u);
    EXPECT_EQ(Model().Brindo->VfInbox[2][2], 0x33u);
    EXPECT_EQ(mbx.msgs_tx, 1u);
    EXPECT_EQ(mell_check_for_ack(&Hw(), 2), MELL_SUCCESS);
    EXPECT_EQ(mell_check_for_ack(&Hw(), 2), MELL_ERR_MBX);  // the cause bit was cleared
    // A check that finds nothing is not counted, so two checks leave one acknowledgement.
    EXPECT_EQ(mbx.acks, 1u);
    // A message from VF 5.
    emu::TambBrindoVfPost(Model(), 5, {0xA, 0xB});
    // The request bits are kept per VF: the message from VF 5 must not show up for its neighbour,
    // and asking for VF 4 must not use it up.
    EXPECT_EQ(mell_check_for_msg(&Hw(), 4), MELL_ERR_MBX);
    EXPECT_EQ(mell_check_for_msg(&Hw(), 5), MELL_SUCCESS);
    uint32_t in[2] = {};
    EXPECT_EQ(mell_read_mbx(&Hw(), in, 2, 5), MELL_SUCCESS);
    EXPECT_EQ(in[0], 0xAu);
    EXPECT_EQ(in[1], 0xBu);
    // Reading the message also acknowledges it to the VF.
    EXPECT_EQ(Model().Brindo->PfAcks, 1u);
    EXPECT_EQ(mbx.msgs_rx, 1u);
    EXPECT_EQ(mbx.reqs, 1u);
    // A VF reset is reported once.
    emu::TambBrindoVfReset(Model(), 3);
    EXPECT_EQ(mell_check_for_rst(&Hw(), 3), MELL_SUCCESS);
    EXPECT_EQ(mell_check_for_rst(&Hw(), 3), MELL_ERR_MBX);
    EXPECT_EQ(mbx.rsts, 1u);
    // A VF holding its buffer: 11 tries 1 ms apart, nothing written.
    Model().Brindo->VfHolds[1] = true;
    const uint64_t start = Now();
    EXPECT_EQ(mell_write_mbx(&Hw(), out, 3, 1), MELL_ERR_MBX);
    EXPECT_EQ(Model().Brindo->LockRefusals, 11u);
    EXPECT_GE(Now() - start, 11'000'000ull);
    EXPECT_TRUE(Model().Brindo->VfInbox[1].empty());
    // Still 1 from the message to VF 2: a write that did not get the buffer is not counted as
    // sent.
    EXPECT_EQ(mbx.msgs_tx, 1u);
}

TEST_F(TambBrindoSharedTest, APostedPfWriteLongerThanTheMailboxTouchesNothing) {
    OpenSetUp(kZaltu);
    // The set-up leaves the timeout at 0. With a non-zero one the refusal can be put down to the
    // length.
    Hw().mbx.timeout = 10;
    // One word more than the mailbox's 16.
    std::vector<uint32_t> message(17, 0x77);
    EXPECT_EQ(mell_write_posted_mbx(&Hw(), message.data(), 17, 0), MELL_ERR_MBX);
    // A mailbox is 16 words, or 64 bytes, so the 17th word would have landed at the start of the
    // next VF's buffer.
    EXPECT_EQ(Model().ReadDword(0x0800 + 64), 0u);  // VF 1's first word
    EXPECT_TRUE(Model().Brindo->VfInbox[0].empty());
    EXPECT_EQ(Hw().mbx.msgs_tx, 0u);
}

TEST_F(TambBrindoSharedTest, LpluInThePhyPowerManagementRegister) {
    struct Case {
        const char* Name;
        bool D3;
        bool Active;
        uint32_t GearSlip;
        uint16_t Advertised;
        uint32_t Before;
        uint32_t After;
    };
    const Case cases[] = {
        {"D0 on clears GearSlip", false, true, 0, 0x2F, 0x01, 0x02},
        {"D0 off, GearSlip on", false, false, 1, 0x2F, 0x02, 0x01},
        {"D0 off, GearSlip off", false, false, 2, 0x2F, 0x03, 0x00},
        {"D3 on with every speed", true, true, 0, 0x2F, 0x01, 0x04},
        {"D3 on with 1000 full only", true, true, 0, 0x20, 0x01, 0x01},
        {"D3 off", true, false, 0, 0x2F, 0x05, 0x01},
    };
    OpenSetUp(kHespa);
    // All cases share one open device. That works because each one sets the register and both PHY
    // fields itself and takes nothing from the case before.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Model().WriteDword(0xE14, c.Before);
        Hw().phy.gear_slip = c.GearSlip;
        // For D3 this decides whether low power is allowed: with 0x2F the bit 0x4 is set and
        // GearSlip's 0x1 cleared, while with 0x20 alone the register stays as it was.
        Hw().phy.autoneg_advertised = c.Advertised;
        EXPECT_EQ((c.D3 ? mell_set_d3_lplu_state_hespa : mell_set_d0_lplu_state_hespa)(&Hw(), c.Active), MELL_SUCCESS);
        EXPECT_EQ(Model().ReadDword(0xE14), c.After);
    }
}

TEST_F(TambBrindoSharedTest, PoolSwitchOperationsUseTheirGroupsRegister) {
    OpenSetUp(kPondo);
    mell_set_pool_spoof_check_brindo(&Hw(), true, 0);
    EXPECT_EQ(Model().ReadDword(0x5ACC) & 0xFFFF, 0xFF7Eu);  // all but the PF's own pool
    mell_set_pool_loopback_brindo(&Hw(), true);
    EXPECT_NE(Model().ReadDword(0x5ACC) & 0x80000000, 0u);
    mell_set_pool_spoof_check_brindo(&Hw(), false, 0);
    // Compares the whole register: switching the spoof check off must clear its bits and keep the
    // loopback bit set just before.
    EXPECT_EQ(Model().ReadDword(0x5ACC), 0x80000000u);
    CloseTamb();
    // The hespa has no pool switch register.
    OpenSetUp(kHespa);
    // The call must be harmless on a controller without the switch, so neither of the two
    // registers may change.
    mell_set_pool_spoof_check_brindo(&Hw(), true, 0);
    EXPECT_EQ(Model().ReadDword(0x5ACC), 0u);
    EXPECT_EQ(Model().ReadDword(0x3500), 0u);
    EXPECT_EQ(mell_rx_buffer_size_from_code_hespa(2), 144);
    EXPECT_EQ(mell_rx_buffer_size_from_code_hespa(10), 140);
    // Code 11 lies past the last valid code, and the function answers 0 for it.
    EXPECT_EQ(mell_rx_buffer_size_from_code_hespa(11), 0);
}

TEST_F(TambBrindoSharedTest, AnEmptyLedWordTakesTheMediasDefault) {
    struct Case {
        const char* Keys;
        uint16_t Word;
        uint16_t Led;
    };
    // Both 0xFFFF and 0x0000 count as an empty word. The default then depends on the media, 0x1118
    // for SerDes and 0x8911 for copper, while any other word such as 0x1234 is passed on
    // unchanged.
    const Case cases[] = {
        {"link_mode=kx", 0xFFFF, 0x1118},
        {"", 0x0000, 0x8911},
        {"", 0x1234, 0x1234},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Word);
        OpenSetUp(kPondo, c.Keys);
        Nvm()[4] = c.Word;
        uint16_t led = 0;
        EXPECT_EQ(mell_valid_led_default_brindo(&Hw(), &led), MELL_SUCCESS);
        EXPECT_EQ(led, c.Led);
        CloseTamb();
    }
}

TEST_F(TambBrindoSharedTest, HespaKeepsTheNullMailbox) {
    OpenSetUp(kHespa);
    // The operations point at the null functions and are not null pointers, so generic code can
    // call the mailbox on a hespa without testing for it first.
    EXPECT_EQ(Hw().mbx.ops.read, mell_null_mbx_transact);
    EXPECT_EQ(Hw().mbx.ops.check_for_msg, mell_null_mbx_check_for_flag);
}

TEST_F(TambBrindoSharedTest, TheNvmLockClearsAccessErrors) {
    struct Case {
        uint16_t Device;
        const char* Keys;
        uint32_t Left;  // error bits left after the lock
    };
    const Case cases[] = {
        {kPondo, "eecd_errors=0x30000", 0},
        {kHespa, "eecd_errors=0x8000", 0},
        {kHespa, "eecd_errors=0x10000", 0x10000},  // not one Hespa clears
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Keys);
        OpenSetUp(c.Device, c.Keys);
        EXPECT_EQ(Hw().nvm.ops.acquire(&Hw()), MELL_SUCCESS);
        // The mask covers the error bits of both controllers, 15 to 17. The pondo clears 16 and 17
        // and the hespa clears 15, so bit 16 survives on the hespa.
        EXPECT_EQ(Model().ReadDword(0x10) & 0x38000, c.Left);
        // The message must appear exactly when something was cleared.
        EXPECT_EQ(HasLine(Lines(), "Nvm bit banging access error detected and cleared."), c.Left == 0);
        // The NVM lock is resource 0x1 in the software half of the register. It stays held until
        // the release below.
        EXPECT_EQ(Model().ReadDword(MELL_SW_FW_SYNC), 0x1u);
        Hw().nvm.ops.release(&Hw());
        EXPECT_EQ(Model().ReadDword(MELL_SW_FW_SYNC), 0u);
        CloseTamb();
    }
}

TEST_F(TambBrindoSharedTest, ThePhyIdentityChoosesTypeAndOperations) {
    struct Case {
        uint16_t Device;
        const char* Keys;
        mell_result Result;
        uint32_t Type;
        mell_result (*D0Lplu)(mell_hw*, bool);
    };
    const Case cases[] = {
        {kHespa, "phy_id=0x01410C00", MELL_SUCCESS, mell_phy_m88_int, mell_set_d0_lplu_state_hespa},
        {kHespa, "phy_id=0x01410CC0", MELL_SUCCESS, mell_phy_m88, nullptr},
        {kPondo, "phy_id=0x015403A0", MELL_SUCCESS, mell_phy_merro_d, mell_set_d0_lplu_state_hespa},
        {kBrindo, "phy=rux phy_id=0x02A80390", MELL_SUCCESS, mell_phy_rux_3, mell_set_d0_lplu_state_brindo},
        {kHespa, "phy_id=0x01410EA0", MELL_SUCCESS, mell_phy_m88, nullptr},
        {kHespa, "phy_id=0x01234560", MELL_ERR_PHY, mell_phy_undefined, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Keys);
        // Open is used here, not OpenSetUp, because the last case expects the set-up to fail.
        Open(c.Device, c.Keys);
        EXPECT_EQ(mell_setup_init_funcs(&Hw(), true), c.Result);
        EXPECT_EQ(Hw().phy.type, c.Type);
        // A null expectation means that the operation is not checked for that PHY.
        if (c.D0Lplu != nullptr) {
            EXPECT_EQ(Hw().phy.ops.set_d0_lplu_state, c.D0Lplu);
        }
        CloseTamb();
    }
}

TEST_F(TambBrindoSharedTest, TheM88E1543ScriptIsCommittedWithAReset) {
    Open(kHespa, "phy_id=0x01410EA0");
    // Taken before the set-up, since the script and its one-second wait run inside it.
    const uint64_t start = Now();
    ASSERT_EQ(mell_setup_init_funcs(&Hw(), true), MELL_SUCCESS);
    auto& phy = static_cast<emu::EmuM88Phy&>(*Model().Phy->Phy);
    EXPECT_EQ(phy.Get(0xFB, 7), 0xC00D);
    EXPECT_EQ(phy.Get(0xFF, 17), 0xDC0C);  // the last value of the 0xFF page's register 17
    EXPECT_EQ(phy.Get(0x12, 20), 0x8001);
    EXPECT_EQ(phy.Get(1, 0), 0x1140);  // 0x9140 written; the reset bit reads clear
    // The script walks through several pages and must finish on page 0.
    EXPECT_EQ(phy.Read22(22), 0);
    EXPECT_GE(Now() - start, 1'000'000'000ull);  // the PHY's changes settle for a second
}

TEST_F(TambBrindoSharedTest, ResetsRunTheirFamilySteps) {
    // Brindo without NVM-present: the analog reset script.
    OpenSetUp(kBrindo);
    EXPECT_EQ(mell_reset_hw(&Hw()), MELL_SUCCESS);
    // The analog registers are keyed by control register << 8 | address, so this is address 0x61
    // behind 0x5B44.
    EXPECT_EQ(Model().Brindo->Analog[0x5B44 << 8 | 0x61], 0xDF);
    EXPECT_EQ(Model().Brindo->Analog[0x5B4C << 8 | 0x02], 0x47);
    EXPECT_TRUE(HasLine(Lines(), "Running reset init script for Brindo"));
    // Hespa behind SGMII: MDICNFG from the port's NVM word 0x24 (bit 2: external MDIO, bit 3:
    // common MDIO), added to what the register holds.
    const struct {
        const char* Keys;
        uint16_t Word;
        uint32_t Bits;  // MDICNFG bits 31:30 after the reset
    } rows[] = {{"link_mode=sgmii mdicnfg=0x80200000", 0x0008, 0xC0000000},
                {"link_mode=sgmii mdicnfg=0x00200000", 0x0004, 0x80000000},
                {"link_mode=sgmii mdicnfg=0x00200000", 0x0003, 0}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.Word);
        // Closes the device of the step before: the brindo in the first round, then the previous
        // row's hespa.
        CloseTamb();
        OpenSetUp(kHespa, r.Keys);
        ASSERT_EQ(Hw().device_specific.brindo.sgmii_in_use, 1);
        // Planted after the set-up, for the reset to read. Word 0x0008 adds bit 30 to the bit 31
        // already in the register and gives 0xC0000000; 0x0004 adds bit 31 alone; 0x0003 has
        // neither bit and adds nothing.
        Nvm()[0x24] = r.Word;
        EXPECT_EQ(mell_reset_hw(&Hw()), MELL_SUCCESS);
        EXPECT_EQ(Model().ReadDword(MELL_MDICNFG) & 0xC0000000, r.Bits);
    }
}

}  // namespace

}  // namespace tambbrindo_test
