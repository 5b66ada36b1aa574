// Device models: the behaviour of a PCI function behind its BARs and behind the base
// driver. The PCI bus (emupci.h) owns one model per function whose machine line names one
// ("model=NAME"); family models register their factories with the bus.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "emuregflash.h"
#include "freebsd/library/freebsdhost_i.h"

namespace emu {

class EmuHost;
struct EmuPciFunction;
class EmuDeviceFlash;

struct EmuDeviceModel {
    virtual ~EmuDeviceModel() = default;

    // Register window of a BAR (0-5): offset from the BAR's base, width 1, 2 or 4 bytes.
    // A model without registers answers all ones and ignores writes.
    virtual uint32_t ReadRegister(int bar, uint64_t offset, int width);
    virtual void WriteRegister(int bar, uint64_t offset, int width, uint32_t value);

    // A configuration write reached the function (after the write mask was applied).
    virtual void ConfigWritten(uint32_t /*offset*/, int /*width*/, uint32_t /*value*/) {}

    // The function lost power or was reset: its configuration space is back at its
    // power-on contents; the model returns its registers to their power-on state.
    virtual void PowerReset() {}

    // The base driver's NVM-access request for this function (command 11 read, 12 write;
    // configuration as the request carries it: module in bits 0-7, transaction code in
    // bits 8-11). Reads fill data, writes take it. Answers 0 or a KOP_HOST_E* error.
    virtual int32_t BaseDriverNvmAccess(uint32_t command, uint32_t configuration, uint32_t offset, uint8_t* data,
                                        uint32_t size);
};

// The TEST model ("model=test"): a register file on BAR 0 whose registers read back what
// was written, two read-only identity registers, and an NVM byte array served through the
// base-driver hook.
//   keys: nvm_size=BYTES (default 4096, at most kMaxNvmSize), nvm_fill=BYTE (default 0xFF)
//   and the flash hardware keys of emuregflash.h (regflash, flash_semaphore, bd_registers, ...)
//   flash=spi:ID or flash=parallel:ID attaches a flash chip: bit-bang pin and flash access
//   registers on BAR 0, the flash window on BAR 1 (keys in emuflash.h)
class EmuTestDeviceModel : public EmuDeviceModel {
public:
    static constexpr uint64_t kIdentityRegister = 0x0;  // device id << 16 | vendor id
    static constexpr uint64_t kVersionRegister = 0x4;   // kVersion
    static constexpr uint32_t kVersion = 0x54455354;    // "TEST"
    static constexpr uint32_t kNvmRead = 11;
    static constexpr uint32_t kNvmWrite = 12;
    static constexpr uint64_t kMaxNvmSize = 16ULL << 20;

    EmuTestDeviceModel(EmuHost& host, EmuPciFunction& function);
    ~EmuTestDeviceModel() override;

    uint32_t ReadRegister(int bar, uint64_t offset, int width) override;
    void WriteRegister(int bar, uint64_t offset, int width, uint32_t value) override;
    void PowerReset() override;
    int32_t BaseDriverNvmAccess(uint32_t command, uint32_t configuration, uint32_t offset, uint8_t* data,
                                uint32_t size) override;

    // State, open to tests.
    std::map<uint64_t, uint32_t> Registers;  // dword offset -> value (BAR 0)
    std::vector<uint8_t> Nvm;
    uint32_t NvmRequests = 0;
    int32_t NvmFailError = 0;  // non-zero: every NVM request fails with it
    std::unique_ptr<EmuDeviceFlash> Flash;  // the "flash=" key's chip; null when none
    std::unique_ptr<EmuFlashHardware> FlashHardware;  // null when the line has no flash hardware keys

private:
    uint32_t Identity_;
};

// Creates the built-in model of that name, or null when the name is not built in.
std::unique_ptr<EmuDeviceModel> MakeBuiltinDeviceModel(const std::string& name, EmuHost& host,
                                                       EmuPciFunction& function);

}  // namespace emu
