// Platform start-up and tear-down, the device nodes, shell commands and platform queries.
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "freebsd/library/freebsdlibrary_i.h"
#include "kopadapter.h"
#include "kopdebug.h"
#include "kopos.h"
#include "koppci.h"
#include "koppyx.h"

// Brings the library up and down on FreeBSD and runs the shell commands it needs. Start-up checks
// the machine and the user, clears the shared state, then tries the PYX driver and, if the flags
// allow, goes on without it; both ways end by opening the three device nodes. Descriptors and mode
// live in Global_OsVariables, where a descriptor above 0 counts as open, and the PCI code takes
// its descriptor from there. A node must be open before requests are made on it, and KopExitOs
// closes all three.
KOP_OS_VARIABLES Global_OsVariables;
// True until the first _KopOsSpecClearGlobalState, which uses it to skip wiping tables that still
// hold their start contents.
bool Global_OsTablesAtStart = true;
// Taken anew from the flags at each KopInitializeOsEx; in this code it mutes only the
// wrong-machine and not-root messages.
uint8_t Global_QuietInitialization = 0;

namespace {

// Asked once per process and never cleared.
uint32_t ProcessorCountCache = 0;

constexpr const char* kIoNode = "/dev/io";
constexpr const char* kMemNode = "/dev/mem";
constexpr const char* kPciNode = "/dev/pci";

// Flushed at once, so the text is out even when stdout is buffered and the process ends abruptly
// afterwards.
void Print(const char* text) {
    std::printf("%s\n", text);
    std::fflush(stdout);
}

// Opens one node when it is not open yet; 0, or 0xC86A8009 with the descriptor left at -1.
uint32_t OpenNode(int32_t* descriptor, const char* path) {
    // An open node is kept, which lets a second start attempt run over the same nodes without
    // opening them twice.
    if (*descriptor > 0) return KOP_SUCCESS;
    *descriptor = OsHost().Open(path, KOP_HOST_O_RDWR);
    // A descriptor of 0 is treated as a failure too, because zeroed global state has to read as
    // "not open".
    return *descriptor > 0 ? KOP_SUCCESS : KOP_ACCESS_DENIED;
}

uint32_t CloseNode(int32_t* descriptor, uint32_t not_open_status) {
    // The caller picks the status for a node that was not open, since for some nodes that is an
    // error and for others it is not.
    if (*descriptor <= 0) return not_open_status;
    return OsHost().Close(*descriptor) == 0 ? KOP_SUCCESS : KOP_ACCESS_DENIED;
}

// Reads the first word of a command's output through a read pipe; false when the pipe
// cannot be opened.
bool FirstWordOfCommand(const char* command, char* word, size_t size) {
    // True means only that the pipe opened: a command without output also returns true, with word
    // empty, so callers must compare the word itself. The size has to be at least 2, one character
    // and the terminator.
    FILE* pipe = OsHost().Popen(command);
    if (pipe == nullptr) return false;
    char format[16];
    // Builds the field width from the buffer size: size 32 gives "%31s", which leaves one byte for
    // the terminating zero. A longer word is cut at that width.
    std::snprintf(format, sizeof(format), "%%%zus", size - 1);
    word[0] = '\0';
    if (std::fscanf(pipe, format, word) != 1) word[0] = '\0';
    OsHost().Pclose(pipe);
    return true;
}

}  // namespace

// ---- start-up and tear-down ----

uint32_t KopInitializeOsEx(uint32_t flags) {
    Global_QuietInitialization = (flags & KOP_INIT_OS_QUIET) ? 1 : 0;

    uint32_t mask = 0;
    // Debug output is set up before the checks below, so that their failures can already be
    // logged.
    if (_KopReadDebugMaskFromEnvironment(&mask)) {
        // With syslog the mask is set directly and no log file is opened; otherwise printing is
        // enabled with the mask and the SDK log file is opened.
        if (_KopIsSyslogDebugPrintRequested()) {
            Global_SdkDebugPrintMask = mask;
            KopSetDebugPrintToSyslog(1);
        } else {
            _KopEnableSdkDebugPrint(mask);
            _KopOpenSdkLogFile();
        }
        KopDebugPrint(KOP_DEBUG_OS, "Debug print enabled by system variable\n");
    }

    char machine[32];
    // A pipe that cannot be opened and a command with no output both end here as well, since
    // neither yields "amd64".
    if (!FirstWordOfCommand("uname -m", machine, sizeof(machine)) || std::strcmp(machine, "amd64") != 0) {
        if (!Global_QuietInitialization) Print("Attempt to Load on Incorrect OS");
        KopDebugPrint(KOP_DEBUG_OS, "Attempt to Load on Incorrect OS\n");
        return KOP_INCORRECT_OS;
    }

    if (OsHost().GetUid() != 0) {
        if (!Global_QuietInitialization) Print("Insufficient security to access the KOP APIs");
        KopDebugPrint(KOP_DEBUG_OS, "Insufficient security to access the KOP APIs\n");
        return KOP_ACCESS_DENIED;
    }

    // Comes after both checks, so a refused start does not wipe the state, and before the nodes
    // are opened, because OpenNode would take a leftover descriptor above 0 for an open node.
    _KopOsSpecClearGlobalState();

    if (!(flags & KOP_INIT_OS_DRIVERLESS)) {
        uint32_t status = KopInitializePyxDriverMode((flags & KOP_INIT_OS_SKIP_VERSION_CHECK) != 0);
        if (status == KOP_SUCCESS) return KOP_SUCCESS;
        // Without the fallback flag a failed PYX start is final and its status goes to the caller.
        // With the flag, control drops out of this block into driverless mode; nodes the first
        // attempt managed to open are kept.
        if (!(flags & KOP_INIT_OS_FALLBACK_TO_DRIVERLESS)) {
            KopDebugPrint(KOP_DEBUG_OS, "KopInitializeOsEx: Failed to connect with PYX driver, status: 0x%x\n", status);
            return status;
        }
    }

    Global_OsVariables.PyxDriverMode = 0;
    uint32_t status = _KopOsSpecOpenDeviceNodes();
    if (status != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_OS, "KopInitializeOsEx: Failed to initialize driverless mode, status: 0x%x\n", status);
        return status;
    }
    return KOP_SUCCESS;
}

// Passes the fallback flag alone, so the PYX driver is tried first with its version checked, and
// failing that the nodes are used without it.
uint32_t KopInitializeOs() { return KopInitializeOsEx(KOP_INIT_OS_FALLBACK_TO_DRIVERLESS); }

uint32_t KopExitOs() {
    // Each step runs even when an earlier one failed, so one stuck part does not keep the others
    // open. The result is the last failure: if the unload fails and the PCI close fails too, the
    // PCI status is returned.
    uint32_t result = KOP_SUCCESS;
    if (KopIsPyxDriverConnected()) {
        uint32_t status = _KopUnloadPyxDriver();
        if (status != KOP_SUCCESS) {
            KopDebugPrint(KOP_DEBUG_OS, "KopExitOs: Cannot unload PYX driver - 0x%X\n", status);
            result = status;
        }
    }
    // If no node was ever opened, this close and the PCI one report KOP_INVALID_DRIVER_HANDLE, so
    // an exit without a start is not a success.
    uint32_t status = CloseNode(&Global_OsVariables.IoDescriptor, KOP_INVALID_DRIVER_HANDLE);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_OS, "Cannot disconnect from io driver: 0x%X\n", status);
        result = status;
    }
    status = CloseNode(&Global_OsVariables.MemDescriptor, KOP_SUCCESS);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_OS, "Cannot disconnect from mem driver: 0x%X\n", status);
        result = status;
    }
    status = CloseNode(&Global_OsVariables.PciDescriptor, KOP_INVALID_DRIVER_HANDLE);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_OS, "Cannot disconnect from pci driver: 0x%X\n", status);
        result = status;
    }
    return result;
}

uint32_t KopInitializePyxDriverMode(bool skip_version_check) {
    uint32_t status = _KopOsSpecInitializePyxDriverConnection(skip_version_check);
    if (status != KOP_SUCCESS) {
        Print("Connection to PYX driver failed - please reinstall it!");
        KopDebugPrint(KOP_DEBUG_OS, "KopInitializePyxDriverMode: Connection to PYX driver failed\n");
        return status;
    }
    // The nodes are needed next to the PYX connection as well, so this mode fails when one of them
    // cannot be opened.
    status = _KopOsSpecOpenDeviceNodes();
    if (status != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_OS, "KopInitializePyxDriverMode: Fail during shared initialization - %s\n",
                      KopStatusTextOrUnknown(status));
        return status;
    }
    // Set last, so a failure above returns without having switched the mode.
    Global_OsVariables.PyxDriverMode = 1;
    return KOP_SUCCESS;
}

uint32_t _KopOsSpecInitializePyxDriverConnection(bool skip_version_check) {
    // A loaded driver of the wrong version is removed first, to let the load below bring in
    // another. With skip_version_check a loaded driver is used as it is.
    if (KopIsPyxDriverLoaded() && !skip_version_check && !_KopIsPyxDriverVersionCorrect()) {
        uint32_t status = _KopUnloadPyxDriver();
        if (status != KOP_SUCCESS) {
            KopDebugPrint(KOP_DEBUG_OS, "_KopOsSpecInitializePyxDriverConnection: Cannot unload old PYX driver - %s\n",
                          KopStatusTextOrUnknown(status));
            // The unload status goes to the log only; the caller is told that the version is
            // wrong, which is what led here.
            return KOP_PYX_DRIVER_VERSION_NOT_CORRECT;
        }
    }
    // Asked again instead of using an else branch, because the driver may have been unloaded just
    // above.
    if (!KopIsPyxDriverLoaded()) {
        uint32_t status = _KopLoadPyxDriver();
        if (status != KOP_SUCCESS) {
            KopDebugPrint(KOP_DEBUG_OS, "_KopOsSpecInitializePyxDriverConnection: Cannot load PYX driver\n");
            return status;
        }
    }
    // Also covers the driver loaded a moment ago, whose version has not been looked at yet.
    if (!skip_version_check && !_KopIsPyxDriverVersionCorrect()) {
        KopDebugPrint(KOP_DEBUG_OS, "_KopOsSpecInitializePyxDriverConnection: PYX driver version is not correct\n");
        return KOP_PYX_DRIVER_VERSION_NOT_CORRECT;
    }
    uint32_t status = _KopConnectToPyxDriver();
    if (status == KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_OS, "_KopOsSpecInitializePyxDriverConnection: Connection to PYX driver success\n");
        return KOP_SUCCESS;
    }
    KopDebugPrint(KOP_DEBUG_OS, "_KopOsSpecInitializePyxDriverConnection: Connection to PYX driver failed: %s\n",
                  KopStatusTextOrUnknown(status));
    // One recovery attempt: reload the driver and connect again. The status of that second connect
    // is final, so there is no retry loop.
    status = _KopReloadPyxDriver();
    if (status != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_OS, "_KopOsSpecInitializePyxDriverConnection: Reload PYX driver failed\n");
        return status;
    }
    return _KopConnectToPyxDriver();
}

uint32_t _KopOsSpecInitializeDriverlessMode() {
    // The mode is set before the nodes are opened, so it stays driverless even when opening fails.
    Global_OsVariables.PyxDriverMode = 0;
    return _KopOsSpecOpenDeviceNodes();
}

bool _KopOsSpecIsDriverlessMode() { return Global_OsVariables.PyxDriverMode == 0; }

// Changes the mode alone; it opens no nodes and leaves a PYX connection as it is, unlike the full
// initialization calls.
void KopSetDriverlessMode() { Global_OsVariables.PyxDriverMode = 0; }

bool KopIsDriverlessModeDefault() { return true; }

void _KopOsSpecClearGlobalState() {
    // The first call wipes only part of the structure. A new field that can be written before the
    // first start must therefore stand ahead of Mappings or be cleared here by name, as TimerSlots
    // is.
    if (Global_OsTablesAtStart) {
        // Only the fields before the tables, and the timer slots, may have been written.
        std::memset(&Global_OsVariables, 0, offsetof(KOP_OS_VARIABLES, Mappings));
        std::memset(Global_OsVariables.TimerSlots, 0, sizeof(Global_OsVariables.TimerSlots));
        Global_OsTablesAtStart = false;
    } else {
        // From the second call on, the tables may hold entries of an earlier run, so the whole
        // structure is zeroed. This and the partial wipe need KOP_OS_VARIABLES to stay plain data.
        std::memset(&Global_OsVariables, 0, sizeof(Global_OsVariables));
    }
    // The adapters, the substitute device table and the configuration store are cleared
    // separately, to keep entries of an earlier run from showing up in the new one.
    std::memset(Global_KopAdapters, 0, sizeof(Global_KopAdapters));
    _KopClearSubstituteDeviceTable();
    _KopClearPciExpConfigStore();
}

// ---- device nodes ----

uint32_t _KopOsSpecOpenDeviceNodes() {
    struct NodeEntry {
        int32_t* Descriptor;
        const char* Path;
        const char* Message;
        const char* Name;
    } nodes[] = {
        {&Global_OsVariables.IoDescriptor, kIoNode, "Cannot connect to /dev/io device.", "io"},
        {&Global_OsVariables.MemDescriptor, kMemNode, "Cannot connect to /dev/mem device.", "mem"},
        {&Global_OsVariables.PciDescriptor, kPciNode, "Cannot connect to /dev/pci device.", "pci"},
    };
    // Opened in table order, stopping at the first failure. If mem fails, io stays open and pci is
    // not tried; a later attempt passes over io and goes on from mem.
    for (const auto& node : nodes) {
        if (OpenNode(node.Descriptor, node.Path) != KOP_SUCCESS) {
            // Printed whatever the quiet flag says: the layer cannot work without it.
            Print(node.Message);
            KopDebugPrint(KOP_DEBUG_OS, "Cannot connect to %s device, status code: %s\n", node.Name,
                          KopStatusTextOrUnknown(KOP_ACCESS_DENIED));
            return KOP_ACCESS_DENIED;
        }
    }
    return KOP_SUCCESS;
}

uint32_t _KopOsSpecOpenIoDevice() { return OpenNode(&Global_OsVariables.IoDescriptor, kIoNode); }
uint32_t _KopOsSpecOpenMemDevice() { return OpenNode(&Global_OsVariables.MemDescriptor, kMemNode); }
uint32_t _KopOsSpecOpenPciDevice() { return OpenNode(&Global_OsVariables.PciDescriptor, kPciNode); }

uint32_t _KopOsSpecCloseIoDevice() { return CloseNode(&Global_OsVariables.IoDescriptor, KOP_INVALID_DRIVER_HANDLE); }
// A memory node that was not open closes with success, while io and pci report
// KOP_INVALID_DRIVER_HANDLE in the same case.
uint32_t _KopOsSpecCloseMemDevice() { return CloseNode(&Global_OsVariables.MemDescriptor, KOP_SUCCESS); }
uint32_t _KopOsSpecClosePciDevice() { return CloseNode(&Global_OsVariables.PciDescriptor, KOP_INVALID_DRIVER_HANDLE); }

// ---- platform queries ----

bool KopIsOsTypeCorrect(uint32_t* os_type) {
    char machine[32];
    // When the pipe cannot be opened the answer is false and os_type is not written.
    if (!FirstWordOfCommand("uname -m", machine, sizeof(machine))) return false;
    uint32_t type = 0;
    if (std::strcmp(machine, "amd64") == 0) {
        type = KOP_OS_TYPE_FREEBSD64E;
    } else if (std::strcmp(machine, "i386") == 0) {
        type = KOP_OS_TYPE_FREEBSD32;
    }
    if (os_type != nullptr) *os_type = KOP_OS_TYPE_FREEBSD64E;
    return type == KOP_OS_TYPE_FREEBSD64E;
}

uint32_t KopCheckRootPrivileges() { return OsHost().GetUid() == 0 ? KOP_SUCCESS : KOP_ACCESS_DENIED; }

uint32_t KopIsVirtualMachine(bool* is_virtual) {
    if (is_virtual == nullptr) return KOP_INVALID_PARAMETER;
    *is_virtual = false;
    KopDebugPrint(KOP_DEBUG_OS, "KopIsVirtualMachine: Not implemented for the OS\n");
    return KOP_SUCCESS;
}

// Returns the result of the command cast to unsigned, not a KOP status: a -1 would arrive as
// 0xFFFFFFFF. KopRebootSystem does the same.
uint32_t KopClearScreen() { return static_cast<uint32_t>(OsHost().System("clear")); }

uint32_t KopRebootSystem() { return static_cast<uint32_t>(OsHost().System("reboot")); }

const char* _KopOsSpecGetSetting(const char* name) { return OsHost().GetEnv(name); }

uint32_t KopGetProcessorCount() {
    if (ProcessorCountCache == 0) {
        long count = OsHost().ProcessorCount();
        // A count of zero or below becomes 1. Callers thus never get 0, and since 0 marks the
        // empty cache, the failed query is not repeated.
        ProcessorCountCache = count > 0 ? static_cast<uint32_t>(count) : 1;
    }
    return ProcessorCountCache;
}

uint32_t KopGetMaximumDmaAllocationSize() { return KOP_MAXIMUM_DMA_ALLOCATION; }

// ---- shell commands ----

const char* _KopGetCurrentShell() {
    // The shell that runs the command prints its own name through $0, and the whole word must
    // match. A failed pipe and an unknown name are logged and then share the /bin/sh default, so
    // the result is never null; it is a string literal and must not be freed.
    char word[64];
    if (!FirstWordOfCommand("echo $0", word, sizeof(word))) {
        KopDebugPrint(KOP_DEBUG_OS, "_KopGetCurrentShell: Cannot open file pointer by popen, errno: %#x\n",
                      static_cast<unsigned>(OsHost().LastError()));
    } else if (std::strcmp(word, "-tcsh") == 0) {
        return "/bin/tcsh";
    } else if (std::strcmp(word, "sh") == 0) {
        return "/bin/sh";
    } else {
        KopDebugPrint(KOP_DEBUG_OS, "_KopGetCurrentShell: ERROR - unknown shell: %s\n", word);
    }
    KopDebugPrint(KOP_DEBUG_OS, "_KopGetCurrentShell: ERROR, cannot determine current shell - returning default - %s\n",
                  "/bin/sh");
    return "/bin/sh";
}

uint32_t _KopSilentCommand(const char* command, uint32_t failure_status) {
    if (command == nullptr) {
        KopDebugPrint(KOP_DEBUG_OS, "_KopSilentCommand: ERROR Command is NULL\n");
        return KOP_INVALID_PARAMETER;
    }
    // The two shell families silence both output streams with different syntax, so the redirection
    // has to fit the shell that was found.
    bool sh = std::strcmp(_KopGetCurrentShell(), "/bin/sh") == 0;
    const char* redirection = sh ? "> /dev/null 2>&1" : "> & /dev/null";
    // The additions cover the joining space, the redirection and the terminating zero, with 8
    // bytes to spare. For sh that is 1 + 16 + 1 = 18 of 26, for the other form 1 + 13 + 1 = 15 of
    // 23. A longer redirection needs larger numbers, or snprintf cuts the line.
    uint32_t size = static_cast<uint32_t>(std::strlen(command)) + (sh ? 26 : 23);
    char* line = static_cast<char*>(KOP_ALLOCATE(size));
    if (line == nullptr) {
        KopDebugPrint(KOP_DEBUG_OS, "_KopSilentCommand: ERROR Command is NULL\n");
        return KOP_RESOURCE_ALLOCATION_FAILED;
    }
    std::snprintf(line, size, "%s %s", command, redirection);
    uint32_t status = KOP_SUCCESS;
    // Any result other than 0 counts as failure, be it a command that did not start or one that
    // ended with an error; the caller's failure_status stands for both.
    if (OsHost().System(line) != 0) {
        KopDebugPrint(KOP_DEBUG_OS, "_KopSilentCommand: Cannot execute command %s - errno %d\n", line,
                      OsHost().LastError());
        status = failure_status;
    }
    // Freed on both outcomes, and only after the log message above has used it.
    KOP_FREE(line);
    return status;
}

uint32_t _KopScanResponseOfCommand(const char* command, uint32_t failure_status, const char* format, ...) {
    if (command == nullptr || format == nullptr) {
        KopDebugPrint(KOP_DEBUG_OS, "_KopScanResponseOfCommand: Command or Format is NULL!\n");
        return KOP_INVALID_PARAMETER;
    }
    FILE* pipe = OsHost().Popen(command);
    if (pipe == nullptr) {
        KopDebugPrint(KOP_DEBUG_OS, "_KopScanResponseOfCommand: Command '%s' execution failed! Errno: %d\n", command,
                      OsHost().LastError());
        return failure_status;
    }
    // The variable arguments must be pointers that match the conversions in format, as for scanf;
    // nothing here checks them.
    va_list arguments;
    va_start(arguments, format);
    int scanned = std::vfscanf(pipe, format, arguments);
    va_end(arguments);
    uint32_t status = KOP_SUCCESS;
    // Only a negative result, input ending before the first conversion, is a failure. Output "abc"
    // scanned with "%d" gives 0, which returns success with the target unwritten, so callers
    // should preset their variables.
    if (scanned < 0) {
        KopDebugPrint(KOP_DEBUG_OS, "_KopScanResponseOfCommand: Scanning for command '%s' failed! Errno: %d\n",
                      command, OsHost().LastError());
        status = failure_status;
    }
    OsHost().Pclose(pipe);
    return status;
}
