// Adapter module 0 (the gigabit family): the port's media and the speeds its link can reach.
#pragma once

#include <cstdint>

#include "kop.h"

// Media codes: 0 copper, 1 fibre, 3 internal SerDes, 0xFFFF unknown (also for a bad handle).
uint32_t _KopTambGetMediaType(KOP_ADAPTER_HANDLE handle);
// The speed/duplex bits the port can reach; KOP_INVALID_PARAMETER for a null output, else 0.
uint32_t _KopTambGetLinkCapabilities(KOP_ADAPTER_HANDLE handle, uint32_t* capabilities);

// Link reset: applies the settings (or the stored ones), sets loopback and link up and reports the
// link state; 0xC86A2008 without link, 0xC86A0006 when the link or loopback set-up failed.
uint32_t _KopTambResetLink(KOP_ADAPTER_HANDLE handle, KOP_LINK_SETTINGS* settings, KOP_LINK_STATE* state);
uint32_t _KopTambGetLinkState(KOP_ADAPTER_HANDLE handle, KOP_LINK_STATE* state);
uint32_t _KopTambGetLinkSettings(KOP_ADAPTER_HANDLE handle, KOP_LINK_SETTINGS* settings);
uint32_t _KopTambGetFlowControlPauseTime(KOP_ADAPTER_HANDLE handle, uint32_t* pause_time);
uint32_t _KopTambSetFlowControlPauseTime(KOP_ADAPTER_HANDLE handle, uint16_t pause_time);
// Whether the link changed since the last look (reading ICR clears it).
bool _KopTambHasLinkChanged(KOP_ADAPTER_HANDLE handle);
uint32_t _KopTambGetNumberOfRarEntries(KOP_ADAPTER_HANDLE handle);
// Receive-address entry `index` (0-7; 0-23 on MAC id 64 and above 65); 1 outside that range.
uint32_t _KopTambSetMacAddress(KOP_ADAPTER_HANDLE handle, uint32_t index, uint8_t* address);
// The part number as text; too small a buffer answers 0xC86A0002 with the size needed in `length`.
uint32_t _KopTambReadPartNumberString(KOP_ADAPTER_HANDLE handle, char* text, uint32_t* length);
// Adds the hardware counters of the MAC id to the 64-bit record, then copies it out (688 bytes).
uint32_t _KopTambGetAdapterStatistics(KOP_ADAPTER_HANDLE handle, void* buffer, uint32_t size);
uint32_t _KopTambClearAdapterStatistics(KOP_ADAPTER_HANDLE handle);
// 2 without a module, else 0 copper, 1 fibre or SerDes, 3 other.
uint32_t _KopTambGetSfpType(KOP_ADAPTER_HANDLE handle);
// Link modes exist from MAC id 63 on: 0 unknown, 2 copper, 3 SGMII, 4 SerDes, 5 and 26 backplane.
uint32_t _KopTambGetLinkMode(KOP_ADAPTER_HANDLE handle);
uint32_t _KopTambGetSupportedLinkMode(KOP_ADAPTER_HANDLE handle, uint32_t* modes, uint32_t* count);
// Selects copper, SGMII, SerDes or backplane (MAC id 63 and above); the last register write's status.
uint32_t _KopTambSetLinkMode(KOP_ADAPTER_HANDLE handle, uint32_t mode, uint32_t index);
// Whether a valid receive-address entry of the queue's pool holds the address.
bool _KopTambCheckMacAdrForQueue(KOP_ADAPTER_HANDLE handle, uint8_t* address, uint32_t queue);
// The PHY's line loopback on the copper PHYs that have one; 0xC86A0003 elsewhere.
uint32_t _KopTambSetLineLoopback(KOP_ADAPTER_HANDLE handle, uint8_t enable);
