// The 10G model's MAC-feature registers of the Sarvo family (rows for every generation; only the
// Sarvo family's driver gives them a meaning):
//   0x02400 DMA coalescing control, 0x043A0 EEE control, 0x050B0/0x050B4 source-address pruning (one
//     bit per pool), 0x02F00 receive DMA control, 0x05818 multiple-receive-queues control: storage
//   0x03300 + 4 tc (8) DMA coalescing receive thresholds: bits 8:0 (KB) hold what is written
//   0x04268 maximum frame size: bits 31:16 in bytes, 1518 at power-on
//   0x08130 + 4 i and 0x02FB0 + 4 i (4 each) the transmit and receive queues flagged by malicious
//     driver detection, one bit per queue: the driver clears a flag by writing 1 (tests set them)
// The anti-spoofing words (0x08200, dravofilters.cpp), receive control (0x03000), the packet buffer
// sizes (0x03C00) and VM-to-VM loopback (0x08220, dravounits.cpp) and transmit DMA control (0x04A80,
// dravodata.cpp) have their rows with their concerns.
#include "devices/dravo/dravoregs.h"

namespace emu {

namespace {

constexpr uint32_t kDefaultMaxFrame = 1518u << 16;

constexpr EmuDravoRegRow kDravoSarvoMacRows[] = {
    {.Name = "DMA coalescing control", .Offset = 0x02400},
    {.Name = "DMA coalescing receive threshold", .Offset = 0x03300, .Count = 8, .Writable = 0x1FF},
    {.Name = "maximum frame size", .Offset = 0x04268, .Reset = kDefaultMaxFrame, .Writable = 0xFFFF0000u},
    {.Name = "EEE control", .Offset = 0x043A0},
    {.Name = "source-address pruning (pools 0-31)", .Offset = 0x050B0},
    {.Name = "source-address pruning (pools 32-63)", .Offset = 0x050B4},
    {.Name = "receive DMA control", .Offset = 0x02F00},
    {.Name = "multiple receive queues control", .Offset = 0x05818},
    {.Name = "malicious driver transmit queues", .Offset = 0x08130, .Count = 4, .Writable = 0, .W1c = 0xFFFFFFFFu},
    {.Name = "malicious driver receive queues", .Offset = 0x02FB0, .Count = 4, .Writable = 0, .W1c = 0xFFFFFFFFu},
};

}  // namespace

EmuDravoRegRows DravoSarvoMacRegisterRows() { return kDravoSarvoMacRows; }

}  // namespace emu
