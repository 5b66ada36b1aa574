// The emulated 10G function's IPsec engine (dravooffload.h).
#include "devices/dravo/dravooffload.h"

#include "devices/dravo/dravomodel.h"
#include "emupci.h"

namespace emu {

namespace {

// Gives software indirect access to the IPsec tables: it fills staging registers, then writes an
// index register that names the entry and carries the command. The write hook moves the data
// between registers and EmuDravoOffloadState at once, and the read hook then counts down the reads
// that still show the command bit. Staging registers have no hook here, so a store takes whatever
// they hold at that moment. DravoOffloadConfigure has to run before the hooks, since it creates
// the state they all use.
constexpr uint32_t kOffTxIndex = 0x08900, kOffTxSalt = 0x08904, kOffTxKey = 0x08908;
constexpr uint32_t kOffRxIndex = 0x08E00, kOffRxAddress = 0x08E04, kOffRxSpi = 0x08E14, kOffRxIpIndex = 0x08E18;
constexpr uint32_t kOffRxKey = 0x08E1C, kOffRxSalt = 0x08E2C, kOffRxMode = 0x08E30;
constexpr uint32_t kOffStore = 1u << 31, kOffLoad = 1u << 30;
constexpr uint32_t kOffTableIp = 1, kOffTableSpi = 2, kOffTableKey = 3;
constexpr uint32_t kOffIpEntries = 128;
constexpr uint32_t kOffMaxBusyReads = 1000;

EmuDravoOffloadState& Off(EmuDravoModel& f) { return *f.Offload; }

// The mask keeps the entry within 0-1023, the size of the SPI, key and transmit tables, so those
// need no range check. For example, receive index 0x8000002D stores into table 2 (SPI), entry 5.
uint32_t Entry(uint32_t value) { return value >> 3 & 0x3FF; }

void RxStore(EmuDravoModel& f, uint32_t table, uint32_t entry) {
    EmuDravoOffloadState& o = Off(f);
    switch (table) {
        case kOffTableIp:
            // The index can name 1,024 entries but this table has 128. A store past the end
            // changes nothing, yet the caller still counts it and goes busy.
            if (entry >= kOffIpEntries) return;
            for (uint32_t w = 0; w < 4; ++w) o.RxAddress[entry][w] = f.Peek(kOffRxAddress + 4 * w);
            return;
        case kOffTableSpi:
            o.RxSpi[entry] = f.Peek(kOffRxSpi);
            o.RxIpIndex[entry] = f.Peek(kOffRxIpIndex) & 0x7F;
            return;
        case kOffTableKey:
            for (uint32_t w = 0; w < 4; ++w) o.RxKey[entry].Key[w] = f.Peek(kOffRxKey + 4 * w);
            o.RxKey[entry].Salt = f.Peek(kOffRxSalt);
            o.RxKey[entry].Mode = f.Peek(kOffRxMode) & 0x1F;
            return;
        default: return;
    }
}

void RxLoad(EmuDravoModel& f, uint32_t table, uint32_t entry) {
    EmuDravoOffloadState& o = Off(f);
    switch (table) {
        case kOffTableIp:
            // Entries past the table load as zero, so the staging registers don't keep an earlier
            // entry's address.
            for (uint32_t w = 0; w < 4; ++w)
                f.Poke(kOffRxAddress + 4 * w, entry < kOffIpEntries ? o.RxAddress[entry][w] : 0);
            return;
        case kOffTableSpi:
            f.Poke(kOffRxSpi, o.RxSpi[entry]);
            f.Poke(kOffRxIpIndex, o.RxIpIndex[entry]);
            return;
        case kOffTableKey:
            for (uint32_t w = 0; w < 4; ++w) f.Poke(kOffRxKey + 4 * w, o.RxKey[entry].Key[w]);
            f.Poke(kOffRxSalt, o.RxKey[entry].Salt);
            f.Poke(kOffRxMode, o.RxKey[entry].Mode);
            return;
        default: return;
    }
}

void RxIndexWritten(EmuDravoModel& f, EmuRegAt at, uint32_t value) {
    EmuDravoOffloadState& o = Off(f);
    // Store wins when both command bits are set, and completion clears both.
    const bool store = (value & kOffStore) != 0, load = !store && (value & kOffLoad) != 0;
    if (!store && !load) return;
    // Each command takes one knob occasion and sets the flag afresh, so a stuck index lasts until
    // a later command escapes the knob.
    o.RxStuck = o.IndexStuck.Take() >= 0;
    if (o.RxStuck) return;
    const uint32_t table = value >> 1 & 3;
    if (store) {
        RxStore(f, table, Entry(value));
        ++o.Stores;
    } else {
        RxLoad(f, table, Entry(value));
        ++o.Loads;
    }
    o.RxBusy = o.BusyReads;
    // With a busy count of 0 the read hook returns early and would never clear the bits, so they
    // clear here.
    if (o.RxBusy == 0) f.Poke(at.Offset, value & ~(kOffStore | kOffLoad));
}

uint32_t RxIndexRead(EmuDravoModel& f, EmuRegAt at, uint32_t stored) {
    EmuDravoOffloadState& o = Off(f);
    if (o.RxStuck || o.RxBusy == 0) return stored;
    // The read that reaches zero still returns the busy value. With a count of 1, the first read
    // shows the bit set and the second shows it clear.
    if (--o.RxBusy == 0) f.Poke(at.Offset, stored & ~(kOffStore | kOffLoad));
    return stored;
}

void TxIndexWritten(EmuDravoModel& f, EmuRegAt at, uint32_t value) {
    EmuDravoOffloadState& o = Off(f);
    if ((value & kOffStore) == 0) return;
    o.TxStuck = o.IndexStuck.Take() >= 0;
    if (o.TxStuck) return;
    EmuDravoIpsecSa& sa = o.TxKey[Entry(value)];
    for (uint32_t w = 0; w < 4; ++w) sa.Key[w] = f.Peek(kOffTxKey + 4 * w);
    sa.Salt = f.Peek(kOffTxSalt);
    ++o.Stores;
    o.TxBusy = o.BusyReads;
    if (o.TxBusy == 0) f.Poke(at.Offset, value & ~kOffStore);
}

uint32_t TxIndexRead(EmuDravoModel& f, EmuRegAt at, uint32_t stored) {
    EmuDravoOffloadState& o = Off(f);
    if (o.TxStuck || o.TxBusy == 0) return stored;
    if (--o.TxBusy == 0) f.Poke(at.Offset, stored & ~kOffStore);
    return stored;
}

constexpr EmuDravoRegRow kOffloadRows[] = {
    {.Name = "IPsec transmit index", .Offset = kOffTxIndex, .Read = TxIndexRead, .Write = TxIndexWritten},
    {.Name = "IPsec receive index", .Offset = kOffRxIndex, .Read = RxIndexRead, .Write = RxIndexWritten},
};

}  // namespace

EmuDravoRegRows DravoOffloadRegisterRows() { return kOffloadRows; }

void DravoOffloadConfigure(EmuDravoModel& function, const EmuFunctionDesc& desc) {
    function.Offload = std::make_unique<EmuDravoOffloadState>();
    EmuDravoOffloadState& o = Off(function);
    o.BusyReads = static_cast<uint32_t>(desc.GetNumber("ipsec_busy_reads", 1, kOffMaxBusyReads));
    o.IndexStuck = EmuReadFaultKnob(desc, "ipsec_index", {"stuck"});
}

// Knobs, the configured busy count and the Stores and Loads counters survive a reset.
void DravoOffloadReset(EmuDravoModel& function) {
    if (!function.Offload) return;
    EmuDravoOffloadState& o = Off(function);
    o.RxAddress = {};
    o.RxSpi = {};
    o.RxIpIndex = {};
    o.RxKey = {};
    o.TxKey = {};
    o.RxBusy = o.TxBusy = 0;
    o.RxStuck = o.TxStuck = false;
}

}  // namespace emu
