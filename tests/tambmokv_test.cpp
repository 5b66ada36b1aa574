// The chipset-LAN MAC group (MAC types 19 to 30, MAC ids 50 to 62) on the emulated ports: the
// software flag and the module's variant of it, the reset-block check, the receive-address entries
// and the firmware's lock on them, and the multicast table mirrored into the PHY's wake-up page.
// Every wait is virtual.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../adapters/module0/mell_api.h"
#include "../adapters/module0/mell_mokv.h"
#include "../adapters/module0/mell_osdep.h"
#include "../adapters/module0/mell_phy.h"
#include "../adapters/module0/tamb_i.h"
#include "devices/emuphy_paged.h"
#include "emupci.h"
#include "devices/tamb/tambmodel.h"
#include "support/loglines.h"
#include "support/tambadapter.h"

namespace tambmokv_test {

namespace {

constexpr uint16_t kMokv = 0x0A13;     // type 19
constexpr uint16_t kGorm = 0x0A16;     // type 22
constexpr uint16_t kGormB = 0x0A17;    // type 23
constexpr uint16_t kGormWob = 0x0A18;  // type 24
constexpr uint32_t kExtcnf = 0x0F00, kSwflag = 0x20;
constexpr uint64_t kMs = 1'000'000;
constexpr uint64_t kFlashBar = 0xF0100000;

bool Has(const std::vector<std::string>& lines, const std::string& text) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

// A chipset-LAN port with its MAC and NVM parameters set up (the PHY set-up is not run); the
// platform flash's controller is mapped as the open maps it.
class TambMokvTest : public TambAdapterTest {
protected:
    void Open(uint16_t device, const std::string& keys = "") {
        ASSERT_NO_FATAL_FAILURE(OpenTamb({.Keys = keys, .DeviceId = device}));
        ASSERT_EQ(mell_setup_init_funcs(&Hw(), false), MELL_SUCCESS);
        ASSERT_EQ(mell_init_mac_params(&Hw()), MELL_SUCCESS);
        if (Hw().mac.type < mell_gorm_kex) {
            void* window = nullptr;
            ASSERT_EQ(KopMmapAddress(&window, kFlashBar, emu::kTambMokvFlashBytes), KOP_SUCCESS);
            Hw().flash_base = static_cast<uint8_t*>(window);
        }
        ASSERT_EQ(mell_init_nvm_params(&Hw()), MELL_SUCCESS);
    }
    std::vector<std::string> Log(const std::function<void()>& run) {
        DebugLogCapture log;
        log.Start(Host->host(), MELL_DEBUG_MESSAGE);
        run();
        return log.Lines(Host->host());
    }
    bool FlagSet() { return (Model().Peek(kExtcnf) & kSwflag) != 0; }
    // The PHY slots of the later generations, as their PHY set-up installs them.
    void UseRuloSlots() {
        mell_phy_operations& ops = Hw().phy.ops;
        ops.acquire = mell_acquire_swflag_mokvlan;
        ops.release = mell_release_swflag_mokvlan;
        ops.read_reg = mell_read_phy_reg_rulo;
        ops.write_reg = mell_write_phy_reg_rulo;
        ops.read_reg_page = mell_read_phy_reg_page_rulo;
        ops.write_reg_page = mell_write_phy_reg_page_rulo;
    }
};

}  // namespace

// The flag: free, held by the firmware or hardware for a while or for good, and a write that does
// not stick. The group's acquire and the module's (pyx) one side by side.
TEST_F(TambMokvTest, SoftwareFlag_AcquireByHolderAndVariant) {
    const struct {
        bool Pyx;
        const char* Keys;
        mell_result Result;
        uint32_t Writes;      // EXTCNF_CTRL writes by the acquire
        uint64_t Ms;          // the waits; the log's first write may add up to 10 ms
        const char* Message;  // logged at category 0x40
    } cases[] = {
        {false, "", MELL_SUCCESS, 1, 0, nullptr},
        {false, "swflag_busy=busy:40", MELL_SUCCESS, 1, 40, nullptr},
        {false, "swflag_busy=busy", MELL_ERR_CONFIG, 0, 100, "SW has already locked the resource."},
        {false, "swflag_lost=lost", MELL_ERR_CONFIG, 2, 1000, "Failed to acquire the semaphore, FW or HW has it"},
        {true, "", MELL_SUCCESS, 1, 0, nullptr},
        {true, "swflag_busy=busy", MELL_ERR_CONFIG, 0, 100, "locked the resource for too long"},
        {true, "swflag_lost=lost", MELL_ERR_CONFIG, 1, 200, "Failed to acquire the semaphore. Ignoring anyway"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Pyx ? "pyx " : "") + c.Keys);
        ASSERT_NO_FATAL_FAILURE(Open(kGormWob, c.Keys));
        mell_result result = MELL_SUCCESS;
        uint64_t took = 0;
        const auto lines = Log([&] {
            const uint64_t start = Now();
            result = c.Pyx ? mell_acquire_swflag_mokvlan_pyx(&Hw()) : mell_acquire_swflag_mokvlan(&Hw());
            took = Now() - start;
        });
        EXPECT_EQ(result, c.Result);
        EXPECT_EQ(Model().Mokv->SwflagWrites, c.Writes);
        EXPECT_GE(took, c.Ms * kMs);
        EXPECT_LE(took, (c.Ms + 10) * kMs);
        EXPECT_EQ(FlagSet(), c.Result == MELL_SUCCESS);
        if (c.Message != nullptr) {
            EXPECT_TRUE(Has(lines, c.Message));
        }
        // The release gives back a flag that was taken.
        if (c.Result == MELL_SUCCESS) {
            c.Pyx ? mell_release_swflag_mokvlan_pyx(&Hw()) : mell_release_swflag_mokvlan(&Hw());
            EXPECT_FALSE(FlagSet());
        }
        CloseTamb();
    }
}

// A flag this program did not take: the group's release says so and writes nothing; the module's
// release leaves the firmware's flag alone.
TEST_F(TambMokvTest, SoftwareFlag_ReleaseOfAFlagNotTaken) {
    ASSERT_NO_FATAL_FAILURE(Open(kGorm));
    const auto lines = Log([&] { mell_release_swflag_mokvlan(&Hw()); });
    EXPECT_TRUE(Has(lines, "Semaphore unexpectedly released by sw/fw/hw"));
    EXPECT_EQ(Model().Mokv->SwflagWrites, 0u);

    Model().Poke(kExtcnf, kSwflag);  // the firmware holds it
    mell_release_swflag_mokvlan_pyx(&Hw());
    EXPECT_TRUE(FlagSet());
    EXPECT_EQ(Model().Mokv->SwflagWrites, 0u);
}

TEST_F(TambMokvTest, ResetBlock_DisabledAtOnceFirmwareAfter31Reads) {
    const struct {
        uint8_t ResetDisable;
        uint32_t Fwsm;
        mell_result Result;
        uint64_t Ms;
    } cases[] = {
        {1, 0x40, MELL_BLK_PHY_RESET, 0},
        {0, 0x40, MELL_SUCCESS, 0},
        {0, 0x00, MELL_BLK_PHY_RESET, 310},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.ResetDisable) + " fwsm " + std::to_string(c.Fwsm));
        ASSERT_NO_FATAL_FAILURE(Open(kGormWob));
        Hw().phy.reset_disable = c.ResetDisable;
        Model().Adapter().Fwsm = c.Fwsm;
        const uint64_t start = Now();
        EXPECT_EQ(mell_check_reset_block_mokvlan(&Hw()), c.Result);
        EXPECT_EQ(Now() - start, c.Ms * kMs);
        CloseTamb();
    }
}

TEST_F(TambMokvTest, ReceiveAddresses_EntriesByGeneration) {
    const struct {
        uint16_t Device;
        uint16_t Entries;
    } cases[] = {
        {0x0A13, 6},  {0x0A14, 7},  {0x0A15, 7},  {0x0A16, 7},  {0x0A17, 5},  {0x0A18, 12},
        {0x0A19, 12}, {0x0A1A, 12}, {0x0A1B, 12}, {0x0A1C, 12}, {0x0A1D, 12}, {0x0A1E, 12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Device);
        ASSERT_NO_FATAL_FAILURE(Open(c.Device));
        EXPECT_EQ(Hw().mac.rar_entry_count, c.Entries);
        CloseTamb();
    }
}

// The sixth generation and later: the firmware's lock value decides which shared entries the code
// writes (a refused entry is not written at all); entry 0 is always written.
TEST_F(TambMokvTest, ReceiveAddresses_FirmwareLockValues) {
    uint8_t address[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    const uint32_t low = 0x33221102, high = 0x80005544;
    const struct {
        uint32_t Lock, Index;
        mell_result Result;
    } cases[] = {
        {0, 1, MELL_SUCCESS},     {0, 11, MELL_SUCCESS},    {1, 1, MELL_ERR_CONFIG}, {1, 0, MELL_SUCCESS},
        {3, 3, MELL_SUCCESS},     {3, 4, MELL_ERR_CONFIG},  {0, 12, MELL_ERR_CONFIG},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("lock " + std::to_string(c.Lock) + " index " + std::to_string(c.Index));
        ASSERT_NO_FATAL_FAILURE(Open(kGormWob, "fwsm=" + std::to_string(0x40 | c.Lock << 7)));
        Model().Poke(0x5400, 0);
        Model().Poke(0x5404, 0);
        const uint32_t writes = Model().Mokv->SwflagWrites;
        EXPECT_EQ(mell_rar_set(&Hw(), address, c.Index), c.Result);
        const uint32_t at = 0x5400 + 8 * c.Index;
        EXPECT_EQ(Model().Peek(at) == low && Model().Peek(at + 4) == high, c.Result == MELL_SUCCESS);
        EXPECT_EQ(Model().Mokv->SharedWritesLost, 0u);
        // A shared entry is written under the flag, and the flag is given back.
        if (c.Index != 0) {
            EXPECT_EQ(Model().Mokv->SwflagWrites - writes, c.Result == MELL_SUCCESS ? 2u : 0u);
        }
        EXPECT_FALSE(FlagSet());
        CloseTamb();
    }
}

// The fifth generation writes SHRA and finds out from the read-back whether the firmware kept it.
TEST_F(TambMokvTest, ReceiveAddresses_SharedEntryLockedByFirmware) {
    uint8_t address[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    ASSERT_NO_FATAL_FAILURE(Open(kGormB));
    EXPECT_EQ(mell_rar_set(&Hw(), address, 1), MELL_SUCCESS);
    EXPECT_EQ(Model().Peek(0x5438), 0x33221102u);
    EXPECT_EQ(mell_rar_set(&Hw(), address, 5), MELL_ERR_CONFIG);  // only 5 entries

    CloseTamb();
    ASSERT_NO_FATAL_FAILURE(Open(kGormB, "fwsm=0xC0"));  // lock value 1
    mell_result result = MELL_SUCCESS;
    const auto lines = Log([&] { result = mell_rar_set(&Hw(), address, 1); });
    EXPECT_EQ(result, MELL_ERR_CONFIG);
    EXPECT_TRUE(Has(lines, "SHRA[0] might be locked by ME - FWSM=0x000000c0"));
    EXPECT_TRUE(Has(lines, "Failed to write receive address at index 1"));
    EXPECT_FALSE(FlagSet());
}

// The multicast table goes to the MAC and to the PHY's wake-up page 800 (registers 128 and up, two
// per table word); without the flag the PHY is left alone.
TEST_F(TambMokvTest, MulticastTable_MirroredIntoTheWakeupPage) {
    uint8_t list[12] = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01, 0x01, 0x00, 0x5E, 0x7F, 0xFF, 0xFA};
    for (const char* keys : {"", "swflag_busy=busy"}) {
        SCOPED_TRACE(keys);
        ASSERT_NO_FATAL_FAILURE(Open(kGormWob, keys));
        UseRuloSlots();
        mell_update_mc_addr_list(&Hw(), list, 2);
        auto& phy = dynamic_cast<emu::EmuTwoAddressPhy&>(*Model().Phy->Phy);
        uint32_t set_words = 0;
        for (uint32_t i = 0; i < Hw().mac.mta_register_count; ++i) {
            const uint32_t word = Hw().mac.mta_shadow[i];
            EXPECT_EQ(Model().Peek(0x5200 + 4 * i), word);
            if (word != 0) ++set_words;
            if (std::string(keys).empty()) {
                EXPECT_EQ(phy.Wakeup[static_cast<uint16_t>(128 + 2 * i)], word & 0xFFFF) << i;
                EXPECT_EQ(phy.Wakeup[static_cast<uint16_t>(129 + 2 * i)], word >> 16) << i;
            }
        }
        EXPECT_GE(set_words, 1u);
        if (!std::string(keys).empty()) {
            EXPECT_TRUE(phy.Wakeup.empty());
        }
        EXPECT_FALSE(FlagSet());
        CloseTamb();
    }
}

// The PHY set-up of the later generations reaches the PHY at once, after the LANPHYPC toggle, once
// SMBus is no longer forced, or not at all; a toggle that the firmware blocks fails.
TEST_F(TambMokvTest, PhySetup_ReachesThePhyThroughEachPath) {
    const struct {
        uint16_t Device;
        const char* Keys;
        mell_result Result;
        uint32_t Toggles;
    } cases[] = {
        {kGormWob, "phy_access=ready", MELL_SUCCESS, 0},
        {kGormWob, "phy_access=toggle", MELL_SUCCESS, 1},
        {kGormWob, "phy_access=smbus", MELL_SUCCESS, 1},
        {kGormWob, "phy_access=never", MELL_ERR_PHY, 1},
        {kGormB, "phy_access=ready", MELL_SUCCESS, 0},
        {kGormB, "phy_access=toggle", MELL_SUCCESS, 1},
        {kGorm, "phy_access=toggle", MELL_SUCCESS, 1},
        {kGorm, "phy_access=toggle fwsm=0", MELL_ERR_PHY, 0},        // reset blocked: no toggle
        {kGormWob, "phy_access=toggle fwsm=0", MELL_ERR_PHY, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.Device) + " " + c.Keys);
        ASSERT_NO_FATAL_FAILURE(Open(c.Device, c.Keys));
        mell_result result = MELL_SUCCESS;
        const auto lines = Log([&] { result = mell_init_phy_params(&Hw()); });
        EXPECT_EQ(result, c.Result);
        EXPECT_EQ(Model().Mokv->Toggles, c.Toggles);
        if (c.Result == MELL_SUCCESS) {
            EXPECT_EQ(Hw().phy.id, Model().Personality().PhyId);
            EXPECT_NE(Hw().phy.type, static_cast<uint32_t>(mell_phy_undefined));
            EXPECT_EQ(Model().Peek(0x0018) & 0x800, 0u);  // SMBus no longer forced
        }
        if (std::string(c.Keys).find("fwsm=0") != std::string::npos) {
            EXPECT_TRUE(Has(lines, "Required LANPHYPC toggle blocked by ME"));
        }
        EXPECT_FALSE(FlagSet());
        CloseTamb();
    }
}

// The global reset by generation: the fourth's CRC offset, and the transmit analog bias bits
// everywhere but on the FPGA evaluation board.
TEST_F(TambMokvTest, Reset_GenerationSteps) {
    const struct {
        uint16_t Device;
        uint32_t CrcOffset, Bias;
    } cases[] = {
        {kMokv, 0, 0x50000},
        {kGorm, 0x65656565, 0x50000},
        {kGormWob, 0, 0x50000},
        {0x0A64, 0, 0},  // the FPGA evaluation board
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Device);
        ASSERT_NO_FATAL_FAILURE(Open(c.Device));
        ASSERT_EQ(mell_init_phy_params(&Hw()), MELL_SUCCESS);
        const uint32_t resets = Model().Resets;
        EXPECT_EQ(mell_reset_hw(&Hw()), MELL_SUCCESS);
        EXPECT_EQ(Model().Resets, resets + 1);
        EXPECT_EQ(Model().Peek(0x5F50), c.CrcOffset);
        EXPECT_EQ(Model().Peek(0x3004) & 0x50000, c.Bias);
        CloseTamb();
    }
}

// Clearing the counters reads the group's own ones away besides the common ones.
TEST_F(TambMokvTest, ClearingTheCountersReadsTheGroupsOwnAway) {
    ASSERT_NO_FATAL_FAILURE(Open(kMokv));
    const uint32_t own[] = {0x4004, 0x400C, 0x4034, 0x403C, 0x40F8, 0x40FC, 0x40B4, 0x40B8, 0x40BC, 0x4100, 0x4124};
    for (const uint32_t reg : own) Model().Poke(reg, 3);
    Model().Poke(0x4000, 3);
    mell_clear_hw_cntrs(&Hw());
    for (const uint32_t reg : own) EXPECT_EQ(Model().Peek(reg), 0u) << std::hex << reg;
    EXPECT_EQ(Model().Peek(0x4000), 0u);
}

namespace {

// The chipset-LAN port opened through module 0, its power-management registers at 0xC8.
class TambMokvModuleTest : public TambModuleTest {
protected:
    static std::string Function(uint16_t device) {
        std::string function = kTambFunction;
        char text[8];
        std::snprintf(text, sizeof(text), "0x%04X", device);
        function.replace(function.find("0x0A04"), 6, text);
        function.replace(function.find("caps=pm,msi,pcix@0xE4"), 21, "caps=msi,pm@0xC8");
        return function;
    }
    uint32_t Open(uint16_t device, const std::string& keys, uint32_t flags = 0) {
        return OpenModule({.Keys = keys, .InitFlags = flags, .Function = Function(device)});
    }
    uint32_t PowerState() { return Host->host().Component<emu::EmuPciBus>().Find(0, 3, 0, 0)->Read(0xCC, 4) & 0x3; }
};

}  // namespace

// MAC id 55 must already be in D0; MAC ids 57 to 62 are moved there, unless the state does not
// change; the other chipset-LAN ids are not checked.
TEST_F(TambMokvModuleTest, Open_PowerState) {
    const struct {
        uint16_t Device;
        const char* Keys;
        uint32_t Status;
        uint32_t StateAfter;
    } cases[] = {
        {0x0A18, "pm_state=3", KOP_PCI_DEVICE_D3_STATE, 3},
        {0x0A18, "pm_state=0", KOP_SUCCESS, 0},
        {0x0A19, "pm_state=3", KOP_SUCCESS, 0},
        {0x0A1E, "pm_state=2", KOP_SUCCESS, 0},
        {0x0A1C, "pm_state=3 pm_stuck=1", KOP_PCI_DEVICE_D3_STATE, 3},
        {0x0A17, "pm_state=3", KOP_SUCCESS, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.Device) + " " + c.Keys);
        EXPECT_EQ(Open(c.Device, c.Keys), c.Status);
        EXPECT_EQ(PowerState(), c.StateAfter);
        CloseModule();
    }
}

// Every generation opens for transmit and receive (the whole shared-code set-up), starts and is
// released; LeakSanitizer checks that the release gives everything back.
TEST_F(TambMokvModuleTest, EveryGenerationOpensStartsAndReleases) {
    for (uint16_t device = 0x0A13; device <= 0x0A1E; ++device) {
        SCOPED_TRACE(device);
        Host = std::make_unique<TestHost>("machine pyx_driver=loaded\n" + Function(device) + " wire=loopback\n");
        ASSERT_EQ(KopInitializeOsEx(KOP_INIT_OS_QUIET | KOP_INIT_OS_SKIP_VERSION_CHECK), KOP_SUCCESS);
        KOP_DEVICE_LOCATION location{};
        location.Packed = KopMakePackedLocation(0, 3, 0, 0);
        // With the PHY reset allowed (0x10000000): the fourth generation's PHY needs the LANPHYPC toggle.
        constexpr uint32_t kFlags = KOP_TAMB_INIT_EEPROM | KOP_TAMB_INIT_TXRX | KOP_TAMB_INIT_UNLOAD_DRIVER;
        ASSERT_EQ(KopInitializeAdapter(location, nullptr, &Handle, kFlags), KOP_SUCCESS);
        mell_hw& hw = State()->hw;
        EXPECT_EQ(hw.mac.type, static_cast<uint32_t>(device - 0x0A13 + 19));
        EXPECT_EQ(hw.phy.id, Model().Personality().PhyId);
        EXPECT_EQ(hw.phy.ops.acquire, mell_acquire_swflag_mokvlan_pyx);
        const uint32_t resets = Model().Resets;
        EXPECT_EQ(KopStartAdapter(Handle), KOP_SUCCESS);
        EXPECT_GT(Model().Resets, resets);
        EXPECT_EQ(Handle->HardwareInitialized, 1);
        EXPECT_EQ(Model().Peek(0x0F00) & 0x20, 0u);  // the flag is given back
        ASSERT_NO_FATAL_FAILURE(CloseModule());
    }
}

// Ids 50 and 51 run one queue pair unless, opened for transmit and receive, their PHY offers the
// second one (page 776 register 19); ids 52 and on take the generation's counts.
TEST_F(TambMokvModuleTest, QueuePairsOfTheFirstGenerationsFollowThePhy) {
    const struct {
        uint16_t Device;
        const char* Keys;
        uint32_t Flags;
        uint32_t Queues;
    } cases[] = {{0x0A13, "lan_queues=2", KOP_TAMB_INIT_TXRX, 2},
                 {0x0A14, "lan_queues=2", KOP_TAMB_INIT_TXRX, 2},
                 {0x0A13, "lan_queues=1", KOP_TAMB_INIT_TXRX, 1},
                 {0x0A13, "lan_queues=2", KOP_TAMB_INIT_FLASH, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.Device << " " << c.Keys << " " << c.Flags);
        Host = std::make_unique<TestHost>("machine pyx_driver=loaded\n" + Function(c.Device) + " " + c.Keys + "\n");
        ASSERT_EQ(KopInitializeOsEx(KOP_INIT_OS_QUIET | KOP_INIT_OS_SKIP_VERSION_CHECK), KOP_SUCCESS);
        KOP_DEVICE_LOCATION location{};
        location.Packed = KopMakePackedLocation(0, 3, 0, 0);
        ASSERT_EQ(KopInitializeAdapter(location, nullptr, &Handle, c.Flags | KOP_TAMB_INIT_EEPROM), KOP_SUCCESS);
        EXPECT_EQ(KopGetTxQueueCount(Handle), c.Queues);
        EXPECT_EQ(KopGetRxQueueCount(Handle), c.Queues);
        ASSERT_NO_FATAL_FAILURE(CloseModule());
    }
}

TEST(TambMokvCrc, ReflectedCrc32OfTheAddress) {
    const uint8_t address[6] = {0x00, 0x1B, 0x21, 0x3C, 0x9D, 0xF8};
    const uint8_t zeros[6] = {};
    // Reference values of the reflected CRC-32 (0xEDB88320, initial ones, final inversion).
    EXPECT_EQ(mell_calc_rx_da_crc(zeros), 0xB1C2A1A3u);
    EXPECT_EQ(mell_calc_rx_da_crc(address), 0xE4845DE6u);
}

}  // namespace tambmokv_test
