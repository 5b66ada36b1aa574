// The utility's family operations: the 100G port options, tx_balancing and S-IOV, the 40G QSFP+
// link modes, the base-driver, recovery and firmware-version checks of both families, and the
// shadow-RAM and preserved-fields (TLV) layer under tx_balancing.
#pragma once

#include <cstdint>

#include "tarn.h"

// The access-layer handle of the device's active port; null when no port opened.
inline KOP_ADAPTER_HANDLE _TarnGetDeviceHandle(TARN_DEVICE* device) {
    return device != nullptr && device->ActivePort != nullptr ? VrexGetAdapterHandle(device->ActivePort) : nullptr;
}

// ---- 100G admin commands as the utility builds them ----
constexpr uint32_t TARN_HALV_AQ_DESC_SIZE = 32;
constexpr uint16_t TARN_HALV_AQ_FLAG_BUF = 0x1000;
constexpr uint16_t TARN_HALV_AQ_FLAG_SI = 0x2000;
constexpr uint16_t TARN_HALV_AQC_GET_PORT_OPTIONS = 0x06EA;
constexpr uint16_t TARN_HALV_AQC_SET_PORT_OPTION = 0x06EB;

// Byte positions in the 32-byte descriptor (little-endian fields).
constexpr uint32_t TARN_HALV_AQ_FLAGS = 0;
constexpr uint32_t TARN_HALV_AQ_OPCODE = 2;
constexpr uint32_t TARN_HALV_AQ_RETVAL = 6;
constexpr uint32_t TARN_HALV_AQ_LPORT_NUM = 16;
constexpr uint32_t TARN_HALV_AQ_LPORT_NUM_VALID = 17;
constexpr uint32_t TARN_HALV_AQ_PORT_OPTIONS_COUNT = 18;    // Get Port Options answer
constexpr uint32_t TARN_HALV_AQ_SELECTED_PORT_OPTION = 18;  // Set Port Option
constexpr uint32_t TARN_HALV_AQ_INNERMOST_PHY_INDEX = 19;
constexpr uint32_t TARN_HALV_AQ_PORT_OPTIONS = 20;    // bits 0-3 active, bit 6 forced, bit 7 valid
constexpr uint32_t TARN_HALV_AQ_PENDING_OPTION = 21;  // bits 0-3 pending, bit 7 valid
constexpr uint32_t TARN_HALV_AQ_ADDR_HIGH = 24;
constexpr uint32_t TARN_HALV_AQ_ADDR_LOW = 28;

// ---- 100G port options ----
constexpr uint32_t TARN_HALV_LANE_COUNT = 8;          // two quads of four lanes
constexpr uint32_t TARN_HALV_MAX_PORT_OPTIONS = 16;   // elements of the Get Port Options buffer
constexpr uint32_t TARN_HALV_SHORT_ELEMENT_SIZE = 6;  // firmware API before 1.7.7
constexpr uint32_t TARN_HALV_LONG_ELEMENT_SIZE = 8;   // firmware API 1.7.7 and later
constexpr uint32_t TARN_PORT_OPTION_NAME_SIZE = 80;
constexpr uint32_t TARN_PENDING_NVM_BANK_UPDATE = 0x00200000;  // bit of KopIsPendingUpdate's word

// One 100G port option. The device's option array always holds TARN_HALV_MAX_PORT_OPTIONS
// entries (every 4-bit index of the firmware lands in it); entries at or above the firmware's
// option count are marked invalid.
struct TARN_PORT_OPTION {
    char Name[TARN_PORT_OPTION_NAME_SIZE];
    uint8_t PmdCount;
    uint32_t LaneSpeeds[TARN_HALV_LANE_COUNT];  // speed index of each lane, 0 for none
    uint8_t Invalid;
};

// Speed index of a lane speed code (0 for codes 8-15), its text in Gbps, and lanes per port.
uint32_t _TarnHalvSpeedIndexFromCode(uint8_t code);
const char* _TarnHalvGetSpeedName(uint32_t speed_index);
const char* _TarnHalvGetLanesPerPfText(uint32_t speed_index);
// Appends one group of lanes of equal speed ("+" between groups, "<count>x" above one lane).
void _TarnHalvAppendLaneGroup(char* text, uint32_t size, uint32_t speed_index, uint32_t count);
// The name of an option from its eight lane speeds (4x25, 2x50+2x25, 8x25, 2x2x50, 100-10, ...).
void _TarnHalvBuildOptionNameFromLanes(const uint32_t* lane_speeds, char* name, uint32_t size);
void _TarnHalvBuildPortOptionName(TARN_DEVICE* device);
bool _TarnHalvUsesLongOptionElements(TARN_DEVICE* device);
uint32_t _TarnHalvGetPfLane(TARN_DEVICE* device, uint32_t port, uint32_t* lane);

// Slots of the 100G family.
uint32_t _TarnHalvInitializeTdiFunctions(TARN_DEVICE* device);
uint32_t _TarnHalvCheckBaseDriverCapability(TARN_DEVICE* device);
uint32_t _TarnHalvCheckFwRecoveryMode(TARN_DEVICE* device);
uint32_t _TarnHalvGetPortOptions(TARN_DEVICE* device);
uint32_t _TarnHalvSetPortOption(TARN_DEVICE* device, const char* option);
uint32_t _TarnHalvPrintPortOptions(TARN_DEVICE* device);
uint32_t _TarnHalvGetFirmwareVersion(TARN_DEVICE* device);
const char* _TarnHalvGetConnectorType(TARN_DEVICE* device, uint32_t port);
const char* _TarnHalvGetPortSpeed(TARN_DEVICE* device, uint32_t port);
const char* _TarnHalvGetQuadsCount(TARN_DEVICE* device);
const char* _TarnHalvGetLanesPerPfCount(TARN_DEVICE* device, uint32_t port);
uint32_t _TarnHalvGetTxbalancing(TARN_DEVICE* device);
uint32_t _TarnHalvSetTxbalancing(TARN_DEVICE* device, uint32_t mode);
uint32_t _TarnHalvGetSiovMode(TARN_DEVICE* device);
uint32_t _TarnHalvSetSiovMode(TARN_DEVICE* device, uint32_t mode);

// Steps of the 100G tx_balancing and S-IOV slots.
uint32_t _TarnHalvValidateTxbalancingRequest(TARN_DEVICE* device);
uint32_t _TarnHalvModifyTxbalancingTlv(TARN_DEVICE* device, uint32_t mode);
uint32_t _TarnHalvSwitchTxbalancingInDevice(TARN_DEVICE* device, uint32_t mode);
uint32_t _TarnHalvDumpShadowram(TARN_DEVICE* device);
uint32_t _TarnHalvValidateSiovRequest(TARN_DEVICE* device);
uint32_t _TarnHalvSwitchSiovInDevice(TARN_DEVICE* device, uint32_t mode);

// ---- 100G NVM settings ----
constexpr uint32_t TARN_SR_PFA_POINTER = 0x40;          // shadow-RAM word holding the PFA offset
constexpr uint16_t TARN_TLV_TX_BALANCING = 0x14B;       // PFA record of tx_balancing
constexpr uint16_t TARN_TX_BALANCING_ENABLED = 0x0010;  // bit of its first data word
constexpr uint32_t TARN_CAPABILITY_TX_SCHED_TOPO = 0x85;
constexpr uint16_t TARN_SIOV_FIELD_A = 0x15;  // the two feature-configuration fields of S-IOV
constexpr uint16_t TARN_SIOV_FIELD_B = 0x19;
constexpr uint32_t TARN_NVM_FEATURE_RECORD_SIZE = 6;  // {u16 field id, u16 options, u16 value}

// Shadow-RAM layer (utility statuses: 2 no device, output or handle; 3 a failed access).
uint32_t _TarnReadShadowram16(TARN_DEVICE* device, uint32_t offset, uint16_t* value);
uint32_t _TarnReadShadowramBuffer16(TARN_DEVICE* device, uint32_t offset, uint16_t* buffer, uint32_t count);
uint32_t _TarnWriteShadowram16(TARN_DEVICE* device, uint32_t offset, uint16_t value);
uint32_t _TarnWriteShadowramBuffer16(TARN_DEVICE* device, uint32_t offset, const uint16_t* words, uint32_t count);
uint32_t _TarnGetPfaOffset(TARN_DEVICE* device, uint16_t* offset);
bool _TarnIsCapabilitySet(TARN_DEVICE* device, uint32_t capability);

// TLV layer over the PFA starting at word `pfa`. 27 when no record of the type lies in the area.
uint32_t _TarnGetTlvOffset(TARN_DEVICE* device, uint16_t pfa, uint16_t type, uint16_t* offset);
uint32_t _TarnReadTlv(TARN_DEVICE* device, uint16_t pfa, uint16_t type, uint16_t* data, uint16_t* length);
uint32_t _TarnModifyTlv(TARN_DEVICE* device, uint16_t pfa, uint16_t type, const uint16_t* data, uint16_t count);

// The walk itself, over any word reader: finds the record of `type` in the area at `pfa` and
// gives its offset and length word. Stays inside the area and always moves forward; a record
// whose header or data would reach past the area counts as absent (27).
using TARN_WORD_READER = uint32_t (*)(void* context, uint32_t offset, uint16_t* value);
uint32_t _TarnWalkTlvArea(TARN_WORD_READER read, void* context, uint16_t pfa, uint16_t type, uint16_t* offset,
                          uint16_t* length);

// ---- 40G link modes ----
constexpr uint16_t TARN_BRAK_QSFP_FEATURE_ID = 0xFFF1;
constexpr uint32_t TARN_BRAK_SR_NVM_STRUCTURE_VERSION = 0x2B;
constexpr uint32_t TARN_BRAK_SR_FEATURE_CONFIG_POINTER = 0x49;
constexpr uint32_t TARN_BRAK_SR_METADATA_POINTER = 0x4D;
constexpr uint32_t TARN_BRAK_SR_IMMEDIATE_FIELDS_POINTER = 0x4E;

uint32_t _TarnBrakInitializeTdiFunctions(TARN_DEVICE* device);
uint32_t _TarnBrakCheckBaseDriverCapability(TARN_DEVICE* device);
uint32_t _TarnBrakCheckFwRecoveryMode(TARN_DEVICE* device);
uint32_t _TarnBrakGetPortOptions(TARN_DEVICE* device);
uint32_t _TarnBrakSetPortOption(TARN_DEVICE* device, const char* option);
uint32_t _TarnBrakPrintPortOptions(TARN_DEVICE* device);
uint32_t _TarnBrakGetFirmwareVersion(TARN_DEVICE* device);
const char* _TarnBrakGetConnectorType(TARN_DEVICE* device, uint32_t port);
const char* _TarnBrakGetPortSpeed(TARN_DEVICE* device, uint32_t port);
const char* _TarnBrakGetQuadsCount(TARN_DEVICE* device);
const char* _TarnBrakGetLanesPerPfCount(TARN_DEVICE* device, uint32_t port);

uint32_t _TarnBrakParseAnvm(TARN_DEVICE* device);
uint32_t _TarnBrakParseMetadata(TARN_DEVICE* device);
uint32_t _TarnBrakParseFeatureConfiguration(TARN_DEVICE* device);
const char* _TarnBrakGetCurrentLinkModeString(TARN_DEVICE* device);
uint32_t _TarnBrakIsOptionSupported(TARN_DEVICE* device, const char* mode);
uint32_t _TarnBrakSetLinkMode(TARN_DEVICE* device, const char* mode);
void _TarnBrakDisplaySupportedLinkModes(TARN_DEVICE* device);
void _TarnBrakFreeLinkModes(TARN_DEVICE* device);

uint32_t _TarnBrakReadNvmWord(TARN_DEVICE* device, uint32_t offset, uint16_t* value);
uint32_t _TarnBrakNvmPointerToWordOffset(uint16_t pointer);
bool _TarnBrakIsWordOffsetInNvm(uint32_t offset, uint32_t flash_size);
bool _TarnBrakIsNvmPointerValid(uint32_t offset, uint32_t flash_size);
uint32_t _TarnBrakIsNvmStructureVersionValid(uint16_t version);

// The 40G family's minimum base-driver versions, ended by a row of family code 0.
struct TARN_BASE_DRIVER_PARAMS {
    KOP_MAC_TYPE FamilyCode;
    const char* MinimumVersion;
};
extern const TARN_BASE_DRIVER_PARAMS Global_BaseDriverParams[];
