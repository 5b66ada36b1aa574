// The first 10G family's 64-word Microwire EEPROM, clocked bit by bit through the EEPROM/flash
// control register, and the image cache the shared code reads its fields from.
#include "kop.h"
#include "vesk_type.h"

namespace {

// Drives the EEPROM's select, clock and data lines by hand: vesk_ee_read_word and
// vesk_ee_write_word build each command from the select, shift and standby helpers.
// vesk_get_eeprom_data loads the whole chip into hw->eeprom, and the field readers go through
// VeskEeEnsureCache, which loads it on demand. The signature bits in word VESK_EE_INIT_WORD also
// mark the cache as valid, so setting that word to 0 forces a reload.
constexpr uint32_t kVeskEeEdgeUs = 50;
// With 50 microseconds a poll, the wait for a write ends after about 10 ms.
constexpr uint32_t kVeskEeReadyPolls = 200;
constexpr uint32_t kVeskEeAddressBits = 6;
// Opcodes include the leading start bit. Read and write are 3 bits plus a 6-bit address; enable
// and disable are 5 bits plus 4 filler bits, so each command header is 9 bits long.
constexpr uint32_t kVeskEeReadOpcode = 0x6;   // 110
constexpr uint32_t kVeskEeWriteOpcode = 0x5;  // 101
constexpr uint32_t kVeskEeEnableOpcode = 0x13;   // 10011
constexpr uint32_t kVeskEeDisableOpcode = 0x10;  // 10000
// The top two bits must be 01, so an image of all zeros or all ones fails.
constexpr uint16_t kVeskEeSignatureMask = 0xC000;
constexpr uint16_t kVeskEeSignature = 0x4000;

void VeskEeWait() { KopDelayMicroseconds(kVeskEeEdgeUs); }

void VeskEeWrite(vesk_hw* hw, uint32_t value) {
    vesk_wr32(hw, VESK_EECTL, value);
    VeskEeWait();
}

// Sends the low `count` bits of `data`, most significant first.
void VeskEeShiftOut(vesk_hw* hw, uint32_t data, uint32_t count) {
    // Starts from the current register value, so chip select and the other control bits survive.
    // Count must be 1 to 32.
    uint32_t value = vesk_rd32(hw, VESK_EECTL) & ~(VESK_EECTL_DI | VESK_EECTL_DO);
    for (uint32_t mask = 1u << (count - 1); mask != 0; mask >>= 1) {
        value = (data & mask) != 0 ? value | VESK_EECTL_DI : value & ~VESK_EECTL_DI;
        // Data is set while the clock is low and held over the rising edge, where the chip takes
        // it. Opcode 0x6 with count 3 goes out as 1, 1, 0.
        VeskEeWrite(hw, value);
        VeskEeWrite(hw, value | VESK_EECTL_SK);
        VeskEeWrite(hw, value & ~VESK_EECTL_SK);
    }
    vesk_wr32(hw, VESK_EECTL, value & ~(VESK_EECTL_DI | VESK_EECTL_SK));
}

// Clocks in 16 bits, highest first, sampling the data line while the clock is high.
uint16_t VeskEeShiftIn(vesk_hw* hw) {
    uint32_t value = vesk_rd32(hw, VESK_EECTL) & ~(VESK_EECTL_DI | VESK_EECTL_DO);
    uint16_t data = 0;
    for (int i = 0; i < 16; ++i) {
        VeskEeWrite(hw, value | VESK_EECTL_SK);
        const uint32_t read = vesk_rd32(hw, VESK_EECTL);
        value = read & ~(VESK_EECTL_SK | VESK_EECTL_DI);
        VeskEeWrite(hw, value);
        data = static_cast<uint16_t>(data << 1 | ((read & VESK_EECTL_DO) != 0 ? 1 : 0));
    }
    return data;
}

// Drops chip select for a clock cycle to end the command, then raises it again, so the next
// command can follow without VeskEeSelect.
void VeskEeStandby(vesk_hw* hw) {
    uint32_t value = vesk_rd32(hw, VESK_EECTL);
    value &= ~(VESK_EECTL_CS | VESK_EECTL_SK);
    VeskEeWrite(hw, value);
    VeskEeWrite(hw, value | VESK_EECTL_SK);
    VeskEeWrite(hw, value | VESK_EECTL_SK | VESK_EECTL_CS);
    VeskEeWrite(hw, value | VESK_EECTL_CS);
}

// Clock and data-in low, then chip select.
void VeskEeSelect(vesk_hw* hw) {
    uint32_t value = vesk_rd32(hw, VESK_EECTL) & ~(VESK_EECTL_SK | VESK_EECTL_DI);
    vesk_wr32(hw, VESK_EECTL, value);
    vesk_wr32(hw, VESK_EECTL, value | VESK_EECTL_CS);
}

// Adds words straight from the chip, not the cache, and wraps at 16 bits.
uint16_t VeskEeSum(vesk_hw* hw, uint32_t words) {
    uint16_t sum = 0;
    for (uint32_t i = 0; i < words; ++i) sum = static_cast<uint16_t>(sum + vesk_ee_read_word(hw, i));
    return sum;
}

bool VeskEeCacheValid(const vesk_hw* hw) {
    return (hw->eeprom[VESK_EE_INIT_WORD] & kVeskEeSignatureMask) == kVeskEeSignature;
}

// A chip whose image is bad is read again in full on each call, since the cache never becomes
// valid.
bool VeskEeEnsureCache(vesk_hw* hw) { return VeskEeCacheValid(hw) || vesk_get_eeprom_data(hw); }

}  // namespace

// Only 6 address bits are sent, so word 64 would read word 0; callers keep the index below 64.
uint16_t vesk_ee_read_word(vesk_hw* hw, uint32_t word) {
    VeskEeSelect(hw);
    VeskEeShiftOut(hw, kVeskEeReadOpcode, 3);
    VeskEeShiftOut(hw, word, kVeskEeAddressBits);
    const uint16_t data = VeskEeShiftIn(hw);
    VeskEeStandby(hw);
    return data;
}

// Writes are enabled for this one word and disabled again at the end.
void vesk_ee_write_word(vesk_hw* hw, uint32_t word, uint16_t value) {
    VeskEeSelect(hw);
    VeskEeShiftOut(hw, kVeskEeEnableOpcode, 5);
    VeskEeShiftOut(hw, 0, 4);
    VeskEeStandby(hw);
    VeskEeShiftOut(hw, kVeskEeWriteOpcode, 3);
    VeskEeShiftOut(hw, word, kVeskEeAddressBits);
    VeskEeShiftOut(hw, value, 16);
    // Dropping chip select after the last data bit starts the chip's own programming cycle, which
    // the poll below waits for.
    VeskEeStandby(hw);
    // The chip shows ready on its data output; a poll that runs out goes on.
    for (uint32_t i = 0; i < kVeskEeReadyPolls; ++i) {
        if ((vesk_rd32(hw, VESK_EECTL) & VESK_EECTL_DO) != 0) break;
        VeskEeWait();
    }
    VeskEeStandby(hw);
    VeskEeShiftOut(hw, kVeskEeDisableOpcode, 5);
    VeskEeShiftOut(hw, 0, 4);
    uint32_t ctl = vesk_rd32(hw, VESK_EECTL) & ~(VESK_EECTL_CS | VESK_EECTL_DI);
    vesk_wr32(hw, VESK_EECTL, ctl);
    VeskEeWrite(hw, ctl | VESK_EECTL_SK);
    VeskEeWrite(hw, ctl);
    // The cached image no longer matches the chip, so the next field read must reload it.
    hw->eeprom[VESK_EE_INIT_WORD] = 0;
}

// Chooses the checksum word so that all words add up to VESK_EE_SUM modulo 65536. This agrees with
// vesk_ee_validate_checksum as long as the checksum word is the last one.
void vesk_ee_update_checksum(vesk_hw* hw) {
    const uint16_t sum = VeskEeSum(hw, VESK_EE_CHECKSUM_WORD);
    vesk_ee_write_word(hw, VESK_EE_CHECKSUM_WORD, static_cast<uint16_t>(VESK_EE_SUM - sum));
}

bool vesk_ee_validate_checksum(vesk_hw* hw) { return VeskEeSum(hw, VESK_EEPROM_WORDS) == VESK_EE_SUM; }

bool vesk_get_eeprom_data(vesk_hw* hw) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", "vesk_get_eeprom_data");
    KopDebugPrint(KOP_DEBUG_SHARED_CODE, "%s: vesk_ee: Reading eeprom data\n", "vesk_get_eeprom_data");
    uint16_t sum = 0;
    for (uint32_t i = 0; i < VESK_EEPROM_WORDS; ++i) {
        hw->eeprom[i] = vesk_ee_read_word(hw, i);
        sum = static_cast<uint16_t>(sum + hw->eeprom[i]);
    }
    if (sum != VESK_EE_SUM) {
        KopDebugPrint(KOP_DEBUG_SHARED_CODE, "%s: vesk_ee: Checksum invalid.\n", "vesk_get_eeprom_data");
        // Spoils the signature, so that words already copied from a bad image are not used later.
        hw->eeprom[VESK_EE_INIT_WORD] = 0;
        return false;
    }
    if (!VeskEeCacheValid(hw)) {
        KopDebugPrint(KOP_DEBUG_SHARED_CODE, "%s: vesk_ee: Signature invalid.\n", "vesk_get_eeprom_data");
        return false;
    }
    return true;
}

// Leaves address untouched when no valid image can be loaded.
void vesk_get_ee_mac_addr(vesk_hw* hw, uint8_t* address) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", "vesk_get_ee_mac_addr");
    if (!VeskEeEnsureCache(hw)) return;
    for (uint32_t i = 0; i < 6; ++i) {
        const uint16_t word = hw->eeprom[i / 2];
        // Each word holds two bytes, low byte first: a word of 0x2211 gives 0x11, then 0x22.
        address[i] = static_cast<uint8_t>((i & 1) != 0 ? word >> 8 : word);
        KopDebugPrint(KOP_DEBUG_SHARED_CODE, "%s: mac(%d) = %.2X\n", "vesk_get_ee_mac_addr", i, address[i]);
    }
}

// Returns 0 for an index out of range or a bad image, which a caller cannot tell from a stored 0.
uint16_t vesk_get_eeprom_word(vesk_hw* hw, uint32_t word) {
    if (word >= VESK_EEPROM_WORDS || !VeskEeEnsureCache(hw)) return 0;
    return hw->eeprom[word];
}

uint16_t vesk_get_ee_device_id(vesk_hw* hw) { return vesk_get_eeprom_word(hw, VESK_EE_DEVICE_ID); }
