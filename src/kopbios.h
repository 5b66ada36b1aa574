// Firmware table scans (ACPI, MCFG, ASF, SMBIOS, interrupt routing, iBFT).
#pragma once

#include <cstdint>

#include "kopstatus.h"
#include "koptypes.h"

// The OEM ID that the maker's firmware writes into the iSCSI boot table (the first five
// bytes of the table's OEM ID field are compared).
constexpr char KOP_IBFT_OEM_ID[] = "TARNX";
constexpr uint32_t KOP_IBFT_OEM_ID_LENGTH = 5;

// The legacy BIOS area scanned for the ACPI root pointer, SMBIOS and "$PIR".
constexpr uint64_t KOP_BIOS_AREA_START = 0xE0000;
constexpr uint32_t KOP_BIOS_AREA_LENGTH = 0x20000;

// Sizes of the standard records read.
constexpr uint32_t KOP_ACPI_HEADER_SIZE = 36;
constexpr uint32_t KOP_SMBIOS_ENTRY_POINT_SIZE = 31;
constexpr uint32_t KOP_PIR_HEADER_SIZE = 32;
constexpr uint32_t KOP_IBFT_READ_SIZE = 470;
constexpr uint32_t KOP_IBFT_HEADER_SIZE = 48;

// Offsets inside the records.
constexpr uint32_t KOP_RSDP_RSDT_ADDRESS_OFFSET = 16;
constexpr uint32_t KOP_ACPI_LENGTH_OFFSET = 4;
constexpr uint32_t KOP_MCFG_READ_SIZE = 52;
constexpr uint32_t KOP_MCFG_BASE_OFFSET = 44;
constexpr uint32_t KOP_SMBIOS_TABLE_LENGTH_OFFSET = 22;
constexpr uint32_t KOP_SMBIOS_TABLE_ADDRESS_OFFSET = 24;
constexpr uint32_t KOP_PIR_SIZE_OFFSET = 6;
constexpr uint32_t KOP_IBFT_OEM_ID_OFFSET = 10;
constexpr uint32_t KOP_IBFT_OEM_TABLE_ID_OFFSET = 16;
constexpr uint32_t KOP_IBFT_NIC1_LOCATION_OFFSET = 248;
constexpr uint32_t KOP_IBFT_NIC2_LOCATION_OFFSET = 408;

// The memory-mapped configuration window base, found once per process.
extern uint64_t Global_AcpiMcfgBaseAddress;
extern uint8_t Global_AcpiMcfgBaseAddrValid;

uint32_t KopGetPciExpressConfigAddress(uint32_t packed_location, uint64_t* address);
uint64_t _KopFindAcpiTable(uint64_t scan_start);
uint64_t _KopFindRsdp(uint64_t scan_start);
uint64_t _KopOsSpecGetRsdpAddress();
uint32_t KopCheckMcfgTable();
uint64_t _KopFindAsfTable(uint32_t* length, uint64_t scan_start);
uint32_t KopCheckAsfTable();
uint64_t _KopFindSmbiosEntryPoint();
uint32_t KopGetSmbiosTable(uint8_t* entry_point, uint8_t* buffer, uint32_t* size);
// Scans an area of KOP_BIOS_AREA_LENGTH bytes that the caller has mapped.
void* _KopFindPirTable(void* area);
uint32_t KopGetPciIrqRoutingTable(uint8_t* buffer, uint32_t* size);
uint64_t _KopFindIbftTable();
uint64_t _KopFindIbftInRange(uint64_t physical_start, uint32_t length);
bool KopIsAdapterIscsiBootDevice(KOP_DEVICE_LOCATION location);
