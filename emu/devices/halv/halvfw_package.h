// The emulated 100G firmware's package state: what package downloads (0x0C40) brought, the package
// list it answers (0x0C43), the sections it reads back (0x0C41) and an injectable download error.
// Tests read and set it on the adapter (EmuHalvAdapter::Package).
//
// Behaviour: 0x0C40 takes one 4,096-byte buffer; a buffer with the last-buffer bit (descriptor byte
// 16 bit 0) completes the download: the buffers received since the previous completion become the
// active package, its metadata section (type 1) names it in the package list (a new active entry
// that replaces an earlier downloaded one; the NVM entry stays, no longer active), and the global
// configuration lock answers "no work" from then on (Resources[4].NoWork). 0x0C41 fills each section
// of the build buffer sent from the first section of the same type in the active package (a
// section with a count and an offset, such as type 58, gets the entries from the offset asked for;
// a type the package lacks reads as zero bytes). 0x0C43 answers the list (164 bytes, four entries at
// most). The firmware takes the commands with and without the BUF flag alike.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace emu {

struct EmuHalvPackageEntry {
    std::array<uint8_t, 4> Version{};
    std::string Name;  // 28 bytes at most
    uint32_t TrackId = 0;
    bool InNvm = false;
    bool Active = false;
    bool ActiveAtBoot = false;
    bool Modified = false;
};

struct EmuHalvPackageState {
    // The firmware's package list; at power-on the package in the NVM, active.
    std::vector<EmuHalvPackageEntry> List = {
        {{1, 3, 1, 0}, "HALV NVM Package", 0xC0000001, true, true, true, false},
    };
    // Every 0x0C40 received, in order: the buffer, its last-buffer bit, and whether the sending
    // function held the global configuration lock.
    struct Download {
        std::vector<uint8_t> Buffer;
        bool Last = false;
        bool LockHeld = false;
    };
    std::vector<Download> Downloads;
    // The buffers of the download under way, and those of the active downloaded package.
    std::vector<std::vector<uint8_t>> Pending;
    std::vector<std::vector<uint8_t>> Active;
    // A download error: the 0x0C40 whose index in Downloads equals At is answered with ReturnCode
    // (e.g. 24-28), Offset and Info written into the buffer's first two u32, and not taken.
    struct Error {
        uint32_t At = 0;
        uint16_t ReturnCode = 0;
        uint32_t Offset = 0;
        uint32_t Info = 0;
    };
    std::optional<Error> DownloadError;
    // The section types of every 0x0C41, in order.
    std::vector<uint32_t> Uploads;
};

}  // namespace emu
