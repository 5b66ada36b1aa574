#include "devices/emufault.h"

#include <csignal>
#include <string>

#include "emuhost.h"

namespace emu {

void EmuReadFaultKeys(const EmuFunctionDesc& desc, EmuCommandFaults& faults) {
    for (const auto& [key, value] : desc.Options) {
        if (key.rfind("fault_", 0) != 0) continue;
        uint64_t opcode = 0, code = 0, count = 0, skip = 0;
        if (!ParseMachineNumber(key.substr(6), 0, 0xFFFF, &opcode)) {
            desc.Refuse(key + ": fault_OPCODE with a 16-bit opcode");
            continue;
        }
        EmuCommandFault fault;
        std::string text = value;
        size_t at = text.find('@');
        if (at != std::string::npos) {
            if (!ParseMachineNumber(text.substr(at + 1), 0, 0xFFFFFFFF, &skip)) {
                desc.Refuse(key + ": the commands skipped are a number from 0 to 0xFFFFFFFF");
                continue;
            }
            fault.Skip = static_cast<uint32_t>(skip);
            text.resize(at);
        }
        size_t colon = text.find(':');
        std::string shape = text.substr(0, colon);
        if (colon != std::string::npos) {
            if (!ParseMachineNumber(text.substr(colon + 1), 1, 0xFFFFFFFF, &count)) {
                desc.Refuse(key + ": the count is a number from 1 to 0xFFFFFFFF");
                continue;
            }
            fault.Forever = false;
            fault.Remaining = static_cast<uint32_t>(count);
        }
        if (shape == "noanswer") {
            fault.Kind = EmuCommandFault::Shape::NoAnswer;
        } else if (shape == "badlength") {
            fault.Kind = EmuCommandFault::Shape::BadLength;
        } else if (shape == "badcount") {
            fault.Kind = EmuCommandFault::Shape::BadCount;
        } else if (shape == "end") {
            fault.Kind = EmuCommandFault::Shape::End;
        } else if (ParseMachineNumber(shape, 1, 0xFFFF, &code)) {
            fault.ReturnCode = static_cast<uint16_t>(code);
        } else {
            desc.Refuse(key + ": a return code, noanswer, badlength, badcount or end");
            continue;
        }
        faults[static_cast<uint16_t>(opcode)] = fault;
    }
}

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
    if (EmuFaultIs(fault, EmuCommandFault::Shape::End)) std::raise(SIGKILL);
    if (EmuFaultIs(fault, EmuCommandFault::Shape::NoAnswer)) {
        answered = false;
        return true;
    }
    if (EmuFaultIs(fault, EmuCommandFault::Shape::ReturnCode)) {
        return_value = fault->ReturnCode;
        return true;
    }
    return false;
}

}  // namespace emu
