// Adapter module 5: the port and VSI statistics kept as 64-bit software counters over the
// controller's counting registers, the MAC address filter, promiscuous modes, VLAN filtering and the
// VSI's default VLAN, storing of bad packets and the default link settings.
#include <array>
#include <cstring>

#include "brak_common.h"
#include "brak_i.h"
#include "brak_osdep.h"
#include "brak_txrx.h"
#include "kop.h"
#include "kopdeviceids.h"

namespace {

// Counter groups of the table: what the transmit and receive updates take, and the rest.
enum class BrakStatsGroup : uint8_t { Receive, Transmit, Other };
// How a register is indexed: by port (+ 8 x port), by port and priority (+ 8 x port + 32 x
// priority, one counter per priority 0-7) or by the main VSI's number (+ 8 x VSI number).
enum class BrakStatsIndex : uint8_t { Port, Priority, Vsi };

// One row maps a run of software counters to their registers; StatsUpdateGroup scans the rows one
// after another, so their order in the table carries no meaning.
struct BrakStatsRow {
    uint8_t Counter;  // the first counter; a priority row fills eight
    uint32_t Register;
    uint8_t Width;  // 32 or 48
    BrakStatsIndex Index;
    BrakStatsGroup Group;
};

// These six short names exist to keep the table rows narrow; elsewhere the enumerators are written
// out.
constexpr BrakStatsGroup kStatsRx = BrakStatsGroup::Receive;
constexpr BrakStatsGroup kStatsTx = BrakStatsGroup::Transmit;
constexpr BrakStatsGroup kStatsOther = BrakStatsGroup::Other;
constexpr BrakStatsIndex kStatsPort = BrakStatsIndex::Port;
constexpr BrakStatsIndex kStatsPrio = BrakStatsIndex::Priority;
constexpr BrakStatsIndex kStatsVsi = BrakStatsIndex::Vsi;

// Counter numbers index both Statistics and StatisticsRaw, so each must stay unique, and a
// priority row also claims the seven numbers after its own: the row at 22 fills 22-29 and the next
// one starts at 30. Numbers without a row, such as 5, 11-13 and 83-92, are not touched by the
// group updates. The highest number is 104, so both arrays need at least 105 entries.
constexpr BrakStatsRow kBrakStatsRows[] = {
    {0, 0x300000, 48, kStatsPort, kStatsRx},     {1, 0x3005A0, 48, kStatsPort, kStatsRx},
    {2, 0x3005C0, 48, kStatsPort, kStatsRx},     {3, 0x3005E0, 48, kStatsPort, kStatsRx},
    {4, 0x300600, 32, kStatsPort, kStatsRx},     {6, 0x300680, 48, kStatsPort, kStatsTx},
    {7, 0x3009C0, 48, kStatsPort, kStatsTx},     {8, 0x3009E0, 48, kStatsPort, kStatsTx},
    {9, 0x300A00, 48, kStatsPort, kStatsTx},     {10, 0x348000, 32, kStatsPort, kStatsTx},
    {14, 0x300080, 32, kStatsPort, kStatsOther}, {15, 0x3000E0, 32, kStatsPort, kStatsOther},
    {16, 0x3000C0, 32, kStatsPort, kStatsOther}, {17, 0x300020, 32, kStatsPort, kStatsOther},
    {18, 0x300040, 32, kStatsPort, kStatsOther}, {19, 0x3000A0, 32, kStatsPort, kStatsOther},
    {20, 0x300140, 32, kStatsPort, kStatsOther}, {21, 0x300160, 32, kStatsPort, kStatsOther},
    {22, 0x300180, 32, kStatsPrio, kStatsOther}, {30, 0x300280, 32, kStatsPrio, kStatsOther},
    {38, 0x300980, 32, kStatsPort, kStatsOther}, {39, 0x3009A0, 32, kStatsPort, kStatsOther},
    {40, 0x300780, 32, kStatsPrio, kStatsOther}, {48, 0x300880, 32, kStatsPrio, kStatsOther},
    {56, 0x300380, 32, kStatsPrio, kStatsOther}, {64, 0x300480, 48, kStatsPort, kStatsRx},
    {65, 0x3004A0, 48, kStatsPort, kStatsRx},    {66, 0x3004C0, 48, kStatsPort, kStatsRx},
    {67, 0x3004E0, 48, kStatsPort, kStatsRx},    {68, 0x300500, 48, kStatsPort, kStatsRx},
    {70, 0x300520, 48, kStatsPort, kStatsRx},    {71, 0x300100, 32, kStatsPort, kStatsOther},
    {72, 0x300560, 32, kStatsPort, kStatsOther}, {73, 0x300120, 32, kStatsPort, kStatsOther},
    {74, 0x300580, 32, kStatsPort, kStatsOther}, {75, 0x3006A0, 48, kStatsPort, kStatsTx},
    {76, 0x3006C0, 48, kStatsPort, kStatsTx},    {77, 0x3006E0, 48, kStatsPort, kStatsTx},
    {78, 0x300700, 48, kStatsPort, kStatsTx},    {79, 0x300720, 48, kStatsPort, kStatsTx},
    {81, 0x300740, 48, kStatsPort, kStatsTx},    {82, 0x300060, 32, kStatsPort, kStatsOther},
    {93, 0x358000, 48, kStatsVsi, kStatsRx},     {94, 0x36C000, 48, kStatsVsi, kStatsRx},
    {95, 0x36CC00, 48, kStatsVsi, kStatsRx},     {96, 0x36D800, 48, kStatsVsi, kStatsRx},
    {97, 0x310000, 32, kStatsVsi, kStatsRx},     {98, 0x36E400, 32, kStatsVsi, kStatsRx},
    {99, 0x328000, 48, kStatsVsi, kStatsTx},     {100, 0x33C000, 48, kStatsVsi, kStatsTx},
    {101, 0x33CC00, 48, kStatsVsi, kStatsTx},    {102, 0x33D800, 48, kStatsVsi, kStatsTx},
    {104, 0x344000, 32, kStatsVsi, kStatsTx},
};

constexpr uint32_t kStatsPriorities = 8;
// Must stay equal to the register in the table's row for counter 14, because
// _KopBrakGetHwStatFailures reads it directly and compares it with the raw value that row
// recorded.
constexpr uint32_t kStatsHwFailures = 0x300080;  // counter 14's register
constexpr uint32_t kStatsHwFailuresCounter = 14;
// The table's wide counters take their difference modulo 2^40.
constexpr uint64_t kStatsWideDifferenceMask = (uint64_t{1} << 40) - 1;
// Keeps a difference of two 32-bit readings modulo 2^32, so one wrap between two updates is still
// counted correctly.
constexpr uint64_t kStatsNarrowMask = 0xFFFFFFFFull;

constexpr uint32_t kStatsStoreBadPacket = 0x256BE0;
constexpr uint32_t kStatsErrorLog = KOP_DEBUG_TRANSMIT_SETUP | KOP_DEBUG_RECEIVE_SETUP;
constexpr uint32_t kStatsVsiLoopbackLog = KOP_DEBUG_DIAGNOSTIC_FAILURES | KOP_DEBUG_RESET;

// MAC/VLAN filter elements and the VSI properties block.
constexpr uint32_t kStatsElementBytes = 16;
constexpr uint16_t kStatsMacFilterFlags = 5;   // perfect match, any VLAN
constexpr uint16_t kStatsVlanFilterFlags = 1;  // perfect match on the VLAN
// Sets both the number of elements built for a full VLAN set and the size of the stack buffer, 127
// x 16 = 2032 bytes.
constexpr uint32_t kStatsVlanFilterCount = 127;
constexpr uint32_t kStatsVlanIdLimit = 128;
// This and the next three constants are byte offsets into MainVsi.info. Offsets 0 and 8 hold
// 16-bit values written low byte first through StatsPut16; offsets 6 and 12 are changed as single
// bytes.
constexpr size_t kStatsValidSections = 0;
constexpr size_t kStatsSecurityFlags = 6;
constexpr size_t kStatsDefaultVlan = 8;
constexpr size_t kStatsPortVlanFlags = 12;
constexpr uint8_t kStatsSecurityVlanBits = 0x06;

// Default link settings.
constexpr uint32_t kStatsLinkSettingsSize = 36;
constexpr uint32_t kStatsForcedSpeedDefault = 0x80;
constexpr uint32_t kStatsDoorbellSpeed = 0x20;
constexpr uint32_t kStatsFecDefault = 1;
constexpr uint32_t kStatsFecAuto = 10;
constexpr uint8_t kStatsAbilityAutoneg = 0x10;  // byte 5 of the PHY abilities

// A null result is what the functions below report as an invalid handle, so it has to be tested
// before the state is used.
KopBrakFamilyState* StatsState(KOP_ADAPTER_HANDLE handle) { return _KopBrakState(handle); }

// The register of a row for one of its counters (k = priority for priority rows).
uint32_t StatsRegisterOf(const KopBrakFamilyState& state, const BrakStatsRow& row, uint32_t k) {
    switch (row.Index) {
        case BrakStatsIndex::Port:
            return row.Register + 8u * state.Hw.port;
        case BrakStatsIndex::Priority:
            return row.Register + 8u * state.Hw.port + 32u * k;
        case BrakStatsIndex::Vsi:
            return row.Register + 8u * state.MainVsi.vsi_number;
    }
    // Reached only if Index holds something other than the three enumerators; it gives the
    // function a defined result in that case.
    return row.Register;
}

// Reads a counting register: one register up to 32 bits, a low/high pair above.
uint64_t StatsReadRaw(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint32_t width) {
    uint64_t value = _KopReadMacRegister32Value(handle, reg);
    // The high half sits in the register four bytes above the low half. It is widened to 64 bits
    // before the shift, since shifting a 32-bit value by 32 is undefined.
    if (width > 32) value |= uint64_t{_KopReadMacRegister32Value(handle, reg + 4)} << 32;
    return value;
}

// Adds what the register gained since the previous reading, then stores the new reading as the
// next baseline. The unsigned subtraction and the mask absorb a wrap: with the narrow mask, a last
// value of 0xFFFFFFF0 and a new one of 0x10 add 0x20. Only one wrap between two calls can be
// recognised, so updates must come often enough for the register's width. The counter and its
// baseline belong together and must be passed as a pair.
void StatsAccumulate(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint32_t width, uint64_t mask, uint64_t* counter,
                     uint64_t* last) {
    const uint64_t raw = StatsReadRaw(handle, reg, width);
    *counter += (raw - *last) & mask;
    *last = raw;
}

// Walks the whole table and accumulates the rows of one group, so a receive or transmit update
// avoids the register reads of the other groups.
void StatsUpdateGroup(KOP_ADAPTER_HANDLE handle, KopBrakFamilyState& state, BrakStatsGroup group) {
    for (const BrakStatsRow& row : kBrakStatsRows) {
        if (row.Group != group) continue;
        // Priority rows are expanded into eight consecutive counters here; the other rows yield
        // exactly one.
        const uint32_t count = row.Index == BrakStatsIndex::Priority ? kStatsPriorities : 1;
        const uint64_t mask = row.Width > 32 ? kStatsWideDifferenceMask : kStatsNarrowMask;
        for (uint32_t k = 0; k < count; ++k) {
            const uint32_t c = row.Counter + k;
            StatsAccumulate(handle, StatsRegisterOf(state, row, k), row.Width, mask, &state.Statistics[c],
                            &state.StatisticsRaw[c]);
        }
    }
}

// One 16-byte MAC/VLAN element.
void StatsPutElement(uint8_t* element, const uint8_t* address, uint16_t vlan, uint16_t flags) {
    // Clearing first leaves bytes 10-15 zero, so nothing stale from the caller's buffer reaches
    // the firmware.
    std::memset(element, 0, kStatsElementBytes);
    std::memcpy(element, address, 6);
    // VLAN and flags are stored low byte first whatever the host's order: VLAN 0x0123 becomes
    // 0x23, 0x01.
    element[6] = static_cast<uint8_t>(vlan);
    element[7] = static_cast<uint8_t>(vlan >> 8);
    element[8] = static_cast<uint8_t>(flags);
    element[9] = static_cast<uint8_t>(flags >> 8);
}

void StatsPut16(uint8_t* at, uint16_t value) {
    at[0] = static_cast<uint8_t>(value);
    at[1] = static_cast<uint8_t>(value >> 8);
}

}  // namespace

// Lets a caller accumulate a register outside the table with its own counter and baseline. Bad
// arguments are refused before the register is read, leaving both values unchanged. Unlike the
// table's wide rows, the difference here is taken modulo 2 to the given width.
uint32_t _KopBrakAccumulateCounter(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint32_t width, uint64_t* counter,
                                   uint64_t* last) {
    if (counter == nullptr || last == nullptr || width == 0 || width > 64) return KOP_INVALID_PARAMETER;
    // Width 64 needs its own case because shifting a 64-bit value by 64 is undefined. Width 36,
    // for example, gives the mask 0xFFFFFFFFF.
    const uint64_t mask = width == 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1;
    StatsAccumulate(handle, reg, width, mask, counter, last);
    return KOP_SUCCESS;
}

// Each flag counts as set when non-zero. With both zero the call reads no counting register and
// still succeeds.
uint32_t _KopBrakUpdateTxRxStatistics(KOP_ADAPTER_HANDLE handle, uint8_t transmit, uint8_t receive) {
    KopBrakFamilyState* state = StatsState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (transmit != 0) StatsUpdateGroup(handle, *state, BrakStatsGroup::Transmit);
    if (receive != 0) StatsUpdateGroup(handle, *state, BrakStatsGroup::Receive);
    return KOP_SUCCESS;
}

// The three groups together cover the whole table, so afterwards every row's baseline is current.
// The inner call's status can be dropped because its only failure, a missing state, has just been
// ruled out.
uint32_t _KopBrakUpdateAllStatistics(KOP_ADAPTER_HANDLE handle) {
    KopBrakFamilyState* state = StatsState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    _KopBrakUpdateTxRxStatistics(handle, 1, 1);
    StatsUpdateGroup(handle, *state, BrakStatsGroup::Other);
    return KOP_SUCCESS;
}

// The size is tested before the pointer, so a null buffer with size 0 reports too little space
// rather than a bad parameter. A larger buffer is accepted, but only the size of the Statistics
// array is written. The counters are refreshed first, so the copy is current.
uint32_t _KopBrakGetAdapterStatistics(KOP_ADAPTER_HANDLE handle, void* buffer, uint32_t size) {
    KopBrakFamilyState* state = StatsState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (size < sizeof(state->Statistics)) return KOP_NOT_ENOUGH_SPACE;
    if (buffer == nullptr) return KOP_INVALID_PARAMETER;
    _KopBrakUpdateAllStatistics(handle);
    std::memcpy(buffer, state->Statistics, sizeof(state->Statistics));
    return KOP_SUCCESS;
}

uint32_t _KopBrakClearAdapterStatistics(KOP_ADAPTER_HANDLE handle) {
    KopBrakFamilyState* state = StatsState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    // The refresh moves the baselines up to the present before the totals are zeroed. With a
    // baseline of 900 and a register at 1000, the next reading of 1010 then counts 10; without
    // this step it would count 110. StatisticsRaw must therefore not be cleared along with the
    // totals.
    _KopBrakUpdateAllStatistics(handle);
    std::memset(state->Statistics, 0, sizeof(state->Statistics));
    return KOP_SUCCESS;
}

uint64_t _KopBrakGetHwStatFailures(KOP_ADAPTER_HANDLE handle) {
    KopBrakFamilyState* state = StatsState(handle);
    if (state == nullptr) return 0;
    const uint32_t raw = _KopReadMacRegister32Value(handle, kStatsHwFailures + 8u * state->Hw.port);
    state->Statistics[kStatsHwFailuresCounter] = raw;
    // Both operands are cut to 32 bits so that a register wrap still gives the right difference.
    // The baseline is not moved here; it advances when the group holding counter 14 is updated.
    return static_cast<uint32_t>(raw - static_cast<uint32_t>(state->StatisticsRaw[kStatsHwFailuresCounter]));
}

// The address must point to at least six bytes. The index argument is ignored. VLAN 0 is only a
// filler in the element, as the flags ask for a match on any VLAN.
uint32_t _KopBrakSetMacAddress(KOP_ADAPTER_HANDLE handle, uint32_t /*index*/, uint8_t* address) {
    KopBrakFamilyState* state = StatsState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (address == nullptr) return KOP_INVALID_PARAMETER;
    uint8_t element[kStatsElementBytes];
    StatsPutElement(element, address, 0, kStatsMacFilterFlags);
    if (brak_aq_add_macvlan(&state->Hw, static_cast<uint16_t>(state->MainVsiSeid), element, 1, nullptr) !=
        BRAK_SUCCESS) {
        return KOP_ADMIN_QUEUE_COMMAND_FAILED;
    }
    return KOP_SUCCESS;
}

// Bit 0x1 selects unicast, 0x2 multicast and 0x4 broadcast, and a clear bit switches that mode
// off. Mode 5 thus turns broadcast and unicast on and multicast off. The three are separate
// firmware commands, and the first failure returns at once, leaving the modes already changed as
// they are.
uint32_t _KopBrakSetPromiscuousMode(KOP_ADAPTER_HANDLE handle, uint32_t mode) {
    KopBrakFamilyState* state = StatsState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    brak_hw* hw = &state->Hw;
    const uint16_t seid = static_cast<uint16_t>(state->MainVsiSeid);
    if (brak_aq_set_vsi_broadcast(hw, seid, (mode & 0x4) != 0, nullptr) != BRAK_SUCCESS) {
        KopDebugPrint(kStatsErrorLog, "_KopBrakSetPromiscueousMode: Failed to set/remove broadcast filters");
        return KOP_ADMIN_QUEUE_COMMAND_FAILED;
    }
    if (brak_aq_set_vsi_unicast_promiscuous(hw, seid, (mode & 0x1) != 0, nullptr, true) != BRAK_SUCCESS) {
        KopDebugPrint(kStatsErrorLog, "_KopBrakSetPromiscueousMode: Failed to set/remove unicast filters");
        return KOP_ADMIN_QUEUE_COMMAND_FAILED;
    }
    if (brak_aq_set_vsi_multicast_promiscuous(hw, seid, (mode & 0x2) != 0, nullptr) != BRAK_SUCCESS) {
        KopDebugPrint(kStatsErrorLog, "_KopBrakSetPromiscueousMode: Failed to set/remove multicast filters");
        return KOP_ADMIN_QUEUE_COMMAND_FAILED;
    }
    return KOP_SUCCESS;
}

// Uses the full set starting at VLAN 1, which covers VLANs 1-127.
uint32_t _KopBrakSetupVlanFiltering(KOP_ADAPTER_HANDLE handle, uint8_t enable) {
    return _KopBrakSetupVlanFilteringEx(handle, enable, 0, 1);
}

// Builds the filter elements, takes down a set installed earlier, and, when enabling, writes the
// VSI's VLAN settings before adding the new filters. A non-zero single works with first_vlan alone
// and also makes it the VSI's default VLAN; otherwise 127 consecutive VLANs are used.
// VlanFiltersInstalled carries the state from one call to the next.
uint32_t _KopBrakSetupVlanFilteringEx(KOP_ADAPTER_HANDLE handle, uint8_t enable, uint8_t single, uint16_t first_vlan) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering: %s\n", __func__);
    KopBrakFamilyState* state = StatsState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    brak_hw* hw = &state->Hw;
    // Runs for enabling and disabling alike, and before the address read that may end the call
    // early.
    KopSetRxDescriptorType(handle, 1);
    uint8_t address[6] = {};
    uint32_t status = KopReadAdapterMacAddress(handle, address);
    if (status != KOP_SUCCESS) return status;
    const uint32_t count = single != 0 ? 1 : kStatsVlanFilterCount;
    std::array<uint8_t, kStatsVlanFilterCount * kStatsElementBytes> elements{};
    for (uint32_t k = 0; k < count; ++k) {
        // Every element pairs the adapter's own address with one VLAN: first_vlan 1 with count 127
        // gives VLANs 1 to 127. Only the first count elements are passed to the firmware, the rest
        // of the array stays zero.
        StatsPutElement(&elements[k * kStatsElementBytes], address, static_cast<uint16_t>(first_vlan + k),
                        kStatsVlanFilterFlags);
    }
    const uint16_t seid = static_cast<uint16_t>(state->MainVsiSeid);
    uint32_t result = KOP_SUCCESS;

    // An installed set is removed even when the call enables filtering, so a repeated enable
    // replaces the old set. The elements to remove are built from this call's arguments and the
    // current MAC address, so single and first_vlan should be those used at installation.
    if (state->VlanFiltersInstalled != 0) {
        const int32_t removed = brak_aq_remove_macvlan(hw, seid, elements.data(), static_cast<uint16_t>(count), nullptr);
        if (single != 0 && enable == 0) {
            // Fetches the current properties first, so that the bytes not set below are sent back
            // as the firmware reported them.
            if (brak_aq_get_vsi_params(hw, &state->MainVsi, nullptr) != BRAK_SUCCESS) return KOP_ADMIN_QUEUE_COMMAND_FAILED;
            StatsPut16(&state->MainVsi.info[kStatsValidSections], 5);
            // The same value the 127-VLAN mode writes at this offset, replacing the 0x1F of the
            // single-VLAN mode.
            state->MainVsi.info[kStatsPortVlanFlags] = 3;
            const int32_t written = brak_aq_update_vsi_params(hw, &state->MainVsi, nullptr);
            if (written != BRAK_SUCCESS) {
                KopDebugPrint(kStatsVsiLoopbackLog, "%s: Error - failed to setup VSI loopback (SC %d)\n", __func__,
                              written);
                return KOP_ADMIN_QUEUE_COMMAND_FAILED;
            }
            state->VlanFiltersInstalled = 0;
            return KOP_SUCCESS;
        }
        state->VlanFiltersInstalled = 0;
        if (removed != BRAK_SUCCESS) {
            KopDebugPrint(kStatsErrorLog, "Unable to disable VLAN tagging\n");
            // When enabling, this failure does not stop the installation that follows, but it is
            // kept and returned at the end.
            result = KOP_ADMIN_QUEUE_COMMAND_FAILED;
        }
        if (enable == 0) return result;
    }
    // Nothing was installed, so disabling succeeds without changing the VSI.
    if (enable == 0) return KOP_SUCCESS;

    state->MainVsi.seid = seid;
    uint8_t* info = state->MainVsi.info;
    // The value is 7 here and 5 where the security byte at offset 6 is left alone.
    StatsPut16(&info[kStatsValidSections], 7);
    if (single != 0) {
        info[kStatsPortVlanFlags] = 0x1F;
        StatsPut16(&info[kStatsDefaultVlan], first_vlan);
        // The complement is computed as an int; the cast brings it back to the byte mask 0xF9,
        // which clears bits 1 and 2 and keeps the others.
        info[kStatsSecurityFlags] &= static_cast<uint8_t>(~kStatsSecurityVlanBits);
    } else {
        info[kStatsPortVlanFlags] = 3;
        info[kStatsSecurityFlags] |= kStatsSecurityVlanBits;
    }
    // VlanFiltersInstalled is zero on every path that gets here, so a failed update returns with
    // the set correctly marked as absent.
    const int32_t written = brak_aq_update_vsi_params(hw, &state->MainVsi, nullptr);
    if (written != BRAK_SUCCESS) {
        KopDebugPrint(kStatsVsiLoopbackLog, "%s: Error - failed to setup VSI loopback (SC %d)\n", __func__, written);
        return KOP_ADMIN_QUEUE_COMMAND_FAILED;
    }
    if (brak_aq_add_macvlan(hw, seid, elements.data(), static_cast<uint16_t>(count), nullptr) == BRAK_SUCCESS) {
        state->VlanFiltersInstalled = 1;
    }
    return result;
}

// Answers from the recorded state without asking the firmware. The limit of 128 fits the default
// set, which ends at VLAN 127. An invalid handle gives false.
bool _KopBrakIsVlanIdEnabled(KOP_ADAPTER_HANDLE handle, uint32_t vlan_id) {
    KopBrakFamilyState* state = StatsState(handle);
    return state != nullptr && vlan_id < kStatsVlanIdLimit && state->VlanFiltersInstalled != 0;
}

// Changes the default VLAN by reading the VSI properties, replacing two fields and writing the
// block back; without the read, stale cached bytes could overwrite the firmware's present
// settings. The filters and VlanFiltersInstalled are not touched.
uint32_t _KopBrakChangeVlanTag(KOP_ADAPTER_HANDLE handle, uint16_t tag) {
    KopBrakFamilyState* state = StatsState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    brak_hw* hw = &state->Hw;
    int32_t shared = brak_aq_get_vsi_params(hw, &state->MainVsi, nullptr);
    if (shared != BRAK_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_DIAGNOSTIC_FAILURES, "%s: Error - failed to read VSI configuration (SC %d)\n", __func__,
                      shared);
        return KOP_ADMIN_QUEUE_COMMAND_FAILED;
    }
    StatsPut16(&state->MainVsi.info[kStatsValidSections], 5);
    StatsPut16(&state->MainVsi.info[kStatsDefaultVlan], tag);
    shared = brak_aq_update_vsi_params(hw, &state->MainVsi, nullptr);
    if (shared != BRAK_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_DIAGNOSTIC_FAILURES, "%s: Error - failed to setup VSI configuration (SC %d)\n",
                      __func__, shared);
        return KOP_ADMIN_QUEUE_COMMAND_FAILED;
    }
    return KOP_SUCCESS;
}

uint32_t _KopBrakSetStoreBadPacket(KOP_ADAPTER_HANDLE handle, uint8_t enable) {
    KopBrakFamilyState* state = StatsState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    const uint32_t value = brak_rd32(&state->Hw, kStatsStoreBadPacket);
    // Enabling sets bit 31 and clears the low nine bits; disabling clears bit 31 alone. A value of
    // 0x00000F23 becomes 0x80000E00 when enabled and 0x00000E00 when disabled again, so the low
    // bits do not come back.
    brak_wr32(&state->Hw, kStatsStoreBadPacket,
              enable != 0 ? (value & 0x7FFFFE00u) | 0x80000000u : value & 0x7FFFFFFFu);
    return KOP_SUCCESS;
}

// Resets the caller's record and fills it with fixed defaults, then refines them from the device
// ID, the link capabilities and the PHY abilities. If the PHY query fails, the record is still
// completely filled and logged, but the call returns an error.
uint32_t _KopBrakSetDefaultLinkSettings(KOP_ADAPTER_HANDLE handle, KOP_LINK_SETTINGS* settings) {
    KopBrakFamilyState* state = StatsState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (settings == nullptr) return KOP_INVALID_PARAMETER;
    *settings = KOP_LINK_SETTINGS{};
    settings->Size = kStatsLinkSettingsSize;
    settings->AutoNegEnabled = 1;
    settings->AutoNegAdvertisedFlowControl = 0;
    // Survives only in the delayed-doorbell case; the other branch overwrites it with the link
    // capabilities.
    settings->ForcedSpeedDuplex = kStatsForcedSpeedDefault;
    settings->LoopbackMode = 0;
    settings->FamilyFlag = 1;
    settings->FecMode = kStatsFecDefault;
    for (uint16_t id : KOP_BRAK_FEC_AUTO_DEVICE_IDS) {
        if (handle->Ids.DeviceId == id) settings->FecMode = kStatsFecAuto;
    }
    uint32_t result = KOP_SUCCESS;
    // In this state the advertised speed is a fixed value, and neither the capabilities nor the
    // PHY abilities are queried.
    if (state->DelayedDoorbell != 0) {
        settings->AutoNegAdvertisedSpeedDuplex = kStatsDoorbellSpeed;
    } else {
        uint32_t capabilities = 0;
        KopGetLinkCapabilities(handle, &capabilities);
        settings->AutoNegAdvertisedSpeedDuplex = capabilities;
        settings->ForcedSpeedDuplex = capabilities;
        uint8_t abilities[BRAK_PHY_ABILITIES_SIZE] = {};
        const int32_t sent = brak_aq_get_phy_capabilities(&state->Hw, false, true, abilities, nullptr);
        if (sent != BRAK_SUCCESS) {
            KopDebugPrint(KOP_DEBUG_GET_LINK, "ERROR: Cannot get PHY abilities - AQ cmd failed 0x%X\n",
                          static_cast<uint32_t>(sent));
            result = KOP_ADMIN_QUEUE_COMMAND_FAILED;
        } else if ((abilities[5] & kStatsAbilityAutoneg) == 0) {
            // Autonegotiation is switched off only after a successful query that lacks the ability
            // bit; a failed query leaves it enabled.
            settings->AutoNegEnabled = 0;
        }
    }
    KopDebugPrint(KOP_DEBUG_GET_LINK, "_KopBrakSetDefaultLinkSettings - link settings:\n");
    KopDebugPrint(KOP_DEBUG_GET_LINK, " AutoNegEnabled               = %d\n", settings->AutoNegEnabled);
    KopDebugPrint(KOP_DEBUG_GET_LINK, " AutoNegAdvertisedFlowControl = 0x%X\n", settings->AutoNegAdvertisedFlowControl);
    KopDebugPrint(KOP_DEBUG_GET_LINK, " AutoNegAdvertisedSpeedDuplex = 0x%X\n", settings->AutoNegAdvertisedSpeedDuplex);
    KopDebugPrint(KOP_DEBUG_GET_LINK, " ForcedSpeedDuplex            = 0x%X\n", settings->ForcedSpeedDuplex);
    KopDebugPrint(KOP_DEBUG_GET_LINK, " LoopbackMode                 = 0x%X\n", settings->LoopbackMode);
    KopDebugPrint(KOP_DEBUG_GET_LINK, " FecMode                      = 0x%X\n", settings->FecMode);
    return result;
}
