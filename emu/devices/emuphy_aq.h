// The Aquantia-family PHY of BASE-T ports: a register file (clause 45) with the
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
// The cable test of device 30 (30.0xC470, results 30.0xC800-0xC807) is the kit's (emuphy_tdr.h).
// Registers 30.0x0020 (firmware version), 30.0xC885 and 30.0xC88F (the Sintrel version fields) hold
// preset values. 1.0x0009 keeps bits 0-4 and 4.0xD401 bits 0-11 and 13 of a write; other registers
// keep what was written. A PHY reset: 30.0xC001 written with bit 15 while provisioning 3 reads 1 in bits
// 0-1 (the register keeps what was written); register 1.0 then reads bit 15 set for the next
// ResetBusyReads reads (FailResets: the next resets never end).
// Alarms of the 10GBASE-T PHY: 30.0xCC00 (global alarm: bit 14 high temperature, bit 4 device fault
// with its message in 30.0xC850, 0x8007 high temperature), 7.0xCC01 (vendor alarm: bit 0 link status
// change) and 1.0xCC02 (bits 0-1: the PHY (re)started) latch what is set in them and read clear. The
// interrupt flags follow the latched alarms, whatever the enables (30.0xD400, 30.0xFF00/0xFF01,
// 7.0xD401) hold: 30.0xFC00 bit 0 while any of the three is pending, 30.0xFC01 bit 2 for the global
// alarm, bit 12 for the vendor alarm, 7.0xFC00 bit 9 for the vendor alarm. SetOverTemperature latches
// the high-temperature alarm. 4.0 written with bit 15 (PHY XS reset) resets the PHY: the bit reads
// clear again and 1.0xCC02 latches bits 0-1. The LED controls 30.0xC430-0xC432, the power-down bit
// 30.0 bit 11, the link status 7.0x0001, the vendor status 7.0xC800 and the partner status 7.0xE820
// hold what was written (the test or the wire sets them).
// Flash status (data low byte after 0x05/0xD7): DataFlash bit 7 ready, bit 0 page size 256, bit 5
// erase error; other flashes bit 0 busy, bit 1 write-enable latch, bit 5 erase error.
// Knobs for faults: EraseError, BusyStatusReads (status reads still answering busy),
// EraseBusyReads, CommandStuckReads (reads of 0x0100 with bit 15 still set), NvrBusyReads (reads of
// 0x0100 with bit 8 set), and registers whose accesses fail (FailReads, FailWrites: the firmware's
// PHY-register commands answer an error for them).
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "devices/emumdio.h"
#include "devices/emuphy_tdr.h"

namespace emu {

class EmuAquantiaPhy : public EmuPhyDevice {
public:
    uint16_t Read45(uint32_t device, uint32_t reg) override;
    void Write45(uint32_t device, uint32_t reg, uint16_t value) override;
    bool Answers(uint32_t device, uint32_t reg, bool write) const override;
    // Latches the global high-temperature alarm (30.0xCC00 bit 14).
    void SetOverTemperature() { Reg(30, 0xCC00) |= 0x4000; }

    // device << 16 | register -> value.
    std::map<uint32_t, uint16_t> Registers = {{0x10002, 0x7A4E},  {0x10003, 0x2B41}, {0x1E0020, 0x0305},
                                              {0x1EC885, 0x0042}, {0x1EC88F, 0x0007}};
    bool HasFlash = true;
    std::vector<uint8_t> Flash = std::vector<uint8_t>(0x80000, 0xFF);
    uint8_t Id[3] = {0xEF, 0x40, 0x13};  // 512 KiB
    bool Page256 = false;       // DataFlash: the page size is 256 bytes
    bool WriteEnabled = false;  // the flash's write-enable latch
    uint32_t FailResets = 0;
    uint32_t ResetBusyReads = 1;  // reads of 1.0 with bit 15 set after each reset
    bool EraseError = false;
    int BusyStatusReads = 0;    // status reads still answering busy
    int EraseBusyReads = 2;     // busy status reads after a chip erase
    int CommandStuckReads = 0;  // reads of the NVR control register with bit 15 set (-1: always)
    int NvrBusyReads = 0;       // reads of the NVR control register with bit 8 set (-1: always)
    std::set<uint32_t> FailReads, FailWrites;  // device << 16 | register
    EmuPhyCableTest CableTest;

    // What happened.
    uint32_t Resets = 0;
    uint32_t XsResets = 0;  // 4.0 written with bit 15
    uint32_t ProtocolErrors = 0;
    uint32_t UnownedTransactions = 0;  // SPI transactions while provisioning 3 is not 3
    uint32_t Transactions = 0;
    uint32_t Acquisitions = 0;       // provisioning 3 written with 3
    std::vector<uint16_t> Commands;  // the command words of the transactions, in order
    std::vector<uint32_t> CommandData;  // and the data registers as each found them (high << 16 | low)

private:
    uint16_t& Reg(uint32_t device, uint32_t reg) { return Registers[(device & 0x1F) << 16 | (reg & 0xFFFF)]; }
    uint16_t Peek(uint32_t device, uint32_t reg) const;
    bool ReadAlarm(uint32_t device, uint32_t reg, uint16_t* value);
    bool Configured(uint16_t data, uint16_t dummy, uint16_t address);
    bool DataFlash() const { return Id[1] == 0x24 && Id[2] == 0x00; }
    uint16_t StatusByte();
    uint32_t Address();
    void SetData(const uint8_t b[4]);
    void Run(uint16_t command);

    uint32_t Pointer_ = 0;
    bool AddressFresh_ = false;
    uint32_t ResetBusyReadsLeft_ = 0;
};

}  // namespace emu
