// Adapter module 3: a 10G virtual function (VF) opened as an adapter of its own. The VF has no
// register window: the module opens its parent physical function as a second handle and reaches
// every VF register through it, translated by the shared code (dravo_translate_vf_reg with the VF
// index). The VF keeps its own function table, family state and queue records, and talks to the
// PF's driver through the VF mailbox.
#pragma once

#include <cstdint>
#include <span>

#include "dravo_i.h"
#include "dravo_txrx.h"
#include "kop.h"
#include "kopfillrows.h"

// The handle keeps the VF index plus 16; the receive-address entry of the VF is its index plus 1.
constexpr uint32_t KOP_DRAVO_VF_INDEX_BIAS = 16;
// The VF index of a location: bits 9-14 of the packed location word, less this.
constexpr uint32_t KOP_DRAVO_VF_LOCATION_FIRST = 24;

// Indexes of the statistics block the VF keeps (64-bit counters).
constexpr uint32_t KOP_DRAVO_VF_STAT_RX_PACKETS = 58;
constexpr uint32_t KOP_DRAVO_VF_STAT_RX_MULTICAST = 60;
constexpr uint32_t KOP_DRAVO_VF_STAT_TX_PACKETS = 61;
constexpr uint32_t KOP_DRAVO_VF_STAT_RX_BYTES = 62;
constexpr uint32_t KOP_DRAVO_VF_STAT_TX_BYTES = 63;
constexpr uint32_t KOP_DRAVO_VF_STAT_RX_RUNNING = 80;
constexpr uint32_t KOP_DRAVO_VF_STAT_TX_RUNNING = 81;

// The VF's number as the translation takes it (the stored index less the bias).
uint32_t _KopDravoVirtIndex(KOP_ADAPTER_HANDLE handle);

// ---- open, release, function table (dravo_virt.cpp) ----

uint32_t _KopDravoVirtInitializeAdapter(KOP_DEVICE_LOCATION location, KOP_DEVICE* device,
                                        KOP_ADAPTER_HANDLE* handle_out, uint32_t init_flags);
uint32_t _KopDravoVirtReleaseAdapter(KOP_ADAPTER_HANDLE handle);
uint32_t _KopDravoVirtInitAdapterFunctions(KOP_ADAPTER_HANDLE handle, uint32_t init_flags);
std::span<const KopFillGroup> _KopDravoVirtFillGroups();
uint32_t _KopDravoVirtGetAdapterFamily(KOP_ADAPTER_HANDLE handle);

// ---- registers, start, stop, resets ----

uint32_t _KopDravoVirtReadMacRegister32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t* value);
uint32_t _KopDravoVirtWriteMacRegister32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t value);
uint32_t _KopDravoVirtStartAdapter(KOP_ADAPTER_HANDLE handle);
uint32_t _KopDravoVirtStopAdapter(KOP_ADAPTER_HANDLE handle);
uint32_t _KopDravoVirtResetAdapter(KOP_ADAPTER_HANDLE handle);
uint32_t _KopDravoVirtInitHardware(KOP_ADAPTER_HANDLE handle);
uint32_t _KopDravoVirtResetFunction(KOP_ADAPTER_HANDLE handle);

// ---- link, identity, statistics, mail ----

uint32_t _KopDravoVirtResetLink(KOP_ADAPTER_HANDLE handle, KOP_LINK_SETTINGS* settings, KOP_LINK_STATE* state);
uint32_t _KopDravoVirtGetLinkState(KOP_ADAPTER_HANDLE handle, KOP_LINK_STATE* state);
uint32_t _KopDravoVirtGetLinkCapabilities(KOP_ADAPTER_HANDLE handle, uint32_t* capabilities);
bool _KopDravoVirtHasLinkChanged(KOP_ADAPTER_HANDLE handle);
uint32_t _KopDravoVirtGetMediaType(KOP_ADAPTER_HANDLE handle);
uint32_t _KopDravoVirtReadAdapterMacAddress(KOP_ADAPTER_HANDLE handle, uint8_t* address);
uint32_t _KopDravoVirtGetAdapterStatistics(KOP_ADAPTER_HANDLE handle, void* buffer, uint32_t size);
uint32_t _KopDravoVirtUpdateTxRxStatistics(KOP_ADAPTER_HANDLE handle, uint8_t transmit, uint8_t receive);
uint32_t _KopDravoVirtInitializeOffloadCapabilities(KOP_ADAPTER_HANDLE handle);
uint32_t _KopDravoSendVirtualFunctionMail(KOP_ADAPTER_HANDLE handle, KOP_MAILBOX_MESSAGE* message);
uint32_t _KopDravoRcvVirtualFunctionMail(KOP_ADAPTER_HANDLE handle, KOP_MAILBOX_MESSAGE* message);

// ---- rings, queues, units (dravo_virt_rings.cpp) ----

uint32_t _KopDravoVirtSetupRxRing(KOP_ADAPTER_HANDLE handle, uint32_t queue);
uint32_t _KopDravoVirtSetupTxRing(KOP_ADAPTER_HANDLE handle, KopDravoTxQueue* tx, uint32_t queue);
uint32_t _KopDravoVirtSetupRxQueueControl(KOP_ADAPTER_HANDLE handle, uint32_t queue);
uint32_t _KopDravoVirtResetTxRing(KOP_ADAPTER_HANDLE handle, KopDravoTxQueue* tx, uint32_t queue);
uint32_t _KopDravoVirtGiveRxDescriptorBack(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint32_t index);
uint32_t _KopDravoVirtSetCurrentTxQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue);
uint32_t _KopDravoVirtSetCurrentRxQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue);
bool _KopDravoVirtIsQueueEnabled(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t transmit);
uint32_t _KopDravoVirtSetTransmitUnit(KOP_ADAPTER_HANDLE handle, uint8_t enable);
uint32_t _KopDravoVirtSetReceiveUnit(KOP_ADAPTER_HANDLE handle, uint8_t enable);
uint32_t _KopDravoVirtSetInterrupts(KOP_ADAPTER_HANDLE handle, uint8_t enable);
uint32_t _KopDravoVirtSetTxDescriptorType(KOP_ADAPTER_HANDLE handle, uint32_t type);
uint32_t _KopDravoVirtSetRxDescriptorType(KOP_ADAPTER_HANDLE handle, uint32_t type);
// The packet paths' software counters of a VF (the statistics block's packet and byte fields).
void _KopDravoVirtCountPacket(KOP_ADAPTER_HANDLE handle, bool transmit, uint32_t bytes);
