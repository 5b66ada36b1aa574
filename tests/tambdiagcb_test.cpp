// The gigabit circuit-breaker filter test against the emulated adapter: the three passes on the
// chipset-LAN and brindo maps, a filter that does not drop, the parts and filters the test refuses,
// and what the test leaves behind (link, filter registers).
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "../adapters/module0/tamb_d_cb.h"
#include "devices/tamb/tambmodel.h"
#include "emupci.h"
#include "kop.h"
#include "support/tambadapter.h"
#include "support/tambdiagnode.h"
#include "support/testhost.h"
#include "vrex.h"
#include "vrexops.h"

namespace tambdiagcb_test {

constexpr uint16_t kGormKex = 0x0A19;    // MAC id 57, chipset LAN
constexpr uint16_t kMokvlan = 0x0A13;    // MAC id 50, chipset LAN
constexpr uint16_t kBrindo = 0x0A1F;     // MAC id 63
constexpr uint16_t kBrindoCb = 0x0A9A;   // MAC id 63, the board whose filter is always there
constexpr uint16_t kZaltu = 0x0A20;      // MAC id 64
constexpr uint16_t kTula = 0x0A04;       // MAC id 7

class TambDiagCbTest : public TambDiagNodeTest {
protected:
    void OpenNode(uint16_t device, const std::string& keys) {
        Open(device, keys, true, KOP_INIT_TXRX);
    }
    KOP_LINK_SETTINGS Settings() {
        KOP_LINK_SETTINGS s{};
        s.Size = sizeof(s);
        EXPECT_EQ(KopGetLinkSettings(Node->Handle, &s), KOP_SUCCESS);
        return s;
    }
    uint32_t LoopbackState() {
        KOP_LINK_STATE state{};
        state.Size = sizeof(state);
        KopGetLinkState(Node->Handle, &state);
        return state.LoopbackMode;
    }
    // A filter register as the part keeps it: the chipset ports' own space behind the indirect
    // access, the brindo port's window.
    uint32_t FilterRegister(uint32_t offset) { return emu::TambCbTestIndirectRead(Model(), offset); }
    void SetFilterRegister(uint32_t offset, uint32_t value) { emu::TambCbTestIndirectWrite(Model(), offset, value); }
};

bool SameSpeeds(const KOP_LINK_SETTINGS& a, const KOP_LINK_SETTINGS& b) {
    return a.AutoNegEnabled == b.AutoNegEnabled && a.AutoNegAdvertisedSpeedDuplex == b.AutoNegAdvertisedSpeedDuplex &&
           a.ForcedSpeedDuplex == b.ForcedSpeedDuplex;
}

// The map's registers that hold the rule (the control register and every rule, address and prefix
// entry the test writes).
struct MapCase {
    const char* Name;
    uint16_t Device;
    const VREX_TAMB_CB_REGISTER_MAP* Map;
    uint32_t Stride;
};
const MapCase kMaps[] = {
    {"chipset, MAC id 57", kGormKex, &Global_MOKNCBRegisterMap, 8},
    {"chipset, MAC id 50", kMokvlan, &Global_MOKNCBRegisterMap, 8},
    {"brindo", kBrindo, &Global_MeltoCBRegisterMap, 4},
    {"brindo, filter always there", kBrindoCb, &Global_MeltoCBRegisterMap, 4},
};

// The three passes: pass 0's frames stay in, pass 1's are counted but kept from the host, pass 2's
// all arrive; the port is left out of loopback with its speeds and the filter as found (idle).
TEST_F(TambDiagCbTest, Passes_DropOutThenInThenPassRelaxed) {
    for (const MapCase& c : kMaps) {
        SCOPED_TRACE(c.Name);
        OpenNode(c.Device, "");
        const KOP_LINK_SETTINGS before = Settings();
        EXPECT_EQ(VrexTestCircuitBreakerFilter(Node), KOP_SUCCESS);
        EXPECT_GE(Model().CbTest->TxDropped, 100u);
        EXPECT_GE(Model().CbTest->RxDropped, 100u);
        EXPECT_EQ(LoopbackState(), 0u);
        EXPECT_TRUE(SameSpeeds(before, Settings()));
        for (uint32_t block : {0u, 2u, 3u, 4u, 6u, 7u, 12u, 14u, 15u}) {
            for (uint32_t entry = 0; entry < 2; ++entry) {
                const uint32_t offset = c.Map->Block[block] + entry * c.Stride;
                EXPECT_EQ(FilterRegister(offset), 0u) << std::hex << offset;
            }
        }
    }
}

// A filter that lets a frame through that its rule should drop fails the test: at once in pass 0;
// with the transmit drops intact, in pass 1, where the receive head moved although both counters
// are right.
TEST_F(TambDiagCbTest, FilterThatDoesNotDrop_Fails) {
    for (const MapCase& c : {kMaps[0], kMaps[2]}) {
        // Only pass 0 drops on transmit: a good run tells how many drops to let happen first.
        OpenNode(c.Device, "");
        ASSERT_EQ(VrexTestCircuitBreakerFilter(Node), KOP_SUCCESS);
        const std::string transmit_drops = std::to_string(Model().CbTest->TxDropped);
        for (const std::string& keys : {std::string("cb_drop=pass"), "cb_drop=pass@" + transmit_drops}) {
            SCOPED_TRACE(std::string(c.Name) + " " + keys);
            OpenNode(c.Device, keys);
            EXPECT_EQ(VrexTestCircuitBreakerFilter(Node), VREX_CIRCUIT_BREAKER_TEST_FAILED);
            EXPECT_EQ(LoopbackState(), 0u);
            EXPECT_EQ(FilterRegister(c.Map->Block[0]), 0u);
            EXPECT_EQ(FilterRegister(c.Map->Block[4]), 0u);
        }
    }
}

// Parts without the filter, and a filter that is not there, are refused before the adapter or its
// link is touched.
TEST_F(TambDiagCbTest, NoFilter_NotSupportedWithoutTouchingTheLink) {
    const struct {
        const char* Name;
        uint16_t Device;
        const char* Keys;
    } cases[] = {
        {"MAC id 64", kZaltu, ""},
        {"chipset, filter absent", kGormKex, "cb_filter=absent"},
        {"brindo, filter absent", kBrindo, "cb_filter=absent"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        OpenNode(c.Device, c.Keys);
        const KOP_LINK_SETTINGS before = Settings();
        const uint32_t resets = Model().Resets;
        EXPECT_EQ(VrexTestCircuitBreakerFilter(Node), VREX_TEST_FEATURE_NOT_SUPPORTED);
        EXPECT_EQ(Model().Resets, resets);
        EXPECT_TRUE(SameSpeeds(before, Settings()));
    }
}

// The table holds the test from MAC id 50 on; below it the library answers Not Implemented.
TEST_F(TambDiagCbTest, Slot_FromMacId50) {
    OpenNode(kTula, "");
    EXPECT_EQ(Node->Functions.VrexFuncTestCircuitBreakerFilter, nullptr);
    EXPECT_EQ(VrexTestCircuitBreakerFilter(Node), KOP_NOT_IMPLEMENTED);
    OpenNode(kZaltu, "");
    EXPECT_EQ(Node->Functions.VrexFuncTestCircuitBreakerFilter, _VrexBrindoTestCircuitBreakerFilter);
    EXPECT_EQ(_VrexBrindoTestCircuitBreakerFilter(nullptr), KOP_INVALID_PARAMETER);
}

// Rules another agent keeps in the filter are there again after the run, the control register as
// it was found.
TEST_F(TambDiagCbTest, RulesFoundInPlace_AreKept) {
    for (const MapCase& c : {kMaps[0], kMaps[2]}) {
        SCOPED_TRACE(c.Name);
        OpenNode(c.Device, "");
        const uint32_t kept_rule = c.Map->Block[12] + 5 * c.Stride;
        const uint32_t kept_table = c.Map->Block[8] + 30 * c.Stride;
        SetFilterRegister(kept_rule, 0x00010001);  // a valid pass rule
        SetFilterRegister(kept_table, 0x1234);
        SetFilterRegister(c.Map->Block[1], 0x77);
        EXPECT_EQ(VrexTestCircuitBreakerFilter(Node), KOP_SUCCESS);
        EXPECT_EQ(FilterRegister(kept_rule), 0x00010001u);
        EXPECT_EQ(FilterRegister(kept_table), 0x1234u);
        EXPECT_EQ(FilterRegister(c.Map->Block[1]), 0x77u);
        EXPECT_EQ(FilterRegister(c.Map->Block[0]), 0u);
        EXPECT_EQ(FilterRegister(c.Map->Block[4]), 0u);
    }
}

}  // namespace tambdiagcb_test
