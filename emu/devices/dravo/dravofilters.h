// The 10G model's receive filters as a frame meets them: whether the port would take a frame sent to
// a destination address, read from the filter registers as they stand.
#pragma once

#include <array>
#include <cstdint>

namespace emu {

class EmuDravoModel;

// True when a frame to `destination` passes the address filters: unicast promiscuous or a valid
// receive-address entry holding the address; for a group address multicast promiscuous, a valid entry,
// or its bit in the multicast table while the table is enabled; broadcast when broadcasts are accepted.
bool DravoFilterAccepts(const EmuDravoModel& f, const std::array<uint8_t, 6>& destination);

}  // namespace emu
