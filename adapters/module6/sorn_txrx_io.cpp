// Adapter module 6: packets on the transmit and receive queues: loading and posting many packets,
// single sends with a family-made or a caller's descriptor, push mode, the confirmation wait, the
// per-packet offloads, and receiving with the receive status word.
#include <cstring>

#include "kopdebug.h"
#include "kopgeneric.h"
#include "kopmemory.h"
#include "kopos.h"
#include "koptime.h"
#include "sorn_txrx.h"

namespace {

constexpr const char* kSornIoFile = "adapters/module6/sorn_txrx_io";
constexpr uint32_t kSornIoLogEntry = 0x10000;
constexpr uint32_t kSornIoLogMode = 0x18;
constexpr uint32_t kSornIoLogDetail = 0x20;
constexpr uint32_t kSornIoNone = 0xFFFFFFFF;
constexpr uint8_t kSornIoFlags = KOP_SORN_TXD_ALWAYS | KOP_SORN_TXD_CHECKSUM;  // 0x64
// The VLAN option takes its tag from the upper 16 bits of the same options word. Of the two
// checksum options, the one that turns the checksum off wins when both are set.
constexpr uint32_t kSornIoOptionVlan = 0x4, kSornIoOptionChecksum = 0x1, kSornIoOptionNoChecksum = 0x10;
// The union of the offload bits that _KopSornSetupOffloadInDescriptor tests: 0x1, 0x4, 0x8, 0x2000
// and 0x20000. The RSS bit is not in it, so RSS alone does not send a packet through that
// function.
constexpr uint32_t kSornIoOffloads = 0x2200D;
constexpr uint32_t kSornIoSegmentOffloads = 0x2000 | 0x20000;
constexpr uint32_t kSornIoRssOffload = 0x1000000;
// Segmentation limits: headers of up to 168 bytes in total, which also fits the descriptor's 8-bit
// HeaderLength, and segments of at least 65 bytes.
constexpr uint32_t kSornIoMaxHeader = 168, kSornIoMinSegment = 65;
// Both values only choose a log message on receive; a packet of such a length is still copied out
// and its descriptor returned.
constexpr uint32_t kSornIoTooLarge = 15361, kSornIoTooSmall = 14;
constexpr uint32_t kSornIoTxBytes = sizeof(KopSornTxDescriptor);
constexpr uint32_t kSornIoRxBytes = sizeof(KopSornRxDescriptor);

// A handle without family state counts as pull mode (0), so senders fall back to the tail
// register.
uint32_t SornIoMode(KOP_ADAPTER_HANDLE handle) {
    KopSornFamilyState* state = _KopSornGetFamilyState(handle);
    return state == nullptr ? 0 : state->DefaultTxMode;
}

// The index is not checked here, so callers must wrap it to the ring first. The offset is computed
// in 64 bits, and the ring is written through the copy helper, not through a pointer to the
// descriptor.
void SornIoWriteTx(KopSornTxQueue* tx, uint32_t index, const KopSornTxDescriptor& d) {
    KopUtoKMemcpy(tx->Ring + uint64_t{index} * kSornIoTxBytes, &d, kSornIoTxBytes);
}

void SornIoReadTx(const KopSornTxQueue* tx, uint32_t index, KopSornTxDescriptor* d) {
    KopKtoUMemcpy(d, tx->Ring + uint64_t{index} * kSornIoTxBytes, kSornIoTxBytes);
}

// The bit is only added, not cleared, so a descriptor that already carries it keeps it when the
// context has no fabric tag.
void SornIoSetFtag(KOP_ADAPTER_HANDLE handle, KopSornTxDescriptor* d) {
    if (handle->TxOffloadContext.FabricTag == 0) return;
    d->Flags |= KOP_SORN_TXD_FTAG;
    KopDebugPrint(kSornIoLogDetail, "Setting FTAG bit in TX descriptor\n");
}

// A descriptor slot about to carry another buffer gives back the reference it still holds.
void SornIoTakeSlot(KOP_ADAPTER_HANDLE handle, KopSornTxQueue* tx, uint32_t index, uint32_t queue, uint32_t buffer) {
    // The old reference must go before the entry is overwritten, because BufferIndexes is the
    // slot's only record of which pool buffer it holds. The new buffer's reference passes to the
    // slot.
    if (tx->BufferIndexes[index] != kSornIoNone) _KopReleaseTransmitBuffer(handle, &tx->BufferIndexes[index], queue);
    tx->BufferIndexes[index] = buffer;
}

}  // namespace

// ---- loading and posting ----

uint32_t _KopSornLoadPackets(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* packets, uint32_t total_size,
                             uint32_t packet_size, uint32_t* count) {
    // Copies packets into pool buffers and writes descriptors for them from the current tail on,
    // without moving the tail, so the device is not told of them yet. _KopSornTransmitPackets does
    // the posting. On success *count becomes the number of descriptors written, which can be more
    // or less than the number of packets.
    KopDebugPrint(kSornIoLogEntry, "Entering %s\n", "_KopSornLoadPackets");
    // A packet must fit one pool buffer and the descriptor's length field.
    if (packets == nullptr || count == nullptr || packet_size == 0 || packet_size > total_size ||
        packet_size > _KopSornBufferSize())
        return KOP_INVALID_PARAMETER;
    // Only whole packets count: 1000 bytes at a packet size of 300 make 3 packets, and the last
    // 100 bytes are ignored.
    const uint32_t wanted = total_size / packet_size;
    uint32_t free = 0;
    // The status can be dropped because free starts at 0: a failed query that leaves it alone ends
    // as "resource unavailable" below.
    static_cast<void>(KopGetTransmitResourceCountOnQueue(handle, queue, &free));
    KopSornTxQueue* tx = _KopSornTxQueueWithRing(handle, queue);
    if (free == 0 || tx == nullptr) return KOP_RESOURCE_UNAVAILABLE;
    const uint32_t n = tx->DescriptorCount;
    uint32_t index = _KopReadMacRegister32Value(handle, tx->TailRegister);
    // The register value becomes a ring index, so a tail outside the ring is refused before
    // anything is allocated.
    if (index >= n) return KOP_RESOURCE_UNAVAILABLE;
    // Keeps the 32-bit product in the allocation from wrapping, which would give an array shorter
    // than the loop below fills.
    if (uint64_t{wanted} * 4 > 0xFFFFFFFFull) return KOP_RESOURCE_ALLOCATION_FAILED;
    auto* buffers = static_cast<uint32_t*>(KopAllocateMemory(wanted * 4, kSornIoFile, __LINE__));
    if (buffers == nullptr) return KOP_RESOURCE_ALLOCATION_FAILED;
    // A count of 0xFFFFFFFF asks for the whole ring whatever is free; other counts are cut to the
    // free descriptors. With 100 free, a count of 300 gives 100.
    const uint32_t descriptors = *count == 0xFFFFFFFF ? n : (*count < free ? *count : free);
    uint32_t loaded = 0;
    for (; loaded < wanted; ++loaded) {
        // Running out of buffers is no error as long as one packet got one; the descriptors then
        // repeat the packets that were loaded.
        const uint32_t buffer = _KopAcquireTransmitBuffer(handle, queue);
        if (buffer == KOP_TRANSMIT_BUFFER_NONE) break;
        buffers[loaded] = buffer;
        KopUtoKMemcpy(handle->TransmitBuffers[buffer].Address, packets + uint64_t{loaded} * packet_size, packet_size);
    }
    if (loaded == 0) {
        KopDebugPrint(kSornIoLogDetail, "Not enough buffers (%d) to transmit any of the requested packets (%d)\n",
                      loaded, wanted);
        KopFreeMemory(buffers, kSornIoFile, __LINE__);
        return KOP_RESOURCE_UNAVAILABLE;
    }
    if (loaded < wanted)
        KopDebugPrint(kSornIoLogDetail,
                      "Not enough buffers (%d) to transmit all packets (%d).Only pakets that have assigned buffer will "
                      "be transmitted\n",
                      loaded, wanted);
    KopSornTxDescriptor d{};
    d.BufferLength = static_cast<uint16_t>(packet_size);
    d.Flags = kSornIoFlags;
    SornIoSetFtag(handle, &d);
    // Loaded descriptors carry the done bit while they wait in the ring; _KopSornTransmitPackets
    // clears it just before it hands them over.
    d.Flags |= KOP_SORN_TXD_DONE;
    uint32_t packet = 0;
    // Descriptors beyond the number of loaded packets start again at the first one. With 3 packets
    // and 8 descriptors the slots carry packets 0, 1, 2, 0, 1, 2, 0, 1.
    for (uint32_t j = 0; j < descriptors; ++j) {
        KopDebugPrint(kSornIoLogDetail, "Copying buffer offset %d to descriptor index %d for packetsize %d\n",
                      packet * packet_size, index, packet_size);
        const uint32_t buffer = buffers[packet];
        // The first use of a buffer takes over the reference from acquiring it; each repeat needs
        // one of its own, because every slot later releases its buffer separately.
        if (j >= loaded) _KopAddTransmitBufferReference(handle, buffer, queue);
        SornIoTakeSlot(handle, tx, index, queue, buffer);
        d.BufferAddress = handle->TransmitBuffers[buffer].PhysicalAddress;
        SornIoWriteTx(tx, index, d);
        index = index + 1 == n ? 0 : index + 1;
        packet = packet + 1 == loaded ? 0 : packet + 1;
    }
    // Packets that got a buffer but no descriptor give it back.
    for (uint32_t i = descriptors; i < loaded; ++i) _KopReleaseTransmitBuffer(handle, &buffers[i], queue);
    // The array was only needed to share buffers out; from here on the slots' BufferIndexes
    // entries hold the references.
    KopFreeMemory(buffers, kSornIoFile, __LINE__);
    *count = descriptors;
    return KOP_SUCCESS;
}

// Posts up to *count descriptors from NextToUse on. With packets given they are loaded first; with
// null the descriptors already in the ring are sent again as they stand. *count returns the number
// handed over, also when a push fails partway.
uint32_t _KopSornTransmitPackets(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* packets, uint32_t total_size,
                                 uint32_t packet_size, uint32_t* count) {
    KopDebugPrint(kSornIoLogEntry, "Entering %s\n", "_KopSornTransmitPackets");
    if (count == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t posted = *count;
    if (packets != nullptr) {
        const uint32_t status = KopLoadPackets(handle, queue, packets, total_size, packet_size, &posted);
        KopDebugPrint(kSornIoLogDetail, "Packet Count from KopLoadPackets = %d\n", posted);
        if (status != KOP_SUCCESS) return status;
    } else {
        uint32_t free = 0;
        static_cast<void>(_KopGetTransmitDescriptorCountOnQueue(handle, queue, &free));
        // A failed query leaves free at 0, so nothing is posted then.
        if (free < posted) posted = free;
        KopDebugPrint(kSornIoLogDetail, "TX Packet Count = %d\n", posted);
    }
    KopSornTxQueue* tx = _KopSornTxQueueWithRing(handle, queue);
    if (tx == nullptr) return KOP_RESOURCE_UNAVAILABLE;
    const uint32_t n = tx->DescriptorCount;
    // Posting all 256 descriptors of a 256-entry ring would bring the tail back to where it
    // started, which looks the same as posting nothing; 255 is the most that can be told apart.
    if (posted >= n) posted = n - 1;  // the ring is never filled completely
    const bool push = SornIoMode(handle) == 1;
    // A stored index outside the ring restarts at 0 instead of addressing memory past the last
    // descriptor.
    uint32_t index = tx->NextToUse < n ? tx->NextToUse : 0;
    uint32_t status = KOP_SUCCESS;
    uint32_t sent = 0;
    for (; sent < posted; ++sent) {
        KopSornTxDescriptor d{};
        SornIoReadTx(tx, index, &d);
        // The done bit left by loading or by an earlier send must go, or _KopSornConfirmTransmit
        // would take the descriptor as sent at its first look.
        d.Flags &= static_cast<uint8_t>(~KOP_SORN_TXD_DONE);
        SornIoSetFtag(handle, &d);
        const auto* words = reinterpret_cast<const uint32_t*>(&d);
        KopDebugPrint(kSornIoLogDetail, "Setting TX descriptor to: 0x%08x'%08x (Queue=%4d, Packet=%4d)\n", words[3],
                      words[2], queue, sent + 1);
        // The ring copy is written in push mode too, since the confirmation wait and later resends
        // read the descriptor from the ring.
        SornIoWriteTx(tx, index, d);
        if (push) {
            status = _KopSornPushDescriptor(handle, queue, index, &d);
            // Leaves index on the descriptor that failed and does not count it, so NextToUse
            // points at it for the next call.
            if (status != KOP_SUCCESS) break;
        }
        index = index + 1 == n ? 0 : index + 1;
    }
    // One tail write hands over the whole batch. It must follow the descriptor writes, as the
    // device may fetch everything before the new tail at once. In push mode the descriptors have
    // already been delivered one by one.
    if (!push) KopWriteMacRegister32(handle, tx->TailRegister, index);
    tx->NextToUse = index;
    *count = sent;
    return status;
}

uint32_t _KopSornPushDescriptor(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint32_t index,
                                const KopSornTxDescriptor* descriptor) {
    // Each queue's window holds 256 descriptors of 4 words, exactly the stride of 0x400; index 256
    // would land in the next queue's window.
    if (index >= KOP_SORN_PUSH_DESCRIPTORS) {
        KopDebugPrint(kSornIoLogMode, "Error: Descriptor index too large in push mode (%d).\n", index);
        return KOP_INVALID_PARAMETER;
    }
    uint32_t words[4];
    // Copying into plain words avoids reading the packed descriptor through a pointer of another
    // type.
    std::memcpy(words, descriptor, sizeof(words));
    // Queue 2, index 5 gives 0x40000 + 0x800 + 0x14 = 0x40814, so the words go to 0x40814 through
    // 0x40817.
    const uint32_t base = KOP_SORN_PUSH_BASE + KOP_SORN_PUSH_QUEUE_STRIDE * queue + 4 * index;
    // The words go out in rising order, so the one with the flags byte is written last. A failed
    // write stops the loop and leaves the earlier words in place.
    for (uint32_t k = 0; k < 4; ++k) {
        const uint32_t status = KopWriteMacRegister32(handle, base + k, words[k]);
        if (status != KOP_SUCCESS) return status;
    }
    return KOP_SUCCESS;
}

// ---- single sends ----

uint32_t _KopSornSetupOffloadInDescriptor(KOP_ADAPTER_HANDLE handle, KopSornTxDescriptor* descriptor) {
    // Adds the enabled offloads that fit the packet described by the handle's context.
    // Segmentation is tried first and brings the checksum with it; otherwise a matching checksum
    // offload is enough. The descriptor stays untouched on failure.
    const uint32_t enabled = handle->OffloadMode;
    const KOP_TX_OFFLOAD_CONTEXT& c = handle->TxOffloadContext;
    const uint32_t flags = c.HeaderFlags;
    if ((enabled & kSornIoSegmentOffloads) != 0 && (flags & 0x10) != 0) {
        const uint32_t header = uint32_t{c.L2Length} + c.L3Length + c.L4Length;
        // Headers of 14 + 20 + 20 = 54 bytes with a segment size of 1460 pass; a segment size of
        // 64 is refused.
        if (header > kSornIoMaxHeader || c.TcpSegmentSize < kSornIoMinSegment) return KOP_INVALID_PARAMETER;
        descriptor->Flags |= KOP_SORN_TXD_SEGMENT | KOP_SORN_TXD_CHECKSUM;
        descriptor->SegmentSize = static_cast<uint16_t>(c.TcpSegmentSize);
        descriptor->HeaderLength = static_cast<uint8_t>(header);
        return KOP_SUCCESS;
    }
    // Each enable bit counts only together with its own header flag: 0x4 with 0x10, 0x8 with 0x20,
    // and 0x1 with either bit of 0x3.
    if (((enabled & 0x4) && (flags & 0x10)) || ((enabled & 0x8) && (flags & 0x20)) ||
        ((enabled & 0x1) && (flags & 0x3))) {
        descriptor->Flags |= KOP_SORN_TXD_CHECKSUM;
        return KOP_SUCCESS;
    }
    // No offload matched. That is accepted only with the RSS bit enabled; otherwise the caller
    // gives up the send.
    return (enabled & kSornIoRssOffload) != 0 ? KOP_SUCCESS : KOP_INVALID_PARAMETER;
}

// Builds a descriptor from the options and the handle's offloads, then sends it through the access
// layer's entry point, which adds the buffer address and length on the way.
uint32_t _KopSornTransmitDataOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* data, uint32_t size,
                                     uint32_t* options) {
    KopDebugPrint(kSornIoLogEntry, "Entering %s\n", "_KopSornTransmitDataOnQueue");
    KopSornTxDescriptor d{};
    d.Flags = kSornIoFlags;
    if (options != nullptr) {
        // An options word of 0x00640004 sets VLAN tag 0x64, that is 100.
        if (*options & kSornIoOptionVlan) d.Vlan = static_cast<uint16_t>(*options >> 16);
        if (*options & (kSornIoOptionChecksum | kSornIoOptionNoChecksum))
            d.Flags = (*options & kSornIoOptionNoChecksum) ? KOP_SORN_TXD_ALWAYS : kSornIoFlags;
    }
    // Runs after the options, so a matching offload sets the checksum flag again even when the
    // options had turned it off.
    if ((handle->OffloadMode & kSornIoOffloads) != 0 && handle->TxOffloadContext.HeaderFlags != 0) {
        const uint32_t offload = _KopSornSetupOffloadInDescriptor(handle, &d);
        if (offload != KOP_SUCCESS) return offload;
    }
    return KopTransmitDataAndDescriptorOnQueue(handle, queue, data, size, options, &d);
}

// Sends one descriptor from NextToUse. With data, a pool buffer is filled and its address and
// length replace the caller's; without data, the descriptor goes out exactly as given and the
// slot's buffer record is left alone.
uint32_t _KopSornTransmitDataAndDescriptorOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* data,
                                                  uint32_t size, uint32_t* /*options*/, void* descriptor) {
    KopDebugPrint(kSornIoLogEntry, "Entering %s\n", "_KopSornTransmitDataAndDescriptorOnQueue");
    if (descriptor == nullptr) return KOP_INVALID_PARAMETER;
    KopSornTxQueue* tx = _KopSornTxQueueWithRing(handle, queue);
    if (tx == nullptr) return KOP_RESOURCE_UNAVAILABLE;
    KopSornTxDescriptor d{};
    // Works on a copy, so the caller's descriptor is not changed by the address, length and flags
    // filled in below.
    std::memcpy(&d, descriptor, sizeof(d));
    uint32_t free = 0;
    static_cast<void>(_KopGetTransmitResourceCountOnQueue(handle, queue, &free));
    tx->FreeDescriptors = free;
    // Some descriptors are kept back, one more when flag 0x40 is clear: with 3 free, flags 0x64
    // are sent and flags 0x24 refused.
    const uint32_t needed = (d.Flags & 0x40) != 0 ? 3 : 4;
    if (free < needed) return KOP_RESOURCE_UNAVAILABLE;
    const uint32_t n = tx->DescriptorCount;
    const uint32_t index = tx->NextToUse < n ? tx->NextToUse : 0;
    if (data != nullptr) {
        // The data must fit one pool buffer and the descriptor's 16-bit length.
        if (size > _KopSornBufferSize()) return KOP_INVALID_PARAMETER;
        // The buffer is acquired before the slot is touched, so running out of buffers leaves the
        // ring and NextToUse as they were.
        const uint32_t buffer = _KopAcquireTransmitBuffer(handle, queue);
        if (buffer == KOP_TRANSMIT_BUFFER_NONE) return KOP_RESOURCE_UNAVAILABLE;
        SornIoTakeSlot(handle, tx, index, queue, buffer);
        KopUtoKMemcpy(handle->TransmitBuffers[buffer].Address, data, size);
        d.BufferAddress = handle->TransmitBuffers[buffer].PhysicalAddress;
        d.BufferLength = static_cast<uint16_t>(size);
        SornIoSetFtag(handle, &d);
        // A done bit in the caller's flags would end the confirmation wait before the device has
        // handled the packet.
        d.Flags &= static_cast<uint8_t>(~KOP_SORN_TXD_DONE);
    }
    SornIoWriteTx(tx, index, d);
    // Advanced before the hand-over, and not taken back if that fails. _KopSornConfirmTransmit
    // relies on it to find the descriptor just written.
    tx->NextToUse = index + 1 == n ? 0 : index + 1;
    if (SornIoMode(handle) == 1) return _KopSornPushDescriptor(handle, queue, index, &d);
    return KopWriteMacRegister32(handle, tx->TailRegister, tx->NextToUse);
}

// Polls until the descriptor just before NextToUse has been sent, then releases that slot's
// buffer. Call it right after the send, since another send on the queue would change which
// descriptor is waited for.
uint32_t _KopSornConfirmTransmit(KOP_ADAPTER_HANDLE handle, KopSornTxQueue* tx, uint32_t wait, uint32_t queue) {
    const uint32_t method = KopGetResourceCalculationMethod(handle, true);
    const uint32_t n = tx->DescriptorCount;
    // When the last send wrapped, NextToUse is 0 and the descriptor sits at the ring's end: with
    // 256 entries last is 256 and the slot 255.
    const uint32_t last = tx->NextToUse == 0 ? n : tx->NextToUse;
    const uint32_t tail = _KopReadMacRegister32Value(handle, tx->TailRegister);
    if (wait == 0) return KOP_TRANSMIT_PACKET_TIMED_OUT;
    // The reference given back is the one of the descriptor waited for.
    const uint32_t slot = last - 1;
    // wait is the number of polls, with a microsecond between them, so 1000 waits for roughly a
    // millisecond.
    for (uint32_t i = 0; i < wait; ++i) {
        bool sent = false;
        if (method == KOP_SORN_METHOD_HEAD_WRITEBACK) {
            uint32_t head = 0;
            KopKtoUMemcpy(&head, tx->HeadWriteback, sizeof(head));
            // Head equal to tail means nothing is left to send. The range check keeps the
            // unwritten value 0xFFFFFFFF from matching a tail that reads the same.
            sent = head == tail && head < n;
        } else {
            KopSornTxDescriptor d{};
            SornIoReadTx(tx, slot, &d);
            sent = (d.Flags & KOP_SORN_TXD_DONE) != 0;
        }
        if (sent) {
            // Only the confirmed slot gives its buffer back; earlier slots keep theirs until they
            // are confirmed or reused.
            if (tx->BufferIndexes[slot] != kSornIoNone)
                _KopReleaseTransmitBuffer(handle, &tx->BufferIndexes[slot], queue);
            return KOP_SUCCESS;
        }
        KopDelayMicroseconds(1);
    }
    return KOP_TRANSMIT_PACKET_TIMED_OUT;
}

// A timeout comes after the packet was posted: the descriptor stays in the ring and its slot keeps
// the buffer, so sending again may transmit the data twice.
uint32_t _KopSornTransmitDataOnQueueAndConfirm(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* data, uint32_t size,
                                               uint32_t wait, uint32_t* options) {
    const uint32_t status = _KopSornTransmitDataOnQueue(handle, queue, data, size, options);
    if (status != KOP_SUCCESS) return status;
    KopSornTxQueue* tx = _KopSornTxQueueWithRing(handle, queue);
    return tx == nullptr ? KOP_RESOURCE_UNAVAILABLE : _KopSornConfirmTransmit(handle, tx, wait, queue);
}

uint32_t _KopSornTransmitDataAndDescOnQueueAndConfirm(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* data,
                                                      uint32_t size, uint32_t wait, uint32_t* options,
                                                      void* descriptor) {
    const uint32_t status = _KopSornTransmitDataAndDescriptorOnQueue(handle, queue, data, size, options, descriptor);
    if (status != KOP_SUCCESS) return status;
    KopSornTxQueue* tx = _KopSornTxQueueWithRing(handle, queue);
    return tx == nullptr ? KOP_RESOURCE_UNAVAILABLE : _KopSornConfirmTransmit(handle, tx, wait, queue);
}

// With null data no pool buffer is taken, so the descriptor must already hold a valid buffer
// address and length.
uint32_t _KopSornTransmitDescriptorOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, void* descriptor) {
    return KopTransmitDataAndDescriptorOnQueue(handle, queue, nullptr, 0, nullptr, descriptor);
}

// ---- receive ----

uint32_t _KopSornReceiveStatus(KOP_ADAPTER_HANDLE handle, const KopSornRxDescriptor& d) {
    uint32_t status = 0;
    const uint32_t s = d.Status;
    if ((s & KOP_SORN_RXD_VALID) != 0) {
        status = 0x1;
        if (s & (1u << 12 | 1u << 15)) status |= 0x40;
        if (s & (1u << 11 | 1u << 14)) status |= 0x20;
        if (s & (1u << 13)) status |= 0x100000;
        if (s & (1u << 10)) status |= 0x400000;
    }
    const uint32_t rss_type = d.PacketInfo & 0xF;
    if (rss_type != 0) {
        status |= rss_type << 23;
        // Written only for a packet with an RSS type; after one without, the handle still holds
        // the hash of an earlier packet.
        handle->LastRssHash = d.RssHash;
    }
    if (d.Vlan != 0) {
        status |= uint32_t{d.Vlan} << 16;
        KopDebugPrint(kSornIoLogDetail, "Vlan packet is identified.  VLAN Tag = 0x%04X\n", d.Vlan);
    }
    return status;
}

uint32_t _KopSornReceiveDataOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* buffer, uint32_t* size,
                                    uint32_t* status) {
    KopDebugPrint(kSornIoLogEntry, "Entering %s\n", "_KopSornReceiveDataOnQueue");
    return KopReceiveDataAndDescriptorOnQueue(handle, queue, buffer, size, status, nullptr);
}

// Takes the packet at NextToClean, if the device has finished it, and gives the slot back. Status,
// data and descriptor are each optional, but the packet is consumed even when the caller asks for
// none of them.
uint32_t _KopSornReceiveDataAndDescriptorOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* buffer,
                                                 uint32_t* size, uint32_t* status, void* descriptor) {
    KopSornFamilyState* state = _KopSornGetFamilyState(handle);
    if (state == nullptr || queue >= state->RxQueueCount) return KOP_ADAPTER_HANDLE_INVALID;
    KopSornRxQueue* rx = _KopSornRxQueueWithRing(handle, queue);
    if (rx == nullptr) return KOP_RESOURCE_UNAVAILABLE;
    const uint32_t n = rx->DescriptorCount;
    if (rx->NextToClean >= n) rx->NextToClean = 0;
    const uint32_t index = rx->NextToClean;
    KopSornRxDescriptor d{};
    // The descriptor is copied once, and all later decisions use that copy, not the ring memory
    // the device writes to.
    KopKtoUMemcpy(&d, rx->Ring + uint64_t{index} * kSornIoRxBytes, kSornIoRxBytes);
    // Nothing has been consumed at this point, so the caller can simply poll again.
    if ((d.Status & KOP_SORN_RXD_DONE) == 0) {
        KopDebugPrint(kSornIoLogDetail, "%s: Resource not available (Queue = %d). Descriptor Physical:  %08X'%08X\n",
                      "_KopSornReceiveDataAndDescriptorOnQueue", queue, static_cast<uint32_t>(rx->RingPhysical >> 32),
                      static_cast<uint32_t>(rx->RingPhysical));
        return KOP_RESOURCE_UNAVAILABLE;
    }
    uint32_t w[8];
    std::memcpy(w, &d, sizeof(w));
    KopDebugPrint(kSornIoLogDetail, "Descriptor index: %02u: at [%p]: %08x'%08x|%08x'%08x|%08x'%08x|%08x'%08x\n", index,
                  static_cast<void*>(rx->Ring + uint64_t{index} * kSornIoRxBytes), w[1], w[0], w[3], w[2], w[5], w[4],
                  w[7], w[6]);
    const uint32_t header = d.HeaderInfo >> 5;
    const bool small = (d.HeaderInfo & KOP_SORN_RXD_SMALL) != 0;
    KopDebugPrint(kSornIoLogDetail, "RX descriptor: status = 0x%04x, packet length = %d, hdr length = %d, small = %d\n",
                  d.Status, d.Length, header, small ? 1 : 0);
    // The hash kept in the handle is refreshed only on calls that ask for the status.
    if (status != nullptr) *status = _KopSornReceiveStatus(handle, d);
    if (buffer != nullptr && size != nullptr && *size != 0) {
        // Never more than the receive buffer holds, whatever the descriptor says.
        uint32_t limit = handle->MaxDmaBlockSize;
        // A MaxDmaBlockSize of 0 or one above the buffer size falls back to the size the receive
        // buffers have.
        if (limit == 0 || limit > _KopSornBufferSize()) limit = _KopSornBufferSize();
        uint32_t length = *size;
        if (small) {
            if (header < length) length = header;
            if (limit < length) length = limit;
            KopDebugPrint(kSornIoLogDetail, "%d) Length of the small packet = %d\n", index, length);
        } else {
            // The smallest of the three wins: a caller's 2048 bytes, a packet of 1514 and a limit
            // of 15,360 copy 1514. A caller's buffer that is too short gets a cut packet, and the
            // rest is lost once the slot is returned.
            if (d.Length < length) length = d.Length;
            if (limit < length) length = limit;
            KopDebugPrint(kSornIoLogDetail, "%d) Length of the packet = %d\n", index, length);
            if (d.Length >= kSornIoTooLarge) {
                KopDebugPrint(kSornIoLogDetail, "Error: too large packet received (length = %d)\n", d.Length);
            } else if (d.Length <= kSornIoTooSmall) {
                KopDebugPrint(kSornIoLogDetail, "Error: too small packet received (length = %d)\n", d.Length);
            }
        }
        // Must come before the descriptor is returned, after which the device may overwrite the
        // buffer with a new packet.
        KopKtoUMemcpy(buffer, rx->Buffers[index], length);
        KopDebugPrint(kSornIoLogDetail, "%d) Buffer Address: %p\n", index, static_cast<void*>(rx->Buffers[index]));
        *size = length;
    }
    if (descriptor != nullptr) std::memcpy(descriptor, &d, sizeof(d));
    _KopSornReturnRxDescriptor(handle, queue, index);
    return KOP_SUCCESS;
}

// Puts a consumed slot back into read format, moves the tail and advances NextToClean past it.
// Since NextToClean follows the index passed in, slots must be returned in ring order.
void _KopSornReturnRxDescriptor(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint32_t index) {
    KopSornRxQueue* rx = _KopSornRxQueueWithRing(handle, queue);
    if (rx == nullptr || index >= rx->DescriptorCount) return;
    uint8_t* slot = rx->Ring + uint64_t{index} * kSornIoRxBytes;
    // Saves the written-back form in RingCopy, as the next write to the slot destroys it.
    KopKtoUMemcpy(rx->RingCopy + uint64_t{index} * kSornIoRxBytes, slot, kSornIoRxBytes);
    // The second address lies over the Status field, so writing it also clears the done bit,
    // provided the buffer address is even. Otherwise the slot would read as a finished packet.
    uint64_t read_format[4] = {rx->BufferPhysical[index], rx->BufferPhysical[index], 0, 0};
    // For descriptor types other than 1 the last 16 bytes are kept as they were instead of being
    // zeroed.
    if (rx->DescriptorType != 1) KopKtoUMemcpy(&read_format[2], slot + 16, 16);
    KopUtoKMemcpy(slot, read_format, kSornIoRxBytes);
    // The tail moves only after the slot is rewritten, so that the device does not pick up the old
    // contents as buffer addresses.
    KopWriteMacRegister32(handle, rx->TailRegister, index);
    rx->NextToClean = index + 1 == rx->DescriptorCount ? 0 : index + 1;
}

// ---- transmit mode ----

uint32_t _KopSornGetTxMode(KOP_ADAPTER_HANDLE handle) { return SornIoMode(handle); }

// Changes only the default that the send functions look up on each call. The queues' control
// registers are switched separately by _KopSornSetTxModeInAllQueues, and the two must agree for
// sends to reach the device.
uint32_t _KopSornSetTxMode(KOP_ADAPTER_HANDLE handle, uint32_t mode) {
    KopDebugPrint(kSornIoLogEntry, "Entering %s\n", "_KopSornSetTxMode");
    KopSornFamilyState* state = _KopSornGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    state->DefaultTxMode = mode;
    KopDebugPrint(kSornIoLogMode, "Set the default TX mode to %s\n", mode != 0 ? "Push" : "Pull");
    return KOP_SUCCESS;
}

uint32_t _KopSornGetQueueTxMode(KOP_ADAPTER_HANDLE handle, uint32_t queue) {
    uint32_t control = 0;
    // For queue 3 this is 0x8000 + 0xC0 + 6 = 0x80C6.
    const uint32_t reg = KOP_SORN_TX_QUEUE + KOP_SORN_QUEUE_STRIDE * queue + KOP_SORN_QUEUE_CONTROL;
    if (KopReadMacRegister32(handle, reg, &control) != KOP_SUCCESS) return 2;
    return (control & KOP_SORN_TX_PUSH) != 0 ? 1 : 0;
}

// Brings the push bit of each transmit queue to the wanted mode. It stops at the first failed
// write, leaving the queues before it switched, and returns that status.
uint32_t _KopSornSetTxModeInAllQueues(KOP_ADAPTER_HANDLE handle, uint32_t mode) {
    KopDebugPrint(kSornIoLogEntry, "Entering %s\n", "_KopSornSetTxModeInAllQueues");
    const char* name = mode == 1 ? "Push" : "Pull";
    KopDebugPrint(kSornIoLogMode, "_KopSornSetTxModeInAllQueues: Set TX mode on all queues to %s\n", name);
    const uint32_t queues = _KopSornGetTxQueueCount(handle);
    uint32_t status = KOP_SUCCESS;
    for (uint32_t q = 0; q < queues; ++q) {
        const uint32_t reg = KOP_SORN_TX_QUEUE + KOP_SORN_QUEUE_STRIDE * q + KOP_SORN_QUEUE_CONTROL;
        uint32_t control = 0;
        // A queue whose register cannot be read is skipped and does not show in the returned
        // status.
        if (KopReadMacRegister32(handle, reg, &control) != KOP_SUCCESS) continue;
        // Queues already in the wanted mode are left alone, so the rest of their control word
        // survives.
        if (((control & KOP_SORN_TX_PUSH) != 0) == (mode == 1)) continue;
        // The value replaces the whole control word, so KOP_SORN_TX_ENABLE is written as 0 along
        // with the mode change.
        status = KopWriteMacRegister32(handle, reg, mode == 1 ? KOP_SORN_TX_PUSH : 0);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kSornIoLogMode, "Error: Setting TX mode = %s on queue %d failed.\n", name, q);
            break;
        }
    }
    // Reading queue 0 back serves the log only; a mismatch does not change the returned status.
    const uint32_t queue0 = _KopSornGetQueueTxMode(handle, 0);
    KopDebugPrint(kSornIoLogMode, "Queue 0 is in %s mode.\n", queue0 == 0 ? "Pull" : "Push");
    if (queue0 != mode)
        KopDebugPrint(kSornIoLogMode, "Error: queue 0 TX mode=%s is different than TxMode to set = %s\n",
                      queue0 == 0 ? "Pull" : "Push", name);
    return status;
}

// The handle's maximum buffer size, also the largest packet the access layer's dispatchers pass on.
uint32_t _KopSornCalculateMaxPacketSize(KOP_ADAPTER_HANDLE handle) {
    // Receiving also uses this value as its copy limit and falls back to the buffer size while it
    // is still 0.
    handle->MaxDmaBlockSize = _KopSornBufferSize();
    handle->MaxPacketSize = handle->MaxDmaBlockSize;
    return handle->MaxDmaBlockSize;
}
