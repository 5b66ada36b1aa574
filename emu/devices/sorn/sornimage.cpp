/*
 * Builds the contents of the emulated chip's flash: a base module at offset 0 that holds a size
 * byte and a pointer for each of four further modules, plus checksums over them. SornBuildNvmImage
 * fills the modules, then the base fields, then the checksums, and applies any requested damage
 * last; that order matters because the checksums cover what was written before. The lookup and
 * checksum functions read sizes and pointers back from the image itself, so they follow a damaged
 * map too. SornSpiDefaultImage leaves a build with default options pending on the flash chip.
 */
#include "devices/sorn/sornimage.h"

#include <algorithm>
#include <string>

#include "devices/sorn/sornspi.h"
#include "emupci.h"

namespace emu {

namespace {

using namespace sornimage;

// The base module's size byte and pointer position of a module; false for modules without them.
bool SornImageMapAt(uint32_t module, uint32_t* size_at, uint32_t* pointer_at) {
    switch (module) {
        case kMac:
            *size_at = 12;
            break;
        case kThird:
            *size_at = 16;
            break;
        case kBankA:
            *size_at = 20;
            break;
        case kBankB:
            *size_at = 24;
            break;
        default:
            return false;
    }
    *pointer_at = *size_at + 1;
    return true;
}

// Pointers are 24 bits, high byte first: 0x012345 is stored as 01 23 45, and bits above 23 are
// lost. Checksums and version words in the image are low byte first instead.
void SornImagePutPointer(std::vector<uint8_t>& image, uint32_t at, uint32_t pointer) {
    image[at] = static_cast<uint8_t>(pointer >> 16);
    image[at + 1] = static_cast<uint8_t>(pointer >> 8);
    image[at + 2] = static_cast<uint8_t>(pointer);
}

void SornImageFill(std::vector<uint8_t>& image, uint32_t from, uint32_t to, uint8_t seed) {
    // The value depends on the absolute position, so equal options give equal images. Since 7 x
    // 256 is 0 in a byte, the pattern alone would repeat every 256 bytes; adding i >> 8 makes
    // neighbouring blocks differ.
    for (uint32_t i = from; i < to && i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7 + (i >> 8) + seed);
}

// Byte sum of image[from, from + count) in 16 bits, leaving out the two bytes at skip (from-relative;
// ~0u: none).
uint16_t SornImageSum(const std::vector<uint8_t>& image, uint32_t from, uint32_t count, uint32_t skip) {
    uint16_t sum = 0;
    for (uint32_t i = 0; i < count; ++i) {
        // The test for ~0u is needed because skip + 1 would wrap to 0 and leave out the first
        // byte. Callers must make sure that the range lies in the image, as it is not checked
        // here.
        if (skip != ~0u && (i == skip || i == skip + 1)) continue;
        sum = static_cast<uint16_t>(sum + image[from + i]);
    }
    return sum;
}

bool SornImageInside(const std::vector<uint8_t>& image, uint32_t offset, uint32_t size) {
    // Offset 0 is the base module's place and what SornImageModuleOffset returns for a module it
    // cannot find, so it counts as missing. The sum is 64-bit so that a large offset cannot wrap
    // back into the image.
    return offset != 0 && uint64_t{offset} + size <= image.size();
}

void SornImagePutWord(std::vector<uint8_t>& image, uint32_t at, uint16_t value) {
    image[at] = static_cast<uint8_t>(value);
    image[at + 1] = static_cast<uint8_t>(value >> 8);
}

}  // namespace

void SornPutMacRecord(uint8_t* record, uint64_t mac) {
    // byte(0) is the most significant of the address's six bytes. The record holds the lower three
    // first: bytes m0 to m5 become 0, m3, m4, m5, m0, m1, m2, 0.
    const auto byte = [mac](int i) { return static_cast<uint8_t>(mac >> (8 * (5 - i))); };
    record[0] = 0;
    record[1] = byte(3);
    record[2] = byte(4);
    record[3] = byte(5);
    record[4] = byte(0);
    record[5] = byte(1);
    record[6] = byte(2);
    record[7] = 0;
}

uint32_t SornImageModuleOffset(const std::vector<uint8_t>& image, uint32_t module) {
    uint32_t size_at = 0, pointer_at = 0;
    if (module == kBase) return 0;
    if (!SornImageMapAt(module, &size_at, &pointer_at) || image.size() < kBaseBytes) return 0;
    return uint32_t{image[pointer_at]} << 16 | uint32_t{image[pointer_at + 1]} << 8 | image[pointer_at + 2];
}

uint32_t SornImageModuleSize(const std::vector<uint8_t>& image, uint32_t module) {
    uint32_t size_at = 0, pointer_at = 0;
    if (module == kBase) return kBaseBytes;
    if (!SornImageMapAt(module, &size_at, &pointer_at) || image.size() < kBaseBytes) return 0;
    return uint32_t{image[size_at]} * kUnit;
}

uint16_t SornImageChecksum(const std::vector<uint8_t>& image, uint32_t module) {
    if (image.size() < kBaseBytes) return 0;
    const uint32_t offset = SornImageModuleOffset(image, module);
    const uint32_t size = SornImageModuleSize(image, module);
    switch (module) {
        case kBase: {
            // The bank flag in the image picks the bank, not the active-bank pointer. The base
            // checksum covers that whole bank plus the base bytes before the checksum field, so
            // changing the flag or the active firmware makes the stored value stale, while the
            // other bank has no effect.
            const uint32_t bank = (image[kBankFlagAt] & kBankBActive) != 0 ? kBankB : kBankA;
            const uint32_t bank_at = SornImageModuleOffset(image, bank);
            const uint32_t bank_size = SornImageModuleSize(image, bank);
            if (!SornImageInside(image, bank_at, bank_size)) return 0;
            return static_cast<uint16_t>(SornImageSum(image, 0, kBaseChecksumAt, ~0u) +
                                         SornImageSum(image, bank_at, bank_size, ~0u) - kChecksumBase);
        }
        case kMac:
        case kThird: {
            if (!SornImageInside(image, offset, size)) return 0;
            // The module's own checksum bytes are left out of the sum, so the result does not
            // depend on what is stored there and can be computed before or after it is written.
            const uint32_t skip = module == kMac ? kMacChecksumAt : kThirdChecksumAt;
            return static_cast<uint16_t>(SornImageSum(image, offset, size, skip) - kChecksumBase);
        }
        default:
            return 0;
    }
}

void SornRefreshImageChecksums(std::vector<uint8_t>& image) {
    if (image.size() < kBaseBytes) return;
    for (const uint32_t module : {kMac, kThird}) {
        const uint32_t offset = SornImageModuleOffset(image, module);
        const uint32_t size = SornImageModuleSize(image, module);
        const uint32_t at = module == kMac ? kMacChecksumAt : kThirdChecksumAt;
        if (SornImageInside(image, offset, size) && at + 2 <= size)
            SornImagePutWord(image, offset + at, SornImageChecksum(image, module));
    }
    SornImagePutWord(image, kBaseChecksumAt, SornImageChecksum(image, kBase));
}

std::vector<uint8_t> SornBuildNvmImage(const SornImageOptions& o) {
    struct Placed {
        uint32_t Module, At;
        uint8_t Units;
    };
    const Placed placed[] = {
        {kMac, o.MacAt, o.MacUnits},
        {kThird, o.ThirdAt, o.ThirdUnits},
        {kBankA, o.BankAAt, o.BankAUnits},
        {kBankB, o.BankBAt, o.BankBUnits},
    };
    uint64_t end = kBaseBytes;
    for (const Placed& p : placed) end = std::max<uint64_t>(end, uint64_t{p.At} + uint64_t{p.Units} * kUnit);
    const uint32_t length = o.ImageBytes != 0 ? o.ImageBytes : static_cast<uint32_t>(end);
    // With ImageBytes 0 the image ends where the furthest module ends. It is at least as long as
    // the base module, whose fields are written without bounds checks, and untouched bytes read
    // 0xFF like erased flash.
    std::vector<uint8_t> image(std::max<uint32_t>(length, kBaseBytes), 0xFF);

    // Module contents first (a module placed past a short image is left out).
    SornImageFill(image, 0, kBaseChecksumAt, o.Seed);
    for (const Placed& p : placed) {
        const uint32_t size = uint32_t{p.Units} * kUnit;
        if (uint64_t{p.At} + size > image.size()) continue;
        if (p.Module == kMac) {
            SornImageFill(image, p.At, p.At + 128, o.Seed);
            // The records overwrite part of the pattern just laid down, so the fill has to come
            // first. Record n carries MacBase + n; the extra records below count from MacBase +
            // 0x100.
            for (uint32_t n = 0; n < kMacRecords; ++n)
                SornPutMacRecord(&image[p.At + kMacRecordsAt + kRecordBytes * n], o.MacBase + n);
            for (uint32_t n = 0; n < kExtraRecords; ++n)
                SornPutMacRecord(&image[p.At + kExtraRecordsAt + kRecordBytes * n], o.MacBase + 0x100 + n);
        } else if (p.Module == kThird) {
            SornImageFill(image, p.At, p.At + 256, static_cast<uint8_t>(o.Seed + 1));
        } else {
            // A bank's firmware: the whole bank is covered by module 23's checksum.
            SornImageFill(image, p.At, p.At + size, static_cast<uint8_t>(o.Seed + p.Module));
            image[p.At] = p.Module == kBankA ? 0xA0 : 0xB0;
            image[p.At + 1] = p.Module == kBankA ? 0x0A : 0x0B;
        }
    }

    // The base module's fields.
    const uint32_t active = o.BankBActive ? o.BankBAt : o.BankAAt;
    SornImagePutPointer(image, kActiveBankAt, active);
    for (uint32_t i = 0; i < 4; ++i) image[kVersionAt + i] = static_cast<uint8_t>(o.Version >> (8 * i));
    // The active bit is masked out of the other bits, so BankBActive alone decides it and the flag
    // agrees with the active-bank pointer stored above.
    image[kBankFlagAt] = static_cast<uint8_t>((o.BankFlagOtherBits & ~kBankBActive) | (o.BankBActive ? kBankBActive : 0));
    for (const Placed& p : placed) {
        uint32_t size_at = 0, pointer_at = 0;
        SornImageMapAt(p.Module, &size_at, &pointer_at);
        // Modules left out of a short image get their size and pointer too, so the map then points
        // past the end and the checksum functions treat them as absent.
        image[size_at] = p.Units;
        SornImagePutPointer(image, pointer_at, p.At);
    }
    for (uint32_t i = 0; i < 4; ++i) image[kETrackAt + i] = static_cast<uint8_t>(o.ETrack >> (8 * i));
    // Must follow the last field write, because the base checksum covers base module fields as
    // well as the active bank.
    SornRefreshImageChecksums(image);

    // Damage after the checksums, so that only the damage is wrong.
    uint32_t size_at = 0, pointer_at = 0;
    // False for the base module, which has no map entry: size and pointer damage then changes
    // nothing.
    const bool mapped = SornImageMapAt(o.DamageModule, &size_at, &pointer_at);
    switch (o.Damage) {
        case SornImageDamage::None:
            break;
        case SornImageDamage::SizeZero:
            if (mapped) image[size_at] = 0;
            break;
        case SornImageDamage::SizeFF:
            if (mapped) image[size_at] = 0xFF;
            break;
        case SornImageDamage::EmptyPointer:
            if (mapped) SornImagePutPointer(image, pointer_at, 0);
            break;
        case SornImageDamage::PastImage:
            if (mapped) {
                const uint32_t size = SornImageModuleSize(image, o.DamageModule);
                // Moves the module to half its size before the end, so that it overhangs by the
                // other half: size 0x2000 in an image of 0x10000 gives pointer 0xF000 and an end
                // of 0x11000. The min keeps the pointer from falling inside the base module.
                const auto at = static_cast<uint32_t>(image.size() - std::min<size_t>(image.size() - kBaseBytes, size / 2));
                SornImagePutPointer(image, pointer_at, at);
            }
            break;
        case SornImageDamage::BadChecksum: {
            // Modules without a checksum of their own, such as the banks, fall back to the base
            // checksum. Adding 1 in 16 bits gives a different value in every case, with 0xFFFF
            // becoming 0.
            const uint32_t module = o.DamageModule == kMac || o.DamageModule == kThird ? o.DamageModule : kBase;
            const uint32_t at = module == kBase    ? kBaseChecksumAt
                                : module == kMac   ? SornImageModuleOffset(image, kMac) + kMacChecksumAt
                                                   : SornImageModuleOffset(image, kThird) + kThirdChecksumAt;
            if (at + 2 <= image.size()) SornImagePutWord(image, at, static_cast<uint16_t>((image[at] | image[at + 1] << 8) + 1));
            break;
        }
    }
    return image;
}

void SornSpiDefaultImage(EmuSornSpi& spi, const EmuFunctionDesc& desc, uint64_t mac) {
    const std::string kind = desc.Get("nvm", "image");
    if (kind != "image" && kind != "blank") desc.Refuse("nvm=" + kind + ": image or blank");
    if (kind != "image") return;
    const uint32_t bytes = EmuSpiFlash::MemoryBytes(spi.Flash->Config());
    SornImageOptions options;
    // No image is prepared when the flash's memory is not its full configured size or is too small
    // for bank B at its default place.
    if (bytes != spi.Flash->Config().Size || bytes < options.BankBAt + uint32_t{options.BankBUnits} * kUnit) return;
    options.ImageBytes = bytes;
    options.MacBase = mac;
    // The options are captured by value because they are gone when this function returns, and the
    // image is built when the callback runs. ImageBytes equals the memory size, so the write
    // covers the whole flash.
    spi.PendingBuild = [options](EmuSornSpi& chip) { chip.Flash->Memory.WriteRange(0, SornBuildNvmImage(options)); };
}

}  // namespace emu
