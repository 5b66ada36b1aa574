// The second 40G generation's SPI flash controller (the kit's controller, emuspictl.h), in front of
// the adapter's serial-flash chip. Only second-generation PFs (MAC type 0x50003 in the device-ID
// table) carry it. Registers: 0xB70F4 command (0x11000 read, 0x21000 write, 0x41000 sector erase),
// 0xB70F8 address, 0xB70FC length, 0xB7100 write FIFO, 0xB7300 read FIFO, 0xB7020 start/busy,
// 0xB7024 status. Software may write and erase while the adapter is blank or in programming mode.
#pragma once

#include <memory>

#include "devices/emuspictl.h"

namespace emu {

class EmuHost;
struct EmuFunctionDesc;
struct EmuBrakAdapter;

// The controller of a second-generation PF on the adapter's flash.
std::unique_ptr<EmuSpiController> BrakSpiMake(EmuHost& host, EmuBrakAdapter& adapter, const EmuFunctionDesc& desc);

}  // namespace emu
