// A small adapter family for tests: a module interface that the module manager can be made to
// use for one module number, with an initialise-adapter that allocates a family state, maps the
// device's BAR 0 and fills a few slots. The device model on the emulator side is "model=test".
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "kop.h"
#include "kopmodules.h"
#include "support/datafamily.h"

// The device ID the test family accepts by default (with the maker's vendor ID).
constexpr uint16_t kTestFamilyDeviceId = 0x0E57;
// Bytes of BAR 0 the family maps by default.
constexpr uint32_t kTestFamilyWindowSize = 0x1000;
// BAR 0 registers of the station address (when the MacAddress slot is asked for): bytes 0-3 in
// the first, bytes 4-5 in the low half of the second, first byte lowest.
constexpr uint32_t kTestFamilyMacLowRegister = 0x100;
constexpr uint32_t kTestFamilyMacHighRegister = 0x104;

struct TestFamilyConfig {
    // Accepted device IDs (with the maker's vendor ID).
    std::vector<uint16_t> DeviceIds{kTestFamilyDeviceId};
    bool Special = false;            // IsSpecialDevice answer
    bool SignatureMismatch = false;  // answer a signature the manager does not expect
    uint32_t InitializeStatus = 0;   // non-zero: the family's open fails with it (it cleans up)
    uint32_t Family = 0xFFFFFFFF;    // GetAdapterFamily answer; 0xFFFFFFFF: the module number
    uint64_t MacType = 0;            // stored as the handle's MAC type; 0: module << 16 | 1
    // The answers of the first opens in turn, each as InitializeStatus would answer; the opens
    // after them answer InitializeStatus.
    std::vector<uint32_t> InitializeStatuses;
    bool MacAddress = false;  // fill ReadAdapterMacAddress (the registers above)
    // Bytes of BAR 0 the family maps and its register slots reach.
    uint32_t WindowSize = kTestFamilyWindowSize;
    // Called with every handle the family opened, to fill further slots.
    void (*FillSlots)(KOP_ADAPTER_HANDLE) = nullptr;
    // Fill the slots the diagnostics frame builder reaches: GetCtsSiaHeaderInfo (the words below per
    // selector, zeros for others), UpdateSiaHeaderInfo and EnableDoubleVlanTag (recorded),
    // UpdatePacketContextInfo (recorded and kept in the handle's offload context), GetFilterCount.
    bool PacketSlots = false;
    std::map<uint32_t, std::array<uint32_t, 5>> CtsSiaWords;
    std::array<uint32_t, 3> FilterCounts{};  // GetFilterCount answer by selector 0-2
    // Set up the rings of the test device and fill the queue, link and unit slots over them
    // (datafamily.h); needs kernel-support-driver mode and a window of kDataFamilyWindowSize bytes.
    bool DataPath = false;
    DataFamilyConfig DataPathConfig;
    // Fill the diagnostics slots of the test device (FIFO, PHY registers, EEPROM words, MSI and
    // MSI-X capabilities; DataFamilyFillDiagSlots) without the data path; needs a window of
    // kDataFamilyWindowSize bytes.
    bool DiagSlots = false;
    // Fill GetFlashProgrammingMode over the device's flash programming mode (DataFamilyFillFlashModeSlot).
    bool FlashModeSlot = false;

    // What happened.
    int Probes = 0;
    int Opens = 0;
    int Releases = 0;
    uint32_t LastInitFlags = 0;
    std::vector<uint32_t> InitFlags;  // the flags of every open, in order
    KOP_DEVICE_LOCATION LastLocation{};
    std::vector<std::pair<uint32_t, uint32_t>> SiaUpdates;  // UpdateSiaHeaderInfo words
    std::vector<uint8_t> DoubleVlanTags;                    // EnableDoubleVlanTag arguments
    std::vector<KOP_TX_OFFLOAD_CONTEXT> PacketContexts;     // every offload context handed over
};

// The family state the test family hangs off the handle. Its register slots reach the mapped
// window through the handle's register window, so a test may hang a family state of its own off
// the handle while it drives a family's code, and put this one back before the release.
struct TestFamilyState {
    uint32_t Module;
    void* Registers;
    uint64_t RegistersPhysical;
    uint32_t WindowSize;
    void* DataPath;  // the data path's rings (datafamily.cpp); null without
};

// Serves module `module` with the test family for the object's lifetime (the built-in entry file
// comes back afterwards).
class TestFamilyModule {
public:
    explicit TestFamilyModule(uint32_t module);
    ~TestFamilyModule();
    TestFamilyModule(const TestFamilyModule&) = delete;
    TestFamilyModule& operator=(const TestFamilyModule&) = delete;
    TestFamilyConfig& Config();
    uint32_t Module() const { return Module_; }

private:
    uint32_t Module_;
};

// The test family's interface for a module number (0-9).
const KOP_MODULE_INTERFACE* TestFamilyInterface(uint32_t module);

// Starts the library driverless and quiet on the current host, with no base-driver transaction
// left open by an earlier test, and opens the function at 0:3:0.0 with these init flags. Fatal
// failures: call it inside ASSERT_NO_FATAL_FAILURE.
void OpenTestFamilyAdapter(KOP_ADAPTER_HANDLE* handle, uint32_t init_flags = 0);

// Starts the library quiet in kernel-support-driver mode (the machine says "machine
// pyx_driver=loaded"), with no base-driver transaction left open by an earlier test. Fatal
// failures, as above.
void StartTestFamilyDriverMode();
// Opens the test-family function at 0:3:0.function with these init flags; the library is started.
void OpenTestFamilyFunction(KOP_ADAPTER_HANDLE* handle, uint32_t function, uint32_t init_flags = 0);
// Both for the function at 0:3:0.0: the kernel-support-driver form of OpenTestFamilyAdapter.
void OpenTestFamilyAdapterWithDriver(KOP_ADAPTER_HANDLE* handle, uint32_t init_flags = 0);
