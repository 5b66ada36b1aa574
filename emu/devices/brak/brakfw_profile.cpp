// The emulated 40G firmware's profile commands: a profile section written (0x0270) and the list of
// loaded profiles (0x0271); what they do is in brakdiag.h.
#include <algorithm>

#include "devices/brak/brakcommand.h"
#include "devices/brak/brakrecords.h"
#include "devices/brak/brakdiag.h"
#include "devices/brak/brakmodel.h"

namespace emu {

namespace {

constexpr uint32_t kFwProfileHeaderBytes = 16;
constexpr uint32_t kFwProfileRecordBytes = 8;
constexpr uint32_t kFwProfileInfoBytes = 48;
constexpr uint32_t kFwProfileRegisterLimit = 0x400000;
// Write and rollback sections hold the same 8-byte records and take the same path, so a rollback
// is one more run of register writes.
constexpr uint32_t kFwProfileWrite = 0x0800;
constexpr uint32_t kFwProfileRollback = 0x1800;
constexpr uint32_t kFwProfileInfo = 0x0010;

// Assembled byte by byte, so neither the host's byte order nor the pointer's alignment matters;
// the caller must have checked that four bytes are there.
uint32_t FwProfileLe32(const uint8_t* b) {
    return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}

// Where the section stopped: its offset and the error information.
void FwProfileAnswer(EmuBrakCommand& c, uint32_t offset, uint32_t information) {
    auto p = BrakParamsAs<EmuBrakProfileParams>(c.Descriptor);
    p.ErrorOffset = offset;
    p.TrackId = information;
    BrakSetParams(c.Descriptor, p);
}

// Applies the register records of a write section; answers how many were applied and where it
// stopped, and fails at the first record the function has no register for.
void FwProfileApplyRecords(EmuBrakCommand& c, const std::vector<uint8_t>& data) {
    uint32_t at = 0, applied = 0;
    // A length that is not a multiple of eight is refused before the first record, with offset 0
    // and count 0 in the answer.
    bool bad = data.size() % kFwProfileRecordBytes != 0;
    for (; !bad && at + kFwProfileRecordBytes <= data.size(); at += kFwProfileRecordBytes) {
        const uint32_t reg = FwProfileLe32(data.data() + at);
        if (reg >= kFwProfileRegisterLimit) {
            bad = true;
            break;
        }
        // The two low bits are dropped to reach a dword: 0x1006 writes 0x1004. Writes made before
        // a bad record stay in effect.
        c.Function.WriteDword(reg & ~3u, FwProfileLe32(data.data() + at + 4));
        ++applied;
    }
    // Filled in for both outcomes. Of three records with a bad second one, the answer is offset 8
    // and count 1.
    FwProfileAnswer(c, at, applied);
    if (bad) c.Fail(kBrakRcInvalid);
}

void FwProfileInfo(EmuBrakCommand& c, const std::vector<uint8_t>& data) {
    if (data.size() != kFwProfileInfoBytes) return c.Fail(kBrakRcInvalid);
    auto& loaded = c.Adapter.Profiles.Loaded;
    const uint32_t track = FwProfileLe32(data.data());
    // The entry with the same track goes first, so loading a profile again replaces it instead of
    // listing it twice. When byte 8 is not 1, the removal is all that happens, and an unknown
    // track is no error.
    std::erase_if(loaded, [&](const std::array<uint8_t, 48>& p) { return FwProfileLe32(p.data()) == track; });
    if (data[8] == 1) {
        std::array<uint8_t, 48> entry{};
        std::copy(data.begin(), data.end(), entry.begin());
        loaded.push_back(entry);
    }
    FwProfileAnswer(c, kFwProfileInfoBytes, 0);
}

void FwProfileWrite(EmuBrakCommand& c) {
    const std::vector<uint8_t>& in = c.Input;
    // This check must precede the one on the size, whose subtraction would wrap for an input
    // shorter than the header.
    if (in.size() < kFwProfileHeaderBytes) return c.Fail(kBrakRcInvalid);
    const uint32_t type = FwProfileLe32(in.data() + 4), size = FwProfileLe32(in.data() + 12);
    if (size > in.size() - kFwProfileHeaderBytes) return c.Fail(kBrakRcInvalid);
    std::vector<uint8_t> data(in.begin() + kFwProfileHeaderBytes, in.begin() + kFwProfileHeaderBytes + size);
    // Recorded before it is carried out, so a section that fails below is in the list too.
    c.Adapter.Profiles.Written.push_back({BrakParamsAs<EmuBrakProfileParams>(c.Descriptor).TrackId, type, data});
    if (type == kFwProfileWrite || type == kFwProfileRollback) return FwProfileApplyRecords(c, data);
    if (type == kFwProfileInfo) return FwProfileInfo(c, data);
    // Other types are only recorded and answered as wholly consumed.
    FwProfileAnswer(c, size, 0);
}

void FwProfileList(EmuBrakCommand& c) {
    const auto& loaded = c.Adapter.Profiles.Loaded;
    const uint32_t needed = 4 + kFwProfileInfoBytes * static_cast<uint32_t>(loaded.size());
    // Set before the capacity check, so the length needed is in the descriptor even on failure:
    // two profiles need 4 + 2 x 48 = 100 bytes.
    c.Descriptor.DataLength = static_cast<uint16_t>(needed);
    if (c.Capacity < needed) return c.Fail(kBrakRcNoMemory);
    std::vector<uint8_t> out(needed, 0);
    BrakPut32(out, 0, static_cast<uint32_t>(loaded.size()));
    for (size_t i = 0; i < loaded.size(); ++i)
        std::copy(loaded[i].begin(), loaded[i].end(),
                  out.begin() + 4 + static_cast<ptrdiff_t>(i * kFwProfileInfoBytes));
    c.Return(std::move(out));
}

constexpr EmuBrakHandler kBrakProfileHandlers[] = {
    {kBrakOpWriteProfile, FwProfileWrite, false},
    {kBrakOpListProfiles, FwProfileList, false},
};

}  // namespace

std::span<const EmuBrakHandler> BrakProfileHandlers() { return kBrakProfileHandlers; }

}  // namespace emu
