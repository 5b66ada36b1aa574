// Adapter module 0's virtual functions (the zaltu controller, MAC id 64, with SR-IOV): on the
// physical function, enabling, listing and counting its VFs and the PF's side of the mail; for a VF
// location, the VF's device record and its own adapter flavour: a 16 KiB register window of its
// own, the VF MAC of the shared code, two queues with advanced descriptors, and an open handle of
// its parent for its whole life.
#pragma once

#include <cstdint>
#include <span>

#include "kop.h"
#include "kopfillrows.h"
#include "tamb_i.h"

constexpr uint32_t KOP_TAMB_VF_WINDOW_SIZE = 0x4000;
constexpr uint32_t KOP_TAMB_MAX_VFS = 8;

// ---- physical function ----

uint32_t _KopTambEnableVirtualDevices(KOP_ADAPTER_HANDLE handle, uint32_t vf_count, uint8_t enable);
// Writes at most KOP_TAMB_MAX_VFS entries (the slot has no capacity argument).
uint32_t _KopTambScanForEnabledVirtualDevices(KOP_ADAPTER_HANDLE handle, KOP_DEVICE_LOCATION* locations,
                                              uint32_t* count);
uint32_t _KopTambGetVfDeviceCount(KOP_ADAPTER_HANDLE handle, uint32_t* count);
uint32_t _KopTambGetNumOfSupportedVfs(KOP_ADAPTER_HANDLE handle);
uint32_t _KopTambSendPhysicalFunctionMail(KOP_ADAPTER_HANDLE handle, KOP_MAILBOX_MESSAGE* message);
uint32_t _KopTambRcvPhysicalFunctionMail(KOP_ADAPTER_HANDLE handle, KOP_MAILBOX_MESSAGE* message);

// ---- module entry points for a VF location ----

bool _KopTambIsVirtualFunctionLocation(const KOP_DEVICE_LOCATION* location);
uint32_t _KopTambVirtGetDeviceInformation(KOP_DEVICE_LOCATION location, KOP_DEVICE* device);
uint32_t _KopTambVirtInitializeAdapter(KOP_DEVICE_LOCATION location, KOP_DEVICE* device,
                                       KOP_ADAPTER_HANDLE* handle_out, uint32_t init_flags);
uint32_t _KopTambVirtInitAdapterFunctions(KOP_ADAPTER_HANDLE handle, uint32_t init_flags);
std::span<const KopFillGroup> _KopTambVirtFillGroups();

// ---- VF operations ----

uint32_t _KopTambVirtReleaseAdapter(KOP_ADAPTER_HANDLE handle);
uint32_t _KopTambVirtStartAdapter(KOP_ADAPTER_HANDLE handle);
uint32_t _KopTambVirtStopAdapter(KOP_ADAPTER_HANDLE handle);
uint32_t _KopTambVirtResetAdapter(KOP_ADAPTER_HANDLE handle);
uint32_t _KopTambVirtCalculateMaxPacketSize(KOP_ADAPTER_HANDLE handle);
uint32_t _KopTambVirtGetAdapterFamily(KOP_ADAPTER_HANDLE handle);
uint32_t _KopTambVirtReadMacRegister32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t* value);
uint32_t _KopTambVirtWriteMacRegister32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t value);
uint32_t _KopTambVirtSetInterrupts(KOP_ADAPTER_HANDLE handle, uint8_t enable);
uint32_t _KopTambVirtResetLink(KOP_ADAPTER_HANDLE handle, KOP_LINK_SETTINGS* settings, KOP_LINK_STATE* state);
uint32_t _KopTambVirtGetLinkState(KOP_ADAPTER_HANDLE handle, KOP_LINK_STATE* state);
uint32_t _KopTambVirtGetLinkCapabilities(KOP_ADAPTER_HANDLE handle, uint32_t* capabilities);
uint32_t _KopTambVirtReadAdapterMacAddress(KOP_ADAPTER_HANDLE handle, uint8_t* address);
bool _KopTambVirtHasLinkChanged(KOP_ADAPTER_HANDLE handle);
uint32_t _KopTambVirtGetAdapterStatistics(KOP_ADAPTER_HANDLE handle, void* buffer, uint32_t size);
uint32_t _KopTambVirtUpdateTxRxStatistics(KOP_ADAPTER_HANDLE handle, uint8_t transmit, uint8_t receive);
uint32_t _KopTambVirtGetMediaType(KOP_ADAPTER_HANDLE handle);
uint32_t _KopTambVirtSetRxDescriptorType(KOP_ADAPTER_HANDLE handle, uint32_t type);
uint32_t _KopTambVirtSetTxDescriptorType(KOP_ADAPTER_HANDLE handle, uint32_t type);
uint32_t _KopTambVirtInitializeOffloadCapabilities(KOP_ADAPTER_HANDLE handle);
uint32_t _KopTambVirtSetTransmitUnit(KOP_ADAPTER_HANDLE handle, uint8_t enable);
uint32_t _KopTambVirtSetReceiveUnit(KOP_ADAPTER_HANDLE handle, uint8_t enable);
bool _KopTambVirtIsQueueEnabled(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t transmit);
uint32_t _KopTambVirtGetAdapterMsiXInterruptMask(KOP_ADAPTER_HANDLE handle);
uint32_t _KopTambVirtGetMsixMemorySize(KOP_ADAPTER_HANDLE handle);
uint32_t _KopTambSendVirtualFunctionMail(KOP_ADAPTER_HANDLE handle, KOP_MAILBOX_MESSAGE* message);
uint32_t _KopTambRcvVirtualFunctionMail(KOP_ADAPTER_HANDLE handle, KOP_MAILBOX_MESSAGE* message);

// ---- internal ----

bool _KopTambVirtInitHardware(KOP_ADAPTER_HANDLE handle);
// The receive queue's buffer size and descriptor type in its SRRCTL, and the VF's pool options in
// the parent's VMOLR of its pool (the queue set-up runs it for a VF handle in place of the PF's).
uint32_t _KopTambVirtSetupReceiveQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue);
bool _KopTambVirtIsRegisterAllowed(KOP_ADAPTER_HANDLE handle, uint32_t offset);
// ((bits 14:8) - 16) >> 1 of a packed location.
int32_t _KopTambGetVfIndexFromLocation(uint32_t packed);
// A 32-bit counter read folded into its 64-bit slot with the counter's wrap count.
void _KopTambExtendCounter32(uint64_t* slot, uint32_t value, uint32_t* wrap);
// A VF register through the parent's 0x5B88/0x5B8C (register index in dwords).
uint32_t _KopTambVirtWriteRegisterThroughParent(KOP_ADAPTER_HANDLE handle, uint32_t index, uint32_t value);
uint32_t _KopTambVirtReadRegisterThroughParent(KOP_ADAPTER_HANDLE handle, uint32_t index, uint32_t* value);
