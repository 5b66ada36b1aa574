// The 10G family's diagnostics test table, driven through the diagnostics library's open of an
// emulated 10G adapter ("model=dravo"): the slots each generation, VF, capability and PHY gets, the
// list of supported tests, the default loopback mode and link settings, the statistics glue and the
// newest generation's responder.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../adapters/module3/dravo_d.h"
#include "../adapters/module3/dravo_d_cable.h"
#include "../adapters/module3/dravo_d_irq.h"
#include "../adapters/module3/dravo_d_ofl.h"
#include "../adapters/module3/dravo_d_loop.h"
#include "../adapters/module3/dravo_i.h"
#include "../adapters/module3/dravo_phy.h"
#include "devices/dravo/dravomodel.h"
#include "devices/dravo/dravoruvik.h"
#include "devices/halv/halvstate.h"
#include "kop.h"
#include "kopdeviceids.h"
#include "support/dravomodule.h"
#include "support/vrexfamilynode.h"
#include "vrex.h"
#include "vrexengine_i.h"
#include "vrexfeature_i.h"
#include "vrexops.h"
#include "vrexpeer_i.h"

namespace dravodiag_test {

namespace {

// Device ids that Open hands to the emulated function; the MAC type code follows from them, for
// example 0x3010 opens as 0x30001 and 0x30A1 as 0x30007.
constexpr uint16_t kOlvan = 0x3010, kNerit = 0x3027, kTovik = 0x3042, kTovikCopper = 0x3040, kSarvo = 0x3062;
constexpr uint16_t kOlvanCopper = 0x3016;
constexpr uint16_t kSarvoEmX = 0x3070, kSarvoEmA = 0x3080, kRuvik = 0x30A1, kTovikVf = 0x3048;
// Goes straight to _VrexDravoAdapterSpecificInit and not to Open; with it kTovik's default
// loopback mode is 1 instead of 3.
constexpr uint32_t kPhyInitFlag = 0x80000000;
constexpr uint32_t kPhyResetCheck = 0x10;  // the open asks for the manageability veto check
// Ids as they stand in the list that VrexFuncGetSupportedTests fills; the PHY loopback id is also
// the one used to run that test.
constexpr uint32_t kTestPhyLoopback = 6, kTestExternalLoopback = 8, kTestTimeSync = 30;

// The line of the emulated function at 0:3:0.0.
struct DravoDiagLine : DravoModuleTest {
    using DravoModuleTest::FunctionLine;
    using DravoModuleTest::ModuleOpen;
};

// Fixture for one open diagnostics node at a time. Cases that loop over devices call TearDown
// before each Open, the first one included, and gtest calls it again at the end, so TearDown has
// to cope with a node that was never opened as well as with an open one.
class DravoDiagTest : public VrexFamilyNodeTest {
protected:
    // The device goes into the function line, while keys set up the emulated adapter's condition
    // and flags choose what the open initializes. The default flags leave out VREX_INIT_TXRX,
    // which the alarm and cable-quality cases pass themselves.
    void Open(uint16_t device, uint32_t flags = KOP_INIT_FLASH, const std::string& keys = "") {
        DravoDiagLine::ModuleOpen open;
        open.Device = device;
        OpenNode(DravoDiagLine::FunctionLine(open), keys, flags);
    }
    // Looked up through the current Node on each call, so it follows a reopened adapter. A pointer
    // kept from before a TearDown must not be used.
    KopDravoFamilyState* State() { return _KopDravoGetFamilyState(Node->Handle); }
    // The count comes back equal to the room offered, not as the number of ids, so the end of the
    // list is found by dropping trailing zeros. That needs the zero-filled vector: 19 ids in a
    // room of 64 leave 45 zeros to drop. A list longer than the room would be cut without notice.
    std::vector<uint32_t> Supported(uint32_t room = 64) {
        std::vector<uint32_t> ids(room, 0);
        uint32_t count = room;
        EXPECT_EQ(Node->Functions.VrexFuncGetSupportedTests(Node, &count, ids.data()), KOP_SUCCESS);
        EXPECT_EQ(count, room);
        while (!ids.empty() && ids.back() == 0) ids.pop_back();
        return ids;
    }
    static bool Lists(const std::vector<uint32_t>& ids, uint32_t id) {
        return std::find(ids.begin(), ids.end(), id) != ids.end();
    }
};

// ---- the table ----

TEST_F(DravoDiagTest, Table_SlotsFollowTheMacTypeCode) {
    // One row per MAC type code. NeritOnward and SarvoOnward also hold for the VF row, whose code
    // 0x30064 lies above the others, so the VF gets the later generations' slots although its
    // device belongs to Tovik.
    const struct {
        uint16_t Device;
        uint64_t MacType;
        bool RuvikResponder, GenericDce, NeritOnward, BcnTx, Tuple, GenericTimeSyncHw, SarvoOnward;
    } cases[] = {
        {kOlvan, 0x30001, false, true, false, false, false, false, false},
        {kNerit, 0x30002, false, false, true, true, true, true, false},
        {kTovik, 0x30003, false, false, true, true, true, true, false},
        {kSarvo, 0x30004, false, false, true, true, false, false, true},
        {kSarvoEmX, 0x30005, false, false, true, true, false, false, true},
        {kSarvoEmA, 0x30006, false, false, true, false, false, false, true},
        {kRuvik, 0x30007, true, false, true, false, false, false, true},
        {kTovikVf, 0x30064, false, false, true, false, false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.Device);
        TearDown();
        Open(c.Device);
        // The expectations below are derived from the code in the row, so a device that opens as
        // another type ends the whole test here instead of giving a string of misleading failures.
        ASSERT_EQ(KopGetMacType(Node->Handle), c.MacType);
        const VREX_ADAPTER_FUNCTIONS& t = Node->Functions;
        EXPECT_EQ(t.VrexFuncGetSupportedTests, _VrexDravoGetSupportedTests);
        EXPECT_EQ(t.VrexFuncAdapterSpecificInit, _VrexDravoAdapterSpecificInit);
        EXPECT_EQ(t.VrexFuncTransmitAndReceiveSamePacket, _VrexGenericTransmitAndReceiveSamePacket);
        // The two comparisons together pin the slot to exactly one of the two responders; an empty
        // slot or a third function fails one of them.
        EXPECT_EQ(t.VrexFuncTestResponder == _VrexRuvikTestResponder, c.RuvikResponder);
        EXPECT_EQ(t.VrexFuncTestResponder == _VrexGenericTestResponder, !c.RuvikResponder);
        // A false here only says that the slot does not hold the generic function; it may be empty
        // or hold another one. The same goes for GenericTimeSyncHw, while the comparisons with
        // nullptr tell filled from empty.
        EXPECT_EQ(t.VrexFuncTestDceArbiters == _VrexGenericTestDceArbiters, c.GenericDce);
        EXPECT_EQ(t.VrexFuncTestBcnRx != nullptr, c.NeritOnward);
        EXPECT_EQ(t.VrexFuncTestIpSecOffload != nullptr, c.NeritOnward);
        EXPECT_EQ(t.VrexFuncTestIov != nullptr, c.NeritOnward);
        EXPECT_EQ(t.VrexFuncTestBcnTx != nullptr, c.BcnTx);
        EXPECT_EQ(t.VrexFuncTestTupleOffload != nullptr, c.Tuple);
        EXPECT_EQ(t.VrexFuncTestTimeSyncSupportinHw == _VrexGenericTestTimeSyncSupportinHw, c.GenericTimeSyncHw);
        EXPECT_EQ(t.VrexFuncTestVxlanOffload != nullptr, c.SarvoOnward);
        // Only the first two codes have a register test of their own; every later row, the VF
        // included, shares Tovik's.
        const auto registers = c.MacType == 0x30001   ? _VrexDravoTestAdapterRegisters
                               : c.MacType == 0x30002 ? _VrexDravoNeritTestAdapterRegisters
                                                      : _VrexDravoTovikTestAdapterRegisters;
        EXPECT_EQ(t.VrexFuncTestAdapterRegisters, registers);
        // A comparison by order, so 0x30064 passes as well and the VF is expected to have the
        // shadow RAM test.
        EXPECT_EQ(t.VrexFuncTestShadowRam != nullptr, c.MacType >= 0x30003);
        EXPECT_EQ(t.VrexFuncTestEcc != nullptr, c.NeritOnward);
        EXPECT_EQ(t.VrexFuncVerifyNvmAutoload != nullptr, c.MacType == 0x30005);
        EXPECT_EQ(t.VrexFuncTestEeprom, _VrexDravoTestEeprom);
        EXPECT_EQ(t.VrexFuncTestFifo, _VrexDravoTestFifo);
        EXPECT_EQ(t.VrexFuncTestMemoryShorts, _VrexDravoTestMemoryShorts);
        EXPECT_EQ(t.VrexFuncTestAdapterInterrupt, _VrexDravoTestAdapterInterrupt);
        EXPECT_EQ(t.VrexFuncTestMultipleRxQueues,
                  c.MacType == 0x30001 ? _VrexDravoTestMultipleRxQueues : _VrexNeritTestMultipleRxQueues);
        EXPECT_EQ(t.VrexFuncLoopback, _VrexDravoLoopback);
        EXPECT_EQ(t.VrexFuncTestTcvrLoopback, _VrexDravoTestTransceiverLoopback);
        EXPECT_EQ(t.VrexFuncExternalLoopbackTest, _VrexDravoExternalLoopbackTest);
    }
}

// The stop flag of a running test: its progress callback ends the run at once.
int32_t* g_stop = nullptr;
// Sets the flag through g_stop since the context is not used. With g_stop null the call does
// nothing, so a run must set g_stop first for the stop to take effect.
void StopAtOnce(void* /*context*/) {
    if (g_stop != nullptr) *g_stop = 1;
}

// The table as a plain open leaves it, by device kind: the hardware alarm answers from the adapter
// (cool and hot) where the family gives it, and PHY loopback never answers Not Implemented where the
// supported-test list names it (its run is stopped at its first progress report: only whether it
// answers matters here).
TEST_F(DravoDiagTest, OpenedTable_AlarmAndListedPhyLoopbackAnswerFromTheAdapter) {
    // Rows with the same answer in Cool and Hot are devices without an alarm of their own: the
    // overheating keys must not change what they return.
    const struct {
        const char* Name;
        uint16_t Device;
        const char* HotKeys;
        uint32_t Cool, Hot;  // the alarm's answers
    } cases[] = {
        {"Tovik 10GBASE-T", kTovikCopper, "overtemp=1 fwsm=1", KOP_SUCCESS,
         VREX_ADAPTER_OVERHEATED_RESTART_COMPUTER_REPLACE},
        {"SarvoEM_a 1G copper", 0x3089, "fw_phy_overtemp=1", KOP_SUCCESS,
         VREX_ADAPTER_OVERHEATED_RESTART_COMPUTER_REPLACE},
        {"olvan copper with a fan", KOP_DRAVO_DEVICE_DIAG_FAN, "fan=failed", KOP_SUCCESS, VREX_ONBOARD_FAN_HAS_FAILED},
        {"olvan copper without a sensor", 0x3017, "overtemp=1 fwsm=1", KOP_NOT_IMPLEMENTED, KOP_NOT_IMPLEMENTED},
        {"SarvoEM_x KR", kSarvoEmX, "overtemp=1 fwsm=1", KOP_NOT_IMPLEMENTED, KOP_NOT_IMPLEMENTED},
    };
    for (const auto& c : cases) {
        // Each device is opened twice, since the keys that make it hot are given at open. The cool
        // pass opens with no keys.
        for (const bool hot : {false, true}) {
            SCOPED_TRACE(std::string(c.Name) + (hot ? " hot" : " cool"));
            TearDown();
            Open(c.Device, VREX_INIT_TXRX | KOP_INIT_EEPROM | KOP_INIT_FLASH, hot ? c.HotKeys : "");
            EXPECT_EQ(VrexCheckHwAlarm(Node), hot ? c.Hot : c.Cool);
            // The loopback part runs on the cool adapter only, and only where the list names the
            // test. A device that does not list it is passed over without a check.
            if (hot || !VrexIsTestSupported(Node, kTestPhyLoopback)) continue;
            int32_t stop = 0;
            // g_stop points at a local of this iteration, so it is set just before the run and
            // cleared right after it; left set, it would dangle once the block ends.
            g_stop = &stop;
            EXPECT_NE(VrexPerformDiagnosticTest(Node, StopAtOnce, 1, kTestPhyLoopback, &stop, nullptr, 0),
                      KOP_NOT_IMPLEMENTED);
            g_stop = nullptr;
        }
    }
}

TEST_F(DravoDiagTest, Table_EveryFillSetsOrClearsEachSlot) {
    Open(kNerit);
    // Slots a Nerit adapter leaves empty, filled by an earlier fill of another table.
    std::memset(static_cast<void*>(&Node->Functions), 0xA5, sizeof(Node->Functions));
    // Between the memset and this call each slot holds a garbage pointer, so nothing may be called
    // through the table. A slot that the fill skipped would keep its 0xA5 bytes and fail the
    // nullptr checks that follow.
    ASSERT_EQ(_VrexDravoInitAdapterFunctions(Node), KOP_SUCCESS);
    EXPECT_EQ(Node->Functions.VrexFuncTestVxlanOffload, nullptr);
    EXPECT_EQ(Node->Functions.VrexFuncTdrTest, nullptr);
    EXPECT_NE(Node->Functions.VrexFuncTestBcnTx, nullptr);
    EXPECT_EQ(_VrexDravoInitAdapterFunctions(nullptr), KOP_INVALID_PARAMETER);
}

// The cable-quality test by the PHY the open identifies (the kind's PHY type in the comment), with
// and without the PHY flag.
TEST_F(DravoDiagTest, Table_CableQualityFollowsThePhyType) {
    using CableTest = uint32_t (*)(VREX_ADAPTER_NODE*, uint32_t*, void*);
    // A null Expected means that the slot stays empty. The first and last rows open the same
    // copper device, so the difference between them comes from the flag alone.
    const struct {
        uint16_t Device;
        bool PhyFlag;
        CableTest Expected;
    } cases[] = {
        {kOlvanCopper, true, _VrexDravoGetCableQuality},               // 2, tn
        {kTovikCopper, true, _VrexDravoGetCableQualityAq},             // 3, copper_t
        {0x3075, true, _VrexDravoGetCableQualityAq},                   // 7, ext_t
        {kSarvoEmX, true, _VrexDravoGetCableQualitySerialLink},        // 4, kr: a serial layer
        {0x3076, true, nullptr},                                       // 8, ext_1g_t
        {kOlvanCopper, false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.Device << " " << c.PhyFlag);
        TearDown();
        // KOP_INIT_FLASH is in both choices, so VREX_INIT_TXRX is the only thing that PhyFlag
        // changes.
        Open(c.Device, c.PhyFlag ? VREX_INIT_TXRX | KOP_INIT_FLASH : KOP_INIT_FLASH);
        EXPECT_EQ(Node->Functions.VrexFuncGetCableQuality, c.Expected);
    }
}

// The mask 0x8010000 holds two capability bits, 0x8000000 and 0x10000. They are set and cleared
// together here, so the case does not show what one of them alone would give.
TEST_F(DravoDiagTest, Table_TimesyncTestsFollowTheOffloadCapabilities) {
    for (const bool capable : {false, true}) {
        TearDown();
        Open(kTovik);
        if (capable) Node->Handle->OffloadCapabilities |= 0x8010000;
        else Node->Handle->OffloadCapabilities &= ~0x8010000u;
        // The open filled the table from the capabilities it found, so the table has to be filled
        // again before the edited bits can show in the slots.
        ASSERT_EQ(_VrexDravoInitAdapterFunctions(Node), KOP_SUCCESS);
        EXPECT_EQ(Node->Functions.VrexFuncTestTimesyncPrimaryMode != nullptr, capable);
        EXPECT_EQ(Node->Functions.VrexFuncTestTimesyncSecondaryMode != nullptr, capable);
    }
}

// ---- supported tests ----

TEST_F(DravoDiagTest, Supported_FourAskedOnAFlashAdapterGiveTheFirstFour) {
    // The list for this device is far longer than four, so this shows that the fill stops at the
    // room given and keeps the order: 63, 1, 3, 4 is also how the full list in the next case
    // begins.
    Open(kTovik);
    uint32_t ids[4] = {};
    uint32_t count = 4;
    EXPECT_EQ(Node->Functions.VrexFuncGetSupportedTests(Node, &count, ids), KOP_SUCCESS);
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(std::vector<uint32_t>(ids, ids + 4), (std::vector<uint32_t>{63, 1, 3, 4}));
    // With a count of zero nothing is written, so a null id array is accepted; a null count is
    // refused even with a valid array.
    uint32_t none = 0;
    EXPECT_EQ(Node->Functions.VrexFuncGetSupportedTests(Node, &none, nullptr), KOP_SUCCESS);
    EXPECT_EQ(Node->Functions.VrexFuncGetSupportedTests(Node, nullptr, ids), KOP_INVALID_PARAMETER);
}

TEST_F(DravoDiagTest, Supported_ListsByGeneration) {
    // The vectors are compared element by element, so an entry in the wrong place fails just as a
    // missing one does. For example, kTovik's list is kNerit's with 6 put in after 8 and 49 added
    // at the end.
    const struct {
        uint16_t Device;
        std::vector<uint32_t> Ids;
    } cases[] = {
        // No flash window; a fiber port lists the external loopback.
        {kOlvan, {1, 3, 4, 12, 5, 8, 11, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 31, 44}},
        {kNerit, {63, 1, 3, 4, 12, 5, 8, 2, 11, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 31, 44, 32, 33, 34, 36, 37,
                  39, 28, 29, 27, 41, 40, 45, 46}},
        // Copper media: PHY loopback too.
        {kTovik, {63, 1, 3, 4, 12, 5, 8, 6, 2, 11, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 31, 44, 32, 33, 34, 36,
                  37, 39, 28, 29, 27, 41, 40, 45, 46, 49}},
        // A KR backplane: PHY loopback after the later generations' entries, then NVM autoload. No NVM
        // security (55): the table has no such test.
        {kSarvoEmX, {1, 3, 4, 12, 5, 2, 11, 17, 18, 19, 20, 21, 22, 23, 25, 26, 31, 44, 33, 34, 36, 37, 39, 41, 40,
                     45, 46, 49, 50, 57, 58, 59, 60, 6, 64}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.Device);
        TearDown();
        Open(c.Device);
        std::vector<uint32_t> ids = Supported();
        // The time-sync entry follows the offload capabilities (its own case below).
        if (!ids.empty() && ids.back() == kTestTimeSync) ids.pop_back();
        EXPECT_EQ(ids, c.Ids);
    }
}

// The embedded designs by the PHY the list identifies (its type in the comment): external loopback
// for the external PHYs, PHY loopback for copper media and for the KR and KX4 PHYs of SarvoEM_x.
TEST_F(DravoDiagTest, Supported_PhyTypeDecidesTheLoopbackEntries) {
    // PhyLoopbacks is a count and not a flag, so an id listed twice fails too. The first and last
    // rows have the same PHY type but different results, which shows that the MAC type has a say
    // as well.
    const struct {
        uint16_t Device;
        bool External;
        uint32_t PhyLoopbacks;
    } cases[] = {
        {kSarvoEmX, false, 1},  // 4, kr
        {0x3072, false, 1},     // 5, kx4
        {0x3073, false, 0},     // 6
        {0x3075, true, 1},      // 7, ext_t on copper media
        {0x3076, true, 0},      // 8, ext_1g_t
        {0x3089, true, 1},      // 28, fw on copper media
        {kSarvoEmA, false, 0},  // 4, kr: not on SarvoEM_a
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.Device);
        TearDown();
        Open(c.Device);
        const std::vector<uint32_t> ids = Supported();
        EXPECT_EQ(Lists(ids, kTestExternalLoopback), c.External);
        EXPECT_EQ(std::count(ids.begin(), ids.end(), kTestPhyLoopback), c.PhyLoopbacks);
    }
}

TEST_F(DravoDiagTest, Supported_PhyLoopbackNeedsCopperMediaWithoutFpgaBuild) {
    const struct {
        uint32_t PhyType;
        bool Fpga;
        bool PhyLoopback;
    } cases[] = {
        {dravo_phy_copper_t, false, true},
        {dravo_phy_copper_t, true, false},
        {dravo_phy_ext_1g_t, false, false},
    };
    Open(kTovikCopper);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.PhyType << " " << c.Fpga);
        // The fields are changed on the open adapter without a new open or a table fill, because
        // the list is worked out from the state at each call. With copper_t the entry is there,
        // and setting fpga_device alone takes it away.
        State()->hw.phy.type = c.PhyType;
        State()->hw.mac.fpga_device = c.Fpga;
        EXPECT_EQ(Lists(Supported(), kTestPhyLoopback), c.PhyLoopback);
    }
}

TEST_F(DravoDiagTest, Supported_BlockedPhyResetListsEepromAndRegisterOnly) {
    // Both halves are needed: the flag asks for the check and the key makes the adapter report the
    // veto. Even id 63, which otherwise heads this device's list, is gone.
    Open(kTovik, KOP_INIT_FLASH | kPhyResetCheck, "mng_veto=1");
    EXPECT_EQ(Supported(), (std::vector<uint32_t>{1, 3}));
}

TEST_F(DravoDiagTest, Supported_DeviceIdsLeftToTheFamily) {
    // The last two rows are the two ids of a pair that differ in bit 0. There the time-sync test
    // is listed too and still has to come before PHY loopback, which is the final entry.
    const struct {
        uint16_t Device;
        bool External, TimeSync;
        uint32_t LastPhyLoopback;  // 1: PHY loopback is the last entry
    } cases[] = {
        {KOP_DRAVO_DEVICE_DIAG_EXTERNAL_LOOPBACK, true, true, 0},
        {KOP_DRAVO_DEVICE_DIAG_NO_TIME_SYNC[0], false, false, 0},
        {KOP_DRAVO_DEVICE_DIAG_NO_TIME_SYNC[1], false, false, 0},
        {KOP_DRAVO_DEVICE_DIAG_PHY_LOOPBACK_PAIR, false, true, 1},
        {KOP_DRAVO_DEVICE_DIAG_PHY_LOOPBACK_PAIR | 1, false, true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.Device);
        TearDown();
        Open(c.Device);
        // Sets the capability on every device, so a missing time-sync entry comes from the device
        // id and not from an adapter that lacks the feature.
        Node->Handle->OffloadCapabilities |= 0x10000;
        // Overwrites the PHY type left by the open, so that the row does not lean on it.
        State()->hw.phy.type = dravo_phy_unknown;
        const std::vector<uint32_t> ids = Supported();
        // Only presence is checked: a row with External false says nothing about whether the entry
        // is listed.
        if (c.External) {
            EXPECT_TRUE(Lists(ids, kTestExternalLoopback));
        }
        EXPECT_EQ(Lists(ids, kTestTimeSync), c.TimeSync);
        // Calling back() on an empty vector is undefined, so an empty list has to end the test
        // before the next check.
        ASSERT_FALSE(ids.empty());
        EXPECT_EQ(ids.back() == kTestPhyLoopback, c.LastPhyLoopback == 1);
    }
}

// ---- default loopback mode, link settings ----

TEST_F(DravoDiagTest, SpecificInit_DefaultLoopbackMode) {
    // Flags are those of the init call; the open itself uses the fixture's default. The two kTovik
    // rows differ only in the flag and move from mode 3 to mode 1.
    const struct {
        uint16_t Device;
        uint32_t Flags;
        uint32_t Mode;
    } cases[] = {
        {kNerit, 0, 3},
        {kTovik, 0, 3},
        {kTovik, kPhyInitFlag, 1},
        {kSarvoEmX, kPhyInitFlag, 1},
        {kOlvan, kPhyInitFlag, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.Device << " " << c.Flags);
        TearDown();
        Open(c.Device);
        EXPECT_EQ(_VrexDravoAdapterSpecificInit(Node, c.Flags), KOP_SUCCESS);
        EXPECT_EQ(Node->DefaultLoopbackMode, c.Mode);
    }
}

TEST_F(DravoDiagTest, SpecificInit_PhyLoopbackListedMakesItTheDefault) {
    Open(kOlvanCopper);
    // Mode 2 is expected only because PHY loopback is listed, so the case stops if it is not. The
    // fiber kOlvan gets mode 1 from the same flag in the table above.
    ASSERT_TRUE(VrexIsTestSupported(Node, kTestPhyLoopback));
    EXPECT_EQ(_VrexDravoAdapterSpecificInit(Node, kPhyInitFlag), KOP_SUCCESS);
    EXPECT_EQ(Node->DefaultLoopbackMode, 2u);
}

TEST_F(DravoDiagTest, LinkSettings_AutoNegotiationFromTheCapabilities) {
    const struct {
        uint16_t Device;
        bool AutoNeg;
    } cases[] = {{kTovikCopper, true}, {kOlvan, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.Device);
        TearDown();
        Open(c.Device);
        KOP_LINK_SETTINGS settings{};
        // These two fields start out non-zero, so the zeros checked below prove that the call
        // clears them rather than leaving the caller's values.
        settings.FamilyFlag = 1;
        settings.LoopbackMode = 4;
        ASSERT_EQ(_VrexDravoGetDefaultLinkSettings(Node, &settings), KOP_SUCCESS);
        EXPECT_EQ(settings.Size, 36u);
        EXPECT_EQ(settings.FamilyFlag, 0);
        EXPECT_EQ(settings.LoopbackMode, 0u);
        EXPECT_EQ(settings.AutoNegAdvertisedFlowControl, 0u);
        // Exactly one of the two speed fields is filled: the advertised one with auto-negotiation
        // on, the forced one with it off.
        EXPECT_EQ(settings.AutoNegEnabled, c.AutoNeg ? 1 : 0);
        EXPECT_EQ(settings.AutoNegAdvertisedSpeedDuplex != 0, c.AutoNeg);
        EXPECT_EQ(settings.ForcedSpeedDuplex != 0, !c.AutoNeg);
    }
}

// ---- statistics ----

TEST_F(DravoDiagTest, Statistics_CountersComeFromTheFamilyBlock) {
    Open(kTovik);
    uint64_t* block = State()->statistics;
    // Gives each counter its own value, so a read from the wrong index shows: word 58 holds 1058
    // and word 81 holds 1081.
    for (uint32_t i = 0; i < KOP_DRAVO_STATISTICS_WORDS; ++i) block[i] = 1000 + i;
    uint64_t basic[7] = {};
    // No buffer: the statistics cannot be read.
    KOP_FREE(Node->HwStatistics);
    // The freed buffer must not stay reachable through the node; a null pointer is what makes the
    // next read report that there is no buffer.
    Node->HwStatistics = nullptr;
    EXPECT_EQ(_VrexDravoGetBasicHwStats(Node, basic), VREX_OPERATOR_TERMINATION);
    ASSERT_EQ(_VrexDravoAllocateHwStats(Node), KOP_SUCCESS);
    ASSERT_NE(Node->HwStatistics, nullptr);
    ASSERT_EQ(_VrexDravoGetBasicHwStats(Node, basic), KOP_SUCCESS);
    // The idle adapter's clear-on-read registers add nothing but what the queue code counts.
    block = static_cast<uint64_t*>(Node->HwStatistics);
    // From here block is the node's own buffer and no longer the family's array, so these lines
    // check which word feeds each result. The third is a sum: 1001 + 1002 = 2003 if the registers
    // add nothing.
    EXPECT_EQ(basic[0], block[4]);
    EXPECT_EQ(basic[1], block[0]);
    EXPECT_EQ(basic[2], block[1] + block[2]);
    EXPECT_EQ(basic[3], block[58]);
    EXPECT_EQ(basic[4], block[61]);
    EXPECT_EQ(basic[5], block[80]);
    EXPECT_EQ(basic[6], block[81]);
    // The checks above compare against the node's buffer only. This fixed value, 1000 + 58, ties
    // that buffer to the numbers written into the family's block.
    EXPECT_EQ(basic[3], 1058u);
    EXPECT_EQ(_VrexDravoGetBasicHwStats(Node, nullptr), KOP_INVALID_PARAMETER);

    // The 77 marks the one field that the call has to leave alone; it is checked below to be
    // unchanged.
    uint64_t ieee[6] = {0, 0, 0, 77, 0, 0};
    ASSERT_EQ(_VrexDravoGetIeeeStats(Node, ieee), KOP_SUCCESS);
    const uint64_t* now = State()->statistics;
    uint64_t missed = 0;
    // Eight words, 5 to 12, add up to the missed count. With the starting values that is 1005 +
    // ... + 1012 = 8068, before anything the registers add.
    for (uint32_t i = 5; i <= 12; ++i) missed += now[i];
    EXPECT_EQ(ieee[0], now[58]);
    EXPECT_EQ(ieee[1], now[0]);
    EXPECT_EQ(ieee[2], missed);
    EXPECT_EQ(ieee[3], 77u);
    EXPECT_EQ(ieee[4], now[0] + now[1] + now[2] + now[73]);
    EXPECT_EQ(ieee[5], now[80]);

    uint64_t bytes = 0;
    EXPECT_EQ(_VrexDravoGetTotalBytesReceived(Node, &bytes), KOP_SUCCESS);
    EXPECT_EQ(bytes, now[62]);
    EXPECT_EQ(_VrexDravoGetTotalBytesTransmitted(Node, &bytes), KOP_SUCCESS);
    EXPECT_EQ(bytes, now[63]);
    // Even with no packet data and zero counts the call refreshes PacketsSent, which is taken from
    // word 81 and not added up from the arguments.
    EXPECT_EQ(_VrexDravoUpdateTxStats(Node, nullptr, 0, 0), KOP_SUCCESS);
    EXPECT_EQ(Node->Statistics.PacketsSent, State()->statistics[81]);
}

// ---- the newest generation's responder ----

class DravoDiagResponderTest : public DravoDiagTest {
protected:
    // For use once a kRuvik adapter is open, since it reaches into the part of the model that
    // belongs to that generation.
    emu::EmuDravoRuvik& Ruvik() { return *ModelAt<emu::EmuDravoModel>().Ruvik; }
    // Static because the callback is a plain function with a context pointer, which must be the
    // fixture itself. It records the mask at the moment the loop calls it, a value that can no
    // longer be seen after the test returns.
    static void SeeMask(void* context) {
        auto* self = static_cast<DravoDiagResponderTest*>(context);
        self->MaskInLoop = self->Ruvik().Link.EventMask;
    }
    // Starts at a value that is neither the mask expected in the loop nor the one after it, so a
    // callback that never ran is noticed.
    uint16_t MaskInLoop = 0xAAAA;
};

TEST_F(DravoDiagResponderTest, LinkEventsUnmaskedWhileTheLoopRuns) {
    Open(kRuvik, KOP_INIT_TXRX);
    ASSERT_EQ(Node->Functions.VrexFuncTestResponder, _VrexRuvikTestResponder);
    ASSERT_EQ(VrexRegisterTxRxCallback(Node, SeeMask, 1, this), KOP_SUCCESS);
    // Taken after the open, which may have sent this command already; only the difference counts.
    const uint32_t masks = Ruvik().Adapter().CommandCounts[0x0613];
    Host->host().AdvanceNanoseconds(10'000'000);
    int32_t stop = 1;  // the loop ends at once
    // The loop's own verdict: nothing came in.
    EXPECT_EQ(_VrexRuvikTestResponder(Node, Parameters, nullptr, &stop), VREX_TOO_MANY_MISSING_PACKETS);
    // 0xFFFD is every bit but bit 1. It was seen although stop was 1 from the start, so the
    // callback runs at least once even then.
    EXPECT_EQ(MaskInLoop, 0xFFFD);
    EXPECT_EQ(Ruvik().Link.EventMask, 0);
    // Two more commands: one changes the mask for the loop and the other sets it to 0 at the end.
    EXPECT_EQ(Ruvik().Adapter().CommandCounts[0x0613], masks + 2);
}

TEST_F(DravoDiagResponderTest, RefusedEventMaskFailsTheTest) {
    // The key makes the adapter refuse command 0x0613. The test then returns an error instead of
    // the missing-packets verdict that the loop gives in the case above.
    Open(kRuvik, KOP_INIT_TXRX, "fault_0x0613=5");
    int32_t stop = 1;
    EXPECT_EQ(_VrexRuvikTestResponder(Node, Parameters, nullptr, &stop), KOP_INVALID_PARAMETER);
    // A null node gives the same code as the refused command, so the code alone does not tell a
    // caller which of the two happened.
    EXPECT_EQ(_VrexRuvikTestResponder(nullptr, Parameters, nullptr, &stop), KOP_INVALID_PARAMETER);
}

}  // namespace

}  // namespace dravodiag_test
