// The emulated module-4 controller ("model=pell"): a two-port 10G controller whose PCI functions 0
// and 1 are its ports 0 and 1 (the device ID's row in the device-ID table must be module 4's). The
// functions of one segment, bus and device share one controller (EmuPellController): the indexed
// register space, the EEPROM, the SPI flash, the MDIO bus with the PHYs and the queue engine.
//
// Memory BAR 0: the 4 KB register window (reads past it answer all ones, writes are lost):
//   0x20/0x24  EEPROM command and data: a command (word | bit 16 read, or bit 17 write with the data
//              written first) completes at once; the command bit reads set while busy
//   0x28/0x2C  SPI flash command (opcode << 24 | byte address) and data; bit 0 of 0x28 reads 1 while
//              the controller is busy, bits 1-2 read 01 (ready for a write sequence). Opcodes 0x01
//              write status (data bits 0-7), 0x02 program (the data dword at the address), 0x05 read
//              status (into the data), 0x06 write enable, 0x0B read (the dword holding the address),
//              0xD8 sector erase, 0xC7 chip erase go to the chip (emuflash.h's EmuSpiFlash, 1 MB,
//              64 KB sectors); others are ignored
//   0x30       reset control (plain)
//   0x40       WQE doorbell, 0x44 completion-queue doorbell (pellqueue.cpp)
//   0x50 + 8k / 0x54 + 8k  index and data of pair k (0, 1) into the indexed space; 0x2084 answers
//              through pair 0 only (pair 1 reads 0 there and its writes are lost)
// Indexed space (p = 0x200 x port where per port):
//   8p + 4, 8p   CQP context address high, low: writing the low half creates the port's CQP
//   0x40 + 8p    CQP status: bit 8 CQP ready, 9 CCQ created, 11 CEQ created (read-only)
//   0xA0         reads 0x80 until 0x5004 is written
//   0x2000 + p, 0x200C + p   transmit and receive enable (bit 0)
//   0x2084       MDIO frames (clause 22 and 45) to the PHYs on MDIO port 0; the PHY address is the
//                frame's (the driver puts the port in bit 0); a clause-22 read answers in bits 0-15
//                at once, a clause-45 read after its frame; each frame sets bit 0 of 0x21F0 (write 1
//                to clear)
//   0x2100-0x2188 + p  clear-on-read statistics: 0x2100/0x2104 transmitted bytes, 0x2108/0x210C
//                transmitted frames, 0x213C/0x2140 received bytes, 0x2144/0x2148 received frames,
//                0x214C frames received with a CRC error
//   0x2800/0x2A00, 0x280C/0x2A0C  link: 0x0F0F0000 and 0xF while the port's wire link is up
//   everything else: plain storage
//
// EEPROM (1,024 words): word 0 = 0x0085 (section 1 at 41), section headers 0x0102, 0x0108, 0x0002,
// 0x0002 (sections at 41, 57, 121, 129, 185), the signatures FW SW MA RO NF at S + 2, the MAC
// address in words S2 + 5..7 (first byte high), the PHY types in word S2 + 12 (port 0 high byte,
// port 1 low byte), the PHY addresses in word S2 + 56 likewise, and the sum of S2..S2 + 62 in S2 + 63.
// Flash: erased but for bytes 0-7 (a header the driver's blank check reads).
// Both are kept in the adapter store (pellstate.h): a run on the same root finds the EEPROM words and
// the flash bytes an earlier run left, in place of the image the line builds.
//
// Keys of a function line (the first function of a controller gives the controller's keys):
//   mac=VALUE          port 0's MAC address as a 48-bit number, byte 0 first (default
//                      0x7A4F5E000000 + bus << 8 + device << 3)
//   phy_type=N         the PHY type stored for both ports, 1-12 (default 4); phy_type1=N port 1's
//   eeprom_blank=1     the EEPROM reads 0xFFFF everywhere; flash_blank=1: the flash is erased
//   phy_fw=0           the 10G PHYs' firmware is stopped at power-on
//   wire=...           the port's wire (emuwire.h)
// PHYs: types 3, 4 and 8-12 put an EmuPellFirmwarePhy (pellphy.h) at PHY addresses 0 and 1, types 2
// and 5 an EmuPellGigabitPhy; other types leave register-file PHYs.
//
// Fault knobs, KEY=SHAPE[:N][@SKIP] (emufault.h):
//   key              occasion counted                     shapes: effect
//   status_never     CQP, CCQ and CEQ creations           cqp, ccq, ceq: that status bit never comes
//   cqp_completion   control completions to post          missing: none is posted; failed: error 1
//   cqp_event        events for the CCQ (every control    missing: none; foreign: another cookie
//                    completion once the CEQ exists)
//   nic_completion   send WQEs the engine runs            missing: the frame goes, no completion
//   phy_heartbeat    heartbeat reads (3.0xD7EE)           none: the heartbeat stands still
//   phy_silent       MDIO frames                          silent: no completion bit, reads 0xFFFF
//   eeprom_busy      EEPROM commands                      stuck: the command bit stays set
//   flash_busy       flash commands                       stuck: the busy bit stays set for good
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "devices/emufault.h"
#include "devices/emuflash.h"
#include "devices/emumdio.h"
#include "devices/emuregs.h"
#include "devices/pell/pellphy.h"
#include "devices/pell/pellregs.h"
#include "devices/pell/pellstate.h"
#include "emudevice.h"
#include "emuhost.h"

namespace emu {

class EmuPciBus;
struct EmuPciFunction;
class EmuWire;
struct EmuWirePort;
struct EmuWireFrame;

// The queue engine's objects of one port (pellqueue.cpp).
struct EmuPellCq {
    uint64_t Ring = 0;
    uint32_t Entries = 0;
    uint32_t Index = 0;  // where the next element goes
    uint64_t Cookie = 0;
};

struct EmuPellPortEngine {
    bool CqpUp = false;
    uint64_t CqpRing = 0;
    uint32_t CqpConsumer = 0;
    std::map<uint32_t, EmuPellCq> Cqs;  // by identifier
    bool CeqUp = false;
    uint64_t CeqRing = 0;
    uint32_t CeqEntries = 0;
    uint32_t CeqIndex = 0;
    bool QpUp = false;
    uint32_t QpId = 0;
    uint64_t SendRing = 0, ReceiveRing = 0;
    uint32_t SendConsumer = 0, ReceiveConsumer = 0;
    uint32_t ReceivePosted = 0;  // receive WQEs the driver handed over and the engine has not filled
    // What happened.
    uint32_t ControlWqes = 0;  // run since power-on
    uint32_t FramesSent = 0, FramesReceived = 0, FramesDropped = 0;
    std::vector<uint32_t> Opcodes;  // control WQE opcodes run on this CQP, in order
};

struct EmuPellController {
    EmuRegFile Indexed;
    std::array<uint16_t, 1024> Eeprom{};
    std::unique_ptr<EmuSpiFlash> Flash;
    std::unique_ptr<EmuPellKept> Kept;  // the store: goes (and saves) before the EEPROM and the flash
    EmuMdioBus Mdio;
    std::array<EmuPellPortEngine, 2> Engines;
    std::array<std::shared_ptr<EmuPhyDevice>, 2> Phys;
    std::array<class EmuPellModel*, 2> Ports{};
    // Fault knobs shared by the ports.
    EmuFaultKnob StatusNever, CqpCompletion, CqpEvent, NicCompletion, PhySilent, EepromBusy, FlashBusy;
    bool FlashStuck = false;
    uint32_t MdioFrames = 0;
};

class EmuPellControllers : public EmuComponent {
public:
    explicit EmuPellControllers(EmuHost& /*host*/) {}
    // The controller of the function's segment, bus and device; `made` tells whether it is new.
    std::shared_ptr<EmuPellController> For(const EmuFunctionDesc& desc, bool* made);

private:
    std::map<std::array<uint32_t, 3>, std::shared_ptr<EmuPellController>> Controllers_;
};

class EmuPellModel : public EmuDeviceModel {
public:
    EmuPellModel(EmuHost& host, EmuPciFunction& function);
    ~EmuPellModel() override;

    uint32_t ReadRegister(int bar, uint64_t offset, int width) override;
    void WriteRegister(int bar, uint64_t offset, int width, uint32_t value) override;
    void PowerReset() override;

    uint32_t ReadDword(uint32_t offset);
    void WriteDword(uint32_t offset, uint32_t value);
    uint32_t ReadIndexed(uint32_t index);
    void WriteIndexed(uint32_t index, uint32_t value);
    uint32_t Peek(uint32_t offset) const { return Regs_.Peek(offset); }
    void Poke(uint32_t offset, uint32_t value) { Regs_.Poke(offset, value); }

    static const EmuRegIndex<EmuPellModel>& RegisterIndex();
    static const EmuRegIndex<EmuPellModel>& IndexedRegisterIndex();

    uint32_t Port() const { return Port_; }
    EmuPellController& Controller() { return *Controller_; }
    EmuPellPortEngine& Engine() { return Controller_->Engines[Port_]; }
    EmuHost& Host() { return Host_; }
    EmuWire& Wire() { return *Wire_; }
    EmuWirePort& WirePort() { return *WirePort_; }
    bool LinkUp();
    // The PHY's loopback onto the port's wire.
    void FollowPhyLoopback();
    // A frame the engine sends from this port; a frame that reached it.
    void SendFrame(std::vector<uint8_t> frame);
    void Received(const EmuWireFrame& frame);
    // Adds to a 32-bit or a 64-bit (low, low + 4) statistics counter of the port.
    void Count(uint32_t reg, uint64_t amount, bool pair);

    // What happened.
    uint64_t WindowReads = 0, WindowWrites = 0;
    uint32_t IndexedAccesses[2] = {};  // through pair 0 and pair 1

private:
    EmuHost& Host_;
    uint32_t Port_ = 0;
    std::shared_ptr<EmuPellController> Controller_;
    EmuRegFile Regs_;
    EmuRegFindMemo<EmuPellModel> Found_;
    EmuRegFindMemo<EmuPellModel> FoundIndexed_;
    EmuWire* Wire_ = nullptr;
    EmuWirePort* WirePort_ = nullptr;
    std::shared_ptr<bool> Alive_ = std::make_shared<bool>(true);
};

// The queue engine (pellqueue.cpp): a write to the WQE doorbell, and a frame for the port.
void PellQueueDoorbell(EmuPellModel& model, uint32_t value);
void PellQueueCreateCqp(EmuPellModel& model);
bool PellQueueReceive(EmuPellModel& model, const std::vector<uint8_t>& frame);

void RegisterPellDeviceModel(EmuPciBus& bus);

}  // namespace emu
