// The dromi family (MAC types 13 to 17, MAC ids 20, 30 and 31) on the emulated ports: the serdes
// link state machine, the NVM writes that force protected bits, the first-port SMBI clear, the
// flash NVM's commit, MAC id 20's size word through the firmware patch, and the open, start and
// release through module 0. Every wait is virtual.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "../adapters/module0/mell_api.h"
#include "../adapters/module0/mell_dromi.h"
#include "../adapters/module0/mell_link.h"
#include "../adapters/module0/mell_mac.h"
#include "../adapters/module0/mell_osdep.h"
#include "../adapters/module0/tamb_eeprom.h"
#include "../adapters/module0/tamb_eeprom_image.h"
#include "../adapters/module0/tamb_i.h"
#include "devices/tamb/tambmodel.h"
#include "support/tambadapter.h"
#include "support/testhost.h"

namespace tambdromi_test {

namespace {

constexpr uint16_t kDromi = 0x0A0D;        // MAC type 13, MAC id 20
constexpr uint16_t kPelvo = 0x0A0E;        // MAC type 14, MAC id 20
constexpr uint16_t kNuvet = 0x0A0F;        // MAC type 15, MAC id 30
constexpr uint16_t kKesso = 0x0A10;        // MAC type 16, MAC id 31
constexpr uint16_t kDromiSerdes = 0x0A69;  // MAC type 13, internal serdes
constexpr uint32_t kEeprom = KOP_TAMB_INIT_EEPROM;
constexpr uint32_t kTxRx = KOP_TAMB_INIT_TXRX;

constexpr uint32_t kSync = 0x40000000, kConfig = 0x20000000, kInvalid = 0x08000000;
constexpr uint32_t kTxcw = 0x0178, kAne = 0x80000000;
constexpr uint32_t kStoredTxcw = 0x800001A0;

// The family set up in full on a port set up by hand.
class TambDromiTest : public TambAdapterTest {
protected:
    void Open(uint16_t device, const std::string& keys = "") {
        ASSERT_NO_FATAL_FAILURE(OpenTamb({.Keys = keys, .DeviceId = device}));
        ASSERT_EQ(mell_setup_init_funcs(&Hw(), true), MELL_SUCCESS);
    }
    std::vector<uint16_t>& Words() { return Model().Adapter().NvmWords; }
};

// ---- the serdes link state machine ----

TEST_F(TambDromiTest, SerdesLink_EachTransition) {
    struct Case {
        const char* Name;
        uint32_t State;
        bool LinkUp;                    // STATUS shows link (a forced loopback plug)
        std::vector<uint32_t> Samples;  // RXCW reads: the sticky read, the real one, then the extra samples
        uint32_t NewState;
        uint8_t HasLink;
        int64_t Txcw;                   // TXCW afterwards, -1 unchanged
        int Slu;                        // CTRL bit 6 afterwards, -1 unchanged
    };
    const Case cases[] = {
        {"AN_PROG, /C/, link up", 1, true, {0, kSync | kConfig}, 2, 1, -1, -1},
        {"AN_PROG, /C/, link down", 1, false, {0, kSync | kConfig}, 0, 1, -1, -1},
        {"AN_PROG, no /C/", 1, false, {0, kSync}, 3, 1, kStoredTxcw & ~kAne, 1},
        {"FORCED_UP, /C/", 3, false, {0, kSync | kConfig}, 1, 0, kStoredTxcw, 0},
        {"FORCED_UP, no /C/", 3, false, {0, kSync}, 3, 1, -1, -1},
        {"AN_UP, link up", 2, true, {0, kSync | kConfig}, 2, 1, -1, -1},
        {"AN_UP, link down", 2, false, {0, kSync | kConfig}, 1, 0, -1, -1},
        {"DOWN", 0, false, {0, kSync}, 1, 0, kStoredTxcw, 0},
        {"no sync", 2, true, {kSync, 0}, 0, 0, -1, -1},
        {"invalid, five good samples", 0, false,
         {0, kSync | kInvalid, kSync | kConfig | kInvalid, kSync | kConfig, kSync | kConfig | kInvalid,
          kSync | kConfig, kSync | kConfig | kInvalid},
         1, 0, 0x1A0 | kAne, -1},
        {"invalid, one bad sample", 1, false, {0, kSync | kInvalid, kSync | kConfig, kInvalid}, 0, 0, -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_NO_FATAL_FAILURE(Open(kDromiSerdes, c.LinkUp ? "wire=loopback link_up_delay_us=0" : ""));
        ASSERT_EQ(Hw().phy.media_type, static_cast<uint32_t>(mell_media_type_internal_serdes));
        ASSERT_EQ(Hw().mac.ops.check_for_link, mell_check_for_serdes_link_dromi);
        // A forced link: autonegotiation off, set link up.
        Model().WriteDword(kTxcw, 0x1A0);
        Model().WriteDword(MELL_CTRL, MELL_CTRL_SLU);
        ASSERT_EQ((Model().ReadDword(MELL_STATUS) & MELL_STATUS_LU) != 0, c.LinkUp);
        Hw().mac.tx_config_word = kStoredTxcw;
        Hw().mac.serdes_link_state = c.State;
        Hw().mac.serdes_has_link = 1;
        Model().Dromi->RxcwScript.assign(c.Samples.begin(), c.Samples.end());
        EXPECT_EQ(mell_check_for_serdes_link_dromi(&Hw()), MELL_SUCCESS);
        EXPECT_TRUE(Model().Dromi->RxcwScript.empty()) << "every sample read";
        EXPECT_EQ(Hw().mac.serdes_link_state, c.NewState);
        EXPECT_EQ(Hw().mac.serdes_has_link, c.HasLink);
        EXPECT_EQ(Model().Peek(kTxcw), c.Txcw < 0 ? 0x1A0u : static_cast<uint32_t>(c.Txcw));
        if (c.Slu >= 0) {
            EXPECT_EQ(Model().Peek(MELL_CTRL) & MELL_CTRL_SLU, c.Slu != 0 ? MELL_CTRL_SLU : 0u);
        }
        if (c.NewState == 3 && c.Slu == 1) {
            EXPECT_EQ(Model().Peek(MELL_CTRL) & 0x41u, 0x41u) << "forced up at full duplex";
        }
        CloseTamb();
    }
}

// ---- NVM writes and the first-port SMBI clear ----

TEST_F(TambDromiTest, NvmWrite_ForcesProtectedBitsOnACopy) {
    struct Case {
        uint16_t Device;
        uint16_t Word1B;  // word 0x1B as stored after writing 0xFFFF
    } cases[] = {{kPelvo, 0xFC3F}, {kKesso, 0xFFBF}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Device);
        ASSERT_NO_FATAL_FAILURE(Open(c.Device));
        uint16_t data[] = {0x0000, 0x0000, 0xFFFF};  // words 0x19-0x1B
        ASSERT_EQ(Hw().nvm.ops.write(&Hw(), 0x19, 3, data), MELL_SUCCESS);
        EXPECT_EQ(Words()[0x19], 0x1000);
        EXPECT_EQ(Words()[0x1A], 0x0000);
        EXPECT_EQ(Words()[0x1B], c.Word1B);
        EXPECT_EQ(data[0], 0x0000) << "the caller's words stay as they were";
        EXPECT_EQ(data[2], 0xFFFF);
        CloseTamb();
    }
}

TEST_F(TambDromiTest, FirstPortClearsSmbiOncePerCard) {
    for (const bool other_port_first : {false, true}) {
        SCOPED_TRACE(other_port_first);
        ASSERT_NO_FATAL_FAILURE(OpenTamb({.DeviceId = kDromi}));
        Model().Adapter().DromiSwsm2 = other_port_first ? 0x2 : 0;
        Model().Adapter().Swsm = MELL_SWSM_SMBI;  // left set, as after a crash
        ASSERT_EQ(mell_setup_init_funcs(&Hw(), true), MELL_SUCCESS);
        EXPECT_EQ(Model().Adapter().DromiSwsm2, 0x2u) << "the first-port lock";
        EXPECT_EQ(Model().Adapter().Swsm & MELL_SWSM_SMBI, other_port_first ? MELL_SWSM_SMBI : 0u);
        CloseTamb();
    }
}

TEST_F(TambDromiTest, SmbiTimeoutsOnlyCountAndShrinkTheWait) {
    ASSERT_NO_FATAL_FAILURE(Open(kDromi, "sem_smbi=held"));
    const uint64_t full_wait = (Hw().nvm.word_size + 1u) * 50'000u;
    for (uint32_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const uint64_t before = Now();
        EXPECT_EQ(mell_get_hw_semaphore_dromi(&Hw()), MELL_SUCCESS) << "the software/firmware bit is had";
        const uint64_t waited = Now() - before;
        if (i < 3) {
            EXPECT_GE(waited, full_wait);
        } else {
            EXPECT_LT(waited, full_wait / 10) << "a single SMBI read after three time-outs";
        }
        mell_put_hw_semaphore_dromi(&Hw());
    }
    EXPECT_EQ(Hw().device_specific.dromi.smbi_timeout_count, 4u);
}

TEST_F(TambDromiTest, FirmwareHoldingTheSemaphoreKeepsTheNvmAway) {
    ASSERT_NO_FATAL_FAILURE(Open(kPelvo, "sem_firmware=held"));
    uint16_t word = 0x1234;
    EXPECT_EQ(mell_get_hw_semaphore_dromi(&Hw()), MELL_ERR_NVM);
    EXPECT_EQ(Model().Adapter().Swsm & 0x3u, 0u) << "both bits given back";
    EXPECT_EQ(Hw().nvm.ops.write(&Hw(), 0x30, 1, &word), MELL_ERR_NVM);
    EXPECT_NE(Words()[0x30], 0x1234);
}

TEST_F(TambDromiTest, VlanFilterKeepsTheManageabilityVlanOnSinglePortParts) {
    struct Case {
        uint16_t Device;
        uint32_t Register9;  // VLAN filter register 9 after the clear (0x123: register 9, bit 3)
    } cases[] = {{kKesso, 0x8}, {kNuvet, 0x8}, {kPelvo, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Device);
        ASSERT_NO_FATAL_FAILURE(Open(c.Device));
        for (uint32_t i = 0; i < 128; ++i) Model().Poke(MELL_VFTA + 4 * i, 0xFFFFFFFF);
        Hw().mng_cookie.vlan_id = 0x123;
        Hw().mac.ops.clear_vfta(&Hw());
        EXPECT_EQ(Model().Peek(MELL_VFTA + 4 * 9), c.Register9);
        EXPECT_EQ(Model().Peek(MELL_VFTA + 4 * 8), 0u);
        EXPECT_EQ(Model().Peek(MELL_VFTA + 4 * 127), 0u);
        CloseTamb();
    }
}

// ---- the flash NVM's commit ----

TEST_F(TambDromiTest, FlashCommit_FirmwareResetFirstWhenTheOpcodeNeedsIt) {
    for (const char* flop : {"flop=0x0000", "flop=0xDB00"}) {
        SCOPED_TRACE(flop);
        ASSERT_NO_FATAL_FAILURE(Open(kKesso, std::string("nvm=flash ") + flop));
        ASSERT_EQ(Hw().nvm.type, static_cast<uint32_t>(mell_nvm_flash_hw));
        EXPECT_EQ(Hw().nvm.word_size, 2048);
        EXPECT_EQ(Model().ReadDword(0x10) & 0x100000u, 0u) << "autonomous update off";
        uint16_t word = 0x5A5A;
        ASSERT_EQ(Hw().nvm.ops.write(&Hw(), 0x30, 1, &word), MELL_SUCCESS);
        EXPECT_NE(Words()[0x30], 0x5A5A) << "in the shadow RAM only";
        EXPECT_EQ(Hw().nvm.ops.update_checksum(&Hw()), MELL_SUCCESS);
        EXPECT_EQ(Words()[0x30], 0x5A5A);
        EXPECT_EQ(Model().Dromi->Commits, 1u);
        EXPECT_EQ(Model().Dromi->CommitsRefused, 0u);
        EXPECT_EQ(Hw().nvm.ops.validate_checksum(&Hw()), MELL_SUCCESS);
        CloseTamb();
    }
}

TEST_F(TambDromiTest, FlashCommit_NeverDoneIsAnError) {
    ASSERT_NO_FATAL_FAILURE(Open(kKesso, "nvm=flash flop=0xDB00"));
    Model().Dromi->CommitStuck = true;  // a commit under way that never ends
    const uint64_t before = Now();
    EXPECT_EQ(Hw().nvm.ops.update_checksum(&Hw()), MELL_ERR_NVM);
    EXPECT_GE(Now() - before, 2'000'000'000u) << "2,000 checks 1 ms apart";
}

// ---- through module 0 ----

// ---- PHY checks, LPLU and LED ----

// Kesso's PHY is hung when its receive error counter reads 0xFFFF and register 10's low byte 0xFF.
TEST_F(TambDromiTest, KessoPhyHungOnlyWhenBothRegistersReadAllOnes) {
    ASSERT_NO_FATAL_FAILURE(Open(kKesso));
    const struct {
        uint16_t Errors, Status;
        bool Hung;
    } cases[] = {{0xFFFF, 0x12FF, true}, {0xFFFF, 0x12FE, false}, {0xFFFE, 0x00FF, false}};
    for (const auto& c : cases) {
        ASSERT_EQ(mell_write_phy_reg(&Hw(), 21, c.Errors), MELL_SUCCESS);
        ASSERT_EQ(mell_write_phy_reg(&Hw(), 10, c.Status), MELL_SUCCESS);
        EXPECT_EQ(mell_check_phy_kesso(&Hw()), c.Hung) << std::hex << c.Errors << " " << c.Status;
    }
}

// Dromi's D0 LPLU: active sets 0x2 of register 0x19 and clears GearSlip (0x80 of 0x10); inactive
// clears 0x2 and sets, clears or leaves GearSlip by phy.gear_slip.
TEST_F(TambDromiTest, DromiD0LpluAndGearSlip) {
    ASSERT_NO_FATAL_FAILURE(Open(kDromi));
    const struct {
        bool Active;
        uint32_t GearSlip;
        uint16_t Before10, After19, After10;
    } cases[] = {{true, 0, 0x0080, 0x0102, 0x0000},
                 {false, 1, 0x0000, 0x0100, 0x0080},
                 {false, 2, 0x0080, 0x0100, 0x0000},
                 {false, 0, 0x0080, 0x0100, 0x0080}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.GearSlip);
        ASSERT_EQ(mell_write_phy_reg(&Hw(), 0x19, c.Active ? 0x0100 : 0x0102), MELL_SUCCESS);
        ASSERT_EQ(mell_write_phy_reg(&Hw(), 0x10, c.Before10), MELL_SUCCESS);
        Hw().phy.gear_slip = c.GearSlip;
        EXPECT_EQ(mell_set_d0_lplu_state_dromi(&Hw(), c.Active), MELL_SUCCESS);
        uint16_t value = 0;
        ASSERT_EQ(mell_read_phy_reg(&Hw(), 0x19, &value), MELL_SUCCESS);
        EXPECT_EQ(value, c.After19);
        ASSERT_EQ(mell_read_phy_reg(&Hw(), 0x10, &value), MELL_SUCCESS);
        EXPECT_EQ(value, c.After10);
    }
}

// Kesso's LPLU bits live in the PHY OEM bits register: D0 is bit 1; D3 is bit 2, set when active
// with the advertisement 0x2F, 0x0F or 0x03 and cleared when inactive.
TEST_F(TambDromiTest, KessoLpluInThePhyOemBits) {
    ASSERT_NO_FATAL_FAILURE(Open(kKesso));
    constexpr uint32_t kOemBits = 0x0F10;
    EXPECT_EQ(mell_set_d0_lplu_state_kesso(&Hw(), true), MELL_SUCCESS);
    EXPECT_EQ(Model().Peek(kOemBits) & 0x6, 0x2u);
    EXPECT_EQ(mell_set_d0_lplu_state_kesso(&Hw(), false), MELL_SUCCESS);
    EXPECT_EQ(Model().Peek(kOemBits) & 0x6, 0x0u);
    const struct {
        uint16_t Advertised;
        bool Active;
        uint32_t Bit;
    } cases[] = {{0x2F, true, 0x4}, {0x0F, true, 0x4}, {0x03, true, 0x4}, {0x20, true, 0x0}, {0x2F, false, 0x0}};
    for (const auto& c : cases) {
        mell_write_reg(&Hw(), kOemBits, 0);
        Hw().phy.autoneg_advertised = c.Advertised;
        EXPECT_EQ(mell_set_d3_lplu_state_kesso(&Hw(), c.Active), MELL_SUCCESS);
        EXPECT_EQ(Model().Peek(kOemBits) & 0x4, c.Bit) << std::hex << c.Advertised << " " << c.Active;
    }
}

// Kesso's LED on without link: each LED byte of mode 0x0E gets its invert bit.
TEST_F(TambDromiTest, KessoLedOnInvertsTheOnLedsWithoutLink) {
    ASSERT_NO_FATAL_FAILURE(Open(kKesso));
    ASSERT_EQ(Model().Peek(0x0008) & 0x2, 0u) << "no link";
    Hw().mac.led_control_mode2 = 0x0E0F0E07;
    EXPECT_EQ(mell_led_on_kesso(&Hw()), MELL_SUCCESS);
    EXPECT_EQ(Model().Peek(0x0E00), 0x4E0F4E07u);
}

class TambDromiModuleTest : public TambModuleTest {
protected:
    uint32_t Open(uint16_t device, uint32_t flags, const std::string& keys = "") {
        const std::string function = TambFunctionOf(device);
        if ((flags & kTxRx) == 0) return OpenModule({.Keys = keys, .InitFlags = flags, .Function = function});
        Host = std::make_unique<TestHost>("machine pyx_driver=loaded\n" + function + " " + keys + "\n");
        const uint32_t os = KopInitializeOsEx(KOP_INIT_OS_QUIET | KOP_INIT_OS_SKIP_VERSION_CHECK);
        if (os != KOP_SUCCESS) return os;
        KOP_DEVICE_LOCATION location{};
        location.Packed = KopMakePackedLocation(0, 3, 0, 0);
        const uint32_t status = KopInitializeAdapter(location, nullptr, &Handle, flags);
        if (status != KOP_SUCCESS) Handle = nullptr;
        return status;
    }
    mell_hw& Hw() { return State()->hw; }
};

TEST_F(TambDromiModuleTest, PortsOpenStartAndRelease) {
    struct Case {
        uint16_t Device;
        uint64_t MacId;
        uint32_t PhyType;
        uint32_t PhyId;
    } cases[] = {{kDromi, 20, mell_phy_rux_2, MELL_DROMI_PHY_ID},
                 {kPelvo, 20, mell_phy_rux_2, MELL_DROMI_PHY_ID},
                 {kNuvet, 30, mell_phy_m88, MELL_NUVET_PHY_ID},
                 {kKesso, 31, mell_phy_vuz, MELL_KESSO_PHY_ID}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Device);
        ASSERT_EQ(Open(c.Device, kEeprom), KOP_SUCCESS);
        EXPECT_EQ(Handle->MacType, c.MacId);
        EXPECT_EQ(Hw().mac.ops.reset_hw, mell_reset_hw_dromi);
        const uint32_t resets = Model().Resets;
        EXPECT_EQ(KopStartAdapter(Handle), KOP_SUCCESS);
        EXPECT_EQ(Model().Resets, resets + 1);
        EXPECT_EQ(Handle->HardwareInitialized, 1);
        ASSERT_NO_FATAL_FAILURE(CloseModule());

        ASSERT_EQ(Open(c.Device, kEeprom | kTxRx), KOP_SUCCESS);
        EXPECT_EQ(Hw().phy.type, c.PhyType);
        EXPECT_EQ(Hw().phy.id, c.PhyId);
        EXPECT_EQ(KopStartAdapter(Handle), KOP_SUCCESS);
        ASSERT_NO_FATAL_FAILURE(CloseModule());
    }
}

TEST_F(TambDromiModuleTest, KessoFlashOpcodesFixedBeforeTheChecksumUpdate) {
    ASSERT_EQ(Open(kKesso, kEeprom, "nvm=flash"), KOP_SUCCESS);
    uint32_t size = 0;
    ASSERT_EQ(KopGetEepromSize(Handle, &size), KOP_SUCCESS);
    EXPECT_EQ(size, 2048u);
    ASSERT_EQ(Handle->EepromInformation.Kind, KOP_TAMB_EEPROM_FLASH);
    // What the flash identification found: a 4 KB sector erased by opcode 0x20.
    Handle->FlashInformation.SmallSectorEraseOpcode = 0x20;
    Handle->FlashInformation.SmallSectorSize = 4096;
    std::vector<uint16_t>& words = Model().Adapter().NvmWords;
    words[0x11] = 0xD835;  // the low byte (bit 0 set) is kept
    words[0x12] = 0x4010;
    words[0x15] = 0x1281;
    EXPECT_EQ(KopUpdateEepromChecksum(Handle), KOP_SUCCESS);
    EXPECT_EQ(words[0x11], 0x2035) << "the sector-erase opcode";
    EXPECT_EQ(words[0x12], 0x4094) << "4 KB sectors, FLOP loaded from the NVM";
    EXPECT_EQ(words[0x15], 0x1201) << "the hardware NVM id off";
    EXPECT_EQ(words[0x3F], emu::TambNvmChecksum(Model().Adapter())) << "committed with a valid checksum";
}

TEST_F(TambDromiModuleTest, SecondMacAddressByMacId) {
    struct Case {
        uint16_t Device;
        uint16_t Word21;     // bit 12: the ports swapped (MAC id 20)
        uint32_t FirstWord;  // 0: the id has no second address
    } cases[] = {{kDromi, 0x0000, 0x42}, {kDromi, 0x1000, 0x52}, {kNuvet, 0x1000, 0x80}, {0x0A12, 0x1000, 0x42},
                 {kKesso, 0x0000, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Device);
        ASSERT_EQ(Open(c.Device, kEeprom, "eeprom_words=256"), KOP_SUCCESS);
        std::vector<uint16_t>& words = Model().Adapter().NvmWords;
        words[0x21] = c.Word21;
        uint8_t address[6] = {};
        if (c.FirstWord == 0) {
            EXPECT_EQ(_KopTambReadMacAddressFromEeprom(Handle, 2, address), KOP_INVALID_PARAMETER);
        } else {
            words[c.FirstWord] = 0x1102;
            words[c.FirstWord + 1] = 0x3322;
            words[c.FirstWord + 2] = 0x5544;
            EXPECT_EQ(_KopTambReadMacAddressFromEeprom(Handle, 2, address), KOP_SUCCESS);
            const uint8_t expected[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
            EXPECT_EQ(std::memcmp(address, expected, 6), 0);
        }
        ASSERT_NO_FATAL_FAILURE(CloseModule());
    }
}

// The firmware's size-word patch the host lends it, word by word.
const std::vector<uint16_t> kSizeWordPatch = {
    0x0078, 0x00AD, 0x0040, 0x0001, 0x0811, 0x080B, 0x3006, 0x0101, 0x3E04, 0x100E, 0xFE14, 0x619F,
    0x3E80, 0x2FDC, 0x3000, 0x2FAF, 0xFFFE, 0x402D, 0xFE12, 0x601F, 0x5B80, 0x2FAF, 0xFFFC, 0x402D,
    0xFE3F, 0x601F, 0x5A00, 0x2FAF, 0x89FE, 0x080D, 0x7A10, 0x67E0, 0x89FC, 0x082D, 0x0381, 0x2000,
    0x7C00, 0x6040, 0xC3FF, 0xFFFF, 0xFC00, 0x6000, 0x3C00, 0x0000, 0x0400, 0x6800, 0x1000, 0x1820,
    0x81FC, 0x108D, 0xFE12, 0x601F, 0x6180, 0x2FAF, 0x4780, 0x2FAF, 0xFE14, 0x619F, 0x7500, 0x27DC,
    0x4E49, 0x0249, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000,
};

TEST_F(TambDromiModuleTest, SizeWordThroughTheFirmwarePatch) {
    struct Case {
        const char* Keys;
        uint32_t Status;
        bool Written;
    } cases[] = {{"eeprom_words=1024 eeprom_write_us=0", KOP_SUCCESS, true},
                 {"eeprom_words=256", KOP_EEPROM_INDEX_BAD_OUT_RANGE, false},
                 {"eeprom_words=1024 eeprom_write_us=0 fw_patch=never", KOP_WRITING_EEPROM_SIZE_FAILED, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Keys);
        ASSERT_EQ(Open(kDromi, kEeprom, c.Keys), KOP_SUCCESS);
        std::vector<uint16_t>& words = Model().Adapter().NvmWords;
        const uint16_t before = words[0x12];
        const uint16_t wanted = static_cast<uint16_t>(before ^ 0x0400);
        EXPECT_EQ(_KopTambWriteSizeWordWithFwPatch(Handle, wanted, static_cast<uint32_t>(words.size())), c.Status);
        EXPECT_EQ(words[0x12], c.Written ? wanted : before);
        EXPECT_EQ(words[0x3F], emu::TambNvmChecksum(Model().Adapter())) << "the checksum word made valid again";
        if (c.Written) {
            EXPECT_EQ(Model().Dromi->PatchWords, kSizeWordPatch) << "the firmware ran the patch the host put in";
            EXPECT_NE(words[0x201], kSizeWordPatch[1]) << "the borrowed area given back";
        }
        ASSERT_NO_FATAL_FAILURE(CloseModule());
    }
}

// Only MAC id 20 guards its size word, while EECD shows a valid NVM.
TEST_F(TambDromiModuleTest, SizeWordReadOnlyOnMacId20Only) {
    struct Case {
        uint16_t Device;
        const char* Keys;
        bool ReadOnly;
    } cases[] = {{kDromi, "eeprom_words=256", true}, {kNuvet, "eeprom_words=256", false}, {kKesso, "nvm=flash", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Device);
        ASSERT_EQ(Open(c.Device, kEeprom, c.Keys), KOP_SUCCESS);
        EXPECT_EQ(KopIsEepromSizeWordReadOnly(Handle), c.ReadOnly);
        ASSERT_NO_FATAL_FAILURE(CloseModule());
    }
}

// An image write on MAC id 20: the adapter's addresses of its two ports are kept (the other port
// blocks come from the image), and a changed size word goes in through the firmware patch only,
// never again through the word loop (the part ignores the host's writes of its locked word). An
// erased size word is no patch's business: the loop's write of it does not take. Without a valid
// EEPROM (EECD bit 8 clear) the word is not locked and the loop writes it.
TEST_F(TambDromiModuleTest, ImageWriteKeepsTwoPortAddressesAndPatchesTheSizeWord) {
    struct Case {
        const char* Name;
        bool Erased;  // the stored size word is 0xFFFF, else a stale one
        uint32_t Patches;
        uint32_t LockedWrites;
        bool Updated;  // the part's size word ends as the image's
        const char* Keys = "";
    } cases[] = {{"a stale size word", false, 1, 0, true},
                 {"an erased size word", true, 0, 1, false},
                 {"a stale size word, no valid EEPROM", false, 0, 0, true, " eeprom_valid=0"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_EQ(Open(kDromi, kEeprom, std::string("eeprom_words=1024 eeprom_write_us=0") + c.Keys), KOP_SUCCESS);
        std::vector<uint16_t>& words = Model().Adapter().NvmWords;
        uint16_t wanted = 0;  // what the image write puts into the image's size word
        ASSERT_EQ(KopCalculateEepromSizeWord(Handle, &wanted), KOP_SUCCESS);
        const uint16_t stored = c.Erased ? 0xFFFF : static_cast<uint16_t>(wanted ^ 0x0400);
        words[0x12] = stored;
        const std::vector<uint16_t> before = words;
        std::vector<uint16_t> image = words;
        for (uint32_t first : {0x00u, 0x80u, 0xC0u, 0x100u}) {
            for (uint32_t i = 0; i < 3; ++i) image[first + i] = static_cast<uint16_t>(0xA000 + first + i);
        }
        EXPECT_EQ(KopWriteEepromImage(Handle, image.data(), static_cast<uint32_t>(image.size()), 0, nullptr),
                  KOP_SUCCESS);
        for (uint32_t i = 0; i < 3; ++i) {
            EXPECT_EQ(words[i], before[i]) << "port 0's address kept";
            EXPECT_EQ(words[0x80 + i], before[0x80 + i]) << "port 1's address kept";
            EXPECT_EQ(words[0xC0 + i], image[0xC0 + i]) << "no third port";
            EXPECT_EQ(words[0x100 + i], image[0x100 + i]) << "no fourth port";
        }
        EXPECT_EQ(Model().Dromi->Patches, c.Patches);
        EXPECT_EQ(Model().Dromi->LockedSizeWordWrites, c.LockedWrites);
        EXPECT_EQ(words[0x12], c.Updated ? wanted : stored);
        ASSERT_NO_FATAL_FAILURE(CloseModule());
    }
}

// An image too short to hold the size word: the size-word update puts the computed word into the
// part itself (through the firmware patch), and the image write has no size word of its own to patch.
TEST_F(TambDromiModuleTest, ImageWithoutTheSizeWordGetsThePartsOwnUpdated) {
    ASSERT_EQ(Open(kDromi, kEeprom, "eeprom_words=1024 eeprom_write_us=0"), KOP_SUCCESS);
    std::vector<uint16_t>& words = Model().Adapter().NvmWords;
    words[0x12] = 0xFFFF;
    uint16_t wanted = 0;  // the size field put into the part's own word
    ASSERT_EQ(KopCalculateEepromSizeWord(Handle, &wanted), KOP_SUCCESS);
    std::vector<uint16_t> image(words.begin(), words.begin() + 0x12);
    image[0x11] ^= 0x0001;
    EXPECT_EQ(KopWriteEepromImage(Handle, image.data(), static_cast<uint32_t>(image.size()), 1, nullptr), KOP_SUCCESS);
    EXPECT_EQ(words[0x11], image[0x11]);
    EXPECT_EQ(words[0x12], wanted);
    EXPECT_EQ(Model().Dromi->Patches, 1u);
}

// The erase of MAC id 20: every word written blank, word 0x1B through the family's write, which
// keeps its bits 9:6 clear; the size word (locked on these parts) through the firmware patch, which
// a part under 0x245 words has no room for: the erase still tries every other word.
TEST_F(TambDromiModuleTest, EraseWritesEveryWord) {
    struct Case {
        uint16_t SizeWord;  // before the erase
        uint32_t Status;
    } cases[] = {{0xFFEF, KOP_SUCCESS}, {0xE1FF, KOP_EEPROM_INDEX_BAD_OUT_RANGE}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.SizeWord);
        ASSERT_EQ(Open(kDromi, kEeprom, "eeprom_words=64 eeprom_write_us=0"), KOP_SUCCESS);
        std::vector<uint16_t>& words = Model().Adapter().NvmWords;
        words[0x12] = c.SizeWord;
        EXPECT_EQ(KopEraseEepromImage(Handle), c.Status);
        for (uint32_t i = 0; i < words.size(); ++i) {
            const uint16_t expected = i == 0x12 ? c.SizeWord : i == 0x1B ? 0xFC3F : 0xFFFF;
            ASSERT_EQ(words[i], expected) << i;
        }
        ASSERT_NO_FATAL_FAILURE(CloseModule());
    }
}

}  // namespace

}  // namespace tambdromi_test
