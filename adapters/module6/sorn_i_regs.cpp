// Adapter module 6: the register window, the chip's global window, the MSI-X window's size and the
// PEP number read from the PCI Vital Product Data.
#include <cstring>

#include "kopgeneric.h"
#include "kopmemory.h"
#include "koppci.h"
#include "sorn_i.h"

namespace {

// Both limits are in bytes and are compared with byte offsets, while callers pass register numbers
// that usually count dwords.
constexpr uint64_t kSornRegWindowBytes = KOP_SORN_REGISTER_WINDOW_SIZE;
constexpr uint64_t kSornRegGlobalBytes = KOP_SORN_GLOBAL_WINDOW_SIZE;
// 1024 dwords are 4096 bytes, the whole extended configuration space of one PCI Express function.
constexpr uint32_t kSornRegConfigDwords = 1024;
constexpr uint8_t kSornVpdCapabilityId = 3;
// Bit 31 of the capability's first dword. A read request is written with it clear, and the device
// sets it once the data register holds the requested dword.
constexpr uint32_t kSornVpdFlag = 0x80000000;
constexpr uint32_t kSornVpdPolls = 10;
constexpr uint32_t kSornVpdPollMs = 1;
constexpr uint32_t kSornVpdLog = KOP_DEBUG_INITIALIZATION;
// VPD addresses have 15 bits. The walk compares its wider address with this limit before it reads
// each tag.
constexpr uint32_t kSornVpdLastAddress = 0x7FFF;
// Resource tags and keywords one walk looks at: a VPD holds a few dozen.
constexpr uint32_t kSornVpdMaxElements = 256;

// VPD resource tags.
constexpr uint8_t kSornVpdIdString = 0x82;
// The tags with bit 7 set are followed by a two-byte length, so their data starts three bytes
// after the tag. The end tag has bit 7 clear, and no length is read for it.
constexpr uint8_t kSornVpdReadOnly = 0x90;
constexpr uint8_t kSornVpdReadWrite = 0x91;
constexpr uint8_t kSornVpdEnd = 0x78;

// Where a register access lands: its window's base and the byte offset, or the status that refuses
// it (logged).
struct SornRegTarget {
    // base is null whenever status is not KOP_SUCCESS, so status must be tested before the two are
    // added.
    uint8_t* base;
    uint64_t offset;
    uint32_t status;
};

// Shared by the register read and write, which differ only in the debug mask and the text.
// access_line is a format string that must take a pointer and then a 32-bit value; it is printed
// for global registers only.
SornRegTarget SornLocateRegister(KOP_ADAPTER_HANDLE handle, uint32_t reg, const char* function, uint32_t mask,
                                 const char* access_line) {
    KopSornFamilyState* state = _KopSornGetFamilyState(handle);
    if (state == nullptr) return {nullptr, 0, KOP_ADAPTER_HANDLE_INVALID};
    uint64_t offset = 0;
    const bool global = (reg & KOP_SORN_GLOBAL_REGISTER) != 0;
    if (global) {
        // Tested before the offset is worked out, so a disabled global window gives this status
        // even for a register number that is out of range.
        if (state->GlobalWindowEnabled == 0) {
            KopDebugPrint(mask, "%s: ERROR: BAR4 is not enabled for this PEP.\n", function);
            return {nullptr, 0, KOP_FEATURE_NOT_ENABLED_HW};
        }
        // The logged offset is the register number without its top bit, not the byte offset:
        // number 0x10 prints as 0x00000010, though it lands on byte 0x40 when alt_platform is off.
        KopDebugPrint(mask, access_line, reinterpret_cast<void*>(handle->GlobalWindow), reg & 0x7FFFFFFF);
    }
    // The offset is stored even when the function returns false, which lets the message below
    // print it.
    if (!_KopSornRegisterOffset(reg, state->Hw.alt_platform != 0, &offset)) {
        KopDebugPrint(mask, "%s: ERROR: register offset out of band: 0x%08x.\n", function, static_cast<uint32_t>(offset));
        return {nullptr, 0, KOP_INVALID_MAC_REGISTER};
    }
    auto* base = reinterpret_cast<uint8_t*>(global ? handle->GlobalWindow : handle->RegisterWindow);
    // With a null base the sum of base and offset would be a small bogus pointer, so a window
    // without a mapping is refused here.
    if (base == nullptr) return {nullptr, 0, KOP_FEATURE_NOT_ENABLED_HW};
    return {base, offset, KOP_SUCCESS};
}

}  // namespace

// The offset is computed without wrapping and must leave room for the whole dword: a register
// number whose offset would wrap modulo 2^32 to a small one (0x40000000, 0xC0000000) is refused
// rather than aliasing word 0, and an alternative-platform byte offset in the window's last three
// bytes is refused rather than running past the mapping.
bool _KopSornRegisterOffset(uint32_t reg, bool alt_platform, uint64_t* offset) {
    const bool global = (reg & KOP_SORN_GLOBAL_REGISTER) != 0;
    // Widening to 64 bits before the multiplication is what prevents the wrap: the largest number,
    // 0x7FFFFFFF, becomes 0x1FFFFFFFC and fails the window test.
    const uint64_t number = reg & 0x7FFFFFFF;
    *offset = global && alt_platform ? number : number * 4;
    const uint64_t window = global ? kSornRegGlobalBytes : kSornRegWindowBytes;
    // For a window of 0x1000 bytes, offset 0xFFC gives 0x1000 and passes, while 0xFFD gives 0x1001
    // and fails.
    return *offset + 4 <= window;
}

// On any refusal *value is left as it was, so the caller must look at the status before using it.
uint32_t _KopSornReadMacRegister32(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint32_t* value) {
    if (value == nullptr) return KOP_INVALID_PARAMETER;
    const SornRegTarget at = SornLocateRegister(handle, reg, "_KopSornReadMacRegister32", KOP_DEBUG_MAC_READS,
                                                "Reading BAR4 register: BASE: 0x%p, OFFSET: 0x%08x\n");
    if (at.status != KOP_SUCCESS) return at.status;
    *value = KopReadRegister32(at.base + at.offset);
    return KOP_SUCCESS;
}

uint32_t _KopSornWriteMacRegister32(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint32_t value) {
    const SornRegTarget at = SornLocateRegister(handle, reg, "_KopSornWriteMacRegister32", KOP_DEBUG_MAC_WRITES,
                                                "Writing BAR4 register: BASE: 0x%p, OFFSET: 0x%08x\n");
    if (at.status != KOP_SUCCESS) return at.status;
    KopWriteRegister32(at.base + at.offset, value);
    return KOP_SUCCESS;
}

// physical_address is optional. It is zeroed before the handle is checked, so a caller with an
// invalid handle gets null and 0 rather than a stale address.
void* _KopSornGetRegisterSetAddress(KOP_ADAPTER_HANDLE handle, uint64_t* physical_address) {
    if (physical_address != nullptr) *physical_address = 0;
    if (!_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) return nullptr;
    if (physical_address != nullptr) *physical_address = handle->RegisterWindowPhysical;
    return reinterpret_cast<void*>(handle->RegisterWindow);
}

// The size is a constant, so the handle is not looked at and any handle gets the same answer.
uint32_t _KopSornGetMsixMemorySize(KOP_ADAPTER_HANDLE /*handle*/) { return KOP_SORN_MSIX_WINDOW_SIZE; }

uint32_t _KopSornGetAdapterMsiXInterruptMask(KOP_ADAPTER_HANDLE /*handle*/) { return 0xFFFFFFFF; }

// ---- PEP number ----

uint32_t _KopSornGetPepNumber(KOP_ADAPTER_HANDLE handle, uint8_t* pep_number) {
    KopSornFamilyState* state = _KopSornGetFamilyState(handle);
    if (pep_number == nullptr) return KOP_INVALID_PARAMETER;
    // Answers from the number kept in the family state without touching the device. A missing
    // state and an unknown number give the same status.
    if (state == nullptr || state->PepNumber == KOP_SORN_PEP_UNKNOWN) return KOP_FEATURE_NOT_SUPPORTED_CURRENT_MODE;
    *pep_number = state->PepNumber;
    return KOP_SUCCESS;
}

// Finds the VPD capability in a snapshot of configuration space, then walks the VPD itself through
// live accesses. handle is dereferenced without a check here, so it must be valid on entry.
uint32_t _KopSornReadPepNumber(KOP_ADAPTER_HANDLE handle, uint8_t* pep_number) {
    if (pep_number == nullptr) return KOP_INVALID_PARAMETER;
    // Each path after a successful allocation must free this buffer, including the one where the
    // configuration read fails.
    auto* config = static_cast<uint32_t*>(KopAllocateMemory(kSornRegConfigDwords * 4, __FILE__, __LINE__));
    if (config == nullptr) return KOP_RESOURCE_ALLOCATION_FAILED;
    uint32_t status = KopReadExtendedPciConfigSpace(handle->Location, config, kSornRegConfigDwords);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kSornVpdLog, "Failed to read PEP number from PCI config space\n");
        KopFreeMemory(config, __FILE__, __LINE__);
        return status;
    }
    uint32_t capability = 0;
    // found points into config, which is freed next, so afterwards it may only be compared with
    // null. The position used from here on is capability.
    const uint8_t* found =
        KopGetCapabilityPointerFromBuffer(reinterpret_cast<uint8_t*>(config), kSornVpdCapabilityId, &capability);
    KopFreeMemory(config, __FILE__, __LINE__);
    if (found == nullptr || capability == 0) {
        KopDebugPrint(kSornVpdLog, "Failed to read PEP number from PCI config space - VPD not present\n");
        return KOP_FEATURE_NOT_SUPPORTED_CURRENT_MODE;
    }
    status = _KopSornReadPepNumberFromVpd(handle->Location, capability, pep_number);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kSornVpdLog, "Failed to read PEP number from VPD PCI capability\n");
        return status;
    }
    return KOP_SUCCESS;
}

// Copies count bytes by reading whole aligned dwords. With address 5 and count 4, end is 9 and the
// loop reads dwords 4 and 8, storing bytes 5, 6 and 7 from the first and byte 8 from the second.
// After a failure the buffer may be partly filled.
uint32_t _KopSornReadVpd(KOP_DEVICE_LOCATION location, uint32_t capability, uint16_t address, uint32_t count,
                         uint8_t* buffer) {
    if (count == 0) return KOP_FEATURE_NOT_SUPPORTED_CURRENT_MODE;
    const uint32_t first = address;
    const uint32_t end = first + count;
    uint32_t stored = 0;
    for (uint32_t aligned = first & ~3u; aligned < end; aligned += 4) {
        uint32_t dword = 0;
        // capability is a byte offset, while this call takes a dword index, hence the division by
        // 4.
        uint32_t status = KopReadPciConfig32(location, capability / 4, &dword);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kSornVpdLog, "Failed to read PCI config space\n");
            return status;
        }
        // The low half, with the capability's ID and next pointer, is written back as read. The
        // address goes into bits 16 to 30 and bit 31 stays clear, which starts a read: address 8
        // adds 0x00080000.
        const uint32_t request = (dword & 0xFFFF) | ((aligned & 0x7FFF) << 16);
        status = KopWritePciConfig32(location, capability / 4, request);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kSornVpdLog, "Failed to write PCI config space\n");
            return status;
        }
        bool ready = false;
        for (uint32_t poll = 0; poll < kSornVpdPolls; ++poll) {
            if (KopReadPciConfig32(location, capability / 4, &dword) != KOP_SUCCESS) {
                KopDebugPrint(kSornVpdLog, "Failed to read PCI config space\n");
                ready = true;  // a failed poll reads the data register at once
                break;
            }
            // The delay comes before the flag is tested, so each dword costs at least one delay
            // even if the first poll finds it ready.
            KopDelayMilliseconds(kSornVpdPollMs);
            if ((dword & kSornVpdFlag) != 0) {
                ready = true;
                break;
            }
        }
        if (!ready) {
            KopDebugPrint(kSornVpdLog, "Failed to read PCI config space\n");
            return KOP_PCI_CAPABILITY_NOT_FOUND;
        }
        uint32_t data = 0;
        status = KopReadPciConfig32(location, capability / 4 + 1, &data);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kSornVpdLog, "Failed to read PCI config space\n");
            return status;
        }
        for (uint32_t i = 0; i < 4; ++i) {
            const uint32_t at = aligned + i;
            // The lowest VPD address sits in the low byte of data, so shifting yields the bytes in
            // address order on any host.
            if (at >= first && at < end) buffer[stored++] = static_cast<uint8_t>(data >> (8 * i));
        }
    }
    return KOP_SUCCESS;
}

// The walk's address only grows: it is not taken modulo 2^16, so a resource length that would wrap
// it back to an earlier tag leaves the VPD's 15-bit address space instead and ends the walk as
// corrupted; a keyword whose length runs past the end of its resource skips to that end; and one
// walk looks at no more than kSornVpdMaxElements tags and keywords. Damaged data cannot keep the
// walk going for ever.
uint32_t _KopSornReadPepNumberFromVpd(KOP_DEVICE_LOCATION location, uint32_t capability, uint8_t* pep_number) {
    const auto read = [&](uint32_t at, uint32_t count, uint8_t* out) {
        const uint32_t status = _KopSornReadVpd(location, capability, static_cast<uint16_t>(at), count, out);
        if (status != KOP_SUCCESS) KopDebugPrint(kSornVpdLog, "Failed to read PCI VPD capability data\n");
        return status;
    };
    uint32_t a = 0;
    uint32_t elements = 0;
    for (;;) {
        uint8_t tag = 0;
        // elements counts tags and keywords together across the whole walk, not per resource.
        if (a > kSornVpdLastAddress || ++elements > kSornVpdMaxElements) {
            KopDebugPrint(kSornVpdLog, "PCI VPD capability corrupted\n");
            return KOP_FEATURE_NOT_SUPPORTED_CURRENT_MODE;
        }
        if (read(a, 1, &tag) != KOP_SUCCESS) return KOP_FEATURE_NOT_SUPPORTED_CURRENT_MODE;
        // Zeroed so that a tag without a length field gives length 0 below.
        uint8_t length_bytes[2] = {};
        if (tag == kSornVpdReadOnly || tag == kSornVpdReadWrite || tag == kSornVpdIdString) {
            if (read(a + 1, 2, length_bytes) != KOP_SUCCESS) return KOP_FEATURE_NOT_SUPPORTED_CURRENT_MODE;
        }
        // The low byte comes first: 0x34, 0x12 is 0x1234. With the largest address and length,
        // resource_end is 0x7FFF + 3 + 0xFFFF = 0x18001, far from wrapping 32 bits.
        const uint32_t length = static_cast<uint32_t>(length_bytes[0] | length_bytes[1] << 8);
        const uint32_t resource_end = a + 3 + length;
        if (tag == kSornVpdIdString) {
            a = resource_end;
            continue;
        }
        if (tag == kSornVpdEnd) {
            KopDebugPrint(kSornVpdLog, "Structure element containing PEP number not found\n");
            return KOP_FEATURE_NOT_SUPPORTED_CURRENT_MODE;
        }
        if (tag != kSornVpdReadOnly && tag != kSornVpdReadWrite) {
            KopDebugPrint(kSornVpdLog, "PCI VPD capability corrupted\n");
            return KOP_FEATURE_NOT_SUPPORTED_CURRENT_MODE;
        }
        a += 3;
        // At the top of each pass below, a + remaining equals resource_end. When remaining reaches
        // 0, a therefore stands on the next tag.
        uint32_t remaining = length;
        while (remaining != 0) {
            uint8_t keyword[2] = {};
            // elements never goes down, so after this break the outer loop's own count test fails
            // too and ends the walk as corrupted.
            if (++elements > kSornVpdMaxElements) break;
            // A keyword needs two name bytes and a length byte, so one or two leftover bytes
            // cannot hold one.
            if (remaining < 3) {
                KopDebugPrint(kSornVpdLog, "PCI VPD capability structure element is corrupted\n");
                a = resource_end;
                break;
            }
            if (read(a, 2, keyword) != KOP_SUCCESS) break;
            a += 2;
            if (keyword[0] == 'V' && keyword[1] == 'P') {
                uint8_t vp[3] = {};
                if (read(a, 3, vp) != KOP_SUCCESS) break;
                if (vp[0] == 2) {
                    // The field holds one or two decimal characters, and a zero second byte marks
                    // a single digit: '7', 0 gives 7, and '1', '2' gives 1 * 10 + 2 = 12.
                    const uint8_t first = static_cast<uint8_t>(vp[1] - '0');
                    *pep_number = vp[2] == 0 ? first : static_cast<uint8_t>(first * 10 + (vp[2] - '0'));
                    return KOP_SUCCESS;
                }
                KopDebugPrint(kSornVpdLog, "PCI VPD capability structure element is corrupted\n");
                break;
            }
            uint8_t n = 0;
            if (read(a, 1, &n) != KOP_SUCCESS) break;
            // The 3 covers the name and the length byte: with n = 10 and 12 bytes remaining, 13 >
            // 12 and the rest of the resource is skipped.
            if (static_cast<uint32_t>(n) + 3 > remaining) {
                KopDebugPrint(kSornVpdLog, "PCI VPD capability structure element is corrupted\n");
                a = resource_end;
                break;
            }
            // a has already passed the name, so it moves by n + 1, while remaining still includes
            // the name and drops by n + 3.
            a += n + 1u;
            remaining -= n + 3u;
        }
    }
}
