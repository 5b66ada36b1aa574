// The emulated protocol engine's FPM query and commit commands and its SD programming (brakpe.h).
#include <utility>
#include <vector>

#include "devices/brak/brakhmc.h"
#include "devices/brak/brakmodel.h"
#include "devices/brak/brakpe.h"
#include "emuhost.h"
#include "emupci.h"

namespace emu {

namespace {

// Answers a function's FPM queries and commits and applies its SD updates, all on the state in
// EmuBrakPeState. BrakPeFpmAttach loads the limits first, since both FPM commands depend on them.
// A query packs those limits into a 128-byte buffer for the host. A commit reads the host's wanted
// counts, clamps them, lays the objects out one kind after another and writes counts and bases
// back to the same buffer. SD updates take a separate path: they collect entries from the WQE and
// an optional buffer, then write the model's segment table.
constexpr uint32_t kFpmOpQuery = 0x20;
constexpr uint32_t kSdOpUpdate = 0x1F;
constexpr uint32_t kSdMaxBuffered = 8;  // entries in the SD buffer
constexpr uint64_t kSdEntryPresent = uint64_t{1} << 63;
constexpr uint64_t kSdSegmentBytes = 0x200000;
constexpr uint32_t kFpmBufBytes = 128;
constexpr uint32_t kFpmLastFnId = 46;
constexpr uint32_t kFpmEngineKind = 5;  // the engine's own object: one of 8 KB
constexpr uint64_t kFpmUnit = 512;

// Limits of a function, by kind: maximum count and log2 of the object size. Kinds 8 and 10 carry
// their block size in the same bits and are sized 4 bytes by the host.
struct FpmKindLimit {
    uint32_t MaxCount;
    uint8_t Log2Size;
};
// Indexed by kind. A maximum of 0 makes a commit clamp that kind's count to 0, so the kind takes
// no space.
constexpr FpmKindLimit kFpmDefaults[EmuBrakPeState::kFpmKinds] = {
    {16384, 9}, {32768, 5}, {0, 0},    {131072, 5}, {256, 6},    {1, 13},     {1024, 6},  {32768, 8},
    {1024, 0},  {524288, 5}, {8192, 0}, {4096, 6},   {0, 0},      {0, 0},      {1u << 22, 3},
};

uint64_t FpmLoad(const uint8_t* bytes) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = value << 8 | bytes[i];
    return value;
}

void FpmStore(uint8_t* bytes, uint64_t value) {
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint64_t FpmObjectBytes(const EmuBrakPeState& pe, uint32_t kind) {
    if (kind == 8 || kind == 10) return 4;
    if (kind == kFpmEngineKind) return 8192;
    return uint64_t{1} << pe.FpmLog2Size[kind];
}

void FpmQuery(const EmuBrakPeState& pe, uint8_t* buf) {
    FpmStore(buf, (pe.FpmFirstSd & 0x3FFFu) | uint64_t{pe.FpmMaxSds & 0x3FFFu} << 32);
    for (uint32_t kind = 0; kind < EmuBrakPeState::kFpmKinds; ++kind) {
        if (kind == kFpmEngineKind) continue;
        uint64_t high = pe.FpmLog2Size[kind];
        if (kind == 8) high = pe.FpmXfBlock;
        if (kind == 10) high = pe.FpmQ1Block;
        // Qword 0 holds the SD range, so kinds 0 to 4 move up by one. Leaving out kind 5 closes
        // the gap: kind 4 lands in qword 5 and kind 6 in qword 6.
        FpmStore(buf + 8 * (kind < kFpmEngineKind ? kind + 1 : kind), pe.FpmMaxCount[kind] | high << 32);
    }
    FpmStore(buf + 8 * 15, (pe.FpmMaxCeqs & 0xFFu) | uint64_t{pe.FpmHtMultiplier & 0xFu} << 16 |
                               uint64_t{pe.FpmTimerBucket & 0xFFFFu} << 32);
}

void FpmCommit(EmuBrakPeState& pe, uint8_t* buf) {
    uint64_t offset = 0;
    for (uint32_t kind = 0; kind < EmuBrakPeState::kFpmKinds; ++kind) {
        uint64_t count = FpmLoad(buf + 8 * kind) & 0xFFFFFFFFu;
        // The engine's object takes its 8 KB whatever count the host wrote.
        if (kind == kFpmEngineKind) count = 1;
        if (count > pe.FpmMaxCount[kind]) count = pe.FpmMaxCount[kind];
        // Each base is rounded up to 512 bytes because the answer carries it in 512-byte units.
        // With 3 objects of kind 0 (1536 bytes) and 1 of kind 1 (32 bytes), kind 1 starts at unit
        // 3, ends at byte 1568, and kind 2 starts at 2048, unit 4.
        offset = (offset + kFpmUnit - 1) / kFpmUnit * kFpmUnit;
        pe.FpmCount[kind] = static_cast<uint32_t>(count);
        pe.FpmBase[kind] = offset;
        offset += count * FpmObjectBytes(pe, kind);
        // The engine's count is answered as 0, while its base is still reported and its space
        // stays reserved.
        const uint64_t answered = kind == kFpmEngineKind ? 0 : count;
        FpmStore(buf + 8 * kind, answered | (pe.FpmBase[kind] / kFpmUnit) << 32);
    }
    // The PBLEs answered past the function's SDs: a layout the host cannot back.
    if (pe.FpmFit.Take() >= 0) {
        const uint64_t last = EmuBrakPeState::kFpmKinds - 1;
        // The first byte after the last SD: 32 SDs of 2 MB give 0x4000000, answered as unit
        // 0x20000.
        pe.FpmBase[last] = uint64_t{pe.FpmMaxSds} * kSdSegmentBytes;
        FpmStore(buf + 8 * last, pe.FpmCount[last] | (pe.FpmBase[last] / kFpmUnit) << 32);
    }
}

}  // namespace

void BrakPeFpmAttach(EmuBrakModel& function, EmuPciFunction& pci) {
    const EmuFunctionDesc& d = pci.Desc;
    EmuBrakPeState& pe = function.Pe;
    for (uint32_t kind = 0; kind < EmuBrakPeState::kFpmKinds; ++kind) {
        pe.FpmMaxCount[kind] = kFpmDefaults[kind].MaxCount;
        pe.FpmLog2Size[kind] = kFpmDefaults[kind].Log2Size;
    }
    // Must follow the loop, which would otherwise put the table's count back.
    pe.FpmMaxCount[0] = static_cast<uint32_t>(d.GetNumber("pe_fpm_qps", 16384, 0x7FFFF));
    pe.FpmFirstSd = static_cast<uint32_t>(d.GetNumber("pe_fpm_first_sd", 0, 0x3FFF));
    pe.FpmMaxSds = static_cast<uint32_t>(d.GetNumber("pe_fpm_max_sds", 32, 0x3FFF));
    pe.FpmXfBlock = 64;
    pe.FpmQ1Block = 64;
    pe.FpmMaxCeqs = 64;
    pe.FpmHtMultiplier = 4;
    pe.FpmTimerBucket = 8;
    pe.FpmFit = EmuReadFaultKnob(d, "pe_fpm_fit", {"beyond"});
}

// Every opcode but the query runs as a commit, so the caller must pass only these two. A bad
// function id or a null buffer is refused before any state changes.
uint32_t BrakPeFpmCommand(EmuBrakModel& function, uint32_t opcode, uint64_t fn_qword, uint64_t buffer) {
    EmuBrakPeState& pe = function.Pe;
    const uint32_t refused = kBrakPeRefused | opcode;
    const uint32_t fn_id = static_cast<uint32_t>(fn_qword & 0x3F);
    uint8_t buf[kFpmBufBytes] = {};
    if (fn_id > kFpmLastFnId || buffer == 0) return refused;
    pe.FpmFnId = fn_id;
    if (opcode == kFpmOpQuery) {
        FpmQuery(pe, buf);
        ++pe.FpmQueries;
    } else {
        if (!function.Host().PhysRead(buffer, buf, sizeof(buf))) return refused;
        FpmCommit(pe, buf);
        ++pe.FpmCommits;
    }
    // The commit has already stored its counts and bases here, so a refusal for a failed
    // write-back does not mean the state is unchanged.
    return function.Host().PhysWrite(buffer, buf, sizeof(buf)) ? 0 : refused;
}

// Reads 64 bytes of WQE. Entries are gathered and checked in full before the first one is applied,
// so a refused command leaves the segment table as it was.
uint32_t BrakPeUpdateSds(EmuBrakModel& function, const uint8_t* wqe) {
    EmuBrakPeState& pe = function.Pe;
    const uint32_t refused = kBrakPeRefused | kSdOpUpdate;
    const uint64_t header = FpmLoad(wqe + 24), q2 = FpmLoad(wqe + 16);
    const uint32_t fn_id = static_cast<uint32_t>(q2 & 0x3F);
    const uint32_t buffered = static_cast<uint32_t>(header & 0xF);
    if (fn_id > kFpmLastFnId || buffered > kSdMaxBuffered) return refused;
    std::vector<std::pair<uint64_t, uint64_t>> entries{{FpmLoad(wqe), FpmLoad(wqe + 8)}};
    for (uint32_t at : {32u, 48u}) {
        const uint64_t cmd = FpmLoad(wqe + at);
        // The first absent entry ends the list; one at byte 48 is not looked at when the one at
        // byte 32 is absent.
        if ((cmd & kSdEntryPresent) == 0) break;
        entries.emplace_back(cmd & ~kSdEntryPresent, FpmLoad(wqe + at + 8));
    }
    if (buffered != 0) {
        uint8_t buf[16 * kSdMaxBuffered] = {};
        const uint64_t address = q2 & ~uint64_t{0x3F};
        // The buffer only continues a WQE whose three entries are all in use, for 11 entries at
        // most. Its address shares qword 2 with the function id in bits 0-5, hence the mask.
        if (entries.size() != 3 || address == 0 || !function.Host().PhysRead(address, buf, 16 * buffered))
            return refused;
        for (uint32_t i = 0; i < buffered; ++i) entries.emplace_back(FpmLoad(buf + 16 * i), FpmLoad(buf + 16 * i + 8));
    }
    for (const auto& [cmd, value] : entries)
        if ((cmd & 0x80000000u) == 0) return refused;
    for (const auto& [cmd, value] : entries) {
        // Entries apply in order, so the last one wins when two name the same segment. A value of
        // 0x345001 gives a valid, paged segment with its page at 0x345000; 0x200003 gives a valid
        // one that is not paged.
        EmuBrakSegment& s = function.Hmc.Segments[static_cast<uint32_t>(cmd & 0xFFF)];
        s.Valid = (value & 1) != 0;
        s.Paged = (value & 2) == 0;
        s.Page = s.Valid ? value & ~uint64_t{0xFFF} : 0;
    }
    ++pe.SdUpdates;
    pe.SdEntries += entries.size();
    pe.SdLastCount = static_cast<uint32_t>(entries.size());
    pe.SdFnId = fn_id;
    return 0;
}

}  // namespace emu
