// The gigabit family's virtual functions on the zaltu controller: the PF's VF enable, scan and
// counts, the VF location's device record, the VF open through the access layer (and its failures,
// which leave nothing behind), the VF's register whitelist, statistics folding, link-change memory,
// units and mail.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "../adapters/module0/tamb_txrx.h"
#include "../adapters/module0/tamb_virt.h"
#include "devices/tamb/tambsriov.h"
#include "devices/tamb/tambvfmbx.h"
#include "emupci.h"
#include "freebsd/library/freebsdlibrary_i.h"
#include "kopgeneric.h"
#include "kopos.h"
#include "support/loglines.h"
#include "support/tambadapter.h"

namespace tambvirt_test {

namespace {

constexpr uint32_t kFlash = 0xF0100000;  // the PF's flash BAR, VF BAR0 once the VFs are on
constexpr uint32_t kVfSize = 0x4000;
const emu::EmuPciLocation kPf{0, 3, 0, 0};

// The zaltu PF at 0:3:0.0; without the flash BAR its VFs get no register windows.
std::string ZaltuLine(uint16_t device = 0x0A20, bool flash_bar = true) {
    char line[400];
    std::snprintf(line, sizeof(line),
                  "function 0:3:0.0 vendor=0x7A4E device=0x%04X subvendor=0x7A4E subdevice=0x0001 revision=1 "
                  "model=tamb bar0=mem32:0xF0000000:0x20000%s caps=pm,msi,pcie sriov=8 driver=tambg unit=0",
                  device, flash_bar ? " bar1=mem32:0xF0100000:0x10000" : "");
    return line;
}

int MappingsInUse() {
    int count = 0;
    for (const KOP_MEMORY_MAPPING& entry : Global_OsVariables.Mappings) count += entry.InUse != 0 ? 1 : 0;
    return count;
}

int AdaptersInUse() {
    return static_cast<int>(std::count_if(std::begin(Global_KopAdapters), std::end(Global_KopAdapters),
                                          [](KOP_ADAPTER_HANDLE h) { return h != nullptr; }));
}

class TambVirtTest : public TambModuleTest {
protected:
    void OpenPf(uint32_t flags = 0, bool flash_bar = true) {
        ASSERT_EQ(OpenModule({.InitFlags = flags, .Function = ZaltuLine(0x0A20, flash_bar), .Driver = true}), KOP_SUCCESS);
    }
    void TearDown() override {
        for (KOP_ADAPTER_HANDLE vf : Vfs) EXPECT_EQ(KopReleaseAdapter(vf), KOP_SUCCESS);
        Vfs.clear();
        CloseModule();
    }
    emu::EmuPciBus& Bus() { return Host->host().Component<emu::EmuPciBus>(); }
    uint32_t Config(uint32_t offset) { return Bus().ReadConfig(kPf, offset, 4); }
    std::vector<KOP_DEVICE_LOCATION> Scan() {
        std::vector<KOP_DEVICE_LOCATION> locations(KOP_TAMB_MAX_VFS);
        uint32_t count = 0;
        EXPECT_EQ(KopScanForEnabledVirtualDevices(Handle, locations.data(), &count), KOP_SUCCESS);
        locations.resize(count);
        return locations;
    }
    // Enables `count` VFs and opens VF `index` with `flags`; the handle is released at the end.
    KOP_ADAPTER_HANDLE OpenVf(uint32_t count, uint32_t index, uint32_t flags = 0) {
        EXPECT_EQ(KopEnableVirtualDevices(Handle, count, 1), KOP_SUCCESS);
        const std::vector<KOP_DEVICE_LOCATION> locations = Scan();
        if (index >= locations.size()) return nullptr;
        KOP_ADAPTER_HANDLE vf = nullptr;
        EXPECT_EQ(KopInitializeAdapter(locations[index], nullptr, &vf, flags), KOP_SUCCESS);
        if (vf != nullptr) Vfs.push_back(vf);
        return vf;
    }
    emu::EmuTambVfModel& VfModel(uint32_t index) { return *emu::TambVfOf(Model(), index); }

    std::vector<KOP_ADAPTER_HANDLE> Vfs;
};

}  // namespace

TEST_F(TambVirtTest, Enable_WritesTheCapabilityMovesTheFlashBarAndProgramsThePools) {
    OpenPf();
    ASSERT_EQ(KopEnableVirtualDevices(Handle, 4, 1), KOP_SUCCESS);
    EXPECT_EQ(Config(0x184), kFlash);
    EXPECT_EQ(Config(0x190), kFlash + 4 * kVfSize);
    EXPECT_EQ(Config(0x14), 0u);
    EXPECT_EQ(Config(0x170) & 0xF, 4u);
    EXPECT_EQ(Config(0x168) & 0x9, 0x9u);
    EXPECT_NE(emu::TambVfOf(Model(), 3), nullptr);
    EXPECT_EQ(Model().Peek(0x5818) & 0x3, 0x3u);
    EXPECT_EQ(Model().Peek(0x5B00) & 0x1, 0x1u);
    EXPECT_NE(Model().Peek(0x18) & 0x4000, 0u);
    uint8_t station[6] = {};
    ASSERT_EQ(KopReadAdapterMacAddress(Handle, station), KOP_SUCCESS);
    for (uint32_t entry = 0; entry < 16; ++entry) {
        SCOPED_TRACE(entry);
        const uint32_t pool = entry % 8;
        uint8_t derived[6] = {};
        ASSERT_EQ(_KopDeriveMacAddress(station, pool, derived), KOP_SUCCESS);
        const uint32_t low = Model().Peek(0x5400 + 8 * entry), high = Model().Peek(0x5404 + 8 * entry);
        EXPECT_EQ(low, static_cast<uint32_t>(derived[0] | derived[1] << 8 | derived[2] << 16) | uint32_t{derived[3]} << 24);
        EXPECT_EQ(high & 0xFFFF, static_cast<uint32_t>(derived[4] | derived[5] << 8));
        EXPECT_NE(high & (1u << (18 + pool)), 0u);
    }

    // Again with the same count: no capability write, the entries programmed anew.
    emu::EmuPciFunction* pf = Bus().Find(kPf);
    const uint32_t writes = pf->ConfigWrites;
    Model().Poke(0x5400 + 8 * 2, 0);
    Model().Poke(0x5404 + 8 * 2, 0);
    ASSERT_EQ(KopEnableVirtualDevices(Handle, 4, 1), KOP_SUCCESS);
    EXPECT_EQ(pf->ConfigWrites, writes);
    EXPECT_NE(Model().Peek(0x5404 + 8 * 2) & (1u << 20), 0u);
    EXPECT_NE(Model().Peek(0x5400 + 8 * 2), 0u);

    // Disabling gives the flash BAR back and takes the VFs off the bus.
    ASSERT_EQ(KopEnableVirtualDevices(Handle, 4, 0), KOP_SUCCESS);
    EXPECT_EQ(Config(0x14), kFlash);
    EXPECT_EQ(Config(0x170) & 0xF, 0u);
    EXPECT_EQ(Config(0x168) & 0x1, 0u);
    EXPECT_EQ(emu::TambVfOf(Model(), 0), nullptr);
}

TEST_F(TambVirtTest, Scan_ListsTheVfLocationsAndBoundsItsWrites) {
    OpenPf();
    KOP_DEVICE_LOCATION locations[16] = {};
    uint32_t count = 99;
    EXPECT_EQ(KopScanForEnabledVirtualDevices(Handle, locations, &count), KOP_SUCCESS);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(locations[0].Marker, 0u);

    ASSERT_EQ(KopEnableVirtualDevices(Handle, 4, 1), KOP_SUCCESS);
    // The access layer refuses a null array itself; the module's answer stores the count first.
    EXPECT_EQ(_KopTambScanForEnabledVirtualDevices(Handle, nullptr, &count), KOP_NOT_ENOUGH_SPACE);
    EXPECT_EQ(count, 4u);
    ASSERT_EQ(KopScanForEnabledVirtualDevices(Handle, locations, &count), KOP_SUCCESS);
    const uint32_t parent = KopMakePackedLocation(0, 3, 0, 0);
    for (uint32_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(locations[i].Packed, (parent & ~0xFF00u) | (16 + 2 * i) << 8);
        EXPECT_EQ(locations[i].Marker, 0xA55A5AA5u);
        EXPECT_EQ(locations[i].ParentPacked, parent);
        EXPECT_EQ(locations[i].ModuleNumber, 0);
        EXPECT_EQ(locations[i].VirtualFunction, 1);
        EXPECT_EQ(_KopTambGetVfIndexFromLocation(locations[i].Packed), static_cast<int32_t>(i));
    }
    uint32_t vfs = 0;
    EXPECT_EQ(KopGetVfDeviceCount(Handle, &vfs), KOP_SUCCESS);
    EXPECT_EQ(vfs, 4u);

    // A count field of 15 writes the controller's eight entries and no more.
    std::fill(std::begin(locations), std::end(locations), KOP_DEVICE_LOCATION{});
    Bus().WriteConfig(kPf, 0x170, 2, 15);
    ASSERT_EQ(KopScanForEnabledVirtualDevices(Handle, locations, &count), KOP_SUCCESS);
    EXPECT_EQ(count, 15u);
    EXPECT_EQ(locations[7].VirtualFunction, 1);
    EXPECT_EQ(locations[8].VirtualFunction, 0);
}

TEST(TambVirtIndexTest, VfIndexFromTheLocationBits) {
    const std::pair<uint32_t, int32_t> cases[] = {{16, 0}, {17, 0}, {18, 1}, {19, 1}, {31, 7}};
    for (const auto& [bits, index] : cases) EXPECT_EQ(_KopTambGetVfIndexFromLocation(bits << 8 | 0x3), index) << bits;
}

TEST_F(TambVirtTest, VfOpen_MapsItsWindowOpensTheParentAndReleasesBoth) {
    OpenPf();
    const int mappings = MappingsInUse(), adapters = AdaptersInUse();
    KOP_ADAPTER_HANDLE vf = OpenVf(4, 1, KOP_TAMB_INIT_TXRX);
    ASSERT_NE(vf, nullptr);
    EXPECT_EQ(vf->IsVirtualFunction, 1);
    EXPECT_EQ(vf->Ids.DeviceId, 0x0A28);
    EXPECT_EQ(vf->MacType, 68u);
    EXPECT_EQ(vf->RegisterWindowPhysical, kFlash + kVfSize);
    EXPECT_EQ(vf->MsixTablePhysical, kFlash + 4 * kVfSize + 2 * kVfSize);
    EXPECT_EQ(vf->MaxPacketSize, std::min(KopGetMaximumDmaAllocationSize(), 9216u));
    EXPECT_EQ(_KopTambGetFamilyState(vf)->tx_queue_count, 2u);
    EXPECT_EQ(_KopTambGetFamilyState(vf)->rx_queue_count, 2u);
    ASSERT_NE(vf->ParentHandle, nullptr);
    EXPECT_EQ(vf->ParentHandle->Location.Packed, Handle->Location.Packed);
    EXPECT_EQ(AdaptersInUse(), adapters + 2);
    EXPECT_EQ(KopGetAdapterFamily(vf), 0u);
    EXPECT_EQ(KopGetMsixMemorySize(vf), 0x4000u);
    vf->MaxPacketSize = 0;
    uint32_t largest = 0;
    EXPECT_EQ(KopCalculateMaxPacketSize(vf, &largest), KOP_SUCCESS);
    EXPECT_EQ(largest, std::min(KopGetMaximumDmaAllocationSize(), 9216u));
    // Its registers are the VF's own window.
    VfModel(1).Poke(0x2828, 0x1234);
    uint32_t value = 0;
    EXPECT_EQ(KopReadMacRegister32(vf, 0x2828, &value), KOP_SUCCESS);
    EXPECT_EQ(value, 0x1234u);

    EXPECT_EQ(KopReleaseAdapter(vf), KOP_SUCCESS);
    Vfs.clear();
    EXPECT_EQ(MappingsInUse(), mappings);
    EXPECT_EQ(AdaptersInUse(), adapters);
}

// Each failing step of the VF open leaves no handle, mapping or parent behind (LeakSanitizer checks
// the memory).
TEST_F(TambVirtTest, VfOpen_AFailureLeavesNothing) {
    struct Case {
        const char* Name;
        bool FlashBar;  // becomes VF BAR0
        bool BreakParent;
        uint16_t Device;  // the device record's ID (0: the VF's own record is looked up)
        uint32_t Expected;
    };
    const Case cases[] = {
        {"not a gigabit device", true, false, 0x1234, KOP_ADAPTER_INITIALIZATION_FAILED},
        {"no register window", false, false, 0, KOP_ADAPTER_INITIALIZATION_FAILED},
        {"the parent's open fails", true, true, 0, KOP_ADAPTER_INITIALIZATION_FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        OpenPf(0, c.FlashBar);
        ASSERT_EQ(KopEnableVirtualDevices(Handle, 2, 1), KOP_SUCCESS);
        const std::vector<KOP_DEVICE_LOCATION> locations = Scan();
        ASSERT_EQ(locations.size(), 2u);
        // The parent's registers read all ones: its open finds no usable window.
        if (c.BreakParent) {
            emu::EmuFunctionDesc desc = Bus().Find(kPf)->Desc;
            desc.Options["window_fault"] = "ones";
            Model().WindowFault = emu::EmuReadFaultKnob(desc, "window_fault", {"ones"});
        }
        const int mappings = MappingsInUse(), adapters = AdaptersInUse();
        KOP_DEVICE record{};
        if (c.Device != 0) {
            ASSERT_EQ(KopGetDeviceInformation(locations[0], &record), KOP_SUCCESS);
            record.DeviceId = c.Device;
        }
        DebugLogCapture log;
        log.Start(Host->host(), 0x200);
        KOP_ADAPTER_HANDLE vf = nullptr;
        EXPECT_EQ(KopInitializeAdapter(locations[0], c.Device != 0 ? &record : nullptr, &vf, 0), c.Expected);
        if (c.Device != 0) {
            const std::vector<std::string> lines = log.Lines(Host->host());
            EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
                return l.find("Device appears to not be a supported 1gb device") != std::string::npos;
            }));
        }
        EXPECT_EQ(vf, nullptr);
        if (vf != nullptr) KopReleaseAdapter(vf);
        EXPECT_EQ(MappingsInUse(), mappings);
        EXPECT_EQ(AdaptersInUse(), adapters);
        CloseModule();
    }
}

// Start with transmit and receive: two queues each with advanced descriptors, queue 0's SRRCTL set
// up by the VF's own receive-queue set-up (buffer size, descriptor type, drop bit).
TEST_F(TambVirtTest, VfStart_SetsUpAdvancedQueues) {
    OpenPf();
    KOP_ADAPTER_HANDLE vf = OpenVf(2, 1, KOP_TAMB_INIT_TXRX);
    ASSERT_NE(vf, nullptr);
    ASSERT_EQ(KopStartAdapter(vf), KOP_SUCCESS);
    EXPECT_EQ(vf->Stopped, 0);
    KopTambFamilyState* state = _KopTambGetFamilyState(vf);
    for (uint32_t q = 0; q < 2; ++q) {
        EXPECT_EQ(state->tx_queues[q].tx.descriptor_type, 1u);
        EXPECT_EQ(state->rx_queues[q].rx.descriptor_type, 1u);
    }
    ASSERT_NE(state->rx_queues[0].rx.ring, nullptr);
    const uint32_t srrctl = VfModel(1).Peek(0x280C);
    EXPECT_EQ(srrctl & 0x82000000u, 0x82000000u);
    EXPECT_EQ(srrctl & 0x7F, std::min(KopGetMaximumDmaAllocationSize(), 0x4000u) >> 10);
    EXPECT_EQ(KopStartAdapter(vf), KOP_SUCCESS);  // already started
    ASSERT_EQ(KopStopAdapter(vf), KOP_SUCCESS);
    EXPECT_EQ(vf->Stopped, 1);
}

TEST_F(TambVirtTest, VfRegisters_WhitelistLogsRefusesPastTheWindow) {
    OpenPf();
    KOP_ADAPTER_HANDLE vf = OpenVf(2, 0);
    ASSERT_NE(vf, nullptr);
    DebugLogCapture log;
    log.Start(Host->host(), KOP_DEBUG_MAC_READS | KOP_DEBUG_MAC_WRITES);
    VfModel(0).Poke(0x100, 0xABCD);
    VfModel(0).Poke(0x3FFC, 0x77);
    struct Case {
        uint32_t Offset;
        uint32_t Status;
        uint32_t Value;
    };
    const Case cases[] = {
        {0x0100, KOP_SUCCESS, 0xABCD},  // not listed: logged, read anyway
        {0x3FFC, KOP_SUCCESS, 0x77},
        {0x3FFD, KOP_INVALID_MAC_REGISTER, 0},  // four bytes past the window
        {0x4000, KOP_INVALID_MAC_REGISTER, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Offset);
        uint32_t value = 0;
        EXPECT_EQ(KopReadMacRegister32(vf, c.Offset, &value), c.Status);
        EXPECT_EQ(value, c.Value);
        EXPECT_EQ(KopWriteMacRegister32(vf, c.Offset, 5), c.Status);
    }
    const std::vector<std::string> lines = log.Lines(Host->host());
    auto has = [&](const std::string& text) {
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
    };
    EXPECT_TRUE(has("Read of illegal register offset 0x00100"));
    EXPECT_TRUE(has("Write of illegal register offset 0x00100"));
    EXPECT_FALSE(has("offset 0x04000"));
    EXPECT_EQ(VfModel(0).Peek(0x100), 5u);
    for (uint32_t offset : {0x0000u, 0x0800u, 0x083Cu, 0x0C40u, 0x2814u, 0x393Cu})
        EXPECT_TRUE(_KopTambVirtIsRegisterAllowed(vf, offset)) << offset;
    for (uint32_t offset : {0x0840u, 0x281Cu, 0x2834u, 0x3FFCu})
        EXPECT_FALSE(_KopTambVirtIsRegisterAllowed(vf, offset)) << offset;
}

TEST_F(TambVirtTest, VfStatistics_FoldThe32BitCountersAcrossWraps) {
    OpenPf();
    KOP_ADAPTER_HANDLE vf = OpenVf(2, 1);
    ASSERT_NE(vf, nullptr);
    emu::EmuTambVfModel& model = VfModel(1);
    model.Poke(0xF10, 0xFFFFFFF0);
    model.Poke(0xF34, 0x10);
    ASSERT_EQ(KopUpdateTxRxStatistics(vf, 0, 1), KOP_SUCCESS);
    model.Poke(0xF10, 5);
    model.Poke(0xF3C, 9);
    uint64_t stats[KOP_TAMB_STATISTICS_WORDS] = {};
    ASSERT_EQ(KopGetAdapterStatistics(vf, stats, sizeof(stats)), KOP_SUCCESS);
    EXPECT_EQ(stats[42], 0x100000005ull);
    EXPECT_EQ(stats[26], 0x100000005ull);
    EXPECT_EQ(stats[41], 0x10ull);
    EXPECT_EQ(stats[31], 0x10ull);
    EXPECT_EQ(stats[28], 9ull);
    // A counter read again unchanged has not wrapped.
    ASSERT_EQ(KopGetAdapterStatistics(vf, stats, sizeof(stats)), KOP_SUCCESS);
    EXPECT_EQ(stats[42], 0x100000005ull);
    EXPECT_EQ(stats[41], 0x10ull);
    EXPECT_EQ(KopGetAdapterStatistics(vf, stats, sizeof(stats) - 1), KOP_NOT_ENOUGH_SPACE);
    EXPECT_EQ(KopGetAdapterStatistics(vf, nullptr, sizeof(stats)), KOP_INVALID_PARAMETER);
}

// Each VF handle remembers its own last link state: a change seen by one is not hidden from another.
TEST_F(TambVirtTest, VfLinkChange_IsRememberedPerHandle) {
    OpenPf();
    KOP_ADAPTER_HANDLE vf0 = OpenVf(2, 0);
    ASSERT_NE(vf0, nullptr);
    const std::vector<KOP_DEVICE_LOCATION> locations = Scan();
    KOP_ADAPTER_HANDLE vf1 = nullptr;
    ASSERT_EQ(KopInitializeAdapter(locations[1], nullptr, &vf1, 0), KOP_SUCCESS);
    Vfs.push_back(vf1);
    // The link is down: each handle's first look is a change, its second is not.
    EXPECT_TRUE(KopHasLinkChanged(vf0));
    EXPECT_FALSE(KopHasLinkChanged(vf0));
    EXPECT_TRUE(KopHasLinkChanged(vf1));
    EXPECT_FALSE(KopHasLinkChanged(vf1));
}

TEST_F(TambVirtTest, VfUnits_EnableThroughTheParentAndQueueControls) {
    OpenPf();
    KOP_ADAPTER_HANDLE vf = OpenVf(4, 2);
    ASSERT_NE(vf, nullptr);
    emu::EmuTambVfModel& model = VfModel(2);
    ASSERT_EQ(KopSetTransmitUnit(vf, 1), KOP_SUCCESS);
    EXPECT_EQ(Model().Peek(0xC90), 1u << 2);
    EXPECT_NE(Model().Peek(0x400) & 0x2, 0u);
    EXPECT_TRUE(KopIsQueueEnabled(vf, 0, 1));
    EXPECT_FALSE(KopIsQueueEnabled(vf, 1, 1));
    EXPECT_FALSE(KopIsQueueEnabled(vf, 2, 1));  // beyond the two queues
    ASSERT_EQ(KopSetReceiveUnit(vf, 1), KOP_SUCCESS);
    EXPECT_EQ(Model().Peek(0xC8C), 1u << 2);
    EXPECT_EQ(Model().Peek(0x100) & 0x801A, 0x801Au);
    EXPECT_NE(model.Peek(0x2828) & (1u << 25), 0u);
    EXPECT_EQ(model.Peek(0x2810), 0u);
    model.Poke(0x2928, 1u << 25);
    ASSERT_EQ(KopSetReceiveUnit(vf, 0), KOP_SUCCESS);
    EXPECT_EQ(model.Peek(0x2828) & (1u << 25), 0u);
    EXPECT_EQ(model.Peek(0x2928) & (1u << 25), 0u);
    ASSERT_EQ(KopSetTransmitUnit(vf, 0), KOP_SUCCESS);
    EXPECT_FALSE(KopIsQueueEnabled(vf, 0, 1));
}

TEST_F(TambVirtTest, Mail_PfSendsToTheVfAndTimesOutWithoutAnswer) {
    OpenPf(KOP_TAMB_INIT_TXRX);
    ASSERT_EQ(KopEnableVirtualDevices(Handle, 2, 1), KOP_SUCCESS);
    KOP_MAILBOX_MESSAGE message{};
    message.VfIndex = 1;
    message.Size = 2;
    message.Words[0] = 0x11;
    message.Words[1] = 0x22;
    ASSERT_EQ(KopSendPhysicalFunctionMail(Handle, &message), KOP_SUCCESS);
    ASSERT_GE(Model().Brindo->VfInbox[1].size(), 2u);
    EXPECT_EQ(Model().Brindo->VfInbox[1][0], 0x11u);
    EXPECT_EQ(Model().Brindo->VfInbox[1][1], 0x22u);
    const uint64_t before = Host->host().NowNanoseconds();
    EXPECT_EQ(KopRcvPhysicalFunctionMail(Handle, &message), KOP_TIMEOUT_ERROR);
    EXPECT_GE(Host->host().NowNanoseconds() - before, 999'000'000ull);
}

// With a hardware-start flag the VF resets through the PF, takes its address from the parent's
// receive-address entry and exchanges mail with the PF both ways.
TEST_F(TambVirtTest, VfHardwareStartAndMailWithThePf) {
    OpenPf(KOP_TAMB_INIT_TXRX);
    KOP_ADAPTER_HANDLE vf = OpenVf(2, 0, KOP_TAMB_INIT_TXRX | 0x01000000);
    ASSERT_NE(vf, nullptr);
    ASSERT_EQ(KopStartAdapter(vf), KOP_SUCCESS);
    EXPECT_EQ(vf->HardwareInitialized, 1);
    EXPECT_EQ(VfModel(0).Resets, 1u);
    uint8_t station[6] = {};
    ASSERT_EQ(KopReadAdapterMacAddress(Handle, station), KOP_SUCCESS);
    EXPECT_EQ(std::memcmp(_KopTambGetFamilyState(vf)->hw.mac.permanent_addr, station, 6), 0);

    // VF to PF: acknowledged by the PF side at once, left to the PF's software.
    emu::EmuTambVfReply ack{};
    ack.Acknowledge = true;
    ack.Answer = false;
    emu::TambVfMbxScript(Model(), 0, {ack});
    KOP_MAILBOX_MESSAGE up{};
    up.Size = 2;
    up.Words[0] = 0x0000000F;
    up.Words[1] = 0xCAFE;
    ASSERT_EQ(KopSendPhysicalFunctionMail(vf, &up), KOP_SUCCESS);
    KOP_MAILBOX_MESSAGE got{};
    got.VfIndex = 0;
    got.Size = 2;
    ASSERT_EQ(KopRcvPhysicalFunctionMail(Handle, &got), KOP_SUCCESS);
    EXPECT_EQ(got.Words[0], 0x0000000Fu);
    EXPECT_EQ(got.Words[1], 0xCAFEu);

    // PF to VF.
    KOP_MAILBOX_MESSAGE down{};
    down.VfIndex = 0;
    down.Size = 1;
    down.Words[0] = 0x1234;
    ASSERT_EQ(KopSendPhysicalFunctionMail(Handle, &down), KOP_SUCCESS);
    KOP_MAILBOX_MESSAGE read{};
    read.Size = 1;
    ASSERT_EQ(KopRcvPhysicalFunctionMail(vf, &read), KOP_SUCCESS);
    EXPECT_EQ(read.Words[0], 0x1234u);
    // Nothing more comes: the VF's receive gives up.
    EXPECT_EQ(KopRcvPhysicalFunctionMail(vf, &read), KOP_TIMEOUT_ERROR);
}

// A VF device ID opened as a physical function keeps only the low byte of its init flags.
TEST_F(TambVirtTest, VfDeviceIdThroughThePfOpen_KeepsTheLowInitFlags) {
    ASSERT_EQ(OpenModule({.InitFlags = KOP_TAMB_INIT_TXRX | KOP_TAMB_INIT_EEPROM | 0x41, .Function = ZaltuLine(0x0A28), .Driver = true}),
              KOP_SUCCESS);
    EXPECT_EQ(Handle->MacType, 68u);
    EXPECT_EQ(Handle->InitFlags & 0xFFFFFF00u, 0u);
    EXPECT_EQ(Handle->InitFlags & 0x40u, 0x40u);
}

// The base-driver flag (0x2000) and the I/O-flash flag (0x200) take effect on the PF's own device
// ID; a VF device ID opened as a physical function drops them with the rest of its high flags, so
// its registers and flash stay off the base driver and the I/O ports.
TEST_F(TambVirtTest, VfDeviceIdThroughThePfOpen_IgnoresTheBaseDriverAndIoFlashFlags) {
    const struct {
        const char* Name;
        uint16_t Device;
        uint32_t Flag;
        bool Kept;
    } cases[] = {
        {"PF, base driver", 0x0A20, KOP_TAMB_INIT_FORCE_BASE_DRIVER, true},
        {"VF device, base driver", 0x0A28, KOP_TAMB_INIT_FORCE_BASE_DRIVER, false},
        {"PF, I/O flash", 0x0A20, KOP_TAMB_INIT_IO_FLASH, true},
        {"VF device, I/O flash", 0x0A28, KOP_TAMB_INIT_IO_FLASH, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_EQ(OpenModule({.Keys = "bar2=io:0xE000:0x20",
                              .InitFlags = c.Flag,
                              .Function = ZaltuLine(c.Device),
                              .Driver = true}),
                  KOP_SUCCESS);
        emu::EmuTambModel& model = Model();
        const uint32_t through_driver = model.BaseDriverAccesses, through_ports = model.IoAccesses;
        uint32_t value = 0;
        EXPECT_EQ(KopReadMacRegister32(Handle, 0x0008, &value), KOP_SUCCESS);
        uint16_t word = 0;
        static_cast<void>(KopReadFlash16(Handle, 0, &word));
        const bool moved = c.Flag == KOP_TAMB_INIT_FORCE_BASE_DRIVER ? model.BaseDriverAccesses > through_driver
                                                                     : model.IoAccesses > through_ports;
        EXPECT_EQ(moved, c.Kept);
        CloseModule();
    }
}

// The public calls of a VF opened from the PF's scan: the VF's own calls answer from its window or
// its parent, the calls its table leaves out answer Not Implemented.
TEST_F(TambVirtTest, VfPublicCallsAnswerFromTheVfOrNotImplemented) {
    OpenPf();
    KOP_ADAPTER_HANDLE vf = OpenVf(2, 1);
    ASSERT_NE(vf, nullptr);
    VfModel(1).Poke(0xF3C, 0x13579BDF);
    uint32_t value = 0;
    EXPECT_EQ(KopReadMacRegister32(vf, 0xF3C, &value), KOP_SUCCESS);
    EXPECT_EQ(value, 0x13579BDFu);
    uint32_t parent = 0, own = 0;
    ASSERT_EQ(KopGetLinkCapabilities(Handle, &parent), KOP_SUCCESS);
    EXPECT_EQ(KopGetLinkCapabilities(vf, &own), KOP_SUCCESS);
    EXPECT_EQ(own, parent);
    EXPECT_EQ(KopGetMsixMemorySize(vf), 0x4000u);
    uint16_t word = 0;
    EXPECT_EQ(KopReadPhyRegister16(vf, 1, &word), KOP_NOT_IMPLEMENTED);
    uint32_t offset = 0;
    uint8_t present = 0;
    EXPECT_EQ(KopGetMsiCapabilities(vf, &offset, &present), KOP_NOT_IMPLEMENTED);
    uint64_t time = 0;
    EXPECT_EQ(KopTimesyncGetSystemTime(vf, &time), KOP_NOT_IMPLEMENTED);
    EXPECT_EQ(KopToggleAdapterLed(vf, 1), KOP_NOT_IMPLEMENTED);
}

}  // namespace tambvirt_test
