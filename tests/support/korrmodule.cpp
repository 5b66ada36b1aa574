/*
 * Turns a board description into a one-controller emulated machine, opens that controller through
 * the library and takes everything down again. Open creates Host first, then starts the OS layer,
 * then opens the adapter; Close goes back in the reverse order. Handle is non-null only while an
 * adapter is open, and Close relies on that to know whether there is something to release.
 */
#include "support/korrmodule.h"

#include <cstdio>

#include "emupci.h"

std::string KorrModuleTest::Line(const KorrBoard& board) {
    char line[400];
    std::snprintf(line, sizeof(line),
                  "function 0:5:0.0 vendor=0x7A4E device=0x%04X revision=%u subvendor=0x7A4E subdevice=0x%04X "
                  "model=korr bar0=mem32:0x%llX:0x1000 bar1=io:0x%X:0x40 bar2=mem32:0x%llX:0x20000",
                  board.Device, board.Revision, board.SubsystemId, static_cast<unsigned long long>(kKorrRegisterBase),
                  kKorrIoBase, static_cast<unsigned long long>(kKorrFlashBase));
    return std::string(line) + (board.Keys.empty() ? "" : " " + board.Keys) + "\n";
}

uint32_t KorrModuleTest::Open(const KorrBoard& board, uint32_t init_flags) {
    Host = std::make_unique<TestHost>("machine pyx_driver=loaded dma_below_4g=1\n" + Line(board));
    const uint32_t os = KopInitializeOsEx(KOP_INIT_OS_QUIET | KOP_INIT_OS_SKIP_VERSION_CHECK);
    if (os != KOP_SUCCESS) return os;
    // Counted before the adapter maps anything, so Close can check that the release gave every
    // mapping back.
    MappingsBeforeOpen = Mappings();
    KOP_DEVICE_LOCATION location{};
    location.Packed = KopMakePackedLocation(0, 5, 0, 0);
    const uint32_t status = KopInitializeAdapter(location, nullptr, &Handle, init_flags);
    if (status != KOP_SUCCESS) Handle = nullptr;
    return status;
}

void KorrModuleTest::OpenStarted(const std::string& keys) {
    ASSERT_EQ(OpenKeys(keys, KOP_INIT_TXRX | KOP_INIT_EEPROM), KOP_SUCCESS);
    ASSERT_EQ(KopStartAdapter(Handle), KOP_SUCCESS);
}

uint32_t KorrModuleTest::Loopback(uint32_t mode) {
    // Filled from the present link first, so the reset changes the loopback mode and keeps the
    // other settings.
    KOP_LINK_SETTINGS settings{};
    KopGetLinkSettings(Handle, &settings);
    settings.LoopbackMode = mode;
    const uint32_t status = KopResetLink(Handle, &settings, nullptr);
    // Runs even after a failed reset; if both calls fail, the receive unit's status is the one
    // returned.
    const uint32_t ru = KopSetReceiveUnit(Handle, 1);
    return ru != KOP_SUCCESS ? ru : status;
}

void KorrModuleTest::Close() {
    // A test may call Close itself; TearDown's second call then finds no host and stops here.
    if (!Host) return;
    if (Handle != nullptr) {
        EXPECT_EQ(KopReleaseAdapter(Handle), KOP_SUCCESS);
        Handle = nullptr;
    }
    EXPECT_EQ(Mappings(), MappingsBeforeOpen);
    KopExitOs();
    _KopResetDebugState();
    Host.reset();
}

emu::EmuKorrModel& KorrModuleTest::Model() {
    // The cast is unchecked: it holds because Line gives this function model=korr.
    return static_cast<emu::EmuKorrModel&>(*Host->host().Component<emu::EmuPciBus>().Find(0, 5, 0, 0)->Model);
}
