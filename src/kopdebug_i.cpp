// The masked debug print, the debug-mask stack, the log files and the environment report.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "freebsd/library/freebsdlibrary_i.h"
#include "kopbasedriver.h"
#include "kopdebug.h"
#include "kopos.h"
#include "koppyx.h"
#include "kopregistry.h"

// Formats masked debug lines and writes them to one main target and, while SDK printing is on, to
// a second SDK log as well. Mask changes go through a small stack whose active entry is mirrored
// in Global_DebugPrintMask. The two writing prints format and write under the debug lock, and
// Global_FileDebugPrintEnabled picks their target: the opened debug log file, else the OS log
// file, which is opened on its first write. Opening a log file writes a banner and then the
// environment report, which travels through the ordinary print and therefore needs the file
// pointer stored beforehand.
uint32_t Global_DebugPrintMask = 0;
// Slot 0 holds the base mask from KopSetDebugPrintMask and pushed masks start at slot 1, so N
// slots take N - 1 pushes.
uint32_t Global_DebugMaskStack[KOP_DEBUG_STACK_SIZE] = {};
// Index of the active slot, not a count: 0 means that nothing is pushed.
uint32_t Global_DebugMaskStackIndex = 0;
uint32_t Global_SdkDebugPrintMask = 0;
uint8_t Global_SdkDebugPrintEnabled = 0;
FILE* Global_SdkDebugFilePointer = nullptr;
uint8_t Global_FileDebugPrintEnabled = 0;
FILE* Global_DebugFilePointer = nullptr;
KOP_LOCK Global_DebugSyncSpinLock;
uint8_t Global_DebugPrintToSyslog = 0;

namespace {

// The shell command in _KopOsSpecMarkDebugPrintEnabled spells out the same path, so the two must
// change together.
constexpr const char* OS_LOG_FILE = "/var/log/jaqfreebsd.log";
constexpr const char* SDK_LOG_FILE = "PYXSDK.LOG";
constexpr const char* OPENING_BANNER = "-------------Opening debuglog file-------------\n";
constexpr const char* CLOSING_BANNER = "-------------Closing debuglog file-------------\n";
constexpr int PLAIN_TEXT_SIZE = 500;
constexpr int FILE_LINE_MESSAGE_SIZE = 500;
constexpr int VERSION_TEXT_SIZE = 32;

// The OS log stream stays open for the rest of the process once opened.
FILE* OsLogStream = nullptr;
// Handed to setvbuf, which requires the buffer to live as long as the stream uses it; hence static
// storage.
char OsLogBuffer[1024];

// Zero point of the line times: the time stamp of the first timed line.
uint64_t FirstTimeStamp = 0;
bool FirstTimeStampSet = false;

// The debug lock is created once, when first needed; creating it again while another
// thread may hold it would be undefined. The flag is raised before the creation because a
// failed creation reports itself through the debug print.
std::atomic<bool> DebugLockInitialized{false};

void InitializeDebugLock() {
    // exchange answers the earlier value, so when several threads arrive together only one of them
    // creates the lock.
    if (!DebugLockInitialized.exchange(true)) KopInitializeSpinLock(&Global_DebugSyncSpinLock);
}

// A line goes to the debug log file while one is in use, else to the OS log file.
void WriteToDebugTarget(const char* line) {
    if (Global_FileDebugPrintEnabled) {
        // With the flag up but no file pointer the line is dropped; it does not fall back to the
        // OS log.
        if (Global_DebugFilePointer != nullptr) std::fputs(line, Global_DebugFilePointer);
    } else {
        _KopOsSpecWriteOsLogFile(line);
    }
}

bool IsMaskBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Both letter cases are accepted, so 'b' and 'B' give 11; a character that is no hexadecimal digit
// counts as 0.
uint32_t HexDigitValue(char c) {
    if (c >= '0' && c <= '9') return static_cast<uint32_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<uint32_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<uint32_t>(c - 'A' + 10);
    return 0;
}

}  // namespace

// ---- the print ----

uint32_t KopDebugPrint(uint32_t mask, const char* format, ...) {
    // A suppressed line answers success like a written one, so the result does not tell a caller
    // whether anything was printed.
    if (format == nullptr || !KopIsDebugPrintEnabled(mask)) return KOP_SUCCESS;
    char line[KOP_DEBUG_LINE_SIZE] = {};

    uint64_t rate = KopGetTimeStampsPerMillisecond();
    InitializeDebugLock();
    uint32_t status = KopAcquireSpinLock(&Global_DebugSyncSpinLock);
    if (status != KOP_SUCCESS) return status;

    int prefix;
    if (rate != 0) {
        uint64_t now = KopGetTimeStamp();
        // Tested and set under the debug lock, so two threads printing their first lines cannot
        // both set the zero point. The first timed line therefore shows 00000.
        if (!FirstTimeStampSet) {
            FirstTimeStamp = now;
            FirstTimeStampSet = true;
        }
        // The modulo keeps the time within the five digits of the prefix, so it wraps about every
        // 65.5 seconds: 70000 ms after the first line prints as 04464.
        auto milliseconds = static_cast<int>(((now - FirstTimeStamp) / rate) % 65536);
        prefix = std::snprintf(line, sizeof(line), "%08x:%05d: ", mask, milliseconds);
    } else {
        prefix = std::snprintf(line, sizeof(line), "%08x: ", mask);
    }
    va_list arguments;
    va_start(arguments, format);
    // The message starts right behind the prefix, 16 characters with a time and 10 without, and
    // gets only the space left. A longer message is cut and still terminated, but loses its
    // trailing newline.
    std::vsnprintf(line + prefix, sizeof(line) - static_cast<size_t>(prefix), format, arguments);
    va_end(arguments);

    // Both writes happen before the lock is released, so lines of different threads stay whole and
    // keep the same order in both files.
    WriteToDebugTarget(line);
    if (Global_SdkDebugPrintEnabled && Global_SdkDebugFilePointer != nullptr) {
        std::fputs(line, Global_SdkDebugFilePointer);
    }
    KopReleaseSpinLock(&Global_DebugSyncSpinLock);
    return KOP_SUCCESS;
}

// Formats the caller's message first and then hands it to KopDebugPrint, which adds the prefix and
// takes the lock. The mask is tested here as well to spare the formatting of a suppressed line.
// Messages beyond 499 characters are cut.
uint32_t KopDebugPrintFileLine(uint32_t mask, const char* file, uint32_t line, const char* format, ...) {
    if (format == nullptr || !KopIsDebugPrintEnabled(mask)) return KOP_SUCCESS;
    char message[FILE_LINE_MESSAGE_SIZE] = {};
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(message, sizeof(message), format, arguments);
    va_end(arguments);
    // The finished message goes in as a %s argument, so a percent sign inside it is not read as a
    // format again.
    return KopDebugPrint(mask, "%s:%d: %s", file != nullptr ? file : "", static_cast<int>(line), message);
}

// Prints without mask or time prefix, at most 499 characters, when the application bit is set in
// the current mask. Unlike KopDebugPrint it writes to the main target only, not to the SDK log.
uint32_t KopDebugPrintPlain(const char* format, ...) {
    if (format == nullptr || (Global_DebugPrintMask & KOP_DEBUG_APPLICATION) == 0) return KOP_SUCCESS;
    char text[PLAIN_TEXT_SIZE] = {};
    InitializeDebugLock();
    uint32_t status = KopAcquireSpinLock(&Global_DebugSyncSpinLock);
    if (status != KOP_SUCCESS) return status;
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof(text), format, arguments);
    va_end(arguments);
    WriteToDebugTarget(text);
    KopReleaseSpinLock(&Global_DebugSyncSpinLock);
    return KOP_SUCCESS;
}

// ---- the OS log file ----

uint32_t _KopOsSpecWriteOsLogFile(const char* text) {
    if (text == nullptr) return KOP_INVALID_PARAMETER;
    if (OsLogStream == nullptr) {
        KOP_HOST_FILE_INFO info{};
        if (OsHost().Stat(OS_LOG_FILE, false, &info) != 0) {
            // A missing file is fine because append mode creates it; another failure of the query
            // gives up. LastError has to be read before a further host call can replace it.
            if (OsHost().LastError() != KOP_HOST_ENOENT) return KOP_DEBUG_PRINT_FAILED;
        } else if (info.IsDirectory) {
            return KOP_DEBUG_PRINT_FAILED;
        }
        FILE* stream = OsHost().OpenFile(OS_LOG_FILE, "a");
        if (stream == nullptr) return KOP_DEBUG_PRINT_FAILED;
        // Line buffering hands each finished line to the system, so little is lost if the process
        // dies. setvbuf must come before the first write to the stream.
        std::setvbuf(stream, OsLogBuffer, _IOLBF, sizeof(OsLogBuffer));
        OsLogStream = stream;
    }
    if (std::fputs(text, OsLogStream) < 0) return KOP_DEBUG_PRINT_FAILED;
    return KOP_SUCCESS;
}

// Appends the marker through a shell command and not through OsLogStream. While a debug log file
// is in use the OS log receives no lines, so no marker is written either.
void _KopOsSpecMarkDebugPrintEnabled() {
    if (Global_FileDebugPrintEnabled) return;
    OsHost().System("echo \"--- Enabled Debug Print ---\">> /var/log/jaqfreebsd.log");
}

// ---- masks ----

uint32_t KopPushDebugPrintMask(uint32_t mask) {
    // Refuses the push once the last slot is active; the current mask then stays as it was.
    if (Global_DebugMaskStackIndex >= KOP_DEBUG_STACK_SIZE - 1) return KOP_DEBUG_STACK_SPACE_FULL;
    ++Global_DebugMaskStackIndex;
    Global_DebugMaskStack[Global_DebugMaskStackIndex] = mask;
    Global_DebugPrintMask = mask;
    return KOP_SUCCESS;
}

// Pushes only if the active stack entry has all bits of required. Otherwise it answers success and
// leaves *index untouched, so the caller must give it a starting value. With combine, the bits in
// force are kept: 0x4 pushed over 0x1 gives 0x5.
uint32_t KopPushDebugPrintMaskIfSet(uint32_t required, uint32_t mask, uint32_t* index, bool combine) {
    if (index == nullptr) return KOP_INVALID_PARAMETER;
    if ((Global_DebugMaskStack[Global_DebugMaskStackIndex] & required) != required) return KOP_SUCCESS;
    uint32_t status = KopPushDebugPrintMask(combine ? (mask | Global_DebugPrintMask) : mask);
    *index = Global_DebugMaskStackIndex;
    // The index was stored even if the push failed, and then names the entry that was already
    // active.
    return status;
}

// Answers the mask that was in force before the call. With base 0x1 and 0x4 pushed it returns 0x4
// and restores 0x1; with nothing pushed it returns the current mask and changes nothing.
uint32_t KopPopDebugPrintMask() {
    uint32_t previous = Global_DebugPrintMask;
    if (Global_DebugMaskStackIndex > 0) {
        --Global_DebugMaskStackIndex;
        Global_DebugPrintMask = Global_DebugMaskStack[Global_DebugMaskStackIndex];
    }
    return previous;
}

uint32_t KopPopDebugPrintMaskIfSet(uint32_t required, uint32_t index) {
    // An index above the active slot means that the entry is already gone; returning here also
    // keeps the next line from reading a stale slot.
    if (Global_DebugMaskStackIndex < index) return 0;
    if ((Global_DebugMaskStack[index] & required) != required) return 0;
    return KopPopDebugPrintMask();
}

uint32_t KopGetDebugPrintMask() { return Global_DebugPrintMask; }

// Starts the stack afresh: pushed masks are discarded and the new mask becomes the base that later
// pops return to.
void KopSetDebugPrintMask(uint32_t mask) {
    Global_DebugMaskStackIndex = 0;
    Global_DebugMaskStack[0] = mask;
    Global_DebugPrintMask = mask;
    if (mask & KOP_DEBUG_KERNEL) _KopOsSpecMarkDebugPrintEnabled();
    InitializeDebugLock();
}

void KopSetDebugPrintToSyslog(uint8_t flag) { Global_DebugPrintToSyslog = flag; }

bool _KopIsSyslogDebugPrintRequested() {
    const char* value = OsHost().GetEnv("PYX_DEBUG_SYSLOG");
    // Only these two spellings count; "True" or "1" leaves the request off.
    return value != nullptr && (std::strcmp(value, "TRUE") == 0 || std::strcmp(value, "true") == 0);
}

// Takes the first blank-delimited word of the variable. " 0x00000012 " is trimmed to ten
// characters and gives 0x12. An unset variable answers false silently, a refused value also logs a
// line.
bool _KopReadDebugMaskFromEnvironment(uint32_t* mask) {
    const char* value = OsHost().GetEnv("PYX_DEBUG_LOG");
    if (value == nullptr) return false;
    while (IsMaskBlank(*value)) ++value;
    size_t length = 0;
    while (value[length] != '\0' && !IsMaskBlank(value[length])) ++length;

    uint32_t result = 0;
    bool well_formed = length == 10 && value[0] == '0' && (value[1] == 'x' || value[1] == 'X');
    if (well_formed) {
        for (size_t i = 2; i < 10; ++i) result = (result << 4) | HexDigitValue(value[i]);
    }
    // A mask of zero is refused with the same message as a malformed one.
    if (!well_formed || result == 0) {
        _KopOsSpecWriteOsLogFile(
            "Env. variable debug mask incorrect, '0xXXXXXXXX' hexadecimal format should be used!\n");
        return false;
    }
    // The environment report passes null because it needs only the verdict.
    if (mask != nullptr) *mask = result;
    return true;
}

void _KopEnableSdkDebugPrint(uint32_t mask) {
    Global_SdkDebugPrintMask = mask;
    if (mask & KOP_DEBUG_KERNEL) _KopOsSpecMarkDebugPrintEnabled();
    Global_SdkDebugPrintEnabled = 1;
    InitializeDebugLock();
}

uint32_t KopGetDebugPrintTargets(uint32_t* targets) {
    if (targets != nullptr) *targets = 0xB;
    return KOP_SUCCESS;
}

// ---- log files ----
// The log files live in the working directory and are opened without following a final
// link, as regular files only, so a link planted there cannot redirect root's writes.

uint32_t _KopOpenSdkLogFile() {
    if (Global_SdkDebugFilePointer != nullptr) return KOP_RESOURCE_UNAVAILABLE;
    FILE* file = OsHost().OpenFileForAppendNoFollow(SDK_LOG_FILE);
    if (file == nullptr) return KOP_RESOURCE_UNAVAILABLE;
    // Stored before the report runs, because KopDebugPrint finds the SDK log through this pointer.
    // The banner is written directly, so it appears whatever the masks are.
    Global_SdkDebugFilePointer = file;
    std::fputs(OPENING_BANNER, file);
    _KopPrintEnvironmentInfo();
    return KOP_SUCCESS;
}

uint32_t _KopCloseSdkLogFile() {
    if (Global_SdkDebugFilePointer != nullptr) {
        std::fputs(CLOSING_BANNER, Global_SdkDebugFilePointer);
        std::fclose(Global_SdkDebugFilePointer);
        Global_SdkDebugFilePointer = nullptr;
    }
    return KOP_SUCCESS;
}

uint32_t KopOpenDebugLogFile(const char* path) {
    if (path == nullptr || Global_DebugFilePointer != nullptr) return KOP_RESOURCE_UNAVAILABLE;
    // The SDK log is closed first and its pointer cleared, so KopDebugPrint stops copying lines to
    // it.
    if (Global_SdkDebugPrintEnabled && Global_SdkDebugFilePointer != nullptr) _KopCloseSdkLogFile();
    FILE* file = OsHost().OpenFileForAppendNoFollow(path);
    if (file == nullptr) return KOP_RESOURCE_UNAVAILABLE;
    Global_DebugFilePointer = file;
    // From here on WriteToDebugTarget picks this file instead of the OS log, so the report below
    // lands in it.
    Global_FileDebugPrintEnabled = 1;
    std::fputs(OPENING_BANNER, file);
    _KopPrintEnvironmentInfo();
    return KOP_SUCCESS;
}

uint32_t KopCloseDebugLogFile() {
    if (Global_DebugFilePointer != nullptr) {
        std::fputs(CLOSING_BANNER, Global_DebugFilePointer);
        std::fclose(Global_DebugFilePointer);
        Global_DebugFilePointer = nullptr;
    }
    // Sends later lines back to the OS log file.
    Global_FileDebugPrintEnabled = 0;
    return KOP_SUCCESS;
}

bool KopIsDebugLogFileOpen() { return Global_DebugFilePointer != nullptr; }

// Returns the state to its starting values without closing banners. DebugLockInitialized stays
// raised, because the lock still exists and must not be created twice.
void _KopResetDebugState() {
    if (Global_DebugFilePointer != nullptr) std::fclose(Global_DebugFilePointer);
    if (Global_SdkDebugFilePointer != nullptr) std::fclose(Global_SdkDebugFilePointer);
    if (OsLogStream != nullptr) std::fclose(OsLogStream);
    Global_DebugFilePointer = nullptr;
    Global_SdkDebugFilePointer = nullptr;
    OsLogStream = nullptr;
    Global_FileDebugPrintEnabled = 0;
    Global_SdkDebugPrintEnabled = 0;
    Global_SdkDebugPrintMask = 0;
    Global_DebugPrintToSyslog = 0;
    std::memset(Global_DebugMaskStack, 0, sizeof(Global_DebugMaskStack));
    Global_DebugMaskStackIndex = 0;
    Global_DebugPrintMask = 0;
    FirstTimeStamp = 0;
    FirstTimeStampSet = false;
}

// ---- the environment report ----

void _KopPrintEnvironmentInfo() {
    constexpr uint32_t ALL = 0xFFFFFFFF;
    struct DriverVersion {
        uint32_t Id;
        // Used as the format string of its row, so it must hold exactly one %s.
        const char* Line;
        uint32_t Status;
        char Text[VERSION_TEXT_SIZE];
    };
    DriverVersion current[] = {
        {3, "     BRAK      Version   : %s                      \n", 0, {}},
        {1, "     DRAVO     Version   : %s                      \n", 0, {}},
        {0, "     TAMBG       Version   : %s                      \n", 0, {}},
        {5, "     HALV       Version   : %s                      \n", 0, {}},
    };
    DriverVersion legacy[] = {
        {9, "     BRAK  Legacy Version: %s                      \n", 0, {}},
        {8, "     DRAVO Legacy Version: %s                      \n", 0, {}},
        {7, "     TAMBG   Legacy Version: %s                      \n", 0, {}},
        {10, "     HALV   Legacy Version: %s                      \n", 0, {}},
    };

    // Everything is queried before the first row is printed, so whatever the queries log
    // themselves does not split the report.
    bool environment_mask_valid = _KopReadDebugMaskFromEnvironment(nullptr);
    uint32_t os_type = 0;
    bool os_correct = KopIsOsTypeCorrect(&os_type);
    bool installed = KopIsPyxDriverInstalled();
    bool loaded = KopIsPyxDriverLoaded();
    bool connected = KopIsPyxDriverConnected();
    bool version_correct = _KopIsPyxDriverVersionCorrect();
    char pyx_version[VERSION_TEXT_SIZE] = {};
    uint32_t pyx_version_status = KopGetDriverVersion(pyx_version);
    pyx_version[VERSION_TEXT_SIZE - 1] = '\0';
    for (auto& driver : current) {
        driver.Status = KopGetBaseDriverVersionById(driver.Id, driver.Text, VERSION_TEXT_SIZE);
        driver.Text[VERSION_TEXT_SIZE - 1] = '\0';
    }
    bool all_legacy_failed = true;
    for (auto& driver : legacy) {
        // Legacy drivers are asked only when the environment holds a valid mask; otherwise the
        // status just records that no query was made.
        driver.Status = environment_mask_valid ? KopGetBaseDriverVersionById(driver.Id, driver.Text, VERSION_TEXT_SIZE)
                                               : KOP_STATUS_NOT_SET;
        driver.Text[VERSION_TEXT_SIZE - 1] = '\0';
        if (driver.Status == KOP_SUCCESS) all_legacy_failed = false;
    }
    // Takes the record by reference because the result may point into its Text; a copy would be
    // gone before the print.
    auto text_of = [](const DriverVersion& driver) {
        return driver.Status == KOP_SUCCESS ? driver.Text : KopStatusTextOrUnknown(driver.Status);
    };

    KopDebugPrint(ALL, "=========== ENVIRONMENTAL INFO ===========\n");
    KopDebugPrint(ALL, "     SDK mask            : 0x%08X                  \n", Global_SdkDebugPrintMask);
    KopDebugPrint(ALL, "     DBG mask            : 0x%08X                  \n", Global_DebugPrintMask);
    KopDebugPrint(ALL, "     OS Type             : %s (%s)                 \n", KopGetOsTypeName(os_type),
                  os_correct ? "CORRECT" : "INCORRECT");
    KopDebugPrint(ALL, "     PYX Driver           : %s, %s, %s              \n",
                  installed ? "INSTALLED" : "NOT INSTALLED", loaded ? "LOADED" : "NOT LOADED",
                  connected ? "CONNECTED" : "NOT CONNECTED");
    KopDebugPrint(ALL, "     Expected PYX driver version  : %d.%d.x.x       \n", 1, 2);
    if (loaded) {
        KopDebugPrint(ALL, "     PYX driver version : %s (%s)                   \n",
                      pyx_version_status == KOP_SUCCESS ? pyx_version : KopStatusTextOrUnknown(pyx_version_status),
                      version_correct ? "CORRECT" : "INCORRECT");
    }
    for (const auto& driver : current) KopDebugPrint(ALL, driver.Line, text_of(driver));
    // If no legacy query succeeded, one summary line appears, and only if the queries were made. A
    // single success prints all legacy rows, the failed ones with their status text.
    if (all_legacy_failed) {
        if (environment_mask_valid) KopDebugPrint(ALL, "     Legacy drivers not available\n");
    } else {
        for (const auto& driver : legacy) KopDebugPrint(ALL, driver.Line, text_of(driver));
    }
    KopDebugPrint(ALL, "==========================================\n");
}
