// Generic device functions on an opened test-family adapter: the register value helpers, the
// transmit buffer pool, register access through a configuration-space window, paged PHY access,
// MSI and MSI-X, the serial number, OTP, flash and NVM-module verification, the EEPROM image copy,
// the IPsec defaults and the inline-checked dispatchers. Where a function needs a family answer,
// the test fills the slot with a small family-side implementation.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "devices/test/testmodel.h"
#include "emukopdriver.h"
#include "emupci.h"
#include "freebsd/library/freebsdlibrary_i.h"
#include "kop.h"
#include "support/flashfamily.h"
#include "support/loglines.h"
#include "support/testfamily.h"
#include "support/testhost.h"

namespace kopgeneric_test {

namespace {

constexpr uint32_t kTestModule = 6;
// The trailing space lets Start append further keys. The location 0:3:0.0 has to match the one
// Start opens and Function() looks up, and the vendor and device ids are read back by the
// configuration word test.
constexpr const char* kFunction =
    "function 0:3:0.0 vendor=0x7A4E device=0x0E57 model=test bar0=mem32:0xF0000000:0x10000 driver=brakd ";

// Register access through configuration space: the address register is at dword 0x11 and the data
// register at dword 0x12 (inside the MSI capability at 0x40, whose bits software can write).
constexpr uint32_t kWindowAddressDword = 0x11;
constexpr uint32_t kWindowDataDword = 0x12;
// The flag shares the address register with the register number, so the model masks it off:
// 0x80005B00 means register 0x5B00 with the window enabled.
constexpr uint32_t kWindowEnable = 0x80000000;

// The test device with a CSR window in configuration space: writing a register number with the
// enable flag to the address register shows that register in the data register; writing the data
// register while enabled sets the register.
class CsrWindowModel : public emu::EmuTestDeviceModel {
public:
    // The function is handed to the base class and also kept here, because ConfigWritten pokes the
    // data register of the same function.
    CsrWindowModel(emu::EmuHost& host, emu::EmuPciFunction& function)
        : EmuTestDeviceModel(host, function), Function_(function) {}
    // Receives byte offsets, so dwords 0x11 and 0x12 become 0x44 and 0x48. Writes to other offsets
    // are ignored, as is a data write while the window is disabled.
    void ConfigWritten(uint32_t offset, int /*width*/, uint32_t value) override {
        if (offset == kWindowAddressDword * 4) {
            AddressWrites.push_back(value);
            Address = value;
            if ((value & kWindowEnable) != 0) {
                // The register's value is copied into the data register at this moment. A later
                // change of the register shows only after the address has been written again.
                emu::EmuPciBus::Poke(Function_, kWindowDataDword * 4, 4, Registers[value & ~kWindowEnable]);
            }
        } else if (offset == kWindowDataDword * 4 && (Address & kWindowEnable) != 0) {
            Registers[Address & ~kWindowEnable] = value;
        }
    }
    // Records the address writes in order, including those that clear the enable flag, so a test
    // can check the whole sequence and not just the final state.
    std::vector<uint32_t> AddressWrites;
    uint32_t Address = 0;

private:
    emu::EmuPciFunction& Function_;
};

// Family-side state that the slot functions below work on.
struct FamilySide {
    // The slot functions append one entry per ownership, OTP word or lock operation. Tests compare
    // the list to check the order of operations as well as their results.
    std::vector<std::string> Calls;
    // Flash.
    std::vector<uint8_t> Flash;
    // Offsets at which FlashRead8 fails although they lie inside the flash.
    std::set<uint32_t> FailingFlashReads;
    uint32_t VerifyStartOffset = 0;
    // OTP: 32-bit words, one lock byte per group.
    std::vector<uint32_t> OtpWords;
    // Indexed by byte offset divided by OtpGroupBytes, so with 8-byte groups the offsets 0 to 7
    // share lock 0.
    std::vector<uint8_t> OtpLocks;
    uint32_t OtpGroupBytes = 8;
    // Flash module.
    std::vector<uint8_t> FlashModule;
    // The module as the image file would hold it. VerifyNvmModule compares it with FlashModule,
    // which stands for the content of the device.
    std::vector<uint8_t> ImageModule;
    uint32_t ComboStatus = KOP_SUCCESS;
    // Descriptors free on a queue.
    uint32_t FreeDescriptors = 0;
};
// The slots are plain function pointers without a context argument, so they reach the running
// test's state through this pointer. Start sets it and TearDown clears it; no slot function that
// uses it may run outside that span.
FamilySide* g_family = nullptr;

// Leaves the output untouched when it fails, both for the listed offsets and for those at or past
// the end of the flash.
uint32_t FlashRead8(KOP_ADAPTER_HANDLE, uint32_t offset, uint8_t* value) {
    if (g_family->FailingFlashReads.count(offset) != 0 || offset >= g_family->Flash.size()) {
        return KOP_FLASH_INDEX_BAD_OUT_RANGE;
    }
    *value = g_family->Flash[offset];
    return KOP_SUCCESS;
}
uint32_t FlashSize(KOP_ADAPTER_HANDLE, uint32_t* size) {
    *size = static_cast<uint32_t>(g_family->Flash.size());
    return KOP_SUCCESS;
}
uint32_t FlashAcquire(KOP_ADAPTER_HANDLE, uint8_t write) {
    g_family->Calls.push_back("acquire " + std::to_string(write));
    return KOP_SUCCESS;
}
uint32_t FlashRelease(KOP_ADAPTER_HANDLE) {
    g_family->Calls.push_back("release");
    return KOP_SUCCESS;
}
uint32_t VerifyStart(KOP_ADAPTER_HANDLE, uint8_t*, uint32_t, uint32_t* start) {
    *start = g_family->VerifyStartOffset;
    return KOP_SUCCESS;
}

uint32_t OtpAvailable(KOP_ADAPTER_HANDLE, uint8_t* available) {
    *available = 1;
    return KOP_SUCCESS;
}
// Offsets are in bytes and words are 4 bytes wide. The at() call throws for an offset outside the
// OTP, so a bad offset ends the test visibly.
uint32_t OtpRead32(KOP_ADAPTER_HANDLE, uint32_t offset, uint32_t* value) {
    *value = g_family->OtpWords.at(offset / 4);
    return KOP_SUCCESS;
}
// The word is simply replaced, without the rule that programmed bits stay set. A refusal to clear
// bits must therefore come from the generic code under test.
uint32_t OtpWrite32(KOP_ADAPTER_HANDLE, uint32_t offset, uint32_t value) {
    g_family->Calls.push_back("word " + std::to_string(offset));
    g_family->OtpWords.at(offset / 4) = value;
    return KOP_SUCCESS;
}
uint32_t OtpGetLock(KOP_ADAPTER_HANDLE, uint32_t index, uint8_t* lock) {
    *lock = g_family->OtpLocks.at(index / g_family->OtpGroupBytes);
    return KOP_SUCCESS;
}
// Logs the byte offset it was given and not the group number: offset 7 is logged as "lock 7" and
// sets lock 0.
uint32_t OtpSetLock(KOP_ADAPTER_HANDLE, uint32_t index, uint8_t value) {
    g_family->Calls.push_back("lock " + std::to_string(index));
    g_family->OtpLocks.at(index / g_family->OtpGroupBytes) = value;
    return KOP_SUCCESS;
}

// Module 9 is the one number refused, for the unsupported case of the module test.
bool ModuleSupported(KOP_ADAPTER_HANDLE, uint32_t module) { return module != 9; }
uint32_t ModuleSize(KOP_ADAPTER_HANDLE, uint32_t, uint32_t* size) {
    *size = static_cast<uint32_t>(g_family->FlashModule.size());
    return KOP_SUCCESS;
}
// Hands out a pointer into the fixture's vector, which keeps ownership of the bytes. The data and
// size are set even when ComboStatus reports a failure, so the caller has to look at the status.
uint32_t ModuleFromImage(KOP_ADAPTER_HANDLE, uint32_t, uint8_t*, uint32_t, uint8_t** data, uint32_t* size) {
    *data = g_family->ImageModule.data();
    *size = static_cast<uint32_t>(g_family->ImageModule.size());
    return g_family->ComboStatus;
}
// Copies without a range check; the caller must keep offset plus length within FlashModule.
uint32_t ReadModule(KOP_ADAPTER_HANDLE, uint32_t, uint32_t offset, uint8_t* buffer, uint32_t length) {
    std::copy_n(g_family->FlashModule.begin() + offset, length, buffer);
    return KOP_SUCCESS;
}

uint32_t DescriptorCount(KOP_ADAPTER_HANDLE, uint32_t, uint32_t* count) {
    *count = g_family->FreeDescriptors;
    return KOP_SUCCESS;
}

std::vector<uint8_t> g_progress;
void RecordProgress(uint8_t percent) { g_progress.push_back(percent); }

class GenericTest : public ::testing::Test {
protected:
    // Opens the adapter: driverless with its base driver, or in kernel-support-driver mode.
    void Start(const std::string& keys = "", bool kernel_mode = false, uint32_t flags = 0) {
        // The machine line has to come before the function line in the description, and it is
        // present only in kernel-support-driver mode.
        std::string machine = kernel_mode ? "machine pyx_driver=loaded\n" : "";
        Host = std::make_unique<TestHost>(machine + kFunction + keys + "\n");
        uint32_t os_flags = KOP_INIT_OS_QUIET | (kernel_mode ? KOP_INIT_OS_SKIP_VERSION_CHECK : KOP_INIT_OS_DRIVERLESS);
        ASSERT_EQ(KopInitializeOsEx(os_flags), KOP_SUCCESS);
        // These flags belong to the process and not to the host, so a value left by an earlier
        // start would carry over into this one.
        Global_BaseDriverReadTransactionInProgress = 0;
        Global_BaseDriverWriteTransactionInProgress = 0;
        KOP_DEVICE_LOCATION location{};
        location.Packed = KopMakePackedLocation(0, 3, 0, 0);
        ASSERT_EQ(KopInitializeAdapter(location, nullptr, &Handle, flags), KOP_SUCCESS);
        // Set after the adapter is open. The slots are still the family's own at this point, and
        // tests replace them once Start has returned.
        g_family = &Family;
        g_progress.clear();
    }
    void TearDown() override {
        // A test may have released the adapter or may have stopped before opening it, so the
        // handle is checked before use. The buffers go first because they hang on the adapter.
        if (Handle != nullptr && _KopIsAdapterHandleValid(Handle, __FILE__, __LINE__)) {
            _KopFreeTransmitBuffers(Handle);
            KopReleaseAdapter(Handle);
        }
        g_family = nullptr;
        // The OS layer is shut down while the host still exists, and the host is destroyed
        // afterwards.
        if (Host) KopExitOs();
        Host.reset();
    }

    emu::EmuHost& H() { return Host->host(); }
    emu::EmuPciFunction& Function() { return *H().Component<emu::EmuPciBus>().Find(0, 3, 0, 0); }
    // The cast relies on the model=test key in kFunction. It also holds after WindowTest has
    // attached its own model, as that one derives from the same class.
    emu::EmuTestDeviceModel& Model() { return static_cast<emu::EmuTestDeviceModel&>(*Function().Model); }
    // Counts DMA blocks and leaves out other allocations of the driver. Tests take a count after
    // Start and compare differences, so blocks the adapter itself owns do not matter.
    int DmaBlocks() {
        int count = 0;
        for (const auto& [address, block] : H().Component<emu::EmuKopDriver>().Blocks()) count += block.Dma ? 1 : 0;
        return count;
    }
    std::vector<std::string> LogLines() { return OsLogLines(H()); }

    // Declared before Host, so it is constructed first and destroyed last.
    TestFamilyModule TestModule{kTestModule};
    std::unique_ptr<TestHost> Host;
    KOP_ADAPTER_HANDLE Handle = nullptr;
    FamilySide Family;
};

// ---- register values for the drivers' shared code ----

TEST_F(GenericTest, ReadMacRegisterValue_ValueOnSuccess_ZeroOnEveryFailure) {
    Start();
    // The two registers form one 64-bit value with the low half at the lower address, so 0x40
    // supplies 0x89ABCDEF and 0x44 the upper 0x01234567.
    Model().Registers[0x40] = 0x89ABCDEF;
    Model().Registers[0x44] = 0x01234567;
    EXPECT_EQ(_KopReadMacRegister32Value(Handle, 0x40), 0x89ABCDEFu);
    EXPECT_EQ(_KopReadMacRegister64Value(Handle, 0x40), 0x0123456789ABCDEFull);

    // A failing read gives 0, even when the family wrote something before it failed.
    static auto failing = [](KOP_ADAPTER_HANDLE, uint32_t, uint32_t* value) -> uint32_t {
        *value = 0x5A5A5A5A;
        return KOP_INVALID_MAC_REGISTER;
    };
    EXPECT_EQ(_KopReadMacRegister32Value(Handle, 0x20000), 0u);  // the family refuses the offset
    EXPECT_EQ(_KopReadMacRegister32Value(nullptr, 0x40), 0u);
    // The family's own function is put back before the release at the end of the test, so the
    // adapter is closed with its normal slots.
    auto family_read = Handle->Functions.ReadMacRegister32;
    Handle->Functions.ReadMacRegister32 = failing;
    EXPECT_EQ(_KopReadMacRegister32Value(Handle, 0x40), 0u);
    EXPECT_EQ(_KopReadMacRegister64Value(Handle, 0x40), 0u);
    Handle->Functions.ReadMacRegister32 = nullptr;
    EXPECT_EQ(_KopReadMacRegister32Value(Handle, 0x40), 0u);
    Handle->Functions.ReadMacRegister32 = family_read;
    // A copy of the pointer is kept to show that a handle no longer open also reads as 0. Clearing
    // Handle makes TearDown skip the adapter.
    KOP_ADAPTER_HANDLE released = Handle;
    ASSERT_EQ(KopReleaseAdapter(Handle), KOP_SUCCESS);
    Handle = nullptr;
    EXPECT_EQ(_KopReadMacRegister32Value(released, 0x40), 0u);
}

// The ids at offsets 0 and 2 come from kFunction. The write goes to the PCI command register at
// offset 4 and sets memory space and bus master enable; the check masks the other bits out.
TEST_F(GenericTest, PciConfigWord_ReadsAndWritesTheAdaptersFunction) {
    Start();
    EXPECT_EQ(_KopReadPciConfigWord(Handle, 0), 0x7A4E);
    EXPECT_EQ(_KopReadPciConfigWord(Handle, 2), 0x0E57);
    EXPECT_EQ(_KopWritePciConfigWord(Handle, 4, 0x0006), KOP_SUCCESS);
    EXPECT_EQ(Function().Read(4, 2) & 0x6, 0x6u);
}

// ---- transmit buffer pool ----

TEST_F(GenericTest, TransmitPool_AllocateAcquireReleaseFree) {
    Start("", true);
    // The baseline is taken with the adapter already open, so the difference counts the pool's
    // blocks alone, one per buffer.
    const int blocks = DmaBlocks();
    ASSERT_EQ(_KopAllocateTransmitBuffers(Handle, 10, 2048, 64), KOP_SUCCESS);
    EXPECT_EQ(Handle->TransmitBufferCount, 10u);
    EXPECT_EQ(Handle->TransmitBufferSize, 2048u);
    EXPECT_EQ(DmaBlocks(), blocks + 10);
    for (uint32_t i = 0; i < 10; ++i) {
        const KOP_TRANSMIT_BUFFER& entry = Handle->TransmitBuffers[i];
        ASSERT_NE(entry.Address, nullptr);
        // The requested alignment applies to the physical address, which is the one a device would
        // use. The next check looks at the last byte, 2047, to see that the buffer was cleared to
        // its full size.
        EXPECT_EQ(entry.PhysicalAddress % 64, 0u);
        EXPECT_EQ(static_cast<uint8_t*>(entry.Address)[2047], 0);
    }
    EXPECT_EQ(_KopCountFreeTransmitBuffers(Handle), 10u);

    // Round robin: with entries 3 and 4 in use and the index at 3, entry 5 is taken and the index
    // moves on by one only.
    Handle->TransmitBufferIndex = 3;
    Handle->TransmitBuffers[3].UseCount = 1;
    Handle->TransmitBuffers[4].UseCount = 1;
    EXPECT_EQ(_KopAcquireTransmitBuffer(Handle, 2), 5u);
    EXPECT_EQ(Handle->TransmitBufferIndex, 4u);
    // The owner is stored as the queue number plus 1, so queue 2 appears as 3 and 0 can mean that
    // nobody owns the entry.
    EXPECT_EQ(Handle->TransmitBuffers[5].Owner, 3u);
    // Ten entries less the two marked by hand and the one just acquired.
    EXPECT_EQ(_KopCountFreeTransmitBuffers(Handle), 7u);

    uint32_t index = 5;
    // A reference may be added by the owning queue alone. Entry 5 belongs to queue 2, so queue 1
    // is refused; index 10 is one past the last entry.
    EXPECT_EQ(_KopAddTransmitBufferReference(Handle, 5, 1), KOP_INVALID_PARAMETER);  // another queue's
    EXPECT_EQ(_KopAddTransmitBufferReference(Handle, 10, 2), KOP_INVALID_PARAMETER);
    // Raises the use count to 2, so it takes two releases to free the entry.
    EXPECT_EQ(_KopAddTransmitBufferReference(Handle, 5, 2), KOP_SUCCESS);
    EXPECT_EQ(_KopReleaseTransmitBuffer(Handle, &index, 1), KOP_INVALID_PARAMETER);
    EXPECT_EQ(_KopReleaseTransmitBuffer(Handle, &index, 2), KOP_SUCCESS);
    // A successful release clears the caller's index even though the entry is still in use. The
    // index has to be set to 5 again for the second release.
    EXPECT_EQ(index, KOP_TRANSMIT_BUFFER_NONE);
    EXPECT_EQ(Handle->TransmitBuffers[5].Owner, 3u);  // one reference is left
    index = 5;
    EXPECT_EQ(_KopReleaseTransmitBuffer(Handle, &index, 2), KOP_SUCCESS);
    EXPECT_EQ(Handle->TransmitBuffers[5].Owner, 0u);
    EXPECT_EQ(Handle->TransmitBuffers[5].UseCount, 0u);

    // Releasing an entry whose count is already 0 changes nothing.
    Handle->TransmitBuffers[6].Owner = 3;
    index = 6;
    EXPECT_EQ(_KopReleaseTransmitBuffer(Handle, &index, 2), KOP_SUCCESS);
    // The index keeps its value here, unlike after a release that counted down, while the status
    // is success in both cases.
    EXPECT_EQ(index, 6u);

    // The reset frees every entry, including 3 and 4, whose counts were set by hand and have no
    // owner to release them.
    EXPECT_EQ(_KopResetTransmitBuffers(Handle), KOP_SUCCESS);
    EXPECT_EQ(_KopCountFreeTransmitBuffers(Handle), 10u);
    EXPECT_EQ(_KopFreeTransmitBuffers(Handle), KOP_SUCCESS);
    EXPECT_EQ(DmaBlocks(), blocks);
    EXPECT_EQ(Handle->TransmitBuffers, nullptr);
    // With no pool the reset reports that a start is required, while acquiring simply finds no
    // buffer. Neither may touch the null array.
    EXPECT_EQ(_KopResetTransmitBuffers(Handle), KOP_ADAPTER_START_REQUIRED_OPERATION);
    EXPECT_EQ(_KopAcquireTransmitBuffer(Handle, 0), KOP_TRANSMIT_BUFFER_NONE);
}

// Acquired buffers are not given back here, so the third request on a pool of two finds both in
// use. The answer is KOP_TRANSMIT_BUFFER_NONE and not a status code.
TEST_F(GenericTest, TransmitPool_AllTaken_AcquireAnswersNone) {
    Start("", true);
    ASSERT_EQ(_KopAllocateTransmitBuffers(Handle, 2, 256, 16), KOP_SUCCESS);
    EXPECT_EQ(_KopAcquireTransmitBuffer(Handle, 0), 0u);
    EXPECT_EQ(_KopAcquireTransmitBuffer(Handle, 0), 1u);
    EXPECT_EQ(_KopAcquireTransmitBuffer(Handle, 0), KOP_TRANSMIT_BUFFER_NONE);
}

TEST_F(GenericTest, TransmitPool_AllocationFailsPartway_KeepsEightOrMoreElseNone) {
    // Eight is the smallest pool worth keeping. Of twelve requested buffers, eight obtained give a
    // working pool with a status of its own, while seven are all freed again and leave a count of
    // 0.
    struct Case {
        uint32_t Available;
        uint32_t Status;
        uint32_t Count;
    };
    for (const Case& c :
         {Case{8, KOP_RESOURCE_ALLOCATION_SUCCEEDED_BUT_ALLOCATED, 8}, Case{7, KOP_RESOURCE_ALLOCATION_FAILED, 0}}) {
        SCOPED_TRACE(c.Available);
        Start("", true);
        const int blocks = DmaBlocks();
        // Only `Available` entries of the platform's DMA table are left free.
        std::vector<KOP_DMA_BLOCK*> taken;
        uint32_t left = 0;
        // Leaves the first free entries up to the limit and marks the rest as used. The marked
        // ones are remembered, because entries that were already in use must not be released
        // later.
        for (auto& entry : Global_OsVariables.DmaBlocks) {
            if (entry.InUse != 0) continue;
            if (left < c.Available) {
                ++left;
            } else {
                entry.InUse = 1;
                taken.push_back(&entry);
            }
        }
        EXPECT_EQ(_KopAllocateTransmitBuffers(Handle, 12, 512, 16), c.Status);
        // The marks are removed before the pool is freed, so the table holds real allocations
        // again and no false ones remain for the next case.
        for (auto* entry : taken) entry->InUse = 0;
        EXPECT_EQ(Handle->TransmitBufferCount, c.Count);
        // The requested size is recorded in both cases, even when no buffer was kept.
        EXPECT_EQ(Handle->TransmitBufferSize, 512u);
        EXPECT_EQ(DmaBlocks(), blocks + static_cast<int>(c.Count));
        EXPECT_EQ(Handle->TransmitBuffers == nullptr, c.Count == 0);
        _KopFreeTransmitBuffers(Handle);
        EXPECT_EQ(DmaBlocks(), blocks);
        // Start runs once per case, so each pass closes the adapter, the OS layer and the host
        // itself. With Handle and Host empty, TearDown has nothing left to do for them.
        KopReleaseAdapter(Handle);
        Handle = nullptr;
        KopExitOs();
        Host.reset();
    }
}

TEST_F(GenericTest, TransmitResourceCount_SmallerOfFreeDescriptorsAndFreeBuffers_HandleChecked) {
    Start("", true);
    uint32_t count = 0;
    // The slot is still empty at this point, so the answer is that the operation is not
    // implemented, before any pool exists.
    EXPECT_EQ(_KopGetTransmitResourceCountOnQueue(Handle, 0, &count), KOP_NOT_IMPLEMENTED);
    Handle->Functions.GetTransmitDescriptorCountOnQueue = DescriptorCount;
    ASSERT_EQ(_KopAllocateTransmitBuffers(Handle, 4, 256, 16), KOP_SUCCESS);
    // Nine descriptors against four buffers gives 4; with two descriptors the answer becomes 2.
    // Either resource can be the limit.
    Family.FreeDescriptors = 9;
    EXPECT_EQ(_KopGetTransmitResourceCountOnQueue(Handle, 0, &count), KOP_SUCCESS);
    EXPECT_EQ(count, 4u);
    Family.FreeDescriptors = 2;
    EXPECT_EQ(_KopGetTransmitResourceCountOnQueue(Handle, 0, &count), KOP_SUCCESS);
    EXPECT_EQ(count, 2u);
    // Only an opened adapter's pool is read.
    KOP_ADAPTER_STRUCTURE stray{};
    EXPECT_EQ(_KopGetTransmitResourceCountOnQueue(&stray, 0, &count), KOP_ADAPTER_HANDLE_INVALID);
    EXPECT_EQ(_KopGetTransmitResourceCountOnQueue(nullptr, 0, &count), KOP_ADAPTER_HANDLE_INVALID);
    EXPECT_EQ(_KopGetTransmitResourceCountOnQueue(Handle, 0, nullptr), KOP_INVALID_PARAMETER);
}

// ---- descriptors ----

TEST_F(GenericTest, Descriptors_MappedRingIsUsedInPlace_OtherwiseCopied16Or32Bytes) {
    Start("", true);
    // An unmapped ring is kernel memory: a DMA block, addressed by its kernel address.
    uint64_t physical = 0;
    void* block = _KopAllocateDeviceDmaMemoryOs(Handle, 64, 16, &physical);
    ASSERT_NE(block, nullptr);
    uint8_t* ring = nullptr;
    // The allocation returns a user address, while the unmapped path needs the kernel address. The
    // physical address is what both have in common, so it is used to find the block. The loop's
    // own block hides the outer variable, which is still needed for the final free.
    for (const auto& [kernel, block] : H().Component<emu::EmuKopDriver>().Blocks()) {
        if (block.Physical == physical) ring = reinterpret_cast<uint8_t*>(kernel);
    }
    ASSERT_NE(ring, nullptr);
    for (int i = 0; i < 32; ++i) ring[i] = static_cast<uint8_t>(i + 1);

    uint8_t local[32] = {};
    // A mapped ring is returned as it is and nothing is copied to the local buffer.
    EXPECT_EQ(_KopReadDescriptorFromDevice(ring, local, 0, true), ring);
    // The third argument decides the descriptor's size: 3 copies 16 bytes and 4 copies 32. After
    // the first copy local[16] must still be 0.
    EXPECT_EQ(_KopReadDescriptorFromDevice(ring, local, 3, false), local);
    EXPECT_EQ(local[15], 16);
    EXPECT_EQ(local[16], 0);
    EXPECT_EQ(_KopReadDescriptorFromDevice(ring, local, 4, false), local);
    EXPECT_EQ(local[31], 32);

    uint8_t source[32];
    std::fill(std::begin(source), std::end(source), 0xEE);
    // On a mapped ring the write does nothing, because the descriptor was already changed in
    // place. The first byte therefore keeps its value 1.
    _KopWriteDescriptorToDevice(ring, source, 0, true);
    EXPECT_EQ(ring[0], 1);
    _KopWriteDescriptorToDevice(ring, source, 1, false);
    EXPECT_EQ(ring[15], 0xEE);
    // Byte 16 still holds its first value, 17, which shows that the short descriptor did not run
    // into the second half. The longer one below does reach byte 31.
    EXPECT_EQ(ring[16], 17);
    _KopWriteDescriptorToDevice(ring, source, 7, false);
    EXPECT_EQ(ring[31], 0xEE);
    // The free takes the address that the allocation returned and not the kernel address in ring.
    _KopFreeDeviceDmaMemoryOs(Handle, block);
}

TEST_F(GenericTest, PrintDescriptor_TwoWordsPerLine) {
    Start();
    const uint32_t words[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // The lines are written under this debug mask, so it has to be set before printing.
    KopSetDebugPrintMask(KOP_DEBUG_TXRX_LOOPING);
    // Type 0 prints the first four words on two lines; type 5 prints all eight on four lines, with
    // other labels. The expected text holds the labels exactly as they are printed.
    _KopPrintDescriptor(words, 0);
    _KopPrintDescriptor(words, 5);
    EXPECT_EQ(LogLines(), (std::vector<std::string>{
                              " LowPart.LowDword:\t00000001 LowPart.HighDword:\t00000002",
                              " HighPart.LowDword:\t00000003 HighPart.HighDword:\t00000004",
                              " PartOne.LowDword:\t00000001 LowPart.HighDword:\t00000002",
                              " PartTwo.LowDword:\t00000003 HighPart.HighDword:\t00000004",
                              " PartThree.LowDword:\t00000005 PartThree.HighDword:\t00000006",
                              " PartFour.LowDword:\t00000007 PartFour.HighDword:\t00000008",
                          }));
}

// ---- register access through configuration space ----

class WindowTest : public GenericTest {
protected:
    void StartWindow(const std::string& keys = "") {
        Start("caps=msi " + keys);
        auto& bus = H().Component<emu::EmuPciBus>();
        // The model is replaced after the adapter has been opened, so the address writes it
        // records come from the window accesses of the test and not from the opening.
        bus.AttachModel(Function(), std::make_unique<CsrWindowModel>(H(), Function()));
        // The lock and the three window fields are set here by hand. The accesses need all of
        // them, and an Enable of 0 counts as not configured.
        KopInitializeSpinLock(&Handle->ConfigRegisterWindow.Lock);
        Handle->ConfigRegisterWindow.AddressIndex = kWindowAddressDword;
        Handle->ConfigRegisterWindow.DataIndex = kWindowDataDword;
        Handle->ConfigRegisterWindow.Enable = kWindowEnable;
    }
    void TearDown() override {
        // The lock lives inside the adapter structure, so it has to be taken down before the base
        // class releases the adapter.
        if (Handle != nullptr) KopUninitializeSpinLock(&Handle->ConfigRegisterWindow.Lock);
        GenericTest::TearDown();
    }
    // Valid only after StartWindow, which attaches this model; before that the function still has
    // the plain test model.
    CsrWindowModel& Window() { return static_cast<CsrWindowModel&>(*Function().Model); }
};

TEST_F(WindowTest, ReadAndWrite_SetAddressWithEnable_DataThenClearTheEnable) {
    StartWindow();
    Window().Registers[0x5B00] = 0xCAFEF00D;
    uint32_t value = 0;
    EXPECT_EQ(_KopGenericReadMacRegister32Pci(Handle, 0x5B00, &value), KOP_SUCCESS);
    EXPECT_EQ(value, 0xCAFEF00Du);
    // The read writes the address twice, first with the enable flag and then without it. Leaving
    // the flag set would let a later write to the data register change a CSR.
    EXPECT_EQ(Window().AddressWrites, (std::vector<uint32_t>{0x80005B00, 0x00005B00}));

    EXPECT_EQ(_KopGenericWriteMacRegister32Pci(Handle, 0x5B04, 0x12345678), KOP_SUCCESS);
    EXPECT_EQ(Window().Registers[0x5B04], 0x12345678u);
    // The write path closes the window as well. The register value above shows that the data was
    // written while the window was still enabled.
    EXPECT_EQ(Window().Address & kWindowEnable, 0u);
}

TEST_F(WindowTest, NotConfigured_Returns1WithItsLine) {
    StartWindow();
    Handle->ConfigRegisterWindow.Enable = 0;
    KopSetDebugPrintMask(KOP_DEBUG_MAC_READS | KOP_DEBUG_MAC_WRITES);
    uint32_t value = 0;
    EXPECT_EQ(_KopGenericReadMacRegister32Pci(Handle, 0x10, &value), KOP_INVALID_PARAMETER);
    EXPECT_EQ(_KopGenericWriteMacRegister32Pci(Handle, 0x10, 1), KOP_INVALID_PARAMETER);
    // An unconfigured window is refused before configuration space is touched, and the read and
    // the write each log one line.
    EXPECT_TRUE(Window().AddressWrites.empty());
    EXPECT_EQ(LogLines(), (std::vector<std::string>{"Improper PCI I/O registers configuration",
                                                    "Improper PCI I/O registers configuration"}));
}

TEST_F(WindowTest, FailingConfigurationWrite_LoggedAndReturned_LockGivenBack) {
    StartWindow();
    // Every configuration write fails from here on, so the access stops at its first step, setting
    // the address.
    Function().ConfigWriteFault = emu::EmuFaultAlways();
    KopSetDebugPrintMask(KOP_DEBUG_MAC_READS);
    uint32_t value = 0;
    const uint32_t status = _KopGenericReadMacRegister32Pci(Handle, 0x20, &value);
    EXPECT_NE(status, KOP_SUCCESS);
    std::vector<std::string> lines = LogLines();
    // One line is expected although the fault affects all configuration writes. Only the beginning
    // of that line is compared, so the rest of its text may vary.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("Setting address for the CSR register #00000020 failed", 0), 0u);
    // The window lock was given back: the next access works.
    Function().ConfigWriteFault = emu::EmuFaultOff();
    Window().Registers[0x20] = 7;
    EXPECT_EQ(_KopGenericReadMacRegister32Pci(Handle, 0x20, &value), KOP_SUCCESS);
    EXPECT_EQ(value, 7u);
}

// ---- paged PHY access ----

TEST_F(GenericTest, PagedPhyAccess_PageShiftedBy5KeptTo16BitsOrRegisterLow5Bits) {
    Start();
    // Static because the lambdas below have to convert to plain function pointers and so cannot
    // capture. It is cleared first because it outlives a single run of the test.
    static std::vector<uint32_t> addresses;
    addresses.clear();
    Handle->Functions.ReadPhyRegister16 = [](KOP_ADAPTER_HANDLE, uint32_t reg, uint16_t* value) -> uint32_t {
        addresses.push_back(reg);
        *value = 0x1234;
        return KOP_SUCCESS;
    };
    Handle->Functions.WritePhyRegister16 = [](KOP_ADAPTER_HANDLE, uint32_t reg, uint16_t) -> uint32_t {
        addresses.push_back(reg);
        return KOP_SUCCESS;
    };
    uint16_t value = 0;
    // Page 3 shifted by 5 is 0x60, and register 0x25 keeps its low five bits, 5, so the slot sees
    // address 0x65.
    EXPECT_EQ(_KopGenericReadPhyRegister16Ex(Handle, 3, 0x25, &value), KOP_SUCCESS);
    EXPECT_EQ(value, 0x1234);
    // Page 0x801 shifted by 5 is 0x10020. Cut to 16 bits it becomes 0x20, and with register 0x1F
    // the address is 0x3F.
    EXPECT_EQ(_KopGenericWritePhyRegister16Ex(Handle, 0x801, 0x1F, 0), KOP_SUCCESS);
    EXPECT_EQ(addresses, (std::vector<uint32_t>{3 << 5 | 5, 0x20 | 0x1F}));
}

// ---- MSI, MSI-X, serial number ----

TEST_F(GenericTest, MsiAndMsiXCapabilities_FoundInTheCapabilityList) {
    Start("caps=pm,msi,msix bar4=mem64:0x2F0000000:0x4000");
    Handle->Functions.GetAdapterMsiXInterruptMask = [](KOP_ADAPTER_HANDLE) -> uint32_t { return 0x3FF; };
    // The MSI-X capability follows pm (0x40, 8 bytes) and msi (0x48, 24 bytes): at 0x60. Its table
    // is in BAR 4 at 0x2000.
    emu::EmuPciBus::Poke(Function(), 0x64, 4, 0x00002004);

    uint32_t offset = 0;
    uint8_t present = 0;
    EXPECT_EQ(_KopGenericGetMsiCapabilities(Handle, &offset, &present), KOP_SUCCESS);
    EXPECT_EQ(present, 1);
    EXPECT_EQ(offset, 0x48u);

    uint32_t mask = 0, table_offset = 1, capability = 0;
    uint64_t bar = 0;
    EXPECT_EQ(_KopGenericGetMsiXCapabilities(Handle, &mask, &bar, &table_offset, &capability, &present), KOP_SUCCESS);
    EXPECT_EQ(present, 1);
    EXPECT_EQ(capability, 0x60u);
    // The table register holds 0x2004: the low three bits select BAR 4 and the rest is the offset
    // 0x2000 within it.
    EXPECT_EQ(table_offset, 0x2000u);
    EXPECT_EQ(bar & ~0xFull, 0x2F0000000ull);  // the 64-bit BAR with its type bits
    // Bits 1 and 2 of a memory BAR give its type, and the value 4 marks a 64-bit one, so the upper
    // half had to come from the next BAR register.
    EXPECT_EQ(bar & 0x6, 0x4u);
    EXPECT_EQ(mask, 0x3FFu);
}

TEST_F(GenericTest, MsiAndMsiXCapabilities_Absent_NotPresentZeroTable) {
    Start("caps=pcie");
    // The outputs start with values other than the expected ones, so the zeros checked below must
    // have been written by the calls. A missing capability is a success with present set to 0.
    uint32_t offset = 0, mask = 0, table_offset = 7, capability = 0;
    uint64_t bar = 7;
    uint8_t present = 1;
    EXPECT_EQ(_KopGenericGetMsiCapabilities(Handle, &offset, &present), KOP_SUCCESS);
    EXPECT_EQ(present, 0);
    present = 1;
    EXPECT_EQ(_KopGenericGetMsiXCapabilities(Handle, &mask, &bar, &table_offset, &capability, &present), KOP_SUCCESS);
    EXPECT_EQ(present, 0);
    EXPECT_EQ(bar, 0u);
    EXPECT_EQ(table_offset, 0u);
}

TEST_F(GenericTest, MsixTableWords_NeedTheMappedTable) {
    Start();
    uint32_t value = 0;
    // Until the table is mapped both directions are refused with the same status.
    EXPECT_EQ(_KopGenericReadMsixMemory32(Handle, 2, &value, 8), KOP_FEATURE_NOT_ENABLED_HW);
    EXPECT_EQ(_KopGenericWriteMsixMemory32(Handle, 2, 1, 8), KOP_FEATURE_NOT_ENABLED_HW);
    // The table lies in the register window at 0x800.
    Handle->MsixTable = Handle->RegisterWindow + 0x800;
    // Index 2 and byte offset 8 name the same 32-bit word, which lies at 0x800 + 8 in the register
    // window. The write to index 3 lands at 0x80C in the same way.
    Model().Registers[0x808] = 0xFEE00000;
    EXPECT_EQ(_KopGenericReadMsixMemory32(Handle, 2, &value, 8), KOP_SUCCESS);
    EXPECT_EQ(value, 0xFEE00000u);
    EXPECT_EQ(_KopGenericWriteMsixMemory32(Handle, 3, 0x4021, 12), KOP_SUCCESS);
    EXPECT_EQ(Model().Registers[0x80C], 0x4021u);
}

TEST_F(GenericTest, SerialNumber_FromTheCapabilityAt140) {
    Start();
    // The low 16 bits of the header are the capability id, here 3. The two dwords behind it hold
    // the serial number, low half first.
    emu::EmuPciBus::Poke(Function(), 0x140, 4, 0x00010003);
    emu::EmuPciBus::Poke(Function(), 0x144, 4, 0x89ABCDEF);
    emu::EmuPciBus::Poke(Function(), 0x148, 4, 0x01234567);
    uint64_t serial = 0;
    EXPECT_EQ(_KopGenericReadSerialNumber(Handle, &serial), KOP_SUCCESS);
    EXPECT_EQ(serial, 0x0123456789ABCDEFull);

    // The header now carries id 1 while the number behind it is unchanged, so the refusal rests on
    // the id alone.
    emu::EmuPciBus::Poke(Function(), 0x140, 4, 0x00010001);
    KopSetDebugPrintMask(KOP_DEBUG_DIAGNOSTIC_FAILURES);
    EXPECT_EQ(_KopGenericReadSerialNumber(Handle, &serial), KOP_PCI_CAPABILITY_NOT_FOUND);
    EXPECT_EQ(LogLines(), (std::vector<std::string>{"Incorrect capability ID for Serial Number"}));
}

// ---- OTP ----

class OtpTest : public GenericTest {
protected:
    // 16 words of 4 bytes, two words per lock bit (8-byte groups).
    void StartOtp(uint8_t word_size = 4, uint8_t words_per_lock_bit = 2) {
        Start();
        Handle->OtpInformation.WordSize = word_size;
        // The count stays at 16 words whatever the word size, so the default gives 64 bytes and a
        // word size of 2 gives 32.
        Handle->OtpInformation.WordCount = 16;
        Handle->OtpInformation.WordsPerLockBit = words_per_lock_bit;
        Family.OtpWords.assign(16, 0);
        Family.OtpLocks.assign(8, 0);
        Family.OtpGroupBytes = 8;
        // The generic OTP functions and the family's small ones are installed side by side. The
        // dispatchers reach the generic functions through these slots, and those in turn use the
        // word and lock functions of the family.
        auto& f = Handle->Functions;
        f.IsOtpAvailable = OtpAvailable;
        f.ReadOtp32 = OtpRead32;
        f.WriteOtp32 = OtpWrite32;
        f.GetOtpLockBit = OtpGetLock;
        f.SetOtpLockBit = OtpSetLock;
        f.GetOtpSize = _KopGetOtpSize;
        f.ReadOtp = _KopReadOtp;
        f.WriteOtp = _KopWriteOtp;
        f.GetAvailableOtpSize = _KopGetAvailableOtpSize;
    }
};

TEST_F(OtpTest, ReadOtp_BytesLeastSignificantFirst_OneLockBitPerGroup) {
    StartOtp();
    // Word 0 is 0x03020100 and word 1 is 0x07060504, so with the low byte first each byte of the
    // OTP equals its own offset.
    for (uint32_t i = 0; i < 16; ++i) Family.OtpWords[i] = 0x03020100u + i * 0x04040404u;
    Family.OtpLocks[1] = 1;
    uint32_t size = 0;
    EXPECT_EQ(KopGetOtpSize(Handle, &size), KOP_SUCCESS);
    EXPECT_EQ(size, 64u);
    // The lock buffer is filled with 0xEE so that an entry the function skipped would differ from
    // both 0 and 1.
    std::vector<uint8_t> data(64), locks(8, 0xEE);
    uint32_t length = 64, lock_length = 8;
    EXPECT_EQ(KopReadOtp(Handle, data.data(), &length, locks.data(), &lock_length), KOP_SUCCESS);
    EXPECT_EQ(length, 64u);
    EXPECT_EQ(lock_length, 8u);
    for (uint32_t i = 0; i < 64; ++i) ASSERT_EQ(data[i], i) << i;
    EXPECT_EQ(locks, (std::vector<uint8_t>{0, 1, 0, 0, 0, 0, 0, 0}));
}

TEST_F(OtpTest, ReadOtp_BytesDoneIsOnlyAnOutput_LockBufferRoomStillBoundsTheLockBits) {
    StartOtp();
    for (uint32_t i = 0; i < 16; ++i) Family.OtpWords[i] = 0x03020100u + i * 0x04040404u;
    std::vector<uint8_t> data(64);
    uint32_t done = 0;  // whatever the caller's count held before
    EXPECT_EQ(_KopReadOtp(Handle, data.data(), &done, nullptr, nullptr), KOP_SUCCESS);
    EXPECT_EQ(done, 64u);
    for (uint32_t i = 0; i < 64; ++i) ASSERT_EQ(data[i], i) << i;

    // Eight lock groups, room for three lock bits: the fourth is not written past the buffer.
    auto locks = std::make_unique<uint8_t[]>(3);
    uint32_t lock_length = 3;
    // The array has exactly three elements, so a fourth write would leave the allocation. The
    // length then reports the three lock bits that were stored.
    EXPECT_EQ(_KopReadOtp(Handle, data.data(), &done, locks.get(), &lock_length), KOP_NOT_ENOUGH_SPACE);
    EXPECT_EQ(lock_length, 3u);
}

TEST_F(OtpTest, ReadOtp_WordSizeOtherThan4_StopsAtByte0) {
    StartOtp(2);
    std::vector<uint8_t> data(32);
    uint32_t length = 32;
    EXPECT_EQ(KopReadOtp(Handle, data.data(), &length, nullptr, nullptr), KOP_FEATURE_NOT_ENABLED_HW);
    // The count is set to 0 although the caller passed 32, so a caller can see that nothing was
    // read.
    EXPECT_EQ(length, 0u);
}

TEST_F(OtpTest, ReadOtp_NoLockGroupInTheGeometry_RefusesLockBitsInsteadOfDividingByZero) {
    // Zero words per lock bit means there is no group size to divide by. Everything that needs
    // lock groups is refused, and the available size is set to 0 rather than left at 7.
    StartOtp(4, 0);
    std::vector<uint8_t> data(64), locks(64);
    uint32_t length = 64, lock_length = 64;
    EXPECT_EQ(_KopReadOtp(Handle, data.data(), &length, locks.data(), &lock_length), KOP_FEATURE_NOT_ENABLED_HW);
    uint32_t available = 7;
    EXPECT_EQ(_KopGetAvailableOtpSize(Handle, &available), KOP_FEATURE_NOT_ENABLED_HW);
    EXPECT_EQ(available, 0u);
    // Without lock bits the data is read.
    EXPECT_EQ(_KopReadOtp(Handle, data.data(), &length, nullptr, nullptr), KOP_SUCCESS);
    EXPECT_EQ(length, 64u);
}

TEST_F(OtpTest, WriteOtp_WordsAtTheirFourthByte_LockBitsAtTheLastByteOfTheirGroup) {
    StartOtp();
    // Sixteen bytes cover two of the eight groups, so the lock count goes in as 8, the room in the
    // buffer, and comes back as 2.
    std::vector<uint8_t> data(16);
    for (uint32_t i = 0; i < 16; ++i) data[i] = static_cast<uint8_t>(0x10 + i);
    uint8_t locks[8] = {1, 1};  // the lock buffer holds one value per group of the OTP
    uint32_t length = 16, lock_length = 8;
    EXPECT_EQ(KopWriteOtp(Handle, data.data(), &length, locks, &lock_length), KOP_SUCCESS);
    EXPECT_EQ(length, 16u);
    EXPECT_EQ(lock_length, 2u);
    // A word is written once its fourth byte has been collected, and a group is locked after its
    // last byte, 7 or 15. Both words of a group are thus programmed before its lock is set.
    EXPECT_EQ(Family.Calls, (std::vector<std::string>{"word 0", "word 4", "lock 7", "word 8", "word 12", "lock 15"}));
    EXPECT_EQ(Family.OtpWords[1], 0x17161514u);
}

TEST_F(OtpTest, WriteOtp_WordThatSetsAndClearsBits_RefusedAndTheProgrammedWordKept) {
    StartOtp();
    // Going from 0x1F to 0x2F would have to clear 0x10, which programmed OTP cannot do. The whole
    // word is refused, including the new bit 0x20.
    Family.OtpWords[1] = 0x0000001F;
    // Word 0 only sets bits; word 1 sets bit 5 but would clear the programmed bit 4.
    uint8_t data[8] = {0x01, 0, 0, 0, 0x2F, 0, 0, 0};
    uint32_t length = 8;
    EXPECT_EQ(KopWriteOtp(Handle, data, &length, nullptr, nullptr), KOP_OTP_CANT_UPDATED);
    // The count covers the bytes that were really programmed, which is word 0. The call list
    // confirms that no write of the second word was attempted.
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(Family.OtpWords[0], 0x01u);
    EXPECT_EQ(Family.OtpWords[1], 0x1Fu);
    EXPECT_EQ(Family.Calls, (std::vector<std::string>{"word 0"}));
}

TEST_F(OtpTest, AvailableOtpSize_FirstRunOfEmptyWordsInUnlockedGroups) {
    StartOtp();
    // Group 0 (words 0-1) locked, group 1: word 2 used, word 3 empty; group 2 empty; group 3 locked.
    Family.OtpLocks[0] = 1;
    Family.OtpLocks[3] = 1;
    // A single set bit makes word 2 count as used. The run can then begin only at word 3, in the
    // middle of a group.
    Family.OtpWords[2] = 0x00010000;
    uint32_t size = 0;
    EXPECT_EQ(KopGetAvailableOtpSize(Handle, &size), KOP_SUCCESS);
    EXPECT_EQ(size, 12u);  // word 3 and the two words of group 2

    // The last 16 bytes are never counted.
    std::fill(Family.OtpLocks.begin(), Family.OtpLocks.end(), 0);
    std::fill(Family.OtpWords.begin(), Family.OtpWords.end(), 0);
    EXPECT_EQ(KopGetAvailableOtpSize(Handle, &size), KOP_SUCCESS);
    // All 64 bytes are empty and unlocked, so 64 - 16 leaves 48.
    EXPECT_EQ(size, 48u);
}

// ---- flash and NVM-module verification ----

class VerifyTest : public GenericTest {
protected:
    void StartFlash(uint32_t size) {
        Start();
        Family.Flash.resize(size);
        // Neighbouring bytes differ by 13, so a comparison that is off by one byte fails at once.
        // The pattern repeats after 256 bytes.
        for (uint32_t i = 0; i < size; ++i) Family.Flash[i] = static_cast<uint8_t>(i * 13 + 5);
        Handle->FlashInformation.FlashId = 0x1234;
        Handle->FlashInformation.SerialFlashSize = size;
        // Reading, size and ownership go through the family-side functions, so a test can make
        // single offsets fail and see when ownership is taken and given back.
        auto& f = Handle->Functions;
        f.ReadFlash8 = FlashRead8;
        f.GetFlashSize = FlashSize;
        f.AcquireFlashOwnership = FlashAcquire;
        f.ReleaseFlashOwnership = FlashRelease;
    }
};

TEST_F(VerifyTest, VerifyFlash_EqualImage_ProgressEvery1000BytesAnd100_OwnershipAround) {
    StartFlash(2500);
    std::vector<uint8_t> image = Family.Flash;
    uint32_t mismatch = 0xFFFF;
    EXPECT_EQ(_KopVerifyFlash(Handle, 0, image.data(), 2500, &mismatch, RecordProgress), KOP_SUCCESS);
    // The reports come at offsets 0, 1000 and 2000 of 2500, which are 0, 40 and 80 percent, and
    // the final 100 follows after the last byte. The mismatch output keeps its old value on
    // success.
    EXPECT_EQ(g_progress, (std::vector<uint8_t>{0, 40, 80, 100}));
    EXPECT_EQ(Family.Calls, (std::vector<std::string>{"acquire 0", "release"}));
    EXPECT_EQ(mismatch, 0xFFFFu);
}

TEST_F(VerifyTest, VerifyFlash_Failures) {
    StartFlash(256);
    std::vector<uint8_t> image = Family.Flash;
    uint32_t mismatch = 0;
    image[77] ^= 0xFF;
    EXPECT_EQ(_KopVerifyFlash(Handle, 0, image.data(), 256, &mismatch, nullptr), KOP_FLASH_IMAGE_BAD);
    EXPECT_EQ(mismatch, 77u);
    // Ownership has to be given back on the failing path too, otherwise the flash would stay
    // locked after a bad image.
    EXPECT_EQ(Family.Calls.back(), "release");
    image[77] ^= 0xFF;
    Family.FailingFlashReads = {100};
    EXPECT_EQ(_KopVerifyFlash(Handle, 0, image.data(), 256, &mismatch, nullptr), KOP_FLASH_READ_FAILED);
    // A byte that cannot be read is reported by its offset in the same output as a difference; the
    // status tells the two apart.
    EXPECT_EQ(mismatch, 100u);
    std::vector<uint8_t> longer(257);
    // One byte more than the flash holds is refused as an image that does not fit, whatever its
    // content.
    EXPECT_EQ(_KopVerifyFlash(Handle, 0, longer.data(), 257, &mismatch, nullptr), KOP_FLASH_DEVICE_TOO_SMALL_IMAGE);
}

TEST_F(VerifyTest, VerifyFlash_StartOffsetAndSkip_ShortenTheRangeAndMoveItsStart) {
    StartFlash(256);
    Handle->Functions.GetFlashVerifyStartOffset = VerifyStart;
    // The family's start of 16 and the caller's skip of 8 are added and taken off at both ends, so
    // of 256 bytes those from 24 to 231 are compared.
    Family.VerifyStartOffset = 16;
    std::vector<uint8_t> image = Family.Flash;
    uint32_t mismatch = 0;
    // Bytes before 16 + 8 and from 256 - 16 - 8 on are not compared.
    image[23] ^= 1;
    image[232] ^= 1;
    EXPECT_EQ(_KopVerifyFlash(Handle, 8, image.data(), 256, &mismatch, nullptr), KOP_SUCCESS);
    image[24] ^= 1;
    EXPECT_EQ(_KopVerifyFlash(Handle, 8, image.data(), 256, &mismatch, nullptr), KOP_FLASH_IMAGE_BAD);
    EXPECT_EQ(mismatch, 24u);
    // A start past the image's end compares nothing outside it.
    Family.VerifyStartOffset = 300;
    EXPECT_EQ(_KopVerifyFlash(Handle, 0, image.data(), 256, &mismatch, nullptr), KOP_INVALID_PARAMETER);
}

// A serial flash larger than the window the device reports: the part past the flash size is read
// over the bit-banged interface.
class SerialVerifyTest : public FlashAdapterTest {};

TEST_F(SerialVerifyTest, VerifyFlash_RangePastTheFlashSize_ReadOverTheSerialInterface) {
    Open("flash=spi:0xEF40 flash_size=0x2000 flash_window=0x1000");
    Handle->FlashInformation.SerialFlashSize = 0x2000;
    // The i / 256 part makes equal positions in different 256-byte blocks differ: offset 0x34
    // holds 0x6C and offset 0x1234 holds 0x7E. A read that wrapped around at the window's end
    // would be noticed.
    for (size_t i = 0; i < Spi().Memory.size(); ++i) Spi().Memory.Write(i, static_cast<uint8_t>(i * 7 + i / 256));
    std::vector<uint8_t> image(Spi().Memory.begin(), Spi().Memory.begin() + 0x1800);
    uint32_t mismatch = 0;
    EXPECT_EQ(_KopVerifyFlash(Handle, 0, image.data(), 0x1800, &mismatch, nullptr), KOP_SUCCESS);
    // The image ends at 0x1800 and the window at 0x1000, so the last 0x800 bytes must come over
    // the serial interface. This count shows that the path was used.
    EXPECT_GT(Record().Befores, 0);
    EXPECT_TRUE(PinsReleased());
    // The changed byte lies beyond the window, so finding it shows that the serial part is really
    // compared and that its offset is counted from the start of the image.
    image[0x1234] ^= 0x10;
    EXPECT_EQ(_KopVerifyFlash(Handle, 0, image.data(), 0x1800, &mismatch, nullptr), KOP_FLASH_IMAGE_BAD);
    EXPECT_EQ(mismatch, 0x1234u);
}

TEST_F(VerifyTest, VerifyNvmModule_ComparesTheImagesModuleWithTheFlash) {
    Start();
    auto& f = Handle->Functions;
    f.IsFlashModuleSupported = ModuleSupported;
    f.GetFlashModuleSize = ModuleSize;
    f.GetModuleFromComboImage = ModuleFromImage;
    f.ReadFlashModule = ReadModule;
    Family.FlashModule = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 0xFF};
    // The image's module is one byte shorter than the one in flash, 20 against 21, and still
    // verifies. The comparison covers the image's bytes.
    Family.ImageModule.assign(Family.FlashModule.begin(), Family.FlashModule.begin() + 20);
    uint8_t combo[4] = {};
    uint32_t mismatch = 0xFFFF;
    EXPECT_EQ(_KopGenericVerifyNvmModule(Handle, combo, 4, 3, &mismatch, RecordProgress), KOP_SUCCESS);
    EXPECT_EQ(g_progress, (std::vector<uint8_t>{5, 15, 25, 35, 45, 55, 65, 75, 85, 95}));

    Family.ImageModule[13] = 0;
    EXPECT_EQ(_KopGenericVerifyNvmModule(Handle, combo, 4, 3, &mismatch, nullptr), KOP_FLASH_IMAGE_BAD);
    EXPECT_EQ(mismatch, 13u);

    struct Case {
        uint32_t Module;
        uint32_t ImageSize;
        uint32_t ComboStatus;
        size_t ImageModuleBytes;
        uint32_t Expected;
    };
    for (const Case& c : {Case{9, 4, KOP_SUCCESS, 20, KOP_MODULE_DOES_NOT_SUPPORT_DEVICE},
                          Case{3, 0, KOP_SUCCESS, 20, KOP_INVALID_PARAMETER},
                          Case{3, 4, KOP_FLASH_REGION_EMPTY, 20, KOP_FLASH_REGION_EMPTY},
                          Case{3, 4, KOP_SUCCESS, 22, KOP_EEPROM_SIZE_INCORRECT}}) {
        SCOPED_TRACE(c.Expected);
        // Byte 13 of the image module is still wrong from the check above. A case that got as far
        // as comparing would answer KOP_FLASH_IMAGE_BAD, so each expected status must come from an
        // earlier check. In the last case 22 bytes exceed the 21 in flash.
        Family.ComboStatus = c.ComboStatus;
        Family.ImageModule.resize(c.ImageModuleBytes);
        EXPECT_EQ(_KopGenericVerifyNvmModule(Handle, combo, c.ImageSize, c.Module, &mismatch, nullptr), c.Expected);
    }
}

// ---- EEPROM image copy ----

TEST_F(GenericTest, EepromImageCopy_KeepsTheFirstThreeWordsUnlessOverwriting) {
    Start();
    // A static counter, since the lambda in the slot cannot capture. It is set to 0 again for a
    // repeated run in the same process.
    static int size_word_updates = 0;
    size_word_updates = 0;
    Handle->Functions.UpdateEepromSizeWord = [](KOP_ADAPTER_HANDLE, uint16_t*, uint32_t, uint8_t*) -> uint32_t {
        ++size_word_updates;
        return KOP_SUCCESS;
    };
    uint16_t source[6] = {1, 2, 3, 4, 5, 6};
    uint16_t destination[5] = {9, 9, 9, 9, 9};
    // The source has six words and the buffer five, so the copy stops at the buffer's end. Without
    // overwriting the first three words keep their 9.
    EXPECT_EQ(_KopGenericWriteEepromImageToBuffer(Handle, source, 6, 0, destination, 5), KOP_SUCCESS);
    EXPECT_EQ(std::vector<uint16_t>(destination, destination + 5), (std::vector<uint16_t>{9, 9, 9, 4, 5}));
    // With overwriting all four source words are copied. The fifth word of the buffer is past the
    // source and keeps the 5 from the first copy.
    EXPECT_EQ(_KopGenericWriteEepromImageToBuffer(Handle, source, 4, 1, destination, 5), KOP_SUCCESS);
    EXPECT_EQ(std::vector<uint16_t>(destination, destination + 5), (std::vector<uint16_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(size_word_updates, 2);
    EXPECT_EQ(_KopGenericWriteEepromImageToBuffer(Handle, nullptr, 4, 1, destination, 5), KOP_EEPROM_IMAGE_BAD);
    EXPECT_EQ(_KopGenericWriteEepromImageToBuffer(nullptr, source, 4, 1, destination, 5), KOP_INVALID_PARAMETER);
}

// ---- IPsec, offload and MAC defaults ----

TEST_F(GenericTest, IpSecSaTable_FirstEntryHoldsTheTestAssociation_CurrentEntryCopiedOut) {
    Start();
    // The slot gives the number of table entries, so valid indexes are 0 to 3.
    Handle->Functions.GetIpSecMaxSaCount = [](KOP_ADAPTER_HANDLE) -> uint32_t { return 4; };
    ASSERT_EQ(_KopInitializeIpSecSaTable(Handle), KOP_SUCCESS);
    const KOP_IPSEC_SA_TABLE& table = Handle->IpsecSaTable;
    ASSERT_NE(table.Entries, nullptr);
    EXPECT_EQ(table.Word, 1);
    EXPECT_EQ(table.CurrentIndex, 0);
    EXPECT_EQ(table.Extra[0], 1);
    EXPECT_EQ(table.Extra[1], 1);
    KOP_IPSEC_SA entry{};
    // The return value is the current index and not a status; the entry itself comes back through
    // the pointer.
    EXPECT_EQ(_KopGetCurrentIpSecSa(Handle, &entry), 0);
    EXPECT_EQ(entry.Spi, KOP_IPSEC_TEST_SPI);
    EXPECT_EQ(std::vector<uint8_t>(entry.Key, entry.Key + 16),
              std::vector<uint8_t>(KOP_IPSEC_TEST_KEY, KOP_IPSEC_TEST_KEY + 16));
    EXPECT_EQ(entry.Word11, 0xFFFFFFFFu);
    EXPECT_EQ(entry.Word12, 1u);

    table.Entries[2].Spi = 0x22;
    EXPECT_EQ(_KopSetCurrentIpSecSa(Handle, 2, &entry), KOP_SUCCESS);
    EXPECT_EQ(entry.Spi, 0x22u);
    // A null entry pointer is accepted when only the index is wanted.
    EXPECT_EQ(_KopGetCurrentIpSecSa(Handle, nullptr), 2);
    // Only an entry of the table can become current.
    EXPECT_EQ(_KopSetCurrentIpSecSa(Handle, 4, &entry), KOP_INVALID_PARAMETER);
    // The refused index 4 is one past the last entry and leaves the earlier choice of 2 in place.
    EXPECT_EQ(_KopGetCurrentIpSecSa(Handle, nullptr), 2);
}

TEST_F(GenericTest, IpSecSaTable_AdapterWithoutAssociations_BuildsNothing) {
    Start();
    EXPECT_EQ(_KopInitializeIpSecSaTable(Handle), KOP_SUCCESS);
    // The slot for the entry count is not filled here. That is no error, but no table is
    // allocated, so code that uses it has to expect null entries.
    EXPECT_EQ(Handle->IpsecSaTable.Entries, nullptr);
}

TEST_F(GenericTest, DefaultOffloadParameterAndTxOffloadContext) {
    Start();
    EXPECT_EQ(_KopSetDefaultOffloadParameter(Handle), KOP_SUCCESS);
    uint32_t parameter = 0;
    EXPECT_EQ(KopGetOffloadParameter(Handle, &parameter), KOP_SUCCESS);
    EXPECT_EQ(parameter, 560u);

    // The fields are set directly in the adapter and must arrive in the caller's structure
    // unchanged.
    Handle->TxOffloadContext.TcpSegmentSize = 1448;
    Handle->TxOffloadContext.FabricTag = 1;
    KOP_TX_OFFLOAD_CONTEXT context{};
    EXPECT_EQ(_KopGetTxOffloadContext(Handle, &context), KOP_SUCCESS);
    EXPECT_EQ(context.TcpSegmentSize, 1448u);
    EXPECT_EQ(context.FabricTag, 1);
    EXPECT_EQ(_KopGetTxOffloadContext(nullptr, &context), KOP_ADAPTER_HANDLE_INVALID);
    EXPECT_EQ(_KopGetTxOffloadContext(Handle, nullptr), KOP_INVALID_PARAMETER);
}

TEST(GenericHelpers, DeriveMacAddress_AddsTheIndexToTheThirdByte) {
    const uint8_t address[6] = {0x00, 0x1B, 0xF0, 0x33, 0x44, 0x55};
    uint8_t derived[6] = {};
    // 0xF0 + 0x20 is 0x110, and the byte keeps 0x10. The carry is dropped and does not change the
    // second byte, 0x1B.
    EXPECT_EQ(_KopDeriveMacAddress(address, 0x20, derived), KOP_SUCCESS);
    EXPECT_EQ(std::vector<uint8_t>(derived, derived + 6), (std::vector<uint8_t>{0x00, 0x1B, 0x10, 0x33, 0x44, 0x55}));
    // 254 is the largest index accepted, and 255 is refused.
    EXPECT_EQ(_KopDeriveMacAddress(address, 254, derived), KOP_SUCCESS);
    EXPECT_EQ(_KopDeriveMacAddress(address, 255, derived), KOP_INVALID_PARAMETER);
    EXPECT_EQ(_KopDeriveMacAddress(address, 1, nullptr), KOP_INVALID_PARAMETER);
}

TEST(GenericHelpers, StringToUpper_AsciiLettersOnly) {
    // The last letter lies outside ASCII and must pass through unchanged, like the digits and
    // punctuation.
    char text[] = "eth0: Link-Up 10g ä";
    _KopStringToUpper(text);
    EXPECT_STREQ(text, "ETH0: LINK-UP 10G ä");
    _KopStringToUpper(nullptr);
}

// ---- dispatchers with an inline handle check ----

// A family without the operation has no page-select register: a written register never
// selects a page there.
TEST_F(GenericTest, ExtractPhyPage_BadHandleOrNoFamilyOperation_AnswersFalse) {
    Start();
    // The 7 must survive both refused calls, which shows that the output is left alone when the
    // answer is false.
    uint16_t page = 7;
    EXPECT_FALSE(KopExtractPhyPage(nullptr, 0x1F, &page));
    EXPECT_FALSE(KopExtractPhyPage(Handle, 0x1F, &page));
    EXPECT_EQ(page, 7);
    Handle->Functions.ExtractPhyPage = [](KOP_ADAPTER_HANDLE, uint16_t reg, uint16_t* value) -> bool {
        *value = static_cast<uint16_t>(reg >> 5);
        return true;
    };
    EXPECT_TRUE(KopExtractPhyPage(Handle, 0x65, &page));
    EXPECT_EQ(page, 3);
}

TEST_F(GenericTest, LoadFirmware_LogsSuccessAndEveryFailure) {
    Start();
    uint8_t image[4] = {};
    KopSetDebugPrintMask(KOP_DEBUG_SDK_FUNCTION);
    EXPECT_EQ(KopLoadFirmware(nullptr, image, 4), KOP_ADAPTER_HANDLE_INVALID);
    EXPECT_EQ(KopLoadFirmware(Handle, nullptr, 4), KOP_INVALID_PARAMETER);
    EXPECT_EQ(KopLoadFirmware(Handle, image, 4), KOP_NOT_IMPLEMENTED);
    Handle->Functions.LoadFirmware = [](KOP_ADAPTER_HANDLE, uint8_t*, uint32_t) -> uint32_t { return KOP_SUCCESS; };
    EXPECT_EQ(KopLoadFirmware(Handle, image, 4), KOP_SUCCESS);
    _KopResetDebugState();
    const std::string log = H().FileContents(kTestOsLog);
    // The status is printed as a signed 32-bit number: -932577277 is the unsigned 3362390019, or
    // 0xC86A0003.
    EXPECT_NE(log.find("Firmware load failed with status code -932577277: Not Implemented"), std::string::npos);
    EXPECT_NE(log.find("Firmware loaded successfully."), std::string::npos);
}

}  // namespace

}  // namespace kopgeneric_test
