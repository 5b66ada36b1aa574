/*
 * Adds the registers and side devices of the Brindo group to the model: an I2C line bus with an
 * optional temperature device, thermal values, the PF side of the mailboxes, error bits in EECD
 * and analog registers. TambBrindoConfigure builds the state from the function's line, and for
 * other groups leaves it null; the row hooks and the I2C and EECD entry points test for that and
 * fall back to the stored value or the caller's own handling. Power-on values are poked separately
 * and need the state to exist. The register window in configuration space works without it.
 */
#include "devices/tamb/tambbrindo.h"

#include <cstdlib>
#include <sstream>
#include <string>

#include "devices/tamb/tambmodel.h"
#include "emupci.h"

namespace emu {

namespace {

constexpr uint32_t kBrindoCtrlExtLinkShift = 22;
constexpr uint32_t kBrindoMdicnfg = 0x0E04;
constexpr uint32_t kBrindoCfgDone = 0x1010;
constexpr uint32_t kBrindoCfgDoneBits = 0x003C0000;
constexpr uint32_t kBrindoPcsLstat = 0x420C;
constexpr uint32_t kBrindoThermalTemp = 0x8100, kBrindoThermalLow = 0x8104, kBrindoThermalHigh = 0x810C;
constexpr uint32_t kBrindoI2cClkOut = 0x200, kBrindoI2cDataOut = 0x400, kBrindoI2cDataOff = 0x800,
                   kBrindoI2cDataIn = 0x1000, kBrindoI2cClkIn = 0x4000;
constexpr uint32_t kBrindoI2cParams = 0x102C;
constexpr uint8_t kBrindoEmcAddress = 0xF8;
constexpr std::array<uint8_t, 4> kBrindoEmcTemps = {0x00, 0x01, 0x23, 0x2A};
constexpr uint32_t kBrindoMbxMemory = 0x0800, kBrindoMbxControl = 0x0C00, kBrindoMbxCause = 0x0C80,
                   kBrindoMbxResets = 0x0C88;
constexpr uint32_t kBrindoMbxStatus = 0x01, kBrindoMbxAck = 0x02, kBrindoMbxPfOwns = 0x08;
constexpr uint32_t kBrindoCsrAddress = 0x26 * 4, kBrindoCsrData = 0x27 * 4, kBrindoCsrEnable = 0x80000000;
constexpr uint32_t kBrindoSfpCompliance = 6;
constexpr uint32_t kBrindoAnalogReady = 0x80000000;
constexpr uint32_t kBrindoEecdErrors = 0x38000, kBrindoEecdBlocked = 0x8000, kBrindoEecdClearErrors = 0x40000;

bool TambIsBrindo(const EmuTambModel& f) { return f.Personality().Group == EmuTambGroup::Brindo; }

bool TambBrindoHasMailbox(const EmuTambModel& f) {
    const uint32_t type = f.Personality().MacType;
    return type == 32 || type == 34 || type == 35;
}

// The result is a two-bit field that power-on shifts to bit 22, so serdes gives 0xC00000. A
// refused text counts as internal.
uint32_t TambBrindoLinkMode(const EmuFunctionDesc& d) {
    const std::string mode = d.Get("link_mode", "internal");
    if (mode == "internal") return 0;
    if (mode == "kx") return 1;
    if (mode == "sgmii") return 2;
    if (mode == "serdes") return 3;
    d.Refuse("link_mode: internal|kx|sgmii|serdes");
    return 0;
}

void TambBrindoThermal(EmuTambBrindoState& b, const EmuFunctionDesc& d) {
    if (!d.Has("thermal")) return;
    std::istringstream in(d.Get("thermal"));
    std::string part;
    // Parsing goes into a copy, so a refused list leaves all three defaults as they were.
    std::array<uint32_t, 3> values{b.Temperature, b.LowThreshold, b.HighThreshold};
    for (uint32_t& v : values) {
        if (!std::getline(in, part, ',')) {
            d.Refuse("thermal: T,LOW,HIGH");
            return;
        }
        char* end = nullptr;
        // Base 0 accepts decimal, 0x and leading-zero octal forms. A negative or overflowing
        // number comes back huge and fails the 0xFF limit.
        const unsigned long parsed = std::strtoul(part.c_str(), &end, 0);
        if (part.empty() || end == nullptr || *end != '\0' || parsed > 0xFF) {
            d.Refuse("thermal: T,LOW,HIGH, each 0-255");
            return;
        }
        v = static_cast<uint32_t>(parsed);
    }
    b.Temperature = values[0];
    b.LowThreshold = values[1];
    b.HighThreshold = values[2];
}

// Handles one PF write as up to three steps in a fixed order: take ownership, send, acknowledge.
// Sending and acknowledging both need ownership, which the same write may have just taken, and
// both give it up. A write of 0x09 to a free mailbox therefore takes it, delivers the message and
// leaves bit 3 clear.
void TambBrindoMailboxControl(EmuTambModel& f, EmuRegAt at, uint32_t value) {
    EmuTambBrindoState& b = *f.Brindo;
    const uint32_t vf = at.Index;
    // Work starts from the stored word and only bit 3 is changed, so the send and acknowledge bits
    // of the write are not stored.
    uint32_t control = f.Peek(at.Offset);
    if ((value & kBrindoMbxPfOwns) != 0) {
        // While the VF holds the mailbox the request is only counted; the PF learns of the refusal
        // by reading bit 3 back as 0.
        if (b.VfHolds[vf]) {
            ++b.LockRefusals;
        } else {
            control |= kBrindoMbxPfOwns;
        }
    }
    if ((value & kBrindoMbxStatus) != 0 && (control & kBrindoMbxPfOwns) != 0 && TambVfMbxPfPosted(f, vf)) {
        control &= ~kBrindoMbxPfOwns;  // an attached VF reads the message itself (tambvfmbx.h)
    } else if ((value & kBrindoMbxStatus) != 0 && (control & kBrindoMbxPfOwns) != 0) {
        // The VF reads the message at once and acknowledges it.
        std::vector<uint32_t>& inbox = b.VfInbox[vf];
        inbox.clear();
        // Each VF has 64 bytes of message memory: word 2 of VF 3 is at 0x800 + 0xC0 + 8 = 0x8C8.
        for (uint32_t i = 0; i < kTambBrindoMailboxWords; ++i)
            inbox.push_back(f.Peek(kBrindoMbxMemory + 64 * vf + 4 * i));
        control &= ~kBrindoMbxPfOwns;
        // Acknowledgements use the upper half of the cause register and VF messages the lower
        // half, so VF 3 acknowledges in bit 19 and posts in bit 3.
        f.Regs().At(kBrindoMbxCause) |= 1u << (16 + vf);
    }
    // If the same write has already sent a message, ownership is gone by now and the acknowledge
    // bit does nothing.
    if ((value & kBrindoMbxAck) != 0 && (control & kBrindoMbxPfOwns) != 0) {
        ++b.PfAcks;
        TambVfMbxPfAcknowledged(f, vf);
        control &= ~kBrindoMbxPfOwns;
    }
    // This overwrites the register with the copy taken at the start, so a change made to it by the
    // helpers called above would be lost.
    f.Regs().Poke(at.Offset, control);
}

// Hooks in this table may run for functions without Brindo state, so each one that uses the state
// has to test f.Brindo first.
constexpr EmuTambRegRow kTambBrindoRows[] = {
    {.Name = "configuration done",
     .Offset = kBrindoCfgDone,
     .Flags = kEmuRegReadOnly,
     .Read =
         [](EmuTambModel& f, EmuRegAt, uint32_t stored) {
             if (!f.Brindo) return TambDromiCfgDoneRead(f, stored);
             // Without the done bits, a driver that polls for them runs into its timeout.
             if (f.Brindo->CfgDoneNever) return stored;
             return stored | kBrindoCfgDoneBits;
         }},
    {.Name = "PCS_LSTAT",
     .Offset = kBrindoPcsLstat,
     .Flags = kEmuRegReadOnly,
     .Read = [](EmuTambModel& f, EmuRegAt, uint32_t stored) { return f.Brindo ? f.Brindo->PcsLstat : stored; }},
    {.Name = "thermal temperature",
     .Offset = kBrindoThermalTemp,
     .Flags = kEmuRegReadOnly,
     .Read = [](EmuTambModel& f, EmuRegAt, uint32_t stored) { return f.Brindo ? f.Brindo->Temperature : stored; }},
    {.Name = "thermal low threshold",
     .Offset = kBrindoThermalLow,
     .Flags = kEmuRegHookStores,
     .Read =
         [](EmuTambModel& f, EmuRegAt at, uint32_t stored) {
             // The helper receives the line's threshold, or the stored value without Brindo state,
             // and its result is what the read returns.
             return TambMngTestThresholdRead(f, at.Offset, f.Brindo ? f.Brindo->LowThreshold : stored);
         },
     .Write = [](EmuTambModel& f, EmuRegAt at, uint32_t value) { TambMngTestThresholdWritten(f, at.Offset, value); }},
    {.Name = "thermal high threshold",
     .Offset = kBrindoThermalHigh,
     .Flags = kEmuRegHookStores,
     .Read =
         [](EmuTambModel& f, EmuRegAt at, uint32_t stored) {
             return TambMngTestThresholdRead(f, at.Offset, f.Brindo ? f.Brindo->HighThreshold : stored);
         },
     .Write = [](EmuTambModel& f, EmuRegAt at, uint32_t value) { TambMngTestThresholdWritten(f, at.Offset, value); }},
    {.Name = "PF mailbox control",
     .Offset = kBrindoMbxControl,
     .Count = kTambBrindoVfs,
     .Flags = kEmuRegHookStores,
     .Write =
         [](EmuTambModel& f, EmuRegAt at, uint32_t value) {
             if (f.Brindo && TambBrindoHasMailbox(f)) {
                 TambBrindoMailboxControl(f, at, value);
             } else {
                 // Types without this mailbox keep the word as plain storage; the hook has to
                 // store it itself.
                 f.Regs().Poke(at.Offset, value);
             }
         }},
    {.Name = "analog registers",
     .Offset = 0x5B44,
     .Count = 3,
     .Flags = kEmuRegHookStores,
     .Read = [](EmuTambModel&, EmuRegAt, uint32_t stored) { return stored | kBrindoAnalogReady; },
     .Write =
         [](EmuTambModel& f, EmuRegAt at, uint32_t value) {
             // The key joins the register's offset with bits 8-15 of the value, so the registers
             // do not share entries: writing 0x1234 at 0x5B44 stores 0x34 under key 0x5B4412.
             if (f.Brindo) f.Brindo->Analog[at.Offset << 8 | ((value >> 8) & 0xFF)] = static_cast<uint8_t>(value);
             f.Regs().Poke(at.Offset, value & 0xFFFF);
         }},
    {.Name = "VF message cause", .Offset = kBrindoMbxCause, .Writable = 0, .W1c = 0xFFFFFFFF},
    {.Name = "VF reset events", .Offset = kBrindoMbxResets, .Writable = 0, .W1c = 0xFFFFFFFF},
};

}  // namespace

void TambBrindoConfigure(EmuTambModel& f) {
    if (!TambIsBrindo(f)) return;
    const EmuFunctionDesc& d = f.Pci().Desc;
    auto b = std::make_unique<EmuTambBrindoState>();
    const std::string emc = d.Get("emc", "present");
    // "noack" still plugs the device in but stops the bus from acknowledging, whereas "absent"
    // leaves the address empty.
    if (emc != "present" && emc != "absent" && emc != "noack") d.Refuse("emc: present|absent|noack");
    if (emc != "absent") {
        b->Emc = std::make_shared<EmuI2cEeprom>();
        // The limit of 0xFC keeps the highest reading, t + 3, within a byte. The default of 30
        // gives 30, 31, 32 and 33 in the four registers, so a driver that mixes them up shows it.
        const auto t = static_cast<uint8_t>(d.GetNumber("emc_temp", 30, 0xFC));
        for (size_t i = 0; i < kBrindoEmcTemps.size(); ++i) b->Emc->Bytes[kBrindoEmcTemps[i]] = static_cast<uint8_t>(t + i);
        b->Bus.Plug(kBrindoEmcAddress, b->Emc);
    }
    b->Bus.NoAcknowledge = emc == "noack";
    TambBrindoThermal(*b, d);
    const std::string done = d.Get("cfg_done", "set");
    if (done != "set" && done != "never") d.Refuse("cfg_done: set|never");
    b->CfgDoneNever = done == "never";
    b->PcsLstat = static_cast<uint32_t>(d.GetNumber("pcs_lstat", 0, 0xFFFFFFFF));
    // This writes into the PHY's module bytes, so f.Phy must exist before this function runs.
    if (d.Has("sfp_compliance"))
        f.Phy->Sfp[kBrindoSfpCompliance] = static_cast<uint8_t>(d.GetNumber("sfp_compliance", 0, 0xFF));
    f.Brindo = std::move(b);
}

void TambBrindoPowerOn(EmuTambModel& f) {
    if (!f.Brindo) return;
    const EmuFunctionDesc& d = f.Pci().Desc;
    f.Regs().Poke(tambreg::kCtrlExt, TambBrindoLinkMode(d) << kBrindoCtrlExtLinkShift);
    f.Regs().Poke(kBrindoMdicnfg, static_cast<uint32_t>(d.GetNumber("mdicnfg", 0, 0xFFFFFFFF)));
    // The error bits are added to what EECD already holds, so its base value must be in place
    // first. The mask drops bits outside 15-17: 0x10001 sets only 0x10000.
    f.Regs().At(tambreg::kEecd) |= static_cast<uint32_t>(d.GetNumber("eecd_errors", 0, kBrindoEecdErrors)) & kBrindoEecdErrors;
}

bool TambBrindoI2cWrite(EmuTambModel& f, uint32_t value) {
    if (!f.Brindo) return false;
    // The two input bits are left out of the stored word because each read supplies them from the
    // bus.
    f.Regs().Poke(kBrindoI2cParams, value & ~(kBrindoI2cDataIn | kBrindoI2cClkIn));
    const bool scl = (value & kBrindoI2cClkOut) != 0;
    // Data is high when it is either released or driven high, so 0x200 alone means clock high with
    // data low.
    const bool sda = (value & kBrindoI2cDataOff) != 0 || (value & kBrindoI2cDataOut) != 0;
    f.Brindo->Bus.Drive(scl, sda);
    return true;
}

bool TambBrindoI2cRead(EmuTambModel& f, uint32_t* value) {
    if (!f.Brindo) return false;
    EmuI2cLineBus& bus = f.Brindo->Bus;
    // The lines are sampled first, so that the bits below show the present bus state; with both
    // lines high they add 0x5000.
    bus.Sample();
    *value = f.Peek(kBrindoI2cParams) | (bus.Lines.Sda ? kBrindoI2cDataIn : 0) | (bus.Lines.Scl ? kBrindoI2cClkIn : 0);
    return true;
}

// Returns the word to store. Software cannot raise error bits, since they are taken from the old
// value, and the clear command itself is not kept. On type 33, writing bit 15 clears just that
// bit: 0x18000 before and 0x8000 written leaves 0x10000.
uint32_t TambBrindoEecdWrite(EmuTambModel& f, uint32_t before, uint32_t value) {
    if (!f.Brindo) return value;
    uint32_t errors = before & kBrindoEecdErrors;
    if ((value & kBrindoEecdClearErrors) != 0) errors = 0;
    if (f.Personality().MacType == 33 && (value & kBrindoEecdBlocked) != 0) errors &= ~kBrindoEecdBlocked;
    return (value & ~(kBrindoEecdErrors | kBrindoEecdClearErrors)) | errors;
}

void TambCsrWindowConfigWritten(EmuTambModel& f, uint32_t offset, int width, uint32_t value) {
    if (width != 4) return;
    EmuPciFunction& pci = f.Pci();
    if (offset == kBrindoCsrAddress) {
        // The address dword is kept in the function's own word: every personality has the window.
        EmuPciBus::Poke(pci, kBrindoCsrAddress, 4, value);
        // The register is read now, not when software reads the data dword, so that dword holds
        // the value from the time of the address write. Address 0x80001010 fetches register
        // 0x1010.
        if ((value & kBrindoCsrEnable) != 0)
            EmuPciBus::Poke(pci, kBrindoCsrData, 4, f.ReadDword(value & ~kBrindoCsrEnable & ~3u));
    } else if (offset == kBrindoCsrData) {
        // The target is the last address stored, so the address write must come before the data
        // write; with its enable bit clear the data is dropped.
        const uint32_t address = pci.Read(kBrindoCsrAddress, 4);
        if ((address & kBrindoCsrEnable) != 0) f.WriteDword(address & ~kBrindoCsrEnable & ~3u, value);
    }
}

void TambBrindoVfPost(EmuTambModel& f, uint32_t vf, const std::vector<uint32_t>& words) {
    // Words beyond the mailbox size are dropped, and a short message leaves the older words after
    // it in place. The cause bit is raised once the words are stored.
    for (size_t i = 0; i < words.size() && i < kTambBrindoMailboxWords; ++i)
        f.Regs().Poke(kBrindoMbxMemory + 64 * vf + 4 * static_cast<uint32_t>(i), words[i]);
    f.Regs().At(kBrindoMbxCause) |= 1u << vf;
}

// The bit stays set until the PF writes 1 to it, so several resets before that show as one.
void TambBrindoVfReset(EmuTambModel& f, uint32_t vf) { f.Regs().At(kBrindoMbxResets) |= 1u << vf; }

EmuTambRegRows TambBrindoRegisterRows() { return kTambBrindoRows; }

}  // namespace emu
