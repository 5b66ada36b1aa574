// The Aquantia-family PHY of the emulated 40G BASE-T ports: a register file (clause 45) with the
// PHY's serial flash behind its NVR interface in device 30, the firmware version registers and the
// PHY reset.
//
// NVR interface (device 30): 0x0100 control (a write with bit 15 runs the SPI opcode of bits 0-7 at
// once; bit 10 set: more bytes follow in the same transaction), 0x0102/0x0103 flash address high
// and low (taken by the next data transfer; transfers then go on where the last ended), 0x0104/0x0105
// data high and low (bytes 2-3 and 0-1), 0xC450 NVR configuration (bits 8-10 data bytes, 4-6 dummy
// bytes, 0-1 address bytes; an opcode run with a configuration that does not fit counts as a
// protocol error and does nothing), 0xC452 provisioning 3 (3 while software owns the flash).
// Opcodes: 0x9F identification (three bytes), 0x05/0xD7 status, 0x06/0x04 write enable/disable,
// 0x0B read, 0x02/0x82 page program (bits are cleared only, as on a flash), 0xC7 chip erase, 0x3D
// page-size change (DataFlash). A PHY without a flash reads 0xFF for every identification byte.
// Registers 30.0x0020 (firmware version), 30.0xC885 and 30.0xC88F (the Sintrel version fields) hold
// preset values. A PHY reset: 30.0xC001 written with bit 15 while provisioning 3 reads 1 in bits
// 0-1; register 1.0 then reads bit 15 set until the reset is over (FailResets: the next resets
// never end).
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "devices/brak/brakmdio.h"

namespace emu {

class EmuBrakAquantiaPhy : public EmuBrakPhyDevice {
public:
    uint16_t Read45(uint32_t device, uint32_t reg) override;
    void Write45(uint32_t device, uint32_t reg, uint16_t value) override;

    std::map<uint32_t, uint16_t> Registers = {{0x10002, 0x7A4E},  {0x10003, 0x2B41}, {0x1E0020, 0x0305},
                                              {0x1EC885, 0x0042}, {0x1EC88F, 0x0007}};
    bool HasFlash = true;
    std::vector<uint8_t> Flash = std::vector<uint8_t>(0x80000, 0xFF);
    uint8_t Id[3] = {0xEF, 0x40, 0x13};  // 512 KiB
    uint32_t FailResets = 0;

    // What happened.
    uint32_t Resets = 0;
    uint32_t ProtocolErrors = 0;
    uint32_t UnownedTransactions = 0;  // SPI transactions while provisioning 3 is not 3
    uint32_t Transactions = 0;

private:
    uint16_t& Reg(uint32_t device, uint32_t reg) { return Registers[(device & 0x1F) << 16 | (reg & 0xFFFF)]; }
    bool Configured(uint16_t data, uint16_t dummy, uint16_t address);
    bool DataFlash() const { return Id[1] == 0x24 && Id[2] == 0x00; }
    uint32_t Address();
    void SetData(const uint8_t b[4]);
    void Run(uint16_t command);

    bool WriteEnabled_ = false;
    bool Page256_ = false;
    int BusyStatusReads_ = 0;
    uint32_t Pointer_ = 0;
    bool AddressFresh_ = false;
    int ResetBusyReads_ = 0;
};

}  // namespace emu
