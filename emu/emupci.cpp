/*
 * Turns the machine's function lines into emulated PCI functions and answers accesses to them
 * through the ECAM window, /dev/pci requests and the BAR windows. Building gives a function its
 * live bytes, a mask of writable bits and a power-on copy, which a reset restores and the listing
 * reports. Only then are its BAR windows installed and its device model made. Configuration writes
 * pass through WriteConfig, which also drives slot power, while BAR accesses go to the model. Two
 * counters tell cached pointers to look again: Generation moves when functions are added or
 * removed, Changes also when a model or power state does.
 */
#include "emupci.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "freebsd/library/freebsdpci_i.h"
#include "devices/emuadapters.h"
#include "devices/emuring.h"

namespace emu {

namespace {

// Standard capabilities have an 8-bit ID in their first byte; the extended ones below have a
// 16-bit ID in the low half of their header. The two number spaces are separate, so equal values
// do not name the same capability.
constexpr uint8_t kCapPm = 0x01, kCapMsi = 0x05, kCapPcix = 0x07, kCapPcie = 0x10, kCapMsix = 0x11;
constexpr uint16_t kExtCapAer = 0x0001, kExtCapSerial = 0x0003, kExtCapSriov = 0x0010;
// The SR-IOV capability sits at a fixed offset (drivers of the 10G family address its fields there).

// PCI Express capability register offsets.
constexpr uint32_t kPcieCaps = 0x02, kPcieDevCaps = 0x04, kPcieDevCtl = 0x08, kPcieLinkCaps = 0x0C, kPcieLinkCtl = 0x10,
                   kPcieLinkStatus = 0x12, kPcieSlotCaps = 0x14, kPcieSlotCtl = 0x18, kPcieSlotStatus = 0x1A,
                   kPcieSize = 0x3C;
// Set means power off: a write that turns this bit from 0 to 1 cuts the slot's power, and the
// opposite change restores it.
constexpr uint16_t kSlotCtlPowerOff = 1u << 10;
constexpr uint16_t kSlotStatusPresence = 1u << 6;
// PCI status register (offset 0x06): its error bits (8 and 11-15) are cleared by writing 1.
constexpr uint32_t kStatusRegister = 0x06;
constexpr uint16_t kStatusWriteOneToClear = 0xF900;

// The largest memory BAR a machine line may give: a mapping of the whole window must stay an
// allocation the emulator can make.
constexpr uint64_t kMaxMemoryBarSize = 256ULL << 20;
// The PCI limit for one I/O BAR, in ports.
constexpr uint64_t kMaxIoBarSize = 256;
constexpr uint64_t kIoSpaceEnd = 0x10000;
// One segment in full: 256 buses x 32 devices x 8 functions x 4 KiB.
constexpr uint64_t kEcamWindowSize = 256ULL << 20;
constexpr uint64_t kMaxDriverUnit = 0x7FFFFFFF;
// Knob names read for every function, made once (too long to be stored in place).
const std::string kExtcapListFault = "extcap_list_fault", kConfigReadFault = "config_read_fault",
                  kConfigReadFaultFrom = "config_read_fault_from", kConfigWriteFault = "config_write_fault";

// Stores the low bytes of value in little-endian order and drops the rest. There is no bounds
// check, so the caller must keep offset + width inside the space.
void Put(EmuConfigBytes& space, uint32_t offset, int width, uint64_t value) {
    for (int i = 0; i < width; ++i) space[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Zero needs its own test, since 0 & (0 - 1) is 0 as well and would pass for a power of two.
bool IsPowerOfTwo(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

// Max Payload Size field for a size in bytes (128 << field); a size of no field refuses the line.
uint32_t PayloadField(const EmuFunctionDesc& desc, const char* key, uint64_t bytes) {
    // The sizes tried are 128, 256, 512, 1024, 2048 and 4096; 512 gives field 2.
    for (uint32_t field = 0; field <= 5; ++field)
        if ((128ULL << field) == bytes) return field;
    desc.Refuse(std::string(key) + ": not a payload size (128 to 4096)");
    // Building goes on with the smallest size; the callers of Build look at Desc.Error afterwards.
    return 0;
}

// Orders by segment, then bus, device and function. /dev/pci lists the functions in this order.
bool LocationLess(const EmuPciLocation& a, const EmuPciLocation& b) {
    return std::tie(a.Segment, a.Bus, a.Device, a.Function) < std::tie(b.Segment, b.Bus, b.Device, b.Function);
}

}  // namespace

std::string EmuMachineHex(uint64_t value) {
    // "0x", at most 16 digits and the terminator take 19 characters.
    char text[24];
    std::snprintf(text, sizeof(text), "0x%llX", static_cast<unsigned long long>(value));
    return text;
}

// The packed form has the segment in bits 31:24, the function in 15:13, the device in 12:8 and the
// bus in 7:0; bits 23:16 are ignored. 0x2305 is bus 5, device 3, function 1.
EmuPciLocation EmuPciLocation::FromPacked(uint32_t packed) {
    return EmuPciLocation{packed >> 24, packed & 0xFF, (packed >> 8) & 0x1F, (packed >> 13) & 0x7};
}

// Inverse of FromPacked for fields within their widths. Wider values are cut, so segment 256 packs
// like segment 0.
uint32_t EmuPciLocation::Packed() const {
    return (Segment & 0xFF) << 24 | (Function & 7) << 13 | (Device & 0x1F) << 8 | (Bus & 0xFF);
}

// The functions given to the host capture this bus, so it must outlive their use. All lines are
// read before any window or model is made, which keeps a function replaced by a later line from
// leaving windows behind.
EmuPciBus::EmuPciBus(EmuHost& host) : Host_(host) {
    // The upper limit keeps the last byte of the window within 64 bits.
    EcamBase_ = host.Machine().GetNumber("ecam_base", kEmuDefaultEcamBase, UINT64_MAX - (kEcamWindowSize - 1));
    ListFault = EmuReadFaultKnob(host.Machine(), "pci_list_fault", {"changed", "error", "fail"});

    // Comes before the functions are built, because CreateModel looks the factory up by name and
    // leaves the function without a model when there is none.
    RegisterDeviceModels(*this);
    for (const auto& desc : host.Machine().Functions) {
        auto function = std::make_unique<EmuPciFunction>();
        function->Desc = desc;
        function->Location = EmuPciLocation{desc.Segment, desc.Bus, desc.Device, desc.Function};
        Build(*function);
        if (!function->Desc.Error.empty()) host.RefuseMachine(function->Desc.Error);
        // A later line for the same location replaces the earlier function.
        Functions_.erase(std::remove_if(Functions_.begin(), Functions_.end(),
                                        [&](const auto& f) { return f->Location == function->Location; }),
                         Functions_.end());
        Functions_.push_back(std::move(function));
        // The function found last may be the one just erased. The index can hold plain pointers
        // because each function is its own heap object and stays put when the vector grows or is
        // sorted.
        LastFound_ = nullptr;
        Index_[Key(Functions_.back()->Location)] = Functions_.back().get();
    }
    Sort();
    UpdateMultiFunctionBits();
    for (auto& function : Functions_) {
        InstallWindows(*function);
        CreateModel(*function);
    }
    // Waits until all functions exist, as SetSlotPower walks the whole list to find those behind
    // the bridge.
    for (auto& function : Functions_) {
        if (function->HasSlot && function->Desc.Get("slot_power") == "off") SetSlotPower(*function, false);
    }

    host.Node("/dev/pci").Ioctl = [this](uint64_t request, void* argument, int32_t& error) {
        return PciIoctl(request, argument, error);
    };
    host.AddDeviceRegion(
        EcamBase_, kEcamWindowSize,
        [this](uint64_t offset, int width) {
            // An offset holds the bus in bits 27:20, the device in 19:15, the function in 14:12
            // and the register in 11:0. 0x518010 is bus 5, device 3, function 0, register 0x10.
            // Only segment 0 can be reached this way.
            EmuPciLocation where{0, static_cast<uint32_t>(offset >> 20), static_cast<uint32_t>(offset >> 15) & 31,
                                 static_cast<uint32_t>(offset >> 12) & 7};
            return ReadConfig(where, static_cast<uint32_t>(offset & 0xFFF), width);
        },
        [this](uint64_t offset, int width, uint32_t value) {
            EmuPciLocation where{0, static_cast<uint32_t>(offset >> 20), static_cast<uint32_t>(offset >> 15) & 31,
                                 static_cast<uint32_t>(offset >> 12) & 7};
            WriteConfig(where, static_cast<uint32_t>(offset & 0xFFF), width, value);
        });

    // A mapping of the window starts out holding the configuration contents, so that a plain
    // memory copy out of it reads them as it would from the real window.
    EmuNode& mem = host.Node("/dev/mem");
    // The earlier handler is kept by value and still makes the mapping; the new one only fills in
    // the contents.
    auto previous = mem.Mmap;
    mem.Mmap = [this, previous](size_t length, uint64_t offset, int32_t& error) -> void* {
        if (!previous) {
            error = KOP_HOST_ENODEV;
            return nullptr;
        }
        void* address = previous(length, offset, error);
        EmuRegion* region = address ? Host_.FindRegion(offset, length) : nullptr;
        // Mappings of other regions are passed on as they came, and so is a failed one, whose
        // address is null.
        if (region != nullptr && region->Base == EcamBase_ && !region->Ram) SnapshotWindow(address, offset, length);
        return address;
    };
}

EmuPciBus::~EmuPciBus() = default;

// Fills a mapping dword by dword through ReadConfig, so absent and powered-off functions show up
// as all ones. The physical address must lie in the window and be dword-aligned, or a read would
// straddle two registers.
void EmuPciBus::SnapshotWindow(void* address, uint64_t physical, size_t length) {
    auto* bytes = static_cast<uint8_t*>(address);
    for (size_t i = 0; i < length; i += 4) {
        uint64_t offset = physical - EcamBase_ + i;
        EmuPciLocation where{0, static_cast<uint32_t>(offset >> 20), static_cast<uint32_t>(offset >> 15) & 31,
                             static_cast<uint32_t>(offset >> 12) & 7};
        uint32_t value = ReadConfig(where, static_cast<uint32_t>(offset & 0xFFF), 4);
        // The last copy is cut to what is left: with a length of 10 it moves 2 bytes.
        std::memcpy(bytes + i, &value, length - i < 4 ? length - i : 4);
    }
}

// ---- building a configuration space ----

namespace {

// The BARs a line gives, in their registers; a refused BAR is left out.
void BuildBars(EmuPciFunction& f, bool bridge) {
    const EmuFunctionDesc& d = f.Desc;
    auto& c = f.Config;
    auto& w = f.Writable;
    // In a bridge's header the bytes from 0x18 on are bus numbers, so only two BAR registers
    // exist.
    int bar_count = bridge ? 2 : 6;
    for (int i = 0; i < 6; ++i) {
        const std::string key = {'b', 'a', 'r', static_cast<char>('0' + i)};
        if (!d.Has(key)) continue;
        if (i >= bar_count) {
            d.Refuse(key + ": a bridge has bar0 and bar1 only");
            continue;
        }
        std::string text = d.Get(key);
        auto first = text.find(':');
        // Without a first colon the search starts at npos and finds nothing, so both positions are
        // npos. The test below checks them before it cuts the text.
        auto second = text.find(':', first == std::string::npos ? first : first + 1);
        EmuBar bar;
        bar.Index = i;
        if (first == std::string::npos || second == std::string::npos ||
            !ParseMachineNumber(text.substr(first + 1, second - first - 1), 0, UINT64_MAX, &bar.Address) ||
            !ParseMachineNumber(text.substr(second + 1), 0, UINT64_MAX, &bar.Size)) {
            d.Refuse(key + ": KIND:ADDRESS:SIZE");
            continue;
        }
        std::string kind = text.substr(0, first);
        if (kind == "io") {
            bar.Kind = EmuBarKind::Io;
        } else if (kind == "mem32" || kind == "mem32p") {
            bar.Kind = EmuBarKind::Mem32;
        } else if (kind == "mem64" || kind == "mem64p") {
            bar.Kind = EmuBarKind::Mem64;
        } else {
            d.Refuse(key + ": unknown BAR kind '" + kind + "'");
            continue;
        }
        bar.Prefetchable = kind.back() == 'p';
        // The low bits of a BAR register are flags, 2 for I/O and 4 for memory, so a smaller
        // window could not be expressed.
        uint64_t minimum = bar.Kind == EmuBarKind::Io ? 4 : 16;
        uint64_t maximum = bar.Kind == EmuBarKind::Io ? kMaxIoBarSize : kMaxMemoryBarSize;
        // Alignment is what lets the size be read from the register: the address bits below the
        // size must be 0. Size 0 fails here too, as it is no power of two.
        if (!IsPowerOfTwo(bar.Size) || bar.Size < minimum || (bar.Address & (bar.Size - 1)) != 0) {
            d.Refuse(key + ": size must be a power of two and the address aligned to it");
            continue;
        }
        if (bar.Size > maximum) {
            d.Refuse(key + ": size above " + std::to_string(maximum) + " bytes");
            continue;
        }
        if (bar.Kind != EmuBarKind::Mem64 && bar.Address > 0xFFFFFFFFULL) {
            d.Refuse(key + ": address above 4 GiB needs mem64");
            continue;
        }
        if (bar.Kind == EmuBarKind::Io && bar.Address + bar.Size > kIoSpaceEnd) {
            d.Refuse(key + ": I/O ports end at 0xFFFF");
            continue;
        }
        // Keeps address + size from wrapping to a low address.
        if (bar.Address > UINT64_MAX - bar.Size) {
            d.Refuse(key + ": the window runs past the end of the address space");
            continue;
        }
        uint32_t reg = 0x10 + 4 * static_cast<uint32_t>(i);
        // Used as the write mask, this makes BAR sizing work. For a 16 KiB mem32 window it is
        // 0xFFFFC000 in the low half: a driver that writes all ones reads 0xFFFFC000 back, and the
        // lowest set address bit is the size.
        uint64_t size_mask = ~(bar.Size - 1);
        if (bar.Kind == EmuBarKind::Io) {
            // Bit 0 marks I/O space. It is outside the write mask, so drivers cannot change it.
            Put(c, reg, 4, (bar.Address & 0xFFFFFFFC) | 1);
            Put(w, reg, 4, size_mask & 0xFFFFFFFC);
        } else {
            // Value 4 is the 64-bit type in bits 2:1, value 8 the prefetchable bit. A mem64p BAR
            // has 0xC in its low four bits.
            uint32_t flags = (bar.Kind == EmuBarKind::Mem64 ? 4u : 0u) | (bar.Prefetchable ? 8u : 0u);
            Put(c, reg, 4, (bar.Address & 0xFFFFFFF0) | flags);
            Put(w, reg, 4, size_mask & 0xFFFFFFF0);
            // A 64-bit BAR takes the next register as its high half; in the last position
            // there is none.
            if (bar.Kind == EmuBarKind::Mem64 && i + 1 < bar_count) {
                const char next[] = {'b', 'a', 'r', static_cast<char>('1' + i)};
                if (d.Has(std::string_view(next, sizeof(next)))) d.Refuse(key + ": the next BAR is its high half");
                Put(c, reg + 4, 4, bar.Address >> 32);
                Put(w, reg + 4, 4, size_mask >> 32);
                // Skips the register just used as the high half, so that it is not taken for a BAR
                // of its own.
                ++i;
            }
        }
        // The windows are installed from this record. A later write to the BAR register changes
        // the configuration bytes but not the record, so WriteConfig by itself does not move a
        // window.
        f.Bars.push_back(bar);
    }
}

// The standard capabilities from 0x40, in the order the line gives; whether AER is among them.
bool BuildCapabilities(EmuPciFunction& f, bool bridge) {
    const EmuFunctionDesc& d = f.Desc;
    auto& c = f.Config;
    auto& w = f.Writable;
    std::vector<std::string> caps;
    {
        const std::string list = d.Get("caps");
        // Splits the list at commas and drops empty entries, so "pm,,msi" gives two names.
        for (size_t start = 0; start < list.size();) {
            size_t comma = std::min(list.find(',', start), list.size());
            if (comma > start) caps.push_back(list.substr(start, comma - start));
            start = comma + 1;
        }
    }
    // The place for the next capability. It only grows, which keeps capabilities from overlapping:
    // with "pm,msi@0x50", pm takes 0x40 to 0x47, msi starts at 0x50 and the next one would follow
    // at 0x68.
    uint32_t offset = 0x40;
    uint32_t first = 0, last = 0;
    bool aer = false;
    f.HasSlot = bridge && d.Has("slot");
    for (const auto& entry : caps) {
        // NAME@OFFSET places the capability at that offset; without it, it follows the one before.
        const size_t at = entry.find('@');
        const std::string name = entry.substr(0, at);
        if (at != std::string::npos) {
            uint64_t placed = 0;
            if (name == "aer" || !ParseMachineNumber(entry.substr(at + 1), 0x40, 0xFC, &placed) || (placed & 3) != 0 ||
                placed < offset) {
                d.Refuse("caps: " + entry + ": a dword-aligned offset from 0x40, at or past the capability before it");
                continue;
            }
            offset = static_cast<uint32_t>(placed);
        }
        // AER is an extended capability and takes no room here; the caller passes the result on to
        // BuildExtendedCapabilities.
        if (name == "aer") {
            aer = true;
            continue;
        }
        // The standard capabilities must fit below the extended ones at 0x100.
        uint32_t room = name == "pm" || name == "pcix" ? 8
                        : name == "msi"                 ? 24
                        : name == "msix"                ? 12
                        : name == "pcie"                ? kPcieSize
                                                        : 0;
        // An unknown name has room 0 and passes this test, so that it gets its own refusal further
        // down.
        if (room != 0 && offset + room > 0x100) {
            d.Refuse("caps: the capabilities do not fit below offset 0x100");
            break;
        }
        uint32_t size = 0;
        uint8_t id = 0;
        if (name == "pm") {
            id = kCapPm;
            size = 8;
            Put(c, offset + 2, 2, 0x0003);  // version 3
            Put(w, offset + 4, 1, 0x03);    // power state
        } else if (name == "msi") {
            id = kCapMsi;
            size = 24;
            Put(c, offset + 2, 2, 0x0180);  // 64-bit address, per-vector masking
            Put(w, offset + 2, 1, 0x71);    // enable, multiple message enable
            // The two low address bits stay 0, since a message address is dword-aligned.
            Put(w, offset + 4, 4, 0xFFFFFFFC);
            Put(w, offset + 8, 4, 0xFFFFFFFF);
            Put(w, offset + 12, 2, 0xFFFF);
            // The per-vector mask bits. The pending bits in the dword after them stay read-only.
            Put(w, offset + 16, 4, 0xFFFFFFFF);
        } else if (name == "msix") {
            id = kCapMsix;
            size = 12;
            // The field holds the count less one: 64 vectors are stored as 63. The minimum of 1
            // keeps the subtraction from going below 0.
            Put(c, offset + 2, 2, d.GetNumber("msix_vectors", 64, 2048, 1) - 1);  // table size field: 11 bits
            Put(w, offset + 3, 1, 0xC0);  // enable, function mask
            // Table and pending-bit array: the low three bits of each dword choose the BAR, here
            // BAR 0, and the rest is the offset in it, 0x8000 and 0x9000.
            Put(c, offset + 4, 4, 0x00008000);
            Put(c, offset + 8, 4, 0x00009000);
        } else if (name == "pcix") {
            id = kCapPcix;
            size = 8;
        } else if (name == "pcie") {
            id = kCapPcie;
            size = kPcieSize;
            // WriteConfig and SetSlotPower find the slot registers from this offset.
            f.PcieCapability = offset;
            // Port type 0 is an endpoint; a bridge gets the type its "port" key names.
            uint32_t port_type = 0;
            if (bridge) {
                std::string port = d.Get("port", "downstream");
                port_type = port == "root" ? 4 : port == "upstream" ? 5 : port == "downstream" ? 6 : 0xFF;
                if (port_type == 0xFF) {
                    d.Refuse("port: root, upstream or downstream");
                    port_type = 6;
                }
            }
            // Capability version 2 in the low bits, the port type in bits 7:4 and "slot
            // implemented" in bit 8. A downstream port with a slot reads 0x162.
            Put(c, offset + kPcieCaps, 2, 2 | port_type << 4 | (f.HasSlot ? 0x100 : 0));
            uint64_t payload = d.GetNumber("max_payload", 128);
            uint32_t field = PayloadField(d, "max_payload", payload);
            // The default is at least 512 and grows with max_payload, so a line that gives only
            // max_payload=1024 is accepted.
            uint32_t supported = PayloadField(d, "max_payload_supported",
                                              d.GetNumber("max_payload_supported", std::max<uint64_t>(512, payload)));
            if (supported < field) d.Refuse("max_payload above max_payload_supported");
            Put(c, offset + kPcieDevCaps, 4, supported);
            // Read requests of 512 bytes (field 2 in bits 14:12), no-snoop and relaxed ordering
            // enabled, and the payload field in bits 7:5. A payload of 256 gives 0x2830.
            Put(c, offset + kPcieDevCtl, 2, 2u << 12 | 1u << 11 | field << 5 | 1u << 4);
            Put(w, offset + kPcieDevCtl, 2, 0x7FFF);
            uint32_t speed = static_cast<uint32_t>(d.GetNumber("link_speed", 3, 0xF));
            uint32_t width = static_cast<uint32_t>(d.GetNumber("link_width", 8, 0x3F));
            // Speed in the low four bits, width above them: the defaults 3 and 8 give 0x83. The
            // link status below repeats the value, so the link appears trained to its full
            // ability.
            Put(c, offset + kPcieLinkCaps, 4, speed | width << 4);
            Put(w, offset + kPcieLinkCtl, 2, 0x0FFF);
            Put(c, offset + kPcieLinkStatus, 2, speed | width << 4);
            if (f.HasSlot) {
                auto flag = [&](const char* key) { return d.GetFlag(key, false) ? 1u : 0u; };
                uint32_t power_indicator = flag("power_indicator");
                uint32_t attention_indicator = flag("attention_indicator");
                // The flags sit at their register positions, with the slot number from bit 19 up.
                // Slot 5 with only a power controller gives 0x280002.
                uint32_t slot_caps = flag("attention_button") | flag("power_controller") << 1 |
                                     attention_indicator << 3 | power_indicator << 4 | flag("hotplug") << 6 |
                                     static_cast<uint32_t>(d.GetNumber("slot", 0, 0x1FFF)) << 19;
                Put(c, offset + kPcieSlotCaps, 4, slot_caps);
                // An indicator field holds 1 for on and 3 for off: attention starts off, power on.
                // Bit 10 stays clear, so the slot starts powered.
                uint32_t control = (attention_indicator ? 3u << 6 : 0u) | (power_indicator ? 1u << 8 : 0u);
                Put(c, offset + kPcieSlotCtl, 2, control);
                f.SlotPowerFault = EmuReadFaultKnob(d, "slot_power_fault", {"stuck"});
                Put(w, offset + kPcieSlotCtl, 2, 0x1FFF);
                f.CardPresent = d.GetFlag("card_present", true);
                Put(c, offset + kPcieSlotStatus, 2, f.CardPresent ? kSlotStatusPresence : 0);
            }
        } else {
            d.Refuse("caps: unknown capability '" + name + "'");
            continue;
        }
        c[offset] = id;
        // Links the capability into the list: the one before it gets this offset in its next byte,
        // and the first goes to 0x34 after the loop. The last one's next byte stays 0, which ends
        // the list.
        if (last != 0) c[last + 1] = static_cast<uint8_t>(offset);
        if (first == 0) first = offset;
        last = offset;
        // Moves past this capability and rounds up to a dword, as list pointers must be
        // dword-aligned.
        offset = (offset + size + 3) & ~3u;
    }
    if (first != 0) {
        c[0x34] = static_cast<uint8_t>(first);
        c[0x06] |= 0x10;  // status: capability list
        // The fault closes the list into a ring, so that a walk without a limit does not end. A
        // negative result of Take means no fault.
        if (EmuReadFaultKnob(d, "cap_list_fault", {"loop"}).Take() >= 0) c[last + 1] = static_cast<uint8_t>(first);
    }
    return aer;
}

// The SR-IOV capability's fields: capabilities, control (bits 0 VF enable, 3 VF memory space),
// initial and total VFs, NumVFs, first-VF offset and stride, VF device ID, page sizes.
void BuildSriov(EmuPciFunction& f, uint32_t at) {
    const EmuFunctionDesc& d = f.Desc;
    auto& c = f.Config;
    auto& w = f.Writable;
    f.SriovCapability = at;
    const uint64_t total = d.GetNumber("sriov", 0, 0xFFFF, 1);
    // Initial and total VFs are equal, so all VFs are there from the start.
    Put(c, at + kSriovInitialVfs, 2, total);
    Put(c, at + kSriovTotalVfs, 2, total);
    // VF n has the routing ID of its physical function + offset + n x stride. With the defaults
    // the first VF is 0x80 above it and the second 0x82.
    Put(c, at + kSriovFirstOffset, 2, d.GetNumber("sriov_offset", 0x80, 0xFFFF, 1));
    Put(c, at + kSriovStride, 2, d.GetNumber("sriov_stride", 2, 0xFFFF, 1));
    Put(c, at + kSriovVfDevice, 2, d.GetNumber("sriov_device", 0, 0xFFFF));
    // Bit n stands for pages of 4 KiB << n. The same mask serves as the write mask of the system
    // page size, so a size that is not offered cannot be set.
    Put(c, at + 0x1C, 4, 0x553);  // supported page sizes: 4 KiB to 4 MiB
    Put(c, at + 0x20, 4, 0x1);    // system page size 4 KiB
    // Only these two control bits can be changed; the other bits of the register ignore writes.
    Put(w, at + kSriovControl, 1, kSriovVfEnable | kSriovVfMemory);
    Put(w, at + kSriovNumVfs, 2, 0xFFFF);
    Put(w, at + 0x20, 4, 0x553);
}

// The extended capabilities from 0x100; SR-IOV at its fixed offset after them, reached from a null
// capability at 0x100 when it is the only one.
void BuildExtendedCapabilities(EmuPciFunction& f, bool aer) {
    const EmuFunctionDesc& d = f.Desc;
    auto& c = f.Config;
    std::vector<std::pair<uint16_t, uint32_t>> extended;  // id, size
    // Read ahead of the list, because the fault applies even when the function has no extended
    // capability.
    const bool loop = EmuReadFaultKnob(d, kExtcapListFault, {"loop"}).Take() >= 0;
    if (aer) extended.emplace_back(kExtCapAer, 0x48);
    if (d.Has("serial")) extended.emplace_back(kExtCapSerial, 0x0C);
    const bool sriov = d.Has("sriov");
    // The extended list must begin at 0x100, so an empty entry (ID 0, version 0) stands there to
    // lead to SR-IOV.
    if (sriov && extended.empty()) extended.emplace_back(0, 4);
    uint32_t ext = 0x100;
    for (size_t i = 0; i < extended.size(); ++i) {
        // The next offset is the following entry, then SR-IOV, then 0 for the end. With AER and a
        // serial number, AER at 0x100 points to 0x148.
        uint32_t next = i + 1 < extended.size() ? ext + extended[i].second : sriov ? kSriovOffset : 0;
        uint32_t version = extended[i].first == kExtCapAer ? 2 : extended[i].first == 0 ? 0 : 1;
        // The first capability then points to itself.
        if (i == 0 && loop) next = 0x100;
        // The ID is in bits 15:0, the version in 19:16 and the next offset in 31:20. AER followed
        // by a serial number reads 0x14820001.
        Put(c, ext, 4, extended[i].first | version << 16 | next << 20);
        if (extended[i].first == kExtCapSerial) {
            f.SerialCapability = ext;
            // The serial number is stored with its low dword first.
            Put(c, ext + 4, 4, d.GetNumber("serial", 0) & 0xFFFFFFFF);
            Put(c, ext + 8, 4, d.GetNumber("serial", 0) >> 32);
        }
        ext += extended[i].second;
    }
    // With no capability to bend, a lone AER header that points to itself is put at 0x100. SR-IOV
    // cannot be present here, since it would have added the empty entry above.
    if (extended.empty() && loop) Put(c, 0x100, 4, 0x1u | 1u << 16 | 0x100u << 20);
    if (sriov) {
        // AER and the serial number together end at 0x154; they must not run into SR-IOV.
        static_assert(0x100 + 0x48 + 0x0C <= kSriovOffset);
        Put(c, kSriovOffset, 4, kExtCapSriov | 1u << 16);
        BuildSriov(f, kSriovOffset);
    }
}

}  // namespace

// Fills a new function's configuration bytes and write mask from its line; bits absent from the
// mask are read-only to WriteConfig. Refused values do not stop it, so the caller must check
// Desc.Error before using the function.
void EmuPciBus::Build(EmuPciFunction& f) {
    const EmuFunctionDesc& d = f.Desc;
    // f is newly made: its spaces are zero and it has no BARs yet.
    auto& c = f.Config;
    auto& w = f.Writable;

    uint64_t header = d.GetNumber("header", 0, 1);
    bool bridge = header == 1;
    Put(c, 0x00, 2, d.GetNumber("vendor", 0x7A00, 0xFFFF));
    Put(c, 0x02, 2, d.GetNumber("device", 0x0001, 0xFFFF));
    Put(w, 0x04, 2, 0x0547);  // command: I/O, memory, bus master, parity, SERR, INTx disable
    Put(c, 0x08, 1, d.GetNumber("revision", 0, 0xFF));
    // Three bytes from 0x09: programming interface, subclass and class. The default 0x020000, an
    // Ethernet controller, puts 0x02 at 0x0B.
    Put(c, 0x09, 3, d.GetNumber("class", bridge ? 0x060400 : 0x020000, 0xFFFFFF));
    Put(w, 0x0C, 2, 0xFFFF);  // cache line size, latency timer
    c[0x0E] = static_cast<uint8_t>(header);
    Put(c, 0x3C, 1, d.GetNumber("irq", 0x0B, 0xFF));
    // Interrupt pin INTA.
    Put(c, 0x3D, 1, 1);
    Put(w, 0x3C, 1, 0xFF);

    BuildBars(f, bridge);

    if (bridge) {
        // On bus 255 the default wraps to 0, which SetSlotPower takes as no bus behind the bridge.
        uint64_t secondary = d.GetNumber("secondary", (f.Location.Bus + 1) & 0xFF, 0xFF);
        c[0x18] = static_cast<uint8_t>(f.Location.Bus);
        c[0x19] = static_cast<uint8_t>(secondary);
        // By default a single bus lies behind the bridge. These bytes decide which functions a
        // slot's power reaches.
        c[0x1A] = static_cast<uint8_t>(d.GetNumber("subordinate", secondary, 0xFF));
        Put(w, 0x18, 3, 0xFFFFFF);
        Put(w, 0x3E, 2, 0x0FFF);  // bridge control
    } else {
        // The subsystem IDs exist only in a type 0 header; a bridge has other registers at these
        // offsets.
        Put(c, 0x2C, 2, d.GetNumber("subvendor", 0, 0xFFFF));
        Put(c, 0x2E, 2, d.GetNumber("subdevice", 0, 0xFFFF));
    }

    const bool aer = BuildCapabilities(f, bridge);
    BuildExtendedCapabilities(f, aer);

    f.ModelName = d.Get("model");
    f.DriverName = d.Get("driver");
    f.DriverUnit = d.GetNumber("unit", 0, kMaxDriverUnit);
    f.ConfigReadFault = EmuReadFaultKnob(d, kConfigReadFault, {"fail"});
    // Rounded down to a dword, as the read path compares it with the dword that holds the
    // register.
    f.ConfigReadFaultFrom =
        static_cast<uint32_t>(EmuReadCompanion(d, kConfigReadFaultFrom, f.ConfigReadFault, 0, kEmuConfigSize - 1)) &
        ~3u;
    f.ConfigWriteFault = EmuReadFaultKnob(d, kConfigWriteFault, {"fail"});
    // Must follow all the steps above: whatever is missing from this copy is lost at the next
    // reset.
    f.PowerOn = c;
}

void EmuPciBus::Sort() {
    std::stable_sort(Functions_.begin(), Functions_.end(),
                     [](const auto& a, const auto& b) { return LocationLess(a->Location, b->Location); });
}

// Sets bit 7 of the header type on functions that share their device with another one and clears
// it on the rest, so it must run after each change of the list. Scans stop at function 0 when the
// bit is clear. Both copies are changed: the live one for reads, the power-on one for resets and
// the listing.
void EmuPciBus::UpdateMultiFunctionBits() {
    for (auto& f : Functions_) {
        bool multi = std::any_of(Functions_.begin(), Functions_.end(), [&](const auto& other) {
            return other.get() != f.get() && other->Location.Segment == f->Location.Segment &&
                   other->Location.Bus == f->Location.Bus && other->Location.Device == f->Location.Device;
        });
        for (auto* space : {&f->Config, &f->PowerOn}) {
            if (multi) {
                (*space)[0x0E] |= 0x80;
            } else {
                (*space)[0x0E] &= 0x7F;
            }
        }
    }
}

// ---- BAR windows and models ----

namespace {

// A memory BAR's window: its function found again only after the bus changed (a poll reads one
// register many thousand times); a removed, replaced or powered-off function answers all ones.
class BarWindow final : public EmuWindowHandler {
public:
    BarWindow(EmuPciBus& bus, EmuPciLocation where, int index) : Bus_(bus), Where_(where), Index_(index) {}
    uint32_t WindowRead(uint64_t offset, int width) override {
        EmuDeviceModel* model = Model();
        // All ones is what a bus returns when no device answers.
        return model != nullptr ? model->ReadRegister(Index_, offset, width) : EmuWidthMask(width);
    }
    void WindowWrite(uint64_t offset, int width, uint32_t value) override {
        if (EmuDeviceModel* model = Model()) model->WriteRegister(Index_, offset, width, value);
    }
    // Hands out direct pointers so that a caller can go around this object. They hold only while
    // the Changes counter has the value stored with them: removing the function frees both the
    // model and the power flag, so the counter must be compared before either is used. False means
    // there is no model to reach now.
    bool Road(EmuWindowRoad& road) override {
        EmuDeviceModel* model = Model();
        if (model == nullptr) return false;
        road = EmuWindowRoad{model, Index_, &Function_->Powered, &Bus_.Changes, Bus_.Changes};
        return true;
    }

private:
    // The function is looked up again only when Generation has moved, and a function is not freed
    // without moving it. Power and model are tested on each call, so changing them needs no new
    // lookup.
    EmuDeviceModel* Model() {
        if (Generation_ != Bus_.Generation) [[unlikely]] {
            Function_ = Bus_.Find(Where_);
            Generation_ = Bus_.Generation;
        }
        return Function_ != nullptr && Function_->Powered ? Function_->Model.get() : nullptr;
    }
    EmuPciBus& Bus_;
    EmuPciLocation Where_;
    int Index_;
    EmuPciFunction* Function_ = nullptr;
    uint32_t Generation_ = 0;
};

}  // namespace

void EmuPciBus::InstallWindows(EmuPciFunction& f) {
    for (const auto& bar : f.Bars) {
        // Address 0 means the BAR is not assigned; RemoveWindows must skip the same BARs.
        if (bar.Address == 0) continue;
        EmuPciLocation where = f.Location;
        int index = bar.Index;
        if (bar.Kind == EmuBarKind::Io) {
            uint32_t base = static_cast<uint32_t>(bar.Address);
            EmuPortRange range;
            range.Base = base;
            range.Count = static_cast<uint32_t>(bar.Size);
            // Port ranges stay with the host; a removed or replaced function answers all ones.
            auto model_of = [this, where, index, base](uint32_t port) -> EmuDeviceModel* {
                // Looked up by location at each access, because the port range outlives the
                // function. Another function may have taken the place, so its BAR must have the
                // same index, kind and base before the port is passed to its model.
                EmuPciFunction* fn = Find(where);
                if (fn == nullptr || !fn->Powered || !fn->Model) return nullptr;
                for (const auto& b : fn->Bars)
                    if (b.Index == index && b.Kind == EmuBarKind::Io && b.Address == base && port - base < b.Size)
                        return fn->Model.get();
                return nullptr;
            };
            range.Read = [model_of, index, base](uint32_t port, int width) {
                EmuDeviceModel* model = model_of(port);
                return model ? model->ReadRegister(index, port - base, width) : EmuWidthMask(width);
            };
            range.Write = [model_of, index, base](uint32_t port, int width, uint32_t value) {
                if (EmuDeviceModel* model = model_of(port)) model->WriteRegister(index, port - base, width, value);
            };
            Host_.AddPortRange(std::move(range));
        } else {
            // The window's handler, kept alive by the region's function objects (which answer as it
            // does, for a caller holding the region rather than a mapping).
            auto window = std::make_shared<BarWindow>(*this, where, index);
            EmuRegion& region = Host_.AddDeviceRegion(
                bar.Address, bar.Size,
                [window](uint64_t offset, int width) { return window->WindowRead(offset, width); },
                [window](uint64_t offset, int width, uint32_t value) { window->WindowWrite(offset, width, value); });
            region.Handler = window.get();
        }
    }
}

// Undoes InstallWindows for memory BARs, by base address. Port ranges stay and find out for
// themselves that the function has gone.
void EmuPciBus::RemoveWindows(EmuPciFunction& f) {
    for (const auto& bar : f.Bars)
        if (bar.Kind != EmuBarKind::Io && bar.Address != 0) Host_.RemoveRegion(bar.Address);
}

// Does nothing when a model is there already. A name without a factory leaves the function without
// a model: its registers read all ones until RegisterModelFactory supplies one.
void EmuPciBus::CreateModel(EmuPciFunction& f) {
    if (f.Model || f.ModelName.empty()) return;
    auto factory = Factories_.find(f.ModelName);
    if (factory != Factories_.end()) f.Model = factory->second(Host_, f);
    ++Changes;
}

// Takes ownership and destroys the model before it. Moving Changes makes roads to the old model
// stale.
void EmuPciBus::AttachModel(EmuPciFunction& function, std::unique_ptr<EmuDeviceModel> model) {
    function.Model = std::move(model);
    ++Changes;
}

// Replaces a factory of the same name. Functions that were waiting for it get their model now,
// while those that have one keep it.
void EmuPciBus::RegisterModelFactory(const std::string& name, EmuDeviceModelFactory factory) {
    Factories_[name] = std::move(factory);
    for (auto& f : Functions_)
        if (f->ModelName == name) CreateModel(*f);
}

// ---- functions at run time ----

EmuPciFunction* EmuPciBus::FindIndexed(const EmuPciLocation& location) {
    auto it = Index_.find(Key(location));
    if (it == Index_.end()) return nullptr;
    // Remembers the hit for the quick path in ConfigRequest. A miss leaves the remembered function
    // as it was.
    return LastFound_ = it->second;
}

// Must follow any insertion or removal, before the next lookup, since both the index and the
// remembered function are plain pointers.
void EmuPciBus::Reindex() {
    LastFound_ = nullptr;
    Index_.clear();
    for (auto& f : Functions_) Index_[Key(f->Location)] = f.get();
}

// Adds a function while the machine runs, replacing the one at its location. The function must be
// in the index before its windows and model are made, because these find it by location. The
// reference stays valid until the function is removed, as sorting moves only the pointers. A
// refused line ends the program.
EmuPciFunction& EmuPciBus::AddFunction(const EmuFunctionDesc& desc) {
    EmuPciLocation where{desc.Segment, desc.Bus, desc.Device, desc.Function};
    RemoveFunction(where);
    auto function = std::make_unique<EmuPciFunction>();
    function->Desc = desc;
    function->Location = where;
    Build(*function);
    if (!function->Desc.Error.empty()) {
        std::fprintf(stderr, "emulated machine: %s\n", function->Desc.Error.c_str());
        std::abort();
    }
    EmuPciFunction& added = *function;
    Functions_.push_back(std::move(function));
    Reindex();
    Sort();
    UpdateMultiFunctionBits();
    InstallWindows(added);
    CreateModel(added);
    // Makes BAR windows look their function up again and a listing in progress report that the
    // list changed.
    ++Generation;
    ++Changes;
    return added;
}

// The line holds the keys only, as the word "function" is put in front here. It must give exactly
// one function.
EmuPciFunction& EmuPciBus::AddFunction(const std::string& line) {
    EmuMachine machine;
    std::string error;
    if (!EmuMachine::Parse("function " + line, &machine, &error) || machine.Functions.size() != 1) {
        std::fprintf(stderr, "emulated machine: %s\n", error.c_str());
        std::abort();
    }
    return AddFunction(machine.Functions.front());
}

bool EmuPciBus::RemoveFunction(const EmuPciLocation& location) {
    auto it =
        std::find_if(Functions_.begin(), Functions_.end(), [&](const auto& f) { return f->Location == location; });
    if (it == Functions_.end()) return false;
    // Needs the function's BARs, so it comes before the erase, which frees the function and its
    // model. The others keep their order, so no sort is needed.
    RemoveWindows(**it);
    Functions_.erase(it);
    Reindex();
    // A function left alone on its device loses its multi-function bit.
    UpdateMultiFunctionBits();
    ++Generation;
    ++Changes;
    return true;
}

std::vector<EmuBar> EmuPciBus::Bars(const EmuPciLocation& location) {
    EmuPciFunction* f = Find(location);
    return f ? f->Bars : std::vector<EmuBar>{};
}

// ---- configuration space ----

void EmuPciBus::Poke(EmuPciFunction& function, uint32_t offset, int width, uint32_t value) {
    // Writes past the write mask, the clear-by-one rule of the status register and the model's
    // notice. The power-on copy is untouched, so a reset undoes the change; a write that runs past
    // the space is dropped.
    if (offset + static_cast<uint32_t>(width) > kEmuConfigSize) return;
    Put(function.Config, offset, width, value);
}

uint32_t EmuPciBus::ReadConfig(const EmuPciLocation& location, uint32_t offset, int width) {
    EmuPciFunction* f = Find(location);
    // An absent or powered-off function thus reads as vendor 0xFFFF, which scans take as no
    // device.
    if (f == nullptr || !f->Powered) return EmuWidthMask(width);
    return f->Read(offset, width);
}

// Applies a guest's write in order: bytes through the mask, then slot power, then the model.
// Writes to absent or powered-off functions, or past the space, are dropped without an error.
void EmuPciBus::WriteConfig(const EmuPciLocation& location, uint32_t offset, int width, uint32_t value) {
    EmuPciFunction* f = Find(location);
    if (f == nullptr || !f->Powered || offset + static_cast<uint32_t>(width) > kEmuConfigSize) return;
    uint32_t slot_control = f->PcieCapability + kPcieSlotCtl;
    // Read before the bytes change, since the slot's power switches on a change of the bit and not
    // on its value.
    uint16_t old_control = static_cast<uint16_t>(f->Read(slot_control, 2));
    for (int i = 0; i < width; ++i) {
        uint8_t mask = f->Writable[offset + i];
        auto byte = static_cast<uint8_t>(value >> (8 * i));
        // Bits outside the mask keep their value. Writing 0xFFFF to a command register that holds
        // 0 leaves 0x0547.
        f->Config[offset + i] = static_cast<uint8_t>((f->Config[offset + i] & ~mask) | (byte & mask));
        const uint32_t at = offset + static_cast<uint32_t>(i);
        if (at == kStatusRegister || at == kStatusRegister + 1) {
            // The mask's low byte is 0, so nothing at 0x06 is cleared and the capability-list bit
            // stays. At 0x07 the mask is 0xF9.
            auto clearable = static_cast<uint8_t>(kStatusWriteOneToClear >> (8 * (at - kStatusRegister)));
            f->Config[at] = static_cast<uint8_t>(f->Config[at] & ~(byte & clearable));
        }
    }
    // True for any overlap with the two bytes, so a dword write that covers both slot control and
    // slot status counts too.
    if (f->HasSlot && offset < slot_control + 2 && offset + width > slot_control) {
        auto control = static_cast<uint16_t>(f->Read(slot_control, 2));
        // The fault is taken only by a write that changes the power bit; other slot writes do not
        // use it up.
        if (((control ^ old_control) & kSlotCtlPowerOff) != 0 && f->SlotPowerFault.Take() >= 0) {
            control = static_cast<uint16_t>(control ^ kSlotCtlPowerOff);  // the controller ignores it
            Put(f->Config, slot_control, 2, control);
        }
        // Logs the value that took effect, so under the "stuck" fault the entry shows the old
        // power bit.
        f->SlotControlWrites.emplace_back(Host_.NowNanoseconds(), control);
        if ((control ^ old_control) & kSlotCtlPowerOff) SetSlotPower(*f, (control & kSlotCtlPowerOff) == 0);
    }
    // Comes last, so the model finds the configuration updated. It is given the value as written,
    // before masking.
    if (f->Model) f->Model->ConfigWritten(offset, width, value);
}

// Back to the state after Build: BAR, command and other writes are lost, the write mask stays. The
// model is reset last and sees the restored bytes.
void EmuPciBus::ResetFunction(EmuPciFunction& f) {
    f.Config = f.PowerOn;
    f.Powered = true;
    ++Changes;
    if (f.Model) f.Model->PowerReset();
}

// Switches the functions on the buses behind the bridge, in its segment: with secondary 2 and
// subordinate 4, those on buses 2 to 4. The range comes from the live registers, so renumbering by
// the guest counts.
void EmuPciBus::SetSlotPower(EmuPciFunction& bridge, bool on) {
    uint32_t secondary = bridge.Config[0x19], subordinate = bridge.Config[0x1A];
    for (auto& f : Functions_) {
        if (f.get() == &bridge || f->Location.Segment != bridge.Location.Segment || secondary == 0 ||
            f->Location.Bus < secondary || f->Location.Bus > subordinate)
            continue;
        // Only functions that were off are reset, so switching on twice does not disturb running
        // ones.
        if (on && !f->Powered) {
            ResetFunction(*f);
        } else if (!on) {
            // The configuration bytes are left as they are; reads answer all ones meanwhile, and
            // the reset at power-on restores them.
            f->Powered = false;
            ++Changes;
        }
    }
    uint32_t status = bridge.PcieCapability + kPcieSlotStatus;
    // Presence follows power here: it goes away with the power and returns only if the slot holds
    // a card. The mask keeps guests from writing this bit, hence the direct store.
    uint32_t value = bridge.Read(status, 2) & ~uint32_t{kSlotStatusPresence};
    if (on && bridge.CardPresent) value |= kSlotStatusPresence;
    Put(bridge.Config, status, 2, value);
    // Needed when the power goes off without a guest's write, as with slot_power=off at start.
    // When switching on, the write that asked for it has already cleared the bit.
    if (!on)
        Put(bridge.Config, bridge.PcieCapability + kPcieSlotCtl, 2,
            bridge.Read(bridge.PcieCapability + kPcieSlotCtl, 2) | kSlotCtlPowerOff);
}

// ---- "/dev/pci" ----

int EmuPciBus::PciIoctl(uint64_t request, void* argument, int32_t& error) {
    if (argument == nullptr) {
        error = KOP_HOST_EFAULT;
        return -1;
    }
    switch (request) {
        case KOP_HOST_PCIOCGETCONF:
            return ListRequest(argument, error);
        case KOP_HOST_PCIOCREAD:
        case KOP_HOST_PCIOCWRITE:
            return ConfigRequest(request, argument, error);
        default:
            error = KOP_HOST_ENOTTY;
            return -1;
    }
}

namespace {

// Compares only the fields whose flags are set, so a pattern without flags matches any function.
bool PatternMatches(const KOP_HOST_PCI_MATCH_CONF& p, const EmuPciFunction& f) {
    uint32_t flags = p.pc_flags;
    if ((flags & KOP_HOST_PCI_GETCONF_MATCH_DOMAIN) && p.pc_sel.pc_domain != f.Location.Segment) return false;
    if ((flags & KOP_HOST_PCI_GETCONF_MATCH_BUS) && p.pc_sel.pc_bus != f.Location.Bus) return false;
    if ((flags & KOP_HOST_PCI_GETCONF_MATCH_DEV) && p.pc_sel.pc_dev != f.Location.Device) return false;
    if ((flags & KOP_HOST_PCI_GETCONF_MATCH_FUNC) && p.pc_sel.pc_func != f.Location.Function) return false;
    if ((flags & KOP_HOST_PCI_GETCONF_MATCH_NAME) &&
        std::strncmp(p.pd_name, f.DriverName.c_str(), sizeof(p.pd_name)) != 0)
        return false;
    // A unit number means nothing without a driver, so a function without one does not match, even
    // for unit 0.
    if ((flags & KOP_HOST_PCI_GETCONF_MATCH_UNIT) && (f.DriverName.empty() || p.pd_unit != f.DriverUnit)) return false;
    // Vendor and device come from the power-on bytes, so a match agrees with what FillEntry
    // reports.
    uint32_t vendor = f.PowerOn[0] | f.PowerOn[1] << 8, device = f.PowerOn[2] | f.PowerOn[3] << 8;
    if ((flags & KOP_HOST_PCI_GETCONF_MATCH_VENDOR) && p.pc_vendor != vendor) return false;
    if ((flags & KOP_HOST_PCI_GETCONF_MATCH_DEVICE) && p.pc_device != device) return false;
    if ((flags & KOP_HOST_PCI_GETCONF_MATCH_CLASS) && p.pc_class != f.PowerOn[0x0B]) return false;
    return true;
}

void FillEntry(KOP_HOST_PCI_CONF& e, const EmuPciFunction& f) {
    std::memset(&e, 0, sizeof(e));
    // The system lists what it found at boot: the power-on identity.
    const auto& c = f.PowerOn;
    e.pc_sel.pc_domain = f.Location.Segment;
    e.pc_sel.pc_bus = static_cast<uint8_t>(f.Location.Bus);
    e.pc_sel.pc_dev = static_cast<uint8_t>(f.Location.Device);
    e.pc_sel.pc_func = static_cast<uint8_t>(f.Location.Function);
    e.pc_hdr = c[0x0E];
    e.pc_progif = c[0x09];
    e.pc_subclass = c[0x0A];
    e.pc_class = c[0x0B];
    e.pc_vendor = static_cast<uint16_t>(c[0] | c[1] << 8);
    e.pc_device = static_cast<uint16_t>(c[2] | c[3] << 8);
    // Bit 7 is the multi-function mark and not part of the type: 0x80 is still a type 0 header.
    if ((c[0x0E] & 0x7F) == 0) {
        e.pc_subvendor = static_cast<uint16_t>(c[0x2C] | c[0x2D] << 8);
        e.pc_subdevice = static_cast<uint16_t>(c[0x2E] | c[0x2F] << 8);
    }
    e.pc_revid = c[0x08];
    // A name too long for the field is cut and still terminated.
    std::snprintf(e.pd_name, sizeof(e.pd_name), "%s", f.DriverName.c_str());
    e.pd_unit = f.DriverName.empty() ? 0 : f.DriverUnit;
}

}  // namespace

// Lists the functions that match, in pieces as large as the caller's buffer. A result of -1 with
// an error means that the request itself failed; other troubles return 0 and are told in the
// status field, which the caller must check too.
int EmuPciBus::ListRequest(void* argument, int32_t& error) {
    auto* io = static_cast<KOP_HOST_PCI_CONF_IO*>(argument);
    ++ListRequests;
    const int fault = ListFault.Take();
    if (fault == kListFail) {
        error = KOP_HOST_EIO;
        return -1;
    }
    // Cleared first, so a return with an error status does not leave an old count behind.
    io->num_matches = 0;
    if (fault == kListChanged || fault == kListError) {
        io->status = fault == kListChanged ? KOP_HOST_PCI_GETCONF_LIST_CHANGED : KOP_HOST_PCI_GETCONF_ERROR;
        return 0;
    }
    // The pattern buffer's length must fit the pattern count exactly.
    if (io->num_patterns != 0 &&
        (io->patterns == nullptr || io->pat_buf_len != io->num_patterns * sizeof(KOP_HOST_PCI_MATCH_CONF))) {
        io->status = KOP_HOST_PCI_GETCONF_ERROR;
        return 0;
    }
    // Without room for a single entry the caller would ask for more forever.
    if (io->matches == nullptr || io->match_buf_len < sizeof(KOP_HOST_PCI_CONF)) {
        error = KOP_HOST_EINVAL;
        return -1;
    }
    // Offset 0 starts a new listing whatever generation it carries. A continued one is an index
    // into the function list and is worthless once that list has changed.
    if (io->offset != 0 && io->generation != Generation) {
        io->status = KOP_HOST_PCI_GETCONF_LIST_CHANGED;
        return 0;
    }
    uint32_t capacity = io->match_buf_len / static_cast<uint32_t>(sizeof(KOP_HOST_PCI_CONF));
    uint32_t count = 0;
    size_t position = io->offset;
    for (; position < Functions_.size(); ++position) {
        const EmuPciFunction& f = *Functions_[position];
        bool listed = io->num_patterns == 0;
        // One matching pattern is enough, and without patterns all functions are listed.
        for (uint32_t i = 0; !listed && i < io->num_patterns; ++i) listed = PatternMatches(io->patterns[i], f);
        if (!listed) continue;
        // Tested only after a match, so the position stops at the first match that had no room.
        // With room for 2 and 3 matches, the first call returns 2 and asks to go on, and the
        // second returns 1 as the last. Functions at the end that do not match cause no extra
        // call.
        if (count == capacity) break;
        FillEntry(io->matches[count++], f);
    }
    io->num_matches = count;
    io->offset = static_cast<uint32_t>(position);
    io->generation = Generation;
    io->status = position < Functions_.size() ? KOP_HOST_PCI_GETCONF_MORE_DEVS : KOP_HOST_PCI_GETCONF_LAST_DEVICE;
    return 0;
}

int EmuPciBus::ConfigRequest(uint64_t request, void* argument, int32_t& error) {
    auto* io = static_cast<KOP_HOST_PCI_IO*>(argument);
    const uint32_t reg = io->pi_reg, width = io->pi_width;
    // 1, 2 or 4 bytes (bits 1, 2 and 4 of 0x16) inside the space, aligned to their width.
    if (width > 4 || ((0x16u >> width) & 1) == 0 || uint64_t{reg} + width > kEmuConfigSize ||
        (reg & (width - 1)) != 0) {
        // Width 4 at 0xFFC is accepted, while 0xFFE is refused for its alignment.
        error = KOP_HOST_EINVAL;
        return -1;
    }
    // The common case, without a call: a read of the function read last, powered, with no read fault.
    const EmuPciFunction* f = LastFound_;
    // The remembered pointer cannot be stale, because Reindex clears it on each change of the
    // list. With a read fault set the long way is taken, where the fault is decided.
    if (request == KOP_HOST_PCIOCREAD && f != nullptr && f->Location.Bus == io->pi_sel.pc_bus &&
        f->Location.Device == io->pi_sel.pc_dev && f->Location.Function == io->pi_sel.pc_func &&
        f->Location.Segment == io->pi_sel.pc_domain && f->Powered && !f->ConfigReadFault.Set()) {
        io->pi_data = f->Read(reg, static_cast<int>(width));
        ++LastFound_->ConfigReads;
        return 0;
    }
    return ConfigRequestFound(request, *io, error);
}

int EmuPciBus::ConfigRequestFound(uint64_t request, KOP_HOST_PCI_IO& io, int32_t& error) {
    const uint32_t reg = io.pi_reg, width = io.pi_width;
    const EmuPciLocation where{io.pi_sel.pc_domain, io.pi_sel.pc_bus, io.pi_sel.pc_dev, io.pi_sel.pc_func};
    EmuPciFunction* f = Find(where);
    // PciIoctl passes only the read and write requests, so anything else here is a write.
    if (request != KOP_HOST_PCIOCREAD) {
        if (f != nullptr && f->ConfigWriteFault.Take() >= 0) {
            error = KOP_HOST_EIO;
            return -1;
        }
        // Succeeds even for an absent or powered-off function: WriteConfig drops the write, as a
        // bus would.
        WriteConfig(where, reg, static_cast<int>(width), io.pi_data);
        if (f != nullptr) ++f->ConfigWrites;
        return 0;
    }
    // The fault is used up only by reads at or past its starting dword. With a start of 0x100, a
    // read of 0x34 goes through and leaves the fault for later.
    if (f != nullptr && (reg & ~3u) >= f->ConfigReadFaultFrom && f->ConfigReadFault.Take() >= 0) {
        error = KOP_HOST_EIO;
        return -1;
    }
    // What ReadConfig answers, with the function already found.
    io.pi_data = f == nullptr || !f->Powered ? EmuWidthMask(static_cast<int>(width))
                                             : f->Read(reg, static_cast<int>(width));
    if (f != nullptr) ++f->ConfigReads;
    return 0;
}

}  // namespace emu
