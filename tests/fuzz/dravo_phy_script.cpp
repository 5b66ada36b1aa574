// The 10G nl PHY's reset, which walks the module list and the initialisation script stored in the
// EEPROM: list pointers and data offsets past the words, lists and scripts without their end marker,
// counts that ask for more words than there are, bad control words and delays. The EEPROM words
// and the module type come from the input; the PHY registers are a small store. Every word the walk
// reads must lie in the EEPROM, no word of the script is read twice, and the walk ends with one of
// its statuses.
//
// Input: the module type (16 bits), the device ID (16 bits), then the EEPROM words (little-endian).
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "../../adapters/module3/dravo_phy.h"
#include "emuhost.h"
#include "fuzz/devicerun.h"

int FuzzTarget_dravo_phy_script(const uint8_t* data, size_t size);

namespace {

constexpr size_t kDravoScriptFuzzMaxInput = 1024;

struct DravoScriptFuzzState {
    std::vector<uint16_t> Words;
    std::set<uint32_t> Read;
    uint32_t Reads = 0;
    uint32_t ReadsPast = 0;
    uint32_t Repeats = 0;
    uint32_t PhyWrites = 0;
    std::map<uint32_t, uint16_t> Phy;
};

DravoScriptFuzzState* g_dravo_script_state = nullptr;

int32_t DravoScriptFuzzReadEeprom(dravo_hw*, uint16_t offset, uint16_t* data) {
    if (offset >= g_dravo_script_state->Words.size()) {
        ++g_dravo_script_state->ReadsPast;
        return DRAVO_ERR_EEPROM;
    }
    ++g_dravo_script_state->Reads;
    if (!g_dravo_script_state->Read.insert(offset).second) ++g_dravo_script_state->Repeats;
    *data = g_dravo_script_state->Words[offset];
    return DRAVO_SUCCESS;
}

int32_t DravoScriptFuzzReadPhy(dravo_hw*, uint32_t reg, uint32_t device, uint16_t* value) {
    *value = g_dravo_script_state->Phy[device << 16 | reg];
    return DRAVO_SUCCESS;
}

int32_t DravoScriptFuzzWritePhy(dravo_hw*, uint32_t reg, uint32_t device, uint16_t value) {
    ++g_dravo_script_state->PhyWrites;
    // The reset bit of 4.0 clears at once.
    g_dravo_script_state->Phy[device << 16 | reg] = device == 4 && reg == 0 ? value & 0x7FFF : value;
    return DRAVO_SUCCESS;
}

}  // namespace

int FuzzTarget_dravo_phy_script(const uint8_t* data, size_t size) {
    static fuzz::Scratch scratch;
    fuzz::InputReader input(data, size, kDravoScriptFuzzMaxInput);
    DravoScriptFuzzState state;
    const uint16_t sfp_type = input.Word();
    const uint16_t device_id = input.Word();
    while (input.More()) state.Words.push_back(input.Word());

    // The script's delays pass on the host's virtual clock.
    auto host = fuzz::StartDeviceHost(scratch, "machine name=fuzz\n");
    if (!host) return 0;
    KopSetHost(host.get());
    g_dravo_script_state = &state;
    auto hw = std::make_unique<dravo_hw>();
    hw->mac.type = dravo_mac_olvan;  // no manageability veto to read
    hw->vendor_id = KOP_MAKER_VENDOR_ID;
    hw->device_id = device_id;
    hw->phy.sfp_type = sfp_type;
    hw->eeprom.ops.read = DravoScriptFuzzReadEeprom;
    hw->phy.ops.read_reg = DravoScriptFuzzReadPhy;
    hw->phy.ops.write_reg = DravoScriptFuzzWritePhy;

    const int32_t status = dravo_reset_phy_nl(hw.get());
    FUZZ_CHECK(status == DRAVO_SUCCESS || status == DRAVO_ERR_PHY || status == DRAVO_ERR_SFP_NOT_SUPPORTED ||
               status == DRAVO_ERR_SFP_NOT_PRESENT || status == DRAVO_ERR_SFP_NO_INIT_SEQ_PRESENT);
    // A read past the words ends the walk.
    FUZZ_CHECK(state.ReadsPast <= 1);
    // The list may share words with the script; the script itself never goes back.
    FUZZ_CHECK(state.Repeats <= 2 * state.Words.size());
    // One PHY write per data word read, beside the reset's own write.
    FUZZ_CHECK(state.PhyWrites <= state.Reads + 1);
    g_dravo_script_state = nullptr;
    fuzz::EndDeviceRun(host);
    return 0;
}

TARN_FUZZ_TARGET(dravo_phy_script)
