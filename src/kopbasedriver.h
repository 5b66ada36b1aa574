// The base-driver channel: interface lookup, the per-adapter socket and the driver's
// NVM, register and admin-command requests.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kopstatus.h"
#include "koptypes.h"

// The NVM-access record the base driver reads and fills (little-endian). The data follows
// the 16-byte head; the record is allocated with three spare bytes after the data.
#pragma pack(push, 1)
struct KOP_BASE_DRIVER_NVM_ACCESS {
    uint32_t Command;        // KOP_BASE_DRIVER_NVM_READ or KOP_BASE_DRIVER_NVM_WRITE
    uint32_t Configuration;  // bits 0-7 module, 8-11 transaction code, 12-13 preservation, 16-31 device id
    uint32_t Offset;         // byte offset (register offset for register transactions)
    uint32_t DataSize;       // bytes of data
    uint8_t Data[4];         // DataSize bytes
};
#pragma pack(pop)
static_assert(sizeof(KOP_BASE_DRIVER_NVM_ACCESS) == 20);
static_assert(offsetof(KOP_BASE_DRIVER_NVM_ACCESS, Data) == 16);

// Driver-specific request commands (ifdrv command field).
constexpr uint64_t KOP_BASE_DRIVER_NVM_ACCESS_COMMAND = 0x485F75;
constexpr uint64_t KOP_BASE_DRIVER_STOP_COMMAND = 1;
constexpr uint64_t KOP_BASE_DRIVER_START_COMMAND = 2;
// The request length of an NVM access: the size of the record's fixed part.
constexpr uint64_t KOP_BASE_DRIVER_NVM_ACCESS_LENGTH = sizeof(KOP_BASE_DRIVER_NVM_ACCESS);

// NVM-access record commands.
constexpr uint32_t KOP_BASE_DRIVER_NVM_READ = 11;
constexpr uint32_t KOP_BASE_DRIVER_NVM_WRITE = 12;

// Configuration word fields.
constexpr uint32_t KOP_BASE_DRIVER_MODULE_MASK = 0xFF;
constexpr uint32_t KOP_BASE_DRIVER_TRANSACTION_MASK = 0xF00;
constexpr uint32_t KOP_BASE_DRIVER_PRESERVATION_SHIFT = 12;
constexpr uint32_t KOP_BASE_DRIVER_PRESERVATION_MASK = 0x3;
constexpr uint32_t KOP_BASE_DRIVER_DEVICE_ID_SHIFT = 16;

// Transaction types, the callers' numbers.
constexpr uint32_t KOP_NVM_TRANSACTION_FIRST = 0;          // first command of a transaction
constexpr uint32_t KOP_NVM_TRANSACTION_CONTINUE = 1;       // next command of a transaction
constexpr uint32_t KOP_NVM_TRANSACTION_LAST = 2;           // last command (or a stand-alone one)
constexpr uint32_t KOP_NVM_TRANSACTION_SINGLE = 3;         // single-shot read or write
constexpr uint32_t KOP_NVM_TRANSACTION_CHECKSUM_LAST = 4;  // update the checksum and end
constexpr uint32_t KOP_NVM_TRANSACTION_ERASE = 5;          // erase a module
constexpr uint32_t KOP_NVM_TRANSACTION_AQ_EVENT = 6;       // admin-command event of an opcode
constexpr uint32_t KOP_NVM_TRANSACTION_AQ_COMMAND = 7;     // admin command and its write-back
constexpr uint32_t KOP_NVM_TRANSACTION_AQ_COMMAND2 = 8;
constexpr uint32_t KOP_NVM_TRANSACTION_REGISTER = 9;  // register read or write

// Transaction codes (configuration bits 8-11).
constexpr int32_t KOP_NVM_CODE_CONTINUE = 0x000;
constexpr int32_t KOP_NVM_CODE_FIRST = 0x100;
constexpr int32_t KOP_NVM_CODE_LAST = 0x200;
constexpr int32_t KOP_NVM_CODE_SINGLE = 0x300;
constexpr int32_t KOP_NVM_CODE_ERASE = 0x400;
constexpr int32_t KOP_NVM_CODE_CHECKSUM_LAST = 0xA00;
constexpr int32_t KOP_NVM_CODE_AQ_EVENT = 0xE00;
constexpr int32_t KOP_NVM_CODE_AQ_COMMAND = 0xF00;
constexpr int32_t KOP_NVM_CODE_REFUSED = -1;

// Whether a multi-command NVM transaction is open, one flag per side; process-wide.
extern uint8_t Global_BaseDriverReadTransactionInProgress;
extern uint8_t Global_BaseDriverWriteTransactionInProgress;

// Base-driver ids of KopGetBaseDriverVersionById.
constexpr uint32_t KOP_BASE_DRIVER_ID_TAMBG = 0;
constexpr uint32_t KOP_BASE_DRIVER_ID_DRAVO = 1;
constexpr uint32_t KOP_BASE_DRIVER_ID_BRAKD = 3;
constexpr uint32_t KOP_BASE_DRIVER_ID_HALV = 5;

// Longest interface name, driver name or driver instance, without the terminator.
constexpr uint32_t KOP_BASE_DRIVER_NAME_MAX = 15;

// ---- lookup and connection ----
uint32_t _KopOsSpecFindInterfaceName(const KOP_DEVICE_LOCATION* location, char* interface_name /* 16 */,
                                     char* driver_instance /* 16 */);
uint32_t _KopOsSpecFindBaseDriverName(const KOP_DEVICE_LOCATION* location, char* buffer, uint32_t size);
bool _KopIsBaseDriverAvailable(const KOP_DEVICE_LOCATION* location);
uint32_t _KopConnectToBaseDriver(KOP_ADAPTER_HANDLE handle);
uint32_t _KopDisconnectFromBaseDriver(KOP_ADAPTER_HANDLE handle);
// The interface name of the function; length in: the buffer size, out (on 0xC86A0002): the
// name's length.
uint32_t KopGetDeviceConnectionName(const KOP_DEVICE_LOCATION* location, char* buffer, uint32_t* length);

// Names that may be pasted into a command line: 1 to 15 letters, digits and '_' (and '.'
// where the form has one: interface names, driver instances).
bool _KopIsValidBaseDriverName(const char* name);
bool _KopIsValidInterfaceName(const char* name);

// ---- requests ----
// The transaction code of a type for the side whose flag is given (the flag is updated);
// KOP_NVM_CODE_REFUSED when the type is not allowed now.
int32_t _KopBaseDriverGetNvmTransactionCode(uint32_t type, uint8_t* transaction_in_progress);
uint32_t _KopOsSpecBaseDriverRead(KOP_ADAPTER_HANDLE handle, uint32_t type, uint32_t module, uint32_t offset,
                                  void* data, uint32_t length);
uint32_t _KopOsSpecBaseDriverWrite(KOP_ADAPTER_HANDLE handle, uint32_t type, uint32_t preservation_flags,
                                   uint32_t module, uint32_t offset, const void* data, uint32_t length);
// One register dword (a register transaction), sent again while the driver answers busy:
// KOP_BASE_DRIVER_REGISTER_TRIES requests at most, KOP_BASE_DRIVER_REGISTER_RETRY_MS apart.
uint32_t _KopOsSpecBaseDriverReadRegister32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t* value);
uint32_t _KopOsSpecBaseDriverWriteRegister32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t value);
uint32_t _KopOsSpecBaseDriverReadShadowRamWord(KOP_ADAPTER_HANDLE handle, uint32_t word_index, uint16_t* value);
uint32_t _KopOsSpecBaseDriverReadNvm(KOP_ADAPTER_HANDLE handle, uint32_t module, uint32_t offset, void* buffer,
                                     uint32_t length);
uint32_t _KopOsSpecBaseDriverWriteNvmWord(KOP_ADAPTER_HANDLE handle, uint32_t type, uint32_t word_index,
                                          const uint16_t* value);
uint32_t _KopOsSpecBaseDriverEraseNvm(KOP_ADAPTER_HANDLE handle, uint32_t module, uint32_t length);
uint32_t _KopOsSpecBaseDriverExecuteAqCommand(KOP_ADAPTER_HANDLE handle, uint32_t offset, const void* request,
                                              uint32_t length);
uint32_t _KopOsSpecBaseDriverGetAqDescriptor(KOP_ADAPTER_HANDLE handle, uint32_t offset, void* buffer, uint32_t length);

// ---- driver control (kernel-support-driver mode) ----
uint32_t _KopStopBaseDriver(KOP_ADAPTER_HANDLE handle);
uint32_t _KopStartBaseDriver(KOP_ADAPTER_HANDLE handle);
uint32_t _KopFreebsdBaseDriverStartCommand(KOP_ADAPTER_HANDLE handle);
uint32_t _KopOsSpecSendBaseDriverStopCommand(KOP_ADAPTER_HANDLE handle);
uint32_t _KopOsSpecUpBaseDriver(const char* interface_name);
uint32_t _KopOsSpecDownBaseDriver(const char* interface_name);
uint32_t _KopOsSpecUpBaseDriverByAttach(const char* interface_name, KOP_ADAPTER_HANDLE handle);
uint32_t _KopOsSpecDownBaseDriverByDetach(const char* interface_name);
bool _KopIsBaseDriverStopped(KOP_ADAPTER_HANDLE handle);

// ---- versions and stubs ----
uint32_t KopGetBaseDriverVersionById(uint32_t driver_id, char* version, uint32_t length);
uint32_t KopGetBaseDriverVersionByLocation(const KOP_DEVICE_LOCATION* location, char* version, uint32_t length);
uint32_t KopGetBaseDriverVersion(KOP_ADAPTER_HANDLE handle, char* version, uint32_t length);
uint32_t KopGetBaseDriverCapabilities(KOP_ADAPTER_HANDLE handle, uint32_t* capabilities);
uint32_t KopGetPyxDriverVersionFromService(char* version, uint32_t length);
