// Adapter module 3: the offload modes of a 10G physical function (switching each offload on and
// off with its register set-up), the offload fields of the transmit descriptors, and the offload
// counts the family reports.
#pragma once

#include <cstdint>

#include "kop.h"

// Offload mode bits of the enabled-offload mask.
constexpr uint32_t KOP_DRAVO_OFFLOAD_IPV4 = 0x1;
constexpr uint32_t KOP_DRAVO_OFFLOAD_TCP = 0x4;
constexpr uint32_t KOP_DRAVO_OFFLOAD_UDP = 0x8;
constexpr uint32_t KOP_DRAVO_OFFLOAD_PLAIN = 0xF0;
constexpr uint32_t KOP_DRAVO_OFFLOAD_TSO = 0x2000;
constexpr uint32_t KOP_DRAVO_OFFLOAD_WIRESEC = 0x4000;
constexpr uint32_t KOP_DRAVO_OFFLOAD_IPSEC = 0x8000;
constexpr uint32_t KOP_DRAVO_OFFLOAD_TIMESYNC = 0x10000;
constexpr uint32_t KOP_DRAVO_OFFLOAD_RSC = 0x20000;
constexpr uint32_t KOP_DRAVO_OFFLOAD_TUPLE = 0x40000 | 0x4000000;
constexpr uint32_t KOP_DRAVO_OFFLOAD_BCN = 0x80000;
constexpr uint32_t KOP_DRAVO_OFFLOAD_ROUND_ROBIN = 0x100000;
constexpr uint32_t KOP_DRAVO_OFFLOAD_SCTP = 0x200000;
constexpr uint32_t KOP_DRAVO_OFFLOAD_FCOE = 0x800000;
constexpr uint32_t KOP_DRAVO_OFFLOAD_RSS = 0x1000000;
constexpr uint32_t KOP_DRAVO_OFFLOAD_STEERPLAN = 0x2000000;
constexpr uint32_t KOP_DRAVO_OFFLOAD_CTS_L2 = 0x10000000;
constexpr uint32_t KOP_DRAVO_OFFLOAD_CTS_L3 = 0x20000000;
constexpr uint32_t KOP_DRAVO_OFFLOAD_SIA = 0x40000000;
constexpr uint32_t KOP_DRAVO_OFFLOAD_HEADERS = KOP_DRAVO_OFFLOAD_CTS_L2 | KOP_DRAVO_OFFLOAD_CTS_L3 | KOP_DRAVO_OFFLOAD_SIA;

// Bytes of the handle's transmit offload context the 10G transmit path reads besides the named
// fields: the IPsec command byte (the ESP trailer length the frame builder stores).
constexpr uint32_t KOP_DRAVO_CONTEXT_IPSEC_COMMAND = 28;

// ---- offload modes ----
uint32_t _KopDravoSetOffloadMode(KOP_ADAPTER_HANDLE handle, uint32_t mask);
uint32_t _KopDravoSetupWiresec(KOP_ADAPTER_HANDLE handle, uint8_t enable);
uint32_t _KopDravoSetupRsc(KOP_ADAPTER_HANDLE handle, uint8_t enable);
uint32_t _KopDravoSetupTupleFilters(KOP_ADAPTER_HANDLE handle, uint8_t enable);
uint32_t _KopDravoSetupBcnCmTag(KOP_ADAPTER_HANDLE handle, uint8_t enable);
uint32_t _KopDravoSetupTimesync(KOP_ADAPTER_HANDLE handle, uint8_t enable);
uint32_t _KopDravoSetupSteerplanFilters(KOP_ADAPTER_HANDLE handle, uint8_t enable);
uint32_t _KopDravoSetupCtsSiaHeader(KOP_ADAPTER_HANDLE handle, uint32_t mask, uint8_t enable);

// ---- transmit descriptors ----
// Fills the offload fields of an advanced data descriptor and of the context descriptor that goes
// before it (either may be null); need_context tells whether the context descriptor is to be sent.
uint32_t _KopDravoSetupOffloadInDescriptors(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint32_t* data,
                                            uint32_t* context, uint8_t* need_context);

