// Adapter module 3: the newest 10G generation's update validation and security revisions.
#include "dravo_ruvik_validate.h"

#include <cstring>

#include "dravo_i.h"
#include "dravo_i_ruvik.h"
#include "dravo_i_ruvik_nvm.h"
#include "dravo_osdep.h"
#include "dravo_ruvik_caps.h"
#include "dravo_ruvik_flash.h"
#include "dravo_ruvik_nvm.h"
#include "dravo_ruvik_pfa.h"
#include "kop.h"

namespace {

constexpr uint32_t kValLog = KOP_DEBUG_FLASH;
// Inclusive bound of the walk in _KopRuvikValidateImageForUpdate, so a module number above 27
// would never be visited even if its filter named it.
constexpr uint32_t kRvLastModule = 27;
// The revision's place counted from a module's end (header offset 40 in the last 1,684 bytes).
constexpr uint32_t kRvRevisionFromEnd = KOP_RUVIK_SECURITY_HEADER_BYTES - KOP_RUVIK_SECURITY_REVISION;
// Both records start with a word of valid bits, followed by revisions stored low word first. Five
// words are the flags, the NVM revision in words 1 and 2, and the option ROM revision in words 3
// and 4. Three words are the flags and the netlist revision in words 1 and 2.
constexpr uint16_t kRvMinSrevWords = 5, kRvNetlistSrevWords = 3;
// Bits of a record's word 0. The NVM and the netlist can share 0x1 because they live in different
// records.
constexpr uint16_t kRvNvmValid = 0x1, kRvOromValid = 0x2, kRvNetlistValid = 0x1;
constexpr uint8_t kRvRecordWriteFlags = 0x40;
constexpr uint32_t kRvRecordValueOffset = 2;  // the record's value after its length word

bool RvAllZero(const uint8_t* bytes, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        if (bytes[i] != 0) return false;
    }
    return true;
}

// The pointer leads into the family state, so a field read after _KopRuvikRefreshDeviceCaps is the
// refreshed one. The handle is not tested here; callers must already have passed it through
// _KopDravoGetValidFamilyState.
const dravo_hw_common_caps* RvCaps(KOP_ADAPTER_HANDLE handle) {
    return &_KopDravoGetFamilyState(handle)->hw.dev_caps.common_cap;
}

// Write ownership taken unless held, and the tools path; given back tools path first, the ownership
// only when taken here.
class RvUpdateHold {
public:
    explicit RvUpdateHold(KOP_ADAPTER_HANDLE handle) : tools_(handle), ownership_(handle) {}
    // Lets every early return after Take give the claims back without naming them. The explicit
    // call also fixes the order: plain member destruction would run in reverse of declaration and
    // reach ownership_ first.
    ~RvUpdateHold() { Release(); }
    // A copy would give the same claims back a second time.
    RvUpdateHold(const RvUpdateHold&) = delete;
    RvUpdateHold& operator=(const RvUpdateHold&) = delete;

    // `ownership_first`: ownership, then the tools path; else the tools path first.
    uint32_t Take(bool ownership_first) {
        // The second claim is tried only when the first succeeded. If the second fails, the first
        // stays held until Release or the destructor runs, so a caller may simply return the
        // status.
        uint32_t status = ownership_first ? ownership_.Take(1) : TakeTools();
        if (status == KOP_SUCCESS) status = ownership_first ? TakeTools() : ownership_.Take(1);
        return status;
    }
    // Can run twice on one object: _KopRuvikUpdateMinimalSecurityRevision calls it for its own log
    // line and the destructor follows. Both members' Release must therefore accept a repeated
    // call.
    void Release(const char* tools_line = "Releasing Tools ACI") {
        tools_.Release(kValLog, tools_line);
        ownership_.Release();
    }

private:
    uint32_t TakeTools() { return tools_.Take(kValLog, "ERROR: Could not acquire Tools ACI"); }

    KopRuvikToolsClaim tools_;
    KopRuvikOwnershipUnlessHeld ownership_;
};

// Gives the held ownership back, refreshes the capabilities and takes write ownership again.
// Takes the tools path and flash ownership for `hold`, then checks that an image of `length` bytes
// is exactly the module's size on the flash.
uint32_t RvHoldForModuleImage(RvUpdateHold& hold, KOP_ADAPTER_HANDLE handle, uint32_t module, uint32_t length) {
    // A failure here or below leaves whatever was taken inside `hold`, which belongs to the caller
    // and gives it back when it goes out of scope.
    uint32_t status = hold.Take(true);
    if (status != KOP_SUCCESS) return status;
    uint32_t size = 0;
    status = KopGetFlashModuleSize(handle, module, &size);
    if (status != KOP_SUCCESS) return status;
    // Equality matters beyond the bounds: callers find the trailing header from the image's length
    // and use the same offset on the flash. With a 12,288-byte module, a 12,284-byte image would
    // put the two headers 4 bytes apart, so it is refused.
    if (length != size) {
        KopDebugPrint(kValLog, "Incorrect buffer size");
        return KOP_FLASH_IMAGE_BAD;
    }
    return KOP_SUCCESS;
}

// Callers run this just before they read sec_rev_disabled, so the answer is current. With
// `refresh` false ownership is still given up and retaken, but the capabilities stay as they were.
uint32_t RvRefreshBetweenOwnership(KOP_ADAPTER_HANDLE handle, bool refresh) {
    KopReleaseFlashOwnership(handle);
    if (refresh) {
        const uint32_t status = _KopRuvikRefreshDeviceCaps(handle);
        // Returns before ownership is taken again, so a caller must stop on failure and not go on
        // to read the flash.
        if (status != KOP_SUCCESS) return status;
    }
    return KopAcquireFlashOwnership(handle, 1);
}

// The u32 at `offset` of the module on the flash.
uint32_t RvReadFlashRevision(KOP_ADAPTER_HANDLE handle, uint32_t module, uint32_t offset, uint32_t* revision) {
    // Read as bytes and assembled little-endian, which keeps the result independent of the host's
    // byte order. `revision` is written only on success, so a caller's starting value survives a
    // failed read.
    uint8_t bytes[4] = {};
    const uint32_t status = KopReadFlashModule(handle, module, offset, bytes, sizeof bytes);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kValLog, "ERROR 0x%X: Could not read module %d Security Revision", status,
                      static_cast<int>(module));
        return status;
    }
    *revision = _KopRuvikLoadLe32(bytes);
    return KOP_SUCCESS;
}

// One field check of the module validation: the image's bytes at `at` against the flash module's.
struct RvFieldCheck {
    // The bit in the caller's validation flags that switches this check on.
    uint32_t Flag;
    uint32_t Offset;  // in the header
    uint32_t Bytes;
    // Printed as plain text, whereas Read and Mismatch are format strings. Those two must take a
    // status for 0x%X and then a module number for %d, in that order.
    const char* Range;
    const char* Read;
    const char* Mismatch;
};
// The checks run in table order and the first failure decides the returned status. No entry's
// Bytes may exceed KOP_RUVIK_SECURITY_KEY_BYTES, because that is the size of the buffer
// RvCheckField reads the flash into.
constexpr RvFieldCheck kRvFieldChecks[] = {
    {KOP_RUVIK_VALIDATE_MODULE_ID, KOP_RUVIK_SECURITY_MODULE_ID, 4,
     "ERROR: Searching for LAD ModuleID beyond the buffer size",
     "ERROR 0x%X: Could not read LAD ModuleID for module %d",
     "ERROR 0x%X: LAD ModuleID for module %d do not match"},
    {KOP_RUVIK_VALIDATE_MODULE_SIZE, KOP_RUVIK_SECURITY_MODULE_SIZE, 4,
     "ERROR: Searching for Module Size beyond the buffer size", "ERROR 0x%X: Could not read Module Size for module %d",
     "ERROR 0x%X: Module Size for module %d do not match"},
    {KOP_RUVIK_VALIDATE_DEVICE_ID, KOP_RUVIK_SECURITY_DEVICE_ID, 2,
     "ERROR: Searching for Device ID beyond the buffer size", "ERROR 0x%X: Could not read DeviceID for module %d",
     "ERROR 0x%X: Device ID for module %d do not match"},
    {KOP_RUVIK_VALIDATE_SIGNING_KEY, KOP_RUVIK_SECURITY_KEY, KOP_RUVIK_SECURITY_KEY_BYTES,
     "ERROR: Searching for Signing Key beyond the buffer size", "ERROR 0x%X: Could not read module %d RSA Private Key",
     "ERROR 0x%X: RSA Private Key for module %d do not match"},
};

uint32_t RvCheckField(KOP_ADAPTER_HANDLE handle, uint32_t module, const uint8_t* image, uint32_t length,
                      uint32_t header, const RvFieldCheck& check) {
    // Computed in 64 bits so that neither this sum nor the one in the range test can wrap and slip
    // under `length`.
    const uint64_t at = uint64_t{header} + check.Offset;
    if (at + check.Bytes > length) {
        KopDebugPrint(kValLog, "%s", check.Range);
        return KOP_FLASH_IMAGE_BAD;
    }
    uint8_t flash[KOP_RUVIK_SECURITY_KEY_BYTES];
    // The same offset serves flash and image, which holds only because RvHoldForModuleImage has
    // already required the two to be equally long.
    const uint32_t status = KopReadFlashModule(handle, module, static_cast<uint32_t>(at), flash, check.Bytes);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kValLog, check.Read, status, static_cast<int>(module));
        return status;
    }
    if (std::memcmp(flash, image + at, check.Bytes) != 0) {
        KopDebugPrint(kValLog, check.Mismatch, KOP_FLASH_IMAGE_BAD, static_cast<int>(module));
        return KOP_FLASH_IMAGE_BAD;
    }
    return KOP_SUCCESS;
}

// A buffer from KopAllocateMemory, freed by the destructor.
class RvAllocation {
public:
    // Allocation failure is not reported here; get() is then null and has to be tested before the
    // buffer is used.
    explicit RvAllocation(uint32_t bytes)
        : bytes_(static_cast<uint8_t*>(KopAllocateMemory(bytes, __FILE__, __LINE__))) {}
    ~RvAllocation() { KopFreeMemory(bytes_, __FILE__, __LINE__); }
    // The object owns its buffer alone; a copy would free it twice.
    RvAllocation(const RvAllocation&) = delete;
    RvAllocation& operator=(const RvAllocation&) = delete;
    uint8_t* get() const { return bytes_; }
    // Views the buffer as 16-bit words, so whoever fills n words must have asked the constructor
    // for 2 * n bytes.
    uint16_t* words() const { return reinterpret_cast<uint16_t*>(bytes_); }

private:
    uint8_t* bytes_;
};

}  // namespace

// ---- validation ----

uint32_t _KopRuvikRefreshDeviceCaps(KOP_ADAPTER_HANDLE handle) {
    KopDravoFamilyState* state = _KopDravoGetValidFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    const uint32_t status = _KopDravoAcquireToolsAci(handle);
    if (status != KOP_SUCCESS) return status;
    // Rewrites the capabilities inside the family state, which is where RvCaps looks. The tools
    // path is released before the result is examined, so success and failure both give it back.
    const int32_t result = dravo_discover_caps(&state->hw);
    _KopDravoReleaseToolsAci(handle);
    return result == DRAVO_SUCCESS ? KOP_SUCCESS : KOP_ADMIN_QUEUE_COMMAND_FAILED;
}

// Judges either the given image or, with a null image and zero length, the netlist now on the
// flash. In both cases only the security header in the last bytes counts. "Not signed" is a
// successful answer through `is_signed`; an error status means the question could not be answered.
uint32_t _KopRuvikIsNetlistSigned(KOP_ADAPTER_HANDLE handle, const uint8_t* image, uint32_t length, bool* is_signed) {
    // Image and length must be given together or left out together, since their absence is what
    // selects the flash.
    if (is_signed == nullptr || (image != nullptr) != (length != 0)) {
        KopDebugPrint(kValLog, "ERROR: Invalid parameters");
        return KOP_INVALID_PARAMETER;
    }
    *is_signed = false;
    // Needed only for the flash source, so a failed allocation matters only in that branch; a
    // given image is read in place.
    RvAllocation read(KOP_RUVIK_SECURITY_HEADER_BYTES);
    const uint8_t* header = nullptr;
    if (image == nullptr) {
        if (read.get() == nullptr) {
            KopDebugPrint(kValLog, "ERROR: Could not allocate memory for CssHeader");
            return KOP_RESOURCE_ALLOCATION_FAILED;
        }
        uint32_t size = 0;
        uint32_t status = KopGetFlashModuleSize(handle, KOP_RUVIK_MODULE_NETLIST, &size);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kValLog, "ERROR: Could get flash module Netlist size");
            return status;
        }
        // Guards the subtraction below, which would wrap for a smaller module. Too short to hold a
        // header counts as unsigned, not as an error.
        if (size < KOP_RUVIK_SECURITY_HEADER_BYTES) {
            KopDebugPrint(kValLog, "ERROR 0x%X: Netlist module does not seem to contain CSS", KOP_SUCCESS);
            return KOP_SUCCESS;
        }
        // Reads only the tail: for a 12,288-byte module and the 1,684-byte header, the read starts
        // at 10,604.
        status = KopReadFlashModule(handle, KOP_RUVIK_MODULE_NETLIST, size - KOP_RUVIK_SECURITY_HEADER_BYTES,
                                    read.get(), KOP_RUVIK_SECURITY_HEADER_BYTES);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kValLog, "ERROR 0x%X: Could not read CSS header from netlist module", status);
            return status;
        }
        header = read.get();
    } else {
        if (length < KOP_RUVIK_SECURITY_HEADER_BYTES) {
            KopDebugPrint(kValLog, "ERROR 0x%X: Buffer does not seem to contain CSS", KOP_SUCCESS);
            return KOP_SUCCESS;
        }
        header = image + length - KOP_RUVIK_SECURITY_HEADER_BYTES;
    }
    uint32_t assigned = 0;
    const uint32_t status = KopReadMacRegister32(handle, KOP_RUVIK_ASSIGNED_DEVICE_ID, &assigned);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kValLog, "ERROR 0x%X: Could not read assigned Device ID", status);
        // A status of its own, so that callers can tell "could not be determined" from both
        // "unsigned" and an ordinary read failure. _KopRuvikValidateImageForUpdate looks for it.
        return KOP_CANNOT_CHECK_WHETHER_NETLIST_SIGNED;
    }
    // Stored low byte first, and the shift binds tighter than the OR: bytes 0x34, 0x12 give
    // 0x1234.
    const uint16_t device_id =
        static_cast<uint16_t>(header[KOP_RUVIK_SECURITY_DEVICE_ID] | header[KOP_RUVIK_SECURITY_DEVICE_ID + 1] << 8);
    // Four conditions must all hold: the device ID matches the low 16 bits of the assigned one,
    // the module ID is the signed netlist's, and neither the key nor the signature is all zero.
    // The first that fails leaves `is_signed` false, and its log line tells which it was.
    if (device_id != static_cast<uint16_t>(assigned)) {
        KopDebugPrint(kValLog, "NVM Blank Device ID is different than Assigned Device ID");
    } else if (_KopRuvikLoadLe32(header + KOP_RUVIK_SECURITY_MODULE_ID) != KOP_RUVIK_SIGNED_NETLIST_ID) {
        KopDebugPrint(kValLog, "lad_module_id is different than 8");
    } else if (RvAllZero(header + KOP_RUVIK_SECURITY_KEY, KOP_RUVIK_SECURITY_KEY_BYTES)) {
        KopDebugPrint(kValLog, "RSA Key is zero");
    } else if (RvAllZero(header + KOP_RUVIK_SECURITY_SIGNATURE, KOP_RUVIK_SECURITY_SIGNATURE_BYTES)) {
        KopDebugPrint(kValLog, "Hash is zero");
    } else {
        *is_signed = true;
        KopDebugPrint(kValLog, "Netlist module is signed");
    }
    return KOP_SUCCESS;
}

// Settles first whether the netlist needs checks at all, then takes the hold, requires the exact
// module size, and runs the security revision check and the header field checks as `flags` selects
// them. KOP_SUCCESS can therefore also mean that checks were skipped.
uint32_t _KopRuvikValidateModuleForUpdate(KOP_ADAPTER_HANDLE handle, uint32_t module, uint32_t flags, uint8_t* data,
                                          uint32_t length) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s", __func__);
    KopDravoFamilyState* state = _KopDravoGetValidFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (!_KopRuvikIsFlashModuleSupported(handle, module) || data == nullptr || length == 0) {
        return KOP_INVALID_PARAMETER;
    }
    // Ownership the caller already had is given back before the capabilities are refreshed; the
    // hold further down takes it anew.
    if (state->flash_ownership_taken) {
        KopReleaseFlashOwnership(handle);
        KopDebugPrint(kValLog, "Releasing FLASH ownership");
    }
    // In recovery mode the capabilities are not refreshed. The netlist is accepted at once, while
    // the other modules still go through the checks below.
    if (_KopRuvikIsFirmwareInRecoveryMode(handle)) {
        if (module == KOP_RUVIK_MODULE_NETLIST) {
            KopDebugPrint(kValLog, "Skip security checks for Netlist as FW is in recovery mode.");
            return KOP_SUCCESS;
        }
    } else {
        // Must come before the netlist_auth test, which would otherwise judge by capabilities read
        // at some earlier time.
        const uint32_t status = _KopRuvikRefreshDeviceCaps(handle);
        if (status != KOP_SUCCESS) return status;
        if (module == KOP_RUVIK_MODULE_NETLIST && RvCaps(handle)->netlist_auth == 0) {
            KopDebugPrint(kValLog, "Skip security checks for Netlist as Netlist authentication is not supported");
            return KOP_SUCCESS;
        }
    }
    RvUpdateHold hold(handle);
    // From here on `length` equals the module's size on the flash, which the header position and
    // the field checks rely on.
    uint32_t status = RvHoldForModuleImage(hold, handle, module, length);
    if (status != KOP_SUCCESS) return status;
    // The module's size is at least a 4 KB unit here, so a header at its end starts inside it.
    const uint32_t header = module == KOP_RUVIK_MODULE_NVM || length < KOP_RUVIK_SECURITY_HEADER_BYTES
                                ? 0
                                : length - KOP_RUVIK_SECURITY_HEADER_BYTES;
    if ((flags & KOP_RUVIK_VALIDATE_SECURITY_REVISION) != 0) {
        // The called function builds its own hold inside this one. Since ownership is taken only
        // when not already held, the inner hold leaves its release to the outer one.
        status = _KopRuvikCheckSecurityRevision(handle, module, data, length);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kValLog, "ERROR 0x%X: Security check failed", status);
            return status;
        }
    }
    if (module == KOP_RUVIK_MODULE_NETLIST) {
        bool image_signed = false;
        bool flash_signed = false;
        status = _KopRuvikIsNetlistSigned(handle, data, length, &image_signed);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kValLog, "ERROR: Failed to verify whether Netlist from image is signed");
            return status;
        }
        status = _KopRuvikIsNetlistSigned(handle, nullptr, 0, &flash_signed);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kValLog, "ERROR: Failed to verify whether current Netlist on the device is signed");
            return status;
        }
        // The header fields are compared only when both sides have a signed header; with one side
        // unsigned there is no matching header to compare against, so the netlist passes here.
        if (!image_signed || !flash_signed) return KOP_SUCCESS;
    }
    for (const RvFieldCheck& check : kRvFieldChecks) {
        // A check whose flag is absent is skipped silently, so with no field flags set the loop
        // accepts the module.
        if ((flags & check.Flag) == 0) continue;
        status = RvCheckField(handle, module, data, length, header, check);
        if (status != KOP_SUCCESS) return status;
    }
    return KOP_SUCCESS;
}

// Applies the module validation to the option ROM, netlist and NVM parts of a combo image in
// ascending module number. The first failure ends the walk, so later modules are then left
// unexamined.
uint32_t _KopRuvikValidateImageForUpdate(KOP_ADAPTER_HANDLE handle, uint32_t flags, uint8_t* image, uint32_t length) {
    if (_KopDravoGetValidFamilyState(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    for (uint32_t module = 0; module <= kRvLastModule; ++module) {
        if (module != KOP_RUVIK_MODULE_OROM && module != KOP_RUVIK_MODULE_NETLIST && module != KOP_RUVIK_MODULE_NVM) {
            continue;
        }
        // A module this adapter does not support is passed over and need not be present in the
        // image.
        if (!KopIsFlashModuleSupported(handle, module)) continue;
        uint8_t* data = nullptr;
        uint32_t size = 0;
        // Runs before the option ROM flag is looked at, so an image from which a supported option
        // ROM cannot be extracted fails even when its validation was not asked for.
        uint32_t status = KopGetModuleFromComboImage(handle, module, image, length, &data, &size);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kValLog, "ERROR 0x%X: Cannot get module %d from image", status, static_cast<int>(module));
            return status;
        }
        if (module == KOP_RUVIK_MODULE_OROM && (flags & KOP_RUVIK_VALIDATE_OROM) == 0) continue;
        status = _KopRuvikValidateModuleForUpdate(handle, module, flags, data, size);
        // Handled apart only for the log: the status goes back unchanged, without the general
        // "cannot be updated" line.
        if (status == KOP_CANNOT_CHECK_WHETHER_NETLIST_SIGNED) {
            if (module == KOP_RUVIK_MODULE_NETLIST) {
                KopDebugPrint(kValLog, "Cannot determine whether Netlist is signed");
            }
            return status;
        }
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kValLog, "ERROR 0x%X: Module %x cannot be updated", status, module);
            return status;
        }
    }
    return KOP_SUCCESS;
}

// The option ROM and the NVM count as signed whenever they are supported, without reading the
// flash; only the netlist is inspected. Other modules report false.
bool _KopRuvikIsFlashModuleSigned(KOP_ADAPTER_HANDLE handle, uint32_t module) {
    if (!_KopRuvikIsFlashModuleSupported(handle, module)) return false;
    if (module == KOP_RUVIK_MODULE_OROM || module == KOP_RUVIK_MODULE_NVM) return true;
    if (module != KOP_RUVIK_MODULE_NETLIST) return false;
    bool is_signed = false;
    // A failed query also yields false, so the caller cannot tell an unreadable netlist from an
    // unsigned one.
    return _KopRuvikIsNetlistSigned(handle, nullptr, 0, &is_signed) == KOP_SUCCESS && is_signed;
}

uint32_t _KopRuvikIsEomDone(KOP_ADAPTER_HANDLE handle, uint8_t* done) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s.", __func__);
    if (_KopDravoGetValidFamilyState(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (done == nullptr) return KOP_INVALID_PARAMETER;
    uint16_t pointer = 0;
    // The shadow RAM word points to the factory settings area on the flash, where the marker word
    // is then read.
    uint32_t status = _KopRuvikReadShadowRamBuffer16(handle, KOP_RUVIK_SR_FACTORY_POINTER, 1, &pointer);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Could not read Factory Settings word.");
        return status;
    }
    uint16_t word = 0;
    // The low 15 bits count module units and bit 15 is masked off. With 4 KB units, a pointer of
    // 0x8123 gives 0x123 * 0x1000 + 4 = 0x123004. The largest pointer still fits in 32 bits.
    status = KopReadFlash16(handle, uint32_t{pointer & 0x7FFFu} * KOP_RUVIK_MODULE_UNIT + 4, &word);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kValLog, "Could not read Password word from the flash.");
        return status;
    }
    *done = word == KOP_RUVIK_END_OF_MANUFACTURING ? 1 : 0;
    return KOP_SUCCESS;
}

// The handle is unnamed because the answer does not depend on the adapter.
bool _KopRuvikIsOptInSupported(KOP_ADAPTER_HANDLE) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s", __func__);
    KopDebugPrint(KOP_DEBUG_FLASH | KOP_DEBUG_DIAGNOSTIC_FAILURES, "%s return %s ", __func__, "TRUE");
    return true;
}

// ---- security revisions ----

uint32_t _KopRuvikGetTlvMinSecRev(KOP_ADAPTER_HANDLE handle, uint32_t module, uint16_t* length, uint16_t* buffer) {
    // Meant to be called twice: first with a null buffer to learn the record's length in words,
    // then with a buffer and exactly that length. A buffer with a length of zero is refused.
    if (!KopIsFlashModuleSupported(handle, module) || length == nullptr || (buffer != nullptr && *length == 0)) {
        return KOP_INVALID_PARAMETER;
    }
    // The netlist has a record of its own; every other supported module maps to the shared record
    // of NVM and option ROM.
    const uint16_t type = module == KOP_RUVIK_MODULE_NETLIST ? KOP_RUVIK_TLV_NETLIST_MIN_SREV : KOP_RUVIK_TLV_MIN_SREV;
    const uint16_t expected = module == KOP_RUVIK_MODULE_NETLIST ? kRvNetlistSrevWords : kRvMinSrevWords;
    uint16_t size = 0;
    uint32_t status = KopGetTlvSize(handle, type, nullptr, 0, &size);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kValLog, "ERROR 0x%X: Could not read TLV size for ID 0x%X", status, type);
        return status;
    }
    // Callers index fixed word positions, so a record of any other length is rejected even when
    // only its size was asked for.
    if (size != expected) {
        KopDebugPrint(kValLog, "ERROR: Incorrect TlvSize for ID 0x%X", type);
        return KOP_PARSING_TLV_HAS_FAILED;
    }
    if (buffer == nullptr) {
        *length = size;
        return KOP_SUCCESS;
    }
    // A larger buffer is refused as well as a smaller one: for the shared record only 5 is
    // accepted.
    if (*length != size) {
        KopDebugPrint(kValLog, "ERROR 0x%X: Given size is different than size of TLV field",
                      KOP_PARSING_TLV_HAS_FAILED);
        return KOP_PARSING_TLV_HAS_FAILED;
    }
    uint32_t offset = 0;
    status = KopGetTlvOffset(handle, type, nullptr, 0, &offset);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kValLog, "ERROR 0x%X: Could not read TLV offset for ID 0x%X ", status, type);
        return status;
    }
    status = KopReadEepromBuffer16(handle, offset, size, buffer);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kValLog, "ERROR 0x%X: Could not read TLV value for ID 0x%X ", status, type);
    }
    return status;
}

// Serves the netlist only: the record type is fixed. It reads the copy kept in the factory
// settings, and `revision` is written only when every step succeeded.
uint32_t _KopRuvikGetFactoryMinSecRev(KOP_ADAPTER_HANDLE handle, uint32_t* revision) {
    if (revision == nullptr) {
        KopDebugPrint(kValLog, "ERROR: Invalid parameters");
        return KOP_INVALID_PARAMETER;
    }
    const uint16_t type = KOP_RUVIK_TLV_NETLIST_MIN_SREV;
    uint32_t offset = 0;
    uint32_t status = _KopRuvikGetFactorySettingsTlvOffset(handle, type, &offset);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kValLog, "ERROR 0x%X: Could not read TLV offset for ID 0x%X ", status, type);
        return status;
    }
    uint16_t size = 0;
    // The offset found is that of the record's value; the word just before it holds the length.
    status = _KopRuvikReadNvmWord(handle, offset - 1, &size);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kValLog, "ERROR 0x%X: Could not read TLV size for ID 0x%X", status, type);
        return status;
    }
    if (size != kRvNetlistSrevWords) {
        KopDebugPrint(kValLog, "ERROR: Incorrect TlvSize for ID 0x%X", type);
        return KOP_EEPROM_IMAGE_BAD;
    }
    uint16_t words[kRvNetlistSrevWords] = {};
    // Word 0 holds flags and is not used here. Words 1 and 2 form the revision low word first:
    // 0x0002 and 0x0001 give 0x00010002.
    status = KopReadEepromBuffer16(handle, offset, kRvNetlistSrevWords, words);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kValLog, "ERROR 0x%X: Could not read TLV value for ID 0x%X", status, type);
        return status;
    }
    *revision = uint32_t{words[1]} | uint32_t{words[2]} << 16;
    return KOP_SUCCESS;
}

namespace {

// The netlist part of the revision check.
uint32_t RvCheckNetlistRevision(KOP_ADAPTER_HANDLE handle, const uint8_t* image, uint32_t length, uint32_t image_rev,
                              const uint16_t* record, bool recovery) {
    const uint32_t module = KOP_RUVIK_MODULE_NETLIST;
    uint32_t minimum = 0;
    uint32_t device = 0;
    bool opted_in = false;
    // The record could not be read and the firmware is in recovery mode, so the decision rests on
    // signatures alone. Without a record outside recovery mode, `opted_in` and `minimum` simply
    // keep their zero values.
    const bool unparsed = record == nullptr && recovery;
    if (record != nullptr) {
        // The netlist record is flags, low word, high word; its valid bit is what counts as having
        // opted in.
        minimum = uint32_t{record[1]} | uint32_t{record[2]} << 16;
        opted_in = (record[0] & kRvNetlistValid) != 0;
        // `length` equals the module's size, so the image's revision offset is also the flash's.
        const uint32_t status = RvReadFlashRevision(handle, module, length - kRvRevisionFromEnd, &device);
        if (status != KOP_SUCCESS) return status;
    }
    bool image_signed = false;
    uint32_t status = _KopRuvikIsNetlistSigned(handle, image, length, &image_signed);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kValLog, "ERROR: Failed to verify whether Netlist is signed");
        return status;
    }
    if (!image_signed) {
        // With no readable record, an unsigned image may replace only an unsigned netlist;
        // replacing a signed one is refused.
        if (unparsed) {
            bool flash_signed = false;
            status = _KopRuvikIsNetlistSigned(handle, nullptr, 0, &flash_signed);
            if (status != KOP_SUCCESS) {
                KopDebugPrint(kValLog, "ERROR: Failed to verify whether current Netlist is signed");
                return status;
            }
            if (flash_signed) {
                KopDebugPrint(kValLog, "ERROR: Recovery mode, PFA cannot be parsed, trying to program unsigned netlist "
                                       "while current one is signed");
                return KOP_CANNOT_PERFORM_UPDATE_USING_UNSIGNED;
            }
            return KOP_SUCCESS;
        }
        // Once the minimum revision is marked valid, an unsigned netlist is no longer accepted,
        // whatever is on the flash.
        if (opted_in) {
            KopDebugPrint(kValLog, "ERROR: Reject update, opted but unsigned");
            return KOP_CANNOT_PERFORM_UPDATE_USING_UNSIGNED;
        }
        return KOP_SUCCESS;
    }
    if (unparsed) return KOP_SUCCESS;  // compared with a revision of 0: never lower
    if (!opted_in) {
        KopDebugPrint(kValLog, "Accept updated. Normal mode, signed Netlist, not opted in");
        return KOP_SUCCESS;
    }
    // Outside recovery mode this brings sec_rev_disabled up to date before the test below; in
    // recovery mode the capabilities already held are used.
    status = RvRefreshBetweenOwnership(handle, !recovery);
    if (status != KOP_SUCCESS) return status;
    if (RvCaps(handle)->sec_rev_disabled != 0) {
        KopDebugPrint(kValLog, "Accept updated. Both modes, signed Netlist, security version check disabled");
        return KOP_SUCCESS;
    }
    bool flash_signed = false;
    status = _KopRuvikIsNetlistSigned(handle, nullptr, 0, &flash_signed);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kValLog, "ERROR: Failed to verify whether current Netlist is signed");
        return status;
    }
    // The revision read from the flash earlier counts only if that netlist is signed. Otherwise
    // the factory minimum replaces `device`, and if that cannot be read either, the comparison is
    // left out.
    if (!flash_signed && _KopRuvikGetFactoryMinSecRev(handle, &device) != KOP_SUCCESS) {
        KopDebugPrint(kValLog, "Failed to get min srev from factory settings, SREV is skipped");
        return KOP_SUCCESS;
    }
    // The lower of the two values is the bar. With 7 on the device and a minimum of 5, an image of
    // revision 5 passes and 4 is refused; with 3 and 5 the bar is 3.
    if (image_rev < (device < minimum ? device : minimum)) {
        KopDebugPrint(kValLog, "ERROR 0x%X: Module %d has Security Revision lower than one on device",
                      KOP_LOWER_SECURITY_REVISION_IMAGE, static_cast<int>(module));
        return KOP_LOWER_SECURITY_REVISION_IMAGE;
    }
    return KOP_SUCCESS;
}

// The option ROM and NVM part of the revision check.
uint32_t RvCheckBankedRevision(KOP_ADAPTER_HANDLE handle, uint32_t module, uint32_t at, uint32_t image_rev,
                             const uint16_t* record, bool recovery) {
    // Needs a non-null record: the caller has already returned for these two modules when it could
    // not be read.
    const bool nvm = module == KOP_RUVIK_MODULE_NVM;
    uint32_t device = 0;
    // A valid minimum takes precedence over the revision in the flash module's header. For a
    // record of {0x1, 4, 0, 9, 0} the NVM is compared with 4, but the option ROM, whose bit 0x2 is
    // clear, with its header on the flash.
    if ((record[0] & (nvm ? kRvNvmValid : kRvOromValid)) != 0) {
        const uint32_t first = nvm ? 1 : 3;
        device = uint32_t{record[first]} | uint32_t{record[first + 1]} << 16;
        KopDebugPrint(kValLog, "Image Security Revision will be compared with MinSecRev as it's valid");
    } else {
        const uint32_t status = RvReadFlashRevision(handle, module, at, &device);
        if (status != KOP_SUCCESS) return status;
        KopDebugPrint(kValLog, "Image Security Revision will be compared with Security Revision from CSS header");
    }
    // Recovery mode decides at once, without refreshing the capabilities, so a disabled revision
    // check is not taken into account here.
    if (recovery) {
        if (image_rev >= device) return KOP_SUCCESS;
        KopDebugPrint(kValLog, "Image Security Revision - %d is lower than Security Revision on device - %d",
                      static_cast<int>(image_rev), static_cast<int>(device));
        return KOP_LOWER_SECURITY_REVISION_IMAGE;
    }
    const uint32_t status = RvRefreshBetweenOwnership(handle, true);
    if (status != KOP_SUCCESS) return status;
    // Read only after the refresh above, since the pointer from RvCaps shows whatever was
    // discovered last.
    const bool disabled = RvCaps(handle)->sec_rev_disabled != 0;
    // A lower revision is logged in both cases but refused only while the firmware's check is
    // enabled. An equal revision passes.
    if (image_rev < device) {
        KopDebugPrint(kValLog, "ERROR 0x%X: Module %d has Security Revision lower than on device",
                      disabled ? KOP_SUCCESS : KOP_LOWER_SECURITY_REVISION_IMAGE, static_cast<int>(module));
        if (!disabled) return KOP_LOWER_SECURITY_REVISION_IMAGE;
    }
    KopDebugPrint(kValLog, disabled ? "FW disables sec_rev check" : "FW enables sec_rev check");
    return KOP_SUCCESS;
}

}  // namespace

// Gathers the minimum-revision record, the image's own revision and the recovery state, then
// leaves the decision to the netlist or the banked helper. The image must be exactly as long as
// the module on the flash.
uint32_t _KopRuvikCheckSecurityRevision(KOP_ADAPTER_HANDLE handle, uint32_t module, const uint8_t* image,
                                        uint32_t length) {
    if (_KopDravoGetValidFamilyState(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if ((module != KOP_RUVIK_MODULE_OROM && module != KOP_RUVIK_MODULE_NETLIST && module != KOP_RUVIK_MODULE_NVM) ||
        image == nullptr || length == 0) {
        return KOP_INVALID_PARAMETER;
    }
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s", __func__);
    RvUpdateHold hold(handle);
    uint32_t status = RvHoldForModuleImage(hold, handle, module, length);
    if (status != KOP_SUCCESS) return status;
    uint16_t words = 0;
    status = _KopRuvikGetTlvMinSecRev(handle, module, &words, nullptr);
    // Declared outside the success branch so that it lives until the helpers have used it. If the
    // size query failed, `words` is still 0 and a single unused word is allocated; the shared
    // record takes 10 bytes.
    RvAllocation record(2u * (words == 0 ? 1 : words));
    if (status == KOP_SUCCESS) {
        if (record.get() == nullptr) {
            KopDebugPrint(kValLog, "ERROR: Could not allocate memory for MinSecRev TLV");
            return KOP_RESOURCE_ALLOCATION_FAILED;
        }
        status = _KopRuvikGetTlvMinSecRev(handle, module, &words, record.words());
    }
    const bool have_record = status == KOP_SUCCESS;
    // A missing record is fatal for the option ROM and the NVM, while the netlist helper has rules
    // for going on without one.
    if (!have_record && module != KOP_RUVIK_MODULE_NETLIST) {
        KopDebugPrint(kValLog, "ERROR: Could not get min sec rev from PFA");
        return KOP_NVM_IMAGE_MODULE_UPDATE_FAILED;
    }
    // The revision's u32 must lie wholly inside the image.
    const bool from_end = module != KOP_RUVIK_MODULE_NVM;
    // From the end, at least 1,644 bytes are needed, which also keeps the subtraction below from
    // wrapping. From the start, 40 + 4 = 44 bytes are enough.
    if (from_end ? length < kRvRevisionFromEnd : length < KOP_RUVIK_SECURITY_REVISION + 4) {
        KopDebugPrint(kValLog, "ERROR: Searching for Security Revision beyond the buffer size");
        return KOP_FLASH_IMAGE_BAD;
    }
    // For an option ROM or netlist image of 12,288 bytes the revision lies at 12,288 - 1,644 =
    // 10,644; for the NVM it is at 40.
    const uint32_t at = from_end ? length - kRvRevisionFromEnd : KOP_RUVIK_SECURITY_REVISION;
    const uint32_t image_rev = _KopRuvikLoadLe32(image + at);
    const bool recovery = _KopRuvikIsFirmwareInRecoveryMode(handle);
    if (module == KOP_RUVIK_MODULE_NETLIST) {
        status = RvCheckNetlistRevision(handle, image, length, image_rev, have_record ? record.words() : nullptr,
                                      recovery);
    } else {
        status = RvCheckBankedRevision(handle, module, at, image_rev, record.words(), recovery);
    }
    return status;
}

namespace {

// Reads a minimum-revision record's value words (of `words` words) from the preserved-fields area.
uint32_t RvReadRecord(KOP_ADAPTER_HANDLE handle, uint16_t type, uint16_t words, const char* size_line,
                    uint32_t* offset, RvAllocation& value) {
    // `offset` receives where the value lies, while `value` must have been allocated by the caller
    // for `words` words; its allocation is tested here on the caller's behalf.
    uint32_t status = KopGetTlvOffset(handle, type, nullptr, 0, offset);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kValLog, "ERROR 0x%X: Could not read TLV offset for ID 0x%X", status, type);
        return status;
    }
    uint16_t size = 0;
    status = KopGetTlvSize(handle, type, nullptr, 0, &size);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kValLog, "ERROR 0x%X: Could not read TLV size for ID 0x%X", status, type);
        return status;
    }
    // Besides catching a foreign layout, this keeps the read below within the caller's buffer,
    // which was sized from the same `words`.
    if (size != words) {
        KopDebugPrint(kValLog, size_line, type);
        return KOP_MINSECREV_WONT_UPDATED_ANY_MODULE;
    }
    if (value.get() == nullptr) {
        KopDebugPrint(kValLog, "ERROR: Could not allocate memory for TLV ID 0x%X", type);
        return KOP_RESOURCE_ALLOCATION_FAILED;
    }
    status = KopReadEepromBuffer16(handle, *offset, words, value.words());
    if (status != KOP_SUCCESS) KopDebugPrint(kValLog, "ERROR 0x%X: Could not read TLV value for ID 0x%X", status, type);
    return status;
}

// The security revision of a module on the flash: module 14 at offset 40, the others 1,644 bytes before
// their end.
uint32_t RvFlashModuleRevision(KOP_ADAPTER_HANDLE handle, uint32_t module, uint32_t* revision) {
    if (module == KOP_RUVIK_MODULE_NVM) {
        return RvReadFlashRevision(handle, module, KOP_RUVIK_SECURITY_REVISION, revision);
    }
    uint16_t units = 0;
    // These words give the module's size in units, so the trailing header can be located without
    // an image at hand.
    const uint32_t status = KopReadEeprom16(handle, module == KOP_RUVIK_MODULE_OROM ? 0x45 : 0x47, &units);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kValLog, "ERROR 0x%X: Could not read module %d size", status, static_cast<int>(module));
        return status;
    }
    const uint32_t size = uint32_t{units} * KOP_RUVIK_MODULE_UNIT;
    // Prevents the subtraction below from wrapping; a size word of 0 ends here.
    if (size < kRvRevisionFromEnd) {
        KopDebugPrint(kValLog, "ERROR 0x%X: Could not read module %d Security Revision", KOP_FLASH_IMAGE_BAD,
                      static_cast<int>(module));
        return KOP_FLASH_IMAGE_BAD;
    }
    return RvReadFlashRevision(handle, module, size - kRvRevisionFromEnd, revision);
}

// Raises the revision held in value words `first` and `first` + 1 to the flash's when it is at least
// as high, setting `valid`: true when the record changed.
bool RvRaiseRevision(uint16_t* value, uint32_t first, uint16_t valid, uint32_t flash, uint32_t module) {
    // The held revision is used whether or not its valid bit is set.
    const uint32_t held = uint32_t{value[first]} | uint32_t{value[first + 1]} << 16;
    // Equality goes on: with 3 held and 3 on the flash the number stays, but the valid bit is set
    // and the caller is told to write. With 2 on the flash nothing is touched, so the minimum
    // never goes down.
    if (flash < held) return false;
    KopDebugPrint(kValLog, "MinSecRev will be updated for module %d", static_cast<int>(module));
    // OR keeps the other module's valid bit in the shared record.
    value[0] = static_cast<uint16_t>(value[0] | valid);
    value[first] = static_cast<uint16_t>(flash);
    value[first + 1] = static_cast<uint16_t>(flash >> 16);
    return true;
}

// Writes a record's value words through the firmware and has the checksum updated.
uint32_t RvWriteRecord(KOP_ADAPTER_HANDLE handle, uint16_t type, uint16_t* value, uint16_t words) {
    KopDravoFamilyState* state = _KopDravoGetFamilyState(handle);
    // Sized for the longer of the two records, so `words` must not exceed 5.
    uint8_t bytes[2 * kRvMinSrevWords] = {};
    for (uint16_t i = 0; i < words; ++i) {
        // The command takes bytes, low one first: the word 0x1234 is sent as 0x34, 0x12.
        bytes[2 * i] = static_cast<uint8_t>(value[i]);
        bytes[2 * i + 1] = static_cast<uint8_t>(value[i] >> 8);
    }
    const int32_t result = dravo_aci_update_nvm(&state->hw, type, kRvRecordValueOffset,
                                                static_cast<uint16_t>(2 * words), bytes, false, kRvRecordWriteFlags);
    if (result != DRAVO_SUCCESS) {
        KopDebugPrint(kValLog, "Admin Queue command failed: %d (%s)", result, _KopDravoLastAciErrorName(handle));
        return KOP_ADMIN_QUEUE_COMMAND_FAILED;
    }
    // Must follow the record write, as the checksum has to cover the new contents. If this step
    // fails, the error is returned although the record has already been sent.
    const uint32_t status = KopUpdateEepromChecksum(handle);
    if (status != KOP_SUCCESS) KopDebugPrint(kValLog, "ERROR: Failed to update checksum");
    return status;
}

}  // namespace

// Reads the records concerned, raises them in memory to the revisions on the flash, and writes
// back only those that changed. Finding nothing to raise is reported with a status of its own, not
// as success.
uint32_t _KopRuvikUpdateMinimalSecurityRevision(KOP_ADAPTER_HANDLE handle, uint64_t module_mask) {
    if (_KopDravoGetValidFamilyState(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    constexpr uint64_t kSupported = KOP_RUVIK_SREV_MASK_OROM | KOP_RUVIK_SREV_MASK_NETLIST | KOP_RUVIK_SREV_MASK_NVM;
    // One unknown bit rejects the whole mask, so nothing is updated for the supported modules
    // named beside it.
    if ((module_mask & ~kSupported) != 0) {
        KopDebugPrint(kValLog, "Modules passed to function as an argument are not supported");
        return KOP_INVALID_PARAMETER;
    }
    if (module_mask == 0) {
        KopDebugPrint(kValLog, "None of supported modules was passed to function as an argument");
        return KOP_INVALID_PARAMETER;
    }
    RvUpdateHold hold(handle);
    uint32_t status = hold.Take(false);
    // Ends every path after the hold is taken, so that the claims are released under this
    // function's own log line. The result is already computed when it is passed in, so any write
    // in the argument still runs under the hold.
    const auto done = [&](uint32_t result) {
        hold.Release("Releasing Tools Q");
        return result;
    };
    if (status != KOP_SUCCESS) return done(status);

    bool banked_changed = false;
    // Allocated even when only the netlist was asked for; RvReadRecord tests it for null before
    // use.
    RvAllocation banked(2 * kRvMinSrevWords);
    if ((module_mask & (KOP_RUVIK_SREV_MASK_OROM | KOP_RUVIK_SREV_MASK_NVM)) != 0) {
        uint32_t offset = 0;
        status = RvReadRecord(handle, KOP_RUVIK_TLV_MIN_SREV, kRvMinSrevWords, "ERROR: Incorrect TLV size for ID 0x%X",
                            &offset, banked);
        if (status != KOP_SUCCESS) return done(status);
        // Both modules live in one record, so they are raised in the same buffer and written
        // together once, at the end.
        const struct {
            uint64_t Bit;
            uint32_t Module;
            uint32_t First;
            uint16_t Valid;
        } modules[] = {{KOP_RUVIK_SREV_MASK_NVM, KOP_RUVIK_MODULE_NVM, 1, kRvNvmValid},
                       {KOP_RUVIK_SREV_MASK_OROM, KOP_RUVIK_MODULE_OROM, 3, kRvOromValid}};
        for (const auto& m : modules) {
            if ((module_mask & m.Bit) == 0) continue;
            uint32_t flash = 0;
            status = RvFlashModuleRevision(handle, m.Module, &flash);
            if (status != KOP_SUCCESS) return done(status);
            // The call has to stand left of ||. The other way round, a changed NVM entry would
            // short-circuit it and the option ROM's entry would never be raised.
            banked_changed = RvRaiseRevision(banked.words(), m.First, m.Valid, flash, m.Module) || banked_changed;
        }
    }
    bool netlist_changed = false;
    if ((module_mask & KOP_RUVIK_SREV_MASK_NETLIST) != 0) {
        RvAllocation netlist(2 * kRvNetlistSrevWords);
        uint32_t offset = 0;
        status = RvReadRecord(handle, KOP_RUVIK_TLV_NETLIST_MIN_SREV, kRvNetlistSrevWords,
                            "ERROR: Incorrect TlvSize for ID 0x%X", &offset, netlist);
        if (status != KOP_SUCCESS) return done(status);
        uint32_t flash = 0;
        status = RvFlashModuleRevision(handle, KOP_RUVIK_MODULE_NETLIST, &flash);
        if (status != KOP_SUCCESS) return done(status);
        netlist_changed = RvRaiseRevision(netlist.words(), 1, kRvNetlistValid, flash, KOP_RUVIK_MODULE_NETLIST);
        if (netlist_changed) {
            // Tested only once a change is due. Returning here also drops a banked record raised
            // in memory, since that one is written further down; this fits the "won't be updated
            // for any module" status.
            if (RvCaps(handle)->netlist_auth == 0) {
                KopDebugPrint(kValLog, "Error updating MinSrev: Netlist authentication is not supported");
                return done(KOP_MINSECREV_WONT_UPDATED_ANY_MODULE);
            }
            // The netlist record goes out before the shared one, so a later failure of the shared
            // write returns an error with the netlist's minimum already raised.
            status = RvWriteRecord(handle, KOP_RUVIK_TLV_NETLIST_MIN_SREV, netlist.words(), kRvNetlistSrevWords);
            if (status != KOP_SUCCESS) return done(status);
        }
    }
    if (banked_changed) return done(RvWriteRecord(handle, KOP_RUVIK_TLV_MIN_SREV, banked.words(), kRvMinSrevWords));
    // Reached only when the shared record did not change; a netlist record written above is enough
    // for success.
    if (!netlist_changed) {
        KopDebugPrint(kValLog, "Security Revision won't be updated for any module");
        return done(KOP_MINSECREV_WONT_UPDATED_ANY_MODULE);
    }
    return done(KOP_SUCCESS);
}
