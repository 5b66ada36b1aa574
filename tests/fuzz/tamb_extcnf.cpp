// The chipset-LAN extended PHY configuration loaded from an NVM whose words, pointer and entry count
// come from the input. On an opened gigabit port (emulated) whose record is set up as a chipset-LAN
// MAC with a rulo-family PHY, the load reads only words of its region (pointer to pointer + 2 x
// count) that the NVM holds, and gives the PHY flag back whatever happened.
//
// Input: the pointer field of EXTCNF_CTRL (2 bytes, its low 12 bits in dwords), the entry count (1
// byte), the MAC type (1 byte, 19-30 by its value modulo 12), the feature and EXTCNF_CTRL bits (1
// byte: bit 0 feature bit 0, bit 1 feature bit 27, bit 2 LCD write enable, bit 3 OEM write enable,
// bit 4 a rux_3 PHY), then the NVM's words (little-endian); at most 0x2400 words.
#include <vector>

#include "../../adapters/module0/mell_mokv_phy.h"
#include "../../adapters/module0/mell_osdep.h"
#include "../../adapters/module0/mell_phy.h"
#include "../../adapters/module0/tamb_i.h"
#include "devices/tamb/tambmodel.h"
#include "fuzz/devicerun.h"

int FuzzTarget_tamb_extcnf(const uint8_t* data, size_t size);

namespace {

constexpr size_t kTambExtcnfFuzzHeader = 2 + 1 + 1 + 1;
constexpr size_t kTambExtcnfFuzzMaxWords = 0x2400;

const char* const kTambExtcnfFuzzMachine =
    "machine name=fuzz pyx_driver=loaded\n"
    "function 0:3:0.0 vendor=0x7A4E device=0x0A04 subvendor=0x7A4E subdevice=0x0001 revision=1 model=tamb "
    "bar0=mem32:0xF0000000:0x20000 bar1=mem32:0xF0100000:0x10000 bar2=io:0xE000:0x20 caps=pm,msi,pcix@0xE4 "
    "driver=tambg unit=0\n";

struct TambExtcnfFuzzNvm {
    std::vector<uint16_t> Words;
    uint32_t First = 0, End = 0;  // the region the load may read
};
TambExtcnfFuzzNvm* g_tamb_extcnf = nullptr;

mell_result TambExtcnfFuzzRead(mell_hw* /*hw*/, uint16_t offset, uint16_t words, uint16_t* data) {
    FUZZ_CHECK(words == 1);
    FUZZ_CHECK(offset >= g_tamb_extcnf->First && offset < g_tamb_extcnf->End);
    if (words == 0 || uint32_t{offset} + words > g_tamb_extcnf->Words.size()) return MELL_ERR_NVM;
    for (uint16_t i = 0; i < words; ++i) data[i] = g_tamb_extcnf->Words[offset + i];
    return MELL_SUCCESS;
}

void TambExtcnfFuzzRun(KOP_ADAPTER_HANDLE handle, emu::EmuTambModel& model, fuzz::InputReader& input) {
    const uint16_t pointer = input.Word() & 0xFFF;
    const uint8_t count = input.Byte();
    const uint32_t mac_type = input.Byte() % 12 + mell_mokvlan;
    const uint8_t bits = input.Byte();
    TambExtcnfFuzzNvm nvm;
    while (input.More()) nvm.Words.push_back(input.Word());
    nvm.First = uint32_t{pointer} << 1;
    nvm.End = nvm.First + 2 * uint32_t{count};
    g_tamb_extcnf = &nvm;

    mell_hw& hw = _KopTambGetFamilyState(handle)->hw;
    hw.mac.type = mac_type;
    hw.phy.type = (bits & 0x10) != 0 ? mell_phy_rux_3 : mell_phy_merro_c;
    hw.phy.ops.acquire = mell_acquire_swflag_mokvlan_pyx;
    hw.phy.ops.release = mell_release_swflag_mokvlan_pyx;
    hw.phy.ops.read_reg_locked = mell_read_phy_reg_rulo_locked;
    hw.phy.ops.write_reg_locked = mell_write_phy_reg_rulo_locked;
    hw.nvm.ops.read = TambExtcnfFuzzRead;
    hw.nvm.word_size = static_cast<uint16_t>(nvm.Words.size());
    model.WriteDword(0x28, ((bits & 0x1) != 0 ? 0x1 : 0) | ((bits & 0x2) != 0 ? 0x08000000 : 0));
    model.WriteDword(MELL_EXTCNF_CTRL,
                     uint32_t{pointer} << 16 | ((bits & 0x4) != 0 ? 0x1 : 0) | ((bits & 0x8) != 0 ? 0x8 : 0));
    model.WriteDword(0xF08, uint32_t{count} << 16);
    (void)mell_sw_lcd_config_mokvlan(&hw);
    FUZZ_CHECK((model.ReadDword(MELL_EXTCNF_CTRL) & MELL_EXTCNF_CTRL_SWFLAG) == 0);
    g_tamb_extcnf = nullptr;
}

}  // namespace

int FuzzTarget_tamb_extcnf(const uint8_t* data, size_t size) {
    static fuzz::Scratch scratch;
    fuzz::InputReader input(data, size, kTambExtcnfFuzzHeader + 2 * kTambExtcnfFuzzMaxWords);
    fuzz::RunOnOpenedAdapter<emu::EmuTambModel>(
        scratch, kTambExtcnfFuzzMachine, KOP_INIT_OS_QUIET | KOP_INIT_OS_SKIP_VERSION_CHECK, 0,
        [&](KOP_ADAPTER_HANDLE handle, emu::EmuTambModel& model) { TambExtcnfFuzzRun(handle, model, input); });
    return 0;
}

TARN_FUZZ_TARGET(tamb_extcnf)
