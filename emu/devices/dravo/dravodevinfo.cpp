// The device information the default NVM image holds: the part number (legacy words, or a string block
// with pba_string=TEXT), the SAN MAC addresses of both ports, the WWN prefixes, the FCoE boot flag and
// option ROM version, and the NVM, OEM and E-track version words.
#include <string>

#include "devices/dravo/dravostate.h"
#include "emuhost.h"

namespace emu {

namespace {

// Device-information blocks of this file's own layout; the names carry the file's word, since the
// image builder's layout (dravoimage.h) has a SAN block of its own at another word.
constexpr uint32_t kDevInfoPbaBlock = 0xA0, kDevInfoSanBlock = 0xC0, kDevInfoWwnBlock = 0xD0,
                   kDevInfoOemBlock = 0xE0, kDevInfoOptionRomBlock = 0x100;
constexpr size_t kDevInfoPbaTextMax = 2 * (kDevInfoSanBlock - kDevInfoPbaBlock - 1);

}  // namespace

void DravoBuildDeviceInfoWords(EmuDravoAdapter& adapter, const EmuFunctionDesc& desc) {
    const std::string text = desc.Get("pba_string");
    if (text.size() > kDevInfoPbaTextMax) desc.Refuse("pba_string: at most 62 characters");
    if (text.empty() || text.size() > kDevInfoPbaTextMax) {
        adapter.SetWord(dravodevinfo::kPba0, 0x1234);
        adapter.SetWord(dravodevinfo::kPba1, 0x5678);
    } else {
        // Two characters a word, the first in the high byte; an odd text ends with a zero byte.
        const uint32_t words = static_cast<uint32_t>((text.size() + 1) / 2);
        adapter.SetWord(dravodevinfo::kPba0, 0xFAFA);
        adapter.SetWord(dravodevinfo::kPba1, kDevInfoPbaBlock);
        adapter.SetWord(kDevInfoPbaBlock, static_cast<uint16_t>(words + 1));
        for (uint32_t i = 0; i < words; ++i) {
            const uint8_t high = static_cast<uint8_t>(text[2 * i]);
            const uint8_t low = 2 * i + 1 < text.size() ? static_cast<uint8_t>(text[2 * i + 1]) : 0;
            adapter.SetWord(kDevInfoPbaBlock + 1 + i, static_cast<uint16_t>(high << 8 | low));
        }
    }

    // SAN MAC addresses 00:A0:C9:BB:DD:8P, port 1's three words after port 0's.
    adapter.SetWord(dravodevinfo::kSanPointer, kDevInfoSanBlock);
    for (uint32_t port = 0; port < 2; ++port) {
        const uint8_t address[6] = {0x00, 0xA0, 0xC9, static_cast<uint8_t>(desc.Bus), static_cast<uint8_t>(desc.Device),
                                    static_cast<uint8_t>(0x80 | port)};
        for (uint32_t i = 0; i < 3; ++i)
            adapter.SetWord(kDevInfoSanBlock + 3 * port + i,
                            static_cast<uint16_t>(address[2 * i] | address[2 * i + 1] << 8));
    }

    adapter.SetWord(dravodevinfo::kWwnPointer, kDevInfoWwnBlock);
    adapter.SetWord(kDevInfoWwnBlock, 0x1);  // the block carries WWN prefixes
    adapter.SetWord(kDevInfoWwnBlock + 7, dravodevinfo::kWwnn);
    adapter.SetWord(kDevInfoWwnBlock + 8, dravodevinfo::kWwpn);

    // FCoE capable, boot enabled; option ROM 1, build 0x0203, patch 4.
    adapter.SetWord(dravodevinfo::kFcoeCaps, 0x20);
    adapter.SetWord(dravodevinfo::kOptionRomPointer, kDevInfoOptionRomBlock);
    adapter.SetWord(kDevInfoOptionRomBlock, 0x1);
    adapter.SetWord(kDevInfoOptionRomBlock + 0x83, 0x0102);
    adapter.SetWord(kDevInfoOptionRomBlock + 0x84, 0x0304);

    adapter.SetWord(dravodevinfo::kOemPointer, kDevInfoOemBlock);
    adapter.SetWord(kDevInfoOemBlock, 3);
    adapter.SetWord(kDevInfoOemBlock + 1, 0);
    adapter.SetWord(kDevInfoOemBlock + 2, 0x0102);
    adapter.SetWord(kDevInfoOemBlock + 3, 0x0003);

    adapter.SetWord(dravodevinfo::kNvmVersion, 0x2051);
    adapter.SetWord(dravodevinfo::kSecondVersion, 0x3062);
    adapter.SetWord(dravodevinfo::kThirdVersion, 0x4005);
    adapter.SetWord(dravodevinfo::kOlvanVersion, 0x1230);
    adapter.SetWord(dravodevinfo::kEtrackLow, 0x0ACE);
    adapter.SetWord(dravodevinfo::kEtrackHigh, 0x8001);
}

}  // namespace emu
