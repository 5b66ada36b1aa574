// SR-IOV on a 10G physical function opened through module 3: enabling and disabling VFs (the
// capability's fields, the emulated VF functions, the derived addresses in their pools), the scan's
// extended locations within the caller's room, the device record of a VF location built from its
// parent, and the indirect access to a VF's configuration space.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "../adapters/module3/dravo_sriov.h"
#include "emupci.h"
#include "kopgeneric.h"
#include "koppci.h"
#include "support/dravomodule.h"

namespace dravo_sriov_test {

namespace {

constexpr uint16_t kNerit = 0x3027, kOlvan = 0x3014;
// The emulated bus address at which the tests reach the physical function's configuration space.
const emu::EmuPciLocation kPf{0, 3, 0, 0};

// Enables VFs through the opened handle and compares what the module reports with the emulated bus
// and registers. The VF count is a global that outlives a handle, so it is zeroed on both sides of
// a test to keep one test's count out of the next.
class DravoSriovTest : public DravoModuleTest {
protected:
    void SetUp() override { Global_DravoVfCount = 0; }
    void TearDown() override {
        Global_DravoVfCount = 0;
        DravoModuleTest::TearDown();
    }
    emu::EmuPciBus& Bus() { return Host->host().Component<emu::EmuPciBus>(); }
    // Goes to the emulated bus directly, not through the module, so the checks do not depend on
    // the code under test.
    uint32_t Config(uint32_t offset) { return Bus().ReadConfig(kPf, offset, 4); }
    uint32_t Reg(uint32_t offset) { return Model().Peek(offset); }
};

}  // namespace

// Stride 1: the 64 VF locations the scan's seven location bits give stay clear of the PF's own.
TEST_F(DravoSriovTest, Enable_LimitsTo64AndPutsEachVfsAddressInItsPool) {
    for (uint16_t device : {kNerit, kDravoTovikDevice}) {
        SCOPED_TRACE(device);
        ASSERT_EQ(OpenModule({.Device = device, .Keys = "sriov_stride=1"}), KOP_SUCCESS);
        // Sets bits 0 and 2 beforehand so the check further down can tell that enabling keeps them
        // while adding bits 1 and 3.
        Model().Poke(0x08120, 0xF);
        uint8_t pf[6] = {};
        ASSERT_EQ(KopReadAdapterMacAddress(Handle, pf), KOP_SUCCESS);
        // Time is counted in nanoseconds: two waits of 5 ms make the 10,000,000 checked below.
        const uint64_t before = Now();

        // 100 are requested but 64 granted, and the reduced number must appear alike in the
        // global, in the capability's count field and on the bus.
        ASSERT_EQ(KopEnableVirtualDevices(Handle, 100, 1), KOP_SUCCESS);
        EXPECT_EQ(Global_DravoVfCount, 64u);
        EXPECT_EQ(Config(0x170) & 0xFFFF, 64u);
        EXPECT_EQ(Config(0x168) & 0x9, 0x9u);
        EXPECT_GE(Now() - before, 10'000'000u);  // 5 ms after each of the first two writes
        EXPECT_EQ(Model().VfLocations.size(), 64u);
        EXPECT_EQ(Reg(0x05818) & 0xA, 0xAu);
        EXPECT_EQ(Reg(0x0A600) & 0x1, 0x1u);  // entry 0: the PF's pool
        // Both ends of each 32-bit half of the 64-bit pool mask, where a mix-up between the low
        // and high pool registers would show.
        for (uint32_t k : {0u, 31u, 32u, 63u}) {
            SCOPED_TRACE(k);
            uint8_t address[6] = {};
            uint64_t pool = 0;
            uint8_t valid = 0;
            // Entry 0 belongs to the PF, so VF k uses entry k + 1 but pool bit k: VF 31 has entry
            // 32 and bit 31.
            EXPECT_EQ(KopGetRarEntry(Handle, k + 1, address, &pool, &valid), KOP_SUCCESS);
            // The third byte grows by k + 1 and wraps at 256. With a PF byte of 0x10, VF 31 gets
            // 0x30.
            const uint8_t expected[6] = {pf[0], pf[1], static_cast<uint8_t>(pf[2] + k + 1), pf[3], pf[4], pf[5]};
            EXPECT_EQ(std::memcmp(address, expected, 6), 0);
            EXPECT_EQ(valid, 1);
            EXPECT_EQ(pool, uint64_t{1} << k);
            const emu::EmuPciLocation vf = emu::EmuPciLocation::FromPacked(Model().VfLocations[k]);
            EXPECT_EQ(Bus().ReadConfig(vf, 4, 2) & 0x4, 0x4u);  // bus master
        }
        EXPECT_EQ(Reg(0x11000) & 0x3, 0x3u);
        EXPECT_EQ(Reg(0x11050) & 0x04C4B402, 0x04C4B402u);
        EXPECT_EQ(Reg(0x00898) & 0xC000, 0x8000u);
        EXPECT_EQ(Reg(0x051B0) & 0x1, 0x1u);
        EXPECT_EQ(Reg(0x08120), 0xFu);  // (0xF AND 5) OR 0xA

        KOP_DEVICE_LOCATION locations[4] = {};
        // On input the count is the room in the array, on output the number of enabled VFs. It can
        // therefore exceed the room, as the 64 here does, and must not be used as the number of
        // entries filled.
        uint32_t count = 4;
        ASSERT_EQ(KopScanForEnabledVirtualDevices(Handle, locations, &count), KOP_SUCCESS);
        EXPECT_EQ(count, 64u);
        EXPECT_EQ(locations[0].VirtualFunction, 1);
        EXPECT_EQ(locations[1].Marker, 0u);  // 64 AND 0xF lists one

        ASSERT_EQ(KopEnableVirtualDevices(Handle, 0, 0), KOP_SUCCESS);
        EXPECT_EQ(Global_DravoVfCount, 0u);
        EXPECT_EQ(Config(0x168) & 0x9, 0u);
        EXPECT_TRUE(Model().VfLocations.empty());
        EXPECT_EQ(Reg(0x11000) & 0x3, 0u);
        EXPECT_EQ(Reg(0x051B0) & 0x1, 0u);
        EXPECT_EQ(Reg(0x00898) & 0xC000, 0u);
        EXPECT_EQ(Reg(0x08120) & 0x2, 0u);
        // The complement of the mask is 0x04C4B403, so the bits enabling had set must be clear
        // again, and bit 0 with them.
        EXPECT_EQ(Reg(0x11050) & ~0xFB3B4BFCu, 0u);
        // The previous scan left 64 here, which would overstate the room of a four-entry array.
        count = 4;
        EXPECT_EQ(KopScanForEnabledVirtualDevices(Handle, locations, &count), KOP_SUCCESS);
        EXPECT_EQ(count, 0u);
        CloseModule();
    }
}

TEST_F(DravoSriovTest, Enable_WithTheCountFieldSetLeavesConfigurationSpaceAndRecordsTheCount) {
    ASSERT_EQ(OpenModule({}), KOP_SUCCESS);
    // A nonzero count field makes the enable treat configuration space as already set up: it
    // leaves the field at 3 and creates no VFs.
    Bus().WriteConfig(kPf, 0x170, 2, 3);
    ASSERT_EQ(KopEnableVirtualDevices(Handle, 100, 1), KOP_SUCCESS);
    // The limit of 64 is not applied on this path, so the global holds the 100 requested and may
    // exceed the number of pools.
    EXPECT_EQ(Global_DravoVfCount, 100u);
    EXPECT_EQ(Config(0x170) & 0xFFFF, 3u);
    EXPECT_EQ(Config(0x168) & 0x9, 0u);
    EXPECT_TRUE(Model().VfLocations.empty());
    // The pools set up stop at the 64 there are: nothing past entry 64's pool registers is written.
    uint64_t pool = 0;
    uint8_t address[6] = {};
    // Entry 64 is the one for VF 63 and so has the topmost pool bit; entry 65 would be the first
    // beyond the pools. The null last argument shows that the valid flag is optional.
    EXPECT_EQ(KopGetRarEntry(Handle, 64, address, &pool, nullptr), KOP_SUCCESS);
    EXPECT_EQ(pool, uint64_t{1} << 63);
    EXPECT_EQ(KopGetRarEntry(Handle, 65, address, &pool, nullptr), KOP_SUCCESS);
    EXPECT_EQ(pool, 0u);
}

TEST_F(DravoSriovTest, Scan_ListsTheVfLocationsWithinTheCallersRoom) {
    ASSERT_EQ(OpenModule({.Keys = "sriov_offset=384 sriov_stride=2"}), KOP_SUCCESS);
    ASSERT_EQ(KopEnableVirtualDevices(Handle, 3, 1), KOP_SUCCESS);
    const uint32_t pf = Handle->Location.Packed;

    uint32_t count = 0;
    // A null list is the way to ask for the number: the call fails with KOP_NOT_ENOUGH_SPACE but
    // still stores 3, from which a caller can size its array.
    EXPECT_EQ(_KopDravoScanForEnabledVirtualDevices(Handle, nullptr, &count), KOP_NOT_ENOUGH_SPACE);
    EXPECT_EQ(count, 3u);

    struct Case {
        uint32_t Room;
        uint32_t Listed;
    };
    // More room than VFs, less, and none. With a real array even a room of 0 succeeds, unlike the
    // null list above.
    for (const Case& c : {Case{8, 3}, Case{2, 2}, Case{0, 0}}) {
        SCOPED_TRACE(c.Room);
        // Zeroed so that an entry the scan did not fill is recognisable by its marker of 0.
        KOP_DEVICE_LOCATION locations[8] = {};
        count = c.Room;
        ASSERT_EQ(KopScanForEnabledVirtualDevices(Handle, locations, &count), KOP_SUCCESS);
        EXPECT_EQ(count, 3u);
        for (uint32_t i = 0; i < 8; ++i) {
            const KOP_DEVICE_LOCATION& at = locations[i];
            if (i >= c.Listed) {
                EXPECT_EQ(at.Marker, 0u);
                continue;
            }
            // The second byte is replaced and the other bits come from the PF: 0x30, 0x32 and 0x34
            // for the three VFs.
            EXPECT_EQ(at.Packed, (pf & ~0xFF00u) | (0x30 + 2 * i) << 8);
            EXPECT_EQ(at.Marker, KOP_LOCATION_MARKER);
            EXPECT_EQ(at.ParentPacked, pf);
            EXPECT_EQ(at.ModuleNumber, 3);
            EXPECT_EQ(at.VirtualFunction, 1);
        }
    }
}

TEST_F(DravoSriovTest, DeviceInformation_OfAVfLocationComesFromItsParent) {
    // Pairs the PF's device ID with the one its VFs must report.
    for (auto [device, vf_device] : {std::pair<uint16_t, uint16_t>{kNerit, 0x3038}, {kDravoTovikDevice, 0x3048}}) {
        SCOPED_TRACE(device);
        ASSERT_EQ(OpenModule({.Device = device}), KOP_SUCCESS);
        ASSERT_EQ(KopEnableVirtualDevices(Handle, 2, 1), KOP_SUCCESS);
        KOP_DEVICE_LOCATION locations[2] = {};
        uint32_t count = 2;
        ASSERT_EQ(KopScanForEnabledVirtualDevices(Handle, locations, &count), KOP_SUCCESS);
        KOP_DEVICE parent{}, vf{};
        ASSERT_EQ(KopGetDeviceInformation(Handle->Location, &parent), KOP_SUCCESS);
        // The second VF is used, so a record built from the first one's location would fail the
        // comparison at the end.
        ASSERT_EQ(KopGetDeviceInformation(locations[1], &vf), KOP_SUCCESS);
        EXPECT_EQ(+vf.Marker, KOP_DEVICE_MARKER);
        EXPECT_EQ(+vf.DeviceId, vf_device);
        EXPECT_EQ(+vf.VendorId, +parent.VendorId);
        EXPECT_EQ(+vf.SubsystemVendorId, +parent.SubsystemVendorId);
        EXPECT_EQ(+vf.SubsystemId, +parent.SubsystemId);
        EXPECT_EQ(+vf.RevisionId, +parent.RevisionId);
        EXPECT_EQ(+vf.BaseClass, 2u);
        EXPECT_EQ(+vf.BarCount, 2u);
        // The record takes over the parent's BARs unchanged, so they do not describe a VF's own
        // memory.
        EXPECT_EQ(std::memcmp(vf.Bars, parent.Bars, sizeof(vf.Bars)), 0);
        EXPECT_EQ(std::memcmp(&vf.Location, &locations[1], sizeof(vf.Location)), 0);
        CloseModule();
    }
}

TEST_F(DravoSriovTest, DeviceInformation_RefusesWhatIsNoVfOfANeritOrTovik) {
    ASSERT_EQ(OpenModule({.Device = kOlvan}), KOP_SUCCESS);
    // Filled in by hand with the fields a scan would set, so that each case differs from a valid
    // location in its parent or its flag alone.
    KOP_DEVICE_LOCATION vf{};
    vf.Packed = 0x3000;
    vf.Marker = KOP_LOCATION_MARKER;
    vf.ParentPacked = Handle->Location.Packed;
    vf.ModuleNumber = 3;
    struct Case {
        const char* Name;
        uint32_t Parent;
        uint8_t Flag;
        uint32_t Status;
    };
    // Two similarly named statuses are told apart here: KOP_INVALID_PCI_SLOT for a location that
    // is no VF of a suitable parent, KOP_NOT_VALID_PCI_SLOT when nothing answers at the parent's
    // location.
    const Case cases[] = {
        {"olvan parent", Handle->Location.Packed, 1, KOP_INVALID_PCI_SLOT},
        {"no VF flag", Handle->Location.Packed, 0, KOP_INVALID_PCI_SLOT},
        {"no parent on the bus", KopMakePackedLocation(0, 9, 0, 0), 1, KOP_NOT_VALID_PCI_SLOT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        vf.ParentPacked = c.Parent;
        vf.VirtualFunction = c.Flag;
        KOP_DEVICE device{};
        // A nonzero preset shows that a refused location with the VF flag set still has its device
        // ID zeroed. Without the flag nothing is asserted about the record.
        device.DeviceId = 0x1234;
        EXPECT_EQ(_KopDravoVirtGetDeviceInformation(vf, &device), c.Status);
        if (c.Flag != 0) {
            EXPECT_EQ(+device.DeviceId, 0);
        }
    }
    vf.VirtualFunction = 0;
    // Marker and flag are both required; the three calls drop the flag, keep both, then drop the
    // marker.
    EXPECT_EQ(_KopDravoIsVirtualFunctionLocation(&vf), 0);
    vf.VirtualFunction = 1;
    EXPECT_EQ(_KopDravoIsVirtualFunctionLocation(&vf), 1);
    vf.Marker = 0;  // a packed location
    EXPECT_EQ(_KopDravoIsVirtualFunctionLocation(&vf), 0);
}

// A VF handle reaches its VF's configuration space through the parent's indirect access. The PF's
// own handle stands in for the VF's here: its parent is itself and its index 1.
TEST_F(DravoSriovTest, IndirectAccess_ReadsAndWritesTheVfsConfigurationDword) {
    ASSERT_EQ(OpenModule({}), KOP_SUCCESS);
    ASSERT_EQ(KopEnableVirtualDevices(Handle, 2, 1), KOP_SUCCESS);
    const emu::EmuPciLocation vf1 = emu::EmuPciLocation::FromPacked(Model().VfLocations[1]);
    // Enabling has already set the bus master bit, so it is cleared here; otherwise the write of
    // 0x4 below would prove nothing.
    Bus().WriteConfig(vf1, 4, 2, 0);
    Handle->ParentHandle = Handle;
    // The value 17 leads to VfLocations[1], as the accesses below show, so the field is not a
    // plain index into that list.
    Handle->VfIndex = 16 + 1;
    uint32_t value = 0;
    // The second argument counts dwords, not bytes: 0 is the ID dword, with the VF's device ID
    // 0x3048 in its upper half, and 1 is byte offset 4, the command register.
    EXPECT_EQ(_KopDravoVirtReadIndirect(Handle, 0, &value), KOP_SUCCESS);
    EXPECT_EQ(value, 0x30487A4Eu);
    EXPECT_EQ(_KopDravoVirtWriteIndirect(Handle, 1, 0x4), KOP_SUCCESS);
    EXPECT_EQ(Bus().ReadConfig(vf1, 4, 2), 0x4u);
    EXPECT_EQ(Reg(0x11088), 0u);  // the access is closed again
    // Without a parent there is no way to the VF, which gives an invalid handle. It also ends the
    // handle's reference to itself before the fixture closes it.
    Handle->ParentHandle = nullptr;
    EXPECT_EQ(_KopDravoVirtReadIndirect(Handle, 0, &value), KOP_ADAPTER_HANDLE_INVALID);
    Handle->VfIndex = 0;
}

}  // namespace dravo_sriov_test
