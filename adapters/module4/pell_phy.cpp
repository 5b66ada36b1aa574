// Adapter module 4: the port's external PHY behind the MDIO management register (indexed 0x2084,
// always through port 0's index/data pair): identification from EEPROM section 2, clause-22 and
// clause-45 access, the 10G PHYs' firmware start and heartbeat, the 1G PHY's set-up, PHY reset, link
// state and changes, loopback modes and the link reset.
#include <cstring>

#include "pell_i.h"

namespace {

// Builds PHY accesses out of MDIO frames and stacks the port's bring-up, reset, link and loopback
// logic on top of them. _KopPellIdentifyPhy fills the PHY type, address and access flags in the
// family state, and the later branches read them, so identification comes before reset and link
// work. The small PellPhy helpers go out through the generic Kop calls and drop the status, which
// makes a failed read look like 0. The loopback fields of the same state carry a request from
// _KopPellSetLoopbackMode to PellResetType9.
constexpr uint32_t kPellMdioDoneBit = 1;
constexpr uint32_t kPellMdioPolls = 1000;  // 1 us apart
// These are bare device numbers; PellMmd adds the port term where a register belongs to one port.
constexpr uint32_t kPellMmdPma = 1, kPellMmdPcs = 3, kPellMmdPhyXs = 4, kPellMmdAn = 7;
constexpr uint32_t kPellHeartbeat = 0xD7EE, kPellFwReady = 0xD7FD, kPellLinkStatus = 0x21;
constexpr uint32_t kPellLoopbackReg = 0xC000;
constexpr uint16_t kPellLoopbackBit = 1u << 14;

// Port 1 uses numbers 32 higher: MMD 3 stays 3 on port 0 and becomes 35 on port 1. In
// PellMdioFrame the extra 32 lands on bit 23, the lowest bit of the PHY address (35 << 18 is
// 0x8C0000), so with an even PhyAddress the port term selects the next address up.
uint32_t PellMmd(const KopPellFamilyState* state, uint32_t mmd) { return 32u * state->Port + mmd; }

// The top nibble of base holds the start and opcode bits, the address begins at bit 23, the
// register or MMD at bit 18, and the data fills the low 16 bits. Base 0x60020000 with address 1
// and field 4 gives 0x60920000. Only the data is masked, so an address above 31 would run into the
// opcode bits.
uint32_t PellMdioFrame(uint32_t base, uint32_t address, uint32_t field, uint32_t data) {
    return base | address << 23 | field << 18 | (data & 0xFFFF);
}

// Waits for the clause-45 frame just written, with up to 1000 reads 1 us apart, and leaves early
// once bit 0 shows. It runs after each such frame, before the MDIO register is used again.
uint32_t _KopPellCheckPhyInterruptStatus(KOP_ADAPTER_HANDLE handle) {
    uint32_t value = 0;
    for (uint32_t i = 0; i < kPellMdioPolls; ++i) {
        value = _KopPellReadIndexed(handle, KOP_PELL_MDIO_DONE);
        if ((value & kPellMdioDoneBit) != 0) {
            // Acknowledges the completion by writing the done bit back; the next frame's wait
            // looks at the same bit, and a stale one would end it early.
            _KopPellWriteIndexed(handle, KOP_PELL_MDIO_DONE, kPellMdioDoneBit);
            break;
        }
        KopDelayMicroseconds(1);
    }
    if (value != 0) return KOP_SUCCESS;
    KopDebugPrint(KOP_DEBUG_PHY_READS | KOP_DEBUG_PHY_WRITES, "PHY Not Responding, interrupt Status = 0x%X.\n", value);
    return KOP_TIMEOUT_ERROR;
}

// Clause 22 needs one frame only: 0x6 on top is start 01 with opcode 10, a read. A fixed 3 ms
// pause takes the place of polling, and the result is then in the low 16 bits of the same
// register.
uint16_t _KopPellReadPhyRegisterClause22(KOP_ADAPTER_HANDLE handle, uint32_t address, uint32_t reg) {
    _KopPellWriteIndexed(handle, KOP_PELL_MDIO, PellMdioFrame(0x60020000, address, reg, 0));
    KopDelayMilliseconds(3);
    return static_cast<uint16_t>(_KopPellReadIndexed(handle, KOP_PELL_MDIO));
}

// The top nibble 0x5 is start 01 with opcode 01, a write. Nothing is polled, so there is no status
// to return.
void _KopPellWritePhyRegisterClause22(KOP_ADAPTER_HANDLE handle, uint32_t address, uint32_t reg, uint16_t value) {
    _KopPellWriteIndexed(handle, KOP_PELL_MDIO, PellMdioFrame(0x50020000, address, reg, value));
    KopDelayMilliseconds(3);
}

// Clause 45 takes two frames: opcode 00 sets the register address inside the MMD, then opcode 11
// reads from it. No other frame may come between them, or the read would use the wrong address.
// The value is stored whatever the status says.
uint32_t _KopPellReadPhyRegisterClause45(KOP_ADAPTER_HANDLE handle, uint32_t address, uint32_t mmd, uint32_t reg,
                                         uint16_t* value) {
    _KopPellWriteIndexed(handle, KOP_PELL_MDIO, PellMdioFrame(0x00020000, address, mmd, reg));
    uint32_t status = _KopPellCheckPhyInterruptStatus(handle);
    _KopPellWriteIndexed(handle, KOP_PELL_MDIO, PellMdioFrame(0x30020000, address, mmd, 0));
    status = _KopPellCheckPhyInterruptStatus(handle);
    *value = static_cast<uint16_t>(_KopPellReadIndexed(handle, KOP_PELL_MDIO));
    return status;
}

// Uses the same address frame as the read, followed by opcode 01 with the data. The returned
// status is that of the data frame.
uint32_t _KopPellWritePhyRegisterClause45(KOP_ADAPTER_HANDLE handle, uint32_t address, uint32_t mmd, uint32_t reg,
                                          uint16_t value) {
    _KopPellWriteIndexed(handle, KOP_PELL_MDIO, PellMdioFrame(0x00020000, address, mmd, reg));
    static_cast<void>(_KopPellCheckPhyInterruptStatus(handle));
    _KopPellWriteIndexed(handle, KOP_PELL_MDIO, PellMdioFrame(0x10020000, address, mmd, value));
    return _KopPellCheckPhyInterruptStatus(handle);
}

// The zero start value is what the caller sees when the read fails before storing anything.
uint16_t PellPhyRead(KOP_ADAPTER_HANDLE handle, uint32_t mmd, uint32_t reg) {
    uint16_t value = 0;
    static_cast<void>(KopReadPhyRegister16Ex(handle, mmd, reg, &value));
    return value;
}

void PellPhyWrite(KOP_ADAPTER_HANDLE handle, uint32_t mmd, uint32_t reg, uint16_t value) {
    static_cast<void>(KopWritePhyRegister16Ex(handle, mmd, reg, value));
}

// The 22 variants take no MMD and serve the 1G set-up, whose PHY type 2 is marked for clause-22
// access.
uint16_t PellPhyRead22(KOP_ADAPTER_HANDLE handle, uint32_t reg) {
    uint16_t value = 0;
    static_cast<void>(KopReadPhyRegister16(handle, reg, &value));
    return value;
}

void PellPhyWrite22(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint16_t value) {
    static_cast<void>(KopWritePhyRegister16(handle, reg, value));
}

// Running firmware keeps changing the heartbeat register, so two samples 10 ms apart must differ.
// Two failed reads both give 0, compare equal and count as no heartbeat.
bool _KopPellCheckPhyFwHeartbeat(KOP_ADAPTER_HANDLE handle) {
    const KopPellFamilyState* state = _KopPellGetFamilyState(handle);
    const uint16_t first = PellPhyRead(handle, PellMmd(state, kPellMmdPcs), kPellHeartbeat);
    KopDelayMilliseconds(10);
    const uint16_t second = PellPhyRead(handle, PellMmd(state, kPellMmdPcs), kPellHeartbeat);
    if (first == second) return false;
    KopDebugPrint(KOP_DEBUG_INITIALIZATION, "HeartBeat found\n");
    return true;
}

// Sets up the type 2 PHY for both _KopPellInitializePhy and _KopPellResetPhy. The order matters:
// the PHY reset must have finished before the control, advertisement and gigabit registers are
// changed.
uint32_t _KopPell1gbPhyFw(KOP_ADAPTER_HANDLE handle) {
    const KopPellFamilyState* state = _KopPellGetFamilyState(handle);
    const uint32_t config = KOP_PELL_MAC_CONFIG + KOP_PELL_PORT_STRIDE * state->Port;
    // Replaces the three-bit field at bits 2 to 4 with 1 and keeps the rest of this port's
    // configuration.
    _KopPellWriteIndexed(handle, config, (_KopPellReadIndexed(handle, config) & ~0x1Cu) | 4);
    static_cast<void>(PellPhyRead22(handle, 1));
    PellPhyWrite22(handle, 23, 0xB000);
    PellPhyWrite22(handle, 0, 0x8000);
    uint16_t control = 0x8000;
    // Bit 15 of register 0 clears itself when the reset is over. Each clause-22 read already waits
    // 3 ms, so 100 tries come to about 300 ms without a delay in the loop.
    for (uint32_t i = 0; i < 100 && (control & 0x8000) != 0; ++i) control = PellPhyRead22(handle, 0);
    if ((control & 0x8000) != 0) return KOP_TIMEOUT_ERROR;
    // Clears loopback (bit 14) and sets auto-negotiation, full duplex and the upper speed bit (12,
    // 8 and 6). A control value of 0x4000 becomes 0x1140.
    PellPhyWrite22(handle, 0, static_cast<uint16_t>((control & 0xAEBF) | 0x1140));
    for (uint32_t reg : {0u, 23u, 30u}) static_cast<void>(PellPhyRead22(handle, reg));
    static_cast<void>(PellPhyRead22(handle, 25));
    PellPhyWrite22(handle, 25, 0xFFEE);
    static_cast<void>(PellPhyRead22(handle, 25));
    const uint16_t advertise = PellPhyRead22(handle, 4);
    // The mask drops the 10 and 100 Mbit abilities in bits 5 to 9, so they are no longer
    // advertised.
    PellPhyWrite22(handle, 4, static_cast<uint16_t>((advertise & 0x3C1F) | 0xC000));
    static_cast<void>(PellPhyRead22(handle, 4));
    const uint16_t gigabit = PellPhyRead22(handle, 9);
    // Bit 8 of register 9 advertises 1000BASE-T half duplex; the other bits stay as read.
    PellPhyWrite22(handle, 9, static_cast<uint16_t>(gigabit & 0xFEFF));
    static_cast<void>(PellPhyRead22(handle, 9));
    return KOP_SUCCESS;
}

// One register write of a start-up sequence. Mmd holds the bare device number, and the code that
// runs the steps decides whether the port term is added.
struct PellPhyStep {
    uint32_t Mmd;
    uint32_t Reg;
    uint16_t Value;
};

// Writes the steps strictly in array order and adds the port term to each MMD. Write failures are
// not seen here; the callers detect them by the missing heartbeat.
void PellRunSteps(KOP_ADAPTER_HANDLE handle, std::span<const PellPhyStep> steps) {
    const KopPellFamilyState* state = _KopPellGetFamilyState(handle);
    for (const PellPhyStep& step : steps) PellPhyWrite(handle, PellMmd(state, step.Mmd), step.Reg, step.Value);
}

bool PellType4Or8(const KopPellFamilyState* state) { return state->PhyType == 4 || state->PhyType == 8; }

// Starts the firmware of PHY types 3, 4 and 8. The sequence begins with a reset of MMD 1 and ends
// with 2 in 0xC300, which was set to 0 near the start. Three values depend on the type, so the
// array is built on each call: 0xC302, for instance, gets 12 for types 4 and 8 and 4 for type 3.
uint32_t _KopPell10gbPhyFw(KOP_ADAPTER_HANDLE handle) {
    const KopPellFamilyState* state = _KopPellGetFamilyState(handle);
    const bool t48 = PellType4Or8(state);
    const PellPhyStep steps[] = {
        {kPellMmdPma, 0x0000, 0x8000},
        {kPellMmdPma, 0xC300, 0},
        {kPellMmdPma, 0xC316, 10},
        {kPellMmdPma, 0xC318, 0x52},
        {kPellMmdPma, 0xC302, static_cast<uint16_t>(t48 ? 12 : 4)},
        {kPellMmdPma, 0xC319, static_cast<uint16_t>(t48 ? 8 : 0x38)},
        {kPellMmdPcs, 0x27, static_cast<uint16_t>(t48 ? 1 : 19)},
        {kPellMmdPma, 0xC31A, 0x98},
        {kPellMmdPcs, 0x26, 0xE00},
        {kPellMmdPma, 0xD006, 7},
        {kPellMmdPma, 0xD007, 10},
        {kPellMmdPma, 0xD008, 9},
        {kPellMmdPcs, 0x28, 0xA528},
        {kPellMmdPma, 0xC300, 2},
    };
    PellRunSteps(handle, steps);
    KopDelayMilliseconds(690);
    // Each round costs about 11 ms, as the heartbeat check itself waits 10 ms. With the 690 ms
    // above, a dead PHY is given up after roughly 800 ms.
    for (uint32_t i = 0; i < 10; ++i) {
        KopDelayMilliseconds(1);
        if (_KopPellCheckPhyFwHeartbeat(handle)) return KOP_SUCCESS;
    }
    return KOP_ADAPTER_INITIALIZATION_FAILED;
}

// Has its own sequence because register 0x26 depends on the loopback request: 0xE03 with it, 0xE00
// without. The request must therefore be set before the reset runs. The 0xD006 to 0xD008 registers
// are written twice, the second time after 0xC300 has received 2, so the two sets must not be
// merged.
uint32_t PellResetType9(KOP_ADAPTER_HANDLE handle) {
    const KopPellFamilyState* state = _KopPellGetFamilyState(handle);
    const PellPhyStep steps[] = {
        {kPellMmdPma, 0x0000, 0x8000},
        {kPellMmdPma, 0xC300, 0},
        {kPellMmdPma, 0xC302, 12},
        {kPellMmdPma, 0xC316, 10},
        {kPellMmdPma, 0xC318, 0x52},
        {kPellMmdPma, 0xC31A, 0x80},
        {kPellMmdPcs, 0x26, static_cast<uint16_t>(state->PhyLoopbackRequested != 0 ? 0xE03 : 0xE00)},
        {kPellMmdPma, 0xC319, 0x10},
        {kPellMmdPcs, 0x27, 0x13},
        {kPellMmdPma, 0xD006, 7},
        {kPellMmdPma, 0xD007, 10},
        {kPellMmdPma, 0xD008, 9},
        {kPellMmdPcs, 0x28, 0xA528},
        {kPellMmdPcs, 0x22, 0x406D},
        {kPellMmdPcs, 0x23, 0x20},
        {kPellMmdPma, 0xC300, 2},
        {kPellMmdPma, 0xD006, 11},
        {kPellMmdPma, 0xD007, 3},
        {kPellMmdPma, 0xD008, 4},
    };
    PellRunSteps(handle, steps);
    KopDelayMilliseconds(10);
    // The first check comes without an extra wait and the ten others after 100 ms each, which with
    // the 10 ms inside each check makes a little over 1.1 seconds at worst.
    for (uint32_t check = 0; check < 11; ++check) {
        if (check != 0) KopDelayMilliseconds(100);
        if (_KopPellCheckPhyFwHeartbeat(handle)) return KOP_SUCCESS;
    }
    KopDelayMilliseconds(100);
    return KOP_ADAPTER_INITIALIZATION_FAILED;
}

uint32_t PellResetFirmwarePhy(KOP_ADAPTER_HANDLE handle) {
    // Firmware that is already beating is left running, so the long start sequence is skipped on a
    // repeated reset.
    if (!_KopPellCheckPhyFwHeartbeat(handle)) {
        const uint32_t status = _KopPell10gbPhyFw(handle);
        if (status != KOP_SUCCESS) return status;
    }
    // Readiness: MMD 3 without the port term.
    bool ready = false;
    // Waits up to about 6 seconds, 600 rounds of 10 ms, for a value of at least 0x30: 0x10 keeps
    // waiting, 0x30 ends the loop.
    for (uint32_t i = 0; i < 600 && !ready; ++i) {
        const uint16_t value = PellPhyRead(handle, kPellMmdPcs, kPellFwReady);
        // A zero on the very first read triggers two writes to 0xE854, 0xC0 and then 0x40. Later
        // zeros just wait, so this happens at most once per call.
        if (i == 0 && value == 0) {
            PellPhyWrite(handle, kPellMmdPcs, 0xE854, 0xC0);
            PellPhyWrite(handle, kPellMmdPcs, 0xE854, 0x40);
        } else if (value >= 0x30) {
            ready = true;
        } else {
            KopDelayMilliseconds(10);
        }
    }
    if (!ready) return KOP_ADAPTER_INITIALIZATION_FAILED;
    const PellPhyStep steps[] = {
        {kPellMmdPma, 0xD003, 0}, {kPellMmdPma, 0xF00D, 0xFE}, {kPellMmdPma, 0xF00E, 0x32},
        {kPellMmdPma, 0xF00F, 2}, {kPellMmdPma, 0xC314, 0x63},
    };
    // Written directly and not with PellRunSteps, which would add the port term to these MMD
    // numbers.
    for (const PellPhyStep& step : steps) PellPhyWrite(handle, step.Mmd, step.Reg, step.Value);
    return KOP_SUCCESS;
}

// The link condition of the port's registers: the PHY firmware's for a 10G PHY, the MAC's link
// registers otherwise.
bool PellLinkUp(KOP_ADAPTER_HANDLE handle, const KopPellFamilyState* state) {
    // Both conditions are needed: the firmware must report exactly 0x70, a stricter test than the
    // 0x30 that ends the reset wait, and bit 15 of the status register must be set. The second
    // register is read only if the first matches.
    if (state->Phy10G != 0) {
        return PellPhyRead(handle, PellMmd(state, kPellMmdPcs), kPellFwReady) == 0x70 &&
               (PellPhyRead(handle, PellMmd(state, kPellMmdPcs), kPellLinkStatus) & 0x8000) != 0;
    }
    const bool port1 = state->Port != 0;
    const uint32_t b = _KopPellReadIndexed(handle, port1 ? 0x2A0C : KOP_PELL_LINK_B);
    const uint32_t a = _KopPellReadIndexed(handle, port1 ? 0x2A00 : KOP_PELL_LINK_A);
    // All twelve tested bits must be set. An a of 0x0F0F1234 passes, while 0x0F0E0000 fails for
    // one missing bit.
    return (b & 0xF) == 0xF && (a & 0x0F0F0000) == 0x0F0F0000;
}

// Types without a known medium give 0xFFFF, type 2 among them.
uint32_t PellMediaType(uint32_t type) {
    if (type == 1) return 3;
    if (type == 4 || type == 8) return 1;
    return 0xFFFF;
}

}  // namespace

// Reads two bytes for the port out of EEPROM section 2, the PHY type and the MDIO address. The
// returned status is that of the address read.
uint32_t _KopPellIdentifyPhy(KOP_ADAPTER_HANDLE handle) {
    KopPellFamilyState* state = _KopPellGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    // A nonzero type marks the work as done, which makes repeated calls cheap. While the type is
    // still 0, each call reads the EEPROM again.
    if (state->PhyType != 0) return KOP_SUCCESS;
    KopDebugPrint(KOP_DEBUG_INITIALIZATION, "Entering Function _KopPellIdentifyPhy.\n");
    const uint16_t s2 = _KopPellGetEepromSectionStartOffset(handle, 2);
    uint32_t type_word = s2, address_word = s2;
    bool high = false;
    // Two ports share a word, the even port in the high byte. With 0x0804 in the type word, port 0
    // gets type 8 and port 1 type 4, both from word s2 + 12.
    if (state->Port < 4) {
        type_word = s2 + 12u + state->Port / 2u;
        address_word = s2 + 56u + state->Port / 2u;
        high = state->Port % 2 == 0;
    }
    uint16_t word = 0;
    if (KopReadEeprom16(handle, type_word, &word) == KOP_SUCCESS) {
        uint32_t type = high ? word >> 8 : word & 0xFF;
        // Taken from the raw byte before it is capped at 10, though the result is the same: each
        // value from 8 up counts as 10G.
        state->Phy10G = (type == 4 || type >= 8) ? 1 : 0;
        if (type > 10) type = 10;
        state->Clause22Phy = (type == 2 || type == 5) ? 1 : 0;
        state->PhyType = type;
        KopDebugPrint(KOP_DEBUG_INITIALIZATION, "_KopPellIdentifyPhy: Phy identified as PHY TYPE %d.\n", type);
    }
    const uint32_t status = KopReadEeprom16(handle, address_word, &word);
    if (status == KOP_SUCCESS) {
        state->PhyAddress = high ? word >> 8 : word & 0xFF;
        KopDebugPrint(KOP_DEBUG_INITIALIZATION, "_KopPellIdentifyPhy: Phy address set to %d.\n", state->PhyAddress);
    }
    return status;
}

// All register reads of the module's PHY end here. The PHY is identified on first use, since the
// address and the clause are not known before.
uint32_t _KopPellReadPhyRegister16Ex(KOP_ADAPTER_HANDLE handle, uint32_t mmd, uint32_t reg, uint16_t* value) {
    KopPellFamilyState* state = _KopPellGetFamilyState(handle);
    if (state == nullptr || value == nullptr) return KOP_INVALID_PARAMETER;
    if (state->PhyType == 0) {
        const uint32_t status = _KopPellIdentifyPhy(handle);
        if (status != KOP_SUCCESS) return status;
    }
    // A clause-22 PHY has 32 registers and no MMDs, so mmd is ignored and reg is cut to five bits:
    // 0xD7EE would read register 14.
    if (state->Clause22Phy != 0) {
        *value = _KopPellReadPhyRegisterClause22(handle, state->PhyAddress, reg & 0x1F);
        return KOP_SUCCESS;
    }
    return _KopPellReadPhyRegisterClause45(handle, state->PhyAddress, mmd, reg, value);
}

// Chooses the clause as the read does, so both directions reach the same register for the same
// arguments. The clause-22 path has no completion status and reports success.
uint32_t _KopPellWritePhyRegister16Ex(KOP_ADAPTER_HANDLE handle, uint32_t mmd, uint32_t reg, uint16_t value) {
    KopPellFamilyState* state = _KopPellGetFamilyState(handle);
    if (state == nullptr) return KOP_INVALID_PARAMETER;
    if (state->PhyType == 0) static_cast<void>(_KopPellIdentifyPhy(handle));
    if (state->Clause22Phy != 0) {
        _KopPellWritePhyRegisterClause22(handle, state->PhyAddress, reg & 0x1F, value);
        return KOP_SUCCESS;
    }
    return _KopPellWritePhyRegisterClause45(handle, state->PhyAddress, mmd, reg, value);
}

// Plain 16-bit access goes to MMD 1 without the port term; on a clause-22 PHY the MMD plays no
// part.
uint32_t _KopPellReadPhyRegister16(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint16_t* value) {
    KopPellFamilyState* state = _KopPellGetFamilyState(handle);
    if (state == nullptr || value == nullptr) return KOP_INVALID_PARAMETER;
    if (state->PhyType == 0) static_cast<void>(_KopPellIdentifyPhy(handle));
    return _KopPellReadPhyRegister16Ex(handle, kPellMmdPma, reg, value);
}

uint32_t _KopPellWritePhyRegister16(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint16_t value) {
    return _KopPellWritePhyRegister16Ex(handle, kPellMmdPma, reg, value);
}

// The ID is read once and then served from the state. Other PHY types skip the read and get
// whatever PhyId holds, still with success.
uint32_t _KopPellGetPhyId(KOP_ADAPTER_HANDLE handle, uint32_t* phy_id) {
    KopPellFamilyState* state = _KopPellGetFamilyState(KopGetAdapterStructure(handle));
    if (state == nullptr || phy_id == nullptr) return KOP_INVALID_PARAMETER;
    static_cast<void>(_KopPellIdentifyPhy(handle));
    if (state->PhyId == 0 && state->PhyType >= 4 && state->PhyType <= 9) {
        const uint16_t high = PellPhyRead(handle, kPellMmdPma, 2);
        const uint16_t low = PellPhyRead(handle, kPellMmdPma, 3);
        // The low four bits of register 3 are the revision and are kept apart: 0x1234 and 0x5678
        // give ID 0x12345670 and revision 8.
        state->PhyId = uint32_t{high} << 16 | (low & 0xFFF0u);
        state->PhyRevision = low & 0xFu;
    }
    *phy_id = state->PhyId;
    return KOP_SUCCESS;
}

// Does not identify the PHY, so the address is meaningful only after _KopPellIdentifyPhy has run.
uint32_t _KopPellGetPhyAddress(KOP_ADAPTER_HANDLE handle) {
    const KopPellFamilyState* state = _KopPellGetFamilyState(handle);
    return state == nullptr ? 0xFFFFFFFF : state->PhyAddress;
}

uint32_t _KopPellInitializePhy(KOP_ADAPTER_HANDLE handle) {
    KopDebugPrint(KOP_DEBUG_INITIALIZATION, "Entering Function _KopPellInitializePhy.\n");
    KopPellFamilyState* state = _KopPellGetFamilyState(handle);
    static_cast<void>(_KopPellIdentifyPhy(handle));
    if (state->PhyType >= 4 && state->PhyType <= 9) {
        const uint32_t value = _KopPellReadIndexed(handle, KOP_PELL_MAC_CONFIG);
        // Sets bits 0, 2 and 4, clears bit 3 and keeps bit 1 and everything above bit 4: 0x1E
        // becomes 0x17.
        _KopPellWriteIndexed(handle, KOP_PELL_MAC_CONFIG, (value & ~0x1Du) | 0x15);
    } else if (state->PhyType == 2) {
        return _KopPell1gbPhyFw(handle);
    }
    return KOP_SUCCESS;
}

// Relies on an earlier identification and on a valid family state. With the type still 0, as with
// types 1, 5, 6, 7 and 10, nothing is done and success is returned.
uint32_t _KopPellResetPhy(KOP_ADAPTER_HANDLE handle) {
    KopDebugPrint(KOP_DEBUG_RESET, "Entering Function _KopPellResetPhy.\n");
    const KopPellFamilyState* state = _KopPellGetFamilyState(handle);
    switch (state->PhyType) {
        case 2:
            return _KopPell1gbPhyFw(handle);
        case 3:
        case 4:
        case 8:
            return PellResetFirmwarePhy(handle);
        case 9:
            return PellResetType9(handle);
        default:
            return KOP_SUCCESS;
    }
}

// 0x80 is the same code that _KopPellGetLinkState reports as a speed. _KopPellResetLink checks
// requests against it, so a type with 0 here has no supported speed.
uint32_t _KopPellGetLinkCapabilities(KOP_ADAPTER_HANDLE handle, uint32_t* capabilities) {
    const KopPellFamilyState* state = _KopPellGetFamilyState(handle);
    if (state == nullptr || capabilities == nullptr) return KOP_INVALID_PARAMETER;
    const uint32_t type = state->PhyType;
    *capabilities = (type == 1 || (type >= 4 && type <= 9)) ? 0x80 : 0;
    return KOP_SUCCESS;
}

// Returns the settings last stored in the handle, not what the hardware is doing; both pointers
// must be valid.
uint32_t _KopPellGetLinkSettings(KOP_ADAPTER_HANDLE handle, KOP_LINK_SETTINGS* settings) {
    std::memcpy(settings, &handle->LinkSettings, sizeof(*settings));
    return KOP_SUCCESS;
}

uint32_t _KopPellGetLinkState(KOP_ADAPTER_HANDLE handle, KOP_LINK_STATE* link) {
    const KopPellFamilyState* state = _KopPellGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    // Loopback is determined before the link test, so it is reported even when there is no link.
    // The other fields are written only once the link is up.
    link->LoopbackMode = 0;
    if (state->Phy10G != 0) {
        if ((PellPhyRead(handle, kPellMmdPhyXs, kPellLoopbackReg) & kPellLoopbackBit) != 0) link->LoopbackMode = 2;
    } else if (state->PhyType == 1 && state->LoopbackState == 4) {
        link->LoopbackMode = 4;
    }
    if (!PellLinkUp(handle, state)) return KOP_ADAPTER_HAS_NO_LINK;
    if (state->Phy10G != 0) {
        const uint16_t speed = PellPhyRead(handle, PellMmd(state, kPellMmdAn), 0x30);
        // Only exact values count: 0x09 and 0x19 give 0x80, 3 gives 0x20, and anything else leaves
        // the speed at 0 although the link is up.
        link->LinkSpeedDuplex = (speed == 0x09 || speed == 0x19) ? 0x80u : speed == 3 ? 0x20u : 0u;
        // This query can also act on the hardware: with bit 15 set it writes the reset control and
        // blocks for 500 ms. The two masks share 0x0D and differ in one bit, 0x20 for port 1 and
        // 0x10 for port 0.
        if ((_KopPellReadIndexed(handle, KOP_PELL_MAC_STATUS + KOP_PELL_PORT_STRIDE * state->Port) & 0x8000) != 0) {
            const uint32_t control = _KopPellReadMac(handle, KOP_PELL_RESET_CONTROL);
            _KopPellWriteMac(handle, KOP_PELL_RESET_CONTROL, control | (state->Port != 0 ? 0x2Du : 0x1Du));
            KopDelayMilliseconds(500);
        }
    } else {
        link->LinkSpeedDuplex = 0x80;
    }
    link->LinkEstablished = 1;
    link->MediaPresent = 1;
    link->MediaType = PellMediaType(state->PhyType);
    return KOP_SUCCESS;
}

// Each port keeps the last state it reported: one port's change is not the other's.
bool _KopPellHasLinkChanged(KOP_ADAPTER_HANDLE handle) {
    KopPellFamilyState* state = _KopPellGetFamilyState(handle);
    if (state == nullptr) return false;
    const uint8_t up = PellLinkUp(handle, state) ? 1 : 0;
    if (up == state->LastLinkState) return false;
    // Storing the new state means a change is reported once; a second caller polling the same port
    // would miss it.
    state->LastLinkState = up;
    return true;
}

// Applies the requested mode and records it in LoopbackState. An unusable mode is written back as
// 0 into the caller's settings, so the argument is also an output.
void _KopPellSetLoopbackMode(KOP_ADAPTER_HANDLE handle, KOP_LINK_SETTINGS* settings) {
    KopPellFamilyState* state = _KopPellGetFamilyState(handle);
    KopDebugPrint(KOP_DEBUG_LINK_RESET, "Entering function _KopPellSetLoopbackMode.\n");
    const uint32_t mode = settings->LoopbackMode;
    const uint32_t xs = PellMmd(state, kPellMmdPhyXs);
    if (mode == 2 || mode == 3) {
        KopDebugPrint(KOP_DEBUG_LINK_RESET, "Setting PHY loopback mode.\n");
        if (state->Phy10G == 0) return;
        if (state->PhyType == 9) {
            // The flags must be set before the adapter reset, as the type 9 sequence picks its
            // 0x26 value from the request. LoopbackResetDone keeps a repeated call from resetting
            // the adapter again.
            state->PhyLoopbackRequested = 1;
            if (state->LoopbackResetDone == 0) {
                state->LoopbackResetDone = 1;
                state->PhyResetNeeded = 1;
                static_cast<void>(_KopPellResetAdapter(handle));
                KopDelayMilliseconds(10);
            }
        }
        PellPhyWrite(handle, xs, kPellLoopbackReg,
                     static_cast<uint16_t>(PellPhyRead(handle, xs, kPellLoopbackReg) | kPellLoopbackBit));
        KopDelayMilliseconds(10);
        state->LoopbackState = 2;
        return;
    }
    // Nothing is written to the hardware here; _KopPellGetLinkState later reports mode 4 from
    // LoopbackState. For other PHY types mode 4 falls through to the invalid case.
    if (mode == 4 && state->PhyType == 1) {
        state->LoopbackState = 4;
        return;
    }
    if (mode == 0) {
        KopDebugPrint(KOP_DEBUG_LINK_RESET, "Ensuring loopback mode is not set.\n");
        if (state->Phy10G != 0) {
            // Only a type 9 PHY that was reset for loopback needs a second reset to leave it. The
            // request is withdrawn first, so that the sequence uses 0xE00 again.
            if (state->PhyType == 9 && state->LoopbackResetDone != 0) {
                state->PhyLoopbackRequested = 0;
                state->PhyResetNeeded = 1;
                static_cast<void>(_KopPellResetAdapter(handle));
                state->LoopbackResetDone = 0;
                KopDelayMilliseconds(10);
            }
            const uint16_t value = PellPhyRead(handle, xs, kPellLoopbackReg);
            if ((value & kPellLoopbackBit) != 0)
                PellPhyWrite(handle, xs, kPellLoopbackReg, static_cast<uint16_t>(value & ~kPellLoopbackBit));
            KopDelayMilliseconds(10);
        }
        state->LoopbackState = 0;
        return;
    }
    KopDebugPrint(KOP_DEBUG_LINK_RESET, "Invalid Loopback Mode %x specified - not setting loopback.\n", mode);
    state->LoopbackState = 0;
    settings->LoopbackMode = 0;
}

// Stores the settings, applies the loopback mode and optionally reports the link. A null settings
// pointer means that the stored settings are applied again.
uint32_t _KopPellResetLink(KOP_ADAPTER_HANDLE handle, KOP_LINK_SETTINGS* settings, KOP_LINK_STATE* link) {
    KopDebugPrint(KOP_DEBUG_LINK_RESET | KOP_DEBUG_SDK_FUNCTION, "Entering KopPellResetLink ....\n");
    KOP_LINK_SETTINGS local{};
    if (settings != nullptr) {
        handle->LinkSettings = *settings;
        KopDebugPrint(KOP_DEBUG_LINK_RESET, "KopPellResetLink - New specified settings:\n");
        KopDebugPrint(KOP_DEBUG_LINK_RESET, " AutoNegEnabled               = %d\n", settings->AutoNegEnabled);
        KopDebugPrint(KOP_DEBUG_LINK_RESET, " AutoNegAdvertisedFlowControl = 0x%X\n",
                      settings->AutoNegAdvertisedFlowControl);
        KopDebugPrint(KOP_DEBUG_LINK_RESET, " AutoNegAdvertisedSpeedDuplex = 0x%X\n",
                      settings->AutoNegAdvertisedSpeedDuplex);
        KopDebugPrint(KOP_DEBUG_LINK_RESET, " ForcedSpeedDuplex            = 0x%X\n", settings->ForcedSpeedDuplex);
        KopDebugPrint(KOP_DEBUG_LINK_RESET, " LoopbackMode                 = 0x%X\n", settings->LoopbackMode);
    } else {
        static_cast<void>(KopGetLinkSettings(handle, &local));
        settings = &local;
    }
    bool unsupported = false;
    if (settings->LoopbackMode == 0) {
        KopDebugPrint(KOP_DEBUG_LINK_RESET, "KOP_LOOPBACK_MODE_NONE is set\n");
        uint32_t caps = 0;
        static_cast<void>(KopGetLinkCapabilities(handle, &caps));
        if (settings->AutoNegEnabled != 0) {
            KopDebugPrint(KOP_DEBUG_LINK_RESET, "Autoneg link reset\n");
            // Every advertised speed must be supported: with capabilities of 0x80, advertising
            // 0xA0 leaves 0x20 and is refused. The forced case needs only one common bit, so 0xA0
            // would pass there.
            unsupported = (settings->AutoNegAdvertisedSpeedDuplex & ~caps) != 0;
        } else if ((settings->ForcedSpeedDuplex & caps) != 0) {
            KopDebugPrint(KOP_DEBUG_LINK_RESET, "Forced link reset\n");
        } else {
            KopDebugPrint(KOP_DEBUG_LINK_RESET, "Forcing an unsupported speed\n");
            unsupported = true;
        }
    }
    handle->LinkSettings = *settings;
    _KopPellSetLoopbackMode(handle, settings);
    // Copies the mode back because _KopPellSetLoopbackMode may have replaced an invalid one with
    // 0.
    handle->LinkSettings.LoopbackMode = settings->LoopbackMode;
    // A missing link is no failure of the reset, so this status is dropped.
    if (link != nullptr) static_cast<void>(KopGetLinkState(handle, link));
    KopDelayMilliseconds(10);
    // An unsupported speed is reported only at the end; the settings have been stored and the
    // loopback mode handled by then.
    return unsupported ? KOP_INVALID_PARAMETER : KOP_SUCCESS;
}
