// Tovik and Sarvo-family flash modules against the emulated adapter: the module slots after the
// open, module offsets and sizes from the shadow-RAM pointer words, modules taken from combo images
// (bank choice, empty and corrupted pointers, bounds) and module reads (Tovik through the flash
// window, the Sarvo family through the firmware's read command).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "../adapters/module3/dravo_flash_hif.h"
#include "../adapters/module3/dravo_flash_module.h"
#include "../adapters/module3/dravo_i.h"
#include "devices/dravo/dravoimage.h"
#include "devices/dravo/dravoimage_sarvo.h"
#include "devices/dravo/dravostate.h"
#include "kop.h"
#include "support/dravohifflash.h"
#include "support/dravomodule.h"
#include "support/loglines.h"

namespace dravo_flashmodule_test {

namespace {

namespace layout = emu::dravoimage;
namespace sarvo = emu::sarvoimage;

// Checks how an opened adapter finds, sizes, reads and validates modules in its flash and in combo
// images. A test opens an emulated device, plants pointer words in its shadow RAM or in an image
// buffer, then calls the library and compares the status, the outputs and often the debug log with
// a table row. Words are set after the open and take effect on the next call, so cases can follow
// each other on one handle. Loops that change the device or its keys close the module before the
// next open. The combo-image tables share one fixture helper, which judges every lookup by the
// same rules.
constexpr uint32_t kBigBar = 0x400000;

// Matches a substring, so the expected text can leave out whatever the library logs before or
// after it, such as the status that follows "returned". An empty list gives false.
bool HasLine(const std::vector<std::string>& lines, const std::string& text) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// Turns 16-bit words into the byte image the library takes, low byte first: 0x8002 becomes 02 80.
// The result has twice as many bytes as there were words, so word n sits at byte 2n.
std::vector<uint8_t> Bytes(const std::vector<uint16_t>& words) {
    std::vector<uint8_t> bytes;
    for (const uint16_t w : words) {
        bytes.push_back(static_cast<uint8_t>(w));
        bytes.push_back(static_cast<uint8_t>(w >> 8));
    }
    return bytes;
}

// Takes a byte offset, not a word number, so callers double the word themselves: word 65 goes to
// bytes 130 and 131. The order is low byte first, as in Bytes. Nothing checks the bounds; the
// image has to reach byte_offset + 1.
void SetImageWord(std::vector<uint8_t>& image, uint32_t byte_offset, uint16_t value) {
    image[byte_offset] = static_cast<uint8_t>(value);
    image[byte_offset + 1] = static_cast<uint8_t>(value >> 8);
}

class DravoFlashModuleTest : public DravoHifFlashTest {
protected:
    // Passes no device, so the open's default applies, and the slot test expects the Tovik
    // routines after it. ASSERT_EQ needs a void function and, on failure, returns from this helper
    // only, not from the test that called it.
    void OpenTovik() { ASSERT_EQ(OpenModule({.Bar0Bytes = kBigBar}), KOP_SUCCESS); }
    std::vector<std::string> Lines(DebugLogCapture& log) { return log.Lines(Host->host()); }

    // One expected outcome. Status decides which other fields count: Offset and Size are compared
    // on success only, so failing rows carry zeros there. Length is what the library is told,
    // which may be less than the buffer really holds.
    struct Lookup {
        uint32_t Module, Length, Status, Offset, Size;
        const char* Line;      // a line the lookup logs, or null
        const char* Function;  // the lookup that logs its failure
    };
    // Takes the module from the image and checks the result, the module's place and its log.
    void ExpectLookup(std::vector<uint8_t>& image, const Lookup& l) {
        // The capture has to run before the lookup, or the lines checked below would be missed.
        DebugLogCapture log;
        log.Start(Host->host(), KOP_DEBUG_FLASH);
        uint8_t* data = nullptr;
        // 77 matches no size in the tables, so a size of 0 after an empty region shows that the
        // lookup wrote it, not that the variable started that way.
        uint32_t size = 77;
        EXPECT_EQ(KopGetModuleFromComboImage(Handle, l.Module, image.data(), l.Length, &data, &size), l.Status);
        // The result is a pointer into the caller's image, not a copy, so it is compared by
        // address. It stays usable only as long as the image vector is alive and not resized.
        if (l.Status == KOP_SUCCESS) {
            EXPECT_EQ(data, image.data() + l.Offset);
            EXPECT_EQ(size, l.Size);
        }
        // An empty region is the one failure whose size is checked. For the other failures the
        // tables say nothing about the outputs.
        if (l.Status == KOP_FLASH_REGION_EMPTY) {
            EXPECT_EQ(size, 0u);
        }
        const std::vector<std::string> lines = Lines(log);
        if (l.Line != nullptr) {
            EXPECT_TRUE(HasLine(lines, l.Line));
        }
        // Every failing row, unsupported modules included, must also log an error naming the
        // generation's own lookup. That shows the call was routed to the right routine.
        if (l.Status != KOP_SUCCESS) {
            EXPECT_TRUE(HasLine(lines, std::string("Error: ") + l.Function + " returned"));
        }
    }
};

}  // namespace

// Tovik's filler and the Sarvo family's flash map put the module routines in their slots.
TEST_F(DravoFlashModuleTest, Slots_AfterTheOpen) {
    OpenTovik();
    const KOP_ADAPTER_FUNCTIONS& f = Handle->Functions;
    EXPECT_EQ(f.GetFlashModuleOffset, &_KopTovikGetFlashModuleOffset);
    EXPECT_EQ(f.GetFlashModuleSize, &_KopTovikGetFlashModuleSize);
    EXPECT_EQ(f.GetFlashModuleSizeFromBuffer, &_KopTovikGetFlashModuleSizeFromBuffer);
    EXPECT_EQ(f.GetFlashModulePointer, &_KopTovikGetFlashModulePointer);
    EXPECT_EQ(f.GetModuleFromComboImage, &_KopTovikGetModuleFromComboImage);
    EXPECT_EQ(f.ReadFlashModule, &_KopTovikReadFlashModule);
    EXPECT_EQ(f.IsFlashModuleSupported, &_KopTovikIsFlashModuleSupported);
    EXPECT_EQ(f.IsFlashModuleSigned, &_KopDravoIsFlashModuleSigned);
    EXPECT_EQ(f.UpdateFlashModule, &_KopTovikUpdateFlashModule);
    CloseModule();

    // The two Sarvo-family devices differ here only in the routine that tells which modules are
    // supported. The other slots must hold the same functions for both.
    const struct {
        const char* Name;
        uint16_t Device;
        bool (*Supported)(KOP_ADAPTER_HANDLE, uint32_t);
    } cases[] = {{"Sarvo", kDravoSarvoDevice, _KopSarvoIsFlashModuleSupported},
                 {"SarvoEM_x", 0x3075, _KopBexilIsFlashModuleSupported}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_EQ(OpenModule({.Device = c.Device, .Bar0Bytes = kBigBar}), KOP_SUCCESS);
        const KOP_ADAPTER_FUNCTIONS& s = Handle->Functions;
        EXPECT_EQ(s.IsFlashModuleSupported, c.Supported);
        EXPECT_EQ(s.GetFlashModuleOffset, &_KopSarvoGetFlashModuleOffset);
        EXPECT_EQ(s.GetFlashModuleSize, &_KopSarvoGetFlashModuleSize);
        EXPECT_EQ(s.GetFlashModuleSizeFromBuffer, &_KopSarvoGetFlashModuleSizeFromBuffer);
        EXPECT_EQ(s.GetFlashModulePointer, &_KopSarvoGetFlashModulePointer);
        EXPECT_EQ(s.GetModuleFromComboImage, &_KopSarvoGetModuleFromComboImage);
        EXPECT_EQ(s.ReadFlashModule, &_KopSarvoReadFlashModule);
        EXPECT_EQ(s.IsFlashModuleSigned, &_KopDravoIsFlashModuleSigned);
        CloseModule();
    }
}

// Checks both directions: listed modules must be reported and the rest of 0 to 31 must not. Tovik
// signs no module, while Sarvo signs 7, 9 and 21 of the six it supports.
TEST_F(DravoFlashModuleTest, SupportedAndSigned_ByGeneration) {
    const struct {
        const char* Name;
        uint16_t Device;
        std::vector<uint32_t> Supported, Signed;
    } cases[] = {{"Tovik", kDravoTovikDevice, {0, 7, 9, 21, 30}, {}},
                 {"Sarvo", kDravoSarvoDevice, {0, 7, 9, 12, 21, 30}, {7, 9, 21}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_EQ(OpenModule({.Device = c.Device, .Bar0Bytes = kBigBar}), KOP_SUCCESS);
        // Gives the option ROM a usable pointer. Sarvo counts module 7 as supported only when word
        // 5 holds one, so the expected list would not hold without this.
        Model().Adapter().SetWord(5, 0x8040);
        for (uint32_t module = 0; module <= 31; ++module) {
            const bool supported = std::count(c.Supported.begin(), c.Supported.end(), module) != 0;
            const bool is_signed = std::count(c.Signed.begin(), c.Signed.end(), module) != 0;
            EXPECT_EQ(KopIsFlashModuleSupported(Handle, module), supported) << module;
            EXPECT_EQ(KopIsFlashModuleSigned(Handle, module), is_signed) << module;
        }
        // The handle's own slot holds the plain Sarvo routine, so the embedded one is called
        // directly. Its list drops 9 and 12 and adds 22.
        if (c.Device == kDravoSarvoDevice) {
            // The embedded variants' list, on the same shadow RAM.
            const std::vector<uint32_t> em = {0, 7, 21, 22, 30};
            for (uint32_t module = 0; module <= 31; ++module) {
                EXPECT_EQ(_KopBexilIsFlashModuleSupported(Handle, module),
                          std::count(em.begin(), em.end(), module) != 0)
                    << module;
            }
        }
        CloseModule();
    }
}

// On the Sarvo family the option ROM counts only while word 5 names one.
TEST_F(DravoFlashModuleTest, SarvoOptionRom_SupportedOnlyWithAPointer) {
    OpenSarvo();
    // 0xFFFF is the erased value. Module 7, supported in the previous test, now gives false; the
    // query returns only a bool, so the log line is what tells a bad pointer from an unlisted
    // module.
    Adapter().SetWord(sarvo::kOptionRomPointer, 0xFFFF);
    DebugLogCapture log;
    log.Start(Host->host(), KOP_DEBUG_FLASH);
    EXPECT_FALSE(KopIsFlashModuleSupported(Handle, 7));
    EXPECT_TRUE(HasLine(Lines(log), "Shadow RAM pointer corrupted!"));
}

// Bit 15 of a pointer word selects the unit. When set, the low bits count 4 KB sectors: 0x8002
// gives 2 * 0x1000 = 0x2000. When clear, the value is the byte offset itself: 0x0400 gives 0x400.
// Tovik rejects both 0 and 0xFFFF as corrupted.
TEST_F(DravoFlashModuleTest, TovikOffsets_FromThePointerWords) {
    OpenTovik();
    const struct {
        uint32_t Module, Word;
        uint16_t Value;
        uint32_t Status, Offset;
    } cases[] = {
        {21, layout::kWordFirmware, 0x8002, KOP_SUCCESS, 0x2000},
        {21, layout::kWordFirmware, 0x0400, KOP_SUCCESS, 0x400},
        {30, layout::kWordTovikFreeArea, 0x8040, KOP_SUCCESS, 0x40000},
        {9, 4, 0x8010, KOP_SUCCESS, 0x10000},
        {7, 5, 0x0000, KOP_POINTERS_SHADOW_RAM_ARE_CORRUPTED, 0},
        {21, layout::kWordFirmware, 0xFFFF, KOP_POINTERS_SHADOW_RAM_ARE_CORRUPTED, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Module);
        SCOPED_TRACE(c.Value);
        Model().Adapter().SetWord(c.Word, c.Value);
        DebugLogCapture log;
        log.Start(Host->host(), KOP_DEBUG_FLASH);
        uint32_t offset = 0;
        EXPECT_EQ(KopGetFlashModuleOffset(Handle, c.Module, &offset), c.Status);
        if (c.Status == KOP_SUCCESS) {
            EXPECT_EQ(offset, c.Offset);
        }
        // The corruption line must appear exactly when the lookup fails, so a stray warning on a
        // good pointer fails the test too.
        EXPECT_EQ(HasLine(Lines(log), "Shadow RAM pointer corrupted!"), c.Status != KOP_SUCCESS);
        uint8_t pointer = 0;
        // This call returns the number of the shadow-RAM word that holds the pointer, not its
        // contents, so it succeeds even in the rows where the word is corrupted.
        EXPECT_EQ(KopGetFlashModulePointer(Handle, c.Module, &pointer), KOP_SUCCESS);
        EXPECT_EQ(pointer, c.Word);
    }
    uint8_t pointer = 0;
    // Module 0 is the shadow RAM itself and no word points to it, so asking for its pointer word
    // is an error.
    EXPECT_EQ(KopGetFlashModulePointer(Handle, 0, &pointer), KOP_INVALID_PARAMETER);
}

// Module 0 is the active bank; modules without a pointer word (and the Sarvo family's 22) give 1.
TEST_F(DravoFlashModuleTest, Offsets_ActiveBankAndModulesWithoutAPointer) {
    const struct {
        const char* Name;
        uint16_t Device;
        uint32_t Bank;
    } cases[] = {{"Tovik", kDravoTovikDevice, 4096}, {"Sarvo", kDravoSarvoDevice, 16384}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_EQ(OpenModule({.Device = c.Device, .Bar0Bytes = kBigBar}), KOP_SUCCESS);
        // Starts at 9 so that the expected 0 has to come from the call.
        uint32_t offset = 9;
        EXPECT_EQ(KopGetFlashModuleOffset(Handle, 0, &offset), KOP_SUCCESS);
        EXPECT_EQ(offset, 0u);
        Adapter().ShadowBank = 1;  // the second bank is the active one: EEC bit 25 shows it
        EXPECT_EQ(KopGetFlashModuleOffset(Handle, 0, &offset), KOP_SUCCESS);
        EXPECT_EQ(offset, c.Bank);
        // Asks for module 12 on Tovik but 12 + 10 = 22 on Sarvo, because Sarvo does have a pointer
        // word for module 12.
        EXPECT_EQ(KopGetFlashModuleOffset(Handle, 12 + (c.Device == kDravoSarvoDevice ? 10 : 0), &offset),
                  KOP_INVALID_PARAMETER);
        CloseModule();
    }
}

// The Sarvo family accepts a pointer of 0 and rejects only 0xFFFF.
TEST_F(DravoFlashModuleTest, SarvoOffsets_FromThePointerWords) {
    OpenSarvo();
    // The units are the same as on Tovik: 0x8060 is 0x60 sectors of 4 KB, or 0x60000, while 0x2000
    // without bit 15 is already a byte offset.
    const struct {
        uint32_t Module, Word;
        uint16_t Value;
        uint32_t Status, Offset;
    } cases[] = {
        {21, sarvo::kFirmwarePointer, 0x8060, KOP_SUCCESS, 0x60000},
        {30, sarvo::kFpaPointer, 0x0000, KOP_SUCCESS, 0},
        {12, sarvo::kModule12Pointer, 0x2000, KOP_SUCCESS, 0x2000},
        {9, sarvo::kPhyPointer, 0xFFFF, KOP_POINTERS_SHADOW_RAM_ARE_CORRUPTED, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Module);
        Adapter().SetWord(c.Word, c.Value);
        uint32_t offset = 0;
        EXPECT_EQ(KopGetFlashModuleOffset(Handle, c.Module, &offset), c.Status);
        if (c.Status == KOP_SUCCESS) {
            EXPECT_EQ(offset, c.Offset);
        }
        uint8_t pointer = 0;
        EXPECT_EQ(KopGetFlashModulePointer(Handle, c.Module, &pointer), KOP_SUCCESS);
        EXPECT_EQ(pointer, c.Word);
    }
}

// Word 65 counts 4 KB sectors and sizes modules 7, 9, 21 and 30: 0x20 * 4096 = 0x20000. Modules 0,
// 12 and 22 have fixed sizes of 16 KB, 2 KB and 8 KB, so they succeed even when the word is 0 or
// 0xFFFF.
TEST_F(DravoFlashModuleTest, SarvoSizes_FromTheFreeAreaWord) {
    OpenSarvo();
    const struct {
        uint32_t Module;
        uint16_t Word65;
        uint32_t Status, Size;
    } cases[] = {
        {21, 0x20, KOP_SUCCESS, 0x20000}, {7, 0x10, KOP_SUCCESS, 0x10000},
        {0, 0xFFFF, KOP_SUCCESS, 0x4000}, {12, 0, KOP_SUCCESS, 0x800},
        {22, 0, KOP_SUCCESS, 0x2000},     {30, 0, KOP_POINTERS_SHADOW_RAM_ARE_CORRUPTED, 0},
        {9, 0xFFFF, KOP_POINTERS_SHADOW_RAM_ARE_CORRUPTED, 0}, {5, 0x20, KOP_INVALID_PARAMETER, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Module);
        Adapter().SetWord(sarvo::kFpaSize, c.Word65);
        DebugLogCapture log;
        log.Start(Host->host(), KOP_DEBUG_FLASH);
        uint32_t size = 0;
        EXPECT_EQ(_KopSarvoGetFlashModuleSize(Handle, c.Module, &size), c.Status);
        if (c.Status == KOP_SUCCESS) {
            EXPECT_EQ(size, c.Size);
        }
        // Module 5 fails as well but must not log this line: an unknown module is refused as a
        // parameter, not blamed on the word.
        EXPECT_EQ(HasLine(Lines(log), "Shadow RAM FPA size corrupted!"),
                  c.Status == KOP_POINTERS_SHADOW_RAM_ARE_CORRUPTED);
    }
}

// Tovik's option ROM is cut to what is left of the flash after its offset.
TEST_F(DravoFlashModuleTest, TovikOptionRomSize_CutAtTheFlashsEnd) {
    OpenTovik();
    uint32_t flash = 0;
    ASSERT_EQ(KopGetFlashSize(Handle, &flash), KOP_SUCCESS);
    // Keeps the subtraction below from wrapping or giving sector 0.
    ASSERT_GT(flash, 0x80000u);
    uint32_t size = 0;
    // Places the option ROM exactly 512 KB before the end, the largest offset at which its full
    // size still fits. The address is divided by 4096 because bit 15 makes the pointer count
    // sectors.
    Model().Adapter().SetWord(5, 0x8000 | static_cast<uint16_t>((flash - 0x80000) / 4096));
    EXPECT_EQ(KopGetFlashModuleSize(Handle, 7, &size), KOP_SUCCESS);
    EXPECT_EQ(size, 0x80000u);

    // Only 0x3000 bytes remain after this offset, so the size shrinks to 12 KB. The call still
    // succeeds and reports the cut only as a warning.
    Model().Adapter().SetWord(5, 0x8000 | static_cast<uint16_t>((flash - 0x3000) / 4096));
    DebugLogCapture log;
    log.Start(Host->host(), KOP_DEBUG_FLASH);
    EXPECT_EQ(KopGetFlashModuleSize(Handle, 7, &size), KOP_SUCCESS);
    EXPECT_EQ(size, 0x3000u);
    EXPECT_TRUE(HasLine(Lines(log), "Warning! OROM size decreased to 0x3000"));
    for (const uint32_t module : {9u, 21u, 30u}) {
        EXPECT_EQ(KopGetFlashModuleSize(Handle, module, &size), KOP_SUCCESS);
        EXPECT_EQ(size, 0x40000u);
    }
}

// A Tovik combo image: two 4 KB banks, the firmware module at sector 2 of the image.
TEST_F(DravoFlashModuleTest, TovikComboImage_Lookups) {
    OpenTovik();
    const uint32_t bank = layout::kBankWords * 2;
    // The limits are set tightly. 8,191 bytes is one short of two 4 KB banks. Pointer 0x8002 ends
    // the 0x40000-byte module at 0x42000, inside the image; 0x8003 moves it one sector on, to
    // 0x43000, which is past the end.
    const struct {
        const char* Name;
        int ValidBank;
        uint32_t Length;   // 0: the whole image
        uint16_t Word15;   // 0: as built
        uint32_t Module;
        uint32_t Status, Offset, Size;
        const char* Line;
    } cases[] = {
        {"first bank", 0, 0, 0, 21, KOP_SUCCESS, 0x2000, 0x40000, nullptr},
        {"second bank: its pointers, offsets from the image start", 1, 0, 0, 21, KOP_SUCCESS, 0x2000, 0x40000,
         nullptr},
        {"module 0: the valid bank", 1, 0, 0, 0, KOP_SUCCESS, bank, bank, nullptr},
        {"8,191 bytes", 0, 8191, 0, 21, KOP_FLASH_IMAGE_BAD, 0, 0, "Given image is too small!"},
        {"no valid bank", -1, 0, 0, 21, KOP_FLASH_IMAGE_BAD, 0, 0, "No valid Shadow RAM bank found in image!"},
        {"empty pointer", 0, 0, 0xFFFF, 21, KOP_FLASH_REGION_EMPTY, 0, 0, "Pointer for module 21 is empty"},
        {"pointer 0", 0, 0, 0x0000, 21, KOP_FLASH_REGION_EMPTY, 0, 0, "Pointer for module 21 is empty"},
        {"past the image", 0, 0, 0x8003, 21, KOP_FLASH_IMAGE_BAD, 0, 0, "Corrupted image detected!"},
        {"unsupported module", 0, 0, 0, 12, KOP_INVALID_PARAMETER, 0, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<uint8_t> image =
            Bytes(emu::DravoBuildImage({.Combo = true, .ValidBank = c.ValidBank, .LargeRegion = true}));
        const uint32_t valid_bank = c.ValidBank == 1 ? bank : 0;
        // Word15 uses 0 for "as built", so the row that really wants a zero pointer is recognised
        // by its name. Renaming that row without changing this test would leave the built pointer
        // in place.
        if (c.Word15 != 0 || std::string(c.Name) == "pointer 0") {
            SetImageWord(image, valid_bank + 2 * layout::kWordFirmware, c.Word15);
        }
        // The other bank's pointer would say otherwise: only the valid bank's counts.
        if (c.ValidBank == 1) SetImageWord(image, 2 * layout::kWordFirmware, 0x8010);
        const uint32_t length = c.Length != 0 ? c.Length : static_cast<uint32_t>(image.size());
        ExpectLookup(image, {c.Module, length, c.Status, c.Offset, c.Size, c.Line, "_KopTovikGetModuleFromComboImage"});
    }
}

// A Sarvo combo image: two 16 KB banks and signed modules sized by word 65 of the image.
TEST_F(DravoFlashModuleTest, SarvoComboImage_Lookups) {
    OpenSarvo();
    // 32 * 1024 - 1 is one byte short of two 16 KB banks. With a length of 0x70000, module 21
    // starts inside at 0x60000 but its 0x20000 bytes end at 0x80000, so it is refused.
    const struct {
        const char* Name;
        bool FirstBankValid;
        bool NoOptionRom;
        uint32_t Length;  // 0: the whole image
        uint32_t Module;
        uint32_t Status, Offset, Size;
        const char* Line;
    } cases[] = {
        {"manageability firmware", true, false, 0, 21, KOP_SUCCESS, 0x60000, 0x20000, nullptr},
        {"second bank", false, false, 0, 21, KOP_SUCCESS, 0x60000, 0x20000, nullptr},
        {"module 0 of the second bank", false, false, 0, 0, KOP_SUCCESS, 0x4000, 0x4000, nullptr},
        {"no option ROM", true, true, 0, 7, KOP_FLASH_REGION_EMPTY, 0, 0, nullptr},
        {"too small", true, false, 32 * 1024 - 1, 21, KOP_FLASH_IMAGE_BAD, 0, 0, "Given image is too small!"},
        {"past the image", true, false, 0x70000, 21, KOP_FLASH_IMAGE_BAD, 0, 0,
         "Corrupted image detected!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        emu::EmuSarvoImage built;
        built.FirstBankValid = c.FirstBankValid;
        std::vector<uint8_t> image = emu::DravoBuildSarvoImage(built);
        const uint32_t bank = c.FirstBankValid ? 0 : sarvo::kSarvoBankBytes;
        // Byte 33 is the high byte of the bank's word 16, so this sets bit 11 of that word. Module
        // 7 then reads as empty although its pointer word is left as built.
        if (c.NoOptionRom) image[bank + 33] |= 0x08;
        // Word 65 of the image's start sizes the modules.
        SetImageWord(image, 2 * sarvo::kFpaSize, 0x20);
        const uint32_t length = c.Length != 0 ? c.Length : static_cast<uint32_t>(image.size());
        ExpectLookup(image, {c.Module, length, c.Status, c.Offset, c.Size, c.Line, "_KopSarvoGetModuleFromComboImage"});
    }
}

TEST_F(DravoFlashModuleTest, SarvoSizeFromImage_CorruptedWord65) {
    OpenSarvo();
    std::vector<uint8_t> image = emu::DravoBuildSarvoImage({});
    // Both values are rejected as sizes: 0 would mean no sectors, and 0xFFFF is an erased word.
    for (const uint16_t word : {uint16_t{0}, uint16_t{0xFFFF}}) {
        SetImageWord(image, 2 * sarvo::kFpaSize, word);
        uint32_t size = 0;
        EXPECT_EQ(KopGetFlashModuleSizeFromBuffer(Handle, 21, image.data(), static_cast<uint32_t>(image.size()), &size),
                  KOP_POINTERS_SHADOW_RAM_ARE_CORRUPTED);
    }
    uint32_t size = 0;
    // Word 65 lies at bytes 130 and 131, beyond the 100 bytes given. The image is therefore
    // refused as too short, even though the word still holds 0xFFFF from the loop.
    EXPECT_EQ(KopGetFlashModuleSizeFromBuffer(Handle, 21, image.data(), 100, &size), KOP_FLASH_IMAGE_BAD);
    // Module 22 has a fixed size, so the same short buffer is no obstacle.
    EXPECT_EQ(KopGetFlashModuleSizeFromBuffer(Handle, 22, image.data(), 100, &size), KOP_SUCCESS);
    EXPECT_EQ(size, 0x2000u);
}

// Seven bytes: one dword through the chunked read, then three single reads of which the first byte
// counts.
TEST_F(DravoFlashModuleTest, SarvoRead_DwordsThenSingleBytes) {
    OpenSarvo();
    emu::EmuSarvoImage built;
    emu::DravoPlaceSarvoImage(Adapter(), built);
    const uint32_t at = built.Firmware.At + 0x100;
    const std::vector<uint8_t> want = FlashBytes(at, 7);
    std::vector<uint8_t> got(7, 0);
    // Counted as a difference, so read commands issued during the open do not matter. Seven bytes
    // are 4 + 3, which makes one command for the dword and three for the tail.
    const uint32_t before = Commands(KOP_DRAVO_HIF_FLASH_READ);
    EXPECT_EQ(KopReadFlashModule(Handle, 21, 0x100, got.data(), 7), KOP_SUCCESS);
    EXPECT_EQ(got, want);
    EXPECT_EQ(Commands(KOP_DRAVO_HIF_FLASH_READ) - before, 4u);
}

TEST_F(DravoFlashModuleTest, ReadModule_CutAtTheModulesEndAndBadOffsets) {
    OpenSarvo();
    emu::EmuSarvoImage built;
    emu::DravoPlaceSarvoImage(Adapter(), built);
    const uint32_t module_size = uint32_t{built.FpaSize4K} * 4096;
    std::vector<uint8_t> got(16, 0);
    DebugLogCapture log;
    log.Start(Host->host(), KOP_DEBUG_FLASH);
    // Sixteen bytes are asked for with eight left in the module. The read succeeds, delivers those
    // eight and fills the rest with 0xFF; the buffer started as zeros, so the fill has to come
    // from the call.
    EXPECT_EQ(KopReadFlashModule(Handle, 21, module_size - 8, got.data(), 16), KOP_SUCCESS);
    EXPECT_TRUE(HasLine(Lines(log), "Warning: Requested Offset+BufferSize overlaps module size."));
    log.Start(Host->host(), KOP_DEBUG_FLASH);
    const std::vector<uint8_t> want = FlashBytes(built.Firmware.At + module_size - 8, 8);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin()));
    EXPECT_TRUE(std::all_of(got.begin() + 8, got.end(), [](uint8_t b) { return b == 0xFF; }));

    // An offset equal to the module's size leaves nothing to read and is an error, unlike the
    // shortened read above.
    EXPECT_EQ(KopReadFlashModule(Handle, 21, module_size, got.data(), 4), KOP_INVALID_PARAMETER);
    EXPECT_EQ(KopReadFlashModule(Handle, 22, 0, got.data(), 4), KOP_MODULE_DOES_NOT_SUPPORT_DEVICE);
    // A module that reaches the flash's end cannot be read.
    uint32_t flash = 0;
    ASSERT_EQ(KopGetFlashSize(Handle, &flash), KOP_SUCCESS);
    // Moves the module so that it ends exactly at the flash's end. The four bytes requested next
    // also end there, and that already counts as overlapping.
    Adapter().SetWord(sarvo::kFirmwarePointer, 0x8000 | static_cast<uint16_t>((flash - module_size) / 4096));
    EXPECT_EQ(KopReadFlashModule(Handle, 21, module_size - 4, got.data(), 4), KOP_INVALID_PARAMETER);
    EXPECT_TRUE(HasLine(Lines(log), "Error: Requested read region overlaps flash size!"));
}

// Pointer 0x8004 puts the module at 0x4000, so module offset 0x20 is flash offset 0x4020. Five
// bytes are one more than a dword, which covers the tail of the read as well.
TEST_F(DravoFlashModuleTest, TovikRead_ThroughTheFlashWindow) {
    OpenTovik();
    Model().Adapter().SetWord(layout::kWordFirmware, 0x8004);
    const std::vector<uint8_t> pattern = {0x11, 0x22, 0x33, 0x44, 0x55};
    Model().Adapter().Flash.WriteRange(0x4000 + 0x20, pattern);
    std::vector<uint8_t> got(5, 0);
    EXPECT_EQ(KopReadFlashModule(Handle, 21, 0x20, got.data(), 5), KOP_SUCCESS);
    EXPECT_EQ(got, pattern);

    // The pointer is looked up again for each read, so the same request that just worked now
    // fails.
    Model().Adapter().SetWord(layout::kWordFirmware, 0xFFFF);
    EXPECT_EQ(KopReadFlashModule(Handle, 21, 0x20, got.data(), 5), KOP_POINTERS_SHADOW_RAM_ARE_CORRUPTED);
}

// Image validation over the module lookups: every signed module's header compared with the device's,
// the option ROM's header 660 bytes before the end of its 64 KB.
TEST_F(DravoFlashModuleTest, Validation_HeadersComparedWithTheDevicesModules) {
    emu::EmuSarvoImage built;
    built.FpaSize4K = 0x10;  // 64 KB modules
    // The device holds revision 5. An image with revision 4 is refused unless the device's update
    // behaviour is 3, and a behaviour that cannot be read leads to refusal too.
    built.Firmware.Revision = 5;
    const struct {
        const char* Name;
        std::string Keys;
        uint32_t ImageRevision;  // of module 21
        uint32_t OptionRomKeyFlip;  // a byte of the option ROM's header key changed in the image
        uint32_t Status;
    } cases[] = {
        {"same image", "", 5, 0, KOP_SUCCESS},
        {"option ROM key differs", "", 5, 1, KOP_FLASH_IMAGE_BAD},
        {"lower revision", "", 4, 0, KOP_LOWER_SECURITY_REVISION_IMAGE},
        {"lower revision, behaviour 3", "update_behavior=3", 4, 0, KOP_SUCCESS},
        {"lower revision, behaviour unreadable", "update_behavior=3 fault_0x39=2", 4, 0,
         KOP_LOWER_SECURITY_REVISION_IMAGE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        OpenSarvo(c.Keys);
        emu::DravoPlaceSarvoImage(Adapter(), built);
        // Copied from the device's own image, so apart from the revision and the key byte flipped
        // below the two are built alike.
        emu::EmuSarvoImage other = built;
        other.Firmware.Revision = c.ImageRevision;
        std::vector<uint8_t> image = emu::DravoBuildSarvoImage(other);
        // The option ROM's header is found from the module's end, not its start: in a 64 KB module
        // it begins at 0x10000 - 660 = 0xFD6C.
        const uint32_t header = built.OptionRom.At + built.OptionRom.Bytes - sarvo::kOptionRomHeaderFromEnd;
        // XOR with 0 changes nothing, so rows without a key change can pass through the same line.
        image[header + sarvo::kHeaderKey] ^= static_cast<uint8_t>(c.OptionRomKeyFlip);
        EXPECT_EQ(KopValidateImageForUpdate(Handle, 0xFFFFFFFF, image.data(), static_cast<uint32_t>(image.size())),
                  c.Status);
        CloseModule();
    }
}

}  // namespace dravo_flashmodule_test
