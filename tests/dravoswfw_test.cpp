// The 10G software/firmware semaphores (older generations, Tovik and the Sarvo family, SarvoEM_x's I2C
// steering, SarvoEM_a's PHY token) and the host interface, run against the emulated 10G adapter with
// the firmware or another driver holding resources by knob. Every wait is on the virtual clock.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../adapters/module3/dravo_common_swfw.h"
#include "../adapters/module3/dravo_swfw_tovik.h"
#include "../adapters/module3/dravo_type.h"
#include "devices/dravo/dravomodel.h"
#include "emupci.h"
#include "kop.h"
#include "kopgeneric.h"
#include "support/testfamily.h"
#include "support/testhost.h"

namespace dravoswfw_test {

constexpr uint32_t kDravoModule = 3;
// Nanoseconds in a millisecond, the unit of the virtual clock, so 30 * kMs is 30,000,000 ns.
constexpr uint64_t kMs = 1'000'000;

// One device of each generation the semaphores tell apart.
struct Generation {
    uint16_t DeviceId;
    uint32_t MacType;
    const uint32_t* RegMap;
    // Open() installs this pair in Hw.mac.ops, and the table-driven tests also call it through
    // this record, so the two pointers must belong to the same scheme.
    int32_t (*Acquire)(dravo_hw*, uint32_t);
    void (*Release)(dravo_hw*, uint32_t);
};
const Generation kNerit{0x3020, dravo_mac_nerit, dravo_reg_map_A, dravo_acquire_swfw_sync, dravo_release_swfw_sync};
const Generation kTovik{0x3040, dravo_mac_Tovik, dravo_reg_map_B, dravo_acquire_swfw_sync_Tovik,
                        dravo_release_swfw_sync_Tovik};
// Shares Tovik's acquire and release; the MAC type is what gives it 1,000 attempts instead of 200
// in the takeover test below.
const Generation kSarvo{0x3060, dravo_mac_Sarvo, dravo_reg_map_C, dravo_acquire_swfw_sync_Tovik,
                        dravo_release_swfw_sync_Tovik};
const Generation kSarvoEmX{0x3070, dravo_mac_SarvoEM_x, dravo_reg_map_D, dravo_acquire_swfw_sync_Sarvoem,
                           dravo_release_swfw_sync_Sarvoem};
const Generation kSarvoEmA{0x3080, dravo_mac_SarvoEM_a, dravo_reg_map_E, dravo_acquire_swfw_sync_Sarvoa,
                           dravo_release_swfw_sync_Sarvoa};

// Opens the emulated 10G function at 0:3:0.0 through the test family and points a hardware record
// of the generation at it, with the generation's semaphore slots.
class DravoSwfwTest : public ::testing::Test {
protected:
    // Builds a fresh host, opens the function and fills Hw by hand with just the fields set here,
    // without the driver's own init. The keys are the knobs appended to the device line. Tests
    // that loop over cases call TearDown() before the next Open().
    void Open(const Generation& g, const std::string& keys = "") {
        char line[512];
        std::snprintf(line, sizeof line,
                      "function 0:3:0.0 vendor=0x7A4E device=0x%04X subvendor=0x7A4E subdevice=0x0001 revision=1 "
                      "model=dravo bar0=mem64p:0xF0000000:0x40000 "
                      "caps=pm,msi,msix,pcie driver=dravo unit=0 %s\n",
                      g.DeviceId, keys.c_str());
        // Starts from a blank record, so skip_sw_semaphore or a LAN id set by one case does not
        // leak into the next. Tests must therefore set such fields after Open().
        Hw = dravo_hw{};
        Host = std::make_unique<TestHost>(line);
        // Taken before the adapter is opened, because a holder that lasts 20 ms counts from the
        // machine's start and opening may use up part of that time.
        Born = Now();
        Family.Config().DeviceIds = {g.DeviceId};
        Family.Config().WindowSize = 0x20000;
        // A fatal failure inside a helper ends just that helper. The wrapper makes Open() return
        // too, so Hw is not pointed at an adapter that failed to open; the tests wrap Open()
        // itself for the same reason.
        ASSERT_NO_FATAL_FAILURE(OpenTestFamilyAdapter(&Handle));
        Hw.adapter_handle = Handle;
        Hw.vendor_id = KOP_MAKER_VENDOR_ID;
        Hw.device_id = g.DeviceId;
        Hw.mac.type = static_cast<dravo_mac_type>(g.MacType);
        Hw.reg_map = g.RegMap;
        Hw.mac.ops.acquire_swfw_sync = g.Acquire;
        Hw.mac.ops.release_swfw_sync = g.Release;
        // Read last, so Elapsed() covers the calls under test and none of the opening.
        Start = Now();
    }
    // Runs after each test and also by hand at the end of a table case. The second run finds Host
    // empty and returns at once. The adapter is released first, then the OS layer shut down, and
    // the host goes last because the earlier steps still need its emulated devices.
    void TearDown() override {
        if (!Host) return;
        if (Handle != nullptr) {
            EXPECT_EQ(KopReleaseAdapter(Handle), KOP_SUCCESS);
        }
        Handle = nullptr;
        KopExitOs();
        _KopResetDebugState();
        Host.reset();
    }

    emu::EmuDravoModel& Model() {
        // The bus address must match the one in Open()'s device line, and the cast relies on that
        // line's model=dravo. Usable just between Open() and TearDown().
        return static_cast<emu::EmuDravoModel&>(*Host->host().Component<emu::EmuPciBus>().Find(0, 3, 0, 0)->Model);
    }
    emu::EmuDravoAdapter& Adapter() { return Model().Adapter(); }
    // Counters of register reads and commands. They belong to the host that Open() creates, so
    // counts do not carry over from one table case to the next.
    emu::EmuDravoSyncState& Sync() { return Adapter().Sync; }
    uint64_t Now() { return Host->host().NowNanoseconds(); }
    uint64_t Elapsed() { return Now() - Start; }
    // Neither stage of the semaphore is left held.
    void ExpectStagesFree() {
        // Covers the two low bits of SWSM and the REGSMP bit of SW_FW_SYNC. They guard changes to
        // the resource bits, so they must be free again even while a resource is still held.
        EXPECT_EQ(Adapter().Swsm & 0x3u, 0u);
        EXPECT_EQ(Adapter().SwFwSync & DRAVO_SWFW_REGSMP, 0u);
    }

    TestFamilyModule Family{kDravoModule};
    std::unique_ptr<TestHost> Host;
    // Stays null when opening fails, which tells TearDown() that there is no adapter to release.
    KOP_ADAPTER_HANDLE Handle = nullptr;
    dravo_hw Hw{};
    uint64_t Born = 0;   // the machine's start, when the knobs' holders begin
    uint64_t Start = 0;  // the test's start, after the open
};

// ---- older generations ----

TEST_F(DravoSwfwTest, Generic_AcquireSetsTheSoftwareBitAndGivesTheEepromSemaphoreBack) {
    ASSERT_NO_FATAL_FAILURE(Open(kNerit));
    EXPECT_EQ(dravo_acquire_swfw_sync(&Hw, DRAVO_SWFW_PHY1), 0);
    EXPECT_EQ(Adapter().SwFwSync, DRAVO_SWFW_PHY1);
    ExpectStagesFree();
    // Shows that the acquire really went through SWSM; the next test expects zero such reads when
    // the software semaphore is skipped.
    EXPECT_GT(Sync().SwsmReads, 0u);
    dravo_release_swfw_sync(&Hw, DRAVO_SWFW_PHY1);
    EXPECT_EQ(Adapter().SwFwSync, 0u);
    ExpectStagesFree();
}

TEST_F(DravoSwfwTest, SkipSwSemaphoreTouchesOnlyTheSyncRegister) {
    struct Case {
        const char* name;
        Generation generation;
        // Both calls are counted together, so Tovik's 6 against nerit's 2 leaves four more reads
        // for taking and giving back the register semaphore.
        uint32_t sync_reads;  // SW_FW_SYNC reads of one acquire and one release
    };
    // Tovik's register semaphore is a read of the register as well.
    const std::vector<Case> cases = {{"nerit", kNerit, 2}, {"Tovik", kTovik, 6}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(Open(c.generation));
        // With the flag set SWSM must not be read at all, while the resource bit in SW_FW_SYNC is
        // still taken and returned.
        Hw.mac.skip_sw_semaphore = true;
        EXPECT_EQ(c.generation.Acquire(&Hw, DRAVO_SWFW_EEPROM), 0);
        c.generation.Release(&Hw, DRAVO_SWFW_EEPROM);
        EXPECT_EQ(Sync().SwsmReads, 0u);
        EXPECT_EQ(Sync().SyncReads, c.sync_reads);
        EXPECT_EQ(Adapter().SwFwSync, 0u);
        TearDown();
    }
}

TEST_F(DravoSwfwTest, Generic_FirmwareHolderIsWaitedForThenReleasedAfterOneSecond) {
    struct Case {
        const char* name;
        std::string keys;
        int32_t status;
        uint32_t sync;        // SW_FW_SYNC afterwards
        uint64_t min_ns, max_ns;
    };
    // The ranges follow from 200 attempts in about 1,000 ms, that is 5 ms apiece: a 30 ms holder
    // is noticed gone within a step or two, hence under 40 ms. In the first case 0x1 is the
    // caller's own EEPROM bit; in the second nothing is left, neither the firmware's bits nor the
    // caller's.
    const std::vector<Case> cases = {
        {"held for 30 ms", "swfw_firmware=held swfw_firmware_ms=30", 0, 0x1, 30 * kMs, 40 * kMs},
        // Past 200 attempts the bits found set are released and the caller is told to try again.
        {"held for ever", "swfw_firmware=held", DRAVO_ERR_SWFW_SYNC, 0, 1000 * kMs, 1100 * kMs},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(Open(kNerit, c.keys));
        EXPECT_EQ(dravo_acquire_swfw_sync(&Hw, DRAVO_SWFW_EEPROM), c.status);
        EXPECT_EQ(Adapter().SwFwSync, c.sync);
        // Measured from Born because the holder's 30 ms began there; Elapsed() could come out
        // shorter than 30 ms on a correct run.
        EXPECT_GE(Now() - Born, c.min_ns);
        EXPECT_LT(Now() - Born, c.max_ns);
        ExpectStagesFree();
        TearDown();
    }
}

TEST_F(DravoSwfwTest, Generic_SmbiLeftByAnotherDriverIsClearedOnceElseTheAcquireFails) {
    struct Case {
        const char* name;
        std::string keys;
        int32_t status;
    };
    const std::vector<Case> cases = {
        // Held through the 2,000 polls: cleared, and the read after that grants it.
        {"stale", "smbi=held:2000", 0},
        {"held for ever", "smbi=held", DRAVO_ERR_SWFW_SYNC},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(Open(kNerit, c.keys));
        EXPECT_EQ(dravo_acquire_swfw_sync(&Hw, DRAVO_SWFW_EEPROM), c.status);
        // The exact comparison also proves the REGSMP bit clear, so the check on SWSM below is
        // enough for the other stage.
        EXPECT_EQ(Adapter().SwFwSync, c.status == 0 ? DRAVO_SWFW_EEPROM : 0u);
        if (c.status != 0) {
            // The failure comes before SW_FW_SYNC is looked at, so no resource bit can have been
            // changed without the semaphore.
            EXPECT_EQ(Sync().SyncReads, 0u);
        }
        EXPECT_EQ(Adapter().Swsm & 0x3u, 0u);
        TearDown();
    }
}

// ---- Tovik and the Sarvo family ----

TEST_F(DravoSwfwTest, Tovik_AcquireAndReleaseLeaveBothSemaphoreStagesFree) {
    ASSERT_NO_FATAL_FAILURE(Open(kTovik));
    EXPECT_EQ(dravo_acquire_swfw_sync_Tovik(&Hw, DRAVO_SWFW_PHY0 | DRAVO_SWFW_I2C0), 0);
    // Both resource bits are held here while the two semaphore stages are already free: the stages
    // protect the update, not the time the resource is in use.
    EXPECT_EQ(Adapter().SwFwSync, DRAVO_SWFW_PHY0 | DRAVO_SWFW_I2C0);
    ExpectStagesFree();
    // Without an I2C bit in the mask the I2C bits are not given back.
    dravo_release_swfw_sync_Tovik(&Hw, DRAVO_SWFW_PHY0);
    EXPECT_EQ(Adapter().SwFwSync, DRAVO_SWFW_I2C0);
    dravo_release_swfw_sync_Tovik(&Hw, DRAVO_SWFW_I2C0);
    EXPECT_EQ(Adapter().SwFwSync, 0u);
    ExpectStagesFree();
    // No holder stands in the way, so neither call may sleep; the virtual clock has not moved at
    // all.
    EXPECT_EQ(Elapsed(), 0u);
}

TEST_F(DravoSwfwTest, Tovik_EepromRequestWaitsForTheHardwareFlashBit) {
    // Bit 0x10 is the hardware's flash bit, outside the software and firmware bits of the EEPROM
    // resource. An acquire that looked at those two alone would succeed before the 20 ms were
    // over.
    ASSERT_NO_FATAL_FAILURE(Open(kTovik, "swfw_firmware=held swfw_firmware_bits=0x10 swfw_firmware_ms=20"));
    EXPECT_EQ(dravo_acquire_swfw_sync_Tovik(&Hw, DRAVO_SWFW_EEPROM), 0);
    EXPECT_GE(Now() - Born, 20 * kMs);
    EXPECT_EQ(Adapter().SwFwSync, DRAVO_SWFW_EEPROM);
}

TEST_F(DravoSwfwTest, Tovik_FirmwareThatNeverLetsGoIsTakenOverAfterTheLastAttempt) {
    struct Case {
        const char* name;
        Generation generation;
        uint64_t limit_ns;
    };
    // Both limits come from 5 ms per attempt: 200 * 5 = 1,000 ms and 1,000 * 5 = 5,000 ms. The
    // check allows 200 ms on top for other waits.
    const std::vector<Case> cases = {{"Tovik: 200 attempts", kTovik, 1000 * kMs},
                                     {"Sarvo: 1,000 attempts", kSarvo, 5000 * kMs}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(Open(c.generation, "swfw_firmware=held swfw_firmware_bits=0x40"));
        // Success although the firmware still holds the resource: the software bit is set beside
        // the firmware's 0x40, which stays. The older generations differ, as they clear the bits
        // and report DRAVO_ERR_SWFW_SYNC.
        EXPECT_EQ(dravo_acquire_swfw_sync_Tovik(&Hw, DRAVO_SWFW_PHY0), 0);
        EXPECT_EQ(Adapter().SwFwSync, 0x40u | DRAVO_SWFW_PHY0);
        EXPECT_GE(Elapsed(), c.limit_ns);
        EXPECT_LT(Elapsed(), c.limit_ns + 200 * kMs);
        ExpectStagesFree();
        TearDown();
    }
}

TEST_F(DravoSwfwTest, Tovik_StaleSoftwareBitsAreFreedAndTheAcquireStillFails) {
    struct Case {
        const char* name;
        uint32_t mask;
        // From the stale 0x80A the PHY 0 and MAC bits (0x00A) go in both cases, though the MAC was
        // not asked for. The I2C bit 0x800 goes when the mask names some I2C bit, even that of the
        // other bus.
        uint32_t left;  // SW_FW_SYNC after the failed acquire
    };
    // Another driver left PHY 0, MAC and I2C 0 taken.
    const std::vector<Case> cases = {
        {"no I2C bit asked: the I2C bits stay", DRAVO_SWFW_PHY0, DRAVO_SWFW_I2C0},
        {"an I2C bit asked: they go too", DRAVO_SWFW_PHY0 | DRAVO_SWFW_I2C1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(Open(kTovik, "swfw_stale=left swfw_stale_bits=0x80A"));
        // Freeing the stale bits does not grant the request: this call still reports an error
        // after waiting out its attempts, and the caller has to ask again.
        EXPECT_EQ(dravo_acquire_swfw_sync_Tovik(&Hw, c.mask), DRAVO_ERR_SWFW_SYNC);
        EXPECT_EQ(Adapter().SwFwSync, c.left);
        EXPECT_GE(Elapsed(), 1000 * kMs);
        ExpectStagesFree();
        // The caller's next try gets it.
        EXPECT_EQ(dravo_acquire_swfw_sync_Tovik(&Hw, c.mask), 0);
        TearDown();
    }
}

TEST_F(DravoSwfwTest, Tovik_RegisterSemaphoreNotGrantedFailsAtOnce) {
    ASSERT_NO_FATAL_FAILURE(Open(kTovik, "smbi=held"));
    EXPECT_EQ(dravo_acquire_swfw_sync_Tovik(&Hw, DRAVO_SWFW_PHY0), DRAVO_ERR_SWFW_SYNC);
    // No read of SW_FW_SYNC means the acquire gave up at the first stage, before looking at or
    // changing a resource bit.
    EXPECT_EQ(Sync().SyncReads, 0u);
    EXPECT_EQ(Adapter().SwFwSync, 0u);
}

TEST_F(DravoSwfwTest, Tovik_InitClearsWhatADeadDriverLeftButNotTheFirmwaresBits) {
    struct Case {
        const char* name;
        std::string keys;
        uint32_t left;
    };
    // In 0x80001C0F the top bit is the register semaphore and the rest are software bits; all of
    // them go. The firmware's 0x20 must survive, since the firmware may still be using the
    // resource when a driver starts.
    const std::vector<Case> cases = {
        {"register semaphore and software bits", "swfw_stale=left swfw_stale_bits=0x80001C0F", 0},
        {"a firmware holder", "swfw_firmware=held swfw_firmware_bits=0x20", 0x20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(Open(kTovik, c.keys));
        dravo_init_swfw_sync_Tovik(&Hw);
        EXPECT_EQ(Adapter().SwFwSync, c.left);
        ExpectStagesFree();
        TearDown();
    }
}

TEST_F(DravoSwfwTest, SarvoEmX_PortOneSteersTheSharedI2cBusWhileItHoldsIt) {
    struct Case {
        const char* name;
        uint8_t lan_id;
        uint32_t mask;
        uint32_t sdp_held;  // SDP register bit 1 while held
    };
    // The second and third rows each change one condition of the first, so the SDP bit must depend
    // on both the port and an I2C bit in the mask.
    const std::vector<Case> cases = {
        {"port 1, I2C", 1, DRAVO_SWFW_I2C0, DRAVO_ESDP_SDP1},
        {"port 0, I2C", 0, DRAVO_SWFW_I2C0, 0},
        {"port 1, no I2C", 1, DRAVO_SWFW_PHY1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(Open(kSarvoEmX));
        Hw.bus.lan_id = c.lan_id;
        EXPECT_EQ(dravo_acquire_swfw_sync_Sarvoem(&Hw, c.mask), 0);
        EXPECT_EQ(Model().Peek(DRAVO_ESDP) & DRAVO_ESDP_SDP1, c.sdp_held);
        dravo_release_swfw_sync_Sarvoem(&Hw, c.mask);
        // Checked in the cases that did not steer too: after release the bit must be low, or the
        // shared bus would stay switched to port 1.
        EXPECT_EQ(Model().Peek(DRAVO_ESDP) & DRAVO_ESDP_SDP1, 0u);
        EXPECT_EQ(Adapter().SwFwSync, 0u);
        TearDown();
    }
}

// ---- SarvoEM_a's PHY token ----

TEST_F(DravoSwfwTest, SarvoEmA_TokenOnlyRequestTakesNoSyncBit) {
    ASSERT_NO_FATAL_FAILURE(Open(kSarvoEmA));
    // The token is recorded under the requesting port, so port 1 makes the holder below 1; -1
    // stands for no holder.
    Hw.bus.lan_id = 1;
    EXPECT_EQ(dravo_acquire_swfw_sync_Sarvoa(&Hw, DRAVO_SWFW_PHY_TOKEN), 0);
    EXPECT_EQ(Sync().TokenHolder, 1);
    EXPECT_EQ(Adapter().SwFwSync, 0u);  // the host interface's bit was given back as well
    // The mask also names a register bit, which must not keep the token from being returned.
    dravo_release_swfw_sync_Sarvoa(&Hw, DRAVO_SWFW_PHY_TOKEN | DRAVO_SWFW_PHY1);
    EXPECT_EQ(Sync().TokenHolder, -1);
    // Two commands: one that asked for the token and one that gave it back.
    EXPECT_EQ(Sync().Commands[DRAVO_HI_CMD_PHY_TOKEN], 2u);
}

TEST_F(DravoSwfwTest, SarvoEmA_TokenFailuresGiveTheRegisterBitsBack) {
    struct Case {
        const char* name;
        std::string keys;
        int32_t status;
        uint32_t commands;
    };
    // Only the try-again reply 0x80 is repeated. With 0x80:2 two replies say try again and the
    // third grants it, so 3 commands; a refusal or a missing answer ends the request after one.
    const std::vector<Case> cases = {
        // Answered at once: 999 tries without a wait between them.
        {"try again for ever", "hif_answer_us=0 fault_0x0A=0x80", DRAVO_ERR_TOKEN_RETRY, 999},
        {"try again twice", "hif_answer_us=0 fault_0x0A=0x80:2", 0, 3},
        {"refused", "hif_answer_us=0 fault_0x0A=2", DRAVO_ERR_FW_RESP_INVALID, 1},
        {"never answered", "fault_0x0A=noanswer", DRAVO_ERR_HOST_INTERFACE_COMMAND, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(Open(kSarvoEmA, c.keys));
        EXPECT_EQ(dravo_acquire_swfw_sync_Sarvoa(&Hw, DRAVO_SWFW_PHY_TOKEN | DRAVO_SWFW_PHY0), c.status);
        EXPECT_EQ(Sync().Commands[DRAVO_HI_CMD_PHY_TOKEN], c.commands);
        // The PHY bit and the token are taken as a pair: without the token the register bit must
        // be handed back, or the port would block others for a resource it did not get.
        EXPECT_EQ(Adapter().SwFwSync, c.status == 0 ? DRAVO_SWFW_PHY0 : 0u);
        // Limited to the repeated cases, where zero time proves there is no delay between tries.
        // The unanswered command has to wait for its timeout.
        if (c.commands > 1) {
            EXPECT_EQ(Elapsed(), 0u);
        }
        ExpectStagesFree();
        TearDown();
    }
}

// ---- host interface ----

// A driver-information block as words, with its checksum.
std::vector<uint32_t> DriverInfoBlock() {
    uint8_t block[12] = {DRAVO_HI_CMD_DRIVER_INFO, 5, 0, 0, 1, 4, 3, 2, 1, 0, 0, 0};
    // Byte 3 must still be zero here, since the sum runs over the whole block including the
    // checksum's own place.
    block[3] = dravo_calculate_checksum(block, sizeof block);
    std::vector<uint32_t> words(3);
    std::memcpy(words.data(), block, sizeof block);
    return words;
}

TEST_F(DravoSwfwTest, HostInterface_DriverVersionReachesTheFirmware) {
    ASSERT_NO_FATAL_FAILURE(Open(kSarvo));
    Hw.bus.func = 1;
    EXPECT_EQ(dravo_set_fw_drv_ver_generic(&Hw, 1, 2, 3, 4, 0, nullptr), 0);
    // The arguments 1, 2, 3, 4 arrive in reverse order after the port, which comes from
    // Hw.bus.func.
    const uint8_t expected[5] = {1, 4, 3, 2, 1};  // port, sub-build, build, minor, major
    EXPECT_EQ(std::memcmp(Sync().DriverVersion, expected, sizeof expected), 0);
    EXPECT_EQ(Sync().Commands[DRAVO_HI_CMD_DRIVER_INFO], 1u);
    EXPECT_EQ(Adapter().SwFwSync, 0u);
}

TEST_F(DravoSwfwTest, HostInterface_DriverVersionRetriesFailedSendsOnly) {
    struct Case {
        const char* name;
        std::string keys;
        int32_t status;
        uint32_t commands;
    };
    // Four commands are one try and three repeats. Failed sends and a reply with a failure status
    // return the same error, so the command count is what tells them apart: an answered command is
    // not sent again.
    const std::vector<Case> cases = {
        {"three unanswered, the fourth answered", "fault_0xDD=noanswer:3", 0, 4},
        {"never answered", "fault_0xDD=noanswer", DRAVO_ERR_HOST_INTERFACE_COMMAND, 4},
        {"a reply longer than the block", "fault_0xDD=badlength", DRAVO_ERR_HOST_INTERFACE_COMMAND, 4},
        {"answered with a failure status", "fault_0xDD=2", DRAVO_ERR_HOST_INTERFACE_COMMAND, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(Open(kSarvo, c.keys));
        EXPECT_EQ(dravo_set_fw_drv_ver_generic(&Hw, 1, 2, 3, 4, 0, nullptr), c.status);
        EXPECT_EQ(Sync().Commands[DRAVO_HI_CMD_DRIVER_INFO], c.commands);
        EXPECT_EQ(Adapter().SwFwSync, 0u);
        ExpectStagesFree();
        TearDown();
    }
}

TEST_F(DravoSwfwTest, HostInterface_LengthChecks) {
    struct Case {
        const char* name;
        std::string keys;
        uint32_t length;
        int32_t status;
        bool registers_touched;  // the firmware status register was written
    };
    // The first two lengths are refused before a register is written. The last two rows share a
    // length that is not a multiple of 4 and differ in the error, which shows that the check for a
    // disabled interface comes before the alignment check.
    const std::vector<Case> cases = {
        {"1,796 bytes", "", 1796, DRAVO_ERR_HOST_INTERFACE_COMMAND, false},
        {"no bytes", "", 0, DRAVO_ERR_HOST_INTERFACE_COMMAND, false},
        {"6 bytes", "", 6, DRAVO_ERR_INVALID_ARGUMENT, true},
        {"6 bytes, host interface disabled", "hif_enabled=0", 6, DRAVO_ERR_HOST_INTERFACE_COMMAND, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(Open(kSarvo, c.keys));
        // 449 words are 1,796 bytes, so the longest length tried still lies inside the buffer.
        std::vector<uint32_t> buffer(449, 0);
        buffer[0] = DRAVO_HI_CMD_DRIVER_INFO;
        EXPECT_EQ(dravo_host_interface_command(&Hw, buffer.data(), c.length, DRAVO_HI_COMMAND_TIMEOUT, true),
                  c.status);
        EXPECT_EQ(Model().Peek(DRAVO_FWSTS) == DRAVO_FWSTS_FWRI, c.registers_touched);
        EXPECT_EQ(Sync().SyncReads != 0, c.registers_touched);
        EXPECT_EQ(Sync().Commands[DRAVO_HI_CMD_DRIVER_INFO], 0u);
        // The two later failures happen after the semaphore was taken, so this proves their error
        // paths give it back.
        EXPECT_EQ(Adapter().SwFwSync, 0u);
        TearDown();
    }
}

TEST_F(DravoSwfwTest, HostInterface_PendingBitThatNeverClearsFailsExceptForCommand0x38) {
    struct Case {
        const char* name;
        uint8_t command;
        int32_t status;
    };
    // Command 0x38 counts as done although the pending bit stays set; the wait for the full
    // timeout is the same for both.
    const std::vector<Case> cases = {{"0x0A", 0x0A, DRAVO_ERR_HOST_INTERFACE_COMMAND}, {"0x38", 0x38, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(Open(kSarvo, "fault_0x0A=noanswer fault_0x38=noanswer"));
        uint32_t buffer[2] = {c.command, 0};
        EXPECT_EQ(dravo_host_interface_command(&Hw, buffer, sizeof buffer, DRAVO_HI_COMMAND_TIMEOUT, false),
                  c.status);
        EXPECT_GE(Elapsed(), DRAVO_HI_COMMAND_TIMEOUT * kMs);
        EXPECT_EQ(Adapter().SwFwSync, 0u);
        TearDown();
    }
}

TEST_F(DravoSwfwTest, HostInterface_EmptyReplyLeavesTheCallersBufferBeyondWordZero) {
    ASSERT_NO_FATAL_FAILURE(Open(kSarvo));
    std::vector<uint32_t> buffer = DriverInfoBlock();
    const std::vector<uint32_t> sent = buffer;
    EXPECT_EQ(dravo_host_interface_command(&Hw, buffer.data(), 12, DRAVO_HI_COMMAND_TIMEOUT, true), 0);
    // The low three bytes read 0x0100DD: command 0xDD, length 0, status 1. The top byte holds the
    // checksum and is masked out.
    EXPECT_EQ(buffer[0] & 0x00FFFFFFu, 0x010000u | DRAVO_HI_CMD_DRIVER_INFO);  // status 1, length 0
    EXPECT_EQ(buffer[1], sent[1]);
    EXPECT_EQ(buffer[2], sent[2]);
    // The firmware's buffer no longer holds them: a read of it would have shown.
    EXPECT_EQ(Model().Peek(DRAVO_HI_BUFFER + 4), 0u);
    uint8_t status = 0;
    EXPECT_EQ(dravo_get_hi_status(&Hw, &status), 0);
    EXPECT_EQ(status, DRAVO_HI_STATUS_SUCCESS);
}

TEST_F(DravoSwfwTest, HostInterface_ShadowRamReadReplyCountsAnElevenBitLength) {
    struct Case {
        const char* name;
        uint32_t caller_bytes;
        int32_t status;
    };
    // 512 bytes asked: the length needs bits 7:5 of byte 2, and 12 + 512 bytes of room.
    const std::vector<Case> cases = {{"too small", 16, DRAVO_ERR_HOST_INTERFACE_COMMAND}, {"room enough", 524, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(Open(kSarvo));
        std::vector<uint32_t> buffer(c.caller_bytes / 4, 0xDEADBEEFu);
        // Bytes 8 and 9 hold the requested size with the high byte first: 0x02, 0x00 is 512. The
        // address bytes before them are zero.
        const uint8_t block[16] = {DRAVO_HI_CMD_SHADOW_RAM_READ, 6, 0, 0xFF, 0, 0, 0, 0, 0x02, 0x00, 0, 0, 0, 0, 0, 0};
        std::memcpy(buffer.data(), block, sizeof block);
        EXPECT_EQ(dravo_host_interface_command(&Hw, buffer.data(), 16 > c.caller_bytes ? 16 : c.caller_bytes,
                                               DRAVO_HI_COMMAND_TIMEOUT, true),
                  c.status);
        // The data follow a 12-byte header: the last of them is in word 130, not word 128.
        if (c.status == 0) {
            // Words 128 to 130 are bytes 512 to 523. A copy that left out the 12-byte header would
            // stop at word 127 and leave the 0xDEADBEEF filler in these three.
            for (uint32_t word : {128u, 129u, 130u}) {
                EXPECT_EQ(buffer[word], Model().Peek(DRAVO_HI_BUFFER + 4 * word)) << "word " << word;
            }
        }
        EXPECT_EQ(Adapter().SwFwSync, 0u);
        TearDown();
    }
}

TEST_F(DravoSwfwTest, HostInterface_FailureStatusIsReportedWithTheByte) {
    ASSERT_NO_FATAL_FAILURE(Open(kSarvo, "fault_0xDD=0x35"));
    std::vector<uint32_t> buffer = DriverInfoBlock();
    // The command itself succeeds because a reply arrived. The firmware's verdict is a separate
    // step: dravo_get_hi_status turns the status byte into an error and still hands the byte out.
    EXPECT_EQ(dravo_host_interface_command(&Hw, buffer.data(), 12, DRAVO_HI_COMMAND_TIMEOUT, true), 0);
    uint8_t status = 0;
    EXPECT_EQ(dravo_get_hi_status(&Hw, &status), DRAVO_ERR_HOST_INTERFACE_COMMAND);
    EXPECT_EQ(status, 0x35);
}

TEST(DravoHostInterfaceChecksum, MakesTheBlockSumToZero) {
    uint8_t block[12] = {0xDD, 5, 0, 0, 1, 4, 3, 2, 1, 0, 0, 0};
    // The bytes add up to 0xED, so the checksum is 0x100 - 0xED = 0x13, and the total wraps to
    // zero in eight bits.
    block[3] = dravo_calculate_checksum(block, sizeof block);
    uint8_t sum = 0;
    for (uint8_t b : block) sum = static_cast<uint8_t>(sum + b);
    EXPECT_EQ(sum, 0);
    // A null block or a length of zero gives 0 instead of reading memory.
    EXPECT_EQ(dravo_calculate_checksum(nullptr, 12), 0);
    EXPECT_EQ(dravo_calculate_checksum(block, 0), 0);
}

}  // namespace dravoswfw_test
