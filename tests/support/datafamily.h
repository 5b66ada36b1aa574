// The data path of the test family: family-side functions for the queue, link and unit slots over
// the emulated test device's transmit and receive rings (emu/emudevice.h), in the way
// flashfamily.* fills the flash slots. Rings and frame buffers live in DMA memory of the kernel
// support driver, so an adapter that uses them is opened in kernel-support-driver mode
// (OpenTestFamilyAdapterWithDriver, testfamily.h).
//
// Register and descriptor layout (BAR 0; the family maps at least kDataFamilyWindowSize bytes):
// port control, link control and status, station address, queue counts, address filters and
// counters at 0x2000-0x221C; transmit queue q at 0x3000 + 0x40 * q, receive queue q at
// 0x4000 + 0x40 * q; 16-byte descriptors.
#pragma once

#include <cstdint>

#include "kop.h"

// Bytes of BAR 0 the data path reaches.
constexpr uint32_t kDataFamilyWindowSize = 0x8000;

// Family-side knobs of the data path, set before the adapter is opened.
struct DataFamilyConfig {
    // Fill GetTxQueueCount and GetRxQueueCount; without them the access layer sees one queue of each.
    bool QueueCounts = true;
    // Bytes of each descriptor's frame buffer, also the adapter's maximum packet size.
    uint32_t BufferSize = 0x4000;
    // Fill the UDP tunnel slots (AddUdpTunnel, DelUdpTunnel, ConfigureVxlanUdpPort); without them the
    // access layer answers Not Implemented.
    bool UdpTunnelSlots = true;
};

// The 16-byte descriptor of the device's transmit and receive rings. Transmit: buffer address,
// frame length, status (bit 0 done), options (bit 0 report status, bit 2 insert the VLAN tag of
// bits 16-31). Receive: buffer address, buffer size (software) or received length (device), status
// (bit 0 done, bit 1 CRC error, bit 2 truncated, bit 3 more pieces of the frame follow), flags
// (bit 0 VLAN stripped, the tag in bits 16-31). The descriptor forms of the transmit and receive slots take and give this record.
#pragma pack(push, 1)
struct DataFamilyDescriptor {
    uint64_t Address;
    uint16_t Length;
    uint16_t Status;
    uint32_t Options;
};
#pragma pack(pop)
static_assert(sizeof(DataFamilyDescriptor) == 16);

constexpr uint16_t kDataFamilyDone = 0x1;
constexpr uint16_t kDataFamilyCrcError = 0x2;
constexpr uint16_t kDataFamilyTruncated = 0x4;
constexpr uint16_t kDataFamilyMore = 0x8;
constexpr uint32_t kDataFamilyReportStatus = 0x1;
constexpr uint32_t kDataFamilyInsertVlan = 0x4;

// The family's statistics record (GetAdapterStatistics): 64-bit sums of the device's 32-bit
// counters, read and cleared by UpdateTxRxStatistics and GetAdapterStatistics.
struct DataFamilyStatistics {
    uint64_t TxFrames;
    uint64_t TxBytes;
    uint64_t RxFrames;
    uint64_t RxBytes;
    uint64_t RxNoBuffer;
    uint64_t RxCrcErrors;
    uint64_t RxFiltered;
    uint64_t TxDropped;
};

// Sets up the rings of an adapter the test family opened (queues programmed and enabled, every
// receive descriptor but one handed to the device, units off) and fills the data-path slots.
// Answers a status; on failure nothing is left allocated.
uint32_t DataFamilyOpen(KOP_ADAPTER_HANDLE handle, const DataFamilyConfig& config);
// Disables the queues and frees the rings; the test family's release calls it.
void DataFamilyRelease(KOP_ADAPTER_HANDLE handle);

// The EEPROM of the test device: little-endian words of the model's NVM. Words 0 to 0x3F sum to
// kDataFamilyEepromChecksumSum when the checksum word is right; the size word holds the number of
// words of the EEPROM.
constexpr uint32_t kDataFamilyEepromChecksumWord = 0x3F;
constexpr uint16_t kDataFamilyEepromChecksumSum = 0xBABA;
constexpr uint32_t kDataFamilyEepromSizeWord = 0x3E;

// Fills the slots the diagnostics tests reach beside the data path: the FIFO (GetFifoSize,
// ReadFifo32, WriteFifo32, ConfigureEcc), PHY registers by device and register
// (ReadPhyRegister16Ex, WritePhyRegister16Ex; a failed access answers KOP_INVALID_PHY_REGISTER),
// EEPROM words (ReadEeprom16, WriteEeprom16, GetEepromSize, CalculateEepromChecksum,
// ValidateEepromChecksum, VerifyEepromSizeWord) and the MSI and MSI-X capabilities of the
// function's configuration space. Needs a window of kDataFamilyWindowSize bytes; DataFamilyOpen
// fills them too.
uint32_t DataFamilyFillDiagSlots(KOP_ADAPTER_HANDLE handle);

// Fills GetFlashProgrammingMode over the test device's FLASH_MODE register (key flash_mode).
uint32_t DataFamilyFillFlashModeSlot(KOP_ADAPTER_HANDLE handle);

// Fills the offload slots over the test device's offload registers (emu/emudevice.h): the handle's
// offload capabilities from OFFLOAD_CAPS, SetOffloadMode (OFFLOAD_MODE), when the configuration
// asks for them, the UDP tunnel slots and, unless the family filled them already, GetCtsSiaHeaderInfo
// (the tag settings from CTS_L2_TAG, CTS_L3_TAG and SIA_TAG) and UpdatePacketContextInfo (the
// context kept in the handle). DataFamilyOpen calls it.
uint32_t DataFamilyFillOffloadSlots(KOP_ADAPTER_HANDLE handle, const DataFamilyConfig& config);

// Fills the line loopback, time stamp check (the receive stamp latch), EEE parameter and
// virtual-function slots (testfamily_link.cpp); DataFamilyOpen calls it.
void DataFamilyFillLinkSlots(KOP_ADAPTER_HANDLE handle);

// Fills the receive steering slots over the test device's steering registers (emu/emudevice.h):
// receive-address entries and pools, traffic classes, RSS (GetRssHwSpecs, GetQueueFromRDTable),
// the filter counts, and a SetOffloadMode over the one filled before that programs RSS (0x1000000),
// the Steerplan (0x2000000) and 5-tuple (0x4000000) filters from the handle's configurations when
// their bits are set. DataFamilyOpen calls it.
uint32_t DataFamilyFillSteerSlots(KOP_ADAPTER_HANDLE handle);
// The extended status of a completed receive descriptor (its bytes 4-7), with the RSS hash of
// bytes 0-3 kept as the handle's last RSS hash when the status carries an RSS type.
uint32_t DataFamilySteerReceived(KOP_ADAPTER_HANDLE handle, const DataFamilyDescriptor& done);

// Fills the security, congestion, FCoE and coalescing slots over the test device's registers
// (testfamily_sec.cpp): the security association counts, a SetOffloadMode over the one filled
// before that sets the TCP segment size of segmentation with IPsec (0x2000), EtherType filters,
// FCoE steering and the interrupt throttle timer. DataFamilyOpen calls it.
uint32_t DataFamilyFillSecSlots(KOP_ADAPTER_HANDLE handle);
// A valid receive-address entry (1 and up) of the device holds the address.
bool DataFamilySteerHasAddress(KOP_ADAPTER_HANDLE handle, const uint8_t* address);
