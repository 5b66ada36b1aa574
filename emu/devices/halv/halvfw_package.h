// The emulated 100G firmware's package state: what package downloads (0x0C40) brought, the package
// list it answers (0x0C43), the sections it reads back (0x0C41) and an injectable download error.
// Tests read and set it on the adapter (EmuHalvAdapter::Package).
//
// Behaviour: 0x0C40 takes one 4,096-byte buffer; a buffer with the last-buffer bit (descriptor byte
// 16 bit 0) completes the download: the buffers received since the previous completion become the
// active package, its metadata section (type 1) names it in the package list (a new active entry
// that replaces an earlier downloaded one; the NVM entry stays, no longer active), and the global
// configuration lock answers "no work" from then on (Resources[4].NoWork). 0x0C41 fills each section
// of the build buffer sent (4,096 bytes or fewer, down to its data end; sections past what came are
// refused with return code 14) from the first section of the same type in the active package (a
// section with a count and an offset, such as type 58, gets the entries from the offset asked for;
// a type the package lacks reads as zero bytes). 0x0C43 answers the list (164 bytes, four entries at
// most). The firmware takes the commands with and without the BUF flag alike.
//
// Transmit topology: 0x0418 (byte 17 = 2) answers TopologyFlags in byte 16 and the topology in use
// (the last one a core reset applied, zero bytes for the default tree) in its buffer; 0x0417 takes
// byte 16 = 0x32 with a topology buffer (1 to 4,084 bytes) or 0x20 without one (return code 14
// otherwise), keeps the request and sets flag 0x20. The next core reset (CoreR bit of 0xB8190)
// applies it: with a buffer the scheduler runs 5 layers and the flags read 0x10, without it 9
// layers and 0; the reset also frees the global configuration lock.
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
    // The section types of every 0x0C41, in order, and the buffer length of every 0x0C41.
    std::vector<uint32_t> Uploads;
    std::vector<uint32_t> UploadLengths;

    // Transmit topology: the flags 0x0418 answers (0x10 a new topology is loaded, 0x20 a set was
    // issued); every 0x0417 in order (byte 16, the buffer, whether the sender held the global
    // configuration lock); the request the next core reset applies; the topology in use.
    uint8_t TopologyFlags = 0;
    struct TopologySet {
        uint8_t Flags = 0;
        std::vector<uint8_t> Buffer;
        bool LockHeld = false;
    };
    std::vector<TopologySet> TopologySets;
    std::optional<TopologySet> PendingTopology;
    std::vector<uint8_t> Topology;
    uint32_t CoreResets = 0;
};

struct EmuHalvAdapter;
// A core reset of the adapter: applies a pending transmit topology and frees the global
// configuration lock.
void HalvPackageCoreReset(EmuHalvAdapter& adapter);

}  // namespace emu
