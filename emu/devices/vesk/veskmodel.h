// The emulated first-10G controller ("model=vesk"): one single-port PCI function.
//
// BARs: the first memory BAR is the 128 KB register window; the second memory BAR the parallel
// flash (emuflash.h's EmuParallelFlash; window writes reach the chip only while flash writes are
// enabled through 0x18); an I/O BAR, when the line gives one, reaches the registers indirectly
// (register offset at the port base, data at base + 4). Configuration dword 0x39 (bytes 0xE4-0xE7)
// is writable.
//
// Registers (byte offsets; others are plain storage, zero at power-on):
//   0x0000 device control 0: 0x07F40000 written is a global reset (registers back to power-on, the
//          value kept without the reset bits); bit 3 link restart (self-clearing); bit 5 MAC
//          loopback (with 0x4050 bit 10 the transmitter's frames come back); bits 27/28 pause; bit 18 LED off
//   0x0008 device control 1: 0x2000 reloads the EEPROM (receive address 0 from words 0-2); self-clearing
//   0x0010 STATUS (read-only): bit 1 link up (the port's link, or MAC loopback); bits 11-15 the bus
//          (key bus_status)
//   0x0018 EEPROM control: bits 0-2 clock, chip select and data into the 64-word Microwire EEPROM
//          (emumicrowire.h), bit 3 its data out (read-only); 0x20 written enables flash writes,
//          0x10 disables them (neither is stored)
//   0x0080 ICR (clear on read; bit 2 latches a change of the port's link), 0x0088 ICS (sets ICR bits), 0x0090 IMS (reads the mask, sets bits),
//          0x0098 IMC (clears mask bits)
//   0x0100 RCTL, 0x0600 TCTL: bit 1 enables the unit
//   0x0118-0x0130, 0x0608-0x0620 ring base, length, head and tail; 0x0108, 0x0110, 0x0628, 0x0640:
//          only the bits of the register test's read masks are kept
//   0x0180 + 8n receive addresses, 0x0200 MTA, 0x0400 the second table: storage
//   0x0720 XPCSS: bit 12 lanes aligned while the link is up
//   0x0758 MDIO command (bit 30 busy clears at once; bit 27 read, bit 26 write; device bits 20-16,
//          register bits 15-0), 0x0760 data (read data in bits 31-16): the optical module's registers,
//          vendor text in 1.0x803A-0x803E
//   0x2000-0x21DC clear-on-read counters: 0x2000 frames and 0x2040 bytes received, 0x2100 frames
//          and 0x2140 bytes sent
//   0x4050 MAC loopback control (bit 10)
//   0x4058, 0x4060 FIFO page selects; 0x5000-0x5FFC, 0x6000-0x6FFC the pages' dwords: FIFO byte
//          offset o reads o XOR 0x5A5A0000
// Rings: 16-byte descriptors in DMA memory. A tail write with the transmitter on sends the
// descriptors from head to tail (bytes 8-11: length bits 19-0, bit 24 end of packet), sets their
// done bit (byte 12 bit 0) and moves the head. An arriving frame fills the descriptor at the receive
// head while head differs from tail and the receiver is on: buffer, length in bytes 8-9, status
// done and end of packet.
//
// Keys of a function line:
//   mac=VALUE               EEPROM words 0-2 (48-bit number, byte 0 first; default 0x7A4E52000000 +
//                           bus << 8 + device << 3 + function)
//   flash_id=ID             the parallel flash's id (default 0x1F13, 512 KB)
//   flash_code=0-3          EEPROM word 15 bits 10-9 (default 3)
//   eeprom_damage=checksum|signature   a bad checksum, or word 10 without its signature
//   xpak_vendor=TEXT        the five vendor characters (default CORVA)
//   bus_status=VALUE        STATUS bits 11-15 (default 0)
//   eeprom_write_us=US      EEPROM write time (default 5000)
//
// Fault knobs, KEY=SHAPE[:N][@SKIP] (emufault.h):
//   key                     occasion counted                 shapes: effect
//   reg_stuck_OFFSET        writes of the register           low|high: the bits of
//                                                            reg_stuck_bits_OFFSET (default 1) read 0 or 1
//   ics_lost_BIT            ICS writes carrying the bit      lost: the cause does not latch
//   xpcss_fault             XPCSS reads                      unaligned: bit 12 reads 0
//   mdio_fault              MDIO commands                    busy: bit 30 stays set, nothing is done
//   eeprom_write            EEPROM writes started            stuck: the write never ends
// A lost frame: the wire's wire_drop knob (emuwire.h).
//
// The EEPROM's words and the flash's bytes are kept in the adapter store (veskstate.h): a run on the
// same root finds what an earlier run left there, in place of the image the line builds.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "devices/emufault.h"
#include "devices/emuflash.h"
#include "devices/emumicrowire.h"
#include "devices/emuregs.h"
#include "devices/vesk/veskstate.h"
#include "emudevice.h"
#include "emuhost.h"
#include "emuwire.h"

namespace emu {

class EmuPciBus;
struct EmuPciFunction;
class EmuVeskModel;
using EmuVeskRegRow = EmuRegRow<EmuVeskModel>;

namespace veskreg {
constexpr uint32_t kWindowBytes = 0x20000;
constexpr uint32_t kCtrl0 = 0x0000, kCtrl1 = 0x0008, kStatus = 0x0010, kEectl = 0x0018;
constexpr uint32_t kIcr = 0x0080, kIcs = 0x0088, kIms = 0x0090, kImc = 0x0098;
constexpr uint32_t kRctl = 0x0100, kRdbal = 0x0118, kRdbah = 0x011C, kRdlen = 0x0120, kRdh = 0x0128, kRdt = 0x0130;
constexpr uint32_t kRal0 = 0x0180;
constexpr uint32_t kTctl = 0x0600, kTdbal = 0x0608, kTdbah = 0x060C, kTdlen = 0x0610, kTdh = 0x0618, kTdt = 0x0620;
constexpr uint32_t kXpcss = 0x0720, kMdioCmd = 0x0758, kMdioData = 0x0760;
constexpr uint32_t kStatsFirst = 0x2000, kStatsEnd = 0x21E0;
constexpr uint32_t kRxPackets = 0x2000, kRxBytes = 0x2040, kTxPackets = 0x2100, kTxBytes = 0x2140;
constexpr uint32_t kMacLoopback = 0x4050, kFifoPage0 = 0x4058, kFifoPage1 = 0x4060;
constexpr uint32_t kFifoWindow0 = 0x5000, kFifoWindow1 = 0x6000, kFifoWindowBytes = 0x1000;
constexpr uint32_t kGlobalReset = 0x07F40000;
constexpr EmuRegField kLinkRestart{3, 1};
constexpr EmuRegField kCtrlMacLoopback{5, 1};
constexpr EmuRegField kEeReload{13, 1};
constexpr EmuRegField kLinkUp{1, 1};
constexpr EmuRegField kBus{11, 5};
constexpr EmuRegField kEePins{0, 3};  // clock, chip select, data in
constexpr EmuRegField kEeDataOut{3, 1};
constexpr uint32_t kFlashWriteDisable = 0x10, kFlashWriteEnable = 0x20;
constexpr EmuRegField kUnitEnable{1, 1};
constexpr EmuRegField kLanesAligned{12, 1};
constexpr EmuRegField kMdioBusy{30, 1};
constexpr EmuRegField kMdioRead{27, 1};
constexpr EmuRegField kMdioWrite{26, 1};
constexpr EmuRegField kMdioDevice{16, 5};
constexpr EmuRegField kMdioRegister{0, 16};
constexpr EmuRegField kMacLoopbackOn{10, 1};
}  // namespace veskreg

class EmuVeskModel : public EmuDeviceModel {
public:
    EmuVeskModel(EmuHost& host, EmuPciFunction& function);
    ~EmuVeskModel() override;

    uint32_t ReadRegister(int bar, uint64_t offset, int width) override;
    void WriteRegister(int bar, uint64_t offset, int width, uint32_t value) override;
    void PowerReset() override;

    uint32_t ReadDword(uint32_t offset);
    void WriteDword(uint32_t offset, uint32_t value);
    uint32_t Peek(uint32_t offset) const { return Regs_.Peek(offset); }
    void Poke(uint32_t offset, uint32_t value) { Regs_.Poke(offset, value); }

    static const EmuRegIndex<EmuVeskModel>& RegisterIndex();

    EmuHost& Host() { return Host_; }
    bool MacLoopback() const;
    bool LinkUp();
    void ReloadEeprom();
    void MdioCommand(uint32_t command);
    void TransmitRing();
    void Receive(const EmuWireFrame& frame);
    void AddCounter(uint32_t offset, uint64_t amount);

    // The EEPROM's words, the optical module's registers (device << 16 | register), the flash.
    std::vector<uint16_t> Eeprom;
    std::map<uint32_t, uint16_t> PhyRegisters;
    std::unique_ptr<EmuMicrowireEeprom> Microwire;
    std::unique_ptr<EmuParallelFlash> Flash;
    std::unique_ptr<EmuVeskKept> Kept;  // the store: goes (and saves) before the EEPROM and the flash
    bool FlashWritesEnabled = false;
    EmuWire* Wire = nullptr;
    EmuWirePort* Port = nullptr;
    uint32_t IoAddress = 0;  // the I/O window's latched register offset

    // Fault knobs.
    EmuNumberedFaultKnobs StuckKnobs;
    std::map<uint64_t, uint32_t> StuckBits;
    EmuNumberedFaultKnobs IcsLost;
    EmuFaultKnob XpcssFault;
    EmuFaultKnob MdioFault;

    // What happened.
    uint32_t GlobalResets = 0, EepromReloads = 0, StatusReads = 0, LinkRestarts = 0, FramesSent = 0, FramesReceived = 0, FramesDropped = 0;

private:
    struct Cells;
    int MemoryBar(int ordinal) const;

    EmuHost& Host_;
    EmuPciFunction& Pci_;
    EmuRegFile Regs_;
    std::unique_ptr<Cells> Cells_;
    std::shared_ptr<bool> Alive_ = std::make_shared<bool>(true);
    std::vector<uint8_t> Pending_;  // a frame whose end has not been sent yet
    int RegisterBar_ = -1, FlashBar_ = -1, IoBar_ = -1;
};

void RegisterVeskDeviceModel(EmuPciBus& bus);

}  // namespace emu
