// The 10G shared code's bit-banged EEPROM road on emulated nerit and olvan adapters, whose EEPROM sits
// on EEC's pins: the request/grant handshake and the EEPROM semaphore bit given back on every path,
// the ninth address bit in the opcode of 8-bit parts, chunked reads, the page-size detection and the
// write bursts, and the module's size detection by trial write over that road.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../adapters/module3/dravo_api.h"
#include "../adapters/module3/dravo_common_eeprom.h"
#include "../adapters/module3/dravo_common_swfw.h"
#include "../adapters/module3/dravo_eeprom.h"
#include "../adapters/module3/dravo_i.h"
#include "devices/dravo/dravonvm.h"
#include "support/dravoadapter.h"

namespace dravobitbang_test {

constexpr uint16_t kNeritDeviceId = 0x3020;
constexpr uint16_t kOlvanDeviceId = 0x3010;
constexpr uint32_t kEec = 0x10010;
constexpr uint32_t kSwFwSync = 0x10160;

class DravoBitBangTest : public DravoAdapterTest {
protected:
    // Opens the function and gives the record the older generations' EEPROM and semaphore slots by
    // hand (their initialisers do not fill them yet).
    void Open(const std::string& keys, uint16_t device = kNeritDeviceId) {
        OpenDravo({.Keys = keys, .DeviceId = device, .InitFlags = KOP_INIT_EEPROM});
        hw = &Hw();
        ASSERT_EQ(dravo_set_mac_type(hw), DRAVO_SUCCESS);
        dravo_eeprom_ops& ops = hw->eeprom.ops;
        ops.init_params = dravo_init_eeprom_params_generic;
        ops.read = dravo_read_eeprom_bit_bang_generic;
        ops.read_buffer = dravo_read_eeprom_buffer_bit_bang_generic;
        ops.write = dravo_write_eeprom_generic;
        ops.write_buffer = dravo_write_eeprom_buffer_bit_bang_generic;
        ops.validate_checksum = dravo_validate_eeprom_checksum_generic;
        ops.update_checksum = dravo_update_eeprom_checksum_generic;
        ops.calc_checksum = dravo_calc_eeprom_checksum_generic;
        hw->mac.ops.acquire_swfw_sync = dravo_acquire_swfw_sync;
        hw->mac.ops.release_swfw_sync = dravo_release_swfw_sync;
    }

    std::vector<uint16_t>& Words() { return Adapter().NvmWords; }
    emu::EmuSpiFlash& Chip() { return Adapter().Eeprom->Chip; }
    // The opcodes of the chip's frames, without the status reads.
    std::vector<uint8_t> Opcodes() {
        std::vector<uint8_t> opcodes;
        for (uint8_t op : Chip().Commands)
            if (op != 0x05) opcodes.push_back(op);
        return opcodes;
    }
    void ExpectGivenBack() {
        EXPECT_EQ(Model().Peek(kEec) & emu::dravonvm::kEecRequest, 0u);
        EXPECT_EQ((Model().Peek(kSwFwSync) | Adapter().SwFwSync) & DRAVO_SWFW_EEPROM, 0u);
    }

    dravo_hw* hw = nullptr;
};

struct PathCase {
    const char* Name;
    const char* Keys;
    bool Write;
    int32_t Status;
    uint32_t Grants;
};

TEST_F(DravoBitBangTest, Access_GivesGrantAndSemaphoreBackOnEveryPath) {
    const PathCase cases[] = {
        {"read", "", false, DRAVO_SUCCESS, 1},
        {"write", "", true, DRAVO_SUCCESS, 1},
        {"status busy a while", "eeprom_status=busy:3", false, DRAVO_SUCCESS, 1},
        {"status busy for good", "eeprom_status=busy", true, DRAVO_ERR_EEPROM, 1},
        {"no grant", "eec_grant=never", false, DRAVO_ERR_EEPROM, 0},
        {"firmware holds the EEPROM", "swfw_firmware=held swfw_firmware_bits=0x20", true, DRAVO_ERR_SWFW_SYNC, 0},
    };
    for (const PathCase& c : cases) {
        SCOPED_TRACE(c.Name);
        Open(c.Keys);
        Words()[0x20] = 0x1234;
        uint16_t value = 0xBEEF;
        const int32_t status = c.Write ? dravo_write_eeprom(hw, 0x20, 0x5678) : dravo_read_eeprom(hw, 0x20, &value);
        EXPECT_EQ(status, c.Status);
        if (status == DRAVO_SUCCESS) {
            EXPECT_EQ(c.Write ? Words()[0x20] : value, c.Write ? 0x5678 : 0x1234);
        } else if (c.Write) {
            EXPECT_EQ(Words()[0x20], 0x1234);
        }
        EXPECT_EQ(Model().Nvm.Grants, c.Grants);
        ExpectGivenBack();
        CloseDravo();
    }
}

TEST_F(DravoBitBangTest, EightBitPart_AddressBitEightRidesInTheOpcode) {
    Open("eeprom_words=256 eeprom_address_bits=8", kOlvanDeviceId);
    for (uint32_t w = 126; w < 130; ++w) Words()[w] = static_cast<uint16_t>(0xA000 + w);
    uint16_t data[4] = {};
    ASSERT_EQ(dravo_read_eeprom_buffer(hw, 126, 4, data), DRAVO_SUCCESS);
    EXPECT_EQ(hw->eeprom.address_bits, 8);
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(data[i], 0xA000 + 126 + i) << i;
    EXPECT_EQ(Opcodes(), (std::vector<uint8_t>{0x03, 0x03, 0x0B, 0x0B}));

    Chip().Commands.clear();
    uint16_t out[2] = {0x1111, 0x2222};
    ASSERT_EQ(dravo_write_eeprom_buffer(hw, 127, 2, out), DRAVO_SUCCESS);
    EXPECT_EQ(Words()[127], 0x1111);
    EXPECT_EQ(Words()[128], 0x2222);
    EXPECT_EQ(Words()[129], 0xA000 + 129);
    EXPECT_EQ(Opcodes(), (std::vector<uint8_t>{0x06, 0x02, 0x06, 0x0A}));
    ExpectGivenBack();
}

TEST_F(DravoBitBangTest, BufferRead_300WordsAsTwoChunks) {
    Open("");
    for (uint32_t i = 0; i < 300; ++i) Words()[0x100 + i] = static_cast<uint16_t>(i * 7 + 1);
    std::vector<uint16_t> data(300);
    ASSERT_EQ(dravo_read_eeprom_buffer(hw, 0x100, 300, data.data()), DRAVO_SUCCESS);
    EXPECT_EQ(data, std::vector<uint16_t>(Words().begin() + 0x100, Words().begin() + 0x100 + 300));
    EXPECT_EQ(Model().Nvm.Grants, 2u);  // 256 words, then 44
    ExpectGivenBack();
}

TEST_F(DravoBitBangTest, LargeWrite_DetectsThePageSizeFirst) {
    for (uint32_t page : {8u, 32u, 128u}) {
        SCOPED_TRACE(page);
        Open("eeprom_page_words=" + std::to_string(page));
        std::vector<uint16_t> data(130);
        for (uint32_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint16_t>(0x4000 + i);
        ASSERT_EQ(dravo_write_eeprom_buffer(hw, 0x100, 130, data.data()), DRAVO_SUCCESS);
        EXPECT_EQ(hw->eeprom.word_page_size, page);
        EXPECT_EQ(std::vector<uint16_t>(Words().begin() + 0x100, Words().begin() + 0x100 + 130), data);
        EXPECT_EQ(Chip().PageWraps, page < 128 ? 1u : 0u);  // only the probe wraps in its page
        ExpectGivenBack();
        CloseDravo();
    }
}

// A burst ends after the word whose address is the last of its page, or with the data.
TEST_F(DravoBitBangTest, Bursts_EndAtPageEnds) {
    struct BurstCase {
        uint32_t Page;
        std::vector<std::pair<uint32_t, uint32_t>> Bursts;  // first word, words
    };
    const BurstCase cases[] = {
        {32, {{30, 2}, {32, 9}}},
        {8, {{30, 2}, {32, 8}, {40, 1}}},
        {0, {{30, 1}, {31, 1}, {32, 1}, {33, 1}, {34, 1}, {35, 1}, {36, 1}, {37, 1}, {38, 1}, {39, 1}, {40, 1}}},
    };
    for (const BurstCase& c : cases) {
        SCOPED_TRACE(c.Page);
        Open("eeprom_page_words=" + std::to_string(c.Page == 0 ? 32 : c.Page));
        ASSERT_EQ(dravo_init_eeprom_params(hw), DRAVO_SUCCESS);
        hw->eeprom.word_page_size = static_cast<uint16_t>(c.Page);
        std::vector<uint16_t> data(11);
        for (uint32_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint16_t>(0x7700 + i);
        ASSERT_EQ(dravo_write_eeprom_buffer(hw, 30, 11, data.data()), DRAVO_SUCCESS);
        std::vector<std::pair<uint32_t, uint32_t>> bursts;
        for (const auto& w : Chip().EepromWrites) bursts.emplace_back(w.Address / 2, w.Bytes / 2);
        EXPECT_EQ(bursts, c.Bursts);
        EXPECT_EQ(std::vector<uint16_t>(Words().begin() + 30, Words().begin() + 41), data);
        EXPECT_EQ(Chip().IgnoredCommands, 0u);  // every burst found the last one's write finished
        CloseDravo();
    }
}

// The module sizes an EEPROM whose checksum fails by trial writes of 0xA5A5 to the last word: the
// addressing mode that reads the marker back wins, and the word the marker covered is put back.
TEST_F(DravoBitBangTest, ModuleSizeDetection_TrialWriteFindsTheAddressingMode) {
    struct DetectCase {
        const char* Keys;
        uint16_t Device;
        uint16_t Bits;
        uint32_t Words;
    };
    const DetectCase cases[] = {
        {"", kNeritDeviceId, 16, 0x800},
        {"eeprom_words=256 eeprom_address_bits=8", kOlvanDeviceId, 8, 256},
    };
    for (const DetectCase& c : cases) {
        SCOPED_TRACE(c.Keys);
        Open(c.Keys, c.Device);
        Words()[0x3F] = 0x0BAD;  // the stored checksum is wrong
        Words()[c.Words - 1] = 0x1357;
        auto state = std::make_unique<KopDravoFamilyState>();
        state->hw = Hw();
        Handle->FamilyState = state.get();
        Handle->MacType = c.Device == kOlvanDeviceId ? KOP_DRAVO_FAMILY_OLVAN : KOP_DRAVO_FAMILY_NERIT;
        Handle->Functions.GetEepromSize = _KopDravoGetEepromSize;
        Handle->Functions.ReadEeprom16 = _KopDravoReadEeprom16;
        Handle->Functions.WriteEeprom16 = _KopDravoWriteEeprom16;

        uint32_t size = 0;
        EXPECT_EQ(_KopDravoGetEepromSize(Handle, &size), KOP_SUCCESS);
        EXPECT_EQ(size, c.Words);
        EXPECT_TRUE(state->eeprom_detected);
        EXPECT_EQ(state->hw.eeprom.address_bits, c.Bits);
        EXPECT_EQ(Words()[c.Words - 1], 0x1357);
        EXPECT_EQ(Words()[0x3F], 0x0BAD);
        ExpectGivenBack();
        CloseDravo();
    }
}

}  // namespace dravobitbang_test
