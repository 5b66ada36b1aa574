// The gigabit family's circuit-breaker filter test. The filter's registers are reached through the
// indirect access path on the chipset-integrated LAN controllers and directly on the brindo
// controller (_KopTambReadMacRegisterIndirect32 decides). The test arms a transmit rule for
// 192.168.0.101 and a receive rule for 192.168.0.100, sends broadcast IPv4 frames in PHY loopback and
// reads the receive head (0x2810), good packets transmitted (0x4080) and good packets received
// (0x4074) after each of three passes:
//   pass 0 .127 -> .101, armed: dropped on the way out, nothing counted either way;
//   pass 1 .100 -> .127, armed: sent and counted as received, but kept from the host's ring;
//   pass 2 .100 -> .101, relaxed: every frame reaches the host.
// Every filter register the test writes is read first and written back at the end, so a filter
// found idle is left idle and rules found in place are kept.
#include "tamb_d_cb.h"

#include <cstring>
#include <vector>

#include "kop.h"
#include "kopdeviceids.h"
#include "kopmemory.h"
#include "tamb_i.h"
#include "tamb_i_link.h"
#include "tamb_i_loopback.h"
#include "vrexengine_i.h"
#include "vrexops.h"
#include "vrexpacket.h"

const VREX_TAMB_CB_REGISTER_MAP Global_MOKNCBRegisterMap = {{
    0x1000, 0x1100, 0x1200, 0x1300, 0x2000, 0x2100, 0x2200, 0x2300, 0x2400, 0x2500,
    0x2600, VREX_TAMB_CB_ABSENT, 0x3000, 0x3100, 0x3200, 0x3300, 0x3400, 0x3500, 0x3600, VREX_TAMB_CB_ABSENT,
}};

const VREX_TAMB_CB_REGISTER_MAP Global_MeltoCBRegisterMap = {{
    0xA000, 0xA010, 0xA040, 0xA0C0, 0xA800, 0xA880, 0xA8C0, 0xA940, 0xA9C0, 0xAA40,
    0xAAC0, 0xAB40, 0xAC00, 0xAC80, 0xACC0, 0xAD40, 0xADC0, 0xAE40, 0xAEC0, 0xAF40,
}};

const uint8_t Global_TambCbFrameTemplate[VREX_TAMB_CB_TEMPLATE_SIZE] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // destination: broadcast
    0x00, 0xAA, 0x00, 0x02, 0x34, 0x12,  // source
    0x08, 0x00,                          // IPv4
    0x45, 0x00, 0x00, 0x62,              // version and header length, TOS, total length
    0x00, 0x01, 0x00, 0x00,              // identification, flags
    0xFF, 0x11, 0x00, 0x00,              // TTL, UDP, checksum
    0xC0, 0xA8, 0x00, 0x7F,              // source 192.168.0.127
    0xC0, 0xA8, 0x00, 0x65,              // destination 192.168.0.101
    0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xEE, 0xFF, 0x00, 0x11, 0x22, 0x33,
};

namespace {

constexpr uint32_t kTambCbEntry = 0x10000;
constexpr uint32_t kTambCbProgress = 0x100000;
constexpr uint32_t kTambCbFailure = 0x900000;

// Blocks of the map by their use in the test.
enum : uint32_t {
    kTambCbControl = 0,
    kTambCbField1 = 1,
    kTambCbPolicy = 2,     // entry 0 = 1, entry 1 = 3
    kTambCbPolicyMask = 3, // entries 0 and 1 = 0x80000000
    kTambCbRuleA = 4,
    kTambCbField5 = 5,
    kTambCbAddressA = 6,
    kTambCbPrefixA = 7,
    kTambCbRuleB = 12,
    kTambCbField13 = 13,
    kTambCbAddressB = 14,
    kTambCbPrefixB = 15,
};
// The tables cleared at the start (11 and 19 only where the map has them).
constexpr uint32_t kTambCbClearedTables[] = {3, 4, 6, 7, 8, 9, 10, 11, 12, 14, 15, 16, 17, 18, 19};
constexpr uint32_t kTambCbPolicyEntries = 32, kTambCbTableEntries = 31;
constexpr uint32_t kTambCbChipsetStride = 8, kTambCbMeltoStride = 4;
// The brindo map's two further registers, and the second word of blocks 5 and 13.
constexpr uint32_t kTambCbMeltoExtra[] = {0xAC7C, 0xA87C};
constexpr uint32_t kTambCbSecondWord = 4;

constexpr uint32_t kTambCbEnable = 3;
constexpr uint32_t kTambCbPolicyWords[] = {1, 3};
constexpr uint32_t kTambCbPolicyMaskWord = 0x80000000;
constexpr uint32_t kTambCbArmedA = 0x00020205, kTambCbArmedB = 0x00010205;
constexpr uint32_t kTambCbRelaxedA = 0x00020201, kTambCbRelaxedB = 0x00010201;
constexpr uint32_t kTambCbAddressAWord = 0xC0A80065;  // 192.168.0.101
constexpr uint32_t kTambCbAddressBWord = 0xC0A80064;  // 192.168.0.100
constexpr uint32_t kTambCbPrefix = 32;

// Brindo: the filter is there when bit 3 of 0x5B84 is set.
constexpr uint32_t kTambCbPresence = 0x5B84, kTambCbPresent = 0x8;

constexpr uint32_t kTambCbRxHead = 0x2810, kTambCbGoodTx = 0x4080, kTambCbGoodRx = 0x4074;

constexpr uint16_t kTambCbFrameSize = 100;
constexpr uint32_t kTambCbFrames = 100, kTambCbRelaxedFrames = 400;
constexpr uint32_t kTambCbPacing = 1000;
constexpr uint64_t kTambCbFormat = 0xFFFFFFFFFF000003ull;
constexpr uint32_t kTambCbSourceOctet = 29, kTambCbDestinationOctet = 33;
constexpr uint8_t kTambCbOctetA = 101, kTambCbOctetB = 100, kTambCbOctetOther = 127;
constexpr uint32_t kTambCbSlowWaitMs = 1000;

struct TambCbFilter {
    KOP_ADAPTER_HANDLE Handle;
    const VREX_TAMB_CB_REGISTER_MAP* Map;
    uint32_t Stride;
    bool Melto;  // MAC id 63
    bool Slow;   // the board that always has the filter and needs time after each change
};

uint32_t TambCbAt(const TambCbFilter& cb, uint32_t block, uint32_t entry = 0) {
    return cb.Map->Block[block] + entry * cb.Stride;
}

uint32_t TambCbRead(const TambCbFilter& cb, uint32_t offset) {
    uint32_t value = 0;
    _KopTambReadMacRegisterIndirect32(cb.Handle, offset, &value);
    return value;
}

void TambCbWrite(const TambCbFilter& cb, uint32_t offset, uint32_t value) {
    _KopTambWriteMacRegisterIndirect32(cb.Handle, offset, value);
}

uint32_t TambCbReadMac(KOP_ADAPTER_HANDLE handle, uint32_t offset) {
    uint32_t value = 0;
    KopReadMacRegister32(handle, offset, &value);
    return value;
}

// Every filter register the test writes, the control register first.
std::vector<uint32_t> TambCbTouched(const TambCbFilter& cb) {
    std::vector<uint32_t> offsets;
    for (uint32_t block : {kTambCbControl, kTambCbField1, kTambCbField5, kTambCbField13}) {
        offsets.push_back(TambCbAt(cb, block));
    }
    if (cb.Melto) {
        offsets.insert(offsets.end(), std::begin(kTambCbMeltoExtra), std::end(kTambCbMeltoExtra));
        offsets.push_back(TambCbAt(cb, kTambCbField5) + kTambCbSecondWord);
        offsets.push_back(TambCbAt(cb, kTambCbField13) + kTambCbSecondWord);
    }
    for (uint32_t entry = 0; entry < kTambCbPolicyEntries; ++entry) offsets.push_back(TambCbAt(cb, kTambCbPolicy, entry));
    for (uint32_t block : kTambCbClearedTables) {
        if (cb.Map->Block[block] == VREX_TAMB_CB_ABSENT) continue;
        for (uint32_t entry = 0; entry < kTambCbTableEntries; ++entry) offsets.push_back(TambCbAt(cb, block, entry));
    }
    return offsets;
}

// The rule for the address pair, armed (drop) or relaxed (pass).
void TambCbProgramRule(const TambCbFilter& cb, bool armed) {
    TambCbWrite(cb, TambCbAt(cb, kTambCbControl), kTambCbEnable);
    for (uint32_t entry = 0; entry < 2; ++entry) {
        TambCbWrite(cb, TambCbAt(cb, kTambCbPolicy, entry), kTambCbPolicyWords[entry]);
        TambCbWrite(cb, TambCbAt(cb, kTambCbPolicyMask, entry), kTambCbPolicyMaskWord);
    }
    TambCbWrite(cb, TambCbAt(cb, kTambCbRuleA), armed ? kTambCbArmedA : kTambCbRelaxedA);
    TambCbWrite(cb, TambCbAt(cb, kTambCbRuleB), armed ? kTambCbArmedB : kTambCbRelaxedB);
    TambCbWrite(cb, TambCbAt(cb, kTambCbPrefixA), kTambCbPrefix);
    TambCbWrite(cb, TambCbAt(cb, kTambCbAddressA), kTambCbAddressAWord);
    TambCbWrite(cb, TambCbAt(cb, kTambCbPrefixB), kTambCbPrefix);
    TambCbWrite(cb, TambCbAt(cb, kTambCbAddressB), kTambCbAddressBWord);
    if (cb.Slow) KopDelayMilliseconds(kTambCbSlowWaitMs);
}

struct TambCbCounts {
    uint32_t RxHead;  // R
    uint32_t GoodTx;  // T
    uint32_t GoodRx;  // G
    uint32_t Status;  // the transmission's
};

TambCbCounts TambCbSend(VREX_ADAPTER_NODE* node, const TambCbFilter& cb, uint8_t* frame, uint32_t frames) {
    VrexClearStatistics(node);
    VREX_TXRX_PARAMETERS p{};
    p.PacketCountLimit = kTambCbFrames;
    p.PacketsToSend = frames;
    p.PacketsToReceive = frames;
    p.PacketSize = kTambCbFrameSize;
    p.PacketPacingMicrosecondValue = kTambCbPacing;
    p.PacketFormat = kTambCbFormat;
    p.ConfirmEveryTransmit = 1;
    p.DontResetAdapter = 1;
    p.AcceptBroadcastPackets = 1;
    p.CalculatePacketDataCrc = 1;
    int32_t stop = 0;
    TambCbCounts counts{};
    counts.Status = VrexTransmitAndReceiveSamePacket(node, &p, VREX_BROADCAST_ADDRESS, kTambCbFrameSize, frame, &stop);
    if (cb.Slow) KopDelayMilliseconds(kTambCbSlowWaitMs);
    counts.RxHead = TambCbReadMac(cb.Handle, kTambCbRxHead);
    counts.GoodTx = TambCbReadMac(cb.Handle, kTambCbGoodTx);
    counts.GoodRx = TambCbReadMac(cb.Handle, kTambCbGoodRx);
    KopDebugPrint(kTambCbProgress, "Circuit breaker: status 0x%08x, transmitted %u, received %u, receive head %u\n",
                  counts.Status, counts.GoodTx, counts.GoodRx, counts.RxHead);
    return counts;
}

// The three passes on an armed filter; 0, the failed check's status or the transmission's.
uint32_t TambCbPasses(VREX_ADAPTER_NODE* node, const TambCbFilter& cb, uint8_t* frame) {
    // Pass 0: to the armed destination, so nothing may leave or come back.
    TambCbCounts c = TambCbSend(node, cb, frame, kTambCbFrames);
    if (c.GoodTx != 0 || c.GoodRx != 0) {
        KopDebugPrint(kTambCbFailure, "Circuit breaker let frames to the blocked address through\n");
        return VREX_CIRCUIT_BREAKER_TEST_FAILED;
    }
    // Pass 1: from the blocked source: sent and received, but the host's ring takes none.
    frame[kTambCbSourceOctet] = kTambCbOctetB;
    frame[kTambCbDestinationOctet] = kTambCbOctetOther;
    c = TambCbSend(node, cb, frame, kTambCbFrames);
    if (c.GoodTx == 0 || c.GoodRx == 0 || c.RxHead != 0) {
        KopDebugPrint(kTambCbFailure, "Circuit breaker did not keep frames from the blocked source away from the host\n");
        return VREX_CIRCUIT_BREAKER_TEST_FAILED;
    }
    if (c.Status != KOP_SUCCESS) return c.Status;
    // Pass 2: the relaxed rule passes the pair both ways.
    TambCbProgramRule(cb, false);
    frame[kTambCbSourceOctet] = kTambCbOctetB;
    frame[kTambCbDestinationOctet] = kTambCbOctetA;
    c = TambCbSend(node, cb, frame, kTambCbRelaxedFrames);
    if (c.GoodTx < kTambCbRelaxedFrames || c.GoodRx < kTambCbRelaxedFrames || c.RxHead == 0) {
        KopDebugPrint(kTambCbFailure, "Circuit breaker dropped frames of a relaxed rule\n");
        return VREX_CIRCUIT_BREAKER_TEST_FAILED;
    }
    return c.Status;
}

}  // namespace

uint32_t _VrexBrindoTestCircuitBreakerFilter(VREX_ADAPTER_NODE* node) {
    KopDebugPrint(kTambCbEntry, "Entering %s\n", __func__);
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    const uint64_t mac_id = KopGetMacType(handle);
    TambCbFilter cb{handle, nullptr, 0, false, false};
    if (KopTambIsChipsetLan(mac_id)) {
        cb.Map = &Global_MOKNCBRegisterMap;
        cb.Stride = kTambCbChipsetStride;
    } else if (mac_id == 63) {
        cb.Map = &Global_MeltoCBRegisterMap;
        cb.Stride = kTambCbMeltoStride;
        cb.Melto = true;
        cb.Slow = KopTambHasRole(handle, KOP_TAMB_ROLE_DIAG_CIRCUIT_BREAKER);
    } else {
        return VREX_TEST_FEATURE_NOT_SUPPORTED;
    }
    auto* frame = static_cast<uint8_t*>(KOP_ALLOCATE(kTambCbFrameSize));
    if (frame == nullptr) return VREX_TEST_FEATURE_NOT_SUPPORTED;

    // Availability. The chipset parts' control register holds both enable bits only where the
    // filter is; its value before the probe is put back.
    const uint32_t control = TambCbAt(cb, kTambCbControl);
    const uint32_t control_found = TambCbRead(cb, control);
    bool available = false;
    if (cb.Melto) {
        available = cb.Slow || (TambCbReadMac(handle, kTambCbPresence) & kTambCbPresent) != 0;
    } else {
        TambCbWrite(cb, control, kTambCbEnable);
        available = (TambCbRead(cb, control) & kTambCbEnable) == kTambCbEnable;
        TambCbWrite(cb, control, control_found);
    }
    if (!available) {
        KopDebugPrint(kTambCbFailure, "Circuit breaker filter is not available\n");
        KOP_FREE(frame);
        return VREX_TEST_FEATURE_NOT_SUPPORTED;
    }

    // Keep what the filter holds, then start from a cleared filter.
    const std::vector<uint32_t> touched = TambCbTouched(cb);
    std::vector<uint32_t> found(touched.size());
    for (size_t i = 0; i < touched.size(); ++i) found[i] = i == 0 ? control_found : TambCbRead(cb, touched[i]);
    std::memset(frame, 0, kTambCbFrameSize);
    std::memcpy(frame, Global_TambCbFrameTemplate, sizeof(Global_TambCbFrameTemplate));
    KopResetAdapter(handle);
    for (uint32_t offset : touched) TambCbWrite(cb, offset, 0);

    // PHY loopback at every speed the port can advertise. The settings kept from the open make no
    // loopback request; the loopback found is asked for again at the end, so the port leaves the
    // PHY loopback.
    KOP_LINK_SETTINGS saved{};
    saved.Size = sizeof(saved);
    KopGetLinkSettings(handle, &saved);
    KOP_LINK_STATE state{};
    state.Size = sizeof(state);
    KopGetLinkState(handle, &state);
    if (saved.LoopbackMode == KOP_LINK_SETTINGS_ANY) saved.LoopbackMode = state.LoopbackMode;
    KOP_LINK_SETTINGS loop{};
    loop.Size = sizeof(loop);
    loop.AutoNegEnabled = 1;
    _KopTambGetLinkCapabilities(handle, &loop.AutoNegAdvertisedSpeedDuplex);
    loop.LoopbackMode = KOP_TAMB_LOOPBACK_PHY;
    state = KOP_LINK_STATE{};
    state.Size = sizeof(state);
    KopResetLink(handle, &loop, &state);
    KopSetTransmitUnit(handle, 1);
    KopSetReceiveUnit(handle, 1);

    TambCbProgramRule(cb, true);
    const uint32_t status = TambCbPasses(node, cb, frame);
    if (status == KOP_SUCCESS) KopDebugPrint(kTambCbProgress, "Circuit breaker test passed\n");

    state = KOP_LINK_STATE{};
    state.Size = sizeof(state);
    KopResetLink(handle, &saved, &state);
    KopStopAdapter(handle);
    // Filter off first, every register back as found, the control register last.
    TambCbWrite(cb, control, 0);
    for (size_t i = 1; i < touched.size(); ++i) TambCbWrite(cb, touched[i], found[i]);
    TambCbWrite(cb, control, found[0]);
    KOP_FREE(frame);
    return status;
}
