// The fast-Ethernet model's PHY (EmuKorrPhy), the MDI control register, the EEPROM pins and the
// link-change bit.
#include "devices/korr/korrmodel.h"
#include "kopdeviceids.h"

namespace emu {

namespace {

// Gives the 32-bit identifier that Read45 splits over registers 2 (high half) and 3 (low half).
uint32_t KorrPhyId(EmuKorrPhy::Kind kind) {
    switch (kind) {
        case EmuKorrPhy::Kind::A1: return KOP_KORR_PHY_A1;
        case EmuKorrPhy::Kind::A2: return KOP_KORR_PHY_A2;
        case EmuKorrPhy::Kind::B0: return KOP_KORR_PHY_B0;
        case EmuKorrPhy::Kind::B1: return KOP_KORR_PHY_B1;
        case EmuKorrPhy::Kind::B2: return KOP_KORR_PHY_B2;
        default: return KOP_KORR_PHY_STANDARD;
    }
}

// The A kinds report speed in register 17 and the other kinds in register 16, so Read45 asks this
// for both.
bool KorrPhyIsKindA(EmuKorrPhy::Kind kind) { return kind == EmuKorrPhy::Kind::A1 || kind == EmuKorrPhy::Kind::A2; }

// The speed code of registers 16 and 17: 0 10 half, 1 10 full, 2 100 half, 3 100 full.
uint16_t KorrSpeedCode(const uint16_t* r) {
    if ((r[0] & 0x1000) != 0) return 3;  // auto-negotiation with the partner at 100 full
    // With auto-negotiation off, the forced bits of register 0 decide: 0x2100 gives 2 | 1 = 3, and
    // 0x0100 gives 1.
    return static_cast<uint16_t>(((r[0] & 0x2000) != 0 ? 2 : 0) | ((r[0] & 0x0100) != 0 ? 1 : 0));
}

}  // namespace

EmuKorrPhy::EmuKorrPhy(Kind kind) : PhyKind(kind) {
    // Starts with auto-negotiation on and the 100 Mb/s bit set; register 4 advertises 10 and 100
    // Mb/s, half and full duplex.
    Registers[0] = 0x3000;
    Registers[4] = 0x01E1;
    if (kind == Kind::B0 || kind == Kind::B1 || kind == Kind::B2) Registers[27] = 0x8000;
}

// Status, identity, partner and speed are worked out at the read from the link and register 0, so
// they cannot go stale; the other registers return what was written.
uint16_t EmuKorrPhy::Read45(uint32_t device, uint32_t reg) {
    if (device != 0 || reg > 31) return 0xFFFF;
    const uint32_t id = KorrPhyId(PhyKind);
    switch (reg) {
        case 1: {
            // With link and auto-negotiation on, this reads 0x7809 | 0x04 | 0x20 = 0x782D.
            uint16_t status = 0x7809;
            if (LinkUp()) status |= 0x04;
            if (LinkUp() && (Registers[0] & 0x1000) != 0) status |= 0x20;
            return status;
        }
        case 2: return static_cast<uint16_t>(id >> 16);
        case 3: return static_cast<uint16_t>(id);
        case 5: return LinkUp() ? 0x45E1 : 0;
        case 16:
            return KorrPhyIsKindA(PhyKind) ? Registers[16]
                                           : static_cast<uint16_t>((Registers[16] & ~3) | KorrSpeedCode(Registers));
        case 17:
            if (!KorrPhyIsKindA(PhyKind)) return Registers[17];
            // The speed code sits in bits 13-14 and link in bit 10: link up with auto-negotiation
            // reads 0x6400.
            return static_cast<uint16_t>((LinkUp() ? 0x0400 : 0) | KorrSpeedCode(Registers) << 13);
        case 29: {
            if (Registers[29] != 0xA000) return Registers[29];
            // The code settles on the third read after the start.
            ++CableReads;
            // The first two reads give 0x1001 and 0x1002, with bit 12 marking a test still
            // running. From the third on, an open cable with code 20 reads 0x0214 and a good one
            // 0.
            if (CableReads < 3) return static_cast<uint16_t>(0x1000 | CableReads);
            const auto code = static_cast<uint16_t>(CableCode & 0x1FF);
            if (CableFinding == CableShape::Open) return static_cast<uint16_t>(0x0200 | code);
            if (CableFinding == CableShape::Short) return static_cast<uint16_t>(0x0400 | code);
            return 0;
        }
        default: return Registers[reg];
    }
}

void EmuKorrPhy::Write45(uint32_t device, uint32_t reg, uint16_t value) {
    if (device != 0 || reg > 31) return;
    if (reg == 0) value = static_cast<uint16_t>(value & ~0x8200);  // reset and restart clear themselves
    // Only a change to 0xA000 starts a test, so polling software may repeat the value without
    // losing progress. Another value has to be written before a new test can start.
    if (reg == 29 && value == 0xA000 && Registers[29] != 0xA000) {
        CableReads = 0;
        ++CableTests;
    }
    Registers[reg] = value;
}

// ---- EEPROM pins ----

void EmuKorrModel::EepromWritten(uint8_t value) {
    EepromPins = value;
    // A word that changes goes under the store's lock as it is written (the cells).
    Eeprom->SetPins((value & korrreg::kEeSelect) != 0, (value & korrreg::kEeClock) != 0,
                    (value & korrreg::kEeDataIn) != 0);
}

uint8_t EmuKorrModel::EepromRead() {
    bool out = Eeprom->DataOut();
    // Forcing the line high hides the low level that software waits for; the chip's own state is
    // left alone.
    if (EepromDummyFault.Take() >= 0) out = true;
    // Returns the pins as last written, with the data-out bit replaced by the chip's level,
    // whatever software wrote there.
    return static_cast<uint8_t>((EepromPins & ~korrreg::kEeDataOut) | (out ? korrreg::kEeDataOut : 0));
}

void EmuKorrModel::SetLink(bool cable) {
    const bool before = Phy->LinkUp();
    Phy->Cable = cable;
    // The bit latches on a change of LinkUp(), not of the cable: with the loopback plug in,
    // pulling the cable changes nothing. OR-ing it in keeps it set until software writes 1 to it.
    if (before != Phy->LinkUp()) Poke(korrreg::kLinkChange, Peek(korrreg::kLinkChange) | korrreg::kLinkChanged);
}

namespace {

uint32_t KorrReadFlashEeprom(EmuKorrModel& m, EmuRegAt, uint32_t stored) {
    return korrreg::kEepromControl.With(stored, m.EepromRead());
}

void KorrWriteFlashEeprom(EmuKorrModel& m, EmuRegAt, uint32_t value) {
    m.Poke(korrreg::kFlashEeprom, value);
    // The flash control byte shares this dword, so the pins move only when the EEPROM byte itself
    // was written.
    if ((m.WrittenBytes & 0x4) != 0) m.EepromWritten(static_cast<uint8_t>(korrreg::kEepromControl.Get(value)));
}

// The operation finishes inside the write. Reading register 1 at PHY address 1 is 0x08210000, and
// the dword then holds 0x1821782D: ready in bit 28 and the data in the low half.
void KorrWriteMdi(EmuKorrModel& m, EmuRegAt, uint32_t value) {
    const uint32_t address = korrreg::kMdiAddress.Get(value);
    const uint32_t reg = korrreg::kMdiRegister.Get(value);
    const uint32_t opcode = korrreg::kMdiOpcode.Get(value);
    uint32_t result = value & ~korrreg::kMdiReady;
    const bool here = address == m.PhyAddress;
    if (opcode == 1 && here) {
        // A register write can change the link by itself, as the loopback bit of register 0 counts
        // as link when there is neither cable nor plug.
        const bool before = m.Phy->LinkUp();
        m.Phy->Write22(reg, static_cast<uint16_t>(korrreg::kMdiData.Get(value)));
        if (before != m.Phy->LinkUp())
            m.Poke(korrreg::kLinkChange, m.Peek(korrreg::kLinkChange) | korrreg::kLinkChanged);
    } else if (opcode == 2) {
        result = korrreg::kMdiData.With(result, here ? m.Phy->Read22(reg) : 0xFFFF);
    }
    // Ready is set even for an address where no PHY answers, so software polling the bit does not
    // hang; a write there is dropped.
    m.Poke(korrreg::kMdi, result | korrreg::kMdiReady);
}

// MDI needs no read hook, because its write hook stores the finished result. LINK_CHANGE needs no
// hooks: the model sets its bit with Poke, and the W1c mask lets software clear it.
const EmuKorrRegRow kKorrPhyRows[] = {
    {.Name = "FLASH_EEPROM",
     .Offset = korrreg::kFlashEeprom,
     .Flags = kEmuRegHookStores,
     .Read = KorrReadFlashEeprom,
     .Write = KorrWriteFlashEeprom},
    {.Name = "MDI", .Offset = korrreg::kMdi, .Flags = kEmuRegHookStores, .Write = KorrWriteMdi},
    {.Name = "LINK_CHANGE", .Offset = korrreg::kLinkChange, .Writable = 0, .W1c = korrreg::kLinkChanged},
};

}  // namespace

std::span<const EmuKorrRegRow> KorrPhyRegisterRows() { return kKorrPhyRows; }

}  // namespace emu
