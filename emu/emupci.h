// The emulated PCI bus: the machine's PCI functions with their configuration spaces, BAR
// windows and device models, served through "/dev/pci" (listing, configuration read and
// write) and through the memory-mapped configuration window (ECAM).
//
// Machine text. Each line "function SEG:BUS:DEV.FN key=value ..." is one function, at most
// 1024 of them (numbers are C literals: 0x.. hex, 0.. octal, else decimal). A value that is no
// such number, does not fit its field or breaks a rule below refuses the machine, naming the line
// (EmuHost::MachineError); nothing wraps:
//   vendor, device            identity (defaults 0x7A00, 0x0001)
//   subvendor, subdevice      subsystem identity (header 0 only; default 0)
//   revision                  revision ID (default 0)
//   class                     24-bit class code base<<16|sub<<8|progif (default 0x020000,
//                             bridges 0x060400)
//   header                    0 device (default), 1 PCI-to-PCI bridge
//   bar0..bar5                KIND:ADDRESS:SIZE, KIND one of io, mem32, mem64, mem32p,
//                             mem64p (p: prefetchable); a 64-bit BAR takes the next BAR
//                             register as its high half; SIZE a power of two (io 4 to 256,
//                             below port 0x10000; memory 16 to 256 MiB), ADDRESS aligned to
//                             it, below 4 GiB unless mem64. Sizing writes of all ones read back
//                             the size mask. Memory BARs are physical regions ("/dev/mem")
//                             and I/O BARs port ranges, both served by the device model.
//                             Bridges have bar0 and bar1 only.
//   irq                       interrupt line (default 0x0B); interrupt pin is INTA
//   caps                      standard capabilities, in list order, from 0x40:
//                             pm, msi, msix, pcix, pcie; and extended ones from 0x100: aer.
//                             NAME@OFFSET places a standard one at OFFSET (dword-aligned, at
//                             or past the end of the one before it), e.g. caps=msix@0x70,pcie@0xA0
//   serial                    64-bit device serial number (extended capability ID 3)
//   sriov                     TotalVFs, 1 to 0xFFFF: an SR-IOV capability (ID 0x10) at 0x160, after
//                             the other extended ones (a null capability at 0x100 leads to it when
//                             it is the only one): control 0x168 (bit 0 VF enable, bit 3 VF memory
//                             space), InitialVFs 0x16C, TotalVFs 0x16E, NumVFs 0x170, first-VF offset
//                             0x174, stride 0x176, VF device ID 0x17A. The function's model acts on
//                             the control word (adding the VF functions where it has them).
//     sriov_offset            first-VF routing-ID offset, 1 to 0xFFFF (default 0x80)
//     sriov_stride            VF stride, 1 to 0xFFFF (default 2)
//     sriov_device            VF device ID (default 0: the model's own choice)
//   msix_vectors              MSI-X table size, 1 to 2048 (default 64)
//   max_payload               PCI Express Max Payload Size in use, bytes (default 128)
//   max_payload_supported     bytes (default 512, at least max_payload)
//   link_speed, link_width    PCI Express link, 0-15 and 0-63 (defaults 3 and 8)
//   port                      bridges with pcie: root, upstream, downstream (default)
//   secondary, subordinate    bridges: bus numbers below the bridge (default bus+1 and
//                             secondary)
//   slot                      bridges with pcie: physical slot number; its presence makes
//                             the port carry a slot with these keys (0 or 1):
//     hotplug, power_controller, power_indicator, attention_indicator, attention_button
//     card_present            a card is in the slot (default 1)
//     slot_power              on (default) or off at start
//                             Slot control bit 10 set powers the slot off: every function
//                             on the buses below the bridge answers configuration reads
//                             with all ones and presence detect reads 0; clearing it
//                             powers them on with their power-on configuration contents.
//   model                     device model name ("test": see devices/test/testmodel.h)
//   wire, port_speeds, ...    the function's port on the emulated wire, for models that have one
//                             (keys in emuwire.h)
//   driver, unit              base driver attached to the function (listing entry's
//                             driver name and unit, 0 to 0x7FFFFFFF); no driver key: none
// Multi-function devices: the header-type byte has bit 7 set on every function of a device
// that has more than one function.
//
// Machine options ("machine key=value"):
//   ecam_base                 base of the ECAM window (default 0xE0000000; bus<<20 |
//                             dev<<15 | fn<<12 | offset, segment 0, buses 0-255).
//                             Register accesses through a mapping reach the configuration
//                             spaces; a new mapping also starts out holding their contents,
//                             so a plain copy out of it reads them (plain copies into it
//                             reach nothing).
//
// Fault knobs, KEY=SHAPE[:N][@SKIP] (devices/emufault.h: the first SKIP occasions pass, the next N,
// default every one, take the fault):
//   key                 occasion counted                      shapes: effect
//   pci_list_fault      "/dev/pci" listing requests; a        changed, error: the request answers
//   (machine line)      machine key                           "list changed" or "error"; fail: it fails
//                                                             (EIO)
//   config_read_fault   "/dev/pci" configuration reads of     fail: the read fails (EIO)
//                       the function at or above
//                       config_read_fault_from=OFFSET (byte
//                       offset below 4096, default 0; the
//                       dword holding it counts)
//   config_write_fault  "/dev/pci" configuration writes of    fail: the write fails (EIO)
//                       the function
//   slot_power_fault    slot control writes of the bridge     stuck: the power controller ignores the
//                       that change the power control bit     command (the control bit keeps its value)
//   cap_list_fault      the building of the function's        loop: the last standard capability points
//                       configuration space (once)            back at the first
//   extcap_list_fault   the building of the function's        loop: the first extended capability
//                       configuration space (once)            points back at itself
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "devices/emufault.h"
#include "emudevice.h"
#include "emuhost.h"

struct KOP_HOST_PCI_IO;

namespace emu {

constexpr uint64_t kEmuDefaultEcamBase = 0xE0000000ULL;
constexpr uint32_t kEmuConfigSize = 4096;
// The SR-IOV capability (key sriov=) and its fields' offsets inside it.
constexpr uint32_t kSriovOffset = 0x160;
constexpr uint32_t kSriovControl = 0x08, kSriovInitialVfs = 0x0C, kSriovTotalVfs = 0x0E, kSriovNumVfs = 0x10,
                   kSriovFirstOffset = 0x14, kSriovStride = 0x16, kSriovVfDevice = 0x1A;
constexpr uint32_t kSriovVfEnable = 0x1, kSriovVfMemory = 0x8;

struct EmuPciLocation {
    uint32_t Segment = 0, Bus = 0, Device = 0, Function = 0;
    // From the access layer's packed form: bits 0-7 bus, 8-12 device, 13-15 function,
    // 24-31 segment.
    static EmuPciLocation FromPacked(uint32_t packed);
    uint32_t Packed() const;
    // The routing ID (bus << 8 | device << 3 | function) and the location of one in a segment
    // (SR-IOV places virtual functions by routing ID).
    uint32_t RoutingId() const { return (Bus & 0xFF) << 8 | (Device & 0x1F) << 3 | (Function & 7); }
    static EmuPciLocation FromRoutingId(uint32_t segment, uint32_t routing) {
        return EmuPciLocation{segment, (routing >> 8) & 0xFF, (routing >> 3) & 0x1F, routing & 7};
    }
    bool operator==(const EmuPciLocation&) const = default;
};

// A number as a machine line writes it ("0x7A4E"), for functions a model adds at run time.
std::string EmuMachineHex(uint64_t value);

enum class EmuBarKind { Io, Mem32, Mem64 };

struct EmuBar {
    int Index = 0;  // BAR register 0-5
    EmuBarKind Kind = EmuBarKind::Mem32;
    uint64_t Address = 0;
    uint64_t Size = 0;
    bool Prefetchable = false;
};

// One 4 KiB image of a configuration space, in pages its function owns. Assigning one image to
// another copies the bytes.
class EmuConfigBytes {
public:
    explicit EmuConfigBytes(uint8_t* bytes) : Bytes_(bytes) {}
    EmuConfigBytes(const EmuConfigBytes&) = delete;
    EmuConfigBytes& operator=(const EmuConfigBytes& other) {
        std::copy(other.begin(), other.end(), Bytes_);
        return *this;
    }
    uint8_t& operator[](size_t offset) { return Bytes_[offset]; }
    const uint8_t& operator[](size_t offset) const { return Bytes_[offset]; }
    uint8_t* data() { return Bytes_; }
    const uint8_t* data() const { return Bytes_; }
    static constexpr size_t size() { return kEmuConfigSize; }
    uint8_t* begin() { return Bytes_; }
    uint8_t* end() { return Bytes_ + kEmuConfigSize; }
    const uint8_t* begin() const { return Bytes_; }
    const uint8_t* end() const { return Bytes_ + kEmuConfigSize; }

private:
    uint8_t* Bytes_;
};

struct EmuPciFunction {
    EmuPciLocation Location;
    EmuFunctionDesc Desc;  // the machine line
    // The three images below, zero-filled pages from the system: a machine of many functions
    // neither clears nor keeps what none of them touches.
    EmuZeroMemory Spaces = EmuAllocateZeroed(3 * kEmuConfigSize);
    EmuConfigBytes Config{Spaces.get()};                       // current contents
    EmuConfigBytes Writable{Spaces.get() + kEmuConfigSize};    // bits software can change
    EmuConfigBytes PowerOn{Spaces.get() + 2 * kEmuConfigSize};  // contents after power-on or reset
    std::vector<EmuBar> Bars;                        // as the machine line gave them
    std::unique_ptr<EmuDeviceModel> Model;
    std::string ModelName;

    // Base driver attached (listing entry); empty name: none.
    std::string DriverName;
    uint64_t DriverUnit = 0;

    // Capability offsets (0 when absent).
    uint32_t PcieCapability = 0;
    uint32_t SerialCapability = 0;
    uint32_t SriovCapability = 0;
    bool HasSlot = false;
    bool CardPresent = true;
    EmuFaultKnob SlotPowerFault;  // slot_power_fault: each power command is an occasion

    bool Powered = true;  // false: the slot above is off; reads answer all ones

    // Fault knobs of the "/dev/pci" requests (config_read_fault, config_write_fault).
    EmuFaultKnob ConfigReadFault;
    uint32_t ConfigReadFaultFrom = 0;  // first byte offset the read fault covers (dword-aligned)
    EmuFaultKnob ConfigWriteFault;

    // What happened.
    uint32_t ConfigReads = 0, ConfigWrites = 0;  // "/dev/pci" requests served
    // Slot control values written, with the virtual time (ns) of each write.
    std::vector<std::pair<uint64_t, uint16_t>> SlotControlWrites;

    // Raw contents, no power check.
    uint32_t Read(uint32_t offset, int width) const {
        if (offset + static_cast<uint32_t>(width) > kEmuConfigSize)
            return width >= 4 ? 0xFFFFFFFFu : (1u << (width * 8)) - 1;  // all ones
        if (width == 4) {
            return static_cast<uint32_t>(Config[offset]) | static_cast<uint32_t>(Config[offset + 1]) << 8 |
                   static_cast<uint32_t>(Config[offset + 2]) << 16 | static_cast<uint32_t>(Config[offset + 3]) << 24;
        }
        uint32_t value = 0;
        for (int i = 0; i < width; ++i) value |= static_cast<uint32_t>(Config[offset + i]) << (8 * i);
        return value;
    }
    uint8_t HeaderType() const { return Config[0x0E]; }
    bool IsBridge() const { return (Config[0x0E] & 0x7F) == 1; }
};

using EmuDeviceModelFactory = std::function<std::unique_ptr<EmuDeviceModel>(EmuHost&, EmuPciFunction&)>;

class EmuPciBus : public EmuComponent {
public:
    explicit EmuPciBus(EmuHost& host);
    ~EmuPciBus() override;

    // ---- functions ----
    // In location order (segment, bus, device, function).
    const std::vector<std::unique_ptr<EmuPciFunction>>& Functions() const { return Functions_; }
    EmuPciFunction* Find(const EmuPciLocation& location) {
        // Requests come in runs for one function: the one found last is checked first.
        if (LastFound_ != nullptr && LastFound_->Location == location) return LastFound_;
        return FindIndexed(location);
    }
    EmuPciFunction* Find(uint32_t segment, uint32_t bus, uint32_t device, uint32_t function) {
        return Find(EmuPciLocation{segment, bus, device, function});
    }
    EmuPciFunction* FindPacked(uint32_t packed) { return Find(EmuPciLocation::FromPacked(packed)); }
    // Adds a function from a machine line at run time (replacing one at the same
    // location); the listing's generation changes.
    EmuPciFunction& AddFunction(const EmuFunctionDesc& desc);
    // Adds a function from the text after "function" ("0:3:0.0 vendor=0x10 ...").
    EmuPciFunction& AddFunction(const std::string& line);
    bool RemoveFunction(const EmuPciLocation& location);

    // ---- configuration space as the system sees it ----
    // Absent and unpowered functions read all ones and ignore writes. Writes go through
    // the write mask and the side effects (BAR sizing, slot power with slot_power_fault); the
    // faults of the "/dev/pci" requests do not apply.
    uint32_t ReadConfig(const EmuPciLocation& location, uint32_t offset, int width);
    void WriteConfig(const EmuPciLocation& location, uint32_t offset, int width, uint32_t value);
    uint32_t ReadConfig32(const EmuPciLocation& location, uint32_t dword_index) {
        return ReadConfig(location, dword_index * 4, 4);
    }
    uint8_t ReadConfig8(const EmuPciLocation& location, uint32_t offset) {
        return static_cast<uint8_t>(ReadConfig(location, offset, 1));
    }
    void WriteConfig32(const EmuPciLocation& location, uint32_t dword_index, uint32_t value) {
        WriteConfig(location, dword_index * 4, 4, value);
    }
    void WriteConfig8(const EmuPciLocation& location, uint32_t offset, uint8_t value) {
        WriteConfig(location, offset, 1, value);
    }
    // Sets raw contents, bypassing the write mask and side effects (tests, damage).
    static void Poke(EmuPciFunction& function, uint32_t offset, int width, uint32_t value);

    // BARs of a function as the machine line gave them.
    std::vector<EmuBar> Bars(const EmuPciLocation& location);

    // ---- device models ----
    // Gives a function its model (replacing any).
    void AttachModel(EmuPciFunction& function, std::unique_ptr<EmuDeviceModel> model);
    // Registers the factory of a model name; functions of that model without a model get
    // one now, and functions added later get one when added.
    void RegisterModelFactory(const std::string& name, EmuDeviceModelFactory factory);
    bool KnowsModel(const std::string& name) const { return Factories_.count(name) != 0; }

    // ---- listing knobs and counters ----
    uint32_t Generation = 1;       // changes with every add or remove
    // Moves with every add or remove, power change and model given: a window's model answers
    // straight while it stays (and its function is powered).
    uint64_t Changes = 0;
    uint32_t ListRequests = 0;     // listing requests served
    // pci_list_fault: each listing request is an occasion.
    enum ListFaultShape { kListChanged, kListError, kListFail };
    EmuFaultKnob ListFault;

    uint64_t EcamBase() const { return EcamBase_; }

private:
    int PciIoctl(uint64_t request, void* argument, int32_t& error);
    int ListRequest(void* argument, int32_t& error);
    int ConfigRequest(uint64_t request, void* argument, int32_t& error);
    // A valid request past the common case (reads come by the thousand: their path stays short).
    [[gnu::noinline]] int ConfigRequestFound(uint64_t request, KOP_HOST_PCI_IO& io, int32_t& error);
    EmuPciFunction* FindIndexed(const EmuPciLocation& location);
    void Build(EmuPciFunction& function);  // fills a newly made function from its description
    void InstallWindows(EmuPciFunction& function);
    void RemoveWindows(EmuPciFunction& function);
    void UpdateMultiFunctionBits();
    void Sort();
    void SetSlotPower(EmuPciFunction& bridge, bool on);
    void ResetFunction(EmuPciFunction& function);
    void CreateModel(EmuPciFunction& function);
    void SnapshotWindow(void* address, uint64_t physical, size_t length);
    void Reindex();
    static std::array<uint32_t, 4> Key(const EmuPciLocation& l) { return {l.Segment, l.Bus, l.Device, l.Function}; }

    EmuHost& Host_;
    uint64_t EcamBase_ = kEmuDefaultEcamBase;
    std::vector<std::unique_ptr<EmuPciFunction>> Functions_;
    // Functions_ by location: every register access through a base driver looks its function up.
    std::map<std::array<uint32_t, 4>, EmuPciFunction*> Index_;
    EmuPciFunction* LastFound_ = nullptr;  // the function found last: requests come in runs
    std::map<std::string, EmuDeviceModelFactory> Factories_;
};

}  // namespace emu
