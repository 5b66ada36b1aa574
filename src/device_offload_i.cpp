// Offload modes and the configuration records the families read when they program an adapter:
// the capability and enabled masks, the DCB arbiter, the MSI, MSI-X and ULT queries with their
// defaults, the plain records, the IPsec SA table, the 5-tuple and Steerplan filter
// configurations with their generated test port pairs, time values and the SDP delay.
#include <cstring>
#include <limits>

#include "kopadapter.h"
#include "kopdebug.h"
#include "kopdevice.h"
#include "kopdispatch.h"
#include "kopmemory.h"
#include "kopstatus.h"

namespace {

// Moving one exponent step multiplies or divides a value by this factor, so a value with exponent
// 2 equals 1000 times the same value with exponent 1.
constexpr uint64_t kTimeStep = 1000;  // one exponent step

bool OffloadIsValid(KOP_ADAPTER_HANDLE handle, uint32_t line) { return _KopIsAdapterHandleValid(handle, __FILE__, line); }

// Brings the value with the larger exponent down to the smaller exponent.
void Align(KOP_TIME_VALUE& first, KOP_TIME_VALUE& second) {
    // Binds by reference, so the loop below changes the caller's object. With equal exponents this
    // picks the second value and the loop does not run.
    KOP_TIME_VALUE& larger = first.Exponent > second.Exponent ? first : second;
    const uint32_t smaller = first.Exponent > second.Exponent ? second.Exponent : first.Exponent;
    // Multiplying keeps the result exact where dividing the other value would lose digits: {5, 3}
    // against {7, 1} becomes {5000000, 1}, and {7, 1} stays as it is. The product is a 64-bit
    // value and wraps if the exponents lie far apart.
    for (; larger.Exponent > smaller; --larger.Exponent) larger.Value *= kTimeStep;
}

// The period of a frequency; false for a frequency of 0 (value 0).
bool FrequencyToPeriod(uint64_t frequency, int32_t maximum_exponent, KOP_TIME_VALUE& period) {
    // Has to come before the loop, which takes a remainder by the frequency.
    if (frequency == 0) {
        period = {0, 0};
        return false;
    }
    // The base starts one step up and the exponent one above the maximum, and each pass multiplies
    // the one and lowers the other, so both describe the same span of time. For 25000000 with
    // maximum 3 the base goes 1000, 1000000, 1000000000 while the exponent goes 4, 3, 2; the last
    // base divides evenly and the period is {40, 2}.
    uint64_t base = kTimeStep;
    // Computed in 64 bits so that adding 1 to the largest 32-bit maximum does not overflow.
    int64_t exponent = int64_t{maximum_exponent} + 1;
    // Scale until the base is a multiple of the frequency or the smallest unit is reached; a
    // base that would no longer fit stops the scaling too.
    for (int64_t steps = 0; steps < int64_t{maximum_exponent} + 1; ++steps) {
        if (base % frequency == 0 || base > std::numeric_limits<uint64_t>::max() / kTimeStep) break;
        base *= kTimeStep;
        --exponent;
    }
    // The division truncates when no base was a multiple of the frequency: 3 with maximum 3 runs
    // down to exponent 0 and gives 333333333333333.
    period = {base / frequency, static_cast<uint32_t>(exponent)};
    return true;
}

// The filter count a family reports for a selector (0 for a bad handle or an empty slot).
uint32_t FilterCount(KOP_ADAPTER_HANDLE handle, uint32_t selector) { return KopGetFilterCount(handle, selector); }

// The handle's own filter-entry array of a configuration: allocated once, on the first store
// with generation, for the count of entries then reported.
template <typename Entry>
bool EnsureEntries(Entry*& entries, uint32_t& allocated, uint32_t count) {
    // An existing array is kept even if the reported count has grown since, which is why the
    // copies elsewhere are bounded by the allocated count as well as the reported one.
    if (entries != nullptr) return true;
    // A count of 0 still gets room for one entry, so a null pointer afterwards means only that the
    // allocation failed.
    const uint32_t room = count != 0 ? count : 1;
    entries = static_cast<Entry*>(KOP_ALLOCATE(room * static_cast<uint32_t>(sizeof(Entry))));
    allocated = entries != nullptr ? room : 0;
    return entries != nullptr;
}

// Bounds the entry copies by both the count the family reports now and the count the handle's
// array was allocated for, as the two can differ.
uint32_t Smaller(uint32_t a, uint32_t b) { return a < b ? a : b; }

// Test port pairs: 30 j + 30 + a prime residue, paired with the next residue.
constexpr uint16_t kPrimes[8] = {1, 7, 11, 13, 17, 19, 23, 29};
// The residue index wraps after eight: j = 0 gives the pair 31 and 37, while j = 7 gives 269 and,
// with index 8 back at residue 1, 241.
uint16_t PairValue(uint16_t j, uint32_t index) { return static_cast<uint16_t>(30 * j + 30 + kPrimes[index % 8]); }

// Keeps the generated values within 16 bits: the largest, at j = 1999, is 30 * 1999 + 30 + 29 =
// 60029.
constexpr uint16_t kTupleGenerationLimit = 2000;
constexpr uint16_t kSteerplanGenerationLimit = 8000;
constexpr uint16_t kSteerplanGeneratedWord = 0x0800;
constexpr uint64_t kTupleKindZeroMacType = 0x42;

// Generates up to ten port pairs into the fixed table that collide with none of the entries.
template <typename Configuration, typename Collides, typename Store>
void GeneratePairs(Configuration& configuration, uint32_t count, uint16_t limit, Collides collides, Store store) {
    // Counts stored pairs separately from the candidates tried, so a collision skips a candidate
    // without leaving a gap in the table. If the limit is reached first, the remaining fixed slots
    // keep what they held.
    uint32_t made = 0;
    for (uint16_t j = 0; made < KOP_FILTER_FIXED_ENTRIES && j < limit; ++j) {
        const uint16_t first = PairValue(j, j);
        const uint16_t second = PairValue(j, j + 1u);
        bool collision = false;
        // The first collision ends the scan. With a count of 0 no entry is read and each candidate
        // is accepted.
        for (uint32_t k = 0; k < count && !collision; ++k)
            collision = collides(configuration.Entries[k], first, second);
        if (collision) continue;
        // The callback receives the slot index and not j, so values it derives from the index stay
        // in step with the table even after skipped candidates.
        store(configuration.Fixed[made], made, first, second);
        ++made;
    }
}

}  // namespace

// ---- offload masks ----

uint32_t KopGetOffloadCapabilities(KOP_ADAPTER_HANDLE handle) {
    // A bad handle answers 0, the same as an adapter without capabilities; callers cannot tell the
    // two apart from this result.
    return OffloadIsValid(handle, __LINE__) ? handle->OffloadCapabilities : 0;
}

// Answers from the mask recorded by KopSetOffloadMode without asking the family.
uint32_t KopGetOffloadMode(KOP_ADAPTER_HANDLE handle) { return OffloadIsValid(handle, __LINE__) ? handle->OffloadMode : 0; }

// Replaces the whole mask rather than adding bits, so a caller that wants to keep enabled modes
// must include them.
uint32_t KopSetOffloadMode(KOP_ADAPTER_HANDLE handle, uint32_t mask) {
    if (!OffloadIsValid(handle, __LINE__)) return KOP_INVALID_PARAMETER;
    // An unchanged mask returns before the family's slot is reached, so setting the same mask
    // again does not reprogram the adapter.
    if ((handle->OffloadCapabilities == 0 && mask == 0) || mask == handle->OffloadMode) return KOP_SUCCESS;
    // Refuses a mask with even one bit outside the capabilities: with capabilities 0x5, a request
    // for 0x7 leaves 0x2 and fails, and the recorded mode stays as it was.
    if ((mask & ~handle->OffloadCapabilities) != 0) return KOP_INVALID_PARAMETER;
    const auto slot = handle->Functions.SetOffloadMode;
    if (slot == nullptr) {
        handle->OffloadMode = 0;
        return KOP_NOT_IMPLEMENTED;
    }
    uint32_t status = slot(handle, mask);
    // A failure in the slot records 0 and not the previous mask, so KopIsOffloadModeEnabled then
    // reports no mode as enabled.
    handle->OffloadMode = status == KOP_SUCCESS ? mask : 0;
    return status;
}

// All bits of the mask must be present, not just one of them. A mask of 0 is true for a valid
// handle.
bool KopIsOffloadCapable(KOP_ADAPTER_HANDLE handle, uint32_t mask) {
    return OffloadIsValid(handle, __LINE__) && (mask & ~handle->OffloadCapabilities) == 0;
}

bool KopIsOffloadModeEnabled(KOP_ADAPTER_HANDLE handle, uint32_t mask) {
    return OffloadIsValid(handle, __LINE__) && (mask & ~handle->OffloadMode) == 0;
}

uint32_t KopSetHwDcbArbiterConfiguration(KOP_ADAPTER_HANDLE handle, uint8_t enable, uint32_t* traffic_classes) {
    if (traffic_classes == nullptr || !OffloadIsValid(handle, __LINE__)) return KOP_INVALID_PARAMETER;
    const auto slot = handle->Functions.SetHwDcbArbiterConfiguration;
    if (slot == nullptr) return KOP_NOT_IMPLEMENTED;
    uint32_t status = slot(handle, enable, traffic_classes);
    if (status != KOP_SUCCESS) return status;
    // Runs only once the family has accepted the arbiter settings. It passes a complete mask, so
    // the request is for the arbiter bit alone or for 0, and its status is not passed on to the
    // caller.
    KopSetOffloadMode(handle, enable != 0 ? KOP_OFFLOAD_DCB_ARBITER : 0);
    return KOP_SUCCESS;
}

// ---- MSI, MSI-X, ULT ----

uint32_t KopGetMsiXCapabilities(KOP_ADAPTER_HANDLE handle, uint32_t* interrupt_mask, uint64_t* table_bar,
                                uint32_t* table_offset, uint32_t* capability_offset, uint8_t* present) {
    if (interrupt_mask == nullptr || table_bar == nullptr || table_offset == nullptr || capability_offset == nullptr ||
        present == nullptr || !OffloadIsValid(handle, __LINE__)) {
        return KOP_INVALID_PARAMETER;
    }
    const auto slot = handle->Functions.GetMsiXCapabilities;
    uint32_t status = slot == nullptr
                          ? KOP_NOT_IMPLEMENTED
                          : slot(handle, interrupt_mask, table_bar, table_offset, capability_offset, present);
    // Only Not Implemented, whether from an empty slot or from the family itself, leads to the
    // zero defaults. With any other status the outputs are left as the slot wrote them, so callers
    // must look at the status first.
    if (status != KOP_NOT_IMPLEMENTED) return status;
    *interrupt_mask = 0;
    *table_bar = 0;
    *table_offset = 0;
    *capability_offset = 0;
    *present = 0;
    return KOP_NOT_IMPLEMENTED;
}

uint32_t KopGetMsiCapabilities(KOP_ADAPTER_HANDLE handle, uint32_t* capability_offset, uint8_t* present) {
    if (capability_offset == nullptr || present == nullptr) return KOP_INVALID_PARAMETER;
    // A bad handle has its own status here, unlike in KopGetMsiXCapabilities, which reports it as
    // an invalid parameter.
    if (!OffloadIsValid(handle, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;
    const auto slot = handle->Functions.GetMsiCapabilities;
    uint32_t status = slot == nullptr ? KOP_NOT_IMPLEMENTED : slot(handle, capability_offset, present);
    if (status != KOP_NOT_IMPLEMENTED) return status;
    *capability_offset = 0;
    *present = 0;
    return KOP_NOT_IMPLEMENTED;
}

uint32_t KopGetUltData(KOP_ADAPTER_HANDLE handle, KOP_ULT_DATA* data) {
    if (data == nullptr || !OffloadIsValid(handle, __LINE__)) return KOP_INVALID_PARAMETER;
    // Cleared before the slot is looked up, so the caller gets a zeroed record even when the
    // family has no such query.
    std::memset(data, 0, sizeof(*data));
    const auto slot = handle->Functions.GetUltData;
    if (slot == nullptr) return KOP_NOT_IMPLEMENTED;
    return slot(handle, data);
}

// ---- plain records ----

uint32_t KopSetAdapterConfigurationBlock(KOP_ADAPTER_HANDLE handle, const KOP_ADAPTER_CONFIGURATION_BLOCK* block) {
    if (block == nullptr || !OffloadIsValid(handle, __LINE__)) return KOP_INVALID_PARAMETER;
    // Only the handle's record changes; no family function is called here.
    handle->ConfigurationBlock = *block;
    return KOP_SUCCESS;
}

uint32_t KopGetAdapterConfigurationBlock(KOP_ADAPTER_HANDLE handle, KOP_ADAPTER_CONFIGURATION_BLOCK* block) {
    if (block == nullptr || !OffloadIsValid(handle, __LINE__)) return KOP_INVALID_PARAMETER;
    *block = handle->ConfigurationBlock;
    return KOP_SUCCESS;
}

uint32_t KopSetOffloadParameter(KOP_ADAPTER_HANDLE handle, uint32_t value) {
    if (!OffloadIsValid(handle, __LINE__)) return KOP_INVALID_PARAMETER;
    handle->OffloadParameter = value;
    return KOP_SUCCESS;
}

uint32_t KopGetOffloadParameter(KOP_ADAPTER_HANDLE handle, uint32_t* value) {
    if (value == nullptr || !OffloadIsValid(handle, __LINE__)) return KOP_INVALID_PARAMETER;
    *value = handle->OffloadParameter;
    return KOP_SUCCESS;
}

uint32_t KopSetTimesyncConfiguration(KOP_ADAPTER_HANDLE handle, const KOP_TIMESYNC_CONFIGURATION* configuration) {
    if (configuration == nullptr || !OffloadIsValid(handle, __LINE__)) return KOP_INVALID_PARAMETER;
    handle->TimesyncConfiguration = *configuration;
    return KOP_SUCCESS;
}

uint32_t KopGetTimesyncConfiguration(KOP_ADAPTER_HANDLE handle, KOP_TIMESYNC_CONFIGURATION* configuration) {
    if (configuration == nullptr || !OffloadIsValid(handle, __LINE__)) return KOP_INVALID_PARAMETER;
    *configuration = handle->TimesyncConfiguration;
    return KOP_SUCCESS;
}

uint32_t KopSetMultipleRxQueueConfiguration(KOP_ADAPTER_HANDLE handle,
                                            const KOP_MULTIPLE_RX_QUEUE_CONFIGURATION* configuration) {
    if (configuration == nullptr || !OffloadIsValid(handle, __LINE__)) return KOP_INVALID_PARAMETER;
    handle->MultipleRxQueueConfiguration = *configuration;
    return KOP_SUCCESS;
}

uint32_t KopSetTimesyncMode(KOP_ADAPTER_HANDLE handle, uint32_t mode) {
    if (!OffloadIsValid(handle, __LINE__)) return KOP_INVALID_PARAMETER;
    handle->TimesyncMode = mode;
    return KOP_SUCCESS;
}

uint32_t KopGetTimesyncMode(KOP_ADAPTER_HANDLE handle, uint32_t* mode) {
    if (mode == nullptr || !OffloadIsValid(handle, __LINE__)) return KOP_INVALID_PARAMETER;
    *mode = handle->TimesyncMode;
    return KOP_SUCCESS;
}

// KopCalculateSdpDelay measures its periods against this value, so it must be set first. A new
// clock period does not recompute a delay already stored.
uint32_t KopSetTimesyncClockPeriod(KOP_ADAPTER_HANDLE handle, uint64_t value, uint32_t exponent) {
    if (!OffloadIsValid(handle, __LINE__)) return KOP_INVALID_PARAMETER;
    handle->ClockPeriod = {value, exponent};
    return KOP_SUCCESS;
}

uint32_t KopGetTimesyncClockPeriod(KOP_ADAPTER_HANDLE handle, KOP_TIME_VALUE* period) {
    if (period == nullptr || !OffloadIsValid(handle, __LINE__)) return KOP_INVALID_PARAMETER;
    *period = handle->ClockPeriod;
    return KOP_SUCCESS;
}

// ---- IPsec SA table ----

uint32_t KopSetIpSecSaTable(KOP_ADAPTER_HANDLE handle, const KOP_IPSEC_SA_TABLE* table) {
    if (table == nullptr || !OffloadIsValid(handle, __LINE__)) return KOP_INVALID_PARAMETER;
    const uint32_t capacity = KopGetIpSecMaxSaCount(handle);
    auto* own = reinterpret_cast<uint8_t*>(handle->IpsecSaTable.Entries);
    // The array is allocated on the first store that finds a nonzero capacity and is reused from
    // then on. With a capacity of 0 and no array, the table is stored with a null entry pointer.
    if (own == nullptr && capacity != 0) {
        own = static_cast<uint8_t*>(KOP_ALLOCATE(capacity * KOP_IPSEC_SA_SIZE));
        // Returns before the stored table is touched, so a failed allocation leaves the earlier
        // record in place.
        if (own == nullptr) return KOP_RESOURCE_ALLOCATION_FAILED;
        handle->IpsecSaEntryCount = capacity;
    }
    // Overwrites the entry pointer with the caller's as well; the handle's own array survives only
    // through the local pointer, which is put back below.
    handle->IpsecSaTable = *table;
    if (table->Entries != nullptr && own != nullptr) {
        // The caller's array must hold this many entries: with a capacity of 8 and an array
        // allocated for 4, four are copied.
        std::memcpy(own, table->Entries, Smaller(capacity, handle->IpsecSaEntryCount) * KOP_IPSEC_SA_SIZE);
    }
    handle->IpsecSaTable.Entries = reinterpret_cast<KOP_IPSEC_SA*>(own);
    return KOP_SUCCESS;
}

uint32_t KopGetIpSecSaTable(KOP_ADAPTER_HANDLE handle, KOP_IPSEC_SA_TABLE* table) {
    if (table == nullptr || !OffloadIsValid(handle, __LINE__)) return KOP_INVALID_PARAMETER;
    const uint32_t capacity = KopGetIpSecMaxSaCount(handle);
    // The caller sets this pointer before the call, either to null or to room for the copied
    // entries. It is saved because the record assignment would replace it with the handle's
    // internal array.
    KOP_IPSEC_SA* callers = table->Entries;
    *table = handle->IpsecSaTable;
    table->Entries = callers;
    if (callers != nullptr && handle->IpsecSaTable.Entries != nullptr) {
        std::memcpy(callers, handle->IpsecSaTable.Entries,
                    Smaller(capacity, handle->IpsecSaEntryCount) * KOP_IPSEC_SA_SIZE);
    }
    return KOP_SUCCESS;
}

// ---- 5-tuple filter configuration ----

uint32_t KopSetTupleFilterConfiguration(KOP_ADAPTER_HANDLE handle, const KOP_TUPLE_FILTER_CONFIGURATION* configuration,
                                        uint8_t generate) {
    if (configuration == nullptr || !OffloadIsValid(handle, __LINE__)) return KOP_INVALID_PARAMETER;
    const uint32_t count = FilterCount(handle, KOP_FILTER_COUNT_TUPLE);
    KOP_TUPLE_FILTER_CONFIGURATION& own = handle->TupleFilterConfiguration;
    // A local copy of the pointer, since the assignment of the whole record below overwrites the
    // member.
    KOP_TUPLE_FILTER_ENTRY* entries = own.Entries;
    if (generate != 0) EnsureEntries(entries, handle->TupleFilterEntryCount, count);
    // Also reached without generation when no earlier generating store has allocated the array;
    // the record is then left unchanged.
    if (entries == nullptr) return KOP_RESOURCE_ALLOCATION_FAILED;

    own = *configuration;
    own.Entries = entries;
    // Without generation the caller's entries are not copied: the other fields are replaced and
    // the handle's array keeps its earlier contents.
    if (generate == 0) return KOP_SUCCESS;
    // Comes after the record was stored, so the other fields are already replaced when this status
    // is returned.
    if (configuration->Entries == nullptr) return KOP_INVALID_PARAMETER;
    const uint32_t stored = Smaller(count, handle->TupleFilterEntryCount);
    std::memcpy(entries, configuration->Entries, stored * sizeof(KOP_TUPLE_FILTER_ENTRY));

    // Decides the kind of all generated pairs: from this MAC type on they are all
    // KOP_FILTER_KIND_TCP, below it the kind cycles 0, 1, 2 with the slot index, so slot 4 gets 1.
    const bool kind_zero = handle->MacType >= kTupleKindZeroMacType;
    GeneratePairs(
        own, stored, kTupleGenerationLimit,
        [](const KOP_TUPLE_FILTER_ENTRY& entry, uint16_t first, uint16_t second) {
            // The first value is compared only with the source fields and the second only with the
            // destination fields; one match on either side rejects the pair.
            return first == entry.SourceAddress || first == entry.SourcePort || second == entry.DestinationAddress ||
                   second == entry.DestinationPort;
        },
        [kind_zero](KOP_TUPLE_FILTER_ENTRY& fixed, uint32_t index, uint16_t first, uint16_t second) {
            // The same number serves as address and port on each side. Fields not set here keep
            // what the caller's configuration supplied.
            fixed.SourceAddress = first;
            fixed.SourcePort = first;
            fixed.DestinationAddress = second;
            fixed.DestinationPort = second;
            fixed.Kind = kind_zero ? KOP_FILTER_KIND_TCP : static_cast<uint8_t>(index % 3);
        });
    return KOP_SUCCESS;
}

uint32_t KopGetTupleFilterConfiguration(KOP_ADAPTER_HANDLE handle, KOP_TUPLE_FILTER_CONFIGURATION* configuration) {
    if (configuration == nullptr || !OffloadIsValid(handle, __LINE__)) return KOP_INVALID_PARAMETER;
    const uint32_t count = FilterCount(handle, KOP_FILTER_COUNT_TUPLE);
    // Read before the record assignment replaces it; it must be null or point to room for the
    // entries copied below.
    KOP_TUPLE_FILTER_ENTRY* callers = configuration->Entries;
    const KOP_TUPLE_FILTER_CONFIGURATION& own = handle->TupleFilterConfiguration;
    *configuration = own;
    configuration->Entries = callers;
    if (callers != nullptr && own.Entries != nullptr) {
        std::memcpy(callers, own.Entries,
                    Smaller(count, handle->TupleFilterEntryCount) * sizeof(KOP_TUPLE_FILTER_ENTRY));
    }
    return KOP_SUCCESS;
}

// ---- Steerplan filter configuration ----

uint32_t KopSetSteerplanFilterConfiguration(KOP_ADAPTER_HANDLE handle,
                                            const KOP_STEERPLAN_FILTER_CONFIGURATION* configuration, uint8_t generate) {
    if (configuration == nullptr || !OffloadIsValid(handle, __LINE__)) return KOP_INVALID_PARAMETER;
    const uint32_t count = FilterCount(handle, KOP_FILTER_COUNT_STEERPLAN);
    KOP_STEERPLAN_FILTER_CONFIGURATION& own = handle->SteerplanFilterConfiguration;
    KOP_STEERPLAN_FILTER_ENTRY* entries = own.Entries;
    // Updates the local pointer and the handle's entry count; the pointer reaches the record only
    // with the assignment below, so nothing may return between the two once the array exists.
    if (generate != 0) EnsureEntries(entries, handle->SteerplanFilterEntryCount, count);
    if (entries == nullptr) return KOP_RESOURCE_ALLOCATION_FAILED;

    own = *configuration;
    own.Entries = entries;
    if (generate == 0) return KOP_SUCCESS;
    // As with the 5-tuple store, the record has already been replaced by this point, and only the
    // entries and generated pairs are missing.
    if (configuration->Entries == nullptr) return KOP_INVALID_PARAMETER;
    const uint32_t stored = Smaller(count, handle->SteerplanFilterEntryCount);
    std::memcpy(entries, configuration->Entries, stored * sizeof(KOP_STEERPLAN_FILTER_ENTRY));

    GeneratePairs(
        own, stored, kSteerplanGenerationLimit,
        [](const KOP_STEERPLAN_FILTER_ENTRY& entry, uint16_t first, uint16_t second) {
            // Only the last of the address words takes part, matching the one word the generator
            // fills in.
            return first == entry.FirstAddress[3] || first == entry.FirstPort || second == entry.SecondAddress[3] ||
                   second == entry.SecondPort;
        },
        [](KOP_STEERPLAN_FILTER_ENTRY& fixed, uint32_t index, uint16_t first, uint16_t second) {
            fixed.FirstAddress[3] = first;
            fixed.FirstPort = first;
            fixed.SecondAddress[3] = second;
            fixed.SecondPort = second;
            fixed.Word = kSteerplanGeneratedWord;
            // Cycles through 0, 1 and 2 by slot, whatever the MAC type, in contrast to the 5-tuple
            // pairs.
            fixed.Kind = static_cast<uint8_t>(index % 3);
            fixed.Flow = 1;
        });
    return KOP_SUCCESS;
}

uint32_t KopGetSteerplanFilterConfiguration(KOP_ADAPTER_HANDLE handle,
                                            KOP_STEERPLAN_FILTER_CONFIGURATION* configuration) {
    if (configuration == nullptr || !OffloadIsValid(handle, __LINE__)) return KOP_INVALID_PARAMETER;
    const uint32_t count = FilterCount(handle, KOP_FILTER_COUNT_STEERPLAN);
    // Saved so that the caller gets its own buffer pointer back and not the handle's array.
    KOP_STEERPLAN_FILTER_ENTRY* callers = configuration->Entries;
    const KOP_STEERPLAN_FILTER_CONFIGURATION& own = handle->SteerplanFilterConfiguration;
    *configuration = own;
    configuration->Entries = callers;
    if (callers != nullptr && own.Entries != nullptr) {
        std::memcpy(callers, own.Entries,
                    Smaller(count, handle->SteerplanFilterEntryCount) * sizeof(KOP_STEERPLAN_FILTER_ENTRY));
    }
    return KOP_SUCCESS;
}

// Takes the record itself and checks it only for null, without looking the handle up. Each pointer
// is cleared and its count zeroed together, because the stores treat a null pointer as not yet
// allocated and size their copies by the count.
void _KopFreeConfigurationRecords(KOP_ADAPTER_STRUCTURE* record) {
    if (record == nullptr) return;
    KOP_FREE(record->TupleFilterConfiguration.Entries);
    record->TupleFilterConfiguration.Entries = nullptr;
    record->TupleFilterEntryCount = 0;
    KOP_FREE(record->SteerplanFilterConfiguration.Entries);
    record->SteerplanFilterConfiguration.Entries = nullptr;
    record->SteerplanFilterEntryCount = 0;
    KOP_FREE(record->IpsecSaTable.Entries);
    record->IpsecSaTable.Entries = nullptr;
    record->IpsecSaEntryCount = 0;
}

// ---- time values and the SDP delay ----

uint32_t KopFrequencyToPeriod(uint64_t frequency, int32_t maximum_exponent, KOP_TIME_VALUE* period) {
    if (period == nullptr) return KOP_INVALID_PARAMETER;
    // For a frequency of 0 the period is still written, as {0, 0}, along with the error status.
    return FrequencyToPeriod(frequency, maximum_exponent, *period) ? KOP_SUCCESS : KOP_INVALID_PARAMETER;
}

// Changes one of the two values in place, the one with the larger exponent; pass copies if the
// originals are still needed.
uint32_t KopAlignTimeUnits(KOP_TIME_VALUE* first, KOP_TIME_VALUE* second) {
    if (first == nullptr || second == nullptr) return KOP_INVALID_PARAMETER;
    Align(*first, *second);
    return KOP_SUCCESS;
}

KOP_TIME_DIVISION KopDivideTimeValues(uint64_t divisor_value, uint32_t divisor_exponent, uint64_t dividend_value,
                                      uint32_t dividend_exponent) {
    // Avoids a division by zero by returning the whole dividend as the remainder, still in its own
    // exponent.
    if (divisor_value == 0) return {0, dividend_value};
    uint64_t dividend = dividend_value;
    // Brings the dividend to the divisor's exponent; at most one of the two loops runs. Dividing
    // {3, 2} by {4, 1} turns 3 into 3000 and gives 750 with remainder 0.
    for (uint32_t e = dividend_exponent; e > divisor_exponent; --e) dividend *= kTimeStep;
    // Scaling down drops digits that the remainder does not show: {2500, 1} divided by {2, 2}
    // becomes 2 / 2, giving 1 with remainder 0.
    for (uint32_t e = dividend_exponent; e < divisor_exponent; ++e) dividend /= kTimeStep;
    return {dividend / divisor_value, dividend % divisor_value};
}

uint32_t KopCalculateSdpDelay(KOP_ADAPTER_HANDLE handle, uint64_t frequency, uint32_t maximum_exponent,
                              uint8_t enable) {
    if (!OffloadIsValid(handle, __LINE__)) {
        KopDebugPrint(KOP_DEBUG_DIAGNOSTIC, "Sdp Delay = %llu\n", 0ULL);
        return KOP_INVALID_PARAMETER;
    }
    KOP_TIME_VALUE period{};
    FrequencyToPeriod(frequency, static_cast<int32_t>(maximum_exponent), period);
    // Both operands are copies because Align works in place: the unaligned period is stored below,
    // and the handle's clock period must not change.
    KOP_TIME_VALUE aligned_period = period;
    KOP_TIME_VALUE clock = handle->ClockPeriod;
    Align(aligned_period, clock);
    // Half the period, counted in clock periods and truncated twice. A frequency of 1000000 with
    // maximum 3 gives {1, 3}; against a clock of {8, 2} it aligns to 1000, and 1000 / 8 / 2 gives
    // 62. A clock value of 0 gives 0 instead of dividing by it.
    const uint64_t delay = clock.Value == 0 ? 0 : (aligned_period.Value / clock.Value) / 2;
    uint32_t result = KOP_SUCCESS;
    // A period shorter than one clock period cannot be expressed, so the delay and the enable flag
    // are cleared; the stored SdpPeriod keeps its earlier value.
    if (aligned_period.Value < clock.Value) {
        handle->SdpDelay = 0;
        handle->SdpEnabled = 0;
        result = KOP_INVALID_PARAMETER;
    } else {
        handle->SdpPeriod = period;
        handle->SdpDelay = delay;
        handle->SdpEnabled = enable;
    }
    KopDebugPrint(KOP_DEBUG_DIAGNOSTIC, "Sdp Delay = %llu\n", static_cast<unsigned long long>(delay));
    return result;
}
