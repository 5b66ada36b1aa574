// The persistent store of the emulated adapters: what an adapter keeps between runs on the same
// emulated root (its flash image, its firmware's settings), one file per adapter under
// /var/db/emustore/ of the root, named after the machine ("machine name=...", default "default"),
// the model and the adapter's segment, bus and device:
//   /var/db/emustore/MACHINE-MODEL-SSSS-BB-DD.state
// A file holds named sections of bytes. Its format (little-endian):
//   "TARNSTORE1\n"                      11 bytes
//   section count                       u32, at most kMaxSections
//   per section: name length u16 (1 to kMaxName, printable ASCII), name, data length u32 (at most
//                kMaxData), data
//   FNV-1a checksum of everything before it, u32
// A file that is truncated, too long, malformed or fails its checksum is reported on standard error
// ("emulated machine: PATH: REASON; ...") and not used: the adapter is built from its machine line,
// and the next change replaces the file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace emu {

class EmuHost;

struct EmuStoreRecord {
    std::map<std::string, std::vector<uint8_t>> Sections;
    bool operator==(const EmuStoreRecord&) const = default;
};

class EmuAdapterStore {
public:
    static constexpr size_t kMaxSections = 16;
    static constexpr size_t kMaxName = 64;
    static constexpr uint32_t kMaxData = 32u << 20;
    static constexpr uint64_t kMaxFile = 64u << 20;

    enum class LoadResult { Absent, Loaded, Damaged };

    // The store of one adapter; the path is empty (nothing is kept) when the emulated root cannot
    // hold it.
    EmuAdapterStore(EmuHost& host, const std::string& model, uint32_t segment, uint32_t bus, uint32_t device);

    // Reads the file. Loaded fills the record; Absent and Damaged leave it empty (Damaged after the
    // report).
    LoadResult Load(EmuStoreRecord* record);
    // Writes the record when its bytes differ from what the file holds (as last read or written);
    // true when the file was written.
    bool Save(const EmuStoreRecord& record);

    const std::filesystem::path& Path() const { return Path_; }
    uint32_t Writes = 0;    // files written by Save
    std::string LastError;  // why the file was last refused or could not be written

    // The file's bytes for a record, and back: false with the reason for bytes that are no record.
    static std::vector<uint8_t> Encode(const EmuStoreRecord& record);
    static bool Decode(const uint8_t* data, size_t size, EmuStoreRecord* record, std::string* why);

private:
    std::filesystem::path Path_;
    std::vector<uint8_t> OnFile_;  // the file's bytes as last read or written; empty: unknown
};

}  // namespace emu
