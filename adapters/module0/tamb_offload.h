// The gigabit family's offload engines, set up from the settings the handle keeps: Wiresec (link
// security), IPsec, timesync, the EtherType offload of MAC id 64, receive-side scaling and the
// tuple filters. The offload mode switches them on and off one engine at a time.
#pragma once

#include <cstdint>

#include "kop.h"

// The timesync configuration record as this family keeps it in the handle's
// KOP_TIMESYNC_CONFIGURATION (copied in and out whole): the time unit in use, the target period and
// two flag words.
struct KopTambTimesyncSettings {
    uint64_t PeriodValue;     // the requested clock period (power-of-1000 units)
    uint32_t PeriodExponent;
    uint32_t Reserved12;
    uint64_t TargetPeriod;
    uint32_t Auxiliary;  // nonzero: the system timer's auxiliary enable (0x3C = 0x100)
    uint32_t TwoStep;    // nonzero: the two-step EtherType filter values
};
static_assert(sizeof(KopTambTimesyncSettings) == 32);

KopTambTimesyncSettings _KopTambGetTimesyncSettings(KOP_ADAPTER_HANDLE handle);
void _KopTambPutTimesyncSettings(KOP_ADAPTER_HANDLE handle, const KopTambTimesyncSettings& settings);

// Each engine answers 0 when done; 0xC86A2026 when enabling on a MAC id without the engine (0 when
// disabling it there).
// Wiresec: `reinitialise` writes the default settings first; the keys never reach a log line.
uint32_t _KopTambSetWiresecOffload(KOP_ADAPTER_HANDLE handle, uint8_t reinitialise, uint8_t enable);
// IPsec (MAC id 64): `build_table` builds the default SA table first; an entry marked delete without
// a match in the receive table answers 1; a receive table that stays busy answers 0xC86A0004.
uint32_t _KopTambSetIpSecOffload(KOP_ADAPTER_HANDLE handle, uint8_t build_table, uint8_t enable);
uint32_t _KopTambSetIpSecEnables(KOP_ADAPTER_HANDLE handle, uint8_t transmit, uint8_t receive);
// Timesync (MAC ids 31, 52, 64 and above 65): `write_defaults` stores the default configuration first.
uint32_t _KopTambSetTimesyncOffload(KOP_ADAPTER_HANDLE handle, uint8_t write_defaults, uint8_t enable);
uint32_t _KopTambStartSystemTimer(KOP_ADAPTER_HANDLE handle, uint8_t auxiliary);
uint32_t _KopTambSetSystemTime(KOP_ADAPTER_HANDLE handle, uint64_t time);
// The EtherType 0x8886 engine (MAC id 64).
uint32_t _KopTambSetEtherTypeOffload(KOP_ADAPTER_HANDLE handle, uint8_t enable);
// Receive-side scaling: redirection table, hash key, MRQC and RXCSUM bit 13.
uint32_t _KopTambSetRssOffload(KOP_ADAPTER_HANDLE handle, uint8_t enable);
uint32_t _KopTambFillRssRedirectionTable(KOP_ADAPTER_HANDLE handle);
// Tuple filters from the handle's tuple-filter configuration; enabling without entries answers
// 0xC86A8001.
uint32_t _KopTambSetupTupleFilters(KOP_ADAPTER_HANDLE handle, uint8_t enable);
uint32_t _KopTambClearTupleFilter(KOP_ADAPTER_HANDLE handle, uint32_t index);
