// The tools command path's register-mailbox claim.
#include "koptoolsclaim.h"

#include "kop.h"
#include "kopgeneric.h"

namespace {

// A claim younger than this (with the 5-second allowance for clocks a little ahead) belongs to a
// living owner; a holder stops renewing its own claim once it is 201 s old.
constexpr uint32_t kClaimAllowance = 5;
constexpr uint32_t kClaimAliveSeconds = 210;
constexpr uint32_t kClaimRenewLimit = 201;

bool ClaimWordIsFree(uint32_t word) {
    const uint32_t owner = word >> 16;
    return owner == 0x0000 || owner == 0xFFFF;
}

// A claim time of 0 never ages; one more than 5 s ahead wraps to a large age and counts as stale.
bool ClaimIsStale(uint32_t claim_time, uint32_t now) {
    return claim_time != 0 && static_cast<uint32_t>(now + kClaimAllowance - claim_time) > kClaimAliveSeconds;
}

}  // namespace

uint32_t _KopToolsClaimNow() { return static_cast<uint32_t>(_KopOsSpecGetWallClockSeconds()); }

KopToolsClaim _KopTakeToolsClaim(KOP_ADAPTER_HANDLE handle, uint32_t* claim_time) {
    const uint32_t now = _KopToolsClaimNow();
    if (!ClaimWordIsFree(_KopReadMacRegister32Value(handle, KOP_TOOLS_Q_CLAIM_WORD)) &&
        !ClaimIsStale(_KopReadMacRegister32Value(handle, KOP_TOOLS_Q_CLAIM_TIME), now)) {
        return KopToolsClaim::Busy;
    }
    KopWriteMacRegister32(handle, KOP_TOOLS_Q_CLAIM_WORD, KOP_TOOLS_Q_OWNER_MARKER);
    KopWriteMacRegister32(handle, KOP_TOOLS_Q_CLAIM_TIME, now);
    *claim_time = now;
    return KopToolsClaim::Done;
}

KopToolsClaim _KopRenewToolsClaim(KOP_ADAPTER_HANDLE handle, uint32_t* claim_time) {
    const uint32_t now = _KopToolsClaimNow();
    const uint32_t written = _KopReadMacRegister32Value(handle, KOP_TOOLS_Q_CLAIM_TIME);
    if (written != 0) {
        if (written != *claim_time) return KopToolsClaim::Overwritten;
        if (static_cast<uint32_t>(now - written) >= kClaimRenewLimit) return KopToolsClaim::TimedOut;
    }
    KopWriteMacRegister32(handle, KOP_TOOLS_Q_CLAIM_TIME, now);
    *claim_time = now;
    return KopToolsClaim::Done;
}
