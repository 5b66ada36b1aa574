// The 10G model's nerit concern: the analog core register, the shared I2C bus's request and grant,
// the EMC temperature sensor and the nerit words of the NVM image (dravonerit.h).
#include "devices/dravo/dravonerit.h"

#include <unordered_map>

#include "devices/dravo/dravodata.h"
#include "devices/dravo/dravoi2c.h"
#include "devices/dravo/dravomodel.h"
#include "devices/dravo/dravosq.h"
#include "emuhost.h"
#include "emupci.h"
#include "kopdeviceids.h"

namespace emu {

namespace {

// Keeps one nerit state per function in a host component and makes it the first time DravoNerit is
// asked for it. The analog register hook and the two ESDP functions all go through that state:
// writes change it, and ESDP reads work the grant bit out from it. Functions that are not nerit
// PFs pass through with their values untouched. The NVM words are built apart from this, from the
// function line straight into the adapter's image.
constexpr uint8_t kEmcTemperature[4] = {0x00, 0x01, 0x23, 0x2A};

struct EmuDravoNerits : EmuComponent {
    explicit EmuDravoNerits(EmuHost&) {}
    // Keyed by the model's address. References to the elements of an unordered_map survive a
    // rehash, so a reference from DravoNerit stays good when other functions add their states.
    std::unordered_map<const EmuDravoModel*, EmuDravoNerit> States;
};

bool IsNerit(const EmuDravoModel& f) { return f.Variant().Generation == EmuDravoGeneration::Nerit && !f.Variant().Vf; }

bool QsfpDevice(uint16_t device_id) {
    const KOP_DEVICE_ID_ROW* row = KopFindDeviceIdRow(KOP_MAKER_VENDOR_ID, device_id);
    return row != nullptr && row->DravoMacType != 0 && (row->DravoRoles & KOP_DRAVO_ROLE_MEDIA_QSFP) != 0;
}

constexpr uint8_t kNeritAnalogTransceiverLoop = 0x86;

// Bits 15:8 name the register and bits 7:0 carry the data. Writing 0x8602 stores 0x02 in register
// 0x86; writing 0x18600 afterwards leaves 0x18602 to be read, unless the measurement block
// supplies another byte.
void AnalogWritten(EmuDravoModel& f, EmuRegAt at, uint32_t value) {
    if (!IsNerit(f)) return f.Poke(at.Offset, value);
    EmuDravoNerit& n = DravoNerit(f);
    const uint8_t reg = static_cast<uint8_t>(value >> 8);
    // Analog register 0x01 selects the bank the measurement block's registers are seen through.
    if (value & dravonerit::kAnalogReadCommand) {
        uint8_t byte = n.Analog[reg];
        DravoSqAnalogRead(f, n.Analog[1], reg, &byte);
        f.Poke(at.Offset, (value & ~0xFFu) | byte);
        return;
    }
    // Runs before the store, so a write to register 0x01 is itself passed on with the bank
    // selected until then.
    DravoSqAnalogWritten(f, n.Analog[1], reg, static_cast<uint8_t>(value));
    n.Analog[reg] = static_cast<uint8_t>(value);
    n.AnalogWrites.push_back(value);
    // Register 0x86 bit 1 (bank 4) loops the port in the analog core.
    if (reg == kNeritAnalogTransceiverLoop) {
        DravoDataSetLoopSource(f, EmuDravoLoopSource::Transceiver, n.Analog[reg] & 0x2 ? 3 : 0);
    }
    f.Poke(at.Offset, value);
}

const EmuDravoRegRow kNeritRows[] = {
    {.Name = "analog core control", .Offset = dravonerit::kAnalogCore, .Flags = kEmuRegHookStores, .Write = AnalogWritten},
};

}  // namespace

EmuDravoRegRows DravoNeritRegisterRows() { return kNeritRows; }

EmuDravoNerit& DravoNerit(EmuDravoModel& function) {
    auto& states = function.Host().Component<EmuDravoNerits>().States;
    // try_emplace adds a state only where none stands, so the keys are read and the sensor is
    // plugged once per function.
    auto [it, made] = states.try_emplace(&function);
    if (made) {
        EmuDravoNerit& n = it->second;
        const EmuFunctionDesc& d = function.Pci().Desc;
        n.SharedBus = IsNerit(function) && QsfpDevice(function.Adapter().DeviceId);
        n.GrantFault = EmuReadFaultKnob(d, "i2c_grant", {"never"});
        const uint8_t temperature = static_cast<uint8_t>(d.GetNumber("emc_temp", 45, 0xFF));
        if (IsNerit(function)) {
            n.Emc = std::make_shared<EmuI2cEeprom>();
            for (uint8_t reg : kEmcTemperature) n.Emc->Bytes[reg] = temperature;
            DravoI2c(function).Bus.Plug(dravonerit::kEmcAddress, n.Emc);
        }
    }
    return it->second;
}

// The grant bit is worked out at each read and the stored bit 1 is ignored: 0x1 reads 0x3, or 0x1
// while the grant is withheld, and 0x2 reads 0x0.
uint32_t DravoNeritEsdpRead(EmuDravoModel& function, uint32_t esdp) {
    if (!IsNerit(function)) return esdp;
    const EmuDravoNerit& n = DravoNerit(function);
    if (!n.SharedBus) return esdp;
    const bool granted = (esdp & dravonerit::kEsdpRequest) != 0 && !n.GrantWithheld;
    return granted ? esdp | dravonerit::kEsdpGrant : esdp & ~dravonerit::kEsdpGrant;
}

void DravoNeritEsdpWritten(EmuDravoModel& function, uint32_t esdp) {
    if (!IsNerit(function)) return;
    EmuDravoNerit& n = DravoNerit(function);
    if (!n.SharedBus) return;
    const bool request = (esdp & dravonerit::kEsdpRequest) != 0;
    // Only a change from clear to set counts as a request and uses up a fault occasion. Rewriting
    // ESDP with the bit still set keeps the earlier decision.
    if (request && !n.Requesting) {
        ++n.BusRequests;
        n.GrantWithheld = n.GrantFault.Take() >= 0;
    }
    n.Requesting = request;
}

void DravoBuildNeritWords(EmuDravoAdapter& adapter, const EmuFunctionDesc& desc) {
    if (adapter.Variant.Generation != EmuDravoGeneration::Nerit) return;
    using namespace dravonerit;
    if (desc.GetFlag("thermal_block", true)) {
        const uint32_t sensors = static_cast<uint32_t>(desc.GetNumber("thermal_sensors", 1, 7));
        adapter.SetWord(kThermalPointer, static_cast<uint16_t>(kThermalBlock));
        // The defaults give 1 | 5 << 6 = 0x141, and the first sensor's word is 1 << 10 | 90 =
        // 0x45A. Seven sensors end at word 0x127, short of the firmware block at 0x130.
        adapter.SetWord(kThermalBlock, static_cast<uint16_t>(sensors | kLowThresholdDelta << 6));
        // Sensor i: index i (of four), location i + 1, the high threshold.
        for (uint32_t i = 0; i < sensors; ++i)
            adapter.SetWord(kThermalBlock + 1 + i, static_cast<uint16_t>((i & 3) << 8 | (i + 1) << 10 | kHighThreshold));
    }
    // Written even with thermal_block=0.
    adapter.SetWord(kFirmwarePointer, static_cast<uint16_t>(kFirmwareBlock));
    adapter.SetWord(kFirmwareBlock + 2, static_cast<uint16_t>(kLesmBlock));
    adapter.SetWord(kLesmBlock + 1, desc.GetFlag("lesm", false) ? 0x8000 : 0);
    adapter.SetWord(kFirmwareBlock + 4, static_cast<uint16_t>(kPatchBlock));
    adapter.SetWord(kPatchBlock + 7, static_cast<uint16_t>(desc.GetNumber("fw_patch_version", 6, 0xFFFF)));
}

}  // namespace emu
