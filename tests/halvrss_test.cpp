// The 100G shared code's RSS key and lookup-table commands against the emulated 100G firmware: the
// adapter is brought up in tools mode with its switch configuration and a VSI, and what the firmware
// keeps (EmuHalvAdapter::Rss) is read back.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "../adapters/module7/halv_common.h"
#include "../adapters/module7/halv_common_rss.h"
#include "../adapters/module7/halv_switch.h"
#include "support/halvadapter.h"

namespace halvrss_test {

namespace {

void RssFillSlots(KOP_ADAPTER_HANDLE handle) {
    handle->Functions.InitializeAdminQ = _KopHalvInitializeAdminQ;
    handle->Functions.ShutdownAdminQ = _KopHalvShutdownAdminQ;
    handle->Functions.SendAdminQCmd = _KopHalvSendAdminQCmd;
}

// A VSI handle and the hardware VSI number it is given; a handle without a context.
constexpr uint16_t kRssVsi = 3, kRssHwVsi = 30, kRssNoVsi = 4;

class HalvRssTest : public HalvAdapterTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(
            OpenHalv({.Functions = std::string(kHalvFunction) + "\n", .Csr = true, .FillSlots = RssFillSlots}));
        Hw().skip_reset = 1;
        ASSERT_EQ(halv_init_hw(&Hw()), HALV_SUCCESS);
        Up = true;
        ASSERT_EQ(halv_get_initial_sw_cfg(&Hw()), HALV_SUCCESS);
        halv_vsi_ctx ctx{};
        ctx.vsi_num = kRssHwVsi;
        ASSERT_EQ(halv_add_vsi(&Hw(), kRssVsi, &ctx, nullptr), HALV_SUCCESS);
    }
    void TearDown() override {
        if (Up) halv_deinit_hw(&Hw());
        Up = false;
        CloseHalv();
    }
    emu::EmuHalvRssState& Fw() { return Adapter().Rss; }
    uint32_t RssCommands() { return Commands(0x0B02) + Commands(0x0B03) + Commands(0x0B04) + Commands(0x0B05); }

    bool Up = false;
};

std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
    return bytes;
}

TEST_F(HalvRssTest, Key_SetReachesTheVsiAndReadsBack) {
    const std::vector<uint8_t> key = Pattern(HALV_RSS_KEY_SIZE, 0x11);
    ASSERT_EQ(halv_aq_set_rss_key(&Hw(), kRssVsi, key.data()), HALV_SUCCESS);
    ASSERT_EQ(Fw().Keys.count(kRssHwVsi), 1u);
    EXPECT_EQ(std::vector<uint8_t>(Fw().Keys[kRssHwVsi].begin(), Fw().Keys[kRssHwVsi].end()), key);

    std::array<uint8_t, HALV_RSS_KEY_SIZE> read{};
    ASSERT_EQ(halv_aq_get_rss_key(&Hw(), kRssVsi, read.data()), HALV_SUCCESS);
    EXPECT_EQ(std::vector<uint8_t>(read.begin(), read.end()), key);
}

TEST_F(HalvRssTest, Key_MissingKeyOrVsi_RefusedWithoutACommand) {
    uint8_t key[HALV_RSS_KEY_SIZE] = {};
    EXPECT_EQ(halv_aq_set_rss_key(&Hw(), kRssVsi, nullptr), HALV_ERR_PARAM);
    EXPECT_EQ(halv_aq_get_rss_key(&Hw(), kRssVsi, nullptr), HALV_ERR_PARAM);
    EXPECT_EQ(halv_aq_set_rss_key(&Hw(), kRssNoVsi, key), HALV_ERR_PARAM);
    EXPECT_EQ(halv_aq_get_rss_key(&Hw(), static_cast<uint16_t>(HALV_MAX_VSI), key), HALV_ERR_PARAM);
    EXPECT_EQ(RssCommands(), 0u);
}

// Each table lands where its kind says (the VSI's, this PF's, a global one by ID); the firmware
// refuses a size that does not match the size bits the command carries.
TEST_F(HalvRssTest, Table_SetByKindAndSize) {
    const struct {
        const char* Name;
        uint8_t Type;
        uint16_t Size;
        uint8_t GlobalId;
        int32_t Status;
        uint32_t Table;  // where the firmware keeps it
    } cases[] = {
        {"VSI table", HALV_LUT_TYPE_VSI, 64, 0, HALV_SUCCESS, emu::EmuHalvRssState::TableId(0, kRssHwVsi)},
        {"PF table of 128", HALV_LUT_TYPE_PF, 128, 0, HALV_SUCCESS, emu::EmuHalvRssState::TableId(1, 0)},
        {"PF table of 512", HALV_LUT_TYPE_PF, 512, 0, HALV_SUCCESS, emu::EmuHalvRssState::TableId(1, 0)},
        {"PF table of 2048", HALV_LUT_TYPE_PF, 2048, 0, HALV_SUCCESS, emu::EmuHalvRssState::TableId(1, 0)},
        {"global table 5", HALV_LUT_TYPE_GLOBAL, 512, 5, HALV_SUCCESS, emu::EmuHalvRssState::TableId(2, 5)},
        {"global ID kept to 4 bits", HALV_LUT_TYPE_GLOBAL, 128, 0x13, HALV_SUCCESS,
         emu::EmuHalvRssState::TableId(2, 3)},
        {"global table of 2048", HALV_LUT_TYPE_GLOBAL, 2048, 1, HALV_ERR_PARAM, 0},
        {"PF table of 256", HALV_LUT_TYPE_PF, 256, 0, HALV_ERR_PARAM, 0},
        {"kind 3", 3, 128, 0, HALV_ERR_PARAM, 0},
        // A VSI table goes without size bits, whatever its length: the firmware's is 64 bytes.
        {"VSI table of 128", HALV_LUT_TYPE_VSI, 128, 0, HALV_ERR_AQ_ERROR, 0},
    };
    uint8_t seed = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<uint8_t> table = Pattern(c.Size, seed++);
        const uint32_t before = Commands(0x0B03);
        halv_get_set_rss_lut_params params{kRssVsi, c.Size, c.Type, table.data(), c.GlobalId};
        ASSERT_EQ(halv_aq_set_rss_lut(&Hw(), &params), c.Status);
        EXPECT_EQ(Commands(0x0B03) - before, c.Status == HALV_ERR_PARAM ? 0u : 1u);
        if (c.Status != HALV_SUCCESS) continue;
        EXPECT_EQ(Fw().Tables[c.Table], table);

        std::vector<uint8_t> read(c.Size, 0xEE);
        params.lut = read.data();
        ASSERT_EQ(halv_aq_get_rss_lut(&Hw(), &params), HALV_SUCCESS);
        EXPECT_EQ(read, table);
    }
}

TEST_F(HalvRssTest, Table_MissingRequestTableOrVsi_RefusedWithoutACommand) {
    uint8_t table[128] = {};
    halv_get_set_rss_lut_params no_vsi{kRssNoVsi, sizeof(table), HALV_LUT_TYPE_PF, table, 0};
    halv_get_set_rss_lut_params no_table{kRssVsi, sizeof(table), HALV_LUT_TYPE_PF, nullptr, 0};
    for (const halv_get_set_rss_lut_params* params :
         {static_cast<halv_get_set_rss_lut_params*>(nullptr), &no_vsi, &no_table}) {
        EXPECT_EQ(halv_aq_set_rss_lut(&Hw(), params), HALV_ERR_PARAM);
        EXPECT_EQ(halv_aq_get_rss_lut(&Hw(), params), HALV_ERR_PARAM);
    }
    EXPECT_EQ(RssCommands(), 0u);
}

}  // namespace

}  // namespace halvrss_test
