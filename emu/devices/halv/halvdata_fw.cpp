// The emulated 100G firmware's LAN transmit queue commands. The state is EmuHalvFirmwareFunction::Data
// (halvdata.h), per function; the queues' leaves live in the adapter's scheduler (halvfw_sched.h).
//
// Answers the host code relies on:
// - 0x0C30: byte 16 groups of {parent TEID, count, 3 bytes, count × 48-byte queues}; each queue
//   becomes a leaf element under the group's parent and gets its TEID at queue bytes 4-7; the
//   buffer comes back. A group running past the buffer answers 14; an unknown parent 2. Nothing
//   is added unless every group is sound. Return code 13 (already exists) is injected with
//   fault_0x0C30=13.
// - 0x0C31: byte 16 is 8, or 9 for a VM reset; byte 17 the groups of {parent TEID, count, 1 byte,
//   count queue IDs, 2 filler bytes when count is even}; each named queue's leaf is removed. The
//   command is recorded as it came (EmuHalvTxDisable). Groups running past the buffer answer 14.
// - 0x0C32: counted and answered with the descriptor as sent (byte 17: the queues moved).
// - 0x0603 keeps the maximum frame (bytes 16-17), 0x0613 the link event mask (bytes 24-25),
//   0x0620 MAC loopback (byte 16 bit 0) for the function's data path (halvdata.h).
#include <algorithm>
#include <span>

#include "devices/halv/halvcommand.h"

namespace emu {

namespace {

constexpr uint32_t kDataFwQueueBytes = 48;

uint32_t DataFwGet32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16) | static_cast<uint32_t>(p[3]) << 24;
}

void DataFwAddQueues(EmuHalvCommand& c) {
    EmuHalvSchedState& s = c.Adapter.Sched;
    const uint32_t groups = c.Descriptor.Byte(16);
    std::vector<uint8_t> data(c.Input);
    uint32_t at = 0;
    for (uint32_t g = 0; g < groups; ++g) {
        if (at + 8 > data.size()) return c.Fail(kHalvRcInvalid);
        const uint32_t count = data[at + 4];
        if (at + 8 + uint64_t{count} * kDataFwQueueBytes > data.size()) return c.Fail(kHalvRcInvalid);
        if (s.Find(DataFwGet32(data.data() + at)) == nullptr) return c.Fail(kHalvRcNoEntry);
        at += 8 + count * kDataFwQueueBytes;
    }
    at = 0;
    for (uint32_t g = 0; g < groups; ++g) {
        const uint32_t parent_teid = DataFwGet32(data.data() + at);
        const uint32_t count = data[at + 4];
        const EmuHalvSchedElement parent = *s.Find(parent_teid);
        at += 8;
        for (uint32_t i = 0; i < count; ++i, at += kDataFwQueueBytes) {
            uint8_t* queue = data.data() + at;
            EmuHalvSchedElement e;
            e.Parent = parent_teid;
            e.Teid = s.NextTeid++;
            e.Port = parent.Port;
            e.Layer = static_cast<uint8_t>(parent.Layer + 1);
            std::copy_n(queue + 32, 16, e.Data.begin());
            e.Data[0] = 5;  // a leaf
            s.Elements[e.Teid] = e;
            EmuHalvTxQueue q;
            q.Teid = e.Teid;
            q.Parent = parent_teid;
            std::copy_n(queue + 8, q.Context.size(), q.Context.begin());
            const uint16_t id = static_cast<uint16_t>(queue[0] | queue[1] << 8);
            c.Function.Data.TxQueues[id] = q;
            for (int b = 0; b < 4; ++b) queue[4 + b] = static_cast<uint8_t>(e.Teid >> (8 * b));
        }
    }
    c.Return(std::move(data));
}

void DataFwDisableQueues(EmuHalvCommand& c) {
    EmuHalvTxDisable d;
    d.Flags = c.Descriptor.Byte(16);
    d.Groups = c.Descriptor.Byte(17);
    d.Word = c.Descriptor.Word(18);
    d.Length = static_cast<uint32_t>(c.Input.size());
    uint32_t at = 0;
    for (uint32_t g = 0; g < d.Groups && !c.Input.empty(); ++g) {
        if (at + 6 > c.Input.size()) return c.Fail(kHalvRcInvalid);
        const uint32_t count = c.Input[at + 4];
        const uint32_t size = 6 + 2 * count + (count % 2 == 0 ? 2 : 0);
        if (at + size > c.Input.size()) return c.Fail(kHalvRcInvalid);
        for (uint32_t i = 0; i < count; ++i)
            d.QueueIds.push_back(static_cast<uint16_t>(c.Input[at + 6 + 2 * i] | c.Input[at + 7 + 2 * i] << 8));
        at += size;
    }
    auto& queues = c.Function.Data.TxQueues;
    for (uint16_t id : d.QueueIds) {
        auto found = queues.find(id);
        if (found == queues.end()) continue;
        c.Adapter.Sched.Elements.erase(found->second.Teid);
        queues.erase(found);
    }
    c.Function.Data.TxDisables.push_back(d);
}

void DataFwMoveQueues(EmuHalvCommand& c) { ++c.Function.Data.TxMoves; }

void DataFwMacConfig(EmuHalvCommand& c) {
    c.Function.Data.MaxFrame = c.Descriptor.Word(16);
    ++c.Function.Data.MacConfigs;
}

void DataFwEventMask(EmuHalvCommand& c) {
    c.Function.Data.EventMask = c.Descriptor.Word(24);
    c.Function.Data.EventMasks.push_back(c.Function.Data.EventMask);
}

void DataFwMacLoopback(EmuHalvCommand& c) { c.Function.Data.MacLoopback = (c.Descriptor.Byte(16) & 1) != 0; }

constexpr EmuHalvHandler kHalvDataHandlers[] = {
    {0x0C30, DataFwAddQueues, false},
    {0x0C31, DataFwDisableQueues, false},
    {0x0C32, DataFwMoveQueues, false},
    {0x0603, DataFwMacConfig, false},
    {0x0613, DataFwEventMask, false},
    {0x0620, DataFwMacLoopback, false},
};

}  // namespace

std::span<const EmuHalvHandler> HalvDataHandlers() { return kHalvDataHandlers; }

}  // namespace emu
