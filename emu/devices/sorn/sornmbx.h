// The emulated switch chip's mailboxes.
//
// PF-VF mailboxes: one memory of 16 words per VF, shared by both sides: the PF's word
// 0x18000 + 16v + k is VF v's word 0x20 + k (each side writes its own half, reads the other's).
// Controls: the PF's 0x18800 + v and the VF's 0x10. Writing bit 1 (0x2) raises bit 3 at the other
// side ("a header is there"), bit 2 (0x4) raises bit 4 ("your header was taken"); writing bits 3
// and 4 clears them on the writer's side (0x18); 0x3A connects, 0x42 disconnects (both raise bit 3
// at the other side). A read answers the reader's raised bits.
//
// The switch manager: a scripted peer behind the PF's control 0x18842, the PF's half 0x18600
// (its header word and 511-word ring) and the manager's half 0x18400. It answers every header the
// PF writes:
//   version 0 (start-up, restart): it starts over (head and tail 1) and answers with version 0;
//   version 1: it takes the PF's ring words up to the PF's tail (acknowledging by head index),
//     answers message 0x100 with message 0x100 carrying attribute 1 (the logical-port map), sends
//     what tests queued (whole messages, without overtaking the PF's head) and answers with
//     version 1, its head and its tail; a header word of 0 (the PF closing) is not answered.
// Each answer raises bit 3 of the PF's control 0x18842. Tests script the next answer: a restart
// (version 0), error bits, a version-2 header, a head of 0, or holding back acknowledgements.
//
// Keys of a PF line:
//   switch_manager=0|1   the scripted switch manager answers (default 1)
//   lport_map=VALUE      the logical-port map it grants (default 0xFF007000)
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "devices/sorn/sornregs.h"
#include "emuhost.h"

namespace emu {

class EmuSornModel;

namespace sornreg {
constexpr uint32_t kPfVfMemory = 0x18000 * 4;  // 64 VFs x 16 words
constexpr uint32_t kPfVfControl = 0x18800 * 4; // + 4 x VF index
constexpr uint32_t kVfControl = 0x10 * 4;
constexpr uint32_t kVfMemory = 0x20 * 4;       // 16 words
constexpr uint32_t kSmHalf = 0x18400 * 4;      // the switch manager's header word and ring
constexpr uint32_t kPfSmHalf = 0x18600 * 4;    // the PF's header word and ring
constexpr uint32_t kSmControl = 0x18842 * 4;
constexpr uint32_t kMbxPosted = 0x8;           // control bit 3: the other side posted a header
constexpr uint32_t kMbxTaken = 0x10;           // control bit 4: the other side took ours
}  // namespace sornreg

// The model's wire records: a switch-manager header word (tail 11-0, version 15-12, head 27-16,
// error 31-28) and a TLV message header word (ID 15-0, message mark bit 16, length 31-20).
struct [[gnu::packed]] EmuSornSmHeader {
    uint16_t TailVersion;
    uint16_t HeadError;

    static EmuSornSmHeader Of(uint32_t word) {
        return {static_cast<uint16_t>(word), static_cast<uint16_t>(word >> 16)};
    }
    uint32_t Word() const { return uint32_t{TailVersion} | uint32_t{HeadError} << 16; }
    uint32_t Tail() const { return TailVersion & 0xFFFu; }
    uint32_t Version() const { return TailVersion >> 12; }
    uint32_t Head() const { return HeadError & 0xFFFu; }
    static EmuSornSmHeader Make(uint32_t head, uint32_t version, uint32_t tail, uint32_t error = 0) {
        return {static_cast<uint16_t>((tail & 0xFFF) | (version & 0xF) << 12),
                static_cast<uint16_t>((head & 0xFFF) | (error & 0xF) << 12)};
    }
};
static_assert(sizeof(EmuSornSmHeader) == 4, "a switch-manager header is one word");

struct [[gnu::packed]] EmuSornTlvHeader {
    uint16_t Id;
    uint16_t FlagsLength;  // bit 0 the message mark, bits 15-4 the length in bytes

    static EmuSornTlvHeader Of(uint32_t word) {
        return {static_cast<uint16_t>(word), static_cast<uint16_t>(word >> 16)};
    }
    static uint32_t Word(uint16_t id, bool message, uint32_t length) {
        return uint32_t{id} | (message ? 1u : 0u) << 16 | length << 20;
    }
    uint32_t Length() const { return FlagsLength >> 4; }
    uint32_t Words() const { return 1 + (Length() + 3) / 4; }  // header and padded data
};
static_assert(sizeof(EmuSornTlvHeader) == 4, "a TLV header is one word");

// One scripted answer of the switch manager.
enum class EmuSornSmScript { None, Restart, ErrorBits, Version2, HeadZero };

// The switch manager's side of the PF's mailbox.
struct EmuSornSwitchManager {
    static constexpr uint32_t kRing = 511;  // ring positions 1 to 511

    bool Enabled = true;
    uint32_t LportMap = 0xFF007000;
    uint32_t Head = 1, Tail = 1;                // last position taken from the PF, last written
    bool Connected = false;                     // a version-1 header was seen since the start
    bool HoldAcks = false;                      // take nothing of the PF's ring
    EmuSornSmScript Next = EmuSornSmScript::None;
    std::array<uint32_t, 512> Ring{};           // the manager's half (word 0 its header)
    std::deque<std::vector<uint32_t>> Outbox;   // messages waiting for room in the ring
    std::vector<uint32_t> Partial;              // PF words of a message not yet complete

    // What happened.
    std::vector<std::vector<uint32_t>> Received;  // the PF's messages, whole
    std::vector<uint32_t> PfHeaders;              // every header word the PF wrote
    uint32_t LastControl = 0;                     // the PF's last write to 0x18842
    uint32_t Events = 0;                          // the PF's raised control bits
};

// The chip's mailboxes.
struct EmuSornMailboxes {
    std::array<uint32_t, 64 * 16> PfVf{};       // the PF-VF memories
    std::array<uint32_t, 64> PfEvents{}, VfEvents{};
    std::array<uint32_t, 64> PfLastControl{}, VfLastControl{};
    EmuSornSwitchManager Sm;
};

// The switch manager queues a message for the PF and sends what fits now.
void EmuSornSmSend(EmuSornModel& model, const std::vector<uint32_t>& message);

std::span<const EmuRegRow<EmuSornModel>> SornMbxRegisterRows();
// Reads the PF line's keys of the switch manager.
void EmuSornMbxConfigure(EmuSornModel& model, const EmuFunctionDesc& desc);

}  // namespace emu
