// The newest 10G generation's NVM commands and shadow-RAM routines, driven against a Ruvik function
// of the emulated 10G adapter ("model=dravo") on its direct register set: sector-split reads of the
// flash and the shadow RAM, shadow-RAM writes and their range checks, the checksum, write-activate,
// module erase and the update-preparation commands. The record is a hand-made dravo_hw inside a
// family state hung on the test family's handle, its EEPROM word size the emulated shadow RAM's.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "../adapters/module3/dravo_i.h"
#include "../adapters/module3/dravo_ruvik_aci.h"
#include "../adapters/module3/dravo_ruvik_caps.h"
#include "../adapters/module3/dravo_ruvik_nvm.h"
#include "devices/dravo/dravomodel.h"
#include "devices/dravo/dravoruvik.h"
#include "devices/halv/halvnvm.h"
#include "support/dravoruvik.h"

namespace dravo_ruvik_nvm_test {

namespace {


// Each test calls the routines on Rec() and then looks at the last command's raw bytes, the counts
// per opcode and the emulated flash or shadow RAM. Expected data is taken straight from the
// emulator and not through a command, so it does not disturb the counts.
class RuvikNvmTest : public RuvikRecordTest {
protected:
    // The record's EEPROM word size is the emulated shadow RAM's.
    void Start(const std::string& keys = "") {
        RuvikRecordTest::Start(keys);
        State->hw.eeprom.word_size = static_cast<uint16_t>(Firmware().ShadowRam.size());
    }
    // The 24-bit offset is split in the command, the low 16 bits at byte 16 and the high 8 at byte
    // 18, so 0xFFFFFE is sent as 0xFFFE and 0xFF.
    uint32_t LastOffset() { return LastCommand().Word(16) | static_cast<uint32_t>(LastCommand().Byte(18)) << 16; }
    std::vector<uint8_t> Flash(uint32_t offset, uint32_t length) {
        std::vector<uint8_t> bytes(length);
        Firmware().Flash.ReadRange(offset, bytes.data(), length);
        return bytes;
    }
    uint16_t WordSize() { return Rec()->eeprom.word_size; }
};

// ---- the NVM resource ----

TEST_F(RuvikNvmTest, NvmResource_TakenOnlyWhenNotBlank) {
    // On blank NVM the acquire reports success and neither call sends a command, so callers can
    // pair the two without asking for the mode first.
    const struct {
        const char* Keys;
        uint32_t Requests;  // 0x0008 and 0x0009 each
    } cases[] = {{"", 1}, {"blank=1", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        Start(c.Keys);
        EXPECT_EQ(dravo_acquire_nvm(Rec(), DRAVO_RES_WRITE), 0);
        EXPECT_EQ(Commands(0x0008), c.Requests);
        EXPECT_EQ(Firmware().Resources[DRAVO_NVM_RES_ID].Owner, c.Requests ? 0 : emu::EmuHalvResource::kFree);
        dravo_release_nvm(Rec());
        EXPECT_EQ(Commands(0x0009), c.Requests);
        EXPECT_EQ(Firmware().Resources[DRAVO_NVM_RES_ID].Owner, emu::EmuHalvResource::kFree);
        TearDown();
    }
}

// ---- reads ----

TEST_F(RuvikNvmTest, ReadFlat_SplitsAtSectors_LastChunkFlagged) {
    Start();
    std::vector<uint8_t> data(6000, 0xEE);
    uint32_t length = 6000;
    ASSERT_EQ(dravo_read_flat_nvm(Rec(), 4000, &length, data.data(), false), 0);
    EXPECT_EQ(length, 6000u);
    EXPECT_EQ(data, Flash(4000, 6000));
    // 4,000 is 96 bytes short of the 4,096 boundary, so the chunks are 96, 4,096 and 1,808 bytes,
    // 6,000 in all, the last at 8,192. The same length read from offset 0 would take only two.
    EXPECT_EQ(Commands(0x0701), 3u);
    EXPECT_EQ(LastOffset(), 8192u);
    EXPECT_EQ(LastCommand().Word(22), 1808);
    EXPECT_EQ(LastCommand().Byte(19), 0x81);  // flash, last
}

TEST_F(RuvikNvmTest, ReadFlat_FailedChunk_KeepsWhatWasRead) {
    // The second chunk (4,096 bytes at 4,096) fails: the first 96 bytes are in and counted.
    Start("fault_0x0701=14:1@1");
    std::vector<uint8_t> data(6000, 0xEE);
    uint32_t length = 6000;
    EXPECT_NE(dravo_read_flat_nvm(Rec(), 4000, &length, data.data(), false), 0);
    // The length goes in as the bytes wanted and comes back as the bytes read, so a caller can use
    // the first 96 after the failure. The 0xEE still at index 96 shows that the failed chunk left
    // the buffer alone.
    EXPECT_EQ(length, 96u);
    EXPECT_EQ(std::vector<uint8_t>(data.begin(), data.begin() + 96), Flash(4000, 96));
    EXPECT_EQ(data[96], 0xEE);
    EXPECT_EQ(LastOffset(), 4096u);
    EXPECT_EQ(LastCommand().Word(22), 4096);
    EXPECT_EQ(LastCommand().Byte(19), 0x80);  // flash, not last
    EXPECT_EQ(Rec()->ruvik.aci_last_status, 14);
}

TEST_F(RuvikNvmTest, ReadShadowRam_BoundedByWordSize) {
    Start();
    // The word size counts 16-bit words while offsets and lengths here are in bytes, hence the
    // factor of two.
    const uint32_t end = 2u * WordSize();
    const struct {
        uint32_t Offset, Length;
        int32_t Status;
        uint32_t Commands;
    } cases[] = {
        {end - 8, 8, 0, 1},  // ends exactly at the end
        {end - 8, 9, DRAVO_ERR_PARAM, 0},
        {end, 1, DRAVO_ERR_PARAM, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.Offset) + "+" + std::to_string(c.Length));
        const uint32_t before = Commands(0x0701);
        std::vector<uint8_t> data(c.Length);
        uint32_t length = c.Length;
        EXPECT_EQ(dravo_read_flat_nvm(Rec(), c.Offset, &length, data.data(), true), c.Status);
        EXPECT_EQ(Commands(0x0701) - before, c.Commands);
        // A refused request sets the length to 0 rather than leaving the wanted size in it.
        EXPECT_EQ(length, c.Status == 0 ? c.Length : 0u);
    }
    EXPECT_EQ(LastCommand().Byte(19), 0x01);  // shadow RAM, last
}

TEST_F(RuvikNvmTest, ReadShadowRamWords_AsTheFirmwareHoldsThem) {
    Start();
    uint16_t word = 0;
    ASSERT_EQ(dravo_read_sr_word_aci(Rec(), emu::halvsr::kNvmBankPointer, &word), 0);
    EXPECT_EQ(word, Firmware().ShadowRam[emu::halvsr::kNvmBankPointer]);

    // A buffer across a sector boundary comes in two commands.
    std::vector<uint16_t> words(8);
    uint16_t count = 8;
    // A sector is 4,096 bytes or 2,048 words, so words 2044 to 2051 split into four and four. With
    // the single-word read above, that makes three commands in all.
    ASSERT_EQ(dravo_read_sr_buf_aci(Rec(), 2044, &count, words.data()), 0);
    EXPECT_EQ(count, 8);
    EXPECT_EQ(words, std::vector<uint16_t>(Firmware().ShadowRam.begin() + 2044, Firmware().ShadowRam.begin() + 2052));
    EXPECT_EQ(Commands(0x0701), 3u);
}

TEST_F(RuvikNvmTest, NvmAccess_OffsetBeyond24Bits_RefusedBeforeSending) {
    Start();
    uint8_t bytes[2] = {};
    // 0x1000000 is the first offset that needs a 25th bit. Cut to 24 bits it would become 0 and
    // the access would land at the start, so both calls refuse it beforehand.
    EXPECT_EQ(dravo_aci_read_nvm(Rec(), 0, 0x1000000, 2, bytes, true, false), DRAVO_ERR_PARAM);
    EXPECT_EQ(dravo_aci_update_nvm(Rec(), 0, 0x1000000, 2, bytes, true, 0), DRAVO_ERR_PARAM);
    EXPECT_EQ(Model().Ruvik->Commands[emu::EmuDravoRuvik::kDirect], 0u);
    // The last 24-bit offset goes out whole; past the flash's end the firmware refuses it.
    EXPECT_EQ(dravo_aci_read_nvm(Rec(), 0, 0xFFFFFE, 2, bytes, true, false), DRAVO_ERR_ACI_ERROR);
    EXPECT_EQ(LastOffset(), 0xFFFFFEu);
    EXPECT_EQ(Rec()->ruvik.aci_last_status, 14);
}

// ---- shadow-RAM writes ----

TEST_F(RuvikNvmTest, WriteShadowRamBuffer_RangeChecks) {
    Start();
    const uint32_t word_size = WordSize();
    // A write has to stay within one sector of 2,048 words: 2,048 words from offset 0 fill it,
    // while from offset 1 the last of them is word 2,048, in the next sector. Four words from
    // word_size - 3 run one word past the end.
    const struct {
        const char* Name;
        uint32_t Offset;
        uint16_t Words;
        int32_t Status;
    } cases[] = {
        {"a whole sector", 0, 2048, 0},
        {"spreads over two sectors", 1, 2048, DRAVO_ERR_PARAM},
        {"too long", 0, 2049, DRAVO_ERR_PARAM},
        {"ends at the end", word_size - 4, 4, 0},
        {"beyond the end", word_size - 3, 4, DRAVO_ERR_PARAM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const uint32_t before = Commands(0x0703);
        std::vector<uint16_t> words(c.Words);
        // Each word differs from the others, so data shifted or swapped on the way would show.
        for (uint16_t i = 0; i < c.Words; ++i) words[i] = static_cast<uint16_t>(0x5A00 + i);
        const std::vector<uint16_t> old = Firmware().ShadowRam;
        EXPECT_EQ(dravo_write_sr_buf_aci(Rec(), c.Offset, c.Words, words.data()), c.Status);
        EXPECT_EQ(Commands(0x0703) - before, c.Status == 0 ? 1u : 0u);
        if (c.Status != 0) {
            EXPECT_EQ(Firmware().ShadowRam, old);
            // Nothing was sent for a refused write, so the last command would still be that of an
            // earlier case.
            continue;
        }
        EXPECT_EQ(std::vector<uint16_t>(Firmware().ShadowRam.begin() + c.Offset, Firmware().ShadowRam.begin() + c.Offset + c.Words),
                  words);
        EXPECT_EQ(LastCommand().Byte(19), 0);  // not the last command: nothing committed
        EXPECT_EQ(LastCommand().Flags & 0x0400, 0x0400);
    }
}

TEST_F(RuvikNvmTest, WriteShadowRamWord_LastWordOnly) {
    Start();
    const uint16_t word = 0x1234;
    EXPECT_EQ(dravo_write_sr_word_aci(Rec(), WordSize(), &word), DRAVO_ERR_PARAM);
    EXPECT_EQ(Commands(0x0703), 0u);
    // Valid word offsets end at the size minus one; the size itself was refused above.
    ASSERT_EQ(dravo_write_sr_word_aci(Rec(), WordSize() - 1u, &word), 0);
    uint16_t back = 0;
    ASSERT_EQ(dravo_read_sr_word_aci(Rec(), static_cast<uint16_t>(WordSize() - 1), &back), 0);
    EXPECT_EQ(back, word);
    // The last command is the read-back and not the write, so this byte means shadow RAM, last
    // chunk.
    EXPECT_EQ(LastCommand().Byte(19), 0x01);
}

// ---- checksum and activation ----

TEST_F(RuvikNvmTest, Checksum_VerifiedRecalculatedAgainstTheFirmware) {
    Start();
    EXPECT_EQ(dravo_nvm_validate_checksum(Rec()), 0);
    // Byte 16 tells the firmware what to do with the checksum: 1 verifies it, 2 recalculates it.
    EXPECT_EQ(LastCommand().Byte(16), 1);
    // Changing the version word leaves the stored checksum out of date, as a shadow-RAM write does
    // not renew it.
    const uint16_t word = static_cast<uint16_t>(Firmware().ShadowRam[emu::halvsr::kNvmVersion] + 1);
    ASSERT_EQ(dravo_write_sr_word_aci(Rec(), emu::halvsr::kNvmVersion, &word), 0);
    EXPECT_EQ(dravo_nvm_validate_checksum(Rec()), DRAVO_ERR_SR_CHECKSUM);
    ASSERT_EQ(dravo_nvm_recalculate_checksum(Rec()), 0);
    EXPECT_EQ(LastCommand().Byte(16), 2);
    EXPECT_EQ(Firmware().ShadowRam[emu::halvsr::kChecksum], emu::HalvShadowChecksum(Firmware().ShadowRam));
    EXPECT_EQ(dravo_nvm_validate_checksum(Rec()), 0);
}

TEST_F(RuvikNvmTest, Checksum_CommandFailure_IsTheInterfaceStatus) {
    Start("fault_0x0706=12");
    // A command that fails is kept apart from a checksum that does not match: the caller gets
    // DRAVO_ERR_ACI_ERROR for the one and DRAVO_ERR_SR_CHECKSUM for the other.
    EXPECT_EQ(dravo_nvm_validate_checksum(Rec()), DRAVO_ERR_ACI_ERROR);
}

TEST_F(RuvikNvmTest, WriteActivate_FlagBytesAndResponse) {
    Start();
    const struct {
        uint16_t Flags;
        uint8_t Response;
    } cases[] = {
        {0x0100, 0x00},  // commit the shadow RAM: nothing to activate
        {0x0008, 0x01},  // the other NVM bank pending: a reset may activate it
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Flags);
        uint8_t response = 0xEE;
        ASSERT_EQ(dravo_nvm_write_activate(Rec(), c.Flags, &response), 0);
        // The high byte of the flags goes to byte 18 and the low byte to byte 19: 0x0100 is sent
        // as 1 and 0, 0x0008 as 0 and 8.
        EXPECT_EQ(LastCommand().Byte(18), c.Flags >> 8);
        EXPECT_EQ(LastCommand().Byte(19), c.Flags & 0xFF);
        EXPECT_EQ(response, c.Response);
    }
    // The response pointer is optional; a caller that does not need the answer may pass null.
    EXPECT_EQ(dravo_nvm_write_activate(Rec(), 0x0100, nullptr), 0);
}

// ---- modules and update preparation ----

TEST_F(RuvikNvmTest, Erase_SendsTheModuleLengthFromItsSizeWord) {
    Start();
    constexpr uint16_t kModule = emu::halvsr::kOromBankPointer;
    ASSERT_EQ(dravo_aci_erase_nvm(Rec(), kModule), 0);
    // The one read fetches the word after the module's pointer, which holds its length and is
    // passed on in the erase command.
    EXPECT_EQ(Commands(0x0701), 1u);
    EXPECT_EQ(LastCommand().Opcode, 0x0702);
    EXPECT_EQ(LastCommand().Word(20), kModule);
    EXPECT_EQ(LastCommand().Word(22), Firmware().ShadowRam[kModule + 1]);
    EXPECT_EQ(LastOffset(), 0u);
}

TEST_F(RuvikNvmTest, Erase_FailedLengthRead_SendsNoErase) {
    // The erase command has to carry the module's length, so when that cannot be read the routine
    // stops and returns the read's error.
    Start("fault_0x0701=14");
    EXPECT_EQ(dravo_aci_erase_nvm(Rec(), emu::halvsr::kOromBankPointer), DRAVO_ERR_ACI_ERROR);
    EXPECT_EQ(Commands(0x0702), 0u);
}

TEST_F(RuvikNvmTest, FeatureConfiguration_ParametersInPlace) {
    // This adapter has no feature fields: the firmware refuses both, the count stays untouched.
    Start();
    uint8_t records[12] = {0x15, 0, 0, 0, 1, 0};
    uint16_t count = 0xEEEE;
    EXPECT_EQ(dravo_aci_read_nvm_cfg(Rec(), 0x03, 0x0015, records, sizeof records, &count), DRAVO_ERR_ACI_ERROR);
    EXPECT_EQ(count, 0xEEEE);
    EXPECT_EQ(LastCommand().Byte(16), 0x03);
    EXPECT_EQ(LastCommand().Word(20), 0x0015);
    // The six bytes hold the one record that the count, sent at word 18, announces.
    EXPECT_EQ(dravo_aci_write_nvm_cfg(Rec(), 0x01, records, 6, 1), DRAVO_ERR_ACI_ERROR);
    EXPECT_EQ(LastCommand().Byte(16), 0x01);
    EXPECT_EQ(LastCommand().Word(18), 1);
    EXPECT_EQ(LastCommand().Flags & 0x0400, 0x0400);
    EXPECT_EQ(Rec()->ruvik.aci_last_status, 2);
}

TEST_F(RuvikNvmTest, SaveFactorySettings_AnsweredByThisFirmware) {
    Start();
    EXPECT_EQ(dravo_nvm_save_factory_settings(Rec()), 0);
    EXPECT_EQ(Commands(0x0708), 1u);
}

TEST_F(RuvikNvmTest, UpdatePreparation_NullArgumentsRefused) {
    Start();
    uint8_t table[16] = {};
    // 0xEE marks both results as unset, so the zeros checked at the end must have been stored by
    // the successful call.
    uint8_t response = 0xEE, code = 0xEE;
    EXPECT_EQ(dravo_nvm_set_pkg_data(Rec(), false, nullptr, 4), DRAVO_ERR_PARAM);
    EXPECT_EQ(dravo_nvm_pass_component_tbl(Rec(), nullptr, 16, 1, &response, &code), DRAVO_ERR_PARAM);
    EXPECT_EQ(dravo_nvm_pass_component_tbl(Rec(), table, 16, 1, nullptr, &code), DRAVO_ERR_PARAM);
    EXPECT_EQ(Model().Ruvik->Commands[emu::EmuDravoRuvik::kDirect], 0u);

    EXPECT_EQ(dravo_nvm_set_pkg_data(Rec(), true, table, sizeof table), 0);
    EXPECT_EQ(LastCommand().Byte(19), 1);
    EXPECT_EQ(dravo_nvm_pass_component_tbl(Rec(), table, sizeof table, 3, &response, &code), 0);
    EXPECT_EQ(LastCommand().Byte(19), 3);
    EXPECT_EQ(response, 0);
    EXPECT_EQ(code, 0);
}

}  // namespace

}  // namespace dravo_ruvik_nvm_test
