// The 10G module's open and release through KopInitializeAdapter: the register access the open
// settles on (window, CSR window, I/O ports), the flags it keeps, the semaphore probe, and that
// nothing stays mapped or allocated after a release or a failed open.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kop.h"
#include "support/dravomodule.h"

namespace dravoopen_test {

// Opens an emulated adapter with a chosen device, fault keys, flags and environment, then compares
// the handle, the mapping count and the model's registers with what that open should leave. The
// table tests run one open per row and call CloseModule at the end of the row, so the next row
// starts from a new module. Tests that look at the state after a release call KopReleaseAdapter
// themselves and clear Handle before going on. Register checks through Peek bypass the driver, so
// a wrong driver read cannot hide a wrong write.
constexpr uint32_t kNvm = KOP_INIT_EEPROM | KOP_INIT_FLASH;

class DravoOpenTest : public DravoModuleTest {
protected:
    uint32_t Open(const ModuleOpen& open) { return OpenModule(open); }
    // The mappings the adapter holds.
    int Mappings() { return Host->host().MappingCount() - MappingsBeforeOpen; }
};

TEST_F(DravoOpenTest, TovikAndSarvo_OpenThroughTheWindow_ReleaseLeavesNothingMapped) {
    for (uint16_t device : {kDravoTovikDevice, kDravoSarvoDevice}) {
        SCOPED_TRACE(device);
        ASSERT_EQ(Open({.Device = device}), KOP_SUCCESS);
        ASSERT_NE(State(), nullptr);
        // Neither access bit set is the third state: registers go through the mapped window, which
        // has no flag of its own.
        EXPECT_EQ(Handle->InitFlags & KOP_DRAVO_ACCESS_MODE, 0u);
        EXPECT_NE(Handle->RegisterWindow, 0u);
        EXPECT_EQ(Handle->RegisterWindowPhysical, kDravoWindowBase);
        EXPECT_NE(Handle->MsixTable, 0u);
        EXPECT_EQ(Handle->MsixTablePhysical, kDravoMsixBase);
        EXPECT_EQ(Handle->Functions.ReadMacRegister32, _KopDravoReadMacRegister32);
        ASSERT_EQ(KopReleaseAdapter(Handle), KOP_SUCCESS);
        // The adapter is gone after the release, so the stale pointer is dropped before
        // CloseModule. Mappings() still works because it counts on the host and not through the
        // handle.
        Handle = nullptr;
        EXPECT_EQ(Mappings(), 0);
        CloseModule();
    }
}

// The open's fall-back when the window does not reach the device or another access is asked for.
TEST_F(DravoOpenTest, AccessFallBack_EndsInCsrWindowOrIoPortsOrFails) {
    // Flags is what the caller asks for and Access what the open ends with, and the two may
    // differ. The second row asks for I/O with a healthy window and still ends in CSR: the request
    // passes over the window, but the CSR window is tried before the ports. Access is not checked
    // in the row that fails.
    struct Case {
        const char* Name;
        std::string Keys;
        bool IoBar;
        uint32_t Flags;
        uint32_t Status;
        uint32_t Access;  // the access bits the handle keeps
    } cases[] = {
        {"window reads all ones", "window_fault=ones", false, kNvm, KOP_SUCCESS, KOP_DRAVO_ACCESS_CSR},
        {"I/O asked, CSR window answers", "", true, kNvm | KOP_DRAVO_ACCESS_IO, KOP_SUCCESS, KOP_DRAVO_ACCESS_CSR},
        {"CSR probe fails", "window_fault=ones csr_fault=silent", true, kNvm, KOP_SUCCESS, KOP_DRAVO_ACCESS_IO},
        {"CSR probe fails, no I/O BAR", "window_fault=ones csr_fault=silent", false, kNvm,
         KOP_ADAPTER_INITIALIZATION_FAILED, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_EQ(Open({.Keys = c.Keys, .IoBar = c.IoBar, .InitFlags = c.Flags}), c.Status);
        if (c.Status != KOP_SUCCESS) {
            // The window may already have been mapped when the last road fails, so the count must
            // be back where it was before the open.
            EXPECT_EQ(Mappings(), 0);
        } else {
            EXPECT_EQ(Handle->InitFlags & KOP_DRAVO_ACCESS_MODE, c.Access);
            // Registers reach the device through the chosen road: the device status reads its LAN port.
            const uint32_t before = c.Access == KOP_DRAVO_ACCESS_CSR ? Model().CsrAccesses : Model().IoAccesses;
            // Preset to all ones, the value a dead window returns, so a call that reports success
            // without storing a result fails the check below.
            uint32_t status = 0xFFFFFFFF;
            EXPECT_EQ(KopReadMacRegister32(Handle, 0x00008, &status), KOP_SUCCESS);
            EXPECT_NE(status, 0xFFFFFFFFu);
            // The counter only has to grow, which leaves open how many accesses one register read
            // costs on each road.
            EXPECT_GT(c.Access == KOP_DRAVO_ACCESS_CSR ? Model().CsrAccesses : Model().IoAccesses, before);
        }
        CloseModule();
    }
}

TEST_F(DravoOpenTest, BothAccessBits_RefusedBeforeAnythingIsMade) {
    EXPECT_EQ(Open({.InitFlags = KOP_DRAVO_ACCESS_CSR | KOP_DRAVO_ACCESS_IO}), KOP_INVALID_PARAMETER);
    EXPECT_EQ(Mappings(), 0);
}

TEST_F(DravoOpenTest, VfDeviceThroughThePfOpen_LosesEveryFlagAboveBit7) {
    // 0x81 sets the highest and lowest bit of the byte that survives. Exact equality below shows
    // that this byte is kept whole and that the transmit, receive and NVM flags are gone.
    ASSERT_EQ(Open({.Device = kDravoTovikVfDevice, .InitFlags = KOP_INIT_TXRX | kNvm | 0x81}), KOP_SUCCESS);
    EXPECT_EQ(Handle->InitFlags, 0x81u);
}

TEST_F(DravoOpenTest, TovikNvmOpen_SkipsTheSoftwareSemaphoreOnlyWhenTheProbeRegisterTakesTheComplement) {
    // Skip needs both conditions: the second row takes away the writable register, the third the
    // NVM flags, and each alone turns it off.
    struct Case {
        std::string Keys;
        uint32_t Flags;
        bool Skip;
    } cases[] = {
        {"", kNvm, true},
        {"probe_writable=0", kNvm, false},
        {"", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Keys + " " + std::to_string(c.Flags));
        ASSERT_EQ(Open({.Keys = c.Keys, .InitFlags = c.Flags}), KOP_SUCCESS);
        EXPECT_EQ(State()->hw.mac.skip_sw_semaphore, c.Skip);
        // With 0 in the register the probe writes 0xFFFFFFFF, so a value not restored would show
        // here.
        EXPECT_EQ(Model().Peek(0x05010), 0u);  // the probe's value is put back
        CloseModule();
    }
}

TEST_F(DravoOpenTest, TransmitAndReceiveOpen_TellsTheFirmwareTheDriverIsLoadedUntilTheRelease) {
    constexpr uint32_t kExtendedControl = 0x00018, kDriverLoaded = 1u << 28;
    ASSERT_EQ(Open({.InitFlags = KOP_INIT_TXRX | kNvm}), KOP_SUCCESS);
    EXPECT_NE(Model().Peek(kExtendedControl) & kDriverLoaded, 0u);
    // The link-security record starts from its defaults, the same key in both directions.
    const KOP_WIRESEC_CONFIGURATION& wiresec = Handle->WiresecConfiguration;
    EXPECT_EQ(wiresec.TransmitMode, 2u);
    EXPECT_EQ(wiresec.ReceiveMode, 2u);
    EXPECT_EQ(wiresec.TransmitControl, 0xFFFFFFu);
    EXPECT_EQ(std::memcmp(wiresec.TransmitKey, wiresec.ReceiveKey, sizeof(wiresec.TransmitKey)), 0);
    // Released by hand instead of through CloseModule, so that the loaded bit can be read from the
    // model straight afterwards.
    ASSERT_EQ(KopReleaseAdapter(Handle), KOP_SUCCESS);
    Handle = nullptr;
    EXPECT_EQ(Model().Peek(kExtendedControl) & kDriverLoaded, 0u);
    EXPECT_EQ(Mappings(), 0);
}

TEST_F(DravoOpenTest, TransmitAndReceiveOpen_TakesTheLinkSecurityKeyFromItsSettingWhenWellFormed) {
    const std::string set = "00112233445566778899aabbccddeeff";
    const uint8_t from_setting[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                      0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    uint8_t built_in[16] = {};
    ASSERT_EQ(Open({.InitFlags = KOP_INIT_TXRX | kNvm}), KOP_SUCCESS);
    // Copied out because the handle's record does not outlive CloseModule. This open has no
    // setting, so it supplies the key that malformed values must fall back to.
    std::memcpy(built_in, Handle->WiresecConfiguration.TransmitKey, sizeof built_in);
    CloseModule();
    // A malformed value does not fail the open and is not used in part: the built-in key is kept
    // whole. The last row has the right length of 32 but a non-hex character in 20th place.
    struct Case {
        std::string Value;
        bool FromSetting;
    } cases[] = {
        {set, true},
        {"00112233445566778899AABBCCDDEEFF", true},
        {set.substr(0, 31), false},  // too short
        {set + "0", false},          // too long
        {"0011223344556677889!aabbccddeeff", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Value);
        ASSERT_EQ(Open({.InitFlags = KOP_INIT_TXRX | kNvm, .Environment = {{"PYX_WIRESEC_DEFAULT_KEY", c.Value}}}),
                  KOP_SUCCESS);
        const KOP_WIRESEC_CONFIGURATION& wiresec = Handle->WiresecConfiguration;
        const uint8_t* expected = c.FromSetting ? from_setting : built_in;
        EXPECT_EQ(std::memcmp(wiresec.TransmitKey, expected, 16), 0);
        EXPECT_EQ(std::memcmp(wiresec.ReceiveKey, expected, 16), 0);
        CloseModule();
    }
}

TEST_F(DravoOpenTest, FlashAddress_FollowsTheRegisterWindowWhenTheDeviceShowsItsFlash) {
    // The flash begins right behind the registers, so the offset equals the size of the register
    // window: 0x20000 on Tovik, 0x40000 on Sarvo. An address of 0 stands for no visible flash.
    struct Case {
        uint16_t Device;
        std::string Keys;
        uint64_t Address;
    } cases[] = {
        {kDravoTovikDevice, "", kDravoWindowBase + 0x20000},
        {kDravoSarvoDevice, "", kDravoWindowBase + 0x40000},
        {kDravoTovikDevice, "flash_window=0", 0},
        {kDravoSarvoDevice, "flash_window=0", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.Device) + " " + c.Keys);
        ASSERT_EQ(Open({.Device = c.Device, .Keys = c.Keys}), KOP_SUCCESS);
        EXPECT_EQ(Handle->FlashInformation.FlashWindowPhysical, c.Address);
        CloseModule();
    }
}

TEST_F(DravoOpenTest, NewestGeneration_FailsItsFirmwareCheckAndLeavesNothingBehind) {
    // Here the open fails on the firmware's version and not on register access, a different way
    // out that must undo its mappings as well.
    EXPECT_EQ(Open({.Device = 0x30A1, .Keys = "api_version=1.8.0"}), KOP_ADAPTER_INITIALIZATION_FAILED);
    EXPECT_EQ(Mappings(), 0);
}

}  // namespace dravoopen_test
