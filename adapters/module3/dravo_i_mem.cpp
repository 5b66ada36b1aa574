// Adapter module 3: the packet buffer memory (FIFO) read and written dword by dword through its two
// indirect windows, the descriptor cache read the same way, the ULT fuse data decoded into its
// fields, and the thermal sensor data.
#include <cstring>
#include <iterator>

#include "dravo_api.h"
#include "dravo_i.h"
#include "dravo_i_mem.h"
#include "kop.h"

namespace {

// Gives diagnostic access to on-chip memories that are reached through address and data registers.
// An accessor checks its index against the sizes in the family state or a table, selects a line
// through an address or control register, then moves one dword through a data register. Receive
// and transmit parts form one continuous index space, receive first, and the matching window is
// chosen from the index. The fuse readers join two registers into a 64-bit value and cut bit
// fields from it. The windows are shared hardware state, so a select and its data access belong
// together.
constexpr uint32_t kMemBadAccess = 1;

// FIFO windows: control register, data registers at control + 0x10 + (byte address mod stride).
constexpr uint32_t kFifoFirstControl = 0x03600;
constexpr uint32_t kFifoSecondControl = 0x0C600;
constexpr uint32_t kFifoDataOffset = 0x10;
// Keeps bits 4 to 18 of a byte address, so a line number is a multiple of 16 bytes; the dropped
// low bits go into the choice of data register.
constexpr uint32_t kFifoLineMask = 0x7FFF0;
constexpr uint32_t kFifoRead = 0x40000000;
constexpr uint32_t kFifoWrite = 0x80000000;
constexpr uint32_t kFifoOlvanFirstStride = 16, kFifoOlvanSecondStride = 16;
constexpr uint32_t kFifoFirstStride = 32, kFifoSecondStride = 16;

// Descriptor cache, olvan: control and data registers of the two parts.
constexpr uint32_t kCacheOlvanFirstControl = 0x02F08, kCacheOlvanFirstData = 0x02F10;
constexpr uint32_t kCacheOlvanSecondControl = 0x07F08, kCacheOlvanSecondData = 0x07F10;
// Preserves bits 0 to 10 and 24 to 31 of the control register, leaving out the index field and the
// busy bit, which each command sets anew.
constexpr uint32_t kCacheOlvanKeep = 0xFF0007FF;
// The second control register additionally keeps its bit 22.
constexpr uint32_t kCacheOlvanSecondKeep = 0x400000;
constexpr uint32_t kCacheOlvanIndexShift = 9;
// Leaves out the busy bit, and bits 9 and 10, where the two lowest index bits land after the
// shift; those two pick the data register instead.
constexpr uint32_t kCacheOlvanIndexMask = 0xFF7FF800;
constexpr uint32_t kCacheOlvanBusy = 0x800000;
constexpr uint32_t kCacheOlvanPolls = 10;
constexpr uint32_t kCacheOlvanPollUs = 10;

// Descriptor cache, nerit and later: the internal-memory window for the first 540 entries, the
// transmit cache window for the rest.
constexpr uint32_t kCacheInternalEntries = 540;
constexpr uint32_t kCacheInternalAddress = 0x02F30, kCacheInternalData = 0x02F34;
constexpr uint32_t kCacheInternalIndexMask = 0x3DFF;
constexpr uint32_t kCacheInternalSelect = 0x200;
constexpr uint32_t kCacheInternalWaitUs = 10;
constexpr uint32_t kCacheTxAddress = 0x082CC, kCacheTxData = 0x082B0;
constexpr uint32_t kCacheTxReady = 0x80000000;
constexpr uint32_t kCacheTxPolls = 100;

// ULT fuses, low word first.
constexpr uint32_t kUltOlvanLow = 0x16004, kUltOlvanHigh = 0x16008;
constexpr uint32_t kUltLow = 0x1603C, kUltHigh = 0x16040;
constexpr uint8_t kUltField2Lowest = 6, kUltField2Highest = 12;

constexpr uint32_t kThermalBytes = 12;

// Internal memories by type (1-11): entries and entry width in dwords; type 9 has none.
struct InternalMemory {
    uint32_t entries;
    uint32_t width;
};
// The type is the array position, so the zero rows for 0 and 9 must stay in place. Their entry
// count of 0 makes the reader refuse each index before it divides by the width.
constexpr InternalMemory kInternalMemories[] = {
    {0, 0}, {540, 4}, {336, 7}, {128, 4}, {2304, 9}, {32, 4}, {256, 4}, {2560, 5}, {128, 4}, {0, 0}, {1024, 8}, {256, 8},
};

KopDravoFamilyState* MemState(KOP_ADAPTER_HANDLE handle) { return _KopDravoGetValidFamilyState(handle); }

// Bits [low, low + width) of a value, their order reversed.
uint32_t UltField(uint64_t raw, uint32_t low, uint32_t width) {
    // The mask is built in 64 bits, and the field may cross from the low fuse word into the high
    // one.
    const uint32_t bits = static_cast<uint32_t>((raw >> low) & ((uint64_t{1} << width) - 1));
    return KopReverseBits(bits, width);
}

// Which FIFO window an address lies in: its control register, stride and the address within it.
struct FifoLine {
    uint32_t control;
    uint32_t line;
    uint32_t data;
};

bool FifoLocate(KOP_ADAPTER_HANDLE handle, uint32_t dword_address, uint32_t first_stride, uint32_t second_stride,
                FifoLine& out) {
    const KopDravoFamilyState* state = MemState(handle);
    if (state == nullptr) return false;
    // Widened before multiplying: dword address 0x40000000 would otherwise wrap to byte 0 and pass
    // the range check.
    const uint64_t byte_address = uint64_t{dword_address} * 4;
    const uint64_t first = state->rx_packet_buffer_size;
    if (byte_address >= first + state->tx_packet_buffer_size) return false;
    uint32_t address = static_cast<uint32_t>(byte_address);
    uint32_t stride = first_stride;
    out.control = kFifoFirstControl;
    if (byte_address >= first) {
        // The second window counts from its own start, so the size of the receive part comes off
        // first.
        address -= static_cast<uint32_t>(first);
        stride = second_stride;
        out.control = kFifoSecondControl;
    }
    out.line = address & kFifoLineMask;
    // nerit addresses its second region's lines in units of half a line.
    if (handle->MacType == KOP_DRAVO_FAMILY_NERIT && out.control == kFifoSecondControl) out.line <<= 1;
    out.data = out.control + kFifoDataOffset + address % stride;
    return true;
}

uint32_t ReadFifo(KOP_ADAPTER_HANDLE handle, uint32_t dword_address, uint32_t* value, uint32_t first_stride,
                  uint32_t second_stride) {
    FifoLine at{};
    if (value == nullptr || !FifoLocate(handle, dword_address, first_stride, second_stride, at)) return kMemBadAccess;
    // The line has to be selected with the read bit before the data register is read, or the data
    // would belong to an earlier selection.
    KopWriteMacRegister32(handle, at.control, at.line | kFifoRead);
    *value = 0;
    KopReadMacRegister32(handle, at.data, value);
    return KOP_SUCCESS;
}

uint32_t WriteFifo(KOP_ADAPTER_HANDLE handle, uint32_t dword_address, uint32_t value, uint32_t first_stride,
                   uint32_t second_stride) {
    FifoLine at{};
    if (!FifoLocate(handle, dword_address, first_stride, second_stride, at)) return kMemBadAccess;
    // The line is selected and the data register filled first; the write bit goes out last, so
    // that the command finds the new dword in place.
    KopWriteMacRegister32(handle, at.control, at.line);
    KopWriteMacRegister32(handle, at.data, value);
    KopWriteMacRegister32(handle, at.control, at.line | kFifoWrite);
    return KOP_SUCCESS;
}

uint32_t ReadRegister(KOP_ADAPTER_HANDLE handle, uint32_t offset) {
    // A register read that stores nothing yields 0 here, since the status is not passed on.
    uint32_t value = 0;
    KopReadMacRegister32(handle, offset, &value);
    return value;
}

// Reads the two fuse words; false when the value is all zero.
bool ReadUlt(KOP_ADAPTER_HANDLE handle, uint32_t low, uint32_t high, KOP_ULT_DATA* data) {
    // The high word is widened before the shift, which binds tighter than the OR. On an all-zero
    // result the caller's structure is left untouched.
    const uint64_t raw = ReadRegister(handle, low) | uint64_t{ReadRegister(handle, high)} << 32;
    if (raw == 0) return false;
    data->Raw = raw;
    data->Field1 = static_cast<uint8_t>(UltField(raw, 0, 2));
    // With raw bits 5 to 2 equal to 0011, the reversed field is 1100, or 12, the highest value
    // that UltResult accepts.
    data->Field2 = static_cast<uint8_t>(UltField(raw, 2, 4));
    data->Field3 = static_cast<uint8_t>(UltField(raw, 6, 6));
    return true;
}

// Called last by both decoders. If Field2 lies outside 6 to 12, the decoded fields stay in the
// structure but Valid is not set, so a caller should go by the status.
uint32_t UltResult(KOP_ULT_DATA* data) {
    if (data->Field2 < kUltField2Lowest || data->Field2 > kUltField2Highest) return KOP_NOT_IMPLEMENTED;
    data->Valid = 1;
    return KOP_SUCCESS;
}

}  // namespace

// The size is in bytes, whereas the range and access functions count dwords.
uint32_t _KopDravoGetFifoSize(KOP_ADAPTER_HANDLE handle) {
    const KopDravoFamilyState* state = MemState(handle);
    return state == nullptr ? 0 : state->rx_packet_buffer_size + state->tx_packet_buffer_size;
}

uint32_t _KopDravoGetFifoRange(KOP_ADAPTER_HANDLE handle, uint32_t type, uint32_t* first_dword, uint32_t* end_dword) {
    const KopDravoFamilyState* state = MemState(handle);
    if (state == nullptr || first_dword == nullptr || end_dword == nullptr) return kMemBadAccess;
    const uint32_t first = state->rx_packet_buffer_size;
    // Type 0 selects the receive part and other types the transmit part. The end is exclusive:
    // with 0x80000 and 0x28000 bytes the ranges are 0 to 0x20000 and 0x20000 to 0x2A000.
    if (type == 0) {
        *first_dword = 0;
        *end_dword = first >> 2;
        return KOP_SUCCESS;
    }
    *first_dword = first >> 2;
    *end_dword = (first + state->tx_packet_buffer_size) >> 2;
    // The range has already been stored when types 3 and 4 are turned down, so the outputs change
    // even with this status.
    return type == 3 || type == 4 ? KOP_NOT_IMPLEMENTED : KOP_SUCCESS;
}

uint32_t _KopDravoOlvanReadFifo32(KOP_ADAPTER_HANDLE handle, uint32_t dword_address, uint32_t* value) {
    return ReadFifo(handle, dword_address, value, kFifoOlvanFirstStride, kFifoOlvanSecondStride);
}

uint32_t _KopDravoNeritReadFifo32(KOP_ADAPTER_HANDLE handle, uint32_t dword_address, uint32_t* value) {
    return ReadFifo(handle, dword_address, value, kFifoFirstStride, kFifoSecondStride);
}

uint32_t _KopDravoOlvanWriteFifo32(KOP_ADAPTER_HANDLE handle, uint32_t dword_address, uint32_t value) {
    return WriteFifo(handle, dword_address, value, kFifoOlvanFirstStride, kFifoOlvanSecondStride);
}

uint32_t _KopDravoNeritWriteFifo32(KOP_ADAPTER_HANDLE handle, uint32_t dword_address, uint32_t value) {
    return WriteFifo(handle, dword_address, value, kFifoFirstStride, kFifoSecondStride);
}

uint32_t _KopDravoGetDescriptorCacheSize(KOP_ADAPTER_HANDLE handle) {
    const KopDravoFamilyState* state = MemState(handle);
    return state == nullptr ? 0 : state->rx_descriptor_cache_size + state->tx_descriptor_cache_size;
}

uint32_t _KopDravoGetDescriptorCacheRange(KOP_ADAPTER_HANDLE handle, uint32_t type, uint32_t* first_dword,
                                          uint32_t* end_dword) {
    const KopDravoFamilyState* state = MemState(handle);
    if (state == nullptr || first_dword == nullptr || end_dword == nullptr) return kMemBadAccess;
    // The sizes are in bytes and the results in dwords, with an exclusive end that matches the
    // index check of the two cache readers.
    const uint32_t first = state->rx_descriptor_cache_size;
    *first_dword = type == 0 ? 0 : first / 4;
    *end_dword = type == 0 ? first / 4 : (first + state->tx_descriptor_cache_size) / 4;
    return KOP_SUCCESS;
}

uint32_t _KopOlvanReadDescriptorCache32(KOP_ADAPTER_HANDLE handle, uint32_t index, uint32_t* value) {
    const KopDravoFamilyState* state = MemState(handle);
    if (value == nullptr || state == nullptr) return kMemBadAccess;
    if (index >= (state->rx_descriptor_cache_size + state->tx_descriptor_cache_size) / 4) return kMemBadAccess;
    const uint32_t first_entries = state->rx_descriptor_cache_size / 4;
    uint32_t control = kCacheOlvanFirstControl;
    uint32_t data = kCacheOlvanFirstData;
    uint32_t keep = kCacheOlvanKeep;
    if (index >= first_entries) {
        // The second part has its own control and data registers and counts from 0 again.
        index -= first_entries;
        control = kCacheOlvanSecondControl;
        data = kCacheOlvanSecondData;
        keep |= kCacheOlvanSecondKeep;
    }
    const uint32_t command =
        (ReadRegister(handle, control) & keep) | ((index << kCacheOlvanIndexShift) & kCacheOlvanIndexMask) |
        kCacheOlvanBusy;
    KopWriteMacRegister32(handle, control, command);
    // Waits for the hardware to drop the busy bit set by the command; the polling is bounded at
    // about 100 microseconds, so a stuck bit cannot hang the caller.
    for (uint32_t poll = 0; poll < kCacheOlvanPolls; ++poll) {
        if ((ReadRegister(handle, control) & kCacheOlvanBusy) == 0) break;
        KopDelayMicroseconds(kCacheOlvanPollUs);
    }
    *value = ReadRegister(handle, data + 4 * (index % 4));
    return KOP_SUCCESS;
}

uint32_t _KopNeritReadDescriptorCache32(KOP_ADAPTER_HANDLE handle, uint32_t index, uint32_t* value) {
    const KopDravoFamilyState* state = MemState(handle);
    if (value == nullptr || state == nullptr) return kMemBadAccess;
    if (index >= (state->rx_descriptor_cache_size + state->tx_descriptor_cache_size) / 4) return kMemBadAccess;
    if (index < kCacheInternalEntries) {
        KopWriteMacRegister32(handle, kCacheInternalAddress,
                              ((index & 2) << 9) | ((index >> 2) & kCacheInternalIndexMask) | kCacheInternalSelect);
        // This window is given a fixed wait instead of a ready bit to poll.
        KopDelayMicroseconds(kCacheInternalWaitUs);
        *value = ReadRegister(handle, kCacheInternalData);
        return KOP_SUCCESS;
    }
    const uint32_t entry = index - state->rx_descriptor_cache_size / 4;
    KopWriteMacRegister32(handle, kCacheTxAddress, entry / 4);
    // The ready bit appears in the same register that took the address. The delay precedes each
    // look, and the loop gives up after about 100 microseconds.
    for (uint32_t poll = 0; poll < kCacheTxPolls; ++poll) {
        KopDelayMicroseconds(1);
        if ((ReadRegister(handle, kCacheTxAddress) & kCacheTxReady) != 0) break;
    }
    *value = ReadRegister(handle, kCacheTxData + 4 * (entry % 4));
    return KOP_SUCCESS;
}

uint32_t _KopDravoGetUltData(KOP_ADAPTER_HANDLE handle, KOP_ULT_DATA* data) {
    if (data == nullptr || MemState(handle) == nullptr) return kMemBadAccess;
    if (!ReadUlt(handle, kUltOlvanLow, kUltOlvanHigh, data)) return KOP_NOT_IMPLEMENTED;
    const uint64_t raw = data->Raw;
    data->Field4 = UltField(raw, 12, 10);
    // These 14 bits, 22 to 35, span both fuse words. Because of the reversal the low four bits of
    // the result come from raw bits 32 to 35, and the upper ten from bits 22 to 31.
    const uint32_t wide = UltField(raw, 22, 14);
    data->Field5 = wide >> 4;
    data->Field6 = static_cast<uint8_t>(wide & 0xF);
    // Bit 6 of the two 7-bit fields of the high word is a flag of its own.
    const uint32_t f7 = UltField(raw, 32 + 4, 7);
    const uint32_t f8 = UltField(raw, 32 + 11, 7);
    // After the reversal, bit 6 is the lowest raw bit of the field: bit 36 for FlagA and bit 43
    // for FlagB.
    data->FlagA = static_cast<uint8_t>((f7 >> 6) & 1);
    data->Field7 = static_cast<uint8_t>(f7 & 0x3F);
    data->FlagB = static_cast<uint8_t>((f8 >> 6) & 1);
    data->Field8 = static_cast<uint8_t>(f8 & 0x3F);
    data->Field9 = static_cast<uint8_t>((raw >> (32 + 18)) & 1);
    return UltResult(data);
}

// Shares the first three fields and the final check with the other decoder, but places the rest
// differently: the flags are read directly from raw bits 12 and 19, just below the six-bit fields
// they accompany.
uint32_t _KopDravoNeritGetUltData(KOP_ADAPTER_HANDLE handle, KOP_ULT_DATA* data) {
    if (data == nullptr || MemState(handle) == nullptr) return kMemBadAccess;
    if (!ReadUlt(handle, kUltLow, kUltHigh, data)) return KOP_NOT_IMPLEMENTED;
    const uint64_t raw = data->Raw;
    data->Field4 = UltField(raw, 26, 5);
    // Covers raw bits 31 to 56, one bit of the low word and 25 of the high word.
    data->Field5 = UltField(raw, 31, 26);
    data->Field7 = static_cast<uint8_t>(UltField(raw, 13, 6));
    data->FlagA = static_cast<uint8_t>((raw >> 12) & 1);
    data->Field8 = static_cast<uint8_t>(UltField(raw, 20, 6));
    data->FlagB = static_cast<uint8_t>((raw >> 19) & 1);
    data->Field9 = static_cast<uint8_t>((raw >> 63) & 1);
    return UltResult(data);
}

uint32_t _KopDravoReadThermalData(KOP_ADAPTER_HANDLE handle, uint8_t* data) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering _KopDravoReadThermalData\n");
    KopDravoFamilyState* state = MemState(handle);
    if (state == nullptr) return kMemBadAccess;
    // The sensor query runs before the pointer test, so a null buffer still causes the query and
    // then yields KOP_NOT_IMPLEMENTED.
    if (dravo_get_thermal_sensor_data(&state->hw) != 0 || data == nullptr) return KOP_NOT_IMPLEMENTED;
    static_assert(sizeof(state->hw.mac.thermal_sensor_data) == kThermalBytes);
    // The caller's buffer must hold 12 bytes; the assertion above ties that number to the size of
    // the source array.
    std::memcpy(data, state->hw.mac.thermal_sensor_data, kThermalBytes);
    return KOP_SUCCESS;
}

uint32_t _KopDravoGetInternalMemorySize(uint32_t type) {
    return type < std::size(kInternalMemories) ? kInternalMemories[type].entries : 0;
}

uint32_t _KopDravoReadInternalMemory(KOP_ADAPTER_HANDLE handle, uint32_t index, uint32_t type) {
    // A refused request returns 0, which a caller cannot tell from a stored zero. The size check
    // also rejects unknown types before the table is indexed for the width.
    if (index >= _KopDravoGetInternalMemorySize(type) || MemState(handle) == nullptr) return 0;
    const uint32_t width = kInternalMemories[type].width;
    KopWriteMacRegister32(handle, kCacheInternalAddress, ((index % width) << 9) | (type << 9) | (index / width));
    // The address register has just been written, so the window gets the same fixed wait as in the
    // nerit cache reader before its data is fetched.
    KopDelayMicroseconds(kCacheInternalWaitUs);
    return ReadRegister(handle, kCacheInternalData);
}
