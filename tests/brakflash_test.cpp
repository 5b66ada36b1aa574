// The 40G module's shadow-RAM and flash operations against the emulated 40G adapter: word and buffer
// reads and writes and the checksum on the adapter's own queue and through the base driver, flash
// discovery and mapping, NVM ownership, the flash roads, module read, erase and write, and the waits
// for the base driver.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "../adapters/module5/brak_adminq.h"
#include "../adapters/module5/brak_eeprom.h"
#include "../adapters/module5/brak_flash.h"
#include "../adapters/module5/brak_i_ops.h"
#include "../adapters/module5/brak_nvm.h"
#include "devices/brak/braknvm.h"
#include "emubasedriver.h"
#include "support/brakadapter.h"

namespace brakflash_test {

namespace {

// Now() counts in nanoseconds, so a wait given in milliseconds is multiplied by this before it is
// compared: 3 retries of 100 ms are 300 * kMs.
constexpr uint64_t kMs = 1000000;  // nanoseconds
constexpr uint32_t kFourMiB = 0x400000;
constexpr uint32_t kTwoMiB = 0x200000;
constexpr uint32_t kFlashAccess = 0xB6108;
constexpr uint32_t kBarFlash = 0xBE484;
constexpr uint32_t kSrControl = 0xB6110;

// Ring puts admin commands on the adapter's own queue, while Driver hands the accesses to the base
// driver. Up uses the value for both the bring-up and the function slots, so the two cannot
// disagree.
enum class Road { Ring, Driver };

// Slots of the three roads, as the function table holds them.
void FillFlashSlots(KOP_ADAPTER_HANDLE handle, Road road, bool window) {
    // The slots set before the branch are shared by both values of road. WriteFlash8 is not among
    // the slots filled here, so a test that writes through it has to set it first.
    KOP_ADAPTER_FUNCTIONS& f = handle->Functions;
    f.GetEepromSize = _KopBrakGetShadowRamSize;
    f.GetFwLockdownSupport = _KopBrakGetFwLockdownSupport;
    f.GetFwLockdownStatus = _KopBrakGetFwLockdownStatus;
    f.GetFlashProgrammingMode = _KopBrakGetFlashProgrammingMode;
    f.IsFlashModuleSupported = _KopBrakIsFlashModuleSupported;
    f.GetFlashModuleSize = _KopBrakGetFlashModuleSize;
    f.CalculateEepromChecksum = _KopBrakCalculateShadowRamSwChecksum;
    // The base-driver road has no window variant, so window is ignored here and the early return
    // keeps the later assignments from overwriting these slots.
    if (road == Road::Driver) {
        f.ReadEeprom16 = _KopBrakBaseDriverReadEeprom16;
        f.ReadEepromBuffer16 = _KopBrakBaseDriverReadEepromBuffer16;
        f.WriteEeprom16 = _KopBrakBaseDriverWriteEeprom16;
        f.WriteEepromBuffer16 = _KopBrakBaseDriverWriteShadowRamBuffer16;
        f.UpdateEepromChecksum = _KopBrakBaseDriverUpdateEepromChecksum;
        f.ValidateEepromChecksum = _KopBrakBaseDriverVerifyShadowRamSwChecksum;
        f.GetFlashSize = _KopBrakBaseDriverGetFlashSize;
        f.AcquireFlashOwnership = _KopBrakBaseDriverAcquireFlashOwnership;
        f.ReleaseFlashOwnership = _KopBrakBaseDriverReleaseFlashOwnership;
        f.ReadFlash8 = _KopBrakBaseDriverReadFlash8;
        f.ReadFlash16 = _KopBrakBaseDriverReadFlash16;
        f.ReadFlash32 = _KopBrakBaseDriverReadFlash32;
        f.ReadFlashModule = _KopBrakBaseDriverReadFlashModule;
        f.ReadFlashImage = _KopBrakBaseDriverReadFlashImage;
        return;
    }
    f.ReadEeprom16 = _KopBrakReadShadowRam16;
    f.ReadEepromBuffer16 = _KopBrakReadShadowRamBuffer16;
    f.WriteEeprom16 = _KopBrakWriteShadowRam16;
    f.WriteEepromBuffer16 = _KopBrakWriteShadowRamBuffer16;
    f.UpdateEepromChecksum = _KopBrakUpdateShadowRamSwChecksum;
    f.ValidateEepromChecksum = _KopBrakVerifyShadowRamSwChecksum;
    f.GetFlashSize = _KopBrakGetFlashSize;
    f.AcquireFlashOwnership = _KopBrakAcquireFlashOwnership;
    f.ReleaseFlashOwnership = _KopBrakReleaseFlashOwnership;
    f.ReadFlashModule = _KopBrakReadFlashModule;
    // The window variants read mapped memory and need a mapping to exist. Up passes its Map
    // setting as window and maps right afterwards, so these slots are not used before FlashWindow
    // has been set up.
    f.ReadFlash8 = window ? _KopBrakMemReadFlash8 : _KopBrakAqReadFlash8;
    f.ReadFlash16 = window ? _KopBrakMemReadFlash16 : _KopBrakAqReadFlash16;
    f.ReadFlash32 = window ? _KopBrakMemReadFlash32 : _KopBrakAqReadFlash32;
}

// A test describes the adapter in a Setup, calls Up, and then works through the Kop calls or
// directly on a _Kop function. A test may call Up again for another case, but must close the
// previous adapter first: CloseBrak is enough where nothing was mapped, while a mapped case goes
// through TearDown, which also unmaps the window.
class BrakFlashTest : public BrakAdapterTest {
protected:
    // The tests fill this with designated initializers, which must follow the order of
    // declaration, so moving a field breaks callers that name several. An empty Setup means the
    // adapter's own queue, reads by admin command and no mapped flash.
    struct Setup {
        // Space-separated settings for the model. "sr_0x44=0x8100" presets a shadow-RAM word;
        // "fault_0x0703=5" makes that admin command fail with code 5 from then on, and a further
        // ":1" limits this to one failure.
        std::string Keys;
        Road Via = Road::Ring;
        bool AqReads = true;  // shadow-RAM reads by admin command (else the control register)
        bool Map = false;     // locate and map the flash as the opening does
    };

    // The ASSERT macros return only from this function, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE; otherwise a test would carry on with a half-opened adapter.
    void Up(const Setup& s) {
        ASSERT_NO_FATAL_FAILURE(OpenBrak({.Keys = s.Keys, .Rings = s.Via == Road::Ring, .Tools = false}));
        // The tests treat this type as the first generation. FlatFlagAndPfPort switches to 0x50003
        // to reach the branch where the layout flag is read from the device.
        Handle->MacType = 0x50001;
        Hw().pf_id = 0;
        if (s.Via == Road::Ring) {
            ASSERT_EQ(brak_init_adminq(&Hw()), BRAK_SUCCESS);
            State->QueueRunning = State->QueueBroughtUp = 1;
            brak_init_nvm(&Hw());  // answers "blank" in blank mode, and sizes the shadow RAM either way
            // With this flag the shadow RAM is read by admin command, without it through the
            // control register. ReadWord runs both ways and expects one ownership request and one
            // release in either case.
            if (s.AqReads) Hw().flags |= BRAK_HW_FLAG_AQ_SRCTL_ACCESS_ENABLE;
        } else {
            // brak_init_nvm does not run on this road, so the size in words is set by hand. The
            // range checks depend on it: 0x7FFF is the last valid index and 0x8000 is the first
            // one refused.
            Hw().nvm.sr_size = 0x8000;
        }
        // The mode follows bit 0 of the model's register, so it can only be taken after the open
        // has applied the keys.
        State->FlashMode = static_cast<uint8_t>(Model().Peek(0x78E8C) & 1);
        FillFlashSlots(Handle, s.Via, s.Map);
        // The order matters: the first call records where the window lies, and
        // _KopBrakMapAndIdFlash then maps from that address. With "flash_window=0" the mapping
        // call still answers success and leaves FlashWindow null, so this assertion does not prove
        // that a window exists.
        if (s.Map) {
            _KopBrakStoreFlashAddress(Handle);
            _KopBrakInitSerialFlashInterface(Handle);
            ASSERT_EQ(_KopBrakMapAndIdFlash(Handle), KOP_SUCCESS);
        }
    }
    void TearDown() override {
        // The window has to go before the base class closes the adapter, because the unmapping
        // needs the handle and the address and size recorded in it. Clearing the pointer and
        // testing both for null lets this run again when a test has already called TearDown
        // itself.
        if (Handle != nullptr && Handle->FlashInformation.FlashWindow != nullptr) {
            KopUnmapAddress(Handle->FlashInformation.FlashWindow, Handle->FlashInformation.FlashWindowPhysical,
                            Handle->FlashInformation.FlashSize);
            Handle->FlashInformation.FlashWindow = nullptr;
        }
        BrakAdapterTest::TearDown();
    }

    emu::EmuBaseDriverFunction& Driver() { return *Host->host().Component<emu::EmuBaseDrivers>().Find(0, 3, 0, 0); }
    // Reads the model's shadow RAM directly by word index, without going through the code under
    // test, so a wrong write cannot be hidden by an equally wrong read.
    uint16_t Word(uint32_t index) { return Adapter().Word(index); }
    // The expected sum is computed by the model from its current contents and compared with the
    // stored word 0x3F. It therefore turns false as soon as a test changes a covered word without
    // updating the checksum.
    bool ChecksumHolds() { return Word(0x3F) == emu::BrakShadowChecksum(Adapter()); }
    // Looks at the owner the device records, not at the driver's own flags. The tests use it after
    // successes and failures alike to show that an error path also gave the NVM back.
    bool NvmFree() { return Adapter().NvmResource.Owner == emu::EmuBrakResource::kFree; }
    // The transaction codes (configuration bits 8-11) of the NVM requests sent since `from`.
    std::vector<uint32_t> Codes(size_t from) {
        // Take Driver().Requests.size() before the operation and pass it as from. In these tests
        // 0x100 opens a write sequence, 0x200 closes it, 0x300 is a write that stands alone and
        // 0xA00 closes with the checksum made by the firmware. Reads and status polls are in the
        // list too, so a test that counts writes must also filter on AccessCommand.
        std::vector<uint32_t> codes;
        const auto& requests = Driver().Requests;
        for (size_t i = from; i < requests.size(); ++i) codes.push_back(requests[i].Configuration & 0xF00);
        return codes;
    }
};

// ---- direct road: words, buffers, checksum ----

TEST_F(BrakFlashTest, ReadWord_BothShadowRamRoads_WordAndOwnershipGivenBack) {
    for (const bool aq : {true, false}) {
        SCOPED_TRACE(aq);
        ASSERT_NO_FATAL_FAILURE(Up({.AqReads = aq}));
        uint16_t word = 0;
        EXPECT_EQ(KopReadEeprom16(Handle, 0x18, &word), KOP_SUCCESS);
        EXPECT_EQ(word, 0x6001);
        EXPECT_EQ(Commands(brak_aqc_opc_request_resource), 1u);
        EXPECT_EQ(Commands(brak_aqc_opc_release_resource), 1u);
        EXPECT_TRUE(NvmFree());
        // The held flag must be cleared along with the release. A read that finds ownership held
        // sends no request, so a stale flag would let a later read run without owning the NVM.
        EXPECT_EQ(Handle->FlashInformation.ReadOwnershipHeld, 0);
        CloseBrak();
    }
}

TEST_F(BrakFlashTest, ReadWord_OffsetAtSizeOrEepromAccessMissing_OneWithoutOwnership) {
    ASSERT_NO_FATAL_FAILURE(Up({}));
    uint16_t word = 0;
    // Indexes count from 0, so the size itself is the first index outside.
    EXPECT_EQ(KopReadEeprom16(Handle, Hw().nvm.sr_size, &word), KOP_INVALID_PARAMETER);
    // Without this init flag the reported size is 0, and then even index 0 is out of range for
    // reads and writes. The request count at the end shows that these refusals come before
    // ownership is asked for.
    Handle->InitFlags &= ~KOP_INIT_EEPROM;
    uint32_t size = 1;
    EXPECT_EQ(_KopBrakGetShadowRamSize(Handle, &size), KOP_SUCCESS);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(_KopBrakReadShadowRam16(Handle, 0, &word), KOP_INVALID_PARAMETER);
    EXPECT_EQ(_KopBrakWriteShadowRam16(Handle, 0, 1), KOP_INVALID_PARAMETER);
    EXPECT_EQ(Commands(brak_aqc_opc_request_resource), 0u);
}

// A read the firmware refuses leaves the caller's word unwritten: it must not answer success.
TEST_F(BrakFlashTest, ReadWordAndBuffer_ReadRefused_FailureAndOwnershipGivenBack) {
    // The failure has no count, so it hits the word read as well as the buffer read that follows.
    // Both must turn the firmware's refusal into the same status.
    ASSERT_NO_FATAL_FAILURE(Up({.Keys = "fault_0x0701=5"}));
    uint16_t word = 0x5A5A;
    EXPECT_EQ(KopReadEeprom16(Handle, 0x18, &word), KOP_FAILED_READ_EEPROM_EEPROM_IMAGE);
    uint16_t words[4] = {};
    EXPECT_EQ(KopReadEepromBuffer16(Handle, 0x18, 4, words), KOP_FAILED_READ_EEPROM_EEPROM_IMAGE);
    EXPECT_TRUE(NvmFree());
}

TEST_F(BrakFlashTest, WriteWord_Firmware_WordWrittenAndCompletionAwaited) {
    ASSERT_NO_FATAL_FAILURE(Up({}));
    EXPECT_EQ(KopWriteEeprom16(Handle, 0x100, 0xBEEF), KOP_SUCCESS);
    EXPECT_EQ(Word(0x100), 0xBEEF);
    EXPECT_EQ(Commands(brak_aqc_opc_nvm_update), 1u);
    // The command carries a byte offset: word index 0x100 times 2 is 0x200.
    EXPECT_EQ(Adapter().LastByOpcode[brak_aqc_opc_nvm_update].Dword(20), 0x200u);
    EXPECT_TRUE(NvmFree());
}

TEST_F(BrakFlashTest, WriteWord_Refusals_ReadOnlyOrWriteFailureAndOwnershipGivenBack) {
    const struct {
        const char* Keys;
        uint32_t Status;
    } cases[] = {
        {"fault_0x0703=1", KOP_ATTEMPT_WRITE_RO_WORD_FAILED},
        // Any other refusal left the word as it was.
        {"fault_0x0703=5", KOP_EEPROM_WRITE_FAILURE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        ASSERT_NO_FATAL_FAILURE(Up({.Keys = c.Keys}));
        const uint16_t before = Word(0x100);
        // Writing before + 1 guarantees a value that differs from the stored one, so the unchanged
        // word below proves that nothing was written.
        EXPECT_EQ(KopWriteEeprom16(Handle, 0x100, static_cast<uint16_t>(before + 1)), c.Status);
        EXPECT_EQ(Word(0x100), before);
        EXPECT_TRUE(NvmFree());
        CloseBrak();
    }
}

TEST_F(BrakFlashTest, WriteWord_BlankMode_ControlRegisterWithoutOwnershipAndTimeout) {
    ASSERT_NO_FATAL_FAILURE(Up({.Keys = "blank=1", .AqReads = false}));
    // Confirms that the key really gave blank mode, since the rest of the test depends on it: in
    // that mode the word goes through the control register and no ownership is requested.
    ASSERT_EQ(_KopBrakGetFlashProgrammingMode(Handle), BRAK_FLASH_MODE_BLANK);
    EXPECT_EQ(KopWriteEeprom16(Handle, 0x40, 0x1234), KOP_SUCCESS);
    EXPECT_EQ(Word(0x40), 0x1234);
    EXPECT_EQ(Commands(brak_aqc_opc_request_resource), 0u);
    // The done bit never comes: 500 polls 10 us apart.
    Model().Poke(kSrControl, 0);
    const uint64_t start = Now();
    EXPECT_EQ(KopWriteEeprom16(Handle, 0x41, 0x1), KOP_EEPROM_WRITE_FAILURE);
    // 500 polls of 10 us are 5,000 us, so giving up takes at least 5 ms. A shorter time would mean
    // the loop ended early.
    EXPECT_GE(Now() - start, 5 * kMs);
    // The blank shadow RAM reads 0xFFFF here, so this value shows that the timed-out write left
    // the word alone.
    EXPECT_EQ(Word(0x41), 0xFFFF);
}

TEST_F(BrakFlashTest, WriteBuffer_ThreeThousandWords_TwoPiecesAndWordFallbackWhenRefused) {
    ASSERT_NO_FATAL_FAILURE(Up({}));
    std::vector<uint16_t> words(3000);
    // The largest value is 2999 * 3 = 8997, which fits in 16 bits, so all 3,000 words differ and a
    // swapped or shifted piece would be noticed.
    for (size_t i = 0; i < words.size(); ++i) words[i] = static_cast<uint16_t>(i * 3);
    EXPECT_EQ(KopWriteEepromBuffer16(Handle, 0x1000, 3000, words.data()), KOP_SUCCESS);
    EXPECT_EQ(Commands(brak_aqc_opc_nvm_update), 2u);
    // The first piece takes 2,048 words, one 4 KiB page starting at the page-aligned word 0x1000.
    // That leaves 3000 - 2048 = 952 words, and the command's length is in bytes: 1,904.
    EXPECT_EQ(Adapter().LastByOpcode[brak_aqc_opc_nvm_update].Word(18), 952u * 2);
    for (size_t i = 0; i < words.size(); ++i) ASSERT_EQ(Word(0x1000 + static_cast<uint32_t>(i)), words[i]) << i;
    EXPECT_TRUE(NvmFree());
    CloseBrak();

    // The piece refused: the words are written one by one.
    ASSERT_NO_FATAL_FAILURE(Up({.Keys = "fault_0x0703=5:1"}));
    uint16_t four[4] = {1, 2, 3, 4};
    EXPECT_EQ(KopWriteEepromBuffer16(Handle, 0x200, 4, four), KOP_SUCCESS);
    // One refused piece plus four single-word writes make 5 commands. The caller gets success,
    // because the refusal was made good word by word.
    EXPECT_EQ(Commands(brak_aqc_opc_nvm_update), 5u);
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(Word(0x200 + i), four[i]);
    EXPECT_TRUE(NvmFree());
}

TEST_F(BrakFlashTest, WriteBuffer_BeyondShadowRam_RefusedBeforeAnyCommand) {
    ASSERT_NO_FATAL_FAILURE(Up({}));
    uint16_t words[2] = {};
    const uint32_t size = Hw().nvm.sr_size;
    // Word size - 1 is still valid, but two words from there end one past the shadow RAM. The
    // check must cover start plus count, not just the start.
    EXPECT_EQ(KopWriteEepromBuffer16(Handle, size - 1, 2, words), KOP_EEPROM_INDEX_BAD_OUT_RANGE);
    EXPECT_EQ(_KopBrakBaseDriverWriteShadowRamBuffer16(Handle, size, 1, words), KOP_EEPROM_INDEX_BAD_OUT_RANGE);
    EXPECT_EQ(Commands(brak_aqc_opc_nvm_update), 0u);
}

TEST_F(BrakFlashTest, Checksum_Firmware_UpdatedVerifiedAndOwnershipGivenBack) {
    ASSERT_NO_FATAL_FAILURE(Up({}));
    // Adding 7 to a covered word while leaving word 0x3F alone makes the stored checksum wrong, so
    // the update below has something to repair.
    Adapter().SetWord(0x1200, static_cast<uint16_t>(Word(0x1200) + 7));
    ASSERT_FALSE(ChecksumHolds());
    // This is the status for a checksum that does not match, despite its name. Validation only
    // reports the mismatch; the later update is what changes word 0x3F.
    EXPECT_EQ(KopValidateEepromChecksum(Handle), KOP_FAILED_CALCULATE_MANAGEABILITY_CRC);
    EXPECT_EQ(KopUpdateEepromChecksum(Handle), KOP_SUCCESS);
    EXPECT_TRUE(ChecksumHolds());
    EXPECT_EQ(KopValidateEepromChecksum(Handle), KOP_SUCCESS);
    uint16_t computed = 0;
    // Calculating only returns the sum. It equals word 0x3F here because the update has just
    // stored it.
    EXPECT_EQ(KopCalculateEepromChecksum(Handle, &computed), KOP_SUCCESS);
    EXPECT_EQ(computed, Word(0x3F));
    EXPECT_TRUE(NvmFree());
}

TEST_F(BrakFlashTest, Checksum_FirmwareRefusesWrite_EepromWriteFailureNvmUnchanged) {
    ASSERT_NO_FATAL_FAILURE(Up({.Keys = "fault_0x0703=14"}));
    // The changed word makes the checksum due differ from the stored one. Without that, an
    // unchanged word 0x3F would not show that the write was refused.
    Adapter().SetWord(0x1200, static_cast<uint16_t>(Word(0x1200) + 7));
    const uint16_t stored = Word(0x3F);
    EXPECT_EQ(KopUpdateEepromChecksum(Handle), KOP_EEPROM_WRITE_FAILURE);
    EXPECT_EQ(Word(0x3F), stored);
    EXPECT_TRUE(NvmFree());
}

// ---- base-driver road ----

TEST_F(BrakFlashTest, DriverReadWord_BusyRetriedEvery100ms_ThenGivesUpAfter180s) {
    ASSERT_NO_FATAL_FAILURE(Up({.Via = Road::Driver}));
    uint16_t word = 0;
    Driver().FailNext(3, KOP_HOST_EBUSY);
    uint64_t start = Now();
    EXPECT_EQ(KopReadEeprom16(Handle, 0x18, &word), KOP_SUCCESS);
    EXPECT_EQ(word, 0x6001);
    // Three busy answers cost three waits of 100 ms, and the fourth request succeeds: exactly 300
    // ms on the emulated clock.
    EXPECT_EQ(Now() - start, 300 * kMs);
    // Giving up after 180 s at 100 ms a retry uses about 1,800 answers, so 100,000 keep the driver
    // busy for the whole call.
    Driver().FailNext(100000, KOP_HOST_EBUSY);
    start = Now();
    EXPECT_EQ(KopReadEeprom16(Handle, 0x18, &word), KOP_FLASH_BUSY);
    EXPECT_GE(Now() - start, 179900 * kMs);
    EXPECT_LE(Now() - start, 180100 * kMs);
    // Busy answers are still queued at this point, yet the result is the parameter error: the
    // index is checked before the driver is asked.
    EXPECT_EQ(KopReadEeprom16(Handle, 0x8000, &word), KOP_INVALID_PARAMETER);
}

TEST_F(BrakFlashTest, DriverWriteWord_SingleWriteThenStatusWait_RefusalReported) {
    ASSERT_NO_FATAL_FAILURE(Up({.Via = Road::Driver}));
    size_t from = Driver().Requests.size();
    EXPECT_EQ(KopWriteEeprom16(Handle, 0x100, 0xCAFE), KOP_SUCCESS);
    EXPECT_EQ(Word(0x100), 0xCAFE);
    // The first request is the write itself and at least one more must follow, the status poll
    // that waits for the device to finish.
    ASSERT_GE(Codes(from).size(), 2u);
    EXPECT_EQ(Codes(from)[0], 0x300u);
    // The driver refused the write: the word stays, and the caller hears of it.
    Driver().FailNext(1, KOP_HOST_EIO);
    // Unlike busy, an IO error is not retried. Only one failure was queued, so a second attempt
    // would have succeeded and changed the word.
    EXPECT_NE(KopWriteEeprom16(Handle, 0x100, 0x1111), KOP_SUCCESS);
    EXPECT_EQ(Word(0x100), 0xCAFE);
}

TEST_F(BrakFlashTest, DriverChecksum_OpensWithSeedAndFirmwareCloses_ChecksumHolds) {
    ASSERT_NO_FATAL_FAILURE(Up({.Via = Road::Driver}));
    Adapter().SetWord(0x1200, static_cast<uint16_t>(Word(0x1200) + 9));
    const size_t from = Driver().Requests.size();
    EXPECT_EQ(KopUpdateEepromChecksum(Handle), KOP_SUCCESS);
    EXPECT_TRUE(ChecksumHolds());
    EXPECT_FALSE(Adapter().TransactionOpen);
    const auto codes = Codes(from);
    ASSERT_FALSE(codes.empty());
    EXPECT_EQ(codes[0], 0x100u);
    // The sequence opens on the checksum word itself, at byte offset 2 * 0x3F = 0x7E. The 0xA00
    // request checked next then has the firmware work out the sum and close the transaction, which
    // must not stay open.
    EXPECT_EQ(Driver().Requests[from].Offset, 2u * 0x3F);
    EXPECT_NE(std::find(codes.begin(), codes.end(), 0xA00u), codes.end());
    EXPECT_EQ(KopValidateEepromChecksum(Handle), KOP_SUCCESS);
}

// The checksum request refused after the seed was written: the seed never reaches the flash (the
// driver keeps an open transaction's bytes until it is closed), and the next update closes it with a
// right checksum.
TEST_F(BrakFlashTest, DriverChecksum_CloseRefused_SeedNeverReachesFlashAndNextUpdateHolds) {
    ASSERT_NO_FATAL_FAILURE(Up({.Via = Road::Driver}));
    Adapter().SetWord(0x1200, static_cast<uint16_t>(Word(0x1200) + 9));
    const uint16_t stored = Word(0x3F);
    const uint16_t seed = 0xBABA;
    // Replays the first half of an update by hand, because the failure has to hit exactly the
    // second request. Queuing it before this write would refuse the seed instead.
    ASSERT_EQ(_KopOsSpecBaseDriverWriteNvmWord(Handle, KOP_NVM_TRANSACTION_CONTINUE, 0x3F, &seed), KOP_SUCCESS);
    Driver().FailNext(1, KOP_HOST_EIO);
    const uint8_t zero = 0;
    EXPECT_NE(_KopOsSpecBaseDriverWrite(Handle, KOP_NVM_TRANSACTION_CHECKSUM_LAST, 0, 0, 0, &zero, 1), KOP_SUCCESS);
    EXPECT_EQ(Word(0x3F), stored);
    // The transaction stays open after the refused close. The next update has to cope with that
    // state, and the checks below show that it succeeds and closes it.
    EXPECT_TRUE(Adapter().TransactionOpen);
    EXPECT_EQ(KopUpdateEepromChecksum(Handle), KOP_SUCCESS);
    EXPECT_TRUE(ChecksumHolds());
    EXPECT_FALSE(Adapter().TransactionOpen);
}

TEST_F(BrakFlashTest, DriverWriteBuffer_PageSizes_SingleOrOpenAndClose) {
    ASSERT_NO_FATAL_FAILURE(Up({.Via = Road::Driver}));
    const struct {
        uint32_t Words;
        std::vector<uint32_t> Writes;
    } cases[] = {{2048, {0x300}}, {2049, {0x100, 0x200}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Words);
        // The words are filled with their own count, so the checks of the first and last word can
        // compare with c.Words.
        std::vector<uint16_t> words(c.Words, static_cast<uint16_t>(c.Words));
        const size_t from = Driver().Requests.size();
        EXPECT_EQ(KopWriteEepromBuffer16(Handle, 0x1000, c.Words, words.data()), KOP_SUCCESS);
        std::vector<uint32_t> writes;
        for (size_t i = from; i < Driver().Requests.size(); ++i) {
            const auto& r = Driver().Requests[i];
            // Access command 12 marks the writes. The status polls between them are left out
            // because their number depends on how long the device stays busy.
            if (r.AccessCommand == 12) writes.push_back(r.Configuration & 0xF00);
        }
        EXPECT_EQ(writes, c.Writes);
        EXPECT_EQ(Word(0x1000), c.Words);
        EXPECT_EQ(Word(0x1000 + c.Words - 1), c.Words);
        EXPECT_FALSE(Adapter().TransactionOpen);
    }
}

TEST_F(BrakFlashTest, DriverWriteBuffer_ProtectedPage_WordByWordFromThePageStart) {
    ASSERT_NO_FATAL_FAILURE(Up({.Via = Road::Driver}));
    std::vector<uint16_t> words(2049, 0x4242);
    Driver().FailNext(1, KOP_HOST_EACCES);  // the first page
    // The refusal of one page is not passed on: the words are written singly instead, starting
    // from that page's first word so that none is skipped. Words 0 and 2,048 are checked because
    // they lie on either side of the page boundary.
    EXPECT_EQ(KopWriteEepromBuffer16(Handle, 0x1000, 2049, words.data()), KOP_SUCCESS);
    EXPECT_EQ(Word(0x1000), 0x4242);
    EXPECT_EQ(Word(0x1000 + 2048), 0x4242);
    EXPECT_FALSE(Adapter().TransactionOpen);
}

TEST_F(BrakFlashTest, DriverStatus_WritingThenIdle_AndWaitEdges) {
    ASSERT_NO_FATAL_FAILURE(Up({.Via = Road::Driver}));
    const uint16_t value = 1;
    ASSERT_EQ(_KopOsSpecBaseDriverWriteNvmWord(Handle, KOP_NVM_TRANSACTION_SINGLE, 0x100, &value), KOP_SUCCESS);
    // A raw write returns before the device has finished, so the first status still says writing.
    // Two milliseconds later the same question finds it idle, which is why the word and buffer
    // writes poll afterwards.
    EXPECT_EQ(_KopBrakBaseDriverGetUpdateStatus(Handle), KOP_FLASH_WRITING_PROCESS_ACTIVE);
    KopDelayMilliseconds(2);
    EXPECT_EQ(_KopBrakBaseDriverGetUpdateStatus(Handle), KOP_SUCCESS);
    // A status read kept busy is retried every 100 ms.
    Driver().FailNext(4, KOP_HOST_EBUSY);
    uint64_t start = Now();
    EXPECT_EQ(_KopBrakBaseDriverWaitForStatus(Handle, 4000, 20000), KOP_SUCCESS);
    // Four busy answers at 100 ms each give 400 ms. The retry pause is separate from the poll
    // interval passed in, and the first readable status ends the wait.
    EXPECT_EQ(Now() - start, 400 * kMs);
    // A driver that cannot be read: IO failure, not a wait.
    Driver().FailNext(1, KOP_HOST_EIO);
    EXPECT_EQ(_KopBrakBaseDriverWaitForStatus(Handle, 4000, 20000), KOP_IO_FAILURE);
    // No timeout, no interval, or an interval longer than the timeout: done at once, nothing asked.
    const size_t from = Driver().Requests.size();
    EXPECT_EQ(_KopBrakBaseDriverWaitForStatus(Handle, 0, 100), KOP_SUCCESS);
    EXPECT_EQ(_KopBrakBaseDriverWaitForStatus(Handle, 10, 0), KOP_SUCCESS);
    // The timeout is in milliseconds and the interval in microseconds: 2,000 us is 2 ms, longer
    // than the 1 ms allowed. A caller who mixes up the units can therefore get success without any
    // status having been read.
    EXPECT_EQ(_KopBrakBaseDriverWaitForStatus(Handle, 1, 2000), KOP_SUCCESS);
    EXPECT_EQ(Driver().Requests.size(), from);
}

// ---- flash discovery, mapping, ownership ----

TEST_F(BrakFlashTest, MapAndId_FlashIdRow_SizeMappedAndWindowReadsTheFlash) {
    for (const uint32_t bytes : {kFourMiB, kTwoMiB}) {
        SCOPED_TRACE(bytes);
        ASSERT_NO_FATAL_FAILURE(Up({.Keys = "flash_size=" + std::to_string(bytes), .Map = true}));
        const KOP_FLASH_INFORMATION& info = Handle->FlashInformation;
        EXPECT_EQ(info.FlashId, BRAK_FLASH_ID_FIRMWARE);
        EXPECT_EQ(info.SerialFlashSize, bytes);
        EXPECT_EQ(info.FlashSize, bytes);
        EXPECT_EQ(info.FlashWindowPhysical, Handle->RegisterWindowPhysical + 0x400000);
        ASSERT_NE(info.FlashWindow, nullptr);
        uint32_t size = 0;
        EXPECT_EQ(KopGetFlashSize(Handle, &size), KOP_SUCCESS);
        EXPECT_EQ(size, bytes);
        uint16_t word = 0;
        // Byte address 2 * 0x18 holds shadow-RAM word 0x18. The count of 0 read commands below
        // proves that the value came through the mapped window and not from the firmware.
        EXPECT_EQ(KopReadFlash16(Handle, 2 * 0x18, &word), KOP_SUCCESS);
        EXPECT_EQ(word, 0x6001);
        EXPECT_EQ(Commands(brak_aqc_opc_nvm_read), 0u);
        TearDown();
    }
}

TEST_F(BrakFlashTest, MapAndId_NotExposed_NotMappedAndSizeRefused) {
    ASSERT_NO_FATAL_FAILURE(Up({.Keys = "flash_window=0", .Map = true}));
    // Up has already asserted that the mapping call succeeds, so a device without a window is not
    // an error while opening. It only shows when the size is asked for.
    EXPECT_EQ(Handle->FlashInformation.FlashWindowPhysical, 0u);
    EXPECT_EQ(Handle->FlashInformation.FlashWindow, nullptr);
    uint32_t size = 0;
    EXPECT_EQ(KopGetFlashSize(Handle, &size), KOP_FLASH_DOES_NOT_EXIST);
}

TEST_F(BrakFlashTest, MapAndId_BarLargerThanChip_BarAlignedToChipAndRemapped) {
    ASSERT_NO_FATAL_FAILURE(Up({.Keys = "flash_size=2097152"}));
    // Forces the size field in bits 6 to 8 to 7 before anything is mapped, which is why Up runs
    // without Map. The window then starts at 0x800000; after the mapping call the field holds 5,
    // matching the 2 MiB chip, and the start has moved to 0x400000. The stored address must be
    // refreshed with the field, or the mapping would cover the wrong range.
    Model().Poke(kBarFlash, (Model().Peek(kBarFlash) & ~0x1C0u) | 7u << 6);
    _KopBrakStoreFlashAddress(Handle);
    EXPECT_EQ(Handle->FlashInformation.FlashWindowPhysical, Handle->RegisterWindowPhysical + 0x800000);
    ASSERT_EQ(_KopBrakMapAndIdFlash(Handle), KOP_SUCCESS);
    EXPECT_EQ((Model().Peek(kBarFlash) >> 6) & 7, 5u);
    EXPECT_EQ(Handle->FlashInformation.FlashWindowPhysical, Handle->RegisterWindowPhysical + 0x400000);
    EXPECT_EQ(Handle->FlashInformation.FlashSize, kTwoMiB);
    EXPECT_NE(Handle->FlashInformation.FlashWindow, nullptr);
}

TEST_F(BrakFlashTest, SizeProbes_FirmwareAndBaseDriver_FindTheFlashSize) {
    for (const uint32_t bytes : {kFourMiB, kTwoMiB}) {
        SCOPED_TRACE(bytes);
        ASSERT_NO_FATAL_FAILURE(Up({.Keys = "flash_size=" + std::to_string(bytes)}));
        uint32_t size = 0;
        EXPECT_EQ(_KopBrakAqDiscoverFlashSize(Handle, &size), KOP_SUCCESS);
        EXPECT_EQ(size, bytes);
        // The probe needs 11 reads for both sizes and takes ownership separately for each of them,
        // so other users of the NVM can get in between. The equal number of requests shows this.
        EXPECT_EQ(Commands(brak_aqc_opc_nvm_read), 11u);
        EXPECT_EQ(Commands(brak_aqc_opc_request_resource), 11u);
        EXPECT_TRUE(NvmFree());
        CloseBrak();

        ASSERT_NO_FATAL_FAILURE(Up({.Keys = "flash_size=" + std::to_string(bytes), .Via = Road::Driver}));
        size = 0;
        EXPECT_EQ(_KopGwopBaseDriverDiscoverFlashSize(Handle, &size), KOP_SUCCESS);
        EXPECT_EQ(size, bytes);
        // Cleared again so that the next result cannot be left over from the probe above.
        // _KopBrakBaseDriverGetFlashSize also records what it finds in SerialFlashSize.
        size = 0;
        EXPECT_EQ(_KopBrakBaseDriverGetFlashSize(Handle, &size), KOP_SUCCESS);
        EXPECT_EQ(size, bytes);
        EXPECT_EQ(Handle->FlashInformation.SerialFlashSize, bytes);
        CloseBrak();
    }
}

TEST_F(BrakFlashTest, Ownership_RefusedOutsideProgrammingMode_NothingHeld) {
    // The outside owner keeps the NVM for 86,400,000 ms, a full day, so waiting cannot outlast it
    // and the request has to fail.
    ASSERT_NO_FATAL_FAILURE(Up({.Keys = "nvm_owner_ms=86400000"}));
    EXPECT_EQ(_KopBrakAcquireFlashOwnership(Handle, 1), KOP_ADMIN_QUEUE_COMMAND_FAILED);
    EXPECT_EQ(Adapter().NvmResource.Owner, emu::EmuBrakResource::kExternal);
    // In blank mode nothing is asked for.
    Hw().nvm.blank_nvm_mode = 1;
    // The refused attempt has already sent requests, so the count is taken here and compared
    // afterwards. The release count stays 0 for the whole test, since an acquire that failed must
    // not give back what another owner holds.
    const uint32_t requests = Commands(brak_aqc_opc_request_resource);
    EXPECT_EQ(_KopBrakAcquireFlashOwnership(Handle, 1), KOP_SUCCESS);
    EXPECT_EQ(_KopBrakReleaseFlashOwnership(Handle), KOP_SUCCESS);
    EXPECT_EQ(Commands(brak_aqc_opc_request_resource), requests);
    EXPECT_EQ(Commands(brak_aqc_opc_release_resource), 0u);
}

// ---- flash roads ----

TEST_F(BrakFlashTest, FirmwareRead_WordsLittleEndianAndNoOwnershipTrafficWhenHeld) {
    ASSERT_NO_FATAL_FAILURE(Up({}));
    uint32_t dword = 0;
    EXPECT_EQ(KopReadFlash32(Handle, 2 * 0x2D, &dword), KOP_SUCCESS);
    // Byte address 2 * 0x2D covers words 0x2D and 0x2E. The lower address gives the lower half:
    // 0x1234 there and 0x8000 after it make 0x80001234.
    EXPECT_EQ(dword, 0x80001234u);
    EXPECT_TRUE(NvmFree());
    ASSERT_EQ(KopAcquireFlashOwnership(Handle, 0), KOP_SUCCESS);
    const uint32_t requests = Commands(brak_aqc_opc_request_resource);
    uint16_t word = 0;
    EXPECT_EQ(KopReadFlash16(Handle, 2 * 0x18, &word), KOP_SUCCESS);
    EXPECT_EQ(word, 0x6001);
    EXPECT_EQ(Commands(brak_aqc_opc_request_resource), requests);
    EXPECT_EQ(KopReleaseFlashOwnership(Handle), KOP_SUCCESS);
    EXPECT_TRUE(NvmFree());
    // Held for writing: the read neither asks again nor ends the caller's write ownership.
    ASSERT_EQ(KopAcquireFlashOwnership(Handle, 1), KOP_SUCCESS);
    const uint32_t releases = Commands(brak_aqc_opc_release_resource);
    EXPECT_EQ(KopReadFlash16(Handle, 2 * 0x18, &word), KOP_SUCCESS);
    EXPECT_EQ(Commands(brak_aqc_opc_release_resource), releases);
    EXPECT_EQ(Handle->FlashInformation.WriteOwnershipHeld, 1);
    // The owner is function 0, the pf_id that Up sets, so the device also still counts the write
    // ownership as the caller's.
    EXPECT_EQ(Adapter().NvmResource.Owner, 0);
    EXPECT_EQ(KopReleaseFlashOwnership(Handle), KOP_SUCCESS);
    // Past the flash the firmware refuses.
    uint8_t byte = 0;
    EXPECT_EQ(KopReadFlash8(Handle, kFourMiB, &byte), KOP_FLASH_READ_FAILED);
}

TEST_F(BrakFlashTest, DriverRead_PageEndsAndFlashEnd) {
    ASSERT_NO_FATAL_FAILURE(Up({.Via = Road::Driver}));
    const emu::EmuFlashBytes& flash = Adapter().Flash;
    size_t from = Driver().Requests.size();
    uint16_t word = 0;
    // Two bytes from 0xFFF lie on both sides of a 4 KiB page end, and one request may not cross
    // it, so the read is split into two single bytes. From 0xFFE both bytes fit before 0x1000 and
    // one request is enough.
    EXPECT_EQ(KopReadFlash16(Handle, 0xFFF, &word), KOP_SUCCESS);
    EXPECT_EQ(word, flash[0xFFF] | flash[0x1000] << 8);
    // The size probe, then two 1-byte requests.
    const auto& requests = Driver().Requests;
    // The first read also finds out the flash size, so the number of requests before the last two
    // is left open. Later reads reuse the size, and the next one can be counted exactly. The
    // reference keeps following the growing list.
    ASSERT_GE(requests.size() - from, 2u);
    EXPECT_EQ(requests[requests.size() - 2].Size, 1u);
    EXPECT_EQ(requests.back().Offset, 0x1000u);
    from = requests.size();
    EXPECT_EQ(KopReadFlash16(Handle, 0xFFE, &word), KOP_SUCCESS);
    EXPECT_EQ(requests.size() - from, 1u);
    from = requests.size();
    uint8_t byte = 0;
    EXPECT_EQ(_KopBrakBaseDriverReadFlash8(Handle, kFourMiB, &byte), KOP_FLASH_INDEX_BAD_OUT_RANGE);
    uint32_t dword = 0;
    // Four bytes from 2 below the end would run 2 bytes past it. Both reads are refused using the
    // size already known, without asking the driver.
    EXPECT_EQ(_KopBrakBaseDriverReadFlash32(Handle, kFourMiB - 2, &dword), KOP_FLASH_INDEX_BAD_OUT_RANGE);
    EXPECT_EQ(requests.size(), from);
}

TEST_F(BrakFlashTest, BitBanged_OnlyOutsideNormalMode) {
    ASSERT_NO_FATAL_FAILURE(Up({}));
    // Up prepares the serial interface only when it maps the flash, so this test does it itself.
    _KopBrakInitSerialFlashInterface(Handle);
    uint8_t byte = 0;
    EXPECT_EQ(_KopBrakSerialReadFlash8(Handle, 0x30, &byte), KOP_FLASH_READ_FAILED);
    CloseBrak();
    ASSERT_NO_FATAL_FAILURE(Up({.Keys = "programming_mode=1"}));
    _KopBrakInitSerialFlashInterface(Handle);
    uint16_t word = 0;
    EXPECT_EQ(_KopBrakSerialReadFlash16(Handle, 2 * 0x18, &word), KOP_SUCCESS);
    EXPECT_EQ(word, 0x6001);
    EXPECT_EQ(Model().Peek(kFlashAccess) & 0x10, 0u);  // access given back
}

TEST_F(BrakFlashTest, SectorEraseAndSectorWrite_ProgrammingMode) {
    ASSERT_NO_FATAL_FAILURE(Up({.Keys = "programming_mode=1", .Map = true}));
    // FillFlashSlots leaves this slot alone, so it is filled here for the sector write.
    Handle->Functions.WriteFlash8 = _KopBrakMemWriteFlash8;
    EXPECT_EQ(_KopBrakEraseFlashSector(Handle, 3), KOP_SUCCESS);
    // Sector 3 starts at byte 3 * 4096. The step of 511 samples offsets 0 to 4088, close to both
    // ends of the sector.
    for (uint32_t i = 0; i < 4096; i += 511) EXPECT_EQ(Adapter().Flash[3 * 4096 + i], 0xFF);
    std::vector<uint8_t> sector(4096);
    for (size_t i = 0; i < sector.size(); ++i) sector[i] = static_cast<uint8_t>(i * 7);
    EXPECT_EQ(_KopBrakWriteFlashSector(Handle, 5, sector.data(), 4096), KOP_SUCCESS);
    EXPECT_TRUE(std::equal(sector.begin(), sector.end(), Adapter().Flash.begin() + 5 * 4096));
    std::vector<uint8_t> back(4096);
    uint32_t size = 4096;
    EXPECT_EQ(_KopBrakReadFlashSector(Handle, 5, back.data(), &size), KOP_SUCCESS);
    EXPECT_EQ(back, sector);
    // A buffer smaller than the 4,096-byte sector is refused as a whole; the caller does not get a
    // partial sector.
    size = 100;
    EXPECT_EQ(_KopBrakReadFlashSector(Handle, 5, back.data(), &size), KOP_FLASH_READ_FAILED);
}

// The EMP registers write the most significant byte first, the window the least significant.
TEST_F(BrakFlashTest, WordWrites_EmpAndWindow_OppositeByteOrders) {
    ASSERT_NO_FATAL_FAILURE(Up({.Keys = "programming_mode=1", .Map = true}));
    // Sector 0x100 is the one at 0x100 * 4096 = 0x100000. It is erased first because programming
    // flash can only clear bits: over old data the two byte orders might not show.
    ASSERT_EQ(_KopBrakEraseFlashSector(Handle, 0x100), KOP_SUCCESS);
    const uint32_t at = 0x100000;
    EXPECT_EQ(_KopBrakEmpWriteFlash32(Handle, at, 0x11223344), KOP_SUCCESS);
    EXPECT_EQ(_KopBrakMemWriteFlash32(Handle, at + 0x10, 0x11223344), KOP_SUCCESS);
    const emu::EmuFlashBytes& flash = Adapter().Flash;
    EXPECT_EQ(std::vector<uint8_t>(flash.begin() + at, flash.begin() + at + 4),
              (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44}));
    EXPECT_EQ(std::vector<uint8_t>(flash.begin() + at + 0x10, flash.begin() + at + 0x14),
              (std::vector<uint8_t>{0x44, 0x33, 0x22, 0x11}));
    EXPECT_EQ(Model().Peek(kFlashAccess) & 0x10, 0u);
}

TEST_F(BrakFlashTest, DriverImageRead_WholeFlashInPagesOrNeededSizeForAShortBuffer) {
    ASSERT_NO_FATAL_FAILURE(Up({.Keys = "flash_size=2097152", .Via = Road::Driver}));
    std::vector<uint8_t> image(kTwoMiB);
    uint32_t size = 0x100000;
    // The vector is large enough; only the stated size is short. The call stores the needed size
    // in it, so a caller can ask once, allocate and call again.
    EXPECT_EQ(KopReadFlashImage(Handle, image.data(), &size, nullptr), KOP_NOT_ENOUGH_SPACE);
    EXPECT_EQ(size, kTwoMiB);
    size = kTwoMiB;
    EXPECT_EQ(KopReadFlashImage(Handle, image.data(), &size, nullptr), KOP_SUCCESS);
    EXPECT_EQ(image, Adapter().Flash);
}

// ---- modules ----

TEST_F(BrakFlashTest, ReadModule_BankZeroAcrossPageEnd_TwoPiecesOwnershipGivenBack) {
    ASSERT_NO_FATAL_FAILURE(Up({}));
    std::vector<uint8_t> buffer(100);
    EXPECT_EQ(KopReadFlashModule(Handle, 0, 0xFF0, buffer.data(), 100), KOP_SUCCESS);
    // Two reads find the valid bank, two more read the module.
    EXPECT_EQ(Commands(brak_aqc_opc_nvm_read), 4u);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), Adapter().Flash.begin() + 0xFF0));
    const emu::EmuBrakDescriptor& last = Adapter().LastByOpcode[brak_aqc_opc_nvm_read];
    EXPECT_EQ(last.Dword(20) & 0xFFFFFF, 0x1000u);
    EXPECT_EQ(last.Word(18), 84u);
    EXPECT_TRUE(NvmFree());
    // Past the end of the module: 1 before any command.
    EXPECT_EQ(KopReadFlashModule(Handle, 0, 0xFFF0, buffer.data(), 100), KOP_INVALID_PARAMETER);
    EXPECT_EQ(Commands(brak_aqc_opc_nvm_read), 4u);
}

// Module 7 while a flat-layout transition is under way is its own staging area (pointer 0x44).
class BrakModuleTest : public BrakFlashTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(Up({.Keys = "sr_0x44=0x8100 sr_0x42=0x8200 sr_0x43=0x10 sr_0x0B=0x8300"}));
        // This must follow Up, which opens the adapter that State belongs to. Without it module 7
        // would not resolve to the pointer at 0x44.
        State->NvmTransition = 1;
    }
    // Follows from the pointer word 0x8100 set above: without the top bit it is 0x100, counted in
    // 4 KiB sectors, so 0x100 * 4096 = 0x100000. A change to one needs the same change to the
    // other.
    static constexpr uint32_t kModuleBase = 0x100000;
};

TEST_F(BrakModuleTest, WriteModule_PagesWithLastFlagOnTheLast_DataInFlashOwnershipGivenBack) {
    std::vector<uint8_t> data(8193);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i ^ 0x5A);
    uint32_t length = 8193;
    EXPECT_EQ(_KopBrakWriteFlashModule(Handle, 7, 0, data.data(), &length), KOP_SUCCESS);
    // 8,193 bytes are two full pages of 4,096 and one byte, so three commands are sent and the
    // last has length 1.
    EXPECT_EQ(Commands(brak_aqc_opc_nvm_update), 3u);
    const emu::EmuBrakDescriptor& last = Adapter().LastByOpcode[brak_aqc_opc_nvm_update];
    EXPECT_EQ(last.Word(18), 1u);
    // The command names the module by the shadow-RAM word that holds its pointer, not by the
    // module number 7.
    EXPECT_EQ(last.Byte(17), 0x44);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), Adapter().Flash.begin() + kModuleBase));
    EXPECT_TRUE(NvmFree());
    EXPECT_EQ(Handle->FlashInformation.WriteOwnershipHeld, 0);
}

TEST_F(BrakModuleTest, WriteModule_CompletionForAnotherStagingArea_TimeoutError) {
    // Module 21 is staged in module 30 (pointer 0x40), but the firmware reports the pointer written.
    Adapter().SetWord(0x40, 0xFFFF);  // no staging area on the device: the firmware writes in place
    std::vector<uint8_t> data(16, 0x11);
    uint32_t length = 16;
    // The write waits for a completion that names the pointer it expects; one for another pointer
    // does not count, so the wait runs out although the firmware accepted the data. Ownership is
    // given back on this path as well.
    EXPECT_EQ(_KopBrakWriteFlashModule(Handle, 21, 0, data.data(), &length), KOP_TIMEOUT_ERROR);
    EXPECT_TRUE(NvmFree());
}

TEST_F(BrakModuleTest, WriteModule_UnsupportedOrTooLong_RefusedBeforeAnyCommand) {
    std::vector<uint8_t> data(16);
    uint32_t length = 16;
    EXPECT_EQ(_KopBrakWriteFlashModule(Handle, 3, 0, data.data(), &length), KOP_MODULE_DOES_NOT_SUPPORT_DEVICE);
    // Module 7 holds 0x96000 bytes, so this is one too many. The buffer has only 16 bytes, so the
    // length has to be refused before any data is read from it.
    uint32_t too_long = 0x96001;
    EXPECT_EQ(_KopBrakWriteFlashModule(Handle, 7, 0, data.data(), &too_long), KOP_FLASH_IMAGE_BAD);
    EXPECT_EQ(Commands(brak_aqc_opc_nvm_update), 0u);
    EXPECT_EQ(Commands(brak_aqc_opc_request_resource), 0u);
}

TEST_F(BrakModuleTest, EraseStagingArea_ErasedAndOwnershipGivenBack) {
    EXPECT_EQ(_KopBrakEraseFlashModuleFpa(Handle, 7), KOP_SUCCESS);
    EXPECT_EQ(Commands(brak_aqc_opc_nvm_erase), 1u);
    EXPECT_EQ(Adapter().LastByOpcode[brak_aqc_opc_nvm_erase].Byte(17), 0x44);
    EXPECT_EQ(Adapter().Flash[kModuleBase], 0xFF);
    EXPECT_EQ(Adapter().Flash[kModuleBase + 0xFFFE], 0xFF);
    EXPECT_TRUE(NvmFree());
    // Modules 0 and 3 cannot be erased this way. The count below is still the 1 from module 7, so
    // the refusal comes before a command is sent.
    EXPECT_EQ(_KopBrakEraseFlashModuleFpa(Handle, 0), KOP_FLASH_COULD_NOT_ERASED);
    EXPECT_EQ(_KopBrakEraseFlashModuleFpa(Handle, 3), KOP_FLASH_COULD_NOT_ERASED);
    EXPECT_EQ(Commands(brak_aqc_opc_nvm_erase), 1u);
}

TEST_F(BrakModuleTest, UpdateModule_RefusalsBeforeAnyNvmCommand) {
    uint8_t patch[4] = {1, 2, 3, 4};
    EXPECT_EQ(_KopBrakUpdateFlashModuleEx(Handle, 0, 0, patch, 4, 2), KOP_INVALID_PARAMETER);
    EXPECT_EQ(_KopBrakUpdateFlashModuleEx(Handle, 3, 0, patch, 4, 2), KOP_MODULE_DOES_NOT_SUPPORT_DEVICE);
    // 0x95FFE + 4 = 0x96002, two bytes past the module's 0x96000. The next call starts exactly at
    // the end, where even one byte is too many. These checks must come before the erase, or a bad
    // request would already have cost the old contents.
    EXPECT_EQ(_KopBrakUpdateFlashModuleEx(Handle, 7, 0x95FFE, patch, 4, 2), KOP_FLASH_IMAGE_BAD);
    EXPECT_EQ(_KopBrakUpdateFlashModuleEx(Handle, 7, 0x96000, patch, 1, 2), KOP_FLASH_IMAGE_BAD);
    EXPECT_EQ(Commands(brak_aqc_opc_nvm_erase), 0u);
    EXPECT_EQ(Commands(brak_aqc_opc_nvm_update), 0u);
    EXPECT_EQ(Commands(brak_aqc_opc_nvm_read), 0u);
}

TEST_F(BrakModuleTest, WriteNvmBank_CompletionResetByte_RequiredResetLevel) {
    std::vector<uint8_t> data(32, 0x22);
    uint32_t length = 32;
    // A marker value that must be overwritten: the level of 1 read below can then only come from
    // the write's completion.
    State->RequiredResetLevel = 7;
    EXPECT_EQ(_KopBrakWriteFlashModule(Handle, 14, 0, data.data(), &length), KOP_SUCCESS);
    uint32_t level = 0;
    EXPECT_EQ(_KopBrakGetRequiredResetLevel(Handle, &level), KOP_SUCCESS);
    EXPECT_EQ(level, 1u);  // reset byte 0
    EXPECT_EQ(_KopBrakGetRequiredResetLevel(Handle, nullptr), KOP_INVALID_PARAMETER);
}

// The NVM semaphore, granted for 180 s, would run out within 80 s of the next page (by the timer
// 0x881BC): it is given back and taken again before the page.
TEST_F(BrakFlashTest, WriteModule_SemaphoreNearExpiry_ReacquiredFromTimer) {
    ASSERT_NO_FATAL_FAILURE(Up({.Keys = "sr_0x44=0x8100"}));
    State->NvmTransition = 1;
    ASSERT_EQ(KopAcquireFlashOwnership(Handle, 1), KOP_SUCCESS);
    // 101 s after the grant, 79 of the 180 s are left, just under the limit of 80 s, so the write
    // has to renew before its page.
    KopDelayMilliseconds(101000);
    std::vector<uint8_t> data(4096, 0x33);
    uint32_t length = 4096;
    EXPECT_EQ(_KopBrakWriteFlashModule(Handle, 7, 0, data.data(), &length), KOP_SUCCESS);
    // The two requests are this test's own and the renewal. The two releases are the one just
    // before the renewal and the one at the end of the write, which leaves the NVM free although
    // the caller had acquired it.
    EXPECT_EQ(Commands(brak_aqc_opc_request_resource), 2u);
    EXPECT_EQ(Commands(brak_aqc_opc_release_resource), 2u);
    EXPECT_TRUE(NvmFree());
    EXPECT_EQ(Adapter().Flash[0x100000 + 4095], 0x33);
    // Well within the grant: no renewal.
    ASSERT_EQ(KopAcquireFlashOwnership(Handle, 1), KOP_SUCCESS);
    EXPECT_EQ(_KopBrakWriteFlashModule(Handle, 7, 0, data.data(), &length), KOP_SUCCESS);
    // The third request is the acquire two lines up, so the write itself added none.
    EXPECT_EQ(Commands(brak_aqc_opc_request_resource), 3u);
}

TEST_F(BrakFlashTest, DriverModule_ReadAcrossPageEndAndWriteOfWrongLengthRefused) {
    ASSERT_NO_FATAL_FAILURE(Up({.Via = Road::Driver}));
    std::vector<uint8_t> buffer(100);
    const size_t from = Driver().Requests.size();
    EXPECT_EQ(KopReadFlashModule(Handle, 0, 0xFF0, buffer.data(), 100), KOP_SUCCESS);
    EXPECT_EQ(Driver().Requests.size() - from, 2u);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), Adapter().Flash.begin() + 0xFF0));
    State->NvmTransition = 1;
    // One byte short of the full 0x96000. On this road a module is accepted only at its full
    // length, unlike the write on the adapter's own queue, which took 8,193 bytes.
    std::vector<uint8_t> data(0x96000 - 1);
    const size_t before = Driver().Requests.size();
    EXPECT_EQ(_KopBrakBaseDriverWriteFlashModule(Handle, 7, 0, 0, data.data(), static_cast<uint32_t>(data.size())),
              KOP_FLASH_IMAGE_BAD);
    EXPECT_EQ(Driver().Requests.size(), before);
}

// A one-page module write the driver refuses (here: the module lies past the flash) opened no write
// sequence: nothing is sent to close one (a close would be a stand-alone write of a zero byte at the
// module's start).
TEST_F(BrakFlashTest, DriverModule_OnePageRefused_NoStrayCloseWrite) {
    ASSERT_NO_FATAL_FAILURE(Up({.Keys = "sr_0x70=0x8400 sr_0x2B=0x5000", .Via = Road::Driver}));
    // Makes sure the module is known and supported. Its pointer 0x8400 stands for 0x400 * 4096 =
    // 0x400000, the end of the 4 MiB flash, so the refusal comes from the driver and not from an
    // earlier check.
    ASSERT_TRUE(KopIsFlashModuleSupported(Handle, 20));
    std::vector<uint8_t> data(4096, 0x77);
    const size_t from = Driver().Requests.size();
    EXPECT_EQ(_KopBrakBaseDriverWriteFlashModule(Handle, 20, 0, 0, data.data(), 4096), KOP_FLASH_WRITE_FAILED);
    uint32_t writes = 0;
    // The comparison adds 1 for a write and 0 for other requests, so polls do not count.
    for (size_t i = from; i < Driver().Requests.size(); ++i) writes += Driver().Requests[i].AccessCommand == 12;
    EXPECT_EQ(writes, 1u);
    EXPECT_FALSE(Adapter().TransactionOpen);
}

// ---- lookups other module files use ----

TEST_F(BrakFlashTest, FlatFlagAndPfPort_FromTheDevice) {
    ASSERT_NO_FATAL_FAILURE(Up({.Keys = "sr_0x29=0x2011 sr_0x07=0x0400 sr_0x0416=0x0400 sr_0x0415=0x0010 "
                                        "sr_0x0412=0x0003 sr_0x0413=0x0000"}));
    // Starts at a value the call does not return, so the 0 below shows that the flag was really
    // written.
    uint8_t flat = 7;
    EXPECT_EQ(_KopBrakIsFlatNvm(Handle, &flat, nullptr, 0), KOP_SUCCESS);
    EXPECT_EQ(flat, 0);  // the first generation is always structured
    uint32_t port = 0;
    EXPECT_EQ(_KopBrakGetPfPortNumber(Handle, 1, &port, nullptr, 0), KOP_SUCCESS);
    EXPECT_EQ(port, 3u);  // words 0x410 + 2 x PF 1 and the next
    // An older map refuses on the first generation.
    Adapter().SetWord(0x29, 0x1005);
    EXPECT_EQ(_KopBrakGetPfPortNumber(Handle, 1, &port, nullptr, 0), KOP_EEPROM_IMAGE_BAD);
    Handle->MacType = 0x50003;
    // On this type the layout is read from word 0, where bit 12 (0x1000) marks a flat one. The
    // other bits are kept because only this one is under test.
    Adapter().SetWord(0, static_cast<uint16_t>(Word(0) | 0x1000));
    EXPECT_EQ(_KopBrakIsFlatNvm(Handle, &flat, nullptr, 0), KOP_SUCCESS);
    EXPECT_EQ(flat, 1);
}

TEST_F(BrakFlashTest, EepromVersionAndETrack) {
    ASSERT_NO_FATAL_FAILURE(Up({}));
    char text[64] = {};
    EXPECT_EQ(_KopBrakGetEepromVersion(Handle, text), KOP_SUCCESS);
    // The digits are read as hexadecimal nibbles: word 0x18 is 0x6001, giving 6 and 01, and word
    // 0x29 is 0x1005, giving map 1.05.
    EXPECT_STREQ(text, "6.01 MAP1.05");
    uint16_t image[0x30] = {};
    image[0x18] = 0x6001;
    // This value in word 0x29 sends the lookup to words 0x22 and 0x21 instead: 0x0002 is the major
    // and 0x0010 the minor number, printed as MAP2.10.
    image[0x29] = 0xFAFA;
    image[0x22] = 0x0002;
    image[0x21] = 0x0010;
    EXPECT_EQ(_KopBrakGetEepromVersionEx(Handle, image, 0x30, text), KOP_SUCCESS);
    EXPECT_STREQ(text, "6.01 MAP2.10");
    // The length counts words. With 34 of them the last index is 33 (0x21), so word 0x29 lies
    // outside and the call refuses instead of reading past the image.
    EXPECT_EQ(_KopBrakGetEepromVersionEx(Handle, image, 34, text), KOP_EEPROM_INDEX_BAD_OUT_RANGE);
    uint32_t etrack = 0;
    EXPECT_EQ(_KopBrakReadETrackId(Handle, &etrack), KOP_SUCCESS);
    EXPECT_EQ(etrack, 0x80001234u);
    // The lower half goes to word 0x2D, as in the read. The write also brings the checksum up to
    // date, so a caller needs no separate update.
    EXPECT_EQ(_KopBrakWriteETrackId(Handle, 0x80005678), KOP_SUCCESS);
    EXPECT_EQ(Word(0x2D), 0x5678);
    EXPECT_TRUE(ChecksumHolds());
}

}  // namespace

}  // namespace brakflash_test
