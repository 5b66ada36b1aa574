// The emulated bus's SR-IOV capability and the 10G model's virtual functions: the capability's
// fixed offsets, VF functions added and removed through the control word, and the PF's indirect
// access to a VF's configuration space.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "devices/dravo/dravomodel.h"
#include "devices/dravo/dravosriov.h"
#include "emupci.h"
#include "support/testhost.h"

namespace emudravosriov_test {

using namespace emu;

namespace {

constexpr uint64_t kBar0 = 0xF0000000;
const EmuPciLocation kPf{0, 0, 0, 0};

class DravoSriovModelTest : public ::testing::Test {
protected:
    void Start(const std::string& keys, const std::string& device = "0x3040") {
        Host.reset();
        Host = std::make_unique<TestHost>("function 0:0:0.0 vendor=0x7A4E device=" + device +
                                          " subvendor=0x7A4E subdevice=0x0011 revision=2"
                                          " bar0=mem64p:0xF0000000:0x20000 model=dravo " +
                                          keys + "\n");
        int fd = H().Open("/dev/mem", KOP_HOST_O_RDWR);
        ASSERT_GT(fd, 0);
        Bar = static_cast<uint8_t*>(H().Mmap(fd, 0x20000, kBar0));
        ASSERT_NE(Bar, nullptr);
    }
    EmuHost& H() { return Host->host(); }
    EmuPciBus& Bus() { return H().Component<EmuPciBus>(); }
    EmuDravoModel& Pf() { return static_cast<EmuDravoModel&>(*Bus().Find(kPf)->Model); }
    uint32_t Config(uint32_t offset) { return Bus().ReadConfig(kPf, offset, 4); }
    void SetConfig(uint32_t offset, uint32_t value) { Bus().WriteConfig(kPf, offset, 4, value); }
    void EnableVfs(uint32_t count) {
        SetConfig(0x170, count);
        SetConfig(0x168, 0x9);
    }
    uint32_t Read(uint32_t offset) { return H().Read32(Bar + offset); }
    void Write(uint32_t offset, uint32_t value) { H().Write32(Bar + offset, value); }

    std::unique_ptr<TestHost> Host;
    uint8_t* Bar = nullptr;
};

}  // namespace

TEST_F(DravoSriovModelTest, Capability_SitsAtItsFixedOffsetBehindTheOtherExtendedOnes) {
    struct Case {
        const char* Keys;
        uint32_t At0x100;  // the first extended capability's header
    };
    const Case cases[] = {
        {"sriov=64", 0x16000000},  // a null capability leads to it
        {"sriov=64 caps=pcie,aer serial=0x1122", 0x14820001},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Keys);
        Start(c.Keys);
        EXPECT_EQ(Config(0x100), c.At0x100);
        uint32_t at = 0x100, hops = 0;
        while (at != 0x160 && at != 0 && ++hops < 8) at = Config(at) >> 20;
        ASSERT_EQ(at, 0x160u);
        EXPECT_EQ(Config(0x160), 0x00010010u);
        EXPECT_EQ(Config(0x5B * 4) >> 16, 64u);  // TotalVFs
        EXPECT_EQ(Config(0x174), 0x00020080u);   // stride 2, first-VF offset 0x80
        SetConfig(0x168, 0xFFFFFFFF);
        EXPECT_EQ(Config(0x168) & 0xFFFF, 0x9u);  // VF enable and VF memory space only
    }
    Start("");
    EXPECT_EQ(Config(0x160), 0u);
}

// The VFs sit where the module's scan looks for them: bits 14:8 of the PF's packed location are
// (first-VF offset >> 3) + stride x i, so offset 0x180 puts VF i at device 16 + 2i, function 1.
TEST_F(DravoSriovModelTest, VfEnable_AddsTheVfsWhereTheScanFindsThemAndDisableRemovesThem) {
    struct Case {
        const char* Device;
        uint32_t VfDevice;
    };
    for (const Case& c : {Case{"0x3027", 0x3038}, Case{"0x3040", 0x3048}}) {
        SCOPED_TRACE(c.Device);
        Start("sriov=64 sriov_offset=0x180 sriov_stride=2", c.Device);
        SetConfig(0x170, 3);
        EXPECT_EQ(Bus().Functions().size(), 1u);  // nothing before the enable
        SetConfig(0x168, 0x9);
        ASSERT_EQ(Pf().VfLocations.size(), 3u);
        for (uint32_t i = 0; i < 3; ++i) {
            const EmuPciLocation vf{0, 0, 16 + 2 * i, 1};
            EXPECT_EQ(Pf().VfLocations[i], vf.Packed());
            EXPECT_EQ(Bus().ReadConfig(vf, 0, 4), c.VfDevice << 16 | 0x7A4E);
            EXPECT_EQ(Bus().ReadConfig(vf, 0x2C, 4), 0x00117A4Eu);
            EXPECT_EQ(Bus().ReadConfig(vf, 0x08, 4), 0x02000002u);
            EXPECT_EQ(DravoVfParent(H(), vf.Packed()), &Pf());
        }
        SetConfig(0x168, 0x8);
        EXPECT_TRUE(Pf().VfLocations.empty());
        EXPECT_EQ(Bus().Functions().size(), 1u);
    }
}

TEST_F(DravoSriovModelTest, VfEnable_AddsAtMostTotalVfsAndNoneOnOlvan) {
    Start("sriov=4");
    EnableVfs(100);
    EXPECT_EQ(Pf().VfLocations.size(), 4u);
    Start("sriov=64 sriov_stride=1");
    EnableVfs(100);
    EXPECT_EQ(Pf().VfLocations.size(), 64u);
    // Stride 2 from offset 0x80: the seven location bits wrap after VF 55, and VF 56 would sit on the
    // PF's own location, which gets no VF.
    Start("sriov=64");
    EnableVfs(100);
    EXPECT_EQ(Pf().VfLocations.size(), 63u);
    Start("sriov=64", "0x3010");  // olvan has no VFs
    EnableVfs(2);
    EXPECT_TRUE(Pf().VfLocations.empty());
}

TEST_F(DravoSriovModelTest, IndirectAccess_ReachesTheVfsConfigurationSpace) {
    Start("sriov=8");
    EnableVfs(2);
    const EmuPciLocation vf1 = EmuPciLocation::FromPacked(Pf().VfLocations[1]);
    Write(0x11088, 0x80010000);
    EXPECT_EQ(Read(0x1108C), 0x30487A4Eu);
    Write(0x11088, 0x80010004);
    Write(0x1108C, Read(0x1108C) | 0x4);
    EXPECT_EQ(Bus().ReadConfig(vf1, 4, 2) & 0x4, 0x4u);  // bus master
    EXPECT_EQ(Bus().ReadConfig(kPf, 4, 2) & 0x4, 0u);
    Write(0x11088, 0x80050000);  // VF 5 is not there
    EXPECT_EQ(Read(0x1108C), 0xFFFFFFFFu);
    Write(0x11088, 0x00010000);  // access off
    EXPECT_EQ(Read(0x1108C), 0xFFFFFFFFu);
}

}  // namespace emudravosriov_test
