// The 10G bypass controller's event-log clearing over a log the input makes up: the header's base
// and position, the controller EEPROM's bytes and a byte read that fails. The walk stays within 43
// entries, writes back only entries it found in use, each once, without their in-use mark, and ends
// with one of its statuses; after a failed byte read it writes nothing.
//
// Input: the header answer (32 bits), the byte read that fails (16 bits, counted from 1; 0 none),
// then the EEPROM's 256 bytes.
#include <array>
#include <memory>
#include <set>
#include <vector>

#include "../../adapters/module3/dravo_i.h"
#include "fuzz/devicerun.h"

int FuzzTarget_dravo_bypass_log(const uint8_t* data, size_t size);

namespace {

constexpr size_t kBypassLogFuzzMaxInput = 6 + 256;

struct BypassLogFuzzState {
    uint32_t Header = 0;
    uint32_t FailingRead = 0;
    uint32_t ByteReads = 0;
    std::array<uint8_t, 256> Eeprom{};
    std::vector<uint32_t> Writes;  // the write commands
    std::set<uint8_t> ReadAddresses;
};

BypassLogFuzzState* g_log = nullptr;

int32_t BypassLogFuzzExchange(dravo_hw*, uint32_t command, uint32_t* answer) {
    if ((command & 0x20010000) == 0x20010000) g_log->Writes.push_back(command);
    *answer = command == 0x80000100 ? g_log->Header : 0;
    return 0;
}

int32_t BypassLogFuzzReadByte(dravo_hw*, uint32_t address, uint8_t* value) {
    if (++g_log->ByteReads == g_log->FailingRead) return DRAVO_ERR_INVALID_ARGUMENT;
    g_log->ReadAddresses.insert(static_cast<uint8_t>(address));
    *value = g_log->Eeprom[address & 0xFF];
    return 0;
}

}  // namespace

int FuzzTarget_dravo_bypass_log(const uint8_t* data, size_t size) {
    fuzz::InputReader input(data, size, kBypassLogFuzzMaxInput);
    BypassLogFuzzState state;
    state.Header = input.Dword();
    state.FailingRead = input.Word();
    for (uint8_t& byte : state.Eeprom) byte = input.Byte();

    g_log = &state;
    auto hw = std::make_unique<dravo_hw>();
    hw->mac.type = dravo_mac_Tovik;
    hw->mac.ops.bypass_rw = BypassLogFuzzExchange;
    hw->mac.ops.bypass_rd_eep = BypassLogFuzzReadByte;
    const uint32_t status = _KopDravoClearBypassLogOn(hw.get());
    g_log = nullptr;

    FUZZ_CHECK(status == KOP_SUCCESS || status == KOP_FAILED_READ_EEPROM_EEPROM_IMAGE);
    FUZZ_CHECK(state.ByteReads <= 43 * 5);
    FUZZ_CHECK(state.Writes.size() <= 43);
    if (status != KOP_SUCCESS) FUZZ_CHECK(state.Writes.empty());
    std::set<uint8_t> written;
    for (uint32_t command : state.Writes) {
        const auto address = static_cast<uint8_t>(command >> 8);
        // The fourth byte of an entry that was read and found in use; it goes back without the mark.
        FUZZ_CHECK(state.ReadAddresses.count(address) == 1);
        FUZZ_CHECK(((state.Eeprom[address] >> 2) & 3) == 1);
        FUZZ_CHECK(((command >> 2) & 3) == 0);
        FUZZ_CHECK((command & 0xFFFF00FF) == (0xA0010000u | (state.Eeprom[address] & 0xFBu)));
        FUZZ_CHECK(written.insert(address).second);
    }
    return 0;
}

TARN_FUZZ_TARGET(dravo_bypass_log)
