// The 40G module's RDMA (iWARP) protocol engine for the diagnostics: bring-up and release of the
// engine of one port (shared-code device, control QP, HMC with its PBLE pool, CCQ, CEQ 0, AEQ).
// The shared code does the hardware work; this file supplies its memory and parameters and turns
// its small negative statuses into status words.
#pragma once

#include <cstdint>

#include "kop.h"

uint32_t _KopBrakInitializeProtocolEngine(KOP_ADAPTER_HANDLE handle, uint16_t vsi, bool check_enabled);
uint32_t _KopBrakReleaseProtocolEngine(KOP_ADAPTER_HANDLE handle);
bool _KopBrakIsProtocolEngineEnabled(KOP_ADAPTER_HANDLE handle, bool ask);
uint32_t _KopBrakInitializeProtocolEngineSharedCodeDevice(KOP_ADAPTER_HANDLE handle, bool is_pf);
uint32_t _KopBrakFreeProtocolEngineSharedCodeDevice(KOP_ADAPTER_HANDLE handle);
uint32_t _KopBrakEnableProtocolEngineForVsi(KOP_ADAPTER_HANDLE handle, uint16_t vsi, bool enable, bool second);
uint32_t _KopBrakEnableVsiLoopback(KOP_ADAPTER_HANDLE handle, uint16_t vsi, bool enable);
uint32_t _KopBrakInitializePeControlQueuePair(KOP_ADAPTER_HANDLE handle);
uint32_t _KopBrakInitializePeControlCompletionQueue(KOP_ADAPTER_HANDLE handle);
uint32_t _KopBrakInitializePeControlCompletionEventQueue(KOP_ADAPTER_HANDLE handle, uint32_t entries);
uint32_t _KopBrakInitializePeAsynchronousEventQueue(KOP_ADAPTER_HANDLE handle, uint32_t entries);
uint32_t _KopBrakAllocateHmcForProtocolEngine(KOP_ADAPTER_HANDLE handle);
uint32_t _KopBrakFreeHmcForProtocolEngine(KOP_ADAPTER_HANDLE handle);
uint32_t _KopBrakDestroyPeAsynchronousEventQueue(KOP_ADAPTER_HANDLE handle);
uint32_t _KopBrakDestroyPeControlCompletionEventQueue(KOP_ADAPTER_HANDLE handle);
uint32_t _KopBrakDestroyPeControlCompletionQueuePair(KOP_ADAPTER_HANDLE handle);
uint32_t _KopBrakDestroyPeControlQueuePair(KOP_ADAPTER_HANDLE handle);

// The engine's ARP cache: adds {mac, permanent} at `arp_index`, or deletes the entry when `mac` is
// null. 0xC86A1005 without a control QP, 0xC86A8001 when the command fails.
uint32_t _KopBrakManagePeArpTable(KOP_ADAPTER_HANDLE handle, const uint8_t* mac, uint32_t arp_index);
