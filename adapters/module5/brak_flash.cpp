// 40G flash: where the serial flash is and how large, its mapping through BAR 0, NVM ownership, the
// five access roads (window, bit-banged pins, firmware NVM read, EMP write registers, base driver),
// the flash-module lookups, and module read, staging-area erase and module write over the admin
// queue and over the base driver.
#include "brak_flash.h"

#include <algorithm>
#include <cstring>

#include "brak_adminq.h"
#include "brak_common.h"
#include "brak_eeprom.h"
#include "brak_i.h"
#include "brak_i_ops.h"
#include "brak_nvm.h"
#include "brak_osdep.h"
#include "brak_phy.h"
#include "kopdeviceids.h"

namespace {

constexpr uint32_t kBrakFlashLogFlash = KOP_DEBUG_FLASH;
constexpr uint32_t kBrakFlashLogFlashInit = KOP_DEBUG_FLASH | KOP_DEBUG_INITIALIZATION;
constexpr uint32_t kBrakFlashLogFlashFail = KOP_DEBUG_FLASH | KOP_DEBUG_DIAGNOSTIC_FAILURES;
constexpr uint32_t kBrakFlashLogEmpReset = KOP_DEBUG_FLASH | KOP_DEBUG_RESET;

constexpr uint32_t kBrakFlashMacFirst = 0x50001;
constexpr uint32_t kBrakFlashMacSecond = 0x50003;
// _KopBrakIsFlashBusy compares with this value to choose the register it polls: MAC types below it
// use BRAK_GLNVM_FLA, the rest the SPI control register.
constexpr uint32_t kBrakFlashMacSecondGenerationFrom = 0x50002;

// 0xBE484.
constexpr uint32_t kBrakFlashBarFlashExposed = 0x8;
constexpr uint32_t kBrakFlashBarFlashSizeShift = 6;
constexpr uint32_t kBrakFlashBarFlashSizeMask = 0x7u << kBrakFlashBarFlashSizeShift;
constexpr uint32_t kBrakFlashBarFlashOffsetShift = 4;
constexpr uint32_t kBrakFlashBarFlashOffsetMask = 0x3u << kBrakFlashBarFlashOffsetShift;
constexpr uint64_t kBrakFlashWindowNear = 0x400000;
constexpr uint64_t kBrakFlashWindowFar = 0x800000;

// 0xB6108.
constexpr uint32_t kBrakFlashAccessClock = 0x1;
constexpr uint32_t kBrakFlashAccessChipSelect = 0x2;
constexpr uint32_t kBrakFlashAccessDataOut = 0x4;
constexpr uint32_t kBrakFlashAccessDataIn = 0x8;
constexpr uint8_t kBrakFlashAccessDataInShift = 3;
constexpr uint32_t kBrakFlashAccessRequest = 0x10;
constexpr uint32_t kBrakFlashAccessGranted = 0x20;
constexpr uint32_t kBrakFlashAccessSectorShift = 18;
constexpr uint32_t kBrakFlashAccessSectorErase = 0x20000000;
constexpr uint32_t kBrakFlashAccessBusy = 0x40000000;
constexpr uint32_t kBrakFlashAccessDeviceErase = 0x80000000;
// The first generation counts as busy only when all three bits are set together. The erase
// functions, which wait for their own operation, look at the busy bit alone.
constexpr uint32_t kBrakFlashAccessBusyMask = kBrakFlashAccessBusy | kBrakFlashAccessGranted | kBrakFlashAccessRequest;
constexpr uint32_t kBrakFlashGwopBusy = 0x80000000;

// 0xB6120.
constexpr uint32_t kBrakFlashEmpReadyMask = 0x88000000 | 0x40000000;
constexpr uint32_t kBrakFlashEmpReady = 0x80000000;
constexpr uint32_t kBrakFlashEmpDone = 0x80000000;
constexpr uint32_t kBrakFlashEmpWriteByte = 0x05000000;
constexpr uint32_t kBrakFlashEmpOffsetMask = 0xFFFFFF;
constexpr uint32_t kBrakFlashEmpReadyPolls = 100;
constexpr uint32_t kBrakFlashEmpReadyPollUs = 5;
constexpr uint32_t kBrakFlashEmpDonePolls = 200;
constexpr uint32_t kBrakFlashEmpDonePollUs = 20;

constexpr uint32_t kBrakFlashBusyTimeoutMs = 500;
constexpr uint32_t kBrakFlashBusyIntervalMs = 10;
constexpr uint32_t kBrakFlashAccessChecks = 10;
constexpr uint32_t kBrakFlashAccessCheckUs = 10;
constexpr uint8_t kBrakFlashProtectionBits = 0xBC;
constexpr uint32_t kBrakFlashUnprotectSettleMs = 15;
constexpr uint32_t kBrakFlashDeviceEraseBudgetMs = 400000;
constexpr uint32_t kBrakFlashEraseIntervalMs = 10;
constexpr uint32_t kBrakFlashSectorErasePolls = 200;
constexpr uint32_t kBrakFlashProgressEvery = 10000;

// Base driver.
constexpr uint32_t kBrakFlashDriverBusyDelayMs = 100;
constexpr uint32_t kBrakFlashDriverBusyBudgetMs = 180000;
constexpr uint32_t kBrakFlashDriverLongIntervalUs = 100000;
constexpr uint32_t kBrakFlashDriverPageWaitMs = 4000;
constexpr uint32_t kBrakFlashDriverPageIntervalUs = 20000;
constexpr uint32_t kBrakFlashStatusModule = 15;
constexpr uint32_t kBrakFlashFeaturesModule = 14;
constexpr uint32_t kBrakFlashFeaturesBytes = 16;
constexpr uint8_t kBrakFlashDriverIdle = 0;
constexpr uint8_t kBrakFlashDriverReading = 1;
constexpr uint8_t kBrakFlashDriverWriting = 2;
constexpr uint8_t kBrakFlashDriverBusyLow = 3;
constexpr uint8_t kBrakFlashDriverBusyHigh = 4;
constexpr uint8_t kBrakFlashDriverError = 5;

// Size probes.
constexpr uint32_t kBrakFlashProbeFirstStep = 0x400000;
constexpr uint32_t kBrakFlashProbeLastStep = 0x1000;
// Tried from the largest down. A flash also answers for smaller candidates, so the opposite order
// would report 2 MiB for each of these sizes.
constexpr uint32_t kBrakFlashSizeCandidates[] = {0x800000, 0x400000, 0x200000};

// Modules.
constexpr uint32_t kBrakFlashPage = BRAK_FLASH_SECTOR_SIZE;
constexpr uint16_t kBrakFlashControlValidMask = 0xC0;
constexpr uint16_t kBrakFlashControlValid = 0x40;
constexpr uint16_t kBrakFlashControlFlat = 0x1000;
constexpr uint16_t kBrakFlashPointerInSectors = 0x8000;
constexpr uint16_t kBrakFlashPointerValue = 0x7FFF;
constexpr uint32_t kBrakFlashBank1 = 0x10000;
constexpr uint32_t kBrakFlashModuleBank = 0;
constexpr uint32_t kBrakFlashModuleNvm = 7;
constexpr uint32_t kBrakFlashModuleNvmBank = 14;
constexpr uint32_t kBrakFlashModuleEmp = 21;
constexpr uint32_t kBrakFlashModuleRoUpdate = 39;
constexpr uint32_t kBrakFlashModuleNoFpa = 38;
constexpr uint32_t kBrakFlashModuleLastWithPointer = 35;
constexpr uint32_t kBrakFlashRoUpdatePointer = 1;
constexpr uint32_t kBrakFlashMapModule10Rev0 = 0x100034;
constexpr uint32_t kBrakFlashMapModule10Rev1 = 0x100025;
constexpr uint32_t kBrakFlashMapNewModules = 0x100088;
constexpr uint32_t kBrakFlashRoUpdateFirmware = 0x60000;
// Budget for one page or piece that is answered with not ready. With a delay of 50 ms this allows
// 160 repeats before the transfer is given up.
constexpr int32_t kBrakFlashNotReadyBudgetMs = 8000;
constexpr uint32_t kBrakFlashNotReadyDelayMs = 50;
constexpr uint32_t kBrakFlashEventWaitMs = 80000;
constexpr uint32_t kBrakFlashEventWaitFpgaMs = 200000;
// 80 seconds, as long as the wait for a page's completion event on hardware that is not an FPGA.
// The semaphore is renewed when less than this remains, so that it does not lapse during that
// wait.
constexpr uint64_t kBrakFlashSemaphoreMarginUs = 80000000;
constexpr uint32_t kBrakFlashEmpResetFallbackMs = 5000;
constexpr uint32_t kBrakFlashEraseAll = 0xFFFF;
constexpr uint8_t kBrakFlashPreserveFull = 2;

// Event descriptor bytes of an NVM page completion.
constexpr uint32_t kBrakFlashEventResetByte = 16;
constexpr uint32_t kBrakFlashEventModuleByte = 17;
constexpr uint32_t kBrakFlashEventLengthByte = 18;
// The offset occupies four bytes from here and the length two bytes from 18, both least
// significant byte first.
constexpr uint32_t kBrakFlashEventOffsetByte = 20;

KopBrakFamilyState* BrakFlashState(KOP_ADAPTER_HANDLE handle) { return _KopBrakState(handle); }
brak_hw* BrakFlashHw(KOP_ADAPTER_HANDLE handle) {
    KopBrakFamilyState* state = _KopBrakState(handle);
    return state == nullptr ? nullptr : &state->Hw;
}

bool BrakFlashBaseDriverMode(KOP_ADAPTER_HANDLE handle) {
    return (handle->InitFlags & KOP_INIT_FORCE_BASE_DRIVER) != 0;
}
bool BrakFlashDirectModes(KOP_ADAPTER_HANDLE handle) {
    const uint32_t mode = _KopBrakGetFlashProgrammingMode(handle);
    return mode == BRAK_FLASH_MODE_BLANK || mode == BRAK_FLASH_MODE_PROGRAMMING;
}
// Tells whether the flash information in the handle can be used. In driverless mode no window is
// ever mapped, so the missing window is not held against it there.
bool BrakFlashLocated(KOP_ADAPTER_HANDLE handle) {
    const KOP_FLASH_INFORMATION& info = handle->FlashInformation;
    return (info.FlashWindowPhysical != 0 && info.FlashWindow != nullptr) || KopIsDriverlessMode();
}
// Either kind of ownership suffices for a read. BrakFlashAqRead asks this so that it neither takes
// ownership a second time nor releases what its caller still needs.
bool BrakFlashOwnershipHeld(KOP_ADAPTER_HANDLE handle) {
    return handle->FlashInformation.ReadOwnershipHeld != 0 || handle->FlashInformation.WriteOwnershipHeld != 0;
}

// The three-bit size field is a power of two on top of 64 KiB: 5 gives 0x200000, 6 gives 0x400000
// and 7 gives 0x800000. _KopBrakMapAndIdFlash writes the same codes back when it shrinks the
// window.
uint32_t BrakFlashBarWindowBytes(uint32_t bar_flash) {
    return 0x10000u << ((bar_flash & kBrakFlashBarFlashSizeMask) >> kBrakFlashBarFlashSizeShift);
}

// A base-driver request repeated every 100 ms while the driver is busy, for 180 s at most.
template <class Request>
uint32_t BrakFlashWhileDriverBusy(Request request) {
    // The first request goes out at once, followed by up to 1800 repeats. A status other than busy
    // ends the loop, good or bad. When the time is used up the caller receives KOP_FLASH_BUSY.
    uint32_t status = request();
    for (uint32_t waited = 0; status == KOP_FLASH_BUSY && waited < kBrakFlashDriverBusyBudgetMs;
         waited += kBrakFlashDriverBusyDelayMs) {
        KopDelayMilliseconds(kBrakFlashDriverBusyDelayMs);
        status = request();
    }
    return status;
}

// Firmware NVM read status -> status word.
uint32_t BrakFlashAqReadStatus(int32_t status) {
    if (status == BRAK_SUCCESS) return KOP_SUCCESS;
    return status == BRAK_ERR_ADMIN_QUEUE_CRITICAL_ERROR ? KOP_ADMIN_QUEUE_CRITICAL_ERROR : KOP_FLASH_READ_FAILED;
}

// The size search by bisection: 4 MiB steps halved down to 4 KiB, 11 probes. The probe answers its
// status and whether the search ends at once.
template <class Probe>
uint32_t BrakFlashBisect(uint32_t* size, Probe probe) {
    // Each probe reads one offset, then the search moves up by the halved step if it answered and
    // down if not. On a 2 MiB flash 0x400000 and 0x200000 fail, 0x100000 answers, and the
    // remaining probes climb to 0x1FF000. The largest result is 8 MiB, when all probes succeed and
    // the last one is at 0x7FF000.
    uint32_t at = 0;
    bool ok = true;
    uint32_t status = KOP_SUCCESS;
    for (uint32_t step = kBrakFlashProbeFirstStep;; step /= 2) {
        at = ok ? at + step : at - step;
        bool stop = false;
        status = probe(at, &stop);
        // An early end leaves *size as the caller set it, so no half-finished estimate is stored.
        if (stop) return status;
        ok = status == KOP_SUCCESS;
        if (step == kBrakFlashProbeLastStep) break;
    }
    // If the last probe answered, its 4 KiB block exists and the size is one block more: 0x1FF000
    // becomes 0x200000. If it failed, its offset is the first one not present and is the size
    // itself. A failure at 0x1000 means that no probe answered, so the result is 0. The status
    // returned is that of the last probe.
    if (ok) {
        at += kBrakFlashProbeLastStep;
    } else if (at == kBrakFlashProbeLastStep) {
        at = 0;
    }
    *size = at;
    return status;
}

}  // namespace

// ---- programming mode, flash information, ownership ----

uint32_t _KopBrakGetFlashProgrammingMode(KOP_ADAPTER_HANDLE handle) {
    // Blank mode takes precedence over programming mode, since without a valid NVM there is no
    // firmware ownership to ask for. A handle without family state counts as normal, which keeps
    // the direct pin access closed.
    KopBrakFamilyState* state = BrakFlashState(handle);
    if (state == nullptr) return BRAK_FLASH_MODE_NORMAL;
    if (state->Hw.nvm.blank_nvm_mode != 0) return BRAK_FLASH_MODE_BLANK;
    return state->FlashMode != 0 ? BRAK_FLASH_MODE_PROGRAMMING : BRAK_FLASH_MODE_NORMAL;
}

uint32_t _KopBrakGetFlashInfoStructure(KOP_ADAPTER_HANDLE handle, KOP_FLASH_INFORMATION* info) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", __func__);
    if (info == nullptr) return KOP_INVALID_PARAMETER;
    if (!BrakFlashLocated(handle)) return KOP_FLASH_NOT_MAPPED_MEMORY_BAR;
    // The copy carries the window pointer, not a mapping of its own. That pointer becomes stale
    // when the handle's window is unmapped, as _KopGwopBaseDriverGetFlashSize does when it finds a
    // new size.
    std::memcpy(info, &handle->FlashInformation, sizeof(KOP_FLASH_INFORMATION));
    return KOP_SUCCESS;
}

uint32_t _KopBrakGetFlashChipId(KOP_ADAPTER_HANDLE handle, uint16_t* flash_id) {
    if (flash_id == nullptr) return KOP_INVALID_PARAMETER;
    if (!BrakFlashLocated(handle)) return KOP_FLASH_NOT_MAPPED_MEMORY_BAR;
    *flash_id = handle->FlashInformation.FlashId;
    return KOP_SUCCESS;
}

// FlashSize is the part of the flash that the access functions work with and may be smaller than
// SerialFlashSize, because _KopBrakMapAndIdFlash limits it to the BAR window.
uint32_t _KopBrakGetFlashSize(KOP_ADAPTER_HANDLE handle, uint32_t* size) {
    if (size == nullptr) return KOP_INVALID_PARAMETER;
    if (!BrakFlashLocated(handle)) return KOP_FLASH_DOES_NOT_EXIST;
    *size = handle->FlashInformation.FlashSize;
    return KOP_SUCCESS;
}

// Determines the size by reading the last byte of each candidate through the base driver and
// remembers it in SerialFlashSize, so later calls do not probe again. On a 4 MiB flash the read at
// 0x7FFFFF fails and the one at 0x3FFFFF succeeds. A flash of another size is reported as the next
// smaller candidate.
uint32_t _KopBrakBaseDriverGetFlashSize(KOP_ADAPTER_HANDLE handle, uint32_t* size) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", __func__);
    if (size == nullptr) return KOP_INVALID_PARAMETER;
    KOP_FLASH_INFORMATION& info = handle->FlashInformation;
    if (info.SerialFlashSize != 0) {
        *size = info.SerialFlashSize;
        KopDebugPrint(kBrakFlashLogFlash, "Flash size read from structure %u.\n", *size);
        return KOP_SUCCESS;
    }
    for (const uint32_t candidate : kBrakFlashSizeCandidates) {
        uint8_t byte = 0;
        // Being busy says nothing about the size, so it is waited out before the candidate is
        // judged. Whatever error remains moves on to the next smaller candidate.
        const uint32_t status =
            BrakFlashWhileDriverBusy([&] { return _KopOsSpecBaseDriverReadNvm(handle, 0, candidate - 1, &byte, 1); });
        if (status == KOP_SUCCESS) {
            info.SerialFlashSize = candidate;
            *size = candidate;
            KopDebugPrint(kBrakFlashLogFlash, "Read flash size is %d.\n", static_cast<int>(candidate));
            return KOP_SUCCESS;
        }
    }
    KopDebugPrint(kBrakFlashLogFlash, "Error. Flash doesn't exist.\n");
    *size = 0;
    return KOP_FLASH_DOES_NOT_EXIST;
}

// In programming mode the size is probed again once and the window is mapped anew to fit it.
// FlashBookkeeping records that this was done; it is set only after a successful probe, so a
// failed one is repeated on the next call. *size is filled even then, with the previous FlashSize,
// while the status tells of the failure.
uint32_t _KopGwopBaseDriverGetFlashSize(KOP_ADAPTER_HANDLE handle, uint32_t* size) {
    KopBrakFamilyState* state = BrakFlashState(handle);
    if (state == nullptr || size == nullptr) return KOP_INVALID_PARAMETER;
    KOP_FLASH_INFORMATION& info = handle->FlashInformation;
    uint32_t status = KOP_SUCCESS;
    if (state->FlashMode != 0 && state->FlashBookkeeping == 0) {
        uint32_t probed = 0;
        status = _KopGwopBaseDriverDiscoverFlashSize(handle, &probed);
        if (status == KOP_SUCCESS) {
            info.SerialFlashSize = probed;
            KopDebugPrint(kBrakFlashLogFlash, "Flash size updated to: 0x%X (debug mode ON).\n", probed);
            state->FlashBookkeeping = 1;
            // The old window has to be unmapped while FlashSize still holds the length it was
            // mapped with. Only then may the new size be stored and used for the new mapping.
            if (info.FlashWindow != nullptr) {
                KopUnmapAddress(info.FlashWindow, info.FlashWindowPhysical, info.FlashSize);
                info.FlashWindow = nullptr;
            }
            info.FlashSize = probed;
            if (info.FlashWindowPhysical != 0 && !KopIsDriverlessMode()) {
                void* window = nullptr;
                // A failed mapping leaves FlashWindow null and does not change the status: the
                // size is still valid, but window accesses will find no window.
                if (KopMmapAddress(&window, info.FlashWindowPhysical, info.FlashSize) == KOP_SUCCESS) {
                    info.FlashWindow = window;
                }
            }
            KopDebugPrint(kBrakFlashLogFlash, "%s: Flash was re-mapped.\n", __func__);
        }
    }
    *size = info.FlashSize;
    return status;
}

// Takes the tools queue first and then the NVM resource from the firmware. Blank mode needs
// neither and succeeds at once. In programming mode a refusal by the firmware is tolerated,
// because the flash is then driven directly. A tools queue that is unavailable is an error outside
// blank mode, since somebody else is using it.
uint32_t _KopBrakAcquireFlashOwnership(KOP_ADAPTER_HANDLE handle, uint8_t write) {
    KopBrakFamilyState* state = BrakFlashState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (_KopBrakGetFlashProgrammingMode(handle) == BRAK_FLASH_MODE_BLANK) return KOP_SUCCESS;
    const uint32_t tools = _KopBrakAcquireToolsAq(handle, true);
    if (tools == KOP_RESOURCE_UNAVAILABLE) return tools;
    if (tools != KOP_SUCCESS) return state->FlashMode != 0 ? KOP_SUCCESS : tools;
    const uint16_t access = write != 0 ? BRAK_RESOURCE_WRITE : BRAK_RESOURCE_READ;
    if (brak_acquire_nvm(&state->Hw, access) == BRAK_SUCCESS) return KOP_SUCCESS;
    // Refused: in programming mode the flash is driven directly and the tools queue stays taken.
    if (state->FlashMode != 0) return KOP_SUCCESS;
    // An error means that the caller will not call the release function, so the queue taken above
    // is given back here.
    _KopBrakReleaseToolsAq(handle);
    return KOP_ADMIN_QUEUE_COMMAND_FAILED;
}

// Undoes the acquisition in reverse order, NVM resource first and tools queue second, because the
// NVM release is itself a request that goes through the hardware state of that queue. Blank mode
// took nothing and releases nothing.
uint32_t _KopBrakReleaseFlashOwnership(KOP_ADAPTER_HANDLE handle) {
    KopBrakFamilyState* state = BrakFlashState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (_KopBrakGetFlashProgrammingMode(handle) == BRAK_FLASH_MODE_BLANK) return KOP_SUCCESS;
    brak_release_nvm(&state->Hw);
    _KopBrakReleaseToolsAq(handle);
    return KOP_SUCCESS;
}

// The base driver arbitrates the flash itself.
uint32_t _KopBrakBaseDriverAcquireFlashOwnership(KOP_ADAPTER_HANDLE /*handle*/, uint8_t /*write*/) {
    return KOP_SUCCESS;
}
uint32_t _KopBrakBaseDriverReleaseFlashOwnership(KOP_ADAPTER_HANDLE /*handle*/) { return KOP_SUCCESS; }

// Hands out the window only when both the mapping and its physical address are known.
// physical_address may be null if the caller does not need it.
uint32_t _KopBrakGetFlashWindow(KOP_ADAPTER_HANDLE handle, void** window, uint64_t* physical_address) {
    if (window == nullptr) return KOP_INVALID_PARAMETER;
    const KOP_FLASH_INFORMATION& info = handle->FlashInformation;
    if (info.FlashWindow == nullptr || info.FlashWindowPhysical == 0) return KOP_FLASH_DOES_NOT_EXIST;
    *window = info.FlashWindow;
    if (physical_address != nullptr) *physical_address = info.FlashWindowPhysical;
    return KOP_SUCCESS;
}

// ---- discovery and mapping ----

void _KopBrakStoreFlashAddress(KOP_ADAPTER_HANDLE handle) {
    // Works out where the flash window lies inside the register BAR and stores only the physical
    // address; the mapping follows in _KopBrakMapAndIdFlash. An address of 0 means that the flash
    // is not exposed, and the mapping step then skips it.
    KopDebugPrint(kBrakFlashLogFlashInit, "Entering: %s\n", __func__);
    brak_hw* hw = BrakFlashHw(handle);
    if (hw == nullptr) return;
    const uint32_t bar_flash = brak_rd32(hw, BRAK_GLGEN_BAR_FLASH);
    KOP_FLASH_INFORMATION& info = handle->FlashInformation;
    if ((bar_flash & kBrakFlashBarFlashExposed) == 0) {
        info.FlashWindowPhysical = 0;
        KopDebugPrint(kBrakFlashLogFlashInit,
                      "Flash Physical Address: 00000000'00000000 - we are in Protected Flash mode and "
                      "Flash is not exposed via BAR0/1.\n");
        return;
    }
    // The window starts 8 MiB into the BAR when its size code is 7 or its offset field is 2,
    // otherwise 4 MiB. As the size code takes part in this, the address must be computed again
    // whenever the code is changed.
    const bool far = (bar_flash & kBrakFlashBarFlashSizeMask) == kBrakFlashBarFlashSizeMask ||
                     ((bar_flash & kBrakFlashBarFlashOffsetMask) >> kBrakFlashBarFlashOffsetShift) == 2;
    info.FlashWindowPhysical = handle->RegisterWindowPhysical + (far ? kBrakFlashWindowFar : kBrakFlashWindowNear);
    KopDebugPrint(kBrakFlashLogFlashInit, "Flash Physical Address: %08X'%08X\n",
                  static_cast<uint32_t>(info.FlashWindowPhysical >> 32),
                  static_cast<uint32_t>(info.FlashWindowPhysical));
}

// Describes the serial pins for the shared bit-banging code. Control and data lines live in one
// register, so both register fields get the same address. The two hooks request the pins before a
// serial operation and give them back afterwards.
void _KopBrakInitSerialFlashInterface(KOP_ADAPTER_HANDLE handle) {
    KOP_FLASH_INFORMATION& info = handle->FlashInformation;
    info.FlashControlRegister = BRAK_GLNVM_FLA;
    info.ClockMask = kBrakFlashAccessClock;
    info.ChipSelectMask = kBrakFlashAccessChipSelect;
    info.FlashDataRegister = BRAK_GLNVM_FLA;
    info.DataOutMask = kBrakFlashAccessDataOut;
    info.DataInMask = kBrakFlashAccessDataIn;
    info.DataInShift = kBrakFlashAccessDataInShift;
    info.BeforeFlash = _KopBrakSerialFlashEnableBitInterface;
    info.AfterFlash = _KopBrakSerialFlashDisableBitInterface;
}

// Finds the flash size by the road that fits the adapter and mode, limits it to the BAR window and
// maps the window. _KopBrakStoreFlashAddress has to run first, since its physical address decides
// whether there is anything to map. Driverless mode and an unexposed flash end in success without
// a window.
uint32_t _KopBrakMapAndIdFlash(KOP_ADAPTER_HANDLE handle) {
    KopDebugPrint(kBrakFlashLogFlashInit, "Entering: %s\n", __func__);
    KopBrakFamilyState* state = BrakFlashState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    brak_hw* hw = &state->Hw;
    KOP_FLASH_INFORMATION& info = handle->FlashInformation;
    // A window that exists is kept, so a repeated call neither probes nor maps again.
    if (info.FlashWindow != nullptr) return KOP_SUCCESS;
    const uint64_t physical = info.FlashWindowPhysical;
    const bool blank = _KopBrakGetFlashProgrammingMode(handle) == BRAK_FLASH_MODE_BLANK;
    bool base_driver_size = false;

    if (handle->MacType == kBrakFlashMacSecond) {
        // The second generation finds its size by probing: through the base driver, or in blank-flash
        // mode through its SPI controller (otherwise the firmware probe follows later in the opening).
        if (KopIsDriverlessMode()) {
            _KopGwopBaseDriverDiscoverFlashSize(handle, &info.SerialFlashSize);
        } else if (blank) {
            _KopGwopDiscoverFlashSize(handle, &info.SerialFlashSize);
        }
        info.FlashSize = info.SerialFlashSize;
        info.FlashId = BRAK_FLASH_ID_FIRMWARE;
        state->FlashIdValue = BRAK_FLASH_ID_FIRMWARE;
        KopDebugPrint(kBrakFlashLogFlashInit, "Flash ID: 0x%04X Size: 0x%08X; read using SPI controller.\n",
                      info.FlashId, info.FlashSize);
    } else if (BrakFlashBaseDriverMode(handle)) {
        base_driver_size = true;
        // Cleared so that the next call really probes; _KopBrakBaseDriverGetFlashSize would
        // otherwise return the remembered size.
        info.SerialFlashSize = 0;
        uint32_t size = 0;
        _KopBrakBaseDriverGetFlashSize(handle, &size);
        info.FlashSize = info.SerialFlashSize;
        info.FlashId = BRAK_FLASH_ID_FIRMWARE;
        state->FlashIdValue = BRAK_FLASH_ID_FIRMWARE;
        KopDebugPrint(kBrakFlashLogFlashInit, "Flash ID: 0x%04X (0x%04X) Size: 0x%08X; read using FLASHID register.\n",
                      BRAK_FLASH_ID_FIRMWARE, BRAK_FLASH_ID_FIRMWARE, info.FlashSize);
    } else if (blank) {
        _KopSerialIdentifyFlash(handle);
        info.FlashSize = info.SerialFlashSize;
        KopDebugPrint(kBrakFlashLogFlashInit, "Flash ID: 0x%04X Size: 0x%08X; read using the serial interface.\n",
                      info.FlashId, info.FlashSize);
    } else {
        const uint32_t flash_id = brak_rd32(hw, BRAK_GLNVM_FLASHID);
        // The two low bytes of the register are swapped to get the key for the chip table: 0x1234
        // becomes 0x3412. An identity that is not in the table leaves SerialFlashSize as it was,
        // and the window check below covers a size of 0.
        const uint16_t value = static_cast<uint16_t>((flash_id & 0xFF) << 8 | ((flash_id >> 8) & 0xFF));
        state->FlashIdValue = value;
        uint16_t lookup = value;
        const KOP_FLASH_CHIP* row = nullptr;
        if (_KopFindFlashChip(&lookup, &row) && row != nullptr) _KopApplyFlashChipInformation(handle, row, row->Size);
        info.FlashId = BRAK_FLASH_ID_FIRMWARE;
        info.FlashSize = info.SerialFlashSize;
        KopDebugPrint(kBrakFlashLogFlashInit, "Flash ID: 0x%04X (0x%04X) Size: 0x%08X; read using FLASHID register.\n",
                      BRAK_FLASH_ID_FIRMWARE, value, info.FlashSize);
    }

    uint32_t bar_flash = 0;
    uint32_t bar_bytes = 0;
    if (!base_driver_size) {
        bar_flash = brak_rd32(hw, BRAK_GLGEN_BAR_FLASH);
        bar_bytes = BrakFlashBarWindowBytes(bar_flash);
        // Subtracting 1 lets one test cover two cases. An unknown size of 0 wraps to 0xFFFFFFFF
        // and is replaced by the window size. A flash of 0x800000 behind a 0x400000 window keeps
        // its SerialFlashSize, but FlashSize becomes 0x400000. A flash exactly as large as the
        // window passes unchanged.
        if (info.SerialFlashSize - 1 >= bar_bytes) {
            if (info.SerialFlashSize == 0) info.SerialFlashSize = bar_bytes;
            info.FlashSize = bar_bytes;
            KopDebugPrint(kBrakFlashLogFlashInit,
                          "Physical Flash size is larger than NVM setting or we could not read the real Flash size - "
                          "setting flash size to 0x%08X (Flash BAR size).\n",
                          bar_bytes);
        }
    }

    if (physical == 0 || KopIsDriverlessMode()) {
        if (KopIsDriverlessMode()) {
            KopDebugPrint(kBrakFlashLogFlashInit,
                          "Flash was not mapped, due to PYX driverless mode. Flash will be accessed via OS driver.\n");
        } else {
            KopDebugPrint(kBrakFlashLogFlashInit, "Flash was not mapped, as it is not exposed on BAR0/1.\n");
        }
        // Having no window is not an error: the size and identity found above are stored, and the
        // flash is reached by another road.
        return KOP_SUCCESS;
    }

    uint64_t address = physical;
    // Only the first generation has its window shrunk to the flash. The size code is replaced and
    // the other bits of the register keep their values. A 0x400000 flash behind a 0x800000 window
    // changes the code from 7 to 6. Sizes without a code here leave the register and the address
    // as they are.
    if (handle->MacType == kBrakFlashMacFirst && !base_driver_size && info.SerialFlashSize < bar_bytes) {
        uint32_t code = 0;
        switch (info.SerialFlashSize) {
            case 0x200000:
                code = 5;
                break;
            case 0x400000:
                code = 6;
                break;
            case 0x800000:
                code = 7;
                break;
            default:
                break;
        }
        if (code != 0) {
            brak_wr32(hw, BRAK_GLGEN_BAR_FLASH,
                      (bar_flash & ~kBrakFlashBarFlashSizeMask) | code << kBrakFlashBarFlashSizeShift);
            KopDebugPrint(kBrakFlashLogFlashInit,
                          "Physical Flash size (0x%08X) is smaller than BAR Flash size (0x%08X). Align BAR flash size "
                          "to physical flash size to avoid MMIO flash access issues.\n",
                          info.SerialFlashSize, bar_bytes);
            // Changing the size code can move the window from 8 MiB to 4 MiB into the BAR, so the
            // address taken on entry is out of date and must be read again before mapping.
            _KopBrakStoreFlashAddress(handle);
            address = info.FlashWindowPhysical;
        } else {
            KopDebugPrint(kBrakFlashLogFlashInit, "Incorrect flash size.\n");
        }
    }

    void* window = nullptr;
    // FlashWindow is set only after this succeeds, so after a failure it is still null and a later
    // call tries again.
    const uint32_t mapped = KopMmapAddress(&window, address, info.FlashSize);
    if (mapped != KOP_SUCCESS) {
        KopDebugPrint(kBrakFlashLogFlashInit, "ERROR: Flash mapping failed.\n");
        return mapped;
    }
    info.FlashWindow = window;
    KopDebugPrint(kBrakFlashLogFlashInit, "Flash was mapped.\n");
    return KOP_SUCCESS;
}

// Finds the size by firmware reads of a single byte. An ordinary read error is taken as an offset
// beyond the end and steers the search; refused ownership and a critical queue error say nothing
// about the size and end it at once, leaving *size untouched.
uint32_t _KopBrakAqDiscoverFlashSize(KOP_ADAPTER_HANDLE handle, uint32_t* size) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", __func__);
    brak_hw* hw = BrakFlashHw(handle);
    if (hw == nullptr || size == nullptr) return KOP_INVALID_PARAMETER;
    return BrakFlashBisect(size, [&](uint32_t offset, bool* stop) {
        // Ownership is taken for each probe and returned afterwards, unless read ownership is
        // already held, in which case it stays with its holder.
        const bool take = handle->FlashInformation.ReadOwnershipHeld == 0;
        if (take) {
            const uint32_t owned = KopAcquireFlashOwnership(handle, 0);
            if (owned != KOP_SUCCESS) {
                *stop = true;
                return owned;
            }
        }
        uint8_t byte = 0;
        const uint32_t status = BrakFlashAqReadStatus(brak_aq_read_nvm(hw, 0, offset, 1, &byte, true, nullptr));
        if (take) KopReleaseFlashOwnership(handle);
        *stop = status == KOP_ADMIN_QUEUE_CRITICAL_ERROR;
        return status;
    });
}

// The same search through the base driver. The waiting time is added up over all probes, so a
// driver that stays busy cannot make each of the eleven probes wait three minutes. Once the budget
// is spent, a further busy answer counts as a failed probe.
uint32_t _KopGwopBaseDriverDiscoverFlashSize(KOP_ADAPTER_HANDLE handle, uint32_t* size) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", __func__);
    if (size == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t busy_ms = 0;  // over the whole search
    return BrakFlashBisect(size, [&](uint32_t offset, bool* stop) {
        *stop = false;
        uint8_t byte = 0;
        uint32_t status = _KopOsSpecBaseDriverReadNvm(handle, 0, offset, &byte, 1);
        while (status == KOP_FLASH_BUSY && busy_ms <= kBrakFlashDriverBusyBudgetMs) {
            KopDelayMilliseconds(kBrakFlashDriverBusyDelayMs);
            busy_ms += kBrakFlashDriverBusyDelayMs;
            status = _KopOsSpecBaseDriverReadNvm(handle, 0, offset, &byte, 1);
        }
        return status;
    });
}

// ---- shared steps of the roads ----

bool _KopBrakIsFlashBusy(KOP_ADAPTER_HANDLE handle, uint32_t timeout_ms, uint32_t interval_ms) {
    brak_hw* hw = BrakFlashHw(handle);
    if (hw == nullptr) return true;
    if (timeout_ms == 0) timeout_ms = kBrakFlashBusyTimeoutMs;
    if (interval_ms == 0) interval_ms = kBrakFlashBusyIntervalMs;
    const bool first = handle->MacType < kBrakFlashMacSecondGenerationFrom;
    for (uint32_t elapsed = 0;;) {
        // The first generation is busy only with the busy, granted and request bits all set; the
        // later ones have a single busy bit in the SPI control register.
        const bool busy = first ? (brak_rd32(hw, BRAK_GLNVM_FLA) & kBrakFlashAccessBusyMask) == kBrakFlashAccessBusyMask
                                : (brak_rd32(hw, BRAK_GWOP_SPI_CONTROL) & kBrakFlashGwopBusy) != 0;
        if (!busy) return false;
        KopDelayMilliseconds(interval_ms);
        elapsed += interval_ms;
        if (elapsed >= timeout_ms) return true;
    }
}

// Clears the write protection in the flash chip's own status register, on the first generation
// only. The pins are enabled just for reading the status. If no protection bit is set it returns
// without writing, which makes repeated calls by the nested write functions cheap.
void _KopBrakUnprotectFlash(KOP_ADAPTER_HANDLE handle) {
    if (handle->MacType != kBrakFlashMacFirst) return;
    _KopBrakSerialFlashEnableBitInterface(handle);
    const uint8_t status = _KopSerialFlashReadStatusRegister(handle);
    _KopBrakSerialFlashDisableBitInterface(handle);
    if ((status & kBrakFlashProtectionBits) == 0) return;
    _KopSerialFlashWriteStatusRegister(handle, 1);
    // The chip needs time to store its status register; an erase or write that starts earlier
    // could still meet the old protection.
    KopDelayMilliseconds(kBrakFlashUnprotectSettleMs);
}

// Asks the hardware for the serial pins and waits for the grant, checking ten times with 10 us
// between. This is allowed only in blank and programming modes; in normal mode the firmware uses
// the flash, and the call is refused before the register is touched. The request bit is added to
// the register's present value so that the pin levels are kept.
uint32_t _KopBrakRequestFlashAccess(KOP_ADAPTER_HANDLE handle) {
    brak_hw* hw = BrakFlashHw(handle);
    if (hw == nullptr || !BrakFlashDirectModes(handle)) return KOP_RESOURCE_UNAVAILABLE;
    brak_wr32(hw, BRAK_GLNVM_FLA, brak_rd32(hw, BRAK_GLNVM_FLA) | kBrakFlashAccessRequest);
    for (uint32_t check = 0; check < kBrakFlashAccessChecks; ++check) {
        if (check != 0) KopDelayMicroseconds(kBrakFlashAccessCheckUs);
        if ((brak_rd32(hw, BRAK_GLNVM_FLA) & kBrakFlashAccessGranted) != 0) return KOP_SUCCESS;
    }
    KopDelayMicroseconds(kBrakFlashAccessCheckUs);
    return KOP_RESOURCE_UNAVAILABLE;
}

// Withdraws the request by clearing that one bit. The mode check mirrors the request, so in normal
// mode nothing is written here either.
uint32_t _KopBrakReleaseFlashAccess(KOP_ADAPTER_HANDLE handle) {
    brak_hw* hw = BrakFlashHw(handle);
    if (hw == nullptr || !BrakFlashDirectModes(handle)) return KOP_RESOURCE_UNAVAILABLE;
    brak_wr32(hw, BRAK_GLNVM_FLA, brak_rd32(hw, BRAK_GLNVM_FLA) & ~kBrakFlashAccessRequest);
    return KOP_SUCCESS;
}

// Installed as the BeforeFlash hook. Access has to be requested before the pins are set, and then
// chip select, data and clock are brought to their starting levels so that the first bit shifted
// begins from a known state.
void _KopBrakSerialFlashEnableBitInterface(KOP_ADAPTER_HANDLE handle) {
    _KopBrakRequestFlashAccess(handle);
    _KopSerialFlashSetChipSelect(handle, 1);
    _KopSerialFlashSetDataOut(handle, 0);
    _KopSerialFlashLowerClock(handle);
}

void _KopBrakSerialFlashDisableBitInterface(KOP_ADAPTER_HANDLE handle) { _KopBrakReleaseFlashAccess(handle); }

// ---- reads ----

uint32_t _KopBrakMemReadFlash8(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint8_t* value) {
    if (_KopBrakIsFlashBusy(handle, 0, 0)) {
        KopDebugPrint(kBrakFlashLogFlash, "FLASH mem-mapped read failed - it seems the FLASH is busy.\n");
        return KOP_FLASH_READ_FAILED;
    }
    return KopMemReadFlash8(handle, offset, value);
}

uint32_t _KopBrakMemReadFlash16(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint16_t* value) {
    if (_KopBrakIsFlashBusy(handle, 0, 0)) {
        KopDebugPrint(kBrakFlashLogFlash, "FLASH mem-mapped read failed - it seems the FLASH is busy.\n");
        return KOP_FLASH_READ_FAILED;
    }
    return KopMemReadFlash16(handle, offset, value);
}

uint32_t _KopBrakMemReadFlash32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t* value) {
    if (_KopBrakIsFlashBusy(handle, 0, 0)) {
        KopDebugPrint(kBrakFlashLogFlash, "FLASH mem-mapped read failed - it seems the FLASH is busy.\n");
        return KOP_FLASH_READ_FAILED;
    }
    return KopMemReadFlash32(handle, offset, value);
}

namespace {

// Frames a shared serial read with the request and release of the pins. The release follows a
// failed read too, so that the pins do not stay with the tool.
template <class Read>
uint32_t BrakFlashSerialRead(KOP_ADAPTER_HANDLE handle, Read read) {
    if (_KopBrakRequestFlashAccess(handle) != KOP_SUCCESS) {
        KopDebugPrint(kBrakFlashLogFlash, "FLASH bit banging read failed - FLASH access was not granted.\n");
        return KOP_FLASH_READ_FAILED;
    }
    const uint32_t status = read();
    _KopBrakReleaseFlashAccess(handle);
    return status;
}

// One firmware NVM read of 1, 2 or 4 bytes, under read ownership unless the caller holds it.
uint32_t BrakFlashAqRead(KOP_ADAPTER_HANDLE handle, uint32_t offset, void* data, uint16_t length) {
    brak_hw* hw = BrakFlashHw(handle);
    if (hw == nullptr || data == nullptr) return KOP_INVALID_PARAMETER;
    // The state is recorded before ownership is taken, and the release below depends on it. A
    // caller that reads many words under its own ownership therefore keeps it between the reads.
    const bool take = !BrakFlashOwnershipHeld(handle);
    if (take) {
        const uint32_t owned = KopAcquireFlashOwnership(handle, 0);
        if (owned != KOP_SUCCESS) return owned;
    }
    const int32_t status = brak_aq_read_nvm(hw, 0, offset, length, data, true, nullptr);
    if (take) KopReleaseFlashOwnership(handle);
    return BrakFlashAqReadStatus(status);
}

// No ownership is taken because the base driver arbitrates the flash itself; contention shows up
// as a busy answer and is waited out.
uint32_t BrakFlashDriverRead(KOP_ADAPTER_HANDLE handle, uint32_t offset, void* data, uint32_t length) {
    return BrakFlashWhileDriverBusy([&] { return _KopOsSpecBaseDriverReadNvm(handle, 0, offset, data, length); });
}

}  // namespace

uint32_t _KopBrakSerialReadFlash8(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint8_t* value) {
    return BrakFlashSerialRead(handle, [&] { return KopSerialReadFlash8(handle, offset, value); });
}
uint32_t _KopBrakSerialReadFlash16(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint16_t* value) {
    return BrakFlashSerialRead(handle, [&] { return KopSerialReadFlash16(handle, offset, value); });
}
uint32_t _KopBrakSerialReadFlash32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t* value) {
    return BrakFlashSerialRead(handle, [&] { return KopSerialReadFlash32(handle, offset, value); });
}

uint32_t _KopBrakAqReadFlash8(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint8_t* value) {
    return BrakFlashAqRead(handle, offset, value, 1);
}
uint32_t _KopBrakAqReadFlash16(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint16_t* value) {
    return BrakFlashAqRead(handle, offset, value, 2);  // flash order: little-endian
}
uint32_t _KopBrakAqReadFlash32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t* value) {
    return BrakFlashAqRead(handle, offset, value, 4);
}

// The range is checked before the driver is asked, so an offset equal to the flash size already
// fails. The 16- and 32-bit reads check the end of their value instead.
uint32_t _KopBrakBaseDriverReadFlash8(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint8_t* value) {
    if (value == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t size = 0;
    const uint32_t status = KopGetFlashSize(handle, &size);
    if (status != KOP_SUCCESS) return status;
    if (offset >= size) return KOP_FLASH_INDEX_BAD_OUT_RANGE;
    return BrakFlashDriverRead(handle, offset, value, 1);
}

uint32_t _KopBrakBaseDriverReadFlash16(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint16_t* value) {
    if (value == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t size = 0;
    uint32_t status = KopGetFlashSize(handle, &size);
    if (status != KOP_SUCCESS) return status;
    // The sum is formed in 64 bits. In 32 bits an offset of 0xFFFFFFFF plus 2 would wrap to 1 and
    // pass as valid.
    if (uint64_t{offset} + 2 > size) return KOP_FLASH_INDEX_BAD_OUT_RANGE;
    // Only an offset ending in 0xFFF puts the two bytes into different 4 KiB pages: at 0x1FFF the
    // second byte is at 0x2000. The two single reads are joined low byte first, and *value changes
    // only if both succeeded.
    if ((offset & 0xFFF) != 0xFFF) return BrakFlashDriverRead(handle, offset, value, 2);
    // The second byte lies in the next page: two requests.
    uint8_t bytes[2] = {};
    status = _KopBrakBaseDriverReadFlash8(handle, offset, &bytes[0]);
    if (status == KOP_SUCCESS) status = _KopBrakBaseDriverReadFlash8(handle, offset + 1, &bytes[1]);
    if (status == KOP_SUCCESS) *value = static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
    return status;
}

uint32_t _KopBrakBaseDriverReadFlash32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t* value) {
    if (value == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t size = 0;
    const uint32_t status = KopGetFlashSize(handle, &size);
    if (status != KOP_SUCCESS) return status;
    if (uint64_t{offset} + 4 > size) return KOP_FLASH_INDEX_BAD_OUT_RANGE;
    return BrakFlashDriverRead(handle, offset, value, 4);
}

// Copies the flash to a buffer in 32-bit steps. A null buffer or one that is too small makes the
// call a size query: *size receives the flash size and the status is KOP_NOT_ENOUGH_SPACE. On
// success *size is left as given, so it may be larger than what was copied.
uint32_t _KopBrakReadFlashImage(KOP_ADAPTER_HANDLE handle, uint8_t* buffer, uint32_t* size,
                                KOP_PROGRESS_CALLBACK progress) {
    if (size == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t flash = 0;
    uint32_t status = KopGetFlashSize(handle, &flash);
    if (status != KOP_SUCCESS) return status;
    if (flash == 0) return KOP_ADAPTER_HANDLE_INVALID;
    if (buffer == nullptr || *size < flash) {
        *size = flash;
        return KOP_NOT_ENOUGH_SPACE;
    }
    if (handle->FlashInformation.FlashWindow == nullptr) {
        KopDebugPrint(kBrakFlashLogFlash, "FLASH mem-mapped read failed - it seems the FLASH in not MM.\n");
        return KOP_FLASH_READ_FAILED;
    }
    if (_KopBrakIsFlashBusy(handle, 0, 0)) {
        KopDebugPrint(kBrakFlashLogFlash, "FLASH mem-mapped read failed - it seems the FLASH is busy.\n");
        return KOP_FLASH_READ_FAILED;
    }
    // Up to three bytes at the end would be left out if the size were not a multiple of 4; the
    // sizes this file derives from the BAR window and the probes are multiples of 4 KiB.
    for (uint32_t offset = 0; offset + 4 <= flash; offset += 4) {
        if (progress != nullptr && offset % kBrakFlashProgressEvery == 0) {
            // Called for each 10000 bytes, since 10000 is itself a multiple of 4. The product is
            // formed in 64 bits because offset times 100 exceeds 32 bits from about 43 MB. The
            // value stays below 100, so completion is shown by the return, not by the callback.
            progress(static_cast<uint8_t>(uint64_t{offset} * 100 / flash));
        }
        uint32_t dword = 0;
        status = KopReadFlash32(handle, offset, &dword);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kBrakFlashLogFlash, "ERROR 0x%X: Read flash failed.\n", status);
            return status;
        }
        std::memcpy(buffer + offset, &dword, sizeof(dword));
    }
    return KOP_SUCCESS;
}

// Reads the flash page by page through the base driver. Unlike the window version it refuses a
// null buffer; to ask for the size, pass a buffer with a *size that is too small. On success *size
// is the flash size.
uint32_t _KopBrakBaseDriverReadFlashImage(KOP_ADAPTER_HANDLE handle, uint8_t* buffer, uint32_t* size,
                                          KOP_PROGRESS_CALLBACK progress) {
    if (buffer == nullptr || size == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t flash = 0;
    uint32_t status = KopGetFlashSize(handle, &flash);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kBrakFlashLogFlash, "Error: Can not retrieve flash size.\n");
        return status;
    }
    if (*size < flash) {
        KopDebugPrint(kBrakFlashLogFlash, "Error: Buffer is too small.\n");
        *size = flash;
        return KOP_NOT_ENOUGH_SPACE;
    }
    *size = flash;
    const uint32_t pages = flash / kBrakFlashPage;
    for (uint32_t page = 0; page < pages; ++page) {
        status = BrakFlashDriverRead(handle, page * kBrakFlashPage, buffer + page * kBrakFlashPage, kBrakFlashPage);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kBrakFlashLogFlash, "Error: Can not read Flash page %d (offset: %d).\n",
                          static_cast<int>(page), static_cast<int>(page * kBrakFlashPage));
            return status;
        }
        // Reports the page just read as a share of all pages, so the last call shows less than
        // 100: with 2048 pages it is 99.
        if (progress != nullptr) progress(static_cast<uint8_t>(uint64_t{page} * 100 / pages));
    }
    return KOP_SUCCESS;
}

// ---- writes and erases (programming and blank-flash modes) ----

namespace {

// Bytes of a value, lowest address first, through the window.
uint32_t BrakFlashMemWriteBytes(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t value, uint32_t bytes) {
    // Protection is dropped once before the loop. Then 0x11223344 written at 0x100 stores 0x44 at
    // 0x100 and 0x11 at 0x103. A failure leaves the bytes before it written.
    _KopBrakUnprotectFlash(handle);
    for (uint32_t i = 0; i < bytes; ++i) {
        // Asked again for each byte, because the previous byte's programming may still be running.
        if (_KopBrakIsFlashBusy(handle, 0, 0)) {
            KopDebugPrint(kBrakFlashLogFlash, "FLASH mem-mapped write failed - it seems the FLASH is busy.\n");
            return KOP_FLASH_WRITE_FAILED;
        }
        const uint32_t status = KopMemWriteFlash8(handle, offset + i, static_cast<uint8_t>(value >> (8 * i)));
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kBrakFlashLogFlash, "8 bit FLASH mem-mapped write error on address 0x%x.", offset + i);
            return status;
        }
    }
    return KOP_SUCCESS;
}

// Bytes of a value, most significant first, through the EMP registers.
uint32_t BrakFlashEmpWriteBytes(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t value, uint32_t bytes) {
    // The order is the reverse of the window writes: 0x11223344 at 0x100 stores 0x11 at 0x100 and
    // 0x44 at 0x103. For two bytes the shifts are 8 and 0. A caller that changes roads must
    // arrange the value accordingly.
    _KopBrakUnprotectFlash(handle);
    for (uint32_t i = 0; i < bytes; ++i) {
        const uint32_t status =
            _KopBrakEmpWriteFlash8(handle, offset + i, static_cast<uint8_t>(value >> (8 * (bytes - 1 - i))));
        if (status != KOP_SUCCESS) return status;
    }
    return KOP_SUCCESS;
}

}  // namespace

// Writes one byte without looking at the chip's protection. The 16- and 32-bit writes drop the
// protection themselves, and a sector write has done so in its erase step.
uint32_t _KopBrakMemWriteFlash8(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint8_t value) {
    if (_KopBrakIsFlashBusy(handle, 0, 0)) {
        KopDebugPrint(kBrakFlashLogFlash, "FLASH mem-mapped write failed - it seems the FLASH is busy.\n");
        return KOP_FLASH_WRITE_FAILED;
    }
    return KopMemWriteFlash8(handle, offset, value);
}
uint32_t _KopBrakMemWriteFlash16(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint16_t value) {
    return BrakFlashMemWriteBytes(handle, offset, value, 2);
}
uint32_t _KopBrakMemWriteFlash32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t value) {
    return BrakFlashMemWriteBytes(handle, offset, value, 4);
}

// Programs one byte through the command and data registers. It waits up to 500 us for the
// interface to be ready, starts the write and then waits up to 4 ms for completion. An interface
// that never got ready gives KOP_RESOURCE_UNAVAILABLE with nothing written; a missing completion
// gives KOP_FLASH_WRITE_FAILED.
uint32_t _KopBrakEmpWriteFlash8(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint8_t value) {
    brak_hw* hw = BrakFlashHw(handle);
    if (hw == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    bool ready = false;
    for (uint32_t poll = 0; poll < kBrakFlashEmpReadyPolls && !ready; ++poll) {
        ready = (brak_rd32(hw, BRAK_GLNVM_EMP_COMMAND) & kBrakFlashEmpReadyMask) == kBrakFlashEmpReady;
        if (!ready) KopDelayMicroseconds(kBrakFlashEmpReadyPollUs);
    }
    if (!ready) {
        KopDebugPrint(kBrakFlashLogFlashFail, "%s: ERROR 0x%X - failed to write flash at offset: 0x%X\n", __func__,
                      KOP_RESOURCE_UNAVAILABLE, offset);
        return KOP_RESOURCE_UNAVAILABLE;
    }
    // The data must be in place first, because writing the command register starts the operation.
    // The offset is cut to 24 bits so that it cannot spill into the command code above it.
    brak_wr32(hw, BRAK_GLNVM_EMP_DATA, value);
    brak_wr32(hw, BRAK_GLNVM_EMP_COMMAND, (offset & kBrakFlashEmpOffsetMask) | kBrakFlashEmpWriteByte);
    for (uint32_t poll = 0; poll < kBrakFlashEmpDonePolls; ++poll) {
        // The command just written has bit 31 clear, and the same bit reports completion when it
        // comes back set. The delay before the first read gives the hardware time to work on the
        // command.
        KopDelayMicroseconds(kBrakFlashEmpDonePollUs);
        if ((brak_rd32(hw, BRAK_GLNVM_EMP_COMMAND) & kBrakFlashEmpDone) != 0) return KOP_SUCCESS;
    }
    KopDebugPrint(kBrakFlashLogFlashFail, "%s: ERROR 0x%X - failed to write flash at offset: 0x%X\n", __func__,
                  KOP_FLASH_WRITE_FAILED, offset);
    return KOP_FLASH_WRITE_FAILED;
}
uint32_t _KopBrakEmpWriteFlash16(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint16_t value) {
    return BrakFlashEmpWriteBytes(handle, offset, value, 2);
}
uint32_t _KopBrakEmpWriteFlash32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t value) {
    return BrakFlashEmpWriteBytes(handle, offset, value, 4);
}

// Erases the whole chip. The device-erase bit is added to the present register value, and the busy
// bit is then polled every 10 ms for up to 400 seconds, as a full erase is slow. The initial busy
// check comes first because protection can be read and cleared only on an idle chip.
uint32_t _KopBrakEraseFlashImage(KOP_ADAPTER_HANDLE handle) {
    brak_hw* hw = BrakFlashHw(handle);
    if (hw == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (_KopBrakIsFlashBusy(handle, 0, 0)) {
        KopDebugPrint(kBrakFlashLogFlash,
                      "Flash is busy (or you are in the normal programming mode)and is not clearing. Erase "
                      "did not succeed.\n");
        return KOP_FLASH_WRITE_FAILED;
    }
    _KopBrakUnprotectFlash(handle);
    uint32_t value = 0;
    uint32_t status = KopReadMacRegister32(handle, BRAK_GLNVM_FLA, &value);
    if (status == KOP_SUCCESS)
        status = KopWriteMacRegister32(handle, BRAK_GLNVM_FLA, value | kBrakFlashAccessDeviceErase);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kBrakFlashLogFlash, "Flash Erase failed because register write did not succeed.\n");
        return status;
    }
    for (uint32_t waited = 0; waited < kBrakFlashDeviceEraseBudgetMs; waited += kBrakFlashEraseIntervalMs) {
        // The delay comes before the first look at the busy bit, so the erase has had time to
        // raise it and is not taken for finished.
        KopDelayMilliseconds(kBrakFlashEraseIntervalMs);
        if ((brak_rd32(hw, BRAK_GLNVM_FLA) & kBrakFlashAccessBusy) == 0) return KOP_SUCCESS;
    }
    KopDebugPrint(kBrakFlashLogFlash,
                  "FL_BUSY bit indicates Flash is busy and is not clearing. Erase did not succeed.\n");
    return KOP_FLASH_WRITE_FAILED;
}

// Erases one sector and waits up to 2 seconds for it. The argument is a sector number, not a byte
// offset. _KopBrakWriteFlashSector relies on it both for the erase and for dropping the
// protection.
uint32_t _KopBrakEraseFlashSector(KOP_ADAPTER_HANDLE handle, uint32_t sector) {
    brak_hw* hw = BrakFlashHw(handle);
    if (hw == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (_KopBrakIsFlashBusy(handle, 0, 0)) {
        KopDebugPrint(kBrakFlashLogFlash,
                      "Flash is busy (or you are in the normal programming mode)and is not clearing. Erase "
                      "did not succeed.\n");
        return KOP_FLASH_WRITE_FAILED;
    }
    _KopBrakUnprotectFlash(handle);
    // Sector 3 gives 0x000C0000 plus the erase bit, 0x200C0000. The number starts at bit 18 and
    // the erase bit is bit 29, so it must stay below 0x800 or it would run into the command bits.
    brak_wr32(hw, BRAK_GLNVM_FLA, sector << kBrakFlashAccessSectorShift | kBrakFlashAccessSectorErase);
    for (uint32_t poll = 0; poll < kBrakFlashSectorErasePolls; ++poll) {
        KopDelayMilliseconds(kBrakFlashEraseIntervalMs);
        if ((brak_rd32(hw, BRAK_GLNVM_FLA) & kBrakFlashAccessBusy) == 0) return KOP_SUCCESS;
    }
    return KOP_FLASH_WRITE_FAILED;
}

// Reads one sector byte by byte through KopReadFlash8. The buffer must hold a full sector. *size
// is set to the sector size even when a read failed, so the status alone tells whether the buffer
// is complete.
uint32_t _KopBrakReadFlashSector(KOP_ADAPTER_HANDLE handle, uint32_t sector, uint8_t* buffer, uint32_t* size) {
    if (buffer == nullptr || size == nullptr) {
        KopDebugPrint(kBrakFlashLogFlash, "_KopBrakReadFlashSector error: Invalid argument\n");
        return KOP_INVALID_PARAMETER;
    }
    if (*size < kBrakFlashPage) {
        KopDebugPrint(kBrakFlashLogFlash, "_KopBrakReadFlashSector error: buffer too small\n");
        return KOP_FLASH_READ_FAILED;
    }
    uint32_t status = KOP_SUCCESS;
    for (uint32_t i = 0; i < kBrakFlashPage; ++i) {
        status = KopReadFlash8(handle, sector * kBrakFlashPage + i, &buffer[i]);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kBrakFlashLogFlash, "_KopBrakReadFlashSector error: flash read failed");
            break;
        }
    }
    *size = kBrakFlashPage;
    return status;
}

// Erases the sector and writes it again from data. The erase is needed because programming can
// only turn 1 bits into 0. Bytes of data beyond one sector are ignored. After an error the old
// content is gone, and the sector is erased or partly written.
uint32_t _KopBrakWriteFlashSector(KOP_ADAPTER_HANDLE handle, uint32_t sector, uint8_t* data, uint32_t size) {
    if (data == nullptr || size < kBrakFlashPage) {
        KopDebugPrint(kBrakFlashLogFlash, "_KopBrakWriteFlashSector: InvalidParameter\n");
        return KOP_INVALID_PARAMETER;
    }
    uint32_t status = _KopBrakEraseFlashSector(handle, sector);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kBrakFlashLogFlash, "_KopBrakWriteFlashSector: error erasing sector: 0x%X\n", sector);
        return status;
    }
    for (uint32_t i = 0; i < kBrakFlashPage; ++i) {
        status = KopWriteFlash8(handle, sector * kBrakFlashPage + i, data[i]);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kBrakFlashLogFlash, "_KopBrakWriteFlashSector: error writing sector: 0x%X, byte: 0x%X\n",
                          sector, i);
            return status;
        }
    }
    return KOP_SUCCESS;
}

// Protection is removed first, as the serial erase is shared code that knows nothing of this chip
// family's status register handling.
uint32_t _KopBrakEraseFlashRegion(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t length) {
    _KopBrakUnprotectFlash(handle);
    return _KopSerialEraseFlashRegion(handle, offset, length);
}

// The plain form of the Ex function below, with flags 0. The protection is examined again there,
// which costs only a status read once the bits are clear.
uint32_t _KopBrakWriteFlashRegion(KOP_ADAPTER_HANDLE handle, uint8_t* data, uint32_t length, uint32_t offset,
                                  KOP_PROGRESS_CALLBACK progress) {
    _KopBrakUnprotectFlash(handle);
    return _KopBrakWriteFlashRegionEx(handle, data, length, offset, 0, progress);
}

uint32_t _KopBrakWriteFlashRegionEx(KOP_ADAPTER_HANDLE handle, uint8_t* data, uint32_t length, uint32_t offset,
                                    uint32_t flags, KOP_PROGRESS_CALLBACK progress) {
    _KopBrakUnprotectFlash(handle);
    return KopGenericWriteFlashRegionEx(handle, data, length, offset, flags, progress);
}

// ---- module lookups ----

namespace {

bool BrakFlashIdIn(const uint16_t* ids, size_t count, uint16_t id) {
    return std::find(ids, ids + count, id) != ids + count;
}
// Decided by device identity alone. It changes where modules 9 and 34 have their pointers, how
// large module 9 is and which staging area it uses, so these lookups have to agree on it.
bool BrakFlashLargeLayout(KOP_ADAPTER_HANDLE handle) {
    return BrakFlashIdIn(KOP_BRAK_LARGE_LAYOUT_DEVICE_IDS, std::size(KOP_BRAK_LARGE_LAYOUT_DEVICE_IDS),
                         handle->Ids.DeviceId);
}

// The NVM control word of the device (taken as 0 on the first generation).
uint32_t BrakFlashControlWord(KOP_ADAPTER_HANDLE handle, uint16_t* control) {
    *control = 0;
    // Returning 0 makes the first generation count as a structured layout in the functions that
    // test the flat bit, without touching the device.
    if (handle->MacType == kBrakFlashMacFirst) return KOP_SUCCESS;
    const uint32_t status = KopReadEeprom16(handle, BRAK_SR_NVM_CONTROL_WORD, control);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kBrakFlashLogFlash, "Error: Can't read NVM control word from device.\n");
        *control = 0;
    }
    return status;
}

// The layout in effect is flat when the control word says flat, unless a transition is under way
// (then the other way round).
bool BrakFlashFlatInEffect(KOP_ADAPTER_HANDLE handle, uint16_t control) {
    const bool flat = (control & kBrakFlashControlFlat) != 0;
    const bool transition = BrakFlashState(handle)->NvmTransition != 0;
    return flat != transition;
}

// Modules 10 and 11 on the second generation: present only on newer maps.
uint32_t BrakFlashNewerSecondMap(KOP_ADAPTER_HANDLE handle, bool* newer) {
    uint32_t map = 0;
    const uint32_t status = _KopBrakGetNvmMapVersion(handle, &map, nullptr, nullptr, 0);
    if (status != KOP_SUCCESS) return status;
    // The limits differ in kind: revision 0 needs a map above 0x100034, while revision 1 accepts
    // 0x100025 itself. Other revisions give false.
    const uint8_t revision = handle->Ids.RevisionId;
    *newer = (revision == 0 && map > kBrakFlashMapModule10Rev0) || (revision == 1 && map >= kBrakFlashMapModule10Rev1);
    return KOP_SUCCESS;
}

// A failed query is treated as not supported, so modules that depend on the rules are refused
// instead of being looked up on uncertain grounds.
bool BrakFlashPreservationRules(KOP_ADAPTER_HANDLE handle) {
    bool supported = false;
    return _KopBrakIsPreservationRulesModuleSupported(handle, &supported) == KOP_SUCCESS && supported;
}

bool BrakFlashNewModules(KOP_ADAPTER_HANDLE handle) {
    uint32_t map = 0;
    return handle->MacType == kBrakFlashMacSecond &&
           _KopBrakGetNvmMapVersion(handle, &map, nullptr, nullptr, 0) == KOP_SUCCESS && map >= kBrakFlashMapNewModules;
}

// A size word of the shadow RAM in 4 KiB units.
uint32_t BrakFlashSizeWord(KOP_ADAPTER_HANDLE handle, uint16_t word, uint32_t* size) {
    uint16_t value = 0;
    const uint32_t status = KopReadEeprom16(handle, word, &value);
    // A word of 0x1F9 stands for 0x1F9000 bytes. *size is not written when the read fails.
    if (status == KOP_SUCCESS) *size = uint32_t{value} << 12;
    return status;
}

uint32_t BrakFlashEmpSize(KOP_ADAPTER_HANDLE handle) {
    return handle->MacType == kBrakFlashMacSecond ? 0x138000 : 0x122000;
}

}  // namespace

// Decides whether the adapter has a module in its present layout. The module functions rely on it
// before they use a pointer or write anything. A flat layout offers only modules 0, 7 and 14, plus
// 21 and 30 during a transition to it; otherwise the switch decides by generation, device, map and
// firmware version.
bool _KopBrakIsFlashModuleSupported(KOP_ADAPTER_HANDLE handle, uint32_t module) {
    if (BrakFlashState(handle) == nullptr) return false;
    const bool first = handle->MacType == kBrakFlashMacFirst;
    const bool second = handle->MacType == kBrakFlashMacSecond;
    uint16_t control = 0;
    // The status is not needed: a failed read leaves control at 0, and the device is then judged
    // as structured unless a transition is under way.
    if (!first) BrakFlashControlWord(handle, &control);
    const bool flat_word = (control & kBrakFlashControlFlat) != 0;
    if (BrakFlashFlatInEffect(handle, control)) {
        if (module == kBrakFlashModuleBank || module == kBrakFlashModuleNvm || module == kBrakFlashModuleNvmBank)
            return true;
        // A transition to the flat layout under way on a structured NVM.
        return !flat_word && (module == kBrakFlashModuleEmp || module == 30);
    }
    switch (module) {
        case 0:
        case 3:
        case 5:
        case 6:
        case 7:
        case 21:
        case 30:
        case 31:
        case 32:
        case 33:
            return true;
        case 1:
        case 2:
            return first;
        case 8:
        case 10:
            return second;
        case 9:
            return BrakFlashIdIn(KOP_BRAK_MODULE9_DEVICE_IDS, std::size(KOP_BRAK_MODULE9_DEVICE_IDS),
                                 handle->Ids.DeviceId);
        case 11: {
            if (first) return true;
            bool newer = false;
            // Needs the same test as the pointer lookup for module 11, which refuses older
            // second-generation maps. If the map version cannot be read, the module counts as
            // absent.
            return second && BrakFlashNewerSecondMap(handle, &newer) == KOP_SUCCESS && newer;
        }
        case 12:
            if (_KopBrakIsAnvmSupported(handle)) return true;
            KopDebugPrint(kBrakFlashLogFlash,
                          "WARNING: FW do not support ANVM images - skipping Configuration Metadata module update.\n");
            return false;
        case 16:
        case 17:
        case 18:
        case 19:
            return BrakFlashNewModules(handle);
        case 20:
            return BrakFlashPreservationRules(handle);
        case 34:
            return second ? BrakFlashPreservationRules(handle) : BrakFlashLargeLayout(handle);
        case 35:
            return first && BrakFlashPreservationRules(handle);
        // Module 39 depends on the firmware in the flash and not on the map: first generation
        // only, from version 0x60000 on. If the version cannot be read, the answer is no.
        case kBrakFlashModuleRoUpdate: {
            if (!first) return false;
            uint32_t version = 0;
            if (_KopBrakGetFirmwareVersionFromFlash(handle, &version) != KOP_SUCCESS) {
                KopDebugPrint(kBrakFlashLogFlash, "Can't read flash module.\n");
                return false;
            }
            return version >= kBrakFlashRoUpdateFirmware;
        }
        default:
            return false;
    }
}

// Maps a module number to the shadow-RAM word holding its pointer; it returns the word's number,
// not the pointer. Module 0 and numbers above 35 have no such word. This also catches 38, the
// value that stands for no staging area, so a staging lookup for a module without one fails here.
uint32_t _KopBrakGetFlashModulePointerOffset(KOP_ADAPTER_HANDLE handle, uint32_t module, uint8_t* pointer_word) {
    if (pointer_word == nullptr || BrakFlashState(handle) == nullptr || module == kBrakFlashModuleBank ||
        module > kBrakFlashModuleLastWithPointer || !_KopBrakIsFlashModuleSupported(handle, module)) {
        return KOP_INVALID_PARAMETER;
    }
    const bool first = handle->MacType == kBrakFlashMacFirst;
    const bool second = handle->MacType == kBrakFlashMacSecond;
    uint8_t pointer = 0;
    switch (module) {
        case 1:
            pointer = 0x03;
            break;
        case 2:
            pointer = 0x04;
            break;
        case 3:
            pointer = 0x09;
            break;
        case 5:
            pointer = 0x0E;
            break;
        case 6:
            pointer = 0x0F;
            break;
        case 7: {
            uint16_t control = 0;
            const uint32_t status = BrakFlashControlWord(handle, &control);
            if (status != KOP_SUCCESS) return status;
            // In a flat layout module 7 uses word 0x44, otherwise 0x05. Module 32 also uses 0x44
            // but is supported only in a structured layout, so the two are never valid together.
            pointer = BrakFlashFlatInEffect(handle, control) ? 0x44 : 0x05;
            break;
        }
        case 8:
            pointer = 0x0C;
            break;
        case 9:
            pointer = BrakFlashLargeLayout(handle) ? 0x52 : 0x4F;
            break;
        case 10:
        case 11: {
            bool newer = false;
            if (second) {
                const uint32_t status = BrakFlashNewerSecondMap(handle, &newer);
                if (status != KOP_SUCCESS) return status;
            }
            // Word 0x3D changes its owner. On older second-generation maps it belongs to module 10
            // and module 11 does not exist. On the first generation and on newer maps it belongs
            // to module 11, and module 10 has 0x53.
            if (module == 10) {
                pointer = first || (second && newer) ? 0x53 : 0x3D;
            } else {
                if (second && !newer) return KOP_INVALID_PARAMETER;
                pointer = 0x3D;
            }
            break;
        }
        case 12:
            pointer = 0x4D;
            break;
        case 14:
            // Shared with module 33. Module 14 exists only in a flat layout and module 33 only in
            // a structured one, so the support check above keeps them apart.
            pointer = 0x42;
            break;
        case 16:
            // Module 2 has the same word, but it is limited to the first generation and module 16
            // to the second.
            pointer = 0x04;
            break;
        case 17:
            pointer = 0x54;
            break;
        case 18:
            pointer = 0x56;
            break;
        case 19:
            pointer = 0x57;
            break;
        case 20:
            pointer = 0x70;
            break;
        case 21:
            pointer = 0x0B;
            break;
        case 30:
            pointer = 0x40;
            break;
        case 31:
            pointer = 0x46;
            break;
        case 32:
            pointer = 0x44;
            break;
        case 33:
            pointer = 0x42;
            break;
        case 34:
            pointer = BrakFlashLargeLayout(handle) ? 0x50 : 0x71;
            break;
        case 35:
            pointer = 0x71;
            break;
        default:
            return KOP_INVALID_PARAMETER;
    }
    *pointer_word = pointer;
    return KOP_SUCCESS;
}

// Gives a module's byte offset in the flash. Module 0 is found by checking its two banks, the
// others through their pointer word. If neither bank is valid, or a pointer is not in sector
// units, the status is still success and *offset keeps the caller's value, so callers should
// preset it.
uint32_t _KopBrakGetFlashModuleOffset(KOP_ADAPTER_HANDLE handle, uint32_t module, uint32_t* offset) {
    if (offset == nullptr || BrakFlashState(handle) == nullptr) return KOP_INVALID_PARAMETER;
    if (module == kBrakFlashModuleBank) {
        uint16_t bank0 = 0, bank1 = 0;
        uint32_t status = KopReadFlash16(handle, 0, &bank0);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kBrakFlashLogFlash, "%s: ERROR - failed to read first basic bank control word\n", __func__);
            return status;
        }
        status = KopReadFlash16(handle, kBrakFlashBank1, &bank1);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kBrakFlashLogFlash, "%s: ERROR - failed to read second basic bank control word\n", __func__);
            return status;
        }
        // A bank is valid when bits 7 and 6 of its first word are 01. The first bank wins if both
        // are valid.
        if ((bank0 & kBrakFlashControlValidMask) == kBrakFlashControlValid) {
            *offset = 0;
        } else if ((bank1 & kBrakFlashControlValidMask) == kBrakFlashControlValid) {
            *offset = kBrakFlashBank1;
        }
        return KOP_SUCCESS;
    }
    if (!_KopBrakIsFlashModuleSupported(handle, module)) return KOP_INVALID_PARAMETER;
    uint8_t pointer_word = 0;
    uint32_t status = _KopBrakGetFlashModulePointerOffset(handle, module, &pointer_word);
    if (status != KOP_SUCCESS) return status;
    uint16_t pointer = 0;
    status = KopReadEeprom16(handle, pointer_word, &pointer);
    if (status != KOP_SUCCESS) return status;
    // Bit 15 marks a pointer counted in 4 KiB sectors, with the number in the low 15 bits: 0x8123
    // gives 0x123000.
    if ((pointer & kBrakFlashPointerInSectors) != 0)
        *offset = static_cast<uint32_t>(pointer & kBrakFlashPointerValue) << 12;
    return KOP_SUCCESS;
}

// Gives the room a module has, from a constant or from a size word in shadow RAM. It does not test
// whether the adapter has the module, so callers ask _KopBrakIsFlashModuleSupported themselves.
// Unknown numbers are refused.
uint32_t _KopBrakGetFlashModuleSize(KOP_ADAPTER_HANDLE handle, uint32_t module, uint32_t* size) {
    if (size == nullptr || BrakFlashState(handle) == nullptr) return KOP_INVALID_PARAMETER;
    const bool second = handle->MacType == kBrakFlashMacSecond;
    switch (module) {
        case 0:
            *size = 0x10000;
            return KOP_SUCCESS;
        case 1:
        case 2:
        case 3:
        case 5:
        case 6:
        case 10:
        case 11:
        case 16:
        case 17:
        case 18:
        case 19:
        case kBrakFlashModuleRoUpdate:
            *size = 0x2000;
            return KOP_SUCCESS;
        case 7:
        case 14: {
            uint16_t control = 0;
            const uint32_t status = BrakFlashControlWord(handle, &control);
            if (status != KOP_SUCCESS) return status;
            const bool flat_word = (control & kBrakFlashControlFlat) != 0;
            const bool transition = BrakFlashState(handle)->NvmTransition != 0;
            // While a structured NVM is moving to the flat layout, module 14 has a fixed size. In
            // the other cases word 0x43 gives it.
            if (module == kBrakFlashModuleNvmBank) {
                if (transition && !flat_word) {
                    *size = 0x1F9000;
                    return KOP_SUCCESS;
                }
                return BrakFlashSizeWord(handle, 0x43, size);
            }
            // Four cases for module 7. Flat without a transition uses size word 0x45, and
            // structured with a transition uses a fixed 0x96000. The two left over, structured at
            // rest and flat in transition, both have the structured layout in effect and take the
            // size of the EMP module.
            if (flat_word && !transition) return BrakFlashSizeWord(handle, 0x45, size);
            if (!flat_word && transition) {
                *size = 0x96000;
                return KOP_SUCCESS;
            }
            *size = BrakFlashEmpSize(handle);
            return KOP_SUCCESS;
        }
        case 8:
        case 21:
            *size = BrakFlashEmpSize(handle);
            return KOP_SUCCESS;
        case 9:
            *size = BrakFlashLargeLayout(handle) ? 0x40000 : 0x20000;
            return KOP_SUCCESS;
        case 12:
            *size = 0x20000;
            return KOP_SUCCESS;
        case 20:
            *size = 0x1000;
            return KOP_SUCCESS;
        case 30:
            return BrakFlashSizeWord(handle, 0x41, size);
        case 31:
            return BrakFlashSizeWord(handle, 0x47, size);
        case 32:
            return BrakFlashSizeWord(handle, 0x45, size);
        case 33:
            return BrakFlashSizeWord(handle, 0x43, size);
        case 34:
            return BrakFlashSizeWord(handle, second ? 0x72 : 0x51, size);
        case 35:
            return BrakFlashSizeWord(handle, 0x72, size);
        default:
            return KOP_INVALID_PARAMETER;
    }
}

// Names the staging module into which a new image is written before the firmware takes it over. A
// module without one leaves *fpa alone and still returns success, so callers preset it to 38,
// which the pointer lookup then refuses.
uint32_t _KopBrakGetFlashModuleFpa(KOP_ADAPTER_HANDLE handle, uint32_t module, uint32_t* fpa) {
    if (fpa == nullptr || BrakFlashState(handle) == nullptr) return KOP_INVALID_PARAMETER;
    switch (module) {
        case 1:
        case 2:
        case 3:
        case 5:
        case 6:
        case 10:
        case 11:
        case 16:
        case 17:
        case 18:
        case 19:
        case kBrakFlashModuleRoUpdate:
            *fpa = 31;
            break;
        // In a flat layout module 7 is its own staging area; in a structured one it shares module
        // 30 with modules 8 and 21. Module 14 names itself in the same way.
        case 7: {
            uint16_t control = 0;
            const uint32_t status = BrakFlashControlWord(handle, &control);
            if (status != KOP_SUCCESS) return status;
            *fpa = BrakFlashFlatInEffect(handle, control) ? kBrakFlashModuleNvm : 30;
            break;
        }
        case 8:
        case 21:
            *fpa = 30;
            break;
        case 9:
            *fpa = BrakFlashLargeLayout(handle) ? 34 : 32;
            break;
        case 12:
            *fpa = 32;
            break;
        case 14:
            *fpa = kBrakFlashModuleNvmBank;
            break;
        case 20:
            *fpa = handle->MacType == kBrakFlashMacFirst ? 35 : 34;
            break;
        default:
            break;  // no staging area: the output stays as the caller set it
    }
    return KOP_SUCCESS;
}

// Reports what the control word says, from an image if one is given and otherwise from the device.
// A transition under way is not considered, unlike in BrakFlashFlatInEffect, so callers that care
// must look at NvmTransition as well. The first generation answers 0 without a read.
uint32_t _KopBrakIsFlatNvm(KOP_ADAPTER_HANDLE handle, uint8_t* flag, uint8_t* image, uint32_t image_length) {
    if (flag == nullptr || handle == nullptr) return KOP_INVALID_PARAMETER;
    *flag = 0;
    if (handle->MacType == kBrakFlashMacFirst) return KOP_SUCCESS;
    uint16_t control = 0;
    if (image != nullptr) {
        uint8_t* bank = nullptr;
        uint32_t bank_size = 0;
        const uint32_t status =
            KopGetModuleFromComboImage(handle, kBrakFlashModuleBank, image, image_length, &bank, &bank_size);
        // The bank must hold at least the two bytes of the control word. If the lookup itself
        // succeeded but the bank is missing or too short, the image is reported as bad, so that
        // success is never returned without a word read.
        if (status != KOP_SUCCESS || bank == nullptr || bank_size < 2) {
            KopDebugPrint(kBrakFlashLogFlash, "Error: Both SR basic banks are invalid.\n");
            return status != KOP_SUCCESS ? status : KOP_FLASH_IMAGE_BAD;
        }
        // The control word is the first word of the bank, stored low byte first.
        control = static_cast<uint16_t>(bank[0] | bank[1] << 8);
    } else {
        const uint32_t status = KopReadEeprom16(handle, BRAK_SR_NVM_CONTROL_WORD, &control);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kBrakFlashLogFlash, "Error: Can't read NVM control word from device.\n");
            return status;
        }
    }
    *flag = (control & kBrakFlashControlFlat) != 0 ? 1 : 0;
    return KOP_SUCCESS;
}

// ---- module read, erase and write over the admin queue ----

namespace {

// The module pointer of the NVM commands: 0 for module 0 (the bank offset goes into the offset), 1
// for module 39, else the module's pointer word.
uint32_t BrakFlashCommandPointer(KOP_ADAPTER_HANDLE handle, uint32_t module, uint8_t* pointer) {
    if (module == kBrakFlashModuleBank) {
        *pointer = 0;
        return KOP_SUCCESS;
    }
    if (module == kBrakFlashModuleRoUpdate) {
        *pointer = kBrakFlashRoUpdatePointer;
        return KOP_SUCCESS;
    }
    return _KopBrakGetFlashModulePointerOffset(handle, module, pointer);
}

// The staging module of a module and its pointer word.
uint32_t BrakFlashStagingPointer(KOP_ADAPTER_HANDLE handle, uint32_t module, uint8_t* pointer) {
    // The preset of 38 survives for a module with no staging area. As it is above 35, the pointer
    // lookup refuses it and the caller sees an error instead of a pointer to some other module.
    uint32_t fpa = kBrakFlashModuleNoFpa;
    const uint32_t status = _KopBrakGetFlashModuleFpa(handle, module, &fpa);
    if (status != KOP_SUCCESS) return status;
    return _KopBrakGetFlashModulePointerOffset(handle, fpa, pointer);
}

uint32_t BrakFlashReadModulePieces(KOP_ADAPTER_HANDLE handle, brak_hw* hw, uint8_t pointer, uint32_t offset,
                                   uint8_t* buffer, uint32_t length) {
    for (uint32_t done = 0; done < length;) {
        const uint32_t at = offset + done;
        // A piece ends at the next page boundary. With 4096-byte pages, 0x100 bytes from offset
        // 0xF80 are read as 0x80 bytes up to 0x1000 and 0x80 bytes from there. The final piece
        // alone carries the last-command flag.
        const uint32_t piece = std::min(length - done, kBrakFlashPage - at % kBrakFlashPage);
        const bool last = done + piece == length;
        int32_t busy_ms = 0;
        for (;;) {
            // Ownership is taken for each attempt and released before the delay, so that a device
            // which is not ready is not kept from other users while this loop waits.
            if (KopAcquireFlashOwnership(handle, 0) != KOP_SUCCESS) return KOP_RESOURCE_UNAVAILABLE;
            const int32_t status =
                brak_aq_read_nvm(hw, pointer, at, static_cast<uint16_t>(piece), buffer + done, last, nullptr);
            KopReleaseFlashOwnership(handle);
            if (status == BRAK_ERR_NOT_READY) {
                // The time is counted for each piece separately. After 160 delays, or 8 seconds,
                // the read is given up; other errors are not retried.
                if (busy_ms >= kBrakFlashNotReadyBudgetMs) {
                    KopDebugPrint(kBrakFlashLogFlash, "Device was busy for %d ms.\n", busy_ms);
                    return KOP_FLASH_READ_FAILED;
                }
                KopDelayMilliseconds(kBrakFlashNotReadyDelayMs);
                busy_ms += static_cast<int32_t>(kBrakFlashNotReadyDelayMs);
                continue;
            }
            if (busy_ms != 0) KopDebugPrint(kBrakFlashLogFlash, "Device was busy for %d ms.\n", busy_ms);
            if (status != BRAK_SUCCESS) return KOP_FLASH_READ_FAILED;
            break;
        }
        done += piece;
    }
    return KOP_SUCCESS;
}

// Module 21 was rewritten: the firmware restarts, and the queue, the tools queue and the adapter
// come back.
uint32_t BrakFlashAfterEmpRestart(KOP_ADAPTER_HANDLE handle) {
    KopBrakFamilyState* state = BrakFlashState(handle);
    KopDebugPrint(kBrakFlashLogEmpReset, "EMP Image Update: EMPR reset start\n");
    // The restarted firmware no longer knows of any ownership, so the handle must not go on
    // claiming it. Otherwise later reads would skip the acquisition.
    handle->FlashInformation.ReadOwnershipHeld = 0;
    handle->FlashInformation.WriteOwnershipHeld = 0;
    if (_KopBrakWaitForEmpReset(handle) != KOP_SUCCESS) return KOP_ADAPTER_RESET_FAILED;
    // Saved before the queue is torn down. Afterwards the tools queue is acquired once and the old
    // depth put back, so the releases that the callers still owe match the count again.
    const int32_t nesting = state->ToolsNesting;
    // In driverless mode the queue belongs to the operating system's driver, so it is neither shut
    // down nor set up here. Otherwise it is brought back with the same number of entries, and only
    // if it had been in use.
    if (!KopIsDriverlessMode() && KopShutdownAdminQ(handle) != KOP_SUCCESS) return KOP_ADAPTER_RESET_FAILED;
    state->Hw.adapter_stopped = 0;
    if (state->QueueBroughtUp != 0 && !KopIsDriverlessMode() &&
        KopInitializeAdminQ(handle, state->Hw.aq.num_asq_entries) != KOP_SUCCESS) {
        return KOP_ADAPTER_RESET_FAILED;
    }
    if (nesting > 0) {
        if (_KopBrakAcquireToolsAq(handle, true) != KOP_SUCCESS) return KOP_ADAPTER_RESET_FAILED;
        state->ToolsNesting = nesting;
    }
    state->TxBookkeepingReset = 0;
    _KopResetTransmitBuffers(handle);
    // The adapter is started only after the queues are back. The capabilities are then read again,
    // because the new firmware may offer others than the old one.
    uint32_t status = KopStartAdapter(handle);
    if (status != KOP_SUCCESS) return status;
    status = _KopBrakDiscoverCapabilities(handle, true);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kBrakFlashLogFlash, "Could not re-discover device capabilities after EMPR.\n");
        return status;
    }
    return KOP_SUCCESS;
}

void BrakFlashLogModuleWriteError(const char* function, uint32_t status) {
    KopDebugPrint(kBrakFlashLogFlashFail, "Function %s returned error 0x%X - %s\n", function, status,
                  KopGetStatusText(status) != nullptr ? KopGetStatusText(status) : "");
}

}  // namespace

// Reads part of a module through the firmware, holding the tools queue throughout while flash
// ownership is taken piece by piece. Module 39 passes the support check but cannot be read back. A
// range that starts inside the module and runs past its end is refused, not shortened.
uint32_t _KopBrakReadFlashModule(KOP_ADAPTER_HANDLE handle, uint32_t module, uint32_t offset, uint8_t* buffer,
                                 uint32_t length) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", __func__);
    brak_hw* hw = BrakFlashHw(handle);
    if (hw == nullptr || buffer == nullptr || !_KopBrakIsFlashModuleSupported(handle, module))
        return KOP_INVALID_PARAMETER;
    if (module == kBrakFlashModuleRoUpdate) {
        KopDebugPrint(kBrakFlashLogFlash, "Error: Read of RO Update Module from Flash not supported.\n");
        return KOP_FEATURE_NOT_SUPPORTED_CURRENT_MODE;
    }
    uint32_t status = _KopBrakAcquireToolsAq(handle, true);
    if (status != KOP_SUCCESS) return status;
    uint32_t size = 0;
    uint8_t pointer = 0;
    status = KopGetFlashModuleSize(handle, module, &size);
    if (status == KOP_SUCCESS && offset < size) {
        if (size - offset < length) {
            KopDebugPrint(kBrakFlashLogFlash, "Error: Requested Offset+BufferSize overlaps module size.\n");
            status = KOP_INVALID_PARAMETER;
        } else if (module == kBrakFlashModuleBank) {
            uint32_t bank = 0;
            status = _KopBrakGetFlashModuleOffset(handle, kBrakFlashModuleBank, &bank);
            // Module 0 is addressed with pointer 0, that is from the start of the flash, so the
            // offset of the valid bank has to be added.
            offset += bank;
        } else {
            status = _KopBrakGetFlashModulePointerOffset(handle, module, &pointer);
        }
        if (status == KOP_SUCCESS) {
            // Filled with the value of erased flash, so that after a failure the part that was not
            // read holds defined bytes.
            std::memset(buffer, 0xFF, length);
            status = BrakFlashReadModulePieces(handle, hw, pointer, offset, buffer, length);
        }
    }
    if (status != KOP_SUCCESS)
        KopDebugPrint(kBrakFlashLogFlash, "Error: _KopBrakReadFlashModule returned %x\n", status);
    _KopBrakReleaseToolsAq(handle);
    return status;
}

// Erases the staging area of a module, not the module itself, whose content stays in use. Module 0
// is refused. Every failure is returned as KOP_FLASH_COULD_NOT_ERASED; the actual cause appears
// only in the log.
uint32_t _KopBrakEraseFlashModuleFpa(KOP_ADAPTER_HANDLE handle, uint32_t module) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", __func__);
    brak_hw* hw = BrakFlashHw(handle);
    uint32_t status = KOP_INVALID_PARAMETER;
    uint8_t staging = 0;
    if (hw != nullptr && module != kBrakFlashModuleBank && _KopBrakIsFlashModuleSupported(handle, module)) {
        status = BrakFlashStagingPointer(handle, module, &staging);
    }
    if (status == KOP_SUCCESS) status = KopAcquireFlashOwnership(handle, 1);
    if (status == KOP_SUCCESS) {
        _KopBrakWaitForAqEvent(handle, 0, 0, nullptr, 0);
        // Acceptance of the command is not the end of the erase: the firmware reports that by an
        // event, for which up to 80 seconds are allowed. Ownership is kept until then and released
        // on both outcomes.
        if (brak_aq_erase_nvm(hw, staging, 0, kBrakFlashEraseAll, true, nullptr) != BRAK_SUCCESS) {
            status = KOP_ADMIN_QUEUE_COMMAND_FAILED;
        } else {
            uint8_t event[BRAK_AQ_DESC_SIZE] = {};
            status =
                _KopBrakWaitForAqEvent(handle, brak_aqc_opc_nvm_erase, kBrakFlashEventWaitMs, event, sizeof(event));
        }
        KopReleaseFlashOwnership(handle);
    }
    if (status == KOP_SUCCESS) return KOP_SUCCESS;
    KopDebugPrint(kBrakFlashLogFlash, "Error: %s returned %x\n", "_KopBrakEraseFlashModuleFpa", status);
    return KOP_FLASH_COULD_NOT_ERASED;
}

// Waits for the firmware's event for one written page and checks that it belongs to that page. An
// event naming another module pointer, offset or length is an error, as the write could otherwise
// go on although its own page was not confirmed. For module 14 the event also tells which reset is
// needed.
uint32_t _KopBrakWaitForNvmUpdateCompletion(KOP_ADAPTER_HANDLE handle, uint32_t module, uint8_t staging_pointer,
                                            uint32_t page_offset, uint32_t page_length) {
    KopBrakFamilyState* state = BrakFlashState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    uint8_t event[BRAK_AQ_DESC_SIZE] = {};
    uint32_t status = _KopBrakWaitForAqEvent(handle, brak_aqc_opc_nvm_update,
                                             state->Hw.is_fpga != 0 ? kBrakFlashEventWaitFpgaMs : kBrakFlashEventWaitMs,
                                             event, sizeof(event));
    if (status == KOP_SUCCESS) {
        const uint32_t length = event[kBrakFlashEventLengthByte] | uint32_t{event[kBrakFlashEventLengthByte + 1]} << 8;
        uint32_t offset = 0;
        // Built from the highest byte down: bytes 0x00, 0x20, 0x01, 0x00 from position 20 on give
        // 0x00012000. The length is put together the same way from two bytes.
        for (int i = 3; i >= 0; --i) offset = offset << 8 | event[kBrakFlashEventOffsetByte + i];
        if (event[kBrakFlashEventModuleByte] != staging_pointer || offset != page_offset || length != page_length) {
            status = KOP_ADMIN_QUEUE_COMMAND_FAILED;
        } else if (module == kBrakFlashModuleNvmBank) {
            const uint8_t reset = event[kBrakFlashEventResetByte];
            // Event value 0 becomes level 1, value 1 becomes level 2 and other values become 0.
            // Each page overwrites the level, so the last page's answer is the one that remains
            // for _KopBrakGetRequiredResetLevel.
            state->RequiredResetLevel = reset == 0 ? 1 : reset == 1 ? 2 : 0;
        }
    }
    if (status != KOP_SUCCESS) BrakFlashLogModuleWriteError("_KopBrakWaitForNvmUpdateCompletion", status);
    return status;
}

// Writes data from the start of the module, page by page, and waits for each page's event before
// sending the next. *length may be smaller than the module but not larger. The staging area must
// have been erased before, which _KopBrakUpdateFlashModuleEx does. After module 21 the firmware
// restarts, and the adapter is brought up again before the return.
uint32_t _KopBrakWriteFlashModule(KOP_ADAPTER_HANDLE handle, uint32_t module, uint8_t preservation, uint8_t* data,
                                  uint32_t* length) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", __func__);
    KopBrakFamilyState* state = BrakFlashState(handle);
    uint32_t status = KOP_SUCCESS;
    uint32_t size = 0;
    uint8_t pointer = 0, staging = 0;
    // The conditions are ordered so that ownership is taken last. A refusal by an earlier one can
    // then return at once with nothing to release.
    if (state == nullptr || data == nullptr || length == nullptr) {
        status = KOP_INVALID_PARAMETER;
    } else if (!_KopBrakIsFlashModuleSupported(handle, module)) {
        status = KOP_MODULE_DOES_NOT_SUPPORT_DEVICE;
    } else if (KopGetFlashModuleSize(handle, module, &size) != KOP_SUCCESS) {
        status = KOP_FLASH_DOES_NOT_EXIST;
    } else if (*length > size) {
        status = KOP_FLASH_IMAGE_BAD;
    } else if (BrakFlashCommandPointer(handle, module, &pointer) != KOP_SUCCESS ||
               BrakFlashStagingPointer(handle, module, &staging) != KOP_SUCCESS) {
        status = KOP_RESOURCE_UNAVAILABLE;
    } else if (KopAcquireFlashOwnership(handle, 1) != KOP_SUCCESS) {
        status = KOP_RESOURCE_ALLOCATION_FAILED;
    }
    if (status != KOP_SUCCESS) {
        BrakFlashLogModuleWriteError("_KopBrakWriteFlashModule", status);
        return status;
    }
    brak_hw* hw = &state->Hw;
    const uint32_t total = *length;
    for (uint32_t page = 0; page < total && status == KOP_SUCCESS; page += kBrakFlashPage) {
        const uint32_t piece = std::min(kBrakFlashPage, total - page);
        const bool last = page + piece >= total;
        int32_t busy_ms = 0;
        for (;;) {
            // Renew the NVM semaphore when it would run out during the page.
            const uint64_t expiry = hw->nvm.hw_semaphore_timeout;
            const uint32_t now = brak_rd32(hw, BRAK_GLVFGEN_TIMER);
            // The difference is taken in 32 bits, so it stays right when the timer wraps: an
            // expiry of 0x100 after the wrap and a present value of 0xFFFFFF00 give 0x200. With
            // less than 80 seconds left the semaphore is released and taken again before the page
            // goes out.
            if (static_cast<uint32_t>(expiry - now) < kBrakFlashSemaphoreMarginUs) {
                KopReleaseFlashOwnership(handle);
                if (KopAcquireFlashOwnership(handle, 1) != KOP_SUCCESS) {
                    KopDebugPrint(kBrakFlashLogFlash, "Can't reacquire NVM semaphore for NVM update.\n");
                    status = KOP_FLASH_WRITE_FAILED;
                    break;
                }
            }
            _KopBrakWaitForAqEvent(handle, 0, 0, nullptr, 0);
            const int32_t sent = brak_aq_update_nvm(hw, pointer, page, static_cast<uint16_t>(piece), data + page, last,
                                                    preservation, nullptr);
            // The same page is sent again after a delay, and the semaphore is checked anew each
            // time because the waiting uses up its time. The break statements leave only the inner
            // loop; the outer one ends because status is set.
            if (sent == BRAK_ERR_NOT_READY) {
                if (busy_ms >= kBrakFlashNotReadyBudgetMs) {
                    KopDebugPrint(kBrakFlashLogFlash, "Device was busy for %d ms while updating module.\n", busy_ms);
                    status = KOP_FLASH_WRITE_FAILED;
                    break;
                }
                KopDelayMilliseconds(kBrakFlashNotReadyDelayMs);
                busy_ms += static_cast<int32_t>(kBrakFlashNotReadyDelayMs);
                continue;
            }
            if (busy_ms != 0)
                KopDebugPrint(kBrakFlashLogFlash, "Device was busy for %d ms while updating module.\n", busy_ms);
            // A critical queue error keeps its own code. A page that was accepted but not
            // confirmed is reported as a timeout, even if the event did arrive and named a
            // different page.
            if (sent != BRAK_SUCCESS) {
                status = sent == BRAK_ERR_ADMIN_QUEUE_CRITICAL_ERROR ? KOP_ADMIN_QUEUE_CRITICAL_ERROR
                                                                     : KOP_FLASH_WRITE_FAILED;
            } else if (_KopBrakWaitForNvmUpdateCompletion(handle, module, staging, page, piece) != KOP_SUCCESS) {
                status = KOP_TIMEOUT_ERROR;
            }
            break;
        }
    }
    if (module == kBrakFlashModuleEmp) KopDebugPrint(kBrakFlashLogEmpReset, "EMP Image Update: EMPR reset start\n");
    KopReleaseFlashOwnership(handle);
    if (status != KOP_SUCCESS) {
        BrakFlashLogModuleWriteError("_KopBrakWriteFlashModule", status);
        KopDebugPrint(kBrakFlashLogFlash, "Error: _KopBrakWriteFlashModule returned %x\n", status);
        return status;
    }
    // The restart is handled only after ownership has been released and only if all pages were
    // written, because the handling clears the ownership flags and rebuilds the queue.
    return module == kBrakFlashModuleEmp ? BrakFlashAfterEmpRestart(handle) : KOP_SUCCESS;
}

uint32_t _KopBrakUpdateFlashModule(KOP_ADAPTER_HANDLE handle, uint32_t module, uint32_t offset, uint8_t* data,
                                   uint32_t length) {
    return _KopBrakUpdateFlashModuleEx(handle, module, offset, data, length, kBrakFlashPreserveFull);
}

// Replaces a module or a part of it: prepare the update, erase the staging area, write the module
// and complete the update. The tools queue is held over the whole sequence so that no other user
// comes between the steps. A partial update becomes a full one by reading the module and putting
// the new bytes in. Module 0 is refused.
uint32_t _KopBrakUpdateFlashModuleEx(KOP_ADAPTER_HANDLE handle, uint32_t module, uint32_t offset, uint8_t* data,
                                     uint32_t length, uint32_t preservation) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", __func__);
    KopBrakFamilyState* state = BrakFlashState(handle);
    if (state == nullptr || module == kBrakFlashModuleBank || data == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t status = KOP_SUCCESS;
    if (!_KopBrakIsFlashModuleSupported(handle, module)) {
        status = KOP_MODULE_DOES_NOT_SUPPORT_DEVICE;
    } else if (module == kBrakFlashModuleRoUpdate && offset != 0) {
        KopDebugPrint(kBrakFlashLogFlash, "%s: Error - Partial update of RO Update Module not supported\n", __func__);
        status = KOP_FEATURE_NOT_SUPPORTED_CURRENT_MODE;
    }
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kBrakFlashLogFlashFail, "%s: Error 0x%X - %s. NVM Module (%d) update failed.\n", __func__, status,
                      KopGetStatusText(status) != nullptr ? KopGetStatusText(status) : "", static_cast<int>(module));
        return status;
    }
    if (_KopBrakAcquireToolsAq(handle, true) != KOP_SUCCESS) return KOP_RESOURCE_UNAVAILABLE;
    uint32_t size = 0;
    uint8_t* work = nullptr;
    uint8_t* source = data;
    uint32_t source_length = length;
    if (KopGetFlashModuleSize(handle, module, &size) != KOP_SUCCESS) {
        status = KOP_FLASH_DOES_NOT_EXIST;
    } else if (offset >= size || size - offset < length) {
        KopDebugPrint(kBrakFlashLogFlash,
                      "%s: Error - Requested Offset 0x%u + BufferSize 0x%u overlaps module size 0x%u\n", __func__,
                      offset, length, size);
        status = KOP_FLASH_IMAGE_BAD;
    } else if (offset != 0) {
        // A partial update: the whole module with the new bytes in place.
        work = static_cast<uint8_t*>(KOP_ALLOCATE(size));
        if (work == nullptr) {
            status = KOP_RESOURCE_ALLOCATION_FAILED;
        } else if (KopReadFlashModule(handle, module, 0, work, size) != KOP_SUCCESS) {
            status = KOP_FLASH_READ_FAILED;
        } else {
            // The erase clears the whole staging area, so the untouched parts of the module must
            // be sent too. An update from offset 0 skips this and writes just the bytes given,
            // even if they are fewer than the module holds.
            std::memcpy(work + offset, data, length);
            source = work;
            source_length = size;
        }
    }
    if (status == KOP_SUCCESS) {
        // Cleared beforehand so that a failed update does not leave the level of an earlier one
        // for _KopBrakGetRequiredResetLevel.
        if (module == kBrakFlashModuleNvmBank) state->RequiredResetLevel = BRAK_RESET_LEVEL_NONE;
        status = _KopBrakPrepareUpdate(handle);
        if (status == KOP_SUCCESS) {
            if (_KopBrakEraseFlashModuleFpa(handle, module) != KOP_SUCCESS) {
                status = KOP_FLASH_COULD_NOT_ERASED;
            } else if (_KopBrakWriteFlashModule(handle, module, static_cast<uint8_t>(preservation), source,
                                                &source_length) != KOP_SUCCESS) {
                status = KOP_FLASH_WRITE_FAILED;
            }
            // Once the preparation succeeded the update has to be ended, also after a failed erase
            // or write. The first error is the one returned; a failure to end counts only if all
            // else went well.
            const uint32_t ended = _KopBrakCompleteUpdate(handle);
            if (ended != KOP_SUCCESS) KopDebugPrint(kBrakFlashLogFlash, "Failed to end update step.\n");
            if (status == KOP_SUCCESS) status = ended;
        }
    }
    KOP_FREE(work);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kBrakFlashLogFlashFail, "%s: Error 0x%X - %s. NVM Module (%d) update failed.\n", __func__, status,
                      KopGetStatusText(status) != nullptr ? KopGetStatusText(status) : "", static_cast<int>(module));
    }
    _KopBrakReleaseToolsAq(handle);
    return status;
}

// ---- the base driver's update status ----

uint32_t _KopBrakBaseDriverGetUpdateStatus(KOP_ADAPTER_HANDLE handle) {
    // Asks the driver for a one-byte state and turns it into a status. Reading and writing in
    // progress have codes of their own, and states 3 and 4 are both busy. A failure to get the
    // byte at all becomes KOP_IO_FAILURE, which keeps it apart from an error state that the driver
    // reports.
    uint8_t byte = 0;
    const uint32_t status = BrakFlashWhileDriverBusy([&] {
        return _KopOsSpecBaseDriverRead(handle, KOP_NVM_TRANSACTION_AQ_COMMAND, kBrakFlashStatusModule, 0, &byte, 1);
    });
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kBrakFlashLogFlash, "Reading driver status failed with error 0x%X.\n", status);
        return KOP_IO_FAILURE;
    }
    switch (byte) {
        case kBrakFlashDriverIdle:
            return KOP_SUCCESS;
        case kBrakFlashDriverReading:
            return KOP_FLASH_READING_PROCESS_ACTIVE;
        case kBrakFlashDriverWriting:
            return KOP_FLASH_WRITING_PROCESS_ACTIVE;
        case kBrakFlashDriverBusyLow:
        case kBrakFlashDriverBusyHigh:
            return KOP_FLASH_BUSY;
        case kBrakFlashDriverError:
            KopDebugPrint(kBrakFlashLogFlash, "Read/write flash via Base Driver error reported by driver.\n");
            return KOP_FLASHIMAGE_AUTHENTICATION_FAILED;
        default:
            KopDebugPrint(kBrakFlashLogFlash, "Unexpected status returned from driver.\n");
            return KOP_IOCTL_DRIVER_FAILED;
    }
}

// Polls the driver until it is no longer busy. A read or write in progress also counts as success,
// so the result means that the driver accepts further requests, not that it is idle. Other states
// end the wait with their own status.
uint32_t _KopBrakBaseDriverWaitForStatus(KOP_ADAPTER_HANDLE handle, uint32_t timeout_ms, uint32_t interval_us) {
    // With a timeout or interval of 0, or an interval longer than the timeout, not even one poll
    // would fit; the function then succeeds without asking the driver. 4000 ms at 20000 us makes
    // 200 polls.
    if (timeout_ms == 0 || interval_us == 0 || uint64_t{interval_us} > uint64_t{timeout_ms} * 1000) return KOP_SUCCESS;
    const uint64_t polls = uint64_t{timeout_ms} * 1000 / interval_us;
    for (uint64_t poll = 0; poll < polls; ++poll) {
        const uint32_t status = _KopBrakBaseDriverGetUpdateStatus(handle);
        KopDebugPrint(kBrakFlashLogFlash, "Returned status from driver 0x%X.\n", status);
        if (status == KOP_SUCCESS || status == KOP_FLASH_READING_PROCESS_ACTIVE ||
            status == KOP_FLASH_WRITING_PROCESS_ACTIVE) {
            return KOP_SUCCESS;
        }
        if (status != KOP_FLASH_BUSY) return status;
        KopDelayMicroseconds(interval_us);
    }
    return KOP_TIMEOUT_ERROR;
}

// ---- module read, erase and write over the base driver ----

uint32_t _KopBrakBaseDriverReadFlashModule(KOP_ADAPTER_HANDLE handle, uint32_t module, uint32_t offset, uint8_t* buffer,
                                           uint32_t length) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", __func__);
    uint8_t pointer = 0;
    // The pointer lookup also serves as the support check here. Module 39 is turned away by it,
    // since it has no pointer word.
    uint32_t status =
        module == kBrakFlashModuleBank ? KOP_SUCCESS : _KopBrakGetFlashModulePointerOffset(handle, module, &pointer);
    if (status != KOP_SUCCESS) return status;
    uint32_t size = 0;
    status = KopGetFlashModuleSize(handle, module, &size);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kBrakFlashLogFlash, "Error: Can not retrieve module size.\n");
        return status;
    }
    if (buffer == nullptr || offset >= size) return KOP_INVALID_PARAMETER;
    if (size - offset < length) {
        KopDebugPrint(kBrakFlashLogFlash, "Error: Requested Offset+BufferSize overlaps module size.\n");
        return KOP_INVALID_PARAMETER;
    }
    std::memset(buffer, 0xFF, length);
    for (uint32_t done = 0; done < length;) {
        const uint32_t at = offset + done;
        // Split at page boundaries as in BrakFlashReadModulePieces, but each piece waits out a
        // busy driver and no ownership is taken. The buffer was filled with 0xFF, so the part not
        // read after an error looks like erased flash.
        const uint32_t piece = std::min(length - done, kBrakFlashPage - at % kBrakFlashPage);
        status = BrakFlashWhileDriverBusy(
            [&] { return _KopOsSpecBaseDriverReadNvm(handle, pointer, at, buffer + done, piece); });
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kBrakFlashLogFlash, "Error: Can not read Flash Module %d, page %d (offset: %d).\n",
                          static_cast<int>(module), static_cast<int>(at / kBrakFlashPage), static_cast<int>(at));
            return status;
        }
        done += piece;
    }
    return KOP_SUCCESS;
}

// Erases a module's staging area through the driver, with its length given in sectors. The request
// only starts the erase, so the driver is then polled every 100 ms for up to 180 seconds. Module 0
// has no staging area: its fpa stays 38 and the pointer lookup refuses it. All failures return one
// code.
uint32_t _KopBrakBaseDriverEraseFlashModuleFpa(KOP_ADAPTER_HANDLE handle, uint32_t module) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", __func__);
    uint32_t status = KOP_INVALID_PARAMETER;
    uint32_t size = 0;
    uint32_t fpa = kBrakFlashModuleNoFpa;
    uint8_t staging = 0;
    if (!_KopBrakIsFlashModuleSupported(handle, module)) {
        KopDebugPrint(kBrakFlashLogFlash, "Error: Flash Module %d is not supported by this device.\n",
                      static_cast<int>(module));
    } else if (KopGetFlashModuleSize(handle, module, &size) != KOP_SUCCESS) {
        KopDebugPrint(kBrakFlashLogFlash, "Error: Can not retrieve module size.\n");
    } else if (_KopBrakGetFlashModuleFpa(handle, module, &fpa) != KOP_SUCCESS) {
        KopDebugPrint(kBrakFlashLogFlash, "Error: Can not retrieve FPA type for specified module.\n");
    } else if (_KopBrakGetFlashModulePointerOffset(handle, fpa, &staging) != KOP_SUCCESS) {
        KopDebugPrint(kBrakFlashLogFlash, "Error: Can not retrieve module pointer for specified FPA.\n");
    } else {
        status = BrakFlashWhileDriverBusy(
            [&] { return _KopOsSpecBaseDriverEraseNvm(handle, staging, size / kBrakFlashPage); });
        if (status == KOP_SUCCESS) {
            status =
                _KopBrakBaseDriverWaitForStatus(handle, kBrakFlashDriverBusyBudgetMs, kBrakFlashDriverLongIntervalUs);
            if (status != KOP_SUCCESS)
                KopDebugPrint(kBrakFlashLogFlash, "Error: Timeout waiting for erase completion.\n");
        }
    }
    if (status == KOP_SUCCESS) return KOP_SUCCESS;
    KopDebugPrint(kBrakFlashLogFlash, "Error: Can not erase FPA.\n");
    return KOP_FLASH_COULD_NOT_ERASED;
}

// Ends a write sequence that was broken off. The driver is told that the sequence is over by a
// transaction of type last, which here carries a single zero byte at offset 0. If no sequence is
// open, the same request would be a write of its own.
uint32_t _KopBrakBaseDriverCloseNvmWrite(KOP_ADAPTER_HANDLE handle, uint32_t module) {
    uint8_t pointer = 0;
    if (module != kBrakFlashModuleBank) {
        const uint32_t status = _KopBrakGetFlashModulePointerOffset(handle, module, &pointer);
        if (status != KOP_SUCCESS) return status;
    }
    const uint8_t zero = 0;
    return BrakFlashWhileDriverBusy(
        [&] { return _KopOsSpecBaseDriverWrite(handle, KOP_NVM_TRANSACTION_LAST, 0, pointer, 0, &zero, 1); });
}

// Writes a whole module through the driver, one page per request, waiting in between until it
// accepts more. The length has to equal the module size; there is no partial write as in the
// admin-queue road. Module 21 is followed by a firmware restart, and module 14 by reading the
// reset level from the completion descriptor.
uint32_t _KopBrakBaseDriverWriteFlashModule(KOP_ADAPTER_HANDLE handle, uint32_t module, uint8_t preservation,
                                            uint32_t offset, uint8_t* data, uint32_t length) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", __func__);
    constexpr const char* kBrakFlashName = "_KopBrakBaseDriverWriteFlashModule";
    KopBrakFamilyState* state = BrakFlashState(handle);
    uint32_t size = 0;
    uint8_t pointer = 0;
    uint32_t status = KOP_SUCCESS;
    if (state == nullptr || module == kBrakFlashModuleBank || data == nullptr) {
        status = KOP_INVALID_PARAMETER;
    } else if (!_KopBrakIsFlashModuleSupported(handle, module)) {
        KopDebugPrint(kBrakFlashLogFlash, "Error: Flash Module %d is not supported by this device.\n",
                      static_cast<int>(module));
        status = KOP_MODULE_DOES_NOT_SUPPORT_DEVICE;
    } else if (module == kBrakFlashModuleRoUpdate && offset != 0) {
        KopDebugPrint(kBrakFlashLogFlash, "Error: Partial write of RO Update Module to Flash not supported.\n");
        status = KOP_FEATURE_NOT_SUPPORTED_CURRENT_MODE;
    } else if (KopGetFlashModuleSize(handle, module, &size) != KOP_SUCCESS) {
        KopDebugPrint(kBrakFlashLogFlash, "Error: Can not retrieve module size.\n");
        status = KOP_FLASH_DOES_NOT_EXIST;
    } else if (length != size) {
        KopDebugPrint(kBrakFlashLogFlash,
                      "Error: Data buffer wrong size or buffer doesn't exist, buffer address %p buffer size: %X, "
                      "module size %X.\n",
                      static_cast<void*>(data), length, size);
        status = KOP_FLASH_IMAGE_BAD;
    } else if (BrakFlashCommandPointer(handle, module, &pointer) != KOP_SUCCESS) {
        KopDebugPrint(kBrakFlashLogFlash, "Error: Can not get module pointer.\n");
        status = KOP_RESOURCE_UNAVAILABLE;
    }
    if (status != KOP_SUCCESS) {
        BrakFlashLogModuleWriteError(kBrakFlashName, status);
        return status;
    }
    // Only 1 and 2 are passed on to the driver; other values become 0.
    const uint32_t mode = preservation == 1 || preservation == 2 ? preservation : 0;
    const uint32_t pages = length / kBrakFlashPage;
    for (uint32_t page = 0; page < pages; ++page) {
        const uint32_t at = offset + page * kBrakFlashPage;
        // The last page is tested first, so a single page goes out as last. Two pages are sent as
        // first and last, three as first, continue and last. Pages after the first depend on this
        // order, since the driver treats them as one sequence.
        const uint32_t type = page + 1 == pages ? KOP_NVM_TRANSACTION_LAST
                              : page == 0       ? KOP_NVM_TRANSACTION_FIRST
                                                : KOP_NVM_TRANSACTION_CONTINUE;
        KopDebugPrint(kBrakFlashLogFlash, "Write offset: 0x%X, data size %d.\n", at, static_cast<int>(kBrakFlashPage));
        status = BrakFlashWhileDriverBusy([&] {
            return _KopOsSpecBaseDriverWrite(handle, type, mode, pointer, at, data + page * kBrakFlashPage,
                                             kBrakFlashPage);
        });
        if (status != KOP_SUCCESS) {
            // A sequence of several pages is closed; a stand-alone page opened none (a close would be a
            // stand-alone write of its own).
            if (pages > 1) _KopBrakBaseDriverCloseNvmWrite(handle, module);
            KopDebugPrint(kBrakFlashLogFlash, "Error: Can not write Flash module %d, offset: %d.\n",
                          static_cast<int>(module), static_cast<int>(at));
            status = KOP_FLASH_WRITE_FAILED;
            BrakFlashLogModuleWriteError(kBrakFlashName, status);
            return status;
        }
        // The last page is not followed by the short wait of 4 seconds. Its completion can take
        // much longer and is covered by the 180-second wait after the loop.
        if (page + 1 == pages) break;
        status = _KopBrakBaseDriverWaitForStatus(handle, kBrakFlashDriverPageWaitMs, kBrakFlashDriverPageIntervalUs);
        if (status != KOP_SUCCESS) {
            status = status == KOP_TIMEOUT_ERROR ? KOP_TIMEOUT_ERROR : KOP_FLASH_WRITE_FAILED;
            BrakFlashLogModuleWriteError(kBrakFlashName, status);
            return status;
        }
    }
    if (module == kBrakFlashModuleEmp) {
        // The restart is waited for before the driver is asked for its state. If the end of the
        // reset cannot be seen, a fixed 5 seconds are allowed and the work goes on; the status
        // wait below then decides on success.
        if (_KopBrakWaitForEmpReset(handle) != KOP_SUCCESS) {
            KopDelayMilliseconds(kBrakFlashEmpResetFallbackMs);
        } else {
            KopDebugPrint(kBrakFlashLogFlash, "EMP reset is finished.\n");
        }
    }
    KopDebugPrint(kBrakFlashLogFlash, "Waiting for update module %d completion.\n", static_cast<int>(module));
    status = _KopBrakBaseDriverWaitForStatus(handle, kBrakFlashDriverBusyBudgetMs, kBrakFlashDriverLongIntervalUs);
    if (status != KOP_SUCCESS) {
        if (status == KOP_TIMEOUT_ERROR) {
            KopDebugPrint(kBrakFlashLogFlash, "Error: Waiting for completion timeout.\n");
        } else {
            KopDebugPrint(kBrakFlashLogFlash, "Error: Can't finish waiting for completion - error 0x%X occus.\n",
                          status);
            status = KOP_FLASH_WRITE_FAILED;
        }
        // For module 21 a failure at this point means that the adapter did not come back after the
        // restart, so this code replaces both the timeout and the write error.
        if (module == kBrakFlashModuleEmp) status = KOP_ADAPTER_RESET_FAILED;
    }
    if (module == kBrakFlashModuleEmp) {
        brak_hw* hw = &state->Hw;
        // The stored firmware version and the flags derived from it are refreshed even if the wait
        // failed, because the old values belong to the replaced firmware. The capabilities are
        // read again only after success, as this needs a working adapter.
        if (brak_aq_get_fw_ver(hw, &hw->aq.fw_maj_ver, &hw->aq.fw_min_ver, &hw->aq.fw_build, &hw->aq.api_maj_ver,
                               &hw->aq.api_min_ver, nullptr) != BRAK_SUCCESS) {
            KopDebugPrint(kBrakFlashLogFlash, "Failed to fetch firmware version in base driver mode\n");
        }
        brak_aq_set_capability_flags(hw);
        if (status == KOP_SUCCESS) {
            status = _KopBrakDiscoverCapabilities(handle, true);
            if (status != KOP_SUCCESS)
                KopDebugPrint(kBrakFlashLogFlash, "Could not re-discover device capabilities after EMPR.\n");
        }
    }
    if (status == KOP_SUCCESS && module == kBrakFlashModuleNvmBank) {
        // Set to none first, so that a failed descriptor read or another value than 0 or 1 leaves
        // no level from before. Values 0 and 1 become levels 1 and 2, as in
        // _KopBrakWaitForNvmUpdateCompletion.
        state->RequiredResetLevel = BRAK_RESET_LEVEL_NONE;
        uint8_t event[BRAK_AQ_DESC_SIZE] = {};
        uint32_t event_size = sizeof(event);
        status = _KopBrakBaseDriverGetDescriptor(handle, brak_aqc_opc_nvm_update, BRAK_BASE_DRIVER_EVENT, event,
                                                 &event_size);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kBrakFlashLogFlash, "Can't read required reset level.\n");
        } else if (event[kBrakFlashEventResetByte] == 1) {
            state->RequiredResetLevel = 2;
        } else if (event[kBrakFlashEventResetByte] == 0) {
            state->RequiredResetLevel = 1;
        }
    }
    if (status != KOP_SUCCESS) BrakFlashLogModuleWriteError(kBrakFlashName, status);
    return status;
}

uint32_t _KopBrakBaseDriverUpdateFlashModule(KOP_ADAPTER_HANDLE handle, uint32_t module, uint32_t offset, uint8_t* data,
                                             uint32_t length) {
    return _KopBrakBaseDriverUpdateFlashModuleEx(handle, module, offset, data, length, kBrakFlashPreserveFull);
}

// Base-driver counterpart of _KopBrakUpdateFlashModuleEx with the same sequence of prepare, erase,
// write and complete. It does not read the module to merge a part into it, so data has to cover
// the full module. Module 0 skips the erase and is then refused by the write function.
uint32_t _KopBrakBaseDriverUpdateFlashModuleEx(KOP_ADAPTER_HANDLE handle, uint32_t module, uint32_t offset,
                                               uint8_t* data, uint32_t length, uint32_t preservation) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", __func__);
    KopBrakFamilyState* state = BrakFlashState(handle);
    if (state == nullptr) return KOP_INVALID_PARAMETER;
    // Done before the preparation, so that a driver which does not answer this kind of request is
    // noticed while nothing has been changed yet.
    uint32_t status =
        _KopBrakBaseDriverWaitForStatus(handle, kBrakFlashDriverPageWaitMs, kBrakFlashDriverPageIntervalUs);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kBrakFlashLogFlash,
                      "Waiting for driver readiness failed, probably driver is not supporting extended "
                      "communication.\n");
        return status;
    }
    if (module == kBrakFlashModuleNvmBank) state->RequiredResetLevel = BRAK_RESET_LEVEL_NONE;
    status = _KopBrakPrepareUpdate(handle);
    if (status != KOP_SUCCESS) return status;
    if (module != kBrakFlashModuleBank) {
        KopDebugPrint(kBrakFlashLogFlash, "Erasing FPA for module %d.\n", static_cast<int>(module));
        if (_KopBrakBaseDriverEraseFlashModuleFpa(handle, module) != KOP_SUCCESS) status = KOP_FLASH_COULD_NOT_ERASED;
    }
    if (status == KOP_SUCCESS) {
        KopDebugPrint(kBrakFlashLogFlash, "Writing module %d.\n", static_cast<int>(module));
        if (_KopBrakBaseDriverWriteFlashModule(handle, module, static_cast<uint8_t>(preservation), offset, data,
                                               length) != KOP_SUCCESS) {
            status = KOP_FLASH_WRITE_FAILED;
        }
    }
    // Reached whenever the preparation succeeded, whatever the erase and write did, so that each
    // started update is ended. An earlier error takes precedence over one from this step.
    const uint32_t ended = _KopBrakCompleteUpdate(handle);
    if (ended != KOP_SUCCESS) KopDebugPrint(kBrakFlashLogFlash, "Failed to end update step.\n");
    if (status == KOP_SUCCESS) status = ended;
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kBrakFlashLogFlashFail, "%s: Error 0x%X - %s. NVM Module (%d) update failed.\n", __func__, status,
                      KopGetStatusText(status) != nullptr ? KopGetStatusText(status) : "", static_cast<int>(module));
    }
    return status;
}

// Fetches 16 bytes of feature information from the driver. The buffer must have at least that
// room, and *size is set to 16 only on success.
uint32_t _KopBrakBaseDriverGetDriverFeatures(KOP_ADAPTER_HANDLE handle, uint8_t* buffer, uint32_t* size) {
    if (buffer == nullptr || size == nullptr || *size < kBrakFlashFeaturesBytes) return KOP_INVALID_PARAMETER;
    const uint32_t status = BrakFlashWhileDriverBusy([&] {
        return _KopOsSpecBaseDriverRead(handle, KOP_NVM_TRANSACTION_AQ_COMMAND2, kBrakFlashFeaturesModule, 0, buffer,
                                        kBrakFlashFeaturesBytes);
    });
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kBrakFlashLogFlash, "Reading driver status failed with error 0x%X.\n", status);
        return KOP_IO_FAILURE;
    }
    *size = kBrakFlashFeaturesBytes;
    return KOP_SUCCESS;
}

// Returns what the latest update of module 14 stored, on either road. Updates of other modules do
// not change it, so the value is meaningful only after one of module 14 has succeeded.
uint32_t _KopBrakGetRequiredResetLevel(KOP_ADAPTER_HANDLE handle, uint32_t* level) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", __func__);
    KopBrakFamilyState* state = BrakFlashState(handle);
    if (state == nullptr || level == nullptr) return KOP_INVALID_PARAMETER;
    *level = state->RequiredResetLevel;
    return KOP_SUCCESS;
}
