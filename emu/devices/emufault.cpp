/*
 * Parses the fault settings of a machine line and counts down which occasions they hit. One
 * splitter separates shape, count and skip for both kinds of fault: the general knobs, whose shape
 * is an index into the caller's list of names, and the per-opcode command faults, whose shape is
 * an enum or a firmware return code. Models read the settings first and then take a fault once per
 * occasion; taking changes the stored counters, so an extra call shifts every later fault.
 */
#include "devices/emufault.h"

#include <csignal>
#include <string>

#include "emuhost.h"

namespace emu {

// Skipped occasions are used up first, even for a knob that lasts forever. With Skip 2 and
// Remaining 1, four calls answer -1, -1, the shape, -1.
int EmuFaultKnob::Take() {
    if (Shape < 0) return -1;
    if (Skip != 0) {
        --Skip;
        return -1;
    }
    if (Forever) return Shape;
    if (Remaining == 0) return -1;
    --Remaining;
    return Shape;
}

// The skip is cut off before the count is looked for, so the count's text ends where '@' stood:
// "busy:3@2" sets Skip 2, then Remaining 3, and leaves "busy". On an error `counts` and `shape`
// may be half filled, and callers must drop them.
const char* EmuSplitFault(const std::string& text, std::string& shape, EmuFaultKnob& counts) {
    uint64_t number = 0;
    shape = text;
    if (size_t at = shape.find('@'); at != std::string::npos) {
        if (!ParseMachineNumber(shape.substr(at + 1), 0, 0xFFFFFFFF, &number))
            return "the occasions skipped are a number from 0 to 0xFFFFFFFF";
        counts.Skip = static_cast<uint32_t>(number);
        shape.resize(at);
    }
    if (size_t colon = shape.find(':'); colon != std::string::npos) {
        if (!ParseMachineNumber(shape.substr(colon + 1), 1, 0xFFFFFFFF, &number))
            return "the count is a number from 1 to 0xFFFFFFFF";
        counts.Forever = false;
        counts.Remaining = static_cast<uint32_t>(number);
        shape.resize(colon);
    }
    return nullptr;
}

EmuFaultKnob EmuReadFaultKnob(const EmuOptions& desc, const std::string& key,
                              std::initializer_list<const char*> shapes) {
    EmuFaultKnob knob;
    if (!desc.Has(key)) return knob;
    std::string shape, names;
    const char* wrong = EmuSplitFault(desc.Get(key), shape, knob);
    int index = 0;
    for (const char* name : shapes) {
        // Shape is the position in the list, so callers that compare it with an enum must list the
        // names in the enum's order. The loop runs on after a match or an error, since it also
        // gathers the names for the message.
        if (!wrong && shape == name) knob.Shape = index;
        names += (index == 0 ? "" : ", ") + std::string(name);
        ++index;
    }
    if (knob.Shape < 0) {
        desc.Refuse(key + ": " + (wrong ? wrong : "SHAPE[:N][@SKIP] with SHAPE one of " + names));
        // A fresh knob, because the split may already have stored counts in this one.
        return EmuFaultKnob{};
    }
    return knob;
}

uint64_t EmuReadCompanion(const EmuOptions& desc, const std::string& key, const EmuFaultKnob& knob,
                          uint64_t fallback, uint64_t maximum) {
    // A knob whose own value was malformed is unset too, so its companion is refused along with
    // it.
    if (desc.Has(key) && !knob.Set()) {
        desc.Refuse(key + ": given without the fault knob it belongs to");
        return fallback;
    }
    return desc.GetNumber(key, fallback, maximum);
}

void EmuReadNumberedFaultKnobs(const EmuFunctionDesc& desc, const std::string& prefix, uint64_t maximum,
                               std::initializer_list<const char*> shapes, EmuNumberedFaultKnobs& knobs) {
    for (const auto& [key, value] : desc.Options) {
        // Dropping keys no longer than the prefix also keeps `rest` from being empty when its
        // first character is read.
        if (key.size() <= prefix.size() || key.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string rest = key.substr(prefix.size());
        if (rest[0] < '0' || rest[0] > '9') continue;
        uint64_t number = 0;
        if (!ParseMachineNumber(rest, 0, maximum, &number)) {
            desc.Refuse(key + ": " + prefix + "NUMBER with a number from 0 to " + std::to_string(maximum));
            continue;
        }
        EmuFaultKnob knob = EmuReadFaultKnob(desc, key, shapes);
        // Keys that spell the same number differently share one entry, and the one visited later
        // wins.
        if (knob.Set()) knobs[number] = knob;
    }
}

void EmuReadFaultKeys(const EmuFunctionDesc& desc, EmuCommandFaults& faults) {
    for (const auto& [key, value] : desc.Options) {
        if (key.rfind("fault_", 0) != 0) continue;
        uint64_t opcode = 0, code = 0;
        if (!ParseMachineNumber(key.substr(6), 0, 0xFFFF, &opcode)) {
            desc.Refuse(key + ": fault_OPCODE with a 16-bit opcode");
            continue;
        }
        EmuCommandFault fault;
        EmuFaultKnob counts;
        std::string shape;
        if (const char* wrong = EmuSplitFault(value, shape, counts)) {
            desc.Refuse(key + ": " + wrong);
            continue;
        }
        // The counts are copied over because the splitter fills an EmuFaultKnob, while the table
        // holds EmuCommandFault.
        fault.Skip = counts.Skip;
        fault.Remaining = counts.Remaining;
        fault.Forever = counts.Forever;
        if (shape == "noanswer") {
            fault.Kind = EmuCommandFault::Shape::NoAnswer;
        } else if (shape == "badlength") {
            fault.Kind = EmuCommandFault::Shape::BadLength;
        } else if (shape == "badcount") {
            fault.Kind = EmuCommandFault::Shape::BadCount;
        } else if (shape == "end") {
            fault.Kind = EmuCommandFault::Shape::End;
        } else if (ParseMachineNumber(shape, 1, 0xFFFF, &code)) {
            // Kind keeps its default, ReturnCode. A code of 0 does not parse here and is refused.
            fault.ReturnCode = static_cast<uint16_t>(code);
        } else {
            desc.Refuse(key + ": a return code, noanswer, badlength, badcount or end");
            continue;
        }
        faults[static_cast<uint16_t>(opcode)] = fault;
    }
}

// Counts down as EmuFaultKnob::Take does. The pointer answered refers to the table's own entry, so
// it must not be used after that entry is removed.
const EmuCommandFault* EmuTakeFault(EmuCommandFaults& faults, uint16_t opcode) {
    auto it = faults.find(opcode);
    if (it == faults.end()) return nullptr;
    EmuCommandFault& fault = it->second;
    if (fault.Skip != 0) {
        --fault.Skip;
        return nullptr;
    }
    if (fault.Forever) return &fault;
    if (fault.Remaining == 0) return nullptr;
    --fault.Remaining;
    return &fault;
}

bool EmuFaultEndsCommand(const EmuCommandFault* fault, bool& answered, uint16_t& return_value) {
    // SIGKILL cannot be caught, so no destructor or exit handler runs.
    if (EmuFaultIs(fault, EmuCommandFault::Shape::End)) std::raise(SIGKILL);
    if (EmuFaultIs(fault, EmuCommandFault::Shape::NoAnswer)) {
        answered = false;
        return true;
    }
    if (EmuFaultIs(fault, EmuCommandFault::Shape::ReturnCode)) {
        return_value = fault->ReturnCode;
        return true;
    }
    // No fault, BadLength and BadCount end up here with both outputs untouched; acting on those
    // two shapes is left to the caller.
    return false;
}

}  // namespace emu
