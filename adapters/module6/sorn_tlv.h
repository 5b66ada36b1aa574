// Type-length-value messages of the switch mailboxes: the wire format of message and attribute
// headers, the functions that build and read attributes, the table-driven parser that validates
// a received message before its handler runs, and the self-test message.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sorn_type.h"

// A message or attribute header word as it travels (little-endian): ID in bits 15-0, bit 16 marks
// a message header, bits 31-20 the length in bytes of what follows (without padding).
struct [[gnu::packed]] sorn_tlv_hdr {
    uint16_t id;
    uint16_t flags_len;  // bit 0: message mark; bits 15-4: length
};
static_assert(sizeof(sorn_tlv_hdr) == 4, "a TLV header is one word");

constexpr uint32_t SORN_TLV_MSG_MARK = 1u << 16;
constexpr uint32_t SORN_TLV_LEN_SHIFT = 20;
constexpr uint32_t SORN_TLV_MAX_LEN = 4095;

// Attribute types.
constexpr uint32_t SORN_TLV_NULL_STRING = 0;
constexpr uint32_t SORN_TLV_MAC_VLAN = 1;
constexpr uint32_t SORN_TLV_BOOL = 2;
constexpr uint32_t SORN_TLV_UNSIGNED = 3;
constexpr uint32_t SORN_TLV_SIGNED = 4;
constexpr uint32_t SORN_TLV_LE_STRUCT = 5;
constexpr uint32_t SORN_TLV_NESTED = 6;

// Header fields of a word; the word of a header.
sorn_tlv_hdr sorn_tlv_hdr_of(uint32_t word);
uint32_t sorn_tlv_hdr_word(const sorn_tlv_hdr& hdr);
uint32_t sorn_tlv_id(uint32_t word);
uint32_t sorn_tlv_len(uint32_t word);
// Words a message (or attribute) with this header occupies: the header and its padded data.
uint32_t sorn_tlv_words(uint32_t word);

int32_t sorn_tlv_msg_init(uint32_t* msg, uint16_t msg_id);
int32_t sorn_tlv_attr_put_null_string(uint32_t* msg, uint16_t attr_id, const char* string);
// Copies the string attribute into buffer (size bytes); -2 when it does not fit (the buffer then
// holds as much as fits, terminated).
int32_t sorn_tlv_attr_get_null_string(const uint32_t* attr, char* buffer, size_t size);
int32_t sorn_tlv_attr_put_mac_vlan(uint32_t* msg, uint16_t attr_id, const uint8_t* mac, uint16_t vlan);
int32_t sorn_tlv_attr_get_mac_vlan(const uint32_t* attr, uint8_t* mac, uint16_t* vlan);
int32_t sorn_tlv_attr_put_bool(uint32_t* msg, uint16_t attr_id);
int32_t sorn_tlv_attr_put_value(uint32_t* msg, uint16_t attr_id, uint64_t value, uint32_t size);
int32_t sorn_tlv_attr_get_value(const uint32_t* attr, void* value, uint32_t size);
int32_t sorn_tlv_attr_put_le_struct(uint32_t* msg, uint16_t attr_id, const void* le_struct, uint32_t len);
int32_t sorn_tlv_attr_get_le_struct(const uint32_t* attr, void* le_struct, uint32_t len);
uint32_t* sorn_tlv_attr_nest_start(uint32_t* msg, uint16_t attr_id);
int32_t sorn_tlv_attr_nest_stop(uint32_t* msg);
int32_t sorn_tlv_attr_validate(const uint32_t* attr, const sorn_tlv_attr* table);
int32_t sorn_tlv_attr_parse(const uint32_t* attr, uint32_t** results, const sorn_tlv_attr* table);
int32_t sorn_tlv_msg_parse(sorn_hw* hw, const uint32_t* msg, sorn_mailbox* mbx, const sorn_msg_data* data);
int32_t sorn_tlv_msg_error(sorn_hw* hw, uint32_t** results, sorn_mailbox* mbx);

// The self-test message: bits 1 to 11 of flags select test attributes, bits 13 to 23 the same
// attributes inside a nested attribute 12.
constexpr uint32_t SORN_TLV_MSG_ID_TEST = 0;
constexpr uint32_t SORN_TEST_MSG_STRING = 1;
constexpr uint32_t SORN_TEST_MSG_MAC_ADDR = 2;
constexpr uint32_t SORN_TEST_MSG_U8 = 3;
constexpr uint32_t SORN_TEST_MSG_U16 = 4;
constexpr uint32_t SORN_TEST_MSG_U32 = 5;
constexpr uint32_t SORN_TEST_MSG_U64 = 6;
constexpr uint32_t SORN_TEST_MSG_S8 = 7;
constexpr uint32_t SORN_TEST_MSG_S16 = 8;
constexpr uint32_t SORN_TEST_MSG_S32 = 9;
constexpr uint32_t SORN_TEST_MSG_S64 = 10;
constexpr uint32_t SORN_TEST_MSG_LE_STRUCT = 11;
constexpr uint32_t SORN_TEST_MSG_NESTED = 12;
constexpr uint32_t SORN_TEST_MSG_RESULT = 13;
constexpr uint32_t SORN_TEST_MSG_ALL = 0xFFE;  // attributes 1 to 11

extern const sorn_tlv_attr sorn_tlv_msg_test_attr[];
// Words a self-test message takes at most (every attribute, and all of them nested again).
constexpr uint32_t SORN_TLV_TEST_MSG_WORDS = 64;
void sorn_tlv_msg_test_create(uint32_t* msg, uint32_t attr_flags);
int32_t sorn_tlv_msg_test(sorn_hw* hw, uint32_t** results, sorn_mailbox* mbx);
