/*
 * Models one port of a two-port controller per PCI function, with the state behind both ports in a
 * shared EmuPellController. A register access enters through ReadRegister or WriteRegister, is
 * widened to a dword and goes through a row table to a hook or to storage; the DATA rows pass it
 * on to a second table over the shared indexed space. The first function to arrive builds the
 * EEPROM, flash and PHYs, opens the store and sets the indexed reset values, while a later one
 * just attaches. Frames leave through SendFrame and arrive through Received, which also keep the
 * port's counters.
 */
#include "devices/pell/pellmodel.h"

#include <algorithm>
#include <cstring>

#include "devices/emuring.h"
#include "emupci.h"
#include "emuwire.h"
#include "kopdeviceids.h"

namespace emu {

namespace {

using namespace pellreg;

constexpr uint64_t kPellDefaultMac = 0x7A4F5E000000ULL;
constexpr uint32_t kPellFlashBytes = 0x100000;
constexpr uint16_t kPellWord0 = 0x0085;
constexpr uint16_t kPellHeaders[5] = {0x0102, 0x0108, 0x0002, 0x0002, 0x0001};
constexpr uint16_t kPellSignatureWords[5] = {0x5746, 0x5753, 0x414D, 0x4F52, 0x464E};
constexpr uint8_t kPellFlashHeader[8] = {0x5A, 0xA5, 0x01, 0x00, 0x4C, 0x45, 0x50, 0x4C};

// ---- the EEPROM image ----

std::array<uint16_t, 5> PellSectionStarts() {
    std::array<uint16_t, 5> s{};
    // Bits 0-6 of word 0 are a length that bit 7 doubles, in units of four words: 0x0085 gives 5,
    // doubled to 10, so the first section starts at 10 * 4 + 1 = 41.
    s[0] = static_cast<uint16_t>(((kPellWord0 & 0x7F) << ((kPellWord0 >> 7) & 1)) * 4 + 1);
    uint32_t sum = 0;
    for (int k = 1; k < 4; ++k) {
        const uint32_t four_l = 4u * (kPellHeaders[k - 1] & 0xFF);
        sum += four_l;
        // A header's low byte times four is a block size in words, and its high byte counts the
        // blocks beyond the first. 0x0102 takes 2 * 8 = 16 words (next start 57), 0x0108 takes 2 *
        // 32 = 64 (121) and 0x0002 takes 8 (129).
        s[k] = static_cast<uint16_t>(s[k - 1] + ((kPellHeaders[k - 1] >> 8) + 1u) * four_l);
    }
    // The last section lies one further block of each of the first three sizes (8 + 32 + 8 = 48)
    // and the fourth header's 8 words behind the fourth: 129 + 48 + 8 = 185.
    s[4] = static_cast<uint16_t>(s[3] + sum + 4u * (kPellHeaders[3] & 0xFF));
    return s;
}

void PellBuildEeprom(EmuPellController& c, const EmuFunctionDesc& d) {
    if (d.GetFlag("eeprom_blank", false)) {
        c.Eeprom.fill(0xFFFF);
        return;
    }
    c.Eeprom.fill(0);
    c.Eeprom[0] = kPellWord0;
    const std::array<uint16_t, 5> s = PellSectionStarts();
    for (int k = 0; k < 5; ++k) {
        c.Eeprom[s[k] + 1u] = kPellHeaders[k];
        c.Eeprom[s[k] + 2u] = kPellSignatureWords[k];
    }
    // Bus and device go into the low bytes so that controllers of one segment differ by default:
    // bus 1, device 2 gives 0x7A4F5E000110.
    const uint64_t fallback = kPellDefaultMac + (uint64_t{d.Bus} << 8) + (d.Device << 3);
    const uint64_t mac = d.GetNumber("mac", fallback, 0xFFFFFFFFFFFFULL);
    const uint16_t s2 = s[1];
    // The shifts are 32, 16 and 0, so that address is stored as 0x7A4F, 0x5E00, 0x0110.
    for (uint32_t i = 0; i < 3; ++i) c.Eeprom[s2 + 5u + i] = static_cast<uint16_t>(mac >> (32 - 16 * i));
    const auto type0 = static_cast<uint16_t>(d.GetNumber("phy_type", 4, 12, 1));
    const auto type1 = static_cast<uint16_t>(d.GetNumber("phy_type1", type0, 12, 1));
    c.Eeprom[s2 + 12u] = static_cast<uint16_t>(type0 << 8 | type1);
    c.Eeprom[s2 + 56u] = 0x0001;  // port 0 at address 0, port 1 at address 1
    // This has to follow the other writes to the section: the sum covers its words 0-62, with
    // header, signature, MAC address and PHY words, and wraps at 16 bits.
    uint16_t sum = 0;
    for (uint32_t i = 0; i < 63; ++i) sum = static_cast<uint16_t>(sum + c.Eeprom[s2 + i]);
    c.Eeprom[s2 + 63u] = sum;
}

// ---- the flash chip ----

// One frame as the controller shifts it, a byte at a time: the bytes out, then `in` bytes read back.
uint32_t PellSpiFrame(EmuSpiFlash& chip, std::initializer_list<uint8_t> out, int in = 0) {
    // The whole exchange stays within one chip select, because an SPI flash takes the first byte
    // after select as the opcode and deselect as the end of the command. Reply bytes are clocked
    // in with 0xFF fillers and assembled low byte first; without any the result is 0.
    chip.Select(true);
    for (uint8_t b : out) chip.Exchange(b);
    uint32_t value = 0;
    for (int i = 0; i < in; ++i) value |= uint32_t{chip.Exchange(0xFF)} << (8 * i);
    chip.Select(false);
    return value;
}

void PellFlashCommand(EmuPellModel& f, uint32_t value) {
    EmuPellController& c = f.Controller();
    // Once the knob fires, FlashStuck latches: this command and the later ones never reach the
    // chip, and PellFlashCommandRead reports busy.
    if (c.FlashBusy.Take() >= 0) c.FlashStuck = true;
    if (c.FlashStuck) return;
    EmuSpiFlash& chip = *c.Flash;
    const auto opcode = static_cast<uint8_t>(kFlashOpcode.Get(value));
    const uint32_t address = kFlashAddress.Get(value);
    const auto a2 = static_cast<uint8_t>(address >> 16), a1 = static_cast<uint8_t>(address >> 8),
               a0 = static_cast<uint8_t>(address);
    const uint32_t data = f.Peek(kFlashData);
    switch (opcode) {
        case 0x0B: {  // the controller reads the chip itself: the dword holding the address
            // The address is rounded down to its dword: 0x1236 reads bytes 0x1234-0x1237, with the
            // lowest address in the low byte.
            const uint32_t at = address & ~3u;
            uint32_t dword = 0;
            for (uint32_t i = 0; i < 4; ++i) dword |= uint32_t{chip.HardwareRead(at + i)} << (8 * i);
            f.Poke(kFlashData, dword);
            break;
        }
        case 0x05:
            f.Poke(kFlashData, PellSpiFrame(chip, {0x05}, 1));
            break;
        case 0x06:
        case 0xC7:
            PellSpiFrame(chip, {opcode});
            break;
        case 0x01:
            PellSpiFrame(chip, {0x01, static_cast<uint8_t>(data)});
            break;
        case 0x02:
            // The address goes out high byte first, as SPI flash expects, but the data low byte
            // first, which is the order the 0x0B read puts back together.
            PellSpiFrame(chip, {0x02, a2, a1, a0, static_cast<uint8_t>(data), static_cast<uint8_t>(data >> 8),
                                static_cast<uint8_t>(data >> 16), static_cast<uint8_t>(data >> 24)});
            break;
        case 0xD8:
            PellSpiFrame(chip, {0xD8, a2, a1, a0});
            break;
        default:
            break;
    }
}

// ---- MDIO ----

void PellMdioFrame(EmuPellModel& f, uint32_t value) {
    EmuPellController& c = f.Controller();
    ++c.MdioFrames;
    // A silenced frame returns before the done bit is touched, so a driver polling kMdioDone sees
    // no completion for it.
    if (c.PhySilent.Take() >= 0) {
        c.Indexed.Poke(kMdio, 0xFFFF);
        return;
    }
    EmuMdioFrame frame;
    frame.Clause22 = kMdioStart.Get(value) == 1;
    frame.Operation = kMdioOperation.Get(value);
    frame.Address = kMdioAddress.Get(value);
    frame.Field = kMdioField.Get(value);
    frame.Data = static_cast<uint16_t>(kMdioData.Get(value));
    uint16_t read = 0;
    const EmuMdioBus::Outcome outcome = c.Mdio.Run(0, frame, &read);
    // A read keeps the frame's upper half and replaces bits 0-15 with the answer; with other
    // outcomes the frame is stored as written. The done bit is then set whatever the outcome was.
    c.Indexed.Poke(kMdio, outcome == EmuMdioBus::Outcome::Read ? (value & 0xFFFF0000u) | read : value);
    c.Indexed.Poke(kMdioDone, c.Indexed.Peek(kMdioDone) | 1);
    // The PHY is picked by the frame's address and not by the function that sent it, so the write
    // may have changed either port's loopback and both follow.
    if (outcome == EmuMdioBus::Outcome::Wrote)
        for (EmuPellModel* port : c.Ports)
            if (port != nullptr) port->FollowPhyLoopback();
}

// ---- window rows ----

void PellEepromCommandWritten(EmuPellModel& f, EmuRegAt, uint32_t value) {
    EmuPellController& c = f.Controller();
    if (c.EepromBusy.Take() >= 0) {
        f.Poke(kEepromCommand, value);  // the command bit stays set
        return;
    }
    // A word number past the end transfers nothing but still completes with the command bits
    // cleared. With both bits set the read runs first and overwrites the data register, so the
    // write puts the word's own value back.
    const uint32_t word = kEepromWord.Get(value);
    if (word < c.Eeprom.size()) {
        if ((value & kEepromRead) != 0) f.Poke(kEepromData, c.Eeprom[word]);
        if ((value & kEepromWrite) != 0) {
            const auto data = static_cast<uint16_t>(f.Peek(kEepromData));
            // Writing the value that is already there neither claims the store nor marks it dirty.
            if (c.Eeprom[word] != data) c.Kept->ClaimForWrite();
            if (c.Eeprom[word] != data) c.Kept->Dirty = true;
            c.Eeprom[word] = data;
            c.Kept->Disown();
        }
    }
    f.Poke(kEepromCommand, value & ~(kEepromRead | kEepromWrite));
}

uint32_t PellFlashCommandRead(EmuPellModel& f, EmuRegAt, uint32_t stored) {
    // The low three bits come from the live state and the rest from the last command written.
    const uint32_t bits = f.Controller().FlashStuck ? kFlashBusy | kFlashReady : kFlashReady;
    return (stored & ~0x7u) | bits;
}

void PellFlashCommandWritten(EmuPellModel& f, EmuRegAt, uint32_t value) {
    f.Poke(kFlashCommand, value);
    EmuPellKept& kept = *f.Controller().Kept;
    // Commands that may program, erase or change the chip's status go under the store's lock.
    const auto opcode = static_cast<uint8_t>(kFlashOpcode.Get(value));
    // The list names the opcodes that need no claim, so an unknown opcode takes one too.
    const bool changes = opcode != 0x0B && opcode != 0x05 && opcode != 0x06;
    if (changes) kept.ClaimForWrite();
    // The command has to run between ClaimForWrite and Disown, since it is what changes the chip's
    // contents.
    PellFlashCommand(f, value);
    kept.FlashCommandRan();
    kept.Disown();
}

void PellWqeDoorbellWritten(EmuPellModel& f, EmuRegAt, uint32_t value) { PellQueueDoorbell(f, value); }

uint32_t PellDataRead(EmuPellModel& f, EmuRegAt at, uint32_t) {
    // The access is counted before the index is examined, so MDIO accesses turned away on pair 1
    // count as well.
    ++f.IndexedAccesses[at.Index];
    const uint32_t index = f.Peek(kIndex + kPairStride * at.Index);
    if (index == kMdio && at.Index != 0) return 0;
    return f.ReadIndexed(index);
}

void PellDataWritten(EmuPellModel& f, EmuRegAt at, uint32_t value) {
    ++f.IndexedAccesses[at.Index];
    const uint32_t index = f.Peek(kIndex + kPairStride * at.Index);
    if (index == kMdio && at.Index != 0) return;
    f.WriteIndexed(index, value);
}

// The EEPROM and flash command hooks poke their register themselves, because the value to keep
// depends on how the command went or must be in place before it runs.
constexpr EmuPellRegRow kPellWindowRows[] = {
    {.Name = "EEPROM_COMMAND", .Offset = kEepromCommand, .Flags = kEmuRegHookStores, .Write = PellEepromCommandWritten},
    {.Name = "EEPROM_DATA", .Offset = kEepromData, .Writable = 0xFFFF},
    {.Name = "FLASH_COMMAND",
     .Offset = kFlashCommand,
     .Flags = kEmuRegHookStores,
     .Read = PellFlashCommandRead,
     .Write = PellFlashCommandWritten},
    {.Name = "FLASH_DATA", .Offset = kFlashData},
    {.Name = "RESET_CONTROL", .Offset = kResetControl},
    {.Name = "WQE_DOORBELL", .Offset = kWqeDoorbell, .Flags = kEmuRegHookStores, .Write = PellWqeDoorbellWritten},
    {.Name = "CQ_DOORBELL", .Offset = kCqDoorbell},
    {.Name = "INDEX", .Offset = kIndex, .Count = 2, .Stride = kPairStride},
    {.Name = "DATA",
     .Offset = kData,
     .Count = 2,
     .Stride = kPairStride,
     .Flags = kEmuRegHookStores,
     .Read = PellDataRead,
     .Write = PellDataWritten},
};

// ---- indexed rows ----

uint32_t PellLinkARead(EmuPellModel& f, EmuRegAt at, uint32_t stored) {
    // The row element is the port number, so either function can read both ports' links. A port
    // with no model attached reads as down.
    EmuPellModel* port = f.Controller().Ports[at.Index];
    return port != nullptr && port->LinkUp() ? stored | kLinkAUp : stored & ~kLinkAUp;
}

uint32_t PellLinkBRead(EmuPellModel& f, EmuRegAt at, uint32_t stored) {
    EmuPellModel* port = f.Controller().Ports[at.Index];
    return port != nullptr && port->LinkUp() ? stored | kLinkBUp : stored & ~kLinkBUp;
}

void PellMdioWritten(EmuPellModel& f, EmuRegAt, uint32_t value) { PellMdioFrame(f, value); }

// Any value written ends the 0x80 state. Poke gets past the read-only flag of HW_STATE, and the
// power-on values bring 0x80 back.
void PellHwSetupWritten(EmuPellModel& f, EmuRegAt, uint32_t) { f.Controller().Indexed.Poke(kHwState, 0); }

// The statistics need a row per port because each row is already an array of kStatsCount counters,
// which leaves no second stride for the port.
constexpr EmuPellRegRow kPellIndexedRows[] = {
    {.Name = "HW_STATE", .Offset = kHwState, .Reset = 0x80, .Flags = kEmuRegReadOnly},
    {.Name = "TX_ENABLE", .Offset = kTxEnable, .Count = 2, .Stride = kPortStride, .Writable = 1},
    {.Name = "RX_ENABLE", .Offset = kRxEnable, .Count = 2, .Stride = kPortStride, .Writable = 1},
    {.Name = "MDIO", .Offset = kMdio, .Flags = kEmuRegHookStores, .Write = PellMdioWritten},
    {.Name = "MDIO_DONE", .Offset = kMdioDone, .Writable = 0, .W1c = 1},
    {.Name = "STATS0", .Offset = kStats, .Count = kStatsCount, .Flags = kEmuRegClearOnRead},
    {.Name = "STATS1", .Offset = kStats + kPortStride, .Count = kStatsCount, .Flags = kEmuRegClearOnRead},
    {.Name = "LINK_A", .Offset = kLinkA, .Count = 2, .Stride = kPortStride, .Read = PellLinkARead},
    {.Name = "LINK_B", .Offset = kLinkB, .Count = 2, .Stride = kPortStride, .Read = PellLinkBRead},
    {.Name = "HW_SETUP", .Offset = kHwSetup, .Write = PellHwSetupWritten},
};

bool PellFirmwarePhyType(uint64_t type) { return type == 3 || type == 4 || type >= 8; }

// The type keys are read with the same defaults and limits as in PellBuildEeprom; if the two
// drifted apart, the EEPROM would announce a PHY other than the one plugged in. Types 1, 6 and 7
// leave the slot null, so users of Phys must check it.
void PellPlugPhys(EmuPellController& c, const EmuFunctionDesc& d) {
    const uint64_t type0 = d.GetNumber("phy_type", 4, 12, 1);
    const uint64_t types[2] = {type0, d.GetNumber("phy_type1", type0, 12, 1)};
    for (uint32_t port = 0; port < 2; ++port) {
        if (PellFirmwarePhyType(types[port])) {
            auto phy = std::make_shared<EmuPellFirmwarePhy>();
            phy->Running = d.GetFlag("phy_fw", true);
            phy->NoHeartbeat = EmuReadFaultKnob(d, "phy_heartbeat", {"none"});
            c.Phys[port] = phy;
        } else if (types[port] == 2 || types[port] == 5) {
            c.Phys[port] = std::make_shared<EmuPellGigabitPhy>();
        }
        if (c.Phys[port]) c.Mdio.Plug(0, port, c.Phys[port]);
    }
}

void PellConfigureController(EmuHost& host, EmuPellController& c, const EmuFunctionDesc& d) {
    PellBuildEeprom(c, d);
    EmuSpiFlashConfig config;
    config.Id = 0x2014;
    config.Size = kPellFlashBytes;
    config.LargeEraseOpcode = 0xD8;
    config.LargeSectorSize = 0x10000;
    // Short busy times: the driver polls the status once per microsecond.
    config.ProgramMicroseconds = 2;
    config.StatusWriteMicroseconds = 10;
    config.SectorEraseMicroseconds = 200;
    config.ChipEraseMicroseconds = 1000;
    c.Flash = std::make_unique<EmuSpiFlash>(host, config);
    if (!d.GetFlag("flash_blank", false))
        for (uint32_t i = 0; i < sizeof(kPellFlashHeader); ++i) c.Flash->Memory.Write(i, kPellFlashHeader[i]);
    PellPlugPhys(c, d);
    c.StatusNever = EmuReadFaultKnob(d, "status_never", {"cqp", "ccq", "ceq"});
    c.CqpCompletion = EmuReadFaultKnob(d, "cqp_completion", {"missing", "failed"});
    c.CqpEvent = EmuReadFaultKnob(d, "cqp_event", {"missing", "foreign"});
    c.NicCompletion = EmuReadFaultKnob(d, "nic_completion", {"missing"});
    c.PhySilent = EmuReadFaultKnob(d, "phy_silent", {"silent"});
    c.EepromBusy = EmuReadFaultKnob(d, "eeprom_busy", {"stuck"});
    c.FlashBusy = EmuReadFaultKnob(d, "flash_busy", {"stuck"});
}

}  // namespace

std::span<const EmuPellRegRow> PellWindowRegisterRows() { return kPellWindowRows; }
std::span<const EmuPellRegRow> PellIndexedRegisterRows() { return kPellIndexedRows; }

const EmuRegIndex<EmuPellModel>& EmuPellModel::RegisterIndex() {
    static const EmuRegIndex<EmuPellModel> index{PellWindowRegisterRows()};
    return index;
}

// Queue engine rows share this index with the rows above, so an indexed access can end in either
// table.
const EmuRegIndex<EmuPellModel>& EmuPellModel::IndexedRegisterIndex() {
    static const EmuRegIndex<EmuPellModel> index{PellIndexedRegisterRows(), PellQueueRegisterRows()};
    return index;
}

// The function number is left out of the key, which is how functions 0 and 1 meet in one
// controller. The map holds its own reference, so the controller outlives its models and one
// created later finds the earlier state.
std::shared_ptr<EmuPellController> EmuPellControllers::For(const EmuFunctionDesc& desc, bool* made) {
    std::shared_ptr<EmuPellController>& c = Controllers_[{desc.Segment, desc.Bus, desc.Device}];
    *made = !c;
    if (!c) c = std::make_shared<EmuPellController>();
    return c;
}

EmuPellModel::EmuPellModel(EmuHost& host, EmuPciFunction& function) : Host_(host) {
    const EmuFunctionDesc& d = function.Desc;
    // PCI configuration bytes are little-endian: 0x34, 0x12 is ID 0x1234.
    const auto vendor_id = static_cast<uint16_t>(function.PowerOn[0] | function.PowerOn[1] << 8);
    const auto device_id = static_cast<uint16_t>(function.PowerOn[2] | function.PowerOn[3] << 8);
    const KOP_DEVICE_ID_ROW* row = KopFindDeviceIdRow(vendor_id, device_id);
    if (row == nullptr || row->Module != 4) d.Refuse("device: not a module-4 device ID of the device-ID table");
    if (d.Function > 1) d.Refuse("function: the controller has ports 0 and 1");
    Port_ = d.Function & 1;
    bool made = false;
    Controller_ = host.Component<EmuPellControllers>().For(d, &made);
    // The image is built first because the store opened next may replace it with saved contents.
    // The reset values are then applied and kept as the power-on state. Running this for the
    // second function would wipe what the first port has already set up.
    if (made) {
        PellConfigureController(host, *Controller_, d);
        PellOpenStore(host, *Controller_, d);
        EmuRegApplyResets(IndexedRegisterIndex(), Controller_->Indexed);
        Controller_->Indexed.KeepAsPowerOn();
    }
    Controller_->Ports[Port_] = this;
    EmuRegApplyResets(RegisterIndex(), Regs_);
    Regs_.KeepAsPowerOn();
    Wire_ = &host.Component<EmuWire>();
    WirePort_ = &Wire_->AttachPort(function, this);
    WirePort_->Supported = 0xA0;
    std::weak_ptr<bool> alive = Alive_;
    // The weak pointer expires together with the model's Alive_, so a frame delivered late does
    // not reach a destroyed model.
    WirePort_->Receive = [this, alive](const EmuWireFrame& frame) {
        if (!alive.expired()) Received(frame);
    };
    // The closures capture a plain controller pointer, since a shared one would make a cycle of
    // controller, PHY and closure that is never freed. They look the port up at each call, so a
    // port whose model has gone reads as link down. The pointer difference is the PHY's slot,
    // which equals its port number.
    for (const auto& phy : Controller_->Phys) {
        if (auto* firmware = dynamic_cast<EmuPellFirmwarePhy*>(phy.get())) {
            EmuPellController* c = Controller_.get();
            const uint32_t port = static_cast<uint32_t>(&phy - Controller_->Phys.data());
            firmware->Link = [c, port] { return c->Ports[port] != nullptr && c->Ports[port]->LinkUp(); };
        } else if (auto* gigabit = dynamic_cast<EmuPellGigabitPhy*>(phy.get())) {
            EmuPellController* c = Controller_.get();
            const uint32_t port = static_cast<uint32_t>(&phy - Controller_->Phys.data());
            gigabit->Link = [c, port] { return c->Ports[port] != nullptr && c->Ports[port]->LinkUp(); };
        }
    }
}

EmuPellModel::~EmuPellModel() {
    // Another model may have taken over the slot or the wire port by now, so each is cleared just
    // when it still belongs to this one.
    if (Controller_ && Controller_->Ports[Port_] == this) Controller_->Ports[Port_] = nullptr;
    if (WirePort_ != nullptr && WirePort_->Owner == this) WirePort_->Receive = nullptr;
}

void RegisterPellDeviceModel(EmuPciBus& bus) {
    bus.RegisterModelFactory("pell", [](EmuHost& host, EmuPciFunction& function) -> std::unique_ptr<EmuDeviceModel> {
        return std::make_unique<EmuPellModel>(host, function);
    });
}

bool EmuPellModel::LinkUp() { return Wire_->LinkUp(*WirePort_); }

void EmuPellModel::FollowPhyLoopback() {
    // A port without a PHY gets loopback mode 0.
    EmuPhyDevice* phy = Controller_->Phys[Port_].get();
    const uint32_t mode = phy == nullptr ? 0 : phy->LoopbackMode();
    if (WirePort_->LoopbackMode != mode) WirePort_->LoopbackMode = mode;
}

void EmuPellModel::Count(uint32_t reg, uint64_t amount, bool pair) {
    EmuRegFile& r = Controller_->Indexed;
    const uint32_t at = reg + kPortStride * Port_;
    // Peek is used because a read through the row would clear the counter. A pair carries into its
    // high dword: low 0xFFFFFFF0 plus 0x20 leaves low 0x10 and adds 1 to the high one. A single
    // counter drops the carry and wraps.
    uint64_t value = r.Peek(at) + (pair ? uint64_t{r.Peek(at + 4)} << 32 : 0) + amount;
    r.Poke(at, static_cast<uint32_t>(value));
    if (pair) r.Poke(at + 4, static_cast<uint32_t>(value >> 32));
}

void EmuPellModel::SendFrame(std::vector<uint8_t> frame) {
    // Counting comes first because the frame is empty-handed for size() once it has been moved to
    // the wire.
    Count(kStatTxFrames, 1, true);
    Count(kStatTxBytes, frame.size(), true);
    Wire_->Transmit(*WirePort_, std::move(frame));
}

void EmuPellModel::Received(const EmuWireFrame& frame) {
    // The order of the tests decides where a frame is counted: a CRC error counts even with the
    // receiver off, a disabled receiver counts a drop, and the receive statistics move only when
    // the queue engine accepts the frame.
    if (frame.CrcError) {
        Count(kStatRxCrc, 1, false);
        return;
    }
    if ((Controller_->Indexed.Peek(kRxEnable + kPortStride * Port_) & 1) == 0) {
        ++Engine().FramesDropped;
        return;
    }
    if (!PellQueueReceive(*this, frame.Bytes)) return;
    Count(kStatRxFrames, 1, true);
    Count(kStatRxBytes, frame.Bytes.size(), true);
}

void EmuPellModel::PowerReset() {
    Regs_.PowerOn();
    // The indexed space belongs to both ports, so just port 0 restores it; port 1's reset would
    // otherwise wipe port 0's registers. The engine state is per port and goes with each reset.
    if (Port_ == 0) Controller_->Indexed.PowerOn();
    Engine() = EmuPellPortEngine{};
}

uint32_t EmuPellModel::ReadIndexed(uint32_t index) {
    static const EmuRegIndex<EmuPellModel>& table = IndexedRegisterIndex();
    uint32_t element = 0;
    // The low two index bits are ignored, so 0x2102 reads the dword at 0x2100. This lookup has a
    // memo of its own because Found_ serves the window's table.
    const EmuPellRegRow* row = FoundIndexed_.Find(table, index & ~3u, element);
    return EmuRegReadRow(*this, row, element, Controller_->Indexed, index & ~3u);
}

void EmuPellModel::WriteIndexed(uint32_t index, uint32_t value) {
    static const EmuRegIndex<EmuPellModel>& table = IndexedRegisterIndex();
    uint32_t element = 0;
    const EmuPellRegRow* row = FoundIndexed_.Find(table, index & ~3u, element);
    EmuRegWriteRow(*this, row, element, Controller_->Indexed, index & ~3u, value);
}

uint32_t EmuPellModel::ReadDword(uint32_t offset) {
    static const EmuRegIndex<EmuPellModel>& index = RegisterIndex();
    uint32_t element = 0;
    const EmuPellRegRow* row = Found_.Find(index, offset, element);
    return EmuRegReadRow(*this, row, element, Regs_, offset);
}

void EmuPellModel::WriteDword(uint32_t offset, uint32_t value) {
    static const EmuRegIndex<EmuPellModel>& index = RegisterIndex();
    uint32_t element = 0;
    const EmuPellRegRow* row = Found_.Find(index, offset, element);
    EmuRegWriteRow(*this, row, element, Regs_, offset, value);
}

namespace {
// The EEPROM and flash registers stay off the wire: the driver paces its polls of them itself, and
// their many accesses would only move the wire's clock.
bool PellChargesWire(uint64_t offset) { return offset < kEepromCommand || offset >= kFlashData + 4; }
}  // namespace

uint32_t EmuPellModel::ReadRegister(int bar, uint64_t offset, int width) {
    // The end of the access is tested, not just its start, so one that straddles the window's edge
    // also reads all ones.
    if (bar != 0 || offset + static_cast<uint64_t>(width) > kWindowBytes) return EmuWidthMask(width);
    ++WindowReads;
    if (PellChargesWire(offset)) Wire_->Charge(Wire_->AccessNs);
    // A byte or word read still runs the whole dword's read hook, so a narrow read of DATA can
    // clear a statistics counter.
    return EmuNarrowRead(ReadDword(EmuDwordOf(offset)), offset, width);
}

void EmuPellModel::WriteRegister(int bar, uint64_t offset, int width, uint32_t value) {
    if (bar != 0 || offset + static_cast<uint64_t>(width) > kWindowBytes) return;
    ++WindowWrites;
    if (PellChargesWire(offset)) {
        Wire_->Charge(Wire_->AccessNs);
        Wire_->Activity(*WirePort_);
    }
    const uint32_t dword = EmuDwordOf(offset);
    // The untouched bytes are filled in from Peek and not ReadDword, because reading DATA through
    // its hook would perform an indexed read before the write.
    WriteDword(dword, EmuNarrowWrite(Peek(dword), offset, width, value));
}

}  // namespace emu
