#include "support/dravohifflash.h"

#include "../../adapters/module3/dravo_flash_hif.h"
#include "../../adapters/module3/dravo_i.h"
#include "kopflash.h"

namespace {

// Flash ownership on this family is the EEPROM's software/firmware semaphore; until the flash map
// installs its own pair, the fixture takes the semaphore through the shared code the same way.
uint32_t TakeEepromSemaphore(KOP_ADAPTER_HANDLE handle, uint8_t) {
    dravo_hw* hw = &_KopDravoGetFamilyState(handle)->hw;
    return hw->mac.ops.acquire_swfw_sync(hw, 0x1) == 0 ? KOP_SUCCESS : KOP_TIMEOUT_ERROR;
}

uint32_t GiveEepromSemaphore(KOP_ADAPTER_HANDLE handle) {
    dravo_hw* hw = &_KopDravoGetFamilyState(handle)->hw;
    hw->mac.ops.release_swfw_sync(hw, 0x1);
    return KOP_SUCCESS;
}

}  // namespace

std::vector<uint8_t>& DravoHifFlashTest::Progress() {
    static std::vector<uint8_t> values;
    return values;
}

void DravoHifFlashTest::OpenSarvo(const std::string& keys) {
    // BAR 0 covers the flash behind the register window, where the flash map looks first.
    ASSERT_EQ(OpenModule({.Device = kDravoSarvoDevice, .Keys = keys, .Bar0Bytes = 0x400000}), KOP_SUCCESS);
    Progress().clear();
    KOP_ADAPTER_FUNCTIONS& f = Handle->Functions;
    f.ReadFlash32 = _KopDravoHostIfReadFlash32;
    f.ReadFlash16 = _KopDravoHostIfReadFlash16;
    f.ReadFlash8 = _KopDravoHostIfReadFlash8;
    f.WriteFlash32 = _KopDravoHostIfWriteFlash32;
    f.WriteFlash16 = _KopDravoHostIfWriteFlash16;
    f.WriteFlash8 = _KopDravoHostIfWriteFlash8;
    f.EraseFlashRegion = _KopDravoHostIfEraseFlashRegion;
    f.WriteFlashRegion = _KopDravoHostIfWriteFlashRegion;
    f.ReadFlashImage = _KopSarvoReadFlashImage;
    if (f.AcquireFlashOwnership == nullptr) {
        f.AcquireFlashOwnership = TakeEepromSemaphore;
        f.ReleaseFlashOwnership = GiveEepromSemaphore;
    }
    // The size and chip the map finds (the 0x37 identification) where no map step has run.
    if (f.GetFlashSize == nullptr) {
        Handle->FlashInformation.FlashSize = static_cast<uint32_t>(Adapter().Flash.size());
        Handle->FlashInformation.FlashId = Global_FlashChipTable[1].Id;
    }
}
