// The flash side of a small test family: an adapter of the test family (testfamily.h) on an
// emulated "model=test" function that carries a flash chip (emu/devices/emuflash.h), with the flash
// slots and the handle's flash information block filled by small family-side functions over
// the emulated device: window write enable, flash ownership (the device's semaphore), the
// before- and after-flash hooks that hand the SPI pins to the bit-bang registers and back.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "devices/test/testmodel.h"
#include "devices/emuflash.h"
#include "emupci.h"
#include "kop.h"
#include "support/testfamily.h"
#include "support/testhost.h"

// BAR 0 offset of the device's flash ownership semaphore, and the physical addresses of the
// register and flash windows.
constexpr uint32_t kFlashFamilySemaphore = 0x1C;
constexpr uint64_t kFlashFamilyRegisters = 0xF0000000;
constexpr uint64_t kFlashFamilyWindow = 0xF1000000;
constexpr uint32_t kFlashFamilyWindowBarSize = 0x10000;

// What the family-side functions did, and their knobs.
struct FlashFamilyRecord {
    struct Ownership {
        uint64_t Nanoseconds;  // virtual time
        bool Taken;            // true: acquired, false: given back
        bool Write;
    };
    std::vector<Ownership> OwnershipEvents;
    int Befores = 0, Afters = 0;
    int AcquireCalls = 0;
    int FailAcquireFrom = 0;  // non-zero: the acquire with this number (from 1) and later ones fail
};

class FlashAdapterTest : public ::testing::Test {
protected:
    static constexpr uint32_t kModule = 7;

    void SetUp() override;
    void TearDown() override;

    // Builds the machine with one test function carrying the flash keys, opens the adapter and
    // fills the family's flash slots. With a window (flash_window key or default), it is mapped
    // and the handle's flash size is the window's size.
    void Open(const std::string& flash_keys, bool ownership_slots = true);
    void Close();

    emu::EmuHost& H() { return Host->host(); }
    emu::EmuTestDeviceModel& Model();
    emu::EmuDeviceFlash& Device() { return *Model().Flash; }
    emu::EmuSpiFlash& Spi() { return *Device().Spi; }
    emu::EmuParallelFlash& Parallel() { return *Device().Parallel; }
    FlashFamilyRecord& Record();
    // The debug log written since the last call (flash, function-entry and failure categories).
    std::string Log();
    // Whether the SPI pins are back with the hardware (the software request bit is clear).
    bool PinsReleased();

    std::unique_ptr<TestHost> Host;
    std::unique_ptr<TestFamilyModule> Family;
    KOP_ADAPTER_HANDLE Handle = nullptr;
    void* Window = nullptr;
    uint32_t WindowSize = 0;

private:
    size_t LogSeen_ = 0;
};
