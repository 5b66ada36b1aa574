// The switch chip's PCI Vital Product Data: the VPD capability (ID 3) the model adds to the
// function's capability list, the image behind it and the read protocol.
//
// Reading: software writes the capability's address register (bits 16-30 of its first dword) with
// the flag (bit 31) 0; vpd_delay_us later (default 1500: the second poll of a driver that waits 1 ms
// between polls sees it) the model puts the four bytes from the address (rounded down to 4) into the
// data dword (capability + 4) and sets the flag. A new address write abandons a read in flight.
// Writes with the flag set (VPD writes) are ignored.
//
// The image: an identifier string (tag 0x82), a read-only resource (0x90) with the keywords "PN",
// "VP" (the PEP number: length 2, two ASCII digits, or one digit and a zero byte below 10) and "RV",
// a read-write resource (0x91) with "V0", and the end tag 0x78. Bytes past the image read 0.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "devices/emufault.h"
#include "emuhost.h"

namespace emu {

struct EmuPciFunction;

// Damaged images (vpd_damage=SHAPE).
enum class EmuSornVpdDamage {
    None,
    BadVpLength,   // "bad_vp": the "VP" keyword has length 3
    NoVp,          // "no_vp": the read-only resource has no "VP"
    UnknownTag,    // "unknown_tag": tag 0x55 follows the identifier string
    LongKeyword,   // "long_keyword": a keyword's length runs past the end of its resource
    Wrap,          // "wrap": the identifier string's length brings the address back to 0
    ShortResource, // "short_resource": no "VP", and the read-only resource ends inside its last keyword
};

// The image of a PEP number (0-99) with a damage.
std::vector<uint8_t> SornVpdImage(uint32_t pep, EmuSornVpdDamage damage);

class EmuSornVpd {
public:
    // Reads the line's keys (vpd, vpd_cap, pep, vpd_image, vpd_damage, vpd_delay_us, vpd_fault) and
    // places the capability in the function's configuration space.
    EmuSornVpd(EmuHost& host, EmuPciFunction& function);
    ~EmuSornVpd();
    EmuSornVpd(const EmuSornVpd&) = delete;
    EmuSornVpd& operator=(const EmuSornVpd&) = delete;

    // A configuration write reached the function.
    void ConfigWritten(uint32_t offset, int width);
    // The function was reset: a read in flight is abandoned.
    void Reset() { ++Generation_; }

    uint32_t Capability() const { return Capability_; }  // 0: no VPD
    const std::vector<uint8_t>& Image() const { return Image_; }
    uint32_t ReadsStarted = 0;

private:
    void Complete(uint32_t address);

    EmuHost& Host_;
    EmuPciFunction& Pci_;
    uint32_t Capability_ = 0;
    std::vector<uint8_t> Image_;
    uint64_t DelayNs_ = 0;
    EmuFaultKnob Fault_;  // vpd_fault=never: a read never completes
    uint64_t Generation_ = 0;
    std::shared_ptr<bool> Alive_ = std::make_shared<bool>(true);
};

}  // namespace emu
