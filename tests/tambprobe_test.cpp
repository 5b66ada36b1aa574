// The gigabit probe and MAC ids over the identity rows, and the shared code's MAC-type lookup and
// layered set-up of the operation tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "../adapters/module0/mell_api.h"
#include "../adapters/module0/mell_tula.h"
#include "../adapters/module0/tamb_i.h"
#include "kopdeviceids.h"
#include "kopmodules.h"
#include "support/loglines.h"
#include "support/probecases.h"
#include "support/testhost.h"

namespace tambprobe_test {

namespace {

// Checks how a PCI identity becomes a MAC id and a MAC type, and how far the shared code's set-up
// gets when a step fails. The probe tests build a configuration header from a vendor and device ID
// and pass it to the module's lookups, row by row from the device tables. The set-up tests start
// from a zeroed hardware record instead and look at what was filled in. Its order is type,
// register base, default and installer slots, then the MAC, NVM, PHY and mailbox initialisations,
// and an error leaves the later steps undone.
std::vector<uint8_t> Header(uint16_t vendor, uint16_t device) {
    std::vector<uint8_t> header(KOP_PCI_HEADER_IMAGE_SIZE, 0);
    KOP_DEVICE_IDS ids{vendor, device, vendor, 0x0001, 1};
    _KopPlaceIdsInHeader(&ids, header.data());
    return header;
}

// Searches for a part of a line, so the caller need not know what else the logger puts on it.
bool Contains(const std::vector<std::string>& lines, const std::string& text) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

// Compares the four operation tables byte by byte with those of a zeroed record; one filled slot
// in any of them gives false.
bool TablesEmpty(const mell_hw& hw) {
    const mell_hw empty{};
    return std::memcmp(&hw.mac.ops, &empty.mac.ops, sizeof(hw.mac.ops)) == 0 &&
           std::memcmp(&hw.phy.ops, &empty.phy.ops, sizeof(hw.phy.ops)) == 0 &&
           std::memcmp(&hw.nvm.ops, &empty.nvm.ops, sizeof(hw.nvm.ops)) == 0 &&
           std::memcmp(&hw.mbx.ops, &empty.mbx.ops, sizeof(hw.mbx.ops)) == 0;
}

}  // namespace

// Checks the table in both directions: each row gives its own MAC id, and the ids gathered on the
// way contain none of those listed as absent.
TEST(TambProbeTest, EveryGigabitRowGivesItsMacIdAndOnlyTheListedIdsOccur) {
    std::set<uint64_t> seen;
    for (const auto& row : Global_KopDeviceIdTable) {
        const auto header = Header(row.VendorId, row.DeviceId);
        SCOPED_TRACE(row.Name);
        // The table is shared by all modules, so rows of the others must be refused here.
        if (row.Module != 0) {
            EXPECT_FALSE(_KopTambIsDeviceSupported(header.data()));
            continue;
        }
        EXPECT_TRUE(_KopTambIsDeviceSupported(header.data()));
        const uint64_t mac_id = _KopTambGetMacIdFromPci(header.data());
        EXPECT_EQ(mac_id, row.MacType);
        seen.insert(mac_id);
    }
    // Catches a row whose expected MacType is itself one of these, which the comparison in the
    // loop would accept.
    for (uint64_t never : {2, 4, 5, 9, 10, 12, 56}) EXPECT_EQ(seen.count(never), 0u) << never;
    // Types 39 and 40 do not map to neighbouring ids, while 0 and 41 lie outside the mapping and
    // answer 0.
    EXPECT_EQ(KopTambMacIdFromType(39), 65u);
    EXPECT_EQ(KopTambMacIdFromType(40), 68u);
    EXPECT_EQ(KopTambMacIdFromType(0), 0u);
    EXPECT_EQ(KopTambMacIdFromType(41), 0u);
}

// A replaced device ID must lead to the same MAC id as the ID that stands in for it.
TEST(TambProbeTest, ReplacedIdsAnswerAsTheirSubstitutes) {
    for (const auto& pair : KOP_TAMB_SUBSTITUTES) {
        const auto from = Header(KOP_MAKER_VENDOR_ID, pair.DeviceId);
        const auto to = Header(KOP_MAKER_VENDOR_ID, pair.Substitute);
        // Without this, two unknown IDs that both answer 0 would count as equal.
        EXPECT_NE(_KopTambGetMacIdFromPci(from.data()), 0u);
        EXPECT_EQ(_KopTambGetMacIdFromPci(from.data()), _KopTambGetMacIdFromPci(to.data()));
    }
}

TEST(TambProbeTest, AnotherVendorAnUnknownIdAndANullHeaderAreRefused) {
    const uint16_t tula = 0x0A04;
    // The temporary header lives until the whole expression ends, so its data pointer stays valid
    // during the call.
    EXPECT_TRUE(_KopTambIsDeviceSupported(Header(KOP_MAKER_VENDOR_ID, tula).data()));
    EXPECT_FALSE(_KopTambIsDeviceSupported(Header(0x1234, tula).data()));
    EXPECT_FALSE(_KopTambIsDeviceSupported(Header(KOP_MAKER_VENDOR_ID, 0x0AFF).data()));
    EXPECT_FALSE(_KopTambIsDeviceSupported(nullptr));
}

TEST(TambProbeTest, OnlyAGigabitIdentityGetsARecord) {
    // The last row carries the tula's device ID under another vendor, so matching the device ID
    // alone would be caught.
    const ProbeCase cases[] = {
        {KOP_MAKER_VENDOR_ID, 0x0A04, true, 1},   // tula
        {KOP_MAKER_VENDOR_ID, 0x0A50, true, 1},   // a replaced ID, typed as its substitute
        {KOP_MAKER_VENDOR_ID, 0x1000, false, 0},  // 100G
        {KOP_MAKER_VENDOR_ID, 0x2000, false, 0},  // 40G
        {KOP_MAKER_VENDOR_ID, 0x0AFF, false, 0},  // unknown
        {0x1234, 0x0A04, false, 0},
    };
    ExpectProbeAnswers(_KopTambIsDeviceSupported, cases);
}

// A failed lookup must not overwrite a type already present, and the set-up must pass on the same
// error before it touches the tables.
TEST(TambProbeTest, AnUnknownIdKeepsTheTypeAndIsReported) {
    TestHost host;
    DebugLogCapture log;
    log.Start(*host, 0x40);
    mell_hw hw{};
    // Set beforehand to a real type, so both a cleared and a changed value would be noticed.
    hw.mac.type = mell_gantu;
    hw.device_id = 0x0AFF;
    EXPECT_EQ(mell_set_mac_type(&hw), -5);
    EXPECT_EQ(hw.mac.type, static_cast<uint32_t>(mell_gantu));
    EXPECT_EQ(mell_setup_init_funcs(&hw, true), -5);
    EXPECT_EQ(hw.mac.type, static_cast<uint32_t>(mell_gantu));
    EXPECT_TRUE(TablesEmpty(hw));
    EXPECT_TRUE(Contains(log.Lines(*host), "MAC type could not be set properly."));
}

// The register base is null from the zeroed record. The type is found from the device ID alone, so
// it is set before the base is checked.
TEST(TambProbeTest, ANullRegisterBaseStopsAfterTheTypeWithNoSlotFilled) {
    mell_hw hw{};
    hw.device_id = 0x0A04;
    EXPECT_EQ(mell_setup_init_funcs(&hw, true), -3);
    EXPECT_EQ(hw.mac.type, static_cast<uint32_t>(mell_tula));
    EXPECT_TRUE(TablesEmpty(hw));
}

// With the flag false the tables are filled but their initialisations do not run, so the
// parameters stay 0.
TEST(TambProbeTest, WithoutInitDeviceOnlyTheDefaultsAndTheInstallersSlotsAreSet) {
    // Serves as a base that is not null.
    uint8_t window[16] = {};
    mell_hw hw{};
    hw.device_id = 0x0A07;
    hw.register_base = window;
    EXPECT_EQ(mell_setup_init_funcs(&hw, false), 0);
    EXPECT_EQ(hw.mac.ops.init_mac_params, &mell_init_mac_params_tula);
    EXPECT_EQ(hw.nvm.ops.init_nvm_params, &mell_init_nvm_params_tula);
    EXPECT_EQ(hw.phy.ops.init_phy_params, &mell_init_phy_params_tula);
    // The tula has no mailbox initialisation of its own, so the generic default stays in place.
    EXPECT_EQ(hw.mbx.ops.init_mbx_params, &mell_null_ops_generic);
    EXPECT_EQ(hw.mac.ops.reset_hw, &mell_null_ops_generic);
    // Not all slots have a default: this one stays null.
    EXPECT_EQ(hw.mac.ops.set_eee, nullptr);
    // The initialisations did not run: nothing of the group's parameters is set.
    EXPECT_EQ(hw.mac.mta_register_count, 0);
    EXPECT_EQ(hw.nvm.word_size, 0);
    EXPECT_EQ(hw.phy.addr, 0u);
    EXPECT_EQ(hw.nvm.write_delay_ms, 0u);
}

// The window has no PHY to give the expected identifier, so the set-up ends with -2 in the third
// of its four steps.
TEST(TambProbeTest, ATulaPhyOfAnotherIdentifierStopsAtThePhyStep) {
    TestHost host;
    DebugLogCapture log;
    log.Start(*host, 0x40 | 0x10000);
    uint8_t window[16] = {};
    mell_hw hw{};
    hw.device_id = 0x0A04;
    hw.register_base = window;
    EXPECT_EQ(mell_setup_init_funcs(&hw, true), -2);
    // This value and the write delay come from the MAC and NVM steps, which shows that both ran
    // before the PHY step failed.
    EXPECT_EQ(hw.mac.rar_entry_count, 15);
    EXPECT_EQ(hw.nvm.write_delay_ms, 10u);
    const auto lines = log.Lines(*host);
    // The PHY error is the last line: the mailbox step would log the generic null initialisation.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "mell_init_phy_params: PHY Initialization Error");
}

}  // namespace tambprobe_test
