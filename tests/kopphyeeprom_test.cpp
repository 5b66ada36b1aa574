// External PHY EEPROMs of Cortina and Dox PHYs, the Dox SBus and the Cortina and Sintrel firmware
// versions, on an adapter of the test family whose PHY register and I2C slots reach a small PHY
// model: a Cortina PHY (commanded EEPROM, reload), a Dox PHY (EEPROM bridge, SBus) and Sintrel
// version registers.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kop.h"
#include "support/loglines.h"
#include "support/testfamily.h"
#include "support/testhost.h"

namespace {

constexpr uint32_t kModule = 3;
constexpr const char* kMachine =
    "function 0:3:0.0 vendor=0x7A4E device=0x0E57 model=test bar0=mem32:0xF0000000:0x10000 driver=tambg\n";
constexpr uint32_t kNone = 0xFFFFFFFF;
constexpr uint32_t kPresent = KOP_PHY_FW_VERSION_PRESENT;

uint32_t Key(uint32_t page, uint32_t reg) { return page << 16 | reg; }

// ---- the family side: one PHY model ----

struct PhyModel {
    // Wiring.
    uint32_t CurrentAddress = 0;           // MDIO address the family is set to
    uint32_t CortinaMdioAddress = kNone;   // where a Cortina PHY answers over MDIO
    uint32_t CortinaI2CAddress = kNone;    // where a Cortina PHY answers over I2C
    std::vector<uint32_t> I2CProbes;       // device addresses of I2C reads of register 0
    std::map<uint32_t, uint32_t> Failing;  // Key(page, reg) -> status of any access
    std::map<uint32_t, uint16_t> Regs;     // Key(page, reg) -> value

    // Cortina.
    std::vector<uint8_t> Eeprom = std::vector<uint8_t>(0x20000, 0xFF);
    uint32_t StuckAddress = kNone;  // EEPROM command at this address never completes
    std::vector<std::pair<uint32_t, uint8_t>> EepromWrites;
    std::vector<uint16_t> WriteModes;  // values written to 0x0011
    int ReloadTriggers = 0;
    int ReloadReads = 0;
    int ReloadDoneAt = 1;  // read number that reports done; 0: never
    uint16_t ReloadFailBits = 0;
    uint16_t Version = 0x1234;

    // Dox EEPROM bridge.
    int DoxBusyReads = 0;  // status reads answering "running" after each command
    int DoxBusyLeft = 0;
    uint16_t DoxResult = 0;           // status after the busy reads
    uint32_t DoxFailAddress = kNone;  // completes with code 3
    uint16_t LastControl = 0;
    int DoxStatusReads = 0;

    // Dox SBus.
    std::map<uint32_t, uint32_t> Sbus;  // receiver << 8 | register -> value
    int SbusBusy = 0;                   // busy reads after each execute; < 0: always busy
    int SbusBusyLeft = 0;

    // Ownership.
    int Acquires = 0;
    int Releases = 0;
    uint32_t AcquireStatus = KOP_SUCCESS;
};
PhyModel g;

uint16_t CortinaRead(uint32_t reg) {
    switch (reg) {
        case 0x0000:
            return 0x03E5;
        case 0x0024:
            return g.Version;
        case 0x5001:
            ++g.ReloadReads;
            return g.ReloadFailBits | ((g.ReloadDoneAt != 0 && g.ReloadReads >= g.ReloadDoneAt) ? 1 : 0);
        default:
            return g.Regs[Key(0, reg)];
    }
}

void CortinaWrite(uint32_t reg, uint16_t value) {
    g.Regs[Key(0, reg)] = value;
    if (reg == 0x0011) g.WriteModes.push_back(value);
    if (reg == 0x000D && value == 0xDEAD) {
        ++g.ReloadTriggers;
        g.ReloadReads = 0;
    }
    if (reg != 0x5005) return;
    const uint32_t address = g.Regs[Key(0, 0x5007)];
    g.Regs[Key(0, 0x5006)] = 0;
    if (address == g.StuckAddress) return;
    if (value == 1) g.Regs[Key(0, 0x5008)] = g.Eeprom[address];
    if (value == 2) {
        g.Eeprom[address] = static_cast<uint8_t>(g.Regs[Key(0, 0x5009)]);
        g.EepromWrites.emplace_back(address, g.Eeprom[address]);
    }
    g.Regs[Key(0, 0x5006)] = 1;
}

void DoxExecute(uint16_t control) {
    g.LastControl = control;
    const uint32_t address = g.Regs[Key(30, 0xF849)] | ((control & 0x800) != 0 ? 0x10000 : 0);
    g.DoxBusyLeft = g.DoxBusyReads;
    if (address == g.DoxFailAddress) {
        g.DoxResult = 0x300;
        return;
    }
    if ((control & 0x100) == 0) g.Eeprom[address] = static_cast<uint8_t>(g.Regs[Key(30, 0xF84B)]);
    g.DoxResult = g.Eeprom[address];
}

void SbusExecute() {
    const uint32_t address = g.Regs[Key(31, 0xF442)];
    if (g.Regs[Key(31, 0xF441)] == 0x21) g.Sbus[address] = g.Regs[Key(31, 0xF445)] << 16 | g.Regs[Key(31, 0xF444)];
    if (g.Regs[Key(31, 0xF441)] == 0x22) {
        g.Regs[Key(31, 0xF449)] = static_cast<uint16_t>(g.Sbus[address] >> 16);
        g.Regs[Key(31, 0xF448)] = static_cast<uint16_t>(g.Sbus[address]);
    }
    g.SbusBusyLeft = g.SbusBusy;
}

uint32_t MdioRead(KOP_ADAPTER_HANDLE, uint32_t page, uint32_t reg, uint16_t* value) {
    if (auto f = g.Failing.find(Key(page, reg)); f != g.Failing.end()) return f->second;
    if (page == 0) {
        if (g.CurrentAddress != g.CortinaMdioAddress) return KOP_TIMEOUT_ERROR;  // nobody answers
        *value = CortinaRead(reg);
    } else if (page == 30 && reg == 0xF84A) {
        ++g.DoxStatusReads;
        *value = g.DoxBusyLeft != 0 ? 0x200 : g.DoxResult;
        if (g.DoxBusyLeft > 0) --g.DoxBusyLeft;
    } else if (page == 31 && reg == 0xF443) {
        *value = g.SbusBusyLeft != 0 ? 1 : 0;
        if (g.SbusBusyLeft > 0) --g.SbusBusyLeft;
    } else {
        *value = g.Regs[Key(page, reg)];
    }
    return KOP_SUCCESS;
}

uint32_t MdioWrite(KOP_ADAPTER_HANDLE, uint32_t page, uint32_t reg, uint16_t value) {
    if (auto f = g.Failing.find(Key(page, reg)); f != g.Failing.end()) return f->second;
    if (page == 0) {
        if (g.CurrentAddress != g.CortinaMdioAddress) return KOP_TIMEOUT_ERROR;
        CortinaWrite(reg, value);
        return KOP_SUCCESS;
    }
    g.Regs[Key(page, reg)] = value;
    if (page == 30 && reg == 0xF848) DoxExecute(value);
    if (page == 31 && reg == 0xF443 && value == 1) SbusExecute();
    return KOP_SUCCESS;
}

uint32_t I2CRead(KOP_ADAPTER_HANDLE, uint16_t reg, uint16_t* value, uint8_t device) {
    if (reg == 0) g.I2CProbes.push_back(device);
    if (device != g.CortinaI2CAddress) return KOP_TIMEOUT_ERROR;
    if (auto f = g.Failing.find(Key(0, reg)); f != g.Failing.end()) return f->second;
    *value = CortinaRead(reg);
    return KOP_SUCCESS;
}

uint32_t I2CWrite(KOP_ADAPTER_HANDLE, uint16_t reg, uint16_t value, uint8_t device) {
    if (device != g.CortinaI2CAddress) return KOP_TIMEOUT_ERROR;
    if (auto f = g.Failing.find(Key(0, reg)); f != g.Failing.end()) return f->second;
    CortinaWrite(reg, value);
    return KOP_SUCCESS;
}

std::vector<uint8_t> g_progress;
void RecordProgress(uint8_t percent) { g_progress.push_back(percent); }

class PhyEepromTest : public ::testing::Test {
protected:
    void SetUp() override {
        g = PhyModel{};
        g_progress.clear();
        Host = std::make_unique<TestHost>(kMachine);
        ASSERT_NO_FATAL_FAILURE(OpenTestFamilyAdapter(&Handle));
        KOP_ADAPTER_FUNCTIONS& f = Handle->Functions;
        f.ReadPhyRegister16Ex = MdioRead;
        f.WritePhyRegister16Ex = MdioWrite;
        f.ReadI2CCombined = I2CRead;
        f.WriteI2CCombined = I2CWrite;
        f.SetPhyAddress = [](KOP_ADAPTER_HANDLE, uint32_t address) {
            g.CurrentAddress = address;
            return KOP_SUCCESS;
        };
        f.GetPhyAddress = [](KOP_ADAPTER_HANDLE) { return g.CurrentAddress; };
        f.GetPhyId = [](KOP_ADAPTER_HANDLE, uint32_t* id) {
            *id = 0x13E5;
            return KOP_SUCCESS;
        };
        f.AcquirePhyFlashOwnership = [](KOP_ADAPTER_HANDLE) {
            ++g.Acquires;
            return g.AcquireStatus;
        };
        f.ReleasePhyFlashOwnership = [](KOP_ADAPTER_HANDLE) {
            ++g.Releases;
            return KOP_SUCCESS;
        };
    }
    void TearDown() override {
        if (Handle != nullptr) KopReleaseAdapter(Handle);
        KopExitOs();
        _KopResetDebugState();
        Host.reset();
    }

    // A Cortina PHY over MDIO at address 5, stored in the family's PHY-EEPROM slots.
    void UseCortinaMdio() {
        g.CortinaMdioAddress = 5;
        KOP_ADAPTER_FUNCTIONS& f = Handle->Functions;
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
    }

    void UseDox() {
        KOP_ADAPTER_FUNCTIONS& f = Handle->Functions;
        f.DetectPhyEeprom = _KopDoxDetectPhyEeprom;
        f.ReadPhyEeprom8 = _KopDoxReadPhyEeprom8;
        f.WritePhyEeprom8 = _KopDoxWritePhyEeprom8;
        f.ReadPhyEepromImage = _KopDoxReadPhyEepromImage;
        f.WritePhyEepromImage = _KopDoxWritePhyEepromImage;
        f.ErasePhyEeprom = _KopDoxErasePhyEeprom;
    }

    void StartLog(uint32_t mask) { Log_.Start(Host->host(), mask); }
    // The lines since StartLog without the PHY register trace, which shares the failure lines' categories.
    std::vector<std::string> LogLines() {
        std::vector<std::string> lines;
        for (auto& line : Log_.Lines(Host->host())) {
            if (line.rfind("Read PHY Register", 0) == 0 || line.rfind("Write PHY Register", 0) == 0 ||
                line.rfind("FAILED to", 0) == 0)
                continue;
            lines.push_back(line);
        }
        return lines;
    }
    bool Logged(const std::vector<std::string>& lines, const std::string& line) {
        for (const auto& l : lines)
            if (l == line) return true;
        return false;
    }

    std::unique_ptr<TestHost> Host;
    TestFamilyModule Family{kModule};
    KOP_ADAPTER_HANDLE Handle = nullptr;
    DebugLogCapture Log_;
};

// ---- Cortina detection ----

TEST_F(PhyEepromTest, CortinaMdioDetection_KeepsCurrentAddressOrScans_NotFoundIsHardwareFailure) {
    struct Case {
        uint32_t current, cortina, status, address;
        const char* line;
    } cases[] = {
        {7, 7, KOP_SUCCESS, 7, "Detected Cortina PHY at address 0x0007"},
        {0, 12, KOP_SUCCESS, 12, "Detected Cortina PHY at address 0x000C"},
        {0, kNone, KOP_HARDWARE_FAILURE, 0, "Unable to detect Cortina PHY!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cortina);
        g.CurrentAddress = c.current;
        g.CortinaMdioAddress = c.cortina;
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
        uint32_t cortina, status;
        std::vector<uint32_t> probes;
    } cases[] = {
        {0xBE, KOP_SUCCESS, {0xBE}},
        {0x04, KOP_SUCCESS, {0xBE, 0x00, 0x02, 0x04}},
        {0x03, KOP_HARDWARE_FAILURE, {}},  // odd addresses are never tried
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cortina);
        g.CortinaI2CAddress = c.cortina;
        g.I2CProbes.clear();
        Handle->ExternalPhyNvm = {};
        EXPECT_EQ(_KopCortinaDetectI2CPhyEeprom(Handle), c.status);
        if (c.status == KOP_SUCCESS) {
            EXPECT_EQ(g.I2CProbes, c.probes);
            EXPECT_EQ(Handle->ExternalPhyNvm.CortinaPhyAddress, c.cortina);
        } else {
            EXPECT_EQ(g.I2CProbes.size(), 1u + 128u);
        }
    }
}

TEST_F(PhyEepromTest, CortinaI2C_AddressFromDetectionThenRegistersReachThatDevice) {
    g.CortinaI2CAddress = 0x40;
    Handle->Functions.DetectPhyEeprom = _KopCortinaDetectI2CPhyEeprom;
    EXPECT_EQ(_KopCortinaGetI2CPhyAddress(Handle), 0x40u);
    uint16_t value = 0;
    EXPECT_EQ(_KopCortinaWriteI2CPhyRegister16Ex(Handle, 9, 0x5007, 0x1234), KOP_SUCCESS);
    EXPECT_EQ(_KopCortinaReadI2CPhyRegister16Ex(Handle, 9, 0x5007, &value), KOP_SUCCESS);
    EXPECT_EQ(value, 0x1234);
}

TEST_F(PhyEepromTest, CortinaMdioRegister_SetAddressFailureAnswered) {
    Handle->ExternalPhyNvm.CortinaPhyAddress = 0x105;  // only the low byte is the address
    g.CortinaMdioAddress = 5;
    uint16_t value = 0;
    EXPECT_EQ(_KopCortinaReadMdioPhyRegister16(Handle, 0x24, &value), KOP_SUCCESS);
    EXPECT_EQ(value, 0x1234);
    Handle->Functions.SetPhyAddress = [](KOP_ADAPTER_HANDLE, uint32_t) { return KOP_HARDWARE_FAILURE; };
    EXPECT_EQ(_KopCortinaReadMdioPhyRegister16(Handle, 0x24, &value), KOP_HARDWARE_FAILURE);
    EXPECT_EQ(_KopCortinaWriteMdioPhyRegister16(Handle, 0x24, 1), KOP_HARDWARE_FAILURE);
}

// ---- Cortina EEPROM ----

TEST_F(PhyEepromTest, CortinaBytes_RoundTripThroughDispatchers_OwnershipGivenBack) {
    UseCortinaMdio();
    EXPECT_EQ(KopWritePhyEeprom8(Handle, 0x1234, 0xA5), KOP_SUCCESS);
    uint8_t value = 0;
    EXPECT_EQ(KopReadPhyEeprom8(Handle, 0x1234, &value), KOP_SUCCESS);
    EXPECT_EQ(value, 0xA5);
    EXPECT_EQ(g.Acquires, 2);
    EXPECT_EQ(g.Releases, 2);
    EXPECT_EQ(Handle->ExternalPhyNvm.PhyNvmOwned, 0);

    g.Eeprom[0] = 0x77;
    EXPECT_EQ(KopErasePhyEeprom(Handle), KOP_SUCCESS);
    EXPECT_EQ(g.Eeprom[0], 0);
}

TEST_F(PhyEepromTest, CortinaBytes_NeverDone_ReadAndWriteTimeoutStatuses) {
    UseCortinaMdio();
    Handle->ExternalPhyNvm.CortinaPhyAddress = 5;
    g.StuckAddress = 0x10;
    uint8_t value = 0;
    EXPECT_EQ(_KopCortinaReadPhyEeprom8(Handle, 0x10, &value), KOP_FAILED_READ_EEPROM_EEPROM_IMAGE);
    EXPECT_EQ(_KopCortinaWritePhyEeprom8(Handle, 0x10, 1), KOP_EEPROM_WRITE_FAILURE);
    EXPECT_EQ(g.Releases, 2);
    g.Failing[Key(0, 0x5006)] = KOP_ADAPTER_HANDLE_INVALID;  // a register failure answers its status
    EXPECT_EQ(_KopCortinaReadPhyEeprom8(Handle, 0x11, &value), KOP_ADAPTER_HANDLE_INVALID);
    g.AcquireStatus = KOP_TIMEOUT_ERROR;
    EXPECT_EQ(_KopCortinaReadPhyEeprom8(Handle, 0x11, &value), KOP_TIMEOUT_ERROR);
}

TEST_F(PhyEepromTest, CortinaImage_WriteByteZeroLastThenReload_ReadBack) {
    UseCortinaMdio();
    std::vector<uint8_t> image(1500);
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7 + 3);
    EXPECT_EQ(KopWritePhyEepromImage(Handle, image.data(), 1500, 0, RecordProgress), KOP_SUCCESS);
    ASSERT_GE(g.EepromWrites.size(), 2u);
    EXPECT_EQ(g.EepromWrites.front(), std::make_pair(0u, uint8_t{0}));
    EXPECT_EQ(g.EepromWrites.back(), std::make_pair(0u, image[0]));
    EXPECT_EQ(g.WriteModes, (std::vector<uint16_t>{1, 0}));
    EXPECT_EQ(g.Regs[Key(0, 0x0014)], 0xD232);
    EXPECT_EQ(g.ReloadTriggers, 1);
    EXPECT_EQ(g_progress, (std::vector<uint8_t>{17, 34, 51, 68, 85, 100}));  // 256..1280, then 100
    EXPECT_EQ(Handle->ExternalPhyNvm.PhyNvmOwned, 0);
    EXPECT_EQ(g.Acquires, g.Releases);

    g_progress.clear();
    std::vector<uint8_t> back(0xFFFF);
    EXPECT_EQ(KopReadPhyEepromImage(Handle, back.data(), 0xFFFF, RecordProgress), KOP_SUCCESS);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), back.begin()));
    EXPECT_EQ(g_progress.front(), 0);
    EXPECT_EQ(g_progress.size(), 256u);
    EXPECT_EQ(g.Acquires, g.Releases);
}

TEST_F(PhyEepromTest, CortinaImage_InterruptedWrite_ByteZeroStaysZeroClosingStepsRunFailureAnswered) {
    UseCortinaMdio();
    g.StuckAddress = 700;
    std::vector<uint8_t> image(1000, 0x5A);
    EXPECT_EQ(KopWritePhyEepromImage(Handle, image.data(), 1000, 0, nullptr), KOP_EEPROM_WRITE_FAILURE);
    EXPECT_EQ(g.Eeprom[0], 0);
    EXPECT_EQ(g.Eeprom[699], 0x5A);
    EXPECT_EQ(g.Eeprom[701], 0xFF);
    EXPECT_EQ(g.WriteModes, (std::vector<uint16_t>{1, 0}));
    EXPECT_EQ(g.Regs[Key(0, 0x0014)], 0xD232);
    EXPECT_EQ(Handle->ExternalPhyNvm.PhyNvmOwned, 0);
}

TEST_F(PhyEepromTest, CortinaImage_RefusesEmptyOrOversizedAndWriteModeFailure) {
    UseCortinaMdio();
    Handle->ExternalPhyNvm.CortinaPhyAddress = 5;
    std::vector<uint8_t> buffer(0x10000);
    EXPECT_EQ(_KopCortinaWritePhyEepromImage(Handle, buffer.data(), 0, 0, nullptr), KOP_INVALID_PARAMETER);
    EXPECT_EQ(_KopCortinaWritePhyEepromImage(Handle, buffer.data(), 0x10000, 0, nullptr), KOP_INVALID_PARAMETER);
    EXPECT_EQ(_KopCortinaReadPhyEepromImage(Handle, buffer.data(), 0x10000, nullptr), KOP_INVALID_PARAMETER);
    g.Failing[Key(0, 0x0011)] = KOP_TIMEOUT_ERROR;
    EXPECT_EQ(_KopCortinaWritePhyEepromImage(Handle, buffer.data(), 4, 0, nullptr), KOP_TIMEOUT_ERROR);
    EXPECT_TRUE(g.EepromWrites.empty());
    EXPECT_EQ(g.Acquires, 1);
    EXPECT_EQ(g.Releases, 1);
}

TEST_F(PhyEepromTest, CortinaReload_OutcomesAndTheirLines) {
    struct Case {
        int done_at;
        uint16_t fail_bits;
        uint32_t failing, status;
        const char* line;
    } cases[] = {
        {1, 0, 0, KOP_SUCCESS, "Reload PHY successful after 0ms."},
        {3, 0, 0, KOP_SUCCESS, "Reload PHY successful after 200ms."},
        {1, 0x4, 0, KOP_FAILED_READ_EEPROM_EEPROM_IMAGE, "Reload PHY failed."},
        {0, 0, 0, KOP_TIMEOUT_ERROR, "Reload PHY timeout after 1000ms."},
        {1, 0, KOP_TIMEOUT_ERROR, KOP_TIMEOUT_ERROR, "Reload PHY timeout after 0ms."},
        {1, 0, KOP_HARDWARE_FAILURE, KOP_HARDWARE_FAILURE, "Reload PHY failed."},
    };
    UseCortinaMdio();
    Handle->ExternalPhyNvm.CortinaPhyAddress = 5;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        g.ReloadDoneAt = c.done_at;
        g.ReloadFailBits = c.fail_bits;
        g.Failing.clear();
        if (c.failing != 0) g.Failing[Key(0, 0x5001)] = c.failing;
        StartLog(KOP_DEBUG_PHY_READS | KOP_DEBUG_PHY_WRITES);
        EXPECT_EQ(_KopCortinaReloadPhyEeprom(Handle), c.status);
        const auto lines = LogLines();
        EXPECT_TRUE(Logged(lines, c.line));
    }
}

// ---- Dox EEPROM ----

TEST_F(PhyEepromTest, DoxDetection_StatusBitSkipsTheRead_OtherwiseByteZeroReadUnderOwnership) {
    UseDox();
    g.Regs[Key(31, 0xF428)] = 0x2;
    EXPECT_EQ(_KopDoxDetectPhyEeprom(Handle), KOP_SUCCESS);
    EXPECT_EQ(g.LastControl, 0);
    EXPECT_EQ(g.Acquires, 0);
    EXPECT_EQ(Handle->ExternalPhyNvm.PhyEepromSize, 0x20000u);
    EXPECT_EQ(Handle->ExternalPhyNvm.PhyEepromDetected, 1);

    Handle->ExternalPhyNvm = {};
    g.Regs[Key(31, 0xF428)] = 0;
    EXPECT_EQ(_KopDoxDetectPhyEeprom(Handle), KOP_SUCCESS);
    EXPECT_EQ(g.Acquires, 1);
    EXPECT_EQ(g.Releases, 1);

    Handle->ExternalPhyNvm = {};
    g.DoxFailAddress = 0;
    EXPECT_EQ(_KopDoxDetectPhyEeprom(Handle), KOP_TIMEOUT_ERROR);
    EXPECT_EQ(Handle->ExternalPhyNvm.PhyEepromDetected, 0);

    g.Failing[Key(31, 0xF428)] = KOP_HARDWARE_FAILURE;
    StartLog(KOP_DEBUG_PHY_READS | KOP_DEBUG_PHY_WRITES);
    EXPECT_EQ(_KopDoxDetectPhyEeprom(Handle), KOP_HARDWARE_FAILURE);
    EXPECT_EQ(LogLines(), std::vector<std::string>{"Can't read EEPROM status."});
}

TEST_F(PhyEepromTest, DoxBytes_AddressBit16InControlBit11_RangeChecked) {
    UseDox();
    g.DoxBusyReads = 3;
    for (uint32_t address : {0x0000u, 0xFFFFu, 0x10000u, 0x1FFFFu}) {
        SCOPED_TRACE(address);
        const uint8_t byte = static_cast<uint8_t>(address ^ 0x5C);
        EXPECT_EQ(_KopDoxWritePhyEeprom8(Handle, address, byte), KOP_SUCCESS);
        EXPECT_EQ(g.LastControl & 0x900, address > 0xFFFF ? 0x800 : 0);
        uint8_t value = 0;
        EXPECT_EQ(_KopDoxReadPhyEeprom8(Handle, address, &value), KOP_SUCCESS);
        EXPECT_EQ(g.LastControl & 0x900, address > 0xFFFF ? 0x900 : 0x100);
        EXPECT_EQ(value, byte);
        EXPECT_EQ(g.Eeprom[address], byte);
    }
    uint8_t value = 0;
    EXPECT_EQ(_KopDoxReadPhyEeprom8(Handle, 0x20000, &value), KOP_INVALID_PARAMETER);
    EXPECT_EQ(_KopDoxWritePhyEeprom8(Handle, 0x20000, 1), KOP_INVALID_PARAMETER);
    EXPECT_EQ(g.Acquires, g.Releases);

    // Already owned: the byte is read at once and ownership stays with its holder.
    Handle->ExternalPhyNvm.PhyNvmOwned = 1;
    const int acquires = g.Acquires;
    EXPECT_EQ(_KopDoxReadPhyEeprom8(Handle, 0, &value), KOP_SUCCESS);
    EXPECT_EQ(g.Acquires, acquires);
    EXPECT_EQ(Handle->ExternalPhyNvm.PhyNvmOwned, 1);
}

TEST_F(PhyEepromTest, DoxBytes_FailuresLogTheirLines) {
    UseDox();
    struct Case {
        uint32_t reg, status;
        const char* line;
    } cases[] = {
        {0xF849, KOP_HARDWARE_FAILURE, "Can't write address to I2C/MDIO interface."},
        {0xF84B, KOP_HARDWARE_FAILURE, "Can't write data to I2C/MDIO interface."},
        {0xF848, KOP_HARDWARE_FAILURE, "Can't execute I2C/MDIO command."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        g.Failing = {{Key(30, c.reg), c.status}};
        StartLog(KOP_DEBUG_PHY_READS | KOP_DEBUG_PHY_WRITES);
        EXPECT_EQ(_KopDoxWritePhyEepromByte(Handle, 1, 2), c.status);
        EXPECT_EQ(LogLines(), std::vector<std::string>{c.line});
    }
    g.Failing.clear();
    g.DoxFailAddress = 9;
    StartLog(KOP_DEBUG_PHY_READS | KOP_DEBUG_PHY_WRITES);
    uint8_t value = 0;
    EXPECT_EQ(_KopDoxReadPhyEepromByte(Handle, 9, &value), KOP_TIMEOUT_ERROR);
    EXPECT_TRUE(Logged(LogLines(), "Read fgailed at address 0x0009."));
    g.AcquireStatus = KOP_TIMEOUT_ERROR;
    StartLog(KOP_DEBUG_PHY_READS | KOP_DEBUG_PHY_WRITES);
    EXPECT_EQ(_KopDoxWritePhyEeprom8(Handle, 1, 2), KOP_TIMEOUT_ERROR);
    EXPECT_EQ(LogLines(), std::vector<std::string>{"Can't disable link manageability."});
}

TEST_F(PhyEepromTest, DoxCompletionWait_CodesBusyLimitAndFailedReads) {
    struct Case {
        int busy;
        uint16_t result;
        uint32_t status;
        int reads;
    } cases[] = {
        {0, 0x0042, KOP_SUCCESS, 1},
        {5, 0x0143, KOP_SUCCESS, 6},
        {0, 0x0344, KOP_TIMEOUT_ERROR, 1},
        {-1, 0, KOP_TIMEOUT_ERROR, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reads);
        g.DoxBusyLeft = c.busy;
        g.DoxResult = c.result;
        g.DoxStatusReads = 0;
        uint8_t data = 0;
        EXPECT_EQ(_KopDoxWaitForEepromOperationCompletion(Handle, &data), c.status);
        EXPECT_EQ(g.DoxStatusReads, c.reads);
        EXPECT_EQ(data, c.busy < 0 ? 0 : c.result & 0xFF);
    }
    // The very first status read failing answers its status and reports no byte.
    g.Failing[Key(30, 0xF84A)] = KOP_HARDWARE_FAILURE;
    uint8_t data = 0x99;
    EXPECT_EQ(_KopDoxWaitForEepromOperationCompletion(Handle, &data), KOP_HARDWARE_FAILURE);
    EXPECT_EQ(data, 0x99);
}

TEST_F(PhyEepromTest, DoxImages_WriteReadEraseRoundTripThroughDispatchers) {
    UseDox();
    g.Regs[Key(31, 0xF428)] = 0x2;
    std::vector<uint8_t> image(1000);
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 13);
    EXPECT_EQ(KopWritePhyEepromImage(Handle, image.data(), 1000, 0, RecordProgress), KOP_SUCCESS);
    EXPECT_EQ(g_progress, (std::vector<uint8_t>{0, 20, 40, 60, 80}));
    std::vector<uint8_t> back(0x20000);
    EXPECT_EQ(KopReadPhyEepromImage(Handle, back.data(), 0x20000, nullptr), KOP_SUCCESS);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), back.begin()));
    EXPECT_EQ(back[0x1FFFF], 0xFF);
    EXPECT_EQ(KopErasePhyEeprom(Handle), KOP_SUCCESS);
    EXPECT_EQ(std::count(g.Eeprom.begin(), g.Eeprom.end(), 0), 0x20000);
    EXPECT_EQ(g.Acquires, 3);
    EXPECT_EQ(g.Releases, 3);

    // Sizes: a read buffer must hold the whole EEPROM, a write must fit it.
    EXPECT_EQ(_KopDoxReadPhyEepromImage(Handle, back.data(), 0x1FFFF, nullptr), KOP_INVALID_PARAMETER);
    std::vector<uint8_t> big(0x20001);
    EXPECT_EQ(_KopDoxWritePhyEepromImage(Handle, big.data(), 0x20001, 0, nullptr), KOP_INVALID_PARAMETER);
}

TEST_F(PhyEepromTest, DoxImages_FailedByteEndsWriteAndEraseWithTheirLines) {
    g.DoxFailAddress = 3;
    std::vector<uint8_t> image(10, 0x11);
    StartLog(KOP_DEBUG_PHY_READS | KOP_DEBUG_PHY_WRITES);
    EXPECT_EQ(_KopDoxWritePhyEepromImage(Handle, image.data(), 10, 0, nullptr), KOP_TIMEOUT_ERROR);
    EXPECT_TRUE(Logged(LogLines(), "Can't write byte to DOXs EEPROM."));
    EXPECT_EQ(g.Eeprom[2], 0x11);
    EXPECT_EQ(g.Eeprom[4], 0xFF);
    StartLog(KOP_DEBUG_PHY_READS | KOP_DEBUG_PHY_WRITES);
    EXPECT_EQ(_KopDoxErasePhyEeprom(Handle), KOP_TIMEOUT_ERROR);
    EXPECT_TRUE(Logged(LogLines(), "Can't erase byte in DOXs EEPROM."));
    EXPECT_EQ(g.Eeprom[4], 0xFF);
    EXPECT_EQ(g.Acquires, g.Releases);
}

// ---- firmware versions ----

TEST_F(PhyEepromTest, FirmwareVersions_ComponentsAndTextPerPhyKind) {
    UseCortinaMdio();
    g.Version = 0x1234;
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

    g.Regs[Key(30, 0x0020)] = 0x0102;
    g.Regs[Key(30, 0xC885)] = 0x0034;
    g.Regs[Key(30, 0xC88F)] = 0x0005;
    EXPECT_EQ(_KopSintrelGetPhyFirmwareVersionEx(Handle, 0, &version), KOP_SUCCESS);
    const uint32_t sintrel[5] = {kPresent | 1, kPresent | 2, kPresent | 3, kPresent | 4, kPresent | 5};
    EXPECT_TRUE(std::equal(sintrel, sintrel + 5, version.Component));
    EXPECT_EQ(_KopSintrelGetPhyFirmwareVersionExString(Handle, 0, text, sizeof(text)), KOP_SUCCESS);
    EXPECT_STREQ(text, "1.2.3.4.5");
    EXPECT_EQ(_KopSintrelGetPhyFirmwareVersionEx(Handle, 2, &version), KOP_INVALID_PARAMETER);
}

TEST_F(PhyEepromTest, FirmwareVersions_FailuresAnsweredStringFormsAnswerZeroUntouched) {
    KOP_PHY_FW_VERSION version{};
    char text[16] = "old";
    // Cortina: no detection operation, then a failed version read.
    EXPECT_EQ(_KopCortinaGetPhyFirmwareVersionEx(Handle, 0, &version), KOP_INVALID_PARAMETER);
    UseCortinaMdio();
    g.Failing[Key(0, 0x0024)] = KOP_HARDWARE_FAILURE;
    StartLog(KOP_DEBUG_PHY_READS | KOP_DEBUG_PHY_WRITES);
    EXPECT_EQ(_KopCortinaGetPhyFirmwareVersionEx(Handle, 0, &version), KOP_HARDWARE_FAILURE);
    EXPECT_TRUE(Logged(LogLines(), "ERROR: Can't read PHY global control 2 register."));
    EXPECT_EQ(_KopCortinaGetPhyFirmwareVersionExString(Handle, 0, text, sizeof(text)), KOP_SUCCESS);
    EXPECT_STREQ(text, "old");
    // Sintrel: each register's failure is answered.
    for (uint32_t reg : {0x0020u, 0xC885u, 0xC88Fu}) {
        g.Failing = {{Key(30, reg), KOP_TIMEOUT_ERROR}};
        EXPECT_EQ(_KopSintrelGetPhyFirmwareVersionEx(Handle, 0, &version), KOP_TIMEOUT_ERROR);
    }
    EXPECT_EQ(_KopSintrelGetPhyFirmwareVersionExString(Handle, 0, text, sizeof(text)), KOP_SUCCESS);
    EXPECT_STREQ(text, "old");
}

// ---- Dox SBus ----

TEST_F(PhyEepromTest, DoxSbus_WriteThenReadRoundTrip_BusyExecuteTimesOut) {
    g.SbusBusy = 3;
    EXPECT_EQ(_KopDoxSbusWrite(Handle, 0x12, 0x34, 0xDEADBEEF), KOP_SUCCESS);
    EXPECT_EQ(g.Sbus[0x1234], 0xDEADBEEFu);
    uint32_t value = 0;
    EXPECT_EQ(_KopDoxSbusRead(Handle, 0x12, 0x34, &value), KOP_SUCCESS);
    EXPECT_EQ(value, 0xDEADBEEFu);

    g.SbusBusy = -1;
    StartLog(KOP_DEBUG_PHY_READS | KOP_DEBUG_PHY_WRITES);
    EXPECT_EQ(_KopDoxSbusWrite(Handle, 1, 2, 3), KOP_TIMEOUT_ERROR);
    EXPECT_EQ(LogLines(), (std::vector<std::string>{"Can't execute SBus command.", "Can't write data through SBus."}));

    g.SbusBusy = 0;
    g.Failing[Key(31, 0xF441)] = KOP_HARDWARE_FAILURE;
    EXPECT_EQ(_KopDoxSbusRead(Handle, 1, 2, &value), KOP_HARDWARE_FAILURE);
}

TEST_F(PhyEepromTest, DoxSbusReadByInterrupt_KindsPlacementReadinessAndCheck) {
    constexpr uint8_t kRx = 0x0A;
    uint16_t result = 0;
    // Kind 1: data in the high half, select write to 0xFD, result register 8 (high half).
    g.Sbus[kRx << 8 | 8] = 0xAB120000;
    EXPECT_EQ(_KopDoxSbusReadByInterrupt(Handle, kRx, {1, 0x77}, 0xAB00FF00u, 0x5555, &result), KOP_SUCCESS);
    EXPECT_EQ(result, 0xAB12);
    EXPECT_EQ(g.Sbus[kRx << 8 | 2], 0x55550077u);
    EXPECT_EQ(g.Sbus[0xFD07], 1u);
    EXPECT_EQ(_KopDoxSbusReadByInterrupt(Handle, kRx, {1, 0x77}, 0xAB000FF0u, 0x5555, &result), KOP_IO_FAILURE);
    // Kind 2: data in the low half, result register 4 (low half), busy while bit 16 is set.
    g.Sbus[kRx << 8 | 4] = 0x00000042;
    EXPECT_EQ(_KopDoxSbusReadByInterrupt(Handle, kRx, {2, 0x10000}, 0x004200FFu, 0x0033, &result), KOP_SUCCESS);
    EXPECT_EQ(result, 0x42);
    EXPECT_EQ(g.Sbus[kRx << 8 | 3], 0x00010033u);
    g.Sbus[kRx << 8 | 4] = 0x00010042;
    EXPECT_EQ(_KopDoxSbusReadByInterrupt(Handle, kRx, {2, 0}, 0, 0, &result), KOP_TIMEOUT_ERROR);
    EXPECT_EQ(_KopDoxSbusReadByInterrupt(Handle, kRx, {3, 0}, 0, 0, &result), KOP_INVALID_PARAMETER);
}

}  // namespace
