// The base-driver channel against the emulated base drivers: interface lookup, the socket,
// NVM-access requests, stopping and starting the driver, versions, and names that must not
// reach a command line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "devices/test/testmodel.h"
#include "emubasedriver.h"
#include "emupci.h"
#include "freebsd/library/freebsdlibrary_i.h"
#include "kop.h"
#include "support/testhost.h"

namespace kopbasedriver_test {

namespace {

// Must equal the device= value in Machine() below. TestAdapter puts it in the handle record, and
// the request tests expect it in the upper 16 bits of the configuration word.
constexpr uint16_t kDeviceId = 0x1592;

// Describes a machine with a single function at 0:3:0.0. The driver_keys end up on the function
// line, so they choose the driver, its unit, interface name and version as well as model settings
// such as nvm_size. Without machine_options the machine line gets name=t; options that are passed
// replace that text instead of adding to it.
std::string Machine(const std::string& driver_keys, const std::string& machine_options = "") {
    return "machine " + (machine_options.empty() ? std::string("name=t") : machine_options) +
           "\nfunction 0:3:0.0 vendor=0x7A00 device=0x1592 model=test nvm_fill=0 " + driver_keys + "\n";
}

// The defaults point at the function that Machine() creates. Another bus, as in Location(9), gives
// a well-formed location with no device behind it.
KOP_DEVICE_LOCATION Location(uint32_t bus = 3, uint32_t device = 0, uint32_t function = 0) {
    KOP_DEVICE_LOCATION location{};
    location.Packed = KopMakePackedLocation(0, bus, device, function);
    location.Marker = KOP_LOCATION_MARKER;
    return location;
}

// A handle record as the device core hands it to the OS layer, with its OS device context.
struct TestAdapter {
    // The record, the context and the global table refer to each other by address, so a
    // TestAdapter has to stay where it was constructed. Copying or moving one would leave the
    // signature and OsDeviceContext tied to the old object.
    KOP_ADAPTER_STRUCTURE Record{};
    KOP_OS_DEVICE_CONTEXT Context{};
    explicit TestAdapter(KOP_DEVICE_LOCATION location = Location()) {
        // The signature is made from the record's own address, and it is what the handle checks
        // look at: a record whose signature is zeroed is refused as an invalid handle.
        Record.Signature = _KopMakeAdapterHandleSignature(&Record);
        Record.Location = location;
        Record.Ids.DeviceId = kDeviceId;
        // -1 marks a closed socket. Requests on such an adapter answer KOP_INVALID_DRIVER_HANDLE
        // until _KopConnectToBaseDriver has stored a descriptor here.
        Record.BaseDriverSocket = -1;
        Record.OsDeviceContext = &Context;
        // Every TestAdapter takes slot 0, so two must not be alive at once: the second would
        // replace the first, and whichever died first would empty the slot for both.
        Global_KopAdapters[0] = &Record;
    }
    // Runs when the test body ends, which is before TearDown, so KopExitOs does not find a pointer
    // to a dead record in the table. It does not close the socket.
    ~TestAdapter() { Global_KopAdapters[0] = nullptr; }
    KOP_ADAPTER_HANDLE Handle() { return &Record; }
};

class BaseDriverTest : public ::testing::Test {
protected:
    // The emulated host has to exist before the OS layer is initialized on it. The ASSERT inside
    // leaves Start alone, not the calling test. The two transaction flags are process-wide and
    // outlive a host, so they are cleared here; a flag left at 1 would change the codes of the
    // next test's requests.
    void Start(const std::string& machine) {
        Host = std::make_unique<TestHost>(machine);
        ASSERT_EQ(KopInitializeOsEx(KOP_INIT_OS_DRIVERLESS | KOP_INIT_OS_QUIET), KOP_SUCCESS);
        Global_BaseDriverReadTransactionInProgress = 0;
        Global_BaseDriverWriteTransactionInProgress = 0;
    }
    // Tests that loop over machines call this by hand and then reset Host. The null check lets the
    // framework's own call at the end pass without a second KopExitOs. Host is left set here so
    // that the exit still runs against a living host.
    void TearDown() override {
        if (Host) KopExitOs();
        Global_BaseDriverReadTransactionInProgress = 0;
        Global_BaseDriverWriteTransactionInProgress = 0;
    }
    emu::EmuHost& H() { return Host->host(); }
    // Dereferences the result of Find unchecked, so the machine must have been given a driver at
    // 0:3:0.0. The object belongs to the host and is gone after Host.reset().
    emu::EmuBaseDriverFunction& Driver() { return *H().Component<emu::EmuBaseDrivers>().Find(0, 3, 0, 0); }
    // The static_cast holds because Machine() sets model=test; a function with another model would
    // make it undefined behaviour.
    emu::EmuTestDeviceModel& Model() {
        return static_cast<emu::EmuTestDeviceModel&>(*H().Component<emu::EmuPciBus>().Find(0, 3, 0, 0)->Model);
    }
    // Matches from the start of the line: rfind with position 0 can find the text there and
    // nowhere else. Longer command lines with the same beginning count too. The list grows over
    // the host's whole life, so a hit does not tell which call ran the command.
    bool Ran(const std::string& command) {
        return std::any_of(H().CommandsRun.begin(), H().CommandsRun.end(),
                           [&](const std::string& line) { return line.rfind(command, 0) == 0; });
    }
    // Unlike Ran, this finds the text anywhere in a line, as needed when looking for a name that
    // might turn up as an argument of some unexpected command.
    bool AnyCommandContains(const std::string& text) {
        return std::any_of(H().CommandsRun.begin(), H().CommandsRun.end(),
                           [&](const std::string& line) { return line.find(text) != std::string::npos; });
    }
    // An adapter whose context holds the names found for it and whose socket is open.
    std::unique_ptr<TestAdapter> Connected() {
        // Allocated on the heap because the record's address is part of its signature and of the
        // global table; handing over the unique_ptr moves the pointer and not the record.
        auto adapter = std::make_unique<TestAdapter>();
        EXPECT_EQ(_KopOsSpecFindInterfaceName(&adapter->Record.Location, adapter->Context.InterfaceName,
                                              adapter->Context.DriverInstance),
                  KOP_SUCCESS);
        // The EXPECTs record a failure but still return the adapter, so after a failed connect the
        // caller's requests fail as well.
        EXPECT_EQ(_KopConnectToBaseDriver(adapter->Handle()), KOP_SUCCESS);
        return adapter;
    }

    std::unique_ptr<TestHost> Host;
};

// ---- interface lookup ----

TEST_F(BaseDriverTest, FindInterfaceName_EachFallBack_GivesTheNameOfThatSource) {
    // The rows walk down the order of sources. The iface_name sysctl comes first; if it cannot be
    // read, devinfo is asked; if that gives nothing, the name is the driver instance without its
    // dot, halv.0 becoming halv0. An empty sysctl answer goes straight to that last form, without
    // devinfo.
    struct Case {
        const char* Keys;
        bool CustomDevinfo;  // devinfo lists the device under another name
        const char* Expected;
        bool DevinfoAsked;
    } cases[] = {
        {"driver=halv iface=lan0", false, "lan0", false},
        {"driver=halv iface=", false, "halv0", false},  // sysctl answers an empty name
        {"driver=halv iface=lan0 iface_sysctl=0", true, "vlan7", true},
        {"driver=halv iface=lan0 iface_sysctl=0 devinfo=0", false, "halv0", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        Start(Machine(c.Keys));
        // The replacement program belongs to the host, so it has to be added after Start has built
        // a new one. Its second line carries the pci0:3:0:0 that the lookup greps for, and the
        // first word of that line, vlan7, is the expected name. It differs from lan0 and halv0, so
        // the source of the result is clear.
        if (c.CustomDevinfo) {
            H().AddProgram("devinfo", [](emu::EmuHost&, const std::vector<std::string>&, const std::string&) {
                return emu::EmuProgramResult{0, "      pci0\n        vlan7 pnpinfo vendor=0x7a00 at dbsf=pci0:3:0:0\n"};
            });
        }
        char name[16] = {}, instance[16] = {};
        KOP_DEVICE_LOCATION location = Location();
        EXPECT_EQ(_KopOsSpecFindInterfaceName(&location, name, instance), KOP_SUCCESS);
        EXPECT_STREQ(name, c.Expected);
        EXPECT_STREQ(instance, "halv.0");
        EXPECT_TRUE(Ran("sysctl -i dev.halv.0.iface_name"));
        // Checks both directions: devinfo must be asked when the sysctl failed, and must not be
        // asked when it answered, even with an empty name.
        EXPECT_EQ(Ran("devinfo -v | grep pci0:3:0:0"), c.DevinfoAsked);
        // The exit must come before the host goes away. Without the reset, the next Start would
        // construct its new host while the old one was still alive, since make_unique runs before
        // the assignment deletes the old object.
        TearDown();
        Host.reset();
    }
}

TEST_F(BaseDriverTest, FindInterfaceName_DriverInstance_ScannedFromSysctlOrKeptFromListing) {
    // The listing gives halv.3 from driver=halv unit=3. A sysctl line for the same location
    // overrides it, as with dev.lan.7, which gives lan.7. An overlong driver name or an empty
    // answer leaves the listing's instance in place, and the lookup still succeeds.
    struct Case {
        const char* SysctlAnswer;  // null: the emulated sysctl tree
        const char* Expected;
    } cases[] = {
        {nullptr, "halv.3"},
        {"dev.lan.7.%location: slot=0 function=0 dbsf=pci0:3:0:0\n", "lan.7"},
        // A driver name longer than a name may be is not taken (nor overruns the buffers).
        {"dev.averyveryverylongdriver.7.%location: dbsf=pci0:3:0:0\n", "halv.3"},
        {"", "halv.3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Expected);
        Start(Machine("driver=halv unit=3"));
        if (c.SysctlAnswer != nullptr) {
            std::string answer = c.SysctlAnswer;
            H().AddProgram("sysctl", [answer](emu::EmuHost&, const std::vector<std::string>&, const std::string&) {
                return emu::EmuProgramResult{0, answer};
            });
        }
        char instance[16] = {};
        KOP_DEVICE_LOCATION location = Location();
        // A null name asks for the instance alone. One of the two outputs may be null, but not
        // both; the lookup failure test below covers that.
        EXPECT_EQ(_KopOsSpecFindInterfaceName(&location, nullptr, instance), KOP_SUCCESS);
        EXPECT_STREQ(instance, c.Expected);
        EXPECT_TRUE(Ran("sysctl -a | grep pci0:3:0:0"));
        TearDown();
        Host.reset();
    }
}

TEST_F(BaseDriverTest, NoDriverAttached_EveryLookupGivesBaseDriverNotFound) {
    // Two ways of having no driver: the function names none at all, or it names one that is not
    // attached. The lookups must not tell them apart.
    for (const char* keys : {"", "driver=halv attached=0"}) {
        SCOPED_TRACE(keys);
        Start(Machine(keys));
        KOP_DEVICE_LOCATION location = Location();
        char name[16] = {}, instance[16] = {}, version[32] = {};
        // Serves as input and output: the buffer size goes in, and a call that finds the buffer
        // too small writes the needed length back.
        uint32_t length = sizeof(name);
        EXPECT_EQ(_KopOsSpecFindInterfaceName(&location, name, instance), KOP_BASE_DRIVER_NOT_FOUND);
        EXPECT_EQ(_KopOsSpecFindBaseDriverName(&location, name, sizeof(name)), KOP_BASE_DRIVER_NOT_FOUND);
        EXPECT_EQ(KopGetDeviceConnectionName(&location, name, &length), KOP_BASE_DRIVER_NOT_FOUND);
        EXPECT_EQ(KopGetBaseDriverVersionByLocation(&location, version, sizeof(version)), KOP_BASE_DRIVER_NOT_FOUND);
        EXPECT_FALSE(_KopIsBaseDriverAvailable(&location));
        TearDown();
        Host.reset();
    }
}

TEST_F(BaseDriverTest, FindInterfaceName_LookupFailures_GiveTheirStatuses) {
    Start(Machine("driver=halv"));
    char name[16] = {};
    // Bus 9 has no function in this machine, so the listing works but holds no match. That is a
    // different status from a device without a driver.
    KOP_DEVICE_LOCATION absent = Location(9);
    EXPECT_EQ(_KopOsSpecFindInterfaceName(&absent, name, nullptr), KOP_INVALID_PCI_SLOT);
    KOP_DEVICE_LOCATION location = Location();
    EXPECT_EQ(_KopOsSpecFindInterfaceName(&location, nullptr, nullptr), KOP_INVALID_PARAMETER);
    // The fault stays on for every listing until it is switched off, so it has to be cleared
    // before the descriptor case below, which would otherwise have two causes of failure.
    H().Component<emu::EmuPciBus>().ListFault = emu::EmuFaultAlways(emu::EmuPciBus::kListFail);
    EXPECT_EQ(_KopOsSpecFindInterfaceName(&location, name, nullptr), KOP_ACCESS_DENIED);
    H().Component<emu::EmuPciBus>().ListFault = emu::EmuFaultOff();
    // Saved and put back so that teardown runs with the descriptor that initialization stored. The
    // lookup treats 0 as not open.
    int32_t descriptor = Global_OsVariables.PciDescriptor;
    Global_OsVariables.PciDescriptor = 0;  // "/dev/pci" not open
    EXPECT_EQ(_KopOsSpecFindInterfaceName(&location, name, nullptr), KOP_PCI_CONFIG_NOT_AVAILABLE);
    Global_OsVariables.PciDescriptor = descriptor;
}

TEST_F(BaseDriverTest, FindBaseDriverName_CopiesTheNameBoundedBySize) {
    Start(Machine("driver=brakd iface=lan0"));
    KOP_DEVICE_LOCATION location = Location();
    char name[16] = {};
    EXPECT_EQ(_KopOsSpecFindBaseDriverName(&location, name, sizeof(name)), KOP_SUCCESS);
    EXPECT_STREQ(name, "brakd");
    // Size counts the terminator: 3 bytes hold "br" and the null. The cut is reported as success,
    // so a caller cannot see from the status that the name is incomplete; the version and
    // connection name calls answer KOP_NOT_ENOUGH_SPACE instead.
    EXPECT_EQ(_KopOsSpecFindBaseDriverName(&location, name, 3), KOP_SUCCESS);
    EXPECT_STREQ(name, "br");
    EXPECT_EQ(_KopOsSpecFindBaseDriverName(&location, name, 0), KOP_INVALID_PARAMETER);
    EXPECT_EQ(_KopOsSpecFindBaseDriverName(&location, nullptr, 16), KOP_INVALID_PARAMETER);
}

TEST_F(BaseDriverTest, GetDeviceConnectionName_BufferOneLongerThanName_Succeeds_EqualLength_GivesNeededLength) {
    Start(Machine("driver=halv iface=lan0"));
    KOP_DEVICE_LOCATION location = Location();
    char buffer[16];
    // Filled with a non-zero byte so that the string comparison passes only if the call wrote the
    // terminator itself.
    std::memset(buffer, 'x', sizeof(buffer));
    uint32_t length = 5;
    EXPECT_EQ(KopGetDeviceConnectionName(&location, buffer, &length), KOP_SUCCESS);
    EXPECT_STREQ(buffer, "lan0");
    EXPECT_EQ(length, 5u);

    // The length goes in as a buffer size with the terminator and comes back as a name length
    // without it. For lan0, 5 is enough and 4 is not, and the answer is 4, so a caller has to
    // allocate one more than it is told.
    length = 4;
    EXPECT_EQ(KopGetDeviceConnectionName(&location, buffer, &length), KOP_NOT_ENOUGH_SPACE);
    EXPECT_EQ(length, 4u);

    // With a null buffer the size passed in does not matter: even 16 gives KOP_NOT_ENOUGH_SPACE
    // and the length 4. This is how a caller asks for the length first.
    length = 16;
    EXPECT_EQ(KopGetDeviceConnectionName(&location, nullptr, &length), KOP_NOT_ENOUGH_SPACE);
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(KopGetDeviceConnectionName(&location, buffer, nullptr), KOP_INVALID_PARAMETER);
}

// ---- names from the system never reach a command line unchecked ----

TEST_F(BaseDriverTest, NamesFromTheSystem_NotValidNames_AreRefusedBeforeAnyCommandUsesThem) {
    // An invalid interface name ends the lookup with a status; it does not fall back to halv0 as
    // an empty one does. The overlong name has 17 letters, and its forbidden text is the first 15,
    // which is what a 16-byte buffer could hold, so a command with the truncated name would be
    // caught too.
    struct Case {
        const char* Keys;
        uint32_t Status;
        const char* Forbidden;  // must appear in no command line
    } cases[] = {
        {"driver=halv iface=em0;reboot", KOP_INTERFACE_NAME_NOT_FOUND, "reboot"},
        {"driver=halv iface=$(reboot)", KOP_INTERFACE_NAME_NOT_FOUND, "reboot"},
        {"driver=halv iface=abcdefghijklmnopq", KOP_INTERFACE_NAME_NOT_FOUND, "abcdefghijklmno"},
        {"driver=ha;lv", KOP_UNKNOWN_BASE_DRIVER_NAME, "ha;lv"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        Start(Machine(c.Keys));
        KOP_DEVICE_LOCATION location = Location();
        char name[16] = {};
        uint32_t length = sizeof(name);
        EXPECT_EQ(_KopOsSpecFindInterfaceName(&location, name, nullptr), c.Status);
        EXPECT_EQ(KopGetDeviceConnectionName(&location, name, &length), c.Status);
        EXPECT_FALSE(_KopIsBaseDriverAvailable(&location));
        EXPECT_FALSE(AnyCommandContains(c.Forbidden));
        // Looks at the effect as well as the text: even a command line that the search above did
        // not match must not have led to a reboot.
        EXPECT_EQ(H().RebootRequests, 0);
        TearDown();
        Host.reset();
    }
}

TEST_F(BaseDriverTest, DriverCommands_NameNotValid_RefusedWithoutRunningACommand) {
    Start(Machine("driver=dravo"));
    // Counted after Start, so commands run by the initialization do not matter. The cases below
    // cover a shell separator, a space that would add an argument, an empty name and a null
    // pointer.
    size_t before = H().CommandsRun.size();
    EXPECT_EQ(_KopOsSpecUpBaseDriver("em0;reboot"), KOP_INVALID_PARAMETER);
    EXPECT_EQ(_KopOsSpecDownBaseDriver("em0 -a"), KOP_INVALID_PARAMETER);
    EXPECT_EQ(_KopOsSpecDownBaseDriverByDetach(""), KOP_INVALID_PARAMETER);
    EXPECT_EQ(_KopOsSpecUpBaseDriver(nullptr), KOP_INVALID_PARAMETER);
    EXPECT_EQ(H().CommandsRun.size(), before);
}

// ---- socket ----

TEST_F(BaseDriverTest, ConnectAndDisconnect_OpenAndCloseTheSocket) {
    Start(Machine("driver=halv"));
    TestAdapter adapter;
    // Taken after Start, which may open descriptors of its own, so the checks below measure the
    // socket alone: one more after connecting, back to the same number after disconnecting.
    int descriptors = H().OpenDescriptorCount();
    EXPECT_EQ(_KopConnectToBaseDriver(adapter.Handle()), KOP_SUCCESS);
    EXPECT_GT(adapter.Record.BaseDriverSocket, 0);
    EXPECT_EQ(H().OpenDescriptorCount(), descriptors + 1);
    EXPECT_EQ(_KopDisconnectFromBaseDriver(adapter.Handle()), KOP_SUCCESS);
    EXPECT_EQ(adapter.Record.BaseDriverSocket, -1);
    EXPECT_EQ(H().OpenDescriptorCount(), descriptors);

    H().SocketFails = true;
    EXPECT_EQ(_KopConnectToBaseDriver(adapter.Handle()), KOP_CONNECTION_DRIVER_FAILED);
    EXPECT_LT(adapter.Record.BaseDriverSocket, 0);

    // From here on the record no longer carries the signature made from its address, and both
    // calls must refuse the handle before they touch the socket field.
    adapter.Record.Signature = 0;
    EXPECT_EQ(_KopConnectToBaseDriver(adapter.Handle()), KOP_ADAPTER_HANDLE_INVALID);
    EXPECT_EQ(_KopDisconnectFromBaseDriver(adapter.Handle()), KOP_ADAPTER_HANDLE_INVALID);
}

// ---- transaction codes ----

TEST(BaseDriverTransactionCode, EveryTypeAndFlagState_GivesItsCodeAndFlag) {
    // The flag tells whether a transaction is open. Types 0 and 1 open one (0x100, flag set) or go
    // on with it (0x000). Type 2 ends it with 0x200, or stands alone as 0x300 if none is open.
    // Types 3 and 5 are refused with -1 while one is open, and the flag stays 1. Type 4 clears the
    // flag, and types 6 to 9 leave it as it was.
    struct Case {
        uint32_t Type;
        uint8_t Flag;
        int32_t Code;
        uint8_t FlagAfter;
    } cases[] = {
        {0, 0, 0x100, 1}, {0, 1, 0x000, 1}, {1, 0, 0x100, 1},       {1, 1, 0x000, 1}, {2, 0, 0x300, 0},
        {2, 1, 0x200, 0}, {3, 0, 0x300, 0}, {3, 1, -1, 1},          {4, 0, 0xA00, 0}, {4, 1, 0xA00, 0},
        {5, 0, 0x400, 0}, {5, 1, -1, 1},    {6, 0, 0xE00, 0},       {6, 1, 0xE00, 1}, {7, 0, 0xF00, 0},
        {7, 1, 0xF00, 1}, {8, 0, 0xF00, 0}, {8, 1, 0xF00, 1},       {9, 0, 0x100, 0}, {9, 1, 0x100, 1},
        {10, 0, -1, 0},   {10, 1, -1, 1},   {0xFFFFFFFF, 0, -1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.Type << " flag " << int(c.Flag));
        // A fresh copy for each row, because the function changes the flag through the pointer.
        // Nothing else is shared, so this test needs no host or fixture.
        uint8_t flag = c.Flag;
        EXPECT_EQ(_KopBaseDriverGetNvmTransactionCode(c.Type, &flag), c.Code);
        EXPECT_EQ(flag, c.FlagAfter);
    }
    EXPECT_EQ(_KopBaseDriverGetNvmTransactionCode(0, nullptr), KOP_NVM_CODE_REFUSED);
}

// ---- NVM-access requests ----

TEST_F(BaseDriverTest, Read_RecordReachesTheDriver_AndTheAnsweredDataIsCopied) {
    Start(Machine("driver=halv iface=lan0"));
    auto adapter = Connected();
    for (uint32_t i = 0; i < 8; ++i) Model().Nvm[0x20 + i] = static_cast<uint8_t>(0xA0 + i);

    uint8_t data[8] = {};
    // Module 0x1C5 is cut to its low byte 0xC5. Together with the single-shot code 0x300 and
    // device id 0x1592 in the upper half, the configuration word expected below is 0x159203C5.
    ASSERT_EQ(_KopOsSpecBaseDriverReadNvm(adapter->Handle(), 0x1C5, 0x20, data, sizeof(data)), KOP_SUCCESS);
    for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(data[i], 0xA0 + i);

    // An ASSERT, because the next line indexes the list. The reference taken there stays valid
    // only as long as no further request is recorded.
    ASSERT_EQ(Driver().Requests.size(), 1u);
    const auto& request = Driver().Requests[0];
    EXPECT_EQ(request.Request, KOP_HOST_SIOCGDRVSPEC);
    EXPECT_EQ(request.Command, KOP_BASE_DRIVER_NVM_ACCESS_COMMAND);
    EXPECT_EQ(request.Length, 20u);
    EXPECT_EQ(request.AccessCommand, KOP_BASE_DRIVER_NVM_READ);
    // Module byte only, single-shot code, device id in the high half.
    EXPECT_EQ(request.Configuration, 0x300u | 0xC5u | (uint32_t{kDeviceId} << 16));
    EXPECT_EQ(request.Offset, 0x20u);
    EXPECT_EQ(request.Size, 8u);
    EXPECT_EQ(request.Data, std::vector<uint8_t>(8, 0));  // a read sends zero-filled room
}

TEST_F(BaseDriverTest, Write_PreservationMaskedToTwoBits_DataCopiedToTheDriver) {
    Start(Machine("driver=halv"));
    auto adapter = Connected();
    const uint8_t data[4] = {1, 2, 3, 4};
    // Preservation 0x7 is masked to 3 and placed at bit 12. With module 2, code 0x300 and the
    // device id, the word becomes 0x15923302. Without the mask the third bit would land in bit 14.
    ASSERT_EQ(_KopOsSpecBaseDriverWrite(adapter->Handle(), KOP_NVM_TRANSACTION_SINGLE, 0x7, 2, 0x10, data, 4),
              KOP_SUCCESS);
    const auto& request = Driver().Requests.back();
    EXPECT_EQ(request.Request, KOP_HOST_SIOCSDRVSPEC);
    EXPECT_EQ(request.AccessCommand, KOP_BASE_DRIVER_NVM_WRITE);
    EXPECT_EQ(request.Configuration, 2u | 0x300u | (3u << 12) | (uint32_t{kDeviceId} << 16));
    EXPECT_EQ(request.Data, std::vector<uint8_t>(data, data + 4));
    // Reads the model's memory as well as the recorded request, which shows that the emulated
    // driver applied the four bytes at 0x10 to 0x13.
    EXPECT_EQ(std::vector<uint8_t>(Model().Nvm.begin() + 0x10, Model().Nvm.begin() + 0x14),
              std::vector<uint8_t>(data, data + 4));
}

TEST_F(BaseDriverTest, HelperRequests_SendTheirTypesOffsetsAndSizes) {
    Start(Machine("driver=halv nvm_size=0x20000"));  // room for the selector offsets
    auto adapter = Connected();
    KOP_ADAPTER_HANDLE handle = adapter->Handle();
    uint16_t word = 0;
    const uint16_t value = 0xBEEF;
    uint8_t buffer[32] = {};
    // One entry is pushed after each call, in sending order, so entry i describes request i. In
    // this table the reading helpers send access command 11, and those that write, erase or
    // execute send 12.
    struct Expect {
        uint32_t AccessCommand, Code, Offset, Size;
    };
    std::vector<Expect> expected;

    // The word helpers take word numbers, while the driver gets byte offsets: word 5 becomes
    // offset 10, word 6 offset 12 and word 7 offset 14.
    EXPECT_EQ(_KopOsSpecBaseDriverReadShadowRamWord(handle, 5, &word), KOP_SUCCESS);
    expected.push_back({11, 0x300, 10, 2});
    EXPECT_EQ(_KopOsSpecBaseDriverWriteNvmWord(handle, KOP_NVM_TRANSACTION_LAST, 6, &value), KOP_SUCCESS);
    expected.push_back({12, 0x300, 12, 2});  // type 2 without an open transaction: stand-alone
    // A null value is accepted and still sends a request, with size 1 instead of the 2 bytes of a
    // word.
    EXPECT_EQ(_KopOsSpecBaseDriverWriteNvmWord(handle, KOP_NVM_TRANSACTION_SINGLE, 7, nullptr), KOP_SUCCESS);
    expected.push_back({12, 0x300, 14, 1});
    EXPECT_EQ(_KopOsSpecBaseDriverEraseNvm(handle, 0, 16), KOP_SUCCESS);
    expected.push_back({12, 0x400, 0, 16});
    EXPECT_EQ(_KopOsSpecBaseDriverExecuteAqCommand(handle, 0, buffer, 32), KOP_SUCCESS);
    expected.push_back({12, 0xF00, 0, 32});
    // The selector travels in the offset field. 0x0701 goes out with code 0xE00, while 0x10000,
    // which no longer fits in 16 bits, goes out with 0xF00.
    EXPECT_EQ(_KopOsSpecBaseDriverGetAqDescriptor(handle, 0x0701, buffer, 32), KOP_SUCCESS);
    expected.push_back({11, 0xE00, 0x0701, 32});
    EXPECT_EQ(_KopOsSpecBaseDriverGetAqDescriptor(handle, 0x10000, buffer, 32), KOP_SUCCESS);
    expected.push_back({11, 0xF00, 0x10000, 32});

    ASSERT_EQ(Driver().Requests.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& request = Driver().Requests[i];
        EXPECT_EQ(request.AccessCommand, expected[i].AccessCommand);
        // The mask keeps the transaction code and drops the module byte and device id, which the
        // read and write tests above check in full.
        EXPECT_EQ(request.Configuration & 0xF00, expected[i].Code);
        EXPECT_EQ(request.Offset, expected[i].Offset);
        EXPECT_EQ(request.Size, expected[i].Size);
    }
    EXPECT_EQ(word, 0);  // the test NVM is zero-filled
    // Request 1 is the write of 0xBEEF, whose low byte is sent first.
    EXPECT_EQ(Driver().Requests[1].Data, (std::vector<uint8_t>{0xEF, 0xBE}));
    EXPECT_EQ(Driver().Requests[3].Data, std::vector<uint8_t>(16, 0));  // an erase carries no data
}

TEST_F(BaseDriverTest, SingleShotRead_WhileReadTransactionOpen_RefusedAndNotSent_WriteSideUnaffected) {
    Start(Machine("driver=halv"));
    auto adapter = Connected();
    uint8_t data[2] = {};
    ASSERT_EQ(_KopOsSpecBaseDriverRead(adapter->Handle(), KOP_NVM_TRANSACTION_FIRST, 0, 0, data, 2), KOP_SUCCESS);
    // Counted after the opening read, so the refused request must leave the number unchanged and
    // the write that follows must raise it by exactly one.
    size_t sent = Driver().Requests.size();

    EXPECT_EQ(_KopOsSpecBaseDriverRead(adapter->Handle(), KOP_NVM_TRANSACTION_SINGLE, 0, 0, data, 2),
              KOP_INVALID_PARAMETER);
    EXPECT_EQ(Driver().Requests.size(), sent);
    EXPECT_EQ(Global_BaseDriverReadTransactionInProgress, 1);

    // The write side has a flag of its own, which is still 0, so a single-shot write is allowed in
    // the middle of an open read transaction.
    EXPECT_EQ(_KopOsSpecBaseDriverWrite(adapter->Handle(), KOP_NVM_TRANSACTION_SINGLE, 0, 0, 0, data, 2), KOP_SUCCESS);
    EXPECT_EQ(Driver().Requests.size(), sent + 1);
}

TEST_F(BaseDriverTest, FailedFirstWrite_ClearsTheWriteFlag_FailedContinuationKeepsIt) {
    Start(Machine("driver=halv"));
    auto adapter = Connected();
    uint8_t data[2] = {};
    Driver().FailNext(1, KOP_HOST_EIO);
    EXPECT_EQ(_KopOsSpecBaseDriverWrite(adapter->Handle(), KOP_NVM_TRANSACTION_FIRST, 0, 0, 0, data, 2),
              KOP_IO_DRIVER_CALL_FAILED);
    // The opening request sets the flag, so its failure has to clear it again. Left at 1, the next
    // opening write would go out with code 0x000 as a continuation of a transaction that never
    // began.
    EXPECT_EQ(Global_BaseDriverWriteTransactionInProgress, 0);

    ASSERT_EQ(_KopOsSpecBaseDriverWrite(adapter->Handle(), KOP_NVM_TRANSACTION_FIRST, 0, 0, 0, data, 2), KOP_SUCCESS);
    Driver().FailNext(1, KOP_HOST_EIO);
    // The status itself is left open here; what counts is that the flag stays 1. A last write
    // after the failure is then still sent as 0x200, the end of the transaction, and not as a
    // stand-alone 0x300.
    EXPECT_NE(_KopOsSpecBaseDriverWrite(adapter->Handle(), KOP_NVM_TRANSACTION_CONTINUE, 0, 0, 2, data, 2),
              KOP_SUCCESS);
    EXPECT_EQ(Global_BaseDriverWriteTransactionInProgress, 1);
}

TEST_F(BaseDriverTest, DriverErrors_MapToTheirStatuses_ForReadsAndWrites) {
    // Reads and writes share their mapping except for EFAULT, which becomes a read or a write
    // failure.
    struct Case {
        int32_t Error;
        uint32_t Read, Write;
    } cases[] = {
        {KOP_HOST_EBUSY, KOP_FLASH_BUSY, KOP_FLASH_BUSY},
        {KOP_HOST_EAGAIN, KOP_FLASH_BUSY, KOP_FLASH_BUSY},
        {KOP_HOST_EPERM, KOP_FLASH_REGION_PROTECTED, KOP_FLASH_REGION_PROTECTED},
        {KOP_HOST_EACCES, KOP_FLASH_REGION_PROTECTED, KOP_FLASH_REGION_PROTECTED},
        {KOP_HOST_ESRCH, KOP_NOT_IMPLEMENTED, KOP_NOT_IMPLEMENTED},
        {KOP_HOST_EBADF, KOP_INVALID_DRIVER_HANDLE, KOP_INVALID_DRIVER_HANDLE},
        {KOP_HOST_ENOTTY, KOP_INVALID_DRIVER_HANDLE, KOP_INVALID_DRIVER_HANDLE},
        {KOP_HOST_ENOMEM, KOP_NOT_ENOUGH_SPACE, KOP_NOT_ENOUGH_SPACE},
        {KOP_HOST_EFAULT, KOP_FLASH_READ_FAILED, KOP_FLASH_WRITE_FAILED},
        {KOP_HOST_EINVAL, KOP_INVALID_PARAMETER, KOP_INVALID_PARAMETER},
        {KOP_HOST_EIO, KOP_IO_DRIVER_CALL_FAILED, KOP_IO_DRIVER_CALL_FAILED},
    };
    Start(Machine("driver=brakd"));
    auto adapter = Connected();
    uint8_t data[4] = {};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Error);
        // A register transaction outside the 100G family is sent once.
        Driver().FailNext(1, c.Error);
        EXPECT_EQ(_KopOsSpecBaseDriverRead(adapter->Handle(), KOP_NVM_TRANSACTION_REGISTER, 0, 0x100, data, 4), c.Read);
        Driver().FailNext(1, c.Error);
        EXPECT_EQ(_KopOsSpecBaseDriverWrite(adapter->Handle(), KOP_NVM_TRANSACTION_REGISTER, 0, 0, 0x100, data, 4),
                  c.Write);
    }
    // 11 errors with one read and one write each make 22 requests. A retry after a busy answer
    // would raise the number, and a wait before it would show up in the sleep total below.
    EXPECT_EQ(Driver().Requests.size(), 2 * std::size(cases));
    EXPECT_EQ(H().TotalSleptMicroseconds, 0u);
}

TEST_F(BaseDriverTest, Requests_ClosedSocketOrNoInterface_FailWithoutSending) {
    Start(Machine("driver=halv"));
    // Built without Connected(), so the socket is still -1 and the context holds no interface
    // name; the first cases need just that.
    TestAdapter adapter;
    uint8_t data[2] = {};
    EXPECT_EQ(_KopOsSpecBaseDriverRead(adapter.Handle(), KOP_NVM_TRANSACTION_SINGLE, 0, 0, data, 2),
              KOP_INVALID_DRIVER_HANDLE);
    EXPECT_EQ(_KopOsSpecBaseDriverWrite(adapter.Handle(), KOP_NVM_TRANSACTION_SINGLE, 0, 0, 0, data, 2),
              KOP_INVALID_DRIVER_HANDLE);
    // A null handle is a bad parameter here, while a real handle with a closed socket is an
    // invalid driver handle.
    EXPECT_EQ(_KopOsSpecBaseDriverRead(nullptr, KOP_NVM_TRANSACTION_SINGLE, 0, 0, data, 2), KOP_INVALID_PARAMETER);
    EXPECT_TRUE(Driver().Requests.empty());

    // A socket but no interface of that name: the system's error, mapped.
    ASSERT_EQ(_KopConnectToBaseDriver(adapter.Handle()), KOP_SUCCESS);
    // The request is addressed by the name in the context, not by the adapter's location. A name
    // that no interface has still goes out through the socket, which is why it is counted as
    // unaddressed further down.
    std::strcpy(adapter.Context.InterfaceName, "gone0");
    EXPECT_EQ(_KopOsSpecBaseDriverRead(adapter.Handle(), KOP_NVM_TRANSACTION_SINGLE, 0, 0, data, 2),
              KOP_IO_DRIVER_CALL_FAILED);
    EXPECT_EQ(H().Component<emu::EmuBaseDrivers>().UnaddressedRequests.size(), 1u);
    _KopDisconnectFromBaseDriver(adapter.Handle());
}

// ---- stop and start ----

TEST_F(BaseDriverTest, StopAndStart_DetachDrivers_DetachThenAttachAgain) {
    Start(Machine("driver=halv"));
    TestAdapter adapter;
    // Stop and start take their names from the context, so it has to be filled while the driver is
    // still attached.
    ASSERT_EQ(_KopOsSpecFindInterfaceName(&adapter.Record.Location, adapter.Context.InterfaceName,
                                          adapter.Context.DriverInstance),
              KOP_SUCCESS);

    EXPECT_EQ(_KopStopBaseDriver(adapter.Handle()), KOP_SUCCESS);
    EXPECT_TRUE(Ran("devctl detach halv0"));
    EXPECT_FALSE(Driver().Attached);
    EXPECT_TRUE(_KopIsBaseDriverStopped(adapter.Handle()));

    // After the detach there is no halv0 to name, so the driver is attached again through the PCI
    // location.
    EXPECT_EQ(_KopStartBaseDriver(adapter.Handle()), KOP_SUCCESS);
    EXPECT_TRUE(Ran("devctl attach pci0:3:0:0"));
    EXPECT_TRUE(Driver().Attached);
    EXPECT_FALSE(_KopIsBaseDriverStopped(adapter.Handle()));
}

TEST_F(BaseDriverTest, StopAndStart_OtherDrivers_TakeTheInterfaceDownAndUp) {
    Start(Machine("driver=dravo iface=lan0"));
    TestAdapter adapter;
    ASSERT_EQ(_KopOsSpecFindInterfaceName(&adapter.Record.Location, adapter.Context.InterfaceName,
                                          adapter.Context.DriverInstance),
              KOP_SUCCESS);
    // The stop and start requests travel over this socket, and the checks on the driver's state
    // and recorded requests depend on it.
    ASSERT_EQ(_KopConnectToBaseDriver(adapter.Handle()), KOP_SUCCESS);

    EXPECT_EQ(_KopStopBaseDriver(adapter.Handle()), KOP_SUCCESS);
    EXPECT_TRUE(Ran("ifconfig lan0 down"));
    EXPECT_TRUE(Driver().Stopped);  // the stop request reached the driver too
    EXPECT_TRUE(_KopIsBaseDriverStopped(adapter.Handle()));

    EXPECT_EQ(_KopStartBaseDriver(adapter.Handle()), KOP_SUCCESS);
    EXPECT_TRUE(Ran("ifconfig lan0 up"));
    EXPECT_FALSE(Driver().Stopped);
    EXPECT_TRUE(Driver().Up);
    // Guards the two indexed reads below. They also fix the order: the stop request was sent first
    // and the start request second.
    ASSERT_GE(Driver().Requests.size(), 2u);
    EXPECT_EQ(Driver().Requests[0].Command, KOP_BASE_DRIVER_STOP_COMMAND);
    EXPECT_EQ(Driver().Requests[1].Command, KOP_BASE_DRIVER_START_COMMAND);
    _KopDisconnectFromBaseDriver(adapter.Handle());
}

TEST_F(BaseDriverTest, Start_DetachedDriverWithRenamedInterface_IsAttachedAgain) {
    Start(Machine("driver=halv iface=lan0"));
    TestAdapter adapter;
    ASSERT_EQ(_KopOsSpecFindInterfaceName(&adapter.Record.Location, adapter.Context.InterfaceName,
                                          adapter.Context.DriverInstance),
              KOP_SUCCESS);
    // Detached by a direct command, so the library has made no stop call of its own. Start has to
    // find out from the system that the driver is detached, and must not try to bring lan0 up. The
    // device is still called halv0 although its interface was renamed.
    ASSERT_EQ(H().RunCommandLine("devctl detach halv0").ExitStatus, 0);

    EXPECT_EQ(_KopStartBaseDriver(adapter.Handle()), KOP_SUCCESS);
    EXPECT_TRUE(Ran("devctl attach pci0:3:0:0"));
    EXPECT_TRUE(Driver().Attached);
}

TEST_F(BaseDriverTest, StopAndStart_CommandFails_FailureIsReported) {
    Start(Machine("driver=dravo"));
    TestAdapter adapter;
    // Set by hand instead of by the lookup, because the interface is renamed on the next lines and
    // the context has to keep the old name for ifconfig to fail.
    std::strcpy(adapter.Context.InterfaceName, "dravo0");
    std::strcpy(adapter.Context.DriverInstance, "dravo.0");
    H().Component<emu::EmuBaseDrivers>().Find(0, 3, 0, 0)->Interface = "other0";  // ifconfig dravo0 fails
    // A stale "no such file" from an unrelated request does not turn the failure into success.
    ASSERT_LT(H().Open("/dev/absent", KOP_HOST_O_RDWR), 0);
    ASSERT_EQ(H().LastError(), KOP_HOST_ENOENT);
    EXPECT_EQ(_KopStopBaseDriver(adapter.Handle()), KOP_BASE_DRIVER_CANNOT_UNLOADED);
    EXPECT_EQ(_KopStartBaseDriver(adapter.Handle()), KOP_BASE_DRIVER_CANNOT_LOADED);

    // Without a context there are no names to work with: stop and start refuse the handle, while
    // the stopped query has no status to give and answers false.
    adapter.Record.OsDeviceContext = nullptr;
    EXPECT_EQ(_KopStopBaseDriver(adapter.Handle()), KOP_ADAPTER_HANDLE_INVALID);
    EXPECT_EQ(_KopStartBaseDriver(adapter.Handle()), KOP_ADAPTER_HANDLE_INVALID);
    EXPECT_FALSE(_KopIsBaseDriverStopped(adapter.Handle()));
}

TEST_F(BaseDriverTest, StartStopRequests_NullHandleOrClosedSocket_InvalidDriverHandle) {
    Start(Machine("driver=dravo"));
    TestAdapter adapter;
    // The start and stop requests answer a null handle and a closed socket with the same status,
    // unlike the NVM requests, where null is an invalid parameter.
    EXPECT_EQ(_KopFreebsdBaseDriverStartCommand(nullptr), KOP_INVALID_DRIVER_HANDLE);
    EXPECT_EQ(_KopOsSpecSendBaseDriverStopCommand(adapter.Handle()), KOP_INVALID_DRIVER_HANDLE);
    ASSERT_EQ(_KopConnectToBaseDriver(adapter.Handle()), KOP_SUCCESS);
    std::strcpy(adapter.Context.InterfaceName, "dravo0");
    Driver().FailNext(1, KOP_HOST_EIO);
    EXPECT_EQ(_KopOsSpecSendBaseDriverStopCommand(adapter.Handle()), KOP_IO_DRIVER_CALL_FAILED);
    Driver().FailNext(1, KOP_HOST_EFAULT);
    EXPECT_EQ(_KopFreebsdBaseDriverStartCommand(adapter.Handle()), KOP_BASE_DRIVER_CANNOT_UNLOADED);
    _KopDisconnectFromBaseDriver(adapter.Handle());
}

// ---- versions ----

TEST_F(BaseDriverTest, VersionById_KnownLegacyAndUnknownIds) {
    // Builds its own host because it needs three functions with different drivers, which Machine()
    // cannot describe. TearDown still applies, since it goes by Host.
    Host = std::make_unique<TestHost>(
        "function 0:3:0.0 driver=tambg version=7.7.8\n"
        "function 0:4:0.0 driver=dravo version=4.5.6-k iflib=0\n"
        "function 0:5:0.0 driver=halv version=1.9.2\n");
    ASSERT_EQ(KopInitializeOsEx(KOP_INIT_OS_DRIVERLESS | KOP_INIT_OS_QUIET), KOP_SUCCESS);
    // Two kinds of failure are kept apart: an id that is accepted but has no matching driver here
    // answers not found, while 2, 4 and 11 are refused as parameters. In both cases the caller's
    // buffer must still read as an empty string.
    struct Case {
        uint32_t Id;
        uint32_t Status;
        const char* Version;
    } cases[] = {
        {0, KOP_SUCCESS, "7.7.8"},          {1, KOP_SUCCESS, "4.5.6-k"},  // from %desc: no iflib version
        {3, KOP_BASE_DRIVER_NOT_FOUND, ""},                               // no brakd instance
        {5, KOP_SUCCESS, "1.9.2"},          {7, KOP_BASE_DRIVER_NOT_FOUND, ""},  {8, KOP_BASE_DRIVER_NOT_FOUND, ""},
        {9, KOP_BASE_DRIVER_NOT_FOUND, ""}, {10, KOP_BASE_DRIVER_NOT_FOUND, ""}, {2, KOP_INVALID_PARAMETER, ""},
        {4, KOP_INVALID_PARAMETER, ""},     {11, KOP_INVALID_PARAMETER, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Id);
        char version[32] = {};
        EXPECT_EQ(KopGetBaseDriverVersionById(c.Id, version, sizeof(version)), c.Status);
        EXPECT_STREQ(version, c.Version);
    }
    // Four bytes hold "7.7" and the terminator. The shortened text is delivered along with the
    // error, so the buffer is a valid string even when the call fails.
    char small[4] = {};
    EXPECT_EQ(KopGetBaseDriverVersionById(0, small, sizeof(small)), KOP_NOT_ENOUGH_SPACE);
    EXPECT_STREQ(small, "7.7");
    EXPECT_EQ(KopGetBaseDriverVersionById(0, nullptr, 4), KOP_INVALID_PARAMETER);
    EXPECT_EQ(KopGetBaseDriverVersionById(0, small, 0), KOP_INVALID_PARAMETER);
}

TEST_F(BaseDriverTest, VersionByLocation_ReadsTheInstanceDescription) {
    Start(Machine("driver=halv unit=2 version=1.13.7-k iflib=0"));
    KOP_DEVICE_LOCATION location = Location();
    char version[32] = {};
    EXPECT_EQ(KopGetBaseDriverVersionByLocation(&location, version, sizeof(version)), KOP_SUCCESS);
    EXPECT_STREQ(version, "1.13.7-k");
    EXPECT_TRUE(Ran("sysctl -a | grep halv.2.%desc"));

    char small[5] = {};
    EXPECT_EQ(KopGetBaseDriverVersionByLocation(&location, small, sizeof(small)), KOP_NOT_ENOUGH_SPACE);
    EXPECT_STREQ(small, "1.13");

    // The adapter's context is left empty on purpose of the check: the right version still comes
    // back, so the call finds the driver through the record's location and needs no names looked
    // up beforehand.
    TestAdapter adapter;
    EXPECT_EQ(KopGetBaseDriverVersion(adapter.Handle(), version, sizeof(version)), KOP_SUCCESS);
    EXPECT_EQ(KopGetBaseDriverVersion(nullptr, version, sizeof(version)), KOP_INVALID_PARAMETER);
}

TEST_F(BaseDriverTest, UnbuiltQueries_AnswerNotImplemented) {
    Start(Machine(""));
    uint32_t capabilities = 0;
    char version[32] = {};
    // The null handle and the missing driver make no difference to the answer, so callers get the
    // same status whatever they pass here.
    EXPECT_EQ(KopGetBaseDriverCapabilities(nullptr, &capabilities), KOP_NOT_IMPLEMENTED);
    EXPECT_EQ(KopGetPyxDriverVersionFromService(version, sizeof(version)), KOP_NOT_IMPLEMENTED);
}

}  // namespace

}  // namespace kopbasedriver_test
