// Module 0's chipset-LAN flash on the emulated platform flash (tambmokvflash.h): the controller
// located and sized at open, the NVM region's accesses and erases through the shared code, and the
// controller's software-sequenced cycles (identification over the read-id opcodes, write enable,
// erases, the descriptor's size, failing and never-ending cycles). Every wait runs on the virtual
// clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "../adapters/module0/mell_mokv_nvm.h"
#include "../adapters/module0/mell_nvm.h"
#include "../adapters/module0/mell_osdep.h"
#include "../adapters/module0/tamb_flash.h"
#include "../adapters/module0/tamb_flash_ctl.h"
#include "devices/tamb/tambmokvflash.h"
#include "kopdebug.h"
#include "support/loglines.h"
#include "support/tambadapter.h"

namespace tambflashctl_test {

constexpr uint16_t kGormlan = 0x0A16;  // MAC type 22, MAC id 53: the controller behind the flash BAR
constexpr uint16_t kGormKex = 0x0A19;  // MAC type 25, MAC id 57: the controller at BAR 0 + 0xE000

// Tests call Open first, since the helpers below read the model and the log that it sets up. A
// test that opens twice calls CloseTamb in between, as the device loops do.
class TambFlashCtlTest : public TambAdapterTest {
protected:
    // Opens the function, locates and maps the controller as the module's open does and sets the
    // chipset NVM up.
    void Open(uint16_t device, const std::string& keys = "") {
        // A fatal assertion in a helper only returns from that helper, so callers wrap Open in
        // ASSERT_NO_FATAL_FAILURE as well, or a test would run on with a half-opened function.
        ASSERT_NO_FATAL_FAILURE(OpenTamb({.Keys = keys, .DeviceId = device}));
        Handle->MacType = device == kGormKex ? 57 : 53;
        Handle->InitFlags |= KOP_TAMB_INIT_FLASH;
        KOP_DEVICE pci{};
        // The bars are filled by hand because the flash address is derived from this record: BAR 1
        // as it stands for kGormlan, BAR 0 plus 0xE000 for kGormKex.
        pci.Marker = KOP_DEVICE_MARKER;
        pci.BarCount = 3;
        pci.Bars[0] = {KOP_BAR_KIND_MEMORY, 0xF0000000};
        pci.Bars[1] = {KOP_BAR_KIND_MEMORY, 0xF0100000};
        pci.Bars[2] = {KOP_BAR_KIND_IO, kTambIoBase};
        ASSERT_EQ(_KopTambStoreFlashAddress(Handle, &pci), KOP_SUCCESS);
        ASSERT_EQ(_KopTambMapAndIdFlash(Handle), KOP_SUCCESS);
        mell_init_nvm_ops_generic(&Hw());
        ASSERT_EQ(mell_init_nvm_params_mokvlan(&Hw()), MELL_SUCCESS);
        // Capture starts after the setup, so the counts from Logged cover what the test itself
        // triggers and not the lines of the open.
        Log.Start(Host->host(), KOP_DEBUG_FLASH);
    }
    emu::EmuTambMokvFlashState& Flash() { return *Model().MokvFlash; }
    emu::EmuSpiFlash& Chip() { return *Flash().Chip; }
    // The frames come in the order the model recorded them. They pile up until a test clears
    // SsFrames, so a test that identifies the chip first clears them before the step it checks.
    std::vector<uint8_t> FrameOpcodes() {
        std::vector<uint8_t> opcodes;
        for (const emu::EmuTambMokvSsFrame& f : Flash().SsFrames) opcodes.push_back(f.Opcode);
        return opcodes;
    }
    // Filtering by opcode keeps the other frames of an erase, such as status or enable cycles, out
    // of the expected address lists.
    std::vector<uint32_t> FrameAddresses(uint8_t opcode) {
        std::vector<uint32_t> addresses;
        for (const emu::EmuTambMokvSsFrame& f : Flash().SsFrames)
            if (f.Opcode == opcode) addresses.push_back(f.Address);
        return addresses;
    }
    // Counts matching lines rather than matches: a line that holds the text twice still counts
    // once.
    size_t Logged(const std::string& text) {
        const std::vector<std::string> lines = Log.Lines(Host->host());
        return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.find(text) != std::string::npos;
        }));
    }
    DebugLogCapture Log;
};

// ---- the controller at open ----

TEST_F(TambFlashCtlTest, Open_ControllerMappedAndSizedFromItsRegion) {
    for (uint16_t device : {kGormlan, kGormKex}) {
        SCOPED_TRACE(device);
        // The region word holds 7 in its upper half and 0 in its lower half. Units 0 to 7 of 4 KB
        // make eight, so both parts must report 8 * 4096 = 32768 bytes.
        ASSERT_NO_FATAL_FAILURE(Open(device, "mokv_region=0x00070000"));
        EXPECT_EQ(Handle->FlashInformation.FlashWindowPhysical, device == kGormKex ? 0xF000E000u : 0xF0100000u);
        EXPECT_EQ(Handle->FlashInformation.FlashSize, 32768u);
        // Reading the region word back through flash_base shows that the mapping reaches the
        // controller, which the physical address alone would not.
        EXPECT_EQ(mell_osdep_read_reg32(&Hw(), Hw().flash_base, 0), 0x00070000u);
        CloseTamb();
    }
}

// ---- the NVM region through the shared code ----

TEST_F(TambFlashCtlTest, MokvAccess_ReadsAndWritesTheRegion_NewerTypesOnlyWordReads) {
    ASSERT_NO_FATAL_FAILURE(Open(kGormlan));
    // The three writes cover 0x101, 0x102-0x103 and 0x104-0x107, so they do not overlap and each
    // width can be read back on its own.
    EXPECT_EQ(_KopMokvWriteFlash8(Handle, 0x101, 0x5A), KOP_SUCCESS);
    EXPECT_EQ(_KopMokvWriteFlash16(Handle, 0x102, 0x1234), KOP_SUCCESS);
    EXPECT_EQ(_KopMokvWriteFlash32(Handle, 0x104, 0xCAFEF00D), KOP_SUCCESS);
    uint8_t byte = 0;
    uint16_t word = 0;
    uint32_t dword = 0;
    EXPECT_EQ(_KopMokvReadFlash8(Handle, 0x101, &byte), KOP_SUCCESS);
    EXPECT_EQ(byte, 0x5A);
    EXPECT_EQ(_KopMokvReadFlash16(Handle, 0x102, &word), KOP_SUCCESS);
    EXPECT_EQ(word, 0x1234);
    EXPECT_EQ(_KopMokvReadFlash32(Handle, 0x104, &dword), KOP_SUCCESS);
    EXPECT_EQ(dword, 0xCAFEF00Du);
    // Byte offset 0x104 is word 0x82, and the low half of 0xCAFEF00D is stored first. Looking into
    // bank 0 directly also catches a write and a read that share the same wrong offset.
    EXPECT_EQ(Flash().Word(0, 0x82), 0xF00D);  // the region's own offsets: NVM word 0x82
    // The writes stayed clear of offset 0, so this is the region's initial content: word 0 is
    // 0x4E7A and word 1 is 0x0100.
    EXPECT_EQ(_KopMokvReadFlash32(Handle, 0, &dword), KOP_SUCCESS);
    EXPECT_EQ(dword, 0x01004E7Au);
    EXPECT_EQ(_KopMokvReadFlash8(Handle, 0, nullptr), KOP_INVALID_PARAMETER);
    CloseTamb();

    ASSERT_NO_FATAL_FAILURE(Open(kGormKex));
    EXPECT_EQ(_KopMokvReadFlash16(Handle, 0, &word), KOP_SUCCESS);
    EXPECT_EQ(word, 0x4E7A);
    // The word read at the same offset has just succeeded, so it is the byte width that is refused
    // here, with a read failure and not a parameter error.
    EXPECT_EQ(_KopMokvReadFlash8(Handle, 0, &byte), KOP_FLASH_READ_FAILED);
    EXPECT_EQ(_KopMokvWriteFlash8(Handle, 0x100, 1), KOP_FLASH_WRITE_FAILED);
    EXPECT_EQ(_KopMokvWriteFlash16(Handle, 0x100, 1), KOP_FLASH_WRITE_FAILED);
    EXPECT_EQ(_KopMokvWriteFlash32(Handle, 0x100, 1), KOP_FLASH_WRITE_FAILED);
}

TEST_F(TambFlashCtlTest, MokvErase_OnlyTheBanksTheRegionTouches) {
    struct Case {
        const char* Name;
        uint32_t Offset, Length;
        uint32_t Status;
        std::vector<uint32_t> Erased;  // chip addresses (the region starts at 0x1000, banks of 4 KB)
    };
    // Offsets count from the region's start, the expected addresses from the chip's. Offset 0x1FFF
    // is chip address 0x2FFF, in the bank at 0x2000. Offset 0xFFF with length 2 covers 0xFFF and
    // 0x1000, one byte in each bank. In the last row 0x1000 + 0x1001 = 0x2001 passes the
    // 0x2000-byte region by one byte, and nothing at all may be erased.
    const Case cases[] = {
        {"one byte at 0x1FFF: bank 1", 0x1FFF, 1, KOP_SUCCESS, {0x2000}},
        {"the first bank", 0, 0x1000, KOP_SUCCESS, {0x1000}},
        {"across both", 0xFFF, 2, KOP_SUCCESS, {0x1000, 0x2000}},
        {"empty", 0x800, 0, KOP_SUCCESS, {}},
        {"past the flash's end", 0x1000, 0x1001, KOP_INVALID_PARAMETER, {}},
    };
    ASSERT_NO_FATAL_FAILURE(Open(kGormlan));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // All rows share one open, so the erases of the row before must be dropped first.
        Flash().HwErases.clear();
        EXPECT_EQ(_KopMokvEraseFlashRegion(Handle, c.Offset, c.Length), c.Status);
        EXPECT_EQ(Flash().HwErases, c.Erased);
    }
    Flash().HwErases.clear();
    EXPECT_EQ(_KopMokvEraseFlashImage(Handle), KOP_SUCCESS);
    EXPECT_EQ(Flash().HwErases, (std::vector<uint32_t>{0x1000, 0x2000}));
    EXPECT_EQ(Flash().Word(0, 0), 0xFFFF);
}

TEST_F(TambFlashCtlTest, MokvErase_FailedBankErase_FailsTheCall) {
    ASSERT_NO_FATAL_FAILURE(Open(kGormlan, "mokv_cycle=error"));
    EXPECT_EQ(_KopMokvEraseFlashImage(Handle), KOP_FLASH_WRITE_FAILED);
    EXPECT_EQ(_KopMokvEraseFlashRegion(Handle, 0, 1), KOP_FLASH_WRITE_FAILED);
    // Word 0 still has its initial value, so the failed cycles left the bank's content in place.
    EXPECT_EQ(Flash().Word(0, 0), 0x4E7A);
}

// ---- software sequencing ----

TEST_F(TambFlashCtlTest, Identify_TriesTheReadIdOpcodesInTurn) {
    struct Case {
        const char* Name;
        const char* Keys;
        uint32_t Status;
        std::vector<uint8_t> Opcodes;
        uint16_t FlashId;
        uint32_t ChipSize;
        size_t Unrecognised;
    };
    // In the first row two equal bytes end the search at the first opcode, with id 0xFDFD and the
    // 64 KB default size. In the second 0x90 gets no usable answer, which logs one line, and 0xAB
    // then yields 0xBF41 with 2 MB. In the last all four opcodes fail and log four lines.
    const Case cases[] = {
        {"equal bytes from 0x90", "mokv_chip_legacy_id=0x1414", KOP_SUCCESS, {0x90}, 0xFDFD, 0x10000, 0},
        {"a sized chip from 0xAB", "mokv_id_opcodes=2 mokv_chip_legacy_id=0xBF41", KOP_SUCCESS, {0x90, 0xAB},
         0xBF41, 0x200000, 1},
        {"nothing answers", "mokv_id_opcodes=0", KOP_FLASH_IMAGE_BAD, {0x90, 0xAB, 0x15, 0x9F}, 0, 0, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_NO_FATAL_FAILURE(Open(kGormlan, c.Keys));
        // Cleared so that an id left over from before cannot satisfy the check below.
        Handle->FlashInformation.FlashId = 0;
        EXPECT_EQ(_KopMokFlashControlIdentifyFlash(Handle), c.Status);
        EXPECT_EQ(FrameOpcodes(), c.Opcodes);
        EXPECT_EQ(Logged("is not recognized, trying another method to ID"), c.Unrecognised);
        // The failing row's zero id and size are not compared.
        if (c.Status == KOP_SUCCESS) {
            EXPECT_EQ(Handle->FlashInformation.FlashId, c.FlashId);
            EXPECT_EQ(Handle->FlashInformation.ChipSize, c.ChipSize);
            // The default-size line must appear exactly when the size is 0x10000, so a chip sized
            // from the table must not log it.
            EXPECT_EQ(Logged("not in table, setting size to 64k default") != 0, c.ChipSize == 0x10000);
        }
        CloseTamb();
    }
}

TEST_F(TambFlashCtlTest, Identify_Id1414_ReadsAsEF14) {
    ASSERT_NO_FATAL_FAILURE(Open(kGormlan, "mokv_chip_legacy_id=0x1414"));
    // ReadFlashId is called here without the identification before it, so the test programs the
    // menu itself. The menu holds one opcode per byte, lowest first: 01, 02, 03, 04, 05, 90. The
    // uint64_t is needed because shifting a 32-bit value by 32 is undefined.
    ASSERT_EQ(_KopMokFlashControlWriteOpcodeMenu(Handle, uint64_t{0x9005} << 32 | 0x04030201), KOP_SUCCESS);
    ASSERT_EQ(_KopMokFlashControlWriteOpcodeType(Handle, 0xFA6F), KOP_SUCCESS);
    uint16_t id = 0;
    EXPECT_EQ(_KopMokFlashControlReadFlashId(Handle, &id), KOP_SUCCESS);
    // The upper 0x14 is replaced by 0xEF and the lower one kept. The full identification reports
    // 0xFDFD for the same chip, so the two calls must not be expected to agree.
    EXPECT_EQ(id, 0xEF14);
}

TEST_F(TambFlashCtlTest, Identify_OutsideTheChipsetIds_Refused) {
    ASSERT_NO_FATAL_FAILURE(Open(kGormlan));
    // Changed after Open, which needs one of the two chipset ids to find the controller. The empty
    // frame list then shows that the refusal comes before any cycle is sent.
    Handle->MacType = 13;
    EXPECT_EQ(_KopMokFlashControlIdentifyFlash(Handle), KOP_FLASH_IMAGE_BAD);
    EXPECT_TRUE(Flash().SsFrames.empty());
}

TEST_F(TambFlashCtlTest, WriteEnable_OnlyForRowsOfMaker0xBF) {
    ASSERT_NO_FATAL_FAILURE(Open(kGormlan, "mokv_chip_legacy_id=0xBF41"));
    ASSERT_EQ(_KopMokFlashControlIdentifyFlash(Handle), KOP_SUCCESS);
    Flash().SsFrames.clear();
    EXPECT_EQ(_KopMokFlashControlWriteEnable(Handle), KOP_SUCCESS);
    EXPECT_EQ(FrameOpcodes(), (std::vector<uint8_t>{0x01}));  // the status write after its prefix
    Flash().SsFrames.clear();
    // Only the upper byte matters here: 0x20 instead of 0xBF. The call still reports success
    // without sending a frame, so its status does not tell whether the chip was enabled.
    Handle->FlashInformation.ChipId = 0x2015;
    EXPECT_EQ(_KopMokFlashControlWriteEnable(Handle), KOP_SUCCESS);
    EXPECT_TRUE(Flash().SsFrames.empty());
}

TEST_F(TambFlashCtlTest, EraseRegion_FourKilobyteSectorsOverTheRange) {
    ASSERT_NO_FATAL_FAILURE(Open(kGormlan, "mokv_chip_legacy_id=0xBF41"));
    ASSERT_EQ(_KopMokFlashControlIdentifyFlash(Handle), KOP_SUCCESS);
    // Zeros are planted at both edges of the erased range and just outside them, so an erase that
    // stops short or runs over shows up.
    for (uint32_t at : {0x0FFFu, 0x1000u, 0x2000u, 0x3FFFu, 0x4000u}) Chip().Memory.Write(at, 0);
    Flash().SsFrames.clear();
    // The range ends at 0x1000 + 0x2001 - 1 = 0x3000. That single byte pulls in the whole third
    // sector, so 0x3FFF is erased too although it was not asked for.
    EXPECT_EQ(_KopMokFlashControlSSEraseRegion(Handle, 0x1000, 0x2001), KOP_SUCCESS);
    EXPECT_EQ(FrameAddresses(0x20), (std::vector<uint32_t>{0x1000, 0x2000, 0x3000}));
    EXPECT_EQ(Chip().Memory.ReadRange(0x0FFF, 1)[0], 0x00);
    EXPECT_EQ(Chip().Memory.ReadRange(0x1000, 1)[0], 0xFF);
    EXPECT_EQ(Chip().Memory.ReadRange(0x3FFF, 1)[0], 0xFF);
    EXPECT_EQ(Chip().Memory.ReadRange(0x4000, 1)[0], 0x00);
    Flash().SsFrames.clear();
    EXPECT_EQ(_KopMokFlashControlSSEraseRegion(Handle, 0x1000, 0), KOP_SUCCESS);
    EXPECT_TRUE(FrameAddresses(0x20).empty());
}

TEST_F(TambFlashCtlTest, EraseFlash_BlockByBlock_NoBlockSizeRefused) {
    ASSERT_NO_FATAL_FAILURE(Open(kGormlan, "mokv_chip_legacy_id=0x1F45"));  // 1 MB in 64 KB blocks
    ASSERT_EQ(_KopMokFlashControlIdentifyFlash(Handle), KOP_SUCCESS);
    // 0xF0000 is the start of the sixteenth and last block (15 * 0x10000), so it reads 0xFF only
    // if the erase went all the way through the chip.
    Chip().Memory.Write(0xF0000, 0);
    Flash().SsFrames.clear();
    EXPECT_EQ(_KopMokFlashControlSSEraseFlash(Handle), KOP_SUCCESS);
    std::vector<uint32_t> blocks;
    for (uint32_t b = 0; b < 16; ++b) blocks.push_back(b * 0x10000);
    EXPECT_EQ(FrameAddresses(0xD8), blocks);
    EXPECT_EQ(Chip().Memory.ReadRange(0xF0000, 1)[0], 0xFF);
    // Overrides the size found by the identification. Without a block size there is no step to
    // walk the chip by, and the call must return an error.
    Handle->FlashInformation.LargeSectorSize = 0;
    EXPECT_EQ(_KopMokFlashControlSSEraseFlash(Handle), KOP_INVALID_PARAMETER);
}

TEST_F(TambFlashCtlTest, WriteAndReadData_ThroughTheOpcodeMenu) {
    ASSERT_NO_FATAL_FAILURE(Open(kGormlan, "mokv_chip_legacy_id=0xBF41"));
    ASSERT_EQ(_KopMokFlashControlIdentifyFlash(Handle), KOP_SUCCESS);
    // Programming flash can only turn ones into zeros, so the byte has to be in the erased state
    // before 0xA5 is written.
    Chip().Memory.Write(0x5000, 0xFF);
    EXPECT_EQ(_KopMokFlashControlSSWriteData(Handle, 0x5000, 0xA5), KOP_SUCCESS);
    uint8_t byte = 0;
    EXPECT_EQ(_KopMokFlashControlSSReadData(Handle, 0x5000, &byte), KOP_SUCCESS);
    EXPECT_EQ(byte, 0xA5);
    EXPECT_EQ(Chip().Memory.ReadRange(0x5000, 1)[0], 0xA5);
}

TEST_F(TambFlashCtlTest, Descriptor_SizesTheFlashFromItsComponent) {
    struct Case {
        const char* Keys;
        uint32_t Status, Size;
    };
    // The first row takes the model's own flash size of 4 MB, the second sets 512 KB by key.
    // ChipSize must follow as well, replacing what the identification stored.
    for (const Case& c : {Case{"mokv_descriptor=0", KOP_SUCCESS, 0x400000},
                          Case{"mokv_descriptor=0 mokv_flash_size=0x80000", KOP_SUCCESS, 0x80000}}) {
        SCOPED_TRACE(c.Keys);
        ASSERT_NO_FATAL_FAILURE(Open(kGormlan, c.Keys));
        ASSERT_EQ(_KopMokFlashControlIdentifyFlash(Handle), KOP_SUCCESS);  // the opcode menu
        EXPECT_EQ(_KopMokFlashControlInitFromDescriptor(Handle), c.Status);
        EXPECT_EQ(Handle->FlashInformation.FlashSize, c.Size);
        EXPECT_EQ(Handle->FlashInformation.ChipSize, c.Size);
        // After the descriptor is read, byte reads through the function table go over software
        // sequencing.
        EXPECT_EQ(Handle->Functions.ReadFlash8, _KopMokFlashControlSSReadData);
        CloseTamb();
    }
    ASSERT_NO_FATAL_FAILURE(Open(kGormlan, "mokv_descriptor=0"));
    ASSERT_EQ(_KopMokFlashControlIdentifyFlash(Handle), KOP_SUCCESS);
    // Byte 0 belongs to the descriptor placed at address 0, so overwriting it spoils the
    // descriptor and must fail the call.
    Chip().Memory.Write(0, 0x00);
    EXPECT_EQ(_KopMokFlashControlInitFromDescriptor(Handle), KOP_FLASH_IMAGE_BAD);
}

TEST_F(TambFlashCtlTest, Cycles_ErrorAndNeverEnding) {
    struct Case {
        const char* Keys;
        uint32_t First, Second;
    };
    // With error:1 a single cycle fails and the next read works, so a failure must not stick. With
    // never, the second read has to time out again.
    for (const Case& c : {Case{"mokv_ss_cycle=error:1", KOP_HARDWARE_FAILURE, KOP_SUCCESS},
                          Case{"mokv_ss_cycle=never", KOP_TIMEOUT_ERROR, KOP_TIMEOUT_ERROR}}) {
        SCOPED_TRACE(c.Keys);
        ASSERT_NO_FATAL_FAILURE(Open(kGormlan, c.Keys));
        uint8_t byte = 0;
        const uint64_t start = Now();
        EXPECT_EQ(_KopMokFlashControlSSReadData(Handle, 0, &byte), c.First);
        // Only the lower bound of the wait is checked. The clock is virtual, so the time passes
        // only through the driver's own waiting.
        if (c.First == KOP_TIMEOUT_ERROR) {
            EXPECT_GE(Now() - start, 4998u * 1000);
        }
        EXPECT_EQ(_KopMokFlashControlSSReadData(Handle, 0, &byte), c.Second);
        CloseTamb();
    }
}

// No adapter is opened, since the handle has to be refused before it is used. The two families
// answer differently: the software-sequenced calls report an invalid handle, the region read an
// invalid parameter.
TEST_F(TambFlashCtlTest, InvalidHandle_Refused) {
    uint8_t byte = 0;
    EXPECT_EQ(_KopMokFlashControlSSReadData(nullptr, 0, &byte), KOP_ADAPTER_HANDLE_INVALID);
    EXPECT_EQ(_KopMokFlashControlIdentifyFlash(nullptr), KOP_ADAPTER_HANDLE_INVALID);
    EXPECT_EQ(_KopMokvReadFlash8(nullptr, 0, &byte), KOP_INVALID_PARAMETER);
}

}  // namespace tambflashctl_test
