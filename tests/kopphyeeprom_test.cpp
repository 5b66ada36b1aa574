// External PHY EEPROMs of Cortina and Dox PHYs, the Dox SBus and the Cortina and Sintrel firmware
// versions: the device core's routines, put into the slots of opened 40G adapters of the Cortina,
// Dox and Sintrel devices, reach the emulated PHYs of the adapter's port through the 40G family's
// PHY register and I2C roads: the Cortina PHY over MDIO and as the combined-protocol I2C slave (its
// commanded EEPROM and reload), the Dox PHY (EEPROM bridge, SBus) and the Sintrel version registers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "../adapters/module5/brak_phy.h"
#include "devices/brak/brakmodel.h"
#include "devices/brak/brakphydev.h"
#include "devices/brak/brakphydev.h"
#include "kop.h"
#include "support/brakadapter.h"
#include "support/loglines.h"
#include "support/testhost.h"

namespace kopphyeeprom_test {

namespace {

constexpr uint32_t kPresent = KOP_PHY_FW_VERSION_PRESENT;
// A PHY register access the PHY fails reaches the caller as this status.
constexpr uint32_t kPhyError = KOP_INVALID_PHY_REGISTER;
// The PHY register road through the MDIO block (firmware API below 1.9) rather than the firmware's
// PHY-register commands: detection across MDIO addresses and the long image runs take it.
constexpr const char* kMdioRoad = "api_version=1.8";
constexpr const char* kCortinaDevice = "0x2040";
constexpr const char* kDoxDevice = "0x2006";
constexpr const char* kSintrelDevice = "0x2049";
// A device whose family reaches its PHYs by clause-45 MDIO.
constexpr const char* kClause45Device = "0x2046";
// The NVM resource's request and release commands: PHY NVM ownership taken and given back.
constexpr uint16_t kAcquireOpcode = 0x0008;
constexpr uint16_t kReleaseOpcode = 0x0009;
// Taking PHY NVM ownership while another program holds the NVM answers this status.
constexpr uint32_t kNvmHeld = KOP_ADMIN_QUEUE_COMMAND_FAILED;

uint32_t Key(uint32_t device, uint32_t reg) { return device << 16 | reg; }

std::string EepromFunction(const char* device) {
    return std::string("function 0:3:0.0 vendor=0x7A4E device=") + device +
           " subvendor=0x7A4E subdevice=0x0001 revision=1 model=brak bar0=mem64p:0xF0000000:0x800000 "
           "bar3=mem64p:0xF1000000:0x8000 caps=pm,msi,msix,pcie driver=brakd unit=0";
}

// Consecutive repeats (the retries of one address) shown once.
std::vector<uint8_t> Distinct(const std::vector<uint8_t>& addresses) {
    std::vector<uint8_t> out;
    for (uint8_t a : addresses)
        if (out.empty() || out.back() != a) out.push_back(a);
    return out;
}

std::vector<uint8_t> g_progress;
void RecordProgress(uint8_t percent) { g_progress.push_back(percent); }

class PhyEepromTest : public BrakModuleTest {
protected:
    void Open(const char* device, const std::string& keys = "") {
        CloseModule();
        g_progress.clear();
        ModuleOpen open;
        open.Function = EepromFunction(device);
        open.Keys = keys;
        ASSERT_EQ(OpenModule(open), KOP_SUCCESS);
        Handle->ExternalPhyNvm = {};
        CountFromHere();
    }
    // Counts PHY NVM ownership from here on.
    void CountFromHere() {
        AcquireBase_ = Commands(kAcquireOpcode);
        ReleaseBase_ = Commands(kReleaseOpcode);
    }

    // A Cortina PHY with the core's Cortina routines over MDIO in the PHY-EEPROM slots and the 40G
    // family's PHY register road in the PHY register slots. On the Cortina device the road is the
    // firmware's PHY-register commands, which reach the port's PHY (the Cortina's MDIO face); with
    // `direct_mdio` a clause-45 device drives the MDIO block itself (firmware API 1.8) and the Cortina
    // is plugged on its MDIO bus. The Cortina answers at MDIO address 5 (PHY 0 of the port's MDIO
    // port; PHYs 1-3 at 6, 7 and 12); its firmware version register reads 0x1234.
    void OpenCortina(bool direct_mdio = false) {
        ASSERT_NO_FATAL_FAILURE(Open(direct_mdio ? kClause45Device : kCortinaDevice, direct_mdio ? kMdioRoad : ""));
        SetPhyAddresses({5, 6, 7, 12});
        if (direct_mdio) {
            Bus().CombinedDevice = std::make_shared<emu::EmuCortinaEeprom>();
            Bus().CombinedRegisters[0] = 0x03E5;  // the Cortina's identifier on this port's bus
            CortinaFace_ = std::make_shared<emu::EmuCortinaMdioPhy>(Bus());
        } else {
            CortinaFace_ = std::dynamic_pointer_cast<emu::EmuCortinaMdioPhy>(
                emu::BrakPortPhy(Model()) != nullptr ? Bus().PortPhy : nullptr);
        }
        PlugCortinaAt(5);
        Eeprom = dynamic_cast<emu::EmuCortinaEeprom*>(Bus().CombinedDevice.get());
        Cortina = CortinaFace_.get();
        ASSERT_NE(Eeprom, nullptr);
        ASSERT_NE(Cortina, nullptr);
        Bus().CombinedRegisters[0x0024] = 0x1234;
        KOP_ADAPTER_FUNCTIONS& f = Handle->Functions;
        f.ReadPhyRegister16Ex = _KopBrakReadPhyRegister16Ex;
        f.WritePhyRegister16Ex = _KopBrakWritePhyRegister16Ex;
        f.GetPhyAddress = _KopBrakGetPhyAddress;
        f.AcquirePhyFlashOwnership = _KopBrakAcquirePhyFlashOwnership;
        f.ReleasePhyFlashOwnership = _KopBrakReleasePhyFlashOwnership;
        f.ReadPhyRegister16 = _KopCortinaReadMdioPhyRegister16;
        f.WritePhyRegister16 = _KopCortinaWriteMdioPhyRegister16;
        f.DetectPhyEeprom = _KopCortinaDetectMdioPhyEeprom;
        f.ReadPhyEeprom8 = _KopCortinaReadPhyEeprom8;
        f.WritePhyEeprom8 = _KopCortinaWritePhyEeprom8;
        f.ReadPhyEepromImage = _KopCortinaReadPhyEepromImage;
        f.WritePhyEepromImage = _KopCortinaWritePhyEepromImage;
        f.ErasePhyEeprom = _KopCortinaErasePhyEeprom;
        f.GetPhyFirmwareVersion = _KopCortinaGetPhyFirmwareVersion;
        f.GetPhyFirmwareVersionEx = _KopCortinaGetPhyFirmwareVersionEx;
        f.GetPhyFirmwareVersionExString = _KopCortinaGetPhyFirmwareVersionExString;
        Handle->ExternalPhyNvm = {};
        CountFromHere();
    }

    // The MDIO addresses of PHYs 0-3 of the port's MDIO port; PHY 0 is selected.
    void SetPhyAddresses(const std::vector<uint32_t>& addresses) {
        uint32_t value = 0;
        for (size_t i = 0; i < addresses.size(); ++i) value |= addresses[i] << (5 * i + 5);
        Model().Poke(0x881C0 + 4 * State()->Hw.dev_caps.mdio_port_num, value);
        if (State()->Hw.dev_caps.mdio_port_num != 0) Model().Poke(0x881C0, value);
        std::fill(std::begin(State()->PhyAddress), std::end(State()->PhyAddress), 0u);
        State()->CurrentPhyIndex = 0;
        _KopBrakGetPhyAddress(Handle);
    }
    // Puts the Cortina's MDIO face at one address (none: nowhere), the other addresses empty.
    void PlugCortinaAt(int address) {
        for (uint32_t a = 0; a < 32; ++a) Adapter().Mdio.Plug(0, a, nullptr);
        if (address >= 0) Adapter().Mdio.Plug(0, static_cast<uint32_t>(address), CortinaFace_);
    }

    // The Dox device with the core's Dox routines in its slots (its own ones) and the EEPROM bridge
    // opened by the fuse bit, so single bytes go through without a preparation.
    void OpenDox(const std::string& keys = "") {
        ASSERT_NO_FATAL_FAILURE(Open(kDoxDevice, keys));
        Dox = emu::BrakDoxPhy(Model());
        ASSERT_NE(Dox, nullptr);
        Dox->Registers[Key(31, 0xF418)] |= 1;
        KOP_ADAPTER_FUNCTIONS& f = Handle->Functions;
        f.DetectPhyEeprom = _KopDoxDetectPhyEeprom;
        f.ReadPhyEeprom8 = _KopDoxReadPhyEeprom8;
        f.WritePhyEeprom8 = _KopDoxWritePhyEeprom8;
        f.ReadPhyEepromImage = _KopDoxReadPhyEepromImage;
        f.WritePhyEepromImage = _KopDoxWritePhyEepromImage;
        f.ErasePhyEeprom = _KopDoxErasePhyEeprom;
        CountFromHere();
    }

    emu::EmuSintrelPhy& OpenSintrel() {
        Open(kSintrelDevice);
        auto* phy = dynamic_cast<emu::EmuSintrelPhy*>(emu::BrakPortPhy(Model()));
        EXPECT_NE(phy, nullptr);
        return *phy;
    }

    emu::EmuBrakPhyBusState& Bus() { return Model().PhyBus; }
    // PHY NVM ownership taken and given back since the open.
    uint32_t Acquires() { return Commands(kAcquireOpcode) - AcquireBase_; }
    uint32_t Releases() { return Commands(kReleaseOpcode) - ReleaseBase_; }
    // Another program holds the NVM: taking PHY NVM ownership fails.
    void HoldNvmElsewhere() {
        Adapter().NvmResource.Owner = emu::EmuBrakResource::kExternal;
        Adapter().NvmResource.ExpiresNs = std::numeric_limits<uint64_t>::max();
    }

    void StartLog(uint32_t mask) { Log_.Start(Host->host(), mask); }
    // The lines since StartLog without the register traces of the core and of the 40G family's
    // roads, which share the failure lines' categories.
    std::vector<std::string> LogLines() {
        static const char* const kTraces[] = {"Read PHY Register", "Write PHY Register", "FAILED to",
                                               "PHY register read:", "PHY register write:",
                                               "ERROR: can't read PHY register", "ERROR: can't write PHY register",
                                               "I2C ", "ERROR I2C"};
        std::vector<std::string> lines;
        for (auto& line : Log_.Lines(Host->host())) {
            bool trace = false;
            for (const char* prefix : kTraces) trace = trace || line.rfind(prefix, 0) == 0;
            if (!trace) lines.push_back(line);
        }
        return lines;
    }
    bool Logged(const std::vector<std::string>& lines, const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    emu::EmuCortinaEeprom* Eeprom = nullptr;
    emu::EmuCortinaMdioPhy* Cortina = nullptr;
    emu::EmuDoxPhy* Dox = nullptr;
    std::shared_ptr<emu::EmuCortinaMdioPhy> CortinaFace_;
    DebugLogCapture Log_;
    uint32_t AcquireBase_ = 0;
    uint32_t ReleaseBase_ = 0;
};

// ---- Cortina detection ----

TEST_F(PhyEepromTest, CortinaMdioDetection_KeepsCurrentAddressOrScans_NotFoundIsHardwareFailure) {
    struct Case {
        uint32_t current;
        int cortina;
        uint32_t status, address;
        const char* line;
    } cases[] = {
        {7, 7, KOP_SUCCESS, 7, "Detected Cortina PHY at address 0x0007"},
        {0, 12, KOP_SUCCESS, 12, "Detected Cortina PHY at address 0x000C"},
        {0, -1, KOP_HARDWARE_FAILURE, 0, "Unable to detect Cortina PHY!"},
    };
    ASSERT_NO_FATAL_FAILURE(OpenCortina(true));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cortina);
        SetPhyAddresses({c.current, 3, 12, 20});
        PlugCortinaAt(c.cortina);
        Handle->ExternalPhyNvm = {};
        StartLog(KOP_DEBUG_INITIALIZATION);
        EXPECT_EQ(_KopCortinaDetectMdioPhyEeprom(Handle), c.status);
        EXPECT_EQ(LogLines(), std::vector<std::string>{c.line});
        EXPECT_EQ(Handle->ExternalPhyNvm.CortinaPhyAddress, c.address);
        EXPECT_EQ(Handle->ExternalPhyNvm.PhyEepromDetected, c.status == KOP_SUCCESS ? 1 : 0);
        EXPECT_EQ(Handle->ExternalPhyNvm.PhyEepromSize, c.status == KOP_SUCCESS ? 0xFFFFu : 0u);
    }
}

TEST_F(PhyEepromTest, CortinaI2CDetection_Tries0xBEFirstThenEvenAddresses) {
    struct Case {
        uint8_t cortina;
        uint32_t status;
        std::vector<uint8_t> probes;
    } cases[] = {
        {0xBE, KOP_SUCCESS, {0xBE}},
        {0x04, KOP_SUCCESS, {0xBE, 0x00, 0x02, 0x04}},
        {0x03, KOP_HARDWARE_FAILURE, {}},  // odd addresses are never tried
    };
    ASSERT_NO_FATAL_FAILURE(OpenCortina());
    Bus().CombinedPort = State()->I2cBitBangPort;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cortina);
        Bus().CombinedAddress = c.cortina;
        Bus().WriteAddresses.clear();
        Handle->ExternalPhyNvm = {};
        EXPECT_EQ(_KopCortinaDetectI2CPhyEeprom(Handle), c.status);
        if (c.status == KOP_SUCCESS) {
            EXPECT_EQ(Distinct(Bus().WriteAddresses), c.probes);
            EXPECT_EQ(Handle->ExternalPhyNvm.CortinaPhyAddress, c.cortina);
        } else {
            EXPECT_EQ(Distinct(Bus().WriteAddresses).size(), 1u + 128u);
        }
    }
}

TEST_F(PhyEepromTest, CortinaI2C_AddressFromDetectionThenRegistersReachThatDevice) {
    ASSERT_NO_FATAL_FAILURE(OpenCortina());
    Bus().CombinedPort = State()->I2cBitBangPort;
    Bus().CombinedAddress = 0x40;
    Handle->Functions.DetectPhyEeprom = _KopCortinaDetectI2CPhyEeprom;
    EXPECT_EQ(_KopCortinaGetI2CPhyAddress(Handle), 0x40u);
    uint16_t value = 0;
    EXPECT_EQ(_KopCortinaWriteI2CPhyRegister16Ex(Handle, 9, 0x5007, 0x1234), KOP_SUCCESS);
    EXPECT_EQ(Bus().CombinedRegisters[0x5007], 0x1234);
    EXPECT_EQ(_KopCortinaReadI2CPhyRegister16Ex(Handle, 9, 0x5007, &value), KOP_SUCCESS);
    EXPECT_EQ(value, 0x1234);
}

TEST_F(PhyEepromTest, CortinaMdioRegister_SetAddressFailureAnswered) {
    ASSERT_NO_FATAL_FAILURE(OpenCortina());
    Handle->ExternalPhyNvm.CortinaPhyAddress = 0x105;  // only the low byte is the address
    uint16_t value = 0;
    EXPECT_EQ(_KopCortinaReadMdioPhyRegister16(Handle, 0x24, &value), KOP_SUCCESS);
    EXPECT_EQ(value, 0x1234);
    // An address that is none of the port's PHYs cannot be selected.
    Handle->ExternalPhyNvm.CortinaPhyAddress = 9;
    EXPECT_EQ(_KopCortinaReadMdioPhyRegister16(Handle, 0x24, &value), KOP_INVALID_PARAMETER);
    EXPECT_EQ(_KopCortinaWriteMdioPhyRegister16(Handle, 0x24, 1), KOP_INVALID_PARAMETER);
    EXPECT_EQ(Bus().CombinedRegisters[0x24], 0x1234);
}

// ---- Cortina EEPROM ----

TEST_F(PhyEepromTest, CortinaBytes_RoundTripThroughDispatchers_OwnershipGivenBack) {
    ASSERT_NO_FATAL_FAILURE(OpenCortina(true));
    EXPECT_EQ(KopWritePhyEeprom8(Handle, 0x1234, 0xA5), KOP_SUCCESS);
    uint8_t value = 0;
    EXPECT_EQ(KopReadPhyEeprom8(Handle, 0x1234, &value), KOP_SUCCESS);
    EXPECT_EQ(value, 0xA5);
    EXPECT_EQ(Eeprom->Eeprom[0x1234], 0xA5);
    EXPECT_EQ(Acquires(), 2u);
    EXPECT_EQ(Releases(), 2u);
    EXPECT_EQ(Handle->ExternalPhyNvm.PhyNvmOwned, 0);

    Eeprom->Eeprom[0] = 0x77;
    EXPECT_EQ(KopErasePhyEeprom(Handle), KOP_SUCCESS);
    EXPECT_EQ(Eeprom->Eeprom[0], 0);
}

TEST_F(PhyEepromTest, CortinaBytes_NeverDone_ReadAndWriteTimeoutStatuses) {
    ASSERT_NO_FATAL_FAILURE(OpenCortina());
    Handle->ExternalPhyNvm.CortinaPhyAddress = 5;
    Eeprom->FailReadAt = Eeprom->FailWriteAt = 0x10;
    uint8_t value = 0;
    EXPECT_EQ(_KopCortinaReadPhyEeprom8(Handle, 0x10, &value), KOP_FAILED_READ_EEPROM_EEPROM_IMAGE);
    EXPECT_EQ(_KopCortinaWritePhyEeprom8(Handle, 0x10, 1), KOP_EEPROM_WRITE_FAILURE);
    EXPECT_EQ(Releases(), 2u);
    Cortina->FailReads = {0x5006};  // a register failure answers its status
    EXPECT_EQ(_KopCortinaReadPhyEeprom8(Handle, 0x11, &value), kPhyError);
    Cortina->FailReads.clear();
    HoldNvmElsewhere();
    const uint32_t commands = Adapter().CommandCounts[0x0629];
    EXPECT_EQ(_KopCortinaReadPhyEeprom8(Handle, 0x11, &value), kNvmHeld);
    EXPECT_EQ(Adapter().CommandCounts[0x0629], commands);
}

TEST_F(PhyEepromTest, CortinaImage_WriteByteZeroLastThenReload_ReadBack) {
    ASSERT_NO_FATAL_FAILURE(OpenCortina(true));
    std::vector<uint8_t> image(1500);
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7 + 3);
    EXPECT_EQ(KopWritePhyEepromImage(Handle, image.data(), 1500, 0, RecordProgress), KOP_SUCCESS);
    ASSERT_GE(Eeprom->WriteLog.size(), 2u);
    EXPECT_EQ(Eeprom->WriteLog.front(), std::make_pair(uint16_t{0}, uint8_t{0}));
    EXPECT_EQ(Eeprom->WriteLog.back(), std::make_pair(uint16_t{0}, image[0]));
    EXPECT_EQ(Eeprom->WriteModes, (std::vector<uint16_t>{1, 0}));
    EXPECT_EQ(Bus().CombinedRegisters[0x0014], 0xD232);
    EXPECT_EQ(Eeprom->Reloads, 1u);
    EXPECT_EQ(g_progress, (std::vector<uint8_t>{17, 34, 51, 68, 85, 100}));  // 256..1280, then 100
    EXPECT_EQ(Handle->ExternalPhyNvm.PhyNvmOwned, 0);
    EXPECT_EQ(Acquires(), Releases());

    g_progress.clear();
    std::vector<uint8_t> back(0xFFFF);
    EXPECT_EQ(KopReadPhyEepromImage(Handle, back.data(), 0xFFFF, RecordProgress), KOP_SUCCESS);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), back.begin()));
    EXPECT_EQ(g_progress.front(), 0);
    EXPECT_EQ(g_progress.size(), 256u);
    EXPECT_EQ(Acquires(), Releases());
}

TEST_F(PhyEepromTest, CortinaImage_InterruptedWrite_ByteZeroStaysZeroClosingStepsRunFailureAnswered) {
    ASSERT_NO_FATAL_FAILURE(OpenCortina(true));
    Eeprom->FailWriteAt = 700;
    std::vector<uint8_t> image(1000, 0x5A);
    EXPECT_EQ(KopWritePhyEepromImage(Handle, image.data(), 1000, 0, nullptr), KOP_EEPROM_WRITE_FAILURE);
    EXPECT_EQ(Eeprom->Eeprom[0], 0);
    EXPECT_EQ(Eeprom->Eeprom[699], 0x5A);
    EXPECT_EQ(Eeprom->Eeprom[701], 0xFF);
    EXPECT_EQ(Eeprom->WriteModes, (std::vector<uint16_t>{1, 0}));
    EXPECT_EQ(Bus().CombinedRegisters[0x0014], 0xD232);
    EXPECT_EQ(Eeprom->Reloads, 1u);
    EXPECT_EQ(Handle->ExternalPhyNvm.PhyNvmOwned, 0);
}

TEST_F(PhyEepromTest, CortinaImage_RefusesEmptyOrOversizedAndWriteModeFailure) {
    ASSERT_NO_FATAL_FAILURE(OpenCortina());
    Handle->ExternalPhyNvm.CortinaPhyAddress = 5;
    std::vector<uint8_t> buffer(0x10000);
    EXPECT_EQ(_KopCortinaWritePhyEepromImage(Handle, buffer.data(), 0, 0, nullptr), KOP_INVALID_PARAMETER);
    EXPECT_EQ(_KopCortinaWritePhyEepromImage(Handle, buffer.data(), 0x10000, 0, nullptr), KOP_INVALID_PARAMETER);
    EXPECT_EQ(_KopCortinaReadPhyEepromImage(Handle, buffer.data(), 0x10000, nullptr), KOP_INVALID_PARAMETER);
    EXPECT_EQ(Acquires(), 0u);
    Cortina->FailWrites = {0x0011};
    EXPECT_EQ(_KopCortinaWritePhyEepromImage(Handle, buffer.data(), 4, 0, nullptr), kPhyError);
    EXPECT_TRUE(Eeprom->WriteLog.empty());
    EXPECT_EQ(Acquires(), 1u);
    EXPECT_EQ(Releases(), 1u);
}

TEST_F(PhyEepromTest, CortinaReload_OutcomesAndTheirLines) {
    struct Case {
        uint32_t done_at;
        uint16_t fail_bits;
        bool failing;
        uint32_t status;
        const char* line;
    } cases[] = {
        {1, 0, false, KOP_SUCCESS, "Reload PHY successful after 0ms."},
        {3, 0, false, KOP_SUCCESS, "Reload PHY successful after 200ms."},
        {1, 0x4, false, KOP_FAILED_READ_EEPROM_EEPROM_IMAGE, "Reload PHY failed."},
        {0, 0, false, KOP_TIMEOUT_ERROR, "Reload PHY timeout after 1000ms."},
        {1, 0, true, kPhyError, "Reload PHY failed."},
    };
    ASSERT_NO_FATAL_FAILURE(OpenCortina());
    Handle->ExternalPhyNvm.CortinaPhyAddress = 5;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Eeprom->ReloadDoneAt = c.done_at;
        Eeprom->ReloadFailBits = c.fail_bits;
        Cortina->FailReads.clear();
        if (c.failing) Cortina->FailReads.insert(0x5001);
        const uint32_t reloads = Eeprom->Reloads;
        StartLog(KOP_DEBUG_PHY_READS | KOP_DEBUG_PHY_WRITES);
        EXPECT_EQ(_KopCortinaReloadPhyEeprom(Handle), c.status);
        EXPECT_TRUE(Logged(LogLines(), c.line));
        EXPECT_EQ(Eeprom->Reloads, reloads + 1);
    }
}

// A status register read that times out counts as the reload's timeout. No road of the 40G family
// answers a PHY register access with a timeout status (a failed access is an invalid PHY register),
// so the status register's read is the one slot this case stands in for.
TEST_F(PhyEepromTest, CortinaReload_StatusReadTimingOut_ReportedAsReloadTimeout) {
    ASSERT_NO_FATAL_FAILURE(OpenCortina());
    Handle->ExternalPhyNvm.CortinaPhyAddress = 5;
    Handle->Functions.ReadPhyRegister16 = [](KOP_ADAPTER_HANDLE handle, uint32_t reg, uint16_t* value) {
        return reg == 0x5001 ? KOP_TIMEOUT_ERROR : _KopCortinaReadMdioPhyRegister16(handle, reg, value);
    };
    StartLog(KOP_DEBUG_PHY_READS | KOP_DEBUG_PHY_WRITES);
    EXPECT_EQ(_KopCortinaReloadPhyEeprom(Handle), KOP_TIMEOUT_ERROR);
    EXPECT_TRUE(Logged(LogLines(), "Reload PHY timeout after 0ms."));
    EXPECT_EQ(Eeprom->Reloads, 1u);
}

// ---- Dox EEPROM ----

TEST_F(PhyEepromTest, DoxDetection_StatusBitSkipsTheRead_OtherwiseByteZeroReadUnderOwnership) {
    ASSERT_NO_FATAL_FAILURE(OpenDox());
    Dox->Registers[Key(31, 0xF428)] = 0x2;
    EXPECT_EQ(_KopDoxDetectPhyEeprom(Handle), KOP_SUCCESS);
    EXPECT_EQ(Dox->EepromOperations, 0u);
    EXPECT_EQ(Acquires(), 0u);
    EXPECT_EQ(Handle->ExternalPhyNvm.PhyEepromSize, 0x20000u);
    EXPECT_EQ(Handle->ExternalPhyNvm.PhyEepromDetected, 1);

    Handle->ExternalPhyNvm = {};
    Dox->Registers[Key(31, 0xF428)] = 0;
    EXPECT_EQ(_KopDoxDetectPhyEeprom(Handle), KOP_SUCCESS);
    EXPECT_EQ(Dox->EepromOperations, 1u);
    EXPECT_EQ(Acquires(), 1u);
    EXPECT_EQ(Releases(), 1u);

    Handle->ExternalPhyNvm = {};
    Dox->EepromFailAddress = 0;
    EXPECT_EQ(_KopDoxDetectPhyEeprom(Handle), KOP_TIMEOUT_ERROR);
    EXPECT_EQ(Handle->ExternalPhyNvm.PhyEepromDetected, 0);

    Dox->FailReads = {Key(31, 0xF428)};
    StartLog(KOP_DEBUG_PHY_READS | KOP_DEBUG_PHY_WRITES);
    EXPECT_EQ(_KopDoxDetectPhyEeprom(Handle), kPhyError);
    EXPECT_EQ(LogLines(), std::vector<std::string>{"Can't read EEPROM status."});
}

TEST_F(PhyEepromTest, DoxBytes_AddressBit16InControlBit11_RangeChecked) {
    ASSERT_NO_FATAL_FAILURE(OpenDox());
    Dox->EepromBusyReads = 3;
    const uint16_t& control = Dox->Registers[Key(30, 0xF848)];
    for (uint32_t address : {0x0000u, 0xFFFFu, 0x10000u, 0x1FFFFu}) {
        SCOPED_TRACE(address);
        const uint8_t byte = static_cast<uint8_t>(address ^ 0x5C);
        EXPECT_EQ(_KopDoxWritePhyEeprom8(Handle, address, byte), KOP_SUCCESS);
        EXPECT_EQ(control & 0x900, address > 0xFFFF ? 0x800 : 0);
        uint8_t value = 0;
        EXPECT_EQ(_KopDoxReadPhyEeprom8(Handle, address, &value), KOP_SUCCESS);
        EXPECT_EQ(control & 0x900, address > 0xFFFF ? 0x900 : 0x100);
        EXPECT_EQ(value, byte);
        EXPECT_EQ(Dox->Eeprom[address], byte);
    }
    uint8_t value = 0;
    EXPECT_EQ(_KopDoxReadPhyEeprom8(Handle, 0x20000, &value), KOP_INVALID_PARAMETER);
    EXPECT_EQ(_KopDoxWritePhyEeprom8(Handle, 0x20000, 1), KOP_INVALID_PARAMETER);
    EXPECT_EQ(Acquires(), Releases());

    // Already owned: the byte is read at once and ownership stays with its holder.
    Handle->ExternalPhyNvm.PhyNvmOwned = 1;
    const uint32_t acquires = Acquires();
    EXPECT_EQ(_KopDoxReadPhyEeprom8(Handle, 0, &value), KOP_SUCCESS);
    EXPECT_EQ(Acquires(), acquires);
    EXPECT_EQ(Handle->ExternalPhyNvm.PhyNvmOwned, 1);
    Handle->ExternalPhyNvm.PhyNvmOwned = 0;
}

TEST_F(PhyEepromTest, DoxBytes_FailuresLogTheirLines) {
    ASSERT_NO_FATAL_FAILURE(OpenDox());
    struct Case {
        uint32_t reg;
        const char* line;
    } cases[] = {
        {0xF849, "Can't write address to I2C/MDIO interface."},
        {0xF84B, "Can't write data to I2C/MDIO interface."},
        {0xF848, "Can't execute I2C/MDIO command."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Dox->FailWrites = {Key(30, c.reg)};
        StartLog(KOP_DEBUG_PHY_READS | KOP_DEBUG_PHY_WRITES);
        EXPECT_EQ(_KopDoxWritePhyEepromByte(Handle, 1, 2), kPhyError);
        EXPECT_EQ(LogLines(), std::vector<std::string>{c.line});
    }
    Dox->FailWrites.clear();
    Dox->EepromFailAddress = 9;
    StartLog(KOP_DEBUG_PHY_READS | KOP_DEBUG_PHY_WRITES);
    uint8_t value = 0;
    EXPECT_EQ(_KopDoxReadPhyEepromByte(Handle, 9, &value), KOP_TIMEOUT_ERROR);
    EXPECT_TRUE(Logged(LogLines(), "Read fgailed at address 0x0009."));
    HoldNvmElsewhere();
    StartLog(KOP_DEBUG_PHY_READS | KOP_DEBUG_PHY_WRITES);
    EXPECT_EQ(_KopDoxWritePhyEeprom8(Handle, 1, 2), kNvmHeld);
    EXPECT_TRUE(Logged(LogLines(), "Can't disable link manageability."));
    EXPECT_EQ(Dox->Eeprom[1], 0xFF);
}

TEST_F(PhyEepromTest, DoxCompletionWait_CodesBusyLimitAndFailedReads) {
    struct Case {
        int busy;
        uint16_t result;
        uint32_t status;
        uint32_t reads;
    } cases[] = {
        {0, 0x0042, KOP_SUCCESS, 1},
        {5, 0x0143, KOP_SUCCESS, 6},
        {0, 0x0344, KOP_TIMEOUT_ERROR, 1},
        {-1, 0, KOP_TIMEOUT_ERROR, 200},
    };
    ASSERT_NO_FATAL_FAILURE(OpenDox());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reads);
        Dox->EepromBusyLeft = c.busy;
        Dox->Registers[Key(30, 0xF84A)] = c.result;
        Dox->EepromStatusReads = 0;
        uint8_t data = 0;
        EXPECT_EQ(_KopDoxWaitForEepromOperationCompletion(Handle, &data), c.status);
        EXPECT_EQ(Dox->EepromStatusReads, c.reads);
        EXPECT_EQ(data, c.busy < 0 ? 0 : c.result & 0xFF);
    }
    // The very first status read failing answers its status and reports no byte.
    Dox->EepromBusyLeft = 0;
    Dox->FailReads = {Key(30, 0xF84A)};
    uint8_t data = 0x99;
    EXPECT_EQ(_KopDoxWaitForEepromOperationCompletion(Handle, &data), kPhyError);
    EXPECT_EQ(data, 0x99);
}

// The PHY model of the port reached straight from the PHY register slots.
emu::EmuPhyDevice* g_direct_phy = nullptr;

uint32_t DirectRead(KOP_ADAPTER_HANDLE, uint32_t device, uint32_t reg, uint16_t* value) {
    *value = g_direct_phy->Read45(device, reg);
    return KOP_SUCCESS;
}

uint32_t DirectWrite(KOP_ADAPTER_HANDLE, uint32_t device, uint32_t reg, uint16_t value) {
    g_direct_phy->Write45(device, reg, value);
    return KOP_SUCCESS;
}

TEST_F(PhyEepromTest, DoxImages_WriteReadEraseRoundTripThroughDispatchers) {
    ASSERT_NO_FATAL_FAILURE(OpenDox());
    Dox->Registers[Key(31, 0xF428)] = 0x2;
    std::vector<uint8_t> image(1000);
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 13);
    EXPECT_EQ(KopWritePhyEepromImage(Handle, image.data(), 1000, 0, RecordProgress), KOP_SUCCESS);
    EXPECT_EQ(g_progress, (std::vector<uint8_t>{0, 20, 40, 60, 80}));
    EXPECT_TRUE(std::equal(image.begin(), image.end(), Dox->Eeprom.begin()));
    // A whole-EEPROM read and erase take about 1.3 million PHY register accesses, some 50 s through
    // the firmware's commands under the sanitizers: they reach the same PHY model straight from the
    // PHY register slots.
    g_direct_phy = Dox;
    Handle->Functions.ReadPhyRegister16Ex = DirectRead;
    Handle->Functions.WritePhyRegister16Ex = DirectWrite;
    std::vector<uint8_t> back(0x20000);
    EXPECT_EQ(KopReadPhyEepromImage(Handle, back.data(), 0x20000, nullptr), KOP_SUCCESS);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), back.begin()));
    EXPECT_EQ(back[0x1FFFF], 0xFF);
    EXPECT_EQ(KopErasePhyEeprom(Handle), KOP_SUCCESS);
    EXPECT_EQ(std::count(Dox->Eeprom.begin(), Dox->Eeprom.end(), 0), 0x20000);
    EXPECT_EQ(Acquires(), 3u);
    EXPECT_EQ(Releases(), 3u);

    // Sizes: a read buffer must hold the whole EEPROM, a write must fit it.
    EXPECT_EQ(_KopDoxReadPhyEepromImage(Handle, back.data(), 0x1FFFF, nullptr), KOP_INVALID_PARAMETER);
    std::vector<uint8_t> big(0x20001);
    EXPECT_EQ(_KopDoxWritePhyEepromImage(Handle, big.data(), 0x20001, 0, nullptr), KOP_INVALID_PARAMETER);
}

TEST_F(PhyEepromTest, DoxImages_FailedByteEndsWriteAndEraseWithTheirLines) {
    ASSERT_NO_FATAL_FAILURE(OpenDox());
    Dox->EepromFailAddress = 3;
    std::vector<uint8_t> image(10, 0x11);
    StartLog(KOP_DEBUG_PHY_READS | KOP_DEBUG_PHY_WRITES);
    EXPECT_EQ(_KopDoxWritePhyEepromImage(Handle, image.data(), 10, 0, nullptr), KOP_TIMEOUT_ERROR);
    EXPECT_TRUE(Logged(LogLines(), "Can't write byte to DOXs EEPROM."));
    EXPECT_EQ(Dox->Eeprom[2], 0x11);
    EXPECT_EQ(Dox->Eeprom[4], 0xFF);
    StartLog(KOP_DEBUG_PHY_READS | KOP_DEBUG_PHY_WRITES);
    EXPECT_EQ(_KopDoxErasePhyEeprom(Handle), KOP_TIMEOUT_ERROR);
    EXPECT_TRUE(Logged(LogLines(), "Can't erase byte in DOXs EEPROM."));
    EXPECT_EQ(Dox->Eeprom[2], 0);
    EXPECT_EQ(Dox->Eeprom[4], 0xFF);
    EXPECT_EQ(Acquires(), Releases());
}

// ---- firmware versions ----

TEST_F(PhyEepromTest, FirmwareVersions_ComponentsAndTextPerPhyKind) {
    ASSERT_NO_FATAL_FAILURE(OpenCortina());
    KOP_PHY_FW_VERSION version{};
    EXPECT_EQ(KopGetPhyFirmwareVersionEx(Handle, 0, &version), KOP_SUCCESS);
    const uint32_t cortina[5] = {kPresent | 1, kPresent | 2, kPresent | 0x34, 0, 0};
    EXPECT_TRUE(std::equal(cortina, cortina + 5, version.Component));
    uint16_t raw = 0;
    EXPECT_EQ(KopGetPhyFirmwareVersion(Handle, &raw), KOP_SUCCESS);
    EXPECT_EQ(raw, 0x1234);
    char text[32] = "";
    EXPECT_EQ(KopGetPhyFirmwareVersionExString(Handle, 0, text, sizeof(text)), KOP_SUCCESS);
    EXPECT_STREQ(text, "1.2.34");
    EXPECT_EQ(_KopCortinaGetPhyFirmwareVersionEx(Handle, 1, &version), KOP_INVALID_PARAMETER);

    emu::EmuSintrelPhy& sintrel = OpenSintrel();
    sintrel.Registers[Key(30, 0x0020)] = 0x0102;
    sintrel.Registers[Key(30, 0xC885)] = 0x0034;
    sintrel.Registers[Key(30, 0xC88F)] = 0x0005;
    EXPECT_EQ(_KopSintrelGetPhyFirmwareVersionEx(Handle, 0, &version), KOP_SUCCESS);
    const uint32_t expected[5] = {kPresent | 1, kPresent | 2, kPresent | 3, kPresent | 4, kPresent | 5};
    EXPECT_TRUE(std::equal(expected, expected + 5, version.Component));
    EXPECT_EQ(_KopSintrelGetPhyFirmwareVersionExString(Handle, 0, text, sizeof(text)), KOP_SUCCESS);
    EXPECT_STREQ(text, "1.2.3.4.5");
    EXPECT_EQ(_KopSintrelGetPhyFirmwareVersionEx(Handle, 2, &version), KOP_INVALID_PARAMETER);
}

TEST_F(PhyEepromTest, FirmwareVersions_FailuresAnsweredStringFormsAnswerZeroUntouched) {
    KOP_PHY_FW_VERSION version{};
    char text[16] = "old";
    // Cortina: no detection operation, then a failed version read.
    ASSERT_NO_FATAL_FAILURE(OpenCortina());
    Handle->Functions.DetectPhyEeprom = nullptr;
    EXPECT_EQ(_KopCortinaGetPhyFirmwareVersionEx(Handle, 0, &version), KOP_INVALID_PARAMETER);
    Handle->Functions.DetectPhyEeprom = _KopCortinaDetectMdioPhyEeprom;
    Cortina->FailReads = {0x0024};
    StartLog(KOP_DEBUG_PHY_READS | KOP_DEBUG_PHY_WRITES);
    EXPECT_EQ(_KopCortinaGetPhyFirmwareVersionEx(Handle, 0, &version), kPhyError);
    EXPECT_TRUE(Logged(LogLines(), "ERROR: Can't read PHY global control 2 register."));
    EXPECT_EQ(_KopCortinaGetPhyFirmwareVersionExString(Handle, 0, text, sizeof(text)), KOP_SUCCESS);
    EXPECT_STREQ(text, "old");
    // Sintrel: each register's failure is answered.
    emu::EmuSintrelPhy& sintrel = OpenSintrel();
    for (uint32_t reg : {0x0020u, 0xC885u, 0xC88Fu}) {
        SCOPED_TRACE(reg);
        sintrel.FailReads = {Key(30, reg)};
        EXPECT_EQ(_KopSintrelGetPhyFirmwareVersionEx(Handle, 0, &version), kPhyError);
    }
    EXPECT_EQ(_KopSintrelGetPhyFirmwareVersionExString(Handle, 0, text, sizeof(text)), KOP_SUCCESS);
    EXPECT_STREQ(text, "old");
}

// ---- Dox SBus ----

TEST_F(PhyEepromTest, DoxSbus_WriteThenReadRoundTrip_BusyExecuteTimesOut) {
    ASSERT_NO_FATAL_FAILURE(OpenDox());
    Dox->SbusBusyReads = 3;
    EXPECT_EQ(_KopDoxSbusWrite(Handle, 0x12, 0x34, 0xDEADBEEF), KOP_SUCCESS);
    EXPECT_EQ(Dox->Sbus[0x12].Registers[0x34], 0xDEADBEEFu);
    uint32_t value = 0;
    EXPECT_EQ(_KopDoxSbusRead(Handle, 0x12, 0x34, &value), KOP_SUCCESS);
    EXPECT_EQ(value, 0xDEADBEEFu);

    Dox->SbusBusyReads = -1;
    StartLog(KOP_DEBUG_PHY_READS | KOP_DEBUG_PHY_WRITES);
    EXPECT_EQ(_KopDoxSbusWrite(Handle, 1, 2, 3), KOP_TIMEOUT_ERROR);
    EXPECT_EQ(LogLines(), (std::vector<std::string>{"Can't execute SBus command.", "Can't write data through SBus."}));

    Dox->SbusBusyReads = Dox->SbusBusyLeft = 0;
    Dox->FailWrites = {Key(31, 0xF441)};
    EXPECT_EQ(_KopDoxSbusRead(Handle, 1, 2, &value), kPhyError);
}

TEST_F(PhyEepromTest, DoxSbusReadByInterrupt_KindsPlacementReadinessAndCheck) {
    constexpr uint8_t kRx = 0x0A;
    ASSERT_NO_FATAL_FAILURE(OpenDox());
    uint16_t result = 0;
    // Kind 1: data in the high half, select write to 0xFD, result register 8 (high half).
    Dox->Sbus[kRx].Registers[8] = 0xAB120000;
    EXPECT_EQ(_KopDoxSbusReadByInterrupt(Handle, kRx, {1, 0x77}, 0xAB00FF00u, 0x5555, &result), KOP_SUCCESS);
    EXPECT_EQ(result, 0xAB12);
    EXPECT_EQ(Dox->Sbus[kRx].Registers[2], 0x55550077u);
    EXPECT_EQ(Dox->Sbus[0xFD].Registers[7], 1u);
    EXPECT_EQ(_KopDoxSbusReadByInterrupt(Handle, kRx, {1, 0x77}, 0xAB000FF0u, 0x5555, &result), KOP_IO_FAILURE);
    // Kind 2: code in the high half, data in the low half, result register 4 (low half; here the
    // SerDes build number), busy while bit 16 is set.
    Dox->SerdesBuild = 0x0042;
    EXPECT_EQ(_KopDoxSbusReadByInterrupt(Handle, kRx, {2, 0x3F0000}, 0x004200FFu, 0x0033, &result), KOP_SUCCESS);
    EXPECT_EQ(result, 0x42);
    EXPECT_EQ(Dox->Sbus[kRx].Registers[3], 0x003F0033u);
    Dox->InterruptBusy = true;
    EXPECT_EQ(_KopDoxSbusReadByInterrupt(Handle, kRx, {2, 0x3F0000}, 0, 0, &result), KOP_TIMEOUT_ERROR);
    EXPECT_EQ(_KopDoxSbusReadByInterrupt(Handle, kRx, {3, 0}, 0, 0, &result), KOP_INVALID_PARAMETER);
}

}  // namespace

}  // namespace kopphyeeprom_test
