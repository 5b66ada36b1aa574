// Adapter module 3: the transmit and receive paths of the first olvan silicon revision, whose
// hardware reads and writes every descriptor word in complemented form. The module stores its
// descriptors complemented on that controller and turns them back before it interprets them.
#pragma once

#include <cstdint>

#include "dravo_txrx.h"
#include "kop.h"

// True for an olvan controller of PCI revision 0.
bool _KopDravoIsOlvanRev0(KOP_ADAPTER_HANDLE handle);

uint32_t _KopDravoOlvanRev0SetupRxRing(KOP_ADAPTER_HANDLE handle, uint32_t queue);
uint32_t _KopDravoOlvanRev0GiveRxDescriptorBack(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint32_t index);
uint32_t _KopDravoOlvanRev0ReceiveDataAndDescriptorOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* buffer,
                                                           uint32_t* size, uint32_t* status, void* descriptor);
uint32_t _KopDravoOlvanRev0GetReceiveResourceCountOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint32_t* count);
uint32_t _KopDravoOlvanRev0LoadPackets(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* packets,
                                       uint32_t total_size, uint32_t packet_size, uint32_t* count);
uint32_t _KopDravoOlvanRev0TransmitPackets(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* packets,
                                           uint32_t total_size, uint32_t packet_size, uint32_t* count);
uint32_t _KopDravoOlvanRev0TransmitDataAndDescriptorOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* data,
                                                            uint32_t size, uint32_t* flags, void* descriptor);
uint32_t _KopDravoOlvanRev0WaitForTransmitCompletion(KOP_ADAPTER_HANDLE handle, KopDravoTxQueue* tx, uint32_t tries,
                                                     uint32_t queue);
uint32_t _KopDravoOlvanRev0TransmitDataOnQueueAndConfirm(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* data,
                                                         uint32_t size, uint32_t tries, uint32_t* flags);
uint32_t _KopDravoOlvanRev0GetTransmitDescriptorCountOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue,
                                                             uint32_t* count);
uint32_t _KopDravoOlvanRev0SetHwMacAddressPacketClassification(KOP_ADAPTER_HANDLE handle, uint8_t enable);
