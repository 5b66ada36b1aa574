// The gigabit module's receive filters on the emulated ports opened with transmit and receive: pool
// classification, receive-address entries, the queue check of an address, the VLAN filter, the
// promiscuous modes and storing bad packets, the last three also by what the port delivers in MAC
// loopback.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../adapters/module0/tamb_i.h"
#include "../adapters/module0/tamb_txrx_offload.h"
#include "devices/tamb/tambdata.h"
#include "kopdevice.h"
#include "support/tambadapter.h"
#include "support/testhost.h"

namespace tambrxfilter_test {

namespace {

// Byte offsets into the emulated register space. The tests peek and poke them on the model
// directly, so a check of what a call left behind does not go through the module's own register
// functions.
constexpr uint32_t kCtrl = 0x0, kRctl = 0x100, kMrqc = 0x5818, kPoolControl = 0x581C;
constexpr const char* kChipset = "0x0A15";  // MAC id 52
constexpr const char* kBrindo = "0x0A1F";   // MAC id 63
constexpr const char* kPondo = "0x0A22";    // MAC id 67

// The high halves of the receive-address entries lie in two separate runs, 8 bytes apart within
// each: entry 9 is at 0x544C, entry 15 at 0x547C, but entry 16 jumps to 0x54E4.
uint32_t RarHigh(uint32_t n) { return n < 16 ? 0x5404 + 8 * n : 0x54E4 + 8 * (n - 16); }

// Builds a 64-byte IPv4-typed frame. A nonzero `vlan` adds four tag bytes before the EtherType,
// which moves up to byte 16, so the frame grows to 68 bytes; ID 100 gives 81 00 00 64. Zero means
// untagged, so a tag with ID 0 cannot be made here.
std::vector<uint8_t> Frame(const uint8_t* destination, uint16_t vlan = 0) {
    std::vector<uint8_t> f(64, 0x5A);
    std::memcpy(f.data(), destination, 6);
    f[6] = 0x02;
    f[12] = 0x08;
    f[13] = 0x00;
    if (vlan != 0) {
        const uint8_t tag[4] = {0x81, 0x00, static_cast<uint8_t>(vlan >> 8), static_cast<uint8_t>(vlan)};
        f.insert(f.begin() + 12, tag, tag + 4);
    }
    return f;
}

// Open brings up one emulated port by device ID, and Loop then starts it and turns its
// transmissions back on itself. Echo and Take need Loop to have run, and both work on queue 0
// only. The ASSERTs in Open and Loop leave just the helper, so callers wrap them in
// ASSERT_NO_FATAL_FAILURE.
class TambRxFilterTest : public TambModuleTest {
protected:
    void Open(const char* device) {
        std::string function = kTambFunction;
        // Swaps the six characters of the device ID in the shared function line, so the new ID
        // must be six characters long too.
        function.replace(function.find("0x0A04"), 6, device);
        Host = std::make_unique<TestHost>("machine pyx_driver=loaded\n" + function + "\n");
        ASSERT_EQ(KopInitializeOsEx(KOP_INIT_OS_QUIET | KOP_INIT_OS_SKIP_VERSION_CHECK), KOP_SUCCESS);
        KOP_DEVICE_LOCATION location{};
        location.Packed = KopMakePackedLocation(0, 3, 0, 0);
        ASSERT_EQ(KopInitializeAdapter(location, nullptr, &Handle, KOP_TAMB_INIT_TXRX | KOP_TAMB_INIT_EEPROM),
                  KOP_SUCCESS);
    }
    // Started, both units on, MAC loopback.
    void Loop() {
        ASSERT_EQ(KopStartAdapter(Handle), KOP_SUCCESS);
        ASSERT_EQ(KopSetTransmitUnit(Handle, 1), KOP_SUCCESS);
        ASSERT_EQ(KopSetReceiveUnit(Handle, 1), KOP_SUCCESS);
        // RCTL bits 7:6 select the loopback; 01 is the MAC's. They are written last, so neither
        // the start nor switching on the units can undo them.
        Model().Poke(kRctl, (Model().Peek(kRctl) & ~0xC0u) | 0x40);
    }
    // Sends `frame` and answers whether it came back (with its receive information word).
    bool Echo(std::vector<uint8_t> frame, uint32_t* info = nullptr) {
        // EXPECT rather than ASSERT, because a function that returns a value cannot use ASSERT.
        // The answer says only that some frame was waiting: the bytes are not compared, so a test
        // must leave no earlier frame in the queue.
        EXPECT_EQ(KopTransmitDataOnQueue(Handle, 0, frame.data(), static_cast<uint32_t>(frame.size()), nullptr),
                  KOP_SUCCESS);
        return Take(info);
    }
    bool Take(uint32_t* info = nullptr) {
        std::vector<uint8_t> got(2048);
        // Goes in as the room in the buffer. Any status but success counts as no frame.
        uint32_t length = static_cast<uint32_t>(got.size());
        uint32_t word = 0;
        const bool taken = KopReceiveDataOnQueue(Handle, 0, got.data(), &length, &word) == KOP_SUCCESS;
        if (info != nullptr) *info = word;
        return taken;
    }
    uint32_t Peek(uint32_t offset) { return Model().Peek(offset); }
};

}  // namespace

TEST_F(TambRxFilterTest, PoolClassificationMarksEveryEntryWithItsPool) {
    struct Case {
        const char* Device;
        uint32_t Field;  // MRQC bits the classification owns
        uint32_t Value;  // and their value when on
    } const cases[] = {{kPondo, 7, 3}, {kChipset, 3, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Device);
        ASSERT_NO_FATAL_FAILURE(Open(c.Device));
        // Limits the module to the 16 entries the loop below checks.
        State()->hw.mac.rar_entry_count = 16;
        // Filled with ones beforehand, so the zero expected further down proves that the call
        // cleared it.
        Model().Poke(kPoolControl, 0xFFFF);
        ASSERT_EQ(KopSetHwMacAddressPacketClassification(Handle, 1), KOP_SUCCESS);
        EXPECT_EQ(Peek(kMrqc) & c.Field, c.Value);
        for (uint32_t n = 0; n < 16; ++n) {
            const uint32_t high = Peek(RarHigh(n));
            EXPECT_NE(high & 0x80000000, 0u) << n;
            if (c.Device == kPondo) {
                // MAC id 67 has one bit per pool in bits 25:18, and entries go round the eight
                // pools: entry 9 gets 0x40000 << 1 = 0x80000.
                EXPECT_EQ(high & 0x3FC0000, 0x40000u << (n % 8)) << n;
            } else {
                // The chipset LAN holds a pool number in bits 19:18 instead, alternating between
                // its two pools. The shift binds tighter than the mask, so this is (high >> 18) &
                // 3.
                EXPECT_EQ(high >> 18 & 3, n % 2) << n;
            }
        }
        if (c.Device == kPondo) {
            EXPECT_EQ(Peek(RarHigh(9)) & 0x3FC0000, 0x80000u);  // pool 1
            EXPECT_EQ(Peek(kPoolControl), 0u);
        }
        uint32_t pools = 0, per_pool = 0;
        uint8_t flag = 0xEE;
        ASSERT_EQ(KopGetNoOfZonqPoolsSupported(Handle, &pools, &per_pool, &flag), KOP_SUCCESS);
        EXPECT_EQ(pools, c.Device == kPondo ? 8u : 2u);
        ASSERT_EQ(KopSetHwMacAddressPacketClassification(Handle, 0), KOP_SUCCESS);
        EXPECT_EQ(Peek(kMrqc) & c.Field, 0u);
        CloseModule();
    }
}

TEST_F(TambRxFilterTest, ReceiveAddressEntriesReadBackWithPoolAndValid) {
    ASSERT_NO_FATAL_FAILURE(Open(kPondo));
    uint8_t address[6] = {0x02, 0xA0, 0xB1, 0xC2, 0xD3, 0xE4};
    ASSERT_EQ(KopSetRarEntry(Handle, address, 5), KOP_SUCCESS);
    struct Case {
        uint32_t PoolBits;  // bits 25:18 of the high register
        // With several pool bits set the highest one wins: 0x480000 has bits 22 and 19, which
        // gives 22 - 18 = 4. No bit at all reads as pool 0, the same as bit 18 alone.
        uint64_t Pool;
    } const cases[] = {{0, 0}, {0x40000, 0}, {0x80000, 1}, {0x480000, 4}, {0x2000000, 7}};
    for (const Case& c : cases) {
        // Replaces only the pool bits; the valid bit set by KopSetRarEntry stays, which is why
        // each case still reads back as valid.
        Model().Poke(RarHigh(5), (Peek(RarHigh(5)) & ~0x3FC0000u) | c.PoolBits);
        uint8_t got[6] = {};
        uint64_t pool = 99;
        uint8_t valid = 0;
        EXPECT_EQ(KopGetRarEntry(Handle, 5, got, &pool, &valid), KOP_SUCCESS);
        EXPECT_EQ(std::memcmp(got, address, 6), 0);
        EXPECT_EQ(pool, c.Pool) << std::hex << c.PoolBits;
        EXPECT_EQ(valid, 1);
    }
    uint8_t got[6] = {};
    // The count is one past the last index, the first one to be refused.
    EXPECT_EQ(KopGetRarEntry(Handle, KopGetNumberOfRarEntries(Handle), got, nullptr, nullptr), KOP_INVALID_PARAMETER);
    CloseModule();
    // Below MAC id 64 the pool is the number in bits 25:18.
    ASSERT_NO_FATAL_FAILURE(Open(kBrindo));
    // The value 3 tells the two layouts apart: read as one bit per pool, bits 18 and 19 would give
    // pool 1.
    Model().Poke(RarHigh(2), 0x80000000 | 3u << 18);
    uint64_t pool = 0;
    uint8_t valid = 0;
    EXPECT_EQ(KopGetRarEntry(Handle, 2, got, &pool, &valid), KOP_SUCCESS);
    EXPECT_EQ(pool, 3u);
}

TEST_F(TambRxFilterTest, AnAddressBelongsToTheQueueOfItsPool) {
    ASSERT_NO_FATAL_FAILURE(Open(kPondo));
    State()->hw.mac.rar_entry_count = 16;
    uint8_t address[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x09};
    // The entry is written before classification is switched on, which then gives entry 9 its
    // pool, 9 % 8 = 1.
    ASSERT_EQ(KopSetRarEntry(Handle, address, 9), KOP_SUCCESS);
    ASSERT_EQ(KopSetHwMacAddressPacketClassification(Handle, 1), KOP_SUCCESS);
    EXPECT_TRUE(KopCheckMacAdrForQueue(Handle, address, 1));
    EXPECT_TRUE(KopCheckMacAdrForQueue(Handle, address, 9));  // 8 pools: queue 9 is pool 1
    EXPECT_FALSE(KopCheckMacAdrForQueue(Handle, address, 2));
    // An address that was put in no entry belongs to no queue, even to the one that matched
    // before.
    address[5] = 0x0A;
    EXPECT_FALSE(KopCheckMacAdrForQueue(Handle, address, 1));
}

TEST_F(TambRxFilterTest, VlanFilterPassesAllButAKnownPattern) {
    ASSERT_NO_FATAL_FAILURE(Open(kPondo));
    // Sets bit 19 beforehand, so the check below shows that enabling the filter sets bit 18 and
    // also clears bit 19.
    Model().Poke(kRctl, Peek(kRctl) | 1u << 19);
    ASSERT_EQ(KopSetupVlanFiltering(Handle, 1), KOP_SUCCESS);
    EXPECT_NE(Peek(kCtrl) & 1u << 30, 0u);
    EXPECT_EQ(Peek(kRctl) & 3u << 18, 1u << 18);
    for (uint32_t id = 0; id < 4096; ++id) {
        // The filter table has 32 IDs to a word. The blocked IDs are the whole second word (32 to
        // 63) and the even IDs of the last one (4064 to 4095): 4065 passes, 4066 does not.
        const bool expected = !(id >= 32 && id <= 63) && !(id >= 4064 && id % 2 == 0);
        EXPECT_EQ(KopIsVlanIdEnabled(Handle, id), expected) << id;
    }
    ASSERT_EQ(KopSetupVlanFiltering(Handle, 0), KOP_SUCCESS);
    EXPECT_EQ(Peek(kCtrl) & 1u << 30, 0u);
    EXPECT_EQ(Peek(kRctl) & 1u << 18, 0u);
    // ID 100 passed while the filter was on; with the filter off the answer is false for it as
    // well.
    EXPECT_FALSE(KopIsVlanIdEnabled(Handle, 100));
    CloseModule();
    // The chipset LAN reports every ID enabled and leaves RCTL alone.
    ASSERT_NO_FATAL_FAILURE(Open(kChipset));
    const uint32_t rctl = Peek(kRctl);
    ASSERT_EQ(KopSetupVlanFiltering(Handle, 1), KOP_SUCCESS);
    EXPECT_NE(Peek(kCtrl) & 1u << 30, 0u);
    EXPECT_EQ(Peek(kRctl), rctl);
    // 40 and 4094 are IDs that the pattern blocks on MAC id 67.
    for (const uint32_t id : {0u, 40u, 4094u}) EXPECT_TRUE(KopIsVlanIdEnabled(Handle, id)) << id;
}

TEST_F(TambRxFilterTest, VlanFilterDecidesWhatThePortDelivers) {
    ASSERT_NO_FATAL_FAILURE(Open(kPondo));
    ASSERT_NO_FATAL_FAILURE(Loop());
    const uint8_t broadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    // Shows that ID 40 comes back while the filter is off, so its loss below is the filter's
    // doing.
    EXPECT_TRUE(Echo(Frame(broadcast, 40)));
    ASSERT_EQ(KopSetupVlanFiltering(Handle, 1), KOP_SUCCESS);
    EXPECT_FALSE(Echo(Frame(broadcast, 40)));
    uint32_t info = 0;
    EXPECT_TRUE(Echo(Frame(broadcast, 100), &info));
    EXPECT_EQ(Model().Desc->VlanFiltered, 1u);
}

TEST_F(TambRxFilterTest, PromiscuousModesDecideWhatThePortDelivers) {
    ASSERT_NO_FATAL_FAILURE(Open(kPondo));
    ASSERT_NO_FATAL_FAILURE(Loop());
    const uint8_t foreign[6] = {0x02, 0x77, 0x77, 0x77, 0x77, 0x77};
    const uint8_t multicast[6] = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};
    const uint8_t broadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    struct Case {
        // One bit per kind of destination: 1 unicast, 2 multicast, 4 broadcast. Mode 0 drops even
        // broadcasts, and going from 1 to 2 shows that a new mode replaces the old one instead of
        // adding to it.
        uint32_t Mode;
        bool Unicast, Multicast, Broadcast;
    } const cases[] = {{0, false, false, false}, {1, true, false, false}, {2, false, true, false},
                       {4, false, false, true},  {7, true, true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Mode);
        ASSERT_EQ(KopSetPromiscuousMode(Handle, c.Mode), KOP_SUCCESS);
        EXPECT_EQ(Echo(Frame(foreign)), c.Unicast);
        EXPECT_EQ(Echo(Frame(multicast)), c.Multicast);
        EXPECT_EQ(Echo(Frame(broadcast)), c.Broadcast);
    }
}

TEST_F(TambRxFilterTest, StoreBadPacketsKeepsFramesWithCrcErrors) {
    ASSERT_NO_FATAL_FAILURE(Open(kPondo));
    ASSERT_NO_FATAL_FAILURE(Loop());
    const uint8_t broadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    ASSERT_EQ(KopSetStoreBadPacket(Handle, 0), KOP_SUCCESS);
    EXPECT_EQ(Peek(kRctl) & 0x4, 0u);
    // The frame is handed straight to the model's receive side instead of being sent and looped
    // back.
    emu::TambDataReceive(Model(), Frame(broadcast), true, true);
    EXPECT_FALSE(Take());
    ASSERT_EQ(KopSetStoreBadPacket(Handle, 1), KOP_SUCCESS);
    EXPECT_NE(Peek(kRctl) & 0x4, 0u);
    emu::TambDataReceive(Model(), Frame(broadcast), true, true);
    uint32_t info = 0;
    EXPECT_TRUE(Take(&info));
    EXPECT_EQ(info & 0x3, 0x3u);  // end of packet with the CRC error bit
}

// Advanced receive descriptors on MAC id 67 report the RSS hash type in bits 26:23 and keep the hash.
TEST_F(TambRxFilterTest, AdvancedReceiveReportsTheHashTypeAndHash) {
    ASSERT_NO_FATAL_FAILURE(Open(kPondo));
    ASSERT_NO_FATAL_FAILURE(Loop());
    ASSERT_EQ(KopSetRxDescriptorType(Handle, 1), KOP_SUCCESS);
    ASSERT_EQ(KopSetOffloadMode(Handle, 0x1000000), KOP_SUCCESS);
    // Take reads queue 0 alone, so a frame hashed to another queue would look lost.
    for (uint32_t r = 0; r < 32; ++r) Model().Poke(0x5C00 + 4 * r, 0);  // every hash to queue 0
    // 14 bytes of Ethernet header plus the IP total length of 66 make 80. The TCP header starts at
    // 14 + 20 = 34, with ports 7 and 9; 0x50 gives it a length of five 32-bit words.
    std::vector<uint8_t> frame(80, 0);
    std::memset(frame.data(), 0xFF, 6);
    frame[12] = 0x08;
    const uint8_t ip[20] = {0x45, 0, 0, 66, 0, 0, 0, 0, 64, 6, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2};
    std::memcpy(frame.data() + 14, ip, sizeof(ip));
    frame[34 + 1] = 7;
    frame[34 + 3] = 9;
    frame[34 + 12] = 0x50;
    // Cleared first, so a nonzero value afterwards must come from this receive.
    Handle->LastRssHash = 0;
    uint32_t info = 0;
    ASSERT_TRUE(Echo(frame, &info));
    EXPECT_EQ(info >> 23 & 0xF, 1u);  // TCP over IPv4
    EXPECT_NE(Handle->LastRssHash, 0u);
}

}  // namespace tambrxfilter_test
