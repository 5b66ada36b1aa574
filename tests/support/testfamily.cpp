/*
 * Implements one fake adapter family per module number, all from a single template, and installs
 * it in the module manager on request. A test creates a TestFamilyModule, adjusts its
 * configuration and then opens an adapter; the probe, the open and the slots read that
 * configuration and record in it what happened. The configuration is shared per module number,
 * while the mapped window and its state belong to each opened handle. Changes that steer an open
 * must therefore be made after the object is created and before the adapter is opened.
 */
#include "support/testfamily.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <utility>

#include "kopdeviceids.h"
#include "kopmodule_i.h"

namespace {

// The interface and slot functions are static and get no configuration argument, so each finds its
// entry here by its module number. Entries outlive the TestFamilyModule objects; the next
// constructor for the same number resets them.
std::array<TestFamilyConfig, KOP_MODULE_COUNT> g_configs;

// Undoes an open, whether complete or broken off halfway, and does nothing when no state hangs on
// the handle. The data path goes first, while the window and the state are still there; the state
// is freed last because the unmapping reads it.
uint32_t ReleaseFamily(KOP_ADAPTER_HANDLE handle) {
    auto* state = static_cast<TestFamilyState*>(handle->FamilyState);
    if (state == nullptr) return KOP_SUCCESS;
    DataFamilyRelease(handle);
    if (state->Registers != nullptr) {
        KopUnmapAddress(state->Registers, state->RegistersPhysical, state->WindowSize);
    }
    handle->RegisterWindow = 0;
    handle->RegisterWindowPhysical = 0;
    handle->FamilyState = nullptr;
    KOP_FREE(state);
    return KOP_SUCCESS;
}

uint8_t* RegisterWindow(KOP_ADAPTER_HANDLE handle) { return reinterpret_cast<uint8_t*>(handle->RegisterWindow); }

// Unpacks the address lowest byte first: low 0x44332211 and high 0x00006655 give 11 22 33 44 55
// 66. The upper half of the high register is ignored.
uint32_t ReadMacAddress(KOP_ADAPTER_HANDLE handle, uint8_t* address) {
    uint8_t* registers = RegisterWindow(handle);
    const uint32_t low = KopReadRegister32(registers + kTestFamilyMacLowRegister);
    const uint32_t high = KopReadRegister32(registers + kTestFamilyMacHighRegister);
    for (int i = 0; i < 4; ++i) address[i] = static_cast<uint8_t>(low >> (8 * i));
    address[4] = static_cast<uint8_t>(high);
    address[5] = static_cast<uint8_t>(high >> 8);
    return KOP_SUCCESS;
}

// Each N yields its own set of functions, which is how a table of plain function pointers can tell
// the modules apart.
template <uint32_t N>
struct Family {
    static TestFamilyConfig& Config() { return g_configs[N]; }

    static uint32_t ReadMacRegister32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t* value) {
        if (value == nullptr) return KOP_INVALID_PARAMETER;
        // The sum is taken in 64 bits because offset 0xFFFFFFFE plus 4 would wrap to 2 in 32 bits
        // and pass. With a window of 0x1000 the last offset accepted is 0xFFC.
        if (uint64_t{offset} + 4 > Config().WindowSize) return KOP_INVALID_MAC_REGISTER;
        *value = KopReadRegister32(RegisterWindow(handle) + offset);
        return KOP_SUCCESS;
    }

    static uint32_t WriteMacRegister32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t value) {
        if (uint64_t{offset} + 4 > Config().WindowSize) return KOP_INVALID_MAC_REGISTER;
        KopWriteRegister32(RegisterWindow(handle) + offset, value);
        return KOP_SUCCESS;
    }

    static uint32_t GetCtsSiaHeaderInfo(KOP_ADAPTER_HANDLE /*handle*/, uint32_t kind, uint32_t* word0, uint32_t* word1,
                                        uint32_t* word2, uint32_t* word3, uint32_t* word4) {
        std::array<uint32_t, 5> words{};
        auto found = Config().CtsSiaWords.find(kind);
        if (found != Config().CtsSiaWords.end()) words = found->second;
        // A caller may pass null for the words it does not want.
        uint32_t* out[5] = {word0, word1, word2, word3, word4};
        for (int i = 0; i < 5; ++i) {
            if (out[i] != nullptr) *out[i] = words[i];
        }
        return KOP_SUCCESS;
    }

    static uint32_t UpdateSiaHeaderInfo(KOP_ADAPTER_HANDLE /*handle*/, uint32_t word0, uint32_t word1) {
        Config().SiaUpdates.emplace_back(word0, word1);
        return KOP_SUCCESS;
    }

    static uint32_t EnableDoubleVlanTag(KOP_ADAPTER_HANDLE /*handle*/, uint8_t enable) {
        Config().DoubleVlanTags.push_back(enable);
        return KOP_SUCCESS;
    }

    static uint32_t UpdatePacketContextInfo(KOP_ADAPTER_HANDLE handle, KOP_TX_OFFLOAD_CONTEXT* context) {
        if (context == nullptr) return KOP_INVALID_PARAMETER;
        Config().PacketContexts.push_back(*context);
        handle->TxOffloadContext = *context;
        return KOP_SUCCESS;
    }

    static uint32_t GetFilterCount(KOP_ADAPTER_HANDLE /*handle*/, uint32_t kind) {
        // A selector past the end of the array counts as zero filters.
        return kind < Config().FilterCounts.size() ? Config().FilterCounts[kind] : 0;
    }

    static bool Accepts(uint16_t vendor_id, uint16_t device_id) {
        if (vendor_id != KOP_MAKER_VENDOR_ID) return false;
        for (uint16_t id : Config().DeviceIds) {
            if (id == device_id) return true;
        }
        return false;
    }

    // Reads only the identity dword, so that faults injected further into configuration space
    // reach the steps after the probe.
    static bool IsDeviceSupported(const KOP_DEVICE_LOCATION* location) {
        // Counted before the null check, so a probe without a location counts too.
        ++Config().Probes;
        if (location == nullptr) return false;
        uint32_t identity = 0;
        if (KopReadPciConfig32(*location, 0, &identity) != KOP_SUCCESS) return false;
        // The low half of the dword is the vendor ID and the high half the device ID: 0x0E571234
        // splits into vendor 0x1234 and device 0x0E57.
        return Accepts(static_cast<uint16_t>(identity), static_cast<uint16_t>(identity >> 16));
    }

    static bool IsDeviceIdSupported(const KOP_DEVICE_IDS* ids) { return Accepts(ids->VendorId, ids->DeviceId); }

    // Module 3 answers 0x30001 unless the configuration names a type.
    static uint64_t MacType() { return Config().MacType != 0 ? Config().MacType : (uint64_t{N} << 16 | 1); }

    static uint32_t GetMacType(const KOP_DEVICE_LOCATION* /*location*/, uint64_t* mac_type) {
        *mac_type = MacType();
        return KOP_SUCCESS;
    }

    static uint32_t GetAdapterFamily(KOP_ADAPTER_HANDLE /*handle*/) {
        // Zero is itself a module number, so all ones marks the unset value here.
        return Config().Family != 0xFFFFFFFF ? Config().Family : N;
    }

    static uint32_t Release(KOP_ADAPTER_HANDLE handle) {
        // Counts only releases through the adapter's slot; a failed open cleans up with
        // ReleaseFamily directly and leaves the count alone.
        ++Config().Releases;
        return ReleaseFamily(handle);
    }

    static uint32_t InitializeAdapter(KOP_DEVICE_LOCATION location, KOP_DEVICE* device, KOP_ADAPTER_HANDLE* handle_out,
                                      uint32_t init_flags) {
        // The number of earlier opens picks the answer. With InitializeStatuses {5, 0} the first
        // open fails with 5, the second succeeds and the third answers InitializeStatus. An open
        // refused below for a bad handle uses up its turn as well.
        const size_t open = static_cast<size_t>(Config().Opens++);
        const uint32_t answer =
            open < Config().InitializeStatuses.size() ? Config().InitializeStatuses[open] : Config().InitializeStatus;
        Config().LastInitFlags = init_flags;
        Config().InitFlags.push_back(init_flags);
        Config().LastLocation = location;
        if (handle_out == nullptr || !_KopIsAdapterHandleValid(*handle_out, __FILE__, __LINE__)) {
            return KOP_ADAPTER_HANDLE_INVALID;
        }
        KOP_ADAPTER_HANDLE handle = *handle_out;
        auto* state = static_cast<TestFamilyState*>(KOP_ALLOCATE(sizeof(TestFamilyState)));
        if (state == nullptr) return KOP_RESOURCE_ALLOCATION_FAILED;
        state->Module = N;
        state->WindowSize = Config().WindowSize;
        // Hung on the handle before the mapping, because ReleaseFamily finds what it has to undo
        // through this pointer.
        handle->FamilyState = state;

        state->RegistersPhysical = KopGetBarAddress(device, 0, KOP_BAR_KIND_MEMORY);
        uint32_t status = KopMmapAddress(&state->Registers, state->RegistersPhysical, state->WindowSize);
        if (status != KOP_SUCCESS) {
            // Null tells ReleaseFamily that there is no mapping to undo.
            state->Registers = nullptr;
            ReleaseFamily(handle);
            return status;
        }
        handle->RegisterWindow = reinterpret_cast<uint64_t>(state->Registers);
        handle->RegisterWindowPhysical = state->RegistersPhysical;
        handle->MacType = MacType();

        // The scripted failure comes only after the state and the mapping exist, so it takes the
        // cleanup path with real resources to give back.
        if (answer != KOP_SUCCESS) {
            ReleaseFamily(handle);
            return answer;
        }
        handle->Functions.ReleaseAdapter = Release;
        handle->Functions.ReadMacRegister32 = ReadMacRegister32;
        handle->Functions.WriteMacRegister32 = WriteMacRegister32;
        handle->Functions.GetAdapterFamily = GetAdapterFamily;
        if (Config().MacAddress) handle->Functions.ReadAdapterMacAddress = ReadMacAddress;
        if (Config().PacketSlots) {
            handle->Functions.GetCtsSiaHeaderInfo = GetCtsSiaHeaderInfo;
            handle->Functions.UpdateSiaHeaderInfo = UpdateSiaHeaderInfo;
            handle->Functions.EnableDoubleVlanTag = EnableDoubleVlanTag;
            handle->Functions.UpdatePacketContextInfo = UpdatePacketContextInfo;
            handle->Functions.GetFilterCount = GetFilterCount;
        }
        // The rings and diagnostics slots come after the mapping, and a failure in either gives
        // back the state and the window before its status is returned.
        if (Config().DataPath) {
            const uint32_t status = DataFamilyOpen(handle, Config().DataPathConfig);
            if (status != KOP_SUCCESS) {
                ReleaseFamily(handle);
                return status;
            }
        }
        if (Config().DiagSlots) {
            const uint32_t status = DataFamilyFillDiagSlots(handle);
            if (status != KOP_SUCCESS) {
                ReleaseFamily(handle);
                return status;
            }
        }
        // Any failure here is reported as an invalid parameter, whatever status the helper gave.
        if (Config().FlashModeSlot && DataFamilyFillFlashModeSlot(handle) != KOP_SUCCESS) {
            ReleaseFamily(handle);
            return KOP_INVALID_PARAMETER;
        }
        // Runs last, so a test's function can also replace slots filled above.
        if (Config().FillSlots != nullptr) Config().FillSlots(handle);
        return KOP_SUCCESS;
    }

    static uint32_t GetBrandingString(const KOP_DEVICE_LOCATION*, char*, uint32_t*) { return KOP_NOT_IMPLEMENTED; }
    static uint32_t GetBrandingStringById(const KOP_DEVICE_IDS*, char*, uint32_t*) { return KOP_NOT_IMPLEMENTED; }
    static bool IsEnabled() { return true; }
    static uint32_t GetValiditySignature() {
        // Flipping every bit guarantees a signature different from the expected one; XOR with zero
        // leaves it as it is.
        return Global_KopModuleValiditySignatures[N] ^ (Config().SignatureMismatch ? 0xFFFFFFFFu : 0u);
    }
    static uint32_t Initialize() { return KOP_SUCCESS; }
    static uint32_t GetVfParentInfo(KOP_DEVICE_LOCATION, KOP_DEVICE*) { return KOP_SUCCESS; }
    static bool IsSpecialDevice(const KOP_DEVICE_LOCATION*) { return Config().Special; }

    // The initialiser is positional, so the entries must keep the member order of
    // KOP_MODULE_INTERFACE.
    static constexpr KOP_MODULE_INTERFACE kInterface = {
        IsDeviceSupported, IsDeviceIdSupported,   GetMacType,      InitializeAdapter,
        GetBrandingString, GetBrandingStringById, IsEnabled,       GetValiditySignature,
        Initialize,        GetVfParentInfo,       IsSpecialDevice,
    };
};

// Expands the index pack into one interface pointer per module, so that element N points to the
// table of Family<N>.
template <size_t... N>
constexpr std::array<const KOP_MODULE_INTERFACE*, sizeof...(N)> MakeInterfaces(std::index_sequence<N...>) {
    return {&Family<N>::kInterface...};
}
constexpr auto kInterfaces = MakeInterfaces(std::make_index_sequence<KOP_MODULE_COUNT>());

}  // namespace

const KOP_MODULE_INTERFACE* TestFamilyInterface(uint32_t module) {
    return module < KOP_MODULE_COUNT ? kInterfaces[module] : nullptr;
}

TestFamilyModule::TestFamilyModule(uint32_t module) : Module_(module) {
    // Stops the test program before the number is used as an index into either array.
    if (module >= KOP_MODULE_COUNT) std::abort();
    // Starts from defaults, so neither the settings nor the counts of an earlier test carry over.
    g_configs[module] = TestFamilyConfig{};
    _KopModuleSetInterfaceForTests(module, kInterfaces[module]);
}

// Null withdraws the test interface for the number as a whole, so two objects for the same module
// must not overlap.
TestFamilyModule::~TestFamilyModule() { _KopModuleSetInterfaceForTests(Module_, nullptr); }

TestFamilyConfig& TestFamilyModule::Config() { return g_configs[Module_]; }

void OpenTestFamilyAdapter(KOP_ADAPTER_HANDLE* handle, uint32_t init_flags) {
    ASSERT_EQ(KopInitializeOsEx(KOP_INIT_OS_QUIET | KOP_INIT_OS_DRIVERLESS), KOP_SUCCESS);
    Global_BaseDriverReadTransactionInProgress = 0;
    Global_BaseDriverWriteTransactionInProgress = 0;
    KOP_DEVICE_LOCATION location{};
    location.Packed = KopMakePackedLocation(0, 3, 0, 0);
    ASSERT_EQ(KopInitializeAdapter(location, nullptr, handle, init_flags), KOP_SUCCESS);
}

void StartTestFamilyDriverMode() {
    ASSERT_EQ(KopInitializeOsEx(KOP_INIT_OS_QUIET | KOP_INIT_OS_SKIP_VERSION_CHECK), KOP_SUCCESS);
    // These globals outlive a single host, so they are cleared for each start.
    Global_BaseDriverReadTransactionInProgress = 0;
    Global_BaseDriverWriteTransactionInProgress = 0;
}

void OpenTestFamilyFunction(KOP_ADAPTER_HANDLE* handle, uint32_t function, uint32_t init_flags) {
    KOP_DEVICE_LOCATION location{};
    location.Packed = KopMakePackedLocation(0, 3, 0, function);
    ASSERT_EQ(KopInitializeAdapter(location, nullptr, handle, init_flags), KOP_SUCCESS);
}

void OpenTestFamilyAdapterWithDriver(KOP_ADAPTER_HANDLE* handle, uint32_t init_flags) {
    // A failed start returns from here, so the open is not tried on a library that did not come
    // up.
    ASSERT_NO_FATAL_FAILURE(StartTestFamilyDriverMode());
    ASSERT_NO_FATAL_FAILURE(OpenTestFamilyFunction(handle, 0, init_flags));
}
