// Adapter module 5: packets through the LAN queues by polling: free transmit descriptors (head or
// descriptor write-back), packet loading and blasting, single sends with their offload and context
// descriptors, completion waits, and receiving with descriptor re-arming.
#include <algorithm>
#include <cstring>

#include "brak_i.h"
#include "brak_osdep.h"
#include "brak_txrx.h"
#include "kop.h"
#include "kopdebug.h"
#include "kopgeneric.h"
#include "kopmemory.h"

namespace {

// Producer and consumer positions in the queue control blocks tie these routines together. A send
// first counts reusable descriptors, which also returns finished buffers to the pool, then takes a
// pool buffer, writes the descriptor into the ring and moves the tail register so the hardware
// sees it. Bursts are prepared in the queue's shadow copy and reach the ring only when they are
// transmitted. A receive looks at the descriptor at NextToCheck, copies the frame out and re-arms
// that slot, which advances NextToCheck. Ring writes must come before the tail write that exposes
// them.
constexpr const char* kBrakIoFile = "adapters/module5/brak_txrx_queue_io";
constexpr uint32_t kBrakIoErrorLog = 0x18;
constexpr uint32_t kBrakIoDetailLog = 0x20;
constexpr uint32_t kBrakIoResourceLog = 0x200000;
constexpr uint32_t kBrakIoTailLog = 0x800000;
constexpr uint32_t kBrakIoHeadWriteback = 4;
constexpr uint32_t kBrakIoReserve = 2;  // descriptors kept back so the tail never reaches the head
// Upper bound on the descriptors one receive call consumes while it skips LLDP frames.
constexpr uint32_t kBrakIoReceivePasses = 5;
constexpr uint16_t kBrakIoLldpType = 0x88CC;
constexpr uint32_t kBrakIoPacketContextChanged = 29;  // byte of the packet context

// Large enough for the double-size receive form. Shorter reads leave the upper qwords zero, so a
// byte count passed with this type must not exceed its four qwords.
struct BrakIoDescriptor {
    uint64_t Qword[4];
};

KopBrakFamilyState* BrakIoState(KOP_ADAPTER_HANDLE handle) { return _KopBrakState(handle); }

// A non-null result guarantees a ring and a nonzero DescriptorCount, so callers may take indexes
// modulo that count without another check.
KopBrakQueueControl* BrakIoTx(KopBrakFamilyState* state, uint32_t queue) {
    if (state == nullptr || state->TxControl == nullptr || queue >= state->TxQueueCount) return nullptr;
    KopBrakQueueControl* tx = &state->TxControl[queue];
    return tx->Ring == nullptr || tx->DescriptorCount == 0 ? nullptr : tx;
}

// DescriptorCount is in base-size slots, and a type 1 descriptor covers two of them. A count of 1
// with type 1 shifts to 0 and is refused here, which keeps the later modulo operations from
// dividing by zero.
KopBrakQueueControl* BrakIoRx(KopBrakFamilyState* state, uint32_t queue) {
    if (state == nullptr || state->RxControl == nullptr || queue >= state->RxQueueCount) return nullptr;
    KopBrakQueueControl* rx = &state->RxControl[queue];
    return rx->Ring == nullptr || rx->RxBuffers == nullptr || (rx->DescriptorCount >> rx->RxDescriptorType) == 0
               ? nullptr
               : rx;
}

// The slot is always in base-size units, so for double-size descriptors the caller must scale the
// index first: descriptor 5 of type 1 starts at slot 10.
BrakIoDescriptor BrakIoReadDescriptor(const uint8_t* ring, uint32_t slot, uint32_t bytes) {
    BrakIoDescriptor d{};
    KopKtoUMemcpy(&d, ring + uint64_t{slot} * BRAK_DESCRIPTOR_BYTES, bytes);
    return d;
}

void BrakIoWriteDescriptor(uint8_t* ring, uint32_t slot, const void* descriptor, uint32_t bytes) {
    KopUtoKMemcpy(ring + uint64_t{slot} * BRAK_DESCRIPTOR_BYTES, descriptor, bytes);
}

// Returns the raw register value. Callers reduce or range-check it before using it as a ring
// index.
uint32_t BrakIoTail(KOP_ADAPTER_HANDLE handle, uint32_t queue) {
    return _KopReadMacRegister32Value(handle, BRAK_QTX_TAIL + 4 * queue);
}

// Counts of 0, 1 and 2 all give 0, which avoids unsigned wraparound. A count of 3 gives 1 and 512
// gives 510.
uint32_t BrakIoFreeAfterReserve(uint32_t count) { return count < kBrakIoReserve + 1 ? 0 : count - kBrakIoReserve; }

// Receive status of a written-back descriptor (the status word the diagnostics read).
uint32_t BrakIoReceiveStatus(KOP_ADAPTER_HANDLE handle, const BrakIoDescriptor& d, bool large) {
    const uint64_t q0 = d.Qword[0];
    const uint64_t q1 = d.Qword[1];
    uint32_t status = 0;
    // Only a descriptor with bit 1 set reports these bits. The three-bit field at bits 19 to 21
    // moves up one place, so a field value of 5 becomes 0x500000.
    if ((q1 & 0x2) != 0) {
        status = 1 | static_cast<uint32_t>(((q1 >> 19) & 0x7) << 20);
        if ((q1 >> 22) & 1) status |= 0x40;
        if ((q1 >> 23) & 1) status |= 0x20;
        if ((q1 >> 24) & 1) status |= 0x1000000;
    }
    // The tag comes from bits 16 to 31 of the first qword and is merged into the upper half of the
    // status.
    if ((q1 & 0x4) != 0) {
        const uint16_t tag = static_cast<uint16_t>(q0 >> 16);
        KopDebugPrint(kBrakIoDetailLog, "Vlan packet is identified.  VLAN Tag = 0x%04X\n", tag);
        status |= uint32_t{tag} << 16;
    }
    // The second tag replaces the whole upper half, so the first tag and the flags placed there do
    // not survive. It exists only in the double-size form.
    if (large && (d.Qword[2] & 0x1) != 0) {
        const uint16_t tag = static_cast<uint16_t>(d.Qword[2] >> 48);  // the u16 at byte 22
        KopDebugPrint(kBrakIoDetailLog, "Vlan packet is identified.  VLAN Tag 2 = 0x%04X\n", tag);
        status = (status & 0xFFFF) | (uint32_t{tag} << 16);
    }
    // Both bits must be set for the upper half of the first qword to count as a hash. It is stored
    // in the handle as a side effect; otherwise LastRssHash keeps its earlier value. The packet
    // type is the eight bits starting at bit 30, just below the length at bit 38, and types not
    // listed get the default pattern.
    if (((q1 >> 12) & 0x3) == 3) {
        handle->LastRssHash = static_cast<uint32_t>(q0 >> 32);
        switch ((q1 >> 30) & 0xFF) {
            case 23:
                status |= 0x1000000;
                break;
            case 26:
                status |= 0x800000;
                break;
            case 89:
                status |= 0x2800000;
                break;
            case 92:
                status |= 0x1800000;
                break;
            default:
                status |= 0x7800000;
                break;
        }
    }
    return status;
}

}  // namespace

// ---- free transmit descriptors ----

uint32_t _KopBrakGetTransmitDescriptorCountOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint32_t* count) {
    // Counting has a side effect: buffers of completed descriptors are released on the way.
    // Senders therefore rely on this call to refill the pool as well as to learn the free space.
    KopBrakFamilyState* state = BrakIoState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (count == nullptr) return KOP_INVALID_PARAMETER;
    KopBrakQueueControl* tx = BrakIoTx(state, queue);
    if (tx == nullptr) {
        *count = 0;
        return KOP_RESOURCE_UNAVAILABLE;
    }
    const uint32_t c = tx->DescriptorCount;
    uint32_t result = 0;
    if (handle->ResourceCalculationMethod[0] == kBrakIoHeadWriteback) {
        KopDebugPrint(kBrakIoResourceLog, "Using Head-Writeback to calculate TX resource count\n");
        uint32_t head = 0;
        // Without a write-back location the head stays 0, which is treated like any other valid
        // head.
        if (tx->TxHead != nullptr) KopKtoUMemcpy(&head, tx->TxHead, sizeof(head));
        // A head outside the ring would index past TxBufferIndex. The result stays 0 in that case,
        // although the call still returns success.
        if (head >= c) {
            KopDebugPrint(kBrakIoResourceLog,
                          "Invalid value read from head writeback: Head = 0x%X, Descriptor count = 0x%X\n", head, c);
        } else {
            const uint32_t tail = BrakIoTail(handle, queue);
            uint32_t k = 0;
            // Free slots run from the tail up to the head. With 512 descriptors, head 100 and tail
            // 40 give 60, reported as 58.
            if (tail < head) {
                k = head - tail;
                KopDebugPrint(kBrakIoResourceLog,
                              "Head > Tail. Tail = %d, Head = %d, Count = %d, returning %d resources\n", tail, head, c,
                              k);
            } else {
                // The unsigned difference may wrap, and adding the count brings it back into
                // range: head 40 and tail 100 of 512 give 452. Equal values mean an empty ring and
                // give the full 512, reported as 510.
                k = head - tail + c;
                KopDebugPrint(kBrakIoResourceLog,
                              "Tail >= Head. Tail = %d, Head = %d, Count = %d, returning %d resources\n", tail, head, c,
                              k);
            }
            // Walks backwards from the slot just before the head, over at most k slots, so
            // descriptors still in flight are not touched. With 8 descriptors, head 2 and tail 6,
            // k is 4 and the walk covers slots 1, 0, 7 and 6. It ends early at the first slot that
            // holds no buffer.
            uint32_t index = head == 0 ? c - 1 : head - 1;
            for (uint32_t released = 0; released < k && k != 0; ++released) {
                if (tx->TxBufferIndex[index] == KOP_TRANSMIT_BUFFER_NONE) break;
                _KopReleaseTransmitBuffer(handle, &tx->TxBufferIndex[index], queue);
                index = index == 0 ? c - 1 : index - 1;
            }
            result = BrakIoFreeAfterReserve(k);
        }
    } else {
        KopDebugPrint(kBrakIoResourceLog, "Using Writeback for TX resource count\n");
        uint32_t clean = 0;
        uint32_t index = tx->NextToUse % c;
        // The test sits at the end because the start slot is also the stop slot. A completely
        // clean ring is counted once around and gives the full count.
        do {
            const BrakIoDescriptor d = BrakIoReadDescriptor(tx->Ring, index, BRAK_DESCRIPTOR_BYTES);
            const uint64_t type = d.Qword[1] & BRAK_TXD_TYPE_MASK;
            const bool blank = d.Qword[0] == 0 && d.Qword[1] == 0;
            // The done mark is left in place, so a later scan can reach the same slot again until
            // a new descriptor overwrites it.
            if (type == BRAK_TXD_TYPE_DONE) {
                _KopReleaseTransmitBuffer(handle, &tx->TxBufferIndex[index], queue);
                ++clean;
            } else if (type == BRAK_TXD_TYPE_CONTEXT || blank) {
                ++clean;
            } else {
                KopDebugPrint(kBrakIoResourceLog,
                              "Desc index %d not clean, TX resources available: %d, 0x%08x'0x%08x 0x%08x'0x%08x\n",
                              index, clean, static_cast<uint32_t>(d.Qword[0] >> 32), static_cast<uint32_t>(d.Qword[0]),
                              static_cast<uint32_t>(d.Qword[1] >> 32), static_cast<uint32_t>(d.Qword[1]));
                // Only the unbroken run after NextToUse is usable, because descriptors are filled
                // in ring order. Five clean slots followed by a pending one give 5, reported as 3.
                break;
            }
            index = (index + 1) % c;
        } while (index != tx->NextToUse % c);
        result = BrakIoFreeAfterReserve(clean);
    }
    KopDebugPrint(kBrakIoResourceLog, "%d TX resources available (lowered by 2 from total available)\n", result);
    *count = result;
    return KOP_SUCCESS;
}

// ---- loading and blasting packets ----

uint32_t _KopBrakLoadPackets(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* data, uint32_t total_size,
                             uint32_t packet_size, uint32_t* count) {
    KopBrakFamilyState* state = BrakIoState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (data == nullptr || count == nullptr || packet_size == 0 || total_size < packet_size)
        return KOP_INVALID_PARAMETER;
    KopBrakQueueControl* tx = BrakIoTx(state, queue);
    if (tx == nullptr) return KOP_RESOURCE_UNAVAILABLE;
    // A packet larger than a pool buffer would be copied past its end.
    if (packet_size > handle->TransmitBufferSize) return KOP_INVALID_PARAMETER;
    // A trailing partial packet is ignored: 1000 bytes in packets of 300 load three packets and
    // leave 100 bytes unused.
    const uint32_t fit = total_size / packet_size;
    uint32_t free = 0;
    KopGetTransmitResourceCountOnQueue(handle, queue, &free);
    if (free == 0) return KOP_RESOURCE_UNAVAILABLE;
    auto* list = static_cast<uint32_t*>(KopAllocateMemory(fit * sizeof(uint32_t), kBrakIoFile, __LINE__));
    if (list == nullptr) return KOP_RESOURCE_ALLOCATION_FAILED;
    uint32_t loaded = 0;
    // Each distinct packet gets one pool buffer. If the pool runs dry, the packets copied so far
    // are kept and repeated to fill the request.
    for (; loaded < fit; ++loaded) {
        const uint32_t index = _KopAcquireTransmitBuffer(handle, queue);
        if (index == KOP_TRANSMIT_BUFFER_NONE) break;
        list[loaded] = index;
        KopUtoKMemcpy(handle->TransmitBuffers[index].Address, data + uint64_t{loaded} * packet_size, packet_size);
    }
    // No buffer was acquired on this path, so the index list is the only thing to give back.
    if (loaded == 0) {
        KopDebugPrint(kBrakIoErrorLog, "Not enough buffers (%d) to transmit any of the requested packets (%d)\n",
                      loaded, fit);
        KopFreeMemory(list, kBrakIoFile, __LINE__);
        return KOP_RESOURCE_UNAVAILABLE;
    }
    if (loaded < fit) {
        KopDebugPrint(kBrakIoErrorLog,
                      "Not enough buffers (%d) to transmit all packets (%d).Only pakets that have assigned buffer will "
                      "be transmitted\n",
                      loaded, fit);
    }
    const uint32_t c = tx->DescriptorCount;
    // The count is both input and output. 0xFFFFFFFF asks for the whole ring, regardless of the
    // free count, and other requests are capped at the free descriptors.
    const uint32_t to_load = *count == 0xFFFFFFFF ? c : std::min(*count, free);
    // Loading starts at the hardware tail because _KopBrakTransmitPackets copies the shadow from
    // that same position.
    uint32_t index = BrakIoTail(handle, queue) % c;
    for (uint32_t n = 0; n < to_load; ++n) {
        const uint32_t buffer = list[n % loaded];
        // Acquiring a buffer covers its first use, and each repeat needs its own reference because
        // every descriptor releases one on completion. With 3 buffers and 8 descriptors the order
        // is 0, 1, 2, 0, 1, 2, 0, 1, and the last five add references.
        if (n >= loaded) _KopAddTransmitBufferReference(handle, buffer, queue);
        KopDebugPrint(kBrakIoDetailLog, "Copying buffer offset %d to descriptor index %d for packetsize %d\n",
                      n % loaded, index, packet_size);
        tx->TxBufferIndex[index] = buffer;
        BrakIoDescriptor d{};
        d.Qword[0] = handle->TransmitBuffers[buffer].PhysicalAddress;
        d.Qword[1] =
            BRAK_TXD_CMD_EOP | BRAK_TXD_CMD_RS | BRAK_TXD_CMD_ICRC | (uint64_t{packet_size} << BRAK_TXD_SIZE_SHIFT);
        // Goes to the shadow only, so the hardware cannot see these descriptors yet.
        std::memcpy(tx->Shadow + uint64_t{index} * BRAK_DESCRIPTOR_BYTES, &d, BRAK_DESCRIPTOR_BYTES);
        index = (index + 1) % c;
    }
    KopFreeMemory(list, kBrakIoFile, __LINE__);
    *count = to_load;
    return KOP_SUCCESS;
}

uint32_t _KopBrakTransmitPackets(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* packets, uint32_t total_size,
                                 uint32_t packet_size, uint32_t* count) {
    KopBrakFamilyState* state = BrakIoState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (count == nullptr) return KOP_INVALID_PARAMETER;
    KopBrakQueueControl* tx = BrakIoTx(state, queue);
    if (tx == nullptr) return KOP_RESOURCE_UNAVAILABLE;
    const uint32_t c = tx->DescriptorCount;
    uint32_t n = 0;
    // With packets given, they are loaded and then sent. With null, whatever the shadow already
    // holds from the tail onwards is sent again, limited by the free descriptors.
    if (packets != nullptr) {
        const uint32_t status = KopLoadPackets(handle, queue, packets, total_size, packet_size, count);
        KopDebugPrint(kBrakIoDetailLog, "Packet Count from KopLoadPackets = %d\n", *count);
        if (status != KOP_SUCCESS) return status;
        // Sending the full count would bring the tail back to where it began, which looks the same
        // as an empty ring. A load of 512 is therefore sent as 510, and the caller sees the
        // lowered count.
        if (*count == c) *count -= kBrakIoReserve;
        n = *count;
    } else {
        // Stays 0 if the count query fails, so nothing is sent.
        uint32_t free = 0;
        _KopBrakGetTransmitDescriptorCountOnQueue(handle, queue, &free);
        n = std::min(*count, free);
        KopDebugPrint(kBrakIoDetailLog, "Packet Count = %d\n", n);
    }
    uint32_t tail = BrakIoTail(handle, queue);
    // The tail indexes the ring and the shadow below, so an out-of-range value gets one more read
    // and then fails the call.
    if (tail >= c) {
        KopDebugPrint(kBrakIoTailLog, "Index was invalid at %d re-reading Tail Offset\n", tail);
        tail = BrakIoTail(handle, queue);
        if (tail >= c) return KOP_REGISTER_TEST_SOME_VALUE_FAILED;
    }
    n = std::min(n, c);
    for (uint32_t i = 0; i < n; ++i) {
        BrakIoWriteDescriptor(tx->Ring, tail, tx->Shadow + uint64_t{tail} * BRAK_DESCRIPTOR_BYTES,
                              BRAK_DESCRIPTOR_BYTES);
        tail = (tail + 1) % c;
    }
    // One tail write after the loop hands over the whole burst, with every descriptor already in
    // the ring. If nothing was copied, the register is left alone.
    if (n != 0) KopWriteMacRegister32(handle, BRAK_QTX_TAIL + 4 * queue, tail);
    // Keeps single sends and the free-descriptor scan in step with the burst.
    tx->NextToUse = tail;
    return KOP_SUCCESS;
}

// ---- single sends ----

void _KopBrakFillOffloadFields(KOP_ADAPTER_HANDLE handle, uint64_t* q1) {
    const KOP_TX_OFFLOAD_CONTEXT& ctx = handle->TxOffloadContext;
    const uint32_t mask = handle->OffloadMode;
    // Header lengths are given in bytes and packed in the descriptor's units: two bytes for L2,
    // four for L3 and L4. An L2 length of 14 becomes 7 at bit 16, an L3 length of 20 becomes 5 at
    // bit 23, and an L4 length of 20 becomes 5 at bit 30.
    const uint32_t flags = ctx.HeaderFlags;
    *q1 |= BRAK_TXD_CMD_ICRC;
    *q1 |= (uint64_t{ctx.L2Length} << 15) & 0x7FFF0000ull;
    *q1 |= (uint64_t{ctx.L3Length} << 21) & 0x3FF800000ull;
    *q1 |= uint64_t{ctx.L4Length & 0x3Cu} << 28;
    // IsIpv4 has three outcomes here: 1, 0 and anything else each select a different header type,
    // and only when the mode and the header flags both ask for it.
    if ((mask & 0x1) != 0 && (flags & 0x3) != 0) *q1 |= ctx.IsIpv4 == 1 ? 0x600 : ctx.IsIpv4 == 0 ? 0x200 : 0x400;
    // Each mode bit needs its matching header flag: 0x4 goes with 0x10, 0x8 with 0x20, and
    // 0x200000 with either. An L4Kind outside 0 to 2 leaves the type bits clear.
    if (((mask & 0x4) != 0 && (flags & 0x10) != 0) || ((mask & 0x8) != 0 && (flags & 0x20) != 0) ||
        ((mask & 0x200000) != 0 && (flags & 0x30) != 0)) {
        if (ctx.L4Kind == 0) *q1 |= 0x3000;
        if (ctx.L4Kind == 1) *q1 |= 0x1000;
        if (ctx.L4Kind == 2) *q1 |= 0x2000;
    }
}

uint32_t _KopBrakBuildOffloadDescriptors(KOP_ADAPTER_HANDLE handle, uint64_t* q1, uint64_t* context,
                                         bool* has_context) {
    // The caller's q1 is extended with OR rather than replaced, while context must have room for
    // two qwords and is cleared first.
    if (handle == nullptr || q1 == nullptr || context == nullptr || has_context == nullptr)
        return KOP_INVALID_PARAMETER;
    const KOP_TX_OFFLOAD_CONTEXT& ctx = handle->TxOffloadContext;
    const uint32_t flags = ctx.HeaderFlags;
    *has_context = false;
    context[0] = context[1] = 0;
    // Segmentation also needs the header and L4 offloads, so their mode bits are switched on
    // before the fields are filled. They are set in the handle and this code does not clear them
    // afterwards, so later sends see them too.
    if ((handle->OffloadMode & 0x2000) != 0 && (flags & 0x10) != 0) {
        if (ctx.IsIpv4 == 1) handle->OffloadMode |= 0x1;
        if (ctx.L4Kind == 0) handle->OffloadMode |= 0x8;
        if (ctx.L4Kind == 1) handle->OffloadMode |= 0x4;
        if (ctx.L4Kind == 2) handle->OffloadMode |= 0x200000;
        _KopBrakFillOffloadFields(handle, q1);
        // The payload length starts at bit 30 and the segment size at bit 50, which leaves 20 bits
        // for the length before the two would overlap.
        context[1] = 0x11 | (uint64_t{ctx.PayloadLength} << 30) | (uint64_t{ctx.TcpSegmentSize} << 50);
        *has_context = true;
    } else if ((handle->OffloadMode & (0x1 | 0x4 | 0x8 | 0x200000)) != 0) {
        if ((flags & 0x1800) != 0) {
            // The outer header length is already a multiple of four, so it fits above the two low
            // bits without a shift. With a length of 20, flag 0x800 and a tunnel length of 16, the
            // value goes 0x17, 0x217, 0x417 and finally 0x8417.
            uint32_t low = (uint32_t{ctx.FirstIpv4Length} | 3) + 0x200;
            if ((flags & 0x800) != 0) low += 0x200;
            low |= (uint32_t{ctx.TunnelLength} << 11) & 0x7F000;
            context[0] = low;
            context[1] = BRAK_TXD_TYPE_CONTEXT;
            *has_context = true;
        }
        // Runs with or without a tunnel, since the checksum fields belong in the data descriptor
        // either way.
        _KopBrakFillOffloadFields(handle, q1);
    }
    return KOP_SUCCESS;
}

uint32_t _KopBrakTransmitDataAndDescriptorOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* data,
                                                  uint32_t size, uint32_t* /*ignored*/, void* descriptor) {
    KopBrakFamilyState* state = BrakIoState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (descriptor == nullptr) return KOP_INVALID_PARAMETER;
    KopBrakQueueControl* tx = BrakIoTx(state, queue);
    if (tx == nullptr) return KOP_RESOURCE_UNAVAILABLE;
    BrakIoDescriptor d{};
    std::memcpy(&d, descriptor, BRAK_DESCRIPTOR_BYTES);
    const bool is_context = (d.Qword[1] & BRAK_TXD_TYPE_MASK) == BRAK_TXD_TYPE_CONTEXT;
    uint32_t free = 0;
    if (data != nullptr) {
        KopGetTransmitResourceCountOnQueue(handle, queue, &free);
    } else {
        _KopBrakGetTransmitDescriptorCountOnQueue(handle, queue, &free);
    }
    tx->Available = free;
    // The count already excludes the two reserved descriptors, and at least three more are
    // required. A descriptor that does not end its packet needs four, so that after it is placed
    // three remain and the closing descriptor still passes this check.
    if (free < 3 || (free == 3 && (d.Qword[1] & BRAK_TXD_CMD_EOP) == 0)) return KOP_RESOURCE_UNAVAILABLE;
    const uint32_t c = tx->DescriptorCount;
    const uint32_t at = tx->NextToUse % c;
    // Without data, or for a context descriptor, the caller's descriptor goes to the ring
    // unchanged and no buffer is taken.
    if (!is_context && data != nullptr) {
        // The frame goes into one pool buffer, and the descriptor's size field has 14 bits.
        if (size > handle->TransmitBufferSize || size > 0x3FFF) return KOP_INVALID_PARAMETER;
        const uint32_t index = _KopAcquireTransmitBuffer(handle, queue);
        if (index == KOP_TRANSMIT_BUFFER_NONE) return KOP_RESOURCE_UNAVAILABLE;
        tx->TxBufferIndex[at] = index;
        KopUtoKMemcpy(handle->TransmitBuffers[index].Address, data, size);
        // The address is replaced, but the size is merged with OR, so the caller must leave the
        // size field zero.
        d.Qword[0] = handle->TransmitBuffers[index].PhysicalAddress;
        d.Qword[1] |= uint64_t{size} << BRAK_TXD_SIZE_SHIFT;
    }
    BrakIoWriteDescriptor(tx->Ring, at, &d, BRAK_DESCRIPTOR_BYTES);
    tx->NextToUse = (at + 1) % c;
    // A context descriptor does not move the tail. It becomes visible together with the following
    // data descriptor, whose tail write covers both; until then NextToUse runs ahead of the
    // register.
    if (!is_context) KopWriteMacRegister32(handle, BRAK_QTX_TAIL + 4 * queue, tx->NextToUse);
    return KOP_SUCCESS;
}

// Null data selects the descriptor-only count and leaves the address and size as the caller set
// them.
uint32_t _KopBrakTransmitDescriptorOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, void* descriptor) {
    return _KopBrakTransmitDataAndDescriptorOnQueue(handle, queue, nullptr, 0, nullptr, descriptor);
}

uint32_t _KopBrakTransmitDataOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* data, uint32_t size,
                                     uint32_t* options) {
    KopBrakFamilyState* state = BrakIoState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    // Methods 0 and 1 add the RS bit; head write-back, method 4, leaves it out.
    const bool plain = handle->ResourceCalculationMethod[0] < 2;
    uint64_t q1 = plain ? (BRAK_TXD_CMD_RS | BRAK_TXD_CMD_ICRC) : BRAK_TXD_CMD_ICRC;
    // Bit 0 of the options marks the end of the packet, and null options imply it. Bit 2 inserts
    // the tag held in the upper 16 bits, so 0x00640005 sends a complete packet with tag 0x64.
    if (options == nullptr || (*options & 0x1) != 0) q1 |= BRAK_TXD_CMD_EOP;
    if (options != nullptr && (*options & 0x4) != 0) {
        q1 |= BRAK_TXD_CMD_IL2TAG1 | (uint64_t{*options >> 16} << BRAK_TXD_VLAN_SHIFT);
    }
    if (handle->OffloadMode != 0 && handle->TxOffloadContext.HeaderFlags != 0) {
        reinterpret_cast<uint8_t*>(&handle->TxOffloadContext)[kBrakIoPacketContextChanged] = 0;
        uint64_t context[2] = {};
        bool has_context = false;
        _KopBrakBuildOffloadDescriptors(handle, &q1, context, &has_context);
        if (has_context) {
            // The context must occupy the slot before the data descriptor it describes. If it
            // cannot be placed, the data is not sent.
            const uint32_t status = KopTransmitDescriptorOnQueue(handle, queue, context);
            if (status != KOP_SUCCESS) {
                KopDebugPrint(kBrakIoErrorLog, "ERROR: Failed to trensmit context descriptor.\n");
                return status;
            }
        }
    }
    // The address is left zero because the data routine fills it in from the pool buffer, along
    // with the size.
    uint64_t descriptor[2] = {0, q1};
    return KopTransmitDataAndDescriptorOnQueue(handle, queue, data, size, options, descriptor);
}

uint32_t _KopBrakWaitForTransmitDone(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint32_t wait_count) {
    KopBrakFamilyState* state = BrakIoState(handle);
    KopBrakQueueControl* tx = BrakIoTx(state, queue);
    if (tx == nullptr) return KOP_RESOURCE_UNAVAILABLE;
    const uint32_t c = tx->DescriptorCount;
    // The most recently written slot lies one behind NextToUse, wrapping from 0 to the last slot.
    const uint32_t last = tx->NextToUse == 0 ? c - 1 : tx->NextToUse - 1;
    const uint32_t tail = BrakIoTail(handle, queue);
    const bool head_writeback = handle->ResourceCalculationMethod[0] == kBrakIoHeadWriteback;
    // Ten times the requested count, plus one so that a wait of 0 still checks once. A wait of 100
    // allows 1001 checks, with a microsecond delay after each failed one. The 64-bit product
    // cannot overflow.
    const uint64_t checks = uint64_t{wait_count} * 10 + 1;
    for (uint64_t n = 0; n < checks; ++n) {
        bool done = false;
        if (head_writeback) {
            uint32_t head = 0;
            if (tx->TxHead != nullptr) KopKtoUMemcpy(&head, tx->TxHead, sizeof(head));
            // The head reaching the tail sampled at entry means everything queued by then has been
            // consumed, not just the last descriptor.
            done = head == tail;
        } else {
            done = (BrakIoReadDescriptor(tx->Ring, last, BRAK_DESCRIPTOR_BYTES).Qword[1] & BRAK_TXD_TYPE_MASK) ==
                   BRAK_TXD_TYPE_DONE;
        }
        if (done) {
            // The completed descriptor's buffer reference goes back to the pool.
            _KopReleaseTransmitBuffer(handle, &tx->TxBufferIndex[last], queue);
            return KOP_SUCCESS;
        }
        KopDelayMicroseconds(1);
        if (n + 1 == wait_count) {
            KopDebugPrint(kBrakIoDetailLog,
                          "Basic time for waiting for packet has ended, switch to extended timeout.\n");
        }
    }
    // After a timeout the slot keeps its buffer reference, because the packet may still be
    // pending.
    return KOP_TRANSMIT_PACKET_TIMED_OUT;
}

// Completion is awaited only after a successful send, so a send error is returned at once and not
// hidden behind a timeout.
uint32_t _KopBrakTransmitDataOnQueueAndConfirm(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* data, uint32_t size,
                                               uint32_t wait_count, uint32_t* options) {
    const uint32_t status = _KopBrakTransmitDataOnQueue(handle, queue, data, size, options);
    if (status != KOP_SUCCESS) return status;
    return _KopBrakWaitForTransmitDone(handle, queue, wait_count);
}

uint32_t _KopBrakTransmitDataAndDescOnQueueAndConfirm(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* data,
                                                      uint32_t size, uint32_t wait_count, uint32_t* ignored,
                                                      void* descriptor) {
    const uint32_t status = _KopBrakTransmitDataAndDescriptorOnQueue(handle, queue, data, size, ignored, descriptor);
    if (status != KOP_SUCCESS) return status;
    return _KopBrakWaitForTransmitDone(handle, queue, wait_count);
}

// ---- receiving ----

void _KopBrakRearmReceiveDescriptor(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint32_t index) {
    // The index counts whole descriptors, whereas the ring, shadow and buffer arrays are addressed
    // by slot. A type 1 descriptor uses two slots, so index 5 refers to slot 10 and buffer 10.
    KopBrakQueueControl* rx = BrakIoRx(BrakIoState(handle), queue);
    if (rx == nullptr) return;
    const uint32_t type = rx->RxDescriptorType;
    const uint32_t slot = index * (type + 1);
    const uint32_t bytes = BRAK_DESCRIPTOR_BYTES * (type + 1);
    const uint32_t descriptors = rx->DescriptorCount >> type;
    // Saves the written-back descriptor before the ring slot is overwritten below.
    KopKtoUMemcpy(rx->Shadow + uint64_t{slot} * BRAK_DESCRIPTOR_BYTES,
                  rx->Ring + uint64_t{slot} * BRAK_DESCRIPTOR_BYTES, bytes);
    BrakIoDescriptor d{};
    // Overwriting the second qword also removes the old done bit, provided the buffer address has
    // bit 0 clear. Otherwise the slot would look like a newly received packet.
    d.Qword[0] = d.Qword[1] = slot < rx->RxBufferCount ? rx->RxBufferPhysical[slot] : 0;
    BrakIoWriteDescriptor(rx->Ring, slot, &d, bytes);
    // The tail is written after the descriptor is complete, and it takes the descriptor index, not
    // the slot.
    KopWriteMacRegister32(handle, BRAK_QRX_TAIL + 4 * queue, index);
    rx->RxTail = index;
    // Wraps at the number of whole descriptors, which for type 1 is half of DescriptorCount.
    rx->NextToCheck = (index + 1) % descriptors;
}

uint32_t _KopBrakReceiveDataAndDescriptorOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* buffer,
                                                 uint32_t* length, uint32_t* status, void* descriptor) {
    KopDebugPrint(kBrakIoDetailLog, "%s (RX Queue = %d)\n", __func__, queue);
    KopBrakFamilyState* state = BrakIoState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    KopBrakQueueControl* rx = BrakIoRx(state, queue);
    if (rx == nullptr) return KOP_RESOURCE_UNAVAILABLE;
    const uint32_t type = rx->RxDescriptorType;
    const bool large = type != 0;
    const uint32_t bytes = BRAK_DESCRIPTOR_BYTES * (type + 1);
    const uint32_t descriptors = rx->DescriptorCount >> type;
    // Remembers the caller's buffer size, because length is overwritten on each pass. Otherwise a
    // skipped 60-byte LLDP frame would limit the next frame to 60 bytes.
    const uint32_t capacity = length != nullptr ? *length : 0;
    for (uint32_t pass = 0; pass < kBrakIoReceivePasses; ++pass) {
        // Read again on each pass, since re-arming the previous descriptor has moved it forward.
        const uint32_t index = rx->NextToCheck % descriptors;
        const uint32_t slot = index * (type + 1);
        const BrakIoDescriptor d = BrakIoReadDescriptor(rx->Ring, slot, bytes);
        // Bit 0 is set once the descriptor has been filled. If it is clear, even after skipped
        // frames, the call reports no packet, so callers must go by the return value and not by
        // the output buffers.
        if ((d.Qword[1] & 0x1) == 0) {
            KopDebugPrint(kBrakIoDetailLog,
                          "_KopBrakReceiveDataAndDescriptorOnQueue: Resource not available.  Queue = %X\n", queue);
            KopDebugPrint(kBrakIoDetailLog, "Descriptor Physical:  %08X'%08X\n",
                          static_cast<uint32_t>(rx->RingPhysical >> 32), static_cast<uint32_t>(rx->RingPhysical));
            return KOP_RESOURCE_UNAVAILABLE;
        }
        if (status != nullptr) *status = BrakIoReceiveStatus(handle, d, large);
        uint16_t ether_type = 0;
        if (buffer != nullptr && length != nullptr && capacity != 0) {
            // The length is cut to the caller's buffer, the largest packet size and the receive
            // buffer size, so the copy cannot overrun either side. A longer frame is shortened
            // without an error.
            uint32_t n = std::min<uint32_t>(capacity, static_cast<uint32_t>(d.Qword[1] >> 38));
            n = std::min(n, handle->MaxPacketSize);
            n = std::min(n, BRAK_RX_BUFFER_SIZE);
            if (slot < rx->RxBufferCount) KopKtoUMemcpy(buffer, rx->RxBuffers[slot], n);
            *length = n;
            KopDebugPrint(kBrakIoDetailLog, "%d) Length of packet = %d\n", pass, n);
            KopDebugPrint(kBrakIoDetailLog, "%d) Buffer Address: %08X'%08X\n", pass,
                          static_cast<uint32_t>(d.Qword[0] >> 32), static_cast<uint32_t>(d.Qword[0]));
            KopDebugPrint(kBrakIoDetailLog, "%d) Raw Fields: %08X'%08X\n", pass,
                          static_cast<uint32_t>(d.Qword[1] >> 32), static_cast<uint32_t>(d.Qword[1]));
            // The type field is in network byte order, so bytes 0x88 and 0xCC become 0x88CC.
            // Frames under 14 bytes, and calls without a buffer, leave it 0 and are never skipped.
            if (n >= 14) ether_type = static_cast<uint16_t>((buffer[12] << 8) | buffer[13]);
        }
        // Copies the double-size form when the queue uses it, so the caller's storage must match
        // the queue's descriptor type.
        if (descriptor != nullptr) std::memcpy(descriptor, &d, bytes);
        // Must follow the frame copy, because re-arming gives the buffer back to the hardware,
        // which may then overwrite it.
        _KopBrakRearmReceiveDescriptor(handle, queue, index);
        if (ether_type != kBrakIoLldpType) return KOP_SUCCESS;
    }
    // Reached when every pass found an LLDP frame; the outputs then hold the last of them.
    return KOP_SUCCESS;
}

uint32_t _KopBrakReceiveDataOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* buffer, uint32_t* length,
                                    uint32_t* status) {
    return _KopBrakReceiveDataAndDescriptorOnQueue(handle, queue, buffer, length, status, nullptr);
}

uint32_t _KopBrakGetReceiveResourceCountOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint32_t* count) {
    KopBrakFamilyState* state = BrakIoState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (count == nullptr) return KOP_INVALID_PARAMETER;
    // This write comes before the queue lookup, so it also happens when the queue turns out to be
    // unusable.
    if (state->InterruptQueueBase != 0) {
        KopWriteMacRegister32(handle, BRAK_PFINT_QUEUE_LINK + 4 * state->InterruptQueueBase, 25);
    }
    KopBrakQueueControl* rx = BrakIoRx(state, queue);
    uint32_t ready = 0;
    if (rx != nullptr) {
        const uint32_t type = rx->RxDescriptorType;
        const uint32_t descriptors = rx->DescriptorCount >> type;
        uint32_t index = rx->NextToCheck % descriptors;
        // Counts filled descriptors from NextToCheck without consuming any. The bound ends the
        // loop when the whole ring is filled, and the base-size read is enough because the done
        // bit is in the second qword.
        while (ready < descriptors) {
            const BrakIoDescriptor d = BrakIoReadDescriptor(rx->Ring, index * (type + 1), BRAK_DESCRIPTOR_BYTES);
            if ((d.Qword[1] & 0x1) == 0) break;
            ++ready;
            index = (index + 1) % descriptors;
        }
        // For a receive queue NextToUse holds this count, not a ring position. An unusable queue
        // reports 0 with success.
        rx->NextToUse = ready;
    }
    *count = ready;
    return KOP_SUCCESS;
}

// Works on a descriptor copy such as the receive call returns. Decoding it also updates the
// handle's LastRssHash, and the second tag is ignored because only the base form is read.
uint32_t _KopBrakGetReceiveFilterStatus(KOP_ADAPTER_HANDLE handle, const void* descriptor, uint32_t* status) {
    if (handle == nullptr || descriptor == nullptr || status == nullptr) return KOP_INVALID_PARAMETER;
    BrakIoDescriptor d{};
    std::memcpy(&d, descriptor, BRAK_DESCRIPTOR_BYTES);
    if (((d.Qword[1] >> 12) & 0x3) != 3) return KOP_FEATURE_NOT_ENABLED_HW;
    // The filter rule alone: without the end-of-packet and tag fields, whose error bit and tag would
    // otherwise land among the packet-type bits.
    d.Qword[1] &= ~uint64_t{0x6};
    *status = BrakIoReceiveStatus(handle, d, false);
    return KOP_SUCCESS;
}
