// Injected firmware faults of the emulated adapters, one per opcode, set by a machine key of the
// adapter's first function:
//   fault_OPCODE=SHAPE[:N][@SKIP]
// OPCODE is the admin command's opcode (hexadecimal with 0x, e.g. fault_0x0701). The fault passes
// the first SKIP commands of that opcode untouched (default 0) and then affects the next N (default:
// every one after them). SHAPE is a firmware return code (e.g. 12 busy), "noanswer" (the command is
// never answered), "badlength" (a returned data length one above the buffer), "badcount" (element
// counts far above the buffer) or "end" (the process ends there, as when killed, before the command
// runs); what each shape does on a road is the model's (see its header).
//
// Every other fault knob of a model takes the same form, KEY=SHAPE[:N][@SKIP]: the first SKIP
// occasions the knob counts pass, the next N (default: every one after them) take the fault SHAPE.
// Each model header lists its knobs, their occasions and shapes in one table.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>

namespace emu {

struct EmuFunctionDesc;
struct EmuOptions;

struct EmuCommandFault {
    enum class Shape { ReturnCode, NoAnswer, BadLength, BadCount, End };
    Shape Kind = Shape::ReturnCode;
    uint16_t ReturnCode = 0;
    uint32_t Skip = 0;       // commands of the opcode still passed untouched before the fault starts
    uint32_t Remaining = 0;  // commands still affected unless Forever
    bool Forever = true;
};

using EmuCommandFaults = std::map<uint16_t, EmuCommandFault>;

// A fault knob as read from its line: the shape (an index into the names it was read with) and
// the occasions it passes and takes.
struct EmuFaultKnob {
    int Shape = -1;  // -1: the line has no such knob
    uint32_t Skip = 0;
    uint32_t Remaining = 0;  // occasions still affected unless Forever
    bool Forever = true;

    bool Set() const { return Shape >= 0; }
    // Counts one occasion: the shape when the fault takes it, else -1.
    int Take();
};

// The fault of that shape on the nth occasion (1-based) only, as "SHAPE:1@(nth - 1)" reads.
inline EmuFaultKnob EmuFaultOnce(uint32_t nth, int shape = 0) {
    return EmuFaultKnob{shape, nth - 1, 1, false};
}

// The fault of that shape on every occasion, as "SHAPE" reads; Off() is no fault.
inline EmuFaultKnob EmuFaultAlways(int shape = 0) { return EmuFaultKnob{shape}; }
inline EmuFaultKnob EmuFaultOff() { return EmuFaultKnob{}; }

// Splits "SHAPE[:N][@SKIP]" into the shape's name and the counts; answers what is wrong, or null.
const char* EmuSplitFault(const std::string& text, std::string& shape, EmuFaultKnob& counts);

// Reads knob KEY of the line (a function's, or the machine's own); `shapes` are the shape names it
// takes (the index is the knob's Shape). A malformed value refuses the line and leaves the knob unset.
EmuFaultKnob EmuReadFaultKnob(const EmuOptions& desc, const std::string& key,
                              std::initializer_list<const char*> shapes);

// Reads the number of a fault knob's companion key (e.g. msi_data_xor beside msi_data): the fallback
// when absent; a companion on a line without its fault knob, or out of [0, maximum], refuses the line.
uint64_t EmuReadCompanion(const EmuOptions& desc, const std::string& key, const EmuFaultKnob& knob,
                          uint64_t fallback, uint64_t maximum);

using EmuNumberedFaultKnobs = std::map<uint64_t, EmuFaultKnob>;

// Reads every knob PREFIX<NUMBER>=SHAPE[:N][@SKIP] of the line (e.g. reg_stuck_0x104000=high) into
// `knobs` by number, one knob per number. Keys whose remainder after the prefix does not start with
// a digit are left to the caller (e.g. a companion key PREFIXbits_<NUMBER>). A number that is
// malformed or above `maximum`, or a malformed value, refuses the line.
void EmuReadNumberedFaultKnobs(const EmuFunctionDesc& desc, const std::string& prefix, uint64_t maximum,
                               std::initializer_list<const char*> shapes, EmuNumberedFaultKnobs& knobs);

// Counts one occasion of knob `number` of a numbered set: the shape when the fault takes it, else -1.
inline int EmuTakeNumbered(EmuNumberedFaultKnobs& knobs, uint64_t number) {
    auto it = knobs.find(number);
    return it == knobs.end() ? -1 : it->second.Take();
}

// Reads every fault_ key of the line into the table; a malformed one refuses the line.
void EmuReadFaultKeys(const EmuFunctionDesc& desc, EmuCommandFaults& faults);

// The fault that applies to this command of the opcode (and counts it), or null.
const EmuCommandFault* EmuTakeFault(EmuCommandFaults& faults, uint16_t opcode);

// Whether there is a fault of this shape.
inline bool EmuFaultIs(const EmuCommandFault* fault, EmuCommandFault::Shape shape) {
    return fault != nullptr && fault->Kind == shape;
}

// Whether a fault ends the command before the firmware runs it: an "end" fault ends the process, a
// "noanswer" fault clears `answered`
// (the command is never answered), a return-code fault puts its code in `return_value`.
bool EmuFaultEndsCommand(const EmuCommandFault* fault, bool& answered, uint16_t& return_value);

}  // namespace emu
