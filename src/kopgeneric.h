// Generic device functions: family-independent operations that the adapter modules store in
// their function tables or call from their own code (transmit buffer pool, descriptors,
// register access through configuration space, paged PHY access, MSI and MSI-X, serial number,
// OTP, flash and NVM-module verification, EEPROM image copy, IPsec and offload defaults).
#pragma once

#include <cstddef>
#include <cstdint>

#include "kopadapter.h"
#include "kopslottypes.h"
#include "kopstatus.h"
#include "koptypes.h"

// One entry of an adapter's transmit buffer pool.
struct KOP_TRANSMIT_BUFFER {
    uint64_t PhysicalAddress;  // bus address of the buffer
    void* Address;             // process address of the buffer
    uint32_t UseCount;         // 0: free
    uint32_t Owner;            // queue + 1 of the queue that holds it, 0: none
};

// No free transmit buffer (answer of _KopAcquireTransmitBuffer).
constexpr uint32_t KOP_TRANSMIT_BUFFER_NONE = 0xFFFFFFFF;
// A partially allocated pool is kept when at least this many buffers were allocated.
constexpr uint32_t KOP_TRANSMIT_BUFFER_MINIMUM = 8;

// One IPsec security association of the handle's SA table (56 bytes).
#pragma pack(push, 1)
struct KOP_IPSEC_SA {
    uint8_t Key[16];
    uint32_t Salt;
    uint32_t Address[4];  // an IPv4 address uses the first word
    uint32_t Spi;
    uint32_t Mode;  // 0, 1 or 2
    uint32_t Word11;
    uint32_t Word12;
    uint8_t Action;
    uint8_t Flags;
    uint8_t Reserved[2];
};
#pragma pack(pop)
static_assert(sizeof(KOP_IPSEC_SA) == 56);
static_assert(offsetof(KOP_IPSEC_SA, Spi) == 36 && offsetof(KOP_IPSEC_SA, Mode) == 40 &&
              offsetof(KOP_IPSEC_SA, Action) == 52);

// Descriptor kinds below this are 16-byte descriptors, the others 32-byte ones.
constexpr uint32_t KOP_DESCRIPTOR_KIND_LARGE = 4;

// ---- transmit buffer pool ----
uint32_t _KopAllocateTransmitBuffers(KOP_ADAPTER_HANDLE handle, uint32_t count, uint32_t buffer_size,
                                     uint32_t alignment);
uint32_t _KopFreeTransmitBuffers(KOP_ADAPTER_HANDLE handle);
// The index of the acquired entry, or KOP_TRANSMIT_BUFFER_NONE.
uint32_t _KopAcquireTransmitBuffer(KOP_ADAPTER_HANDLE handle, uint32_t queue);
uint32_t _KopAddTransmitBufferReference(KOP_ADAPTER_HANDLE handle, uint32_t index, uint32_t queue);
uint32_t _KopReleaseTransmitBuffer(KOP_ADAPTER_HANDLE handle, uint32_t* index, uint32_t queue);
uint32_t _KopResetTransmitBuffers(KOP_ADAPTER_HANDLE handle);
uint32_t _KopCountFreeTransmitBuffers(KOP_ADAPTER_HANDLE handle);
uint32_t _KopGetTransmitResourceCountOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint32_t* count);

// ---- descriptors ----
void* _KopReadDescriptorFromDevice(void* ring, void* local, uint32_t kind, bool ring_mapped);
void _KopWriteDescriptorToDevice(void* ring, const void* local, uint32_t kind, bool ring_mapped);
void* _KopGetBufferVirtualAddress(void* address, uint32_t size);
void _KopPrintDescriptor(const void* descriptor, uint32_t kind);

// ---- registers, configuration space and PHY ----
uint32_t _KopGenericReadMacRegister32Pci(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint32_t* value);
uint32_t _KopGenericWriteMacRegister32Pci(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint32_t value);
// The register value read through KopReadMacRegister32; 0 when the read fails.
uint32_t _KopReadMacRegister32Value(KOP_ADAPTER_HANDLE handle, uint32_t reg);
// The register (low half) and the one 4 bytes above it (high half).
uint64_t _KopReadMacRegister64Value(KOP_ADAPTER_HANDLE handle, uint32_t reg);
uint16_t _KopReadPciConfigWord(KOP_ADAPTER_HANDLE handle, uint32_t offset);
uint32_t _KopWritePciConfigWord(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint16_t value);
uint32_t _KopGenericReadPhyRegister16Ex(KOP_ADAPTER_HANDLE handle, uint32_t page, uint32_t reg, uint16_t* value);
uint32_t _KopGenericWritePhyRegister16Ex(KOP_ADAPTER_HANDLE handle, uint32_t page, uint32_t reg, uint16_t value);
uint32_t _KopGenericGetMsiCapabilities(KOP_ADAPTER_HANDLE handle, uint32_t* capability_offset, uint8_t* present);
uint32_t _KopGenericGetMsiXCapabilities(KOP_ADAPTER_HANDLE handle, uint32_t* interrupt_mask, uint64_t* table_bar,
                                        uint32_t* table_offset, uint32_t* capability_offset, uint8_t* present);
// MSI-X table words (the byte offset argument of the slot is index x 4 and is not needed here).
uint32_t _KopGenericReadMsixMemory32(KOP_ADAPTER_HANDLE handle, uint32_t index, uint32_t* value, uint32_t byte_offset);
uint32_t _KopGenericWriteMsixMemory32(KOP_ADAPTER_HANDLE handle, uint32_t index, uint32_t value, uint32_t byte_offset);
uint32_t _KopGenericReadSerialNumber(KOP_ADAPTER_HANDLE handle, uint64_t* serial_number);
// The Device Serial Number capability expected at extended configuration dword `dword`: the
// serial number is the two dwords after its header.
uint32_t _KopReadSerialNumberCapability(KOP_ADAPTER_HANDLE handle, uint32_t dword, uint32_t log_category,
                                        uint64_t* serial_number);
uint32_t _KopReadKernelUlong(uint64_t kernel_address);

// ---- OTP, flash, NVM and EEPROM ----
uint32_t _KopGetOtpSize(KOP_ADAPTER_HANDLE handle, uint32_t* size);
// The read fills the data buffer with the whole OTP and returns the bytes read in `length` (an output
// only); `lock_bits_length` is the lock buffer's room on entry and the lock bits read on return. The
// write's lengths are in/out: bytes and lock values to write on entry, those done on return.
uint32_t _KopReadOtp(KOP_ADAPTER_HANDLE handle, uint8_t* data, uint32_t* length, uint8_t* lock_bits,
                     uint32_t* lock_bits_length);
uint32_t _KopWriteOtp(KOP_ADAPTER_HANDLE handle, uint8_t* data, uint32_t* length, uint8_t* lock_bits,
                      uint32_t* lock_bits_length);
uint32_t _KopGetAvailableOtpSize(KOP_ADAPTER_HANDLE handle, uint32_t* size);
uint32_t _KopVerifyFlash(KOP_ADAPTER_HANDLE handle, uint32_t skip, uint8_t* image, uint32_t length,
                         uint32_t* mismatch_offset, KOP_PROGRESS_CALLBACK progress);
uint32_t _KopGenericVerifyNvmModule(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t image_size, uint32_t module,
                                    uint32_t* mismatch_offset, KOP_PROGRESS_CALLBACK progress);
uint32_t _KopGenericWriteEepromImageToBuffer(KOP_ADAPTER_HANDLE handle, uint16_t* source, uint32_t source_words,
                                             uint8_t overwrite_first_words, uint16_t* destination,
                                             uint32_t destination_words);

// ---- tests and defaults ----
uint32_t _KopInitializeIpSecSaTable(KOP_ADAPTER_HANDLE handle);
uint8_t _KopGetCurrentIpSecSa(KOP_ADAPTER_HANDLE handle, KOP_IPSEC_SA* entry);
uint32_t _KopSetCurrentIpSecSa(KOP_ADAPTER_HANDLE handle, uint8_t index, KOP_IPSEC_SA* entry);
uint32_t _KopGetTxOffloadContext(KOP_ADAPTER_HANDLE handle, KOP_TX_OFFLOAD_CONTEXT* context);
uint32_t _KopSetDefaultOffloadParameter(KOP_ADAPTER_HANDLE handle);
uint32_t _KopDeriveMacAddress(const uint8_t* address, uint32_t index, uint8_t* derived);
void _KopStringToUpper(char* text);

// The fixed key of the first IPsec test association and its SPI.
inline constexpr uint8_t KOP_IPSEC_TEST_KEY[16] = {0x2B, 0x7E, 0x15, 0x16, 0x28, 0xAE, 0xD2, 0xA6,
                                                   0xAB, 0xF7, 0x15, 0x88, 0x09, 0xCF, 0x4F, 0x3C};
constexpr uint32_t KOP_IPSEC_TEST_SPI = 0x12345678;
// The offload parameter _KopSetDefaultOffloadParameter stores.
constexpr uint32_t KOP_DEFAULT_OFFLOAD_PARAMETER = 560;
