// Adapter life cycle and handle attributes, offload modes and configuration records, link-mode
// names, OTP information, device identity and platform pass-throughs: the public operations of
// these areas that are not slot dispatchers (the dispatchers are declared in kopdispatch.h), and
// the records they keep in the handle record.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kopslottypes.h"
#include "koptypes.h"

struct KOP_OTP_INFORMATION;
struct KOP_IPSEC_SA_TABLE;

// ---- records kept in the handle record ----

// The adapter configuration block: copied in and out whole; its content is the families'.
struct KOP_ADAPTER_CONFIGURATION_BLOCK {
    uint8_t Data[220];
};
static_assert(sizeof(KOP_ADAPTER_CONFIGURATION_BLOCK) == 220);

// The time-synchronisation configuration: copied in and out whole; its content is the families'.
struct KOP_TIMESYNC_CONFIGURATION {
    uint8_t Data[56];
};
static_assert(sizeof(KOP_TIMESYNC_CONFIGURATION) == 56);

// The multiple-receive-queue configuration (12 bytes).
struct KOP_MULTIPLE_RX_QUEUE_CONFIGURATION {
    uint8_t Enable;
    uint32_t RssQueueCount;  // requested RSS queues
    uint32_t Word;
};
static_assert(sizeof(KOP_MULTIPLE_RX_QUEUE_CONFIGURATION) == 12);

// One 5-tuple filter (20 bytes), in the filter-entry array and in the fixed table alike.
struct KOP_TUPLE_FILTER_ENTRY {
    uint32_t SourceAddress;  // IPv4
    uint32_t DestinationAddress;
    uint16_t SourcePort;
    uint16_t DestinationPort;
    uint8_t Kind;  // KOP_FILTER_KIND_TCP, _UDP or _SCTP
    uint8_t Queue;
    uint8_t Mask;
    uint8_t Priority;
    uint8_t Enable;
    uint8_t Remove;
    uint8_t Reserved[2];
};
static_assert(sizeof(KOP_TUPLE_FILTER_ENTRY) == 20);

constexpr uint32_t KOP_FILTER_FIXED_ENTRIES = 10;

// The 5-tuple filter configuration (232 bytes), shared with the diagnostics.
struct KOP_TUPLE_FILTER_CONFIGURATION {
    KOP_TUPLE_FILTER_ENTRY* Entries;  // the filter entries (the handle's own array in the handle)
    uint8_t LastQueue;
    uint32_t Mode;          // 0 from the filter entries, 1 from the fixed table, 2 random
    uint16_t EnabledKinds;  // bit k: kind k may be used
    // Members of the families and the diagnostics.
    uint8_t ClearFirst;
    uint8_t Reserved19;
    uint32_t QueueByKind[3];  // receive queue per protocol kind
    KOP_TUPLE_FILTER_ENTRY Fixed[KOP_FILTER_FIXED_ENTRIES];
};
static_assert(sizeof(KOP_TUPLE_FILTER_CONFIGURATION) == 232);
static_assert(offsetof(KOP_TUPLE_FILTER_CONFIGURATION, Mode) == 12);
static_assert(offsetof(KOP_TUPLE_FILTER_CONFIGURATION, Fixed) == 32);

// One Steerplan filter (64 bytes), in the filter-entry array and in the fixed table alike.
struct KOP_STEERPLAN_FILTER_ENTRY {
    uint16_t Flow;
    uint8_t Reserved2[2];
    uint32_t FirstAddress[4];  // an IPv4 address sits in the last word
    uint32_t SecondAddress[4];
    uint16_t FirstPort;
    uint16_t SecondPort;
    uint16_t Word;  // the word after the ports
    uint8_t Reserved42;
    uint8_t Kind;
    uint8_t Family[20];  // further members of the families
};
static_assert(sizeof(KOP_STEERPLAN_FILTER_ENTRY) == 64);
static_assert(offsetof(KOP_STEERPLAN_FILTER_ENTRY, FirstAddress) == 4 &&
              offsetof(KOP_STEERPLAN_FILTER_ENTRY, SecondAddress) == 20 &&
              offsetof(KOP_STEERPLAN_FILTER_ENTRY, FirstPort) == 36 &&
              offsetof(KOP_STEERPLAN_FILTER_ENTRY, Kind) == 43);

// The Steerplan filter configuration (664 bytes), shared with the diagnostics.
struct KOP_STEERPLAN_FILTER_CONFIGURATION {
    KOP_STEERPLAN_FILTER_ENTRY* Entries;  // the filter entries (the handle's own array in the handle)
    uint8_t Reserved8;
    uint8_t LastQueue;
    uint32_t Mode;
    uint16_t EnabledKinds;
    // Members of the families and the diagnostics.
    uint8_t PerfectMatch;
    uint8_t ReinitializeFirst;
    uint32_t SecondFormQueue;
    KOP_STEERPLAN_FILTER_ENTRY Fixed[KOP_FILTER_FIXED_ENTRIES];
};
static_assert(sizeof(KOP_STEERPLAN_FILTER_CONFIGURATION) == 664);
static_assert(offsetof(KOP_STEERPLAN_FILTER_CONFIGURATION, LastQueue) == 9);
static_assert(offsetof(KOP_STEERPLAN_FILTER_CONFIGURATION, Fixed) == 24);

// The ULT fuse record (five 64-bit members): the raw fuse value and the fields decoded from it.
struct KOP_ULT_DATA {
    uint8_t Valid;
    uint64_t Raw;
    uint8_t Field1;
    uint8_t Field2;
    uint8_t Field3;
    uint32_t Field4;
    uint32_t Field5;
    uint8_t Field6;
    uint8_t Field7;
    uint8_t FlagA;
    uint8_t Field8;
    uint8_t FlagB;
    uint8_t Field9;
};
static_assert(sizeof(KOP_ULT_DATA) == 40);

// Filter kinds (protocols) and the filter-count selectors of slot GetFilterCount.
constexpr uint8_t KOP_FILTER_KIND_TCP = 0;
constexpr uint8_t KOP_FILTER_KIND_UDP = 1;
constexpr uint8_t KOP_FILTER_KIND_SCTP = 2;
constexpr uint32_t KOP_FILTER_COUNT_TUPLE = 1;
constexpr uint32_t KOP_FILTER_COUNT_STEERPLAN = 2;

// Offload mask bit of the DCB arbiter.
constexpr uint32_t KOP_OFFLOAD_DCB_ARBITER = 0x100000;

// Bytes of one IPsec security association (KOP_IPSEC_SA).
constexpr uint32_t KOP_IPSEC_SA_SIZE = 56;

// ---- life cycle and handle attributes ----
uint32_t KopRegisterEventCallback(KOP_ADAPTER_HANDLE handle, void (*callback)(void* context), uint32_t event,
                                  void* context);
uint32_t KopUnregisterEventCallback(KOP_ADAPTER_HANDLE handle, uint32_t event);
uint32_t KopSetResetDelay(KOP_ADAPTER_HANDLE handle, uint32_t milliseconds);
uint64_t KopGetMacType(KOP_ADAPTER_HANDLE handle);
uint32_t KopGetInitFlags(KOP_ADAPTER_HANDLE handle, uint32_t* flags);
void* KopGetFamilyState(KOP_ADAPTER_HANDLE handle);
// The firmware and API versions (major, minor and patch of each, in that order) that the 100G
// shared code's hardware record holds, read in place from the family state of a handle the 100G
// module opened: no firmware command is sent. 1 for a null output, 0xC86A2001 for a handle that
// the 100G module did not open.
uint32_t _KopHalvReadHardwareVersions(KOP_ADAPTER_HANDLE handle, uint16_t* versions);
void KopSetClientAdapter(KOP_ADAPTER_HANDLE handle, void* node);
void* KopGetClientAdapter(KOP_ADAPTER_HANDLE handle);
uint32_t KopGetAdapterOperatingMode(KOP_ADAPTER_HANDLE handle, uint32_t* mode);
uint32_t KopSetAdapterOperatingMode(KOP_ADAPTER_HANDLE handle, uint32_t mode);
bool KopIsIntegratedDevice(KOP_ADAPTER_HANDLE handle);
uint32_t KopGetResourceCalculationMethod(KOP_ADAPTER_HANDLE handle, bool transmit);

// ---- offload modes and configuration records ----
uint32_t KopGetOffloadCapabilities(KOP_ADAPTER_HANDLE handle);
uint32_t KopGetOffloadMode(KOP_ADAPTER_HANDLE handle);
bool KopIsOffloadCapable(KOP_ADAPTER_HANDLE handle, uint32_t mask);
bool KopIsOffloadModeEnabled(KOP_ADAPTER_HANDLE handle, uint32_t mask);
uint32_t KopSetAdapterConfigurationBlock(KOP_ADAPTER_HANDLE handle, const KOP_ADAPTER_CONFIGURATION_BLOCK* block);
uint32_t KopGetAdapterConfigurationBlock(KOP_ADAPTER_HANDLE handle, KOP_ADAPTER_CONFIGURATION_BLOCK* block);
uint32_t KopSetOffloadParameter(KOP_ADAPTER_HANDLE handle, uint32_t value);
uint32_t KopGetOffloadParameter(KOP_ADAPTER_HANDLE handle, uint32_t* value);
uint32_t KopSetTimesyncConfiguration(KOP_ADAPTER_HANDLE handle, const KOP_TIMESYNC_CONFIGURATION* configuration);
uint32_t KopGetTimesyncConfiguration(KOP_ADAPTER_HANDLE handle, KOP_TIMESYNC_CONFIGURATION* configuration);
uint32_t KopSetMultipleRxQueueConfiguration(KOP_ADAPTER_HANDLE handle,
                                            const KOP_MULTIPLE_RX_QUEUE_CONFIGURATION* configuration);
uint32_t KopSetIpSecSaTable(KOP_ADAPTER_HANDLE handle, const KOP_IPSEC_SA_TABLE* table);
uint32_t KopGetIpSecSaTable(KOP_ADAPTER_HANDLE handle, KOP_IPSEC_SA_TABLE* table);
uint32_t KopSetTupleFilterConfiguration(KOP_ADAPTER_HANDLE handle, const KOP_TUPLE_FILTER_CONFIGURATION* configuration,
                                        uint8_t generate);
uint32_t KopGetTupleFilterConfiguration(KOP_ADAPTER_HANDLE handle, KOP_TUPLE_FILTER_CONFIGURATION* configuration);
uint32_t KopSetSteerplanFilterConfiguration(KOP_ADAPTER_HANDLE handle,
                                            const KOP_STEERPLAN_FILTER_CONFIGURATION* configuration, uint8_t generate);
uint32_t KopGetSteerplanFilterConfiguration(KOP_ADAPTER_HANDLE handle,
                                            KOP_STEERPLAN_FILTER_CONFIGURATION* configuration);
uint32_t KopSetTimesyncMode(KOP_ADAPTER_HANDLE handle, uint32_t mode);
uint32_t KopGetTimesyncMode(KOP_ADAPTER_HANDLE handle, uint32_t* mode);
uint32_t KopSetTimesyncClockPeriod(KOP_ADAPTER_HANDLE handle, uint64_t value, uint32_t exponent);
uint32_t KopGetTimesyncClockPeriod(KOP_ADAPTER_HANDLE handle, KOP_TIME_VALUE* period);
// 0: the output was accepted and its delay stored; 1: refused (period shorter than the clock's).
uint32_t KopCalculateSdpDelay(KOP_ADAPTER_HANDLE handle, uint64_t frequency, uint32_t maximum_exponent, uint8_t enable);

// Time values: a frequency in Hz as a period whose exponent counts from maximum_exponent
// (maximum + 1 milliseconds, maximum microseconds, maximum - 1 nanoseconds, ...).
uint32_t KopFrequencyToPeriod(uint64_t frequency, int32_t maximum_exponent, KOP_TIME_VALUE* period);
// Brings both values to the smaller of their exponents.
uint32_t KopAlignTimeUnits(KOP_TIME_VALUE* first, KOP_TIME_VALUE* second);
struct KOP_TIME_DIVISION {
    uint64_t Quotient;
    uint64_t Remainder;
};
// The dividend brought to the divisor's exponent, divided by the divisor.
KOP_TIME_DIVISION KopDivideTimeValues(uint64_t divisor_value, uint32_t divisor_exponent, uint64_t dividend_value,
                                      uint32_t dividend_exponent);

// Frees the filter-entry arrays and the IPsec SA buffer that the configuration stores allocated
// for a handle record (the release of the record calls it).
void _KopFreeConfigurationRecords(KOP_ADAPTER_STRUCTURE* record);

// ---- link-mode names ----
constexpr uint32_t KOP_LINK_MODE_TABLE_SIZE = 128;
constexpr uint32_t KOP_LINK_MODE_NAME_SIZE = 128;
constexpr uint32_t KOP_MAX_SUPPORTED_LINK_MODES = 128;

// Link modes that the access layer derives from the media type.
constexpr uint32_t KOP_LINK_MODE_UNKNOWN = 0;
constexpr uint32_t KOP_LINK_MODE_FIBER = 1;
constexpr uint32_t KOP_LINK_MODE_COPPER = 2;
constexpr uint32_t KOP_LINK_MODE_SERDES = 4;

struct KOP_LINK_MODE_NAME {
    uint8_t Used;
    uint32_t LinkMode;
    char Name[KOP_LINK_MODE_NAME_SIZE];
};

// Process-wide, never cleared; the used entries form a prefix of the table.
extern KOP_LINK_MODE_NAME Global_LinkModeStruct[KOP_LINK_MODE_TABLE_SIZE];

// Adds the pair unless the mode is already named or the table is full; answers the mode.
uint32_t KopRegisterLinkModeName(uint32_t mode, const char* name);
const char* KopFindLinkModeName(uint32_t mode);

// ---- OTP ----
uint32_t KopGetOtpInfoStructure(KOP_ADAPTER_HANDLE handle, KOP_OTP_INFORMATION* information);

// ---- device identity and platform pass-throughs ----
// The module (0-9) that accepts the location, or 0xFFFFFFFF.
uint32_t KopGetDeviceModuleIndex(const KOP_DEVICE_LOCATION* location);
bool KopIsDeviceIdSupported(const PCI_DEVICE* identity);
bool KopIsQuirkDeviceId(const PCI_DEVICE* identity);
// Copies the identity fields of the pattern that are not wildcards into the configuration header.
uint32_t KopMergeDeviceIds(PCI_DEVICE* header, const KOP_DEVICE_IDS* pattern);
uint32_t KopGetAdapterDeviceIds(KOP_ADAPTER_HANDLE handle, KOP_DEVICE_IDS* ids);
uint32_t KopGetDeviceIdsFromDeviceInfo(const KOP_DEVICE* device, KOP_DEVICE_IDS* ids);
uint32_t KopGetAdapterLocation(KOP_ADAPTER_HANDLE handle, KOP_DEVICE_LOCATION* location);
void KopGetIoBaseAddress(KOP_ADAPTER_HANDLE handle, const KOP_DEVICE* device, uint16_t* io_base);
uint32_t KopMarkAdapterNotInUse(KOP_ADAPTER_HANDLE handle);
uint32_t KopInitializeInterrupts(KOP_ADAPTER_HANDLE handle);
uint32_t KopUninitializeInterrupts(KOP_ADAPTER_HANDLE handle);
bool KopHasInterruptOccurred(KOP_ADAPTER_HANDLE handle);
// Sets memory-space and bus-master enable and the extra bits in the PCI command register.
uint32_t KopUpdatePciCommandRegister(const KOP_DEVICE_LOCATION* location, uint8_t extra_bits);
void* KopAllocateDeviceDmaMemory(KOP_ADAPTER_HANDLE handle, uint32_t bytes, uint32_t alignment,
                                 uint64_t* physical_address, const char* file, uint32_t line);
void KopFreeDeviceDmaMemory(KOP_ADAPTER_HANDLE handle, void* address, const char* file, uint32_t line);
void KopSetSkipPacketBufferSetup(KOP_ADAPTER_HANDLE handle, uint8_t value);

// The line of the last logged DMA allocation request (0 at start).
extern uint32_t Global_LastDmaAllocationLine;

// ---- queues and packets ----
struct KOP_TRANSMIT_BUFFER;

// Forms of the queue operations on the current transmit queue (receive queue for the receive
// forms); the confirming transmit waits 500 ms when given a time-out of 0.
uint32_t KopTransmitData(KOP_ADAPTER_HANDLE handle, uint8_t* data, uint32_t size, uint32_t* flags);
uint32_t KopTransmitDataAndConfirm(KOP_ADAPTER_HANDLE handle, uint8_t* data, uint32_t size, uint32_t timeout,
                                   uint32_t* flags);
uint32_t KopTransmitDescriptor(KOP_ADAPTER_HANDLE handle, void* descriptor);
uint32_t KopTransmitDataAndDescriptor(KOP_ADAPTER_HANDLE handle, uint8_t* data, uint32_t size, uint32_t* flags,
                                      void* descriptor);
uint32_t KopReceiveData(KOP_ADAPTER_HANDLE handle, uint8_t* buffer, uint32_t* size, uint32_t* status);
uint32_t KopReceiveDataAndDescriptor(KOP_ADAPTER_HANDLE handle, uint8_t* buffer, uint32_t* size, uint32_t* status,
                                     void* descriptor);
uint32_t KopGetTransmitResourceCount(KOP_ADAPTER_HANDLE handle, uint32_t* count);
uint32_t KopGetReceiveResourceCount(KOP_ADAPTER_HANDLE handle, uint32_t* count);
// Receives and drops what is pending on one receive queue.
uint32_t KopFlushReceiveQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue);
// Entry `index` of the transmit buffer pool; null for a bad handle or an index beyond the pool.
KOP_TRANSMIT_BUFFER* KopGetTransmitBuffer(KOP_ADAPTER_HANDLE handle, uint32_t index);
// The transmit buffer pool of the handle record: the address of its first field, the entry array
// pointer, which the buffer count, round-robin index and buffer size follow; null for a bad handle.
KOP_TRANSMIT_BUFFER** KopGetTransmitBufferPool(KOP_ADAPTER_HANDLE handle);
