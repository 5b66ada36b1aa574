// The emulated switch chip's registers of the PF's virtual-function resources (word indices;
// byte offset = word x 4), all plain storage:
//   0x0800 + 16s          VSI s's receive-side words (s 0-64; the PF clears 10 of the 16)
//   0x1000 + 32s          VSI s's filter words (32)
//   0x2000 + i            VF i's transmit credit (i 0-63)
//   0x2040 + i            VF i's credit limit
//   0x2080 + i            VF i's rate: rate | interval (0xFFFF unlimited)
//   0x2100 + s            VSI s's configuration word
//   0x18846, 0x18847      VF reset words: bit i & 31 of word i / 32 for VF i
// The queue maps, the moderator chain and the VLAN tables the VFs share are the PF's (sornpf.h).
#pragma once

#include <cstdint>
#include <span>

#include "devices/sorn/sornregs.h"

namespace emu {

namespace sornreg {
constexpr uint32_t kVsiRss = 0x0800 * 4;      // + 64 x VSI
constexpr uint32_t kVsiFilter = 0x1000 * 4;   // + 128 x VSI
constexpr uint32_t kVfCredit = 0x2000 * 4;
constexpr uint32_t kVfCreditLimit = 0x2040 * 4;
constexpr uint32_t kVfRate = 0x2080 * 4;
constexpr uint32_t kVsiConfig = 0x2100 * 4;
constexpr uint32_t kPfVfReset = 0x18846 * 4;  // the PF's VF reset bits
}  // namespace sornreg

std::span<const EmuSornRegRow> SornIovRegisterRows();

}  // namespace emu
