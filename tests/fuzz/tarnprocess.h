// Shared by the fuzz targets that run the utility in-process on an emulated host: the library state
// of a fresh process, put back before and after every input; a scratch root and working directory;
// and the start-up of the utility's main.
#pragma once

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <type_traits>
#include <vector>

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

namespace fuzz {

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
        RestoreTarnOptions();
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

// Taken while the program starts, before any input has run.
inline LibraryState InitialState;

// The emulated host's root and working directory, emptied for every input.
class Scratch {
public:
    Scratch() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tarn-fuzz-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        Dir = pattern;
    }
    ~Scratch() {
        std::error_code ec;
        std::filesystem::remove_all(Dir, ec);
    }
    void Clear() {
        for (const char* name : {"root", "work"}) {
            std::filesystem::remove_all(Dir / name);
            std::filesystem::create_directories(Dir / name);
        }
    }
    std::filesystem::path Dir;
};

// The start-up of the utility's main, then the run.
inline int RunTarn(int argc, char** argv) {
    if (!KopIsOsTypeCorrect(nullptr)) return 2;
    if (KopCheckRootPrivileges() != KOP_SUCCESS) return 2;
    uint32_t flags = (KopIsDriverlessModeDefault() ? KOP_INIT_OS_DRIVERLESS : 0) | KOP_INIT_OS_QUIET;
    uint32_t status = KopInitializeOsEx(flags);
    int exit_code = status == KOP_SUCCESS ? TarnMain(argc, argv) : -1;
    KopExitOs();
    return exit_code;
}

}  // namespace fuzz
