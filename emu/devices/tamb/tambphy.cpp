/*
 * Carries out PHY and module accesses at the moment a driver writes the command register, and
 * leaves the finished answer there for the next read. TambPhyConfigure builds the function's MDIO
 * bus from its personality and reads the fault knobs; the register rows then send each write to
 * its handler, which takes one fault, runs the command against the bus or the module bytes and
 * pokes the result. Writes that may have changed the wyt PHY's control word go on to
 * WytControlWritten, which turns the new setting into an offer to the link. The rows dereference
 * the function's PHY state without a test, so it has to exist before they are used.
 */
#include "devices/tamb/tambphy.h"

#include "devices/emuphy_cable.h"
#include "devices/emuphy_gorm.h"
#include "devices/tamb/tamblink.h"
#include "devices/tamb/tambmodel.h"
#include "devices/tamb/tambsunta.h"
#include "devices/tamb/tambzeltan.h"

namespace emu {

namespace {

// An MDIO address without a PHY: every register reads all ones; writes are lost.
class EmuTambNoPhy : public EmuPhyDevice {
public:
    uint16_t Read45(uint32_t, uint32_t) override { return 0xFFFF; }
    void Write45(uint32_t, uint32_t, uint16_t) override {}
};

enum : int { kMdicShapeNever, kMdicShapeError, kMdicShapeEcho };
enum : int { kI2cShapeNever, kI2cShapeError };

// The shift works on a promoted int and the cast drops what lies above bit 15: 0x1234 becomes
// 0x123412 and then 0x3412.
uint16_t Swap(uint16_t value) { return static_cast<uint16_t>(value >> 8 | value << 8); }

constexpr uint32_t kTambMdicnfg = 0x0E04;
constexpr EmuRegField kTambMdicnfgAddress{21, 5};
constexpr uint32_t kTambFruskType = 38;
constexpr uint16_t kWytReset = 0x8000, kWytLoopback = 0x4000, kWytSpeed100 = 0x2000, kWytAutoneg = 0x1000,
                   kWytPowerDown = 0x0800, kWytRestart = 0x0200, kWytFullDuplex = 0x0100, kWytSpeed1000 = 0x0040;
constexpr uint32_t kWytSpeedMmd = 0x10004;  // MMD 1.4
constexpr uint16_t kWytSpeedMmd2500 = 0x2000;
constexpr uint32_t kWytWire2500 = 0x400;
// The advertisement: register 4 bits 8:5 (10/100, in the wire's order) and 10/11 (pause), register 9
// bits 8/9 (1000 half/full), MMD 7.32 bit 7 (2,500 full).
constexpr uint32_t kWytAdvert = 4, kWytGigControl = 9;
constexpr uint32_t kWytAdvertMmdDevice = 7, kWytAdvertMmdRegister = 32;
constexpr uint16_t kWytAdvertPause = 0x0400, kWytAdvertAsym = 0x0800, kWytGigHalf = 0x0100, kWytGigFull = 0x0200;
constexpr uint16_t kWytAdvert2500 = 0x0080;
// Power-on: autonegotiation of every speed.
constexpr uint16_t kWytControlOn = 0x1140, kWytAdvertOn = 0x01E1, kWytGigControlOn = 0x0300;

// The wire speed-and-duplex bit the wyt's control word forces.
uint32_t WytForcedSpeed(EmuWytPhy& phy, uint16_t control) {
    const bool full = (control & kWytFullDuplex) != 0;
    const bool fast = (control & kWytSpeed100) != 0, giga = (control & kWytSpeed1000) != 0;
    // With both speed bits set but the MMD bit clear, this falls through and giga wins below,
    // giving 1000 Mb/s. The 2,500 result ignores the duplex bit.
    if (fast && giga && (phy.Read45(1, kWytSpeedMmd & 0xFFFF) & kWytSpeedMmd2500) != 0) return kWytWire2500;
    const uint32_t step = giga ? 2 : fast ? 1 : 0;
    // Each speed owns two neighbouring bits, half duplex below full. Control 0x2100 is 100 Mb/s
    // full duplex: step 1 gives 0x4, and the duplex shift makes it 0x8.
    return (0x1u << (2 * step)) << (full ? 1 : 0);
}

// What the wyt offers the port for its control word: looping inside at the forced speed; else on
// the wire, autonegotiating its advertisement or at the speed it forces.
EmuPhyOffer WytOffer(EmuWytPhy& phy, uint16_t control) {
    EmuPhyOffer offer;
    offer.Loopback = (control & kWytLoopback) != 0;
    // Loopback wins over the other settings: a looped PHY is neither enabled on the wire nor
    // autonegotiating, even with the autonegotiation bit set.
    offer.Enabled = !offer.Loopback && (control & kWytPowerDown) == 0;
    offer.Autoneg = !offer.Loopback && (control & kWytAutoneg) != 0;
    const uint16_t advert = phy.Get(0, kWytAdvert);
    if ((advert & kWytAdvertPause) != 0) offer.Pause |= kEmuWirePause;
    if ((advert & kWytAdvertAsym) != 0) offer.Pause |= kEmuWireAsymPause;
    // A forced speed leaves before the advertised speeds are read, but the pause bits gathered
    // above stay in the offer.
    if (!offer.Autoneg) {
        offer.Speeds = WytForcedSpeed(phy, control);
        return offer;
    }
    // At the power-on values register 4 gives 0x0F, register 9 adds 0x30 and the MMD register adds
    // 0x400, so the offer is 0x43F.
    offer.Speeds = (advert >> 5) & 0x0F;
    const uint16_t gig = phy.Get(0, kWytGigControl);
    if ((gig & kWytGigHalf) != 0) offer.Speeds |= 0x10;
    if ((gig & kWytGigFull) != 0) offer.Speeds |= 0x20;
    if ((phy.Read45(kWytAdvertMmdDevice, kWytAdvertMmdRegister) & kWytAdvert2500) != 0) offer.Speeds |= kWytWire2500;
    return offer;
}

// After a frame that may have written the wyt's control word: a new control word, or a restart (the
// reset and restart bits clear themselves), gives the port the wyt's new offer.
void WytControlWritten(EmuTambModel& f, uint16_t before) {
    auto* wyt = dynamic_cast<EmuWytPhy*>(f.Phy->Phy.get());
    if (wyt == nullptr || f.Link == nullptr) return;
    // The stored word is compared with the one from before the frame. A write to an advertisement
    // register therefore changes nothing on the wire until the control word changes or a restart
    // is asked for.
    uint16_t control = wyt->Get(0, 0);
    const bool restart = (control & (kWytReset | kWytRestart)) != 0;
    if (restart) {
        control = static_cast<uint16_t>(control & ~(kWytReset | kWytRestart));
        // Storing the word without the two bits lets the driver see them cleared. It also keeps
        // later write frames from finding them still set and making a fresh offer each time.
        wyt->Set(0, 0, control);
    }
    // A restart counts even when the word ends up the same: 0x1340 written over 0x1140 is stored
    // as 0x1140 again, yet the offer is renewed.
    if (before == control && !restart) return;
    f.Link->Offer(WytOffer(*wyt, control), true);
}

// MDIC: one clause 22 frame per write; the fault decides what the register then reads.
void MdicWritten(EmuTambModel& f, uint32_t value) {
    using namespace tambreg;
    // On a part without MDIC the offset is plain storage: no command is counted and no fault is
    // used up.
    if (!TambRimbaHasMdic(f)) return f.Regs().Poke(kMdic, value);
    EmuTambPhyState& s = *f.Phy;
    ++s.MdicCommands;
    // One fault is taken per command before the opcode is looked at, so a write with an opcode
    // that is neither read nor write uses one up too.
    const int fault = s.MdicFault.Take();
    // Ready and error start out clear whatever the driver wrote. Under the "never" fault nothing
    // sets them again, and a driver polling for ready runs into its timeout.
    uint32_t answer = value & ~(kMdicReady.Mask() | kMdicError.Mask());
    const uint32_t op = kMdicOp.Get(value);
    // Only "never" keeps the frame off the bus. With "error" and "echo" the frame still runs, so a
    // write can reach the PHY although the answer reports trouble.
    if (fault != kMdicShapeNever && (op == kMdicOpRead || op == kMdicOpWrite)) {
        EmuMdioFrame frame;
        frame.Clause22 = true;
        frame.Operation = op;
        frame.Address = kMdicPhy.Get(value);
        if (f.Personality().MacType == kTambFruskType) frame.Address = kTambMdicnfgAddress.Get(f.Peek(kTambMdicnfg));
        frame.Field = kMdicReg.Get(value);
        frame.Data = static_cast<uint16_t>(kMdicData.Get(value));
        uint16_t read = 0;
        // Taken before the frame runs, since WytControlWritten needs the old control word to tell
        // whether it changed.
        const uint16_t control = s.Phy != nullptr ? s.Phy->Get(0, 0) : 0;
        if (!TambMokvPhyAnswers(f)) {
            answer = kMdicError.With(answer, 1);  // a chipset-LAN PHY not reachable on MDIO
        } else if (TambMngTestPhyPoweredDown(f)) {
            answer = kMdicData.With(answer, 0);  // powered down through CTRL: reads 0, takes no writes
        } else {
            if (op == kMdicOpWrite) {
                // The oldest entry goes first, so the list holds the latest writes in order.
                if (s.PhyWrites.size() == kTambPhyWritesKept) s.PhyWrites.erase(s.PhyWrites.begin());
                s.PhyWrites.push_back({frame.Address, frame.Field, frame.Data});
            }
            // Data is replaced for a completed read alone; after a write the register keeps the
            // data the driver sent. The two test hooks run in this order, the second working on
            // the first one's result.
            if (s.Bus.Run(0, frame, &read) == EmuMdioBus::Outcome::Read) {
                read = TambMngTestPhyRead(f, frame.Field, read);
                answer = kMdicData.With(answer, TambRegTestPhyRead(f, frame.Field, read));
            }
        }
        // WytPort is set for the wyt family alone and so marks it here. A frame that leaves the
        // control word as it was ends in WytControlWritten without an offer.
        if (op == kMdicOpWrite && s.WytPort != nullptr) WytControlWritten(f, control);
    }
    if (fault != kMdicShapeNever) answer = kMdicReady.With(answer, 1);
    if (fault == kMdicShapeError) answer = kMdicError.With(answer, 1);
    // The answer names the next register: a command for register 2 reads back with 3, so a driver
    // that checks the echoed number notices.
    if (fault == kMdicShapeEcho) answer = kMdicReg.With(answer, kMdicReg.Get(value) + 1);
    f.Regs().Poke(kMdic, answer);
}

// I2CCMD: one command per write, done at once unless the fault takes it.
void I2cWritten(EmuTambModel& f, uint32_t value) {
    using namespace tambreg;
    EmuTambPhyState& s = *f.Phy;
    ++s.I2cCommands;
    const int fault = s.I2cFault.Take();
    uint32_t answer = value & ~(kI2cReady.Mask() | kI2cError.Mask());
    // The command counts, but neither a PHY nor the module bytes see it, and ready stays clear.
    if (fault == kI2cShapeNever) return f.Regs().Poke(kI2ccmd, answer);
    // Unlike the MDIC error fault, this one keeps the command from being carried out: each branch
    // below asks for no error.
    bool error = fault == kI2cShapeError;
    const bool read = kI2cRead.Get(value) != 0;
    if (!error && s.I2cPhy) {
        const uint32_t address = kI2cPhy.Get(value);
        // Address 0 is turned into a null PHY and answers the error bit. TambPhyConfigure fills
        // all 32 bus addresses, so an address without a real PHY reads all ones instead.
        EmuPhyDevice* phy = address == 0 ? nullptr : s.Bus.Phy(0, address);
        if (phy == nullptr) {
            error = true;
        } else if (read) {
            answer = kI2cData.With(answer, Swap(phy->Read22(kI2cReg.Get(value))));
        } else {
            phy->Write22(kI2cReg.Get(value), Swap(static_cast<uint16_t>(kI2cData.Get(value))));
        }
    } else if (!error && s.SfpAbsent) {
        error = true;
    } else if (!error) {
        const uint32_t at = kI2cSfpAddress.Get(value);
        if (read) {
            // XOR with 1 finds the partner within an even-odd pair: address 4 brings byte 5 in
            // bits 15:8, and address 5 brings byte 4.
            answer = kI2cData.With(answer, s.Sfp[at] | s.Sfp[at ^ 1] << 8);
        } else {
            s.Sfp[at] = static_cast<uint8_t>(value);
        }
    }
    // An error also sets ready, so a driver waiting for the command gets its end and the error
    // together.
    answer = kI2cReady.With(answer, 1);
    if (error) answer = kI2cError.With(answer, 1);
    f.Regs().Poke(kI2ccmd, answer);
}

bool MphyLocked(uint32_t control) {
    // Setting the enable bit opens the window even while the disable bit is still set.
    return tambreg::kMphyDisabled.Get(control) != 0 && tambreg::kMphyEnable.Get(control) == 0;
}

const EmuTambRegRow kPhyRegisters[] = {
    {.Name = "MDIC",
     .Offset = tambreg::kMdic,
     .Flags = kEmuRegHookStores,
     .Write = [](EmuTambModel& f, EmuRegAt, uint32_t value) { MdicWritten(f, value); }},
    {.Name = "I2CCMD",
     .Offset = tambreg::kI2ccmd,
     .Flags = kEmuRegHookStores,
     .Write = [](EmuTambModel& f, EmuRegAt, uint32_t value) { I2cWritten(f, value); }},
    {.Name = "mPHY address and control",
     .Offset = tambreg::kMphyControl,
     .Writable = ~tambreg::kMphyBusy.Mask(),
     .Read =
         [](EmuTambModel& f, EmuRegAt, uint32_t stored) {
             // Each read takes one turn of the mphy_busy knob, and a result of 0 or more shows the
             // bit. The stored word is not changed, so busy lasts as long as the knob does.
             return tambreg::kMphyBusy.With(stored, f.Phy->MphyBusy.Take() >= 0 ? 1 : 0);
         }},
    {.Name = "mPHY data",
     .Offset = tambreg::kMphyData,
     .Flags = kEmuRegHookStores,
     .Read =
         [](EmuTambModel& f, EmuRegAt, uint32_t) {
             const uint32_t control = f.Regs().Peek(tambreg::kMphyControl);
             if (MphyLocked(control)) return 0u;
             // The register comes from the address last written to the control register. Using
             // find keeps a read of an unwritten register from adding an entry to the map.
             auto found = f.Phy->Mphy.find(static_cast<uint16_t>(tambreg::kMphyAddress.Get(control)));
             return found == f.Phy->Mphy.end() ? 0u : found->second;
         },
     .Write =
         [](EmuTambModel& f, EmuRegAt, uint32_t value) {
             const uint32_t control = f.Regs().Peek(tambreg::kMphyControl);
             // A locked write is dropped before the override counter, so that counter covers
             // writes that took effect.
             if (MphyLocked(control)) return;
             if (tambreg::kMphyOverride.Get(control)) ++f.Phy->MphyOverrideWrites;
             f.Phy->Mphy[static_cast<uint16_t>(tambreg::kMphyAddress.Get(control))] = value;
         }},
    {.Name = "LED control",
     .Offset = kTambLedControl,
     .Flags = kEmuRegHookStores,
     .Write =
         [](EmuTambModel& f, EmuRegAt, uint32_t value) {
             std::vector<EmuTambPhyState::LedWrite>& writes = f.Phy->LedWrites;
             if (writes.size() >= kTambLedWritesKept) writes.erase(writes.begin());
             writes.push_back({f.Host().NowNanoseconds(), value});
             f.Regs().Poke(kTambLedControl, value);
         }},
    {.Name = "interconnect control and status",
     .Offset = tambreg::kInterconnect,
     .Flags = kEmuRegHookStores,
     .Write =
         [](EmuTambModel& f, EmuRegAt, uint32_t value) {
             using namespace tambreg;
             const auto reg = static_cast<uint8_t>(kInterconnectReg.Get(value));
             if (kInterconnectRead.Get(value)) {
                 // The answer replaces the data bits of the command word, which is then stored for
                 // the driver to read. A register not yet written gets an entry of 0 here.
                 value = kInterconnectData.With(value, f.Phy->Interconnect[reg]);
             } else {
                 TambZeltanWrite(*f.Phy, reg, static_cast<uint16_t>(kInterconnectData.Get(value)));
             }
             f.Regs().Poke(kInterconnect, value);
         }},
};

}  // namespace

EmuTambRegRows TambPhyRegisterRows() { return kPhyRegisters; }

uint16_t EmuTambWytPort::Read45(uint32_t device, uint32_t reg) {
    // The port answers on device 0; other devices read all ones here and lose their writes in
    // Write45.
    if (device != 0) return 0xFFFF;
    // Register 31 is the page selector on whatever page is chosen, so it is answered before the
    // page's own registers are looked up.
    return (reg & 0x1F) == 31 ? Page : Get(Page, reg);
}

void EmuTambWytPort::Write45(uint32_t device, uint32_t reg, uint16_t value) {
    if (device != 0) return;
    reg &= 0x1F;
    if (reg == 31) {
        Page = value;
    } else {
        // The page sits above the register in the key: register 5 of page 2 is 0x20005.
        Registers[uint32_t{Page} << 16 | reg] = value;
    }
}

uint16_t EmuTambWytPort::Get(uint16_t page, uint32_t reg) const {
    // Takes the page from the caller and leaves the selected Page alone, so a look from inside the
    // model does not disturb the driver's paging. Unwritten registers read 0.
    auto found = Registers.find(uint32_t{page} << 16 | (reg & 0x1F));
    return found == Registers.end() ? 0 : found->second;
}

namespace {

// Hangs the PHY's own cable test (emuphy_cable.h) on it, with the line's knobs.
void TambPhyAttachCableTest(EmuPagedPhy& phy, EmuPagedCableTest::Kind kind, const EmuFunctionDesc& desc) {
    phy.CableTest = std::make_shared<EmuPagedCableTest>(kind);
    EmuReadPagedCableKnobs(desc, *phy.CableTest);
}

}  // namespace

void TambPhyConfigure(EmuTambPhyState& s, const EmuTambPersonality& p, const EmuFunctionDesc& desc) {
    // The knobs and the module settings are read ahead of the PHY family, because a function
    // without a PHY still has its I2C, mPHY and interconnect registers.
    s.MdicFault = EmuReadFaultKnob(desc, "mdic_fault", {"never", "error", "echo"});
    s.I2cFault = EmuReadFaultKnob(desc, "i2c_fault", {"never", "error"});
    s.MphyBusy = EmuReadFaultKnob(desc, "mphy_busy", {"busy"});
    const std::string i2c = desc.Get("i2c", "sfp");
    if (i2c != "sfp" && i2c != "phy") desc.Refuse("i2c: sfp|phy");
    s.I2cPhy = i2c == "phy";
    const std::string sfp = desc.Get("sfp", "present");
    if (sfp != "present" && sfp != "absent") desc.Refuse("sfp: present|absent");
    s.SfpAbsent = sfp == "absent";
    s.Sfp[0] = static_cast<uint8_t>(desc.GetNumber("sfp_id", 0x03, 0xFF));
    TambZeltanConfigure(s, desc);
    // Fills the whole bus first; the real PHY is plugged over its placeholder further down. In the
    // other order the placeholder would take its place.
    for (uint32_t address = 0; address < 32; ++address) s.Bus.Plug(0, address, std::make_shared<EmuTambNoPhy>());
    switch (p.Phy) {
        case EmuTambPhyFamily::None:
            return;
        case EmuTambPhyFamily::M88: {
            auto m88 = std::make_shared<EmuM88Phy>(p.PhyId);
            // The mask leaves out the low four bits, the revision, so 0x01410DD1 gets the MMD
            // window as well.
            m88->MmdWindow = (p.PhyId & 0xFFFFFFF0) == 0x01410DD0 || (p.PhyId & 0xFFFFFFF0) == 0x01410EA0;
            TambPhyAttachCableTest(*m88, EmuPagedCableTest::Kind::M88, desc);
            s.Phy = m88;
            break;
        }
        case EmuTambPhyFamily::Pemq: {
            auto pemq = std::make_shared<EmuM88Phy>(p.PhyId, false);
            TambPhyAttachCableTest(*pemq, EmuPagedCableTest::Kind::M88, desc);
            s.Phy = pemq;
            break;
        }
        case EmuTambPhyFamily::Rux:
            s.Phy = TambSuntaMakePhy(p.PhyId, desc);
            break;
        case EmuTambPhyFamily::Wyt: {
            auto wyt = std::make_shared<EmuWytPhy>(p.PhyId);
            // These values are set directly on the PHY, not through MDIC, so no write is recorded
            // and no offer is made here.
            wyt->Set(0, 0, kWytControlOn);
            wyt->Set(0, kWytAdvert, kWytAdvertOn);
            wyt->Set(0, kWytGigControl, kWytGigControlOn);
            wyt->Write45(kWytAdvertMmdDevice, kWytAdvertMmdRegister, kWytAdvert2500);
            s.Phy = wyt;
            s.WytPort = std::make_shared<EmuTambWytPort>();
            // The PHY itself has priority if its personality puts it at address 31. WytPort still
            // exists then, because MdicWritten uses it to recognise the family.
            if (p.PhyAddress != EmuTambWytPort::kAddress) s.Bus.Plug(0, EmuTambWytPort::kAddress, s.WytPort);
            break;
        }
        case EmuTambPhyFamily::Vuz:
        case EmuTambPhyFamily::Rulo: {
            std::shared_ptr<EmuTwoAddressPhy> two;
            if (p.Phy == EmuTambPhyFamily::Vuz) {
                two = std::make_shared<EmuVuzPhy>(p.PhyId);
            } else {
                // Within the rulo family the MAC type picks the class: 22 and later get the gorm
                // PHY, earlier ones the rulo PHY. Both run the Rulo kind of cable test.
                two = p.MacType >= 22 ? std::make_shared<EmuGormPhy>(p.PhyId) : std::make_shared<EmuRuloPhy>(p.PhyId);
            }
            s.Phy = two;
            TambPhyAttachCableTest(*two,
                                   p.Phy == EmuTambPhyFamily::Rulo ? EmuPagedCableTest::Kind::Rulo
                                                                   : EmuPagedCableTest::Kind::Ristel,
                                   desc);
            // The chipset PHY's queue-pair register (page 776 register 19): 0x3C7 offers a second pair.
            if (desc.GetNumber("lan_queues", 1, 2) == 2) two->Set(776, 19, 0x3C7);
            // Both bus addresses are views of the same PHY object, so state reached through one is
            // shared with the other. The personality's PhyAddress is not used, hence the return
            // ahead of the common Plug below.
            s.Bus.Plug(0, 1, EmuTwoAddressPhy::Port(two, 1));
            s.Bus.Plug(0, 2, EmuTwoAddressPhy::Port(two, 2));
            return;
        }
    }
    s.Bus.Plug(0, p.PhyAddress, s.Phy);
}

uint32_t TambMphyPowerOn(const EmuFunctionDesc& desc) {
    // Disabled without enabled is the state MphyLocked tests for, so data accesses are lost until
    // the driver sets the enable bit.
    return desc.GetFlag("mphy_locked", false) ? tambreg::kMphyDisabled.Mask() : 0;
}

uint32_t TambLedPowerOn(const EmuFunctionDesc& desc) {
    return static_cast<uint32_t>(desc.GetNumber("leds", kTambLedControlPowerOn, 0xFFFFFFFF));
}

}  // namespace emu
