// EEPROM, MAC address and part number dispatchers with their word-level fall-backs, EEPROM size
// detection, and the manageability and firmware checks of EEPROM images. The adapter is the test
// family's; its EEPROM operations are a small family-side EEPROM kept by the test.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "emupci.h"
#include "kop.h"
#include "support/loglines.h"
#include "support/testfamily.h"
#include "support/testhost.h"

namespace kopeeprom_test {

namespace {

// The fixture registers its test family under this module number before it opens an adapter.
constexpr uint32_t kTestModule = 6;
constexpr const char* kMachine =
    "function 0:3:0.0 vendor=0x7A4E device=0x0E57 model=test bar0=mem32:0xF0000000:0x10000 driver=brakd\n";

// The family side: an EEPROM of 16-bit words whose addresses may wrap around, with faults.
struct FamilyEeprom {
    // The cells themselves. Their count is the real size of the EEPROM, which may differ from the
    // size that the adapter handle holds.
    std::vector<uint16_t> Words;
    bool Wraps = false;  // addresses wrap at the number of words
    // Both sets hold word indexes as the caller asked for them, before any wrap-around.
    std::set<uint32_t> FailingReads, FailingWrites;
    // Successful writes in order, each with the index as asked and the value. A refused write
    // leaves no entry, so the tests can count what really reached the cells.
    std::vector<std::pair<uint32_t, uint16_t>> Writes;
};
// The operations are plain function pointers and can't carry a reference to the fixture, so they
// find the current test's EEPROM here. SetUp sets it and TearDown clears it.
FamilyEeprom* g_eeprom = nullptr;

// The family accepts word indexes below the size its handle knows, as the families do.
uint32_t FamilyRead(KOP_ADAPTER_HANDLE handle, uint32_t word, uint16_t* value) {
    // The bound is the size in the handle, not the number of cells. A size probe therefore gets to
    // word 0x7FFF of a 64-word EEPROM only while the handle holds a size above 0x7FFF.
    if (word >= handle->EepromInformation.Size) return KOP_EEPROM_INDEX_BAD_OUT_RANGE;
    // Faults are matched before the index wraps. With 256 wrapping words a fault on 0x7FFF leaves
    // word 0xFF readable, although both name the same cell.
    if (g_eeprom->FailingReads.count(word) != 0) return KOP_FAILED_READ_EEPROM_EEPROM_IMAGE;
    // With 256 words, index 0x7FFF wraps to 0xFF, the last cell. This aliasing is what the size
    // detection looks for.
    uint32_t index = g_eeprom->Wraps ? word % g_eeprom->Words.size() : word;
    // Reached without wrap-around when the handle claims more words than there are cells; it keeps
    // the access inside the vector.
    if (index >= g_eeprom->Words.size()) return KOP_EEPROM_INDEX_BAD_OUT_RANGE;
    *value = g_eeprom->Words[index];
    return KOP_SUCCESS;
}

uint32_t FamilyWrite(KOP_ADAPTER_HANDLE handle, uint32_t word, uint16_t value) {
    if (word >= handle->EepromInformation.Size) return KOP_EEPROM_INDEX_BAD_OUT_RANGE;
    // The fault is checked before the cell and the log are touched, so a failing write changes
    // neither.
    if (g_eeprom->FailingWrites.count(word) != 0) return KOP_EEPROM_WRITE_FAILURE;
    uint32_t index = g_eeprom->Wraps ? word % g_eeprom->Words.size() : word;
    if (index >= g_eeprom->Words.size()) return KOP_EEPROM_INDEX_BAD_OUT_RANGE;
    g_eeprom->Words[index] = value;
    // The log keeps the index before wrapping, so a write to an alias can be told from one to the
    // real index.
    g_eeprom->Writes.emplace_back(word, value);
    return KOP_SUCCESS;
}

// Answers from the handle, so a size that a test puts there, even one unlike the number of cells,
// is the size reported.
uint32_t FamilyGetSize(KOP_ADAPTER_HANDLE handle, uint32_t* size) {
    *size = handle->EepromInformation.Size;
    return KOP_SUCCESS;
}

// The CRC-8 of polynomial 0x07, bit by bit.
uint8_t ReferenceCrc8(const std::vector<uint8_t>& bytes) {
    // Starts at 0, takes the highest bit first and applies no final XOR. For the single byte 0x01,
    // seven shifts give 0x80 and the eighth drops the top bit and XORs in 0x07, so the result is
    // 0x07. It shares no code with the table under test.
    uint8_t crc = 0;
    for (uint8_t byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) crc = static_cast<uint8_t>((crc & 0x80) != 0 ? (crc << 1) ^ 0x07 : crc << 1);
    }
    return crc;
}

// The shifts are done in int, and the cast drops what the left shift pushes above bit 15: 0x01A0
// becomes 0xA001.
uint16_t Swap(uint16_t word) { return static_cast<uint16_t>(word << 8 | word >> 8); }

class EepromTest : public ::testing::Test {
protected:
    // An adapter fresh from here has no word operations. Tests of empty slots rely on that, and
    // the others call UseEeprom first or fill single slots themselves.
    void SetUp() override {
        Host = std::make_unique<TestHost>(kMachine);
        // A fatal failure while opening ends SetUp here, before g_eeprom is set. TearDown still
        // runs then, which is why it checks the handle for null.
        ASSERT_NO_FATAL_FAILURE(OpenTestFamilyAdapter(&Handle, KOP_INIT_EEPROM));
        g_eeprom = &Eeprom;
    }
    void TearDown() override {
        // The adapter is released first, while its operations can still reach the EEPROM through
        // g_eeprom. The OS layer follows, and the simulated host goes last.
        if (Handle != nullptr) KopReleaseAdapter(Handle);
        g_eeprom = nullptr;
        KopExitOs();
        Host.reset();
    }

    // Gives the adapter the family-side EEPROM operations over these words.
    void UseEeprom(std::vector<uint16_t> words, bool wraps = false) {
        // Only the words, the wrap flag, the size and the three operations are replaced. The fault
        // sets and the write log keep their contents, so a test that calls this in a loop has to
        // reset them itself.
        Eeprom.Words = std::move(words);
        Eeprom.Wraps = wraps;
        Handle->EepromInformation.Size = static_cast<uint32_t>(Eeprom.Words.size());
        Handle->Functions.ReadEeprom16 = FamilyRead;
        Handle->Functions.WriteEeprom16 = FamilyWrite;
        Handle->Functions.GetEepromSize = FamilyGetSize;
    }

    // The OS log's lines without their prefixes; the debug state is reset.
    std::vector<std::string> LogLines() { return OsLogLines(Host->host()); }

    // Being a member, it is constructed before SetUp opens the adapter and destroyed after
    // TearDown has released it.
    TestFamilyModule TestModule{kTestModule};
    std::unique_ptr<TestHost> Host;
    KOP_ADAPTER_HANDLE Handle = nullptr;
    FamilyEeprom Eeprom;
};

// ---- logged word access ----

TEST_F(EepromTest, ReadWriteEeprom16_LogEveryWordAndEveryFailure) {
    // Word 2 exists but refuses writes, and word 7 lies beyond the three words, so the log shows
    // one fault of each kind beside a good read and a good write.
    UseEeprom({0x1111, 0x2222, 0x3333});
    Eeprom.FailingWrites = {2};
    KopSetDebugPrintMask(KOP_DEBUG_EEPROM);
    uint16_t value = 0;
    EXPECT_EQ(KopReadEeprom16(Handle, 1, &value), KOP_SUCCESS);
    EXPECT_EQ(value, 0x2222);
    EXPECT_EQ(KopReadEeprom16(Handle, 7, &value), KOP_EEPROM_INDEX_BAD_OUT_RANGE);
    EXPECT_EQ(KopWriteEeprom16(Handle, 0, 0xBEEF), KOP_SUCCESS);
    EXPECT_EQ(KopWriteEeprom16(Handle, 2, 0xBEEF), KOP_EEPROM_WRITE_FAILURE);
    // The null pointer is refused without a log line: five calls are made, but only four lines are
    // expected below.
    EXPECT_EQ(KopReadEeprom16(Handle, 1, nullptr), KOP_INVALID_PARAMETER);
    EXPECT_EQ(LogLines(), (std::vector<std::string>{
                              "Read 0x2222 from word 0x0001",
                              "Read from word 7 failed code c86a200a EEPROM index is bad or out of range",
                              "Wrote 0xbeef to word 0",
                              "Write to word 2 failed code c86a200c EEPROM write failure",
                          }));
}

// The adapter is used without UseEeprom, so its slots are empty. A null handle has to be reported
// ahead of the empty slot.
TEST_F(EepromTest, WordDispatchers_BadHandleOrEmptySlot) {
    uint16_t value = 0;
    uint16_t buffer[2] = {};
    uint32_t id = 0;
    EXPECT_EQ(KopReadEeprom16(nullptr, 0, &value), KOP_ADAPTER_HANDLE_INVALID);
    EXPECT_EQ(KopWriteEeprom16(nullptr, 0, 0), KOP_ADAPTER_HANDLE_INVALID);
    EXPECT_EQ(KopReadEepromBuffer16(nullptr, 0, 2, buffer), KOP_ADAPTER_HANDLE_INVALID);
    EXPECT_EQ(KopReadETrackId(nullptr, &id), KOP_ADAPTER_HANDLE_INVALID);
    EXPECT_EQ(KopReadEeprom16(Handle, 0, &value), KOP_NOT_IMPLEMENTED);
    EXPECT_EQ(KopWriteEeprom16(Handle, 0, 0), KOP_NOT_IMPLEMENTED);
    EXPECT_EQ(KopReadEepromBuffer16(Handle, 0, 2, buffer), KOP_NOT_IMPLEMENTED);
    EXPECT_EQ(KopWriteEepromBuffer16(Handle, 0, 2, buffer), KOP_NOT_IMPLEMENTED);
    EXPECT_EQ(KopReadETrackId(Handle, &id), KOP_NOT_IMPLEMENTED);
    EXPECT_EQ(KopWriteETrackId(Handle, 1), KOP_NOT_IMPLEMENTED);
    // The same empty slot as above, but the missing result pointer is reported first.
    EXPECT_EQ(KopReadETrackId(Handle, nullptr), KOP_INVALID_PARAMETER);
}

TEST_F(EepromTest, ReadEepromBuffer16_CountZeroOrNullBuffer_Returns1WithoutCallingTheFamily) {
    // The lambda has to convert to a plain function pointer and so can't capture; a static counter
    // is still within its reach. It is set to 0 separately because a static keeps its value when
    // the test is repeated in one process.
    static int calls = 0;
    calls = 0;
    Handle->Functions.ReadEepromBuffer16 = [](KOP_ADAPTER_HANDLE, uint32_t, uint32_t, uint16_t*) -> uint32_t {
        ++calls;
        return KOP_SUCCESS;
    };
    uint16_t buffer[4] = {};
    KopSetDebugPrintMask(KOP_DEBUG_EEPROM);
    EXPECT_EQ(KopReadEepromBuffer16(Handle, 0, 0, buffer), KOP_INVALID_PARAMETER);
    EXPECT_EQ(KopReadEepromBuffer16(Handle, 0, 4, nullptr), KOP_INVALID_PARAMETER);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(KopReadEepromBuffer16(Handle, 0x10, 4, buffer), KOP_SUCCESS);
    EXPECT_EQ(calls, 1);
    // Only the call that reached the family is logged; the two refused ones leave no line.
    EXPECT_EQ(LogLines(), (std::vector<std::string>{"Read 0004 words from offset 0x0010"}));
}

// ---- MAC address ----

TEST_F(EepromTest, ReadMacAddress_NoFamilyOperation_AssemblesWords0To2LowByteFirst) {
    // Each word gives its low byte first, so 0x1100 becomes 0x00, 0x11. Word 3 holds 0xFFFF to
    // show that nothing after word 2 gets into the address.
    UseEeprom({0x1100, 0x3322, 0x5544, 0xFFFF});
    uint8_t address[6] = {};
    EXPECT_EQ(KopReadMacAddressFromEeprom(Handle, 0, address), KOP_SUCCESS);
    EXPECT_EQ(std::vector<uint8_t>(address, address + 6), (std::vector<uint8_t>{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}));
}

TEST_F(EepromTest, ReadMacAddress_FailedWordRead_StoresNothingAndReportsThatRead) {
    for (uint32_t failing : {0u, 1u, 2u}) {
        SCOPED_TRACE(failing);
        UseEeprom({0x1100, 0x3322, 0x5544});
        Eeprom.FailingReads = {failing};
        // The buffer starts with recognizable bytes. When word 2 fails, words 0 and 1 have already
        // been read well, so the address must be held back until all three reads have succeeded.
        uint8_t address[6] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
        EXPECT_EQ(KopReadMacAddressFromEeprom(Handle, 0, address), KOP_FAILED_READ_EEPROM_EEPROM_IMAGE);
        EXPECT_EQ(std::vector<uint8_t>(address, address + 6),
                  (std::vector<uint8_t>{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5}));
    }
}

TEST_F(EepromTest, ReadMacAddress_IndexWithoutFamilyOperation_ByIndex) {
    UseEeprom({0x1100, 0x3322, 0x5544});
    uint8_t address[6] = {};
    // The fall-back to words 0 to 2 exists for index 0 alone. Index 1 and index 2 are refused with
    // different codes, and a caller may tell them apart.
    EXPECT_EQ(KopReadMacAddressFromEeprom(Handle, 1, address), KOP_ADAPTER_DOES_NOT_SUPPORT_FEATURE);
    EXPECT_EQ(KopReadMacAddressFromEeprom(Handle, 2, address), KOP_NOT_IMPLEMENTED);
    EXPECT_EQ(KopReadMacAddressFromEeprom(Handle, 0, nullptr), KOP_INVALID_PARAMETER);
    EXPECT_EQ(KopReadMacAddressFromEeprom(nullptr, 0, address), KOP_ADAPTER_HANDLE_INVALID);
    // A family answer other than "not implemented" is the result, also for index 0.
    Handle->Functions.ReadMacAddressFromEeprom = [](KOP_ADAPTER_HANDLE, uint32_t, uint8_t*) -> uint32_t {
        return KOP_HARDWARE_FAILURE;
    };
    EXPECT_EQ(KopReadMacAddressFromEeprom(Handle, 0, address), KOP_HARDWARE_FAILURE);
    EXPECT_TRUE(Eeprom.Writes.empty());
}

TEST_F(EepromTest, WriteMacAddress_NoFamilyOperation_WritesWords0To2_ReportsAnyFailedWrite) {
    UseEeprom({0, 0, 0, 0});
    uint8_t address[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    EXPECT_EQ(KopWriteMacAddressToEeprom(Handle, 0, address), KOP_SUCCESS);
    // The reverse of the read: bytes 0x00 and 0x11 become word 0x1100. Word 3 stays 0, so exactly
    // three words are touched.
    EXPECT_EQ(Eeprom.Words, (std::vector<uint16_t>{0x1100, 0x3322, 0x5544, 0}));
    // A word that was not written is never reported as success, whichever word it is.
    for (uint32_t failing : {0u, 1u, 2u}) {
        SCOPED_TRACE(failing);
        UseEeprom({0, 0, 0, 0});
        // UseEeprom leaves the write log alone; without this the count below would include the
        // writes of earlier rounds.
        Eeprom.Writes.clear();
        Eeprom.FailingWrites = {failing};
        EXPECT_EQ(KopWriteMacAddressToEeprom(Handle, 0, address), KOP_EEPROM_WRITE_FAILURE);
        EXPECT_EQ(Eeprom.Writes.size(), 2u) << "the other words are still written";
    }
    EXPECT_EQ(KopWriteMacAddressToEeprom(Handle, 1, address), KOP_NOT_IMPLEMENTED);
}

// ---- part number, tracking id ----

TEST_F(EepromTest, ReadPartNumber_NoFamilyOperation_Words8And9) {
    std::vector<uint16_t> words(16, 0);
    // Word 8 is the upper half and word 9 the lower half of the number, the reverse of a
    // low-word-first layout.
    words[8] = 0x1234;
    words[9] = 0xABCD;
    UseEeprom(words);
    uint32_t part_number = 0;
    EXPECT_EQ(KopReadPartNumber(Handle, &part_number), KOP_SUCCESS);
    EXPECT_EQ(part_number, 0x1234ABCDu);

    // The second half fails after the first was read. The 7 must survive, so no half-built number
    // may be stored.
    Eeprom.FailingReads = {9};
    part_number = 7;
    KopSetDebugPrintMask(KOP_DEBUG_EEPROM);
    EXPECT_EQ(KopReadPartNumber(Handle, &part_number), KOP_FAILED_READ_EEPROM_EEPROM_IMAGE);
    EXPECT_EQ(part_number, 7u);
    // The two lines show that the fall-back reads through the logged word access, word 8 before
    // word 9.
    EXPECT_EQ(LogLines(), (std::vector<std::string>{
                              "Read 0x1234 from word 0x0008",
                              "Read from word 9 failed code c86a2029 Failed to read EEPROM or EEPROM image.",
                          }));
}

TEST_F(EepromTest, ETrackId_LoggedOnSuccessAndFailure) {
    static uint32_t written = 0;
    Handle->Functions.ReadETrackId = [](KOP_ADAPTER_HANDLE, uint32_t* id) -> uint32_t {
        *id = 0x80001234;
        return KOP_SUCCESS;
    };
    Handle->Functions.WriteETrackId = [](KOP_ADAPTER_HANDLE, uint32_t id) -> uint32_t {
        written = id;
        // Id 0 serves as the trigger for a failed write, so one operation covers both log lines.
        return id == 0 ? KOP_EEPROM_WRITE_FAILURE : KOP_SUCCESS;
    };
    KopSetDebugPrintMask(KOP_DEBUG_EEPROM);
    uint32_t id = 0;
    EXPECT_EQ(KopReadETrackId(Handle, &id), KOP_SUCCESS);
    EXPECT_EQ(id, 0x80001234u);
    EXPECT_EQ(KopWriteETrackId(Handle, 0x8000ABCD), KOP_SUCCESS);
    EXPECT_EQ(written, 0x8000ABCDu);
    EXPECT_EQ(KopWriteETrackId(Handle, 0), KOP_EEPROM_WRITE_FAILURE);
    EXPECT_EQ(LogLines(), (std::vector<std::string>{
                              "Read ETrackId: 0x80001234",
                              "Wrote ETrackId 0x8000ABCD",
                              "Write ETrackId failed code C86A200C EEPROM write failure",
                          }));
}

// ---- erasing ----

TEST_F(EepromTest, EraseEepromImage_NoFamilyOperationNoSize_Returns0003WritingNothing) {
    // Neither an erase operation nor word operations are set here, so the generic way has nothing
    // to work with and says so.
    EXPECT_EQ(KopEraseEepromImage(Handle), KOP_NOT_IMPLEMENTED);
    EXPECT_EQ(KopEraseEepromImage(nullptr), KOP_ADAPTER_HANDLE_INVALID);
}

TEST_F(EepromTest, EraseEepromImage_Generic_WritesFFFFToEveryWord_GoesOnAfterAFailure) {
    UseEeprom({1, 2, 3, 4});
    // Word 1 fails in the middle. The good writes to words 2 and 3 that follow must not overwrite
    // the remembered error.
    Eeprom.FailingWrites = {1};
    // A word left unerased is a failed erase, though the later words are still erased.
    EXPECT_EQ(KopEraseEepromImage(Handle), KOP_EEPROM_WRITE_FAILURE);
    EXPECT_EQ(Eeprom.Words, (std::vector<uint16_t>{0xFFFF, 2, 0xFFFF, 0xFFFF}));
    // Now the last word fails, so an error with no later write after it is covered too.
    Eeprom.FailingWrites = {3};
    EXPECT_EQ(KopEraseEepromImage(Handle), KOP_EEPROM_WRITE_FAILURE);
    // A family that erases itself answers.
    Handle->Functions.EraseEepromImage = [](KOP_ADAPTER_HANDLE) -> uint32_t { return KOP_SUCCESS; };
    // Emptied so that the check below proves that the generic loop did not run as well.
    Eeprom.Writes.clear();
    EXPECT_EQ(KopEraseEepromImage(Handle), KOP_SUCCESS);
    EXPECT_TRUE(Eeprom.Writes.empty());
}

// ---- manageability CRCs and the EEPROM information ----

TEST_F(EepromTest, UpdateManageabilityCrcsAndChecksum_CallsUpdateModeThenTheChecksum) {
    static std::vector<std::string> calls;
    calls.clear();
    // With both slots still empty the dispatcher reports that nothing is implemented.
    EXPECT_EQ(KopUpdateManageabilityCrcsAndChecksum(Handle), KOP_NOT_IMPLEMENTED);
    Handle->Functions.EvaluateManageabilityCrcs = [](KOP_ADAPTER_HANDLE, uint16_t* image, uint32_t words,
                                                     uint8_t update) -> uint32_t {
        // Packs the arguments into one string: "101" stands for a null image, 0 words and update
        // 1, that is, the adapter's own EEPROM in update mode.
        calls.push_back("crcs " + std::to_string(image == nullptr) + std::to_string(words) + std::to_string(update));
        return KOP_HARDWARE_FAILURE;  // not passed on
    };
    Handle->Functions.UpdateEepromChecksum = [](KOP_ADAPTER_HANDLE) -> uint32_t {
        calls.push_back("checksum");
        return KOP_EEPROM_WRITE_FAILURE;
    };
    // Both operations fail with different codes, and the result is the checksum's. The checksum
    // also has to come second, since the CRC update may change words that it covers.
    EXPECT_EQ(KopUpdateManageabilityCrcsAndChecksum(Handle), KOP_EEPROM_WRITE_FAILURE);
    EXPECT_EQ(calls, (std::vector<std::string>{"crcs 101", "checksum"}));
    EXPECT_EQ(KopUpdateManageabilityCrcsAndChecksum(nullptr), KOP_ADAPTER_HANDLE_INVALID);
}

TEST_F(EepromTest, GetEepromInfoStructure_AsksTheFamilyWhileTheSizeIsUnknown) {
    static int asked = 0;
    asked = 0;
    Handle->Functions.GetEepromSize = [](KOP_ADAPTER_HANDLE handle, uint32_t* size) -> uint32_t {
        ++asked;
        handle->EepromInformation.Size = 0x200;  // the family fills the information itself
        *size = 0x200;
        return KOP_SUCCESS;
    };
    EXPECT_EQ(KopGetEepromInfoStructure(nullptr), nullptr);
    KOP_EEPROM_INFORMATION* info = KopGetEepromInfoStructure(Handle);
    // The caller gets a pointer into the handle, not a copy, so it is valid only as long as the
    // adapter is.
    EXPECT_EQ(info, &Handle->EepromInformation);
    EXPECT_EQ(info->Size, 0x200u);
    // The size is 0x200 by now, so the second call must answer without asking the family again.
    KopGetEepromInfoStructure(Handle);
    EXPECT_EQ(asked, 1);
}

// ---- CRC-8 table and word access ----

TEST(Crc8Table, MatchesTheBitwiseCrcOfPolynomial07) {
    for (uint32_t i = 0; i < 256; ++i) {
        // Starting from 0, the CRC of a single byte is the table entry of that byte; entry 1, for
        // example, is 0x07.
        ASSERT_EQ(Global_CrcTable[i], ReferenceCrc8({static_cast<uint8_t>(i)})) << i;
    }
    // The check value of this CRC over "123456789".
    uint8_t crc = 0;
    // The CRC is eight bits wide, so each step is a mere lookup of the old CRC XOR the next byte,
    // with nothing left to shift in.
    for (char c : std::string("123456789")) crc = Global_CrcTable[crc ^ static_cast<uint8_t>(c)];
    EXPECT_EQ(crc, 0xF4);
}

TEST_F(EepromTest, WordFromImage_BoundsAndHardware) {
    uint16_t image[2] = {0x1234, 0x5678};
    uint16_t value = 0;
    EXPECT_EQ(_KopReadEepromWordFromImage(Handle, 1, image, 2, &value), KOP_SUCCESS);
    EXPECT_EQ(value, 0x5678);
    // Index 2 equals the word count of the image and is the first one outside; index 1 above is
    // the last valid one.
    EXPECT_EQ(_KopReadEepromWordFromImage(Handle, 2, image, 2, &value), KOP_EEPROM_INDEX_BAD_OUT_RANGE);
    EXPECT_EQ(_KopReadEepromWordFromImage(Handle, 0, image, 2, nullptr), KOP_INVALID_PARAMETER);
    EXPECT_EQ(_KopWriteEepromWordToImage(Handle, 2, image, 2, 1), KOP_EEPROM_INDEX_BAD_OUT_RANGE);
    EXPECT_EQ(_KopWriteEepromWordToImage(Handle, 0, image, 2, 0xAAAA), KOP_SUCCESS);
    EXPECT_EQ(image[0], 0xAAAA);
    // Without an image the adapter's EEPROM answers.
    UseEeprom({0x0101, 0x0202});
    // A null image with 0 words selects the EEPROM behind the handle. The CRC and checksum tests
    // further down use the same convention.
    EXPECT_EQ(_KopReadEepromWordFromImage(Handle, 1, nullptr, 0, &value), KOP_SUCCESS);
    EXPECT_EQ(value, 0x0202);
    EXPECT_EQ(_KopWriteEepromWordToImage(Handle, 0, nullptr, 0, 0x0303), KOP_SUCCESS);
    EXPECT_EQ(Eeprom.Words[0], 0x0303);
}

// ---- EEPROM size detection ----

TEST_F(EepromTest, DetectEepromSize_FindsTheWrapAroundAndRestoresTheWord) {
    struct Case {
        uint32_t Words;
        bool Wraps;
        uint32_t Expected;
    };
    // A wrapping EEPROM maps word 0x7FFF to its last cell: 63 for 64 words, 0x3FFF for 0x4000. The
    // last case has 0x10000 words and no wrap-around, yet the expected size is 0x8000, the most
    // that the detection reports.
    for (const Case& c : {Case{64, true, 64}, Case{256, true, 256}, Case{0x1000, true, 0x1000},
                          Case{0x4000, true, 0x4000}, Case{0x10000, false, 0x8000}}) {
        SCOPED_TRACE(c.Words);
        std::vector<uint16_t> words(c.Words);
        // The factor 7 is odd, so the values are distinct even over 0x10000 words. A marker left
        // behind or a word put back in the wrong place shows up in the comparison.
        for (uint32_t i = 0; i < c.Words; ++i) words[i] = static_cast<uint16_t>(i * 7 + 1);
        UseEeprom(words, c.Wraps);
        uint32_t size = 0;
        _KopGenericDetectEepromSize(Handle, &size);
        EXPECT_EQ(size, c.Expected);
        EXPECT_EQ(Handle->EepromInformation.Size, c.Expected);
        EXPECT_EQ(Eeprom.Words, words);  // the marker is gone again
        // Shows that a marker was really written, so the unchanged words above mean that it was
        // restored.
        EXPECT_FALSE(Eeprom.Writes.empty());
        // Otherwise the check above could pass in the next round on the writes of this one.
        Eeprom.Writes.clear();
    }
}

TEST_F(EepromTest, DetectEepromSize_SaveReadFails_WritesNothingAndKeepsTheSize) {
    UseEeprom(std::vector<uint16_t>(256, 0x1111), true);
    // Differs from the 256 real words, so a size that was kept can be told from one that was
    // detected.
    Handle->EepromInformation.Size = 0x40;
    // This is the word that gets the marker. If its old value can't be read, it could not be
    // restored, so nothing may be written.
    Eeprom.FailingReads = {0x7FFF};
    uint32_t size = 0;
    _KopGenericDetectEepromSize(Handle, &size);
    EXPECT_TRUE(Eeprom.Writes.empty());
    EXPECT_EQ(size, 0x40u);
    EXPECT_EQ(Handle->EepromInformation.Size, 0x40u);
}

TEST_F(EepromTest, DetectEepromSize_ProbeReadFails_PutsTheSavedWordBackAndKeepsTheSize) {
    std::vector<uint16_t> words(256);
    for (uint32_t i = 0; i < 256; ++i) words[i] = static_cast<uint16_t>(0x100 + i);
    UseEeprom(words, true);
    Handle->EepromInformation.Size = 0x40;
    // This read comes after the marker was written through 0x7FFF, which is cell 0xFF here. The
    // old value 0x1FF must be back in that cell although the detection gives up.
    Eeprom.FailingReads = {0x3FFF};
    uint32_t size = 0;
    _KopGenericDetectEepromSize(Handle, &size);
    EXPECT_EQ(Eeprom.Words, words);
    EXPECT_EQ(size, 0x40u);
}

// ---- ASF1 CRC ----

class ImageTest : public EepromTest {
protected:
    static std::vector<uint16_t> Pattern(uint32_t words) {
        std::vector<uint16_t> image(words);
        // Gives 0x1001, 0x1308, 0x160F and so on. Low and high bytes both change from word to
        // word, so a wrong start, length or byte order alters the sums.
        for (uint32_t i = 0; i < words; ++i) image[i] = static_cast<uint16_t>(i * 0x0307 + 0x1001);
        return image;
    }
    static std::vector<uint8_t> Bytes(const std::vector<uint16_t>& image, uint32_t first_byte, uint32_t count) {
        std::vector<uint8_t> bytes;
        for (uint32_t b = first_byte; b < first_byte + count; ++b) {
            // Byte addresses count the low byte of a word first: byte 0x80 is the low byte of word
            // 0x40 and byte 0x81 its high byte.
            bytes.push_back(static_cast<uint8_t>(image[b / 2] >> (8 * (b % 2))));
        }
        return bytes;
    }
};

TEST_F(ImageTest, Asf1Crc_CoversBytes80To1EE_StoredInTheHighByteOfWordF7) {
    std::vector<uint16_t> image = Pattern(256);
    // 367 bytes from 0x80 end at 0x1EE, the low byte of word 0xF7. The CRC goes into byte 0x1EF,
    // the high byte of that word and the first one not covered, so storing it does not change its
    // own input.
    const uint8_t expected = ReferenceCrc8(Bytes(image, 0x80, 367));
    uint8_t crc = 0;
    EXPECT_EQ(_KopCalculateManageabilityCrc8(Handle, image.data(), 256, 0x80, &crc), KOP_SUCCESS);
    EXPECT_EQ(crc, expected);

    // The low byte of word 0xF7 is covered data, so the update must keep it.
    const uint16_t low = image[0xF7] & 0xFF;
    EXPECT_EQ(_KopEvaluateAsf1Crc(Handle, image.data(), 256, 0xF7, 0x80, 1), KOP_SUCCESS);
    EXPECT_EQ(image[0xF7], expected << 8 | low);
    EXPECT_EQ(_KopEvaluateAsf1Crc(Handle, image.data(), 256, 0xF7, 0x80, 0), KOP_SUCCESS);
    // Word 0x50 holds bytes 0xA0 and 0xA1, inside the covered range, so one flipped bit must break
    // the check.
    image[0x50] ^= 1;
    EXPECT_EQ(_KopEvaluateAsf1Crc(Handle, image.data(), 256, 0xF7, 0x80, 0), KOP_ASF1_CRC_VALIDATION_FAILED);
    // One word short of 256 is refused as a parameter error, while below a CRC word of 0x100, just
    // past the last word, gives an index error.
    EXPECT_EQ(_KopEvaluateAsf1Crc(Handle, image.data(), 255, 0xF7, 0x80, 0), KOP_INVALID_PARAMETER);
    EXPECT_EQ(_KopEvaluateAsf1Crc(Handle, image.data(), 256, 0x100, 0x80, 0), KOP_EEPROM_INDEX_BAD_OUT_RANGE);
    EXPECT_EQ(_KopCalculateManageabilityCrc8(Handle, image.data(), 256, 0x80, nullptr), KOP_INVALID_PARAMETER);
}

// ---- manageability checksum (ASF2) ----

TEST_F(ImageTest, ManageabilityChecksum_ByteSwappedStartAndChecksum) {
    std::vector<uint16_t> image = Pattern(0x200);
    const uint16_t start = 0x1A0;
    // The start is stored byte-swapped: 0x1A0 lies in word 0xF8 as 0xA001. The calculating
    // function is given the plain number, the evaluating one reads this word itself.
    image[0xF8] = Swap(start);
    uint16_t sum = 0;
    // Two areas are summed, the fixed words 0x100 to 0x190 inclusive and 92 words from the start,
    // here 0x1A0 to 0x1FB. Each word is swapped before it is added, and carries above 16 bits are
    // dropped.
    for (uint32_t w = 0x100; w <= 0x190; ++w) sum = static_cast<uint16_t>(sum + Swap(image[w]));
    for (uint32_t w = start; w < start + 92u; ++w) sum = static_cast<uint16_t>(sum + Swap(image[w]));
    // The two's complement, so that the sum and the checksum add up to 0 in 16 bits.
    const uint16_t checksum = static_cast<uint16_t>(0x10000 - sum);

    uint16_t calculated = 0;
    EXPECT_EQ(_KopCalculateManageabilityChecksum16(Handle, image.data(), 0x200, start, &calculated), KOP_SUCCESS);
    EXPECT_EQ(calculated, checksum);
    EXPECT_EQ(_KopEvaluateManageabilityChecksum16(Handle, image.data(), 0x200, 1), KOP_SUCCESS);
    // The checksum follows the second area directly, in word 0x1A0 + 92 = 0x1FC, and is stored
    // byte-swapped like the start.
    EXPECT_EQ(image[start + 92], Swap(checksum));
    EXPECT_EQ(_KopEvaluateManageabilityChecksum16(Handle, image.data(), 0x200, 0), KOP_SUCCESS);
    // Bit 8 of the raw word is bit 0 after the swap, so the sum changes by just 1 and must still
    // be noticed.
    image[0x120] ^= 0x0100;
    EXPECT_EQ(_KopEvaluateManageabilityChecksum16(Handle, image.data(), 0x200, 0), KOP_ASF2_CHECKSUM_VALIDATION_FAILED);
}

TEST_F(ImageTest, ManageabilityChecksum_StartWordCases) {
    struct Case {
        uint16_t Raw;
        uint32_t Words;
        uint32_t Expected;
    };
    // Start 0 means that there is nothing to check and passes; 0xFFFF is an erased word and fails.
    // With 248 words, word 0xF8 itself is the first one outside. Start 0x1C0 would put the
    // checksum in word 0x21C, beyond the 0x200 words.
    for (const Case& c : {Case{0x0000, 0x200, KOP_SUCCESS}, Case{0xFFFF, 0x200, KOP_FAILED_READ_EEPROM_EEPROM_IMAGE},
                          Case{Swap(0x1A0), 248, KOP_FAILED_READ_EEPROM_EEPROM_IMAGE},
                          Case{Swap(0x1C0), 0x200, KOP_EEPROM_INDEX_BAD_OUT_RANGE}}) {
        SCOPED_TRACE(c.Raw);
        std::vector<uint16_t> image = Pattern(0x200);
        image[0xF8] = c.Raw;
        const std::vector<uint16_t> before = image;
        // Update mode is on, so the comparison below proves that none of these cases stores a
        // checksum.
        EXPECT_EQ(_KopEvaluateManageabilityChecksum16(Handle, image.data(), c.Words, 1), c.Expected);
        EXPECT_EQ(image, before);
    }
}

// ---- manageability module CRC-8 ----

TEST_F(ImageTest, ModuleCrc8_LengthInTheLowByte_CrcInTheHighByteCountedAsZero) {
    std::vector<uint16_t> image = Pattern(512);
    // Word 0x50 is a pointer: the module starts at the word whose index it holds.
    image[0x50] = 0x150;
    image[0x150] = 0xAB04;  // 4 words; the old CRC byte 0xAB does not count
    // The length of 4 counts the header word, so the CRC runs over 8 bytes, the header and three
    // data words. The CRC's own byte goes in as 0x00; otherwise storing the result would change
    // it.
    const uint8_t expected =
        ReferenceCrc8({0x04, 0x00, static_cast<uint8_t>(image[0x151]), static_cast<uint8_t>(image[0x151] >> 8),
                       static_cast<uint8_t>(image[0x152]), static_cast<uint8_t>(image[0x152] >> 8),
                       static_cast<uint8_t>(image[0x153]), static_cast<uint8_t>(image[0x153] >> 8)});
    uint8_t crc = 0;
    uint16_t start = 0;
    EXPECT_EQ(_KopCalculateManageabilityModuleCrc8(Handle, image.data(), 512, 0x50, &crc, &start), KOP_SUCCESS);
    EXPECT_EQ(crc, expected);
    EXPECT_EQ(start, 0x150);
    // The old CRC byte 0xAB does not match. A mismatch has a different code from the one for data
    // that can't be read.
    EXPECT_EQ(_KopEvaluateManageabilityModuleCrc8(Handle, image.data(), 512, 0x50, 0),
              KOP_FAILED_CALCULATE_MANAGEABILITY_CHECKSUM);
    EXPECT_EQ(_KopEvaluateManageabilityModuleCrc8(Handle, image.data(), 512, 0x50, 1), KOP_SUCCESS);
    // Only the high byte is replaced; the length in the low byte has to survive the update.
    EXPECT_EQ(image[0x150], expected << 8 | 0x04);
    EXPECT_EQ(_KopEvaluateManageabilityModuleCrc8(Handle, image.data(), 512, 0x50, 0), KOP_SUCCESS);
}

TEST_F(ImageTest, ModuleChecks_PointerZeroPasses_ErasedPointerFails_SmallImageFails) {
    using Evaluate = uint32_t (*)(KOP_ADAPTER_HANDLE, uint16_t*, uint32_t, uint32_t, uint8_t);
    // The two evaluators share a signature and treat the pointer word alike, so both go through
    // the same cases.
    for (Evaluate evaluate :
         {Evaluate{_KopEvaluateManageabilityModuleCrc8}, Evaluate{_KopEvaluateManageabilityCrc8Ex}}) {
        std::vector<uint16_t> image = Pattern(512);
        image[0x50] = 0x0000;
        const std::vector<uint16_t> before = image;
        EXPECT_EQ(evaluate(Handle, image.data(), 512, 0x50, 1), KOP_SUCCESS);
        EXPECT_EQ(image, before);
        image[0x50] = 0xFFFF;
        EXPECT_EQ(evaluate(Handle, image.data(), 512, 0x50, 0), KOP_FAILED_READ_EEPROM_EEPROM_IMAGE);
        // The erased pointer is still in place, but the answer differs from the line above: the
        // image size is judged before the pointer. In the next call the pointer word 0x300 itself
        // lies outside the 512 words.
        EXPECT_EQ(evaluate(Handle, image.data(), 510, 0x50, 0), KOP_FAILED_CALCULATE_MANAGEABILITY_CRC);
        EXPECT_EQ(evaluate(Handle, image.data(), 512, 0x300, 0), KOP_FAILED_CALCULATE_MANAGEABILITY_CRC);
    }
}

TEST_F(ImageTest, Crc8Ex_LengthWordThenCrcWordThenData) {
    std::vector<uint16_t> image = Pattern(512);
    image[0x60] = 0x180;
    // Here the length counts the data words alone, without the length word and the CRC word.
    image[0x180] = 3;
    image[0x181] = 0x1234;  // old CRC
    // The data starts two words after the length word, at 0x182, and takes 3 * 2 = 6 bytes.
    // Neither the length nor the old CRC is covered, unlike in the module CRC above.
    std::vector<uint8_t> data = Bytes(image, 0x182 * 2, 6);
    const uint8_t expected = ReferenceCrc8(data);
    EXPECT_EQ(_KopEvaluateManageabilityCrc8Ex(Handle, image.data(), 512, 0x60, 0),
              KOP_FAILED_CALCULATE_MANAGEABILITY_CHECKSUM);
    EXPECT_EQ(_KopEvaluateManageabilityCrc8Ex(Handle, image.data(), 512, 0x60, 1), KOP_SUCCESS);
    // The CRC takes the whole word with a high byte of 0, so nothing of the old 0x1234 is left.
    EXPECT_EQ(image[0x181], expected);
    EXPECT_EQ(_KopEvaluateManageabilityCrc8Ex(Handle, image.data(), 512, 0x60, 0), KOP_SUCCESS);
}

// ---- firmware CRC-8 ----

TEST_F(ImageTest, FirmwareCrc8_AreaFromItsLengthWord_StoredShiftedAtTheEnd) {
    std::vector<uint16_t> image = Pattern(512);
    // The length word belongs to its own area: 5 words from 0x40 are words 0x40 to 0x44, or 10
    // bytes from byte 0x80. The CRC word follows at 0x45.
    image[0x40] = 5;
    const uint8_t expected = ReferenceCrc8(Bytes(image, 0x80, 10));
    uint8_t crc = 0;
    uint16_t end = 0;
    EXPECT_EQ(_KopCalculateFirmwareCrc8(Handle, image.data(), 512, 0x40, &crc, &end), KOP_SUCCESS);
    EXPECT_EQ(crc, expected);
    EXPECT_EQ(end, 0x45);
    EXPECT_EQ(_KopEvaluateFirmwareCrc8(Handle, image.data(), 512, 0x40, 1), KOP_SUCCESS);
    EXPECT_EQ(image[0x45], expected << 8);
    EXPECT_EQ(_KopEvaluateFirmwareCrc8(Handle, image.data(), 512, 0x40, 0), KOP_SUCCESS);
    // The CRC in the high byte is still right, but the check compares the whole word, so a stray
    // bit in the low byte fails.
    image[0x45] |= 1;
    EXPECT_EQ(_KopEvaluateFirmwareCrc8(Handle, image.data(), 512, 0x40, 0), KOP_FAILED_CALCULATE_FIRMWARE_CRC_CHECKSUM);
    // The end word beyond the image.
    EXPECT_EQ(_KopEvaluateFirmwareCrc8(Handle, image.data(), 0x45, 0x40, 0), KOP_FAILED_READ_EEPROM_EEPROM_IMAGE);
    EXPECT_EQ(_KopCalculateFirmwareCrc8(Handle, image.data(), 512, 0x200, &crc, &end), KOP_INVALID_PARAMETER);
}

TEST_F(ImageTest, FirmwareCrc8_OnTheEepromWithAnUnreadableLengthWord_StoresNothing) {
    std::vector<uint16_t> words = Pattern(512);
    words[0x40] = 5;
    UseEeprom(words);
    EXPECT_EQ(_KopEvaluateFirmwareCrc8(Handle, nullptr, 0, 0x40, 1), KOP_SUCCESS);
    // Update mode writes just the CRC word and leaves the covered words alone.
    EXPECT_EQ(Eeprom.Writes.size(), 1u);
    Eeprom.Writes.clear();
    // Without the length the place of the CRC word is unknown, so a write here could hit any word.
    Eeprom.FailingReads = {0x40};
    EXPECT_EQ(_KopEvaluateFirmwareCrc8(Handle, nullptr, 0, 0x40, 1), KOP_FAILED_CALCULATE_MANAGEABILITY_CRC);
    EXPECT_TRUE(Eeprom.Writes.empty());
}

TEST_F(ImageTest, ModuleCrc8_OnTheEeprom_AFailedDataReadStoresNothing) {
    std::vector<uint16_t> words = Pattern(512);
    words[0x50] = 0x150;
    words[0x150] = 0x0004;
    UseEeprom(words);
    EXPECT_EQ(_KopEvaluateManageabilityModuleCrc8(Handle, nullptr, 0, 0x50, 1), KOP_SUCCESS);
    EXPECT_EQ(Eeprom.Writes.size(), 1u);
    Eeprom.Writes.clear();
    // Word 0x152 is in the middle of the module, words 0x150 to 0x153. Pointer and length are
    // still readable, so the place for the CRC is known, but a CRC over partial data must not be
    // stored.
    Eeprom.FailingReads = {0x152};
    EXPECT_EQ(_KopEvaluateManageabilityModuleCrc8(Handle, nullptr, 0, 0x50, 1), KOP_FAILED_CALCULATE_MANAGEABILITY_CRC);
    EXPECT_TRUE(Eeprom.Writes.empty());
}

}  // namespace

}  // namespace kopeeprom_test
