// The 100G module's shadow RAM, its checksum commit and write-activate, the preserved-fields area
// (PFA) with its records and MAC addresses, and the NVM feature-configuration operations, on the
// emulated 100G adapter ("model=halv") opened through KopInitializeAdapter as a caller opens it
// (the utility's open, or the kernel support driver's with the tools rings), through the table the
// open filled. Damaged layouts come from the model's sr_WORD keys. The module's helpers no slot
// reaches (the factory-settings record, the MAC-address offsets and image copy, the rollback) are
// called on the opened handle.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "../adapters/module7/halv_controlq.h"
#include "../adapters/module7/halv_eeprom.h"
#include "../adapters/module7/halv_flash.h"
#include "../adapters/module7/halv_i.h"
#include "../adapters/module7/halv_nvm.h"
#include "devices/halv/halvmodel.h"
#include "devices/halv/halvnvm.h"
#include "kop.h"
#include "support/halvopened.h"
#include "support/loglines.h"

namespace halveeprom_test {

namespace {

constexpr uint16_t kNvmRead = 0x0701;
constexpr uint16_t kNvmUpdate = 0x0703;
constexpr uint16_t kNvmCfgRead = 0x0704;
constexpr uint16_t kNvmCfgWrite = 0x0705;
constexpr uint16_t kWriteActivate = 0x0707;
constexpr uint32_t kPfa = 0x800;             // the model's PFA pointer
constexpr uint32_t kMacData = kPfa + 3;      // first data word of record 0x10F
constexpr uint32_t kAfterMacRecord = 0x857;  // the word after record 0x10F (84 data words)
constexpr uint64_t kMillisecond = 1'000'000;

// Keys that add records after record 0x10F of the model's PFA: {type, data words} each.
std::string PfaRecords(const std::vector<std::pair<uint16_t, uint16_t>>& records) {
    std::string keys;
    uint32_t at = kAfterMacRecord;
    char text[64];
    for (const auto& [type, length] : records) {
        std::snprintf(text, sizeof(text), " sr_0x%X=0x%X sr_0x%X=0x%X", at, type, at + 1, length);
        keys += text;
        at += 2u + length;
    }
    std::snprintf(text, sizeof(text), " sr_0x%X=0x%X", kPfa, at - kPfa);
    return keys + text;
}

// A shadow-RAM image of 0x400 words whose PFA at 0x100 holds records of the given types and sizes.
std::vector<uint16_t> PfaImage(const std::vector<std::pair<uint16_t, uint16_t>>& records) {
    std::vector<uint16_t> image(0x400, 0);
    image[HALV_SR_PFA_PTR] = 0x100;
    uint32_t at = 0x101;
    for (const auto& [type, length] : records) {
        image[at] = type;
        image[at + 1] = length;
        at += 2u + length;
    }
    image[0x100] = static_cast<uint16_t>(at - 0x100);
    return image;
}

class HalvEepromTest : public HalvOpenedTest {
protected:
    // The utility's open, the tools queue in the register mailbox; or (csr false) the kernel support
    // driver's open with the tools queue on its DMA ring.
    void Start(const std::string& keys = "", bool csr = true) {
        if (csr) {
            ASSERT_NO_FATAL_FAILURE(Open(kHalvOpenedToolFlags, HalvOpenedFunction(0, keys)));
        } else {
            ASSERT_NO_FATAL_FAILURE(Open(KOP_INIT_EEPROM | KOP_INIT_FLASH, HalvOpenedFunction(0, keys, 0), true));
        }
        State = _KopHalvGetFamilyState(Handle);
    }

    void TearDown() override {
        // Every operation gives back what it took.
        if (Host && Handle != nullptr) {
            EXPECT_EQ(Adapter().Resources[HALV_NVM_RES_ID].Owner, emu::EmuHalvResource::kFree);
            EXPECT_EQ(State->FlashOwnershipHeld, 0);
            // On a flash taken for blank the tools queue counts its takes but not its releases.
            if (State->BlankFlash == 0) {
                EXPECT_EQ(State->ToolsQueueReferences, 0);
            }
        }
        HalvOpenedTest::TearDown();
        State = nullptr;
    }

    uint32_t Commands(uint16_t opcode) { return Adapter().CommandCounts[opcode]; }
    uint64_t Now() { return Host->host().NowNanoseconds(); }
    std::vector<uint16_t>& ShadowRam() { return Adapter().ShadowRam; }
    // A fault set after the start, whose layout discovery must not meet it: `count` 0 for ever.
    void SetFault(uint16_t opcode, uint16_t code, uint32_t count = 0) {
        emu::EmuHalvFault fault;
        fault.ReturnCode = code;
        fault.Remaining = count;
        fault.Forever = count == 0;
        Adapter().Faults[opcode] = fault;
    }
    uint16_t FlashWord(uint32_t word) {
        const auto& flash = Adapter().Flash;
        const uint32_t bank = emu::HalvValidShadowBank(Adapter());
        return static_cast<uint16_t>(flash[bank + 2 * word] | flash[bank + 2 * word + 1] << 8);
    }
    bool ChecksumHolds() { return emu::HalvShadowChecksum(ShadowRam()) == ShadowRam()[HALV_SR_SW_CHECKSUM_WORD]; }
    int LogLines(const std::string& text) {
        int count = 0;
        for (const auto& line : Log.Lines(Host->host())) count += line.find(text) != std::string::npos ? 1 : 0;
        return count;
    }

    // Descriptor bytes 16-19 (one little-endian word) of the first command of an opcode sent since
    // the log capture started; the shared code traces each command as sent, then as answered.
    uint32_t SentParam0(const std::string& opcode) {
        const auto lines = Log.Lines(Host->host());
        for (size_t i = 0; i + 2 < lines.size(); ++i) {
            if (lines[i].find("CQ CMD: opcode " + opcode) == std::string::npos) continue;
            const size_t at = lines[i + 2].find("param (0,1)  0x");
            if (at == std::string::npos) break;
            return static_cast<uint32_t>(std::stoul(lines[i + 2].substr(at + 15, 8), nullptr, 16));
        }
        return 0xFFFFFFFF;
    }

    DebugLogCapture Log;
    KopHalvFamilyState* State = nullptr;
};

// ---- shadow-RAM words ----

TEST_F(HalvEepromTest, ReadWord_BusyAnswersRetriedTenTimes10msApart) {
    const struct {
        uint16_t Code;
        uint32_t Count;
        uint32_t Status;
        int BusyLines;
    } cases[] = {
        // One busy read (the send's own retries used up), then an answer.
        {12, 10, KOP_SUCCESS, 1},
        {12, 0, KOP_FAILED_READ_EEPROM_EEPROM_IMAGE, 10},
        {14, 0, KOP_FAILED_READ_EEPROM_EEPROM_IMAGE, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "code " << c.Code << " count " << c.Count);
        ASSERT_NO_FATAL_FAILURE(Start());
        SetFault(kNvmRead, c.Code, c.Count);
        Log.Start(Host->host(), KOP_DEBUG_EEPROM);
        const uint32_t before = Commands(kNvmRead);
        uint16_t value = 0;
        EXPECT_EQ(KopReadEeprom16(Handle, HALV_SR_PFA_PTR, &value), c.Status);
        EXPECT_EQ(LogLines("Device is busy let's try another again"), c.BusyLines);
        if (c.BusyLines == 10) {
            EXPECT_EQ(LogLines("(9 trials left)"), 1);
            EXPECT_EQ(LogLines("(0 trials left)"), 1);
            EXPECT_EQ(Commands(kNvmRead) - before, 100u);  // ten reads, each sent ten times
        }
        if (c.Status == KOP_SUCCESS) {
            EXPECT_EQ(value, kPfa);
        }
        TearDown();
    }
}

TEST_F(HalvEepromTest, ReadWord_TenBusyReadsWaitTenMillisecondsEach) {
    // The module's waits come on top of the send's own busy retries; compare with a run whose
    // reads fail at once (return code 14): the difference is the busy waits alone.
    uint64_t elapsed[2] = {};
    const uint16_t codes[2] = {14, 12};
    for (int i = 0; i < 2; ++i) {
        ASSERT_NO_FATAL_FAILURE(Start());
        SetFault(kNvmRead, codes[i]);
        uint16_t value = 0;
        const uint64_t start = Now();
        KopReadEeprom16(Handle, HALV_SR_PFA_PTR, &value);
        elapsed[i] = Now() - start;
        TearDown();
    }
    // Ten reads of ten busy sends (100 ms after each send), and 10 ms after each read.
    EXPECT_EQ(elapsed[1] - elapsed[0], 10 * (10 * 100 + 10) * kMillisecond);
}

TEST_F(HalvEepromTest, ReadWord_AtOrPastTheSize_RefusedWithoutACommand) {
    ASSERT_NO_FATAL_FAILURE(Start());
    const uint32_t before = Commands(kNvmRead);
    uint16_t value = 0;
    uint16_t buffer[2] = {};
    EXPECT_EQ(KopReadEeprom16(Handle, 4096, &value), KOP_INVALID_PARAMETER);
    EXPECT_EQ(KopReadEepromBuffer16(Handle, 4095, 2, buffer), KOP_INVALID_PARAMETER);
    EXPECT_EQ(Commands(kNvmRead), before);
    ASSERT_EQ(KopReadEepromBuffer16(Handle, 4094, 2, buffer), KOP_SUCCESS);
    EXPECT_EQ(buffer[1], ShadowRam()[4095]);
}

TEST_F(HalvEepromTest, WriteWord_FirmwareRefusal) {
    const struct {
        const char* Keys;
        uint32_t Status;
    } cases[] = {
        {"", KOP_SUCCESS},
        {"fault_0x0703=1", KOP_ATTEMPT_WRITE_RO_WORD_FAILED},  // not permitted: a read-only word
        {"fault_0x0703=14", KOP_ADMIN_QUEUE_COMMAND_FAILED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        ASSERT_NO_FATAL_FAILURE(Start(c.Keys));
        const uint16_t old = ShadowRam()[0x90];
        EXPECT_EQ(KopWriteEeprom16(Handle, 0x90, 0x1234), c.Status);
        EXPECT_EQ(ShadowRam()[0x90], c.Status == KOP_SUCCESS ? 0x1234 : old);
        TearDown();
    }
}

// ---- checksum road ----

TEST_F(HalvEepromTest, ChecksumUpdate_RecomputesAndCommitsToTheFlash) {
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_EQ(KopWriteEeprom16(Handle, 0x90, 0x1234), KOP_SUCCESS);
    EXPECT_FALSE(ChecksumHolds());
    EXPECT_EQ(KopValidateEepromChecksum(Handle), KOP_FIRMWARE_CHECKSUM_VALIDATION_FAILED);
    ASSERT_EQ(KopUpdateEepromChecksum(Handle), KOP_SUCCESS);
    EXPECT_TRUE(ChecksumHolds());
    EXPECT_EQ(KopValidateEepromChecksum(Handle), KOP_SUCCESS);
    EXPECT_EQ(FlashWord(0x90), 0x1234);
    EXPECT_EQ(FlashWord(HALV_SR_SW_CHECKSUM_WORD), ShadowRam()[HALV_SR_SW_CHECKSUM_WORD]);
    uint16_t computed = 0;
    ASSERT_EQ(KopCalculateEepromChecksum(Handle, &computed), KOP_SUCCESS);
    EXPECT_EQ(computed, ShadowRam()[HALV_SR_SW_CHECKSUM_WORD]);
}

TEST_F(HalvEepromTest, ChecksumUpdate_FailedRecompute_NothingCommitted) {
    ASSERT_NO_FATAL_FAILURE(Start("fault_0x0706=14"));
    ASSERT_EQ(KopWriteEeprom16(Handle, 0x90, 0x1234), KOP_SUCCESS);
    EXPECT_EQ(KopUpdateEepromChecksum(Handle), KOP_ADMIN_QUEUE_COMMAND_FAILED);
    EXPECT_EQ(Commands(kWriteActivate), 0u);
    EXPECT_NE(FlashWord(0x90), 0x1234);
}

TEST_F(HalvEepromTest, ImageWrite_InPiecesOrWordByWordWhenAPieceIsRefused) {
    const struct {
        uint16_t RefusedPieces;
        uint32_t Updates;  // 0x0703 commands
    } cases[] = {
        {0, 2},  // 2,048 words, then 952
        {1, 3},  // the first piece refused: its one changed word alone, then the second piece
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.RefusedPieces);
        ASSERT_NO_FATAL_FAILURE(Start());
        std::vector<uint16_t> old(ShadowRam().begin(), ShadowRam().begin() + 3000);
        std::vector<uint16_t> image = old;
        image[0x100] = 0x1234;
        image[2500] = 0x5678;
        if (c.RefusedPieces != 0) SetFault(kNvmUpdate, 14, c.RefusedPieces);
        const uint32_t updates = Commands(kNvmUpdate);
        ASSERT_EQ(KopWriteEepromImage(Handle, image.data(), 3000, 1, old.data()), KOP_SUCCESS);
        EXPECT_EQ(Commands(kNvmUpdate) - updates, c.Updates);
        EXPECT_EQ(ShadowRam()[0x100], 0x1234);
        EXPECT_EQ(ShadowRam()[2500], 0x5678);
        EXPECT_TRUE(ChecksumHolds());
        EXPECT_EQ(FlashWord(2500), 0x5678);  // committed
        TearDown();
    }
}

TEST_F(HalvEepromTest, Commit_RefusedWriteActivate_FallsBackToTheWordRewrite) {
    const struct {
        const char* Keys;
        uint32_t Status;
        uint32_t Rewrites;
    } cases[] = {
        {"fault_0x0707=3", KOP_SUCCESS, 1},   // bad opcode
        {"fault_0x0707=17", KOP_SUCCESS, 1},  // function not implemented
        {"fault_0x0707=14", KOP_SUCCESS, 1},  // any refusal of the commit falls back
        {"fault_0x0707=3 fault_0x0703=14:2", KOP_ADMIN_QUEUE_COMMAND_FAILED, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        ASSERT_NO_FATAL_FAILURE(Start(c.Keys));
        // A changed first word of record 0x10F that the commit must keep, not undo with the flash's
        // older copy of it.
        uint8_t address[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
        uint32_t status = KopWriteMacAddressByIndex(Handle, HALV_MAC_KIND_PF, address, 0);
        if (std::string(c.Keys).find("fault_0x0703") != std::string::npos) {
            EXPECT_EQ(status, KOP_ADMIN_QUEUE_COMMAND_FAILED);  // the first of the two faulted writes
            ShadowRam()[kMacData] = 0x1102;
        } else {
            ASSERT_EQ(status, KOP_SUCCESS);
        }
        const uint32_t updates = Commands(kNvmUpdate);
        EXPECT_EQ(KopUpdateEepromChecksum(Handle), c.Status);
        EXPECT_EQ(Commands(kNvmUpdate) - updates, c.Rewrites);
        EXPECT_EQ(ShadowRam()[kMacData], 0x1102);
        EXPECT_TRUE(ChecksumHolds());
        TearDown();
    }
}

TEST_F(HalvEepromTest, WriteActivate_CommandFlagsFromTheUpdateFlags) {
    ASSERT_NO_FATAL_FAILURE(Start());
    Hw().debug_mask = HALV_DBG_AQ_DESC;  // the descriptors sent, in the shared code's trace
    const struct {
        uint32_t Update;
        uint16_t Command;
    } cases[] = {
        {0, 0x0100},
        {HALV_UPDATE_FLAG_ACTIVATE_NVM, 0x0E},
        {HALV_UPDATE_FLAG_PRESERVE_ALL | HALV_UPDATE_FLAG_ACTIVATE_NVM, 0x0A},
        {HALV_UPDATE_FLAG_NO_PRESERVATION | HALV_UPDATE_FLAG_ACTIVATE_OROM | HALV_UPDATE_FLAG_ACTIVATE_NETLIST, 0x30},
        {HALV_UPDATE_FLAG_FACTORY_SETTINGS | HALV_UPDATE_FLAG_REVERT, 0x44},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.Update);
        Log.Start(Host->host(), KOP_DEBUG_SHARED_CODE);
        ASSERT_EQ(KopWriteActivate(Handle, c.Update), KOP_SUCCESS);
        // Descriptor bytes 16-19 as one little-endian word: the flags' high byte is byte 18, the
        // low byte byte 19.
        const auto lines = Log.Lines(Host->host());
        uint32_t param0 = 0xFFFFFFFF;
        for (size_t i = 0; i + 2 < lines.size(); ++i) {
            if (lines[i].find("CQ CMD: opcode 0x0707") == std::string::npos) continue;
            const size_t at = lines[i + 2].find("param (0,1)  0x");
            ASSERT_NE(at, std::string::npos);
            param0 = static_cast<uint32_t>(std::stoul(lines[i + 2].substr(at + 15, 8), nullptr, 16));
            break;
        }
        EXPECT_EQ(param0, static_cast<uint32_t>(c.Command >> 8) << 16 | static_cast<uint32_t>(c.Command & 0xFF) << 24);
    }
}

TEST_F(HalvEepromTest, WriteActivate_SkippedOrRefusedActivationOfAnUpdate) {
    ASSERT_NO_FATAL_FAILURE(Start("fault_0x0707=17"));
    EXPECT_EQ(KopWriteActivate(Handle, HALV_UPDATE_FLAG_SKIP_ACTIVATION), KOP_SUCCESS);
    EXPECT_EQ(Commands(kWriteActivate), 0u);
    // A refused activation of an update passes; a refused commit (flags 0) does not.
    EXPECT_EQ(KopWriteActivate(Handle, HALV_UPDATE_FLAG_ACTIVATE_NVM), KOP_SUCCESS);
    EXPECT_EQ(KopWriteActivate(Handle, 0), KOP_NOT_IMPLEMENTED);
    EXPECT_EQ(Commands(kWriteActivate), 2u);
}

// Preserving all settings allows an EMP reset; with reset restriction offered, the answer to an
// activation says whether the EMP reset is enabled; a commit takes the allowance back.
TEST_F(HalvEepromTest, WriteActivate_PreserveAllAllowsEmpr_TheAnswerEnablesIt) {
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_EQ(Hw().dev_caps.common_cap.reset_restrict_support, 1);
    const uint32_t flags = HALV_UPDATE_FLAG_PRESERVE_ALL | HALV_UPDATE_FLAG_ACTIVATE_NVM;
    ASSERT_EQ(KopWriteActivate(Handle, flags), KOP_SUCCESS);
    EXPECT_EQ(State->EmprAllowed, 1);
    EXPECT_EQ(State->EmprEnabled, 1);
    Adapter().Update.EmpAllowed = false;  // the firmware no longer offers the EMP reset
    ASSERT_EQ(KopWriteActivate(Handle, flags), KOP_SUCCESS);
    EXPECT_EQ(State->EmprEnabled, 0);
    ASSERT_EQ(KopWriteActivate(Handle, 0), KOP_SUCCESS);
    EXPECT_EQ(State->EmprAllowed, 0);
}

TEST_F(HalvEepromTest, Rollback_PendingUpdateRevertedByWriteActivate) {
    ASSERT_NO_FATAL_FAILURE(Start("foreign_update=1"));
    Hw().debug_mask = HALV_DBG_AQ_DESC;
    Log.Start(Host->host(), KOP_DEBUG_SHARED_CODE);
    EXPECT_EQ(_KopHalvCheckAndPerformRollback(Handle, HALV_UPDATE_FLAG_ROLLBACK_CHECK), KOP_SUCCESS);
    EXPECT_EQ(Commands(kWriteActivate), 1u);
    EXPECT_EQ(SentParam0("0x0707"), 0x46000000u);  // revert, preserving the selected settings
    // A refused revert is returned.
    SetFault(kWriteActivate, 14);
    EXPECT_EQ(_KopHalvCheckAndPerformRollback(Handle, HALV_UPDATE_FLAG_ROLLBACK_CHECK), KOP_ADMIN_QUEUE_COMMAND_FAILED);
}

// ---- PFA lookups ----

TEST_F(HalvEepromTest, Pfa_LookupsOnTheDevice) {
    ASSERT_NO_FATAL_FAILURE(Start("tx_balancing=1"));
    uint32_t offset = 0;
    uint16_t size = 0;
    ASSERT_EQ(KopGetTlvOffset(Handle, HALV_PFA_MAC_RECORD, nullptr, 0, &offset), KOP_SUCCESS);
    EXPECT_EQ(offset, kMacData);
    ASSERT_EQ(KopGetTlvSize(Handle, HALV_PFA_MAC_RECORD, nullptr, 0, &size), KOP_SUCCESS);
    EXPECT_EQ(size, 84);
    ASSERT_EQ(KopGetTlvOffset(Handle, 0x14B, nullptr, 0, &offset), KOP_SUCCESS);
    EXPECT_EQ(offset, kAfterMacRecord + 2);
    EXPECT_EQ(KopGetTlvOffset(Handle, 0x133, nullptr, 0, &offset), KOP_EEPROM_IMAGE_BAD);

    uint16_t length = 0;
    ASSERT_EQ(KopGetPfa(Handle, nullptr, 0, &length, nullptr), KOP_SUCCESS);
    EXPECT_EQ(length, ShadowRam()[kPfa]);
    std::vector<uint16_t> area(length);
    ASSERT_EQ(KopGetPfa(Handle, nullptr, 0, &length, area.data()), KOP_SUCCESS);
    EXPECT_TRUE(std::equal(area.begin(), area.end(), ShadowRam().begin() + kPfa));

    uint32_t count = 0;
    uint32_t types[4] = {};
    ASSERT_EQ(KopGetTlvsFromPfa(Handle, nullptr, 0, &count, types), KOP_SUCCESS);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(types[0], HALV_PFA_MAC_RECORD);
    EXPECT_EQ(types[1], 0x14Bu);
}

TEST_F(HalvEepromTest, Pfa_LookupsInAnImage) {
    ASSERT_NO_FATAL_FAILURE(Start());
    std::vector<uint16_t> image = PfaImage({{0x10F, 4}, {0x14B, 1}, {0x3F, 1}});
    const uint32_t words = static_cast<uint32_t>(image.size());
    const uint32_t reads = Commands(kNvmRead);
    uint32_t count = 0;
    uint32_t types[4] = {};
    ASSERT_EQ(KopGetTlvsFromPfa(Handle, image.data(), words, &count, types), KOP_SUCCESS);
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(types[0], 0x10Fu);
    EXPECT_EQ(types[1], 0x14Bu);
    EXPECT_EQ(types[2], 0x3Fu);
    uint32_t offset = 0;
    uint16_t size = 0;
    ASSERT_EQ(KopGetTlvOffset(Handle, 0x3F, image.data(), words, &offset), KOP_SUCCESS);
    EXPECT_EQ(offset, 0x10Cu);
    ASSERT_EQ(KopGetTlvSize(Handle, 0x14B, image.data(), words, &size), KOP_SUCCESS);
    EXPECT_EQ(size, 1);
    EXPECT_EQ(Commands(kNvmRead), reads);  // nothing read from the device

    // Too short for the pointer word, and an area running past the image.
    EXPECT_EQ(KopGetPfa(Handle, image.data(), 64, &size, nullptr), KOP_EEPROM_INDEX_BAD_OUT_RANGE);
    EXPECT_EQ(KopGetTlvOffset(Handle, 0x3F, image.data(), 0x108, &offset), KOP_EEPROM_INDEX_BAD_OUT_RANGE);
}

TEST_F(HalvEepromTest, PfaWalk_RecordsMustLieInTheArea) {
    ASSERT_NO_FATAL_FAILURE(Start());
    const struct {
        std::vector<uint16_t> Area;  // from the length word
        uint32_t Type;
        uint32_t Status;
        uint16_t Offset;
    } cases[] = {
        {{7, 0x10, 1, 0xAA, 0x20, 2, 0xBB, 0xCC}, 0x20, KOP_SUCCESS, 6},
        {{7, 0x10, 1, 0xAA, 0x20, 3, 0xBB, 0xCC}, 0x20, KOP_EEPROM_IMAGE_BAD, 0},  // one word past the end
        {{4, 0x10, 9, 0xAA, 0xAA}, 0x10, KOP_EEPROM_IMAGE_BAD, 0},                 // the first record runs past
        {{5, 0x10, 0xFFFE, 0x20, 0}, 0x20, KOP_EEPROM_IMAGE_BAD, 0},               // a length that would wrap
        {{2, 0x10}, 0x10, KOP_EEPROM_IMAGE_BAD, 0},                                // too short for a record
    };
    for (const auto& c : cases) {
        std::vector<uint16_t> area = c.Area;
        uint16_t offset = 0xAAAA;
        EXPECT_EQ(
            KopFindPfaSubmoduleOffsetInBuffer(Handle, c.Type, area.data(), static_cast<uint16_t>(area.size()), &offset),
            c.Status);
        EXPECT_EQ(offset, c.Offset);
    }
    std::vector<uint16_t> area = cases[0].Area;
    uint16_t* value = nullptr;
    uint16_t length = 0;
    ASSERT_EQ(KopFindPfaSubmoduleInBuffer(Handle, 0x20, area.data(), 8, &value, &length), KOP_SUCCESS);
    EXPECT_EQ(value, area.data() + 6);
    EXPECT_EQ(length, 2);
    EXPECT_EQ(KopFindPfaSubmoduleInBuffer(Handle, 0xFFFF, area.data(), 8, &value, &length), KOP_INVALID_PARAMETER);
}

TEST_F(HalvEepromTest, Damaged_PfaContents_ClearStatus) {
    const struct {
        const char* Keys;
        uint32_t Status;
    } cases[] = {
        {"sr_0x800=0xFFF0", KOP_EEPROM_IMAGE_BAD},  // an area length that wraps past the shadow RAM
        {"sr_0x800=0xFFFF", KOP_EEPROM_IMAGE_BAD},  // length not set
        {"sr_0x40=0x7FFF", KOP_EEPROM_IMAGE_BAD},   // pointer not set
        {"sr_0x802=0x7000", KOP_EEPROM_IMAGE_BAD},  // record 0x10F runs past its area
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        ASSERT_NO_FATAL_FAILURE(Start(c.Keys));
        uint32_t offset = 0;
        uint32_t count = 0;
        uint8_t address[6] = {};
        EXPECT_EQ(KopGetTlvOffset(Handle, HALV_PFA_MAC_RECORD, nullptr, 0, &offset), c.Status);
        EXPECT_EQ(KopReadMacAddressByIndex(Handle, HALV_MAC_KIND_PF, address, 0), c.Status);
        if (std::string(c.Keys) != "sr_0x802=0x7000") {
            EXPECT_EQ(KopGetTlvsFromPfa(Handle, nullptr, 0, &count, nullptr), c.Status);
        }
        TearDown();
    }
}

TEST_F(HalvEepromTest, FactoryTlv_FoundInItsAreaAndDamagedSizesRefused) {
    // The model's PFA at word 0x800 serves as the factory-settings copy: its second half of the
    // 4,096-word shadow RAM is one 4 KB sector.
    const struct {
        const char* Keys;
        uint32_t Type;
        uint32_t Status;
        uint32_t Offset;
    } cases[] = {
        {"sr_0x61=0x800 sr_0x62=1", 0x10F, KOP_SUCCESS, kMacData},
        {"sr_0x61=0x8001 sr_0x62=0xF001", 0x10F, KOP_SUCCESS, kMacData},  // sectors; size bits 11:0
        {"sr_0x61=0x8001 sr_0x62=1", 0x130, KOP_EEPROM_IMAGE_BAD, 0},     // no such record
        {"sr_0x61=0x800 sr_0x62=2", 0x10F, KOP_EEPROM_IMAGE_BAD, 0},      // one sector past the shadow RAM
        {"sr_0x61=0x800 sr_0x62=0xFFE", 0x10F, KOP_EEPROM_IMAGE_BAD, 0},  // far past it
        {"sr_0x61=0x800 sr_0x62=0xFFF", 0x10F, KOP_EEPROM_IMAGE_BAD, 0},  // size not set
        {"sr_0x61=0x800 sr_0x62=0", 0x10F, KOP_EEPROM_IMAGE_BAD, 0},
        {"sr_0x61=0x7FFF sr_0x62=1", 0x10F, KOP_EEPROM_IMAGE_BAD, 0},  // pointer not set
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        ASSERT_NO_FATAL_FAILURE(Start(c.Keys));
        const uint32_t reads = Commands(kNvmRead);
        uint32_t offset = 0;
        EXPECT_EQ(_KopHalvGetFactoryTlvOffset(Handle, c.Type, &offset), c.Status);
        EXPECT_EQ(offset, c.Offset);
        // A refused area is refused before its words are read.
        if (c.Status != KOP_SUCCESS && c.Type == 0x10F) {
            EXPECT_LE(Commands(kNvmRead) - reads, 2u);
        }
        TearDown();
    }
}

// ---- MAC addresses ----

TEST_F(HalvEepromTest, MacAddress_ReadAndWriteOnTheDevice) {
    ASSERT_NO_FATAL_FAILURE(Start(PfaRecords({{0x133, 4}})));
    uint8_t address[6] = {};
    ASSERT_EQ(KopReadMacAddressByIndex(Handle, HALV_MAC_KIND_PF, address, 1), KOP_SUCCESS);
    const uint8_t second[6] = {0x02, 0x7A, 0x4E, 0xDD, 0x00, 0x02};  // the model's address of index 1
    EXPECT_EQ(std::memcmp(address, second, 6), 0);

    uint8_t written[6] = {0x02, 0xAB, 0xCD, 0xEF, 0x01, 0x23};
    ASSERT_EQ(KopWriteMacAddressByIndex(Handle, HALV_MAC_KIND_PF, written, 2), KOP_SUCCESS);
    EXPECT_EQ(ShadowRam()[kMacData + 8], 0xAB02);
    EXPECT_EQ(ShadowRam()[kMacData + 10], 0x2301);
    ASSERT_EQ(KopReadMacAddressByIndex(Handle, HALV_MAC_KIND_PF, address, 2), KOP_SUCCESS);
    EXPECT_EQ(std::memcmp(address, written, 6), 0);

    // The PCIe serial address is kept with its bytes reversed.
    uint8_t serial[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    ASSERT_EQ(KopWriteMacAddressByIndex(Handle, HALV_MAC_KIND_PCIE_SERIAL, serial, 0), KOP_SUCCESS);
    const uint32_t data = kAfterMacRecord + 2;
    EXPECT_EQ(ShadowRam()[data], 0x4455);
    EXPECT_EQ(ShadowRam()[data + 1], 0x2233);
    EXPECT_EQ(ShadowRam()[data + 2], 0x0011);
    ASSERT_EQ(KopReadMacAddressByIndex(Handle, HALV_MAC_KIND_PCIE_SERIAL, address, 0), KOP_SUCCESS);
    EXPECT_EQ(std::memcmp(address, serial, 6), 0);
}

TEST_F(HalvEepromTest, MacAddressOffset_KindsAndIndexRanges) {
    ASSERT_NO_FATAL_FAILURE(Start());
    std::vector<uint16_t> image = PfaImage({{0x10F, 84}, {0x11E, 180}});
    const uint32_t words = static_cast<uint32_t>(image.size());
    const uint32_t mac = 0x100 + 3;
    const uint32_t hlp = mac + 84 + 2;
    const struct {
        uint32_t Kind;
        uint32_t Index;
        uint32_t Status;
        uint32_t Offset;
    } cases[] = {
        {0, 20, KOP_SUCCESS, mac + 80},
        {0, 21, KOP_INVALID_PARAMETER, 0},
        {9, 59, KOP_SUCCESS, hlp + 177},
        {9, 60, KOP_INVALID_PARAMETER, 0},
        {1, 0, KOP_ADAPTER_DOES_NOT_SUPPORT_FEATURE, 0},  // only with the old firmware
        {6, 0, KOP_INVALID_PARAMETER, 0},
        {10, 0, KOP_INVALID_PARAMETER, 0},
        {7, 0, KOP_EEPROM_IMAGE_BAD, 0},  // no record 0x110
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "kind " << c.Kind << " index " << c.Index);
        uint32_t offset = 0;
        uint32_t end = 0;
        EXPECT_EQ(_KopHalvGetMacAddressOffset(Handle, c.Kind, c.Index, &offset, &end, image.data(), words), c.Status);
        EXPECT_EQ(offset, c.Offset);
        if (c.Status == KOP_SUCCESS) {
            EXPECT_EQ(end, c.Offset + 2);
        }
    }
}

TEST_F(HalvEepromTest, MacAddressesIntoAnImage_InTheirOrder) {
    const struct {
        std::vector<std::pair<uint16_t, uint16_t>> Device;
        uint32_t Status;
    } cases[] = {
        {{{0x133, 4}, {0x11E, 60}}, KOP_SUCCESS},  // no management record: that step is left
        {{{0x133, 4}}, KOP_EEPROM_IMAGE_BAD},      // no HLP record
        {{{0x11E, 60}}, KOP_EEPROM_IMAGE_BAD},     // no PCIe serial record: nothing is copied
    };
    for (const auto& c : cases) {
        ASSERT_NO_FATAL_FAILURE(Start(PfaRecords(c.Device)));
        std::vector<std::pair<uint16_t, uint16_t>> layout = {{0x10F, 84}, {0x133, 4}, {0x11E, 60}};
        std::vector<uint16_t> image = PfaImage(layout);
        const uint32_t words = static_cast<uint32_t>(image.size());
        EXPECT_EQ(_KopHalvWriteMacAddressToImage(Handle, image.data(), words), c.Status);
        const uint32_t mac = 0x100 + 3;
        if (c.Status == KOP_SUCCESS) {
            for (uint32_t index = 0; index < 8; ++index) {
                for (uint32_t w = 0; w < 3; ++w)
                    EXPECT_EQ(image[mac + 4 * index + w], ShadowRam()[kMacData + 4 * index + w]);
            }
            EXPECT_EQ(image[mac + 4 * 8], 0);  // index 8 is not a port address
            const uint32_t hlp = mac + 84 + 2 + 4 + 2;
            const uint32_t device_hlp = kAfterMacRecord + 2 + 4 + 2;
            EXPECT_EQ(image[hlp + 3 * 19], ShadowRam()[device_hlp + 3 * 19]);
        }
        if (c.Device.front().first == 0x11E) {
            EXPECT_EQ(image[mac], 0);
        }
        TearDown();
    }
}

// A flash whose NVM the adapter did not accept (its valid bit clear over a built image): the open
// takes it for blank and fills the SPI road, whose image write reads the adapter's addresses from
// the flash's valid bank.
TEST_F(HalvEepromTest, SpiImageWrite_CarriesTheAdapterMacAddressesOver) {
    ASSERT_NO_FATAL_FAILURE(
        Start(PfaRecords({{0x133, 4}, {0x11E, 60}, {0x3F, 1}}) + " flash_size=0x100000 nvm_refused=1"));
    ASSERT_EQ(State->BlankFlash, 1);
    ASSERT_EQ(KopGetFlashProgrammingMode(Handle), HALV_FLASH_MODE_BLANK);

    // The image carries other addresses and a stale PFA checksum.
    std::vector<uint8_t> image = Adapter().Flash.Bytes();
    for (uint32_t byte = 2 * kMacData; byte < 2 * (kMacData + 4 * 8); ++byte) image[byte] = 0;
    const uint32_t checksum_word = kAfterMacRecord + 6 + 62 + 2;
    image[2 * checksum_word] = 0x34;
    const std::vector<uint16_t> device(ShadowRam().begin() + kMacData, ShadowRam().begin() + kMacData + 32);
    ASSERT_EQ(KopWriteFlashImage(Handle, image.data(), static_cast<uint32_t>(image.size()), nullptr), KOP_SUCCESS);
    for (uint32_t index = 0; index < 8; ++index) {
        for (uint32_t w = 0; w < 3; ++w) EXPECT_EQ(FlashWord(kMacData + 4 * index + w), device[4 * index + w]);
    }
    uint16_t sum = 0;
    for (uint32_t word = kPfa; word < kPfa + FlashWord(kPfa); ++word) {
        if (word != checksum_word) sum = static_cast<uint16_t>(sum + FlashWord(word));
    }
    EXPECT_EQ(FlashWord(checksum_word), static_cast<uint16_t>(0xBABA - sum));
}

// ---- feature configuration ----

TEST_F(HalvEepromTest, FeatureConfig_ReadAndWriteRecords) {
    ASSERT_NO_FATAL_FAILURE(Start());
    uint8_t record[6] = {};
    uint16_t count = 0;
    ASSERT_EQ(KopReadNvmFeatureConfig(Handle, 0x15, record, sizeof(record), &count), KOP_SUCCESS);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(record[4], 2);
    const uint8_t enable[6] = {0x15, 0, 0, 0, 1, 0};
    std::memcpy(record, enable, sizeof(record));
    ASSERT_EQ(KopWriteNvmFeatureConfig(Handle, record, sizeof(record), 1), KOP_SUCCESS);
    EXPECT_EQ(Adapter().FeatureFields[0x15], 1);
    // An unknown field is the firmware's refusal.
    EXPECT_EQ(KopReadNvmFeatureConfig(Handle, 0x77, record, sizeof(record), &count), KOP_ADMIN_QUEUE_COMMAND_FAILED);
}

TEST_F(HalvEepromTest, FeatureConfig_OnTheToolsQueueRing) {
    ASSERT_NO_FATAL_FAILURE(Start("", false));
    uint8_t record[6] = {0x15, 0, 0, 0, 1, 0};
    uint16_t count = 0;
    ASSERT_EQ(KopWriteNvmFeatureConfig(Handle, record, sizeof(record), 1), KOP_SUCCESS);
    EXPECT_EQ(Adapter().FeatureFields[0x15], 1);
    std::memset(record, 0, sizeof(record));
    ASSERT_EQ(KopReadNvmFeatureConfig(Handle, 0x15, record, sizeof(record), &count), KOP_SUCCESS);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(record[4], 1);
}

TEST_F(HalvEepromTest, FeatureConfig_UnderHeldOwnership_ReadAnswers1WriteWritesNothing) {
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_EQ(KopAcquireFlashOwnership(Handle, 1), KOP_SUCCESS);
    uint8_t record[6] = {};
    uint16_t count = 0;
    EXPECT_EQ(KopReadNvmFeatureConfig(Handle, 0x15, record, sizeof(record), &count), KOP_INVALID_PARAMETER);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(record[4], 2);
    const uint8_t enable[6] = {0x15, 0, 0, 0, 1, 0};
    std::memcpy(record, enable, sizeof(record));
    EXPECT_EQ(KopWriteNvmFeatureConfig(Handle, record, sizeof(record), 1), KOP_INVALID_PARAMETER);
    EXPECT_EQ(Commands(kNvmCfgWrite), 0u);
    EXPECT_EQ(Adapter().FeatureFields[0x15], 2);
    // The ownership stays with its holder.
    EXPECT_EQ(State->FlashOwnershipHeld, 1);
    ASSERT_EQ(KopReleaseFlashOwnership(Handle), KOP_SUCCESS);
}

TEST_F(HalvEepromTest, FeatureConfig_DamagedAnswerOrBusyResource_ClearStatus) {
    const struct {
        const char* Keys;
        uint16_t ResourceCode;
        uint32_t Status;
    } cases[] = {
        {"fault_0x0704=badcount", 0, KOP_ADMIN_QUEUE_COMMAND_FAILED},  // more records than the buffer holds
        {"fault_0x0704=14", 0, KOP_ADMIN_QUEUE_COMMAND_FAILED},
        {"", 14, KOP_ADMIN_QUEUE_COMMAND_FAILED},  // the NVM resource request fails
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        ASSERT_NO_FATAL_FAILURE(Start(c.Keys));
        if (c.ResourceCode != 0) SetFault(0x0008, c.ResourceCode);
        uint8_t record[6] = {};
        uint16_t count = 0;
        EXPECT_EQ(KopReadNvmFeatureConfig(Handle, 0x15, record, sizeof(record), &count), c.Status);
        EXPECT_EQ(count, 0);
        TearDown();
    }
}

TEST_F(HalvEepromTest, EomCheck_MarkerInTheFactorySettingsSector) {
    const struct {
        const char* Keys;
        uint16_t Word;
        uint32_t Status;
        uint8_t Done;
    } cases[] = {
        {"sr_0x61=0x8005", KOP_HALV_EOM_MARKER, KOP_SUCCESS, 1},
        {"sr_0x61=0x0005", 0x1234, KOP_SUCCESS, 0},
        {"sr_0x61=0xFFFF", KOP_HALV_EOM_MARKER, KOP_ADMIN_QUEUE_COMMAND_FAILED, 0xAA},  // sector 0x7FFF: past the flash
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        ASSERT_NO_FATAL_FAILURE(Start(c.Keys));
        Adapter().Flash.Write(5 * 4096 + 4, static_cast<uint8_t>(c.Word));
        Adapter().Flash.Write(5 * 4096 + 5, static_cast<uint8_t>(c.Word >> 8));
        uint8_t done = 0xAA;
        const uint32_t status = KopIsEomDone(Handle, &done);
        if (c.Status == KOP_SUCCESS) {
            EXPECT_EQ(status, KOP_SUCCESS);
        } else {
            EXPECT_NE(status, KOP_SUCCESS);
        }
        EXPECT_EQ(done, c.Done);
        TearDown();
    }
}

TEST_F(HalvEepromTest, PrepareUpdate_ImageSizeBounds) {
    ASSERT_NO_FATAL_FAILURE(Start());
    const struct {
        uint32_t Size;
        uint8_t Check;
        uint32_t Status;
    } cases[] = {
        {0x7FF000 - 1, 1, KOP_FLASH_IMAGE_BAD},  {0x7FF000, 1, KOP_SUCCESS}, {0x1000000, 1, KOP_SUCCESS},
        {0x1000000 + 1, 1, KOP_FLASH_IMAGE_BAD}, {16, 0, KOP_SUCCESS},
    };
    uint8_t image[16] = {};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Size);
        // Without validation (0x20) and without the unified flow: nothing is sent.
        EXPECT_EQ(KopPrepareUpdate(Handle, nullptr, 0, image, c.Size, c.Check, KOP_HALV_UPDATE_NO_VALIDATION),
                  c.Status);
    }
}

TEST_F(HalvEepromTest, PrepareUpdate_TransferFlagsOfThePassedEntries) {
    ASSERT_NO_FATAL_FAILURE(Start());
    emu::EmuHalvCapability unified{};
    unified.Id = 0x0080;
    unified.Number = 0x8;  // the unified update flow
    Adapter().ExtraCapabilities.push_back(unified);
    Hw().debug_mask = HALV_DBG_AQ_DESC;
    uint8_t data[3][8] = {};
    uint8_t package_data[4] = {};
    const uint32_t flow = KOP_HALV_UPDATE_UNIFIED_FLOW;
    const struct {
        uint8_t Enabled[3];
        uint32_t Flags;
        std::vector<uint32_t> Transfers;
    } cases[] = {
        {{1, 0, 0}, flow, {5}},
        {{0, 1, 0}, flow, {4}},
        {{0, 0, 1}, flow, {4}},
        {{1, 1, 1}, flow, {1, 2, 4}},
        {{1, 0, 1}, flow, {1, 4}},
        {{1, 1, 1}, flow | KOP_HALV_UPDATE_SKIP_ENTRY0, {1, 2}},  // the skipped entry still counts
        {{1, 1, 1}, 0, {}},                                       // not the unified flow: nothing sent
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << int{c.Enabled[0]} << int{c.Enabled[1]} << int{c.Enabled[2]} << " flags "
                                        << std::hex << c.Flags);
        KopHalvUpdatePackage package{};
        for (uint32_t i = 0; i < 3; ++i) package.Entries[i] = {data[i], sizeof(data[i]), c.Enabled[i]};
        package.PackageData = package_data;
        package.PackageDataSize = sizeof(package_data);
        Log.Start(Host->host(), KOP_DEBUG_SHARED_CODE);
        ASSERT_EQ(KopPrepareUpdate(Handle, &package, sizeof(package), nullptr, 0, 0, c.Flags), KOP_SUCCESS);
        // Each command is traced as sent, then as answered: the transfer flag is descriptor byte 19.
        std::vector<uint32_t> transfers;
        const auto lines = Log.Lines(Host->host());
        bool sent = true;
        for (size_t i = 0; i + 2 < lines.size(); ++i) {
            if (lines[i].find("CQ CMD: opcode 0x070B") == std::string::npos) continue;
            const size_t at = lines[i + 2].find("param (0,1)  0x");
            ASSERT_NE(at, std::string::npos);
            if (sent) transfers.push_back(std::stoul(lines[i + 2].substr(at + 15, 2), nullptr, 16));
            sent = !sent;
        }
        EXPECT_EQ(transfers, c.Transfers);
    }
}

TEST_F(HalvEepromTest, PrepareUpdate_RecordChecks) {
    ASSERT_NO_FATAL_FAILURE(Start());
    emu::EmuHalvCapability unified{};
    unified.Id = 0x0080;
    unified.Number = 0x8;
    Adapter().ExtraCapabilities.push_back(unified);
    uint8_t data[8] = {};
    uint8_t package_data[4] = {};
    KopHalvUpdatePackage good{};
    good.Entries[1] = {data, sizeof(data), 1};
    good.PackageData = package_data;
    good.PackageDataSize = sizeof(package_data);
    KopHalvUpdatePackage no_data = good;
    no_data.PackageData = nullptr;
    KopHalvUpdatePackage empty_entry = good;
    empty_entry.Entries[2] = {data, 0, 1};
    KopHalvUpdatePackage none_enabled = good;
    none_enabled.Entries[1].Enabled = 0;
    const struct {
        KopHalvUpdatePackage* Package;
        uint32_t Size;
        uint32_t Status;
    } cases[] = {
        {&good, sizeof(good), KOP_SUCCESS},
        {nullptr, sizeof(good), KOP_INVALID_PARAMETER},
        {&good, sizeof(good) - 1, KOP_INVALID_PARAMETER},
        {&no_data, sizeof(good), KOP_INVALID_PARAMETER},
        {&empty_entry, sizeof(good), KOP_INVALID_PARAMETER},
        {&none_enabled, sizeof(good), KOP_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        const uint32_t sent = Commands(0x070A);
        EXPECT_EQ(KopPrepareUpdate(Handle, c.Package, c.Size, nullptr, 0, 0, KOP_HALV_UPDATE_UNIFIED_FLOW),
                  c.Status);
        EXPECT_EQ(Commands(0x070A) - sent, c.Status == KOP_SUCCESS ? 1u : 0u);
    }
}

// ---- roads by open ----

// The open decides the shadow RAM's road: through the firmware, or, on a flash taken for blank,
// through the SPI controller straight into the flash's valid bank. An open without the shadow RAM
// leaves its calls out, and the PFA and update calls that read it answer Not Implemented there.
TEST_F(HalvEepromTest, ShadowRamRoad_ByOpen) {
    constexpr uint32_t kOk = KOP_SUCCESS;
    constexpr uint32_t kNi = KOP_NOT_IMPLEMENTED;
    constexpr uint32_t kOffered = 0xFFFFFFFF;  // any answer but Not Implemented
    const struct {
        const char* Name;
        uint32_t Flags;
        const char* Keys;
        bool Kernel;
        uint32_t Tlv, Prepare, Read;  // GetTlvOffset, PrepareUpdate, ReadEeprom16
        bool ShadowRam;
        bool Spi;
    } cases[] = {
        {"utility", kHalvOpenedToolFlags, "", false, kOk, kOk, kOk, true, false},
        // No bring-up on a flash taken for blank: the firmware's word reads know no shadow RAM.
        {"flash taken for blank", kHalvOpenedToolFlags, "nvm_refused=1", false, kOk, kOk, kOffered, true, true},
        {"kernel, firmware commands only", KOP_INIT_FIRMWARE_COMMANDS, "", true, kNi, kNi, kNi, false, false},
    };
    auto expect = [&](uint32_t status, uint32_t want) {
        if (want == kOffered) {
            EXPECT_NE(status, kNi);
        } else {
            EXPECT_EQ(status, want);
        }
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_NO_FATAL_FAILURE(Open(c.Flags, HalvOpenedFunction(0, c.Keys), c.Kernel));
        State = _KopHalvGetFamilyState(Handle);
        uint32_t offset = 0;
        expect(KopGetTlvOffset(Handle, HALV_PFA_MAC_RECORD, nullptr, 0, &offset), c.Tlv);
        EXPECT_EQ(offset, c.Tlv == kOk ? kMacData : 0u);
        EXPECT_EQ(KopWriteActivate(Handle, HALV_UPDATE_FLAG_SKIP_ACTIVATION), kOk);
        uint8_t image[16] = {};
        expect(KopPrepareUpdate(Handle, nullptr, 0, image, sizeof(image), 0, KOP_HALV_UPDATE_NO_VALIDATION),
               c.Prepare);
        uint16_t word = 0;
        expect(KopReadEeprom16(Handle, HALV_SR_PFA_PTR, &word), c.Read);

        const uint32_t updates = Commands(kNvmUpdate);
        const uint32_t recomputes = Commands(0x0706);
        uint8_t address[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
        const uint32_t written = KopWriteMacAddressByIndex(Handle, HALV_MAC_KIND_PF, address, 0);
        const uint32_t summed = KopUpdateEepromChecksum(Handle);
        if (!c.ShadowRam) {
            EXPECT_EQ(written, kNi);
            EXPECT_EQ(summed, kNi);
        } else {
            EXPECT_EQ(written, kOk);
            EXPECT_EQ(summed, kOk);
            // The SPI road sends no firmware command and writes the flash at once.
            EXPECT_EQ(Commands(kNvmUpdate) - updates != 0, !c.Spi);
            EXPECT_EQ(Commands(0x0706) - recomputes != 0, !c.Spi);
            // Either way the flash's valid bank holds the address and a checksum that matches.
            EXPECT_EQ(FlashWord(kMacData), 0x1102);
            std::vector<uint16_t> bank(ShadowRam().size());
            for (uint32_t i = 0; i < bank.size(); ++i) bank[i] = FlashWord(i);
            EXPECT_EQ(FlashWord(HALV_SR_SW_CHECKSUM_WORD), emu::HalvShadowChecksum(bank));
        }
        TearDown();
    }
}

}  // namespace

}  // namespace halveeprom_test
