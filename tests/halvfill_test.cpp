// The 100G module's function table on the emulated 100G adapter ("model=halv") opened in the
// utility's tools mode: the flash slots of the debug (SPI-controller) and global-blank (bit-bang)
// flash modes and the external-PHY slots by the PHY found; and the device-side module map of the
// flash (module offsets from the shadow RAM's pointer, size and control words).
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "../adapters/module7/halv_bit_bang.h"
#include "../adapters/module7/halv_flash.h"
#include "../adapters/module7/halv_flash_update.h"
#include "../adapters/module7/halv_i_link.h"
#include "../adapters/module7/halv_i_phy.h"
#include "kopgeneric.h"
#include "kopphyeeprom.h"
#include "kopphyflash.h"
#include "devices/halv/halvnvm.h"
#include "support/halvopened.h"

namespace halvfill_test {

namespace {

template <typename T>
const void* Fn(T function) {
    return reinterpret_cast<const void*>(function);
}

struct Slot {
    const char* Name;
    const void* Got;
    const void* Expected;
};

#define HALV_FILL_SLOT(name, expected) \
    Slot { #name, Fn(f.name), expected }

void ExpectSlots(const std::vector<Slot>& slots) {
    for (const Slot& slot : slots) EXPECT_EQ(slot.Got, slot.Expected) << slot.Name;
}

class HalvFillTest : public HalvOpenedTest {
protected:
    // Fills an empty table for the open's flags (no base-driver registers asked for) in flash
    // mode `mode` with the external PHY `phy`; the handle is put back afterwards.
    KOP_ADAPTER_FUNCTIONS Fill(uint32_t mode, uint8_t phy) {
        KopHalvFamilyState* state = _KopHalvGetFamilyState(Handle);
        const uint8_t blank = state->BlankFlash, global = state->GlobalBlankFlash;
        const uint32_t stored = state->StoredFlashMode;
        const KOP_ADAPTER_FUNCTIONS kept = Handle->Functions;
        const uint8_t kept_phy = Handle->ExternalPhyType;
        state->BlankFlash = mode == HALV_FLASH_MODE_BLANK || mode == HALV_FLASH_MODE_GLOBAL_BLANK ? 1 : 0;
        state->GlobalBlankFlash = mode == HALV_FLASH_MODE_GLOBAL_BLANK ? 1 : 0;
        state->StoredFlashMode = state->BlankFlash != 0 ? HALV_FLASH_MODE_FIRMWARE : mode;
        Handle->ExternalPhyType = phy;
        std::memset(&Handle->Functions, 0, sizeof(Handle->Functions));
        EXPECT_EQ(_KopHalvInitAdapterFunctions(Handle, 0), KOP_SUCCESS);
        EXPECT_EQ(KopGetFlashProgrammingMode(Handle), mode);
        const KOP_ADAPTER_FUNCTIONS filled = Handle->Functions;
        Handle->Functions = kept;
        Handle->ExternalPhyType = kept_phy;
        state->BlankFlash = blank;
        state->GlobalBlankFlash = global;
        state->StoredFlashMode = stored;
        return filled;
    }
};

// The flash slots by flash mode. Debug mode (1): the SPI controller reads, sizes, erases and
// writes the flash, and the firmware path's module operations stay. Global blank flash (5):
// reading, verifying, erasing and writing by bit-banging, plain flash reads, and neither the SPI
// controller's nor the firmware path's module slots. Both set the MAC address through the firmware.
TEST_F(HalvFillTest, FlashModes_DebugAndGlobalBlank) {
    ASSERT_NO_FATAL_FAILURE(Open());
    ASSERT_EQ(Handle->FlashInformation.FlashWindow, nullptr);
    // The slots compared: SetMacAddress, ReadFlashImage, VerifyFlash, ReadFlash8, ReadFlash32,
    // GetFlashSize, EraseFlashImage, WriteFlashImage, WriteFlashImageEx, WriteSharedFlashImageEx,
    // GetFlashModuleOffset, ReadFlashBuffer, VerifyNvmModule.
    const struct {
        uint32_t Mode;
        std::array<const void*, 13> Expected;
    } cases[] = {
        {HALV_FLASH_MODE_DEBUG,
         {Fn(_KopHalvSetAdapterMacAddressAq), Fn(_KopHalvReadFlashImageByPages), Fn(_KopVerifyFlash),
          Fn(_KopHalvSpiReadFlash8), Fn(_KopHalvSpiReadFlash32), Fn(_KopHalvSpiGetFlashSize),
          Fn(_KopHalvSpiEraseFlashImage), Fn(_KopHalvSpiWriteFlashImage), Fn(_KopHalvSpiWriteFlashImageEx),
          Fn(_KopHalvWriteSharedFlashImageEx), Fn(_KopHalvGetFlashModuleOffset), Fn(_KopHalvReadFlashBuffer),
          Fn(_KopGenericVerifyNvmModule)}},
        {HALV_FLASH_MODE_GLOBAL_BLANK,
         {Fn(_KopHalvSetAdapterMacAddressAq), Fn(_KopHalvBitBangReadFlashImage), Fn(_KopHalvBitBangVerifyFlash),
          Fn(_KopHalvReadFlash8), Fn(_KopHalvReadFlash32), nullptr, Fn(_KopHalvBitBangEraseFlashImage),
          Fn(_KopHalvBitBangWriteFlashImage), nullptr, Fn(_KopHalvBitBangWriteSharedFlashImageEx), nullptr, nullptr,
          nullptr}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Mode);
        const KOP_ADAPTER_FUNCTIONS f = Fill(c.Mode, 0);
        const std::array<const void*, 13>& e = c.Expected;
        ExpectSlots({
            HALV_FILL_SLOT(SetMacAddress, e[0]),
            HALV_FILL_SLOT(ReadFlashImage, e[1]),
            HALV_FILL_SLOT(VerifyFlash, e[2]),
            HALV_FILL_SLOT(ReadFlash8, e[3]),
            HALV_FILL_SLOT(ReadFlash32, e[4]),
            HALV_FILL_SLOT(GetFlashSize, e[5]),
            HALV_FILL_SLOT(EraseFlashImage, e[6]),
            HALV_FILL_SLOT(WriteFlashImage, e[7]),
            HALV_FILL_SLOT(WriteFlashImageEx, e[8]),
            HALV_FILL_SLOT(WriteSharedFlashImageEx, e[9]),
            HALV_FILL_SLOT(GetFlashModuleOffset, e[10]),
            HALV_FILL_SLOT(ReadFlashBuffer, e[11]),
            HALV_FILL_SLOT(VerifyNvmModule, e[12]),
        });
    }
}

// The external PHY found at open decides its slots: '1' the EEPROM PHY (its reset and EEPROM
// access replace the generic PHY flash ownership), '2' the Aquantia flash, anything else none.
TEST_F(HalvFillTest, ExternalPhy_SlotsByThePhyFound) {
    ASSERT_NO_FATAL_FAILURE(Open());
    // The slots compared: ResetPhy, AcquirePhyFlashOwnership, ReleasePhyFlashOwnership,
    // ReadPhyEeprom8, GetPhyFirmwareVersionEx, DetectPhyFlash, ReadPhyFlash8, WritePhyFlash16,
    // GetPhyFirmwareVersion.
    const void* const generic_acquire = Fn(_KopHalvAcquirePhyFlashOwnership);
    const void* const generic_release = Fn(_KopHalvReleasePhyFlashOwnership);
    const struct {
        uint8_t Phy;
        uint32_t NvmType;
        std::array<const void*, 9> Expected;
    } cases[] = {
        {'1', 1,
         {Fn(_KopHalvDoxResetPhy), Fn(_KopHalvDoxPrepareEepromAccess), Fn(_KopHalvDoxReleaseEepromAccess),
          Fn(_KopDoxReadPhyEeprom8), Fn(_KopHalvDoxGetFirmwareVersionEx), nullptr, nullptr, nullptr, nullptr}},
        {'2', 2,
         {nullptr, generic_acquire, generic_release, nullptr, nullptr, Fn(_KopHalvDiscoverPhyNvmHandle),
          Fn(_KopAquantiaReadPhyFlash8), Fn(_KopWritePhyFlash16), Fn(_KopAquantiaGetExternalPhyFirmwareVersion)}},
        {'3', 0, {nullptr, generic_acquire, generic_release, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Phy);
        Handle->ExternalPhyNvmType = 0;
        const KOP_ADAPTER_FUNCTIONS f = Fill(HALV_FLASH_MODE_FIRMWARE, c.Phy);
        const std::array<const void*, 9>& e = c.Expected;
        ExpectSlots({
            HALV_FILL_SLOT(ResetPhy, e[0]),
            HALV_FILL_SLOT(AcquirePhyFlashOwnership, e[1]),
            HALV_FILL_SLOT(ReleasePhyFlashOwnership, e[2]),
            HALV_FILL_SLOT(ReadPhyEeprom8, e[3]),
            HALV_FILL_SLOT(GetPhyFirmwareVersionEx, e[4]),
            HALV_FILL_SLOT(DetectPhyFlash, e[5]),
            HALV_FILL_SLOT(ReadPhyFlash8, e[6]),
            HALV_FILL_SLOT(WritePhyFlash16, e[7]),
            HALV_FILL_SLOT(GetPhyFirmwareVersion, e[8]),
        });
        EXPECT_EQ(Handle->ExternalPhyNvmType, c.NvmType);
    }
    Handle->ExternalPhyNvmType = 0;
}

// Module offsets on the device: a pointer word with bit 15 counts 4-KiB units, one without it
// words; the module's bank-select bit in control word 0 moves it past its first bank (size word
// × 4 KiB); the shadow RAM gives its valid bank.
TEST_F(HalvFillTest, ModuleOffset_FromTheShadowRamWords) {
    ASSERT_NO_FATAL_FAILURE(Open());
    std::vector<uint16_t>& sr = Adapter().ShadowRam;
    sr[0x42] = 0x8010;  // NVM bank at 0x10000, 2 units
    sr[0x43] = 2;
    sr[0x44] = 0x0800;  // option ROM at word 0x800 = 0x1000, 3 units
    sr[0x45] = 3;
    sr[0x46] = 0x8030;  // netlist at 0x30000, 5 units
    sr[0x47] = 5;
    const uint16_t control = static_cast<uint16_t>(sr[0] & ~0x38u);
    const struct {
        uint16_t BankBits;
        uint32_t Module, Offset;
    } cases[] = {
        {0x00, 14, 0x10000}, {0x20, 14, 0x12000}, {0x00, 7, 0x1000},  {0x08, 7, 0x4000},
        {0x20, 7, 0x1000},   {0x00, 13, 0x30000}, {0x10, 13, 0x35000}, {0x38, 13, 0x35000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.Module) + " with control bits " + std::to_string(c.BankBits));
        sr[0] = static_cast<uint16_t>(control | c.BankBits);
        uint32_t offset = 0;
        ASSERT_EQ(KopGetFlashModuleOffset(Handle, c.Module, &offset), KOP_SUCCESS);
        EXPECT_EQ(offset, c.Offset);
    }
    uint32_t offset = 0xFFFFFFFF;
    ASSERT_EQ(KopGetFlashModuleOffset(Handle, 0, &offset), KOP_SUCCESS);
    EXPECT_EQ(offset, emu::HalvValidShadowBank(Adapter()));
    EXPECT_EQ(KopGetFlashModuleOffset(Handle, 5, &offset), KOP_INVALID_PARAMETER);
}

}  // namespace

}  // namespace halvfill_test
