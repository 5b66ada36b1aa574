// Fast Ethernet: the Microwire serial EEPROM behind the EEPROM control register, bit by bit.
#include <cstring>

#include "korr_i.h"

namespace {

// Drives a Microwire serial EEPROM through one control register, raising and lowering its clock,
// select and data lines in software. A command starts with a select pulse, shifts out opcode and
// address bits, moves 16 data bits and ends in standby. The address width follows from the EEPROM
// size, so word access first takes the size measured at open or measures it on the spot. Image
// writing, the checksum and the MAC address reader are built on these word accesses.
constexpr uint8_t kKorrEeClock = 0x01, kKorrEeSelect = 0x02, kKorrEeDataIn = 0x04, kKorrEeDataOut = 0x08;
constexpr uint32_t kKorrEeDebug = 0x800;
// Each unsuccessful poll waits twice 5 microseconds, so the delays alone add up to 200000 * 10 us
// = 2 seconds before the wait gives up.
constexpr uint32_t kKorrEeReadyPolls = 200000;

// The status is dropped: _KopKorrRead8 zeroes the value first, so a read that delivers nothing
// gives 0.
uint8_t KorrEeRead(KOP_ADAPTER_HANDLE handle) {
    uint8_t value = 0;
    _KopKorrRead8(handle, KORR_EEPROM_CONTROL, &value);
    return value;
}

void KorrEeWrite(KOP_ADAPTER_HANDLE handle, uint8_t value) { _KopKorrWrite8(handle, KORR_EEPROM_CONTROL, value); }

uint32_t KorrEeAddressBits(uint32_t size_words) { return size_words == 64 ? 6 : 8; }

}  // namespace

// The falling edge ends the previous command and the rising edge makes the EEPROM expect a new
// start bit. Both writes use the one value read at the top, so the other control bits stay the
// same. Select is left high.
void _KopKorrEepromSelect(KOP_ADAPTER_HANDLE handle) {
    const uint8_t value = KorrEeRead(handle);
    KorrEeWrite(handle, static_cast<uint8_t>(value & ~kKorrEeSelect));
    KopDelayMicroseconds(10);
    KorrEeWrite(handle, static_cast<uint8_t>(value | kKorrEeSelect));
}

void _KopKorrEepromClock(KOP_ADAPTER_HANDLE handle) {
    const uint8_t value = KorrEeRead(handle);
    KorrEeWrite(handle, static_cast<uint8_t>(value | kKorrEeClock));
    KopDelayMicroseconds(5);
    KorrEeWrite(handle, static_cast<uint8_t>(value & ~kKorrEeClock));
    KopDelayMicroseconds(5);
}

// Sends the lowest count bits, highest first, by moving them to the top of a 16-bit field and
// testing bit 15. For value 0x6 and count 3, 6 << 13 is 0xC000, which sends 1, 1, 0. The count
// must not exceed 16, or 16 - count wraps around.
void _KopKorrEepromShiftOut(KOP_ADAPTER_HANDLE handle, uint32_t value, uint32_t count) {
    if (count == 0) return;
    uint32_t bits = (value << (16 - count)) & 0xFFFF;
    for (uint32_t i = 0; i < count; ++i, bits <<= 1) {
        uint8_t control = KorrEeRead(handle);
        control = (bits & 0x8000) != 0 ? static_cast<uint8_t>(control | kKorrEeDataIn)
                                       : static_cast<uint8_t>(control & ~kKorrEeDataIn);
        // Data must be stable before the clock rises, because the EEPROM takes the bit on the
        // rising edge.
        KorrEeWrite(handle, control);
        KopDelayMicroseconds(5);
        KorrEeWrite(handle, static_cast<uint8_t>(control | kKorrEeClock));
        KopDelayMicroseconds(5);
        KorrEeWrite(handle, static_cast<uint8_t>(control & ~kKorrEeClock));
        KopDelayMicroseconds(5);
    }
}

// Writes the whole control byte, 0x01 and then 0, instead of changing single bits. The select line
// therefore goes low with the first write, and a caller must raise it again before the next
// command.
uint16_t _KopKorrEepromShiftIn16(KOP_ADAPTER_HANDLE handle) {
    uint16_t value = 0;
    for (uint32_t i = 0; i < 16; ++i) {
        KorrEeWrite(handle, kKorrEeClock);
        KopDelayMicroseconds(5);
        value = static_cast<uint16_t>(value << 1 | ((KorrEeRead(handle) & kKorrEeDataOut) != 0 ? 1 : 0));
        KorrEeWrite(handle, 0);
        KopDelayMicroseconds(5);
    }
    return value;
}

// A new select pulse makes the EEPROM show its state on data out: low while it programs, high when
// done. Select is still high on return, so a command can follow directly. The return looks the
// same after a timeout.
void _KopKorrEepromWaitReady(KOP_ADAPTER_HANDLE handle) {
    _KopKorrEepromSelect(handle);
    for (uint32_t i = 0; i < kKorrEeReadyPolls; ++i) {
        KopDelayMicroseconds(5);
        if ((KorrEeRead(handle) & kKorrEeDataOut) != 0) return;
        KopDelayMicroseconds(5);
    }
}

void _KopKorrEepromStandby(KOP_ADAPTER_HANDLE handle) {
    const uint8_t value = KorrEeRead(handle);
    KorrEeWrite(handle, static_cast<uint8_t>(value & ~(kKorrEeSelect | kKorrEeDataIn)));
    // The clock helper reads the register again, so this closing pulse runs with select and data
    // in still low.
    _KopKorrEepromClock(handle);
}

namespace {

void KorrEeStart(KOP_ADAPTER_HANDLE handle) {
    // 0xF2 clears the clock and both data bits and keeps select and the upper four bits, so the
    // select pulse begins with the clock low.
    KorrEeWrite(handle, static_cast<uint8_t>(KorrEeRead(handle) & 0xF2));
    _KopKorrEepromSelect(handle);
}

// The EEPROM's size in words: the one measured at open, else measured now. A word access with the
// address width of another size would read, or write over, a different word.
uint32_t KorrEeWords(KOP_ADAPTER_HANDLE handle) {
    // The state is used unchecked; callers must have tested it for null.
    const uint16_t measured = _KopKorrGetFamilyState(handle)->EepromSize;
    if (measured != 0) return measured;
    uint32_t words = 0;
    _KopKorrGetEepromSize(handle, &words);
    // A size measured here is not stored, so without a size from open every word access measures
    // again. If measuring fails, 0 is returned and any word index is out of range.
    return words;
}

}  // namespace

// Finds the address width by sending a read command (binary 110) and then zero address bits until
// the EEPROM pulls data out low, its sign that the address is complete. The size doubles per bit:
// low after 6 bits gives 64 words, after 8 bits 256.
uint32_t _KopKorrGetEepromSize(KOP_ADAPTER_HANDLE handle, uint32_t* size_words) {
    if (size_words == nullptr) return KOP_INVALID_PARAMETER;
    if (_KopKorrGetFamilyState(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    uint32_t size = 1;
    KorrEeStart(handle);
    _KopKorrEepromShiftOut(handle, 0x6, 3);
    for (;;) {
        size *= 2;
        uint8_t control = static_cast<uint8_t>((KorrEeRead(handle) & ~kKorrEeDataIn) | kKorrEeDataOut);
        KorrEeWrite(handle, control);
        KopDelayMicroseconds(5);
        _KopKorrEepromClock(handle);
        // The ninth pass makes the size 512; this stops the loop when no EEPROM answers, and 256
        // is reported.
        if (size > 256) {
            size = 256;
            break;
        }
        if ((KorrEeRead(handle) & kKorrEeDataOut) == 0) break;
    }
    _KopKorrEepromShiftIn16(handle);
    _KopKorrEepromStandby(handle);
    *size_words = size;
    return KOP_SUCCESS;
}

uint32_t _KopKorrReadEeprom16(KOP_ADAPTER_HANDLE handle, uint32_t word, uint16_t* value) {
    if (value == nullptr || _KopKorrGetFamilyState(handle) == nullptr) return KOP_INVALID_PARAMETER;
    const uint32_t size = KorrEeWords(handle);
    // ShiftOut cuts an address to its width, so word 64 of a 64-word EEPROM (64 << 10, masked to
    // 16 bits) would silently become word 0.
    if (word >= size) return KOP_EEPROM_INDEX_BAD_OUT_RANGE;
    KorrEeStart(handle);
    _KopKorrEepromShiftOut(handle, 0x6, 3);
    _KopKorrEepromShiftOut(handle, word, KorrEeAddressBits(size));
    uint16_t data = 0;
    for (uint32_t i = 0; i < 16; ++i) {
        uint8_t control = KorrEeRead(handle);
        KorrEeWrite(handle, static_cast<uint8_t>(control | kKorrEeClock));
        KopDelayMicroseconds(5);
        // The bit is sampled while the clock is high. Unlike _KopKorrEepromShiftIn16, this loop
        // changes the clock bit alone, so select stays high for all 16 bits.
        control = KorrEeRead(handle);
        data = static_cast<uint16_t>(data << 1 | ((control & kKorrEeDataOut) != 0 ? 1 : 0));
        KopDelayMicroseconds(5);
        KorrEeWrite(handle, static_cast<uint8_t>(control & ~kKorrEeClock));
        KopDelayMicroseconds(5);
    }
    _KopKorrEepromStandby(handle);
    *value = data;
    return KOP_SUCCESS;
}

uint32_t _KopKorrWriteEeprom16(KOP_ADAPTER_HANDLE handle, uint32_t word, uint16_t value) {
    if (_KopKorrGetFamilyState(handle) == nullptr) return KOP_INVALID_PARAMETER;
    const uint32_t size = KorrEeWords(handle);
    if (word >= size) return KOP_EEPROM_INDEX_BAD_OUT_RANGE;
    const uint32_t bits = KorrEeAddressBits(size);
    KorrEeStart(handle);
    // Start bit 1, opcode 00 and leading address bits 11 form the Microwire write enable command:
    // 9 bits for a 6-bit address, 11 bits for an 8-bit one. Without it the EEPROM ignores writes.
    _KopKorrEepromShiftOut(handle, bits == 6 ? 0x130 : 0x4C0, bits + 3);
    _KopKorrEepromSelect(handle);
    _KopKorrEepromWaitReady(handle);
    // Binary 101 is start bit and write opcode. No select pulse is needed here, because the wait
    // above left select freshly raised.
    _KopKorrEepromShiftOut(handle, 0x5, 3);
    _KopKorrEepromShiftOut(handle, word, bits);
    _KopKorrEepromShiftOut(handle, value, 16);
    // The wait begins by dropping select, and that edge starts the programming of the word just
    // shifted in.
    _KopKorrEepromWaitReady(handle);
    _KopKorrEepromSelect(handle);
    // Same form with leading address bits 00: write disable, which protects the contents until the
    // next enable.
    _KopKorrEepromShiftOut(handle, bits == 6 ? 0x10F : 0x43C, bits + 3);
    _KopKorrEepromWaitReady(handle);
    _KopKorrEepromStandby(handle);
    return KOP_SUCCESS;
}

uint32_t _KopKorrWriteEepromImage(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t words, uint8_t include_mac,
                                  uint16_t* old_image) {
    if (_KopKorrGetFamilyState(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (image == nullptr) return KOP_EEPROM_IMAGE_BAD;
    uint32_t size = 0;
    KopGetEepromSize(handle, &size);
    const uint32_t count = size < words ? size : words;
    // Words 0 to 2 hold the MAC address, as _KopKorrReadAdapterMacAddress shows, and are skipped
    // unless the caller asks for them.
    for (uint32_t i = include_mac != 0 ? 0 : 3; i < count; ++i) {
        // Unchanged words are not programmed again. An old image must be as long as the range
        // written.
        if (old_image != nullptr && old_image[i] == image[i]) continue;
        _KopKorrWriteEeprom16(handle, i, image[i]);
    }
    return KopUpdateManageabilityCrcsAndChecksum(handle);
}

namespace {

// The 16-bit sum of words 0 to size - 2; false when the size was never measured.
bool KorrEeSum(KOP_ADAPTER_HANDLE handle, uint16_t* sum) {
    KopKorrFamilyState* s = _KopKorrGetFamilyState(handle);
    if (s == nullptr || s->EepromSize < 2) return false;
    uint16_t total = 0;
    for (uint32_t i = 0; i + 1 < s->EepromSize; ++i) {
        uint16_t word = 0;
        _KopKorrReadEeprom16(handle, i, &word);
        // The sum wraps at 16 bits on purpose; the checksum is defined modulo 65536.
        total = static_cast<uint16_t>(total + word);
    }
    *sum = total;
    return true;
}

}  // namespace

uint32_t _KopKorrUpdateEepromChecksum(KOP_ADAPTER_HANDLE handle) {
    KopKorrFamilyState* s = _KopKorrGetFamilyState(handle);
    if (s == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    uint16_t sum = 0;
    // Without a measured size the checksum word is unknown: nothing is written.
    if (!KorrEeSum(handle, &sum)) return KOP_EEPROM_INDEX_BAD_OUT_RANGE;
    // The last word makes the whole EEPROM add up to 0xBABA. For a sum of 0xC000 it becomes
    // 0xFABA, and 0xC000 + 0xFABA is 0x1BABA, cut to 0xBABA.
    _KopKorrWriteEeprom16(handle, static_cast<uint32_t>(s->EepromSize) - 1, static_cast<uint16_t>(0xBABA - sum));
    uint16_t word0 = 0;
    _KopKorrReadEeprom16(handle, 0, &word0);
    return KOP_SUCCESS;
}

// Gives the value that _KopKorrUpdateEepromChecksum would store, without writing to the EEPROM.
uint32_t _KopKorrCalculateEepromChecksum(KOP_ADAPTER_HANDLE handle, uint16_t* checksum) {
    if (checksum == nullptr) return KOP_INVALID_PARAMETER;
    if (_KopKorrGetFamilyState(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    uint16_t sum = 0;
    if (!KorrEeSum(handle, &sum)) return KOP_EEPROM_INDEX_BAD_OUT_RANGE;
    *checksum = static_cast<uint16_t>(0xBABA - sum);
    return KOP_SUCCESS;
}

namespace {

uint32_t KorrEeGeneration(KOP_ADAPTER_HANDLE handle) {
    KOP_ADAPTER_STRUCTURE* a = KopGetAdapterStructure(handle);
    if (a == nullptr) return 0;
    KOP_KORR_DEVICE_ROW row{};
    _KopKorrLookupDeviceId(a->Ids.DeviceId, &row);
    return row.Generation;
}

}  // namespace

uint32_t _KopKorrGetAsfEepromSupport(KOP_ADAPTER_HANDLE handle) { return KorrEeGeneration(handle) >= 5 ? 1 : 0; }

uint32_t _KopKorrEvaluateManageabilityCrcs(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t words, uint8_t update) {
    // Boards below generation 5 have nothing to evaluate, so this is a success and the image is
    // not touched.
    if (KorrEeGeneration(handle) < 5) return KOP_SUCCESS;
    return _KopEvaluateAsf1Crc(handle, image, words, 0xF7, 0x80, update);
}

uint32_t _KopKorrGetEepromVersion(KOP_ADAPTER_HANDLE handle, char* text) {
    if (KopGetAdapterStructure(handle) == nullptr || text == nullptr) return KOP_INVALID_PARAMETER;
    return KOP_NOT_IMPLEMENTED;
}

bool _KopKorrIsEepromWord13Valid(KOP_ADAPTER_HANDLE handle) {
    uint16_t word = 0;
    // The top two bits must be exactly 10: 0x8123 passes, while 0xC123, an erased 0xFFFF and 0 do
    // not. A failed read counts as not valid.
    return _KopKorrReadEeprom16(handle, 13, &word) == KOP_SUCCESS && (word & 0xC000) == 0x8000;
}

uint32_t _KopKorrReadAdapterMacAddress(KOP_ADAPTER_HANDLE handle, uint8_t* address) {
    if (address == nullptr) return KOP_INVALID_PARAMETER;
    for (uint32_t i = 0; i < 3; ++i) {
        uint16_t word = 0;
        KopReadEeprom16(handle, i, &word);
        KopDebugPrint(kKorrEeDebug, "%d) offset = %d, EepromWord = %04X\n", i * 2, i, word);
        // The low byte comes first: word 0 = 0x1200 gives address[0] = 0x00 and address[1] = 0x12.
        // The buffer must hold 6 bytes.
        address[i * 2] = static_cast<uint8_t>(word);
        address[i * 2 + 1] = static_cast<uint8_t>(word >> 8);
    }
    KopDebugPrint(kKorrEeDebug, "_KopKorrReadAdapterMacAddress: MacAddress = %02X-%02X-%02X-%02X-%02X-%02X\n",
                  address[0], address[1], address[2], address[3], address[4], address[5]);
    return KOP_SUCCESS;
}
