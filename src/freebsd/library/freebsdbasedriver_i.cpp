// The base-driver channel on FreeBSD: finds the network interface and driver instance of a
// PCI function, keeps the per-adapter datagram socket, sends the driver's NVM-access
// requests, stops and restarts the driver and reads its version.
//
// Every name that ends up in a shell command line (driver names, driver instances,
// interface names) comes from the system and is checked against the characters such names
// hold before any command is built from it.
#include <bit>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "freebsd/library/freebsdlibrary_i.h"
#include "freebsd/library/freebsdpci_i.h"
#include "kop.h"

// The integer fields of the record are filled as plain struct members without byte swapping, so a
// big-endian build would hand the driver reversed values. It is stopped at compile time instead.
static_assert(std::endian::native == std::endian::little, "the NVM-access record is written in host order");

// Each flag is 1 while a multi-part transfer in its direction is open, and
// _KopBaseDriverGetNvmTransactionCode uses it to pick the code of the next part. The flags belong
// to the process and not to an adapter, so a transfer opened on one adapter counts as open for the
// others too.
uint8_t Global_BaseDriverReadTransactionInProgress = 0;
uint8_t Global_BaseDriverWriteTransactionInProgress = 0;

namespace {

constexpr uint32_t kHalvFamily = 7;          // the 100G adapter module
constexpr uint32_t kRegisterAttempts = 120;  // 100G register requests while the driver reconfigures
constexpr uint32_t kRegisterRetryDelayMs = 500;
constexpr uint32_t kNameSize = KOP_BASE_DRIVER_NAME_MAX + 1;
constexpr int kCommandSize = 128;  // room for every command line built here from checked names

// The dot is a choice of the caller because driver instances such as halv.0 contain one while
// plain driver names do not. Blanks and shell characters such as ; | and $ are refused in both
// cases. The cast is needed because isalnum is undefined for negative char values.
bool IsNameCharacter(char c, bool allow_dot) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || (allow_dot && c == '.');
}

// Accepts 1 to KOP_BASE_DRIVER_NAME_MAX characters. The length is tested before each character, so
// the scan looks at no more than one character past the limit, and a name of exactly the limit
// passes because its terminator ends the loop.
bool IsValidName(const char* name, bool allow_dot) {
    if (name == nullptr || name[0] == '\0') return false;
    size_t length = 0;
    for (; name[length] != '\0'; ++length) {
        if (length >= KOP_BASE_DRIVER_NAME_MAX || !IsNameCharacter(name[length], allow_dot)) return false;
    }
    return true;
}

bool StartsWith(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

// Whether the driver is stopped by detaching it from the function (and started by attaching
// it again) rather than by taking its interface down.
bool IsDetachDriver(const char* driver_name) {
    // Comparing prefixes lets the same test take a driver name (halv) and a driver instance
    // (halv.0): _KopStopBaseDriver passes the first form and _KopStartBaseDriver the second, and
    // both have to reach the same decision.
    return StartsWith(driver_name, "halv") || StartsWith(driver_name, "brakd");
}

// The location's parts.
struct PciAddress {
    uint32_t Segment, Bus, Device, Function;
};

// The values are assigned by position, so their order has to match the fields of PciAddress.
PciAddress AddressOf(uint32_t packed) {
    return {KopLocationSegment(packed), KopLocationBus(packed), KopLocationDevice(packed), KopLocationFunction(packed)};
}

// The listing entry of one function, asked with a single pattern.
struct PciLookup {
    // May be 0 or more than 1. The name and unit below then stay empty or describe the first entry
    // only.
    uint32_t Matches = 0;
    char DriverName[kNameSize] = {};  // empty: no driver attached (or none listed)
    uint64_t DriverUnit = 0;
};

// Asks the kernel's PCI listing for one location. No match still returns KOP_SUCCESS, so callers
// have to look at Matches themselves. The result is filled only on success and only with what was
// found, which is why callers pass a freshly initialised PciLookup.
uint32_t LookUpFunction(const char* caller, uint32_t packed, PciLookup* lookup) {
    if (Global_OsVariables.PciDescriptor <= 0) return KOP_PCI_CONFIG_NOT_AVAILABLE;
    PciAddress address = AddressOf(packed);

    KOP_HOST_PCI_MATCH_CONF pattern{};
    pattern.pc_sel.pc_domain = address.Segment;
    pattern.pc_sel.pc_bus = static_cast<uint8_t>(address.Bus);
    pattern.pc_sel.pc_dev = static_cast<uint8_t>(address.Device);
    pattern.pc_sel.pc_func = static_cast<uint8_t>(address.Function);
    // Each flag makes the kernel compare one part of the address. Without one of them that part
    // would be ignored and other functions would match as well.
    pattern.pc_flags = KOP_HOST_PCI_GETCONF_MATCH_DOMAIN | KOP_HOST_PCI_GETCONF_MATCH_BUS |
                       KOP_HOST_PCI_GETCONF_MATCH_DEV | KOP_HOST_PCI_GETCONF_MATCH_FUNC;

    // From here on the buffer is given back by the single KOP_FREE at the end, so the branches
    // below set status and do not return.
    auto* results = static_cast<KOP_HOST_PCI_CONF*>(KOP_ALLOCATE(KOP_HOST_PCI_LIST_BUFFER_SIZE));
    if (results == nullptr) return KOP_RESOURCE_ALLOCATION_FAILED;
    std::memset(results, 0, KOP_HOST_PCI_LIST_BUFFER_SIZE);

    KOP_HOST_PCI_CONF_IO request{};
    request.pat_buf_len = sizeof(pattern);
    request.num_patterns = 1;
    request.patterns = &pattern;
    request.match_buf_len = KOP_HOST_PCI_LIST_BUFFER_SIZE;
    request.matches = results;

    uint32_t status = KOP_SUCCESS;
    if (OsHost().Ioctl(Global_OsVariables.PciDescriptor, KOP_HOST_PCIOCGETCONF, &request) < 0) {
        KopDebugPrint(KOP_DEBUG_OS, "%s: ioctl error: %s\n", caller, OsHost().ErrorText(OsHost().LastError()).c_str());
        status = KOP_ACCESS_DENIED;
    } else if (request.status == KOP_HOST_PCI_GETCONF_ERROR) {
        // Here the ioctl itself went through; the kernel reports the failed listing in the
        // request's own status field.
        KopDebugPrint(KOP_DEBUG_OS, "%s: Error fetching PCI device list from kernel.\n", caller);
        status = KOP_CONFIGURATION_FAILED;
    } else {
        lookup->Matches = request.num_matches;
        if (request.num_matches >= 1) {
            // The entry's name field is bounded here, whatever the system put in it.
            std::memcpy(lookup->DriverName, results[0].pd_name, KOP_BASE_DRIVER_NAME_MAX);
            // The array is one byte longer than the copy above, which leaves room for this
            // terminator.
            lookup->DriverName[KOP_BASE_DRIVER_NAME_MAX] = '\0';
            lookup->DriverUnit = results[0].pd_unit;
        }
    }
    KOP_FREE(results);
    return status;
}

// The listing entry of exactly one attached driver; the statuses of the interface lookup.
uint32_t LookUpAttachedDriver(const char* caller, uint32_t packed, PciLookup* lookup) {
    // Narrows the listing to one usable answer: no match or several give KOP_INVALID_PCI_SLOT, and
    // a function without a driver gives KOP_BASE_DRIVER_NOT_FOUND. _KopStopBaseDriver calls
    // LookUpFunction directly because it carries on in those cases.
    uint32_t status = LookUpFunction(caller, packed, lookup);
    if (status != KOP_SUCCESS) return status;
    if (lookup->Matches != 1) {
        KopDebugPrint(KOP_DEBUG_OS, "%s: Error num_matches = %d\n", caller, static_cast<int>(lookup->Matches));
        return KOP_INVALID_PCI_SLOT;
    }
    if (lookup->DriverName[0] == '\0') {
        KopDebugPrint(KOP_DEBUG_OS, "%s: The base driver name was not found\n", caller);
        return KOP_BASE_DRIVER_NOT_FOUND;
    }
    return KOP_SUCCESS;
}

// Copies at most size - 1 characters and the terminator.
void BoundedCopy(char* destination, size_t size, const char* source) {
    // A size of 0 is not allowed, since size - 1 would wrap. The scan ends at the same limit as
    // the copy, so a longer source is simply cut: with a size of 16, a text of 20 characters
    // arrives as its first 15 and a terminator.
    size_t length = strnlen(source, size - 1);
    std::memcpy(destination, source, length);
    destination[length] = '\0';
}

// The destination has to hold kNameSize bytes.
void CopyName(char* destination, const char* source) { BoundedCopy(destination, kNameSize, source); }

KOP_OS_DEVICE_CONTEXT* ContextOf(KOP_ADAPTER_HANDLE handle) { return handle ? handle->OsDeviceContext : nullptr; }

// Runs one of the four driver commands; a command that ran and failed is a failure. A failed
// command is never taken for "no such driver" from the error number: the command's exit
// status leaves it untouched, so it still holds whatever an earlier call put there and would
// report a driver left running (or left down) as success.
uint32_t RunDriverCommand(const char* caller, const char* command, uint32_t failure_status, const char* action) {
    uint32_t status = _KopSilentCommand(command, failure_status);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_OS, "%s: Error while %s (status returned: %#x,errno: %d), command: %s\n", caller,
                      action, status, OsHost().LastError(), command);
    }
    return status;
}

// A version text found by a command, copied into the caller's buffer.
uint32_t CopyVersion(const char* found, char* version, uint32_t length, bool* too_small) {
    // A length of 0 must not get here, because length - 1 would wrap; both callers refuse it
    // first. A version of 5 characters fits from length 6 on. With length 5 the caller gets the
    // first 4 characters, a terminator and KOP_NOT_ENOUGH_SPACE.
    size_t found_length = std::strlen(found);
    *too_small = found_length >= length;
    size_t copied = *too_small ? length - 1 : found_length;
    std::memcpy(version, found, copied);
    version[copied] = '\0';
    return *too_small ? KOP_NOT_ENOUGH_SPACE : KOP_SUCCESS;
}

// The largest request record kept on the stack.
constexpr size_t kSmallAccessRecord = 64;

// One NVM-access request (read or write) with its retries.
struct AccessRequest {
    // Write selects the direction and with it the fields that count: In and Preservation are used
    // for writes, Out for reads.
    bool Write;
    uint32_t Type;
    uint32_t Preservation;
    uint32_t Module;
    uint32_t Offset;
    const void* In;
    void* Out;
    uint32_t Length;
};

// The driver request that carries an NVM-access record to the adapter's interface. The context's
// name is a terminated array of the request's size: copied whole, no scan.
void FillAccessRequest(KOP_HOST_IFDRV* request, const KOP_OS_DEVICE_CONTEXT& context,
                       KOP_BASE_DRIVER_NVM_ACCESS* record) {
    // The copy below is sized by the destination alone, so the two arrays have to stay equally
    // long; otherwise it would read past the context's name or cut it.
    static_assert(sizeof(request->ifd_name) == sizeof(context.InterfaceName));
    std::memcpy(request->ifd_name, context.InterfaceName, sizeof(request->ifd_name));
    request->ifd_name[sizeof(request->ifd_name) - 1] = '\0';
    request->ifd_cmd = KOP_BASE_DRIVER_NVM_ACCESS_COMMAND;
    // This is a fixed value for each request, large or small. The number of data bytes travels in
    // the record's DataSize.
    request->ifd_len = KOP_BASE_DRIVER_NVM_ACCESS_LENGTH;
    // Only the pointer is stored, so the record has to stay alive and in place until the last
    // ioctl made with this request, repeats included.
    request->ifd_data = record;
}

// A request the driver refused: the 100G driver answers busy to register requests while it
// reconfigures after a reset, and those are sent again until it is done; any other refusal is
// reported and mapped to a status.
uint32_t AccessFailed(KOP_ADAPTER_HANDLE handle, const AccessRequest& access, int32_t code, uint32_t configuration,
                      uint64_t request_code, KOP_HOST_IFDRV* request) {
    const uint32_t default_status = access.Write ? KOP_FLASH_WRITE_FAILED : KOP_FLASH_READ_FAILED;
    const char* verb = access.Write ? "write" : "read";
    const int module = static_cast<int>(access.Module);
    const int length = static_cast<int>(access.Length);
    // Taken before the family lookup and the debug output, because later calls may replace the
    // error number.
    int32_t error = OsHost().LastError();
    // Only register requests on the 100G family are waited out. All others go to the single report
    // after this block.
    if (access.Type == KOP_NVM_TRANSACTION_REGISTER && KopGetAdapterFamily(handle) == kHalvFamily) {
        // The attempt number equals the refusals seen so far. The request that brought us here is
        // attempt 1, and each turn ends by sending one more, so the 120th busy answer ends the
        // loop without another delay.
        for (uint32_t attempt = 1;; ++attempt) {
            if (error != KOP_HOST_EBUSY) {
                KopDebugPrint(KOP_DEBUG_OS,
                              "Error %d: Cannot %s CSR via Base Driver, config 0x%08x module %d, offset 0x%X, data "
                              "length %d.\n",
                              error, verb, configuration, module, access.Offset, length);
                return _KopOsSpecErrnoToStatus(static_cast<uint32_t>(error), default_status);
            }
            if (attempt == kRegisterAttempts) {
                KopDebugPrint(KOP_DEBUG_OS,
                              "Error %d: Cannot %s CSR via Base Driver, config 0x%08x module %d, offset 0x%X, data "
                              "length %d.\nOS driver has not completed post-reset reconfiguration process\n",
                              error, verb, configuration, module, access.Offset, length);
                return KOP_BASE_DRIVER_RECONFIGURATION_IN_PROGRESS;
            }
            KopDebugPrint(KOP_DEBUG_OS,
                          "Cannot %s CSR via Base Driver, config 0x%08x module %d, offset 0x%X, data length %d.\nOS "
                          "driver post-reset reconfiguration is in progress\n",
                          verb, configuration, module, access.Offset, length);
            KopDelayMilliseconds(kRegisterRetryDelayMs);
            // The same request and record are sent again. On success the answer is therefore in
            // the record, and the caller of AccessFailed still has to copy it out.
            if (OsHost().Ioctl(handle->BaseDriverSocket, request_code, request) >= 0) return KOP_SUCCESS;
            error = OsHost().LastError();
        }
    }
    if (access.Write) {
        KopDebugPrint(KOP_DEBUG_OS, "Error %d: Can not write to NVM via Base Driver.\n", error);
        // A failed first command leaves no transaction open.
        if (code == KOP_NVM_CODE_FIRST) Global_BaseDriverWriteTransactionInProgress = 0;
    } else {
        KopDebugPrint(KOP_DEBUG_OS,
                      "Error %d: Can not read from NVM via Base Driver, module %d, offset 0x%X, data length %d.\n",
                      error, module, access.Offset, length);
    }
    return _KopOsSpecErrnoToStatus(static_cast<uint32_t>(error), default_status);
}

// Serves both directions: it checks the arguments and the connection, builds the record, asks for
// the transaction code, sends the request and copies a read's answer out. A read with a length
// needs an output buffer. A write without input data is accepted and carries zero bytes.
uint32_t SendNvmAccess(KOP_ADAPTER_HANDLE handle, const AccessRequest& access) {
    if (handle == nullptr || (!access.Write && access.Out == nullptr && access.Length != 0)) {
        return KOP_INVALID_PARAMETER;
    }
    if (handle->BaseDriverSocket < 0) {
        KopDebugPrint(KOP_DEBUG_OS, "Error: Invalid driver file descriptor.\n");
        return KOP_INVALID_DRIVER_HANDLE;
    }
    KOP_OS_DEVICE_CONTEXT* context = ContextOf(handle);
    if (context == nullptr) return KOP_ADAPTER_HANDLE_INVALID;

    // Data size plus the 16-byte head and three spare bytes; never below the fixed part. A small
    // record (a register dword, a few NVM words) lives on the stack: registers are read one
    // request per dword.
    constexpr uint32_t kExtra = offsetof(KOP_BASE_DRIVER_NVM_ACCESS, Data) + 3;
    alignas(KOP_BASE_DRIVER_NVM_ACCESS) uint8_t small[kSmallAccessRecord];
    KOP_BASE_DRIVER_NVM_ACCESS* record = nullptr;
    // Guards the addition below: a length close to UINT32_MAX would wrap to a tiny size. Such a
    // length leaves record null and is reported like a failed allocation.
    if (access.Length <= UINT32_MAX - kExtra) {
        uint32_t size = access.Length + kExtra;
        if (size < sizeof(KOP_BASE_DRIVER_NVM_ACCESS)) size = sizeof(KOP_BASE_DRIVER_NVM_ACCESS);
        // With the 16-byte head kExtra is 19, so transfers of up to 64 - 19 = 45 bytes stay on the
        // stack and longer ones are allocated.
        void* block = size <= sizeof(small) ? small : KOP_ALLOCATE(size);
        if (block != nullptr) {
            // Clearing the whole block means that the spare bytes, and the data area of a write
            // without input, go out as zeros and not as old memory contents.
            std::memset(block, 0, size);
            record = static_cast<KOP_BASE_DRIVER_NVM_ACCESS*>(block);
        }
    }
    // Gives back an allocated record.
    auto release = [&]() {
        if (reinterpret_cast<uint8_t*>(record) != small) KOP_FREE(record);
    };
    if (record == nullptr) {
        KopDebugPrint(KOP_DEBUG_OS, "Error: Can not allocate memory for IOCTL call structure.\n");
        return KOP_RESOURCE_ALLOCATION_FAILED;
    }

    uint8_t* flag =
        access.Write ? &Global_BaseDriverWriteTransactionInProgress : &Global_BaseDriverReadTransactionInProgress;
    // Asked only once the record exists, because this call can open or close a transaction. A
    // failed allocation has returned by now with the flag unchanged.
    int32_t code = _KopBaseDriverGetNvmTransactionCode(access.Type, flag);
    if (code == KOP_NVM_CODE_REFUSED) {
        KopDebugPrint(KOP_DEBUG_OS, "Error: Wrong IOCTL transaction type for current state.\n");
        // Once the record exists, each way out of the function has to give it back.
        release();
        return KOP_INVALID_PARAMETER;
    }

    // One word carries the transaction code, the module and the adapter's device ID, and for a
    // write the preservation bits as well. The module and preservation values are masked first, so
    // an oversized one cannot reach the bits of its neighbours.
    uint32_t configuration = static_cast<uint32_t>(code) | (access.Module & KOP_BASE_DRIVER_MODULE_MASK) |
                             (static_cast<uint32_t>(handle->Ids.DeviceId) << KOP_BASE_DRIVER_DEVICE_ID_SHIFT);
    if (access.Write) {
        configuration |= (access.Preservation & KOP_BASE_DRIVER_PRESERVATION_MASK)
                         << KOP_BASE_DRIVER_PRESERVATION_SHIFT;
    }
    record->Command = access.Write ? KOP_BASE_DRIVER_NVM_WRITE : KOP_BASE_DRIVER_NVM_READ;
    record->Configuration = configuration;
    record->Offset = access.Offset;
    record->DataSize = access.Length;
    // An erase states its length in DataSize but has no data, so its data area stays zero.
    if (access.Write && access.Type != KOP_NVM_TRANSACTION_ERASE && access.In != nullptr) {
        std::memcpy(record->Data, access.In, access.Length);
    }

    KOP_HOST_IFDRV request;  // every field set here
    FillAccessRequest(&request, *context, record);
    const uint64_t request_code = access.Write ? KOP_HOST_SIOCSDRVSPEC : KOP_HOST_SIOCGDRVSPEC;

    uint32_t status = KOP_SUCCESS;
    if (OsHost().Ioctl(handle->BaseDriverSocket, request_code, &request) < 0) {
        // AccessFailed can send the request again and succeed, so its result is kept and a read
        // still gets its data copied below.
        status = AccessFailed(handle, access, code, configuration, request_code, &request);
    }
    if (status == KOP_SUCCESS && !access.Write && access.Length != 0) {
        std::memcpy(access.Out, record->Data, access.Length);
    }
    release();
    return status;
}

// One register dword through the driver: the bulk of the traffic (the 100G mailbox moves one dword
// per request). The same request and answers as SendNvmAccess gives a register transaction, with
// the record in place and nothing else prepared. Everything the refusal path needs lives in the
// frame, so the answered request keeps no registers across the driver call.
struct RegisterFrame {
    KOP_HOST_IFDRV Request;
    // The record with its three spare bytes, as for any transfer.
    alignas(KOP_BASE_DRIVER_NVM_ACCESS) uint8_t Record[offsetof(KOP_BASE_DRIVER_NVM_ACCESS, Data) + 4 + 3];
    KOP_ADAPTER_HANDLE Handle;
    uint32_t* Value;
    bool Write;
    // Off for the repeats that RegisterRefused sends itself; if it were on, each of them would
    // start a retry loop of its own.
    bool RetryBusy;
};

// Declared ahead because SendRegisterAccess and RegisterRefused call each other.
inline uint32_t SendRegisterAccess(KOP_ADAPTER_HANDLE handle, bool write, uint32_t offset, uint32_t* value,
                                   bool retry_busy);

// A refused register request: mapped (the 100G driver's reconfiguration waited out), and with
// RetryBusy sent again while the driver answers busy, KOP_BASE_DRIVER_REGISTER_TRIES requests at
// most, KOP_BASE_DRIVER_REGISTER_RETRY_MS apart.
[[gnu::noinline, gnu::cold]] uint32_t RegisterRefused(RegisterFrame* frame) {
    // The record still holds the request as it was sent, so the offset and configuration for
    // AccessFailed are taken from it.
    auto* record = reinterpret_cast<KOP_BASE_DRIVER_NVM_ACCESS*>(frame->Record);
    const AccessRequest access{
        frame->Write, KOP_NVM_TRANSACTION_REGISTER, 0, 0, record->Offset, frame->Value, frame->Value, 4};
    uint32_t status = AccessFailed(frame->Handle, access, KOP_NVM_CODE_FIRST, record->Configuration,
                                   frame->Write ? KOP_HOST_SIOCSDRVSPEC : KOP_HOST_SIOCGDRVSPEC, &frame->Request);
    // Success here means that a repeat inside AccessFailed got through. Its answer is in the
    // record and has not reached the caller's variable yet.
    if (status == KOP_SUCCESS && !frame->Write) std::memcpy(frame->Value, record->Data, 4);
    if (!frame->RetryBusy) return status;
    // Counting starts at 1 because the refused request was the first try: a limit of 5, for
    // example, would allow four repeats here. Only KOP_FLASH_BUSY is repeated; any other status
    // goes back at once.
    for (uint32_t attempt = 1; status == KOP_FLASH_BUSY && attempt < KOP_BASE_DRIVER_REGISTER_TRIES; ++attempt) {
        KopDelayMilliseconds(KOP_BASE_DRIVER_REGISTER_RETRY_MS);
        status = SendRegisterAccess(frame->Handle, frame->Write, record->Offset, frame->Value, false);
    }
    return status;
}

[[gnu::always_inline]] inline uint32_t SendRegisterAccess(KOP_ADAPTER_HANDLE handle, bool write, uint32_t offset,
                                                          uint32_t* value, bool retry_busy) {
    // Neither handle nor value is tested for null here. The entry points below do that before they
    // call, and RegisterRefused passes on the ones already used.
    const int32_t socket = handle->BaseDriverSocket;
    if (socket < 0) {
        KopDebugPrint(KOP_DEBUG_OS, "Error: Invalid driver file descriptor.\n");
        return KOP_INVALID_DRIVER_HANDLE;
    }
    KOP_OS_DEVICE_CONTEXT* context = handle->OsDeviceContext;
    if (context == nullptr) return KOP_ADAPTER_HANDLE_INVALID;

    // Only the record is cleared. The other members start out undefined and are all set below
    // before the ioctl, so a new member needs its assignment there too.
    RegisterFrame frame;
    std::memset(frame.Record, 0, sizeof(frame.Record));
    auto* record = reinterpret_cast<KOP_BASE_DRIVER_NVM_ACCESS*>(frame.Record);
    // A register transaction always goes as a first command and leaves the transaction flags alone.
    record->Command = write ? KOP_BASE_DRIVER_NVM_WRITE : KOP_BASE_DRIVER_NVM_READ;
    record->Configuration = static_cast<uint32_t>(KOP_NVM_CODE_FIRST) |
                            (static_cast<uint32_t>(handle->Ids.DeviceId) << KOP_BASE_DRIVER_DEVICE_ID_SHIFT);
    record->Offset = offset;
    record->DataSize = 4;
    if (write) std::memcpy(record->Data, value, 4);
    FillAccessRequest(&frame.Request, *context, record);
    frame.Handle = handle;
    frame.Value = value;
    frame.Write = write;
    frame.RetryBusy = retry_busy;

    if (OsHost().Ioctl(socket, write ? KOP_HOST_SIOCSDRVSPEC : KOP_HOST_SIOCGDRVSPEC, &frame.Request) < 0)
        [[unlikely]] {
        return RegisterRefused(&frame);
    }
    if (!frame.Write) std::memcpy(frame.Value, record->Data, 4);
    return KOP_SUCCESS;
}

// The start or stop request on the adapter's socket.
uint32_t SendControlCommand(KOP_ADAPTER_HANDLE handle, uint64_t command, const char* error_format) {
    // Sends a bare command with no data attached. The error_format text has to contain exactly one
    // %d, which receives the error number.
    if (handle == nullptr) {
        KopDebugPrint(KOP_DEBUG_OS, "Error: Invalid driver file descriptor. Adapter is NULL\n");
        return KOP_INVALID_DRIVER_HANDLE;
    }
    if (handle->BaseDriverSocket < 0) {
        KopDebugPrint(KOP_DEBUG_OS, "Error: Invalid driver file descriptor.\n");
        return KOP_INVALID_DRIVER_HANDLE;
    }
    KOP_OS_DEVICE_CONTEXT* context = ContextOf(handle);
    if (context == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    // Zeroed first because CopyName writes only the name and its terminator; the rest of the name
    // field would otherwise hold old stack contents.
    KOP_HOST_IFDRV request{};
    CopyName(request.ifd_name, context->InterfaceName);
    request.ifd_cmd = command;
    request.ifd_len = 0;
    request.ifd_data = nullptr;
    if (OsHost().Ioctl(handle->BaseDriverSocket, KOP_HOST_SIOCSDRVSPEC, &request) < 0) {
        int32_t error = OsHost().LastError();
        KopDebugPrint(KOP_DEBUG_OS, error_format, error);
        return _KopOsSpecErrnoToStatus(static_cast<uint32_t>(error), KOP_BASE_DRIVER_CANNOT_UNLOADED);
    }
    return KOP_SUCCESS;
}

}  // namespace

bool _KopIsValidBaseDriverName(const char* name) { return IsValidName(name, false); }

bool _KopIsValidInterfaceName(const char* name) { return IsValidName(name, true); }

// ---- lookup and connection ----

uint32_t _KopOsSpecFindInterfaceName(const KOP_DEVICE_LOCATION* location, char* interface_name, char* driver_instance) {
    // Either output may be null, but not both, and each one given has to hold kNameSize bytes. The
    // interface name is the one ifconfig takes, while the instance has the driver.unit form used
    // by sysctl. The driver name from the PCI listing is checked before the first command is built
    // from it.
    static const char* const kCaller = "_KopOsSpecFindInterfaceName";
    if (location == nullptr) return KOP_INVALID_PARAMETER;
    if (Global_OsVariables.PciDescriptor <= 0) return KOP_PCI_CONFIG_NOT_AVAILABLE;
    if (interface_name == nullptr && driver_instance == nullptr) return KOP_INVALID_PARAMETER;

    PciLookup lookup;
    uint32_t status = LookUpAttachedDriver(kCaller, location->Packed, &lookup);
    if (status != KOP_SUCCESS) return status;
    if (!_KopIsValidBaseDriverName(lookup.DriverName)) {
        KopDebugPrint(KOP_DEBUG_OS, "%s: The base driver name '%s' is not a valid driver name\n", kCaller,
                      lookup.DriverName);
        return KOP_UNKNOWN_BASE_DRIVER_NAME;
    }

    // Driver halv with unit 0 gives the instance halv.0 here and the name halv0 below. Both also
    // serve as fallbacks when the system commands give no usable answer.
    char listed_instance[48];
    std::snprintf(listed_instance, sizeof(listed_instance), "%s.%lu", lookup.DriverName,
                  static_cast<unsigned long>(lookup.DriverUnit));
    char listed_name[48];
    std::snprintf(listed_name, sizeof(listed_name), "%s%lu", lookup.DriverName,
                  static_cast<unsigned long>(lookup.DriverUnit));
    // This covers listed_name as well, which is the same text without the dot.
    if (!_KopIsValidInterfaceName(listed_instance)) {
        KopDebugPrint(KOP_DEBUG_OS, "%s: The driver instance '%s' is too long\n", kCaller, listed_instance);
        return KOP_UNKNOWN_BASE_DRIVER_NAME;
    }
    PciAddress address = AddressOf(location->Packed);
    char command[kCommandSize];

    if (interface_name != nullptr) {
        char name[kNameSize + 1] = {};  // one more than a name holds: a longer answer is refused
        char oid[64] = {};
        // The answer looks like "dev.halv.0.iface_name: halv0", so the first word is the variable
        // and the second the name. With -i an unknown variable is not an error for sysctl, which
        // is why an empty first word has to be tested in addition to the status.
        std::snprintf(command, sizeof(command), "sysctl -i dev.%s.iface_name", listed_instance);
        status = _KopScanResponseOfCommand(command, KOP_STATUS_NOT_SET, "%63s %16s", oid, name);
        bool found = false;
        if (status == KOP_SUCCESS && oid[0] != '\0') {
            // The variable exists but holds no name. The default made from driver and unit is
            // used, and devinfo is not asked.
            if (name[0] == '\0') {
                KopDebugPrint(KOP_DEBUG_OS, "%s: sysctl answered an empty interface name, using %s\n", kCaller,
                              listed_name);
                BoundedCopy(name, sizeof(name), listed_name);
            }
            found = true;
        } else {
            KopDebugPrint(KOP_DEBUG_OS, "%s: sysctl did not give the interface name, asking devinfo\n", kCaller);
            // A scan that failed half way may have left text in name, which must not be taken for
            // the answer of devinfo.
            std::memset(name, 0, sizeof(name));
            std::snprintf(command, sizeof(command), "devinfo -v | grep pci%u:%u:%u:%u", address.Segment, address.Bus,
                          address.Device, address.Function);
            // The device name comes first on the matching devinfo line, so reading one word is
            // enough.
            status = _KopScanResponseOfCommand(command, KOP_STATUS_NOT_SET, "%16s", name);
            found = status == KOP_SUCCESS && name[0] != '\0';
            if (!found) {
                KopDebugPrint(KOP_DEBUG_OS, "%s: devinfo did not give the interface name, using %s\n", kCaller,
                              listed_name);
                BoundedCopy(name, sizeof(name), listed_name);
            }
        }
        // Whichever source supplied the name, it is checked here, because callers build further
        // shell commands from it.
        if (!_KopIsValidInterfaceName(name)) {
            KopDebugPrint(KOP_DEBUG_OS, "%s: The interface name '%.16s' is not a valid interface name\n", kCaller,
                          name);
            return KOP_INTERFACE_NAME_NOT_FOUND;
        }
        KopDebugPrint(KOP_DEBUG_OS, "PCI Addr: %u:%u:%u:%u, Interface name: %s\n", address.Segment, address.Bus,
                      address.Device, address.Function, name);
        CopyName(interface_name, name);
    }

    if (driver_instance != nullptr) {
        char driver[kNameSize] = {};
        char unit[kNameSize] = {};
        char instance[kNameSize * 2 + 1] = {};
        std::snprintf(command, sizeof(command), "sysctl -a | grep pci%u:%u:%u:%u", address.Segment, address.Bus,
                      address.Device, address.Function);
        // The brackets accept letters and digits only. A line that begins with dev.halv.0. gives
        // halv and 0, from which the instance halv.0 is put together.
        status =
            _KopScanResponseOfCommand(command, KOP_STATUS_NOT_SET, "dev.%15[a-zA-Z0-9].%15[a-zA-Z0-9]s", driver, unit);
        if (status == KOP_SUCCESS && driver[0] != '\0' && unit[0] != '\0') {
            std::snprintf(instance, sizeof(instance), "%s.%s", driver, unit);
        }
        // This also catches a failed scan, since instance is then still empty and an empty name is
        // not valid. The fallback was checked above.
        if (!_KopIsValidInterfaceName(instance)) BoundedCopy(instance, sizeof(instance), listed_instance);
        KopDebugPrint(KOP_DEBUG_OS, "PCI Addr: %u:%u:%u:%u,  Interface name with a comma: %s\n", address.Segment,
                      address.Bus, address.Device, address.Function, instance);
        CopyName(driver_instance, instance);
    }
    return KOP_SUCCESS;
}

uint32_t _KopOsSpecFindBaseDriverName(const KOP_DEVICE_LOCATION* location, char* buffer, uint32_t size) {
    if (buffer == nullptr) {
        KopDebugPrint(KOP_DEBUG_OS, "_KopOsSpecFindBaseDriverName: Destination buffer is NULL!\n");
        return KOP_INVALID_PARAMETER;
    }
    if (size == 0) {
        KopDebugPrint(KOP_DEBUG_OS, "_KopOsSpecFindBaseDriverName: Buffer size is 0!\n");
        return KOP_INVALID_PARAMETER;
    }
    if (location == nullptr) return KOP_INVALID_PARAMETER;
    PciLookup lookup;
    uint32_t status = LookUpAttachedDriver("_KopFreebsdFindDriverName", location->Packed, &lookup);
    if (status != KOP_SUCCESS) return status;
    // A name too long for the buffer is cut and still reported as KOP_SUCCESS: with a size of 4,
    // halv arrives as hal. Callers have to pass a buffer large enough for the full name.
    size_t length = std::strlen(lookup.DriverName);
    if (length > size - 1) length = size - 1;
    std::memcpy(buffer, lookup.DriverName, length);
    buffer[length] = '\0';
    return KOP_SUCCESS;
}

// Finding a name is not enough to answer yes: _KopOsSpecFindInterfaceName falls back to a name
// made from driver and unit, and no interface need exist under it. So ifconfig is asked as well.
bool _KopIsBaseDriverAvailable(const KOP_DEVICE_LOCATION* location) {
    if (location == nullptr) {
        KopDebugPrint(KOP_DEBUG_OS,
                      "_KopIsBaseDriverAvailable: Cannot check if base driver available - PciDevice is NULL\n");
        return false;
    }
    char name[kNameSize] = {};
    uint32_t status = _KopOsSpecFindInterfaceName(location, name, nullptr);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_OS,
                      "_KopIsBaseDriverAvailable: Base driver not available - cannot find base driver name - %s\n",
                      KopStatusTextOrUnknown(status));
        return false;
    }
    char command[kCommandSize];
    std::snprintf(command, sizeof(command), "ifconfig %s", name);
    if (_KopSilentCommand(command, KOP_BASE_DRIVER_NOT_FOUND) != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_OS,
                      "_KopIsBaseDriverAvailable: interface %s not found in ifconfig - base driver is not available\n",
                      name);
        return false;
    }
    return true;
}

uint32_t _KopConnectToBaseDriver(KOP_ADAPTER_HANDLE handle) {
    if (!_KopVerifyAdapterHandleSignature(handle, __FILE__, __LINE__)) {
        KopDebugPrint(KOP_DEBUG_OS,
                      "_KopConnectToBaseDriver: Connection to base driver failed - adapter handle is not correct\n");
        return KOP_ADAPTER_HANDLE_INVALID;
    }
    // A missing driver is only logged and the socket is opened all the same, so success means that
    // there is a socket and not that a driver will answer on it.
    if (!_KopIsBaseDriverAvailable(&handle->Location)) {
        PciAddress address = AddressOf(handle->Location.Packed);
        KopDebugPrint(KOP_DEBUG_OS, "_KopConnectToBaseDriver: WARNING - Base driver is not available for %d/%d/%d.%d\n",
                      static_cast<int>(address.Bus), static_cast<int>(address.Device),
                      static_cast<int>(address.Function), static_cast<int>(address.Segment));
    }
    // No traffic passes through this socket. It serves as the descriptor on which the interface
    // ioctls are made.
    handle->BaseDriverSocket = OsHost().Socket(2 /* AF_INET */, 2 /* SOCK_DGRAM */, 0);
    if (handle->BaseDriverSocket <= 0) {
        KopDebugPrint(KOP_DEBUG_OS, "_KopConnectToBaseDriver: Connection to base driver failed, errno: %#x\n",
                      static_cast<unsigned>(OsHost().LastError()));
        return KOP_CONNECTION_DRIVER_FAILED;
    }
    return KOP_SUCCESS;
}

uint32_t _KopDisconnectFromBaseDriver(KOP_ADAPTER_HANDLE handle) {
    if (!_KopVerifyAdapterHandleSignature(handle, __FILE__, __LINE__)) {
        KopDebugPrint(KOP_DEBUG_OS,
                      "_KopDisconnectFromBaseDriver: Disconnection to base driver failed - adapter "
                      "handle is not correct\n");
        return KOP_ADAPTER_HANDLE_INVALID;
    }
    if (handle->BaseDriverSocket > 0) {
        // A failed close is logged but does not change the result. The handle is marked as
        // disconnected either way, and with -1 in place the request functions refuse with
        // KOP_INVALID_DRIVER_HANDLE.
        if (OsHost().Close(handle->BaseDriverSocket) != 0) {
            KopDebugPrint(KOP_DEBUG_OS,
                          "_KopDisconnectFromBaseDriver: Disconnecting from base driver failed - errno: %#x\n",
                          static_cast<unsigned>(OsHost().LastError()));
        }
        handle->BaseDriverSocket = -1;
    }
    return KOP_SUCCESS;
}

uint32_t KopGetDeviceConnectionName(const KOP_DEVICE_LOCATION* location, char* buffer, uint32_t* length) {
    // On entry *length is the size of the buffer. If that is too small or the buffer is null, it
    // receives the length of the name without the terminator.
    if (location == nullptr || length == nullptr) return KOP_INVALID_PARAMETER;
    char name[kNameSize] = {};
    uint32_t status = _KopOsSpecFindInterfaceName(location, name, nullptr);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_OS, "KopGetDeviceConnectionName: Error while getting connection name: %s\n",
                      KopStatusTextOrUnknown(status));
        return status;
    }
    uint32_t name_length = static_cast<uint32_t>(std::strlen(name));
    if (name_length < 1 || name_length > KOP_BASE_DRIVER_NAME_MAX) {
        KopDebugPrint(KOP_DEBUG_OS, "%s: The driver name: '%s' is not correct. NameLength is out of range: %u\n",
                      "KopGetDeviceConnectionName", name, name_length);
        return KOP_BASE_DRIVER_NOT_FOUND;
    }
    // The comparison is strict because the terminator needs room too. The name halv0 has 5
    // characters and needs a buffer of 6, so a caller that gets 5 back has to add one before
    // asking again.
    if (buffer != nullptr && name_length < *length) {
        std::memcpy(buffer, name, name_length + 1);
        return KOP_SUCCESS;
    }
    *length = name_length;
    return KOP_NOT_ENOUGH_SPACE;
}

// ---- requests ----

int32_t _KopBaseDriverGetNvmTransactionCode(uint32_t type, uint8_t* transaction_in_progress) {
    // Translates the caller's transaction type into the code sent to the driver and keeps the open
    // flag in step. The sequence first, continue, last gives the codes FIRST, CONTINUE and LAST,
    // with the flag at 1 from the first to the last. Each direction has its own flag, so a read
    // and a write can be open together.
    if (transaction_in_progress == nullptr) return KOP_NVM_CODE_REFUSED;
    uint8_t& open = *transaction_in_progress;
    switch (type) {
        case KOP_NVM_TRANSACTION_FIRST:
        case KOP_NVM_TRANSACTION_CONTINUE:
            // A first or continue request means the same here: the flag decides whether it opens a
            // transaction or carries one on.
            if (open) return KOP_NVM_CODE_CONTINUE;
            open = 1;
            return KOP_NVM_CODE_FIRST;
        case KOP_NVM_TRANSACTION_LAST:
            // A last part with nothing before it is a complete transfer by itself and is sent as a
            // single one.
            if (!open) return KOP_NVM_CODE_SINGLE;
            open = 0;
            return KOP_NVM_CODE_LAST;
        case KOP_NVM_TRANSACTION_SINGLE:
            // A single request would break into an open transaction, so it is refused until that
            // one is closed; an erase below follows the same rule.
            return open ? KOP_NVM_CODE_REFUSED : KOP_NVM_CODE_SINGLE;
        case KOP_NVM_TRANSACTION_CHECKSUM_LAST:
            // Closes the transaction whether or not one was open.
            open = 0;
            return KOP_NVM_CODE_CHECKSUM_LAST;
        case KOP_NVM_TRANSACTION_ERASE:
            return open ? KOP_NVM_CODE_REFUSED : KOP_NVM_CODE_ERASE;
        case KOP_NVM_TRANSACTION_AQ_EVENT:
            return KOP_NVM_CODE_AQ_EVENT;
        case KOP_NVM_TRANSACTION_AQ_COMMAND:
        case KOP_NVM_TRANSACTION_AQ_COMMAND2:
            return KOP_NVM_CODE_AQ_COMMAND;
        case KOP_NVM_TRANSACTION_REGISTER:
            // Register requests, like the two kinds of AQ requests above, neither look at the flag
            // nor change it, so they can be sent between the parts of an open transfer.
            return KOP_NVM_CODE_FIRST;
        default:
            return KOP_NVM_CODE_REFUSED;
    }
}

uint32_t _KopOsSpecBaseDriverRead(KOP_ADAPTER_HANDLE handle, uint32_t type, uint32_t module, uint32_t offset,
                                  void* data, uint32_t length) {
    // The short path sends one dword with the module bits at 0, so it is taken only for exactly
    // that case. Null pointers are left to SendNvmAccess, which decides what to refuse.
    if (type == KOP_NVM_TRANSACTION_REGISTER && length == 4 && module == 0 && handle != nullptr && data != nullptr)
        return SendRegisterAccess(handle, false, offset, static_cast<uint32_t*>(data), false);
    return SendNvmAccess(handle, {false, type, 0, module, offset, nullptr, data, length});
}

uint32_t _KopOsSpecBaseDriverWrite(KOP_ADAPTER_HANDLE handle, uint32_t type, uint32_t preservation_flags,
                                   uint32_t module, uint32_t offset, const void* data, uint32_t length) {
    // Preservation flags have to be 0 as well, because the short path does not put them into the
    // record.
    if (type == KOP_NVM_TRANSACTION_REGISTER && length == 4 && module == 0 && preservation_flags == 0 &&
        handle != nullptr && data != nullptr) {
        // The copy allows data of any alignment and keeps the caller's const buffer apart from the
        // writable pointer that SendRegisterAccess takes.
        uint32_t value = 0;
        std::memcpy(&value, data, 4);
        return SendRegisterAccess(handle, true, offset, &value, false);
    }
    return SendNvmAccess(handle, {true, type, preservation_flags, module, offset, data, nullptr, length});
}

uint32_t _KopOsSpecBaseDriverReadRegister32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t* value) {
    if (handle == nullptr || value == nullptr) return KOP_INVALID_PARAMETER;
    // The last argument is what sets this apart from a register transaction through
    // _KopOsSpecBaseDriverRead: a busy answer is retried here and goes straight back to the caller
    // there.
    return SendRegisterAccess(handle, false, offset, value, true);
}

uint32_t _KopOsSpecBaseDriverWriteRegister32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t value) {
    if (handle == nullptr) return KOP_INVALID_PARAMETER;
    return SendRegisterAccess(handle, true, offset, &value, true);
}

uint32_t _KopOsSpecBaseDriverReadShadowRamWord(KOP_ADAPTER_HANDLE handle, uint32_t word_index, uint16_t* value) {
    // The word index becomes a byte offset, two bytes to a word: word 0x18 is read at offset 0x30.
    // As a single transaction it is refused with KOP_INVALID_PARAMETER while a multi-part read is
    // open.
    if (value == nullptr) return KOP_INVALID_PARAMETER;
    return _KopOsSpecBaseDriverRead(handle, KOP_NVM_TRANSACTION_SINGLE, 0, word_index * 2, value, sizeof(*value));
}

uint32_t _KopOsSpecBaseDriverReadNvm(KOP_ADAPTER_HANDLE handle, uint32_t module, uint32_t offset, void* buffer,
                                     uint32_t length) {
    // Sent as a complete transfer, so it cannot be used for the parts of a larger read; those go
    // through _KopOsSpecBaseDriverRead with their own types.
    return _KopOsSpecBaseDriverRead(handle, KOP_NVM_TRANSACTION_SINGLE, module, offset, buffer, length);
}

uint32_t _KopOsSpecBaseDriverWriteNvmWord(KOP_ADAPTER_HANDLE handle, uint32_t type, uint32_t word_index,
                                          const uint16_t* value) {
    // The caller chooses the transaction type, so several words can form one transaction. A null
    // value still sends a request, with a data size of 1 and a zero byte, which lets a closing
    // request go out without a word to write.
    return _KopOsSpecBaseDriverWrite(handle, type, 0, 0, word_index * 2, value, value != nullptr ? 2 : 1);
}

uint32_t _KopOsSpecBaseDriverEraseNvm(KOP_ADAPTER_HANDLE handle, uint32_t module, uint32_t length) {
    // The length is the size to erase and not an amount of data; the null buffer means that
    // nothing is copied into the record.
    return _KopOsSpecBaseDriverWrite(handle, KOP_NVM_TRANSACTION_ERASE, 0, module, 0, nullptr, length);
}

uint32_t _KopOsSpecBaseDriverExecuteAqCommand(KOP_ADAPTER_HANDLE handle, uint32_t offset, const void* request,
                                              uint32_t length) {
    return _KopOsSpecBaseDriverWrite(handle, KOP_NVM_TRANSACTION_AQ_COMMAND, 0, 0, offset, request, length);
}

uint32_t _KopOsSpecBaseDriverGetAqDescriptor(KOP_ADAPTER_HANDLE handle, uint32_t offset, void* buffer,
                                             uint32_t length) {
    // The low 16 bits of the offset select the request: 0x20000 has none set and goes as an AQ
    // command, while 0x20010 goes as an AQ event.
    uint32_t type = (offset & 0xFFFF) != 0 ? KOP_NVM_TRANSACTION_AQ_EVENT : KOP_NVM_TRANSACTION_AQ_COMMAND;
    return _KopOsSpecBaseDriverRead(handle, type, 0, offset, buffer, length);
}

// ---- driver control ----

uint32_t _KopFreebsdBaseDriverStartCommand(KOP_ADAPTER_HANDLE handle) {
    return SendControlCommand(handle, KOP_BASE_DRIVER_START_COMMAND,
                              "_KopFreebsdBaseDriverStartCommand: Error %d: Can not start driver.\n");
}

uint32_t _KopOsSpecSendBaseDriverStopCommand(KOP_ADAPTER_HANDLE handle) {
    return SendControlCommand(handle, KOP_BASE_DRIVER_STOP_COMMAND,
                              "_KopOsSpecSendBaseDriverStopCommand: Error %d: Can not stop driver.\n");
}

uint32_t _KopOsSpecUpBaseDriver(const char* interface_name) {
    // The name becomes part of a shell command, so it is checked again here, wherever the caller
    // got it from.
    if (!_KopIsValidInterfaceName(interface_name)) return KOP_INVALID_PARAMETER;
    char command[kCommandSize];
    std::snprintf(command, sizeof(command), "ifconfig %s up", interface_name);
    return RunDriverCommand("_KopOsSpecUpBaseDriver", command, KOP_BASE_DRIVER_CANNOT_LOADED, "command execution");
}

uint32_t _KopOsSpecDownBaseDriver(const char* interface_name) {
    if (!_KopIsValidInterfaceName(interface_name)) return KOP_INVALID_PARAMETER;
    char command[kCommandSize];
    std::snprintf(command, sizeof(command), "ifconfig %s down", interface_name);
    return RunDriverCommand("_KopOsSpecDownBaseDriver", command, KOP_BASE_DRIVER_CANNOT_UNLOADED, "command execution");
}

uint32_t _KopOsSpecUpBaseDriverByAttach(const char* interface_name, KOP_ADAPTER_HANDLE handle) {
    // Attaching goes by the PCI location, because a detached driver has no interface to name.
    // Segment 0, bus 3, device 0, function 1 gives "devctl attach pci0:3:0:1". The interface name
    // is used for the debug output only and may be null.
    if (handle == nullptr) return KOP_INVALID_PARAMETER;
    PciAddress address = AddressOf(handle->Location.Packed);
    char command[kCommandSize];
    std::snprintf(command, sizeof(command), "devctl attach pci%d:%d:%d:%d", static_cast<int>(address.Segment),
                  static_cast<int>(address.Bus), static_cast<int>(address.Device), static_cast<int>(address.Function));
    KopDebugPrint(KOP_DEBUG_OS, "_KopOsSpecUpBaseDriverByAttach: attaching the driver of %s\n",
                  interface_name != nullptr ? interface_name : "");
    return RunDriverCommand("_KopOsSpecUpBaseDriverByAttach", command, KOP_BASE_DRIVER_CANNOT_LOADED,
                            "attaching the driver");
}

uint32_t _KopOsSpecDownBaseDriverByDetach(const char* interface_name) {
    // The attach function above is the counterpart. The name has to be valid here since it is the
    // only thing that identifies the device to devctl.
    if (!_KopIsValidInterfaceName(interface_name)) return KOP_INVALID_PARAMETER;
    char command[kCommandSize];
    std::snprintf(command, sizeof(command), "devctl detach %s", interface_name);
    return RunDriverCommand("_KopOsSpecDownBaseDriverByDetach", command, KOP_BASE_DRIVER_CANNOT_UNLOADED,
                            "detaching the driver");
}

// Works in two stages: a stop request through the adapter's socket, then a command that detaches
// the driver or takes its interface down. Only the second stage decides the result.
uint32_t _KopStopBaseDriver(KOP_ADAPTER_HANDLE handle) {
    static const char* const kCaller = "_KopStopBaseDriver";
    if (!_KopVerifyAdapterHandleSignature(handle, __FILE__, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;
    PciLookup lookup;
    uint32_t status = LookUpFunction(kCaller, handle->Location.Packed, &lookup);
    if (status != KOP_SUCCESS) return status;
    // Only reported: without a single match the stop still goes on with the name found, and an
    // empty name leads to the ifconfig branch below.
    if (lookup.Matches != 1) {
        KopDebugPrint(KOP_DEBUG_OS, "%s: Error num_matches = %d\n", kCaller, static_cast<int>(lookup.Matches));
    }
    KOP_OS_DEVICE_CONTEXT* context = ContextOf(handle);
    if (context == nullptr) {
        KopDebugPrint(KOP_DEBUG_OS, "%s: Device Context is NULL!\n", kCaller);
        return KOP_ADAPTER_HANDLE_INVALID;
    }
    // The request needs the driver and its interface, so it has to be sent before the command
    // below takes them away. A refusal is logged and the stop continues.
    if (_KopIsBaseDriverAvailable(&handle->Location) && _KopOsSpecSendBaseDriverStopCommand(handle) != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_OS, "%s: Error when try to stop base driver via IOCTL (Base driver name - '%s')\n",
                      kCaller, lookup.DriverName);
    }
    if (IsDetachDriver(lookup.DriverName)) return _KopOsSpecDownBaseDriverByDetach(context->InterfaceName);
    return _KopOsSpecDownBaseDriver(context->InterfaceName);
}

// Mirrors _KopStopBaseDriver, but takes the driver from the context and not from the PCI listing,
// because a detached driver is no longer listed for the function.
uint32_t _KopStartBaseDriver(KOP_ADAPTER_HANDLE handle) {
    static const char* const kCaller = "_KopStartBaseDriver";
    if (!_KopVerifyAdapterHandleSignature(handle, __FILE__, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;
    KOP_OS_DEVICE_CONTEXT* context = ContextOf(handle);
    if (context == nullptr) {
        KopDebugPrint(KOP_DEBUG_OS, "_KopStartBaseDriver: Device Context is NULL!\n");
        return KOP_ADAPTER_HANDLE_INVALID;
    }
    if (context->InterfaceName[0] == '\0' && context->DriverInstance[0] == '\0') {
        // No base driver was found when the adapter was opened: there is none to start.
        KopDebugPrint(KOP_DEBUG_OS, "%s: No base driver was found for the adapter, nothing to start\n", kCaller);
        return KOP_SUCCESS;
    }
    // After a detach there is normally no interface yet, so the request is skipped and the attach
    // below does the work. A failed request is logged and does not end the start.
    if (_KopIsBaseDriverAvailable(&handle->Location) && _KopFreebsdBaseDriverStartCommand(handle) != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_OS, "%s: Error when try to start base driver via IOCTL (Base driver name - '%s')\n",
                      kCaller, context->DriverInstance);
    }
    // The driver recorded at open decides, as the driver name decided the stop: a driver that
    // was detached is attached again even when its interface had been renamed.
    if (IsDetachDriver(context->DriverInstance)) {
        return _KopOsSpecUpBaseDriverByAttach(context->InterfaceName, handle);
    }
    return _KopOsSpecUpBaseDriver(context->InterfaceName);
}

bool _KopIsBaseDriverStopped(KOP_ADAPTER_HANDLE handle) {
    static const char* const kCaller = "_KopIsBaseDriverStopped";
    // Each error answers false, so false means "not known to be stopped" and not that the driver
    // is running.
    if (!_KopVerifyAdapterHandleSignature(handle, __FILE__, __LINE__)) {
        KopDebugPrint(KOP_DEBUG_OS, "%s: ERROR - adapter handle is not correct\n", kCaller);
        return false;
    }
    KOP_OS_DEVICE_CONTEXT* context = ContextOf(handle);
    if (context == nullptr) {
        KopDebugPrint(KOP_DEBUG_OS, "%s: Device Context is NULL!\n", kCaller);
        return false;
    }
    if (!_KopIsValidInterfaceName(context->InterfaceName)) {
        KopDebugPrint(KOP_DEBUG_OS, "%s: Interface name is empty or not valid\n", kCaller);
        return false;
    }
    char command[kCommandSize];
    std::snprintf(command, sizeof(command), "ifconfig %s | grep UP", context->InterfaceName);
    char line[64] = {};
    // When no line contains UP, grep fails and the scan returns the status it was given for
    // failure. That failure is the sign of a stopped driver, and an interface that no longer
    // exists after a detach gives the same answer.
    return _KopScanResponseOfCommand(command, KOP_STATUS_NOT_SET, "%63s", line) == KOP_STATUS_NOT_SET;
}

// ---- versions ----

uint32_t KopGetBaseDriverVersionById(uint32_t driver_id, char* version, uint32_t length) {
    static const char* const kCaller = "KopGetBaseDriverVersionById";
    if (version == nullptr) {
        KopDebugPrint(KOP_DEBUG_OS, "%s: Version is NULL\n", kCaller);
        return KOP_INVALID_PARAMETER;
    }
    if (length == 0) {
        KopDebugPrint(KOP_DEBUG_OS, "%s: VersionLength is 0\n", kCaller);
        return KOP_INVALID_PARAMETER;
    }
    // The name placed in the commands below comes from these constants and not from the caller, so
    // it needs no check.
    const char* driver = nullptr;
    switch (driver_id) {
        case KOP_BASE_DRIVER_ID_TAMBG:
            driver = "tambg";
            break;
        case KOP_BASE_DRIVER_ID_DRAVO:
            driver = "dravo";
            break;
        case KOP_BASE_DRIVER_ID_BRAKD:
            driver = "brakd";
            break;
        case KOP_BASE_DRIVER_ID_HALV:
            driver = "halv";
            break;
        case 7:
        case 8:
        case 9:
        case 10:
            KopDebugPrint(KOP_DEBUG_OS, "Legacy drivers are not available in the system\n");
            return KOP_BASE_DRIVER_NOT_FOUND;
        default:
            KopDebugPrint(KOP_DEBUG_OS, "Base driver ID (%d) is not supported!\n", static_cast<int>(driver_id));
            return KOP_INVALID_PARAMETER;
    }

    char found[31] = {};
    char command[kCommandSize];
    // A matching line looks like "dev.halv.0.iflib.driver_version: 1.2.3". The scan skips to the
    // colon, then to the first digit, and takes up to 30 characters from there, giving 1.2.3.
    std::snprintf(command, sizeof(command), "sysctl dev | grep %s.*iflib.driver_version", driver);
    uint32_t status = _KopScanResponseOfCommand(command, KOP_BASE_DRIVER_NOT_FOUND, "%*[^:]%*[^0123456789]%30s", found);
    if (status != KOP_SUCCESS || found[0] == '\0') {
        // A scan that failed part way may have left text behind, so the buffer is cleared before
        // the description is tried.
        std::memset(found, 0, sizeof(found));
        std::snprintf(command, sizeof(command), "sysctl dev | grep %s.*%%desc", driver);
        // A description such as "Adapter driver - 2.4.1" is skipped up to its first dash and then
        // to the next digit, which gives 2.4.1. The doubled percent sign in the command above
        // leaves a single one for grep to look for.
        status = _KopScanResponseOfCommand(command, KOP_BASE_DRIVER_NOT_FOUND, "%*[^-]%*[^0123456789]%30s", found);
        if (status == KOP_SUCCESS && found[0] == '\0') status = KOP_BASE_DRIVER_NOT_FOUND;
        if (status != KOP_SUCCESS) return status;
    }
    bool too_small = false;
    status = CopyVersion(found, version, length, &too_small);
    if (too_small)
        KopDebugPrint(KOP_DEBUG_OS, "%s: Version buffer is too small (version string: %s)\n", kCaller, found);
    return status;
}

// Finds the driver instance of the location first, then reads the version from that instance's
// description. Unlike the lookup by ID it asks only about the driver attached to this function,
// and it does not try the iflib variable.
uint32_t KopGetBaseDriverVersionByLocation(const KOP_DEVICE_LOCATION* location, char* version, uint32_t length) {
    static const char* const kCaller = "KopGetBaseDriverVersionByLocation";
    if (location == nullptr) return KOP_INVALID_PARAMETER;
    if (version == nullptr) {
        KopDebugPrint(KOP_DEBUG_OS, "%s: Version is NULL\n", kCaller);
        return KOP_INVALID_PARAMETER;
    }
    if (length == 0) {
        KopDebugPrint(KOP_DEBUG_OS, "%s: VersionLength is 0\n", kCaller);
        return KOP_INVALID_PARAMETER;
    }
    PciAddress address = AddressOf(location->Packed);
    int bus = static_cast<int>(address.Bus), device = static_cast<int>(address.Device),
        function = static_cast<int>(address.Function);
    char instance[kNameSize] = {};
    uint32_t status = _KopOsSpecFindInterfaceName(location, nullptr, instance);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_OS, "%s: Cannot find interface name for %d/%d/%d\n", kCaller, bus, device, function);
        return status;
    }
    char found[31] = {};
    char command[kCommandSize];
    // The instance includes the unit, as in halv.0, which keeps the descriptions of other units of
    // the same driver out of the answer.
    std::snprintf(command, sizeof(command), "sysctl -a | grep %s.%%desc", instance);
    status = _KopScanResponseOfCommand(command, KOP_BASE_DRIVER_NOT_FOUND, "%*[^-]%*[^0123456789]%30s", found);
    // The command can succeed without a version in its output; that is reported as a driver not
    // found and not as an empty version.
    if (status == KOP_SUCCESS && found[0] == '\0') status = KOP_BASE_DRIVER_NOT_FOUND;
    if (status != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_OS, "%s: sysctl command failed for %d/%d/%d\n", kCaller, bus, device, function);
        return status;
    }
    bool too_small = false;
    status = CopyVersion(found, version, length, &too_small);
    if (too_small) {
        KopDebugPrint(KOP_DEBUG_OS, "%s: Version buffer is too small for %d/%d/%d (version string: %s)\n", kCaller, bus,
                      device, function, found);
    }
    return status;
}

uint32_t KopGetBaseDriverVersion(KOP_ADAPTER_HANDLE handle, char* version, uint32_t length) {
    if (handle == nullptr) {
        KopDebugPrint(KOP_DEBUG_OS, "ERROR: %s: Adapter pointer is NULL! \n", "KopGetBaseDriverVersion");
        return KOP_INVALID_PARAMETER;
    }
    return KopGetBaseDriverVersionByLocation(&handle->Location, version, length);
}

uint32_t KopGetBaseDriverCapabilities(KOP_ADAPTER_HANDLE /*handle*/, uint32_t* /*capabilities*/) {
    KopDebugPrint(KOP_DEBUG_OS, "%s: Function not implemented\n", "KopGetBaseDriverCapabilities");
    return KOP_NOT_IMPLEMENTED;
}

uint32_t KopGetPyxDriverVersionFromService(char* /*version*/, uint32_t /*length*/) {
    KopDebugPrint(KOP_DEBUG_OS, "%s: Function not implemented\n", "KopGetPyxDriverVersionFromService");
    return KOP_NOT_IMPLEMENTED;
}
