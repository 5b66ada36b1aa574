// The emulated 100G firmware's view of the admin commands a host uses to find an adapter and change
// its NVM settings: their opcodes, the descriptor's parameter area (bytes 16-31) of each as a packed
// record, and the elements of their data buffers. A handler copies a record out of the descriptor
// (EmuHalvDescriptor::ParamsAs), reads or changes named fields and copies it back whole (SetParams), so
// bytes the firmware does not answer keep what the host wrote. Little-endian host, as the firmware.
#pragma once

#include <cstddef>
#include <cstdint>

namespace emu {

// Opcodes.
constexpr uint16_t kHalvOpGetVersion = 0x0001;
constexpr uint16_t kHalvOpQueueShutdown = 0x0003;
constexpr uint16_t kHalvOpSetPfContext = 0x0004;
constexpr uint16_t kHalvOpRequestResource = 0x0008;
constexpr uint16_t kHalvOpReleaseResource = 0x0009;
constexpr uint16_t kHalvOpListFunctionCaps = 0x000A;
constexpr uint16_t kHalvOpListDeviceCaps = 0x000B;
constexpr uint16_t kHalvOpGetPortOptions = 0x06EA;
constexpr uint16_t kHalvOpSetPortOption = 0x06EB;
constexpr uint16_t kHalvOpNvmRead = 0x0701;
constexpr uint16_t kHalvOpNvmErase = 0x0702;
constexpr uint16_t kHalvOpNvmUpdate = 0x0703;
constexpr uint16_t kHalvOpNvmConfigRead = 0x0704;
constexpr uint16_t kHalvOpNvmConfigWrite = 0x0705;
constexpr uint16_t kHalvOpNvmChecksum = 0x0706;
constexpr uint16_t kHalvOpNvmWriteActivate = 0x0707;

#pragma pack(push, 1)

// Get version: the firmware answers everything but the ROM version.
struct EmuHalvVersionParams {
    uint32_t RomVersion;
    uint32_t FwBuild;
    uint8_t FwBranch;
    uint8_t FwMajor;
    uint8_t FwMinor;
    uint8_t FwPatch;
    uint8_t ApiBranch;
    uint8_t ApiMajor;
    uint8_t ApiMinor;
    uint8_t ApiPatch;
};
static_assert(sizeof(EmuHalvVersionParams) == 16);
static_assert(offsetof(EmuHalvVersionParams, RomVersion) == 0 && offsetof(EmuHalvVersionParams, FwBuild) == 4);
static_assert(offsetof(EmuHalvVersionParams, FwBranch) == 8 && offsetof(EmuHalvVersionParams, FwMajor) == 9);
static_assert(offsetof(EmuHalvVersionParams, FwMinor) == 10 && offsetof(EmuHalvVersionParams, FwPatch) == 11);
static_assert(offsetof(EmuHalvVersionParams, ApiBranch) == 12 && offsetof(EmuHalvVersionParams, ApiMajor) == 13);
static_assert(offsetof(EmuHalvVersionParams, ApiMinor) == 14 && offsetof(EmuHalvVersionParams, ApiPatch) == 15);

// Queue shutdown.
struct EmuHalvQueueShutdownParams {
    uint8_t DriverUnloading;
    uint8_t Reserved[15];
};
static_assert(sizeof(EmuHalvQueueShutdownParams) == 16);
static_assert(offsetof(EmuHalvQueueShutdownParams, DriverUnloading) == 0);

// Set PF context.
struct EmuHalvPfContextParams {
    uint8_t PfId;
    uint8_t Reserved[15];
};
static_assert(sizeof(EmuHalvPfContextParams) == 16);
static_assert(offsetof(EmuHalvPfContextParams, PfId) == 0);

// Request and release a resource: the answer's time-out is how long the grant lasts, or how long the
// current owner may still hold it; the status word answers for the global configuration lock.
struct EmuHalvResourceParams {
    uint16_t ResourceId;
    uint16_t AccessType;
    uint32_t Timeout;  // milliseconds; 0 in a request asks for the default
    uint32_t ResourceNumber;
    uint16_t Status;
    uint8_t Reserved[2];
};
static_assert(sizeof(EmuHalvResourceParams) == 16);
static_assert(offsetof(EmuHalvResourceParams, ResourceId) == 0 && offsetof(EmuHalvResourceParams, AccessType) == 2);
static_assert(offsetof(EmuHalvResourceParams, Timeout) == 4 && offsetof(EmuHalvResourceParams, ResourceNumber) == 8);
static_assert(offsetof(EmuHalvResourceParams, Status) == 12);
constexpr uint16_t kHalvResourceGranted = 0;
constexpr uint16_t kHalvResourceBusy = 1;
constexpr uint16_t kHalvResourceNoWork = 2;  // what the lock guards is already done

// List function or device capabilities: the answer's element count (or the count that would fit).
struct EmuHalvCapsParams {
    uint8_t Flags;
    uint8_t PfIndex;
    uint8_t Reserved[2];
    uint32_t Count;
    uint32_t AddressHigh;
    uint32_t AddressLow;
};
static_assert(sizeof(EmuHalvCapsParams) == 16);
static_assert(offsetof(EmuHalvCapsParams, Flags) == 0 && offsetof(EmuHalvCapsParams, PfIndex) == 1);
static_assert(offsetof(EmuHalvCapsParams, Count) == 4 && offsetof(EmuHalvCapsParams, AddressHigh) == 8);
static_assert(offsetof(EmuHalvCapsParams, AddressLow) == 12);

// One capability element as the firmware lists it.
struct EmuHalvCapability {
    uint16_t Id;
    uint16_t Version;
    uint32_t Number;
    uint32_t LogicalId;
    uint32_t PhysicalId;
    uint8_t Reserved[16];
};
static_assert(sizeof(EmuHalvCapability) == 32, "a capability element is 32 bytes");
static_assert(offsetof(EmuHalvCapability, Id) == 0 && offsetof(EmuHalvCapability, Version) == 2);
static_assert(offsetof(EmuHalvCapability, Number) == 4 && offsetof(EmuHalvCapability, LogicalId) == 8);
static_assert(offsetof(EmuHalvCapability, PhysicalId) == 12 && offsetof(EmuHalvCapability, Reserved) == 16);

// Get port options: the queried port, and the answer's option count and active and pending options.
struct EmuHalvPortOptionsParams {
    uint8_t LogicalPort;  // bits 2:0
    uint8_t LogicalPortValid;
    uint8_t OptionCount;
    uint8_t InnermostPhy;
    uint8_t ActiveOption;   // bits 3:0 the index, kHalvPortOptionValid
    uint8_t PendingOption;  // bits 3:0 the index, kHalvPortOptionValid when one is pending
    uint8_t Reserved[2];
    uint32_t AddressHigh;
    uint32_t AddressLow;
};
static_assert(sizeof(EmuHalvPortOptionsParams) == 16);
static_assert(offsetof(EmuHalvPortOptionsParams, LogicalPort) == 0 &&
              offsetof(EmuHalvPortOptionsParams, LogicalPortValid) == 1);
static_assert(offsetof(EmuHalvPortOptionsParams, OptionCount) == 2 &&
              offsetof(EmuHalvPortOptionsParams, InnermostPhy) == 3);
static_assert(offsetof(EmuHalvPortOptionsParams, ActiveOption) == 4 &&
              offsetof(EmuHalvPortOptionsParams, PendingOption) == 5);
static_assert(offsetof(EmuHalvPortOptionsParams, AddressHigh) == 8 &&
              offsetof(EmuHalvPortOptionsParams, AddressLow) == 12);
constexpr uint8_t kHalvPortLogicalPortMask = 0x07;
constexpr uint8_t kHalvPortOptionIndexMask = 0x0F;
constexpr uint8_t kHalvPortOptionValid = 0x80;

// One port option of the get-port-options buffer. Firmware before API 1.7.7 sends only the first
// kHalvPortOptionShortBytes of each element.
struct EmuHalvPortOptionElement {
    uint8_t Pmd;           // bits 3:0 the PMD count, kHalvPortOptionInvalid
    uint8_t MaxLaneSpeed;  // the queried port's lane speed code
    uint8_t Reserved[6];
};
static_assert(sizeof(EmuHalvPortOptionElement) == 8);
static_assert(offsetof(EmuHalvPortOptionElement, Pmd) == 0 && offsetof(EmuHalvPortOptionElement, MaxLaneSpeed) == 1);
constexpr uint32_t kHalvPortOptionShortBytes = 6;
constexpr uint8_t kHalvPortOptionInvalid = 0x10;

// Set port option.
struct EmuHalvSetPortOptionParams {
    uint8_t LogicalPort;
    uint8_t LogicalPortValid;
    uint8_t Option;
    uint8_t Reserved[13];
};
static_assert(sizeof(EmuHalvSetPortOptionParams) == 16);
static_assert(offsetof(EmuHalvSetPortOptionParams, LogicalPort) == 0 &&
              offsetof(EmuHalvSetPortOptionParams, LogicalPortValid) == 1 &&
              offsetof(EmuHalvSetPortOptionParams, Option) == 2);

// NVM read, erase and update: a 24-bit byte offset within the module, the module's type ID (0: the
// shadow RAM, or the flat flash with kHalvNvmFlat) and the length. An update's completion event
// carries the reset level in Flags.
struct EmuHalvNvmParams {
    uint16_t OffsetLow;
    uint8_t OffsetHigh;
    uint8_t Flags;
    uint16_t Module;
    uint16_t Length;
    uint32_t AddressHigh;
    uint32_t AddressLow;

    uint32_t Offset() const { return OffsetLow | static_cast<uint32_t>(OffsetHigh) << 16; }
};
static_assert(sizeof(EmuHalvNvmParams) == 16);
static_assert(offsetof(EmuHalvNvmParams, OffsetLow) == 0 && offsetof(EmuHalvNvmParams, OffsetHigh) == 2);
static_assert(offsetof(EmuHalvNvmParams, Flags) == 3 && offsetof(EmuHalvNvmParams, Module) == 4);
static_assert(offsetof(EmuHalvNvmParams, Length) == 6 && offsetof(EmuHalvNvmParams, AddressHigh) == 8);
static_assert(offsetof(EmuHalvNvmParams, AddressLow) == 12);
constexpr uint8_t kHalvNvmLast = 0x01;        // the last command of a write sequence
constexpr uint8_t kHalvNvmFlat = 0x80;        // module 0 is the flat flash, not the shadow RAM
constexpr uint8_t kHalvNvmResetPcie = 0x01;   // the completion's reset level: a PCIe reset

// NVM feature-configuration read and write.
struct EmuHalvNvmConfigParams {
    uint8_t Flags;
    uint8_t Reserved;
    uint16_t Count;    // read: the answer's records; write: the records sent
    uint16_t FieldId;  // read: the field asked for, 0 for all
    uint8_t Reserved1[2];
    uint32_t AddressHigh;
    uint32_t AddressLow;
};
static_assert(sizeof(EmuHalvNvmConfigParams) == 16);
static_assert(offsetof(EmuHalvNvmConfigParams, Flags) == 0 && offsetof(EmuHalvNvmConfigParams, Count) == 2);
static_assert(offsetof(EmuHalvNvmConfigParams, FieldId) == 4 && offsetof(EmuHalvNvmConfigParams, AddressHigh) == 8);
static_assert(offsetof(EmuHalvNvmConfigParams, AddressLow) == 12);

// One record of a feature-configuration buffer.
struct EmuHalvFeatureRecord {
    uint16_t FieldId;
    uint16_t Options;
    uint16_t Value;
};
static_assert(sizeof(EmuHalvFeatureRecord) == 6);
static_assert(offsetof(EmuHalvFeatureRecord, FieldId) == 0 && offsetof(EmuHalvFeatureRecord, Options) == 2 &&
              offsetof(EmuHalvFeatureRecord, Value) == 4);

// NVM checksum: verify and/or recompute the shadow RAM's checksum word.
struct EmuHalvChecksumParams {
    uint8_t Flags;
    uint8_t Reserved;
    uint16_t Checksum;  // verify answer: kHalvChecksumCorrect when the word is right
    uint8_t Reserved1[12];
};
static_assert(sizeof(EmuHalvChecksumParams) == 16);
static_assert(offsetof(EmuHalvChecksumParams, Flags) == 0 && offsetof(EmuHalvChecksumParams, Checksum) == 2);
constexpr uint8_t kHalvChecksumVerify = 0x01;
constexpr uint8_t kHalvChecksumRecalc = 0x02;
constexpr uint16_t kHalvChecksumCorrect = 0xBABA;

// NVM write-activate: the 16-bit command flags split over two bytes (high first); the answer's
// low byte holds the response flags.
struct EmuHalvWriteActivateParams {
    uint8_t Reserved[2];
    uint8_t FlagsHigh;
    uint8_t FlagsLow;
    uint8_t Reserved1[12];
};
static_assert(sizeof(EmuHalvWriteActivateParams) == 16);
static_assert(offsetof(EmuHalvWriteActivateParams, FlagsHigh) == 2 &&
              offsetof(EmuHalvWriteActivateParams, FlagsLow) == 3);
constexpr uint8_t kHalvActivateCommitHigh = 0x01;   // FlagsHigh: commit the shadow RAM
constexpr uint8_t kHalvActivateNvmBank = 0x08;      // FlagsLow: activate the other NVM bank
constexpr uint8_t kHalvActivateOromBank = 0x10;     // FlagsLow: the other option ROM bank
constexpr uint8_t kHalvActivateNetlistBank = 0x20;  // FlagsLow: the other netlist bank
constexpr uint8_t kHalvActivateCancel = 0x40;       // FlagsLow: drop the pending activations
constexpr uint8_t kHalvActivateEmpAllowed = 0x01;   // answer FlagsLow: an EMP reset may activate them

#pragma pack(pop)

}  // namespace emu
