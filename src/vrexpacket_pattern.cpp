// Payload patterns, header lengths by frame kind and by header stack, FCoE frames from the
// header template, the IEEE 802.3 CRC-32, and the 60-byte flow-control and congestion frames.
#include <cstring>

#include "kop.h"
#include "vrexpacket.h"

// The reflected CRC-32 of IEEE 802.3 (polynomial 0xEDB88320).
const uint32_t Global_StandardCrc32Table[256] = {
    0x00000000, 0x77073096, 0xEE0E612C, 0x990951BA, 0x076DC419, 0x706AF48F, 0xE963A535, 0x9E6495A3, 0x0EDB8832,
    0x79DCB8A4, 0xE0D5E91E, 0x97D2D988, 0x09B64C2B, 0x7EB17CBD, 0xE7B82D07, 0x90BF1D91, 0x1DB71064, 0x6AB020F2,
    0xF3B97148, 0x84BE41DE, 0x1ADAD47D, 0x6DDDE4EB, 0xF4D4B551, 0x83D385C7, 0x136C9856, 0x646BA8C0, 0xFD62F97A,
    0x8A65C9EC, 0x14015C4F, 0x63066CD9, 0xFA0F3D63, 0x8D080DF5, 0x3B6E20C8, 0x4C69105E, 0xD56041E4, 0xA2677172,
    0x3C03E4D1, 0x4B04D447, 0xD20D85FD, 0xA50AB56B, 0x35B5A8FA, 0x42B2986C, 0xDBBBC9D6, 0xACBCF940, 0x32D86CE3,
    0x45DF5C75, 0xDCD60DCF, 0xABD13D59, 0x26D930AC, 0x51DE003A, 0xC8D75180, 0xBFD06116, 0x21B4F4B5, 0x56B3C423,
    0xCFBA9599, 0xB8BDA50F, 0x2802B89E, 0x5F058808, 0xC60CD9B2, 0xB10BE924, 0x2F6F7C87, 0x58684C11, 0xC1611DAB,
    0xB6662D3D, 0x76DC4190, 0x01DB7106, 0x98D220BC, 0xEFD5102A, 0x71B18589, 0x06B6B51F, 0x9FBFE4A5, 0xE8B8D433,
    0x7807C9A2, 0x0F00F934, 0x9609A88E, 0xE10E9818, 0x7F6A0DBB, 0x086D3D2D, 0x91646C97, 0xE6635C01, 0x6B6B51F4,
    0x1C6C6162, 0x856530D8, 0xF262004E, 0x6C0695ED, 0x1B01A57B, 0x8208F4C1, 0xF50FC457, 0x65B0D9C6, 0x12B7E950,
    0x8BBEB8EA, 0xFCB9887C, 0x62DD1DDF, 0x15DA2D49, 0x8CD37CF3, 0xFBD44C65, 0x4DB26158, 0x3AB551CE, 0xA3BC0074,
    0xD4BB30E2, 0x4ADFA541, 0x3DD895D7, 0xA4D1C46D, 0xD3D6F4FB, 0x4369E96A, 0x346ED9FC, 0xAD678846, 0xDA60B8D0,
    0x44042D73, 0x33031DE5, 0xAA0A4C5F, 0xDD0D7CC9, 0x5005713C, 0x270241AA, 0xBE0B1010, 0xC90C2086, 0x5768B525,
    0x206F85B3, 0xB966D409, 0xCE61E49F, 0x5EDEF90E, 0x29D9C998, 0xB0D09822, 0xC7D7A8B4, 0x59B33D17, 0x2EB40D81,
    0xB7BD5C3B, 0xC0BA6CAD, 0xEDB88320, 0x9ABFB3B6, 0x03B6E20C, 0x74B1D29A, 0xEAD54739, 0x9DD277AF, 0x04DB2615,
    0x73DC1683, 0xE3630B12, 0x94643B84, 0x0D6D6A3E, 0x7A6A5AA8, 0xE40ECF0B, 0x9309FF9D, 0x0A00AE27, 0x7D079EB1,
    0xF00F9344, 0x8708A3D2, 0x1E01F268, 0x6906C2FE, 0xF762575D, 0x806567CB, 0x196C3671, 0x6E6B06E7, 0xFED41B76,
    0x89D32BE0, 0x10DA7A5A, 0x67DD4ACC, 0xF9B9DF6F, 0x8EBEEFF9, 0x17B7BE43, 0x60B08ED5, 0xD6D6A3E8, 0xA1D1937E,
    0x38D8C2C4, 0x4FDFF252, 0xD1BB67F1, 0xA6BC5767, 0x3FB506DD, 0x48B2364B, 0xD80D2BDA, 0xAF0A1B4C, 0x36034AF6,
    0x41047A60, 0xDF60EFC3, 0xA867DF55, 0x316E8EEF, 0x4669BE79, 0xCB61B38C, 0xBC66831A, 0x256FD2A0, 0x5268E236,
    0xCC0C7795, 0xBB0B4703, 0x220216B9, 0x5505262F, 0xC5BA3BBE, 0xB2BD0B28, 0x2BB45A92, 0x5CB36A04, 0xC2D7FFA7,
    0xB5D0CF31, 0x2CD99E8B, 0x5BDEAE1D, 0x9B64C2B0, 0xEC63F226, 0x756AA39C, 0x026D930A, 0x9C0906A9, 0xEB0E363F,
    0x72076785, 0x05005713, 0x95BF4A82, 0xE2B87A14, 0x7BB12BAE, 0x0CB61B38, 0x92D28E9B, 0xE5D5BE0D, 0x7CDCEFB7,
    0x0BDBDF21, 0x86D3D2D4, 0xF1D4E242, 0x68DDB3F8, 0x1FDA836E, 0x81BE16CD, 0xF6B9265B, 0x6FB077E1, 0x18B74777,
    0x88085AE6, 0xFF0F6A70, 0x66063BCA, 0x11010B5C, 0x8F659EFF, 0xF862AE69, 0x616BFFD3, 0x166CCF45, 0xA00AE278,
    0xD70DD2EE, 0x4E048354, 0x3903B3C2, 0xA7672661, 0xD06016F7, 0x4969474D, 0x3E6E77DB, 0xAED16A4A, 0xD9D65ADC,
    0x40DF0B66, 0x37D83BF0, 0xA9BCAE53, 0xDEBB9EC5, 0x47B2CF7F, 0x30B5FFE9, 0xBDBDF21C, 0xCABAC28A, 0x53B39330,
    0x24B4A3A6, 0xBAD03605, 0xCDD70693, 0x54DE5729, 0x23D967BF, 0xB3667A2E, 0xC4614AB8, 0x5D681B02, 0x2A6F2B94,
    0xB40BBE37, 0xC30C8EA1, 0x5A05DF1B, 0x2D02EF8D,
};

namespace {

// 251 is prime, so with any step from 1 to 255 other than 251 itself, the 250 bytes written
// between two draws come from 250 different table entries.
constexpr uint32_t kPatternWalkTableEntries = 251;  // the walk uses table entries 0-250
constexpr uint32_t kPatternWalkStepBytes = 250;     // bytes written before a new step is drawn
// The shortest Ethernet frame is 64 bytes with its frame check sequence; 60 is that length without
// the 4-byte sequence.
constexpr uint32_t kPatternFlowControlLength = 60;
// Together with the 8 trailer bytes that follow the payload this makes the 128-byte form: 120 + 8.
// The short form is 56 + 8 = 64, the same totals the stack-length rule counts.
constexpr uint32_t kPatternTemplateLongBytes = 120;  // template bytes ahead of the payload
constexpr uint32_t kPatternTemplateShortBytes = 56;
// Both forms take their trailer from this one offset in the slot's header image, even though the
// short form copies only the first 56 bytes ahead of the payload.
constexpr uint32_t kPatternTemplateTrailer = 120;  // FC CRC, EOF, reserved in the template image
constexpr uint32_t kPatternTrailerBytes = 8;

// Keeps the low byte of a random draw. A zero becomes 1, because a zero step would leave the walk
// standing on one table entry.
uint8_t PatternRandomStep() {
    auto step = static_cast<uint8_t>(VrexGetRandom());
    return step == 0 ? 1 : step;
}

// Patterns 1 and 2 with a node: a walk over the node's random table with a random start and step.
void PatternRandomWalk(const VREX_ADAPTER_NODE* node, uint8_t* area, uint16_t length) {
    uint32_t position = static_cast<uint8_t>(VrexGetRandom());
    uint32_t step = PatternRandomStep();
    uint32_t since_step = 0;
    for (uint32_t i = 0; i < length; ++i) {
        if (since_step == kPatternWalkStepBytes) {
            step = PatternRandomStep();
            since_step = 0;
        }
        // Position is reduced before each read, not after each add, so the random start (up to
        // 255) is covered too. Start 253 reads entry 2; entry 240 with step 20 gives 260 and then
        // reads entry 9.
        position %= kPatternWalkTableEntries;
        area[i] = node->RandomTable[position];
        position += step;
        ++since_step;
    }
}

// N is deduced from the array passed in, so the caller gives no separate length. The last repeat
// is cut short when the area is not a multiple of N.
template <size_t N>
void PatternRepeat(uint8_t* area, uint16_t length, const uint8_t (&bytes)[N]) {
    for (uint32_t i = 0; i < length; ++i) area[i] = bytes[i % N];
}

// Frame size from the record's random range: Min + r (Max - Min + 1) / 2147483646 (the product in
// single precision), capped at Max.
uint32_t PatternRandomSize(const VREX_TXRX_PARAMETERS* parameters) {
    // With Min 64 and Max 1500 the span is 1437. A draw of 1073741823 scales to about 718.5, which
    // truncates to 718 and gives 782 bytes.
    uint32_t minimum = parameters->MinRandomPacketSize;
    uint32_t maximum = parameters->MaxRandomPacketSize;
    float product = static_cast<float>(VrexGetRandom()) * static_cast<float>(maximum - minimum + 1);
    double scaled = static_cast<double>(product) / 2147483646.0;
    uint64_t size = static_cast<uint64_t>(minimum) + static_cast<uint64_t>(scaled);
    // The top draw needs the cap: 2147483646 scales to the full span of 1437, and 64 + 1437 = 1501
    // becomes 1500. If Max is below Min the span wraps, but the sum is still at least Min, so Max
    // is returned.
    return size > maximum ? maximum : static_cast<uint32_t>(size);
}

// Gives 0 when there is no node or no stack, so the frame kinds that add it to a fixed length
// still get a defined result.
uint32_t PatternFirstSlotLength(const VREX_ADAPTER_NODE* node) {
    return (node != nullptr && node->HeaderStack != nullptr) ? node->HeaderStack->Headers[0].Length : 0;
}

// The NFS body length of the stack-length rule, taken from the first slot.
uint32_t PatternNfsLength(const VREX_PACKET_HEADER_STACK* stack, uint32_t index) {
    // The TCP test below reads slot index + 1, so the last slot is turned away here to keep that
    // read inside the array.
    if (index >= VREX_HEADER_SLOT_COUNT - 1) return 0;
    const VREX_PACKET_HEADER& first = stack->Headers[0];
    // The sums are made in 64 bits because both length words come straight from the header and can
    // each be close to 4 GB. Only the result is cut to 32 bits.
    uint64_t length = 0;
    if (first.Type == VREX_HEADER_NFS_CALL) {
        uint64_t a = VrexGetLe32(first.Header + 20);
        uint64_t b = VrexGetLe32(first.Header + VREX_NFS_CALL_SECOND_LENGTH);
        length = 28 + a + a % 4 + b + b % 4;
    } else if (first.Type == VREX_HEADER_NFS_REPLY) {
        uint64_t w = VrexGetLe32(first.Header + VREX_NFS_REPLY_VERIFIER_LENGTH);
        length = 20 + w + 2 * (w % 4);
    }
    // Here the slot after the NFS one is the transport that carries it, so the stack is stored
    // from the inside out. A call with both lengths multiples of four, say 8 and 16, gives 28 + 8
    // + 16 = 52, or 56 over TCP. If the first slot is not NFS, length stays 0 and nothing is
    // added.
    if (length != 0 && stack->Headers[index + 1].Type == VREX_HEADER_TCP) length += 4;
    return static_cast<uint32_t>(length);
}

// Clears all 60 bytes first, so the builders that call this write only their non-zero fields and
// the rest is padding. The frame must have room for 60 bytes and must not overlap the destination
// address. Without a destination the frame is broadcast; without a node the source address stays
// zero.
void PatternWriteFlowControlAddresses(VREX_ADAPTER_NODE* node, const uint8_t* destination, uint8_t* frame) {
    std::memset(frame, 0, kPatternFlowControlLength);
    std::memcpy(frame, destination != nullptr ? destination : VREX_BROADCAST_ADDRESS, 6);
    if (node != nullptr) std::memcpy(frame + 6, node->MacAddress, 6);
}

}  // namespace

// ---- payload ----

uint16_t _VrexFillPacketPayload(VREX_ADAPTER_NODE* node, uint16_t pattern, uint8_t* area, uint16_t length,
                                const uint8_t* source, uint16_t source_length) {
    // A return of 0 means nothing was written: no area, zero length, or pattern 3 without source
    // bytes. In the other cases the requested length is returned.
    if (area == nullptr || length == 0) return 0;
    switch (pattern) {
        case 0:
            // The count is cut to a byte, so it starts again at 0 after each 256 bytes.
            for (uint32_t i = 0; i < length; ++i) area[i] = static_cast<uint8_t>(i);
            break;
        case 1:
        case 2:
            if (node != nullptr) {
                PatternRandomWalk(node, area, length);
            } else {
                for (uint32_t i = 0; i < length; ++i) area[i] = static_cast<uint8_t>(VrexGetRandom());
            }
            break;
        case 3:
            if (source == nullptr || source_length == 0) return 0;
            // A source shorter than the area is repeated: with 3 source bytes, area byte 4 is
            // source byte 1. The zero-length test above also keeps this modulo from dividing by
            // zero.
            for (uint32_t i = 0; i < length; ++i) area[i] = source[i % source_length];
            break;
        case 5:
            std::memset(area, 0xFF, length);
            break;
        case 6:
            std::memset(area, 0xAA, length);
            break;
        case 7:
            std::memset(area, 0x5A, length);
            break;
        case 8: {
            const uint8_t bytes[] = {0x0A, 0x0C, 0x0E, 0x05, 0x03};
            PatternRepeat(area, length, bytes);
            break;
        }
        case 9: {
            // The payload length itself, low byte first: 1500 is 0x05DC, so the area reads DC 05
            // DC 05 and so on.
            const uint8_t bytes[] = {static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8)};
            PatternRepeat(area, length, bytes);
            break;
        }
        case 10: {
            const uint8_t bytes[] = {0x00, 0x08, 0x80};
            PatternRepeat(area, length, bytes);
            break;
        }
        case 11:
            std::memset(area, 0x55, length);
            break;
        case 14: {
            // Wake-up pattern: six 0xFF bytes, then the node's address repeated. Nothing is written
            // past the area, even when it is shorter than six bytes.
            uint32_t marker = length < 6 ? length : 6;
            std::memset(area, 0xFF, marker);
            if (node != nullptr) {
                // Starting at 6 keeps i % 6 in step with the address, so byte 6 is the first
                // address byte. A full wake-up pattern has sixteen copies of the address, so it
                // needs an area of at least 6 + 96 = 102 bytes.
                for (uint32_t i = 6; i < length; ++i) area[i] = node->MacAddress[i % 6];
            }
            break;
        }
        default:  // 4, 12, 13 and unknown patterns
            std::memset(area, 0, length);
            break;
    }
    return length;
}

// Draws a new size on each call and leaves the record unchanged. A missing record gives 0.
uint32_t _VrexGetRandomPacketSize(VREX_TXRX_PARAMETERS* parameters) {
    return parameters != nullptr ? PatternRandomSize(parameters) : 0;
}

// ---- header lengths ----

uint32_t _VrexGetPacketHeaderCount(const VREX_PACKET_HEADER_STACK* stack) {
    if (stack == nullptr) return 0;
    uint32_t count = 0;
    while (count < VREX_HEADER_SLOT_COUNT && stack->Headers[count].Type != 0) ++count;
    return count;
}

uint32_t _VrexGetPacketHeaderStackLength(VREX_ADAPTER_NODE* node, uint16_t* length) {
    if (length == nullptr) return KOP_INVALID_PARAMETER;
    *length = 0;
    // Having no stack is not an error: the caller gets success and a length of 0.
    if (node == nullptr || node->HeaderStack == nullptr) return KOP_SUCCESS;
    const VREX_PACKET_HEADER_STACK* stack = node->HeaderStack;
    uint32_t count = _VrexGetPacketHeaderCount(stack);
    uint32_t status = KOP_SUCCESS;
    uint32_t total = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const VREX_PACKET_HEADER& slot = stack->Headers[i];
        switch (slot.Type) {
            case VREX_HEADER_ETHERNET:
            case VREX_HEADER_SNAP:
            case VREX_HEADER_VLAN:
            case VREX_HEADER_VLAN_SNAP:
            case VREX_HEADER_PTP:
            case VREX_HEADER_ETHERNET_LENGTH:
            case VREX_HEADER_IPV4:
            case VREX_HEADER_IPV6:
            case VREX_HEADER_AH:
            case VREX_HEADER_TCP:
            case VREX_HEADER_UDP:
            case VREX_HEADER_SIA_TAG:
            case VREX_HEADER_CTS_L2_TAG:
            case VREX_HEADER_CTS_L3_TAG:
            case VREX_HEADER_NVGRE:
            case VREX_HEADER_VXLAN:
                // These types carry their true length in the slot, so the slot's value is simply
                // added.
                total += slot.Length;
                break;
            case VREX_HEADER_ESP:
                total += slot.Length + 6;
                break;
            case VREX_HEADER_FC_TEMPLATE_64:
            case VREX_HEADER_FC_TEMPLATE_64_B:
                // The template types count a fixed 64 or 128 and not slot.Length, because
                // _VrexBuildPacketFromTemplate stores the length of the finished frame there.
                // Adding the slot value would make the next frame's header grow by the previous
                // payload.
                total += 64;
                break;
            case VREX_HEADER_FC_TEMPLATE_128:
            case VREX_HEADER_FC_TEMPLATE_128_B:
                // An assignment, not an addition: whatever earlier slots added is replaced, and
                // only later slots count on top. The SCTP case works the same way: 32 chunk bytes
                // give 44, and later slots of 20 and 14 bytes bring the total to 78.
                total = 128;
                break;
            case VREX_HEADER_SCTP:
                total = 12 + VrexGetLe16(slot.TypeArea + VREX_SCTP_TOTAL_CHUNK_LENGTH);
                break;
            case VREX_HEADER_NFS_CALL:
                total += PatternNfsLength(stack, i) + 24;
                break;
            case VREX_HEADER_NFS_REPLY:
                total += PatternNfsLength(stack, i) + 12;
                break;
            default:
                // An unknown type adds nothing but does not stop the loop. The caller gets the
                // error status together with the sum of the known slots.
                status = VREX_HEADER_TYPE_INVALID;
                break;
        }
    }
    *length = static_cast<uint16_t>(total);
    return status;
}

uint16_t _VrexGetPacketHeaderLength(VREX_ADAPTER_NODE* node, uint8_t frame_kind) {
    // A stack whose first slot is in use takes precedence over the frame kind. The status of the
    // sum is dropped here, so a stack with an unknown type yields the length of its known slots.
    if (node != nullptr && node->HeaderStack != nullptr && node->HeaderStack->Headers[0].Type != 0) {
        uint16_t length = 0;
        _VrexGetPacketHeaderStackLength(node, &length);
        return length;
    }
    // Reached only when there is no stack or its first slot has type 0, so this is 0 or the length
    // left in that untyped slot. Kinds 19-21, 48, 50 and 51 add it to a fixed part: a length of 20
    // with kind 20 gives 74.
    uint32_t first = PatternFirstSlotLength(node);
    switch (frame_kind) {
        case 1:
        case 3:
        case 29:
            return 14;
        case 25:
            return 18;
        case 4:
            return 22;
        case 26:
            return 26;
        case 8:
        case 37:
            return 42;
        case 2:
            return 48;
        case 9:
            return 50;
        case 6:
        case 32:
        case 36:
            return 54;
        case 7:
        case 12:
        case 24:
        case 38:
            return 62;
        case 11:
        case 23:
            return 64;
        case 5:
            return 74;
        case 14:
            return 92;
        case 15:
            return 96;
        case 17:
            return 100;
        case 13:
        case 18:
            return 104;
        case 16:
            return 112;
        case 10:
        case 22:
            return 128;
        case 19:
        case 21:
            return static_cast<uint16_t>(first + 40);
        case 20:
            return static_cast<uint16_t>(first + 54);
        case 48:
        case 51:
            return static_cast<uint16_t>(first + 28);
        case 50:
            return static_cast<uint16_t>(first + 42);
        default:
            return 0;
    }
}

// ---- CRC-32 ----

uint32_t _VrexUpdateCrc32(const uint32_t* table, uint32_t value, const uint8_t* data, uint32_t length) {
    // One table lookup per byte, low bit first, which is why the value shifts right and the index
    // is its low byte. No inversion is done here, so data can be fed in several pieces by passing
    // the last result back in. The table must have 256 entries.
    for (uint32_t i = 0; i < length; ++i) value = (value >> 8) ^ table[(value ^ data[i]) & 0xFF];
    return value;
}

// Starts from all ones and inverts the result, as the standard asks. The nine ASCII digits
// "123456789" give 0xCBF43926.
uint32_t _VrexCalculateCrc32(const uint8_t* data, uint32_t length) {
    if (length == 0 || data == nullptr) return 0;
    return ~_VrexUpdateCrc32(Global_StandardCrc32Table, 0xFFFFFFFF, data, length);
}

// ---- FCoE frames from the template ----

uint32_t _VrexCopyPacketTemplate(VREX_PACKET_HEADER* slot, uint8_t* frame, uint32_t* position) {
    uint32_t bytes = kPatternTemplateShortBytes;
    if (slot->TypeArea[VREX_FC_TEMPLATE_128_FLAG] != 0) {
        bytes = kPatternTemplateLongBytes;
        // The byte is set in the slot, not just in the frame, so it stays in the template for
        // later frames. It must be set before the copy below.
        slot->Header[45] = 3;  // DF_CTL: device header present
        slot->Length = 128;
    } else {
        slot->Length = 64;
    }
    // The trailer is left out, since it belongs after the payload. Position moves on to where the
    // payload starts, and the caller must already have checked that the bytes fit.
    std::memcpy(frame + *position, slot->Header, bytes);
    *position += bytes;
    return KOP_SUCCESS;
}

void _VrexSwapTemplateHeaderFields(uint8_t* frame) {
    // These fields sit in the template in host order and are turned in place. The addresses in
    // bytes 0-11 are already byte strings, and bytes 44 and 45 are single-byte fields, so they
    // stay as they are.
    for (uint32_t offset : {12u, 14u, 16u, 18u, 28u, 46u, 48u, 50u}) VrexSwap16At(frame + offset);
    for (uint32_t offset : {24u, 32u, 36u, 40u, 52u, 120u}) VrexSwap32At(frame + offset);
    VrexSwap16At(frame + 20);
    VrexPutLe16(frame + 22, 0);
}

uint32_t _VrexBuildPacketFromTemplate(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, uint32_t* fc_crc,
                                      uint8_t* frame) {
    // A return of 0 means no frame was built. A successful call also changes its inputs: the
    // slot's Length, and the size settings in the parameters when they are smaller than the
    // headers.
    if (node == nullptr || node->HeaderStack == nullptr || parameters == nullptr || frame == nullptr) return 0;
    VREX_PACKET_HEADER* slot = &node->HeaderStack->Headers[0];
    uint32_t header_length = _VrexGetPacketHeaderLength(node, VrexFrameKindOf(parameters->PacketFormat));

    uint32_t size = 0;
    if (parameters->GenerateRandomPacketSize != 0) {
        size = PatternRandomSize(parameters);
        // Raising Min along with the size makes later draws start at the header length rather than
        // below it.
        if (size <= header_length) {
            size = header_length;
            parameters->MinRandomPacketSize = header_length;
        }
    } else {
        size = parameters->PacketSize;
        if (size < header_length) {
            parameters->PacketSize = header_length;
            size = header_length;
        }
    }
    // The clamps above keep size at or above header_length, so this cannot wrap.
    uint32_t payload = size - header_length;
    // The trailer has to start on a 4-byte boundary. With a 128-byte header and size 1001, payload
    // is 873 and end is 993, so 3 padding bytes move the trailer to 996 and the frame becomes 1004
    // bytes.
    uint32_t end = header_length - kPatternTrailerBytes + payload;
    uint32_t padding = end % 4 != 0 ? 4 - end % 4 : 0;
    uint32_t fcs = slot->TypeArea[VREX_FC_APPEND_FCS] != 0 ? 4 : 0;
    uint32_t template_bytes =
        slot->TypeArea[VREX_FC_TEMPLATE_128_FLAG] != 0 ? kPatternTemplateLongBytes : kPatternTemplateShortBytes;
    // The frame must fit the 16,384-byte buffer (less the fabric tag ahead of it).
    uint32_t limit = VREX_FRAME_BUFFER_SIZE - (parameters->AddFabricTag != 0 ? 8 : 0);
    // Both sums are checked because the header length comes from the slot types while the copied
    // bytes depend on the template flag. They are made in 64 bits so that a huge requested size
    // cannot wrap past the limit. Passing the check also means the payload fits the 16-bit length
    // used for the fill.
    if (static_cast<uint64_t>(size) + padding + fcs > limit ||
        static_cast<uint64_t>(template_bytes) + payload > limit) {
        KopDebugPrint(KOP_DEBUG_DIAGNOSTIC_FAILURES, "Frame of %u bytes does not fit the frame buffer\n", size);
        return 0;
    }

    uint32_t position = 0;
    _VrexCopyPacketTemplate(slot, frame, &position);
    _VrexFillPacketPayload(node, VrexPayloadPatternOf(parameters->PacketFormat), frame + position,
                           static_cast<uint16_t>(payload), nullptr, 0);
    std::memset(frame + end, 0, padding);
    size += padding;
    std::memcpy(frame + end + padding, slot->Header + kPatternTemplateTrailer, kPatternTrailerBytes);
    slot->Length = header_length + payload + padding;

    // Must come before the CRC, which has to cover the fields in the order they are sent.
    _VrexSwapTemplateHeaderFields(frame);

    // The CRC runs from the Fibre Channel header at byte 32 up to the trailer, so 32 + 8 = 40
    // bytes are left out; a 1004-byte frame has 964 covered. The size test keeps the subtraction
    // from wrapping.
    uint32_t crc = size > 40 ? _VrexCalculateCrc32(frame + 32, size - 40) : 0;
    if (slot->TypeArea[VREX_FC_COMPUTE_CRC] != 0) {
        // The slot type picks the CRC position here, while the flag in TypeArea picked how much
        // template was copied. The two must name the same form for the CRC to land on the first
        // trailer word: 120 + 873 + 3 = 996 in the 1001-byte example.
        bool long_form = slot->Type == VREX_HEADER_FC_TEMPLATE_128 || slot->Type == VREX_HEADER_FC_TEMPLATE_128_B;
        VrexPutLe32(frame + (long_form ? 120 : 56) + payload + padding, crc);
    }
    // Reported even when the CRC is not stored in the frame. The swap makes the value read like
    // the bytes in the frame: 0x12345678 is stored as 78 56 34 12 and reported as 0x78563412.
    if (fc_crc != nullptr) *fc_crc = __builtin_bswap32(crc);
    // Has to be the last write to the frame, since it covers everything before it, the Fibre
    // Channel CRC included. Its four bytes were counted in the limit check.
    if (fcs != 0) {
        // The Ethernet frame check sequence over the whole frame, as the header-stack frames get it.
        VrexPutLe32(frame + size, _VrexCalculateCrc32(frame, size));
        size += fcs;
    }

    if (KOP_ADAPTER_STRUCTURE* record = KopGetAdapterStructure(node->Handle); record != nullptr) {
        // The value recorded is the whole frame, headers and any check sequence included, not just
        // the payload.
        record->TxOffloadContext.PayloadLength = static_cast<uint16_t>(size);
    }
    return size;
}

// ---- flow-control and congestion frames ----

uint32_t _VrexBuildPriorityFlowControlFrame(VREX_ADAPTER_NODE* node, const uint8_t* destination, const uint16_t* times,
                                            uint16_t class_enable, uint8_t* frame) {
    if (frame == nullptr) return KOP_INVALID_PARAMETER;
    PatternWriteFlowControlAddresses(node, destination, frame);
    VrexPutBe16(frame + 12, 0x8808);
    VrexPutBe16(frame + 14, 0x0101);
    VrexPutBe16(frame + 16, class_enable);
    // The eight times fill bytes 18-33, one for each priority. Bit n of class_enable says whether
    // time n counts: 0x0008 makes only the time for priority 3, at byte 24, take effect.
    for (uint32_t i = 0; i < 8; ++i) VrexPutBe16(frame + 18 + 2 * i, times != nullptr ? times[i] : 0);
    return KOP_SUCCESS;
}

uint32_t _VrexBuildPauseFrame(VREX_ADAPTER_NODE* node, const uint8_t* destination, const uint16_t* pause_time,
                              uint8_t* frame) {
    if (frame == nullptr) return KOP_INVALID_PARAMETER;
    PatternWriteFlowControlAddresses(node, destination, frame);
    VrexPutBe16(frame + 12, 0x8808);
    VrexPutBe16(frame + 14, 0x0001);
    // A time of 0 tells the link partner to resume sending, which is also what a missing
    // pause_time gives.
    VrexPutBe16(frame + 16, pause_time != nullptr ? *pause_time : 0);
    return KOP_SUCCESS;
}

uint32_t _VrexBuildCongestionTagFrame(VREX_ADAPTER_NODE* node, const uint8_t* destination, uint8_t* frame) {
    if (frame == nullptr) return KOP_INVALID_PARAMETER;
    PatternWriteFlowControlAddresses(node, destination, frame);
    // Bytes 14-15 are the TCI and are already zero from the address step, as is everything else
    // not written here.
    VrexPutBe16(frame + 12, 0x8100);  // VLAN tag, TCI 0
    VrexPutBe16(frame + 16, 0x8886);
    VrexPutBe16(frame + 32, 0x8886);
    return KOP_SUCCESS;
}

uint32_t _VrexBuildFlowControlFrame(VREX_ADAPTER_NODE* node, const uint8_t* destination, uint32_t kind,
                                    const uint8_t* data, uint8_t* frame) {
    if (frame == nullptr) return 0;
    switch (kind) {
        case 1: {
            uint16_t times[8] = {};
            uint16_t class_enable = 0;
            if (data != nullptr) {
                // Data for this kind is 18 bytes, all low byte first: the class-enable word, then
                // the eight times. Without data the frame goes out with no class enabled.
                class_enable = VrexGetLe16(data);
                for (uint32_t i = 0; i < 8; ++i) times[i] = VrexGetLe16(data + 2 + 2 * i);
            }
            _VrexBuildPriorityFlowControlFrame(node, destination, times, class_enable, frame);
            break;
        }
        case 2:
            _VrexBuildCongestionTagFrame(node, destination, frame);
            break;
        default: {
            // Only kind 0 reads data, and then just two bytes. Other kinds that reach this case
            // get a pause frame with time 0.
            uint16_t pause_time = (kind == 0 && data != nullptr) ? VrexGetLe16(data) : 0;
            _VrexBuildPauseFrame(node, destination, &pause_time, frame);
            break;
        }
    }
    // The builders' status can be ignored above because they fail only on a null frame, which was
    // turned away at the start.
    return kPatternFlowControlLength;
}

// The builder writes these fields in network order, so one call turns them round and a second call
// restores them. The frame is no longer ready to send in between.
void _VrexSwapPauseFrameFields(uint8_t* frame) {
    for (uint32_t offset : {12u, 14u, 16u}) VrexSwap16At(frame + offset);
}

void _VrexSwapPriorityFlowControlFields(uint8_t* frame) {
    // Eleven 16-bit fields: type, opcode, class enable and the eight times, the last of which is
    // at 18 + 2 * 7 = 32.
    for (uint32_t offset = 12; offset <= 32; offset += 2) VrexSwap16At(frame + offset);
}

void _VrexSwapCongestionFrameFields(uint8_t* frame, uint32_t word_count) {
    for (uint32_t offset : {12u, 14u, 16u, 18u, 28u, 30u}) VrexSwap16At(frame + offset);
    VrexSwap64At(frame + 20);
    // The words from 32 go in reverse order, each in network order: the byte range reversed.
    uint8_t* first = frame + 32;
    // The frame must hold 32 + 4 * word_count bytes; nothing here checks that against a limit. The
    // product is made in 64 bits so a large count does not wrap.
    uint8_t* last = frame + 32 + 4 * static_cast<uint64_t>(word_count);
    // The two ends move towards each other until they meet. For two words, bytes 0-7 become 7-0,
    // so the second word comes first with its own bytes reversed.
    while (word_count != 0 && first < --last) {
        uint8_t t = *first;
        *first++ = *last;
        *last = t;
    }
}
