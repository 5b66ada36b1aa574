// The newest 10G generation's (Ruvik) NVM update through module 3 on the emulated adapter: the
// firmware-activation (EMP) reset and its wait, the reset-level bookkeeping after write-activates,
// the pending-update query and revert, and the update preparation with the firmware's package data
// and component tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "../adapters/module3/dravo_flash.h"
#include "../adapters/module3/dravo_i.h"
#include "../adapters/module3/dravo_ruvik_aci.h"
#include "../adapters/module3/dravo_ruvik_bitbang.h"
#include "../adapters/module3/dravo_ruvik_spi.h"
#include "../adapters/module3/dravo_ruvik_update.h"
#include "devices/dravo/dravomodel.h"
#include "devices/dravo/dravoruvik.h"
#include "devices/halv/halvstate.h"
#include "kop.h"
#include "support/dravomodule.h"

namespace dravo_ruvik_update_test {

namespace {

constexpr uint16_t kRuvikDevice = 0x30A0;
constexpr uint32_t kTools = KOP_INIT_EEPROM | KOP_INIT_FLASH;
constexpr uint32_t kDirect = kTools | KOP_INIT_FIRMWARE_COMMANDS;  // the direct set kept
constexpr uint32_t kFreed = 0xFFFFFFFF;
constexpr uint32_t kUpdateLog = KOP_DEBUG_FLASH | KOP_DEBUG_RESET | KOP_DEBUG_SDK_FUNCTION | DRAVO_DEBUG_TOOLS;
constexpr uint64_t kMs = 1'000'000;

constexpr uint32_t kImageBytes = 0xE0000;  // both shadow-RAM banks and every module's two banks
constexpr uint32_t kModuleBytes = 0x20000;
// Where the image's (and the flash's) active banks lie, and the banks the firmware writes.
constexpr uint32_t kNvmActive = 0x20000, kNvmInactive = 0x40000, kOromActive = 0x60000, kOromInactive = 0x80000;
constexpr uint32_t kNetlistActive = 0xA0000;
constexpr uint16_t kNvmType = 0x42, kOromType = 0x44, kNetlistType = 0x46;
constexpr uint16_t kNvmUpdate = 0x0703;
constexpr uint16_t kWriteActivate = 0x0707, kEmpReset = 0x0709, kPackageData = 0x070A, kComponentTable = 0x070B;
// Shadow-RAM word 0 bits of the banks a write-activate makes pending.
constexpr uint16_t kBankNvm = 0x20, kBankOrom = 0x08, kBankNetlist = 0x10;

class RuvikUpdateTest : public DravoModuleTest {
protected:
    uint32_t OpenRuvik(const std::string& keys = "", uint32_t flags = kTools) {
        const uint32_t status =
            OpenModule({.Device = kRuvikDevice, .Keys = keys, .InitFlags = flags, .DebugMask = kUpdateLog});
        if (status != KOP_SUCCESS) return status;
        // The first flash query maps the flash and puts the generation's flash routines in their slots.
        uint32_t size = 0;
        KopGetFlashSize(Handle, &size);
        Ruvik().ToolsTrail.clear();
        return status;
    }
    emu::EmuDravoRuvik& Ruvik() { return *Model().Ruvik; }
    emu::EmuHalvAdapter& Firmware() { return Ruvik().Adapter(); }
    uint32_t Commands(uint16_t opcode) { return Firmware().CommandCounts[opcode]; }
    // The tools commands of one opcode since the open.
    std::vector<emu::EmuHalvDescriptor> Sent(uint16_t opcode) {
        std::vector<emu::EmuHalvDescriptor> sent;
        for (const auto& step : Ruvik().ToolsTrail)
            if (!step.ClaimFreed && step.Command.Opcode == opcode) sent.push_back(step.Command);
        return sent;
    }
    // The update pages of one module type sent since the open.
    size_t Pages(uint16_t type_id) {
        size_t count = 0;
        for (const auto& d : Sent(kNvmUpdate)) count += d.Word(20) == type_id ? 1 : 0;
        return count;
    }
    std::vector<uint8_t> Flash(uint32_t offset, uint32_t length) {
        std::vector<uint8_t> bytes(length);
        Firmware().Flash.ReadRange(offset, bytes.data(), length);
        return bytes;
    }
    // The emulated flash's shadow-RAM banks and modules as an update image.
    std::vector<uint8_t> Image() { return Flash(0, kImageBytes); }
    void ExpectNothingHeld() {
        EXPECT_EQ(Model().Peek(0x82000), kFreed);
        EXPECT_EQ(State()->tools_aci_nesting, 0);
        EXPECT_FALSE(State()->flash_ownership_taken);
        EXPECT_EQ(Firmware().Resources[1].Owner, emu::EmuHalvResource::kFree);
    }
    static size_t Count(const std::string& text, const std::string& what) {
        size_t count = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
        return count;
    }
};

// ---- slots ----

// The update's slots by flash programming mode: the firmware path's writes in mode 0 only (the direct
// SPI and bit-banged writes of modes 4 and 5 are other routines), the rest in every mode.
TEST_F(RuvikUpdateTest, Slots_ByFlashProgrammingMode) {
    ASSERT_EQ(OpenRuvik(), KOP_SUCCESS);
    const struct {
        bool Blank, Global;
        bool FirmwareWrites;
    } cases[] = {{false, false, true}, {true, false, false}, {true, true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.Blank) + std::to_string(c.Global));
        State()->blank_flash_mode = c.Blank;
        State()->global_blank_flash_mode = c.Global;
        _KopDravoInitAdapterFunctions(Handle, kTools);
        _KopRuvikSetFlashFunctions(Handle);
        const KOP_ADAPTER_FUNCTIONS& f = Handle->Functions;
        EXPECT_EQ(f.WriteSharedFlashImageEx, c.FirmwareWrites ? &_KopRuvikWriteSharedFlashImageEx
                                             : c.Global       ? &_KopRuvikBitBangWriteSharedFlashImageEx
                                                              : &_KopRuvikSpiWriteFlashImageEx);
        EXPECT_EQ(f.UpdateFlashModuleEx, c.FirmwareWrites ? &_KopRuvikUpdateFlashModuleEx : nullptr);
        EXPECT_EQ(f.ActivateNewFirmware, &_KopRuvikActivateNewFirmware);
        EXPECT_EQ(f.PrepareUpdate, &_KopRuvikPrepareUpdate);
        EXPECT_EQ(f.GetRequiredResetLevel, &_KopRuvikGetRequiredResetLevel);
        EXPECT_EQ(f.IsPendingUpdate, &_KopRuvikIsPendingUpdate);
        EXPECT_EQ(f.VerifyNvm, &_KopRuvikVerifyNvm);
    }
    State()->blank_flash_mode = false;
    State()->global_blank_flash_mode = false;
    _KopDravoInitAdapterFunctions(Handle, kTools);
    _KopRuvikSetFlashFunctions(Handle);
}

// ---- the EMP reset and its wait ----

// The interface comes back after the time the firmware takes, then 10 s more; never: 61 rounds of
// 500 ms and 10 s, then the reset failed. The tools set's enable bit is watched on the tools path,
// HICR's otherwise.
TEST_F(RuvikUpdateTest, ActivateNewFirmware_WaitsForTheInterface) {
    const struct {
        const char* Keys;
        uint32_t Flags;
        uint32_t Status;
        uint64_t MinMs, MaxMs;
    } cases[] = {{"empr_ms=3000", kTools, KOP_SUCCESS, 13000, 13600},
                 {"empr_ms=3000", kDirect, KOP_SUCCESS, 13000, 13600},
                 {"empr_hang=never", kTools, KOP_ADAPTER_RESET_FAILED, 40500, 41000},
                 {"empr_hang=never", kDirect, KOP_ADAPTER_RESET_FAILED, 40500, 41000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Keys) + (c.Flags == kTools ? " tools" : " direct"));
        ASSERT_EQ(OpenRuvik(c.Keys, c.Flags), KOP_SUCCESS);
        State()->empr_available = true;
        const uint64_t start = Now();
        EXPECT_EQ(KopActivateNewFirmware(Handle), c.Status);
        const uint64_t elapsed_ms = (Now() - start) / kMs;
        EXPECT_GE(elapsed_ms, c.MinMs);
        EXPECT_LE(elapsed_ms, c.MaxMs);
        EXPECT_EQ(Commands(kEmpReset), 1u);
        EXPECT_EQ(Ruvik().EmpResets, 1u);
        const std::string log = DebugLog();
        EXPECT_EQ(Count(log, "Reset completed"), c.Status == KOP_SUCCESS ? 1u : 0u);
        EXPECT_EQ(Count(log, "ERROR: EMP reset was not finished"), c.Status == KOP_SUCCESS ? 0u : 1u);
        // A completed EMP reset uses up the permission; a failed one leaves it.
        EXPECT_EQ(State()->empr_available, c.Status != KOP_SUCCESS);
        // A firmware that never comes back cannot take the claim and the NVM resource back.
        if (c.Status == KOP_SUCCESS) ExpectNothingHeld();
        CloseModule();
    }
}

// The firmware restricts the reset after an update and has not allowed an EMP reset: nothing is sent.
TEST_F(RuvikUpdateTest, ActivateNewFirmware_RestrictedWithoutPermission_NoCommand) {
    ASSERT_EQ(OpenRuvik(), KOP_SUCCESS);
    ASSERT_EQ(State()->hw.dev_caps.common_cap.reset_restrict_support, 1);
    EXPECT_EQ(KopActivateNewFirmware(Handle), KOP_EMPR_CANNOT_PERFORMED_BASED_INFORMATION);
    EXPECT_TRUE(Ruvik().ToolsTrail.empty());
    // With the permission the reset runs.
    State()->empr_available = true;
    EXPECT_EQ(KopActivateNewFirmware(Handle), KOP_SUCCESS);
    EXPECT_EQ(Commands(kEmpReset), 1u);
    ExpectNothingHeld();
}

TEST_F(RuvikUpdateTest, ActivateNewFirmware_RecoveryMode_NotActivated) {
    ASSERT_EQ(OpenRuvik("recovery=1"), KOP_SUCCESS);
    EXPECT_EQ(KopActivateNewFirmware(Handle), KOP_NEW_FW_NOT_ACTIVATED_RECOVERY_MODE);
    EXPECT_EQ(Commands(kEmpReset), 0u);
    ExpectNothingHeld();
}

TEST_F(RuvikUpdateTest, ActivateNewFirmware_CommandRefused) {
    ASSERT_EQ(OpenRuvik("fault_0x0709=5"), KOP_SUCCESS);
    State()->empr_available = true;
    EXPECT_EQ(KopActivateNewFirmware(Handle), KOP_ADMIN_QUEUE_COMMAND_FAILED);
    EXPECT_EQ(Ruvik().EmpResets, 0u);
    EXPECT_EQ(Count(DebugLog(), "ERROR: EMP reset failed"), 1u);
    ExpectNothingHeld();
}

// ---- the reset level after a write-activate ----

// The write-activate's answer decides whether an EMP reset is allowed, when the firmware restricts
// the reset at all; a power-on reset already asked for wins; an EMP reset asked for and refused
// becomes a PCIe reset.
TEST_F(RuvikUpdateTest, WriteActivate_AnswerSetsEmprAvailableAndLevel) {
    const struct {
        const char* Keys;
        uint32_t LevelBefore;
        uint32_t Flags;
        bool Available;
        uint32_t Level;
        const char* Line;
    } cases[] = {
        {"", 0, 0x1000, true, 0, "Based on 0x0707 response EMPR is enabled"},
        {"", 4, 0x1000 | 0x80, true, 4, "Based on 0x0707 response EMPR is enabled"},
        {"empr_allowed=0", 4, 0x1000 | 0x80, false, 2, "Based on 0x0707 response EMPR is disabled"},
        {"empr_allowed=0", 4, 0x1000, false, 4, "Based on 0x0707 response EMPR is disabled"},
        {"", 1, 0x1000, false, 1,
         "Required reset type from Admin Command 0x0703 is POR: 0x0707 response ignored, EMPR disabled"},
        // The activation of the NVM module itself uses up the permission.
        {"reset_restrict=0", 4, 0x1000 | 0x80, false, 4, "Post update reset restriction is not supported"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Keys) + " level " + std::to_string(c.LevelBefore) + " flags " +
                     std::to_string(c.Flags));
        ASSERT_EQ(OpenRuvik(c.Keys), KOP_SUCCESS);
        State()->required_reset_level = c.LevelBefore;
        State()->empr_available = true;
        ASSERT_EQ(KopWriteActivate(Handle, c.Flags), KOP_SUCCESS);
        EXPECT_EQ(State()->empr_available, c.Available);
        EXPECT_EQ(State()->required_reset_level, c.Level);
        EXPECT_EQ(Count(DebugLog(), c.Line), 1u);
        CloseModule();
    }
}

// A write-activate without the NVM activation bit asks nothing about the reset.
TEST_F(RuvikUpdateTest, WriteActivate_WithoutNvmActivation_NoCheck) {
    ASSERT_EQ(OpenRuvik(), KOP_SUCCESS);
    ASSERT_EQ(KopWriteActivate(Handle, 0x4000), KOP_SUCCESS);
    EXPECT_FALSE(State()->empr_available);
    EXPECT_EQ(Count(DebugLog(), "0x0707 response"), 0u);
}

TEST_F(RuvikUpdateTest, GetRequiredResetLevel) {
    ASSERT_EQ(OpenRuvik(), KOP_SUCCESS);
    State()->required_reset_level = 2;
    uint32_t level = 0;
    EXPECT_EQ(KopGetRequiredResetLevel(Handle, &level), KOP_SUCCESS);
    EXPECT_EQ(level, 2u);
    EXPECT_EQ(KopGetRequiredResetLevel(Handle, nullptr), KOP_INVALID_PARAMETER);
}

// ---- pending update and revert ----

// The pending bits are ORed into the caller's word.
TEST_F(RuvikUpdateTest, IsPendingUpdate_BitsOredIntoTheWord) {
    const struct {
        uint16_t Banks;
        uint32_t Bits;
    } cases[] = {{0, 0},
                 {kBankNvm, 0x200000},
                 {kBankOrom, 0x80000},
                 {kBankNetlist, 0x100000},
                 {kBankNvm | kBankOrom | kBankNetlist, 0x380000}};
    ASSERT_EQ(OpenRuvik(), KOP_SUCCESS);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Banks);
        Firmware().Update.PendingBanks = c.Banks;
        uint32_t word = 0x1;
        EXPECT_EQ(KopIsPendingUpdate(Handle, &word), KOP_SUCCESS);
        EXPECT_EQ(word, 0x1 | c.Bits);
        ExpectNothingHeld();
    }
    // A pending update seen before is forgotten when the firmware no longer reports it.
    Firmware().Update.PendingBanks = 0;
    uint32_t word = 0;
    EXPECT_EQ(KopIsPendingUpdate(Handle, &word), KOP_SUCCESS);
    EXPECT_EQ(word, 0u);
    EXPECT_EQ(State()->hw.dev_caps.common_cap.update_pending_nvm, 0);
}

TEST_F(RuvikUpdateTest, IsPendingUpdate_CapabilitiesFail) {
    ASSERT_EQ(OpenRuvik("fault_0x000B=5@1"), KOP_SUCCESS);
    uint32_t word = 0;
    EXPECT_EQ(KopIsPendingUpdate(Handle, &word), KOP_ADMIN_QUEUE_COMMAND_FAILED);
    ExpectNothingHeld();
}

// A pending update is reverted (write-activate 0x46) before the update when the flags ask for it.
TEST_F(RuvikUpdateTest, PrepareUpdate_RevertsAPendingUpdateWhenAsked) {
    const struct {
        uint16_t Banks;
        uint32_t Flags;
        size_t Reverts;
    } cases[] = {{kBankNetlist, 0x40000, 1}, {kBankNetlist, 0, 0}, {0, 0x40000, 0}};
    ASSERT_EQ(OpenRuvik(), KOP_SUCCESS);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.Banks) + " flags " + std::to_string(c.Flags));
        Ruvik().ToolsTrail.clear();
        Firmware().Update.PendingBanks = c.Banks;
        EXPECT_EQ(KopPrepareUpdate(Handle, nullptr, 0, nullptr, 0, 0, c.Flags), KOP_SUCCESS);
        const std::vector<emu::EmuHalvDescriptor> sent = Sent(kWriteActivate);
        ASSERT_EQ(sent.size(), c.Reverts);
        if (c.Reverts != 0) {
            EXPECT_EQ(sent[0].Byte(18) << 8 | sent[0].Byte(19), 0x46);
            EXPECT_EQ(Firmware().Update.PendingBanks, 0);
        }
        ExpectNothingHeld();
    }
}

TEST_F(RuvikUpdateTest, PrepareUpdate_RecoveryMode_NoRevert) {
    ASSERT_EQ(OpenRuvik("recovery=1"), KOP_SUCCESS);
    EXPECT_EQ(KopPrepareUpdate(Handle, nullptr, 0, nullptr, 0, 0, 0x40000), KOP_SUCCESS);
    EXPECT_EQ(Commands(kWriteActivate), 0u);
    EXPECT_EQ(Count(DebugLog(), "Recovery mode detected, skiping checks for rollback."), 1u);
}

// With the check flag the image's size is checked before anything is sent.
TEST_F(RuvikUpdateTest, PrepareUpdate_ImageSizeChecked) {
    const struct {
        uint32_t Size;
        uint8_t Check;
        uint32_t Status;
    } cases[] = {{0x7FF000 - 1, 1, KOP_FLASH_IMAGE_BAD}, {0x1000001, 1, KOP_FLASH_IMAGE_BAD}, {0x7FF000 - 1, 0, KOP_SUCCESS}};
    ASSERT_EQ(OpenRuvik(), KOP_SUCCESS);
    uint8_t byte = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Size);
        Ruvik().ToolsTrail.clear();
        // Flag 0x20: no validation of the image itself.
        EXPECT_EQ(KopPrepareUpdate(Handle, nullptr, 0, &byte, c.Size, c.Check, 0x20), c.Status);
        if (c.Status != KOP_SUCCESS) {
            EXPECT_TRUE(Ruvik().ToolsTrail.empty());
        }
    }
}

// ---- module writes and the shared image write ----

std::vector<int> g_progress;
void RecordProgress(uint8_t percent) { g_progress.push_back(percent); }

// Without the option ROM and the netlist only the NVM module is written; its activation (value 0x0E)
// and, unless the flags keep it, the EMP reset follow.
TEST_F(RuvikUpdateTest, SharedImageWrite_NvmModuleOnly) {
    const struct {
        uint32_t Flags;
        uint32_t Resets;
    } cases[] = {{0x4 | 0x800, 1}, {0x4 | 0x800 | 0x20000, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Flags);
        ASSERT_EQ(OpenRuvik(), KOP_SUCCESS);
        std::vector<uint8_t> image = Image();
        for (uint32_t i = 0; i < 16; ++i) image[kNvmActive + 0x1000 + i] = static_cast<uint8_t>(0xA0 + i);
        g_progress.clear();
        EXPECT_EQ(KopWriteSharedFlashImageEx(Handle, image.data(), kImageBytes, c.Flags, RecordProgress), KOP_SUCCESS);
        EXPECT_EQ(Pages(kNvmType), kModuleBytes / 4096);
        EXPECT_EQ(Pages(kOromType), 0u);
        EXPECT_EQ(Pages(kNetlistType), 0u);
        EXPECT_EQ(Flash(kNvmInactive + 0x1000, 16), std::vector<uint8_t>(image.begin() + kNvmActive + 0x1000,
                                                                          image.begin() + kNvmActive + 0x1010));
        const std::vector<emu::EmuHalvDescriptor> activations = Sent(kWriteActivate);
        ASSERT_EQ(activations.size(), 1u);
        EXPECT_EQ(activations[0].Byte(18) << 8 | activations[0].Byte(19), 0x0E);
        EXPECT_EQ(Commands(kEmpReset), c.Resets);
        EXPECT_EQ(Count(DebugLog(), "Reset completed"), c.Resets);
        // The module's share, then the finished write as the dispatcher reports it.
        EXPECT_EQ(g_progress, (std::vector<int>{100, 100}));
        ExpectNothingHeld();
        CloseModule();
    }
}

// In recovery mode the option ROM is left alone: neither written nor activated.
TEST_F(RuvikUpdateTest, SharedImageWrite_RecoveryMode_NoOptionRom) {
    ASSERT_EQ(OpenRuvik("recovery=1"), KOP_SUCCESS);
    std::vector<uint8_t> image = Image();
    EXPECT_EQ(KopWriteSharedFlashImageEx(Handle, image.data(), kImageBytes, 0x20000, nullptr), KOP_SUCCESS);
    EXPECT_EQ(Pages(kOromType), 0u);
    EXPECT_EQ(Pages(kNetlistType), kModuleBytes / 4096);
    EXPECT_EQ(Pages(kNvmType), kModuleBytes / 4096);
    const std::vector<emu::EmuHalvDescriptor> activations = Sent(kWriteActivate);
    ASSERT_EQ(activations.size(), 1u);
    EXPECT_EQ(activations[0].Byte(19), 0x2E);  // reset bits 11, NVM and netlist
    ExpectNothingHeld();
}

TEST_F(RuvikUpdateTest, SharedImageWrite_ModuleFailure_Returned) {
    ASSERT_EQ(OpenRuvik("fault_0x0702=5@1"), KOP_SUCCESS);
    std::vector<uint8_t> image = Image();
    g_progress.clear();
    EXPECT_EQ(KopWriteSharedFlashImageEx(Handle, image.data(), kImageBytes, 0, RecordProgress), 0xC86A2F0Du);
    EXPECT_EQ(g_progress, std::vector<int>{33});
    EXPECT_EQ(Commands(kWriteActivate), 0u);
    EXPECT_EQ(Count(DebugLog(), "ERROR 0xC86A2F0D: Failed updating module 13"), 1u);
    ExpectNothingHeld();
}

// A rewrite at an offset writes the whole module: its old contents with the data in place.
TEST_F(RuvikUpdateTest, UpdateFlashModule_AtAnOffset_WholeModuleWritten) {
    ASSERT_EQ(OpenRuvik(), KOP_SUCCESS);
    std::vector<uint8_t> expected = Flash(kOromActive, kModuleBytes);
    uint8_t data[16];
    for (uint8_t& b : data) b = 0x5A;
    std::copy(std::begin(data), std::end(data), expected.begin() + 0x100);
    EXPECT_EQ(_KopRuvikUpdateFlashModuleEx(Handle, 7, 0x100, data, sizeof data, 0), KOP_SUCCESS);
    EXPECT_EQ(Flash(kOromInactive, kModuleBytes), expected);
    EXPECT_EQ(Pages(kOromType), kModuleBytes / 4096);
    ExpectNothingHeld();
}

// Whatever fails inside, a rewrite answers 0xC86A2F00 plus the module number.
TEST_F(RuvikUpdateTest, UpdateFlashModule_Failures_ByModule) {
    const struct {
        const char* Name;
        const char* Keys;
        uint32_t Module;
        uint32_t Offset;
        uint32_t Length;
        uint32_t Status;
    } cases[] = {{"erase refused", "fault_0x0702=5", 13, 0, 16, 0xC86A2F0D},
                 {"page refused", "fault_0x0703=5", 14, 0, 16, 0xC86A2F0E},
                 {"offset at the end", "", 7, kModuleBytes, 1, 0xC86A2F07},
                 {"past the end", "", 7, kModuleBytes - 8, 16, 0xC86A2F07},
                 {"no data", "", 13, 0, 0, 0xC86A2F0D},
                 {"shadow RAM", "", 0, 0, 16, 0xC86A2F00},
                 {"unsupported module", "", 9, 0, 16, 0xC86A2F09}};
    uint8_t data[16] = {};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_EQ(OpenRuvik(c.Keys), KOP_SUCCESS);
        EXPECT_EQ(_KopRuvikUpdateFlashModuleEx(Handle, c.Module, c.Offset, data, c.Length, 0), c.Status);
        ExpectNothingHeld();
        CloseModule();
    }
}

// A busy page is sent again after the NVM resource is taken again, at most four times in all.
TEST_F(RuvikUpdateTest, WriteFlashModule_BusyPages) {
    const struct {
        const char* Keys;
        uint32_t Status;
        uint32_t Commands;
    } cases[] = {{"fault_0x0703=12:30", KOP_SUCCESS, 30 + 32}, {"fault_0x0703=12:40", KOP_ADMIN_QUEUE_COMMAND_FAILED, 40}};
    std::vector<uint8_t> data(kModuleBytes, 0x11);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        ASSERT_EQ(OpenRuvik(c.Keys), KOP_SUCCESS);
        uint32_t length = kModuleBytes;
        EXPECT_EQ(_KopRuvikWriteFlashModule(Handle, 14, data.data(), &length, 0), c.Status);
        EXPECT_EQ(Commands(kNvmUpdate), c.Commands);
        EXPECT_EQ(Count(DebugLog(), "Reacquire NVM semaphore"), 3u);
        ExpectNothingHeld();
        CloseModule();
    }
}

// The last page of the NVM module tells the reset the update needs; an EMP reset asked for and then
// refused by the write-activate's answer becomes a PCIe reset. A level the firmware cannot mean is
// logged and the write goes on.
TEST_F(RuvikUpdateTest, ResetLevel_FromTheNvmModulesLastPage) {
    const struct {
        const char* Keys;
        uint32_t Flags;
        uint32_t Level;
        const char* Line;
    } cases[] = {
        {"nvm_reset_level=0", 0, 1, "Required reset type from Admin Command 0x0703: POR"},
        {"nvm_reset_level=1", 0, 2, "Required reset type from Admin Command 0x0703: PERST"},
        {"nvm_reset_level=2", 0x80, 4, "Required reset type from Admin Command 0x0703: EMPR"},
        {"nvm_reset_level=2", 0, 2, "Required reset type from Admin Command 0x0703: PERST"},
        {"nvm_reset_level=2", 0x80 | 0x1000, 4, "Based on 0x0707 response EMPR is enabled"},
        {"nvm_reset_level=2 empr_allowed=0", 0x80 | 0x1000, 2, "Based on 0x0707 response EMPR is disabled"},
        {"nvm_reset_level=3", 0, 0, "Cannot check required reset level\n"},
    };
    std::vector<uint8_t> data(kModuleBytes, 0x22);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Keys) + " flags " + std::to_string(c.Flags));
        ASSERT_EQ(OpenRuvik(c.Keys), KOP_SUCCESS);
        State()->required_reset_level = 7;  // a rewrite of the NVM module starts from none
        EXPECT_EQ(_KopRuvikUpdateFlashModuleEx(Handle, 14, 0, data.data(), kModuleBytes, c.Flags), KOP_SUCCESS);
        uint32_t level = 0;
        EXPECT_EQ(KopGetRequiredResetLevel(Handle, &level), KOP_SUCCESS);
        EXPECT_EQ(level, c.Level);
        EXPECT_EQ(Count(DebugLog(), c.Line), 1u);
        CloseModule();
    }
}

// Other modules' last pages leave the level alone.
TEST_F(RuvikUpdateTest, ResetLevel_OtherModulesLeaveIt) {
    ASSERT_EQ(OpenRuvik("nvm_reset_level=0"), KOP_SUCCESS);
    State()->required_reset_level = 4;
    std::vector<uint8_t> data(kModuleBytes, 0x33);
    EXPECT_EQ(_KopRuvikUpdateFlashModuleEx(Handle, 13, 0, data.data(), kModuleBytes, 0), KOP_SUCCESS);
    EXPECT_EQ(State()->required_reset_level, 4u);
}

// ---- verification ----

TEST_F(RuvikUpdateTest, VerifyNvm_ModuleByModule) {
    ASSERT_EQ(OpenRuvik(), KOP_SUCCESS);
    std::vector<uint8_t> image = Image();
    uint32_t failed = 0, offset = 0;
    g_progress.clear();
    EXPECT_EQ(KopVerifyNvm(Handle, image.data(), kImageBytes, &failed, &offset, RecordProgress), KOP_SUCCESS);
    EXPECT_EQ(g_progress, (std::vector<int>{33, 66, 100}));
    // An image that differs only in the netlist.
    image[kNetlistActive + 0x123] ^= 0xFF;
    g_progress.clear();
    EXPECT_EQ(KopVerifyNvm(Handle, image.data(), kImageBytes, &failed, &offset, RecordProgress), KOP_FLASH_IMAGE_BAD);
    EXPECT_EQ(failed, 13u);
    EXPECT_EQ(g_progress, std::vector<int>{33});
    EXPECT_EQ(Count(DebugLog(), "ERROR: module 13 verification failed 0xC86A2010"), 1u);
    EXPECT_EQ(KopVerifyNvm(Handle, image.data(), kImageBytes, nullptr, &offset, nullptr), KOP_INVALID_PARAMETER);
    ExpectNothingHeld();
}

// With the check flag the image is validated before anything is written: a lower security revision
// of the NVM module is refused.
TEST_F(RuvikUpdateTest, PrepareUpdate_ImageValidated) {
    ASSERT_EQ(OpenRuvik(), KOP_SUCCESS);
    std::vector<uint8_t> image = Flash(0, 0x800000);
    EXPECT_EQ(KopPrepareUpdate(Handle, nullptr, 0, image.data(), 0x800000, 1, 0), KOP_SUCCESS);
    image[kNvmActive + 40] = 0;  // the NVM module's security revision, below the adapter's
    EXPECT_EQ(KopPrepareUpdate(Handle, nullptr, 0, image.data(), 0x800000, 1, 0), 0xC86A205Au);
    EXPECT_EQ(Count(DebugLog(), "Image check has failed."), 1u);
    // Flag 0x20: not validated.
    EXPECT_EQ(KopPrepareUpdate(Handle, nullptr, 0, image.data(), 0x800000, 1, 0x20), KOP_SUCCESS);
    ExpectNothingHeld();
}

// ---- the firmware's unified update flow ----

class RuvikPackageTest : public RuvikUpdateTest {
protected:
    static constexpr const char* kUnified = "fwcap_0x0080=0x8";
    static constexpr uint32_t kFlow = 0x400000;

    // A record with the tables marked present (option ROM, netlist, NVM).
    void Build(bool orom, bool netlist, bool nvm) {
        Package = {};
        const bool present[3] = {orom, netlist, nvm};
        for (int i = 0; i < 3; ++i) {
            Package.components[i].table = Tables[i];
            Package.components[i].table_length = sizeof Tables[i];
            Package.components[i].present = present[i] ? 1 : 0;
        }
        Package.package_data = Data;
        Package.package_data_length = sizeof Data;
    }
    uint32_t Prepare(uint32_t flags, uint32_t size = sizeof(KopRuvikUpdatePackage)) {
        Ruvik().ToolsTrail.clear();
        return KopPrepareUpdate(Handle, &Package, size, nullptr, 0, 0, flags);
    }
    // The transfer flags of the component tables sent, in order.
    std::vector<int> TransferFlags() {
        std::vector<int> flags;
        for (const auto& d : Sent(kComponentTable)) flags.push_back(d.Byte(19));
        return flags;
    }

    KopRuvikUpdatePackage Package{};
    uint8_t Tables[3][8] = {{1}, {2}, {3}};
    uint8_t Data[12] = {0x5A};
};

TEST_F(RuvikPackageTest, TablesGoWithTheirTransferFlags) {
    const struct {
        bool Orom, Netlist, Nvm;
        uint32_t Flags;
        std::vector<int> Transfer;
    } cases[] = {
        {true, false, false, 0, {5}},
        {false, true, false, 0, {5}},
        {false, false, true, 0, {5}},
        {true, true, true, 0, {1, 2, 4}},
        {true, false, true, 0, {1, 4}},
        // A present table left out of the update: the tables passed still begin and end the transfer.
        {true, true, true, 0x4, {1, 4}},
        {true, true, true, 0x4 | 0x800, {5}},
        {true, false, true, 0x4, {5}},
    };
    ASSERT_EQ(OpenRuvik(kUnified), KOP_SUCCESS);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.Orom) + std::to_string(c.Netlist) + std::to_string(c.Nvm) + " flags " +
                     std::to_string(c.Flags));
        Build(c.Orom, c.Netlist, c.Nvm);
        EXPECT_EQ(Prepare(kFlow | c.Flags), KOP_SUCCESS);
        EXPECT_EQ(TransferFlags(), c.Transfer);
        ASSERT_EQ(Sent(kPackageData).size(), 1u);
        EXPECT_EQ(Sent(kPackageData)[0].DataLength, sizeof Data);
        ExpectNothingHeld();
    }
}

// The package's checks come before any command; without the flow flag or the capability nothing is
// passed.
TEST_F(RuvikPackageTest, RefusedOrSkipped_NothingPassed) {
    const struct {
        const char* Name;
        const char* Keys;
        uint32_t Flags;
        uint32_t Size;
        void (*Spoil)(KopRuvikUpdatePackage&);
        uint32_t Status;
    } cases[] = {
        {"record too short", kUnified, kFlow, 71, nullptr, KOP_INVALID_PARAMETER},
        {"no package data", kUnified, kFlow, 72, [](KopRuvikUpdatePackage& p) { p.package_data = nullptr; },
         KOP_INVALID_PARAMETER},
        {"present table without data", kUnified, kFlow, 72,
         [](KopRuvikUpdatePackage& p) { p.components[1].table = nullptr; }, KOP_INVALID_PARAMETER},
        {"present table of length 0", kUnified, kFlow, 72,
         [](KopRuvikUpdatePackage& p) { p.components[2].table_length = 0; }, KOP_INVALID_PARAMETER},
        {"none present", kUnified, kFlow, 72,
         [](KopRuvikUpdatePackage& p) {
             for (auto& c : p.components) c.present = 0;
         },
         KOP_INVALID_PARAMETER},
        {"no flow flag", kUnified, 0, 72, nullptr, KOP_SUCCESS},
        {"no capability", "", kFlow, 72, nullptr, KOP_SUCCESS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_EQ(OpenRuvik(c.Keys), KOP_SUCCESS);
        Build(true, true, true);
        if (c.Spoil != nullptr) c.Spoil(Package);
        EXPECT_EQ(Prepare(c.Flags, c.Size), c.Status);
        EXPECT_EQ(Commands(kPackageData), 0u);
        EXPECT_EQ(Commands(kComponentTable), 0u);
        ExpectNothingHeld();
        CloseModule();
    }
}

TEST_F(RuvikPackageTest, CommandsFail_AdminQueueCommandFailed) {
    for (const char* fault : {"fault_0x070A=5", "fault_0x070B=5"}) {
        SCOPED_TRACE(fault);
        ASSERT_EQ(OpenRuvik(std::string(kUnified) + " " + fault), KOP_SUCCESS);
        Build(true, true, true);
        EXPECT_EQ(Prepare(kFlow), KOP_ADMIN_QUEUE_COMMAND_FAILED);
        ExpectNothingHeld();
        CloseModule();
    }
}

}  // namespace

}  // namespace dravo_ruvik_update_test
