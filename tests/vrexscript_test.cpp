// Register test scripts and register test matrices on a test-family adapter: what the parser
// makes of a script file, what a run reads and writes on the emulated device, and the two
// matrix runners.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "kop.h"
#include "support/datafamily.h"
#include "support/flashfamily.h"
#include "support/testfamily.h"
#include "support/testhost.h"
#include "vrex.h"
#include "vrexpeer_i.h"

namespace vrexscript_test {

namespace {

constexpr uint32_t kScriptModule = 6;
constexpr uint64_t kScriptBar0 = 0xF0000000;
const std::string kScriptFunction =
    "function 0:3:0.0 vendor=0x7A4E device=0x0E57 subvendor=0x7A4E subdevice=0x1234 model=test "
    "bar0=mem32:0xF0000000:0x10000 nvm_size=4096 fifo_size=64 ";

struct ScriptLineView {
    uint32_t Command, Memory, Offset, Value, Mask, Line;
    bool operator==(const ScriptLineView&) const = default;
};

std::vector<ScriptLineView> ScriptLines(VREX_ADAPTER_NODE* node) {
    std::vector<ScriptLineView> lines;
    for (auto* l = node->RegisterScript; l != nullptr; l = l->Next) {
        lines.push_back({l->Command, l->MemoryType, l->Offset, l->Value, l->Mask, l->Line});
    }
    return lines;
}

class VrexScriptTest : public ::testing::Test {
protected:
    void SetUp() override { Start(""); }
    void Start(const std::string& keys) {
        if (Host) TearDown();
        Module.Config().WindowSize = kDataFamilyWindowSize;
        Module.Config().DiagSlots = true;
        Host = std::make_unique<TestHost>("machine pyx_driver=loaded\n" + kScriptFunction + keys + "\n");
        ASSERT_NO_FATAL_FAILURE(StartTestFamilyDriverMode());
        ASSERT_EQ(VrexGenerateAdapterList(VREX_LIST_SUPPORTED_ADAPTERS, 0, &List), KOP_SUCCESS);
        Node = VrexGetAdapterListItem(List, 0);
        ASSERT_NE(Node, nullptr);
        ASSERT_EQ(VrexInitializeAdapter(0, Node), KOP_SUCCESS);
    }
    void TearDown() override {
        VrexFreeAdapterList(&List);
        if (Host) KopExitOs();
        Host.reset();
    }
    // Parses a script text through a temporary file.
    uint32_t Parse(const std::string& text, uint32_t* failing_line = nullptr) {
        FILE* file = std::tmpfile();
        EXPECT_NE(file, nullptr);
        std::fputs(text.c_str(), file);
        std::rewind(file);
        uint32_t status = _VrexParseRegisterScriptFile(Node, file, failing_line);
        std::fclose(file);
        return status;
    }
    uint32_t DeviceRegister(uint32_t offset) {
        emu::EmuRegion* bar = (*Host)->FindRegion(kScriptBar0, 4);
        return bar->Read(offset, 4);
    }
    void SetDeviceRegister(uint32_t offset, uint32_t value) {
        emu::EmuRegion* bar = (*Host)->FindRegion(kScriptBar0, 4);
        bar->Write(offset, 4, value);
    }
    // The device's PHY register (page << 16 | register) and EEPROM word, read on the device side.
    uint32_t DevicePhy(uint32_t address) {
        SetDeviceRegister(0x5010, address);
        return DeviceRegister(0x5014);
    }
    void SetDevicePhy(uint32_t address, uint16_t value) {
        SetDeviceRegister(0x5010, address);
        SetDeviceRegister(0x5014, value);
    }
    uint32_t DeviceEeprom(uint32_t word) {
        SetDeviceRegister(0x5020, word);
        return DeviceRegister(0x5024);
    }
    void SetDeviceEeprom(uint32_t word, uint16_t value) {
        SetDeviceRegister(0x5020, word);
        SetDeviceRegister(0x5024, value);
    }
    uint32_t DeviceFifo(uint32_t dword) {
        SetDeviceRegister(0x5000, dword);
        return DeviceRegister(0x5004);
    }

    TestFamilyModule Module{kScriptModule};
    std::unique_ptr<TestHost> Host;
    VREX_ADAPTER_NODE* List = nullptr;
    VREX_ADAPTER_NODE* Node = nullptr;
};

constexpr uint32_t kAll = 0xFFFFFFFF;

TEST_F(VrexScriptTest, Parse_AcceptedLines_BecomeScriptLines) {
    struct Case {
        const char* Text;
        std::vector<ScriptLineView> Expected;
    } cases[] = {
        // the offset and value words are hexadecimal, the delay word decimal
        {"write csr 100 100\ndelay 100\n", {{3, 1, 0x100, 0x100, kAll, 1}, {4, 1, 0, 100, kAll, 2}}},
        {"write csr 100 0x1f x ff\n", {{3, 1, 0x100, 0x1F, 0xFF, 1}}},
        {"compare phy 10002 0x0140\n", {{2, 2, 0x10002, 0x140, kAll, 1}}},
        // skipped lines still count; a tab before the command is fine
        {"# comment\n indented\n\n\r\n\tread csr 8 0\n", {{1, 1, 8, 0, kAll, 5}}},
        // an unknown command word repeats the previous command, an unknown memory word its memory
        {"read csr 8 0\nfoo phy 2 0\ncompare bar 4 1\n", {{1, 1, 8, 0, kAll, 1}, {1, 2, 2, 0, kAll, 2}, {2, 2, 4, 1, kAll, 3}}},
        // a delay line changes neither
        {"write fifo 1 2\ndelay 5\nx eeprom 3 4\n", {{3, 3, 1, 2, kAll, 1}, {4, 1, 0, 5, kAll, 2}, {3, 4, 3, 4, kAll, 3}}},
        {"read flash 10 0\nread pci 0 0\nread msix 0 0\n", {{1, 5, 0x10, 0, kAll, 1}, {1, 6, 0, 0, kAll, 2}, {1, 7, 0, 0, kAll, 3}}},
    };
    for (const auto& c : cases) {
        _VrexFreeRegisterScript(Node);
        EXPECT_EQ(Parse(c.Text), KOP_SUCCESS) << c.Text;
        EXPECT_EQ(ScriptLines(Node), c.Expected) << c.Text;
    }
    _VrexFreeRegisterScript(Node);
}

TEST_F(VrexScriptTest, Parse_BadLine_StopsThereAndKeepsTheLinesBefore) {
    struct Case {
        const char* Text;
        uint32_t FailingLine;
        size_t LinesKept;
    } cases[] = {
        {"\t\t\n", 1, 0},                                    // nothing scannable
        {"read csr 8 0\nbogus\nread csr 4 0\n", 2, 1},       // one field
        {"read csr 8 0\njump 5\n", 2, 1},                    // two fields, not a delay
        {"read csr 8\n", 1, 0},                              // three fields
        {"read csr 8 0 x\n", 1, 0},                          // five fields
        {"bogus csr 1 2\n", 1, 0},                           // unknown command, none before
        {"read bogus 1 2\n", 1, 0},                          // unknown memory, none before
        {"delay 5\nbogus csr 1 2\n", 2, 1},                  // a delay line sets no command
        {"#\nread csr 0 0\nread csr 4\nread csr 8 0\n", 3, 1},
    };
    for (const auto& c : cases) {
        _VrexFreeRegisterScript(Node);
        uint32_t failing = 0;
        EXPECT_EQ(Parse(c.Text, &failing), VREX_SCRIPT_HAD_SYNTAX_ERROR) << c.Text;
        EXPECT_EQ(failing, c.FailingLine) << c.Text;
        EXPECT_EQ(ScriptLines(Node).size(), c.LinesKept) << c.Text;
    }
    _VrexFreeRegisterScript(Node);
}

TEST_F(VrexScriptTest, Run_WritesReadsAndComparesTheDeviceAndWaits) {
    SetDeviceRegister(0x104, 0xAAAA5555);
    ASSERT_EQ(Parse("write csr 100 100\n"
                    "write csr 104 0x1f x ff\n"  // read-modify-write under the mask
                    "compare csr 100 0x100\n"
                    "compare csr 104 0x1f x ff\n"
                    "compare pci 0 0x0E577A4E\n"
                    "delay 100\n"
                    "read csr 104 0\n"
                    "compare msix 0 0xAAAA551F\n"),  // no access: the previous read's value
              KOP_SUCCESS);
    uint64_t before = (*Host)->NowNanoseconds();
    uint32_t offset = 1, value = 1, line = 1;
    EXPECT_EQ(_VrexRunRegisterScript(Node, &offset, &value, &line), KOP_SUCCESS);
    EXPECT_EQ(DeviceRegister(0x100), 0x100u);
    EXPECT_EQ(DeviceRegister(0x104), 0xAAAA551Fu);
    EXPECT_GE((*Host)->NowNanoseconds() - before, 100'000u);
    EXPECT_EQ(offset, 1u);  // nothing stored on success
    _VrexFreeRegisterScript(Node);
}

TEST_F(VrexScriptTest, Run_ReachesPhyFifoEepromAndPciConfiguration) {
    SetDeviceEeprom(0x3F, 0xAB34);
    SetDevicePhy(0x10002, 0x0140);
    ASSERT_EQ(Parse("read csr 8 0\n"
                    "again phy 10002 0\n"                   // the unknown command repeats read
                    "compare phy 10002 0x0140\n"            // page 1, register 2
                    "write phy 3 0xBEEF\n"
                    "compare eeprom 3f 0x1234 x 00ff\n"     // only the low byte counts
                    "write eeprom 10 0x5A5A\n"
                    "write fifo 2 0xC0FFEE\n"
                    "compare fifo 2 0xC0FFEE\n"
                    "write pci 1 0x0006 x 0006\n"           // memory space and bus master
                    "compare pci 1 0x0006 x 0006\n"),
              KOP_SUCCESS);
    uint32_t line = 0;
    EXPECT_EQ(_VrexRunRegisterScript(Node, nullptr, nullptr, &line), KOP_SUCCESS) << "line " << line;
    EXPECT_EQ(DevicePhy(3), 0xBEEFu);
    EXPECT_EQ(DeviceEeprom(0x10), 0x5A5Au);
    EXPECT_EQ(DeviceFifo(2), 0xC0FFEEu);
    uint32_t command = 0;
    ASSERT_EQ(KopReadPciConfig32(Node->Location, 1, &command), KOP_SUCCESS);
    EXPECT_EQ(command & 0x6, 0x6u);

    // The EEPROM compare fails once the low byte differs.
    _VrexFreeRegisterScript(Node);
    SetDeviceEeprom(0x3F, 0x1235);
    ASSERT_EQ(Parse("compare eeprom 3f 0x1234 x 00ff\n"), KOP_SUCCESS);
    uint32_t value = 0;
    EXPECT_EQ(_VrexRunRegisterScript(Node, nullptr, &value, &line), VREX_REGISTER_TEST_FAILED);
    EXPECT_EQ(value, 0x1235u);
    _VrexFreeRegisterScript(Node);
}

TEST_F(VrexScriptTest, PhyMatrix_ChecksEveryEntryAndRestoresWhatItWrote) {
    SetDevicePhy(0x10004, 0x1111);
    SetDevicePhy(0x00005, 0x00F0);
    VREX_REGISTER_TEST_ENTRY entries[] = {
        // written: write mask AND compare mask, read back, then the old value put back
        {0x10004, 0x00FF, 0x00A5, 0, 0x00A5, 0xDEAD, 0, 1, 0},
        {0x00005, 0x00F0, 0x00F0, 0, 0, 0, 0, 0, 1},  // read on every run, passed or not
        {0x00006, 0xFFFF, 0x1234, 0, 0, 0, 0, 0, 0},  // reads 0: fails
    };
    int32_t stop = 0;
    EXPECT_EQ(_VrexRunPhyRegisterTestMatrix(Node, entries, 3, &stop), VREX_REGISTER_TEST_FAILED);
    EXPECT_EQ(entries[0].ResultFlag, 1);
    EXPECT_EQ(entries[0].ReadValue, 0x1111u);  // the value before the write
    EXPECT_EQ(DevicePhy(0x10004), 0x1111u);    // restored
    EXPECT_EQ(entries[1].ResultFlag, 1);
    EXPECT_EQ(entries[2].ResultFlag, 0);
    SetDevicePhy(0x00005, 0);
    EXPECT_EQ(_VrexRunPhyRegisterTestMatrix(Node, entries, 2, &stop), VREX_REGISTER_TEST_FAILED);
    EXPECT_EQ(entries[1].ResultFlag, 0);

    // A PHY that fails every access ends the run at the first entry.
    ASSERT_NO_FATAL_FAILURE(Start("phy_fail=error"));
    entries[1].ResultFlag = 1;
    EXPECT_EQ(_VrexRunPhyRegisterTestMatrix(Node, entries + 1, 2, &stop), VREX_REGISTER_TEST_FAILED);
    EXPECT_EQ(entries[1].ResultFlag, 0);
    EXPECT_EQ(entries[2].ResultFlag, 0);
}

TEST_F(VrexScriptTest, Run_FailedCompare_StoresOffsetValueAndLineAndStops) {
    SetDeviceRegister(0x108, 0x12345678);
    ASSERT_EQ(Parse("# header\n"
                    "compare csr 108 0x12345678\n"
                    "compare csr 108 0x00005600 x 0000ff00\n"
                    "compare csr 108 0x00000088 x 000000f0\n"  // 0x7 in bits 4-7, not 0x8
                    "write csr 10c 1\n"),
              KOP_SUCCESS);
    uint32_t offset = 0, value = 0, line = 0;
    EXPECT_EQ(_VrexRunRegisterScript(Node, &offset, &value, &line), VREX_REGISTER_TEST_FAILED);
    EXPECT_EQ(offset, 0x108u);
    EXPECT_EQ(value, 0x12345678u);
    EXPECT_EQ(line, 4u);
    EXPECT_EQ(DeviceRegister(0x10C), 0u);  // later lines do not run
    _VrexFreeRegisterScript(Node);
    EXPECT_EQ(_VrexRunRegisterScript(Node, nullptr, nullptr, nullptr), KOP_SUCCESS);  // empty list
}

TEST_F(VrexScriptTest, MacMatrix_WritesMaskedValuesAndRereadsOnlyFailedEntries) {
    VREX_REGISTER_TEST_ENTRY entries[] = {
        // write value 0: the compare mask AND the write mask is written
        {0x200, 0x0000FFFF, 0x00000F0F, 0, 0x00000F0F, 0, 0, 1, 0},
        {0x204, 0xFFFFFFFF, 0xCAFE0000, 0, 0xFFFFFFFF, 0xCAFE0000, 5, 1, 0},
        {0x208, 0x000000FF, 0x00000042, 0, 0, 0, 0, 0, 0},  // read only; fails first
    };
    int32_t stop = 0;
    EXPECT_EQ(_VrexRunMacRegisterTestMatrix(Node, entries, 3, &stop), VREX_REGISTER_TEST_FAILED);
    EXPECT_EQ(DeviceRegister(0x200), 0x00000F0Fu);
    EXPECT_EQ(DeviceRegister(0x204), 0xCAFE0000u);
    EXPECT_EQ(entries[0].ResultFlag, 1);
    EXPECT_EQ(entries[1].ResultFlag, 1);
    EXPECT_EQ(entries[2].ResultFlag, 0);

    // The second run reads only the failed entry: a passed entry whose register now differs
    // still counts as passed.
    SetDeviceRegister(0x208, 0x1142);
    entries[0].WriteFlag = 0;
    SetDeviceRegister(0x200, 0);
    EXPECT_EQ(_VrexRunMacRegisterTestMatrix(Node, entries, 3, &stop), KOP_SUCCESS);
    EXPECT_EQ(entries[2].ResultFlag, 1);
    EXPECT_EQ(entries[2].ReadValue, 0x1142u);
    EXPECT_EQ(entries[0].ReadValue, 0x00000F0Fu);

    // A set stop flag runs nothing; a count of 0 passes.
    stop = 1;
    entries[2].ResultFlag = 0;
    SetDeviceRegister(0x208, 0);
    EXPECT_EQ(_VrexRunMacRegisterTestMatrix(Node, entries, 3, &stop), KOP_SUCCESS);
    EXPECT_EQ(_VrexRunMacRegisterTestMatrix(Node, entries, 0, nullptr), KOP_SUCCESS);
}

TEST(VrexScriptBits, CompareAndMergeWorkBelowTheWidth) {
    EXPECT_TRUE(_VrexCompareMaskedBits(0xAB34, 0x1234, 0x00FF, 16));
    EXPECT_FALSE(_VrexCompareMaskedBits(0xAB35, 0x1234, 0x00FF, 16));
    EXPECT_TRUE(_VrexCompareMaskedBits(0x10000, 0, 0xFFFFFFFF, 16));  // bit 16 lies above the width
    EXPECT_EQ(_VrexMergeMaskedBits(0xAAAA5555, 0x0000001F, 0xFF, 32), 0xAAAA551Fu);
    EXPECT_EQ(_VrexMergeMaskedBits(0xFFFFFFFF, 0, 0x0F, 8), 0xF0u);  // 0 above the width
}

// ---- the flash chip ----

class VrexScriptFlashTest : public FlashAdapterTest {};

TEST_F(VrexScriptFlashTest, Run_ReadsAndComparesTheFlashChipByte) {
    Open("flash=parallel:0x1F05 flash_size=0x8000");
    Parallel().Memory[0x10] = 0x5A;
    // A node on the opened adapter, as the library's open leaves it for a script.
    auto node = std::make_unique<VREX_ADAPTER_NODE>();
    node->Handle = Handle;
    const auto run = [&](const char* text, uint32_t* value) {
        FILE* file = std::tmpfile();
        EXPECT_NE(file, nullptr);
        std::fputs(text, file);
        std::rewind(file);
        uint32_t line = 0;
        EXPECT_EQ(_VrexParseRegisterScriptFile(node.get(), file, &line), KOP_SUCCESS);
        std::fclose(file);
        const uint32_t status = _VrexRunRegisterScript(node.get(), nullptr, value, &line);
        _VrexFreeRegisterScript(node.get());
        return status;
    };
    Parallel().Memory[0x7FFF] = 0xC3;
    uint32_t value = 0;
    EXPECT_EQ(run("compare flash 10 0x5a\nread flash 7fff 0\ncompare flash 7fff 0xc3\n", &value), KOP_SUCCESS);
    EXPECT_EQ(run("compare flash 10 0x5b\n", &value), VREX_REGISTER_TEST_FAILED);
    EXPECT_EQ(value, 0x5Au);
}

}  // namespace

}  // namespace vrexscript_test
