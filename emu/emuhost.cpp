/*
 * Stands in for an operating system and its hardware: it builds a machine from text and answers
 * device, memory, file, clock, signal and terminal requests. Construction parses the text, then
 * adds nodes, the first megabyte, programs and components, and the first refusal is kept for the
 * creator to report. Device requests go from a descriptor to its node or the socket model, while
 * mapped accesses find a region through a cached window. Time is a counter that requests, sleeps
 * and repeated memory polls move forward, running due events and alarms on the way. Paths are
 * mapped onto real files below a root or a working tree. Nested requests are counted, so that
 * control passes to another caller when the outermost one ends.
 */
#include "emuhost.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <fstream>
#include <sstream>
#include <string_view>

#include "emudevice.h"

// A directory stream of the emulated host: the system's stream over the host directory, and the
// entry last read.
struct KOP_HOST_DIR {
    // Closed by CloseDir, or by the host's destructor for a stream left open; dropping this struct
    // alone does not close it.
    DIR* Stream = nullptr;
    // ReadDir hands out a pointer to this member, so the next read of the same stream overwrites
    // the entry a caller still holds.
    KOP_HOST_DIRENT Entry{};
};

namespace emu {

namespace fs = std::filesystem;

// Takes C-style prefixes: "0x1F" is 31, "010" is octal 8, and a lone "0" stays decimal because a
// prefix needs more than one character. On any refusal the output is left untouched, so a caller
// can keep its earlier value.
bool ParseMachineNumber(const std::string& text, uint64_t minimum, uint64_t maximum, uint64_t* value) {
    size_t at = 0;
    uint64_t base = 10;
    if (text.size() > 1 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        at = 2;
    } else if (text.size() > 1 && text[0] == '0') {
        base = 8;
        at = 1;
    }
    // Refuses empty text and a bare "0x", where no digit is left after the prefix.
    if (at == text.size()) return false;
    uint64_t result = 0;
    for (; at < text.size(); ++at) {
        char c = text[at];
        // A character that is no hexadecimal digit becomes 16, which is at least as large as any
        // base here, so the digit test below refuses it along with digits too large for the base,
        // such as 8 in octal.
        uint64_t digit = c >= '0' && c <= '9'   ? static_cast<uint64_t>(c - '0')
                         : c >= 'a' && c <= 'f' ? static_cast<uint64_t>(c - 'a' + 10)
                         : c >= 'A' && c <= 'F' ? static_cast<uint64_t>(c - 'A' + 10)
                                                : 16;
        // The overflow test comes before the multiplication, since the product could wrap. In
        // decimal with 1844674407370955161 read so far, a next digit 5 gives exactly UINT64_MAX
        // and passes; for a 6 the limit falls to 1844674407370955160 and the text is refused.
        if (digit >= base || result > (UINT64_MAX - digit) / base) return false;
        result = result * base + digit;
    }
    if (result < minimum || result > maximum) return false;
    *value = result;
    return true;
}

namespace {

// A bound as a reader of the machine file would write it.
std::string BoundText(uint64_t bound) {
    // The longest text is "0x" with 16 digits and the terminator, 19 bytes; decimal is used up to
    // 65535.
    char text[24];
    std::snprintf(text, sizeof(text), bound > 0xFFFF ? "0x%llX" : "%llu", static_cast<unsigned long long>(bound));
    return text;
}

// One hexadecimal field of a function location, "0:3:0.1": one to eight digits, at most the maximum.
bool ParseLocationField(const std::string& text, uint32_t maximum, uint32_t* value) {
    // Eight hexadecimal digits fill 32 bits at most, so the sum below cannot overflow and one
    // comparison with the maximum is enough.
    if (text.empty() || text.size() > 8) return false;
    uint64_t result = 0;
    for (char c : text) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
        // After the isxdigit test, anything above '9' is a letter; setting bit 0x20 makes it lower
        // case, so 'B' and 'b' both give 11.
        result = result * 16 + static_cast<uint64_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    if (result > maximum) return false;
    *value = static_cast<uint32_t>(result);
    return true;
}

// Splits "0:3:0.1" at two colons and the dot into segment 0, bus 3, device 0 and function 1. Each
// search starts after the separator before it, and a missing one carries npos through to the
// single test. On failure some fields may already be set, so the caller must drop the description.
bool ParseLocation(const std::string& text, EmuFunctionDesc* desc) {
    size_t first = text.find(':');
    size_t second = first == std::string::npos ? first : text.find(':', first + 1);
    size_t dot = second == std::string::npos ? second : text.find('.', second + 1);
    if (dot == std::string::npos) return false;
    return ParseLocationField(text.substr(0, first), 255, &desc->Segment) &&
           ParseLocationField(text.substr(first + 1, second - first - 1), 255, &desc->Bus) &&
           ParseLocationField(text.substr(second + 1, dot - second - 1), 31, &desc->Device) &&
           ParseLocationField(text.substr(dot + 1), 7, &desc->Function);
}

}  // namespace

std::string EmuOptions::Get(std::string_view key, const std::string& fallback) const {
    auto it = Options.find(key);
    return it == Options.end() ? fallback : it->second;
}

// An absent key gives the fallback without a range check. A present value that does not parse or
// lies outside the bounds is recorded through Refuse and also gives the fallback, so the caller
// carries on and the error has to be looked up afterwards.
uint64_t EmuOptions::GetNumber(std::string_view key, uint64_t fallback, uint64_t maximum, uint64_t minimum) const {
    auto it = Options.find(key);
    if (it == Options.end()) return fallback;
    uint64_t value = 0;
    if (!ParseMachineNumber(it->second, minimum, maximum, &value)) {
        Refuse(std::string(key) + "=" + it->second + ": not a number from " + BoundText(minimum) + " to " + BoundText(maximum));
        return fallback;
    }
    return value;
}

void EmuOptions::Refuse(const std::string& what) const {
    // The first complaint is kept and later ones are dropped, prefixed by the place the options
    // came from, such as "machine" or a function's line.
    if (Error.empty()) Error = Where.empty() ? what : Where + ": " + what;
}

// Machine text: one item a line, '#' starts a comment.
//   machine key=value ...
//   function SEG:BUS:DEV.FN key=value ...
bool EmuMachine::Parse(const std::string& text, EmuMachine* machine, std::string* error) {
    // Reports the line number and returns false, so that each refusal can be one return statement;
    // the error pointer may be null.
    auto fail = [&](int number, const std::string& what) {
        if (error) *error = "line " + std::to_string(number) + ": " + what;
        return false;
    };
    try {
        machine->Where = "machine";
        // Words are separated as a stream reads them: by blanks, tabs and the other white space.
        auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
        // Lines and words are views into the caller's text, so nothing is copied until a key,
        // value or location is stored.
        std::string_view rest = text;
        int number = 0;
        while (!rest.empty()) {
            size_t end = rest.find('\n');
            std::string_view line = rest.substr(0, end);
            // A last line without a newline leaves an empty rest, which ends the loop after that
            // line has been handled.
            rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
            ++number;
            // A '#' cuts the line wherever it stands, even inside a value; without one, find gives
            // npos and substr keeps the whole line.
            line = line.substr(0, line.find('#'));
            // Takes the next word off the front of the line. The item kind, the location and the
            // options are all read through it, so their order in the line is fixed by the order of
            // these calls.
            auto next_word = [&](std::string_view* word) {
                size_t start = 0;
                while (start < line.size() && blank(line[start])) ++start;
                if (start == line.size()) return false;
                size_t stop = start;
                while (stop < line.size() && !blank(line[stop])) ++stop;
                *word = line.substr(start, stop - start);
                line.remove_prefix(stop);
                return true;
            };
            std::string_view kind;
            // A blank line or one holding just a comment has no first word and is skipped, but it
            // has already been counted, so reported line numbers match the text.
            if (!next_word(&kind)) continue;
            decltype(machine->Options)* options = nullptr;
            if (kind == "machine") {
                options = &machine->Options;
            } else if (kind == "function") {
                std::string_view where_word;
                EmuFunctionDesc desc;
                if (!next_word(&where_word)) return fail(number, "bad function location");
                std::string where(where_word);
                if (!ParseLocation(where, &desc)) return fail(number, "bad function location");
                // The limit is tested before the insertion, so the list can hold exactly
                // kMaxFunctions entries and the next function line is refused.
                if (machine->Functions.size() >= kMaxFunctions)
                    return fail(number, "more than " + std::to_string(kMaxFunctions) + " functions");
                desc.Where = "line " + std::to_string(number) + ": function " + where;
                machine->Functions.push_back(std::move(desc));
                // Points into the vector's last element. That is sound because the pointer is used
                // for this line alone; a later push_back may move the elements.
                options = &machine->Functions.back().Options;
            } else {
                return fail(number, "unknown item '" + std::string(kind) + "'");
            }
            std::string_view word;
            while (next_word(&word)) {
                // The first '=' splits the word, so "a=b=c" gives key "a" with value "b=c". An
                // empty value is accepted, an empty key is not.
                auto eq = word.find('=');
                if (eq == std::string_view::npos || eq == 0)
                    return fail(number, "expected key=value, got '" + std::string(word) + "'");
                // A key given again replaces the earlier value, also across several "machine"
                // lines, since they share one option map.
                options->insert_or_assign(std::string(word.substr(0, eq)), std::string(word.substr(eq + 1)));
            }
        }
        return true;
    } catch (const std::exception& e) {
        if (error) *error = std::string("cannot read the machine text: ") + e.what();
        return false;
    }
}

EmuHost::EmuHost(EmuHostOptions options) : Options_(std::move(options)) {
    // The real user is the default; the "uid" option below may replace it.
    Uid = static_cast<uint32_t>(::getuid());
    // Nothing escapes: a host that cannot be built whole says so through MachineError().
    try {
        std::error_code ec;
        if (Options_.WorkingDirectory.empty()) Options_.WorkingDirectory = fs::current_path(ec);
        fs::create_directories(Options_.Root / "var/log", ec);
        fs::create_directories(Options_.Root / "boot/kernel", ec);
        std::string error;
        EmuMachine machine;
        // Parses into a local machine, so a refused text leaves Machine_ as it was instead of half
        // filled. Construction still goes on, with the refusal kept for MachineError().
        if (EmuMachine::Parse(Options_.MachineText, &machine, &error)) {
            Machine_ = std::move(machine);
        } else {
            RefuseMachine(error);
        }
        InstallBaseNodes();
        auto option = [&](const char* key) -> const std::string* {
            auto it = Machine_.Options.find(key);
            return it == Machine_.Options.end() ? nullptr : &it->second;
        };
        if (auto* arch = option("arch")) MachineArch = *arch;
        // The current Uid is both the starting value and the fallback, so a missing or refused
        // "uid" leaves the real user in place.
        Uid = static_cast<uint32_t>(Machine_.GetNumber("uid", Uid, UINT32_MAX));
        if (auto* shell = option("shell")) ShellName = *shell;
        // Reads the options dev_io, dev_mem and dev_pci. A knob is stored in its node only if it
        // was set, and Open consults it later.
        for (const char* node : {"io", "mem", "pci"}) {
            EmuFaultKnob fault = EmuReadFaultKnob(Machine_, std::string("dev_") + node, {"fail"});
            if (fault.Set()) Node(std::string("/dev/") + node).FailOpen = fault;
        }
        AllocationFault = EmuReadFaultKnob(Machine_, "allocations", {"fail"});
        AddRam(0, 0x100000);  // the first megabyte: BIOS areas and firmware tables
        InstallBasePrograms();
        InstallTerminalPrograms();
        // Comes last, so that components find the options, the base nodes and the first megabyte
        // already in place when they attach themselves.
        InstallStandardComponents(*this);
    } catch (const std::exception& e) {
        RefuseMachine(std::string("the emulated host cannot be built: ") + e.what());
    }
}

// The constructor finishes even for a refused machine, so this checks MachineError() and turns it
// into a null result with the text. It also catches what is thrown outside the constructor's own
// handler, such as a failed allocation of the host itself.
std::unique_ptr<EmuHost> EmuHost::Create(EmuHostOptions options, std::string* error) {
    try {
        auto host = std::make_unique<EmuHost>(std::move(options));
        if (host->MachineError().empty()) return host;
        if (error) *error = host->MachineError();
    } catch (const std::exception& e) {
        if (error) *error = std::string("the emulated host cannot be built: ") + e.what();
    }
    return nullptr;
}

EmuHost::~EmuHost() {
    // The real process signals go back to their default first, before the state that a break
    // handler might use is torn down.
    RestoreBreakSignals();
    for (auto& pipe : Pipes_) std::fclose(pipe.first);
    // The map's elements do not close their streams when destroyed, so streams the program left
    // open are closed here.
    for (auto& directory : Directories_) ::closedir(directory.second->Stream);
    // Clears the global host only if it is still this one; another host may have been installed
    // since.
    if (KopGetHost() == this) KopSetHost(nullptr);
}

void EmuHost::RefuseMachine(const std::string& what) {
    // The first reason wins, because later failures are often just its consequences: a parse error
    // stays even if building then fails as well.
    if (MachineError_.empty()) MachineError_ = what;
}

namespace {

std::string ParentOf(const std::string& path) {
    size_t slash = path.find_last_of('/');
    // The parent of "/a/b" is "/a"; that of "/a" and of "/" itself is "/", so climbing stops at
    // the top.
    return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}

// Walks names from a resolved directory as the system does, following every symbolic link on the
// way (a name that does not exist is taken as written). False for a loop of links.
bool FollowPath(std::string current, std::deque<std::string> pending, std::string* resolved) {
    int links = 0;
    while (!pending.empty()) {
        std::string name = std::move(pending.front());
        pending.pop_front();
        if (name.empty() || name == ".") continue;
        if (name == "..") {
            // The current directory has its links resolved already, so ".." after a link leads to
            // the parent of the link's target, as in the real system, and not back to where the
            // link stands.
            current = ParentOf(current);
            continue;
        }
        std::string next = current == "/" ? "/" + name : current + "/" + name;
        struct stat st {};
        // A failed lstat counts like an ordinary name. Names after a missing one are therefore
        // appended too, which lets a path to a file not yet created be resolved.
        if (::lstat(next.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            current = std::move(next);
            continue;
        }
        // Counts the links over the whole walk; the 41st is taken for a loop, which could
        // otherwise go on for ever.
        if (++links > 40) return false;
        std::vector<char> target(PATH_MAX + 1);
        // readlink does not terminate the text, so the string is built from the returned length.
        ssize_t length = ::readlink(next.c_str(), target.data(), PATH_MAX);
        if (length <= 0) return false;
        std::string text(target.data(), static_cast<size_t>(length));
        // An absolute target starts again at the real system's "/", not at the emulated root. The
        // callers' IsInside test then refuses a target outside the root.
        if (text[0] == '/') current = "/";
        std::deque<std::string> parts;
        // Iterating over an absolute path gives "/" as its first part; it is dropped because the
        // current directory was just set to it.
        for (const auto& part : fs::path(text)) parts.push_back(part.string());
        if (!parts.empty() && parts.front() == "/") parts.pop_front();
        // The link's own names go in front of those still waiting: with "c" pending, a link to
        // "a/b" leaves "a", "b", "c".
        pending.insert(pending.begin(), parts.begin(), parts.end());
    }
    *resolved = std::move(current);
    return true;
}

bool IsInside(const std::string& path, const std::string& top) {
    if (top == "/") return true;
    // The character after the prefix must be a slash, so "/work2" is not taken as inside "/work".
    // The top "/" needs its own case above because it already ends in the slash.
    return path == top ||
           (path.size() > top.size() && path.compare(0, top.size(), top) == 0 && path[top.size()] == '/');
}

}  // namespace

// Normalises an absolute emulated path by its names ("." dropped, ".." taking one name back);
// false when a ".." would climb above "/".
static bool EmuNormaliseAbsolute(const std::string& path, std::string* normal) {
    std::vector<std::string> names;
    size_t start = 0;
    // The bound includes the path's size so that the last name is handled: its end is set to the
    // size, and the step past it ends the loop.
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string name = path.substr(start, end - start);
        if (name == "..") {
            // The names collected so far act as a stack: "/a/./b/../c" pushes a and b, drops b and
            // gives "/a/c", while "/a/../.." finds the stack empty and is refused.
            if (names.empty()) return false;
            names.pop_back();
        } else if (!name.empty() && name != ".") {
            names.push_back(std::move(name));
        }
        start = end + 1;
    }
    std::string result;
    for (const auto& name : names) result += "/" + name;
    *normal = result.empty() ? "/" : result;
    return true;
}

// Turns a path as the program gives it into a normal absolute one, by names alone and without
// looking at the disk. An empty path is refused.
bool EmuHost::EmulatedPath(const std::string& path, std::string* absolute) const {
    if (path.empty()) return false;
    if (path[0] == '/') return EmuNormaliseAbsolute(path, absolute);
    std::string joined;
    // With the current directory "/" the joined text starts with two slashes; the empty name
    // between them is dropped by the normalisation.
    if (!EmuNormaliseAbsolute(Cwd_ + "/" + path, &joined)) return false;
    // From inside the working tree a relative path stays inside it.
    if (IsInside(Cwd_, kWorkingTreeMount) && !IsInside(joined, kWorkingTreeMount)) return false;
    *absolute = std::move(joined);
    return true;
}

// An empty result means the path is refused, and the file requests test for that before any system
// call. The working tree mount leads to the configured working directory, anything else to a place
// below the root.
fs::path EmuHost::HostPath(const std::string& path) const {
    std::string absolute;
    if (!EmulatedPath(path, &absolute)) return {};
    if (IsInside(absolute, kWorkingTreeMount)) {
        std::string rest = absolute.substr(std::strlen(kWorkingTreeMount));
        // The leading slash has to go, since appending an absolute path to a filesystem path would
        // replace the left side instead of extending it.
        return rest.empty() ? Options_.WorkingDirectory : Options_.WorkingDirectory / rest.substr(1);
    }
    fs::path base = Options_.Root;
    if (absolute == "/") return base;
    fs::path relative = absolute.substr(1);

    // Under the root: its directories are followed through their symbolic links, and so is the
    // last name when it is a link; every step must end inside the root. The path handed back
    // names the resolved directory and the last name as given.
    char* real_root = ::realpath(Options_.Root.c_str(), nullptr);
    if (real_root == nullptr) return base / relative;  // no root yet: nothing below it to follow
    // Comparisons use the resolved root, because the paths followed below have their links
    // resolved too; with a root reached through a link the prefixes would otherwise not match.
    std::string top = real_root;
    std::free(real_root);
    std::deque<std::string> names;
    for (const auto& part : relative) {
        if (!part.empty() && part != ".") names.push_back(part.string());
    }
    if (names.empty()) return base;
    std::string last = names.back();
    names.pop_back();
    std::string directory, target;
    // The directory part is followed and checked by itself, since its resolved form is what the
    // returned path is built on.
    if (!FollowPath(top, names, &directory) || !IsInside(directory, top)) return {};
    // The last name is followed for this check alone. The returned path keeps it as given, so
    // lstat and O_NOFOLLOW can still see a link there.
    if (!FollowPath(directory, {last}, &target) || !IsInside(target, top)) return {};
    // With root "/r" and a link "/r/var" to "data", the path "/var/log/x" has the directory
    // "/r/data/log", the relative part "data/log" and the result "data/log/x" below the root. A
    // directory equal to the root gives ".", which is left out.
    fs::path inside = fs::path(directory).lexically_relative(top);
    return (inside == "." ? base : base / inside) / last;
}

void EmuHost::AdvanceMicroseconds(uint64_t microseconds) { AdvanceNanoseconds(microseconds * 1000); }

// Without a caller switch the clock simply moves. With one, time spent outside any request or
// clock advance is handed to Spend, which may let another caller run. Inside a request the clock
// moves at once and just the change of caller is put off.
void EmuHost::AdvanceNanoseconds(uint64_t nanoseconds) {
    if (CallerSwitch != nullptr) {
        if (CallDepth_ == 0 && AdvanceDepth_ == 0) {
            CallerSwitch->Spend(nanoseconds);
            return;
        }
        // EmuHostCallGuard reads this mark when the outermost request ends.
        SwitchPending_ = true;
    }
    AdvanceClockTo(Now_ + nanoseconds);
}

uint64_t EmuHost::NextDueNs() const {
    // A NextAlarm_ of 0 means no alarm is armed, so it is mapped to the largest time; the result
    // is UINT64_MAX when nothing is due.
    uint64_t due = NextAlarm_ ? NextAlarm_ : UINT64_MAX;
    for (const Event& event : Events_) due = std::min(due, event.At);
    return due;
}

// Lets a loop that waits for memory to change make progress, as plain reads cost no time. After
// kMemoryPollsPerTurn polls in a row at one instant the clock takes a step, so that device events
// and other callers get their turn. Without a caller switch polls are just counted.
void EmuHost::PollMemory() {
    ++MemoryPolls;
    // An alarm handler that polls runs inside a clock advance: the clock goes on from there.
    if (CallerSwitch == nullptr || AdvanceDepth_ != 0) return;
    // Any movement of the clock since the last poll means that the loop is not stuck, so the
    // streak starts afresh.
    if (PollInstant_ != Now_) {
        PollInstant_ = Now_;
        PollStreak_ = 0;
    }
    if (++PollStreak_ < kMemoryPollsPerTurn) return;
    PollStreak_ = 0;
    // Steps no further than the nearest of the poll step, the next event or alarm and the next
    // wake of another caller. With a step of 1000 and an event 300 away, it moves 300.
    uint64_t until = std::min({Now_ + kMemoryPollStepNs, NextDueNs(), CallerSwitch->NextWakeOfOthers()});
    // A wait of 0 still passes control, to a caller due now.
    AdvanceNanoseconds(until > Now_ ? until - Now_ : 0);
}

// Runs the events and alarms due up to the target in time order, with the clock standing at each
// one's moment while it runs. A target in the past does nothing. Handlers may schedule more work
// or advance the clock themselves, so the earliest entry is searched for again in each round.
void EmuHost::AdvanceClockTo(uint64_t target) {
    if (target < Now_) return;
    // While this is above zero, polls do not step the clock and no change of caller takes place,
    // so others cannot run in the middle of an event.
    ++AdvanceDepth_;
    for (;;) {
        // The earliest of the next device event and the next alarm, if due by the target.
        auto next = std::min_element(Events_.begin(), Events_.end(), [](const Event& a, const Event& b) {
            // Events due at the same time run in the order they were scheduled, which keeps runs
            // repeatable.
            return a.At != b.At ? a.At < b.At : a.Order < b.Order;
        });
        uint64_t event_at = next == Events_.end() ? UINT64_MAX : next->At;
        uint64_t alarm_at = NextAlarm_ ? NextAlarm_ : UINT64_MAX;
        uint64_t at = std::min(event_at, alarm_at);
        if (at > target) break;
        // An entry scheduled for a past time, or overtaken by a nested advance, runs now; the
        // clock is not turned back for it.
        if (at > Now_) Now_ = at;
        // An event and an alarm due at the same moment run in that order, so the alarm handler
        // sees what the device did.
        if (event_at <= alarm_at) {
            // The event is moved out and erased before it runs, because it may schedule another
            // one and so invalidate the iterator.
            auto run = std::move(next->Run);
            Events_.erase(next);
            run();
        } else {
            // The next alarm is set before the handler is called, so a handler that changes the
            // timer has the last word. It counts from the due time and not from the clock, so a
            // period of 5 after 10 gives 15, 20, 25 without drift; a period of 0 ends the timer.
            NextAlarm_ = AlarmPeriod_ ? NextAlarm_ + AlarmPeriod_ : 0;
            if (AlarmHandler_) {
                AlarmHandler_(KOP_HOST_SIGALRM);
            } else {
                ++AlarmsWithoutHandler;
            }
        }
    }
    // A nested advance in a handler may have moved the clock past the target already; it then
    // stays there.
    if (target > Now_) Now_ = target;
    --AdvanceDepth_;
}

// Marks a host request in progress: time that device models charge inside it passes control to
// another caller only when the outermost request ends, so that no model is left half-way. The
// caller's error word is kept across the switch.
struct EmuHostCallGuard {
    [[gnu::always_inline]] explicit EmuHostCallGuard(EmuHost& host) : Host(host) { ++Host.CallDepth_; }
    // Destructors are noexcept by default, and an exception leaving Spend would then end the
    // process; noexcept(false) lets it reach the caller.
    [[gnu::always_inline]] ~EmuHostCallGuard() noexcept(false) {
        if (--Host.CallDepth_ != 0 || !Host.SwitchPending_) return;
        Switch(Host);
    }
    [[gnu::noinline]] static void Switch(EmuHost& host) {
        // Cleared before the early return and before the switch, so a request made by the next
        // caller starts without an old mark.
        host.SwitchPending_ = false;
        // No change of caller while the clock is being advanced or while an exception is unwinding
        // this stack.
        if (host.CallerSwitch == nullptr || host.AdvanceDepth_ != 0 || std::uncaught_exceptions() != 0) return;
        int32_t error = host.LastError_;
        // The time was already added to the clock inside the request, so 0 is spent and just
        // control changes hands.
        host.CallerSwitch->Spend(0);
        host.LastError_ = error;
    }
    EmuHost& Host;
};

void EmuHost::ScheduleAt(uint64_t nanoseconds, std::function<void()> event) {
    // The growing order number breaks ties between events of equal time in AdvanceClockTo.
    Events_.push_back(Event{nanoseconds, EventOrder_++, std::move(event)});
}

// ---- nodes and descriptors ----

void EmuHost::InstallBaseNodes() {
    // The handlers capture the host, so a node must not be used after its host is gone. Each
    // reports failure by returning -1 with the error set, which DescriptorIoctl turns into the
    // caller's error word.
    Node("/dev/io").Ioctl = [this](uint64_t request, void* argument, int32_t& error) {
        if (request != KOP_HOST_IODEV_PIO || argument == nullptr) {
            error = KOP_HOST_ENOTTY;
            return -1;
        }
        auto* req = static_cast<KOP_HOST_IODEV_PIO_REQ*>(argument);
        if (req->width != 1 && req->width != 2 && req->width != 4) {
            error = KOP_HOST_EINVAL;
            return -1;
        }
        // Access 0 reads into the request's value field; anything else writes from it. Both give
        // false if no port range covers the port.
        bool ok = req->access == 0 ? PortRead(req->port, static_cast<int>(req->width), &req->val)
                                   : PortWrite(req->port, static_cast<int>(req->width), req->val);
        if (!ok) {
            error = KOP_HOST_EINVAL;
            return -1;
        }
        return 0;
    };
    Node("/dev/mem").Mmap = [this](size_t length, uint64_t offset, int32_t& error) {
        return MapPhysical(offset, length, error);
    };
    // Creates the node so that it can be opened; the handlers are left empty here, and until one
    // is set an ioctl fails with ENOTTY and a mapping with ENODEV.
    Node("/dev/pci");
}

// Creates the node on first use, so components and tests can configure a path without registering
// it beforehand.
EmuNode& EmuHost::Node(const std::string& path) { return Nodes_[path]; }

bool EmuHost::IsNodeOpen(const std::string& path) const {
    auto it = Nodes_.find(path);
    return it != Nodes_.end() && it->second.OpenCount > 0;
}

std::string EmuHost::DescriptorPath(int fd) const {
    auto it = Descriptors_.find(fd);
    return it == Descriptors_.end() ? std::string() : it->second.Path;
}

int EmuHost::Open(const char* path, uint32_t /*flags*/) {
    if (path == nullptr) {
        SetError(KOP_HOST_EFAULT);
        return -1;
    }
    auto it = Nodes_.find(path);
    if (it == Nodes_.end() || !it->second.Present) {
        SetError(KOP_HOST_ENOENT);
        return -1;
    }
    // A result of 0 or more means that the fault strikes this open; the node's own OpenError is
    // then reported and no count changes.
    if (it->second.FailOpen.Take() >= 0) {
        SetError(it->second.OpenError);
        return -1;
    }
    // Numbers rise with each open or socket and Close does not give them back, so a stale
    // descriptor cannot hit a newer one.
    int fd = NextFd_++;
    Descriptors_[fd] = Descriptor{path, &it->second};
    ++it->second.OpenCount;
    ++it->second.TotalOpens;
    return fd;
}

int EmuHost::Close(int fd) {
    auto it = Descriptors_.find(fd);
    if (it == Descriptors_.end()) {
        SetError(KOP_HOST_EBADF);
        return -1;
    }
    // Sockets carry a pointer to no node and are normally not found here, so they skip the failure
    // knob and the open count.
    auto node = Nodes_.find(it->second.Path);
    if (node != Nodes_.end()) {
        // A close made to fail leaves the descriptor and the count as they were, so the node still
        // shows as open.
        if (node->second.FailClose) {
            SetError(KOP_HOST_EIO);
            return -1;
        }
        --node->second.OpenCount;
    }
    // The cached pointer leads into the entry about to be erased, so it has to go first.
    if (fd == LastFd_) {
        LastFd_ = -1;
        LastDescriptor_ = nullptr;
    }
    Descriptors_.erase(it);
    return 0;
}

int EmuHost::Ioctl(int fd, uint64_t request, void* argument) {
    // The socket the last request used: the base drivers' road, one request per register dword.
    if (fd == LastFd_ && LastDescriptor_ != nullptr && LastDescriptor_->Node == nullptr && Sockets != nullptr)
        [[likely]] {
        EmuHostCallGuard guard(*this);
        // Runs under the guard, so time the socket model charges does not switch callers before
        // the request is finished.
        const int32_t error = Sockets->SocketRequest(fd, request, argument);
        if (error == 0) [[likely]]
            return 0;
        SetError(error);
        return -1;
    }
    return DescriptorIoctl(fd, request, argument);
}

// The full route, taken for the first request on a descriptor and for nodes. It remembers the
// descriptor it found, which lets later requests on the same socket take the short path in Ioctl.
int EmuHost::DescriptorIoctl(int fd, uint64_t request, void* argument) {
    EmuHostCallGuard guard(*this);
    if (fd != LastFd_ || LastDescriptor_ == nullptr) {
        auto it = Descriptors_.find(fd);
        if (it == Descriptors_.end()) {
            SetError(KOP_HOST_EBADF);
            return -1;
        }
        LastFd_ = fd;
        LastDescriptor_ = &it->second;
    }
    EmuNode* node = LastDescriptor_->Node;
    // A descriptor without a node is a socket; with no socket model attached its requests fail
    // with ENOTTY.
    if (node == nullptr) {
        const int32_t error = Sockets != nullptr ? Sockets->SocketRequest(fd, request, argument) : KOP_HOST_ENOTTY;
        if (error == 0) return 0;
        SetError(error);
        return -1;
    }
    if (!node->Ioctl) {
        SetError(KOP_HOST_ENOTTY);
        return -1;
    }
    int32_t error = 0;
    const int result = node->Ioctl(request, argument, error);
    // A handler that returns a negative result without naming an error is reported as an
    // input/output error; an error set beside a good result is ignored.
    if (result < 0) SetError(error ? error : KOP_HOST_EIO);
    return result;
}

int EmuHost::Socket(int domain, int type, int /*protocol*/) {
    if (SocketFails || domain != 2 || type != 2) {
        SetError(SocketFails ? KOP_HOST_EMFILE : KOP_HOST_EINVAL);
        return -1;
    }
    int fd = NextFd_++;
    // The node pointer is left out on purpose: its absence is what marks a socket for both ioctl
    // routes.
    Descriptors_[fd] = Descriptor{"socket"};
    return fd;
}

// ---- physical memory ----

void EmuZeroPages::operator()(uint8_t* pages) const {
    if (pages == nullptr) return;
    // The flag has to match how the block was obtained, since heap memory must go to free and
    // mapped pages to munmap with their length.
    if (Heap) {
        std::free(pages);
    } else {
        ::munmap(pages, Length);
    }
}

// Gives zeroed, page-aligned memory or ends the process, so callers need no null test. A length of
// 0 makes mmap fail and so ends the process as well; callers have to keep it out, as MapPhysical
// does.
EmuZeroMemory EmuAllocateZeroed(size_t length) {
#ifdef TARN_SANITIZED
    // The sanitized tests allocate and free tens of thousands of small DMA blocks: unmapping each
    // costs a system call and a flush of the address translations, and each first touch a page
    // fault. The sanitizer's heap is cheaper, and its quarantine still reports an access after the
    // free (unmapped pages would fault) and its red zones one past the block's whole pages.
    constexpr size_t kPage = 4096, kHeapLargest = 64 * 1024;
    if (length > 0 && length <= kHeapLargest) {
        // Rounds up to whole pages, 5000 to 8192, because aligned_alloc wants a multiple of the
        // alignment and callers expect page-sized backing as mmap would give.
        const size_t pages = (length + kPage - 1) & ~(kPage - 1);
        void* block = std::aligned_alloc(kPage, pages);
        if (block == nullptr) {
            std::fprintf(stderr, "emulated machine: cannot reserve %zu bytes of memory\n", length);
            std::abort();
        }
        std::memset(block, 0, pages);
        return EmuZeroMemory(static_cast<uint8_t*>(block), EmuZeroPages{pages, true});
    }
#endif
    // Anonymous pages arrive zeroed and take up memory on first touch, and no swap is reserved, so
    // a large emulated RAM costs little until it is used.
    void* pages = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (pages == MAP_FAILED) {
        std::fprintf(stderr, "emulated machine: cannot reserve %zu bytes of memory\n", length);
        std::abort();
    }
    return EmuZeroMemory(static_cast<uint8_t*>(pages), EmuZeroPages{length});
}

EmuRegion& EmuHost::AddRam(uint64_t base, uint64_t size) {
    auto region = std::make_unique<EmuRegion>();
    region->Base = base;
    region->Size = size;
    region->Ram = EmuAllocateZeroed(size);
    Regions_.push_back(std::move(region));
    // The index keeps a bare pointer. It stays good while the vector grows, because the vector
    // holds owning pointers and the region itself does not move.
    IndexRegion(Regions_.back().get());
    return *Regions_.back();
}

// A region without RAM: mapped accesses reach its handler or these callbacks. With neither, reads
// give all ones and writes are dropped, like a bus address where no device answers.
EmuRegion& EmuHost::AddDeviceRegion(uint64_t base, uint64_t size, std::function<uint32_t(uint64_t, int)> read,
                                    std::function<void(uint64_t, int, uint32_t)> write) {
    auto region = std::make_unique<EmuRegion>();
    region->Base = base;
    region->Size = size;
    region->Read = std::move(read);
    region->Write = std::move(write);
    Regions_.push_back(std::move(region));
    IndexRegion(Regions_.back().get());
    return *Regions_.back();
}

void EmuHost::RemoveRegion(uint64_t base) {
    // The hot window holds a pointer to a region that may be about to be destroyed.
    ForgetHotWindow();
    Regions_.erase(std::remove_if(Regions_.begin(), Regions_.end(),
                                  [&](const std::unique_ptr<EmuRegion>& r) {
                                      if (r->Base != base) return false;
                                      // A device mapping outlives its region but loses the link to
                                      // it, so later accesses fall through to the mapping's shadow
                                      // pages instead of a destroyed region.
                                      for (auto& m : Mappings_)
                                          if (m.Region == r.get()) m.Region = nullptr;
                                      std::erase_if(RegionIndex_,
                                                    [&](const auto& entry) { return entry.second == r.get(); });
                                      return true;
                                  }),
                   Regions_.end());
    // Regions that overlapped may no longer: index afresh.
    if (RegionsOverlap_) ReindexRegions();
}

// Enters a region by its base and notes whether it overlaps a neighbour. Looking at the two
// neighbours is enough: as long as no overlap is known, a region can reach a farther one only by
// crossing the nearer.
void EmuHost::IndexRegion(EmuRegion* region) {
    auto next = RegionIndex_.lower_bound(region->Base);
    // With a base of 0x1000 and a size of 0x200, a next region at 0x1100 is 0x100 away, less than
    // the size, so the two overlap.
    if (next != RegionIndex_.end() && (next->first == region->Base || next->first - region->Base < region->Size))
        RegionsOverlap_ = true;
    if (next != RegionIndex_.begin()) {
        const EmuRegion* before = std::prev(next)->second;
        if (region->Base - before->Base < before->Size) RegionsOverlap_ = true;
    }
    RegionIndex_.emplace(region->Base, region);
}

void EmuHost::ReindexRegions() {
    RegionIndex_.clear();
    RegionsOverlap_ = false;
    for (auto& region : Regions_) IndexRegion(region.get());
}

// Finds the region that holds the whole range; a range running over a region's end finds nothing,
// even if another region follows directly. Without overlaps the ordered index answers, otherwise
// all regions are scanned.
EmuRegion* EmuHost::FindRegion(uint64_t address, uint64_t length) {
    auto contains = [&](const EmuRegion& region) {
        // Compares by subtraction, because address plus length could wrap at the top of the
        // address space.
        return address >= region.Base && length <= region.Size && address - region.Base <= region.Size - length;
    };
    if (!RegionsOverlap_) {
        // The entry before the first base above the address is the one candidate: with bases 0 and
        // 0xE0000000, address 0xE0001000 steps back to the second. At the beginning of the index,
        // every region lies above the address.
        auto it = RegionIndex_.upper_bound(address);
        if (it == RegionIndex_.begin()) return nullptr;
        EmuRegion* region = std::prev(it)->second;
        // A caller may have moved a region after adding it: check it, else scan.
        if (region->Base == std::prev(it)->first) return contains(*region) ? region : nullptr;
    }
    // Goes in the order of adding, so where regions overlap the one added first answers.
    for (auto& region : Regions_) {
        if (contains(*region)) return region.get();
    }
    return nullptr;
}

// Null for a range outside the regions or in a device region, so PhysRead and PhysWrite cannot
// reach device registers. The pointer leads into the region's own memory and ends with it.
uint8_t* EmuHost::PhysPointer(uint64_t address, size_t length) {
    EmuRegion* region = FindRegion(address, length);
    if (region == nullptr || !region->Ram) return nullptr;
    return region->Ram.get() + (address - region->Base);
}

// Copies the whole range or nothing; a range that is not wholly in one RAM region leaves the
// buffer untouched.
bool EmuHost::PhysRead(uint64_t address, void* buffer, size_t length) {
    uint8_t* p = PhysPointer(address, length);
    if (p == nullptr) return false;
    std::memcpy(buffer, p, length);
    return true;
}

bool EmuHost::PhysWrite(uint64_t address, const void* buffer, size_t length) {
    uint8_t* p = PhysPointer(address, length);
    if (p == nullptr) return false;
    std::memcpy(p, buffer, length);
    return true;
}

void* EmuHost::MapPhysical(uint64_t address, size_t length, int32_t& error) {
    // The refusals set by tests come first and match the exact start address; an empty mapping is
    // refused here too, before it could reach the allocator.
    if (AllMappingsRefused || RefusedMappings.count(address) || length == 0) {
        error = KOP_HOST_EINVAL;
        return nullptr;
    }
    EmuRegion* region = FindRegion(address, length);
    if (region == nullptr) {
        error = KOP_HOST_ENXIO;
        return nullptr;
    }
    Mapping mapping{};
    mapping.Length = length;
    mapping.Physical = address;
    if (region->Ram) {
        // A RAM mapping is the region's memory itself, so both sides see each other's writes at
        // once. Its Region stays null, which makes MappedRead treat accesses as plain memory and
        // count them as polls.
        mapping.Address = region->Ram.get() + (address - region->Base);
    } else {
        // The shadow only gives the window its addresses: every access through the mapping reaches
        // the device. Its pages stay untouched unless a copy is written there (configuration space).
        mapping.Shadow = EmuAllocateZeroed(length);
        mapping.Address = mapping.Shadow.get();
        mapping.Region = region;
    }
    // Moving the mapping moves the ownership of the shadow and not its pages, so the stored
    // address stays right.
    Mappings_.push_back(std::move(mapping));
    return Mappings_.back().Address;
}

void* EmuHost::Mmap(int fd, size_t length, uint64_t offset) {
    EmuHostCallGuard guard(*this);
    auto it = Descriptors_.find(fd);
    if (it == Descriptors_.end()) {
        SetError(KOP_HOST_EBADF);
        return nullptr;
    }
    auto& node = Nodes_[it->second.Path];
    if (!node.Mmap) {
        SetError(KOP_HOST_ENODEV);
        return nullptr;
    }
    int32_t error = 0;
    void* address = node.Mmap(length, offset, error);
    // A handler that returns null without naming an error is reported as an invalid argument.
    if (address == nullptr) SetError(error ? error : KOP_HOST_EINVAL);
    return address;
}

int EmuHost::Munmap(void* address, size_t length) {
    // The cached window may be the mapping that goes away, and its addresses must no longer lead
    // to a device.
    ForgetHotWindow();
    for (auto it = Mappings_.begin(); it != Mappings_.end(); ++it) {
        // Both address and length have to match a mapping exactly, so part of one cannot be
        // unmapped. Erasing frees a device window's shadow; RAM stays with its region.
        if (it->Address == address && it->Length == length) {
            Mappings_.erase(it);
            return 0;
        }
    }
    SetError(KOP_HOST_EINVAL);
    return -1;
}

// Searches the mappings when the cached window does not match, and caches the one found for the
// next access. RAM mappings and unknown pointers give null, which the callers treat as plain
// memory.
EmuRegion* EmuHost::WindowScan(const volatile void* address, int width, uint64_t& offset) {
    auto* p = reinterpret_cast<const volatile uint8_t*>(address);
    for (const Mapping& m : Mappings_) {
        if (m.Region && p >= m.Address && p + width <= m.Address + m.Length) {
            // The cached bias turns a pointer into a region offset with one addition. For a region
            // at 0xE0000000 mapped from 0xE0100000 it is 0x100000 minus the window's start, so an
            // access 0x10 into the window gives offset 0x100010; the unsigned arithmetic may wrap
            // and still comes out right.
            HotBegin_ = reinterpret_cast<uintptr_t>(m.Address);
            HotEnd_ = HotBegin_ + m.Length;
            // A region keeps its place while mapped (it goes whole, with RemoveRegion).
            HotBias_ = m.Physical - m.Region->Base - HotBegin_;
            HotRegion_ = m.Region;
            HotRoad_ = EmuWindowRoad{};  // asked for by the access
            offset = m.Physical + static_cast<uint64_t>(p - m.Address) - m.Region->Base;
            return m.Region;
        }
    }
    return nullptr;
}

uint32_t EmuHost::MappedRead(const volatile void* address, int width) {
    EmuHostCallGuard guard(*this);
    uint64_t offset = 0;
    // A device window renews its cached road and goes to the handler if there is one, else to the
    // read callback. The guard above holds back a change of caller until the model has answered.
    if (EmuRegion* region = WindowOf(address, width, offset)) [[likely]] {
        RenewRoad(region);
        if (EmuWindowHandler* handler = region->Handler) [[likely]]
            return handler->WindowRead(offset, width);
        return region->Read ? region->Read(offset, width) : 0xFFFFFFFFu;
    }
    // Starts at zero, so a read of 1 or 2 bytes leaves no stray bits in the rest of the value.
    uint32_t value = 0;
    std::memcpy(&value, const_cast<const void*>(address), static_cast<size_t>(width));
    // Plain memory is where a driver waits for a device to write its status, so each such read
    // counts as a poll; the value is taken before the clock may move.
    PollMemory();
    return value;
}

void EmuHost::MappedWrite(volatile void* address, int width, uint32_t value) {
    EmuHostCallGuard guard(*this);
    uint64_t offset = 0;
    if (EmuRegion* region = WindowOf(address, width, offset)) [[likely]] {
        RenewRoad(region);
        if (EmuWindowHandler* handler = region->Handler) [[likely]]
            handler->WindowWrite(offset, width, value);
        else if (region->Write)
            region->Write(offset, width, value);
        return;
    }
    // A plain memory write is no sign of waiting and does not count as a poll.
    std::memcpy(const_cast<void*>(address), &value, static_cast<size_t>(width));
}

// ---- the process's memory ----

bool EmuHost::TakeAllocation() {
    ++Allocations;
    return AllocationFault.Take() >= 0;
}

void* EmuHost::AllocateMemory(size_t size) {
    if (TakeAllocation()) {
        SetError(KOP_HOST_ENOMEM);
        return nullptr;
    }
    void* block = std::calloc(size, 1);
    // Remembers the live blocks, so that those not freed can be told apart; FreeMemory takes them
    // out again.
    if (block != nullptr) Blocks_.insert(block);
    return block;
}

void EmuHost::FreeMemory(void* block) {
    if (block == nullptr) return;
    Blocks_.erase(block);
    std::free(block);
}

void EmuHost::CopyFromDeviceMemory(void* destination, const void* source, size_t length) {
    std::memcpy(destination, source, length);
    // A loop that copies a status block and tests the copy waits just like one that reads it
    // directly, so a copy counts as one poll whatever its length.
    PollMemory();
}

// A register access on the road of the last window goes to its model; any other, or one after a
// change, takes the whole road above (which answers the same).
template <typename T>
inline T EmuHost::RoadRead(const volatile void* address) {
    // The offset is filled in by OnRoad and has meaning only if that succeeds; the fall-back works
    // out its own.
    uint64_t offset = 0;
    if (OnRoad(address, sizeof(T), offset)) [[likely]] {
        EmuHostCallGuard guard(*this);
        return static_cast<T>(HotRoad_.Model->ReadRegister(HotRoad_.Bar, offset, sizeof(T)));
    }
    return static_cast<T>(MappedRead(address, sizeof(T)));
}

template <typename T>
inline void EmuHost::RoadWrite(volatile void* address, T value) {
    uint64_t offset = 0;
    if (OnRoad(address, sizeof(T), offset)) [[likely]] {
        EmuHostCallGuard guard(*this);
        // Goes straight to the register model, under the same guard as the full route, so both
        // charge time and pass control alike.
        HotRoad_.Model->WriteRegister(HotRoad_.Bar, offset, sizeof(T), value);
        return;
    }
    MappedWrite(address, sizeof(T), value);
}

uint8_t EmuHost::Read8(const volatile void* address) { return RoadRead<uint8_t>(address); }
uint16_t EmuHost::Read16(const volatile void* address) { return RoadRead<uint16_t>(address); }
uint32_t EmuHost::Read32(const volatile void* address) { return RoadRead<uint32_t>(address); }
void EmuHost::Write8(volatile void* address, uint8_t value) { RoadWrite(address, value); }
void EmuHost::Write16(volatile void* address, uint16_t value) { RoadWrite(address, value); }
void EmuHost::Write32(volatile void* address, uint32_t value) { RoadWrite(address, value); }

void EmuHost::AddPortRange(EmuPortRange range) { Ports_.push_back(std::move(range)); }

// The first range added that covers the port answers. False means that no range does; a range
// without a read callback still counts as found and gives all ones.
bool EmuHost::PortRead(uint32_t port, int width, uint32_t* value) {
    for (auto& range : Ports_) {
        // Testing the distance from the base avoids computing the range's end, which could wrap.
        if (port >= range.Base && port - range.Base < range.Count) {
            *value = range.Read ? range.Read(port, width) : 0xFFFFFFFFu;
            return true;
        }
    }
    return false;
}

// Searches as PortRead does; a range without a write callback swallows the value and reports
// success.
bool EmuHost::PortWrite(uint32_t port, int width, uint32_t value) {
    for (auto& range : Ports_) {
        if (port >= range.Base && port - range.Base < range.Count) {
            if (range.Write) range.Write(port, width, value);
            return true;
        }
    }
    return false;
}

// ---- files ----

static int32_t FromSystemErrno(int error) {
    // The real system's error numbers differ between platforms, so they are translated by name.
    // One without a counterpart here, such as ENOSPC, becomes an input/output error.
    switch (error) {
    case ENOENT: return KOP_HOST_ENOENT;
    case EACCES: return KOP_HOST_EACCES;
    case EPERM: return KOP_HOST_EPERM;
    case ENOTDIR: return KOP_HOST_ENOTDIR;
    case EISDIR: return KOP_HOST_EISDIR;
    case ELOOP: return KOP_HOST_ELOOP;
    case EEXIST: return KOP_HOST_EEXIST;
    case ENOMEM: return KOP_HOST_ENOMEM;
    default: return KOP_HOST_EIO;
    }
}

std::string EmuHost::ErrorText(int32_t error) const {
    switch (error) {
    case KOP_HOST_OK: return "No error: 0";
    case KOP_HOST_EPERM: return "Operation not permitted";
    case KOP_HOST_ENOENT: return "No such file or directory";
    case KOP_HOST_ESRCH: return "No such process";
    case KOP_HOST_EINTR: return "Interrupted system call";
    case KOP_HOST_EIO: return "Input/output error";
    case KOP_HOST_ENXIO: return "Device not configured";
    case KOP_HOST_EBADF: return "Bad file descriptor";
    case KOP_HOST_ENOMEM: return "Cannot allocate memory";
    case KOP_HOST_EACCES: return "Permission denied";
    case KOP_HOST_EFAULT: return "Bad address";
    case KOP_HOST_EBUSY: return "Device busy";
    case KOP_HOST_EEXIST: return "File exists";
    case KOP_HOST_ENODEV: return "Operation not supported by device";
    case KOP_HOST_ENOTDIR: return "Not a directory";
    case KOP_HOST_EISDIR: return "Is a directory";
    case KOP_HOST_EINVAL: return "Invalid argument";
    case KOP_HOST_EMFILE: return "Too many open files";
    case KOP_HOST_ENOTTY: return "Inappropriate ioctl for device";
    case KOP_HOST_ERANGE: return "Result too large";
    case KOP_HOST_EAGAIN: return "Resource temporarily unavailable";
    case KOP_HOST_ELOOP: return "Too many levels of symbolic links";
    case KOP_HOST_ENOSYS: return "Function not implemented";
    // A number without a text keeps its value in the message, so it can still be recognised.
    default: return "Unknown error: " + std::to_string(error);
    }
}

int EmuHost::Stat(const char* path, bool follow_links, KOP_HOST_FILE_INFO* info) {
    // A null path and a path HostPath refuses both end up empty and share one error.
    fs::path host_path = path ? HostPath(path) : fs::path();
    if (host_path.empty() || info == nullptr) {
        SetError(KOP_HOST_EINVAL);
        return -1;
    }
    struct stat st {};
    // For lstat to describe the link itself, the path must still name it, which is why HostPath
    // leaves the last name unresolved.
    int result = follow_links ? ::stat(host_path.c_str(), &st) : ::lstat(host_path.c_str(), &st);
    if (result != 0) {
        SetError(FromSystemErrno(errno));
        return -1;
    }
    info->IsDirectory = S_ISDIR(st.st_mode);
    info->IsRegular = S_ISREG(st.st_mode);
    info->IsSymbolicLink = S_ISLNK(st.st_mode);
    info->Size = static_cast<uint64_t>(st.st_size);
    return 0;
}

FILE* EmuHost::OpenFile(const char* path, const char* mode) {
    fs::path host_path = path ? HostPath(path) : fs::path();
    if (host_path.empty() || mode == nullptr) {
        SetError(KOP_HOST_EINVAL);
        return nullptr;
    }
    FILE* file = std::fopen(host_path.c_str(), mode);
    if (file == nullptr) SetError(FromSystemErrno(errno));
    return file;
}

FILE* EmuHost::OpenFileForAppendNoFollow(const char* path) {
    std::string absolute;
    // The root itself is refused because it leaves no file name after the last slash.
    if (path == nullptr || !EmulatedPath(path, &absolute) || absolute == "/") {
        SetError(KOP_HOST_EINVAL);
        return nullptr;
    }
    // The file's directory as the run keeps it (reached without following links), so that a
    // directory swapped on the way cannot send the log elsewhere.
    const size_t slash = absolute.find_last_of('/');
    std::string why;
    // The directory descriptor is not closed here, on either outcome. A file directly below the
    // root has its slash at position 0, so "/" is passed in place of an empty text.
    const int directory = TreeDirectory(slash == 0 ? "/" : absolute.substr(0, slash), false, &why);
    if (directory < 0) {
        SetError(KOP_HOST_ENOENT);
        return nullptr;
    }
    // Non-blocking, so that a FIFO of this name cannot hold the open (one without a reader fails).
    int fd = ::openat(directory, absolute.substr(slash + 1).c_str(),
                      O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    // A symbolic link as the last name fails the open because of O_NOFOLLOW, on Linux with ELOOP.
    if (fd < 0) {
        SetError(FromSystemErrno(errno));
        return nullptr;
    }
    // Only a regular file with no other name, owned by us, is written. The file is a real file in
    // the real working directory, so its owner is compared with the real process's effective user,
    // not with the emulated Uid.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != ::geteuid()) {
        ::close(fd);
        SetError(KOP_HOST_EACCES);
        return nullptr;
    }
    // Non-blocking mode was wanted for the open alone; it is taken off again so that the stream
    // writes in the normal way.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        SetError(FromSystemErrno(errno));
        ::close(fd);
        return nullptr;
    }
    // On success the stream owns the descriptor and closing the stream closes both; on failure it
    // is still ours and has to be closed here.
    FILE* file = ::fdopen(fd, "a");
    if (file == nullptr) {
        ::close(fd);
        SetError(KOP_HOST_ENOMEM);
    }
    return file;
}

// Replaces the whole file and creates missing directories above it, so a test can place a file in
// an empty root with one call.
void EmuHost::SetFileContents(const std::string& path, const std::string& contents) {
    fs::path host_path = HostPath(path);
    std::error_code ec;
    fs::create_directories(host_path.parent_path(), ec);
    std::ofstream(host_path, std::ios::binary) << contents;
}

// A missing or refused path gives an empty string, just as an empty file does; use FileExists to
// tell them apart.
std::string EmuHost::FileContents(const std::string& path) const {
    std::ifstream in(HostPath(path), std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool EmuHost::FileExists(const std::string& path) const {
    fs::path host_path = HostPath(path);
    std::error_code ec;
    // The existence test follows links, so a link whose target is missing counts as absent.
    return !host_path.empty() && fs::exists(host_path, ec);
}

// ---- directories ----

KOP_HOST_DIR* EmuHost::OpenDir(const char* path) {
    std::string absolute;
    fs::path host_path;
    if (path != nullptr && EmulatedPath(path, &absolute)) host_path = HostPath(path);
    if (host_path.empty()) {
        SetError(KOP_HOST_ENOENT);
        return nullptr;
    }
    // Compares the normalised path, so a refused "/b" is also refused when it is asked for as
    // "/a/../b" or by a relative name.
    if (RefusedDirectories.count(absolute)) {
        SetError(KOP_HOST_EACCES);
        return nullptr;
    }
    DIR* stream = ::opendir(host_path.c_str());
    if (stream == nullptr) {
        SetError(FromSystemErrno(errno));
        return nullptr;
    }
    auto directory = std::make_unique<KOP_HOST_DIR>();
    directory->Stream = stream;
    // The raw pointer is both the caller's handle and the map's key, and is taken before ownership
    // moves into the map.
    KOP_HOST_DIR* handle = directory.get();
    Directories_.emplace(handle, std::move(directory));
    return handle;
}

const KOP_HOST_DIRENT* EmuHost::ReadDir(KOP_HOST_DIR* directory) {
    // The handle is looked up before it is followed, so one already closed gives an error instead
    // of an access to freed memory.
    if (Directories_.count(directory) == 0) {
        SetError(KOP_HOST_EBADF);
        return nullptr;
    }
    const struct dirent* entry = ::readdir(directory->Stream);
    // The end of the directory returns null and leaves the error word as it was; snprintf below
    // cuts a name that does not fit the entry.
    if (entry == nullptr) return nullptr;
    std::snprintf(directory->Entry.Name, sizeof(directory->Entry.Name), "%s", entry->d_name);
    return &directory->Entry;
}

void EmuHost::RewindDir(KOP_HOST_DIR* directory) {
    if (Directories_.count(directory) != 0) ::rewinddir(directory->Stream);
}

int EmuHost::CloseDir(KOP_HOST_DIR* directory) {
    auto it = Directories_.find(directory);
    if (it == Directories_.end()) {
        SetError(KOP_HOST_EBADF);
        return -1;
    }
    ::closedir(it->second->Stream);
    Directories_.erase(it);
    return 0;
}

// Changes the emulated directory only; the real process stays where it is, and relative paths are
// joined to Cwd_ by EmulatedPath. The target must exist and be a directory, so a failed call keeps
// the old one.
int EmuHost::Chdir(const char* path) {
    std::string absolute;
    fs::path host_path;
    if (path != nullptr && EmulatedPath(path, &absolute)) host_path = HostPath(path);
    if (host_path.empty()) {
        SetError(KOP_HOST_ENOENT);
        return -1;
    }
    struct stat st {};
    if (::stat(host_path.c_str(), &st) != 0) {
        SetError(FromSystemErrno(errno));
        return -1;
    }
    if (!S_ISDIR(st.st_mode)) {
        SetError(KOP_HOST_ENOTDIR);
        return -1;
    }
    Cwd_ = std::move(absolute);
    return 0;
}

char* EmuHost::Getcwd(char* buffer, size_t size) {
    if (buffer == nullptr || size == 0) {
        SetError(KOP_HOST_EINVAL);
        return nullptr;
    }
    // The directory may have gone since it became current.
    struct stat st {};
    fs::path host_path = HostPath(Cwd_);
    if (host_path.empty() || ::stat(host_path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        SetError(KOP_HOST_ENOENT);
        return nullptr;
    }
    // The terminator needs a byte too: "/abc" takes a buffer of at least 5.
    if (Cwd_.size() + 1 > size) {
        SetError(KOP_HOST_ERANGE);
        return nullptr;
    }
    std::memcpy(buffer, Cwd_.c_str(), Cwd_.size() + 1);
    return buffer;
}

int EmuHost::Mkdir(const char* path, uint32_t mode) {
    fs::path host_path = path ? HostPath(path) : fs::path();
    if (host_path.empty()) {
        SetError(KOP_HOST_ENOENT);
        return -1;
    }
    // The test knob comes after the path check, so a refused path reports its own error even while
    // the knob is set.
    if (MkdirFails) {
        SetError(KOP_HOST_EACCES);
        return -1;
    }
    if (::mkdir(host_path.c_str(), static_cast<mode_t>(mode)) != 0) {
        SetError(FromSystemErrno(errno));
        return -1;
    }
    return 0;
}

// ---- end of directories ----

// ---- time ----

bool EmuHost::MonotonicClock(uint64_t* nanoseconds) {
    if (MonotonicClockFails) {
        SetError(KOP_HOST_EINVAL);
        return false;
    }
    *nanoseconds = Now_;
    return true;
}

bool EmuHost::RealtimeClock(uint64_t* nanoseconds) {
    if (RealtimeClockFails) {
        SetError(KOP_HOST_EINVAL);
        return false;
    }
    *nanoseconds = 1'760'000'000'000'000'000ULL + Now_;
    return true;
}

int64_t EmuHost::WallClock() { return static_cast<int64_t>(1'760'000'000ULL + Now_ / 1'000'000'000ULL); }

// Nothing really waits: the sleep moves the emulated clock, and events and alarms due in that span
// run before it returns.
void EmuHost::SleepMicroseconds(uint64_t microseconds) {
    TotalSleptMicroseconds += microseconds;
    AdvanceMicroseconds(microseconds);
}

int EmuHost::SetIntervalTimer(const KOP_HOST_TIMEVAL& interval, const KOP_HOST_TIMEVAL& value) {
    if (IntervalTimerFails) {
        SetError(KOP_HOST_EINVAL);
        return -1;
    }
    // The raw values are kept beside the computed times; a call that is made to fail changes
    // neither.
    TimerInterval = interval;
    TimerValue = value;
    auto ns = [](const KOP_HOST_TIMEVAL& t) {
        return static_cast<uint64_t>(t.Seconds) * 1'000'000'000ULL + static_cast<uint64_t>(t.Microseconds) * 1000ULL;
    };
    uint64_t first = ns(value);
    AlarmPeriod_ = ns(interval);
    // A first value of 0 disarms the timer, whatever the interval. With the clock at 1000000000 ns
    // and a value of 50000 microseconds, the alarm is due at 1050000000.
    NextAlarm_ = first ? Now_ + first : 0;
    return 0;
}

// The alarm is not a real signal: its handler is stored and called by AdvanceClockTo. The three
// break signals are installed in the real process; any other number is ignored.
void EmuHost::SetSignalHandler(int signal_number, KOP_HOST_SIGNAL_HANDLER handler) {
    if (signal_number == KOP_HOST_SIGALRM) AlarmHandler_ = handler;
    if (signal_number == KOP_HOST_SIGINT || signal_number == KOP_HOST_SIGABRT || signal_number == KOP_HOST_SIGTRAP) {
        SetBreakSignalHandler(signal_number, handler);
    }
}

// The emulated environment hides a real variable of the same name, and the real one is consulted
// only when the options allow it. The pointer leads into the stored text and is good until that
// entry changes.
const char* EmuHost::GetEnv(const char* name) {
    if (name == nullptr) return nullptr;
    auto it = Environment.find(name);
    if (it != Environment.end()) return it->second.c_str();
    if (Options_.InheritEnvironment) return std::getenv(name);
    return nullptr;
}

// ---- terminal (console library) ----

namespace {

// The library's break handlers, by signal; a real signal reaches the handler through the
// trampoline, which passes the seam's signal number.
volatile KOP_HOST_SIGNAL_HANDLER TerminalBreakHandlers[3] = {nullptr, nullptr, nullptr};

// Gives the handler's index in the table above, or -1 for a signal that is not handled here;
// SetBreakSignalHandler relies on that to refuse others.
int TerminalBreakSlot(int signal_number) {
    switch (signal_number) {
    case KOP_HOST_SIGINT: return 0;
    case KOP_HOST_SIGTRAP: return 1;
    case KOP_HOST_SIGABRT: return 2;
    default: return -1;
    }
}

// Any number but the first two falls to SIGABRT, so call it just for signals that have a slot.
int TerminalRealSignal(int signal_number) {
    switch (signal_number) {
    case KOP_HOST_SIGINT: return SIGINT;
    case KOP_HOST_SIGTRAP: return SIGTRAP;
    default: return SIGABRT;
    }
}

void TerminalBreakTrampoline(int real_signal) {
    // The real number is turned back into the seam's, since the library's handler knows only those
    // and the two sets need not agree.
    int seam_signal = real_signal == SIGINT ? KOP_HOST_SIGINT : real_signal == SIGTRAP ? KOP_HOST_SIGTRAP : KOP_HOST_SIGABRT;
    KOP_HOST_SIGNAL_HANDLER handler = TerminalBreakHandlers[TerminalBreakSlot(seam_signal)];
    // The handler can be null if the signal comes while the handlers are being taken down.
    if (handler != nullptr) handler(seam_signal);
}

void TerminalSetFlag(uint32_t* word, uint32_t seam_bit, bool on) {
    if (on) {
        *word |= seam_bit;
    } else {
        *word &= ~seam_bit;
    }
}

}  // namespace

void EmuHost::InstallTerminalPrograms() {
    AddProgram("clear", [](EmuHost& host, const std::vector<std::string>&, const std::string&) {
        // With output sent to a file or pipe nothing is written, so no escape sequence ends up
        // there; the program still succeeds.
        if (host.IsATerminal(KOP_HOST_STDOUT)) {
            std::fputs("\033[H\033[2J", stdout);
            std::fflush(stdout);
        }
        return EmuProgramResult{0, ""};
    });
}

int EmuHost::IsATerminal(int fd) {
    if (fd == KOP_HOST_STDOUT && StdoutNotTerminal) {
        SetError(KOP_HOST_ENOTTY);
        return 0;
    }
    // Just the three standard descriptors are passed to the real system. Numbers handed out by
    // Open beyond them are reported as bad here, although Ioctl knows them.
    if (fd < 0 || fd > 2 || ::isatty(fd) != 1) {
        SetError(fd < 0 || fd > 2 ? KOP_HOST_EBADF : KOP_HOST_ENOTTY);
        return 0;
    }
    return 1;
}

int EmuHost::GetTerminalAttributes(int fd, KOP_HOST_TERMIOS* settings) {
    struct termios real {};
    if (settings == nullptr) {
        SetError(KOP_HOST_EFAULT);
        return -1;
    }
    // Reads the real terminal on standard input; TerminalSettingsUnreadable makes this fail just
    // as a redirected input would.
    if (fd != KOP_HOST_STDIN || TerminalSettingsUnreadable || ::tcgetattr(0, &real) != 0) {
        SetError(fd != KOP_HOST_STDIN ? KOP_HOST_EBADF : KOP_HOST_ENOTTY);
        return -1;
    }
    *settings = KOP_HOST_TERMIOS{};
    // Only the flags listed here are carried across, bit by bit, because the seam's values need
    // not equal the real system's; the rest stay zero in the result.
    TerminalSetFlag(&settings->c_iflag, KOP_HOST_ISTRIP, (real.c_iflag & ISTRIP) != 0);
    TerminalSetFlag(&settings->c_iflag, KOP_HOST_INLCR, (real.c_iflag & INLCR) != 0);
    TerminalSetFlag(&settings->c_iflag, KOP_HOST_ICRNL, (real.c_iflag & ICRNL) != 0);
    TerminalSetFlag(&settings->c_iflag, KOP_HOST_IXON, (real.c_iflag & IXON) != 0);
    TerminalSetFlag(&settings->c_oflag, KOP_HOST_OPOST, (real.c_oflag & OPOST) != 0);
    // This flag is not read from the real terminal; it comes from what SetTerminalAttributes last
    // stored, so a program reads back what it set.
    TerminalSetFlag(&settings->c_oflag, KOP_HOST_ONOEOT, TerminalOnoeot_);
    TerminalSetFlag(&settings->c_cflag, KOP_HOST_PARENB, (real.c_cflag & PARENB) != 0);
    TerminalSetFlag(&settings->c_lflag, KOP_HOST_ECHO, (real.c_lflag & ECHO) != 0);
    TerminalSetFlag(&settings->c_lflag, KOP_HOST_ICANON, (real.c_lflag & ICANON) != 0);
    settings->c_cc[KOP_HOST_VMIN] = real.c_cc[VMIN];
    settings->c_cc[KOP_HOST_VTIME] = real.c_cc[VTIME];
    return 0;
}

int EmuHost::SetTerminalAttributes(int fd, int action, const KOP_HOST_TERMIOS* settings) {
    struct termios real {};
    if (settings == nullptr || action != KOP_HOST_TCSANOW) {
        SetError(KOP_HOST_EINVAL);
        return -1;
    }
    // Starts from the terminal's present settings, so flags and control characters that are not
    // carried across keep their values.
    if (fd != KOP_HOST_STDIN || ::tcgetattr(0, &real) != 0) {
        SetError(fd != KOP_HOST_STDIN ? KOP_HOST_EBADF : KOP_HOST_ENOTTY);
        return -1;
    }
    auto apply = [](tcflag_t* word, tcflag_t real_bit, bool on) {
        if (on) {
            *word |= real_bit;
        } else {
            *word &= ~real_bit;
        }
    };
    apply(&real.c_iflag, ISTRIP, (settings->c_iflag & KOP_HOST_ISTRIP) != 0);
    apply(&real.c_iflag, INLCR, (settings->c_iflag & KOP_HOST_INLCR) != 0);
    apply(&real.c_iflag, ICRNL, (settings->c_iflag & KOP_HOST_ICRNL) != 0);
    apply(&real.c_iflag, IXON, (settings->c_iflag & KOP_HOST_IXON) != 0);
    apply(&real.c_oflag, OPOST, (settings->c_oflag & KOP_HOST_OPOST) != 0);
    apply(&real.c_cflag, PARENB, (settings->c_cflag & KOP_HOST_PARENB) != 0);
    apply(&real.c_lflag, ECHO, (settings->c_lflag & KOP_HOST_ECHO) != 0);
    apply(&real.c_lflag, ICANON, (settings->c_lflag & KOP_HOST_ICANON) != 0);
    real.c_cc[VMIN] = settings->c_cc[KOP_HOST_VMIN];
    real.c_cc[VTIME] = settings->c_cc[KOP_HOST_VTIME];
    if (::tcsetattr(0, TCSANOW, &real) != 0) {
        SetError(KOP_HOST_EIO);
        return -1;
    }
    // Remembered only after the real terminal accepted the settings, so a failed call leaves the
    // old value.
    TerminalOnoeot_ = (settings->c_oflag & KOP_HOST_ONOEOT) != 0;
    return 0;
}

long EmuHost::Read(int fd, void* buffer, size_t length) {
    if (fd != KOP_HOST_STDIN || buffer == nullptr) {
        SetError(fd != KOP_HOST_STDIN ? KOP_HOST_EBADF : KOP_HOST_EFAULT);
        return -1;
    }
    // A screen waiting for a key loops on reads: wait a few milliseconds for input first so
    // that it does not spin a core.
    struct pollfd waiting {0, POLLIN, 0};
    // Waits up to 10 ms of real time, while the emulated clock stands still. A timeout or an
    // interrupted wait returns 0, which the caller sees as no key yet.
    if (::poll(&waiting, 1, 10) <= 0) return 0;
    ssize_t got = ::read(0, buffer, length);
    if (got < 0) {
        // An interrupted or empty read is also no key yet, not an error.
        if (errno == EAGAIN || errno == EINTR) return 0;
        SetError(KOP_HOST_EIO);
        return -1;
    }
    return static_cast<long>(got);
}

void EmuHost::SetBreakSignalHandler(int signal_number, KOP_HOST_SIGNAL_HANDLER handler) {
    int slot = TerminalBreakSlot(signal_number);
    if (slot < 0) return;
    // The table is filled before the signal is installed, so a signal arriving at once already
    // finds its handler.
    TerminalBreakHandlers[slot] = handler;
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    // A null handler gives the signal back its default action instead of leaving a trampoline with
    // nothing to call.
    action.sa_handler = handler != nullptr ? TerminalBreakTrampoline : SIG_DFL;
    ::sigaction(TerminalRealSignal(signal_number), &action, nullptr);
    // The library's handler re-installs itself from inside the signal: nothing may allocate then.
    if (BreakSignalsSet_.count(signal_number) == 0) BreakSignalsSet_.insert(signal_number);
}

void EmuHost::RestoreBreakSignals() {
    for (int signal_number : BreakSignalsSet_) {
        // The table is shared by the whole process, so an entry left behind would outlive this
        // host; only signals this host has set are touched.
        TerminalBreakHandlers[TerminalBreakSlot(signal_number)] = nullptr;
        struct sigaction action {};
        sigemptyset(&action.sa_mask);
        action.sa_handler = SIG_DFL;
        ::sigaction(TerminalRealSignal(signal_number), &action, nullptr);
    }
    BreakSignalsSet_.clear();
}

}  // namespace emu
