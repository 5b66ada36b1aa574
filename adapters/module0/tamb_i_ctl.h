// Adapter module 0 (the gigabit family): adapter control and register access. The 32-bit MAC
// register paths through the mapped window and the I/O BAR, the CSR-window check, interrupt masks,
// the largest packet, the register-path switches of an open adapter and the small queries.
#pragma once

#include <cstdint>

#include "kop.h"

// ---- register paths ----

// Mapped window. MAC id 1 translates the offset first; offsets whose four bytes leave the window
// (and on MAC ids up to 5 the hole 0x5800-0xFFFF) are refused with KOP_INVALID_MAC_REGISTER.
uint32_t _KopTambReadMacRegister32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t* value);
uint32_t _KopTambWriteMacRegister32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t value);
// Port I/O: the offset goes to the address port at the I/O base, the data moves through the data
// port at base + 4. KOP_IO_FAILURE when the adapter has no I/O BAR. The shared code's I/O-window
// hooks call these two directly.
uint32_t _KopTambReadMacRegisterIo32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t* value);
uint32_t _KopTambWriteMacRegisterIo32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t value);

// Sets up the PCI-configuration CSR window on the controllers that have one and answers whether
// STATUS reads through it as neither 0 nor all ones.
bool _KopTambIsPciCsrSupported(KOP_ADAPTER_HANDLE handle);

// ---- register path switches of an open adapter ----

// Maps the register window again, identifies the flash and refills the function table with
// memory-mapped register access.
uint32_t _KopTambForceAccessToFlashByRegisters(KOP_ADAPTER_HANDLE handle, uint32_t init_flags);
// Access kind 2 memory-mapped, 1 port I/O; flash kind 1 through the I/O BAR, 2 through the window.
uint32_t _KopTambSetIoMode(KOP_ADAPTER_HANDLE handle, uint32_t access_kind, uint32_t flash_kind);

// ---- queries ----

void* _KopTambGetRegisterSetAddress(KOP_ADAPTER_HANDLE handle, uint64_t* physical_address);
uint16_t _KopTambGetRegisterSetIoAddress(KOP_ADAPTER_HANDLE handle);
uint32_t _KopTambGetFlashOffset(KOP_ADAPTER_HANDLE handle, uint32_t* offset);
uint32_t _KopTambGetAdapterFamily(KOP_ADAPTER_HANDLE handle);
bool _KopTambIsFpgaDevice(KOP_ADAPTER_HANDLE handle);
bool _KopTambCheckIfPhyResetIsBlocked(KOP_ADAPTER_HANDLE handle);

// ---- interrupts and MSI-X ----

uint32_t _KopTambSetInterrupts(KOP_ADAPTER_HANDLE handle, uint8_t enable);
uint32_t _KopTambGetMsixMemorySize(KOP_ADAPTER_HANDLE handle);
uint32_t _KopTambGetAdapterMsiXInterruptMask(KOP_ADAPTER_HANDLE handle);

// ---- largest packet ----

// Answers min(largest DMA block, 16,367); stores the largest packet the packet buffer allows in the
// handle and, as the largest frame, in the shared code's record.
uint32_t _KopTambCalculateMaxPacketSize(KOP_ADAPTER_HANDLE handle);

// ---- chipset-LAN features ----

// K1 of the interconnect on or off (under the PHY flag); KOP_CONFIGURATION_FAILED when it fails.
uint32_t _KopTambConfigureK1(KOP_ADAPTER_HANDLE handle, uint8_t enable);
// Packet-buffer ECC (bit 16 of 0x100C) on or off, the register's other bits kept.
uint32_t _KopGormConfigureEcc(KOP_ADAPTER_HANDLE handle, uint8_t enable);
// The jumbo-frame workaround on (every receive address valid, one all-ones entry after them, CTRL_EXT
// bit 12) or off; KOP_CONFIGURATION_FAILED when the shared code's workaround fails.
uint32_t _KopGormbConfigureJumboFrames(KOP_ADAPTER_HANDLE handle, uint8_t enable);
