// The emulated module-8 device ("model=halvx"): one function whose first memory BAR is an 8 MB
// register window (reads past it answer all ones, writes there are lost) and whose firmware speaks
// through one admin queue in DMA memory.
//
// Registers (byte offsets; others hold what was written, zero at power-on):
//   send queue: head 0x106000, tail 0x14E000, length 0x15E000 (bit 31 enable, bits 0-9 entries),
//     base high 0x156000, base low 0x146000 (read back as written); a tail write runs the commands
//     from head to tail and moves the head past each one answered
//   receive queue: head 0x86000 (moved by each posted event), tail 0xC6000, length 0x9E000, base
//     high 0x96000, base low 0x8E000
//   0x91000 PFGEN_CTRL  bit 0 PF reset: reads set for 2 reads after it is written, then clear
//   0xB6008 GLNVM_ULD   bits 3 and 4: reset done (clear while a reset runs)
//   0xB6100 GLNVM_GENS  bits 5-7: the shadow RAM's size, 512 << n words (key sr_size)
//   0xB6108 GLNVM_FLA   bit 6: the NVM is not blank (key blank)
//   0xB8180 GLGEN_RSTCTL bits 0-5: the reset delay (1)
//   0xB8188 GLGEN_RSTAT bits 0-1: a reset in progress, for 3 reads after a trigger
//   0xB8190 GLGEN_RTRIG a write of 1, 2 or 4 resets the device: both queues' registers are cleared
//     and a held NVM resource is released
//   0x9E880 PF_FUNC_RID bits 0-2: the function number
//   0x0DEAD0 reads 0xDEADBEEF
//
// Firmware (descriptor: flags, opcode, data length, return value, cookie, parameters at 16-31):
//   0x0001 get version (firmware 1.2 build 0x1234, API 1.5.0); 0x0002 driver version; 0x0003 queue
//   shutdown; 0x0008 request resource 1 (12 busy with 50 ms while another holds it; 13 no work);
//   0x0009 release; 0x0701 read, 0x0702 erase, 0x0703 update (module 0: the shadow RAM, bytes within
//   it; words 0x38-0x3D read-only: return value 1), each update posting a 0x0703 completion event
//   with the command's parameters; 0x0704/0x0705 NVM configuration (no elements); 0x0706 checksum
//   (0xBABA at 18 when word 0x3F holds the sum that leaves out word 0x3F and the 512-word areas
//   at the pointers of words 0x2F and 0x3E). Other opcodes: return value 2.
//   Shadow RAM image: PBA flags 0xFAFA (0x15), PBA block at 0x100 (size 6, "G12345-001"), boot
//   configuration pointer 0x200 (OEM version 0x00010002 at +131/+132), versions 0x18 = 0x0102,
//   0x29 = 0x1003, 0x2A = 0x2005, ETrack 0x80001234, VPD area 0x400, PCIe alternate area 0x800,
//   valid checksum. The shadow RAM is kept in the adapter store (section "shadowram"), committed by
//   each update.
//
// Keys of a function line:
//   sr_size=N                 0xB6100 bits 5-7 (0-7; default 3: 4,096 words)
//   blank=0|1                 0xB6108 bit 6 clear (default 0)
//
// Fault knobs: fault_OPCODE=SHAPE[:N][@SKIP] (emufault.h: a return code, or noanswer: the command
// is never answered and the send ring stays on it), and KEY=SHAPE[:N][@SKIP]:
//   key                 occasion counted                      shapes: effect
//   resource_busy       resource requests                     busy: answered 12 with 50 ms
//   event_missing       completion events of updates          missing: not posted
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "devices/emufault.h"
#include "devices/emuregs.h"
#include "devices/emuring.h"
#include "devices/emustore.h"
#include "emudevice.h"

namespace emu {

class EmuHost;
class EmuPciBus;
struct EmuPciFunction;

namespace halvxreg {
constexpr uint32_t kWindowBytes = 0x800000;
constexpr EmuRingRegisters kSend{0x106000, 0x14E000, 0x15E000, 0x156000, 0x146000};
constexpr EmuRingRegisters kReceive{0x86000, 0xC6000, 0x9E000, 0x96000, 0x8E000};
constexpr uint32_t kLengthEnable = 0x80000000;
constexpr EmuRegField kLengthCount{0, 10};
constexpr uint32_t kPfReset = 0x91000;
constexpr uint32_t kUld = 0xB6008;
constexpr uint32_t kUldDone = 0x18;
constexpr uint32_t kGens = 0xB6100;
constexpr EmuRegField kSrSize{5, 3};
constexpr uint32_t kFla = 0xB6108;
constexpr uint32_t kFlaNotBlank = 0x40;
constexpr uint32_t kResetControl = 0xB8180;
constexpr uint32_t kResetStatus = 0xB8188;
constexpr uint32_t kResetTrigger = 0xB8190;
constexpr uint32_t kFunction = 0x9E880;
constexpr uint32_t kDeadBeef = 0x0DEAD0;
}  // namespace halvxreg

class EmuHalvxModel;
using EmuHalvxRegRow = EmuRegRow<EmuHalvxModel>;

// The adapter's NVM, kept in the store.
struct EmuHalvxAdapter : EmuStoredAdapter<EmuHalvxAdapter> {
    ~EmuHalvxAdapter() { SaveAtEnd(); }
    std::vector<uint16_t> Shadow;
    static constexpr EmuStoreCodes kStoreCodes{0, 12, 5};
    EmuStoreRecord Record();
    bool Load(EmuStoreRecord record);
    bool KeepsStore() const { return false; }
};

class EmuHalvxModel : public EmuDeviceModel {
public:
    EmuHalvxModel(EmuHost& host, EmuPciFunction& function);

    uint32_t ReadRegister(int bar, uint64_t offset, int width) override;
    void WriteRegister(int bar, uint64_t offset, int width, uint32_t value) override;
    void PowerReset() override;

    uint32_t ReadDword(uint32_t offset);
    void WriteDword(uint32_t offset, uint32_t value);
    uint32_t Peek(uint32_t offset) const { return Regs_.Peek(offset); }
    void Poke(uint32_t offset, uint32_t value) { Regs_.Poke(offset, value); }
    static const EmuRegIndex<EmuHalvxModel>& RegisterIndex();

    // The firmware's side (halvxmodel.cpp).
    void RunSendRing();
    void Reset(uint32_t trigger);
    // Posts an event on the receive ring: false when no entry is handed to the firmware.
    bool PostEvent(const uint8_t (&descriptor)[32]);
    uint16_t ShadowWord(uint32_t word) const { return word < Adapter->Shadow.size() ? Adapter->Shadow[word] : 0; }
    void SetShadowWord(uint32_t word, uint16_t value) {
        if (word < Adapter->Shadow.size()) Adapter->Shadow[word] = value;
    }
    // The checksum word the image's other words call for.
    uint16_t ChecksumOfImage() const;

    std::shared_ptr<EmuHalvxAdapter> Adapter;
    EmuCommandFaults Faults;
    EmuFaultKnob ResourceBusy;
    EmuFaultKnob EventMissing;
    bool ResourceHeld = false;
    uint32_t PfResetReads = 0, ResetStatusReads = 0;
    EmuRingState SendRing;
    // What happened.
    std::vector<uint16_t> Opcodes;  // every command run, in order
    std::vector<uint16_t> Flags;    // their descriptor flags as sent
    uint32_t EventsPosted = 0, Resets = 0;

private:
    EmuHost& Host_;
    EmuPciFunction& Pci_;
    EmuRegFile Regs_;
    int RegisterBar_ = -1;
};

void RegisterHalvxDeviceModel(EmuPciBus& bus);

}  // namespace emu
