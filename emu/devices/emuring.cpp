/*
 * Ring plumbing: a tail write triggers the caller's callback now or later, a walk hands slots to a
 * command handler, and a bounded copy fills guest buffers.
 */
#include "devices/emuring.h"

#include <algorithm>

#include "emuhost.h"

namespace emu {

void EmuRingTailWritten(EmuHost& host, uint64_t latency_ns, EmuRingState& ring, std::weak_ptr<bool> alive,
                        std::function<void()> run) {
    if (latency_ns == 0) return run();
    if (ring.Scheduled) return;
    ring.Scheduled = true;
    host.ScheduleAt(host.NowNanoseconds() + latency_ns, [&ring, alive = std::move(alive), run = std::move(run)] {
        if (alive.expired()) return;
        // Cleared before run, so a tail write made during run can schedule another pass.
        ring.Scheduled = false;
        run();
    });
}

void EmuWalkSendRing(uint32_t count, uint32_t head, uint32_t tail, uint64_t base,
                     const std::function<bool(uint64_t)>& command, const std::function<void(uint32_t)>& set_head) {
    // Also turns away count 0, so the modulo below never divides by zero.
    if (tail >= count || head >= count) return;
    while (head != tail) {
        if (!command(base + uint64_t{head} * 32)) return;
        // With count 4, head 3 and tail 1, slots 3 and 0 are handled.
        head = (head + 1) % count;
        set_head(head);
    }
}

uint32_t EmuWriteGuestBuffer(EmuHost& host, uint64_t address, uint32_t capacity, const std::vector<uint8_t>& data) {
    uint32_t n = static_cast<uint32_t>(std::min<size_t>(data.size(), capacity));
    if (n != 0 && !host.PhysWrite(address, data.data(), n)) n = 0;
    return n;
}

}  // namespace emu
