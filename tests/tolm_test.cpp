// Adapter module 9 on its emulated device ("model=tolm"): the open with its register window and
// protected-flash description, register bounds, and the shared code's register semaphore, owner
// bytes and reset requests.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "../adapters/module9/tolm_i.h"
#include "devices/tolm/tolmmodel.h"
#include "emupci.h"
#include "kop.h"
#include "support/filltable.h"
#include "support/testhost.h"

namespace tolm_test {

// Must equal the bar2 address in Line, which the tests compare with the physical address reported
// for the window.
constexpr uint64_t kTolmWindowBase = 0xF4000000;

class TolmTest : public ::testing::Test {
protected:
    // The device's line: three memory BARs, the register window on the third (`bars` 2: only two).
    static std::string Line(const std::string& keys = "", int bars = 3) {
        // Only the fixed part of the line is formatted here. The keys are appended as a string, so
        // their length does not count against the 300 bytes.
        char line[300];
        std::snprintf(line, sizeof(line),
                      "function 0:5:0.0 vendor=0x7A4E device=0x3900 model=tolm bar0=mem32:0xF5000000:0x20000 "
                      "bar1=mem32:0xF5100000:0x4000%s",
                      bars == 3 ? " bar2=mem32:0xF4000000:0x1000" : "");
        return std::string(line) + (keys.empty() ? "" : " " + keys) + "\n";
    }
    // Builds a fresh machine and opens the adapter on it. The status is returned, not asserted, so
    // that tests can also check an open that has to fail.
    uint32_t Open(const std::string& keys = "", uint32_t flags = 0, int bars = 3) {
        Host = std::make_unique<TestHost>("machine pyx_driver=loaded\n" + Line(keys, bars));
        EXPECT_EQ(KopInitializeOsEx(KOP_INIT_OS_QUIET | KOP_INIT_OS_SKIP_VERSION_CHECK), KOP_SUCCESS);
        // Counted after the operating system layer is up and before the adapter is opened, so a
        // later difference comes from the adapter alone.
        MappingsBefore = Host->host().MappingCount();
        KOP_DEVICE_LOCATION location{};
        location.Packed = KopMakePackedLocation(0, 5, 0, 0);
        const uint32_t status = KopInitializeAdapter(location, nullptr, &Handle, flags);
        // A null Handle tells TearDown that there is no adapter to release.
        if (status != KOP_SUCCESS) Handle = nullptr;
        return status;
    }
    // Tests may call this themselves to close one open before the next; the later call by the
    // framework then finds no Host and returns. The order matters: adapter, operating system
    // layer, host.
    void TearDown() override {
        if (!Host) return;
        if (Handle != nullptr) {
            EXPECT_EQ(KopReleaseAdapter(Handle), KOP_SUCCESS);
        }
        Handle = nullptr;
        KopExitOs();
        Host.reset();
    }
    // Finds the device at the location used in Line. The reference is valid only as long as Host,
    // so it is fetched again after each open, when registers and counters start anew.
    emu::EmuTolmModel& Model() {
        return static_cast<emu::EmuTolmModel&>(*Host->host().Component<emu::EmuPciBus>().Find(0, 5, 0, 0)->Model);
    }
    tolm_hw* Hw() { return _KopTolmGetFamilyState(Handle); }
    // Time on the host's clock, which is what the waits of the shared code are measured against.
    double Seconds() { return static_cast<double>(Host->host().NowNanoseconds()) / 1e9; }

    std::unique_ptr<TestHost> Host;
    KOP_ADAPTER_HANDLE Handle = nullptr;
    int MappingsBefore = 0;
};

TEST_F(TolmTest, Open_WithFlashAccess_MapsWindowAndDescribesProtectedFlash) {
    ASSERT_EQ(Open("", KOP_INIT_FLASH), KOP_SUCCESS);
    EXPECT_EQ(Handle->MacType, 0x90001u);
    EXPECT_EQ(KopGetAdapterFamily(Handle), 9u);
    uint64_t physical = 0;
    EXPECT_NE(KopGetRegisterSetAddress(Handle, &physical), nullptr);
    EXPECT_EQ(physical, kTolmWindowBase);
    const KOP_FLASH_INFORMATION& flash = Handle->FlashInformation;
    EXPECT_EQ(flash.FlashId, 0xFEFE);
    EXPECT_EQ(flash.FlashSize, 0x100000u);
    EXPECT_EQ(flash.ChipId, 0xFEFE);
    EXPECT_EQ(flash.ChipSize, 0x100000u);
    EXPECT_EQ(flash.LargeSectorSize, 0x10000u);
    EXPECT_EQ(flash.SmallSectorSize, 0u);
    EXPECT_STREQ(flash.ChipName, "Protected Flash");
    EXPECT_EQ(flash.Strategy, 2u);
    EXPECT_EQ(flash.Identified, 0);
    EXPECT_EQ(flash.FlashWindow, nullptr);
    // Released here and not in TearDown, because the mapping count has to be read while the host
    // still exists. Clearing Handle keeps TearDown from releasing it a second time.
    EXPECT_EQ(KopReleaseAdapter(Handle), KOP_SUCCESS);
    Handle = nullptr;
    EXPECT_EQ(Host->host().MappingCount(), MappingsBefore);
}

TEST_F(TolmTest, Open_WithoutFlashAccess_LeavesEveryFlashFieldZero) {
    // Another access flag is given, which shows that the flash description depends on
    // KOP_INIT_FLASH and not on just any flag.
    ASSERT_EQ(Open("", KOP_INIT_EEPROM), KOP_SUCCESS);
    const KOP_FLASH_INFORMATION zero{};
    // Comparing the whole structure covers fields added later as well.
    EXPECT_EQ(std::memcmp(&Handle->FlashInformation, &zero, sizeof(zero)), 0);
}

TEST_F(TolmTest, Open_WithoutRegisterWindow_FailsAndLeavesNothingMapped) {
    // Without the third BAR there is no register window to map, and the mappings made up to that
    // point must be undone.
    EXPECT_EQ(Open("", 0, 2), KOP_ADAPTER_INITIALIZATION_FAILED);
    EXPECT_EQ(Host->host().MappingCount(), MappingsBefore);
}

TEST_F(TolmTest, Registers_ADwordMustFitTheWindow) {
    ASSERT_EQ(Open(), KOP_SUCCESS);
    struct Case {
        uint32_t offset;
        // The window has 0x1000 = 4096 bytes. A dword at 4092 ends exactly at 4096 and fits; one
        // at 4093 would end at 4097 and is refused, for reads and writes alike.
        uint32_t status;
    } const cases[] = {{0x880, KOP_SUCCESS}, {4092, KOP_SUCCESS}, {4093, KOP_INVALID_MAC_REGISTER},
                       {4095, KOP_INVALID_MAC_REGISTER}, {4096, KOP_INVALID_MAC_REGISTER}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        EXPECT_EQ(KopWriteMacRegister32(Handle, c.offset, 0x12345678), c.status);
        uint32_t value = 0;
        EXPECT_EQ(KopReadMacRegister32(Handle, c.offset, &value), c.status);
        if (c.status == KOP_SUCCESS) {
            EXPECT_EQ(value, c.offset == 0x880 ? 0x12345678u & 0x7FFFFFFF : 0x12345678u);
        }
    }
    // Calls the module's function directly, so that its own check of the result pointer answers.
    EXPECT_EQ(_KopTolmReadMacRegister32(Handle, 0, nullptr), KOP_INVALID_PARAMETER);
}

TEST_F(TolmTest, Semaphore_AcquireAndRelease_WriteOwnerBytes) {
    ASSERT_EQ(Open(), KOP_SUCCESS);
    // The second argument is the owner number, which the acquire below writes into the owner byte
    // of each resource it takes.
    ASSERT_EQ(tolm_init_hw(Hw(), 0x5A), 0);
    EXPECT_EQ(Hw()->init_field, 33u);
    // Fills all four owner bytes beforehand, to show that the acquire changes only the byte of the
    // resource taken.
    Model().Poke(0x884, 0x11223344);
    ASSERT_EQ(tolm_acquire_register_semaphore(Hw(), 0x41), 0);  // resources 0 and 6
    EXPECT_EQ(Model().Peek(0x880), 0x41u);
    // Each resource has one owner byte, four to a register. Resource 0 is the lowest byte of
    // 0x884, so 44 becomes 5A.
    EXPECT_EQ(Model().Peek(0x884), 0x1122335Au);
    // Resource 6 is in the second register (6 / 4 = 1) at byte 2 (6 % 4 = 2), which gives 0x5A <<
    // 16.
    EXPECT_EQ(Model().Peek(0x888), 0x005A0000u);
    EXPECT_EQ(Model().Peek(0x000), 0u);  // given back
    // Releasing resource 0 clears its bit and its owner byte; resource 6 stays taken with its
    // owner.
    ASSERT_EQ(tolm_release_register_semaphore(Hw(), 0x1), 0);
    EXPECT_EQ(Model().Peek(0x880), 0x40u);
    EXPECT_EQ(Model().Peek(0x884), 0x11223300u);
    EXPECT_EQ(Model().Peek(0x888), 0x005A0000u);
    EXPECT_EQ(Model().Peek(0x000), 0u);
}

TEST_F(TolmTest, Semaphore_ResourceHeldElsewhere_GivesBusyAfter200AttemptsFiveMsApart) {
    ASSERT_EQ(Open("resources=0x2"), KOP_SUCCESS);
    ASSERT_EQ(tolm_init_hw(Hw(), 1), 0);
    const double start = Seconds();
    // Resource 0 is free but resource 1 is held. The request is all or nothing, so 0x880 still
    // reads 0x2 afterwards.
    EXPECT_EQ(tolm_acquire_register_semaphore(Hw(), 0x3), TOLM_ERR_RESOURCE_BUSY);
    // 200 attempts of 5 ms each make 1.0 second.
    EXPECT_NEAR(Seconds() - start, 1.0, 0.01);
    // The semaphore is taken anew for each attempt and given back in between, so the holder of the
    // resource gets a chance to release it.
    EXPECT_EQ(Model().SemaphoreTaken, 200u);
    EXPECT_EQ(Model().Peek(0x880), 0x2u);
    EXPECT_EQ(Model().Peek(0x000), 0u);
}

TEST_F(TolmTest, Semaphore_HeldThroughEveryPoll_IsForcedFreeAndTheAcquireGoesOn) {
    ASSERT_EQ(Open("semaphore_held=elsewhere:2000"), KOP_SUCCESS);
    ASSERT_EQ(tolm_init_hw(Hw(), 7), 0);
    // The hold lasts for exactly the 2,000 polls the code makes, so the read after the forced
    // write finds the semaphore free and the acquire succeeds.
    EXPECT_EQ(tolm_acquire_register_semaphore(Hw(), 0x1), 0);
    EXPECT_EQ(Model().Peek(0x880), 0x1u);
    EXPECT_EQ(Model().SemaphoreWrites, 2u);  // the forced write and the give-back
    EXPECT_EQ(Model().SemaphoreReads, 2001u);  // 2,000 polls and the read after the forced write
}

TEST_F(TolmTest, Semaphore_NeverFreed_ReleaseGivesStuck) {
    // Without a count the hold never ends, so even the forced write does not help. A release needs
    // the semaphore too, since it changes the shared resource and owner registers.
    ASSERT_EQ(Open("semaphore_held=elsewhere"), KOP_SUCCESS);
    ASSERT_EQ(tolm_init_hw(Hw(), 7), 0);
    EXPECT_EQ(tolm_release_register_semaphore(Hw(), 0x1), TOLM_ERR_SEMAPHORE);
}

TEST_F(TolmTest, RequestReset_LogsKnownTypesWithoutKeepingTheSemaphore) {
    ASSERT_EQ(Open(), KOP_SUCCESS);
    struct Case {
        uint32_t type;
        int32_t status;
    } const cases[] = {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, TOLM_ERR_RESET_TYPE}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(tolm_request_reset(Hw(), c.type), c.status);
        // Register 0 is the semaphore; it must be free after the refused type as well as after the
        // known ones.
        EXPECT_EQ(Model().Peek(0x000), 0u);
    }
}

TEST_F(TolmTest, InitHw_OtherDevice_IsRefused) {
    ASSERT_EQ(Open(), KOP_SUCCESS);
    // Works on a copy, so that the state of the open adapter stays intact for its release.
    tolm_hw other = *Hw();
    other.device_id = 0x3901;
    // Cleared because the copy brings the type set by the open; it must still be 0 after the
    // refusal.
    other.mac_type = 0;
    EXPECT_EQ(tolm_init_hw(&other, 3), TOLM_ERR_DEVICE_NOT_SUPPORTED);
    // The owner number is stored even though the device is refused.
    EXPECT_EQ(other.owner_id, 3);
    EXPECT_EQ(other.mac_type, 0u);
}

// Every public call after a plain open, for each kind of open: the module's eight calls answer from
// the device, every other slot is empty so its call answers Not Implemented.
TEST_F(TolmTest, EveryKindOfOpen_OfferedCallsAnswerFromTheDevice_OthersAreNotImplemented) {
    const std::set<std::string> offered = {"InitAdapterFunctions", "InitializeAdapter",  "ReleaseAdapter",
                                           "ResetAdapter",         "GetRegisterSetAddress", "GetAdapterFamily",
                                           "ReadMacRegister32",    "WriteMacRegister32"};
    const uint32_t every = KOP_INIT_TXRX | KOP_INIT_FLASH | KOP_INIT_EEPROM | KOP_INIT_ENABLE_BUS_MASTER;
    // No flag, one flag and all of them together: the set of offered calls must not depend on the
    // flags.
    for (uint32_t flags : {0u, KOP_INIT_FLASH, every}) {
        SCOPED_TRACE(flags);
        ASSERT_EQ(Open("", flags), KOP_SUCCESS);
        EXPECT_EQ(FilledSlotDifferences(Handle->Functions, offered), "");
        EXPECT_EQ(KopResetAdapter(Handle), KOP_SUCCESS);
        EXPECT_EQ(KopGetAdapterFamily(Handle), 9u);
        uint64_t physical = 0;
        EXPECT_EQ(KopGetRegisterSetAddress(Handle, &physical), reinterpret_cast<void*>(Handle->RegisterWindow));
        EXPECT_EQ(physical, kTolmWindowBase);
        // Each direction is checked against the device itself: the write is read back from the
        // model, and the read gets a value placed in the model. A matching pair of errors in both
        // calls could not hide.
        EXPECT_EQ(KopWriteMacRegister32(Handle, 0x884, 0xA1B2C3D4), KOP_SUCCESS);
        EXPECT_EQ(Model().Peek(0x884), 0xA1B2C3D4u);
        Model().Poke(0x888, 0x01020304);
        uint32_t value = 0;
        EXPECT_EQ(KopReadMacRegister32(Handle, 0x888, &value), KOP_SUCCESS);
        EXPECT_EQ(value, 0x01020304u);
        // Calls of other families' slots.
        uint16_t word = 0;
        EXPECT_EQ(KopReadMacRegister16(Handle, 0x888, &word), KOP_NOT_IMPLEMENTED);
        EXPECT_EQ(KopReadEeprom16(Handle, 0, &word), KOP_NOT_IMPLEMENTED);
        uint32_t size = 0;
        EXPECT_EQ(KopGetEepromSize(Handle, &size), KOP_NOT_IMPLEMENTED);
        EXPECT_EQ(KopStartAdapter(Handle), KOP_NOT_IMPLEMENTED);
        uint8_t byte = 0;
        EXPECT_EQ(KopReadFlash8(Handle, 0, &byte), KOP_NOT_IMPLEMENTED);
        // The table refilled through its own call is the same.
        EXPECT_EQ(Handle->Functions.InitAdapterFunctions(Handle, flags), KOP_SUCCESS);
        EXPECT_EQ(FilledSlotDifferences(Handle->Functions, offered), "");
        // Closes this adapter and host before the next pass opens new ones.
        TearDown();
    }
}

}  // namespace tolm_test
