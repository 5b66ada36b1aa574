// The 10G model's EEPROM or shadow RAM: the default image, and the register rows of the NVM with their
// behaviour. No rows yet: the registers hold what was written (EEC holds the presence bit the core
// puts there at power-on).
#include "devices/dravo/dravoregs.h"
#include "devices/dravo/dravostate.h"

namespace emu {

EmuDravoRegRows DravoNvmRegisterRows() { return {}; }

// The image's words: the first 64 (the control words and pointers) are 0 but for the pointers below,
// the rest erased (0xFFFF). The PCIe general block at 0x60 (its word 5 the port-swap word, 0), the
// LAN core blocks of ports 0 and 1 at 0x80 and 0x90 (words 1-3 the MAC address). The checksum word is
// left 0.
void DravoBuildNvmImage(EmuDravoAdapter& adapter, uint32_t bus, uint32_t device) {
    constexpr uint32_t kPcieGeneral = 0x60, kLanCore[2] = {0x80, 0x90};
    for (uint32_t i = 0; i < 0x40; ++i) adapter.SetWord(i, 0);
    adapter.SetWord(dravonvm::kPcieGeneralPointer, kPcieGeneral);
    adapter.SetWord(kPcieGeneral + 5, 0);
    for (uint32_t port = 0; port < 2; ++port) {
        const uint32_t block = kLanCore[port];
        adapter.SetWord(dravonvm::kLanCorePointer[port], static_cast<uint16_t>(block));
        adapter.SetWord(block, 0);
        const uint8_t address[6] = {
            0x00, 0xA0, 0xC9, static_cast<uint8_t>(bus), static_cast<uint8_t>(device), static_cast<uint8_t>(port)};
        for (uint32_t i = 0; i < 3; ++i)
            adapter.SetWord(block + 1 + i, static_cast<uint16_t>(address[2 * i] | address[2 * i + 1] << 8));
    }
}

}  // namespace emu
