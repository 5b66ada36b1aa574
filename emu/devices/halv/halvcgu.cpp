// The emulated GNSS receiver's UBX side (behaviour in halvcgu.h).
#include "devices/halv/halvcgu.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace emu {

namespace {

constexpr uint8_t kGpsSync1 = 0xB5, kGpsSync2 = 0x62;
constexpr uint32_t kGpsMonitoringKey = 0x20910359;

// Appends one framed message to Out. The header carries claimed_length even when it differs from
// the payload's size, and the checksum covers the length as claimed.
void GpsQueue(EmuHalvCguState& cgu, uint8_t cls, uint8_t id, const std::vector<uint8_t>& payload,
              uint16_t claimed_length) {
    std::vector<uint8_t> m = {kGpsSync1, kGpsSync2, cls, id, static_cast<uint8_t>(claimed_length),
                              static_cast<uint8_t>(claimed_length >> 8)};
    m.insert(m.end(), payload.begin(), payload.end());
    uint8_t a = 0, b = 0;
    // Both sums run modulo 256 from the class byte, past the sync pair. An acknowledgement 05 01
    // 02 00 06 8A ends with 98 C1.
    for (size_t i = 2; i < m.size(); ++i) {
        a = static_cast<uint8_t>(a + m[i]);
        b = static_cast<uint8_t>(b + a);
    }
    m.push_back(a);
    m.push_back(b);
    cgu.Out.insert(cgu.Out.end(), m.begin(), m.end());
}

// Expects a whole framed message of at least 8 bytes, as HalvGpsWrite cuts them; the payload lies
// between the 6 header bytes and the 2 checksum bytes. It is recorded before Silent is tested, so
// an unanswered message still shows in Messages.
void GpsMessage(EmuHalvCguState& cgu, const std::vector<uint8_t>& m) {
    cgu.Messages.push_back(m);
    if (cgu.Silent) return;
    const uint8_t cls = m[2], id = m[3];
    const std::vector<uint8_t> payload(m.begin() + 6, m.end() - 2);
    if (cls == 0x0A && id == 0x04) {
        std::vector<uint8_t> version(40, 0);
        const char sw[] = "ROM CORE 3.01 (107888)";
        const char hw[] = "00080000";
        std::memcpy(version.data(), sw, sizeof(sw) - 1);
        std::memcpy(version.data() + 30, hw, sizeof(hw) - 1);
        // With LongReply the header claims 65535 bytes while 40 follow.
        GpsQueue(cgu, 0x0A, 0x04, version, cgu.LongReply ? 0xFFFF : static_cast<uint16_t>(version.size()));
        return;
    }
    if (cls != 0x06 || cgu.MissingAck) return;
    GpsQueue(cgu, 0x05, cgu.RefuseConfig ? 0x00 : 0x01, {cls, id}, 2);
    // The first key sits at payload bytes 4 to 7 and its value at byte 8, hence at least 9 bytes.
    if (cgu.RefuseConfig || id != 0x8A || payload.size() < 9) return;
    uint32_t key = 0;
    for (int i = 0; i < 4; ++i) key |= uint32_t{payload[4 + i]} << (8 * i);
    if (key != kGpsMonitoringKey) return;
    cgu.Monitoring = payload[8] != 0;
    if (!cgu.Monitoring) return;
    // A nonzero RfBlockCountClaimed replaces only the count byte; the message length stays that of
    // the real blocks, 52 bytes for two.
    std::vector<uint8_t> rf = {0, static_cast<uint8_t>(cgu.RfBlockCountClaimed != 0 ? cgu.RfBlockCountClaimed
                                                                                    : cgu.RfBlocks.size()),
                               0, 0};
    for (const auto& block : cgu.RfBlocks) {
        std::vector<uint8_t> b(24, 0);
        b[2] = block.AntennaStatus;
        b[3] = block.AntennaPower;
        b[12] = static_cast<uint8_t>(block.NoiseLevel);
        b[13] = static_cast<uint8_t>(block.NoiseLevel >> 8);
        rf.insert(rf.end(), b.begin(), b.end());
    }
    GpsQueue(cgu, 0x0A, 0x38, rf, static_cast<uint16_t>(rf.size()));
}

}  // namespace

void HalvGpsWrite(EmuHalvCguState& cgu, const std::vector<uint8_t>& bytes) {
    cgu.Writes.push_back(bytes);
    cgu.In.insert(cgu.In.end(), bytes.begin(), bytes.end());
    for (;;) {
        // Bytes before a sync pair are dropped; a message is whole once its length is there.
        static constexpr uint8_t kSync[2] = {kGpsSync1, kGpsSync2};
        auto sync = std::search(cgu.In.begin(), cgu.In.end(), std::begin(kSync), std::end(kSync));
        // A write may end between the two sync bytes, so a last 0xB5 is kept for the next call.
        if (sync == cgu.In.end() && !cgu.In.empty() && cgu.In.back() == kGpsSync1) --sync;  // half a sync pair
        cgu.In.erase(cgu.In.begin(), sync);
        // Eight bytes frame an empty payload, and the length bytes read next are then present.
        if (cgu.In.size() < 8) return;
        const size_t length = 8 + (cgu.In[4] | size_t{cgu.In[5]} << 8);
        if (cgu.In.size() < length) return;
        std::vector<uint8_t> message(cgu.In.begin(), cgu.In.begin() + static_cast<std::ptrdiff_t>(length));
        cgu.In.erase(cgu.In.begin(), cgu.In.begin() + static_cast<std::ptrdiff_t>(length));
        GpsMessage(cgu, message);
    }
}

// Capped so that the count fits 16 bits: 65536 waiting bytes would otherwise read as 0.
uint16_t HalvGpsAvailable(const EmuHalvCguState& cgu) {
    return static_cast<uint16_t>(std::min<size_t>(cgu.Out.size(), 0xFFFE));
}

// An empty queue gives 0xFF, which may also be data; HalvGpsAvailable tells them apart.
uint8_t HalvGpsReadByte(EmuHalvCguState& cgu) {
    if (cgu.Out.empty()) return 0xFF;
    const uint8_t byte = cgu.Out.front();
    cgu.Out.pop_front();
    return byte;
}

}  // namespace emu
