/*
 * Sets register bits at once and leaves their clearing to a callback on the host's clock.
 */
#include "devices/emuregs.h"

#include "emuhost.h"

namespace emu {

void EmuRegFile::Pulse(EmuHost& host, uint32_t offset, uint32_t bits, uint64_t ns) {
    At(offset) |= bits;
    if (ns == 0) return;
    std::weak_ptr<bool> alive = Alive_;
    host.ScheduleAt(host.NowNanoseconds() + ns, [this, alive, offset, bits] {
        // Overlapping pulses are not merged: the first to expire clears the bits they share.
        if (!alive.expired()) At(offset) &= ~bits;
    });
}

}  // namespace emu
