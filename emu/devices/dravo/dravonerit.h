// The 10G model's nerit concern: what the nerit generation (MAC type 2) adds to the core.
//
//   0x14F10 analog core control: a write of (reg << 8) | value sets analog register reg (bits 15:8)
//     to value (bits 7:0); a write with bit 16 set reads analog register reg into bits 7:0. On the
//     other generations it holds what was written. Analog register 0x86 bit 1 loops the port in the
//     analog core (the transceiver loop source of dravodata.h).
//   ESDP (0x00020) on the QSFP device (the shared I2C bus): bit 0 set by software requests the bus,
//     bit 1 reads set while the request stands and the bus is granted.
//   The EMC temperature sensor at I2C address 0xF8 on the cage's lines: one register byte pointer
//     (the first byte written after its address), further bytes stored there; reads from the pointer
//     on. Temperatures at registers 0x00, 0x01, 0x23, 0x2A (sensor indexes 0-3), limits at 0x20, 0x19,
//     0x1A, 0x30.
//   NVM words of the default image (nerit only): the thermal block (word 0x26: configuration with the
//     sensor count, type 0 (EMC) and the low-threshold delta 5, then one word per sensor: index 0,
//     location 1, high threshold 90) and the firmware module pointer (word 0x0F) with its LESM
//     parameter block (pointer + 2; its word 1 bit 15: LESM enabled) and its patch block (pointer + 4;
//     its word 7 the patch version).
//
// Keys of a function line:
//   emc_temp=N            the EMC sensor's temperature registers (default 45)
//   Adapter-wide (the first function decides; nerit only):
//   thermal_sensors=N     the thermal block's sensor count 0-7 (default 1); thermal_block=0: no block
//   lesm=1                the firmware's link state machine is enabled
//   fw_patch_version=N    the firmware patch version (default 6)
// Fault knobs (the model header's table):
//   i2c_grant=never       occasions: the shared-bus requests (ESDP bit 0 set from clear): the grant
//                         never shows for that request
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "devices/emufault.h"
#include "devices/emui2cbus.h"

namespace emu {

class EmuDravoModel;
struct EmuDravoAdapter;
struct EmuFunctionDesc;

namespace dravonerit {
constexpr uint32_t kAnalogCore = 0x14F10;
constexpr uint32_t kAnalogReadCommand = 0x10000;
constexpr uint32_t kEsdpRequest = 0x1, kEsdpGrant = 0x2;
constexpr uint8_t kEmcAddress = 0xF8;
constexpr uint32_t kThermalPointer = 0x26, kFirmwarePointer = 0x0F;
constexpr uint32_t kThermalBlock = 0x120, kFirmwareBlock = 0x130, kLesmBlock = 0x138, kPatchBlock = 0x140;
constexpr uint8_t kHighThreshold = 90;
constexpr uint16_t kLowThresholdDelta = 5;
}  // namespace dravonerit

struct EmuDravoNerit {
    std::array<uint8_t, 256> Analog{};
    std::shared_ptr<EmuI2cEeprom> Emc;  // the temperature sensor on the cage's lines
    bool SharedBus = false;             // the QSFP device: ESDP carries the bus request and grant
    EmuFaultKnob GrantFault;
    bool Requesting = false;     // a request stands (ESDP bit 0 as last written)
    bool GrantWithheld = false;  // the request under way takes no grant
    // What happened.
    std::vector<uint32_t> AnalogWrites;  // analog core writes other than reads, in order
    uint32_t BusRequests = 0;
};

// The function's nerit state, made (its keys read, the sensor plugged) the first time it is asked for.
EmuDravoNerit& DravoNerit(EmuDravoModel& function);
// ESDP as read and written: the shared bus's grant bit.
uint32_t DravoNeritEsdpRead(EmuDravoModel& function, uint32_t esdp);
void DravoNeritEsdpWritten(EmuDravoModel& function, uint32_t esdp);
// The nerit words of the default NVM image.
void DravoBuildNeritWords(EmuDravoAdapter& adapter, const EmuFunctionDesc& desc);

}  // namespace emu
