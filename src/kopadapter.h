// Adapter handles: the handle record, the handle table, the open and release of an adapter and
// the handle checks.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "kopdevice.h"
#include "kopfunctions.h"
#include "kopslottypes.h"
#include "kopstatus.h"
#include "koptime.h"
#include "koptypes.h"

struct KOP_OS_DEVICE_CONTEXT;
struct KOP_TRANSMIT_BUFFER;
struct KOP_IPSEC_SA;

constexpr int KOP_MAX_ADAPTERS = 128;
constexpr uint64_t KOP_HANDLE_SIGNATURE_BITS = 0xDEADBABA;

// Init flags of KopInitializeAdapter.
constexpr uint32_t KOP_INIT_TXRX = 0x80000000;
constexpr uint32_t KOP_INIT_FLASH = 0x40000000;
constexpr uint32_t KOP_INIT_EEPROM = 0x20000000;
constexpr uint32_t KOP_INIT_FIRMWARE_COMMANDS = 0x10000000;
constexpr uint32_t KOP_INIT_ENABLE_BUS_MASTER = 0x08000000;
constexpr uint32_t KOP_INIT_BASE_DRIVER_ACCESS = 0x4000;
constexpr uint32_t KOP_INIT_FORCE_BASE_DRIVER = 0x2000;
constexpr uint32_t KOP_INIT_REQUIRE_BASE_DRIVER = 0x0808;

// OS attach modes.
constexpr uint32_t KOP_OS_ATTACH_PYX = 0;
constexpr uint32_t KOP_OS_ATTACH_BASE_DRIVER = 1;
constexpr uint32_t KOP_OS_ATTACH_NO_BASE_DRIVER = 3;

// Link settings of a freshly opened adapter.
constexpr uint32_t KOP_LINK_SETTINGS_SIZE = sizeof(KOP_LINK_SETTINGS);
constexpr uint32_t KOP_LINK_SETTINGS_ANY = 0xFFFF;

// The OTP geometry the family fills: word size in bytes (first byte), word count (second 16-bit
// member), words per lock bit (fifth byte) and the programming time of one bit in microseconds
// (third dword).
#pragma pack(push, 1)
struct KOP_OTP_INFORMATION {
    uint8_t WordSize;
    uint8_t Reserved0;
    uint16_t WordCount;
    uint8_t WordsPerLockBit;
    uint8_t Reserved1[3];
    uint32_t OneBitWriteTimeoutUs;
};
#pragma pack(pop)
static_assert(sizeof(KOP_OTP_INFORMATION) == 12);
static_assert(offsetof(KOP_OTP_INFORMATION, WordCount) == 2 && offsetof(KOP_OTP_INFORMATION, WordsPerLockBit) == 4);
static_assert(offsetof(KOP_OTP_INFORMATION, OneBitWriteTimeoutUs) == 8);

using KOP_FLASH_HOOK = void (*)(KOP_ADAPTER_HANDLE handle);

// The handle's flash information block (160 bytes), copied out whole by KopGetFlashInfoStructure.
struct KOP_FLASH_INFORMATION {
    uint16_t FlashId;  // 0xFFFF when there is no flash
    uint32_t FlashSize;
    uint32_t SerialFlashSize;
    uint64_t FlashWindowPhysical;
    void* FlashWindow;
    uint32_t WindowState;
    // Bit-banged serial interface.
    uint32_t FlashControlRegister;
    uint32_t ClockMask;
    uint32_t ChipSelectMask;
    uint32_t FlashDataRegister;
    uint32_t DataOutMask;
    uint32_t DataInMask;
    uint8_t DataInShift;
    KOP_FLASH_HOOK BeforeFlash;
    KOP_FLASH_HOOK AfterFlash;
    // Register flash interface.
    uint32_t RegisterInterfaceControl;
    uint32_t RegisterInterfaceData;
    uint32_t RegisterInterfaceCount;
    // Copy of the chip row applied.
    uint16_t ChipId;
    uint32_t ChipSize;
    uint32_t SmallSectorSize;
    uint32_t LargeSectorSize;
    const char* ChipName;
    uint32_t Strategy;
    uint8_t ChipEraseOpcode;
    uint8_t SmallSectorEraseOpcode;
    uint8_t LargeSectorEraseOpcode;
    uint8_t ReadOpcode;
    uint8_t ProgramOpcode;
    uint16_t WriteEnableOpcodes;
    uint8_t Unprotect;
    uint8_t Identified;
    uint8_t ReadOwnershipHeld;
    uint8_t WriteOwnershipHeld;
    uint8_t Reserved[24];
};
static_assert(sizeof(KOP_FLASH_INFORMATION) == 160);

// EEPROM information the family fills.
struct KOP_EEPROM_INFORMATION {
    uint32_t Size;  // words
    uint32_t Kind;
};

// The transmit offload descriptor of the next frame (36 bytes): the diagnostics frame builder
// fills it, the family's transmit path reads it.
#pragma pack(push, 1)
struct KOP_TX_OFFLOAD_CONTEXT {
    uint16_t HeaderFlags;
    uint16_t L2Length;
    uint16_t L3Length;
    uint16_t IsIpv4;
    uint16_t L4Length;
    uint16_t L4Kind;
    uint8_t Snap;
    uint8_t Reserved13;
    uint16_t TcpChecksumOffset;
    uint16_t TcpOffset;
    uint16_t Reserved18;
    uint32_t TcpSegmentSize;
    uint16_t PayloadLength;
    uint16_t Word26;
    uint8_t Reserved28[4];
    uint8_t FirstIpv4Length;
    uint8_t TunnelLength;
    uint8_t FabricTag;
    uint8_t Reserved35;
};
#pragma pack(pop)
static_assert(sizeof(KOP_TX_OFFLOAD_CONTEXT) == 36);
static_assert(offsetof(KOP_TX_OFFLOAD_CONTEXT, TcpSegmentSize) == 20 &&
              offsetof(KOP_TX_OFFLOAD_CONTEXT, FirstIpv4Length) == 32 &&
              offsetof(KOP_TX_OFFLOAD_CONTEXT, FabricTag) == 34);

// The IPsec security-association table header.
struct KOP_IPSEC_SA_TABLE {
    KOP_IPSEC_SA* Entries;
    uint16_t Word;
    uint8_t CurrentIndex;
    uint8_t Extra[2];      // transmit and receive enables of the IPsec engine
    uint8_t ClearTables;   // the engine's tables are cleared before the entries are loaded
    uint8_t Configured;    // the engine is configured already: its tables are left as they are
};

// Register access through a window in PCI configuration space (all zero: not configured).
struct KOP_CONFIG_REGISTER_WINDOW {
    uint32_t AddressIndex;  // dword index of the address register
    uint32_t DataIndex;     // dword index of the data register
    uint32_t Enable;        // ORed into the address
    KOP_LOCK Lock;
};

// NVM of an external PHY: flash identity, sizes, detection and ownership, EEPROM, Cortina address.
struct KOP_EXTERNAL_PHY_NVM {
    uint32_t PhyFlashManufacturer;
    uint32_t PhyFlashKind;
    uint32_t PhyFlashSize;
    uint8_t PhyFlashDetected;
    uint8_t PhyNvmOwned;
    uint32_t PhyEepromSize;
    uint8_t PhyEepromDetected;
    uint32_t CortinaPhyAddress;
};

// Link-security (Wiresec) settings of a 10G adapter, programmed when the offload is enabled.
struct KOP_WIRESEC_CONFIGURATION {
    uint32_t TransmitMode;
    uint32_t ReceiveMode;
    uint8_t TransmitFlag;
    uint8_t ReceiveFlag1;
    uint8_t ReceiveFlag2;
    uint32_t TransmitControl;      // bits 8-31 are programmed
    uint32_t TransmitAssociation;
    uint32_t PacketNumberStart;
    uint32_t ReceiveAssociation;
    uint32_t ReceiveAssociationValid;
    uint16_t ReceivePortIdentifier;
    uint8_t Configured;
    uint8_t TransmitKey[16];
    uint8_t ReceiveKey[16];
    uint8_t SecureChannelAddress[6];
};

// One pin of a bypass controller's serial interface: register, pin bit mask, direction bit mask.
struct KOP_BYPASS_PIN {
    uint32_t Register;
    uint32_t Mask;
    uint32_t Direction;
};

// The bypass controller of a 10G bypass adapter (written by the open).
struct KOP_BYPASS_INFORMATION {
    uint8_t IsBypassDevice;
    KOP_BYPASS_PIN Pins[3];
};

// Totals of the Dox PHY's statistics counters (40G devices with the Dox PHY), in the order the family
// fills them; all 0 when the handle is created.
struct KOP_DOX_STATISTICS {
    uint64_t Device4CounterA;
    uint64_t Device3CounterA;
    uint64_t Device4CounterB;
    uint16_t ReadingF60A;
    uint16_t ReadingF603;
    uint16_t ReadingF604;
    uint16_t ReadingF607;
    uint16_t ReadingF646;
    uint32_t SumF644F645;
    uint64_t Device3CounterB;
    uint64_t Device3CounterC;
    uint16_t ReadingF60B;
    uint16_t ReadingF605;
    uint32_t SumF684F685;
};

// The handle record. A handle is the record's address and is valid while it is an entry of
// Global_KopAdapters.
struct KOP_ADAPTER_STRUCTURE {
    uint64_t MacType;
    uint8_t Stopped;
    uint32_t OsAttachMode;
    uint64_t Signature;
    uint32_t InitFlags;
    uint64_t RegisterWindow;
    uint64_t RegisterWindowPhysical;
    uint64_t MsixTable;  // process address of the mapped MSI-X table, 0 when not mapped
    KOP_OTP_INFORMATION OtpInformation;
    KOP_FLASH_INFORMATION FlashInformation;
    void* FamilyState;
    KOP_DEVICE_LOCATION Location;
    KOP_DEVICE_IDS Ids;
    KOP_LINK_SETTINGS LinkSettings;
    KOP_OS_DEVICE_CONTEXT* OsDeviceContext;
    KOP_ADAPTER_FUNCTIONS Functions;
    KOP_EEPROM_INFORMATION EepromInformation;
    uint32_t ResetDelay;  // milliseconds
    KOP_EVENT_CALLBACK EventCallbacks[KOP_EVENT_COUNT];
    // Transmit buffer pool.
    KOP_TRANSMIT_BUFFER* TransmitBuffers;
    uint32_t TransmitBufferCount;
    uint32_t TransmitBufferIndex;  // round-robin index
    uint32_t TransmitBufferSize;   // bytes
    KOP_LOCK TransmitBufferLock;
    void* TransmitBufferExtra;  // freed with the pool
    int32_t BaseDriverSocket;
    KOP_TX_OFFLOAD_CONTEXT TxOffloadContext;
    uint32_t TcpSegmentSize;
    KOP_IPSEC_SA_TABLE IpsecSaTable;
    uint32_t LastRssHash;
    uint8_t RssOff;  // receive-side scaling is off: the RSS geometry reports no queues
    void* ClientAdapter;  // the diagnostics node that owns the handle
    KOP_CONFIG_REGISTER_WINDOW ConfigRegisterWindow;
    KOP_ADAPTER_EXTENSION_FUNCTIONS* Extension;
    uint8_t ExternalPhyType;      // '1' or '2', 0 when none
    uint32_t ExternalPhyNvmType;  // 0 none, 1 EEPROM, 2 flash
    KOP_EXTERNAL_PHY_NVM ExternalPhyNvm;
    uint8_t BaseDriverRequired;
    uint8_t OsOpened;
    // Life cycle, offload and configuration records (kopdevice.h); the operating mode is
    // OsAttachMode.
    uint8_t IntegratedDevice;
    uint32_t ResourceCalculationMethod[2];  // transmit, receive
    uint32_t OffloadCapabilities;           // set by the family
    uint32_t OffloadMode;                   // enabled offloads
    uint32_t OffloadParameter;
    KOP_ADAPTER_CONFIGURATION_BLOCK ConfigurationBlock;
    KOP_TIMESYNC_CONFIGURATION TimesyncConfiguration;
    KOP_MULTIPLE_RX_QUEUE_CONFIGURATION MultipleRxQueueConfiguration;
    uint32_t IpsecSaEntryCount;  // entries of the handle's own SA buffer
    KOP_TUPLE_FILTER_CONFIGURATION TupleFilterConfiguration;
    uint32_t TupleFilterEntryCount;  // entries of the handle's own 5-tuple array
    KOP_STEERPLAN_FILTER_CONFIGURATION SteerplanFilterConfiguration;
    uint32_t SteerplanFilterEntryCount;  // entries of the handle's own Steerplan array
    uint32_t TimesyncMode;
    KOP_TIME_VALUE ClockPeriod;
    KOP_TIME_VALUE SdpPeriod;
    uint64_t SdpDelay;  // clock periods
    uint8_t SdpEnabled;
    uint8_t SkipPacketBufferSetup;
    uint8_t PhyInterfaceHeld;  // 1 after a successful KopAcquirePhyInterface
    uint32_t MaxPacketSize;    // bytes; the family's CalculateMaxPacketSize updates it
    KOP_DOX_STATISTICS DoxStatistics;
    // A module-5 adapter's external PHY: set once it was set up, with the PHY address of each of
    // the ports 0-3 (the PHY register screen lists them).
    uint8_t ExternalPhySetUp;
    uint32_t PortPhyAddresses[4];
    // 10G family.
    uint16_t IoBase;                 // first I/O base address register (I/O-port register access)
    uint64_t MsixTablePhysical;      // physical address of the MSI-X table
    uint32_t MaxDmaBlockSize;        // bytes
    uint32_t RxCopyLimit;            // bytes
    uint8_t TxRxStarted;             // transmit and receive were started
    uint8_t HardwareInitialized;     // the hardware was initialised by the open
    uint8_t PacketContext[36];       // the stored transmit packet context
    uint8_t PacketContextChanged;
    KOP_WIRESEC_CONFIGURATION WiresecConfiguration;
    KOP_BYPASS_INFORMATION Bypass;
    uint8_t IsVirtualFunction;
    uint32_t VfIndex;                // the VF's index + 16
    KOP_DEVICE_LOCATION ParentLocation;
    KOP_ADAPTER_HANDLE ParentHandle;
    uint32_t VfCounterWrap[4];
    uint8_t PhyAddress;              // PHY address of firmware PHY commands
    uint8_t PhyAddressValid;
    // Switch family: the chip's global register window (process address, 0 when not mapped).
    uint64_t GlobalWindow;
    uint64_t GlobalWindowPhysical;
};

extern KOP_ADAPTER_HANDLE Global_KopAdapters[KOP_MAX_ADAPTERS];

// ---- open and release ----
// The device information is a KOP_DEVICE, a PCI_DEVICE or null.
uint32_t KopInitializeAdapter(KOP_DEVICE_LOCATION location, void* device_info, KOP_ADAPTER_HANDLE* handle_out,
                              uint32_t init_flags);
uint32_t KopReleaseAdapter(KOP_ADAPTER_HANDLE handle);
uint32_t _KopAllocateAdapter(const KOP_DEVICE_LOCATION* location, KOP_ADAPTER_HANDLE* handle_out);

// ---- queries and checks ----
KOP_ADAPTER_STRUCTURE* KopGetAdapterStructure(KOP_ADAPTER_HANDLE handle);
bool KopIsDriverlessMode();
bool KopIsDeviceSupported(const KOP_DEVICE_LOCATION* location);
uint64_t _KopMakeAdapterHandleSignature(const void* address);
bool _KopVerifyAdapterHandleSignature(KOP_ADAPTER_HANDLE handle, const char* file, uint32_t line);
// Handle checks come in runs on one handle (every register access makes one): the table entry
// where a handle was found last is looked at inline, the whole table out of line.
extern std::atomic<size_t> Global_KopAdapterLastFound;
bool _KopFindAdapterHandle(KOP_ADAPTER_HANDLE handle);
inline bool _KopIsAdapterHandleValid(KOP_ADAPTER_HANDLE handle, const char* /*file*/, uint32_t /*line*/) {
    if (handle != nullptr && Global_KopAdapters[Global_KopAdapterLastFound.load(std::memory_order_relaxed)] == handle)
        [[likely]] {
        return true;
    }
    return _KopFindAdapterHandle(handle);
}
// The adapter's family (module number); 0xFFFFFFFF for a bad handle or when the family does
// not answer.
uint32_t KopGetAdapterFamily(KOP_ADAPTER_HANDLE handle);
