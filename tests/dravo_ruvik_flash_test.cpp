// The newest 10G generation's (Ruvik) flash modules through module 3 on the emulated adapter, opened
// with EEPROM and flash access: supported modules, sizes, pointer words and active banks on the
// adapter, module reads in chunks through the firmware, and the lookups inside a combo image copied
// from the emulated flash.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../adapters/module3/dravo_i.h"
#include "../adapters/module3/dravo_ruvik_flash.h"
#include "../adapters/module3/dravo_ruvik_nvm.h"
#include "devices/dravo/dravomodel.h"
#include "devices/dravo/dravoruvik.h"
#include "devices/halv/halvstate.h"
#include "kop.h"
#include "support/dravomodule.h"

namespace dravo_ruvik_flash_test {

namespace {

constexpr uint16_t kRuvikDevice = 0x30A0;
// Tests count this opcode in CommandCounts, search the tools trail for it and arm faults on it.
// The open key fault_0x0701 names the same command, so the two numbers have to stay equal.
constexpr uint16_t kNvmRead = 0x0701;
// Two shadow-RAM banks of 0x10000 come first, then two banks of 0x20000 each for modules 14, 7 and
// 13, starting at 0x20000, 0x60000 and 0xA0000. That gives 0x20000 + 3 * 0x40000 = 0xE0000.
constexpr uint32_t kImageBytes = 0xE0000;  // both shadow-RAM banks and every module's two banks

class RuvikFlashTest : public DravoModuleTest {
protected:
    // Empties the tools trail after a successful open, so that Reads sees only the commands a test
    // caused itself. A failed open hands back its status and leaves the trail alone.
    uint32_t OpenRuvik(const std::string& keys = "") {
        const uint32_t status = OpenModule({.Device = kRuvikDevice, .Keys = keys});
        if (status == KOP_SUCCESS) Ruvik().ToolsTrail.clear();
        return status;
    }
    emu::EmuDravoRuvik& Ruvik() { return *Model().Ruvik; }
    emu::EmuHalvAdapter& Firmware() { return Ruvik().Adapter(); }
    // The 0x0701 commands of one module type sent since the open.
    std::vector<emu::EmuHalvDescriptor> Reads(uint16_t type_id) {
        std::vector<emu::EmuHalvDescriptor> sent;
        for (const auto& step : Ruvik().ToolsTrail) {
            // Steps that record a freed claim are passed over. Word 20 of the command carries the
            // module's type id, which equals its pointer word: 0x42 for module 14, 0x44 for module
            // 7, and 0 for the shadow RAM.
            if (!step.ClaimFreed && step.Command.Opcode == kNvmRead && step.Command.Word(20) == type_id) {
                sent.push_back(step.Command);
            }
        }
        return sent;
    }
    // Takes the expected bytes straight from the emulated flash without going through the module.
    // Offsets here count from the start of the flash, while KopReadFlashModule takes them from the
    // start of the module's active bank.
    std::vector<uint8_t> Flash(uint32_t offset, uint32_t length) {
        std::vector<uint8_t> bytes(length);
        Firmware().Flash.ReadRange(offset, bytes.data(), length);
        return bytes;
    }
    // Nothing held for this program afterwards.
    void ExpectNothingHeld() {
        // Checks both sides: the nesting count and ownership flag kept by the module, and the
        // owner the emulated firmware records for resource 1. An early return could leave one of
        // them set while the others look released.
        EXPECT_EQ(State()->tools_aci_nesting, 0);
        EXPECT_FALSE(State()->flash_ownership_taken);
        EXPECT_EQ(Firmware().Resources[1].Owner, emu::EmuHalvResource::kFree);
    }
    // Stores a word low byte first, as the image holds it. The position is a byte offset, so a
    // caller with a word number has to double it; at() throws if the word does not fit in the
    // image.
    static void PutWord(std::vector<uint8_t>& image, uint32_t at, uint16_t value) {
        image.at(at) = static_cast<uint8_t>(value);
        image.at(at + 1) = static_cast<uint8_t>(value >> 8);
    }
};

// ---- on the adapter ----

TEST_F(RuvikFlashTest, SupportedModules_SizesAndPointerWords) {
    ASSERT_EQ(OpenRuvik(), KOP_SUCCESS);
    // The shadow RAM, module 0, has a size but no pointer word, so only its pointer lookup is
    // refused. Size and word both start at 0 in the loop, so the zeros expected after a refusal do
    // not show whether the call wrote them.
    const struct {
        uint32_t Module;
        bool Supported;
        uint32_t SizeStatus;
        uint32_t Size;
        uint8_t PointerWord;  // 0: refused with 1
    } cases[] = {{0, true, KOP_SUCCESS, 0x10000, 0},        {7, true, KOP_SUCCESS, 0x20000, 0x44},
                 {13, true, KOP_SUCCESS, 0x20000, 0x46},     {14, true, KOP_SUCCESS, 0x20000, 0x42},
                 {9, false, KOP_INVALID_PARAMETER, 0, 0},    {12, false, KOP_INVALID_PARAMETER, 0, 0},
                 {21, false, KOP_INVALID_PARAMETER, 0, 0},   {30, false, KOP_INVALID_PARAMETER, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Module);
        EXPECT_EQ(_KopRuvikIsFlashModuleSupported(Handle, c.Module), c.Supported);
        uint32_t size = 0;
        EXPECT_EQ(_KopRuvikGetFlashModuleSize(Handle, c.Module, &size), c.SizeStatus);
        EXPECT_EQ(size, c.Size);
        uint8_t word = 0;
        EXPECT_EQ(_KopRuvikGetFlashModulePointerOffset(Handle, c.Module, &word),
                  c.PointerWord == 0 ? KOP_INVALID_PARAMETER : KOP_SUCCESS);
        EXPECT_EQ(word, c.PointerWord);
    }
    EXPECT_FALSE(_KopRuvikIsFlashModuleSupported(Handle, 15));
    // The slots hold them (the dispatcher turns module numbers above 30 away itself).
    EXPECT_TRUE(KopIsFlashModuleSupported(Handle, 13));
    uint32_t size = 0;
    EXPECT_EQ(KopGetFlashModuleSize(Handle, 14, &size), KOP_SUCCESS);
    EXPECT_EQ(size, 0x20000u);
    ExpectNothingHeld();
}

TEST_F(RuvikFlashTest, ModuleSize_FailedReadGivesZeroAndItsStatus) {
    ASSERT_EQ(OpenRuvik("fault_0x0701=5"), KOP_SUCCESS);
    // Starts at a value no module has, which proves that the failed read overwrites it with 0. The
    // size lookup in an image behaves differently: there a refusal leaves the caller's value as it
    // was.
    uint32_t size = 0xDEAD;
    EXPECT_NE(_KopRuvikGetFlashModuleSize(Handle, 7, &size), KOP_SUCCESS);
    EXPECT_EQ(size, 0u);
}

TEST_F(RuvikFlashTest, ActiveBankOffsets) {
    // A pointer word with its top bit set counts 4 KB units: 0x8010 gives 0x10 * 0x1000 = 0x10000.
    // With the size word 0x10, also in 4 KB units, the second bank starts at 0x10000 + 0x10000 =
    // 0x20000. With the top bit clear the pointer counts words: 0x0800 is byte 0x1000. Bank bit
    // 0x20 switches module 14 and bit 0x8 module 7.
    const struct {
        const char* Keys;
        uint32_t Module;
        uint32_t Offset;
    } cases[] = {
        {"", 14, 0x20000},
        {"bank_bits=0x20", 14, 0x40000},
        {"sr_0x44=0x8010 sr_0x45=0x10", 7, 0x10000},
        {"sr_0x44=0x8010 sr_0x45=0x10 bank_bits=0x8", 7, 0x20000},
        {"sr_0x46=0x0800", 13, 0x1000},  // a word offset
        {"valid_bank=1", 0, 0x10000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        ASSERT_EQ(OpenRuvik(c.Keys), KOP_SUCCESS);
        uint32_t offset = 0xDEAD;
        EXPECT_EQ(KopGetFlashModuleOffset(Handle, c.Module, &offset), KOP_SUCCESS);
        EXPECT_EQ(offset, c.Offset);
        ExpectNothingHeld();
        CloseModule();
    }
}

TEST_F(RuvikFlashTest, ActiveBankOffset_Refusals) {
    // With both banks marked valid there is no telling which one is active, so the shadow RAM has
    // no offset and gets the index status. The unsupported module and the null result pointer
    // still get the parameter status under the same key.
    ASSERT_EQ(OpenRuvik("valid_bank=both"), KOP_SUCCESS);
    uint32_t offset = 0;
    EXPECT_EQ(_KopRuvikGetFlashModuleOffset(Handle, 9, &offset), KOP_INVALID_PARAMETER);
    EXPECT_EQ(_KopRuvikGetFlashModuleOffset(Handle, 7, nullptr), KOP_INVALID_PARAMETER);
    EXPECT_EQ(_KopRuvikGetFlashModuleOffset(Handle, 0, &offset), KOP_FLASH_INDEX_BAD_OUT_RANGE);
}

// ---- module reads ----

TEST_F(RuvikFlashTest, Read_InChunksWithin4K_OnlyTheLastFlagged) {
    ASSERT_EQ(OpenRuvik("bank_bits=0x20"), KOP_SUCCESS);
    std::vector<uint8_t> buffer(0x1800, 0);
    ASSERT_EQ(KopReadFlashModule(Handle, 14, 0xF00, buffer.data(), 0x1800), KOP_SUCCESS);
    EXPECT_EQ(buffer, Flash(0x40000 + 0xF00, 0x1800));  // the active (second) bank
    const auto reads = Reads(0x42);
    ASSERT_EQ(reads.size(), 3u);
    // The read runs from 0xF00 to 0x2700 and is cut at each 4 KB boundary: 0x100 bytes up to
    // 0x1000, a full 0x1000 up to 0x2000, then the last 0x700. Offsets stay relative to the
    // module; the second bank's 0x40000 does not appear in the commands, though the data comes
    // from there.
    const struct {
        uint32_t Offset;
        uint16_t Length;
        uint8_t Flags;
    } chunks[] = {{0xF00, 0x100, 0}, {0x1000, 0x1000, 0}, {0x2000, 0x700, DRAVO_ACI_NVM_LAST_CMD}};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        // The offset is 24 bits wide, with the low 16 bits in word 16 and the high 8 in byte 18.
        // Byte 19 holds the flags and word 22 the length.
        EXPECT_EQ(reads[i].Word(16) | static_cast<uint32_t>(reads[i].Byte(18)) << 16, chunks[i].Offset);
        EXPECT_EQ(reads[i].Word(22), chunks[i].Length);
        EXPECT_EQ(reads[i].Byte(19), chunks[i].Flags);
    }
    ExpectNothingHeld();
}

TEST_F(RuvikFlashTest, Read_ShadowRamModuleFromTheValidBank) {
    ASSERT_EQ(OpenRuvik(), KOP_SUCCESS);
    std::vector<uint8_t> buffer(0x40, 0);
    ASSERT_EQ(KopReadFlashModule(Handle, 0, 0x80, buffer.data(), 0x40), KOP_SUCCESS);
    EXPECT_EQ(buffer, Flash(0x80, 0x40));
    EXPECT_EQ(Reads(0).back().Byte(19), DRAVO_ACI_NVM_LAST_CMD);  // the shadow RAM, not the flat flash
}

TEST_F(RuvikFlashTest, Read_AtAndPastTheModuleEnd) {
    ASSERT_EQ(OpenRuvik(), KOP_SUCCESS);
    // Module 7 is 0x20000 bytes long. A read that starts at or past its end succeeds without doing
    // anything, whereas one that starts inside and crosses the end is refused whole: 0x1FFF0 +
    // 0x20 = 0x20010. Success therefore does not prove that the buffer was filled.
    const struct {
        uint32_t Offset;
        uint32_t Length;
        uint32_t Status;
    } cases[] = {{0x20000, 4, KOP_SUCCESS}, {0x30000, 4, KOP_SUCCESS}, {0x1FFF0, 0x20, KOP_INVALID_PARAMETER}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Offset);
        std::vector<uint8_t> buffer(c.Length, 0x5A);
        EXPECT_EQ(KopReadFlashModule(Handle, 7, c.Offset, buffer.data(), c.Length), c.Status);
        EXPECT_EQ(buffer, std::vector<uint8_t>(c.Length, 0x5A));  // untouched
    }
    EXPECT_TRUE(Reads(0x44).empty());
    uint8_t byte = 0;
    EXPECT_EQ(_KopRuvikReadFlashModule(Handle, 9, 0, &byte, 1), KOP_INVALID_PARAMETER);
    ExpectNothingHeld();
}

TEST_F(RuvikFlashTest, Read_BusyChunkRetriedWithFreshOwnership) {
    // Each read tries a busy firmware ten times itself; the module read tries a chunk five times.
    const struct {
        // Four failed tries use up 40 busy answers and the fifth try succeeds; 50 answers exhaust
        // all five. Both cases make one resource request for the size word and five for the chunk,
        // six in total, because each try takes the ownership anew.
        uint32_t BusyReads;
        uint32_t Status;
        uint32_t Requests;  // NVM resource requests: the size word's read, then the chunks'
    } cases[] = {{40, KOP_SUCCESS, 6}, {50, KOP_ADMIN_QUEUE_COMMAND_FAILED, 6}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.BusyReads);
        ASSERT_EQ(OpenRuvik(), KOP_SUCCESS);
        emu::EmuCommandFault busy;
        busy.ReturnCode = 12;
        busy.Skip = 1;  // the module's size word
        busy.Remaining = c.BusyReads;
        busy.Forever = false;
        Firmware().Faults[kNvmRead] = busy;
        const uint32_t requests = Firmware().CommandCounts[0x0008];
        std::vector<uint8_t> buffer(16, 0);
        EXPECT_EQ(KopReadFlashModule(Handle, 13, 0, buffer.data(), 16), c.Status);
        EXPECT_EQ(Firmware().CommandCounts[0x0008] - requests, c.Requests);
        if (c.Status == KOP_SUCCESS) {
            EXPECT_EQ(buffer, Flash(0xA0000, 16));
        }
        ExpectNothingHeld();
        CloseModule();
    }
}

TEST_F(RuvikFlashTest, Read_InsideTheCallersOwnership_LeavesItHeld) {
    ASSERT_EQ(OpenRuvik(), KOP_SUCCESS);
    ASSERT_EQ(KopAcquireFlashOwnership(Handle, 0), KOP_SUCCESS);
    // Counted after the caller's own acquire, so an unchanged count shows that the read reuses the
    // ownership already held. The read must not release it either, since the caller may have more
    // work to do under it.
    const uint32_t requests = Firmware().CommandCounts[0x0008];
    std::vector<uint8_t> buffer(8, 0);
    ASSERT_EQ(KopReadFlashModule(Handle, 14, 0, buffer.data(), 8), KOP_SUCCESS);
    EXPECT_TRUE(State()->flash_ownership_taken);
    EXPECT_EQ(Firmware().CommandCounts[0x0008], requests);
    ASSERT_EQ(KopReleaseFlashOwnership(Handle), KOP_SUCCESS);
    ExpectNothingHeld();
}

// ---- the whole flash in pages ----

std::vector<uint8_t> g_progress;
void RecordProgress(uint8_t percent) { g_progress.push_back(percent); }

TEST_F(RuvikFlashTest, WholeFlash_ABufferOneByteShortGetsTheSizeWithoutACommand) {
    ASSERT_EQ(OpenRuvik(), KOP_SUCCESS);
    const uint32_t reads = Firmware().CommandCounts[kNvmRead];
    // Only 16 bytes really exist although the size passed claims 0x7FFFFF. The refusal therefore
    // has to come before anything is written to the buffer.
    std::vector<uint8_t> buffer(16);
    uint32_t size = 0x800000 - 1;
    EXPECT_EQ(KopReadFlashImage(Handle, buffer.data(), &size, nullptr), KOP_NOT_ENOUGH_SPACE);
    EXPECT_EQ(size, 0x800000u);
    EXPECT_EQ(Firmware().CommandCounts[kNvmRead], reads);
    ExpectNothingHeld();
}

TEST_F(RuvikFlashTest, WholeFlash_BusyPagesReadAgainWithFreshOwnership) {
    // Each read tries a busy firmware ten times itself; the whole-flash read tries a page five times.
    const struct {
        // Ownership is taken once for the whole flash and again only before a repeated page. With
        // 40 busy answers the second page fails four times; with 50 it fails five times, but no
        // try follows the fifth. Either way that is 1 + 4 = 5 requests.
        uint32_t BusyReads;
        uint32_t Status;
    } cases[] = {{40, KOP_SUCCESS}, {50, KOP_ADMIN_QUEUE_COMMAND_FAILED}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.BusyReads);
        ASSERT_EQ(OpenRuvik(), KOP_SUCCESS);
        emu::EmuCommandFault busy;
        busy.ReturnCode = 12;
        busy.Skip = 1;  // the second page
        busy.Remaining = c.BusyReads;
        busy.Forever = false;
        Firmware().Faults[kNvmRead] = busy;
        const uint32_t requests = Firmware().CommandCounts[0x0008];
        // Filled with a pattern so that a page the read skipped would show up in the comparison
        // with the flash.
        std::vector<uint8_t> buffer(0x800000, 0x5A);
        uint32_t size = static_cast<uint32_t>(buffer.size());
        g_progress.clear();
        EXPECT_EQ(KopReadFlashImage(Handle, buffer.data(), &size, RecordProgress), c.Status);
        // The first take, then one more for each page tried again.
        EXPECT_EQ(Firmware().CommandCounts[0x0008] - requests, 5u);
        if (c.Status == KOP_SUCCESS) {
            EXPECT_EQ(buffer, Flash(0, 0x800000));
            // At the pages whose offset is a multiple of 10,000: 0, 2,560,000, 5,120,000 and 7,680,000.
            EXPECT_EQ(g_progress, (std::vector<uint8_t>{0, 30, 61, 91}));
        } else {
            // The first page reports 0 before the second one fails, and a read that gives up
            // reports nothing further.
            EXPECT_EQ(g_progress, (std::vector<uint8_t>{0}));
        }
        ExpectNothingHeld();
        CloseModule();
    }
}

// ---- combo images ----

class RuvikImageTest : public RuvikFlashTest {
protected:
    // The emulated flash's first kImageBytes as an update image.
    std::vector<uint8_t> Image() { return Flash(0, kImageBytes); }
};

TEST_F(RuvikImageTest, ModulesInTheImage) {
    // The image is copied after the open, so its bank marks, bank bits and pointer words follow
    // the keys. With valid_bank=1 and bank_bits=0x18 the second bank of module 7 is expected, at
    // 0x60000 + 0x20000 = 0x80000.
    const struct {
        const char* Keys;
        uint32_t Module;
        uint32_t Offset;
        uint32_t Size;
    } cases[] = {
        {"", 0, 0, 0x10000},
        {"valid_bank=1", 0, 0x10000, 0x10000},
        {"", 14, 0x20000, 0x20000},
        {"bank_bits=0x20", 14, 0x40000, 0x20000},
        {"valid_bank=1 bank_bits=0x18", 7, 0x80000, 0x20000},
        {"", 13, 0xA0000, 0x20000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Keys) + " module " + std::to_string(c.Module));
        ASSERT_EQ(OpenRuvik(c.Keys), KOP_SUCCESS);
        std::vector<uint8_t> image = Image();
        uint8_t* data = nullptr;
        uint32_t size = 0;
        ASSERT_EQ(KopGetModuleFromComboImage(Handle, c.Module, image.data(), kImageBytes, &data, &size), KOP_SUCCESS);
        // The result points into the caller's image and is no copy, so it is usable only as long
        // as that image lives.
        EXPECT_EQ(data, image.data() + c.Offset);
        EXPECT_EQ(size, c.Size);
        CloseModule();
    }
}

TEST_F(RuvikImageTest, BankMarks) {
    const struct {
        const char* Keys;
        uint32_t Status;
    } cases[] = {{"valid_bank=both", KOP_FLASH_INDEX_BAD_OUT_RANGE},
                 {"valid_bank=none", KOP_FLASH_INDEX_BAD_OUT_RANGE}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        ASSERT_EQ(OpenRuvik(c.Keys), KOP_SUCCESS);
        std::vector<uint8_t> image = Image();
        // A shadow RAM without exactly one valid bank gives the index status for the size and
        // leaves this value alone. Extracting a module from the same image reports a bad image
        // instead, and the data pointer stays null.
        uint32_t size = 0xDEAD;
        EXPECT_EQ(KopGetFlashModuleSizeFromBuffer(Handle, 0, image.data(), kImageBytes, &size), c.Status);
        EXPECT_EQ(size, 0xDEADu);
        uint8_t* data = nullptr;
        EXPECT_EQ(KopGetModuleFromComboImage(Handle, 14, image.data(), kImageBytes, &data, &size), KOP_FLASH_IMAGE_BAD);
        EXPECT_EQ(data, nullptr);
        CloseModule();
    }
}

TEST_F(RuvikImageTest, ShortAndDamagedImages_ReadOnlyInsideTheImage) {
    ASSERT_EQ(OpenRuvik(), KOP_SUCCESS);
    std::vector<uint8_t> image = Image();
    uint8_t* data = nullptr;
    uint32_t size = 0;
    // The NVM module's second bank is active but runs past an image cut after its first bank.
    PutWord(image, 0, 0x0040 | 0x20);
    EXPECT_EQ(KopGetModuleFromComboImage(Handle, 14, image.data(), 0x50000, &data, &size), KOP_FLASH_IMAGE_BAD);
    // A pointer past the image's end.
    PutWord(image, 2 * 0x42, 0x80FF);
    EXPECT_EQ(KopGetModuleFromComboImage(Handle, 14, image.data(), kImageBytes, &data, &size), KOP_INVALID_PARAMETER);
    EXPECT_EQ(data, nullptr);
    // Images too short for the second bank, for the words asked for, and for any word at all: each
    // byte read lies inside the image (the sanitizer sees the copies' ends).
    const struct {
        // Word n lies at bytes 2n and 2n + 1. At length 0x8A the size word 0x45 of module 7 is
        // just outside, while words 0x42 and 0x43 of module 14 still fit. Length 0x85 cuts word
        // 0x42 in half, and a length of 1 holds no whole word.
        uint32_t Length;
        uint32_t Module;
        uint32_t Status;
        uint32_t Size;
        uint32_t OffsetStatus;  // of the NVM module (pointer word 0x42, size word 0x43)
    } cases[] = {{0x100, 0, KOP_SUCCESS, 0x10000, KOP_SUCCESS},
                 {0x100, 7, KOP_SUCCESS, 0x20000, KOP_SUCCESS},
                 {0x8A, 7, KOP_FLASH_IMAGE_BAD, 0, KOP_SUCCESS},
                 {0x85, 14, KOP_FLASH_IMAGE_BAD, 0, KOP_FLASH_IMAGE_BAD},
                 {1, 13, KOP_FLASH_IMAGE_BAD, 0, KOP_FLASH_IMAGE_BAD}};
    const std::vector<uint8_t> whole = Image();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Length);
        // The copy is exactly as long as the length passed, so a read past the end leaves the
        // allocation and does not land in further image bytes.
        std::vector<uint8_t> chunk(whole.begin(), whole.begin() + c.Length);
        size = 0;
        EXPECT_EQ(KopGetFlashModuleSizeFromBuffer(Handle, c.Module, chunk.data(), c.Length, &size), c.Status);
        EXPECT_EQ(size, c.Size);
        uint32_t offset = 0;
        EXPECT_EQ(_KopRuvikGetFlashModuleOffsetFromImage(Handle, chunk.data(), c.Length, 14, &offset), c.OffsetStatus);
    }
}

TEST_F(RuvikImageTest, Refusals) {
    ASSERT_EQ(OpenRuvik(), KOP_SUCCESS);
    std::vector<uint8_t> image = Image();
    // Stays at 0xDEAD through the refusal below: the lookup in an image writes a size only when it
    // succeeds.
    uint32_t size = 0xDEAD;
    // A module this generation does not have has no size in an image.
    EXPECT_EQ(KopGetFlashModuleSizeFromBuffer(Handle, 9, image.data(), kImageBytes, &size), KOP_INVALID_PARAMETER);
    EXPECT_EQ(size, 0xDEADu);
    EXPECT_EQ(KopGetFlashModuleSizeFromBuffer(Handle, 14, image.data(), 0, &size), KOP_INVALID_PARAMETER);
    uint8_t* data = nullptr;
    EXPECT_EQ(KopGetModuleFromComboImage(Handle, 9, image.data(), kImageBytes, &data, &size), KOP_INVALID_PARAMETER);
    uint32_t offset = 0;
    EXPECT_EQ(_KopRuvikGetFlashModuleOffsetFromImage(Handle, nullptr, kImageBytes, 14, &offset), KOP_INVALID_PARAMETER);
    EXPECT_EQ(_KopRuvikGetShadowRamValidBankOffsetFromImage(Handle, image.data(), 0, &offset), KOP_INVALID_PARAMETER);
}

}  // namespace

}  // namespace dravo_ruvik_flash_test
