// Adapter module 4: open, release, start, stop, reset, register access, MAC address, statistics and
// the MAC's fixed set-up.
#include "pell_i.h"

#include <algorithm>
#include <cstring>

#include "kopgeneric.h"
#include "kopmemory.h"
#include "kopmodules.h"
#include "koppci.h"
#include "pell_ids.h"

namespace {

// Brings an adapter from open to release and gives the module its register access. Open allocates
// the family state, maps the register window and derives the port, which later selects the
// index/data pair and the per-port register offsets. Start builds the queues, programs the MAC
// filter registers and finishes the queues; reset tears them down, pulses the MAC reset and starts
// again. The Started flag ties these together: it tells start, reset and release whether queues
// exist. Statistics are gathered by adding register readings to counters kept in the family state.
constexpr const char* kPellFile = "adapters/module4/pell_i";
// Upper bound for MaxPacketSize, set at the end of open.
constexpr uint32_t kPellMaxReceive = 2048;

// Statistics registers (base, + 0x200 x port): the counter each adds to and whether it is a
// 64-bit pair (low, low + 4).
struct PellStatRow {
    uint32_t Register;
    // Index into the family state's Statistics array. The three tables below and the two totals
    // together fill slots 0 to 18 once each.
    uint8_t Counter;
    // When set, the register at +4 supplies bits 32-63.
    bool Pair;
};

// Added by the receive update; counter 11 takes the sum.
constexpr PellStatRow kPellReceiveStats[] = {
    {0x2180, 0, false}, {0x2184, 1, false}, {0x2144, 2, true},   {0x217C, 7, false},
    {0x2154, 9, false}, {0x2188, 10, false},
};
// Added by the transmit update; counter 12 takes the sum.
constexpr PellStatRow kPellTransmitStats[] = {{0x2108, 14, true}, {0x2138, 15, false}, {0x2118, 18, false}};
// Added when the statistics are read.
constexpr PellStatRow kPellReadStats[] = {
    {0x214C, 3, false}, {0x2150, 4, false},  {0x213C, 5, true},   {0x2174, 6, false},
    {0x2178, 8, false}, {0x2100, 13, true}, {0x2114, 16, false}, {0x2110, 17, false},
};
// These slots have no register of their own; they grow by what PellAccumulate returns for the
// whole table.
constexpr uint8_t kPellReceiveTotal = 11, kPellTransmitTotal = 12;

// The header image the probe reads, from the handle's identity.
bool PellIdentityAccepted(const KOP_ADAPTER_STRUCTURE* handle) {
    uint8_t header[64] = {};
    // Identifiers are laid out as in PCI configuration space, low byte first: 0x1234 becomes 0x34,
    // 0x12. The remaining bytes stay zero.
    header[0] = static_cast<uint8_t>(handle->Ids.VendorId);
    header[1] = static_cast<uint8_t>(handle->Ids.VendorId >> 8);
    header[2] = static_cast<uint8_t>(handle->Ids.DeviceId);
    header[3] = static_cast<uint8_t>(handle->Ids.DeviceId >> 8);
    return _KopPellIsDeviceSupported(header);
}

// Sums the rows' registers of the port into the counters; answers what was added.
uint64_t PellAccumulate(KOP_ADAPTER_HANDLE handle, KopPellFamilyState* state, std::span<const PellStatRow> rows) {
    // Port 1 reads 0x200 above the table's register numbers.
    const uint32_t p = KOP_PELL_PORT_STRIDE * state->Port;
    uint64_t added = 0;
    for (const PellStatRow& row : rows) {
        uint64_t value = _KopPellReadIndexed(handle, row.Register + p);
        // The high half is widened before the shift, since shifting a 32-bit value by 32 would be
        // undefined.
        if (row.Pair) value |= uint64_t{_KopPellReadIndexed(handle, row.Register + 4 + p)} << 32;
        // The reading is added, not stored, so it is taken as the count since the previous read. A
        // read whose value is thrown away therefore loses those counts, which is what
        // _KopPellClearAdapterStatistics makes use of.
        state->Statistics[row.Counter] += value;
        added += value;
    }
    return added;
}

void PellUnmapWindow(KOP_ADAPTER_HANDLE handle) {
    // Zero means not mapped. Together with the reset to zero below, this makes a second call
    // harmless.
    if (handle->RegisterWindow == 0) return;
    KopUnmapAddress(reinterpret_cast<void*>(handle->RegisterWindow), handle->RegisterWindowPhysical,
                    KOP_PELL_WINDOW_SIZE);
    handle->RegisterWindow = 0;
}

// A failed open gives back what it made: the device core frees the handle without the family's
// release, so the family state and the window go here.
uint32_t PellOpenFail(KOP_ADAPTER_HANDLE handle, uint32_t status) {
    KopFreeMemory(handle->FamilyState, kPellFile, __LINE__);
    // Cleared so that _KopPellGetFamilyState answers null instead of a freed block.
    handle->FamilyState = nullptr;
    PellUnmapWindow(handle);
    return status;
}

// Reads a register, ORs the port's bit into it and writes it back.
void PellSetPortBit(KOP_ADAPTER_HANDLE handle, uint32_t index, uint32_t bit) {
    // The bit argument is a mask, not a bit number. Bits already set, such as the other port's,
    // are kept.
    _KopPellWriteIndexed(handle, index, _KopPellReadIndexed(handle, index) | bit);
}

}  // namespace

// ---- register access ----

uint32_t _KopPellReadMac(KOP_ADAPTER_HANDLE handle, uint32_t offset) {
    // A failed access reads as 0, so callers cannot tell it from a register that holds 0.
    uint32_t value = 0;
    if (KopReadMacRegister32(handle, offset, &value) != KOP_SUCCESS) return 0;
    return value;
}

void _KopPellWriteMac(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t value) {
    static_cast<void>(KopWriteMacRegister32(handle, offset, value));
}

uint32_t _KopPellReadIndexed(KOP_ADAPTER_HANDLE handle, uint32_t index) {
    uint32_t value = 0;
    // The status carries no information here: the indexed read reports success in every case.
    static_cast<void>(_KopPellReadIndexedMacRegister32(handle, index, &value));
    return value;
}

void _KopPellWriteIndexed(KOP_ADAPTER_HANDLE handle, uint32_t index, uint32_t value) {
    static_cast<void>(_KopPellWriteIndexedMacRegister32(handle, index, value));
}

// A 32-bit access must fit the 4 KB window: offsets past 4,092 would run over its end.
uint32_t _KopPellReadMacRegister32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t* value) {
    // Checked before the offset, so a null value wins over a bad offset.
    if (value == nullptr) return KOP_INVALID_PARAMETER;
    // 4,092 is the last offset accepted. The window must already be mapped, as the offset is added
    // to its address directly.
    if (offset > KOP_PELL_WINDOW_SIZE - 4) return KOP_INVALID_MAC_REGISTER;
    *value = KopReadRegister32(reinterpret_cast<uint8_t*>(handle->RegisterWindow) + offset);
    return KOP_SUCCESS;
}

uint32_t _KopPellWriteMacRegister32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t value) {
    if (offset > KOP_PELL_WINDOW_SIZE - 4) return KOP_INVALID_MAC_REGISTER;
    KopWriteRegister32(reinterpret_cast<uint8_t*>(handle->RegisterWindow) + offset, value);
    return KOP_SUCCESS;
}

namespace {

// The index/data pair of an index: port 0's for the PHY management register, else the port's.
uint32_t PellIndexPair(KOP_ADAPTER_HANDLE handle, uint32_t index) {
    const KopPellFamilyState* state = _KopPellGetFamilyState(handle);
    // Before the family state exists there is no port to go by, so port 0's pair serves.
    if (index == KOP_PELL_MDIO || state == nullptr) return KOP_PELL_INDEX_BASE;
    // Port 0 uses 0x50 and 0x54, port 1 uses 0x58 and 0x5C, so the two ports do not overwrite each
    // other's index.
    return KOP_PELL_INDEX_BASE + 8 * state->Port;
}

}  // namespace

uint32_t _KopPellReadIndexedMacRegister32(KOP_ADAPTER_HANDLE handle, uint32_t index, uint32_t* value) {
    const uint32_t pair = PellIndexPair(handle, index);
    // The index must be written first, since it decides which register the data access at pair + 4
    // reaches.
    static_cast<void>(KopWriteMacRegister32(handle, pair, index));
    uint32_t read = 0;
    static_cast<void>(KopReadMacRegister32(handle, pair + 4, &read));
    // A null value is allowed for reads done only for their effect on the hardware.
    if (value != nullptr) *value = read;
    return KOP_SUCCESS;
}

uint32_t _KopPellWriteIndexedMacRegister32(KOP_ADAPTER_HANDLE handle, uint32_t index, uint32_t value) {
    const uint32_t pair = PellIndexPair(handle, index);
    static_cast<void>(KopWriteMacRegister32(handle, pair, index));
    // Goes to whatever register the index write just selected; nothing may use the same pair in
    // between.
    static_cast<void>(KopWriteMacRegister32(handle, pair + 4, value));
    return KOP_SUCCESS;
}

void* _KopPellGetRegisterSetAddress(KOP_ADAPTER_HANDLE handle, uint64_t* physical_address) {
    // The physical address is optional; the mapped address is returned either way and is zero when
    // nothing is mapped.
    if (physical_address != nullptr) *physical_address = handle->RegisterWindowPhysical;
    return reinterpret_cast<void*>(handle->RegisterWindow);
}

uint32_t _KopPellGetAdapterFamily(KOP_ADAPTER_HANDLE /*handle*/) { return KOP_PELL_FAMILY; }

// ---- MAC address and statistics ----

uint32_t _KopPellReadAdapterMacAddress(KOP_ADAPTER_HANDLE handle, uint8_t* address) {
    KopPellFamilyState* state = _KopPellGetFamilyState(handle);
    if (state == nullptr || address == nullptr) return KOP_INVALID_PARAMETER;
    // The address words are read only if section 2 carries a valid signature; otherwise that
    // check's status goes back to the caller.
    const uint32_t status = _KopPellVerifyEepromSignature(handle, 2);
    if (status == KOP_SUCCESS) {
        const uint16_t s2 = _KopPellGetEepromSectionStartOffset(handle, 2);
        for (uint32_t i = 0; i < 3; ++i) {
            uint16_t word = 0;
            // Words 5, 6 and 7 of the section hold the address.
            static_cast<void>(KopReadEeprom16(handle, static_cast<uint16_t>(s2 + 5 + i), &word));
            // The high byte comes first: a word of 0x1234 at i = 0 gives address[0] = 0x12 and
            // address[1] = 0x34.
            address[2 * i] = static_cast<uint8_t>(word >> 8);
            address[2 * i + 1] = static_cast<uint8_t>(word);
        }
    }
    // The EEPROM holds one base address for both ports: a last byte of 0x10 stays 0x10 on port 0
    // and becomes 0x11 on port 1, while 0xFF wraps to 0x00.
    address[5] = static_cast<uint8_t>(address[5] + state->Port);  // no carry into byte 4
    return status;
}

uint32_t _KopPellUpdateTxRxStatistics(KOP_ADAPTER_HANDLE handle, uint8_t transmit, uint8_t receive) {
    KopPellFamilyState* state = _KopPellGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    // The rows are added to their own counters inside PellAccumulate, and the sum of the same
    // readings goes to the total, so the registers are read just once.
    if (transmit != 0) state->Statistics[kPellTransmitTotal] += PellAccumulate(handle, state, kPellTransmitStats);
    if (receive != 0) state->Statistics[kPellReceiveTotal] += PellAccumulate(handle, state, kPellReceiveStats);
    return KOP_SUCCESS;
}

uint32_t _KopPellGetAdapterStatistics(KOP_ADAPTER_HANDLE handle, void* buffer, uint32_t length) {
    // The caller's buffer must take all 19 counters of 8 bytes; a shorter one is turned down
    // before any register is read.
    if (length < KOP_PELL_STATISTICS_BYTES) return KOP_NOT_ENOUGH_SPACE;
    KopPellFamilyState* state = _KopPellGetFamilyState(KopGetAdapterStructure(handle));
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    // Brings the transmit and receive counters up to date first; the remaining table is added
    // next, so the copy holds current values for both.
    static_cast<void>(_KopPellUpdateTxRxStatistics(handle, 1, 1));
    static_cast<void>(PellAccumulate(handle, state, kPellReadStats));
    std::memcpy(buffer, state->Statistics, KOP_PELL_STATISTICS_BYTES);
    return KOP_SUCCESS;
}

uint32_t _KopPellClearAdapterStatistics(KOP_ADAPTER_HANDLE handle) {
    KopPellFamilyState* state = _KopPellGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    const uint32_t p = KOP_PELL_PORT_STRIDE * state->Port;
    const auto clear_run = [&](uint32_t first, uint32_t last) {
        // The reads are made for their clearing effect and the values dropped. Both ends are
        // included: 0x217C to 0x2188 is four registers.
        for (uint32_t reg = first; reg <= last; reg += 4) static_cast<void>(_KopPellReadIndexed(handle, reg + p));
    };
    clear_run(0x2100, 0x2118);
    clear_run(0x2138, 0x2154);
    clear_run(0x217C, 0x2188);
    std::memset(state->Statistics, 0, sizeof(state->Statistics));
    return KOP_SUCCESS;
}

// ---- MAC set-up ----

uint32_t _KopPellResetMac(KOP_ADAPTER_HANDLE handle) {
    KopPellFamilyState* state = _KopPellGetFamilyState(handle);
    // The family state is used without a null check, so callers must have one.
    const uint32_t p = KOP_PELL_PORT_STRIDE * state->Port;
    uint32_t control = _KopPellReadMac(handle, KOP_PELL_RESET_CONTROL);
    if (state->PhyType == 1) {
        // PHY type 1 gets a fixed control word; the value just read is discarded.
        control = 0xB0EE2840;
    } else {
        // With bit 8 set, bits 16, 17, 20 and 21 are cleared; without it only bits 16 and 20.
        control &= (control & 0x100) != 0 ? 0xFFCCFFFFu : 0xFFEEFFFFu;
    }
    _KopPellWriteMac(handle, KOP_PELL_RESET_CONTROL, control);
    const uint32_t reset = _KopPellReadIndexed(handle, KOP_PELL_MAC_RESET + p);
    // Bit 0 is raised here and lowered again below. The register is read afresh in between, so
    // changes the hardware made to other bits are kept.
    _KopPellWriteIndexed(handle, KOP_PELL_MAC_RESET + p, reset | 1);
    const uint32_t again = _KopPellReadIndexed(handle, KOP_PELL_MAC_RESET + p);
    _KopPellWriteIndexed(handle, KOP_PELL_MAC_RESET + p, again & ~1u);
    control = _KopPellReadMac(handle, KOP_PELL_RESET_CONTROL);
    // Both values share 0x0D and differ in one bit: 0x10 for port 0, 0x20 for port 1.
    _KopPellWriteMac(handle, KOP_PELL_RESET_CONTROL, control | (state->Port != 0 ? 0x2Du : 0x1Du));
    // Gives the reset time to take effect before the link registers are touched.
    KopDelayMilliseconds(1);
    // Both ports' link registers are read and the values dropped, whichever port is being reset.
    static_cast<void>(_KopPellReadIndexed(handle, KOP_PELL_LINK_A));
    static_cast<void>(_KopPellReadIndexed(handle, KOP_PELL_LINK_A + KOP_PELL_PORT_STRIDE));
    return KOP_SUCCESS;
}

uint32_t _KopPellInitializeHardware(KOP_ADAPTER_HANDLE handle) {
    // Called by reset when the hardware state register reads 0x80, after the MAC reset and before
    // the PHY reset. It needs the family state to exist.
    KopPellFamilyState* state = _KopPellGetFamilyState(handle);
    const uint32_t p = KOP_PELL_PORT_STRIDE * state->Port;
    _KopPellWriteIndexed(handle, 0x5004, 0x10001);
    KopDebugPrint(KOP_DEBUG_DIAGNOSTIC, "Reset register val %x\n", _KopPellReadMac(handle, KOP_PELL_RESET_CONTROL));
    if (state->PhyType == 1) {
        // Written for both ports at once, 0x2834 and the same register 0x200 higher, not just for
        // the port being set up.
        _KopPellWriteIndexed(handle, 0x2834, 0xFF);
        _KopPellWriteIndexed(handle, 0x2A34, 0xFF);
    }
    _KopPellWriteIndexed(handle, state->Port != 0 ? 0x2A38 : 0x2838, 0x11110000);
    // Stop and release write 0 to this register and to the receive enable below.
    _KopPellWriteIndexed(handle, KOP_PELL_TX_ENABLE + p, 1);
    _KopPellWriteIndexed(handle, KOP_PELL_MAC_CONFIG + p, 0x15);
    _KopPellWriteIndexed(handle, 0x2008 + p, 0xFFFF);
    _KopPellWriteIndexed(handle, KOP_PELL_RX_ENABLE + p, 1);
    _KopPellWriteIndexed(handle, KOP_PELL_MAC_STATUS + p, 0x3C1);
    _KopPellWriteIndexed(handle, 0x08E8, 0x81800000);
    // Covers four registers 8 apart: 0x5008, 0x5010, 0x5018 and 0x5020.
    for (uint32_t reg = 0x5008; reg <= 0x5020; reg += 8) _KopPellWriteIndexed(handle, reg, 0x1F1F1F1F);
    _KopPellWriteIndexed(handle, 0x10C8, 3);
    _KopPellWriteIndexed(handle, 0x60C0, 0x28E);
    _KopPellWriteIndexed(handle, 0x60B8, 3);
    _KopPellWriteIndexed(handle, 0x60C8, 0x20);
    return KOP_SUCCESS;
}

uint32_t _KopPellSetupMac(KOP_ADAPTER_HANDLE handle) {
    KopPellFamilyState* state = _KopPellGetFamilyState(handle);
    // Port 0 gives mask 1, port 1 gives mask 2; the registers written through PellSetPortBit are
    // shared by the ports.
    const uint32_t m = 1u << state->Port;
    _KopPellWriteIndexed(handle, 0x6000, 0x44);
    PellSetPortBit(handle, 0x6010, m);
    uint8_t mac[6] = {};
    // Zeroed beforehand, so the filter below does not take stack contents if the read fills
    // nothing in.
    static_cast<void>(KopReadAdapterMacAddress(handle, mac));
    // The address is split over two registers with its last four bytes here. For 02:11:22:33:44:55
    // this writes 0x22334455, and 0x6204 gets 0x00100211.
    _KopPellWriteIndexed(handle, 0x6200,
                         uint32_t{mac[2]} << 24 | uint32_t{mac[3]} << 16 | uint32_t{mac[4]} << 8 | mac[5]);
    _KopPellWriteIndexed(handle, 0x6204, 0x100000u | uint32_t{mac[0]} << 8 | mac[1]);
    PellSetPortBit(handle, 0x6030, m);
    _KopPellWriteIndexed(handle, 0x6000, 0x44);
    _KopPellWriteIndexed(handle, 0x6070, 0);
    _KopPellWriteIndexed(handle, 0x6078, 0);
    // The list order is the write order, and 0x6018 comes last.
    for (uint32_t reg : {0x6010u, 0x6020u, 0x6028u, 0x6018u}) PellSetPortBit(handle, reg, m);
    _KopPellWriteIndexed(handle, 0x6070, 0);
    _KopPellWriteIndexed(handle, 0x6078, 0);
    PellSetPortBit(handle, 0x6010, m);
    return KOP_SUCCESS;
}

// ---- open ----

uint32_t _KopPellInitializeAdapter(KOP_DEVICE_LOCATION /*location*/, KOP_DEVICE* device,
                                   KOP_ADAPTER_HANDLE* handle_out, uint32_t init_flags) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION | KOP_DEBUG_INITIALIZATION, "Entering _KopPellInitializeAdapter\n");
    if (device == nullptr || handle_out == nullptr) return KOP_INVALID_PARAMETER;
    // handle_out is read as well as checked: the adapter structure must exist before this call,
    // which only fills it in.
    KOP_ADAPTER_HANDLE handle = KopGetAdapterStructure(*handle_out);
    if (handle == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    auto* state = static_cast<KopPellFamilyState*>(KopAllocateMemory(sizeof(KopPellFamilyState), kPellFile, __LINE__));
    if (state == nullptr) return KOP_RESOURCE_ALLOCATION_FAILED;
    // Zero is a meaningful start value: no PHY type identified, no queue records, not started.
    std::memset(static_cast<void*>(state), 0, sizeof(*state));
    // Attached at once, so that PellOpenFail finds the block and can free it.
    handle->FamilyState = state;
    if (!PellIdentityAccepted(handle)) {
        handle->MacType = 0;
        return PellOpenFail(handle, KOP_ADAPTER_INITIALIZATION_FAILED);
    }
    handle->MacType = KOP_PELL_MAC_TYPE;
    if ((init_flags & KOP_INIT_ENABLE_BUS_MASTER) != 0) static_cast<void>(KopUpdatePciCommandRegister(&handle->Location, 0));
    handle->RegisterWindowPhysical = KopGetBarAddress(device, 0, KOP_BAR_KIND_MEMORY);
    // A window that is already mapped is kept; mapping happens only when there is none and the BAR
    // has an address.
    if (handle->RegisterWindow == 0 && handle->RegisterWindowPhysical != 0) {
        void* mapped = nullptr;
        if (KopMmapAddress(&mapped, handle->RegisterWindowPhysical, KOP_PELL_WINDOW_SIZE) == KOP_SUCCESS)
            handle->RegisterWindow = reinterpret_cast<uint64_t>(mapped);
    }
    if (handle->RegisterWindow == 0) {
        KopDebugPrint(KOP_DEBUG_INITIALIZATION, "Register set address is NULL. Cannot continue init\n");
        return PellOpenFail(handle, KOP_ADAPTER_INITIALIZATION_FAILED);
    }
    KopDebugPrint(KOP_DEBUG_INITIALIZATION, "Hardware physical address: 0x%08x'%08x\n",
                  static_cast<uint32_t>(handle->RegisterWindowPhysical >> 32),
                  static_cast<uint32_t>(handle->RegisterWindowPhysical));
    handle->MsixTable = 0;
    state->RegisterBase = reinterpret_cast<uint8_t*>(handle->RegisterWindow);
    state->Handle = handle;
    state->VendorId = handle->Ids.VendorId;
    state->DeviceId = handle->Ids.DeviceId;
    state->SubsystemVendorId = handle->Ids.SubsystemVendorId;
    state->SubsystemId = handle->Ids.SubsystemId;
    state->RevisionId = handle->Ids.RevisionId;
    // Bits 13-15 of the packed location are the function number: 0x2000 gives port 1. This must
    // precede any indexed register access, because PellIndexPair picks the pair by it.
    state->Port = static_cast<uint8_t>((handle->Location.Packed >> 13) & 0x7);
    static_cast<void>(_KopPellInitAdapterFunctions(handle, init_flags));
    if ((init_flags & KOP_INIT_FLASH) != 0) _KopPellInitializeFlashInfo(handle);

    uint16_t flash_word = 0, eeprom_word = 0;
    static_cast<void>(KopReadFlash16(handle, 5, &flash_word));
    static_cast<void>(KopReadEeprom16(handle, 0, &eeprom_word));
    // An all-ones word from either memory withdraws transmit and receive. Start then succeeds
    // without building queues, and reset goes no further than stopping. The handle's own flags
    // change, not the init_flags argument.
    if (flash_word == 0xFFFF || eeprom_word == 0xFFFF) handle->InitFlags &= ~KOP_INIT_TXRX;
    // PHY set-up depends on the EEPROM flag; its failure does not fail the open.
    if ((init_flags & KOP_INIT_EEPROM) != 0) static_cast<void>(_KopPellInitializePhy(handle));

    state->TxQueueCount = 1;
    state->RxQueueCount = 1;
    KopDebugPrint(KOP_DEBUG_INITIALIZATION, "Queue Counts: Tx = %d, Rx = %d\n", 1, 1);
    KOP_LINK_SETTINGS& link = handle->LinkSettings;
    link = KOP_LINK_SETTINGS{};
    link.Size = KOP_LINK_SETTINGS_SIZE;
    link.AutoNegEnabled = 1;
    uint32_t caps = 0;
    static_cast<void>(KopGetLinkCapabilities(handle, &caps));
    // Everything the link can do is advertised by default.
    link.AutoNegAdvertisedSpeedDuplex = caps;
    link.ForcedSpeedDuplex = KOP_LINK_SETTINGS_ANY;
    // The largest frame a receive copies out (and the transmit side takes).
    handle->MaxPacketSize = std::min(kPellMaxReceive, KopGetMaximumDmaAllocationSize());
    return KOP_SUCCESS;
}

// ---- release, start, stop, reset ----

uint32_t _KopPellReleaseAdapter(KOP_ADAPTER_HANDLE handle) {
    KopPellFamilyState* state = _KopPellGetFamilyState(handle);
    if (state != nullptr) {
        // Without started queues there is nothing to shut down in the hardware, and only the
        // memory and mapping are given back.
        if ((handle->InitFlags & KOP_INIT_TXRX) != 0 && state->Started != 0) {
            const uint32_t p = KOP_PELL_PORT_STRIDE * state->Port;
            // Both directions are switched off before the queues they work on are destroyed.
            _KopPellWriteIndexed(handle, KOP_PELL_TX_ENABLE + p, 0);
            _KopPellWriteIndexed(handle, KOP_PELL_RX_ENABLE + p, 0);
            static_cast<void>(_KopPellDestroyQueues(handle));
            state->Started = 0;
            static_cast<void>(_KopPellResetMac(handle));
        }
        // Records exist from the first start or queue selection on, started or not.
        _KopPellFreeQueueRecords(handle);
    }
    // Has to follow the shutdown above, which still writes registers through the window.
    PellUnmapWindow(handle);
    KopFreeMemory(state, kPellFile, __LINE__);
    handle->FamilyState = nullptr;
    return KOP_SUCCESS;
}

uint32_t _KopPellStartAdapter(KOP_ADAPTER_HANDLE handle) {
    KopPellFamilyState* state = _KopPellGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    // A second start, or one without the transmit/receive flag, is a success that does nothing.
    if ((handle->InitFlags & KOP_INIT_TXRX) == 0 || state->Started != 0) return KOP_SUCCESS;
    uint32_t status = _KopPellBuildQueues(handle);
    if (status != KOP_SUCCESS) return status;
    // Set before the remaining steps, so if _KopPellFinishQueues fails, release or reset still
    // destroys what was built. A failed build returns earlier with the flag at 0.
    state->Started = 1;
    static_cast<void>(_KopPellSetupMac(handle));
    KopDebugPrint(KOP_DEBUG_RESET, "Setting up tx/rx resources and programming HW descriptor ring locations\n");
    status = _KopPellFinishQueues(handle);
    return status;
}

uint32_t _KopPellStopAdapter(KOP_ADAPTER_HANDLE handle) {
    KopPellFamilyState* state = _KopPellGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    const uint32_t p = KOP_PELL_PORT_STRIDE * state->Port;
    // Only the two enables are cleared. The queues and Started stay as they are until reset or
    // release takes them down.
    _KopPellWriteIndexed(handle, KOP_PELL_TX_ENABLE + p, 0);
    _KopPellWriteIndexed(handle, KOP_PELL_RX_ENABLE + p, 0);
    return KOP_SUCCESS;
}

uint32_t _KopPellResetAdapter(KOP_ADAPTER_HANDLE handle) {
    KopPellFamilyState* state = _KopPellGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    static_cast<void>(KopStopAdapter(handle));
    if ((handle->InitFlags & KOP_INIT_TXRX) == 0) return KOP_SUCCESS;
    // Remembered because Started is cleared below, while the PHY decision further down depends on
    // the earlier value.
    const bool was_started = state->Started != 0;
    if (was_started) {
        static_cast<void>(_KopPellDestroyQueues(handle));
        state->Started = 0;
    }
    static_cast<void>(_KopPellResetMac(handle));
    // A running adapter keeps its PHY as it is unless PhyResetNeeded asks otherwise; one that was
    // not started gets the full treatment.
    if (!was_started || state->PhyResetNeeded != 0) {
        if (_KopPellReadIndexed(handle, KOP_PELL_HW_STATE) == 0x80) static_cast<void>(_KopPellInitializeHardware(handle));
        static_cast<void>(_KopPellResetPhy(handle));
        // Cleared whatever _KopPellResetPhy answered, so the request is served once.
        state->PhyResetNeeded = 0;
    }
    static_cast<void>(_KopPellReadIndexed(handle, KOP_PELL_LINK_A));
    static_cast<void>(_KopPellReadIndexed(handle, KOP_PELL_LINK_A + KOP_PELL_PORT_STRIDE));
    // Started is 0 on every path to this point, so the start does not return early. Its status is
    // the one reset reports.
    return KopStartAdapter(handle);
}
