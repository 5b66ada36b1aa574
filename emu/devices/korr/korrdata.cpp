// The fast-Ethernet model's units: SCB commands, the command unit walking its blocks in DMA
// memory, the receive unit filling descriptors, PORT resets and self-test, the dump counters and
// the port's loopbacks.
#include <algorithm>
#include <cstring>

#include "devices/korr/korrmodel.h"

namespace emu {

namespace {

#pragma pack(push, 1)
// Packed, so these structs map byte for byte onto DMA memory: status at 0, command at 2, link at
// 4, and the operation's own data from byte 8. The reads at address + 8 in RunBlock and RunIpsec
// depend on that layout.
struct EmuKorrBlockHead {  // command block and receive descriptor
    uint16_t Status;
    uint16_t Command;
    uint32_t Link;
};
struct EmuKorrTransmitWire {
    EmuKorrBlockHead Head;
    uint32_t BufferArray;
    uint16_t ByteCount;  // bits 0-13
    uint8_t Threshold;
    uint8_t BufferCount;
};
struct EmuKorrRfdWire {
    EmuKorrBlockHead Head;
    uint32_t BufferArray;
    uint16_t ActualCount;  // bits 0-13 bytes, 14 F, 15 EOF
    uint16_t Size;
};
#pragma pack(pop)
// Both sizes must stay 16, because a frame's bytes are found at the block's address plus the size
// of the struct.
static_assert(sizeof(EmuKorrTransmitWire) == 16 && sizeof(EmuKorrRfdWire) == 16);

constexpr uint16_t kKorrDone = 0xA000;  // complete, OK
constexpr uint16_t kKorrSuspend = 0x4000, kKorrEndOfList = 0x8000;
// Keeps a block and its frame together within 2048 bytes: 16 + 2032.
constexpr uint32_t kKorrFrameMax = 2048 - 16;
constexpr uint32_t kKorrChainLimit = 4096;  // blocks run by one command (a ring is walked at most once)
constexpr uint32_t kKorrDumpSignature = 0xA007;

}  // namespace

// Leaves DumpAddress, Counters, Config and the SCB dword alone; a caller that needs those cleared
// does it itself, as PowerReset does.
void EmuKorrModel::SelectiveReset() {
    CuState = Cu::Idle;
    RuState = Ru::Idle;
    CuCurrent = 0;
    RuCurrent = 0;
}

// The low four bits pick the function and the rest is a 16-byte-aligned address that the self-test
// uses: 0x00012341 runs function 1 and writes eight bytes at 0x00012340.
void EmuKorrModel::PortWritten(uint32_t value) {
    Poke(korrreg::kPort, value);
    switch (value & 0xF) {
        case 0:
            ++SoftwareResets;
            SelectiveReset();
            std::fill(std::begin(Config), std::end(Config), 0);
            // After a software reset the interrupts are unmasked.
            Poke(korrreg::kScb, 0);
            break;
        case 1: {
            ++SelfTests;
            const int fault = SelfTestFault.Take();
            // Taken once and compared twice, so one occasion spoils either the signature or the
            // result, not both.
            const uint32_t result[2] = {fault == kBadSignature ? 0u : 0x5A5A5A5Au,
                                        fault == kBadResult ? 0xFFFFFFFFu : 0u};
            Host_.PhysWrite(value & ~0xFu, result, sizeof(result));
            SelectiveReset();
            break;
        }
        case 2: SelectiveReset(); break;
        default: break;
    }
}

// One byte can carry a command for each unit, and both use the same general pointer. The command
// unit goes first and finishes its chain before the receive unit changes: with 0x11, frames looped
// back by the chain still meet the receive unit's old state.
void EmuKorrModel::ScbCommand(uint8_t command) {
    const uint32_t pointer = Peek(korrreg::kGeneralPointer);
    switch (command & 0xF0) {
        case 0x10: RunChain(pointer); break;
        case 0x20:
            if (CuState == Cu::Suspended) {
                EmuKorrBlockHead head{};
                // The suspended block is read again because software may have changed it since, by
                // linking new blocks and clearing the suspend bit. While either stop bit is still
                // set, the resume does nothing and the unit stays suspended.
                if (Host_.PhysRead(CuCurrent, &head, sizeof(head)) &&
                    (head.Command & (kKorrSuspend | kKorrEndOfList)) == 0) {
                    RunChain(head.Link);
                }
            }
            break;
        case 0x40: DumpAddress = pointer; break;
        case 0x70:
            // Without a dump address nothing is written, yet the counters still restart.
            if (DumpAddress != 0) {
                uint32_t dump[17] = {};
                std::copy(std::begin(Counters), std::end(Counters), dump);
                dump[16] = kKorrDumpSignature;
                Host_.PhysWrite(DumpAddress, dump, sizeof(dump));
            }
            std::fill(std::begin(Counters), std::end(Counters), 0);
            break;
        default: break;  // 0x60 load base: the bases stay 0
    }
    switch (command & 0x07) {
        case 1:
            RuCurrent = pointer;
            RuState = Ru::Ready;
            break;
        case 4: RuState = Ru::Idle; break;
        default: break;
    }
}

// Runs the list inside the register write that started it, so the unit is Idle or Suspended on
// return. A ring with no stop bit ends at the chain limit, and an unreadable block ends the walk
// too; both leave the unit Idle.
void EmuKorrModel::RunChain(uint32_t address) {
    CuState = Cu::Active;
    for (uint32_t n = 0; n < kKorrChainLimit; ++n) {
        EmuKorrBlockHead head{};
        if (!Host_.PhysRead(address, &head, sizeof(head))) break;
        const bool ran = RunBlock(address, head.Command);
        // A failed block is marked complete without the OK bit 0x2000, and the walk goes on. Just
        // the two status bytes are written back, so command and link in memory stay as software
        // has them.
        head.Status = ran ? kKorrDone : 0x8000;
        Host_.PhysWrite(address, &head.Status, sizeof(head.Status));
        // Tested before the suspend bit, so a block with both bits set leaves the unit idle.
        if ((head.Command & kKorrEndOfList) != 0) break;
        if ((head.Command & kKorrSuspend) != 0) {
            CuState = Cu::Suspended;
            CuCurrent = address;
            return;
        }
        address = head.Link;
    }
    CuState = Cu::Idle;
}

// False means that a DMA access failed or the operation is unknown; RunChain turns it into the
// status word.
bool EmuKorrModel::RunBlock(uint32_t address, uint16_t command) {
    switch (command & 7) {
        case 0: return true;
        case 1: return Host_.PhysRead(address + 8, Mac, sizeof(Mac));
        case 2: return Host_.PhysRead(address + 8, Config, sizeof(Config));
        case 4: {
            EmuKorrTransmitWire cb{};
            if (!Host_.PhysRead(address, &cb, sizeof(cb))) return false;
            const uint32_t length = std::min<uint32_t>(cb.ByteCount & 0x3FFF, kKorrFrameMax);
            std::vector<uint8_t> frame(length);
            if (length != 0 && !Host_.PhysRead(address + sizeof(cb), frame.data(), length)) return false;
            ++Counters[0];
            // Stored before a loop fault can touch the frame, so the record shows what was sent
            // even if the returning copy is lost or corrupted.
            SentFrames.push_back(frame);
            if (MacLoopback() || Phy->LoopbackMode() == 2 || Phy->Plug) {
                const int fault = LoopFault.Set() ? LoopFault.Take() : -1;
                if (fault == kLoopLost) return true;
                if (fault == kLoopCorrupt && length != 0) frame[length - 1] ^= 0xFF;
                Receive(frame.data(), length);
            }
            return true;
        }
        case 7: return RunIpsec(address);
        default: return false;
    }
}

// The IPsec engine: a keyed, reversible stand-in for the cipher (the same keystream XORed in both
// directions from the encrypted offset on) and a keyed signature for authentication.
bool EmuKorrModel::RunIpsec(uint32_t address) {
    ++IpsecBlocks;
    uint32_t addresses[3] = {};
    if (!Host_.PhysRead(address + 8, addresses, sizeof(addresses))) return false;
    uint8_t block[184] = {}, result[168] = {};
    if (!Host_.PhysRead(addresses[0], block, sizeof(block))) return false;
    // Data length, type and the offset where encryption starts. Clamping the length to 128 and the
    // offset to the length keeps the loops inside both buffers, whose data starts at byte 32 and
    // so ends by byte 160.
    uint16_t fields[3] = {};
    std::memcpy(fields, block + 164, sizeof(fields));
    const uint32_t length = std::min<uint32_t>(fields[0], 128);
    const uint16_t type = fields[1];
    const uint32_t from = std::min<uint32_t>(fields[2], length);
    // With the fault, types 0 and 1 return the data as it came, and the signature types return a
    // result block of zeros.
    const bool same = IpsecFault.Take() >= 0;
    const uint8_t* key = block;
    const uint8_t* data = block + 32;
    if (type <= 1) {
        for (uint32_t i = 0; i < length; ++i) {
            // With key byte 0x10 and i = 1, the sum is 37 + 0x5B = 0x80 and the stream byte 0x90.
            // It depends on key and position alone, so a second pass restores the data.
            const auto stream = static_cast<uint8_t>(key[i % 32] ^ (i * 37 + 0x5B));
            result[32 + i] = static_cast<uint8_t>(same || i < from ? data[i] : data[i] ^ stream);
        }
    } else if (!same) {
        result[0] = 9;
        uint32_t hash = 0x811C9DC5u;
        // Covers the first 32 bytes and the clamped data, so a change in either alters the
        // signature. Setting bit 0 below keeps the five words non-zero without feeding back into
        // the hash.
        for (uint32_t i = 0; i < 32 + length; ++i) hash = (hash ^ block[i]) * 16777619u;
        for (uint32_t w = 0; w < 5; ++w) {
            hash = (hash ^ (w + 1)) * 16777619u;
            const uint32_t word = hash | 1;
            std::memcpy(result + 4 + 4 * w, &word, sizeof(word));
        }
    }
    return Host_.PhysWrite(addresses[2], result, sizeof(result));
}

bool EmuKorrModel::Receive(const uint8_t* frame, uint32_t length) {
    if (RuState != Ru::Ready) {
        ++Counters[12];
        ++LostFrames;
        return false;
    }
    EmuKorrRfdWire rfd{};
    if (!Host_.PhysRead(RuCurrent, &rfd, sizeof(rfd))) {
        RuState = Ru::NoResources;
        return false;
    }
    // A frame longer than the descriptor's buffer is cut, not refused: 1500 bytes into a Size of
    // 1024 store 1024 and give an actual count of 0xC400.
    const uint32_t bytes = std::min<uint32_t>({length, rfd.Size, 2048});
    // The data goes first and the descriptor after it, so software that sees the done status finds
    // the frame already in place.
    Host_.PhysWrite(RuCurrent + sizeof(rfd), frame, bytes);
    rfd.ActualCount = static_cast<uint16_t>(bytes | 0xC000);
    rfd.Head.Status = kKorrDone;
    Host_.PhysWrite(RuCurrent, &rfd, sizeof(rfd));
    ++Counters[9];
    // The last descriptor still takes its frame; the frames after it are counted as lost until a
    // new receive start.
    if ((rfd.Head.Command & kKorrEndOfList) != 0) {
        RuState = Ru::NoResources;
    } else {
        RuCurrent = rfd.Head.Link;
    }
    return true;
}

}  // namespace emu
