// What the newest 10G generation's update checks read from an image and from the adapter's NVM: the
// security header of a module image (the adapter's own active bank of the option ROM, netlist or NVM
// module with header bytes changed and its length off by up to a few KiB, or the first bytes of a
// netlist image only), a combined image made of the adapter's flash, and the preserved-fields and
// factory-settings areas the revision checks and the end-of-manufacturing check walk, changed both
// on the emulated adapter and in the combined image's first shadow-RAM bank. Everything runs on an
// emulated adapter; nothing may be read past the image (the sanitizers watch), a netlist image
// shorter than its header is unsigned, a record found lies inside the shadow RAM, and the tools path
// and the flash ownership are free afterwards.
//
// Input: a settings byte (bits 0-1: option ROM, netlist, NVM module or combined image; bit 2 netlist
// authentication; bit 3 recovery mode; bit 4 security check disabled; bit 5 valid minimum-revision
// records; bit 6 the factory-settings netlist record; bit 7 manufacturing not finished), the
// validation flags (32 bits), the length change (signed 16 bits, module images), the length of the
// netlist image cut (16 bits, modulo 2,048), the factory-settings record sought (16 bits), then
// records of a 16-bit offset and a byte. Offset bit 15 clear: a header byte (offset from the header's
// start; the netlist's header in a combined image). Set: a byte of the adapter's shadow RAM and of
// the combined image's first bank: with bits 14:0 below 0x40 one of the pointer and size words 0x40,
// 0x61 and 0x62, below 0x4000 one of the preserved-fields area's first 512 words, else one of the
// factory-settings area's 2,048.
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "../../adapters/module3/dravo_i.h"
#include "../../adapters/module3/dravo_ruvik_pfa.h"
#include "../../adapters/module3/dravo_ruvik_validate.h"
#include "devices/dravo/dravomodel.h"
#include "devices/dravo/dravoruvik.h"
#include "devices/halv/halvstate.h"
#include "fuzz/devicerun.h"

int FuzzTarget_dravo_ruvik_validate(const uint8_t* data, size_t size);

namespace {

constexpr size_t kRuvikValidateFuzzMaxInput = 1024;
constexpr int32_t kRuvikValidateFuzzMaxGrowth = 4096;
constexpr uint32_t kRuvikValidateFuzzMaxCut = 2048;
constexpr uint32_t kRuvikValidateFuzzModules[] = {7, 13, 14};
constexpr uint32_t kRuvikValidateFuzzImageBytes = 0xE0000;  // the banks of the three modules
constexpr uint32_t kRuvikValidateFuzzNetlistEnd = 0xC0000;  // the end of the netlist's first bank
// Bytes of the first shadow-RAM bank a record may change: the PFA pointer, the factory-settings
// pointer and size; the PFA (word 0x600); the factory-settings area (word 0x800).
constexpr uint32_t kRuvikValidateFuzzPlaces[] = {0x80, 0x81, 0xC2, 0xC3, 0xC4, 0xC5};
constexpr uint32_t kRuvikValidateFuzzPfa = 0xC00, kRuvikValidateFuzzPfaBytes = 0x400;
constexpr uint32_t kRuvikValidateFuzzFactory = 0x1000, kRuvikValidateFuzzFactoryBytes = 0x1000;

std::string RuvikValidateFuzzMachine(uint8_t settings) {
    std::string keys;
    if (settings & 0x04) keys += " netlist_auth=1";
    if (settings & 0x08) keys += " recovery=1";
    if (settings & 0x10) keys += " sec_rev_disabled=1";
    if (settings & 0x20) keys += " minsrev_nvm=3 minsrev_orom=2 minsrev_netlist=1";
    if (settings & 0x40) keys += " factory_minsrev_netlist=1";
    if (settings & 0x80) keys += " eom=0";
    return "machine name=fuzz pyx_driver=loaded\n"
           "function 0:3:0.0 vendor=0x7A4E device=0x30A0 subvendor=0x7A4E subdevice=0x0001 revision=1 "
           "model=dravo bar0=mem32:0xF0000000:0x100000 bar1=mem32:0xF1000000:0x4000 caps=pm,msi,msix,pcie" +
           keys + "\n";
}

// The byte of the first shadow-RAM bank an area record changes.
uint32_t RuvikValidateFuzzAreaByte(uint16_t offset) {
    const uint32_t at = offset & 0x7FFFu;
    if (at < 0x40) return kRuvikValidateFuzzPlaces[at % std::size(kRuvikValidateFuzzPlaces)];
    if (at < 0x4000) return kRuvikValidateFuzzPfa + at % kRuvikValidateFuzzPfaBytes;
    return kRuvikValidateFuzzFactory + at % kRuvikValidateFuzzFactoryBytes;
}

struct RuvikValidateFuzzPatch {
    uint16_t Offset;
    uint8_t Value;
    bool Area() const { return (Offset & 0x8000u) != 0; }
};

// The tools path, the flash ownership and the firmware's NVM resource are all free.
void RuvikValidateFuzzNothingHeld(KOP_ADAPTER_HANDLE handle, emu::EmuHalvAdapter& firmware) {
    const KopDravoFamilyState* state = _KopDravoGetFamilyState(handle);
    FUZZ_CHECK(state->tools_aci_nesting == 0);
    FUZZ_CHECK(!state->flash_ownership_taken);
    FUZZ_CHECK(firmware.Resources[1].Owner == emu::EmuHalvResource::kFree);
}

// A module image of the adapter's active bank, `growth` bytes longer or shorter, its header changed.
void RuvikValidateFuzzModule(KOP_ADAPTER_HANDLE handle, uint32_t module, uint32_t flags, int32_t growth,
                             uint32_t cut, const std::vector<RuvikValidateFuzzPatch>& patches) {
    uint32_t module_size = 0;
    if (KopGetFlashModuleSize(handle, module, &module_size) != KOP_SUCCESS || module_size == 0) return;
    std::vector<uint8_t> bank(module_size);
    if (KopReadFlashModule(handle, module, 0, bank.data(), module_size) != KOP_SUCCESS) return;
    const int64_t wanted = int64_t{module_size} + growth;
    const size_t length = static_cast<size_t>(wanted < 1 ? 1 : wanted);
    // An exact-size heap block, so that a read past the image is caught.
    auto image = std::make_unique<uint8_t[]>(length);
    for (size_t i = 0; i < length; ++i) image[i] = i < bank.size() ? bank[i] : 0xFF;
    const size_t header =
        module == 14 || length < KOP_RUVIK_SECURITY_HEADER_BYTES ? 0 : length - KOP_RUVIK_SECURITY_HEADER_BYTES;
    for (const auto& p : patches) {
        if (!p.Area()) image[(header + p.Offset % KOP_RUVIK_SECURITY_HEADER_BYTES) % length] = p.Value;
    }
    (void)KopValidateModuleForUpdate(handle, module, flags, image.get(), static_cast<uint32_t>(length));
    if (module == 13) {
        (void)_KopRuvikCheckSecurityRevision(handle, module, image.get(), static_cast<uint32_t>(length));
        // The image's last `cut` bytes on their own: shorter than a header, never signed.
        const uint32_t tail = cut < length ? cut : static_cast<uint32_t>(length);
        if (tail != 0) {
            auto part = std::make_unique<uint8_t[]>(tail);
            for (uint32_t i = 0; i < tail; ++i) part[i] = image[length - tail + i];
            bool is_signed = true;
            const uint32_t status = _KopRuvikIsNetlistSigned(handle, part.get(), tail, &is_signed);
            FUZZ_CHECK(status == KOP_SUCCESS || status == KOP_CANNOT_CHECK_WHETHER_NETLIST_SIGNED);
            if (tail < KOP_RUVIK_SECURITY_HEADER_BYTES) FUZZ_CHECK(status == KOP_SUCCESS && !is_signed);
        }
    }
}

// A combined image of the adapter's first banks, the netlist's header and the first shadow-RAM bank
// changed: validated, and its preserved-fields checksum recomputed.
void RuvikValidateFuzzCombined(KOP_ADAPTER_HANDLE handle, emu::EmuHalvAdapter& firmware, uint32_t flags,
                               const std::vector<RuvikValidateFuzzPatch>& patches) {
    if (firmware.Flash.size() < kRuvikValidateFuzzImageBytes) return;
    auto image = std::make_unique<uint8_t[]>(kRuvikValidateFuzzImageBytes);
    firmware.Flash.ReadRange(0, image.get(), kRuvikValidateFuzzImageBytes);
    const uint32_t header = kRuvikValidateFuzzNetlistEnd - KOP_RUVIK_SECURITY_HEADER_BYTES;
    for (const auto& p : patches) {
        if (p.Area()) {
            image[RuvikValidateFuzzAreaByte(p.Offset)] = p.Value;
        } else {
            image[header + p.Offset % KOP_RUVIK_SECURITY_HEADER_BYTES] = p.Value;
        }
    }
    (void)KopValidateImageForUpdate(handle, flags, image.get(), kRuvikValidateFuzzImageBytes);
    (void)_KopRuvikUpdateChecksumInBuffer(handle, image.get(), kRuvikValidateFuzzImageBytes);
}

// The factory-settings and preserved-fields records the revision checks read from the adapter.
void RuvikValidateFuzzRecords(KOP_ADAPTER_HANDLE handle, uint16_t type) {
    uint32_t shadow_words = 0;
    FUZZ_CHECK(KopGetEepromSize(handle, &shadow_words) == KOP_SUCCESS);
    for (uint16_t sought : {type, KOP_RUVIK_TLV_NETLIST_MIN_SREV}) {
        uint32_t offset = 0;
        if (_KopRuvikGetFactorySettingsTlvOffset(handle, sought, &offset) == KOP_SUCCESS) {
            FUZZ_CHECK(offset >= 3 && offset < shadow_words);
        }
    }
    uint32_t revision = 0;
    (void)_KopRuvikGetFactoryMinSecRev(handle, &revision);
    uint8_t done = 0xA5;
    if (_KopRuvikIsEomDone(handle, &done) == KOP_SUCCESS) FUZZ_CHECK(done <= 1);
    for (uint32_t module : kRuvikValidateFuzzModules) {
        uint16_t words = 0;
        if (_KopRuvikGetTlvMinSecRev(handle, module, &words, nullptr) != KOP_SUCCESS) continue;
        FUZZ_CHECK(words == 3 || words == 5);
        std::vector<uint16_t> value(words);
        (void)_KopRuvikGetTlvMinSecRev(handle, module, &words, value.data());
    }
}

}  // namespace

int FuzzTarget_dravo_ruvik_validate(const uint8_t* data, size_t size) {
    static fuzz::Scratch scratch;
    fuzz::InputReader input(data, size, kRuvikValidateFuzzMaxInput);
    const uint8_t settings = input.Byte();
    const uint32_t flags = input.Dword();
    const int32_t growth = static_cast<int16_t>(input.Word()) % kRuvikValidateFuzzMaxGrowth;
    const uint32_t cut = input.Word() % kRuvikValidateFuzzMaxCut;
    const uint16_t type = input.Word();
    std::vector<RuvikValidateFuzzPatch> patches;
    while (input.More()) {
        const uint16_t offset = input.Word();
        patches.push_back({offset, input.Byte()});
    }

    fuzz::RunOnOpenedAdapter<emu::EmuDravoModel>(
        scratch, RuvikValidateFuzzMachine(settings), KOP_INIT_OS_QUIET | KOP_INIT_OS_SKIP_VERSION_CHECK,
        KOP_INIT_EEPROM | KOP_INIT_FLASH, [&](KOP_ADAPTER_HANDLE handle, emu::EmuDravoModel& model) {
            FUZZ_CHECK(model.Ruvik != nullptr);
            if (model.Ruvik == nullptr) return;
            emu::EmuHalvAdapter& firmware = model.Ruvik->Adapter();
            // The areas changed on the adapter: in its shadow RAM and in the flash's first bank.
            for (const auto& p : patches) {
                if (!p.Area()) continue;
                const uint32_t at = RuvikValidateFuzzAreaByte(p.Offset);
                if (at / 2 < firmware.ShadowRam.size()) {
                    uint16_t& word = firmware.ShadowRam[at / 2];
                    word = static_cast<uint16_t>(at % 2 == 0 ? (word & 0xFF00u) | p.Value
                                                             : (word & 0x00FFu) | p.Value << 8);
                }
                if (at < firmware.Flash.size()) firmware.Flash.Write(at, p.Value);
            }
            const uint32_t choice = settings & 3;
            if (choice == 3) {
                RuvikValidateFuzzCombined(handle, firmware, flags, patches);
            } else {
                RuvikValidateFuzzModule(handle, kRuvikValidateFuzzModules[choice], flags, growth, cut, patches);
            }
            RuvikValidateFuzzNothingHeld(handle, firmware);
            RuvikValidateFuzzRecords(handle, type);
            RuvikValidateFuzzNothingHeld(handle, firmware);
        });
    return 0;
}

TARN_FUZZ_TARGET(dravo_ruvik_validate)
