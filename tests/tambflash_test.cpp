// The gigabit module's flash through the public dispatchers on the emulated ports: identification
// by MAC id (the parallel id in the window, the SPI JEDEC id on the tula's control pins and on FLA
// with its request and grant, on the newest parts' own pins, the chip table with "fparts.txt"), the size the NVM allows, the size
// query that identifies once, reads, writes and erases through the window, the I/O BAR and the
// bit-banged pins checked against the emulated chip, EECD's write control, a grant that never
// comes, and the checksum of an image. Every wait is virtual.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "../adapters/module0/tamb_flash.h"
#include "../adapters/module0/tamb_i.h"
#include "../adapters/module0/tamb_i_ctl.h"
#include "kopflash.h"
#include "support/tambadapter.h"
#include "support/testhost.h"

namespace tambflash_test {

namespace {

constexpr uint16_t kTula = 0x0A04;   // MAC id 7: SPI flash on CTRL and CTRL_EXT
constexpr uint16_t kTula3 = 0x0A05;  // MAC id 8: parallel flash in the window
constexpr uint16_t kParv = 0x0A09;   // MAC id 11: SPI flash on FLA
constexpr uint16_t kFesk = 0x0A0B;   // MAC id 13: SPI flash on FLA
constexpr uint16_t kYelk = 0x0A24;   // MAC id 70: SPI flash on the pins of 0x1201C, bytes through FLSW
constexpr uint16_t kFrusk = 0x0A26;  // MAC id 72: the same
constexpr uint32_t kFlashInit = KOP_TAMB_INIT_FLASH | KOP_TAMB_INIT_EEPROM;
constexpr uint32_t kPortIo = KOP_TAMB_INIT_PORT_IO;
constexpr uint32_t kIoFlash = KOP_TAMB_INIT_IO_FLASH;
constexpr const char* kOsLog = "/var/log/jaqfreebsd.log";
constexpr const char* kLimitLine = "Physical flash size is larger than EEPROM setting - setting flash size to 65536\n";

class TambFlashTest : public TambModuleTest {
protected:
    // Opens through module 0, with "fparts.txt" in place first when given.
    uint32_t Open(uint16_t device, const std::string& keys, uint32_t flags = kFlashInit, const std::string& parts = "",
                  uint32_t log_mask = KOP_DEBUG_FLASH) {
        Host = std::make_unique<TestHost>(TambFunctionOf(device) + " " + keys + "\n");
        if (!parts.empty()) {
            Host->host().SetFileContents(KOP_EXTERNAL_FLASH_FILE, parts);
            EXPECT_EQ(KopEnableExternalFlashTable(), KOP_SUCCESS);
        }
        const uint32_t os = KopInitializeOsEx(KOP_INIT_OS_QUIET | KOP_INIT_OS_DRIVERLESS);
        if (os != KOP_SUCCESS) return os;
        Global_BaseDriverReadTransactionInProgress = 0;
        Global_BaseDriverWriteTransactionInProgress = 0;
        KopSetDebugPrintMask(log_mask);
        KOP_DEVICE_LOCATION location{};
        location.Packed = KopMakePackedLocation(0, 3, 0, 0);
        const uint32_t status = KopInitializeAdapter(location, nullptr, &Handle, flags);
        if (status != KOP_SUCCESS) Handle = nullptr;
        return status;
    }
    void TearDown() override {
        KopDisableExternalFlashTable();
        CloseModule();
    }
    std::string Log() {
        _KopResetDebugState();
        return Host->host().FileContents(kOsLog);
    }
    emu::EmuSpiFlash& Spi() { return *Model().Adapter().SpiFlash; }
    emu::EmuParallelFlash& Parallel() { return *Model().Adapter().ParallelFlash; }
    std::vector<uint8_t> ChipBytes(uint32_t at, uint32_t count) {
        if (Model().Adapter().SpiFlash) return Spi().Memory.ReadRange(at, count);
        const std::vector<uint8_t>& bytes = Parallel().Memory;
        return {bytes.begin() + at, bytes.begin() + at + count};
    }
    void SetChipBytes(uint32_t at, const std::vector<uint8_t>& bytes) {
        if (Model().Adapter().SpiFlash) return Spi().Memory.WriteRange(at, bytes);
        std::copy(bytes.begin(), bytes.end(), Parallel().Memory.begin() + at);
    }
};

std::vector<uint8_t> Pattern(uint32_t count, uint8_t seed) {
    std::vector<uint8_t> bytes(count);
    for (uint32_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
    return bytes;
}

}  // namespace

// Each MAC id finds its chip on its own road; the NVM (word 0x0F bits 10:9 = 0: 64 KB) limits a
// larger chip and says so.
TEST_F(TambFlashTest, Identification_ByMacId_OnItsRoad) {
    const struct {
        const char* Name;
        uint16_t Device;
        const char* Keys;
        uint16_t Id;
        uint32_t Physical;
        bool Limited;
    } cases[] = {
        {"id 8, parallel in the window", kTula3, "flash=parallel:0x1F05", 0x1F05, 0x20000, true},
        {"id 8, a chip the NVM allows whole", kTula3, "flash=parallel:0x1F03 flash_size=0x10000", 0x1F03, 0x10000,
         false},
        {"id 7, SPI on the control pins", kTula, "flash=spi:0xC224 flash_size=0x200000", 0xC224, 0x200000, true},
        {"id 11, SPI on FLA", kParv, "flash=spi:0xEF40 flash_size=0x10000", 0xEF40, 0x10000, false},
        {"id 13, SPI on FLA", kFesk, "flash=spi:0xBF8D flash_size=0x80000", 0xBF8D, 0x80000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_EQ(Open(c.Device, c.Keys), KOP_SUCCESS);
        uint16_t id = 0;
        EXPECT_EQ(KopGetFlashChipId(Handle, &id), KOP_SUCCESS);
        EXPECT_EQ(id, c.Id);
        uint32_t size = 0;
        EXPECT_EQ(KopGetFlashSize(Handle, &size), KOP_SUCCESS);
        EXPECT_EQ(size, 0x10000u);
        EXPECT_EQ(Handle->FlashInformation.SerialFlashSize, c.Physical);
        const std::string log = Log();
        EXPECT_EQ(log.find(kLimitLine) != std::string::npos, c.Limited) << log;
        if (c.Device == kParv || c.Device == kFesk) {
            EXPECT_GT(Model().Flash->Requests, 0u);
        }
        CloseModule();
    }
}

// An id the chip table does not know leaves no flash; a row of "fparts.txt" makes it known.
TEST_F(TambFlashTest, Identification_UnknownIdOrExternalRow) {
    ASSERT_EQ(Open(kTula, "flash=spi:0x4242 flash_size=0x10000"), KOP_SUCCESS);
    uint16_t id = 0;
    uint32_t size = 1;
    EXPECT_EQ(KopGetFlashChipId(Handle, &id), KOP_FLASH_DOES_NOT_EXIST);
    EXPECT_EQ(KopGetFlashSize(Handle, &size), KOP_FLASH_DOES_NOT_EXIST);
    EXPECT_EQ(size, 0u);
    CloseModule();

    ASSERT_EQ(Open(kTula, "flash=spi:0x4242 flash_size=0x10000", kFlashInit,
                   "0x4242, 65536, 4096, 65536, Tarn Test Part, 0, 0xC7, 0x20, 0xD8, 0x03, 0x02, 0x06, 0\n"),
              KOP_SUCCESS);
    EXPECT_EQ(KopGetFlashChipId(Handle, &id), KOP_SUCCESS);
    EXPECT_EQ(id, 0x4242);
    EXPECT_STREQ(Handle->FlashInformation.ChipName, "Tarn Test Part");
}

// The newest parts read the JEDEC id on the pins of 0x1201C; the size they report is the chip's,
// not the 64 KB the flash configuration register (0x5BFC, 0 here) allows.
TEST_F(TambFlashTest, Identification_NewestPartsOnTheirOwnPins) {
    const struct {
        const char* Name;
        uint16_t Device;
        const char* Keys;
        uint32_t Status;
        uint16_t Id;
        uint32_t Size;
        const char* Chip;
    } cases[] = {
        {"id 70, a family row sized by the capacity byte", kYelk, "flash_jedec=0xEF4015", KOP_SUCCESS, 0xEF40,
         0x200000, "Winbond W25Q Family"},
        {"id 72, a row of its own size", kFrusk, "flash_jedec=0xC22415", KOP_SUCCESS, 0xC224, 0x200000,
         "MX 25L1633E"},
        {"id 72, an id the table does not know", kFrusk, "flash_jedec=0x424242", KOP_FLASH_DOES_NOT_EXIST, 0, 0,
         nullptr},
        {"id 70, nothing on the pins", kYelk, "", KOP_FLASH_DOES_NOT_EXIST, 0, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_EQ(Open(c.Device, std::string("eeprom_words=2048 fwsm=0x8000 flash_bytes=0x200000 ") + c.Keys),
                  KOP_SUCCESS);
        uint32_t size = 1;
        EXPECT_EQ(KopGetFlashSize(Handle, &size), c.Status);
        EXPECT_EQ(size, c.Size);
        if (c.Status == KOP_SUCCESS) {
            uint16_t id = 0;
            EXPECT_EQ(KopGetFlashChipId(Handle, &id), KOP_SUCCESS);
            EXPECT_EQ(id, c.Id);
            EXPECT_STREQ(Handle->FlashInformation.ChipName, c.Chip);
            EXPECT_EQ(Handle->FlashInformation.FlashWindow, nullptr) << "the bytes go through FLSW";
            EXPECT_EQ(State()->flash_grant_missing, 0);
        }
        CloseModule();
    }
}

// The open's size query identified the flash; later queries answer 0 from what it found, even
// when the id now names no flash.
TEST_F(TambFlashTest, GetFlashSize_AfterTheFirstSuccess_DoesNotIdentifyAgain) {
    ASSERT_EQ(Open(kTula3, "flash=parallel:0x1F05"), KOP_SUCCESS);
    ASSERT_EQ(State()->flash_identified, 1);
    const uint32_t id_reads = Parallel().IdReads;
    Handle->FlashInformation.FlashId = 0xFFFF;
    uint32_t size = 0;
    EXPECT_EQ(KopGetFlashSize(Handle, &size), KOP_SUCCESS);
    EXPECT_EQ(size, 0x10000u);
    EXPECT_EQ(Parallel().IdReads, id_reads);
    uint16_t id = 0;
    EXPECT_EQ(KopGetFlashChipId(Handle, &id), KOP_FLASH_DOES_NOT_EXIST);  // the chip-id query looks again
}

// Erase, image write and reads on each road, checked against the chip.
TEST_F(TambFlashTest, EraseWriteRead_OnEachRoad) {
    const struct {
        const char* Name;
        uint16_t Device;
        const char* Keys;
        uint32_t Flags;
        uint32_t Length;
    } cases[] = {
        {"id 8, window", kTula3, "flash=parallel:0x1F05", kFlashInit, 0x40},
        {"id 7, control pins", kTula, "flash=spi:0xEF40 flash_size=0x10000", kFlashInit | kPortIo, 0x20},
        {"id 11, FLA", kParv, "flash=spi:0xEF40 flash_size=0x10000", kFlashInit | kPortIo, 0x20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_EQ(Open(c.Device, c.Keys, c.Flags), KOP_SUCCESS);
        SetChipBytes(0, Pattern(16, 0x30));
        uint32_t dword = 0;
        uint16_t word = 0;
        uint8_t byte = 0;
        EXPECT_EQ(KopReadFlash32(Handle, 4, &dword), KOP_SUCCESS);
        EXPECT_EQ(KopReadFlash16(Handle, 2, &word), KOP_SUCCESS);
        EXPECT_EQ(KopReadFlash8(Handle, 9, &byte), KOP_SUCCESS);
        const std::vector<uint8_t> p = Pattern(16, 0x30);
        EXPECT_EQ(dword, static_cast<uint32_t>(p[4] | p[5] << 8 | p[6] << 16 | p[7] << 24));
        EXPECT_EQ(word, static_cast<uint16_t>(p[2] | p[3] << 8));
        EXPECT_EQ(byte, p[9]);

        EXPECT_EQ(KopEraseFlashImage(Handle), KOP_SUCCESS);
        EXPECT_EQ(ChipBytes(0, 16), std::vector<uint8_t>(16, 0xFF));
        std::vector<uint8_t> image = Pattern(c.Length, 0x81);
        EXPECT_EQ(KopWriteFlashImage(Handle, image.data(), c.Length, nullptr), KOP_SUCCESS);
        EXPECT_EQ(ChipBytes(0, c.Length), image);
        CloseModule();
    }
}

// Write control: 10b enables, 01b disables; a window write made while disabled is lost.
TEST_F(TambFlashTest, FlashWrites_EnabledAndDisabledInEecd) {
    ASSERT_EQ(Open(kTula3, "flash=parallel:0x1F05"), KOP_SUCCESS);
    EXPECT_EQ(KopEnableFlashWrites(Handle), KOP_SUCCESS);
    EXPECT_EQ(Model().Peek(0x10) & 0x30, 0x20u);
    EXPECT_EQ(KopDisableFlashWrites(Handle), KOP_SUCCESS);
    EXPECT_EQ(Model().Peek(0x10) & 0x30, 0x10u);
    const uint32_t lost = Model().Flash->WindowWritesLost;
    EXPECT_EQ(KopWriteFlash8(Handle, 0x5555, 0xAA), KOP_SUCCESS);
    EXPECT_EQ(Model().Flash->WindowWritesLost, lost + 1);
}

// Through the I/O BAR: the address register takes offset + 0x80000; an 8- and a 16-bit access at an
// odd offset use lane 1, a 32-bit one lane 0.
TEST_F(TambFlashTest, IoBar_ReadsTheChipsBytes) {
    ASSERT_EQ(Open(kTula3, "flash=parallel:0x1F05", kFlashInit | kIoFlash), KOP_SUCCESS);
    SetChipBytes(0x1234, {0x11, 0x22, 0x33, 0x44});
    uint8_t byte = 0;
    uint16_t word = 0;
    uint32_t dword = 0;
    EXPECT_EQ(KopReadFlash8(Handle, 0x1235, &byte), KOP_SUCCESS);
    EXPECT_EQ(byte, 0x22);
    EXPECT_EQ(KopReadFlash16(Handle, 0x1235, &word), KOP_SUCCESS);
    EXPECT_EQ(word, 0x3322);
    EXPECT_EQ(KopReadFlash32(Handle, 0x1234, &dword), KOP_SUCCESS);
    EXPECT_EQ(dword, 0x44332211u);
    EXPECT_EQ(KopReadFlash8(Handle, 0, nullptr), KOP_INVALID_PARAMETER);
}

// MAC id 6 on a PCI-X bus reaches its flash through the I/O BAR without being asked to; on a PCI bus
// through the window. The open says which bus it found.
TEST_F(TambFlashTest, MacId6OnAPciXBusReadsTheFlashThroughTheIoBar) {
    struct Case {
        const char* Bus;
        bool ThroughIo;
        const char* Line;
    };
    const Case cases[] = {{"pcix", true, "  PCI-X mode = TRUE\n"}, {"pci", false, "  PCI-X mode = FALSE\n"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Bus);
        ASSERT_EQ(Open(0x0A03, std::string("flash=parallel:0x1F05 bus=") + c.Bus, kFlashInit, "",
                       KOP_DEBUG_FLASH | KOP_DEBUG_INITIALIZATION),
                  KOP_SUCCESS);
        EXPECT_NE(Log().find(c.Line), std::string::npos);
        SetChipBytes(0x1234, {0x5A});
        const uint32_t io = Model().IoAccesses;
        uint8_t byte = 0;
        EXPECT_EQ(KopReadFlash8(Handle, 0x1234, &byte), KOP_SUCCESS);
        EXPECT_EQ(byte, 0x5A);
        EXPECT_EQ(Model().IoAccesses > io, c.ThroughIo);
        CloseModule();
    }
}

// Forcing flash access by registers on a port-I/O open keeps the identified flash and moves the
// registers and the flash slots to the windows; the flash address query gives the window.
TEST_F(TambFlashTest, ForceAccessToFlashByRegisters_MovesToTheWindows) {
    ASSERT_EQ(Open(kTula, "flash=spi:0xEF40 flash_size=0x10000", kFlashInit | kPortIo), KOP_SUCCESS);
    ASSERT_EQ(Handle->Functions.ReadMacRegister32, _KopTambReadMacRegisterIo32);
    ASSERT_EQ(Handle->Functions.ReadFlash8, KopSerialReadFlash8);
    EXPECT_EQ(KopForceAccessToFlashByRegisters(Handle, Handle->InitFlags), KOP_SUCCESS);
    EXPECT_EQ(Handle->Functions.ReadMacRegister32, _KopTambReadMacRegister32);
    EXPECT_EQ(Handle->Functions.ReadFlash8, KopMemReadFlash8);
    void* window = nullptr;
    uint64_t physical = 0;
    EXPECT_EQ(KopGetFlashAddress(Handle, &window, &physical), KOP_SUCCESS);
    EXPECT_EQ(window, Handle->FlashInformation.FlashWindow);
    EXPECT_EQ(physical, 0xF0100000u);
    SetChipBytes(0x20, {0x5A});
    uint8_t byte = 0;
    EXPECT_EQ(KopReadFlash8(Handle, 0x20, &byte), KOP_SUCCESS);
    EXPECT_EQ(byte, 0x5A);
}

// MAC id 31 writes an image behind the flash's first 8 KB, which it reads back first: a read that
// fails stops the write before anything is erased. (Id 31 does not open yet: a parv port's table is
// filled for it.)
TEST_F(TambFlashTest, KeptFirst8KbImageWrite_AReadFailureErasesNothing) {
    ASSERT_EQ(Open(kParv, "flash=spi:0xEF40 flash_size=0x10000"), KOP_SUCCESS);
    Handle->MacType = 31;
    ASSERT_EQ(_KopTambInitAdapterFunctions(Handle, Handle->InitFlags), KOP_SUCCESS);
    ASSERT_EQ(Handle->Functions.WriteFlashImage, _KopTambVarnothWriteFlashImage);
    SetChipBytes(0, Pattern(0x2000, 3));
    Handle->FlashInformation.FlashSize = 0x1000;  // the window answers no byte past 4 KB
    std::vector<uint8_t> image = Pattern(0x100, 9);
    EXPECT_EQ(KopWriteFlashImage(Handle, image.data(), 0x100, nullptr), KOP_INVALID_PARAMETER);
    EXPECT_EQ(Spi().SectorErases + Spi().ChipErases, 0u);
    EXPECT_EQ(ChipBytes(0, 0x2000), Pattern(0x2000, 3));
    image.resize(0x10000);
    EXPECT_EQ(KopWriteFlashImage(Handle, image.data(), 0xF000, nullptr), KOP_FLASH_IMAGE_BAD);  // no room
}

// Without FLA's grant the before-access hook waits its second and the erase goes on without the
// pins: nothing reaches the chip and the erase answers a timeout.
TEST_F(TambFlashTest, GrantNeverComes_EraseFailsAfterOneSecond) {
    ASSERT_EQ(Open(kParv, "flash=spi:0xEF40 flash_size=0x10000 flash_grant=never@1", kFlashInit | kPortIo), KOP_SUCCESS);
    ASSERT_EQ(Handle->FlashInformation.FlashId, 0xEF40) << "the open's identification had its grant";
    ASSERT_EQ(Model().Flash->Requests, 1u);
    SetChipBytes(0, Pattern(16, 1));
    const uint64_t before = Host->host().NowNanoseconds();
    EXPECT_EQ(KopEraseFlashImage(Handle), KOP_TIMEOUT_ERROR);
    EXPECT_GE(Host->host().NowNanoseconds() - before, 1'000'000'000u);
    EXPECT_EQ(Spi().ChipErases, 0u);
    EXPECT_EQ(ChipBytes(0, 16), Pattern(16, 1));
}

// MAC id 67 has no flash BAR: the flash configuration register (0x5BFC, bit 13 with bits 10:8 = 0:
// 64 KB) opens the flash window at BAR 0 + 0x20000, and the image read goes through it with its
// progress at each 4 KB step short of the end and one 100 after a whole read.
TEST_F(TambFlashTest, PondoImageRead_ThroughTheRegisterWindowWithProgress) {
    constexpr uint16_t kPondo = 0x0A22;  // MAC id 67
    static std::vector<uint8_t>* progress_log = nullptr;
    const KOP_PROGRESS_CALLBACK record = [](uint8_t percent) { progress_log->push_back(percent); };
    const struct {
        const char* Name;
        bool Buffer;
        uint32_t Length;
        bool Callback;
        uint32_t Status;
        uint32_t LengthAfter;
        std::vector<uint8_t> Progress;
    } cases[] = {
        {"whole flash", true, 0x10000, true, KOP_SUCCESS, 0x10000,
         {6, 12, 18, 25, 31, 37, 43, 50, 56, 62, 68, 75, 81, 87, 93, 100}},
        {"dwords then three bytes", true, 0x2003, true, KOP_SUCCESS, 0x2003, {49, 99, 100}},
        {"one 4 KB step: no step at the end", true, 0x1000, true, KOP_SUCCESS, 0x1000, {100}},
        {"three bytes", true, 3, true, KOP_SUCCESS, 3, {100}},
        {"no callback", true, 0x1800, false, KOP_SUCCESS, 0x1800, {}},
        {"a byte over the flash: its size back", true, 0x10001, true, KOP_INVALID_PARAMETER, 0x10000, {}},
        {"zero length", true, 0, true, KOP_INVALID_PARAMETER, 0, {}},
        {"no buffer", false, 0x100, true, KOP_INVALID_PARAMETER, 0x100, {}},
    };
    std::string line = TambFunctionOf(kPondo);
    const std::string bar0 = "bar0=mem32:0xF0000000:0x20000";
    line.replace(line.find(bar0), bar0.size(), "bar0=mem32:0xF0000000:0x40000");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Host = std::make_unique<TestHost>(line + " flash=spi:0xEF40 flash_size=0x10000 flash_config=0x2000\n");
        ASSERT_EQ(KopInitializeOsEx(KOP_INIT_OS_QUIET | KOP_INIT_OS_DRIVERLESS), KOP_SUCCESS);
        Global_BaseDriverReadTransactionInProgress = 0;
        Global_BaseDriverWriteTransactionInProgress = 0;
        KOP_DEVICE_LOCATION location{};
        location.Packed = KopMakePackedLocation(0, 3, 0, 0);
        ASSERT_EQ(KopInitializeAdapter(location, nullptr, &Handle, kFlashInit), KOP_SUCCESS);
        uint32_t size = 0;
        ASSERT_EQ(KopGetFlashSize(Handle, &size), KOP_SUCCESS);
        ASSERT_EQ(size, 0x10000u);
        const std::vector<uint8_t> image = Pattern(0x10000, 0x35);
        SetChipBytes(0, image);
        std::vector<uint8_t> seen;
        progress_log = &seen;
        std::vector<uint8_t> buffer(0x10001, 0);
        uint32_t length = c.Length;
        EXPECT_EQ(KopReadFlashImage(Handle, c.Buffer ? buffer.data() : nullptr, &length, c.Callback ? record : nullptr),
                  c.Status);
        EXPECT_EQ(length, c.LengthAfter);
        EXPECT_EQ(seen, c.Progress);
        if (c.Status == KOP_SUCCESS) {
            EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + c.Length),
                      std::vector<uint8_t>(image.begin(), image.begin() + c.Length));
            EXPECT_EQ(buffer[c.Length], 0);  // nothing past the length
        }
        progress_log = nullptr;
        CloseModule();
    }
}

TEST(TambFlashImageTest, UpdateChecksumInImage_WordsSumToBaba) {
    const struct {
        const char* Name;
        std::vector<uint8_t> Image;
        uint16_t Checksum;
    } cases[] = {
        {"words already summing to 0xBABA", [] {
             std::vector<uint8_t> image(128, 0);
             image[0] = 0xBA, image[1] = 0xBA, image[126] = 0x55, image[127] = 0x66;
             return image;
         }(), 0x0000},
        {"all ones", std::vector<uint8_t>(128, 0xFF), static_cast<uint16_t>(0xBABA + 63)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<uint8_t> image = c.Image;
        EXPECT_EQ(_KopTambUpdateChecksumInImage(image.data()), KOP_SUCCESS);
        EXPECT_EQ(image[126] | image[127] << 8, c.Checksum);
        uint16_t sum = 0;
        for (size_t i = 0; i < 64; ++i) sum = static_cast<uint16_t>(sum + (image[2 * i] | image[2 * i + 1] << 8));
        EXPECT_EQ(sum, 0xBABA);
        EXPECT_TRUE(std::equal(image.begin(), image.begin() + 126, c.Image.begin()));
    }
    EXPECT_EQ(_KopTambUpdateChecksumInImage(nullptr), KOP_INVALID_PARAMETER);
}

}  // namespace tambflash_test
