// The gigabit module's offload engines on opened ports of the emulated adapter: Wiresec, IPsec,
// timesync, the EtherType offload, RSS and the tuple filters, checked in the model's registers and
// tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../adapters/module0/tamb_i.h"
#include "../adapters/module0/tamb_offload.h"
#include "kop.h"
#include "koprss.h"
#include "support/loglines.h"
#include "support/tambadapter.h"

namespace tamboffload_test {

namespace {

constexpr uint16_t kKesso = 0x0A10;      // MAC id 31
constexpr uint16_t kMokvSecure = 0x0A15;  // 52
constexpr uint16_t kGormlan = 0x0A16;    // 53
constexpr uint16_t kGormJumbo = 0x0A17;  // 54
constexpr uint16_t kZaltu = 0x0A20;      // 64
constexpr uint16_t kHespa = 0x0A21;      // 66

constexpr uint32_t kCtrlExt = 0x18;
constexpr uint32_t kIpsRxControl = 0xB408, kIpsEnables = 0xB430;
constexpr uint32_t kTsIncrement = 0xB608, kTsTxControl = 0xB614, kTsRxControl = 0xB620;

class TambOffloadTest : public TambModuleTest {
protected:
    void Open(uint16_t device, const std::string& keys = "", uint32_t flags = 0) {
        ASSERT_EQ(OpenModule({.Keys = keys, .InitFlags = flags, .Function = TambFunctionOf(device), .Driver = true}),
                  KOP_SUCCESS);
    }
    uint32_t Reg(uint32_t offset) { return Model().ReadDword(offset); }
    void SetReg(uint32_t offset, uint32_t value) { Model().WriteDword(offset, value); }
    template <typename Body>
    void AsMacId(uint64_t id, Body body) {
        const uint64_t opened = Handle->MacType;
        Handle->MacType = id;
        body();
        Handle->MacType = opened;
    }
    const emu::EmuTambOffloadState& Tables() { return *Model().Offload; }

    // The handle's SA table replaced by `entries` (the rest of the table empty).
    void SetSaTable(const std::vector<KOP_IPSEC_SA>& entries, uint8_t transmit = 1, uint8_t receive = 1) {
        std::vector<KOP_IPSEC_SA> all(256);
        std::copy(entries.begin(), entries.end(), all.begin());
        KOP_IPSEC_SA_TABLE table{};
        table.Entries = all.data();
        table.Extra[0] = transmit;
        table.Extra[1] = receive;
        ASSERT_EQ(KopSetIpSecSaTable(Handle, &table), KOP_SUCCESS);
    }
};

KOP_IPSEC_SA Sa(uint32_t address, uint32_t spi, uint8_t action = 0, uint32_t mode = 2) {
    KOP_IPSEC_SA sa{};
    for (uint8_t i = 0; i < 16; ++i) sa.Key[i] = static_cast<uint8_t>(0xA0 + i);
    sa.Salt = 0x11223344;
    sa.Address[0] = address;
    sa.Spi = spi;
    sa.Mode = mode;
    sa.Action = action;
    return sa;
}

// ---- the open's defaults ----

// The transmit-and-receive open sets the capability mask and writes the settings of the offloads it
// holds; the oldest controllers keep a mask of 0 and no settings.
TEST_F(TambOffloadTest, OpenWritesTheDefaultsOfTheCapableOffloads) {
    const struct {
        uint16_t Device;
        uint32_t Mask;
        bool Ipsec, Tuple;
        uint32_t TwoStep;
    } cases[] = {{kTambDeviceId, 0, false, false, 0}, {kMokvSecure, 0x16055, false, false, 0},
                 {kZaltu, 0x809E055, true, false, 0}, {kHespa, 0xD652055, false, true, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Device);
        ASSERT_NO_FATAL_FAILURE(Open(c.Device, "", KOP_TAMB_INIT_TXRX));
        EXPECT_EQ(Handle->OffloadCapabilities, c.Mask);
        const KOP_WIRESEC_CONFIGURATION& ws = Handle->WiresecConfiguration;
        const bool wiresec = (c.Mask & 0x4000) != 0;
        EXPECT_EQ(ws.TransmitMode, wiresec ? 2u : 0u);
        EXPECT_EQ(ws.TransmitControl, wiresec ? 0xFFFFFFu : 0u);
        EXPECT_EQ(Handle->IpsecSaTable.Entries != nullptr, c.Ipsec);
        EXPECT_EQ(Handle->TupleFilterConfiguration.Entries != nullptr, c.Tuple);
        if (c.Tuple) {
            const KOP_TUPLE_FILTER_ENTRY& first = Handle->TupleFilterConfiguration.Entries[0];
            EXPECT_EQ(first.DestinationPort, 21u);
            EXPECT_EQ(first.Priority, 1u);
        }
        const KopTambTimesyncSettings timesync = _KopTambGetTimesyncSettings(Handle);
        EXPECT_EQ(timesync.Auxiliary, (c.Mask & 0x10000) != 0 ? 1u : 0u);
        EXPECT_EQ(timesync.TwoStep, c.TwoStep);
        CloseModule();
    }
}

// ---- Wiresec ----

// The registers from the settings on every MAC id with the engine; the chipset LAN's jumbo
// workaround goes off first on 54 (CTRL_EXT bit 12 cleared); 52 adds 0x80 to the control.
TEST_F(TambOffloadTest, WiresecProgramsTheSettings) {
    const struct {
        uint16_t Device;
        uint32_t Control;
        bool JumboOff;
    } cases[] = {{kMokvSecure, 0x00FFFFA2, false}, {kGormlan, 0x00FFFF22, false}, {kGormJumbo, 0x00FFFF22, true},
                 {kZaltu, 0x00FFFF22, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Device);
        ASSERT_NO_FATAL_FAILURE(Open(c.Device));
        SetReg(kCtrlExt, Reg(kCtrlExt) | 0x1000);
        SetReg(0xB010, 0x10);
        ASSERT_EQ(_KopTambSetWiresecOffload(Handle, 1, 1), KOP_SUCCESS);
        KOP_WIRESEC_CONFIGURATION& ws = Handle->WiresecConfiguration;
        uint8_t mac[6] = {};
        KopReadAdapterMacAddress(Handle, mac);
        EXPECT_EQ(Reg(0xB004), c.Control);  // the default threshold 0xFFFFFF: bits 8-23
        EXPECT_EQ(Reg(0xB008), uint32_t{mac[0]} | mac[1] << 8 | mac[2] << 16 | uint32_t{mac[3]} << 24);
        EXPECT_EQ(Reg(0xB00C), uint32_t{mac[4]} | mac[5] << 8);
        EXPECT_EQ(Reg(0xB010), 0x8u);  // association 1: bit 3 set, bit 4 cleared
        EXPECT_EQ(Reg(0xB018), 0x01000000u);
        EXPECT_EQ(Reg(0xB01C), 0x01000000u);
        uint32_t key0 = 0;
        std::memcpy(&key0, ws.TransmitKey, 4);
        EXPECT_EQ(Reg(0xB020), key0);
        EXPECT_EQ(Reg(0xB304), 0xB8u);  // bits 4-5, mode 2 in bits 3:2, second receive flag
        EXPECT_EQ(Reg(0xB3D0), Reg(0xB008));
        EXPECT_EQ(Reg(0xB3E0), Reg(0xB00C));
        EXPECT_EQ(Reg(0xB310), 0x4u);
        EXPECT_EQ(Reg(0xB314), 1u);
        EXPECT_EQ(Reg(0xB330), 0x1000000u);
        std::memcpy(&key0, ws.ReceiveKey, 4);
        EXPECT_EQ(Reg(0xB350), key0);
        EXPECT_EQ((Reg(kCtrlExt) & 0x1000) == 0, c.JumboOff);
        // The disable clears the enable bits alone.
        ASSERT_EQ(_KopTambSetWiresecOffload(Handle, 0, 0), KOP_SUCCESS);
        EXPECT_EQ(Reg(0xB004), c.Control & ~0x3u);
        EXPECT_EQ(Reg(0xB304), 0xB0u);
        CloseModule();
    }
}

// A second set-up writes the same threshold: the stored setting is not shifted away; the configured
// flag leaves the registers alone; the association selector 2 sets bits 3 and 4.
TEST_F(TambOffloadTest, WiresecRepeatsTheThresholdAndHonoursTheConfiguredFlag) {
    ASSERT_NO_FATAL_FAILURE(Open(kZaltu));
    KOP_WIRESEC_CONFIGURATION& ws = Handle->WiresecConfiguration;
    ws.TransmitControl = 0x12345678;
    ws.TransmitAssociation = 2;
    ASSERT_EQ(_KopTambSetWiresecOffload(Handle, 0, 1), KOP_SUCCESS);
    EXPECT_EQ(Reg(0xB004) & 0xFFFFFF00, 0x12345600u);
    EXPECT_EQ(Reg(0xB010) & 0x18, 0x18u);
    ASSERT_EQ(_KopTambSetWiresecOffload(Handle, 0, 1), KOP_SUCCESS);
    EXPECT_EQ(Reg(0xB004) & 0xFFFFFF00, 0x12345600u);
    EXPECT_EQ(ws.TransmitControl, 0x12345678u);
    ws.Configured = 1;
    SetReg(0xB004, 0);
    EXPECT_EQ(_KopTambSetWiresecOffload(Handle, 0, 1), KOP_SUCCESS);
    EXPECT_EQ(Reg(0xB004), 0u);
}

// The set-up turns the register-write trace on, yet no log line carries a key word.
TEST_F(TambOffloadTest, WiresecKeysStayOutOfTheLog) {
    ASSERT_NO_FATAL_FAILURE(Open(kMokvSecure));
    KOP_WIRESEC_CONFIGURATION& ws = Handle->WiresecConfiguration;
    for (uint8_t i = 0; i < 16; ++i) {
        ws.TransmitKey[i] = static_cast<uint8_t>(0x5A ^ (i * 17));
        ws.ReceiveKey[i] = static_cast<uint8_t>(0xC3 ^ (i * 29));
    }
    DebugLogCapture log;
    log.Start(Host->host(), 0x18);
    ASSERT_EQ(_KopTambSetWiresecOffload(Handle, 0, 1), KOP_SUCCESS);
    const std::vector<std::string> lines = log.Lines(Host->host());
    const auto has = [&](const std::string& text) {
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
            std::string lower = line;
            std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
            return lower.find(text) != std::string::npos;
        });
    };
    EXPECT_TRUE(has("initializing wiresec configuration settings:"));
    EXPECT_TRUE(has("wiresec initialization complete."));
    EXPECT_TRUE(has("regvalue"));
    EXPECT_TRUE(has("0x0000b004"));  // the write trace was on
    for (const uint8_t* key : {ws.TransmitKey, ws.ReceiveKey}) {
        for (uint32_t w = 0; w < 4; ++w) {
            uint32_t word = 0;
            std::memcpy(&word, key + 4 * w, 4);
            char text[16];
            std::snprintf(text, sizeof(text), "%08x", word);
            EXPECT_FALSE(has(text)) << text;
            EXPECT_EQ(Reg((key == ws.TransmitKey ? 0xB020 : 0xB350) + 4 * w), word);
        }
    }
}

// ---- IPsec ----

TEST_F(TambOffloadTest, IpSecOnlyOnMacId64) {
    ASSERT_NO_FATAL_FAILURE(Open(kZaltu));
    AsMacId(66, [&] {
        EXPECT_EQ(_KopTambSetIpSecOffload(Handle, 0, 1), KOP_ADAPTER_DOES_NOT_SUPPORT_FEATURE);
        EXPECT_EQ(_KopTambSetIpSecOffload(Handle, 0, 0), KOP_SUCCESS);
    });
    // The default table's first entry has no address: the engine enables alone are written.
    EXPECT_EQ(_KopTambSetIpSecOffload(Handle, 1, 1), KOP_SUCCESS);
    EXPECT_EQ(Reg(kIpsEnables), 0x3u);
    EXPECT_TRUE(Tables().RxSlots.empty());
}

// Entries are added to both tables; a later set-up whose entry at the same index is a delete removes
// the receive association that index held; a delete with nothing to match answers 1.
TEST_F(TambOffloadTest, IpSecAddsAndDeletesReceiveAssociations) {
    ASSERT_NO_FATAL_FAILURE(Open(kZaltu));
    ASSERT_NO_FATAL_FAILURE(SetSaTable({Sa(0x0A000001, 0x100), Sa(0x0A000002, 0x200, 0, 1), Sa(0x0A000003, 0x300, 7)}));
    ASSERT_EQ(_KopTambSetIpSecOffload(Handle, 0, 1), KOP_SUCCESS);
    ASSERT_EQ(Tables().RxSlots.size(), 2u);  // the third is transmit only
    const emu::EmuTambIpsecRxSlot& first = Tables().RxSlots[0];
    EXPECT_EQ(first.Address[0], 0x0A000001u);
    EXPECT_EQ(first.Spi, 0x100u);
    EXPECT_EQ(first.Salt, 0x44332211u);
    EXPECT_EQ(first.Key[0], 0xA0A1A2A3u);
    EXPECT_EQ(first.Control, 0xCu);
    EXPECT_EQ(Tables().RxSlots[1].Control, 0x4u);
    EXPECT_EQ(Tables().TxSlots[2].Spi, 0x300u);
    EXPECT_EQ((Reg(kIpsRxControl) >> 8) & 0x1FF, 2u);

    ASSERT_NO_FATAL_FAILURE(SetSaTable({Sa(0x0A0000FF, 0, 1)}));
    EXPECT_EQ(_KopTambSetIpSecOffload(Handle, 0, 1), KOP_SUCCESS);
    ASSERT_EQ(Tables().RxSlots.size(), 1u);
    EXPECT_EQ(Tables().RxSlots[0].Spi, 0x200u);
    EXPECT_EQ(Tables().TxSlots[0].Spi, 0u);
    // The handle's entry is left as the caller made it.
    EXPECT_EQ(Handle->IpsecSaTable.Entries[0].Address[0], 0x0A0000FFu);
    // Slot 0 is empty now: nothing to match.
    EXPECT_EQ(_KopTambSetIpSecOffload(Handle, 0, 1), 1u);
    EXPECT_EQ(Tables().RxSlots.size(), 1u);
}

// A receive table that never finishes answers a timeout after a bounded wait, and the set-up stops.
TEST_F(TambOffloadTest, IpSecStuckReceiveTableTimesOut) {
    ASSERT_NO_FATAL_FAILURE(Open(kZaltu, "ipsec_busy=stuck"));
    ASSERT_NO_FATAL_FAILURE(SetSaTable({Sa(0x0A000001, 0x100), Sa(0x0A000002, 0x200)}));
    const uint64_t before = Host->host().NowNanoseconds();
    EXPECT_EQ(_KopTambSetIpSecOffload(Handle, 0, 1), KOP_TIMEOUT_ERROR);
    EXPECT_TRUE(Tables().RxSlots.empty());
    EXPECT_EQ(Tables().TxSlots[1].Spi, 0u);
    EXPECT_LT(Host->host().NowNanoseconds() - before, 1'000'000'000u);
}

// ---- timesync ----

TEST_F(TambOffloadTest, TimesyncIncrementAndStoredPeriod) {
    ASSERT_NO_FATAL_FAILURE(Open(kZaltu));
    const struct {
        uint64_t Id;
        KOP_TIME_VALUE Requested;
        uint32_t Increment;
        KOP_TIME_VALUE Stored;
    } cases[] = {
        {64, {8, 2}, 0x01000002, {8, 2}},     {64, {32, 2}, 0x01000001, {16, 2}},
        {64, {16000, 1}, 0x01000001, {16000, 1}}, {64, {0, 2}, 0x01000001, {16, 2}},
        {31, {5, 2}, 0x01000003, {5, 2}},     {66, {16, 2}, 0, {1, 2}},
        {66, {1, 2}, 0, {1, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Id);
        SCOPED_TRACE(c.Requested.Value);
        KopTambTimesyncSettings settings{};
        settings.PeriodValue = c.Requested.Value;
        settings.PeriodExponent = c.Requested.Exponent;
        _KopTambPutTimesyncSettings(Handle, settings);
        SetReg(kTsIncrement, 0xDEAD);
        AsMacId(c.Id, [&] { EXPECT_EQ(_KopTambSetTimesyncOffload(Handle, 0, 1), KOP_SUCCESS); });
        EXPECT_EQ(Reg(kTsIncrement), c.Increment);
        const KopTambTimesyncSettings stored = _KopTambGetTimesyncSettings(Handle);
        EXPECT_EQ(stored.PeriodValue, c.Stored.Value);
        EXPECT_EQ(stored.PeriodExponent, c.Stored.Exponent);
        EXPECT_EQ(Reg(kTsTxControl), 0x10u);
        EXPECT_EQ(Reg(kTsRxControl), 0x10u);
    }
}

// The PTP EtherType filter by MAC id and two-step flag; the system timer with the auxiliary flag on
// 64 and above; ids without the engine refuse the enable and take the disable.
TEST_F(TambOffloadTest, TimesyncFiltersAndSupport) {
    ASSERT_NO_FATAL_FAILURE(Open(kZaltu));
    const struct {
        uint64_t Id;
        uint32_t TwoStep;
        uint32_t Register;
        uint32_t Value;
    } cases[] = {{64, 0, 0x5F50, 0x100}, {64, 1, 0x5F50, 0}, {67, 0, 0x5CB0, 0xC40088F7},
                 {31, 0, 0xB634, 0x10088F7}, {31, 1, 0xB634, 0x88F7}, {52, 0, 0xB634, 0x10088F7}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Id);
        KopTambTimesyncSettings settings{};
        settings.PeriodValue = 16;
        settings.PeriodExponent = 2;
        settings.TwoStep = c.TwoStep;
        settings.Auxiliary = 1;
        _KopTambPutTimesyncSettings(Handle, settings);
        SetReg(c.Register, 0xDEAD);
        SetReg(0x3C, 0);
        AsMacId(c.Id, [&] { EXPECT_EQ(_KopTambSetTimesyncOffload(Handle, 0, 1), KOP_SUCCESS); });
        EXPECT_EQ(Reg(c.Register), c.Value);
        EXPECT_EQ(Reg(0x3C), c.Id >= 64 ? 0x100u : 0u);
    }
    // The defaults: auxiliary on, two-step above 65.
    AsMacId(66, [&] { EXPECT_EQ(_KopTambSetTimesyncOffload(Handle, 1, 1), KOP_SUCCESS); });
    EXPECT_EQ(_KopTambGetTimesyncSettings(Handle).TwoStep, 2u);
    EXPECT_EQ(Reg(0x5F50), 0u);
    EXPECT_EQ(Reg(0x3C), 0x100u);

    EXPECT_EQ(_KopTambSetTimesyncOffload(Handle, 0, 0), KOP_SUCCESS);
    EXPECT_EQ(Reg(kTsTxControl), 0u);
    EXPECT_EQ(Reg(kTsRxControl), 0u);
    for (const uint64_t id : {20u, 53u, 63u, 65u}) {
        AsMacId(id, [&] {
            EXPECT_EQ(_KopTambSetTimesyncOffload(Handle, 0, 1), KOP_ADAPTER_DOES_NOT_SUPPORT_FEATURE);
            EXPECT_EQ(_KopTambSetTimesyncOffload(Handle, 0, 0), KOP_SUCCESS);
        });
    }
}

// ---- EtherType offload ----

TEST_F(TambOffloadTest, EtherTypeOffloadOnMacId64) {
    ASSERT_NO_FATAL_FAILURE(Open(kZaltu));
    SetReg(0x35A4, 0x80000010);
    ASSERT_EQ(_KopTambSetEtherTypeOffload(Handle, 1), KOP_SUCCESS);
    EXPECT_NE(Reg(kCtrlExt) & (1u << 29), 0u);
    EXPECT_EQ(Reg(0x35A4), 0x13u);
    EXPECT_EQ(Reg(0xB200) & 0xFFFF0000, 0x88860000u);
    ASSERT_EQ(_KopTambSetEtherTypeOffload(Handle, 0), KOP_SUCCESS);
    EXPECT_EQ(Reg(kCtrlExt) & (1u << 29), 0u);
    EXPECT_EQ(Reg(0x35A4), 0x10u);
    AsMacId(66, [&] {
        EXPECT_EQ(_KopTambSetEtherTypeOffload(Handle, 1), KOP_ADAPTER_DOES_NOT_SUPPORT_FEATURE);
        EXPECT_EQ(_KopTambSetEtherTypeOffload(Handle, 0), KOP_SUCCESS);
    });
}

// ---- RSS ----

TEST_F(TambOffloadTest, RssTableKeyAndControls) {
    ASSERT_NO_FATAL_FAILURE(Open(kHespa));
    const uint64_t before = Host->host().NowNanoseconds();
    ASSERT_EQ(_KopTambSetRssOffload(Handle, 1), KOP_SUCCESS);
    EXPECT_GE(Host->host().NowNanoseconds() - before, 100'000'000u);
    // Eight queues: entry i is i mod 8.
    EXPECT_EQ(Reg(0x5C00), 0x03020100u);
    EXPECT_EQ(Reg(0x5C04), 0x07060504u);
    EXPECT_EQ(Reg(0x5C7C), 0x07060504u);
    for (uint32_t w = 0; w < 10; ++w) {
        uint32_t word = 0;
        std::memcpy(&word, KopRssRandomKey.data() + 4 * w, 4);
        EXPECT_EQ(Reg(0x5C80 + 4 * w), word) << w;
    }
    EXPECT_EQ(Reg(0x5CA8), 0u);  // ten words, no more
    EXPECT_EQ(Reg(0x5818) & 0x330002, 0x330002u);
    EXPECT_NE(Reg(0x5000) & (1u << 13), 0u);
    ASSERT_EQ(_KopTambSetRssOffload(Handle, 0), KOP_SUCCESS);
    EXPECT_EQ(Reg(0x5818), 0u);
    EXPECT_EQ(Reg(0x5000) & (1u << 13), 0u);
    // One queue (RSS off in the geometry): every entry 0.
    Handle->RssOff = 1;
    ASSERT_EQ(_KopTambSetRssOffload(Handle, 1), KOP_SUCCESS);
    for (uint32_t k = 0; k < 32; ++k) EXPECT_EQ(Reg(0x5C00 + 4 * k), 0u) << k;
}

// ---- tuple filters ----

TEST_F(TambOffloadTest, TupleFiltersProgrammedDeletedAndCleared) {
    ASSERT_NO_FATAL_FAILURE(Open(kHespa));
    EXPECT_EQ(_KopTambSetupTupleFilters(Handle, 1), KOP_INITIALIZATION_FAILED);
    for (uint32_t i = 0; i < 8; ++i) {
        SetReg(0x59E0 + 4 * i, 0x12345678);
        SetReg(0x5A80 + 4 * i, 0xFFFFFFFF);
        SetReg(0x5AA0 + 4 * i, 0xFFFFFFFF);
    }
    std::vector<KOP_TUPLE_FILTER_ENTRY> entries(8);
    entries[0] = {.DestinationPort = 0x1234, .Kind = KOP_FILTER_KIND_UDP, .Queue = 3, .Mask = 1, .Priority = 5,
                  .Enable = 0x18};
    entries[1] = {.DestinationPort = 0x0050, .Kind = KOP_FILTER_KIND_SCTP};
    entries[2] = {.Remove = 1};
    // Entry 3 has no port: skipped.
    KOP_TUPLE_FILTER_CONFIGURATION configuration{};
    configuration.Entries = entries.data();
    configuration.ClearFirst = 1;
    ASSERT_EQ(KopSetTupleFilterConfiguration(Handle, &configuration, 1), KOP_SUCCESS);
    ASSERT_EQ(_KopTambSetupTupleFilters(Handle, 1), KOP_SUCCESS);
    EXPECT_EQ(Reg(0x59E0), 0x10050111u);
    EXPECT_EQ(Reg(0x5A80), 0x6FFE3412u);  // port swapped, kept bits 27:18, pool 3, flag bit 3
    EXPECT_EQ(Reg(0x5AA0), 0xFFF81FFFu);
    EXPECT_EQ(Reg(0x59E4), 0x84u);
    EXPECT_EQ(Reg(0x5A84), 0x0FFC5000u);
    EXPECT_EQ(Reg(0x59E8), 0u);  // deleted
    EXPECT_EQ(Reg(0x59EC), 0u);  // cleared first, then skipped
    EXPECT_EQ(Reg(0x5A8C), 0x0FFE0000u);
    EXPECT_EQ(Reg(0x5AAC), 0xFFF80000u);
    // The disable clears every filter.
    ASSERT_EQ(_KopTambSetupTupleFilters(Handle, 0), KOP_SUCCESS);
    EXPECT_EQ(Reg(0x59E0), 0u);
    EXPECT_EQ(Reg(0x5A80), 0x0FFE0000u);
    EXPECT_EQ(Reg(0x5AA0) & 0x7FFFF, 0u);
}

}  // namespace

}  // namespace tamboffload_test
