// The 10G module's flash through its own open: the flash slots each generation and mode ends with,
// before and after the forced register access; the sizes the map finds and limits; the newest
// generation's size probe and its exposed window; Tovik's register-set erase and flash ownership.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "../adapters/module3/dravo_flash.h"
#include "../adapters/module3/dravo_flash_hif.h"
#include "../adapters/module3/dravo_i.h"
#include "../adapters/module3/dravo_i_ruvik_nvm.h"
#include "devices/dravo/dravoflash.h"
#include "devices/dravo/dravomodel.h"
#include "devices/dravo/dravoruvik.h"
#include "devices/halv/halvstate.h"
#include "kop.h"
#include "kopflash.h"
#include "kopflashdisp.h"
#include "support/dravomodule.h"

namespace dravo_flash_test {

namespace {

// Most tests here open the module with key strings that shape the emulated chip and registers,
// then check what the open left in Handle->FlashInformation and in the function table. Flash() and
// Fla() reach behind the driver to the chip's bytes and to the erase records, so results are
// checked independently of the routines under test. Tests that loop over a table close the module
// at the end of each pass, because the fixture holds one open module at a time. Sizes come from
// the chip, a register, the NVM or the firmware, depending on generation and mode, and the smaller
// limit often wins.
constexpr uint16_t kOlvan = 0x3014, kNerit = 0x3027, kTovik = kDravoTovikDevice, kSarvo = kDravoSarvoDevice;
constexpr uint16_t kRuvik = 0x30A0;
constexpr uint32_t kFlashLog = KOP_DEBUG_FLASH | KOP_DEBUG_INITIALIZATION | KOP_DEBUG_SDK_FUNCTION;
constexpr uint32_t kBigBar = 0x400000;
constexpr uint32_t kProbe = 0x8010;  // a flash byte the table reads back (past the NVM banks)

using ReadFlash8Slot = decltype(KOP_ADAPTER_FUNCTIONS::ReadFlash8);

class DravoFlashTest : public DravoModuleTest {
protected:
    emu::EmuDravoFlashAccess& Fla() { return Model().FlashAccess; }
    // The flash bytes: Ruvik's are its firmware's NVM image.
    emu::EmuFlashBytes& Flash() { return Model().Ruvik ? Model().Ruvik->Adapter().Flash : Model().Adapter().Flash; }
    static size_t Count(const std::string& text, const std::string& what) {
        size_t count = 0;
        // The search resumes one character after each hit, so overlapping matches would count
        // separately.
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
        return count;
    }
};

}  // namespace

// ---- the flash slots after the open and after the forced register access ----

TEST_F(DravoFlashTest, Slots_ByGenerationModeAndAccess_AfterOpenAndForcedAccess) {
    // Read and Forced differ in two rows. Tovik opened with CSR access bit-bangs its reads
    // although the window is mapped, and the forced access moves it to the window routine; Sarvo
    // mode 4 goes from the semaphore routine to the plain one. Mapping and size must be the same
    // in both states.
    const struct {
        const char* Name;
        uint16_t Device;
        std::string Keys;
        uint32_t Flags;  // added to EEPROM and flash access
        uint32_t Bar1Bytes;
        ReadFlash8Slot Read;    // after the open
        ReadFlash8Slot Forced;  // after the forced register access
        bool Mapped;
        uint32_t Size;
    } cases[] = {
        // The default olvan image announces 64 KiB.
        {"olvan window", kOlvan, "", 0, kBigBar, KopMemReadFlash8, KopMemReadFlash8, true, 0x10000},
        {"nerit window", kNerit, "", 0, 0x4000, KopMemReadFlash8, KopMemReadFlash8, true, 0x100000},
        {"Tovik window", kTovik, "", 0, 0x4000, KopMemReadFlash8WithSemaphore, KopMemReadFlash8WithSemaphore, true,
         0x100000},
        {"Tovik CSR access: bit-banged", kTovik, "", KOP_DRAVO_ACCESS_CSR, 0x4000, KopSerialReadFlash8,
         KopMemReadFlash8WithSemaphore, true, 0x100000},
        {"Sarvo mode 0: host-interface commands", kSarvo, "", 0, 0x4000, _KopDravoHostIfReadFlash8,
         _KopDravoHostIfReadFlash8, false, 0x200000},
        {"Sarvo mode 2 (no NVM)", kSarvo, "eeprom_present=0", 0, 0x4000, KopSerialReadFlash8, KopSerialReadFlash8,
         false, 0x200000},
        // Mode 4 keeps the window and the open's routines; the forced access installs the Sarvo ones.
        {"Sarvo mode 4", kSarvo, "fla_firmware=0", 0, 0x4000, KopMemReadFlash8WithSemaphore, KopMemReadFlash8, true,
         0x200000},
        {"Ruvik through the firmware", kRuvik, "", 0, 0x4000, _KopRuvikReadFlash8, _KopRuvikReadFlash8, false,
         0x800000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_EQ(OpenModule({.Device = c.Device, .Keys = c.Keys, .Bar0Bytes = kBigBar, .Bar1Bytes = c.Bar1Bytes,
                              .InitFlags = KOP_INIT_EEPROM | KOP_INIT_FLASH | c.Flags}),
                  KOP_SUCCESS);
        // Written straight into the emulated flash, so the reads below test the installed slot
        // without relying on the driver's write path.
        Flash().Program(kProbe, 0xA5);
        const KOP_FLASH_INFORMATION& info = Handle->FlashInformation;
        // The order matters: the first pass looks at the state the open left, the second replaces
        // it with the forced access and looks again.
        for (const bool forced : {false, true}) {
            SCOPED_TRACE(forced ? "forced" : "open");
            if (forced) {
                ASSERT_EQ(KopForceAccessToFlashByRegisters(Handle, Handle->InitFlags), KOP_SUCCESS);
            }
            EXPECT_EQ(Handle->Functions.ReadFlash8, forced ? c.Forced : c.Read);
            EXPECT_EQ(info.FlashWindow != nullptr, c.Mapped);
            EXPECT_EQ(info.FlashSize, c.Size);
            EXPECT_EQ(Handle->Functions.GetFlashSize, &_KopDravoGetFlashSize);
            // Ruvik's reads go through its firmware's NVM commands (their own tests).
            if (Handle->Functions.ReadFlash8 != nullptr && c.Device != kRuvik) {
                uint8_t value = 0;
                EXPECT_EQ(KopReadFlash8(Handle, kProbe, &value), KOP_SUCCESS);
                EXPECT_EQ(value, 0xA5);
            }
        }
        const bool sarvo = c.Device == kSarvo;
        // Checked once, after the forced access. Sarvo pairs its own write enable with the
        // host-interface erase in all its modes here, Ruvik has no region erase at all, and olvan
        // and nerit share the serial one.
        EXPECT_EQ(Handle->Functions.EnableFlashWrites,
                  sarvo ? &_KopFlswFlashWriteEnable : &_KopDravoEnableFlashWrites);
        EXPECT_EQ(Handle->Functions.EraseFlashRegion,
                  c.Device == kTovik ? &_KopDravoRegisterSetEraseFlashRegion
                  : sarvo            ? &_KopDravoHostIfEraseFlashRegion
                  : c.Device == kRuvik ? nullptr
                                       : &_KopSerialEraseFlashRegion);
        CloseModule();
    }
}

TEST_F(DravoFlashTest, WithoutFlashAccess_NoFlash) {
    ASSERT_EQ(OpenModule({.Device = kNerit, .Bar0Bytes = kBigBar, .InitFlags = KOP_INIT_EEPROM}), KOP_SUCCESS);
    // Preset to 1 to show that the failing call stores 0 instead of leaving the caller's value.
    uint32_t size = 1;
    EXPECT_EQ(KopGetFlashSize(Handle, &size), KOP_FLASH_DOES_NOT_EXIST);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(Handle->FlashInformation.FlashId, 0xFFFF);
    EXPECT_EQ(Handle->FlashInformation.FlashWindow, nullptr);
}

// ---- sizes ----

TEST_F(DravoFlashTest, Nerit_ChipLargerThanTheRegisterAnnounces_IsLimited) {
    // The chip and the register both say 0x80000, but a BAR that is not whole loses 128 KiB:
    // 0x80000 - 0x20000 = 0x60000, the 393216 of the log line. SerialFlashSize keeps what the chip
    // really has.
    ASSERT_EQ(OpenModule({.Device = kNerit,
                          .Keys = "flash_size=0x80000 flash_bar_size=0x80000 flash_bar_whole=0",
                          .Bar0Bytes = kBigBar,
                          .DebugMask = kFlashLog}),
              KOP_SUCCESS);
    uint32_t size = 0;
    EXPECT_EQ(KopGetFlashSize(Handle, &size), KOP_SUCCESS);
    EXPECT_EQ(size, 0x60000u);
    EXPECT_EQ(Handle->FlashInformation.SerialFlashSize, 0x80000u);
    EXPECT_EQ(Count(DebugLog(), "Physical flash size is larger than EEPROM setting - setting flash size to 393216"), 1u);
}

// The limit the flash-exposure register announces, and the erase opcodes the map leaves in FLOP
// (the Winbond chip: chip erase 0xC7, 4 KiB erase 0x20, 64 KiB erase 0xD8; the large one on nerit).
TEST_F(DravoFlashTest, AnnouncedLimitAndFlop_ByGeneration) {
    // The register's limit applies when it is below the chip's size: 0x40000 wins over a 0x80000
    // chip. When not whole, nerit and Tovik lose 0x20000 (0x40000 gives 0x20000), except that an
    // announced 128 KiB stays uncut and does not drop to 0. Sarvo loses 0x40000, so 0x200000 gives
    // 0x1C0000.
    const struct {
        const char* Name;
        uint16_t Device;
        const char* Keys;
        uint32_t Size;
        // Chip erase opcode in the high byte, sector erase opcode in the low one: 0xC7D8 on nerit,
        // 0xC720 on Tovik and Sarvo.
        uint32_t Flop;
    } cases[] = {
        {"nerit 128 KiB not whole: no cut", kNerit, "flash_size=0x20000 flash_bar_size=0x20000 flash_bar_whole=0",
         0x20000, 0xC7D8},
        {"nerit 256 KiB not whole", kNerit, "flash_size=0x80000 flash_bar_size=0x40000 flash_bar_whole=0", 0x20000,
         0xC7D8},
        {"nerit whole", kNerit, "flash_size=0x80000 flash_bar_size=0x40000", 0x40000, 0xC7D8},
        {"Tovik not whole", kTovik, "flash_size=0x80000 flash_bar_size=0x80000 flash_bar_whole=0", 0x60000, 0xC720},
        {"Sarvo mode 4 not whole", kSarvo, "fla_firmware=0 flash_bar_whole=0", 0x1C0000, 0xC720},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_EQ(OpenModule({.Device = c.Device, .Keys = c.Keys, .Bar0Bytes = kBigBar}), KOP_SUCCESS);
        uint32_t size = 0;
        EXPECT_EQ(KopGetFlashSize(Handle, &size), KOP_SUCCESS);
        EXPECT_EQ(size, c.Size);
        EXPECT_EQ(Model().Peek(emu::dravoflash::kFlop), c.Flop);
        CloseModule();
    }
}

// The size the NVM announces: olvan and nerit from EEPROM word (word 6 + 7) while the checksum is
// valid; Tovik and later from word 0, cut by 128 KiB (Tovik, bit 13 of that word) or by 256 KiB
// (0x11048 bit 2).
TEST_F(DravoFlashTest, EepromFlashSize_ByGeneration) {
    // Marks a word the case leaves alone. It has to be negative, because 0 is a real setting:
    // "Tovik not whole" writes 0x0000.
    constexpr int kNone = -1;
    const struct {
        const char* Name;
        uint16_t Device;
        const char* Keys;
        int Word0;     // bits 10:8 of word 0
        int SizeWord;  // bits 13 and 10:8 of word (word 6 + 7)
        bool BreakChecksum;
        // Bits 10:8 are a shift of 64 KiB: 0x0300 gives 0x10000 << 3 = 0x80000 and 0x0100 gives
        // 0x20000. Without bit 13 nerit and Tovik subtract 0x20000, leaving 0x60000, but not from
        // 128 KiB. Sarvo not whole subtracts 0x40000, leaving 0x40000. A bad checksum makes olvan
        // and nerit fall back to 64 KiB.
        uint32_t Size;
    } cases[] = {
        {"olvan", kOlvan, "", kNone, 0x0300, false, 0x80000},
        {"olvan bad checksum", kOlvan, "", kNone, 0x0300, true, 0x10000},
        {"nerit not whole", kNerit, "", kNone, 0x0300, false, 0x60000},
        {"nerit whole", kNerit, "", kNone, 0x2300, false, 0x80000},
        {"nerit 128 KiB", kNerit, "", kNone, 0x0100, false, 0x20000},
        {"nerit bad checksum", kNerit, "", kNone, 0x2300, true, 0x10000},
        {"Tovik not whole", kTovik, "", 0x0300, 0x0000, false, 0x60000},
        {"Tovik whole", kTovik, "", 0x0300, 0x2000, false, 0x80000},
        {"Tovik 128 KiB", kTovik, "", 0x0100, 0x0000, false, 0x20000},
        {"Sarvo whole", kSarvo, "fla_firmware=0", 0x0300, kNone, false, 0x80000},
        {"Sarvo not whole", kSarvo, "fla_firmware=0 flash_bar_whole=0", 0x0300, kNone, false, 0x40000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_EQ(OpenModule({.Device = c.Device, .Keys = c.Keys, .Bar0Bytes = kBigBar, .Bar1Bytes = kBigBar}),
                  KOP_SUCCESS);
        // Replaces just the masked bits and keeps the rest of the word, since words 0 and (word 6
        // + 7) carry other settings too.
        const auto change = [this](uint16_t offset, uint16_t mask, int bits) {
            uint16_t word = 0;
            ASSERT_EQ(KopReadEeprom16(Handle, offset, &word), KOP_SUCCESS);
            ASSERT_EQ(KopWriteEeprom16(Handle, offset, static_cast<uint16_t>((word & ~mask) | bits)), KOP_SUCCESS);
        };
        if (c.Word0 != kNone) change(0, 0x0700, c.Word0);
        if (c.SizeWord != kNone) {
            uint16_t pointer = 0;
            ASSERT_EQ(KopReadEeprom16(Handle, 6, &pointer), KOP_SUCCESS);
            // 0x2700 covers bit 13 and bits 10:8, so a case without bit 13 in SizeWord clears it.
            change(static_cast<uint16_t>(pointer + 7), 0x2700, c.SizeWord);
        }
        // The words changed above no longer match the stored checksum; without the update the
        // valid olvan and nerit cases would also end at 64 KiB.
        ASSERT_EQ(KopUpdateEepromChecksum(Handle), KOP_SUCCESS);
        // Has to follow the update, which would otherwise repair it. Flipping the lowest bit of
        // the checksum word 0x3F is enough to make the sum wrong.
        if (c.BreakChecksum) {
            uint16_t word = 0;
            ASSERT_EQ(KopReadEeprom16(Handle, 0x3F, &word), KOP_SUCCESS);
            ASSERT_EQ(KopWriteEeprom16(Handle, 0x3F, static_cast<uint16_t>(word ^ 1)), KOP_SUCCESS);
        }
        EXPECT_EQ(KopGetEepromFlashSize(Handle), c.Size);
        CloseModule();
    }
}

// olvan's limit comes from EEPROM word (word 6 + 7) while the checksum is valid.
TEST_F(DravoFlashTest, Olvan_InvalidEepromChecksum_LimitsTo64K) {
    ASSERT_EQ(OpenModule({.Device = kOlvan, .Bar0Bytes = kBigBar, .Bar1Bytes = kBigBar}), KOP_SUCCESS);
    uint16_t pointer = 0, word = 0;
    ASSERT_EQ(KopReadEeprom16(Handle, 6, &pointer), KOP_SUCCESS);
    ASSERT_EQ(KopReadEeprom16(Handle, pointer + 7u, &word), KOP_SUCCESS);
    // Size code 3 stands for 0x10000 << 3 = 0x80000. The other bits of the word are kept.
    ASSERT_EQ(KopWriteEeprom16(Handle, pointer + 7u, static_cast<uint16_t>((word & ~0x700) | 0x300)), KOP_SUCCESS);
    ASSERT_EQ(KopUpdateEepromChecksum(Handle), KOP_SUCCESS);
    // The forced access works out the size again from the current NVM, so the new limit shows
    // without closing the module.
    ASSERT_EQ(KopForceAccessToFlashByRegisters(Handle, Handle->InitFlags), KOP_SUCCESS);
    EXPECT_EQ(Handle->FlashInformation.FlashSize, 0x80000u);
    emu::EmuDravoAdapter& adapter = Model().Adapter();
    // Changed in the adapter itself, past the driver, so that nothing corrects the checksum on the
    // way.
    adapter.SetWord(0x3F, static_cast<uint16_t>(adapter.Word(0x3F) ^ 1));
    ASSERT_EQ(KopForceAccessToFlashByRegisters(Handle, Handle->InitFlags), KOP_SUCCESS);
    EXPECT_EQ(Handle->FlashInformation.FlashSize, 0x10000u);
    // A wrong checksum shrinks the size but does not take the mapping away.
    EXPECT_NE(Handle->FlashInformation.FlashWindow, nullptr);
}

TEST_F(DravoFlashTest, UnnamedChipId_FlashDoesNotExist) {
    // A chip that answers the ids of no flash: no size, nothing mapped.
    ASSERT_EQ(OpenModule({.Keys = "flash_id=0x9090", .Bar0Bytes = kBigBar}), KOP_SUCCESS);
    // The open itself succeeds with an unknown chip; the failure appears here, where the preset 1
    // must be replaced by 0.
    uint32_t size = 1;
    EXPECT_EQ(KopGetFlashSize(Handle, &size), KOP_FLASH_DOES_NOT_EXIST);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(Handle->FlashInformation.FlashWindow, nullptr);
}

TEST_F(DravoFlashTest, Sarvo_FailedFlashInformation_FirmwareIdAndNoSize) {
    // A failing command 0x37 does not fail the open. It leaves the placeholder id and a size of 0,
    // with no window as a fallback.
    ASSERT_EQ(OpenModule({.Device = kSarvo, .Keys = "fault_0x37=0x80", .Bar0Bytes = kBigBar}), KOP_SUCCESS);
    EXPECT_EQ(Handle->FlashInformation.FlashId, KOP_DRAVO_FLASH_ID_FIRMWARE);
    EXPECT_EQ(Handle->FlashInformation.FlashSize, 0u);
    EXPECT_EQ(Handle->FlashInformation.FlashWindow, nullptr);
}

// Mode 0 takes the firmware's size even above what 0x11048 announces, and the firmware's id.
TEST_F(DravoFlashTest, Sarvo_Mode0_SizeAndIdFromTheFirmware) {
    // The first row announces 0x40000 and still has to report 0x200000. In the second the id names
    // no flash, so both calls return KOP_FLASH_DOES_NOT_EXIST, yet they still hand out the
    // firmware's size and id.
    const struct {
        const char* Keys;
        uint32_t Status;
        uint16_t Id;
    } cases[] = {
        {"flash_id=0x1F45 flash_bar_size=0x40000", KOP_SUCCESS, 0x1F45},
        {"flash_id=0x9090", KOP_FLASH_DOES_NOT_EXIST, 0x9090},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        ASSERT_EQ(OpenModule({.Device = kSarvo, .Keys = c.Keys, .Bar0Bytes = kBigBar}), KOP_SUCCESS);
        uint32_t size = 0;
        EXPECT_EQ(KopGetFlashSize(Handle, &size), c.Status);
        EXPECT_EQ(size, 0x200000u);
        uint16_t id = 0;
        EXPECT_EQ(KopGetFlashChipId(Handle, &id), c.Status);
        EXPECT_EQ(id, c.Id);
        EXPECT_EQ(Handle->FlashInformation.FlashWindow, nullptr);
        CloseModule();
    }
}

TEST_F(DravoFlashTest, Sarvo_ProgrammingModes) {
    // The four modes come from three conditions: no EEPROM gives the blank mode; otherwise
    // fla_firmware=0 leaves the normal mode, and fwsm=0x8000 on top of that turns the window mode
    // into bit-banging.
    const struct {
        const char* Keys;
        uint32_t Mode;
    } cases[] = {
        {"eeprom_present=0", KOP_SARVO_FLASH_MODE_BLANK},
        {"", KOP_SARVO_FLASH_MODE_NORMAL},
        {"fla_firmware=0", KOP_SARVO_FLASH_MODE_WINDOW},
        {"fla_firmware=0 fwsm=0x8000", KOP_SARVO_FLASH_MODE_BIT_BANG},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        // Command 0x37 fails in all four cases, so the mode must be found without the firmware's
        // flash information.
        ASSERT_EQ(OpenModule({.Device = kSarvo, .Keys = std::string("fault_0x37=0x80 ") + c.Keys,
                              .Bar0Bytes = kBigBar}),
                  KOP_SUCCESS);
        EXPECT_EQ(KopGetFlashProgrammingMode(Handle), c.Mode);
        CloseModule();
    }
}

// ---- the newest generation ----

TEST_F(DravoFlashTest, Ruvik_ProbesThroughTheFirmware_16MiBUnmapped) {
    // The size is found by halving steps: a readable offset moves up by the step, an unreadable
    // one would move down. In a 16 MiB chip the tried offsets are readable, so the search climbs
    // from 0x800000 by 0x400000 to 0xC00000, then by 0x200000, and so on to 0xFFF000 with 0x800 as
    // the next step. The three log lines are points on this path.
    ASSERT_EQ(OpenModule({.Device = kRuvik, .Keys = "flash_size=0x1000000", .DebugMask = kFlashLog}), KOP_SUCCESS);
    EXPECT_EQ(Handle->FlashInformation.FlashSize, 0x1000000u);
    EXPECT_EQ(Handle->FlashInformation.FlashId, KOP_DRAVO_FLASH_ID_FIRMWARE);
    EXPECT_EQ(Handle->FlashInformation.FlashWindow, nullptr);
    const std::string log = DebugLog();
    EXPECT_EQ(Count(log, "_KopRuvikDiscoverFlashSize (0x800000) 0x400000/0x0"), 1u);
    EXPECT_EQ(Count(log, "_KopRuvikDiscoverFlashSize (0xC00000) 0x200000/0x0"), 1u);
    EXPECT_EQ(Count(log, "_KopRuvikDiscoverFlashSize (0xFFF000) 0x800/0x0"), 1u);
    EXPECT_EQ(Count(log, "Flash was not mapped as there is no such necessity."), 1u);
    // The probe must not keep the flash ownership once the open is done.
    EXPECT_FALSE(State()->flash_ownership_taken);
}

TEST_F(DravoFlashTest, Ruvik_NoReadableOffset_SizeZero) {
    // With the reads of the probe failing, the search ends at 0 and the open still succeeds.
    ASSERT_EQ(OpenModule({.Device = kRuvik, .Keys = "fault_0x0701=5"}), KOP_SUCCESS);
    EXPECT_EQ(Handle->FlashInformation.FlashSize, 0u);
}

TEST_F(DravoFlashTest, Ruvik_NoNvmResource_MapsTheExposedWindow) {
    // The refused NVM resource rules out the probe, so the size has to come from the exposed
    // window. For the same flash_bar_size a window that is not whole is 0x800000 smaller: 0xF00000
    // against 0x700000. The last case yields no usable size, so nothing is mapped.
    const struct {
        const char* Keys;
        uint32_t Status, Size;
        bool Mapped;
        const char* Line;
    } cases[] = {
        {"flash_bar_size=0x800000", KOP_SUCCESS, 0xF00000, true, "Size of the flash exposed in BAR: 0x00F00000"},
        {"flash_bar_size=0x800000 flash_bar_whole=0", KOP_SUCCESS, 0x700000, true,
         "Size of the flash exposed in BAR: 0x00700000"},
        {"flash_bar_size=0x100000", KOP_FLASH_DOES_NOT_EXIST, 0, false,
         "ERROR: Invalid size of the flash exposed in BAR."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        ASSERT_EQ(OpenModule({.Device = kRuvik,
                              .Keys = std::string("flash_size=0x1000000 resource_refuse=refused ") + c.Keys,
                              .Bar0Bytes = 0x1000000,
                              .DebugMask = kFlashLog}),
                  KOP_SUCCESS);
        uint32_t size = 1;
        EXPECT_EQ(KopGetFlashSize(Handle, &size), c.Status);
        EXPECT_EQ(size, c.Size);
        EXPECT_EQ(Handle->FlashInformation.FlashWindow != nullptr, c.Mapped);
        if (c.Mapped) {
            // Lies above the first 1 MiB and inside both windows, the smaller of which ends at
            // 0x700000.
            Flash().Program(0x123456, 0x3C);
            uint8_t value = 0;
            EXPECT_EQ(KopReadFlash8(Handle, 0x123456, &value), KOP_SUCCESS);
            EXPECT_EQ(value, 0x3C);
        }
        EXPECT_GE(Count(DebugLog(), c.Line), 1u);
        CloseModule();
    }
}

// ---- register services ----

TEST_F(DravoFlashTest, Tovik_SectorErase_ThroughFlaWithWritesHeldOff) {
    ASSERT_EQ(OpenModule({.Bar0Bytes = kBigBar}), KOP_SUCCESS);
    ASSERT_EQ(KopEnableFlashWrites(Handle), KOP_SUCCESS);
    // Clears a byte in the middle of sector 3 (0x3000 to 0x3FFF), so that its return to 0xFF
    // proves the erase reached the right sector.
    ASSERT_EQ(KopWriteFlash8(Handle, 0x3010, 0x00), KOP_SUCCESS);
    ASSERT_EQ(Flash()[0x3010], 0x00);
    // Read before the erase, so the bits the erase has to preserve can be compared.
    const uint32_t fla = Model().ReadDword(0x1001C);
    EXPECT_EQ(_KopDravoRegisterSetEraseFlashSector(Handle, 3), KOP_SUCCESS);
    EXPECT_EQ(Flash()[0x3010], 0xFF);
    // The mask clears bits 29:20. The sector number goes into bits 28:20 and bit 29 starts the
    // erase, while bits 31:30 and 19:0 must keep their values.
    EXPECT_EQ(Fla().LastEraseFla, (fla & 0xC00FFFFF) | 3u << 20 | 1u << 29);
    // Bits 5:4 of this register control flash writes. Both are 0 while the erase runs, and the
    // 0x20 of the enabled state must be back afterwards.
    EXPECT_EQ(Fla().EecAtLastErase & 0x30, 0u);
    EXPECT_EQ(Model().ReadDword(0x10010) & 0x30, 0x20u);  // restored
    // The sector field has nine bits, so 511 is the highest sector. 512 must be refused before the
    // hardware sees it, which the unchanged count of 1 confirms.
    EXPECT_EQ(_KopDravoRegisterSetEraseFlashSector(Handle, 512), KOP_INVALID_PARAMETER);
    EXPECT_EQ(Fla().SectorErases, 1u);
    EXPECT_EQ(KopEraseFlashImage(Handle), KOP_SUCCESS);
    EXPECT_EQ(Fla().DeviceErases, 1u);
}

TEST_F(DravoFlashTest, Tovik_RegionErase) {
    ASSERT_EQ(OpenModule({.Bar0Bytes = kBigBar}), KOP_SUCCESS);
    // 0x1800 is not on a 4 KiB boundary, so the call is refused without erasing a sector.
    EXPECT_EQ(KopEraseFlashRegion(Handle, 0x1800, 0x1000), KOP_INVALID_PARAMETER);
    EXPECT_EQ(Fla().SectorErases, 0u);
    const uint64_t start = Now();
    // Taken after the open, which may have released the flash already, so the difference below
    // belongs to this erase.
    const uint32_t releases = Model().Adapter().Sync.SyncReleases[0];
    // The last byte is 0x2000 + 0x4001 - 1 = 0x6000, the first byte of sector 6. That single byte
    // makes it five sectors where 0x4000 bytes would take four.
    EXPECT_EQ(KopEraseFlashRegion(Handle, 0x2000, 0x4001), KOP_SUCCESS);  // sectors 2 to 6
    EXPECT_EQ(Fla().SectorErases, 5u);
    EXPECT_EQ((Fla().LastEraseFla >> 20) & 0x1FF, 6u);
    EXPECT_GE(Now() - start, 5'000'000u);  // the pause after sector 4
    // Bit 0 is the flash's ownership bit and must be clear once the call returns.
    EXPECT_EQ(Model().Adapter().SwFwSync & 0x1, 0u);
    // Ownership is given back for the pause after sector 4 and at the end.
    EXPECT_EQ(Model().Adapter().Sync.SyncReleases[0] - releases, 2u);
}

TEST_F(DravoFlashTest, Tovik_BusyThatNeverClears) {
    ASSERT_EQ(OpenModule({.Keys = "fla_busy=stuck", .Bar0Bytes = kBigBar}), KOP_SUCCESS);
    uint64_t start = Now();
    // The erase waits for the busy bit to clear and reports a failed write after its long limit,
    // not a timeout.
    EXPECT_EQ(_KopDravoRegisterSetEraseFlashSector(Handle, 1), KOP_FLASH_WRITE_FAILED);
    EXPECT_GE(Now() - start, 100'000'000'000u);
    // Restarted so that the ownership wait is measured apart from the erase. It has its own, much
    // shorter limit, and the upper bound below shows that it does not use the erase's.
    start = Now();
    EXPECT_EQ(KopAcquireFlashOwnership(Handle, 1), KOP_TIMEOUT_ERROR);
    EXPECT_GE(Now() - start, 8'000'000'000u);
    EXPECT_LT(Now() - start, 8'100'000'000u);
}

}  // namespace dravo_flash_test
