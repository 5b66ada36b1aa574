#include "devices/emustore.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <system_error>

#include "emuhost.h"

namespace emu {

namespace {

constexpr char kMagic[] = "TARNSTORE1\n";
constexpr size_t kMagicSize = sizeof(kMagic) - 1;

uint32_t Fnv1a(const uint8_t* data, size_t size) {
    uint32_t hash = 2166136261u;
    for (size_t i = 0; i < size; ++i) {
        hash ^= data[i];
        hash *= 16777619u;
    }
    return hash;
}

void PutLe(std::vector<uint8_t>& out, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// A bounded reader over the file's bytes.
struct Reader {
    const uint8_t* Data;
    size_t Size;
    size_t At = 0;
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
        word += keep || (c == '.' && !word.empty()) ? c : '_';
    }
    return word.empty() ? "default" : word;
}

}  // namespace

EmuAdapterStore::EmuAdapterStore(EmuHost& host, const std::string& model, uint32_t segment, uint32_t bus,
                                 uint32_t device) {
    char name[160];
    std::snprintf(name, sizeof(name), "/var/db/emustore/%s-%s-%04x-%02x-%02x.state",
                  FileWord(host.Machine().Get("name", "default")).c_str(), FileWord(model).c_str(), segment & 0xFFFF,
                  bus & 0xFF, device & 0xFF);
    Path_ = host.HostPath(name);
}

std::vector<uint8_t> EmuAdapterStore::Encode(const EmuStoreRecord& record) {
    std::vector<uint8_t> out(kMagic, kMagic + kMagicSize);
    PutLe(out, static_cast<uint32_t>(record.Sections.size()), 4);
    for (const auto& [name, data] : record.Sections) {
        PutLe(out, static_cast<uint32_t>(name.size()), 2);
        out.insert(out.end(), name.begin(), name.end());
        PutLe(out, static_cast<uint32_t>(data.size()), 4);
        out.insert(out.end(), data.begin(), data.end());
    }
    PutLe(out, Fnv1a(out.data(), out.size()), 4);
    return out;
}

bool EmuAdapterStore::Decode(const uint8_t* data, size_t size, EmuStoreRecord* record, std::string* why) {
    auto refuse = [&](const char* reason) {
        if (why != nullptr) *why = reason;
        return false;
    };
    record->Sections.clear();
    if (data == nullptr || size < kMagicSize + 8) return refuse("truncated (shorter than a store file's head)");
    if (size > kMaxFile) return refuse("too long for a store file");
    if (std::memcmp(data, kMagic, kMagicSize) != 0) return refuse("not a store file (wrong head)");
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
        for (char c : name)
            if (c < 0x21 || c > 0x7E) return refuse("damaged (section name not printable)");
        in.At += name_length;
        if (!in.Take(4, &data_length)) return refuse("truncated (in a section length)");
        if (data_length > kMaxData) return refuse("damaged (section length out of range)");
        if (data_length > in.Size - in.At) return refuse("truncated (in a section's data)");
        if (read.Sections.count(name) != 0) return refuse("damaged (a section appears twice)");
        read.Sections[name].assign(data + in.At, data + in.At + data_length);
        in.At += data_length;
    }
    if (in.At != in.Size) return refuse("damaged (bytes after the last section)");
    if (Fnv1a(data, size - 4) != stored) return refuse("damaged (checksum does not match)");
    *record = std::move(read);
    return true;
}

EmuAdapterStore::LoadResult EmuAdapterStore::Load(EmuStoreRecord* record) {
    record->Sections.clear();
    OnFile_.clear();
    if (Path_.empty()) return LoadResult::Absent;
    std::error_code error;
    if (!std::filesystem::exists(Path_, error)) return LoadResult::Absent;
    std::string why;
    uint64_t size = std::filesystem::file_size(Path_, error);
    std::vector<uint8_t> bytes;
    if (error) {
        why = "cannot be read";
    } else if (size > kMaxFile) {
        why = "too long for a store file";
    } else {
        std::ifstream in(Path_, std::ios::binary);
        bytes.resize(static_cast<size_t>(size));
        if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()))) {
            why = "cannot be read";
        } else {
            Decode(bytes.data(), bytes.size(), record, &why);
        }
    }
    if (!why.empty()) {
        record->Sections.clear();
        LastError = why;
        std::fprintf(stderr, "emulated machine: %s: %s; the adapter is built from its machine line\n",
                     Path_.string().c_str(), why.c_str());
        return LoadResult::Damaged;
    }
    OnFile_ = std::move(bytes);
    return LoadResult::Loaded;
}

bool EmuAdapterStore::Save(const EmuStoreRecord& record) {
    if (Path_.empty()) return false;
    std::vector<uint8_t> bytes = Encode(record);
    if (bytes == OnFile_) return false;
    std::error_code error;
    std::filesystem::create_directories(Path_.parent_path(), error);
    // Written beside and renamed, so that an interrupted write leaves the old file whole.
    std::filesystem::path partial = Path_;
    partial += ".new";
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (!out) {
            LastError = "cannot be written";
            return false;
        }
    }
    std::filesystem::rename(partial, Path_, error);
    if (error) {
        LastError = "cannot be written";
        return false;
    }
    OnFile_ = std::move(bytes);
    ++Writes;
    return true;
}

}  // namespace emu
