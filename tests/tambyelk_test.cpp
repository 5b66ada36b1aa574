// The Yelk group (MAC types 36 and 37, MAC ids 70 and 71) on the emulated port: the open through
// module 0, and the group's shared code on a port set up by hand: the hardware semaphore's one
// forced clear, the chunked shadow-RAM access, the checksum and its commit, the flashless reads from
// the iNVM with its version and image type, the PLL retry, and the Yelk PHY loopback script. Every
// wait is virtual.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "../adapters/module0/mell_api.h"
#include "../adapters/module0/mell_mac.h"
#include "../adapters/module0/mell_nvm.h"
#include "../adapters/module0/mell_yelk.h"
#include "../adapters/module0/tamb_i.h"
#include "../adapters/module0/tamb_i_loopback.h"
#include "devices/emuphy_paged.h"
#include "devices/tamb/tambmodel.h"
#include "support/loglines.h"
#include "support/tambadapter.h"

namespace tambyelk_test {

namespace {

// Checks the driver from two levels against a software model of the hardware. Module-level tests
// open a whole adapter and act through its Handle, while port-level tests wire up the shared
// function table themselves and call the mell_ routines directly. In both, a test seeds the model
// through option keys or direct pokes, runs the driver code, then judges it by return codes, the
// model's registers and counters, the virtual clock or captured log lines. Tests that need several
// configurations close the port before opening the next, so one case's leftovers cannot satisfy
// another's checks.
constexpr uint16_t kYelk = 0x0A24;
constexpr uint16_t kTebb = 0x0A25;
// Register whose bits mark resources as owned. Tests read it back to prove that a lock was given
// up.
constexpr uint32_t kSwFwSync = 0x5B5C;

class TambYelkModuleTest : public TambModuleTest {};

TEST_F(TambYelkModuleTest, BothIdsOpenAndRelease) {
    for (const uint16_t device : {kYelk, kTebb}) {
        for (const uint32_t flags : {0u, uint32_t{KOP_TAMB_INIT_EEPROM}}) {
            SCOPED_TRACE(device);
            ASSERT_EQ(OpenModule({.InitFlags = flags, .Function = TambFunctionOf(device)}), KOP_SUCCESS);
            EXPECT_EQ(Handle->MacType, device == kYelk ? 70u : 71u);
            CloseModule();
        }
    }
}

// On the first stepping (PCI revision 0) an adapter reset ends by setting GPIE bit 4 and the
// threshold field (bits 16 to 20) of both queue-0 controls to 2; later steppings keep the values
// the reset left.
TEST_F(TambYelkModuleTest, ResetOnTheFirstSteppingSetsTheQueueZeroThresholds) {
    constexpr uint32_t kGpie = 0x1514, kTxQueue0 = 0xE028, kRxQueue0 = 0xC028;
    for (const uint16_t device : {kYelk, kTebb}) {
        for (const int revision : {0, 1}) {
            SCOPED_TRACE(testing::Message() << device << " revision " << revision);
            std::string function = TambFunctionOf(device);
            // The 10 is the length of "revision=1". The function string must contain that text,
            // because otherwise find returns npos and replace throws.
            function.replace(function.find("revision=1"), 10, "revision=" + std::to_string(revision));
            ASSERT_EQ(OpenModule({.InitFlags = KOP_TAMB_INIT_EEPROM, .Function = function}), KOP_SUCCESS);
            ASSERT_EQ(KopStartAdapter(Handle), KOP_SUCCESS);
            const uint32_t gpie = Model().Peek(kGpie), tx = Model().Peek(kTxQueue0),
                           rx = Model().Peek(kRxQueue0);
            ASSERT_EQ(KopResetAdapter(Handle), KOP_SUCCESS);
            if (revision == 0) {
                EXPECT_EQ(Model().Peek(kGpie), gpie | 0x10);
                EXPECT_EQ(Model().Peek(kTxQueue0), (tx & 0xFFE0FFFF) | 0x20000);
                EXPECT_EQ(Model().Peek(kRxQueue0), (rx & 0xFFE0FFFF) | 0x20000);
            } else {
                EXPECT_EQ(Model().Peek(kGpie), gpie);
                EXPECT_EQ(Model().Peek(kTxQueue0), tx);
                EXPECT_EQ(Model().Peek(kRxQueue0), rx);
            }
            CloseModule();
        }
    }
}

TEST_F(TambYelkModuleTest, PhyLoopbackScriptSetsTheControlWordsOfItsSpeed) {
    ASSERT_EQ(OpenModule({.Function = TambFunctionOf(kYelk)}), KOP_SUCCESS);
    // The PHY as the group's PHY set-up finds it: the internal M88 at address 1.
    State()->hw.phy.addr = 1;
    State()->hw.phy.type = mell_phy_m88_int;
    State()->hw.phy.id = 0x01410C00;
    // The cast is unchecked, so the model's PHY must really be the paged kind; Get and Set take
    // the page first, then the register.
    auto& phy = static_cast<emu::EmuPagedPhy&>(*Model().Phy->Phy);
    struct Case {
        uint32_t speed;
        uint16_t control;
        uint16_t mac_control;
        uint32_t ctrl;
    };
    // In the standard PHY control register, 0x4000 is loopback and 0x0100 full duplex; speed adds
    // nothing for 10, 0x2000 for 100 and 0x0040 for 1000. The other two words carry the speed as a
    // small code: 4, 5, 6 in the low three bits of mac_control, and 0, 1, 2 in bits 8 and 9 of
    // ctrl.
    const Case cases[] = {{10, 0x4100, 0x4004, 0x1801}, {100, 0x6100, 0x4005, 0x1901}, {1000, 0x4140, 0x4006, 0x1A01}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.speed);
        // Starting both registers from all ones makes cleared bits visible, and also shows which
        // bits the script leaves alone.
        phy.Set(2, 21, 0xFFFF);
        Model().Poke(0x18, 0xFFFFFFFF);
        ASSERT_TRUE(_KopTambSetYelkPhyLoopback(Handle, c.speed));
        EXPECT_EQ(phy.Get(0, 0), c.control);
        // This is a read-modify-write: at speed 100, 0xBFF8 | 0x4005 gives 0xFFFD, so just the low
        // three bits differ from the seeded value.
        EXPECT_EQ(phy.Get(2, 21), (0xFFFF & 0xBFF8) | c.mac_control);
        EXPECT_EQ(Model().Peek(0) & 0x1B01, c.ctrl);
        EXPECT_EQ(Model().Peek(0x18) & 0xC00000, 0u);
    }
    // A speed outside the three in the table is refused with false.
    EXPECT_FALSE(_KopTambSetYelkPhyLoopback(Handle, 2500));
}

class TambYelkTest : public TambAdapterTest {
protected:
    // The function table must be filled before the NVM parameters are initialised. The forced
    // clear is granted by hand here, so a test that wants it already spent must zero the flag
    // after this call. A failed ASSERT returns from this helper alone, which is why callers wrap
    // it in ASSERT_NO_FATAL_FAILURE.
    void Open(const std::string& keys = "", uint16_t device = kYelk) {
        ASSERT_NO_FATAL_FAILURE(OpenTamb({.Keys = keys, .DeviceId = device}));
        mell_setup_init_funcs(&Hw(), false);
        Hw().device_specific.brindo.semaphore_clear_allowed = 1;
        ASSERT_EQ(mell_init_nvm_params_yelk(&Hw()), MELL_SUCCESS);
    }
    // Direct access to the model's shadow words, bypassing the driver's locking. Like Invm(), it
    // is looked up on each call, so it stays right after a port is closed and reopened.
    std::vector<uint16_t>& Words() { return Model().Adapter().NvmWords; }
    uint32_t* Invm() { return Model().Yelk->Invm; }
};

TEST_F(TambYelkTest, TheSmbiWaitClearsOnceThenFails) {
    // The hold lasts exactly as long as the first wait: a word size of 4096 gives 4,097 polls. The
    // wait therefore runs out, the one forced clear is used, and the semaphore is then obtained.
    ASSERT_NO_FATAL_FAILURE(Open("eeprom_words=4096 sem_smbi=held:4097"));
    ASSERT_EQ(Hw().nvm.word_size, 4096);
    uint64_t before = Now();
    ASSERT_EQ(mell_get_hw_semaphore_yelk(&Hw()), MELL_SUCCESS);
    // The clock counts nanoseconds, so the expected wait is 204,850,000 ns, about 205 ms of
    // virtual time.
    EXPECT_EQ(Now() - before, 4097u * 50'000u) << "4,097 reads 50 us apart before the forced clear";
    EXPECT_EQ(Hw().device_specific.brindo.semaphore_clear_allowed, 0);
    mell_put_hw_semaphore_generic(&Hw());
    CloseTamb();

    // With no count after "held", the semaphore never comes free, and the allowance is zeroed
    // below, so the call has to fail.
    ASSERT_NO_FATAL_FAILURE(Open("eeprom_words=4096 sem_smbi=held"));
    Hw().device_specific.brindo.semaphore_clear_allowed = 0;
    // Seeded with a set bit so that an attempt to clear the register on the failure path would
    // show.
    Model().Adapter().Swsm = 0x2;
    DebugLogCapture log;
    log.Start(Host->host(), 0x40);
    EXPECT_EQ(mell_get_hw_semaphore_yelk(&Hw()), MELL_ERR_NVM);
    const std::vector<std::string> lines = log.Lines(Host->host());
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "mell_get_hw_semaphore_yelk: Driver can't access device - SMBI bit is set."),
              lines.end());
    EXPECT_EQ(Model().Adapter().Swsm, 0x2u) << "nothing cleared";
}

TEST_F(TambYelkTest, ReleaseWithoutTheHardwareSemaphoreStillGivesTheResourceBack) {
    ASSERT_NO_FATAL_FAILURE(Open());
    // Two resources are marked as owned and just bit 0 is released, so 0x3 must become 0x2 with
    // the other owner's bit untouched.
    Model().WriteDword(kSwFwSync, 0x3);
    // The permanent hold is applied after Open, so set-up runs before the fault exists.
    Model().Adapter().SmbiHeld = emu::EmuFaultAlways();
    Hw().device_specific.brindo.semaphore_clear_allowed = 0;
    DebugLogCapture log;
    log.Start(Host->host(), 0x40);
    mell_release_swfw_sync_yelk(&Hw(), 0x1);
    const std::vector<std::string> lines = log.Lines(Host->host());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "mell_release_swfw_sync_yelk: Failed to release SW_FW_SYNC."),
              lines.end());
    EXPECT_EQ(Model().ReadDword(kSwFwSync), 0x2u) << "the bit this program held, cleared after bounded tries";
}

TEST_F(TambYelkTest, ShadowRamReadsTakeTheLockFor512WordsAtMost) {
    ASSERT_NO_FATAL_FAILURE(Open("eeprom_words=2048"));
    // XOR with a constant gives each of the 2048 words a different value, so a chunk copied to the
    // wrong place would be noticed.
    for (uint32_t i = 0; i < 2048; ++i) Words()[i] = static_cast<uint16_t>(i ^ 0x5A5A);
    std::vector<uint32_t> reads_at_lock;
    // Hooks the acquire routine to record how many word reads had been made at each locking. The
    // 1300 words split into 512, 512 and 276, hence the counts 0, 512 and 1024.
    TambNoteEerdAtNvmLock(Hw(), Model(), mell_acquire_nvm_yelk, &reads_at_lock);
    std::vector<uint16_t> data(1300);
    ASSERT_EQ(mell_read_nvm(&Hw(), 10, 1300, data.data()), MELL_SUCCESS);
    EXPECT_EQ(reads_at_lock, (std::vector<uint32_t>{0, 512, 1024}));
    EXPECT_EQ(data[0], 10 ^ 0x5A5A);
    EXPECT_EQ(data[1299], 1309 ^ 0x5A5A);
    EXPECT_EQ(Model().ReadDword(kSwFwSync), 0u);

    reads_at_lock.clear();
    std::vector<uint16_t> words(600, 0x1234);
    ASSERT_EQ(mell_write_nvm(&Hw(), 1000, 600, words.data()), MELL_SUCCESS);
    // 600 words split into 512 and 88, so the lock is taken twice. The last word written is 1000 +
    // 600 - 1 = 1599.
    EXPECT_EQ(reads_at_lock.size(), 2u);
    EXPECT_EQ(Words()[1599], 0x1234);
}

TEST_F(TambYelkTest, ChecksumUpdateCommitsToTheFlashBank) {
    ASSERT_NO_FATAL_FAILURE(Open("eeprom_words=2048"));
    // Changing a word behind the driver's back makes the stored checksum stale, so the update has
    // to recompute it. Word 7 and checksum word 63 are then looked for in flash, since validation
    // reads the shadow copy alone.
    Words()[7] = 0x7777;
    ASSERT_EQ(mell_update_nvm_checksum(&Hw()), MELL_SUCCESS);
    EXPECT_EQ(mell_validate_nvm_checksum(&Hw()), MELL_SUCCESS);
    EXPECT_EQ(Model().Yelk->Commits, 1u);
    EXPECT_EQ(emu::TambYelkFlashWord(Model(), 0, 7), 0x7777);
    EXPECT_EQ(emu::TambYelkFlashWord(Model(), 0, 63), Words()[63]);
}

TEST_F(TambYelkTest, CommitThatNeverCompletesTimesOut) {
    ASSERT_NO_FATAL_FAILURE(Open("flash_update=never"));
    EXPECT_EQ(mell_update_nvm_checksum(&Hw()), MELL_ERR_NVM);
    // The failure has to be reported as an error while the model counts no finished commit.
    EXPECT_EQ(Model().Yelk->Commits, 0u);
}

TEST_F(TambYelkTest, FlashlessReadsComeFromTheInvm) {
    ASSERT_NO_FATAL_FAILURE(Open("flashless=1"));
    ASSERT_EQ(Hw().nvm.type, mell_nvm_invm);
    // Dword 3 a register-autoload record: dword 4 is its data, not a word record.
    Invm()[3] = 0x2;
    // Built to look like a word record: data in the top half, word address from bit 9, type 1 in
    // the low bits. A walk that failed to skip it would return 0x1234 for word 0x0F instead of the
    // 0x7243 expected below.
    Invm()[4] = 0x1234u << 16 | 0x0F << 9 | 1;
    Invm()[5] = 0x0055u << 16 | 0x13 << 9 | 1;
    struct Case {
        uint16_t word;
        uint16_t value;
    };
    // Covers the different sources of a value: the stored MAC address, the device's own ids,
    // defaults for words with no record (0x0F), and the record planted above (0x13). Word 0x04
    // reads 0xFFFF yet still counts as a success.
    const Case cases[] = {
        {0x00, Words()[0]}, {0x0D, kYelk}, {0x0E, KOP_MAKER_VENDOR_ID}, {0x0F, 0x7243},
        {0x13, 0x0055},     {0x1C, 0x0184}, {0x04, 0xFFFF},
    };
    for (const Case& c : cases) {
        uint16_t value = 0;
        ASSERT_EQ(mell_read_nvm(&Hw(), c.word, 1, &value), MELL_SUCCESS) << c.word;
        EXPECT_EQ(value, c.value) << c.word;
    }
    DebugLogCapture log;
    log.Start(Host->host(), 0x40);
    uint16_t value = 0;
    // An unmapped word is not an error to the caller: it gets success and 0xFFFF, and the log line
    // is what tells it apart.
    ASSERT_EQ(mell_read_nvm(&Hw(), 0x20, 1, &value), MELL_SUCCESS);
    EXPECT_EQ(value, 0xFFFF);
    const std::vector<std::string> lines = log.Lines(Host->host());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "mell_read_invm_yelk: NVM word 0x20 is not mapped."), lines.end());

    uint8_t pba[16] = {};
    EXPECT_EQ(mell_read_pba_string_generic(&Hw(), pba, sizeof(pba)), MELL_ERR_NVM_PBA_SECTION) << "no PBA text";

    Invm()[0] = 0;  // the walk ends at once: the MAC address is missing
    // Unlike word 0x0F, the MAC address has no default to fall back on, so a missing record
    // becomes an error.
    EXPECT_EQ(mell_read_nvm(&Hw(), 0, 1, &value), MELL_ERR_INVM_VALUE_NOT_FOUND);
    EXPECT_EQ(mell_write_nvm(&Hw(), 0, 1, &value), MELL_ERR_NOT_SUPPORTED);
    EXPECT_EQ(mell_update_nvm_checksum(&Hw()), MELL_ERR_NOT_SUPPORTED);
}

TEST_F(TambYelkTest, InvmVersionAndImageTypeAreFoundFromTheEnd) {
    struct Case {
        const char* name;
        uint32_t dword60, dword61, dword62;
        uint8_t major, minor, image;
    };
    // Version fields start at bits 3 and 13 and the image type at bit 23. A field's high nibble is
    // the major number and its low nibble the minor, so 0x23 reads as 2.3. When both fields are
    // filled the later one wins, giving 1.5 from 0x15. An empty area yields 0.0 and still
    // succeeds.
    const Case cases[] = {
        {"all zero", 0, 0, 0, 0, 0, 0},
        {"first field only", 0, 0x23u << 3, 0, 2, 3, 0},
        {"both fields, the next record empty", 0, 0x15u << 13 | 0x23u << 3 | 5u << 23, 0, 1, 5, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(Open("flashless=1"));
        // Wipes all 64 dwords the model starts with, so the three set below are the only possible
        // source of a version.
        std::fill(Invm(), Invm() + 64, 0u);
        Invm()[60] = c.dword60;
        Invm()[61] = c.dword61;
        Invm()[62] = c.dword62;
        mell_nvm_version version{};
        EXPECT_EQ(mell_read_invm_version(&Hw(), &version), MELL_SUCCESS);
        EXPECT_EQ(version.invm_major, c.major);
        EXPECT_EQ(version.invm_minor, c.minor);
        EXPECT_EQ(version.invm_image_type, c.image);
        CloseTamb();
    }
}

TEST_F(TambYelkTest, PllRetryPassesThroughD3UntilThePllLocks) {
    struct Case {
        uint32_t unlocked;
        mell_result result;
        uint32_t passes;
    };
    // The unlocked count is how many checks find the PLL not locked. With 2, two passes are made
    // and the third check succeeds; with 6, the limit of five passes is used up first and the call
    // fails.
    for (const Case& c : {Case{0, MELL_SUCCESS, 0}, Case{2, MELL_SUCCESS, 2}, Case{6, MELL_ERR_PHY, 5}}) {
        SCOPED_TRACE(c.unlocked);
        ASSERT_NO_FATAL_FAILURE(Open("flashless=1 pll_unlocked=" + std::to_string(c.unlocked)));
        EXPECT_EQ(mell_pll_lock_retry_yelk(&Hw()), c.result);
        EXPECT_EQ(Model().Yelk->D3Passes, c.passes);
        if (c.passes != 0) {
            const std::vector<uint32_t>& autoloads = Model().Yelk->Autoloads;
            // Each pass writes the autoload register twice: first with bit 0x10 added
            // (0x203F00A0), then with the original value (0x202F00A0), so the change does not
            // outlive the pass.
            ASSERT_EQ(autoloads.size(), 2 * c.passes);
            EXPECT_EQ(autoloads[0], (0x202Fu | 0x10) << 16 | 0xA0);
            EXPECT_EQ(autoloads[1], 0x202Fu << 16 | 0xA0);
        }
        // The low two bits are the PCI power state, and 0 is D0. The device must end there even
        // when the retries fail.
        EXPECT_EQ(Model().Pci().Config[0x44] & 0x3, 0);
        CloseTamb();
    }
}

}  // namespace

}  // namespace tambyelk_test
