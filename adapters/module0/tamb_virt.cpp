// Adapter module 0's virtual functions: the PF's VF enable, scan, counts and mail; the VF's device
// record, open, release, function table, register access, start, stop, link, statistics, units and
// mail (tamb_virt.h).
#include "tamb_virt.h"

#include <algorithm>
#include <cstring>

#include "kopdebug.h"
#include "kopdevice.h"
#include "kopdeviceids.h"
#include "kopdeviceos.h"
#include "kopgeneric.h"
#include "kopmemory.h"
#include "kopos.h"
#include "kopmodules.h"
#include "koppci.h"
#include "kopstatus.h"
#include "koptime.h"
#include "mell_api.h"
#include "mell_mbx.h"
#include "mell_nvm.h"
#include "tamb_flash.h"
#include "tamb_i_ctl.h"
#include "tamb_i_link.h"
#include "tamb_txrx.h"

namespace {

constexpr const char* kTambVirtFile = "adapters/module0/tamb_virt";

// The parent's SR-IOV capability, as dword indexes of the configuration space.
constexpr uint32_t kTambVirtConfigBytes = 4096;
// Indexes count dwords, so the byte offset is four times the index: 0x58 is offset 0x160. The
// snapshot reader and the extended configuration calls take the same indexes.
constexpr uint32_t kTambVirtCapHeader = 0x58, kTambVirtCapControl = 0x5A, kTambVirtCapTotal = 0x5B, kTambVirtCapNumVfs = 0x5C,
                   kTambVirtCapOffsetStride = 0x5D, kTambVirtCapPageSize = 0x60, kTambVirtCapVfBar0 = 0x61,
                   kTambVirtCapVfBar3 = 0x64;
constexpr uint32_t kTambVirtParentFlashBar = 5;  // configuration offset 0x14
constexpr uint32_t kTambVirtSriovId = 0x10;
// The prepare bits are written first and the enable bit follows in a second write; see
// TambVirtEnable.
constexpr uint32_t kTambVirtVfEnable = 0x1, kTambVirtVfEnablePrepare = 0x18;
constexpr uint32_t kTambVirtNumVfsMask = 0xF;
// The page size is counted in units of 4096 bytes, and the minimum keeps a VF's BAR at 16 KiB or
// more, the size of its register window.
constexpr uint32_t kTambVirtMinimumBar = 0x4000, kTambVirtPageUnit = 4096;
constexpr uint32_t kTambVirtLocationMarker = 0xA55A5AA5;
// The device and function bits of VF 0. _KopTambGetVfIndexFromLocation subtracts this value to get
// from a location back to an index.
constexpr uint32_t kTambVirtFirstVfBits = 16;

// Parent registers.
constexpr uint32_t kTambVirtPfMrqc = 0x5818, kTambVirtPfGeneralControl = 0x5B00, kTambVirtPfCtrlExtVfBit = 0x4000;
constexpr uint32_t kTambVirtPfRarHigh = 0x5404, kTambVirtPfRarHighUpper = 0x5444, kTambVirtPfPoolBit = 18;
constexpr uint32_t kTambVirtPfRctl = 0x100, kTambVirtPfTctl = 0x400, kTambVirtPfVfRxEnable = 0xC8C, kTambVirtPfVfTxEnable = 0xC90,
                   kTambVirtPfMailCause = 0xC80;
// Bits 1, 3, 4 and 15 of RCTL. The last three are the ones _KopTambSetPromiscuousMode switches, so
// starting a VF's receiver turns those modes on in the parent.
constexpr uint32_t kTambVirtPfRctlBits = 0x801A, kTambVirtPfTctlEnable = 0x2;
constexpr uint32_t kTambVirtPfIndirectAddress = 0x5B88, kTambVirtPfIndirectData = 0x5B8C, kTambVirtIndirectEnable = 0x80000000;

// VF registers.
constexpr uint32_t kTambVirtStatus = 0x8, kTambVirtStatusLinkUp = 0x2;
constexpr uint32_t kTambVirtRxPackets = 0xF10, kTambVirtTxPackets = 0xF14, kTambVirtRxOctets = 0xF18, kTambVirtTxOctets = 0xF34,
                   kTambVirtRxMulticast = 0xF3C;
constexpr uint32_t kTambVirtRxHead0 = 0x2810, kTambVirtRxTail0 = 0x2818;
constexpr uint32_t kTambVirtQueueEnable = 1u << 25;
constexpr uint32_t kTambVirtVmolrBits = 0x59010000;
// The keep mask drops bits 8 to 13, 25, 26 and 31, so the descriptor type and the drop bit can be
// written afresh.
constexpr uint32_t kTambVirtSrrctlKeep = 0x79FFC0FF, kTambVirtSrrctlDrop = 0x80000000;

// Statistics slots (64-bit words of the statistics record).
constexpr uint32_t kTambVirtStatRxPackets = 42, kTambVirtStatTxPackets = 43, kTambVirtStatRxOctets = 40, kTambVirtStatTxOctets = 41;
// These slots are copies: _KopTambVirtGetAdapterStatistics fills four of them from the packet and
// octet slots above, and the multicast slot directly from its register.
constexpr uint32_t kTambVirtStatGoodRx = 26, kTambVirtStatMulticast = 28, kTambVirtStatGoodTx = 29, kTambVirtStatRxBytes = 30,
                   kTambVirtStatTxBytes = 31;
constexpr uint32_t kTambVirtStatisticsBytes = KOP_TAMB_STATISTICS_WORDS * sizeof(uint64_t);
// The handle's wrap counters, by counter.
enum TambVirtWrapCounter : uint32_t { kTambVirtWrapRxPackets = 0, kTambVirtWrapTxPackets = 1, kTambVirtWrapRxOctets = 2, kTambVirtWrapTxOctets = 3 };

constexpr uint32_t kTambVirtQueues = 2;
constexpr uint32_t kTambVirtMaxPacket = 9216;
constexpr uint32_t kTambVirtReceiveBufferLimit = 0x4000;
// In terms of the offload-mode bits, 0x2055 is segmentation (0x2000), transmit IP and L4 checksum
// (0x1 and 0x4) and receive IP and L4 checksum (0x10 and 0x40).
constexpr uint32_t kTambVirtOffloadCapabilities = 0x2055;
constexpr uint32_t kTambVirtMsixMask = 7;
constexpr uint32_t kTambVirtHardwareFlags = 0x7F000000;  // init flags bits 24 to 30
constexpr uint32_t kTambVirtAdvanced = 1;
// The last byte of the window. A 32-bit access may start three bytes earlier at the latest.
constexpr uint32_t kTambVirtLastRegister = KOP_TAMB_VF_WINDOW_SIZE - 1;

// Mail.
constexpr uint32_t kTambVirtPfReceivePolls = 1000;
// 500 polls of 5 ms each let a VF wait about 2.5 seconds for the acknowledgement.
constexpr uint32_t kTambVirtSendAckPolls = 500, kTambVirtSendAckPollMs = 5;
constexpr uint32_t kTambVirtReceivePolls = 501;

// The offsets the VF register functions take without a warning (inclusive ranges).
struct TambVirtRange {
    // Both ends belong to the range, so a single register is written with First equal to Last.
    uint32_t First, Last;
};
// The table decides about a debug message and nothing more: an offset outside it is logged and the
// access still takes place.
constexpr TambVirtRange kTambVirtAllowed[] = {
    {0x0000, 0x0000}, {0x0004, 0x0004}, {0x0008, 0x0008}, {0x0800, 0x083F}, {0x0C40, 0x0C40},
    {0x0F04, 0x0F04}, {0x0F10, 0x0F10}, {0x0F14, 0x0F14}, {0x0F18, 0x0F18}, {0x0F34, 0x0F34},
    {0x0F3C, 0x0F3C}, {0x0F40, 0x0F40}, {0x0F44, 0x0F44}, {0x0F48, 0x0F48}, {0x0F50, 0x0F50},
    {0x1048, 0x1048}, {0x1520, 0x1520}, {0x1524, 0x1524}, {0x1528, 0x1528}, {0x152C, 0x152C},
    {0x1530, 0x1530}, {0x1580, 0x1580}, {0x1680, 0x1680}, {0x1684, 0x1684}, {0x1688, 0x1688},
    {0x1700, 0x1700}, {0x1740, 0x1740}, {0x24E8, 0x24E8}, {0x30E8, 0x30E8}, {0x34E8, 0x34E8},
    {0x2800, 0x2818}, {0x2828, 0x2828}, {0x2830, 0x2830}, {0x2900, 0x2918}, {0x2928, 0x2928},
    {0x2930, 0x2930}, {0x3800, 0x3818}, {0x3828, 0x3828}, {0x3838, 0x3838}, {0x383C, 0x383C},
    {0x3900, 0x3918}, {0x3928, 0x3928}, {0x3938, 0x3938}, {0x393C, 0x393C},
};

// The first four queues are 0x100 apart and later ones 0x40 apart from another base. The second
// form lies beyond the VF's 16 KiB window; with two queues, a VF stays in the first.
uint32_t TambVirtRxControl(uint32_t queue) { return queue < 4 ? 0x2828 + 0x100 * queue : 0xC028 + 0x40 * queue; }
uint32_t TambVirtTxControl(uint32_t queue) { return queue < 4 ? 0x3828 + 0x100 * queue : 0xE028 + 0x40 * queue; }
uint32_t TambVirtSrrctl(uint32_t queue) { return queue < 4 ? 0x280C + 0x100 * queue : 0xC00C + 0x40 * queue; }
// A register of the parent, one per pool: pool 3 is at 0x5ADC.
uint32_t TambVirtVmolr(uint32_t pool) { return 0x5AD0 + 4 * pool; }

// Callers pass the VF's handle or the parent's, and the handle decides which register space is
// read. The status is dropped; a read that stores nothing yields 0.
uint32_t TambVirtRead(KOP_ADAPTER_HANDLE handle, uint32_t offset) {
    uint32_t value = 0;
    static_cast<void>(KopReadMacRegister32(handle, offset, &value));
    return value;
}

void TambVirtWrite(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t value) {
    static_cast<void>(KopWriteMacRegister32(handle, offset, value));
}

// Can add bits but not clear them. The read and the write are separate, which matters for parent
// registers that several VFs share.
void TambVirtSetBits(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t bits) {
    TambVirtWrite(handle, offset, TambVirtRead(handle, offset) | bits);
}

// Clears the enable bit of every queue of one direction.
void TambVirtClearQueueEnables(KOP_ADAPTER_HANDLE handle, uint32_t queues, uint32_t (*control)(uint32_t)) {
    // The control argument maps a queue number to its register, so one loop serves both
    // directions. The other control bits are written back as read.
    for (uint32_t q = 0; q < queues; ++q) TambVirtWrite(handle, control(q), TambVirtRead(handle, control(q)) & ~kTambVirtQueueEnable);
}

uint32_t TambVirtVfBarSize(uint32_t page_size) {
    // A page-size value of 1 gives 4096 bytes and is raised to 0x4000; a value of 8 gives 0x8000.
    return std::max(kTambVirtMinimumBar, page_size * kTambVirtPageUnit);
}

uint32_t TambVirtConfigDword(const uint8_t* config, uint32_t index) {
    uint32_t value = 0;
    // Copied bytewise because the buffer is a plain byte array with no promise of dword alignment.
    // The index must stay below 1024 for the 4096-byte snapshot.
    std::memcpy(&value, config + 4 * index, sizeof(value));
    return value;
}

// The zaltu controller's VF device ID: the device-ID table's VF row of MAC type 40.
uint16_t TambVirtZaltuVfDeviceId() {
    // The first matching row wins. Without one the answer is 0, which then becomes the device ID
    // in the VF's record.
    for (const KOP_DEVICE_ID_ROW& row : Global_KopDeviceIdTable)
        if (row.Module == 0 && row.MellMacType == mell_zaltu_vf) return row.DeviceId;
    return 0;
}

// Meant for VF locations. A location below the first VF gives a negative index, which the cast
// turns into a huge number that must not be used as a shift count or register index.
uint32_t TambVirtIndex(KOP_ADAPTER_HANDLE handle) {
    return static_cast<uint32_t>(_KopTambGetVfIndexFromLocation(handle->Location.Packed));
}

// ---- PF enable ----

// Receive-address entries 0-15 with the parent's derived addresses, entry i and i + 8 in pool i.
void TambVirtProgramPools(KOP_ADAPTER_HANDLE handle) {
    uint8_t station[6] = {};
    static_cast<void>(KopReadAdapterMacAddress(handle, station));
    // The second pass repeats the same eight derived addresses in entries 8 to 15, whose high
    // words start at 0x5444, which is 0x5404 plus eight entries of eight bytes.
    for (uint32_t half = 0; half < 2; ++half) {
        const uint32_t high = half == 0 ? kTambVirtPfRarHigh : kTambVirtPfRarHighUpper;
        for (uint32_t i = 0; i < KOP_TAMB_MAX_VFS; ++i) {
            uint8_t derived[6] = {};
            static_cast<void>(_KopDeriveMacAddress(station, i, derived));
            static_cast<void>(KopSetRarEntry(handle, derived, i + 8 * half));
            // One bit per pool from bit 18: for i = 3, entries 3 and 11 get bit 21. The bit is
            // added after the address, so the address write cannot remove it. VFs later read their
            // own address from the entry with their index.
            TambVirtSetBits(handle, high + 8 * i, 1u << (kTambVirtPfPoolBit + i));
        }
    }
}

// Works from a snapshot of the configuration space. The windows are moved just when the VF count
// changes, while the pool and mail set-up below runs on each call.
void TambVirtEnable(KOP_ADAPTER_HANDLE handle, const uint8_t* config, uint32_t count) {
    const KOP_DEVICE_LOCATION& at = handle->Location;
    const uint32_t num_vfs = TambVirtConfigDword(config, kTambVirtCapNumVfs);
    if ((num_vfs & kTambVirtNumVfsMask) != count) {
        // The flash BAR becomes VF BAR0; once moved (VFs already on) VF BAR0 keeps the window.
        uint32_t window = TambVirtConfigDword(config, kTambVirtParentFlashBar);
        // A flash BAR of 0 means that an earlier call has already moved the window, so it is taken
        // from VF BAR0 instead.
        if (window == 0) window = TambVirtConfigDword(config, kTambVirtCapVfBar0);
        const uint32_t size = TambVirtVfBarSize(TambVirtConfigDword(config, kTambVirtCapPageSize));
        const uint32_t control = TambVirtConfigDword(config, kTambVirtCapControl);
        KopWriteExtendedPciConfig32(at, kTambVirtCapVfBar0, window);
        // The second VF window begins right after the first windows of all VFs: eight VFs of
        // 0x4000 bytes put it 0x20000 above BAR0.
        KopWriteExtendedPciConfig32(at, kTambVirtCapVfBar3, count * size + window);
        // The flash BAR gives up its address so that two BARs do not claim the same window.
        KopWriteExtendedPciConfig32(at, kTambVirtParentFlashBar, 0);
        KopWriteExtendedPciConfig32(at, kTambVirtCapNumVfs, (num_vfs & ~kTambVirtNumVfsMask) | count);
        KopWriteExtendedPciConfig32(at, kTambVirtCapControl, control | kTambVirtVfEnablePrepare);
        // The count, the windows and the prepare bits are in place before this pause, and the VFs
        // are enabled after it.
        KopDelayMilliseconds(5);
        KopWriteExtendedPciConfig32(at, kTambVirtCapControl, control | kTambVirtVfEnablePrepare | kTambVirtVfEnable);
    }
    // Bit 2 is kept, the two bits below it are set and the rest of MRQC is dropped.
    TambVirtWrite(handle, kTambVirtPfMrqc, (TambVirtRead(handle, kTambVirtPfMrqc) & 0x4) | 0x3);
    TambVirtProgramPools(handle);
    TambVirtSetBits(handle, kTambVirtPfGeneralControl, 0x1);
    TambVirtSetBits(handle, MELL_CTRL_EXT, kTambVirtPfCtrlExtVfBit);
}

// Undoes the window move in reverse: the VFs go off first, then the count is cleared, and last the
// parent's flash BAR gets the window back. VF BAR0 is not cleared, but a later enable prefers the
// non-zero flash BAR.
void TambVirtDisable(KOP_ADAPTER_HANDLE handle, const uint8_t* config) {
    const KOP_DEVICE_LOCATION& at = handle->Location;
    KopWriteExtendedPciConfig32(at, kTambVirtCapControl, TambVirtConfigDword(config, kTambVirtCapControl) & ~kTambVirtVfEnable);
    KopWriteExtendedPciConfig32(at, kTambVirtCapNumVfs, TambVirtConfigDword(config, kTambVirtCapNumVfs) & ~kTambVirtNumVfsMask);
    KopWriteExtendedPciConfig32(at, kTambVirtParentFlashBar, TambVirtConfigDword(config, kTambVirtCapVfBar0));
}

// ---- VF open and release ----

// Everything the VF open made, given back: resources, queue arrays, windows, the family state and
// the parent handle.
void TambVirtFreeAll(KOP_ADAPTER_HANDLE handle) {
    // Also serves an open that stopped halfway, so the state, the queue arrays, the windows and
    // the parent are tested before the steps that depend on them.
    KopTambFamilyState* state = _KopTambGetFamilyState(handle);
    if (state != nullptr) {
        KopDebugPrint(KOP_DEBUG_RELEASE, "Freeing tx/rx resources\n");
        // The rings go before the arrays that describe them, and before the parent is released
        // below, because they may live in the parent's device memory.
        if (state->tx_queues != nullptr) static_cast<void>(_KopTambFreeTransmitResources(handle));
        if (state->rx_queues != nullptr) static_cast<void>(_KopTambFreeReceiveResources(handle));
        KopFreeMemory(state->tx_queues, kTambVirtFile, __LINE__);
        KopFreeMemory(state->rx_queues, kTambVirtFile, __LINE__);
        state->tx_queues = state->rx_queues = nullptr;
        KopFreeMemory(state->saved_ctrl_ext, kTambVirtFile, __LINE__);
    }
    KopDebugPrint(KOP_DEBUG_RELEASE, "Unmapping registerset and flash\n");
    if (handle->RegisterWindow != 0) {
        KopUnmapAddress(reinterpret_cast<void*>(handle->RegisterWindow), handle->RegisterWindowPhysical,
                        KOP_TAMB_VF_WINDOW_SIZE);
        // Zeroing the window marks it as unmapped: a second pass skips it, and
        // TambVirtMapRegisters would map it again.
        handle->RegisterWindow = 0;
    }
    if (handle->MsixTable != 0) {
        KopUnmapAddress(reinterpret_cast<void*>(handle->MsixTable), handle->MsixTablePhysical, KOP_TAMB_MSIX_WINDOW_SIZE);
        handle->MsixTable = 0;
    }
    // Detached from the handle before the memory is freed, so the handle does not point at
    // released memory.
    handle->FamilyState = nullptr;
    KopFreeMemory(state, kTambVirtFile, __LINE__);
    if (handle->ParentHandle != nullptr) {
        KopReleaseAdapter(handle->ParentHandle);
        handle->ParentHandle = nullptr;
    }
}

// Returns the status it is given, so a failing open step can clean up and answer in one statement.
uint32_t TambVirtOpenFail(KOP_ADAPTER_HANDLE handle, uint32_t status) {
    TambVirtFreeAll(handle);
    return status;
}

// The register window: the record's first memory BAR, 16 KiB, unless already mapped.
void TambVirtMapRegisters(const KOP_DEVICE* device, uint64_t* window, uint64_t* physical) {
    *physical = KopGetBarAddress(device, 0, KOP_BAR_KIND_MEMORY);
    // An existing mapping is kept. A missing BAR or a failed mapping leaves the window as it was,
    // and the open then treats 0 as a failure. The physical address is stored either way because
    // unmapping needs it.
    if (*window != 0 || *physical == 0) return;
    void* mapped = nullptr;
    if (KopMmapAddress(&mapped, *physical, KOP_TAMB_VF_WINDOW_SIZE) == KOP_SUCCESS)
        *window = reinterpret_cast<uint64_t>(mapped);
}

// The MSI-X window: the record's second memory BAR, when it has one.
void TambVirtMapMsixWindow(KOP_ADAPTER_HANDLE handle, const KOP_DEVICE* device) {
    // Optional, unlike the register window: when this mapping fails, MsixTable stays 0 and the
    // open goes on.
    handle->MsixTablePhysical = KopGetBarAddress(device, 1, KOP_BAR_KIND_MEMORY);
    if (handle->MsixTablePhysical == 0 || handle->MsixTable != 0) return;
    void* mapped = nullptr;
    if (KopMmapAddress(&mapped, handle->MsixTablePhysical, KOP_TAMB_MSIX_WINDOW_SIZE) == KOP_SUCCESS)
        handle->MsixTable = reinterpret_cast<uint64_t>(mapped);
}

// Descriptor type 1 in every queue record, then the transmit/receive set-up.
uint32_t TambVirtSetDescriptorTypesAndSetup(KOP_ADAPTER_HANDLE handle) {
    KopTambFamilyState* state = _KopTambGetFamilyState(handle);
    // The queue records are zeroed at open and so begin as type 0. The types are set before the
    // set-up call, so the structures are built for type 1.
    for (uint32_t q = 0; q < state->tx_queue_count; ++q) state->tx_queues[q].tx.descriptor_type = kTambVirtAdvanced;
    for (uint32_t q = 0; q < state->rx_queue_count; ++q) state->rx_queues[q].rx.descriptor_type = kTambVirtAdvanced;
    return _KopTambSetupTransmitReceiveStructures(handle);
}

// The VF MAC of the shared code is installed (its group's parameter set-up is there).
bool TambVirtVfMacBuilt(const mell_hw& hw) { return hw.mac.ops.init_mac_params != nullptr; }

// The smaller of the largest DMA allocation and 9216 bytes. Both the open and
// _KopTambVirtCalculateMaxPacketSize take their value from here.
uint32_t TambVirtMaxPacket() { return std::min(KopGetMaximumDmaAllocationSize(), kTambVirtMaxPacket); }

// One VF counter folded into its statistics slot.
void TambVirtFold(KOP_ADAPTER_HANDLE handle, uint32_t slot, uint32_t reg, TambVirtWrapCounter wrap) {
    // The slot keeps the 64-bit total and the handle's wrap entry its upper half, so each register
    // must be folded with the same slot and wrap index on every call.
    KopTambFamilyState* state = _KopTambGetFamilyState(handle);
    _KopTambExtendCounter32(&state->statistics[slot], TambVirtRead(handle, reg), &handle->VfCounterWrap[wrap]);
}

// ---- the VF function table ----

const KopFillRow kTambVirtOwnRows[] = {
    KOP_FILL(InitAdapterFunctions, _KopTambVirtInitAdapterFunctions),
    KOP_FILL(InitializeAdapter, _KopTambVirtInitializeAdapter),
    KOP_FILL(ReleaseAdapter, _KopTambVirtReleaseAdapter),
    KOP_FILL(StartAdapter, _KopTambVirtStartAdapter),
    KOP_FILL(StopAdapter, _KopTambVirtStopAdapter),
    KOP_FILL(ResetAdapter, _KopTambVirtResetAdapter),
    KOP_FILL(CalculateMaxPacketSize, _KopTambVirtCalculateMaxPacketSize),
    KOP_FILL(GetAdapterFamily, _KopTambVirtGetAdapterFamily),
    KOP_FILL(ReadMacRegister32, _KopTambVirtReadMacRegister32),
    KOP_FILL(WriteMacRegister32, _KopTambVirtWriteMacRegister32),
    KOP_FILL(SetInterrupts, _KopTambVirtSetInterrupts),
    KOP_FILL(ResetLink, _KopTambVirtResetLink),
    KOP_FILL(GetLinkState, _KopTambVirtGetLinkState),
    KOP_FILL(GetLinkCapabilities, _KopTambVirtGetLinkCapabilities),
    KOP_FILL(HasLinkChanged, _KopTambVirtHasLinkChanged),
    KOP_FILL(ReadAdapterMacAddress, _KopTambVirtReadAdapterMacAddress),
    KOP_FILL(GetAdapterStatistics, _KopTambVirtGetAdapterStatistics),
    KOP_FILL(UpdateTxRxStatistics, _KopTambVirtUpdateTxRxStatistics),
    KOP_FILL(GetMediaType, _KopTambVirtGetMediaType),
    KOP_FILL(SetRxDescriptorType, _KopTambVirtSetRxDescriptorType),
    KOP_FILL(SetTxDescriptorType, _KopTambVirtSetTxDescriptorType),
    KOP_FILL(InitializeOffloadCapabilities, _KopTambVirtInitializeOffloadCapabilities),
    KOP_FILL(SetTransmitUnit, _KopTambVirtSetTransmitUnit),
    KOP_FILL(SetReceiveUnit, _KopTambVirtSetReceiveUnit),
    KOP_FILL(IsQueueEnabled, _KopTambVirtIsQueueEnabled),
    KOP_FILL(GetAdapterMsiXInterruptMask, _KopTambVirtGetAdapterMsiXInterruptMask),
    KOP_FILL(GetMsixMemorySize, _KopTambVirtGetMsixMemorySize),
    KOP_FILL(ReadMsixMemory32, _KopGenericReadMsixMemory32),
    KOP_FILL(WriteMsixMemory32, _KopGenericWriteMsixMemory32),
    KOP_FILL(SendPhysicalFunctionMail, _KopTambSendVirtualFunctionMail),
    KOP_FILL(RcvPhysicalFunctionMail, _KopTambRcvVirtualFunctionMail),
    KOP_FILL(GetLinkSettings, _KopTambGetLinkSettings),
    KOP_FILL(ClearAdapterStatistics, _KopTambClearAdapterStatistics),
    KOP_FILL(GetRegisterSetAddress, _KopTambGetRegisterSetAddress),
    KOP_FILL(GetTransmitResourceCountOnQueue, _KopGetTransmitResourceCountOnQueue),
};

// The physical function's queue operations, shared by the VF.
const KopFillRow kTambVirtQueueRows[] = {
    KOP_FILL(AllocateTransmitResources, _KopTambAllocateTransmitResources),
    KOP_FILL(AllocateReceiveResources, _KopTambAllocateReceiveResources),
    KOP_FILL(FreeTransmitResources, _KopTambFreeTransmitResources),
    KOP_FILL(FreeReceiveResources, _KopTambFreeReceiveResources),
    KOP_FILL(TransmitDataOnQueue, _KopTambTransmitDataOnQueue),
    KOP_FILL(TransmitDataOnQueueAndConfirm, _KopTambTransmitDataOnQueueAndConfirm),
    KOP_FILL(TransmitDescriptorOnQueue, _KopTambTransmitDescriptorOnQueue),
    KOP_FILL(ReceiveDataOnQueue, _KopTambReceiveDataOnQueue),
    KOP_FILL(ReceiveDataAndDescriptorOnQueue, _KopTambReceiveDataAndDescriptorOnQueue),
    KOP_FILL(GetReceiveResourceCountOnQueue, _KopTambGetReceiveResourceCountOnQueue),
    KOP_FILL(TransmitDataAndDescriptorOnQueue, _KopTambTransmitDataAndDescriptorOnQueue),
    KOP_FILL(GetRxDescriptorType, _KopTambGetRxDescriptorType),
    KOP_FILL(GetTxDescriptorType, _KopTambGetTxDescriptorType),
    KOP_FILL(SetResourceCalculationMethod, _KopTambSetResourceCalculationMethod),
    KOP_FILL(GetSupportedResourceMethods, _KopTambGetSupportedResourceMethods),
    KOP_FILL(GetRxControlStructure, _KopTambGetRxControlStructure),
    KOP_FILL(GetRxControlStructureForQueue, _KopTambGetRxControlStructureForQueue),
    KOP_FILL(GetTxControlStructure, _KopTambGetTxControlStructure),
    KOP_FILL(GetTxControlStructureForQueue, _KopTambGetTxControlStructureForQueue),
    KOP_FILL(GetCurrentTxHwBuffer, _KopTambGetCurrentTxHwBuffer),
    KOP_FILL(GetCurrentRxHwBuffer, _KopTambGetCurrentRxHwBuffer),
    KOP_FILL(GiveCurrentRxResourceBackToHw, _KopTambGiveCurrentRxResourceBackToHw),
    KOP_FILL(SetCurrentTxQueue, _KopTambSetCurrentTxQueue),
    KOP_FILL(SetCurrentRxQueue, _KopTambSetCurrentRxQueue),
    KOP_FILL(GetCurrentTxQueue, _KopTambGetCurrentTxQueue),
    KOP_FILL(GetCurrentRxQueue, _KopTambGetCurrentRxQueue),
    KOP_FILL(GetTxQueueCount, _KopTambGetTxQueueCount),
    KOP_FILL(GetRxQueueCount, _KopTambGetRxQueueCount),
    KOP_FILL(GetTxResourceAllocationAmount, _KopTambGetTxResourceAllocationAmount),
    KOP_FILL(GetRxResourceAllocationAmount, _KopTambGetRxResourceAllocationAmount),
    KOP_FILL(LoadPackets, _KopTambLoadPackets),
    KOP_FILL(TransmitPackets, _KopTambTransmitPackets),
    KOP_FILL(GetTransmitDescriptorCountOnQueue, _KopTambGetTransmitDescriptorCountOnQueue),
};

// Applied by _KopTambVirtInitAdapterFunctions after the table has been cleared, so a slot in
// neither list stays as the clearing left it. A new VF operation needs a row in one of the two.
const KopFillGroup kTambVirtFillGroups[] = {
    {"VF operations", {}, kTambVirtOwnRows},
    {"PF queue operations", {}, kTambVirtQueueRows},
};

// The link state each VF handle saw last (by handle; a VF's changes are its own).
struct TambVirtLinkMemory {
    KOP_ADAPTER_HANDLE Handle;
    bool Down;
};
// An entry with a null handle is free. The release clears its handle's entry so the slot can be
// claimed again.
TambVirtLinkMemory g_TambVirtLinkMemory[KOP_MAX_ADAPTERS] = {};

// The whole table is searched for the handle before a free entry is claimed, because a match may
// lie behind a gap. Without claim an unknown handle gives null; with claim, null means that the
// table is full. A new entry starts as "link up".
TambVirtLinkMemory* TambVirtLinkMemoryOf(KOP_ADAPTER_HANDLE handle, bool claim) {
    TambVirtLinkMemory* free_entry = nullptr;
    for (TambVirtLinkMemory& entry : g_TambVirtLinkMemory) {
        if (entry.Handle == handle) return &entry;
        if (entry.Handle == nullptr && free_entry == nullptr) free_entry = &entry;
    }
    if (claim && free_entry != nullptr) *free_entry = TambVirtLinkMemory{handle, false};
    return claim ? free_entry : nullptr;
}

}  // namespace

// ---- physical function ----

uint32_t _KopTambEnableVirtualDevices(KOP_ADAPTER_HANDLE handle, uint32_t vf_count, uint8_t enable) {
    // Reads the configuration space once into a snapshot and hands it to the enable or disable
    // step. It answers success in all cases, even when the buffer cannot be allocated or the
    // device has no SR-IOV capability, so success does not prove that VFs were switched.
    auto* config = static_cast<uint8_t*>(KopAllocateMemory(kTambVirtConfigBytes, kTambVirtFile, __LINE__));
    if (config == nullptr) {
        KopDebugPrint(KOP_DEBUG_BUS_SCAN, "_KopTambEnableVirtualDevices: Extended PCIe IOV Capability ID: 0x%8.8x\n", 0);
        return KOP_SUCCESS;
    }
    // Zeroed first, so a read that fails and stores nothing leaves a header of 0, which does not
    // match the capability ID.
    std::memset(config, 0, kTambVirtConfigBytes);
    static_cast<void>(KopReadPciConfigBytes(handle->Location, 0, kTambVirtConfigBytes, config));
    const uint32_t header = TambVirtConfigDword(config, kTambVirtCapHeader);
    KopDebugPrint(KOP_DEBUG_BUS_SCAN, "_KopTambEnableVirtualDevices: Extended PCIe IOV Capability ID: 0x%8.8x\n", header);
    if ((header & 0xFFFF) == kTambVirtSriovId) {
        if (enable != 0) {
            // The count field is four bits wide, so the count has to fit into it.
            TambVirtEnable(handle, config, vf_count & kTambVirtNumVfsMask);
        } else {
            TambVirtDisable(handle, config);
        }
    }
    KopFreeMemory(config, kTambVirtFile, __LINE__);
    return KOP_SUCCESS;
}

// Can be called twice: with null locations it stores the count and answers KOP_NOT_ENOUGH_SPACE,
// then the caller comes back with an array. The count is the device's own value, even if it is
// above the number of entries written.
uint32_t _KopTambScanForEnabledVirtualDevices(KOP_ADAPTER_HANDLE handle, KOP_DEVICE_LOCATION* locations,
                                              uint32_t* count) {
    if (count == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t num_vfs = 0;
    static_cast<void>(KopReadExtendedPciConfig32(handle->Location, kTambVirtCapNumVfs, &num_vfs));
    *count = num_vfs & kTambVirtNumVfsMask;
    if (locations == nullptr) return KOP_NOT_ENOUGH_SPACE;
    const uint32_t parent = handle->Location.Packed;
    // The array's size is not passed: at most the controller's eight VFs are written.
    const uint32_t entries = std::min(*count, KOP_TAMB_MAX_VFS);
    for (uint32_t i = 0; i < entries; ++i) {
        uint32_t placement = 0;
        static_cast<void>(KopReadExtendedPciConfig32(handle->Location, kTambVirtCapOffsetStride, &placement));
        // The low half of the dword is the first VF's offset and the high half the stride. With
        // 0x00020080, VF 3 gets 16 + 3 * 2 = 22, and _KopTambGetVfIndexFromLocation turns 22 back
        // into 3.
        const uint32_t bits = (((placement & 0xFFFF) >> 3) + i * (placement >> 16)) & 0x7F;
        KOP_DEVICE_LOCATION& entry = locations[i];
        entry = KOP_DEVICE_LOCATION{};
        // Bits 15:8 of the parent's location are replaced: the new bits go to 14:8 and the
        // parent's bit 13 is copied to bit 15. For bits of 22 the byte is 0x16, or 0x96 when the
        // parent's bit 13 is set.
        entry.Packed = (parent & ~0xFF00u) | bits << 8 | ((parent >> 13) & 1) << 15;
        entry.Marker = kTambVirtLocationMarker;
        // Opening the VF and building its device record both find the parent through this field.
        entry.ParentPacked = parent;
        entry.ModuleNumber = 0;
        entry.VirtualFunction = 1;
    }
    return KOP_SUCCESS;
}

// MAC types other than 64 get 1 as the answer, and count is left untouched.
uint32_t _KopTambGetVfDeviceCount(KOP_ADAPTER_HANDLE handle, uint32_t* count) {
    if (handle->MacType != 64) return 1;
    return KopReadExtendedPciConfig32(handle->Location, kTambVirtCapNumVfs, count);
}

// Two limits apply: the capability's total, in the upper half of its dword, and the flash size
// divided by 0x10000. A flash size of 0x80000 allows 8 VFs; one below 0x10000 allows none.
uint32_t _KopTambGetNumOfSupportedVfs(KOP_ADAPTER_HANDLE handle) {
    if (handle->MacType != 64) return 0;
    uint32_t dword = 0;
    static_cast<void>(KopReadExtendedPciConfig32(handle->Location, kTambVirtCapTotal, &dword));
    const uint32_t total = dword >> 16;
    const uint32_t limit = _KopTambGetEepromFlashSize(handle) >> 16;
    if (limit == 0)
        KopDebugPrint(KOP_DEBUG_DIAGNOSTIC, " _KopTambGetNumOfSupportedVfs: Flash did not have any memory for VFs.");
    return std::min(total, limit);
}

uint32_t _KopTambSendPhysicalFunctionMail(KOP_ADAPTER_HANDLE handle, KOP_MAILBOX_MESSAGE* message) {
    KopTambFamilyState* state = _KopTambGetFamilyState(handle);
    if (state == nullptr || message == nullptr) return KOP_INVALID_PARAMETER;
    // Without the mailbox's write operation nothing would be sent.
    if (state->hw.mbx.ops.write == nullptr) return KOP_NOT_IMPLEMENTED;
    // The shared code's error codes are not passed on; a failure of any kind is answered as a
    // timeout.
    if (mell_write_mbx(&state->hw, message->Words, message->Size, message->VfIndex) != MELL_SUCCESS)
        return KOP_TIMEOUT_ERROR;
    return KOP_SUCCESS;
}

// Waits for the VF's bit in the mail cause register and then reads the mailbox of that VF.
// Message->VfIndex must be set by the caller, as it selects both.
uint32_t _KopTambRcvPhysicalFunctionMail(KOP_ADAPTER_HANDLE handle, KOP_MAILBOX_MESSAGE* message) {
    KopTambFamilyState* state = _KopTambGetFamilyState(handle);
    if (state == nullptr || message == nullptr) return KOP_INVALID_PARAMETER;
    if (state->hw.mbx.ops.read == nullptr) return KOP_NOT_IMPLEMENTED;
    // Shifting by 32 or more is undefined, so such an index gets an empty mask. It then matches
    // nothing and the call ends in a timeout.
    const uint32_t bit = message->VfIndex < 32 ? 1u << message->VfIndex : 0;
    bool waiting = false;
    for (uint32_t poll = 0; poll < kTambVirtPfReceivePolls && !waiting; ++poll) {
        // No delay before the first poll, so a message that is already waiting is fetched at once.
        if (poll != 0) KopDelayMilliseconds(1);
        waiting = (TambVirtRead(handle, kTambVirtPfMailCause) & bit) != 0;
    }
    if (!waiting) return KOP_TIMEOUT_ERROR;
    if (mell_read_mbx(&state->hw, message->Words, message->Size, message->VfIndex) != MELL_SUCCESS)
        return KOP_TIMEOUT_ERROR;
    return KOP_SUCCESS;
}

// ---- VF location and device record ----

bool _KopTambIsVirtualFunctionLocation(const KOP_DEVICE_LOCATION* location) {
    // The location has to pass the extended check before its VirtualFunction field is looked at.
    if (location == nullptr || !KopIsExtendedDeviceLocation(location)) return false;
    return location->VirtualFunction != 0;
}

// The mask drops bit 15, which may hold a copy of a parent bit. A packed value of 0x1600 has bits
// of 22, and (22 - 16) >> 1 is 3. Bits below 16 give a negative result.
int32_t _KopTambGetVfIndexFromLocation(uint32_t packed) {
    return (static_cast<int32_t>((packed >> 8) & 0x7F) - static_cast<int32_t>(kTambVirtFirstVfBits)) >> 1;
}

// Builds the VF's record from its parent's record and SR-IOV capability instead of scanning the VF
// itself. One status variable carries a failure past the later stages, so the three work buffers
// are freed on every path.
uint32_t _KopTambVirtGetDeviceInformation(KOP_DEVICE_LOCATION location, KOP_DEVICE* device) {
    auto* parent = static_cast<KOP_DEVICE*>(KopAllocateMemory(sizeof(KOP_DEVICE), kTambVirtFile, __LINE__));
    auto* header = static_cast<uint8_t*>(KopAllocateMemory(KOP_PCI_HEADER_IMAGE_SIZE, kTambVirtFile, __LINE__));
    auto* hw = static_cast<mell_hw*>(KopAllocateMemory(sizeof(mell_hw), kTambVirtFile, __LINE__));
    uint32_t status = KOP_SUCCESS;
    if (parent == nullptr || header == nullptr || hw == nullptr || device == nullptr) {
        status = device == nullptr ? KOP_INVALID_PARAMETER : KOP_RESOURCE_ALLOCATION_FAILED;
    } else if ((location.VirtualFunction & 1) == 0) {
        status = KOP_INVALID_PCI_SLOT;
    }
    KOP_DEVICE_LOCATION parent_location{};
    if (status == KOP_SUCCESS) {
        std::memset(static_cast<void*>(device), 0, sizeof(*device));
        std::memset(static_cast<void*>(parent), 0, sizeof(*parent));
        std::memset(header, 0, KOP_PCI_HEADER_IMAGE_SIZE);
        std::memset(static_cast<void*>(hw), 0, sizeof(*hw));
        // The parent's location comes from the VF's ParentPacked field, as filled by
        // _KopTambScanForEnabledVirtualDevices.
        status = KopGetDeviceLocationFromPciExpressSlot(location.ParentPacked, &parent_location);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(KOP_DEBUG_BUS_SCAN, "KopGetDeviceLocationFromPciExpressSlot failed 0x%08x\n", status);
        } else if ((status = KopGetDeviceInformation(parent_location, parent)) != KOP_SUCCESS) {
            KopDebugPrint(KOP_DEBUG_BUS_SCAN, "KopGetDeviceInformation for parent device failed 0x%08x\n", status);
        }
    }
    if (status == KOP_SUCCESS) {
        KOP_DEVICE_IDS ids{parent->VendorId, parent->DeviceId, parent->SubsystemVendorId, parent->SubsystemId,
                           parent->RevisionId};
        // The MAC type lookup takes a PCI header, so the parent's IDs are placed in an otherwise
        // zeroed one. Parents of a type other than 64 are refused.
        _KopPlaceIdsInHeader(&ids, header);
        if (_KopTambGetMacIdFromPci(header, hw) != 64) {
            KopDebugPrint(KOP_DEBUG_BUS_SCAN, "Couldn't find a matching MAC type for the parent device: 0x%04x\n",
                          parent->DeviceId);
            status = KOP_INVALID_PCI_SLOT;
        }
    }
    if (status == KOP_SUCCESS) {
        uint32_t page = 0, bar0 = 0, bar3 = 0;
        static_cast<void>(KopReadExtendedPciConfig32(parent_location, kTambVirtCapPageSize, &page));
        static_cast<void>(KopReadExtendedPciConfig32(parent_location, kTambVirtCapVfBar0, &bar0));
        static_cast<void>(KopReadExtendedPciConfig32(parent_location, kTambVirtCapVfBar3, &bar3));
        // Held in 64 bits so that the products below are not cut to 32 bits.
        const uint64_t size = TambVirtVfBarSize(page);
        const uint64_t index = static_cast<uint32_t>(_KopTambGetVfIndexFromLocation(location.Packed));
        device->Marker = KOP_DEVICE_MARKER;
        device->DeviceId = TambVirtZaltuVfDeviceId();
        // Base class 2 is the PCI class of network controllers.
        device->BaseClass = 2;
        // The open relies on this order: memory BAR 0 becomes the register window and memory BAR 1
        // the MSI-X window.
        device->BarCount = 2;
        // The low three bits are flags and not part of the address. For index 3 and a size of
        // 0x4000, the first window is 0xC000 above its base.
        device->Bars[0] = KOP_BAR_ENTRY{KOP_BAR_KIND_MEMORY, (bar0 & ~7u) + index * size};
        // The second windows lie two sizes apart, so index 3 is 0x18000 above its base.
        device->Bars[1] = KOP_BAR_ENTRY{KOP_BAR_KIND_MEMORY, (bar3 & ~7u) + 2 * index * size};
        device->Location = location;
        device->Reserved2 = 0;
        device->RevisionId = parent->RevisionId;
        device->SubClass = parent->SubClass;
        device->SubsystemId = parent->SubsystemId;
        device->SubsystemVendorId = parent->SubsystemVendorId;
        device->VendorId = parent->VendorId;
    }
    KopFreeMemory(hw, kTambVirtFile, __LINE__);
    KopFreeMemory(header, kTambVirtFile, __LINE__);
    KopFreeMemory(parent, kTambVirtFile, __LINE__);
    return status;
}

// ---- VF open, release, table ----

uint32_t _KopTambVirtInitializeAdapter(KOP_DEVICE_LOCATION location, KOP_DEVICE* device,
                                       KOP_ADAPTER_HANDLE* handle_out, uint32_t init_flags) {
    // Opens a VF in stages: family state, register windows, function table, shared code, queue
    // records and finally the parent. From the moment the state is attached, a failure goes
    // through TambVirtOpenFail, which gives back whatever exists so far.
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION | KOP_DEBUG_INITIALIZATION, "Entering _KopTambVirtInitializeAdapter\n");
    if (device == nullptr || handle_out == nullptr) return KOP_INVALID_PARAMETER;
    KopDebugPrint(KOP_DEBUG_INITIALIZATION, "  InitFlags       = 0x%08X\n", init_flags);
    KOP_ADAPTER_HANDLE handle = KopGetAdapterStructure(*handle_out);
    if (handle == nullptr) return KOP_ADAPTER_HANDLE_INVALID;

    auto* state = static_cast<KopTambFamilyState*>(KopAllocateMemory(sizeof(KopTambFamilyState), kTambVirtFile, __LINE__));
    if (state == nullptr) {
        KopDebugPrint(KOP_DEBUG_INITIALIZATION, "Failed to allocate memory for adapter interface\n");
        return KOP_RESOURCE_ALLOCATION_FAILED;
    }
    std::memset(static_cast<void*>(state), 0, sizeof(*state));
    // Attached right after zeroing, because TambVirtFreeAll finds the state through the handle and
    // the steps below read it there too.
    handle->FamilyState = state;
    // Cleared before the first step that can fail, so that the clean-up does not release a parent
    // that was not opened.
    handle->ParentHandle = nullptr;
    if (!_KopTambSetMacIdFromHandle(handle)) {
        KopDebugPrint(KOP_DEBUG_INITIALIZATION, "Device appears to not be a supported 1gb device\n");
        return TambVirtOpenFail(handle, KOP_ADAPTER_INITIALIZATION_FAILED);
    }
    TambVirtMapRegisters(device, &handle->RegisterWindow, &handle->RegisterWindowPhysical);
    TambVirtMapMsixWindow(handle, device);
    // Register access goes through this window, so the open cannot go on without it.
    if (handle->RegisterWindow == 0) {
        KopDebugPrint(KOP_DEBUG_INITIALIZATION, "Device could not get mapped memory address\n");
        return TambVirtOpenFail(handle, KOP_ADAPTER_INITIALIZATION_FAILED);
    }
    _KopTambVirtInitAdapterFunctions(handle, init_flags);

    mell_hw* hw = &state->hw;
    // The shared code gets the mapped window and a way back to the handle before its set-up call
    // below.
    hw->register_base = reinterpret_cast<uint8_t*>(handle->RegisterWindow);
    hw->adapter = handle;
    hw->mac.link_check_pending = false;
    std::memset(hw->mac.addr, 0, sizeof(hw->mac.addr));
    // Lets the first start run: _KopTambVirtStartAdapter returns at once when this field is 0.
    handle->Stopped = 1;
    handle->InitFlags = init_flags;
    // Without the VF MAC of the shared code the set-up leaves its operations empty; the operations
    // that need them answer "not implemented".
    static_cast<void>(mell_setup_init_funcs(hw, true));
    _KopTambSetBusInfo(handle);
    _KopTambGetDefaultLinkSettings(handle, &handle->LinkSettings);
    _KopTambApplyLinkSettings(&handle->LinkSettings, hw);

    handle->FlashInformation = KOP_FLASH_INFORMATION{};
    state->tx_queue_count = kTambVirtQueues;
    state->rx_queue_count = kTambVirtQueues;
    const uint32_t bytes = kTambVirtQueues * KOP_TAMB_QUEUE_RECORD_SIZE;
    state->tx_queues = static_cast<KopTambQueue*>(KopAllocateMemory(bytes, kTambVirtFile, __LINE__));
    state->rx_queues = static_cast<KopTambQueue*>(KopAllocateMemory(bytes, kTambVirtFile, __LINE__));
    // One of the two may have been allocated; the clean-up looks at each array separately.
    if (state->tx_queues == nullptr || state->rx_queues == nullptr)
        return TambVirtOpenFail(handle, KOP_RESOURCE_ALLOCATION_FAILED);
    // Zeroing leaves the rings null and the descriptor types 0 until the adapter is started.
    std::memset(static_cast<void*>(state->tx_queues), 0, bytes);
    std::memset(static_cast<void*>(state->rx_queues), 0, bytes);
    handle->MaxPacketSize = TambVirtMaxPacket();
    handle->IsVirtualFunction = 1;

    // The parent is opened last and held for the VF's life; a failure undoes the whole open.
    KopGetDeviceLocationFromPciExpressSlot(location.ParentPacked, &handle->ParentLocation);
    const uint32_t parent = KopInitializeAdapter(handle->ParentLocation, nullptr, &handle->ParentHandle, 0);
    if (parent != KOP_SUCCESS) {
        // Whatever the failed open left here is dropped, so the clean-up does not release it. The
        // parent's own status is passed on to the caller.
        handle->ParentHandle = nullptr;
        return TambVirtOpenFail(handle, parent);
    }
    // The VF's rings and buffers live in its parent's device memory when its own location has none.
    if (handle->OsDeviceContext != nullptr && handle->ParentHandle->OsDeviceContext != nullptr &&
        handle->OsDeviceContext->KernelDevice == 0)
        handle->OsDeviceContext->KernelDevice = handle->ParentHandle->OsDeviceContext->KernelDevice;
    return KOP_SUCCESS;
}

// The table is cleared before it is filled, so no operation from an earlier filling survives. The
// open calls this once the register window is mapped.
uint32_t _KopTambVirtInitAdapterFunctions(KOP_ADAPTER_HANDLE handle, uint32_t /*init_flags*/) {
    if (handle == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    _KopClearAdapterFunctions(handle);
    KopApplyFillGroups(handle, kTambVirtFillGroups, 0);
    return KOP_SUCCESS;
}

std::span<const KopFillGroup> _KopTambVirtFillGroups() { return kTambVirtFillGroups; }

// A handle opened with the transmit/receive flag is stopped and reset first; others go straight to
// the clean-up. A null handle counts as already released.
uint32_t _KopTambVirtReleaseAdapter(KOP_ADAPTER_HANDLE handle) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION | KOP_DEBUG_RELEASE, "_KopTambVirtReleaseAdapter: Begin ");
    if (handle == nullptr) return KOP_SUCCESS;
    KopTambFamilyState* state = _KopTambGetFamilyState(handle);
    if ((handle->InitFlags & KOP_TAMB_INIT_TXRX) != 0 && state != nullptr) {
        KopDebugPrint(KOP_DEBUG_RELEASE, "Stopping the adapter\n");
        static_cast<void>(KopStopAdapter(handle));
        KopDelayMilliseconds(10);
        KopDebugPrint(KOP_DEBUG_RELEASE, "Resetting the hardware\n");
        // The reset needs the shared code's VF operations and is skipped when they are not
        // installed.
        if (TambVirtVfMacBuilt(state->hw)) static_cast<void>(mell_reset_hw(&state->hw));
        handle->HardwareInitialized = 0;
    }
    // Without this, a later handle at the same address would inherit the old link state, and the
    // entry would stay taken.
    if (TambVirtLinkMemory* memory = TambVirtLinkMemoryOf(handle, false)) *memory = TambVirtLinkMemory{};
    TambVirtFreeAll(handle);
    return KOP_SUCCESS;
}

// ---- start, stop, reset ----

bool _KopTambVirtInitHardware(KOP_ADAPTER_HANDLE handle) {
    // Runs once per reset cycle: HardwareInitialized guards it, and the reset and the release set
    // that field back to 0. The shared code's results are dropped, so the answer is true on both
    // paths.
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION | KOP_DEBUG_RESET, "Entering _KopTambVirtInitHardware\n");
    if (handle->HardwareInitialized != 0) {
        KopDebugPrint(KOP_DEBUG_RESET, "Initialization skipped because NIC is already initialized.\n");
        return true;
    }
    mell_hw* hw = &_KopTambGetFamilyState(handle)->hw;
    KopDebugPrint(KOP_DEBUG_RESET, "Reading MAC Address from shared code\n");
    // The address comes from the parent's receive-address entry with this VF's index, which
    // TambVirtProgramPools fills. It is in place before the reset and init calls below.
    static_cast<void>(KopGetRarEntry(handle->ParentHandle, TambVirtIndex(handle), hw->mac.permanent_addr, nullptr, nullptr));
    static_cast<void>(mell_reset_hw(hw));
    KopDelayMilliseconds(5);
    // The software buffer indexes start over after the hardware reset, so both sides begin from
    // the same place.
    static_cast<void>(_KopTambResetTransmitBufferIndexes(handle));
    uint32_t mask_index = 0;
    // Shared-code messages are masked around the init call when reset debugging is on. The pop has
    // to use the index that this push stored.
    KopPushDebugPrintMaskIfSet(KOP_DEBUG_RESET, KOP_DEBUG_SHARED_CODE, &mask_index, true);
    static_cast<void>(mell_init_hw(hw));
    KopPopDebugPrintMaskIfSet(KOP_DEBUG_RESET, mask_index);
    handle->HardwareInitialized = 1;
    return true;
}

// Allocates and sets up the queues but does not switch on the transmit or receive unit; the
// callers do that with the unit functions. A failing step returns with Stopped still 1, so the
// start can be tried again.
uint32_t _KopTambVirtStartAdapter(KOP_ADAPTER_HANDLE handle) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "_KopTambVirtStartAdapter: Begin ");
    if (handle->Stopped == 0) {
        KopDebugPrint(KOP_DEBUG_RESET, "Adapter is already started, exiting _KopTambStartAdapter\n");
        return KOP_SUCCESS;
    }
    KopTambFamilyState* state = _KopTambGetFamilyState(handle);
    // The stop also runs on an adapter already marked as stopped, so the queues are disabled
    // before the reset and the new set-up. It costs the half second the stop waits.
    static_cast<void>(KopStopAdapter(handle));
    bool initialised = false;
    if ((handle->InitFlags & kTambVirtHardwareFlags) != 0) {
        // The VF MAC of the shared code resets and starts the function.
        if (!TambVirtVfMacBuilt(state->hw)) return KOP_NOT_IMPLEMENTED;
        _KopTambVirtInitHardware(handle);
        initialised = true;
    }
    if ((handle->InitFlags & KOP_TAMB_INIT_TXRX) != 0) {
        uint32_t status = _KopTambAllocateTransmitResources(handle, 0xFFFFFFFF, 0);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(KOP_DEBUG_RESET, "_KopTambVirtStartAdapter failed to allocate TX resources\n");
            return status;
        }
        status = _KopTambAllocateReceiveResources(handle, 0xFFFFFFFF, 0);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(KOP_DEBUG_RESET, "_KopTambVirtStartAdapter failed to allocate RX resources\n");
            return status;
        }
        // Comes after both allocations, since the set-up works on the rings, and before the SRRCTL
        // write below, which takes the descriptor type from the queue record.
        status = TambVirtSetDescriptorTypesAndSetup(handle);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(KOP_DEBUG_RESET, "_KopTambStartAdapter setup TX and RX resources\n");
            return status;
        }
        if (initialised) {
            KopDebugPrint(KOP_DEBUG_RESET, "Setting up tx/rx defaults by writing to several tx and rx registers\n");
            // Queue 0 is the queue the unit functions enable, so it alone gets the buffer and pool
            // settings.
            static_cast<void>(_KopTambVirtSetupReceiveQueue(handle, 0));
        }
    }
    handle->Stopped = 0;
    return KOP_SUCCESS;
}

// Goes through the handle's function table for the units and interrupts. Resources stay allocated,
// and the 500 ms pause follows the disabling.
uint32_t _KopTambVirtStopAdapter(KOP_ADAPTER_HANDLE handle) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "_KopTambVirtStopAdapter: Begin ");
    KopDebugPrint(KOP_DEBUG_RESET, "Stopping the transmit unit, receive unit, and masking off interrupts\n");
    static_cast<void>(KopSetTransmitUnit(handle, 0));
    static_cast<void>(KopSetReceiveUnit(handle, 0));
    static_cast<void>(KopSetInterrupts(handle, 0));
    handle->Stopped = 1;
    KopDelayMilliseconds(500);
    return KOP_SUCCESS;
}

// The stop leaves Stopped at 1 and HardwareInitialized is cleared by hand. Without the two, the
// start would return early or skip the hardware initialisation.
uint32_t _KopTambVirtResetAdapter(KOP_ADAPTER_HANDLE handle) {
    static_cast<void>(KopStopAdapter(handle));
    _KopTambGetDefaultLinkSettings(handle, &handle->LinkSettings);
    _KopTambApplyLinkSettings(&handle->LinkSettings, &_KopTambGetFamilyState(handle)->hw);
    handle->HardwareInitialized = 0;
    return KopStartAdapter(handle);
}

// ---- registers ----

bool _KopTambVirtIsRegisterAllowed(KOP_ADAPTER_HANDLE /*handle*/, uint32_t offset) {
    return std::any_of(std::begin(kTambVirtAllowed), std::end(kTambVirtAllowed),
                       [&](const TambVirtRange& r) { return offset >= r.First && offset <= r.Last; });
}

// A 32-bit access whose four bytes leave the 16 KiB window is refused.
uint32_t _KopTambVirtReadMacRegister32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t* value) {
    // With a window of 0x4000 bytes the last accepted offset is 0x3FFC. On refusal *value is not
    // written.
    if (offset > kTambVirtLastRegister - 3) return KOP_INVALID_MAC_REGISTER;
    if (!_KopTambVirtIsRegisterAllowed(handle, offset))
        KopDebugPrint(KOP_DEBUG_MAC_READS, "Read of illegal register offset 0x%05x\n", offset);
    *value = KopReadRegister32(reinterpret_cast<volatile uint8_t*>(handle->RegisterWindow) + offset);
    return KOP_SUCCESS;
}

// Applies the same limit as the read: a refused offset is not written, while one outside the table
// is logged and written.
uint32_t _KopTambVirtWriteMacRegister32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t value) {
    if (offset > kTambVirtLastRegister - 3) return KOP_INVALID_MAC_REGISTER;
    if (!_KopTambVirtIsRegisterAllowed(handle, offset))
        KopDebugPrint(KOP_DEBUG_MAC_WRITES, "Write of illegal register offset 0x%05x\n", offset);
    KopWriteRegister32(reinterpret_cast<volatile uint8_t*>(handle->RegisterWindow) + offset, value);
    return KOP_SUCCESS;
}

// Reaches a VF register through the parent's address and data pair. Both steps use the same pair
// for all VFs, so two such accesses must not interleave.
uint32_t _KopTambVirtWriteRegisterThroughParent(KOP_ADAPTER_HANDLE handle, uint32_t index, uint32_t value) {
    KOP_ADAPTER_HANDLE parent = handle->ParentHandle;
    // Index counts dwords, and the VF index goes in from bit 16: VF 2 and index 2 give 0x80020008.
    TambVirtWrite(parent, kTambVirtPfIndirectAddress, kTambVirtIndirectEnable | TambVirtIndex(handle) << 16 | 4 * index);
    TambVirtWrite(parent, kTambVirtPfIndirectData, value);
    // Writing 0 drops the enable bit and closes the indirect access.
    TambVirtWrite(parent, kTambVirtPfIndirectAddress, 0);
    return KOP_SUCCESS;
}

// The same sequence as the write: the address must be set before the data register is read, and is
// cleared afterwards.
uint32_t _KopTambVirtReadRegisterThroughParent(KOP_ADAPTER_HANDLE handle, uint32_t index, uint32_t* value) {
    KOP_ADAPTER_HANDLE parent = handle->ParentHandle;
    TambVirtWrite(parent, kTambVirtPfIndirectAddress, kTambVirtIndirectEnable | TambVirtIndex(handle) << 16 | 4 * index);
    *value = TambVirtRead(parent, kTambVirtPfIndirectData);
    TambVirtWrite(parent, kTambVirtPfIndirectAddress, 0);
    return KOP_SUCCESS;
}

// Does nothing but answer success, so the stop sequence can call it on a VF as on any other
// adapter.
uint32_t _KopTambVirtSetInterrupts(KOP_ADAPTER_HANDLE /*handle*/, uint8_t /*enable*/) { return KOP_SUCCESS; }

// ---- link and identity ----

uint32_t _KopTambVirtResetLink(KOP_ADAPTER_HANDLE handle, KOP_LINK_SETTINGS* /*settings*/, KOP_LINK_STATE* state) {
    // A VF has no link of its own to reset: the settings are ignored and, if asked for, the
    // current state is reported.
    if (state != nullptr) static_cast<void>(KopGetLinkState(handle, state));
    return KOP_SUCCESS;
}

// The link belongs to the parent, so state, capabilities and media type are all asked of its
// handle, which must be open.
uint32_t _KopTambVirtGetLinkState(KOP_ADAPTER_HANDLE handle, KOP_LINK_STATE* state) {
    return KopGetLinkState(handle->ParentHandle, state);
}

uint32_t _KopTambVirtGetLinkCapabilities(KOP_ADAPTER_HANDLE handle, uint32_t* capabilities) {
    return KopGetLinkCapabilities(handle->ParentHandle, capabilities);
}

uint32_t _KopTambVirtGetMediaType(KOP_ADAPTER_HANDLE handle) { return KopGetMediaType(handle->ParentHandle); }

// Looks up the parent's receive-address entry with this VF's index, the same source
// _KopTambVirtInitHardware uses. The lookup status is dropped.
uint32_t _KopTambVirtReadAdapterMacAddress(KOP_ADAPTER_HANDLE handle, uint8_t* address) {
    static_cast<void>(KopGetRarEntry(handle->ParentHandle, TambVirtIndex(handle), address, nullptr, nullptr));
    return KOP_SUCCESS;
}

// Each VF handle remembers its own last state.
bool _KopTambVirtHasLinkChanged(KOP_ADAPTER_HANDLE handle) {
    // Reads the VF's own status register, not the parent's. A new memory entry counts as "up", so
    // the first call reports a change if the link is down and none if it is up.
    const bool down = (TambVirtRead(handle, kTambVirtStatus) & kTambVirtStatusLinkUp) == 0;
    TambVirtLinkMemory* memory = TambVirtLinkMemoryOf(handle, true);
    // With no room in the table there is nothing to compare with, so no change is reported.
    if (memory == nullptr) return false;
    const bool changed = down != memory->Down;
    memory->Down = down;
    return changed;
}

// ---- sizes and capabilities ----

// The access layer reads the handle's field after the call.
uint32_t _KopTambVirtCalculateMaxPacketSize(KOP_ADAPTER_HANDLE handle) {
    // Stored as well as returned, so both ways of asking give the same number.
    handle->MaxPacketSize = TambVirtMaxPacket();
    return handle->MaxPacketSize;
}
uint32_t _KopTambVirtGetAdapterFamily(KOP_ADAPTER_HANDLE /*handle*/) { return 0; }
uint32_t _KopTambVirtInitializeOffloadCapabilities(KOP_ADAPTER_HANDLE handle) {
    handle->OffloadCapabilities = kTambVirtOffloadCapabilities;
    return KOP_SUCCESS;
}
uint32_t _KopTambVirtGetAdapterMsiXInterruptMask(KOP_ADAPTER_HANDLE /*handle*/) { return kTambVirtMsixMask; }
uint32_t _KopTambVirtGetMsixMemorySize(KOP_ADAPTER_HANDLE /*handle*/) { return KOP_TAMB_MSIX_WINDOW_SIZE; }

// ---- statistics ----

void _KopTambExtendCounter32(uint64_t* slot, uint32_t value, uint32_t* wrap) {
    // A value below the slot's low half means that the 32-bit counter has wrapped. With 0xFFFFFFF0
    // in the slot and 0x10 read, wrap becomes 1 and the slot 0x100000010. An equal value is no
    // wrap, and two wraps between calls count as one, so the counter must be read often enough.
    if (value < static_cast<uint32_t>(*slot)) ++*wrap;
    *slot = uint64_t{*wrap} << 32 | value;
}

// Refreshes the packet counts alone; the octets are folded in _KopTambVirtGetAdapterStatistics.
uint32_t _KopTambVirtUpdateTxRxStatistics(KOP_ADAPTER_HANDLE handle, uint8_t transmit, uint8_t receive) {
    if (transmit != 0) TambVirtFold(handle, kTambVirtStatTxPackets, kTambVirtTxPackets, kTambVirtWrapTxPackets);
    if (receive != 0) TambVirtFold(handle, kTambVirtStatRxPackets, kTambVirtRxPackets, kTambVirtWrapRxPackets);
    return KOP_SUCCESS;
}

// The record is refreshed before the buffer is checked, so a call with a null buffer still updates
// it even though it answers KOP_INVALID_PARAMETER.
uint32_t _KopTambVirtGetAdapterStatistics(KOP_ADAPTER_HANDLE handle, void* buffer, uint32_t size) {
    uint64_t* stats = _KopTambGetFamilyState(handle)->statistics;
    static_cast<void>(_KopTambVirtUpdateTxRxStatistics(handle, 1, 1));
    stats[kTambVirtStatGoodTx] = stats[kTambVirtStatTxPackets];
    stats[kTambVirtStatGoodRx] = stats[kTambVirtStatRxPackets];
    TambVirtFold(handle, kTambVirtStatRxOctets, kTambVirtRxOctets, kTambVirtWrapRxOctets);
    stats[kTambVirtStatRxBytes] = stats[kTambVirtStatRxOctets];
    TambVirtFold(handle, kTambVirtStatTxOctets, kTambVirtTxOctets, kTambVirtWrapTxOctets);
    stats[kTambVirtStatTxBytes] = stats[kTambVirtStatTxOctets];
    // Stored as read, with no wrap count, so this slot stays a 32-bit value.
    stats[kTambVirtStatMulticast] = TambVirtRead(handle, kTambVirtRxMulticast);
    if (buffer == nullptr) return KOP_INVALID_PARAMETER;
    // The caller's buffer must hold the whole record; a larger one is filled just up to the
    // record's size.
    if (size < kTambVirtStatisticsBytes) return KOP_NOT_ENOUGH_SPACE;
    std::memcpy(buffer, stats, kTambVirtStatisticsBytes);
    return KOP_SUCCESS;
}

// ---- descriptor types ----

uint32_t _KopTambVirtSetRxDescriptorType(KOP_ADAPTER_HANDLE handle, uint32_t type) {
    // The requested type is logged when it differs, but each queue ends up as type 1 whatever was
    // asked for.
    if (type != kTambVirtAdvanced)
        KopDebugPrint(KOP_DEBUG_RESET, "_KopTambVirtSetRxDescriptorType forcing advanced descriptor type. %d was requested.\n",
                      type);
    KopTambFamilyState* state = _KopTambGetFamilyState(handle);
    // Remembered because the per-queue set-up in the loop may select another queue; it is put back
    // at the end.
    const uint32_t current = state->current_rx_queue;
    for (uint32_t q = 0; q < state->rx_queue_count; ++q) {
        KopTambRxQueue& rx = state->rx_queues[q].rx;
        if (rx.descriptor_type == kTambVirtAdvanced) continue;
        rx.descriptor_type = kTambVirtAdvanced;
        // A ring built for another type has to be built again. A queue without a ring gets its
        // structures at the next start.
        if (rx.ring != nullptr) _KopTambSetupReceiveStructuresPerQueue(handle, &rx, q);
    }
    if (state->current_rx_queue != current) static_cast<void>(KopSetCurrentRxQueue(handle, current));
    return KOP_SUCCESS;
}

// Forces type 1 as the receive side does, but changes just the record: no ring is rebuilt here.
uint32_t _KopTambVirtSetTxDescriptorType(KOP_ADAPTER_HANDLE handle, uint32_t type) {
    if (type != kTambVirtAdvanced)
        KopDebugPrint(KOP_DEBUG_RESET, "_KopTambVirtSetTxDescriptorType forcing advanced descriptor type. %d was requested.\n",
                      type);
    KopTambFamilyState* state = _KopTambGetFamilyState(handle);
    for (uint32_t q = 0; q < state->tx_queue_count; ++q) {
        KopTambTxQueue& tx = state->tx_queues[q].tx;
        if (tx.descriptor_type == kTambVirtAdvanced) continue;
        tx.descriptor_type = kTambVirtAdvanced;
        KopDebugPrint(KOP_DEBUG_RESET, "Setting TX descriptor type %d\n", kTambVirtAdvanced);
    }
    return KOP_SUCCESS;
}

// ---- units and queues ----

uint32_t _KopTambVirtSetTransmitUnit(KOP_ADAPTER_HANDLE handle, uint8_t enable) {
    // Disabling clears the VF's own queue enables and leaves the parent alone, since other VFs may
    // depend on it. Enabling opens the path from the parent down: the VF's gate, the parent's
    // transmitter, then queue 0.
    if (enable == 0) {
        TambVirtClearQueueEnables(handle, KopGetTxQueueCount(handle), TambVirtTxControl);
        return KOP_SUCCESS;
    }
    KOP_ADAPTER_HANDLE parent = handle->ParentHandle;
    // One bit per VF: index 3 sets bit 3 and leaves the others as they are.
    TambVirtSetBits(parent, kTambVirtPfVfTxEnable, 1u << TambVirtIndex(handle));
    if ((TambVirtRead(parent, kTambVirtPfTctl) & kTambVirtPfTctlEnable) == 0) TambVirtSetBits(parent, kTambVirtPfTctl, kTambVirtPfTctlEnable);
    TambVirtSetBits(handle, TambVirtTxControl(0), kTambVirtQueueEnable);
    return KOP_SUCCESS;
}

// Like the transmit side, disabling touches the VF's queues alone and enabling starts queue 0.
// Here the queue is made ready before the parent's gates are opened.
uint32_t _KopTambVirtSetReceiveUnit(KOP_ADAPTER_HANDLE handle, uint8_t enable) {
    if (enable == 0) {
        TambVirtClearQueueEnables(handle, KopGetRxQueueCount(handle), TambVirtRxControl);
        return KOP_SUCCESS;
    }
    const uint32_t control = TambVirtRead(handle, TambVirtRxControl(0));
    // Queue 0 is switched off and on again, so it restarts even if it was already enabled.
    TambVirtWrite(handle, TambVirtRxControl(0), control & ~kTambVirtQueueEnable);
    TambVirtWrite(handle, TambVirtRxControl(0), control | kTambVirtQueueEnable);
    TambVirtWrite(handle, kTambVirtRxHead0, 0);
    KopTambFamilyState* state = _KopTambGetFamilyState(handle);
    // Tail one below the descriptor count, with the head at 0, hands over all descriptors but one.
    // The count must not be 0, or the subtraction would wrap, so the receive resources have to
    // exist first.
    TambVirtWrite(handle, kTambVirtRxTail0, state->rx_queues[0].rx.descriptor_count - 1);
    KOP_ADAPTER_HANDLE parent = handle->ParentHandle;
    TambVirtSetBits(parent, kTambVirtPfVfRxEnable, 1u << TambVirtIndex(handle));
    // The parent's register is written when at least one of the four bits is missing.
    if ((TambVirtRead(parent, kTambVirtPfRctl) & kTambVirtPfRctlBits) != kTambVirtPfRctlBits)
        TambVirtSetBits(parent, kTambVirtPfRctl, kTambVirtPfRctlBits);
    return KOP_SUCCESS;
}

bool _KopTambVirtIsQueueEnabled(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t transmit) {
    KopTambFamilyState* state = _KopTambGetFamilyState(handle);
    // A queue beyond the direction's count is reported as disabled without a register read.
    if (queue >= (transmit != 0 ? state->tx_queue_count : state->rx_queue_count)) return false;
    return (TambVirtRead(handle, transmit != 0 ? TambVirtTxControl(queue) : TambVirtRxControl(queue)) & kTambVirtQueueEnable) != 0;
}

// The VF's pool options live in the parent's VMOLR of its pool (the VF index): its own window ends
// below them.
uint32_t _KopTambVirtSetupReceiveQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue) {
    KopTambFamilyState* state = _KopTambGetFamilyState(handle);
    // Limited to 16 KiB. The size goes into SRRCTL in units of 1024 bytes, so the largest value is
    // 16. Sizes up to 0x800 leave the register's own size field in place.
    const uint32_t buffer = std::min(KopGetMaximumDmaAllocationSize(), kTambVirtReceiveBufferLimit);
    uint32_t srrctl = TambVirtRead(handle, TambVirtSrrctl(queue));
    if (buffer > 0x800) srrctl |= buffer >> 10;
    srrctl &= kTambVirtSrrctlKeep;
    // The mask on the line above has cleared the type field at bits 25 and 26, so the new type
    // stands alone: type 1 with the drop bit adds 0x82000000.
    srrctl |= state->rx_queues[queue].rx.descriptor_type << 25 | kTambVirtSrrctlDrop;
    TambVirtWrite(handle, TambVirtSrrctl(queue), srrctl);
    KopDebugPrint(KOP_DEBUG_RESET | KOP_DEBUG_RECEIVE_SETUP, "Wrote 0x%08x to the SRRCTL%d\n", srrctl, queue);
    KOP_ADAPTER_HANDLE parent = handle->ParentHandle;
    const uint32_t pool = TambVirtVmolr(TambVirtIndex(handle));
    // The bits are added to what the parent's register already holds for this pool.
    const uint32_t vmolr = TambVirtRead(parent, pool) | kTambVirtVmolrBits;
    TambVirtWrite(parent, pool, vmolr);
    KopDebugPrint(KOP_DEBUG_RESET, "Wrote 0x%08x to the VMOLR\n", vmolr);
    return KOP_SUCCESS;
}

// ---- VF mail ----

uint32_t _KopTambSendVirtualFunctionMail(KOP_ADAPTER_HANDLE handle, KOP_MAILBOX_MESSAGE* message) {
    // Fills the VF's slot for sending mail to the physical function. The write and the wait for
    // the acknowledgement are one operation, so both mailbox functions must exist before anything
    // is sent.
    KopTambFamilyState* state = _KopTambGetFamilyState(handle);
    if (state == nullptr || message == nullptr) return KOP_INVALID_PARAMETER;
    mell_hw* hw = &state->hw;
    if (hw->mbx.ops.write == nullptr || hw->mbx.ops.check_for_ack == nullptr) return KOP_NOT_IMPLEMENTED;
    if (mell_write_mbx(hw, message->Words, message->Size, 0) != MELL_SUCCESS) return KOP_TIMEOUT_ERROR;
    for (uint32_t poll = 0; poll < kTambVirtSendAckPolls; ++poll) {
        // Checked before the delay, so a quick acknowledgement returns at once. A timeout means
        // that the message was written but not acknowledged in time.
        if (mell_check_for_ack(hw, 0) == MELL_SUCCESS) return KOP_SUCCESS;
        KopDelayMilliseconds(kTambVirtSendAckPollMs);
    }
    return KOP_TIMEOUT_ERROR;
}

// The VF's side of receiving: it polls its own mailbox, index 0, where
// _KopTambRcvPhysicalFunctionMail watches the parent's cause register for one VF's bit.
uint32_t _KopTambRcvVirtualFunctionMail(KOP_ADAPTER_HANDLE handle, KOP_MAILBOX_MESSAGE* message) {
    KopTambFamilyState* state = _KopTambGetFamilyState(handle);
    if (state == nullptr || message == nullptr) return KOP_INVALID_PARAMETER;
    mell_hw* hw = &state->hw;
    if (hw->mbx.ops.read == nullptr || hw->mbx.ops.check_for_msg == nullptr) return KOP_NOT_IMPLEMENTED;
    // 501 polls with 1 ms between them make a wait of about 500 ms before the timeout.
    for (uint32_t poll = 0; poll < kTambVirtReceivePolls; ++poll) {
        if (poll != 0) KopDelayMilliseconds(1);
        if (mell_check_for_msg(hw, 0) == MELL_SUCCESS) {
            static_cast<void>(mell_read_mbx(hw, message->Words, message->Size, 0));
            return KOP_SUCCESS;
        }
    }
    return KOP_TIMEOUT_ERROR;
}
