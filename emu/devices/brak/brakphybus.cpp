/*
 * Gives the PHY-side registers of a function their behaviour through a table of rows whose hooks
 * run on reads and writes. The hooks keep device bytes, line levels and counters in
 * function.PhyBus and put the value software will see into the register with Poke. I2C and
 * sideband commands finish inside the write that starts them, so later reads just pick up the
 * result. Bit-banged I2C instead drives the lines on a write and samples them on a read. Loopback
 * writes are worked out again from the registers and handed to the link code.
 */
#include "devices/brak/brakphybus.h"

#include "devices/brak/braklink.h"
#include "devices/brak/brakmodel.h"
#include "kopdeviceids.h"

namespace emu {

namespace {

constexpr uint32_t kPhyBusI2cParams = 0x881AC;
constexpr uint32_t kPhyBusI2cCommand = 0x881E0;
constexpr uint32_t kPhyBusFlush = 0xB612C;
constexpr uint32_t kPhyBusSbCommand = 0xBE708;
constexpr uint32_t kPhyBusSbData = 0xBE70C;

constexpr uint32_t kPhyBusBitBang = 1u << 8, kPhyBusClockOut = 1u << 9, kPhyBusDataOut = 1u << 10,
                   kPhyBusDataRelease = 1u << 11, kPhyBusDataIn = 1u << 12, kPhyBusClockRelease = 1u << 13,
                   kPhyBusClockIn = 1u << 14;
constexpr uint32_t kPhyBusReady = 1u << 29, kPhyBusError = 1u << 31, kPhyBusRead = 1u << 27;

// A device id without a table row counts as first generation, which leaves the identification NVM
// unanswered and the sideband registers as plain storage.
bool PhyBusSecondGeneration(EmuBrakModel& function) {
    const KOP_DEVICE_ID_ROW* row = KopFindDeviceIdRow(KOP_MAKER_VENDOR_ID, function.Adapter().DeviceId);
    return row != nullptr && row->Module == 5 && row->MacType == 0x50003;
}

// The bytes behind a command-register device field on a port, or null when nobody answers there.
uint8_t* PhyBusCommandDevice(EmuBrakModel& function, int port, uint32_t field) {
    EmuBrakPhyBusState& bus = function.PhyBus;
    if (field == 0) return bus.ModuleEeprom[static_cast<size_t>(port)].data();
    // Field 4 is what remains of 0xA8: shifted right by one it is 0x54, whose low three bits are
    // 4. Both ports get the same array, so bytes written through port 1 are read back through port
    // 3.
    if (field == 4 && (port == 1 || port == 3) && PhyBusSecondGeneration(function) &&
        !bus.PhyIdNvmSilent[static_cast<size_t>(port)]) {
        return bus.PhyIdNvm.data();
    }
    return nullptr;
}

void PhyBusCommandWritten(EmuBrakModel& function, int port, uint32_t offset, uint32_t value) {
    EmuBrakPhyBusState& bus = function.PhyBus;
    ++bus.CommandWrites;
    // The transfer is counted but not carried out, and with bit 29 held clear a caller waiting for
    // it runs into its own limit.
    if (bus.CommandNeverReady) {
        function.Poke(offset, value & ~(kPhyBusReady | kPhyBusError));
        return;
    }
    uint8_t* bytes = PhyBusCommandDevice(function, port, (value >> 24) & 7);
    uint32_t reg = (value >> 16) & 0xFF;
    // Ready and error bits in the written value are discarded, so an error left from an earlier
    // transfer cannot be carried into this one.
    uint32_t result = value & ~(kPhyBusReady | kPhyBusError);
    if (bytes == nullptr) {
        result |= kPhyBusError;
    } else if (value & kPhyBusRead) {
        // Bytes 0x34 at offset 0x10 and 0x12 at 0x11 come back as 0x1234 in the low half. The mask
        // on the second index wraps offset 0xFF round to 0, staying inside the 256-byte array.
        result = (result & ~0xFFFFu) | bytes[reg] | uint32_t{bytes[(reg + 1) & 0xFF]} << 8;
    } else {
        bytes[reg] = static_cast<uint8_t>(value);
        bytes[(reg + 1) & 0xFF] = static_cast<uint8_t>(value >> 8);
    }
    function.Poke(offset, result | kPhyBusReady);
}

void PhyBusParamsWritten(EmuBrakModel& function, int port, uint32_t offset, uint32_t value) {
    // The input levels are not kept from the write; PhyBusParamsRead fills them in from the lines.
    function.Poke(offset, value & ~(kPhyBusDataIn | kPhyBusClockIn));
    const bool enabled = (value & kPhyBusBitBang) != 0;
    // A line is pulled low only while bit-banging is enabled and both its release and output bits
    // are clear. Turning bit 8 off lets both lines go, whatever the other bits say.
    EmuI2cDrive(function.PhyBus, static_cast<size_t>(port),
                !enabled || (value & (kPhyBusClockRelease | kPhyBusClockOut)) != 0,
                !enabled || (value & (kPhyBusDataRelease | kPhyBusDataOut)) != 0);
}

uint32_t PhyBusParamsRead(EmuBrakModel& function, int port, uint32_t offset) {
    // Sampling has to come before the levels are used, as the returned bits are taken from Lines.
    EmuI2cSample(function.PhyBus, static_cast<size_t>(port));
    const EmuI2cLines& l = function.PhyBus.Lines[static_cast<size_t>(port)];
    return (function.Peek(offset) & ~(kPhyBusDataIn | kPhyBusClockIn)) | (l.Sda ? kPhyBusDataIn : 0) |
           (l.Scl ? kPhyBusClockIn : 0);
}

// ---- sideband ----

void PhyBusSidebandCommand(EmuBrakModel& function, uint32_t value) {
    EmuBrakPhyBusState& bus = function.PhyBus;
    // The target stays selected for later data writes. A command of 0x20011234 gives the key
    // 0x21234: destination 2 and address 0x1234, with bits 16 and 17 left out of the key though
    // they stay in the stored command.
    bus.SidebandLastTarget = ((value >> 28) & 7) << 16 | (value & 0xFFFF);
    uint32_t stored = value & 0x7003FFFF;
    if (bus.SidebandStuckBusy) stored |= 0x80000000u;
    if (bus.SidebandError) stored |= 0xC0000;
    function.Poke(kPhyBusSbCommand, stored);
    // A register that was never written reads as 0 and is not added to the map.
    auto found = bus.Sideband.find(bus.SidebandLastTarget);
    function.Poke(kPhyBusSbData, found == bus.Sideband.end() ? 0 : found->second);
}

}  // namespace

EmuBrakPhyBusState::EmuBrakPhyBusState() {
    for (auto& eeprom : ModuleEeprom) eeprom[0] = 0x03;
}

// Either register at its base address or at the port's own copy is enough. Port 2 gives p = 8, so
// 0x1E2008 is checked besides 0x1E2000; on port 0 the two are the same register.
bool BrakMacLoopbackOn(EmuBrakModel& function) {
    uint32_t p = 4 * (function.Peek(brakreg::kPort) & 3);
    return ((function.Peek(0x1E2000) | function.Peek(0x1E2000 + p)) & 0x8000) != 0 ||
           ((function.Peek(0x1E3050) | function.Peek(0x1E3050 + p)) & 1) != 0;
}

bool BrakLineLoopbackOn(EmuBrakModel& function) {
    return (function.Peek(0x1E24E0) & 2) != 0 && (function.Peek(0x1E3550) & 1) != 0;
}

namespace {

// The MAC loopback registers hold what is written; those of the function's port (direct, or the
// port's copy as the firmware reaches it) set the MAC loopback.
void PhyBusMacLoopbackWritten(EmuBrakModel& f, EmuRegAt at, uint32_t) {
    // Copies of other ports leave this link alone. The state is read back from the registers
    // instead of the written value, so the write must already be stored here, and clearing one
    // register keeps the loopback on while the other still asks for it.
    if (at.Index == 0 || at.Index == (f.Peek(brakreg::kPort) & 3))
        BrakLinkSetLoopback(f, EmuBrakLoopSource::MacRegisters, BrakMacLoopbackOn(f) ? 1 : 0);
}

// The sideband registers of the second generation; on the first they hold what is written.
void PhyBusSidebandWritten(EmuBrakModel& f, EmuRegAt at, uint32_t value) {
    if (!PhyBusSecondGeneration(f)) return f.Poke(at.Offset, value);
    if (at.Offset == kPhyBusSbCommand) return PhyBusSidebandCommand(f, value);
    // The data goes to whatever the last command selected, so software issues the command first;
    // before any command that is key 0.
    f.PhyBus.Sideband[f.PhyBus.SidebandLastTarget] = value;
    f.Poke(kPhyBusSbData, value);
}

// Rows marked kEmuRegHookStores have write hooks that Poke the register themselves. In the
// four-register I2C rows the index is the port number.
constexpr EmuBrakRegRow kPhyBusRegisters[] = {
    {.Name = "I2C parameters",
     .Offset = kPhyBusI2cParams,
     .Count = 4,
     .Flags = kEmuRegHookStores,
     .Read = [](EmuBrakModel& f, EmuRegAt at,
                uint32_t) { return PhyBusParamsRead(f, static_cast<int>(at.Index), at.Offset); },
     .Write = [](EmuBrakModel& f, EmuRegAt at,
                 uint32_t value) { PhyBusParamsWritten(f, static_cast<int>(at.Index), at.Offset, value); }},
    {.Name = "I2C command",
     .Offset = kPhyBusI2cCommand,
     .Count = 4,
     .Flags = kEmuRegHookStores,
     .Write = [](EmuBrakModel& f, EmuRegAt at,
                 uint32_t value) { PhyBusCommandWritten(f, static_cast<int>(at.Index), at.Offset, value); }},
    {.Name = "flush",
     .Offset = kPhyBusFlush,
     .Read =
         [](EmuBrakModel& f, EmuRegAt, uint32_t) {
             ++f.PhyBus.FlushReads;
             return 0u;
         }},
    {.Name = "MAC loopback", .Offset = 0x1E2000, .Count = 4, .Write = PhyBusMacLoopbackWritten},
    {.Name = "MAC loopback (copy)", .Offset = 0x1E3050, .Count = 4, .Write = PhyBusMacLoopbackWritten},
    {.Name = "sideband command", .Offset = kPhyBusSbCommand, .Flags = kEmuRegHookStores, .Write = PhyBusSidebandWritten},
    {.Name = "sideband data", .Offset = kPhyBusSbData, .Flags = kEmuRegHookStores, .Write = PhyBusSidebandWritten},
};

}  // namespace

EmuBrakRegRows BrakPhyBusRegisterRows() { return kPhyBusRegisters; }

}  // namespace emu
