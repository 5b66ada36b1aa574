// The generic MAC operations of the gigabit shared code.
#include "mell_mac.h"

#include <array>
#include <cstring>

#include "mell_api.h"
#include "mell_osdep.h"

namespace {

constexpr uint32_t kEecd = 0x00010;  // EECD; bit 9 tells the automatic NVM read is done
constexpr uint32_t kEthAddrLen = 6;
constexpr uint32_t kRarEntriesLow = 16;
constexpr uint32_t kRarStride = 8;

// LED control: one byte per LED; mode in bits 3:0, invert 0x40, blink 0x80.
constexpr uint32_t kLedCount = 4;
constexpr uint32_t kLedModeMask = 0x0F;
constexpr uint32_t kLedInvert = 0x40;
constexpr uint32_t kLedBlink = 0x80;
constexpr uint32_t kLedModeOn = 0x0E;
constexpr uint32_t kLedModeOff = 0x0F;
// Mode, invert and blink bits together: clearing a byte with this mask also drops that LED's
// invert and blink settings.
constexpr uint32_t kLedByteMask = 0xFF;

constexpr uint16_t kNvmLedWord = 0x0004;
constexpr uint16_t kNvmAltMacCompat = 0x0003;
constexpr uint16_t kNvmAltMacPointer = 0x0037;
constexpr uint16_t kNvmAltMacFuncStride = 3;

// 2000 tries 50 us apart bound each of the two semaphore waits to about 100 ms.
constexpr uint32_t kSemaphoreTries = 2000;
constexpr uint32_t kSemaphoreDelayUs = 50;
constexpr uint32_t kAutoReadTries = 10;
// 800 polls 100 us apart give pending requests about 80 ms to drain.
constexpr uint32_t kPrimaryDisableTries = 800;
constexpr uint32_t kPrimaryDisableDelayUs = 100;
// 640 polls 5 us apart, so about 3.2 ms at most.
constexpr uint32_t kCtrlRegReadyTries = 640;
constexpr uint32_t kCtrlRegReadyDelayUs = 5;
constexpr uint32_t kCtrlRegReady = 0x80000000;
constexpr uint32_t kCtrlRegOffsetShift = 8;

// With a minimum of 40, a step of 10 and a maximum of 80, the spacing goes 40, 50, 60, 70, 80 and
// then stays.
constexpr uint16_t kIfsMax = 80;
constexpr uint16_t kIfsMin = 40;
constexpr uint16_t kIfsRatio = 4;
constexpr uint16_t kIfsStep = 10;
constexpr uint32_t kIfsMinTxPackets = 1000;

constexpr uint32_t kRfctlFlushBit = 0x00010000;
constexpr uint32_t kRfctlLongPacketBit = 0x00040000;
constexpr uint32_t kManageRxEnabled = 0x00020000;
constexpr std::array<uint32_t, 4> kRxdctl = {0x2828, 0x2928, 0x2A28, 0x2B28};
constexpr uint32_t kRxdctlQueueEnable = 0x02000000;
constexpr uint32_t kQueueDisableTries = 10;
constexpr uint32_t kRctlEnable = 0x00000002;
constexpr uint32_t kRctlStorebadPackets = 0x00000004;
constexpr uint32_t kRctlLongPacket = 0x00000020;
constexpr uint32_t kRxFlushWaitMs = 2;
// All three are also in kBaseCounters. They are read again on their own after a FIFO flush so that
// only the counters disturbed by it are cleared.
constexpr std::array<uint32_t, 3> kRxFlushCounters = {0x40AC, 0x40A0, 0x4010};

// The statistics registers that reading clears, in the order they are read.
constexpr std::array<uint32_t, 39> kBaseCounters = {
    0x4000, 0x4008, 0x4010, 0x4014, 0x4018, 0x401C, 0x4020, 0x4028, 0x4030, 0x4038,
    0x4040, 0x4048, 0x404C, 0x4050, 0x4054, 0x4058, 0x4074, 0x4078, 0x407C, 0x4080,
    0x4088, 0x408C, 0x4090, 0x4094, 0x40A0, 0x40A4, 0x40A8, 0x40AC, 0x40B0, 0x40C0,
    0x40C4, 0x40C8, 0x40CC, 0x40D0, 0x40D4, 0x40F0, 0x40F4, 0x4148, 0x414C};

// The semaphore masks of the four LAN functions' PHYs in the software/firmware sync register.
constexpr std::array<uint16_t, 4> kPhySemaphoreMask = {0x02, 0x04, 0x20, 0x40};

// A register array reached element by element: the first register is translated, then the
// element's byte offset is added.
uint32_t ArrayRegister(mell_hw* hw, uint32_t first, uint32_t index) {
    // Only the first register goes through the translation, so the array must lie contiguously
    // behind it. Index 3 lands 12 bytes after the translated start.
    return mell_translate_register(hw, first) + 4 * index;
}

// The multicast-table registers the shadow image can hold.
uint32_t MtaRegisters(const mell_hw* hw) {
    // The smaller of the two counts keeps loops over the table inside mta_shadow, whatever
    // register count the MAC set-up stored.
    const uint32_t count = hw->mac.mta_register_count;
    const uint32_t shadow = sizeof(hw->mac.mta_shadow) / sizeof(hw->mac.mta_shadow[0]);
    return count < shadow ? count : shadow;
}

// Reads entry 0 back into six bytes, lowest byte first: the low register gives bytes 0-3, and bits
// 15:0 of the high register give bytes 4-5. The casts drop the upper half of the high register,
// the valid bit included.
void ReadReceiveAddress(mell_hw* hw, uint8_t* out) {
    const uint32_t low = mell_read_reg(hw, mell_rar_low_offset(0));
    const uint32_t high = mell_read_reg(hw, mell_rar_low_offset(0) + 4);
    for (uint32_t i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(low >> (8 * i));
    for (uint32_t i = 0; i < 2; ++i) out[4 + i] = static_cast<uint8_t>(high >> (8 * i));
}

// Reads a single word. An empty read slot gives MELL_ERR_CONFIG, so callers need no null check of
// their own.
mell_result ReadNvmWord(mell_hw* hw, uint16_t offset, uint16_t* word) {
    if (hw->nvm.ops.read == nullptr) return MELL_ERR_CONFIG;
    return hw->nvm.ops.read(hw, offset, 1, word);
}

// One LED's byte in the two mode values, chosen by its nibble of the NVM LED word.
enum class LedChoice { Default, On, Off };
// Mode1 feeds the value that mell_led_off_generic writes on copper, Mode2 the one that
// mell_led_on_generic writes.
struct LedModes {
    LedChoice Mode1;
    LedChoice Mode2;
};
// Indexed directly by a four-bit value, so all 16 entries must be present; Default leaves the
// LED's byte as the hardware had it.
constexpr std::array<LedModes, 16> kLedNibbles = {{
    {LedChoice::Default, LedChoice::Default},  // 0
    {LedChoice::Default, LedChoice::Default},  // 1
    {LedChoice::Default, LedChoice::On},       // 2
    {LedChoice::Default, LedChoice::Off},      // 3
    {LedChoice::On, LedChoice::Default},       // 4
    {LedChoice::On, LedChoice::On},            // 5
    {LedChoice::On, LedChoice::Off},           // 6
    {LedChoice::Off, LedChoice::Default},      // 7
    {LedChoice::Off, LedChoice::On},           // 8
    {LedChoice::Off, LedChoice::Off},          // 9
    {LedChoice::Default, LedChoice::Default},  // 10-15
    {LedChoice::Default, LedChoice::Default},
    {LedChoice::Default, LedChoice::Default},
    {LedChoice::Default, LedChoice::Default},
    {LedChoice::Default, LedChoice::Default},
    {LedChoice::Default, LedChoice::Default},
}};

// Replaces the whole byte of one LED. For LED 2 and On the shift is 16: bits 23:16 are cleared and
// 0x000E0000 is put in. The other three bytes pass through unchanged.
uint32_t ApplyLedChoice(uint32_t value, uint32_t led, LedChoice choice) {
    const uint32_t shift = 8 * led;
    if (choice == LedChoice::Default) return value;
    const uint32_t mode = choice == LedChoice::On ? kLedModeOn : kLedModeOff;
    return (value & ~(kLedByteMask << shift)) | (mode << shift);
}

}  // namespace

// The entries lie in two separate banks: index 15 is the last of the low bank, index 16 the first
// of the high one. The result is the offset of the low word; the high word follows 4 bytes later.
uint32_t mell_rar_low_offset(uint32_t index) {
    if (index < kRarEntriesLow) return MELL_RAL_LOW + kRarStride * index;
    return MELL_RAL_HIGH_16 + kRarStride * (index - kRarEntriesLow);
}

// ---- address and filters ----

void mell_get_mac_addr_generic(mell_hw* hw, uint8_t* mac_addr) {
    MELL_DEBUGFUNC();
    ReadReceiveAddress(hw, mac_addr);
}

// Takes the address from receive entry 0, not from the NVM, so both copies hold whatever was last
// loaded there. An alternate address must therefore be in the entry before this runs.
mell_result mell_read_mac_addr_generic(mell_hw* hw) {
    ReadReceiveAddress(hw, hw->mac.permanent_addr);
    std::memcpy(hw->mac.addr, hw->mac.permanent_addr, kEthAddrLen);
    return MELL_SUCCESS;
}

// Packs the address with byte 0 lowest. 02:00:00:00:00:01 gives low 0x00000002 and high
// 0x00000100, to which the valid bit is added.
void mell_rar_values(const uint8_t* addr, uint32_t* low, uint32_t* high) {
    *low = static_cast<uint32_t>(addr[0]) | static_cast<uint32_t>(addr[1]) << 8 | static_cast<uint32_t>(addr[2]) << 16 |
           static_cast<uint32_t>(addr[3]) << 24;
    *high = static_cast<uint32_t>(addr[4]) | static_cast<uint32_t>(addr[5]) << 8;
    // An all-zero address clears the entry: no valid bit.
    if (*low != 0 || *high != 0) *high |= MELL_RAH_AV;
}

// Each NVM word holds two bytes, low byte first: word 0 = 0x1B00 gives 00 then 1B. Only
// permanent_addr is filled, mac.addr stays as it was. When a later word fails, the bytes of the
// earlier ones have already been replaced.
mell_result mell_read_nvm_station_address(mell_hw* hw, const char* caller) {
    for (uint16_t i = 0; i < 3; ++i) {
        uint16_t word = 0;
        const mell_result ret = hw->nvm.ops.read == nullptr ? MELL_ERR_NVM : hw->nvm.ops.read(hw, i, 1, &word);
        if (ret != MELL_SUCCESS) {
            mell_debug(caller, "NVM Read Error\n");
            return ret;
        }
        hw->mac.permanent_addr[2 * i] = static_cast<uint8_t>(word);
        hw->mac.permanent_addr[2 * i + 1] = static_cast<uint8_t>(word >> 8);
    }
    return MELL_SUCCESS;
}

// The high word goes last because it carries the valid bit: an entry that was clear becomes valid
// only once its low half is in place. The flush between the two writes keeps that order on the
// bus.
mell_result mell_rar_set_generic(mell_hw* hw, uint8_t* addr, uint32_t index) {
    MELL_DEBUGFUNC();
    uint32_t low = 0;
    uint32_t high = 0;
    mell_rar_values(addr, &low, &high);
    mell_write_reg(hw, mell_rar_low_offset(index), low);
    mell_write_flush(hw);
    mell_write_reg(hw, mell_rar_low_offset(index) + 4, high);
    mell_write_flush(hw);
    return MELL_SUCCESS;
}

void mell_init_rx_addrs_generic(mell_hw* hw, uint16_t rar_count) {
    MELL_DEBUGFUNC();
    mell_debug(__func__, "Programming MAC Address into RAR[0]\n");
    mell_rar_set(hw, hw->mac.addr, 0);
    mell_debug(__func__, "Clearing RAR[1-%u]\n", static_cast<unsigned>(rar_count - 1));
    // mell_rar_values gives no valid bit for an all-zero address, so setting an entry to it
    // switches the entry off.
    uint8_t zero[kEthAddrLen] = {};
    for (uint32_t i = 1; i < rar_count; ++i) mell_rar_set(hw, zero, i);
}

mell_result mell_check_alt_mac_addr_generic(mell_hw* hw) {
    MELL_DEBUGFUNC();
    uint16_t word = 0;
    mell_result ret = ReadNvmWord(hw, kNvmAltMacCompat, &word);
    if (ret != MELL_SUCCESS) return ret;
    const uint32_t type = hw->mac.type;
    // MAC types outside this set have no alternate address to look up, which counts as success.
    if (!(type == 13 || type == 14 || (type >= 16 && type <= 32))) return MELL_SUCCESS;
    uint16_t pointer = 0;
    ret = ReadNvmWord(hw, kNvmAltMacPointer, &pointer);
    if (ret != MELL_SUCCESS) {
        mell_debug(__func__, "NVM Read Error\n");
        return ret;
    }
    // Zero and the erased value 0xFFFF both mean that no alternate address is stored; receive
    // entry 0 is left alone.
    if (pointer == 0x0000 || pointer == 0xFFFF) return MELL_SUCCESS;
    // Each function has its own three words behind the pointer. A pointer of 0x0040 becomes 0x0046
    // for function 2; function 0 uses it unchanged.
    if (hw->bus.func >= 1 && hw->bus.func <= 3) pointer = static_cast<uint16_t>(pointer + kNvmAltMacFuncStride * hw->bus.func);
    uint8_t alt[kEthAddrLen] = {};
    for (uint16_t i = 0; i < kEthAddrLen; i += 2) {
        uint16_t data = 0;
        ret = ReadNvmWord(hw, static_cast<uint16_t>(pointer + i / 2), &data);
        if (ret != MELL_SUCCESS) {
            mell_debug(__func__, "NVM Read Error\n");
            return ret;
        }
        alt[i] = static_cast<uint8_t>(data & 0xFF);
        alt[i + 1] = static_cast<uint8_t>(data >> 8);
    }
    // Bit 0 of the first byte marks a group address, which cannot serve as a station address. The
    // entry keeps its present address and the call still succeeds.
    if (alt[0] & 0x01) {
        mell_debug(__func__, "Ignoring Alternate Mac Address with MC bit set\n");
        return MELL_SUCCESS;
    }
    // Only the hardware entry changes here; mac.addr and permanent_addr follow when
    // mell_read_mac_addr_generic next reads it back.
    mell_rar_set(hw, alt, 0);
    return MELL_SUCCESS;
}

uint32_t mell_hash_mc_addr_generic(mell_hw* hw, uint8_t* mc_addr) {
    MELL_DEBUGFUNC();
    return mell_hash_mc_addr_filter(hw, mc_addr, hw->mac.multicast_filter_type);
}

// Builds the hash from the last two address bytes. With 128 registers the mask is 0xFFF and the
// shift 4; for filter type 0 and bytes 0x34, 0x12 the result is 0x003 | 0x120 = 0x123.
uint32_t mell_hash_mc_addr_filter(mell_hw* hw, uint8_t* mc_addr, uint32_t filter_type) {
    const uint32_t mask = static_cast<uint32_t>(hw->mac.mta_register_count) * 32 - 1;
    // The smallest shift that leaves one byte of the mask; groups set a power of two of 8 or more.
    uint32_t shift = 0;
    while ((mask >> shift) > 0xFF) ++shift;
    // The filter type selects which address bits take part by moving the window up. The final
    // shift must not exceed 8, since byte 4 is shifted right by 8 minus it; 128 registers with
    // type 3 reach exactly 8.
    switch (filter_type) {
        case 1: shift += 1; break;
        case 2: shift += 2; break;
        case 3: shift += 4; break;
        default: break;
    }
    return mask & ((static_cast<uint32_t>(mc_addr[4]) >> (8 - shift)) | (static_cast<uint32_t>(mc_addr[5]) << shift));
}

// Rebuilds the whole table from the list, which holds the addresses packed six bytes apart.
// Nothing is kept from an earlier call, so an address left out is dropped and a count of zero
// empties the table.
void mell_update_mc_addr_list_generic(mell_hw* hw, uint8_t* mc_addr_list, uint32_t mc_addr_count) {
    MELL_DEBUGFUNC();
    std::memset(hw->mac.mta_shadow, 0, sizeof(hw->mac.mta_shadow));
    const uint32_t registers = MtaRegisters(hw);
    for (uint32_t i = 0; i < mc_addr_count; ++i) {
        const uint32_t hash = mell_hash_mc_addr_generic(hw, mc_addr_list + kEthAddrLen * i);
        // The upper hash bits choose the register and the low five the bit in it: 0x123 sets bit 3
        // of register 9. Subtracting one gives a usable mask only because the register count is a
        // power of two.
        const uint32_t reg = (hash >> 5) & (hw->mac.mta_register_count - 1);
        if (reg < registers) hw->mac.mta_shadow[reg] |= 1u << (hash & 0x1F);
    }
    // Testing before decrementing lets the unsigned index reach 0 and stop there; with no
    // registers the loop does not run.
    for (uint32_t i = registers; i-- > 0;) mell_write_reg(hw, ArrayRegister(hw, MELL_MTA, i), hw->mac.mta_shadow[i]);
    mell_write_flush(hw);
}

void mell_clear_vfta_generic(mell_hw* hw) {
    MELL_DEBUGFUNC();
    for (uint32_t i = 0; i < MELL_VFTA_ENTRIES; ++i) {
        mell_write_reg(hw, ArrayRegister(hw, MELL_VFTA, i), 0);
        mell_write_flush(hw);
    }
}

void mell_write_vfta_generic(mell_hw* hw, uint32_t offset, uint32_t value) {
    MELL_DEBUGFUNC();
    // The offset counts 32-bit table entries, not bytes; ArrayRegister multiplies it by four.
    mell_write_reg(hw, ArrayRegister(hw, MELL_VFTA, offset), value);
    mell_write_flush(hw);
}

// ---- bus ----

mell_result mell_get_bus_info_pci_generic(mell_hw* hw) {
    MELL_DEBUGFUNC();
    const uint32_t status = mell_read_reg(hw, MELL_STATUS);
    hw->bus.type = (status & MELL_STATUS_PCIX_MODE) ? mell_bus_type_pcix : mell_bus_type_pci;
    if (hw->bus.type == mell_bus_type_pcix) {
        // The two-bit field can only be 0-3, so each value has an entry.
        static constexpr std::array<uint32_t, 4> kPcixSpeed = {2, 3, 5, 8};
        hw->bus.speed = kPcixSpeed[(status >> MELL_STATUS_PCIX_SPEED_SHIFT) & 0x3];
    } else {
        hw->bus.speed = (status & MELL_STATUS_PCI66) ? 2 : 1;
    }
    hw->bus.width = (status & MELL_STATUS_BUS64) ? 10 : 9;
    if (hw->mac.ops.set_lan_id != nullptr) hw->mac.ops.set_lan_id(hw);
    return MELL_SUCCESS;
}

void mell_set_lan_id_multi_port_pcie(mell_hw* hw) {
    const uint32_t status = mell_read_reg(hw, MELL_STATUS);
    hw->bus.func = static_cast<uint16_t>((status & MELL_STATUS_FUNC_MASK) >> MELL_STATUS_FUNC_SHIFT);
}

// Bit 7 of the PCI header type tells whether the device has several functions. Only then is the
// function number taken from STATUS; otherwise it is 0.
void mell_set_lan_id_multi_port_pci(mell_hw* hw) {
    constexpr uint32_t kHeaderTypeWord = 0x0E;
    constexpr uint16_t kMultiFunction = 0x0080;
    uint16_t header = 0;
    mell_read_pci_config_word(hw, kHeaderTypeWord, &header);
    if (header & kMultiFunction) {
        const uint32_t status = mell_read_reg(hw, MELL_STATUS);
        hw->bus.func = static_cast<uint16_t>((status & MELL_STATUS_FUNC_MASK) >> MELL_STATUS_FUNC_SHIFT);
    } else {
        hw->bus.func = 0;
    }
}

void mell_set_lan_id_single_port(mell_hw* hw) { hw->bus.func = 0; }

// Lowers the configured maximum read byte count to what the device says it was designed for, and
// never raises it. A command field of 3 (0x000C) with a designed value of 1 (status 0x0020) is
// rewritten as 1 (0x0004).
void mell_pcix_mmrbc_workaround_generic(mell_hw* hw) {
    MELL_DEBUGFUNC();
    constexpr uint32_t kPcixCommand = 0xE6;
    constexpr uint32_t kPcixStatusHigh = 0xEA;
    constexpr uint16_t kMmrbcMask = 0x000C;
    constexpr uint32_t kMmrbcShift = 2;
    constexpr uint16_t kDmmrbcMask = 0x0060;
    constexpr uint32_t kDmmrbcShift = 5;
    constexpr uint16_t kDmmrbcInvalid = 3;
    constexpr uint16_t kDmmrbcLargest = 2;
    if (hw->bus.type != mell_bus_type_pcix) return;
    uint16_t command = 0;
    uint16_t status = 0;
    mell_read_pci_config_word(hw, kPcixCommand, &command);
    mell_read_pci_config_word(hw, kPcixStatusHigh, &status);
    const uint16_t mmrbc = static_cast<uint16_t>((command & kMmrbcMask) >> kMmrbcShift);
    uint16_t designed = static_cast<uint16_t>((status & kDmmrbcMask) >> kDmmrbcShift);
    // The invalid code would otherwise compare as the largest limit and let any setting through.
    if (designed == kDmmrbcInvalid) designed = kDmmrbcLargest;
    if (designed < mmrbc) {
        command = static_cast<uint16_t>((command & ~kMmrbcMask) | (designed << kMmrbcShift));
        mell_write_pci_config_word(hw, kPcixCommand, &command);
    }
}

void mell_set_pcie_no_snoop_generic(mell_hw* hw, uint32_t no_snoop) {
    MELL_DEBUGFUNC();
    constexpr uint32_t kNoSnoopMask = 0x3F;
    // Zero means leave the register as it is, not clear the bits; this call cannot switch all six
    // off.
    if (no_snoop == 0 || hw->bus.type != mell_bus_type_pci_express) return;
    const uint32_t gcr = mell_read_reg(hw, MELL_GCR);
    mell_write_reg(hw, MELL_GCR, (gcr & ~kNoSnoopMask) | (no_snoop & kNoSnoopMask));
}

mell_result mell_enable_pcie_primary_generic(mell_hw* hw) {
    MELL_DEBUGFUNC();
    if (hw->bus.type != mell_bus_type_pci_express) return MELL_SUCCESS;
    mell_write_reg(hw, MELL_CTRL, mell_read_reg(hw, MELL_CTRL) & ~MELL_CTRL_GIO_PRIMARY_DISABLE);
    return MELL_SUCCESS;
}

// Blocks new bus requests, then waits until the status bit shows that the outstanding ones are
// finished. On a timeout the disable bit stays set, and the caller learns from the error that
// requests may still be running.
mell_result mell_disable_pcie_primary_generic(mell_hw* hw) {
    MELL_DEBUGFUNC();
    if (hw->bus.type != mell_bus_type_pci_express) return MELL_SUCCESS;
    mell_write_reg(hw, MELL_CTRL, mell_read_reg(hw, MELL_CTRL) | MELL_CTRL_GIO_PRIMARY_DISABLE);
    for (uint32_t i = 0; i < kPrimaryDisableTries; ++i) {
        if ((mell_read_reg(hw, MELL_STATUS) & MELL_STATUS_GIO_PRIMARY_ENABLE) == 0) return MELL_SUCCESS;
        mell_usec_delay(kPrimaryDisableDelayUs);
    }
    mell_debug(__func__, "Primary requests are pending.\n");
    return MELL_ERR_PRIMARY_REQUESTS_PENDING;
}

// ---- LEDs ----

mell_result mell_valid_led_default_generic(mell_hw* hw, uint16_t* data) {
    MELL_DEBUGFUNC();
    // A failed read counts as an NVM without an LED word.
    if (ReadNvmWord(hw, kNvmLedWord, data) != MELL_SUCCESS || *data == 0x0000 || *data == 0xFFFF) {
        *data = MELL_LED_DEFAULT;
    }
    return MELL_SUCCESS;
}

// Prepares the three LEDCTL images that the other LED functions write, so it has to run before
// them. Four bits of the NVM word serve each LED, LED 0 lowest: a nibble of 6 gives byte 0x0E in
// mode 1 and 0x0F in mode 2. If the word cannot be had, the stored images are not touched.
mell_result mell_id_led_init_generic(mell_hw* hw) {
    MELL_DEBUGFUNC();
    if (hw->nvm.ops.valid_led_default == nullptr) return MELL_ERR_CONFIG;
    uint16_t word = 0;
    const int32_t ret = hw->nvm.ops.valid_led_default(hw, &word);
    if (ret != MELL_SUCCESS) return ret;
    const uint32_t ledctl = mell_read_reg(hw, MELL_LEDCTL);
    hw->mac.led_control_default = ledctl;
    uint32_t mode1 = ledctl;
    uint32_t mode2 = ledctl;
    for (uint32_t led = 0; led < kLedCount; ++led) {
        const LedModes& modes = kLedNibbles[(word >> (4 * led)) & 0xF];
        mode1 = ApplyLedChoice(mode1, led, modes.Mode1);
        mode2 = ApplyLedChoice(mode2, led, modes.Mode2);
    }
    hw->mac.led_control_mode1 = mode1;
    hw->mac.led_control_mode2 = mode2;
    return MELL_SUCCESS;
}

mell_result mell_setup_led_generic(mell_hw* hw) {
    MELL_DEBUGFUNC();
    // A device with its own set-up function in the slot must not be set up by this one as well.
    if (hw->mac.ops.setup_led != mell_setup_led_generic) return MELL_ERR_CONFIG;
    if (hw->phy.media_type == mell_media_type_copper) {
        mell_write_reg(hw, MELL_LEDCTL, hw->mac.led_control_mode1);
    } else if (hw->phy.media_type == mell_media_type_fiber) {
        const uint32_t ledctl = mell_read_reg(hw, MELL_LEDCTL);
        // Saved so that mell_cleanup_led_generic can put the register back; on copper the image
        // stored by mell_id_led_init_generic serves that purpose.
        hw->mac.led_control_default = ledctl;
        // LED 0 off, its invert and blink bits cleared; bits 4-5 stay.
        mell_write_reg(hw, MELL_LEDCTL, (ledctl & ~(kLedModeMask | kLedInvert | kLedBlink)) | kLedModeOff);
    }
    return MELL_SUCCESS;
}

mell_result mell_cleanup_led_generic(mell_hw* hw) {
    MELL_DEBUGFUNC();
    mell_write_reg(hw, MELL_LEDCTL, hw->mac.led_control_default);
    return MELL_SUCCESS;
}

mell_result mell_blink_led_generic(mell_hw* hw) {
    MELL_DEBUGFUNC();
    constexpr uint32_t kOnBlinking = kLedBlink | kLedModeOn;
    if (hw->phy.media_type == mell_media_type_fiber) {
        // Writes the complete register, so LED 0 blinks and the bytes of the other LEDs become
        // zero.
        mell_write_reg(hw, MELL_LEDCTL, kOnBlinking);
        return MELL_SUCCESS;
    }
    // Starts from the LED-on image, so LEDs that are not lit in it keep their setting and do not
    // blink.
    uint32_t ledctl = hw->mac.led_control_mode2;
    for (uint32_t led = 0; led < kLedCount; ++led) {
        const uint32_t shift = 8 * led;
        const uint32_t mode = (hw->mac.led_control_mode2 >> shift) & kLedModeMask;
        // The invert bit is taken from the default image because ApplyLedChoice clears it in the
        // mode 2 image wherever it sets On or Off.
        const bool inverted = ((hw->mac.led_control_default >> shift) & kLedInvert) != 0;
        // An LED is lit when it is on and not inverted, or off and inverted.
        if ((mode == kLedModeOn && !inverted) || (mode == kLedModeOff && inverted)) {
            ledctl &= ~((kLedModeMask | kLedBlink) << shift);
            ledctl |= kOnBlinking << shift;
        }
    }
    mell_write_reg(hw, MELL_LEDCTL, ledctl);
    return MELL_SUCCESS;
}

mell_result mell_led_on_generic(mell_hw* hw) {
    MELL_DEBUGFUNC();
    if (hw->phy.media_type == mell_media_type_copper) {
        mell_write_reg(hw, MELL_LEDCTL, hw->mac.led_control_mode2);
    } else if (hw->phy.media_type == mell_media_type_fiber) {
        const uint32_t ctrl = mell_read_reg(hw, MELL_CTRL);
        // The fibre LED hangs on software pin 0 and lights when the pin is low; the direction bit
        // makes the pin an output.
        mell_write_reg(hw, MELL_CTRL, (ctrl & ~MELL_CTRL_SWDPIN0) | MELL_CTRL_SWDPIO0);
    }
    return MELL_SUCCESS;
}

mell_result mell_led_off_generic(mell_hw* hw) {
    MELL_DEBUGFUNC();
    if (hw->phy.media_type == mell_media_type_copper) {
        mell_write_reg(hw, MELL_LEDCTL, hw->mac.led_control_mode1);
    } else if (hw->phy.media_type == mell_media_type_fiber) {
        mell_write_reg(hw, MELL_CTRL, mell_read_reg(hw, MELL_CTRL) | MELL_CTRL_SWDPIN0 | MELL_CTRL_SWDPIO0);
    }
    return MELL_SUCCESS;
}

// ---- semaphore, reset and counters ----

mell_result mell_get_hw_semaphore_generic(mell_hw* hw) {
    MELL_DEBUGFUNC();
    // Reading the register sets the software bit: a read that found it clear holds it now.
    bool smbi = false;
    // First stage: SMBI settles which software user may go on. The loop must stop at the first
    // clear read, because a further read would find the bit this one has just set.
    for (uint32_t i = 0; i < kSemaphoreTries && !smbi; ++i) {
        if ((mell_read_reg(hw, MELL_SWSM) & MELL_SWSM_SMBI) == 0) {
            smbi = true;
        } else {
            mell_usec_delay(kSemaphoreDelayUs);
        }
    }
    if (!smbi) {
        mell_debug(__func__, "Driver can't access device - SMBI bit is set.\n");
        return MELL_ERR_NVM;
    }
    // Second stage, against the firmware: the request counts as granted only when the bit reads
    // back as set.
    for (uint32_t i = 0; i < kSemaphoreTries; ++i) {
        mell_write_reg(hw, MELL_SWSM, mell_read_reg(hw, MELL_SWSM) | MELL_SWSM_SWESMBI);
        if (mell_read_reg(hw, MELL_SWSM) & MELL_SWSM_SWESMBI) return MELL_SUCCESS;
        mell_usec_delay(kSemaphoreDelayUs);
    }
    // Gives back the SMBI bit won in the first stage; left set, it would make the next caller time
    // out there.
    mell_put_hw_semaphore_generic(hw);
    mell_debug(__func__, "Driver can't access the NVM\n");
    return MELL_ERR_NVM;
}

// Clears both bits in one write, whoever set them, so only the holder may call it.
void mell_put_hw_semaphore_generic(mell_hw* hw) {
    MELL_DEBUGFUNC();
    mell_write_reg(hw, MELL_SWSM, mell_read_reg(hw, MELL_SWSM) & ~(MELL_SWSM_SMBI | MELL_SWSM_SWESMBI));
}

mell_result mell_get_auto_rd_done_generic(mell_hw* hw) {
    MELL_DEBUGFUNC();
    for (uint32_t i = 0; i < kAutoReadTries; ++i) {
        if (mell_read_reg(hw, kEecd) & MELL_EECD_AUTO_RD) return MELL_SUCCESS;
        mell_msec_delay(1);
    }
    mell_debug(__func__, "Auto read by HW from NVM has not completed.\n");
    return MELL_ERR_RESET;
}

// The flag is both read and set, so a second call does nothing. Interrupts are masked before the
// reset, and the flag is already set when the reset starts.
void mell_stop_adapter(mell_hw* hw, uint8_t* adapter_stopped) {
    MELL_DEBUGFUNC();
    if (*adapter_stopped) {
        mell_debug(__func__, "Exiting because the adapter is already stopped!!!\n");
        return;
    }
    mell_debug(__func__, "Masking off all interrupts\n");
    mell_write_reg(hw, MELL_IMC, 0xFFFFFFFF);
    *adapter_stopped = 1;
    mell_reset_hw(hw);
}

// The values are thrown away; the reads matter only because they set the counters back to zero.
void mell_clear_hw_cntrs_base_generic(mell_hw* hw) {
    MELL_DEBUGFUNC();
    for (const uint32_t reg : kBaseCounters) static_cast<void>(mell_read_reg(hw, reg));
}

mell_result mell_write_8bit_ctrl_reg_generic(mell_hw* hw, uint32_t reg, uint32_t offset, uint32_t data) {
    MELL_DEBUGFUNC();
    // Data fills bits 7:0 and the offset starts at bit 8: offset 0x12 with data 0x34 writes
    // 0x1234. Data above 0xFF would spill into the offset.
    mell_write_reg(hw, reg, data | (offset << kCtrlRegOffsetShift));
    for (uint32_t i = 0; i < kCtrlRegReadyTries; ++i) {
        // The delay comes before each read, so the ready bit is never sampled directly after the
        // write.
        mell_usec_delay(kCtrlRegReadyDelayUs);
        if (mell_read_reg(hw, reg) & kCtrlRegReady) return MELL_SUCCESS;
    }
    mell_debug(__func__, "Reg %08x did not indicate ready\n", reg);
    return MELL_ERR_PHY;
}

// ---- adaptive inter-frame spacing ----

void mell_reset_adaptive_generic(mell_hw* hw) {
    MELL_DEBUGFUNC();
    if (!hw->mac.adaptive_ifs) {
        mell_debug(__func__, "Not in Adaptive IFS mode!\n");
        return;
    }
    // Puts back the limits and the idle state that mell_update_adaptive_generic works from; until
    // this has run, its ratio, step and bounds are not set here.
    hw->mac.ifs_current = 0;
    hw->mac.ifs_max = kIfsMax;
    hw->mac.ifs_min = kIfsMin;
    hw->mac.ifs_collision_ratio = kIfsRatio;
    hw->mac.ifs_step = kIfsStep;
    hw->mac.ifs_active = 0;
    mell_write_reg(hw, MELL_AIT, 0);
}

void mell_update_adaptive_generic(mell_hw* hw) {
    MELL_DEBUGFUNC();
    mell_mac_info& mac = hw->mac;
    if (!mac.adaptive_ifs) {
        mell_debug(__func__, "Not in Adaptive IFS mode!\n");
        return;
    }
    // Collisions are frequent when packets number fewer than ratio times collisions. With 2000
    // packets, 600 collisions and ratio 4, 2000 < 2400 and the spacing goes up a step; with 1000
    // packets or fewer nothing is changed.
    if (mac.tx_packet_count_delta < static_cast<uint32_t>(mac.ifs_collision_ratio) * mac.collision_count_delta) {
        if (mac.tx_packet_count_delta > kIfsMinTxPackets) {
            mac.ifs_active = 1;
            if (mac.ifs_current < mac.ifs_max) {
                mac.ifs_current = mac.ifs_current == 0 ? mac.ifs_min : static_cast<uint16_t>(mac.ifs_current + mac.ifs_step);
                mell_write_reg(hw, MELL_AIT, mac.ifs_current);
            }
        }
    } else if (mac.ifs_active && mac.tx_packet_count_delta <= kIfsMinTxPackets) {
        // Spacing is removed only when collisions are rare and traffic has also fallen to 1000
        // packets or fewer. With more traffic it stays, as it may be what keeps collisions down.
        mac.ifs_current = 0;
        mac.ifs_active = 0;
        mell_write_reg(hw, MELL_AIT, 0);
    }
}

// ---- configuration checks ----

mell_result mell_validate_mdi_setting_generic(mell_hw* hw) {
    MELL_DEBUGFUNC();
    // Without autonegotiation the values 0 and 3 are refused. The field is set to 1 along with the
    // error, so a repeated check passes.
    if (!hw->mac.autoneg && (hw->phy.mdix == 0 || hw->phy.mdix == 3)) {
        mell_debug(__func__, "Invalid MDI setting detected\n");
        hw->phy.mdix = 1;
        return MELL_ERR_CONFIG;
    }
    return MELL_SUCCESS;
}

mell_result mell_validate_mdi_setting_crossover_generic(mell_hw* /*hw*/) {
    MELL_DEBUGFUNC();
    return MELL_SUCCESS;
}

// ---- base operations of the newer groups ----

namespace {

// Function numbers beyond the table fall back to the mask of function 0, which keeps the index in
// range.
uint16_t PhySemaphoreMask(const mell_hw* hw) {
    return hw->bus.func < kPhySemaphoreMask.size() ? kPhySemaphoreMask[hw->bus.func] : kPhySemaphoreMask[0];
}

}  // namespace

mell_result mell_acquire_phy_base(mell_hw* hw) {
    MELL_DEBUGFUNC();
    // Only groups with a software/firmware sync register fill the slot; without it there is
    // nothing that could exclude the firmware.
    if (hw->mac.ops.acquire_swfw_sync == nullptr) return MELL_ERR_CONFIG;
    // The release computes the mask afresh from bus.func, so that number must not change while the
    // semaphore is held.
    return hw->mac.ops.acquire_swfw_sync(hw, PhySemaphoreMask(hw));
}

void mell_release_phy_base(mell_hw* hw) {
    MELL_DEBUGFUNC();
    if (hw->mac.ops.release_swfw_sync == nullptr) return;
    hw->mac.ops.release_swfw_sync(hw, PhySemaphoreMask(hw));
}

// mac.addr must hold the station address by now, as it is loaded into receive entry 0. Both filter
// tables are cleared before the link is set up.
mell_result mell_init_hw_base(mell_hw* hw) {
    MELL_DEBUGFUNC();
    mell_init_rx_addrs_generic(hw, hw->mac.rar_entry_count);
    mell_debug(__func__, "Zeroing the MTA\n");
    for (uint32_t i = 0; i < hw->mac.mta_register_count; ++i) mell_write_reg(hw, MELL_MTA + 4 * i, 0);
    mell_debug(__func__, "Zeroing the UTA\n");
    for (uint32_t i = 0; i < hw->mac.uta_register_count; ++i) mell_write_reg(hw, MELL_UTA + 4 * i, 0);
    const int32_t ret = mell_setup_link(hw);
    // Runs after the link set-up, even a failed one, so that events counted during it do not show
    // up in the statistics; the link result is still what the caller gets.
    mell_clear_hw_cntrs_base_generic(hw);
    return ret;
}

void mell_rx_fifo_flush_base(mell_hw* hw) {
    MELL_DEBUGFUNC();
    // The flush bit stays set in this value, which is also the one restored at the end.
    const uint32_t rfctl = mell_read_reg(hw, MELL_RFCTL) | kRfctlFlushBit;
    mell_write_reg(hw, MELL_RFCTL, rfctl);
    // The longer drain is needed only on MAC type 31 with management receive enabled; otherwise
    // setting the bit is all that happens.
    if (hw->mac.type != 31 || (mell_read_reg(hw, MELL_MANC) & kManageRxEnabled) == 0) return;

    std::array<uint32_t, kRxdctl.size()> saved{};
    for (size_t q = 0; q < kRxdctl.size(); ++q) {
        // The full register is kept, so a queue that was disabled before stays disabled after the
        // restore.
        saved[q] = mell_read_reg(hw, kRxdctl[q]);
        mell_write_reg(hw, kRxdctl[q], saved[q] & ~kRxdctlQueueEnable);
    }
    bool enabled = true;
    // Waits until all four queues read as disabled, up to ten rounds of 1 ms. A timeout is only
    // logged and the flush goes on.
    for (uint32_t i = 0; i < kQueueDisableTries && enabled; ++i) {
        mell_msec_delay(1);
        enabled = false;
        for (const uint32_t reg : kRxdctl) enabled = enabled || (mell_read_reg(hw, reg) & kRxdctlQueueEnable) != 0;
    }
    if (enabled) mell_debug(__func__, "Queue disable timed out after 10ms\n");

    mell_write_reg(hw, MELL_RFCTL, rfctl & ~kRfctlLongPacketBit);
    const uint32_t rlpml = mell_read_reg(hw, MELL_RLPML);
    // With a length limit of 0 and long-packet handling on, incoming packets exceed the limit and
    // are dropped while the FIFO drains.
    mell_write_reg(hw, MELL_RLPML, 0);
    const uint32_t rctl = mell_read_reg(hw, MELL_RCTL);
    const uint32_t rctl_off = rctl & ~(kRctlEnable | kRctlStorebadPackets | kRctlLongPacket);
    // The receiver is first stopped with the new settings and then enabled in a second write, so
    // that it starts with them already in place.
    mell_write_reg(hw, MELL_RCTL, rctl_off | kRctlLongPacket);
    mell_write_reg(hw, MELL_RCTL, rctl_off | kRctlEnable | kRctlLongPacket);
    mell_write_flush(hw);
    mell_msec_delay(kRxFlushWaitMs);

    // The queues come back before the original RCTL value, so that the receiver does not resume
    // normal work with its queues off.
    for (size_t q = 0; q < kRxdctl.size(); ++q) mell_write_reg(hw, kRxdctl[q], saved[q]);
    mell_write_reg(hw, MELL_RCTL, rctl);
    mell_write_flush(hw);
    mell_write_reg(hw, MELL_RLPML, rlpml);
    mell_write_reg(hw, MELL_RFCTL, rfctl);
    // Clears what the packets dropped during the flush have added to these counters.
    for (const uint32_t reg : kRxFlushCounters) static_cast<void>(mell_read_reg(hw, reg));
}
