// The server controllers (MAC ids 63-72) through module 0, end to end on the emulated adapter: the
// queues of the advanced generations (per-queue rings past queue 3, head write-back, advanced
// descriptors) carrying frames back through MAC loopback. Every wait runs on the virtual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "../adapters/module0/mell_api.h"
#include "../adapters/module0/tamb_i.h"
#include "../adapters/module0/tamb_i_link.h"
#include "../adapters/module0/tamb_i_loopback.h"
#include "../adapters/module0/tamb_i_phy.h"
#include "../adapters/module0/tamb_txrx.h"
#include "support/tambadapter.h"
#include "devices/tamb/tambphy.h"
#include "support/testhost.h"

namespace tambnewer_test {

namespace {

constexpr uint32_t kRctl = 0x100;
constexpr uint32_t kSrrctl0 = 0x280C;
constexpr uint32_t kTdwbal0 = 0x3838;
constexpr uint32_t kTdwbah0 = 0x383C;
constexpr uint32_t kCtrlExt = 0x18;
constexpr uint32_t kLedControl = 0xE00;
constexpr uint64_t kMs = 1'000'000;

// The transmit ring registers of queue q.
uint32_t TxQueueBase(uint32_t q) { return q < 4 ? 0x3800 + 0x100 * q : 0xE000 + 0x40 * q; }
uint32_t RxQueueBase(uint32_t q) { return q < 4 ? 0x2800 + 0x100 * q : 0xC000 + 0x40 * q; }

std::string NewerFunction(const char* device) {
    std::string function = kTambFunction;
    function.replace(function.find("0x0A04"), 6, device);
    return function;
}

class TambNewerTest : public TambModuleTest {
protected:
    // Opens the port with transmit and receive; `start` starts it too.
    void Open(const char* device, bool start = true, const std::string& keys = "") {
        std::string function = NewerFunction(device);
        if (!keys.empty()) function += " " + keys;
        // Transmit and receive need the kernel support driver.
        Host = std::make_unique<TestHost>("machine pyx_driver=loaded\n" + function + "\n");
        ASSERT_EQ(KopInitializeOsEx(KOP_INIT_OS_QUIET | KOP_INIT_OS_SKIP_VERSION_CHECK), KOP_SUCCESS);
        KOP_DEVICE_LOCATION location{};
        location.Packed = KopMakePackedLocation(0, 3, 0, 0);
        ASSERT_EQ(KopInitializeAdapter(location, nullptr, &Handle, KOP_TAMB_INIT_TXRX | KOP_TAMB_INIT_EEPROM),
                  KOP_SUCCESS);
        if (start) {
            ASSERT_EQ(KopStartAdapter(Handle), KOP_SUCCESS);
        }
    }

    // A loopback through the link reset with a forced speed; answers the reset's status.
    uint32_t ResetLink(uint32_t mode, uint32_t speed) { return TambResetLinkForced(Handle, mode, speed); }
    // A loopback the family state records as `recorded`, both units on.
    void Loop(uint32_t mode, uint32_t speed, uint32_t recorded) {
        const uint32_t status = ResetLink(mode, speed);
        EXPECT_TRUE(status == KOP_SUCCESS || status == KOP_ADAPTER_HAS_NO_LINK) << std::hex << status;
        ASSERT_EQ(State()->loopback_mode, recorded);
        ASSERT_EQ(KopSetTransmitUnit(Handle, 1), KOP_SUCCESS);
        ASSERT_EQ(KopSetReceiveUnit(Handle, 1), KOP_SUCCESS);
    }
    void MacLoop() { Loop(KOP_TAMB_LOOPBACK_MAC, 0x20, 1); }
    // One frame sent on queue 0 comes back. Id 63 with 16 KiB buffers never has check-sequence
    // stripping switched on (neither RCTL nor a pool register takes it), so its frames keep the 4
    // bytes of the check sequence.
    void ExpectEcho(uint32_t size) {
        std::vector<uint8_t> frame = Frame(size, size + 7);
        const std::vector<uint8_t> sent = frame;
        ASSERT_EQ(KopTransmitDataOnQueue(Handle, 0, frame.data(), size, nullptr), KOP_SUCCESS);
        std::vector<uint8_t> got = Receive();
        ASSERT_EQ(got.size(), sent.size() + (Handle->MacType == 63 ? 4 : 0));
        got.resize(sent.size());
        EXPECT_EQ(got, sent);
    }

    static std::vector<uint8_t> Frame(uint32_t size, uint32_t seed) {
        std::vector<uint8_t> bytes(size);
        for (uint32_t i = 0; i < size; ++i) bytes[i] = i < 6 ? 0xFF : static_cast<uint8_t>(seed + i);
        return bytes;
    }

    // The next frame received on queue 0; empty when none arrives within a millisecond.
    std::vector<uint8_t> Receive(uint32_t* info = nullptr) {
        std::vector<uint8_t> got(2048);
        for (int attempt = 0; attempt < 1000; ++attempt) {
            uint32_t length = static_cast<uint32_t>(got.size());
            uint32_t word = 0;
            if (KopReceiveDataOnQueue(Handle, 0, got.data(), &length, &word) == KOP_SUCCESS) {
                got.resize(length);
                if (info != nullptr) *info = word;
                return got;
            }
            KopDelayMicroseconds(1);
        }
        return {};
    }

    KopTambTxQueue Tx(uint32_t q) {
        KopTambTxQueue record{};
        EXPECT_EQ(KopGetTxControlStructureForQueue(Handle, q, &record), KOP_SUCCESS);
        return record;
    }
    uint32_t Peek(uint32_t offset) { return Model().Peek(offset); }
};

struct QueueCountCase {
    const char* Device;
    uint32_t MacId;
    uint32_t Queues;
};

class TambNewerQueueCountTest : public TambNewerTest, public ::testing::WithParamInterface<QueueCountCase> {};

}  // namespace

// Every queue up to the count gets its ring where the generation puts it (queues 4 and above in
// the second register block) and its enable bit; the queue past the count is refused.
TEST_P(TambNewerQueueCountTest, EveryQueueGetsItsRingAndTheOnePastTheCountIsRefused) {
    const QueueCountCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(Open(c.Device));
    ASSERT_EQ(Handle->MacType, c.MacId);
    EXPECT_EQ(KopGetTxQueueCount(Handle), c.Queues);
    EXPECT_EQ(KopGetRxQueueCount(Handle), c.Queues);
    for (uint32_t q = 1; q < c.Queues; ++q) {
        SCOPED_TRACE(q);
        EXPECT_FALSE(KopIsQueueEnabled(Handle, q, 1));
        ASSERT_EQ(KopSetCurrentTxQueue(Handle, q), KOP_SUCCESS);
        ASSERT_EQ(KopSetCurrentRxQueue(Handle, q), KOP_SUCCESS);
        const KopTambTxQueue tx = Tx(q);
        ASSERT_NE(tx.ring, nullptr);
        EXPECT_EQ(tx.descriptor_count, 8u);
        EXPECT_EQ(Peek(TxQueueBase(q)), static_cast<uint32_t>(tx.ring_physical));
        EXPECT_EQ(Peek(TxQueueBase(q) + 8), 8u * 16);
        EXPECT_TRUE(KopIsQueueEnabled(Handle, q, 1));
        EXPECT_TRUE(KopIsQueueEnabled(Handle, q, 0));
        EXPECT_EQ(Peek(RxQueueBase(q) + 8), 16u * 16);
        EXPECT_EQ(Peek(RxQueueBase(q) + 0x18), 15u);
    }
    EXPECT_EQ(KopSetCurrentTxQueue(Handle, c.Queues), KOP_INVALID_PARAMETER);
    EXPECT_EQ(KopSetCurrentRxQueue(Handle, c.Queues), KOP_INVALID_PARAMETER);
    EXPECT_EQ(KopGetTxControlStructureForQueue(Handle, c.Queues, nullptr), KOP_INVALID_PARAMETER);
}

INSTANTIATE_TEST_SUITE_P(Groups, TambNewerQueueCountTest,
                         ::testing::Values(QueueCountCase{"0x0A1F", 63, 4}, QueueCountCase{"0x0A20", 64, 16},
                                           QueueCountCase{"0x0A21", 66, 8}, QueueCountCase{"0x0A22", 67, 8},
                                           QueueCountCase{"0x0A24", 70, 4}, QueueCountCase{"0x0A25", 71, 2}),
                         [](const ::testing::TestParamInfo<QueueCountCase>& info) {
                             return "MacId" + std::to_string(info.param.MacId);
                         });

// With head write-back asked before the start, the controller writes its head index to the area
// TDWBAL names, and the free count follows it; a head outside the ring counts as no room.
TEST_F(TambNewerTest, HeadWriteBackCountsTheFreeTransmitDescriptors) {
    ASSERT_NO_FATAL_FAILURE(Open("0x0A22", false));
    EXPECT_EQ(KopSetResourceCalculationMethod(Handle, 4, 0), KOP_INVALID_PARAMETER);  // receive
    ASSERT_EQ(KopSetResourceCalculationMethod(Handle, 4, 1), KOP_SUCCESS);
    ASSERT_EQ(KopStartAdapter(Handle), KOP_SUCCESS);
    const KopTambTxQueue tx = Tx(0);
    ASSERT_NE(tx.head_writeback, nullptr);
    EXPECT_EQ(Peek(kTdwbal0), static_cast<uint32_t>(tx.head_writeback_physical) | 1);
    EXPECT_EQ(Peek(kTdwbah0), static_cast<uint32_t>(tx.head_writeback_physical >> 32));
    ASSERT_NO_FATAL_FAILURE(MacLoop());

    uint32_t free_before = 0;
    ASSERT_EQ(KopGetTransmitResourceCountOnQueue(Handle, 0, &free_before), KOP_SUCCESS);
    EXPECT_EQ(free_before, tx.descriptor_count - 1);
    const std::vector<uint8_t> frame = Frame(100, 3);
    for (int i = 0; i < 3; ++i) {
        std::vector<uint8_t> copy = frame;
        ASSERT_EQ(KopTransmitDataOnQueue(Handle, 0, copy.data(), 100, nullptr), KOP_SUCCESS);
        const std::vector<uint8_t> got = Receive();
        ASSERT_EQ(got.size(), frame.size());
        ASSERT_EQ(got, frame);
    }
    EXPECT_EQ(*Tx(0).head_writeback, 3u);
    EXPECT_EQ(*Tx(0).head_writeback, Peek(TxQueueBase(0) + 0x10));
    uint32_t free_after = 0;
    ASSERT_EQ(KopGetTransmitResourceCountOnQueue(Handle, 0, &free_after), KOP_SUCCESS);
    EXPECT_EQ(free_after, tx.descriptor_count - 1);

    *Tx(0).head_writeback = tx.descriptor_count;  // a head the ring cannot have
    uint32_t bad = 0xDEAD;
    ASSERT_EQ(KopGetTransmitResourceCountOnQueue(Handle, 0, &bad), KOP_SUCCESS);
    EXPECT_EQ(bad, 0u);
}

// Advanced receive descriptors: SRRCTL takes the descriptor type and the buffer size in
// kilobytes, and frames sent on legacy descriptors come back through MAC loopback.
TEST_F(TambNewerTest, AdvancedDescriptorsCarryFramesThroughMacLoopback) {
    ASSERT_NO_FATAL_FAILURE(Open("0x0A21"));
    ASSERT_EQ(KopSetRxDescriptorType(Handle, 1), KOP_SUCCESS);
    EXPECT_EQ(KopSetRxDescriptorType(Handle, 2), KOP_INVALID_PARAMETER);
    EXPECT_EQ(KopGetRxDescriptorType(Handle), 1u);
    const uint32_t srrctl = Peek(kSrrctl0);
    EXPECT_EQ((srrctl >> 25) & 7, 1u);
    EXPECT_EQ(srrctl & 0x7F, 16u);  // 16 KiB buffers
    EXPECT_NE(srrctl & 0x80000000, 0u);
    ASSERT_NO_FATAL_FAILURE(MacLoop());
    EXPECT_NE(Peek(kRctl) & 0x2, 0u);

    for (const uint32_t size : {60u, 512u, 1514u}) {
        SCOPED_TRACE(size);
        std::vector<uint8_t> frame = Frame(size, size);
        const std::vector<uint8_t> sent = frame;
        ASSERT_EQ(KopTransmitDataOnQueue(Handle, 0, frame.data(), size, nullptr), KOP_SUCCESS);
        uint32_t info = 0;
        EXPECT_EQ(Receive(&info), sent);
        EXPECT_NE(info & 1, 0u);
    }
    EXPECT_TRUE(Receive().empty());
}

// ---- receive addresses, LEDs and link modes ----

namespace {

// The receive-address register pair of entry n (entries 16 and above in the second block).
uint32_t RarLow(uint32_t n) { return n < 16 ? 0x5400 + 8 * n : 0x5460 + 8 * n; }

struct RarCase {
    const char* Device;
    uint32_t MacId;
    uint32_t Entries;
};

class TambNewerRarTest : public TambNewerTest, public ::testing::WithParamInterface<RarCase> {};

}  // namespace

// The last usable entry takes the address with its valid bit; the next index is refused and
// writes nothing.
TEST_P(TambNewerRarTest, TheLastEntryTakesTheAddressAndTheNextIsRefused) {
    const RarCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(Open(c.Device, false));
    uint8_t address[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    const uint32_t last = c.Entries - 1;
    ASSERT_EQ(KopSetMacAddress(Handle, last, address), KOP_SUCCESS);
    EXPECT_EQ(Peek(RarLow(last)), 0x33221102u);
    EXPECT_EQ(Peek(RarLow(last) + 4), 0x80005544u);
    const uint32_t next_low = Peek(RarLow(c.Entries)), next_high = Peek(RarLow(c.Entries) + 4);
    EXPECT_EQ(KopSetMacAddress(Handle, c.Entries, address), KOP_INVALID_PARAMETER);
    EXPECT_EQ(Peek(RarLow(c.Entries)), next_low);
    EXPECT_EQ(Peek(RarLow(c.Entries) + 4), next_high);
}

INSTANTIATE_TEST_SUITE_P(Groups, TambNewerRarTest,
                         ::testing::Values(RarCase{"0x0A1F", 63, 8}, RarCase{"0x0A20", 64, 24},
                                           RarCase{"0x0A21", 66, 24}, RarCase{"0x0A22", 67, 24},
                                           RarCase{"0x0A26", 72, 24}),
                         [](const ::testing::TestParamInfo<RarCase>& info) {
                             return "MacId" + std::to_string(info.param.MacId);
                         });

// The four LEDs count from 0 to 15 in binary (0x0F lit, 0x0E dark), one step each period, in
// rounds of 16 while more than one round of the total is left; then the kept LED control comes back.
TEST_F(TambNewerTest, FourLedPatternCountsInBinaryAndRestoresTheLeds) {
    struct Case {
        uint32_t Seconds;
        uint32_t Speed;
        uint64_t StepMs;
        size_t Steps;
    };
    for (const Case c : {Case{1, 1000, 100, 48}, Case{1, 3200, 200, 48}, Case{20, 1600, 100, 192}}) {
        SCOPED_TRACE(c.Speed);
        ASSERT_NO_FATAL_FAILURE(Open("0x0A22", false));
        const uint32_t before = Peek(kLedControl);
        std::vector<emu::EmuTambPhyState::LedWrite>& writes = Model().Phy->LedWrites;
        writes.clear();
        const uint64_t start = Host->host().NowNanoseconds();
        ASSERT_EQ(KopBlinkAdapterLeds(Handle, c.Seconds, c.Speed), KOP_SUCCESS);
        EXPECT_GE(Host->host().NowNanoseconds() - start, c.Steps * c.StepMs * kMs);
        ASSERT_EQ(writes.size(), c.Steps + 1);
        for (size_t i = 0; i < c.Steps; ++i) {
            uint32_t want = 0x0E0E0E0E;
            for (uint32_t k = 0; k < 4; ++k) want |= ((i % 16) >> k & 1) << (8 * k);
            ASSERT_EQ(writes[i].Value, want) << "step " << i;
            if (i > 0) {
                ASSERT_EQ(writes[i].AtNs - writes[i - 1].AtNs, c.StepMs * kMs) << "step " << i;
            }
        }
        EXPECT_EQ(writes.back().Value, before);
        EXPECT_EQ(Peek(kLedControl), before);
        CloseModule();
    }
}

// The link modes of the newer controllers: each settable one lands in CTRL_EXT bits 23:22 and is
// read back; 2500BASE-KX (26) is no mode of id 66 and selects copper.
TEST_F(TambNewerTest, LinkModesAreSetAndReadBack) {
    ASSERT_NO_FATAL_FAILURE(Open("0x0A21", false));
    uint32_t modes[8] = {};
    uint32_t count = 4;  // the caller names the count it expects
    ASSERT_EQ(KopGetSupportedLinkMode(Handle, modes, &count), KOP_SUCCESS);
    ASSERT_EQ(count, 4u);
    EXPECT_EQ(std::vector<uint32_t>(modes, modes + 4), (std::vector<uint32_t>{2, 3, 4, 5}));
    struct Case {
        uint32_t Mode;
        uint32_t Field;  // CTRL_EXT bits 23:22
    };
    for (const Case c : {Case{4, 3}, Case{5, 1}, Case{3, 2}, Case{2, 0}, Case{5, 1}}) {
        SCOPED_TRACE(c.Mode);
        ASSERT_EQ(KopSetLinkMode(Handle, c.Mode), KOP_SUCCESS);
        EXPECT_EQ(Peek(kCtrlExt) >> 22 & 3, c.Field);
        EXPECT_EQ(KopGetLinkMode(Handle), c.Mode);
    }
    // The public call refuses a mode outside the list; the slot itself takes it as copper.
    EXPECT_EQ(KopSetLinkMode(Handle, 26), KOP_INVALID_PARAMETER);
    EXPECT_EQ(KopGetLinkMode(Handle), 5u);
    ASSERT_EQ(_KopTambSetLinkMode(Handle, 26, 0), KOP_SUCCESS);
    EXPECT_EQ(Peek(kCtrlExt) >> 22 & 3, 0u);
    EXPECT_EQ(KopGetLinkMode(Handle), 2u);
}

// Id 63 lists no 1000BASE-KX; the older groups support no link mode choice.
TEST_F(TambNewerTest, SupportedLinkModesFollowTheGeneration) {
    struct Case {
        const char* Device;
        uint32_t Status;
        std::vector<uint32_t> Modes;
    };
    for (const Case& c : {Case{"0x0A1F", KOP_SUCCESS, {2, 3, 4}}, Case{"0x0A22", KOP_SUCCESS, {2, 3, 4, 5}},
                          Case{"0x0A04", KOP_ADAPTER_DOES_NOT_SUPPORT_FEATURE, {}}}) {
        SCOPED_TRACE(c.Device);
        ASSERT_NO_FATAL_FAILURE(Open(c.Device, false));
        uint32_t modes[8] = {};
        uint32_t count = 8;
        EXPECT_EQ(_KopTambGetSupportedLinkMode(Handle, modes, &count), c.Status);
        if (c.Status == KOP_SUCCESS) {
            EXPECT_EQ(std::vector<uint32_t>(modes, modes + count), c.Modes);
        }
        CloseModule();
    }
}

// ---- loopback scripts ----

namespace {

constexpr uint32_t kCtrl = 0x0;
constexpr uint32_t kInterconnect = 0x24;
constexpr uint32_t kKumCtrl = 0x34;
constexpr uint32_t kQuenmoorSerdes = 0x4200;
constexpr uint32_t kPcsLctl = 0x4208;

struct SerdesCase {
    const char* Name;
    const char* Device;
    const char* Keys;
    uint32_t CtrlSet;    // CTRL bits the script leaves set
    uint32_t CtrlClear;  // and clear
    uint32_t PcsSet;     // PCS_LCTL bits it leaves set
    uint32_t PcsClear;
    uint32_t QuenmoorBit;  // bit 0 of 0x4200
    uint32_t RctlLoop;     // RCTL bits 7:6
};

class TambNewerSerdesTest : public TambNewerTest, public ::testing::WithParamInterface<SerdesCase> {};

}  // namespace

// The SerDes scripts: RCTL's transceiver loopback (not on 63), the SerDes control at 0x410, each controller's
// CTRL and PCS settings (ILOS and forced PCS only while the PCS reports no link), and frames back.
TEST_P(TambNewerSerdesTest, TheScriptSetsTheLoopbackAndFramesComeBack) {
    const SerdesCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(Open(c.Device, true, c.Keys));
    ASSERT_NE(KopGetMediaType(Handle), 0u);
    ASSERT_NO_FATAL_FAILURE(Loop(KOP_TAMB_LOOPBACK_TRANSCEIVER, 0x20, 3));
    EXPECT_EQ(Peek(kRctl) & 0xC0, c.RctlLoop);
    EXPECT_EQ(Peek(kInterconnect), 0x410u);
    EXPECT_EQ(Peek(kCtrl) & c.CtrlSet, c.CtrlSet);
    EXPECT_EQ(Peek(kCtrl) & c.CtrlClear, 0u);
    EXPECT_EQ(Peek(kPcsLctl) & c.PcsSet, c.PcsSet);
    EXPECT_EQ(Peek(kPcsLctl) & c.PcsClear, 0u);
    EXPECT_EQ(Peek(kQuenmoorSerdes) & 1, c.QuenmoorBit);
    if (std::string(c.Name) != "MeltoLinkUp") {
        EXPECT_EQ(Peek(kKumCtrl) & 0x4, 0u);
    }
    ASSERT_NO_FATAL_FAILURE(ExpectEcho(128));
}

// CTRL 0x41 (link up, full duplex), 0x80 ILOS; PCS 0x3D forced link, 1000 Mb/s, full duplex.
const SerdesCase kSerdesCases[] = {
    {"Mirsk", "0x0A20", "link_mode=serdes", 0x41, 0x18000049 & ~0x41u, 0x3D, 0x10000, 0, 0xC0},
    {"MeltoLinkUp", "0x0A1F", "link_mode=serdes pcs_lstat=0x10", 0, 0x80, 0, 0, 0, 0},
    {"MeltoLinkDown", "0x0A1F", "link_mode=serdes pcs_lstat=0", 0x80, 0, 0x3D, 0, 0, 0},
    {"QuenmoorLinkDown", "0x0A21", "link_mode=serdes pcs_lstat=0", 0xC1, 0x18000000, 0x3D, 0x10000, 1, 0xC0},
    {"QuenmoorOn67", "0x0A22", "link_mode=serdes pcs_lstat=0x10", 0x41, 0x18000080, 0, 0, 1, 0xC0},
};

INSTANTIATE_TEST_SUITE_P(Scripts, TambNewerSerdesTest, ::testing::ValuesIn(kSerdesCases),
                         [](const ::testing::TestParamInfo<SerdesCase>& info) { return std::string(info.param.Name); });

// Asterlo's PHY loopback on 63 and 64 puts the PHY into loopback at the asked speed and polls
// STATUS for the loopback link within its 5 s window; frames come back through the PHY.
TEST_F(TambNewerTest, AsterloPhyLoopbackWaitsForItsLinkAndCarriesFrames) {
    struct Case {
        const char* Device;
        uint32_t Speed;
        uint16_t Control;  // PHY register 0
    };
    for (const Case c : {Case{"0x0A1F", 0x20, 0x4140}, Case{"0x0A1F", 0x8, 0x6100}, Case{"0x0A20", 0x20, 0x4140}}) {
        SCOPED_TRACE(std::string(c.Device) + " speed " + std::to_string(c.Speed));
        ASSERT_NO_FATAL_FAILURE(Open(c.Device));
        const uint64_t start = Host->host().NowNanoseconds();
        ASSERT_NO_FATAL_FAILURE(Loop(KOP_TAMB_LOOPBACK_PHY, c.Speed, 2));
        EXPECT_LT(Host->host().NowNanoseconds() - start, 5000 * kMs);
        uint16_t control = 0;
        ASSERT_EQ(mell_read_phy_reg(&State()->hw, 0, &control), MELL_SUCCESS);
        EXPECT_EQ(control & 0x4000, 0x4000);
        EXPECT_EQ(control & 0x2040, c.Control & 0x2040);
        ASSERT_NO_FATAL_FAILURE(ExpectEcho(200));
        CloseModule();
    }
}

// Mode 5 on the controller with the mPHY: CTRL forced to 1000 Mb/s full duplex, PCS forced, the
// mPHY loopback register written and the interconnect handed back.
TEST_F(TambNewerTest, MphyLoopbackOn69SetsModeFive) {
    ASSERT_NO_FATAL_FAILURE(Open("0x0A23", true, "phy_id=0x01410C90"));
    ASSERT_NO_FATAL_FAILURE(Loop(5, 0x20, 5));
    EXPECT_EQ(Peek(kCtrl) & 0x1B41, 0x1A41u);
    EXPECT_EQ(Peek(kPcsLctl) & 0x1003D, 0x39u);
    EXPECT_EQ(Model().Phy->Mphy[0x0004], 0x600770u);
    EXPECT_EQ(Peek(kInterconnect), 0x50000000u);
}

// A busy mPHY window fails mode 5 at the write that meets it (here the Wendro mode's second
// register, after the first went in): the family's loopback mode is cleared and the loopback
// register is never written.
TEST_F(TambNewerTest, MphyLoopbackFailsOnABusyWindow) {
    ASSERT_NO_FATAL_FAILURE(Open("0x0A23", true, "phy_id=0x01410C90"));
    ASSERT_NO_FATAL_FAILURE(MacLoop());
    Model().Phy->MphyBusy = emu::EmuFaultKnob{0, 4, 0, true};  // busy once the first write's four reads are done
    static_cast<void>(ResetLink(5, 0x20));
    EXPECT_EQ(State()->loopback_mode, 0u);
    EXPECT_EQ(Model().Phy->Mphy.count(0x0015), 1u);
    EXPECT_EQ(Model().Phy->Mphy.count(0x0004), 0u);
}

// ---- EEPROM images ----

namespace {

constexpr uint32_t kAlternate = 0x108;  // where the image's word 0x37 puts the alternate addresses
constexpr uint32_t kPortWords[] = {0x000, 0x080, 0x0C0, 0x100};
constexpr uint32_t kFruskKept[] = {0x10, 0x40, 0x4A, 0x7F0, 0x7F1};

struct ImageCase {
    const char* Device;
    uint32_t MacId;
    uint32_t Ports;      // port address entries kept from the adapter
    bool BlanksAlternate;
};

class TambNewerImageTest : public TambNewerTest, public ::testing::WithParamInterface<ImageCase> {
protected:
    std::vector<uint16_t> ReadAll() {
        uint32_t size = 0;
        EXPECT_EQ(KopGetEepromSize(Handle, &size), KOP_SUCCESS);
        std::vector<uint16_t> words(size);
        EXPECT_EQ(KopReadEepromBuffer16(Handle, 0, size, words.data()), KOP_SUCCESS);
        return words;
    }
};

}  // namespace

// An image written without its own addresses keeps the adapter's port addresses (one entry or
// four by the group), blanks the alternate block from id 67 on, and on id 72 leaves the words
// the firmware owns alone; everything else comes from the image.
TEST_P(TambNewerImageTest, WritingAnImageKeepsTheAdaptersAddresses) {
    const ImageCase& c = GetParam();
    // A short write cycle: the image's words still wait on the part's busy status, but briefly.
    const std::string keys = c.MacId == 72 ? "eeprom_words=0x800" : "eeprom_words=0x200";
    ASSERT_NO_FATAL_FAILURE(Open(c.Device, false, keys + " eeprom_write_us=100"));
    const std::vector<uint16_t> before = ReadAll();
    ASSERT_GT(before.size(), kAlternate + 12);
    std::vector<uint16_t> image = before;
    for (const uint32_t port : kPortWords) {
        for (uint32_t i = 0; i < 3; ++i) image[port + i] = static_cast<uint16_t>(before[port + i] ^ 0x0F0F);
    }
    image[0x37] = kAlternate;
    for (uint32_t i = 0; i < 12; ++i) image[kAlternate + i] = static_cast<uint16_t>(0x5A00 + i);
    for (const uint32_t w : kFruskKept) {
        if (w < image.size()) image[w] = static_cast<uint16_t>(before[w] ^ 0x0101);
    }
    image[kAlternate + 20] = 0x1357;
    // The adapter's own image as the current one: only the words that change are written.
    std::vector<uint16_t> current = before;
    ASSERT_EQ(KopWriteEepromImage(Handle, image.data(), static_cast<uint32_t>(image.size()), 0, current.data()),
              KOP_SUCCESS);

    const std::vector<uint16_t> after = ReadAll();
    for (uint32_t p = 0; p < 4; ++p) {
        for (uint32_t i = 0; i < 3; ++i) {
            const uint32_t w = kPortWords[p] + i;
            EXPECT_EQ(after[w], p < c.Ports ? before[w] : image[w]) << "word " << std::hex << w;
        }
    }
    for (uint32_t i = 0; i < 12; ++i) {
        const bool blank = c.BlanksAlternate && i < 3 * c.Ports;
        EXPECT_EQ(after[kAlternate + i], blank ? 0xFFFF : image[kAlternate + i]) << "alternate word " << i;
    }
    EXPECT_EQ(after[0x37], kAlternate);
    EXPECT_EQ(after[kAlternate + 20], 0x1357);
    if (c.MacId == 72) {
        for (const uint32_t w : kFruskKept) {
            if (w < after.size()) {
                EXPECT_EQ(after[w], before[w]) << "word " << std::hex << w;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Groups, TambNewerImageTest,
                         ::testing::Values(ImageCase{"0x0A1F", 63, 1, false}, ImageCase{"0x0A20", 64, 1, false},
                                           ImageCase{"0x0A21", 66, 4, false}, ImageCase{"0x0A22", 67, 4, true},
                                           ImageCase{"0x0A23", 69, 4, true}, ImageCase{"0x0A24", 70, 1, true},
                                           ImageCase{"0x0A25", 71, 1, true}, ImageCase{"0x0A26", 72, 1, true}),
                         [](const ::testing::TestParamInfo<ImageCase>& info) {
                             return "MacId" + std::to_string(info.param.MacId);
                         });

// ---- EEPROM versions ----

// The EEPROM version from word 0x05: 72 shows twelve bits of minor version in hex, 67 eight, and
// an erased word has no version.
TEST_F(TambNewerTest, EepromVersionFollowsTheGroup) {
    struct Case {
        const char* Device;
        uint16_t Word;
        uint32_t Status;
        const char* Text;
    };
    for (const Case& c : {Case{"0x0A26", 0x1234, KOP_SUCCESS, "1.234"}, Case{"0x0A22", 0x1234, KOP_SUCCESS, "1.34"},
                          Case{"0x0A22", 0x2A05, KOP_SUCCESS, "2.5"}, Case{"0x0A26", 0xFFFF, KOP_NOT_IMPLEMENTED, ""},
                          Case{"0x0A22", 0xFFFF, KOP_NOT_IMPLEMENTED, ""}}) {
        SCOPED_TRACE(std::string(c.Device) + " word " + std::to_string(c.Word));
        ASSERT_NO_FATAL_FAILURE(Open(c.Device, false));
        ASSERT_EQ(KopWriteEeprom16(Handle, 0x05, c.Word), KOP_SUCCESS);
        char text[64] = {};
        EXPECT_EQ(KopGetEepromVersion(Handle, text), c.Status);
        if (c.Status == KOP_SUCCESS) {
            EXPECT_STREQ(text, c.Text);
        }
        CloseModule();
    }
}

}  // namespace tambnewer_test
