// The 100G adapter module: its family state, the tools-queue ownership and the admin and
// control queue API with its status mapping.
#pragma once

#include <cstdint>

#include "halv_type.h"
#include "koptypes.h"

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
    // The completion-queue state joins here with the transmit path.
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
    // The module's own VSI context and the rest of the transmit/receive state join here.
    uint32_t RequiredResetLevel;
    uint8_t DebugDumpEnabled;
    uint8_t DebugDumpClusterId;
    uint16_t DebugDumpNextTableId;
    uint32_t DebugDumpNextIndex;
    int32_t FwLogAcquisitionMode;  // 0 events, 1 polling
    int32_t FwLogOption;
    KopHalvExternalPhy ExternalPhy;
};

// The family state of a 100G handle.
KopHalvFamilyState* _KopHalvGetFamilyState(KOP_ADAPTER_HANDLE handle);

// ---- tools queue ----

// The register-mailbox owner marker of every program that follows the ownership convention.
constexpr uint32_t KOP_HALV_TOOLS_Q_OWNER_MARKER = 0x7A4E0001;
constexpr uint32_t KOP_HALV_TOOLS_Q_FREE = 0xFFFFFFFF;

uint32_t _KopHalvAcquireToolsAq(KOP_ADAPTER_HANDLE handle);
uint32_t _KopHalvReleaseToolsAq(KOP_ADAPTER_HANDLE handle);
uint32_t _KopHalvRefreshToolsQClaim(KOP_ADAPTER_HANDLE handle);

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
