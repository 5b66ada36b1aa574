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
// The directory is reached from the root the run opened once, one name at a time, never through a
// symbolic link, and kept for the run (EmuHost::TreeDirectory): every read, lock, temporary, rename
// and flush goes through that descriptor. A link on the way refuses the store (reported with the
// path and the reason): nothing of it is read and nothing is written, so that the line's image never
// replaces a store that sits elsewhere, nor stands for it: the lock fails, and with it whatever
// needs the adapter's NVM. A root that cannot hold the directory or the lock file (read-only, no
// directory there, a name too long) leaves the adapter read-only for the run: what reads it works
// unlocked, as no other run can write there either, and every write is refused with the reason.
//
// Writing is as flash programming: the file is replaced whole (a fresh temporary of the same
// directory, created exclusively and without following links, flushed to the disk, renamed over the
// store, the directory flushed), so that a run that ends at any point leaves the old or the new file.
//
// One adapter, many runs: runs on one root that open the same adapter meet one adapter. Its owner
// (the run whose firmware granted NVM ownership or holds NVM changes not yet committed) holds an
// exclusive lock on PATH.lock; the lock goes with the process. A run that takes the lock re-reads
// the store when another run replaced it since, and removes the temporaries (NAME.tmp.PID.N) that
// runs ended in the middle of a write left behind. A run that waited out another run's hold says so.
//
// Every device model keeps its adapter's store through EmuStoredAdapter (below), which holds the
// discipline in one place:
// - Durable at each NVM commit: the command that completes an NVM change calls Commit, which writes
//   the store before the command is answered. NVM words changed before that are Pending: a run that
//   ends first loses them, as on a power cut. Flash written directly (erases, pages, pins, windows) is
//   Dirty: written with the next commit, or when the adapter goes (SaveAtEnd).
// - Owned while changing: a change first calls ClaimForChange (or Own), which takes the lock, waiting
//   for another run up to what is left of kForeignWaitMs; the run keeps it while it holds the NVM
//   resource (the model says so) or has anything Pending or Dirty; Disown gives it back after that.
// - Built on what was kept: when the lock is newly taken and another run replaced the file, the file's
//   record is loaded (the model's Load); an image still waiting in PendingBuild is then never built.
// - A commit never writes an older state over another run's commit: a commit with nothing pending,
//   nothing dirty and no lock takes the lock first (so the store is re-read when it changed), and
//   while another run holds it answers success without writing (all of this run is already durable).
//
// Section names: a model keeps its flash image in kEmuStoreFlashSection and its firmware's other state
// in kEmuStoreFirmwareSection. The 100G model's firmware state keeps its older name "settings": stores
// already on disk carry it, and a renamed section would make them not fit.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "devices/emufault.h"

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

    enum class LoadResult { Absent, Loaded, Damaged, Refused };
    enum class LockResult { Held, Busy, Failed };

    // The store of one adapter in the host's /var/db/emustore.
    EmuAdapterStore(EmuHost& host, const std::string& model, uint32_t segment, uint32_t bus, uint32_t device);
    ~EmuAdapterStore();
    EmuAdapterStore(const EmuAdapterStore&) = delete;
    EmuAdapterStore& operator=(const EmuAdapterStore&) = delete;

    // Reads the file. Loaded fills the record; Absent, Damaged and Refused (the directory) leave it
    // empty (Damaged and Refused after the report).
    LoadResult Load(EmuStoreRecord* record);
    // Replaces the file with the record when its bytes differ from what the file holds (as last read
    // or written); false with LastError when the file could not be replaced.
    bool Save(const EmuStoreRecord& record);
    // Whether another run replaced the file since it was last read or written here.
    bool ChangedElsewhere() const;

    // Takes the adapter's lock. While another process holds it, waits for it up to wait_ms of real
    // time (never more than what is left of kForeignWaitMs since this run first found it held): Busy
    // then. Failed (with LastError) when the lock file cannot be used or the store is refused. Held
    // without a lock when the root cannot hold the lock file (ReadOnly).
    LockResult Lock(uint32_t wait_ms);
    // Lock, and when the lock is newly taken and another run replaced the file since, the file's
    // record handed to `reread` (when given) so that the adapter builds on what that run kept.
    LockResult Own(uint32_t wait_ms, const std::function<void(const EmuStoreRecord&)>& reread);
    void Unlock();
    bool Locked() const { return LockFd_ >= 0 && Locked_; }
    // The root cannot hold this store's lock: nothing is written in this run.
    bool ReadOnly() const { return !ReadOnlyWhy_.empty(); }
    // Real milliseconds this run may still wait for the other holder (for the firmware's busy answer).
    uint32_t ForeignWaitLeftMs() const;

    const std::filesystem::path& Path() const { return Path_; }
    // A notice about this store: "PATH: TEXT".
    void Report(const std::string& text) const;
    uint32_t Writes = 0;    // files written by Save
    std::string LastError;  // why the file was last refused or could not be written
    // Sections Load reads into the record's Flashes.
    std::set<std::string> FlashSections;
    // Injected interruption, the knob store_end=end[:N][@SKIP]: each file write is an occasion; a
    // write the fault takes ends the process (as when killed) after half of the temporary's bytes
    // are written.
    EmuFaultKnob EndFault;

    // The file's bytes for a record, and back: false with the reason for bytes that are no record.
    // Decode reads the sections named in flash_sections into the record's Flashes.
    static std::vector<uint8_t> Encode(const EmuStoreRecord& record);
    static bool Decode(const uint8_t* data, size_t size, EmuStoreRecord* record, std::string* why,
                       const std::set<std::string>& flash_sections = {});

private:
    // The file as a run sees it without reading it: its inode, size and times, and the count of
    // replacements the runs that write it keep in its lock file (inodes are reused and file times are
    // coarse, so a replacement may keep all the others).
    struct Identity {
        uint64_t Device = 0, Inode = 0, Size = 0;
        int64_t ModifiedNs = 0, ChangedNs = 0;
        uint64_t Replacements = 0;
        bool Known = false;
        bool ReplacementsKnown = false;  // read under the lock
    };
    // The same file by what a look without reading tells: the counts of replacements count when both
    // are known.
    static bool SameFile(const Identity& a, const Identity& b);
    // The kept directory, or -1 with the reason and the error (EmuHost::TreeDirectory).
    int OpenDirectory(bool create, std::string* why, int* error) const;
    void RemoveLeftTemporaries(int directory) const;
    // The directory is refused (a link on the way): said, and kept in LastError.
    void TellRefusal(const std::string& why);
    Identity FileIdentity() const;
    LoadResult ReadFile(std::vector<uint8_t>* bytes, std::string* why) const;
    // Under the lock: whether another run replaced the file since it was last read or written here.
    // The same identity, replacement count included, is the same file; another identity has its bytes
    // compared with those last seen (and, when they are the same, becomes the identity seen).
    bool ReplacedSinceSeen();
    // The count of replacements in the lock file (0 while it has none), and one more after a write.
    uint64_t Replacements() const;
    void CountReplacement();
    // The directory's modification time in nanoseconds; -1 when it cannot be had.
    int64_t DirectoryStamp(int directory) const;

    EmuHost* Host_;
    std::filesystem::path Path_;    // for messages: the host path by its names
    std::string Name_;              // the file's name in its directory
    std::string ReadOnlyWhy_;       // why the root cannot hold the lock; empty: it can
    bool BusyTold_ = false;         // the other run's hold was reported
    std::vector<uint8_t> OnFile_;   // the file's bytes as last read or written; empty: unknown
    Identity Seen_;                 // the file as last read or written here
    int LockFd_ = -1;
    bool Locked_ = false;
    uint64_t ForeignSinceMs_ = 0;   // real time this run first found the lock held elsewhere; 0: not
    uint32_t Temporaries_ = 0;
    // The directory's stamp when this run last looked for left temporaries (or wrote there under the
    // lock); -1: not looked for yet.
    int64_t TemporariesStamp_ = -1;
};

inline constexpr const char* kEmuStoreFlashSection = "flash";
inline constexpr const char* kEmuStoreFirmwareSection = "firmware";

// The firmware's return codes for a commit or a claim: done, another run keeps the adapter past the
// wait, the store (or its lock) cannot be written.
struct EmuStoreCodes {
    uint16_t Ok, Busy, Io;
};

// The store side of an adapter shared by a model's functions. Adapter derives from
// EmuStoredAdapter<Adapter> and gives:
//   static constexpr EmuStoreCodes kStoreCodes;
//   EmuStoreRecord Record();             what the store keeps
//   bool Load(EmuStoreRecord record);    takes a record when it fits (else RefuseRecord)
//   bool KeepsStore() const;             one of its functions holds the NVM resource, or another
//                                        NVM operation of this run is still open
// and calls SaveAtEnd() first in its destructor.
template <class Adapter>
class EmuStoredAdapter {
public:
    // The persistent store (null: nothing is kept between runs), and what of this run is not in it yet.
    std::unique_ptr<EmuAdapterStore> Store;
    bool Pending = false;
    bool Dirty = false;
    // The image built when something first reaches the NVM (Materialise); null once built or replaced.
    std::function<void(Adapter&)> PendingBuild;

    void Materialise() {
        if (!PendingBuild) return;
        std::function<void(Adapter&)> build = std::move(PendingBuild);
        PendingBuild = nullptr;
        build(Self());
    }

    // Writes the store now: Ok, or Io when it cannot be written (the changes stay pending).
    uint16_t Commit() {
        const EmuStoreCodes& codes = Adapter::kStoreCodes;
        if (Store && !Pending && !Dirty && !Store->Locked()) {
            switch (Own(0)) {
                case EmuAdapterStore::LockResult::Held:
                    break;
                case EmuAdapterStore::LockResult::Busy:
                    return codes.Ok;
                default:
                    return codes.Io;
            }
        }
        Materialise();
        if (Store && !Store->Save(Self().Record())) {
            Pending = true;  // not durable: kept for a later commit, lost if the run ends first
            return codes.Io;
        }
        Pending = false;
        Dirty = false;
        Disown();
        return codes.Ok;
    }

    // Takes the adapter (the store's lock), waiting up to wait_ms of real time for another run; with
    // reread, loads what another run kept since.
    EmuAdapterStore::LockResult Own(uint32_t wait_ms, bool reread = true) {
        if (!Store) return EmuAdapterStore::LockResult::Held;
        if (!reread) return Store->Own(wait_ms, nullptr);
        return Store->Own(wait_ms, [this](const EmuStoreRecord& record) {
            if (Self().Load(record)) PendingBuild = nullptr;
        });
    }

    // Before a register write that may change what the store keeps (NVM words or flash written
    // directly): the adapter is owned first, and built on what another run kept since, so that the
    // write goes under the lock and the end of the run writes no older state over another run's.
    // The write goes on whatever the claim answers (the hardware never refuses it); afterwards
    // Disown gives the adapter back when nothing changed.
    void ClaimForWrite() {
        if (Store && !Store->Locked() && !Store->ReadOnly()) Own(Store->ForeignWaitLeftMs(), !Dirty && !Pending);
    }

    // Lines from a pin register into a SPI chip whose bytes are kept: a frame that ends with a program,
    // an erase or a status write goes under the store's lock (ClaimForWrite); reading frames leave
    // the store alone.
    template <class SpiChip>
    void SetKeptPins(SpiChip& chip, bool selected, bool clock, bool data_in) {
        const bool writes = chip.EndMayWrite(selected);
        if (writes) ClaimForWrite();
        chip.SetPins(selected, clock, data_in);
        if (writes) Dirty = true;
        Disown();
    }

    // Gives the adapter back when nothing of this run keeps it.
    void Disown() {
        if (Store && !Pending && !Dirty && !Self().KeepsStore()) Store->Unlock();
    }

    // Owns the adapter for an NVM change: Ok, Busy while another run keeps it past the wait, Io when
    // the store's lock cannot be used or nothing can be written (ReadOnly).
    uint16_t ClaimForChange() {
        const EmuStoreCodes& codes = Adapter::kStoreCodes;
        switch (Own(Store ? Store->ForeignWaitLeftMs() : 0)) {
            case EmuAdapterStore::LockResult::Held:
                return Store && Store->ReadOnly() ? codes.Io : codes.Ok;
            case EmuAdapterStore::LockResult::Busy:
                return codes.Busy;
            default:
                return codes.Io;
        }
    }

protected:
    // The end of the run: flash written directly is kept; changes waiting for their commit are lost,
    // as on a power cut.
    void SaveAtEnd() {
        if (Dirty && !Pending && Store && Own(Store->ForeignWaitLeftMs(), false) == EmuAdapterStore::LockResult::Held)
            Store->Save(Self().Record());
    }

    // A record that does not fit the adapter: said on standard error, and false for Load.
    bool RefuseRecord(const char* why) {
        Store->LastError = why;
        Store->Report(std::string(why) + "; the adapter is built from its machine line");
        return false;
    }

private:
    Adapter& Self() { return static_cast<Adapter&>(*this); }
};

}  // namespace emu
