// The gigabit model's circuit breaker (tambcbtest.h).
#include "devices/tamb/tambcbtest.h"

#include "devices/tamb/tambmodel.h"
#include "emupci.h"

namespace emu {

namespace {

constexpr uint32_t kTambCbMokvType = 19, kTambCbMokvLastType = 30, kTambCbBrindoType = 31;

// The chipset ports' space: three runs of blocks.
struct TambCbRun {
    uint32_t First, End;
};
// Offsets in the gaps, such as 0x1400 to 0x1FFC, are not the filter's, so an indirect access there
// goes on to the MAC's registers.
constexpr TambCbRun kTambCbChipsetRuns[] = {{0x1000, 0x1400}, {0x2000, 0x2700}, {0x3000, 0x3700}};
constexpr uint32_t kTambCbSpaceFirst = 0x1000, kTambCbSpaceEnd = 0x3700;

// Indexed by block number. Blocks 11 and 19 have no chipset address; their 0 lies below the
// space's base, so TambCbReg must not be asked for them there.
constexpr uint32_t kTambCbChipsetBlocks[20] = {0x1000, 0x1100, 0x1200, 0x1300, 0x2000, 0x2100, 0x2200,
                                               0x2300, 0x2400, 0x2500, 0x2600, 0,      0x3000, 0x3100,
                                               0x3200, 0x3300, 0x3400, 0x3500, 0x3600, 0};
constexpr uint32_t kTambCbBrindoBlocks[20] = {0xA000, 0xA010, 0xA040, 0xA0C0, 0xA800, 0xA880, 0xA8C0,
                                              0xA940, 0xA9C0, 0xAA40, 0xAAC0, 0xAB40, 0xAC00, 0xAC80,
                                              0xACC0, 0xAD40, 0xADC0, 0xAE40, 0xAEC0, 0xAF40};
constexpr uint32_t kTambCbChipsetStride = 8, kTambCbBrindoStride = 4, kTambCbEntries = 32;

constexpr uint32_t kTambCbPresence = 0x5B84;
constexpr EmuRegField kTambCbPresent{3, 1};
constexpr EmuRegField kTambCbOn{0, 2};
constexpr uint32_t kTambCbOnBoth = 3;
constexpr EmuRegField kTambCbValid{0, 1}, kTambCbDrop{2, 1}, kTambCbDirection{16, 2};
constexpr uint32_t kTambCbReceive = 1, kTambCbTransmit = 2;

// The rule sets: rule word, address and prefix blocks.
struct TambCbSet {
    uint32_t Rule, Address, Prefix;
};
constexpr TambCbSet kTambCbSets[] = {{4, 6, 7}, {12, 14, 15}};

constexpr uint16_t kTambCbIpv4 = 0x0800, kTambCbVlan = 0x8100;
constexpr size_t kTambCbSourceAt = 12, kTambCbDestinationAt = 16, kTambCbIpv4Bytes = 20;

bool TambCbInChipsetSpace(uint32_t offset) {
    for (const TambCbRun& run : kTambCbChipsetRuns)
        if (offset >= run.First && offset < run.End) return true;
    return false;
}

// A filter register: in the chipset ports' own space or in the window.
uint32_t TambCbReg(EmuTambModel& f, uint32_t block, uint32_t entry = 0) {
    const EmuTambCbTestState& s = *f.CbTest;
    // The space is indexed in dwords from 0x1000: block 4, entry 2 is at 0x2000 + 16, giving index
    // 0x1010 / 4 = 0x404. On brindo the same entry is the register 0xA808.
    if (s.OwnSpace) return s.Space[(kTambCbChipsetBlocks[block] + entry * kTambCbChipsetStride - kTambCbSpaceFirst) / 4];
    return f.Peek(kTambCbBrindoBlocks[block] + entry * kTambCbBrindoStride);
}

uint16_t TambCbBe16(const std::vector<uint8_t>& frame, size_t at) {
    return static_cast<uint16_t>(frame[at] << 8 | frame[at + 1]);
}

uint32_t TambCbBe32(const std::vector<uint8_t>& frame, size_t at) {
    return uint32_t{frame[at]} << 24 | uint32_t{frame[at + 1]} << 16 | uint32_t{frame[at + 2]} << 8 | frame[at + 3];
}

// The remote IPv4 address of a frame (destination on transmit, source on receive), if it has one.
bool TambCbRemote(const std::vector<uint8_t>& frame, bool transmit, uint32_t& address) {
    size_t type_at = 12;
    // One tag moves the EtherType from byte 12 to 16. A second tag is not skipped: its type fails
    // the IPv4 test below.
    if (frame.size() >= type_at + 2 && TambCbBe16(frame, type_at) == kTambCbVlan) type_at += 4;
    // The length test comes first and covers the whole 20-byte header, so the address reads stay
    // inside the frame; an untagged frame needs 34 bytes, a tagged one 38.
    if (frame.size() < type_at + 2 + kTambCbIpv4Bytes || TambCbBe16(frame, type_at) != kTambCbIpv4) return false;
    const size_t header = type_at + 2;
    if (frame[header] >> 4 != 4) return false;
    address = TambCbBe32(frame, header + (transmit ? kTambCbDestinationAt : kTambCbSourceAt));
    return true;
}

bool TambCbPrefixMatches(uint32_t address, uint32_t rule_address, uint32_t prefix) {
    if (prefix > 32) return false;
    if (prefix == 0) return true;
    // Prefix 32 has its own case because shifting a 32-bit value by 32 is undefined. Prefix 24
    // gives ~0x000000FF = 0xFFFFFF00, so both addresses are compared without their last byte.
    const uint32_t mask = prefix == 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> prefix);
    return (address & mask) == (rule_address & mask);
}

}  // namespace

void TambCbTestConfigure(EmuTambModel& f) {
    const EmuFunctionDesc& d = f.Pci().Desc;
    const uint32_t type = f.Personality().MacType;
    const bool chipset = type >= kTambCbMokvType && type <= kTambCbMokvLastType;
    // A port with neither filter form leaves CbTest null, which the other entry points take as no
    // filter; a key given there is refused rather than ignored.
    if (!chipset && type != kTambCbBrindoType) {
        for (const char* key : {"cb_filter", "cb_drop"}) {
            if (d.Has(key)) return d.Refuse(std::string(key) + ": chipset-LAN and brindo ports only");
        }
        return;
    }
    f.CbTest = std::make_unique<EmuTambCbTestState>();
    EmuTambCbTestState& s = *f.CbTest;
    const std::string presence = d.Get("cb_filter", "present");
    if (presence != "present" && presence != "absent") return d.Refuse("cb_filter: present or absent");
    s.Present = presence == "present";
    s.DropFault = EmuReadFaultKnob(d, "cb_drop", {"pass"});
    if (chipset) {
        s.OwnSpace = true;
        // One flat array spans the gaps too: 0x2700 / 4 = 2496 dwords, so an offset needs no
        // per-run lookup.
        s.Space.assign((kTambCbSpaceEnd - kTambCbSpaceFirst) / 4, 0);
    } else {
        f.Regs().Poke(kTambCbPresence, kTambCbPresent.With(f.Regs().Peek(kTambCbPresence), s.Present ? 1 : 0));
    }
}

uint32_t TambCbTestIndirectRead(EmuTambModel& f, uint32_t offset) {
    // An absent filter on a chipset port still owns its space, so OwnSpace rather than Present
    // decides where the access goes.
    if (!f.CbTest || !f.CbTest->OwnSpace || !TambCbInChipsetSpace(offset)) return f.ReadDword(offset);
    return f.CbTest->Space[(offset - kTambCbSpaceFirst) / 4];
}

void TambCbTestIndirectWrite(EmuTambModel& f, uint32_t offset, uint32_t value) {
    if (!f.CbTest || !f.CbTest->OwnSpace || !TambCbInChipsetSpace(offset)) return f.WriteDword(offset, value);
    EmuTambCbTestState& s = *f.CbTest;
    // Without the filter its control register keeps nothing.
    if (!s.Present && offset == kTambCbChipsetBlocks[0]) value = 0;
    s.Space[(offset - kTambCbSpaceFirst) / 4] = value;
}

bool TambCbTestDrops(EmuTambModel& f, const std::vector<uint8_t>& frame, bool transmit) {
    if (!f.CbTest || !f.CbTest->Present) return false;
    EmuTambCbTestState& s = *f.CbTest;
    // The zero-filled space leaves both control bits clear, so a chipset port passes frames until
    // the driver sets them.
    if (kTambCbOn.Get(TambCbReg(f, 0)) != kTambCbOnBoth) return false;
    uint32_t remote = 0;
    if (!TambCbRemote(frame, transmit, remote)) return false;
    const uint32_t direction = transmit ? kTambCbTransmit : kTambCbReceive;
    // The first matching drop rule decides. Pass rules are skipped like invalid ones, so a pass
    // entry does not shield a frame from a later drop entry.
    for (const TambCbSet& set : kTambCbSets) {
        for (uint32_t entry = 0; entry < kTambCbEntries; ++entry) {
            const uint32_t rule = TambCbReg(f, set.Rule, entry);
            if (!kTambCbValid.Get(rule) || !kTambCbDrop.Get(rule) || (kTambCbDirection.Get(rule) & direction) == 0) {
                continue;
            }
            if (!TambCbPrefixMatches(remote, TambCbReg(f, set.Address, entry), TambCbReg(f, set.Prefix, entry))) continue;
            // Take is reached once per matched frame, so the knob counts matches, not frames seen.
            // When the fault fires the frame passes at once: later rules are not tried and no
            // counter moves.
            if (s.DropFault.Take() >= 0) return false;
            ++(transmit ? s.TxDropped : s.RxDropped);
            return true;
        }
    }
    return false;
}

}  // namespace emu
