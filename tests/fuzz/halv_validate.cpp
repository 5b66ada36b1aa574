// What the 100G module's image validation parses from an image file: a module image (option ROM,
// netlist or NVM bank, the adapter's own active bank with bytes of its signature header changed and
// its length off by up to a few KiB) or a combined image (the adapter's flash with shadow-RAM words
// of its valid bank changed: module pointers, sizes, bank bits). Validation runs on an emulated
// adapter; nothing may be read past the image (the sanitizers watch), and the tools queue and the
// flash ownership are free afterwards.
//
// Input: a settings byte (bits 0-1: option ROM, netlist, NVM bank or combined image; bit 2 netlist
// authentication; bit 3 minimum-revision records; bit 4 firmware 2.1; bit 5 security check
// disabled), the validation flags (32 bits), the length change (signed 16 bits, module images), then
// records of a 16-bit offset and a byte: a header byte (offset from the header's start) or a byte of
// the first 256 of the combined image.
#include <memory>
#include <string>
#include <vector>

#include "../../adapters/module7/halv_i.h"
#include "devices/halv/halvmodel.h"
#include "emuhost.h"
#include "emupci.h"
#include "fuzz/devicerun.h"
#include "kopslottypes.h"

int FuzzTarget_halv_validate(const uint8_t* data, size_t size);

namespace {

constexpr size_t kValidateFuzzMaxInput = 1024;
constexpr int32_t kValidateFuzzMaxGrowth = 4096;
constexpr uint32_t kValidateFuzzHeader = 660;
constexpr uint32_t kValidateFuzzModules[] = {7, 13, 14};

std::string ValidateFuzzMachine(uint8_t settings) {
    std::string keys;
    if (settings & 0x04) keys += " netlist_auth=1";
    if (settings & 0x08) keys += " minsrev=1";
    if (settings & 0x10) keys += " fw_version=2.1.0";
    if (settings & 0x20) keys += " sec_rev_disabled=1";
    return "machine name=fuzz\n"
           "function 0:3:0.0 vendor=0x7A4E device=0x1000 subvendor=0x7A4E subdevice=0x0001 "
           "bar0=mem64p:0xF0000000:0x2000000 caps=pm,msi,msix,pcie driver=halv unit=0 model=halv" +
           keys + "\n";
}

}  // namespace

int FuzzTarget_halv_validate(const uint8_t* data, size_t size) {
    static fuzz::Scratch scratch;
    fuzz::InputReader input(data, size, kValidateFuzzMaxInput);
    const uint8_t settings = input.Byte();
    const uint32_t flags = input.Dword();
    const int32_t growth = static_cast<int16_t>(input.Word()) % kValidateFuzzMaxGrowth;
    struct Patch {
        uint16_t Offset;
        uint8_t Value;
    };
    std::vector<Patch> patches;
    while (input.More()) {
        const uint16_t offset = input.Word();
        patches.push_back({offset, input.Byte()});
    }

    auto host = fuzz::StartDeviceHost(scratch, ValidateFuzzMachine(settings));
    if (!host) return 0;
    emu::EmuPciFunction* function = host->Component<emu::EmuPciBus>().Find(0, 3, 0, 0);
    auto* model = function != nullptr ? dynamic_cast<emu::EmuHalvModel*>(function->Model.get()) : nullptr;
    FUZZ_CHECK(model != nullptr);
    if (model == nullptr) return 0;

    KopSetHost(host.get());
    KOP_ADAPTER_HANDLE handle = nullptr;
    if (KopInitializeOsEx(KOP_INIT_OS_QUIET | KOP_INIT_OS_DRIVERLESS) == KOP_SUCCESS) {
        KOP_DEVICE_LOCATION location{};
        location.Packed = KopMakePackedLocation(0, 3, 0, 0);
        if (KopInitializeAdapter(location, nullptr, &handle, 0x60002800) == KOP_SUCCESS) {
            const uint32_t choice = settings & 3;
            if (choice == 3) {
                std::vector<uint8_t> image = model->Adapter().Flash.Bytes();
                for (const Patch& p : patches) image[p.Offset % 256] = p.Value;
                (void)KopValidateImageForUpdate(handle, flags, image.data(), static_cast<uint32_t>(image.size()));
            } else {
                const uint32_t module = kValidateFuzzModules[choice];
                uint32_t module_size = 0;
                if (KopGetFlashModuleSize(handle, module, &module_size) == KOP_SUCCESS && module_size != 0 &&
                    module_size <= model->Adapter().Flash.size()) {
                    std::vector<uint8_t> bank(module_size);
                    (void)KopReadFlashModule(handle, module, 0, bank.data(), module_size);
                    const int64_t wanted = int64_t{module_size} + growth;
                    const size_t length = static_cast<size_t>(wanted < 1 ? 1 : wanted);
                    // An exact-size heap block, so that a read past the image is caught.
                    auto image = std::make_unique<uint8_t[]>(length);
                    for (size_t i = 0; i < length; ++i) image[i] = i < bank.size() ? bank[i] : 0xFF;
                    const size_t header = module == 14 ? 0 : (length >= kValidateFuzzHeader ? length - kValidateFuzzHeader : 0);
                    for (const Patch& p : patches) image[(header + p.Offset % kValidateFuzzHeader) % length] = p.Value;
                    (void)KopValidateModuleForUpdate(handle, module, flags, image.get(), static_cast<uint32_t>(length));
                }
            }
            FUZZ_CHECK(model->Peek(emu::halvreg::kMailbox) == 0xFFFFFFFF);
            FUZZ_CHECK(_KopHalvGetFamilyState(handle)->FlashOwnershipHeld == 0);
            FUZZ_CHECK(KopReleaseAdapter(handle) == KOP_SUCCESS);
        }
        KopExitOs();
    }
    fuzz::EndDeviceRun(host);
    return 0;
}

TARN_FUZZ_TARGET(halv_validate)
