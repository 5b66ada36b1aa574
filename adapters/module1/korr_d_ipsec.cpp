// The fast-Ethernet IPsec offload self-test: the vector sets, their parser, the IPsec command
// block queued through the command unit and the checks of its results.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "kop.h"
#include "korr_d.h"
#include "korr_i.h"
#include "vrexops.h"

namespace {

// Both values go to KopDebugPrint as its first argument: this one for progress messages, the next
// for failures.
constexpr uint32_t kKorrIpsecLog = 0x100000;
constexpr uint32_t kKorrIpsecFailure = 0x900000;
// One code covers several outcomes: missing security features, failed block allocation and results
// that fail their check. The debug text tells them apart.
constexpr uint32_t kKorrIpsecFailed = 0xC86B800B;
constexpr uint8_t kKorrIpsecOperation = 7;

// ---- the built-in vector sets (our own test data in the sets' layout) ----

struct KorrVectorRecipe {
    // The type picks the record's shape: 0 and 1 carry an encrypted offset word and 16 keying
    // bytes, 2 and 3 have no offset word and carry 20 keying bytes.
    uint16_t Type;
    uint16_t DescriptionLength;
};

template <size_t N>
struct KorrSetWriter {
    std::array<uint8_t, N> Bytes{};
    size_t At = 0;
    constexpr void U8(uint8_t v) { Bytes[At++] = v; }
    // Low byte first, the order in which KorrIpsecU16 puts the word together again.
    constexpr void U16(uint16_t v) {
        U8(static_cast<uint8_t>(v));
        U8(static_cast<uint8_t>(v >> 8));
    }
};

// Writes the header and one record per recipe in exactly the field order _VrexKorrIpsecParseTest
// reads, so a change to either side needs the same change in the other. N has to be the exact byte
// total: a record takes 188 bytes plus its description for types 0 and 1, and 190 plus its
// description for types 2 and 3.
template <size_t N, size_t Tests>
constexpr std::array<uint8_t, N> KorrBuildVectorSet(uint16_t adapter_type, const KorrVectorRecipe (&recipes)[Tests],
                                                    uint8_t seed) {
    KorrSetWriter<N> w;
    w.U16(adapter_type);
    w.U16(static_cast<uint16_t>(Tests));
    constexpr char kText[] = "IPsec vector, ESP/AH round trip of a test frame with a test key ";
    for (size_t t = 0; t < Tests; ++t) {
        const KorrVectorRecipe& s = recipes[t];
        w.U16(s.DescriptionLength);
        for (uint16_t i = 0; i < s.DescriptionLength; ++i) {
            // The text supplies 64 characters. A shorter description cuts it off and a longer one
            // continues in digits: length 65 in test 0 ends in '4', from (0 + 64) % 10.
            w.U8(static_cast<uint8_t>(i < sizeof(kText) - 1 ? kText[i] : '0' + (t + i) % 10));
        }
        w.U16(s.Type);
        w.U16(128);
        // The sum is cut to a byte, so the pattern wraps at 256. With seed 0x31, test 1 has 0x48
        // at index 2 (49 + 17 + 6 = 72).
        for (uint32_t i = 0; i < 128; ++i) w.U8(static_cast<uint8_t>(seed + t * 17 + i * 3));
        // The offset must stay below the packet length of 128, or the parser rejects the record.
        if (s.Type <= 1) w.U16(20);
        const uint16_t keying = s.Type <= 1 ? 16 : 20;
        w.U16(keying);
        for (uint32_t i = 0; i < keying; ++i) w.U8(static_cast<uint8_t>(0xA5 ^ (seed + t * 29 + i * 11)));
        w.U16(32);
        for (uint32_t i = 0; i < 32; ++i) w.U8(static_cast<uint8_t>(i == 0 ? 1 : seed + t + i));
    }
    // Reached with a mismatch when N is larger than the bytes written, so a changed recipe needs a
    // new N.
    if (w.At != N) throw "vector set size";
    return w.Bytes;
}

// Total for this set: 4 header bytes, 2 * 188, 2 * 190 and 261 description bytes make 1021.
constexpr KorrVectorRecipe kDorvinRecipes[] = {{0, 65}, {1, 65}, {2, 65}, {3, 66}};
// Total for this set: 4 header bytes, 3 * 188, 2 * 190 and 269 description bytes make 1217.
constexpr KorrVectorRecipe kLorrowRecipes[] = {{0, 53}, {1, 54}, {2, 54}, {3, 54}, {0, 54}};

// ---- parsing ----

bool KorrIpsecU16(const VREX_KORR_IPSEC_VECTORS& set, uint32_t* offset, uint16_t* value) {
    // The offset is compared with Length before the subtraction, because the unsigned difference
    // would wrap to a huge number and let the read through. A null Data pointer fails here too,
    // which covers the other readers since each starts with this call.
    if (set.Data == nullptr || *offset > set.Length || set.Length - *offset < 2) return false;
    *value = static_cast<uint16_t>(set.Data[*offset] | set.Data[*offset + 1] << 8);
    *offset += 2;
    return true;
}

// A length in [minimum, maximum] followed by that many bytes inside the set.
bool KorrIpsecBlock(const VREX_KORR_IPSEC_VECTORS& set, uint32_t* offset, uint16_t minimum, uint16_t maximum,
                    uint16_t* length, uint8_t* out) {
    if (!KorrIpsecU16(set, offset, length)) return false;
    // The range check protects the fixed-size output array and the second check protects the set.
    // On failure *offset already stands past the length word, so the caller has to give up on the
    // set instead of trying again.
    if (*length < minimum || *length > maximum || set.Length - *offset < *length) return false;
    std::memcpy(out, set.Data + *offset, *length);
    *offset += *length;
    return true;
}

}  // namespace

// The first argument is the adapter type stored in the header: 1 here, 0 for the next set.
// KorrIpsecPerform accepts type 0 on revision 9 only.
const std::array<uint8_t, 1021> DorvinIPSecData = KorrBuildVectorSet<1021>(1, kDorvinRecipes, 0x31);
const std::array<uint8_t, 1217> LorrowIPSecData = KorrBuildVectorSet<1217>(0, kLorrowRecipes, 0x47);

// Only 22 of the 32 bytes are listed and the rest are zero. KorrIpsecPerform changes two bytes in
// its own copy, so the table stays constant.
const uint8_t Global_TestIpsecConfigData[32] = {0x16, 0x44, 0x00, 0x00, 0x00, 0x00, 0xA2, 0x02, 0x01, 0x00, 0x2E,
                                                0x00, 0x60, 0x00, 0xF2, 0xC8, 0x00, 0x20, 0xF2, 0x80, 0x3F, 0x05};

bool _VrexKorrIpsecHeader(const VREX_KORR_IPSEC_VECTORS& set, uint16_t* adapter_type, uint16_t* tests) {
    uint32_t offset = 0;
    return KorrIpsecU16(set, &offset, adapter_type) && KorrIpsecU16(set, &offset, tests);
}

bool _VrexKorrIpsecParseTest(const VREX_KORR_IPSEC_VECTORS& set, uint32_t* offset, VREX_KORR_IPSEC_TEST* test) {
    // Clearing the whole record supplies the description's terminator and leaves EncryptedOffset
    // at 0 for types 2 and 3, which have no such field.
    std::memset(test, 0, sizeof(*test));
    uint16_t length = 0;
    // The length must be below 256, so at most 255 characters are copied and the last byte stays
    // zero for the %s prints.
    if (!KorrIpsecU16(set, offset, &length) || length >= sizeof(test->Description) || set.Length - *offset < length) {
        return false;
    }
    std::memcpy(test->Description, set.Data + *offset, length);
    test->DescriptionLength = length;
    *offset += length;
    if (!KorrIpsecU16(set, offset, &test->Type) || test->Type > 3) return false;
    if (!KorrIpsecBlock(set, offset, 1, 128, &test->PacketLength, test->Packet)) return false;
    if (test->Type <= 1) {
        // An offset equal to the packet length is refused as well: for a 128-byte packet the
        // highest accepted value is 127.
        if (!KorrIpsecU16(set, offset, &test->EncryptedOffset) || test->EncryptedOffset >= test->PacketLength) {
            return false;
        }
    }
    if (!KorrIpsecBlock(set, offset, 1, 32, &test->KeyingLength, test->Keying)) return false;
    return KorrIpsecBlock(set, offset, 1, 106, &test->SecurityLength, test->Security);
}

// Bit 3 of the status byte says whether there are security features, and bits 4 and 5 hold their
// kind. For example 0x30 gives 20, 0x18 gives 22 and 0x38 gives 21. KorrIpsecPerform tests the
// same bits.
uint32_t _VrexKorrIpSecCapability(VREX_ADAPTER_NODE* node) {
    uint8_t status = 0;
    KopReadMacRegister8(node->Handle, KORR_GENERAL_STATUS, &status);
    if ((status & 0x08) == 0) return 20;
    return (status & 0x30) != 0x30 ? 22 : 21;
}

namespace {

// The IPsec command block's queueing: the caller's command bytes go into the block, its link kept.
uint32_t KorrIpsecSetup(KOP_ADAPTER_HANDLE, uint8_t* block, const uint8_t* data, uint32_t length) {
    KopDebugPrint(kKorrIpsecLog, "DataLength = %d\n", length);
    if (length > KORR_MAX_FRAME) return KOP_PACKET_SIZE_TOO_LARGE_ADAPTER;
    KopKorrBlockHead head{};
    std::memcpy(&head, block, sizeof(head));
    KopDebugPrint(kKorrIpsecLog, "Precopy  Header: %x, Status %x, Link %x\n", head.Command, head.Status, head.Link);
    // The copy below overwrites bytes 4 to 7 of the block with the command's zeros. The link is
    // saved first and put back afterwards, so that the block stays chained to its successor.
    const uint32_t link = head.Link;
    std::memcpy(block, data, length);
    std::memcpy(block + 4, &link, sizeof(link));
    std::memcpy(&head, block, sizeof(head));
    KopDebugPrint(kKorrIpsecLog, "Postcopy Header: %x, Status %x, Link %x\n", head.Command, head.Status, head.Link);
    return KOP_SUCCESS;
}

// Virtual pointers are for the host's copies, physical addresses go into the command. Null
// pointers mark blocks not allocated, which lets KorrIpsecFree run after a partial allocation.
struct KorrIpsecMemory {
    uint8_t* Block = nullptr;
    uint8_t* Security = nullptr;
    uint8_t* Result = nullptr;
    uint64_t BlockPhysical = 0, SecurityPhysical = 0, ResultPhysical = 0;
};

uint8_t* KorrIpsecAllocate(KOP_ADAPTER_HANDLE handle, uint32_t bytes, uint64_t* physical) {
    void* block = KopAllocateDeviceDmaMemory(handle, bytes, 4096, physical, __FILE__, __LINE__);
    if (block == nullptr) return nullptr;
    // The command has room for 32-bit addresses only, so the block's last byte must lie below 4
    // GB. A 184-byte block at 0xFFFFF000 ends at 0xFFFFF0B7 and is accepted; one reaching past
    // 0xFFFFFFFF is given back and reported as null.
    if (*physical + bytes - 1 > 0xFFFFFFFFull) {
        KopFreeDeviceDmaMemory(handle, block, __FILE__, __LINE__);
        return nullptr;
    }
    KopKMemset(block, 0, bytes);
    return static_cast<uint8_t*>(block);
}

void KorrIpsecFree(KOP_ADAPTER_HANDLE handle, KorrIpsecMemory& m) {
    for (uint8_t* block : {m.Block, m.Security, m.Result}) {
        if (block != nullptr) KopFreeDeviceDmaMemory(handle, block, __FILE__, __LINE__);
    }
    // Resetting the record drops the freed pointers, so a second call would free nothing.
    m = KorrIpsecMemory{};
}

// Queues one IPsec command on the prepared blocks.
uint32_t KorrIpsecRun(KOP_ADAPTER_HANDLE handle, const KorrIpsecMemory& m) {
    // The 20 bytes are an 8-byte block head followed by three addresses at 8, 12 and 16. Only the
    // operation in byte 2 is set in the head; the link at 4 stays zero because KorrIpsecSetup
    // restores the real one.
    uint8_t command[20] = {};
    command[2] = kKorrIpsecOperation;
    const uint32_t addresses[3] = {static_cast<uint32_t>(m.BlockPhysical), static_cast<uint32_t>(m.SecurityPhysical),
                                   static_cast<uint32_t>(m.ResultPhysical)};
    std::memcpy(command + 8, addresses, sizeof(addresses));
    return _KopKorrExecuteCb(handle, command, sizeof(command), KorrIpsecSetup);
}

// Loads a test into the blocks: the keying bytes at 0, the packet at 32, the length, type and
// encrypted offset after the data pointer.
void KorrIpsecLoad(const KorrIpsecMemory& m, const VREX_KORR_IPSEC_TEST& t, const uint8_t* packet,
                   uint16_t adapter_type, bool outbound) {
    uint8_t block[VREX_KORR_IPCB_BYTES] = {};
    std::memcpy(block, t.Keying, t.KeyingLength);
    std::memcpy(block + 32, packet, t.PacketLength);
    // Only type 0 gets a data pointer, aimed at the packet inside this same block; for other types
    // the four bytes at 160 stay zero.
    if (adapter_type == 0) {
        const uint32_t pointer = static_cast<uint32_t>(m.BlockPhysical) + 32;
        std::memcpy(block + 160, &pointer, sizeof(pointer));
    }
    // The three words land at 164, 166 and 168.
    const uint16_t fields[3] = {t.PacketLength, t.Type, t.EncryptedOffset};
    std::memcpy(block + 164, fields, sizeof(fields));
    KopUtoKMemcpy(m.Block, block, sizeof(block));
    uint8_t security[VREX_KORR_IPSEC_SECURITY_BYTES] = {};
    std::memcpy(security, t.Security, t.SecurityLength);
    // The direction bit is forced both ways, so whatever the vector has in bit 0 of its first
    // security byte has no effect. That lets one record serve for encrypting and for decrypting.
    security[0] = static_cast<uint8_t>(outbound ? security[0] | 1 : security[0] & ~1);
    KopUtoKMemcpy(m.Security, security, sizeof(security));
    // Clearing the results before each run keeps the status, signature or output of the previous
    // command from being taken for this one's.
    KopKMemset(m.Result, 0, VREX_KORR_IPSEC_RESULT_BYTES);
}

// Runs one parsed test; 0 or the self-test's failure.
uint32_t KorrIpsecCheck(KOP_ADAPTER_HANDLE handle, const KorrIpsecMemory& m, const VREX_KORR_IPSEC_TEST& t,
                        uint16_t adapter_type, bool check) {
    // The first run is outbound for every type. Types 2 and 3 are then judged by status and
    // signature, types 0 and 1 by encrypting, seeing that the data changed, and decrypting back to
    // the original.
    KorrIpsecLoad(m, t, t.Packet, adapter_type, true);
    uint32_t status = KorrIpsecRun(handle, m);
    if (status != KOP_SUCCESS) return status;
    // Without the check, a command that executes counts as a pass and its result block is not
    // looked at.
    if (!check) return KOP_SUCCESS;
    KopDebugPrint(kKorrIpsecLog, "_VrexKorrPerformIpSecurityTest: %s\n", t.Description);
    uint8_t result[VREX_KORR_IPSEC_RESULT_BYTES] = {};
    KopKtoUMemcpy(result, m.Result, sizeof(result));
    if (t.Type >= 2) {
        if (result[0] != 9) {
            KopDebugPrint(kKorrIpsecFailure, "Authentication probably didn't work.\n");
            return kKorrIpsecFailed;
        }
        uint32_t words[5] = {};
        std::memcpy(words, result + 4, sizeof(words));
        // Type 2 has a signature of four words (16 bytes), type 3 one of five (20 bytes). A single
        // zero word fails the test; the words are not compared with an expected signature.
        const uint32_t count = t.Type == 2 ? 4 : 5;
        for (uint32_t i = 0; i < count; ++i) {
            if (words[i] == 0) {
                KopDebugPrint(kKorrIpsecFailure, "Signature failed.\n");
                return kKorrIpsecFailed;
            }
        }
        return KOP_SUCCESS;
    }
    uint8_t output[128] = {};
    // The parser caps the packet at 128 bytes, which fits both this array and the 136 bytes that
    // follow offset 32 in the result block.
    std::memcpy(output, result + 32, t.PacketLength);
    if (std::memcmp(output, t.Packet, t.PacketLength) == 0) {
        KopDebugPrint(kKorrIpsecFailure, "Encryption probably didn't work.\n");
        return kKorrIpsecFailed;
    }
    KopDebugPrint(kKorrIpsecLog, "Calling _VrexKorrTransmitIpSec to decrypt\n");
    // The encrypted output becomes the packet of the second run, with the same keying bytes and
    // the outbound bit cleared.
    KorrIpsecLoad(m, t, output, adapter_type, false);
    status = KorrIpsecRun(handle, m);
    if (status != KOP_SUCCESS) return status;
    KopKtoUMemcpy(result, m.Result, sizeof(result));
    if (std::memcmp(result + 32, t.Packet, t.PacketLength) != 0) {
        KopDebugPrint(kKorrIpsecFailure, "Decryption probably didn't work.\n");
        return kKorrIpsecFailed;
    }
    return KOP_SUCCESS;
}

// The checks up to the test count return early, before the adapter is touched. From
// KopStartAdapter on, failures are only recorded in status, so that every path reaches the restore
// steps at the end.
uint32_t KorrIpsecPerform(VREX_ADAPTER_NODE* node, const VREX_KORR_IPSEC_VECTORS* given) {
    KOP_ADAPTER_HANDLE handle = node->Handle;
    uint8_t general = 0;
    KopReadMacRegister8(handle, KORR_GENERAL_STATUS, &general);
    KopDebugPrint(kKorrIpsecLog, "_VrexKorrIsIpSecTestable reading from CSR %08x value: %02x\n", KORR_GENERAL_STATUS,
                  general);
    if ((general & 0x08) == 0) {
        KopDebugPrint(kKorrIpsecFailure,
                      "_VrexKorrPerformIpSecurityTest: Security features are not available on this adapter.\n");
        return kKorrIpsecFailed;
    }
    const uint8_t revision = handle->Ids.RevisionId;
    VREX_KORR_IPSEC_VECTORS set{};
    if (given != nullptr) {
        // Copies the pointer and length, not the vectors, so the caller's bytes must stay valid
        // until the self-test returns.
        set = *given;
    } else if (revision >= 12) {
        set = {DorvinIPSecData.data(), static_cast<uint32_t>(DorvinIPSecData.size())};
    } else if (revision == 9) {
        set = {LorrowIPSecData.data(), static_cast<uint32_t>(LorrowIPSecData.size())};
    } else {
        KopDebugPrint(kKorrIpsecFailure, "_VrexKorrPerformIpSecurityTest: Invalid IPSec data.\n");
        return KOP_NOT_IMPLEMENTED;
    }
    uint16_t adapter_type = 0, tests = 0;
    if (!_VrexKorrIpsecHeader(set, &adapter_type, &tests)) {
        KopDebugPrint(kKorrIpsecFailure, "Invalid data doesn't allow runnung IPSec test.\n");
        return KOP_INVALID_PARAMETER;
    }
    KopDebugPrint(kKorrIpsecLog, "AdapterType=%d\n", adapter_type);
    KopDebugPrint(kKorrIpsecLog, "NumTests=%d\n", tests);
    // The revision is checked again because a caller's set skips the selection above and may
    // declare type 0 on another revision.
    if (tests == 0 || (adapter_type == 0 && revision != 9)) {
        KopDebugPrint(kKorrIpsecFailure, "Adapter Does not support IPSec Testing.\n");
        return KOP_NOT_IMPLEMENTED;
    }

    KopStartAdapter(handle);
    KopDebugPrint(kKorrIpsecLog, "_VrexKorrConfigureIpSecTest: Setting PHY LB Mode\n");
    // The current settings are read first, so that only the loopback mode differs in the call here
    // and in the one that ends the test.
    KOP_LINK_SETTINGS settings{};
    settings.Size = sizeof(settings);
    KopGetLinkSettings(handle, &settings);
    settings.LoopbackMode = 2;
    _KopKorrSetLoopbackMode(handle, &settings);
    uint8_t map[32] = {};
    std::memcpy(map, Global_TestIpsecConfigData, sizeof(map));
    map[19] = static_cast<uint8_t>(map[19] | 0x40);
    // Keeps the low three bits and replaces the upper five: 0x2E becomes 0x06 | 0xE8 = 0xEE.
    map[10] = static_cast<uint8_t>((map[10] & 0x07) | 0xE8);
    uint32_t length = sizeof(map);
    KopSetConfigurationByteMap(handle, map, &length);
    KopDelayMilliseconds(100);
    if (adapter_type == 0) _KopKorrSetControlByteBit2(handle);

    KorrIpsecMemory m;
    uint32_t status = KOP_SUCCESS;
    m.Block = KorrIpsecAllocate(handle, VREX_KORR_IPCB_BYTES, &m.BlockPhysical);
    if (m.Block == nullptr) {
        KopDebugPrint(kKorrIpsecFailure, "IPCB resource allocation failed.\n");
        status = kKorrIpsecFailed;
    } else {
        m.Security = KorrIpsecAllocate(handle, VREX_KORR_IPSEC_SECURITY_BYTES, &m.SecurityPhysical);
        m.Result = KorrIpsecAllocate(handle, VREX_KORR_IPSEC_RESULT_BYTES, &m.ResultPhysical);
        // One of the two may have succeeded; KorrIpsecFree releases it at the end.
        if (m.Security == nullptr || m.Result == nullptr) {
            KopDebugPrint(kKorrIpsecFailure, "Security Record resource allocation failed.\n");
            status = kKorrIpsecFailed;
        }
    }
    const bool kind3 = (general & 0x30) == 0x30;
    auto* test = static_cast<VREX_KORR_IPSEC_TEST*>(KOP_ALLOCATE(sizeof(VREX_KORR_IPSEC_TEST)));
    if (test == nullptr) status = KOP_RESOURCE_ALLOCATION_FAILED;
    // Skips the header's two words. Each parse then moves the offset to the next record, so the
    // tests can only be read in order.
    uint32_t offset = 4;
    for (uint16_t n = 0; status == KOP_SUCCESS && n < tests; ++n) {
        KopDebugPrint(kKorrIpsecLog, "Test # %d\n", n);
        if (!_VrexKorrIpsecParseTest(set, &offset, test)) {
            KopDebugPrint(kKorrIpsecFailure, "Invalid data doesn't allow runnung IPSec test.\n");
            status = KOP_INVALID_PARAMETER;
            break;
        }
        KopDebugPrint(kKorrIpsecLog, "Description Length = %d\n", test->DescriptionLength);
        KopDebugPrint(kKorrIpsecLog, "Description = %s\n", test->Description);
        KopDebugPrint(kKorrIpsecLog, "Test Type = %d\n", test->Type);
        KopDebugPrint(kKorrIpsecLog, "ReadSize = %d\n", test->PacketLength);
        if (test->Type <= 1) KopDebugPrint(kKorrIpsecLog, "EncryptedOffset at %d\n", test->EncryptedOffset);
        // Type 1 results are examined only when both kind bits are set; on other kinds the command
        // is run but not judged.
        status = KorrIpsecCheck(handle, m, *test, adapter_type, kind3 || test->Type != 1);
        if (status == KOP_SUCCESS) KopDebugPrint(kKorrIpsecLog, "Test PASSED.\n");
    }
    if (test != nullptr) KOP_FREE(test);

    KopDebugPrint(kKorrIpsecLog, "_VrexKorrRestoreConfigFromIpSecState: Returning from PHY LB Mode\n");
    settings.LoopbackMode = 0;
    _KopKorrSetLoopbackMode(handle, &settings);
    _KopKorrSetupDefaultConfigurationByteMap(handle);
    // Without a family state there is no saved map to write back, and the reset below still runs.
    KopKorrFamilyState* s = _KopKorrGetFamilyState(handle);
    if (s != nullptr) {
        std::memcpy(map, s->ConfigurationByteMap, sizeof(map));
        length = sizeof(map);
        KopSetConfigurationByteMap(handle, map, &length);
    }
    // The reset comes before the free, so the blocks stay allocated for as long as a queued
    // command could still use their addresses.
    KopResetAdapter(handle);
    KorrIpsecFree(handle, m);
    return status;
}

}  // namespace

// A null vectors pointer selects a built-in set by revision; otherwise it must point to a
// VREX_KORR_IPSEC_VECTORS. The stop flag is unnamed and unread, so a run ends only after its last
// test or at the first failure.
uint32_t _VrexKorrTestIpSecurity(VREX_ADAPTER_NODE* node, void* vectors, int32_t*) {
    KopDebugPrint(0x10000, "Entering the _VrexKorrTestIpSecurity\n");
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    // Only the module's own adapters: the family state and its command unit are used directly.
    if (node->Handle == nullptr || node->Handle->Functions.ReleaseAdapter != _KopKorrReleaseAdapter) {
        return KOP_NOT_IMPLEMENTED;
    }
    VrexClearStatistics(node);
    // The adapter is stopped on both sides of the test, and the result returned is that of the
    // test, not of the second stop.
    KopStopAdapter(node->Handle);
    const uint32_t status = KorrIpsecPerform(node, static_cast<const VREX_KORR_IPSEC_VECTORS*>(vectors));
    KopStopAdapter(node->Handle);
    return status;
}
