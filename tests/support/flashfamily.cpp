/*
 * Puts an adapter on an emulated host with one flash-carrying test function and replaces its flash
 * slots with functions that drive the device's registers. Open builds the host, opens the adapter,
 * overwrites the slots and fills the flash information block; Close undoes this in reverse. The
 * slot functions and hooks receive only the adapter handle, so they reach the test's record and
 * clock through two file-level variables. SetUp clears the record, so a knob in it can be set
 * before or after Open.
 */
#include "devices/test/testmodel.h"
#include "support/flashfamily.h"

namespace {

constexpr const char* kOsLog = "/var/log/jaqfreebsd.log";
constexpr uint32_t kLogMask = KOP_DEBUG_FLASH | KOP_DEBUG_SDK_FUNCTION | KOP_DEBUG_DIAGNOSTIC_FAILURES;
constexpr uint32_t kAccess = static_cast<uint32_t>(emu::EmuDeviceFlash::kAccess);

FlashFamilyRecord g_record;
// Set by Open and cleared by Close. The ownership functions read virtual time through it, so they
// can run only between the two.
emu::EmuHost* g_host = nullptr;

// A read that stores nothing yields 0.
uint32_t ReadRegister(KOP_ADAPTER_HANDLE handle, uint32_t offset) {
    uint32_t value = 0;
    KopReadMacRegister32(handle, offset, &value);
    return value;
}

// Read-modify-write, because the write enable and the pin request share this register: changing
// one must leave the other as it is.
void ChangeAccess(KOP_ADAPTER_HANDLE handle, uint32_t bits, bool set) {
    uint32_t value = ReadRegister(handle, kAccess);
    KopWriteMacRegister32(handle, kAccess, set ? value | bits : value & ~bits);
}

uint32_t EnableFlashWrites(KOP_ADAPTER_HANDLE handle) {
    ChangeAccess(handle, emu::EmuDeviceFlash::kWindowWriteEnable, true);
    return KOP_SUCCESS;
}

uint32_t DisableFlashWrites(KOP_ADAPTER_HANDLE handle) {
    ChangeAccess(handle, emu::EmuDeviceFlash::kWindowWriteEnable, false);
    return KOP_SUCCESS;
}

// The device's semaphore: 1 asks for reading, 2 for writing, 0 gives back; it reads back what
// software holds.
uint32_t AcquireFlashOwnership(KOP_ADAPTER_HANDLE handle, uint8_t write) {
    // Counted before the failure test, so calls are numbered from 1. With FailAcquireFrom = 3,
    // calls 1 and 2 go through; call 3 and later ones return busy without touching the semaphore.
    int call = ++g_record.AcquireCalls;
    if (g_record.FailAcquireFrom != 0 && call >= g_record.FailAcquireFrom) return KOP_FLASH_BUSY;
    uint32_t kind = write != 0 ? 2 : 1;
    KopWriteMacRegister32(handle, kFlashFamilySemaphore, kind);
    // Only the read-back shows whether the request was granted. A refused request leaves no
    // ownership event.
    if (ReadRegister(handle, kFlashFamilySemaphore) != kind) return KOP_FLASH_BUSY;
    g_record.OwnershipEvents.push_back({g_host->NowNanoseconds(), true, write != 0});
    return KOP_SUCCESS;
}

uint32_t ReleaseFlashOwnership(KOP_ADAPTER_HANDLE handle) {
    KopWriteMacRegister32(handle, kFlashFamilySemaphore, 0);
    g_record.OwnershipEvents.push_back({g_host->NowNanoseconds(), false, false});
    return KOP_SUCCESS;
}

// Pins to the bit-bang registers, then the lines idle: deselected, data-out 0, clock low.
void BeforeFlash(KOP_ADAPTER_HANDLE handle) {
    ++g_record.Befores;
    ChangeAccess(handle, emu::EmuDeviceFlash::kSoftwareRequest, true);
    // Polls for the grant at most ten times, 100 microseconds apart, so the wait is bounded at
    // about 1 ms.
    for (int poll = 0; poll < 10; ++poll) {
        if ((ReadRegister(handle, kAccess) & emu::EmuDeviceFlash::kSoftwareGrant) != 0) break;
        KopDelayMicroseconds(100);
    }
    _KopSerialFlashSetChipSelect(handle, 1);
    _KopSerialFlashSetDataOut(handle, 0);
    _KopSerialFlashLowerClock(handle);
}

void AfterFlash(KOP_ADAPTER_HANDLE handle) {
    ++g_record.Afters;
    ChangeAccess(handle, emu::EmuDeviceFlash::kSoftwareRequest, false);
}

}  // namespace

void FlashAdapterTest::SetUp() {
    _KopResetDebugState();
    KopDisableExternalFlashTable();
    g_record = FlashFamilyRecord{};
}

// Close returns at once if nothing is open, so the global state is reset here as well.
void FlashAdapterTest::TearDown() {
    Close();
    KopDisableExternalFlashTable();
    _KopResetDebugState();
    g_host = nullptr;
}

FlashFamilyRecord& FlashAdapterTest::Record() { return g_record; }

// The address must match the 0:3:0.0 function line in Open, and the cast relies on that line's
// model=test.
emu::EmuTestDeviceModel& FlashAdapterTest::Model() {
    auto* function = H().Component<emu::EmuPciBus>().Find(0, 3, 0, 0);
    return static_cast<emu::EmuTestDeviceModel&>(*function->Model);
}

void FlashAdapterTest::Open(const std::string& flash_keys, bool ownership_slots) {
    char line[256];
    std::snprintf(line, sizeof(line),
                  "function 0:3:0.0 vendor=0x7A4E device=0x%04X model=test bar0=mem32:0x%llX:0x1000 "
                  "bar1=mem32:0x%llX:0x%X flash_semaphore=0x%X driver=brakd ",
                  kTestFamilyDeviceId, static_cast<unsigned long long>(kFlashFamilyRegisters),
                  static_cast<unsigned long long>(kFlashFamilyWindow), kFlashFamilyWindowBarSize,
                  kFlashFamilySemaphore);
    // The format ends in a blank, so the flash keys continue the same function line. They are
    // appended outside the fixed buffer and cannot be cut off by it.
    Host = std::make_unique<TestHost>(std::string(line) + flash_keys + "\n");
    g_host = &H();
    Family = std::make_unique<TestFamilyModule>(kModule);
    // A fatal assertion in a helper only leaves the helper; this macro makes Open stop too, before
    // Handle is used.
    ASSERT_NO_FATAL_FAILURE(OpenTestFamilyAdapter(&Handle, KOP_INIT_FLASH));
    ASSERT_TRUE(Model().Flash) << "the function line names no flash";

    KOP_ADAPTER_FUNCTIONS& slots = Handle->Functions;
    slots.EnableFlashWrites = EnableFlashWrites;
    slots.DisableFlashWrites = DisableFlashWrites;
    if (ownership_slots) {
        slots.AcquireFlashOwnership = AcquireFlashOwnership;
        slots.ReleaseFlashOwnership = ReleaseFlashOwnership;
    }
    slots.ReadFlash8 = KopMemReadFlash8;
    slots.WriteFlash8 = KopMemWriteFlash8;
    slots.WriteStatusRegister = _KopSerialFlashWriteStatusRegister;
    // The chip kind decides the erase routines here and the information block below. A parallel
    // chip keeps the region-erase slot that opening left.
    bool serial = Model().Flash->Spi != nullptr;
    slots.EraseFlashImage = serial ? _KopSerialEraseFlashImage : KopGenericEraseFlashImage;
    if (serial) slots.EraseFlashRegion = _KopSerialEraseFlashRegion;

    KOP_FLASH_INFORMATION& info = Handle->FlashInformation;
    WindowSize = Model().Flash->WindowSize;
    if (WindowSize != 0) {
        ASSERT_EQ(KopMmapAddress(&Window, kFlashFamilyWindow, WindowSize), KOP_SUCCESS);
        info.FlashWindow = Window;
        info.FlashWindowPhysical = kFlashFamilyWindow;
    }
    info.FlashSize = WindowSize;
    if (serial) {
        info.FlashId = KOP_FLASH_ID_GENERIC;  // until identified
        info.FlashControlRegister = static_cast<uint32_t>(emu::EmuDeviceFlash::kSpiControl);
        info.ClockMask = 0x1;
        info.ChipSelectMask = 0x2;
        info.FlashDataRegister = static_cast<uint32_t>(emu::EmuDeviceFlash::kSpiData);
        info.DataOutMask = 0x4;
        info.DataInMask = 0x8;
        // Moves the data-in bit down to bit 0: 0x8 >> 3 = 1.
        info.DataInShift = 3;
        info.BeforeFlash = BeforeFlash;
        info.AfterFlash = AfterFlash;
    } else {
        info.FlashId = Model().Flash->Parallel->Config().Id;
    }
    KopSetDebugPrintMask(kLogMask);
}

// The window and the adapter go first, while the emulated host still exists; Host is destroyed
// last. A second call finds no Host and does nothing.
void FlashAdapterTest::Close() {
    if (!Host) return;
    if (Window != nullptr) KopUnmapAddress(Window, kFlashFamilyWindow, WindowSize);
    Window = nullptr;
    if (Handle != nullptr) KopReleaseAdapter(Handle);
    Handle = nullptr;
    KopExitOs();
    Family.reset();
    _KopResetDebugState();
    g_host = nullptr;
    Host.reset();
}

std::string FlashAdapterTest::Log() {
    _KopResetDebugState();
    std::string text = H().FileContents(kOsLog);
    // Returns only what was added since the last call: with 100 bytes seen and 140 present, the
    // last 40. A file now shorter than the mark is returned whole.
    std::string fresh = LogSeen_ <= text.size() ? text.substr(LogSeen_) : text;
    LogSeen_ = text.size();
    KopSetDebugPrintMask(kLogMask);
    return fresh;
}

bool FlashAdapterTest::PinsReleased() {
    auto it = Model().Registers.find(emu::EmuDeviceFlash::kAccess);
    // A register missing from the map counts as released, just like a clear request bit.
    return it == Model().Registers.end() || (it->second & emu::EmuDeviceFlash::kSoftwareRequest) == 0;
}
