// The emulated 40G firmware's view of its admin commands: their opcodes, the descriptor's parameter
// area (bytes 16-31) of the commands a host uses to find an adapter and change its NVM settings as
// packed records, and the elements of their data buffers. A handler copies a record out of the
// descriptor (BrakParamsAs), reads or changes named fields and copies it back whole (BrakSetParams),
// so bytes the firmware does not answer keep what the host wrote. Little-endian host, as the firmware.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "devices/brak/brakstate.h"

namespace emu {

// Opcodes.
constexpr uint16_t kBrakOpGetVersion = 0x0001;
constexpr uint16_t kBrakOpQueueShutdown = 0x0003;
constexpr uint16_t kBrakOpSetPfContext = 0x0004;
constexpr uint16_t kBrakOpRequestResource = 0x0008;
constexpr uint16_t kBrakOpReleaseResource = 0x0009;
constexpr uint16_t kBrakOpListFunctionCaps = 0x000A;
constexpr uint16_t kBrakOpListDeviceCaps = 0x000B;
constexpr uint16_t kBrakOpReadMacAddress = 0x0107;
constexpr uint16_t kBrakOpClearPxeMode = 0x0110;
constexpr uint16_t kBrakOpGetSwitchConfig = 0x0200;
constexpr uint16_t kBrakOpSetPortParameters = 0x0203;
constexpr uint16_t kBrakOpRxCtlRead = 0x0206;
constexpr uint16_t kBrakOpRxCtlWrite = 0x0207;
constexpr uint16_t kBrakOpAddVsi = 0x0210;
constexpr uint16_t kBrakOpUpdateVsiParams = 0x0211;
constexpr uint16_t kBrakOpGetVsiParams = 0x0212;
constexpr uint16_t kBrakOpAddVeb = 0x0230;
constexpr uint16_t kBrakOpGetVebParams = 0x0232;
constexpr uint16_t kBrakOpDeleteElement = 0x0243;
constexpr uint16_t kBrakOpAddMacVlan = 0x0250;
constexpr uint16_t kBrakOpRemoveMacVlan = 0x0251;
constexpr uint16_t kBrakOpSetPromiscuous = 0x0254;
constexpr uint16_t kBrakOpAddCloudFilters = 0x025C;
constexpr uint16_t kBrakOpRemoveCloudFilters = 0x025D;
constexpr uint16_t kBrakOpWriteProfile = 0x0270;
constexpr uint16_t kBrakOpListProfiles = 0x0271;
constexpr uint16_t kBrakOpGetPhyAbilities = 0x0600;
constexpr uint16_t kBrakOpSetPhyConfig = 0x0601;
constexpr uint16_t kBrakOpSetMacConfig = 0x0603;
constexpr uint16_t kBrakOpRestartAutoneg = 0x0605;
constexpr uint16_t kBrakOpGetLinkInfo = 0x0607;
constexpr uint16_t kBrakOpSetPhyIntMask = 0x0613;
constexpr uint16_t kBrakOpLocalAdvertisement = 0x0614;
constexpr uint16_t kBrakOpPartnerAdvertisement = 0x0616;
constexpr uint16_t kBrakOpSetLoopback = 0x0618;
constexpr uint16_t kBrakOpSetPhyDebug = 0x0622;
constexpr uint16_t kBrakOpRunPhyActivity = 0x0626;
constexpr uint16_t kBrakOpSetPhyRegister = 0x0628;
constexpr uint16_t kBrakOpGetPhyRegister = 0x0629;
constexpr uint16_t kBrakOpNvmRead = 0x0701;
constexpr uint16_t kBrakOpNvmErase = 0x0702;
constexpr uint16_t kBrakOpNvmUpdate = 0x0703;
constexpr uint16_t kBrakOpNvmConfigRead = 0x0704;
constexpr uint16_t kBrakOpNvmConfigWrite = 0x0705;
constexpr uint16_t kBrakOpNvmUpdateInProcess = 0x0706;
constexpr uint16_t kBrakOpNvmSecurityRevision = 0x0707;
constexpr uint16_t kBrakOpOemPostUpdate = 0x0720;
constexpr uint16_t kBrakOpAltWrite = 0x0900;
constexpr uint16_t kBrakOpAltWriteBlock = 0x0901;
constexpr uint16_t kBrakOpAltRead = 0x0902;
constexpr uint16_t kBrakOpAltReadBlock = 0x0903;
constexpr uint16_t kBrakOpAltWriteDone = 0x0904;
constexpr uint16_t kBrakOpAddUdpTunnel = 0x0B00;
constexpr uint16_t kBrakOpDelUdpTunnel = 0x0B01;
constexpr uint16_t kBrakOpReadRegister = 0xFF03;
constexpr uint16_t kBrakOpWriteRegister = 0xFF04;
constexpr uint16_t kBrakOpDebugDump = 0xFF08;

// The parameter area as one command's record, and back.
template <class Record>
Record BrakParamsAs(const EmuBrakDescriptor& d) {
    static_assert(sizeof(Record) == sizeof(d.Params) && std::is_trivially_copyable_v<Record>);
    Record record;
    std::memcpy(&record, d.Params, sizeof(d.Params));
    return record;
}
template <class Record>
void BrakSetParams(EmuBrakDescriptor& d, const Record& record) {
    static_assert(sizeof(Record) == sizeof(d.Params) && std::is_trivially_copyable_v<Record>);
    std::memcpy(d.Params, &record, sizeof(d.Params));
}

// A buffer record's bytes, as the firmware returns them.
template <class Record>
std::vector<uint8_t> BrakBytesOf(const Record& record) {
    static_assert(std::is_trivially_copyable_v<Record>);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&record);
    return std::vector<uint8_t>(bytes, bytes + sizeof(Record));
}

#pragma pack(push, 1)

// Get version: the firmware answers everything but the ROM build.
struct EmuBrakVersionParams {
    uint32_t RomBuild;
    uint32_t FwBuild;
    uint16_t FwMajor;
    uint16_t FwMinor;
    uint16_t ApiMajor;
    uint16_t ApiMinor;
};
static_assert(sizeof(EmuBrakVersionParams) == 16);
static_assert(offsetof(EmuBrakVersionParams, FwBuild) == 4 && offsetof(EmuBrakVersionParams, FwMajor) == 8);
static_assert(offsetof(EmuBrakVersionParams, FwMinor) == 10 && offsetof(EmuBrakVersionParams, ApiMajor) == 12);
static_assert(offsetof(EmuBrakVersionParams, ApiMinor) == 14);

// Request and release a resource: the answer's time-out is how long the grant lasts, or how long the
// current owner may still hold it.
struct EmuBrakResourceParams {
    uint16_t ResourceId;
    uint16_t AccessType;  // request: 1 read, 2 write
    uint32_t Timeout;     // milliseconds
    uint32_t ResourceNumber;
    uint8_t Reserved[4];
};
static_assert(sizeof(EmuBrakResourceParams) == 16);
static_assert(offsetof(EmuBrakResourceParams, ResourceId) == 0 && offsetof(EmuBrakResourceParams, AccessType) == 2);
static_assert(offsetof(EmuBrakResourceParams, Timeout) == 4 && offsetof(EmuBrakResourceParams, ResourceNumber) == 8);
constexpr uint16_t kBrakResourceNvm = 1;
constexpr uint16_t kBrakAccessRead = 1;
constexpr uint16_t kBrakAccessWrite = 2;

// List function or device capabilities: the answer's element count.
struct EmuBrakCapsParams {
    uint8_t Reserved[4];
    uint32_t Count;
    uint32_t AddressHigh;
    uint32_t AddressLow;
};
static_assert(sizeof(EmuBrakCapsParams) == 16);
static_assert(offsetof(EmuBrakCapsParams, Count) == 4 && offsetof(EmuBrakCapsParams, AddressHigh) == 8);
static_assert(offsetof(EmuBrakCapsParams, AddressLow) == 12);

// One capability element as the firmware lists it.
struct EmuBrakCapability {
    uint16_t Id;
    uint8_t Major;
    uint8_t Minor;
    uint32_t Number;
    uint32_t LogicalId;
    uint32_t PhysicalId;
    uint8_t Reserved[16];
};
static_assert(sizeof(EmuBrakCapability) == 32, "a capability element is 32 bytes");
static_assert(offsetof(EmuBrakCapability, Id) == 0 && offsetof(EmuBrakCapability, Major) == 2);
static_assert(offsetof(EmuBrakCapability, Minor) == 3 && offsetof(EmuBrakCapability, Number) == 4);
static_assert(offsetof(EmuBrakCapability, LogicalId) == 8 && offsetof(EmuBrakCapability, PhysicalId) == 12);

// Read MAC addresses: which addresses of the buffer are valid.
struct EmuBrakMacReadParams {
    uint16_t Flags;
    uint8_t Reserved[14];
};
static_assert(sizeof(EmuBrakMacReadParams) == 16);
static_assert(offsetof(EmuBrakMacReadParams, Flags) == 0);
constexpr uint16_t kBrakMacLanValid = 0x10;
constexpr uint16_t kBrakMacPortValid = 0x40;

// The read-MAC-addresses buffer.
struct EmuBrakMacAddresses {
    uint8_t Lan[6];
    uint8_t Reserved[6];
    uint8_t Port[6];
    uint8_t Reserved1[6];
};
static_assert(sizeof(EmuBrakMacAddresses) == 24);
static_assert(offsetof(EmuBrakMacAddresses, Lan) == 0 && offsetof(EmuBrakMacAddresses, Port) == 12);

// Get switch configuration: the SEID to start from, answered with the next one to ask for (0: none).
struct EmuBrakSwitchConfigParams {
    uint16_t Seid;
    uint8_t Reserved[6];
    uint32_t AddressHigh;
    uint32_t AddressLow;
};
static_assert(sizeof(EmuBrakSwitchConfigParams) == 16);
static_assert(offsetof(EmuBrakSwitchConfigParams, Seid) == 0 && offsetof(EmuBrakSwitchConfigParams, AddressHigh) == 8);

// The switch-configuration buffer: a header, then its elements.
struct EmuBrakSwitchConfigHeader {
    uint16_t Reported;  // elements in this answer
    uint16_t Total;     // elements of the whole configuration
    uint8_t Reserved[12];
};
static_assert(sizeof(EmuBrakSwitchConfigHeader) == 16);
static_assert(offsetof(EmuBrakSwitchConfigHeader, Reported) == 0 && offsetof(EmuBrakSwitchConfigHeader, Total) == 2);
struct EmuBrakSwitchElement {
    uint8_t Type;  // 1: the port's MAC
    uint8_t Reserved;
    uint16_t Seid;
    uint8_t Reserved1[12];
};
static_assert(sizeof(EmuBrakSwitchElement) == 16);
static_assert(offsetof(EmuBrakSwitchElement, Type) == 0 && offsetof(EmuBrakSwitchElement, Seid) == 2);

// Register read and write through the firmware (also the receive-control register access).
struct EmuBrakRegisterParams {
    uint8_t Reserved[4];
    uint32_t Address;
    uint32_t ValueHigh;
    uint32_t ValueLow;
};
static_assert(sizeof(EmuBrakRegisterParams) == 16);
static_assert(offsetof(EmuBrakRegisterParams, Address) == 4 && offsetof(EmuBrakRegisterParams, ValueHigh) == 8);
static_assert(offsetof(EmuBrakRegisterParams, ValueLow) == 12);

// NVM read, erase and update: a module pointer (0: the shadow RAM), a 24-bit byte offset within the
// module and the length. The completion event carries the same fields.
struct EmuBrakNvmParams {
    uint8_t Flags;
    uint8_t Module;
    uint16_t Length;
    uint32_t OffsetField;  // bits 23:0 the offset
    uint32_t AddressHigh;
    uint32_t AddressLow;

    uint32_t Offset() const { return OffsetField & 0xFFFFFF; }
};
static_assert(sizeof(EmuBrakNvmParams) == 16);
static_assert(offsetof(EmuBrakNvmParams, Flags) == 0 && offsetof(EmuBrakNvmParams, Module) == 1);
static_assert(offsetof(EmuBrakNvmParams, Length) == 2 && offsetof(EmuBrakNvmParams, OffsetField) == 4);
static_assert(offsetof(EmuBrakNvmParams, AddressHigh) == 8 && offsetof(EmuBrakNvmParams, AddressLow) == 12);
constexpr uint8_t kBrakNvmLast = 0x01;  // the last command of a write sequence

// NVM feature-configuration read and write.
struct EmuBrakNvmConfigParams {
    uint16_t Flags;
    uint16_t Count;    // read: the answer's records; write: the records sent
    uint32_t FieldId;  // read: the field asked for (an immediate field's identity takes all 32 bits)
    uint32_t AddressHigh;
    uint32_t AddressLow;
};
static_assert(sizeof(EmuBrakNvmConfigParams) == 16);
static_assert(offsetof(EmuBrakNvmConfigParams, Flags) == 0 && offsetof(EmuBrakNvmConfigParams, Count) == 2);
static_assert(offsetof(EmuBrakNvmConfigParams, FieldId) == 4 && offsetof(EmuBrakNvmConfigParams, AddressHigh) == 8);
static_assert(offsetof(EmuBrakNvmConfigParams, AddressLow) == 12);

// One record of a feature-configuration buffer.
struct EmuBrakFeatureRecord {
    uint16_t FieldId;
    uint16_t Options;
    uint16_t Value;
};
static_assert(sizeof(EmuBrakFeatureRecord) == 6);
static_assert(offsetof(EmuBrakFeatureRecord, FieldId) == 0 && offsetof(EmuBrakFeatureRecord, Options) == 2 &&
              offsetof(EmuBrakFeatureRecord, Value) == 4);

// NVM update in process: the host's value (1 opens an update flow, 0 ends it), answered with 0 or
// the flash rearrangement's progress in percent.
struct EmuBrakUpdateInProcessParams {
    uint8_t Value;
    uint8_t Reserved[15];
};
static_assert(sizeof(EmuBrakUpdateInProcessParams) == 16);
static_assert(offsetof(EmuBrakUpdateInProcessParams, Value) == 0);

// Get PHY abilities: what the answer reports.
struct EmuBrakPhyAbilitiesParams {
    uint8_t Flags;
    uint8_t Reserved[7];
    uint32_t AddressHigh;
    uint32_t AddressLow;
};
static_assert(sizeof(EmuBrakPhyAbilitiesParams) == 16);
static_assert(offsetof(EmuBrakPhyAbilitiesParams, Flags) == 0 && offsetof(EmuBrakPhyAbilitiesParams, AddressHigh) == 8);
constexpr uint8_t kBrakAbilitiesReportCurrent = 0x02;

// The head of the PHY-abilities buffer (kBrakPhyAbilitiesBytes in all); the rest stays 0.
struct EmuBrakPhyAbilities {
    uint32_t PhyTypes;  // bits 31:0 of the PHY-type bitmap
    uint8_t Speeds;
    uint8_t Abilities;
    uint16_t EeeCapability;
    uint32_t EeeControl;
    uint16_t LowPower;  // its high byte also carries bits 39:32 of the PHY-type bitmap
    uint8_t Fec;
    uint8_t Reserved;
};
static_assert(sizeof(EmuBrakPhyAbilities) == 16);
static_assert(offsetof(EmuBrakPhyAbilities, PhyTypes) == 0 && offsetof(EmuBrakPhyAbilities, Speeds) == 4);
static_assert(offsetof(EmuBrakPhyAbilities, Abilities) == 5 && offsetof(EmuBrakPhyAbilities, EeeCapability) == 6);
static_assert(offsetof(EmuBrakPhyAbilities, EeeControl) == 8 && offsetof(EmuBrakPhyAbilities, LowPower) == 12);
static_assert(offsetof(EmuBrakPhyAbilities, Fec) == 14);
constexpr uint32_t kBrakPhyAbilitiesBytes = 536;

// Set PHY configuration: the abilities' fields, in the parameter area.
using EmuBrakPhyConfigParams = EmuBrakPhyAbilities;
constexpr uint8_t kBrakFecMask = 0x1F;

// Set MAC configuration.
struct EmuBrakMacConfigParams {
    uint16_t MaxFrame;
    uint8_t Config;
    uint8_t Reserved[13];
};
static_assert(sizeof(EmuBrakMacConfigParams) == 16);
static_assert(offsetof(EmuBrakMacConfigParams, MaxFrame) == 0 && offsetof(EmuBrakMacConfigParams, Config) == 2);

// Restart autonegotiation.
struct EmuBrakRestartAnParams {
    uint8_t Command;
    uint8_t Reserved[15];
};
static_assert(sizeof(EmuBrakRestartAnParams) == 16);
static_assert(offsetof(EmuBrakRestartAnParams, Command) == 0);
constexpr uint8_t kBrakRestartLinkEnable = 0x04;

// Get link information: whether to change the link events; the answer's fields follow in the same area.
struct EmuBrakLinkInfoParams {
    uint16_t Command;
    uint8_t Reserved[14];
};
static_assert(sizeof(EmuBrakLinkInfoParams) == 16);
static_assert(offsetof(EmuBrakLinkInfoParams, Command) == 0);
constexpr uint16_t kBrakLinkEventsEnable = 0x01;
constexpr uint16_t kBrakLinkEventsChange = 0x02;

// Set the PHY interrupt mask.
struct EmuBrakPhyIntMaskParams {
    uint8_t Reserved[8];
    uint16_t Mask;
    uint8_t Reserved1[6];
};
static_assert(sizeof(EmuBrakPhyIntMaskParams) == 16);
static_assert(offsetof(EmuBrakPhyIntMaskParams, Mask) == 8);

// The local or the partner's advertisement: a 48-bit value.
struct EmuBrakAdvertisementParams {
    uint32_t Low;
    uint16_t High;
    uint8_t Reserved[10];

    uint64_t Value() const { return Low | static_cast<uint64_t>(High) << 32; }
    void SetValue(uint64_t value) {
        Low = static_cast<uint32_t>(value);
        High = static_cast<uint16_t>(value >> 32);
    }
};
static_assert(sizeof(EmuBrakAdvertisementParams) == 16);
static_assert(offsetof(EmuBrakAdvertisementParams, Low) == 0 && offsetof(EmuBrakAdvertisementParams, High) == 4);

// Set the PHY's debug mode.
struct EmuBrakPhyDebugParams {
    uint8_t Command;
    uint8_t Reserved[15];
};
static_assert(sizeof(EmuBrakPhyDebugParams) == 16);
static_assert(offsetof(EmuBrakPhyDebugParams, Command) == 0);

// Run a PHY activity: the activity, answered with its status and two result words.
struct EmuBrakPhyActivityParams {
    uint8_t Reserved[4];
    uint32_t Activity;  // answer: the status
    uint32_t First;
    uint32_t Second;
};
static_assert(sizeof(EmuBrakPhyActivityParams) == 16);
static_assert(offsetof(EmuBrakPhyActivityParams, Activity) == 4 && offsetof(EmuBrakPhyActivityParams, First) == 8);
static_assert(offsetof(EmuBrakPhyActivityParams, Second) == 12);

// Set loopback: the loopback type and, for the self-tests' type, MAC (0) or PHY (1).
struct EmuBrakLoopbackParams {
    uint8_t Type;
    uint8_t Kind;
    uint8_t Reserved[14];
};
static_assert(sizeof(EmuBrakLoopbackParams) == 16);
static_assert(offsetof(EmuBrakLoopbackParams, Type) == 0 && offsetof(EmuBrakLoopbackParams, Kind) == 1);

// Set and get a PHY register: which PHY, its device (or I2C address), the register and the value.
struct EmuBrakPhyRegisterParams {
    uint8_t Select;
    uint8_t Device;
    uint8_t Reserved[2];
    uint32_t Register;
    uint32_t Value;
    uint8_t Reserved1[4];
};
static_assert(sizeof(EmuBrakPhyRegisterParams) == 16);
static_assert(offsetof(EmuBrakPhyRegisterParams, Select) == 0 && offsetof(EmuBrakPhyRegisterParams, Device) == 1);
static_assert(offsetof(EmuBrakPhyRegisterParams, Register) == 4 && offsetof(EmuBrakPhyRegisterParams, Value) == 8);

// Alternate RAM, single write and read: two address and data pairs, applied in order.
struct EmuBrakAltParams {
    uint32_t Address0;
    uint32_t Data0;
    uint32_t Address1;
    uint32_t Data1;
};
static_assert(sizeof(EmuBrakAltParams) == 16);
static_assert(offsetof(EmuBrakAltParams, Address0) == 0 && offsetof(EmuBrakAltParams, Data0) == 4);
static_assert(offsetof(EmuBrakAltParams, Address1) == 8 && offsetof(EmuBrakAltParams, Data1) == 12);

// Alternate RAM, block write and read: the first address and the word count; the words in the buffer.
struct EmuBrakAltBlockParams {
    uint32_t Address;
    uint32_t Count;
    uint32_t AddressHigh;
    uint32_t AddressLow;
};
static_assert(sizeof(EmuBrakAltBlockParams) == 16);
static_assert(offsetof(EmuBrakAltBlockParams, Address) == 0 && offsetof(EmuBrakAltBlockParams, Count) == 4);

// Set port parameters.
struct EmuBrakPortParametersParams {
    uint16_t Flags;  // bits 2:0
    uint16_t VsiSeid;
    uint8_t Reserved[12];
};
static_assert(sizeof(EmuBrakPortParametersParams) == 16);
static_assert(offsetof(EmuBrakPortParametersParams, Flags) == 0 &&
              offsetof(EmuBrakPortParametersParams, VsiSeid) == 2);

// Add a VSI.
struct EmuBrakAddVsiParams {
    uint16_t UplinkSeid;
    uint8_t ConnectionType;
    uint8_t Reserved;
    uint8_t VfNumber;
    uint8_t Reserved1;
    uint16_t Flags;
    uint32_t AddressHigh;
    uint32_t AddressLow;
};
static_assert(sizeof(EmuBrakAddVsiParams) == 16);
static_assert(offsetof(EmuBrakAddVsiParams, UplinkSeid) == 0 && offsetof(EmuBrakAddVsiParams, ConnectionType) == 2);
static_assert(offsetof(EmuBrakAddVsiParams, VfNumber) == 4 && offsetof(EmuBrakAddVsiParams, Flags) == 6);

// The VSI commands' answer (add, update, get): the VSI's SEID and number, and the VSIs used and free.
struct EmuBrakVsiAnswerParams {
    uint16_t Seid;
    uint16_t VsiNumber;
    uint16_t Used;
    uint16_t Free;
    uint32_t AddressHigh;
    uint32_t AddressLow;
};
static_assert(sizeof(EmuBrakVsiAnswerParams) == 16);
static_assert(offsetof(EmuBrakVsiAnswerParams, Seid) == 0 && offsetof(EmuBrakVsiAnswerParams, VsiNumber) == 2);
static_assert(offsetof(EmuBrakVsiAnswerParams, Used) == 4 && offsetof(EmuBrakVsiAnswerParams, Free) == 6);

// Add a VEB.
struct EmuBrakAddVebParams {
    uint16_t UplinkSeid;
    uint16_t DownlinkSeid;
    uint16_t Flags;
    uint8_t TcBitmap;
    uint8_t Reserved;
    uint16_t Seid;  // answer
    uint8_t Reserved1[6];
};
static_assert(sizeof(EmuBrakAddVebParams) == 16);
static_assert(offsetof(EmuBrakAddVebParams, UplinkSeid) == 0 && offsetof(EmuBrakAddVebParams, DownlinkSeid) == 2);
static_assert(offsetof(EmuBrakAddVebParams, Flags) == 4 && offsetof(EmuBrakAddVebParams, TcBitmap) == 6);
static_assert(offsetof(EmuBrakAddVebParams, Seid) == 8);

// Get VEB parameters.
struct EmuBrakVebParams {
    uint16_t Seid;
    uint16_t SwitchId;
    uint8_t Floating;
    uint8_t Reserved;
    uint16_t StatisticIndex;
    uint16_t Used;
    uint16_t Free;
    uint8_t Reserved1[4];
};
static_assert(sizeof(EmuBrakVebParams) == 16);
static_assert(offsetof(EmuBrakVebParams, Seid) == 0 && offsetof(EmuBrakVebParams, SwitchId) == 2);
static_assert(offsetof(EmuBrakVebParams, Floating) == 4 && offsetof(EmuBrakVebParams, StatisticIndex) == 6);
static_assert(offsetof(EmuBrakVebParams, Used) == 8 && offsetof(EmuBrakVebParams, Free) == 10);

// Delete a switch element.
struct EmuBrakDeleteElementParams {
    uint16_t Seid;
    uint8_t Reserved[14];
};
static_assert(sizeof(EmuBrakDeleteElementParams) == 16);
static_assert(offsetof(EmuBrakDeleteElementParams, Seid) == 0);

// Add and remove MAC/VLAN elements: the element count and the VSI (with kBrakSeidValid).
struct EmuBrakMacVlanParams {
    uint16_t Count;
    uint16_t Seid;
    uint8_t Reserved[4];
    uint32_t AddressHigh;
    uint32_t AddressLow;
};
static_assert(sizeof(EmuBrakMacVlanParams) == 16);
static_assert(offsetof(EmuBrakMacVlanParams, Count) == 0 && offsetof(EmuBrakMacVlanParams, Seid) == 2);
constexpr uint16_t kBrakSeidValid = 0x8000;

// One MAC/VLAN element of their buffer.
struct EmuBrakMacVlanElement {
    uint8_t Address[6];
    uint16_t Vlan;  // bits 11:0
    uint16_t Flags;
    uint16_t Queue;  // with flag 0x8: the receive queue of the address's frames
    uint8_t Reserved[4];
};
static_assert(sizeof(EmuBrakMacVlanElement) == 16);
static_assert(offsetof(EmuBrakMacVlanElement, Vlan) == 6 && offsetof(EmuBrakMacVlanElement, Flags) == 8);
constexpr uint16_t kBrakVlanMask = 0x0FFF;

// Set promiscuous modes: the flags under the valid bits, for the VSI or one VLAN of it.
struct EmuBrakPromiscuousParams {
    uint16_t Flags;
    uint16_t Valid;
    uint16_t Seid;
    uint16_t Vlan;  // kBrakVlanValid and the VLAN in bits 11:0
    uint8_t Reserved[8];
};
static_assert(sizeof(EmuBrakPromiscuousParams) == 16);
static_assert(offsetof(EmuBrakPromiscuousParams, Flags) == 0 && offsetof(EmuBrakPromiscuousParams, Valid) == 2);
static_assert(offsetof(EmuBrakPromiscuousParams, Seid) == 4 && offsetof(EmuBrakPromiscuousParams, Vlan) == 6);
constexpr uint16_t kBrakVlanValid = 0x8000;

// Write a profile section: the track ID in, and where the section stopped (offset, information) out.
struct EmuBrakProfileParams {
    uint32_t ErrorOffset;
    uint32_t TrackId;  // answer: the error information
    uint32_t AddressHigh;
    uint32_t AddressLow;
};
static_assert(sizeof(EmuBrakProfileParams) == 16);
static_assert(offsetof(EmuBrakProfileParams, ErrorOffset) == 0 && offsetof(EmuBrakProfileParams, TrackId) == 4);

// Add and delete a UDP tunnel filter.
struct EmuBrakUdpTunnelParams {
    uint16_t Port;
    uint8_t Index;  // delete: the filter; add: answered
    uint8_t Reserved[2];
    uint8_t Protocol;
    uint8_t Reserved1[10];
};
static_assert(sizeof(EmuBrakUdpTunnelParams) == 16);
static_assert(offsetof(EmuBrakUdpTunnelParams, Port) == 0 && offsetof(EmuBrakUdpTunnelParams, Index) == 2);
static_assert(offsetof(EmuBrakUdpTunnelParams, Protocol) == 5);

// Debug dump: the cluster, table and index asked for, answered with the next table and index.
struct EmuBrakDebugDumpParams {
    uint8_t Cluster;
    uint8_t Table;
    uint8_t Reserved[2];
    uint32_t Index;
    uint32_t AddressHigh;
    uint32_t AddressLow;
};
static_assert(sizeof(EmuBrakDebugDumpParams) == 16);
static_assert(offsetof(EmuBrakDebugDumpParams, Cluster) == 0 && offsetof(EmuBrakDebugDumpParams, Table) == 1);
static_assert(offsetof(EmuBrakDebugDumpParams, Index) == 4);

// Cloud (tunnel) filters 0x025C add / 0x025D remove: the element count, the VSI and the element size
// (Big 1: 128-byte elements).
struct EmuBrakCloudFilterParams {
    uint8_t Count;
    uint8_t Reserved;
    uint16_t Seid;
    uint8_t Big;
    uint8_t Reserved1[11];
};
static_assert(sizeof(EmuBrakCloudFilterParams) == 16);
static_assert(offsetof(EmuBrakCloudFilterParams, Count) == 0 && offsetof(EmuBrakCloudFilterParams, Seid) == 2);
static_assert(offsetof(EmuBrakCloudFilterParams, Big) == 4);

// One cloud filter element (the first 64 bytes of a big one): outer and inner destination address,
// inner VLAN, the IP address, the flags, the tenant (VXLAN network or NVGRE key) and the queue.
struct EmuBrakCloudFilterElement {
    uint8_t OuterAddress[6];
    uint8_t InnerAddress[6];
    uint16_t InnerVlan;
    uint8_t IpAddress[16];
    uint16_t Flags;
    uint32_t Tenant;
    uint8_t Reserved[4];
    uint16_t Queue;
    uint8_t Reserved1[22];
};
static_assert(sizeof(EmuBrakCloudFilterElement) == 64);
static_assert(offsetof(EmuBrakCloudFilterElement, InnerAddress) == 6 && offsetof(EmuBrakCloudFilterElement, Flags) == 30);
static_assert(offsetof(EmuBrakCloudFilterElement, Tenant) == 32 && offsetof(EmuBrakCloudFilterElement, Queue) == 40);

#pragma pack(pop)

}  // namespace emu
