// The test family's receive steering slots over the test device's steering registers
// (emu/emudevice.h): receive-address entries and pools, traffic classes, RSS and the 5-tuple and
// Steerplan filters programmed from the handle's configurations.
#include <cstring>

#include "support/datafamily.h"
#include "support/testfamily.h"

namespace {
namespace steerfamily {

// The station address has its own register pair, apart from the array at kRarEntries.
constexpr uint32_t kMacLow = 0x2010, kMacHigh = 0x2014;
constexpr uint32_t kSteerControl = 0x6800, kPoolQueues = 0x6804, kPoolCaps = 0x6808, kDcbConfig = 0x680C,
                   kSteerCaps = 0x6810, kFilterCounts = 0x6814, kRssKey = 0x6840, kRarEntries = 0x6900,
                   kRssTable = 0x6A00, kTupleFilters = 0x6C00, kKindQueues = 0x6D00, kSteerplanFilters = 0x6E00;
constexpr uint32_t kSteerRss = 0x1, kSteerPools = 0x2, kSteerClasses = 0x4, kSteerTuple = 0x8, kSteerSteerplan = 0x10;
constexpr uint32_t kValid = 0x80000000;
// Sixteen filters of 16 bytes fill 0x100 bytes, so the tuple filters end exactly where kKindQueues
// begins at 0x6D00. A higher limit would make them overwrite the queues per kind.
constexpr uint32_t kMaxFilters = 16;
constexpr uint32_t kMaxClasses = 8;
// Bits 23-26 of a completed descriptor's upper half; DataFamilySteerReceived takes a nonzero value
// there as the sign that the lower half carries a hash.
constexpr uint32_t kRssTypeBits = 0x0F << 23;
// The offload mask bits whose set-up this family programs.
constexpr uint32_t kOffloadRss = 0x1000000, kOffloadSteerplan = 0x2000000, kOffloadTuple = 0x4000000;
// The Steerplan entry has its queue and enable flag in these bytes of its Family array, unlike the
// 5-tuple entry, which has fields of its own for them.
constexpr uint32_t kSteerplanQueueByte = 0, kSteerplanEnableByte = 1;  // in the entry's family bytes

// The SetOffloadMode the family had before these slots were filled (the same for every handle).
uint32_t (*g_next_set_offload_mode)(KOP_ADAPTER_HANDLE, uint32_t) = nullptr;

// The offset is added to the mapped window without a range check; DataFamilyFillSteerSlots refuses
// a window smaller than kDataFamilyWindowSize before it installs the slots.
uint32_t Read(KOP_ADAPTER_HANDLE handle, uint32_t offset) {
    return KopReadRegister32(reinterpret_cast<uint8_t*>(handle->RegisterWindow) + offset);
}

void Write(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t value) {
    KopWriteRegister32(reinterpret_cast<uint8_t*>(handle->RegisterWindow) + offset, value);
}

// Read, change, write: the steering modes share one control register, so the bits not named must
// survive the change.
void ChangeControl(KOP_ADAPTER_HANDLE handle, uint32_t bits, bool set) {
    const uint32_t value = Read(handle, kSteerControl);
    Write(handle, kSteerControl, set ? value | bits : value & ~bits);
}

// Never returns 0, because ProgramRss takes the table entries modulo this count.
uint32_t RxQueues(KOP_ADAPTER_HANDLE handle) {
    const uint32_t count = KopGetRxQueueCount(handle);
    return count != 0 ? count : 1;
}

// The pool count is the low byte of the capabilities word. The floor of 1 keeps the modulo in
// SetRarEntry from dividing by zero.
uint32_t PoolCount(KOP_ADAPTER_HANDLE handle) {
    const uint32_t pools = Read(handle, kPoolCaps) & 0xFF;
    return pools != 0 ? pools : 1;
}

// The next byte of the same word; the shift binds tighter than the mask, so this is bits 8-15.
uint32_t QueuesPerPool(KOP_ADAPTER_HANDLE handle) {
    const uint32_t queues = Read(handle, kPoolCaps) >> 8 & 0xFF;
    return queues != 0 ? queues : 1;
}

// One word carries two sizes: the RSS table's entries in the low half and the number of
// receive-address entries in the high half.
uint32_t RssTableSize(KOP_ADAPTER_HANDLE handle) { return Read(handle, kSteerCaps) & 0xFFFF; }

// ---- receive-address entries and pools ----

uint32_t GetNumberOfRarEntries(KOP_ADAPTER_HANDLE handle) { return Read(handle, kSteerCaps) >> 16; }

// Entry 0 is the station address; entry k of the others belongs to pool k mod pools.
uint32_t SetRarEntry(KOP_ADAPTER_HANDLE handle, uint8_t* address, uint32_t index) {
    // The index is checked against the count the device reports, so a device reporting no entries
    // refuses even index 0.
    if (address == nullptr || index >= GetNumberOfRarEntries(handle)) return KOP_INVALID_PARAMETER;
    uint32_t low = 0;
    // The first address byte ends up lowest: 02:11:22:33:44:55 gives low 0x33221102 and high
    // 0x5544.
    for (int i = 3; i >= 0; --i) low = low << 8 | address[i];
    const uint32_t high = static_cast<uint32_t>(address[4] | address[5] << 8);
    if (index == 0) {
        Write(handle, kMacLow, low);
        Write(handle, kMacHigh, high);
        return KOP_SUCCESS;
    }
    Write(handle, kRarEntries + 8 * index, low);
    // The word with the valid bit goes second, so an entry that was empty becomes valid only once
    // its low address word is in place. Index 5 with 4 pools is tagged with pool 1 in the bits
    // from 16 up.
    Write(handle, kRarEntries + 8 * index + 4, kValid | (index % PoolCount(handle)) << 16 | high);
    return KOP_SUCCESS;
}

// Pools with more than one queue each are reported as the multi-queue mode.
uint32_t GetNoOfZonqPoolsSupported(KOP_ADAPTER_HANDLE handle, uint32_t* pools, uint32_t* queues_per_pool,
                                   uint8_t* pool_mode) {
    // Each output is optional: a null pointer is skipped and the call still succeeds.
    const uint32_t queues = QueuesPerPool(handle);
    if (pools != nullptr) *pools = PoolCount(handle);
    if (queues_per_pool != nullptr) *queues_per_pool = queues;
    if (pool_mode != nullptr) *pool_mode = queues > 1 ? 1 : 0;
    return KOP_SUCCESS;
}

uint32_t SetHwMacAddressPacketClassification(KOP_ADAPTER_HANDLE handle, uint8_t enable) {
    // The queues per pool are written before the mode bit changes, so pool steering does not start
    // with an old split.
    Write(handle, kPoolQueues, QueuesPerPool(handle));
    ChangeControl(handle, kSteerPools, enable != 0);
    return KOP_SUCCESS;
}

// ---- traffic classes ----

// The most classes (up to eight) whose queues, as many per class as there are classes, the
// receive queues hold; class c receives on queue classes * c. A device that keeps no arbiter
// configuration refuses.
uint32_t SetHwDcbArbiterConfiguration(KOP_ADAPTER_HANDLE handle, uint8_t enable, uint32_t* traffic_classes) {
    // The pointer is required even for disabling, although that path returns without storing a
    // class count.
    if (traffic_classes == nullptr) return KOP_INVALID_PARAMETER;
    if (enable == 0) {
        ChangeControl(handle, kSteerClasses, false);
        return KOP_SUCCESS;
    }
    // Doubling keeps the count a power of two. With 16 queues, 2 * 2 and 4 * 4 fit but 8 * 8 does
    // not, so the result is 4; 64 queues give 8, and fewer than 4 leave 1.
    uint32_t classes = 1;
    while (classes * 2 <= kMaxClasses && (classes * 2) * (classes * 2) <= RxQueues(handle)) classes *= 2;
    // The low byte holds the classes and the next byte the queues per class, which are equal here:
    // 4 classes write 0x0404.
    Write(handle, kDcbConfig, classes | classes << 8);
    // On refusal the class steering bit and the caller's count are left as they were.
    if (Read(handle, kDcbConfig) != (classes | classes << 8)) return KOP_FEATURE_NOT_SUPPORTED_CURRENT_MODE;
    ChangeControl(handle, kSteerClasses, true);
    *traffic_classes = classes;
    return KOP_SUCCESS;
}

// ---- RSS ----

uint32_t GetRssHwSpecs(KOP_ADAPTER_HANDLE handle, uint32_t* queue_count, uint32_t* table_size) {
    // Both outputs are required here, unlike in GetNoOfZonqPoolsSupported.
    if (queue_count == nullptr || table_size == nullptr) return KOP_INVALID_PARAMETER;
    *queue_count = RxQueues(handle);
    *table_size = RssTableSize(handle);
    return KOP_SUCCESS;
}

uint8_t GetQueueFromRDTable(KOP_ADAPTER_HANDLE handle, uint32_t index) {
    const uint32_t size = RssTableSize(handle);
    // With size 0 the mask below would become all ones and let the index run far outside the
    // table.
    if (size == 0) return 0;
    // The mask wraps the index only if the table size is a power of two: with 128 entries, index
    // 130 reads entry 2.
    const uint32_t entry = index & (size - 1);
    // Four one-byte entries share a register, lowest first: entry 6 is in the word at offset 4,
    // shifted down by 16.
    return static_cast<uint8_t>(Read(handle, kRssTable + (entry & ~3u)) >> (8 * (entry % 4)));
}

// The access layer's default key and a table that cycles through the receive queues.
void ProgramRss(KOP_ADAPTER_HANDLE handle) {
    // Key bytes are packed lowest first. The inner loop takes four bytes each time, so
    // KOP_RSS_KEY_SIZE has to be a multiple of four.
    for (uint32_t i = 0; i < KOP_RSS_KEY_SIZE; i += 4) {
        uint32_t word = 0;
        for (uint32_t b = 0; b < 4; ++b) word |= uint32_t{KopRssRandomKey[i + b]} << (8 * b);
        Write(handle, kRssKey + i, word);
    }
    const uint32_t queues = RxQueues(handle);
    const uint32_t size = RssTableSize(handle);
    // Uses the byte order that GetQueueFromRDTable reads back. With 3 queues the first words are
    // 0x00020100 and 0x01000201, the cycle running on across the word border.
    for (uint32_t i = 0; i < size; i += 4) {
        uint32_t word = 0;
        for (uint32_t b = 0; b < 4; ++b) word |= ((i + b) % queues) << (8 * b);
        Write(handle, kRssTable + i, word);
    }
}

// ---- 5-tuple and Steerplan filters ----

uint32_t GetFilterCount(KOP_ADAPTER_HANDLE handle, uint32_t kind) {
    // The 5-tuple count is in the low byte, the Steerplan count in the next; an unknown kind
    // counts as 0 filters.
    const uint32_t counts = Read(handle, kFilterCounts);
    if (kind == KOP_FILTER_COUNT_TUPLE) return counts & 0xFF;
    if (kind == KOP_FILTER_COUNT_STEERPLAN) return counts >> 8 & 0xFF;
    return 0;
}

// The kind takes bits 0-1, the queue bits 8-15, the ignored fields bits 16-19 and the enable flag
// bit 31. Kind 1, queue 5, ignore 3, enabled gives 0x80030501.
uint32_t FilterControl(uint8_t kind, uint8_t queue, uint8_t ignore, bool enable) {
    return (kind & 0x3u) | uint32_t{queue} << 8 | (ignore & 0xFu) << 16 | (enable ? kValid : 0);
}

// The filters of the handle's 5-tuple configuration, and its queue per protocol kind.
void ProgramTupleFilters(KOP_ADAPTER_HANDLE handle) {
    const KOP_TUPLE_FILTER_CONFIGURATION& configuration = handle->TupleFilterConfiguration;
    const uint32_t count = GetFilterCount(handle, KOP_FILTER_COUNT_TUPLE);
    // The loop runs over the device's filters rather than the configured entries, so filters left
    // from a longer, earlier configuration are cleared too.
    for (uint32_t f = 0; f < count && f < kMaxFilters; ++f) {
        const uint32_t at = kTupleFilters + 16 * f;
        if (configuration.Entries == nullptr || f >= handle->TupleFilterEntryCount) {
            // Clearing the control word is enough, as it holds the valid bit; the old address and
            // port words stay behind it.
            Write(handle, at + 12, 0);
            continue;
        }
        const KOP_TUPLE_FILTER_ENTRY& entry = configuration.Entries[f];
        Write(handle, at, entry.SourceAddress);
        Write(handle, at + 4, entry.DestinationAddress);
        Write(handle, at + 8, entry.SourcePort | uint32_t{entry.DestinationPort} << 16);
        // The control word comes last, so a filter that was off becomes valid only after its
        // addresses and ports are written.
        Write(handle, at + 12, FilterControl(entry.Kind, entry.Queue, entry.Mask, entry.Enable != 0));
    }
    // The three queues per kind are marked valid even when the configuration has no entries.
    for (uint32_t kind = 0; kind < 3; ++kind) {
        Write(handle, kKindQueues + 4 * kind, kValid | (configuration.QueueByKind[kind] & 0xFF));
    }
}

void ProgramSteerplanFilters(KOP_ADAPTER_HANDLE handle) {
    const KOP_STEERPLAN_FILTER_CONFIGURATION& configuration = handle->SteerplanFilterConfiguration;
    const uint32_t count = GetFilterCount(handle, KOP_FILTER_COUNT_STEERPLAN);
    for (uint32_t s = 0; s < count && s < kMaxFilters; ++s) {
        const uint32_t at = kSteerplanFilters + 16 * s;
        if (configuration.Entries == nullptr || s >= handle->SteerplanFilterEntryCount) {
            Write(handle, at + 12, 0);
            continue;
        }
        const KOP_STEERPLAN_FILTER_ENTRY& entry = configuration.Entries[s];
        // Only element 3 of each address array reaches the device; a difference in the other
        // elements does not affect the filter.
        Write(handle, at, entry.FirstAddress[3]);
        Write(handle, at + 4, entry.SecondAddress[3]);
        Write(handle, at + 8, entry.FirstPort | uint32_t{entry.SecondPort} << 16);
        // The ignore bits are fixed at 0, so no field can be masked out as the 5-tuple entries
        // allow.
        Write(handle, at + 12, FilterControl(entry.Kind, entry.Family[kSteerplanQueueByte], 0,
                                             entry.Family[kSteerplanEnableByte] != 0));
    }
}

// Programs the steering of the offload bits that the mask sets and turns off that of the others.
uint32_t SetOffloadMode(KOP_ADAPTER_HANDLE handle, uint32_t mask) {
    // The earlier handler decides first; if it refuses the mask, neither the steering tables nor
    // the control bits change.
    if (g_next_set_offload_mode != nullptr) {
        const uint32_t status = g_next_set_offload_mode(handle, mask);
        if (status != KOP_SUCCESS) return status;
    }
    // The tables are filled before the control bits are switched, so a mode just being turned on
    // finds its set-up ready. Modes absent from the mask keep their tables and lose only the
    // control bit.
    if ((mask & kOffloadRss) != 0) ProgramRss(handle);
    if ((mask & kOffloadTuple) != 0) ProgramTupleFilters(handle);
    if ((mask & kOffloadSteerplan) != 0) ProgramSteerplanFilters(handle);
    ChangeControl(handle, kSteerRss, (mask & kOffloadRss) != 0);
    ChangeControl(handle, kSteerTuple, (mask & kOffloadTuple) != 0);
    ChangeControl(handle, kSteerSteerplan, (mask & kOffloadSteerplan) != 0);
    return KOP_SUCCESS;
}

}  // namespace steerfamily
}  // namespace

// Has to run after DataFamilyFillOffloadSlots, which assigns OffloadCapabilities and the
// SetOffloadMode slot outright: in the other order the bits added here and the chained handler
// would be lost.
uint32_t DataFamilyFillSteerSlots(KOP_ADAPTER_HANDLE handle) {
    using namespace steerfamily;
    const auto* state = static_cast<const TestFamilyState*>(handle->FamilyState);
    if (state == nullptr || state->WindowSize < kDataFamilyWindowSize) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_FUNCTIONS& slots = handle->Functions;
    slots.GetNumberOfRarEntries = GetNumberOfRarEntries;
    slots.SetRarEntry = SetRarEntry;
    slots.GetNoOfZonqPoolsSupported = GetNoOfZonqPoolsSupported;
    slots.SetHwMacAddressPacketClassification = SetHwMacAddressPacketClassification;
    slots.SetHwDcbArbiterConfiguration = SetHwDcbArbiterConfiguration;
    slots.GetRssHwSpecs = GetRssHwSpecs;
    slots.GetQueueFromRDTable = GetQueueFromRDTable;
    slots.GetFilterCount = GetFilterCount;
    // Without this test, filling twice in a row would save this handler as its own predecessor,
    // and the next call would recurse without end.
    if (slots.SetOffloadMode != SetOffloadMode) {
        g_next_set_offload_mode = slots.SetOffloadMode;
        slots.SetOffloadMode = SetOffloadMode;
    }
    handle->OffloadCapabilities |= KOP_OFFLOAD_DCB_ARBITER | kOffloadRss | kOffloadSteerplan | kOffloadTuple;
    return KOP_SUCCESS;
}

// Splits a completed descriptor's Address: the upper 32 bits are returned, the lower 32 are the
// hash. Without an RSS type, LastRssHash keeps the value of an earlier frame.
uint32_t DataFamilySteerReceived(KOP_ADAPTER_HANDLE handle, const DataFamilyDescriptor& done) {
    const auto extended = static_cast<uint32_t>(done.Address >> 32);
    if ((extended & steerfamily::kRssTypeBits) != 0) handle->LastRssHash = static_cast<uint32_t>(done.Address);
    return extended;
}

// Looks only at entries 1 and up, so a match on the station address in entry 0 is not reported
// here. The pool bits are ignored: an address counts whichever pool owns it.
bool DataFamilySteerHasAddress(KOP_ADAPTER_HANDLE handle, const uint8_t* address) {
    using namespace steerfamily;
    const uint32_t entries = GetNumberOfRarEntries(handle);
    // Packs the bytes as SetRarEntry does, or nothing would match. Byte 3 is widened to unsigned
    // before its shift, since shifted as an int it could reach the sign bit.
    const uint32_t low = static_cast<uint32_t>(address[0] | address[1] << 8 | address[2] << 16) |
                         static_cast<uint32_t>(address[3]) << 24;
    const uint32_t high = static_cast<uint32_t>(address[4] | address[5] << 8);
    for (uint32_t k = 1; k < entries; ++k) {
        const uint32_t upper = Read(handle, kRarEntries + 8 * k + 4);
        if ((upper & kValid) != 0 && (upper & 0xFFFF) == high && Read(handle, kRarEntries + 8 * k) == low) return true;
    }
    return false;
}
