// Module 3's family detection over the 10G identity rows: the family code of every device ID, the
// VF test, foreign vendors and unknown IDs, the module manager's probe by identity and the MAC
// type an adapter handle gets. LeakSanitizer checks that no classification leaves its record.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "../adapters/module3/module3.h"
#include "kopdeviceids.h"
#include "kopmodules.h"
#include "support/pciheader.h"
#include "support/probecases.h"

namespace dravoclassify_test {

namespace {


// The family code each shared-code MAC type stands for.
const std::map<uint8_t, KOP_MAC_TYPE> kFamilyOfType = {
    {1, 0x30001}, {2, 0x30002}, {3, 0x30064},  {4, 0x30003},  {5, 0x30064},  {6, 0x30004},  {7, 0x30005},
    {8, 0x30006}, {9, 0x30064}, {10, 0x30064}, {11, 0x30064}, {12, 0x30007}, {13, 0x30064},
};

std::vector<KOP_DEVICE_ID_ROW> DravoRows() {
    std::vector<KOP_DEVICE_ID_ROW> rows;
    for (const auto& row : Global_KopDeviceIdTable) {
        if (row.Module == 3) rows.push_back(row);
    }
    return rows;
}

TEST(DravoClassifyTest, EveryIdentityRow_GivesTheFamilyCodeOfItsMacType) {
    std::map<uint8_t, int> per_type;
    for (const KOP_DEVICE_ID_ROW& row : DravoRows()) {
        SCOPED_TRACE(row.Name);
        ASSERT_TRUE(kFamilyOfType.contains(row.DravoMacType));
        const KOP_MAC_TYPE expected = kFamilyOfType.at(row.DravoMacType);
        EXPECT_EQ(row.MacType, expected);
        const std::vector<uint8_t> header = PciIdentityHeader(row.DeviceId);
        EXPECT_EQ(_KopDravoGetMacTypeFromPci(header.data()), expected);
        EXPECT_TRUE(_KopDravoIsDeviceSupported(header.data()));
        // The same device under another vendor is not a 10G adapter.
        const std::vector<uint8_t> foreign = PciIdentityHeader(row.DeviceId, 0x1234);
        EXPECT_EQ(_KopDravoGetMacTypeFromPci(foreign.data()), 0u);
        EXPECT_FALSE(_KopDravoIsDeviceSupported(foreign.data()));
        // Every 10G device has its branding row.
        KOP_DEVICE_IDS ids{KOP_MAKER_VENDOR_ID, row.DeviceId, 0x34, 0x56, 1};
        char brand[128] = {};
        uint32_t length = sizeof(brand);
        EXPECT_EQ(Global_Module3Interface.GetBrandingStringById(&ids, brand, &length), KOP_SUCCESS);
        EXPECT_NE(brand[0], 0);
        ++per_type[row.DravoMacType];
    }
    const std::map<uint8_t, int> expected_counts = {{1, 12}, {2, 20}, {3, 2},  {4, 5},  {5, 2},  {6, 4}, {7, 8},
                                                    {8, 14}, {9, 2},  {10, 2}, {11, 2}, {12, 6}, {13, 1}};
    EXPECT_EQ(per_type, expected_counts);
}

TEST(DravoClassifyTest, OtherDevices_AreRefused) {
    for (uint16_t device : {uint16_t{0x30FF}, uint16_t{0x3001}, uint16_t{0x2000}, uint16_t{0x1000}, uint16_t{0x3100},
                            uint16_t{0x3200}, uint16_t{0x0000}, uint16_t{0xFFFF}}) {
        const std::vector<uint8_t> header = PciIdentityHeader(device);
        EXPECT_EQ(_KopDravoGetMacTypeFromPci(header.data()), 0u) << std::hex << device;
        EXPECT_FALSE(_KopDravoIsDeviceSupported(header.data())) << std::hex << device;
    }
    EXPECT_FALSE(_KopDravoIsDeviceSupported(nullptr));
}

TEST(DravoClassifyTest, OnlyA10GIdentityGetsARecord) {
    const ProbeCase cases[] = {
        {KOP_MAKER_VENDOR_ID, 0x3070, true, 1},
        {KOP_MAKER_VENDOR_ID, 0x1000, false, 0},  // 100G
        {KOP_MAKER_VENDOR_ID, 0x2000, false, 0},  // 40G
        {KOP_MAKER_VENDOR_ID, 0x0A04, false, 0},  // gigabit
        {0x1234, 0x3070, false, 0},
    };
    ExpectProbeAnswers(_KopDravoIsDeviceSupported, cases);
}

TEST(DravoClassifyTest, VfTest_NamesNineVfsOfFiveGenerations) {
    std::map<uint8_t, int> per_type;
    int passing = 0;
    for (uint32_t device = 0; device <= 0xFFFF; ++device) {
        if (!_KopDravoIsVirtualFunctionDevice(static_cast<uint16_t>(device))) continue;
        ++passing;
        const KOP_DEVICE_ID_ROW* row = KopFindDeviceIdRow(KOP_MAKER_VENDOR_ID, static_cast<uint16_t>(device));
        ASSERT_NE(row, nullptr) << std::hex << device;
        ++per_type[row->DravoMacType];
        const std::vector<uint8_t> header = PciIdentityHeader(static_cast<uint16_t>(device));
        EXPECT_EQ(_KopDravoGetMacTypeFromPci(header.data()), 0x30064u) << std::hex << device;
    }
    EXPECT_EQ(passing, 9);
    // Both VFs of nerit, Tovik, Sarvo and the embedded x variant, one of the embedded a variant,
    // none of Ruvik.
    const std::map<uint8_t, int> expected = {{3, 2}, {5, 2}, {9, 2}, {10, 2}, {11, 1}};
    EXPECT_EQ(per_type, expected);
}

TEST(DravoClassifyTest, ModuleProbe_ByIdentityAndSpecialPair) {
    KOP_DEVICE_IDS ids{KOP_MAKER_VENDOR_ID, 0x3070, 0, 0, 1};
    EXPECT_TRUE(Global_Module3Interface.IsDeviceIdSupported(&ids));
    ids.DeviceId = 0x30FF;
    EXPECT_FALSE(Global_Module3Interface.IsDeviceIdSupported(&ids));
    ids = {0x1234, 0x3070, 0, 0, 1};
    EXPECT_FALSE(Global_Module3Interface.IsDeviceIdSupported(&ids));
    // The module's special pair is the two bypass devices, one nerit and one Tovik.
    const auto special = KopDeviceIdsOfModule<3, true>();
    ASSERT_EQ(special.size(), 2u);
    EXPECT_EQ(special[0].MacType, 0x30002u);
    EXPECT_EQ(special[1].MacType, 0x30003u);
    for (const auto& row : special) EXPECT_NE(row.DravoRoles & KOP_DRAVO_ROLE_BYPASS, 0u) << row.Name;
}

TEST(DravoClassifyTest, AdapterMacType_FromTheHandlesIdentity) {
    struct Case {
        uint16_t Vendor;
        uint16_t Device;
        KOP_MAC_TYPE Expected;
    };
    for (const Case& c :
         {Case{KOP_MAKER_VENDOR_ID, 0x30A0, 0x30007}, Case{KOP_MAKER_VENDOR_ID, 0x30A8, 0x30064},
          Case{KOP_MAKER_VENDOR_ID, 0x3080, 0x30006}, Case{KOP_MAKER_VENDOR_ID, 0x30FF, 0}, Case{0x1234, 0x3010, 0}}) {
        KOP_ADAPTER_STRUCTURE handle{};
        handle.MacType = 0x12345;  // whatever the handle held before
        handle.Ids = {c.Vendor, c.Device, 0, 0, 1};
        EXPECT_EQ(_KopDravoSetAdapterMacType(&handle), c.Expected != 0) << std::hex << c.Device;
        EXPECT_EQ(handle.MacType, c.Expected) << std::hex << c.Device;
    }
}

}  // namespace

}  // namespace dravoclassify_test
