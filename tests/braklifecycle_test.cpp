// The 40G module's stop, reset and release of an opened adapter, and the function-table slots that
// follow a blank flash and a flash that is not exposed in a window, on the emulated 40G adapter
// opened through module 5.
#include <gtest/gtest.h>

#include <string>

#include "../adapters/module5/brak_eeprom.h"
#include "../adapters/module5/brak_flash.h"
#include "../adapters/module5/brak_i.h"
#include "../adapters/module5/brak_i_ops.h"
#include "../adapters/module5/brak_phy.h"
#include "devices/brak/braknvm.h"
#include "support/brakadapter.h"

namespace braklifecycle_test {

namespace {

constexpr uint32_t kNvmFlags = KOP_INIT_EEPROM | KOP_INIT_FLASH;
// Transmit and receive on the PF's own queue, which stays up until the release.
constexpr uint32_t kTxRxFlags = KOP_INIT_TXRX | kNvmFlags | KOP_INIT_FIRMWARE_COMMANDS;
constexpr uint32_t kLoopbackDiagnostics = 0x01000000;
constexpr uint16_t kSetPhyConfig = 0x0601;
constexpr uint32_t kMacControl = 0x1E2000;  // bit 15: MAC loopback on the FPGA platform

std::string FunctionOf(const char* device) {
    return std::string("function 0:3:0.0 vendor=0x7A4E device=") + device +
           " subvendor=0x7A4E subdevice=0x0001 revision=1 model=brak bar0=mem64p:0xF0000000:0x800000 "
           "bar3=mem64p:0xF1000000:0x8000 caps=pm,msi,msix,pcie driver=brakd unit=0";
}

using BrakLifecycleTest = BrakModuleTest;

// A cache whose shutdown fails makes the stop a hardware failure; the adapter is stopped anyway
// and the cache's records are gone.
TEST_F(BrakLifecycleTest, Stop_CacheShutdownFails_HardwareFailure) {
    ASSERT_EQ(OpenModule({.InitFlags = KOP_INIT_TXRX | kNvmFlags}), KOP_SUCCESS);
    ASSERT_EQ(KopStartAdapter(Handle), KOP_SUCCESS);
    brak_hw& hw = State()->Hw;
    ASSERT_NE(hw.hmc.hmc_obj, nullptr);
    hw.hmc.signature = 0;  // a damaged cache record
    EXPECT_EQ(KopStopAdapter(Handle), KOP_HARDWARE_FAILURE);
    EXPECT_EQ(hw.adapter_stopped, 1);
    EXPECT_EQ(hw.hmc.hmc_obj, nullptr);
}

// The start of a loopback-diagnostics open sets the port's default behaviour for the main VSI with
// the first two port-parameter flags; a plain transmit-and-receive start sends no port parameters.
TEST_F(BrakLifecycleTest, Start_LoopbackDiagnostics_PortParametersOfTheMainVsi) {
    struct Case {
        const char* Name;
        uint32_t Flags;
        uint16_t PortFlags;
        bool NamesMainVsi;
    };
    for (const Case& c : {Case{"transmit and receive", kTxRxFlags, 0, false},
                          Case{"loopback diagnostics", kTxRxFlags | kLoopbackDiagnostics, 0x3, true}}) {
        SCOPED_TRACE(c.Name);
        ASSERT_EQ(OpenModule({.InitFlags = c.Flags}), KOP_SUCCESS);
        ASSERT_EQ(KopStartAdapter(Handle), KOP_SUCCESS);
        EXPECT_EQ(State()->Hw.adapter_stopped, 0);
        EXPECT_EQ(Model().Filter.PortParameterFlags, c.PortFlags);
        EXPECT_EQ(Model().Filter.PortParameterVsi, c.NamesMainVsi ? State()->MainVsi.seid : 0);
        CloseModule();
    }
}

// The adapter reset is global only on a blank flash, without a queue of its own brought up during
// this open and with init flags; otherwise it resets the PF. Either way the VEB is forgotten.
TEST_F(BrakLifecycleTest, Reset_GlobalOrPf) {
    struct Case {
        const char* Name;
        const char* Keys;
        uint32_t Flags;
        bool QueueUp;
        bool Global;
    };
    for (const Case& c : {Case{"blank, no queue", "blank=1 tools_busy=held", kNvmFlags, false, true},
                          Case{"blank, queue up", "blank=1", kNvmFlags, true, false},
                          Case{"blank, no flags", "blank=1 tools_busy=held", 0, false, false},
                          Case{"programmed flash, no queue", "tools_busy=held", kNvmFlags, false, false}}) {
        SCOPED_TRACE(c.Name);
        ASSERT_EQ(OpenModule({.Keys = c.Keys, .InitFlags = c.Flags}), KOP_SUCCESS);
        ASSERT_EQ(State()->QueueBroughtUp != 0, c.QueueUp);
        State()->VebSeid = 7;
        KopResetAdapter(Handle);
        EXPECT_EQ(Model().AdapterResets, c.Global ? 1u : 0u);
        EXPECT_EQ(Model().PfResets, c.Global ? 0u : 1u);
        EXPECT_EQ(State()->VebSeid, 0);
        CloseModule();
    }
}

// The release of an adapter opened for transmit and receive resets the link (loopback
// diagnostics) or switches loopback off; on the FPGA platform it does neither.
TEST_F(BrakLifecycleTest, Release_LinkResetOrLoopbackOff) {
    struct Case {
        const char* Name;
        const char* Device;
        uint32_t Flags;
        bool LinkReset;
        bool LoopOff;
    };
    for (const Case& c : {Case{"transmit and receive", "0x2000", kTxRxFlags, false, true},
                          Case{"loopback diagnostics", "0x2000", kTxRxFlags | kLoopbackDiagnostics, true, true},
                          Case{"FPGA", "0x2020", kTxRxFlags | kLoopbackDiagnostics, false, false}}) {
        SCOPED_TRACE(c.Name);
        ASSERT_EQ(OpenModule({.InitFlags = c.Flags, .Function = FunctionOf(c.Device)}), KOP_SUCCESS);
        // The firmware module carries the running firmware's version (little-endian major and minor
        // words at 0x3C8 of module pointer 0x0B): loopback by command.
        emu::EmuBrakAdapter& a = Adapter();
        uint32_t base = 0;
        ASSERT_TRUE(emu::BrakModuleBase(a, 0x0B, &base));
        a.Flash.Write(base + 0x3C8, static_cast<uint8_t>(a.FwMajor));
        a.Flash.Write(base + 0x3CA, static_cast<uint8_t>(a.FwMinor));
        ASSERT_TRUE(_KopBrakSetLoopbackMode(Handle, 1));
        uint32_t mode = 0;
        ASSERT_EQ(_KopBrakGetLoopbackMode(Handle, &mode), KOP_SUCCESS);
        ASSERT_EQ(mode, 1u);
        const uint32_t configs = Commands(kSetPhyConfig);
        EXPECT_EQ(KopReleaseAdapter(Handle), KOP_SUCCESS);
        Handle = nullptr;
        EXPECT_EQ(Commands(kSetPhyConfig), configs + (c.LinkReset ? 1u : 0u));
        if (std::string(c.Device) == "0x2020") {
            EXPECT_NE(Model().Peek(kMacControl) & 0x8000u, 0u);
        } else {
            EXPECT_EQ(Model().Link.Port->LoopbackMode, c.LoopOff ? 0u : 1u);
        }
        CloseModule();
    }
}

// On a blank flash the shadow-RAM writers go through the register and blank-flash roads and the
// flash-module slots stay empty; without a flash window the flash is read through the serial pins
// (blank) or the firmware, and written through the EMP outside normal mode.
TEST_F(BrakLifecycleTest, Filler_BlankFlashAndWindowlessSlots) {
    using Read8 = decltype(KOP_ADAPTER_FUNCTIONS::ReadFlash8);
    using Read32 = decltype(KOP_ADAPTER_FUNCTIONS::ReadFlash32);
    using Write8 = decltype(KOP_ADAPTER_FUNCTIONS::WriteFlash8);
    using Write32 = decltype(KOP_ADAPTER_FUNCTIONS::WriteFlash32);
    struct Case {
        const char* Keys;
        bool Blank;
        Read8 Read8Slot;
        Read32 Read32Slot;
        Write8 Write8Slot;
        Write32 Write32Slot;
    };
    for (const Case& c : {
             Case{"blank=1", true, _KopBrakMemReadFlash8, _KopBrakMemReadFlash32, _KopBrakMemWriteFlash8,
                  _KopBrakMemWriteFlash32},
             Case{"blank=1 flash_window=0", true, _KopBrakSerialReadFlash8, _KopBrakSerialReadFlash32,
                  _KopBrakEmpWriteFlash8, _KopBrakEmpWriteFlash32},
             Case{"programming_mode=1 flash_window=0", false, _KopBrakAqReadFlash8, _KopBrakAqReadFlash32,
                  _KopBrakEmpWriteFlash8, _KopBrakEmpWriteFlash32},
             Case{"flash_window=0", false, _KopBrakAqReadFlash8, _KopBrakAqReadFlash32, nullptr, nullptr},
         }) {
        SCOPED_TRACE(c.Keys);
        ASSERT_EQ(OpenModule({.Keys = c.Keys}), KOP_SUCCESS);
        const KOP_ADAPTER_FUNCTIONS& f = Handle->Functions;
        EXPECT_EQ(f.ReadFlash8, c.Read8Slot);
        EXPECT_EQ(f.ReadFlash32, c.Read32Slot);
        EXPECT_EQ(f.WriteFlash8, c.Write8Slot);
        EXPECT_EQ(f.WriteFlash32, c.Write32Slot);
        EXPECT_EQ(f.WriteEepromBuffer16, c.Blank ? _KopBrakSrRegWriteShadowRamBuffer16 : _KopBrakWriteShadowRamBuffer16);
        EXPECT_EQ(f.WriteMacAddressByIndex,
                  c.Blank ? _KopBrakBlankFlashWriteMacAddressByIndex : _KopBrakWriteMacAddressByIndex);
        EXPECT_EQ(f.UpdateEepromChecksum, c.Blank ? _KopBrakBlankFlashUpdateChecksum : _KopBrakUpdateShadowRamSwChecksum);
        EXPECT_EQ(f.ReadFlashModule == nullptr, c.Blank);
        EXPECT_EQ(f.GetFlashModulePointer == nullptr, c.Blank);
        EXPECT_EQ(f.VerifyNvm == nullptr, c.Blank);
        CloseModule();
    }
}

}  // namespace

}  // namespace braklifecycle_test
