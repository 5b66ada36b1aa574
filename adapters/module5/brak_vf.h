// Adapter module 5: virtual functions driven from their physical function. A VF handle carries
// its own shared-code hardware record, whose admin queue runs on the PF's per-VF admin-queue
// registers; its transmit and receive queues are queues of the PF, reached through a VEB and a VSI
// of the VF.
#pragma once

#include <cstddef>
#include <cstdint>

#include "brak_common.h"
#include "brak_type.h"
#include "kop.h"

// The VF's hardware record, allocated zeroed.
struct KopBrakVfHw {
    brak_hw Hw;            // register base, back-link and DMA memory are the PF's
    brak_vsi_context Vsi;  // the VSI of the VF's transmit queue
    uint32_t VfNumber;
    uint32_t QueueBase;     // first PF queue of the VF
    uint32_t QueueCount;    // queues of the VF
    uint32_t CurrentQueue;  // the queue the current-queue queries report
    uint8_t AdminQueueUp;
};

// The VF handle. Its first two fields are those of KOP_VF_STRUCTURE (the VF hardware record and
// the PF handle), through which the dispatchers reach the PF's extension table.
struct KopBrakVfAdapter {
    KOP_VF_STRUCTURE Common;  // FamilyState: the KopBrakVfHw; Parent: the PF handle
    uint8_t MacAddress[6];    // zero at creation; the VF's MAC/VLAN elements carry it
};
static_assert(offsetof(KopBrakVfAdapter, Common) == 0);

// The PF's registers of VF n's admin queue: each at its base + 4 x n, for VFs 0 to 255.
constexpr uint32_t BRAK_VF_AQ_SEND_BASE_LOW = 0x80800;
constexpr uint32_t BRAK_VF_AQ_SEND_BASE_HIGH = 0x81000;
constexpr uint32_t BRAK_VF_AQ_SEND_LENGTH = 0x81800;
constexpr uint32_t BRAK_VF_AQ_SEND_HEAD = 0x82000;
constexpr uint32_t BRAK_VF_AQ_SEND_TAIL = 0x82800;
constexpr uint32_t BRAK_VF_AQ_RECEIVE_BASE_LOW = 0x80C00;
constexpr uint32_t BRAK_VF_AQ_RECEIVE_BASE_HIGH = 0x81400;
constexpr uint32_t BRAK_VF_AQ_RECEIVE_LENGTH = 0x81C00;
constexpr uint32_t BRAK_VF_AQ_RECEIVE_HEAD = 0x82400;
constexpr uint32_t BRAK_VF_AQ_RECEIVE_TAIL = 0x82C00;
constexpr uint32_t BRAK_VF_AQ_REGISTER_SETS = 256;

// Entries of a VF admin queue brought up with the VF handle, and its buffer size.
constexpr uint16_t BRAK_VF_AQ_ENTRIES = 100;
constexpr uint16_t BRAK_VF_AQ_BUFFER_SIZE = 4096;

// Cookie-high word of an admin-queue event that carries a VF's message to the PF.
constexpr uint32_t BRAK_VF_MESSAGE_COOKIE = 1;

uint32_t _KopBrakVfInitializeAdapter(KOP_ADAPTER_HANDLE handle, uint32_t vf_number, KOP_VF_HANDLE* vf_handle,
                                     uint32_t with_admin_queue);
uint32_t _KopBrakVfReleaseAdapter(KOP_VF_HANDLE vf_handle);
uint32_t _KopBrakVfInitializeAdminQ(KOP_VF_HANDLE vf_handle, uint32_t entries);
uint32_t _KopBrakVfShutdownAdminQ(KOP_VF_HANDLE vf_handle);
uint32_t _KopBrakVfClearSendAdminQ(KOP_VF_HANDLE vf_handle);
uint32_t _KopBrakVfSendMessageToPf(KOP_VF_HANDLE vf_handle, uint8_t* message, uint16_t length);
// length: on entry the capacity of the buffer in bytes, on success the message's data length.
uint32_t _KopBrakVfReceiveMessageFromVf(KOP_ADAPTER_HANDLE handle, uint8_t* buffer, uint16_t* length);
uint32_t _KopBrakVfSendMessageToVf(KOP_ADAPTER_HANDLE handle, uint32_t vf_id, uint8_t* message, uint16_t length);
uint32_t _KopBrakVfReceiveMessageFromPf(KOP_VF_HANDLE vf_handle, uint8_t* buffer, uint16_t* length);
uint32_t _KopBrakVfGetCurrentTxQueue(KOP_VF_HANDLE vf_handle, uint32_t* queue);
uint32_t _KopBrakVfGetCurrentRxQueue(KOP_VF_HANDLE vf_handle, uint32_t* queue);
uint32_t _KopBrakVfReset(KOP_VF_HANDLE vf_handle);
uint32_t _KopBrakVfEnableQueue(KOP_VF_HANDLE vf_handle, uint32_t queue, uint8_t transmit);
uint32_t _KopBrakVfDisableQueue(KOP_VF_HANDLE vf_handle, uint32_t queue, uint8_t transmit);
uint32_t _KopBrakVfAllocateTransmitResources(KOP_VF_HANDLE vf_handle, uint32_t queue_count, uint32_t option);
uint32_t _KopBrakVfAllocateTransmitResourcesPerQueue(KOP_VF_HANDLE vf_handle, uint32_t queue_count, uint32_t option,
                                                     uint32_t queue);
uint32_t _KopBrakVfAllocateReceiveResources(KOP_VF_HANDLE vf_handle, uint32_t queue_count, uint32_t option);
uint32_t _KopBrakVfAllocateReceiveResourcesPerQueue(KOP_VF_HANDLE vf_handle, uint32_t queue_count, uint32_t option,
                                                    uint32_t queue);
uint32_t _KopBrakVfFreeTransmitResources(KOP_VF_HANDLE vf_handle);
uint32_t _KopBrakVfFreeTransmitResourcesPerQueue(KOP_VF_HANDLE vf_handle, uint32_t queue);
uint32_t _KopBrakVfFreeReceiveResources(KOP_VF_HANDLE vf_handle);
uint32_t _KopBrakVfFreeReceiveResourcesPerQueue(KOP_VF_HANDLE vf_handle, uint32_t queue);
