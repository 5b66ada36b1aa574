// The kernel support driver channel: managing the module, connecting to its node with the
// reference count shared by all processes, the version check, and one operation per request.
#include <cstdio>
#include <cstring>

#include "freebsd/library/freebsdlibrary_i.h"
#include "kopadapter.h"
#include "kopdebug.h"
#include "kopdeviceos.h"
#include "kopos.h"
#include "koppyx.h"

namespace {

// The shell gives the exit status of the last command in a pipe, so this line succeeds only when
// grep finds the module name in the kldstat listing. KopIsPyxDriverLoaded relies on that status
// and never sees the text.
constexpr const char* kLoadedCommand = "kldstat | grep jaqfreebsd.ko";
// ls exits with an error when the path does not exist, which makes it an existence test. The path
// must stay the same as the one in kLoadCommand, or the check and the load would look at different
// modules.
constexpr const char* kInstalledCommand = "ls /boot/kernel/jaqfreebsd.ko";
constexpr const char* kLoadCommand = "kldload /boot/kernel/jaqfreebsd.ko";
constexpr const char* kUnloadCommand = "kldunload jaqfreebsd.ko";

// The version this library works with: the driver's version text must begin with "1.2".
constexpr int kRequiredMajor = 1;
constexpr int kRequiredMinor = 2;

// Serves both as the parameter size sent with the version request and as the size of the local
// text buffers. The last byte is kept for the terminator, so a version text has at most 31
// characters.
constexpr size_t kVersionBytes = 32;
// Counts the terminator, so 199 characters of text fit.
constexpr size_t kLogTextBytes = 200;
// The size of the conventional PCI configuration space, and so the least a caller's buffer for
// _KopPyxDriverReadConfigSpace must hold.
constexpr size_t kConfigSpaceBytes = 256;
// A PCI device has at most six base address registers, and the driver's answer carries one entry
// for each.
constexpr size_t kResourceEntries = 6;

// Field access by offset in the record (offsets count from the start of the record, so the
// first parameter byte is at 16), in the host's byte order as the driver reads it.
template <class T>
void Put(KOP_PYX_DRIVER_REQUEST& record, size_t offset, const T& value) {
    // Subtracting 16 turns a record offset into an index: offset 40 is Parameters + 24. There is
    // no range check, so the offset must be at least 16 and the field must end inside Parameters.
    // memcpy keeps the write valid at any alignment, for example a port at 18.
    std::memcpy(record.Parameters + (offset - 16), &value, sizeof(T));
}

// The reading side of Put, under the same offset rules. T must be a plain type that can be filled
// byte by byte. On a field that neither the caller nor the driver has written it gives zero,
// because Prepare cleared the record.
template <class T>
T Get(const KOP_PYX_DRIVER_REQUEST& record, size_t offset) {
    T value;
    std::memcpy(&value, record.Parameters + (offset - 16), sizeof(T));
    return value;
}

// Pointers travel as 64-bit fields whatever the pointer size of the process. Going through
// uintptr_t makes the widening well defined.
uint64_t AddressOf(const void* pointer) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(pointer)); }
// An address field still at zero becomes a null pointer, which is how an unanswered allocation
// reaches its caller as a failure.
void* PointerOf(uint64_t address) { return reinterpret_cast<void*>(static_cast<uintptr_t>(address)); }

// A cleared record for one function code.
void Prepare(KOP_PYX_DRIVER_REQUEST& record, uint64_t code, uint32_t parameter_bytes) {
    // The clearing matters beyond tidiness: several callers ignore the result of the send and read
    // the answer field directly, counting on zero when the driver wrote nothing.
    std::memset(&record, 0, sizeof(record));
    record.FunctionCode = code;
    // The count starts at offset 16, so 24 parameter bytes cover offsets 16 to 39. When a field is
    // added, this number has to grow with it.
    record.ParameterBytes = parameter_bytes;
}

// The family is the ioctl request number and the function code inside the record selects the
// operation. The same record carries the parameters out and the answers back. Zero means the
// driver took the request.
int Send(int descriptor, uint64_t family, KOP_PYX_DRIVER_REQUEST& record) {
    return OsHost().Ioctl(descriptor, family, &record);
}

// Tests only the stored descriptor and does not ask the system. Both 0 and the -1 stored on
// disconnect count as not connected.
bool Connected() { return Global_OsVariables.PyxDriverDescriptor > 0; }

// Sends on the connected descriptor; true when the driver took the request.
bool SendConnected(uint64_t family, KOP_PYX_DRIVER_REQUEST& record) {
    return Send(Global_OsVariables.PyxDriverDescriptor, family, record) == 0;
}

// A kernel request with the given code and parameter bytes whose fields the caller fills
// through fill; false when not connected or refused.
template <class Fill>
bool KernelRequest(KOP_PYX_DRIVER_REQUEST& record, uint64_t code, uint32_t bytes, Fill fill) {
    // Prepare must run before fill, since it wipes the whole record. Callers test Connected first
    // because each has its own answer for the unconnected case.
    Prepare(record, code, bytes);
    fill(record);
    return SendConnected(KOP_PYX_KERNEL_REQUEST, record);
}

// One management request on a descriptor of its own. result and error report the request.
struct OwnRequestResult {
    // Tells a node that could not be opened from a request that was refused. While this is false,
    // the other two fields hold just their zero defaults.
    bool Opened = false;
    int Result = 0;
    int32_t Error = 0;
};

// Opens the node, sends one request and closes again without touching the shared descriptor. This
// lets the reference count and the version be handled before a connection exists, and the count be
// lowered after it has been closed.
OwnRequestResult SendOnOwnDescriptor(KOP_PYX_DRIVER_REQUEST& record) {
    OwnRequestResult outcome;
    int descriptor = OsHost().Open(KOP_PYX_DRIVER_NODE, KOP_HOST_O_RDWR);
    if (descriptor < 0) return outcome;
    outcome.Opened = true;
    outcome.Result = Send(descriptor, KOP_PYX_MANAGEMENT_REQUEST, record);
    // The error number has to be read before Close, which is itself a system call and may replace
    // it.
    outcome.Error = outcome.Result != 0 ? OsHost().LastError() : 0;
    OsHost().Close(descriptor);
    return outcome;
}

// Raises or lowers the reference count (management request 6 or 7).
uint32_t ChangeReferenceCounter(uint64_t code) {
    // Checked first so that a missing module is reported as such and not as a failed open.
    if (!KopIsPyxDriverLoaded()) return KOP_PYX_DRIVER_NOT_LOADED;
    KOP_PYX_DRIVER_REQUEST record;
    Prepare(record, code, 4);
    OwnRequestResult outcome = SendOnOwnDescriptor(record);
    if (!outcome.Opened) return KOP_CONNECTION_DRIVER_FAILED;
    // The request can fail although the node opened; the shared count must then be taken as
    // unchanged by this call, and the caller gets a status other than success.
    if (outcome.Result != 0) {
        if (code == KOP_PYX_MGMT_INCREMENT_REFERENCE_COUNT) {
            KopDebugPrint(KOP_DEBUG_OS,
                          "_KopIncrementPyxDriverReferenceCounter: IOCTL command failed: Result = %d , errno = %d\n",
                          outcome.Result, outcome.Error);
        } else {
            KopDebugPrint(KOP_DEBUG_OS,
                          "_KopDecrementPyxDriverReferenceCounter: IOCTL command failed: Result = %d , errno = %d\n",
                          outcome.Result, outcome.Error);
        }
        return KOP_CONNECTION_DRIVER_FAILED;
    }
    return KOP_SUCCESS;
}

// Kernel request 54 for the two log switches.
uint32_t SwitchDriverLogs(uint8_t on) {
    if (!Connected()) {
        if (on) {
            KopDebugPrint(KOP_DEBUG_OS, "_KopEnablePyxDriverLogs: PYX driver not connected!\n");
        } else {
            KopDebugPrint(KOP_DEBUG_OS, "_KopDisablePyxDriverLogs: PYX driver not connected!\n");
        }
        return KOP_PYX_DRIVER_NOT_CONNECTED;
    }
    KOP_PYX_DRIVER_REQUEST record;
    Prepare(record, KOP_PYX_KERNEL_SET_LOGGING, 1);
    Put<uint8_t>(record, 16, on);
    // Uses Send instead of KernelRequest because the message below needs the numeric result, which
    // KernelRequest reduces to true or false.
    int result = Send(Global_OsVariables.PyxDriverDescriptor, KOP_PYX_KERNEL_REQUEST, record);
    if (result != 0) {
        // Read straight after the failed request, before the debug print can make calls that
        // change the error number.
        auto error = static_cast<unsigned>(OsHost().LastError());
        if (on) {
            KopDebugPrint(KOP_DEBUG_OS, "_KopEnablePyxDriverLogs: Ioctl command failed: Result = %d , errno = 0x%x\n",
                          result, error);
        } else {
            KopDebugPrint(KOP_DEBUG_OS, "_KopDisablePyxDriverLogs: Ioctl command failed: Result = %d , errno = 0x%x\n",
                          result, error);
        }
        return KOP_CONNECTION_DRIVER_FAILED;
    }
    return KOP_SUCCESS;
}

// Register reads (13-15: u64 address at 24) and port reads (1-3: u16 port at 24, which in
// the cleared record reads the same as the zero-extended port): the answer at 16.
template <class T>
T ReadRequest(uint64_t code, uint64_t address) {
    // Zero is also a valid register or port value, so a caller that needs to know whether the read
    // took place must check the connection itself.
    if (!Connected()) return 0;
    KOP_PYX_DRIVER_REQUEST record;
    // The result of the send is not used: if the driver wrote no answer, offset 16 is still zero
    // from the clearing and zero is returned. The 16 bytes cover the answer at 16 and the address
    // at 24 to 31.
    KernelRequest(record, code, 16, [&](KOP_PYX_DRIVER_REQUEST& r) { Put<uint64_t>(r, 24, address); });
    return Get<T>(record, 16);
}

// Register writes (19-21, 24 bytes: address at 24, value at 32) and port writes (7-9,
// 16 bytes: port at 18, value at 24): the "done" answer at 16.
template <class T>
bool RegisterWrite(uint64_t code, uint64_t address, T value) {
    if (!Connected()) return false;
    KOP_PYX_DRIVER_REQUEST record;
    // The 24 bytes end at offset 39, which leaves eight bytes for the value at 32. A narrower T
    // fills just its own bytes and the rest stay zero.
    KernelRequest(record, code, 24, [&](KOP_PYX_DRIVER_REQUEST& r) {
        Put<uint64_t>(r, 24, address);
        Put<T>(r, 32, value);
    });
    // Offset 16 was sent as zero, so true needs a nonzero byte written by the driver. A refused
    // request therefore reads as not done.
    return Get<uint8_t>(record, 16) != 0;
}

// Kept apart from RegisterWrite because the layout differs: the port sits at 18 and the value at
// 24, where a register write has its address. The answer byte at 16 does not overlap the port.
template <class T>
bool PortWrite(uint64_t code, uint16_t port, T value) {
    if (!Connected()) return false;
    KOP_PYX_DRIVER_REQUEST record;
    KernelRequest(record, code, 16, [&](KOP_PYX_DRIVER_REQUEST& r) {
        Put<uint16_t>(r, 18, port);
        Put<T>(r, 24, value);
    });
    return Get<uint8_t>(record, 16) != 0;
}

// Copies 49-51: source at 16, destination at 24, length at 32.
void* CopyRequest(uint64_t code, void* destination, const void* source, uint64_t length) {
    if (!Connected()) return destination;
    KOP_PYX_DRIVER_REQUEST record;
    bool sent = KernelRequest(record, code, 24, [&](KOP_PYX_DRIVER_REQUEST& r) {
        // The record holds the source before the destination, the reverse of the parameter order
        // of this function and of memcpy. Swapping the two offsets would copy in the wrong
        // direction.
        Put<uint64_t>(r, 16, AddressOf(source));
        Put<uint64_t>(r, 24, AddressOf(destination));
        Put<uint64_t>(r, 32, length);
    });
    return sent ? destination : nullptr;
}

// Non-paged allocation (38, 55): size at 24, alignment at 28; answers kernel address at 16
// and physical address at 32.
void* AllocateNonPaged(uint64_t code, uint32_t size, uint32_t alignment, uint64_t* physical_address, uint64_t extra) {
    // The physical address is optional, but when asked for it is set on this path too, so the
    // caller never reads an old value.
    if (!Connected()) {
        if (physical_address != nullptr) *physical_address = 0;
        return nullptr;
    }
    KOP_PYX_DRIVER_REQUEST record;
    // The 32 bytes cover 16 to 47: kernel address, size, alignment, physical address, and the
    // extra value at 40. Both codes send the same size; without the extended code the last field
    // stays zero.
    KernelRequest(record, code, 32, [&](KOP_PYX_DRIVER_REQUEST& r) {
        Put<uint32_t>(r, 24, size);
        Put<uint32_t>(r, 28, alignment);
        if (code == KOP_PYX_KERNEL_ALLOCATE_NON_PAGED_EX) Put<uint64_t>(r, 40, extra);
    });
    // With no answer from the driver both fields are still zero, so the caller gets a null pointer
    // together with a physical address of 0.
    if (physical_address != nullptr) *physical_address = Get<uint64_t>(record, 32);
    return PointerOf(Get<uint64_t>(record, 16));
}

// Mapping (25, 57): status sent as 1 at 16; answers the process address at 24 and the length
// mapped at 40.
uint32_t MapRequest(uint64_t code, void** address, uint64_t physical_address, uint32_t* length, uint64_t extra) {
    // length is both input and output, the size wanted on entry and the size mapped on return, so
    // neither pointer may be null.
    if (address == nullptr || length == nullptr) return KOP_INVALID_PARAMETER;
    if (!Connected()) {
        *address = nullptr;
        return KOP_INVALID_PARAMETER;
    }
    // Saved because *length is overwritten by the answer before the debug message prints both
    // sizes.
    uint32_t requested = *length;
    KOP_PYX_DRIVER_REQUEST record;
    KernelRequest(record, code, 40, [&](KOP_PYX_DRIVER_REQUEST& r) {
        // A status of 1 goes out and is what the function returns if the driver does not overwrite
        // it. In that case the address comes back null, though the length still shows the size
        // requested.
        Put<uint32_t>(r, 16, 1);
        Put<uint64_t>(r, 32, physical_address);
        Put<uint32_t>(r, 40, requested);
        if (code == KOP_PYX_KERNEL_MAP_MEMORY_EX) Put<uint64_t>(r, 48, extra);
    });
    *address = PointerOf(Get<uint64_t>(record, 24));
    *length = Get<uint32_t>(record, 40);
    // The physical address is cut to its low 32 bits for this message only: 0x1F0000000 prints as
    // F0000000. The record carries all 64 bits.
    KopDebugPrint(KOP_DEBUG_MEMORY, "Mapped VirtualAddress = %p, PhysAddr = %08X, Req Len: %u, Actual Len: %u\n",
                  *address, static_cast<uint32_t>(physical_address), requested, *length);
    return Get<uint32_t>(record, 16);
}

// Uses the layout of MapRequest, so address and length go out in the fields where the mapping
// answer came back. Here they are plain inputs, and the status at 16 is the one answer read.
uint32_t UnmapRequest(uint64_t code, void* address, uint64_t physical_address, uint32_t length, uint64_t extra) {
    if (!Connected()) return KOP_INVALID_PARAMETER;
    KOP_PYX_DRIVER_REQUEST record;
    KernelRequest(record, code, 40, [&](KOP_PYX_DRIVER_REQUEST& r) {
        Put<uint32_t>(r, 16, 1);
        Put<uint64_t>(r, 24, AddressOf(address));
        Put<uint64_t>(r, 32, physical_address);
        Put<uint32_t>(r, 40, length);
        if (code == KOP_PYX_KERNEL_UNMAP_MEMORY_EX) Put<uint64_t>(r, 48, extra);
    });
    return Get<uint32_t>(record, 16);
}

// Requests 40 and 41: argument at 24, answer at 16.
uint32_t ArgumentRequest(uint64_t code, uint64_t argument) {
    // Zero stands for no connection as well as for a field the driver left alone, so it cannot be
    // told from a real answer of zero.
    if (!Connected()) return 0;
    KOP_PYX_DRIVER_REQUEST record;
    KernelRequest(record, code, 16, [&](KOP_PYX_DRIVER_REQUEST& r) { Put<uint64_t>(r, 24, argument); });
    return Get<uint32_t>(record, 16);
}

// Device requests carrying a status at 16 and a location at 24. The status is sent as
// 0xC86A2017 so that a request that never reached the driver reads as failed.
template <class Fill>
uint32_t DeviceRequest(KOP_PYX_DRIVER_REQUEST& record, uint64_t code, uint32_t bytes,
                       const KOP_DEVICE_LOCATION* location, Fill fill) {
    // The order matters: Prepare clears, then the failed status and the location go in, and fill
    // comes last so that it can add fields without being wiped.
    Prepare(record, code, bytes);
    Put<uint32_t>(record, 16, KOP_IOCTL_DRIVER_FAILED);
    // The device list request passes no location, because there the driver returns its list from
    // offset 24 on.
    if (location != nullptr) Put<KOP_DEVICE_LOCATION>(record, 24, *location);
    fill(record);
    if (!Connected()) return KOP_IOCTL_DRIVER_FAILED;
    // The result of the send is left out on purpose of the status: the field at 16 decides, and it
    // still holds the failure value if the driver did not answer.
    SendConnected(KOP_PYX_DEVICE_REQUEST, record);
    return Get<uint32_t>(record, 16);
}

}  // namespace

// ---- module management ----

bool KopIsPyxDriverInstalled() { return _KopSilentCommand(kInstalledCommand, KOP_STATUS_NOT_SET) == KOP_SUCCESS; }

// Runs a shell command on every call, so it costs far more than KopIsPyxDriverConnected. It tells
// whether the module is in the kernel, not whether this process has it open.
bool KopIsPyxDriverLoaded() { return _KopSilentCommand(kLoadedCommand, KOP_STATUS_NOT_SET) == KOP_SUCCESS; }

// Looks at this process's descriptor alone. Other processes may be connected while this returns
// false.
bool KopIsPyxDriverConnected() { return Connected(); }

// A module that is already loaded is only logged, and the result of the load command then decides
// the status. A missing module file ends the call before the command is run.
uint32_t _KopLoadPyxDriver() {
    if (KopIsPyxDriverLoaded()) {
        KopDebugPrint(KOP_DEBUG_OS, "_KopLoadPyxDriver: PYX driver is loaded - loading anyway\n");
    }
    if (!KopIsPyxDriverInstalled()) return KOP_PYX_DRIVER_NOT_INSTALLED;
    return _KopSilentCommand(kLoadCommand, KOP_PYX_DRIVER_CANNOT_LOADED);
}

// Gives up this process's own connection first, then unloads only if no reference is left. With a
// count of 1 held here, disconnecting brings it to 0 and the unload runs; with a count of 2 it
// ends at 1 and the driver is reported as in use.
uint32_t _KopUnloadPyxDriver() {
    if (!KopIsPyxDriverLoaded()) {
        KopDebugPrint(KOP_DEBUG_OS, "_KopUnloadPyxDriver: PYX driver is not loaded. Unloading anyway\n");
    }
    if (Connected()) {
        uint32_t status = _KopDisconnectFromPyxDriver();
        // A failed disconnect does not stop the unload at this point. If the reference was not
        // dropped, the count read below is still above zero and stops it there.
        if (status != KOP_SUCCESS) {
            KopDebugPrint(KOP_DEBUG_OS, "_KopUnloadPyxDriver: Error while disconnecting from PYX driver: 0x%X\n",
                          status);
        }
    }
    int32_t references = _KopGetPyxDriverReferenceCounter();
    // A negative value means the count could not be read, not that nobody uses the driver, so the
    // module is left in place.
    if (references < 0) {
        KopDebugPrint(KOP_DEBUG_OS, "_KopUnloadPyxDriver: Cannot unload PYX driver - cannot get reference counter.\n");
        return KOP_CONNECTION_DRIVER_FAILED;
    }
    if (references > 0) return KOP_DRIVER_ALREADY_IN_USE;
    return _KopSilentCommand(kUnloadCommand, KOP_PYX_DRIVER_CANNOT_UNLOADED);
}

// A failed unload is logged and the load is tried all the same. The caller gets only the status of
// the load, so success here does not prove that the module was replaced.
uint32_t _KopReloadPyxDriver() {
    uint32_t status = _KopUnloadPyxDriver();
    if (status != KOP_SUCCESS)
        KopDebugPrint(KOP_DEBUG_OS, "_KopReloadPyxDriver: Cannot unload PYX driver - 0x%X\n", status);
    return _KopLoadPyxDriver();
}

// ---- connection and reference count ----

uint32_t _KopConnectToPyxDriver() {
    // Returns before the count is raised again, so repeated calls leave the process with one
    // reference. One disconnect is then enough to balance them.
    if (Connected()) {
        KopDebugPrint(KOP_DEBUG_OS, "_KopConnectToPyxDriver: Driver already connected!\n");
        return KOP_SUCCESS;
    }
    if (!KopIsPyxDriverLoaded()) return KOP_PYX_DRIVER_NOT_LOADED;
    Global_OsVariables.PyxDriverDescriptor = OsHost().Open(KOP_PYX_DRIVER_NODE, KOP_HOST_O_RDWR);
    // The failed value stays in the shared descriptor, where Connected reads it as no connection.
    // No reference has been taken yet, so there is nothing to undo.
    if (Global_OsVariables.PyxDriverDescriptor <= 0) return KOP_ACCESS_DENIED;
    uint32_t status = _KopIncrementPyxDriverReferenceCounter();
    if (status != KOP_SUCCESS) {
        // Without its reference the process must not stay connected: a later disconnect
        // would drop a reference that another process holds.
        OsHost().Close(Global_OsVariables.PyxDriverDescriptor);
        // Resetting the descriptor makes Connected false, so later requests do not use the closed
        // number, which the system may hand out again for another file.
        Global_OsVariables.PyxDriverDescriptor = -1;
    }
    return status;
}

// The descriptor is closed and reset before the count is lowered, which works because the count
// request opens its own. If lowering fails, the process still counts as disconnected and a second
// call returns success without trying again.
uint32_t _KopDisconnectFromPyxDriver() {
    if (!Connected()) return KOP_SUCCESS;
    OsHost().Close(Global_OsVariables.PyxDriverDescriptor);
    Global_OsVariables.PyxDriverDescriptor = -1;
    return _KopDecrementPyxDriverReferenceCounter();
}

// Connect and disconnect call this pair in balance. A call from elsewhere shifts the count that
// all processes share, and _KopUnloadPyxDriver bases its decision on that count.
uint32_t _KopIncrementPyxDriverReferenceCounter() {
    return ChangeReferenceCounter(KOP_PYX_MGMT_INCREMENT_REFERENCE_COUNT);
}

uint32_t _KopDecrementPyxDriverReferenceCounter() {
    return ChangeReferenceCounter(KOP_PYX_MGMT_DECREMENT_REFERENCE_COUNT);
}

// Needs no connection, since it uses a descriptor of its own. Every failure gives -1, so callers
// must test for a negative value before treating the result as a count.
int32_t _KopGetPyxDriverReferenceCounter() {
    if (!KopIsPyxDriverLoaded()) {
        KopDebugPrint(KOP_DEBUG_OS, "_KopGetPyxDriverReferenceCounter: Driver is not loaded\n");
        return -1;
    }
    KOP_PYX_DRIVER_REQUEST record;
    Prepare(record, KOP_PYX_MGMT_GET_REFERENCE_COUNT, 4);
    OwnRequestResult outcome = SendOnOwnDescriptor(record);
    if (!outcome.Opened) {
        KopDebugPrint(KOP_DEBUG_OS, "_KopGetPyxDriverReferenceCounter: Cannot open kop device\n");
        return -1;
    }
    if (outcome.Result != 0) {
        KopDebugPrint(KOP_DEBUG_OS, "_KopGetPyxDriverReferenceCounter: IOCTL command failed\n");
        return -1;
    }
    return static_cast<int32_t>(Get<uint32_t>(record, 16));
}

// ---- version ----

uint32_t KopGetDriverVersion(char* version) {
    // The caller's buffer must have room for 32 bytes, the longest text plus its terminator; no
    // size is passed that could be checked. It is written only on success.
    if (version == nullptr) return KOP_INVALID_PARAMETER;
    if (!KopIsPyxDriverLoaded()) return KOP_PYX_DRIVER_NOT_LOADED;
    KOP_PYX_DRIVER_REQUEST record;
    Prepare(record, KOP_PYX_MGMT_GET_VERSION, kVersionBytes);
    OwnRequestResult outcome = SendOnOwnDescriptor(record);
    if (!outcome.Opened) {
        KopDebugPrint(KOP_DEBUG_OS, "KopGetDriverVersion: Cannot connect to the PYX driver\n");
        return KOP_CONNECTION_DRIVER_FAILED;
    }
    if (outcome.Result != 0) {
        KopDebugPrint(KOP_DEBUG_OS, "KopGetDriverVersion: Ioctl command failed: Result = %d , errno = 0x%x\n",
                      outcome.Result, static_cast<unsigned>(outcome.Error));
        return KOP_CONNECTION_DRIVER_FAILED;
    }
    char text[kVersionBytes];
    // Takes 31 bytes and sets the 32nd to zero, so strlen below stops inside the buffer even if
    // the driver filled the whole field without a terminator.
    std::memcpy(text, record.Parameters, kVersionBytes - 1);
    text[kVersionBytes - 1] = '\0';
    // A request that was taken but left the field empty counts as a failure, so success means
    // there is at least one character.
    if (text[0] == '\0') {
        KopDebugPrint(KOP_DEBUG_OS, "KopGetDriverVersion: Version returned by the PYX driver is empty\n");
        return KOP_CONNECTION_DRIVER_FAILED;
    }
    std::memcpy(version, text, std::strlen(text) + 1);
    return KOP_SUCCESS;
}

// Reads the version over a separate descriptor and can therefore run before connecting. A version
// that cannot be read counts as not correct.
bool _KopIsPyxDriverVersionCorrect() {
    if (!KopIsPyxDriverLoaded()) {
        KopDebugPrint(KOP_DEBUG_OS, "_KopIsPyxDriverVersionCorrect: Driver not loaded or not connected\n");
        return false;
    }
    char found[kVersionBytes] = {};
    uint32_t status = KopGetDriverVersion(found);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_OS, "_KopIsPyxDriverVersionCorrect: Cannot read driver version: 0x%x\n", status);
        return false;
    }
    // Built from the two constants as "1.2", so the comparison covers three characters: "1.2.5"
    // passes, while "1.3.5" differs at the third and is refused.
    char required[16];
    std::snprintf(required, sizeof(required), "%d.%d", kRequiredMajor, kRequiredMinor);
    // Only the leading characters are compared, as many as the required text has.
    if (std::strncmp(found, required, std::strlen(required)) != 0) {
        KopDebugPrint(KOP_DEBUG_OS, "_KopIsPyxDriverVersionCorrect: Version not correct - Required %s, Found %s\n",
                      required, found);
        return false;
    }
    return true;
}

// ---- driver logs ----

uint32_t _KopEnablePyxDriverLogs() { return SwitchDriverLogs(1); }

// Shares the request with the enabling call and differs in the one byte sent. Both need the
// connected descriptor, unlike the version and count requests.
uint32_t _KopDisablePyxDriverLogs() { return SwitchDriverLogs(0); }

// tail -f keeps following the log, so the call does not return until that command is ended from
// outside. The command's own result is not reported.
uint32_t KopShowPyxDriverMessages() {
    OsHost().System("tail -f /var/log/messages | grep jaq");
    return KOP_SUCCESS;
}

// ---- device management ----

bool _KopOsSpecIsDeviceInUse(KOP_DEVICE_LOCATION location) {
    if (!Connected()) return false;
    KOP_PYX_DRIVER_REQUEST record;
    Prepare(record, KOP_PYX_MGMT_IS_DEVICE_IN_USE, 24);
    Put<KOP_DEVICE_LOCATION>(record, 16, location);
    // A refused request and a missing connection both read as not in use, so false is no proof
    // that the device is free.
    if (!SendConnected(KOP_PYX_MANAGEMENT_REQUEST, record)) return false;
    return Get<uint8_t>(record, 32) != 0;
}

bool _KopOsSpecSetDeviceInUse(KOP_ADAPTER_HANDLE handle, KOP_DEVICE_LOCATION location, uint8_t state) {
    // The local mark is set before the connection test, so it changes even when the driver cannot
    // be told. Both the handle and its context may be null.
    if (handle != nullptr && handle->OsDeviceContext != nullptr) handle->OsDeviceContext->InUseMark = state;
    if (!Connected()) return false;
    KOP_PYX_DRIVER_REQUEST record;
    Prepare(record, KOP_PYX_MGMT_SET_DEVICE_IN_USE, 24);
    Put<KOP_DEVICE_LOCATION>(record, 16, location);
    // The new state goes out at 33, while the driver's answer comes back at 32. The return value
    // is therefore that answer and not an echo of state.
    Put<uint8_t>(record, 33, state);
    if (!SendConnected(KOP_PYX_MANAGEMENT_REQUEST, record)) return false;
    return Get<uint8_t>(record, 32) != 0;
}

// Sends one of two region codes and takes three things from the answer: a status, up to six
// resource entries for device->Bars, and the kernel's device value for the context. The two
// wrappers below differ only in the code.
uint32_t _KopOsSpecSendPciMemoryRegionsRequest(uint64_t code, KOP_OS_DEVICE_CONTEXT* context,
                                               KOP_DEVICE_LOCATION location, KOP_DEVICE* device) {
    if (device == nullptr) {
        KopDebugPrint(KOP_DEBUG_DIAGNOSTIC_FAILURES | KOP_DEBUG_INITIALIZATION, "ERROR: Device is NULL\n");
        return KOP_INVALID_PARAMETER;
    }
    if (context == nullptr) {
        KopDebugPrint(KOP_DEBUG_DIAGNOSTIC_FAILURES | KOP_DEBUG_INITIALIZATION, "ERROR: DeviceContext is NULL\n");
        return KOP_INVALID_PARAMETER;
    }
    // The parsing below fits only the answer layout of these two codes, so any other code is
    // turned away before something is sent.
    if (code != KOP_PYX_MGMT_REQUEST_MEMORY_REGIONS && code != KOP_PYX_MGMT_GET_MEMORY_REGIONS) {
        return KOP_INVALID_PARAMETER;
    }
    if (code == KOP_PYX_MGMT_REQUEST_MEMORY_REGIONS) {
        KopDebugPrint(KOP_DEBUG_INITIALIZATION, "Request pci memory regions.\n");
    } else {
        KopDebugPrint(KOP_DEBUG_INITIALIZATION, "Get PCI memory regions.\n");
    }
    KOP_PYX_DRIVER_REQUEST record;
    Prepare(record, code, 104);
    Put<uint32_t>(record, 16, 1);
    Put<KOP_DEVICE_LOCATION>(record, 24, location);
    // Without a connection nothing is sent and the code goes on with the prepared record: the
    // entries print as zero and the status of 1 set above is returned.
    if (Connected()) SendConnected(KOP_PYX_MANAGEMENT_REQUEST, record);

    KOP_PYX_RESOURCE_ENTRY entries[kResourceEntries];
    for (size_t i = 0; i < kResourceEntries; ++i) {
        // The entries follow each other from offset 40. The kernel device value sits at 112, which
        // leaves 72 bytes, or 12 for each of the six; a larger entry type would run into it.
        entries[i] = Get<KOP_PYX_RESOURCE_ENTRY>(record, 40 + i * sizeof(KOP_PYX_RESOURCE_ENTRY));
        KopDebugPrint(KOP_DEBUG_INITIALIZATION, "The Ioresource returned %08x'%08x, of type %d\n",
                      static_cast<uint32_t>(entries[i].Address >> 32), static_cast<uint32_t>(entries[i].Address),
                      static_cast<int>(entries[i].Kind));
    }
    uint32_t status = Get<uint32_t>(record, 16);
    KopDebugPrint(KOP_DEBUG_INITIALIZATION, "The Status from the ioctl returned  %d\n", static_cast<int>(status));
    if (status != KOP_SUCCESS) return status;

    uint32_t count = 0;
    for (const auto& entry : entries) {
        // Empty entries are dropped and the rest move up, so an index in Bars is not the register
        // number. With entries 0 and 2 filled and 1 empty, they land in Bars[0] and Bars[1]. The
        // count cannot exceed six.
        if (entry.Address == 0) continue;
        device->Bars[count].Kind = entry.Kind;
        device->Bars[count].Address = entry.Address;
        ++count;
    }
    // The driver's count wins over the one found earlier, so that later loops over Bars cover
    // exactly the places filled here.
    if (count != device->BarCount) {
        KopDebugPrint(KOP_DEBUG_DIAGNOSTIC_FAILURES,
                      "The PCi BAR resource count and the system resource count do not match\n");
        device->BarCount = count;
    }
    uint64_t kernel_device = Get<uint64_t>(record, 112);
    // At this point Bars and BarCount have already been updated, so this failure leaves the device
    // changed while the context keeps its former kernel device.
    if (kernel_device == 0) {
        KopDebugPrint(KOP_DEBUG_DIAGNOSTIC_FAILURES, "Did not received pDev pointer to device in kernel.\n");
        return KOP_PCI_CONFIG_NOT_AVAILABLE;
    }
    context->KernelDevice = kernel_device;
    return KOP_SUCCESS;
}

uint32_t _KopOsSpecRequestPciMemoryRegions(KOP_OS_DEVICE_CONTEXT* context, KOP_DEVICE_LOCATION location,
                                           KOP_DEVICE* device) {
    return _KopOsSpecSendPciMemoryRegionsRequest(KOP_PYX_MGMT_REQUEST_MEMORY_REGIONS, context, location, device);
}

uint32_t _KopOsSpecGetPciMemoryRegions(KOP_OS_DEVICE_CONTEXT* context, KOP_DEVICE_LOCATION location,
                                       KOP_DEVICE* device) {
    return _KopOsSpecSendPciMemoryRegionsRequest(KOP_PYX_MGMT_GET_MEMORY_REGIONS, context, location, device);
}

uint32_t _KopOsSpecReleasePciMemoryRegions(KOP_OS_DEVICE_CONTEXT* context, KOP_DEVICE_LOCATION location) {
    if (context == nullptr) return KOP_INVALID_PARAMETER;
    if (!Connected()) return KOP_CONNECTION_DRIVER_FAILED;
    KOP_PYX_DRIVER_REQUEST record;
    Prepare(record, KOP_PYX_MGMT_RELEASE_MEMORY_REGIONS, 104);
    // The failure status is placed in the record beforehand, so an unanswered release is returned
    // as a failed connection without checking the send.
    Put<uint32_t>(record, 16, KOP_CONNECTION_DRIVER_FAILED);
    Put<KOP_DEVICE_LOCATION>(record, 24, location);
    // Hands back the value stored by the region request, so one of the two region calls must have
    // succeeded on this context before.
    Put<uint64_t>(record, 112, context->KernelDevice);
    SendConnected(KOP_PYX_MANAGEMENT_REQUEST, record);
    return Get<uint32_t>(record, 16);
}

void* _KopOsSpecAllocateDmaMemory(uint64_t kernel_device, uint32_t size, uint32_t alignment,
                                  uint64_t* physical_address) {
    // Zeroed before the first exit, so every failure leaves a defined physical address.
    if (physical_address != nullptr) *physical_address = 0;
    if (!Connected()) return nullptr;
    KOP_PYX_DRIVER_REQUEST record;
    Prepare(record, KOP_PYX_MGMT_ALLOCATE_DMA_MEMORY, 40);
    Put<uint64_t>(record, 16, kernel_device);
    // Size and alignment are at 32 and 36 here, not at 24 and 28 as in AllocateNonPaged, because
    // the kernel device takes 16 and the kernel address is answered at 24.
    Put<uint32_t>(record, 32, size);
    Put<uint32_t>(record, 36, alignment);
    if (!SendConnected(KOP_PYX_MANAGEMENT_REQUEST, record)) return nullptr;
    if (physical_address != nullptr) *physical_address = Get<uint64_t>(record, 40);
    return PointerOf(Get<uint64_t>(record, 24));
}

// Needs the same kernel device as the allocation and the kernel address it returned, not the
// physical one. Nothing is reported back, and without a connection the call does nothing.
void _KopOsSpecFreeDmaMemory(uint64_t kernel_device, void* kernel_address) {
    if (!Connected()) return;
    KOP_PYX_DRIVER_REQUEST record;
    Prepare(record, KOP_PYX_MGMT_FREE_DMA_MEMORY, 16);
    Put<uint64_t>(record, 16, kernel_device);
    Put<uint64_t>(record, 24, AddressOf(kernel_address));
    SendConnected(KOP_PYX_MANAGEMENT_REQUEST, record);
}

// ---- device-context requests ----

uint32_t _KopPyxDriverDeviceContextRequest(uint64_t code, void* kernel_mode_context) {
    // The caller chooses the function code, and the request goes out in a family of its own, so
    // the codes of the other families do not apply here.
    if (!Connected()) return KOP_INVALID_PARAMETER;
    KOP_PYX_DRIVER_REQUEST record;
    Prepare(record, code, 16);
    Put<uint32_t>(record, 16, 1);
    Put<uint64_t>(record, 24, AddressOf(kernel_mode_context));
    SendConnected(KOP_PYX_DEVICE_CONTEXT_REQUEST, record);
    return Get<uint32_t>(record, 16);
}

// ---- kernel requests ----

uint32_t _KopPyxDriverQuery(uint32_t* answer) {
    if (answer == nullptr) return KOP_INVALID_PARAMETER;
    if (!Connected()) return KOP_PYX_DRIVER_VERSION_NOT_CORRECT;
    KOP_PYX_DRIVER_REQUEST record;
    // The 8 bytes hold the status at 16 and the answer at 20. The status goes out as "version not
    // correct", so a driver that does not answer this query is reported that way, with an answer
    // of 0.
    KernelRequest(record, KOP_PYX_KERNEL_QUERY, 8,
                  [](KOP_PYX_DRIVER_REQUEST& r) { Put<uint32_t>(r, 16, KOP_PYX_DRIVER_VERSION_NOT_CORRECT); });
    *answer = Get<uint32_t>(record, 20);
    return Get<uint32_t>(record, 16);
}

// The 16-bit port widens to the 64-bit field that register reads use, so one template serves both.
// Port 0x3F8 is sent as 0x00000000000003F8.
uint8_t _KopPyxDriverReadPort8(uint16_t port) { return ReadRequest<uint8_t>(KOP_PYX_KERNEL_READ_PORT8, port); }
uint16_t _KopPyxDriverReadPort16(uint16_t port) { return ReadRequest<uint16_t>(KOP_PYX_KERNEL_READ_PORT16, port); }
uint32_t _KopPyxDriverReadPort32(uint16_t port) { return ReadRequest<uint32_t>(KOP_PYX_KERNEL_READ_PORT32, port); }
// True means the driver set its done byte; no connection and a refused request both give false.
bool _KopPyxDriverWritePort8(uint16_t port, uint8_t value) {
    return PortWrite<uint8_t>(KOP_PYX_KERNEL_WRITE_PORT8, port, value);
}
bool _KopPyxDriverWritePort16(uint16_t port, uint16_t value) {
    return PortWrite<uint16_t>(KOP_PYX_KERNEL_WRITE_PORT16, port, value);
}
bool _KopPyxDriverWritePort32(uint16_t port, uint32_t value) {
    return PortWrite<uint32_t>(KOP_PYX_KERNEL_WRITE_PORT32, port, value);
}

uint8_t _KopPyxDriverReadRegister8(uint64_t address) {
    return ReadRequest<uint8_t>(KOP_PYX_KERNEL_READ_REGISTER8, address);
}
uint16_t _KopPyxDriverReadRegister16(uint64_t address) {
    return ReadRequest<uint16_t>(KOP_PYX_KERNEL_READ_REGISTER16, address);
}
uint32_t _KopPyxDriverReadRegister32(uint64_t address) {
    return ReadRequest<uint32_t>(KOP_PYX_KERNEL_READ_REGISTER32, address);
}
bool _KopPyxDriverWriteRegister8(uint64_t address, uint8_t value) {
    return RegisterWrite<uint8_t>(KOP_PYX_KERNEL_WRITE_REGISTER8, address, value);
}
bool _KopPyxDriverWriteRegister16(uint64_t address, uint16_t value) {
    return RegisterWrite<uint16_t>(KOP_PYX_KERNEL_WRITE_REGISTER16, address, value);
}
bool _KopPyxDriverWriteRegister32(uint64_t address, uint32_t value) {
    return RegisterWrite<uint32_t>(KOP_PYX_KERNEL_WRITE_REGISTER32, address, value);
}

// The final 0 stands for the extra value, which MapRequest sends only for the extended code.
uint32_t _KopPyxDriverMapMemory(void** address, uint64_t physical_address, uint32_t* length) {
    return MapRequest(KOP_PYX_KERNEL_MAP_MEMORY, address, physical_address, length, 0);
}

uint32_t _KopPyxDriverUnmapMemory(void* address, uint64_t physical_address, uint32_t length) {
    return UnmapRequest(KOP_PYX_KERNEL_UNMAP_MEMORY, address, physical_address, length, 0);
}

// Sends no parameters, so the fill step is empty and the 8 bytes serve just for the 64-bit answer.
uint64_t _KopPyxDriverQuery27() {
    if (!Connected()) return 0;
    KOP_PYX_DRIVER_REQUEST record;
    KernelRequest(record, KOP_PYX_KERNEL_QUERY27, 8, [](KOP_PYX_DRIVER_REQUEST&) {});
    return Get<uint64_t>(record, 16);
}

// There is no answer field here: the result says only whether the driver took the request.
bool _KopPyxDriverRequest36(uint32_t argument) {
    if (!Connected()) return false;
    KOP_PYX_DRIVER_REQUEST record;
    return KernelRequest(record, KOP_PYX_KERNEL_REQUEST36, 4,
                         [&](KOP_PYX_DRIVER_REQUEST& r) { Put<uint32_t>(r, 16, argument); });
}

uint64_t _KopPyxDriverGetPhysicalAddress(void* address) {
    if (!Connected()) return 0;
    KOP_PYX_DRIVER_REQUEST record;
    KernelRequest(record, KOP_PYX_KERNEL_GET_PHYSICAL_ADDRESS, 24,
                  [&](KOP_PYX_DRIVER_REQUEST& r) { Put<uint64_t>(r, 24, AddressOf(address)); });
    // Zero means no connection or no answer, so callers should treat it as a failed translation.
    return Get<uint64_t>(record, 16);
}

void* _KopPyxDriverAllocateMemoryNonPaged(uint32_t size, uint32_t alignment, uint64_t* physical_address) {
    return AllocateNonPaged(KOP_PYX_KERNEL_ALLOCATE_NON_PAGED, size, alignment, physical_address, 0);
}

// The kernel address goes at 16, the field where the allocation returned it. No result is given,
// so a refused free goes unnoticed by the caller.
void _KopPyxDriverFreeMemoryNonPaged(void* kernel_address) {
    if (!Connected()) return;
    KOP_PYX_DRIVER_REQUEST record;
    KernelRequest(record, KOP_PYX_KERNEL_FREE_NON_PAGED, 16,
                  [&](KOP_PYX_DRIVER_REQUEST& r) { Put<uint64_t>(r, 16, AddressOf(kernel_address)); });
}

uint32_t _KopPyxDriverRequest40(uint64_t argument) { return ArgumentRequest(KOP_PYX_KERNEL_REQUEST40, argument); }
uint32_t _KopPyxDriverRequest41(uint64_t argument) { return ArgumentRequest(KOP_PYX_KERNEL_REQUEST41, argument); }
uint32_t _KopOsSpecPyxDriverRequest40(uint64_t argument) { return _KopPyxDriverRequest40(argument); }
uint32_t _KopOsSpecPyxDriverRequest41(uint64_t argument) { return _KopPyxDriverRequest41(argument); }

uint32_t _KopPyxDriverRequest42(uint64_t argument, uint32_t second, uint32_t third) {
    if (!Connected()) return 0;
    KOP_PYX_DRIVER_REQUEST record;
    // Extends the layout of ArgumentRequest: the argument stays at 24, and two 32-bit values
    // follow at 32 and 36, which fills the 24 bytes.
    KernelRequest(record, KOP_PYX_KERNEL_REQUEST42, 24, [&](KOP_PYX_DRIVER_REQUEST& r) {
        Put<uint64_t>(r, 24, argument);
        Put<uint32_t>(r, 32, second);
        Put<uint32_t>(r, 36, third);
    });
    return Get<uint32_t>(record, 16);
}

uint32_t _KopPyxDriverWriteLog(const char* text) {
    if (text == nullptr) return KOP_INVALID_PARAMETER;
    if (!Connected()) return KOP_DEBUG_PRINT_FAILED;
    KOP_PYX_DRIVER_REQUEST record;
    // The 204 bytes are the 4-byte status and the 200-byte text field. A text of 250 characters is
    // cut to 199, stored at 20 to 218, and the zero at 219 ends it.
    KernelRequest(record, KOP_PYX_KERNEL_WRITE_LOG, 204, [&](KOP_PYX_DRIVER_REQUEST& r) {
        Put<uint32_t>(r, 16, KOP_DEBUG_PRINT_FAILED);
        size_t length = strnlen(text, kLogTextBytes - 1);
        std::memcpy(r.Parameters + 4, text, length);  // at 20, terminated by the cleared record
    });
    return Get<uint32_t>(record, 16);
}

void* _KopPyxDriverKMemset(void* address, uint8_t fill, uint64_t length) {
    if (!Connected()) return address;
    KOP_PYX_DRIVER_REQUEST record;
    bool sent = KernelRequest(record, KOP_PYX_KERNEL_KMEMSET, 24, [&](KOP_PYX_DRIVER_REQUEST& r) {
        Put<uint64_t>(r, 24, AddressOf(address));
        // The fill byte is widened to 32 bits and sits at 16, ahead of the address, although it is
        // the second parameter of this function.
        Put<uint32_t>(r, 16, fill);
        Put<uint64_t>(r, 32, length);
    });
    return sent ? address : nullptr;
}

void* _KopPyxDriverKtoUMemcpy(void* destination, const void* source, uint64_t length) {
    return CopyRequest(KOP_PYX_KERNEL_KTOU_MEMCPY, destination, source, length);
}

void* _KopPyxDriverKtoKMemcpy(void* destination, const void* source, uint64_t length) {
    return CopyRequest(KOP_PYX_KERNEL_KTOK_MEMCPY, destination, source, length);
}

void* _KopPyxDriverUtoKMemcpy(void* destination, const void* source, uint64_t length) {
    return CopyRequest(KOP_PYX_KERNEL_UTOK_MEMCPY, destination, source, length);
}

// Sends the same request as SwitchDriverLogs but prints no messages, and it reduces any nonzero
// argument to 1 before sending.
uint32_t _KopPyxDriverSetLogging(uint8_t on) {
    if (!Connected()) return KOP_PYX_DRIVER_NOT_CONNECTED;
    KOP_PYX_DRIVER_REQUEST record;
    bool sent = KernelRequest(record, KOP_PYX_KERNEL_SET_LOGGING, 1,
                              [&](KOP_PYX_DRIVER_REQUEST& r) { Put<uint8_t>(r, 16, on ? 1 : 0); });
    return sent ? KOP_SUCCESS : KOP_CONNECTION_DRIVER_FAILED;
}

void* _KopPyxDriverAllocateMemoryNonPagedEx(uint32_t size, uint32_t alignment, uint64_t* physical_address,
                                            uint64_t extra) {
    return AllocateNonPaged(KOP_PYX_KERNEL_ALLOCATE_NON_PAGED_EX, size, alignment, physical_address, extra);
}

// Sends the extra value at 24, directly after the address, while the matching allocation sends it
// at 40.
void _KopPyxDriverFreeMemoryNonPagedEx(void* kernel_address, uint64_t extra) {
    if (!Connected()) return;
    KOP_PYX_DRIVER_REQUEST record;
    KernelRequest(record, KOP_PYX_KERNEL_FREE_NON_PAGED_EX, 16, [&](KOP_PYX_DRIVER_REQUEST& r) {
        Put<uint64_t>(r, 16, AddressOf(kernel_address));
        Put<uint64_t>(r, 24, extra);
    });
}

uint32_t _KopPyxDriverMapMemoryEx(void** address, uint64_t physical_address, uint32_t* length, uint64_t extra) {
    return MapRequest(KOP_PYX_KERNEL_MAP_MEMORY_EX, address, physical_address, length, extra);
}

uint32_t _KopPyxDriverUnmapMemoryEx(void* address, uint64_t physical_address, uint32_t length, uint64_t extra) {
    return UnmapRequest(KOP_PYX_KERNEL_UNMAP_MEMORY_EX, address, physical_address, length, extra);
}

uint64_t _KopPyxDriverQuery59(uint64_t argument) {
    if (!Connected()) return 0;
    KOP_PYX_DRIVER_REQUEST record;
    KernelRequest(record, KOP_PYX_KERNEL_QUERY59, 24,
                  [&](KOP_PYX_DRIVER_REQUEST& r) { Put<uint64_t>(r, 24, argument); });
    return Get<uint64_t>(record, 16);
}

// ---- device requests ----

uint16_t _KopPyxDriverDeviceQuery() {
    if (!Connected()) return 0;
    KOP_PYX_DRIVER_REQUEST record;
    Prepare(record, KOP_PYX_DEVICE_QUERY, 2);
    // Does not go through DeviceRequest, because the 16-bit answer sits at 16, where that helper
    // places its failure status. Part of that status would otherwise be read as an answer.
    SendConnected(KOP_PYX_DEVICE_REQUEST, record);
    return Get<uint16_t>(record, 16);
}

uint32_t _KopPyxDriverGetDeviceList(KOP_DEVICE_LOCATION* locations, uint16_t* count) {
    if (locations == nullptr || count == nullptr) return KOP_INVALID_PARAMETER;
    // count gives the number of places in locations on entry. It is capped at what one record can
    // list, and the result is the number told to the driver.
    uint16_t room = *count < KOP_PYX_DEVICE_LIST_MAX ? *count : KOP_PYX_DEVICE_LIST_MAX;
    KOP_PYX_DRIVER_REQUEST record;
    uint32_t status = DeviceRequest(record, KOP_PYX_DEVICE_GET_LIST, sizeof(record.Parameters), nullptr,
                                    [&](KOP_PYX_DRIVER_REQUEST& r) { Put<uint16_t>(r, 20, room); });
    // Leaves *count as the caller set it, so the status must be checked before the list is used.
    if (!Connected()) return status;
    uint16_t filled = Get<uint16_t>(record, 20);
    if (status != KOP_SUCCESS) filled = 0;
    // Keeps the copy inside the caller's array whatever the driver reports: with room for 3 and a
    // report of 5, three locations are copied and *count becomes 3.
    if (filled > room) filled = room;
    // Locations are 16 bytes apart from offset 24, so the third one, i = 2, is read at 56.
    for (uint16_t i = 0; i < filled; ++i) locations[i] = Get<KOP_DEVICE_LOCATION>(record, 24 + 16 * size_t{i});
    *count = filled;
    return status;
}

uint32_t _KopPyxDriverReadConfigSpace(KOP_DEVICE_LOCATION location, uint32_t offset, uint8_t* buffer) {
    if (buffer == nullptr) return KOP_INVALID_PARAMETER;
    KOP_PYX_DRIVER_REQUEST record;
    uint32_t status = DeviceRequest(record, KOP_PYX_DEVICE_READ_CONFIG_SPACE, 288, &location,
                                    [&](KOP_PYX_DRIVER_REQUEST& r) { Put<uint32_t>(r, 40, offset); });
    // The 256 bytes lie at 44 to 299, inside the 288 parameter bytes that end at 303. The buffer
    // is written only on success, and it must hold all 256 bytes whatever the offset.
    if (Connected() && status == KOP_SUCCESS) std::memcpy(buffer, record.Parameters + (44 - 16), kConfigSpaceBytes);
    return status;
}

// *value is set on failure too, to whatever the record holds at 44 or to 0 without a connection.
// Only the status tells whether the number was read from the device.
uint32_t _KopPyxDriverReadConfig32(KOP_DEVICE_LOCATION location, uint32_t offset, uint32_t* value) {
    if (value == nullptr) return KOP_INVALID_PARAMETER;
    KOP_PYX_DRIVER_REQUEST record;
    uint32_t status = DeviceRequest(record, KOP_PYX_DEVICE_READ_CONFIG32, 32, &location,
                                    [&](KOP_PYX_DRIVER_REQUEST& r) { Put<uint32_t>(r, 40, offset); });
    *value = Connected() ? Get<uint32_t>(record, 44) : 0;
    return status;
}

uint32_t _KopPyxDriverWriteConfig32(KOP_DEVICE_LOCATION location, uint32_t offset, uint32_t value) {
    KOP_PYX_DRIVER_REQUEST record;
    // The value travels at 44, the field where the read returns it, so both directions share one
    // layout of 32 bytes.
    return DeviceRequest(record, KOP_PYX_DEVICE_WRITE_CONFIG32, 32, &location, [&](KOP_PYX_DRIVER_REQUEST& r) {
        Put<uint32_t>(r, 40, offset);
        Put<uint32_t>(r, 44, value);
    });
}

uint32_t _KopPyxDriverWriteConfig32Masked(KOP_DEVICE_LOCATION location, uint32_t offset, uint8_t byte_mask,
                                          uint32_t value) {
    KOP_PYX_DRIVER_REQUEST record;
    // The mask takes the byte at 44 and moves the value to 48, which is why this request needs 40
    // bytes instead of 32.
    return DeviceRequest(record, KOP_PYX_DEVICE_WRITE_CONFIG32_MASKED, 40, &location, [&](KOP_PYX_DRIVER_REQUEST& r) {
        Put<uint32_t>(r, 40, offset);
        Put<uint8_t>(r, 44, byte_mask);
        Put<uint32_t>(r, 48, value);
    });
}

// Needs just the location: the 24 bytes cover the status at 16 and the location at 24 to 39, so
// fill adds nothing.
uint32_t _KopPyxDriverDeviceRequest7(KOP_DEVICE_LOCATION location) {
    KOP_PYX_DRIVER_REQUEST record;
    return DeviceRequest(record, KOP_PYX_DEVICE_REQUEST7, 24, &location, [](KOP_PYX_DRIVER_REQUEST&) {});
}
