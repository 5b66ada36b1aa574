// PCI Express configuration space, the memory-mapped window and the slot services, against
// an emulated PCI Express root port with a hot-plug slot.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "emupci.h"
#include "freebsd/library/freebsdlibrary_i.h"
#include "kop.h"
#include "support/testhost.h"

namespace koppciexp_test {

namespace {

// A root port at 0:1c.0 with hot-plug slot 7 above a two-function device on bus 2; a port
// at 0:1d.0 with a plain slot above a device on bus 3.
const char* const kMachine =
    "function 0:0:0.0 class=0x060000\n"
    "function 0:0:1c.0 header=1 secondary=2 subordinate=2 caps=pm,msi,pcie port=root slot=7 hotplug=1 "
    "power_controller=1 power_indicator=1 max_payload=256\n"
    "function 0:2:0.0 vendor=0x7A00 device=0x10 caps=pm,msi,pcie,aer serial=0x0011223344556677 max_payload=512\n"
    "function 0:2:0.1 vendor=0x7A00 device=0x10 caps=pm,msi,pcie max_payload=512\n"
    "function 0:0:1d.0 header=1 secondary=3 subordinate=3 caps=pcie port=root slot=9\n"
    "function 0:3:0.0 vendor=0x7A00 device=0x20 caps=pcie\n";

// Capability offsets in the machine above.
constexpr uint32_t kPortPcie = 0x60;  // 0:1c.0: pm 0x40, msi 0x48, pcie 0x60
// 0x60 + 0x18 = 0x78: Slot Control lies 0x18 bytes into the PCI Express capability. The offset
// moves with the port's caps list, so adding a capability before pcie in the machine text means
// changing kPortPcie too.
constexpr uint32_t kSlotControl = kPortPcie + 0x18;
constexpr uint32_t kDevicePcie = 0x60;     // 2:0.x: pm 0x40, msi 0x48, pcie 0x60
// The MSI capability starts at 0x48 and its upper address dword is 8 bytes in, giving 0x50. The
// accessors that count in dwords take it as kDeviceScratch / 4.
constexpr uint32_t kDeviceScratch = 0x50;  // MSI upper address: fully writable

// Builds a location in segment 0. Packed and Marker are both filled in, and the rest stays zero
// from the braces.
KOP_DEVICE_LOCATION At(uint32_t bus, uint32_t device, uint32_t function) {
    KOP_DEVICE_LOCATION location{};
    location.Packed = KopMakePackedLocation(0, bus, device, function);
    location.Marker = KOP_LOCATION_MARKER;
    return location;
}

const KOP_DEVICE_LOCATION kPort = At(0, 0x1C, 0);
const KOP_DEVICE_LOCATION kDevice = At(2, 0, 0);
const KOP_DEVICE_LOCATION kSecond = At(2, 0, 1);
const KOP_DEVICE_LOCATION kPlain = At(3, 0, 0);

// Each test runs the library against a fresh emulated machine. Library calls act on it, while Raw,
// function and Count look at the outcome from the emulator's side, so a wrong library read cannot
// hide a wrong library write.
class PciExpress : public ::testing::Test {
protected:
    void SetUp() override { Start(kMachine); }
    void TearDown() override { Stop(); }

    // Can be called again inside a test to swap the machine: Stop runs first, so the library is
    // shut down before the old host goes. Everything read through bus() or function() before the
    // call belongs to the old host and must not be kept.
    void Start(const std::string& machine) {
        Stop();
        host_ = std::make_unique<TestHost>(machine);
        // Debug output stays off until the log file is open, so Count sees only lines produced
        // after Start.
        KopSetDebugPrintMask(0);
        Global_SdkDebugPrintMask = 0;
        ASSERT_EQ(KopInitializeOsEx(KOP_INIT_OS_DRIVERLESS | KOP_INIT_OS_QUIET), KOP_SUCCESS);
        // The window's base address is kept in globals that outlive a host. Clearing both makes
        // each machine's own base be looked up; otherwise a test with a different ecam_base could
        // see the previous one.
        Global_AcpiMcfgBaseAddress = 0;
        Global_AcpiMcfgBaseAddrValid = 0;
        ASSERT_EQ(KopOpenDebugLogFile("pci.log"), KOP_SUCCESS);
        KopSetDebugPrintMask(KOP_DEBUG_BUS_SCAN);
    }
    // Does nothing without a host, so the first Start and a second Stop are harmless. The host
    // goes last because closing the log and shutting down the library still run on top of it.
    void Stop() {
        if (!host_) return;
        KopSetDebugPrintMask(0);
        KopCloseDebugLogFile();
        KopExitOs();
        host_.reset();
    }

    emu::EmuHost& host() { return host_->host(); }
    emu::EmuPciBus& bus() { return host().Component<emu::EmuPciBus>(); }
    // Dereferences the lookup directly, so the location must be one that the current machine text
    // declares.
    emu::EmuPciFunction& function(const KOP_DEVICE_LOCATION& location) { return *bus().FindPacked(location.Packed); }
    // Reads the emulated bus directly rather than through the library's accessors, which also
    // means that a substituted device ID is not what this is meant to show.
    uint32_t Raw(const KOP_DEVICE_LOCATION& location, uint32_t offset, int width = 4) {
        return bus().ReadConfig(emu::EmuPciLocation::FromPacked(location.Packed), offset, width);
    }
    // Counts occurrences of the text since the last Start. The log is written through a buffered
    // stream, so it is flushed first; without that the newest lines could be absent from the file
    // contents.
    int Count(const std::string& text) {
        if (Global_DebugFilePointer != nullptr) std::fflush(Global_DebugFilePointer);
        std::string log = host().FileContents("pci.log");
        int count = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
        return count;
    }

    std::unique_ptr<TestHost> host_;
};

// ---- extended configuration access ----

TEST_F(PciExpress, ExtendedAccess_RangeLimits) {
    uint32_t value = 0;
    // The 32-bit accessors take a dword index and the 16-bit and 8-bit ones a byte offset. Index
    // 1023 is bytes 4092 to 4095, the last dword of the 4096-byte space. A 16-bit write fits at
    // 4094, but at 4095 its second byte would fall outside.
    EXPECT_EQ(KopReadExtendedPciConfig32(kDevice, 1023, &value), KOP_SUCCESS);
    EXPECT_EQ(KopReadExtendedPciConfig32(kDevice, 1024, &value), KOP_INVALID_PARAMETER);
    EXPECT_EQ(KopWriteExtendedPciConfig32(kDevice, 1024, 0), KOP_INVALID_PARAMETER);
    EXPECT_EQ(KopWriteExtendedPciConfig16(kDevice, 4094, 0), KOP_SUCCESS);
    EXPECT_EQ(KopWriteExtendedPciConfig16(kDevice, 4095, 0), KOP_INVALID_PARAMETER);
    EXPECT_EQ(KopWriteExtendedPciConfig8(kDevice, 4095, 0), KOP_SUCCESS);
    EXPECT_EQ(KopWriteExtendedPciConfig8(kDevice, 4096, 0), KOP_INVALID_PARAMETER);

    // Neither write is dword aligned: 0xBEEF puts EF at 0x51 and BE at 0x52, and 0x5A goes to
    // 0x53. With byte 0x50 still 0 the dword reads 0x5ABEEF00, so the neighbours of each write
    // were preserved.
    EXPECT_EQ(KopWriteExtendedPciConfig16(kDevice, kDeviceScratch + 1, 0xBEEF), KOP_SUCCESS);
    EXPECT_EQ(KopWriteExtendedPciConfig8(kDevice, kDeviceScratch + 3, 0x5A), KOP_SUCCESS);
    EXPECT_EQ(Raw(kDevice, kDeviceScratch), 0x5ABEEF00u);
    // Mask 0x9 is binary 1001 and selects bytes 0 and 3. Those hold 00 and 5A, and the unselected
    // BE and EF come back as zero, hence 0x5A000000.
    EXPECT_EQ(KopReadExtendedPciConfig32Masked(kDevice, kDeviceScratch / 4, 0x9, &value), KOP_SUCCESS);
    EXPECT_EQ(value, 0x5A000000u);
}

TEST_F(PciExpress, ReadExtendedPciConfigSpace_StopsAtFailedReadAndAppliesSubstitute) {
    Start("function 0:4:0.0 vendor=0x7A00 device=0x30 caps=pcie serial=0x99 config_read_fault=fail "
          "config_read_fault_from=0x200\n");
    KOP_DEVICE_LOCATION location = At(4, 0, 0);
    // From here on library reads of this function report device ID 0x4321 with the maker's vendor
    // ID, so dword 0 becomes 0x4321 in the high half and the vendor in the low half.
    ASSERT_EQ(KopImpersonateDevice(&location, 0x4321, nullptr), KOP_SUCCESS);
    // The fill pattern tells a dword that was set to zero from one that was never written.
    std::vector<uint32_t> config(1024, 0xEEEEEEEE);
    EXPECT_EQ(KopReadExtendedPciConfigSpace(location, config.data(), 1024), KOP_PCI_CONFIG_NOT_AVAILABLE);
    EXPECT_EQ(config[0], 0x43210000u | KOP_MAKER_VENDOR_ID);
    EXPECT_EQ(config[0x104 / 4], 0x99u);  // serial number, below the failing offset
    // Dwords from the failing offset to the end are zeroed, not left at the fill pattern, so a
    // caller who ignores the status sees no stale data.
    EXPECT_EQ(config[0x200 / 4], 0u);
    EXPECT_EQ(config[1023], 0u);
    EXPECT_EQ(KopReadExtendedPciConfigSpace(location, config.data(), 1025), KOP_INVALID_PARAMETER);
    // A shorter read fills exactly the dwords asked for.
    std::vector<uint32_t> header(17, 0xEEEEEEEE);
    // The buffer has one dword more than requested; the seventeenth must keep its pattern.
    EXPECT_EQ(KopReadExtendedPciConfigSpace(location, header.data(), 16), KOP_SUCCESS);
    EXPECT_EQ(header[0], 0x43210000u | KOP_MAKER_VENDOR_ID);
    EXPECT_EQ(header[16], 0xEEEEEEEEu);
}

TEST_F(PciExpress, IsMultiFunctionDevice_FollowsHeaderTypeBit7) {
    EXPECT_TRUE(KopIsMultiFunctionDevice(kDevice));
    EXPECT_TRUE(KopIsMultiFunctionDevice(kSecond));
    EXPECT_FALSE(KopIsMultiFunctionDevice(kPlain));
}

// ---- capability walks ----

TEST_F(PciExpress, FindExtendedCapabilityInBuffer_Walk) {
    struct Header {
        uint32_t Offset, Value;
    };
    // An extended capability header holds the ID in bits 15:0, the version in 19:16 and the next
    // offset in 31:20. So 0x14810001 is ID 1, version 1, next at 0x148. The walk starts at 0x100
    // and must end when the next offset is zero, its own or a lower one, as with 0x14010002 placed
    // at 0x200, which leads back to 0x140.
    struct Case {
        const char* Name;
        std::vector<Header> Headers;
        uint16_t Id;
        uint32_t Status, Offset;
    } cases[] = {
        {"first", {{0x100, 0x14010003}}, 3, KOP_SUCCESS, 0x100},
        {"second", {{0x100, 0x14810001}, {0x148, 0x00010003}}, 3, KOP_SUCCESS, 0x148},
        {"end of list", {{0x100, 0x14810001}, {0x148, 0x00010002}}, 3, KOP_PCI_CAPABILITY_NOT_FOUND, 0},
        {"points to itself", {{0x100, 0x10010001}}, 3, KOP_PCI_CAPABILITY_NOT_FOUND, 0},
        {"points backwards", {{0x100, 0x20010001}, {0x200, 0x14010002}}, 3, KOP_PCI_CAPABILITY_NOT_FOUND, 0},
        {"id 0", {{0x100, 0x00010000}}, 0, KOP_INVALID_PARAMETER, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<uint8_t> config(4096, 0);
        for (const auto& h : c.Headers) std::memcpy(&config[h.Offset], &h.Value, 4);
        uint32_t offset = 0;
        EXPECT_EQ(KopFindExtendedCapabilityInBuffer(config.data(), c.Id, &offset), c.Status);
        // The offset is compared only on success; the zeros in the failing rows are not checked.
        if (c.Status == KOP_SUCCESS) {
            EXPECT_EQ(offset, c.Offset);
        }
    }
    uint32_t offset = 0;
    EXPECT_EQ(KopFindExtendedCapabilityInBuffer(nullptr, 3, &offset), KOP_INVALID_PARAMETER);
}

TEST_F(PciExpress, ReadPciExpressSerialNumber) {
    Start(std::string(kMachine) +
          "function 0:5:0.0 caps=pcie,aer serial=0x1234 extcap_list_fault=loop\n"
          "function 0:5:1.0 caps=pcie config_read_fault=fail\n");
    uint64_t serial = 0;
    EXPECT_EQ(KopReadPciExpressSerialNumber(kDevice, &serial), KOP_SUCCESS);  // after the AER capability
    EXPECT_EQ(serial, 0x0011223344556677ULL);
    EXPECT_EQ(KopReadPciExpressSerialNumber(kPlain, &serial), KOP_PCI_CAPABILITY_NOT_FOUND);
    EXPECT_EQ(KopReadPciExpressSerialNumber(At(5, 0, 0), &serial), KOP_PCI_CAPABILITY_NOT_FOUND);  // loops
    // One line each for the device without a serial number and the one whose list loops. The
    // successful read adds none.
    EXPECT_EQ(Count("Cannot read extended PCI capability 3\n"), 2);
    // Unreadable configuration space has its own status, so a caller can tell it from a device
    // that simply has no serial number.
    EXPECT_EQ(KopReadPciExpressSerialNumber(At(5, 1, 0), &serial), KOP_PCI_CONFIG_NOT_AVAILABLE);
    EXPECT_EQ(Count("PCIe Init Error: cannot get PCI device information\n"), 1);
    EXPECT_EQ(KopReadPciExpressSerialNumber(kDevice, nullptr), KOP_INVALID_PARAMETER);
}

// ---- the memory-mapped window ----

TEST_F(PciExpress, Window_ReadsThroughMcfgBase) {
    uint32_t base = 0;
    ASSERT_EQ(KopGetPciExpressBaseAddress(&base), KOP_SUCCESS);
    EXPECT_EQ(base, emu::kEmuDefaultEcamBase);

    uint32_t value = 0;
    ASSERT_EQ(KopReadPciExConfig32(kDevice, 0, &value), KOP_SUCCESS);
    // Device ID 0x0010 in the high half, vendor 0x7A00 in the low half.
    EXPECT_EQ(value, 0x00107A00u);
    uint8_t bytes[8] = {};
    // The serial number capability's header is at 0x148, so byte 4 of the result is 0x14C, the
    // lowest byte of the serial number 0x0011223344556677, which is 0x77.
    ASSERT_EQ(KopReadPciExConfigspace(kDevice, 0x148, 8, bytes), KOP_SUCCESS);  // dword by dword
    EXPECT_EQ(bytes[4], 0x77);
    // Starting one byte further, at 0x14D, gives 66, 55 and 44 in ascending order, which the next
    // check joins to 0x445566.
    ASSERT_EQ(KopReadPciExConfigspace(kDevice, 0x14D, 3, bytes), KOP_SUCCESS);  // the range at once
    EXPECT_EQ(bytes[0] | bytes[1] << 8 | bytes[2] << 16, 0x445566);
    // 4090 + 8 = 4098 runs past the 4096 bytes of one function, so the range is refused even
    // though its start is valid.
    EXPECT_EQ(KopReadPciExConfigspace(kDevice, 4090, 8, bytes), KOP_INVALID_PARAMETER);
    EXPECT_EQ(KopReadPciExConfig32(kDevice, 1024, &value), KOP_INVALID_PARAMETER);
    // Every mapping made by the calls above must have been released again, or the count would stay
    // above zero.
    EXPECT_EQ(host().MappingCount(), 0);
}

TEST_F(PciExpress, Window_MappingRefused_NothingCopied) {
    host().AllMappingsRefused = true;
    // With the base already known, the read does not depend on finding it first, so the refused
    // mapping of the window itself is what fails.
    Global_AcpiMcfgBaseAddress = emu::kEmuDefaultEcamBase;  // found before the refusal
    Global_AcpiMcfgBaseAddrValid = 1;
    uint32_t value = 0xAAAAAAAA;
    EXPECT_NE(KopReadPciExConfig32(kDevice, 0, &value), KOP_SUCCESS);
    EXPECT_EQ(value, 0xAAAAAAAAu);
}

TEST_F(PciExpress, Window_WriteWithoutKernelDriver_LeavesConfigurationAlone) {
    // The status is success although the register still reads 0 afterwards: without the kernel
    // driver, success from this call does not show that the device took the value.
    EXPECT_EQ(KopWritePciExConfig32(kDevice, kDeviceScratch / 4, 0x12345678), KOP_SUCCESS);
    EXPECT_EQ(Raw(kDevice, kDeviceScratch), 0u);
}

TEST_F(PciExpress, GetPciExpressBaseAddress_BaseAbove4GiB_NotEnoughSpace) {
    // 0x100000000 is 2^32, one more than the 32-bit result can hold. Cut to 32 bits it would read
    // as 0, so the call has to answer an error instead.
    Start("machine ecam_base=0x100000000\n" + std::string(kMachine));
    uint32_t base = 0;
    EXPECT_EQ(KopGetPciExpressBaseAddress(&base), KOP_NOT_ENOUGH_SPACE);
}

// ---- slot queries ----

TEST_F(PciExpress, SlotQueries_ThroughTheVirtualBridge) {
    // The top byte is preset to show that only the location bits are filled in: the expected
    // result is the port's packed location with 0xAB still above it.
    uint32_t bridge = 0xAB000000;
    ASSERT_EQ(KopFindVirtualBridgeAssociatedWithTheSlot(&kDevice, &bridge), KOP_SUCCESS);
    EXPECT_EQ(bridge, 0xAB000000u | kPort.Packed);
    EXPECT_EQ(Count("The Virtual Bridge  Bus 0, Dev 1c and Function 0\n"), 1);

    KOP_PCIEXP_CAPABILITY_BLOCK block{};
    KOP_DEVICE_LOCATION port{};
    uint32_t offset = 0;
    // The device has its own PCI Express capability at 0x60 as well, so the offset alone does not
    // prove whose registers were read; the returned location does.
    ASSERT_EQ(KopGetPciExpCapRegSetOfVBridge(&kDevice, false, &block, &port, &offset), KOP_SUCCESS);
    EXPECT_TRUE(KopCompareDeviceLocations(&port, &kPort));
    EXPECT_EQ(offset, kPortPcie);
    EXPECT_EQ(block.CapabilityHeader & 0xFF, 0x10);

    EXPECT_EQ(KopGetPhysicalSlotNumber(&kDevice), 7u);
    EXPECT_EQ(KopGetPhysicalSlotNumber(&kPlain), 9u);
    // The port itself sits on bus 0 with no bridge over it, so its own slot number 9 is not
    // reported and the answer is all ones.
    KOP_DEVICE_LOCATION on_root_bus = At(0, 0x1D, 0);
    EXPECT_EQ(KopGetPhysicalSlotNumber(&on_root_bus), 0xFFFFFFFFu);  // no bridge above
    EXPECT_TRUE(KopIsCardPresent(&kDevice));
    EXPECT_FALSE(KopIsCardPresent(nullptr));

    KOP_DEVICE_LOCATION hotplug{};
    EXPECT_TRUE(KopIsHotplugCapable(&kDevice, &hotplug));
    EXPECT_TRUE(KopCompareDeviceLocations(&hotplug, &kPort));
    // The port above this device has a slot but no hotplug=1. The location output is optional, as
    // the null pointer shows.
    EXPECT_FALSE(KopIsHotplugCapable(&kPlain, nullptr));
}

TEST_F(PciExpress, GetPciExpCapRegSetOfVBridge_DeviceWithoutPciExpress) {
    Start(std::string(kMachine) + "function 0:2:1.0 caps=pm\n");
    KOP_DEVICE_LOCATION conventional = At(2, 1, 0);
    KOP_PCIEXP_CAPABILITY_BLOCK block{};
    // The third argument of this test's two calls is the difference: false insists that the
    // adapter itself is PCI Express, while true accepts a conventional one and still reads the
    // bridge above it. Both optional outputs are null here.
    EXPECT_EQ(KopGetPciExpCapRegSetOfVBridge(&conventional, false, &block, nullptr, nullptr),
              KOP_PCI_CAPABILITY_NOT_FOUND);
    EXPECT_EQ(Count("Adapter at 2.1.0 not PCI Express Capable\n"), 1);
    EXPECT_EQ(KopGetPciExpCapRegSetOfVBridge(&conventional, true, &block, nullptr, nullptr), KOP_SUCCESS);
}

// ---- slot services ----

TEST_F(PciExpress, FlashSlotLeds_BlinksForTenVirtualSeconds) {
    ASSERT_EQ(KopFlashSlotLeds(&kDevice), KOP_SUCCESS);
    // The port records each Slot Control write with its virtual time in nanoseconds.
    const auto& writes = function(kPort).SlotControlWrites;
    uint64_t blink_at = 0, off_at = 0;
    // Bits 9:8 are the power indicator: 0x200 is blinking and 0x300 is off. Only an off that
    // follows the first blink counts, since the indicator may be written as off beforehand. Zero
    // means not seen yet, which is why both times are asserted before they are subtracted.
    for (const auto& [at, control] : writes) {
        if ((control & 0x300) == 0x200 && blink_at == 0) blink_at = at;
        if ((control & 0x300) == 0x300 && blink_at != 0 && off_at == 0) off_at = at;
    }
    ASSERT_NE(blink_at, 0u);
    ASSERT_NE(off_at, 0u);
    EXPECT_EQ(off_at - blink_at, 10'000'000'000ULL);
    EXPECT_EQ(Raw(kPort, kSlotControl, 2) & 0x300, 0x300u);

    EXPECT_EQ(KopFlashSlotLeds(&kPlain), KOP_NOT_IMPLEMENTED);  // no power indicator
}

TEST_F(PciExpress, PowerOffAndOn_StoresAndRestoresBothFunctions) {
    // Gives both functions a value that a power cycle clears, so finding it again later proves it
    // was restored and did not merely survive.
    for (const auto& location : {kDevice, kSecond})
        ASSERT_EQ(KopWritePciConfig32(location, kDeviceScratch / 4, 0x600DCAFE), KOP_SUCCESS);
    // Sets hot-plug interrupt enable, bit 5, directly in the port so that the power-off has
    // something to clear.
    emu::EmuPciBus::Poke(function(kPort), kSlotControl, 1, 0x20);  // hot-plug interrupt on

    ASSERT_EQ(KopPowerOffSlot(kDevice, true), KOP_SUCCESS);
    EXPECT_FALSE(function(kDevice).Powered);
    EXPECT_FALSE(function(kSecond).Powered);
    EXPECT_EQ(Raw(kDevice, 0), 0xFFFFFFFFu);
    // Bit 10 is the power controller control, where 1 means off. Mask 0x420 checks it together
    // with bit 5: 0x400 is power off with the interrupt disabled.
    EXPECT_EQ(Raw(kPort, kSlotControl, 2) & 0x420, 0x400u);  // power off, hot-plug interrupt off
    EXPECT_FALSE(KopIsCardPresent(&kDevice));
    // The index is global state shared by the two calls: it stands at 1 after this power-off and
    // must be back at 0 once the power-on has restored the functions.
    EXPECT_EQ(Global_SavedDeviceLocationMaxIndex, 1u);
    EXPECT_EQ(Count("power is on!!!!!\n"), 1);

    ASSERT_EQ(KopPowerOnSlot(kDevice, true), KOP_SUCCESS);
    EXPECT_TRUE(function(kDevice).Powered);
    EXPECT_EQ(Raw(kDevice, kDeviceScratch), 0x600DCAFEu);
    EXPECT_EQ(Raw(kSecond, kDeviceScratch), 0x600DCAFEu);
    EXPECT_EQ(Global_SavedDeviceLocationMaxIndex, 0u);
    EXPECT_EQ(Count("power is back and on\n"), 1);
    EXPECT_EQ(Count("skipping the original function this time"), 1);
    EXPECT_TRUE(KopIsCardPresent(&kDevice));
}

TEST_F(PciExpress, PowerOnWithoutRestore_LeavesPowerOnContents) {
    ASSERT_EQ(KopWritePciConfig32(kDevice, kDeviceScratch / 4, 0x600DCAFE), KOP_SUCCESS);
    ASSERT_EQ(KopPowerOffSlot(kDevice, false), KOP_SUCCESS);
    EXPECT_EQ(Global_SavedDeviceLocationMaxIndex, 0u);
    ASSERT_EQ(KopPowerOnSlot(kDevice, false), KOP_SUCCESS);
    // The earlier value is gone because the power cycle cleared the register and nothing was
    // stored, yet the device answers with its normal ID again.
    EXPECT_EQ(Raw(kDevice, kDeviceScratch), 0u);
    EXPECT_EQ(Raw(kDevice, 0), 0x00107A00u);
}

TEST_F(PciExpress, PowerOffSlot_SlotFaults) {
    struct Case {
        const char* Port;
        uint32_t Status;
        const char* Line;
    } cases[] = {
        {"power_controller=0", KOP_NOT_IMPLEMENTED,
         "The slot does not have Power controller present, cannot switch off power\n"},
        {"power_controller=1 slot_power_fault=stuck", KOP_NOT_IMPLEMENTED, "power is still on!!!!!\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Port);
        // Both cases answer the same status, so only the log line tells a slot without a power
        // controller from one whose power would not go off. In either case the device must remain
        // powered.
        Start(std::string("function 0:0:1c.0 header=1 secondary=2 caps=pcie slot=7 hotplug=1 ") + c.Port +
              "\nfunction 0:2:0.0 caps=pcie\n");
        EXPECT_EQ(KopPowerOffSlot(kDevice, false), c.Status);
        EXPECT_EQ(Count(c.Line), 1);
        EXPECT_TRUE(function(kDevice).Powered);
    }
}

// Only commands that change the power control bit count for slot_power_fault: an indicator write
// passes uncounted, the power-off (skipped) goes through, the power-on after it is ignored.
TEST_F(PciExpress, SlotPowerFault_CountsPowerCommandsOnly) {
    std::string machine = kMachine;
    // 15 is the length of "max_payload=256", so the fault key lands right after it. Only the root
    // port's line has that value, the devices below use 512, so a second 256 placed earlier in
    // kMachine would move the fault.
    machine.insert(machine.find("max_payload=256") + 15, " slot_power_fault=stuck:1@1");
    Start(machine);
    const emu::EmuPciLocation port = emu::EmuPciLocation::FromPacked(kPort.Packed);
    const uint32_t control = Raw(kPort, kSlotControl, 2);
    // Flips bit 8 only. If this write counted, it would use up the skipped command and the
    // power-off after it would be the one ignored.
    bus().WriteConfig(port, kSlotControl, 2, control ^ 0x100);  // the power indicator
    bus().WriteConfig(port, kSlotControl, 2, control | 0x400);
    EXPECT_FALSE(function(kDevice).Powered);
    bus().WriteConfig(port, kSlotControl, 2, control & ~0x400u);
    EXPECT_FALSE(function(kDevice).Powered);
    // The ignored power-on leaves the control bit set as well, so the register agrees with the
    // device being off. Repeating the same write then works, because the fault covers a single
    // command.
    EXPECT_NE(Raw(kPort, kSlotControl, 2) & 0x400, 0u);
    bus().WriteConfig(port, kSlotControl, 2, control & ~0x400u);
    EXPECT_TRUE(function(kDevice).Powered);
}

TEST_F(PciExpress, PowerOffSlot_SavedLocationsFull_StopsWithoutOverflow) {
    // Presents the table of saved locations as already full. The power-off must give up before it
    // touches the slot, so the device stays powered, and the index returns to 0 so that a later
    // power-off can store again.
    Global_SavedDeviceLocationMaxIndex = KOP_SAVED_DEVICE_LOCATIONS_SIZE;
    EXPECT_EQ(KopPowerOffSlot(kDevice, true), KOP_NOT_ENOUGH_SPACE);
    EXPECT_EQ(Global_SavedDeviceLocationMaxIndex, 0u);
    EXPECT_TRUE(function(kDevice).Powered);
}

TEST_F(PciExpress, PowerOffSlot_NoHotPlugBridge_WalkEnds) {
    // The host bridge is a PCI Express bridge-class function whose byte 0x19 reads as bus 0,
    // so it is found above itself; the walk still ends.
    Start(std::string(kMachine) + "function 0:0:0.0 class=0x060000 caps=pcie\n");
    EXPECT_EQ(KopPowerOffSlot(kPlain, false), KOP_INVALID_PCI_SLOT);
    EXPECT_TRUE(function(kPlain).Powered);
}

TEST_F(PciExpress, AlignPciExpressMaxPayload_LargerSideTakesSmallerField) {
    struct Case {
        uint32_t Device, Port;  // bytes
        uint32_t DeviceField, PortField;
    } cases[] = {{512, 256, 1, 1}, {128, 256, 0, 0}, {256, 256, 1, 1}};
    // The payload field encodes 128 << n bytes: 0 is 128, 1 is 256, 2 is 512. For 512 under 256
    // the device goes from 2 to 1; for 128 under 256 the port goes from 1 to 0.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.Device) + " under " + std::to_string(c.Port));
        Start("function 0:0:1c.0 header=1 secondary=2 caps=pcie max_payload=" + std::to_string(c.Port) +
              "\nfunction 0:2:0.0 caps=pm,pcie max_payload=" + std::to_string(c.Device) + "\n");
        // This machine has no MSI capability, so the device's PCI Express capability follows pm at
        // 0x48 and the port's is at 0x40. Device Control is 8 bytes in, and its bits 7:5 hold the
        // payload size.
        uint32_t device_control_before = Raw(kDevice, 0x48 + 8);
        ASSERT_EQ(KopAlignPciExpressMaxPayload(&kDevice), KOP_SUCCESS);
        EXPECT_EQ((Raw(kDevice, 0x48 + 8) >> 5) & 7, c.DeviceField);
        EXPECT_EQ((Raw(kPort, 0x40 + 8) >> 5) & 7, c.PortField);
        // Mask 0xE0 is the payload field itself; the rest of the dword must come through the
        // update unchanged.
        EXPECT_EQ(Raw(kDevice, 0x48 + 8) & ~0xE0u, device_control_before & ~0xE0u);
        // Sides that differ take exactly one write, to the larger side, and equal sides take none.
        // The counts start afresh because each case has its own host.
        EXPECT_EQ(function(kDevice).ConfigWrites + function(kPort).ConfigWrites, c.Device == c.Port ? 0u : 1u);
    }
}

TEST_F(PciExpress, ConfigStore_Holds32Locations) {
    std::string machine;
    for (int i = 0; i < 32; ++i) {
        char line[32];
        // The device number is printed in hex, as the machine text expects: the last one is 1f.
        std::snprintf(line, sizeof(line), "function 0:5:%x.0\n", i);
        machine += line;
    }
    machine += "function 0:6:0.0\n";
    Start(machine);
    for (uint32_t i = 0; i < 32; ++i) ASSERT_EQ(_KopStoreConfigSpace(At(5, i, 0)), KOP_SUCCESS) << i;

    bool is_new = true;
    // Slots are filled in the order of storing, so device 3 is found at index 3. is_new starts as
    // true so that the false below shows it was set by the call.
    EXPECT_EQ(KopFindStorageForConfigSpace(At(5, 3, 0).Packed, &is_new), 3);
    EXPECT_FALSE(is_new);
    // A location that is not stored gets -1 when all 32 slots are taken; the same lookup after the
    // clear below gets slot 0 and is reported as new.
    EXPECT_EQ(KopFindStorageForConfigSpace(At(6, 0, 0).Packed, &is_new), -1);
    EXPECT_EQ(_KopStoreConfigSpace(At(6, 0, 0)), KOP_NOT_ENOUGH_SPACE);

    EXPECT_EQ(_KopRestoreConfigSpace(At(6, 0, 0)), KOP_ADAPTER_HANDLE_INVALID);
    EXPECT_EQ(Count("The Config space is missing in the store, cannot be restored\n"), 1);
    // The store is global, so clearing it also keeps these 32 entries from reaching later tests.
    _KopClearPciExpConfigStore();
    EXPECT_EQ(KopFindStorageForConfigSpace(At(6, 0, 0).Packed, &is_new), 0);
    EXPECT_TRUE(is_new);
}

}  // namespace

}  // namespace koppciexp_test
