// The 100G adapter module: its family state, the tools-queue ownership and the admin and
// control queue API with its status mapping.
#pragma once

#include <cstdint>

#include "halv_type.h"
#include "kopfillrows.h"
#include "kopslottypes.h"
#include "koptoolsclaim.h"
#include "koptypes.h"

struct KOP_TX_OFFLOAD_CONTEXT;

// ---- family state ----

constexpr uint32_t KOP_HALV_STATISTIC_COUNT = 101;

// The port and VSI counters as 64-bit totals, then the raw register values last read.
struct KopHalvStatistics {
    uint64_t Counters[KOP_HALV_STATISTIC_COUNT];
};
static_assert(sizeof(KopHalvStatistics) == 808);

struct KopHalvTxControl;
struct KopHalvRxControl;

// Control-queue running flags: API types 1 and 3 (the admin queue) share the first.
constexpr uint32_t KOP_HALV_CONTROL_Q_FLAGS = 7;

// The external PHY beside the controller: its link-topology node as found at open, the state of
// its EEPROMs and the hand-over of its management interface.
struct KopHalvExternalPhy {
    uint8_t PartNumber;       // node part number found at open, 0 when none
    uint8_t TopologyIndex;    // node index of the PHY's topology query
    uint8_t PortByte;         // byte 0 of the topology-device address
    uint16_t Handle;          // node handle of the PHY
    uint16_t SecondHandle;    // node handle of the second query kind (the ID EEPROM's reference)
    uint8_t AddressBytes[2];  // the PHY's two topology address bytes for its registers
    uint32_t PhyId;           // cached identifier; 0 or 0xDEADBEAF: not read yet
    uint8_t DoxEepromPrepared;
    uint16_t IdEepromSize;  // 4,096 once detected
    uint8_t IdSupported;
    uint8_t IdProgrammed;
    uint8_t IdDetectionDone;
};

struct KopHalvFamilyState {
    halv_hw Hw;  // first: the family state is also the shared code's hardware record
    uint32_t FirstTxQueue;
    uint32_t FirstRxQueue;
    uint32_t TxQueueCount;
    uint32_t RxQueueCount;
    uint32_t CurrentTxQueue;
    uint32_t CurrentRxQueue;
    int32_t ToolsQueueReferences;
    uint32_t ToolsQueueClaimTime;  // seconds of the system clock, truncated to 32 bits
    // Transmit completion queue: ready flag, ring, its length in entries, its number and the
    // generation bit saved after the last descriptor queued.
    uint8_t CqReady;
    uint64_t CqPhysical;
    void* CqRing;
    uint32_t CqLength;
    uint32_t CqNumber;
    uint8_t CqGeneration;
    KopHalvStatistics Statistics;
    uint64_t StatisticsLast[KOP_HALV_STATISTIC_COUNT];
    KopHalvTxControl* TxControl;
    KopHalvRxControl* RxControl;
    uint8_t NvmPresent;
    uint8_t Bank1Valid;
    uint8_t AltStructureEnabled;
    uint32_t ShadowRamSizeBytes;
    uint8_t ShadowRamReady;
    uint8_t BlankFlash;
    uint8_t GlobalBlankFlash;
    uint8_t OldFirmware;
    uint8_t Started;
    uint8_t ControlQRunning[KOP_HALV_CONTROL_Q_FLAGS];  // [0] is the admin-queue running flag
    uint8_t FirmwareInterfaceUp;
    uint8_t StoredFlashMode;
    uint8_t FlashSizeRediscovered;
    uint8_t FlashOwnershipHeld;
    uint8_t FlashMappable;
    uint8_t EmprAllowed;
    uint8_t EmprEnabled;
    // The module's own VSI context (owned by the hardware record's VSI table).
    struct halv_vsi_ctx* Vsi;
    uint32_t RequiredResetLevel;
    uint8_t DebugDumpEnabled;
    uint8_t DebugDumpClusterId;
    uint16_t DebugDumpNextTableId;
    uint32_t DebugDumpNextIndex;
    int32_t FwLogAcquisitionMode;  // 0 events, 1 polling
    int32_t FwLogOption;
    KopHalvExternalPhy ExternalPhy;
    // Registers go through the base driver's register transactions (set by the table filler).
    uint8_t RegistersThroughBaseDriver;
    // The transmit packet context changed since the transmit path last took it.
    uint8_t PacketContextChanged;
    // Link: the loopback mode in force (0 none, 1 MAC loopback) and the last FEC mode set.
    uint32_t LoopbackMode;
    uint32_t FecMode;
};

// The family state of a 100G handle.
KopHalvFamilyState* _KopHalvGetFamilyState(KOP_ADAPTER_HANDLE handle);
// The family state of a handle this module opened (a valid handle whose table this module
// filled), else null: for callers outside the module that may hold a handle of any family.
KopHalvFamilyState* _KopHalvGetOpenedFamilyState(KOP_ADAPTER_HANDLE handle);

// ---- module entry and adapter lifetime ----

// Family codes: module 7 in the high half, the family's own type in the low half.
constexpr uint64_t KOP_HALV_FAMILY_INTEGRATED = 0x00070001;
constexpr uint64_t KOP_HALV_FAMILY_SIOV = 0x00070002;
constexpr uint64_t KOP_HALV_FAMILY_TYPE3 = 0x00070003;
// Bytes of memory BAR 0 the open maps as the register window.
constexpr uint32_t KOP_HALV_REGISTER_WINDOW_SIZE = 0x800000;
// Offload capabilities every 100G adapter reports.
constexpr uint32_t KOP_HALV_OFFLOAD_CAPABILITIES = 0x0BF33FFF;

uint32_t _KopHalvGetAdapterFamily(KOP_ADAPTER_HANDLE handle);
// Probes on a 256-byte PCI configuration header image.
bool _KopHalvIsDeviceSupported(const uint8_t* header);
KOP_MAC_TYPE _KopHalvGetFamilyFromPciIds(const uint8_t* header);
bool _KopHalvSetFamilyCode(KOP_ADAPTER_HANDLE handle);
uint32_t _KopHalvInitializeAdapter(KOP_DEVICE_LOCATION location, KOP_DEVICE* device, KOP_ADAPTER_HANDLE* handle_out,
                                   uint32_t init_flags);
uint32_t _KopHalvReleaseAdapter(KOP_ADAPTER_HANDLE handle);
uint32_t _KopHalvStartAdapter(KOP_ADAPTER_HANDLE handle);
uint32_t _KopHalvStopAdapter(KOP_ADAPTER_HANDLE handle);
uint32_t _KopHalvResetAdapter(KOP_ADAPTER_HANDLE handle);
uint32_t _KopHalvResetAdapterEx(KOP_ADAPTER_HANDLE handle, uint32_t reset_type);
uint32_t _KopHalvInitializeAdapterTxRx(KOP_ADAPTER_HANDLE handle);
uint32_t _KopHalvGetPfId(KOP_ADAPTER_HANDLE handle);
void _KopHalvGetMemoryAddress(KOP_DEVICE* device, uint64_t* virtual_base, uint64_t* physical_base);
void _KopHalvSetInternalFlags(KOP_ADAPTER_HANDLE handle);
uint32_t _KopHalvInitOffloadCapabilities(KOP_ADAPTER_HANDLE handle);

// ---- adapter function table ----

// Fills the handle's function table from its stored init flags, the flags given and the flash
// programming mode; never clears a slot.
uint32_t _KopHalvInitAdapterFunctions(KOP_ADAPTER_HANDLE handle, uint32_t init_flags);
// The filler's ordered groups of rows (for the check that no group stores a slot twice).
std::span<const KopFillGroup> _KopHalvFillGroups();

// ---- registers, interrupts and board features ----

// Alternate RAM: dwords, and the first of each PF's two-dword alternate MAC address.
constexpr uint32_t KOP_HALV_ALT_RAM_DWORDS = 2048;
constexpr uint32_t KOP_HALV_ALT_RAM_DWORDS_PER_PF = 64;
// Polls of the global reset, 100 ms apart, before it counts as failed.
constexpr uint32_t KOP_HALV_GLOBAL_RESET_POLLS = 50;

void* _KopHalvGetRegisterSetAddress(KOP_ADAPTER_HANDLE handle, uint64_t* physical);
uint32_t _KopHalvReadMacRegister32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t* value);
uint32_t _KopHalvWriteMacRegister32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t value);
uint32_t _KopHalvSetInterrupts(KOP_ADAPTER_HANDLE handle, uint8_t enable);
uint32_t _KopHalvBlinkAdapterLed(KOP_ADAPTER_HANDLE handle, uint32_t seconds, uint32_t interval_ms);
uint32_t _KopHalvSetWakeUpFilters(KOP_ADAPTER_HANDLE handle, uint32_t filters);
uint32_t _KopHalvClearWakeUpStatus(KOP_ADAPTER_HANDLE handle);
uint32_t _KopHalvGetWakeUpStatus(KOP_ADAPTER_HANDLE handle, uint32_t* status);
uint32_t _KopHalvReadAltRam32(KOP_ADAPTER_HANDLE handle, uint32_t index, uint32_t* value);
uint32_t _KopHalvWriteAltRam32(KOP_ADAPTER_HANDLE handle, uint32_t index, uint32_t value);
uint32_t _KopHalvGetAltRamSize(KOP_ADAPTER_HANDLE handle, uint32_t* size);
uint32_t _KopHalvReadAltRamMacAddress(KOP_ADAPTER_HANDLE handle, uint8_t* address);
uint32_t _KopHalvReadSBVbusRegister32(KOP_ADAPTER_HANDLE handle, uint32_t address, uint32_t destination,
                                      uint32_t* value);
uint32_t _KopHalvWriteSBVbusRegister32(KOP_ADAPTER_HANDLE handle, uint32_t address, uint32_t destination,
                                       uint32_t value);
uint32_t _KopHalvSetOffloadMode(KOP_ADAPTER_HANDLE handle, uint32_t mode);
uint32_t _KopHalvUpdatePacketContextInfo(KOP_ADAPTER_HANDLE handle, KOP_TX_OFFLOAD_CONTEXT* context);
uint32_t _KopHalvGlobalReset(KOP_ADAPTER_HANDLE handle);
uint32_t _KopHalvGetPortNumber(KOP_ADAPTER_HANDLE handle);

// A switch filter rule as callers give it.
struct KopHalvFilterRule {
    uint32_t Kind;  // 0 MAC, 1 MAC and VLAN, 2 VLAN, 3 ethertype
    uint8_t MacAddress[6];
    uint16_t VlanId;
    uint16_t Ethertype;
    uint32_t Source;  // the kind of source: 1 a VSI, 3 a logical port
    uint32_t Action;  // 0 VSI, 1 VSI list, 2 queue, 3 queue group, 4 drop
    uint32_t VsiHandle;
    uint32_t Target;
    uint32_t RuleId;      // out
    int32_t EntryStatus;  // out
};
// Adding or removing rules: 1 for a rule the switch cannot take (nothing is sent), 0xC86A2013
// without memory, 0xC86A0A02 when the switch code fails any kind's list; each rule gets its rule
// index and status back either way.
uint32_t _KopHalvAddFilterRule(KOP_ADAPTER_HANDLE handle, KopHalvFilterRule* rule);
uint32_t _KopHalvAddFilterRules(KOP_ADAPTER_HANDLE handle, KopHalvFilterRule* rules, uint32_t count);
uint32_t _KopHalvRemoveFilterRule(KOP_ADAPTER_HANDLE handle, KopHalvFilterRule* rule);
uint32_t _KopHalvRemoveFilterRules(KOP_ADAPTER_HANDLE handle, KopHalvFilterRule* rules, uint32_t count);
uint32_t _KopHalvUpdateFilterRules(KOP_ADAPTER_HANDLE handle, KopHalvFilterRule* rules, uint32_t count, bool add);

// ---- tools queue ----

uint32_t _KopHalvAcquireToolsAq(KOP_ADAPTER_HANDLE handle);
uint32_t _KopHalvReleaseToolsAq(KOP_ADAPTER_HANDLE handle);
// Whether a call that uses the module's own admin queue when it runs must take the tools queue:
// when that queue is not running, and always in tools mode, where the tools ring is enabled only
// while it is held (an earlier call leaves the queue marked running with its ring off).
inline bool _KopHalvNeedsToolsAq(const KopHalvFamilyState& state) {
    return state.ControlQRunning[0] == 0 || state.Hw.tools_mode != 0;
}
uint32_t _KopHalvRefreshToolsQClaim(KOP_ADAPTER_HANDLE handle);
// Re-reads the device and function capabilities under the tools queue; 0xC86A0A02 when the
// capabilities command fails (halv_i_caps.cpp).
uint32_t _KopHalvRefreshCapabilities(KOP_ADAPTER_HANDLE handle);
// Whether the tools queue is the CSR mailbox (rather than the DMA rings); decided once at open.
bool _KopHalvIsToolsQInCsrs(KOP_ADAPTER_HANDLE handle);

// ---- firmware state ----

// The firmware recovery-mode code; the adapter is in recovery for codes other than 0 and 5.
uint32_t _KopHalvGetFirmwareRecoveryMode(KOP_ADAPTER_HANDLE handle, uint32_t* mode);
bool _KopHalvIsInRecoveryMode(KOP_ADAPTER_HANDLE handle);
// 0 when the firmware interface and the admin queue are both up, else 1.
uint32_t _KopHalvGetFirmwareStatus(KOP_ADAPTER_HANDLE handle, uint32_t* status);
// "FW:maj.min API:maj.min.patch DBG" into a buffer of KOP_HALV_FW_VERSION_TEXT_SIZE bytes.
constexpr uint32_t KOP_HALV_FW_VERSION_TEXT_SIZE = 64;
uint32_t _KopHalvGetFirmwareVersion(KOP_ADAPTER_HANDLE handle, char* text);
// 0, or the warning or error that refuses the firmware's admin-queue API version.
uint32_t _KopHalvCheckFwApiSupport(KOP_ADAPTER_HANDLE handle);
uint32_t _KopHalvReadSerialNumber(KOP_ADAPTER_HANDLE handle, uint64_t* serial);
bool _KopHalvIsFpgaDevice(KOP_ADAPTER_HANDLE handle);
uint32_t _KopHalvGetFwLockdownSupport(KOP_ADAPTER_HANDLE handle, uint8_t* support);
uint32_t _KopHalvGetFwLockdownStatus(KOP_ADAPTER_HANDLE handle, uint8_t* lockdown);
// Sets the output to 1 when the transmit-scheduler-topology capability is on; never writes 0.
uint32_t _KopHalvIsTxTopoSchedEnabled(KOP_ADAPTER_HANDLE handle, uint8_t* enabled);

// ---- admin and control queue API ----

uint32_t _KopHalvInitializeAdminQ(KOP_ADAPTER_HANDLE handle, uint32_t entries);
uint32_t _KopHalvShutdownAdminQ(KOP_ADAPTER_HANDLE handle);
uint32_t _KopHalvSendAdminQCmd(KOP_ADAPTER_HANDLE handle, void* descriptor, uint32_t descriptor_size, void* buffer,
                               uint32_t buffer_size, uint8_t details);
uint32_t _KopHalvClearSendAdminQ(KOP_ADAPTER_HANDLE handle);
uint32_t _KopHalvReceiveAdminQCmd(KOP_ADAPTER_HANDLE handle, void* descriptor, uint32_t descriptor_size, void* buffer,
                                  uint32_t buffer_size, uint32_t* pending);
uint32_t _KopHalvInitializeControlQ(KOP_ADAPTER_HANDLE handle, uint32_t type, uint32_t entries);
uint32_t _KopHalvShutdownControlQ(KOP_ADAPTER_HANDLE handle, uint32_t type);
uint32_t _KopHalvSendControlQCmd(KOP_ADAPTER_HANDLE handle, uint32_t type, void* descriptor, uint32_t descriptor_size,
                                 void* buffer, uint32_t buffer_size, uint8_t details);
uint32_t _KopHalvClearSendControlQ(KOP_ADAPTER_HANDLE handle, uint32_t type);
uint32_t _KopHalvReceiveControlQCmd(KOP_ADAPTER_HANDLE handle, uint32_t type, void* descriptor,
                                    uint32_t descriptor_size, void* buffer, uint32_t buffer_size, uint32_t* pending);
bool _KopHalvIsControlQSupported(KOP_ADAPTER_HANDLE handle, uint32_t type);
bool _KopHalvIsControlQRunning(KOP_ADAPTER_HANDLE handle, uint32_t type);
halv_ctl_q_info* _KopHalvGetControlQRecord(KOP_ADAPTER_HANDLE handle, uint32_t type);

// ---- status texts and mapping ----

const char* _KopHalvStatusToString(int32_t status);
const char* _KopHalvFwReturnToString(uint32_t code);
const char* _KopHalvLastFwReturnToString(KOP_ADAPTER_HANDLE handle);
// A shared-code status as the module's status word: 0, 0xC86A0A02 for a command the firmware
// answered with an error, 0xC86A0A04 for a time-out, 0xC86A0A03 for anything else.
uint32_t _KopHalvMapSharedStatus(int32_t status);

// ---- NVM feature configuration and update preparation ----

// The 16-bit end-of-manufacturing marker at byte 4 of the factory-settings sector.
constexpr uint16_t KOP_HALV_EOM_MARKER = 0x4D45;
// Update flags read by the preparation.
constexpr uint32_t KOP_HALV_UPDATE_SKIP_ENTRY0 = 0x4;
constexpr uint32_t KOP_HALV_UPDATE_NO_VALIDATION = 0x20;
constexpr uint32_t KOP_HALV_UPDATE_SKIP_ENTRY1 = 0x800;
constexpr uint32_t KOP_HALV_UPDATE_UNIFIED_FLOW = 0x400000;

// The update package a preparation passes to the firmware (commands 0x070A and 0x070B).
struct KopHalvUpdateModuleEntry {
    uint8_t* Data;
    uint16_t Size;
    uint8_t Enabled;
};
struct KopHalvUpdateResponse {
    uint8_t ComponentResponse;
    uint8_t ResponseCode;
};
constexpr uint32_t KOP_HALV_UPDATE_ENTRIES = 3;
struct KopHalvUpdatePackage {
    KopHalvUpdateModuleEntry Entries[KOP_HALV_UPDATE_ENTRIES];
    KopHalvUpdateResponse Responses[KOP_HALV_UPDATE_ENTRIES];
    uint8_t* PackageData;
    uint16_t PackageDataSize;
};

uint32_t _KopHalvReadNvmConfig(KOP_ADAPTER_HANDLE handle, uint16_t field_id, void* buffer, uint32_t buffer_size,
                               uint16_t* count, bool immediate);
uint32_t _KopHalvReadNvmFeatureConfig(KOP_ADAPTER_HANDLE handle, uint16_t field_id, void* buffer,
                                      uint32_t buffer_size, uint16_t* count);
uint32_t _KopHalvReadNvmImmediateFields(KOP_ADAPTER_HANDLE handle, uint16_t field_id, void* buffer,
                                        uint32_t buffer_size, uint16_t* count);
uint32_t _KopHalvWriteNvmConfig(KOP_ADAPTER_HANDLE handle, void* buffer, uint32_t buffer_size, uint16_t count,
                                bool immediate);
uint32_t _KopHalvWriteNvmFeatureConfig(KOP_ADAPTER_HANDLE handle, void* buffer, uint32_t buffer_size,
                                       uint16_t count);
uint32_t _KopHalvWriteNvmImmediateFields(KOP_ADAPTER_HANDLE handle, void* buffer, uint32_t buffer_size,
                                         uint16_t count);
uint32_t _KopHalvIsEomDone(KOP_ADAPTER_HANDLE handle, uint8_t* done);
uint32_t _KopHalvPrepareUpdate(KOP_ADAPTER_HANDLE handle, void* package, uint32_t package_size, uint8_t* image,
                               uint32_t image_size, uint8_t check_image, uint32_t update_flags);

// Clock operations (halv_i_cgu): CGU, SMA connectors, recovered clocks and the GNSS receiver.
uint32_t _KopHalvCalcUbxMessageChecksum(const uint8_t* message, uint32_t size, uint8_t* ck_a, uint8_t* ck_b);
uint32_t _KopHalvIsCguConfigSupported(KOP_ADAPTER_HANDLE handle, uint8_t* supported);
uint32_t _KopHalvGetSmaConfiguration(KOP_ADAPTER_HANDLE handle, KOP_SMA_CONFIGURATION* config);
uint32_t _KopHalvSetSmaConfiguration(KOP_ADAPTER_HANDLE handle, uint64_t config);
uint32_t _KopHalvGetPhyRecoveredClockOutput(KOP_ADAPTER_HANDLE handle, uint32_t output, uint8_t* enabled);
uint32_t _KopHalvSetPhyRecoveredClockOutput(KOP_ADAPTER_HANDLE handle, uint32_t output, uint8_t enable);
uint32_t _KopHalvGetCguAbilities(KOP_ADAPTER_HANDLE handle, KOP_CGU_ABILITIES* abilities);
uint32_t _KopHalvGetCguInfo(KOP_ADAPTER_HANDLE handle, KOP_CGU_INFO* info);
uint32_t _KopHalvGetCguInputConfig(KOP_ADAPTER_HANDLE handle, uint8_t input, KOP_CGU_INPUT_CONFIG* config);
uint32_t _KopHalvSetCguInputConfig(KOP_ADAPTER_HANDLE handle, uint8_t input, KOP_CGU_INPUT_CONFIG* config);
uint32_t _KopHalvGetCguOutputConfig(KOP_ADAPTER_HANDLE handle, uint8_t output, KOP_CGU_OUTPUT_CONFIG* config);
uint32_t _KopHalvSetCguOutputConfig(KOP_ADAPTER_HANDLE handle, uint8_t output, KOP_CGU_OUTPUT_CONFIG* config);
uint32_t _KopHalvSetCguOutputConfigEx(KOP_ADAPTER_HANDLE handle, uint8_t output, KOP_CGU_OUTPUT_CONFIG* config,
                                      uint8_t flags);
uint32_t _KopHalvGetCguReferencePriority(KOP_ADAPTER_HANDLE handle, uint8_t dpll, uint8_t input, uint8_t* priority);
uint32_t _KopHalvSetCguReferencePriority(KOP_ADAPTER_HANDLE handle, uint8_t dpll, uint8_t input, uint8_t priority);
uint32_t _KopHalvGetCguInputName(KOP_ADAPTER_HANDLE handle, uint8_t input, uint8_t size, char* name);
uint32_t _KopHalvGetCguDpllStatus(KOP_ADAPTER_HANDLE handle, uint8_t dpll, KOP_CGU_DPLL_STATUS* status);
uint32_t _KopHalvIsGpsPresent(KOP_ADAPTER_HANDLE handle, uint8_t* present);
uint32_t _KopHalvGpsGetInfo(KOP_ADAPTER_HANDLE handle, uint8_t* buffer, uint16_t* size);
uint32_t _KopHalvGpsReadData(KOP_ADAPTER_HANDLE handle, uint8_t* buffer, uint16_t* size);
uint32_t _KopHalvGpsGetRfBlockState(KOP_ADAPTER_HANDLE handle, uint32_t block, KOP_GPS_RF_BLOCK_STATE* state,
                                    uint32_t* block_count);
uint32_t _KopHalvGpsSendConfig(KOP_ADAPTER_HANDLE handle, uint8_t message_id, uint8_t* payload,
                               uint16_t payload_length);
uint32_t _KopHalvGpsWriteData(KOP_ADAPTER_HANDLE handle, const uint8_t* message, uint32_t length, bool wait_ack);
