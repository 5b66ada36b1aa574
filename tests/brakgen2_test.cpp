// The second 40G generation's SPI flash controller: reads, writes, sector and whole-flash erases,
// the sector rewrite and the size probe, on an emulated second-generation adapter opened through
// module 5, with the controller's busy, error and size-mismatch answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "../adapters/module5/brak_flash.h"
#include "../adapters/module5/brak_i.h"
#include "devices/brak/brakmodel.h"
#include "emupci.h"
#include "support/brakadapter.h"
#include "support/testhost.h"

namespace brakgen2_test {

namespace {

constexpr uint32_t kGen2Flash = 0x200000;  // the smallest flash the model carries keeps erases short
constexpr const char* kGen2Function =
    "function 0:3:0.0 vendor=0x7A4E device=0x2038 subvendor=0x7A4E subdevice=0x0001 revision=1 model=brak "
    "bar0=mem64p:0xF0000000:0x800000 bar3=mem64p:0xF1000000:0x8000 caps=pm,msi,msix,pcie driver=brakd unit=0 "
    "flash_size=0x200000";

class BrakGen2Test : public BrakModuleTest {
protected:
    // Opens the second-generation adapter through module 5 (kernel-support-driver mode, flash access)
    // with the keys added to its line; programming mode unless the keys say otherwise.
    void Open(const std::string& keys = "programming_mode=1", const char* function = kGen2Function) {
        ModuleOpen open;
        open.Keys = keys;
        open.Function = function;
        ASSERT_EQ(OpenModule(open), KOP_SUCCESS);
    }
    emu::EmuSpiController& Spi() { return *Model().Spi(); }
    // Lets the size slot make its one probe, so that later commands are the test's own.
    void SettleSize() {
        uint32_t size = 0;
        ASSERT_EQ(KopGetFlashSize(Handle, &size), KOP_SUCCESS);
        ASSERT_EQ(size, kGen2Flash);
        Spi().Reads = 0;
        Spi().Starts.clear();
    }
    emu::EmuFlashBytes& Flash() { return Model().Adapter().Flash; }
    // Fills a stretch of the flash (as a test's starting contents).
    void Fill(uint32_t offset, uint32_t length, uint8_t value) {
        Flash().Fill(offset, length, value);
    }
    void SetFault(emu::EmuSpiController::FaultShape shape, uint32_t count, uint32_t skip = 0) {
        Spi().Fault = shape;
        Spi().FaultForever = false;
        Spi().FaultRemaining = count;
        Spi().FaultSkip = skip;
    }

};

// Only second-generation PFs carry the controller; the first generation keeps its registers plain.
TEST_F(BrakGen2Test, Model_ControllerOnlyOnSecondGeneration) {
    Open("programming_mode=1",
         "function 0:3:0.0 vendor=0x7A4E device=0x2000 subvendor=0x7A4E subdevice=0x0001 revision=1 model=brak "
         "bar0=mem64p:0xF0000000:0x800000 bar3=mem64p:0xF1000000:0x8000 caps=pm,msi,msix,pcie driver=brakd unit=0");
    EXPECT_EQ(Model().Spi(), nullptr);
}

// Programming mode installs the controller's size and erase operations; normal mode does not, and
// the image writes stay empty.
TEST_F(BrakGen2Test, Slots_ProgrammingModeOnly) {
    Open();
    EXPECT_EQ(Handle->Functions.GetFlashSize, &_KopGwopGetFlashSize);
    EXPECT_EQ(Handle->Functions.EraseFlashImage, &_KopGwopEraseFlashImage);
    EXPECT_EQ(Handle->Functions.WriteFlash8, nullptr);
    TearDown();
    Open("programming_mode=0");
    EXPECT_NE(Handle->Functions.GetFlashSize, &_KopGwopGetFlashSize);
    EXPECT_EQ(Handle->Functions.EraseFlashImage, nullptr);
}

TEST_F(BrakGen2Test, Read_StartWordDataAndBounds) {
    Open();
    for (uint32_t i = 0; i < 0x100; ++i) Flash().Write(0x1000 + i, static_cast<uint8_t>(i * 7 + 1));
    Flash().Write(kGen2Flash - 1, 0x5A);
    struct Case {
        uint32_t Offset, Length, Start, Status;
    } cases[] = {
        {0x1000, 4, 0x80000103, KOP_SUCCESS},
        {0x1000, 64, 0x80001003, KOP_SUCCESS},
        {0x1001, 3, 0x80000003, KOP_SUCCESS},  // dword count 0 in the start word: the controller refuses
        {0x1000, 68, 0x80001103, KOP_SUCCESS},  // a multiple of 4 above 64
        {kGen2Flash - 4, 4, 0x80000103, KOP_SUCCESS},
        {kGen2Flash, 4, 0x80000103, KOP_FLASH_READ_FAILED},  // past the flash: SPI error
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Offset + c.Length);
        std::vector<uint8_t> buffer(c.Length + 8, 0xEE);
        Spi().Starts.clear();
        const uint32_t status = _KopGwopReadFlash(Handle, c.Offset, buffer.data(), c.Length);
        ASSERT_EQ(Spi().Starts.size(), 1u);
        EXPECT_EQ(Spi().Starts[0], c.Start);
        if (c.Length % 4 != 0) {
            // The start word carries length << 6: three bytes give no dword, and the controller
            // answers a size mismatch.
            EXPECT_EQ(status, KOP_FLASH_READ_FAILED);
            continue;
        }
        EXPECT_EQ(status, c.Status);
        if (c.Status == KOP_SUCCESS) {
            EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + c.Length, Flash().begin() + c.Offset));
        }
        // Nothing lands past the caller's length.
        EXPECT_TRUE(std::all_of(buffer.begin() + c.Length, buffer.end(), [](uint8_t b) { return b == 0xEE; }));
    }
}

TEST_F(BrakGen2Test, LengthRule_RefusedWithoutTouchingController) {
    Open();
    uint8_t data[68] = {};
    EXPECT_EQ(_KopGwopReadFlash(Handle, 0, data, 65), KOP_INVALID_PARAMETER);
    EXPECT_EQ(_KopGwopWriteFlash(Handle, 0, data, 65), KOP_INVALID_PARAMETER);
    EXPECT_TRUE(Spi().Starts.empty());
    Fill(0x2000, 68, 0xFF);
    for (uint32_t i = 0; i < 68; ++i) data[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(_KopGwopWriteFlash(Handle, 0x2000, data, 68), KOP_SUCCESS);
    EXPECT_TRUE(std::equal(data, data + 68, Flash().begin() + 0x2000));
}

TEST_F(BrakGen2Test, Write_ProgramsOnlyItsBytes) {
    Open();
    Fill(0x3000, 16, 0xFF);
    const uint8_t data[] = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC};
    ASSERT_EQ(_KopGwopWriteFlash(Handle, 0x3001, data, sizeof(data)), KOP_SUCCESS);
    EXPECT_EQ(Flash()[0x3000], 0xFF);
    EXPECT_TRUE(std::equal(data, data + sizeof(data), Flash().begin() + 0x3001));
    EXPECT_EQ(Flash()[0x3007], 0xFF);  // the padding of the last dword programs nothing
    EXPECT_EQ(Spi().Starts.back(), 0xC0000003u);
}

// Every failure the controller can report, on each operation, and what stays untouched.
TEST_F(BrakGen2Test, Faults_AnswerTheirStatus) {
    using Shape = emu::EmuSpiController::FaultShape;
    enum class Op { Read, Write, Erase };
    struct Case {
        Op Operation;
        Shape Fault;
        uint32_t Status;
    } cases[] = {
        {Op::Read, Shape::Busy, KOP_FLASH_READ_FAILED},       {Op::Read, Shape::Error, KOP_FLASH_READ_FAILED},
        {Op::Read, Shape::Mismatch, KOP_FLASH_READ_FAILED},   {Op::Write, Shape::Busy, KOP_FLASH_READ_FAILED},
        {Op::Write, Shape::Error, KOP_FLASH_READ_FAILED},     {Op::Write, Shape::Mismatch, KOP_FLASH_READ_FAILED},
        {Op::Erase, Shape::Busy, KOP_FLASH_COULD_NOT_ERASED}, {Op::Erase, Shape::Error, KOP_FLASH_COULD_NOT_ERASED},
    };
    Open();
    SettleSize();
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.Operation) * 10 + static_cast<int>(c.Fault));
        Spi().PowerReset();  // a stuck controller from the previous case starts afresh
        Fill(0x5000, 0x1000, 0x11);
        SetFault(c.Fault, 1);
        uint8_t data[4] = {0, 0, 0, 0};
        uint32_t status = 0;
        switch (c.Operation) {
            case Op::Read:
                status = _KopGwopReadFlash(Handle, 0x5000, data, 4);
                break;
            case Op::Write:
                status = _KopGwopWriteFlash(Handle, 0x5000, data, 4);
                break;
            case Op::Erase:
                status = _KopGwopEraseFlashSector(Handle, 5);
                break;
        }
        EXPECT_EQ(status, c.Status);
        EXPECT_EQ(Flash()[0x5000], 0x11);
        EXPECT_EQ(Flash()[0x5FFF], 0x11);
    }
}

// The machine key's fault: the first read passes, the next one answers a size mismatch, then the
// controller is well again.
TEST_F(BrakGen2Test, FaultKey_SkipAndCount) {
    Open("programming_mode=1 spi_fault=mismatch:1@1");
    uint8_t data[4] = {};
    EXPECT_EQ(_KopGwopReadFlash(Handle, 0, data, 4), KOP_SUCCESS);
    EXPECT_EQ(_KopGwopReadFlash(Handle, 0, data, 4), KOP_FLASH_READ_FAILED);
    EXPECT_EQ(_KopGwopReadFlash(Handle, 0, data, 4), KOP_SUCCESS);
}

// A controller that is busy before anything starts: no command is given.
TEST_F(BrakGen2Test, BusyBeforeStart_NothingStarted) {
    Open("programming_mode=1 spi_busy_ms=60000");
    uint8_t data[4] = {};
    EXPECT_EQ(_KopGwopReadFlash(Handle, 0, data, 4), KOP_RESOURCE_UNAVAILABLE);
    EXPECT_EQ(_KopGwopWriteFlash(Handle, 0, data, 4), KOP_RESOURCE_UNAVAILABLE);
    EXPECT_TRUE(Spi().Starts.empty());
    Spi().BusyUntilNs = 0;
    SettleSize();
    Spi().BusyUntilNs = UINT64_MAX;
    EXPECT_EQ(_KopGwopEraseFlashSector(Handle, 0), KOP_FLASH_COULD_NOT_ERASED);
    EXPECT_TRUE(Spi().Starts.empty());
}

TEST_F(BrakGen2Test, EraseSector_LastSectorAndBeyond) {
    Open();
    SettleSize();
    const uint32_t last = kGen2Flash / 4096 - 1;
    Fill(kGen2Flash - 0x2000, 0x2000, 0x22);
    EXPECT_EQ(_KopGwopEraseFlashSector(Handle, last), KOP_SUCCESS);
    EXPECT_TRUE(std::all_of(Flash().end() - 0x1000, Flash().end(), [](uint8_t b) { return b == 0xFF; }));
    EXPECT_EQ(Flash()[kGen2Flash - 0x1001], 0x22);
    const size_t starts = Spi().Starts.size();
    EXPECT_EQ(_KopGwopEraseFlashSector(Handle, last + 1), KOP_INVALID_PARAMETER);
    EXPECT_EQ(Spi().Starts.size(), starts);
}

// The whole-flash erase through the public dispatcher: every sector in order, and a failing sector
// ends it there.
TEST_F(BrakGen2Test, EraseImage_AllSectorsStopsAtFirstFailure) {
    Open();
    SettleSize();
    Fill(0, kGen2Flash, 0x33);
    SetFault(emu::EmuSpiController::FaultShape::Error, 1, 5);
    EXPECT_EQ(KopEraseFlashImage(Handle), KOP_FLASH_COULD_NOT_ERASED);
    EXPECT_EQ(Spi().Erases, 6u);
    EXPECT_EQ(Flash()[4 * 4096], 0xFF);
    EXPECT_EQ(Flash()[5 * 4096], 0x33);
    EXPECT_EQ(Flash()[6 * 4096], 0x33);

    Spi().Erases = 0;
    EXPECT_EQ(KopEraseFlashImage(Handle), KOP_SUCCESS);
    EXPECT_EQ(Spi().Erases, kGen2Flash / 4096);
    EXPECT_TRUE(std::all_of(Flash().begin(), Flash().end(), [](uint8_t b) { return b == 0xFF; }));
}

TEST_F(BrakGen2Test, WriteSector_ErasesAndWrites64Pieces) {
    Open();
    SettleSize();
    std::vector<uint8_t> data(4096);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i ^ (i >> 8));
    Fill(7 * 4096, 4096, 0x00);  // programmed bits: only an erase lets the new data land
    EXPECT_EQ(_KopGwopWriteFlashSector(Handle, 7, data.data(), 4096), KOP_SUCCESS);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), Flash().begin() + 7 * 4096));
    EXPECT_EQ(Spi().Erases, 1u);
    EXPECT_EQ(Spi().Writes, 64u);

    EXPECT_EQ(_KopGwopWriteFlashSector(Handle, 7, nullptr, 4096), KOP_INVALID_PARAMETER);
    EXPECT_EQ(_KopGwopWriteFlashSector(Handle, 7, data.data(), 4095), KOP_INVALID_PARAMETER);
    EXPECT_EQ(Spi().Erases, 1u);

    // The fourth piece fails (the erase is the first command): the write ends there.
    SetFault(emu::EmuSpiController::FaultShape::Error, 1, 4);
    Spi().Writes = 0;
    EXPECT_EQ(_KopGwopWriteFlashSector(Handle, 7, data.data(), 4096), KOP_FLASH_READ_FAILED);
    EXPECT_EQ(Spi().Writes, 4u);
}

// Programming mode: the size slot probes the controller once per open.
TEST_F(BrakGen2Test, GetFlashSize_ProbesOncePerOpen) {
    Open();
    Spi().Reads = 0;
    uint32_t size = 0;
    ASSERT_EQ(KopGetFlashSize(Handle, &size), KOP_SUCCESS);
    EXPECT_EQ(size, kGen2Flash);
    EXPECT_EQ(Spi().Reads, 11u);
    ASSERT_EQ(KopGetFlashSize(Handle, &size), KOP_SUCCESS);
    EXPECT_EQ(size, kGen2Flash);
    EXPECT_EQ(Spi().Reads, 11u);
}

// Blank flash: the opening finds the size through the controller.
TEST_F(BrakGen2Test, BlankFlash_OpeningProbesController) {
    Open("blank=1");
    EXPECT_EQ(Spi().Reads, 11u);
    EXPECT_EQ(Handle->FlashInformation.SerialFlashSize, kGen2Flash);
}

TEST_F(BrakGen2Test, Discover_BisectionEdges) {
    Open();
    uint32_t size = 1;
    SetFault(emu::EmuSpiController::FaultShape::Error, 100);
    EXPECT_EQ(_KopGwopDiscoverFlashSize(Handle, &size), KOP_SUCCESS);  // every probe fails
    EXPECT_EQ(size, 0u);
    SetFault(emu::EmuSpiController::FaultShape::None, 0);
    EXPECT_EQ(_KopGwopDiscoverFlashSize(Handle, &size), KOP_SUCCESS);
    EXPECT_EQ(size, kGen2Flash);
    EXPECT_EQ(_KopGwopDiscoverFlashSize(Handle, nullptr), KOP_INVALID_PARAMETER);
}

// Normal mode: the firmware owns the flash and the controller refuses writes and erases.
TEST_F(BrakGen2Test, Model_NormalModeRefusesWrites) {
    Open("programming_mode=0");
    Fill(0x4000, 4, 0xFF);
    const uint8_t data[4] = {1, 2, 3, 4};
    EXPECT_EQ(_KopGwopWriteFlash(Handle, 0x4000, data, 4), KOP_FLASH_READ_FAILED);
    EXPECT_EQ(Flash()[0x4000], 0xFF);
    uint8_t read[4] = {};
    EXPECT_EQ(_KopGwopReadFlash(Handle, 0x4000, read, 4), KOP_SUCCESS);
}

}  // namespace

}  // namespace brakgen2_test
