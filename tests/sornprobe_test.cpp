// Module 6's probe and MAC type over the identity rows: the switch PF and VF device IDs whatever
// their revision and subsystem, everything else refused without touching the device.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../adapters/module6/sorn_api.h"
#include "../adapters/module6/sorn_i.h"
#include "../adapters/module6/sorn_osdep.h"
#include "kopdeviceids.h"
#include "kopmodules.h"
#include "koppci.h"
#include "support/loglines.h"
#include "support/sornmodule.h"

namespace sornprobe_test {

namespace {

// The parameters run revision before subsystem, while KOP_DEVICE_IDS takes the revision last, so
// the initializer below reorders them. Every byte that _KopPlaceIdsInHeader leaves alone stays
// zero.
std::vector<uint8_t> SornHeader(uint16_t vendor, uint16_t device, uint8_t revision, uint16_t subvendor,
                                uint16_t subdevice) {
    std::vector<uint8_t> header(KOP_PCI_HEADER_IMAGE_SIZE, 0);
    KOP_DEVICE_IDS ids{vendor, device, subvendor, subdevice, revision};
    _KopPlaceIdsInHeader(&ids, header.data());
    return header;
}

}  // namespace

// One loop checks both acceptance and refusal: a row of another module expects type 0, which must
// go together with "not supported" from both probe functions.
TEST(SornProbeTest, EveryIdentityRowIsClassifiedWhateverRevisionAndSubsystem) {
    struct Variant {
        uint8_t Revision;
        uint16_t SubVendor, SubDevice;
    };
    // The three variants are all zero, the maker as subsystem vendor, and a foreign subsystem
    // vendor with the highest revision and subdevice. A probe that compared any of these fields
    // would fail on at least one.
    const Variant variants[] = {{0, 0, 0}, {1, KOP_MAKER_VENDOR_ID, 0x0001}, {0xFF, 0x1234, 0xFFFF}};
    int pfs = 0, vfs = 0;
    for (const KOP_DEVICE_ID_ROW& row : Global_KopDeviceIdTable) {
        SCOPED_TRACE(row.Name);
        const KOP_MAC_TYPE expected = row.Module == 6 ? row.MacType : 0;
        for (const Variant& v : variants) {
            const auto header = SornHeader(row.VendorId, row.DeviceId, v.Revision, v.SubVendor, v.SubDevice);
            EXPECT_EQ(_KopSornIsDeviceSupported(header.data()), expected != 0);
            EXPECT_EQ(_KopSornGetMacTypeFromPci(header.data()), expected);
        }
        // A record of vendor and device ID alone is classified like the whole header.
        const KOP_DEVICE_IDS ids{row.VendorId, row.DeviceId, 0, 0, 0};
        EXPECT_EQ(_KopModule6IsDeviceIdSupported(&ids), expected != 0);
        // Each comparison adds 0 or 1. Because the expectation comes from the table itself, the
        // loop would also pass on a table that had lost its module 6 rows; the fixed totals of 3
        // and 1 catch that. A new switch ID needs them raised.
        pfs += expected == KOP_SORN_MAC_PF;
        vfs += expected == KOP_SORN_MAC_VF;
    }
    EXPECT_EQ(pfs, 3);
    EXPECT_EQ(vfs, 1);
}

TEST(SornProbeTest, EverySwitchIdHasABrandingName) {
    for (const KOP_DEVICE_ID_ROW& row : Global_KopDeviceIdTable) {
        if (row.Module != 6) continue;
        const KOP_DEVICE_IDS ids{row.VendorId, row.DeviceId, 0x1234, 0x5678, 3};
        char name[128] = {};
        // The length goes in as the buffer's capacity, so it must be set again for every row.
        uint32_t length = sizeof(name);
        EXPECT_EQ(_KopModule6GetBrandingStringById(&ids, name, &length), KOP_SUCCESS) << row.Name;
        EXPECT_NE(std::string(name).find("Switch"), std::string::npos) << row.Name;
    }
}

TEST(SornProbeTest, ForeignVendorUnknownIdAndNullHeaderAreRefused) {
    // The temporary header lives until the end of the full expression, so data() stays valid
    // throughout the call.
    EXPECT_TRUE(_KopSornIsDeviceSupported(SornHeader(KOP_MAKER_VENDOR_ID, kSornPfDevice, 0, 0, 0).data()));
    EXPECT_FALSE(_KopSornIsDeviceSupported(SornHeader(0x1234, kSornPfDevice, 0, 0, 0).data()));
    EXPECT_FALSE(_KopSornIsDeviceSupported(SornHeader(KOP_MAKER_VENDOR_ID, 0x36FF, 0, 0, 0).data()));
    EXPECT_FALSE(_KopSornIsDeviceSupported(nullptr));
    EXPECT_EQ(_KopSornGetMacTypeFromPci(nullptr), 0u);
}

// The type is preset to PF so that a stale value would show. The wrapper has to overwrite it with
// SORN_MAC_UNKNOWN as well as return 0.
TEST(SornProbeTest, SharedCodeClassificationForgetsAnEarlierTypeOfAForeignVendor) {
    sorn_hw hw{};
    hw.vendor_id = 0x1234;
    hw.device_id = kSornPfDevice;
    hw.mac_type = SORN_MAC_PF;
    EXPECT_EQ(_KopSornGetMacTypeFromSharedCode(&hw), 0u);
    EXPECT_EQ(hw.mac_type, SORN_MAC_UNKNOWN);
    EXPECT_EQ(sorn_set_mac_type(&hw), SORN_ERR_GENERIC);
    hw.vendor_id = KOP_MAKER_VENDOR_ID;
    hw.device_id = kSornVfDevice;
    EXPECT_EQ(_KopSornGetMacTypeFromSharedCode(&hw), KOP_SORN_MAC_VF);
    hw.device_id = 0x36FF;
    // Here sorn_set_mac_type is called directly, without the wrapper. It reports the unknown
    // device by its return code alone, so a caller that reads mac_type after an error sees the
    // earlier type.
    hw.mac_type = SORN_MAC_PF;
    EXPECT_EQ(sorn_set_mac_type(&hw), SORN_ERR_GENERIC);
    EXPECT_EQ(hw.mac_type, SORN_MAC_PF);  // left as it was
}

// The shared code's lines for a refused device: a foreign vendor gives one line, an unknown device
// ID of the maker two.
TEST(SornProbeTest, RefusalsLogTheSharedCodesLines) {
    TestHost host;
    struct Case {
        uint16_t Vendor, Device;
        std::vector<std::string> Lines;
    };
    // The last case is an accepted device: the line with the found type is logged on success too,
    // here with type 2 and status 0.
    const Case cases[] = {
        {0x1234, kSornPfDevice, {"sorn_set_mac_type: Unsupported vendor id: 1234"}},
        {KOP_MAKER_VENDOR_ID,
         0x2000,
         {"sorn_set_mac_type: Unsupported device id: 2000",
          "sorn_set_mac_type: sorn_set_mac_type found mac: 0, returns: -1"}},
        {KOP_MAKER_VENDOR_ID, kSornVfDevice, {"sorn_set_mac_type: sorn_set_mac_type found mac: 2, returns: 0"}},
    };
    for (const Case& c : cases) {
        // A new capture for each case keeps the lines of one probe out of the next comparison. It
        // has to start before the probe runs.
        DebugLogCapture log;
        log.Start(host.host(), SORN_DEBUG_MESSAGE);
        const auto header = SornHeader(c.Vendor, c.Device, 0, 0, 0);
        // Only the log matters here, so the result is dropped explicitly; the other tests check
        // it.
        static_cast<void>(_KopSornIsDeviceSupported(header.data()));
        EXPECT_EQ(log.Lines(host.host()), c.Lines) << c.Device;
    }
}

// GoogleTest does not allow TEST and TEST_F in one suite, so the test that needs the fixture gets
// a suite name of its own.
class SornProbeLocationTest : public SornModuleTest {};

// The module's probe on a location reads the configuration header only: no register of the chip.
TEST_F(SornProbeLocationTest, ProbeByLocationTouchesNoRegister) {
    // The second function carries device ID 0x2000, which the log cases above list as unsupported,
    // so one host offers both a match and a refusal.
    Host = std::make_unique<TestHost>(PfLine() +
                                      "function 0:5:0.0 vendor=0x7A4E device=0x2000 bar0=mem32:0xF4000000:0x400000\n");
    ASSERT_EQ(KopInitializeOsEx(KOP_INIT_OS_QUIET | KOP_INIT_OS_DRIVERLESS), KOP_SUCCESS);
    KOP_DEVICE_LOCATION pf{}, other{};
    // The arguments follow the numbers of the host's configuration line: 0:5:0.0 becomes (0, 5, 0,
    // 0).
    pf.Packed = KopMakePackedLocation(0, 3, 0, 0);
    other.Packed = KopMakePackedLocation(0, 5, 0, 0);
    uint64_t mac_type = 0;
    EXPECT_TRUE(_KopModule6IsDeviceSupported(&pf));
    EXPECT_EQ(_KopModule6GetMacType(&pf, &mac_type), KOP_SUCCESS);
    EXPECT_EQ(mac_type, KOP_SORN_MAC_PF);
    EXPECT_FALSE(_KopModule6IsDeviceSupported(&other));
    // Checked after all three calls, so the sum covers the accepted probe, the type query and the
    // refusal, in both access directions.
    EXPECT_EQ(Model().WindowReads + Model().WindowWrites, 0u);
}

}  // namespace sornprobe_test
