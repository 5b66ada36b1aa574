// The 10G shared code's front door: classification of a record, the register-offset table of
// every MAC type, the generation entry's answers, the slot calls' empty-slot values and argument
// widths, and the PHY calls that identify first. Slots are filled with recording functions: a slot
// is the seam a generation plugs into.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "../adapters/module3/dravo_api.h"
#include "kopdeviceids.h"

namespace dravoapi_test {

namespace {

// What the recording slots saw last.
struct Seen {
    // Reset before each row of the narrowing test, so a count of 1 shows that the call reached its
    // slot exactly once.
    int Calls = 0;
    // Arguments are kept in 64 bits whatever their type in the slot, so the stored value shows
    // exactly what was left after the call narrowed it.
    uint64_t Args[6] = {};
};
// The slots are plain function pointers, and only a lambda without captures converts to one, so
// what they see has to go into globals.
Seen g_seen;
// The status Identify will answer with; a test sets it before the call.
int32_t g_identify_result = 0;
int g_identify_calls = 0;
int g_reset_calls = 0;

// Stores the values in the order given and leaves later entries as they were. There is no bounds
// check, so a slot may pass at most the six values Args holds; the longest here passes five.
void Record(std::initializer_list<uint64_t> args) {
    ++g_seen.Calls;
    size_t i = 0;
    for (uint64_t value : args) g_seen.Args[i++] = value;
}

// Only counts the call and returns the preset status. It sets neither phy.type nor phy.id, so even
// after a successful answer the record still looks unidentified and the next call identifies
// again.
int32_t Identify(dravo_hw* /*hw*/) {
    ++g_identify_calls;
    return g_identify_result;
}
// Returns 7 so that a test can tell the slot's own result, passed through, from the statuses the
// front door gives by itself.
int32_t Reset(dravo_hw* /*hw*/) {
    ++g_reset_calls;
    return 7;
}

class DravoApiTest : public ::testing::Test {
protected:
    // The globals outlive a test, so they are cleared here. The record needs no such step, because
    // googletest builds a new fixture object for each test.
    void SetUp() override {
        g_seen = {};
        g_identify_result = 0;
        g_identify_calls = 0;
        g_reset_calls = 0;
    }
    // Value-initialised: ids and types are 0 and each slot is null, which is the empty record
    // several tests start from.
    dravo_hw hw{};
};

// The register-offset table each MAC type uses.
const uint32_t* ExpectedMap(uint8_t mac_type) {
    // The mapping is written out here a second time, so a wrong choice in dravo_set_mac_type shows
    // up as a difference. Type 8 is not listed and falls to table E, as does any type added later,
    // until it gets a case of its own.
    switch (mac_type) {
        case 1:
        case 2:
        case 3: return dravo_reg_map_A;
        case 4:
        case 5: return dravo_reg_map_B;
        case 6:
        case 9: return dravo_reg_map_C;
        case 7:
        case 10: return dravo_reg_map_D;
        default: return dravo_reg_map_E;
    }
}

TEST_F(DravoApiTest, SetMacType_EveryIdentityRowGetsItsTypeAndTable) {
    for (const auto& row : Global_KopDeviceIdTable) {
        // The identity table covers other modules too, and only rows of module 3 belong to this
        // shared code.
        if (row.Module != 3) continue;
        SCOPED_TRACE(row.Name);
        // A new record for each row, so that a type or table left by the previous row cannot make
        // this one pass.
        dravo_hw record{};
        record.vendor_id = KOP_MAKER_VENDOR_ID;
        record.device_id = row.DeviceId;
        EXPECT_EQ(dravo_set_mac_type(&record), DRAVO_SUCCESS);
        // The expected type comes from the row itself, so a device added to the identity table is
        // covered without a change here.
        EXPECT_EQ(record.mac.type, row.DravoMacType);
        EXPECT_EQ(record.reg_map, ExpectedMap(row.DravoMacType));
    }
}

TEST_F(DravoApiTest, SetMacType_UnknownDeviceKeepsTypeAndGetsTableA) {
    hw.vendor_id = KOP_MAKER_VENDOR_ID;
    hw.device_id = 0x30FF;
    // Set beforehand to a type that is neither 0 nor one using table A, so the checks show that
    // the type is kept while the table is still chosen as A.
    hw.mac.type = dravo_mac_Sarvo;
    EXPECT_EQ(dravo_set_mac_type(&hw), DRAVO_ERR_DEVICE_NOT_SUPPORTED);
    EXPECT_EQ(hw.mac.type, static_cast<uint32_t>(dravo_mac_Sarvo));
    EXPECT_EQ(hw.reg_map, dravo_reg_map_A);
}

TEST_F(DravoApiTest, InitSharedCode_WrongVendor_LeavesTypeAndTableButSetsLinkUpTime) {
    hw.vendor_id = 0x1234;
    hw.device_id = 0x3060;  // a Sarvo device of the maker
    EXPECT_EQ(dravo_init_shared_code(&hw), DRAVO_ERR_DEVICE_NOT_SUPPORTED);
    // The vendor is checked before a table is chosen, so the pointer stays null. An unknown device
    // of the right vendor gets table A instead.
    EXPECT_EQ(hw.reg_map, nullptr);
    EXPECT_EQ(hw.mac.type, 0u);
    // The time is set even though the call is refused, so it must not be taken as a sign that the
    // record was classified.
    EXPECT_EQ(hw.mac.max_link_up_time, 90u);
}

TEST_F(DravoApiTest, InitSharedCode_UnknownDevice_RunsNothing) {
    hw.vendor_id = KOP_MAKER_VENDOR_ID;
    hw.device_id = 0x30FF;
    EXPECT_EQ(dravo_init_shared_code(&hw), DRAVO_ERR_DEVICE_NOT_SUPPORTED);
    EXPECT_EQ(hw.mac.max_link_up_time, 90u);
    // The slot is still null, so no generation's entry has filled the record after the failed
    // classification.
    EXPECT_EQ(hw.mac.ops.init_hw, nullptr);
}

TEST_F(DravoApiTest, EmptyRecord_EveryCallGivesItsEmptyValue) {
    // These give the calls valid places to point to. With every slot null no argument reaches a
    // slot, so the values passed, and the null iterators of the address-list calls, do not matter.
    uint8_t bytes[8] = {};
    uint16_t word = 0;
    uint16_t words[4] = {};
    uint32_t dword = 0;
    bool flag = false;
    dravo_protected_block block{};
    // The calls return different types, such as a status, a media type or a layer mask. Widening
    // each to 64 signed bits lets one table compare them all and keeps the sign of a negative
    // status.
    struct Case {
        const char* Name;
        int64_t Expected;
        std::function<int64_t()> Call;
    };
    // Three rows differ from DRAVO_NOT_IMPLEMENTED: the media type answers unknown, the physical
    // layer answers 0 because it is a mask and not a status, and dravo_setup_internal_phy answers
    // success, so a generation without that step does not fail for it. A new slot call needs a row
    // here to have its empty value checked.
    const Case cases[] = {
        {"dravo_init_hw", DRAVO_NOT_IMPLEMENTED, [&] { return static_cast<int64_t>(dravo_init_hw(&hw)); }},
        {"dravo_reset_hw", DRAVO_NOT_IMPLEMENTED, [&] { return static_cast<int64_t>(dravo_reset_hw(&hw)); }},
        {"dravo_start_hw", DRAVO_NOT_IMPLEMENTED, [&] { return static_cast<int64_t>(dravo_start_hw(&hw)); }},
        {"dravo_clear_hw_cntrs", DRAVO_NOT_IMPLEMENTED,
         [&] { return static_cast<int64_t>(dravo_clear_hw_cntrs(&hw)); }},
        {"dravo_get_media_type", DRAVO_MEDIA_UNKNOWN, [&] { return static_cast<int64_t>(dravo_get_media_type(&hw)); }},
        {"dravo_get_supported_physical_layer", 0,
         [&] { return static_cast<int64_t>(dravo_get_supported_physical_layer(&hw)); }},
        {"dravo_get_mac_addr", DRAVO_NOT_IMPLEMENTED,
         [&] { return static_cast<int64_t>(dravo_get_mac_addr(&hw, bytes)); }},
        {"dravo_get_san_mac_addr", DRAVO_NOT_IMPLEMENTED,
         [&] { return static_cast<int64_t>(dravo_get_san_mac_addr(&hw, bytes)); }},
        {"dravo_set_san_mac_addr", DRAVO_NOT_IMPLEMENTED,
         [&] { return static_cast<int64_t>(dravo_set_san_mac_addr(&hw, bytes)); }},
        {"dravo_get_device_caps", DRAVO_NOT_IMPLEMENTED,
         [&] { return static_cast<int64_t>(dravo_get_device_caps(&hw, &word)); }},
        {"dravo_get_wwn_prefix", DRAVO_NOT_IMPLEMENTED,
         [&] { return static_cast<int64_t>(dravo_get_wwn_prefix(&hw, &word, &word)); }},
        {"dravo_get_fcoe_boot_status", DRAVO_NOT_IMPLEMENTED,
         [&] { return static_cast<int64_t>(dravo_get_fcoe_boot_status(&hw, &word)); }},
        {"dravo_stop_adapter", DRAVO_NOT_IMPLEMENTED, [&] { return static_cast<int64_t>(dravo_stop_adapter(&hw)); }},
        {"dravo_get_bus_info", DRAVO_NOT_IMPLEMENTED, [&] { return static_cast<int64_t>(dravo_get_bus_info(&hw)); }},
        {"dravo_read_analog_reg8", DRAVO_NOT_IMPLEMENTED,
         [&] { return static_cast<int64_t>(dravo_read_analog_reg8(&hw, 1, bytes)); }},
        {"dravo_write_analog_reg8", DRAVO_NOT_IMPLEMENTED,
         [&] { return static_cast<int64_t>(dravo_write_analog_reg8(&hw, 1, 1)); }},
        {"dravo_enable_rx_dma", DRAVO_NOT_IMPLEMENTED,
         [&] { return static_cast<int64_t>(dravo_enable_rx_dma(&hw, 1)); }},
        {"dravo_disable_sec_rx_path", DRAVO_NOT_IMPLEMENTED,
         [&] { return static_cast<int64_t>(dravo_disable_sec_rx_path(&hw)); }},
        {"dravo_enable_sec_rx_path", DRAVO_NOT_IMPLEMENTED,
         [&] { return static_cast<int64_t>(dravo_enable_sec_rx_path(&hw)); }},
        {"dravo_acquire_swfw_semaphore", DRAVO_NOT_IMPLEMENTED,
         [&] { return static_cast<int64_t>(dravo_acquire_swfw_semaphore(&hw, 1)); }},
        {"dravo_setup_link", DRAVO_NOT_IMPLEMENTED, [&] { return static_cast<int64_t>(dravo_setup_link(&hw, 1, 1)); }},
        {"dravo_setup_mac_link", DRAVO_NOT_IMPLEMENTED,
         [&] { return static_cast<int64_t>(dravo_setup_mac_link(&hw, 1, 1)); }},
        {"dravo_check_link", DRAVO_NOT_IMPLEMENTED,
         [&] { return static_cast<int64_t>(dravo_check_link(&hw, &dword, &flag, 1)); }},
        {"dravo_get_link_capabilities", DRAVO_NOT_IMPLEMENTED,
         [&] { return static_cast<int64_t>(dravo_get_link_capabilities(&hw, &dword, &flag)); }},
        {"dravo_led_on", DRAVO_NOT_IMPLEMENTED, [&] { return static_cast<int64_t>(dravo_led_on(&hw, 1)); }},
        {"dravo_led_off", DRAVO_NOT_IMPLEMENTED, [&] { return static_cast<int64_t>(dravo_led_off(&hw, 1)); }},
        {"dravo_blink_led_start", DRAVO_NOT_IMPLEMENTED,
         [&] { return static_cast<int64_t>(dravo_blink_led_start(&hw, 1)); }},
        {"dravo_blink_led_stop", DRAVO_NOT_IMPLEMENTED,
         [&] { return static_cast<int64_t>(dravo_blink_led_stop(&hw, 1)); }},
        {"dravo_set_rar", DRAVO_NOT_IMPLEMENTED,
         [&] { return static_cast<int64_t>(dravo_set_rar(&hw, 1, bytes, 1, 1)); }},
        {"dravo_clear_rar", DRAVO_NOT_IMPLEMENTED, [&] { return static_cast<int64_t>(dravo_clear_rar(&hw, 1)); }},
        {"dravo_insert_mac_addr", DRAVO_NOT_IMPLEMENTED,
         [&] { return static_cast<int64_t>(dravo_insert_mac_addr(&hw, bytes, 1)); }},
        {"dravo_set_zonq", DRAVO_NOT_IMPLEMENTED, [&] { return static_cast<int64_t>(dravo_set_zonq(&hw, 1, 1)); }},
        {"dravo_set_zonq_san_mac", DRAVO_NOT_IMPLEMENTED,
         [&] { return static_cast<int64_t>(dravo_set_zonq_san_mac(&hw, 1)); }},
        {"dravo_clear_zonq", DRAVO_NOT_IMPLEMENTED, [&] { return static_cast<int64_t>(dravo_clear_zonq(&hw, 1, 1)); }},
        {"dravo_init_rx_addrs", DRAVO_NOT_IMPLEMENTED, [&] { return static_cast<int64_t>(dravo_init_rx_addrs(&hw)); }},
        {"dravo_update_uc_addr_list", DRAVO_NOT_IMPLEMENTED,
         [&] { return static_cast<int64_t>(dravo_update_uc_addr_list(&hw, bytes, 1, nullptr)); }},
        {"dravo_update_mc_addr_list", DRAVO_NOT_IMPLEMENTED,
         [&] { return static_cast<int64_t>(dravo_update_mc_addr_list(&hw, bytes, 1, nullptr, 1)); }},
        {"dravo_enable_mc", DRAVO_NOT_IMPLEMENTED, [&] { return static_cast<int64_t>(dravo_enable_mc(&hw)); }},
        {"dravo_disable_mc", DRAVO_NOT_IMPLEMENTED, [&] { return static_cast<int64_t>(dravo_disable_mc(&hw)); }},
        {"dravo_clear_vfta", DRAVO_NOT_IMPLEMENTED, [&] { return static_cast<int64_t>(dravo_clear_vfta(&hw)); }},
        {"dravo_set_vfta", DRAVO_NOT_IMPLEMENTED,
         [&] { return static_cast<int64_t>(dravo_set_vfta(&hw, 1, 1, 1, 1)); }},
        {"dravo_set_vlvf", DRAVO_NOT_IMPLEMENTED,
         [&] { return static_cast<int64_t>(dravo_set_vlvf(&hw, 1, 1, 1, &dword, 1, true)); }},
        {"dravo_init_uta_tables", DRAVO_NOT_IMPLEMENTED,
         [&] { return static_cast<int64_t>(dravo_init_uta_tables(&hw)); }},
        {"dravo_toggle_txdctl", DRAVO_NOT_IMPLEMENTED,
         [&] { return static_cast<int64_t>(dravo_toggle_txdctl(&hw, 1)); }},
        {"dravo_fc_enable", DRAVO_NOT_IMPLEMENTED, [&] { return static_cast<int64_t>(dravo_fc_enable(&hw)); }},
        {"dravo_setup_fc", DRAVO_NOT_IMPLEMENTED, [&] { return static_cast<int64_t>(dravo_setup_fc(&hw)); }},
        {"dravo_set_fw_drv_ver", DRAVO_NOT_IMPLEMENTED,
         [&] { return static_cast<int64_t>(dravo_set_fw_drv_ver(&hw, 1, 1, 1, 1, 1, "x")); }},
        {"dravo_get_thermal_sensor_data", DRAVO_NOT_IMPLEMENTED,
         [&] { return static_cast<int64_t>(dravo_get_thermal_sensor_data(&hw)); }},
        {"dravo_init_thermal_sensor_thresh", DRAVO_NOT_IMPLEMENTED,
         [&] { return static_cast<int64_t>(dravo_init_thermal_sensor_thresh(&hw)); }},
        {"dravo_bypass_rw", DRAVO_NOT_IMPLEMENTED,
         [&] { return static_cast<int64_t>(dravo_bypass_rw(&hw, 1, &dword)); }},
        {"dravo_bypass_set", DRAVO_NOT_IMPLEMENTED,
         [&] { return static_cast<int64_t>(dravo_bypass_set(&hw, 1, 1, 1)); }},
        {"dravo_bypass_rd_eep", DRAVO_NOT_IMPLEMENTED,
         [&] { return static_cast<int64_t>(dravo_bypass_rd_eep(&hw, 1, bytes)); }},
        {"dravo_dmac_update_tcs", DRAVO_NOT_IMPLEMENTED,
         [&] { return static_cast<int64_t>(dravo_dmac_update_tcs(&hw)); }},
        {"dravo_dmac_config_tcs", DRAVO_NOT_IMPLEMENTED,
         [&] { return static_cast<int64_t>(dravo_dmac_config_tcs(&hw)); }},
        {"dravo_dmac_config", DRAVO_NOT_IMPLEMENTED, [&] { return static_cast<int64_t>(dravo_dmac_config(&hw)); }},
        {"dravo_setup_eee", DRAVO_NOT_IMPLEMENTED, [&] { return static_cast<int64_t>(dravo_setup_eee(&hw, 1)); }},
        {"dravo_read_vbus_sb_reg", DRAVO_NOT_IMPLEMENTED,
         [&] { return static_cast<int64_t>(dravo_read_vbus_sb_reg(&hw, 1, 1, &dword)); }},
        {"dravo_write_vbus_sb_reg", DRAVO_NOT_IMPLEMENTED,
         [&] { return static_cast<int64_t>(dravo_write_vbus_sb_reg(&hw, 1, 1, 1)); }},
        {"dravo_get_phy_firmware_version", DRAVO_NOT_IMPLEMENTED,
         [&] { return static_cast<int64_t>(dravo_get_phy_firmware_version(&hw, &word)); }},
        {"dravo_setup_phy_link", DRAVO_NOT_IMPLEMENTED,
         [&] { return static_cast<int64_t>(dravo_setup_phy_link(&hw)); }},
        {"dravo_setup_internal_phy", DRAVO_SUCCESS,
         [&] { return static_cast<int64_t>(dravo_setup_internal_phy(&hw)); }},
        {"dravo_check_phy_link", DRAVO_NOT_IMPLEMENTED,
         [&] { return static_cast<int64_t>(dravo_check_phy_link(&hw, &dword, &flag)); }},
        {"dravo_setup_phy_link_speed", DRAVO_NOT_IMPLEMENTED,
         [&] { return static_cast<int64_t>(dravo_setup_phy_link_speed(&hw, 1, 1)); }},
        {"dravo_set_phy_power", DRAVO_NOT_IMPLEMENTED,
         [&] { return static_cast<int64_t>(dravo_set_phy_power(&hw, 1)); }},
        {"dravo_enter_lplu", DRAVO_NOT_IMPLEMENTED, [&] { return static_cast<int64_t>(dravo_enter_lplu(&hw)); }},
        {"dravo_handle_lasi", DRAVO_NOT_IMPLEMENTED, [&] { return static_cast<int64_t>(dravo_handle_lasi(&hw)); }},
        {"dravo_read_i2c_byte", DRAVO_NOT_IMPLEMENTED,
         [&] { return static_cast<int64_t>(dravo_read_i2c_byte(&hw, 1, 1, bytes)); }},
        {"dravo_read_i2c_byte_unlocked", DRAVO_NOT_IMPLEMENTED,
         [&] { return static_cast<int64_t>(dravo_read_i2c_byte_unlocked(&hw, 1, 1, bytes)); }},
        {"dravo_write_i2c_byte", DRAVO_NOT_IMPLEMENTED,
         [&] { return static_cast<int64_t>(dravo_write_i2c_byte(&hw, 1, 1, 1)); }},
        {"dravo_write_i2c_byte_unlocked", DRAVO_NOT_IMPLEMENTED,
         [&] { return static_cast<int64_t>(dravo_write_i2c_byte_unlocked(&hw, 1, 1, 1)); }},
        {"dravo_read_i2c_eeprom", DRAVO_NOT_IMPLEMENTED,
         [&] { return static_cast<int64_t>(dravo_read_i2c_eeprom(&hw, 1, bytes)); }},
        {"dravo_write_i2c_eeprom", DRAVO_NOT_IMPLEMENTED,
         [&] { return static_cast<int64_t>(dravo_write_i2c_eeprom(&hw, 1, 1)); }},
        {"dravo_read_i2c_combined", DRAVO_NOT_IMPLEMENTED,
         [&] { return static_cast<int64_t>(dravo_read_i2c_combined(&hw, 1, 1, &word)); }},
        {"dravo_read_i2c_combined_unlocked", DRAVO_NOT_IMPLEMENTED,
         [&] { return static_cast<int64_t>(dravo_read_i2c_combined_unlocked(&hw, 1, 1, &word)); }},
        {"dravo_write_i2c_combined", DRAVO_NOT_IMPLEMENTED,
         [&] { return static_cast<int64_t>(dravo_write_i2c_combined(&hw, 1, 1, 1)); }},
        {"dravo_write_i2c_combined_unlocked", DRAVO_NOT_IMPLEMENTED,
         [&] { return static_cast<int64_t>(dravo_write_i2c_combined_unlocked(&hw, 1, 1, 1)); }},
        {"dravo_init_eeprom_params", DRAVO_NOT_IMPLEMENTED,
         [&] { return static_cast<int64_t>(dravo_init_eeprom_params(&hw)); }},
        {"dravo_read_eeprom", DRAVO_NOT_IMPLEMENTED,
         [&] { return static_cast<int64_t>(dravo_read_eeprom(&hw, 1, &word)); }},
        {"dravo_read_eeprom_buffer", DRAVO_NOT_IMPLEMENTED,
         [&] { return static_cast<int64_t>(dravo_read_eeprom_buffer(&hw, 1, 1, &word)); }},
        {"dravo_write_eeprom", DRAVO_NOT_IMPLEMENTED,
         [&] { return static_cast<int64_t>(dravo_write_eeprom(&hw, 1, 1)); }},
        {"dravo_write_eeprom_buffer", DRAVO_NOT_IMPLEMENTED,
         [&] { return static_cast<int64_t>(dravo_write_eeprom_buffer(&hw, 1, 1, &word)); }},
        {"dravo_validate_eeprom_checksum", DRAVO_NOT_IMPLEMENTED,
         [&] { return static_cast<int64_t>(dravo_validate_eeprom_checksum(&hw, &word)); }},
        {"dravo_update_eeprom_checksum", DRAVO_NOT_IMPLEMENTED,
         [&] { return static_cast<int64_t>(dravo_update_eeprom_checksum(&hw)); }},
        {"dravo_get_protected_block_size", DRAVO_NOT_IMPLEMENTED,
         [&] { return static_cast<int64_t>(dravo_get_protected_block_size(&hw, &block, words, 1)); }},
        {"dravo_get_protected_blocks", DRAVO_NOT_IMPLEMENTED,
         [&] { return static_cast<int64_t>(dravo_get_protected_blocks(&hw, &block, &word, 1, words, 1)); }},
        {"dravo_read_protected_blocks", DRAVO_NOT_IMPLEMENTED,
         [&] { return static_cast<int64_t>(dravo_read_protected_blocks(&hw, &block, 1, words, 1)); }},
        {"dravo_write_protected_blocks", DRAVO_NOT_IMPLEMENTED,
         [&] { return static_cast<int64_t>(dravo_write_protected_blocks(&hw, &block, 1, &word, 1)); }},
    };
    // An EXPECT with the call's name, so one wrong answer does not hide the rows after it.
    for (const Case& c : cases) EXPECT_EQ(c.Call(), c.Expected) << c.Name;
    // With the type at 0 these calls try to identify first, and the identify slot is empty too.
    // The register calls go on regardless and answer for their own empty slot.
    EXPECT_EQ(dravo_identify_phy(&hw), DRAVO_NOT_IMPLEMENTED);
    EXPECT_EQ(dravo_read_phy_reg(&hw, 1, 1, &word), DRAVO_NOT_IMPLEMENTED);
    EXPECT_EQ(dravo_write_phy_reg(&hw, 1, 1, 1), DRAVO_NOT_IMPLEMENTED);
    // This call answers a yes or no question, and its answer for an empty slot is yes.
    EXPECT_TRUE(dravo_bypass_valid_rd(&hw, 1, 2));
    // The calls without a result only return.
    dravo_enable_relaxed_ordering(&hw);
    // There is no result to compare here. The check is that each call looks at its slot first,
    // since a jump through a null pointer would end the test program.
    dravo_release_swfw_semaphore(&hw, 1);
    dravo_init_swfw_semaphore(&hw);
    dravo_disable_tx_laser(&hw);
    dravo_enable_tx_laser(&hw);
    dravo_flap_tx_laser(&hw);
    dravo_set_rate_select_speed(&hw, 1);
    dravo_dcb_get_rtrup2tc(&hw, bytes);
    dravo_disable_rx(&hw);
    dravo_enable_rx(&hw);
    dravo_set_source_address_pruning(&hw, 1, 1);
    dravo_set_ethertype_anti_spoofing(&hw, 1, 1);
    dravo_disable_mdd(&hw);
    dravo_enable_mdd(&hw);
    dravo_mdd_event(&hw, &dword);
    dravo_restore_mdd_vf(&hw, 1);
}

TEST_F(DravoApiTest, ResetPhy_IdentifiesFirstWhileTheTypeIsUnknown) {
    // No identify slot: -3 and no reset.
    hw.phy.ops.reset = Reset;
    // The type is 0 and there is no identify slot, so identification cannot succeed. The filled
    // reset slot shows that the reset was held back and not merely absent.
    EXPECT_EQ(dravo_reset_phy(&hw), DRAVO_ERR_PHY);
    EXPECT_EQ(g_reset_calls, 0);
    // A failing identify: -3 and no reset.
    hw.phy.ops.identify = Identify;
    g_identify_result = DRAVO_ERR_SFP_NOT_SUPPORTED;
    // The reason given by the identify slot is not passed on: DRAVO_ERR_SFP_NOT_SUPPORTED comes
    // back as DRAVO_ERR_PHY.
    EXPECT_EQ(dravo_reset_phy(&hw), DRAVO_ERR_PHY);
    EXPECT_EQ(g_reset_calls, 0);
    // Identified: the reset's own result.
    g_identify_result = DRAVO_SUCCESS;
    // Identify leaves the type at 0, and the reset still runs. What decides is the status
    // identification returned, not the type it stored.
    EXPECT_EQ(dravo_reset_phy(&hw), 7);
    EXPECT_EQ(g_reset_calls, 1);
    // A known type skips identification; an empty reset slot then answers as empty.
    hw.phy.type = 3;
    hw.phy.ops.reset = nullptr;
    // The two steps above have already called Identify twice, so the count starts again for this
    // one.
    g_identify_calls = 0;
    EXPECT_EQ(dravo_reset_phy(&hw), DRAVO_NOT_IMPLEMENTED);
    EXPECT_EQ(g_identify_calls, 0);
}

TEST_F(DravoApiTest, IdentifyPhy_KnownTypeAnswersAtOnce) {
    hw.phy.type = 3;
    // The identify slot is still empty here, so success can only come from the type being known.
    EXPECT_EQ(dravo_identify_phy(&hw), DRAVO_SUCCESS);
    // Back to 0, or the call would answer at once and never reach the slot.
    hw.phy.type = 0;
    hw.phy.ops.identify = Identify;
    g_identify_result = DRAVO_ERR_PHY_ADDR_INVALID;
    // Here the slot's status comes through unchanged, unlike in dravo_reset_phy, which turns a
    // failure into DRAVO_ERR_PHY.
    EXPECT_EQ(dravo_identify_phy(&hw), DRAVO_ERR_PHY_ADDR_INVALID);
}

TEST_F(DravoApiTest, PhyRegisterCalls_IdentifyOnlyWhileIdAndTypeAreBothUnknown) {
    hw.phy.ops.identify = Identify;
    // The slot takes the register and device as 32 bits and the value as 16, so 0x1ABCD arrives as
    // 0xABCD while 0x1C820 arrives whole.
    hw.phy.ops.write_reg = [](dravo_hw*, uint32_t reg, uint32_t device, uint16_t value) -> int32_t {
        Record({reg, device, value});
        return 0;
    };
    g_identify_result = DRAVO_ERR_PHY;  // not looked at
    // Both id and type are 0, so identification runs once. It fails, and the write goes ahead and
    // succeeds all the same.
    EXPECT_EQ(dravo_write_phy_reg(&hw, 0x1C820, 0x1E, 0x1ABCD), DRAVO_SUCCESS);
    EXPECT_EQ(g_identify_calls, 1);
    EXPECT_EQ(g_seen.Args[0], 0x1C820u);  // register and device keep 32 bits
    EXPECT_EQ(g_seen.Args[1], 0x1Eu);
    EXPECT_EQ(g_seen.Args[2], 0xABCDu);
    // A known id alone is enough to skip identification, although the type is still 0: the count
    // stays at 1.
    hw.phy.id = 0x01540200;
    EXPECT_EQ(dravo_write_phy_reg(&hw, 1, 1, 1), DRAVO_SUCCESS);
    EXPECT_EQ(g_identify_calls, 1);
    // The opposite case: the id is unknown again but the type is set, and identification is
    // skipped too. The read slot was never filled, so the call gives its empty value.
    hw.phy.id = 0;
    hw.phy.type = 4;
    uint16_t value = 0;
    EXPECT_EQ(dravo_read_phy_reg(&hw, 1, 1, &value), DRAVO_NOT_IMPLEMENTED);
    EXPECT_EQ(g_identify_calls, 1);
}

TEST_F(DravoApiTest, SlotCalls_NarrowTheirArguments) {
    // The narrowing follows from the parameter types of the slots. The recording functions repeat
    // those types exactly, so the values they store are the ones a generation's own function would
    // get.
    hw.mac.ops.write_analog_reg8 = [](dravo_hw*, uint32_t reg, uint8_t value) -> int32_t {
        Record({reg, value});
        return 0;
    };
    // The wait flag is a bool, so any value other than 0 arrives as 1. Had it been cut to a byte
    // first, 0x100 would arrive as 0.
    hw.mac.ops.check_link = [](dravo_hw*, uint32_t*, bool*, bool wait) -> int32_t {
        Record({wait});
        return 0;
    };
    hw.mac.ops.set_fw_drv_ver = [](dravo_hw*, uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t length,
                                   const char*) -> int32_t {
        Record({a, b, c, d, length});
        return 0;
    };
    // VLAN and pool keep 32 bits while the two flags become bools, so 0x200 is recorded as 1.
    hw.mac.ops.set_vfta = [](dravo_hw*, uint32_t vlan, uint32_t pool, bool on, bool bypass) -> int32_t {
        Record({vlan, pool, on, bypass});
        return 0;
    };
    hw.phy.ops.write_i2c_byte = [](dravo_hw*, uint8_t offset, uint8_t address, uint8_t data) -> int32_t {
        Record({offset, address, data});
        return 0;
    };
    // The combined I2C calls use the slots of the link group, not those of the PHY group that hold
    // the byte calls.
    hw.link.ops.write_link = [](dravo_hw*, uint8_t address, uint16_t reg, uint16_t value) -> int32_t {
        Record({address, reg, value});
        return 0;
    };
    hw.eeprom.ops.read_buffer = [](dravo_hw*, uint16_t offset, uint16_t words, uint16_t*) -> int32_t {
        Record({offset, words});
        return 0;
    };
    hw.eeprom.ops.write = [](dravo_hw*, uint16_t offset, uint16_t data) -> int32_t {
        Record({offset, data});
        return 0;
    };
    // The block count is 16 bits wide but the buffer size stays at 32: 0x10003 becomes 3, while
    // 0x10000 arrives whole and would be 0 if it were narrowed as well.
    hw.eeprom.ops.write_protected_blocks = [](dravo_hw*, dravo_protected_block*, uint16_t count, uint16_t*,
                                              uint32_t words) -> int32_t {
        Record({count, words});
        return 0;
    };
    // Targets for the calls that take output pointers. The recording slots ignore them, so nothing
    // is written here.
    uint32_t speed = 0;
    bool up = false;
    uint16_t data[2] = {};
    struct Case {
        const char* Name;
        std::function<int32_t()> Call;
        // The values in the order the slot hands them to Record, which leaves out the record
        // pointer and the output pointers.
        std::vector<uint64_t> Expected;
    };
    // Most inputs have a bit above the width of their parameter, so a value kept too wide or cut
    // too short shows. For the EEPROM buffer read, 0x10010 becomes 0x10 and 0x20002 becomes 2; the
    // driver version's 0x101 becomes 1 and its length 0x10005 becomes 5.
    const Case cases[] = {
        {"write_analog_reg8", [&] { return dravo_write_analog_reg8(&hw, 0x1FF24, 0x3A5); }, {0x1FF24, 0xA5}},
        // A wait flag whose low byte is 0 still asks to wait.
        {"check_link", [&] { return dravo_check_link(&hw, &speed, &up, 0x100); }, {1}},
        {"set_fw_drv_ver",
         [&] { return dravo_set_fw_drv_ver(&hw, 0x101, 0x202, 0x303, 0x404, 0x10005, "x"); },
         {1, 2, 3, 4, 5}},
        {"set_vfta", [&] { return dravo_set_vfta(&hw, 0x10064, 0x10003, 0x200, 0); }, {0x10064, 0x10003, 1, 0}},
        {"write_i2c_byte", [&] { return dravo_write_i2c_byte(&hw, 0x1FE, 0x1A0, 0x2FF); }, {0xFE, 0xA0, 0xFF}},
        {"write_i2c_combined",
         [&] { return dravo_write_i2c_combined(&hw, 0x1B0, 0x12345, 0x6789A); },
         {0xB0, 0x2345, 0x789A}},
        {"read_eeprom_buffer", [&] { return dravo_read_eeprom_buffer(&hw, 0x10010, 0x20002, data); }, {0x10, 2}},
        {"write_eeprom", [&] { return dravo_write_eeprom(&hw, 0x12345, 0x1BEEF); }, {0x2345, 0xBEEF}},
        {"write_protected_blocks",
         [&] { return dravo_write_protected_blocks(&hw, nullptr, 0x10003, data, 0x10000); },
         {3, 0x10000}},
    };
    for (const Case& c : cases) {
        // Cleared for each row, so that neither the call count nor the arguments of the row before
        // can satisfy this one.
        g_seen = {};
        // The recording slots return 0, so success here is the slot's own result handed back.
        EXPECT_EQ(c.Call(), DRAVO_SUCCESS) << c.Name;
        EXPECT_EQ(g_seen.Calls, 1) << c.Name;
        // Only as many arguments are compared as the row lists, so an argument that a slot records
        // but its row leaves out would go unnoticed.
        for (size_t i = 0; i < c.Expected.size(); ++i) EXPECT_EQ(g_seen.Args[i], c.Expected[i]) << c.Name << " " << i;
    }
}

}  // namespace

}  // namespace dravoapi_test
