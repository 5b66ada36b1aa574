/*
 * Builds a VPD image, links a capability for it into the function's configuration space and
 * answers address writes after a delay. The constructor chooses the image and places the
 * capability; from then on a configuration write that touches the address register starts a read,
 * which ends by storing the data and raising the flag. A generation counter ties each scheduled
 * completion to the write that started it, so a later write or a reset makes it void.
 */
#include "devices/sorn/sornvpd.h"

#include <cstring>

#include "emupci.h"

namespace emu {

namespace {

constexpr uint32_t kSornVpdCapId = 3;
constexpr uint32_t kSornVpdDefaultCap = 0xD0;
constexpr uint32_t kSornVpdFlag = 0x8000;  // in the address register (bits 16-31 of the dword)
constexpr size_t kSornVpdBytes = 0x8000;   // 15-bit addresses

void SornVpdPut(std::vector<uint8_t>& image, const char* text) {
    image.insert(image.end(), text, text + std::strlen(text));
}

// `extra` changes only the length field, low byte first, and not the bytes that follow it; this is
// how an image gets a resource whose stated size disagrees with its body.
void SornVpdResource(std::vector<uint8_t>& image, uint8_t tag, const std::vector<uint8_t>& body, int extra = 0) {
    const auto length = static_cast<uint16_t>(static_cast<int>(body.size()) + extra);
    image.push_back(tag);
    image.push_back(static_cast<uint8_t>(length));
    image.push_back(static_cast<uint8_t>(length >> 8));
    image.insert(image.end(), body.begin(), body.end());
}

bool SornVpdHexImage(const std::string& text, std::vector<uint8_t>* out) {
    // Two digits make a byte, so at most 65536 digits are accepted; an empty text gives an empty
    // image, which reads as zeros.
    if (text.size() % 2 != 0 || text.size() / 2 > kSornVpdBytes) return false;
    out->clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        uint64_t byte = 0;
        if (!ParseMachineNumber("0x" + text.substr(i, 2), 0, 0xFF, &byte)) return false;
        out->push_back(static_cast<uint8_t>(byte));
    }
    return true;
}

}  // namespace

std::vector<uint8_t> SornVpdImage(uint32_t pep, EmuSornVpdDamage damage) {
    using D = EmuSornVpdDamage;
    std::vector<uint8_t> image;
    const char* name = "SORN SWITCH";
    std::vector<uint8_t> id(name, name + std::strlen(name));
    // Wrap: the length makes the next tag address 0 + 3 + length = 0x10000, that is 0 again.
    SornVpdResource(image, 0x82, id, damage == D::Wrap ? 0xFFFD - static_cast<int>(id.size()) : 0);
    if (damage == D::UnknownTag) SornVpdResource(image, 0x55, {1, 2, 3});

    std::vector<uint8_t> ro;
    SornVpdPut(ro, "PN");
    // 0x40 claims 64 bytes where only 15 follow in the body.
    ro.push_back(damage == D::LongKeyword ? 0x40 : 6);
    SornVpdPut(ro, "SRN001");
    if (damage != D::NoVp && damage != D::ShortResource) {
        SornVpdPut(ro, "VP");
        ro.push_back(damage == D::BadVpLength ? 3 : 2);
        // PEP 7 gives '7' and a zero byte, PEP 42 gives '4' and '2'.
        ro.push_back(static_cast<uint8_t>('0' + (pep >= 10 ? pep / 10 % 10 : pep)));
        ro.push_back(pep >= 10 ? static_cast<uint8_t>('0' + pep % 10) : 0);
        // The third byte matches the length of 3, so a parser that steps by length still lands on
        // "RV".
        if (damage == D::BadVpLength) ro.push_back(0);
    }
    SornVpdPut(ro, "RV");
    ro.push_back(1);
    ro.push_back(0);
    // ShortResource: the resource ends one byte into its last keyword.
    SornVpdResource(image, 0x90, ro, damage == D::ShortResource ? -3 : 0);

    std::vector<uint8_t> rw;
    SornVpdPut(rw, "V0");
    rw.push_back(2);
    SornVpdPut(rw, "ab");
    SornVpdResource(image, 0x91, rw);
    image.push_back(0x78);
    return image;
}

EmuSornVpd::EmuSornVpd(EmuHost& host, EmuPciFunction& function) : Host_(host), Pci_(function) {
    const EmuFunctionDesc& d = function.Desc;
    Fault_ = EmuReadFaultKnob(d, "vpd_fault", {"never"});
    DelayNs_ = d.GetNumber("vpd_delay_us", 1500, 100'000) * 1000;
    const auto pep = static_cast<uint32_t>(d.GetNumber("pep", 0, 99));
    const std::string damage = d.Get("vpd_damage", "none");
    static constexpr std::pair<const char*, EmuSornVpdDamage> kShapes[] = {
        {"none", EmuSornVpdDamage::None},
        {"bad_vp", EmuSornVpdDamage::BadVpLength},
        {"no_vp", EmuSornVpdDamage::NoVp},
        {"unknown_tag", EmuSornVpdDamage::UnknownTag},
        {"long_keyword", EmuSornVpdDamage::LongKeyword},
        {"wrap", EmuSornVpdDamage::Wrap},
        {"short_resource", EmuSornVpdDamage::ShortResource},
    };
    EmuSornVpdDamage shape = EmuSornVpdDamage::None;
    bool known = false;
    for (const auto& [text, value] : kShapes)
        if (damage == text) shape = value, known = true;
    if (!known) d.Refuse("vpd_damage: none, bad_vp, no_vp, unknown_tag, long_keyword, wrap or short_resource");
    // A given image replaces the built one, so the damage shape then has no effect, though its
    // name has already been checked.
    if (d.Has("vpd_image")) {
        if (!SornVpdHexImage(d.Get("vpd_image"), &Image_)) d.Refuse("vpd_image: hexadecimal bytes, at most 32 KiB");
    } else {
        Image_ = SornVpdImage(pep, shape);
    }
    // Capability_ stays 0 on this and the later early returns, which turns ConfigWritten into a
    // no-op.
    if (!d.GetFlag("vpd", true)) return;

    const auto cap = static_cast<uint32_t>(d.GetNumber("vpd_cap", kSornVpdDefaultCap, 0xF8, 0x40));
    if (cap & 3) {
        d.Refuse("vpd_cap: a dword offset from 0x40 to 0xF8");
        return;
    }
    // Link the capability at the end of the standard list (the list the bus built from caps=).
    uint32_t last = 0;
    // The walk finds the tail of the list. 48 steps cover each dword from 0x40 to 0xFF once, so a
    // looping list cannot hang it.
    for (uint32_t at = Pci_.Config[0x34] & 0xFC, steps = 0; at != 0 && steps < 48; ++steps) {
        if (at == cap) {
            d.Refuse("vpd_cap: the offset holds another capability");
            return;
        }
        last = at;
        at = Pci_.Config[at + 1] & 0xFC;
    }
    Capability_ = cap;
    // The live bytes and the power-on copy get the same edits, so the two agree on the capability
    // and on the link to it.
    for (EmuConfigBytes* bytes : {&Pci_.Config, &Pci_.PowerOn}) {
        (*bytes)[cap] = kSornVpdCapId;
        (*bytes)[cap + 1] = 0;
        for (uint32_t i = 2; i < 8; ++i) (*bytes)[cap + i] = 0;
        if (last == 0) {
            (*bytes)[0x34] = static_cast<uint8_t>(cap);
            (*bytes)[0x06] |= 0x10;  // status: capabilities list
        } else {
            (*bytes)[last + 1] = static_cast<uint8_t>(cap);
        }
    }
    // Software may write only the address register; the data dword is filled by Complete.
    Pci_.Writable[cap + 2] = Pci_.Writable[cap + 3] = 0xFF;
}

// A scheduled completion holds only a weak pointer to this flag. Once the object is gone the
// pointer has expired, and the callback returns before it touches any member.
EmuSornVpd::~EmuSornVpd() { *Alive_ = false; }

void EmuSornVpd::ConfigWritten(uint32_t offset, int width) {
    if (Capability_ == 0) return;
    const uint32_t reg = Capability_ + 2;
    // Any overlap counts: with the capability at 0xD0, a dword write at 0xD0 reaches the register
    // at 0xD2, while a write at 0xD4 does not.
    if (offset + static_cast<uint32_t>(width) <= reg || offset >= reg + 2) return;
    const uint32_t value = Pci_.Read(reg, 2);
    // This comes before the flag test, so a write with the flag set also abandons a read in
    // flight.
    ++Generation_;
    if (value & kSornVpdFlag) return;  // a VPD write: the chip's VPD is read-only
    ++ReadsStarted;
    // The read has been counted, but its flag will stay clear.
    if (Fault_.Take() >= 0) return;
    const uint32_t address = value & 0x7FFC;
    // With no delay the flag is already set when the configuration write returns.
    if (DelayNs_ == 0) return Complete(address);
    const uint64_t generation = Generation_;
    std::weak_ptr<bool> alive = Alive_;
    Host_.ScheduleAt(Host_.NowNanoseconds() + DelayNs_, [this, alive, generation, address] {
        if (alive.expired() || generation != Generation_) return;
        Complete(address);
    });
}

void EmuSornVpd::Complete(uint32_t address) {
    uint32_t data = 0;
    for (uint32_t i = 0; i < 4; ++i) {
        // The lowest address goes into the lowest byte: the default image starts 82 0B 00 53, so
        // address 0 gives 0x53000B82.
        const size_t at = address + i;
        if (at < Image_.size()) data |= static_cast<uint32_t>(Image_[at]) << (8 * i);
    }
    EmuPciBus::Poke(Pci_, Capability_ + 4, 4, data);
    // The flag goes in after the data, so a set flag means that the data dword is valid.
    EmuPciBus::Poke(Pci_, Capability_ + 2, 2, (address & 0x7FFF) | kSornVpdFlag);
}

}  // namespace emu
