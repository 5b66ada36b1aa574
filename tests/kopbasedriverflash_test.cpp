// Registers and flash through the base driver: the register accessors with their busy retry, the
// flash accessors at the flash's place in the register space, the dword-wise image read under
// flash ownership and the byte-wise verify, on an adapter of the test family whose base driver
// serves register transactions from the device's registers and flash (emu/devices/emuregflash.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "devices/test/testmodel.h"
#include "emubasedriver.h"
#include "emupci.h"
#include "devices/emuregflash.h"
#include "kop.h"
#include "support/testfamily.h"
#include "support/testhost.h"

namespace kopbasedriverflash_test {

namespace {

constexpr uint32_t kModule = 5;
constexpr uint32_t kSemaphore = 0x110;
constexpr uint32_t kFlashOffset = 0x100000;  // the flash's place in the register space
constexpr uint32_t kFlashSize = 0x8000;
constexpr uint16_t kChipId = 0xEF40;
constexpr const char* kMachine =
    "function 0:3:0.0 vendor=0x7A4E device=0x0E57 model=test bar0=mem32:0xF0000000:0x10000 driver=tambg "
    "nvm_size=0x8000 bd_registers=1 bd_flash_offset=0x100000 flash_semaphore=0x110\n";

uint8_t* Registers(KOP_ADAPTER_HANDLE handle) {
    return static_cast<uint8_t*>(static_cast<TestFamilyState*>(handle->FamilyState)->Registers);
}

// ---- the family side ----

int g_acquires = 0;
int g_fail_acquire_from = 0;  // non-zero: this acquire (counted from 1) and later ones fail
std::vector<uint8_t> g_progress;
void Progress(uint8_t percent) { g_progress.push_back(percent); }

uint32_t FamilyAcquire(KOP_ADAPTER_HANDLE handle, uint8_t write) {
    ++g_acquires;
    if (g_fail_acquire_from != 0 && g_acquires >= g_fail_acquire_from) return KOP_RESOURCE_BUSY;
    const uint32_t kind = write != 0 ? emu::EmuFlashSemaphore::kWrite : emu::EmuFlashSemaphore::kRead;
    KopWriteRegister32(Registers(handle) + kSemaphore, kind);
    return KopReadRegister32(Registers(handle) + kSemaphore) == kind ? KOP_SUCCESS : KOP_RESOURCE_BUSY;
}

uint32_t FamilyRelease(KOP_ADAPTER_HANDLE handle) {
    KopWriteRegister32(Registers(handle) + kSemaphore, emu::EmuFlashSemaphore::kFree);
    return KOP_SUCCESS;
}

uint32_t FamilyFlashOffset(KOP_ADAPTER_HANDLE, uint32_t* offset) {
    *offset = kFlashOffset;
    return KOP_SUCCESS;
}

class BaseDriverFlashTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_acquires = 0;
        g_fail_acquire_from = 0;
        g_progress.clear();
        Host = std::make_unique<TestHost>(kMachine);
        ASSERT_NO_FATAL_FAILURE(OpenTestFamilyAdapter(&Handle));
        Handle->FlashInformation.FlashId = kChipId;
        Handle->FlashInformation.FlashSize = kFlashSize;
        Handle->FlashInformation.SerialFlashSize = kFlashSize;
        auto& f = Handle->Functions;
        f.AcquireFlashOwnership = FamilyAcquire;
        f.ReleaseFlashOwnership = FamilyRelease;
        f.GetFlashOffset = FamilyFlashOffset;
        f.ReadFlash8 = _KopBaseDriverReadFlash8;
        f.ReadFlash16 = _KopBaseDriverReadFlash16;
        f.ReadFlash32 = _KopBaseDriverReadFlash32;
        f.WriteFlash8 = _KopBaseDriverWriteFlash8;
        f.WriteFlash16 = _KopBaseDriverWriteFlash16;
        f.WriteFlash32 = _KopBaseDriverWriteFlash32;
        for (size_t k = 0; k < Model().Nvm.size(); ++k) Model().Nvm[k] = static_cast<uint8_t>(k ^ (k >> 8));
        Driver().Requests.clear();
    }
    void TearDown() override {
        if (Handle != nullptr) KopReleaseAdapter(Handle);
        KopExitOs();
        _KopResetDebugState();
        Host.reset();
    }

    emu::EmuHost& H() { return Host->host(); }
    emu::EmuTestDeviceModel& Model() {
        auto& function = *H().Component<emu::EmuPciBus>().Find(0, 3, 0, 0);
        return static_cast<emu::EmuTestDeviceModel&>(*function.Model);
    }
    emu::EmuBaseDriverFunction& Driver() { return *H().Component<emu::EmuBaseDrivers>().Find(0, 3, 0, 0); }
    emu::EmuFlashSemaphore& Semaphore() { return *Model().FlashHardware->Semaphore; }

    std::unique_ptr<TestHost> Host;
    TestFamilyModule Family{kModule};
    KOP_ADAPTER_HANDLE Handle = nullptr;
};

// ---- registers ----

TEST_F(BaseDriverFlashTest, Registers_RegisterTransactionsReachTheDeviceRegisters) {
    ASSERT_EQ(_KopBaseDriverWriteRegister32(Handle, 0x40, 0xA5A5F00D), KOP_SUCCESS);
    EXPECT_EQ(Model().Registers[0x40], 0xA5A5F00Du);
    Model().Registers[0x44] = 0x12345678;
    uint32_t value = 0;
    ASSERT_EQ(_KopBaseDriverReadRegister32(Handle, 0x44, &value), KOP_SUCCESS);
    EXPECT_EQ(value, 0x12345678u);

    ASSERT_EQ(Driver().Requests.size(), 2u);
    for (const auto& request : Driver().Requests) {
        EXPECT_EQ(request.Configuration & 0xFFF, 0x100u);  // register transaction, module 0
        EXPECT_EQ(request.Size, 4u);
    }
    EXPECT_EQ(Driver().Requests[0].AccessCommand, KOP_BASE_DRIVER_NVM_WRITE);
    EXPECT_EQ(Driver().Requests[1].Offset, 0x44u);
}

TEST_F(BaseDriverFlashTest, Registers_BusyDriver_RetriedEvery10MillisecondsUpTo1000Tries) {
    struct Case {
        uint32_t BusyAnswers;
        uint32_t Expected;
        size_t Requests;
        uint64_t WaitedMs;
    } cases[] = {
        {0, KOP_SUCCESS, 1, 0},
        {999, KOP_SUCCESS, 1000, 9990},
        {1000, KOP_FLASH_BUSY, 1000, 9990},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.BusyAnswers);
        for (bool write : {false, true}) {
            Driver().Requests.clear();
            Driver().FailNext(c.BusyAnswers, KOP_HOST_EBUSY);
            Model().Registers[0x48] = 0x0BADF00D;
            const uint64_t before = H().NowNanoseconds();
            uint32_t value = 0;
            const uint32_t status = write ? _KopBaseDriverWriteRegister32(Handle, 0x48, 0x600DF00D)
                                          : _KopBaseDriverReadRegister32(Handle, 0x48, &value);
            EXPECT_EQ(status, c.Expected);
            EXPECT_EQ(Driver().Requests.size(), c.Requests);
            EXPECT_EQ((H().NowNanoseconds() - before) / 1000000, c.WaitedMs);
            if (c.Expected == KOP_SUCCESS) {
                EXPECT_EQ(write ? Model().Registers[0x48] : value, write ? 0x600DF00Du : 0x0BADF00Du);
            }
        }
    }
}

TEST_F(BaseDriverFlashTest, Registers_OtherDriverFailure_AnsweredAtOnce) {
    Driver().FailNext(3, KOP_HOST_EIO);
    uint32_t value = 0;
    EXPECT_EQ(_KopBaseDriverReadRegister32(Handle, 0x40, &value), KOP_IO_DRIVER_CALL_FAILED);
    EXPECT_EQ(Driver().Requests.size(), 1u);
}

// ---- flash accessors ----

TEST_F(BaseDriverFlashTest, FlashAccessors_BoundsAndAlignment_ThenTheFlashAtItsRegisterOffset) {
    struct Case {
        int Width;
        uint32_t Offset;
        uint32_t Expected;
    } cases[] = {
        {1, kFlashSize - 1, KOP_SUCCESS},
        {1, kFlashSize, KOP_INVALID_PARAMETER},
        {2, kFlashSize - 2, KOP_SUCCESS},
        {2, kFlashSize - 1, KOP_INVALID_PARAMETER},
        {2, 0x102, KOP_SUCCESS},
        {2, 0x101, KOP_SUCCESS},
        {2, 0x103, KOP_FLASH_INDEX_BAD_OUT_RANGE},  // low bits 11
        {4, kFlashSize - 4, KOP_SUCCESS},
        {4, kFlashSize, KOP_INVALID_PARAMETER},
        {4, 0xFFFFFFFC, KOP_INVALID_PARAMETER},  // does not wrap into range
        {4, 0x102, KOP_FLASH_INDEX_BAD_OUT_RANGE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.Width << " at 0x" << std::hex << c.Offset);
        Driver().Requests.clear();
        uint32_t read = 0, expected_value = 0;
        for (int k = 0; k < c.Width && c.Expected == KOP_SUCCESS; ++k) {
            expected_value |= uint32_t{Model().Nvm[c.Offset + k]} << (8 * k);
        }
        uint32_t read_status = 0, write_status = 0;
        const uint32_t written = 0xC3A55A3C & (c.Width == 4 ? 0xFFFFFFFF : (1u << (8 * c.Width)) - 1);
        if (c.Width == 1) {
            uint8_t byte = 0;
            read_status = _KopBaseDriverReadFlash8(Handle, c.Offset, &byte);
            read = byte;
            write_status = _KopBaseDriverWriteFlash8(Handle, c.Offset, static_cast<uint8_t>(written));
        } else if (c.Width == 2) {
            uint16_t word = 0;
            read_status = _KopBaseDriverReadFlash16(Handle, c.Offset, &word);
            read = word;
            write_status = _KopBaseDriverWriteFlash16(Handle, c.Offset, static_cast<uint16_t>(written));
        } else {
            read_status = _KopBaseDriverReadFlash32(Handle, c.Offset, &read);
            write_status = _KopBaseDriverWriteFlash32(Handle, c.Offset, written);
        }
        EXPECT_EQ(read_status, c.Expected);
        EXPECT_EQ(write_status, c.Expected);
        if (c.Expected != KOP_SUCCESS) {
            EXPECT_TRUE(Driver().Requests.empty());
            continue;
        }
        EXPECT_EQ(read, expected_value);
        ASSERT_EQ(Driver().Requests.size(), 2u);
        EXPECT_EQ(Driver().Requests[1].Offset, kFlashOffset + c.Offset);
        for (int k = 0; k < c.Width; ++k) {
            EXPECT_EQ(Model().Nvm[c.Offset + k], static_cast<uint8_t>(written >> (8 * k)));
        }
    }
}

TEST_F(BaseDriverFlashTest, ReadFlash32Dispatcher_UnalignedOffset_AssembledFromFourByteReads) {
    uint32_t value = 0;
    ASSERT_EQ(KopReadFlash32(Handle, 0x102, &value), KOP_SUCCESS);
    EXPECT_EQ(std::memcmp(&value, &Model().Nvm[0x102], 4), 0);
    EXPECT_EQ(Driver().Requests.size(), 4u);
}

TEST_F(BaseDriverFlashTest, FlashAccessors_NoFlashOrBadHandle_NothingSent) {
    uint8_t byte = 0;
    Handle->FlashInformation.FlashId = 0xFFFF;
    EXPECT_EQ(_KopBaseDriverReadFlash8(Handle, 0, &byte), KOP_FLASH_DOES_NOT_EXIST);
    EXPECT_EQ(_KopBaseDriverWriteFlash8(nullptr, 0, 0), KOP_ADAPTER_HANDLE_INVALID);
    EXPECT_TRUE(Driver().Requests.empty());
}

// ---- image read ----

TEST_F(BaseDriverFlashTest, ReadFlashImage_SizeQueries_ThenTheWholeFlashUnderReadOwnership) {
    std::vector<uint8_t> buffer(kFlashSize + 4);
    uint32_t length = kFlashSize - 4;
    EXPECT_EQ(_KopBaseDriverReadFlashImage(Handle, buffer.data(), &length, nullptr), KOP_NOT_ENOUGH_SPACE);
    EXPECT_EQ(length, kFlashSize);
    length = kFlashSize + 4;
    EXPECT_EQ(_KopBaseDriverReadFlashImage(Handle, buffer.data(), &length, nullptr), KOP_INVALID_PARAMETER);
    EXPECT_EQ(length, kFlashSize);  // the serial flash size
    EXPECT_TRUE(Driver().Requests.empty());

    const uint64_t before = H().NowNanoseconds();
    ASSERT_EQ(_KopBaseDriverReadFlashImage(Handle, buffer.data(), &length, Progress), KOP_SUCCESS);
    EXPECT_TRUE(std::equal(Model().Nvm.begin(), Model().Nvm.end(), buffer.begin()));
    EXPECT_EQ(Driver().Requests.size(), kFlashSize / 4);
    // 8,192 words: ownership given back for 5 ms after 4,096 of them.
    EXPECT_EQ(Semaphore().History, (std::vector<uint32_t>{1, 0, 1, 0}));
    EXPECT_EQ(g_progress, (std::vector<uint8_t>{50}));
    EXPECT_EQ((H().NowNanoseconds() - before) / 1000000, 5u);
    EXPECT_EQ(Handle->FlashInformation.ReadOwnershipHeld, 0);

    EXPECT_EQ(_KopBaseDriverReadFlashImage(Handle, nullptr, &length, nullptr), KOP_INVALID_PARAMETER);
}

TEST_F(BaseDriverFlashTest, ReadFlashData_WholeDwords_EndsAtTheFlashSize) {
    std::vector<uint32_t> words(4, 0xEEEEEEEE);
    ASSERT_EQ(_KopDravoBaseDriverReadFlashData(Handle, 0x10, 6, words.data(), nullptr), KOP_SUCCESS);
    EXPECT_EQ(std::memcmp(words.data(), &Model().Nvm[0x10], 8), 0);  // two whole dwords
    EXPECT_EQ(words[2], 0xEEEEEEEEu);

    // A serial flash larger than the part the handle knows: the read stops at the flash size.
    Handle->FlashInformation.SerialFlashSize = 2 * kFlashSize;
    words.assign(4, 0xEEEEEEEE);
    EXPECT_EQ(_KopDravoBaseDriverReadFlashData(Handle, kFlashSize - 8, 16, words.data(), nullptr), KOP_SUCCESS);
    EXPECT_EQ(words[2], 0xEEEEEEEEu);
    EXPECT_EQ(_KopDravoBaseDriverReadFlashData(Handle, kFlashSize, 4, words.data(), nullptr),
              KOP_FLASH_INDEX_BAD_OUT_RANGE);
    EXPECT_EQ(_KopDravoBaseDriverReadFlashData(Handle, 2 * kFlashSize - 4, 8, words.data(), nullptr),
              KOP_INVALID_PARAMETER);
    EXPECT_EQ(Semaphore().Held, emu::EmuFlashSemaphore::kFree);
}

TEST_F(BaseDriverFlashTest, ReadFlashData_OwnershipLostInThePause_StopsWithItsStatus) {
    g_fail_acquire_from = 2;
    std::vector<uint32_t> words(kFlashSize / 4);
    ASSERT_EQ(KopOpenDebugLogFile("debug.log"), KOP_SUCCESS);
    KopSetDebugPrintMask(0x800000);
    EXPECT_EQ(_KopDravoBaseDriverReadFlashData(Handle, 0, kFlashSize, words.data(), nullptr), KOP_RESOURCE_BUSY);
    KopCloseDebugLogFile();
    EXPECT_NE(H().FileContents("debug.log").find(": Lost flash access!\n"), std::string::npos);
    EXPECT_EQ(Driver().Requests.size(), 4096u);
    EXPECT_EQ(Semaphore().Held, emu::EmuFlashSemaphore::kFree);
    EXPECT_EQ(Handle->FlashInformation.ReadOwnershipHeld, 0);
}

TEST_F(BaseDriverFlashTest, ReadFlashData_FamilyWithoutOwnership_ReadsWithoutIt) {
    Handle->Functions.AcquireFlashOwnership = nullptr;
    Handle->Functions.ReleaseFlashOwnership = nullptr;
    std::vector<uint32_t> words(2);
    EXPECT_EQ(_KopDravoBaseDriverReadFlashData(Handle, 0, 8, words.data(), nullptr), KOP_SUCCESS);
    EXPECT_EQ(std::memcmp(words.data(), Model().Nvm.data(), 8), 0);
}

// ---- verify ----

TEST_F(BaseDriverFlashTest, VerifyFlash_ComparesEveryByte_FirstDifferenceReported) {
    std::vector<uint8_t> image(Model().Nvm);
    uint32_t bad = 0xFFFFFFFF;
    ASSERT_EQ(_KopBaseDriverVerifyFlash(Handle, 0, image.data(), kFlashSize, &bad, Progress), KOP_SUCCESS);
    EXPECT_EQ(bad, 0xFFFFFFFFu);
    EXPECT_EQ(g_progress.size(), 33u);  // every 1,000 bytes
    EXPECT_EQ(g_progress[1], 3);        // 1,000 of 32,768
    // 32,768 bytes: ownership paused after each 4,096.
    EXPECT_EQ(Semaphore().Grants, 8u);
    EXPECT_EQ(Semaphore().Held, emu::EmuFlashSemaphore::kFree);

    image[0x1234] ^= 1;
    EXPECT_EQ(_KopBaseDriverVerifyFlash(Handle, 0, image.data(), kFlashSize, &bad, nullptr), KOP_FLASH_IMAGE_BAD);
    EXPECT_EQ(bad, 0x1234u);

    Driver().FailNext(1, KOP_HOST_EIO);
    EXPECT_EQ(_KopBaseDriverVerifyFlash(Handle, 0, image.data(), kFlashSize, &bad, nullptr), KOP_FLASH_READ_FAILED);
    EXPECT_EQ(bad, 0u);
}

TEST_F(BaseDriverFlashTest, VerifyFlash_ImageOneByteShort_Answers1WithoutReading) {
    std::vector<uint8_t> image(kFlashSize - 1);
    uint32_t bad = 0;
    EXPECT_EQ(_KopBaseDriverVerifyFlash(Handle, 0, image.data(), kFlashSize - 1, &bad, nullptr), KOP_INVALID_PARAMETER);
    EXPECT_TRUE(Driver().Requests.empty());
    EXPECT_EQ(Semaphore().Grants, 0u);
}

}  // namespace

}  // namespace kopbasedriverflash_test
