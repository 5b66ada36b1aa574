// Adapter module 5 (the 40G family): the firmware-facing adapter operations (version, recovery
// mode, API check, firmware lockdown, the NVM update flow, NVM feature configuration and immediate
// fields, the feature-configuration preservation list, the firmware debug dump, alternate RAM, UDP
// tunnels) and the register access and small accessors of the module.
#pragma once

#include <cstdint>

#include "brak_i.h"
#include "kop.h"

// ---- firmware information ----

// Bytes of the text buffer _KopBrakGetFirmwareVersion writes.
constexpr uint32_t BRAK_FW_VERSION_TEXT_SIZE = 64;
// Firmware recovery-mode register: bits 16-23 give the mode.
constexpr uint32_t BRAK_FW_RECOVERY_REGISTER = 0x83048;

uint32_t _KopBrakGetFirmwareVersion(KOP_ADAPTER_HANDLE handle, char* text);
uint32_t _KopBrakGetFirmwareStatus(KOP_ADAPTER_HANDLE handle, uint32_t* status);
uint32_t _KopBrakGetFirmwareRecoveryMode(KOP_ADAPTER_HANDLE handle, uint32_t* mode);
bool _KopBrakIsInRecoveryMode(KOP_ADAPTER_HANDLE handle);
uint32_t _KopBrakCheckFwApiSupport(KOP_ADAPTER_HANDLE handle);
uint32_t _KopBrakGetFwLockdownSupport(KOP_ADAPTER_HANDLE handle, uint8_t* supported);
uint32_t _KopBrakGetFwLockdownStatus(KOP_ADAPTER_HANDLE handle, uint8_t* status);

// ---- the NVM update flow: a counted bracket around every NVM change ----

uint32_t _KopBrakPrepareUpdate(KOP_ADAPTER_HANDLE handle);
uint32_t _KopBrakCompleteUpdate(KOP_ADAPTER_HANDLE handle);

// ---- NVM feature configuration and immediate fields ----

// Through the tools queue.
uint32_t _KopBrakReadNvmFeatureConfig(KOP_ADAPTER_HANDLE handle, uint16_t element_id, void* buffer,
                                      uint32_t buffer_size, uint16_t* count);
uint32_t _KopBrakReadNvmImmediateFields(KOP_ADAPTER_HANDLE handle, uint16_t element_id, void* buffer,
                                        uint32_t buffer_size, uint16_t* count);
uint32_t _KopBrakWriteNvmFeatureConfig(KOP_ADAPTER_HANDLE handle, void* buffer, uint32_t buffer_size, uint16_t count);
uint32_t _KopBrakWriteNvmImmediateFields(KOP_ADAPTER_HANDLE handle, void* buffer, uint32_t buffer_size, uint16_t count);
// Under the module's flash ownership (base-driver mode).
uint32_t _KopBrakBaseDriverReadNvmFeatureConfig(KOP_ADAPTER_HANDLE handle, uint16_t element_id, void* buffer,
                                                uint32_t buffer_size, uint16_t* count);
uint32_t _KopBrakBaseDriverReadNvmImmediateFields(KOP_ADAPTER_HANDLE handle, uint16_t element_id, void* buffer,
                                                  uint32_t buffer_size, uint16_t* count);
uint32_t _KopBrakBaseDriverWriteNvmFeatureConfig(KOP_ADAPTER_HANDLE handle, void* buffer, uint32_t buffer_size,
                                                 uint16_t count);
uint32_t _KopBrakBaseDriverWriteNvmImmediateFields(KOP_ADAPTER_HANDLE handle, void* buffer, uint32_t buffer_size,
                                                   uint16_t count);

// ---- the feature-configuration preservation list ----

// Shadow-RAM word holding the list's pointer.
constexpr uint16_t BRAK_SR_FEATURE_CONFIG_PTR = 0x49;

// Entries come out as 4 bytes each (see the .cpp); count is the caller's capacity in, the entries out.
uint32_t _KopBrakReadPreservationList(KOP_ADAPTER_HANDLE handle, uint8_t* entries, uint32_t* count);
uint32_t _KopBrakGetPreservationListFromImage(KOP_ADAPTER_HANDLE handle, const uint16_t* image, uint32_t image_words,
                                              uint8_t* entries, uint32_t* count);
// Each entry is given as two 16-bit values (first word, second word).
uint32_t _KopBrakSetPreservationListInImage(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words,
                                            const uint16_t* entries, uint32_t count);
uint32_t _KopBrakIsPreservationRulesModuleSupported(KOP_ADAPTER_HANDLE handle, bool* supported);

// ---- firmware debug dump ----

uint32_t _KopBrakIsFwDebugDumpClusterAvailable(KOP_ADAPTER_HANDLE handle, uint32_t cluster, uint8_t* available);
uint32_t _KopBrakInitializeFwDebugDump(KOP_ADAPTER_HANDLE handle, uint32_t cluster);
uint32_t _KopBrakAcquireFwDebugDump(KOP_ADAPTER_HANDLE handle, uint8_t* buffer, uint16_t* size, uint8_t* more,
                                    uint16_t* table_id, uint32_t* index);

// ---- alternate RAM and UDP tunnels ----

uint32_t _KopBrakReadAltRam32(KOP_ADAPTER_HANDLE handle, uint32_t address, uint32_t* value);
uint32_t _KopBrakWriteAltRam32(KOP_ADAPTER_HANDLE handle, uint32_t address, uint32_t value);
uint32_t _KopBrakReadAltRam(KOP_ADAPTER_HANDLE handle, uint32_t address, uint32_t count, uint32_t* buffer);
uint32_t _KopBrakWriteAltRam(KOP_ADAPTER_HANDLE handle, uint32_t address, uint32_t count, uint32_t* buffer);
uint32_t _KopBrakGetAltRamSize(KOP_ADAPTER_HANDLE handle, uint32_t* size);
uint32_t _KopBrakAddUdpTunnel(KOP_ADAPTER_HANDLE handle, uint16_t port, uint8_t tunnel_type, uint8_t* index);
uint32_t _KopBrakDelUdpTunnel(KOP_ADAPTER_HANDLE handle, uint8_t index);

// ---- register access and module accessors ----

uint32_t _KopBrakReadMacRegister32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t* value);
uint32_t _KopBrakWriteMacRegister32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t value);
// Base-driver mode, where the registers are not mapped: reads give 0, writes are dropped.
uint32_t _KopBrakReadMacRegister32Null(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t* value);
uint32_t _KopBrakWriteMacRegister32Null(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t value);
bool _KopBrakIsPciCsrSupported(KOP_ADAPTER_HANDLE handle);
void* _KopBrakGetRegisterSetAddress(KOP_ADAPTER_HANDLE handle, uint64_t* physical_address);
uint32_t _KopBrakGetMsixMemorySize(KOP_ADAPTER_HANDLE handle);
uint8_t _KopBrakGetQueueFromRDTable(KOP_ADAPTER_HANDLE handle, uint32_t index);
uint32_t _KopBrakGetLanPort(KOP_ADAPTER_HANDLE handle);
uint32_t _KopBrakGetPfNumber(KOP_ADAPTER_HANDLE handle);
uint32_t _KopBrakGetAbsoluteQueueIndex(KOP_ADAPTER_HANDLE handle, uint32_t queue);
bool _KopBrakAreRegistersAccessible(KOP_ADAPTER_HANDLE handle);
uint32_t _KopBrakSetupRssByRegisters(KOP_ADAPTER_HANDLE handle);
uint32_t _KopBrakSetupRssByAdminQ(KOP_ADAPTER_HANDLE handle);
uint32_t _KopBrakReadPhyRegisterSafe16Ex(KOP_ADAPTER_HANDLE handle, uint32_t page, uint32_t reg, uint16_t* value);
// Mode 0-5 from the Dox PHY's advertisement and control registers; 0 on other devices.
uint32_t _KopBrakGetDoxAutoNegotiationMode(KOP_ADAPTER_HANDLE handle, uint32_t* mode);
