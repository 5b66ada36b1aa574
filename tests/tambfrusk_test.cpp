// The Frusk group (MAC type 38, MAC id 72) on the emulated port: the open through module 0 with the
// power state, and the group's shared code on a port set up by hand: semaphores, the 2.5 Gb/s link,
// the PHY identifier, the shadow RAM, its checksum and both roads of the flash commit, the FLSW
// burst counter and EEE. Every wait is virtual.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../adapters/module0/mell_api.h"
#include "../adapters/module0/mell_frusk.h"
#include "../adapters/module0/mell_nvm.h"
#include "../adapters/module0/mell_yelk.h"
#include "../adapters/module0/tamb_i.h"
#include "../adapters/module0/tamb_i_loopback.h"
#include "devices/emuphy_paged.h"
#include "devices/tamb/tambmodel.h"
#include "support/tambadapter.h"

namespace tambfrusk_test {

namespace {

// Runs the group's functions against an emulated port and judges them by what they leave in its
// registers, shadow RAM words and flash. One fixture opens the function through the module and
// looks at the resulting handle. The other installs the group's function pointers on a bare
// adapter, after which the tests call the shared code directly or through those pointers. Faults
// and starting values come from the keys given at open or from writes into the model, and the
// latter must follow the open because the model belongs to it.
constexpr uint16_t kFrusk = 0x0A26;
constexpr uint32_t kSwFwSync = 0x5B5C;
constexpr uint32_t kPmcsr = 0x44;

// Swaps the device ID inside the default function line. Both IDs are six characters long, so the
// rest of the line keeps its place; if the default ID were missing, find would return npos and
// replace would throw.
std::string FruskFunction() {
    std::string function = kTambFunction;
    function.replace(function.find("0x0A04"), 6, "0x0A26");
    return function;
}

class TambFruskModuleTest : public TambModuleTest {};

TEST_F(TambFruskModuleTest, OpenBringsTheFunctionToD0OrRefusesOneStuckInD3) {
    struct Case {
        const char* name;
        std::string keys;
        uint32_t status;
    };
    const Case cases[] = {
        {"in D0", "", KOP_SUCCESS},
        {"in D3, moved to D0", "power_state=d3", KOP_SUCCESS},
        {"stuck in D3", "power_state=d3 pm_stuck=1", KOP_PCI_DEVICE_D3_STATE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(OpenModule({.Keys = c.keys, .InitFlags = KOP_TAMB_INIT_EEPROM, .Function = FruskFunction()}),
                  c.status);
        if (c.status == KOP_SUCCESS) {
            EXPECT_EQ(Handle->MacType, 72u);
            // The low two bits of PMCSR hold the PCI power state, and 0 is D0. The d3 case
            // therefore shows that the open itself moved the function.
            EXPECT_EQ(Model().Pci().Config[kPmcsr] & 0x3, 0);
        } else {
            EXPECT_EQ(Handle, nullptr);
        }
        // Runs after the refused open too, so that each case starts from a new function with its
        // own keys.
        CloseModule();
    }
}

class TambFruskTest : public TambAdapterTest {
protected:
    // An ASSERT here only leaves this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
    // stop the test as well.
    void Open(const std::string& keys = "") {
        ASSERT_NO_FATAL_FAILURE(OpenTamb({.Keys = keys, .DeviceId = kFrusk}));
        ASSERT_EQ(mell_setup_init_funcs(&Hw(), true), MELL_SUCCESS);
    }
    // The live shadow RAM: a change made here bypasses the driver, so the checksum in word 63 and
    // the flash copy go stale until an update.
    std::vector<uint16_t>& Words() { return Model().Adapter().NvmWords; }
    emu::EmuRegisterFlash& Flash() { return *Model().Yelk->Flash; }
};

TEST_F(TambFruskTest, SetUpInstallsTheGroupOnTheWytPhy) {
    ASSERT_NO_FATAL_FAILURE(Open());
    EXPECT_EQ(Hw().phy.type, mell_phy_wyt);
    EXPECT_EQ(Hw().phy.id, MELL_FRUSK_PHY_ID);
    EXPECT_EQ(Hw().nvm.type, mell_nvm_flash_hw);
    EXPECT_EQ(Hw().nvm.ops.read, mell_read_nvm_srrd_frusk);
    EXPECT_EQ(Hw().mac.ops.set_eee, mell_set_eee_frusk);
    EXPECT_EQ(Hw().phy.ops.set_d0_lplu_state, mell_set_d0_lplu_state_frusk);
    EXPECT_EQ(Hw().device_specific.frusk.semaphore_clear_allowed, 1);
}

TEST_F(TambFruskTest, AnotherPhyIdentifierCostsOneHundredMillisecondsAndFailsWithTwo) {
    ASSERT_NO_FATAL_FAILURE(OpenTamb({.Keys = "phy_id=0x01410C00", .DeviceId = kFrusk}));
    // False leaves the parameter steps to the test, so the PHY step can be called and timed by
    // itself below.
    mell_setup_init_funcs(&Hw(), false);
    ASSERT_EQ(mell_init_mac_params(&Hw()), MELL_SUCCESS);
    const uint64_t before = Now();
    EXPECT_EQ(mell_init_phy_params(&Hw()), 2);
    // The clock counts nanoseconds, so this is 100 ms of virtual time, checked as a lower bound
    // only.
    EXPECT_GE(Now() - before, 100'000'000u);
    EXPECT_NE(Hw().phy.type, mell_phy_wyt);
    EXPECT_NE(Hw().phy.ops.set_d0_lplu_state, mell_set_d0_lplu_state_frusk);
}

TEST_F(TambFruskTest, LinkComesUpAtTwoAndAHalfGigabits) {
    ASSERT_NO_FATAL_FAILURE(Open("wire=loopback"));
    // The link needs virtual time to come up, and nothing else here moves the clock before the
    // query.
    Host->host().AdvanceNanoseconds(1'000'000'000);
    uint16_t speed = 0, duplex = 0;
    ASSERT_EQ(Hw().mac.ops.get_link_up_info(&Hw(), &speed, &duplex), MELL_SUCCESS);
    EXPECT_EQ(speed, 2500);
}

TEST_F(TambFruskTest, ReleaseWithoutTheHardwareSemaphoreLeavesSwFwSyncAlone) {
    ASSERT_NO_FATAL_FAILURE(Open());
    Model().Adapter().SmbiHeld = emu::EmuFaultAlways();
    // Setup leaves this flag at 1. With it at 0 and the semaphore held for good, the release has
    // to give up before it touches the register.
    Hw().device_specific.frusk.semaphore_clear_allowed = 0;
    Model().WriteDword(kSwFwSync, 0x1);
    mell_release_swfw_sync_frusk(&Hw(), 0x1);
    EXPECT_EQ(Model().ReadDword(kSwFwSync), 0x1u);
}

TEST_F(TambFruskTest, ReleaseClearsTheSoftwareBitsOnly) {
    ASSERT_NO_FATAL_FAILURE(Open("swfw_firmware=0x1"));
    Model().WriteDword(kSwFwSync, 0x3);
    mell_release_swfw_sync_frusk(&Hw(), 0x1);
    // Software bits 0x3 less the released 0x1 leave 0x2, and the firmware's own 0x1 sits in the
    // upper half as 0x10000. A release that cleared both halves would lose the firmware's claim.
    EXPECT_EQ(Model().ReadDword(kSwFwSync), 0x00010002u);
}

TEST_F(TambFruskTest, ShadowRamTransfersTakeTheLockFor512WordsAtMost) {
    ASSERT_NO_FATAL_FAILURE(Open("eeprom_words=2048"));
    for (uint32_t i = 0; i < 2048; ++i) Words()[i] = static_cast<uint16_t>(i * 7);
    std::vector<uint32_t> reads_at_lock;
    // Notes how many words had been read each time the lock was taken. 1024 words give 0 and 512:
    // two holds of 512 words, with the lock free in between.
    TambNoteEerdAtNvmLock(Hw(), Model(), mell_acquire_nvm_frusk, &reads_at_lock);
    std::vector<uint16_t> data(1024);
    ASSERT_EQ(mell_read_nvm(&Hw(), 100, 1024, data.data()), MELL_SUCCESS);
    EXPECT_EQ(reads_at_lock, (std::vector<uint32_t>{0, 512}));
    EXPECT_EQ(data[0], 700);
    // The last word read is 100 + 1023 = 1123.
    EXPECT_EQ(data[1023], static_cast<uint16_t>(1123 * 7));
    EXPECT_EQ(Model().ReadDword(kSwFwSync), 0u) << "the lock was given back";

    uint16_t two[2] = {0x1111, 0x2222};
    EXPECT_EQ(mell_write_nvm(&Hw(), 2047, 1, two), MELL_SUCCESS);
    EXPECT_EQ(Words()[2047], 0x1111);
    // Word 2047 is the last of 2048, so two words from there would end one past it.
    EXPECT_EQ(mell_write_nvm(&Hw(), 2047, 2, two), MELL_ERR_NVM) << "past the shadow RAM";
}

TEST_F(TambFruskTest, ChecksumUpdateCommitsThroughTheFirmwareWhenItIsValid) {
    ASSERT_NO_FATAL_FAILURE(Open("eeprom_words=2048 fwsm=0x8000"));
    Words()[5] = 0x4321;
    ASSERT_EQ(mell_update_nvm_checksum(&Hw()), MELL_SUCCESS);
    EXPECT_EQ(mell_validate_nvm_checksum(&Hw()), MELL_SUCCESS);
    EXPECT_EQ(Model().Yelk->Commits, 1u);
    EXPECT_EQ(emu::TambYelkFlashWord(Model(), 0, 5), 0x4321);
    EXPECT_EQ(emu::TambYelkFlashWord(Model(), 0, 63), Words()[63]);
    EXPECT_TRUE(Flash().Commands.empty()) << "no FLSW command";
    // Only the shadow RAM changes here, yet validation fails: it sums the shadow RAM and not the
    // flash, which still holds 0x4321.
    Words()[5] = 0;
    EXPECT_EQ(mell_validate_nvm_checksum(&Hw()), MELL_ERR_NVM);
}

TEST_F(TambFruskTest, WithoutFirmwareTheDriverErasesAndProgramsTheValidSector) {
    for (const uint32_t bank : {0u, 1u}) {
        SCOPED_TRACE(bank);
        ASSERT_NO_FATAL_FAILURE(Open("eeprom_words=2048 flash_bank=" + std::to_string(bank)));
        Words()[5] = 0x4321;
        Words()[2047] = 0x5AA5;
        ASSERT_EQ(mell_update_nvm_checksum(&Hw()), MELL_SUCCESS);
        const uint32_t base = bank * 0x1000;
        const auto& commands = Flash().Commands;
        // One erase, then one program command for each of the 2048 words in the 4 KB sector.
        ASSERT_EQ(commands.size(), 2049u);
        EXPECT_EQ(commands[0].Opcode, 2u);
        EXPECT_EQ(commands[0].Address, base);
        EXPECT_EQ(commands[1].Opcode, 1u);
        EXPECT_EQ(commands[1].Address, base);
        // Addresses count bytes, so word 2047 lies at 2047 * 2 = 0xFFE from the start of the
        // sector.
        EXPECT_EQ(commands[2048].Address, base + 0xFFE);
        EXPECT_EQ(commands[2048].Count, 2u);
        EXPECT_EQ(emu::TambYelkFlashWord(Model(), bank, 5), 0x4321);
        EXPECT_EQ(emu::TambYelkFlashWord(Model(), bank, 63), Words()[63]);
        EXPECT_EQ(emu::TambYelkFlashWord(Model(), bank, 2047), 0x5AA5);
        EXPECT_EQ(Model().Yelk->Commits, 0u);
        CloseTamb();
    }
}

TEST_F(TambFruskTest, CommitThatCannotReachTheFlashSaysSo) {
    ASSERT_NO_FATAL_FAILURE(Open("eeprom_words=2048 flash_security=0x4"));
    EXPECT_EQ(mell_update_nvm_checksum(&Hw()), MELL_ERR_NOT_SUPPORTED);
    // The checksum is stored before the commit is tried, so after this error the shadow RAM is
    // already changed while the flash is not.
    EXPECT_EQ(Words()[63], emu::TambNvmChecksum(Model().Adapter())) << "the shadow RAM is updated";
    EXPECT_TRUE(Flash().Commands.empty());
}

TEST_F(TambFruskTest, RefusedEraseProgramsNothing) {
    ASSERT_NO_FATAL_FAILURE(Open("eeprom_words=2048"));
    Flash().RejectCommands = true;
    // A copy, not a reference, so that the comparison below can show a change.
    const std::vector<uint8_t> before = Flash().Flash;
    EXPECT_EQ(mell_update_flash_frusk(&Hw()), MELL_ERR_FLASH_COMMAND);
    EXPECT_EQ(Flash().DataWrites, 0u);
    EXPECT_EQ(Flash().Flash, before);
}

TEST_F(TambFruskTest, BurstCountAboveTheCounterIsRefused) {
    ASSERT_NO_FATAL_FAILURE(Open());
    EXPECT_EQ(mell_set_flsw_flash_burst_counter_frusk(&Hw(), 4095), MELL_SUCCESS);
    EXPECT_EQ(Flash().ReadCount(), 4095u);
    // 4095 is the largest value twelve bits hold. The refused 4096 must leave the earlier count in
    // place, not wrap it to 0.
    EXPECT_EQ(mell_set_flsw_flash_burst_counter_frusk(&Hw(), 4096), MELL_ERR_FLASH_COMMAND);
    EXPECT_EQ(Flash().ReadCount(), 4095u);
}

TEST_F(TambFruskTest, EeeFollowsTheAdvertisementAndTheOffSwitch) {
    ASSERT_NO_FATAL_FAILURE(Open());
    constexpr uint32_t kEeer = 0x0E30, kIpcnfg = 0x0E38;
    Model().Poke(kIpcnfg, 0x3);  // the bits beside the advertisement stay as they are
    ASSERT_EQ(mell_set_eee_frusk(&Hw(), true, false, true), MELL_SUCCESS);
    // 0x3 was there before and 0x14 is added: bits 2 and 4 for the two flags that are true, while
    // bit 3 stays clear for the middle one.
    EXPECT_EQ(Model().Peek(kIpcnfg), 0x17u);
    EXPECT_EQ(Model().Peek(kEeer) & 0x70000, 0x70000u);
    Hw().device_specific.frusk.eee_disabled = 1;
    // All three flags ask for EEE, but the off switch wins and also takes back the bits set by the
    // call before.
    ASSERT_EQ(mell_set_eee_frusk(&Hw(), true, true, true), MELL_SUCCESS);
    EXPECT_EQ(Model().Peek(kIpcnfg), 0x3u);
    EXPECT_EQ(Model().Peek(kEeer) & 0x70000, 0u);
}

TEST_F(TambFruskTest, PhyLoopbackSetsTheTwoAndAHalfGigabitBitOnlyAtThatSpeed) {
    ASSERT_NO_FATAL_FAILURE(Open());
    auto& phy = static_cast<emu::EmuWytPhy&>(*Model().Phy->Phy);
    // Both bits start set so that the first pass shows them being cleared; the later passes show
    // that they stay clear.
    Model().Poke(0x0100, 0xC0);
    // 2500 goes first, so that the 1000 pass proves the bit is taken away again and not merely
    // left unset. Speeds here are in Mb/s, unlike the speed-and-duplex bits of the external
    // loopback.
    for (const uint32_t speed : {2500u, 1000u, 100u, 10u}) {
        SCOPED_TRACE(speed);
        ASSERT_TRUE(_KopTambSetFruskPhyLoopback(Handle, speed));
        EXPECT_EQ((phy.Mmd[0x10004] & 0x2000) != 0, speed == 2500);
        EXPECT_EQ(Model().Peek(0x0100) & 0xC0, 0u);
        EXPECT_EQ(Model().Peek(0x0E04), 0u) << "MDICNFG given back";
    }
    EXPECT_FALSE(_KopTambSetFruskPhyLoopback(Handle, 1));
}

TEST_F(TambFruskTest, ExternalLoopbackAdvertisesTwoAndAHalfGigabitsOnlyForItsSpeeds) {
    ASSERT_NO_FATAL_FAILURE(Open());
    auto& phy = static_cast<emu::EmuWytPhy&>(*Model().Phy->Phy);
    struct Case {
        uint32_t speed;
        bool result;
        bool bits;
    };
    for (const Case c : {Case{0x400, true, true}, Case{0x8000, true, true}, Case{0x20, true, false},
                         Case{0x2, true, false}, Case{0x1, false, false}}) {
        SCOPED_TRACE(c.speed);
        // Put back for each case, or the bits added at one speed would still show at the next.
        phy.Mmd[0x70020] = 0x0100;
        State->loopback_mode = 0;
        KOP_LINK_SETTINGS settings{};
        settings.ForcedSpeedDuplex = c.speed;
        ASSERT_EQ(_KopTambSetExternalLoopbackFrusk(Handle, &settings), c.result);
        // 0x0100 was there before and must survive; the 2.5 Gb/s speeds add 0xA0 to it, giving
        // 0x01A0.
        EXPECT_EQ(phy.Mmd[0x70020], c.bits ? 0x01A0 : 0x0100);
        // A refused speed must leave the mode at 0, so that the state does not claim a loopback
        // that was never set up.
        EXPECT_EQ(State->loopback_mode, c.result ? 4u : 0u);
    }
}

}  // namespace

}  // namespace tambfrusk_test
