// The emulated 100G firmware: one small function per admin command. The transports (mailbox and
// rings, halvqueues.cpp) hand it the descriptor and the bytes the host sent; it answers in the
// descriptor, with the bytes to return and the events to post.
#pragma once

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "devices/halv/halvdata.h"
#include "devices/halv/halvstate.h"
#include "emuhost.h"

namespace emu {

struct EmuHalvHandler;
template <typename Row>
class EmuHandlerIndex;

// A PCI function the firmware answers for: the 100G model (halvmodel.h) and each function of the 10G
// model's newest generation (devices/dravo/dravoruvik.h), whose transports differ but whose firmware
// is this one.
class EmuHalvFirmwareFunction {
public:
    // The adapter's firmware state (built on first use).
    virtual EmuHalvAdapter& Adapter() = 0;
    virtual uint32_t PfNumber() const = 0;
    virtual EmuHost& Host() = 0;
    // The embedded-processor reset an answered 0x0709 asks for.
    virtual void StartEmpReset() = 0;
    // Delivers an event on a queue (0 the driver's, 1 the tools'); false when it cannot be delivered.
    virtual bool PostEvent(int queue, const EmuHalvDescriptor& event, const std::vector<uint8_t>& data) = 0;
    // Commands this function's firmware answers in its own way, looked up before the shared tables
    // (null: none).
    virtual const EmuHandlerIndex<EmuHalvHandler>* OwnHandlers() const { return nullptr; }

    // The function's LAN transmit queues as the firmware keeps them (halvdata_fw.cpp).
    EmuHalvDataState Data;

protected:
    EmuHalvFirmwareFunction() = default;
    ~EmuHalvFirmwareFunction() = default;
};

struct EmuHalvAnswer {
    bool Answered = true;      // false: the command is never answered
    bool ReturnsData = false;  // Data goes back into the command's buffer
    bool DataOnError = false;  // Data goes back even with an error return code (e.g. error details)
    std::vector<uint8_t> Data;
    struct Event {
        EmuHalvDescriptor Descriptor;
        std::vector<uint8_t> Data;
    };
    std::vector<Event> Events;  // posted on the receive ring of the queue the command came on
};

// Runs one command. The descriptor comes in as the host wrote it and leaves as the answer (return
// value, parameters, returned length); input holds the buffer's bytes when the host sent data, and
// capacity is the buffer's length (0 without a buffer).
EmuHalvAnswer HalvRunCommand(EmuHalvFirmwareFunction& function, EmuHalvDescriptor& descriptor, const std::vector<uint8_t>& input,
                             uint32_t capacity);

// The status registers the firmware keeps up to date, as offset and power-on value: the firmware
// state (0x83048, recovery state in bits 23:16), the reset cause (0xB6134), the flash status
// (0xB6100, shadow-RAM size code in bits 7:5) and the flash access register (0xB6108, bit 6: the
// NVM is not blank).
std::array<std::pair<uint32_t, uint32_t>, 4> HalvFirmwareStatusRegisters(const EmuHalvAdapter& adapter);

// A register mailbox in front of the firmware (the 100G model's, and both register sets of the 10G
// model's newest generation): eight descriptor words, eight words where the answer of a failed
// command lands, and a buffer window of 1,024 words. KeptWord is a descriptor word the answer
// leaves as it is (the claim time of the tools mailbox; 0: none).
struct EmuHalvMailbox {
    uint32_t Descriptor;
    uint32_t ErrorArea;
    uint32_t Window;
    uint32_t KeptWord = 0;
};

// The mailbox's registers as the transport holds them.
class EmuHalvMailboxRegisters {
public:
    virtual uint32_t Peek(uint32_t offset) const = 0;
    virtual void Poke(uint32_t offset, uint32_t value) = 0;
    // The buffer window's words when the transport keeps them as plain memory (null: through Peek
    // and Poke).
    virtual uint32_t* WindowWords(const EmuHalvMailbox& /*box*/) const { return nullptr; }

protected:
    ~EmuHalvMailboxRegisters() = default;
};

// The command the host left in a mailbox: its descriptor, the bytes it sent (flag 0x0400) and the
// buffer's length (flag 0x1000; at most the window).
struct EmuHalvMailboxCommand {
    EmuHalvDescriptor Descriptor{};
    std::vector<uint8_t> Input;
    uint32_t Capacity = 0;
};
EmuHalvMailboxCommand HalvMailboxTake(const EmuHalvMailboxRegisters& registers, const EmuHalvMailbox& box);

// Places an answered command: the returned bytes in the window (a last partial word zero past
// them), the descriptor, marked done, in the descriptor words on success or in the error area with
// a return code. True when it went to the descriptor words.
bool HalvMailboxAnswer(EmuHalvMailboxRegisters& registers, const EmuHalvMailbox& box, EmuHalvDescriptor& descriptor,
                       const EmuHalvAnswer& answer);

}  // namespace emu
