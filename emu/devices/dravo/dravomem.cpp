// The 10G model's memory windows and ULT fuses: their register rows and behaviour (dravomem.h).
#include "devices/dravo/dravomem.h"

#include "devices/dravo/dravomodel.h"

namespace emu {

namespace {

// A FIFO control write: load or store the line through the data registers.
void FifoControl(EmuDravoModel& f, EmuRegAt at, uint32_t value) {
    EmuDravoMemState& mem = DravoMem(f);
    const uint32_t line = dravoreg::kFifoLine.Get(value);
    const uint64_t key = uint64_t{at.Offset} << 32 | line;
    const uint32_t first = at.Offset + dravoreg::kFifoData;
    // A load uses find, so reading a line nobody stored yields zeros without creating an entry.
    // With both command bits set, the load runs first and the store then writes the loaded dwords
    // back.
    if (dravoreg::kFifoLoad.Get(value)) {
        const auto it = mem.Fifo.find(key);
        for (uint32_t k = 0; k < dravoreg::kFifoDataRegisters; ++k)
            f.Poke(first + 4 * k, it == mem.Fifo.end() ? 0 : it->second[k]);
    }
    if (dravoreg::kFifoStore.Get(value)) {
        // The first store to a line creates its entry; a later one replaces all eight dwords.
        auto& dwords = mem.Fifo[key];
        for (uint32_t k = 0; k < dravoreg::kFifoDataRegisters; ++k) dwords[k] = f.Peek(first + 4 * k);
    }
    // Storing only the line makes both command bits read clear, so a driver that polls them sees
    // the command finished.
    f.Poke(at.Offset, line);
}

// An olvan descriptor cache control write: a write with the busy bit loads the line and completes.
void CacheControl(EmuDravoModel& f, EmuRegAt at, uint32_t value) {
    // Without the busy bit the value is merely stored: no load is counted and the data registers
    // keep their contents.
    if (dravoreg::kCacheBusy.Get(value)) {
        EmuDravoMemState& mem = DravoMem(f);
        ++mem.CacheCommands;
        // The mask drops bit 23 and bits 10:0. For the value 0x00801805 the line is 0x00001800,
        // while the control register then reads 0x00001805.
        const uint32_t line = value & dravoreg::kCacheLineMask;
        for (uint32_t k = 0; k < dravoreg::kCacheDataRegisters; ++k) {
            // The control offset is part of the key, so the two parts of the cache hold separate
            // contents under equal line values.
            const auto it = mem.Cache.find(std::make_tuple(at.Offset, line, k));
            f.Poke(at.Offset + dravoreg::kCacheData + 4 * k, it == mem.Cache.end() ? 0 : it->second);
        }
    }
    f.Poke(at.Offset, dravoreg::kCacheBusy.With(value, 0));
}

// Uses find rather than operator[], so a read never adds an entry to the record that a test
// inspects.
uint32_t Lookup(const std::map<uint32_t, uint32_t>& memory, uint32_t key) {
    const auto it = memory.find(key);
    return it == memory.end() ? 0 : it->second;
}

constexpr EmuDravoRegRow kMemRows[] = {
    {.Name = "FIFO control, first region",
     .Offset = dravoreg::kFifoFirstControl,
     .Flags = kEmuRegHookStores,
     .Write = FifoControl},
    {.Name = "FIFO data, first region",
     .Offset = dravoreg::kFifoFirstControl + dravoreg::kFifoData,
     .Count = dravoreg::kFifoDataRegisters},
    {.Name = "FIFO control, second region",
     .Offset = dravoreg::kFifoSecondControl,
     .Flags = kEmuRegHookStores,
     .Write = FifoControl},
    {.Name = "FIFO data, second region",
     .Offset = dravoreg::kFifoSecondControl + dravoreg::kFifoData,
     .Count = dravoreg::kFifoDataRegisters},
    {.Name = "descriptor cache control, first part",
     .Offset = dravoreg::kCacheFirstControl,
     .Flags = kEmuRegHookStores,
     .Write = CacheControl},
    {.Name = "descriptor cache data, first part",
     .Offset = dravoreg::kCacheFirstControl + dravoreg::kCacheData,
     .Count = dravoreg::kCacheDataRegisters},
    {.Name = "descriptor cache control, second part",
     .Offset = dravoreg::kCacheSecondControl,
     .Flags = kEmuRegHookStores,
     .Write = CacheControl},
    {.Name = "descriptor cache data, second part",
     .Offset = dravoreg::kCacheSecondControl + dravoreg::kCacheData,
     .Count = dravoreg::kCacheDataRegisters},
    {.Name = "internal-memory address", .Offset = dravoreg::kInternalAddress},
    {.Name = "internal-memory data",
     .Offset = dravoreg::kInternalData,
     .Writable = 0,
     .Read = [](EmuDravoModel& f, EmuRegAt, uint32_t) {
         // The address register is consulted at each read, so the driver must write the address
         // before it reads the data. The data register's own stored value is ignored.
         return Lookup(DravoMem(f).Internal, f.Peek(dravoreg::kInternalAddress));
     }},
    {.Name = "transmit descriptor cache line",
     .Offset = dravoreg::kTxCacheLine,
     .Read = [](EmuDravoModel&, EmuRegAt, uint32_t stored) { return dravoreg::kTxCacheReady.With(stored, 1); }},
    {.Name = "transmit descriptor cache data",
     .Offset = dravoreg::kTxCacheData,
     .Count = 4,
     .Writable = 0,
     .Read = [](EmuDravoModel& f, EmuRegAt at, uint32_t) {
         const uint32_t line = dravoreg::kTxCacheReady.With(f.Peek(dravoreg::kTxCacheLine), 0);
         return Lookup(DravoMem(f).TxCache, line * 4 + at.Index);
     }},
    {.Name = "ULT fuses low (olvan)", .Offset = dravoreg::kUltOlvanLow, .Writable = 0},
    {.Name = "ULT fuses high (olvan)", .Offset = dravoreg::kUltOlvanHigh, .Writable = 0},
    {.Name = "ULT fuses low", .Offset = dravoreg::kUltLow, .Writable = 0},
    {.Name = "ULT fuses high", .Offset = dravoreg::kUltHigh, .Writable = 0},
};

}  // namespace

EmuDravoRegRows DravoMemRegisterRows() { return kMemRows; }

// The record is keyed by the model's address, so each function has its own memories even when
// several sit on one adapter.
EmuDravoMemState& DravoMem(EmuDravoModel& function) { return function.Host().Component<EmuDravoMems>().Of(function); }

}  // namespace emu
