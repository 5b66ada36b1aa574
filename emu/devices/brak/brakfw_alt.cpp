// The emulated 40G firmware's alternate RAM (0x0900-0x0903), UDP tunnel filters (0x0B00, 0x0B01)
// and internal debug dump (0xFF08).
//
// Alternate RAM: 2,048 32-bit words; an address at or beyond that answers return code 14. The
// single write and read carry two address and data pairs (bytes 16-31), applied in order; the block
// forms carry the address in bytes 16-19 and the word count in bytes 20-23, and a block write
// whose words the host did not send answers return code 14.
// UDP tunnels: 16 filters; an add answers the lowest free index in byte 18 (none free: return code
// 16), a delete of an index not in use answers return code 2, one beyond the table 14.
// Debug dump: clusters 0-10, each of two tables of three entries; an answer returns one entry (its
// bytes are cluster, table and index, then the byte pattern of the index up to the buffer's length)
// and the next table and index in bytes 17 and 20-23: the next entry, index 0xFFFFFFFF with the
// next table after a table's last entry, table 0xFF and index 0xFFFFFFFF after the last table. A
// cluster above 10 or a table or index beyond the dump answers return code 14.
#include <algorithm>

#include "devices/brak/brakcommand.h"
#include "devices/brak/brakrecords.h"

namespace emu {

namespace {

constexpr uint32_t kAltRamWords = 2048;
constexpr uint16_t kRcNoRoom = 16;
constexpr uint8_t kDumpClusters = 11;
constexpr uint8_t kDumpTables = 2;
constexpr uint32_t kDumpEntries = 3;
constexpr uint8_t kDumpLastTable = 0xFF;
constexpr uint32_t kDumpLastIndex = 0xFFFFFFFF;

uint32_t AltWord(const EmuBrakAdapter& a, uint32_t address) {
    auto it = a.AltRam.find(address);
    return it == a.AltRam.end() ? 0 : it->second;
}

void AltWrite(EmuBrakCommand& c) {
    const auto p = BrakParamsAs<EmuBrakAltParams>(c.Descriptor);
    if (p.Address0 >= kAltRamWords || p.Address1 >= kAltRamWords) return c.Fail(kBrakRcInvalid);
    c.Adapter.AltRam[p.Address0] = p.Data0;
    c.Adapter.AltRam[p.Address1] = p.Data1;
}

void AltRead(EmuBrakCommand& c) {
    auto p = BrakParamsAs<EmuBrakAltParams>(c.Descriptor);
    if (p.Address0 >= kAltRamWords || p.Address1 >= kAltRamWords) return c.Fail(kBrakRcInvalid);
    p.Data0 = AltWord(c.Adapter, p.Address0);
    p.Data1 = AltWord(c.Adapter, p.Address1);
    BrakSetParams(c.Descriptor, p);
}

// The block forms: false (and return code 14) when the block does not fit the RAM or the buffer.
bool AltBlock(EmuBrakCommand& c, uint32_t* address, uint32_t* count) {
    const auto p = BrakParamsAs<EmuBrakAltBlockParams>(c.Descriptor);
    *address = p.Address;
    *count = p.Count;
    if (*address >= kAltRamWords || *count > kAltRamWords - *address || uint64_t{*count} * 4 > c.Capacity) {
        c.Fail(kBrakRcInvalid);
        return false;
    }
    return true;
}

void AltWriteBlock(EmuBrakCommand& c) {
    uint32_t address = 0, count = 0;
    if (!AltBlock(c, &address, &count)) return;
    // The words come from the bytes the host sent: a buffer not marked as data for the firmware
    // brings none.
    if (uint64_t{count} * 4 > c.Input.size()) return c.Fail(kBrakRcInvalid);
    for (uint32_t i = 0; i < count; ++i) {
        const size_t at = size_t{i} * 4;
        c.Adapter.AltRam[address + i] = static_cast<uint32_t>(c.Input[at] | c.Input[at + 1] << 8 |
                                                              c.Input[at + 2] << 16 | c.Input[at + 3] << 24);
    }
}

void AltReadBlock(EmuBrakCommand& c) {
    uint32_t address = 0, count = 0;
    if (!AltBlock(c, &address, &count)) return;
    std::vector<uint8_t> out(size_t{count} * 4, 0);
    for (uint32_t i = 0; i < count; ++i) BrakPut32(out, size_t{i} * 4, AltWord(c.Adapter, address + i));
    c.Return(std::move(out));
}

void AddUdpTunnel(EmuBrakCommand& c) {
    auto& tunnels = c.Adapter.UdpTunnels;
    auto free = std::find_if(tunnels.begin(), tunnels.end(), [](const auto& t) { return !t.InUse; });
    if (free == tunnels.end()) return c.Fail(kRcNoRoom);
    auto p = BrakParamsAs<EmuBrakUdpTunnelParams>(c.Descriptor);
    *free = {true, p.Port, p.Protocol};
    p.Index = static_cast<uint8_t>(free - tunnels.begin());
    BrakSetParams(c.Descriptor, p);
}

void DelUdpTunnel(EmuBrakCommand& c) {
    const uint8_t index = BrakParamsAs<EmuBrakUdpTunnelParams>(c.Descriptor).Index;
    if (index >= c.Adapter.UdpTunnels.size()) return c.Fail(kBrakRcInvalid);
    if (!c.Adapter.UdpTunnels[index].InUse) return c.Fail(kBrakRcNoEntry);
    c.Adapter.UdpTunnels[index] = {};
}

void DebugDump(EmuBrakCommand& c) {
    auto p = BrakParamsAs<EmuBrakDebugDumpParams>(c.Descriptor);
    const uint8_t cluster = p.Cluster, table = p.Table;
    const uint32_t index = p.Index;
    if (cluster >= kDumpClusters || table >= kDumpTables || index >= kDumpEntries || c.Capacity < 3) {
        return c.Fail(kBrakRcInvalid);
    }
    std::vector<uint8_t> out(std::min<uint32_t>(c.Capacity, 16), static_cast<uint8_t>(index));
    out[0] = cluster;
    out[1] = table;
    out[2] = static_cast<uint8_t>(index);
    uint8_t next_table = table;
    uint32_t next_index = index + 1;
    if (next_index == kDumpEntries) {
        next_index = kDumpLastIndex;
        next_table = table + 1 == kDumpTables ? kDumpLastTable : static_cast<uint8_t>(table + 1);
    }
    p.Table = next_table;
    p.Index = next_index;
    BrakSetParams(c.Descriptor, p);
    c.Descriptor.DataLength = static_cast<uint16_t>(out.size());
    c.Return(std::move(out));
}

constexpr EmuBrakHandler kBrakAltHandlers[] = {
    {kBrakOpAltWrite, AltWrite, false},     {kBrakOpAltWriteBlock, AltWriteBlock, false}, {kBrakOpAltRead, AltRead, false},
    {kBrakOpAltReadBlock, AltReadBlock, false}, {kBrakOpAddUdpTunnel, AddUdpTunnel, false},  {kBrakOpDelUdpTunnel, DelUdpTunnel, false},
    {kBrakOpDebugDump, DebugDump, false},
};

}  // namespace

std::span<const EmuBrakHandler> BrakAltHandlers() { return kBrakAltHandlers; }

}  // namespace emu
