/*
 * Hangs a family state of the fixture's own on an opened Ruvik handle and gives access to the
 * emulated firmware behind it.
 */
#include "support/dravoruvik.h"

#include "kop.h"

void RuvikRecordTest::Start(const RuvikStart& start) {
    OpenDravo({.Keys = start.Keys, .DeviceId = kDravoRuvikDeviceId});
    State = std::make_unique<KopDravoFamilyState>();
    // This is a copy, so later changes through Hw() do not reach Rec().
    State->hw = Hw();
    State->hw.use_tools_aci = start.Tools;
    State->hw.bus.func = start.Func;
    Handle->FamilyState = State.get();
}

void RuvikRecordTest::Stop() {
    CloseDravo();
    // Freed only after CloseDravo has taken it off the handle.
    State.reset();
}

emu::EmuDravoRuvik& RuvikRecordTest::Ruvik() { return *Model().Ruvik; }

emu::EmuHalvAdapter& RuvikRecordTest::Firmware() { return Ruvik().Adapter(); }

uint32_t RuvikRecordTest::Commands(uint16_t opcode) { return Firmware().CommandCounts[opcode]; }

const emu::EmuHalvDescriptor& RuvikRecordTest::LastCommand(bool tools) {
    return Ruvik().LastCommand[tools ? emu::EmuDravoRuvik::kTools : emu::EmuDravoRuvik::kDirect];
}

uint32_t RuvikRecordTest::WallClock() { return static_cast<uint32_t>(Host->host().WallClock()); }

// Multiplied in 64 bits, since 4295 seconds in microseconds no longer fits in 32.
void RuvikRecordTest::AdvanceSeconds(uint32_t seconds) { KopDelayMicroseconds(uint64_t{seconds} * 1'000'000); }
