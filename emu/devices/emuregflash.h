// Flash hardware of the test device model: the register flash interface (a control, a data and a
// count register through which software reads, programs and erases a flash), the flash-ownership
// hardware semaphore that software shares with the firmware, and the base driver's view of the
// register space.
//
// Machine keys of a "model=test" function line (devices/test/testmodel.h):
//   regflash=CONTROL:DATA:COUNT  byte offsets of the three interface registers in BAR 0; no key:
//                                no register flash interface
//   regflash_size=BYTES          flash behind the interface (default 0x10000), erased (0xFF)
//   regflash_busy=POLLS          control-register reads that show busy after each step (default 2)
//   flash_semaphore=OFFSET       byte offset in BAR 0 of the ownership semaphore; no key: none
//   bd_registers=1               base-driver requests with transaction code 0x100 (register
//                                transactions) reach BAR 0's registers instead of the NVM
//   bd_flash_offset=OFFSET       with bd_registers: the NVM array appears at OFFSET of the base
//                                driver's register space (default 0x100000)
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "emuhost.h"

namespace emu {

// The ownership semaphore. One 32-bit register: writing 1 asks for ownership for reading, 2 for
// writing, 0 gives it back. Reading answers the kind software holds (0 when none). A request while
// the firmware holds the semaphore, or while software already holds it, is refused (the register
// keeps reading what it read before).
class EmuFlashSemaphore {
public:
    static constexpr uint32_t kFree = 0;
    static constexpr uint32_t kRead = 1;
    static constexpr uint32_t kWrite = 2;

    uint32_t Read() const { return Held; }
    void Write(uint32_t value);

    // Knobs.
    bool FirmwareHolds = false;       // every request is refused while set
    uint32_t DenyCount = 0;           // the next DenyCount requests are refused
    uint32_t IgnoreReleaseCount = 0;  // the next IgnoreReleaseCount releases are ignored

    // State.
    uint32_t Held = kFree;
    uint32_t Grants = 0;
    uint32_t Denials = 0;
    uint32_t Releases = 0;
    std::vector<uint32_t> History;  // every change in order: 1 or 2 granted, 0 given back
};

// The register flash interface. Control register: bits 23-0 flash address, 27-24 opcode (0 read,
// 1 write, 2 erase the 4 KiB sector, 3 erase the whole flash where ChipErase allows it), 28 reads 1
// when the last command written was accepted, 29 busy, 30 done, 31 set with 30 when the whole
// transfer completed. The interface is ready when
// bits 30-29 read 10. Count register: transfer size in bytes (12 bits). A read command latches the
// 4 flash bytes at the current address into the data register (bytes past the count are still
// the flash's following bytes); each data-register read moves to the next word. A write command
// programs each data-register write at the current address (programming only clears bits, as
// a flash does). After each command and each data access the interface is busy for BusyPolls
// control-register reads.
class EmuRegisterFlash {
public:
    explicit EmuRegisterFlash(uint32_t size, uint8_t fill = 0xFF);

    uint32_t ReadControl();
    void WriteControl(uint32_t value);
    uint32_t ReadData();
    void WriteData(uint32_t value);
    uint32_t ReadCount() const { return Count_; }
    void WriteCount(uint32_t value) { Count_ = value & 0xFFF; }

    // Knobs.
    uint32_t BusyPolls = 2;
    bool NeverReady = false;      // always busy
    bool RejectCommands = false;  // no command is accepted (bit 28 reads 0)
    bool ChipErase = false;       // opcode 3 erases the whole flash (refused when clear)
    // When set, programming and erasing while the semaphore is not held for writing are counted
    // in UnownedChanges.
    const EmuFlashSemaphore* Semaphore = nullptr;

    // State.
    struct Command {
        uint32_t Opcode;
        uint32_t Address;
        uint32_t Count;
    };
    std::vector<uint8_t> Flash;
    std::vector<Command> Commands;  // accepted commands in order
    uint32_t ControlPolls = 0;      // control-register reads
    uint32_t DataReads = 0;
    uint32_t DataWrites = 0;
    uint32_t StrayDataAccesses = 0;  // data accesses outside a transfer of their direction
    uint32_t UnownedChanges = 0;

    // Power-on state of the registers; the flash keeps its contents.
    void PowerReset();

private:
    void Latch();
    void CountUnowned();

    uint32_t Control_ = 0;  // opcode and address last written
    uint32_t Count_ = 0;
    bool Accepted_ = false;
    uint32_t Busy_ = 0;  // control reads left that show busy
    int Active_ = -1;    // opcode of the transfer under way, -1 none
    uint32_t Position_ = 0;
    uint32_t Remaining_ = 0;
    uint32_t Latch_ = 0;
};

// The flash hardware of one test function, made from its machine keys.
class EmuFlashHardware {
public:
    // Null when the function line has none of the keys above.
    static std::unique_ptr<EmuFlashHardware> FromDescription(const EmuFunctionDesc& desc);

    // A BAR 0 register access: true (and the value) when the offset is one of these registers.
    bool ReadRegister(uint64_t offset, int width, uint32_t* value);
    bool WriteRegister(uint64_t offset, int width, uint32_t value);

    // Power-on state: the interface idle, the semaphore free (the flash keeps its contents).
    void PowerReset();

    // Whether a base-driver request with this configuration word goes to the register space.
    bool RoutesBaseDriverRequest(uint32_t configuration) const;
    // Serves a base-driver register transaction: dword-aligned 4-byte accesses below the flash
    // offset go to the registers through read/write; bytes from the flash offset on to the NVM.
    // Answers 0 or a KOP_HOST_E* error.
    template <class Read, class Write>
    int32_t BaseDriverAccess(bool write, uint32_t offset, uint8_t* data, uint32_t size, std::vector<uint8_t>& nvm,
                             Read read_register, Write write_register);

    std::unique_ptr<EmuRegisterFlash> RegisterFlash;
    std::unique_ptr<EmuFlashSemaphore> Semaphore;
    uint64_t ControlOffset = 0, DataOffset = 0, CountOffset = 0, SemaphoreOffset = 0;
    bool BaseDriverRegisters = false;
    uint32_t BaseDriverFlashOffset = 0x100000;
};

template <class Read, class Write>
int32_t EmuFlashHardware::BaseDriverAccess(bool write, uint32_t offset, uint8_t* data, uint32_t size,
                                           std::vector<uint8_t>& nvm, Read read_register, Write write_register) {
    if (size != 0 && data == nullptr) return KOP_HOST_EFAULT;
    if (offset < BaseDriverFlashOffset) {
        // Registers: whole aligned dwords only.
        if (size != 4 || (offset & 3) != 0) return KOP_HOST_EINVAL;
        if (write) {
            write_register(offset, static_cast<uint32_t>(data[0] | data[1] << 8 | data[2] << 16 |
                                                         static_cast<uint32_t>(data[3]) << 24));
        } else {
            uint32_t value = read_register(offset);
            for (int k = 0; k < 4; ++k) data[k] = static_cast<uint8_t>(value >> (8 * k));
        }
        return 0;
    }
    uint64_t start = uint64_t{offset} - BaseDriverFlashOffset;
    if (start + size > nvm.size()) return KOP_HOST_EINVAL;
    for (uint32_t k = 0; k < size; ++k) {
        if (write) {
            nvm[start + k] = data[k];
        } else {
            data[k] = nvm[start + k];
        }
    }
    return 0;
}

}  // namespace emu
