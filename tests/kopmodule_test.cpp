// The module manager, the module entry files and the device matching of the minor families.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../adapters/module1/korr_ids.h"
#include "../adapters/module2/vesk_ids.h"
#include "../adapters/module4/pell_ids.h"
#include "../adapters/module8/halvx_ids.h"
#include "../adapters/module9/tolm_ids.h"
#include "emubasedriver.h"
#include "emukopdriver.h"
#include "emupci.h"
#include "kop.h"
#include "kopdeviceids.h"
#include "kopmodules.h"
#include "support/testfamily.h"
#include "support/testhost.h"

namespace kopmodule_test {

namespace {

// Tests how the module manager finds the family that owns a PCI function, and how the families
// themselves judge devices. Fixture tests describe a machine as text, start the library on the
// emulated host built from it, and then question the manager or a module entry directly. Some add
// test families under chosen module numbers to create conflicts, while others rely on the built-in
// modules. The plain probe tests need no host, because they work on header images and structures
// filled in by hand.
constexpr const char* kOsLog = "/var/log/jaqfreebsd.log";

KOP_DEVICE_LOCATION At(uint32_t bus, uint32_t device = 0) {
    KOP_DEVICE_LOCATION location{};
    location.Packed = KopMakePackedLocation(0, bus, device, 0);
    return location;
}

std::string Hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%X", value);
    return text;
}

class ModuleTest : public ::testing::Test {
protected:
    // Kernel mode adds a line in front of the machine text and skips the version check. The ASSERT
    // leaves only this helper, so a test carries on after a failed start, with the failure
    // recorded.
    void Start(const std::string& machine, bool kernel_mode = false) {
        Host = std::make_unique<TestHost>((kernel_mode ? "machine pyx_driver=loaded\n" : "") + machine);
        uint32_t flags = KOP_INIT_OS_QUIET | (kernel_mode ? KOP_INIT_OS_SKIP_VERSION_CHECK : KOP_INIT_OS_DRIVERLESS);
        ASSERT_EQ(KopInitializeOsEx(flags), KOP_SUCCESS);
    }
    // KopExitOs must run while the emulated host still exists, because the library's open nodes
    // belong to it. The null check lets a test stop early and TearDown call this again.
    void Stop() {
        if (!Host) return;
        KopExitOs();
        Host.reset();
    }
    void TearDown() override { Stop(); }
    emu::EmuHost& H() { return Host->host(); }
    // The result of Find is dereferenced directly, so ask only for a function that the machine
    // text declares.
    emu::EmuPciFunction& Function(uint32_t bus, uint32_t device = 0) {
        return *H().Component<emu::EmuPciBus>().Find(0, bus, device, 0);
    }
    std::string Log() {
        _KopResetDebugState();
        return H().FileContents(kOsLog);
    }

    std::unique_ptr<TestHost> Host;
};

// The bus is written in decimal but machine text numbers are hex, so the two agree only up to bus
// 9.
std::string TestFunction(uint32_t bus) {
    return "function 0:" + std::to_string(bus) +
           ":0.0 vendor=0x7A4E device=0x0E57 model=test bar0=mem32:0xF0000000:0x10000 driver=brakd\n";
}

// ---- the manager's order ----

TEST_F(ModuleTest, DeviceAcceptedBy3And5_BelongsTo3_SpecialDeviceQuestionAsks5First) {
    Start(TestFunction(3));
    // Both families accept the device, so the result shows the search order: 3 comes before 5, by
    // location and by IDs alike.
    TestFamilyModule module3(3), module5(5);
    KOP_DEVICE_LOCATION location = At(3);

    uint32_t module = 0xFF;
    EXPECT_TRUE(_KopFindModuleForDevice(&location, &module));
    EXPECT_EQ(module, 3u);
    KOP_DEVICE_IDS ids{KOP_MAKER_VENDOR_ID, kTestFamilyDeviceId, 0, 0, 0};
    module = 0xFF;
    EXPECT_TRUE(_KopFindModuleForDeviceId(&ids, &module));
    EXPECT_EQ(module, 3u);
    // The upper 16 bits hold the module number: (3 << 16) | 1 = 0x30001.
    EXPECT_EQ(_KopGetDeviceMacType(&location), 0x30001u);

    // This question has its own order. Module 5 can say yes for a device that belongs to module 3,
    // while a yes from module 3 alone does not count when module 5 also accepts the device.
    module5.Config().Special = true;
    EXPECT_TRUE(_KopIsSpecialDevice(&location));
    module5.Config().Special = false;
    module3.Config().Special = true;
    EXPECT_FALSE(_KopIsSpecialDevice(&location));
    EXPECT_FALSE(_KopIsSpecialDevice(nullptr));
}

// The signature is compared before the module is asked about the device, hence no probes and no
// opens. Module 10 is past the last one and gets a different status, so a mismatch can be told
// from an unknown module.
TEST_F(ModuleTest, ModuleInitializeAdapter_SignatureDiffers_Returns201EWithoutProbing) {
    Start(TestFunction(3));
    TestFamilyModule module6(6);
    module6.Config().SignatureMismatch = true;
    KOP_DEVICE device{};
    KOP_ADAPTER_HANDLE handle = nullptr;
    EXPECT_EQ(_KopModuleInitializeAdapter(At(3), &device, &handle, 0, 6), KOP_MODULE_DOES_NOT_CONTAIN_VALIDITY);
    EXPECT_EQ(module6.Config().Probes, 0);
    EXPECT_EQ(module6.Config().Opens, 0);
    EXPECT_EQ(_KopModuleInitializeAdapter(At(3), &device, &handle, 0, 10), KOP_MODULE_DOES_NOT_SUPPORT_DEVICE);

    // The open of such a device fails the same way and leaves nothing behind.
    EXPECT_EQ(KopInitializeAdapter(At(3), nullptr, &handle, 0), KOP_MODULE_DOES_NOT_CONTAIN_VALIDITY);
    EXPECT_EQ(handle, nullptr);
    for (auto entry : Global_KopAdapters) EXPECT_EQ(entry, nullptr);
}

// The check does not stop at the first accepting module. With 3 mismatched, 5 still makes the
// answer true; it turns false only when both mismatch.
TEST_F(ModuleTest, SignatureValid_AcceptingModuleWithOtherSignatureIsPassedOver) {
    Start(TestFunction(3));
    TestFamilyModule module3(3), module5(5);
    KOP_DEVICE_LOCATION location = At(3);
    module3.Config().SignatureMismatch = true;
    EXPECT_TRUE(_KopIsDeviceModuleSignatureValid(&location));
    module5.Config().SignatureMismatch = true;
    EXPECT_FALSE(_KopIsDeviceModuleSignatureValid(&location));
}

TEST_F(ModuleTest, BuiltInModules_SignaturesDistinctAndExpected_ModuleAbove9GetsTheDefaults) {
    Start(TestFunction(3));
    for (uint32_t module = 0; module < KOP_MODULE_COUNT; ++module) {
        EXPECT_TRUE(_KopModuleIsEnabled(module));
        for (uint32_t other = 0; other < module; ++other) {
            EXPECT_NE(_KopModuleGetValiditySignature(module), _KopModuleGetValiditySignature(other));
        }
    }
    KOP_DEVICE_LOCATION location = At(3);
    KOP_DEVICE_IDS ids{KOP_MAKER_VENDOR_ID, kTestFamilyDeviceId, 0, 0, 0};
    char name[64];
    uint32_t length = sizeof(name);
    // Number 10 falls through to a default in each query: false, signature 0 or the unsupported
    // status, even though the device exists.
    EXPECT_FALSE(_KopModuleIsDeviceSupported(&location, 10));
    EXPECT_FALSE(_KopModuleIsDeviceIdSupported(&ids, 10));
    EXPECT_FALSE(_KopModuleIsDeviceIdSupported(nullptr, 1));
    EXPECT_EQ(_KopModuleGetValiditySignature(10), 0u);
    EXPECT_FALSE(_KopModuleIsEnabled(10));
    EXPECT_EQ(_KopModuleGetBrandingString(&location, name, &length, 10), KOP_MODULE_DOES_NOT_SUPPORT_DEVICE);
    EXPECT_EQ(_KopModuleGetBrandingStringById(&ids, name, &length, 10), KOP_MODULE_DOES_NOT_SUPPORT_DEVICE);
    EXPECT_EQ(_KopInitializeAllModules(), KOP_SUCCESS);
}

TEST_F(ModuleTest, NoModuleAccepts_MacType0_VfParent201F_Unsupported) {
    Start(TestFunction(3));
    KOP_DEVICE_LOCATION location = At(3);
    // No test family is set up, so only the built-in modules are asked. The module output is
    // optional and may be null.
    EXPECT_FALSE(_KopFindModuleForDevice(&location, nullptr));
    EXPECT_EQ(_KopGetDeviceMacType(&location), 0u);
    KOP_DEVICE device{};
    EXPECT_EQ(_KopGetDeviceVfParentInfo(location, &device), KOP_MODULE_DOES_NOT_SUPPORT_DEVICE);
    EXPECT_FALSE(_KopIsSpecialDevice(&location));
}

// ---- module entry files ----

TEST_F(ModuleTest, Module2MacType_AddsNoDeviceAccessToTheOwnershipQuestion) {
    Start("function 0:4:0.0 vendor=0x7A4E device=0x3201\n");
    KOP_DEVICE_LOCATION location = At(4);
    // Finding the owner costs some config reads, so that cost is measured first. The type question
    // must cost exactly the same, which leaves no reads for module 2's own part.
    uint32_t before = Function(4).ConfigReads;
    ASSERT_TRUE(_KopFindModuleForDevice(&location, nullptr));
    uint32_t ownership_reads = Function(4).ConfigReads - before;

    before = Function(4).ConfigReads;
    EXPECT_EQ(_KopGetDeviceMacType(&location), 0x20001u);
    EXPECT_EQ(Function(4).ConfigReads - before, ownership_reads);

    // The module's own answer does not look at the device at all, not even one that is absent.
    KOP_DEVICE_LOCATION nowhere = At(9);
    uint64_t mac_type = 0;
    EXPECT_EQ(_KopModule2GetMacType(&nowhere, &mac_type), KOP_SUCCESS);
    EXPECT_EQ(mac_type, 0x20001u);
    EXPECT_EQ(_KopModule4GetMacType(&nowhere, &mac_type), KOP_SUCCESS);
    EXPECT_EQ(mac_type, 0x40001u);
}

// For a marked virtual function, module 0 goes by the module number in the location: the 0 left by
// At is accepted, 3 is refused. The device on bus 4 has module 2's IDs, yet is never consulted.
TEST_F(ModuleTest, Module0_VirtualFunctionWithModuleNumber0_AcceptedWithoutReadingConfigSpace) {
    Start("function 0:4:0.0 vendor=0x7A4E device=0x3201\n");
    KOP_DEVICE_LOCATION location = At(4);
    location.Marker = KOP_LOCATION_MARKER;
    location.VirtualFunction = 1;
    uint32_t before = Function(4).ConfigReads;
    EXPECT_TRUE(_KopModule0IsDeviceSupported(&location));
    location.ModuleNumber = 3;
    EXPECT_FALSE(_KopModule0IsDeviceSupported(&location));
    EXPECT_EQ(Function(4).ConfigReads, before);
}

// Integrated parts have one fixed type: 0x3176 gives 0x10011 despite revision 8. Otherwise the
// revision becomes the low part, so 0x3100 at revision 8 gives 0x10008. Ownership is not checked:
// 0x0E57 at revision 3 still gives 0x10003.
TEST_F(ModuleTest, Module1MacType_IntegratedOrRevision) {
    Start(
        "function 0:4:0.0 vendor=0x7A4E device=0x3100 revision=8\n"
        "function 0:5:0.0 vendor=0x7A4E device=0x3176 revision=8\n"
        "function 0:6:0.0 vendor=0x7A4E device=0x0E57 revision=3\n"
        "function 0:7:0.0 vendor=0x7A4E device=0x3100 config_read_fault=fail\n");
    uint64_t mac_type = 0;
    KOP_DEVICE_LOCATION standalone = At(4), integrated = At(5), other = At(6), unreadable = At(7);
    EXPECT_EQ(_KopModule1GetMacType(&standalone, &mac_type), KOP_SUCCESS);
    EXPECT_EQ(mac_type, 0x10008u);
    EXPECT_EQ(_KopModule1GetMacType(&integrated, &mac_type), KOP_SUCCESS);
    EXPECT_EQ(mac_type, 0x10011u);
    EXPECT_EQ(_KopModule1GetMacType(&other, &mac_type), KOP_SUCCESS);
    EXPECT_EQ(mac_type, 0x10003u);
    // A read that fails gives its status and type 0.
    mac_type = 0x5A;
    // The output held 0x5A before, so the 0 checked next was written by the failing call.
    EXPECT_NE(_KopModule1GetMacType(&unreadable, &mac_type), KOP_SUCCESS);
    EXPECT_EQ(mac_type, 0u);
}

// The first 10G family maps a 128 KB register window: a 64 KB BAR fails its open.
TEST_F(ModuleTest, OpenOfMinorFamilyDevice_WindowTooSmall_LeavesNothingBehind) {
    for (bool kernel_mode : {false, true}) {
        SCOPED_TRACE(kernel_mode);
        Start("function 0:4:0.0 vendor=0x7A4E device=0x3200 bar0=mem32:0xF0000000:0x10000 driver=vesk\n", kernel_mode);
        emu::EmuKopDriver& kop = H().Component<emu::EmuKopDriver>();
        // Start-up opens nodes of its own, so later counts are compared with these and not with
        // zero.
        int descriptors = H().OpenDescriptorCount();
        int mappings = H().MappingCount();
        size_t blocks = kop.Blocks().size();
        KOP_ADAPTER_HANDLE handle = nullptr;
        uint32_t flags = kernel_mode ? KOP_INIT_FIRMWARE_COMMANDS : 0x800;
        EXPECT_EQ(KopInitializeAdapter(At(4), nullptr, &handle, flags), KOP_ADAPTER_INITIALIZATION_FAILED);
        EXPECT_EQ(handle, nullptr);
        for (auto entry : Global_KopAdapters) EXPECT_EQ(entry, nullptr);
        EXPECT_EQ(H().OpenDescriptorCount(), descriptors);
        EXPECT_EQ(H().MappingCount(), mappings);
        EXPECT_EQ(kop.Blocks().size(), blocks);
        // Claims must be given up as well and the base driver must end up attached, or a failed
        // open would cost the system its device.
        EXPECT_TRUE(kop.InUse.empty());
        EXPECT_TRUE(kop.ClaimedRegions.empty());
        EXPECT_TRUE(H().Component<emu::EmuBaseDrivers>().Find(0, 4, 0, 0)->Attached);
        // The next Start replaces the host, so the library has to leave this one first.
        Stop();
    }
}

// Bit 2 of a memory BAR is set for a 64-bit address, so mem64 gives 1 and mem32 gives 0. When the
// read fails, the flag keeps its old value, here 0x5A, so callers must check the status first.
TEST_F(ModuleTest, GetBar0Bit2_ReadsThe64BitTypeBitOfTheFirstBar) {
    Start(
        "function 0:4:0.0 vendor=0x7A4E device=0x3200 bar0=mem64:0xF0000000:0x10000\n"
        "function 0:5:0.0 vendor=0x7A4E device=0x3200 bar0=mem32:0xF0000000:0x10000\n"
        "function 0:6:0.0 vendor=0x7A4E device=0x3200 config_read_fault=fail\n");
    uint8_t flag = 0x5A;
    EXPECT_EQ(_KopGetBar0Bit2(At(4), &flag), KOP_SUCCESS);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(_KopGetBar0Bit2(At(5), &flag), KOP_SUCCESS);
    EXPECT_EQ(flag, 0);
    flag = 0x5A;
    EXPECT_NE(_KopGetBar0Bit2(At(6), &flag), KOP_SUCCESS);
    EXPECT_EQ(flag, 0x5A);
}

// ---- the minor families' device matching ----

TEST_F(ModuleTest, MinorFamilies_IdentityTable_AcceptedAndRefusedWithTheirMacTypes) {
    struct Row {
        uint16_t Vendor;
        uint16_t Device;
        uint8_t Revision;
        int Module;  // -1: no module accepts it
        // 0 where no module accepts the device; otherwise 0x70002, for example, is module 7 with
        // type 2.
        uint32_t MacType;
    } rows[] = {
        {0x7A4E, 0x3100, 8, 1, 0x10008},  // first row of the fast-Ethernet table, stand-alone
        {0x7A4E, 0x3104, 2, 1, 0x10002},  // last stand-alone row
        {0x7A4E, 0x3120, 8, 1, 0x10011},  // first integrated row
        {0x7A4E, 0x3176, 1, 1, 0x10011},  // last (41st) row
        {0x7A4E, 0x3105, 0, -1, 0},       // in no row
        {0x7A4F, 0x3100, 0, -1, 0},       // fast-Ethernet ID with another vendor
        {0x7A4E, 0x3200, 0, 2, 0x20001}, {0x7A4E, 0x3203, 0, 2, 0x20001},
        {0x7A4E, 0x3204, 0, -1, 0},      {0x7A00, 0x3200, 0, -1, 0},
        {0x7A4F, 0x3400, 0, 4, 0x40001}, {0x7A4F, 0x3410, 0, 4, 0x40001},
        {0x7A4F, 0x3401, 0, -1, 0},      {0x7A4F, 0x3430, 0, -1, 0},
        {0x7A4E, 0x3400, 0, -1, 0},  // module 4 IDs need module 4's vendor
        {0x7A4E, 0x3800, 0, 8, 0x80001}, {0x7A4E, 0x3801, 0, -1, 0},
        {0x7A00, 0x3800, 0, -1, 0},      {0x7A4E, 0x3900, 0, 9, 0x90001},
        {0x7A4E, 0x3901, 0, -1, 0},      {0x7A00, 0x3900, 0, -1, 0},
        {0x7A4E, 0x1000, 0, 7, 0x70002},  // 100G port
        {0x7A4E, 0x2000, 0, 5, 0x50001},  // 40G port
    };
    std::string machine;
    uint32_t slot = 0;
    // Each row becomes a device on bus 4. A PCI bus has 32 device numbers, so the table cannot
    // grow past 32 rows. Revisions are written in decimal and must stay below 10 to read the same
    // in hex.
    for (const auto& row : rows) {
        char where[16];
        std::snprintf(where, sizeof(where), "0:4:%x.0", slot++);  // the machine text numbers are hex
        machine += "function " + std::string(where) + " vendor=" + Hex(row.Vendor) + " device=" + Hex(row.Device) +
                   " revision=" + std::to_string(row.Revision) + "\n";
    }
    Start(machine);

    slot = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(Hex(row.Vendor) + ":" + Hex(row.Device));
        KOP_DEVICE_LOCATION location = At(4, slot++);
        uint32_t module = 0xFF;
        EXPECT_EQ(_KopFindModuleForDevice(&location, &module), row.Module >= 0);
        if (row.Module >= 0) {
            EXPECT_EQ(module, static_cast<uint32_t>(row.Module));
        }
        EXPECT_EQ(_KopGetDeviceMacType(&location), row.MacType);
        EXPECT_EQ(KopIsDeviceSupported(&location), row.Module >= 0);

        // Asking by bare IDs must give the same owner as asking by location.
        KOP_DEVICE_IDS ids{row.Vendor, row.Device, 0, 0, row.Revision};
        module = 0xFF;
        EXPECT_EQ(_KopFindModuleForDeviceId(&ids, &module), row.Module >= 0);
        if (row.Module >= 0) {
            EXPECT_EQ(module, static_cast<uint32_t>(row.Module));
        }
    }
}

// A hit alone does not make a device supported, since the lookup sees no vendor: 0x3176 is in the
// table, yet the probe refuses it with vendor 0x7A4F. The 99 set beforehand shows that a miss
// leaves the row alone.
TEST(MinorFamilyProbes, KorrLookup_IgnoresTheVendor_WritesTheRowOnlyOnAHit) {
    EXPECT_EQ(Global_KeskMokLookupTable.size(), 41u);
    KOP_KORR_DEVICE_ROW row{0x1111, 0x2222, 99};
    EXPECT_FALSE(_KopKorrLookupDeviceId(0x3105, &row));
    EXPECT_EQ(row.Generation, 99u);
    EXPECT_TRUE(_KopKorrLookupDeviceId(0x3176, &row));
    EXPECT_EQ(row.VendorId, KOP_MAKER_VENDOR_ID);
    EXPECT_EQ(row.DeviceId, 0x3176);
    EXPECT_EQ(row.Generation, 7u);

    uint8_t header[KOP_PCI_HEADER_IMAGE_SIZE] = {};
    KOP_DEVICE_IDS ids{0x7A4F, 0x3176, 0, 0, 0};
    _KopPlaceIdsInHeader(&ids, header);
    EXPECT_FALSE(_KopKorrIsDeviceSupported(header));
}

// A null header counts as an unsupported device; for module 9 that shows as type 0.
TEST(MinorFamilyProbes, NullHeader_RefusedByEveryProbe) {
    EXPECT_FALSE(_KopKorrIsDeviceSupported(nullptr));
    EXPECT_FALSE(_KopVeskIsDeviceSupported(nullptr));
    EXPECT_FALSE(_KopPellIsDeviceSupported(nullptr));
    EXPECT_FALSE(_KopHalvxIsDeviceSupported(nullptr));
    EXPECT_EQ(_KopTolmGetMacTypeFromPci(nullptr), 0u);
}

// Status 0 does not mean the device is known: an unknown device of the maker's vendor succeeds
// with type 0, replacing the 5. Callers must test the type too. Another vendor gives the error and
// keeps the type, here the 1 from the call before.
TEST(MinorFamilyProbes, Module8SetMacType_MakersUnknownDeviceStatus0Type0_OtherVendorMinus8Unchanged) {
    halvx_hw hw{};
    hw.vendor_id = KOP_MAKER_VENDOR_ID;
    hw.device_id = 0x3801;
    hw.mac_type = 5;
    EXPECT_EQ(halvx_set_mac_type(&hw), 0);
    EXPECT_EQ(hw.mac_type, 0u);
    hw.device_id = 0x3800;
    EXPECT_EQ(halvx_set_mac_type(&hw), 0);
    EXPECT_EQ(hw.mac_type, 1u);
    hw.vendor_id = 0x7A00;
    EXPECT_EQ(halvx_set_mac_type(&hw), HALVX_ERR_DEVICE_NOT_SUPPORTED);
    EXPECT_EQ(hw.mac_type, 1u);
}

// The refusal comes from type 0, passed up from the shared code through _KopTolmGetMacTypeFromPci
// to the probe. The header is built by hand, so an empty machine is enough.
TEST_F(ModuleTest, Module9UnknownDevice_LogsFoundMacType0_AndIsRefused) {
    Start("");
    // The lines searched for below are debug prints, so their mask bits must be set before the
    // probe runs.
    KopSetDebugPrintMask(KOP_DEBUG_SHARED_CODE | KOP_DEBUG_SDK_FUNCTION);
    uint8_t header[KOP_PCI_HEADER_IMAGE_SIZE] = {};
    KOP_DEVICE_IDS ids{KOP_MAKER_VENDOR_ID, 0x3901, 0, 0, 0};
    _KopPlaceIdsInHeader(&ids, header);
    EXPECT_FALSE(_KopTolmIsDeviceSupported(header));
    std::string log = Log();
    EXPECT_NE(log.find(": Entering _KopTolmGetMacTypeFromPci\n"), std::string::npos);
    EXPECT_NE(log.find(": Entering _KopTolmGetMacTypeFromSharedCode\n"), std::string::npos);
    EXPECT_NE(log.find(": tolm_set_mac_type found mac_type: 0\n"), std::string::npos);
}

}  // namespace

}  // namespace kopmodule_test
