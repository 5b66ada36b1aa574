// Flash dispatchers (ownership bookkeeping, information fall-backs, byte-wise reads, module number
// checks, the refused chip, verification) and the register flash interface, on an adapter of the
// test family whose "model=test" device carries a register flash interface and an ownership
// semaphore (emu/devices/emuregflash.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "devices/test/testmodel.h"
#include "emupci.h"
#include "devices/emuregflash.h"
#include "kop.h"
#include "support/loglines.h"
#include "support/testfamily.h"
#include "support/testhost.h"

namespace kopflashdisp_test {

namespace {

constexpr uint32_t kModule = 3;
// Register offsets within the device's memory window. They are repeated as text in kMachine, as is
// kFlashSize, so a change here needs the same change there.
constexpr uint32_t kControl = 0x100, kData = 0x104, kCount = 0x108, kSemaphore = 0x110;
constexpr uint32_t kFlashSize = 0x10000;
constexpr uint16_t kChipId = 0xEF40;
// The device sits at 0:3:0.0, the address Model() looks up, and model=test is what makes the cast
// there valid.
constexpr const char* kMachine =
    "function 0:3:0.0 vendor=0x7A4E device=0x0E57 model=test bar0=mem32:0xF0000000:0x10000 driver=tambg "
    "regflash=0x100:0x104:0x108 regflash_size=0x10000 flash_semaphore=0x110\n";

// ---- the family side: ownership through the device's semaphore ----

uint8_t* Registers(KOP_ADAPTER_HANDLE handle) {
    return static_cast<uint8_t*>(static_cast<TestFamilyState*>(handle->FamilyState)->Registers);
}

// Asks by writing the wanted kind and then reads the semaphore back: the flash is owned if the
// same kind is read. When the device does not grant the request, another value comes back and the
// answer is KOP_RESOURCE_BUSY.
uint32_t FamilyAcquire(KOP_ADAPTER_HANDLE handle, uint8_t write) {
    const uint32_t kind = write != 0 ? emu::EmuFlashSemaphore::kWrite : emu::EmuFlashSemaphore::kRead;
    KopWriteRegister32(Registers(handle) + kSemaphore, kind);
    return KopReadRegister32(Registers(handle) + kSemaphore) == kind ? KOP_SUCCESS : KOP_RESOURCE_BUSY;
}

// Reads back in the same way, so a release the device ignored is reported as busy and not taken
// for done.
uint32_t FamilyRelease(KOP_ADAPTER_HANDLE handle) {
    KopWriteRegister32(Registers(handle) + kSemaphore, emu::EmuFlashSemaphore::kFree);
    return KopReadRegister32(Registers(handle) + kSemaphore) == emu::EmuFlashSemaphore::kFree ? KOP_SUCCESS
                                                                                              : KOP_RESOURCE_BUSY;
}

// ---- small family slots whose answers a test sets ----

struct FamilyAnswers {
    uint32_t Status = KOP_SUCCESS;
    uint32_t Size = 0;
    int Calls = 0;
    std::vector<uint32_t> Arguments;
};
// Global because the family slots are plain function pointers and cannot carry a test's state;
// SetUp clears it so nothing leaks from one test into the next.
FamilyAnswers g_family;

// Writes the size even when it answers a failure, so a test can see whether the dispatcher lets
// both through.
uint32_t FamilyGetFlashSize(KOP_ADAPTER_HANDLE, uint32_t* size) {
    ++g_family.Calls;
    *size = g_family.Size;
    return g_family.Status;
}

// Flash bytes 0x10 + k, a failure at g_failing_byte.
uint32_t g_failing_byte = 0xFFFFFFFF;
// The offset is recorded before the failure is decided, so a failing read counts as a read.
uint32_t FamilyReadFlash8(KOP_ADAPTER_HANDLE, uint32_t offset, uint8_t* value) {
    g_family.Arguments.push_back(offset);
    if (offset == g_failing_byte) return KOP_FLASH_READ_FAILED;
    *value = static_cast<uint8_t>(0x10 + offset);
    return KOP_SUCCESS;
}
// The marker value is stored on success alone. After a failure, a changed value must therefore
// come from the dispatcher's byte-wise path.
uint32_t FamilyReadFlash32(KOP_ADAPTER_HANDLE, uint32_t, uint32_t* value) {
    ++g_family.Calls;
    if (g_family.Status == KOP_SUCCESS) *value = 0xDEADDEAD;
    return g_family.Status;
}
uint32_t FamilyReadFlash16(KOP_ADAPTER_HANDLE, uint32_t, uint16_t* value) {
    ++g_family.Calls;
    if (g_family.Status == KOP_SUCCESS) *value = 0xDEAD;
    return g_family.Status;
}

uint32_t FamilyRecordModule(KOP_ADAPTER_HANDLE, uint32_t module) {
    g_family.Arguments.push_back(module);
    return g_family.Status;
}

std::vector<uint8_t> g_progress;
// Callback without a context argument, hence the global list that collects the percentages in
// order.
void Progress(uint8_t percent) { g_progress.push_back(percent); }

class FlashTest : public ::testing::Test {
protected:
    // The host must exist before the adapter is opened on it, and the adapter before its handle
    // can be filled. The flash fields and the two ownership slots are then set by hand, which
    // gives every test the same chip id, size and register offsets to start from.
    void SetUp() override {
        g_family = {};
        g_failing_byte = 0xFFFFFFFF;
        g_progress.clear();
        Host = std::make_unique<TestHost>(kMachine);
        ASSERT_NO_FATAL_FAILURE(OpenTestFamilyAdapter(&Handle));
        KOP_FLASH_INFORMATION& info = Handle->FlashInformation;
        info.FlashId = kChipId;
        info.FlashSize = kFlashSize;
        info.SerialFlashSize = kFlashSize;
        info.RegisterInterfaceControl = kControl;
        info.RegisterInterfaceData = kData;
        info.RegisterInterfaceCount = kCount;
        Handle->Functions.AcquireFlashOwnership = FamilyAcquire;
        Handle->Functions.ReleaseFlashOwnership = FamilyRelease;
    }
    // Undone in the reverse order: adapter, OS layer, debug state and last the host that the
    // earlier steps still run on. Handle can be null here when opening the adapter failed in
    // SetUp.
    void TearDown() override {
        if (Handle != nullptr) KopReleaseAdapter(Handle);
        KopExitOs();
        _KopResetDebugState();
        Host.reset();
    }

    emu::EmuTestDeviceModel& Model() {
        // Bus, device and function of the line in kMachine. The references below stay usable as
        // long as Host does.
        auto& function = *Host->host().Component<emu::EmuPciBus>().Find(0, 3, 0, 0);
        return static_cast<emu::EmuTestDeviceModel&>(*function.Model);
    }
    emu::EmuFlashSemaphore& Semaphore() { return *Model().FlashHardware->Semaphore; }
    emu::EmuRegisterFlash& Interface() { return *Model().FlashHardware->RegisterFlash; }
    // These flags are the library's own record of ownership, while Semaphore().Held is the
    // device's. The tests compare both, since a fault in one need not show in the other.
    uint8_t ReadHeld() const { return Handle->FlashInformation.ReadOwnershipHeld; }
    uint8_t WriteHeld() const { return Handle->FlashInformation.WriteOwnershipHeld; }

    // Debug lines of the categories in mask, written to a log file.
    void StartLog(uint32_t mask) { Log_.Start(Host->host(), mask); }
    // The lines written since StartLog, without their prefixes and the file's banners.
    std::vector<std::string> LogLines() { return Log_.Lines(Host->host()); }

    std::unique_ptr<TestHost> Host;
    TestFamilyModule Family{kModule};
    KOP_ADAPTER_HANDLE Handle = nullptr;
    DebugLogCapture Log_;
};

// ---- flash ownership ----

TEST_F(FlashTest, AcquireFlashOwnership_ReadThenWrite_GivesReadBackFirstThenHoldsWrite) {
    StartLog(KOP_DEBUG_FLASH | KOP_DEBUG_SDK_FUNCTION);
    ASSERT_EQ(KopAcquireFlashOwnership(Handle, 0), KOP_SUCCESS);
    EXPECT_EQ(ReadHeld(), 1);
    EXPECT_EQ(WriteHeld(), 0);

    // Asking for write while read is held is not an upgrade in place: the read ownership is
    // released first, so for a moment nobody owns the flash.
    ASSERT_EQ(KopAcquireFlashOwnership(Handle, 1), KOP_SUCCESS);
    EXPECT_EQ(ReadHeld(), 0);
    EXPECT_EQ(WriteHeld(), 1);
    EXPECT_EQ(Semaphore().Held, emu::EmuFlashSemaphore::kWrite);

    ASSERT_EQ(KopReleaseFlashOwnership(Handle), KOP_SUCCESS);
    EXPECT_EQ(ReadHeld(), 0);
    EXPECT_EQ(WriteHeld(), 0);
    // The values written to the semaphore in order: read (1), free (0) from the change of kind,
    // write (2), free (0) from the final release.
    EXPECT_EQ(Semaphore().History, (std::vector<uint32_t>{1, 0, 2, 0}));
    // The first release entry follows the warning because the second acquire calls the public
    // release function itself; the last entry is the test's own call.
    EXPECT_EQ(LogLines(), (std::vector<std::string>{
                              "Entering KopAcquireFlashOwnership",
                              "Entering KopAcquireFlashOwnership",
                              "Warning! Trying to reacquire FLASH ownership!",
                              "Entering KopReleaseFlashOwnership",
                              "Entering KopReleaseFlashOwnership",
                          }));
}

TEST_F(FlashTest, AcquireFlashOwnership_SameKindTwice_WarnsWithoutAskingTheFamily_OneReleaseGivesItBack) {
    ASSERT_EQ(KopAcquireFlashOwnership(Handle, 1), KOP_SUCCESS);
    StartLog(KOP_DEBUG_FLASH);
    // The second request succeeds from the flag alone. The device sees one grant and no denial, so
    // the family was not asked again.
    EXPECT_EQ(KopAcquireFlashOwnership(Handle, 1), KOP_SUCCESS);
    EXPECT_EQ(Semaphore().Grants, 1u);
    EXPECT_EQ(Semaphore().Denials, 0u);

    // Not nested: the first release gives it back, the second only warns.
    EXPECT_EQ(KopReleaseFlashOwnership(Handle), KOP_SUCCESS);
    EXPECT_EQ(Semaphore().Held, emu::EmuFlashSemaphore::kFree);
    EXPECT_EQ(KopReleaseFlashOwnership(Handle), KOP_SUCCESS);
    EXPECT_EQ(Semaphore().Releases, 1u);
    EXPECT_EQ(LogLines(), (std::vector<std::string>{
                              "Warning! Trying to reacquire FLASH ownership!",
                              "Warning! Trying to release FLASH ownership that was not acquired!",
                          }));
}

TEST_F(FlashTest, FlashOwnership_FamilyFails_FlagsStayAsTheyWere) {
    // Makes the device refuse the request. The flag may be set after the family's success and not
    // before, or a later release would give back something never owned.
    Semaphore().FirmwareHolds = true;
    EXPECT_EQ(KopAcquireFlashOwnership(Handle, 0), KOP_RESOURCE_BUSY);
    EXPECT_EQ(ReadHeld(), 0);
    Semaphore().FirmwareHolds = false;

    ASSERT_EQ(KopAcquireFlashOwnership(Handle, 0), KOP_SUCCESS);
    // The device ignores one release. The flag has to stay 1 after the busy answer, because a
    // cleared flag would make the next release stop at its warning and leave the device locked.
    // The retry succeeds and clears it.
    Semaphore().IgnoreReleaseCount = 1;
    EXPECT_EQ(KopReleaseFlashOwnership(Handle), KOP_RESOURCE_BUSY);
    EXPECT_EQ(ReadHeld(), 1);
    EXPECT_EQ(KopReleaseFlashOwnership(Handle), KOP_SUCCESS);
    EXPECT_EQ(ReadHeld(), 0);
}

TEST_F(FlashTest, FlashOwnership_FamilyWithoutIt_AnswersNotImplemented_NothingHeld) {
    Handle->Functions.AcquireFlashOwnership = nullptr;
    Handle->Functions.ReleaseFlashOwnership = nullptr;
    EXPECT_EQ(KopAcquireFlashOwnership(Handle, 1), KOP_NOT_IMPLEMENTED);
    EXPECT_EQ(WriteHeld(), 0);
    // Nothing is held, so the release succeeds without needing the family's slot.
    EXPECT_EQ(KopReleaseFlashOwnership(Handle), KOP_SUCCESS);

    EXPECT_EQ(KopAcquireFlashOwnership(nullptr, 1), KOP_ADAPTER_HANDLE_INVALID);
    EXPECT_EQ(KopReleaseFlashOwnership(nullptr), KOP_ADAPTER_HANDLE_INVALID);
}

// ---- information fall-backs ----

TEST_F(FlashTest, GetFlashSize_FamilySilentOrMissing_AnswersFromTheHandle) {
    // The handle's size is used when the slot is empty or answers KOP_NOT_IMPLEMENTED; other
    // failures are passed on. The chip ids 0xFFFF and 0x0000 stand for no flash, which changes the
    // status but not the size that is written.
    struct Case {
        bool Slot;
        uint32_t FamilyStatus;
        uint16_t FlashId;
        uint32_t Expected;
        uint32_t Size;
    } cases[] = {
        {true, KOP_SUCCESS, kChipId, KOP_SUCCESS, 0x2000},                      // the family's answer
        {true, KOP_FLASH_READ_FAILED, kChipId, KOP_FLASH_READ_FAILED, 0x2000},  // its failure as well
        {true, KOP_NOT_IMPLEMENTED, kChipId, KOP_SUCCESS, kFlashSize},          // the handle's size
        {false, 0, kChipId, KOP_SUCCESS, kFlashSize},                           // no slot: the same
        {false, 0, 0xFFFF, KOP_FLASH_DOES_NOT_EXIST, kFlashSize},               // no flash: size still written
        {true, KOP_NOT_IMPLEMENTED, 0x0000, KOP_FLASH_DOES_NOT_EXIST, kFlashSize},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "slot " << c.Slot << " status " << std::hex << c.FamilyStatus << " id "
                                        << c.FlashId);
        g_family = {c.FamilyStatus, 0x2000};
        Handle->Functions.GetFlashSize = c.Slot ? FamilyGetFlashSize : nullptr;
        Handle->FlashInformation.FlashId = c.FlashId;
        uint32_t size = 0;
        EXPECT_EQ(KopGetFlashSize(Handle, &size), c.Expected);
        EXPECT_EQ(size, c.Size);
    }
    EXPECT_EQ(KopGetFlashSize(Handle, nullptr), KOP_INVALID_PARAMETER);
    // Both arguments are bad here, and the answer shows that the handle is checked before the
    // pointer.
    EXPECT_EQ(KopGetFlashSize(nullptr, nullptr), KOP_ADAPTER_HANDLE_INVALID);
}

TEST_F(FlashTest, FlashChipIdAndInformation_NoFamilyAnswer_CopiedFromTheHandleUnlessThereIsNoFlash) {
    uint16_t id = 0;
    EXPECT_EQ(KopGetFlashChipId(Handle, &id), KOP_SUCCESS);
    EXPECT_EQ(id, kChipId);
    KOP_FLASH_INFORMATION info{};
    EXPECT_EQ(KopGetFlashInfoStructure(Handle, &info), KOP_SUCCESS);
    // A comparison of the raw bytes, so the structure has to be copied as a whole.
    EXPECT_EQ(std::memcmp(&info, &Handle->FlashInformation, sizeof(info)), 0);

    // 0x9090 is another id that means no flash. The calls then differ: the structure is left
    // untouched, while the chip id and the serial flash size are written in spite of the failure
    // status.
    Handle->FlashInformation.FlashId = 0x9090;
    Handle->FlashInformation.SerialFlashSize = 0x8000;
    KOP_FLASH_INFORMATION untouched{};
    EXPECT_EQ(KopGetFlashInfoStructure(Handle, &untouched), KOP_FLASH_DOES_NOT_EXIST);
    EXPECT_EQ(untouched.FlashSize, 0u);
    EXPECT_EQ(KopGetFlashChipId(Handle, &id), KOP_FLASH_DOES_NOT_EXIST);
    EXPECT_EQ(id, 0x9090);
    uint32_t size = 0;
    EXPECT_EQ(KopGetSerialFlashSize(Handle, &size), KOP_FLASH_DOES_NOT_EXIST);
    EXPECT_EQ(size, 0x8000u);
    EXPECT_EQ(KopGetSerialFlashSize(nullptr, &size), KOP_SUCCESS);  // its bad-handle answer
}

// ---- byte-wise 16- and 32-bit reads ----

TEST_F(FlashTest, ReadFlash32_FamilyAnswers_ByteWiseOnlyForOutOfRange) {
    // Reading at 0x10 byte by byte gives 0x20, 0x21, 0x22 and 0x23, put together as 0x23222120.
    // With byte 0x12 failing, three reads are made and the caller's 0x55555555 survives, so the
    // value is stored after the last byte has succeeded.
    struct Case {
        uint32_t FamilyStatus;
        uint32_t FailingByte;
        uint32_t Expected;
        uint32_t Value;
        size_t ByteReads;
    } cases[] = {
        {KOP_FLASH_INDEX_BAD_OUT_RANGE, 0xFFFFFFFF, KOP_SUCCESS, 0x23222120, 4},      // lowest byte first
        {KOP_FLASH_INDEX_BAD_OUT_RANGE, 0x12, KOP_FLASH_READ_FAILED, 0x55555555, 3},  // third byte fails
        {KOP_NOT_IMPLEMENTED, 0xFFFFFFFF, KOP_NOT_IMPLEMENTED, 0x55555555, 0},        // passed on, no fall-back
        {KOP_FLASH_READ_FAILED, 0xFFFFFFFF, KOP_FLASH_READ_FAILED, 0x55555555, 0},
        {KOP_SUCCESS, 0xFFFFFFFF, KOP_SUCCESS, 0xDEADDEAD, 0},
    };
    Handle->Functions.ReadFlash32 = FamilyReadFlash32;
    Handle->Functions.ReadFlash8 = FamilyReadFlash8;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.FamilyStatus << " failing " << c.FailingByte);
        // Sets the status and also empties the list of offsets, which the count of byte reads
        // depends on.
        g_family = {c.FamilyStatus};
        g_failing_byte = c.FailingByte;
        uint32_t value = 0x55555555;
        EXPECT_EQ(KopReadFlash32(Handle, 0x10, &value), c.Expected);
        EXPECT_EQ(value, c.Value);
        EXPECT_EQ(g_family.Arguments.size(), c.ByteReads);
    }
}

TEST_F(FlashTest, ReadFlash16_OutOfRange_TwoBytesLittleEndian_EmptySlotNotImplemented) {
    uint16_t value = 0;
    EXPECT_EQ(KopReadFlash16(Handle, 0, &value), KOP_NOT_IMPLEMENTED);
    Handle->Functions.ReadFlash16 = FamilyReadFlash16;
    Handle->Functions.ReadFlash8 = FamilyReadFlash8;
    g_family.Status = KOP_FLASH_INDEX_BAD_OUT_RANGE;
    // An odd offset is fine for the byte-wise path: 0x41 gives 0x51 and 0x42 gives 0x52, so the
    // value is 0x5251.
    EXPECT_EQ(KopReadFlash16(Handle, 0x41, &value), KOP_SUCCESS);
    EXPECT_EQ(value, 0x5251);
    EXPECT_EQ(g_family.Arguments, (std::vector<uint32_t>{0x41, 0x42}));
    EXPECT_EQ(KopReadFlash16(Handle, 0, nullptr), KOP_INVALID_PARAMETER);
    EXPECT_EQ(KopReadFlash16(nullptr, 0, &value), KOP_ADAPTER_HANDLE_INVALID);
}

// ---- module numbers ----

TEST_F(FlashTest, ModuleDispatchers_Module38AndAbove39Refused_BeforeTheFamily) {
    Handle->Functions.IsFlashModuleSupported = [](KOP_ADAPTER_HANDLE, uint32_t module) {
        g_family.Arguments.push_back(module);
        return true;
    };
    Handle->Functions.IsFlashModuleSigned = Handle->Functions.IsFlashModuleSupported;
    Handle->Functions.GetFlashModuleSize = [](KOP_ADAPTER_HANDLE, uint32_t module, uint32_t*) {
        return FamilyRecordModule(nullptr, module);
    };
    Handle->Functions.GetFlashModuleOffset = Handle->Functions.GetFlashModuleSize;
    Handle->Functions.GetFlashModulePointer = [](KOP_ADAPTER_HANDLE, uint32_t module, uint8_t*) {
        return FamilyRecordModule(nullptr, module);
    };
    Handle->Functions.GetFlashModuleSizeFromBuffer = [](KOP_ADAPTER_HANDLE, uint32_t module, uint8_t*, uint32_t,
                                                        uint32_t*) { return FamilyRecordModule(nullptr, module); };
    Handle->Functions.UpdateModuleChecksum = FamilyRecordModule;
    // A value no dispatcher would choose by itself, so seeing it proves that the family's answer
    // was passed on.
    g_family.Status = 0x77;

    // The values lie around the edges: 37 is the last of the plain range, 38 is a gap, 39 is
    // accepted again and 40 is refused, as is the largest number.
    for (uint32_t module : {0u, 37u, 38u, 39u, 40u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(module);
        const bool accepted = module <= 37 || module == 39;
        const uint32_t expected = accepted ? 0x77 : KOP_INVALID_PARAMETER;
        g_family.Arguments.clear();
        uint32_t value = 0;
        uint8_t byte = 0;
        EXPECT_EQ(KopIsFlashModuleSupported(Handle, module), accepted);
        EXPECT_EQ(KopIsFlashModuleSigned(Handle, module), accepted);
        EXPECT_EQ(KopGetFlashModuleSize(Handle, module, &value), expected);
        EXPECT_EQ(KopGetFlashModuleOffset(Handle, module, &value), expected);
        EXPECT_EQ(KopGetFlashModulePointer(Handle, module, &byte), expected);
        EXPECT_EQ(KopGetFlashModuleSizeFromBuffer(Handle, module, &byte, 1, &value), expected);
        EXPECT_EQ(KopUpdateModuleChecksum(Handle, module), expected);
        // Seven dispatchers are called per module: an accepted number reaches the family once from
        // each, a refused one from none.
        EXPECT_EQ(g_family.Arguments.size(), accepted ? 7u : 0u);
    }
    EXPECT_FALSE(KopIsFlashModuleSupported(nullptr, 1));
    uint32_t value = 0;
    EXPECT_EQ(KopGetFlashModuleSize(nullptr, 1, &value), KOP_ADAPTER_HANDLE_INVALID);
    Handle->Functions.GetFlashModuleSize = nullptr;
    EXPECT_EQ(KopGetFlashModuleSize(Handle, 1, &value), KOP_NOT_IMPLEMENTED);
}

TEST_F(FlashTest, ReadFlashModule_UnsupportedModule_LogsAndAnswers201F) {
    uint8_t buffer[4];
    StartLog(KOP_DEBUG_FLASH);
    // Support is checked first, before the buffer and length and before the family's read slot.
    // The calls below walk through this order: once the module is supported, a zero length or null
    // buffer is refused, and with good arguments the empty slot answers.
    EXPECT_EQ(KopReadFlashModule(Handle, 5, 0, buffer, 4), KOP_MODULE_DOES_NOT_SUPPORT_DEVICE);
    EXPECT_EQ(LogLines(), (std::vector<std::string>{"Error: FLASH Module 5 is not supported by this device."}));

    Handle->Functions.IsFlashModuleSupported = [](KOP_ADAPTER_HANDLE, uint32_t) { return true; };
    EXPECT_EQ(KopReadFlashModule(Handle, 5, 0, buffer, 0), KOP_INVALID_PARAMETER);
    EXPECT_EQ(KopReadFlashModule(Handle, 5, 0, nullptr, 4), KOP_INVALID_PARAMETER);
    EXPECT_EQ(KopReadFlashModule(Handle, 5, 0, buffer, 4), KOP_NOT_IMPLEMENTED);
}

// ---- the refused chip and the flash information of writes ----

TEST_F(FlashTest, EraseFlashRegion_ChipWithLimit_EndsAt128KiB) {
    Handle->Functions.EraseFlashRegion = [](KOP_ADAPTER_HANDLE, uint32_t offset, uint32_t length) {
        g_family.Arguments = {offset, length};
        return KOP_SUCCESS;
    };
    // With chip id 0x0120 a region may end at 0x20000 exactly: 0x1F000 + 0x1000 fits, one byte
    // more does not. 0x1000 + 0xFFFFF001 would be 1 in 32 bits and seem to fit, so the end must be
    // computed without wrapping.
    struct Case {
        uint16_t FlashId;
        uint32_t Offset, Length, Expected;
    } cases[] = {
        {0x0120, 0x1F000, 0x1000, KOP_SUCCESS},
        {0x0120, 0x1F000, 0x1001, KOP_FLASH_INDEX_BAD_OUT_RANGE},
        {0x0120, 0x1000, 0xFFFFF001, KOP_FLASH_INDEX_BAD_OUT_RANGE},  // the sum does not wrap
        {kChipId, 0x1F000, 0x1001, KOP_SUCCESS},
        {0xFFFF, 0, 0x1000, KOP_FLASH_DOES_NOT_EXIST},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.FlashId << " " << c.Offset << "+" << c.Length);
        Handle->FlashInformation.FlashId = c.FlashId;
        g_family.Arguments.clear();
        EXPECT_EQ(KopEraseFlashRegion(Handle, c.Offset, c.Length), c.Expected);
        // A refused region must not reach the family, since an erase cannot be taken back.
        EXPECT_EQ(g_family.Arguments.empty(), c.Expected != KOP_SUCCESS);
    }
}

TEST_F(FlashTest, UpdateFlashModule_RefusedChipAndMissingFlash_BeforeTheFamily_OffsetZeroOtherwise) {
    Handle->Functions.UpdateFlashModule = [](KOP_ADAPTER_HANDLE, uint32_t module, uint32_t offset, uint8_t*,
                                             uint32_t length) {
        g_family.Arguments = {module, offset, length};
        return KOP_SUCCESS;
    };
    uint8_t image[8] = {};
    // This chip id is refused for module updates as such, whatever the length, unlike the region
    // erase, which merely limits it.
    Handle->FlashInformation.FlashId = 0x0120;
    EXPECT_EQ(KopUpdateFlashModule(Handle, 1, image, 8), KOP_FLASH_CHIP_NOT_SUPPORTED_FUNCTION);
    EXPECT_EQ(KopUpdateFlashModuleEx(Handle, 1, image, 8, 0), KOP_FLASH_CHIP_NOT_SUPPORTED_FUNCTION);
    // Another id that counts as no flash.
    Handle->FlashInformation.FlashId = 0xE700;
    EXPECT_EQ(KopUpdateFlashModule(Handle, 1, image, 8), KOP_FLASH_DOES_NOT_EXIST);
    EXPECT_TRUE(g_family.Arguments.empty());

    Handle->FlashInformation.FlashId = kChipId;
    EXPECT_EQ(KopUpdateFlashModule(Handle, 39, image, 8), KOP_SUCCESS);
    // The plain update has no offset argument, so the family gets module 39, offset 0 and length
    // 8.
    EXPECT_EQ(g_family.Arguments, (std::vector<uint32_t>{39, 0, 8}));
    EXPECT_EQ(KopUpdateFlashModule(Handle, 38, image, 8), KOP_INVALID_PARAMETER);
    EXPECT_EQ(KopUpdateFlashModuleEx(Handle, 1, image, 8, 0), KOP_NOT_IMPLEMENTED);
}

TEST_F(FlashTest, WriteSharedFlashImageEx_NullImage_RefusedWithoutProgress_SuccessEndsAt100) {
    // Reports 50 on its own, so the list of percentages shows which reports come from the family
    // and which from the dispatcher.
    Handle->Functions.WriteSharedFlashImageEx = [](KOP_ADAPTER_HANDLE, uint8_t*, uint32_t, uint32_t flags,
                                                   KOP_PROGRESS_CALLBACK progress) {
        g_family.Arguments.push_back(flags);
        progress(50);
        return g_family.Status;
    };
    EXPECT_EQ(KopWriteSharedFlashImageEx(Handle, nullptr, 16, 0, Progress), KOP_INVALID_PARAMETER);
    EXPECT_TRUE(g_progress.empty());
    EXPECT_TRUE(g_family.Arguments.empty());

    uint8_t image[16] = {};
    // The plain call has no flags argument and arrives in the family's Ex slot with flags 0.
    EXPECT_EQ(KopWriteSharedFlashImage(Handle, image, 16, Progress), KOP_SUCCESS);
    // 50 is the family's report; the dispatcher adds 100 after success. On failure that last
    // report is left out, so a caller can never see 100 for a write that did not succeed.
    EXPECT_EQ(g_progress, (std::vector<uint8_t>{50, 100}));
    EXPECT_EQ(g_family.Arguments, (std::vector<uint32_t>{0}));

    g_progress.clear();
    g_family.Status = KOP_FLASH_IMAGE_BAD;
    EXPECT_EQ(KopWriteSharedFlashImageEx(Handle, image, 16, 4, Progress), KOP_FLASH_IMAGE_BAD);
    EXPECT_EQ(g_progress, (std::vector<uint8_t>{50}));

    Handle->FlashInformation.FlashId = 0x0120;
    EXPECT_EQ(KopWriteSharedFlashImageEx(Handle, image, 16, 0, Progress), KOP_FLASH_CHIP_NOT_SUPPORTED_FUNCTION);
}

// ---- verification ----

TEST_F(FlashTest, VerifyNvm_NoModuleVerify_WholeFlashVerifiedAndAFailureNamesModule40) {
    // With no VerifyNvm slot set, the dispatcher falls back to verifying the flash as one piece,
    // with nothing skipped.
    Handle->Functions.VerifyFlash = [](KOP_ADAPTER_HANDLE, uint32_t skip, uint8_t*, uint32_t length, uint32_t*,
                                       KOP_PROGRESS_CALLBACK) {
        g_family.Arguments = {skip, length};
        return g_family.Status;
    };
    uint8_t image[4] = {};
    uint32_t module = 7, detail = 0;
    g_family.Status = KOP_FLASH_IMAGE_BAD;
    EXPECT_EQ(KopVerifyNvm(Handle, image, 4, &module, &detail, nullptr), KOP_FLASH_IMAGE_BAD);
    // The fall-back cannot tell which module differs, so it names 40, a number the module
    // dispatchers refuse. After success the caller's value is not touched, as the 7 below shows.
    EXPECT_EQ(module, 40u);
    EXPECT_EQ(g_family.Arguments, (std::vector<uint32_t>{0, 4}));

    module = 7;
    g_family.Status = KOP_SUCCESS;
    EXPECT_EQ(KopVerifyNvm(Handle, image, 4, &module, &detail, nullptr), KOP_SUCCESS);
    EXPECT_EQ(module, 7u);

    // The family's own verification answers for itself.
    Handle->Functions.VerifyNvm = [](KOP_ADAPTER_HANDLE, uint8_t*, uint32_t, uint32_t*, uint32_t*,
                                     KOP_PROGRESS_CALLBACK) { return KOP_FLASH_READ_FAILED; };
    EXPECT_EQ(KopVerifyNvm(Handle, image, 4, &module, &detail, nullptr), KOP_FLASH_READ_FAILED);
    // With the family's own function in place, its failure is passed on and 40 is not filled in;
    // naming a module is then up to the family.
    EXPECT_EQ(module, 7u);
    EXPECT_EQ(KopVerifyNvm(Handle, nullptr, 4, &module, &detail, nullptr), KOP_INVALID_PARAMETER);
}

TEST_F(FlashTest, VerifyNvmModule_FamilyNotImplemented_GenericVerificationAnswers) {
    // KOP_NOT_IMPLEMENTED from the family hands the request on to the generic verification.
    Handle->Functions.VerifyNvmModule = [](KOP_ADAPTER_HANDLE, uint8_t*, uint32_t, uint32_t, uint32_t*,
                                           KOP_PROGRESS_CALLBACK) { return KOP_NOT_IMPLEMENTED; };
    uint32_t offset = 0;
    // The generic verification refuses a null image with 1.
    EXPECT_EQ(KopVerifyNvmModule(Handle, nullptr, 16, 1, &offset, nullptr), KOP_INVALID_PARAMETER);
    EXPECT_EQ(KopVerifyNvmModule(nullptr, nullptr, 16, 1, &offset, nullptr), KOP_ADAPTER_HANDLE_INVALID);
}

TEST_F(FlashTest, GetEepromFlashSize_BadHandleZero_EmptySlotNotImplemented) {
    EXPECT_EQ(KopGetEepromFlashSize(nullptr), 0u);
    // Size and status share the one return value here: 0 for a bad handle, but a status code when
    // the slot is empty.
    EXPECT_EQ(KopGetEepromFlashSize(Handle), KOP_NOT_IMPLEMENTED);
}

// ---- register flash interface ----

class RegisterFlashTest : public FlashTest {
protected:
    // The base class opens the adapter, so it must run first; these two slots are set on its
    // handle. With them, writes and erases that go through the dispatchers end in the register
    // interface.
    void SetUp() override {
        FlashTest::SetUp();
        Handle->Functions.WriteFlash8 = KopFlswWriteFlash8;
        Handle->Functions.EraseFlashRegion = KopFlswEraseFlashRegion;
    }
};

TEST_F(RegisterFlashTest, SingleAccesses_WriteThenRead_RoundTripUnderWriteOwnership) {
    // One case per width, plus the last four bytes of the flash, which must still be accepted.
    struct Case {
        int Width;
        uint32_t Address;
        uint32_t Value;
    } cases[] = {{1, 0x0, 0xA5}, {2, 0x12, 0xBEEF}, {4, 0x20, 0x12345678}, {4, kFlashSize - 4, 0x0BADF00D}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Width);
        uint32_t value = 0;
        if (c.Width == 1) {
            ASSERT_EQ(KopFlswWriteFlash8(Handle, c.Address, static_cast<uint8_t>(c.Value)), KOP_SUCCESS);
            uint8_t byte = 0;
            ASSERT_EQ(KopFlswReadFlash8(Handle, c.Address, &byte), KOP_SUCCESS);
            value = byte;
        } else if (c.Width == 2) {
            ASSERT_EQ(KopFlswWriteFlash16(Handle, c.Address, static_cast<uint16_t>(c.Value)), KOP_SUCCESS);
            uint16_t word = 0;
            ASSERT_EQ(KopFlswReadFlash16(Handle, c.Address, &word), KOP_SUCCESS);  // low word of the register
            value = word;
        } else {
            ASSERT_EQ(KopFlswWriteFlash32(Handle, c.Address, c.Value), KOP_SUCCESS);
            ASSERT_EQ(KopFlswReadFlash32(Handle, c.Address, &value), KOP_SUCCESS);
        }
        EXPECT_EQ(value, c.Value);
        // Checks the bytes in the flash itself, lowest byte at the lowest address. Reading back
        // alone would not notice a byte order that is wrong in both directions.
        for (int k = 0; k < c.Width; ++k) {
            EXPECT_EQ(Interface().Flash[c.Address + k], static_cast<uint8_t>(c.Value >> (8 * k)));
        }
        EXPECT_EQ(Interface().Commands.back().Count, static_cast<uint32_t>(c.Width));
    }
    // The device counts changes made without write ownership and accesses to the data register
    // outside a command; neither may happen in a proper sequence.
    EXPECT_EQ(Interface().UnownedChanges, 0u);
    EXPECT_EQ(Interface().StrayDataAccesses, 0u);
    EXPECT_EQ(Semaphore().Held, emu::EmuFlashSemaphore::kFree);
    EXPECT_EQ(Semaphore().Grants, 4u);  // one per write; reads take none
}

TEST_F(RegisterFlashTest, SingleAccesses_RefusedBeforeAnyCommand) {
    uint32_t value = 0;
    // Four bytes from kFlashSize - 3 would end one byte past the flash, as would two bytes from
    // kFlashSize - 1. The width 5 is refused as well. No command may be issued for these.
    EXPECT_EQ(KopFlswWriteFlash32(Handle, kFlashSize - 3, 1), KOP_INVALID_PARAMETER);
    EXPECT_EQ(KopFlswReadFlash16(Handle, kFlashSize - 1, reinterpret_cast<uint16_t*>(&value)), KOP_INVALID_PARAMETER);
    EXPECT_EQ(_KopFlswWriteFlash(Handle, 0, 5, 1), KOP_INVALID_PARAMETER);
    EXPECT_EQ(KopFlswReadFlash32(nullptr, 0, &value), KOP_ADAPTER_HANDLE_INVALID);
    EXPECT_TRUE(Interface().Commands.empty());

    // Firmware holds the flash: the write gives the family's status and programs nothing.
    Semaphore().FirmwareHolds = true;
    // Ownership is asked for before the first command, so a busy flash leaves the command list
    // empty.
    EXPECT_EQ(KopFlswWriteFlash8(Handle, 0, 0), KOP_RESOURCE_BUSY);
    EXPECT_TRUE(Interface().Commands.empty());
}

TEST_F(RegisterFlashTest, IssueOpcode_HardwareRejects_LogsAndAnswers1) {
    Interface().RejectCommands = true;
    StartLog(KOP_DEBUG_FLASH);
    EXPECT_EQ(_KopFlswIssueOpcode(Handle, KOP_FLSW_OPCODE_ERASE, 0x3000), KOP_INVALID_PARAMETER);
    EXPECT_EQ(LogLines(), (std::vector<std::string>{"Hardware rejected opcode=2000000, addr=3000"}));
    // Neither value fits its field: the address 0x1000000 is the first that needs 25 bits. The
    // transfer size is checked in the same way, and 4096 is more than it accepts.
    EXPECT_EQ(_KopFlswIssueOpcode(Handle, 0x10000000, 0), KOP_INVALID_PARAMETER);
    EXPECT_EQ(_KopFlswIssueOpcode(Handle, 0, 0x1000000), KOP_INVALID_PARAMETER);
    EXPECT_EQ(_KopFlswSetTransferSize(Handle, 4096), KOP_INVALID_PARAMETER);
}

TEST_F(RegisterFlashTest, WaitForReady_NeverReady_TimesOutAfterTenMillionPollsOfVirtualTime) {
    Interface().NeverReady = true;
    const uint64_t before = Host->host().NowNanoseconds();
    EXPECT_EQ(_KopFlswWaitForReady(Handle, nullptr), KOP_TIMEOUT_ERROR);
    // The wait is bounded by a number of polls and not by a clock reading. With 1000 ns between
    // polls, ten million polls have 9,999,999 gaps, about ten seconds. The host's clock is
    // virtual, so the test does not sit through them.
    EXPECT_EQ(Interface().ControlPolls, 10000000u);
    EXPECT_GE(Host->host().NowNanoseconds() - before, 9999999ull * 1000);
}

TEST_F(RegisterFlashTest, EraseFlashRegion_SectorsOfTheRequestedBytes_SixteenKiBPerOwnership) {
    // Sectors are 4 KiB, and those touched by the requested bytes are erased whole. 0x1FFF lies in
    // the sector at 0x1000; 0x1FF8 + 0x10 ends at 0x2007 and so takes the sector at 0x2000 too.
    // Size 0 does not even ask for ownership. 0x5000 bytes are five sectors, four under the first
    // ownership and one under the second, so other users get a turn in between.
    struct Case {
        uint32_t Offset, Size;
        std::vector<uint32_t> Sectors;
        uint32_t Grants;
    } cases[] = {
        {0x1FFF, 1, {0x1000}, 1},
        {0x1FF8, 0x10, {0x1000, 0x2000}, 1},  // the bytes past the sector boundary are erased too
        {0x1800, 0, {}, 0},
        {0x0, 0x5000, {0x0, 0x1000, 0x2000, 0x3000, 0x4000}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.Offset << "+" << c.Size);
        // Zeros mean programmed, so a byte that reads 0xFF afterwards was really erased. The
        // commands and grants are cleared as well, because they are counted per case.
        std::fill(Interface().Flash.begin(), Interface().Flash.end(), 0);
        Interface().Commands.clear();
        Semaphore().Grants = 0;
        ASSERT_EQ(KopFlswEraseFlashRegion(Handle, c.Offset, c.Size), KOP_SUCCESS);
        std::vector<uint32_t> erased;
        for (const auto& command : Interface().Commands) {
            EXPECT_EQ(command.Opcode, 2u);
            erased.push_back(command.Address);
        }
        EXPECT_EQ(erased, c.Sectors);
        EXPECT_EQ(Semaphore().Grants, c.Grants);
        // For size 0 there is no last byte, and the index below would name the byte before the
        // offset.
        if (c.Size != 0) {
            EXPECT_EQ(Interface().Flash[c.Offset], 0xFF);
            EXPECT_EQ(Interface().Flash[c.Offset + c.Size - 1], 0xFF);
        }
    }
    EXPECT_EQ(Interface().UnownedChanges, 0u);
    Interface().Commands.clear();
    // Ends one byte past the flash. The range is checked before the first sector, so a bad request
    // erases nothing.
    EXPECT_EQ(KopFlswEraseFlashRegion(Handle, kFlashSize - 0x1000, 0x1001), KOP_INVALID_PARAMETER);
    EXPECT_TRUE(Interface().Commands.empty());
}

TEST_F(RegisterFlashTest, ReadFlashData_BurstsOf1023Words_WordsAsTheFlashHoldsThem) {
    // The pattern repeats after 256 bytes and 4092 is not a multiple of that, so a burst stored in
    // the wrong place shows up in the comparison.
    for (size_t k = 0; k < Interface().Flash.size(); ++k) Interface().Flash[k] = static_cast<uint8_t>(k * 7);
    std::vector<uint32_t> words(2048);
    ASSERT_EQ(_KopFlswReadFlashData(Handle, 0x100, 0x2000, words.data(), Progress), KOP_SUCCESS);
    EXPECT_EQ(std::memcmp(words.data(), &Interface().Flash[0x100], 0x2000), 0);
    // 1023 words are 4092 bytes, so 0x2000 (8192) bytes take bursts of 4092, 4092 and 8.
    ASSERT_EQ(Interface().Commands.size(), 3u);
    EXPECT_EQ(Interface().Commands[0].Count, 4092u);
    EXPECT_EQ(Interface().Commands[1].Address, 0x100u + 4092);
    EXPECT_EQ(Interface().Commands[2].Count, 8u);
    // Percentages are rounded down: 4092 of 8192 is 49, 8184 of 8192 is 99, and the last burst
    // gives 100.
    EXPECT_EQ(g_progress, (std::vector<uint8_t>{49, 99, 100}));

    // The length counts bytes but must be whole words, so 6 is refused; the next call would run
    // four bytes past the end.
    EXPECT_EQ(_KopFlswReadFlashData(Handle, 0, 6, words.data(), nullptr), KOP_INVALID_PARAMETER);
    EXPECT_EQ(_KopFlswReadFlashData(Handle, kFlashSize - 4, 8, words.data(), nullptr), KOP_INVALID_PARAMETER);
}

TEST_F(RegisterFlashTest, ReadFlashImage_NoOrShortBuffer_AnswersTheFlashSize) {
    // Works in both directions: the size of the buffer goes in, and the size of the flash comes
    // out when the buffer is missing or too short. The last call below uses the value left by the
    // refused one.
    uint32_t length = 0;
    EXPECT_EQ(_KopFlswReadFlashImage(Handle, nullptr, &length, nullptr), KOP_NOT_ENOUGH_SPACE);
    EXPECT_EQ(length, kFlashSize);
    std::vector<uint8_t> buffer(kFlashSize);
    length = kFlashSize - 4;
    EXPECT_EQ(_KopFlswReadFlashImage(Handle, buffer.data(), &length, nullptr), KOP_NOT_ENOUGH_SPACE);
    EXPECT_EQ(length, kFlashSize);
    // A mark in the last byte, to show that the image is read right to its end.
    Interface().Flash[kFlashSize - 1] = 0x42;
    EXPECT_EQ(_KopFlswReadFlashImage(Handle, buffer.data(), &length, nullptr), KOP_SUCCESS);
    EXPECT_EQ(buffer, Interface().Flash);
}

TEST_F(RegisterFlashTest, WriteFlashData_TenBytes_TwoWordsThenTwoSingleBytes) {
    const uint8_t data[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    ASSERT_EQ(_KopFlswWriteFlashData(Handle, 0x200, 10, data, Progress), KOP_SUCCESS);
    EXPECT_TRUE(std::equal(data, data + 10, Interface().Flash.begin() + 0x200));
    // The whole words go out as one command of 8 bytes. The two left over are written as single
    // bytes at 0x208 and 0x209, which makes four data writes: two words and two bytes.
    ASSERT_EQ(Interface().Commands.size(), 3u);
    EXPECT_EQ(Interface().Commands[0].Count, 8u);
    EXPECT_EQ(Interface().Commands[1].Address, 0x208u);
    EXPECT_EQ(Interface().Commands[1].Count, 1u);
    EXPECT_EQ(Interface().Commands[2].Address, 0x209u);
    EXPECT_EQ(Interface().DataWrites, 4u);
    // Three commands, but two reports and both of them 100, so a progress callback must cope with
    // seeing 100 more than once.
    EXPECT_EQ(g_progress, (std::vector<uint8_t>{100, 100}));
    EXPECT_EQ(Interface().UnownedChanges, 0u);
    EXPECT_EQ(Semaphore().Held, emu::EmuFlashSemaphore::kFree);
}

TEST_F(RegisterFlashTest, WriteFlashRegion_ErasesThenWrites_ImageThatDoesNotFitRefused) {
    std::fill(Interface().Flash.begin(), Interface().Flash.end(), 0x00);  // programmed: needs an erase
    std::vector<uint8_t> image(0x300, 0x5A);
    ASSERT_EQ(_KopFlswWriteFlashRegion(Handle, image.data(), 0x300, 0x1100, nullptr), KOP_SUCCESS);
    EXPECT_TRUE(std::all_of(Interface().Flash.begin() + 0x1100, Interface().Flash.begin() + 0x1400,
                            [](uint8_t b) { return b == 0x5A; }));
    // The image starts at 0x1100, but the erase takes the sector from 0x1000. Bytes in front of
    // the image are lost to 0xFF and not restored, so callers have to keep what they need from a
    // shared sector.
    EXPECT_EQ(Interface().Flash[0x1000], 0xFF);  // rest of the erased sector
    EXPECT_EQ(Interface().Flash[0x0FFF], 0x00);  // outside it

    // 0x300 bytes from kFlashSize - 0x200 would run 0x100 past the end. This function answers
    // KOP_FLASH_IMAGE_BAD for that and for a null image, where the single accesses above give
    // KOP_INVALID_PARAMETER.
    EXPECT_EQ(_KopFlswWriteFlashRegion(Handle, image.data(), 0x300, kFlashSize - 0x200, nullptr), KOP_FLASH_IMAGE_BAD);
    EXPECT_EQ(_KopFlswWriteFlashRegion(Handle, nullptr, 0x300, 0, nullptr), KOP_FLASH_IMAGE_BAD);
}

TEST_F(RegisterFlashTest, WriteFlashData_DataRegisterWriteFails_LogsAndGivesOwnershipBack) {
    // The family's register write fails for the data register.
    Handle->Functions.WriteMacRegister32 = [](KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t value) {
        if (offset == kData) return KOP_INVALID_MAC_REGISTER;
        KopWriteRegister32(Registers(handle) + offset, value);
        return KOP_SUCCESS;
    };
    const uint8_t data[8] = {};
    StartLog(KOP_DEBUG_FLASH);
    EXPECT_EQ(_KopFlswWriteFlashData(Handle, 0, 8, data, Progress), KOP_INVALID_MAC_REGISTER);
    EXPECT_EQ(LogLines(), (std::vector<std::string>{"Failed to write FLSWDATA register 00000104 returns c86a2006"}));
    // Taken once and given back on the failure path too, both in the device and in the handle's
    // flag. Otherwise the flash would stay locked after one failed write. No progress is reported
    // for data that was not written.
    EXPECT_EQ(Semaphore().Grants, 1u);
    EXPECT_EQ(Semaphore().Held, emu::EmuFlashSemaphore::kFree);
    EXPECT_EQ(WriteHeld(), 0);
    EXPECT_TRUE(g_progress.empty());
}

TEST_F(RegisterFlashTest, WriteFlashData_FamilyWithoutOwnership_WritesWithoutIt) {
    // An acquire that answers KOP_NOT_IMPLEMENTED means there is nothing to own, and the write
    // goes ahead. That differs from KOP_RESOURCE_BUSY, which stops it, so the two must not be
    // treated alike.
    Handle->Functions.AcquireFlashOwnership = nullptr;
    Handle->Functions.ReleaseFlashOwnership = nullptr;
    const uint8_t data[4] = {0x11, 0x22, 0x33, 0x44};
    EXPECT_EQ(_KopFlswWriteFlashData(Handle, 0x40, 4, data, nullptr), KOP_SUCCESS);
    // The last of the four bytes, highest in its word, at 0x40 + 3.
    EXPECT_EQ(Interface().Flash[0x43], 0x44);
    EXPECT_EQ(KopFlswWriteFlash8(Handle, 0x50, 0x12), KOP_SUCCESS);
    EXPECT_EQ(Interface().Flash[0x50], 0x12);
}

}  // namespace

}  // namespace kopflashdisp_test
