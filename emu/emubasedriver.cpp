// The emulated base drivers: listing names, administration programs and socket requests.
#include "emubasedriver.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

namespace emu {

namespace {

constexpr uint64_t kNvmAccessCommand = 0x485F75;
constexpr uint64_t kStopCommand = 1;
constexpr uint64_t kStartCommand = 2;
constexpr uint64_t kNvmAccessHead = 16;   // command, configuration, offset, size
constexpr uint64_t kNvmAccessFixed = 20;  // the fixed part the request length names
constexpr uint64_t kMaxUnit = 0x7FFFFFFF;  // unit numbers are ints
constexpr size_t kKeptRequests = 4096;     // the log keeps between 4,096 and 8,191 of the latest requests

// Builds the value byte by byte, so neither alignment nor the host's byte order matters: 01 02 00
// 00 gives 0x201. The top byte is widened to unsigned first, since shifting 0x80 or more by 24
// would not fit an int.
uint32_t LoadLe32(const uint8_t* bytes) {
    return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// The mask keeps the low 16 bits, so callers may pass a whole id dword. The text is then six
// characters and fits the buffer.
std::string Hex4(uint32_t value) {
    char text[8];
    std::snprintf(text, sizeof(text), "0x%04x", value & 0xFFFF);
    return text;
}


}  // namespace

EmuBaseDrivers::EmuBaseDrivers(EmuHost& host) : Host_(host), Bus_(host.Component<EmuPciBus>()) {
    Refresh();
    // The programs capture this object's address, so it has to outlive their last run.
    Host_.AddProgram(
        "sysctl", [this](EmuHost&, const std::vector<std::string>& argv, const std::string&) { return Sysctl(argv); });
    Host_.AddProgram("devinfo", [this](EmuHost&, const std::vector<std::string>& argv, const std::string&) {
        return Devinfo(argv);
    });
    Host_.AddProgram(
        "devctl", [this](EmuHost&, const std::vector<std::string>& argv, const std::string&) { return Devctl(argv); });
    Host_.AddProgram("ifconfig", [this](EmuHost&, const std::vector<std::string>& argv, const std::string&) {
        return Ifconfig(argv);
    });
    Host_.Sockets = this;
}

// Picks up functions of the bus that name a driver and have no state yet (the machine's
// functions at start, functions tests add later).
void EmuBaseDrivers::Refresh() {
    // Every register access through the channel looks its driver up: walk the bus only after it
    // changed.
    if (Bus_.Generation == RefreshedGeneration_) return;
    // New functions can change which driver a name resolves to, so the name caches and the short
    // road of SocketRequest are dropped along with the old generation.
    RefreshedGeneration_ = Bus_.Generation;
    Interfaces_.clear();
    LastInterface_ = nullptr;
    RoadDriver_ = nullptr;
    for (const auto& function : Bus_.Functions()) {
        const EmuFunctionDesc& desc = function->Desc;
        if (!desc.Has("driver") || desc.Get("driver").empty()) continue;
        bool known = false;
        // A location that already has an entry keeps it with its present state (up, attached,
        // stopped); the function line is not read again.
        for (const auto& driver : Functions_) known = known || driver->Location == function->Location;
        if (known) continue;

        auto driver = std::make_unique<EmuBaseDriverFunction>();
        driver->Location = function->Location;
        driver->Driver = desc.Get("driver");
        if (desc.Has("unit")) {
            driver->Unit = desc.GetNumber("unit", 0, kMaxUnit);
        } else {
            // Without a unit key the driver gets the next number not used by another function of
            // the same driver: counting from 0 with 0 and 2 taken, it gets 1. Units of other
            // drivers do not matter.
            std::set<uint64_t> taken;
            for (const auto& other : Functions_) {
                if (other->Driver == driver->Driver) taken.insert(other->Unit);
            }
            while (taken.count(driver->Unit)) ++driver->Unit;
        }
        // Follows Driver and Unit because the fallback is the device name, such as halv0.
        driver->Interface = desc.Has("iface") ? desc.Get("iface") : driver->DeviceName();
        driver->Attached = desc.GetFlag("attached", true);
        // Kept apart from Up, which ifconfig changes, so that a later attach can return to the
        // configured state.
        driver->ConfiguredUp = desc.GetFlag("up", true);
        driver->Up = driver->ConfiguredUp;
        driver->Version = desc.Get("version", "1.0.0");
        driver->Iflib = desc.GetFlag("iflib", true);
        driver->IfaceSysctl = desc.GetFlag("iface_sysctl", true);
        driver->InDevinfo = desc.GetFlag("devinfo", true);
        // Has to come before the move below, which leaves this pointer empty.
        SyncListing(*driver);
        Functions_.push_back(std::move(driver));
    }
}

// The listing entry shows the driver while it is attached.
void EmuBaseDrivers::SyncListing(EmuBaseDriverFunction& driver) {
    // Attached may just have changed, so a remembered name could now belong to another driver or
    // to none. The caches go even when the function is no longer on the bus.
    Interfaces_.clear();
    LastInterface_ = nullptr;
    RoadDriver_ = nullptr;
    EmuPciFunction* function = Bus_.Find(driver.Location);
    if (function == nullptr) return;
    // An empty name marks the function as having no driver; the unit is written in either case.
    function->DriverName = driver.Attached ? driver.Driver : std::string();
    function->DriverUnit = driver.Unit;
}

const std::vector<std::unique_ptr<EmuBaseDriverFunction>>& EmuBaseDrivers::Functions() {
    // Refreshing here lets callers see functions added since the last look. The list may grow in a
    // later call, so do not keep iterators into it; the entries themselves stay at their
    // addresses.
    Refresh();
    return Functions_;
}

EmuBaseDriverFunction* EmuBaseDrivers::Find(const EmuPciLocation& location) {
    // Detached drivers are found too, which devctl attach depends on.
    for (const auto& driver : Functions()) {
        if (driver->Location == location) return driver.get();
    }
    return nullptr;
}

EmuBaseDriverFunction* EmuBaseDrivers::FindInterface(std::string_view name) {
    Refresh();
    // Checked on each cached answer as well, because a driver can be detached or its interface
    // renamed after it was remembered.
    auto usable = [&](const EmuBaseDriverFunction* driver) {
        return driver != nullptr && driver->Attached && driver->Interface == name;
    };
    // Tries the last answer, then the map, then a scan of all drivers. Repeated requests on one
    // interface stop at the first step.
    if (usable(LastInterface_)) return LastInterface_;
    auto known = Interfaces_.find(name);
    if (known != Interfaces_.end() && usable(known->second)) return LastInterface_ = known->second;
    for (const auto& driver : Functions_) {
        if (usable(driver.get())) {
            // Overwrites a stale entry under the same name. A failed search is not remembered, so
            // an unknown name is scanned for again next time.
            Interfaces_.insert_or_assign(std::string(name), driver.get());
            return LastInterface_ = driver.get();
        }
    }
    return nullptr;
}

// A device name ("halv0") or a PCI selector ("pci0:3:0:0").
EmuBaseDriverFunction* EmuBaseDrivers::FindBySelector(const std::string& text) {
    unsigned segment = 0, bus = 0, device = 0, function = 0;
    char rest = 0;
    // The extra %c detects trailing text: pci0:3:0:0 converts four fields, pci0:3:0:0x five and
    // pci0:3:0 three. Anything but four is tried as a device name instead.
    if (std::sscanf(text.c_str(), "pci%u:%u:%u:%u%c", &segment, &bus, &device, &function, &rest) == 4) {
        return Find(segment, bus, device, function);
    }
    for (const auto& driver : Functions()) {
        if (driver->DeviceName() == text) return driver.get();
    }
    return nullptr;
}

// ---- sysctl ----

const EmuBaseDriverFunction::SysctlMemo& EmuBaseDrivers::DriverSysctl(EmuBaseDriverFunction& driver) {
    // The entries are built once and reused until one of the fields they are made from differs. A
    // new field used in the text must be added to both the comparison and the copies below, or old
    // text would be returned after it changes.
    EmuBaseDriverFunction::SysctlMemo& memo = driver.Sysctl;
    if (memo.Valid && memo.Driver == driver.Driver && memo.Unit == driver.Unit && memo.Version == driver.Version &&
        memo.Interface == driver.Interface.str() && memo.Location == driver.Location && memo.Iflib == driver.Iflib &&
        memo.IfaceSysctl == driver.IfaceSysctl)
        return memo;
    memo.Valid = true;
    memo.Driver = driver.Driver;
    memo.Unit = driver.Unit;
    memo.Version = driver.Version;
    memo.Interface = driver.Interface;
    memo.Location = driver.Location;
    memo.Iflib = driver.Iflib;
    memo.IfaceSysctl = driver.IfaceSysctl;
    const EmuPciLocation& l = driver.Location;
    std::string prefix = "dev." + driver.Instance() + ".";
    std::string desc = "Ethernet Adapter (" + driver.Driver + ")";
    if (!driver.Version.empty()) desc += " - " + driver.Version;
    auto& entries = memo.Entries;
    entries.clear();
    entries.emplace_back(prefix + "%desc", desc);
    entries.emplace_back(prefix + "%driver", driver.Driver);
    // For pci0:3:0:0 this reads "slot=0 function=0 dbsf=pci0:3:0:0".
    entries.emplace_back(prefix + "%location", "slot=" + std::to_string(l.Device) +
                                                   " function=" + std::to_string(l.Function) + " dbsf=pci" +
                                                   std::to_string(l.Segment) + ":" + std::to_string(l.Bus) + ":" +
                                                   std::to_string(l.Device) + ":" + std::to_string(l.Function));
    entries.emplace_back(prefix + "%parent", "pci" + std::to_string(l.Bus));
    if (driver.Iflib) entries.emplace_back(prefix + "iflib.driver_version", driver.Version);
    if (driver.IfaceSysctl) entries.emplace_back(prefix + "iface_name", driver.Interface);
    // The joined lines let a full listing append one string per driver instead of formatting each
    // entry.
    memo.Text.clear();
    for (const auto& [name, value] : entries) memo.Text += name + ": " + value + "\n";
    return memo;
}

// Returns all entries of each instance that a name reaches, not just the matching ones, so the
// caller still has to filter. An empty list of names selects every attached instance.
std::vector<std::pair<std::string, std::string>> EmuBaseDrivers::SysctlEntries(const std::vector<std::string>& names) {
    std::vector<std::pair<std::string, std::string>> entries;
    for (const auto& driver : Functions()) {
        if (!driver->Attached) continue;
        const std::string prefix = "dev." + driver->Instance() + ".";
        // Only the instances a name can reach: one inside the instance, or one above it.
        auto reaches = [&](const std::string& name) {
            // With the prefix dev.a.0. the name dev.a.0.%desc passes the first test, and dev.a or
            // dev.a.0 the second. The added dot keeps dev.a from reaching dev.ab.
            return name.compare(0, prefix.size(), prefix) == 0 || prefix.compare(0, name.size() + 1, name + ".") == 0;
        };
        if (!names.empty() && std::none_of(names.begin(), names.end(), reaches)) continue;
        const auto& memo = DriverSysctl(*driver);
        entries.insert(entries.end(), memo.Entries.begin(), memo.Entries.end());
    }
    return entries;
}

EmuProgramResult EmuBaseDrivers::Sysctl(const std::vector<std::string>& argv) {
    bool ignore_unknown = false, all = false, values_only = false;
    std::vector<std::string> names;
    for (size_t i = 1; i < argv.size(); ++i) {
        const std::string& arg = argv[i];
        // Letters may be combined, as in -in. A lone "-" is taken as a name.
        if (arg.size() > 1 && arg[0] == '-') {
            for (size_t k = 1; k < arg.size(); ++k) {
                if (arg[k] == 'i') {
                    ignore_unknown = true;
                } else if (arg[k] == 'a') {
                    all = true;
                } else if (arg[k] == 'n') {
                    values_only = true;
                } else {
                    return {64, ""};  // usage
                }
            }
        } else {
            names.push_back(arg);
        }
    }
    EmuProgramResult result{0, ""};
    // The full listing with names is the memo's text as it stands, so no entries are copied. Names
    // given together with -a are ignored.
    if ((all || names.empty()) && !values_only) {
        // Every attached instance's lines, as each driver keeps them.
        for (const auto& driver : Functions())
            if (driver->Attached) result.Output += DriverSysctl(*driver).Text;
        return result;
    }
    auto entries = SysctlEntries(all ? std::vector<std::string>() : names);
    auto line = [&](const std::pair<std::string, std::string>& entry) {
        return values_only ? entry.second + "\n" : entry.first + ": " + entry.second + "\n";
    };
    // Reached only with -n, since the full listing with names has returned above.
    if (all || names.empty()) {
        for (const auto& entry : entries) result.Output += line(entry);
        return result;
    }
    // Output follows the order of the names asked for, and an entry matched by two names is
    // printed twice.
    for (const auto& name : names) {
        bool found = false;
        for (const auto& entry : entries) {
            // Matches the entry itself or anything below it. A name ending in .iflib finds
            // .iflib.driver_version, while one ending in .iface does not find .iface_name, because
            // a dot must follow.
            if (entry.first == name || entry.first.compare(0, name.size() + 1, name + ".") == 0) {
                result.Output += line(entry);
                found = true;
            }
        }
        // The loop goes on, so the names that do exist are still printed although the status is 1.
        if (!found && !ignore_unknown) result.ExitStatus = 1;  // "unknown oid"
    }
    return result;
}

// ---- devinfo ----

EmuProgramResult EmuBaseDrivers::Devinfo(const std::vector<std::string>& argv) {
    bool verbose = false;
    for (size_t i = 1; i < argv.size(); ++i) {
        if (argv[i] == "-v") {
            verbose = true;
        } else {
            return {1, ""};
        }
    }
    // The upper levels are fixed text; the drivers are listed one level below pci0.
    EmuProgramResult result{0, "nexus0\n  acpi0\n    pcib0\n      pci0\n"};
    for (const auto& driver : Functions()) {
        if (!driver->Attached || !driver->InDevinfo) continue;
        result.Output += "        " + driver->DeviceName();
        if (verbose) {
            const EmuPciLocation& l = driver->Location;
            EmuPciFunction* function = Bus_.Find(l);
            // The first configuration dword holds the vendor in its low half and the device in its
            // high half: 0x1234ABCD prints vendor=0xabcd device=0x1234. A function gone from the
            // bus gives all ones, as an absent PCI device does.
            uint32_t ids = function != nullptr ? function->Read(0, 4) : 0xFFFFFFFF;
            result.Output += " pnpinfo vendor=" + Hex4(ids) + " device=" + Hex4(ids >> 16) +
                             " at slot=" + std::to_string(l.Device) + " function=" + std::to_string(l.Function) +
                             " dbsf=pci" + std::to_string(l.Segment) + ":" + std::to_string(l.Bus) + ":" +
                             std::to_string(l.Device) + ":" + std::to_string(l.Function);
        }
        result.Output += "\n";
    }
    return result;
}

// ---- devctl ----

EmuProgramResult EmuBaseDrivers::Devctl(const std::vector<std::string>& argv) {
    // Status 64 means wrong usage, 1 that the device is unknown or already in the state asked for.
    if (argv.size() != 3) return {64, ""};
    // May return a detached driver; each branch below checks the state it needs.
    EmuBaseDriverFunction* driver = FindBySelector(argv[2]);
    if (argv[1] == "detach") {
        // A device name names only an attached device.
        if (driver == nullptr || !driver->Attached) return {1, ""};
        driver->Attached = false;
        // Must follow the change of Attached, from which it derives the bus listing. It also
        // closes the short road to this driver.
        SyncListing(*driver);
        return {0, ""};
    }
    if (argv[1] == "attach") {
        if (driver == nullptr || driver->Attached) return {1, ""};
        driver->Attached = true;
        // Attaching starts afresh: an earlier ifconfig up or down and an earlier stop request are
        // both forgotten.
        driver->Up = driver->ConfiguredUp;
        driver->Stopped = false;
        SyncListing(*driver);
        return {0, ""};
    }
    return {64, ""};
}

// ---- ifconfig ----

std::string EmuBaseDrivers::IfconfigText(const EmuBaseDriverFunction& driver) const {
    // Flags and status follow Up alone; the device model's link is not asked. The two flag values
    // differ by 0x41, the bits for UP (0x1) and RUNNING (0x40).
    std::string text = driver.Interface.str() + ": ";
    text +=
        driver.Up ? "flags=8843<UP,BROADCAST,RUNNING,SIMPLEX,MULTICAST>" : "flags=8802<BROADCAST,SIMPLEX,MULTICAST>";
    text += " metric 0 mtu 1500\n\tmedia: Ethernet autoselect\n\tstatus: ";
    text += driver.Up ? "active\n" : "no carrier\n";
    return text;
}

EmuProgramResult EmuBaseDrivers::Ifconfig(const std::vector<std::string>& argv) {
    if (argv.size() == 1) {
        EmuProgramResult result{0, ""};
        for (const auto& driver : Functions()) {
            if (driver->Attached) result.Output += IfconfigText(*driver);
        }
        return result;
    }
    // Finds attached drivers only, so the interface of a detached one counts as nonexistent.
    EmuBaseDriverFunction* driver = FindInterface(argv[1]);
    if (driver == nullptr) return {1, ""};  // "interface ... does not exist"
    if (argv.size() == 2) return {0, IfconfigText(*driver)};
    if (argv.size() == 3 && (argv[2] == "up" || argv[2] == "down")) {
        // Holds until the next ifconfig or attach.
        driver->Up = argv[2] == "up";
        return {0, ""};
    }
    return {1, ""};
}

// ---- socket requests ----

namespace {

// The 16 bytes of two interface name fields are the same.
bool SameNameField(const char* a, const char* b) {
    // Copied with memcpy because the fields need not be aligned for 64-bit loads. The result is
    // zero only if all 16 bytes agree, including those after the terminator; the same name with
    // other padding merely takes the longer way through FullRequest.
    uint64_t a0, a1, b0, b1;
    std::memcpy(&a0, a, 8);
    std::memcpy(&a1, a + 8, 8);
    std::memcpy(&b0, b, 8);
    std::memcpy(&b1, b + 8, 8);
    return ((a0 ^ b0) | (a1 ^ b1)) == 0;
}

}  // namespace

int32_t EmuBaseDrivers::SocketRequest(int /*fd*/, uint64_t request, void* argument) {
    auto* ifd = static_cast<KOP_HOST_IFDRV*>(argument);
    // FullRequest sets this together with the other Road fields, so a non-null value means they
    // are filled in. No Refresh happens here: RoadModel_ is used only while Bus_.Changes still has
    // the value noted with it.
    const EmuBaseDriverFunction* driver = RoadDriver_;
    // The road every register dword of a run takes: an NVM access on the interface the last request
    // named, its driver unchanged since, nothing recorded and no fault waiting, goes straight to the
    // function's model.
    if (driver != nullptr && (request == KOP_HOST_SIOCGDRVSPEC || request == KOP_HOST_SIOCSDRVSPEC) && ifd != nullptr &&
        SameNameField(ifd->ifd_name, RoadName_) && driver->Interface.Changes() == RoadNameChanges_ &&
        driver->Attached && driver->FailCount == 0 && !RecordRequests && Bus_.Changes == RoadBusChanges_ &&
        ifd->ifd_cmd == kNvmAccessCommand && ifd->ifd_len >= kNvmAccessFixed && ifd->ifd_data != nullptr) [[likely]] {
        // Four little-endian words come first (command, configuration, offset, size), then the
        // data, which the model works on in place. It is not told which of the two request codes
        // was used.
        auto* bytes = static_cast<uint8_t*>(ifd->ifd_data);
        return RoadModel_->BaseDriverNvmAccess(LoadLe32(bytes), LoadLe32(bytes + 4), LoadLe32(bytes + 8),
                                               bytes + kNvmAccessHead, LoadLe32(bytes + 12));
    }
    return FullRequest(request, ifd);
}

int32_t EmuBaseDrivers::FullRequest(uint64_t request, KOP_HOST_IFDRV* ifd) {
    // The request code is checked before ifd is read, since another code's argument may point to a
    // different structure.
    if (request != KOP_HOST_SIOCGDRVSPEC && request != KOP_HOST_SIOCSDRVSPEC) return KOP_HOST_ENOTTY;
    if (ifd == nullptr) return KOP_HOST_EFAULT;
    // The name is copied and compared as a whole field, so both arrays must have the same size.
    static_assert(sizeof(ifd->ifd_name) == sizeof(RoadName_));
    // A name that fills the field has no terminator, hence the bounded length.
    std::string_view name(ifd->ifd_name, strnlen(ifd->ifd_name, sizeof(ifd->ifd_name)));
    EmuBaseDriverFunction* driver = FindInterface(name);
    // Follows FindInterface, whose Refresh may clear the road. It is laid for any command, so a
    // start or stop request already prepares the accesses after it. An unknown name leaves the
    // earlier road in place, still tied to its own name.
    if (driver != nullptr) {
        EmuPciFunction* function = DriverFunction(*driver);
        RoadModel_ = function != nullptr ? function->Model.get() : nullptr;
        RoadBusChanges_ = Bus_.Changes;
        // A function without a model gets no road, and its requests keep coming through here.
        RoadDriver_ = RoadModel_ != nullptr ? driver : nullptr;
        std::memcpy(RoadName_, ifd->ifd_name, sizeof(RoadName_));
        RoadNameChanges_ = driver->Interface.Changes();
    }
    auto* bytes = static_cast<uint8_t*>(ifd->ifd_data);
    // The first plain access on an interface is answered here without a log entry. If the function
    // has no model, it falls through to LoggedRequest, which returns ENOTTY.
    if (!RecordRequests && driver != nullptr && driver->FailCount == 0 && ifd->ifd_cmd == kNvmAccessCommand &&
        bytes != nullptr && ifd->ifd_len >= kNvmAccessFixed) {
        EmuPciFunction* function = DriverFunction(*driver);
        if (function != nullptr && function->Model != nullptr) {
            return function->Model->BaseDriverNvmAccess(LoadLe32(bytes), LoadLe32(bytes + 4), LoadLe32(bytes + 8),
                                                        bytes + kNvmAccessHead, LoadLe32(bytes + 12));
        }
    }
    return LoggedRequest(request, ifd, driver);
}

// A request with its entry in the log: recorded, faulted, refused or not an NVM access.
int32_t EmuBaseDrivers::LoggedRequest(uint64_t request, KOP_HOST_IFDRV* ifd, EmuBaseDriverFunction* driver) {
    auto* bytes = static_cast<uint8_t*>(ifd->ifd_data);
    // The request goes into its log as it arrived; only the latest requests are kept, so that a
    // long poll over the channel does not grow the log without end. Dropped entries give their
    // data buffers to the next requests.
    std::vector<EmuBaseDriverRequest>& log = driver != nullptr ? driver->Requests : UnaddressedRequests;
    // At 8,192 entries the oldest 4,096 go in one erase, so the remaining ones are moved once per
    // 4,096 requests rather than for each. The buffers must be taken out before the erase, which
    // would free them.
    if (RecordRequests && log.size() >= 2 * kKeptRequests) {
        for (size_t i = 0; i < kKeptRequests; ++i) SpareData_.push_back(std::move(log[i].Data));
        log.erase(log.begin(), log.begin() + kKeptRequests);
    }
    // With recording off a scratch entry takes the same writes, so the code below needs no second
    // form. Its access fields may be left from an earlier request and count only when access is
    // true.
    EmuBaseDriverRequest& entry = RecordRequests ? log.emplace_back() : Unrecorded_;
    entry.Request = request;
    entry.Command = ifd->ifd_cmd;
    entry.Length = ifd->ifd_len;
    // Guards the reads of the four words below and decides later whether the command can be
    // carried out.
    bool access = ifd->ifd_cmd == kNvmAccessCommand && bytes != nullptr && ifd->ifd_len >= kNvmAccessFixed;
    if (access) {
        entry.AccessCommand = LoadLe32(bytes);
        entry.Configuration = LoadLe32(bytes + 4);
        entry.Offset = LoadLe32(bytes + 8);
        entry.Size = LoadLe32(bytes + 12);
        if (RecordRequests) {
            if (!SpareData_.empty()) {
                entry.Data = std::move(SpareData_.back());
                SpareData_.pop_back();
            }
            // Copied before the model runs, so the log shows the data as sent even if the model
            // writes its answer over it. The assignment replaces whatever a reused buffer held.
            entry.Data.assign(bytes + kNvmAccessHead, bytes + kNvmAccessHead + entry.Size);
        }
    }
    // The entry stays valid below: nothing else adds to the log while the request runs.
    auto answer = [&](int32_t result_error) {
        // Returning through this helper puts the result into the entry as well.
        entry.Error = result_error;
        return result_error;
    };
    // Comes after the logging, so a request to an unknown interface still shows up in
    // UnaddressedRequests.
    if (driver == nullptr) return answer(KOP_HOST_ENXIO);
    // Skips are used up before failures. With FailSkip 2 and FailCount 1, two requests run
    // normally, the third fails and the fourth runs again. Start, stop and unknown commands count
    // too, and a pending FailCount keeps requests off both direct paths, so none goes uncounted.
    if (driver->FailCount > 0 && driver->FailSkip > 0) {
        --driver->FailSkip;
    } else if (driver->FailCount > 0) {
        --driver->FailCount;
        // The log keeps FailError as it was set, even 0, while the caller then gets EIO.
        answer(driver->FailError);
        return driver->FailError != 0 ? driver->FailError : KOP_HOST_EIO;  // a failure, whatever it names
    }
    switch (ifd->ifd_cmd) {
        case kNvmAccessCommand: {
            if (!access) return answer(KOP_HOST_EINVAL);
            EmuPciFunction* function = DriverFunction(*driver);
            // A driver whose function has left the bus or has no model cannot serve the access.
            if (function == nullptr || function->Model == nullptr) return answer(KOP_HOST_ENOTTY);
            const uint32_t command = entry.AccessCommand, configuration = entry.Configuration, offset = entry.Offset,
                           size = entry.Size;
            int32_t result =
                function->Model->BaseDriverNvmAccess(command, configuration, offset, bytes + kNvmAccessHead, size);
            return answer(result);
        }
        case kStopCommand:
            // Just a flag at this point: the request paths here do not test it, so NVM accesses
            // still reach the model after a stop.
            driver->Stopped = true;
            return answer(0);
        case kStartCommand:
            driver->Stopped = false;
            return answer(0);
        default:
            return answer(KOP_HOST_EINVAL);
    }
}

}  // namespace emu
