// Adapter module 5: register access through the mapped window (and the null forms of base-driver
// mode, where nothing is mapped), the PCI-configuration register window, and the small accessors
// the rest of the module relies on: LAN port, PF number, absolute queues, the RSS redirection
// table, and the PHY-register read that waits for a settled value.
#include <cstring>

#include "brak_common.h"
#include "brak_i_ops.h"
#include "brak_osdep.h"
#include "kop.h"
#include "kopdeviceids.h"

namespace {

// PCI-configuration register window: address and data register dword indexes, enable bit.
constexpr uint32_t kRegsCsrAddressIndex = 0x26;
// Both indexes count dwords: 0x26 and 0x27 stand for byte offsets 0x98 and 0x9C of configuration
// space.
constexpr uint32_t kRegsCsrDataIndex = 0x27;
constexpr uint32_t kRegsCsrEnable = 0x80000000;
// Register read once to find out whether the window answers; a value of 0 or all ones counts as no
// answer.
constexpr uint32_t kRegsCsrProbe = 0x1C0AB4;

// One 4-byte register per PF follows this base, so PF 2 reads 0x1C0488.
constexpr uint32_t kRegsLanPortBase = 0x1C0480;
// Result of the LAN-port lookup when the port cannot be read; it stays inside the 0-3 range of the
// two-bit field.
constexpr uint32_t kRegsNoPort = 3;

constexpr uint32_t kRegsRssLutBase = 0x240000;
constexpr uint32_t kRegsRssKeyBase = 0x244800;
// Spacing of both the key and the table registers: key word 12 sits at 0x244800 + 12 * 0x80 =
// 0x244E00.
constexpr uint32_t kRegsRssStride = 0x80;
constexpr uint32_t kRegsRssKeyWords = 13;
// The module's default RSS hash key: 52 bytes as 13 words.
constexpr uint32_t kRegsRssKey[kRegsRssKeyWords] = {0x6D5A56DA, 0x255B0EC2, 0x4167253D, 0x43A38FB0, 0xD0CA2BCB,
                                                    0xAE7B30B4, 0x77CB2DA3, 0x8030F20C, 0x6A42B73B, 0xBEAC01FA,
                                                    0x13F1A2C4, 0x5E7D8B19, 0x2C8F46A1};

// The PHY read through the firmware: first-generation PF with a firmware major above 5.
constexpr uint32_t kRegsFirmwarePhyMajor = 5;
// Wait between readings that are compared; a settled register costs one wait, a changing one up to
// three.
constexpr uint32_t kRegsPhySettleMs = 500;
constexpr uint8_t kRegsPhySelectExternal = 1;

// Dox PHY auto-negotiation: device 7 registers 0x0011 (bits 5-15) and 0x8014 (bits 0x330).
constexpr uint32_t kRegsDoxDevice = 7;
constexpr uint32_t kRegsDoxAdvertised = 0x0011;
constexpr uint32_t kRegsDoxControl = 0x8014;

uint8_t* RegsWindow(KOP_ADAPTER_HANDLE handle) { return reinterpret_cast<uint8_t*>(handle->RegisterWindow); }

// A mapped 32-bit access must lie wholly inside the window: its last three offsets would reach past
// the mapping.
bool RegsInWindow(uint32_t offset) { return offset <= KOP_BRAK_REGISTER_WINDOW_SIZE - sizeof(uint32_t); }

}  // namespace

// ---- mapped and null register access ----

uint32_t _KopBrakReadMacRegister32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t* value) {
    // The handle and its window base are used unchecked, so both must be valid before the mapped
    // forms are called; only the output pointer and the offset are tested.
    if (value == nullptr) return KOP_INVALID_PARAMETER;
    if (!RegsInWindow(offset)) return KOP_INVALID_MAC_REGISTER;
    *value = KopReadRegister32(RegsWindow(handle) + offset);
    return KOP_SUCCESS;
}

uint32_t _KopBrakWriteMacRegister32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t value) {
    if (!RegsInWindow(offset)) return KOP_INVALID_MAC_REGISTER;
    // A write that the platform layer refuses gets its own status, apart from that of a bad
    // offset.
    if (!KopWriteRegister32(RegsWindow(handle) + offset, value)) return KOP_CANNOT_ACCESS_REGISTERS;
    return KOP_SUCCESS;
}

// The bound is the window size itself, so the last three offsets, which the mapped form refuses,
// are accepted here: no memory is touched that could lie past a mapping.
uint32_t _KopBrakReadMacRegister32Null(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t* value) {
    if (handle == nullptr || value == nullptr) return KOP_INVALID_PARAMETER;
    if (offset >= KOP_BRAK_REGISTER_WINDOW_SIZE) return KOP_INVALID_MAC_REGISTER;
    *value = 0;
    return KOP_SUCCESS;
}

// Success is reported although the value goes nowhere, so a sequence of register writes runs
// through unchanged in this mode.
uint32_t _KopBrakWriteMacRegister32Null(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t /*value*/) {
    if (handle == nullptr) return KOP_INVALID_PARAMETER;
    if (offset >= KOP_BRAK_REGISTER_WINDOW_SIZE) return KOP_INVALID_MAC_REGISTER;
    return KOP_SUCCESS;
}

// Tells the mode from the function table, not from the init flags: a null form in either slot is
// enough for false. A null read cannot be recognised by its result, since it returns success with
// 0.
bool _KopBrakAreRegistersAccessible(KOP_ADAPTER_HANDLE handle) {
    if (handle == nullptr) return false;
    return handle->Functions.ReadMacRegister32 != _KopBrakReadMacRegister32Null &&
           handle->Functions.WriteMacRegister32 != _KopBrakWriteMacRegister32Null;
}

// Fills the handle's window record, then tries one register read. The record and its lock are set
// up first because the read may already go through them, and they stay set when the answer is
// false.
bool _KopBrakIsPciCsrSupported(KOP_ADAPTER_HANDLE handle) {
    KopDebugPrint(KOP_DEBUG_INITIALIZATION,
                  "Checking if the access to CSR via PCI I/O Configuration Space is allowed\n");
    KOP_CONFIG_REGISTER_WINDOW& window = handle->ConfigRegisterWindow;
    window.AddressIndex = kRegsCsrAddressIndex;
    window.DataIndex = kRegsCsrDataIndex;
    window.Enable = kRegsCsrEnable;
    KopInitializeSpinLock(&window.Lock);
    uint32_t value = 0;
    const uint32_t status = KopReadMacRegister32(handle, kRegsCsrProbe, &value);
    KopDebugPrint(KOP_DEBUG_INITIALIZATION, "CSR via PCI I/O: STATUS #%08X\n", value);
    // A PCI read that no device answers comes back as all ones, so a successful status alone is
    // not enough.
    if (status == KOP_SUCCESS && value != 0 && value != 0xFFFFFFFF) return true;
    KopDebugPrint(KOP_DEBUG_INITIALIZATION, "CSR via PCI I/O: STATUS RD error (#%08x)\n", status);
    return false;
}

// ---- accessors ----

void* _KopBrakGetRegisterSetAddress(KOP_ADAPTER_HANDLE handle, uint64_t* physical_address) {
    // The physical address is optional; with a null pointer the mapped address is still returned.
    if (physical_address != nullptr) *physical_address = handle->RegisterWindowPhysical;
    return RegsWindow(handle);
}

uint32_t _KopBrakGetMsixMemorySize(KOP_ADAPTER_HANDLE /*handle*/) {
    return static_cast<uint32_t>(KOP_BRAK_MSIX_WINDOW_SIZE);
}

// A register holds four one-byte entries. Index 6 reads register 6 / 4 = 1 at 0x240080 and shifts
// by 8 * 2 = 16, so 0x07060504 gives queue 6. The index is not compared with the table size.
uint8_t _KopBrakGetQueueFromRDTable(KOP_ADAPTER_HANDLE handle, uint32_t index) {
    uint32_t value = 0;
    KopReadMacRegister32(handle, kRegsRssLutBase + kRegsRssStride * (index / 4), &value);
    return static_cast<uint8_t>(value >> (8 * (index % 4)));
}

// Reads the PF's own port register by one of two routes and keeps the low two bits. An invalid
// handle or a failed read gives kRegsNoPort, not a status code.
uint32_t _KopBrakGetLanPort(KOP_ADAPTER_HANDLE handle) {
    KopBrakFamilyState* state = _KopBrakState(handle);
    if (!_KopIsAdapterHandleValid(handle, __FILE__, __LINE__) || state == nullptr) {
        KopDebugPrint(KOP_DEBUG_DIAGNOSTIC_FAILURES, "Invalid handle\n");
        return kRegsNoPort;
    }
    const uint32_t reg = kRegsLanPortBase + 4 * uint32_t{state->Hw.pf_id};
    // Registers travel through the firmware when the adapter is opened in base-driver mode (the
    // secure-boot flag that also asks for it is never set on FreeBSD).
    if ((handle->InitFlags & KOP_INIT_FORCE_BASE_DRIVER) != 0) {
        // The firmware command delivers 64 bits; the port is in the low two, as on the direct
        // route.
        uint64_t value = 0;
        if (brak_aq_debug_read_register(&state->Hw, reg, &value, nullptr) != BRAK_SUCCESS) {
            KopDebugPrint(KOP_DEBUG_DIAGNOSTIC_FAILURES, "Failed to read Port Number\n");
            return kRegsNoPort;
        }
        return static_cast<uint32_t>(value) & 0x3;
    }
    uint32_t value = 0;
    if (KopReadMacRegister32(handle, reg, &value) != KOP_SUCCESS) return kRegsNoPort;
    return value & 0x3;
}

// Without family state the answer is 0, the same number that PF 0 gets.
uint32_t _KopBrakGetPfNumber(KOP_ADAPTER_HANDLE handle) {
    KopBrakFamilyState* state = _KopBrakState(handle);
    return state == nullptr ? 0 : state->Hw.pf_id;
}

// Adds the PF's first queue: with PfQueueBase 64, queue 3 becomes 67. Without family state the
// number comes back as given.
uint32_t _KopBrakGetAbsoluteQueueIndex(KOP_ADAPTER_HANDLE handle, uint32_t queue) {
    KopBrakFamilyState* state = _KopBrakState(handle);
    return state == nullptr ? queue : queue + state->PfQueueBase;
}

// ---- RSS ----

uint32_t _KopBrakSetupRssByRegisters(KOP_ADAPTER_HANDLE handle) {
    KopBrakFamilyState* state = _KopBrakState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    for (uint32_t i = 0; i < kRegsRssKeyWords; ++i) {
        KopWriteMacRegister32(handle, kRegsRssKeyBase + kRegsRssStride * i, kRegsRssKey[i]);
    }
    // Entries cycle through queues 0 to 7, four a register.
    const uint32_t registers = state->Hw.func_caps.rss_table_size / 4;
    // A table of 512 entries takes 128 registers. Even registers hold queues 0-3 and odd ones 4-7,
    // lowest byte first, which is the order _KopBrakGetQueueFromRDTable reads back.
    for (uint32_t n = 0; n < registers; ++n) {
        KopWriteMacRegister32(handle, kRegsRssLutBase + kRegsRssStride * n, (n % 2) == 0 ? 0x03020100 : 0x07060504);
    }
    return KOP_SUCCESS;
}

// Gives the main VSI the same key and queue cycle as the register form, through two admin-queue
// commands. The key goes first, before the table is allocated, so its failure leaves nothing to
// free.
uint32_t _KopBrakSetupRssByAdminQ(KOP_ADAPTER_HANDLE handle) {
    KopBrakFamilyState* state = _KopBrakState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    brak_hw* hw = &state->Hw;
    const uint16_t vsi = state->MainVsi.vsi_number;
    uint8_t key[kRegsRssKeyWords * 4];
    for (uint32_t i = 0; i < kRegsRssKeyWords; ++i) {
        // The command takes bytes: a word is laid out lowest byte first, so 0x11223344 becomes 44
        // 33 22 11 on a host of either byte order.
        for (uint32_t b = 0; b < 4; ++b) key[4 * i + b] = static_cast<uint8_t>(kRegsRssKey[i] >> (8 * b));
    }
    int32_t sent = brak_aq_set_rss_key(hw, vsi, key);
    if (sent != BRAK_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_DIAGNOSTIC_FAILURES, "ERROR: failed to setup RSS Key (SC %d)\n", sent);
        return KOP_ADMIN_QUEUE_COMMAND_FAILED;
    }
    const uint32_t size = hw->func_caps.rss_table_size;
    auto* table = static_cast<uint8_t*>(KopAllocateMemory(size, __FILE__, __LINE__));
    if (table == nullptr) return KOP_NOT_ENOUGH_SPACE;
    for (uint32_t i = 0; i < size; ++i) table[i] = static_cast<uint8_t>(i & 7);
    uint32_t status = KOP_SUCCESS;
    // The length argument is 16 bits wide, so a larger size is capped at 0xFFFF instead of
    // wrapping to a small number. A failure falls through to the free below.
    sent = brak_aq_set_rss_lut(hw, vsi, true, table, static_cast<uint16_t>(size > 0xFFFF ? 0xFFFF : size));
    if (sent != BRAK_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_DIAGNOSTIC_FAILURES, "ERROR: failed to setup RSS LUT (SC %d)\n", sent);
        status = KOP_ADMIN_QUEUE_COMMAND_FAILED;
    }
    KopFreeMemory(table, __FILE__, __LINE__);
    return status;
}

// ---- PHY registers ----

uint32_t _KopBrakReadPhyRegisterSafe16Ex(KOP_ADAPTER_HANDLE handle, uint32_t page, uint32_t reg, uint16_t* value) {
    // Either asks the firmware once or reads the register until two readings agree. The caller's
    // value is written only when KOP_SUCCESS is returned.
    KopBrakFamilyState* state = _KopBrakState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (value == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t status = KOP_SUCCESS;
    // Firmware majors from 6 on take the firmware route, and only for this MAC type; the rest
    // compare readings.
    if (handle->MacType == KOP_BRAK_MAC_FIRST_PF && state->Hw.aq.fw_maj_ver > kRegsFirmwarePhyMajor) {
        // Once acquired, the tools queue is released on both outcomes of the command; a failed
        // acquire skips the release.
        status = _KopBrakAcquireToolsAq(handle, true);
        if (status == KOP_SUCCESS) {
            uint32_t answer = 0;
            if (brak_aq_get_phy_register(&state->Hw, kRegsPhySelectExternal, static_cast<uint8_t>(page), false, false,
                                         0, reg & 0xFFFF, &answer, nullptr) != BRAK_SUCCESS) {
                KopDebugPrint(KOP_DEBUG_PHY_READS, "ERROR: can't read PHY register via AQ command.\n");
                status = KOP_INVALID_PHY_REGISTER;
            } else {
                *value = static_cast<uint16_t>(answer);
                KopDebugPrint(KOP_DEBUG_PHY_READS, "PHY register read: %02X.%04X = %04X\n", page & 0xFF, reg & 0xFFFF,
                              *value);
            }
            _KopBrakReleaseToolsAq(handle);
        }
    } else {
        // Readings are 500 ms apart. 0x10, 0x10 settles after one wait; 0x10, 0x12, 0x12 is
        // decided by the third; 0x10, 0x12, 0x14 fails with KOP_INVALID_PHY_REGISTER. A read error
        // ends the sequence with its own status.
        uint16_t first = 0, second = 0, third = 0;
        status = KopReadPhyRegister16Ex(handle, page, reg, &first);
        if (status == KOP_SUCCESS) {
            KopDelayMilliseconds(kRegsPhySettleMs);
            status = KopReadPhyRegister16Ex(handle, page, reg, &second);
        }
        if (status == KOP_SUCCESS && first == second) {
            *value = second;
        } else if (status == KOP_SUCCESS) {
            KopDelayMilliseconds(kRegsPhySettleMs);
            status = KopReadPhyRegister16Ex(handle, page, reg, &third);
            if (status == KOP_SUCCESS && (third == first || third == second)) {
                *value = third;
            } else if (status == KOP_SUCCESS) {
                KopDelayMilliseconds(kRegsPhySettleMs);
                status = KOP_INVALID_PHY_REGISTER;
            }
        }
    }
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Exiting %s - status 0x%08X\n", __func__, status);
    return status;
}

uint32_t _KopBrakGetDoxAutoNegotiationMode(KOP_ADAPTER_HANDLE handle, uint32_t* mode) {
    if (handle == nullptr || mode == nullptr) return KOP_INVALID_PARAMETER;
    if (!_KopBrakDeviceHasRole(handle->Ids.DeviceId, KOP_BRAK_ROLE_DOX_PHY)) {
        *mode = 0;
        return KOP_SUCCESS;
    }
    uint16_t advertised = 0, control = 0;
    uint32_t status = KopReadPhyRegister16Ex(handle, kRegsDoxDevice, kRegsDoxAdvertised, &advertised);
    if (status == KOP_SUCCESS) status = KopReadPhyRegister16Ex(handle, kRegsDoxDevice, kRegsDoxControl, &control);
    if (status != KOP_SUCCESS) return status;
    // Only the masked bits decide: an advertised value of 0x00A1 counts as 0xA0.
    const uint32_t d = advertised & 0xFFE0u;
    const uint32_t c = control & 0x330u;
    // The full pattern is tested first, because it would otherwise end as mode 3. With c 0, d of
    // 0xA0 gives 0, d of 0 gives 4 and other values give 1; with c 0x10, d of 0 gives 2 and 0x100
    // gives 3.
    if (c == 0x330 && d == 0xFFE0) {
        *mode = 5;
    } else if (c == 0) {
        *mode = d == 0xA0 ? 0 : (d == 0 ? 4 : 1);
    } else {
        *mode = d == 0 ? 2 : 3;
    }
    return KOP_SUCCESS;
}
