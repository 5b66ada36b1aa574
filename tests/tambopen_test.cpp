// The gigabit module's open and release on the emulated gigabit adapter ("model=tamb"): the tula
// ports through the register window, the fall-back to port I/O, the refused opens, the default link
// settings in the shared code's record and the function table reached through its dispatchers.
// LeakSanitizer checks that a release, and every failed open, leave nothing allocated; the OS
// layer's mapping table shows that nothing stays mapped.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "../adapters/module0/mell_mac.h"
#include "../adapters/module0/mell_phy.h"
#include "../adapters/module0/mell_phy_ops.h"
#include "../adapters/module0/tamb_i.h"
#include "devices/tamb/tambmodel.h"
#include "emupci.h"
#include "freebsd/library/freebsdlibrary_i.h"
#include "kop.h"
#include "support/loglines.h"
#include "support/testhost.h"

namespace tambopen_test {

namespace {

constexpr uint16_t kTulaCopper = 0x0A04;   // MAC id 7
constexpr uint16_t kTulaFibre = 0x0A44;    // MAC id 7
constexpr uint16_t kGantuCopper = 0x0A06;  // MAC id 8
constexpr uint16_t kGantuFibre = 0x0A46;   // MAC id 8
constexpr uint16_t kGantuSerdes = 0x0A4E;  // MAC id 8
constexpr uint32_t kTxRx = KOP_TAMB_INIT_TXRX;
constexpr uint32_t kStatus = 0x8;
constexpr uint32_t kPlain = 0x5600;  // VLAN filter table: plain storage
// Expected in `phy.id` on copper ports opened with transmit and receive, for the tula and the
// gantu device alike.
constexpr uint32_t kTulaPhyId = 0x01410C20;

// Walks the OS layer's global table rather than the handle, so it still works once the handle is
// gone. Call it before `Close`: the count then shows what the release or the failed open left, not
// what `KopExitOs` does.
int MappingsInUse() {
    int count = 0;
    for (const KOP_MEMORY_MAPPING& entry : Global_OsVariables.Mappings) count += entry.InUse != 0 ? 1 : 0;
    return count;
}

// Each `Open` builds a new host and overwrites `Host` and `Handle` without releasing the old ones,
// so a test that opens in a loop must call `Close` before the next round. `TearDown` covers the
// last one, also when an ASSERT leaves the test early.
class TambOpenTest : public ::testing::Test {
protected:
    // The defaults describe a tula copper port with both memory BARs and the I/O BAR; a case names
    // only what differs. The cases use designated initialisers, which must follow the declaration
    // order, so reordering these fields breaks them.
    struct Port {
        uint16_t Device = kTulaCopper;
        bool MemoryBar = true;
        bool IoBar = true;
        std::string Keys;
        uint32_t InitFlags = 0;
    };

    // Returns the status of the first step that fails. After a failure `Host` stays set and
    // `Handle` is null, so the model can still be examined and `Close` still shuts the OS layer
    // down.
    uint32_t Open(const Port& port) {
        // The line takes about 180 characters with all BARs present, which leaves roughly 200 for
        // `Keys`. Beyond that `snprintf` cuts the text, the closing newline included.
        char line[400];
        std::snprintf(line, sizeof(line), "function 0:7:0.0 vendor=0x7A4E device=0x%04X subvendor=0x7A4E subdevice=0x0001%s%s caps=pm,msi model=tamb %s\n",
                      port.Device, port.MemoryBar ? " bar0=mem32:0xC0000000:0x20000 bar1=mem32:0xC0080000:0x10000" : "",
                      port.IoBar ? " bar2=io:0xE000:0x20" : "", port.Keys.c_str());
        // The host has to exist before the OS layer starts on it. The driver is declared loaded in
        // every case, so one start-up serves opens with and without transmit and receive.
        Host = std::make_unique<TestHost>(std::string("machine pyx_driver=loaded\n") + line);
        const uint32_t os = KopInitializeOsEx(KOP_INIT_OS_QUIET | KOP_INIT_OS_SKIP_VERSION_CHECK);
        if (os != KOP_SUCCESS) return os;
        KOP_DEVICE_LOCATION location{};
        // Bus 0, device 7, function 0 must agree with the "0:7:0.0" of the function line above and
        // with the lookup in `Model()`.
        location.Packed = KopMakePackedLocation(0, 7, 0, 0);
        const uint32_t status = KopInitializeAdapter(location, nullptr, &Handle, port.InitFlags);
        if (status != KOP_SUCCESS) Handle = nullptr;
        return status;
    }

    // Forgets the handle whatever the status, so a later `Close` cannot release it a second time.
    // Tests call it directly when they want to look at the mapping table while the OS layer is
    // still up.
    uint32_t Release() {
        const uint32_t status = KopReleaseAdapter(Handle);
        Handle = nullptr;
        return status;
    }

    // Takes things down in reverse order: adapter, OS layer, then the host both run on. Resetting
    // `Host` makes a second call return at once, so a test may close by itself and leave
    // `TearDown` nothing to do.
    void Close() {
        if (!Host) return;
        if (Handle != nullptr) {
            EXPECT_EQ(Release(), KOP_SUCCESS);
        }
        KopExitOs();
        _KopResetDebugState();
        Host.reset();
    }
    void TearDown() override { Close(); }

    // Found through the host's bus, not the handle, so it also works after a refused open. The
    // reference dies with the host in `Close`, and the cast relies on "model=tamb" in the function
    // line.
    emu::EmuTambModel& Model() {
        return static_cast<emu::EmuTambModel&>(*Host->host().Component<emu::EmuPciBus>().Find(0, 7, 0, 0)->Model);
    }
    // Needs an open adapter, unlike `Model()`.
    mell_hw& Hw() { return _KopTambGetFamilyState(Handle)->hw; }

    std::unique_ptr<TestHost> Host;
    KOP_ADAPTER_HANDLE Handle = nullptr;
};

}  // namespace

TEST_F(TambOpenTest, TulaPorts_OpenThroughTheWindowWithTheirDefaultLinkSettings) {
    const struct {
        const char* Name;
        uint16_t Device;
        uint32_t Flags;
        uint64_t MacId;
        bool Copper;
    } cases[] = {
        {"tula copper", kTulaCopper, 0, 7, true},
        {"tula copper, transmit and receive", kTulaCopper, kTxRx, 7, true},
        {"tula fibre", kTulaFibre, 0, 7, false},
        {"gantu copper, transmit and receive", kGantuCopper, kTxRx, 8, true},
        {"gantu fibre, transmit and receive", kGantuFibre, kTxRx, 8, false},
        {"gantu SerDes", kGantuSerdes, 0, 8, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_EQ(Open({.Device = c.Device, .InitFlags = c.Flags}), KOP_SUCCESS);
        EXPECT_EQ(Handle->MacType, c.MacId);
        EXPECT_NE(Handle->RegisterWindow, 0u);
        // Neither access bit set means the register window is in use; the fall-back to port I/O
        // shows as `KOP_TAMB_INIT_PORT_IO` under the same mask.
        EXPECT_EQ(Handle->InitFlags & KOP_TAMB_INIT_ACCESS_MASK, 0u);
        EXPECT_EQ(Handle->InitFlags & KOP_TAMB_INIT_FLASH, (c.Flags & kTxRx) != 0 ? KOP_TAMB_INIT_FLASH : 0u);
        EXPECT_EQ(Handle->Stopped, 1);
        // The tula ports have one queue each way.
        EXPECT_EQ(_KopTambGetFamilyState(Handle)->tx_queue_count, 1u);
        EXPECT_EQ(_KopTambGetFamilyState(Handle)->rx_queue_count, 1u);

        // 0x2F is 0x20, the gigabit bit, plus the four lowest bits for the slower speeds; bit 0x10
        // stays clear. The other ports have 0x20 alone.
        const uint32_t advertised = c.Copper ? 0x2F : 0x20;
        EXPECT_EQ(Handle->LinkSettings.AutoNegAdvertisedSpeedDuplex, advertised);
        EXPECT_EQ(Handle->LinkSettings.ForcedSpeedDuplex, c.Copper ? 0xFFFFu : 0x20u);
        EXPECT_EQ(Handle->LinkSettings.LoopbackMode, 0xFFFFu);
        EXPECT_EQ(Hw().phy.autoneg_advertised, advertised);
        // The shared code's record keeps the low byte: the handle's 0xFFFF becomes 0xFF, while
        // 0x20 is unchanged. Autonegotiation stays on even where a forced value is present.
        EXPECT_EQ(Hw().mac.forced_speed_duplex, c.Copper ? 0xFF : 0x20);
        EXPECT_EQ(Hw().mac.autoneg, 1);
        // The gantu fibre case with transmit and receive matches neither branch, so only the
        // checks above apply to it.
        if ((c.Flags & kTxRx) != 0 && c.Copper) {
            // The shared code's full set-up read the port's PHY through MDIC.
            EXPECT_EQ(Hw().phy.id, kTulaPhyId);
        } else if ((c.Flags & kTxRx) == 0) {
            // Without transmit and receive the module's PHY slots replace the group's.
            EXPECT_EQ(Hw().phy.ops.read_reg, &mell_read_phy_reg_rux);
            // The tula group has no software/firmware sync register: the per-port semaphore of the
            // newer groups would refuse every PHY access, so its own acquire stays.
            EXPECT_NE(Hw().phy.ops.acquire, &mell_acquire_phy_base);
            EXPECT_EQ(Hw().phy.ops.sw_reset, &mell_phy_sw_reset_generic);
            EXPECT_EQ(Hw().phy.ops.hw_reset, &mell_phy_hw_reset_generic);
            EXPECT_EQ(Hw().phy.reset_disable, 1);
        }
        EXPECT_EQ(Release(), KOP_SUCCESS);
        EXPECT_EQ(MappingsInUse(), 0);
        Close();
    }
}

TEST_F(TambOpenTest, NonCopperPortsAdvertiseWhatTheirCapabilitiesAllow) {
    ASSERT_EQ(Open({.Device = kGantuFibre}), KOP_SUCCESS);
    // A 10/100 PHY behind the port takes the gigabit speed away.
    Hw().phy.type = mell_phy_pov;
    KOP_LINK_SETTINGS settings{};
    // Recomputes the defaults into a local record after the PHY type was changed, so the settings
    // stored at the open play no part. Both values drop from 0x20 to 0x8, the forced one following
    // the advertised one.
    _KopTambGetDefaultLinkSettings(Handle, &settings);
    EXPECT_EQ(settings.AutoNegAdvertisedSpeedDuplex, 0x8u);
    EXPECT_EQ(settings.ForcedSpeedDuplex, 0x8u);
}

TEST_F(TambOpenTest, WithoutAUsableWindow_RegistersGoThroughPortIo) {
    const struct {
        const char* Name;
        bool MemoryBar;
        const char* Keys;
        uint32_t Flags;
    } cases[] = {
        {"no memory BAR", false, "", 0},
        {"no memory BAR, transmit and receive", false, "", kTxRx},
        {"STATUS reads all ones", true, "window_fault=ones", 0},
        {"STATUS reads all ones, transmit and receive", true, "window_fault=ones", kTxRx},
        {"port I/O asked for", true, "", KOP_TAMB_INIT_PORT_IO},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_EQ(Open({.MemoryBar = c.MemoryBar, .Keys = c.Keys, .InitFlags = c.Flags}), KOP_SUCCESS);
        EXPECT_EQ(Handle->InitFlags & KOP_TAMB_INIT_ACCESS_MASK, KOP_TAMB_INIT_PORT_IO);
        EXPECT_EQ(Handle->IoBase, 0xE000u);
        // Taken after the open, which may already have used port I/O, so only the two register
        // calls below are measured.
        const uint32_t before = Model().IoAccesses;
        uint32_t value = 0;
        ASSERT_EQ(KopWriteMacRegister32(Handle, kPlain, 0x600DF00D), KOP_SUCCESS);
        EXPECT_EQ(Model().Peek(kPlain), 0x600DF00Du);
        ASSERT_EQ(KopReadMacRegister32(Handle, kPlain, &value), KOP_SUCCESS);
        EXPECT_EQ(value, 0x600DF00Du);
        // One write and one read cost two port accesses each, four in all; the model's `Peek` in
        // between adds none.
        EXPECT_EQ(Model().IoAccesses, before + 4);
        EXPECT_EQ(Release(), KOP_SUCCESS);
        EXPECT_EQ(MappingsInUse(), 0);
        Close();
    }
}

// The expected status separates two kinds of refusal: no working way to the registers, and
// contradictory access flags, which are a parameter error with or without transmit and receive.
TEST_F(TambOpenTest, RefusedOpensLeaveNothingBehind) {
    const struct {
        const char* Name;
        Port Line;
        uint32_t Expected;
    } cases[] = {
        {"no memory BAR, no I/O BAR", {.MemoryBar = false, .IoBar = false}, KOP_ADAPTER_INITIALIZATION_FAILED},
        {"STATUS all ones both ways", {.Keys = "window_fault=ones io_fault=ones"}, KOP_ADAPTER_INITIALIZATION_FAILED},
        {"window unusable, no I/O BAR", {.IoBar = false, .Keys = "window_fault=ones", .InitFlags = kTxRx},
         KOP_ADAPTER_INITIALIZATION_FAILED},
        {"both access bits", {.InitFlags = KOP_TAMB_INIT_ACCESS_MASK}, KOP_INVALID_PARAMETER},
        {"both access bits, transmit and receive", {.InitFlags = KOP_TAMB_INIT_ACCESS_MASK | kTxRx},
         KOP_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(Open(c.Line), c.Expected);
        EXPECT_EQ(Handle, nullptr);
        EXPECT_EQ(MappingsInUse(), 0);
        // Needed although no adapter was opened: the OS layer and the host are up and must go
        // before the next case.
        Close();
    }
}

TEST_F(TambOpenTest, BothAccessBitsAreRefusedBeforeTheDeviceIsTouched) {
    ASSERT_EQ(Open({.InitFlags = KOP_TAMB_INIT_ACCESS_MASK}), KOP_INVALID_PARAMETER);
    // The model was created inside `Open`, so a count of zero covers the whole attempt.
    EXPECT_EQ(Model().IoAccesses, 0u);
}

TEST_F(TambOpenTest, TheOpenedTableIsReachedThroughItsDispatchers) {
    ASSERT_EQ(Open({.Device = kGantuCopper}), KOP_SUCCESS);
    uint32_t value = 0;
    ASSERT_EQ(KopWriteMacRegister32(Handle, kPlain, 0x600DF00D), KOP_SUCCESS);
    EXPECT_EQ(Model().Peek(kPlain), 0x600DF00Du);
    ASSERT_EQ(KopReadMacRegister32(Handle, kPlain, &value), KOP_SUCCESS);
    EXPECT_EQ(value, 0x600DF00Du);
    EXPECT_EQ(Model().IoAccesses, 0u);
    // The 8- and 16-bit register slots are left empty on these controllers.
    uint16_t word = 0;
    uint8_t byte = 0;
    EXPECT_EQ(KopReadMacRegister16(Handle, kStatus, &word), KOP_NOT_IMPLEMENTED);
    EXPECT_EQ(KopReadMacRegister8(Handle, kStatus, &byte), KOP_NOT_IMPLEMENTED);
    // A rerun of the filler with port I/O moves the dispatcher to the I/O BAR.
    ASSERT_EQ(Handle->Functions.InitAdapterFunctions(Handle, KOP_TAMB_INIT_PORT_IO), KOP_SUCCESS);
    // Taken after the rerun, so that accesses made by the filler itself cannot satisfy the check
    // below.
    const uint32_t before = Model().IoAccesses;
    ASSERT_EQ(KopReadMacRegister32(Handle, kStatus, &value), KOP_SUCCESS);
    EXPECT_GT(Model().IoAccesses, before);
}

TEST_F(TambOpenTest, WiresecDefaults_KeyFromTheSettingElseDrawnPerAdapterAndNeverLogged) {
    ASSERT_EQ(Open({}), KOP_SUCCESS);
    emu::EmuHost& host = Host->host();
    DebugLogCapture log;
    log.Start(host, 0xFFFFFFFF);
    const uint8_t configured[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                    0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    // A reference into the handle, so each check below sees the result of the latest call.
    const KOP_WIRESEC_CONFIGURATION& wiresec = Handle->WiresecConfiguration;
    // Thirty-two hex digits make the 16 bytes, two digits each ("11" gives 0x11). The mixed case
    // checks that both letter forms are accepted.
    host.Environment["TAMB_WIRESEC_DEFAULT_KEY"] = "00112233445566778899aabbCCDDEEFF";
    // Set beforehand so that the 0 expected below proves the call clears it.
    Handle->WiresecConfiguration.Configured = 1;
    ASSERT_EQ(_KopTambSetWiresecDefaults(Handle), KOP_SUCCESS);
    EXPECT_EQ(std::memcmp(wiresec.TransmitKey, configured, 16), 0);
    EXPECT_EQ(std::memcmp(wiresec.ReceiveKey, configured, 16), 0);
    EXPECT_EQ(wiresec.Configured, 0);
    EXPECT_EQ(wiresec.TransmitMode, 2u);
    EXPECT_EQ(wiresec.ReceiveMode, 2u);
    EXPECT_EQ(wiresec.TransmitControl, 0xFFFFFFu);
    EXPECT_EQ(wiresec.TransmitAssociation, 1u);
    EXPECT_EQ(wiresec.ReceiveAssociationValid, 1u);
    EXPECT_EQ(wiresec.TransmitFlag, 1);
    EXPECT_EQ(wiresec.ReceiveFlag2, 1);

    // A malformed setting, or none, gives a drawn key, both directions alike, another each time.
    uint8_t first[16] = {};
    // The malformed values are too short (8 digits), too long (34), and the right length with a
    // pair that is not hex.
    for (const char* value : {"00112233", "00112233445566778899aabbccddeeff00", "zz112233445566778899aabbccddeeff", ""}) {
        SCOPED_TRACE(value);
        if (*value == '\0') {
            host.Environment.erase("TAMB_WIRESEC_DEFAULT_KEY");
        } else {
            host.Environment["TAMB_WIRESEC_DEFAULT_KEY"] = value;
        }
        // Keeps the key of the previous round; in the first round that is the configured one. The
        // new key must differ from it, and from the configured key in every round.
        std::memcpy(first, wiresec.TransmitKey, 16);
        ASSERT_EQ(_KopTambSetWiresecDefaults(Handle), KOP_SUCCESS);
        EXPECT_EQ(std::memcmp(wiresec.TransmitKey, wiresec.ReceiveKey, 16), 0);
        EXPECT_NE(std::memcmp(wiresec.TransmitKey, first, 16), 0);
        EXPECT_NE(std::memcmp(wiresec.TransmitKey, configured, 16), 0);
    }
    // Searches for two pieces of the configured key, so a partly printed key is caught too. The
    // first piece has only decimal digits and matches whichever letter case the log uses.
    for (const std::string& line : log.Lines(host)) {
        EXPECT_EQ(line.find("00112233445566778899"), std::string::npos) << line;
        EXPECT_EQ(line.find("8899aabb"), std::string::npos) << line;
    }
}

}  // namespace tambopen_test
