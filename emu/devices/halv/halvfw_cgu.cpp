// The emulated 100G firmware's clock-hardware commands: netlist queries, I2C and GPIO of the
// expander and the GNSS receiver, CGU commands and recovered clocks (behaviour in halvcgu.h). On an
// adapter without the clock unit the netlist and I2C commands answer as before.
#include <algorithm>
#include <span>

#include "devices/halv/halvcommand.h"
#include "kopdeviceids.h"

namespace emu {

namespace {

// 0 when the adapter carries no clock unit, else 1 or 2 (the model).
int CguFwModel(const EmuHalvAdapter& a) {
    // A model number is the table index plus one, which leaves 0 free to mean no clock unit. The
    // netlist, I2C and GPIO handlers test for 0 before they compare any clock-unit handle.
    for (int i = 0; i < 2; ++i)
        if (KOP_HALV_CGU_MODELS[i].DeviceId == a.DeviceId) return i + 1;
    return 0;
}

// One netlist entry as CguFwTopologyQuery answers it: matched by Type, with Handle going into
// descriptor bytes 20-21 and Part into byte 22.
struct CguFwNode {
    uint8_t Type, Part;
    uint16_t Handle;
};

// Builds the nodes afresh from the adapter state on each query, so a changed handle or
// GpsInNetlist shows in the next answer. The caller has already ruled out model 0; here every
// value but 1 gets part 0x25.
std::vector<CguFwNode> CguFwNodes(const EmuHalvAdapter& a) {
    const EmuHalvCguState& c = a.Cgu;
    std::vector<CguFwNode> nodes;
    if (c.GpsInNetlist) nodes.push_back({11, 0x48, c.GpsHandle});
    nodes.push_back({9, static_cast<uint8_t>(CguFwModel(a) == 1 ? 0x24 : 0x25), c.CguHandle});
    nodes.push_back({10, 0x47, c.GpioHandle});
    nodes.push_back({0x20, 0x31, c.PhyHandle});
    return nodes;
}

// The netlist as before: the adapter's configured nodes by type and index.
void CguFwTopologyBase(EmuHalvCommand& c) {
    // The first node that matches both type and index wins; a duplicate later in the list is not
    // reached.
    for (const auto& node : c.Adapter.TopologyNodes) {
        if (node.Type != c.Descriptor.Byte(18) || node.Index != c.Descriptor.Byte(19)) continue;
        c.Descriptor.SetWord(20, node.Handle);
        c.Descriptor.SetByte(22, node.PartNumber);
        return;
    }
    c.Fail(kHalvRcNoEntry);
}

// Byte 17 = 1 looks a node up by handle and knows the expander alone; other values look up by type
// and index. The expander is not among CguFwNodes, so a host gets its handle from CguFwPinQuery.
void CguFwTopologyQuery(EmuHalvCommand& c) {
    if (CguFwModel(c.Adapter) == 0) return CguFwTopologyBase(c);
    const EmuHalvCguState& cgu = c.Adapter.Cgu;
    if (c.Descriptor.Byte(17) == 1) {  // by handle
        if (c.Descriptor.Word(20) != cgu.ExpanderHandle) return c.Fail(kHalvRcNoEntry);
        c.Descriptor.SetByte(22, 0x21);
        return;
    }
    uint8_t index = 0;
    for (const CguFwNode& node : CguFwNodes(c.Adapter)) {
        if (node.Type != c.Descriptor.Byte(18)) continue;
        // The index counts nodes of the asked type, not list positions, so it advances only after
        // the type test. The node types all differ, so index 0 finds type 10, while index 1 runs
        // off the list and gets kHalvRcNoEntry.
        if (index++ != c.Descriptor.Byte(19)) continue;
        c.Descriptor.SetWord(20, node.Handle);
        c.Descriptor.SetByte(22, node.Part);
        return;
    }
    c.Fail(kHalvRcNoEntry);
}

// Leads from the GPIO node's handle in word 16 to the expander's handle in word 20, which the I2C
// and GPIO commands need to address the expander.
void CguFwPinQuery(EmuHalvCommand& c) {
    const EmuHalvCguState& cgu = c.Adapter.Cgu;
    if (CguFwModel(c.Adapter) == 0 || c.Descriptor.Word(16) != cgu.GpioHandle) return c.Fail(kHalvRcNoEntry);
    c.Descriptor.SetWord(20, cgu.ExpanderHandle);
}

enum class CguFwI2cTarget { Other, Expander, Gps };

// Picks the device behind an I2C command, for reads and writes alike. The GNSS receiver is matched
// by fixed address bytes and bus address 0x42, the expander by its handle. Whatever matches
// neither, and everything on an adapter without the clock unit, falls to the plain byte map.
CguFwI2cTarget CguFwTarget(const EmuHalvCommand& c) {
    if (CguFwModel(c.Adapter) == 0) return CguFwI2cTarget::Other;
    const EmuHalvDescriptor& d = c.Descriptor;
    if (d.Byte(16) == 0 && d.Byte(17) == 0 && d.Byte(18) == 0x50 && d.Byte(19) == 0x02 && d.Word(26) == 0x42)
        return CguFwI2cTarget::Gps;
    if (d.Byte(18) == 0x40 && d.Word(20) == c.Adapter.Cgu.ExpanderHandle) return CguFwI2cTarget::Expander;
    return CguFwI2cTarget::Other;
}

// Answers up to 15 bytes (the low four bits of byte 24) in the descriptor itself, from byte 16 on.
// The answer overwrites the address fields, so the target, register and count are read before the
// first byte is stored.
void CguFwReadI2c(EmuHalvCommand& c) {
    EmuHalvCguState& cgu = c.Adapter.Cgu;
    const uint16_t reg = c.Descriptor.Word(22);
    const uint32_t count = c.Descriptor.Byte(24) & 0x0F;
    switch (CguFwTarget(c)) {
        case CguFwI2cTarget::Gps:
            if (reg == 0xFD) {
                // The count of waiting bytes goes out high byte first: 0x0123 puts 0x01 in byte 16
                // and 0x23 in byte 17.
                const uint16_t available = HalvGpsAvailable(cgu);
                c.Descriptor.SetByte(16, static_cast<uint8_t>(available >> 8));
                c.Descriptor.SetByte(17, static_cast<uint8_t>(available));
            } else if (reg == 0xFF) {
                for (uint32_t i = 0; i < count; ++i) c.Descriptor.SetByte(16 + static_cast<int>(i), HalvGpsReadByte(cgu));
            } else {
                c.Fail(kHalvRcInvalid);
            }
            return;
        case CguFwI2cTarget::Expander:
            // The register number wraps within the 16 registers: a read of 4 from register 14
            // returns 14, 15, 0 and 1.
            for (uint32_t i = 0; i < count; ++i)
                c.Descriptor.SetByte(16 + static_cast<int>(i), cgu.ExpanderRegisters[(reg + i) & 0x0F]);
            return;
        case CguFwI2cTarget::Other:
            for (uint32_t i = 0; i < count; ++i) {
                // Looked up with find, so that a read adds no entry to the map; an address without
                // one reads as 0xFF. The cast wraps addresses past 0xFFFF to 0.
                auto found = c.Adapter.I2cBytes.find(static_cast<uint16_t>(reg + i));
                c.Descriptor.SetByte(16 + static_cast<int>(i), found != c.Adapter.I2cBytes.end() ? found->second : 0xFF);
            }
            return;
    }
}

// The mirror of CguFwReadI2c, with the data taken from descriptor bytes 28-31. That leaves room
// for four bytes, so a larger count is refused before any target is touched.
void CguFwWriteI2c(EmuHalvCommand& c) {
    EmuHalvCguState& cgu = c.Adapter.Cgu;
    const uint16_t reg = c.Descriptor.Word(22);
    const uint32_t count = c.Descriptor.Byte(24) & 0x0F;
    if (count > 4) return c.Fail(kHalvRcInvalid);
    switch (CguFwTarget(c)) {
        case CguFwI2cTarget::Gps: {
            // The receiver gets one message: the low byte of the register number, then the data
            // bytes. Two data bytes thus make a message of three.
            std::vector<uint8_t> bytes = {static_cast<uint8_t>(reg)};
            for (uint32_t i = 0; i < count; ++i) bytes.push_back(c.Descriptor.Byte(28 + static_cast<int>(i)));
            HalvGpsWrite(cgu, bytes);
            return;
        }
        case CguFwI2cTarget::Expander:
            for (uint32_t i = 0; i < count; ++i) {
                // Wraps like the read. The counter follows the wrapped number, so a write of 2
                // from register 8 raises ExpanderMapWrites once, by its second byte.
                const uint32_t r = (reg + i) & 0x0F;
                cgu.ExpanderRegisters[r] = c.Descriptor.Byte(28 + static_cast<int>(i));
                if (r == 9) ++cgu.ExpanderMapWrites;
            }
            return;
        case CguFwI2cTarget::Other:
            for (uint32_t i = 0; i < count; ++i)
                c.Adapter.I2cBytes[static_cast<uint16_t>(reg + i)] = c.Descriptor.Byte(28 + static_cast<int>(i));
            return;
    }
}

// Shared check of the two GPIO commands: true when the command names the expander and a pin from 0
// to 15. The pin is usable only after true, since it is stored before its range is tested.
bool CguFwExpanderPin(EmuHalvCommand& c, uint8_t& pin) {
    if (CguFwModel(c.Adapter) == 0 || c.Descriptor.Word(16) != c.Adapter.Cgu.ExpanderHandle) return false;
    pin = c.Descriptor.Byte(18);
    return pin < 16;
}

void CguFwSetGpio(EmuHalvCommand& c) {
    uint8_t pin = 0;
    if (!CguFwExpanderPin(c, pin)) return c.Fail(kHalvRcNoEntry);
    // Any nonzero value is kept as 1, so CguFwGetGpio answers exactly 0 or 1.
    c.Adapter.Cgu.Pins[pin] = c.Descriptor.Byte(19) != 0 ? 1 : 0;
    ++c.Adapter.Cgu.PinWrites;
}

void CguFwGetGpio(EmuHalvCommand& c) {
    uint8_t pin = 0;
    if (!CguFwExpanderPin(c, pin)) return c.Fail(kHalvRcNoEntry);
    c.Descriptor.SetByte(19, c.Adapter.Cgu.Pins[pin]);
}

// ---- CGU ----

void CguFwErrorReporting(EmuHalvCommand& c) { c.Adapter.Cgu.ErrorReporting = c.Descriptor.Byte(16); }

// Cuts the answer to the host's buffer: a short buffer gets the first bytes rather than an error.
void CguFwAbilities(EmuHalvCommand& c) {
    const auto& a = c.Adapter.Cgu.Abilities;
    c.Return(std::vector<uint8_t>(a.begin(), a.begin() + std::min<size_t>(a.size(), c.Capacity)));
}

// Frequency and phase delay change only when their flag is set (0x40 and 0x80), while Flags2 is
// taken each time. Flags of 0x40 therefore set a new frequency and keep the old delay. The raw
// flags are also logged in InputFlagWrites.
void CguFwSetInput(EmuHalvCommand& c) {
    EmuHalvCguState::InputPin& pin = c.Adapter.Cgu.Inputs[c.Descriptor.Byte(16)];
    const uint8_t flags = c.Descriptor.Byte(17);
    c.Adapter.Cgu.InputFlagWrites.push_back(flags);
    if (flags & 0x40) pin.Frequency = c.Descriptor.Dword(20);
    if (flags & 0x80) pin.PhaseDelay = c.Descriptor.Dword(24);
    pin.Flags2 = c.Descriptor.Byte(18);
}

void CguFwGetInput(EmuHalvCommand& c) {
    const EmuHalvCguState::InputPin& pin = c.Adapter.Cgu.Inputs[c.Descriptor.Byte(16)];
    c.Descriptor.SetByte(17, pin.Status);
    c.Descriptor.SetByte(18, pin.Type);
    c.Descriptor.SetByte(19, pin.Flags1);
    c.Descriptor.SetDword(20, pin.Frequency);
    c.Descriptor.SetDword(24, pin.PhaseDelay);
    c.Descriptor.SetByte(28, pin.Flags2);
}

// Unlike CguFwSetInput, this takes every field without asking the flags, so a host that wants to
// change one must send the others again.
void CguFwSetOutput(EmuHalvCommand& c) {
    EmuHalvCguState::OutputPin& pin = c.Adapter.Cgu.Outputs[c.Descriptor.Byte(16)];
    pin.Flags = c.Descriptor.Byte(17);
    pin.Source = c.Descriptor.Byte(18);
    pin.Frequency = c.Descriptor.Dword(20);
    pin.PhaseDelay = c.Descriptor.Dword(24);
}

void CguFwGetOutput(EmuHalvCommand& c) {
    const EmuHalvCguState::OutputPin& pin = c.Adapter.Cgu.Outputs[c.Descriptor.Byte(16)];
    c.Descriptor.SetByte(17, pin.Flags);
    c.Descriptor.SetByte(18, pin.Source);
    c.Descriptor.SetDword(20, pin.Frequency);
    c.Descriptor.SetDword(24, pin.PhaseDelay);
}

void CguFwDpllStatus(EmuHalvCommand& c) {
    const uint8_t index = c.Descriptor.Byte(16);
    if (index > 1) return c.Fail(kHalvRcInvalid);
    const EmuHalvCguState::Dpll& dpll = c.Adapter.Cgu.Dplls[index];
    // The offset is answered as 48 bits, the upper 16 in word 20 and the lower 32 in dword 24:
    // 0x000123456789 gives 0x0001 and 0x23456789. It comes from the adapter, so both indexes
    // answer the same offset.
    const uint64_t offset = static_cast<uint64_t>(c.Adapter.DpllPhaseOffset);
    c.Descriptor.SetByte(17, dpll.State);
    c.Descriptor.SetWord(18, dpll.Reference);
    c.Descriptor.SetWord(20, static_cast<uint16_t>(offset >> 32));
    c.Descriptor.SetDword(24, static_cast<uint32_t>(offset));
    c.Descriptor.SetByte(28, dpll.Mode);
}

// The key joins bytes 16 and 17, so each pair has its own priority: 1 and 3 give key 0x0103.
// CguFwGetPriority must build the key the same way.
void CguFwSetPriority(EmuHalvCommand& c) {
    c.Adapter.Cgu.Priorities[static_cast<uint16_t>(c.Descriptor.Byte(16) << 8 | c.Descriptor.Byte(17))] =
        c.Descriptor.Byte(18);
}

// A pair that was not set answers priority 0, and asking for it adds no entry.
void CguFwGetPriority(EmuHalvCommand& c) {
    const auto& p = c.Adapter.Cgu.Priorities;
    auto found = p.find(static_cast<uint16_t>(c.Descriptor.Byte(16) << 8 | c.Descriptor.Byte(17)));
    c.Descriptor.SetByte(18, found != p.end() ? found->second : 0);
}

void CguFwInfo(EmuHalvCommand& c) {
    c.Descriptor.SetDword(16, c.Adapter.Cgu.CguId);
    c.Descriptor.SetDword(20, c.Adapter.Cgu.CguConfigVersion);
    c.Descriptor.SetDword(24, c.Adapter.Cgu.CguFirmwareVersion);
}

void CguFwSetRecoveredClock(EmuHalvCommand& c) {
    const uint8_t output = c.Descriptor.Byte(16);
    if (output > 1) return c.Fail(kHalvRcInvalid);
    EmuHalvCguState::RecoveredClock& clock = c.Adapter.Cgu.RecoveredClocks[output];
    clock.Enabled = c.Descriptor.Byte(18) != 0;
    clock.Frequency = c.Descriptor.Dword(20);
}

void CguFwGetRecoveredClock(EmuHalvCommand& c) {
    const uint8_t output = c.Descriptor.Byte(16);
    if (output > 1) return c.Fail(kHalvRcInvalid);
    c.Descriptor.SetByte(18, c.Adapter.Cgu.RecoveredClocks[output].Enabled ? 1 : 0);
    // Dword 20 carries the PHY node's handle here, not the frequency that CguFwSetRecoveredClock
    // takes in the same place.
    c.Descriptor.SetDword(20, c.Adapter.Cgu.PhyHandle);
}

constexpr EmuHalvHandler kCguFwHandlers[] = {
    {0x06E0, CguFwTopologyQuery, false}, {0x06E1, CguFwPinQuery, false},
    {0x06E2, CguFwReadI2c, false},       {0x06E3, CguFwWriteI2c, false},
    {0x06EC, CguFwSetGpio, false},       {0x06ED, CguFwGetGpio, false},
    {0x0C60, CguFwErrorReporting, false}, {0x0C61, CguFwAbilities, false},
    {0x0C62, CguFwSetInput, false},      {0x0C63, CguFwGetInput, false},
    {0x0C64, CguFwSetOutput, false},     {0x0C65, CguFwGetOutput, false},
    {0x0C66, CguFwDpllStatus, false},    {0x0C68, CguFwSetPriority, false},
    {0x0C69, CguFwGetPriority, false},   {0x0C6A, CguFwInfo, false},
    {0x0630, CguFwSetRecoveredClock, false}, {0x0631, CguFwGetRecoveredClock, false},
};

}  // namespace

std::span<const EmuHalvHandler> HalvCguHandlers() { return kCguFwHandlers; }

// Posts a clock error event once per error bit. A reported bit is set in ErrorReporting and stays
// masked until the host writes that byte again with 0x0C60.
bool HalvCguRaiseError(EmuHalvModel& function, uint8_t bits) {
    constexpr uint8_t kCguFwErrorBits = 0x3;
    EmuHalvAdapter& a = function.Adapter();
    // Bits already masked drop out: bits 0x3 with ErrorReporting 0x1 report 0x2 and leave the mask
    // at 0x3.
    const auto reported = static_cast<uint8_t>(bits & kCguFwErrorBits & ~a.Cgu.ErrorReporting);
    if (CguFwModel(a) == 0 || reported == 0) return false;
    EmuHalvDescriptor event{};
    event.Opcode = 0x0C60;
    event.SetByte(16, reported);
    // The tools' queue is tried only when the driver's queue does not take the event. If neither
    // does, the mask stays as it was, so the same error can be raised again.
    if (!function.PostEvent(0, event, {}) && !function.PostEvent(1, event, {})) return false;
    a.Cgu.ErrorReporting = static_cast<uint8_t>(a.Cgu.ErrorReporting | reported);
    return true;
}

}  // namespace emu
