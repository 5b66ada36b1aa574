// OTP, alternate RAM and firmware-information dispatchers on an adapter of the test family whose
// slots model a small OTP (words, lock bits, availability), an alternate RAM and the firmware
// queries; also the bad-handle and empty-slot answers of the other hand-written dispatchers of
// the area.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kop.h"
#include "support/loglines.h"
#include "support/testfamily.h"
#include "support/testhost.h"

namespace kopdevicefwinfo_test {

namespace {

constexpr uint32_t kModule = 6;
constexpr const char* kMachine =
    "function 0:3:0.0 vendor=0x7A4E device=0x0E57 model=test bar0=mem32:0xF0000000:0x10000 driver=brakd\n";
// 64 bytes make 16 words, so 60 is the last word offset and 64 the first one refused.
constexpr uint32_t kOtpBytes = 64;
// A status the fake slots return on purpose. It differs from the codes the dispatchers are
// expected to produce themselves, so seeing it shows that the family's answer was passed on
// unchanged.
constexpr uint32_t kFamilyFailure = KOP_ADAPTER_RESET_FAILED;

// The family side: an OTP of 16 words with a lock bit per word, and the calls it got.
struct FamilySide {
    uint8_t Available = 1;
    // Kept apart from Available so that a test can combine a failed status with a set flag, and
    // the reverse.
    uint32_t AvailableStatus = KOP_SUCCESS;
    uint32_t Words[kOtpBytes / 4] = {};
    // Has one entry for each lock index below 64, because index 64 is the one the tests expect to
    // be refused.
    uint8_t Locks[kOtpBytes] = {};
    // The status returned by the whole-OTP transfers and the firmware queries, which do nothing
    // else with their arguments apart from noting the length of a transfer.
    uint32_t Answer = KOP_SUCCESS;
    // Holds reads, writes and lock changes in order. The slots for availability, size and reading
    // a lock bit leave no entry, so an empty list means that no data access or change reached the
    // family, not that no slot was called.
    std::vector<std::string> Calls;
};
// Global because the slots are plain function pointers: their lambdas can't capture anything, so
// they reach the state through this variable. SetUp replaces it, which keeps tests apart.
FamilySide Side;

// Changes the function table of the opened adapter, so it must run after SetUp has filled the
// handle. Tests that want the answer for an empty slot leave this call out or make it late. The
// slots for shadow RAM, protection status and available size are not set here.
void FillOtpSlots(KOP_ADAPTER_FUNCTIONS& f) {
    f.IsOtpAvailable = [](KOP_ADAPTER_HANDLE, uint8_t* available) {
        *available = Side.Available;
        return Side.AvailableStatus;
    };
    f.GetOtpSize = [](KOP_ADAPTER_HANDLE, uint32_t* size) {
        *size = kOtpBytes;
        return KOP_SUCCESS;
    };
    f.ReadOtp32 = [](KOP_ADAPTER_HANDLE, uint32_t offset, uint32_t* value) {
        // Offset 8 is word 2. There is no range check, so an offset past the end must be stopped
        // by the dispatcher before it gets here.
        Side.Calls.push_back("ReadOtp32 " + std::to_string(offset));
        *value = Side.Words[offset / 4];
        return KOP_SUCCESS;
    };
    f.WriteOtp32 = [](KOP_ADAPTER_HANDLE, uint32_t offset, uint32_t value) {
        Side.Calls.push_back("WriteOtp32 " + std::to_string(offset));
        // Overwrites the word instead of adding bits to it, so the rule that programmed bits stay
        // set has to be enforced by the dispatcher.
        Side.Words[offset / 4] = value;
        return KOP_SUCCESS;
    };
    f.GetOtpLockBit = [](KOP_ADAPTER_HANDLE, uint32_t index, uint8_t* lock) {
        *lock = Side.Locks[index];
        return KOP_SUCCESS;
    };
    f.SetOtpLockBit = [](KOP_ADAPTER_HANDLE, uint32_t index, uint8_t value) {
        // The value is logged as well as the index, which lets a test see what the dispatcher
        // passes on. Like the word write, this would also clear a bit if it were asked to.
        Side.Calls.push_back("SetOtpLockBit " + std::to_string(index) + " " + std::to_string(value));
        Side.Locks[index] = value;
        return KOP_SUCCESS;
    };
    f.ReadOtp = [](KOP_ADAPTER_HANDLE, uint8_t*, uint32_t* length, uint8_t*, uint32_t*) {
        // Leaves the buffers alone; the transfer tests look at whether the call arrives and with
        // which length, not at data.
        Side.Calls.push_back("ReadOtp " + std::to_string(*length));
        return Side.Answer;
    };
    f.WriteOtp = [](KOP_ADAPTER_HANDLE, uint8_t*, uint32_t* length, uint8_t*, uint32_t*) {
        Side.Calls.push_back("WriteOtp " + std::to_string(*length));
        return Side.Answer;
    };
}

// Opens an adapter of the test family on a fresh host for each test. Tests then install slots in
// the adapter's function table and call the public dispatchers with its handle.
class DeviceFwInfoTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Clears answers and calls left by the previous test. The host comes next, because opening
        // the adapter needs the machine it describes.
        Side = FamilySide{};
        Host = std::make_unique<TestHost>(kMachine);
        // A fatal assertion inside the helper ends just the helper. This wrapper turns it into a
        // failure of SetUp, so that the test body is not run with a null handle.
        ASSERT_NO_FATAL_FAILURE(OpenTestFamilyAdapter(&Handle));
    }
    void TearDown() override {
        // TearDown also runs after a failed SetUp, when the handle may still be null.
        if (Handle != nullptr) {
            EXPECT_EQ(KopReleaseAdapter(Handle), KOP_SUCCESS);
        }
        // Runs after the adapter is released and before the host goes away. The debug state is
        // reset next, while the host that holds the log file still exists.
        KopExitOs();
        _KopResetDebugState();
        Host.reset();
    }
    // The OS log's lines without their prefixes; the debug state is reset.
    std::vector<std::string> LogLines() { return OsLogLines(Host->host()); }

    // Declared first, so it is constructed before SetUp opens the adapter and destroyed after the
    // other members.
    TestFamilyModule Family{kModule};
    std::unique_ptr<TestHost> Host;
    KOP_ADAPTER_HANDLE Handle = nullptr;
};

// ---- OTP words and lock bits ----

TEST_F(DeviceFwInfoTest, ReadOtp32_ChecksOffsetAvailabilityAndSizeBeforeTheFamily) {
    // Word 2 lies at byte offset 8, which is the offset the successful read uses.
    FillOtpSlots(Handle->Functions);
    Side.Words[2] = 0x1234;
    uint32_t value = 0;
    EXPECT_EQ(KopReadOtp32(Handle, 8, &value), KOP_SUCCESS);
    EXPECT_EQ(value, 0x1234u);
    // Offset 6 breaks the alignment rule and offset 64 is the first past the end. In the last row
    // the offset is valid and just the availability differs, so the status can come from nothing
    // else.
    const struct {
        const char* Name;
        uint32_t Offset;
        uint8_t Available;
        uint32_t Status;
    } cases[] = {
        {"offset not a multiple of 4", 6, 1, KOP_INVALID_PARAMETER},
        {"offset beyond the OTP", kOtpBytes, 1, KOP_INVALID_PARAMETER},
        {"no OTP", 8, 0, KOP_FEATURE_NOT_ENABLED_HW},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Drops the entry of the successful read and those of earlier rows, so the list shows what
        // this refused call did.
        Side.Calls.clear();
        Side.Available = c.Available;
        EXPECT_EQ(KopReadOtp32(Handle, c.Offset, &value), c.Status);
        EXPECT_TRUE(Side.Calls.empty());
    }
    // Available is still 0 from the last row, yet both calls report an invalid parameter. The null
    // checks thus come before the availability check.
    EXPECT_EQ(KopReadOtp32(Handle, 8, nullptr), KOP_INVALID_PARAMETER);
    EXPECT_EQ(KopReadOtp32(nullptr, 8, &value), KOP_INVALID_PARAMETER);
}

TEST_F(DeviceFwInfoTest, WriteOtp32_RefusesClearingProgrammedBits_SkipsEqualWords) {
    FillOtpSlots(Handle->Functions);
    // OTP bits can be set but not cleared again. Against the stored 0x1F, writing 0x0F would clear
    // bit 4 and is refused, 0x3F adds bit 5 and is written, and 0x1F changes nothing and succeeds
    // without a write.
    const struct {
        uint32_t Value;
        uint32_t Status;
        bool Written;
    } cases[] = {{0x0F, KOP_OTP_CANT_UPDATED, false}, {0x3F, KOP_SUCCESS, true}, {0x1F, KOP_SUCCESS, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Value);
        // Restored for each row because the accepted write of 0x3F changes the word.
        Side.Words[1] = 0x1F;
        Side.Calls.clear();
        EXPECT_EQ(KopWriteOtp32(Handle, 4, c.Value), c.Status);
        // The read appears in all rows, since the old word is needed to decide between refusing,
        // skipping and writing.
        std::vector<std::string> expected{"ReadOtp32 4"};
        if (c.Written) expected.push_back("WriteOtp32 4");
        EXPECT_EQ(Side.Calls, expected);
    }
    EXPECT_EQ(KopWriteOtp32(Handle, 2, 0x1F), KOP_INVALID_PARAMETER);
}

TEST_F(DeviceFwInfoTest, WriteOtp32_Failure_LogsEntryLinesOfEveryStepAndTheFailure) {
    FillOtpSlots(Handle->Functions);
    Side.Words[0] = 0x1F;
    // Set after the slots are filled and just before the call, so that the log holds this one
    // write. Both mask bits are needed for the full list of lines below.
    KopSetDebugPrintMask(KOP_DEBUG_SDK_FUNCTION | KOP_DEBUG_EEPROM);
    EXPECT_EQ(KopWriteOtp32(Handle, 0, 0x0F), KOP_OTP_CANT_UPDATED);
    // The order of the lines pins the chain of calls: the write checks availability, then reads
    // the old word through KopReadOtp32, which checks availability again and asks for the size.
    // Adding, dropping or moving one of these calls changes the list.
    EXPECT_EQ(LogLines(),
              (std::vector<std::string>{"Enter KopWriteOtp32 function", "Enter KopIsOtpAvailable function",
                                        "Enter KopReadOtp32 function", "Enter KopIsOtpAvailable function",
                                        "Enter KopGetOtpSize function", "c86a1008 - OTP can't be updated"}));
}

TEST_F(DeviceFwInfoTest, SetOtpLockBit_SetBitCannotBeCleared_ClearBitIsSetWithOne) {
    FillOtpSlots(Handle->Functions);
    Side.Locks[3] = 1;
    // Lock bits follow the same one-way rule as the words: a set bit can't go back to 0. Setting
    // it again succeeds without a call to the family, as the empty list after the two calls shows.
    EXPECT_EQ(KopSetOtpLockBit(Handle, 3, 0), KOP_OTP_CANT_UPDATED);
    EXPECT_EQ(KopSetOtpLockBit(Handle, 3, 1), KOP_SUCCESS);
    EXPECT_TRUE(Side.Calls.empty());
    EXPECT_EQ(KopSetOtpLockBit(Handle, 5, 1), KOP_SUCCESS);
    EXPECT_EQ(Side.Calls, std::vector<std::string>{"SetOtpLockBit 5 1"});
    EXPECT_EQ(KopSetOtpLockBit(Handle, kOtpBytes, 1), KOP_INVALID_PARAMETER);  // beyond the OTP
}

// ---- whole-OTP transfers ----

TEST_F(DeviceFwInfoTest, ReadAndWriteOtp_LengthAndLockBufferChecks) {
    FillOtpSlots(Handle->Functions);
    // 16 words of 4 bytes match the 64 bytes that GetOtpSize reports. With 2 words per lock bit,
    // 16 / 2 = 8 is the smallest lock buffer length accepted below.
    Handle->OtpInformation.WordSize = 4;
    Handle->OtpInformation.WordCount = 16;
    Handle->OtpInformation.WordsPerLockBit = 2;  // 8 lock bits
    uint8_t buffer[kOtpBytes] = {};
    uint8_t locks[8] = {};
    using Transfer = uint32_t (*)(KOP_ADAPTER_HANDLE, uint8_t*, uint32_t*, uint8_t*, uint32_t*);
    // Read and write have the same signature, so one table drives both through a function pointer.
    struct Case {
        const char* Name;
        Transfer Call;
        uint32_t Length;
        bool WithLocks;
        uint32_t LockLength;
        uint32_t Status;
    };
    // A read needs room for all 64 bytes, so 63 is refused. A write must stay clear of the last 8
    // bytes: 56 is accepted and 57 refused. A lock buffer of 7 is one short of the 8 worked out
    // above.
    const Case cases[] = {
        {"read whole", KopReadOtp, kOtpBytes, true, 8, KOP_SUCCESS},
        {"read short", KopReadOtp, kOtpBytes - 1, false, 0, KOP_NOT_ENOUGH_SPACE},
        {"read lock buffer short", KopReadOtp, kOtpBytes, true, 7, KOP_NOT_ENOUGH_SPACE},
        {"write all but the reserve", KopWriteOtp, kOtpBytes - 8, true, 8, KOP_SUCCESS},
        {"write into the reserve", KopWriteOtp, kOtpBytes - 7, false, 0, KOP_NOT_ENOUGH_SPACE},
        {"write lock buffer short", KopWriteOtp, kOtpBytes - 8, true, 7, KOP_NOT_ENOUGH_SPACE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Side.Calls.clear();
        // Copies, because the calls take both lengths by pointer and the table is const.
        uint32_t length = c.Length, lock_length = c.LockLength;
        // The lock buffer and its length are passed both or neither; the mixed forms are tested
        // after the loop.
        EXPECT_EQ(c.Call(Handle, buffer, &length, c.WithLocks ? locks : nullptr, c.WithLocks ? &lock_length : nullptr),
                  c.Status);
        // An accepted transfer reaches the family exactly once and a refused one not at all.
        EXPECT_EQ(Side.Calls.size(), c.Status == KOP_SUCCESS ? 1u : 0u);
    }
    // Exactly one of the lock buffer and its length: refused.
    uint32_t length = kOtpBytes;
    EXPECT_EQ(KopReadOtp(Handle, buffer, &length, locks, nullptr), KOP_INVALID_PARAMETER);
    // The address of length serves merely as a non-null lock length. The length of 64 is also too
    // long for a write, but the status is the one for a bad parameter, so the pairing is checked
    // before the length.
    EXPECT_EQ(KopWriteOtp(Handle, buffer, &length, nullptr, &length), KOP_INVALID_PARAMETER);
    EXPECT_EQ(KopReadOtp(Handle, nullptr, &length, nullptr, nullptr), KOP_INVALID_PARAMETER);
    // Without lock geometry there is no smallest lock buffer.
    Handle->OtpInformation.WordsPerLockBit = 0;
    uint32_t lock_length = 0;
    EXPECT_EQ(KopReadOtp(Handle, buffer, &length, locks, &lock_length), KOP_SUCCESS);
}

TEST_F(DeviceFwInfoTest, WriteOtp_AfterSuccess_ShadowRamWriteDecidesTheResult) {
    FillOtpSlots(Handle->Functions);
    // Installed just in this test; where the slot is left out, as in the transfer table above, a
    // successful OTP write returns success by itself.
    Handle->Functions.WriteOtpToShadowRam = [](KOP_ADAPTER_HANDLE, uint8_t*, uint32_t length) {
        Side.Calls.push_back("WriteOtpToShadowRam " + std::to_string(length));
        return kFamilyFailure;
    };
    uint8_t buffer[kOtpBytes] = {};
    uint32_t length = 40;
    // The OTP write itself succeeds here, so a failure status from KopWriteOtp does not mean that
    // the OTP was left unchanged.
    EXPECT_EQ(KopWriteOtp(Handle, buffer, &length, nullptr, nullptr), kFamilyFailure);
    EXPECT_EQ(Side.Calls, (std::vector<std::string>{"WriteOtp 40", "WriteOtpToShadowRam 40"}));
    Side.Calls.clear();
    // When the OTP write fails its status is returned and the shadow RAM is not touched.
    Side.Answer = KOP_TIMEOUT_ERROR;
    EXPECT_EQ(KopWriteOtp(Handle, buffer, &length, nullptr, nullptr), KOP_TIMEOUT_ERROR);
    EXPECT_EQ(Side.Calls, std::vector<std::string>{"WriteOtp 40"});
}

// ---- availability-dependent queries ----

TEST_F(DeviceFwInfoTest, GetOtpInfoStructure_CopiedOnlyWhenAvailable) {
    FillOtpSlots(Handle->Functions);
    Handle->OtpInformation.WordCount = 16;
    // Zeroed so that a WordCount of 0 after the call shows that nothing was copied.
    KOP_OTP_INFORMATION out{};
    Side.Available = 0;
    // Success with nothing copied: the caller can't tell from the status whether the structure was
    // filled.
    EXPECT_EQ(KopGetOtpInfoStructure(Handle, &out), KOP_SUCCESS);
    EXPECT_EQ(out.WordCount, 0);
    // Available is still 0 here, and in that state the family's failure status is handed to the
    // caller.
    Side.AvailableStatus = kFamilyFailure;
    EXPECT_EQ(KopGetOtpInfoStructure(Handle, &out), kFamilyFailure);
    Side.Available = 1;  // available wins over a failed status
    EXPECT_EQ(KopGetOtpInfoStructure(Handle, &out), KOP_SUCCESS);
    EXPECT_EQ(out.WordCount, 16);
    EXPECT_EQ(KopGetOtpInfoStructure(Handle, nullptr), KOP_INVALID_PARAMETER);
}

TEST_F(DeviceFwInfoTest, ProtectionStatusAndAvailableSize_WithoutAvailability) {
    // No availability slot: the protection query passes its failure on, the size query reports
    // the feature as not enabled.
    uint8_t protected_flag = 0;
    uint32_t size = 0;
    EXPECT_EQ(KopGetOtpProtectionStatus(Handle, &protected_flag), KOP_NOT_IMPLEMENTED);
    EXPECT_EQ(KopGetAvailableOtpSize(Handle, &size), KOP_FEATURE_NOT_ENABLED_HW);
    FillOtpSlots(Handle->Functions);
    Side.Available = 0;
    // Now the availability slot answers with no, so the protection query reports the feature as
    // not enabled instead of passing on a missing slot.
    EXPECT_EQ(KopGetOtpProtectionStatus(Handle, &protected_flag), KOP_FEATURE_NOT_ENABLED_HW);
    Side.Available = 1;
    // With an OTP present both queries get past the availability check and reach their own slots,
    // which are empty.
    EXPECT_EQ(KopGetOtpProtectionStatus(Handle, &protected_flag), KOP_NOT_IMPLEMENTED);
    EXPECT_EQ(KopGetAvailableOtpSize(Handle, &size), KOP_NOT_IMPLEMENTED);
}

// ---- firmware information ----

struct FirmwareCase {
    const char* Name;
    std::function<void(KOP_ADAPTER_FUNCTIONS&, bool)> Fill;
    std::function<uint32_t(KOP_ADAPTER_HANDLE, bool)> Call;  // bool: null output
    const char* Success;
    const char* Failure;
};

TEST_F(DeviceFwInfoTest, FirmwareInformation_LogsSuccessOrFailureWithStatusText) {
    char text[32];
    uint32_t word = 0;
    uint8_t byte = 0;
    const FirmwareCase cases[] = {
        {"version",
         [](auto& f, bool on) {
             // The unary plus turns the lambda into a function pointer. Without it the conditional
             // would have no common type for the lambda and nullptr.
             f.GetFirmwareVersion = on ? +[](KOP_ADAPTER_HANDLE, char*) { return Side.Answer; } : nullptr;
         },
         [&](KOP_ADAPTER_HANDLE h, bool null) { return KopGetFirmwareVersion(h, null ? nullptr : text); },
         "Firmware version read successfully", "Firmware version read failed with status code "},
        {"status",
         [](auto& f, bool on) {
             f.GetFirmwareStatus = on ? +[](KOP_ADAPTER_HANDLE, uint32_t*) { return Side.Answer; } : nullptr;
         },
         [&](KOP_ADAPTER_HANDLE h, bool null) { return KopGetFirmwareStatus(h, null ? nullptr : &word); },
         "Firmware status read successfully.", "Firmware status read failed with status code "},
        {"recovery mode",
         [](auto& f, bool on) {
             f.GetFirmwareRecoveryMode = on ? +[](KOP_ADAPTER_HANDLE, uint32_t*) { return Side.Answer; } : nullptr;
         },
         [&](KOP_ADAPTER_HANDLE h, bool null) { return KopGetFirmwareRecoveryMode(h, null ? nullptr : &word); },
         "Firmware recovery mode read successfully.", "Firmware recovery mode read failed with status code "},
        {"lockdown support",
         [](auto& f, bool on) {
             f.GetFwLockdownSupport = on ? +[](KOP_ADAPTER_HANDLE, uint8_t*) { return Side.Answer; } : nullptr;
         },
         [&](KOP_ADAPTER_HANDLE h, bool null) { return KopGetFwLockdownSupport(h, null ? nullptr : &byte); },
         "Firmware lockdown support read successfully.", "Firmware lockdown support read failed with status code "},
        {"lockdown status",
         [](auto& f, bool on) {
             f.GetFwLockdownStatus = on ? +[](KOP_ADAPTER_HANDLE, uint8_t*) { return Side.Answer; } : nullptr;
         },
         [&](KOP_ADAPTER_HANDLE h, bool null) { return KopGetFwLockdownStatus(h, null ? nullptr : &byte); },
         "Firmware lockdown status read successfully.", "Firmware lockdown status read failed with status code "},
    };
    for (const FirmwareCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // Handle and output are both null here, and the status names the handle, so the handle is
        // checked first. The next line leaves the output as the one bad argument.
        EXPECT_EQ(c.Call(nullptr, true), KOP_ADAPTER_HANDLE_INVALID);
        EXPECT_EQ(c.Call(Handle, true), KOP_INVALID_PARAMETER);

        // The log file grows from row to row, so the number of lines already there is noted and
        // skipped later. LogLines also resets the debug state, which is why the mask has to be set
        // after this line and not before.
        const size_t earlier = LogLines().size();
        KopSetDebugPrintMask(KOP_DEBUG_SDK_FUNCTION | KOP_DEBUG_DIAGNOSTIC_FAILURES);
        // The order of the three calls, empty slot, success, timeout, is the order of the three
        // expected lines.
        c.Fill(Handle->Functions, false);
        EXPECT_EQ(c.Call(Handle, false), KOP_NOT_IMPLEMENTED);
        c.Fill(Handle->Functions, true);
        Side.Answer = KOP_SUCCESS;
        EXPECT_EQ(c.Call(Handle, false), KOP_SUCCESS);
        Side.Answer = KOP_TIMEOUT_ERROR;
        EXPECT_EQ(c.Call(Handle, false), KOP_TIMEOUT_ERROR);
        const std::vector<std::string> lines = LogLines();
        // An empty slot is logged as a failure too. The status is printed as a signed 32-bit
        // decimal: 0xC86A0003 is 3362390019, and less 2^32 that gives -932577277.
        EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(earlier), lines.end()),
                  (std::vector<std::string>{std::string(c.Failure) + "-932577277: Not Implemented", c.Success,
                                            std::string(c.Failure) + "-932577276: Timeout Error"}));
    }
}

// ---- alternate RAM ----

TEST_F(DeviceFwInfoTest, AltRam_AddressesBoundedByTheRamSize) {
    auto& f = Handle->Functions;
    // The four slots succeed for all addresses, so a refusal further down has to come from the
    // dispatchers.
    f.ReadAltRam32 = [](KOP_ADAPTER_HANDLE, uint32_t, uint32_t*) { return KOP_SUCCESS; };
    f.WriteAltRam32 = [](KOP_ADAPTER_HANDLE, uint32_t, uint32_t) { return KOP_SUCCESS; };
    f.ReadAltRam = [](KOP_ADAPTER_HANDLE, uint32_t, uint32_t, uint32_t*) { return KOP_SUCCESS; };
    f.WriteAltRam = [](KOP_ADAPTER_HANDLE, uint32_t, uint32_t, uint32_t*) { return KOP_SUCCESS; };
    uint32_t word = 0;
    // Without a RAM size every address is out of range.
    EXPECT_EQ(KopReadAltRam32(Handle, 0, &word), KOP_INVALID_PARAMETER);
    f.GetAltRamSize = [](KOP_ADAPTER_HANDLE, uint32_t* size) {
        *size = 0x100;
        return KOP_SUCCESS;
    };
    const struct {
        uint32_t Address;
        uint32_t Status;
    } cases[] = {{0xFC, KOP_SUCCESS}, {0x100, KOP_INVALID_PARAMETER}};
    // 0xFC is the last word of a RAM of 0x100 bytes and 0x100 the first address past it.
    // Single-word and block calls share this bound.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Address);
        EXPECT_EQ(KopReadAltRam32(Handle, c.Address, &word), c.Status);
        EXPECT_EQ(KopWriteAltRam32(Handle, c.Address, 1), c.Status);
        EXPECT_EQ(KopReadAltRam(Handle, c.Address, 4, &word), c.Status);
        EXPECT_EQ(KopWriteAltRam(Handle, c.Address, 4, &word), c.Status);
    }
    EXPECT_EQ(KopReadAltRam(Handle, 0, 4, nullptr), KOP_INVALID_PARAMETER);
    EXPECT_EQ(KopWriteAltRam(Handle, 0, 4, nullptr), KOP_INVALID_PARAMETER);

    // Set after the calls above, so the log holds just the next two. Addresses are printed in hex
    // without 0x, so 0x10 appears as 10.
    KopSetDebugPrintMask(KOP_DEBUG_MAC_READS | KOP_DEBUG_MAC_WRITES);
    KopReadAltRam32(Handle, 0x10, &word);
    KopWriteAltRam(Handle, 0x20, 8, &word);
    EXPECT_EQ(LogLines(), (std::vector<std::string>{"Entering KopReadAltRam32 function, Address: 10",
                                                    "Entering KopWriteAltRam function, Address: 20, BufferSize: 8"}));
}

// ---- host-interface command and reset level ----

TEST_F(DeviceFwInfoTest, SendHostInterfaceCmd_LengthMustBeANonZeroMultipleOf4) {
    Handle->Functions.SendHostInterfaceCommand = [](KOP_ADAPTER_HANDLE, uint32_t*, uint32_t length) {
        // Succeeds for 8 alone, so the success below also shows that the length arrives unchanged.
        // It counts bytes: the buffer is two 32-bit words.
        return length == 8 ? KOP_SUCCESS : kFamilyFailure;
    };
    uint32_t buffer[2] = {};
    EXPECT_EQ(KopSendHostInterfaceCmd(Handle, buffer, 8), KOP_SUCCESS);
    // 6 is not a multiple of 4. Zero is one, which is why it needs a check of its own.
    EXPECT_EQ(KopSendHostInterfaceCmd(Handle, buffer, 6), KOP_INVALID_PARAMETER);
    EXPECT_EQ(KopSendHostInterfaceCmd(Handle, buffer, 0), KOP_INVALID_PARAMETER);
    EXPECT_EQ(KopSendHostInterfaceCmd(Handle, nullptr, 8), KOP_INVALID_PARAMETER);
    EXPECT_EQ(KopSendHostInterfaceCmd(nullptr, buffer, 8), KOP_ADAPTER_HANDLE_INVALID);
}

TEST_F(DeviceFwInfoTest, GetRequiredResetLevel_FamilyWithoutIt_LevelZero) {
    // A start value other than 0, so that the zero below must have been written by the call.
    uint32_t level = 9;
    EXPECT_EQ(KopGetRequiredResetLevel(Handle, &level), KOP_SUCCESS);
    EXPECT_EQ(level, 0u);
    // A slot that answers not implemented is treated like an empty one: success and level 0.
    Handle->Functions.GetRequiredResetLevel = [](KOP_ADAPTER_HANDLE, uint32_t*) { return KOP_NOT_IMPLEMENTED; };
    level = 9;
    EXPECT_EQ(KopGetRequiredResetLevel(Handle, &level), KOP_SUCCESS);
    EXPECT_EQ(level, 0u);
    // Other failures are passed on, and the level the family wrote stays in place beside the
    // failed status.
    Handle->Functions.GetRequiredResetLevel = [](KOP_ADAPTER_HANDLE, uint32_t* l) {
        *l = 2;
        return kFamilyFailure;
    };
    EXPECT_EQ(KopGetRequiredResetLevel(Handle, &level), kFamilyFailure);
    EXPECT_EQ(level, 2u);
    EXPECT_EQ(KopGetRequiredResetLevel(Handle, nullptr), KOP_INVALID_PARAMETER);
}

// ---- bad-handle and empty-slot answers of the simpler hand-written dispatchers ----

TEST_F(DeviceFwInfoTest, SimpleDispatchers_BadHandleAndEmptySlotAnswers) {
    uint8_t byte = 0;
    uint32_t word = 0;
    char text[16];
    // Bad is the answer for a null handle and Empty the one for an adapter without the slot. The
    // null-handle code differs between dispatchers, so callers can't test for a single value.
    // FillOtpSlots is not called here, which keeps the OTP slots empty.
    const struct {
        const char* Name;
        // Returns 64 bits so that status codes and the yes-or-no answer of KopIsPciCsrSupported
        // fit one table. That function has no status to give, so a null handle and an empty slot
        // both read as no.
        std::function<uint64_t(KOP_ADAPTER_HANDLE)> Call;
        uint64_t Bad;
        uint64_t Empty;
    } cases[] = {
        {"AddUdpTunnel", [&](KOP_ADAPTER_HANDLE h) { return KopAddUdpTunnel(h, 4789, 1, &byte); },
         KOP_ADAPTER_HANDLE_INVALID, KOP_NOT_IMPLEMENTED},
        {"DelUdpTunnel", [](KOP_ADAPTER_HANDLE h) { return KopDelUdpTunnel(h, 1); }, KOP_ADAPTER_HANDLE_INVALID,
         KOP_NOT_IMPLEMENTED},
        {"GetOtpVersion", [&](KOP_ADAPTER_HANDLE h) { return KopGetOtpVersion(h, text); }, KOP_ADAPTER_HANDLE_INVALID,
         KOP_NOT_IMPLEMENTED},
        {"IsPciCsrSupported", [](KOP_ADAPTER_HANDLE h) { return uint64_t{KopIsPciCsrSupported(h)}; }, 0, 0},
        {"ReadThermalData", [&](KOP_ADAPTER_HANDLE h) { return KopReadThermalData(h, &byte); }, KOP_INVALID_PARAMETER,
         KOP_NOT_IMPLEMENTED},
        {"DetectOtp", [](KOP_ADAPTER_HANDLE h) { return KopDetectOtp(h); }, KOP_INVALID_PARAMETER, KOP_NOT_IMPLEMENTED},
        {"IsOtpAvailable", [&](KOP_ADAPTER_HANDLE h) { return KopIsOtpAvailable(h, &byte); }, KOP_INVALID_PARAMETER,
         KOP_NOT_IMPLEMENTED},
        {"GetOtpSize", [&](KOP_ADAPTER_HANDLE h) { return KopGetOtpSize(h, &word); }, KOP_INVALID_PARAMETER,
         KOP_NOT_IMPLEMENTED},
        {"GetOtpLockBit", [&](KOP_ADAPTER_HANDLE h) { return KopGetOtpLockBit(h, 0, &byte); }, KOP_INVALID_PARAMETER,
         KOP_NOT_IMPLEMENTED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(c.Call(nullptr), c.Bad);
        EXPECT_EQ(c.Call(Handle), c.Empty);
    }
    // With the slot filled the family's answer comes through, so the two zeros in the table don't
    // come from a fixed result.
    Handle->Functions.IsPciCsrSupported = [](KOP_ADAPTER_HANDLE) { return true; };
    EXPECT_TRUE(KopIsPciCsrSupported(Handle));
}

}  // namespace

}  // namespace kopdevicefwinfo_test
