// Adapter module 3: link reset, link state, settings and capabilities, link-change detection, the
// flow-control pause time, and the link modes of the MAC-PHY interface.
#pragma once

#include <cstdint>

#include "dravo_type.h"
#include "kop.h"

uint32_t _KopDravoResetLink(KOP_ADAPTER_HANDLE handle, KOP_LINK_SETTINGS* settings, KOP_LINK_STATE* state);
uint32_t _KopDravoGetLinkState(KOP_ADAPTER_HANDLE handle, KOP_LINK_STATE* state);
uint32_t _KopRuvikGetLinkState(KOP_ADAPTER_HANDLE handle, KOP_LINK_STATE* state);
uint32_t _KopDravoGetLinkSettings(KOP_ADAPTER_HANDLE handle, KOP_LINK_SETTINGS* settings);
uint32_t _KopDravoGetLinkCapabilities(KOP_ADAPTER_HANDLE handle, uint32_t* capabilities);
bool _KopDravoHasLinkChanged(KOP_ADAPTER_HANDLE handle);
bool _KopRuvikHasLinkChanged(KOP_ADAPTER_HANDLE handle);
uint32_t _KopDravoGetFlowControlPauseTime(KOP_ADAPTER_HANDLE handle, uint32_t* pause_time);
uint32_t _KopDravoSetFlowControlPauseTime(KOP_ADAPTER_HANDLE handle, uint16_t pause_time);

// 1 when the newest generation's firmware reports link (or the device is an FPGA), else 0.
uint32_t _KopRuvikGetLinkStatus(KOP_ADAPTER_HANDLE handle);
// A link state from the MAC link register alone.
uint32_t _KopRuvikGetLinkStateFromMac(KOP_ADAPTER_HANDLE handle, KOP_LINK_STATE* state);
// Logs the newest generation's firmware link information field by field.
void _KopRuvikLogLinkStatus(const dravo_link_status& link);
// Runs the PHY's init operation when it has one, then identifies the PHY; answers the latter.
int32_t _KopDravoInitPhyOpsAndIdentify(KOP_ADAPTER_HANDLE handle);

// Link modes.
uint32_t _KopDravoGetLinkMode(KOP_ADAPTER_HANDLE handle);
uint32_t _KopDravoSetLinkMode(KOP_ADAPTER_HANDLE handle, uint32_t mode, uint32_t index);
uint32_t _KopRuvikGetLinkMode(KOP_ADAPTER_HANDLE handle);
uint32_t _KopRuvikSetLinkMode(KOP_ADAPTER_HANDLE handle, uint32_t mode, uint32_t index);
uint32_t _KopDravoGetSupportedLinkMode(KOP_ADAPTER_HANDLE handle, uint32_t* modes, uint32_t* count);

// Link-mode numbers.
constexpr uint32_t KOP_DRAVO_LINK_MODE_UNKNOWN = 0;
constexpr uint32_t KOP_DRAVO_SUPPORTED_LINK_MODES_MAX = 15;
