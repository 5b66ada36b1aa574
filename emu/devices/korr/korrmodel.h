// The emulated fast-Ethernet controller ("model=korr"): stand-alone revisions and the chipset-
// integrated generations of the device-ID table's module-1 rows.
//
// BARs: the first memory BAR and the I/O BAR both reach the 32-byte register block (at least 32
// bytes; accesses past 32 bytes read all ones and are lost); the second memory BAR, when the line
// has one, is a parallel flash (emuflash.h, 128 KB, JEDEC commands). Configuration dword 12 (the
// expansion ROM base register) is writable (bits 31-11 and the enable bit 0).
//
// Registers (byte offsets; each a row of korrregs.h):
//   0x00 SCB status (read-only): bits 2-5 receive unit (0 idle, 0x08 no resources, 0x10 ready),
//        bits 6-7 command unit (0 idle, 0x40 suspended, 0x80 active)
//   0x01 interrupt status: bit 2 the software interrupt; write 1 to clear
//   0x02 SCB command: bits 4-7 command unit (0x10 start, 0x20 resume, 0x40 dump address, 0x60 load
//        base, 0x70 dump and reset), bits 0-2 receive unit (1 start, 4 abort, 6 load base); the
//        operand is the general pointer; reads 0 once accepted (at the write)
//   0x03 interrupt control: bit 0 mask; writing bit 1 latches the software interrupt
//   0x04 general pointer (32-bit physical address)
//   0x08 PORT: 0 software reset (units idle, configuration cleared, interrupts unmasked; the dump
//        address is kept), 2 selective reset (units idle), ADDRESS | 1 self-test: writes the
//        signature (non-zero) and the result (0 passed) as two dwords at ADDRESS
//   0x0C flash control (byte, stored), 0x0E EEPROM control (byte): bit 0 clock, 1 chip select,
//        2 data in, 3 data out (read; the Microwire EEPROM of emumicrowire.h, 64 or 256 words)
//   0x10 MDI control: bits 0-15 data, 16-20 register, 21-25 PHY address, 26-27 opcode (01 write,
//        10 read), bit 28 ready (set when the operation ends, at the write). The PHY answers at
//        address 1 (address 0 on the fibre board); other addresses read 0xFFFF
//   0x18 bit 31 link status changed (set on every change of the link; write 1 to clear)
//   0x1C general control (stored), 0x1D general status (read-only, general_status=)
//
// Command blocks (walked in DMA memory from the general pointer of a CU start, and on from the
// block the unit is suspended on at a resume): operation 0 no-op, 1 individual address, 2
// configure (32 bytes; byte 10 bits 6-7 = 01 MAC loopback), 4 transmit (simplified: byte count
// at 12, frame at 16), 7 IPsec: addresses of the IPsec block, the security record and the result
// block at 8, 12 and 16 (korr_d.h gives the blocks' layout; a keyed XOR stream stands in for the
// cipher and a keyed hash for the signature); each gets status 0xA000; bit 14 suspends the unit
// on the block, bit 15 ends the list (idle). Receive frame descriptors are filled from the general
// pointer of an RU start: status 0xA000, actual count bytes | 0xC000, frame at 16; a descriptor
// with bit 15 of its command leaves the unit out of resources. The dump area (dump address) gets
// the 16 counters (0 frames sent, 9 frames received, 12 frames lost for want of a descriptor) and
// 0xA007 at 64; the counters restart at 0.
//
// The EEPROM's words and the flash chip's bytes persist in the adapter store (korrstate.h).
//
// The port: a frame sent comes back into the receive area in MAC loopback, in PHY loopback (PHY
// register 0 bit 14) and with the loopback plug (plug=1); otherwise it leaves on the cable.
//
// Keys of a function line:
//   eeprom_words=64|256       the EEPROM's size (default 64)
//   mac=VALUE                 the MAC address in EEPROM words 0-2 (48-bit, byte 0 first; default
//                             0x7A4E10000000 + bus << 8 + device << 3 + function)
//   eeprom_word3=VALUE        EEPROM word 3 (default 0; bit 11 LAN on motherboard, bit 7 MDI-X)
//   modem=0|1                 EEPROM word 10 bit 0 (default 0)
//   phy=standard|a1|a2|b0|b1|b2   the PHY (default: a1 on integrated controllers, standard else);
//                             kinds B read PHY register 27 bit 15 set
//   link=0|1                  a cable with a link partner at 100 Mb/s full duplex (default 1)
//   plug=0|1                  a loopback plug in the port: link, and every frame sent comes back
//   general_status=VALUE      what 0x1D reads (default 0)
//   flash=0|1                 the flash chip on the second memory BAR (default 1)
//   cable=good|open|short, cable_code=N (0-511)   what the PHY's cable test finds: the fault and
//                             its distance code (metres = N x 104,860 >> 17)
//
// Fault knobs, KEY=SHAPE[:N][@SKIP] (emufault.h):
//   key            occasion counted                 shapes: effect
//   scb_accept     SCB command writes               never: the command byte keeps the command
//   swi            software interrupt requests      never: nothing latches
//   selftest       PORT self-tests                  bad_signature: signature 0; bad_result: result
//                                                   0xFFFFFFFF
//   eeprom_dummy   EEPROM control reads             never: data out never reads low
//   eeprom_ready   EEPROM writes started            never: the write never ends (data out stays
//                                                   low while selected)
//   ipsec          IPsec blocks                     same: the data comes back unchanged
//   loop_frame     frames coming back (MAC or PHY   lost: the frame does not come back; corrupt:
//                  loopback, loopback plug)         it comes back with its last byte inverted
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "devices/emuflash.h"
#include "devices/emumdio.h"
#include "devices/emumicrowire.h"
#include "devices/emuregs.h"
#include "devices/korr/korrregs.h"
#include "devices/korr/korrstate.h"
#include "emudevice.h"
#include "emuhost.h"

namespace emu {

class EmuPciBus;
struct EmuPciFunction;

// The PHY of the fast-Ethernet boards (kit PHY interface): clause 22 registers 0-5, 16, 17, 19,
// 25, 27, 28 and the cable test of registers 28/29 (writing 0xA000 to 29 starts it, writing it
// again while it runs does not; the code settles on the third read: bit 9 open, bit 10 short, bits 0-8 the distance
// code).
class EmuKorrPhy : public EmuPhyDevice {
public:
    enum class Kind { Standard, A1, A2, B0, B1, B2 };
    explicit EmuKorrPhy(Kind kind);
    uint16_t Read45(uint32_t device, uint32_t reg) override;
    void Write45(uint32_t device, uint32_t reg, uint16_t value) override;
    uint32_t LoopbackMode() const override { return (Registers[0] & 0x4000) != 0 ? 2 : 0; }

    bool LinkUp() const { return Cable || Plug || (Registers[0] & 0x4000) != 0; }
    Kind PhyKind;
    bool Cable = true;  // a link partner
    bool Plug = false;  // loopback plug
    enum class CableShape { Good, Open, Short };
    CableShape CableFinding = CableShape::Good;
    uint32_t CableCode = 0;  // the 9-bit distance code a fault reports
    uint16_t Registers[32] = {};
    uint32_t CableReads = 0;  // reads of 29 since the test started
    uint32_t CableTests = 0;
};

class EmuKorrModel : public EmuDeviceModel {
public:
    EmuKorrModel(EmuHost& host, EmuPciFunction& function);

    uint32_t ReadRegister(int bar, uint64_t offset, int width) override;
    void WriteRegister(int bar, uint64_t offset, int width, uint32_t value) override;
    void PowerReset() override;

    static const EmuRegIndex<EmuKorrModel>& RegisterIndex();
    uint32_t Peek(uint32_t offset) const { return Regs_.Peek(offset); }
    void Poke(uint32_t offset, uint32_t value) { Regs_.Poke(offset, value); }
    EmuHost& Host() { return Host_; }
    EmuPciFunction& Pci() { return Pci_; }

    // Which bytes of the dword the access being served writes (bit i: byte i).
    uint32_t WrittenBytes = 0;

    // ---- the units (korrdata.cpp) ----
    enum class Cu { Idle, Suspended, Active };
    enum class Ru { Idle, NoResources, Ready };
    Cu CuState = Cu::Idle;
    Ru RuState = Ru::Idle;
    uint32_t CuCurrent = 0;  // the block the unit is suspended on
    uint32_t RuCurrent = 0;  // the next receive frame descriptor
    uint32_t DumpAddress = 0;
    uint32_t Counters[16] = {};
    uint8_t Config[32] = {};
    uint8_t Mac[6] = {};
    void ScbCommand(uint8_t command);
    void SelectiveReset();
    void PortWritten(uint32_t value);
    bool MacLoopback() const { return (Config[10] & 0xC0) == 0x40; }
    // A frame arriving at the receive unit: true when a descriptor took it.
    bool Receive(const uint8_t* frame, uint32_t length);
    void SetLink(bool cable);

    // ---- parts ----
    std::shared_ptr<EmuKorrPhy> Phy;
    uint32_t PhyAddress = 1;
    std::unique_ptr<EmuMicrowireCells> EepromCells;  // before Eeprom, which refers to it
    std::unique_ptr<EmuMicrowireEeprom> Eeprom;
    std::unique_ptr<EmuParallelFlash> Flash;
    std::vector<uint16_t> EepromWords;
    uint8_t EepromPins = 0;  // the control bits last written
    void EepromWritten(uint8_t value);
    uint8_t EepromRead();

    // ---- knobs ----
    EmuFaultKnob ScbAcceptFault, SwiFault, SelfTestFault, EepromDummyFault, IpsecFault, LoopFault;
    enum { kBadSignature = 0, kBadResult = 1 };
    enum { kLoopLost = 0, kLoopCorrupt = 1 };

    // What happened.
    std::vector<std::vector<uint8_t>> SentFrames;  // every frame transmitted, whole
    uint32_t IpsecBlocks = 0, SelfTests = 0, SoftwareResets = 0, ScbCommands = 0, LostFrames = 0;

private:
    void RunChain(uint32_t address);
    bool RunBlock(uint32_t address, uint16_t command);
    bool RunIpsec(uint32_t address);

    EmuHost& Host_;
    EmuPciFunction& Pci_;
    EmuRegFile Regs_;
    EmuRegFindMemo<EmuKorrModel> Found_;
    int RegisterBar_ = -1, IoBar_ = -1, FlashBar_ = -1;
    uint32_t FlashChanges_ = 0;  // as last seen: a change makes the store dirty

public:
    // The store (korrstate.h); last, so that it saves before the EEPROM and the flash go.
    std::unique_ptr<EmuKorrKept> Kept;
};

void RegisterKorrDeviceModel(EmuPciBus& bus);

}  // namespace emu
