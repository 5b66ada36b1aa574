// The emulated 100G firmware's debug dump (0xFF08) and its firmware-log events (0xFF33).
//
// A dump reads a cluster of internal tables block by block: each answer carries one block of data
// and names the next table id and index the host asks for. Within a table the index counts up;
// when a table ends the answer names the following table with index 0xFFFFFFFF, and after the last
// table it names the cluster's end table (0xFF, or 0xFFFF for clusters 2 and 7) with 0xFFFFFFFF.
// Clusters 4 and 6 are read by index alone (table 0). A cluster or table the firmware lacks, or an
// index past a table's end, is refused (return code 14).
//
// Knobs: RepeatIds makes every answer name the table and index that were asked (a firmware that
// never advances); a data length above the caller's buffer comes from the "badlength" fault.
//
// The log events of the two log sources come from HalvPostFwLogEvent (parameter byte 0 bit 0 names
// the source).
#pragma once

#include <cstdint>
#include <map>
#include <vector>

namespace emu {

class EmuHalvModel;

struct EmuHalvDumpTable {
    uint16_t Id = 0;
    uint32_t Entries = 1;  // blocks of the table
};

struct EmuHalvDumpCluster {
    std::vector<EmuHalvDumpTable> Tables;  // in the order the dump walks them
    uint16_t EndTable = 0xFF;
    bool ByIndex = false;
};

struct EmuHalvDumpState {
    // By cluster id; empty: the default clusters (0-9 and 21, two or three blocks each).
    std::map<uint8_t, EmuHalvDumpCluster> Clusters;
    bool RepeatIds = false;
    uint32_t BlockBytes = 64;
    // Every request as cluster id, table id and index, in the order asked.
    struct Request {
        uint8_t Cluster;
        uint16_t Table;
        uint32_t Index;
    };
    std::vector<Request> Requests;
};

// The first byte of block `index` of a table (the block's bytes count up from it).
uint8_t HalvDumpBlockSeed(uint8_t cluster, uint16_t table, uint32_t index);

// Posts a firmware-log event (0xFF33) of a log source (false: the first, true: the second) with its
// data on a receive queue (0 admin, 1 tools); false when the queue has no slot armed.
bool HalvPostFwLogEvent(EmuHalvModel& function, int queue, bool second_source, const std::vector<uint8_t>& data);

}  // namespace emu
