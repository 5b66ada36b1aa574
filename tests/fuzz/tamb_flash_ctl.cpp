// The chipset flash controller's sizing from the flash descriptor over flash contents from the
// input, on the emulated tula port at 0:3:0.0 opened through module 0 with the controller's
// registers and the flash byte slot replaced: the controller reads configuration locked (so the
// byte slot stays), and the slot answers the input's bytes, failing the run for any offset past
// them. No bytes is a flash of unknown size (size 0), which the controller may read anywhere: the
// slot then answers erased bytes. A sizing that succeeds gives 0x80000 << n.
//
// Input: the flash's bytes (at most 2,052).
#include <cstring>
#include <vector>

#include "../../adapters/module0/tamb_flash_ctl.h"
#include "../../adapters/module0/tamb_i.h"
#include "devices/tamb/tambmodel.h"
#include "fuzz/devicerun.h"

int FuzzTarget_tamb_flash_ctl(const uint8_t* data, size_t size);

namespace {

constexpr size_t kTambFlashCtlFuzzMaxInput = 2052;
constexpr const char* kTambFlashCtlFuzzMachine =
    "function 0:3:0.0 vendor=0x7A4E device=0x0A04 subvendor=0x7A4E subdevice=0x0001 revision=1 model=tamb "
    "bar0=mem32:0xF0000000:0x20000 bar1=mem32:0xF0100000:0x10000 bar2=io:0xE000:0x20 driver=tambg unit=0\n";

const std::vector<uint8_t>* g_tamb_flash_ctl_bytes = nullptr;

uint32_t TambFlashCtlFuzzRead(KOP_ADAPTER_HANDLE /*handle*/, uint32_t offset, uint8_t* value) {
    if (g_tamb_flash_ctl_bytes->empty()) {
        *value = 0xFF;
        return KOP_SUCCESS;
    }
    FUZZ_CHECK(offset < g_tamb_flash_ctl_bytes->size());
    if (offset >= g_tamb_flash_ctl_bytes->size()) return KOP_INVALID_PARAMETER;
    *value = (*g_tamb_flash_ctl_bytes)[offset];
    return KOP_SUCCESS;
}

void TambFlashCtlFuzzRun(KOP_ADAPTER_HANDLE handle, const std::vector<uint8_t>& flash) {
    mell_hw& hw = _KopTambGetFamilyState(handle)->hw;
    // The controller's registers in process memory: hardware status bit 14 set.
    uint8_t registers[0xA0] = {};
    registers[5] = 0x40;
    uint8_t* const saved_base = hw.flash_base;
    const KOP_FLASH_INFORMATION saved_info = handle->FlashInformation;
    const auto saved_read = handle->Functions.ReadFlash8;
    hw.flash_base = registers;
    handle->FlashInformation.FlashSize = static_cast<uint32_t>(flash.size());
    handle->Functions.ReadFlash8 = TambFlashCtlFuzzRead;
    g_tamb_flash_ctl_bytes = &flash;

    if (_KopMokFlashControlInitFromDescriptor(handle) == KOP_SUCCESS) {
        const uint32_t sized = handle->FlashInformation.FlashSize;
        bool power = false;
        for (uint32_t n = 0; n < 8; ++n) power |= sized == 0x80000u << n;
        FUZZ_CHECK(power);
        FUZZ_CHECK(handle->FlashInformation.ChipSize == sized);
    }
    FUZZ_CHECK(handle->Functions.ReadFlash8 == TambFlashCtlFuzzRead);

    handle->Functions.ReadFlash8 = saved_read;
    handle->FlashInformation = saved_info;
    hw.flash_base = saved_base;
    g_tamb_flash_ctl_bytes = nullptr;
}

}  // namespace

int FuzzTarget_tamb_flash_ctl(const uint8_t* data, size_t size) {
    static fuzz::Scratch scratch;
    fuzz::InputReader input(data, size, kTambFlashCtlFuzzMaxInput);
    std::vector<uint8_t> flash;
    while (input.More()) flash.push_back(input.Byte());
    fuzz::RunOnOpenedAdapter<emu::EmuTambModel>(
        scratch, kTambFlashCtlFuzzMachine, KOP_INIT_OS_QUIET | KOP_INIT_OS_DRIVERLESS, 0,
        [&](KOP_ADAPTER_HANDLE handle, emu::EmuTambModel&) { TambFlashCtlFuzzRun(handle, flash); });
    return 0;
}

TARN_FUZZ_TARGET(tamb_flash_ctl)
