// The 10G module's IPsec engine set-up on an opened Tovik function: the handle's security
// associations loaded into the model's tables (two associations on one address sharing one address
// entry, a removal that keeps the shared entry), the full address table, keys kept out of the log,
// a table poll that runs out, and olvan's refusal.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "../adapters/module3/dravo_i.h"
#include "../adapters/module3/dravo_txrx_ipsec.h"
#include "devices/dravo/dravomodel.h"
#include "devices/dravo/dravooffload.h"
#include "kop.h"
#include "kopadapter.h"
#include "kopdebug.h"
#include "kopdevice.h"
#include "kopgeneric.h"
#include "kopstatus.h"
#include "support/dravomodule.h"
#include "support/loglines.h"
#include "support/testhost.h"

namespace dravo_txrx_ipsec_test {

// The bit for IPsec in the offload mode. Switching it on loads the handle's associations into the
// engine; going back to mode 0 turns the engine off.
constexpr uint32_t kIpsec = 0x8000;
constexpr uint16_t kOlvan = 0x3014;

// The key bytes count up from the seed and the salt ends in it, so each association can be
// recognised in the tables. Seed 0x20 gives the key bytes 20 21 22 23 and so on, and the salt
// 0x5A000020.
KOP_IPSEC_SA Sa(uint32_t address, uint32_t spi, uint32_t mode, uint8_t seed) {
    KOP_IPSEC_SA sa{};
    for (uint32_t i = 0; i < 16; ++i) sa.Key[i] = static_cast<uint8_t>(seed + i);
    sa.Salt = 0x5A000000u + seed;
    sa.Address[0] = address;
    sa.Spi = spi;
    sa.Mode = mode;
    return sa;
}

// A test puts associations into the handle with Load, switches the IPsec mode on and reads the
// model's tables through Engine. Later changes are made directly in Handle->IpsecSaTable, followed
// by another pass through mode 0 and back.
class DravoTxrxIpsecTest : public DravoModuleTest {
protected:
    void Open(const std::string& keys = "", uint16_t device = kDravoTovikDevice) {
        ASSERT_EQ(OpenModule({.Device = device, .Keys = keys, .InitFlags = KOP_INIT_EEPROM}), KOP_SUCCESS);
    }
    // Hands the associations to the access layer (the rest of its table zero), both directions enabled.
    void Load(const std::vector<KOP_IPSEC_SA>& sas, uint8_t clear_tables = 0) {
        std::vector<KOP_IPSEC_SA> entries(KopGetIpSecMaxSaCount(Handle));
        // Without this check std::copy would write past the end when the adapter takes fewer
        // associations than given; olvan, for one, reports 0.
        ASSERT_GE(entries.size(), sas.size());
        std::copy(sas.begin(), sas.end(), entries.begin());
        KOP_IPSEC_SA_TABLE table{};
        // The array lives only until this helper returns. Tests that edit associations afterwards
        // go through the handle's table, not through this one.
        table.Entries = entries.data();
        table.Word = static_cast<uint16_t>(sas.size());
        table.Extra[0] = table.Extra[1] = 1;
        table.ClearTables = clear_tables;
        ASSERT_EQ(KopSetIpSecSaTable(Handle, &table), KOP_SUCCESS);
    }
    emu::EmuDravoOffloadState& Engine() { return *Model().Offload; }
};

TEST_F(DravoTxrxIpsecTest, TwoAssociationsOnOneAddress_ShareOneAddressEntry) {
    ASSERT_NO_FATAL_FAILURE(Open());
    EXPECT_EQ(KopGetIpSecMaxSaCount(Handle), 1024u);
    // Same address as the first association but another SPI, key and mode, with the flag set on
    // top.
    KOP_IPSEC_SA flagged = Sa(0x0A000001, 0x200, 2, 0x40);
    flagged.Flags = 1;
    ASSERT_NO_FATAL_FAILURE(Load({Sa(0x0A000001, 0x100, 1, 0x20), flagged, Sa(0x0A000002, 0x300, 0, 0x60)}, 1));
    ASSERT_EQ(KopSetOffloadMode(Handle, kIpsec), KOP_SUCCESS);
    // A reference into the model, not a copy: the same e shows the tables after each later change
    // of mode.
    const emu::EmuDravoOffloadState& e = Engine();
    EXPECT_EQ(Model().Peek(0x08800), 4u);
    EXPECT_EQ(Model().Peek(0x08808), 0x15u);
    // Bit 0 of these two registers follows the engine: set here, clear again once the mode is 0.
    EXPECT_EQ(Model().Peek(0x08900) & 1, 1u);
    EXPECT_EQ(Model().Peek(0x08E00) & 1, 1u);
    // Addresses are stored in network byte order, so 0x0A000001 reads back as 0x0100000A. The
    // third association lands in entry 1 because the first two share entry 0, and entry 2 stays
    // empty.
    EXPECT_EQ(e.RxAddress[0][0], 0x0100000Au);
    EXPECT_EQ(e.RxAddress[1][0], 0x0200000Au);
    EXPECT_EQ(e.RxAddress[2][0], 0u);
    // The SPI is byte-swapped as well: 0x100 becomes 0x00010000. The address index is 0, 0, 1. Bit
    // 0 of the mode word is set for all three; mode 1 adds 0x4, and mode 2 with the flag gives
    // 0x1D.
    const struct {
        uint32_t Spi, IpIndex, Mode;
    } expected[] = {{0x00010000, 0, 0x5}, {0x00020000, 0, 0x1D}, {0x00030000, 1, 0x1}};
    for (uint32_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(e.RxSpi[i], expected[i].Spi);
        EXPECT_EQ(e.RxIpIndex[i], expected[i].IpIndex);
        EXPECT_EQ(e.RxKey[i].Mode, expected[i].Mode);
        // The seeds 0x20, 0x40 and 0x60 are 0x20 apart, and so are the salts.
        EXPECT_EQ(e.RxKey[i].Salt, 0x5A000020u + 0x20 * i);
        EXPECT_EQ(e.TxKey[i].Key[0], e.RxKey[i].Key[0]);
        // Rules out that the two keys agree only because both are zero.
        EXPECT_NE(e.TxKey[i].Key[0], 0u);
    }
    EXPECT_EQ(e.RxSpi[3], 0u);
    // The mode has to pass through 0 so that the next call switches IPsec on anew and runs the
    // load again.
    ASSERT_EQ(KopSetOffloadMode(Handle, 0), KOP_SUCCESS);
    EXPECT_EQ(Model().Peek(0x08900) & 1, 0u);
    EXPECT_EQ(Model().Peek(0x08E00) & 1, 0u);

    // Removing the second association keeps the address the first one still uses; the removed
    // association is cleared in the handle and not loaded again.
    Handle->IpsecSaTable.Entries[1].Action = 1;
    // The first load asked for cleared tables. Without that request the zeros expected in slot 1
    // can only come from the removal itself.
    Handle->IpsecSaTable.ClearTables = 0;
    ASSERT_EQ(KopSetOffloadMode(Handle, kIpsec), KOP_SUCCESS);
    EXPECT_EQ(e.RxSpi[1], 0u);
    EXPECT_EQ(e.RxKey[1].Mode, 0u);
    EXPECT_EQ(e.RxKey[1].Key[0], 0u);
    EXPECT_EQ(e.TxKey[1].Key[0], 0u);
    EXPECT_EQ(e.RxAddress[0][0], 0x0100000Au);
    EXPECT_EQ(e.RxSpi[0], 0x00010000u);
    EXPECT_EQ(e.RxSpi[2], 0x00030000u);
    // The whole structure is compared, so the key and salt of a removed association must be gone
    // from the handle too.
    const KOP_IPSEC_SA zero{};
    EXPECT_EQ(std::memcmp(&Handle->IpsecSaTable.Entries[1], &zero, sizeof(zero)), 0);
}

TEST_F(DravoTxrxIpsecTest, RemovingTheLastAssociationOfAnAddress_FreesItsEntry) {
    ASSERT_NO_FATAL_FAILURE(Open());
    ASSERT_NO_FATAL_FAILURE(Load({Sa(0x0A000001, 0x100, 1, 0x20), Sa(0x0A000002, 0x300, 0, 0x60)}));
    ASSERT_EQ(KopSetOffloadMode(Handle, kIpsec), KOP_SUCCESS);
    ASSERT_EQ(KopSetOffloadMode(Handle, 0), KOP_SUCCESS);
    // Nothing else uses this address, unlike in the test above, so its entry must be zeroed along
    // with the association.
    Handle->IpsecSaTable.Entries[0].Action = 1;
    ASSERT_EQ(KopSetOffloadMode(Handle, kIpsec), KOP_SUCCESS);
    EXPECT_EQ(Engine().RxAddress[0][0], 0u);
    EXPECT_EQ(Engine().RxSpi[0], 0u);
    // The other address keeps entry 1. Entries do not move up, since receive associations refer to
    // them by index.
    EXPECT_EQ(Engine().RxAddress[1][0], 0x0200000Au);
}

// A later load into tables that were not cleared puts a new address into a free entry rather than
// over an address in use.
TEST_F(DravoTxrxIpsecTest, ANewAddressOnALaterLoad_TakesAFreeEntry) {
    ASSERT_NO_FATAL_FAILURE(Open());
    ASSERT_NO_FATAL_FAILURE(Load({Sa(0x0A000001, 0x100, 1, 0x20), Sa(0x0A000002, 0x300, 0, 0x60)}));
    ASSERT_EQ(KopSetOffloadMode(Handle, kIpsec), KOP_SUCCESS);
    ASSERT_EQ(KopSetOffloadMode(Handle, 0), KOP_SUCCESS);
    // Slot 2 of the handle's table was empty in the first load. Entries 0 and 1 of the address
    // table are in use, so the new address must get entry 2 and the association must point to it.
    Handle->IpsecSaTable.Entries[2] = Sa(0x0A000003, 0x500, 1, 0x80);
    ASSERT_EQ(KopSetOffloadMode(Handle, kIpsec), KOP_SUCCESS);
    EXPECT_EQ(Engine().RxAddress[0][0], 0x0100000Au);
    EXPECT_EQ(Engine().RxAddress[1][0], 0x0200000Au);
    EXPECT_EQ(Engine().RxAddress[2][0], 0x0300000Au);
    EXPECT_EQ(Engine().RxSpi[2], 0x00050000u);
    EXPECT_EQ(Engine().RxIpIndex[2], 2u);
}

TEST_F(DravoTxrxIpsecTest, The129thAddress_GivesTheTableFullLine) {
    ASSERT_NO_FATAL_FAILURE(Open());
    std::vector<KOP_IPSEC_SA> sas;
    // Every association has an address of its own, and the table has room for 128. The seed starts
    // at 1, so no key begins with a zero byte, and it ends at 129, which still fits a byte.
    for (uint32_t i = 0; i < 129; ++i) sas.push_back(Sa(0x0A010000 + i, 0x1000 + i, 1, static_cast<uint8_t>(i + 1)));
    ASSERT_NO_FATAL_FAILURE(Load(sas));
    DebugLogCapture log;
    log.Start(Host->host(), KOP_DEBUG_TRANSMIT_SETUP | KOP_DEBUG_RECEIVE_SETUP | KOP_DEBUG_TXRX_LOOPING);
    EXPECT_EQ(KopSetOffloadMode(Handle, kIpsec), KOP_NOT_ENOUGH_SPACE);
    const std::vector<std::string> lines = log.Lines(Host->host());
    // A count rather than a flag, because the message must appear exactly once.
    size_t full = 0;
    for (const std::string& line : lines)
        full += line.find("Ipaddress table is full. No more IP addresses will be added.") != std::string::npos;
    EXPECT_EQ(full, 1u);
    // The failed set-up leaves the mode at 0 although part of the tables has been written.
    EXPECT_EQ(KopGetOffloadMode(Handle), 0u);
    // Entry 127 holds 0x0A01007F, the 128th address and the last that fits.
    EXPECT_EQ(Engine().RxAddress[127][0], __builtin_bswap32(0x0A01007Fu));
    EXPECT_EQ(Engine().TxKey[128].Key[0] != 0, true);  // its transmit association went in
}

TEST_F(DravoTxrxIpsecTest, Keys_NeverReachTheLog) {
    ASSERT_NO_FATAL_FAILURE(Open());
    ASSERT_NO_FATAL_FAILURE(Load({Sa(0x0A000001, 0x100, 2, 0xE0)}));
    DebugLogCapture log;
    log.Start(Host->host(), KOP_DEBUG_TRANSMIT_SETUP | KOP_DEBUG_RECEIVE_SETUP | KOP_DEBUG_MAC_WRITES);
    ASSERT_EQ(KopSetOffloadMode(Handle, kIpsec), KOP_SUCCESS);
    const std::vector<std::string> lines = log.Lines(Host->host());
    // All three must turn true. The last shows that register writes were being logged at all,
    // without which the absence of the key would prove nothing.
    bool begun = false, done = false, index_written = false;
    for (const std::string& line : lines) {
        begun |= line.find("Initializing IpSec configuration settings:") != std::string::npos;
        done |= line.find("IpSec initialization complete.") != std::string::npos;
        index_written |= line.find("0x00008e00") != std::string::npos;
        EXPECT_EQ(line.find("e3e2e1e0"), std::string::npos) << line;  // the first key word
        EXPECT_EQ(line.find("5a0000e0"), std::string::npos) << line;  // the salt
    }
    EXPECT_TRUE(begun);
    EXPECT_TRUE(done);
    EXPECT_TRUE(index_written);
    // The key did reach the engine. Seed 0xE0 gives the bytes E0 E1 E2 E3, which read as this word
    // and are searched for in the log in the same form.
    EXPECT_EQ(Engine().RxKey[0].Key[0], 0xE3E2E1E0u);
}

TEST_F(DravoTxrxIpsecTest, AStoreThatNeverCompletes_IsLoggedAndTheLoadGoesOn) {
    ASSERT_NO_FATAL_FAILURE(Open("ipsec_index=stuck:1"));
    ASSERT_NO_FATAL_FAILURE(Load({Sa(0x0A000001, 0x100, 1, 0x20)}));
    DebugLogCapture log;
    log.Start(Host->host(), KOP_DEBUG_TXRX_LOOPING);
    // Taken after opening and loading, so only the time spent in the set-up counts.
    const uint64_t before = Now();
    ASSERT_EQ(KopSetOffloadMode(Handle, kIpsec), KOP_SUCCESS);
    const std::vector<std::string> lines = log.Lines(Host->host());
    bool incomplete = false;
    for (const std::string& line : lines)
        incomplete |= line.find("Write Incomplete in KopIpSecStoreTxSaTableEntry function") != std::string::npos;
    EXPECT_TRUE(incomplete);
    // The clock counts nanoseconds: 10 us is 10,000, so the sum is 100,000,000, a tenth of a
    // second of virtual time.
    EXPECT_GE(Now() - before, 10000u * 10000u);  // 10,000 polls 10 us apart
    EXPECT_EQ(Engine().RxSpi[0], 0x00010000u);
}

TEST_F(DravoTxrxIpsecTest, Olvan_HasNoEngine) {
    ASSERT_NO_FATAL_FAILURE(Open("", kOlvan));
    EXPECT_EQ(KopGetIpSecMaxSaCount(Handle), 0u);
    // Only switching on is refused. Switching off succeeds, as there is nothing to turn off.
    EXPECT_EQ(_KopDravoSetupIpSec(Handle, 1), KOP_ADAPTER_DOES_NOT_SUPPORT_FEATURE);
    EXPECT_EQ(_KopDravoSetupIpSec(Handle, 0), KOP_SUCCESS);
}

}  // namespace dravo_txrx_ipsec_test
