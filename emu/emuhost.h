// The emulated FreeBSD host: plays the operating system and the machine behind the host
// seam. One object per test; nothing here is global.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "devices/emufault.h"
#include "freebsd/library/freebsdhost_i.h"

namespace emu {

class EmuHost;

// Passes control between the callers of one host (emu/emutask.h). The host calls Spend when the
// running caller spends virtual time: it sleeps, or a host request it made charged time.
struct EmuCallerSwitch {
    virtual ~EmuCallerSwitch() = default;
    // The running caller spends `nanoseconds` from now: the clock moves on to the earliest
    // wake-up among the callers, and the caller whose wake-up that is runs.
    virtual void Spend(uint64_t nanoseconds) = 0;
    // The earliest wake-up among the callers other than the running one; UINT64_MAX when none waits.
    virtual uint64_t NextWakeOfOthers() = 0;
};

// A part of the emulated machine (PCI bus, kernel support driver, base drivers, ...).
struct EmuComponent {
    virtual ~EmuComponent() = default;
};

// Serves the requests made on sockets (the base drivers): 0 when the request succeeds, else the
// error it fails with (a KOP_HOST_E*).
struct EmuSocketHandler {
    virtual int32_t SocketRequest(int fd, uint64_t request, void* argument) = 0;

protected:
    ~EmuSocketHandler() = default;
};

// Reads a number of a machine line as C writes it: decimal, hexadecimal after "0x" or octal after
// a leading 0, with no sign, blank or trailing text. False when the text is no such number or the
// value lies outside [minimum, maximum]; nothing wraps.
bool ParseMachineNumber(const std::string& text, uint64_t minimum, uint64_t maximum, uint64_t* value);

// The key=value options of one machine line. A value the emulator cannot use refuses the
// machine: the reader records why (the first reason is kept) and goes on with its fallback, so
// that the host stays whole and its owner can report the refusal (EmuHost::MachineError).
// The order of option keys: byte by byte as std::string orders them, compared in line (keys are a
// few letters and a line's options are looked up dozens of times).
struct EmuKeyLess {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const {
        const size_t common = a.size() < b.size() ? a.size() : b.size();
        for (size_t i = 0; i < common; ++i)
            if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
        return a.size() < b.size();
    }
};

struct EmuOptions {
    std::map<std::string, std::string, EmuKeyLess> Options;  // found by any string form of a key
    std::string Where;           // names the line in messages: "line 3: function 0:3:0.0"
    mutable std::string Error;   // why the line is refused; empty while it is accepted

    std::string Get(std::string_view key, const std::string& fallback = "") const;
    // The number of the key, or the fallback when the key is absent. A value that is not a number
    // or lies outside [minimum, maximum] is refused and reads as the fallback.
    uint64_t GetNumber(std::string_view key, uint64_t fallback = 0, uint64_t maximum = UINT64_MAX,
                       uint64_t minimum = 0) const;
    // A switch: 0 or 1.
    bool GetFlag(std::string_view key, bool fallback) const { return GetNumber(key, fallback ? 1 : 0, 1) != 0; }
    bool Has(std::string_view key) const { return Options.find(key) != Options.end(); }
    void Refuse(const std::string& what) const;
};

// One PCI function of the machine description: its location and its key=value options.
struct EmuFunctionDesc : EmuOptions {
    uint32_t Segment = 0, Bus = 0, Device = 0, Function = 0;
};

// A machine: a list of PCI functions plus machine-wide options ("machine key=value").
struct EmuMachine : EmuOptions {
    static constexpr size_t kMaxFunctions = 1024;
    std::vector<EmuFunctionDesc> Functions;
    // Parses the text form; answers false and sets error on a malformed line. Never throws.
    static bool Parse(const std::string& text, EmuMachine* machine, std::string* error);
    static const char* DefaultText();
};

// A device node such as "/dev/pci". Requests answer 0, or -1 with error set.
struct EmuNode {
    std::function<int(uint64_t request, void* argument, int32_t& error)> Ioctl;
    std::function<void*(size_t length, uint64_t offset, int32_t& error)> Mmap;
    bool Present = true;          // false: open fails with ENOENT
    EmuFaultKnob FailOpen;        // opens are its occasions: the taken ones fail with OpenError
    int32_t OpenError = KOP_HOST_EACCES;
    bool FailClose = false;
    int OpenCount = 0;            // descriptors open now
    int TotalOpens = 0;           // successful opens so far
};

// A region of the emulated physical address space: plain memory, or a device window
// whose accesses reach callbacks (offset from the region base, width in bytes).
// Zero-filled memory from the system's page allocator: pages nobody touches cost neither time nor
// memory (DMA blocks and device windows of many megabytes of which a run uses a few pages).
// Under the address sanitizer, blocks of a few pages come from its heap instead (see
// EmuAllocateZeroed).
struct EmuZeroPages {
    size_t Length = 0;
    bool Heap = false;  // from the heap: freed, not unmapped
    void operator()(uint8_t* pages) const;
};
using EmuZeroMemory = std::unique_ptr<uint8_t[], EmuZeroPages>;
EmuZeroMemory EmuAllocateZeroed(size_t length);  // aborts when the system refuses

struct EmuDeviceModel;

// The model that answers a window's accesses as they come (register offset and width unchanged),
// for the host to call straight: it holds while its function is powered (*Live) and the count at
// Changes, which moves with anything that changes which model answers, still reads Seen.
struct EmuWindowRoad {
    EmuDeviceModel* Model = nullptr;  // none: no road
    int Bar = 0;
    const bool* Live = nullptr;
    const uint64_t* Changes = nullptr;
    uint64_t Seen = 0;
    bool Holds() const { return Model != nullptr && *Live && *Changes == Seen; }
};

// A device window's register handler, called straight from a mapped access (one call per
// register read or write) instead of through the region's function objects.
struct EmuWindowHandler {
    virtual uint32_t WindowRead(uint64_t offset, int width) = 0;
    virtual void WindowWrite(uint64_t offset, int width, uint32_t value) = 0;
    // Fills the road and answers true when a model answers the window as it is now.
    virtual bool Road(EmuWindowRoad& road) {
        (void)road;
        return false;
    }

protected:
    ~EmuWindowHandler() = default;
};

struct EmuRegion {
    uint64_t Base = 0;
    uint64_t Size = 0;
    EmuZeroMemory Ram;  // plain memory when set
    std::function<uint32_t(uint64_t offset, int width)> Read;
    std::function<void(uint64_t offset, int width, uint32_t value)> Write;
    // When set, mapped accesses go to it; it answers as Read and Write do.
    EmuWindowHandler* Handler = nullptr;
};

struct EmuPortRange {
    uint32_t Base = 0, Count = 0;
    std::function<uint32_t(uint32_t port, int width)> Read;
    std::function<void(uint32_t port, int width, uint32_t value)> Write;
};

// Result of running one program of a command line.
struct EmuProgramResult {
    int ExitStatus = 0;
    std::string Output;
};
using EmuProgram = std::function<EmuProgramResult(EmuHost& host, const std::vector<std::string>& argv,
                                                  const std::string& input)>;

struct EmuHostOptions {
    std::filesystem::path Root;        // where absolute system paths live
    std::filesystem::path WorkingDirectory;
    // Machine text; "machine" options arch=, uid=, shell= set the knobs of the same meaning,
    // dev_io, dev_mem, dev_pci=fail[:N][@SKIP] (emufault.h): opens of that node are the occasions,
    // the taken ones fail; allocations=fail[:N][@SKIP] sets AllocationFault.
    std::string MachineText;
    bool InheritEnvironment = false;   // GetEnv reads the real process environment
};

class EmuHost : public KopHost {
public:
    // Builds the host; never throws. A machine text it refuses leaves a host without the machine's
    // functions, and MachineError() says why.
    explicit EmuHost(EmuHostOptions options);
    // The host, or null with the reason when the machine text is refused.
    static std::unique_ptr<EmuHost> Create(EmuHostOptions options, std::string* error);
    ~EmuHost() override;
    EmuHost(const EmuHost&) = delete;
    EmuHost& operator=(const EmuHost&) = delete;

    // ---- knobs ----
    std::string MachineArch = "amd64";     // what "uname -m" prints
    bool UnameFails = false;               // the "uname" pipe cannot be opened
    std::string ShellName = "sh";          // what "echo $0" prints
    bool PopenFails = false;               // no command can be started through a pipe
    uint32_t Uid;                          // the real user unless set
    long Processors = 8;
    long Page = 4096;
    bool MonotonicClockFails = false;
    bool RealtimeClockFails = false;
    bool IntervalTimerFails = false;
    bool SocketFails = false;
    // The access layer's allocations are its occasions: its own blocks (AllocateMemory) and the
    // kernel support driver's non-paged and DMA blocks, in the order asked. A taken one fails as when
    // memory ran out (a null block; the driver's request fails with ENOMEM).
    EmuFaultKnob AllocationFault;
    std::set<uint64_t> RefusedMappings;    // physical addresses whose mapping is refused
    bool AllMappingsRefused = false;
    std::map<std::string, std::string> Environment;

    // ---- what happened ----
    std::vector<std::string> CommandsRun;  // every command line given to the shell
    int ProcessorQueries = 0;
    int RebootRequests = 0;
    int AlarmsWithoutHandler = 0;          // alarms that would have ended the process
    uint64_t TotalSleptMicroseconds = 0;
    uint64_t Allocations = 0;  // allocations asked for (AllocationFault's occasions)
    uint64_t MemoryPolls = 0;  // reads of plain memory (PollMemory)
    // Blocks of AllocateMemory not given back yet.
    size_t LiveBlocks() const { return Blocks_.size(); }

    // ---- machine ----
    const EmuMachine& Machine() const { return Machine_; }
    // Why the machine text was refused; empty when it was accepted.
    const std::string& MachineError() const { return MachineError_; }
    // Refuses the machine (components call it while they are built); the first reason is kept.
    void RefuseMachine(const std::string& what);
    const std::filesystem::path& Root() const { return Options_.Root; }
    const std::filesystem::path& WorkingDirectory() const { return Options_.WorkingDirectory; }
    // Host path of an emulated path; empty when the path would leave its tree. The emulated file
    // system is the root, with the working tree mounted at kWorkingTreeMount (hiding what the root
    // holds there). Relative paths resolve against the emulated current directory (Chdir), and
    // never climb out of the tree that directory lies in: from inside the working tree they stay
    // inside it. A path under the root is resolved through the symbolic links under the root as
    // the system would resolve it, and must end inside the root.
    std::filesystem::path HostPath(const std::string& path) const;

    // ---- the root's and the working tree's directories (store and log files) ----
    // A descriptor of an absolute emulated directory (such as "/var/db/emustore"), reached from its
    // tree's top (the root, or the working tree) opened once, one name at a time and never through a
    // symbolic link; with create, missing directories (the root included) are made. The descriptor is
    // kept for the run and owned by the host; -1 with the reason ("PATH: WHY", the host path) when
    // the walk fails, and the system's error in *error (ELOOP for a symbolic link on the way, ENOTDIR
    // for a name that is no directory, ENOENT for a missing one).
    int TreeDirectory(const std::string& path, bool create, std::string* why, int* error = nullptr);
    // The host path of an emulated path by its names alone, for messages.
    std::filesystem::path LexicalHostPath(const std::string& path) const;
    // A notice of the emulated machine, said once a run: a line on standard error, and handed to
    // NoticeHook (the utility puts it in its log).
    void Notice(const std::string& text);
    std::function<void(const std::string&)> NoticeHook;

    template <class T> T& Component() {
        auto it = Components_.find(std::type_index(typeid(T)));
        if (it == Components_.end()) {
            it = Components_.emplace(std::type_index(typeid(T)), std::make_unique<T>(*this)).first;
        }
        return static_cast<T&>(*it->second);
    }

    // ---- virtual clock ----
    uint64_t NowNanoseconds() const { return Now_; }
    void AdvanceMicroseconds(uint64_t microseconds);
    // The same in nanoseconds: work of a device model that costs less than a microsecond.
    void AdvanceNanoseconds(uint64_t nanoseconds);
    void ScheduleAt(uint64_t nanoseconds, std::function<void()> event);
    // Moves the clock to `nanoseconds` (not back), running the device events and alarms due on
    // the way, without passing control to another caller.
    void AdvanceClockTo(uint64_t nanoseconds);
    // Set while more than one caller uses the host (emu/emutask.h): sleeps and charged time pass
    // control through it. Time charged inside a host request passes control when the request ends.
    EmuCallerSwitch* CallerSwitch = nullptr;
    // A read of plain memory by the running caller: DMA blocks that devices write, which the product
    // polls in its wait loops without spending time. Nothing but a device event or another caller
    // changes that memory, so while several callers share the host, every kMemoryPollsPerTurn-th
    // poll in a row at one virtual instant waits for the first of them (the next device event or
    // alarm, another caller's wake-up), at most kMemoryPollStepNs: a caller spinning on memory
    // lets the others run. Alone, a caller's polls cost nothing.
    void PollMemory();
    static constexpr uint32_t kMemoryPollsPerTurn = 16;
    static constexpr uint64_t kMemoryPollStepNs = 10'000'000;
    // Counts one allocation of the access layer (AllocationFault's occasion): true when it fails.
    bool TakeAllocation();

    // ---- device nodes ----
    EmuNode& Node(const std::string& path);
    bool IsNodeOpen(const std::string& path) const;
    int OpenDescriptorCount() const { return static_cast<int>(Descriptors_.size()); }
    std::string DescriptorPath(int fd) const;
    // Answers the requests on sockets; none: they fail with ENOTTY.
    EmuSocketHandler* Sockets = nullptr;

    // ---- physical memory and ports ----
    EmuRegion& AddRam(uint64_t base, uint64_t size);
    EmuRegion& AddDeviceRegion(uint64_t base, uint64_t size, std::function<uint32_t(uint64_t, int)> read,
                               std::function<void(uint64_t, int, uint32_t)> write);
    void RemoveRegion(uint64_t base);
    EmuRegion* FindRegion(uint64_t address, uint64_t length);
    // Plain memory access for device models (DMA); answers false outside plain memory.
    bool PhysRead(uint64_t address, void* buffer, size_t length);
    bool PhysWrite(uint64_t address, const void* buffer, size_t length);
    uint8_t* PhysPointer(uint64_t address, size_t length);
    // Maps a physical range for a node's mmap; null and error set on failure.
    void* MapPhysical(uint64_t address, size_t length, int32_t& error);
    int MappingCount() const { return static_cast<int>(Mappings_.size()); }
    void AddPortRange(EmuPortRange range);
    bool PortRead(uint32_t port, int width, uint32_t* value);
    bool PortWrite(uint32_t port, int width, uint32_t value);

    // ---- shell ----
    void AddProgram(const std::string& name, EmuProgram program);
    // Runs a command line as the shell would: output and exit status.
    EmuProgramResult RunCommandLine(const std::string& command_line);
    void SetFileContents(const std::string& path, const std::string& contents);
    std::string FileContents(const std::string& path) const;
    bool FileExists(const std::string& path) const;

    // ---- directories ----
    // Where the working tree appears in the emulated file system; the current directory at start.
    static constexpr const char* kWorkingTreeMount = "/home/tarn";
    // The emulated current directory: an absolute, normalised emulated path.
    const std::string& CurrentDirectory() const { return Cwd_; }
    // The absolute emulated form of a path (normalised, relative ones against the current
    // directory); false when it would climb out of its tree.
    bool EmulatedPath(const std::string& path, std::string* absolute) const;
    std::set<std::string> RefusedDirectories;  // emulated absolute paths that OpenDir refuses (EACCES)
    bool MkdirFails = false;                   // every Mkdir fails with EACCES
    int OpenDirectoryCount() const { return static_cast<int>(Directories_.size()); }
    KOP_HOST_DIR* OpenDir(const char* path) override;
    const KOP_HOST_DIRENT* ReadDir(KOP_HOST_DIR* directory) override;
    void RewindDir(KOP_HOST_DIR* directory) override;
    int CloseDir(KOP_HOST_DIR* directory) override;
    int Chdir(const char* path) override;
    char* Getcwd(char* buffer, size_t size) override;
    int Mkdir(const char* path, uint32_t mode) override;
    // ---- end of directories ----

    // ---- KopHost ----
    int32_t LastError() const override { return LastError_; }
    std::string ErrorText(int32_t error) const override;
    int Open(const char* path, uint32_t flags) override;
    int Close(int fd) override;
    int Ioctl(int fd, uint64_t request, void* argument) override;
    int Socket(int domain, int type, int protocol) override;
    void* Mmap(int fd, size_t length, uint64_t offset) override;
    int Munmap(void* address, size_t length) override;
    uint8_t Read8(const volatile void* address) override;
    uint16_t Read16(const volatile void* address) override;
    uint32_t Read32(const volatile void* address) override;
    void Write8(volatile void* address, uint8_t value) override;
    void Write16(volatile void* address, uint16_t value) override;
    void Write32(volatile void* address, uint32_t value) override;
    void* AllocateMemory(size_t size) override;
    void FreeMemory(void* block) override;
    void CopyFromDeviceMemory(void* destination, const void* source, size_t length) override;
    int Stat(const char* path, bool follow_links, KOP_HOST_FILE_INFO* info) override;
    FILE* OpenFile(const char* path, const char* mode) override;
    FILE* OpenFileForAppendNoFollow(const char* path) override;
    int System(const char* command) override;
    FILE* Popen(const char* command) override;
    int Pclose(FILE* pipe) override;
    bool MonotonicClock(uint64_t* nanoseconds) override;
    bool RealtimeClock(uint64_t* nanoseconds) override;
    int64_t WallClock() override;
    void SleepMicroseconds(uint64_t microseconds) override;
    int SetIntervalTimer(const KOP_HOST_TIMEVAL& interval, const KOP_HOST_TIMEVAL& value) override;
    void SetSignalHandler(int signal_number, KOP_HOST_SIGNAL_HANDLER handler) override;
    uint32_t GetUid() override { return Uid; }
    long ProcessorCount() override {
        ++ProcessorQueries;
        return Processors;
    }
    long PageSize() override { return Page; }
    const char* GetEnv(const char* name) override;

    // Interval timer as last set (for tests).
    KOP_HOST_TIMEVAL TimerInterval{}, TimerValue{};
    KOP_HOST_SIGNAL_HANDLER AlarmHandler() const { return AlarmHandler_; }

    // ---- terminal (console library) ----
    // Served from the process's real terminal: isatty on descriptors 0-2, tcgetattr/tcsetattr
    // and read on descriptor 0. The settings reported and applied are those the seam names;
    // every other setting of the real terminal is left as it stands. ONOEOT, which the real
    // terminal lacks, is kept as last set and otherwise ignored. The break signals (SIGINT,
    // SIGABRT, SIGTRAP) get real dispositions; the host gives them back to the default action
    // when it ends. The shell's "clear" writes the erase sequence when standard output is a
    // terminal.
    bool StdoutNotTerminal = false;           // isatty on standard output answers 0
    bool TerminalSettingsUnreadable = false;  // tcgetattr fails
    int IsATerminal(int fd) override;
    int GetTerminalAttributes(int fd, KOP_HOST_TERMIOS* settings) override;
    int SetTerminalAttributes(int fd, int action, const KOP_HOST_TERMIOS* settings) override;
    long Read(int fd, void* buffer, size_t length) override;

private:
    void SetBreakSignalHandler(int signal_number, KOP_HOST_SIGNAL_HANDLER handler);
    void RestoreBreakSignals();
    void InstallTerminalPrograms();
    bool TerminalOnoeot_ = false;
    std::set<int> BreakSignalsSet_;

public:

private:
    friend struct EmuHostCallGuard;
    int CallDepth_ = 0;         // host requests in progress (device models run inside them)
    int AdvanceDepth_ = 0;      // clock advances in progress (events run inside them)
    bool SwitchPending_ = false;  // a request in progress charged time
    uint64_t PollInstant_ = 0;    // the virtual time of the running poll streak
    uint32_t PollStreak_ = 0;     // memory polls at PollInstant_ since the last wait
    std::unordered_set<void*> Blocks_;  // AllocateMemory's live blocks
    // The earliest device event or alarm still due; UINT64_MAX when none.
    uint64_t NextDueNs() const;
    struct Mapping {
        uint8_t* Address;
        size_t Length;
        uint64_t Physical;
        EmuRegion* Region;  // device window, or null for plain memory
        EmuZeroMemory Shadow;
    };
    struct Descriptor {
        std::string Path;         // node path, or "socket"
        EmuNode* Node = nullptr;  // the node opened (nodes are never removed); null for a socket
    };
    struct Event {
        uint64_t At;
        uint64_t Order;
        std::function<void()> Run;
    };
    void SetError(int32_t error) { LastError_ = error; }
    // A request on a descriptor other than the socket the last request used.
    [[gnu::noinline]] int DescriptorIoctl(int fd, uint64_t request, void* argument);
    // The device window that holds an access, and the access's offset in it; null for plain memory.
    // Register accesses come in runs on one window: the window of the last one is kept as plain
    // values and checked first, and forgotten whenever a mapping or a region goes.
    EmuRegion* WindowOf(const volatile void* address, int width, uint64_t& offset) {
        const uintptr_t p = reinterpret_cast<uintptr_t>(address);
        if (p >= HotBegin_ && p + static_cast<uintptr_t>(width) <= HotEnd_) [[likely]] {
            offset = p + HotBias_;
            return HotRegion_;
        }
        return WindowScan(address, width, offset);
    }
    EmuRegion* WindowScan(const volatile void* address, int width, uint64_t& offset);
    void ForgetHotWindow() {
        HotBegin_ = HotEnd_ = 0;
        HotRoad_ = EmuWindowRoad{};
    }
    // Whether an access lies in the last window while its road holds; then its offset there.
    bool OnRoad(const volatile void* address, int width, uint64_t& offset) const {
        const uintptr_t p = reinterpret_cast<uintptr_t>(address);
        if (p < HotBegin_ || p + static_cast<uintptr_t>(width) > HotEnd_ || !HotRoad_.Holds()) return false;
        offset = p + HotBias_;
        return true;
    }
    // Asks the last window for its road again once it no longer holds.
    void RenewRoad(EmuRegion* region) {
        if (region != HotRegion_ || region->Handler == nullptr) return;
        if (HotRoad_.Holds()) return;
        HotRoad_ = EmuWindowRoad{};
        region->Handler->Road(HotRoad_);
    }
    template <typename T>
    [[gnu::always_inline]] T RoadRead(const volatile void* address);
    template <typename T>
    [[gnu::always_inline]] void RoadWrite(volatile void* address, T value);
    uintptr_t HotBegin_ = 0, HotEnd_ = 0;  // the last window's mapped addresses; none when equal
    uint64_t HotBias_ = 0;                 // an address there plus this is its offset in the region
    EmuRegion* HotRegion_ = nullptr;
    EmuWindowRoad HotRoad_;                // its model, while that answers it
    uint32_t MappedRead(const volatile void* address, int width);
    void MappedWrite(volatile void* address, int width, uint32_t value);
    void InstallBasePrograms();
    void InstallBaseNodes();

    EmuHostOptions Options_;
    EmuMachine Machine_;
    std::string MachineError_;
    // The root's and the working tree's kept directories (emulated absolute path -> descriptor) and
    // the notices said; both outlive the components, whose stores are written as they go.
    struct TreeDirectorySet {
        std::map<std::string, int> Descriptors;
        std::set<std::string> NoticesTold;
        ~TreeDirectorySet();
    } TreeDirectories_;
    std::map<std::type_index, std::unique_ptr<EmuComponent>> Components_;
    int32_t LastError_ = 0;
    uint64_t Now_ = 1'000'000'000ULL;
    uint64_t EventOrder_ = 0;
    std::vector<Event> Events_;
    uint64_t NextAlarm_ = 0;  // 0: timer stopped
    uint64_t AlarmPeriod_ = 0;
    KOP_HOST_SIGNAL_HANDLER AlarmHandler_ = nullptr;
    std::map<std::string, EmuNode> Nodes_;
    std::unordered_map<int, Descriptor> Descriptors_;
    // The descriptor the last request used (a run sends most of its requests on one socket); its
    // entry stays in place until closed.
    int LastFd_ = -1;
    Descriptor* LastDescriptor_ = nullptr;
    int NextFd_ = 3;
    std::vector<std::unique_ptr<EmuRegion>> Regions_;
    // Regions by base for FindRegion; a linear scan keeps the first-added answer while any overlap.
    std::map<uint64_t, EmuRegion*> RegionIndex_;
    bool RegionsOverlap_ = false;
    void IndexRegion(EmuRegion* region);
    void ReindexRegions();
    std::vector<Mapping> Mappings_;
    std::vector<EmuPortRange> Ports_;
    std::map<std::string, EmuProgram> Programs_;
    struct Pipe {
        std::string Output;
        size_t Position = 0;
        int ExitStatus = 0;
    };
    std::map<FILE*, std::unique_ptr<Pipe>> Pipes_;
    std::string EnvValue_;
    // ---- directories ----
    std::string Cwd_ = kWorkingTreeMount;
    std::map<KOP_HOST_DIR*, std::unique_ptr<KOP_HOST_DIR>> Directories_;
    // ---- end of directories ----
};

// Adds the standard components (PCI bus, kernel support driver, base drivers, firmware
// tables) to a host; the host's constructor calls it.
void InstallStandardComponents(EmuHost& host);

}  // namespace emu
