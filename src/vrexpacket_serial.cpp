// The header serialiser: header lengths and length fields, validation and copying of the header
// images into the frame from the outermost inward, the payload, the checksum pass, the one pass
// that turns every header field into network order, and the transmit offload descriptor handed
// to the adapter. Also the IPv6 extension-header operations and the tunnel lookups.
#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <iterator>

#include "vrexpacket.h"

namespace {

// Upper bound for each write into a frame. SerialFits applies it per header, _VrexSwapHeaderSlots
// per swap, and _VrexBuildPacketFromHeaders to the whole frame before anything is cleared or
// written.
constexpr uint32_t kSerialFrameLimit = VREX_FRAME_BUFFER_SIZE;
constexpr uint32_t kSerialLargestFixedPart = 128;  // the FC templates
// Only the 802.3, SNAP and VLAN SNAP length fields use this. When the bytes counted so far come to
// less than 64, the field and the running count are set as for a 64-byte frame.
constexpr uint32_t kSerialMinimumFrame = 64;
constexpr uint32_t kSerialMaxLengthField = 1500;
constexpr uint32_t kSerialOptionStart = 20;
constexpr uint32_t kSerialNfsVariableLimit = 400;
constexpr uint32_t kSerialNfsCallL1 = 20;
constexpr uint32_t kSerialNfsReplyWord = 416;
constexpr uint32_t kSerialSctpCommon = 12;
constexpr uint32_t kSerialOffloadNoOptions = 0x60000000;  // mask bits 29 and 30: no IPv4 options, no IPv6 extensions
constexpr uint16_t kSerialVlanTpid = 0x8100;
constexpr uint16_t kSerialFirstVlanId = 30;
constexpr uint16_t kSerialOtherVlanId = 100;

uint32_t SerialCount(const VREX_PACKET_HEADER_STACK* stack) { return _VrexGetPacketHeaderCount(stack); }

bool SerialIsIp(uint32_t type) { return type == VREX_HEADER_IPV4 || type == VREX_HEADER_IPV6; }

// The types accepted directly outside a TCP, UDP or ICMP header. SCTP has its own shorter list in
// SerialHeader, without the CTS L3 tag.
bool SerialIsIpOrSecurity(uint32_t type) {
    return type == VREX_HEADER_IPV4 || type == VREX_HEADER_IPV6 || type == VREX_HEADER_AH || type == VREX_HEADER_ESP ||
           type == VREX_HEADER_CTS_L3_TAG;
}

// Bytes of the option string at image byte 20 (its terminating zero included), 0 when empty.
uint32_t SerialOptionBytes(const uint8_t* image) {
    // The options are handled as a zero-terminated string, so a first byte of zero means there are
    // none, whatever follows it.
    if (image[kSerialOptionStart] == 0) return 0;
    // Counting ends at the first zero. The bytes 02 04 05 B4 00 give n = 4 and a result of 5,
    // which SerialPadded turns into 8 bytes of header.
    uint32_t n = 0;
    while (kSerialOptionStart + n < VREX_HEADER_IMAGE_SIZE && image[kSerialOptionStart + n] != 0) ++n;
    // The minimum matters when no zero is found before the image ends: the result then stops at
    // the image's last byte instead of one past it.
    return std::min(n + 1, VREX_HEADER_IMAGE_SIZE - kSerialOptionStart);
}

// Rounds up to a multiple of 4, the unit in which the IPv4 and TCP headers state their own length:
// 5 gives 8, and 8 stays 8.
uint32_t SerialPadded(uint32_t n) { return (n + 3) & ~3u; }

// A node without an adapter handle reports no mask bits, so _VrexComputeHeaderLengths then leaves
// room for IPv4 options and IPv6 extensions.
uint32_t SerialOffloadMask(VREX_ADAPTER_NODE* node) {
    return node->Handle != nullptr ? KopGetOffloadMode(node->Handle) : 0;
}

// The NFS body lengths: A of the call, B of the reply.
uint32_t SerialNfsCallVariable(const uint8_t* image) {
    // Both lengths come from the image and may hold anything, so they are cut to 400 before use.
    // SerialNfs applies the same cut and the same sum when it copies the call; the two must change
    // together.
    const uint32_t l1 = std::min(VrexGetLe32(image + kSerialNfsCallL1), kSerialNfsVariableLimit);
    const uint32_t l2 = std::min(VrexGetLe32(image + VREX_NFS_CALL_SECOND_LENGTH), kSerialNfsVariableLimit);
    return l1 + l1 % 4 + l2 + l2 % 4;
}

uint32_t SerialNfsReplyVariable(const uint8_t* image) {
    const uint32_t v = std::min(VrexGetLe32(image + VREX_NFS_REPLY_VERIFIER_LENGTH), kSerialNfsVariableLimit);
    return v + 2 * (v % 4);
}

// Slot 0 is the innermost header, so "above" means index + 1, the next header outward. The test
// looks at the slot array only and does not know the header count; SerialSwapHeader adds that
// check itself.
bool SerialAboveIsTcp(const VREX_PACKET_HEADER_STACK* stack, uint32_t index) {
    return index + 1 < VREX_HEADER_SLOT_COUNT && stack->Headers[index + 1].Type == VREX_HEADER_TCP;
}

// Position of each slot's header in the frame (outermost at 0), from the stored lengths.
void SerialPositions(const VREX_PACKET_HEADER_STACK* stack, uint32_t count, uint32_t* positions) {
    uint32_t position = 0;
    // The walk runs from the highest slot down because that one is first on the wire. With UDP (8)
    // in slot 0, IPv4 (20) in slot 1 and Ethernet (14) in slot 2, the positions become 34, 14 and
    // 0.
    for (uint32_t i = count; i-- > 0;) {
        positions[i] = position;
        position += stack->Headers[i].Length;
    }
}

// ---- serialising one header ----

struct SerialState {
    VREX_ADAPTER_NODE* Node;
    VREX_PACKET_HEADER_STACK* Stack;
    uint32_t Count;
    uint8_t* Frame;
    // Points at the caller's frame size. The SCTP case overwrites it, because the size of an SCTP
    // frame is known only once its chunks have been written.
    uint32_t* FrameSize;
    uint32_t IpVersion = 0;  // of the last IPv4 or IPv6 header written
    // Cleared for a caller-built stack, whose fields are mostly sent as they stand. Some checks in
    // SerialHeader ignore this flag because the copying depends on them.
    bool Validate = true;
};

// Returned in place of a byte count. A written length has passed SerialFits first, so it cannot be
// confused with this value.
constexpr uint32_t kSerialStop = 0xFFFFFFFF;

// The sum is made in 64 bits because a stored length can be any 32-bit value. In 32 bits, position
// 14 plus length 0xFFFFFFFE would wrap to 12 and appear to fit.
bool SerialFits(uint32_t position, uint32_t length) { return uint64_t{position} + length <= kSerialFrameLimit; }

// The wire form of the CTS L2 and SIA tag VLAN tags: TPID 0x8100, VLAN id 30 for the first, 100 after.
uint32_t SerialWriteTagVlans(uint8_t* out, uint32_t count) {
    for (uint32_t v = 0; v < count; ++v) {
        VrexPutBe16(out + 4 * v, kSerialVlanTpid);
        VrexPutBe16(out + 4 * v + 2, v == 0 ? kSerialFirstVlanId : kSerialOtherVlanId);
    }
    return 4 * count;
}

// Copies `wire` (the header as sent) into the frame, cut or zero-filled to the slot's length.
uint32_t SerialPlace(const SerialState& state, uint32_t position, const VREX_PACKET_HEADER& slot, const uint8_t* wire,
                     uint32_t wire_length) {
    if (!SerialFits(position, slot.Length)) return kSerialStop;
    // The whole slot is cleared first, so a wire form shorter than the slot leaves zeros behind
    // it.
    std::memset(state.Frame + position, 0, slot.Length);
    const uint32_t length = slot.Length;  // a packed member: read by value
    std::memcpy(state.Frame + position, wire, std::min(wire_length, length));
    // The slot's length is returned, not the wire form's, so the next header starts where
    // SerialPositions will later look for it.
    return length;
}

// The length is the caller's choice and may differ from slot.Length: Ethernet passes a fixed 14,
// for instance. If the two disagree, the written total no longer matches the computed one and
// _VrexBuildPacketFromHeaders rejects the frame. Bytes beyond the image are sent as zeros.
uint32_t SerialCopy(const SerialState& state, uint32_t position, const VREX_PACKET_HEADER& slot, uint32_t length) {
    if (!SerialFits(position, length)) return kSerialStop;
    std::memcpy(state.Frame + position, slot.Header, std::min(length, VREX_HEADER_IMAGE_SIZE));
    if (length > VREX_HEADER_IMAGE_SIZE)
        std::memset(state.Frame + position + VREX_HEADER_IMAGE_SIZE, 0, length - VREX_HEADER_IMAGE_SIZE);
    return length;
}

// The image holds parameters rather than the tag itself: the tag's EtherType at 12, the inner
// EtherType at 14, the VLAN count at 16 and the word count at 20. The wire form is written in
// network order straight away, which is why SerialSwapHeader has no case for this type.
uint32_t SerialCtsL2(const SerialState& state, uint32_t position, const VREX_PACKET_HEADER& slot) {
    const uint8_t* image = slot.Header;
    const uint16_t inner = VrexGetLe16(image + 14);
    // Tested for caller-built stacks as well, since Validate is not consulted here.
    if (inner != 0x0800 && inner != 0x86DD) return kSerialStop;
    uint8_t wire[VREX_HEADER_IMAGE_SIZE] = {};
    uint32_t at = 12;
    std::memcpy(wire, image, 12);
    // The limits of 2 VLAN tags and 31 words hold the wire form to 12 + 8 + 2 + 62 + 2 = 86 bytes.
    // One VLAN tag and two words give 12 + 4 + 2 + 4 + 2 = 24.
    const uint32_t vlans = std::min<uint32_t>(VrexGetLe32(image + 16), 2);
    const uint32_t words = std::min<uint32_t>(VrexGetLe32(image + 20), 31);
    at += SerialWriteTagVlans(wire + at, vlans);
    VrexPutBe16(wire + at, VrexGetLe16(image + 12));
    at += 2;
    // Each filler word carries its own index, so the content is the same for every frame with the
    // same count.
    for (uint32_t c = 0; c < words; ++c, at += 2) VrexPutBe16(wire + at, static_cast<uint16_t>(c));
    VrexPutBe16(wire + at, inner);
    at += 2;
    return SerialPlace(state, position, slot, wire, at);
}

// Like the CTS L2 tag, the image is a parameter block and the result is already in network order.
// The wire order is: 12 address bytes, VLAN tags, the SIA EtherType, an optional IP header copy
// with the GRE word, the skip words, and an optional inner EtherType.
uint32_t SerialSia(const SerialState& state, uint32_t position, const VREX_PACKET_HEADER& slot) {
    const uint8_t* image = slot.Header;
    const uint16_t sia_type = VrexGetLe16(image + 12);
    if (sia_type != 0x0800 && sia_type != 0x86DD && sia_type != 0x8847) return kSerialStop;
    uint8_t wire[VREX_HEADER_IMAGE_SIZE] = {};
    uint32_t at = 12;
    std::memcpy(wire, image, 12);
    const uint32_t vlans = std::min<uint32_t>(VrexGetLe32(image + 20), 2);
    const uint32_t skip = std::min<uint32_t>(VrexGetLe32(image + 24), 29);
    at += SerialWriteTagVlans(wire + at, vlans);
    VrexPutBe16(wire + at, sia_type);
    at += 2;
    // The tag's bytes behind an IP header copy: the GRE word, the skip words, the inner EtherType.
    const bool inner_type = VrexGetLe16(image + 18) != 0;
    // Needed before the copy is written, because the copy's length field has to count bytes that
    // follow it. Three skip words and an inner EtherType give 4 + 6 + 2 = 12.
    const uint32_t behind_copy = 4 + 2 * skip + (inner_type ? 2 : 0);
    // A zero GRE word leaves out both the IP copy and the word. With a nonzero word and no IP
    // header of the wanted version in the stack, only the word is written.
    if (VrexGetLe32(image + 14) != 0) {
        // A copy of the stack's first IP header of the SIA EtherType's version, in network order,
        // that carries the rest of the frame (protocol 47): its lengths count the tag's bytes behind
        // it and the inner IP packet, and an IPv4 copy carries its own header checksum.
        const uint32_t wanted = sia_type == 0x86DD ? VREX_HEADER_IPV6 : VREX_HEADER_IPV4;
        // The search starts at slot 0, so with two IP headers of the wanted version the innermost
        // one is copied.
        for (uint32_t i = 0; i < VREX_HEADER_SLOT_COUNT; ++i) {
            const VREX_PACKET_HEADER& ip = state.Stack->Headers[i];
            if (ip.Type != wanted) continue;
            uint8_t* copy = wire + at;
            if (wanted == VREX_HEADER_IPV4) {
                std::memcpy(copy, ip.Header, 20);
                // Read from the slot image, which is in host order and already has its total
                // length from _VrexFillHeaderLengthFields. That call must therefore come before
                // serialising.
                const uint16_t inner_total = VrexGetLe16(ip.Header + 2);
                VrexPutLe16(copy, static_cast<uint16_t>((VrexGetLe16(copy) & 0xF0FF) | 0x0500));  // no options
                // With an inner total of 60 and 12 bytes behind the copy, the field becomes 20 +
                // 12 + 60 = 92.
                VrexPutLe16(copy + 2, static_cast<uint16_t>(20 + behind_copy + inner_total));
                // TTL 255 and protocol 47 as one host-order word; the swap below puts the TTL in
                // byte 8 and the protocol in byte 9.
                VrexPutLe16(copy + 8, 255 * 256 + 47);
                // The checksum field has to be zero while the header is summed. The copy keeps
                // whatever the image held there otherwise.
                VrexPutLe16(copy + 10, 0);
                for (uint32_t w = 0; w < 12; w += 2) VrexSwap16At(copy + w);
                VrexSwap32At(copy + 12);
                VrexSwap32At(copy + 16);
                uint32_t sum = 0;
                // Summed after the swaps, so the words are read as they will be sent. The carries
                // are then folded back into 16 bits and the complement is stored.
                for (uint32_t w = 0; w < 20; w += 2) sum += VrexGetBe16(copy + w);
                while ((sum >> 16) != 0) sum = (sum & 0xFFFF) + (sum >> 16);
                VrexPutBe16(copy + 10, static_cast<uint16_t>(~sum));
                at += 20;
            } else {
                std::memcpy(copy, ip.Header, 40);
                const uint16_t inner_payload = VrexGetLe16(ip.Header + 4);
                // The IPv6 payload length leaves out the copy's own 40 bytes but counts the whole
                // inner packet, header included. With 12 bytes behind the copy and an inner
                // payload of 28 this is 12 + 40 + 28 = 80.
                VrexPutLe16(copy + 4, static_cast<uint16_t>(behind_copy + 40 + inner_payload));
                copy[6] = 47;
                VrexSwap32At(copy);
                VrexSwap16At(copy + 4);
                // The image keeps IPv6 addresses as 16-bit words in host order, unlike the 32-bit
                // IPv4 addresses. Bytes 6 and 7 are single-byte fields and stay put.
                for (uint32_t w = 8; w < 40; w += 2) VrexSwap16At(copy + w);
                at += 40;
            }
            break;
        }
        VrexPutBe32(wire + at, VrexGetLe32(image + 14));
        at += 4;
    }
    for (uint32_t s = 0; s < skip; ++s, at += 2) VrexPutBe16(wire + at, static_cast<uint16_t>(s));
    if (inner_type) {
        VrexPutBe16(wire + at, VrexGetLe16(image + 18));
        at += 2;
    }
    return SerialPlace(state, position, slot, wire, at);
}

// The image keeps the variable parts at fixed offsets, while the wire form packs them one behind
// the other. This function closes the gaps; SerialSwapHeader repeats the same offset sums to find
// the words again.
uint32_t SerialNfs(const SerialState& state, uint32_t position, const VREX_PACKET_HEADER& slot, uint32_t index) {
    const uint8_t* image = slot.Header;
    const bool call = slot.Type == VREX_HEADER_NFS_CALL;
    // This check runs when Validate is false, the reverse of the checks in SerialHeader: it
    // applies to caller-built stacks only.
    if (!state.Validate) {
        // A caller-built NFS body must carry the RPC words and lengths below the limit.
        if (call) {
            if (VrexGetLe32(image) != 0 || VrexGetLe32(image + 4) != 2 || VrexGetLe32(image + 8) != 100003 ||
                VrexGetLe32(image + 12) != 4 || VrexGetLe32(image + 16) != 38 ||
                VrexGetLe32(image + kSerialNfsCallL1) >= kSerialNfsVariableLimit ||
                VrexGetLe32(image + VREX_NFS_CALL_SECOND_LENGTH) >= kSerialNfsVariableLimit) {
                return kSerialStop;
            }
        } else if (VrexGetLe32(image + 4) != 1 ||
                   VrexGetLe32(image + VREX_NFS_REPLY_VERIFIER_LENGTH) >= kSerialNfsVariableLimit) {
            return kSerialStop;
        }
    }
    // The wire buffer is larger than the image because the 4 record-marking bytes in front have no
    // place in the image.
    uint8_t wire[VREX_HEADER_IMAGE_SIZE + 8] = {};
    uint32_t at = SerialAboveIsTcp(state.Stack, index) ? 4 : 0;  // record marking under TCP
    if (call) {
        const uint32_t l1 = std::min(VrexGetLe32(image + kSerialNfsCallL1), kSerialNfsVariableLimit);
        const uint32_t l2 = std::min(VrexGetLe32(image + VREX_NFS_CALL_SECOND_LENGTH), kSerialNfsVariableLimit);
        std::memcpy(wire + at, image, 24);
        at += 24;
        // The first body is followed at once by the second length word and the second body.
        // Without TCP, lengths of 8 and 4 give 24 + 8 + 4 + 4 = 40 bytes.
        std::memcpy(wire + at, image + 24, l1 + l1 % 4);
        at += l1 + l1 % 4;
        std::memcpy(wire + at, image + VREX_NFS_CALL_SECOND_LENGTH, 4);
        at += 4;
        std::memcpy(wire + at, image + VREX_NFS_CALL_SECOND_LENGTH + 4, l2 + l2 % 4);
        at += l2 + l2 % 4;
    } else {
        const uint32_t v = std::min(VrexGetLe32(image + VREX_NFS_REPLY_VERIFIER_LENGTH), kSerialNfsVariableLimit);
        std::memcpy(wire + at, image, 16);
        at += 16;
        std::memcpy(wire + at, image + 16, v + v % 4);
        at += v + v % 4;
        // The reply's last word sits at a fixed image offset and moves up behind the verifier. A
        // verifier of 8 bytes without TCP gives 16 + 8 + 4 = 28 bytes.
        std::memcpy(wire + at, image + kSerialNfsReplyWord, 4);
        at += 4;
    }
    return SerialPlace(state, position, slot, wire, at);
}

// Validates and writes slot `index` at `position`; the bytes written, or kSerialStop.
uint32_t SerialHeader(SerialState& state, uint32_t index, uint32_t position) {
    VREX_PACKET_HEADER& slot = state.Stack->Headers[index];
    const uint8_t* image = slot.Header;
    // A stack of a single header may use EtherType 0x8888, which is refused as soon as a second
    // header is present.
    const bool only = state.Count == 1;
    // Type of the next header inward, or 0 for slot 0. The SNAP forms need an IP header there
    // unless they stand alone.
    const uint32_t below = index > 0 ? state.Stack->Headers[index - 1].Type : 0;
    const bool validate = state.Validate;
    auto vlan_id_bad = [&]() {
        // The priority bits are masked off, as only the VLAN id is judged: 0x2001 is id 1 and
        // passes. Ids 0 and 0xFFF are reserved in 802.1Q.
        const uint16_t id = VrexGetLe16(image + 14) & 0x0FFF;
        return id == 0 || id == 0xFFF;
    };
    switch (slot.Type) {
        case VREX_HEADER_ETHERNET: {
            const uint16_t type = VrexGetLe16(image + 12);
            if (validate && type != 0x0800 && type != 0x86DD && type != 0x88F7 && !(only && type == 0x8888)) {
                return kSerialStop;
            }
            return SerialCopy(state, position, slot, 14);
        }
        case VREX_HEADER_SNAP:
            if (validate && !only && !SerialIsIp(below)) return kSerialStop;
            return SerialCopy(state, position, slot, 22);
        case VREX_HEADER_VLAN: {
            const uint16_t inner = VrexGetLe16(image + 16);
            if (validate && (vlan_id_bad() || (inner != 0x0800 && inner != 0x86DD && !(only && inner == 0x8888)))) {
                return kSerialStop;
            }
            return SerialCopy(state, position, slot, 18);
        }
        case VREX_HEADER_VLAN_SNAP:
            if (validate &&
                (vlan_id_bad() || (!only && !SerialIsIp(below)) || VrexGetLe16(image + 16) > kSerialMaxLengthField)) {
                return kSerialStop;
            }
            return SerialCopy(state, position, slot, 26);
        case VREX_HEADER_PTP:
            if (validate && only) return kSerialStop;
            return SerialCopy(state, position, slot, 34);
        case VREX_HEADER_ETHERNET_LENGTH:
            if (validate && VrexGetLe16(image + 12) > kSerialMaxLengthField) return kSerialStop;
            return SerialCopy(state, position, slot, 14);
        case VREX_HEADER_IPV4: {
            const uint32_t options = SerialOptionBytes(image);
            // In host order the version and header length byte is the high half of the first word:
            // 0x4700 gives 7, a header of 28 bytes.
            const uint32_t ihl = (VrexGetLe16(image) >> 8 & 0x0F);
            // The slot's length decides, not the option string. _VrexComputeHeaderLengths stores
            // 20 when the offload mask rules options out, and the string in the image is then
            // ignored.
            const bool with_options = slot.Length > 20;
            if (validate) {
                const uint16_t total = VrexGetLe16(image + 2);
                const uint8_t protocol = static_cast<uint8_t>(VrexGetLe16(image + 8));
                static constexpr uint8_t kAllowed[] = {1, 4, 6, 17, 41, 47, 50, 51, 132, 253};
                const bool known = std::find(std::begin(kAllowed), std::end(kAllowed), protocol) != std::end(kAllowed);
                // The checksum field must still be zero at this stage, since the checksum pass
                // runs later. The protocol must be a listed one and also match what the stack
                // holds for this slot.
                if (total < 20 || VrexGetLe16(image + 10) != 0 || !known ||
                    protocol != _VrexGetIpv4ProtocolForSlot(state.Stack, index)) {
                    return kSerialStop;
                }
                if (!with_options && VrexGetLe16(image) != 0x4500) return kSerialStop;
                if (with_options && (total <= 20 || ihl < 6)) return kSerialStop;
            }
            // Set before the inner slots are written, as AH, ESP and the CTS L3 tag test it. In a
            // tunnel the inner IP header replaces the outer one's value.
            state.IpVersion = 4;
            if (!with_options) return SerialCopy(state, position, slot, 20);
            const uint32_t length = 20 + SerialPadded(options);
            // Not subject to Validate. An option string of 5 bytes pads to 8, so the header length
            // field must be 7 and the slot length 28; otherwise the bytes written would disagree
            // with the stored layout.
            if (ihl * 4 != length || slot.Length != length) return kSerialStop;
            const uint32_t written = SerialCopy(state, position, slot, length);
            // The image may hold old bytes behind the option string's zero. Clearing the padding
            // after the copy keeps them out of the frame.
            if (written != kSerialStop) std::memset(state.Frame + position + 20 + options, 0, length - 20 - options);
            return written;
        }
        case VREX_HEADER_IPV6: {
            if (validate) {
                static constexpr uint8_t kAllowed[] = {0, 1, 4, 6, 17, 41, 43, 44, 50, 51, 59, 60, 132, 254};
                const uint8_t next = image[6];
                // The first four bytes are one host-order 32-bit word, so the version nibble is at
                // the top of byte 3.
                if ((image[3] >> 4) != 6 ||
                    std::find(std::begin(kAllowed), std::end(kAllowed), next) == std::end(kAllowed)) {
                    return kSerialStop;
                }
            }
            state.IpVersion = 6;
            if (!SerialFits(position, slot.Length)) return kSerialStop;
            std::memcpy(state.Frame + position, image, 40);
            if (slot.Length > 40) {
                // Extension headers are kept in the slot's type area, not in its image. A stored
                // length beyond the area is cut for the copy, while the slot's full length still
                // counts as written.
                const uint32_t extension = std::min(slot.Length - 40, VREX_IPV6_EXTENSION_AREA_SIZE);
                std::memcpy(state.Frame + position + 40, slot.TypeArea + VREX_IPV6_EXTENSION_AREA, extension);
            }
            return slot.Length;
        }
        case VREX_HEADER_AH:
            if (validate && state.IpVersion != 4 && state.IpVersion != 6) return kSerialStop;
            if (state.IpVersion == 6 && slot.Length >= 40) {
                // Under IPv6 the AH header is 40 bytes instead of 36, to stay a multiple of 8. The
                // four added bytes get the values 0 to 3, written to the slot image itself, so
                // they remain there for later frames.
                for (uint8_t b = 0; b < 4; ++b) slot.Header[36 + b] = b;
            }
            return SerialCopy(state, position, slot, slot.Length);
        case VREX_HEADER_ESP:
            if (validate && state.IpVersion != 4 && state.IpVersion != 6) return kSerialStop;
            return SerialCopy(state, position, slot, slot.Length);
        case VREX_HEADER_CTS_L3_TAG:
            // Unlike AH and ESP, this requirement holds for caller-built stacks too.
            if (state.IpVersion != 4 && state.IpVersion != 6) return kSerialStop;
            return SerialCopy(state, position, slot, slot.Length);
        case VREX_HEADER_TCP: {
            if (validate) {
                uint32_t above = 0;
                if (index + 1 < state.Count) above = state.Stack->Headers[index + 1].Type;
                const uint16_t word = VrexGetLe16(image + 12);
                const uint32_t options = SerialOptionBytes(image);
                const uint32_t offset = word >> 12;
                // Refuses a TCP header without IP or a security header directly outside it, with
                // bits of 0x0FC0 set, with SYN and FIN together, or with a checksum already filled
                // in.
                if (!SerialIsIpOrSecurity(above) || (word & 0x0FC0) != 0 || (word & 0x0003) == 0x0003 ||
                    VrexGetLe16(image + 16) != 0) {
                    return kSerialStop;
                }
                // The data offset counts 32-bit words. No options means exactly 5; 12 bytes of
                // options mean (20 + 12) / 4 = 8.
                if (options == 0 ? offset != 5 : (offset < 6 || offset * 4 != 20 + SerialPadded(options))) {
                    return kSerialStop;
                }
            }
            const uint32_t options = SerialOptionBytes(image);
            // The length is taken from the option string again, the same way
            // _VrexComputeHeaderLengths does it. The offload mask plays no part for TCP.
            const uint32_t length = options == 0 ? 20 : 20 + SerialPadded(options);
            const uint32_t written = SerialCopy(state, position, slot, length);
            if (written != kSerialStop && options != 0) {
                std::memset(state.Frame + position + 20 + options, 0, length - 20 - options);
            }
            return written;
        }
        case VREX_HEADER_UDP:
            if (validate) {
                const uint32_t above = index + 1 < state.Count ? state.Stack->Headers[index + 1].Type : 0;
                if (!SerialIsIpOrSecurity(above) || VrexGetLe16(image + 6) != 0) return kSerialStop;
            }
            return SerialCopy(state, position, slot, 8);
        case VREX_HEADER_ICMP:
            if (validate) {
                const uint32_t above = index + 1 < state.Count ? state.Stack->Headers[index + 1].Type : 0;
                if (!SerialIsIpOrSecurity(above) || VrexGetLe16(image + 2) != 0) return kSerialStop;
            }
            return SerialCopy(state, position, slot, 8);
        case VREX_HEADER_SCTP: {
            // An SCTP header may be the outermost one; only when something lies outside it is that
            // type checked.
            if (validate && index + 1 < state.Count) {
                const uint32_t above = state.Stack->Headers[index + 1].Type;
                if (above != VREX_HEADER_IPV4 && above != VREX_HEADER_IPV6 && above != VREX_HEADER_AH &&
                    above != VREX_HEADER_ESP) {
                    return kSerialStop;
                }
            }
            const uint32_t chunks = std::min<uint32_t>(VrexGetLe16(slot.TypeArea + VREX_SCTP_TOTAL_CHUNK_LENGTH),
                                                       VREX_SCTP_CHUNK_AREA_SIZE);
            if (!SerialFits(position, kSerialSctpCommon + chunks)) return kSerialStop;
            std::memcpy(state.Frame + position, image, kSerialSctpCommon);
            std::memcpy(state.Frame + position + kSerialSctpCommon, slot.TypeArea + VREX_SCTP_CHUNK_AREA, chunks);
            *state.FrameSize = position + kSerialSctpCommon + chunks;
            // The chunks are used up by this frame. Area and total are cleared so that chunks
            // added for the next frame start from an empty list; serialising again without adding
            // any writes just the 12-byte common header. The slot's length is kept, and the
            // byte-order pass relies on it.
            std::memset(slot.TypeArea + VREX_SCTP_CHUNK_AREA, 0, chunks);
            VrexPutLe16(slot.TypeArea + VREX_SCTP_TOTAL_CHUNK_LENGTH, 0);
            return kSerialSctpCommon + chunks;
        }
        case VREX_HEADER_NFS_CALL:
        case VREX_HEADER_NFS_REPLY:
            return SerialNfs(state, position, slot, index);
        case VREX_HEADER_SIA_TAG:
            return SerialSia(state, position, slot);
        case VREX_HEADER_CTS_L2_TAG:
            return SerialCtsL2(state, position, slot);
        case VREX_HEADER_NVGRE:
            if (validate && VrexGetLe16(image) != 0x2000 && VrexGetLe16(image + 2) != 0x6558) return kSerialStop;
            return SerialCopy(state, position, slot, 8);
        case VREX_HEADER_VXLAN:
            if (validate && image[0] != 8) return kSerialStop;
            return SerialCopy(state, position, slot, 8);
        default:
            // Types without a case, such as LLC and 802.3, end the pass here. The short byte count
            // then makes _VrexBuildPacketFromHeaders report a failed validation.
            return kSerialStop;
    }
}

// ---- byte order ----

void SerialSwapWords16(uint8_t* p, std::initializer_list<uint32_t> offsets) {
    for (uint32_t offset : offsets) VrexSwap16At(p + offset);
}
void SerialSwapWords32(uint8_t* p, std::initializer_list<uint32_t> offsets) {
    for (uint32_t offset : offsets) VrexSwap32At(p + offset);
}

// The chunks of an SCTP header in the frame; `host` tells that the frame is still in host order.
// Every chunk's length word is turned; the fields its type names only where they lie inside the
// chunk, so that a short chunk never has the bytes of the chunk behind it turned.
void SerialSwapSctpChunks(uint8_t* chunks, uint32_t area, bool host) {
    uint32_t at = 0;
    while (at + 4 <= area) {
        uint8_t* c = chunks + at;
        // Has to be read before the length word is turned below. The value drives both the bounds
        // of the field swaps and the step to the next chunk.
        const uint16_t before = host ? VrexGetLe16(c + 2) : VrexGetBe16(c + 2);
        // A chunk may claim more than is left in the area, so the fields are held to the smaller
        // of the two.
        const uint32_t inside = std::min<uint32_t>(before, area - at);
        auto w16 = [&](std::initializer_list<uint32_t> offsets) {
            for (uint32_t offset : offsets) {
                if (offset + 2 <= inside) VrexSwap16At(c + offset);
            }
        };
        auto w32 = [&](std::initializer_list<uint32_t> offsets) {
            for (uint32_t offset : offsets) {
                if (offset + 4 <= inside) VrexSwap32At(c + offset);
            }
        };
        auto w32_range = [&](uint32_t from, uint32_t to) {
            // Turns each whole 32-bit word from one offset up to another. For range 8 to 40 a
            // chunk of 20 bytes has only the words at 8, 12 and 16 turned.
            for (uint32_t offset = from; offset + 4 <= to && offset + 4 <= inside; offset += 4) VrexSwap32At(c + offset);
        };
        VrexSwap16At(c + 2);
        switch (c[0]) {
            case 0:
                w16({8});
                w32({4, 12});
                break;
            case 1:
            case 2:
                w16({12, 14});
                w32({4, 8, 16});
                break;
            case 3:
                w16({12, 14, 16, 18, 20, 22});
                w32({4, 8, 24, 28});
                break;
            case 4:
            case 5:
                w16({4, 6});
                w32_range(8, 40);
                break;
            case 6:
            case 9:
                w16({4, 6, 40, 42});
                w32_range(8, 40);
                w32({44, 48, 52});
                w32_range(56, 72);
                w32({72});
                break;
            case 7:
                w32({4});
                break;
            case 10:
                w32_range(4, 36);
                break;
            default:
                break;
        }
        // Step by the chunk's length, at least a chunk header, rounded to 4.
        at += std::max<uint32_t>(4, (before + 3u) & ~3u);
    }
}

// Swaps one header in the frame at h. The slot supplies only the type, the length and the NFS body
// sizes, read from the image because that stays in host order whichever order the frame is in.
// Single-byte fields are not touched. Swapping a header twice restores it, which SerialChecksums
// depends on.
void SerialSwapHeader(VREX_PACKET_HEADER_STACK* stack, uint32_t index, uint32_t count, uint8_t* h) {
    const VREX_PACKET_HEADER& slot = stack->Headers[index];
    switch (slot.Type) {
        case VREX_HEADER_ETHERNET:
        case VREX_HEADER_ETHERNET_LENGTH:
        case VREX_HEADER_LLC:
            SerialSwapWords16(h, {12});
            break;
        case VREX_HEADER_SNAP:
            SerialSwapWords16(h, {12, 20});
            break;
        case VREX_HEADER_VLAN:
            SerialSwapWords16(h, {12, 14, 16});
            break;
        case VREX_HEADER_VLAN_SNAP:
            SerialSwapWords16(h, {12, 14, 16, 24});
            break;
        case VREX_HEADER_PTP:
            SerialSwapWords16(h, {2, 6, 28});
            break;
        case VREX_HEADER_IPV4:
            SerialSwapWords16(h, {0, 2, 4, 6, 8, 10});
            SerialSwapWords32(h, {12, 16});
            break;
        case VREX_HEADER_IPV6:
            VrexSwap32At(h);
            VrexSwap16At(h + 4);
            // The addresses are stored as 16-bit words, so a 32-bit swap here would exchange
            // neighbouring words.
            for (uint32_t w = 8; w < 40; w += 2) VrexSwap16At(h + w);
            break;
        case VREX_HEADER_AH:
            VrexSwap16At(h + 2);
            SerialSwapWords32(h, {4, 8});
            VrexSwap64At(h + 12);
            SerialSwapWords32(h, {20, 24, 28});
            // The word at 32 is turned only when the slot is long enough to hold it. Bytes 36 to
            // 39 of the IPv6 form are plain bytes and keep their order.
            if (slot.Length >= 36) VrexSwap32At(h + 32);
            break;
        case VREX_HEADER_ESP:
            SerialSwapWords32(h, {0, 4});
            VrexSwap64At(h + 8);
            break;
        case VREX_HEADER_TCP:
            SerialSwapWords16(h, {0, 2});
            SerialSwapWords32(h, {4, 8});
            SerialSwapWords16(h, {12, 14, 16, 18});
            break;
        case VREX_HEADER_UDP:
            SerialSwapWords16(h, {0, 2, 4, 6});
            break;
        case VREX_HEADER_ICMP:
            SerialSwapWords16(h, {2, 4, 6});
            break;
        case VREX_HEADER_SCTP: {
            // Host order when the frame's common header still equals the slot image.
            const bool host = std::memcmp(h, slot.Header, 8) == 0;
            // The byte order had to be settled before this swap changes the ports. The comparison
            // covers just 8 bytes because the checksum at 8 to 11 differs from the image once it
            // has been filled in.
            SerialSwapWords16(h, {0, 2});
            SerialSwapWords32(h, {4, 8});
            if (slot.Length > kSerialSctpCommon) {
                SerialSwapSctpChunks(h + kSerialSctpCommon, slot.Length - kSerialSctpCommon, host);
            }
            break;
        }
        case VREX_HEADER_NFS_CALL: {
            // The TCP slot must also lie within count. When only the inner part of a stack is
            // swapped, slots beyond count do not belong to the frame being handled.
            uint32_t at = SerialAboveIsTcp(stack, index) && index + 1 < count ? 4 : 0;
            const uint32_t l1 = std::min(VrexGetLe32(slot.Header + kSerialNfsCallL1), kSerialNfsVariableLimit);
            // The bounds against the slot's length keep the swap inside the header when a caller
            // stored a short one.
            for (uint32_t w = 0; w < 24 && at + w + 4 <= slot.Length; w += 4) VrexSwap32At(h + at + w);
            const uint32_t second = at + 24 + l1 + l1 % 4;
            if (second + 4 <= slot.Length) VrexSwap32At(h + second);
            break;
        }
        case VREX_HEADER_NFS_REPLY: {
            const bool tcp = SerialAboveIsTcp(stack, index) && index + 1 < count;
            uint32_t at = tcp ? 4 : 0;
            if (tcp) VrexSwap32At(h);
            const uint32_t v =
                std::min(VrexGetLe32(slot.Header + VREX_NFS_REPLY_VERIFIER_LENGTH), kSerialNfsVariableLimit);
            for (uint32_t w = 0; w < 16 && at + w + 4 <= slot.Length; w += 4) VrexSwap32At(h + at + w);
            // For a verifier of 8 bytes under TCP the last word is at 4 + 16 + 8 = 28, the place
            // SerialNfs copied it to.
            const uint32_t word = at + 16 + v + v % 4;
            if (word + 4 <= slot.Length) VrexSwap32At(h + word);
            break;
        }
        case VREX_HEADER_CTS_L3_TAG:
            if (slot.Length >= 16) {
                SerialSwapWords32(h, {0, 4});
                VrexSwap64At(h + 8);
                for (uint32_t w = 16; w + 4 <= slot.Length; w += 4) VrexSwap32At(h + w);
            }
            break;
        case VREX_HEADER_NVGRE:
            SerialSwapWords16(h, {0, 2});
            break;
        case VREX_HEADER_FC_TEMPLATE_128:
        case VREX_HEADER_FC_TEMPLATE_64:
        case VREX_HEADER_FC_TEMPLATE_128_B:
        case VREX_HEADER_FC_TEMPLATE_64_B:
            SerialSwapWords16(h, {12, 14, 16, 18, 20});
            VrexSwap32At(h + 24);
            VrexSwap16At(h + 28);
            SerialSwapWords32(h, {32, 36, 40});
            SerialSwapWords16(h, {46, 48, 50});
            VrexSwap32At(h + 52);
            // The 128-byte templates have one more word at 120; the 64-byte ones end before it.
            if (slot.Length >= 124) VrexSwap32At(h + 120);
            break;
        default:
            break;
    }
}

// The checksum pass; a tunnel's inner frame is done on its own first.
uint32_t SerialChecksums(VREX_ADAPTER_NODE* node, uint32_t count, uint8_t* frame, uint32_t* length) {
    uint32_t tunnel = 0;
    if (_VrexFindTunnelHeader(node->HeaderStack, count, &tunnel) == 0) {
        return _VrexComputeHeaderChecksums(node, count, 0, frame, length);
    }
    const uint32_t inner = _VrexGetTunnelInnerOffset(frame, *length);
    // The outer headers are L2, IPv4 and NVGRE, or L2, IPv4, UDP and VXLAN. A VXLAN stack of 7
    // slots therefore has 3 inner ones.
    const uint32_t outer_slots = tunnel == VREX_HEADER_NVGRE ? 3 : 4;
    // Reached when no inner frame can be located, or when the stack holds nothing inside the
    // tunnel header. The subtraction below would otherwise reach zero or wrap.
    if (inner == 0 || count <= outer_slots) return KOP_NOT_ENOUGH_SPACE;
    const uint32_t inner_slots = count - outer_slots;
    // The inner pass works on the inner frame as if it stood alone. Its length is passed by
    // address and added back to the offset afterwards, so a change made by that pass reaches the
    // full frame length.
    uint32_t inner_length = *length - inner;
    uint32_t status = _VrexComputeHeaderChecksums(node, inner_slots, 0, frame + inner, &inner_length);
    if (status != KOP_SUCCESS) return status;
    *length = inner + inner_length;
    // The outer checksums cover the inner frame as it is sent.
    _VrexSwapHeaderByteOrder(node, inner_slots, frame + inner);
    status = _VrexComputeHeaderChecksums(node, count, inner_slots, frame, length);
    // Turned back to host order because the caller swaps the complete stack afterwards. Without
    // this the inner headers would be swapped once more and sent in the wrong order.
    _VrexSwapHeaderByteOrder(node, inner_slots, frame + inner);
    return status;
}

}  // namespace

// ---- lengths ----

uint32_t _VrexGetPaddedStringLength(const uint8_t* text, uint32_t* length, uint32_t* pad) {
    // The count includes the terminating zero; null or empty text gives 0 for all three results.
    // "abcd" gives length 5, pad 3 and a padded length of 8.
    uint32_t n = 0;
    if (text != nullptr && text[0] != 0) {
        while (n < VREX_HEADER_IMAGE_SIZE - kSerialOptionStart && text[n] != 0) ++n;
        ++n;
    }
    const uint32_t padded = n == 0 ? 0 : SerialPadded(n);
    if (length != nullptr) *length = n;
    if (pad != nullptr) *pad = padded - n;
    return padded;
}

uint32_t _VrexGetNfsHeaderLength(const VREX_PACKET_HEADER_STACK* stack, uint32_t type, uint32_t slot, uint32_t index) {
    (void)slot;
    if (stack == nullptr || index >= VREX_HEADER_SLOT_COUNT) return 0;
    const uint8_t* image = stack->Headers[index].Header;
    const bool tcp = SerialAboveIsTcp(stack, index);
    // The stored length may exceed the bytes SerialNfs assembles, and SerialPlace zero-fills the
    // rest. Body lengths of 8 and 4 under TCP give 24 + 12 + 32 = 68, of which 44 are assembled.
    if (type == VREX_HEADER_NFS_CALL) return index > 6 ? 24 : 24 + SerialNfsCallVariable(image) + (tcp ? 32 : 28);
    if (type == VREX_HEADER_NFS_REPLY) return index > 6 ? 12 : 12 + SerialNfsReplyVariable(image) + (tcp ? 24 : 20);
    return 0;
}

uint32_t _VrexComputeHeaderLengths(VREX_ADAPTER_NODE* node, uint32_t* total) {
    if (node == nullptr || node->HeaderStack == nullptr || total == nullptr) return KOP_INVALID_PARAMETER;
    VREX_PACKET_HEADER_STACK* stack = node->HeaderStack;
    *total = 0;
    const uint32_t mask = SerialOffloadMask(node);
    // Either one of the two mask bits drops both IPv4 options and IPv6 extensions.
    const bool options_allowed = (mask & kSerialOffloadNoOptions) == 0;
    // Walks until the first empty slot and stores a length in each one passed. The serialiser, the
    // swap pass and the length fields all work from these stored values, so this has to run before
    // them unless the caller set the lengths. An error return leaves the later slots and a partial
    // total behind.
    for (uint32_t i = 0; i < VREX_HEADER_SLOT_COUNT && stack->Headers[i].Type != 0; ++i) {
        VREX_PACKET_HEADER& slot = stack->Headers[i];
        const uint32_t above = i + 1 < VREX_HEADER_SLOT_COUNT ? stack->Headers[i + 1].Type : 0;
        uint32_t length = 0;
        switch (slot.Type) {
            case VREX_HEADER_802_3:
            case VREX_HEADER_ETHERNET:
            case VREX_HEADER_ETHERNET_LENGTH:
                length = 14;
                break;
            case VREX_HEADER_SNAP:
                length = 22;
                break;
            case VREX_HEADER_FC_TEMPLATE_128:
            case VREX_HEADER_FC_TEMPLATE_128_B:
                length = 128;
                break;
            case VREX_HEADER_FC_TEMPLATE_64:
            case VREX_HEADER_FC_TEMPLATE_64_B:
                length = 64;
                break;
            case VREX_HEADER_VLAN:
                length = 18;
                break;
            case VREX_HEADER_VLAN_SNAP:
                length = 26;
                break;
            case VREX_HEADER_PTP:
                length = 34;
                break;
            case VREX_HEADER_LLC:
                return KOP_NOT_IMPLEMENTED;
            case VREX_HEADER_IPV4: {
                const uint32_t options = SerialOptionBytes(slot.Header);
                length = options_allowed && options != 0 ? 20 + SerialPadded(options) : 20;
                break;
            }
            case VREX_HEADER_IPV6:
                length = 40;
                if (options_allowed && slot.TypeArea[VREX_IPV6_EXTENSION_PRESENT] != 0) {
                    length += std::min<uint32_t>(VrexGetLe16(slot.TypeArea + VREX_IPV6_EXTENSION_LENGTH),
                                                 VREX_IPV6_EXTENSION_AREA_SIZE);
                }
                break;
            case VREX_HEADER_AH:
                // Only the header directly outside counts. Under IPv4 the AH header is 36 bytes;
                // otherwise it is 40, matching the padded form that SerialHeader writes.
                length = above == VREX_HEADER_IPV4 ? 36 : 40;
                break;
            case VREX_HEADER_ESP:
                length = 16;
                break;
            case VREX_HEADER_TCP: {
                const uint32_t options = SerialOptionBytes(slot.Header);
                length = options != 0 ? 20 + SerialPadded(options) : 20;
                break;
            }
            case VREX_HEADER_UDP:
            case VREX_HEADER_ICMP:
            case VREX_HEADER_NVGRE:
            case VREX_HEADER_VXLAN:
                length = 8;
                break;
            case VREX_HEADER_SCTP:
                // Read while the chunk total is still present, as serialising resets it to 0.
                length =
                    kSerialSctpCommon + std::min<uint32_t>(VrexGetLe16(slot.TypeArea + VREX_SCTP_TOTAL_CHUNK_LENGTH),
                                                           VREX_SCTP_CHUNK_AREA_SIZE);
                break;
            case VREX_HEADER_NFS_CALL:
            case VREX_HEADER_NFS_REPLY:
                length = _VrexGetNfsHeaderLength(stack, slot.Type, 0, i);
                break;
            case VREX_HEADER_SIA_TAG:
            case VREX_HEADER_CTS_L2_TAG:
            case VREX_HEADER_CTS_L3_TAG:
                // Slot 0 keeps its own; others take the stored length of the first such header from slot 1 up.
                length = slot.Length;
                if (i > 0) {
                    for (uint32_t j = 1; j < VREX_HEADER_SLOT_COUNT; ++j) {
                        if (stack->Headers[j].Type == slot.Type) {
                            length = stack->Headers[j].Length;
                            break;
                        }
                    }
                }
                break;
            default:
                return VREX_HEADER_TYPE_INVALID;
        }
        slot.Length = length;
        *total += length;
    }
    return KOP_SUCCESS;
}

// Goes from the innermost slot outward with b as the number of bytes inside the current header,
// starting at the payload size. Slot lengths must already be set. With a payload of 10, a UDP
// header gets length 18 and the IPv4 header around it a total of 38. The caller's count is updated
// only on success.
uint32_t _VrexFillHeaderLengthFields(VREX_ADAPTER_NODE* node, uint32_t count, uint32_t* running) {
    if (node == nullptr || node->HeaderStack == nullptr || running == nullptr || count > VREX_HEADER_SLOT_COUNT) {
        return KOP_INVALID_PARAMETER;
    }
    VREX_PACKET_HEADER_STACK* stack = node->HeaderStack;
    uint32_t b = *running;
    for (uint32_t i = 0; i < count; ++i) {
        VREX_PACKET_HEADER& slot = stack->Headers[i];
        uint8_t* image = slot.Header;
        switch (slot.Type) {
            case VREX_HEADER_802_3:
            case VREX_HEADER_ETHERNET_LENGTH:
                VrexPutLe16(image + 12, static_cast<uint16_t>(b));
                b += 14;
                // With b = 20 the frame would be 34 bytes, so the field becomes 64 - 14 = 50 and
                // the count 64.
                if (b < kSerialMinimumFrame) {
                    VrexPutLe16(image + 12, kSerialMinimumFrame - 14);
                    b = kSerialMinimumFrame;
                }
                break;
            case VREX_HEADER_SNAP:
                // The length field counts the 8 LLC and SNAP bytes that follow it within the
                // 22-byte header.
                VrexPutLe16(image + 12, static_cast<uint16_t>(b + 8));
                b += 22;
                if (b < kSerialMinimumFrame) {
                    // 72 - 22 is 50, the bytes behind the length field of a 64-byte frame: 64 -
                    // 14.
                    VrexPutLe16(image + 12, 72 - 22);
                    b = kSerialMinimumFrame;
                }
                break;
            case VREX_HEADER_VLAN_SNAP:
                VrexPutLe16(image + 16, static_cast<uint16_t>(b + 8));
                b += 26;
                if (b < kSerialMinimumFrame) {
                    // 72 - 26 is 46: the VLAN tag moves the length field's end to byte 18, and 64
                    // - 18 leaves 46.
                    VrexPutLe16(image + 16, 72 - 26);
                    b = kSerialMinimumFrame;
                }
                break;
            // An L2 header inside a tunnel is part of what the outer lengths count.
            case VREX_HEADER_ETHERNET:
                VrexPutLe16(image + 12, _VrexGetEthernetTypeForSlot(stack, i));
                b += slot.Length;
                break;
            case VREX_HEADER_VLAN:
                VrexPutLe16(image + 16, _VrexGetEthernetTypeForSlot(stack, i));
                b += slot.Length;
                break;
            case VREX_HEADER_PTP:
                VrexPutLe16(image + 2, static_cast<uint16_t>(b + 30));
                b += slot.Length;
                break;
            case VREX_HEADER_IPV4: {
                const uint16_t word = VrexGetLe16(image);
                // Replaces just the header length bits. A slot of 28 bytes turns 0x4500 into
                // 0x4700, which is what SerialHeader compares with the option string.
                VrexPutLe16(image, static_cast<uint16_t>((word & 0xF0FF) | ((slot.Length / 4) & 0x0F) << 8));
                b += slot.Length;
                VrexPutLe16(image + 2, static_cast<uint16_t>(b));
                break;
            }
            case VREX_HEADER_IPV6:
                // The payload length counts the extension headers too.
                VrexPutLe16(image + 4, static_cast<uint16_t>(b + slot.Length - 40));
                // With 20 bytes inside and a slot of 48, the payload length is 20 + 48 - 40 = 28,
                // and 68 bytes are passed outward.
                b += slot.Length;
                break;
            case VREX_HEADER_AH: {
                const uint32_t above = i + 1 < VREX_HEADER_SLOT_COUNT ? stack->Headers[i + 1].Type : 0;
                // AH states its length in 32-bit words less 2: 36 / 4 - 2 = 7 under IPv4 and 40 /
                // 4 - 2 = 8 otherwise.
                image[1] = above == VREX_HEADER_IPV4 ? 7 : 8;
                b += slot.Length;
                break;
            }
            case VREX_HEADER_ESP:
            case VREX_HEADER_CTS_L3_TAG:
            case VREX_HEADER_ICMP:
                b += slot.Length;
                break;
            case VREX_HEADER_TCP: {
                const uint16_t word = VrexGetLe16(image + 12);
                // The TCP data offset fills the top 4 bits, and the flags below are kept. A slot
                // of 32 bytes gives 8.
                VrexPutLe16(image + 12, static_cast<uint16_t>((word & 0x0FFF) | ((slot.Length / 4) & 0x0F) << 12));
                b += slot.Length;
                break;
            }
            case VREX_HEADER_UDP:
                VrexPutLe16(image + 4, static_cast<uint16_t>(b + slot.Length));
                b += slot.Length;
                break;
            case VREX_HEADER_SCTP: {
                const uint32_t length = slot.Length;  // a packed member: read by value
                // Bytes already counted in the starting value are not counted again: with 40 there
                // and a slot of 52, 12 are added. _VrexBuildPacketFromHeaders starts an SCTP stack
                // at 0, so the full length is added. *running still holds the starting value here,
                // as it is stored only at the end.
                b += length - std::min(length, *running);
                break;
            }
            case VREX_HEADER_NFS_CALL:
                VrexPutLe32(image + 848, b);
                b += slot.Length;
                break;
            case VREX_HEADER_NFS_REPLY:
                VrexPutLe32(image + 428, b);
                b += slot.Length;
                break;
            case VREX_HEADER_FC_TEMPLATE_128:
            case VREX_HEADER_FC_TEMPLATE_64:
            case VREX_HEADER_FC_TEMPLATE_128_B:
            case VREX_HEADER_FC_TEMPLATE_64_B:
            case VREX_HEADER_SIA_TAG:
            case VREX_HEADER_CTS_L2_TAG:
                // These types add nothing to the count and get no length field here.
                break;
            case VREX_HEADER_NVGRE:
            case VREX_HEADER_VXLAN:
                b += slot.Length;
                break;  // inside the outer IPv4 and UDP lengths
            default:
                return KOP_NOT_IMPLEMENTED;
        }
    }
    *running = b;
    return KOP_SUCCESS;
}

// ---- serialising ----

uint32_t _VrexSerializeHeaders(VREX_ADAPTER_NODE* node, uint8_t* frame, uint32_t* frame_size) {
    if (node == nullptr || node->HeaderStack == nullptr || frame == nullptr || frame_size == nullptr) return 0;
    SerialState state{node, node->HeaderStack, SerialCount(node->HeaderStack), frame, frame_size};
    state.Validate = node->HeaderStack->CallerBuilt == 0;
    uint32_t position = 0;
    // Outermost slot first, so positions grow along the frame and IpVersion is known before the
    // headers that need it.
    for (uint32_t i = state.Count; i-- > 0;) {
        const uint32_t written = SerialHeader(state, i, position);
        // The bytes written so far are returned, not an error code. The caller notices the failure
        // by comparing the result with the expected header total.
        if (written == kSerialStop) break;
        VREX_PACKET_HEADER& slot = node->HeaderStack->Headers[i];
        if (slot.Type == VREX_HEADER_TCP && slot.TypeArea[VREX_TCP_SEQUENCE_ADVANCE] != 0) {
            // The next TCP frame continues behind this one's data.
            const uint32_t behind = *frame_size > position + written ? *frame_size - position - written : 0;
            // In a 1,000-byte frame whose TCP header ends at byte 54, 946 bytes lie behind it and
            // the sequence number moves on by that much. Headers inside TCP, such as NFS, count as
            // data.
            node->HeaderStack->TcpSequence = VrexGetLe32(slot.Header + 4) + behind;
        }
        position += written;
    }
    return position;
}

// Turns slots 0 to count - 1, with the outermost of them at the start of the frame.
// SerialChecksums uses it on the inner frame alone by passing a smaller count and a shifted
// pointer.
uint32_t _VrexSwapHeaderByteOrder(VREX_ADAPTER_NODE* node, uint32_t count, uint8_t* frame) {
    return _VrexSwapHeaderSlots(node, 0, count, count, frame);
}

// count fixes the frame layout, while first and end choose which slots are turned. With count 7,
// first 0 and end 3, the three innermost headers are turned at their places in the full frame.
uint32_t _VrexSwapHeaderSlots(VREX_ADAPTER_NODE* node, uint32_t first, uint32_t end, uint32_t count, uint8_t* frame) {
    if (node == nullptr || node->HeaderStack == nullptr || frame == nullptr || count < 1 ||
        count > VREX_HEADER_SLOT_COUNT || first >= end || end > count) {
        return KOP_INVALID_PARAMETER;
    }
    VREX_PACKET_HEADER_STACK* stack = node->HeaderStack;
    uint32_t positions[VREX_HEADER_SLOT_COUNT] = {};
    SerialPositions(stack, count, positions);
    for (uint32_t i = end; i-- > first;) {
        // The fixed fields of a header reach up to 128 bytes whatever length a caller stored.
        const uint32_t length = stack->Headers[i].Length;
        // Leaving the loop is enough: the slots still to come are further in and so lie later in
        // the frame, where they could not fit either.
        if (uint64_t{positions[i]} + std::max<uint32_t>(length, kSerialLargestFixedPart) > kSerialFrameLimit) break;
        SerialSwapHeader(stack, i, count, frame + positions[i]);
    }
    return KOP_SUCCESS;
}

uint32_t _VrexSwapFrameHeaders(VREX_ADAPTER_NODE* node, uint32_t count, uint8_t* frame) {
    _VrexSwapHeaderByteOrder(node, count, frame);
    return KOP_SUCCESS;
}

// For a lone header outside a stack. The offsets must agree with the VLAN case of
// SerialSwapHeader.
void _VrexSwapVlanHeaderFields(uint8_t* header) {
    if (header != nullptr) SerialSwapWords16(header, {12, 14, 16});
}

void _VrexSwapPtpHeaderFields(uint8_t* header) {
    if (header != nullptr) SerialSwapWords16(header, {2, 6, 28});
}

uint32_t _VrexFindTunnelHeader(const VREX_PACKET_HEADER_STACK* stack, uint32_t count, uint32_t* type) {
    if (stack == nullptr) return 0;
    // Searches from slot 0 outward, so the innermost tunnel header is the one reported. When there
    // is none, the caller's type is left unchanged.
    for (uint32_t i = 0; i < std::min(count, VREX_HEADER_SLOT_COUNT); ++i) {
        const uint32_t t = stack->Headers[i].Type;
        if (t == VREX_HEADER_NVGRE || t == VREX_HEADER_VXLAN) {
            if (type != nullptr) *type = t;
            return 1;
        }
    }
    return 0;
}

uint32_t _VrexGetTunnelInnerOffset(const uint8_t* frame, uint32_t frame_length) {
    // 38 bytes cover a VLAN header and a plain IPv4 header. The limit is the same for an untagged
    // frame and guarantees that the fixed offsets read below exist.
    if (frame == nullptr || frame_length < 18 + 20) return 0;
    // Host order: the outer L2 header is a VLAN header or Ethernet.
    const uint32_t l3 = VrexGetLe16(frame + 12) == kSerialVlanTpid ? 18 : 14;
    // Only an outer IPv4 header is handled. In host order the bytes of each word are exchanged, so
    // version and header length are at byte 1 and the protocol at byte 8. The function must run
    // before the frame is swapped.
    if ((frame[l3 + 1] >> 4) != 4) return 0;
    const uint32_t ihl = (frame[l3 + 1] & 0x0F) * 4u;
    const uint8_t protocol = frame[l3 + 8];
    const uint32_t l4 = l3 + ihl;
    // Skips 8 bytes of UDP and 8 of VXLAN, after checking that the VXLAN flags byte is 8. Behind
    // plain Ethernet and IPv4 the inner frame starts at 14 + 20 + 16 = 50; with NVGRE it is 42.
    if (protocol == 17 && l4 + 16 <= frame_length && frame[l4 + 8] == 8) return l4 + 16;
    if (protocol == 47 && l4 + 8 <= frame_length) return l4 + 8;
    return 0;
}

uint32_t _VrexUpdatePacketContextInfo(VREX_ADAPTER_NODE* node, KOP_TX_OFFLOAD_CONTEXT* descriptor,
                                      uint32_t frame_length, uint32_t count) {
    if (node == nullptr || node->HeaderStack == nullptr || descriptor == nullptr || count < 1 ||
        count > VREX_HEADER_SLOT_COUNT) {
        return KOP_INVALID_PARAMETER;
    }
    VREX_PACKET_HEADER_STACK* stack = node->HeaderStack;
    // Taken from the handle before the descriptor is cleared, as it is the one value that has to
    // survive from frame to frame.
    const uint8_t fabric_tag = node->Handle != nullptr ? node->Handle->TxOffloadContext.FabricTag : 0;
    std::memset(descriptor, 0, sizeof(*descriptor));
    descriptor->FabricTag = fabric_tag;
    descriptor->Word26 = 10;
    uint32_t offset = 0;
    uint32_t others = 0;  // lengths of the headers other than UDP, SCTP and the tunnels
    bool tunnel = false;
    bool tcp_met = false;
    // Runs from the outermost header inward, so in a tunnel the inner L2, L3 and L4 lengths
    // overwrite the outer ones.
    for (uint32_t i = count; i-- > 0;) {
        const VREX_PACKET_HEADER& slot = stack->Headers[i];
        const auto length = static_cast<uint16_t>(slot.Length);
        bool counted = true;
        switch (slot.Type) {
            case VREX_HEADER_ETHERNET:
                descriptor->HeaderFlags |= 0x40;
                descriptor->L2Length = length;
                break;
            case VREX_HEADER_SNAP:
            case VREX_HEADER_VLAN_SNAP:
                descriptor->Snap = 1;
                descriptor->L2Length = length;
                break;
            case VREX_HEADER_VLAN:
            case VREX_HEADER_ETHERNET_LENGTH:
            case VREX_HEADER_LLC:
                descriptor->L2Length = length;
                // Inside a tunnel, these L2 headers belong to the tunnel length as well as being
                // the current L2 length.
                if (tunnel) descriptor->TunnelLength = static_cast<uint8_t>(descriptor->TunnelLength + length);
                break;
            case VREX_HEADER_SIA_TAG:
                descriptor->HeaderFlags |= 0x400;
                descriptor->L2Length = length;
                break;
            case VREX_HEADER_CTS_L2_TAG:
                descriptor->HeaderFlags |= 0x100;
                descriptor->L2Length = length;
                break;
            case VREX_HEADER_IPV4:
                descriptor->HeaderFlags |= length > 20 ? 0x02 : 0x01;
                // Holds for the first IP header only, and only when it is IPv4: afterwards
                // L3Length is no longer zero, so an inner IPv4 header cannot change the field.
                if (descriptor->L3Length == 0 && descriptor->FirstIpv4Length == 0) {
                    descriptor->FirstIpv4Length = static_cast<uint8_t>(length);
                }
                descriptor->L3Length = length;
                descriptor->IsIpv4 = 1;
                break;
            case VREX_HEADER_IPV6:
                descriptor->HeaderFlags |= 0x04;
                descriptor->L3Length = length;
                descriptor->IsIpv4 = 0;
                break;
            case VREX_HEADER_AH:
            case VREX_HEADER_ESP:
                // Security headers extend the L3 part: IPv4 with AH gives 20 + 36 = 56.
                descriptor->L3Length = static_cast<uint16_t>(descriptor->L3Length + length);
                break;
            case VREX_HEADER_PTP:
                descriptor->L3Length = static_cast<uint16_t>(descriptor->L3Length + length);
                if (!tcp_met) offset += length;  // a PTP header counts twice in the running offset
                break;
            case VREX_HEADER_CTS_L3_TAG:
                descriptor->HeaderFlags |= 0x200;
                break;
            case VREX_HEADER_TCP:
                descriptor->HeaderFlags |= 0x10;
                descriptor->L4Length = length;
                descriptor->L4Kind = 1;
                // The offset is that of the headers counted before TCP, 34 behind Ethernet and
                // plain IPv4. The TCP checksum sits 16 bytes into its header, at 50. After this
                // the offset no longer grows.
                descriptor->TcpOffset = static_cast<uint16_t>(offset);
                descriptor->TcpChecksumOffset = static_cast<uint16_t>(offset + 16);
                descriptor->TcpSegmentSize = VrexGetLe32(slot.TypeArea + VREX_TCP_SEGMENT_SIZE);
                tcp_met = true;
                break;
            case VREX_HEADER_UDP:
                descriptor->HeaderFlags |= 0x20;
                descriptor->L4Length = length;
                descriptor->L4Kind = 0;
                // Leaving UDP out of the sum makes its header part of PayloadLength. A 100-byte
                // frame of Ethernet, IPv4 and UDP gives 100 - 34 = 66.
                counted = false;
                break;
            case VREX_HEADER_SCTP:
                descriptor->HeaderFlags |= 0x30;
                descriptor->L4Length = length;
                descriptor->L4Kind = 2;
                counted = false;
                break;
            case VREX_HEADER_NVGRE:
                descriptor->HeaderFlags |= 0x800;
                descriptor->TunnelLength = static_cast<uint8_t>(descriptor->TunnelLength + length);
                tunnel = true;
                counted = false;
                break;
            case VREX_HEADER_VXLAN: {
                descriptor->HeaderFlags |= 0x1000;
                const uint32_t outer_udp =
                    i + 1 < count && stack->Headers[i + 1].Type == VREX_HEADER_UDP ? stack->Headers[i + 1].Length : 0;
                // The outer UDP header, found one slot outward, belongs to the tunnel: 8 + 8 = 16
                // bytes.
                descriptor->TunnelLength = static_cast<uint8_t>(descriptor->TunnelLength + length + outer_udp);
                tunnel = true;
                counted = false;
                break;
            }
            default:
                break;
        }
        if (counted) {
            others += slot.Length;
            if (!tcp_met) offset += slot.Length;
        }
    }
    // Held at 0 when the frame is shorter than its headers, as happens after a failed build, which
    // passes a length of 0.
    descriptor->PayloadLength = static_cast<uint16_t>(frame_length > others ? frame_length - others : 0);
    if (node->Handle != nullptr) KopUpdatePacketContextInfo(node->Handle, descriptor);
    return KOP_SUCCESS;
}

uint32_t _VrexBuildPacketFromHeaders(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                     const uint8_t* payload_data, uint32_t payload_length, uint8_t* frame) {
    if (node == nullptr || parameters == nullptr || frame == nullptr || node->HeaderStack == nullptr) return 0;
    VREX_PACKET_HEADER_STACK* stack = node->HeaderStack;
    const uint32_t first = stack->Headers[0].Type;
    // A stack whose first slot is an FC template skips everything below, including the offload
    // descriptor and the frame counter.
    if (first == VREX_HEADER_FC_TEMPLATE_128 || first == VREX_HEADER_FC_TEMPLATE_64 ||
        first == VREX_HEADER_FC_TEMPLATE_128_B || first == VREX_HEADER_FC_TEMPLATE_64_B) {
        uint32_t crc = 0;
        return _VrexBuildPacketFromTemplate(node, parameters, &crc, frame);
    }
    const uint8_t kind = VrexFrameKindOf(parameters->PacketFormat);
    const uint32_t minimum = _VrexGetPacketHeaderLength(node, kind);
    const uint32_t count = SerialCount(stack);
    const bool sctp = _VrexStackHasSctp(stack) != 0;
    uint32_t d = 0;
    if (parameters->GenerateRandomPacketSize == 0) {
        d = std::max(minimum, parameters->PacketSize);
    } else if (!sctp) {
        // A random size below the headers is raised by the minimum rather than set to it: 40 drawn
        // against 54 gives 94. The lower bound is stored in the parameters as well, for later
        // draws.
        d = _VrexGetRandomPacketSize(parameters);
        if (minimum > d) {
            parameters->MinRandomPacketSize = minimum;
            d += minimum;
        }
    } else {
        // Just a starting value: the serialiser replaces it when it reaches the SCTP header.
        d = minimum;
    }
    if (count == 0) {
        KopDebugPrint(0x20, "No headers added, packet cannot be built\n");
        return 0;
    }
    KOP_TX_OFFLOAD_CONTEXT descriptor{};
    uint32_t length = 0;
    uint32_t t = 0;
    uint32_t status = KOP_SUCCESS;
    // Lengths stored by the caller are taken as they are; otherwise they are computed from the
    // images, overwriting the slots' lengths.
    if (stack->CallerBuilt != 0) {
        uint16_t stored = 0;
        status = _VrexGetPacketHeaderStackLength(node, &stored);
        t = stored;
    } else {
        status = _VrexComputeHeaderLengths(node, &t);
    }
    // Room for the CTS trailer; the frame never shrinks below its headers.
    if ((kind == 20 || kind == 45 || kind == 46 || kind == 50) && d + 21 > parameters->MaxRandomPacketSize) {
        // 21 bytes are taken off only where the headers still fit: 1,514 bytes with 54 of headers
        // become 1,493. With less room than that the size stays, but never below the header total.
        d = d >= t + 21 ? d - 21 : std::max(d, t);
    }
    // Frames are built into buffers of VREX_FRAME_BUFFER_SIZE bytes: nothing larger is built.
    if (status == KOP_SUCCESS && (d > kSerialFrameLimit || t > kSerialFrameLimit)) {
        KopDebugPrint(0x800000, "Frame of %u bytes exceeds the %u-byte frame buffer\n", std::max(d, t),
                      kSerialFrameLimit);
        status = KOP_NOT_ENOUGH_SPACE;
    }
    if (status == KOP_SUCCESS) {
        if (!sctp && d < t) d = t;  // a frame holds at least its headers
        // The first write to the frame, which is why the size test against the buffer has to come
        // before it.
        std::memset(frame, 0, d);
        // An SCTP stack has no separate payload, as its data travels in the chunks.
        uint32_t payload = sctp ? 0 : d - t;
        uint32_t running = payload;
        status = _VrexFillHeaderLengthFields(node, count, &running);
        if (status == KOP_SUCCESS) {
            const uint32_t written = _VrexSerializeHeaders(node, frame, &d);
            // Catches a header that stopped the serialiser and a stored length that does not match
            // the bytes written. SCTP is exempt because its frame size is settled during
            // serialising.
            if (!sctp && written != t) {
                KopDebugPrint(0x800000, "Validation Error: CurrentLengthOfPacket = %d, CurrentTotalHeaderLength = %d\n",
                              written, t);
                status = VREX_PACKET_FAILED_VALIDATION;
            } else {
                if (!sctp) {
                    _VrexFillPacketPayload(node, VrexPayloadPatternOf(parameters->PacketFormat), frame + written,
                                           static_cast<uint16_t>(payload), payload_data,
                                           static_cast<uint16_t>(std::min<uint32_t>(payload_length, 0xFFFF)));
                } else if (written > d) {
                    // Headers inside SCTP are written after it has set the frame size, so the
                    // larger count wins.
                    d = written;
                }
                // The checksum pass needs the payload in place and the headers still in host
                // order. The swap into network order must therefore follow it, not come before.
                status = SerialChecksums(node, count, frame, &d);
            }
        }
    }
    if (status == KOP_SUCCESS) {
        // Only the frame is turned. The slot images remain in host order and can be used for the
        // next frame.
        _VrexSwapHeaderByteOrder(node, count, frame);
        length = d;
    }
    // Runs after a failure too, with a length of 0. The frame counter below also advances in that
    // case.
    _VrexUpdatePacketContextInfo(node, &descriptor, length, count);
    ++stack->FrameCounter;
    return length;
}

// ---- IPv6 extension headers ----

uint8_t _VrexGetIpv6ExtensionNumber(uint32_t kind) {
    // Indexed by kind: hop-by-hop, destination options, routing, AH, ESP and fragment. Any higher
    // kind gets 254, a number reserved for experiments.
    static constexpr uint8_t kNumbers[] = {0, 60, 43, 51, 50, 44};
    return kind < sizeof(kNumbers) ? kNumbers[kind] : 254;
}

uint32_t _VrexIsIpv6UpperLayer(uint32_t value) {
    // The next-header values that end a chain of extensions here: TCP, UDP, no next header, SCTP,
    // and the 254 given to unknown kinds.
    return (value == 6 || value == 17 || value == 59 || value == 132 || value == 254) ? 1 : 0;
}

uint32_t _VrexGetLastIpv6ExtensionOffset(const VREX_PACKET_HEADER* slot) {
    if (slot == nullptr) return 0;
    const uint32_t length =
        std::min<uint32_t>(VrexGetLe16(slot->TypeArea + VREX_IPV6_EXTENSION_LENGTH), VREX_IPV6_EXTENSION_AREA_SIZE);
    uint32_t at = 0;
    uint32_t last = 0;
    uint8_t kind = slot->Header[6];  // the IPv6 header names the first extension
    // At least the next-header byte and the length byte must lie inside the stored length. With no
    // extensions the loop does not run and the result is 0.
    while (at + 2 <= length) {
        last = at;
        // The size depends on the extension's own type, since AH counts its length differently.
        // The type stands in the header before it, so kind may be replaced only after the size has
        // been worked out.
        const uint32_t size = VrexIpv6ExtensionSize(kind, slot->TypeArea[at + 1]);
        kind = slot->TypeArea[at];
        at += size;
    }
    return last;
}

// Appends one extension to the chain, keeping each header's next-header byte correct. The slot's
// length is not changed here; _VrexComputeHeaderLengths picks the new size up from the stored
// extension length.
uint32_t _VrexAddIpv6ExtensionHeader(VREX_PACKET_HEADER* slot, uint8_t length, const uint8_t* data, uint32_t kind) {
    if (slot == nullptr) return KOP_INVALID_PARAMETER;
    uint8_t* area = slot->TypeArea + VREX_IPV6_EXTENSION_AREA;
    const uint32_t current =
        std::min<uint32_t>(VrexGetLe16(slot->TypeArea + VREX_IPV6_EXTENSION_LENGTH), VREX_IPV6_EXTENSION_AREA_SIZE);
    // The next-header and length bytes come in front of the caller's data. Four bytes of data give
    // a size of 6 and a pad of 2.
    const uint32_t size = 2u + length;
    const uint32_t remainder = size % 8;
    const uint32_t pad = remainder == 0 ? 0 : 8 - remainder;
    // The extension and its pad must fit the 2,048-byte area.
    if (current + size + pad > VREX_IPV6_EXTENSION_AREA_SIZE) return KOP_NOT_ENOUGH_SPACE;
    // Finds the byte that has to name the new extension: the IPv6 header's own for the first one,
    // otherwise that of the last extension present. This relies on the stored length, which must
    // not be updated until the end.
    uint8_t* next = slot->TypeArea[VREX_IPV6_EXTENSION_PRESENT] == 0 || current == 0
                        ? &slot->Header[6]
                        : &area[_VrexGetLastIpv6ExtensionOffset(slot)];
    slot->TypeArea[VREX_IPV6_EXTENSION_PRESENT] = 1;
    uint8_t* extension = area + current;
    // The new extension takes over the old value before that byte is replaced. Adding hop-by-hop
    // in front of TCP leaves 0 in the IPv6 header and 6 in the extension; destination options
    // added next put 60 in the first extension and carry the 6 on.
    extension[0] = *next;
    const uint8_t number = _VrexGetIpv6ExtensionNumber(kind);
    *next = number;
    // The length byte as a receiver reads it: AH in 32-bit words less 2, a fragment header's byte is
    // reserved (0: it is always 8 bytes), the others in 8-byte units beyond the first.
    const uint32_t units = size + pad;
    // A padded size of 24 gives 24 / 4 - 2 = 4 for AH and 24 / 8 - 1 = 2 for hop-by-hop.
    extension[1] = static_cast<uint8_t>(number == 51 ? units / 4 - 2 : (number == 44 ? 0 : units / 8 - 1));
    if (data != nullptr)
        std::memcpy(extension + 2, data, length);
    else
        std::memset(extension + 2, 0, length);
    uint8_t* padding = extension + size;
    // A single missing byte can only be filled by Pad1, which is one zero byte, because PadN needs
    // two bytes for itself.
    if (remainder == 7) {
        padding[0] = 0;
    } else if (pad != 0) {
        padding[0] = 1;
        // PadN's length leaves out its own two bytes, and 6 - remainder equals pad - 2. A size of
        // 11 has remainder 3 and pad 5, so the length is 3.
        padding[1] = static_cast<uint8_t>(6 - remainder);
        std::memset(padding + 2, 0, pad - 2);
    }
    VrexPutLe16(slot->TypeArea + VREX_IPV6_EXTENSION_LENGTH, static_cast<uint16_t>(current + size + pad));
    return KOP_SUCCESS;
}
