// Type-length-value messages of the switch mailboxes.
#include "sorn_tlv.h"

#include <cstring>

#include "sorn_osdep.h"

namespace {

constexpr uint32_t kSornTlvResultsMax = SORN_TLV_RESULTS_MAX;

uint32_t SornTlvPadded(uint32_t len) { return (len + 3) & ~3u; }

void SornTlvSetLen(uint32_t* word, uint32_t len) {
    *word = (*word & ((1u << SORN_TLV_LEN_SHIFT) - 1)) | len << SORN_TLV_LEN_SHIFT;
}

// The place of the next attribute of msg and the room its data may take; null when an attribute
// of len bytes would make the message longer than a header can say.
uint32_t* SornTlvAppendAt(uint32_t* msg, uint32_t len) {
    const uint32_t msg_len = sorn_tlv_len(*msg);
    if (msg_len + 4 + SornTlvPadded(len) > SORN_TLV_MAX_LEN) return nullptr;
    return msg + 1 + (msg_len + 3) / 4;
}

// Writes an attribute header and its data (zero-padded) and grows the message by it.
int32_t SornTlvAppend(uint32_t* msg, uint16_t attr_id, const void* data, uint32_t len) {
    if (msg == nullptr) return SORN_ERR_PARAM;
    uint32_t* attr = SornTlvAppendAt(msg, len);
    if (attr == nullptr) return SORN_ERR_PARAM;
    attr[0] = uint32_t{attr_id} | len << SORN_TLV_LEN_SHIFT;
    if (len != 0) {
        std::memset(attr + 1, 0, SornTlvPadded(len));
        std::memcpy(attr + 1, data, len);
    }
    SornTlvSetLen(msg, sorn_tlv_len(*msg) + 4 + SornTlvPadded(len));
    return SORN_SUCCESS;
}

// Walks the attributes of len bytes from attr; results[id] takes each valid one. -2 when an
// attribute breaks its rule or runs past len (checked before its data is looked at).
int32_t SornTlvWalk(const uint32_t* attr, uint32_t len, uint32_t** results, const sorn_tlv_attr* table) {
    uint32_t count = 0;
    while (count < len) {
        if (len - count < 4) return SORN_ERR_PARAM;
        const uint32_t id = sorn_tlv_id(*attr);
        if (id >= kSornTlvResultsMax) break;
        const uint32_t bytes = 4 + SornTlvPadded(sorn_tlv_len(*attr));
        if (bytes > len - count) return SORN_ERR_PARAM;
        const int32_t status = sorn_tlv_attr_validate(attr, table);
        if (status == SORN_NOT_IMPLEMENTED) {
            // an attribute the table does not list is skipped
        } else if (status != SORN_SUCCESS) {
            return status;
        } else {
            results[id] = const_cast<uint32_t*>(attr);
        }
        count += bytes;
        attr += bytes / 4;
    }
    return SORN_SUCCESS;
}

}  // namespace

sorn_tlv_hdr sorn_tlv_hdr_of(uint32_t word) {
    sorn_tlv_hdr hdr{};
    std::memcpy(&hdr, &word, sizeof(hdr));
    return hdr;
}

uint32_t sorn_tlv_hdr_word(const sorn_tlv_hdr& hdr) {
    uint32_t word = 0;
    std::memcpy(&word, &hdr, sizeof(word));
    return word;
}

uint32_t sorn_tlv_id(uint32_t word) { return sorn_tlv_hdr_of(word).id; }
uint32_t sorn_tlv_len(uint32_t word) { return sorn_tlv_hdr_of(word).flags_len >> 4; }
uint32_t sorn_tlv_words(uint32_t word) { return 1 + (sorn_tlv_len(word) + 3) / 4; }

int32_t sorn_tlv_msg_init(uint32_t* msg, uint16_t msg_id) {
    SORN_DEBUGFUNC();
    if (msg == nullptr) return SORN_ERR_PARAM;
    *msg = uint32_t{msg_id} | SORN_TLV_MSG_MARK;
    return SORN_SUCCESS;
}

int32_t sorn_tlv_attr_put_null_string(uint32_t* msg, uint16_t attr_id, const char* string) {
    SORN_DEBUGFUNC();
    if (string == nullptr) return SORN_ERR_PARAM;
    const size_t len = std::strlen(string) + 1;
    if (len > SORN_TLV_MAX_LEN) return SORN_ERR_PARAM;
    return SornTlvAppend(msg, attr_id, string, static_cast<uint32_t>(len));
}

int32_t sorn_tlv_attr_get_null_string(const uint32_t* attr, char* buffer, size_t size) {
    SORN_DEBUGFUNC();
    if (attr == nullptr || buffer == nullptr || size == 0) return SORN_ERR_PARAM;
    const size_t len = sorn_tlv_len(*attr);
    if (len > size) {
        std::memcpy(buffer, attr + 1, size - 1);
        buffer[size - 1] = '\0';
        return SORN_ERR_PARAM;
    }
    std::memcpy(buffer, attr + 1, len);
    return SORN_SUCCESS;
}

int32_t sorn_tlv_attr_put_mac_vlan(uint32_t* msg, uint16_t attr_id, const uint8_t* mac, uint16_t vlan) {
    SORN_DEBUGFUNC();
    if (msg == nullptr || mac == nullptr) return SORN_ERR_PARAM;
    uint32_t* attr = SornTlvAppendAt(msg, 8);
    if (attr == nullptr) return SORN_ERR_PARAM;
    attr[0] = uint32_t{attr_id} | 6u << SORN_TLV_LEN_SHIFT;
    attr[1] = uint32_t{mac[0]} | uint32_t{mac[1]} << 8 | uint32_t{mac[2]} << 16 | uint32_t{mac[3]} << 24;
    attr[2] = uint32_t{mac[4]} | uint32_t{mac[5]} << 8 | uint32_t{vlan} << 16;
    SornTlvSetLen(msg, sorn_tlv_len(*msg) + 12);
    return SORN_SUCCESS;
}

int32_t sorn_tlv_attr_get_mac_vlan(const uint32_t* attr, uint8_t* mac, uint16_t* vlan) {
    SORN_DEBUGFUNC();
    if (attr == nullptr || mac == nullptr) return SORN_ERR_PARAM;
    if (sorn_tlv_len(*attr) != 6) return SORN_ERR_PARAM;
    for (int i = 0; i < 4; ++i) mac[i] = static_cast<uint8_t>(attr[1] >> (8 * i));
    mac[4] = static_cast<uint8_t>(attr[2]);
    mac[5] = static_cast<uint8_t>(attr[2] >> 8);
    if (vlan != nullptr) *vlan = static_cast<uint16_t>(attr[2] >> 16);
    return SORN_SUCCESS;
}

int32_t sorn_tlv_attr_put_bool(uint32_t* msg, uint16_t attr_id) {
    SORN_DEBUGFUNC();
    return SornTlvAppend(msg, attr_id, nullptr, 0);
}

int32_t sorn_tlv_attr_put_value(uint32_t* msg, uint16_t attr_id, uint64_t value, uint32_t size) {
    SORN_DEBUGFUNC();
    if (size != 1 && size != 2 && size != 4 && size != 8) return SORN_ERR_PARAM;
    if (size < 8) value &= (uint64_t{1} << (8 * size)) - 1;
    const uint32_t words[2] = {static_cast<uint32_t>(value), static_cast<uint32_t>(value >> 32)};
    if (msg == nullptr) return SORN_ERR_PARAM;
    uint32_t* attr = SornTlvAppendAt(msg, size);
    if (attr == nullptr) return SORN_ERR_PARAM;
    attr[0] = uint32_t{attr_id} | size << SORN_TLV_LEN_SHIFT;
    attr[1] = words[0];
    if (size == 8) attr[2] = words[1];
    SornTlvSetLen(msg, sorn_tlv_len(*msg) + 4 + SornTlvPadded(size));
    return SORN_SUCCESS;
}

int32_t sorn_tlv_attr_get_value(const uint32_t* attr, void* value, uint32_t size) {
    SORN_DEBUGFUNC();
    if (attr == nullptr || value == nullptr) return SORN_ERR_PARAM;
    if (sorn_tlv_len(*attr) != size) return SORN_ERR_PARAM;
    if (size != 1 && size != 2 && size != 4 && size != 8) return SORN_ERR_PARAM;
    std::memcpy(value, attr + 1, size);
    return SORN_SUCCESS;
}

int32_t sorn_tlv_attr_put_le_struct(uint32_t* msg, uint16_t attr_id, const void* le_struct, uint32_t len) {
    SORN_DEBUGFUNC();
    if (le_struct == nullptr || len == 0 || len % 4 != 0) return SORN_ERR_PARAM;
    return SornTlvAppend(msg, attr_id, le_struct, len);
}

int32_t sorn_tlv_attr_get_le_struct(const uint32_t* attr, void* le_struct, uint32_t len) {
    SORN_DEBUGFUNC();
    if (attr == nullptr || le_struct == nullptr) return SORN_ERR_PARAM;
    if (sorn_tlv_len(*attr) != len || len % 4 != 0) return SORN_ERR_PARAM;
    std::memcpy(le_struct, attr + 1, len);
    return SORN_SUCCESS;
}

uint32_t* sorn_tlv_attr_nest_start(uint32_t* msg, uint16_t attr_id) {
    SORN_DEBUGFUNC();
    if (msg == nullptr) return nullptr;
    uint32_t* attr = SornTlvAppendAt(msg, 0);
    if (attr == nullptr) return nullptr;
    *attr = attr_id;
    return attr;
}

int32_t sorn_tlv_attr_nest_stop(uint32_t* msg) {
    SORN_DEBUGFUNC();
    if (msg == nullptr) return SORN_ERR_PARAM;
    const uint32_t msg_len = sorn_tlv_len(*msg);
    const uint32_t* attr = msg + 1 + (msg_len + 3) / 4;
    const uint32_t len = sorn_tlv_len(*attr);
    if (len == 0) return SORN_SUCCESS;
    if (msg_len + 4 + len > SORN_TLV_MAX_LEN) return SORN_ERR_PARAM;
    SornTlvSetLen(msg, msg_len + 4 + len);
    return SORN_SUCCESS;
}

int32_t sorn_tlv_attr_validate(const uint32_t* attr, const sorn_tlv_attr* table) {
    SORN_DEBUGFUNC();
    if (attr == nullptr || table == nullptr) return SORN_ERR_PARAM;
    if (*attr & SORN_TLV_MSG_MARK) return SORN_ERR_PARAM;
    const uint32_t id = sorn_tlv_id(*attr);
    while (table->id < id) ++table;
    if (table->id != id) return SORN_NOT_IMPLEMENTED;
    const uint32_t len = sorn_tlv_len(*attr);
    switch (table->type) {
    case SORN_TLV_NULL_STRING: {
        if (len == 0 || len > table->max_length) return SORN_ERR_PARAM;
        const auto* bytes = reinterpret_cast<const uint8_t*>(attr + 1);
        return bytes[len - 1] == 0 ? SORN_SUCCESS : SORN_ERR_PARAM;
    }
    case SORN_TLV_MAC_VLAN:
        return len == 6 ? SORN_SUCCESS : SORN_ERR_PARAM;
    case SORN_TLV_BOOL:
        return len == 0 ? SORN_SUCCESS : SORN_ERR_PARAM;
    case SORN_TLV_UNSIGNED:
    case SORN_TLV_SIGNED:
        return len == table->max_length ? SORN_SUCCESS : SORN_ERR_PARAM;
    case SORN_TLV_LE_STRUCT:
        return len % 4 == 0 && len == table->max_length ? SORN_SUCCESS : SORN_ERR_PARAM;
    case SORN_TLV_NESTED:
        return len % 4 == 0 ? SORN_SUCCESS : SORN_ERR_PARAM;
    default:
        return SORN_ERR_PARAM;
    }
}

int32_t sorn_tlv_attr_parse(const uint32_t* attr, uint32_t** results, const sorn_tlv_attr* table) {
    SORN_DEBUGFUNC();
    if (attr == nullptr || results == nullptr || table == nullptr) return SORN_ERR_PARAM;
    for (uint32_t i = 0; i < kSornTlvResultsMax; ++i) results[i] = nullptr;
    const uint32_t len = sorn_tlv_len(*attr);
    if (len == 0) return SORN_SUCCESS;
    return SornTlvWalk(attr + 1, len, results, table);
}

int32_t sorn_tlv_msg_parse(sorn_hw* hw, const uint32_t* msg, sorn_mailbox* mbx, const sorn_msg_data* data) {
    SORN_DEBUGFUNC();
    if (msg == nullptr || data == nullptr) return SORN_ERR_PARAM;
    if ((*msg & SORN_TLV_MSG_MARK) == 0) return SORN_ERR_PARAM;
    const uint32_t msg_id = sorn_tlv_id(*msg);
    while (data->id < msg_id) ++data;
    while (data->id != msg_id && data->id != SORN_TLV_ID_END) ++data;
    uint32_t* results[kSornTlvResultsMax] = {};
    const uint32_t len = sorn_tlv_len(*msg);
    if (len != 0) {
        if (data->attr == nullptr) {
            results[0] = const_cast<uint32_t*>(msg);
        } else {
            const int32_t status = SornTlvWalk(msg + 1, len, results, data->attr);
            if (status != SORN_SUCCESS) return status;
        }
    }
    return data->func(hw, results, mbx);
}

int32_t sorn_tlv_msg_error(sorn_hw* /*hw*/, uint32_t** results, sorn_mailbox* /*mbx*/) {
    SORN_DEBUGFUNC();
    // A message without attributes reaches here with no header to name.
    const uint32_t id = results != nullptr && results[0] != nullptr ? sorn_tlv_id(*results[0]) : SORN_TLV_ID_END;
    sorn_debug("%s: Unknown message ID %u\n", __func__, id);
    return SORN_NOT_IMPLEMENTED;
}

// ---- the self-test message ----

const sorn_tlv_attr sorn_tlv_msg_test_attr[] = {
    {SORN_TEST_MSG_STRING, SORN_TLV_NULL_STRING, 80},
    {SORN_TEST_MSG_MAC_ADDR, SORN_TLV_MAC_VLAN, 6},
    {SORN_TEST_MSG_U8, SORN_TLV_UNSIGNED, 1},
    {SORN_TEST_MSG_U16, SORN_TLV_UNSIGNED, 2},
    {SORN_TEST_MSG_U32, SORN_TLV_UNSIGNED, 4},
    {SORN_TEST_MSG_U64, SORN_TLV_UNSIGNED, 8},
    {SORN_TEST_MSG_S8, SORN_TLV_SIGNED, 1},
    {SORN_TEST_MSG_S16, SORN_TLV_SIGNED, 2},
    {SORN_TEST_MSG_S32, SORN_TLV_SIGNED, 4},
    {SORN_TEST_MSG_S64, SORN_TLV_SIGNED, 8},
    {SORN_TEST_MSG_LE_STRUCT, SORN_TLV_LE_STRUCT, 8},
    {SORN_TEST_MSG_NESTED, SORN_TLV_NESTED, 0},
    {SORN_TEST_MSG_RESULT, SORN_TLV_SIGNED, 4},
    {SORN_TLV_ID_END, 0, 0},
};

namespace {

constexpr char kSornTestString[] = "sorn";
constexpr uint8_t kSornTestMac[6] = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC};
constexpr uint16_t kSornTestVlan = 0x0FED;
constexpr uint64_t kSornTestStruct = 0x9ABCDEF012345678ULL;

// The test value of a value attribute (IDs 3 to 10).
uint64_t SornTestValue(uint32_t id) {
    switch (id) {
    case SORN_TEST_MSG_U8: return 0x87;
    case SORN_TEST_MSG_U16: return 0x8765;
    case SORN_TEST_MSG_U32: return 0x87654321;
    case SORN_TEST_MSG_U64: return 0xFEDCBA9876543210ULL;
    case SORN_TEST_MSG_S8: return 0xEE;
    case SORN_TEST_MSG_S16: return 0xEDCC;
    case SORN_TEST_MSG_S32: return 0xFEDCA988;
    default: return 0xEDCBA98765432110ULL;
    }
}

void SornTestPutAttrs(uint32_t* msg, uint32_t flags) {
    if (flags & (1u << SORN_TEST_MSG_STRING))
        static_cast<void>(sorn_tlv_attr_put_null_string(msg, SORN_TEST_MSG_STRING, kSornTestString));
    if (flags & (1u << SORN_TEST_MSG_MAC_ADDR))
        static_cast<void>(sorn_tlv_attr_put_mac_vlan(msg, SORN_TEST_MSG_MAC_ADDR, kSornTestMac, kSornTestVlan));
    for (uint32_t id = SORN_TEST_MSG_U8; id <= SORN_TEST_MSG_S64; ++id) {
        if ((flags & (1u << id)) == 0) continue;
        static_cast<void>(sorn_tlv_attr_put_value(msg, static_cast<uint16_t>(id), SornTestValue(id),
                                                  sorn_tlv_msg_test_attr[id - 1].max_length));
    }
    if (flags & (1u << SORN_TEST_MSG_LE_STRUCT))
        static_cast<void>(sorn_tlv_attr_put_le_struct(msg, SORN_TEST_MSG_LE_STRUCT, &kSornTestStruct, 8));
}

// 0, -2 (a length broken) or -9 (a value that differs) for the test attributes present.
int32_t SornTestCheckAttrs(uint32_t** results) {
    if (const uint32_t* attr = results[SORN_TEST_MSG_STRING]) {
        char text[sizeof(kSornTestString)] = {};
        if (sorn_tlv_len(*attr) != sizeof(kSornTestString)) return SORN_ERR_INVALID_VALUE;
        if (sorn_tlv_attr_get_null_string(attr, text, sizeof(text)) != SORN_SUCCESS) return SORN_ERR_PARAM;
        if (std::memcmp(text, kSornTestString, sizeof(text)) != 0) return SORN_ERR_INVALID_VALUE;
    }
    if (const uint32_t* attr = results[SORN_TEST_MSG_MAC_ADDR]) {
        uint8_t mac[6] = {};
        uint16_t vlan = 0;
        if (sorn_tlv_attr_get_mac_vlan(attr, mac, &vlan) != SORN_SUCCESS) return SORN_ERR_PARAM;
        if (std::memcmp(mac, kSornTestMac, sizeof(mac)) != 0 || vlan != kSornTestVlan) return SORN_ERR_INVALID_VALUE;
    }
    for (uint32_t id = SORN_TEST_MSG_U8; id <= SORN_TEST_MSG_S64; ++id) {
        if (results[id] == nullptr) continue;
        uint64_t value = 0;
        if (sorn_tlv_attr_get_value(results[id], &value, sorn_tlv_msg_test_attr[id - 1].max_length) != SORN_SUCCESS)
            return SORN_ERR_PARAM;
        if (value != SornTestValue(id)) return SORN_ERR_INVALID_VALUE;
    }
    if (const uint32_t* attr = results[SORN_TEST_MSG_LE_STRUCT]) {
        uint64_t value = 0;
        if (sorn_tlv_attr_get_le_struct(attr, &value, 8) != SORN_SUCCESS) return SORN_ERR_PARAM;
        if (value != kSornTestStruct) return SORN_ERR_INVALID_VALUE;
    }
    return SORN_SUCCESS;
}

}  // namespace

void sorn_tlv_msg_test_create(uint32_t* msg, uint32_t attr_flags) {
    SORN_DEBUGFUNC();
    if (sorn_tlv_msg_init(msg, SORN_TLV_MSG_ID_TEST) != SORN_SUCCESS) return;
    SornTestPutAttrs(msg, attr_flags);
    if (attr_flags < 0x1000) return;
    uint32_t* nest = sorn_tlv_attr_nest_start(msg, SORN_TEST_MSG_NESTED);
    if (nest == nullptr) return;
    SornTestPutAttrs(nest, attr_flags >> 12);
    static_cast<void>(sorn_tlv_attr_nest_stop(msg));
}

int32_t sorn_tlv_msg_test(sorn_hw* hw, uint32_t** results, sorn_mailbox* mbx) {
    SORN_DEBUGFUNC();
    if (results == nullptr || mbx == nullptr) return SORN_ERR_PARAM;
    if (const uint32_t* reply = results[SORN_TEST_MSG_RESULT]) {
        int32_t code = 0;
        if (sorn_tlv_attr_get_value(reply, &code, 4) != SORN_SUCCESS) return SORN_ERR_PARAM;
        mbx->test_result = static_cast<uint32_t>(code);
        return SORN_SUCCESS;
    }
    int32_t code = SornTestCheckAttrs(results);
    if (code == SORN_SUCCESS && results[SORN_TEST_MSG_NESTED] != nullptr) {
        uint32_t* nested[SORN_TLV_RESULTS_MAX] = {};
        code = sorn_tlv_attr_parse(results[SORN_TEST_MSG_NESTED], nested, sorn_tlv_msg_test_attr);
        if (code == SORN_SUCCESS) code = SornTestCheckAttrs(nested);
    }
    uint32_t reply[3] = {};
    static_cast<void>(sorn_tlv_msg_init(reply, SORN_TLV_MSG_ID_TEST));
    static_cast<void>(sorn_tlv_attr_put_value(reply, SORN_TEST_MSG_RESULT, static_cast<uint32_t>(code), 4));
    if (mbx->ops.enqueue_tx == nullptr) return SORN_MBX_ERR_NO_MBX;
    return mbx->ops.enqueue_tx(hw, mbx, reply);
}
