// The gigabit diagnostics test table: the filler's slots and the supported-test list over a table of
// adapters, the default loopback mode, the default link settings and the statistics, through the
// diagnostics library's open of the emulated gigabit adapter.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../adapters/module0/tamb_cable.h"
#include "../adapters/module0/tamb_d.h"
#include "../adapters/module0/tamb_d_loop.h"
#include "../adapters/module0/tamb_d_nvm.h"
#include "devices/tamb/tambmodel.h"
#include "emupci.h"
#include "kop.h"
#include "support/tambadapter.h"
#include "support/tambdiagnode.h"
#include "support/testhost.h"
#include "vrex.h"
#include "vrexfeature_i.h"
#include "vrexops.h"

namespace tambdiag_test {

class TambDiagTest : public TambDiagNodeTest {
protected:
    // Opens the gigabit function at 0:3:0.0 (device ID and keys on its line) through the
    // diagnostics library; init flag bit 31 needs the kernel support driver, which is loaded then.
    void OpenNode(uint16_t device, const std::string& keys, uint32_t flags) {
        Open(device, keys, (flags & KOP_INIT_TXRX) != 0, flags);
    }
    std::vector<uint32_t> Supported() {
        uint32_t ids[80] = {};
        uint32_t count = 80;
        EXPECT_EQ(Node->Functions.VrexFuncGetSupportedTests(Node, &count, ids), KOP_SUCCESS);
        return {ids, ids + count};
    }
};

template <typename F>
const void* AsSlot(F f) {
    return reinterpret_cast<const void*>(f);
}

constexpr uint32_t kTxrx = KOP_INIT_TXRX;
constexpr uint32_t kPhyResetCheck = 0x10;  // the open asks MANC whether the PHY may be reset

// Which of the conditioned slots a case fills.
enum Slot : uint32_t {
    kBrindoRegisters = 1 << 0,  // else the pattern test
    kGenericVlan = 1 << 1,
    kClientVlan = 1 << 2,
    kZonq = 1 << 3,
    kFrom66 = 1 << 4,  // wake-up filters, SCTP transmit and receive CRC, RSS
    kTuple = 1 << 5,
    kFlashSecurity = 1 << 6,
    kEee = 1 << 7,
    kTimesync = 1 << 8,
};

struct FillCase {
    const char* Name;
    uint16_t Device;
    const char* Keys;
    uint32_t Flags;
    uint32_t Slots;
    std::vector<uint32_t> Tests;
};

// Offload capabilities (and with them the timesync slots and the offload ids) are known once the
// adapter was opened for transmit and receive.
const FillCase kFillCases[] = {
    // A copper tula port opened without transmit and receive: its media counts as unknown.
    {"tula, media unknown", 0x0A04, "", 0, kZonq, {3, 1, 2, 4, 12, 11, 17, 18, 31, 6}},
    // Opened with transmit and receive, the copper port lists External Loopback and TDR.
    {"tula copper", 0x0A04, "", kTxrx, kZonq, {3, 1, 2, 4, 12, 11, 17, 18, 31, 6, 8, 13}},
    {"tula with its flash", 0x0A04, "flash=spi:0xC224 flash_size=0x200000", KOP_INIT_FLASH, kZonq, {3, 1, 63, 2, 4, 12, 11, 17, 18, 31, 6}},
    // The rimba loopback board lists External Loopback whatever its media (TDR only with a cable test in
    // the table); MAC loopback on MAC id 3.
    {"rimba loopback board", 0x0A8D, "", 0, kZonq, {3, 1, 2, 4, 12, 11, 17, 18, 31, 6, 8, 5}},
    // PHY reset blocked: the list ends after Register, EEPROM and FLASH.
    {"zaltu, PHY reset blocked", 0x0A20, "manc=0x40000", kPhyResetCheck, kBrindoRegisters | kGenericVlan | kZonq,
     {3, 1}},
    {"gormlan", 0x0A16, "", 0, kGenericVlan | kClientVlan | kZonq,
     {3, 1, 2, 4, 12, 11, 17, 18, 31, 6, 5, 19, 22, 20, 21}},
    {"zaltu", 0x0A20, "", 0, kBrindoRegisters | kGenericVlan | kZonq,
     {3, 1, 2, 4, 12, 11, 17, 18, 31, 6, 44, 19, 22, 20, 21, 23, 34, 36}},
    {"pondo copper", 0x0A22, "", kTxrx,
     kBrindoRegisters | kGenericVlan | kZonq | kFrom66 | kTuple | kEee | kTimesync,
     {3, 1, 4, 12, 11, 17, 18, 31, 6, 8, 5, 44, 19, 22, 20, 21, 23, 30, 41, 32, 33, 40, 46, 47, 48}},
    {"yelk", 0x0A24, "", 0, kBrindoRegisters | kGenericVlan | kFrom66 | kFlashSecurity | kEee,
     {3, 1, 2, 4, 12, 11, 17, 18, 31, 6, 5, 44, 19, 22, 20, 21, 33, 40, 46, 48, 49, 50, 55, 51, 52, 54, 53}},
    // Without flash the NVM cannot be tested: no EEPROM id.
    {"yelk without flash", 0x0A24, "flashless=1", 0, kBrindoRegisters | kGenericVlan | kFrom66 | kFlashSecurity | kEee,
     {3, 2, 4, 12, 11, 17, 18, 31, 6, 5, 44, 19, 22, 20, 21, 33, 40, 46, 48, 49, 50, 55, 51, 52, 54, 53}},
    {"tebb", 0x0A25, "", 0, kBrindoRegisters | kGenericVlan | kFrom66 | kEee,
     {3, 2, 4, 12, 11, 17, 18, 31, 6, 5, 44, 19, 22, 20, 21, 33, 40, 46, 48}},
    {"frusk", 0x0A26, "", 0, kBrindoRegisters | kGenericVlan | kFrom66 | kEee,
     {3, 1, 2, 4, 12, 11, 17, 18, 31, 6, 5, 44, 19, 22, 20, 21, 33, 40, 46, 48, 50, 51, 52, 54, 53}},
};

TEST_F(TambDiagTest, Fill_SlotsAndSupportedTestsFollowTheAdapter) {
    for (const FillCase& c : kFillCases) {
        SCOPED_TRACE(c.Name);
        OpenNode(c.Device, c.Keys, c.Flags);
        const VREX_ADAPTER_FUNCTIONS& t = Node->Functions;
        auto has = [&](Slot s) { return (c.Slots & s) != 0; };
        EXPECT_EQ(AsSlot(t.VrexFuncTestAdapterRegisters),
                  has(kBrindoRegisters) ? AsSlot(_VrexBrindoTestAdapterRegisters)
                                        : AsSlot(_VrexTambTestAdapterRegisters));
        const void* vlan = has(kClientVlan)    ? AsSlot(_VrexClientTestVlan)
                           : has(kGenericVlan) ? AsSlot(_VrexGenericTestVlan)
                                               : nullptr;
        EXPECT_EQ(AsSlot(t.VrexFuncTestVlan), vlan);
        EXPECT_EQ(t.VrexFuncTestZonqSupportInHw != nullptr, has(kZonq));
        EXPECT_EQ(t.VrexFuncTestWakeUpFilters != nullptr, has(kFrom66));
        EXPECT_EQ(t.VrexFuncTestSctpTxCrcOffload != nullptr, has(kFrom66));
        EXPECT_EQ(t.VrexFuncTestSctpRxCrcOffload != nullptr, has(kFrom66));
        EXPECT_EQ(t.VrexFuncTestRssOffload != nullptr, has(kFrom66));
        EXPECT_EQ(t.VrexFuncTestTupleOffload != nullptr, has(kTuple));
        EXPECT_EQ(t.VrexFuncTestFlashSecurity != nullptr, has(kFlashSecurity));
        EXPECT_EQ(t.VrexFuncTestEee != nullptr, has(kEee));
        EXPECT_EQ(t.VrexFuncTestTimesyncPrimaryMode != nullptr, has(kTimesync));
        EXPECT_EQ(t.VrexFuncTestTimesyncSecondaryMode != nullptr, has(kTimesync));
        // The operations every gigabit adapter gets.
        EXPECT_EQ(AsSlot(t.VrexFuncGetSupportedTests), AsSlot(_VrexTambGetSupportedTests));
        EXPECT_EQ(AsSlot(t.VrexFuncAdapterSpecificInit), AsSlot(_VrexTambAdapterSpecificInit));
        EXPECT_EQ(AsSlot(t.VrexFuncGetBasicHwStats), AsSlot(_VrexTambGetBasicHwStats));
        EXPECT_NE(t.VrexFuncTestRxFilters, nullptr);
        // Tests not in the table stay empty, and the library answers "Not Implemented" for them.
        EXPECT_EQ(AsSlot(t.VrexFuncLoopback), AsSlot(_VrexTambLoopback));
        EXPECT_EQ(AsSlot(t.VrexFuncExternalLoopbackTest), c.Device == 0x0A26 ? AsSlot(_VrexFruskExternalLoopbackTest)
                                                                             : AsSlot(_VrexTambExternalLoopbackTest));
        // The cases opened for transmit and receive are copper ports: no transceiver loopback.
        EXPECT_EQ(AsSlot(t.VrexFuncTestTcvrLoopback),
                  (c.Flags & kTxrx) != 0 ? nullptr : AsSlot(_VrexTambTestTransceiverLoopback));
        // The EEPROM test wherever the list names it; the shadow-RAM test on the Yelk and Frusk parts.
        const bool eeprom = std::find(c.Tests.begin(), c.Tests.end(), 1u) != c.Tests.end();
        EXPECT_EQ(AsSlot(t.VrexFuncTestEeprom), eeprom ? AsSlot(_VrexTambTestEeprom) : nullptr);
        const bool shadow = c.Device == 0x0A24 || c.Device == 0x0A26;
        EXPECT_EQ(AsSlot(t.VrexFuncTestShadowRam), shadow ? AsSlot(_VrexYelkTestShadowRam) : nullptr);
        // Of the cases, only the copper tula port gets a cable test (tambcable_test.cpp has the others).
        const bool cable = c.Device == 0x0A04 && (c.Flags & kTxrx) != 0;
        EXPECT_EQ(AsSlot(t.VrexFuncGetCableQuality), cable ? AsSlot(_VrexTambM88GetCableQuality) : nullptr);
        uint32_t cable_status = 0;
        uint32_t quality[11] = {};
        if (!cable) {
            EXPECT_EQ(VrexGetCableQuality(Node, &cable_status, quality), KOP_NOT_IMPLEMENTED);
        }
        EXPECT_EQ(Supported(), c.Tests);
    }
}

TEST_F(TambDiagTest, Describe_TheCableRuleThatApplies) {
    struct Case {
        const char* Name;
        uint16_t Device;
        const char* Keys;
        uint32_t Flags;
        VREX_TAMB_CABLE_RULE Rule;
    } cases[] = {
        {"copper, media unknown", 0x0A04, "", 0, VREX_TAMB_CABLE_NOT_COPPER},
        {"fibre", 0x0A44, "", kTxrx, VREX_TAMB_CABLE_NOT_COPPER},
        {"copper tula", 0x0A04, "", kTxrx, VREX_TAMB_CABLE_BY_MAC},
        {"copper dromi (a Sunta-type PHY)", 0x0A0D, "", kTxrx, VREX_TAMB_CABLE_SUNTA},
        {"copper parv", 0x0A09, "", kTxrx, VREX_TAMB_CABLE_BY_PHY},
        {"copper zaltu", 0x0A20, "", kTxrx, VREX_TAMB_CABLE_BY_PHY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        OpenNode(c.Device, c.Keys, c.Flags);
        EXPECT_EQ(_VrexTambDescribe(Node).Cable, c.Rule);
    }
}

TEST_F(TambDiagTest, Fill_EverySlotIsDecidedAgain_AStaleSlotIsCleared) {
    OpenNode(0x0A04, "", 0);
    Node->Functions.VrexFuncVerifyNvmAutoload = [](VREX_ADAPTER_NODE*, int32_t*) -> uint32_t { return 0; };
    Node->Functions.VrexFuncTestFlashSecurity = _VrexGenericTestFlashSecurity;
    ASSERT_EQ(_VrexTambInitAdapterFunctions(Node), KOP_SUCCESS);
    EXPECT_EQ(Node->Functions.VrexFuncVerifyNvmAutoload, nullptr);
    EXPECT_EQ(Node->Functions.VrexFuncTestFlashSecurity, nullptr);
    EXPECT_NE(Node->Functions.VrexFuncGetSupportedTests, nullptr);
    EXPECT_EQ(_VrexTambInitAdapterFunctions(nullptr), KOP_INVALID_PARAMETER);
}

TEST_F(TambDiagTest, SupportedTests_SmallRoomGetsTheFirstIdsAndTheFullCount) {
    OpenNode(0x0A04, "", 0);
    const uint32_t full = static_cast<uint32_t>(Supported().size());
    uint32_t ids[2] = {0, 0xAAAA};
    uint32_t count = 1;
    EXPECT_EQ(Node->Functions.VrexFuncGetSupportedTests(Node, &count, ids), KOP_NOT_ENOUGH_SPACE);
    EXPECT_EQ(count, full);
    EXPECT_EQ(ids[0], 3u);
    EXPECT_EQ(ids[1], 0xAAAAu);  // nothing past the room
    count = 0;
    EXPECT_EQ(Node->Functions.VrexFuncGetSupportedTests(Node, &count, nullptr), KOP_NOT_ENOUGH_SPACE);
    EXPECT_EQ(count, full);
    EXPECT_TRUE(VrexIsTestSupported(Node, 3));
    EXPECT_FALSE(VrexIsTestSupported(Node, 5));  // no MAC loopback on the tula group
}

TEST_F(TambDiagTest, SupportedTests_OmvNeedsTheBoardItsFlashNvmAndTheEepromBits) {
    struct Case {
        uint16_t Device;
        const char* Keys;
        bool Omv;
    } cases[] = {
        {0x0A8E, "nvm=flash", true},
        {0x0A10, "nvm=flash", false},  // another kesso
        {0x0A8E, "", false},            // NVM in an EEPROM
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Device);
        OpenNode(c.Device, c.Keys, KOP_INIT_EEPROM | KOP_INIT_FLASH);
        uint16_t word = 0;
        ASSERT_EQ(KopReadEeprom16(Node->Handle, 0x10, &word), KOP_SUCCESS);
        ASSERT_EQ(KopWriteEeprom16(Node->Handle, 0x10, static_cast<uint16_t>(word | 0xC)), KOP_SUCCESS);
        const std::vector<uint32_t> tests = Supported();
        EXPECT_EQ(std::count(tests.begin(), tests.end(), 0x10u), c.Omv ? 1 : 0);
        ASSERT_EQ(KopWriteEeprom16(Node->Handle, 0x10, static_cast<uint16_t>(word & ~0x4)), KOP_SUCCESS);
        const std::vector<uint32_t> without = Supported();
        EXPECT_EQ(std::count(without.begin(), without.end(), 0x10u), 0);
    }
}

TEST_F(TambDiagTest, AdapterSpecificInit_DefaultLoopbackMode) {
    struct Case {
        const char* Name;
        uint16_t Device;
        uint32_t Flags;
        uint32_t Mode;
    } cases[] = {
        {"not opened for traffic", 0x0A04, 0, 2},
        {"copper", 0x0A04, kTxrx, 2},
        {"fibre", 0x0A44, kTxrx, 3},
        {"fibre on MAC id 8", 0x0A45, kTxrx, 2},
        {"gormlan", 0x0A16, 0, 1},
        {"gormlan for traffic", 0x0A16, kTxrx, 1},
        {"the special set-up device", 0x0A52, 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        OpenNode(c.Device, "", c.Flags);
        EXPECT_EQ(Node->DefaultLoopbackMode, c.Mode);
    }
    EXPECT_EQ(_VrexTambAdapterSpecificInit(nullptr, 0), KOP_INVALID_PARAMETER);
}

TEST_F(TambDiagTest, DefaultLinkSettings_AdvertiseUpTo1GbOr2500OnFrusk) {
    for (const auto& [device, speeds] : {std::pair<uint16_t, uint32_t>{0x0A04, 0x2F}, {0x0A26, 0xAF}}) {
        SCOPED_TRACE(device);
        OpenNode(device, "", 0);
        KOP_LINK_SETTINGS s{};
        s.LoopbackMode = 7;
        ASSERT_EQ(Node->Functions.VrexFuncGetDefaultLinkSettings(Node, &s), KOP_SUCCESS);
        EXPECT_EQ(s.AutoNegEnabled, 1);
        EXPECT_EQ(s.AutoNegAdvertisedSpeedDuplex, speeds);
        EXPECT_EQ(s.AutoNegAdvertisedFlowControl, 1u);
        EXPECT_EQ(s.ForcedSpeedDuplex, 0u);
        EXPECT_EQ(s.LoopbackMode, 0u);
    }
}

TEST_F(TambDiagTest, Statistics_ReadTheFamilyRecordsCounters) {
    OpenNode(0x0A04, "", 0);
    ASSERT_NE(Node->HwStatistics, nullptr);
    emu::EmuTambModel& model = Model();
    // Statistics registers take a write as their count; the family record keeps 0x4008 at position 2
    // and 0x4010 at position 4.
    const std::pair<uint32_t, uint32_t> counts[] = {{0x40F0, 50}, {0x4000, 1},  {0x4008, 2},  {0x4074, 26},
                                                    {0x4080, 29}, {0x40D0, 42}, {0x40D4, 43}, {0x4010, 4},
                                                    {0x40C0, 400}, {0x40C8, 410}};
    for (const auto& [reg, value] : counts) model.WriteDword(reg, value);
    uint64_t basic[7] = {};
    ASSERT_EQ(VrexGetBasicHwStats(Node, basic), KOP_SUCCESS);
    EXPECT_EQ(std::vector<uint64_t>(basic, basic + 7), (std::vector<uint64_t>{50, 1, 2, 26, 29, 42, 43}));
    uint64_t ieee[3] = {};
    ASSERT_EQ(Node->Functions.VrexFuncGetIeeeStats(Node, ieee), KOP_SUCCESS);
    EXPECT_EQ(std::vector<uint64_t>(ieee, ieee + 3), (std::vector<uint64_t>{26, 1, 4}));
    uint64_t bytes = 0;
    ASSERT_EQ(Node->Functions.VrexFuncGetTotalBytesReceived(Node, &bytes), KOP_SUCCESS);
    EXPECT_EQ(bytes, 400u);
    ASSERT_EQ(Node->Functions.VrexFuncGetTotalBytesTransmitted(Node, &bytes), KOP_SUCCESS);
    EXPECT_EQ(bytes, 410u);
    model.WriteDword(0x40D4, 5);
    ASSERT_EQ(Node->Functions.VrexFuncUpdateTxStats(Node, nullptr, 0, 0), KOP_SUCCESS);
    EXPECT_EQ(Node->Statistics.PacketsSent, 48u);

    // Without the buffer the IEEE statistics fail and the basic ones stop.
    KOP_FREE(Node->HwStatistics);
    Node->HwStatistics = nullptr;
    EXPECT_EQ(Node->Functions.VrexFuncGetIeeeStats(Node, ieee), KOP_RESOURCE_ALLOCATION_FAILED);
    EXPECT_EQ(VrexGetBasicHwStats(Node, basic), VREX_OPERATOR_TERMINATION);
    EXPECT_EQ(_VrexTambAllocateHwStats(nullptr), KOP_INVALID_PARAMETER);
    // A node without a gigabit family state has no byte counters.
    VREX_ADAPTER_NODE other{};
    EXPECT_EQ(_VrexTambGetTotalBytesReceived(&other, &bytes), KOP_INVALID_PARAMETER);
}

}  // namespace tambdiag_test
