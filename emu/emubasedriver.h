// The emulated base drivers: the operating system's network drivers bound to the machine's
// PCI functions. They give each function its listing entry's driver name and unit, answer
// the administration programs ("sysctl", "devinfo", "devctl", "ifconfig") from their state,
// and serve the driver-specific socket requests (NVM access forwarded to the function's
// device model; stop and start).
//
// Machine keys of a function line ("function SEG:BUS:DEV.FN key=value ..."):
//   driver        base driver name (halv, brakd, dravo, tambg, ...); no key: no driver
//   unit          unit number (default: the next unit of that driver in location order)
//   iface         interface name (default driver followed by unit); requests are
//                 addressed to it
//   attached      1 (default) driver attached, 0 detached ("devctl attach" attaches it)
//   up            1 (default) interface up, 0 down
//   version       driver version text (default "1.0.0"), shown in dev.X.N.%desc and in
//                 dev.X.N.iflib.driver_version
//   iflib         1 (default) the sysctl dev.X.N.iflib.driver_version exists, 0 not
//   iface_sysctl  1 (default) the sysctl dev.X.N.iface_name exists, 0 not
//   devinfo       1 (default) "devinfo" lists the device, 0 not
//
// Sysctl entries of an attached driver instance X.N (FreeBSD's "name: value" output):
//   dev.X.N.%desc          "Ethernet Adapter (X) - VERSION"
//   dev.X.N.%driver        X
//   dev.X.N.%location      "slot=DEV function=FN dbsf=pciSEG:BUS:DEV:FN"
//   dev.X.N.%parent        "pciBUS"
//   dev.X.N.iflib.driver_version, dev.X.N.iface_name (see the keys above)
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "emuhost.h"
#include "emupci.h"

namespace emu {

// One driver-specific request as the driver received it.
struct EmuBaseDriverRequest {
    uint64_t Request = 0;  // KOP_HOST_SIOCGDRVSPEC or KOP_HOST_SIOCSDRVSPEC
    uint64_t Command = 0;  // the request's command: 0x485F75 NVM access, 1 stop, 2 start
    uint64_t Length = 0;   // the request's length field
    // The NVM-access record's head (zero for other commands).
    uint32_t AccessCommand = 0, Configuration = 0, Offset = 0, Size = 0;
    std::vector<uint8_t> Data;  // the record's data as it arrived
    int32_t Error = 0;          // the error answered (0: success)
};

// An interface name that counts its changes: the socket road checks the count, not the name.
class EmuInterfaceName {
public:
    EmuInterfaceName& operator=(std::string name) {
        Name_ = std::move(name);
        ++Changes_;
        return *this;
    }
    operator const std::string&() const { return Name_; }
    const std::string& str() const { return Name_; }
    size_t size() const { return Name_.size(); }
    const char* c_str() const { return Name_.c_str(); }
    bool operator==(std::string_view name) const { return Name_ == name; }
    uint32_t Changes() const { return Changes_; }

private:
    std::string Name_;
    uint32_t Changes_ = 0;
};

struct EmuBaseDriverFunction {
    EmuPciLocation Location;
    std::string Driver;
    uint64_t Unit = 0;
    EmuInterfaceName Interface;
    bool Attached = true;
    bool Up = true;
    bool ConfiguredUp = true;  // what "devctl attach" brings the interface back to
    bool Stopped = false;      // the stop request was received (start clears it)
    std::string Version;
    bool Iflib = true;
    bool IfaceSysctl = true;
    bool InDevinfo = true;

    // Injected faults: the next FailCount requests fail with FailError (a KOP_HOST_E*), after FailSkip
    // further requests passed untouched.
    uint32_t FailCount = 0;
    int32_t FailError = 0;
    uint32_t FailSkip = 0;
    void FailNext(uint32_t count, int32_t error, uint32_t skip = 0) {
        FailCount = count;
        FailError = error;
        FailSkip = skip;
    }

    std::vector<EmuBaseDriverRequest> Requests;  // the latest requests addressed to the interface (at least 4,096)

    // The sysctl entries last built for the driver, with the fields they were built from: built
    // again only when one of those fields changed.
    struct SysctlMemo {
        bool Valid = false;
        std::string Driver, Version, Interface;
        uint64_t Unit = 0;
        EmuPciLocation Location;
        bool Iflib = false, IfaceSysctl = false;
        std::vector<std::pair<std::string, std::string>> Entries;
        std::string Text;  // the entries as "name: value" lines
    } Sysctl;

    // The bus function at Location, as found at bus generation FunctionGeneration.
    EmuPciFunction* Function = nullptr;
    uint32_t FunctionGeneration = 0;

    std::string DeviceName() const { return Driver + std::to_string(Unit); }
    std::string Instance() const { return Driver + "." + std::to_string(Unit); }
};

class EmuBaseDrivers : public EmuComponent, private EmuSocketHandler {
public:
    explicit EmuBaseDrivers(EmuHost& host);
    ~EmuBaseDrivers() override {
        if (Host_.Sockets == this) Host_.Sockets = nullptr;
    }

    // The driver state of a function (null when its machine line names no driver).
    EmuBaseDriverFunction* Find(const EmuPciLocation& location);
    EmuBaseDriverFunction* Find(uint32_t segment, uint32_t bus, uint32_t device, uint32_t function) {
        return Find(EmuPciLocation{segment, bus, device, function});
    }
    // The function whose attached driver has this interface name.
    EmuBaseDriverFunction* FindInterface(std::string_view name);
    const std::vector<std::unique_ptr<EmuBaseDriverFunction>>& Functions();

    // Requests addressed to no attached interface (answered ENXIO).
    std::vector<EmuBaseDriverRequest> UnaddressedRequests;
    // Whether requests are kept in the logs above and in each function's Requests (a program that
    // never looks at them turns this off).
    bool RecordRequests = true;

private:
    void Refresh();
    void SyncListing(EmuBaseDriverFunction& driver);
    EmuBaseDriverFunction* FindBySelector(const std::string& text);
    // The entries of the instances the names reach (every instance without names).
    std::vector<std::pair<std::string, std::string>> SysctlEntries(const std::vector<std::string>& names);
    // The entries of one driver (kept in its memo).
    const EmuBaseDriverFunction::SysctlMemo& DriverSysctl(EmuBaseDriverFunction& driver);
    EmuProgramResult Sysctl(const std::vector<std::string>& argv);
    EmuProgramResult Devinfo(const std::vector<std::string>& argv);
    EmuProgramResult Devctl(const std::vector<std::string>& argv);
    EmuProgramResult Ifconfig(const std::vector<std::string>& argv);
    std::string IfconfigText(const EmuBaseDriverFunction& driver) const;
    int32_t SocketRequest(int fd, uint64_t request, void* argument) override;
    // Any request the road above does not take: the interface found by name, the request checked,
    // faulted and recorded as the driver's state asks.
    [[gnu::noinline]] int32_t FullRequest(uint64_t request, KOP_HOST_IFDRV* ifd);
    [[gnu::noinline]] int32_t LoggedRequest(uint64_t request, KOP_HOST_IFDRV* ifd, EmuBaseDriverFunction* driver);
    // The bus function a driver drives; kept with the driver while the bus does not change.
    EmuPciFunction* DriverFunction(EmuBaseDriverFunction& driver) {
        if (driver.FunctionGeneration != Bus_.Generation) [[unlikely]] {
            driver.Function = Bus_.Find(driver.Location);
            driver.FunctionGeneration = Bus_.Generation;
        }
        return driver.Function;
    }

    EmuHost& Host_;
    EmuPciBus& Bus_;
    std::vector<std::unique_ptr<EmuBaseDriverFunction>> Functions_;
    uint32_t RefreshedGeneration_ = 0;  // the bus generation Functions_ was last brought up to
    // Interfaces found by name: every socket request names one, most often the one named last. A
    // hit is checked against the driver's current name and state; the memo is forgotten when
    // drivers come or (de)attach.
    std::map<std::string, EmuBaseDriverFunction*, std::less<>> Interfaces_;
    EmuBaseDriverFunction* LastInterface_ = nullptr;
    // The road of the channel's requests, which name the same interface run after run: the driver
    // the last request found by name (when its function has a model), the raw name field it
    // carried, the count of the driver's name changes then, and the model with the bus's change
    // count it was found at (a function added or removed, or a model given, moves it). Forgotten
    // with LastInterface_.
    EmuBaseDriverFunction* RoadDriver_ = nullptr;
    char RoadName_[16] = {};
    uint32_t RoadNameChanges_ = 0;
    EmuDeviceModel* RoadModel_ = nullptr;
    uint64_t RoadBusChanges_ = 0;
    // Data buffers of requests dropped from the logs, reused for the next requests.
    std::vector<std::vector<uint8_t>> SpareData_;
    EmuBaseDriverRequest Unrecorded_;  // the request in progress while requests are not recorded
};

}  // namespace emu
