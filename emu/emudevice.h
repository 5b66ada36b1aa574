// Device models: the behaviour of a PCI function behind its BARs and behind the base
// driver. The PCI bus (emupci.h) owns one model per function whose machine line names one
// ("model=NAME"); each model registers its factory with the bus (devices/emuadapters.h).
#pragma once

#include <cstdint>

#include "freebsd/library/freebsdhost_i.h"

namespace emu {

struct EmuPciFunction;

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

}  // namespace emu
