// Receive-side scaling, interrupts and the maximum packet size of the 10G module (dravo_txrx_rss.h).
#include "dravo_txrx_rss.h"

#include "dravo_i.h"
#include "dravo_txrx.h"
#include "kopdebug.h"
#include "kopdevice.h"
#include "kopdispatch.h"
#include "kopos.h"
#include "koprss.h"
#include "kopstatus.h"
#include "koptime.h"

namespace {

// Spreads received packets over queues by hash, masks and throttles interrupts, and computes the
// largest packet size. Setting up scaling first fills the redirection table from the queue count,
// then selects the queue mode, loads the hash key and last turns on hash reporting. Most entry
// points first pass the handle through one check that yields the family state or null, and they
// return an error or zero on null.
constexpr uint32_t kRssTableLow = 0x05C00;   // dwords 0-31
constexpr uint32_t kRssTableHigh = 0x0EE00;  // dwords 32-127, at 0x0EE00 + 4n
constexpr uint32_t kRssLowDwords = 32;
constexpr uint32_t kRssMultipleQueueControl = 0x05818;
constexpr uint32_t kRssEnableBits = 0x338000;  // the hashed header fields
constexpr uint32_t kRssChecksumControl = 0x05000;
constexpr uint32_t kRssHashResults = 1u << 13;
constexpr uint32_t kRssKeyBase = 0x05C80;
constexpr uint32_t kRssKeyWords = 10;
constexpr uint32_t kRssDefaultQueues = 16;
constexpr uint32_t kRssSettleMs = 100;

constexpr uint32_t kIrqThrottleLow = 0x00820;
constexpr uint32_t kIrqThrottleHigh = 0x122A0;
constexpr uint32_t kIrqLowVectors = 24;
// Drops bits 0 to 2 and 12 to 15 of the shifted interval, so its usable low part is nine bits
// wide.
constexpr uint32_t kIrqThrottleKeep = 0xFFFF0FF8;
constexpr uint32_t kIrqFpgaFactor = 3;
constexpr uint32_t kIrqFpgaMaximum = 511;
constexpr uint32_t kIrqCause = 0x00800;
constexpr uint32_t kIrqMaskSet = 0x00880;
constexpr uint32_t kIrqMaskClear = 0x00888;
constexpr uint32_t kIrqAutoMask = 0x00810;
constexpr uint32_t kIrqExtendedMaskClear = 0x11068;
constexpr uint32_t kIrqExtendedBits = 0xFFFFF;

constexpr uint32_t kMaxPacketOlvan = 8128;
constexpr uint32_t kMaxPacket = 0x3E00;

uint32_t RssRead(KOP_ADAPTER_HANDLE handle, uint32_t reg) {
    uint32_t value = 0;
    KopReadMacRegister32(handle, reg, &value);
    return value;
}

void RssWrite(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint32_t value) { KopWriteMacRegister32(handle, reg, value); }

// Both banks are indexed by the full dword number. Dword 31 is at 0x05C7C, dword 32 at 0x0EE80 and
// dword 127 at 0x0EFFC.
uint32_t RssTableDword(uint32_t n) { return n < kRssLowDwords ? kRssTableLow + 4 * n : kRssTableHigh + 4 * n; }

KopDravoFamilyState* RssState(KOP_ADAPTER_HANDLE handle) {
    return _KopIsAdapterHandleValid(handle, __FILE__, __LINE__) ? _KopDravoGetFamilyState(handle) : nullptr;
}

}  // namespace

// Reports 16 queues when no count is configured or the feature is off, and otherwise accepts 2 or
// 4. Other counts return 1 with the queue count at zero.
uint32_t _KopDravoGetRssHwSpecs(KOP_ADAPTER_HANDLE handle, uint32_t* queue_count, uint32_t* table_size) {
    if (RssState(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (queue_count == nullptr || table_size == nullptr) return 1;
    *queue_count = 0;
    // This family succeeds with zero queues and leaves the table size unwritten, so the caller
    // must initialise it.
    if (handle->MacType == KOP_DRAVO_FAMILY_OLVAN) return KOP_SUCCESS;
    const KOP_MULTIPLE_RX_QUEUE_CONFIGURATION& config = handle->MultipleRxQueueConfiguration;
    *table_size = KOP_DRAVO_RSS_TABLE_SIZE;
    if (config.Enable == 0) {
        *queue_count = kRssDefaultQueues;
        return KOP_SUCCESS;
    }
    switch (config.RssQueueCount) {
        case 0: *queue_count = kRssDefaultQueues; return KOP_SUCCESS;
        case 2:
        case 4: *queue_count = config.RssQueueCount; return KOP_SUCCESS;
        default: return 1;
    }
}

uint32_t _KopDravoSetupRssRedirectionTable(KOP_ADAPTER_HANDLE handle) {
    uint32_t queues = 0, table_size = 0;
    _KopGetRssHwSpecs(handle, &queues, &table_size);
    // Zero queues would divide by zero below; with one, each entry points at queue 0.
    if (queues == 0) queues = 1;
    // The limit counts dwords of four entries, so 32 dwords hold 128 entries and 128 dwords hold
    // 512.
    const uint32_t dwords = handle->MacType < KOP_DRAVO_FAMILY_SARVO ? kRssLowDwords : KOP_DRAVO_RSS_TABLE_SIZE;
    for (uint32_t n = 0; n < dwords; ++n) {
        uint32_t value = 0;
        // One byte per entry, lowest entry in the lowest byte. With 4 queues each dword is
        // 0x03020100; with 16, dword 1 is 0x07060504.
        for (uint32_t k = 0; k < 4; ++k) value |= ((4 * n + k) % queues & 0xF) << (8 * k);
        RssWrite(handle, RssTableDword(n), value);
    }
    return KOP_SUCCESS;
}

uint32_t _KopDravoSetupRss(KOP_ADAPTER_HANDLE handle, uint8_t enable) {
    if (RssState(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (enable == 0) {
        RssWrite(handle, kRssMultipleQueueControl, 0);
        RssWrite(handle, kRssChecksumControl, RssRead(handle, kRssChecksumControl) & ~kRssHashResults);
        return KOP_SUCCESS;
    }
    _KopDravoSetupRssRedirectionTable(handle);
    KopDelayMilliseconds(kRssSettleMs);
    uint32_t control = RssRead(handle, kRssMultipleQueueControl);
    // Bit 0 is set unless bits 1 to 15 already read 0xA; that mode is kept as found. A register of
    // 0 becomes 1 before the hash fields are added.
    if ((control & 0xFFFE) != 0xA) control |= 1;
    RssWrite(handle, kRssMultipleQueueControl, control | kRssEnableBits);
    for (uint32_t i = 0; i < kRssKeyWords; ++i) {
        const uint8_t* key = KopRssRandomKey.data() + 4 * i;
        // Key bytes are packed lowest first whatever the host byte order: 01 02 03 04 becomes
        // 0x04030201. The key must hold at least 40 bytes.
        RssWrite(handle, kRssKeyBase + 4 * i,
                 uint32_t{key[0]} | uint32_t{key[1]} << 8 | uint32_t{key[2]} << 16 | uint32_t{key[3]} << 24);
    }
    RssWrite(handle, kRssChecksumControl, RssRead(handle, kRssChecksumControl) | kRssHashResults);
    return KOP_SUCCESS;
}

// Looks up one of the 128 entries in the low bank; bit 7 of the entry is ignored, so 130 reads
// entry 2. Entry 6 is in the dword at offset 4, shifted down by 16. An invalid handle also returns
// 0.
uint8_t _KopDravoGetQueueFromRDTable(KOP_ADAPTER_HANDLE handle, uint32_t entry) {
    if (RssState(handle) == nullptr) return 0;
    const uint8_t e = static_cast<uint8_t>(entry);
    const uint32_t value = RssRead(handle, kRssTableLow + (e & 0x7C));
    return static_cast<uint8_t>(value >> (8 * (e % 4)) & 0xF);
}

uint32_t _KopDravoStartInterruptThrottleTimer(KOP_ADAPTER_HANDLE handle, uint32_t vector, uint32_t interval) {
    KopDravoFamilyState* state = RssState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (state->hw.mac.type == dravo_mac_Tovik && state->hw.mac.fpga_device) {
        // Comparing before multiplying avoids overflow: 170 becomes 510, and 171 or more becomes
        // 511.
        interval = interval > kIrqFpgaMaximum / kIrqFpgaFactor ? kIrqFpgaMaximum : interval * kIrqFpgaFactor;
    }
    const uint32_t reg = vector < kIrqLowVectors ? kIrqThrottleLow + 4 * vector : kIrqThrottleHigh + 4 * vector;
    // The interval field starts at bit 3, so 100 is written as 0x320. Values above 511 lose bits
    // to the mask; 512 would be written as 0.
    RssWrite(handle, reg, interval << 3 & kIrqThrottleKeep);
    return KOP_SUCCESS;
}

uint32_t _KopDravoSetInterrupts(KOP_ADAPTER_HANDLE handle, uint8_t enable) {
    if (RssState(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (enable != 0) {
        RssWrite(handle, kIrqMaskSet, 0xFFFFFFFF);
        return KOP_SUCCESS;
    }
    // Automatic masking is switched off before the causes are masked, with a short pause between
    // the accesses.
    RssWrite(handle, kIrqAutoMask, 0);
    KopDelayMicroseconds(1);
    RssWrite(handle, kIrqMaskClear, 0xFFFFFFFF);
    KopDelayMicroseconds(1);
    // The value is discarded; the read is made for its effect on the device.
    RssRead(handle, kIrqCause);
    KopDelayMicroseconds(1);
    RssWrite(handle, kIrqExtendedMaskClear, kIrqExtendedBits);
    return KOP_SUCCESS;
}

uint32_t _KopDravoCalculateMaxPacketSize(KOP_ADAPTER_HANDLE handle) {
    if (RssState(handle) == nullptr) return 0;
    const uint32_t dma = KopGetMaximumDmaAllocationSize();
    const uint32_t limit = handle->MacType == KOP_DRAVO_FAMILY_OLVAN ? kMaxPacketOlvan : kMaxPacket;
    // Takes the smaller of the two. With a limit of 15872, a DMA maximum of 65536 gives 15872 and
    // one of 4096 stays 4096. The result is also stored in the handle.
    handle->MaxPacketSize = dma > limit - 1 ? limit : dma;
    return handle->MaxPacketSize;
}
