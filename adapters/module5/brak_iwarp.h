// The 40G module's RDMA (iWARP) protocol engine for the diagnostics: bring-up and release of the
// engine of one port (shared-code device, control QP, HMC with its PBLE pool, CCQ, CEQ 0, AEQ).
// The shared code does the hardware work; this file supplies its memory and parameters and turns
// its small negative statuses into status words.
#pragma once

#include <cstdint>

#include "brakiw_qp.h"
#include "brakiw_user.h"
#include "kop.h"

struct brakiw_sc_pd;
struct brakiw_sc_cq;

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

// The engine's local MAC/IP table (64 entries). Allocate: the entry's index from the completion.
// Manage: type 0 allocates, 1 allocates and adds `mac` (needs `ipv4` or an address buffer), 2 deletes
// the entry at `*index`. 1 for a null index, 0xC86A1005 without a control QP, 0xC86A8001 for a
// failed or refused request (a bad request posts nothing).
uint32_t _KopBrakAllocatePeIpTableEntry(KOP_ADAPTER_HANDLE handle, uint8_t* index);
uint32_t _KopBrakManagePeIpTable(KOP_ADAPTER_HANDLE handle, const uint8_t* mac, uint32_t ipv4,
                                 const void* addresses, uint32_t length, uint32_t type, uint8_t* index);
// A protection domain record with `pd_id` (nothing is posted); 1 for a null record.
uint32_t _KopBrakCreateProtectionDomain(KOP_ADAPTER_HANDLE handle, uint16_t pd_id, brakiw_sc_pd* pd);
// Adds `port` to the accelerated port bit vector, or removes it.
uint32_t _KopBrakManageAcceleratedPortBitVectorTable(KOP_ADAPTER_HANDLE handle, uint16_t port, bool add);
// A completion queue of 32 64-byte entries with `cq_id` in `cq`; a failure frees its memory and
// clears the record. Destroy frees the memory once the engine confirmed the destroy.
uint32_t _KopBrakInitializePeCompletionQueue(KOP_ADAPTER_HANDLE handle, uint32_t cq_id, brakiw_sc_cq* cq);
uint32_t _KopBrakDestroyPeCompletionQueue(KOP_ADAPTER_HANDLE handle, brakiw_sc_cq* cq);

// A registered memory region of the test connection: its buffer in device-visible memory and the
// steering tag (STag) naming it.
struct KopBrakPeSteeringTag {
    void* BufferVa;
    uint64_t BufferPa;
    uint32_t Length;
    brakiw_sc_pd* Pd;
    uint32_t StagIndex;
    uint32_t AccessRights;
    uint32_t StagKey;
};

// Allocates STag `stag_index` for a region of `length` bytes in `pd`, allocates the buffer and
// registers it (non-shared, key 0); a failure gives back the STag and the buffer. Free deallocates
// the STag (a failure is only logged), frees the buffer and clears the record; 1 for a null record.
uint32_t _KopBrakRegisterPeSteeringTag(KOP_ADAPTER_HANDLE handle, brakiw_sc_pd* pd, uint32_t stag_index,
                                       uint32_t length, uint32_t access_rights, KopBrakPeSteeringTag* stag);
uint32_t _KopBrakFreePeSteeringTag(KOP_ADAPTER_HANDLE handle, KopBrakPeSteeringTag* stag);

// The objects of one queue of an iWARP test connection, filled as they are created (zeroed by the
// caller before use). A record whose dev is null was not created.
struct KopBrakPeQueueResources {
    uint8_t Mac[6];
    uint32_t LocalIpv4;
    uint32_t RemoteIpv4;
    uint16_t LocalPort;
    uint16_t RemotePort;
    uint16_t ArpIndex;
    uint8_t LocalMacIndex;
    brakiw_sc_pd Pd;
    brakiw_sc_qp Qp;
    brakiw_sc_cq Cq;
};

// A queue pair `qp_id` of `pd` with send and receive rings of 32 work requests (up to 4 fragments
// each), its host context written from `host` (the completion context is always the QP record, which
// the completion poll reads back), created through the control QP. A failure frees every block and
// clears the record. Destroy frees the memory once the engine confirmed the destroy.
uint32_t _KopBrakInitializePeQueuePair(KOP_ADAPTER_HANDLE handle, brakiw_sc_pd* pd,
                                       const brakiw_qp_host_ctx_info* host, uint32_t qp_id, brakiw_sc_qp* qp);
uint32_t _KopBrakDestroyPeQueuePair(KOP_ADAPTER_HANDLE handle, brakiw_sc_qp* qp);

// Posts one signalled send (one fragment: the whole region of `stag`) or one receive into it on the
// queue's QP. 1 for a null argument, 0xC86A0005 without a QP and a CQ, 0xC86A1007 when the region
// is of another protection domain than the QP, 0xC86A8001 when the queue refuses the work request.
uint32_t _KopBrakPostWorkRequestToIwarpSendQueue(const KopBrakPeSteeringTag* stag,
                                                 KopBrakPeQueueResources* resources, uint64_t wr_id);
uint32_t _KopBrakPostWorkRequestToIwarpReceiveQueue(const KopBrakPeSteeringTag* stag,
                                                    KopBrakPeQueueResources* resources, uint64_t wr_id);

// What the caller gives for one queue of a test connection. Without TCP or iWARP information the
// defaults of a test connection are used; the records given are not changed.
struct KopBrakPeQueueConfig {
    const uint8_t* Mac;
    uint32_t ArpIndex;
    uint32_t LocalIpv4;
    uint32_t RemoteIpv4;
    uint16_t LocalPort;
    uint16_t RemotePort;
    uint16_t PdId;
    uint32_t QpId;
    uint32_t CqId;
    const brakiw_tcp_offload_info* Tcp;
    const brakiw_iwarp_offload_info* Iwarp;
};

// Creates the ARP entry, the local MAC/IP entry, the APBVT entry, the protection domain, the CQ
// and the QP of one queue in that order, recording each in `resources`. A failure leaves what was
// created for the free. Free removes what is recorded in the reverse order; 1 for null arguments.
uint32_t _KopBrakInitializeIwarpResources(KOP_ADAPTER_HANDLE handle, const KopBrakPeQueueConfig* config,
                                          KopBrakPeQueueResources* resources);
uint32_t _KopBrakFreeIwarpResources(KOP_ADAPTER_HANDLE handle, KopBrakPeQueueResources* resources);

// Reads one completion of the queue's CQ into `completion` and consumes it: 1 for a null argument,
// 0xC86A0005 without a CQ, 0xC86A8001 for an empty CQ or a failed read.
uint32_t _KopBrakGetWorkQueueCompletion(KopBrakPeQueueResources* resources, brakiw_cq_poll_info* completion);
