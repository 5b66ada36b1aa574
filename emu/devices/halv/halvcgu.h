// The emulated 100G adapter's clock hardware, fitted on the two clock-unit device IDs
// (KOP_HALV_CGU_MODELS): netlist nodes, the I2C GPIO expander with the SMA control pins, the clock
// generation unit (CGU) behind its admin commands, the PHY recovered-clock outputs and a GNSS
// receiver on I2C. Handlers in halvfw_cgu.cpp.
//
// Netlist (0x06E0 by node type and index): GNSS receiver (11, 0x48), CGU (9, 0x24 on the first
// model, 0x25 on the second), GPIO controller (10, 0x47), PHY (0x20, 0x31, handle PhyHandle). 0x06E1
// with the GPIO controller's handle answers the expander's handle (word at descriptor byte 20); a
// 0x06E0 with byte 17 = 1 and a handle at byte 20 answers that node (the expander: part 0x21).
// Expander: registers over 0x06E2/0x06E3 with the topology parameter (handle << 32) + 0x400000
// (register 0 bit 4 clear: a GNSS receiver is fitted; register 9 the I/O direction map); pins over
// 0x06EC/0x06ED with the handle (pins 11-15 the SMA control lines).
// CGU: 0x0C60 (byte 16: bit 0 set turns the report of a lost SyncE lock off, bit 1 the report of a
// holdover change; both off at power-on), 0x0C61 abilities, 0x0C62/0x0C63 input pins (flag byte
// 0x40 sets the frequency, 0x80 the phase delay), 0x0C64/0x0C65 output pins, 0x0C66 DPLL status,
// 0x0C68/0x0C69 reference priorities, 0x0C6A identity; 0x0630/0x0631 recovered-clock outputs.
// GNSS receiver (topology parameter 0x2500000, bus address 0x42): register 0xFD answers the bytes
// waiting (2 bytes, big-endian), 0xFF hands them out (0xFF once none wait); every byte written,
// register byte included, is message data. It speaks UBX: the version poll (0x0A 0x04) is answered
// with a 40-byte version payload; a configuration message (class 0x06) is acknowledged (0x05 0x01)
// or, with RefuseConfig, refused (0x05 0x00); the RF monitoring switch (0x06 0x8A, key 0x20910359)
// turned on queues one monitoring reply (0x0A 0x38) with the RF blocks after the acknowledgement.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <span>
#include <vector>

namespace emu {

struct EmuHalvCguState {
    // Netlist handles.
    uint16_t GpioHandle = 0x30;
    uint16_t ExpanderHandle = 0x31;
    uint16_t CguHandle = 0x32;
    uint16_t GpsHandle = 0x33;
    uint16_t PhyHandle = 2;  // 2 or 3
    bool GpsInNetlist = true;

    // Expander registers and pin levels.
    std::array<uint8_t, 16> ExpanderRegisters{0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF};
    std::array<uint8_t, 16> Pins{};
    uint32_t PinWrites = 0;
    uint32_t ExpanderMapWrites = 0;

    // CGU.
    struct InputPin {
        uint8_t Status = 0, Type = 0, Flags1 = 0, Flags2 = 0;
        uint32_t Frequency = 0, PhaseDelay = 0;
    };
    struct OutputPin {
        uint8_t Flags = 0, Source = 0;
        uint32_t Frequency = 0, PhaseDelay = 0;
    };
    struct Dpll {
        uint8_t State = 0;
        uint16_t Reference = 0;
        uint8_t Mode = 0;
    };
    std::array<uint8_t, 24> Abilities{};
    uint32_t CguId = 0x1234, CguConfigVersion = 0x01020304, CguFirmwareVersion = 0x00050006;
    std::map<uint8_t, InputPin> Inputs;
    std::map<uint8_t, OutputPin> Outputs;
    std::array<Dpll, 2> Dplls{};
    std::map<uint16_t, uint8_t> Priorities;  // dpll << 8 | input
    uint8_t ErrorReporting = 0xFF;           // byte 16 of the last 0x0C60
    std::vector<uint8_t> InputFlagWrites;    // flag byte of each 0x0C62, in order
    struct RecoveredClock {
        bool Enabled = false;
        uint32_t Frequency = 0;
    };
    std::array<RecoveredClock, 2> RecoveredClocks{};

    // GNSS receiver.
    bool RefuseConfig = false;  // configuration messages are refused (0x05 0x00)
    bool MissingAck = false;    // configuration messages get no answer
    bool LongReply = false;     // the version reply claims a 65,535-byte payload
    bool Silent = false;        // no message is answered (what waits in Out was put there)
    std::deque<uint8_t> Out;    // bytes waiting to be read
    std::vector<uint8_t> In;    // bytes written, not yet a whole message
    std::vector<std::vector<uint8_t>> Writes;    // each I2C write: register byte, then data
    std::vector<std::vector<uint8_t>> Messages;  // each whole message received
    struct RfBlock {
        uint8_t AntennaStatus = 0, AntennaPower = 0;
        uint16_t NoiseLevel = 0;
    };
    std::vector<RfBlock> RfBlocks{{2, 1, 87}, {3, 0, 54}};
    uint8_t RfBlockCountClaimed = 0;  // not 0: the monitoring reply claims this many blocks
    bool Monitoring = false;
};

// A CGU error (bit 0 the SyncE lock lost, bit 1 a holdover change) on an adapter with the clock unit:
// the conditions whose report is on go to the function as an event with opcode 0x0C60 and those
// bits in byte 16, on its admin receive ring, else its tools ring; their report is then off until
// the next 0x0C60 turns it on. False when nothing was posted (no clock unit, every report off, no
// ring with a free slot).
class EmuHalvModel;
bool HalvCguRaiseError(EmuHalvModel& function, uint8_t bits);

// The GNSS receiver's I2C side (halvcgu.cpp).
void HalvGpsWrite(EmuHalvCguState& cgu, const std::vector<uint8_t>& bytes);
uint16_t HalvGpsAvailable(const EmuHalvCguState& cgu);
uint8_t HalvGpsReadByte(EmuHalvCguState& cgu);

// The firmware's clock-hardware commands (halvfw_cgu.cpp), for the handler tables of halvfirmware.cpp.
struct EmuHalvHandler;
std::span<const EmuHalvHandler> HalvCguHandlers();

}  // namespace emu
