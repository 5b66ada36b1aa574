// The persistent store of the emulated adapters: what an adapter keeps between runs on the same
// emulated root (its flash image, its firmware's settings), one file per adapter under
// /var/db/emustore/ of the root, named after the machine ("machine name=...", default "default"),
// the model and the adapter's segment, bus and device:
//   /var/db/emustore/MACHINE-MODEL-SSSS-BB-DD.state
// A file holds named sections of bytes. Its format (little-endian):
//   "TARNSTORE2\n"                      11 bytes
//   section count                       u32, at most kMaxSections
//   per section: name length u16 (1 to kMaxName, printable ASCII), name, data length u32 (at most
//                kMaxData), then the data in pages of kPage bytes (the last one shorter): a tag byte,
//                0 for a page whose bytes follow, 1 for a page of one repeated byte that follows
//   FNV-1a checksum of everything before it, u32
// A file that is truncated, too long, malformed, fails its checksum or is no regular file is reported
// on standard error ("emulated machine: PATH: REASON; ...") and not used: the adapter is built from
// its machine line.
//
// Writing is as flash programming: the file is replaced whole (a fresh temporary of the same
// directory, created exclusively and without following links, flushed to the disk, renamed over the
// store, the directory flushed), so that a run that ends at any point leaves the old or the new file.
//
// One adapter, many runs: runs on one root that open the same adapter meet one adapter. Its owner
// (the run whose firmware granted NVM ownership or holds NVM changes not yet committed) holds an
// exclusive lock on PATH.lock; the lock goes with the process. A run that takes the lock re-reads
// the store when another run replaced it since.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "devices/emuflashbytes.h"

namespace emu {

class EmuHost;

// A section's name is in Sections or in Flashes, never both. Flashes hold flash images: the file
// stores them as any section, but their erased pages are never spelled out in memory.
struct EmuStoreRecord {
    std::map<std::string, std::vector<uint8_t>> Sections;
    std::map<std::string, EmuFlashBytes> Flashes;
    bool operator==(const EmuStoreRecord&) const = default;
};

class EmuAdapterStore {
public:
    static constexpr size_t kMaxSections = 16;
    static constexpr size_t kMaxName = 64;
    static constexpr uint32_t kMaxData = 32u << 20;
    static constexpr uint64_t kMaxFile = 64u << 20;
    static constexpr uint32_t kPage = 4096;
    // How long, in real time, a run waits for another run that holds the adapter before its firmware
    // answers that the NVM stays busy.
    static constexpr uint32_t kForeignWaitMs = 20'000;

    enum class LoadResult { Absent, Loaded, Damaged };
    enum class LockResult { Held, Busy, Failed };

    // The store of one adapter; the path is empty when its directory lies outside the emulated root
    // (nothing is read, and nothing can be written).
    EmuAdapterStore(EmuHost& host, const std::string& model, uint32_t segment, uint32_t bus, uint32_t device);
    ~EmuAdapterStore();
    EmuAdapterStore(const EmuAdapterStore&) = delete;
    EmuAdapterStore& operator=(const EmuAdapterStore&) = delete;

    // Reads the file. Loaded fills the record; Absent and Damaged leave it empty (Damaged after the
    // report).
    LoadResult Load(EmuStoreRecord* record);
    // Replaces the file with the record when its bytes differ from what the file holds (as last read
    // or written); false with LastError when the file could not be replaced.
    bool Save(const EmuStoreRecord& record);
    // Whether another run replaced the file since it was last read or written here.
    bool ChangedElsewhere() const;

    // Takes the adapter's lock. While another process holds it, waits for it up to wait_ms of real
    // time (never more than what is left of kForeignWaitMs since this run first found it held): Busy
    // then. Failed (with LastError) when the lock file cannot be used.
    LockResult Lock(uint32_t wait_ms);
    // Lock, and when the lock is newly taken and another run replaced the file since, the file's
    // record handed to `reread` (when given) so that the adapter builds on what that run kept.
    LockResult Own(uint32_t wait_ms, const std::function<void(const EmuStoreRecord&)>& reread);
    void Unlock();
    bool Locked() const { return LockFd_ >= 0 && Locked_; }
    // Real milliseconds this run may still wait for the other holder (for the firmware's busy answer).
    uint32_t ForeignWaitLeftMs() const;

    const std::filesystem::path& Path() const { return Path_; }
    uint32_t Writes = 0;    // files written by Save
    std::string LastError;  // why the file was last refused or could not be written
    // Sections Load reads into the record's Flashes.
    std::set<std::string> FlashSections;
    // Injected interruption: the process ends (as when killed) in the middle of this write (1 the
    // first, 0 never), after half of the temporary's bytes are written.
    uint32_t EndAtWrite = 0;

    // The file's bytes for a record, and back: false with the reason for bytes that are no record.
    // Decode reads the sections named in flash_sections into the record's Flashes.
    static std::vector<uint8_t> Encode(const EmuStoreRecord& record);
    static bool Decode(const uint8_t* data, size_t size, EmuStoreRecord* record, std::string* why,
                       const std::set<std::string>& flash_sections = {});

private:
    struct Identity {
        uint64_t Device = 0, Inode = 0, Size = 0;
        int64_t ModifiedNs = 0;
        bool Known = false;
        bool operator==(const Identity&) const = default;
    };
    int OpenDirectory(bool create);
    Identity FileIdentity() const;

    std::filesystem::path Path_;
    std::string Name_;              // the file's name in its directory
    std::vector<uint8_t> OnFile_;   // the file's bytes as last read or written; empty: unknown
    Identity Seen_;                 // the file as last read or written here
    int LockFd_ = -1;
    bool Locked_ = false;
    uint64_t ForeignSinceMs_ = 0;   // real time this run first found the lock held elsewhere; 0: not
    uint32_t Temporaries_ = 0;
};

}  // namespace emu
