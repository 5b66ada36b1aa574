/*
 * Reads and writes single dwords of a network controller's packet buffer, reads its descriptor
 * caches, and reports the size and region ranges of both. Sizes are worked out afresh from the
 * split registers or queue counts whenever they are needed, so nothing is cached between calls. An
 * access validates the handle, checks the index against those sizes where a limit applies, and
 * turns it into a window register or a line select. The window page and line control registers are
 * shared hardware state: a select and the data access that follows it must not be interleaved with
 * another caller's, and no lock is taken here.
 */
#include "tamb_fifo.h"

#include <algorithm>
#include <iterator>

#include "kop.h"
#include "kopstatus.h"
#include "mell_type.h"
#include "tamb_eeprom.h"
#include "tamb_i.h"
#include "tamb_i_phy.h"

namespace {

constexpr uint32_t kFifoPba = 0x1000;
constexpr uint32_t kFifoRxSplit = 0x2404, kFifoTxSplit = 0x3404, kFifoThirdSplit = 0x3004;
constexpr uint32_t kFifoWindow = 0x10000;     // generic controllers: byte b is register 0x10000 + b
constexpr uint32_t kFifoWindowPage = 0x3400;  // MAC id 63: the window's 4 KB page
constexpr uint32_t kFifoPageBytes = 4096;
constexpr uint32_t kFifoLineControl = 0x3100;
constexpr uint32_t kFifoLineData = 0x3110;  // four data registers, one per dword of the line
constexpr uint32_t kFifoLineSelect = 0x40000000, kFifoLineCommit = 0x80000000;
// Eighteen bits of byte offset reach 256 KB within one region; the region number starts at bit 19,
// clear of this mask.
constexpr uint32_t kFifoLineOffsetMask = 0x3FFFF;  // bits 17:0 of the control register
constexpr uint32_t kFifoLineMask = 0x3FFF0;
constexpr uint32_t kFifoLineBytes = 16;
constexpr uint32_t kFifoRegionShift = 19;  // the region select above the line offset
constexpr uint32_t kFifoMacType20Cap = 0x5800;
constexpr uint32_t kFifoHespaSharedEnd = 0x9200;  // dwords: the end of the region shared with manageability
// Both tables hold KB and are indexed by the code found in the matching split register: receive
// code 0 is 36 KB and code 10 is 140 KB. FifoHespaKb depends on their length of 11.
constexpr uint32_t kFifoHespaRxKb[] = {36, 72, 144, 1, 2, 4, 8, 16, 35, 70, 140};
constexpr uint32_t kFifoHespaTxKb[] = {20, 40, 80, 1, 2, 4, 8, 16, 19, 38, 76};
// The Yelk regions in the order they sit in the buffer.
constexpr uint32_t kFifoYelkOrder[] = {0, 4, 1, 3};

constexpr uint32_t kCacheRxPage = 0x25FC, kCacheTxPage = 0x35FC;
constexpr uint32_t kCacheRxWindow = 0x6000, kCacheTxWindow = 0x7000;
constexpr uint32_t kCachePageDwords = 1024;
constexpr uint32_t kCachePortDwords = 768;  // MAC ids 66 and above: each port's share

// The gate each public function goes through, directly or by way of the function it calls: null
// means the handle was refused or has no family state. Several callers use it just for that test
// and ignore the state.
KopTambFamilyState* FifoState(KOP_ADAPTER_HANDLE handle) {
    return _KopIsAdapterHandleValid(handle, __FILE__, __LINE__) ? _KopTambGetFamilyState(handle) : nullptr;
}

// The value starts at 0, so a read that stores nothing yields 0. For a split register of the
// generic, Fulvin or Yelk kind that means parts of 0 bytes, and the index checks then refuse the
// access.
uint32_t FifoRead(KOP_ADAPTER_HANDLE handle, uint32_t offset) {
    uint32_t value = 0;
    static_cast<void>(KopReadMacRegister32(handle, offset, &value));
    return value;
}

// Extracts a field counted in KB and returns bytes. With value 0x000E0022, shift 0 and width 10
// give 34 * 1024 = 34816, while shift 16 and width 16 give 14 * 1024 = 14336. The width must stay
// below 32 for the shift to be defined.
uint32_t FifoKb(uint32_t value, uint32_t shift, uint32_t width) { return ((value >> shift) & ((1u << width) - 1)) * 1024; }

// Turns byte bounds into a dword range whose end is exclusive. The pointers are written unchecked,
// so callers test them first.
uint32_t FifoRange(uint32_t* start, uint32_t* end, uint32_t first_byte, uint32_t end_byte) {
    *start = first_byte / 4;
    *end = end_byte / 4;
    return KOP_SUCCESS;
}

// Selects a line for reading and reads one of its dwords; the read's status.
uint32_t FifoLineRead(KOP_ADAPTER_HANDLE handle, uint32_t select, uint32_t byte, uint32_t* value) {
    // The select has to precede the read, because the four data registers show whichever line was
    // selected last.
    static_cast<void>(KopWriteMacRegister32(handle, kFifoLineControl, kFifoLineSelect | select));
    // Bits 3:2 of the byte offset pick the data register: byte 0x24 gives 0x3110 | 4 = 0x3114. The
    // OR works as an addition because the low four bits of 0x3110 are clear.
    return KopReadMacRegister32(handle, kFifoLineData | (byte & 0xC), value);
}

// Selects a line, changes one of its dwords and commits it; the commit's status.
uint32_t FifoLineWrite(KOP_ADAPTER_HANDLE handle, uint32_t select, uint32_t byte, uint32_t value) {
    static_cast<void>(KopWriteMacRegister32(handle, kFifoLineControl, kFifoLineSelect | select));
    static_cast<void>(KopWriteMacRegister32(handle, kFifoLineData | (byte & 0xC), value));
    // The commit repeats the same region and line with bit 31 set in place of bit 30. It must come
    // last, after the data register holds the new dword.
    return KopWriteMacRegister32(handle, kFifoLineControl, kFifoLineCommit | select);
}

// ---- generic ----

struct FifoGenericParts {
    uint32_t Rx, Tx;
};

FifoGenericParts FifoGenericSizes(KOP_ADAPTER_HANDLE handle) {
    const uint32_t pba = FifoRead(handle, kFifoPba);
    return {FifoKb(pba, 0, 10), FifoKb(pba, 16, 16)};
}

// MAC id 63: selects the 4 KB page of a dword; the register of the dword within the window.
uint32_t FifoGenericRegister(KOP_ADAPTER_HANDLE handle, uint32_t index) {
    if (handle->MacType != 63) return kFifoWindow + 4 * index;
    const uint32_t page = (index >> 10) & 0xFFFFF;
    static_cast<void>(KopWriteMacRegister32(handle, kFifoWindowPage, page));
    return kFifoWindow + 4 * index - kFifoPageBytes * page;
}

// ---- Fulvin ----

struct FifoFulvinParts {
    uint32_t Rx, Tx, Third;
};

// Each part is the sum of two KB fields of one register, at bits 0 and 16. The receive part
// therefore tops out at 2 * 127 = 254 KB, which still fits the 18-bit line offset.
FifoFulvinParts FifoFulvinSizes(KOP_ADAPTER_HANDLE handle) {
    const uint32_t rx = FifoRead(handle, kFifoRxSplit);
    const uint32_t tx = FifoRead(handle, kFifoTxSplit);
    const uint32_t third = FifoRead(handle, kFifoThirdSplit);
    return {FifoKb(rx, 0, 7) + FifoKb(rx, 16, 7), FifoKb(tx, 0, 6) + FifoKb(tx, 16, 6),
            FifoKb(third, 0, 5) + FifoKb(third, 16, 5)};
}

// The control register's region select and line offset of byte `b`.
uint32_t FifoFulvinSelect(const FifoFulvinParts& p, uint32_t b) {
    if (b < p.Rx) return b & ~0xFu;
    if (b < p.Rx + p.Tx) return (1u << kFifoRegionShift) | ((b - p.Rx) & ~0xFu);
    return (2u << kFifoRegionShift) | ((b - p.Rx - p.Tx) & kFifoLineOffsetMask);
}

// ---- Hespa ----

struct FifoHespaParts {
    uint32_t Rx, Tx;
};

// The code is the whole register value. One of 11 or more gives 0 bytes instead of reading past
// the table.
uint32_t FifoHespaKb(const uint32_t (&table)[11], uint32_t code) { return code < std::size(table) ? table[code] * 1024 : 0; }

FifoHespaParts FifoHespaSizes(KOP_ADAPTER_HANDLE handle) {
    return {FifoHespaKb(kFifoHespaRxKb, FifoRead(handle, kFifoRxSplit)),
            FifoHespaKb(kFifoHespaTxKb, FifoRead(handle, kFifoTxSplit))};
}

// ---- Yelk ----

struct FifoYelkParts {
    uint32_t Bytes[5];  // by region number; region 2 is empty
    uint32_t Total() const { return Bytes[0] + Bytes[1] + Bytes[3] + Bytes[4]; }
};

// The receive register holds regions 0 and 4, the transmit register regions 1 and 3. Receive 0xA2
// splits into 34 KB for region 0 and 2 KB for region 4; transmit 0x04000014 gives 20 KB for region
// 1 and 4 KB for region 3.
FifoYelkParts FifoYelkSizes(KOP_ADAPTER_HANDLE handle) {
    const uint32_t rx = FifoRead(handle, kFifoRxSplit);
    const uint32_t tx = FifoRead(handle, kFifoTxSplit);
    // Zeroing matters twice: region 2 is never assigned, and region 1 is built up by addition.
    FifoYelkParts p{};
    p.Bytes[0] = FifoKb(rx, 0, 6);
    p.Bytes[4] = FifoKb(rx, 6, 6);
    // Region 1 is the sum of four 6-bit fields, at bits 0, 6, 12 and 18.
    for (uint32_t shift = 0; shift < 24; shift += 6) p.Bytes[1] += FifoKb(tx, shift, 6);
    p.Bytes[3] = FifoKb(tx, 24, 6);
    return p;
}

// ---- descriptor caches ----

uint32_t CacheRxBytesPerQueue(uint64_t id) {
    if (id == 63) return 1024;
    if (id == 64) return 512;
    return id >= 66 ? 256 : 0;
}

// The end of the receive cache in dwords, which is also where transmit indexes begin. Four queues
// of 1024 bytes end at dword 1024.
uint32_t CacheRxEnd(KOP_ADAPTER_HANDLE handle) { return KopGetRxQueueCount(handle) * CacheRxBytesPerQueue(handle->MacType) / 4; }

}  // namespace

// ---- generic ----

uint32_t _KopTambGetFifoSize(KOP_ADAPTER_HANDLE handle) {
    KopTambFamilyState* state = FifoState(handle);
    if (state == nullptr) return 0;
    const FifoGenericParts p = FifoGenericSizes(handle);
    const uint32_t size = p.Rx + p.Tx;
    // The cap is 22 KB, so the read and write below accept indexes under 5632 on such a part. It
    // tests the family state's mac.type, a different field from handle->MacType.
    return state->hw.mac.type == 20 ? std::min(size, kFifoMacType20Cap) : size;
}

uint32_t _KopTambGetFifoRange(KOP_ADAPTER_HANDLE handle, uint32_t region, uint32_t* start, uint32_t* end) {
    if (FifoState(handle) == nullptr || start == nullptr || end == nullptr) return KOP_INVALID_PARAMETER;
    const FifoGenericParts p = FifoGenericSizes(handle);
    // Any region other than 0 is taken as transmit. With 34 KB of receive and 14 KB of transmit
    // buffer, region 0 is [0, 8704) and the rest is [8704, 12288).
    return region == 0 ? FifoRange(start, end, 0, p.Rx) : FifoRange(start, end, p.Rx, p.Rx + p.Tx);
}

uint32_t _KopTambReadFifo32(KOP_ADAPTER_HANDLE handle, uint32_t index, uint32_t* value) {
    if (FifoState(handle) == nullptr || value == nullptr) return KOP_INVALID_PARAMETER;
    if (index >= _KopTambGetFifoSize(handle) / 4) return KOP_INVALID_PARAMETER;
    return KopReadMacRegister32(handle, FifoGenericRegister(handle, index), value);
}

uint32_t _KopTambWriteFifo32(KOP_ADAPTER_HANDLE handle, uint32_t index, uint32_t value) {
    if (FifoState(handle) == nullptr || index >= _KopTambGetFifoSize(handle) / 4) return KOP_INVALID_PARAMETER;
    // Selects the page as well on MAC id 63. The line accesses below rely on it: a 16-byte line
    // never crosses a 4 KB page, so one selection serves all four dwords.
    const uint32_t target = FifoGenericRegister(handle, index);
    if (handle->MacType != 63) return KopWriteMacRegister32(handle, target, value);
    // The paged window takes whole lines: the line's other dwords are read and written back with it.
    const uint32_t line = target & ~(kFifoLineBytes - 1);
    uint32_t dwords[4];
    for (uint32_t i = 0; i < 4; ++i) dwords[i] = line + 4 * i == target ? value : FifoRead(handle, line + 4 * i);
    uint32_t status = KOP_SUCCESS;
    for (uint32_t i = 0; i < 4; ++i) status = KopWriteMacRegister32(handle, line + 4 * i, dwords[i]);
    return status;
}

// ---- Fulvin ----

uint32_t _KopFulvinGetFifoSize(KOP_ADAPTER_HANDLE handle) {
    if (FifoState(handle) == nullptr) return 0;
    const FifoFulvinParts p = FifoFulvinSizes(handle);
    return p.Rx + p.Tx + p.Third;
}

uint32_t _KopFulvinGetFifoRange(KOP_ADAPTER_HANDLE handle, uint32_t region, uint32_t* start, uint32_t* end) {
    if (FifoState(handle) == nullptr || start == nullptr || end == nullptr) return KOP_INVALID_PARAMETER;
    const FifoFulvinParts p = FifoFulvinSizes(handle);
    // Region 0 is receive, 2 the third part, and any other number transmit. The third part is last
    // in the buffer, after transmit.
    if (region == 0) return FifoRange(start, end, 0, p.Rx);
    if (region == 2) return FifoRange(start, end, p.Rx + p.Tx, p.Rx + p.Tx + p.Third);
    return FifoRange(start, end, p.Rx, p.Rx + p.Tx);
}

uint32_t _KopFulvinReadFifo32(KOP_ADAPTER_HANDLE handle, uint32_t index, uint32_t* value) {
    if (FifoState(handle) == nullptr || value == nullptr) return KOP_INVALID_PARAMETER;
    const FifoFulvinParts p = FifoFulvinSizes(handle);
    if (index >= (p.Rx + p.Tx + p.Third) / 4) return KOP_INVALID_PARAMETER;
    const uint32_t b = 4 * index;
    // The whole 18-bit line offset: a receive part above 64 KB reads the line the write stored.
    return FifoLineRead(handle, FifoFulvinSelect(p, b), b, value);
}

uint32_t _KopFulvinWriteFifo32(KOP_ADAPTER_HANDLE handle, uint32_t index, uint32_t value) {
    if (FifoState(handle) == nullptr) return KOP_INVALID_PARAMETER;
    const FifoFulvinParts p = FifoFulvinSizes(handle);
    if (index >= (p.Rx + p.Tx + p.Third) / 4) return KOP_INVALID_PARAMETER;
    const uint32_t b = 4 * index;
    return FifoLineWrite(handle, FifoFulvinSelect(p, b), b, value);
}

// ---- Hespa ----

uint32_t _KopHespaGetFifoSize(KOP_ADAPTER_HANDLE handle) {
    if (FifoState(handle) == nullptr) return 0;
    const FifoHespaParts p = FifoHespaSizes(handle);
    return p.Rx + p.Tx;
}

uint32_t _KopHespaGetFifoRange(KOP_ADAPTER_HANDLE handle, uint32_t region, uint32_t* start, uint32_t* end) {
    if (FifoState(handle) == nullptr || start == nullptr || end == nullptr) return KOP_INVALID_PARAMETER;
    const FifoHespaParts p = FifoHespaSizes(handle);
    if (region == 0) return FifoRange(start, end, 0, p.Rx);
    // Both bounds of the shared region bypass FifoRange: the start is converted from bytes here,
    // while the end constant is already in dwords (0x9200 dwords are 146 KB).
    if (region == 4) {
        *start = _KopHespaGetTotalRxBufferSize(handle) / 4;
        *end = kFifoHespaSharedEnd;
        return KOP_SUCCESS;
    }
    return FifoRange(start, end, p.Rx, p.Rx + p.Tx);
}

uint32_t _KopHespaReadFifo32(KOP_ADAPTER_HANDLE handle, uint32_t index, uint32_t* value) {
    if (FifoState(handle) == nullptr) return KOP_INVALID_PARAMETER;
    const FifoHespaParts p = FifoHespaSizes(handle);
    // The index alone decides the region. The null test on value and the upper bound are left to
    // the selected read.
    const bool receive = index < p.Rx / 4;
    return _KopHespaReadSelectedFifo32(handle, index, receive ? 0 : 1, value);
}

uint32_t _KopHespaReadSelectedFifo32(KOP_ADAPTER_HANDLE handle, uint32_t index, uint32_t region, uint32_t* value) {
    if (FifoState(handle) == nullptr || value == nullptr) return KOP_INVALID_PARAMETER;
    const FifoHespaParts p = FifoHespaSizes(handle);
    if (index >= (p.Rx + p.Tx) / 4) return KOP_INVALID_PARAMETER;
    const uint32_t b = 4 * index;
    const uint32_t port = _KopTambGetLanPort(handle);
    // Region 4 keeps this line as it is: no port offset and no region select are added.
    uint32_t line = b & ~0xFu;
    uint32_t select = 0;
    if (region == 0) {
        // Each port's receive part follows the previous port's. With 36 KB parts, port 1 and byte
        // 0x24 give 0x9000 + 0x20 = 0x9020.
        line = port * p.Rx + (b & ~0xFu);
    } else if (region != 4) {
        line = port * p.Tx + ((b - p.Rx) & ~0xFu);
        select = region << kFifoRegionShift;
    }
    // The unadjusted b can still pick the dword within the line, because each part is a whole
    // number of KB and subtracting it leaves bits 3:2 unchanged.
    return FifoLineRead(handle, select | (line & kFifoLineOffsetMask), b, value);
}

uint32_t _KopHespaWriteFifo32(KOP_ADAPTER_HANDLE handle, uint32_t index, uint32_t value) {
    KopTambFamilyState* state = FifoState(handle);
    if (state == nullptr) return KOP_INVALID_PARAMETER;
    const FifoHespaParts p = FifoHespaSizes(handle);
    if (index >= (p.Rx + p.Tx) / 4) return KOP_INVALID_PARAMETER;
    const uint32_t b = 4 * index;
    const uint32_t function = state->hw.bus.func;
    uint32_t select = 0;
    uint32_t line = function * p.Rx + (b & kFifoLineMask);
    // From here the byte belongs to transmit, so the receive-based line is replaced, not adjusted.
    // With 36 KB and 20 KB parts, function 2 and byte 0x9010 give 0xA000 + 0x10 = 0xA010, and the
    // select is 0x8A010.
    if (b >= p.Rx) {
        line = function * p.Tx + ((b - p.Rx) & kFifoLineMask);
        select = 1u << kFifoRegionShift;
    }
    return FifoLineWrite(handle, select | (line & kFifoLineOffsetMask), b, value);
}

// ---- Yelk ----

uint32_t _KopYelkGetFifoSize(KOP_ADAPTER_HANDLE handle) {
    return FifoState(handle) == nullptr ? 0 : FifoYelkSizes(handle).Total();
}

uint32_t _KopYelkGetFifoRange(KOP_ADAPTER_HANDLE handle, uint32_t region, uint32_t* start, uint32_t* end) {
    if (FifoState(handle) == nullptr || start == nullptr || end == nullptr) return KOP_INVALID_PARAMETER;
    const FifoYelkParts p = FifoYelkSizes(handle);
    // Walks the regions in buffer order, adding up the sizes passed. With 34, 2, 20 and 4 KB for
    // regions 0, 4, 1 and 3, region 1 starts at 36 KB and ends at 56 KB, which is [9216, 14336) in
    // dwords.
    uint32_t at = 0;
    for (const uint32_t r : kFifoYelkOrder) {
        if (r == region) return FifoRange(start, end, at, at + p.Bytes[r]);
        at += p.Bytes[r];
    }
    // Region 2 and unknown numbers get an empty range at the end of the buffer, with success.
    return FifoRange(start, end, at, at);
}

uint32_t _KopYelkAccessFifo32(KOP_ADAPTER_HANDLE handle, uint32_t write, uint32_t index, uint32_t* value) {
    if (FifoState(handle) == nullptr || value == nullptr) return KOP_INVALID_PARAMETER;
    // One pass over the four regions: a dword in none of them is refused rather than searched for
    // without end.
    bool found = false;
    for (const uint32_t region : kFifoYelkOrder) {
        uint32_t start = 0, end = 0;
        static_cast<void>(_KopYelkGetFifoRange(handle, region, &start, &end));
        // An empty region has start equal to end and so can never match.
        if (index >= start && index < end) {
            found = true;
            break;
        }
    }
    if (!found) return KOP_INVALID_PARAMETER;
    // No region select is added: the four regions share one run of line offsets, so the index maps
    // straight to a byte. Multiplying after the range check keeps huge indexes from wrapping into
    // the buffer.
    const uint32_t b = 4 * index;
    if (write != 0) {
        static_cast<void>(FifoLineWrite(handle, b & kFifoLineMask, b, *value));
    } else {
        static_cast<void>(FifoLineRead(handle, b & kFifoLineMask, b, value));
    }
    return KOP_SUCCESS;
}

uint32_t _KopYelkReadFifo32(KOP_ADAPTER_HANDLE handle, uint32_t index, uint32_t* value) {
    if (value == nullptr) return KOP_INVALID_PARAMETER;
    return _KopYelkAccessFifo32(handle, 0, index, value);
}

uint32_t _KopYelkReadSelectedFifo32(KOP_ADAPTER_HANDLE handle, uint32_t index, uint32_t region, uint32_t* value) {
    static_cast<void>(region);  // the buffer is one range: the region is not needed
    if (FifoState(handle) == nullptr || value == nullptr) return KOP_INVALID_PARAMETER;
    const uint32_t b = 4 * index;
    static_cast<void>(FifoLineRead(handle, b & kFifoLineMask, b, value));
    return KOP_SUCCESS;
}

uint32_t _KopYelkWriteFifo32(KOP_ADAPTER_HANDLE handle, uint32_t index, uint32_t value) {
    static_cast<void>(_KopYelkAccessFifo32(handle, 1, index, &value));
    return KOP_SUCCESS;
}

// ---- descriptor caches ----

uint32_t _KopTambGetDescriptorCacheSize(KOP_ADAPTER_HANDLE handle) {
    if (FifoState(handle) == nullptr) return 0;
    const uint64_t id = handle->MacType;
    const uint32_t tx = KopGetTxQueueCount(handle);
    const uint32_t rx = KopGetRxQueueCount(handle);
    if (id == 63) return (tx + rx) * 1024;
    if (id == 64) return (tx + rx) * 512;
    // Transmit queues take 384 bytes here against 256 for receive, so the two caches differ in
    // size even with equal queue counts. Eight of each make 5120 bytes.
    if (id >= 66) return 384 * tx + 256 * rx;
    return 0;
}

uint32_t _KopTambGetDescriptorCacheRange(KOP_ADAPTER_HANDLE handle, uint32_t region, uint32_t* start,
                                         uint32_t* end) {
    if (FifoState(handle) == nullptr || start == nullptr || end == nullptr) return KOP_INVALID_PARAMETER;
    if (CacheRxBytesPerQueue(handle->MacType) == 0) return KOP_NOT_IMPLEMENTED;
    const uint32_t rx_end = CacheRxEnd(handle);
    *start = region == 0 ? 0 : rx_end;
    *end = region == 0 ? rx_end : _KopTambGetDescriptorCacheSize(handle) / 4;
    return KOP_SUCCESS;
}

uint32_t _KopTambReadDescriptorCache32(KOP_ADAPTER_HANDLE handle, uint32_t index, uint32_t* value) {
    if (FifoState(handle) == nullptr || value == nullptr) return KOP_INVALID_PARAMETER;
    if (handle->MacType < 63) return KOP_NOT_IMPLEMENTED;
    // MAC id 65 passes the test above but has a cache size of 0, so each index is refused here.
    if (index >= _KopTambGetDescriptorCacheSize(handle) / 4) return KOP_INVALID_PARAMETER;
    const uint32_t rx_end = CacheRxEnd(handle);
    const bool receive = index < rx_end;
    const uint32_t page_register = receive ? kCacheRxPage : kCacheTxPage;
    // Each cache has its own window and page register, so transmit dwords are counted again from
    // 0.
    uint32_t dword = receive ? index : index - rx_end;
    // Ports share the cache memory in steps of 768 dwords, exactly what eight transmit queues of
    // 384 bytes need. The port offset must be added before the page is worked out, since it can
    // move the dword to a later page.
    if (handle->MacType >= 66) dword += _KopTambGetLanPort(handle) * kCachePortDwords;
    uint32_t page = 0;
    // Splits the dword into a page and an offset within the 1024-dword window. Dword 2500 gives
    // ((2500 - 1024) >> 10) + 1 = page 2 and offset 1476 & 1023 = 452.
    if (dword >= kCachePageDwords) {
        page = ((dword - kCachePageDwords) >> 10) + 1;
        dword = (dword - kCachePageDwords) & (kCachePageDwords - 1);
    }
    // Just the two page bits are replaced and the register's other bits are kept. That leaves room
    // for pages 0 to 3, or 4096 dwords per cache.
    const uint32_t paged = (FifoRead(handle, page_register) & ~0x3u) | page;
    // The page must be written before the window is read, or the dword would come from whichever
    // page was selected earlier.
    static_cast<void>(KopWriteMacRegister32(handle, page_register, paged));
    static_cast<void>(KopReadMacRegister32(handle, (receive ? kCacheRxWindow : kCacheTxWindow) + 4 * dword, value));
    return KOP_SUCCESS;
}
