// Loopback modes of the 10G module on adapters opened through module 3: entering a mode through the
// link reset, the mode the link state detects, the register, analog and PHY sequences per generation
// and port kind, the port looping on the emulated wire, and resets leaving any loopback.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../adapters/module3/dravo_i.h"
#include "../adapters/module3/dravo_i_loopback.h"
#include "devices/dravo/dravodata.h"
#include "devices/dravo/dravomodel.h"
#include "devices/dravo/dravonerit.h"
#include "devices/dravo/dravoolvan.h"
#include "devices/dravo/dravophy.h"
#include "devices/dravo/dravoruvik.h"
#include "emuwire.h"
#include "kop.h"
#include "support/dravomodule.h"
#include "support/loglines.h"

namespace dravo_loopback_test {

namespace {

constexpr uint16_t kOlvanSfp = 0x3014, kOlvanCopper = 0x3016, kNeritSfp = 0x3027, kTovikCopper = 0x3040,
                   kSarvoCopper = 0x3060, kRuvik = 0x30A0;
constexpr uint32_t kTools = KOP_INIT_EEPROM | KOP_INIT_FLASH;
constexpr uint32_t kMacControl = 0x04240, kAutoc = 0x042A0, kAutoc2 = 0x042A8, kForceLink = 0x04330;
constexpr uint32_t kMacLoopbackBit = 0x8000;
constexpr uint32_t kLoopbackLog = KOP_DEBUG_DIAGNOSTIC | KOP_DEBUG_LINK_RESET;
constexpr const char* kFirmwareHoldsAnalog = "swfw_firmware=held swfw_firmware_bits=0x100";
constexpr uint64_t kMs = 1'000'000;

constexpr uint32_t PhyKey(uint32_t device, uint32_t reg) { return device << 16 | reg; }

class DravoLoopbackTest : public DravoModuleTest {
protected:
    // Opens the adapter and reads its link state once, which identifies the PHY the loopback
    // sequences choose by.
    uint32_t OpenIdentified(const ModuleOpen& open) {
        const uint32_t status = OpenModule(open);
        if (status == KOP_SUCCESS) Reported();
        return status;
    }
    // Asks for a loopback mode through the link reset with the stored settings; its status.
    uint32_t SetMode(uint32_t mode) {
        KOP_LINK_SETTINGS settings{};
        EXPECT_EQ(KopGetLinkSettings(Handle, &settings), KOP_SUCCESS);
        settings.LoopbackMode = mode;
        return KopResetLink(Handle, &settings, nullptr);
    }
    // The mode the link state reports.
    uint32_t Reported() {
        KOP_LINK_STATE state{};
        EXPECT_EQ(KopGetLinkState(Handle, &state), KOP_SUCCESS);
        return state.LoopbackMode;
    }
    uint32_t WireMode() { return Model().Data->Port->LoopbackMode; }
    uint16_t Phy(uint32_t device, uint32_t reg) { return emu::DravoMdio(Model()).Phy->Registers[PhyKey(device, reg)]; }
    void StartLog() { Capture.Start(Host->host(), kLoopbackLog); }
    std::string Log() {
        std::string all;
        for (const std::string& line : Capture.Lines(Host->host())) all += line + "\n";
        return all;
    }
    DebugLogCapture Capture;
};

// MAC loopback on every generation: the loopback bit, the link forced up (AUTOC on the older
// generations, 0x04330 from Tovik on), the port loops; a reset leaves it.
TEST_F(DravoLoopbackTest, MacLoopback_AppliedDetectedLoopedAndLeftByReset) {
    const struct {
        const char* Name;
        uint16_t Device;
        bool Older;
    } cases[] = {{"olvan", kOlvanSfp, true},
                 {"nerit", kNeritSfp, true},
                 {"Tovik", kTovikCopper, false},
                 {"Sarvo", kSarvoCopper, false},
                 {"Ruvik", kRuvik, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_EQ(OpenIdentified({.Device = c.Device, .InitFlags = kTools}), KOP_SUCCESS);
        Model().Poke(kAutoc, 0xF0F0);
        Handle->LinkSettings.ForcedSpeedDuplex = 0x80;
        StartLog();
        EXPECT_EQ(SetMode(KOP_DRAVO_LOOPBACK_MAC), KOP_SUCCESS);
        EXPECT_EQ(Model().Peek(kMacControl) & kMacLoopbackBit, kMacLoopbackBit);
        if (c.Older) {
            EXPECT_EQ(Model().Peek(kAutoc), (0xF0F0u & ~0xF001u) | 0x3001u);
        } else {
            EXPECT_EQ(Model().Peek(kForceLink) & 1, 1u);
        }
        EXPECT_EQ(State()->loopback_mode, KOP_DRAVO_LOOPBACK_MAC);
        EXPECT_EQ(Reported(), KOP_DRAVO_LOOPBACK_MAC);
        EXPECT_TRUE(emu::EmuWire::InternalLoopback(WireMode()));

        KopResetAdapter(Handle);
        EXPECT_EQ(Model().Peek(kMacControl) & kMacLoopbackBit, 0u);
        if (!c.Older) {
            EXPECT_EQ(Model().Peek(kForceLink) & 1, 0u);
        }
        EXPECT_EQ(State()->loopback_mode, KOP_DRAVO_LOOPBACK_NONE);
        EXPECT_EQ(Reported(), KOP_DRAVO_LOOPBACK_NONE);
        EXPECT_EQ(WireMode(), 0u);
        CloseModule();
    }
}

// A forced speed of 1 Gb/s keeps the 10 Gb/s link-mode bit out; the clear restores the saved mode.
TEST_F(DravoLoopbackTest, MacLoopback_Nerit_OneGigForcedAndSavedModeRestored) {
    ASSERT_EQ(OpenIdentified({.Device = kNeritSfp}), KOP_SUCCESS);
    Handle->LinkSettings.ForcedSpeedDuplex = 0x20;
    State()->hw.mac.saved_autoc = 0x6000;
    Model().Poke(kAutoc, 0);
    EXPECT_EQ(_KopDravoApplyLoopbackMode(Handle, KOP_DRAVO_LOOPBACK_MAC), KOP_SUCCESS);
    EXPECT_EQ(Model().Peek(kAutoc), 0x1001u);
    EXPECT_EQ(_KopDravoRevertLoopbackMode(Handle, KOP_DRAVO_LOOPBACK_MAC), KOP_SUCCESS);
    EXPECT_EQ(Model().Peek(kAutoc), 0x7000u);
}

// olvan's MAC loopback powers its analog loopback path; a reset clears it before anything else.
TEST_F(DravoLoopbackTest, MacLoopback_Olvan_AnalogBitsSetAndClearedByReset) {
    ASSERT_EQ(OpenIdentified({.Device = kOlvanSfp}), KOP_SUCCESS);
    emu::EmuDravoAnalog& analog = emu::DravoAnalog(Model());
    analog.Registers[0x0B] = 0x05;
    EXPECT_EQ(SetMode(KOP_DRAVO_LOOPBACK_MAC), KOP_SUCCESS);
    EXPECT_EQ(analog.Registers[0x24] & 0x10, 0x10);
    EXPECT_EQ(analog.Registers[0x0B], 0xF5);
    EXPECT_EQ(analog.Registers[0x0C], 0xF0);
    EXPECT_EQ(analog.Registers[0x0D], 0xF0);
    KopResetAdapter(Handle);
    EXPECT_EQ(analog.Registers[0x24] & 0x10, 0);
    EXPECT_EQ(analog.Registers[0x0B], 0x05);
    EXPECT_EQ(analog.Registers[0x0C], 0x00);
    EXPECT_EQ(Model().Peek(kMacControl) & kMacLoopbackBit, 0u);
}

// Asking for the mode in force changes nothing and answers 0.
TEST_F(DravoLoopbackTest, SameModeAgain_ChangesNothing) {
    ASSERT_EQ(OpenIdentified({.Device = kTovikCopper}), KOP_SUCCESS);
    ASSERT_EQ(SetMode(KOP_DRAVO_LOOPBACK_MAC), KOP_SUCCESS);
    Model().Poke(kForceLink, 0);
    StartLog();
    EXPECT_EQ(SetMode(KOP_DRAVO_LOOPBACK_MAC), KOP_SUCCESS);
    EXPECT_EQ(Model().Peek(kForceLink), 0u);
    EXPECT_EQ(Log().find("MAC loopback mode"), std::string::npos);
    EXPECT_EQ(State()->loopback_mode, KOP_DRAVO_LOOPBACK_MAC);
}

// PHY loopback of the copper PHYs: the PCS loopback bit (Sarvo: the system loopback), the link
// forced up from Tovik on, the port looping inside the PHY.
TEST_F(DravoLoopbackTest, PhyLoopback_CopperPhys) {
    const struct {
        const char* Name;
        uint16_t Device;
        uint32_t Device45, Reg;
        uint16_t Bits;
        bool ForceLink;
    } cases[] = {{"olvan tn", kOlvanCopper, 3, 0, 0x4000, false},
                 {"Tovik", kTovikCopper, 3, 0, 0x4000, true},
                 {"Sarvo", kSarvoCopper, 30, 0xC47A, 0x803, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_EQ(OpenIdentified({.Device = c.Device}), KOP_SUCCESS);
        EXPECT_EQ(SetMode(KOP_DRAVO_LOOPBACK_PHY), KOP_SUCCESS);
        EXPECT_EQ(Phy(c.Device45, c.Reg) & c.Bits, c.Bits);
        EXPECT_EQ(Model().Peek(kForceLink) & 1, c.ForceLink ? 1u : 0u);
        EXPECT_EQ(State()->loopback_mode, KOP_DRAVO_LOOPBACK_PHY);
        EXPECT_EQ(Reported(), KOP_DRAVO_LOOPBACK_PHY);
        EXPECT_EQ(WireMode(), KOP_DRAVO_LOOPBACK_PHY);

        KopResetAdapter(Handle);
        EXPECT_EQ(Phy(c.Device45, c.Reg) & c.Bits, 0);
        EXPECT_EQ(Model().Peek(kForceLink) & 1, 0u);
        EXPECT_EQ(Reported(), KOP_DRAVO_LOOPBACK_NONE);
        EXPECT_EQ(WireMode(), 0u);
        CloseModule();
    }
}

// A port in PHY loopback gets its own frames back.
TEST_F(DravoLoopbackTest, PhyLoopback_PortReturnsItsFrames) {
    ASSERT_EQ(OpenIdentified({.Device = kTovikCopper}), KOP_SUCCESS);
    ASSERT_EQ(SetMode(KOP_DRAVO_LOOPBACK_PHY), KOP_SUCCESS);
    emu::EmuDravoDataState& data = *Model().Data;
    const uint64_t arrived = data.Port->FramesArrived;
    ASSERT_TRUE(data.Wire->Transmit(*data.Port, std::vector<uint8_t>(64, 0x5A)));
    KopDelayMilliseconds(1);
    uint32_t value = 0;
    KopReadMacRegister32(Handle, kMacControl, &value);  // the model's next access delivers what arrived
    EXPECT_EQ(data.Port->FramesArrived, arrived + 1);
}

// The tn PHY takes 4 s to settle into its loopback.
TEST_F(DravoLoopbackTest, PhyLoopback_TnPhyTakesFourSeconds) {
    ASSERT_EQ(OpenIdentified({.Device = kOlvanCopper}), KOP_SUCCESS);
    ASSERT_EQ(State()->hw.phy.type, 2u);
    const uint64_t start = Now();
    EXPECT_EQ(_KopDravoApplyLoopbackMode(Handle, KOP_DRAVO_LOOPBACK_PHY), KOP_SUCCESS);
    EXPECT_GE(Now() - start, 4000 * kMs);
}

// A port without a PHY that loops: refused before any access, and the switch says which half failed.
TEST_F(DravoLoopbackTest, PhyLoopback_NoSuitablePhy_NotImplemented) {
    ASSERT_EQ(OpenIdentified({.Device = kOlvanSfp}), KOP_SUCCESS);
    StartLog();
    EXPECT_EQ(_KopDravoApplyLoopbackMode(Handle, KOP_DRAVO_LOOPBACK_PHY), KOP_NOT_IMPLEMENTED);
    SetMode(KOP_DRAVO_LOOPBACK_PHY);
    EXPECT_NE(Log().find("_KopDravoApplyLoopbackMode failed!\n"), std::string::npos);
    EXPECT_EQ(State()->loopback_mode, KOP_DRAVO_LOOPBACK_NONE);
}

// The newest generation's firmware holds the PHY loopback (its MAC loopback command); the mode comes
// from the family state.
TEST_F(DravoLoopbackTest, PhyLoopback_Ruvik_ThroughTheFirmware) {
    ASSERT_EQ(OpenIdentified({.Device = kRuvik, .InitFlags = kTools}), KOP_SUCCESS);
    EXPECT_EQ(SetMode(KOP_DRAVO_LOOPBACK_PHY), KOP_SUCCESS);
    EXPECT_TRUE(Model().Ruvik->Link.MacLoopback);
    EXPECT_EQ(Reported(), KOP_DRAVO_LOOPBACK_PHY);
    EXPECT_TRUE(emu::EmuWire::InternalLoopback(WireMode()));
    KopResetAdapter(Handle);
    EXPECT_FALSE(Model().Ruvik->Link.MacLoopback);
    EXPECT_EQ(Reported(), KOP_DRAVO_LOOPBACK_NONE);
    EXPECT_EQ(WireMode(), 0u);
    CloseModule();

    ASSERT_EQ(OpenIdentified({.Device = kRuvik, .Keys = "fault_0x0619=12", .InitFlags = kTools}), KOP_SUCCESS);
    EXPECT_EQ(_KopDravoApplyLoopbackMode(Handle, KOP_DRAVO_LOOPBACK_PHY), KOP_ADMIN_QUEUE_COMMAND_FAILED);
    EXPECT_EQ(State()->loopback_mode, KOP_DRAVO_LOOPBACK_NONE);
    State()->loopback_mode = KOP_DRAVO_LOOPBACK_PHY;
    EXPECT_EQ(_KopDravoClearPhyLoopback(Handle), KOP_ADMIN_QUEUE_COMMAND_FAILED);
    EXPECT_EQ(State()->loopback_mode, KOP_DRAVO_LOOPBACK_PHY);
}

// olvan's transceiver loopback in its analog core.
TEST_F(DravoLoopbackTest, TransceiverLoopback_Olvan) {
    ASSERT_EQ(OpenIdentified({.Device = kOlvanSfp}), KOP_SUCCESS);
    emu::EmuDravoAnalog& analog = emu::DravoAnalog(Model());
    EXPECT_EQ(SetMode(KOP_DRAVO_LOOPBACK_TRANSCEIVER), KOP_SUCCESS);
    EXPECT_EQ(analog.Registers[0x24] & 0x01, 0x01);
    EXPECT_EQ(analog.Registers[0x07] & 0x10, 0x10);
    EXPECT_EQ(Reported(), KOP_DRAVO_LOOPBACK_TRANSCEIVER);
    EXPECT_EQ(WireMode(), KOP_DRAVO_LOOPBACK_TRANSCEIVER);
    KopResetAdapter(Handle);
    EXPECT_EQ(analog.Registers[0x24] & 0x01, 0);
    EXPECT_EQ(analog.Registers[0x07] & 0x10, 0);
    EXPECT_EQ(Reported(), KOP_DRAVO_LOOPBACK_NONE);
    EXPECT_EQ(WireMode(), 0u);
}

// nerit's transceiver loopback: the link mode, then the analog bank 4 writes under the semaphore.
TEST_F(DravoLoopbackTest, TransceiverLoopback_Nerit_AnalogWritesInOrder) {
    ASSERT_EQ(OpenIdentified({.Device = kNeritSfp}), KOP_SUCCESS);
    emu::EmuDravoNerit& nerit = emu::DravoNerit(Model());
    Model().Poke(kAutoc, 0xF00F);
    nerit.AnalogWrites.clear();
    EXPECT_EQ(_KopDravoApplyLoopbackMode(Handle, KOP_DRAVO_LOOPBACK_TRANSCEIVER), KOP_SUCCESS);
    EXPECT_EQ(Model().Peek(kAutoc) & 0xF00F, 0x700Fu);
    EXPECT_EQ(nerit.AnalogWrites, (std::vector<uint32_t>{0x0104, 0x8602, 0x0001}));
    EXPECT_EQ(Reported(), KOP_DRAVO_LOOPBACK_TRANSCEIVER);
    EXPECT_EQ(WireMode(), KOP_DRAVO_LOOPBACK_TRANSCEIVER);
    KopResetAdapter(Handle);
    EXPECT_EQ(nerit.Analog[0x86] & 0x02, 0);
    EXPECT_EQ(nerit.Analog[0x00] & 0x01, 0);
    EXPECT_EQ(Reported(), KOP_DRAVO_LOOPBACK_NONE);
    EXPECT_EQ(WireMode(), 0u);
}

// When the firmware holds the analog semaphore the writes are skipped, its status is the result and
// the mode is still recorded. (Opened without a link-state read: a failed claim frees the bits.)
TEST_F(DravoLoopbackTest, TransceiverLoopback_Nerit_SemaphoreHeld) {
    ASSERT_EQ(OpenModule({.Device = kNeritSfp, .Keys = kFirmwareHoldsAnalog}), KOP_SUCCESS);
    emu::EmuDravoNerit& nerit = emu::DravoNerit(Model());
    nerit.AnalogWrites.clear();
    const uint32_t status = _KopDravoApplyLoopbackMode(Handle, KOP_DRAVO_LOOPBACK_TRANSCEIVER);
    EXPECT_NE(status, KOP_SUCCESS);
    EXPECT_TRUE(nerit.AnalogWrites.empty());
    EXPECT_EQ(State()->loopback_mode, KOP_DRAVO_LOOPBACK_TRANSCEIVER);
}

TEST_F(DravoLoopbackTest, TransceiverLoopback_Tovik_NotImplemented) {
    ASSERT_EQ(OpenIdentified({}), KOP_SUCCESS);
    EXPECT_EQ(_KopDravoApplyLoopbackMode(Handle, KOP_DRAVO_LOOPBACK_TRANSCEIVER), KOP_NOT_IMPLEMENTED);
    EXPECT_EQ(_KopDravoRevertLoopbackMode(Handle, KOP_DRAVO_LOOPBACK_TRANSCEIVER), KOP_NOT_IMPLEMENTED);
}

// nerit's SFP port in SFI with an SR module: the external-loopback analog list, detected through bank
// 7; leaving it writes the default list.
TEST_F(DravoLoopbackTest, ExternalLoopback_NeritSfp_AnalogListsInOrder) {
    ASSERT_EQ(OpenIdentified({.Device = kNeritSfp, .Keys = "module=sfp_sr"}), KOP_SUCCESS);
    uint64_t layers = 0;
    ASSERT_EQ(KopGetSupportedPhysicalLayerType(Handle, &layers), KOP_SUCCESS);
    ASSERT_EQ(layers, 0x40u);
    Model().Poke(kAutoc2, 2u << 16);
    emu::EmuDravoNerit& nerit = emu::DravoNerit(Model());
    nerit.AnalogWrites.clear();
    StartLog();
    EXPECT_EQ(_KopDravoApplyLoopbackMode(Handle, KOP_DRAVO_LOOPBACK_EXTERNAL), KOP_SUCCESS);
    const std::vector<uint32_t> list_a = {
        0x0104, 0x7900, 0x82FC, 0x0107, 0x0340, 0x0700, 0x0B20, 0x0F20, 0x1320, 0x1720, 0x1B00, 0x1F20,
        0x2320, 0x2700, 0x2B20, 0x2F20, 0x3320, 0x3720, 0x3B20, 0x010D, 0x0208, 0x0508, 0x0808, 0x0B08,
        0x0E08, 0x1108, 0x1408, 0x1708, 0x1A08, 0x1D08, 0x2010, 0x2318, 0x2618, 0x2918};
    EXPECT_EQ(nerit.AnalogWrites, list_a);
    EXPECT_NE(Log().find("Applying analog settings for external loopback\n"), std::string::npos);
    EXPECT_EQ(State()->loopback_mode, KOP_DRAVO_LOOPBACK_EXTERNAL);
    EXPECT_EQ(Reported(), KOP_DRAVO_LOOPBACK_EXTERNAL);

    nerit.AnalogWrites.clear();
    EXPECT_EQ(_KopDravoRevertLoopbackMode(Handle, KOP_DRAVO_LOOPBACK_EXTERNAL), KOP_SUCCESS);
    const std::vector<uint32_t> list_b = {
        0x0104, 0x7934, 0x8218, 0x0107, 0x03C0, 0x0780, 0x0BA0, 0x0FA0, 0x13A0, 0x17A0, 0x1B80, 0x1FA0,
        0x23A0, 0x2780, 0x2BA0, 0x2FA0, 0x33A0, 0x37A0, 0x3BA0, 0x010D, 0x0288, 0x0588, 0x0888, 0x0B88,
        0x0E88, 0x1188, 0x1488, 0x1788, 0x1A88, 0x1D88, 0x2090, 0x2398, 0x2698, 0x2998};
    EXPECT_EQ(nerit.AnalogWrites, list_b);
    EXPECT_EQ(State()->loopback_mode, KOP_DRAVO_LOOPBACK_NONE);
}

// Tovik copper: the PHY's external loopback bit; leaving it waits 2 s for the PHY to renegotiate.
TEST_F(DravoLoopbackTest, ExternalLoopback_TovikCopper) {
    ASSERT_EQ(OpenIdentified({.Device = kTovikCopper}), KOP_SUCCESS);
    StartLog();
    EXPECT_EQ(SetMode(KOP_DRAVO_LOOPBACK_EXTERNAL), KOP_SUCCESS);
    EXPECT_EQ(Phy(1, 0xE400) & 0x8000, 0x8000);
    EXPECT_NE(Log().find("External loopback mode NOT established.\n"), std::string::npos);
    EXPECT_EQ(Reported(), KOP_DRAVO_LOOPBACK_EXTERNAL);
    EXPECT_EQ(WireMode(), KOP_DRAVO_LOOPBACK_EXTERNAL);
    const uint64_t start = Now();
    KopResetAdapter(Handle);
    EXPECT_GE(Now() - start, 2000 * kMs);
    EXPECT_EQ(Phy(1, 0xE400) & 0x8000, 0);
    EXPECT_EQ(Reported(), KOP_DRAVO_LOOPBACK_NONE);
    EXPECT_EQ(WireMode(), 0u);
}

TEST_F(DravoLoopbackTest, ModesBeyondExternal_NotImplemented) {
    ASSERT_EQ(OpenIdentified({}), KOP_SUCCESS);
    EXPECT_EQ(_KopDravoApplyLoopbackMode(Handle, 5), KOP_NOT_IMPLEMENTED);
    EXPECT_EQ(_KopDravoRevertLoopbackMode(Handle, 5), KOP_NOT_IMPLEMENTED);
    EXPECT_EQ(_KopDravoApplyLoopbackMode(Handle, KOP_DRAVO_LOOPBACK_NONE), KOP_SUCCESS);
    EXPECT_EQ(_KopDravoRevertLoopbackMode(Handle, KOP_DRAVO_LOOPBACK_NONE), KOP_SUCCESS);
}

}  // namespace

}  // namespace dravo_loopback_test
