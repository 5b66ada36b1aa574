// The 10G model's host-interface commands of the Sarvo family's NVM (dravosync.h): 0x31 reads shadow-RAM
// words, 0x33 writes one (into the shadow RAM only), 0x36 commits the shadow RAM into the flash's other
// bank, which becomes the active one (dravostate.h), and into the store; 0x3A writes SarvoEM_a's
// feature configuration or immediate fields (dravosarvoem.h). Byte addresses and lengths in the
// requests are big-endian; words are little-endian.
#include <map>

#include "devices/dravo/dravomodel.h"
#include "devices/dravo/dravonvm.h"
#include "devices/dravo/dravosarvoem.h"
#include "devices/dravo/dravostate.h"
#include "devices/dravo/dravosync.h"

namespace emu {

namespace {

constexpr uint32_t kHifLongHeaderBytes = 12;  // the read's reply: header, address, length, then the words

// 0x31: bytes 4-7 the byte address, 8-9 the length in bytes; the reply keeps them and carries the
// words from byte 12 on, its 11-bit length (byte 1 and bits 7:5 of byte 2) the data bytes.
void ReadShadowRam(EmuDravoHifCommand& c) {
    c.Adapter.Materialise();
    const uint32_t first = c.Big32(4) / 2;
    const uint32_t bytes = c.Big16(8) & ~1u;
    if (bytes == 0 || kHifLongHeaderBytes + bytes > dravosync::kBufferBytes ||
        uint64_t{first} + bytes / 2 > c.Adapter.NvmWords.size()) {
        c.Status = dravosync::kStatusFailed;
        return;
    }
    c.Reply.assign(kHifLongHeaderBytes + bytes, 0);
    c.Reply[0] = 0x31;
    c.Reply[1] = static_cast<uint8_t>(bytes);
    c.Reply[2] = static_cast<uint8_t>(((bytes >> 8) & 0x7) << 5);
    for (uint32_t i = 4; i < kHifLongHeaderBytes; ++i) c.Reply[i] = c.Byte(i);
    for (uint32_t i = 0; i < bytes / 2; ++i) {
        const uint16_t word = c.Adapter.NvmWords[first + i];
        c.Reply[kHifLongHeaderBytes + 2 * i] = static_cast<uint8_t>(word);
        c.Reply[kHifLongHeaderBytes + 2 * i + 1] = static_cast<uint8_t>(word >> 8);
    }
}

// 0x33: bytes 4-7 the byte address, 8-9 the length (2), the word at bytes 12-13.
void WriteShadowRam(EmuDravoHifCommand& c) {
    c.Adapter.Materialise();
    const uint32_t word = c.Big32(4) / 2;
    if (c.Big16(8) != 2 || word >= c.Adapter.NvmWords.size()) {
        c.Status = dravosync::kStatusFailed;
        return;
    }
    DravoNvmStoreWords(c.Adapter, {{word, static_cast<uint16_t>(c.Byte(12) | c.Byte(13) << 8)}});
}

// 0x36: the shadow RAM goes to the flash and the store; a store that cannot be written fails it.
void CommitShadowRam(EmuDravoHifCommand& c) {
    if (DravoCommitShadowRam(c.Adapter) != EmuDravoAdapter::kStoreCodes.Ok) c.Status = dravosync::kStatusFailed;
}

// 0x3A: byte 4 the module (0 feature configuration, 1 immediate fields), bytes 8-9 the data length,
// items of ID and value (big-endian words) from byte 12 on; every ID must be one of the module's.
void WriteNvmConfiguration(EmuDravoHifCommand& c) {
    const uint8_t module = c.Byte(4);
    const uint32_t bytes = c.Big16(8);
    if (c.Adapter.Variant.Generation != EmuDravoGeneration::SarvoEmA || module > 1 || bytes % 4 != 0 ||
        kHifLongHeaderBytes + bytes > dravosync::kBufferBytes) {
        c.Status = dravosync::kStatusFailed;
        return;
    }
    c.Adapter.Materialise();
    const uint16_t pointer = c.Adapter.Word(module == 0 ? sarvoemnvm::kFeaturePointer : sarvoemnvm::kImmediatePointer);
    if ((pointer & 0x7FFF) == 0x7FFF) {
        c.Status = dravosync::kStatusFailed;
        return;
    }
    const uint32_t start = module == 0 && (pointer & 0x8000) != 0 ? (pointer & 0x7FFFu) * 2048 : pointer;
    const uint32_t items = c.Adapter.Word(start) / 2;
    std::map<uint32_t, uint16_t> changes;
    for (uint32_t at = kHifLongHeaderBytes; at < kHifLongHeaderBytes + bytes; at += 4) {
        const uint16_t id = c.Big16(at);
        uint32_t k = 0;
        while (k < items && c.Adapter.Word(start + 1 + 2 * k) != id) ++k;
        if (k == items) {
            c.Status = dravosync::kStatusFailed;
            return;
        }
        changes[start + 2 + 2 * k] = c.Big16(at + 2);
    }
    DravoNvmStoreWords(c.Adapter, changes);
    if (DravoCommitShadowRam(c.Adapter) != EmuDravoAdapter::kStoreCodes.Ok) c.Status = dravosync::kStatusFailed;
}

constexpr EmuDravoHifHandler kHifNvmHandlers[] = {
    {0x31, ReadShadowRam},
    {0x33, WriteShadowRam},
    {0x36, CommitShadowRam},
    {0x3A, WriteNvmConfiguration},
};

}  // namespace

std::span<const EmuDravoHifHandler> DravoHifNvmHandlers() { return kHifNvmHandlers; }

}  // namespace emu
