// Branding strings by identity, by location, for an installed device and for an opened adapter
// (with the fixed-name adapter), the copy rule with too small buffers, flash chip names and
// physical-layer names.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "emupci.h"
#include "kop.h"
#include "kopmodule_i.h"
#include "support/testfamily.h"
#include "support/testhost.h"

namespace kopbranding_test {

namespace {

// The log that the fixed-name test reads back for the line about a buffer that is too small.
constexpr const char* kOsLog = "/var/log/jaqfreebsd.log";
// Module 2 devices matching its subsystem-specific, revision-specific and catch-all rows, a device
// only the generic table names, a device nobody names, a module-4 device, and the fixed-name
// adapter (opened through the test family).
constexpr const char* kMachine =
    "function 0:2:0.0 vendor=0x7A4E device=0x3200 subvendor=0x7A4E subdevice=0x0001 revision=1\n"
    "function 0:2:1.0 vendor=0x7A4E device=0x3200 subvendor=0x7A4E subdevice=0x0009 revision=2\n"
    "function 0:2:2.0 vendor=0x7A4E device=0x3200 subvendor=0x1111 subdevice=0x2222 revision=1\n"
    "function 0:4:0.0 vendor=0x7A4E device=0x0F02\n"
    "function 0:5:0.0 vendor=0x1234 device=0x5678\n"
    "function 0:6:0.0 vendor=0x7A4F device=0x3410\n"
    "function 0:3:0.0 vendor=0x7A4E device=0x3201 subvendor=0x7A4E subdevice=0x0A45 model=test "
    "bar0=mem32:0xF0000000:0x10000 driver=brakd\n";

// Leaves every member but Packed at zero and always uses segment 0 and function 0, which suits the
// functions listed in kMachine.
KOP_DEVICE_LOCATION Packed(uint32_t bus, uint32_t device = 0) {
    KOP_DEVICE_LOCATION location{};
    location.Packed = KopMakePackedLocation(0, bus, device, 0);
    return location;
}

// The family-side EEPROM word 3 of the fixed-name adapter, and whether reading it fails.
uint16_t g_word3 = 0;
bool g_word3_fails = false;
// Stands in for the adapter's EEPROM read. Any word other than 3 fails, so a name check that
// looked elsewhere would be treated as a failed read. It is a plain function driven by globals
// because the slot it fills takes no extra state.
uint32_t ReadWord3(KOP_ADAPTER_HANDLE, uint32_t word, uint16_t* value) {
    if (word != 3 || g_word3_fails) return KOP_FAILED_READ_EEPROM_EEPROM_IMAGE;
    *value = g_word3;
    return KOP_SUCCESS;
}

// Starts the machine of kMachine for each test, with no adapter open. Tests that need a handle
// call OpenFixedNameAdapter; the look-ups by identity or location do without one.
class BrandingTest : public ::testing::Test {
protected:
    void SetUp() override {
        Host = std::make_unique<TestHost>(kMachine);
        ASSERT_EQ(KopInitializeOsEx(KOP_INIT_OS_QUIET | KOP_INIT_OS_DRIVERLESS), KOP_SUCCESS);
        // These two globals belong to the process and not to the host, so they are cleared to keep
        // one test from influencing the next.
        Global_BaseDriverReadTransactionInProgress = 0;
        Global_BaseDriverWriteTransactionInProgress = 0;
        // The test family lists just the fixed-name device, so that the other functions on the
        // machine are left to their own modules and tables.
        TestModule.Config().DeviceIds = {KOP_FIXED_NAME_DEVICE_ID};
    }
    void TearDown() override {
        // The adapter must be released while the platform is still up, and the host must outlast
        // both. Handle is null in tests that opened nothing.
        if (Handle != nullptr) KopReleaseAdapter(Handle);
        KopExitOs();
        Host.reset();
    }

    // Opens the fixed-name adapter through the test family; afterwards module 0 is its built-in
    // entry file again, so that the adapter's own module (2) names it.
    void OpenFixedNameAdapter(uint32_t flags) {
        // Bus 3 is the fixed-name adapter of kMachine, the one function there with a memory window
        // and a driver.
        ASSERT_EQ(KopInitializeAdapter(Packed(3), nullptr, &Handle, flags), KOP_SUCCESS);
        // Hooked in after the open, since the function table belongs to the handle that the open
        // returns.
        Handle->Functions.ReadEeprom16 = ReadWord3;
        _KopModuleSetInterfaceForTests(0, nullptr);
        // The globals keep their values between tests, so each open starts from a readable word
        // with bit 11 clear, the state that leads to the fixed name.
        g_word3 = 0;
        g_word3_fails = false;
    }

    // What one call gave back. Length is the value written back by the call, which is not always
    // the length of Name: a cut name may come with the length needed.
    struct Named {
        uint32_t Status;
        std::string Name;
        uint32_t Length;
    };
    // Passes a length one less than the real buffer, which is filled with '#'. The text is read up
    // to its null, so these helpers need a length of at least 1; a length of 0 writes no
    // terminator and is tested with its own buffer.
    static Named ById(KOP_DEVICE_IDS ids, uint32_t length = 64) {
        std::vector<char> buffer(length + 1, '#');
        uint32_t status = KopGetBrandingStringById(&ids, buffer.data(), &length);
        return {status, std::string(buffer.data()), length};
    }
    static Named ByLocation(KOP_DEVICE_LOCATION location, uint32_t length = 64) {
        std::vector<char> buffer(length + 1, '#');
        uint32_t status = KopGetDeviceBrandingString(&location, buffer.data(), &length);
        return {status, std::string(buffer.data()), length};
    }
    // Needs an adapter opened beforehand, unlike the two static helpers above.
    Named OfAdapter(uint32_t length) {
        std::vector<char> buffer(length + 1, '#');
        uint32_t status = KopGetAdapterBrandingString(Handle, buffer.data(), &length);
        return {status, std::string(buffer.data()), length};
    }

    TestFamilyModule TestModule{0};
    std::unique_ptr<TestHost> Host;
    KOP_ADAPTER_HANDLE Handle = nullptr;
};

// ---- look-ups ----

TEST_F(BrandingTest, ById_FirstMatchingRowWins_WildcardsMatchAnything) {
    struct Case {
        KOP_DEVICE_IDS Ids;
        const char* Name;
    };
    // The identities are vendor, device, subvendor, subdevice and revision. The first three rows
    // share one device: the first is named by its subsystem whatever its revision, the second by
    // revision 2, and the third falls through to the catch-all row.
    const Case cases[] = {
        {{0x7A4E, 0x3200, 0x7A4E, 0x0001, 7}, "Ethernet Adapter 10G SR Server"},
        {{0x7A4E, 0x3200, 0x7A4E, 0x0009, 2}, "Ethernet Adapter 10G SR Rev 2"},
        {{0x7A4E, 0x3200, 0x1111, 0x2222, 1}, "Ethernet Adapter 10G SR"},
        {{0x7A4E, 0x3153, 0x0000, 0x0000, 0}, "Ethernet Connection FE Chipset 5 LAN 3"},
        {{0x7A4F, 0x3410, 0x7A4F, 0x0001, 0}, "Ethernet Adapter 10G Two Port B"},
        {{0x7A4E, 0x3900, 0xFFFF, 0xFFFF, 0xFF}, "Ethernet Adapter 25G SFP28"},
        {{0x7A4E, 0x0F02, 0x1234, 0x0001, 3}, "Ethernet Controller Recovery Mode"},  // generic table
        {{0x7A4E, 0x0F99, 0x0000, 0x0000, 0}, "Unknown Device"},
        {{0x7A4F, 0x3200, 0x0000, 0x0000, 0}, "Unknown Device"},  // the vendor must match too
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Named named = ById(c.Ids);
        // A device that no table knows is still a success, with "Unknown Device" as its name.
        // Callers cannot tell it from a known one by the status.
        EXPECT_EQ(named.Status, KOP_SUCCESS);
        EXPECT_EQ(named.Name, c.Name);
        // The length handed back counts the characters without the terminating null.
        EXPECT_EQ(named.Length, std::string(c.Name).size());
    }
}

TEST_F(BrandingTest, ByLocation_PackedAndExtended_ModuleTableOrGenericTable) {
    struct Case {
        KOP_DEVICE_LOCATION Location;
        const char* Name;
    };
    // Buses 2 and 6 are named by the tables of their modules, bus 4 by the generic table, and bus
    // 5 by none of them.
    for (const Case& c :
         {Case{Packed(2, 0), "Ethernet Adapter 10G SR Server"}, Case{Packed(2, 1), "Ethernet Adapter 10G SR Rev 2"},
          Case{Packed(2, 2), "Ethernet Adapter 10G SR"}, Case{Packed(6), "Ethernet Adapter 10G Two Port B"},
          Case{Packed(4), "Ethernet Controller Recovery Mode"}, Case{Packed(5), "Unknown Device"}}) {
        SCOPED_TRACE(c.Name);
        Named packed = ByLocation(c.Location);
        EXPECT_EQ(packed.Status, KOP_SUCCESS);
        EXPECT_EQ(packed.Name, c.Name);
        KOP_DEVICE_LOCATION extended{};
        // Converts the same location to its extended form, which must lead to the same name as the
        // packed one.
        ASSERT_EQ(KopGetExtendedDeviceLocation(&c.Location, &extended), KOP_SUCCESS);
        ASSERT_TRUE(KopIsExtendedDeviceLocation(&extended));
        EXPECT_EQ(ByLocation(extended).Name, c.Name);
    }
}

TEST_F(BrandingTest, ModuleThatDoesNotAcceptTheDevice_Answers201F) {
    KOP_DEVICE_LOCATION location = Packed(2);
    char buffer[64];
    uint32_t length = sizeof(buffer);
    // Asking one module directly has no fallback: module 1 does not take this device and says so,
    // where KopGetDeviceBrandingString would go on to find a name. Module 2 does take it.
    EXPECT_EQ(_KopModuleGetBrandingString(&location, buffer, &length, 1), KOP_MODULE_DOES_NOT_SUPPORT_DEVICE);
    EXPECT_EQ(_KopModuleGetBrandingString(&location, buffer, &length, 2), KOP_SUCCESS);
    EXPECT_STREQ(buffer, "Ethernet Adapter 10G SR Server");
}

TEST_F(BrandingTest, NullArguments_Return1) {
    KOP_DEVICE_IDS ids{0x7A4E, 0x3200, 0, 0, 0};
    KOP_DEVICE_LOCATION location = Packed(2);
    PCI_DEVICE config{};
    char buffer[8];
    uint32_t length = 8;
    EXPECT_EQ(KopGetBrandingStringById(nullptr, buffer, &length), KOP_INVALID_PARAMETER);
    EXPECT_EQ(KopGetBrandingStringById(&ids, nullptr, &length), KOP_INVALID_PARAMETER);
    EXPECT_EQ(KopGetDeviceBrandingString(&location, buffer, nullptr), KOP_INVALID_PARAMETER);
    EXPECT_EQ(KopGetInstalledDeviceBrandingString(&config, nullptr, &length), KOP_INVALID_PARAMETER);
    // A null handle counts as an invalid parameter here, while KopGetAdapterFlashChipName answers
    // it with KOP_ADAPTER_HANDLE_INVALID.
    EXPECT_EQ(KopGetAdapterBrandingString(nullptr, buffer, &length), KOP_INVALID_PARAMETER);
    // The table pointer is good, but the 0 after it leaves nothing to search, which is refused
    // like a null argument.
    EXPECT_EQ(
        _KopLookupBrandingStringByLocation(&location, buffer, &length, Global_GenericAdapterLookupTable.data(), 0),
        KOP_INVALID_PARAMETER);
}

// ---- the copy rule ----

TEST_F(BrandingTest, SmallBuffer_NameOfExactlyTheLengthArrivesCut_OneShorterFits) {
    const KOP_DEVICE_IDS ids{0x7A4E, 0x3202, 0, 0, 0};  // "Ethernet Adapter 10G LR", 23 characters
    // 23 characters and the null just fit into 24 bytes.
    Named fits = ById(ids, 24);
    EXPECT_EQ(fits.Status, KOP_SUCCESS);
    EXPECT_EQ(fits.Name, "Ethernet Adapter 10G LR");
    // With 23 bytes there is no room for the null, so 22 characters and the null are written. The
    // length handed back is that of the whole name, 23, and not the 22 that arrived.
    Named cut = ById(ids, 23);
    EXPECT_EQ(cut.Status, KOP_NOT_ENOUGH_SPACE);
    EXPECT_EQ(cut.Name, "Ethernet Adapter 10G L");
    EXPECT_EQ(cut.Length, 23u);
    // A single byte holds the null alone, so the name is empty but still terminated.
    Named one = ById(ids, 1);
    EXPECT_EQ(one.Status, KOP_NOT_ENOUGH_SPACE);
    EXPECT_EQ(one.Name, "");
}

TEST_F(BrandingTest, ZeroLengthBuffer_WritesNothing_GivesTheLengthNeeded) {
    const KOP_DEVICE_IDS ids{0x7A4E, 0x3202, 0, 0, 0};
    // Filled with its own marks and a null, to show that a length of 0 leaves the buffer alone
    // altogether.
    char sentinel[4] = {'#', '#', '#', '\0'};
    uint32_t length = 0;
    EXPECT_EQ(KopGetBrandingStringById(&ids, sentinel, &length), KOP_NOT_ENOUGH_SPACE);
    // The null is not included, so a caller must allocate one byte more than this: a second call
    // with 23 would be cut.
    EXPECT_EQ(length, 23u);
    EXPECT_STREQ(sentinel, "###");
    KOP_DEVICE_LOCATION location = Packed(5);
    length = 0;
    EXPECT_EQ(KopGetDeviceBrandingString(&location, sentinel, &length), KOP_NOT_ENOUGH_SPACE);
    EXPECT_EQ(length, 14u);  // "Unknown Device"
    EXPECT_STREQ(sentinel, "###");
}

TEST_F(BrandingTest, InstalledDevice_FoundByItsConfigurationCopy) {
    PCI_DEVICE config{};
    // Laid out as PCI configuration space: dword 0 holds the device above the vendor, the low byte
    // of dword 2 the revision, and dword 11 the subdevice above the subvendor. The values describe
    // function 0:2:1.0 of kMachine.
    config.Dword[0] = 0x3200u << 16 | 0x7A4E;
    config.Dword[2] = 2;
    config.Dword[11] = 0x0009u << 16 | 0x7A4E;
    char buffer[64];
    uint32_t length = sizeof(buffer);
    EXPECT_EQ(KopGetInstalledDeviceBrandingString(&config, buffer, &length), KOP_SUCCESS);
    EXPECT_STREQ(buffer, "Ethernet Adapter 10G SR Rev 2");
    // No installed function has revision 3, so the search fails. The name tables would know the
    // device, but this call names only devices that are present.
    config.Dword[2] = 3;
    EXPECT_EQ(KopGetInstalledDeviceBrandingString(&config, buffer, &length), KOP_NOT_VALID_PCI_SLOT);
}

// ---- the adapter's branding string and the fixed-name adapter ----

TEST_F(BrandingTest, FixedNameAdapter_GetsTheFixedNameCutToTheBuffer) {
    // The EEPROM flag is required: without it word 3 is not consulted and the table name stays, as
    // the next test shows.
    OpenFixedNameAdapter(KOP_INIT_EEPROM);
    Named full = OfAdapter(64);
    EXPECT_EQ(full.Status, KOP_SUCCESS);
    EXPECT_EQ(full.Name, KOP_FIXED_ADAPTER_NAME);
    EXPECT_EQ(full.Length, 45u);

    KopSetDebugPrintMask(KOP_DEBUG_DIAGNOSTIC_FAILURES);
    Named cut = OfAdapter(20);
    // The fixed name follows another rule than KopGetBrandingStringById: cutting it still counts
    // as success, and the length is what arrived, 20 - 1 = 19 characters, not the 45 of the whole
    // name. Only the log tells that something was lost.
    EXPECT_EQ(cut.Status, KOP_SUCCESS);
    EXPECT_EQ(cut.Name, std::string(KOP_FIXED_ADAPTER_NAME).substr(0, 19));
    EXPECT_EQ(cut.Length, 19u);
    _KopResetDebugState();
    const std::string log = Host->host().FileContents(kOsLog);
    // The comparison is >= because a name of exactly the buffer's size leaves no room for the
    // null.
    EXPECT_NE(log.find("KopGetAdapterBrandingString: Buffer is too small (45>=20)\n"), std::string::npos);

    // A failed read of word 3 counts as a clear bit.
    g_word3_fails = true;
    EXPECT_EQ(OfAdapter(64).Name, KOP_FIXED_ADAPTER_NAME);
}

TEST_F(BrandingTest, FixedNameAdapter_Bit11SetOrNoEepromAccess_KeepsTheTableName) {
    OpenFixedNameAdapter(KOP_INIT_EEPROM);
    // 0x0800 is bit 11 alone. With it set, the adapter gets the name that its module's table
    // holds.
    g_word3 = 0x0800;
    EXPECT_EQ(OfAdapter(64).Name, "Ethernet Adapter XT");
    // The word goes back to 0 before the flag is cleared, so that the missing EEPROM access alone
    // accounts for the second result.
    g_word3 = 0;
    Handle->InitFlags = 0;
    EXPECT_EQ(OfAdapter(64).Name, "Ethernet Adapter XT");
}

// ---- flash chip names ----

TEST_F(BrandingTest, FlashChipNameById_NoFlashIds_AndTheChipTable) {
    // These ids mean that there is no flash chip. They are refused before the table is consulted,
    // unlike an unknown id, which gets the generic row.
    for (uint16_t id : {0x0000, 0xFFFF, 0x9090, 0x9292, 0xE700}) {
        SCOPED_TRACE(id);
        // Starts as a non-null pointer so that the check below proves it was set to null. The name
        // pointer itself may be null when only the status matters.
        const char* name = "x";
        EXPECT_EQ(_KopGetFlashChipNameById(id, &name), KOP_FLASH_DOES_NOT_EXIST);
        EXPECT_EQ(name, nullptr);
        EXPECT_EQ(_KopGetFlashChipNameById(id, nullptr), KOP_FLASH_DOES_NOT_EXIST);
    }
    const char* name = nullptr;
    // The expected id and name are read from the table, so the check does not depend on which chip
    // stands in row 1.
    EXPECT_EQ(_KopGetFlashChipNameById(Global_FlashChipTable[1].Id, &name), KOP_SUCCESS);
    EXPECT_STREQ(name, Global_FlashChipTable[1].Name);
    EXPECT_EQ(_KopGetFlashChipNameById(0x0101, &name), KOP_SUCCESS);  // unknown: the generic row
    EXPECT_STREQ(name, Global_FlashChipTable[0].Name);
    EXPECT_EQ(_KopGetFlashChipNameById(0x0101, nullptr), KOP_SUCCESS);
}

TEST_F(BrandingTest, AdapterFlashChipName_FromFamilyHandleOrTable) {
    OpenFixedNameAdapter(0);
    char buffer[32];
    uint32_t length = sizeof(buffer);
    EXPECT_EQ(KopGetAdapterFlashChipName(nullptr, buffer, &length), KOP_ADAPTER_HANDLE_INVALID);
    EXPECT_EQ(KopGetAdapterFlashChipName(Handle, buffer, nullptr), KOP_INVALID_PARAMETER);

    // The text "No FLASH" is written together with the failing status, so a caller that only shows
    // the buffer still has something to show.
    Handle->FlashInformation.FlashId = 0x9292;
    EXPECT_EQ(KopGetAdapterFlashChipName(Handle, buffer, &length), KOP_FLASH_DOES_NOT_EXIST);
    EXPECT_STREQ(buffer, "No FLASH");

    Handle->FlashInformation.FlashId = Global_FlashChipTable[1].Id;
    length = sizeof(buffer);
    EXPECT_EQ(KopGetAdapterFlashChipName(Handle, buffer, &length), KOP_SUCCESS);
    EXPECT_STREQ(buffer, Global_FlashChipTable[1].Name);
    EXPECT_EQ(length, std::string(Global_FlashChipTable[1].Name).size());

    // Six bytes give five characters and the null. As with the fixed adapter name, the cut is
    // reported as success.
    length = 6;
    EXPECT_EQ(KopGetAdapterFlashChipName(Handle, buffer, &length), KOP_SUCCESS);
    EXPECT_EQ(std::string(buffer), std::string(Global_FlashChipTable[1].Name).substr(0, 5));

    // Once the chip is marked as identified, the name stored in the handle wins over a table
    // look-up by FlashId, which still holds the id of row 1.
    Handle->FlashInformation.Identified = 1;
    Handle->FlashInformation.ChipName = "Applied Chip";
    length = sizeof(buffer);
    EXPECT_EQ(KopGetAdapterFlashChipName(Handle, buffer, &length), KOP_SUCCESS);
    EXPECT_STREQ(buffer, "Applied Chip");
    // An identified chip without a name counts as no flash. There is no return to the table,
    // although FlashId would still match row 1.
    Handle->FlashInformation.ChipName = nullptr;
    EXPECT_EQ(KopGetAdapterFlashChipName(Handle, buffer, &length), KOP_FLASH_DOES_NOT_EXIST);
    EXPECT_STREQ(buffer, "No FLASH");

    // The family's id function takes precedence over what the handle holds. For an unknown id its
    // status is passed on and the id is printed as four hexadecimal digits, so 0xABC becomes 0ABC.
    Handle->Functions.GetFlashChipId = [](KOP_ADAPTER_HANDLE, uint16_t* id) -> uint32_t {
        *id = 0xABC;
        return KOP_FLASH_ID_UNKNOWN;
    };
    length = sizeof(buffer);
    EXPECT_EQ(KopGetAdapterFlashChipName(Handle, buffer, &length), KOP_FLASH_ID_UNKNOWN);
    EXPECT_STREQ(buffer, "Unknown [0ABC]");

    // The family's own name comes first unless it does not have one.
    static uint32_t answer = KOP_NOT_IMPLEMENTED;
    // The lambda may not capture anything, because it has to convert to a plain function pointer.
    // That is why the answer it gives is a static variable.
    Handle->Functions.GetFlashChipIdString = [](KOP_ADAPTER_HANDLE, char* text, uint32_t*) -> uint32_t {
        if (answer == KOP_SUCCESS) std::strcpy(text, "Family Chip");
        return answer;
    };
    // KOP_NOT_IMPLEMENTED from the family's name function sends the call on to the id function set
    // above, hence the same status as before.
    EXPECT_EQ(KopGetAdapterFlashChipName(Handle, buffer, &length), KOP_FLASH_ID_UNKNOWN);
    answer = KOP_SUCCESS;
    EXPECT_EQ(KopGetAdapterFlashChipName(Handle, buffer, &length), KOP_SUCCESS);
    EXPECT_STREQ(buffer, "Family Chip");
}

// ---- physical-layer names ----

TEST_F(BrandingTest, PhysicalLayerName_ByExactMask_Always1) {
    OpenFixedNameAdapter(0);
    static uint64_t mask = 0;
    // The mask is static so that this lambda, which cannot capture, sees the value each case
    // assigns.
    Handle->Functions.GetSupportedPhysicalLayerType = [](KOP_ADAPTER_HANDLE, uint64_t* layers) -> uint32_t {
        *layers = mask;
        return KOP_SUCCESS;
    };
    struct Case {
        uint64_t Mask;
        const char* Name;
    };
    // Every named mask, and masks that name nothing.
    const Case cases[] = {
        {0, "Unknown"},
        {0x1, "10GBase-T"},
        {0x2, "1000Base-T"},
        {0x3, "10GBase-T / 1000Base-T"},
        {0x4, "100Base-TX"},
        {0x5, "None"},
        {0x7, "10GBase-T / 1000Base-T / 100Base-TX"},
        {0x8, "SFP Plus CU"},
        {0x10, "10GBase-LR"},
        {0x20, "10GBase-LRM"},
        {0x40, "10GBase-SR"},
        {0x80, "10GBase-KX4"},
        {0x100, "10GBase-CX4"},
        {0x200, "1000Base-KX"},
        {0x280, "10GBase-KX4 / 1000Base-KX"},
        {0x400, "1000Base-BX"},
        {0x800, "10GBase-KR"},
        {0x880, "10GBase-KR / 10GBase-KX4"},
        {0xA80, "10GBase-KR / 10GBase-KX4 / 1000Base-KX"},
        {0x1000, "10GBase-XAUI"},
        {0x2000, "SFP Plus Active DA"},
        {0x4000, "40GBase-KR4"},
        {0x8000, "40GBase-CR4"},
        {0x10000, "10GBase-CR1"},
        {0x20000, "40GBase-SR4"},
        {0x40000, "40GBase-LR4"},
        {0x80000, "20GBase-KR2"},
        {0x100000, "1GBase-SGMII"},
        {0x200000, "10GBase-XFI"},
        {0x400000, "10GBase-SFI"},
        {0x800000, "40GBase-XLAUI"},
        {0x1000000, "40GBase-XLPPI"},
        {0x2000000, "25GBase-KR"},
        {0x4000000, "25GBase-CR"},
        {0x8000000, "25GBase-SR"},
        {0x10000000, "25GBase-LR"},
        {0x20000000, "10Base-T"},
        {0x40000000, "2.5GBASE-KX"},
        {0x80000000, "1000Base-SX"},
        {0x100000000, "2.5GBase-T"},
        {0x200000000, "5GBase-T"},
        {0x400000000, "None"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        mask = c.Mask;
        char buffer[64] = {};
        uint32_t length = sizeof(buffer);
        // The status is KOP_INVALID_PARAMETER for every mask, even when a name was written, so the
        // buffer and the length are the results to go by.
        EXPECT_EQ(KopGetPhysicalLayerName(Handle, buffer, &length), KOP_INVALID_PARAMETER);
        EXPECT_STREQ(buffer, c.Name);
        EXPECT_EQ(length, std::string(c.Name).size());
    }
    // A null buffer still yields the length of the name. The mask keeps the value of the last
    // case, 0x400000000.
    uint32_t length = 0;
    EXPECT_EQ(KopGetPhysicalLayerName(Handle, nullptr, &length), KOP_INVALID_PARAMETER);
    EXPECT_EQ(length, 4u);  // "None" of the last mask
    EXPECT_EQ(KopGetPhysicalLayerName(Handle, nullptr, nullptr), KOP_INVALID_PARAMETER);
    // Without the family's answer the mask is 0.
    Handle->Functions.GetSupportedPhysicalLayerType = nullptr;
    char buffer[16];
    length = sizeof(buffer);
    // The status is left unchecked here; the name shows that a missing family function is treated
    // like a mask of 0.
    KopGetPhysicalLayerName(Handle, buffer, &length);
    EXPECT_STREQ(buffer, "Unknown");
}

}  // namespace

}  // namespace kopbranding_test
