// The emulated protocol engine's STag and memory-window commands (brakpe.h): records kept by index.
#include "devices/brak/brakmodel.h"
#include "devices/brak/brakpe.h"

namespace emu {

namespace {

// Keeps one record per STag index in the engine state and changes it as allocation, registration,
// query and deallocation commands arrive. BrakPeMrCommand picks out the opcodes handled here, and
// PeMrCommand decodes the WQE, checks the record's present state and then updates it. The send
// path later resolves its fragments against these records, so the fields stored here decide which
// memory a QP can reach.
constexpr uint8_t kPeMrAllocStag = 0x09, kPeMrRegister = 0x0A, kPeMrQuery = 0x0B, kPeMrRegisterShared = 0x0C,
                  kPeMrDeallocStag = 0x0D;

// The width must stay below 64, as a shift by the full width is undefined.
uint64_t PeMrField(uint64_t value, unsigned lsb, unsigned width) {
    return (value >> lsb) & ((uint64_t{1} << width) - 1);
}

uint64_t PeMrQword(const uint8_t* wqe, unsigned index) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = value << 8 | wqe[8 * index + i];
    return value;
}

// The header fields a region's allocation and registration share.
void PeMrRights(uint64_t header, EmuBrakPeStag& stag) {
    stag.ChunkSize = static_cast<uint32_t>(PeMrField(header, 44, 2));
    stag.Rights = static_cast<uint32_t>(PeMrField(header, 48, 5));
    stag.RemoteAccess = PeMrField(header, 53, 1) != 0;
}

uint32_t PeMrCommand(EmuBrakPeState& pe, uint32_t opcode, const uint8_t* wqe) {
    const uint64_t header = PeMrQword(wqe, 3);
    const uint64_t q1 = PeMrQword(wqe, 1), q2 = PeMrQword(wqe, 2);
    const uint32_t refused = kBrakPeRefused | opcode;
    // An STag is the index above an 8-bit key: low bits 0x12345 mean index 0x123 and key 0x45.
    // Records are found by index alone.
    const uint32_t index = static_cast<uint32_t>(PeMrField(q2, 8, 24));
    auto it = pe.Stags.find(index);
    const bool in_use = it != pe.Stags.end();
    switch (opcode) {
    case kPeMrAllocStag: {
        if (in_use || pe.StagTaken.Take() >= 0) return refused;
        EmuBrakPeStag stag;
        stag.PdId = static_cast<uint32_t>(PeMrField(q1, 48, 15));
        // A clear bit 43 asks for a memory window, which takes only its protection domain from the
        // WQE.
        if (PeMrField(header, 43, 1) == 0) {
            stag.Window = true;
        } else {
            stag.Length = PeMrField(q1, 0, 46);
            PeMrRights(header, stag);
        }
        pe.Stags[index] = stag;
        return 0;
    }
    case kPeMrRegister: {
        // An allocated, unregistered region takes the registration; any other use refuses it.
        if (in_use && (it->second.Window || it->second.Registered)) return refused;
        if (pe.StagTaken.Take() >= 0) return refused;
        // Finds the allocated record or creates a new one, so a registration needs no allocation
        // before it.
        EmuBrakPeStag& stag = pe.Stags[index];
        stag.Registered = true;
        stag.Key = static_cast<uint32_t>(PeMrField(q2, 0, 8));
        stag.PdId = static_cast<uint32_t>(PeMrField(q1, 48, 15));
        stag.Length = PeMrField(q1, 0, 46);
        stag.VaBased = PeMrField(header, 59, 1) != 0;
        stag.Address = PeMrQword(wqe, 0);
        stag.Physical = PeMrQword(wqe, 4);
        stag.FirstPbl = PeMrQword(wqe, 6);
        PeMrRights(header, stag);
        return 0;
    }
    case kPeMrRegisterShared: {
        // The parent must be registered already. Naming the new index as its own parent fails too,
        // since that index is either in use or not found.
        auto parent = pe.Stags.find(static_cast<uint32_t>(PeMrField(q2, 32, 24)));
        if (in_use || parent == pe.Stags.end() || !parent->second.Registered) return refused;
        if (pe.StagTaken.Take() >= 0) return refused;
        EmuBrakPeStag stag;
        stag.Registered = stag.Shared = true;
        // Only the parent's index is kept, and Physical is not set here. The send path looks the
        // parent up each time, so its fragments fault once the parent is deallocated.
        stag.Parent = parent->first;
        stag.Key = static_cast<uint32_t>(PeMrField(q2, 0, 8));
        stag.PdId = static_cast<uint32_t>(PeMrField(q1, 48, 15));
        stag.Length = parent->second.Length;
        stag.VaBased = PeMrField(header, 59, 1) != 0;
        stag.Address = PeMrQword(wqe, 0);
        PeMrRights(header, stag);
        pe.Stags[index] = stag;
        return 0;
    }
    case kPeMrDeallocStag:
        if (!in_use) return refused;
        pe.Stags.erase(it);
        return 0;
    // Answers nothing about the region beyond success; the record just counts the query.
    case kPeMrQuery:
        if (!in_use) return refused;
        ++it->second.Queries;
        return 0;
    default:
        return kBrakPeUnknownOpcode | opcode;
    }
}

}  // namespace

// False means the opcode is not one of these and error is untouched. True means error holds the
// result, 0 on success. An opcode added here also needs a case in PeMrCommand, or it answers as
// unknown.
bool BrakPeMrCommand(EmuBrakModel& function, uint32_t opcode, const uint8_t* wqe, uint32_t& error) {
    switch (opcode) {
    case kPeMrAllocStag:
    case kPeMrRegister:
    case kPeMrQuery:
    case kPeMrRegisterShared:
    case kPeMrDeallocStag:
        error = PeMrCommand(function.Pe, opcode, wqe);
        return true;
    default:
        return false;
    }
}

}  // namespace emu
