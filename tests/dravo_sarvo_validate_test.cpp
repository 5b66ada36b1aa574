// The firmware services of the Sarvo family against the emulated adapter: firmware status, version
// text and recovery mode, the raw host-interface command, the opt-in and minimum-security-revision
// commands, the update behaviour, and the firmware's authentication of a module written to the free
// provisioning area.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "../adapters/module3/dravo_api.h"
#include "../adapters/module3/dravo_i.h"
#include "../adapters/module3/dravo_i_sarvo_fw.h"
#include "devices/dravo/dravoimage_sarvo.h"
#include "devices/dravo/dravostate.h"
#include "kop.h"
#include "support/dravohifflash.h"
#include "support/loglines.h"

namespace dravo_sarvo_validate_test {

namespace {

// Matches on a substring, so a captured line may hold other text around the expected message; an
// empty capture yields false.
bool HasLine(const std::vector<std::string>& lines, const std::string& text) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

class DravoSarvoFirmwareTest : public DravoHifFlashTest {
protected:
    // Returns a reference into the module's own state, so a shared-code function called directly
    // from a test works on the same hardware object as the module's entry points.
    dravo_hw& Hw() { return State()->hw; }
};

}  // namespace

// Bit 15 of the register decides the status: 0x8000 gives 0, 0x0 gives 1. The third row adds bit 5
// (0x8020 = 0x8000 + 0x20), which turns the mode to 4 while the status stays 0, so recovery mode
// is not reported as corruption.
TEST_F(DravoSarvoFirmwareTest, FirmwareStatusAndRecoveryMode_FromTheSemaphoreRegister) {
    const struct {
        const char* Keys;
        uint32_t Status, Mode;
        const char* Line;
    } cases[] = {
        {"fwsm=0x8000", 0, 0, "Firmware is valid."},
        {"fwsm=0x0", 1, 0, "Firmware is corrupted!."},
        {"fwsm=0x8020", 0, 4, "WARNING: Firmware is in recovery mode NVM"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        OpenSarvo(c.Keys);
        DebugLogCapture log;
        // The capture starts after the open and before the two queries, so the expected line has
        // to come from the queries themselves.
        log.Start(Host->host(), KOP_DEBUG_FLASH);
        // 9 is not an expected result in any row, so a query that leaves its output unwritten
        // fails the comparison.
        uint32_t status = 9, mode = 9;
        EXPECT_EQ(KopGetFirmwareStatus(Handle, &status), KOP_SUCCESS);
        EXPECT_EQ(KopGetFirmwareRecoveryMode(Handle, &mode), KOP_SUCCESS);
        EXPECT_EQ(status, c.Status);
        EXPECT_EQ(mode, c.Mode);
        EXPECT_TRUE(HasLine(log.Lines(Host->host()), c.Line));
        CloseModule();
    }
}

TEST_F(DravoSarvoFirmwareTest, FirmwareVersion_FromTheManageabilityFirmwaresWord656) {
    OpenSarvo();
    emu::EmuSarvoImage image;
    // The high byte is the number before the dot and the low byte the one after it: 0x0305 reads
    // as 3.5.
    image.FirmwareVersion = 0x0305;
    emu::DravoPlaceSarvoImage(Adapter(), image);
    char text[64] = {};
    EXPECT_EQ(KopGetFirmwareVersion(Handle, text), KOP_SUCCESS);
    EXPECT_STREQ(text, "REV:3.5");

    // An all-ones pointer, as in erased flash, must be reported as corrupt instead of being
    // followed to an address.
    Adapter().SetWord(emu::sarvoimage::kFirmwarePointer, 0xFFFF);
    EXPECT_EQ(_KopSarvoGetFirmwareVersion(Handle, text), KOP_POINTERS_SHADOW_RAM_ARE_CORRUPTED);
}

// A pointer without bit 15 is a byte offset.
TEST_F(DravoSarvoFirmwareTest, FirmwareVersion_BytePointer) {
    OpenSarvo();
    // 0x2000 has bit 15 clear, so it is used unscaled. The version sits 656 bytes further on, low
    // byte first: 0x07, 0x12 form 0x1207, printed in decimal as 18.7.
    Adapter().SetWord(emu::sarvoimage::kFirmwarePointer, 0x2000);
    Adapter().Flash.WriteRange(0x2000 + 656, std::vector<uint8_t>{0x07, 0x12});
    char text[64] = {};
    EXPECT_EQ(_KopSarvoGetFirmwareVersion(Handle, text), KOP_SUCCESS);
    EXPECT_STREQ(text, "REV:18.7");
}

TEST_F(DravoSarvoFirmwareTest, HostInterfaceCommand_MapsTheSharedCodesResult) {
    const struct {
        const char* Name;
        const char* Keys;
        uint32_t Length;
        uint32_t Status;
    } cases[] = {
        {"sent", "", 8, KOP_SUCCESS},
        {"not whole dwords", "", 6, KOP_INVALID_PARAMETER},
        {"host interface disabled", "hif_enabled=0", 8, KOP_HOST_INTERFACE_SEND_COMMAND_FAILED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        OpenSarvo(c.Keys);
        // Two dwords, 8 bytes in all. The length argument counts bytes, so 6 fails for not being a
        // multiple of 4 even though the buffer is large enough.
        uint32_t block[2] = {0xFF00003C, 0};
        EXPECT_EQ(_KopSarvoSendHostInterfaceCommand(Handle, block, c.Length), c.Status);
        CloseModule();
    }
}

TEST_F(DravoSarvoFirmwareTest, OptIn_Bit0OfReplyByte4OnlyOnASuccessfulReply) {
    const struct {
        const char* Keys;
        // The last row keeps opt_in=1 and makes the command fail, so false there can only come
        // from the failed reply and not from the bit.
        bool Supported;
    } cases[] = {{"opt_in=1", true}, {"opt_in=0", false}, {"opt_in=1 fault_0x3C=2", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        OpenSarvo(c.Keys);
        EXPECT_EQ(KopIsOptInSupported(Handle), c.Supported);
        // One command per query, in the failing row too: a failure is not retried.
        EXPECT_EQ(Commands(KOP_DRAVO_HIF_OPT_IN), 1u);
        CloseModule();
    }
}

// The mask has one bit per module number: 0x200280 is bits 21, 9 and 7. Dropping bit 21 leaves
// 0x280, a valid but unsupported subset, while adding bit 0 gives 0x200281, an invalid parameter.
// Both are turned down before any command is sent.
TEST_F(DravoSarvoFirmwareTest, MinimalSecurityRevision_AllThreeModulesOrNothing) {
    const struct {
        const char* Name;
        const char* Keys;
        uint64_t Mask;
        uint32_t Status;
        uint32_t Commands;
    } cases[] = {
        {"modules 7, 9 and 21", "", 0x200280, KOP_SUCCESS, 1},
        {"only 7 and 9", "", 0x280, KOP_NOT_IMPLEMENTED, 0},
        {"an unknown module", "", 0x200281, KOP_INVALID_PARAMETER, 0},
        {"refused by the firmware", "fault_0x3B=2", 0x200280, KOP_HOST_INTERFACE_SEND_COMMAND_FAILED, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        OpenSarvo(c.Keys);
        Adapter().Materialise();
        // Spoils the checksum beforehand, so a valid one afterwards proves that the call
        // recalculated it. The cast brings the promoted sum back to 16 bits, wrapping 0xFFFF to 0.
        Adapter().SetWord(0x3F, static_cast<uint16_t>(Adapter().Word(0x3F) + 1));  // a stale checksum
        EXPECT_EQ(KopUpdateMinimalSecurityRevision(Handle, c.Mask), c.Status);
        EXPECT_EQ(Commands(KOP_DRAVO_HIF_MIN_SECURITY_REVISION), c.Commands);
        uint16_t checksum = 0;
        // The checksum must be valid exactly when the call succeeded; a refusal by the firmware
        // leaves it stale, although the command had been sent.
        EXPECT_EQ(dravo_validate_eeprom_checksum(&Hw(), &checksum) == 0, c.Status == KOP_SUCCESS);
        CloseModule();
    }
}

TEST_F(DravoSarvoFirmwareTest, UpdateBehavior_ReplyByte4Or1WhenUnreadable) {
    const struct {
        const char* Keys;
        // The second row configures 3 but faults the command, so its 1 shows the fallback and not
        // a value that was read.
        uint8_t Behavior;
    } cases[] = {{"update_behavior=3", 3}, {"update_behavior=3 fault_0x39=2", 1}, {"", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        OpenSarvo(c.Keys);
        EXPECT_EQ(_KopSarvoGetUpdateBehavior(Handle), c.Behavior);
        CloseModule();
    }
}

// Acceptance shows as an exchange of two pointers: the module's own and the free area's. Only
// module 21 is then followed by an apply command. In the last row the exchange has already
// happened when the wait for the counter times out, so an error status does not imply that the old
// pointers are still in place.
TEST_F(DravoSarvoFirmwareTest, Authenticate_AcceptedModuleGoesIntoService) {
    const struct {
        const char* Name;
        const char* Keys;
        uint32_t Module;
        uint32_t Status;
        bool Swapped;
        uint32_t Applies;
    } cases[] = {
        {"firmware applied", "", 21, KOP_SUCCESS, true, 1},
        {"PHY firmware", "", 9, KOP_SUCCESS, true, 0},
        {"firmware refused", "fw_auth=refused", 21, KOP_FLASHIMAGE_AUTHENTICATION_FAILED, false, 0},
        {"no reply status", "fault_0x34=2", 21, KOP_FLASHIMAGE_AUTHENTICATION_FAILED, false, 0},
        {"counter never grows", "fw_apply=never", 21, KOP_FIRMWARE_AUTHENTICATION_TIMEOUT, true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        OpenSarvo(c.Keys);
        emu::DravoPlaceSarvoImage(Adapter(), emu::EmuSarvoImage{});
        const uint32_t word = c.Module == 21 ? emu::sarvoimage::kFirmwarePointer : emu::sarvoimage::kPhyPointer;
        // Both pointers are saved before the call, since after an exchange the original values
        // could no longer be told apart.
        const uint16_t running = Adapter().Word(word), fpa = Adapter().Word(emu::sarvoimage::kFpaPointer);
        const uint64_t before = Now();
        EXPECT_EQ(_KopSarvoAuthenticateFlashModule(Handle, c.Module), c.Status);
        EXPECT_EQ(Adapter().Word(word), c.Swapped ? fpa : running);
        EXPECT_EQ(Adapter().Word(emu::sarvoimage::kFpaPointer), c.Swapped ? running : fpa);
        EXPECT_EQ(Commands(KOP_DRAVO_HIF_APPLY_FIRMWARE), c.Applies);
        if (c.Status == KOP_FIRMWARE_AUTHENTICATION_TIMEOUT) {
            // The timeout may not be reported early: at least this much of the test clock has to
            // pass first.
            EXPECT_GE(Now() - before, 200'000'000u);
        }
        EXPECT_EQ(Adapter().SwFwSync & 0x1, 0u);  // the flash ownership was given back
        CloseModule();
    }
}

// Tovik: the manageability firmware's version block follows its length word L at 2L + 10.
TEST_F(DravoModuleTest, TovikFirmwareVersion_DateAndRevisionFromTheVersionBlock) {
    ASSERT_EQ(OpenModule({.Device = kDravoTovikDevice, .Bar0Bytes = 0x400000}), KOP_SUCCESS);
    emu::EmuDravoAdapter& adapter = Model().Adapter();
    adapter.Materialise();
    // Bit 15 marks a pointer in 4 KB units: 0x8010 without that bit is 0x10, and 0x10 * 0x1000 =
    // 0x10000.
    adapter.SetWord(0x0F, 0x8010);  // the module at 64 KB
    // L = 3, low byte first, puts the version block at 2 * 3 + 10 = 16, where the next write goes.
    adapter.Flash.WriteRange(0x10000 + 8, std::vector<uint8_t>{3, 0});
    // Day 31, month 12 and year 20 come first, printed month first. 0x99 must not show up in the
    // text, and the last two bytes are the revision, low byte first: 0x02, 0x01 read as 1.2.
    adapter.Flash.WriteRange(0x10000 + 16, std::vector<uint8_t>{0x1F, 0x0C, 0x14, 0x99, 0x02, 0x01});
    char text[64] = {};
    EXPECT_EQ(KopGetFirmwareVersion(Handle, text), KOP_SUCCESS);
    EXPECT_STREQ(text, "DATE:12-31-20 REV:1.2");
}

// A pure lookup, so no adapter is opened. The last row, module 30, gets 0 and differs from every
// other row's ID.
TEST(DravoSarvoModuleCodes, AuthenticationIdsOfTheModules) {
    const struct {
        uint32_t Module;
        uint8_t Code;
    } cases[] = {{0, 0xFF}, {7, 0xFE}, {9, 0x05}, {12, 0x06}, {21, 0x01}, {22, 0x04}, {30, 0}};
    for (const auto& c : cases) EXPECT_EQ(_KopSarvoGetModuleAuthenticationId(c.Module), c.Code) << c.Module;
}

}  // namespace dravo_sarvo_validate_test
