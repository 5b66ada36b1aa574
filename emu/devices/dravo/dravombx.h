// The 10G model's PF side of the PF/VF mailbox, and the emulated driver of a VF on its other side
// (a test drives it: it posts messages, reads the PF's, acknowledges and signals resets).
//
// Registers of a physical function (n: VF number 0-63, w: word 0-15):
//   0x04B00 + 4n   PF control of VF n: a write with bit 3 takes the buffer (reads back set unless the
//                  VF driver holds it); a write with bit 0 hands the buffer to the VF (the driver
//                  takes the message, and acknowledges it at once when told to); a write with bit 1
//                  acknowledges the VF's message. Bits 0 and 1 are not kept.
//   0x13000 + 64n + 4w   VF n's message buffer, shared by both sides
//   0x00710 + 4(n / 16)  interrupt cause: bit (n mod 16) the VF posted a message, bit 16 + (n mod 16)
//                  the VF acknowledged; writing 1 clears
//   0x00700 + 4(n / 32)  VF reset events, bit (n mod 32); writing 1 clears
//   0x00600, 0x001C0     nerit: read-only copies of 0x00700 and 0x00704 (other generations: plain)
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "devices/dravo/dravoregs.h"
#include "emuhost.h"

namespace emu {

namespace dravoreg {
constexpr uint32_t kPfMailbox = 0x04B00;        // + 4n
constexpr uint32_t kPfMailboxMemory = 0x13000;  // + 64n + 4w
constexpr uint32_t kMailboxCause = 0x00710;     // + 4(n / 16)
constexpr uint32_t kVfResetEvent = 0x00700;     // + 4(n / 32)
constexpr uint32_t kVfResetEventNeritLow = 0x00600, kVfResetEventNeritHigh = 0x001C0;
constexpr uint32_t kMailboxVfs = 64, kMailboxWords = 16;
constexpr uint32_t kPfMailboxSent = 0x1, kPfMailboxAck = 0x2, kPfMailboxLock = 0x8;
}  // namespace dravoreg

// What one VF's mailbox keeps beyond its registers.
struct EmuDravoVfMailbox {
    bool VfHoldsBuffer = false;     // the PF's attempts to take the buffer fail
    bool AutoAcknowledge = false;   // each PF message is acknowledged as it arrives
    std::vector<std::vector<uint32_t>> Received;  // the PF's messages (16 words each), oldest first
    uint32_t PfAcknowledges = 0;    // the PF's acknowledgements of the VF's messages
};

struct EmuDravoMbxState {
    std::array<EmuDravoVfMailbox, dravoreg::kMailboxVfs> Vfs;
};

// The mailboxes of every 10G function of a host, made on a function's first use.
class EmuDravoMailboxes : public EmuComponent {
public:
    explicit EmuDravoMailboxes(EmuHost&) {}
    EmuDravoMbxState& Of(EmuDravoModel& function) { return States_[&function]; }

private:
    std::unordered_map<const EmuDravoModel*, EmuDravoMbxState> States_;
};

EmuDravoMbxState& DravoMbx(EmuDravoModel& function);

// The driver of VF `vf` of a physical function, seen from the mailbox.
class EmuDravoVfDriver {
public:
    EmuDravoVfDriver(EmuDravoModel& pf, uint32_t vf);

    // Writes the words (at most 16 are kept) into the buffer and raises the message indication.
    void Post(std::span<const uint32_t> words);
    // The buffer's words as they stand.
    std::vector<uint32_t> Buffer() const;
    // Raises the acknowledge indication (the driver has read the PF's message).
    void Acknowledge();
    // Raises the VF's reset event.
    void SignalReset();
    EmuDravoVfMailbox& Mailbox();

private:
    EmuDravoModel& Pf_;
    uint32_t Vf_;
};

}  // namespace emu
