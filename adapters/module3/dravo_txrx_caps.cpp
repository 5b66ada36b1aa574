// Offload capabilities, DCB arbiters, filters and header offloads of the 10G module (dravo_txrx_caps.h).
#include "dravo_txrx_caps.h"

#include <cstring>

#include "dravo_api.h"
#include "dravo_i.h"
#include "dravo_phy.h"
#include "dravo_txrx.h"
#include "dravo_txrx_filter.h"
#include "dravo_txrx_ipsec.h"
#include "dravo_type.h"
#include "kopadapter.h"
#include "kopdebug.h"
#include "kopdevice.h"
#include "kopdispatch.h"
#include "kopgeneric.h"
#include "kopstatus.h"

namespace {

// The words differ in the header kind bits defined further down: SARVO has the SIA and layer-2 CTS
// bits, the NERIT word with security has all three, and the base and later words have none. Bit
// 17, tested by the RSC query, is clear in the base word only.
constexpr uint32_t kCapsBase = 0x0010205D;
constexpr uint32_t kCapsSarvo = 0x5FFFE05D;
constexpr uint32_t kCapsNeritWithSecurity = 0x7FFFE05D;
constexpr uint32_t kCapsLater = 0x0FFFE05D;
constexpr uint8_t kCapsNeritSecurityRevision = 2;
constexpr uint32_t kCapsRsc = 1u << 17;

constexpr uint32_t kDcbTrafficClasses = 8;
constexpr uint32_t kDcbOlvanTxControl = 0x03D00;
constexpr uint32_t kDcbNeritTxControl = 0x02430;
constexpr uint32_t kDcbArbiterDisable = 1u << 6;
constexpr uint32_t kDcbOlvanRxControl = 0x050A0;
constexpr uint32_t kDcbOlvanRxOn = 1u << 31;
constexpr uint32_t kDcbMultipleQueueControl = 0x05818;
constexpr uint32_t kDcbMultipleQueueDcb = 1u << 1;
constexpr uint32_t kDcbTxQueueControl = 0x08120;
constexpr uint32_t kDcbTxQueueBits = 0xD;
constexpr uint32_t kDcbTxPriorityMap = 0x03020, kDcbRxPriorityMap = 0x0C800;
constexpr uint32_t kDcbPriorityMap = 0x00FAC688;  // priority p to traffic class p, three bits each
// First transmit queue of each traffic class. The spacing shrinks from 32 to 16 to 8 queues, so it
// needs a table, where the receive side gets by with a fixed stride.
constexpr uint32_t kDcbNeritTxQueues[kDcbTrafficClasses] = {0, 32, 64, 80, 96, 104, 112, 120};
constexpr uint32_t kDcbOlvanTxStride = 4, kDcbOlvanRxStride = 8, kDcbNeritRxStride = 16;

constexpr uint32_t kEthCongestionTag = 0x08B00, kEthCongestionControl = 0x04A90;
constexpr uint32_t kEthFilter = 0x05128, kEthFilterQueue = 0x0EC00;
constexpr uint16_t kEthBcnType = 0x8886;
// The BCN Ethernet type moved to the upper half of the tag register: 0x8886 << 16.
constexpr uint32_t kEthBcnTag = 0x88860000;
constexpr uint32_t kEthCongestionAll = 0xFF, kEthCongestionOff = 1u << 31;
constexpr uint32_t kEthFilterBcn = 0x90008886, kEthFilterOther = 0x80008886;
// The cleared bits are 31 and 22:16, which are the enable bit and the seven-bit queue field that
// the filter set-up fills in again.
constexpr uint32_t kEthQueueKeep = 0x7F80FFFF;  // bits 30:23 and 15:0
constexpr uint32_t kEthQueueShift = 16, kEthQueueEnable = 1u << 31;

constexpr uint32_t kFilterCountEtherType = 8, kFilterCountTuple = 128, kFilterCountSteerplan = 8191;

constexpr uint32_t kLoopPhyControl = 0, kLoopPhyLoopback = 1u << 14;
constexpr uint32_t kLoopMacControl = 0x042B8, kLoopMacLoopback = 1u << 11;

constexpr uint32_t kFcoeRedirection = 0x0ED10, kFcoeControl = 0x0ED00;
// The off value is the exact complement of the on value, so it is used as an AND mask that clears
// just the bits set by enabling.
constexpr uint32_t kFcoeEtherTypeFilter = 0x05130, kFcoeFilterOn = 0x88008906, kFcoeFilterOff = 0x77FF76F9;
constexpr uint32_t kFcoeQueueFilter = 0x0EC08, kFcoeQueueFilterClear = (1u << 31) | (1u << 26);
constexpr uint32_t kFcoeEntriesOlder = 8, kFcoeEntriesSarvo = 64, kFcoeQueues = 8;
// The legacy value contains the on bit, so legacy mode keeps filtering enabled and adds bit 1.
constexpr uint32_t kFcoeOn = 1, kFcoeLegacy = 3;

constexpr uint32_t kWakeUpFilters = 0x05808, kWakeUpStatus = 0x05810;

// Header kinds: the offload bits of the SIA and the layer-3 and layer-2 CTS headers.
constexpr uint32_t kHdrSia = 0x40000000, kHdrCtsL3 = 0x20000000, kHdrCtsL2 = 0x10000000;
constexpr uint32_t kSiaWord0 = 0x05B00, kSiaWord1 = 0x05B04;
constexpr uint32_t kCtsL3Word0 = 0x05B88, kCtsL3Word1 = 0x05B8C, kCtsL2Word0 = 0x05B80, kCtsL2Word1 = 0x05B84;

constexpr uint32_t kVlanDoubleControl = 0x04A80, kVlanDoubleOn = 1u << 3;
constexpr uint32_t kVlanExtendedControl = 0x00018, kVlanExtendedOn = 1u << 26;

constexpr uint32_t kVxlanPort = 0x0507C;

uint32_t CapsRead(KOP_ADAPTER_HANDLE handle, uint32_t reg) { return _KopDravoFilterRead(handle, reg); }

uint32_t CapsWrite(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint32_t value) {
    return KopWriteMacRegister32(handle, reg, value);
}

// Passes no status back, so callers that need to know whether a register access worked must use
// CapsWrite instead.
void CapsSetBits(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint32_t bits, bool on) {
    _KopDravoFilterSetBits(handle, reg, bits, on);
}

bool CapsValid(KOP_ADAPTER_HANDLE handle) { return _KopDravoGetValidFamilyState(handle) != nullptr; }

void DcbFifoModes(KOP_ADAPTER_HANDLE handle, uint32_t mode) {
    _KopDravoSetTxFifoMode(handle, mode);
    _KopDravoSetRxFifoMode(handle, mode);
}

// Shared tail of both DCB disable paths. Enabling leaves the queues of the last traffic class
// selected, so queue 0 is made current again in both directions once the receive resources are
// released.
uint32_t DcbDisable(KOP_ADAPTER_HANDLE handle) {
    KopFreeReceiveResources(handle);
    KopSetCurrentTxQueue(handle, 0);
    KopSetCurrentRxQueue(handle, 0);
    return KOP_SUCCESS;
}

}  // namespace

// Picks the capability word from the MAC type, and for NERIT also from the hardware revision, then
// stores it in the handle, where the RSC query reads it. It must therefore run before that query.
uint32_t _KopDravoInitializeOffloadCapabilities(KOP_ADAPTER_HANDLE handle) {
    KopDravoFamilyState* state = _KopDravoGetValidFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    uint32_t caps = kCapsBase;
    const KOP_MAC_TYPE type = handle->MacType;
    // Relies on the order of the MAC type values: types below NERIT, and those from VF upward,
    // keep the base word.
    if (type >= KOP_DRAVO_FAMILY_NERIT && type < KOP_DRAVO_FAMILY_VF) {
        if (type == KOP_DRAVO_FAMILY_SARVO) caps = kCapsSarvo;
        else if (type == KOP_DRAVO_FAMILY_NERIT && state->hw.revision_id == kCapsNeritSecurityRevision)
            caps = kCapsNeritWithSecurity;
        else caps = kCapsLater;
    }
    handle->OffloadCapabilities = caps;
    return KOP_SUCCESS;
}

bool _KopDravoIsRscCapable(KOP_ADAPTER_HANDLE handle) {
    return CapsValid(handle) && (handle->OffloadCapabilities & kCapsRsc) != 0;
}

// Turns the eight-class DCB arrangement on or off for OLVAN. The class count is stored in both
// cases, and a null count pointer returns 1 before any register or queue is touched.
uint32_t _KopDravoOlvanSetHwDcbArbiterConfiguration(KOP_ADAPTER_HANDLE handle, uint8_t enable,
                                                    uint32_t* traffic_classes) {
    if (!CapsValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    if (traffic_classes == nullptr) return 1;
    *traffic_classes = kDcbTrafficClasses;
    if (enable == 0) {
        DcbFifoModes(handle, 0);
        // The transmit bit is a disable bit while the receive bit is an enable bit, so the two
        // always move in opposite directions.
        CapsSetBits(handle, kDcbOlvanTxControl, kDcbArbiterDisable, true);
        CapsSetBits(handle, kDcbOlvanRxControl, kDcbOlvanRxOn, false);
        return DcbDisable(handle);
    }
    DcbFifoModes(handle, 1);
    CapsSetBits(handle, kDcbOlvanTxControl, kDcbArbiterDisable, false);
    CapsSetBits(handle, kDcbOlvanRxControl, kDcbOlvanRxOn, true);
    // Transmit uses legacy descriptors (0) and receive uses advanced ones (1). The types are
    // chosen before the loop visits the queues.
    KopSetTxDescriptorType(handle, 0);
    KopSetRxDescriptorType(handle, 1);
    uint32_t status = KOP_SUCCESS;
    // Selects each class's first queues in turn: class 3 gives transmit queue 12 and receive queue
    // 24. The loop ends with transmit queue 28 and receive queue 56 selected, and the returned
    // status is that of the last receive selection.
    for (uint32_t t = 0; t < kDcbTrafficClasses; ++t) {
        KopSetCurrentTxQueue(handle, kDcbOlvanTxStride * t);
        status = KopSetCurrentRxQueue(handle, kDcbOlvanRxStride * t);
    }
    return status;
}

// The NERIT counterpart of the OLVAN set-up. It follows the same sequence, but also switches the
// multiple-queue registers to DCB and programs the maps from priority to traffic class.
uint32_t _KopDravoNeritSetHwDcbArbiterConfiguration(KOP_ADAPTER_HANDLE handle, uint8_t enable,
                                                    uint32_t* traffic_classes) {
    if (!CapsValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    if (traffic_classes == nullptr) return 1;
    *traffic_classes = kDcbTrafficClasses;
    if (enable == 0) {
        DcbFifoModes(handle, 0);
        CapsSetBits(handle, kDcbNeritTxControl, kDcbArbiterDisable, true);
        // A zero map sends every priority to traffic class 0.
        CapsWrite(handle, kDcbTxPriorityMap, 0);
        CapsWrite(handle, kDcbRxPriorityMap, 0);
        return DcbDisable(handle);
    }
    DcbFifoModes(handle, 1);
    CapsSetBits(handle, kDcbNeritTxControl, kDcbArbiterDisable, false);
    CapsSetBits(handle, kDcbMultipleQueueControl, kDcbMultipleQueueDcb, true);
    CapsSetBits(handle, kDcbTxQueueControl, kDcbTxQueueBits, true);
    KopSetTxDescriptorType(handle, 0);
    KopSetRxDescriptorType(handle, 1);
    uint32_t status = KOP_SUCCESS;
    // Class 3, for example, selects transmit queue 80 from the table and receive queue 16 * 3 =
    // 48.
    for (uint32_t t = 0; t < kDcbTrafficClasses; ++t) {
        KopSetCurrentTxQueue(handle, kDcbNeritTxQueues[t]);
        status = KopSetCurrentRxQueue(handle, kDcbNeritRxStride * t);
    }
    // Both directions get the same identity map, written after the queues have been visited.
    // Priority 5, for instance, has its three bits at 17:15, and they hold 5.
    CapsWrite(handle, kDcbTxPriorityMap, kDcbPriorityMap);
    CapsWrite(handle, kDcbRxPriorityMap, kDcbPriorityMap);
    return status;
}

// The handle is not consulted, so the mask of 16 low bits is the same for every MAC type.
uint32_t _KopDravoGetAdapterMsiXInterruptMask(KOP_ADAPTER_HANDLE) { return 0xFFFF; }

// Steers frames matched by one Ethernet type filter to a receive queue. Filter and queue numbers
// beyond the available count wrap round instead of being rejected.
uint32_t _KopDravoEnableEth2FilterRx(KOP_ADAPTER_HANDLE handle, uint8_t queue, uint8_t filter, uint16_t ethertype,
                                     uint8_t enable) {
    if (!CapsValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    const uint32_t queues = KopGetRxQueueCount(handle);
    const uint32_t filters = KopGetFilterCount(handle, 0);
    // The zero checks also protect the two modulo operations below from dividing by zero.
    if (queues == 0 || filters == 0 || handle->MacType == KOP_DRAVO_FAMILY_OLVAN) return KOP_NOT_IMPLEMENTED;
    // With 8 filters, a request for filter 10 uses filter 2.
    const uint32_t f = filter % filters;
    const uint32_t q = queue % queues;
    if (enable == 0) {
        // The congestion tag and control registers are not per filter, so disabling any filter
        // clears them for all. The filter's queue register is left as it was.
        CapsWrite(handle, kEthCongestionTag, 0);
        CapsWrite(handle, kEthCongestionControl, 0);
        CapsWrite(handle, kEthFilter + 4 * f, 0);
        return KOP_SUCCESS;
    }
    if (ethertype == kEthBcnType) {
        CapsWrite(handle, kEthCongestionTag, CapsRead(handle, kEthCongestionTag) | kEthBcnTag);
        const uint32_t control = CapsRead(handle, kEthCongestionControl);
        // Sets the low eight bits and clears bit 31 in one write, keeping bits 30:8 as read.
        CapsWrite(handle, kEthCongestionControl, (control | kEthCongestionAll) & ~kEthCongestionOff);
        KopDebugPrint(KOP_DEBUG_DIAGNOSTIC, "Queue %d and filter %d for BCN\n", q, f);
        CapsWrite(handle, kEthFilter + 4 * f, kEthFilterBcn);
    } else {
        CapsWrite(handle, kEthFilter + 4 * f, kEthFilterOther);
    }
    const uint32_t old = CapsRead(handle, kEthFilterQueue + 4 * f);
    // Only the queue field and the enable bit change. Queue 5 adds 0x00050000 and 0x80000000 to
    // the preserved bits.
    CapsWrite(handle, kEthFilterQueue + 4 * f, (old & kEthQueueKeep) | q << kEthQueueShift | kEthQueueEnable);
    return KOP_SUCCESS;
}

// A count of 0 means the filter kind is not available. The Ethernet type filter set-up answers a
// zero count with "not implemented".
uint32_t _KopDravoGetFilterCount(KOP_ADAPTER_HANDLE handle, uint32_t kind) {
    if (KopGetMacType(handle) < KOP_DRAVO_FAMILY_NERIT) return 0;
    switch (kind) {
        case 0: return kFilterCountEtherType;
        case KOP_FILTER_COUNT_TUPLE: return kFilterCountTuple;
        case KOP_FILTER_COUNT_STEERPLAN: return kFilterCountSteerplan;
        default: return 0;
    }
}

uint32_t _KopDravoSetLineLoopback(KOP_ADAPTER_HANDLE handle, uint8_t enable) {
    KopDravoFamilyState* state = _KopDravoGetValidFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    // The record starts zeroed with its size filled in, so if the query leaves it untouched, the
    // mode test below sees no loopback.
    KOP_LINK_STATE link{};
    link.Size = sizeof(link);
    KopGetLinkState(handle, &link);
    dravo_hw* hw = &state->hw;
    // This PHY type loops back through its own control register and returns here, so neither the
    // loopback mode test nor the MAC register applies to it. The read-modify-write keeps the other
    // control bits.
    if (hw->phy.type == dravo_phy_tn) {
        uint16_t value = 0;
        dravo_read_phy_reg(hw, kLoopPhyControl, DRAVO_MDIO_PHY_XS_DEV_TYPE, &value);
        value = static_cast<uint16_t>(enable != 0 ? value | kLoopPhyLoopback : value & ~kLoopPhyLoopback);
        dravo_write_phy_reg(hw, kLoopPhyControl, DRAVO_MDIO_PHY_XS_DEV_TYPE, value);
        return KOP_SUCCESS;
    }
    // Enabling is refused while the link already reports a loopback mode; disabling is always let
    // through.
    if (enable != 0 && link.LoopbackMode != 0) return KOP_NOT_IMPLEMENTED;
    CapsSetBits(handle, kLoopMacControl, kLoopMacLoopback, enable != 0);
    return KOP_SUCCESS;
}

uint32_t _KopDravoUpdatePacketContextInfo(KOP_ADAPTER_HANDLE handle, KOP_TX_OFFLOAD_CONTEXT* context) {
    if (!CapsValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    if (context == nullptr) return 1;
    // The record is the transmit offload context that the send path reads to tag each frame (its
    // header kinds for checksums, SCTP CRC, time stamps). The header flags, payload length and the
    // byte after the IPsec command change per frame: they alone do not mark the context as changed.
    KOP_TX_OFFLOAD_CONTEXT patched = handle->TxOffloadContext;
    // The copy of the old context takes the per-frame fields from the new one, so the comparison
    // below sees only the remaining fields. A payload length going from 100 to 200 alone does not
    // count as a change.
    patched.HeaderFlags = context->HeaderFlags;
    patched.PayloadLength = context->PayloadLength;
    patched.Reserved28[1] = context->Reserved28[1];
    // The old context must have been copied before this line, because the stored one is
    // overwritten whether or not anything changed.
    handle->TxOffloadContext = *context;
    // The flag is only ever set here. An unchanged context does not clear a change noted earlier.
    if (std::memcmp(&patched, context, sizeof(patched)) != 0) handle->PacketContextChanged = 1;
    return KOP_SUCCESS;
}

// Returns the one-based position of the first empty table entry: 1 without a table, 4 when the
// first three entries are filled. A full table gives its capacity, and so does one where only the
// last entry is empty.
uint32_t _KopDravoGetUsedSaCount(KOP_ADAPTER_HANDLE handle) {
    if (!CapsValid(handle)) return 0;
    const uint32_t capacity = KopGetIpSecMaxSaCount(handle);
    if (capacity == 0) return 0;
    const KOP_IPSEC_SA* entries = handle->IpsecSaTable.Entries;
    // Without a table no entry is in use.
    if (entries == nullptr) return 1;
    for (uint32_t i = 0; i < capacity; ++i) {
        const KOP_IPSEC_SA& sa = entries[i];
        uint32_t key[4];
        std::memcpy(key, sa.Key, sizeof(key));
        // An entry counts as empty only when the four key words and the salt are all zero. The
        // scan stops at the first such entry, so filled entries behind a gap are not looked at.
        if ((key[0] | key[1] | key[2] | key[3] | sa.Salt) == 0) return i + 1;
    }
    return capacity;
}

// OLVAN has no SA entries, and a zero capacity makes the used-entry count return 0 before it looks
// at the table.
uint32_t _KopDravoGetIpSecMaxSaCount(KOP_ADAPTER_HANDLE handle) {
    return KopGetMacType(handle) == KOP_DRAVO_FAMILY_OLVAN ? 0 : KOP_DRAVO_IPSEC_SA_ENTRIES;
}

uint32_t _KopDravoEnableRxFcoeFiltering(KOP_ADAPTER_HANDLE handle, uint8_t enable) {
    if (!CapsValid(handle)) return 1;
    KopDebugPrint(KOP_DEBUG_DIAGNOSTIC, "Entering KopDravoEnableRxFcoeFiltering\n");
    // The size of the redirection table depends on the MAC type; enabling and disabling must both
    // cover all of it.
    const uint32_t entries = handle->MacType >= KOP_DRAVO_FAMILY_SARVO ? kFcoeEntriesSarvo : kFcoeEntriesOlder;
    if (enable == 0) {
        for (uint32_t i = 0; i < entries; ++i) CapsWrite(handle, kFcoeRedirection + 4 * i, 0);
        CapsWrite(handle, kFcoeEtherTypeFilter, CapsRead(handle, kFcoeEtherTypeFilter) & kFcoeFilterOff);
        CapsSetBits(handle, kFcoeControl, kFcoeOn, false);
        return 1;
    }
    uint32_t status = KOP_SUCCESS;
    // Spreads the entries over eight queues in rotation, so entry 13 goes to queue 5. Older types
    // have one entry per queue, SARVO and later have eight. The first failed write ends the loop,
    // and its status is returned after the remaining registers are written.
    for (uint32_t i = 0; i < entries && status == KOP_SUCCESS; ++i)
        status = CapsWrite(handle, kFcoeRedirection + 4 * i, i % kFcoeQueues);
    CapsWrite(handle, kFcoeEtherTypeFilter, kFcoeFilterOn);
    CapsSetBits(handle, kFcoeQueueFilter, kFcoeQueueFilterClear, false);
    // Switched on last, once the redirection table and filters are in place. This writes the whole
    // register, so it also drops the legacy bit if that was set.
    CapsWrite(handle, kFcoeControl, kFcoeOn);
    return status;
}

// Chooses between legacy and normal FCoE reception. Passing 0 does not turn filtering off; it
// writes the plain on value.
uint32_t _KopDravoSetLegacyRxFcoeFiltering(KOP_ADAPTER_HANDLE handle, uint8_t legacy) {
    if (!CapsValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    if (legacy != 0) KopDebugPrint(KOP_DEBUG_DIAGNOSTIC, "Testing FCoE in LEGACY mode.");
    CapsWrite(handle, kFcoeControl, legacy != 0 ? kFcoeLegacy : kFcoeOn);
    return KOP_SUCCESS;
}

uint32_t _KopDravoSetWakeUpFilters(KOP_ADAPTER_HANDLE handle, uint32_t filters) {
    return CapsWrite(handle, kWakeUpFilters, filters);
}

// The status is cleared by writing ones, not zeros, and every bit is included so that none is left
// pending.
uint32_t _KopDravoClearWakeUpStatus(KOP_ADAPTER_HANDLE handle) { return CapsWrite(handle, kWakeUpStatus, 0xFFFFFFFF); }

uint32_t _KopDravoGetWakeUpStatus(KOP_ADAPTER_HANDLE handle, uint32_t* status) {
    if (status == nullptr) return 1;
    return KopReadMacRegister32(handle, kWakeUpStatus, status);
}

// Looks up where a header kind's two words live and the sizes that go with it. The words returned
// are register offsets, not register contents: the layer-3 CTS kind gives 0x05B88, 0x05B8C and
// size 19. Each output pointer may be null.
uint32_t _KopDravoGetCtsSiaHeaderInfo(KOP_ADAPTER_HANDLE handle, uint32_t kind, uint32_t* word0, uint32_t* word1,
                                      uint32_t* size0, uint32_t* size1, uint32_t* size2) {
    if (!CapsValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    struct Header {
        uint32_t Kind, Word0, Word1, Size0, Size1, Size2;
    };
    constexpr Header kHeaders[] = {{kHdrSia, kSiaWord0, kSiaWord1, 18, 16, 17},
                                   {kHdrCtsL3, kCtsL3Word0, kCtsL3Word1, 19, 0, 0},
                                   {kHdrCtsL2, kCtsL2Word0, kCtsL2Word1, 18, 0, 0}};
    const Header* found = nullptr;
    for (const Header& h : kHeaders) found = h.Kind == kind ? &h : found;
    if (word0 != nullptr) *word0 = found != nullptr ? found->Word0 : 0;
    if (word1 != nullptr) *word1 = found != nullptr ? found->Word1 : 0;
    // An unknown kind still succeeds. The caller can recognise it by the zero offsets, and the
    // size outputs are not written.
    if (found == nullptr) return KOP_SUCCESS;
    if (size0 != nullptr) *size0 = found->Size0;
    // Only the SIA header reports the second and third sizes.
    if (found->Kind != kHdrSia) return KOP_SUCCESS;
    if (size1 != nullptr) *size1 = found->Size1;
    if (size2 != nullptr) *size2 = found->Size2;
    return KOP_SUCCESS;
}

// Here the two words are the values to store, unlike the offsets returned by the lookup above. A
// register that already holds its value is not written again.
uint32_t _KopDravoUpdateSiaHeaderInfo(KOP_ADAPTER_HANDLE handle, uint32_t word0, uint32_t word1) {
    if (!CapsValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    if (CapsRead(handle, kSiaWord0) != word0) CapsWrite(handle, kSiaWord0, word0);
    if (CapsRead(handle, kSiaWord1) != word1) CapsWrite(handle, kSiaWord1, word1);
    return KOP_SUCCESS;
}

uint32_t _KopDravoEnableDoubleVlanTag(KOP_ADAPTER_HANDLE handle, uint8_t enable) {
    if (!CapsValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    const uint32_t control = CapsRead(handle, kVlanDoubleControl);
    const uint32_t extended = CapsRead(handle, kVlanExtendedControl);
    const bool on = (control & kVlanDoubleOn) != 0, extended_on = (extended & kVlanExtendedOn) != 0;
    // The feature needs both bits, so if either one is off, both registers are written. Turning it
    // off works the same way when either bit is still on, and nothing is written if both already
    // match the request.
    if (enable != 0 && !(on && extended_on)) {
        CapsWrite(handle, kVlanDoubleControl, control | kVlanDoubleOn);
        CapsWrite(handle, kVlanExtendedControl, extended | kVlanExtendedOn);
    } else if (enable == 0 && (on || extended_on)) {
        CapsWrite(handle, kVlanDoubleControl, control & ~kVlanDoubleOn);
        CapsWrite(handle, kVlanExtendedControl, extended & ~kVlanExtendedOn);
    }
    return KOP_SUCCESS;
}

uint32_t _KopSarvoConfigureVxlanUdpPort(KOP_ADAPTER_HANDLE handle, uint16_t port) {
    // The port is widened to 32 bits, so the upper half of the register is written as zero.
    return CapsWrite(handle, kVxlanPort, port);
}
