// Message-signalled interrupts as a device sends them. A message is a 32-bit write of the message data
// to the programmed address in host memory; it is made only while the capability is enabled and the
// vector is not masked. Models call these when an interrupt cause fires.
#pragma once

#include <cstdint>
#include <functional>

#include "emupci.h"

namespace emu {

class EmuHost;

constexpr uint8_t kEmuCapMsi = 0x05;
constexpr uint8_t kEmuCapMsiX = 0x11;

// Offset of the standard capability `id` in the function's configuration space, 0 when absent.
uint32_t EmuCapabilityOffset(const EmuPciFunction& function, uint8_t id);

// Sends the MSI message (its data XOR `data_xor`) when MSI is enabled and, on a function with
// per-vector masking, vector 0 is unmasked. True when a message was written.
bool EmuSendMsi(EmuHost& host, const EmuPciFunction& function, uint32_t data_xor = 0);

// Reads dword `offset` of BAR `bar`, where the function's MSI-X table lives; false when the model keeps
// no table there.
using EmuMsiXTableReader = std::function<bool(uint32_t bar, uint64_t offset, uint32_t* value)>;

// Sends MSI-X vector `vector` when MSI-X is enabled, the function is not masked, the vector is in the
// table and its entry is unmasked. True when a message was written.
bool EmuSendMsiX(EmuHost& host, const EmuPciFunction& function, uint32_t vector, const EmuMsiXTableReader& read);

// Places the table and the pending-bit array of the function's MSI-X capability in BAR register
// `bir` at the given offsets (the capability's table and PBA dwords, also as their power-on values).
// False when the function has no MSI-X capability.
bool EmuPlaceMsiXTable(EmuPciFunction& function, uint32_t bir, uint32_t table_offset, uint32_t pba_offset);

// Whether MSI-X is enabled on the function and the function is not masked as a whole.
bool EmuMsiXEnabled(const EmuPciFunction& function);

}  // namespace emu
