// The 10G family's register, EEPROM, shadow-RAM, FIFO and auto-load self-tests, driven through the
// diagnostics library's open of an emulated 10G adapter ("model=dravo") and its knobs: each passes on
// a good model, fails on its knob and leaves what it changed as it was.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "../adapters/module3/dravo_d.h"
#include "../adapters/module3/dravo_i.h"
#include "devices/dravo/dravomodel.h"
#include "devices/dravo/dravoregtest.h"
#include "kop.h"
#include "support/dravomodule.h"
#include "support/vrexfamilynode.h"
#include "vrex.h"

namespace dravodiagregs_test {

namespace {

constexpr uint16_t kOlvan = 0x3010, kNerit = 0x3027, kTovik = 0x3042, kSarvo = 0x3062, kSarvoEmX = 0x3070;

struct DravoRegsLine : DravoModuleTest {
    using DravoModuleTest::FunctionLine;
    using DravoModuleTest::ModuleOpen;
};

class DravoDiagRegsTest : public VrexFamilyNodeTest {
protected:
    void Open(uint16_t device, const std::string& keys = "") {
        DravoRegsLine::ModuleOpen open;
        open.Device = device;
        OpenNode(DravoRegsLine::FunctionLine(open), keys, KOP_INIT_EEPROM | KOP_INIT_FLASH);
    }
    KopDravoFamilyState* State() { return _KopDravoGetFamilyState(Node->Handle); }
    emu::EmuDravoModel& Model() { return ModelAt<emu::EmuDravoModel>(); }
    uint16_t Word(uint32_t word) {
        uint16_t value = 0;
        EXPECT_EQ(KopReadEeprom16(Node->Handle, word, &value), KOP_SUCCESS);
        return value;
    }
    void SetWord(uint32_t word, uint16_t value, bool checksum = true) {
        ASSERT_EQ(KopWriteEeprom16(Node->Handle, word, value), KOP_SUCCESS);
        if (checksum) {
            ASSERT_EQ(KopUpdateEepromChecksum(Node->Handle), KOP_SUCCESS);
        }
    }
    // A configured NVM: the signature in word 0, its size word where the generation has one, and
    // the checksum.
    void Configure() {
        SetWord(0, static_cast<uint16_t>((Word(0) & ~0xC0) | 0x40));
        uint16_t size_word = 0;
        if (KopCalculateEepromSizeWord(Node->Handle, &size_word) == KOP_SUCCESS) SetWord(0, size_word);
    }
    // A FIFO of a few lines in each region, so that the memory tests stay short.
    void SmallFifo() {
        State()->rx_packet_buffer_size = 0x400;
        State()->tx_packet_buffer_size = 0x400;
    }
};

// ---- register tests ----

TEST_F(DravoDiagRegsTest, Registers_GoodModelPassesAndIsResetAfter) {
    const struct {
        uint16_t Device;
        uint32_t (*Test)(VREX_ADAPTER_NODE*, uint32_t*, int32_t*);
    } cases[] = {
        {kOlvan, _VrexDravoTestAdapterRegisters},
        {kNerit, _VrexDravoNeritTestAdapterRegisters},
        {kTovik, _VrexDravoTovikTestAdapterRegisters},
        {kSarvo, _VrexDravoTovikTestAdapterRegisters},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.Device);
        TearDown();
        Open(c.Device);
        ASSERT_EQ(Node->Functions.VrexFuncTestAdapterRegisters, c.Test);
        uint32_t last = 0xFFFF;
        EXPECT_EQ(c.Test(Node, &last, nullptr), KOP_SUCCESS);
        EXPECT_EQ(last, 0u);
        EXPECT_EQ(Node->RegisterScript, nullptr);
        // The reset after the run returned the patterns' registers to their power-on values.
        uint32_t value = 1;
        ASSERT_EQ(KopReadMacRegister32(Node->Handle, 0x810, &value), KOP_SUCCESS);
        EXPECT_EQ(value, 0u);
    }
}

TEST_F(DravoDiagRegsTest, Registers_StuckBitNamesTheFailingRegister) {
    const struct {
        uint16_t Device;
        const char* Keys;
        uint32_t Status;
        uint32_t Failing;
    } cases[] = {
        {kOlvan, "reg_stuck_0x3D04=high reg_stuck_bits_0x3D04=0x1", VREX_REGISTER_TEST_FAILED, 0x3D04},
        {kNerit, "reg_stuck_0x1FC0=low reg_stuck_bits_0x1FC0=0x80000000", VREX_REGISTER_TEST_FAILED, 0x1FC0},
        // 0x11010 is checked on Tovik, not on Sarvo.
        {kTovik, "reg_stuck_0x11010=high", VREX_REGISTER_TEST_FAILED, 0x11010},
        {kSarvo, "reg_stuck_0x11010=high", KOP_SUCCESS, 0},
        // A receive ring of the second block (queue 64 on).
        {kTovik, "reg_stuck_0xD004=low", VREX_REGISTER_TEST_FAILED, 0xD004},
        // 0x4298 is checked on olvan and nerit only.
        {kOlvan, "reg_stuck_0x4298=low reg_stuck_bits_0x4298=0x2", VREX_REGISTER_TEST_FAILED, 0x4298},
        {kNerit, "reg_stuck_0x4298=high reg_stuck_bits_0x4298=0x1", VREX_REGISTER_TEST_FAILED, 0x4298},
        {kTovik, "reg_stuck_0x4298=high", KOP_SUCCESS, 0},
        // olvan's own expectations of 0x11010 (bit 4 is not kept there).
        {kOlvan, "reg_stuck_0x11010=high reg_stuck_bits_0x11010=0x10", VREX_REGISTER_TEST_FAILED, 0x11010},
        {kOlvan, "reg_stuck_0x200=high reg_stuck_bits_0x200=0x1", VREX_REGISTER_TEST_FAILED, 0x200},
        // The last register of each range is checked.
        {kOlvan, "reg_stuck_0x3C1C=low reg_stuck_bits_0x3C1C=0x800", VREX_REGISTER_TEST_FAILED, 0x3C1C},
        {kNerit, "reg_stuck_0x320C=low", VREX_REGISTER_TEST_FAILED, 0x320C},
        {kTovik, "reg_stuck_0xCC1C=low reg_stuck_bits_0xCC1C=0x800", VREX_REGISTER_TEST_FAILED, 0xCC1C},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        TearDown();
        Open(c.Device, c.Keys);
        uint32_t last = 0;
        EXPECT_EQ(Node->Functions.VrexFuncTestAdapterRegisters(Node, &last, nullptr), c.Status);
        EXPECT_EQ(last, c.Failing);
        EXPECT_EQ(Node->RegisterScript, nullptr);
    }
}

// ---- EEPROM ----

TEST_F(DravoDiagRegsTest, Eeprom_GoodModelsPass) {
    for (const uint16_t device : {kOlvan, kNerit, kTovik, kSarvo}) {
        SCOPED_TRACE(testing::Message() << std::hex << device);
        TearDown();
        Open(device, device == kSarvo ? "" : "nvm_image=1");
        Configure();
        const uint16_t kept = Word(0x30);
        EXPECT_EQ(Node->Functions.VrexFuncTestEeprom(Node), KOP_SUCCESS);
        EXPECT_EQ(Word(0x30), kept);
    }
}

TEST_F(DravoDiagRegsTest, Eeprom_SignatureBitsOfWordZero) {
    const struct {
        uint16_t Signature;  // bits 7:6 of word 0
        const char* Keys;
        uint32_t Status;
    } cases[] = {
        {0x40, "", KOP_SUCCESS},
        {0xC0, "", VREX_EEPROM_UNCONFIGURED},
        {0x80, "", VREX_EEPROM_UNCONFIGURED},
        // A bad signature skips the EEC check.
        {0x00, "eeprom_present=0", VREX_EEPROM_UNCONFIGURED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Signature);
        TearDown();
        // Tovik: the size-word check answers "not implemented" and the test goes on.
        Open(kTovik, c.Keys);
        ASSERT_EQ(KopVerifyEepromSizeWord(Node->Handle), KOP_NOT_IMPLEMENTED);
        SetWord(0, static_cast<uint16_t>((Word(0) & ~0xC0) | c.Signature));
        EXPECT_EQ(_VrexDravoTestEeprom(Node), c.Status);
    }
}

TEST_F(DravoDiagRegsTest, Eeprom_Failures) {
    const struct {
        const char* Name;
        uint16_t Device;
        const char* Keys;
        uint32_t Status;
    } cases[] = {
        {"bad checksum", kTovik, "", VREX_EEPROM_TEST_FAILED},
        {"bad size word", kOlvan, "nvm_image=1", VREX_EEPROM_UNCONFIGURED},
        {"EEC bit 8 clear", kTovik, "eeprom_present=0", VREX_EEPROM_TEST_FAILED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TearDown();
        Open(c.Device, c.Keys);
        Configure();
        if (std::string(c.Name) == "bad checksum") SetWord(0x31, static_cast<uint16_t>(Word(0x31) ^ 0x0101), false);
        if (std::string(c.Name) == "bad size word") SetWord(0, static_cast<uint16_t>(Word(0) ^ 0x0100));
        EXPECT_EQ(_VrexDravoTestEeprom(Node), c.Status);
    }
}

// EEC bit 8 clear at the first read is read again after a pause (the other port may be loading the
// EEPROM): clear once passes, clear at both reads fails.
TEST_F(DravoDiagRegsTest, Eeprom_EecPresenceIsReadTwice) {
    const struct {
        uint32_t ClearReads;
        uint32_t Status;
    } cases[] = {{0, KOP_SUCCESS}, {1, KOP_SUCCESS}, {2, VREX_EEPROM_TEST_FAILED}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ClearReads);
        TearDown();
        Open(kTovik);
        Configure();
        // From here on the next reads of EEC answer bit 8 clear.
        emu::EmuDravoRegTestState::Stuck& eec = Model().RegTest->StuckRegisters[State()->hw.reg_map[DRAVO_REG_EEC]];
        eec.Knob = c.ClearReads == 0 ? emu::EmuFaultOff() : emu::EmuFaultKnob{0, 0, c.ClearReads, false};
        eec.Bits = 0x100;
        EXPECT_EQ(_VrexDravoTestEeprom(Node), c.Status);
    }
}

// The write counts only when the write and its commit (the checksum update) succeed: a flash that
// never takes the commit fails the test, though the shadow copy reads the word back.
TEST_F(DravoDiagRegsTest, EepromWrite_RestoresWord30AndFailsWhenTheCommitFails) {
    const struct {
        const char* Keys;
        uint32_t Status;
    } cases[] = {{"", KOP_SUCCESS}, {"flash_update=never", VREX_EEPROM_TEST_FAILED}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        TearDown();
        Open(kTovik, c.Keys);
        ASSERT_NE(KopGetEepromInfoStructure(Node->Handle), nullptr);
        ASSERT_EQ(KopGetEepromInfoStructure(Node->Handle)->Kind, 2u);
        if (c.Status == KOP_SUCCESS) SetWord(0x30, 0x1234);
        const uint16_t kept = Model().Adapter().Word(0x30);
        EXPECT_EQ(_VrexDravoTestEepromWrite(Node), c.Status);
        EXPECT_EQ(Model().Adapter().Word(0x30), kept);
    }
}

// ---- shadow RAM ----

TEST_F(DravoDiagRegsTest, ShadowRam_CommitsTwice) {
    const struct {
        uint16_t Device;
        const char* Keys;
        uint32_t Status;
    } cases[] = {
        {kTovik, "", KOP_SUCCESS},
        {kSarvo, "fwsm=0x8000", KOP_SUCCESS},  // the firmware is valid
        {kSarvo, "", VREX_FLASH_TEST_FAILED},  // the firmware is not valid
        // A bank bit that does not change only warns.
        {kTovik, "shadow_bank=stuck", KOP_SUCCESS},
        {kTovik, "flash_update=never", VREX_FLASH_TEST_FAILED},
        {kTovik, "flash_update=never:1@1", VREX_FLASH_TEST_FAILED},  // the second commit
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.Device << " " << c.Keys);
        TearDown();
        Open(c.Device, c.Keys);
        ASSERT_EQ(Node->Functions.VrexFuncTestShadowRam, _VrexTovikTestShadowRam);
        const uint32_t bank = Model().Adapter().ShadowBank;
        EXPECT_EQ(_VrexTovikTestShadowRam(Node), c.Status);
        // Two commits leave the bank where it was.
        if (c.Status == KOP_SUCCESS) {
            EXPECT_EQ(Model().Adapter().ShadowBank, bank);
        }
    }
}

// ---- FIFO, memory shorts, ECC ----

TEST_F(DravoDiagRegsTest, MemoryShorts_EveryDwordEveryPattern) {
    Open(kTovik);
    SmallFifo();
    // Eight patterns, one read each, in every dword: the last read is the last dword's last pattern.
    const uint32_t reads = 8 * (KopGetFifoSize(Node->Handle) / 4);
    const struct {
        std::string Keys;
        uint32_t Status;
    } cases[] = {
        {"", KOP_SUCCESS},
        {"fifo_fault=flip:1@100", VREX_FIFO_TEST_FAILED},
        {"fifo_fault=flip:1@" + std::to_string(reads - 1), VREX_FIFO_TEST_FAILED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        TearDown();
        Open(kTovik, c.Keys);
        SmallFifo();
        EXPECT_EQ(_VrexDravoTestMemoryShorts(Node, nullptr), c.Status);
    }
}

TEST_F(DravoDiagRegsTest, Ecc_OnReadsZeroOffReadsTheDword) {
    const struct {
        uint16_t Device;
        const char* Keys;
        uint32_t Status;
    } cases[] = {
        {kNerit, "", KOP_SUCCESS},
        {kTovik, "", KOP_SUCCESS},
        {kTovik, "ecc_fault=off:1@5", VREX_FIFO_TEST_FAILED},
        {kTovik, "fifo_fault=flip:1@5", VREX_FIFO_TEST_FAILED},
        // olvan has no ECC check.
        {kOlvan, "ecc_fault=off", KOP_SUCCESS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.Device << " " << c.Keys);
        TearDown();
        Open(c.Device, c.Keys);
        EXPECT_EQ(_VrexDravoTestEcc(Node, nullptr), c.Status);
        EXPECT_EQ(Model().Peek(0x3F70), 0u);
        EXPECT_EQ(Model().Peek(0xCF70), 0u);
    }
}

// Every eighth dword is checked, each by two reads: a fault on the last read fails the test, one a
// read beyond it is never met.
TEST_F(DravoDiagRegsTest, Ecc_ChecksEveryEighthDword) {
    Open(kTovik);
    const uint32_t reads = 2 * ((KopGetFifoSize(Node->Handle) / 4 + 7) / 8);
    ASSERT_GT(reads, 2u);
    const struct {
        uint32_t Skip;
        uint32_t Status;
    } cases[] = {{reads - 1, VREX_FIFO_TEST_FAILED}, {reads, KOP_SUCCESS}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Skip);
        TearDown();
        Open(kTovik, "fifo_fault=flip:1@" + std::to_string(c.Skip));
        EXPECT_EQ(_VrexDravoTestEcc(Node, nullptr), c.Status);
    }
}

TEST_F(DravoDiagRegsTest, Fifo_PatternsShortsAndEcc) {
    Open(kNerit);
    ASSERT_EQ(Node->Functions.VrexFuncTestFifo, _VrexDravoTestFifo);
    SmallFifo();
    EXPECT_EQ(_VrexDravoTestFifo(Node, nullptr), KOP_SUCCESS);
}

// ---- NVM auto-load ----

TEST_F(DravoDiagRegsTest, NvmAutoload_SarvoEmXOnly) {
    const struct {
        uint16_t Device;
        const char* Keys;
        uint32_t Status;
    } cases[] = {
        {kSarvoEmX, "", KOP_SUCCESS},
        {kSarvoEmX, "autoload_fault=fwsm", VREX_REGISTER_TEST_FAILED},
        {kSarvoEmX, "autoload_fault=count", VREX_REGISTER_TEST_FAILED},
        {kTovik, "", VREX_TEST_FEATURE_NOT_SUPPORTED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.Device << " " << c.Keys);
        TearDown();
        Open(c.Device, c.Keys);
        EXPECT_EQ(_VrexSarvoemVerifyNvmAutoload(Node, nullptr), c.Status);
    }
}

}  // namespace

}  // namespace dravodiagregs_test
