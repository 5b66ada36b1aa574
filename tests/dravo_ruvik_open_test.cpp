// The newest 10G generation (Ruvik) opened and released through adapter module 3 on the emulated
// adapter: the command path the open flags choose, the firmware's API version check, the recovery
// state, the capabilities, the firmware version text, the raw firmware command, the extended reset,
// and what the firmware holds for this program after a release or a failed open (the tools-path
// claim, the NVM resource, the mappings).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "../adapters/module3/dravo_i.h"
#include "../adapters/module3/dravo_i_ruvik.h"
#include "../adapters/module3/dravo_osdep.h"
#include "../adapters/module3/dravo_ruvik_aci.h"
#include "../adapters/module3/dravo_ruvik_caps.h"
#include "../adapters/module3/dravo_ruvik_nvm.h"
#include "devices/dravo/dravomodel.h"
#include "devices/dravo/dravoruvik.h"
#include "devices/halv/halvstate.h"
#include "kop.h"
#include "koptoolsclaim.h"
#include "support/dravomodule.h"
#include "support/loglines.h"

namespace dravo_ruvik_open_test {

namespace {

constexpr uint16_t kRuvikDevice = 0x30A0;
constexpr uint32_t kTools = KOP_INIT_EEPROM | KOP_INIT_FLASH;
constexpr uint32_t kDirectKept = kTools | KOP_INIT_FIRMWARE_COMMANDS;
constexpr uint16_t kOpGetVersion = 0x0001;
constexpr uint16_t kOpListDevCaps = 0x000B;
constexpr uint16_t kOpListFuncCaps = 0x000A;
constexpr uint16_t kOpSetEventMask = 0x0613;
constexpr uint32_t kOpenLog = KOP_DEBUG_APPLICATION | KOP_DEBUG_INITIALIZATION;

class RuvikOpenTest : public DravoModuleTest {
protected:
    uint32_t OpenRuvik(uint32_t flags, const std::string& keys = "", uint32_t debug_mask = 0) {
        return OpenModule({.Device = kRuvikDevice, .Keys = keys, .InitFlags = flags, .DebugMask = debug_mask});
    }
    emu::EmuDravoRuvik& Ruvik() { return *Model().Ruvik; }
    uint32_t FirmwareCommands(uint16_t opcode) { return Ruvik().Adapter().CommandCounts[opcode]; }
    uint32_t ClaimWord() { return Model().Peek(KOP_TOOLS_Q_CLAIM_WORD); }
    bool NvmFree() { return Ruvik().Adapter().Resources[DRAVO_NVM_RES_ID].Owner == emu::EmuHalvResource::kFree; }
    int Mappings() { return Host->host().MappingCount() - MappingsBeforeOpen; }
    // Nothing of this program is left in the firmware: the claim word is free, the NVM resource not held.
    void ExpectNothingHeld() {
        EXPECT_EQ(ClaimWord(), KOP_TOOLS_Q_FREE);
        EXPECT_TRUE(NvmFree());
    }
    // Lines of the categories, from now until Lines().
    void StartLog(uint32_t mask) { Capture.Start(Host->host(), mask); }
    bool Logged(const std::string& text) {
        const std::vector<std::string> lines = Capture.Lines(Host->host());
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
    }

    DebugLogCapture Capture;
};

TEST_F(RuvikOpenTest, Opens_ByFlags_CommandPathAndNothingHeldAfterRelease) {
    const struct {
        const char* Name;
        uint32_t Flags;
        bool Tools;
    } cases[] = {{"EEPROM and flash: the tools set", kTools, true},
                 {"EEPROM alone: the tools set", KOP_INIT_EEPROM, true},
                 {"direct set kept", kDirectKept, false},
                 {"plain open", 0, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_EQ(OpenRuvik(c.Flags), KOP_SUCCESS);
        EXPECT_EQ(State()->hw.use_tools_aci, c.Tools);
        EXPECT_EQ(Ruvik().Commands[emu::EmuDravoRuvik::kTools] != 0, c.Tools);
        EXPECT_EQ(Ruvik().Commands[emu::EmuDravoRuvik::kDirect] != 0, !c.Tools);
        EXPECT_NE(FirmwareCommands(kOpGetVersion), 0u);
        EXPECT_TRUE(State()->flash_bar_allowed);
        EXPECT_EQ(State()->tools_aci_nesting, 0);
        EXPECT_EQ(ClaimWord(), KOP_TOOLS_Q_FREE);
        ASSERT_EQ(KopReleaseAdapter(Handle), KOP_SUCCESS);
        Handle = nullptr;
        ExpectNothingHeld();
        EXPECT_EQ(Mappings(), 0);
        CloseModule();
    }
}

TEST_F(RuvikOpenTest, ForcedBaseDriverMode_KeepsTheFlashOutOfTheRegisterWindow) {
    ASSERT_EQ(OpenRuvik(KOP_INIT_FORCE_BASE_DRIVER, "driver=dravo"), KOP_SUCCESS);
    EXPECT_FALSE(State()->flash_bar_allowed);
}

// The firmware's command-interface API version against the supported 1.5: 0.x and 1.3 to 1.7 open;
// older and newer ones fail the open, with the reason on the unprefixed print.
TEST_F(RuvikOpenTest, ApiVersion_OpensOrFailsWithItsText) {
    const struct {
        const char* Version;
        uint32_t Check;  // the check's status, logged as a signed number
        const char* Text;
    } cases[] = {
        {"0.9.0", KOP_SUCCESS, nullptr},
        {"1.3.0", KOP_SUCCESS, nullptr},
        {"1.7.9", KOP_SUCCESS, nullptr},
        {"1.2.9", KOP_FW_MINOR_API_VERSION_OLDER,
         "The application for the device detected an older version of the NVM image than expected.\nPlease update "
         "the NVM image.\n"},
        {"1.8.0", KOP_FW_MINOR_API_VERSION_NEWER,
         "The application for the device detected a newer version of the NVM image than expected.\nPlease install "
         "the most recent version of the network software.\n"},
        {"2.0.0", KOP_FW_MAJOR_API_VERSION_NEWER,
         "The application for the device stopped because the NVM image is newer than the expected.\nYou must "
         "install the most recent version of the network software.\n"},
    };
    for (const auto& c : cases) {
        for (const uint32_t flags : {kTools, 0u}) {
            SCOPED_TRACE(std::string(c.Version) + (flags != 0 ? " tools" : " direct"));
            const uint32_t status = OpenRuvik(flags, std::string("api_version=") + c.Version, kOpenLog);
            const std::string log = DebugLog();
            char detected[96];
            std::snprintf(detected, sizeof detected, "Detected ACI API version: %c.%c, SW supported version: 1.5.\n",
                          c.Version[0], c.Version[2]);
            EXPECT_NE(log.find(detected), std::string::npos);
            if (c.Check == KOP_SUCCESS) {
                EXPECT_EQ(status, KOP_SUCCESS);
                EXPECT_EQ(log.find("Cannot check FW API version"), std::string::npos);
            } else {
                EXPECT_EQ(status, KOP_ADAPTER_INITIALIZATION_FAILED);
                EXPECT_NE(log.find(c.Text), std::string::npos);
                const std::string line = "Cannot check FW API version: " + std::to_string(static_cast<int32_t>(c.Check));
                EXPECT_NE(log.find(line), std::string::npos) << line;
                ExpectNothingHeld();
            }
            CloseModule();
        }
    }
}

TEST_F(RuvikOpenTest, UnreadableFirmwareVersion_FailsTheOpen) {
    EXPECT_EQ(OpenRuvik(kTools, "fault_0x0001=14", kOpenLog), KOP_ADAPTER_INITIALIZATION_FAILED);
    const std::string log = DebugLog();
    EXPECT_NE(log.find("Could not get FW version."), std::string::npos);
    EXPECT_NE(log.find("Cannot check FW API version: " + std::to_string(static_cast<int32_t>(KOP_ADMIN_QUEUE_COMMAND_FAILED))),
              std::string::npos);
}

// Every open that fails on the way through the firmware leaves the firmware as it found it: the
// claim word free, the NVM resource free, no mapping.
TEST_F(RuvikOpenTest, FailedOpen_LeavesNothingHeld) {
    const struct {
        const char* Name;
        const char* Keys;
        uint32_t Flags;
        uint32_t Status;
    } cases[] = {
        {"API too new", "api_version=1.8.0", 0, KOP_ADAPTER_INITIALIZATION_FAILED},
        {"version refused", "fault_0x0001=14", 0, KOP_ADAPTER_INITIALIZATION_FAILED},
        {"device capabilities refused", "fault_0x000B=14", 0, KOP_ADAPTER_INITIALIZATION_FAILED},
        {"function capabilities refused", "fault_0x000A=14", 0, KOP_ADAPTER_INITIALIZATION_FAILED},
        {"recovery with transmit and receive", "recovery=1", KOP_INIT_TXRX, KOP_ADAPTER_RECOVERY_MODE},
    };
    for (const auto& c : cases) {
        for (const uint32_t path : {kTools, 0u}) {
            SCOPED_TRACE(std::string(c.Name) + (path != 0 ? " tools" : " direct"));
            EXPECT_EQ(OpenRuvik(c.Flags | path, c.Keys), c.Status);
            EXPECT_EQ(Handle, nullptr);
            ExpectNothingHeld();
            EXPECT_EQ(Mappings(), 0);
            CloseModule();
        }
    }
}

TEST_F(RuvikOpenTest, CapabilityFailure_IsLogged) {
    EXPECT_EQ(OpenRuvik(0, "fault_0x000B=14", kOpenLog), KOP_ADAPTER_INITIALIZATION_FAILED);
    EXPECT_NE(DebugLog().find("Failed to discover device/function capabilities\n"), std::string::npos);
}

// The firmware-state byte of 0x83048 (bits 23:16) and the recovery request bit 1 of 0xB6134 give the
// recovery mode; in any mode but 0 (and 5) the open skips the capabilities, and fails when the
// adapter is opened for transmit and receive.
TEST_F(RuvikOpenTest, RecoveryMode_ByFirmwareState_SkipsCapabilities) {
    const struct {
        const char* Keys;
        uint32_t Mode;
    } cases[] = {{"", 0},          {"recovery=1", 1},     {"fw_state=0x30", 1}, {"recovery=2", 2},
                 {"fw_state=0x31", 2}, {"recovery=4", 4}, {"recovery=6", 6},    {"recovery=5", 0},
                 {"fw_state=0x32", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        ASSERT_EQ(OpenRuvik(kTools, c.Keys), KOP_SUCCESS);
        uint32_t mode = 0xFF;
        EXPECT_EQ(_KopRuvikGetFirmwareRecoveryMode(Handle, &mode), KOP_SUCCESS);
        EXPECT_EQ(mode, c.Mode);
        const bool recovery = c.Mode != 0;
        EXPECT_EQ(_KopRuvikIsFirmwareInRecoveryMode(Handle), recovery);
        EXPECT_EQ(FirmwareCommands(kOpListDevCaps) != 0, !recovery);
        EXPECT_EQ(FirmwareCommands(kOpListFuncCaps) != 0, !recovery);
        CloseModule();

        const uint32_t status = OpenRuvik(kTools | KOP_INIT_TXRX, c.Keys, kOpenLog);
        const std::string log = DebugLog();
        if (recovery) {
            EXPECT_EQ(status, KOP_ADAPTER_RECOVERY_MODE);
            EXPECT_NE(log.find("Device is in recovery mode.\n"), std::string::npos);
        } else {
            EXPECT_NE(status, KOP_ADAPTER_RECOVERY_MODE);
        }
        CloseModule();
    }
}

// Opened for transmit and receive, the adapter's link-status events are all unmasked; a firmware
// that refuses only costs a log line.
TEST_F(RuvikOpenTest, TransmitAndReceive_ClearsTheEventMask) {
    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused);
        ASSERT_EQ(OpenRuvik(kTools | KOP_INIT_TXRX, refused ? "fault_0x0613=14" : "", kOpenLog), KOP_SUCCESS);
        EXPECT_EQ(FirmwareCommands(kOpSetEventMask), 1u);
        const emu::EmuHalvDescriptor& sent = Ruvik().LastCommand[emu::EmuDravoRuvik::kTools];
        if (!refused) {
            EXPECT_EQ(sent.Opcode, kOpSetEventMask);
            EXPECT_EQ(sent.Byte(16), 0);  // port 0
            EXPECT_EQ(sent.Byte(24) | sent.Byte(25) << 8, 0);
        }
        EXPECT_EQ(DebugLog().find("Cannot clear Link Status Event mask.\n") != std::string::npos, refused);
        CloseModule();
    }
}

// The valid-functions bitmap (capability 5) gives the function count; the guaranteed VSIs are 768
// shared by the functions among the first eight.
TEST_F(RuvikOpenTest, Capabilities_ParsedAtOpen) {
    const struct {
        const char* Functions;
        uint32_t Count;
        uint32_t GuaranteedVsis;
    } cases[] = {{"0x0F", 4, 192}, {"0x1FF", 9, 96}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Functions);
        ASSERT_EQ(OpenRuvik(kTools, std::string("fwcap_0x0005=") + c.Functions + " fwcap_0x0017=1"), KOP_SUCCESS);
        EXPECT_EQ(State()->hw.dev_caps.num_funcs, c.Count);
        EXPECT_EQ(State()->hw.func_caps.guar_num_vsi, c.GuaranteedVsis);
        CloseModule();
    }
}

// A claim level and the NVM resource still held at the release are given back.
TEST_F(RuvikOpenTest, Release_GivesBackAClaimAndTheNvmResourceStillHeld) {
    ASSERT_EQ(OpenRuvik(kTools), KOP_SUCCESS);
    ASSERT_EQ(_KopDravoAcquireToolsAci(Handle), KOP_SUCCESS);
    ASSERT_EQ(_KopDravoAcquireToolsAci(Handle), KOP_SUCCESS);
    ASSERT_EQ(dravo_acquire_nvm(&State()->hw, DRAVO_RES_READ), DRAVO_SUCCESS);
    State()->flash_ownership_taken = true;
    ASSERT_NE(ClaimWord(), KOP_TOOLS_Q_FREE);
    ASSERT_FALSE(NvmFree());
    ASSERT_EQ(KopReleaseAdapter(Handle), KOP_SUCCESS);
    Handle = nullptr;
    ExpectNothingHeld();
}

TEST_F(RuvikOpenTest, FirmwareVersion_TextOrEmptyOnFailure) {
    ASSERT_EQ(OpenRuvik(kTools, "fw_version=2.5.3 api_version=1.6.4 fault_0x0001=14@2"), KOP_SUCCESS);
    char text[KOP_RUVIK_FIRMWARE_VERSION_TEXT] = {};
    EXPECT_EQ(KopGetFirmwareVersion(Handle, text), KOP_SUCCESS);
    EXPECT_STREQ(text, "FW:2.5 API:1.6.4");
    EXPECT_EQ(ClaimWord(), KOP_TOOLS_Q_FREE);
    StartLog(KOP_DEBUG_SDK_FUNCTION);
    EXPECT_EQ(KopGetFirmwareVersion(Handle, text), KOP_ADMIN_QUEUE_COMMAND_FAILED);
    EXPECT_STREQ(text, "");
    EXPECT_TRUE(Logged("Failed to fetch firmware version"));
    EXPECT_EQ(ClaimWord(), KOP_TOOLS_Q_FREE);
}

// ---- the raw firmware command ----

class RuvikAdminCommandTest : public RuvikOpenTest {
protected:
    uint32_t SendVersionQuery(dravo_aci_desc& desc, uint32_t size = sizeof(dravo_aci_desc), void* buffer = nullptr,
                              uint32_t buffer_size = 0) {
        dravo_fill_default_desc(&desc, kOpGetVersion);
        return KopSendAdminQCmd(Handle, &desc, size, buffer, buffer_size, 0);
    }
};

TEST_F(RuvikAdminCommandTest, Answered_LeavesTheCompletedDescriptorWithTheCaller) {
    for (const uint32_t flags : {kTools, 0u}) {
        SCOPED_TRACE(flags);
        ASSERT_EQ(OpenRuvik(flags, "api_version=1.6.4"), KOP_SUCCESS);
        dravo_aci_desc desc;
        EXPECT_EQ(SendVersionQuery(desc), KOP_SUCCESS);
        EXPECT_EQ(desc.params[13], 1);  // API major, minor, patch in bytes 29-31
        EXPECT_EQ(desc.params[14], 6);
        EXPECT_EQ(desc.params[15], 4);
        EXPECT_EQ(ClaimWord(), KOP_TOOLS_Q_FREE);
        CloseModule();
    }
}

TEST_F(RuvikAdminCommandTest, RefusedBeforeSending_ForAWrongDescriptorSizeOrALongBuffer) {
    ASSERT_EQ(OpenRuvik(kTools), KOP_SUCCESS);
    const uint32_t sent = Ruvik().Commands[emu::EmuDravoRuvik::kTools];
    dravo_aci_desc desc;
    EXPECT_EQ(SendVersionQuery(desc, 16), KOP_INVALID_PARAMETER);
    std::vector<uint8_t> buffer(0x10000);
    EXPECT_EQ(SendVersionQuery(desc, sizeof desc, buffer.data(), 0x10000), KOP_INVALID_PARAMETER);
    EXPECT_EQ(Ruvik().Commands[emu::EmuDravoRuvik::kTools], sent);
}

// Bit 0 of 0x82044 clear: nothing is sent, and a claim taken for the command is given back.
TEST_F(RuvikAdminCommandTest, ToolsInterfaceNotEnabled_SendsNothing) {
    ASSERT_EQ(OpenRuvik(0, "csr=0"), KOP_SUCCESS);
    uint32_t sent = Ruvik().Commands[emu::EmuDravoRuvik::kDirect];
    dravo_aci_desc desc;
    EXPECT_EQ(SendVersionQuery(desc), KOP_RESOURCE_UNAVAILABLE);
    EXPECT_EQ(Ruvik().Commands[emu::EmuDravoRuvik::kDirect], sent);
    CloseModule();

    ASSERT_EQ(OpenRuvik(kTools), KOP_SUCCESS);
    const uint32_t versions = FirmwareCommands(kOpGetVersion);
    // Reads of 0x82044: the claim's, the PF binding's, then the command's own check.
    Ruvik().ToolsOff = emu::EmuFaultOnce(3);
    EXPECT_EQ(SendVersionQuery(desc), KOP_RESOURCE_UNAVAILABLE);
    EXPECT_EQ(FirmwareCommands(kOpGetVersion), versions);
    EXPECT_EQ(ClaimWord(), KOP_TOOLS_Q_FREE);
    EXPECT_EQ(State()->tools_aci_nesting, 0);
}

TEST_F(RuvikAdminCommandTest, SendFailures_MapToStatusWords) {
    const struct {
        const char* Name;
        const char* Keys;
        bool Stuck;        // the direct set never answers
        uint32_t Buffer;   // bytes of buffer sent with the command
        uint32_t Status;
        const char* Line;
    } cases[] = {
        {"firmware refuses", "fault_0x0001=14@1", false, 0, KOP_ADMIN_QUEUE_COMMAND_FAILED,
         "ERROR: Admin Command failed (ACI retval: 0xE)"},
        {"never answered", "", true, 0, KOP_ADMIN_QUEUE_COMMAND_TIMEOUT, "ERROR: Send Admin Command timeout"},
        {"buffer beyond the interface's", "", false, 5000, KOP_SEND_ADMIN_QUEUE_COMMAND_FAILED,
         "ERROR: Send Admin Command failed (HW error 0xFFFFFFFB)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_EQ(OpenRuvik(0, c.Keys), KOP_SUCCESS);
        if (c.Stuck) Ruvik().Fault[emu::EmuDravoRuvik::kDirect] = emu::EmuFaultAlways();
        std::vector<uint8_t> buffer(c.Buffer);
        StartLog(KOP_DEBUG_SDK_FUNCTION);
        dravo_aci_desc desc;
        EXPECT_EQ(SendVersionQuery(desc, sizeof desc, c.Buffer != 0 ? buffer.data() : nullptr, c.Buffer), c.Status);
        EXPECT_TRUE(Logged(c.Line));
        CloseModule();
    }
}

// ---- the extended reset ----

// Type 9 activates the new firmware with an EMP reset; other types reset as ordinary.
TEST_F(RuvikOpenTest, ResetAdapterEx_Type9ActivatesFirmware_OrdinaryResetAnswersZero) {
    ASSERT_EQ(OpenRuvik(0), KOP_SUCCESS);
    // Without the firmware's permission after a write-activate of the NVM module there is no EMP reset.
    EXPECT_EQ(KopResetAdapterEx(Handle, 9), KOP_EMPR_CANNOT_PERFORMED_BASED_INFORMATION);
    EXPECT_EQ(FirmwareCommands(0x0709), 0u);
    ASSERT_EQ(KopWriteActivate(Handle, 0x1000), KOP_SUCCESS);
    EXPECT_EQ(KopResetAdapterEx(Handle, 9), KOP_SUCCESS);
    EXPECT_EQ(FirmwareCommands(0x0709), 1u);
    EXPECT_EQ(Ruvik().EmpResets, 1u);
    EXPECT_EQ(KopResetAdapterEx(Handle, 3), KOP_SUCCESS);
    EXPECT_EQ(FirmwareCommands(0x0709), 1u);
    ExpectNothingHeld();
}

// A failed activation is the extended reset's answer.
TEST_F(RuvikOpenTest, ResetAdapterEx_Type9_FirmwareNeverBack_AdapterResetFailed) {
    ASSERT_EQ(OpenRuvik(0, "empr_hang=never"), KOP_SUCCESS);
    ASSERT_EQ(KopWriteActivate(Handle, 0x1000), KOP_SUCCESS);
    EXPECT_EQ(KopResetAdapterEx(Handle, 9), KOP_ADAPTER_RESET_FAILED);
}

}  // namespace

}  // namespace dravo_ruvik_open_test
