// The gigabit shared code's hooks into the access layer.
#include "mell_osdep.h"

#include <cstdarg>
#include <cstdio>

#include "kop.h"
#include "kopgeneric.h"
#include "kopmemory.h"
#include "tamb_i.h"

namespace {

// The size includes the terminating zero, so a message keeps at most 499 characters; vsnprintf
// cuts off the rest.
constexpr size_t kLogTextSize = 500;

// The category is tested first, so a disabled one costs no formatting. The finished text is
// printed through "%s" and not as a format itself, so a percent sign that came in with the
// arguments is not expanded a second time.
void LogFormatted(const char* prefix, const char* format, va_list arguments) {
    if (!KopIsDebugPrintEnabled(MELL_DEBUG_MESSAGE)) return;
    char text[kLogTextSize] = {};
    std::vsnprintf(text, sizeof(text), format, arguments);
    if (prefix == nullptr) {
        KopDebugPrint(MELL_DEBUG_MESSAGE, "%s", text);
    } else {
        KopDebugPrint(MELL_DEBUG_MESSAGE, "%s: %s", prefix, text);
    }
}

KOP_ADAPTER_HANDLE Handle(const mell_hw* hw) { return static_cast<KOP_ADAPTER_HANDLE>(hw->adapter); }

// `later` is the offset callers pass in; `oket` is where MAC type 1 keeps the same register.
struct OketRegister {
    uint32_t later;
    uint32_t oket;
};

// The 26 registers MAC type 1 keeps at other offsets; exact matches only.
constexpr OketRegister kOketRegisters[] = {
    {0x2160, 0x0168}, {0x2168, 0x0160}, {0x2410, 0x8000}, {0x2418, 0x8008}, {0x2800, 0x0110}, {0x2804, 0x0114},
    {0x2808, 0x0118}, {0x2810, 0x0120}, {0x2818, 0x0128}, {0x2820, 0x0108}, {0x2900, 0x0138}, {0x2904, 0x013C},
    {0x2908, 0x0140}, {0x2910, 0x0148}, {0x2918, 0x0150}, {0x3410, 0x8010}, {0x3418, 0x8018}, {0x3800, 0x0420},
    {0x3804, 0x0424}, {0x3808, 0x0428}, {0x3810, 0x0430}, {0x3818, 0x0438}, {0x3820, 0x0440}, {0x5200, 0x0200},
    {0x5400, 0x0040}, {0x5600, 0x0600},
};
static_assert(std::size(kOketRegisters) == 26);

constexpr uint32_t kPciCommandOffset = 4;
constexpr uint16_t kPciCommandWriteInvalidate = 0x10;

// Builds the command word from the copy in hw->bus.pci_cmd_word, not from a fresh read, so that
// copy must be filled in beforehand. Only bit 0x10 differs: a copy of 0x0117 is written as 0x0117
// with the bit on and as 0x0107 with it off. The copy itself is never changed, so both directions
// start from the same value.
void WriteCommandWord(mell_hw* hw, bool write_invalidate) {
    KOP_ADAPTER_STRUCTURE* adapter = KopGetAdapterStructure(Handle(hw));
    if (adapter == nullptr || (adapter->InitFlags & KOP_TAMB_INIT_PCI_COMMAND) == 0) return;
    uint16_t word = write_invalidate ? (hw->bus.pci_cmd_word | kPciCommandWriteInvalidate)
                                     : (hw->bus.pci_cmd_word & ~kPciCommandWriteInvalidate);
    mell_write_pci_config_word(hw, kPciCommandOffset, &word);
}

}  // namespace

// A linear search: 0x3818 becomes 0x0438, while 0x0008 has no entry and comes back as it went in.
uint32_t mell_translate_register_oket(uint32_t offset) {
    for (const auto& entry : kOketRegisters) {
        if (entry.later == offset) return entry.oket;
    }
    return offset;
}

// The comparison relies on the order of the MAC type enumeration: types placed before mell_rimba
// go through the table. A type inserted there would get the old layout too.
uint32_t mell_translate_register(const mell_hw* hw, uint32_t offset) {
    return hw->mac.type < mell_rimba ? mell_translate_register_oket(offset) : offset;
}

// Translation happens on each access, so callers can use one set of offsets for every MAC type.
// hw->mac.type has to be set before the first access.
uint32_t mell_read_reg(mell_hw* hw, uint32_t offset) {
    return _KopReadMacRegister32Value(Handle(hw), mell_translate_register(hw, offset));
}

// The result of the write is dropped; a caller that must know whether the value arrived has to
// read it back.
void mell_write_reg(mell_hw* hw, uint32_t offset, uint32_t value) {
    static_cast<void>(KopWriteMacRegister32(Handle(hw), mell_translate_register(hw, offset), value));
}

void mell_write_flush(mell_hw* hw) { static_cast<void>(mell_read_reg(hw, MELL_STATUS)); }

// This and the five accessors below add a byte offset to the base of a mapped window. They do no
// MAC type translation, so the caller must pass the offset the chip really uses.
uint32_t mell_osdep_read_reg32(void* /*context*/, uint8_t* base, uint32_t offset) {
    return KopReadRegister32(base + offset);
}
void mell_osdep_write_reg32(void* /*context*/, uint8_t* base, uint32_t offset, uint32_t value) {
    KopWriteRegister32(base + offset, value);
}
uint16_t mell_osdep_read_reg16(void* /*context*/, uint8_t* base, uint32_t offset) {
    return KopReadRegister16(base + offset);
}
void mell_osdep_write_reg16(void* /*context*/, uint8_t* base, uint32_t offset, uint16_t value) {
    KopWriteRegister16(base + offset, value);
}
uint8_t mell_osdep_read_reg8(void* /*context*/, uint8_t* base, uint32_t offset) {
    return KopReadRegister8(base + offset);
}
void mell_osdep_write_reg8(void* /*context*/, uint8_t* base, uint32_t offset, uint8_t value) {
    KopWriteRegister8(base + offset, value);
}

// On each early return the output keeps its old value, so callers should initialise it.
void mell_read_pci_config_word(mell_hw* hw, uint32_t offset, uint16_t* value) {
    KOP_ADAPTER_STRUCTURE* adapter = KopGetAdapterStructure(Handle(hw));
    if (offset > 256 || adapter == nullptr || value == nullptr) return;
    const bool low_half = offset % 4 == 0;
    uint32_t dword = 0;
    // Configuration space is read as whole dwords, and the mask selects the two bytes wanted.
    // Offset 6 gives dword 1 with mask 0xC, and the word is then taken from the upper 16 bits;
    // offset 4 gives the same dword with mask 0x3.
    if (KopReadPciConfig32Masked(adapter->Location, offset / 4, low_half ? 0x3 : 0xC, &dword) != KOP_SUCCESS) return;
    *value = static_cast<uint16_t>(low_half ? dword : dword >> 16);
}

void mell_write_pci_config_word(mell_hw* hw, uint32_t offset, const uint16_t* value) {
    KOP_ADAPTER_STRUCTURE* adapter = KopGetAdapterStructure(Handle(hw));
    if (adapter == nullptr || value == nullptr) return;
    static_cast<void>(KopWritePciConfig16(adapter->Location, offset, *value));
}

void mell_enable_pci_write_invalidate(mell_hw* hw) { WriteCommandWord(hw, true); }

void mell_disable_pci_write_invalidate(mell_hw* hw) { WriteCommandWord(hw, false); }

// Takes the adapter handle itself, not the hw structure, so no register translation is applied.
uint32_t mell_io_read32(void* adapter, uint32_t offset) {
    return _KopTambPortIoRead32(static_cast<KOP_ADAPTER_HANDLE>(adapter), offset);
}

void mell_io_write32(void* adapter, uint32_t offset, uint32_t value) {
    _KopTambPortIoWrite32(static_cast<KOP_ADAPTER_HANDLE>(adapter), offset, value);
}

uint32_t mell_read_port32(void* /*context*/, uint16_t port) { return KopReadPort32(port); }

void mell_write_port32(void* /*context*/, uint16_t port, uint32_t value) {
    static_cast<void>(KopWritePort32(port, value));
}

// The flag is the PHY semaphore of the chipset-LAN controllers. A flag that another agent keeps, or
// that does not stick, is not obtained: the caller gets -3 and must not touch the PHY, and the
// release later leaves such a flag alone.
mell_result mell_acquire_swflag_mokvlan_pyx(mell_hw* hw) {
    static_cast<void>(mell_read_reg(hw, MELL_EXTCNF_CTRL));
    MELL_DEBUGFUNC();
    uint32_t value = 0;
    bool clear = false;
    // Up to 100 reads, with 1 ms after each one that still finds the flag set. `value` keeps the
    // last read, which is the base of the write below, so the other bits of the register are
    // carried over.
    for (int attempt = 0; attempt < 100 && !clear; ++attempt) {
        value = mell_read_reg(hw, MELL_EXTCNF_CTRL);
        clear = (value & MELL_EXTCNF_CTRL_SWFLAG) == 0;
        if (!clear) mell_msec_delay(1);
    }
    if (!clear) {
        mell_debug(__func__, "SW/FW/HW has locked the resource for too long, ignoring. Flag is set, leaving it set.\n");
        return MELL_ERR_CONFIG;
    }
    mell_write_reg(hw, MELL_EXTCNF_CTRL, value | MELL_EXTCNF_CTRL_SWFLAG);
    // Writing the bit does not prove ownership; only a read that shows it set does. There are up
    // to 200 such reads, 1 ms apart, and swflag_held is raised only on success, which ties the
    // release to a successful acquire.
    for (int attempt = 0; attempt < 200; ++attempt) {
        if ((mell_read_reg(hw, MELL_EXTCNF_CTRL) & MELL_EXTCNF_CTRL_SWFLAG) != 0) {
            hw->device_specific.mokvlan.swflag_held = true;
            return MELL_SUCCESS;
        }
        mell_msec_delay(1);
    }
    mell_debug(__func__, "Failed to acquire the semaphore. Ignoring anyway\n");
    return MELL_ERR_CONFIG;
}

// Does nothing unless the acquire succeeded, so it may follow a failed acquire or be called twice
// without clearing a flag that belongs to another agent.
void mell_release_swflag_mokvlan_pyx(mell_hw* hw) {
    if (!hw->device_specific.mokvlan.swflag_held) return;
    hw->device_specific.mokvlan.swflag_held = false;
    mell_write_reg(hw, MELL_EXTCNF_CTRL, mell_read_reg(hw, MELL_EXTCNF_CTRL) & ~MELL_EXTCNF_CTRL_SWFLAG);
}

void mell_msec_delay(uint32_t milliseconds) { KopDelayMilliseconds(milliseconds); }

void mell_usec_delay(uint32_t microseconds) { KopDelayMicroseconds(microseconds); }

void mell_debug_entering(const char* function) { KopDebugPrint(MELL_DEBUG_ENTRY, "Entering %s\n", function); }

void mell_debug(const char* function, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    LogFormatted(function, format, arguments);
    va_end(arguments);
}

void mell_debug_print(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    LogFormatted(nullptr, format, arguments);
    va_end(arguments);
}

void mell_mutex_init() { KopDebugPrint(MELL_DEBUG_MESSAGE, "Shared code requesting mutex init, we ignore\n"); }
void mell_mutex_acquire() { KopDebugPrint(MELL_DEBUG_MESSAGE, "Shared code requesting mutex acquire, we ignore\n"); }
void mell_mutex_release() { KopDebugPrint(MELL_DEBUG_MESSAGE, "Shared code requesting mutex release, we ignore\n"); }
