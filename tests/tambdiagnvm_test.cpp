// The gigabit NVM tests on the emulated adapter: the EEPROM check by MAC id (checksum, size word,
// signature words, the flash-NVM words, the EEPROM-present bit, the chipset ports' write test with
// word 0x30 put back), the chipset flash configuration without a readable VSCC, and the Yelk
// shadow-RAM commit with word 0 put back.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "../adapters/module0/tamb_d_nvm.h"
#include "../adapters/module0/tamb_flash_ctl.h"
#include "devices/tamb/tambmodel.h"
#include "devices/tamb/tambmokvflash.h"
#include "devices/tamb/tambnvmtest.h"
#include "devices/tamb/tambyelk.h"
#include "emupci.h"
#include "kop.h"
#include "support/loglines.h"
#include "support/tambadapter.h"
#include "support/tambdiagnode.h"
#include "support/testhost.h"
#include "vrex.h"
#include "vrexops.h"

namespace tambdiagnvm_test {

class TambDiagNvmTest : public TambDiagNodeTest {
protected:
    // `more`: further machine lines (other functions on the bus).
    void OpenNode(uint16_t device, const std::string& keys, uint32_t flags = KOP_INIT_EEPROM,
                  const std::string& more = "") {
        Open(device, keys, false, flags, more);
    }
    uint16_t Word(uint32_t word) {
        uint16_t value = 0;
        EXPECT_EQ(KopReadEeprom16(Node->Handle, word, &value), KOP_SUCCESS);
        return value;
    }
    // Sets and clears bits of an NVM word and commits the checksum, as a configured image holds them.
    void Configure(uint32_t word, uint16_t set, uint16_t clear) {
        if (word == 0) return;
        const uint16_t value = static_cast<uint16_t>((Word(word) & ~clear) | set);
        ASSERT_EQ(KopWriteEeprom16(Node->Handle, word, value), KOP_SUCCESS);
        ASSERT_EQ(KopUpdateEepromChecksum(Node->Handle), KOP_SUCCESS);
    }
};

constexpr uint32_t kPassed = 0;
constexpr uint32_t kFailed = 0xC86B8006;
constexpr uint32_t kUnconfigured = 0x486B7019;

struct EepromCase {
    const char* Name;
    uint16_t Device;
    const char* Keys;
    uint32_t Word;  // the configuration word the case sets up (0: none)
    uint16_t Set, Clear;
    uint32_t Status;
};

const EepromCase kEepromCases[] = {
    // Oket parts pass on checksum and size word alone.
    {"oket, unconfigured", 0x0A01, "", 0, 0, 0, kPassed},
    {"tula, word 0x0A signed", 0x0A04, "", 0x0A, 0x4000, 0x8000, kPassed},
    {"tula, word 0x0A unsigned", 0x0A04, "", 0, 0, 0, kUnconfigured},
    {"tula, bad checksum", 0x0A04, "nvm_checksum=bad", 0, 0, 0, kFailed},
    // From MAC id 11 the hardware must also find the EEPROM present.
    {"tovremlan, signed", 0x0A12, "", 0x0A, 0x4000, 0x8000, kPassed},
    {"tovremlan, EEPROM not present", 0x0A12, "eec_present=0", 0x0A, 0x4000, 0x8000, kFailed},
    {"nuvet, word 0x12 with the flash bits", 0x0A0F, "", 0x12, 0x7E00 | 0x4000, 0x8000, kPassed},
    {"nuvet, word 0x12 without them", 0x0A0F, "", 0x12, 0x4000, 0x8000 | 0x7E00, kUnconfigured},
    {"yelk, default size word signed", 0x0A24, "", 0, 0, 0, kPassed},
    {"yelk, word 0x12 unsigned", 0x0A24, "", 0x12, 0x8000, 0x4000, kUnconfigured},
    {"yelk, EEPROM not present", 0x0A24, "eec_present=0", 0, 0, 0, kFailed},
};

TEST_F(TambDiagNvmTest, Eeprom_ChecksByMacId) {
    for (const EepromCase& c : kEepromCases) {
        SCOPED_TRACE(c.Name);
        OpenNode(c.Device, c.Keys);
        ASSERT_EQ(reinterpret_cast<const void*>(Node->Functions.VrexFuncTestEeprom),
                  reinterpret_cast<const void*>(_VrexTambTestEeprom));
        ASSERT_NO_FATAL_FAILURE(Configure(c.Word, c.Set, c.Clear));
        const uint16_t pxe = Word(0x30);
        EXPECT_EQ(VrexTestEeprom(Node), c.Status);
        EXPECT_EQ(Word(0x30), pxe) << "word 0x30 as it was";
    }
}

// The chipset ports keep their NVM in the platform flash, which the open maps once the NVM or the
// flash is asked for: the EEPROM check reads it through the chipset's flash controller, and MAC ids 50 to 58
// commit 0xDEAD to word 0x30 and commit the old value back (two bank commits, each erasing).
TEST_F(TambDiagNvmTest, Eeprom_ChipsetPortsWriteWordThirtyThroughTheFlash) {
    struct Case {
        const char* Name;
        uint16_t Device;
        const char* Keys;
        uint16_t Set, Clear;  // word 0x13
        uint32_t Status;
        bool Writes;
    } cases[] = {
        {"mokvlan (50)", 0x0A13, "", 0, 0, kPassed, true},
        {"gormlan (53)", 0x0A16, "", 0, 0, kPassed, true},
        {"gorm kex (57), controller in the register window", 0x0A19, "", 0, 0, kPassed, true},
        {"gorm tarv (58)", 0x0A1A, "", 0, 0, kPassed, true},
        {"gorm brel (59): no write test", 0x0A1B, "", 0, 0, kPassed, false},
        // Word 0x13's signature marks the valid bank: without it the checksum check fails. The write
        // test runs all the same, and the checksum failure stays the result.
        {"mokvlan, word 0x13 unsigned", 0x0A13, "", 0x4000, 0x8000, kFailed, true},
        {"gorm brel, word 0x13 unsigned", 0x0A1B, "", 0x4000, 0x8000, kFailed, false},
        // The read-back comes from the shadow copy; the refused commit still fails the test.
        {"gormlan, the flash refuses erases", 0x0A16, "mokv_erase=error", 0, 0, kFailed, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        OpenNode(c.Device, c.Keys, KOP_INIT_EEPROM | KOP_INIT_FLASH);
        ASSERT_EQ(reinterpret_cast<const void*>(Node->Functions.VrexFuncTestEeprom),
                  reinterpret_cast<const void*>(_VrexTambTestEeprom));
        if (c.Set != 0) {
            ASSERT_NO_FATAL_FAILURE(Configure(0x13, c.Set, c.Clear));
        }
        emu::EmuTambMokvFlashState& flash = *Model().MokvFlash;
        const uint16_t pxe = Word(0x30);
        const size_t erases = flash.HwErases.size();
        EXPECT_EQ(VrexTestEeprom(Node), c.Status);
        EXPECT_EQ(flash.HwErases.size() - erases, c.Writes ? 2u : 0u) << "bank commits";
        EXPECT_EQ(Word(0x30), pxe) << "word 0x30 as it was";
        if (c.Status == kPassed) {
            const uint32_t bank = (flash.Word(0, 0x13) >> 14) == 0x2 ? 0 : 1;
            EXPECT_EQ(flash.Word(bank, 0x30), pxe) << "in the valid bank of the flash";
        }
    }
}

TEST_F(TambDiagNvmTest, ChipsetFlashConfig_UnreadableVsccPasses) {
    OpenNode(0x0A13, "", 0);
    EXPECT_EQ(_VrexTambReadChipsetVscc(Node), 0xFFFFFFFFu) << "no LPC bridge on the bus";
    EXPECT_EQ(_VrexTambTestChipsetFlashConfig(Node), kPassed);
}

// The chipset's LPC bridge holds the platform flash's VSCC behind the base in its configuration
// dword 60; each chipset generation keeps it at its own place (MAC type 19 at 0x30E0 in bits 31:8,
// types 20 and 21 at 0x38C4), type 22 has none. An unreadable VSCC passes; 0 is a BIOS fault. The
// erase opcodes are checked against the chip once the controller's opcode menu identifies it (the
// platform firmware's set-up, here the module's identification).
TEST_F(TambDiagNvmTest, ChipsetFlashConfig_VsccOfTheLpcBridge) {
    constexpr uint32_t kFlashConfigError = 0xC86B701E, kNone = 0xFFFFFFFF;
    const std::string bridge = "function 0:31:0.0 vendor=0x7A4E device=0x0AC0 class=0x060100 model=lpc ";
    const char* kSst = "mokv_chip_id=0xBF41 mokv_chip_legacy_id=0xBF41";
    struct Case {
        const char* Name;
        uint16_t Device;
        const char* Keys;  // the port's
        std::string Bridge;
        bool Identify;
        uint32_t Vscc, Status;
    } cases[] = {
        {"the chip's 4 KiB erase opcode", 0x0A14, "", bridge + "vscc=0x2005", true, 0x2005, kPassed},
        {"the chip's 64 KiB erase opcode", 0x0A15, "", bridge + "vscc=0xD805", true, 0xD805, kPassed},
        {"an erase opcode the chip does not have", 0x0A14, "", bridge + "vscc=0x5205", true, 0x5205,
         kFlashConfigError},
        {"an unidentified chip: opcodes not checked", 0x0A14, "", bridge + "vscc=0x5205", false, 0x5205, kPassed},
        {"VSCC 0", 0x0A14, "", bridge + "vscc=0", true, 0, kFlashConfigError},
        {"VSCC 0, the older generation's register", 0x0A13, "", bridge + "vscc=0", true, 0, kFlashConfigError},
        {"no flash descriptor", 0x0A14, "mokv_descriptor=0", bridge + "vscc=0x2005", false, 0x2005,
         kFlashConfigError},
        {"SST chip without the write-status bit", 0x0A14, kSst, bridge + "vscc=0x2005", true, 0x2005,
         kFlashConfigError},
        {"SST chip with it", 0x0A14, kSst, bridge + "vscc=0x200D", true, 0x200D, kPassed},
        {"bridge without a base", 0x0A14, "", bridge + "rcba=0 vscc=0", true, kNone, kPassed},
        {"a bridge the test does not know", 0x0A14, "",
         "function 0:31:0.0 vendor=0x7A4E device=0x0AC5 class=0x060100 model=lpc vscc=0", true, kNone, kPassed},
        {"type 22 keeps none", 0x0A16, "", bridge + "vscc=0", true, kNone, kPassed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        OpenNode(c.Device, c.Keys, KOP_INIT_EEPROM | KOP_INIT_FLASH, c.Bridge + "\n");
        if (c.Identify) {
            ASSERT_EQ(_KopMokFlashControlIdentifyFlash(Node->Handle), KOP_SUCCESS);
        }
        EXPECT_EQ(_VrexTambReadChipsetVscc(Node), c.Vscc);
        EXPECT_EQ(_VrexTambTestChipsetFlashConfig(Node), c.Status);
    }
}

TEST_F(TambDiagNvmTest, ShadowRam_FailuresPutWordZeroBack) {
    struct Case {
        const char* Name;
        const char* Keys;
        const char* Line;  // the line that ends the test
    } cases[] = {
        // The commit reaches the other sector, but no chip answered the identification at open:
        // the flash has no access path.
        {"flash not identified", "sector_commit=alternate commit_busy_polls=3", "Flash read failed"},
        {"commit stays in its sector", "sector_commit=alternate shadow_commit=same",
         "Active sector didn't change after Shadow RAM commit and is: 0"},
        {"no flash", "flashless=1", "Shadow RAM can't be committed because FLASH device is not detected"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        OpenNode(0x0A24, c.Keys, KOP_INIT_EEPROM | KOP_INIT_FLASH);
        ASSERT_EQ(reinterpret_cast<const void*>(Node->Functions.VrexFuncTestShadowRam),
                  reinterpret_cast<const void*>(_VrexYelkTestShadowRam));
        const uint16_t word0 = Word(0);
        const uint32_t ral0 = Model().Peek(0x5400);
        DebugLogCapture log;
        log.Start(Host->host(), 0xFFFFFFFF);
        EXPECT_EQ(VrexTestShadowRam(Node), 0xC86B8023u);
        const std::vector<std::string> lines = log.Lines(Host->host());
        EXPECT_NE(std::find(lines.begin(), lines.end(), c.Line), lines.end()) << c.Line;
        EXPECT_EQ(Word(0), word0) << "the MAC address's first word as it was";
        EXPECT_EQ(Model().Peek(0x5400) & 0xFFFF, ral0 & 0xFFFF);
    }
}

// A chip on the identification pins gives the flash its access through FLSW: the committed word is
// read back from the new sector and loaded by the MAC; word 0 is committed back the same way.
TEST_F(TambDiagNvmTest, ShadowRam_CommitToTheOtherSectorPasses) {
    for (const uint16_t device : {uint16_t{0x0A24}, uint16_t{0x0A26}}) {
        SCOPED_TRACE(device);
        OpenNode(device, "fwsm=0x8000 flash_jedec=0xEF4015 sector_commit=alternate commit_busy_polls=3",
                 KOP_INIT_EEPROM | KOP_INIT_FLASH);
        ASSERT_EQ(reinterpret_cast<const void*>(Node->Functions.VrexFuncTestShadowRam),
                  reinterpret_cast<const void*>(_VrexYelkTestShadowRam));
        const uint16_t word0 = Word(0);
        const uint32_t ral0 = Model().Peek(0x5400);
        EXPECT_EQ(VrexTestShadowRam(Node), kPassed);
        EXPECT_EQ(Model().NvmTest->SectorSwitches, 2u) << "the test's commit and the one that restores";
        EXPECT_EQ(Word(0), word0);
        EXPECT_EQ(emu::TambYelkFlashWord(Model(), 0, 0), word0) << "back in the first sector, committed";
        EXPECT_EQ(Model().Peek(0x5400) & 0xFFFF, ral0 & 0xFFFF) << "and loaded again";
    }
}

}  // namespace tambdiagnvm_test
