// The gigabit family's diagnostics test table (tamb_d.cpp): the facts the filler reads, its ordered
// rows, the small operations every gigabit adapter gets (supported tests, default loopback mode,
// default link settings, statistics), and the register tests (tamb_d_regs.cpp). The filler is
// _VrexTambInitAdapterFunctions (declared in vrex.h).
#pragma once

#include <cstdint>
#include <span>

#include "vrex.h"
#include "vrexpeer_i.h"

// Bytes of the node's hardware-statistics buffer: the family statistics record (86 counters).
constexpr uint32_t VREX_TAMB_HW_STATS_SIZE = 688;

// Which of the cable rules decides the cable-test slots (the first that applies, in this order).
enum VREX_TAMB_CABLE_RULE : uint32_t {
    VREX_TAMB_CABLE_NOT_COPPER = 0,  // media not copper (or unknown): no cable test
    VREX_TAMB_CABLE_SUNTA = 1,       // copper, PHY type 4 or 6
    VREX_TAMB_CABLE_BY_MAC = 2,      // copper, MAC id 7, 8 or 30
    VREX_TAMB_CABLE_BY_PHY = 3,      // copper otherwise: by PHY type
};

// What the filler and the table's operations know of the adapter when the table is filled.
struct VREX_TAMB_FACTS {
    uint64_t MacId = 0;       // KopGetMacType: the gigabit MAC id
    uint32_t PhyType = 0;     // the shared code's PHY type (0 without a gigabit family state)
    bool Copper = false;      // media copper, read only when the handle was opened with bit 31
    uint32_t FlashMode = 0;   // KopGetFlashProgrammingMode
    bool Timesync = false;    // KopIsOffloadCapable (0x8010000)
    uint16_t DeviceId = 0;    // the node's PCI device ID
    VREX_TAMB_CABLE_RULE Cable = VREX_TAMB_CABLE_NOT_COPPER;
};

// The facts of the node's adapter (the PHY parameters are read first when the media is read).
VREX_TAMB_FACTS _VrexTambDescribe(VREX_ADAPTER_NODE* node);

// One slot decision of the table: when `When` holds for the facts, `Store` puts its function in its
// slot. The filler clears the whole table, then applies the rows in order; a later row that holds
// overrides an earlier one of the same slot.
struct VREX_TAMB_TABLE_ROW {
    const char* Slot;  // the slot's field name, for the log and the tests
    bool (*When)(const VREX_TAMB_FACTS& f);
    void (*Store)(VREX_ADAPTER_FUNCTIONS& table);
};

// A row: VREX_TAMB_ROW(condition over `f`, slot field, function).
#define VREX_TAMB_ROW(condition, slot, function)                                             \
    VREX_TAMB_TABLE_ROW {                                                                    \
        #slot, [](const VREX_TAMB_FACTS& f) -> bool {                                        \
            static_cast<void>(f);                                                            \
            return (condition);                                                              \
        },                                                                                   \
            [](VREX_ADAPTER_FUNCTIONS& table) { table.slot = function; }                     \
    }

// The table's rows in the order they apply.
std::span<const VREX_TAMB_TABLE_ROW> _VrexTambTableRows();

// ---- the table's operations ----

uint32_t _VrexTambGetSupportedTests(VREX_ADAPTER_NODE* node, uint32_t* count, uint32_t* ids);
uint32_t _VrexTambAdapterSpecificInit(VREX_ADAPTER_NODE* node, uint32_t init_flags);
uint32_t _VrexTambAllocateHwStats(VREX_ADAPTER_NODE* node);
uint32_t _VrexTambGetIeeeStats(VREX_ADAPTER_NODE* node, uint64_t* statistics);
uint32_t _VrexTambGetBasicHwStats(VREX_ADAPTER_NODE* node, uint64_t* statistics);
uint32_t _VrexTambUpdateTxStats(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, uint32_t count,
                                uint32_t queue);
uint32_t _VrexTambGetTotalBytesReceived(VREX_ADAPTER_NODE* node, uint64_t* bytes);
uint32_t _VrexTambGetTotalBytesTransmitted(VREX_ADAPTER_NODE* node, uint64_t* bytes);
uint32_t _VrexTambGetDefaultLinkSettings(VREX_ADAPTER_NODE* node, KOP_LINK_SETTINGS* link_settings);

// ---- register tests (tamb_d_regs.cpp) ----

// One row of a pattern matrix: `count` registers 4 bytes apart from `Offset`.
struct VREX_TAMB_PATTERN_ROW {
    uint32_t Offset;
    uint32_t ReadMask;
    uint32_t WriteMask;
    uint32_t Count;
};
static_assert(sizeof(VREX_TAMB_PATTERN_ROW) == 16);

extern const VREX_TAMB_PATTERN_ROW Global_oketRegTestMatrix[25];   // MAC ids below 3
extern const VREX_TAMB_PATTERN_ROW Global_rimbaRegTestMatrix[19];  // other MAC ids below 63
extern const VREX_TAMB_PATTERN_ROW Global_WesloRegTestMatrix[17];  // MAC ids 50-62 but 53 and 54
extern const VREX_REGISTER_TEST_ENTRY BrindoResetValueMatrix[19];  // MAC ids 63 and above

// Row 1's compare mask on MAC ids 67 to 72: the same value as the shared row's, so the change is
// none; kept as the later parts' mask is given.
constexpr uint32_t VREX_TAMB_CTRL_EXT_RESET_MASK_LATER = 0xE923B03F;

// The pattern matrix a MAC id below 63 runs (empty for 53 and 54, which read CTRL only).
std::span<const VREX_TAMB_PATTERN_ROW> _VrexTambPatternMatrix(uint64_t mac_id);
// The reset-value matrix as a run on this adapter uses it (a copy with the MAC id's changes).
void _VrexTambResetValueMatrix(VREX_ADAPTER_NODE* node, VREX_REGISTER_TEST_ENTRY (&rows)[19]);

uint32_t _VrexTambTestAdapterRegisters(VREX_ADAPTER_NODE* node, uint32_t* failing_offset, int32_t* stop);
uint32_t _VrexBrindoTestAdapterRegisters(VREX_ADAPTER_NODE* node, uint32_t* failing_offset, int32_t* stop);
uint32_t _VrexTambTestPhyRegisters(VREX_ADAPTER_NODE* node);
