// Arbitrary machine text through the emulated host to "tarn -devices", in-process, started as the
// utility's main starts it. Each input starts from the library state of a fresh process.
#include <cstring>
#include <filesystem>
#include <memory>
#include <type_traits>

#include "emuhost.h"
#include "freebsd/library/freebsdlibrary_i.h"
#include "fuzz/fuzz.h"
#include "kopadapter.h"
#include "kopbasedriver.h"
#include "kopbios.h"
#include "kopdebug.h"
#include "kopdevice.h"
#include "kopflash.h"
#include "kopmemory.h"
#include "kopos.h"
#include "koppci.h"
#include "kopregistry.h"
#include "koptime.h"

int FuzzTarget_machine_devices(const uint8_t* data, size_t size);

namespace {

namespace fs = std::filesystem;

constexpr size_t kMaxText = 64 * 1024;

// The process-wide variables a run may change, as they were before the first input.
class LibraryState {
public:
    LibraryState() {
        Keep(Global_AcpiMcfgBaseAddress);
        Keep(Global_AcpiMcfgBaseAddrValid);
        Keep(Global_BaseDriverReadTransactionInProgress);
        Keep(Global_BaseDriverWriteTransactionInProgress);
        Keep(Global_CodeStruct);
        Keep(Global_FlashChipInformation);
        Keep(Global_KopAdapters);
        Keep(Global_LastDmaAllocationLine);
        Keep(Global_LinkModeStruct);
        Keep(Global_OsVariables);
        Keep(Global_PciExpConfigStore);
        Keep(Global_QuietInitialization);
        Keep(Global_ReadMacRegisterLastError);
        Keep(Global_SavedDeviceLocationMaxIndex);
        Keep(Global_SavedDeviceLocations);
        Keep(Global_SubstDeviceTable);
        Keep(Global_TarnDebugMask);
        Keep(Global_TarnKopInitFlags);
        Keep(Global_TimeStampsPerMicrosecond);
        Keep(Global_TimeStampsPerMillisecond);
        Keep(Global_TxRxAdapterCount);
        Keep(Global_AdapterTxrxList);
        Keep(Global_UserAdapterFilter);
        Keep(Global_UserAdapterFilterSize);
    }
    void Restore() {
        _KopResetDebugState();
        fuzz::RestoreTarnOptions();
        for (auto& saved : Saved) std::memcpy(saved.Address, saved.Bytes.data(), saved.Bytes.size());
    }

private:
    template <class T>
    void Keep(T& variable) {
        static_assert(std::is_trivially_copyable_v<T>);
        auto* bytes = reinterpret_cast<uint8_t*>(&variable);
        Saved.push_back({&variable, std::vector<uint8_t>(bytes, bytes + sizeof(T))});
    }
    struct Variable {
        void* Address;
        std::vector<uint8_t> Bytes;
    };
    std::vector<Variable> Saved;
};

LibraryState InitialState;

// The emulated host's root and working directory, emptied for every input.
class Scratch {
public:
    Scratch() {
        std::string pattern = (fs::temp_directory_path() / "tarn-fuzz-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        Dir = pattern;
    }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(Dir, ec);
    }
    void Clear() {
        for (const char* name : {"root", "work"}) {
            fs::remove_all(Dir / name);
            fs::create_directories(Dir / name);
        }
    }
    fs::path Dir;
};

// The start-up of the utility's main, then the run.
int RunTarn(int argc, char** argv) {
    if (!KopIsOsTypeCorrect(nullptr)) return 2;
    if (KopCheckRootPrivileges() != KOP_SUCCESS) return 2;
    uint32_t flags = (KopIsDriverlessModeDefault() ? KOP_INIT_OS_DRIVERLESS : 0) | KOP_INIT_OS_QUIET;
    uint32_t status = KopInitializeOsEx(flags);
    int exit_code = status == KOP_SUCCESS ? TarnMain(argc, argv) : -1;
    KopExitOs();
    return exit_code;
}

}  // namespace

int FuzzTarget_machine_devices(const uint8_t* data, size_t size) {
    static Scratch scratch;
    InitialState.Restore();
    scratch.Clear();
    emu::EmuHostOptions options;
    options.Root = scratch.Dir / "root";
    options.WorkingDirectory = scratch.Dir / "work";
    options.MachineText.assign(reinterpret_cast<const char*>(data), std::min(size, kMaxText));
    // A refused machine ends the utility before it starts, with the reason.
    std::string reason;
    auto host = emu::EmuHost::Create(options, &reason);
    if (!host) {
        FUZZ_CHECK(!reason.empty());
        return 0;
    }
    // Run as root unless the machine names its user, so that the run gets past its privilege check.
    if (!host->Machine().Options.count("uid")) host->Uid = 0;
    KopSetHost(host.get());

    char program[] = "tarn";
    char devices[] = "-devices";
    char* argv[] = {program, devices, nullptr};
    RunTarn(2, argv);

    // Everything the run took is given back.
    for (KOP_ADAPTER_HANDLE handle : Global_KopAdapters) FUZZ_CHECK(handle == nullptr);
    FUZZ_CHECK(host->OpenDescriptorCount() == 0);
    FUZZ_CHECK(host->MappingCount() == 0);
    FUZZ_CHECK(Global_TarnDebugLogFile == nullptr);

    KopSetHost(nullptr);
    host.reset();
    InitialState.Restore();
    return 0;
}

TARN_FUZZ_TARGET(machine_devices)
