// Bit-banged I2C for any family's model: the slave side of a pair of open-drain lines with several
// devices at their 8-bit addresses, clock stretching and the faults of the lines; the module EEPROMs
// of the pluggable cages (SFP at 0xA0 and 0xA2, QSFP at 0xA0).
//
// A model maps its own line register onto a bus: the master's levels go to Drive (true: released or
// driven high) and a read of the register samples the lines (Sample), which lets a stretched clock
// rise. The slaves follow the edges: a start (data falling while the clock is high) opens a transfer,
// the first byte is the address (bit 0 set: read), each byte the master sends is acknowledged by the
// addressed slave in the ninth clock, and in a read the slave sends bytes until the master does not
// acknowledge one; a stop (data rising while the clock is high) ends the transfer.
//
// Clock stretching: with StretchSamples set, the addressed slave holds the clock low after each
// release by the master for that many samples of the lines; the clock then rises (the edge the slave
// acts on). A master that lowers the clock meanwhile cancels it.
//
// Faults: the clock held low, the data line stuck low, no acknowledge from any slave, and NoAckByte:
// its occasions are the bytes the master sends after a start (addresses included, counted over the
// bus's life), and a byte it takes is not acknowledged (EmuFaultOnce(n): no acknowledge on byte n).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "devices/emufault.h"

namespace emu {

// A device on the lines.
class EmuI2cSlave {
public:
    virtual ~EmuI2cSlave() = default;
    // Addressed by the first byte after a start, for reading or writing; false: no acknowledge.
    virtual bool Begin(bool read) {
        (void)read;
        return true;
    }
    // A byte of the write phase; false: not acknowledged.
    virtual bool Receive(uint8_t byte) = 0;
    // The next byte of the read phase.
    virtual uint8_t Send() = 0;
};

// Who answers at an 8-bit address (bit 0 clear) on the lines; null: nobody.
class EmuI2cSlaves {
public:
    virtual ~EmuI2cSlaves() = default;
    virtual EmuI2cSlave* At(uint8_t address) = 0;
};

// The faults of the lines and the clock stretching of the slaves.
struct EmuI2cFaults {
    bool StuckClock = false;     // the clock line held low
    bool NoAcknowledge = false;  // no slave acknowledges anything
    bool StuckData = false;      // the data line stuck low
    EmuFaultKnob NoAckByte;      // bytes after a start: the ones it takes are not acknowledged
    uint32_t StretchSamples = 0;
};

// What happened on the lines.
struct EmuI2cTally {
    uint32_t StartConditions = 0;  // starts and repeated starts
    uint32_t IdleClocks = 0;       // clock pulses while no transfer addressed a slave
    uint32_t Stretches = 0;        // clock rises a slave held back
    // The 8-bit addresses of the transfers started for writing, in order (retries show as repeats).
    std::vector<uint8_t> WriteAddresses;
};

// One pair of lines: the levels seen last and the slaves' state.
struct EmuI2cLines {
    bool Scl = true, Sda = true;
    bool MasterScl = true, MasterSda = true;  // what the master drives
    enum class Phase { Idle, Receive, SendAck, Send, ReceiveAck, Ignore } State = Phase::Idle;
    int Bits = 0;
    uint8_t Shift = 0;
    bool SlaveSda = true;  // false while the slave pulls the data line low
    bool FirstByte = true;
    bool Reading = false;      // the transfer addressed the slave for reading
    bool MasterAcked = false;  // the master's acknowledge of the byte just sent
    EmuI2cSlave* Slave = nullptr;  // the slave the transfer addressed
    // The bytes after the address of the current write phase a slave took (the first 16).
    std::vector<uint8_t> Received;
    uint32_t StretchLeft = 0;      // samples the slave still holds the clock low
};

// The master drives the lines (true: released or driven high); the slaves follow the edges.
void EmuI2cLinesDrive(EmuI2cLines& lines, EmuI2cFaults& faults, EmuI2cTally& tally, EmuI2cSlaves& slaves,
                      bool master_scl, bool master_sda);
// A read of the lines' levels: a stretched clock counts the sample and rises once it is let go.
void EmuI2cLinesSample(EmuI2cLines& lines, EmuI2cFaults& faults, EmuI2cTally& tally, EmuI2cSlaves& slaves);

// A bus of its own: one pair of lines with its slaves by address.
struct EmuI2cLineBus : EmuI2cFaults, EmuI2cTally, EmuI2cSlaves {
    EmuI2cLines Lines;
    std::map<uint8_t, std::shared_ptr<EmuI2cSlave>> Slaves;  // 8-bit address (bit 0 clear) -> slave

    EmuI2cSlave* At(uint8_t address) override;
    void Plug(uint8_t address, std::shared_ptr<EmuI2cSlave> slave) { Slaves[address & 0xFE] = std::move(slave); }
    void Drive(bool master_scl, bool master_sda) { EmuI2cLinesDrive(Lines, *this, *this, *this, master_scl, master_sda); }
    // Samples the lines; their levels are then in Lines.Scl and Lines.Sda.
    void Sample() { EmuI2cLinesSample(Lines, *this, *this, *this); }
};

// A byte-addressed EEPROM of 256 bytes: the first byte written after its address sets the byte
// pointer, further bytes are stored there (the pointer wrapping at 256); reads answer from the pointer
// on. Writable false: stored bytes are acknowledged and dropped.
class EmuI2cEeprom : public EmuI2cSlave {
public:
    bool Begin(bool read) override;
    bool Receive(uint8_t byte) override;
    uint8_t Send() override;

    std::array<uint8_t, 256> Bytes{};
    uint8_t Pointer = 0;
    bool Writable = true;
    // What happened.
    uint32_t BytesRead = 0, BytesWritten = 0;

private:
    bool PointerNext_ = false;
};

// The module in a cage: its identification (and, for SFP, diagnostics) EEPROM contents.
//   none            an empty cage: nobody answers
//   sfp_sr, sfp_lr, sfp_er       SFP+ 10G optics (byte 3: 0x10, 0x20, 0x80)
//   sfp_sr_sx, sfp_lr_lx         dual-rate optics (also byte 6: 0x1, 0x2)
//   sfp_1g_t, sfp_1g_sx, sfp_1g_lx   1G modules (byte 6: 0x8, 0x1, 0x2)
//   sfp_da_passive               passive direct-attach cable (byte 8: 0x4)
//   sfp_da_active                active limiting direct-attach cable (byte 8: 0x8, byte 60: 0x4)
//   sfp_other                    an SFP (identifier 3) with no compliance bits
//   qsfp_cr4, qsfp_sr, qsfp_lr, qsfp_active   QSFP+ (identifier 0x0D, byte 131: 0x8, 0x10, 0x20, 0x1)
//   qsfp_active_old              an active cable without byte 131 bit 0 (connector 0x23 at byte 130,
//                                length 3 at byte 146, transmitter technology 0x0A at byte 147)
//   qsfp_active_old_dfb          the same with technology 0x1A (bits 4-7: not an 850 nm VCSEL)
// SFP modules carry the vendor OUI in bytes 37-39 and a diagnostics page at 0xA2 (byte 92 of 0xA0
// says it is there; temperature 30 C and supply 3.3 V in bytes 96-99); QSFP modules carry the OUI in
// bytes 165-167 of their one page.
struct EmuI2cModule {
    bool Present = false;
    bool Qsfp = false;
    std::array<uint8_t, 256> Identification{};  // 0xA0
    std::array<uint8_t, 256> Diagnostics{};     // 0xA2 (SFP)
};

// The module of a kind name with a 24-bit vendor OUI; false: no such kind.
bool EmuI2cModuleOfKind(const std::string& kind, uint32_t oui, EmuI2cModule& module);
// Plugs the module's EEPROMs into the bus (an empty cage plugs nothing); answers the 0xA0 EEPROM.
std::shared_ptr<EmuI2cEeprom> EmuI2cPlugModule(EmuI2cLineBus& bus, const EmuI2cModule& module);

}  // namespace emu
