// State of an emulated 100G adapter: what the functions of one segment, bus and device share
// (flash image, shadow RAM, firmware state, resource locks, injected faults), and the
// fixed-layout records that cross between the host and the firmware.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <type_traits>
#include <string>
#include <vector>

#include "devices/emuadapters.h"
#include "devices/emufault.h"
#include "devices/emustore.h"
#include "devices/halv/halvfw_sched.h"
#include "devices/halv/halvfw_dcb.h"
#include "devices/halv/halvfw_link.h"
#include "devices/halv/halvfw_log.h"
#include "devices/halv/halvfw_update.h"
#include "devices/halv/halvfw_security.h"
#include "devices/halv/halvfw_package.h"
#include "devices/halv/halvfw_rss.h"
#include "devices/halv/halvpipeline.h"
#include "devices/halv/halvcgu.h"
#include "devices/halv/halvptp.h"
#include "devices/halv/halvrecords.h"
#include "devices/halv/halvsideband.h"
#include "devices/halv/halvswitchstate.h"
#include "emuhost.h"

namespace emu {

struct EmuFunctionDesc;
class EmuHalvModel;
class EmuBitBang;

// The 32-byte admin-command descriptor, as it lies in a ring slot or the mailbox words.
struct EmuHalvDescriptor {
    uint16_t Flags;
    uint16_t Opcode;
    uint16_t DataLength;
    uint16_t ReturnValue;
    uint32_t CookieHigh;
    uint32_t CookieLow;
    uint8_t Params[16];  // bytes 16-31: parameters, or the buffer address in bytes 24-31

    uint8_t Byte(int descriptor_offset) const { return Params[descriptor_offset - 16]; }
    void SetByte(int descriptor_offset, uint8_t value) { Params[descriptor_offset - 16] = value; }
    uint16_t Word(int descriptor_offset) const {
        return static_cast<uint16_t>(Byte(descriptor_offset) | Byte(descriptor_offset + 1) << 8);
    }
    void SetWord(int descriptor_offset, uint16_t value) {
        SetByte(descriptor_offset, static_cast<uint8_t>(value));
        SetByte(descriptor_offset + 1, static_cast<uint8_t>(value >> 8));
    }
    uint32_t Dword(int descriptor_offset) const {
        return Word(descriptor_offset) | static_cast<uint32_t>(Word(descriptor_offset + 2)) << 16;
    }
    void SetDword(int descriptor_offset, uint32_t value) {
        SetWord(descriptor_offset, static_cast<uint16_t>(value));
        SetWord(descriptor_offset + 2, static_cast<uint16_t>(value >> 16));
    }
    uint64_t BufferAddress() const { return static_cast<uint64_t>(Dword(24)) << 32 | Dword(28); }

    // The parameter area as one command's record (halvrecords.h), and back.
    template <class Record>
    Record ParamsAs() const {
        static_assert(sizeof(Record) == sizeof(Params) && std::is_trivially_copyable_v<Record>);
        Record record;
        std::memcpy(&record, Params, sizeof(Params));
        return record;
    }
    template <class Record>
    void SetParams(const Record& record) {
        static_assert(sizeof(Record) == sizeof(Params) && std::is_trivially_copyable_v<Record>);
        std::memcpy(Params, &record, sizeof(Params));
    }

    // The descriptor as eight little-endian words, and back.
    static EmuHalvDescriptor FromWords(const uint32_t words[8]);
    void ToWords(uint32_t words[8]) const;
};
static_assert(sizeof(EmuHalvDescriptor) == 32, "an admin descriptor is 32 bytes");

// Descriptor flag bits.
constexpr uint16_t kHalvFlagDone = 0x0001;
constexpr uint16_t kHalvFlagComplete = 0x0002;
constexpr uint16_t kHalvFlagError = 0x0004;
constexpr uint16_t kHalvFlagLargeBuffer = 0x0200;
constexpr uint16_t kHalvFlagRead = 0x0400;  // the buffer carries data to the firmware
constexpr uint16_t kHalvFlagBuffer = 0x1000;

// Firmware return codes the model answers with.
constexpr uint16_t kHalvRcOk = 0;
constexpr uint16_t kHalvRcNotPermitted = 1;
constexpr uint16_t kHalvRcNoEntry = 2;
constexpr uint16_t kHalvRcBadOpcode = 3;
constexpr uint16_t kHalvRcIo = 5;  // the flash (the store) could not be written
constexpr uint16_t kHalvRcNoMemory = 9;
constexpr uint16_t kHalvRcBusy = 12;
constexpr uint16_t kHalvRcInvalid = 14;
constexpr uint16_t kHalvRcBadPointer = 20;
constexpr uint16_t kHalvRcWrongMode = 21;

// The largest command buffer the firmware takes.
constexpr uint32_t kHalvMaxBuffer = 4096;

// The family whose adapters have S-IOV, and its two feature-configuration fields.
constexpr uint32_t kHalvSiovFamily = 0x00070002;
constexpr uint16_t kHalvSiovFieldA = 0x15, kHalvSiovFieldB = 0x19;

// One port option: the speed code of each of the eight lanes (kHalvNoLane: no port there).
constexpr uint8_t kHalvNoLane = 15;
struct EmuHalvPortOption {
    std::array<uint8_t, 8> LaneSpeeds{};
    bool Invalid = false;
    uint8_t PmdCount() const {
        uint8_t count = 0;
        for (uint8_t code : LaneSpeeds) count += code != kHalvNoLane ? 1 : 0;
        return count;
    }
};

// An injected fault of one opcode (emufault.h).
using EmuHalvFault = EmuCommandFault;

// A firmware resource lock (NVM, change lock, global configuration lock).
struct EmuHalvResource {
    static constexpr int kFree = -1;
    static constexpr int kExternal = 8;  // another program or the base driver
    int Owner = kFree;                   // function number, kExternal or kFree
    uint64_t ExpiresNs = 0;
    bool NoWork = false;  // global configuration lock: the work it guards is done ("no work")
};

struct EmuHalvLayout {
    // Shadow RAM: 512 << SizeCode words.
    uint32_t SizeCode = 3;
    uint32_t FlashBytes = 4u << 20;
    // The shadow RAM's two banks (exactly one valid), then the first banks of the banked modules;
    // each module's second bank follows its first.
    uint32_t ShadowBanks[2] = {0x0, 0x10000};
    uint32_t NvmBank = 0x20000, OromBank = 0x40000, NetlistBank = 0x60000;
    uint32_t AreaBytes = 0x10000;
    // The NVM bank's header length: 2 x 161 + 8 words make the 660-byte signature header at the end
    // of the option ROM; the NVM bank's shadow-RAM copy starts 704 bytes in.
    uint32_t NvmHeaderDwords = 161;
    uint32_t PfaWord = 0x800;
    uint32_t SkipAreaA = 0x200, SkipAreaB = 0x400;  // the words of pointers 0x2F and 0x3E
    uint32_t ShadowWords() const { return 512u << SizeCode; }
};

// What the adapter's functions share.
struct EmuHalvAdapter : EmuStoredAdapter<EmuHalvAdapter> {
    EmuHalvAdapter() = default;
    ~EmuHalvAdapter();
    EmuHalvAdapter(const EmuHalvAdapter&) = delete;
    EmuHalvAdapter& operator=(const EmuHalvAdapter&) = delete;

    // The image is built and the store loaded by the first Materialise() (EmuStoredAdapter); every way
    // into the adapter's NVM calls it.

    // Identity (from the identity table).
    uint16_t DeviceId = 0;
    uint8_t MacType = 0;
    uint8_t IdFlags = 0;
    uint32_t FunctionBitmap = 0;  // functions of the adapter that have the model

    // NVM. Flash and ShadowRam stay empty until Materialise() builds them (and loads the store).
    EmuHalvLayout Layout;
    EmuFlashBytes Flash;
    std::vector<uint16_t> ShadowRam;
    bool Blank = false;
    bool NvmRefused = false;  // the NVM-valid bit clear over a built image

    // Firmware.
    uint8_t FwMajor = 1, FwMinor = 17, FwPatch = 2, FwBranch = 0;
    uint32_t FwBuild = 0x0001E240;
    uint8_t ApiMajor = 1, ApiMinor = 7, ApiPatch = 9, ApiBranch = 0;
    bool DebugFirmware = false;
    uint32_t RecoveryCode = 0;
    bool TxBalancing = false;
    // The link default override record 0x134 of the preserved-fields area, when set: the options
    // word of every port's entry.
    std::optional<uint16_t> LinkOverrideOptions;
    bool ForeignUpdatePending = false;  // another tool's NVM update waits for activation
    uint8_t LogicalPorts = 0;           // multi-port ids: logical ports the firmware reports
    // Transmit scheduler: the default topology's branch count and first-branch element count, and
    // the elements removed since the topology was last read.
    uint8_t SchedBranches = 1;
    uint8_t SchedElements = 9;
    std::vector<uint32_t> SchedRemoved;
    // The scheduler's elements, layers, profiles and PSM clock (halvfw_sched.h).
    EmuHalvSchedState Sched;
    uint32_t LogicalPortMap = 0;
    std::vector<EmuHalvPortOption> PortOptions;
    uint8_t ActiveOption = 0;
    bool ActiveValid = true;  // the firmware's active-option-valid bit in Get Port Options
    uint8_t PendingOption = 0;
    bool PendingValid = false;
    // Port identification LED (0x06E9): how often it was set blinking and restored.
    uint32_t IdLedBlinks = 0;
    uint32_t IdLedRestores = 0;
    std::map<uint16_t, uint16_t> FeatureFields;  // NVM feature-configuration values by field id (S-IOV family)
    EmuFaultKnob SpiReadFault;  // spi_read_fault: reads started through the SPI controller
    // Firmware log: module levels, byte 16 of the last configuration command, the log resolution,
    // event registration and the buffered log bytes (read and consumed by 0xFF34).
    std::array<uint8_t, 32> FwLogLevels{};
    uint8_t FwLogFlags = 0;
    uint16_t FwLogResolution = 10;
    bool FwLogRegistered = false;
    std::vector<uint8_t> FwLogData;
    // Link-topology nodes beside the controller (none by default): node type, index, part number and
    // node handle, as the topology query (0x06E0) answers them.
    struct TopologyNode {
        uint8_t Type = 0;
        uint8_t Index = 0;
        uint8_t PartNumber = 0;
        uint16_t Handle = 0;
    };
    std::vector<TopologyNode> TopologyNodes;
    // The external PHY and modules behind those nodes: PHY registers by device << 16 | register
    // (MDIO 0x06E4/0x06E5), I2C bytes by register (0x06E2/0x06E3), module-EEPROM bytes by
    // bus address << 16 | page << 8 | offset (0x06EE), the topology device's NVM (0x06F3), and the
    // PHY commands (0x0622) as flags << 8 | node, in the order sent.
    std::map<uint32_t, uint16_t> PhyRegisters;
    std::map<uint16_t, uint8_t> I2cBytes;
    std::map<uint32_t, uint8_t> ModuleEeprom;
    std::vector<uint8_t> TopologyDeviceNvm;
    std::vector<uint16_t> PhyCommands;
    // Descriptor bytes 16-23 of each MAC-address write (0x0108), in the order sent.
    std::vector<std::array<uint8_t, 8>> MacWrites;
    // Further elements of both capability lists (e.g. 0x0081-0x0084, the topology-device images).
    std::vector<EmuHalvCapability> ExtraCapabilities;
    // The phase offset (in picoseconds, 48 bits signed) the DPLL status command (0x0C66) reports.
    int64_t DpllPhaseOffset = 0;
    std::array<EmuHalvResource, 5> Resources{};  // by resource id 1-4
    EmuCommandFaults Faults;
    // A return-code fault's answer also overwrites descriptor bytes 16-23 (with 0xFF), as a firmware
    // that writes its parameters back with an error may.
    bool FaultAnswerOverwrites = false;
    EmuHalvPipelineState Pipeline;  // packet pipeline: update packages, port parameters, VLAN mode
    EmuHalvSwitchState Switch;      // switch: configuration, VSIs, resources, recipes, rules (halvswitchstate.h)
    EmuHalvPackageState Package;    // packages: downloads, package list, read-back (halvfw_package.h)
    EmuHalvDcbState Dcb;            // LLDP agent, MIBs, CEE answer, PFC, port ETS (halvfw_dcb.h)
    EmuHalvLinkState Link;          // PHY capabilities, configuration, link and its events (halvfw_link.h)
    EmuHalvDumpState Dump;          // debug-dump clusters and the requests (halvfw_log.h)
    EmuHalvUpdateState Update;      // NVM update pages, pending banks (halvfw_update.h)
    std::shared_ptr<EmuBitBang> BitBang;  // RDA window, bit-bang register and SPI chip (halvbitbang.h)
    EmuHalvSideband Sideband;       // sideband registers behind the MAC (halvsideband.h)
    EmuHalvPtpState Ptp;            // PTP clocks, semaphores and PHY timers (halvptp.h)
    EmuHalvCguState Cgu;            // clock unit, SMA expander, GNSS receiver (halvcgu.h)
    EmuHalvSecurityState Security;  // signature headers, minimum-revision records (halvfw_security.h)
    EmuHalvRssState Rss;            // RSS keys and lookup tables (halvfw_rss.h)

    std::vector<EmuHalvModel*> Members;  // the functions' models, in the order they were made

    // What happened.
    uint32_t Location[3] = {};  // segment, bus, device
    bool ExitReport = false;    // exit_report=1: what is left held, and the commands, at the end
    uint32_t Commands = 0;
    std::map<uint16_t, uint32_t> CommandCounts;  // by opcode
    uint32_t Activations = 0;                    // write-activates answered

    // The persistent store (EmuStoredAdapter). NVM changes become durable as in flash: the command
    // that commits them (0x0707 with the commit flag, the last 0x0703 of a shadow-RAM write sequence, a
    // bank switch) writes the store before it is answered. Until then the shadow-RAM words, the port
    // option and the feature fields written are Pending. Flash written directly (erases, update pages,
    // records) is Dirty. The run keeps the store's lock while one of its functions holds the NVM
    // resource.
    static constexpr EmuStoreCodes kStoreCodes{kHalvRcOk, kHalvRcBusy, kHalvRcIo};
    bool KeepsStore() const;
    // Takes what a store record keeps when it fits this adapter (else says so and keeps the adapter).
    bool Load(EmuStoreRecord record);
    // The record of what the store keeps.
    EmuStoreRecord Record() const;
    // A restart of the adapter (the system restarts): the shadow RAM is reloaded from the committed
    // flash, a pending port option becomes the active one, pending indications (another tool's NVM
    // update) are cleared.
    void Restart();
    // The fault of an opcode that applies to this command (and counts it), or null.
    const EmuHalvFault* TakeFault(uint16_t opcode);
};

// The adapters of a host, by segment, bus and device.
class EmuHalvAdapters : public EmuAdapterSet<EmuHalvAdapter> {
public:
    using EmuAdapterSet::EmuAdapterSet;
    // A model whose functions hold this firmware may bring its own NVM image: reads the image's keys
    // from the line that makes the adapter (setting the layout) and gives the build that replaces the
    // 100G image.
    using ImageKeys = std::function<std::function<void(EmuHalvAdapter&)>(const EmuFunctionDesc&, EmuHalvAdapter&)>;
    // The adapter of a function's machine line, made from the first function that asks. Its store
    // (emustore.h) is kept under the model name `store_model` (another model whose functions hold
    // this firmware names its own).
    std::shared_ptr<EmuHalvAdapter> ForFunction(const EmuFunctionDesc& desc, uint16_t device_id,
                                                const char* store_model = "halv", const ImageKeys& image = {});
};

}  // namespace emu
