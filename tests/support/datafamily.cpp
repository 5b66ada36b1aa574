/*
 * Implements the data path of a register-driven test adapter as functions placed in the handle's
 * call table. DataFamilyOpen builds a DataPort with one DataRing per hardware queue, resets the
 * device and then fills the slots; DataFamilyRelease quiets the device and frees it all. Transmit
 * calls fill a descriptor, then move the tail register; receive calls poll for the done bit, copy
 * the frame out and give the slot back. Ring positions, link changes and counter sums live in the
 * DataPort behind FamilyState. Further groups reach the FIFO, PHY, EEPROM, MSI-X table and
 * time-stamp registers, and need no DataPort.
 */
#include "support/datafamily.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "support/testfamily.h"

namespace {
// File-local names live in their own namespace, so that a unity build of the support files keeps them apart.
namespace datafamily {

// ---- registers of the test device (BAR 0) ----
constexpr uint32_t kControl = 0x2000;
constexpr uint32_t kControlTransmit = 0x1;
constexpr uint32_t kControlReceive = 0x2;
constexpr uint32_t kControlPromiscuous = 0x4;
constexpr uint32_t kControlStoreBad = 0x8;
constexpr uint32_t kControlUnicastPromiscuous = 0x20;
constexpr uint32_t kControlMulticastPromiscuous = 0x40;
constexpr uint32_t kControlStripVlan = 0x10;
constexpr uint32_t kControlVlanFilter = 0x80;
constexpr uint32_t kVlanTable = 0x5800;
constexpr uint32_t kVlanIds = 4096;
constexpr uint32_t kWakeFilters = 0x5440;
constexpr uint32_t kWakeStatus = 0x5444;
constexpr uint32_t kControlReset = 0x80000000;
constexpr uint32_t kLinkControl = 0x2004;
constexpr uint32_t kLinkForce = 0x10000;
constexpr uint32_t kLinkLoopbackShift = 20;
// A four-bit field at bits 20 to 23. DataResetLink writes modes up to 7 into it, so a mode always
// fits: 7 << 20 is 0x700000.
constexpr uint32_t kLinkLoopbackMask = 0xF00000;
constexpr uint32_t kLinkPortEnable = 0x1000000;
constexpr uint32_t kLinkReset = 0x80000000;
constexpr uint32_t kLinkStatus = 0x2008;
constexpr uint32_t kLinkUp = 0x1;
constexpr uint32_t kLinkChanged = 0x2;
constexpr uint32_t kPortSpeeds = 0x200C;
constexpr uint32_t kMacLow = 0x2010;
constexpr uint32_t kMacHigh = 0x2014;
constexpr uint32_t kQueueCounts = 0x2018;
// Each filter takes eight bytes: the low dword holds address bytes 0 to 3, the high dword bytes 4
// and 5 plus the valid flag in bit 31. Filter 2 therefore sits at 0x2110 and 0x2114.
constexpr uint32_t kAddressFilter = 0x2100;
constexpr uint32_t kAddressFilterCount = 16;
constexpr uint32_t kAddressFilterValid = 0x80000000;
constexpr uint32_t kCounters = 0x2200;  // eight counters in the order of DataFamilyStatistics
// Must equal the number of 64-bit fields in DataFamilyStatistics from TxFrames on, since
// DataUpdateTxRxStatistics walks them by index.
constexpr uint32_t kCounterCount = 8;
constexpr uint32_t kTxQueues = 0x3000;
constexpr uint32_t kRxQueues = 0x4000;
// Distance between two queues' register blocks: transmit queue 2 starts at 0x3000 + 2 * 0x40 =
// 0x3080, and its tail register is at 0x3090.
constexpr uint32_t kQueueStride = 0x40;
constexpr uint32_t kQueueBaseLow = 0x00;
constexpr uint32_t kQueueBaseHigh = 0x04;
constexpr uint32_t kQueueLength = 0x08;
constexpr uint32_t kQueueHead = 0x0C;
constexpr uint32_t kQueueTail = 0x10;
constexpr uint32_t kQueueControl = 0x14;
constexpr uint32_t kQueueEnable = 0x1;

// The access layer's speed-and-duplex bits (0x1 to 0x4000).
constexpr uint32_t kSpeedBits = 0x7FFF;
constexpr uint32_t kMaxLoopbackMode = 7;
// A request value for DataLoadPackets, not a number of descriptors: it is replaced by the ring's
// length before the fill loop runs.
constexpr uint32_t kFillRing = 0xFFFFFFFF;
// A confirming transmit looks for the write-back this often.
constexpr uint32_t kConfirmPollMicroseconds = 100;
constexpr uint32_t kDmaAlignment = 128;

// One hardware queue: a descriptor array and one fixed data buffer per descriptor, both in
// device-visible memory. Slot i always uses Buffers[i], so data and descriptor are found by the
// same index. Ring arithmetic is modulo Length, which DataFamilyOpen guarantees to be at least 2.
struct DataRing {
    DataFamilyDescriptor* Descriptors = nullptr;
    uint64_t Physical = 0;
    // CPU addresses of the slot buffers; BufferPhysical holds the device's addresses of the same
    // buffers, in the same order. The two grow and are cleared together.
    std::vector<uint8_t*> Buffers;
    std::vector<uint64_t> BufferPhysical;
    uint32_t Length = 0;
    uint32_t Base = 0;  // register offset of the queue
    // Transmit: the next descriptor software fills (the tail it writes next). Receive: the next
    // descriptor the device completes.
    uint32_t Next = 0;
};

// Everything the data path keeps for one open adapter. DataFamilyOpen allocates it and stores it
// in FamilyState's DataPath; DataFamilyRelease deletes it.
struct DataPort {
    DataFamilyConfig Config;
    std::vector<DataRing> Tx;
    std::vector<DataRing> Rx;
    // Used by DataLoadBlastPacket and by the allocation amount. The OnQueue calls take their queue
    // as an argument and ignore it. The setter's range check and the modulo in DataLoadBlastPacket
    // keep it below Tx.size().
    uint32_t CurrentTx = 0;
    uint32_t CurrentRx = 0;
    bool LinkChanged = false;  // a change the status register showed that HasLinkChanged has not given out
    DataFamilyStatistics Statistics{};
    // Raw register values at the last look, kept so that growth can be worked out as a difference.
    // Clearing the statistics resets the sums but not these.
    uint32_t LastCounters[kCounterCount] = {};
};

TestFamilyState* FamilyStateOf(KOP_ADAPTER_HANDLE handle) { return static_cast<TestFamilyState*>(handle->FamilyState); }
// Dereferences without a check: callable only between a successful DataFamilyOpen and
// DataFamilyRelease. Functions that may run outside that span test the state themselves.
DataPort& PortOf(KOP_ADAPTER_HANDLE handle) { return *static_cast<DataPort*>(FamilyStateOf(handle)->DataPath); }

uint32_t DataRead(KOP_ADAPTER_HANDLE handle, uint32_t offset) {
    return KopReadRegister32(reinterpret_cast<uint8_t*>(handle->RegisterWindow) + offset);
}
void DataWrite(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t value) {
    KopWriteRegister32(reinterpret_cast<uint8_t*>(handle->RegisterWindow) + offset, value);
}
// Read-modify-write of the control register, so that the other modes survive a change of one. The
// reset bit is masked out of the value read, because writing it back would reset the device.
// Several bits may be given at once and are then set or cleared in a single write.
void DataChangeControl(KOP_ADAPTER_HANDLE handle, uint32_t bits, bool set) {
    const uint32_t value = DataRead(handle, kControl) & ~kControlReset;
    DataWrite(handle, kControl, set ? value | bits : value & ~bits);
}

// ---- rings ----

void DataFreeRing(KOP_ADAPTER_HANDLE handle, DataRing& ring) {
    // Copes with a ring that was only partly allocated or never reached: an empty buffer list and
    // a null descriptor pointer are both skipped. The device must have stopped using the memory
    // before this runs, which DataFamilyRelease sees to.
    for (uint8_t* buffer : ring.Buffers) KopFreeDeviceDmaMemory(handle, buffer, __FILE__, __LINE__);
    ring.Buffers.clear();
    ring.BufferPhysical.clear();
    if (ring.Descriptors != nullptr) KopFreeDeviceDmaMemory(handle, ring.Descriptors, __FILE__, __LINE__);
    ring.Descriptors = nullptr;
}

// Allocates the descriptors and then one buffer per slot. A failure leaves what was already
// obtained in the ring and answers false; the caller has to release it, as DataFamilyOpen does
// through DataFamilyRelease. Each buffer is recorded as soon as it exists, so none is lost when a
// later one fails.
bool DataAllocateRing(KOP_ADAPTER_HANDLE handle, DataRing& ring, uint32_t length, uint32_t buffer_size) {
    ring.Length = length;
    ring.Descriptors = static_cast<DataFamilyDescriptor*>(KopAllocateDeviceDmaMemory(
        handle, length * sizeof(DataFamilyDescriptor), kDmaAlignment, &ring.Physical, __FILE__, __LINE__));
    if (ring.Descriptors == nullptr) return false;
    for (uint32_t i = 0; i < length; ++i) {
        uint64_t physical = 0;
        auto* buffer = static_cast<uint8_t*>(
            KopAllocateDeviceDmaMemory(handle, buffer_size, kDmaAlignment, &physical, __FILE__, __LINE__));
        if (buffer == nullptr) return false;
        ring.Buffers.push_back(buffer);
        ring.BufferPhysical.push_back(physical);
    }
    return true;
}

// A fresh receive descriptor: the slot's own buffer, its full capacity as length and a zero
// status. The zero status matters, since a done bit left from the previous lap would read as a new
// frame. The cast loses nothing, because DataFamilyOpen limits BufferSize to 0xFFFF.
DataFamilyDescriptor DataReceiveDescriptor(const DataPort& port, const DataRing& ring, uint32_t index) {
    return {ring.BufferPhysical[index], static_cast<uint16_t>(port.Config.BufferSize), 0, 0};
}

// Programs and enables every queue of a device whose queue registers are cleared (after a device
// reset): transmit rings empty, every receive descriptor but one handed to the device.
void DataProgramQueues(KOP_ADAPTER_HANDLE handle, DataPort& port) {
    for (auto* rings : {&port.Tx, &port.Rx}) {
        const bool receive = rings == &port.Rx;
        for (DataRing& ring : *rings) {
            // Software's position restarts at 0 to agree with a device whose head has just been
            // cleared, which is why this may run only after a device reset.
            ring.Next = 0;
            for (uint32_t i = 0; i < ring.Length; ++i) {
                ring.Descriptors[i] = receive ? DataReceiveDescriptor(port, ring, i) : DataFamilyDescriptor{};
            }
            DataWrite(handle, ring.Base + kQueueBaseLow, static_cast<uint32_t>(ring.Physical));
            DataWrite(handle, ring.Base + kQueueBaseHigh, static_cast<uint32_t>(ring.Physical >> 32));
            DataWrite(handle, ring.Base + kQueueLength, ring.Length);
            // A tail equal to the head means an empty ring, so transmit starts at 0. Receive stops
            // one short of a full lap: with 8 descriptors the tail is 7, the device owns slots 0
            // to 6 and slot 7 is held back.
            DataWrite(handle, ring.Base + kQueueTail, receive ? ring.Length - 1 : 0);
            // Enabling comes last, once the base, length, tail and descriptors are in place; an
            // earlier enable would let the device work from a half-described ring.
            DataWrite(handle, ring.Base + kQueueControl, kQueueEnable);
        }
    }
}

// Switches the enable bit of every queue without touching positions or descriptors, so a stop
// followed by a start carries on where the rings stood.
void DataEnableQueues(KOP_ADAPTER_HANDLE handle, DataPort& port, bool enable) {
    for (auto* rings : {&port.Tx, &port.Rx}) {
        for (DataRing& ring : *rings) DataWrite(handle, ring.Base + kQueueControl, enable ? kQueueEnable : 0);
    }
}

// Device reset: units off, rings emptied, queue registers cleared; then the queues are set up again
// and the receive filtering chosen before (promiscuous, bad frames kept) is restored.
void DataResetDevice(KOP_ADAPTER_HANDLE handle, DataPort& port) {
    // The filter and VLAN modes are read before the reset wipes them. The transmit and receive
    // unit bits are deliberately absent from the mask, so both units are off afterwards and have
    // to be switched on again by the caller.
    const uint32_t kept = DataRead(handle, kControl) & (kControlPromiscuous | kControlStoreBad |
                                                        kControlUnicastPromiscuous | kControlMulticastPromiscuous |
                                                        kControlStripVlan | kControlVlanFilter);
    DataWrite(handle, kControl, kControlReset);
    DataProgramQueues(handle, port);
    // Written after the queues are programmed, so the device has its rings back before the old
    // modes apply. This write also replaces the reset bit with zero.
    DataWrite(handle, kControl, kept);
}

// Descriptors software may still hand to the device (one always stays back, so that a full ring
// differs from an empty one).
uint32_t DataTxFree(KOP_ADAPTER_HANDLE handle, const DataRing& ring) {
    // The device's head tells how far it has got; the modulo keeps an unexpected register value
    // inside the ring.
    const uint32_t head = DataRead(handle, ring.Base + kQueueHead) % ring.Length;
    // Adding Length before subtracting keeps the unsigned result correct after a wrap. With Length
    // 8, Next 2 and head 6, (2 + 8 - 6) % 8 = 4 are in flight, and 8 - 1 - 4 = 3 are free.
    const uint32_t in_flight = (ring.Next + ring.Length - head) % ring.Length;
    return ring.Length - 1 - in_flight;
}

// A look at a receive ring reads its head first: the device delivers what is due on an access,
// and a look that finds nothing new lets the virtual clock move on.
void DataTouchReceive(KOP_ADAPTER_HANDLE handle, const DataRing& ring) { DataRead(handle, ring.Base + kQueueHead); }

// The tail write is what makes descriptors visible to the device, so they must be complete before
// this call. Count must not exceed DataTxFree: going further would let the tail catch up with the
// head, and the full ring would look empty. From Next 6 with Length 8, a count of 3 gives a tail
// of 1.
void DataHandOver(KOP_ADAPTER_HANDLE handle, DataRing& ring, uint32_t count) {
    ring.Next = (ring.Next + count) % ring.Length;
    DataWrite(handle, ring.Base + kQueueTail, ring.Next);
}

// Puts one descriptor at the next slot of the transmit ring, with the data copied into the slot's
// buffer when given, and hands it over. The slot used comes back in *index.
uint32_t DataPlaceTransmit(KOP_ADAPTER_HANDLE handle, uint32_t queue, const uint8_t* data, uint32_t size,
                           DataFamilyDescriptor descriptor, uint32_t* index) {
    DataPort& port = PortOf(handle);
    if (queue >= port.Tx.size()) return KOP_INVALID_PARAMETER;
    DataRing& ring = port.Tx[queue];
    if (data != nullptr) {
        // Size is checked only when there is data to copy. Without data the descriptor's own
        // address and length go to the device as the caller wrote them.
        if (size == 0 || size > port.Config.BufferSize) return KOP_INVALID_PARAMETER;
    }
    // Tested before the copy, because the next slot's buffer may still belong to a frame the
    // device has not sent.
    if (DataTxFree(handle, ring) == 0) return KOP_RESOURCE_UNAVAILABLE;
    if (data != nullptr) {
        std::memcpy(ring.Buffers[ring.Next], data, size);
        descriptor.Address = ring.BufferPhysical[ring.Next];
        descriptor.Length = static_cast<uint16_t>(size);
    }
    // A done bit in the caller's descriptor would make DataConfirm report success before the
    // device had sent anything.
    descriptor.Status = 0;
    ring.Descriptors[ring.Next] = descriptor;
    if (index != nullptr) *index = ring.Next;
    DataHandOver(handle, ring, 1);
    return KOP_SUCCESS;
}

// Waits up to the time-out for the device's write-back of a transmit descriptor.
uint32_t DataConfirm(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint32_t index, uint32_t timeout_ms) {
    // Polls the descriptor in memory, not a register, so it needs the report-status option set on
    // that descriptor; the confirming callers add it themselves. The index must be the one
    // DataPlaceTransmit gave back.
    const DataRing& ring = PortOf(handle).Tx[queue];
    // The product is computed in 64 bits so that long time-outs do not wrap. 1000 ms gives 1000 *
    // 1000 / 100 = 10000 polls. A time-out of 0 gives no waiting but still one look, since the
    // status is tested before the limit.
    const uint64_t polls = uint64_t{timeout_ms} * 1000 / kConfirmPollMicroseconds;
    for (uint64_t poll = 0;; ++poll) {
        if ((ring.Descriptors[index].Status & kDataFamilyDone) != 0) return KOP_SUCCESS;
        if (poll >= polls) return KOP_TRANSMIT_PACKET_TIMED_OUT;
        KopDelayMicroseconds(kConfirmPollMicroseconds);
    }
}

// ---- start, stop, reset, units ----

uint32_t DataStartAdapter(KOP_ADAPTER_HANDLE handle) {
    // Enables the queues only. The transmit and receive units keep their state, so after an open,
    // reset or stop frames flow only once SetTransmitUnit and SetReceiveUnit have switched them
    // on.
    DataEnableQueues(handle, PortOf(handle), true);
    handle->Stopped = 0;
    return KOP_SUCCESS;
}

uint32_t DataStopAdapter(KOP_ADAPTER_HANDLE handle) {
    // The units go off before the queues, so that no unit is still running when its queue is
    // disabled. Ring contents are left alone; only a reset empties them.
    DataChangeControl(handle, kControlTransmit | kControlReceive, false);
    DataEnableQueues(handle, PortOf(handle), false);
    handle->Stopped = 1;
    return KOP_SUCCESS;
}

uint32_t DataResetAdapter(KOP_ADAPTER_HANDLE handle) {
    // Frames waiting in the receive rings and descriptors not yet sent are lost, because every
    // descriptor is rewritten. The device reset also enables all queues, but the two units stay
    // off.
    DataResetDevice(handle, PortOf(handle));
    return KOP_SUCCESS;
}

uint32_t DataSetTransmitUnit(KOP_ADAPTER_HANDLE handle, uint8_t enable) {
    DataChangeControl(handle, kControlTransmit, enable != 0);
    return KOP_SUCCESS;
}

uint32_t DataSetReceiveUnit(KOP_ADAPTER_HANDLE handle, uint8_t enable) {
    DataChangeControl(handle, kControlReceive, enable != 0);
    return KOP_SUCCESS;
}

// Mode bits: 0x1 every unicast frame, 0x2 every multicast frame; any other bit takes every frame.
uint32_t DataSetPromiscuousMode(KOP_ADAPTER_HANDLE handle, uint32_t mode) {
    // Each call sets or clears all three bits, so a mode replaces the previous one. Mode 0x3 sets
    // the unicast and multicast bits but not the take-everything bit; mode 0x4 sets only the
    // latter; mode 0 clears them all.
    DataChangeControl(handle, kControlUnicastPromiscuous, (mode & 0x1) != 0);
    DataChangeControl(handle, kControlMulticastPromiscuous, (mode & 0x2) != 0);
    DataChangeControl(handle, kControlPromiscuous, (mode & ~0x3u) != 0);
    return KOP_SUCCESS;
}

uint32_t DataSetStoreBadPacket(KOP_ADAPTER_HANDLE handle, uint8_t enable) {
    DataChangeControl(handle, kControlStoreBad, enable != 0);
    return KOP_SUCCESS;
}

// ---- queues ----

uint32_t DataGetTxQueueCount(KOP_ADAPTER_HANDLE handle) { return static_cast<uint32_t>(PortOf(handle).Tx.size()); }
uint32_t DataGetRxQueueCount(KOP_ADAPTER_HANDLE handle) { return static_cast<uint32_t>(PortOf(handle).Rx.size()); }
uint32_t DataGetCurrentTxQueue(KOP_ADAPTER_HANDLE handle) { return PortOf(handle).CurrentTx; }
uint32_t DataGetCurrentRxQueue(KOP_ADAPTER_HANDLE handle) { return PortOf(handle).CurrentRx; }

uint32_t DataSetCurrentTxQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue) {
    DataPort& port = PortOf(handle);
    if (queue >= port.Tx.size()) return KOP_INVALID_PARAMETER;
    port.CurrentTx = queue;
    return KOP_SUCCESS;
}

uint32_t DataSetCurrentRxQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue) {
    DataPort& port = PortOf(handle);
    if (queue >= port.Rx.size()) return KOP_INVALID_PARAMETER;
    port.CurrentRx = queue;
    return KOP_SUCCESS;
}

bool DataIsQueueEnabled(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t transmit) {
    // A nonzero transmit picks the transmit rings. A queue out of range counts as not enabled,
    // since this call has no status to report an error with.
    const std::vector<DataRing>& rings = transmit != 0 ? PortOf(handle).Tx : PortOf(handle).Rx;
    if (queue >= rings.size()) return false;
    return (DataRead(handle, rings[queue].Base + kQueueControl) & kQueueEnable) != 0;
}

uint32_t DataGetTransmitResourceCountOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint32_t* count) {
    DataPort& port = PortOf(handle);
    if (count == nullptr || queue >= port.Tx.size()) return KOP_INVALID_PARAMETER;
    *count = DataTxFree(handle, port.Tx[queue]);
    return KOP_SUCCESS;
}

// Frames waiting: completed descriptors from the next one on.
uint32_t DataGetReceiveResourceCountOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint32_t* count) {
    DataPort& port = PortOf(handle);
    if (count == nullptr || queue >= port.Rx.size()) return KOP_INVALID_PARAMETER;
    const DataRing& ring = port.Rx[queue];
    // The head read must come before the descriptors are inspected: the device delivers on
    // register access, so a loop over memory alone might never see a new frame.
    DataTouchReceive(handle, ring);
    uint32_t waiting = 0;
    // Bounded at Length - 1, because one descriptor is always held back from the device. The bound
    // also ends the loop on a ring whose slots are all complete.
    while (waiting < ring.Length - 1 &&
           (ring.Descriptors[(ring.Next + waiting) % ring.Length].Status & kDataFamilyDone) != 0) {
        ++waiting;
    }
    *count = waiting;
    return KOP_SUCCESS;
}

// Frames a transmit ring holds at once.
uint32_t DataGetTxResourceAllocationAmount(KOP_ADAPTER_HANDLE handle, uint32_t* count) {
    // Uses the current transmit queue. Length - 1 is the capacity, not the free space: a ring of
    // 64 answers 63 however many frames are in flight.
    DataPort& port = PortOf(handle);
    *count = port.Tx.empty() ? 0 : port.Tx[port.CurrentTx].Length - 1;
    return KOP_SUCCESS;
}

uint32_t DataCalculateMaxPacketSize(KOP_ADAPTER_HANDLE handle) {
    // The result is stored in the handle, not returned; the status says only that it was done.
    handle->MaxPacketSize = PortOf(handle).Config.BufferSize;
    return KOP_SUCCESS;
}

// ---- transmit ----

uint32_t DataTransmitDataOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* data, uint32_t size,
                                 uint32_t* flags) {
    if (data == nullptr) return KOP_INVALID_PARAMETER;
    // A null flags pointer asks for a write-back by default. Flags that are given replace that
    // default entirely, so a caller passing 0 gets no status report.
    const uint32_t options = flags != nullptr ? *flags : kDataFamilyReportStatus;
    // Address and length are zero here because DataPlaceTransmit fills them in from the slot's
    // buffer and the size.
    return DataPlaceTransmit(handle, queue, data, size, {0, 0, 0, options}, nullptr);
}

uint32_t DataTransmitDataOnQueueAndConfirm(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* data, uint32_t size,
                                           uint32_t timeout, uint32_t* flags) {
    if (data == nullptr) return KOP_INVALID_PARAMETER;
    // Unlike the plain transmit, the report-status bit is forced on even over the caller's flags:
    // without the write-back DataConfirm would always run into its time-out.
    const uint32_t options = (flags != nullptr ? *flags : 0) | kDataFamilyReportStatus;
    uint32_t index = 0;
    const uint32_t status = DataPlaceTransmit(handle, queue, data, size, {0, 0, 0, options}, &index);
    return status != KOP_SUCCESS ? status : DataConfirm(handle, queue, index, timeout);
}

// The descriptor forms take a DataFamilyDescriptor; with data the family's buffer replaces its
// address and the size its length, and the caller's flags are added to its options.
uint32_t DataTransmitDataAndDescriptorOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* data, uint32_t size,
                                              uint32_t* flags, void* descriptor) {
    if (descriptor == nullptr) return KOP_INVALID_PARAMETER;
    DataFamilyDescriptor entry;
    // Copied into a local entry, so the caller's descriptor is never changed and need not be
    // aligned for the type.
    std::memcpy(&entry, descriptor, sizeof(entry));
    if (flags != nullptr) entry.Options |= *flags;
    return DataPlaceTransmit(handle, queue, data, size, entry, nullptr);
}

uint32_t DataTransmitDescriptorOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, void* descriptor) {
    // Null data makes DataPlaceTransmit skip both the copy and the size check, so the descriptor
    // goes out with its own address, length and options.
    return DataTransmitDataAndDescriptorOnQueue(handle, queue, nullptr, 0, nullptr, descriptor);
}

uint32_t DataTransmitDataAndDescOnQueueAndConfirm(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* data,
                                                  uint32_t size, uint32_t timeout, uint32_t* flags, void* descriptor) {
    if (descriptor == nullptr) return KOP_INVALID_PARAMETER;
    DataFamilyDescriptor entry;
    std::memcpy(&entry, descriptor, sizeof(entry));
    // The caller's flags are added to the descriptor's options, and the report-status bit is
    // always included for the wait that follows.
    entry.Options |= (flags != nullptr ? *flags : 0) | kDataFamilyReportStatus;
    uint32_t index = 0;
    const uint32_t status = DataPlaceTransmit(handle, queue, data, size, entry, &index);
    return status != KOP_SUCCESS ? status : DataConfirm(handle, queue, index, timeout);
}

// ---- receive ----

// Takes the next completed frame: copies at most *size bytes into the buffer (a null buffer drops
// the frame), gives the descriptor's status and, when asked, the descriptor as written back; then
// hands the descriptor to the device again.
uint32_t DataReceiveDataAndDescriptorOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* buffer, uint32_t* size,
                                             uint32_t* status, void* descriptor) {
    DataPort& port = PortOf(handle);
    if (queue >= port.Rx.size()) return KOP_INVALID_PARAMETER;
    // Size is both the buffer's capacity on entry and the copied length on return, so a buffer
    // without it is refused. With a null buffer the size is neither read nor written.
    if (buffer != nullptr && size == nullptr) return KOP_INVALID_PARAMETER;
    DataRing& ring = port.Rx[queue];
    DataTouchReceive(handle, ring);
    // A copy, because the slot is rewritten for the device further down while the status and the
    // caller's descriptor still need the written-back values.
    const DataFamilyDescriptor done = ring.Descriptors[ring.Next];
    if ((done.Status & kDataFamilyDone) == 0) return KOP_RESOURCE_UNAVAILABLE;
    if (buffer != nullptr) {
        // The smallest of the frame's length, the caller's room and the slot buffer. A 1500-byte
        // frame read into 1000 bytes copies 1000 and sets the size to 1000; the rest is dropped,
        // since the slot is given back anyway.
        const uint32_t length = std::min<uint32_t>({done.Length, *size, port.Config.BufferSize});
        std::memcpy(buffer, ring.Buffers[ring.Next], length);
        *size = length;
    }
    // A stripped VLAN tag reaches the caller in the status's bits 16-31, as the flags hold it; the
    // extended status of the write-back (descriptor bytes 4-7) is added as it is.
    const uint32_t extended = DataFamilySteerReceived(handle, done);
    // Bit 0 of the receive result marks the last piece of a frame.
    if (status != nullptr) {
        *status = done.Status | ((done.Options & 0x1) != 0 ? done.Options & 0xFFFF0000u : 0) | extended;
        // For a piece with more to follow, the done bit is taken out of the reported status,
        // although the call itself still answers success. The caller goes on reading until a
        // result has bit 0 set.
        if ((done.Status & kDataFamilyMore) != 0) *status &= ~uint32_t{kDataFamilyDone};
    }
    if (descriptor != nullptr) std::memcpy(descriptor, &done, sizeof(done));
    // The slot gets a clean descriptor before the tail write below, since from then on the
    // device's limit has moved and the old done bit must not be met on the next lap.
    ring.Descriptors[ring.Next] = DataReceiveDescriptor(port, ring, ring.Next);
    // The slot just taken becomes the one held back; the one held back before goes to the device.
    DataWrite(handle, ring.Base + kQueueTail, ring.Next);
    // With Length 8 and Next 0 the tail was 7. Taking slot 0 writes a tail of 0 and moves Next to
    // 1, so the device now owns slots 1 to 7 and slot 0 is the one held back.
    ring.Next = (ring.Next + 1) % ring.Length;
    return KOP_SUCCESS;
}

uint32_t DataReceiveDataOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* buffer, uint32_t* size,
                                uint32_t* status) {
    return DataReceiveDataAndDescriptorOnQueue(handle, queue, buffer, size, status, nullptr);
}

// ---- packets loaded into the ring, sent again and again ----

// Writes the packets (back to back in the buffer) into the descriptors from the next one on, in
// rotation, without handing them over. *count: descriptors to fill, 0xFFFFFFFF for the whole ring
// (otherwise at most the free ones); written back.
uint32_t DataLoadPackets(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* packets, uint32_t total_size,
                         uint32_t packet_size, uint32_t* count) {
    // Neither Next nor the tail register moves here, so loading again overwrites the same slots.
    // The descriptors go out through DataTransmitPackets, which starts from the same Next.
    DataPort& port = PortOf(handle);
    if (queue >= port.Tx.size() || packets == nullptr || count == nullptr || packet_size == 0) {
        return KOP_INVALID_PARAMETER;
    }
    // At least one whole packet must be present, which also keeps packet_count above zero for the
    // modulo in the loop.
    if (total_size < packet_size || packet_size > port.Config.BufferSize) return KOP_INVALID_PARAMETER;
    DataRing& ring = port.Tx[queue];
    const uint32_t free = DataTxFree(handle, ring);
    if (free == 0) return KOP_RESOURCE_UNAVAILABLE;
    // Whole packets only: 200 bytes in packets of 64 give 3, and the last 8 bytes are not used.
    // Five descriptors then receive packets 0, 1, 2, 0 and 1.
    const uint32_t packet_count = total_size / packet_size;
    *count = *count == kFillRing ? ring.Length : std::min(*count, free);
    for (uint32_t j = 0; j < *count; ++j) {
        const uint32_t index = (ring.Next + j) % ring.Length;
        // The offset into the caller's buffer is computed in 64 bits, so a large buffer cannot
        // make the product wrap.
        std::memcpy(ring.Buffers[index], packets + uint64_t{j % packet_count} * packet_size, packet_size);
        ring.Descriptors[index] = {ring.BufferPhysical[index], static_cast<uint16_t>(packet_size), 0,
                                   kDataFamilyReportStatus};
    }
    return KOP_SUCCESS;
}

// Hands loaded descriptors to the device: with packets, loads them first (KopLoadPackets);
// without, *count of the descriptors from the next one on, at most the free ones.
uint32_t DataTransmitPackets(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* packets, uint32_t total_size,
                             uint32_t packet_size, uint32_t* count) {
    DataPort& port = PortOf(handle);
    // The packets pointer may be null here, unlike in DataLoadPackets: that is how frames loaded
    // earlier are sent once more. The total and packet sizes then play no part.
    if (queue >= port.Tx.size() || count == nullptr) return KOP_INVALID_PARAMETER;
    if (packets != nullptr) {
        // Goes through the public call, not straight to DataLoadPackets. Count may come back as
        // the whole ring's length, and the limit below cuts it to the free descriptors: a ring of
        // 8 is loaded with 8 and sends at most 7.
        const uint32_t status = KopLoadPackets(handle, queue, packets, total_size, packet_size, count);
        if (status != KOP_SUCCESS) return status;
    }
    DataRing& ring = port.Tx[queue];
    *count = std::min(*count, DataTxFree(handle, ring));
    // Descriptors from an earlier round still carry the done bit; it is cleared before the
    // hand-over, so that a later done bit belongs to this round.
    for (uint32_t j = 0; j < *count; ++j) ring.Descriptors[(ring.Next + j) % ring.Length].Status = 0;
    // With no free descriptor the call writes no tail, sets count to 0 and still answers success,
    // so callers have to look at count.
    if (*count != 0) DataHandOver(handle, ring, *count);
    return KOP_SUCCESS;
}

// Loads one packet into the next descriptor of the current transmit queue; a filled ring moves on
// to the next queue.
uint32_t DataLoadBlastPacket(KOP_ADAPTER_HANDLE handle, uint8_t* packet, uint32_t size) {
    DataPort& port = PortOf(handle);
    if (packet == nullptr || size == 0 || size > port.Config.BufferSize || port.Tx.empty()) {
        return KOP_INVALID_PARAMETER;
    }
    DataRing& ring = port.Tx[port.CurrentTx];
    std::memcpy(ring.Buffers[ring.Next], packet, size);
    ring.Descriptors[ring.Next] = {ring.BufferPhysical[ring.Next], static_cast<uint16_t>(size), 0,
                                   kDataFamilyReportStatus};
    // Next advances without a tail write, so the packet stays with software until
    // DataBlastTransmitPackets sets the tail. Until then DataTxFree counts the loaded slots as in
    // flight.
    ring.Next = (ring.Next + 1) % ring.Length;
    // With two queues of 8 descriptors and both positions at 0, the eighth packet brings Next back
    // to 0 and the ninth goes to queue 1. After the last queue the turn returns to queue 0.
    if (ring.Next == 0) port.CurrentTx = (port.CurrentTx + 1) % static_cast<uint32_t>(port.Tx.size());
    return KOP_SUCCESS;
}

// Hands the whole ring but one descriptor to the device, from its head on.
uint32_t DataBlastTransmitPackets(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint32_t* count) {
    DataPort& port = PortOf(handle);
    if (queue >= port.Tx.size() || count == nullptr) return KOP_INVALID_PARAMETER;
    DataRing& ring = port.Tx[queue];
    // Starts at the device's head and ignores Next, because the slots were filled in advance and
    // all but one are to be sent whatever software's position is.
    const uint32_t head = DataRead(handle, ring.Base + kQueueHead) % ring.Length;
    const uint32_t tail = (head + ring.Length - 1) % ring.Length;
    // Clears old done bits from the head up to, but not including, the tail. With Length 8 and
    // head 3 the tail is 2, so slots 3 to 7, 0 and 1 are handed over and count becomes 7.
    for (uint32_t i = head; i != tail; i = (i + 1) % ring.Length) ring.Descriptors[i].Status = 0;
    // Software's position has to follow the tail; DataTxFree then finds no free slot until the
    // device moves its head.
    ring.Next = tail;
    DataWrite(handle, ring.Base + kQueueTail, tail);
    *count = (tail + ring.Length - head) % ring.Length;
    return KOP_SUCCESS;
}

// ---- link ----

uint32_t DataGetLinkState(KOP_ADAPTER_HANDLE handle, KOP_LINK_STATE* state) {
    if (state == nullptr) return KOP_INVALID_PARAMETER;
    const uint32_t status = DataRead(handle, kLinkStatus);
    // The change is remembered in the port, so a state query made between two DataHasLinkChanged
    // calls cannot swallow it, even if the register no longer shows it by then.
    if ((status & kLinkChanged) != 0) PortOf(handle).LinkChanged = true;
    const uint32_t control = DataRead(handle, kLinkControl);
    *state = KOP_LINK_STATE{};
    state->Size = sizeof(KOP_LINK_STATE);
    state->LinkEstablished = (status & kLinkUp) != 0 ? 1 : 0;
    // The upper 16 bits of the status register hold the speed; they are reported only with the
    // link up, and 0 stands for no link.
    state->LinkSpeedDuplex = state->LinkEstablished != 0 ? status >> 16 : 0;
    // Flow control here and the auto-negotiation mode below come from the settings kept in the
    // handle, not from the device; speed, link and loopback mode are what the registers say.
    state->LinkFlowControl = handle->LinkSettings.AutoNegAdvertisedFlowControl;
    state->MediaPresent = state->LinkEstablished;
    state->MediaType = KopGetMediaType(handle);
    state->LoopbackMode = (control & kLinkLoopbackMask) >> kLinkLoopbackShift;
    state->AutoNegMode = handle->LinkSettings.AutoNegEnabled;
    return KOP_SUCCESS;
}

bool DataHasLinkChanged(KOP_ADAPTER_HANDLE handle) {
    DataPort& port = PortOf(handle);
    // A change is given out once: it comes from the remembered flag or the register, and the flag
    // is cleared afterwards. When the flag is already set, the register is not read.
    const bool changed = port.LinkChanged || (DataRead(handle, kLinkStatus) & kLinkChanged) != 0;
    port.LinkChanged = false;
    return changed;
}

// Applies the settings (new ones are kept in the handle): auto-negotiation advertises its speeds;
// otherwise a single speed bit is forced, anything else advertises every speed. Loopback modes
// above 7 leave the port's mode as it is. The link restarts; the state, when asked, is read at once.
uint32_t DataResetLink(KOP_ADAPTER_HANDLE handle, KOP_LINK_SETTINGS* settings, KOP_LINK_STATE* state) {
    // Null settings restart the link with those already stored. The reference below refers to the
    // handle's copy, so it is valid in both cases.
    if (settings != nullptr) handle->LinkSettings = *settings;
    const KOP_LINK_SETTINGS& applied = handle->LinkSettings;
    // Only the present loopback mode is carried over; the speed and force bits are built afresh,
    // so an earlier forced speed does not linger.
    uint32_t control = DataRead(handle, kLinkControl) & kLinkLoopbackMask;
    if (applied.AutoNegEnabled != 0) {
        control |= applied.AutoNegAdvertisedSpeedDuplex & kSpeedBits;
    } else {
        const uint32_t forced = applied.ForcedSpeedDuplex;
        // Forces only a value with exactly one known speed bit. For 0x20, 0x20 & 0x1F is 0, so it
        // is forced; for 0x60, 0x60 & 0x5F is 0x40, so it is not, and the speed bits stay empty.
        if (forced != 0 && (forced & ~kSpeedBits) == 0 && (forced & (forced - 1)) == 0) control |= kLinkForce | forced;
    }
    if (applied.LoopbackMode <= kMaxLoopbackMode) {
        control = (control & ~kLinkLoopbackMask) | applied.LoopbackMode << kLinkLoopbackShift;
    }
    DataWrite(handle, kLinkControl, control | kLinkPortEnable | kLinkReset);
    // Read at once through the public call, with no wait for the link to come up, so the state may
    // still show it down.
    if (state != nullptr) return KopGetLinkState(handle, state);
    return KOP_SUCCESS;
}

uint32_t DataGetLinkSettings(KOP_ADAPTER_HANDLE handle, KOP_LINK_SETTINGS* settings) {
    if (settings == nullptr) return KOP_INVALID_PARAMETER;
    *settings = handle->LinkSettings;
    return KOP_SUCCESS;
}

uint32_t DataGetLinkCapabilities(KOP_ADAPTER_HANDLE handle, uint32_t* capabilities) {
    if (capabilities == nullptr) return KOP_INVALID_PARAMETER;
    *capabilities = DataRead(handle, kPortSpeeds) & kSpeedBits;
    return KOP_SUCCESS;
}

// ---- station address and statistics ----

void DataAddressOf(uint32_t low, uint32_t high, uint8_t* address) {
    // Byte 0 is the lowest byte of the low word: low 0x44332211 and high 0x6655 give
    // 11:22:33:44:55:66. Bits 16 to 31 of the high word are ignored, so a filter's valid flag does
    // not disturb the address.
    for (int i = 0; i < 4; ++i) address[i] = static_cast<uint8_t>(low >> (8 * i));
    address[4] = static_cast<uint8_t>(high);
    address[5] = static_cast<uint8_t>(high >> 8);
}

uint32_t DataReadAdapterMacAddress(KOP_ADAPTER_HANDLE handle, uint8_t* address) {
    if (address == nullptr) return KOP_INVALID_PARAMETER;
    DataAddressOf(DataRead(handle, kMacLow), DataRead(handle, kMacHigh), address);
    return KOP_SUCCESS;
}

// The device's own rule: all frames when promiscuous, else broadcast, its station address and its
// valid address filters.
bool DataCheckMacAdrForQueue(KOP_ADAPTER_HANDLE handle, uint8_t* address, uint32_t /*queue*/) {
    if (address == nullptr) return false;
    const uint32_t control = DataRead(handle, kControl);
    if ((control & kControlPromiscuous) != 0) return true;
    // Bit 0 of the first byte marks a group address, which selects the multicast mode bit; other
    // addresses are tested against the unicast one. A broadcast address passes here too when the
    // multicast bit is set.
    if ((control & ((address[0] & 1) != 0 ? kControlMulticastPromiscuous : kControlUnicastPromiscuous)) != 0) {
        return true;
    }
    static constexpr uint8_t kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    if (std::memcmp(address, kBroadcast, 6) == 0) return true;
    uint8_t entry[6];
    DataAddressOf(DataRead(handle, kMacLow), DataRead(handle, kMacHigh), entry);
    if (std::memcmp(address, entry, 6) == 0) return true;
    if (DataFamilySteerHasAddress(handle, address)) return true;
    for (uint32_t i = 0; i < kAddressFilterCount; ++i) {
        // The high word is read first because it holds the valid flag; an unused filter is skipped
        // without reading its low word.
        const uint32_t high = DataRead(handle, kAddressFilter + 8 * i + 4);
        if ((high & kAddressFilterValid) == 0) continue;
        DataAddressOf(DataRead(handle, kAddressFilter + 8 * i), high, entry);
        if (std::memcmp(address, entry, 6) == 0) return true;
    }
    return false;
}

// Address filter `index` of the device takes the address (valid).
uint32_t DataSetMacAddress(KOP_ADAPTER_HANDLE handle, uint32_t index, uint8_t* address) {
    if (address == nullptr || index >= kAddressFilterCount) return KOP_INVALID_PARAMETER;
    uint32_t low = 0;
    // The inverse of DataAddressOf: starting from byte 3 leaves byte 0 in the lowest bits.
    for (int i = 3; i >= 0; --i) low = low << 8 | address[i];
    DataWrite(handle, kAddressFilter + 8 * index, low);
    // Written second, as it carries the valid flag: a filter that was unused becomes active only
    // with its low half already in place.
    DataWrite(handle, kAddressFilter + 8 * index + 4, kAddressFilterValid | address[4] | address[5] << 8);
    return KOP_SUCCESS;
}

// Wake-up filters: the device's bits (0x02 magic, 0x04 exact, 0x08 multicast, 0x10 broadcast) of
// the filter word; the status word gives the bits that frames matched.
uint32_t DataSetWakeUpFilters(KOP_ADAPTER_HANDLE handle, uint32_t filters) {
    // The mask 0x1E is the sum of the four known filter bits; anything else the caller passes is
    // dropped without an error.
    DataWrite(handle, kWakeFilters, filters & 0x1E);
    return KOP_SUCCESS;
}

uint32_t DataClearWakeUpStatus(KOP_ADAPTER_HANDLE handle) {
    DataWrite(handle, kWakeStatus, 0xFFFFFFFF);
    return KOP_SUCCESS;
}

uint32_t DataGetWakeUpStatus(KOP_ADAPTER_HANDLE handle, uint32_t* status) {
    if (status == nullptr) return KOP_INVALID_PARAMETER;
    *status = DataRead(handle, kWakeStatus);
    return KOP_SUCCESS;
}

// VLAN filtering: the device drops frames whose VLAN id its table does not enable, and strips the
// tag of the frames it keeps.
uint32_t DataSetupVlanFiltering(KOP_ADAPTER_HANDLE handle, uint8_t enable) {
    // Filtering and tag stripping are switched together in one register write, and a device reset
    // keeps both.
    DataChangeControl(handle, kControlVlanFilter | kControlStripVlan, enable != 0);
    return KOP_SUCCESS;
}

bool DataIsVlanIdEnabled(KOP_ADAPTER_HANDLE handle, uint32_t vlan_id) {
    // Ids from 4096 on have no bit in the table; refusing them keeps the read below inside its 128
    // dwords.
    if (vlan_id >= kVlanIds) return false;
    // One bit per id, 32 to a dword: id 100 is bit 4 of dword 3, read at 0x5800 + 12.
    return (DataRead(handle, kVlanTable + 4 * (vlan_id / 32)) & (1u << (vlan_id % 32))) != 0;
}

// The device has one descriptor form (type 0).
uint32_t DataSetDescriptorType(KOP_ADAPTER_HANDLE /*handle*/, uint32_t type) {
    return type == 0 ? KOP_SUCCESS : KOP_INVALID_PARAMETER;
}

// Adds what the device's wrapping counters grew by since the last look.
uint32_t DataUpdateTxRxStatistics(KOP_ADAPTER_HANDLE handle, uint8_t /*transmit*/, uint8_t /*receive*/) {
    DataPort& port = PortOf(handle);
    // Treats the statistics as an array of 64-bit sums beginning at TxFrames, so the field order
    // must match the order of the counter registers.
    uint64_t* sums = &port.Statistics.TxFrames;
    for (uint32_t i = 0; i < kCounterCount; ++i) {
        const uint32_t value = DataRead(handle, kCounters + 4 * i);
        // Unsigned 32-bit subtraction gives the right growth across a wrap: from 0xFFFFFFF0 to
        // 0x10 it is 0x20. That holds as long as a counter wraps no more than once between two
        // looks.
        sums[i] += static_cast<uint32_t>(value - port.LastCounters[i]);
        port.LastCounters[i] = value;
    }
    return KOP_SUCCESS;
}

uint32_t DataGetAdapterStatistics(KOP_ADAPTER_HANDLE handle, void* buffer, uint32_t size) {
    if (buffer == nullptr) return KOP_INVALID_PARAMETER;
    if (size < sizeof(DataFamilyStatistics)) return KOP_NOT_ENOUGH_SPACE;
    // Brings the sums up to date first, so callers need no separate update. A larger buffer than
    // needed is accepted, and only the structure's size is written.
    DataUpdateTxRxStatistics(handle, 1, 1);
    std::memcpy(buffer, &PortOf(handle).Statistics, sizeof(DataFamilyStatistics));
    return KOP_SUCCESS;
}

uint32_t DataClearAdapterStatistics(KOP_ADAPTER_HANDLE handle) {
    // The update before the clear moves LastCounters up to the present values; without it, traffic
    // from before the clear would be added to the new sums at the next look.
    DataUpdateTxRxStatistics(handle, 1, 1);
    PortOf(handle).Statistics = DataFamilyStatistics{};
    return KOP_SUCCESS;
}

// ---- receive queues taken out of and back into service (steering tests) ----

// Takes every descriptor of a receive ring back from the device (waiting frames are dropped) and
// hands the ring over again from the device's head on; the queue's enable bit stays as it is.
void DataRearmReceiveRing(KOP_ADAPTER_HANDLE handle, const DataPort& port, DataRing& ring) {
    // The head register cannot be set from here, so software lines up with the device: with Length
    // 8 and head 5, Next becomes 5 and the tail 4, and the device owns slots 5 to 7 and 0 to 3.
    const uint32_t head = DataRead(handle, ring.Base + kQueueHead) % ring.Length;
    for (uint32_t i = 0; i < ring.Length; ++i) ring.Descriptors[i] = DataReceiveDescriptor(port, ring, i);
    ring.Next = head;
    DataWrite(handle, ring.Base + kQueueTail, (head + ring.Length - 1) % ring.Length);
}

uint32_t DataDisableRxQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue) {
    DataPort& port = PortOf(handle);
    if (queue >= port.Rx.size()) return KOP_INVALID_PARAMETER;
    // Only the enable bit goes; completed frames stay in the ring and can still be read out.
    DataWrite(handle, port.Rx[queue].Base + kQueueControl, 0);
    return KOP_SUCCESS;
}

// The queue is disabled and its descriptors taken back; a start or reset of the adapter enables it.
uint32_t DataFreeReceiveResourcesPerQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue) {
    DataPort& port = PortOf(handle);
    if (queue >= port.Rx.size()) return KOP_INVALID_PARAMETER;
    // Disabled before its descriptors are rewritten, so the device does not fill slots while they
    // are being taken back. No memory is freed here: the buffers stay with the ring until
    // DataFamilyRelease.
    DataWrite(handle, port.Rx[queue].Base + kQueueControl, 0);
    DataRearmReceiveRing(handle, port, port.Rx[queue]);
    return KOP_SUCCESS;
}

uint32_t DataFreeReceiveResources(KOP_ADAPTER_HANDLE handle) {
    DataPort& port = PortOf(handle);
    for (uint32_t q = 0; q < port.Rx.size(); ++q) DataFreeReceiveResourcesPerQueue(handle, q);
    return KOP_SUCCESS;
}

// Every queue has a ring of its own: the destination gets fresh descriptors and is enabled.
uint32_t DataMoveAndSetupRxResourcesToQueue(KOP_ADAPTER_HANDLE handle, uint32_t destination, uint32_t source) {
    DataPort& port = PortOf(handle);
    if (destination >= port.Rx.size() || source >= port.Rx.size()) return KOP_INVALID_PARAMETER;
    // The source queue is checked for range and otherwise not used. The destination loses its
    // waiting frames, and is enabled only after its ring is set up.
    DataRearmReceiveRing(handle, port, port.Rx[destination]);
    DataWrite(handle, port.Rx[destination].Base + kQueueControl, kQueueEnable);
    return KOP_SUCCESS;
}

void DataFillSlots(KOP_ADAPTER_HANDLE handle, const DataFamilyConfig& config) {
    // Writes the data-path functions into the handle's call table; slots not named here keep what
    // they had. Since these functions reach the port through PortOf, the table may be filled only
    // once the port exists.
    KOP_ADAPTER_FUNCTIONS& slots = handle->Functions;
    slots.StartAdapter = DataStartAdapter;
    slots.StopAdapter = DataStopAdapter;
    slots.ResetAdapter = DataResetAdapter;
    slots.SetTransmitUnit = DataSetTransmitUnit;
    slots.SetReceiveUnit = DataSetReceiveUnit;
    slots.SetPromiscuousMode = DataSetPromiscuousMode;
    slots.SetStoreBadPacket = DataSetStoreBadPacket;
    // Without this option the two count slots stay as they were, while the port still has all its
    // queues and the other calls still accept them.
    if (config.QueueCounts) {
        slots.GetTxQueueCount = DataGetTxQueueCount;
        slots.GetRxQueueCount = DataGetRxQueueCount;
    }
    slots.GetCurrentTxQueue = DataGetCurrentTxQueue;
    slots.GetCurrentRxQueue = DataGetCurrentRxQueue;
    slots.SetCurrentTxQueue = DataSetCurrentTxQueue;
    slots.SetCurrentRxQueue = DataSetCurrentRxQueue;
    slots.IsQueueEnabled = DataIsQueueEnabled;
    slots.GetTransmitResourceCountOnQueue = DataGetTransmitResourceCountOnQueue;
    slots.GetReceiveResourceCountOnQueue = DataGetReceiveResourceCountOnQueue;
    slots.GetTxResourceAllocationAmount = DataGetTxResourceAllocationAmount;
    slots.CalculateMaxPacketSize = DataCalculateMaxPacketSize;
    slots.TransmitDataOnQueue = DataTransmitDataOnQueue;
    slots.TransmitDataOnQueueAndConfirm = DataTransmitDataOnQueueAndConfirm;
    slots.TransmitDescriptorOnQueue = DataTransmitDescriptorOnQueue;
    slots.TransmitDataAndDescriptorOnQueue = DataTransmitDataAndDescriptorOnQueue;
    slots.TransmitDataAndDescOnQueueAndConfirm = DataTransmitDataAndDescOnQueueAndConfirm;
    slots.ReceiveDataOnQueue = DataReceiveDataOnQueue;
    slots.ReceiveDataAndDescriptorOnQueue = DataReceiveDataAndDescriptorOnQueue;
    slots.LoadPackets = DataLoadPackets;
    slots.TransmitPackets = DataTransmitPackets;
    slots.LoadBlastPacket = DataLoadBlastPacket;
    slots.BlastTransmitPackets = DataBlastTransmitPackets;
    slots.CheckMacAdrForQueue = DataCheckMacAdrForQueue;
    slots.ResetLink = DataResetLink;
    slots.GetLinkState = DataGetLinkState;
    slots.GetLinkSettings = DataGetLinkSettings;
    slots.GetLinkCapabilities = DataGetLinkCapabilities;
    slots.HasLinkChanged = DataHasLinkChanged;
    slots.ReadAdapterMacAddress = DataReadAdapterMacAddress;
    slots.SetMacAddress = DataSetMacAddress;
    slots.SetTxDescriptorType = DataSetDescriptorType;
    slots.SetupVlanFiltering = DataSetupVlanFiltering;
    slots.IsVlanIdEnabled = DataIsVlanIdEnabled;
    slots.SetRxDescriptorType = DataSetDescriptorType;
    slots.SetWakeUpFilters = DataSetWakeUpFilters;
    slots.ClearWakeUpStatus = DataClearWakeUpStatus;
    slots.GetWakeUpStatus = DataGetWakeUpStatus;
    slots.GetAdapterStatistics = DataGetAdapterStatistics;
    slots.ClearAdapterStatistics = DataClearAdapterStatistics;
    slots.UpdateTxRxStatistics = DataUpdateTxRxStatistics;
    slots.DisableRxQueue = DataDisableRxQueue;
    slots.FreeReceiveResources = DataFreeReceiveResources;
    slots.FreeReceiveResourcesPerQueue = DataFreeReceiveResourcesPerQueue;
    slots.MoveAndSetupRxResourcesToQueue = DataMoveAndSetupRxResourcesToQueue;
}

}  // namespace datafamily
}  // namespace

uint32_t DataFamilyOpen(KOP_ADAPTER_HANDLE handle, const DataFamilyConfig& config) {
    using namespace datafamily;
    TestFamilyState* state = FamilyStateOf(handle);
    // The family's state must already exist and its window must be large enough, since all
    // register accesses use fixed offsets without a check of their own.
    if (state == nullptr || state->WindowSize < kDataFamilyWindowSize) return KOP_INVALID_PARAMETER;
    // The upper limit comes from the descriptor's 16-bit length field: a larger buffer size would
    // be cut off in it.
    if (config.BufferSize == 0 || config.BufferSize > 0xFFFF) return KOP_INVALID_PARAMETER;
    auto* port = new (std::nothrow) DataPort;
    if (port == nullptr) return KOP_RESOURCE_ALLOCATION_FAILED;
    port->Config = config;
    // Stored before anything else can fail, because DataFamilyRelease finds the port here when it
    // cleans up after a failed open.
    state->DataPath = port;

    // One register gives the layout: bits 0 to 7 transmit queues, 8 to 15 receive queues, 16 to 31
    // descriptors per ring. 0x00400201 would mean 1 transmit and 2 receive queues of 64
    // descriptors.
    const uint32_t counts = DataRead(handle, kQueueCounts);
    const uint32_t depth = counts >> 16;
    // One descriptor always stays back, so a ring of 1 could never carry a frame, and a depth of 0
    // would make every ring modulo divide by zero.
    if (depth < 2) {
        DataFamilyRelease(handle);
        return KOP_RESOURCE_UNAVAILABLE;
    }
    port->Tx.resize(counts & 0xFF);
    port->Rx.resize((counts >> 8) & 0xFF);
    for (auto* rings : {&port->Tx, &port->Rx}) {
        const uint32_t base = rings == &port->Tx ? kTxQueues : kRxQueues;
        for (size_t q = 0; q < rings->size(); ++q) {
            DataRing& ring = (*rings)[q];
            // Set before the allocation, so that DataFamilyRelease knows the queue's registers
            // even when its memory could not be obtained.
            ring.Base = base + kQueueStride * static_cast<uint32_t>(q);
            if (!DataAllocateRing(handle, ring, depth, config.BufferSize)) {
                DataFamilyRelease(handle);
                return KOP_RESOURCE_ALLOCATION_FAILED;
            }
        }
    }
    // Needs the allocated rings, because it writes their addresses to the device. It leaves the
    // queues enabled and both units off.
    DataResetDevice(handle, *port);
    handle->LinkSettings.Size = sizeof(KOP_LINK_SETTINGS);
    DataWrite(handle, kLinkControl, kLinkPortEnable | kLinkReset);
    handle->MaxPacketSize = config.BufferSize;
    handle->Stopped = 1;
    // The slots are filled after the last step that can fail, so a failed open leaves the handle's
    // call table untouched.
    DataFillSlots(handle, config);
    DataFamilyFillDiagSlots(handle);
    DataFamilyFillOffloadSlots(handle, config);
    DataFamilyFillSteerSlots(handle);
    DataFamilyFillLinkSlots(handle);
    DataFamilyFillSecSlots(handle);
    return KOP_SUCCESS;
}

void DataFamilyRelease(KOP_ADAPTER_HANDLE handle) {
    using namespace datafamily;
    TestFamilyState* state = FamilyStateOf(handle);
    // Makes the call harmless when nothing was opened or it has already been released.
    if (state == nullptr || state->DataPath == nullptr) return;
    auto* port = static_cast<DataPort*>(state->DataPath);
    // Without a mapped window the registers cannot be reached, but the memory below still has to
    // be freed.
    if (handle->RegisterWindow != 0) {
        // Units and queues are stopped before any ring is freed; otherwise the device could still
        // write into memory that has gone back to the allocator.
        DataChangeControl(handle, kControlTransmit | kControlReceive, false);
        for (auto* rings : {&port->Tx, &port->Rx}) {
            for (DataRing& ring : *rings) {
                // A ring that a failed open never reached has Base 0; writing for it would hit
                // offset 0x14 of the window instead of a queue register.
                if (ring.Base != 0) DataWrite(handle, ring.Base + kQueueControl, 0);
            }
        }
    }
    for (auto* rings : {&port->Tx, &port->Rx}) {
        for (DataRing& ring : *rings) DataFreeRing(handle, ring);
    }
    delete port;
    // Cleared so that a second release, or a later open, does not meet a dangling pointer.
    state->DataPath = nullptr;
}

// ---- diagnostics slots: FIFO, PHY registers, EEPROM words, MSI and MSI-X capabilities ----

namespace {
namespace diagfamily {

constexpr uint32_t kFifoAddress = 0x5000, kFifoData = 0x5004, kFifoSize = 0x5008, kEccControl = 0x500C,
                   kPhyAddress = 0x5010, kPhyData = 0x5014, kPhyStatus = 0x5018, kEepromAddress = 0x5020,
                   kEepromData = 0x5024, kEepromWords = 0x5028;
constexpr uint8_t kCapabilityMsi = 0x05, kCapabilityMsiX = 0x11;
constexpr uint32_t kMsiXTableSizeMask = 0x7FF;

uint32_t Read(KOP_ADAPTER_HANDLE handle, uint32_t offset) {
    return KopReadRegister32(reinterpret_cast<uint8_t*>(handle->RegisterWindow) + offset);
}

void Write(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t value) {
    KopWriteRegister32(reinterpret_cast<uint8_t*>(handle->RegisterWindow) + offset, value);
}

uint32_t GetFifoSize(KOP_ADAPTER_HANDLE handle) { return Read(handle, kFifoSize); }

uint32_t ReadFifo32(KOP_ADAPTER_HANDLE handle, uint32_t dword_index, uint32_t* value) {
    if (value == nullptr) return KOP_INVALID_PARAMETER;
    // The size register counts bytes and the index counts dwords. The product is taken in 64 bits,
    // because index 0x40000000 times 4 would wrap to 0 and pass the check.
    if (uint64_t{dword_index} * 4 >= Read(handle, kFifoSize)) return KOP_INVALID_PARAMETER;
    // The address register selects what the data register shows, so the two accesses form a pair:
    // another FIFO access between them would change the word that is read.
    Write(handle, kFifoAddress, dword_index);
    *value = Read(handle, kFifoData);
    return KOP_SUCCESS;
}

uint32_t WriteFifo32(KOP_ADAPTER_HANDLE handle, uint32_t dword_index, uint32_t value) {
    if (uint64_t{dword_index} * 4 >= Read(handle, kFifoSize)) return KOP_INVALID_PARAMETER;
    Write(handle, kFifoAddress, dword_index);
    Write(handle, kFifoData, value);
    return KOP_SUCCESS;
}

uint32_t ConfigureEcc(KOP_ADAPTER_HANDLE handle, uint8_t enable) {
    Write(handle, kEccControl, enable != 0 ? 1 : 0);
    return KOP_SUCCESS;
}

uint32_t ReadPhyRegister16Ex(KOP_ADAPTER_HANDLE handle, uint32_t page, uint32_t reg, uint16_t* value) {
    if (value == nullptr) return KOP_INVALID_PARAMETER;
    // Page in the upper half, register in the lower: page 2, register 0x10 is 0x00020010. Register
    // bits above 15 are cut off so that they cannot spill into the page.
    Write(handle, kPhyAddress, page << 16 | (reg & 0xFFFF));
    const uint32_t read = Read(handle, kPhyData);
    // The status is read after the data access because it reports on that access. On an error the
    // caller's value is left unwritten.
    if ((Read(handle, kPhyStatus) & 1) != 0) return KOP_INVALID_PHY_REGISTER;
    *value = static_cast<uint16_t>(read);
    return KOP_SUCCESS;
}

uint32_t WritePhyRegister16Ex(KOP_ADAPTER_HANDLE handle, uint32_t page, uint32_t reg, uint16_t value) {
    Write(handle, kPhyAddress, page << 16 | (reg & 0xFFFF));
    Write(handle, kPhyData, value);
    return (Read(handle, kPhyStatus) & 1) != 0 ? KOP_INVALID_PHY_REGISTER : KOP_SUCCESS;
}

uint32_t EepromWords(KOP_ADAPTER_HANDLE handle) { return Read(handle, kEepromWords); }

uint32_t ReadEeprom16(KOP_ADAPTER_HANDLE handle, uint32_t word, uint16_t* value) {
    if (value == nullptr) return KOP_INVALID_PARAMETER;
    // The size is in 16-bit words and is read from the device on every call, so it is never
    // cached.
    if (word >= EepromWords(handle)) return KOP_EEPROM_INDEX_BAD_OUT_RANGE;
    Write(handle, kEepromAddress, word);
    *value = static_cast<uint16_t>(Read(handle, kEepromData));
    return KOP_SUCCESS;
}

uint32_t WriteEeprom16(KOP_ADAPTER_HANDLE handle, uint32_t word, uint16_t value) {
    if (word >= EepromWords(handle)) return KOP_EEPROM_INDEX_BAD_OUT_RANGE;
    Write(handle, kEepromAddress, word);
    Write(handle, kEepromData, value);
    return KOP_SUCCESS;
}

uint32_t GetEepromSize(KOP_ADAPTER_HANDLE handle, uint32_t* size_words) {
    if (size_words == nullptr) return KOP_INVALID_PARAMETER;
    *size_words = EepromWords(handle);
    return KOP_SUCCESS;
}

uint32_t CalculateEepromChecksum(KOP_ADAPTER_HANDLE handle, uint16_t* checksum) {
    if (checksum == nullptr) return KOP_INVALID_PARAMETER;
    // The checksum word itself must exist. This also guarantees that every word read in the loop
    // is in range, so the reads' statuses need no check.
    if (EepromWords(handle) <= kDataFamilyEepromChecksumWord) return KOP_ADAPTER_HAS_NO_EEPROM;
    uint16_t sum = 0;
    for (uint32_t word = 0; word < kDataFamilyEepromChecksumWord; ++word) {
        uint16_t value = 0;
        ReadEeprom16(handle, word, &value);
        // Summed modulo 65536. The checksum is whatever brings the words before it up to
        // kDataFamilyEepromChecksumSum, again modulo 65536; words after the checksum word do not
        // count.
        sum = static_cast<uint16_t>(sum + value);
    }
    *checksum = static_cast<uint16_t>(kDataFamilyEepromChecksumSum - sum);
    return KOP_SUCCESS;
}

uint32_t ValidateEepromChecksum(KOP_ADAPTER_HANDLE handle) {
    uint16_t expected = 0;
    // A success here proves that the checksum word is in range, so the read of the stored value
    // below cannot be refused.
    uint32_t status = CalculateEepromChecksum(handle, &expected);
    if (status != KOP_SUCCESS) return status;
    uint16_t stored = 0;
    ReadEeprom16(handle, kDataFamilyEepromChecksumWord, &stored);
    return stored == expected ? KOP_SUCCESS : KOP_EEPROM_IMAGE_BAD;
}

uint32_t VerifyEepromSizeWord(KOP_ADAPTER_HANDLE handle) {
    uint16_t size_word = 0;
    uint32_t status = ReadEeprom16(handle, kDataFamilyEepromSizeWord, &size_word);
    if (status != KOP_SUCCESS) return status;
    return size_word == EepromWords(handle) ? KOP_SUCCESS : KOP_EEPROM_SIZE_INCORRECT;
}

// The capability's offset in the function's configuration space, 0 when it has none.
uint32_t FindCapability(KOP_ADAPTER_HANDLE handle, uint8_t id, uint32_t* header) {
    // Fills the caller's header, which must have room for KOP_PCI_CONFIG_DWORDS entries, and
    // callers go on to decode the capability from it. A failed read also answers 0; that is
    // unambiguous, since offset 0 holds the vendor id and can never be a capability.
    if (KopReadPciConfigSpace(handle->Location, header, KOP_PCI_CONFIG_DWORDS) != KOP_SUCCESS) return 0;
    uint32_t offset = 0;
    if (KopFindPciCapabilityInBuffer(reinterpret_cast<uint8_t*>(header), id, &offset) == nullptr) return 0;
    return offset;
}

uint32_t GetMsiXCapabilities(KOP_ADAPTER_HANDLE handle, uint32_t* interrupt_mask, uint64_t* table_bar,
                             uint32_t* table_offset, uint32_t* capability_offset, uint8_t* present) {
    uint32_t header[KOP_PCI_CONFIG_DWORDS] = {};
    const uint32_t offset = FindCapability(handle, kCapabilityMsiX, header);
    *present = offset != 0 ? 1 : 0;
    *capability_offset = offset;
    *interrupt_mask = 0;
    *table_bar = 0;
    *table_offset = 0;
    // A function without the capability is not an error: all outputs are already zero, and the
    // present flag tells the caller.
    if (offset == 0) return KOP_SUCCESS;
    const auto* bytes = reinterpret_cast<const uint8_t*>(header);
    // Capability fields are little-endian and are put together byte by byte from the buffer:
    // message control at offset + 2, the table's dword at offset + 4.
    const uint32_t control = bytes[offset + 2] | bytes[offset + 3] << 8;
    const uint32_t table = bytes[offset + 4] | bytes[offset + 5] << 8 | bytes[offset + 6] << 16 |
                           static_cast<uint32_t>(bytes[offset + 7]) << 24;
    // The field holds the number of vectors minus one: a value of 7 means 8 vectors and a mask of
    // 0xFF. From 32 vectors on the mask is all ones, because shifting a 32-bit one by 32 is
    // undefined.
    const uint32_t vectors = (control & kMsiXTableSizeMask) + 1;
    *interrupt_mask = vectors >= 32 ? 0xFFFFFFFF : (1u << vectors) - 1;
    *table_bar = table & 0x7;
    *table_offset = table & ~0x7u;
    return KOP_SUCCESS;
}

// The MSI-X table in BAR 0 at the capability's table offset; its size in bytes (0 without the
// capability or when the table lies beyond the mapped window).
uint32_t MsixTable(KOP_ADAPTER_HANDLE handle, uint32_t* table_offset) {
    uint32_t header[KOP_PCI_CONFIG_DWORDS] = {};
    const uint32_t offset = FindCapability(handle, kCapabilityMsiX, header);
    if (offset == 0) return 0;
    const auto* bytes = reinterpret_cast<const uint8_t*>(header);
    const uint32_t control = bytes[offset + 2] | bytes[offset + 3] << 8;
    const uint32_t table = bytes[offset + 4] | bytes[offset + 5] << 8 | bytes[offset + 6] << 16 |
                           static_cast<uint32_t>(bytes[offset + 7]) << 24;
    // Each table entry takes 16 bytes, so 8 vectors give 128 bytes.
    const uint32_t size = ((control & kMsiXTableSizeMask) + 1) * 16;
    const auto* state = static_cast<const TestFamilyState*>(handle->FamilyState);
    // The low three bits name the BAR, and only BAR 0 is mapped here. The end of the table is
    // computed in 64 bits so that a large offset cannot wrap past the check. The offset is written
    // only when the table is usable.
    if ((table & 0x7) != 0 || uint64_t{table & ~0x7u} + size > state->WindowSize) return 0;
    *table_offset = table & ~0x7u;
    return size;
}

constexpr uint32_t kFlashMode = 0x5448;

uint32_t GetFlashProgrammingMode(KOP_ADAPTER_HANDLE handle) { return Read(handle, kFlashMode); }

uint32_t GetMsixMemorySize(KOP_ADAPTER_HANDLE handle) {
    uint32_t table = 0;
    return MsixTable(handle, &table);
}

uint32_t ReadMsixMemory32(KOP_ADAPTER_HANDLE handle, uint32_t /*index*/, uint32_t* value, uint32_t byte_offset) {
    uint32_t table = 0;
    // A size of 0 refuses every offset, so the table offset is used only after MsixTable has set
    // it. The offset counts bytes from the start of the table; the index argument has no effect.
    if (value == nullptr || byte_offset >= MsixTable(handle, &table)) return KOP_INVALID_PARAMETER;
    *value = Read(handle, table + byte_offset);
    return KOP_SUCCESS;
}

uint32_t WriteMsixMemory32(KOP_ADAPTER_HANDLE handle, uint32_t /*index*/, uint32_t value, uint32_t byte_offset) {
    uint32_t table = 0;
    if (byte_offset >= MsixTable(handle, &table)) return KOP_INVALID_PARAMETER;
    Write(handle, table + byte_offset, value);
    return KOP_SUCCESS;
}

uint32_t GetMsiCapabilities(KOP_ADAPTER_HANDLE handle, uint32_t* capability_offset, uint8_t* present) {
    uint32_t header[KOP_PCI_CONFIG_DWORDS] = {};
    const uint32_t offset = FindCapability(handle, kCapabilityMsi, header);
    *capability_offset = offset;
    *present = offset != 0 ? 1 : 0;
    return KOP_SUCCESS;
}

}  // namespace diagfamily

// The port's time synchronisation (emu/emutimesync.h): system time, latched stamps and the
// receive sequence id, time and clock-rate adjustments.
namespace timesyncfamily {

constexpr uint32_t kSysTimeLow = 0x5304, kSysTimeHigh = 0x5308, kTxLow = 0x530C, kTxHigh = 0x5310,
                   kTxStatus = 0x5314, kRxLow = 0x5318, kRxHigh = 0x531C, kRxStatus = 0x5320,
                   kRxSequenceId = 0x5324, kAdjustLow = 0x5328, kAdjustHigh = 0x532C, kRatePpb = 0x5330,
                   kCaps = 0x5334;
constexpr uint32_t kCapsNoSequenceId = 0x2;

uint64_t Read64(KOP_ADAPTER_HANDLE handle, uint32_t low, uint32_t high) {
    // Two separate 32-bit reads, low half first; the high half is widened to 64 bits before the
    // shift.
    uint64_t value = diagfamily::Read(handle, low);
    return value | uint64_t{diagfamily::Read(handle, high)} << 32;
}

uint32_t GetSystemTime(KOP_ADAPTER_HANDLE handle, uint64_t* time) {
    if (time == nullptr) return KOP_INVALID_PARAMETER;
    *time = Read64(handle, kSysTimeLow, kSysTimeHigh);
    return KOP_SUCCESS;
}

uint32_t GetTxPacketTimestamp(KOP_ADAPTER_HANDLE handle, uint64_t* stamp) {
    if (stamp == nullptr) return KOP_INVALID_PARAMETER;
    // Bit 0 of the status says that a stamp is latched; without it the caller's value stays
    // unwritten.
    if ((diagfamily::Read(handle, kTxStatus) & 1) == 0) return KOP_NO_TIMESTAMP_FOUND;
    *stamp = Read64(handle, kTxLow, kTxHigh);
    // Gives the stamp up with the same write as ClearTxPacketTimestamp, and only after both halves
    // have been read. Each stamp is therefore returned once, and the next call finds none until
    // another frame is stamped.
    diagfamily::Write(handle, kTxStatus, 1);
    return KOP_SUCCESS;
}

uint32_t GetRxPacketTimestamp(KOP_ADAPTER_HANDLE handle, uint64_t* stamp) {
    if (stamp == nullptr) return KOP_INVALID_PARAMETER;
    if ((diagfamily::Read(handle, kRxStatus) & 1) == 0) return KOP_NO_TIMESTAMP_FOUND;
    *stamp = Read64(handle, kRxLow, kRxHigh);
    // As for transmit, the latch is released only once the whole stamp has been read.
    diagfamily::Write(handle, kRxStatus, 1);
    return KOP_SUCCESS;
}

uint32_t ClearTxPacketTimestamp(KOP_ADAPTER_HANDLE handle) {
    diagfamily::Write(handle, kTxStatus, 1);
    return KOP_SUCCESS;
}

uint32_t ClearRxPacketTimestamp(KOP_ADAPTER_HANDLE handle) {
    diagfamily::Write(handle, kRxStatus, 1);
    return KOP_SUCCESS;
}

uint32_t GetRxSequenceId(KOP_ADAPTER_HANDLE handle, uint16_t* sequence_id) {
    if (sequence_id == nullptr) return KOP_INVALID_PARAMETER;
    // The capability word can declare the sequence id absent, so a filled slot may still answer
    // Not Implemented on such a device.
    if ((diagfamily::Read(handle, kCaps) & kCapsNoSequenceId) != 0) return KOP_NOT_IMPLEMENTED;
    *sequence_id = static_cast<uint16_t>(diagfamily::Read(handle, kRxSequenceId));
    return KOP_SUCCESS;
}

uint32_t WriteTimeAdjustment(KOP_ADAPTER_HANDLE handle, int64_t adjustment) {
    // The signed adjustment travels as two's complement in two halves: -1 writes 0xFFFFFFFF to
    // both.
    auto value = static_cast<uint64_t>(adjustment);
    diagfamily::Write(handle, kAdjustLow, static_cast<uint32_t>(value));
    diagfamily::Write(handle, kAdjustHigh, static_cast<uint32_t>(value >> 32));
    return KOP_SUCCESS;
}

// The clock lost `error` ns over `interval` ns: run it faster by that share.
uint32_t AdjustForClockRateError(KOP_ADAPTER_HANDLE handle, uint64_t interval, int64_t error) {
    if (interval == 0) return KOP_INVALID_PARAMETER;
    // The register holds a signed 32-bit rate in parts per billion. The cast through int32_t
    // extends the sign, so a negative rate stays negative in the 64-bit sum.
    auto rate = static_cast<int64_t>(static_cast<int32_t>(diagfamily::Read(handle, kRatePpb)));
    // Adds to the rate in force, so repeated calls build up. An error of 5 ns over 1,000,000 ns
    // adds 5 * 1,000,000,000 / 1,000,000 = 5000 ppb. The product fits in 64 bits for errors up to
    // about 9.2 seconds.
    rate += error * 1'000'000'000 / static_cast<int64_t>(interval);
    diagfamily::Write(handle, kRatePpb, static_cast<uint32_t>(static_cast<int32_t>(rate)));
    return KOP_SUCCESS;
}

}  // namespace timesyncfamily
}  // namespace

// Fills this single slot, which DataFamilyFillDiagSlots leaves alone, so a family chooses
// separately whether to report a flash mode. It needs the state and a large enough window, but no
// open data path.
uint32_t DataFamilyFillFlashModeSlot(KOP_ADAPTER_HANDLE handle) {
    TestFamilyState* state = datafamily::FamilyStateOf(handle);
    if (state == nullptr || state->WindowSize < kDataFamilyWindowSize) return KOP_INVALID_PARAMETER;
    handle->Functions.GetFlashProgrammingMode = diagfamily::GetFlashProgrammingMode;
    return KOP_SUCCESS;
}

uint32_t DataFamilyFillDiagSlots(KOP_ADAPTER_HANDLE handle) {
    using namespace diagfamily;
    TestFamilyState* state = datafamily::FamilyStateOf(handle);
    // Only the family state and its window are required, not a DataPort: the functions below work
    // from registers, configuration space and the window size. The group can therefore be filled
    // without DataFamilyOpen, and on failure no slot is changed.
    if (state == nullptr || state->WindowSize < kDataFamilyWindowSize) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_FUNCTIONS& slots = handle->Functions;
    slots.GetFifoSize = GetFifoSize;
    slots.ReadFifo32 = ReadFifo32;
    slots.TimesyncGetSystemTime = timesyncfamily::GetSystemTime;
    slots.TimesyncGetTxPacketTimestamp = timesyncfamily::GetTxPacketTimestamp;
    slots.TimesyncGetRxPacketTimestamp = timesyncfamily::GetRxPacketTimestamp;
    slots.TimesyncClearTxPacketTimestamp = timesyncfamily::ClearTxPacketTimestamp;
    slots.TimesyncClearRxPacketTimestamp = timesyncfamily::ClearRxPacketTimestamp;
    slots.TimesyncGetRxSequenceId = timesyncfamily::GetRxSequenceId;
    slots.TimesyncWriteTimeAdjustment = timesyncfamily::WriteTimeAdjustment;
    slots.TimesyncAdjustForClockRateError = timesyncfamily::AdjustForClockRateError;
    slots.WriteFifo32 = WriteFifo32;
    slots.ConfigureEcc = ConfigureEcc;
    slots.ReadPhyRegister16Ex = ReadPhyRegister16Ex;
    slots.WritePhyRegister16Ex = WritePhyRegister16Ex;
    slots.ReadEeprom16 = ReadEeprom16;
    slots.WriteEeprom16 = WriteEeprom16;
    slots.GetEepromSize = GetEepromSize;
    slots.CalculateEepromChecksum = CalculateEepromChecksum;
    slots.ValidateEepromChecksum = ValidateEepromChecksum;
    slots.VerifyEepromSizeWord = VerifyEepromSizeWord;
    slots.GetMsiXCapabilities = GetMsiXCapabilities;
    slots.GetMsiCapabilities = GetMsiCapabilities;
    slots.GetMsixMemorySize = GetMsixMemorySize;
    slots.ReadMsixMemory32 = ReadMsixMemory32;
    slots.WriteMsixMemory32 = WriteMsixMemory32;
    return KOP_SUCCESS;
}
