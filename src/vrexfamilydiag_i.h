// Operations the adapter families' diagnostics test tables share: the statistics buffer, the
// transmit-statistics update, the byte counters and the basic statistics read from the family's
// statistics record, the default link settings and the list of supported tests. A family passes
// the layout of its statistics record; its table operations log their own entry line and call these.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vrex.h"

// Where a family keeps the counters the diagnostics read.
struct VREX_FAMILY_STATISTICS {
    uint32_t BufferSize;  // bytes of the node's hardware-statistics buffer
    // The statistics record of a handle the family's module opened, else null.
    const uint64_t* (*Counters)(VREX_ADAPTER_NODE* node);
    uint32_t RxBytes;        // position of the received-bytes counter
    uint32_t TxBytes;        // position of the transmitted-bytes counter
    uint32_t TxPacketGroup;  // first of the transmitted-packet counters
    // The basic statistics: three single counters, then four counter groups.
    uint32_t Single[3];
    uint32_t Groups[4];
    // The line logged (category, text) when the node has no statistics buffer; no line when null.
    uint32_t MissingBufferCategory;
    const char* MissingBufferText;
};

// Counters in one group of the statistics record.
constexpr uint32_t VREX_FAMILY_COUNTER_GROUP = 3;

// The sum of the group of counters starting at first.
uint64_t _VrexFamilySumCounters(const uint64_t* counters, uint32_t first);

uint32_t _VrexFamilyAllocateHwStats(VREX_ADAPTER_NODE* node, const VREX_FAMILY_STATISTICS& layout);
// Refreshes the adapter's statistics and takes the transmitted packets from the family's record.
uint32_t _VrexFamilyUpdateTxStats(VREX_ADAPTER_NODE* node, const VREX_FAMILY_STATISTICS& layout);
uint32_t _VrexFamilyGetTotalBytesReceived(VREX_ADAPTER_NODE* node, uint64_t* bytes,
                                          const VREX_FAMILY_STATISTICS& layout);
uint32_t _VrexFamilyGetTotalBytesTransmitted(VREX_ADAPTER_NODE* node, uint64_t* bytes,
                                             const VREX_FAMILY_STATISTICS& layout);
// Seven counters: the basic statistics record.
uint32_t _VrexFamilyGetBasicHwStats(VREX_ADAPTER_NODE* node, uint64_t* statistics,
                                    const VREX_FAMILY_STATISTICS& layout);

// The link settings the adapter has now.
KOP_LINK_SETTINGS _VrexFamilyCurrentLinkSettings(KOP_ADAPTER_HANDLE handle);

// A family's loopback run (node, parameters, link settings, count, data, stop flag).
using VREX_FAMILY_LOOP = uint32_t (*)(VREX_ADAPTER_NODE*, VREX_TXRX_PARAMETERS*, KOP_LINK_SETTINGS*, uint16_t,
                                      uint8_t*, int32_t*);
// Runs `loop` with the link in loopback `mode`: the statistics cleared and the adapter started first;
// afterwards the link reset to `none` with the same settings (the caller's, else the current ones)
// and the adapter stopped. The run's status; 1 without a node, parameters or stop flag.
uint32_t _VrexFamilyRunLoopbackMode(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                    KOP_LINK_SETTINGS* link_settings, uint16_t count, uint8_t* data, int32_t* stop,
                                    uint32_t mode, uint32_t none, VREX_FAMILY_LOOP loop);

// The text buffer of the families' external-loopback tests.
constexpr size_t VREX_FAMILY_EXT_LOOPBACK_TEXT_SIZE = 80;

// The verdict of an external-loopback pass: status 0, no verification error and at least one
// verified frame are a success, logged in `category`; status 0 without them is 0xC86B7017.
uint32_t _VrexFamilyExternalLoopbackVerdict(VREX_ADAPTER_NODE* node, uint32_t status, uint32_t category);

// The end of an external-loopback pass at `speed` Mb/s: a pass the user stopped appends its line to
// the caller's text (when given), logs in `cancelled_category` and answers 0x486B6004; a failure
// appends and logs its line (`failed_category`) and answers the status.
uint32_t _VrexFamilyExternalLoopbackEnd(char* text, uint32_t speed, uint32_t status, bool stopped,
                                        uint32_t cancelled_category, uint32_t failed_category);

// Auto-negotiation of every speed the adapter reports; when it reports none, failure_text is
// logged and fallback_speeds advertised.
uint32_t _VrexFamilyGetDefaultLinkSettings(VREX_ADAPTER_NODE* node, KOP_LINK_SETTINGS* link_settings,
                                           uint32_t fallback_speeds, const char* failure_text);

// A list of supported test ids written into the caller's room: the ids past the room are counted,
// and Finish gives "Not enough space" when the room was too small.
class VrexSupportedTests {
public:
    VrexSupportedTests(uint32_t* ids, uint32_t room) : Ids(ids), Room(room) {}
    void Add(uint32_t id) {
        if (Needed < Room) Ids[Needed] = id;
        ++Needed;
    }
    uint32_t Finish(uint32_t* count) const {
        *count = Needed;
        return Needed > Room ? KOP_NOT_ENOUGH_SPACE : KOP_SUCCESS;
    }

private:
    uint32_t* Ids;
    uint32_t Room;
    uint32_t Needed = 0;
};
