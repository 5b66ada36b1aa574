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

// A mailbox message between a physical function and one of its virtual functions (little endian):
// the VF index (the physical function's side; a VF ignores it), the size in 32-bit words and the
// words. A mailbox carries at most 16 words; larger sizes are refused on sending and clipped on
// receiving, so no more than these 16 words are ever touched.
constexpr uint32_t KOP_MAILBOX_MESSAGE_WORDS = 16;
struct KOP_MAILBOX_MESSAGE {
    uint16_t VfIndex;
    uint16_t Size;
    uint32_t Words[KOP_MAILBOX_MESSAGE_WORDS];
};
static_assert(offsetof(KOP_MAILBOX_MESSAGE, Words) == 4);

// Progress of a long operation (flash programming and the like): the percentage done.
using KOP_PROGRESS_CALLBACK = void (*)(uint8_t percent);

// Records completed by the areas that own them.
struct KOP_FLASH_INFORMATION;
struct KOP_ULT_DATA;
struct KOP_FW_LOG_CONFIGURATION;

// Clock generation unit (CGU) records, filled from the firmware's CGU answers.
// Abilities: the answer's bytes 0-3, 4-19 and 20.
struct KOP_CGU_ABILITIES {
    uint8_t Header[4];
    uint8_t Block[16];
    uint8_t Last;
};
// Identity: the CGU id, the configuration version most significant byte first, the firmware version.
struct KOP_CGU_INFO {
    uint32_t CguId;
    uint8_t ConfigVersion[4];
    uint32_t FirmwareVersion;
};
// An input pin: status and type bytes, bits 0, 2, 3 and 7 of the first flag byte, frequency, phase
// delay, bits 5 and 6 of the second flag byte.
struct KOP_CGU_INPUT_CONFIG {
    uint8_t Status;
    uint8_t Type;
    uint8_t Flag0;
    uint8_t Flag2;
    uint8_t Flag3;
    uint8_t Flag7;
    uint32_t Frequency;
    uint32_t PhaseDelay;
    uint8_t Flag2Bit5;
    uint8_t Flag2Bit6;
};
// An output pin: bits 0-2 of the flag byte, the source (bits 0-4 of the source byte) and bits 5-7 of
// it, frequency, phase delay.
struct KOP_CGU_OUTPUT_CONFIG {
    uint8_t Flag0;
    uint8_t Flag1;
    uint8_t Flag2;
    uint8_t Source;
    uint8_t SourceHigh;
    uint32_t Frequency;
    uint32_t PhaseDelay;
};
// A DPLL: bits 0-6 of the state byte; bits 0, 1, 2, 5 and 7 of the reference word, its bits 8-12 and
// 13-15 (255 when the word is 0xA000 or above); the phase offset's whole part and fraction; the mode
// (2, 1, 0, or 255 for another mode byte).
struct KOP_CGU_DPLL_STATUS {
    uint8_t State[7];
    uint8_t Reference[5];
    uint8_t ReferenceBits8To12;
    uint32_t ReferenceBits13To15;
    int32_t PhaseOffset;
    int32_t PhaseOffsetFraction;
    uint32_t Mode;
};
// The two SMA connectors' configuration values.
struct KOP_SMA_CONFIGURATION {
    uint32_t Sma1;
    uint32_t Sma2;
};
// One RF block of the GNSS receiver.
struct KOP_GPS_RF_BLOCK_STATE {
    uint32_t AntennaStatus;
    uint32_t AntennaPower;
    uint32_t NoiseLevel;
};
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

// The firmware-log configuration of the firmware-log slots: acquisition mode (0 events, 1 polling),
// log option (1: the second log source), log resolution (its low byte is used), the level of each
// of 32 categories (255: not configured), the module count the read reports, and a flag for the
// firmware's second log output.
struct KOP_FW_LOG_CONFIGURATION {
    int32_t AcquisitionMode;
    int32_t LogOption;
    int32_t LogResolution;
    int32_t CategoryLevels[32];
    int32_t ModuleCount;
    uint8_t SecondOutput;
};
static_assert(offsetof(KOP_FW_LOG_CONFIGURATION, SecondOutput) == 144);
