// The emulated 100G firmware's debug dump (0xFF08) and firmware-log events. Behaviour in
// halvfw_log.h.
#include "devices/halv/halvfw_log.h"

#include <algorithm>
#include <span>

#include "devices/halv/halvcommand.h"

namespace emu {

namespace {

// Answers each dump request with generated bytes and with the table and index to ask for next. No
// cursor is kept between requests: the host's position travels in the descriptor, and a request is
// judged only against the cluster layout. The adapter's Dump state supplies that layout and
// collects the requests. Log events go a separate way, posted straight to a receive queue without
// a command.
constexpr uint32_t kFwLogDumpLastIndex = 0xFFFFFFFF;
constexpr uint16_t kFwLogEventOpcode = 0xFF33;

const std::map<uint8_t, EmuHalvDumpCluster>& FwLogDefaultClusters() {
    static const std::map<uint8_t, EmuHalvDumpCluster> clusters = [] {
        std::map<uint8_t, EmuHalvDumpCluster> made;
        for (uint8_t id : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 21}) {
            EmuHalvDumpCluster c;
            if (id == 4 || id == 6) {
                c.ByIndex = true;
                c.Tables = {{0, 3}};
            } else {
                c.Tables = {{0, 2}, {1, 1}};
                c.EndTable = id == 2 || id == 7 ? 0xFFFF : 0xFF;
            }
            made[id] = c;
        }
        return made;
    }();
    return clusters;
}

void FwLogDebugDump(EmuHalvCommand& c) {
    EmuHalvDumpState& d = c.Adapter.Dump;
    const uint8_t cluster_id = c.Descriptor.Byte(16);
    const uint16_t table_id = c.Descriptor.Word(18);
    const uint32_t index = c.Descriptor.Dword(20);
    d.Requests.push_back({cluster_id, table_id, index});
    // A cluster map set on the adapter replaces the defaults as a whole, so ids it omits are
    // refused.
    const auto& clusters = d.Clusters.empty() ? FwLogDefaultClusters() : d.Clusters;
    const auto found = clusters.find(cluster_id);
    if (found == clusters.end()) return c.Fail(kHalvRcInvalid);
    const EmuHalvDumpCluster& cluster = found->second;
    size_t position = 0;
    while (position < cluster.Tables.size() && cluster.Tables[position].Id != (cluster.ByIndex ? 0 : table_id))
        ++position;
    if (position == cluster.Tables.size()) return c.Fail(kHalvRcInvalid);
    const EmuHalvDumpTable& table = cluster.Tables[position];
    if (index >= table.Entries) return c.Fail(kHalvRcInvalid);

    std::vector<uint8_t> data(std::min(d.BlockBytes, c.Capacity));
    const uint8_t seed = HalvDumpBlockSeed(cluster_id, table.Id, index);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(seed + i);

    uint16_t next_table = table.Id;
    // With default cluster 0, table 0 index 0 answers (0, 1), table 0 index 1 answers (1,
    // 0xFFFFFFFF) and table 1 index 0 answers (0xFF, 0xFFFFFFFF). The last index is refused if
    // sent back, so the host must start the next table at 0.
    uint32_t next_index = index + 1;
    if (next_index >= table.Entries) {
        next_index = kFwLogDumpLastIndex;
        if (!cluster.ByIndex)
            next_table = position + 1 < cluster.Tables.size() ? cluster.Tables[position + 1].Id : cluster.EndTable;
    }
    if (d.RepeatIds) {
        // The id as asked, which differs from table.Id when an index-only cluster was sent a
        // nonzero table id.
        next_table = table_id;
        next_index = index;
    }
    c.Descriptor.SetWord(18, next_table);
    c.Descriptor.SetDword(20, next_index);
    c.Return(std::move(data));
}

constexpr EmuHalvHandler kFwLogHandlers[] = {
    {0xFF08, FwLogDebugDump, false},
};

}  // namespace

uint8_t HalvDumpBlockSeed(uint8_t cluster, uint16_t table, uint32_t index) {
    // Wraps at 256: cluster 21, table 1, index 0 gives 651 + 7 = 658, stored as 146.
    return static_cast<uint8_t>(cluster * 31 + table * 7 + index * 3);
}

bool HalvPostFwLogEvent(EmuHalvModel& function, int queue, bool second_source, const std::vector<uint8_t>& data) {
    EmuHalvDescriptor event{};
    event.Opcode = kFwLogEventOpcode;
    event.SetByte(16, second_source ? 1 : 0);
    return function.PostEvent(queue, event, data);
}

std::span<const EmuHalvHandler> HalvFwLogHandlers() { return kFwLogHandlers; }

}  // namespace emu
