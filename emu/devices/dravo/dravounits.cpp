// The 10G model's statistics counters and receive/transmit units: their register rows and behaviour
// (dravounits.h).
#include "devices/dravo/dravounits.h"

#include <algorithm>
#include <iterator>

#include "devices/dravo/dravobypass.h"
#include "devices/dravo/dravoirqtest.h"
#include "devices/dravo/dravolink.h"
#include "devices/dravo/dravomodel.h"
#include "devices/dravo/dravonerit.h"
#include "emupci.h"

namespace emu {

namespace {

// Describes the statistics and unit registers as one table of rows whose hooks add side effects to
// plain storage. Counter reads are tallied and may clear the register, pin reads are composed from
// several helpers, and some control writes are counted. What the hooks remember lives in a
// per-function record reached through DravoUnits, which creates and configures it on first use.
// The table must start with an unbroken run of counter rows, because the statistics view is cut
// from its front.
constexpr uint32_t kTxQueues = 128;
constexpr uint32_t kPacketBuffers = 8;
constexpr uint32_t kQueueStats = 16;

// A counter read: counted; it clears when the generation has the counter (on the others the
// register is plain storage).
template <uint32_t Mark>
uint32_t CountRead(EmuDravoModel& f, EmuRegAt at, uint32_t stored) {
    // Tallied by register offset, so the elements of a repeated counter are told apart, and before
    // the generation check, so reads of an absent counter are tallied too.
    ++DravoUnits(f).StatisticsReads[at.Offset];
    const bool olvan = f.Variant().Generation == EmuDravoGeneration::Olvan;
    // A Mark of 0 means the counter exists on all generations.
    const bool present = Mark == kDravoStatOlvanOnly ? olvan : Mark == kDravoStatNotOlvan ? !olvan : true;
    // The value was passed in as stored, so clearing the register here does not lose what the
    // reader gets.
    if (present) f.Poke(at.Offset, 0);
    return stored;
}

template <uint32_t Mark = 0>
constexpr EmuDravoRegRow Stat(const char* name, uint32_t offset, uint32_t count = 1, uint32_t stride = 4) {
    // The mark is used twice: in Flags for code that walks the rows, and as the template argument
    // that picks the matching read hook. Giving one without the other would make the two disagree.
    return {.Name = name,
            .Offset = offset,
            .Count = count,
            .Stride = stride,
            .Flags = kDravoStatistics | Mark,
            .Read = CountRead<Mark>};
}

// The module-present pin of ESDP by generation (0: none).
uint32_t ModulePresentPin(const EmuDravoModel& f) {
    // The pin is returned as a mask, not a bit number. With 0, the ESDP read neither sets nor
    // clears anything for the module.
    switch (f.Variant().Generation) {
    case EmuDravoGeneration::Nerit:
        return 0x4;
    case EmuDravoGeneration::SarvoEmX:
    case EmuDravoGeneration::SarvoEmA:
        return 0x1;
    default:
        return 0;
    }
}

// The statistics rows first: DravoStatisticsRows is their part of the table.
constexpr EmuDravoRegRow kUnitRows[] = {
    Stat("CRC errors", 0x04000),
    Stat("illegal bytes", 0x04004),
    Stat("error bytes", 0x04008),
    Stat("MAC short packets discarded", 0x04010),
    Stat("missed packets", 0x03FA0, 8),
    Stat("MAC local faults", 0x04034),
    Stat("MAC remote faults", 0x04038),
    Stat("receive length errors", 0x04040),
    Stat("link XON transmitted", 0x03F60),
    Stat("link XOFF transmitted", 0x03F68),
    Stat<kDravoStatOlvanOnly>("link XON received (olvan)", 0x0CF60, 1, 4),
    Stat<kDravoStatOlvanOnly>("link XOFF received (olvan)", 0x0CF68, 1, 4),
    Stat<kDravoStatNotOlvan>("link XON received", 0x041A4, 1, 4),
    Stat<kDravoStatNotOlvan>("link XOFF received", 0x041A8, 1, 4),
    Stat("priority XON transmitted", 0x03F00, 8),
    Stat("priority XOFF transmitted", 0x03F20, 8),
    Stat<kDravoStatOlvanOnly>("priority XON received (olvan)", 0x0CF00, 8, 4),
    Stat<kDravoStatOlvanOnly>("priority XOFF received (olvan)", 0x0CF20, 8, 4),
    Stat<kDravoStatNotOlvan>("priority XON received", 0x04140, 8, 4),
    Stat<kDravoStatNotOlvan>("priority XOFF received", 0x04160, 8, 4),
    Stat<kDravoStatNotOlvan>("priority XON to XOFF", 0x03240, 8, 4),
    Stat("received packets by size", 0x0405C, 10),
    Stat("good octets received", 0x04088),
    Stat("good octets received high", 0x0408C),
    Stat("good octets transmitted", 0x04090),
    Stat("good octets transmitted high", 0x04094),
    Stat<kDravoStatOlvanOnly>("receive no buffers (olvan)", 0x03FC0, 8, 4),
    Stat("receive undersize to jabber", 0x040A4, 6),
    Stat("management packets dropped", 0x0CF90),
    Stat("total octets received", 0x040C0),
    Stat("total octets received high", 0x040C4),
    Stat("transmitted packets by size", 0x040D0, 10),
    Stat("queue packets received", 0x01030, kQueueStats, 0x40),
    Stat("queue packets transmitted", 0x06030, kQueueStats, 0x40),
    Stat("queue octets received", 0x01034, kQueueStats, 0x40),
    Stat<kDravoStatOlvanOnly>("queue octets transmitted (olvan)", 0x06034, kQueueStats, 0x40),
    Stat<kDravoStatNotOlvan>("queue octets received high", 0x01038, kQueueStats, 0x40),
    Stat<kDravoStatNotOlvan>("queue octets transmitted", 0x08700, kQueueStats, 8),
    Stat<kDravoStatNotOlvan>("queue octets transmitted high", 0x08704, kQueueStats, 8),
    Stat<kDravoStatNotOlvan>("queue receive drops", 0x01430, kQueueStats, 0x40),

    {.Name = "ESDP",
     .Offset = dravoreg::kEsdp,
     .Read =
         [](EmuDravoModel& f, EmuRegAt, uint32_t stored) {
             // The pin state is computed on each read and not stored, so whatever software wrote
             // to that bit is overridden where the generation has the pin.
             const uint32_t pin = ModulePresentPin(f);
             // The value passes through a chain, nerit first, then bypass, then the interrupt
             // test, and each step receives the result of the one before. A later step therefore
             // has the last word on a bit that two of them change.
             const uint32_t pins = DravoNeritEsdpRead(f, DravoUnits(f).ModulePresent ? stored | pin : stored & ~pin);
             return DravoIrqTestEsdpRead(f, DravoBypassPinsRead(f, pins));
         },
     .Write =
         [](EmuDravoModel& f, EmuRegAt, uint32_t stored) {
             // The pins are shared, so the three helpers receive the same written value.
             DravoNeritEsdpWritten(f, stored);
             DravoBypassPinsWritten(f, stored);
             DravoLinkPinsWritten(f, stored);
         }},
    {.Name = "receive control", .Offset = dravoreg::kRxControl},
    {.Name = "user priority to traffic class", .Offset = dravoreg::kUpToTc},
    {.Name = "receive packet buffer size", .Offset = dravoreg::kRxPbSize, .Count = kPacketBuffers},
    {.Name = "transmit packet buffer threshold", .Offset = dravoreg::kTxPbThreshold, .Count = kPacketBuffers},
    {.Name = "transmit descriptor control",
     .Offset = dravoreg::kTxDescControl,
     .Count = kTxQueues,
     .Stride = 0x40,
     .Flags = kEmuRegHookStores,
     .Write =
         [](EmuDravoModel& f, EmuRegAt at, uint32_t value) {
             // The old value has to be examined before the Poke replaces it. Only a change of the
             // enable bit from 1 to 0 counts; writing 0 to a queue that is already disabled does
             // not.
             if (dravoreg::kTxQueueEnable.Get(f.Peek(at.Offset)) && !dravoreg::kTxQueueEnable.Get(value))
                 ++DravoUnits(f).TxQueueToggles[at.Index];
             // With kEmuRegHookStores the hook does the storing itself; without this line the
             // write would be lost.
             f.Poke(at.Offset, value);
         }},
    {.Name = "VM-to-VM loopback control", .Offset = dravoreg::kVmLoopback},
    {.Name = "security receive control", .Offset = dravoreg::kSecRxControl},
    {.Name = "security receive status",
     .Offset = dravoreg::kSecRxStatus,
     .Writable = 0,
     .Read =
         [](EmuDravoModel& f, EmuRegAt, uint32_t stored) {
             // Ready is derived from the control register on each read, so it goes away as soon as
             // software enables the path again.
             bool ready = dravoreg::kSecRxDisable.Get(f.Peek(dravoreg::kSecRxControl)) != 0;
             // The fault is asked for only when ready would be reported, so polls made while the
             // path is enabled use up no occasion.
             if (ready && DravoUnits(f).SecRxLate.Take() >= 0) ready = false;
             return dravoreg::kSecRxReady.With(stored, ready ? 1 : 0);
         }},
    {.Name = "transmit packet buffer size", .Offset = dravoreg::kTxPbSize, .Count = kPacketBuffers},
    {.Name = "general control extension",
     .Offset = dravoreg::kGeneralControlExt,
     .Write =
         [](EmuDravoModel& f, EmuRegAt, uint32_t stored) {
             if (dravoreg::kBuffersClear.Get(stored)) ++DravoUnits(f).BufferClears;
         }},
};

// Counts the rows before the first one without the statistics flag. A counter added after the ESDP
// row would still work as a register but would be left out of DravoStatisticsRows.
constexpr size_t kStatisticsRows =
    std::find_if(std::begin(kUnitRows), std::end(kUnitRows), [](const EmuDravoRegRow& row) {
        return !(row.Flags & kDravoStatistics);
    }) - std::begin(kUnitRows);

}  // namespace

EmuDravoRegRows DravoUnitRegisterRows() { return kUnitRows; }

EmuDravoRegRows DravoStatisticsRows() { return EmuDravoRegRows(kUnitRows).first(kStatisticsRows); }

// Returns a reference into the map. References to unordered_map elements survive later insertions,
// so adding another function does not invalidate it.
EmuDravoUnitState& EmuDravoUnits::Of(EmuDravoModel& function) {
    auto [it, made] = States_.try_emplace(&function);
    // Configuration is read once, when the record is made. Reading it again on later calls would
    // restart the fault knob and undo changes to ModulePresent.
    if (made) {
        const EmuFunctionDesc& d = function.Pci().Desc;
        it->second.SecRxLate = EmuReadFaultKnob(d, "secrx_ready", {"late"});
        it->second.ModulePresent = d.GetFlag("module_present", true);
    }
    return it->second;
}

EmuDravoUnitState& DravoUnits(EmuDravoModel& function) { return function.Host().Component<EmuDravoUnits>().Of(function); }

}  // namespace emu
