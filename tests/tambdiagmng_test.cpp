// The gigabit management-firmware tests through the diagnostics library's open of the emulated
// gigabit adapter: the firmware interface, the OMV self-test and the OMV status.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../adapters/module0/tamb_d.h"
#include "../adapters/module0/tamb_d_mng.h"
#include "devices/tamb/tambmodel.h"
#include "emupci.h"
#include "emuwire.h"
#include "kop.h"
#include "support/loglines.h"
#include "support/tambadapter.h"
#include "support/tambdiagnode.h"
#include "support/testhost.h"
#include "vrex.h"
#include "vrexops.h"

namespace tambdiagmng_test {

// The kesso OMV board with its NVM in flash, its host interface enabled, firmware in OMV mode.
constexpr uint16_t kOmvBoard = 0x0A8E;
const std::string kOmvKeys = "nvm=flash hicr=1 omv_sku=1 fwsm=0x6 manc=0x280FC";
// A part whose firmware takes host-interface commands (the pondo), OMV firmware on it.
constexpr uint16_t kFirmwarePart = 0x0A22;
const std::string kFirmwareKeys = "hicr=1 omv_sku=1 fwsm=0x6";

class TambDiagMngTest : public TambDiagNodeTest {
protected:
    // Opens the function at 0:3:0.0 through the diagnostics library; with `omv_word` EEPROM word
    // 0x10 of the OMV board gets its OMV bits (which the supported-test list asks for), else they are
    // cleared.
    void OpenNode(uint16_t device, const std::string& keys, bool omv_word = true) {
        ASSERT_NO_FATAL_FAILURE(Open(device, keys, false, KOP_INIT_EEPROM | KOP_INIT_FLASH));
        if (device != kOmvBoard) return;
        uint16_t word = 0;
        ASSERT_EQ(KopReadEeprom16(Node->Handle, 0x10, &word), KOP_SUCCESS);
        word = static_cast<uint16_t>(omv_word ? word | 0xC : word & ~0xC);
        ASSERT_EQ(KopWriteEeprom16(Node->Handle, 0x10, word), KOP_SUCCESS);
    }
    // Opens the function for transmit and receive (the kernel support driver loaded): the shared code
    // is then brought up whole, its mailbox and PHY parameters included.
    void OpenTxrx(uint16_t device, const std::string& keys) {
        Open(device, keys, true, KOP_INIT_TXRX);
    }
    uint64_t Now() { return Host->host().NowNanoseconds(); }
    emu::EmuWirePort& Port() {
        emu::EmuWirePort* port = Host->host().Component<emu::EmuWire>().FindPort(KopMakePackedLocation(0, 3, 0, 0));
        if (port == nullptr) std::abort();
        return *port;
    }
    uint16_t Phy(uint32_t reg) {
        uint16_t value = 0;
        KopReadPhyRegister16(Node->Handle, reg, &value);
        return value;
    }
};

TEST_F(TambDiagMngTest, Table_FillsTheFirmwareSlots) {
    OpenNode(kOmvBoard, kOmvKeys, false);
    const VREX_ADAPTER_FUNCTIONS& t = Node->Functions;
    EXPECT_EQ(t.VrexFuncTestFirmwareInterface, &_VrexTambTestFirmwareInterface);
    EXPECT_EQ(t.VrexFuncTestOmv, &_VrexTambTestOmv);
    EXPECT_EQ(t.VrexFuncGetOmvStatus, &_VrexTambGetOmvStatus);
}

TEST_F(TambDiagMngTest, FirmwareInterface_NullCommandWhenTheHostInterfaceIsEnabled) {
    struct Case {
        const char* Keys;
        uint32_t Status;
        uint32_t Commands;
    } cases[] = {
        {"hicr=1", KOP_SUCCESS, 1},
        {"hicr=0", KOP_SUCCESS, 0},  // no host interface: nothing to test
        {"hicr=1 host_if_fault=invalid", KOP_HOST_INTERFACE_COMMAND_FAILURE, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Keys);
        OpenNode(kFirmwarePart, std::string("fwsm=0x6 ") + c.Keys, false);
        const uint32_t before = Model().Mng->Commands;
        EXPECT_EQ(_VrexTambTestFirmwareInterface(Node), c.Status);
        EXPECT_EQ(Model().Mng->Commands - before, c.Commands);
    }
    EXPECT_EQ(_VrexTambTestFirmwareInterface(nullptr), KOP_NOT_IMPLEMENTED);
}

TEST_F(TambDiagMngTest, Omv_SelfTestResultDecides) {
    struct Case {
        const char* Keys;
        uint32_t Status;
    } cases[] = {
        {"", KOP_SUCCESS},
        {"omv_bist=0x55", 0xC86B8010},
        {"omv_bist=none", 0xC86B8010},  // no result at all counts as a failed BIST
        {"omv_sku=0", 0xC86B800F},
        {"host_if_fault=invalid", 0xC86B800E},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Keys);
        OpenNode(kFirmwarePart, kFirmwareKeys + " " + c.Keys, false);
        EXPECT_EQ(_VrexTambOmvSelfDiagnostic(Node), c.Status);
    }
}

TEST_F(TambDiagMngTest, Omv_OnlyWhereListed) {
    OpenNode(kFirmwarePart, kFirmwareKeys, false);
    EXPECT_EQ(_VrexTambTestOmv(Node), KOP_NOT_IMPLEMENTED);
    // The OMV board lists it; its firmware takes no host-interface commands.
    OpenNode(kOmvBoard, kOmvKeys);
    EXPECT_EQ(_VrexTambTestOmv(Node), 0xC86B800E);
    EXPECT_EQ(_VrexTambTestOmv(nullptr), 1u);
}

TEST_F(TambDiagMngTest, Omv_SelfTestKeepsTheHighHalfAndWaitsForTheResult) {
    OpenNode(kFirmwarePart, kFirmwareKeys + " omv_bist=none", false);
    Model().Poke(0x5B6C, 0xABCD1234);
    const uint64_t start = Now();
    uint32_t result = 7;
    EXPECT_EQ(_VrexTambRunOmvSelfTest(Node, &result), KOP_SUCCESS);
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(Model().Peek(0x5B6C), 0xABCD0000u);
    EXPECT_EQ(Model().MngTest->SelfTests, 1u);
    EXPECT_GE(Now() - start, 4'000'000'000ull);  // all 40 polls, 100 ms apart
}

TEST_F(TambDiagMngTest, OmvStatus_WhyOmvFailed) {
    struct Case {
        const char* Keys;
        bool OmvWord;
        uint32_t Status, State, Code;
    } cases[] = {
        {"omv_sku=0", true, KOP_SUCCESS, 2, 1},
        {"fwsm=0x2", true, KOP_SUCCESS, 2, 3},
        {"fw_mode_flap=flap", true, KOP_SUCCESS, 2, 6},
        {"fw_clock=stopped", true, KOP_SUCCESS, 2, 5},
        // Nothing wrong found: the self-test's own failure is the answer.
        {"", true, KOP_HOST_INTERFACE_COMMAND_FAILURE, 2, 0},
        // OMV not listed on the OMV board with its NVM in flash.
        {"", false, KOP_NOT_IMPLEMENTED, 0, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Keys);
        OpenNode(kOmvBoard, kOmvKeys + " " + c.Keys, c.OmvWord);
        uint32_t state = 9, code = 9, mode = 9;
        EXPECT_EQ(_VrexTambGetOmvStatus(Node, &state, &code, &mode, nullptr, nullptr), c.Status);
        EXPECT_EQ(state, c.State);
        EXPECT_EQ(code, c.Code);
    }
    OpenNode(kFirmwarePart, kFirmwareKeys, false);
    uint32_t state = 9, code = 9, mode = 9;
    EXPECT_EQ(_VrexTambGetOmvStatus(Node, &state, &code, &mode, nullptr, nullptr), KOP_NOT_IMPLEMENTED);
    EXPECT_EQ(state, 0u);
    EXPECT_EQ(code, 1u);
}

TEST_F(TambDiagMngTest, OmvStatus_ChangingModeBitsAreAResetLoopWithinTwoSeconds) {
    // The flapping starts after the reads the OMV test and the part checks make.
    OpenNode(kOmvBoard, kOmvKeys + " fw_mode_flap=flap@2 fwsm=0x01A00006");
    uint32_t state = 0, code = 0, mode = 0;
    const uint64_t start = Now();
    ASSERT_EQ(_VrexTambGetOmvStatus(Node, &state, &code, &mode, nullptr, nullptr), KOP_SUCCESS);
    EXPECT_EQ(code, 6u);
    EXPECT_EQ(mode, 0x34u);  // bits 24:19 of FWSM
    EXPECT_LE(Now() - start, 2'000'000'000ull);
}

TEST_F(TambDiagMngTest, Thermal_WalkPassesAndLeavesTheSensorAsFound) {
    OpenNode(kFirmwarePart, "thermal=40,95,105", false);
    EXPECT_EQ(Node->Functions.VrexFuncTestOverheatingAlarms, &_VrexTambTestOverheatingAlarms);
    KopWriteMacRegister32(Node->Handle, 0x8108, 0x12345678);
    EXPECT_EQ(_VrexTambTestOverheatingAlarms(Node), KOP_SUCCESS);
    EXPECT_EQ(Model().Peek(0x811C) & 0x80000000u, 0u);
    uint32_t value = 0;
    const uint32_t found[][2] = {{0x8104, 95}, {0x8108, 0x12345678}, {0x810C, 105}};
    for (const auto& [offset, expected] : found) {
        KopReadMacRegister32(Node->Handle, offset, &value);
        EXPECT_EQ(value, expected) << std::hex << offset;
    }
}

TEST_F(TambDiagMngTest, Thermal_Failures) {
    struct Case {
        const char* Keys;
        uint32_t Status;
    } cases[] = {
        {"thermal=40,95,105 thermal_trip=early", 0xC86B8021},  // asserts at 110 instead of 111
        {"thermal=40,95,105 sem_smbi=held", 0xC86B8021},
        {"thermal=91,95,105", 0xC86B8019},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Keys);
        OpenNode(kFirmwarePart, c.Keys, false);
        EXPECT_EQ(_VrexTambTestOverheatingAlarms(Node), c.Status);
        uint32_t value = 0;
        KopReadMacRegister32(Node->Handle, 0x8104, &value);
        EXPECT_EQ(value, 95u);  // thresholds as they were
    }
}

TEST_F(TambDiagMngTest, Thermal_EarlyTripFailsAtStepOne) {
    OpenNode(kFirmwarePart, "thermal=40,95,105 thermal_trip=early", false);
    DebugLogCapture log("tambdiagmng.log");
    log.Start(Host->host(), 0x100000);
    EXPECT_EQ(_VrexTambTestOverheatingAlarms(Node), 0xC86B8021);
    const std::vector<std::string> lines = log.Lines(Host->host());
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("Thermal state : 1\t110"), std::string::npos) << lines.back();
}

TEST_F(TambDiagMngTest, PhyPowerDown_SilentWhileDownAndBackAfterTheReset) {
    struct Case {
        uint16_t Device;
        const char* Keys;
        uint32_t Status;
    } cases[] = {
        {kOmvBoard, "", KOP_SUCCESS},
        {kOmvBoard, "phy_powerdown=ignored", 0xC86B8011},
        {kFirmwarePart, "", KOP_NOT_IMPLEMENTED},  // not the type 8 PHY
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Keys);
        OpenNode(c.Device, c.Keys, false);
        EXPECT_EQ(_VrexTambTestPhyPowerDown(Node), c.Status);
        EXPECT_EQ(Model().Peek(0) & (1u << 24), 0u);  // powered up again
        uint16_t vendor = 0;
        KopReadPhyRegister16(Node->Handle, 2, &vendor);
        EXPECT_EQ(vendor, 0x0141);
    }
}

// The partner goes away between the preparation (link, energy-detect power-down off) and the test
// (the PHY stays awake, then sleeps once energy-detect power-down is back on).
TEST_F(TambDiagMngTest, LinkDisconnect_PartnerGoesAway) {
    struct Case {
        const char* Name;
        const char* Keys;
        bool Unplug;
        uint32_t Status;
    } cases[] = {
        {"partner gone", "wire=loopback", true, KOP_SUCCESS},
        {"partner still there", "wire=loopback", false, 0xC86B8011},
        {"PHY never sleeps", "wire=loopback phy_edpd=awake", true, 0xC86B8011},
        // The PHY is polled 30 times: asleep at the last poll passes, after it fails.
        {"PHY sleeps at the 30th poll", "wire=loopback phy_edpd=awake:29", true, KOP_SUCCESS},
        {"PHY sleeps after the 30th poll", "wire=loopback phy_edpd=awake:30", true, 0xC86B8011},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        OpenTxrx(kOmvBoard, c.Keys);
        EXPECT_EQ(Node->Functions.VrexFuncTestLinkDisconnect, &_VrexTambTestLinkDisconnect);
        KopWritePhyRegister16(Node->Handle, 16, static_cast<uint16_t>(Phy(16) | 0x300));
        const uint64_t start = Now();
        ASSERT_EQ(_VrexTambTestLinkDisconnect(Node, 1, nullptr, nullptr, nullptr, nullptr), KOP_SUCCESS);
        EXPECT_GE(Now() - start, 10'000'000'000ull);  // the PHY's settling time, virtual
        EXPECT_EQ(Phy(16) & 0x300, 0);
        if (c.Unplug) Host->host().Component<emu::EmuWire>().Unplug(Port());
        EXPECT_EQ(_VrexTambTestLinkDisconnect(Node, 0, nullptr, nullptr, nullptr, nullptr), c.Status);
        EXPECT_EQ(Phy(16) & 0x300, 0x300);  // energy-detect power-down back on
    }
}

TEST_F(TambDiagMngTest, LinkDisconnect_Failures) {
    // No partner: the preparation finds no link.
    OpenNode(kOmvBoard, "", false);
    EXPECT_EQ(_VrexTambTestLinkDisconnect(Node, 1, nullptr, nullptr, nullptr, nullptr), KOP_ADAPTER_HAS_NO_LINK);
    // Energy-detect power-down left on (no preparation): the PHY already sleeps.
    KopWritePhyRegister16(Node->Handle, 16, static_cast<uint16_t>(Phy(16) | 0x300));
    EXPECT_EQ(_VrexTambTestLinkDisconnect(Node, 0, nullptr, nullptr, nullptr, nullptr), 0xC86B8011);
    // Not the type 8 PHY.
    OpenNode(kFirmwarePart, "wire=loopback", false);
    EXPECT_EQ(_VrexTambTestLinkDisconnect(Node, 1, nullptr, nullptr, nullptr, nullptr), KOP_NOT_IMPLEMENTED);
    EXPECT_EQ(_VrexTambTestLinkDisconnect(nullptr, 1, nullptr, nullptr, nullptr, nullptr), KOP_NOT_IMPLEMENTED);
}

TEST_F(TambDiagMngTest, IovMailbox_WordReadsBackFromVf0) {
    constexpr uint16_t kZaltu = 0x0A20;  // a PF with VF mailboxes
    constexpr uint16_t kTula = 0x0A04;   // no mailbox at all
    OpenTxrx(kZaltu, "");
    EXPECT_EQ(Node->Functions.VrexFuncTestIovMailbox, &_VrexTambTestIovMailbox);
    EXPECT_EQ(_VrexTambTestIovMailbox(Node, nullptr, nullptr, nullptr, nullptr, nullptr), KOP_SUCCESS);
    EXPECT_EQ(Model().Peek(0x0800), 0xDEADBEEFu);
    // VF 0 holds its buffer: the PF can neither write nor read.
    OpenTxrx(kZaltu, "");
    Model().Brindo->VfHolds[0] = true;
    EXPECT_EQ(_VrexTambTestIovMailbox(Node, nullptr, nullptr, nullptr, nullptr, nullptr), 0xC86B7014);
    OpenTxrx(kTula, "");
    EXPECT_EQ(_VrexTambTestIovMailbox(Node, nullptr, nullptr, nullptr, nullptr, nullptr), 0xC86B7014);
    EXPECT_EQ(_VrexTambTestIovMailbox(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0xC86B7014);
}

}  // namespace tambdiagmng_test
