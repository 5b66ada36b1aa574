// Platform start-up and tear-down, shell commands and small platform queries.
#pragma once

#include <cstdint>

#include "kopstatus.h"

// Flag word of KopInitializeOsEx.
constexpr uint32_t KOP_INIT_OS_DRIVERLESS = 0x1;
constexpr uint32_t KOP_INIT_OS_FALLBACK_TO_DRIVERLESS = 0x100;
constexpr uint32_t KOP_INIT_OS_SKIP_VERSION_CHECK = 0x10000;
constexpr uint32_t KOP_INIT_OS_QUIET = 0x1000000;

// Operating-system type codes (KopGetOsTypeName).
constexpr uint32_t KOP_OS_TYPE_FREEBSD32 = 14;
constexpr uint32_t KOP_OS_TYPE_FREEBSD64E = 15;

extern uint8_t Global_QuietInitialization;

uint32_t KopInitializeOsEx(uint32_t flags);
uint32_t KopInitializeOs();
uint32_t KopExitOs();
uint32_t KopInitializePyxDriverMode(bool skip_version_check);
uint32_t _KopOsSpecInitializePyxDriverConnection(bool skip_version_check);
uint32_t _KopOsSpecInitializeDriverlessMode();
bool _KopOsSpecIsDriverlessMode();
void KopSetDriverlessMode();
bool KopIsDriverlessModeDefault();
void _KopOsSpecClearGlobalState();
uint32_t _KopOsSpecOpenDeviceNodes();
uint32_t _KopOsSpecOpenIoDevice();
uint32_t _KopOsSpecOpenMemDevice();
uint32_t _KopOsSpecOpenPciDevice();
uint32_t _KopOsSpecCloseIoDevice();
uint32_t _KopOsSpecCloseMemDevice();
uint32_t _KopOsSpecClosePciDevice();
bool KopIsOsTypeCorrect(uint32_t* os_type);
uint32_t KopCheckRootPrivileges();
uint32_t KopIsVirtualMachine(bool* is_virtual);
uint32_t KopClearScreen();
uint32_t KopRebootSystem();
uint32_t KopGetProcessorCount();
// The value of an access-layer setting from the process environment, or null when it is not set.
const char* _KopOsSpecGetSetting(const char* name);
uint32_t KopGetMaximumDmaAllocationSize();
const char* _KopGetCurrentShell();
uint32_t _KopSilentCommand(const char* command, uint32_t failure_status);
// Runs the command, scans its output once with the format into the targets.
uint32_t _KopScanResponseOfCommand(const char* command, uint32_t failure_status, const char* format, ...);
