// Record types that the adapter function table's slots take or hand out.
// Records whose layout is fixed here are complete; the others are declared so that pointers to
// them can pass through the table; the area that owns such a record completes it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "koptypes.h"

// The link settings an adapter keeps and that link resets and link queries pass (36 bytes).
struct KOP_LINK_SETTINGS {
    uint32_t Size;  // 36
    uint8_t AutoNegEnabled;
    uint32_t AutoNegAdvertisedSpeedDuplex;
    uint32_t AutoNegAdvertisedFlowControl;
    uint32_t ForcedSpeedDuplex;
    uint32_t LoopbackMode;
    uint8_t FamilyFlag;
    uint32_t FamilyWord;
    uint32_t FecMode;  // forward error correction mode (40G family)
};
static_assert(sizeof(KOP_LINK_SETTINGS) == 36);
static_assert(offsetof(KOP_LINK_SETTINGS, AutoNegAdvertisedSpeedDuplex) == 8);
static_assert(offsetof(KOP_LINK_SETTINGS, FamilyFlag) == 24);
static_assert(offsetof(KOP_LINK_SETTINGS, FecMode) == 32);

// The link state a family reports (36 bytes).
struct KOP_LINK_STATE {
    uint32_t Size;  // 36
    uint8_t LinkEstablished;
    uint32_t LinkSpeedDuplex;  // one speed-and-duplex bit, 0 without link
    uint32_t LinkFlowControl;  // 0 none, 1 receive pause, 2 transmit pause, 3 both
    uint8_t MediaPresent;
    uint32_t MediaType;
    uint32_t LoopbackMode;
    uint32_t AutoNegMode;
    uint32_t FecMode;
};
static_assert(sizeof(KOP_LINK_STATE) == 36);
static_assert(offsetof(KOP_LINK_STATE, LinkSpeedDuplex) == 8);
static_assert(offsetof(KOP_LINK_STATE, MediaPresent) == 16);
static_assert(offsetof(KOP_LINK_STATE, LoopbackMode) == 24);

// A callback registered for an adapter event, with the context it is called with.
struct KOP_EVENT_CALLBACK {
    void (*Callback)(void* context);
    void* Context;
};

// Event numbers of the event callbacks.
constexpr uint32_t KOP_EVENT_RESET = 0;
constexpr uint32_t KOP_EVENT_START = 1;
constexpr uint32_t KOP_EVENT_TRANSMIT_UNIT = 2;
constexpr uint32_t KOP_EVENT_RECEIVE_UNIT = 3;
constexpr uint32_t KOP_EVENT_COUNT = 4;

// A time value: Value units of 1000^Exponent (a higher exponent is a larger unit).
struct KOP_TIME_VALUE {
    uint64_t Value;
    uint32_t Exponent;
};

// PHY firmware version: five components; bits 30-0 hold the value, bit 31 is set when present.
struct KOP_PHY_FW_VERSION {
    uint32_t Component[5];
};
static_assert(sizeof(KOP_PHY_FW_VERSION) == 20);
constexpr uint32_t KOP_PHY_FW_VERSION_PRESENT = 0x80000000;

// The record a virtual function is addressed through. A family's own VF record starts with
// these two fields.
struct KOP_VF_STRUCTURE {
    void* FamilyState;
    KOP_ADAPTER_HANDLE Parent;  // the physical function's adapter handle
};
using KOP_VF_HANDLE = KOP_VF_STRUCTURE*;

// Progress of a long operation (flash programming and the like): the percentage done.
using KOP_PROGRESS_CALLBACK = void (*)(uint8_t percent);

// Records completed by the areas that own them.
struct KOP_FLASH_INFORMATION;
struct KOP_ULT_DATA;
struct KOP_FW_LOG_CONFIGURATION;
struct KOP_MAILBOX_MESSAGE;
struct KOP_CGU_INFO;
struct KOP_CGU_INPUT_CONFIG;
struct KOP_CGU_ABILITIES;
struct KOP_CGU_OUTPUT_CONFIG;
struct KOP_CGU_DPLL_STATUS;
struct KOP_SMA_CONFIGURATION;
struct KOP_GPS_RF_BLOCK_STATE;
struct KOP_FLEXPAK_PACKAGE_INFO;
struct KOP_TX_OFFLOAD_CONTEXT;
struct KOP_PHY_FLASH_INFO;
struct KOP_PHY_EEPROM_INFO;

// The identity of a packet-processing package (40 bytes): version major, minor, update and draft,
// the name (zero padded) and the package's 32-bit identifier.
struct KOP_FLEXPAK_PACKAGE_INFO {
    uint8_t Version[4];
    char Name[32];
    uint32_t Identifier;
};
static_assert(sizeof(KOP_FLEXPAK_PACKAGE_INFO) == 40);
