// The chipset-LAN NVM in the platform flash, run by the shared code against the emulated flash
// controller and SPI chip (tambmokvflash.h): the valid bank, the shadow, the checksum update that
// moves the image to the other bank, the bounds, the checksum-valid bit by generation, the erase
// blocks, and cycles that fail or never end. Every wait runs on the virtual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "../adapters/module0/mell_mokv_nvm.h"
#include "../adapters/module0/mell_nvm.h"
#include "../adapters/module0/mell_osdep.h"
#include "devices/tamb/tambmokvflash.h"
#include "support/loglines.h"
#include "support/tambadapter.h"

namespace tambmokvnvm_test {

// Each device ID selects a MAC type, and the tests choose a code path by ID: 22 stands for flash
// reached through a mapped window, 25 for the newer access.
constexpr uint16_t kMokvlan = 0x0A13;   // MAC type 19: the valid bank may come from EEC
constexpr uint16_t kGormlan = 0x0A16;   // MAC type 22: 16-bit flash access, own controller window
constexpr uint16_t kGormKex = 0x0A19;   // MAC type 25: 32-bit access at register 0xE000
constexpr uint16_t kGormTarv = 0x0A1A;  // 26
constexpr uint16_t kGormBrel = 0x0A1B;  // 27
constexpr uint16_t kGormSond = 0x0A1C;  // 28
// Only types below 25 map this address. Open hands the resulting pointer to the shared code as
// flash_base.
constexpr uint64_t kFlashBar = 0xF0100000;

// Calls the shared NVM code through the nvm.ops slots and then looks straight into the emulated
// flash through Flash(). That keeps what the driver reports apart from what really reached a bank,
// which differ as long as a write sits in the shadow.
class TambMokvNvmTest : public TambAdapterTest {
protected:
    // Opens a chipset-LAN function and sets its NVM up as the group's installer does.
    void Open(uint16_t device, const std::string& keys = "") {
        // OpenTamb can fail fatally inside a helper, so the wrapper is needed to stop Open too;
        // otherwise Hw() would be used without an adapter.
        ASSERT_NO_FATAL_FAILURE(OpenTamb({.Keys = keys, .DeviceId = device}));
        // The window has to be in flash_base before mell_init_nvm_params_mokvlan runs, because for
        // these types that call returns MELL_ERR_CONFIG without it.
        if (Hw().mac.type < 25) {
            void* window = nullptr;
            ASSERT_EQ(KopMmapAddress(&window, kFlashBar, emu::kTambMokvFlashBytes), KOP_SUCCESS);
            Hw().flash_base = static_cast<uint8_t*>(window);
        }
        mell_init_nvm_ops_generic(&Hw());
        ASSERT_EQ(mell_init_nvm_params_mokvlan(&Hw()), MELL_SUCCESS);
        // Started after the set-up, so that Logged() is about messages the test body provokes.
        Log.Start(Host->host(), MELL_DEBUG_MESSAGE);
    }
    emu::EmuTambMokvFlashState& Flash() { return *Model().MokvFlash; }
    // A failed read is recorded without stopping the test, and the value returned then means
    // nothing.
    uint16_t Read(uint16_t offset) {
        uint16_t value = 0;
        EXPECT_EQ(Hw().nvm.ops.read(&Hw(), offset, 1, &value), MELL_SUCCESS);
        return value;
    }
    // A bank is valid when bits 15-14 of word 0x13 are 10b. 0x8000 >> 14 is 2 and passes; an
    // erased 0xFFFF gives 3 and does not.
    bool BankValid(uint32_t bank) { return (Flash().Word(bank, 0x13) >> 14) == 2; }
    // Adds words 0 to 0x3F modulo 65536, read from the flash and not through the driver, so
    // shadowed writes do not count. A correct image adds up to 0xBABA.
    uint16_t BankSum(uint32_t bank) {
        uint16_t sum = 0;
        for (uint32_t i = 0; i < 0x40; ++i) sum = static_cast<uint16_t>(sum + Flash().Word(bank, i));
        return sum;
    }
    // Matches a part of a line, and fetches the lines anew on each call, so it can be used between
    // steps of one test.
    bool Logged(const std::string& text) {
        const std::vector<std::string> lines = Log.Lines(Host->host());
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
    }
    DebugLogCapture Log;
};

TEST_F(TambMokvNvmTest, SetUp_BankGeometryFromRegionOrStrap) {
    struct Case {
        uint16_t Device;
        const char* Keys;
        uint32_t BaseAddr, BankWords;
    };
    // The region value holds the last 4 KB sector above and the first below: 0x00070003 is sectors
    // 3 to 7, so the base is 3 x 4096 = 0x3000. The five sectors are 20,480 bytes, 10,240 for each
    // of the two banks, which is 5 x 1024 words.
    for (const Case& c : {Case{kGormlan, "", 0x1000, 2048}, Case{kGormlan, "mokv_region=0x00070003", 0x3000, 5 * 1024},
                          Case{kGormKex, "mokv_bank_kwords=4", 0, 4096}}) {
        SCOPED_TRACE(c.Keys);
        ASSERT_NO_FATAL_FAILURE(Open(c.Device, c.Keys));
        EXPECT_EQ(Hw().nvm.type, mell_nvm_flash_sw);
        // The word size stays at 2048 even when the bank holds 4096 or 5120 words; this is the
        // limit the bounds checks work against.
        EXPECT_EQ(Hw().nvm.word_size, 2048);
        EXPECT_EQ(Hw().nvm.flash_base_addr, c.BaseAddr);
        EXPECT_EQ(Hw().nvm.flash_bank_size, c.BankWords);
        CloseTamb();
    }
}

TEST_F(TambMokvNvmTest, SetUp_UnmappedControllerWindow_Refused) {
    // Uses OpenTamb and not Open, which leaves flash_base unset for a type that needs it.
    ASSERT_NO_FATAL_FAILURE(OpenTamb({.DeviceId = kGormlan}));
    // The capture must already run here, since the message comes from the parameter set-up itself.
    Log.Start(Host->host(), MELL_DEBUG_MESSAGE);
    EXPECT_EQ(mell_init_nvm_params_mokvlan(&Hw()), MELL_ERR_CONFIG);
    EXPECT_TRUE(Logged("ERROR: Flash registers not mapped"));
}

TEST_F(TambMokvNvmTest, Read_ComesFromTheValidBank_BankZeroWhenNeitherIs) {
    struct Case {
        uint16_t Device;
        const char* Bank;
        uint16_t Word13;
        bool Assumed;
    };
    // With "none" the signature word is 0xFFFF, whose top bits are 11b and not 10b. Detection then
    // falls back to bank 0 and the read still succeeds, with only the log line to tell the
    // difference.
    for (const Case& c : {Case{kGormlan, "0", 0x8000, false}, Case{kGormlan, "1", 0x8000, false},
                          Case{kGormlan, "none", 0xFFFF, true}, Case{kGormKex, "1", 0x8000, false},
                          Case{kGormKex, "none", 0xFFFF, true}}) {
        SCOPED_TRACE(std::to_string(c.Device) + " bank " + c.Bank);
        ASSERT_NO_FATAL_FAILURE(Open(c.Device, std::string("mokv_bank=") + c.Bank));
        uint16_t words[0x14] = {};
        // Reads 0x14 words so that the last one is word 0x13, the signature.
        ASSERT_EQ(Hw().nvm.ops.read(&Hw(), 0, 0x14, words), MELL_SUCCESS);
        EXPECT_EQ(words[0], 0x4E7A);
        EXPECT_EQ(words[3], 0x0001);
        EXPECT_EQ(words[0x13], c.Word13);
        EXPECT_EQ(Logged("Could not detect valid bank, assuming bank 0"), c.Assumed);
        CloseTamb();
    }
}

TEST_F(TambMokvNvmTest, BankDetect_Type19TakesEecBank_ElseTheFlashSignature) {
    struct Case {
        uint32_t Eec;
        uint32_t Bank;
        bool Fallback;
    };
    // Bits 8 and 9 of the register must both be set before bit 22 names the bank. 0x00400300 has
    // them and gives bank 1, 0x00000300 gives bank 0. 0x00400200 lacks bit 8, so its bit 22 is
    // ignored and the signature in the flash decides for bank 0.
    for (const Case& c : {Case{0x00400300, 1, false}, Case{0x00000300, 0, false}, Case{0x00400200, 0, true}}) {
        SCOPED_TRACE(c.Eec);
        ASSERT_NO_FATAL_FAILURE(Open(kMokvlan));
        Model().Poke(0x10, c.Eec);
        // Starts at a number that is no bank, so a detection that returned success without storing
        // a result would show.
        uint32_t bank = 9;
        EXPECT_EQ(mell_valid_nvm_bank_detect_mokvlan(&Hw(), &bank), MELL_SUCCESS);
        EXPECT_EQ(bank, c.Bank);
        EXPECT_EQ(Logged("Unable to determine valid NVM bank via EEC - reading flash signature"), c.Fallback);
        CloseTamb();
    }
}

TEST_F(TambMokvNvmTest, Read_ThreeWordsFromAnOddOffset_DwordPairThenEvenAlignedDword) {
    ASSERT_NO_FATAL_FAILURE(Open(kGormKex));
    // Each word holds its own offset, so a swapped half or a fetch from the wrong dword shows up
    // in the result.
    Flash().SetWord(0, 0x21, 0x2121);
    Flash().SetWord(0, 0x22, 0x2222);
    Flash().SetWord(0, 0x23, 0x2323);
    // This word is past the request. Words 0x21 and 0x22 come as one pair; 0x23 is left over and
    // is the upper half of the dword at 0x22, so 0x24 is not needed.
    Flash().SetWord(0, 0x24, 0x2424);
    uint16_t words[3] = {};
    ASSERT_EQ(Hw().nvm.ops.read(&Hw(), 0x21, 3, words), MELL_SUCCESS);
    EXPECT_EQ(words[0], 0x2121);
    EXPECT_EQ(words[1], 0x2222);
    EXPECT_EQ(words[2], 0x2323);
}

TEST_F(TambMokvNvmTest, Bounds_LastWordAllowed_PastTheEndOrEmptyRefused) {
    ASSERT_NO_FATAL_FAILURE(Open(kGormlan));
    struct Case {
        uint16_t Offset, Count;
        mell_result Result;
    };
    // Large enough for the longest request below, 49 words, even if the bounds check let it
    // through.
    uint16_t words[64] = {};
    // The limit is 2048 words: 2047 + 1 just fits, and 2000 + 49 = 2049 is one too many although
    // its offset is fine. A count of zero is an error and not an empty success.
    for (const Case& c : {Case{2047, 1, MELL_SUCCESS}, Case{2048, 1, MELL_ERR_NVM}, Case{0, 0, MELL_ERR_NVM},
                          Case{2000, 49, MELL_ERR_NVM}}) {
        SCOPED_TRACE(c.Offset);
        EXPECT_EQ(Hw().nvm.ops.read(&Hw(), c.Offset, c.Count, words), c.Result);
        EXPECT_EQ(Hw().nvm.ops.write(&Hw(), c.Offset, c.Count, words), c.Result);
    }
    EXPECT_TRUE(Logged("mell_read_nvm_mokvlan: nvm parameter(s) out of bounds"));
    EXPECT_TRUE(Logged("mell_write_nvm_mokvlan: nvm parameter(s) out of bounds"));
}

TEST_F(TambMokvNvmTest, Write_ThenRead_ServedFromTheShadowWithoutAFlashCycle) {
    for (uint16_t device : {kGormlan, kGormKex}) {
        ASSERT_NO_FATAL_FAILURE(Open(device));
        uint16_t value = 0x1234;
        const uint32_t before = Flash().HwCycles;
        ASSERT_EQ(Hw().nvm.ops.write(&Hw(), 0x20, 1, &value), MELL_SUCCESS);
        EXPECT_EQ(Flash().Word(0, 0x20), 0xFFFF);  // nothing reaches the flash
        uint16_t pair[2] = {};
        // The neighbour is written as well, so that both halves of the dword 0x20-0x21 are in the
        // shadow and type 25 has no reason to fetch it.
        Hw().nvm.ops.write(&Hw(), 0x21, 1, &value);
        // Taken after the writes, so that only the cycles of the following read are counted.
        const uint32_t cycles = Flash().HwCycles;
        ASSERT_EQ(Hw().nvm.ops.read(&Hw(), 0x20, 2, pair), MELL_SUCCESS);
        EXPECT_EQ(pair[0], 0x1234);
        EXPECT_EQ(pair[1], 0x1234);
        // The bank is looked up again for each read, even when the data itself comes from the
        // shadow. One cycle is enough here because bank 0 already carries a valid signature.
        EXPECT_EQ(Flash().HwCycles - cycles, 1u) << "only the bank detection";
        EXPECT_GE(Flash().HwCycles, before);
        CloseTamb();
    }
}

TEST_F(TambMokvNvmTest, UpdateChecksum_CommitsToTheOtherBank_InvalidatesTheOld_CleansTheShadow) {
    struct Case {
        uint16_t Device;
        const char* Bank;
        uint32_t NewBank;
        bool SignatureKept;  // an image without a valid signature changes word 0x13, and so its sum
    };
    // The new bank is the opposite of the one in use. With "none" bank 0 is assumed to be in use,
    // so the image goes to bank 1.
    for (const Case& c : {Case{kGormlan, "0", 1, true}, Case{kGormlan, "1", 0, true}, Case{kGormlan, "none", 1, false},
                          Case{kGormKex, "0", 1, true}, Case{kGormKex, "1", 0, true}}) {
        SCOPED_TRACE(std::to_string(c.Device) + " bank " + c.Bank);
        ASSERT_NO_FATAL_FAILURE(Open(c.Device, std::string("mokv_bank=") + c.Bank));
        // Leftovers in the bank about to be written must not survive its erase.
        Flash().SetWord(c.NewBank, 0x30, 0x0000);
        uint16_t value = 0x1234;
        ASSERT_EQ(Hw().nvm.ops.write(&Hw(), 0x21, 1, &value), MELL_SUCCESS);
        ASSERT_EQ(Hw().nvm.ops.update_checksum(&Hw()), MELL_SUCCESS);
        EXPECT_TRUE(BankValid(c.NewBank));
        // XOR with 1 gives the bank that was in use before. Had it kept its signature, both banks
        // would claim to be valid.
        EXPECT_FALSE(BankValid(c.NewBank ^ 1));
        EXPECT_EQ(Flash().Word(c.NewBank, 0x21), 0x1234);
        // Programming flash can only clear bits, so the zero planted here can turn back into
        // 0xFFFF only through an erase.
        EXPECT_EQ(Flash().Word(c.NewBank, 0x30), 0xFFFF);
        EXPECT_EQ(Flash().Word(c.NewBank, 0), 0x4E7A);
        // An entry left marked as modified would go on hiding the flash word behind the shadow.
        for (const mell_shadow_ram& entry : Hw().device_specific.mokvlan.nvm_shadow) ASSERT_FALSE(entry.modified);
        // With the shadow clean, this value has to come from the newly written bank, which also
        // shows that detection now picks that bank.
        EXPECT_EQ(Read(0x21), 0x1234);
        if (c.SignatureKept) {
            EXPECT_EQ(Flash().Word(c.NewBank, 0x13), 0x8000);
            EXPECT_EQ(BankSum(c.NewBank), 0xBABA);
            EXPECT_EQ(Hw().nvm.ops.validate_checksum(&Hw()), MELL_SUCCESS);
        }
        CloseTamb();
    }
}

TEST_F(TambMokvNvmTest, UpdateChecksum_EraseNeverSucceeds_FailsAndKeepsTheOldBank) {
    // The checksum's 63 one-word reads (a bank detection and a flash read each, but the shadowed
    // word) and the update's bank detection pass; every cycle after them fails, so the erase of
    // bank 1 gives up after ten failures.
    ASSERT_NO_FATAL_FAILURE(Open(kGormlan, "mokv_cycle=error@126"));
    uint16_t value = 0x1234;
    ASSERT_EQ(Hw().nvm.ops.write(&Hw(), 0x21, 1, &value), MELL_SUCCESS);
    EXPECT_EQ(Hw().nvm.ops.update_checksum(&Hw()), MELL_ERR_NVM);
    EXPECT_EQ(Flash().HwCycles, 126u + 10u);
    // No erase was completed, so the old image in bank 0 is still the valid one.
    EXPECT_TRUE(Flash().HwErases.empty());
    EXPECT_TRUE(Logged("NVM update error: -1"));
    EXPECT_TRUE(BankValid(0));
    // The write stays pending after the failure, so a later update can still commit it.
    EXPECT_TRUE(Hw().device_specific.mokvlan.nvm_shadow[0x21].modified);
}

TEST_F(TambMokvNvmTest, ValidateChecksum_ClearValidBit_ByGeneration) {
    struct Case {
        uint16_t Device;
        mell_result Result;
        bool Committed;
    };
    // The bit is cleared without fixing the checksum: only a repair makes the sum right again.
    for (const Case& c : {Case{kGormTarv, MELL_SUCCESS, true}, Case{kGormBrel, MELL_ERR_NVM, false},
                          Case{kGormSond, MELL_ERR_NVM, false}}) {
        SCOPED_TRACE(c.Device);
        ASSERT_NO_FATAL_FAILURE(Open(c.Device));
        // The image holds 0x0001 here, so clearing it makes the sum one too small: 0xBAB9 in place
        // of 0xBABA.
        Flash().SetWord(0, 3, 0x0000);
        EXPECT_EQ(Hw().nvm.ops.validate_checksum(&Hw()), c.Result);
        EXPECT_TRUE(Logged("NVM checksum valid bit not set"));
        EXPECT_EQ(BankValid(1), c.Committed);
        if (c.Committed) {
            EXPECT_EQ(Flash().Word(1, 3), 0x0001);
        }
        CloseTamb();
    }
    // On 27 a clear bit with a right checksum passes: the validation ran, nothing was repaired.
    ASSERT_NO_FATAL_FAILURE(Open(kGormBrel));
    Flash().SetWord(0, 3, 0x0000);
    // Adds back the one that clearing word 3 took away, so the sum is 0xBABA again; the cast keeps
    // the addition within 16 bits.
    Flash().SetWord(0, 0x3F, static_cast<uint16_t>(Flash().Word(0, 0x3F) + 1));
    EXPECT_EQ(Hw().nvm.ops.validate_checksum(&Hw()), MELL_SUCCESS);
    EXPECT_FALSE(BankValid(1));
}

TEST_F(TambMokvNvmTest, ValidateChecksum_OlderTypesUseWord19Bit6) {
    ASSERT_NO_FATAL_FAILURE(Open(kGormlan));
    // Type 22 looks at bit 6 of this word and not at word 3. The repair sets just that bit, hence
    // 0x0040 in the new bank.
    Flash().SetWord(0, 0x19, 0x0000);
    EXPECT_EQ(Hw().nvm.ops.validate_checksum(&Hw()), MELL_SUCCESS);
    EXPECT_TRUE(BankValid(1));
    EXPECT_EQ(Flash().Word(1, 0x19), 0x0040);
}

TEST_F(TambMokvNvmTest, ByteAndWordWrites_RefusedOnTheNewerTypes) {
    for (uint16_t device : {kGormlan, kGormKex}) {
        ASSERT_NO_FATAL_FAILURE(Open(device));
        // Type 25 refuses the byte read as well as both writes, so one expected result serves the
        // three calls.
        const mell_result expected = device == kGormKex ? MELL_ERR_NVM : MELL_SUCCESS;
        EXPECT_EQ(mell_write_flash_byte_mokvlan(&Hw(), 0x40, 0x12), expected);
        EXPECT_EQ(mell_write_flash_word_mokvlan(&Hw(), 0x30, 0x3456), expected);
        uint8_t byte = 0;
        EXPECT_EQ(mell_read_flash_byte_mokvlan(&Hw(), 0x40, &byte), expected);
        if (device == kGormlan) {
            EXPECT_EQ(byte, 0x12);
            uint16_t word = 0;
            EXPECT_EQ(mell_read_flash_word_mokvlan(&Hw(), 0x30, &word), MELL_SUCCESS);
            EXPECT_EQ(word, 0x3456);
        }
        CloseTamb();
    }
}

TEST_F(TambMokvNvmTest, EraseBank_256ByteBlocks_32SectorsOfA4096WordBank) {
    ASSERT_NO_FATAL_FAILURE(Open(kGormKex, "mokv_erase_block=256 mokv_bank_kwords=4"));
    // Drops anything recorded earlier, so that the list compared below holds this erase alone.
    Flash().HwErases.clear();
    ASSERT_EQ(mell_erase_flash_bank_mokvlan(&Hw(), 1), MELL_SUCCESS);
    std::vector<uint32_t> expected;
    // The bank is 4096 words, 8192 bytes, or 32 blocks of 256. The recorded addresses begin 0x1000
    // higher although flash_base_addr is 0 for this type, so bank 1 runs from 0x3000 to a last
    // block at 0x4F00, in rising order.
    for (uint32_t j = 0; j < 32; ++j) expected.push_back(0x1000 + 8192 + j * 256);
    EXPECT_EQ(Flash().HwErases, expected);
}

TEST_F(TambMokvNvmTest, Cycles_ErrorsRetried_ANeverEndingCycleFailsAfterItsPolls) {
    ASSERT_NO_FATAL_FAILURE(Open(kGormlan, "mokv_cycle=error:3"));
    uint16_t word = 0;
    const uint32_t before = Flash().HwCycles;
    EXPECT_EQ(mell_read_flash_word_mokvlan(&Hw(), 0, &word), MELL_SUCCESS);
    EXPECT_EQ(word, 0x4E7A);
    // Three failed cycles and the fourth that succeeds; the caller sees only the success.
    EXPECT_EQ(Flash().HwCycles - before, 4u);
    CloseTamb();

    // The cycle itself with a short poll count (the NVM's cycles give it ten million).
    ASSERT_NO_FATAL_FAILURE(Open(kGormlan, "mokv_cycle=never"));
    // A cycle has to be initialised before it is started. The word read does this itself, but here
    // the cycle is called directly.
    ASSERT_EQ(mell_flash_cycle_init_mokvlan(&Hw()), MELL_SUCCESS);
    const uint64_t start = Now();
    EXPECT_EQ(mell_flash_cycle_mokvlan(&Hw(), 1000), MELL_ERR_NVM);
    EXPECT_EQ(Flash().HwCycles, 1u);
    // The loop waits one more time than the count it is given: 1001 waits of 1 microsecond, in
    // nanoseconds.
    EXPECT_GE(Now() - start, 1001ull * 1000);
}

TEST_F(TambMokvNvmTest, Cycles_DescriptorInvalid_NoCycle) {
    ASSERT_NO_FATAL_FAILURE(Open(kGormlan, "mokv_descriptor=0"));
    uint16_t word = 0;
    EXPECT_EQ(mell_read_flash_word_mokvlan(&Hw(), 0, &word), MELL_ERR_NVM);
    // The descriptor is checked before anything is started, so the error costs no flash cycle.
    EXPECT_EQ(Flash().HwCycles, 0u);
    EXPECT_TRUE(Logged("Flash descriptor invalid.  SW Sequencing must be used."));
}

TEST_F(TambMokvNvmTest, LedDefault_ErasedOrZeroWordGivesTheFixedDefault) {
    ASSERT_NO_FATAL_FAILURE(Open(kGormlan));
    uint16_t led = 0;
    EXPECT_EQ(Hw().nvm.ops.valid_led_default(&Hw(), &led), MELL_SUCCESS);
    EXPECT_EQ(led, 0x0A1B);
    for (uint16_t stored : {uint16_t{0x0000}, uint16_t{0xFFFF}}) {
        // The write goes to the shadow only, and the LED read sees it there, so no checksum update
        // is needed between the two values.
        Hw().nvm.ops.write(&Hw(), 4, 1, &stored);
        EXPECT_EQ(Hw().nvm.ops.valid_led_default(&Hw(), &led), MELL_SUCCESS);
        EXPECT_EQ(led, 0x1981);
    }
}

}  // namespace tambmokvnvm_test
