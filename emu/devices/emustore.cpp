/*
 * Keeps each adapter's state in its own file, shared by several running processes. Encode packs
 * named byte sections and flashes into a paged, checksummed image, Decode unpacks it or refuses it
 * whole, and Save swaps in a finished temporary by renaming it. Load and Save remember the file's
 * bytes and identity in OnFile_ and Seen_, from which later calls tell whether another run
 * replaced it. A separate lock file orders the runs and holds a count of replacements. Save takes
 * no lock itself, so a caller goes through Own, changes its record, saves, and then unlocks.
 */
#include "devices/emustore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "emuhost.h"

namespace emu {

namespace {

constexpr char kMagic[] = "TARNSTORE2\n";
// Leaves out the string's closing zero, which is not part of the file.
constexpr size_t kMagicSize = sizeof(kMagic) - 1;
constexpr uint8_t kLiteralPage = 0, kFilledPage = 1;
constexpr const char* kLockUnusable = "its lock cannot be used";

// 32-bit FNV-1a. The unrolled steps must give the same value as the byte loop after them, since
// checksums in existing files depend on it.
uint32_t Fnv1a(const uint8_t* data, size_t size) {
    constexpr uint32_t kPrime = 16777619u;
    uint32_t hash = 2166136261u;
    size_t i = 0;
    // Eight bytes a step: a whole store file is hashed on every load and every write.
    for (; i + 8 <= size; i += 8) {
        const uint8_t* at = data + i;
        hash = (hash ^ at[0]) * kPrime;
        hash = (hash ^ at[1]) * kPrime;
        hash = (hash ^ at[2]) * kPrime;
        hash = (hash ^ at[3]) * kPrime;
        hash = (hash ^ at[4]) * kPrime;
        hash = (hash ^ at[5]) * kPrime;
        hash = (hash ^ at[6]) * kPrime;
        hash = (hash ^ at[7]) * kPrime;
    }
    for (; i < size; ++i) hash = (hash ^ data[i]) * kPrime;
    return hash;
}

// Low byte first whatever the host's byte order: 0x1234 in two bytes is 34 12. Higher bytes that
// do not fit are dropped.
void PutLe(std::vector<uint8_t>& out, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// A bounded reader over the file's bytes.
struct Reader {
    const uint8_t* Data;
    size_t Size;
    size_t At = 0;
    // At never passes Size, so the subtraction cannot wrap where a sum could. A failed take leaves
    // the position and the value alone. The count is at most 4, the width of the result.
    bool Take(size_t count, uint32_t* value) {
        if (Size - At < count) return false;
        *value = 0;
        for (size_t i = 0; i < count; ++i) *value |= static_cast<uint32_t>(Data[At + i]) << (8 * i);
        At += count;
        return true;
    }
};

// Machine names become part of a file name: letters, digits, '.', '-' and '_' stay, the rest is '_'.
std::string FileWord(const std::string& text) {
    std::string word;
    for (char c : text.substr(0, 64)) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        // A dot is kept only after another character, so ".." becomes "_." and the word can be
        // neither a hidden file nor a parent directory.
        word += keep || (c == '.' && !word.empty()) ? c : '_';
    }
    return word.empty() ? "default" : word;
}

// The waits are for other processes, so they run on real time, not the host's virtual time, and
// the monotonic clock keeps a changed wall clock from stretching them.
uint64_t RealMilliseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1'000'000;
}

bool WriteAll(int fd, const uint8_t* data, size_t size) {
    // A write may take only part of the data, so the loop goes on from where it stopped. An
    // interrupted call is repeated; a result of 0 counts as failure, or the loop might not end.
    while (size != 0) {
        ssize_t done = write(fd, data, size);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return false;
        data += done;
        size -= static_cast<size_t>(done);
    }
    return true;
}

// Closes a descriptor when it goes.
struct Fd {
    // -1 means nothing to close. Code that closes the descriptor itself must put -1 back, or the
    // destructor would close a number that may belong to another file by then.
    int Value = -1;
    ~Fd() {
        if (Value >= 0) close(Value);
    }
};

constexpr const char* kDirectory = "/var/db/emustore";
// A run that has waited this long for another run's hold says so (once).
constexpr uint64_t kToldAfterMs = 1000;

// Failures of the root rather than of what was planted in it: nothing can be kept there.
bool RootCannotHold(int error) {
    // ELOOP is left out: a link on the way makes Lock refuse the store, not treat the root as
    // read-only.
    return error == EROFS || error == EACCES || error == EPERM || error == ENOTDIR || error == ENAMETOOLONG ||
           error == ENOSPC || error == EDQUOT;
}

}  // namespace

EmuAdapterStore::EmuAdapterStore(EmuHost& host, const std::string& model, uint32_t segment, uint32_t bus,
                                 uint32_t device)
    : Host_(&host) {
    // Fits the longest name: two words of at most 64 characters, the numbers, dashes and suffix
    // make 146 characters and the closing zero.
    char name[160];
    std::snprintf(name, sizeof(name), "%s-%s-%04x-%02x-%02x.state",
                  FileWord(host.Machine().Get("name", "default")).c_str(), FileWord(model).c_str(), segment & 0xFFFF,
                  bus & 0xFF, device & 0xFF);
    Name_ = name;
    Path_ = host.LexicalHostPath(std::string(kDirectory) + "/" + name);
}

EmuAdapterStore::~EmuAdapterStore() {
    // Closing the lock file also lets go of a lock that is still held.
    if (LockFd_ >= 0) close(LockFd_);
}

void EmuAdapterStore::Report(const std::string& text) const { Host_->Notice(Path_.string() + ": " + text); }

namespace {

// Encode writes one file page for each flash page, so the two sizes have to agree.
static_assert(EmuFlashBytes::kPageSize == EmuAdapterStore::kPage, "a flash page is a page of the file");

// One page of a section: a repeated byte as a filled page, anything else literally.
void PutPage(std::vector<uint8_t>& out, const uint8_t* page, size_t length) {
    // Comparing the page with itself one byte on succeeds only if all bytes are equal. FF FF FF FF
    // shrinks to two bytes, while FF FF 00 FF is kept with its tag as five. The length must be at
    // least 1; a single byte compares as filled.
    if (std::memcmp(page, page + 1, length - 1) == 0) {
        out.push_back(kFilledPage);
        out.push_back(page[0]);
    } else {
        out.push_back(kLiteralPage);
        out.insert(out.end(), page, page + length);
    }
}

// Writes the name's length in two bytes, the name, and the data length in four. A record has to
// stay within the limits Decode checks, or it cannot be read back.
void PutHead(std::vector<uint8_t>& out, const std::string& name, size_t size) {
    PutLe(out, static_cast<uint32_t>(name.size()), 2);
    out.insert(out.end(), name.begin(), name.end());
    PutLe(out, static_cast<uint32_t>(size), 4);
}

}  // namespace

// Writes the head, the section count, the sections and a checksum. Equal records must give equal
// bytes, because Save compares the result with what is on file to decide whether to write.
std::vector<uint8_t> EmuAdapterStore::Encode(const EmuStoreRecord& record) {
    std::vector<uint8_t> out(kMagic, kMagic + kMagicSize);
    size_t count = record.Flashes.size();
    // A name present in both maps counts once: the flash stands for it and the byte section is
    // left out.
    for (const auto& section : record.Sections) count += record.Flashes.count(section.first) == 0 ? 1 : 0;
    PutLe(out, static_cast<uint32_t>(count), 4);
    // Both kinds of section in the order of their names, as one map would give them.
    auto bytes = record.Sections.begin();
    auto flash = record.Flashes.begin();
    while (bytes != record.Sections.end() || flash != record.Flashes.end()) {
        // Takes the smaller name of the two. On a tie the flash goes first, and the byte section
        // of that name is passed over in a later round.
        if (flash == record.Flashes.end() || (bytes != record.Sections.end() && bytes->first < flash->first)) {
            const std::vector<uint8_t>& data = bytes->second;
            if (record.Flashes.count(bytes->first) == 0) {
                PutHead(out, bytes->first, data.size());
                for (size_t at = 0; at < data.size(); at += kPage)
                    PutPage(out, data.data() + at, std::min<size_t>(kPage, data.size() - at));
            }
            ++bytes;
            continue;
        }
        const EmuFlashBytes& data = flash->second;
        PutHead(out, flash->first, data.size());
        for (size_t page = 0; page < data.PageCount(); ++page) {
            const uint8_t* held = data.PageData(page);
            // A page the flash holds no memory for is erased. It gets the same two bytes as a held
            // page full of the erased value, so the file does not depend on which pages are held.
            if (held == nullptr) {
                out.push_back(kFilledPage);
                out.push_back(EmuFlashBytes::kErased);
            } else {
                PutPage(out, held, std::min<size_t>(kPage, data.size() - page * kPage));
            }
        }
        ++flash;
    }
    // Covers everything before it, the head included, so it has to be the last thing appended.
    PutLe(out, Fnv1a(out.data(), out.size()), 4);
    return out;
}

// Builds into a local record and hands it over only after the last check, so a refusal leaves the
// caller's record empty. The checksum comes last to let the earlier checks name a more exact
// reason, which means each of them must hold up on damaged bytes by itself. Sections named in
// flash_sections become flashes, the others plain bytes.
bool EmuAdapterStore::Decode(const uint8_t* data, size_t size, EmuStoreRecord* record, std::string* why,
                             const std::set<std::string>& flash_sections) {
    auto refuse = [&](const char* reason) {
        if (why != nullptr) *why = reason;
        record->Sections.clear();
        record->Flashes.clear();
        return false;
    };
    record->Sections.clear();
    record->Flashes.clear();
    // The 8 are the section count and the checksum, which is why the two takes of them below need
    // no test.
    if (data == nullptr || size < kMagicSize + 8) return refuse("truncated (shorter than a store file's head)");
    if (size > kMaxFile) return refuse("too long for a store file");
    if (std::memcmp(data, kMagic, kMagicSize) != 0) return refuse("not a store file (wrong head)");
    // Ends before the checksum, so no section can run into it.
    Reader in{data, size - 4, kMagicSize};
    uint32_t count = 0, stored = 0;
    Reader tail{data, size, size - 4};
    tail.Take(4, &stored);
    in.Take(4, &count);
    if (count > kMaxSections) return refuse("damaged (section count out of range)");
    EmuStoreRecord read;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t name_length = 0, data_length = 0;
        if (!in.Take(2, &name_length) || name_length > in.Size - in.At) return refuse("truncated (in a section name)");
        if (name_length == 0 || name_length > kMaxName) return refuse("damaged (section name length out of range)");
        std::string name(reinterpret_cast<const char*>(data + in.At), name_length);
        // Bytes from 0x80 up are refused whether char is signed or not: as signed values they are
        // negative and fall below 0x21.
        for (char c : name)
            if (c < 0x21 || c > 0x7E) return refuse("damaged (section name not printable)");
        in.At += name_length;
        if (!in.Take(4, &data_length)) return refuse("truncated (in a section length)");
        if (data_length > kMaxData) return refuse("damaged (section length out of range)");
        if (read.Sections.count(name) != 0 || read.Flashes.count(name) != 0)
            return refuse("damaged (a section appears twice)");
        const bool as_flash = flash_sections.count(name) != 0;
        // The claimed length alone reserves nothing: with 100 bytes left in the file, at most 50
        // pages can follow.
        std::vector<uint8_t> bytes;
        EmuFlashBytes flash;
        // Every page takes at least two bytes of the file: room for what the file can still hold.
        if (as_flash && uint64_t{data_length} <= uint64_t{(in.Size - in.At) / 2} * kPage)
            flash.Assign(data_length, EmuFlashBytes::kErased);
        else if (!as_flash)
            bytes.reserve(std::min<size_t>(data_length, (in.Size - in.At) / 2 * size_t{kPage}));
        for (uint32_t at = 0; at < data_length; at += kPage) {
            // The last page is cut to what remains, and a section of length 0 has no pages at all.
            const uint32_t length = std::min(kPage, data_length - at);
            uint32_t tag = 0, fill = 0;
            if (!in.Take(1, &tag)) return refuse("truncated (in a section's data)");
            if (tag == kFilledPage) {
                if (!in.Take(1, &fill)) return refuse("truncated (in a section's data)");
                if (as_flash)
                    flash.Fill(at, length, static_cast<uint8_t>(fill));
                else
                    bytes.insert(bytes.end(), length, static_cast<uint8_t>(fill));
            } else if (tag == kLiteralPage) {
                if (length > in.Size - in.At) return refuse("truncated (in a section's data)");
                if (as_flash)
                    flash.WriteRange(at, data + in.At, length);
                else
                    bytes.insert(bytes.end(), data + in.At, data + in.At + length);
                in.At += length;
            } else {
                return refuse("damaged (a page of an unknown kind)");
            }
        }
        if (as_flash)
            read.Flashes[name] = std::move(flash);
        else
            read.Sections[name] = std::move(bytes);
    }
    if (in.At != in.Size) return refuse("damaged (bytes after the last section)");
    if (Fnv1a(data, size - 4) != stored) return refuse("damaged (checksum does not match)");
    *record = std::move(read);
    return true;
}

// The descriptor is a kept one: callers use it without closing it.
int EmuAdapterStore::OpenDirectory(bool create, std::string* why, int* error) const {
    static const std::string directory(kDirectory);  // asked for on every lock and look at the file
    return Host_->TreeDirectory(directory, create, why, error);
}

// A missing file or directory gives the default identity, so two looks that both find nothing
// compare as the same. A link is looked at itself, not followed.
EmuAdapterStore::Identity EmuAdapterStore::FileIdentity() const {
    Identity identity;
    std::string why;
    const int directory = OpenDirectory(false, &why, nullptr);
    struct stat status {};
    if (directory < 0 || fstatat(directory, Name_.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return identity;
    identity.Device = status.st_dev;
    identity.Inode = status.st_ino;
    identity.Size = static_cast<uint64_t>(status.st_size);
    identity.ModifiedNs = static_cast<int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec;
    identity.ChangedNs = static_cast<int64_t>(status.st_ctim.tv_sec) * 1'000'000'000 + status.st_ctim.tv_nsec;
    identity.Known = true;
    // Only under the lock does the count belong to the file just looked at.
    if (Locked()) {
        identity.Replacements = Replacements();
        identity.ReplacementsKnown = true;
    }
    return identity;
}

// A replacement can come back with the same inode number and size, and with equal times if it
// follows closely; then only the count tells the two apart. It is compared only when both looks
// were made under the lock.
bool EmuAdapterStore::SameFile(const Identity& a, const Identity& b) {
    return a.Known == b.Known && a.Device == b.Device && a.Inode == b.Inode && a.Size == b.Size &&
           a.ModifiedNs == b.ModifiedNs && a.ChangedNs == b.ChangedNs &&
           (!a.ReplacementsKnown || !b.ReplacementsKnown || a.Replacements == b.Replacements);
}

bool EmuAdapterStore::ChangedElsewhere() const { return !SameFile(FileIdentity(), Seen_); }

// The count is the first eight bytes of the lock file, low byte first. A new, emptied or
// unreadable lock file counts as 0.
uint64_t EmuAdapterStore::Replacements() const {
    uint8_t bytes[8] = {};
    if (LockFd_ < 0 || pread(LockFd_, bytes, sizeof(bytes), 0) != static_cast<ssize_t>(sizeof(bytes))) return 0;
    uint64_t count = 0;
    for (int i = 7; i >= 0; --i) count = count << 8 | bytes[i];
    return count;
}

// Reads, adds and writes back in separate steps, so the lock must be held, or two runs could store
// the same number.
void EmuAdapterStore::CountReplacement() {
    if (LockFd_ < 0) return;
    const uint64_t count = Replacements() + 1;
    uint8_t bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(count >> (8 * i));
    if (pwrite(LockFd_, bytes, sizeof(bytes), 0) != static_cast<ssize_t>(sizeof(bytes))) {
        // A count that cannot be kept: the next look at this file by any run compares its bytes.
        if (ftruncate(LockFd_, 0) != 0) return;
    }
}

int64_t EmuAdapterStore::DirectoryStamp(int directory) const {
    struct stat status {};
    if (fstat(directory, &status) != 0) return -1;
    return static_cast<int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec;
}

// Reads the store file whole: Absent, Loaded (bytes filled), Damaged with the reason, or Refused with
// the reason when its directory is. Never blocks on a FIFO, never follows a link.
EmuAdapterStore::LoadResult EmuAdapterStore::ReadFile(std::vector<uint8_t>* bytes, std::string* why) const {
    bytes->clear();
    int error = 0;
    const int directory = OpenDirectory(false, why, &error);
    if (directory < 0) {
        // No directory, or none can be there: nothing was kept on this root. A link on the way (or a
        // directory that cannot be read) may hide what was kept: refused.
        if (error == ENOENT || error == ENOTDIR || error == ENAMETOOLONG) {
            why->clear();
            return LoadResult::Absent;
        }
        return LoadResult::Refused;
    }
    Fd file{openat(directory, Name_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    struct stat status {};
    if (file.Value < 0 && errno == ENOENT) return LoadResult::Absent;
    if (file.Value < 0) {
        *why = errno == ELOOP ? "not a regular file (a symbolic link)" : "cannot be read";
    } else if (fstat(file.Value, &status) != 0 || !S_ISREG(status.st_mode)) {
        *why = "not a regular file";
    } else if (static_cast<uint64_t>(status.st_size) > kMaxFile) {
        *why = "too long for a store file";
    } else {
        bytes->resize(static_cast<size_t>(status.st_size));
        size_t done = 0;
        // The size was taken before reading: a file that has become shorter ends the loop early
        // and is reported as unreadable.
        while (done < bytes->size()) {
            ssize_t got = read(file.Value, bytes->data() + done, bytes->size() - done);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            done += static_cast<size_t>(got);
        }
        if (done == bytes->size()) return LoadResult::Loaded;
        *why = "cannot be read";
    }
    bytes->clear();
    return LoadResult::Damaged;
}

// Goes from cheap to costly: the identity with its count, the identity alone, then the bytes. A
// file loaded without the lock has no count in Seen_, so the first call under the lock compares
// bytes and stores an identity with the count; later calls can stop at the first test.
bool EmuAdapterStore::ReplacedSinceSeen() {
    const Identity now = FileIdentity();
    // Counted under the lock both times: the file this run has.
    if (Seen_.ReplacementsKnown && now.ReplacementsKnown && SameFile(now, Seen_)) return false;
    if (!SameFile(now, Seen_)) return true;
    if (OnFile_.empty()) return false;  // nothing usable was read: the file's identity decides
    std::vector<uint8_t> bytes;
    std::string why;
    if (ReadFile(&bytes, &why) != LoadResult::Loaded || bytes != OnFile_) return true;
    Seen_ = now;  // the same bytes: looked at again only when this changes
    return false;
}

// Forgets the earlier file first, so an absent one leaves an unknown identity and no bytes, and a
// file that turns up later is seen as a change.
EmuAdapterStore::LoadResult EmuAdapterStore::Load(EmuStoreRecord* record) {
    record->Sections.clear();
    record->Flashes.clear();
    OnFile_.clear();
    Seen_ = Identity{};
    std::string why;
    std::vector<uint8_t> bytes;
    const LoadResult read = ReadFile(&bytes, &why);
    if (read == LoadResult::Absent) return read;
    if (read == LoadResult::Refused) {
        TellRefusal(why);
        return read;
    }
    if (read == LoadResult::Loaded) Decode(bytes.data(), bytes.size(), record, &why, FlashSections);
    // Done for a damaged file too, or each later Own would take it for a new one and load it
    // again.
    Seen_ = FileIdentity();
    // The reason doubles as the failure flag: ReadFile and Decode both fill it when they fail and
    // leave it empty otherwise.
    if (!why.empty()) {
        record->Sections.clear();
        record->Flashes.clear();
        LastError = why;
        Report(why + "; the adapter is built from its machine line");
        return LoadResult::Damaged;
    }
    OnFile_ = std::move(bytes);
    return LoadResult::Loaded;
}

void EmuAdapterStore::TellRefusal(const std::string& why) {
    LastError = "refused (" + why + ")";
    // One notice for the directory, whichever adapters keep their stores there.
    Host_->Notice(why + ": the adapters' stores there are refused; nothing of them is read or written in this run");
}

// Writes a temporary beside the file, syncs it and renames it over the old one, which stays whole
// until then. True also means that nothing had to be written.
bool EmuAdapterStore::Save(const EmuStoreRecord& record) {
    if (ReadOnly()) {
        LastError = "cannot be written (" + ReadOnlyWhy_ + ")";
        return false;
    }
    std::vector<uint8_t> bytes = Encode(record);
    // Equal bytes are not enough: if another run has replaced the file since, it is written again.
    if (bytes == OnFile_ && !ChangedElsewhere()) return true;
    auto fail = [&](const std::string& reason) {
        LastError = reason;
        Report(reason);
        return false;
    };
    std::string why;
    int error = 0;
    const int directory = OpenDirectory(true, &why, &error);
    if (directory < 0) {
        // A link on the way concerns the whole directory, so it is told as a refusal rather than
        // as this file's failure.
        if (error != ELOOP) return fail("cannot be written (" + why + ")");
        TellRefusal(why);
        return false;
    }
    struct stat status {};
    // The rename would replace whatever stands under the name, so anything but a regular file is
    // turned down first. A missing file passes.
    if (fstatat(directory, Name_.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(status.st_mode))
        return fail("cannot be written (not a regular file)");
    // A fresh temporary: never one that is there already, never through a link.
    std::string temporary;
    Fd file;
    for (int attempt = 0; attempt < 64 && file.Value < 0; ++attempt) {
        // The process ID lets RemoveLeftTemporaries tell this run's files from those of others,
        // and the counter gives each attempt a new name.
        temporary = Name_ + ".tmp." + std::to_string(getpid()) + "." + std::to_string(++Temporaries_);
        file.Value = openat(directory, temporary.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        if (file.Value < 0 && errno != EEXIST) break;
    }
    if (file.Value < 0) return fail(std::string("cannot be written (no temporary file: ") + std::strerror(errno) + ")");
    // A fault knob that plays a run dying in the middle of a write: half the bytes are written and
    // synced, then the process kills itself. SIGKILL leaves no chance to clean up, so the
    // temporary stays behind.
    const bool ends_here = EndFault.Take() >= 0;
    const size_t first = ends_here ? bytes.size() / 2 : bytes.size();
    bool written = WriteAll(file.Value, bytes.data(), first);
    if (ends_here) {
        fsync(file.Value);
        std::raise(SIGKILL);
    }
    // The data is synced before the rename; otherwise a crash could leave the store's name on a
    // file whose contents never reached the disk.
    written = written && WriteAll(file.Value, bytes.data() + first, bytes.size() - first) && fsync(file.Value) == 0;
    close(file.Value);
    file.Value = -1;
    // The rename swaps the files in one step: a reader finds the old file or the new one, never a
    // part.
    if (!written || renameat(directory, temporary.c_str(), directory, Name_.c_str()) != 0) {
        unlinkat(directory, temporary.c_str(), 0);
        return fail("cannot be written");
    }
    // The new name lives in the directory, which needs its own sync to last through a crash.
    fsync(directory);
    // Comes before FileIdentity below, so Seen_ holds the new count and this run does not take its
    // own write for another's.
    CountReplacement();
    // This run's own write brought no temporary of another run.
    if (Locked() && TemporariesStamp_ >= 0) TemporariesStamp_ = DirectoryStamp(directory);
    OnFile_ = std::move(bytes);
    Seen_ = FileIdentity();
    ++Writes;
    return true;
}

// Under the lock: the temporaries of this store that other runs left when they ended in the middle
// of a write (no run writes one without the lock).
void EmuAdapterStore::RemoveLeftTemporaries(int directory) const {
    // closedir closes the descriptor it works on, so the listing gets a duplicate and the kept one
    // stays open.
    const int listing = fcntl(directory, F_DUPFD_CLOEXEC, 0);
    if (listing < 0) return;
    DIR* stream = fdopendir(listing);
    if (stream == nullptr) {
        close(listing);
        return;
    }
    rewinddir(stream);  // the duplicate shares its position with the kept descriptor
    const std::string prefix = Name_ + ".tmp.";
    // The dot after the process ID matters: without it, run 12 would take the files of run 123 for
    // its own.
    const std::string mine = prefix + std::to_string(getpid()) + ".";
    // Names are gathered first and removed after the listing is closed, as removing entries during
    // a listing can affect what readdir returns.
    std::vector<std::string> left;
    while (const dirent* entry = readdir(stream)) {
        const std::string name = entry->d_name;
        if (name.compare(0, prefix.size(), prefix) == 0 && name.compare(0, mine.size(), mine) != 0)
            left.push_back(name);
    }
    closedir(stream);
    for (const std::string& name : left) {
        struct stat status {};
        if (fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(status.st_mode))
            unlinkat(directory, name.c_str(), 0);
    }
}

// Held also comes back for a read-only store, where Locked() stays false. Otherwise the lock file
// is opened on first use and tried until it is free, wait_ms is over or the total wait for other
// runs is used up. A wait of 0 still tries once.
EmuAdapterStore::LockResult EmuAdapterStore::Lock(uint32_t wait_ms) {
    if (Locked() || ReadOnly()) return LockResult::Held;
    if (LockFd_ < 0) {
        std::string why;
        int error = 0;
        const int directory = OpenDirectory(true, &why, &error);
        if (directory < 0 && error == ELOOP) {
            // Nothing of a refused store is read or written: the line's image would stand for it.
            TellRefusal(why);
            return LockResult::Failed;
        }
        if (directory >= 0) {
            // The lock has a file of its own because flock belongs to the file, not its name: Save
            // replaces the store file, and runs could then hold locks on different files under one
            // name.
            LockFd_ = openat(directory, (Name_ + ".lock").c_str(),
                             O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
            error = LockFd_ < 0 ? errno : 0;
            if (LockFd_ < 0) why = Path_.string() + ".lock: " + std::strerror(error);
        }
        if (LockFd_ < 0 && RootCannotHold(error)) {
            // Nothing can be written on this root, by this run or another: reading needs no lock.
            ReadOnlyWhy_ = why;
            Host_->Notice(why + "; the root cannot hold the adapter's lock: the adapter is read-only in this run");
            return LockResult::Held;
        }
        struct stat status {};
        // Something other than a regular file cannot carry the lock and the count, so it is closed
        // and treated as unusable.
        if (LockFd_ >= 0 && (fstat(LockFd_, &status) != 0 || !S_ISREG(status.st_mode))) {
            close(LockFd_);
            LockFd_ = -1;
        }
        if (LockFd_ < 0) {
            // Reported once: the firmware asks again with every NVM command.
            if (LastError != kLockUnusable)
                Host_->Notice(directory < 0 ? why : Path_.string() + ".lock: not a regular file that can be locked");
            LastError = kLockUnusable;
            return LockResult::Failed;
        }
    }
    const uint64_t start = RealMilliseconds();
    for (;;) {
        // Does not block in the kernel, which keeps the wait within the limits checked below.
        if (flock(LockFd_, LOCK_EX | LOCK_NB) == 0) {
            Locked_ = true;
            ForeignSinceMs_ = 0;
            std::string why;
            const int directory = OpenDirectory(false, &why, nullptr);
            // Temporaries of this store appear only while another run holds its lock, and with them
            // the directory's stamp moves: looked for when it moved since the last look.
            const int64_t stamp = directory >= 0 ? DirectoryStamp(directory) : -1;
            if (directory >= 0 && (stamp < 0 || stamp != TemporariesStamp_)) {
                RemoveLeftTemporaries(directory);
                // Taken again after the removal, which itself moves the directory's stamp.
                TemporariesStamp_ = DirectoryStamp(directory);
            }
            return LockResult::Held;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            LastError = "its lock cannot be taken";
            return LockResult::Failed;
        }
        const uint64_t now = RealMilliseconds();
        // Set at the first failed try and kept across calls until the lock is taken. Short waits
        // thus add up, and once the total is spent a call gives up after one try.
        if (ForeignSinceMs_ == 0) ForeignSinceMs_ = now;
        if (ForeignWaitLeftMs() == 0 || now - start >= wait_ms) {
            LastError = "another run holds the adapter";
            if (!BusyTold_ && now - ForeignSinceMs_ >= kToldAfterMs) {
                BusyTold_ = true;
                Report("another run holds the adapter (its lock " + Path_.filename().string() + ".lock)");
            }
            return LockResult::Busy;
        }
        // The other run holds it for a few commands: look again shortly.
        timespec pause{0, 1'000'000};
        nanosleep(&pause, nullptr);
    }
}

// The reread callback runs only when this call took the lock or the store is read-only, the file
// was replaced and the new one loads. If the replacement is missing or damaged, the caller keeps
// the record it has.
EmuAdapterStore::LockResult EmuAdapterStore::Own(uint32_t wait_ms,
                                                  const std::function<void(const EmuStoreRecord&)>& reread) {
    if (Locked()) return LockResult::Held;
    const LockResult result = Lock(wait_ms);
    if (result == LockResult::Held && reread && ReplacedSinceSeen()) {
        EmuStoreRecord record;
        if (Load(&record) == LoadResult::Loaded) reread(record);
    }
    return result;
}

// The lock file stays open for the next Lock. For a read-only store there is nothing to let go.
void EmuAdapterStore::Unlock() {
    if (!Locked()) return;
    flock(LockFd_, LOCK_UN);
    Locked_ = false;
}

// The full time while no other run is in the way. The comparison comes before the subtraction,
// which would wrap once the time is over.
uint32_t EmuAdapterStore::ForeignWaitLeftMs() const {
    if (ForeignSinceMs_ == 0) return kForeignWaitMs;
    const uint64_t waited = RealMilliseconds() - ForeignSinceMs_;
    return waited >= kForeignWaitMs ? 0 : static_cast<uint32_t>(kForeignWaitMs - waited);
}

}  // namespace emu
