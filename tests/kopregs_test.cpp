// Register and PHY dispatchers: the trace lines of MAC, PHY, mPHY and sideband accesses, and the
// external-PHY NVM dispatchers (detection on first use, range checks, ownership, the PHY identity
// NVM), on an adapter of the test family.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "emupci.h"
#include "kop.h"
#include "support/loglines.h"
#include "support/testfamily.h"
#include "support/testhost.h"

namespace kopregs_test {

namespace {

constexpr uint32_t kModule = 2;
constexpr const char* kMachine =
    "function 0:3:0.0 vendor=0x7A4E device=0x0E57 model=test bar0=mem32:0xF0000000:0x10000 driver=tambg\n";

// Base of the register window that the test family keeps in its own state. The 8-bit and 16-bit
// stubs below add their offset to it without a range check.
uint8_t* Registers(KOP_ADAPTER_HANDLE handle) {
    return static_cast<uint8_t*>(static_cast<TestFamilyState*>(handle->FamilyState)->Registers);
}

// ---- the family side ----

// PHY registers of a pretend PHY: (page << 16 | register) -> value. Register 0xBAD fails.
std::map<uint32_t, uint32_t> g_phy;
// Both PhyRead and PhyWrite refuse this number on any page, which lets one register trigger the
// failure lines of each access kind.
constexpr uint32_t kBadRegister = 0xBAD;

// A failed read leaves the output alone, so the callers that copy it afterwards start theirs at 0.
// Reading a register that was never written gives 0, since the map creates the entry.
uint32_t PhyRead(uint32_t page, uint32_t reg, uint32_t* value) {
    if (reg == kBadRegister) return KOP_INVALID_PARAMETER;
    *value = g_phy[page << 16 | reg];
    return KOP_SUCCESS;
}
uint32_t PhyWrite(uint32_t page, uint32_t reg, uint32_t value) {
    if (reg == kBadRegister) return KOP_INVALID_PARAMETER;
    // Page 0x1E and register 0x20 give the key 0x1E0020. The register has to stay below 0x10000,
    // or it would run into the page bits.
    g_phy[page << 16 | reg] = value;
    return KOP_SUCCESS;
}

// What the family's external-PHY NVM operations saw.
struct NvmFamily {
    // Anything but KOP_SUCCESS makes both detection stubs fail after counting the attempt and
    // before they touch the handle.
    uint32_t DetectStatus = KOP_SUCCESS;
    uint32_t DetectedSize = 0x8000;
    // Counts attempts for flash and EEPROM together, failed ones included.
    int Detections = 0;
    // The image stubs put their sizes into this list as well, so it shows what got past the
    // dispatchers' checks, in order.
    std::vector<uint32_t> Offsets;  // byte accesses reaching the family
    uint32_t RecoveryStatus = KOP_SUCCESS;
    uint32_t RecoveryMode = 0;
    int Calls = 0;
};
// Shared by the stubs because the slots take plain function pointers without captures. SetUp
// resets it for each test.
NvmFamily g_nvm;

// Stands for the family's flash detection. On failure the record in the handle stays as it was,
// with the detected flag not set, so the dispatcher will try again at the next access.
uint32_t DetectPhyFlash(KOP_ADAPTER_HANDLE handle) {
    ++g_nvm.Detections;
    if (g_nvm.DetectStatus != KOP_SUCCESS) return g_nvm.DetectStatus;
    handle->ExternalPhyNvm.PhyFlashManufacturer = 0x1F;
    handle->ExternalPhyNvm.PhyFlashKind = 0x4401;
    handle->ExternalPhyNvm.PhyFlashSize = g_nvm.DetectedSize;
    // The dispatcher skips detection only while this flag is exactly 1, so setting it is what
    // makes one detection enough for later calls.
    handle->ExternalPhyNvm.PhyFlashDetected = 1;
    return KOP_SUCCESS;
}
uint32_t DetectPhyEeprom(KOP_ADAPTER_HANDLE handle) {
    ++g_nvm.Detections;
    if (g_nvm.DetectStatus != KOP_SUCCESS) return g_nvm.DetectStatus;
    handle->ExternalPhyNvm.PhyEepromSize = g_nvm.DetectedSize;
    handle->ExternalPhyNvm.PhyEepromDetected = 1;
    // Comes back to callers as PhyAddress of the EEPROM record.
    handle->ExternalPhyNvm.CortinaPhyAddress = 0xBE;
    return KOP_SUCCESS;
}
// Returns the low byte of the offset as data, so a test can see that the right offset arrived:
// offset 3 reads as 3.
uint32_t NvmRead8(KOP_ADAPTER_HANDLE, uint32_t offset, uint8_t* value) {
    g_nvm.Offsets.push_back(offset);
    *value = static_cast<uint8_t>(offset);
    return KOP_SUCCESS;
}
uint32_t NvmWrite8(KOP_ADAPTER_HANDLE, uint32_t offset, uint8_t) {
    g_nvm.Offsets.push_back(offset);
    return KOP_SUCCESS;
}
// Stub for operations that take nothing but the handle. One shared counter covers whichever slots
// a test fills with it, for example acquire and release together.
uint32_t NvmCall(KOP_ADAPTER_HANDLE) {
    ++g_nvm.Calls;
    return KOP_SUCCESS;
}

// Opens one adapter of the test family per test and captures the trace output. Most tests fill the
// slots they need, start the log with a mask, call the dispatchers and compare the complete list
// of lines, so an extra line fails a test just as a missing one does.
class RegsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The register map is global, so values written by an earlier test would otherwise still
        // be readable.
        g_phy.clear();
        g_nvm = {};
        Host = std::make_unique<TestHost>(kMachine);
        // Needs the host created just above. When opening fails, Handle may still be null, which
        // TearDown allows for.
        ASSERT_NO_FATAL_FAILURE(OpenTestFamilyAdapter(&Handle));
    }
    void TearDown() override {
        // Release and shutdown come before the host is destroyed, and the debug state is reset so
        // that the mask of one test does not reach the next.
        if (Handle != nullptr) KopReleaseAdapter(Handle);
        KopExitOs();
        _KopResetDebugState();
        Host.reset();
    }

    void StartLog(uint32_t mask) { Log_.Start(Host->host(), mask); }
    // The lines written since StartLog, without their prefixes and the file's banners.
    std::vector<std::string> LogLines() { return Log_.Lines(Host->host()); }

    std::unique_ptr<TestHost> Host;
    TestFamilyModule Family{kModule};
    KOP_ADAPTER_HANDLE Handle = nullptr;
    DebugLogCapture Log_;
};

// ---- MAC registers ----

TEST_F(RegsTest, MacRegisters_SuccessTracedUnderTheirMasks_FailuresReturnedUntraced) {
    // The 32-bit slots are the test family's own. The narrower ones are filled here, because the
    // test family leaves at least some of them empty, as the next test shows.
    Handle->Functions.ReadMacRegister16 = [](KOP_ADAPTER_HANDLE h, uint32_t offset, uint16_t* value) {
        *value = KopReadRegister16(Registers(h) + offset);
        return KOP_SUCCESS;
    };
    Handle->Functions.WriteMacRegister16 = [](KOP_ADAPTER_HANDLE h, uint32_t offset, uint16_t value) {
        KopWriteRegister16(Registers(h) + offset, value);
        return KOP_SUCCESS;
    };
    Handle->Functions.ReadMacRegister8 = [](KOP_ADAPTER_HANDLE h, uint32_t offset, uint8_t* value) {
        *value = KopReadRegister8(Registers(h) + offset);
        return KOP_SUCCESS;
    };
    Handle->Functions.WriteMacRegister8 = [](KOP_ADAPTER_HANDLE h, uint32_t offset, uint8_t value) {
        KopWriteRegister8(Registers(h) + offset, value);
        return KOP_SUCCESS;
    };
    uint32_t value32 = 0;
    uint16_t value16 = 0;
    uint8_t value8 = 0;
    StartLog(KOP_DEBUG_MAC_READS | KOP_DEBUG_MAC_WRITES);
    // Each write is followed by a read of the same offset, so the value in the read line proves
    // that the write reached the register.
    EXPECT_EQ(KopWriteMacRegister32(Handle, 0x40, 0xA5A5F00D), KOP_SUCCESS);
    EXPECT_EQ(KopReadMacRegister32(Handle, 0x40, &value32), KOP_SUCCESS);
    EXPECT_EQ(KopWriteMacRegister16(Handle, 0x44, 0xBEEF), KOP_SUCCESS);
    EXPECT_EQ(KopReadMacRegister16(Handle, 0x44, &value16), KOP_SUCCESS);
    EXPECT_EQ(KopWriteMacRegister8(Handle, 0x48, 0x5A), KOP_SUCCESS);
    EXPECT_EQ(KopReadMacRegister8(Handle, 0x48, &value8), KOP_SUCCESS);
    // The test family refuses offsets beyond its window: returned, not traced.
    EXPECT_EQ(KopReadMacRegister32(Handle, 0x2000, &value32), KOP_INVALID_MAC_REGISTER);
    EXPECT_EQ(KopWriteMacRegister32(Handle, 0x2000, 1), KOP_INVALID_MAC_REGISTER);
    // Changes the mask while the capture goes on, so the next read succeeds without adding a line.
    KopSetDebugPrintMask(KOP_DEBUG_MAC_WRITES);
    EXPECT_EQ(KopReadMacRegister32(Handle, 0x40, &value32), KOP_SUCCESS);  // reads not traced now
    // Six lines for nine accesses: the two refused ones and the read under the narrower mask are
    // absent. The texts are compared exactly, including the double space in the 32-bit read line.
    EXPECT_EQ(LogLines(), (std::vector<std::string>{
                              "Write MAC Register offset 0x00000040 = 0xa5a5f00d",
                              "Read  MAC Register offset 0x00000040 = 0xa5a5f00d",
                              "Write MAC Register (16-bit) offset 0x00000044 = 0xbeef",
                              "Read MAC Register (16-bit) offset 0x00000044 = 0xbeef",
                              "Write MAC Register (8-bit) offset 0x00000048 = 0x5a",
                              "Read MAC Register (8-bit) offset 0x00000048 = 0x5a",
                          }));
}

TEST_F(RegsTest, MacRegisters_BadHandleNullOutputAndEmptySlot) {
    uint32_t value = 0;
    // With a null handle the read reports KOP_INVALID_PARAMETER and the write
    // KOP_ADAPTER_HANDLE_INVALID. Callers that compare statuses depend on this difference.
    EXPECT_EQ(KopReadMacRegister32(nullptr, 0, &value), KOP_INVALID_PARAMETER);
    EXPECT_EQ(KopWriteMacRegister32(nullptr, 0, 0), KOP_ADAPTER_HANDLE_INVALID);
    EXPECT_EQ(KopReadMacRegister32(Handle, 0, nullptr), KOP_INVALID_PARAMETER);
    uint16_t value16 = 0;
    EXPECT_EQ(KopReadMacRegister16(Handle, 0, &value16), KOP_NOT_IMPLEMENTED);
    EXPECT_EQ(KopWriteMacRegister8(Handle, 0, 0), KOP_NOT_IMPLEMENTED);
}

// ---- PHY, mPHY and sideband registers ----

TEST_F(RegsTest, PhyRegisters_EveryAccessTraced_FailuresAndEmptySlotsWithTheFailedLine) {
    auto& f = Handle->Functions;
    f.ReadPhyRegister16 = [](KOP_ADAPTER_HANDLE, uint32_t reg, uint16_t* value) {
        // Starts at 0 because PhyRead writes nothing for the bad register, and the value is copied
        // out even then.
        uint32_t v = 0;
        uint32_t status = PhyRead(0, reg, &v);
        *value = static_cast<uint16_t>(v);
        return status;
    };
    f.WritePhyRegister16 = [](KOP_ADAPTER_HANDLE, uint32_t reg, uint16_t value) { return PhyWrite(0, reg, value); };
    f.ReadPhyRegister16Ex = [](KOP_ADAPTER_HANDLE, uint32_t page, uint32_t reg, uint16_t* value) {
        uint32_t v = 0;
        uint32_t status = PhyRead(page, reg, &v);
        *value = static_cast<uint16_t>(v);
        return status;
    };
    f.WritePhyRegister16Ex = [](KOP_ADAPTER_HANDLE, uint32_t page, uint32_t reg, uint16_t value) {
        return PhyWrite(page, reg, value);
    };
    // The register comes before the destination here, while the paged PHY calls put the page
    // first. The destination takes the place of the page in the map key, so register 0x30 at
    // destination 7 is stored under 0x70030.
    f.ReadSBVbusRegister32 = [](KOP_ADAPTER_HANDLE, uint32_t reg, uint32_t destination, uint32_t* value) {
        return PhyRead(destination, reg, value);
    };
    f.WriteSBVbusRegister32 = [](KOP_ADAPTER_HANDLE, uint32_t reg, uint32_t destination, uint32_t value) {
        return PhyWrite(destination, reg, value);
    };
    // The mPHY slots stay empty.
    uint16_t value16 = 0;
    uint32_t value32 = 0;
    StartLog(KOP_DEBUG_PHY_READS | KOP_DEBUG_PHY_WRITES);
    EXPECT_EQ(KopWritePhyRegister16(Handle, 0x10, 0x1234), KOP_SUCCESS);
    EXPECT_EQ(KopReadPhyRegister16(Handle, 0x10, &value16), KOP_SUCCESS);
    EXPECT_EQ(KopWritePhyRegister16Ex(Handle, 0x1E, 0x20, 0xABCD), KOP_SUCCESS);
    EXPECT_EQ(KopReadPhyRegister16Ex(Handle, 0x1E, 0x20, &value16), KOP_SUCCESS);
    EXPECT_EQ(KopWriteSBVbusRegister32(Handle, 0x30, 7, 0xCAFEF00D), KOP_SUCCESS);
    EXPECT_EQ(KopReadSBVbusRegister32(Handle, 0x30, 7, &value32), KOP_SUCCESS);
    // Unlike the MAC accesses, a failed PHY access leaves a line of its own, so each of these
    // refusals shows up in the log below.
    EXPECT_EQ(KopReadPhyRegister16(Handle, kBadRegister, &value16), KOP_INVALID_PARAMETER);
    EXPECT_EQ(KopWritePhyRegister16(Handle, kBadRegister, 0), KOP_INVALID_PARAMETER);
    EXPECT_EQ(KopReadPhyRegister16Ex(Handle, 1, kBadRegister, &value16), KOP_INVALID_PARAMETER);
    EXPECT_EQ(KopWritePhyRegister16Ex(Handle, 1, kBadRegister, 0), KOP_INVALID_PARAMETER);
    EXPECT_EQ(KopReadSBVbusRegister32(Handle, kBadRegister, 7, &value32), KOP_INVALID_PARAMETER);
    EXPECT_EQ(KopWriteSBVbusRegister32(Handle, kBadRegister, 7, 0), KOP_INVALID_PARAMETER);
    // An empty slot is traced in the same way as a family failure, although nothing was accessed.
    EXPECT_EQ(KopReadMphyRegister32(Handle, 0x50, &value32), KOP_NOT_IMPLEMENTED);
    EXPECT_EQ(KopWriteMphyRegister32(Handle, 0x50, 1, 0), KOP_NOT_IMPLEMENTED);
    // Six successes, six refused registers and two empty slots make fourteen lines. The sideband
    // lines do not show the destination, and the differing wording, such as Written and Write, is
    // part of what is compared.
    EXPECT_EQ(LogLines(), (std::vector<std::string>{
                              "Write PHY Register offset 0x00000010 = 0x1234",
                              "Read PHY Register offset 0x00000010 = 0x1234",
                              "Write PHY Register page 0x001e, offset 0x00000020 = 0xabcd",
                              "Read PHY Register page 0x001e, offset 0x00000020 = 0xabcd",
                              "Written SB VBUS Register offset 0x00000030 = 0xcafef00d",
                              "Read SB VBUS Register offset 0x00000030 = 0xcafef00d",
                              "FAILED to read PHY Register offset 0x00000bad",
                              "FAILED to Write PHY Register offset 0x00000bad",
                              "FAILED to read PHY Register page 0x0001, offset 0x00000bad",
                              "FAILED to Write PHY Register page 0x0001, offset 0x00000bad",
                              "FAILED to read SB VBUS Register offset 0x00000bad",
                              "FAILED to write SB VBUS Register offset 0x00000bad",
                              "FAILED to read mPHY Register offset 0x00000050",
                              "FAILED to Write mPHY Register offset 0x00000050",
                          }));
}

TEST_F(RegsTest, MphyRegisters_SuccessLinesCarryTheValue) {
    Handle->Functions.ReadMphyRegister32 = [](KOP_ADAPTER_HANDLE, uint32_t reg, uint32_t* value) {
        return PhyRead(0, reg, value);
    };
    // The last argument is dropped, so the test does not depend on whether 0 or 1 is passed for
    // it.
    Handle->Functions.WriteMphyRegister32 = [](KOP_ADAPTER_HANDLE, uint32_t reg, uint32_t value, uint8_t) {
        return PhyWrite(0, reg, value);
    };
    uint32_t value = 0;
    StartLog(KOP_DEBUG_PHY_READS | KOP_DEBUG_PHY_WRITES);
    EXPECT_EQ(KopWriteMphyRegister32(Handle, 0x50, 0x77, 1), KOP_SUCCESS);
    EXPECT_EQ(KopReadMphyRegister32(Handle, 0x50, &value), KOP_SUCCESS);
    // The value is padded to four digits, so 0x77 appears as 0x0077, although these registers are
    // 32 bits wide.
    EXPECT_EQ(LogLines(), (std::vector<std::string>{"Write mPHY Register offset 0x00000050 = 0x0077",
                                                    "Read mPHY Register offset 0x00000050 = 0x0077"}));
}

TEST_F(RegsTest, PhyRegisters_BadHandleBeforeNullOutput) {
    uint16_t value = 0;
    // Both arguments are bad, and the handle status is the one returned.
    EXPECT_EQ(KopReadPhyRegister16(nullptr, 0, nullptr), KOP_ADAPTER_HANDLE_INVALID);
    EXPECT_EQ(KopReadPhyRegister16(Handle, 0, nullptr), KOP_INVALID_PARAMETER);
    EXPECT_EQ(KopReadPhyRegister16Ex(Handle, 0, 0, nullptr), KOP_INVALID_PARAMETER);
    // The test above shows that this slot is empty on a fresh adapter, yet the null output is
    // reported and not KOP_NOT_IMPLEMENTED, so the output is checked before the slot.
    EXPECT_EQ(KopReadMphyRegister32(Handle, 0, nullptr), KOP_INVALID_PARAMETER);
    EXPECT_EQ(KopReadSBVbusRegister32(Handle, 0, 0, nullptr), KOP_INVALID_PARAMETER);
    EXPECT_EQ(KopWritePhyRegister16Ex(nullptr, 0, 0, value), KOP_ADAPTER_HANDLE_INVALID);
}

TEST_F(RegsTest, MphyModes_OneEntryLine_BadHandle1) {
    // Only this one of the three modes gets a function. The other two calls end at an empty slot
    // and at a null handle.
    Handle->Functions.SetMphyWendroMode = NvmCall;
    StartLog(KOP_DEBUG_SDK_FUNCTION);
    EXPECT_EQ(KopSetMphyGbeMode(Handle), KOP_NOT_IMPLEMENTED);
    EXPECT_EQ(KopSetMphyWendroMode(Handle), KOP_SUCCESS);
    EXPECT_EQ(KopSetMphyLoopbackInWendroMode(nullptr), KOP_INVALID_PARAMETER);
    // All three dispatchers write the same text, which names KopSetMphyGbeMode. The call with the
    // null handle is among them, so the line is written before the handle is checked.
    EXPECT_EQ(LogLines(), (std::vector<std::string>(3, "Enter KopSetMphyGbeMode function")));
    EXPECT_EQ(g_nvm.Calls, 1);
}

TEST_F(RegsTest, PhyIdUpperWord_UpperHalfOfThePhyId_ZeroWithoutTheOperation) {
    // Starts at all ones, so the 0 checked below must have been written by the dispatcher.
    uint16_t upper = 0xFFFF;
    EXPECT_EQ(KopGetPhyIdUpperWord(Handle, &upper), KOP_SUCCESS);
    EXPECT_EQ(upper, 0);
    // The id 0x01410CC2 splits into 0x0141 and 0x0CC2, and only the upper half is handed out.
    Handle->Functions.GetPhyId = [](KOP_ADAPTER_HANDLE, uint32_t* id) {
        *id = 0x01410CC2;
        return KOP_SUCCESS;
    };
    EXPECT_EQ(KopGetPhyIdUpperWord(Handle, &upper), KOP_SUCCESS);
    EXPECT_EQ(upper, 0x0141);
    EXPECT_EQ(KopGetPhyIdUpperWord(nullptr, &upper), KOP_INVALID_PARAMETER);
    EXPECT_EQ(KopGetPhyIdUpperWord(Handle, nullptr), KOP_INVALID_PARAMETER);
}

// ---- external-PHY NVM ----

TEST_F(RegsTest, DetectPhyFlash_DetectsUnlessFlagIsExactlyOne_RecordCopiedAfterAFailureToo) {
    KOP_PHY_FLASH_INFO info{};
    EXPECT_EQ(KopDetectPhyFlash(Handle, &info), KOP_NOT_IMPLEMENTED);  // no detection operation
    Handle->Functions.DetectPhyFlash = DetectPhyFlash;

    g_nvm.DetectStatus = KOP_FLASH_DOES_NOT_EXIST;
    // A size from before the failing detection. The dispatcher returns the failure and still
    // copies out this 0x100, so an output that was filled in does not mean success.
    Handle->ExternalPhyNvm.PhyFlashSize = 0x100;
    uint32_t size = 0;
    EXPECT_EQ(KopGetPhyFlashSize(Handle, &size), KOP_FLASH_DOES_NOT_EXIST);
    EXPECT_EQ(size, 0x100u);

    g_nvm.DetectStatus = KOP_SUCCESS;
    // The failed attempt above was counted too, so the counter starts over for the check that
    // follows.
    g_nvm.Detections = 0;
    Handle->ExternalPhyNvm.PhyFlashDetected = 2;  // not exactly 1: detect
    EXPECT_EQ(KopDetectPhyFlash(Handle, &info), KOP_SUCCESS);
    EXPECT_EQ(KopDetectPhyFlash(Handle, &info), KOP_SUCCESS);
    // The first call ran the detection, which set the flag to 1, and the second call was served
    // from the record.
    EXPECT_EQ(g_nvm.Detections, 1);
    EXPECT_EQ(info.Manufacturer, 0x1Fu);
    EXPECT_EQ(info.Kind, 0x4401u);
    EXPECT_EQ(info.Size, 0x8000u);
    EXPECT_EQ(info.Detected, 1);
    // Detection has already succeeded, so this refusal is about the null output alone.
    EXPECT_EQ(KopDetectPhyFlash(Handle, nullptr), KOP_INVALID_PARAMETER);
    EXPECT_EQ(KopDetectPhyFlash(nullptr, &info), KOP_INVALID_PARAMETER);
}

TEST_F(RegsTest, DetectPhyEeprom_RecordWithSizeAndPhyAddress) {
    Handle->Functions.DetectPhyEeprom = DetectPhyEeprom;
    KOP_PHY_EEPROM_INFO info{};
    EXPECT_EQ(KopDetectPhyEeprom(Handle, &info), KOP_SUCCESS);
    EXPECT_EQ(info.Size, 0x8000u);
    EXPECT_EQ(info.Detected, 1);
    EXPECT_EQ(info.PhyAddress, 0xBEu);
    uint32_t size = 0;
    EXPECT_EQ(KopGetPhyEepromSize(Handle, &size), KOP_SUCCESS);
    EXPECT_EQ(size, 0x8000u);
    // The size query uses the record the first call left and does not detect again.
    EXPECT_EQ(g_nvm.Detections, 1);
}

TEST_F(RegsTest, PhyNvmBytes_OffsetsFromZeroToSizeMinusOneReachTheFamily) {
    auto& f = Handle->Functions;
    f.DetectPhyFlash = DetectPhyFlash;
    f.DetectPhyEeprom = DetectPhyEeprom;
    f.ReadPhyFlash8 = NvmRead8;
    f.WritePhyFlash8 = NvmWrite8;
    f.ReadPhyEeprom8 = NvmRead8;
    f.WritePhyEeprom8 = NvmWrite8;
    // The same size that the detection stubs will store. With 0x8000 the last valid offset is
    // 0x7FFF.
    const uint32_t size = g_nvm.DetectedSize;
    // The offsets sit on both sides of the limit, and 0xFFFFFFFF is added because adding 1 to it
    // would wrap to 0 and slip through a careless comparison.
    struct Case {
        uint32_t Offset;
        uint32_t Expected;
    } cases[] = {{0, KOP_SUCCESS},
                 {size - 1, KOP_SUCCESS},
                 {size, KOP_INVALID_PARAMETER},
                 {size + 1, KOP_INVALID_PARAMETER},
                 {0xFFFFFFFF, KOP_INVALID_PARAMETER}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Offset);
        // The list and the log start afresh for each offset, so every round is judged only by its
        // own four calls.
        g_nvm.Offsets.clear();
        uint8_t value = 0;
        StartLog(0x80180);
        EXPECT_EQ(KopReadPhyFlash8(Handle, c.Offset, &value), c.Expected);
        EXPECT_EQ(KopWritePhyFlash8(Handle, c.Offset, 0x5A), c.Expected);
        EXPECT_EQ(KopReadPhyEeprom8(Handle, c.Offset, &value), c.Expected);
        EXPECT_EQ(KopWritePhyEeprom8(Handle, c.Offset, 0x5A), c.Expected);
        const bool in_range = c.Expected == KOP_SUCCESS;
        // Two reads and two writes leave the same offset four times, or nothing at all when it is
        // out of range.
        EXPECT_EQ(g_nvm.Offsets, in_range ? std::vector<uint32_t>(4, c.Offset) : std::vector<uint32_t>{});
        const std::vector<std::string> range_lines = {
            "Specified offset is not in range of FLASH.", "Specified offset is not in range of FLASH.",
            "Specified offset is not in range of EEPROM.", "Specified offset is not in range of EEPROM."};
        EXPECT_EQ(LogLines(), in_range ? std::vector<std::string>{} : range_lines);
    }
    // Stays at two over all five offsets, because the flags set during the first round are kept in
    // the handle.
    EXPECT_EQ(g_nvm.Detections, 2);  // once per kind
}

TEST_F(RegsTest, PhyNvmBytes_DetectionFails_ItsStatusWhateverTheOffset) {
    Handle->Functions.DetectPhyFlash = DetectPhyFlash;
    Handle->Functions.ReadPhyFlash8 = NvmRead8;
    Handle->Functions.WritePhyFlash8 = NvmWrite8;
    g_nvm.DetectStatus = KOP_TIMEOUT_ERROR;
    uint8_t value = 0;
    // The second offset lies far beyond 0x8000 and would fail the range check, but the detection
    // status comes back for both, so detection runs first.
    for (uint32_t offset : {0u, 0x100000u}) {
        EXPECT_EQ(KopReadPhyFlash8(Handle, offset, &value), KOP_TIMEOUT_ERROR);
        EXPECT_EQ(KopWritePhyFlash8(Handle, offset, 1), KOP_TIMEOUT_ERROR);
    }
    // A failed detection must keep the access away from the family, since the size to check
    // against is not known.
    EXPECT_TRUE(g_nvm.Offsets.empty());
    Handle->Functions.DetectPhyFlash = nullptr;
    // With no detection function the write is refused, even though its own slot is filled.
    EXPECT_EQ(KopWritePhyFlash8(Handle, 0, 1), KOP_NOT_IMPLEMENTED);
    EXPECT_EQ(KopReadPhyFlash8(nullptr, 0, &value), KOP_INVALID_PARAMETER);
    EXPECT_EQ(KopWritePhyFlash8(nullptr, 0, 1), KOP_INVALID_PARAMETER);
}

TEST_F(RegsTest, PhyNvmImages_SizeCheckedAgainstTheDetectedNvm) {
    auto& f = Handle->Functions;
    f.DetectPhyFlash = DetectPhyFlash;
    f.DetectPhyEeprom = DetectPhyEeprom;
    // Records the size in the list of offsets, so the final check can tell which sizes were passed
    // on and in which order.
    f.WritePhyFlashImage = [](KOP_ADAPTER_HANDLE, uint8_t*, uint32_t size, uint8_t, KOP_PROGRESS_CALLBACK) {
        g_nvm.Offsets.push_back(size);
        return KOP_SUCCESS;
    };
    f.ReadPhyFlashImage = [](KOP_ADAPTER_HANDLE, uint8_t*, uint32_t size, KOP_PROGRESS_CALLBACK) {
        g_nvm.Offsets.push_back(size);
        return KOP_SUCCESS;
    };
    // The read slot for the EEPROM image is left unfilled on purpose and is used further down.
    f.WritePhyEepromImage = f.WritePhyFlashImage;
    // One byte larger than the detected 0x8000, which is enough to go past the limit by the
    // smallest step.
    std::vector<uint8_t> image(0x8001);
    StartLog(0x80180);
    // The two directions are limited the opposite way: an image to write may not be larger than
    // the NVM, so 0x8001 fails, and a buffer to read into may not be smaller, so 0x7FFF fails.
    EXPECT_EQ(KopWritePhyFlashImage(Handle, image.data(), 0x8001, 0, nullptr), KOP_INVALID_PARAMETER);
    EXPECT_EQ(KopReadPhyFlashImage(Handle, image.data(), 0x7FFF, nullptr), KOP_INVALID_PARAMETER);
    EXPECT_EQ(KopWritePhyEepromImage(Handle, image.data(), 0x8001, 0, nullptr), KOP_INVALID_PARAMETER);
    EXPECT_EQ(KopReadPhyEepromImage(Handle, image.data(), 0x7FFF, nullptr), KOP_INVALID_PARAMETER);
    // The EEPROM dispatchers use the same two texts as the flash ones, so the lines do not tell
    // which kind was meant.
    EXPECT_EQ(LogLines(), (std::vector<std::string>{
                              "Flash size is too small to fit image.",
                              "Buffer is too small to fit image.",
                              "Flash size is too small to fit image.",
                              "Buffer is too small to fit image.",
                          }));
    EXPECT_EQ(KopWritePhyFlashImage(Handle, image.data(), 0x8000, 0, nullptr), KOP_SUCCESS);
    // A larger read buffer is accepted, and its full size goes to the family without being cut
    // down to 0x8000, as the recorded sizes show.
    EXPECT_EQ(KopReadPhyFlashImage(Handle, image.data(), 0x8001, nullptr), KOP_SUCCESS);
    EXPECT_EQ(KopWritePhyEepromImage(Handle, image.data(), 0x8000, 0, nullptr), KOP_SUCCESS);
    // The size is exactly right, so the call passes the check and ends at the empty slot.
    EXPECT_EQ(KopReadPhyEepromImage(Handle, image.data(), 0x8000, nullptr), KOP_NOT_IMPLEMENTED);
    EXPECT_EQ(g_nvm.Offsets, (std::vector<uint32_t>{0x8000, 0x8001, 0x8000}));
    EXPECT_EQ(KopWritePhyFlashImage(Handle, nullptr, 1, 0, nullptr), KOP_INVALID_PARAMETER);
}

TEST_F(RegsTest, PhyFlashOwnership_RepeatedAcquireAndReleaseWithoutAcquireOnlyWarn) {
    Handle->Functions.AcquirePhyFlashOwnership = NvmCall;
    Handle->Functions.ReleasePhyFlashOwnership = NvmCall;
    StartLog(KOP_DEBUG_FLASH);
    // Nothing is held yet. The call succeeds with a warning and does not ask the family to
    // release.
    EXPECT_EQ(KopReleasePhyFlashOwnership(Handle), KOP_SUCCESS);
    EXPECT_EQ(KopAcquirePhyFlashOwnership(Handle), KOP_SUCCESS);
    EXPECT_EQ(Handle->ExternalPhyNvm.PhyNvmOwned, 1);
    // Ownership is a flag and not a counter: the second acquire only warns, and the single release
    // after it gives the NVM back.
    EXPECT_EQ(KopAcquirePhyFlashOwnership(Handle), KOP_SUCCESS);
    EXPECT_EQ(KopReleasePhyFlashOwnership(Handle), KOP_SUCCESS);
    EXPECT_EQ(Handle->ExternalPhyNvm.PhyNvmOwned, 0);
    // One acquire and one release reached the family out of the four calls.
    EXPECT_EQ(g_nvm.Calls, 2);
    EXPECT_EQ(LogLines(), (std::vector<std::string>{
                              "Warning! Trying to release FLASH ownership that was not acquired!",
                              "Warning! Trying to reacquire PHY FLASH ownership!",
                          }));

    Handle->Functions.AcquirePhyFlashOwnership = nullptr;
    EXPECT_EQ(KopAcquirePhyFlashOwnership(Handle), KOP_NOT_IMPLEMENTED);
    // A failed acquire must not leave the flag set, or a later release would go to the family for
    // something it never gave.
    EXPECT_EQ(Handle->ExternalPhyNvm.PhyNvmOwned, 0);
    EXPECT_EQ(KopAcquirePhyFlashOwnership(nullptr), KOP_ADAPTER_HANDLE_INVALID);
}

TEST_F(RegsTest, PhyInterface_HeldFlagSkipsTheFamily) {
    // An acquire that ends at an empty slot must not mark the interface as held. The release on
    // the next line relies on that.
    EXPECT_EQ(KopAcquirePhyInterface(Handle), KOP_NOT_IMPLEMENTED);
    EXPECT_EQ(KopReleasePhyInterface(Handle), KOP_SUCCESS);  // not held: nothing to give back
    Handle->Functions.AcquirePhyInterface = NvmCall;
    Handle->Functions.ReleasePhyInterface = NvmCall;
    EXPECT_EQ(KopAcquirePhyInterface(Handle), KOP_SUCCESS);
    EXPECT_EQ(KopAcquirePhyInterface(Handle), KOP_SUCCESS);
    // The second acquire succeeded without a call, because the interface was already held.
    EXPECT_EQ(g_nvm.Calls, 1);
    EXPECT_EQ(KopReleasePhyInterface(Handle), KOP_SUCCESS);
    EXPECT_EQ(KopReleasePhyInterface(Handle), KOP_SUCCESS);
    // The first release made the second call and cleared the flag, so the one after it had nothing
    // left to do.
    EXPECT_EQ(g_nvm.Calls, 2);
    EXPECT_EQ(KopReleasePhyInterface(nullptr), KOP_ADAPTER_HANDLE_INVALID);
}

TEST_F(RegsTest, PhyIdNvm_RecoveryModeOrUnreadableMode_NotSupported) {
    auto& f = Handle->Functions;
    f.IsPhyIdNvmSupported = [](KOP_ADAPTER_HANDLE) { return true; };
    f.ReadPhyIdNvm8 = NvmRead8;
    // Returns mode and status separately, so the test can produce a known mode and a mode that
    // could not be read.
    f.GetFirmwareRecoveryMode = [](KOP_ADAPTER_HANDLE, uint32_t* mode) {
        *mode = g_nvm.RecoveryMode;
        return g_nvm.RecoveryStatus;
    };
    uint8_t value = 0;
    EXPECT_TRUE(KopIsPhyIdNvmSupported(Handle));
    EXPECT_EQ(KopReadPhyIdNvm8(Handle, 3, &value), KOP_SUCCESS);
    EXPECT_EQ(value, 3);

    g_nvm.RecoveryMode = 6;
    EXPECT_EQ(KopReadPhyIdNvm8(Handle, 3, &value), KOP_FEATURE_NOT_SUPPORTED_CURRENT_MODE);
    // This test fills no write slot, and still the mode is what gets reported, so the mode is
    // checked before the slot.
    EXPECT_EQ(KopWritePhyIdNvm8(Handle, 3, 1), KOP_FEATURE_NOT_SUPPORTED_CURRENT_MODE);

    // The mode itself is back to 0, so the refusal below comes only from the failed read. An
    // unreadable mode counts as not supported.
    g_nvm.RecoveryMode = 0;
    g_nvm.RecoveryStatus = KOP_TIMEOUT_ERROR;
    StartLog(0x890000);
    EXPECT_FALSE(KopIsPhyIdNvmSupported(Handle));
    EXPECT_FALSE(KopIsPhyIdNvmSupported(nullptr));
    // The status is printed as a signed number: 0xC86A0004 appears as -932577276. The null handle
    // has a line of its own and causes no attempt to read the mode. The spelling of the second
    // line has to match the dispatcher's text exactly.
    EXPECT_EQ(LogLines(), (std::vector<std::string>{
                              "Firmware recovery mode read failed with status code -932577276: Timeout Error",
                              "Can't get reocovery mode type.",
                              "Invalid adapter handle passed to KopIsPhyIdNvmSupported function.",
                          }));
    EXPECT_EQ(KopReadPhyIdNvmImage(nullptr, nullptr, 0, nullptr), KOP_ADAPTER_HANDLE_INVALID);

    g_nvm.RecoveryStatus = KOP_SUCCESS;
    // The mode can be read again, so the call gets as far as the slot, which this test leaves
    // empty.
    EXPECT_EQ(KopWritePhyIdNvmImage(Handle, nullptr, 0, nullptr), KOP_NOT_IMPLEMENTED);
}

TEST_F(RegsTest, PhyFwVersion_OnlyAnEightByteBufferIsAccepted) {
    Handle->Functions.GetPhyFwVersion = [](KOP_ADAPTER_HANDLE, uint8_t* version, uint8_t size) {
        // Hands the received size back in the first byte, so the test can see that 8 was passed
        // through.
        version[0] = size;
        return KOP_SUCCESS;
    };
    uint8_t version[16] = {};
    // A larger buffer is refused as well, so the size has to be exactly 8 and not merely large
    // enough.
    EXPECT_EQ(KopGetPhyFwVersion(Handle, version, 16), KOP_INVALID_PARAMETER);
    EXPECT_EQ(KopGetPhyFwVersion(Handle, nullptr, 8), KOP_INVALID_PARAMETER);
    EXPECT_EQ(KopGetPhyFwVersion(Handle, version, 8), KOP_SUCCESS);
    EXPECT_EQ(version[0], 8);
    EXPECT_EQ(KopGetPhyFwVersionFromNvmBank(Handle, version, 8, 1, 0, 0), KOP_NOT_IMPLEMENTED);
    // The bank variant has no function behind it, as the line above shows, yet a size of 7 is
    // reported as a bad parameter. The size check therefore comes before the slot.
    EXPECT_EQ(KopGetPhyFwVersionFromNvmBank(Handle, version, 7, 1, 0, 0), KOP_INVALID_PARAMETER);
}

TEST_F(RegsTest, ExternalPhyNvmType_TheKindTheFamilyStored) {
    EXPECT_EQ(KopGetExternalPhyNvmType(Handle), 0u);
    // Set directly in the handle, since the dispatcher returns the stored field without needing a
    // family function.
    Handle->ExternalPhyNvmType = 2;
    EXPECT_EQ(KopGetExternalPhyNvmType(Handle), 2u);
    // A null handle gives the same 0 as an adapter whose kind was never stored, so callers cannot
    // tell the two apart.
    EXPECT_EQ(KopGetExternalPhyNvmType(nullptr), 0u);
}

}  // namespace

}  // namespace kopregs_test
