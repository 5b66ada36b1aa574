// The tools command path's register-mailbox claim, shared by every module (and every program) that
// follows the convention: the owner marker in the claim word, the claim time beside it, the 205-second
// allowance for taking over a stale claim and the 200-second limit for renewing one's own.
#pragma once

#include <cstdint>

#include "koptypes.h"

// The owner marker this program writes into the claim word (its upper half is neither 0x0000 nor
// 0xFFFF, so every other program sees the word as claimed), and the word a release leaves.
constexpr uint32_t KOP_TOOLS_Q_OWNER_MARKER = 0x7A4E0001;
constexpr uint32_t KOP_TOOLS_Q_FREE = 0xFFFFFFFF;

// The claim word (the descriptor's first dword) and the claim time (its fourth, which no command writes).
constexpr uint32_t KOP_TOOLS_Q_CLAIM_WORD = 0x82000;
constexpr uint32_t KOP_TOOLS_Q_CLAIM_TIME = 0x8200C;

enum class KopToolsClaim {
    Done,         // taken or renewed; the claim time written is handed back
    Busy,         // held by another program whose claim is alive
    Overwritten,  // another program rewrote our claim time
    TimedOut,     // our claim is 201 s or more old
};

// The claim time: the wall clock in seconds, truncated to 32 bits.
uint32_t _KopToolsClaimNow();
// Takes the mailbox when its claim word is free or the claim in it is stale: writes the owner marker
// and the current time; *claim_time receives the time written.
KopToolsClaim _KopTakeToolsClaim(KOP_ADAPTER_HANDLE handle, uint32_t* claim_time);
// Renews the claim this program holds; *claim_time is the time it last wrote and receives the new one.
// A claim time of 0 is simply rewritten.
KopToolsClaim _KopRenewToolsClaim(KOP_ADAPTER_HANDLE handle, uint32_t* claim_time);
