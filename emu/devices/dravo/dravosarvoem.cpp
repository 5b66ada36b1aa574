/*
 * Models the parts around the port: the expander, retimer and Cortina EEPROM on an x-SFP cage's
 * I2C bus, the external and firmware PHYs, and the register and NVM defaults that go with them.
 * The x-SFP parts are made once per device and shared by its functions, so a pin driven through
 * one port resets the retimer for the other too. Releasing that pin starts a delay in host time,
 * and the first transaction after it finds the retimer ready. Firmware PHY state is kept per
 * function. In both cases the first lookup reads the configuration keys and later lookups return
 * the same object.
 */
#include "devices/dravo/dravosarvoem.h"

#include <array>
#include <initializer_list>
#include <memory>
#include <string>

#include "devices/dravo/dravolink.h"
#include "devices/dravo/dravomodel.h"
#include "devices/dravo/dravophy.h"
#include "devices/emuphy.h"
#include "devices/dravo/dravostate.h"
#include "devices/emuphy_aq.h"
#include "emuhost.h"
#include "emupci.h"
#include "kopdeviceids.h"

namespace emu {

namespace {

constexpr uint32_t kNwMngIfSel = 0x11178;
constexpr uint32_t kSdp = 0x00020;
constexpr uint32_t kSdpSharedBus = 0x2;  // bit 1: the shared I2C bus goes to port 1
constexpr uint8_t kExpanderAddress = 0xE0;
constexpr uint8_t kRetimerAddress = 0xBE;
constexpr uint8_t kPinBit = 0x2;
constexpr uint16_t kRetimerScratch = 0x2, kRetimerResetStatus = 0x181, kRetimerEeprom = 0x5001;
// The Cortina PHY's identifier register and value (the retimer and the a-SFP external PHY are Cortina
// parts).
constexpr uint16_t kCortinaIdRegister = 0x0, kCortinaId = 0x03E5;

// Internal PHY registers of port 0 (target 0); port 1's are 0x4000 higher.
constexpr uint32_t kPortStride = 0x4000;
constexpr uint32_t kLinkControl = 0x420C, kPmdControl = 0x5054, kLinkStatus = 0x4200;
constexpr uint32_t kRestart = 0x80000000, kAnEnable = 0x20000000, kAnComplete = 0x10000000;

// Packs a clause 45 address into one map key, device in bits 20:16 and register in bits 15:0:
// device 1, register 2 gives 0x10002. Device 0 keys therefore equal the bare register number,
// which OnDevice0 relies on when it narrows them to 16 bits.
constexpr uint32_t PhyKey(uint32_t device, uint32_t reg) { return (device & 0x1F) << 16 | (reg & 0xFFFF); }
constexpr uint32_t kPartId = PhyKey(0, 0x19F);
constexpr uint32_t kDevice0 = 0;

uint32_t DefaultMngIfSel(uint16_t device_id) {
    switch (device_id) {
    case KOP_DRAVO_DEVICE_A_KR:
    case KOP_DRAVO_DEVICE_A_KR_L:
        return 0x500;
    case KOP_DRAVO_DEVICE_A_SFP_N:
        return 0x20000001;
    case KOP_DRAVO_DEVICE_A_SFP:
        return 0x290020FB;
    default:
        return 0;
    }
}

// The x-SFP devices of a host's adapters.
struct EmuDravoSarvoEms : EmuComponent {
    explicit EmuDravoSarvoEms(EmuHost&) {}
    // Keyed by segment, bus and device without the function number, so both ports of an adapter
    // find the same expander and retimer.
    std::map<std::array<uint32_t, 3>, std::unique_ptr<EmuDravoSarvoEm>> Adapters;
};

// The firmware PHYs of a host's functions.
struct EmuDravoFwPhys : EmuComponent {
    explicit EmuDravoFwPhys(EmuHost&) {}
    // The function number is part of this key, unlike the x-SFP map's, so one port's link setup
    // does not show on the other.
    std::map<std::array<uint32_t, 4>, std::unique_ptr<EmuDravoFwPhy>> Functions;
};

}  // namespace

// ---- port expander ----

bool EmuDravoPortExpander::Receive(uint8_t byte) {
    const bool stored = EmuI2cEeprom::Receive(byte);
    // The level is worked out again after every byte, whichever register it went to. The retimer
    // is held only while bit 1 is clear in both byte 1 and byte 3; setting it in either one
    // releases it. For example, 0xFD in both holds it, and 0xFF in byte 3 lets it go.
    if (Retimer != nullptr) Retimer->Pin((Bytes[1] & kPinBit) == 0 && (Bytes[3] & kPinBit) == 0);
    return stored;
}

// ---- retimer ----

void EmuDravoRetimer::Pin(bool held) {
    // Only a change of level counts. The expander reports the pin after each byte it receives, so
    // without this test unrelated writes would restart a running retimer.
    if (held == Held_) return;
    Held_ = held;
    if (held) return;
    // Released: the retimer starts again from its power-on registers and reloads its EEPROM.
    ++Resets;
    // Everything written since the last reset is lost, including the scratch value set by
    // retimer_scratch; only the three registers filled in below come back.
    Registers.clear();
    Registers[kCortinaIdRegister] = kCortinaId;
    Registers[kRetimerEeprom] = EepromFault.Take() >= 0 ? 0 : 1;
    // Both faults are taken anew at each release. With this one the status stays 0 however long
    // the driver waits, because Begin skips its deadline check.
    Never_ = ResetFault.Take() >= 0;
    Registers[kRetimerResetStatus] = 0;
    ReadyAtNs_ = Host_.NowNanoseconds() + ReadyNs;
}

bool EmuDravoRetimer::Begin(bool read) {
    if (Held_) return false;  // in reset: nothing answers
    // No timer runs: the deadline is checked when a transaction starts, before the base class
    // handles it. A ReadyAtNs_ of 0 means no reset is pending, and clearing it here keeps later
    // transactions from setting the status register again.
    if (ReadyAtNs_ != 0 && !Never_ && Host_.NowNanoseconds() >= ReadyAtNs_) {
        Registers[kRetimerResetStatus] = 1;
        ReadyAtNs_ = 0;
    }
    return EmuDravoCombinedSlave::Begin(read);
}

// ---- the shared bus of port 1 ----

bool EmuDravoSteeredSlave::Begin(bool read) {
    // Port 0 reaches the device whatever its SDP register holds. Port 1 gets no answer until it
    // sets bit 1 in its own SDP register, just as if the address were empty.
    if (Function_.LanPort() == 1 && (Function_.Peek(kSdp) & kSdpSharedBus) == 0) return false;
    return Inner_->Begin(read);
}

// ---- a-SFP external PHY ----

EmuDravoSfpExtPhy::EmuDravoSfpExtPhy(uint16_t part)
    : Registers{{kPartId, part}, {PhyKey(kDevice0, kCortinaIdRegister), kCortinaId}},
      Cortina(std::make_shared<EmuCortinaEeprom>()) {}

// The Cortina EEPROM controller sees device 0's registers as its 16-bit register file.
template <typename Access>
uint16_t EmuDravoSfpExtPhy::OnDevice0(Access access) {
    // The controller works on a copy, and line by line the copy is merged back afterwards, so
    // registers it changes or adds become visible to later accesses. Keys of other devices are
    // left out: 0x10002 would otherwise be cut to register 2 of device 0.
    std::map<uint16_t, uint16_t> view;
    for (const auto& [key, value] : Registers)
        if ((key >> 16) == kDevice0) view[static_cast<uint16_t>(key)] = value;
    const uint16_t answer = access(view);
    for (const auto& [reg, value] : view) Registers[PhyKey(kDevice0, reg)] = value;
    return answer;
}

uint16_t EmuDravoSfpExtPhy::Read45(uint32_t device, uint32_t reg) {
    // Device 0 reads go through the controller even for plain registers, since a read may itself
    // change the register file. Other devices answer from the map, with 0 for a register never
    // set.
    if (device == kDevice0 && Cortina) {
        return OnDevice0(
            [&](std::map<uint16_t, uint16_t>& view) { return Cortina->Read(view, static_cast<uint16_t>(reg)); });
    }
    auto it = Registers.find(PhyKey(device, reg));
    return it == Registers.end() ? 0 : it->second;
}

void EmuDravoSfpExtPhy::Write45(uint32_t device, uint32_t reg, uint16_t value) {
    const uint32_t key = PhyKey(device, reg);
    if (key == kPartId || key == PhyKey(kDevice0, kCortinaIdRegister)) return;  // read-only
    // Stored before the controller is told, so the view it receives already holds the new value.
    Registers[key] = value;
    if (device != kDevice0 || !Cortina) return;
    OnDevice0([&](std::map<uint16_t, uint16_t>& view) {
        Cortina->Written(view, static_cast<uint16_t>(reg), value);
        // OnDevice0 needs a 16-bit result from its callback; a write has none to give, and this
        // one is dropped.
        return uint16_t{0};
    });
}

// ---- firmware PHY ----

EmuDravoFwPhy& DravoFwPhy(EmuDravoModel& function) {
    const EmuFunctionDesc& d = function.Pci().Desc;
    auto& slot = function.Host().Component<EmuDravoFwPhys>().Functions[{d.Segment, d.Bus, d.Device, d.Function}];
    if (!slot) {
        // The keys are read only on this first call, with the PHY's own initial values as
        // defaults. Later calls return the existing object, so what the driver has set up since is
        // kept.
        slot = std::make_unique<EmuDravoFwPhy>();
        slot->Id = static_cast<uint32_t>(d.GetNumber("fw_phy_id", slot->Id, 0xFFFFFFFF));
        slot->Speeds = static_cast<uint32_t>(d.GetNumber("fw_phy_speeds", slot->Speeds, 0x3F));
        slot->PartnerPause = static_cast<uint32_t>(d.GetNumber("fw_phy_partner_pause", slot->PartnerPause, 3));
        slot->OverTemperature = d.GetNumber("fw_phy_overtemp", 0, 1) != 0;
    }
    return *slot;
}

uint32_t DravoFwPhyWireSpeeds(EmuDravoModel& function) {
    const EmuFunctionDesc& d = function.Pci().Desc;
    const auto& phys = function.Host().Component<EmuDravoFwPhys>().Functions;
    const auto it = phys.find({d.Segment, d.Bus, d.Device, d.Function});
    // Looks the PHY up without making one. A function that has no firmware PHY, or has not set it
    // up yet, puts no limit on the wire speed.
    if (it == phys.end() || !it->second->SetUp) return kDravoLinkAnySpeed;
    // Indexed by setup bit, giving the wire's speed bit. A Setup of 0x9 has bits 0 and 3, so the
    // result is 0x2 | 0x400 = 0x402; a Setup with none of the six bits gives 0, no speed at all.
    constexpr uint32_t kSpeedOfSetupBit[] = {0x2, 0x8, 0x20, 0x400, 0x800, 0x80};
    uint32_t speeds = 0;
    for (uint32_t bit = 0; bit < 6; ++bit)
        if ((it->second->Setup >> bit) & 1) speeds |= kSpeedOfSetupBit[bit];
    return speeds;
}

// ---- hooks ----

EmuDravoSarvoEm* DravoSarvoEm(EmuDravoModel& function) {
    if (function.Adapter().DeviceId != KOP_DRAVO_DEVICE_X_SFP) return nullptr;
    const EmuFunctionDesc& d = function.Pci().Desc;
    auto& slot = function.Host().Component<EmuDravoSarvoEms>().Adapters[{d.Segment, d.Bus, d.Device}];
    if (!slot) {
        slot = std::make_unique<EmuDravoSarvoEm>();
        slot->Retimer = std::make_shared<EmuDravoRetimer>(function.Host());
        // The retimer starts out of reset with its status and EEPROM registers already at 1, so
        // the ready delay and the two faults matter only after the driver has pulsed the pin.
        slot->Retimer->Registers = {
            {kRetimerScratch, static_cast<uint16_t>(d.GetNumber("retimer_scratch", 0, 0xFFFF))},
            {kRetimerResetStatus, 1},
            {kRetimerEeprom, 1}};
        slot->Retimer->ReadyNs = d.GetNumber("retimer_ready_ms", 100, 10'000) * 1'000'000;
        slot->Retimer->ResetFault = EmuReadFaultKnob(d, "retimer_reset", {"never"});
        slot->Retimer->EepromFault = EmuReadFaultKnob(d, "retimer_eeprom", {"unloaded"});
        slot->Retimer->Registers[kCortinaIdRegister] = kCortinaId;
        slot->Cortina = std::make_shared<EmuCortinaEeprom>();
        slot->Retimer->Device = slot->Cortina;
        slot->Expander = std::make_shared<EmuDravoPortExpander>();
        // A plain pointer: the adapter's entry owns the retimer and has to keep it alive for as
        // long as the expander can receive bytes.
        slot->Expander->Retimer = slot->Retimer.get();
    }
    return slot.get();
}

void DravoSarvoEmConfigure(EmuDravoModel& function) {
    const EmuDravoVariant& v = function.Variant();
    if (v.Vf || (v.Generation != EmuDravoGeneration::SarvoEmX && v.Generation != EmuDravoGeneration::SarvoEmA))
        return;
    const EmuFunctionDesc& d = function.Pci().Desc;
    const uint16_t device = function.Adapter().DeviceId;
    function.Poke(kNwMngIfSel, static_cast<uint32_t>(d.GetNumber("mng_if_sel", DefaultMngIfSel(device), 0xFFFFFFFF)));
    // The result is not needed. The call makes an x-SFP adapter's shared parts now, from this
    // function's keys, and does nothing for other devices.
    DravoSarvoEm(function);
}

void DravoSarvoEmPlug(EmuDravoModel& function, EmuDravoI2c& cage) {
    EmuDravoSarvoEm* em = DravoSarvoEm(function);
    if (em == nullptr) return;
    // Each port's cage gets its own steering wrapper around the one shared device, so the SDP test
    // applies to the port doing the access while the state behind it stays common.
    cage.Bus.Plug(kExpanderAddress, std::make_shared<EmuDravoSteeredSlave>(function, em->Expander));
    cage.Bus.Plug(kRetimerAddress, std::make_shared<EmuDravoSteeredSlave>(function, em->Retimer));
}

uint32_t DravoSarvoEmSidebandStore(EmuDravoSideband& sb, uint64_t key, uint32_t value) {
    // Keys with high bits set belong to targets other than the internal PHY, and writes without
    // the restart bit have no side effect; both are returned as they came.
    if ((key >> 32) != 0 || (value & kRestart) == 0) return value;
    const uint32_t reg = static_cast<uint32_t>(key);
    for (const uint32_t port : {0u, kPortStride}) {
        if (reg != kLinkControl + port && reg != kPmdControl + port) continue;
        ++sb.Restarts;
        // Autonegotiation completes at once. Writing 0xA0000000 to port 1's link control (0x820C)
        // sets 0x10000000 in 0x8200 and returns 0x20000000, the restart bit having cleared itself.
        // A PMD restart is counted but leaves the link status alone.
        if (reg == kLinkControl + port && (value & kAnEnable) != 0) sb.Registers[kLinkStatus + port] |= kAnComplete;
        return value & ~kRestart;
    }
    return value;
}

bool DravoSarvoEmExternalPhyDefault(uint16_t device_id) { return device_id == KOP_DRAVO_DEVICE_A_SFP; }

std::shared_ptr<EmuDravoSfpExtPhy> DravoMakeSfpExtPhy(const EmuFunctionDesc& d) {
    return std::make_shared<EmuDravoSfpExtPhy>(static_cast<uint16_t>(d.GetNumber("ext_phy_part", 0, 0xFFFF)));
}

// The x-1G-T design and the a-1G-T pair carry the one-gigabit PHY on MDIO (on the a-1G-T pair the
// firmware drives it as well).
bool DravoSarvoEmOneGigPhyDefault(uint16_t device_id) {
    return device_id == KOP_DRAVO_DEVICE_X_1G_T || device_id == KOP_DRAVO_DEVICE_A_1G_T ||
           device_id == KOP_DRAVO_DEVICE_A_1G_T_L;
}

// A clause 45 access does not reach the one-gigabit PHY: it answers all ones, as no PHY does.
class EmuDravoOneGigPhy : public EmuClause22Phy {
public:
    uint16_t Read45(uint32_t, uint32_t) override { return 0xFFFF; }
    void Write45(uint32_t, uint32_t, uint16_t) override {}
};

std::shared_ptr<EmuPhyDevice> DravoMakeOneGigPhy(const EmuFunctionDesc& d) {
    const uint32_t id = static_cast<uint32_t>(d.GetNumber("phy_id", 0x01410DD0, 0xFFFFFFFF));
    auto phy = std::make_shared<EmuDravoOneGigPhy>();
    // The identifier is split over the two standard ID registers, high half first: the default
    // gives 0x0141 in register 2 and 0x0DD0 in register 3.
    phy->Registers[2] = static_cast<uint16_t>(id >> 16);
    phy->Registers[3] = static_cast<uint16_t>(id);
    return phy;
}

void DravoSarvoEmBuildNvmWords(EmuDravoAdapter& adapter) {
    if (adapter.Variant.Vf || adapter.Variant.Generation != EmuDravoGeneration::SarvoEmA) return;
    using namespace sarvoemnvm;
    const auto place = [&](uint32_t pointer_word, uint32_t at, std::initializer_list<uint16_t> items) {
        // The section takes its length word plus the items, so its last word is at + items.size()
        // and must lie inside the image. If it does not fit, nothing is written and the pointer
        // word keeps its value.
        if (at + items.size() >= adapter.NvmWords.size()) return;
        adapter.SetWord(pointer_word, static_cast<uint16_t>(at));
        // The length counts the items and not itself: the immediate section stores 4 here,
        // followed by its four words.
        adapter.SetWord(at, static_cast<uint16_t>(items.size()));
        uint32_t word = at + 1;
        for (const uint16_t item : items) adapter.SetWord(word++, item);
    };
    place(kFeaturePointer, kFeatureAt, {0x0001, 0x0000, 0x0002, 0x0001, 0x0003, 0x0064});
    place(kImmediatePointer, kImmediateAt, {0x0010, 0x0000, 0x0011, 0x0001});
}

bool DravoSarvoEmAquantiaPhyDefault(uint16_t device_id) {
    return device_id == KOP_DRAVO_DEVICE_X_10G_T || device_id == KOP_DRAVO_DEVICE_A_10G_T;
}

std::shared_ptr<EmuAquantiaPhy> DravoMakeAquantiaPhy(const EmuFunctionDesc& d, uint32_t default_id) {
    auto phy = std::make_shared<EmuAquantiaPhy>();
    const auto id = static_cast<uint32_t>(d.GetNumber("phy_id", default_id, 0xFFFFFFFF));
    phy->Registers[PhyKey(1, 2)] = static_cast<uint16_t>(id >> 16);
    phy->Registers[PhyKey(1, 3)] = static_cast<uint16_t>(id);
    // A 10GBASE-T PHY: 10G, 1G and 100M abilities; 10GBASE-T, 1000BASE-T and 100BASE-TX PMA types.
    phy->Registers[PhyKey(1, 4)] = 0x0031;
    // Bits 2, 5 and 7, for 10GBASE-T, 1000BASE-T and 100BASE-TX in that order.
    phy->Registers[PhyKey(1, 0xB)] = 0x00A4;
    const std::string flash = d.Get("phy_flash", "spi");
    // Only dataflash changes the part below, so a refused value leaves the flash as it was
    // constructed.
    if (flash != "spi" && flash != "dataflash") d.Refuse("phy_flash must be spi or dataflash");
    if (flash == "dataflash") {
        // A DataFlash part already set to 256-byte pages.
        phy->Id[0] = 0x1F;
        phy->Id[1] = 0x24;
        phy->Id[2] = 0x00;
        phy->Page256 = true;
    }
    return phy;
}

}  // namespace emu
