// Offload capabilities, DCB arbiters, EtherType and FCoE filters, SA counts, wake-up filters, double
// VLAN, CTS/SIA headers, the VXLAN port and the packet context of the 10G module on an opened function.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "../adapters/module3/dravo_i.h"
#include "../adapters/module3/dravo_txrx_caps.h"
#include "devices/dravo/dravodata.h"
#include "devices/dravo/dravomodel.h"
#include "devices/dravo/dravosteer.h"
#include "kop.h"
#include "kopadapter.h"
#include "kopdevice.h"
#include "kopdispatch.h"
#include "kopgeneric.h"
#include "kopstatus.h"
#include "support/dravomodule.h"

namespace dravo_txrx_caps_test {

constexpr uint16_t kOlvan = 0x3014;
constexpr uint16_t kNerit = 0x3020;

// Checks the module's results against registers read straight from the emulated model, mostly
// after presetting a register so that both changed and preserved bits show.
class DravoCapsTest : public DravoModuleTest {
protected:
    // Opens with transmit and receive set up and the EEPROM initialised. The assertion returns
    // from this helper alone, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop the test as
    // well.
    void Open(uint16_t device, const std::string& keys = "") {
        ASSERT_EQ(OpenModule({.Device = device, .Keys = keys, .InitFlags = KOP_INIT_TXRX | KOP_INIT_EEPROM}),
                  KOP_SUCCESS);
    }
};

TEST_F(DravoCapsTest, OffloadCapabilities_ByGeneration) {
    // The two Nerit revisions differ in bits 28 to 30, which revision 2 has and revision 1 lacks;
    // Sarvo has 28 and 30 of them.
    const struct {
        uint16_t Device;
        std::string Keys;
        uint32_t Caps;
        bool Rsc;
    } cases[] = {{kNerit, "revision=2", 0x7FFFE05D, true},
                 {kNerit, "revision=1", 0x0FFFE05D, true},
                 {kOlvan, "", 0x0010205D, false},
                 {kDravoTovikDevice, "", 0x0FFFE05D, true},
                 {kDravoSarvoDevice, "", 0x5FFFE05D, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.Device << " " << c.Keys);
        ASSERT_NO_FATAL_FAILURE(Open(c.Device, c.Keys));
        // Cleared so that the value compared comes from this call and not from the open.
        Handle->OffloadCapabilities = 0;
        ASSERT_EQ(KopInitializeOffloadCapabilities(Handle), KOP_SUCCESS);
        EXPECT_EQ(Handle->OffloadCapabilities, c.Caps);
        EXPECT_EQ(Handle->Functions.IsRscCapable(Handle), c.Rsc);
        CloseModule();
    }
}

TEST_F(DravoCapsTest, DcbArbiter_NeritLayoutOnAndOff) {
    ASSERT_NO_FATAL_FAILURE(Open(kDravoTovikDevice));
    // Bit 6 is set while the arbiter is off. Presetting it makes the clearing visible, and
    // switching off must set it again.
    Model().Poke(0x02430, 1u << 6);
    uint32_t classes = 0;
    ASSERT_EQ(KopSetHwDcbArbiterConfiguration(Handle, 1, &classes), KOP_SUCCESS);
    EXPECT_EQ(classes, 8u);
    EXPECT_EQ(Model().Peek(0x02430) & (1u << 6), 0u);
    EXPECT_NE(Model().Peek(0x05818) & (1u << 1), 0u);
    EXPECT_EQ(Model().Peek(0x08120) & 0xD, 0xDu);
    // Eight fields of three bits, each holding its own index: 0 in bits 0 to 2, 1 in bits 3 to 5,
    // up to 7 in bits 21 to 23. Every priority thus maps to the class of the same number, for
    // transmit and receive alike.
    EXPECT_EQ(Model().Peek(0x03020), 0x00FAC688u);
    EXPECT_EQ(Model().Peek(0x0C800), 0x00FAC688u);
    // Enabling also moves the handle's current queues, so code that caches a queue number must
    // fetch it again; switching off returns both to 0.
    EXPECT_EQ(KopGetCurrentTxQueue(Handle), 120u);
    EXPECT_EQ(KopGetCurrentRxQueue(Handle), 112u);

    ASSERT_EQ(KopSetHwDcbArbiterConfiguration(Handle, 0, &classes), KOP_SUCCESS);
    EXPECT_NE(Model().Peek(0x02430) & (1u << 6), 0u);
    EXPECT_EQ(Model().Peek(0x03020), 0u);
    EXPECT_EQ(Model().Peek(0x0C800), 0u);
    EXPECT_EQ(KopGetCurrentTxQueue(Handle), 0u);
    EXPECT_EQ(KopGetCurrentRxQueue(Handle), 0u);
}

TEST_F(DravoCapsTest, DcbArbiter_OlvanControlBits) {
    ASSERT_NO_FATAL_FAILURE(Open(kOlvan));
    uint32_t classes = 0;
    ASSERT_EQ(KopSetHwDcbArbiterConfiguration(Handle, 1, &classes), KOP_SUCCESS);
    EXPECT_EQ(classes, 8u);
    // The two bits work in opposite senses: bit 6 is clear while the arbiter is on, bit 31 of the
    // other register is set.
    EXPECT_EQ(Model().Peek(0x03D00) & (1u << 6), 0u);
    EXPECT_NE(Model().Peek(0x050A0) & (1u << 31), 0u);
    EXPECT_EQ(KopGetCurrentTxQueue(Handle), 28u);
    EXPECT_EQ(KopGetCurrentRxQueue(Handle), 56u);
    ASSERT_EQ(KopSetHwDcbArbiterConfiguration(Handle, 0, &classes), KOP_SUCCESS);
    EXPECT_NE(Model().Peek(0x03D00) & (1u << 6), 0u);
    EXPECT_EQ(Model().Peek(0x050A0) & (1u << 31), 0u);
}

TEST_F(DravoCapsTest, EtherTypeFilter_IndexWrapsAndProgramsItsQueue) {
    ASSERT_NO_FATAL_FAILURE(Open(kDravoTovikDevice));
    // The preset is 0x7FFFFFFF. Index 10 wraps to 2 among the eight filters, and with four bytes
    // per entry that is offset 8.
    Model().Poke(0x0EC00 + 8, 0x7F80FFFF | 0x007F0000);
    ASSERT_EQ(KopEnableEth2FilterRx(Handle, 5, 10, 0x88F7, 1), KOP_SUCCESS);
    EXPECT_EQ(Model().Peek(0x05128 + 8), 0x80008886u);
    // Queue 5 replaces bits 16 to 22 and bit 31 is added, while the other preset bits stay:
    // 0x7F80FFFF with 0x00050000 and 0x80000000 gives 0xFF85FFFF.
    EXPECT_EQ(Model().Peek(0x0EC00 + 8), 0xFF85FFFFu);

    // This preset must be gone afterwards: the register is overwritten with 0xFF, not merged.
    Model().Poke(0x04A90, 0x80000000);
    ASSERT_EQ(KopEnableEth2FilterRx(Handle, 1, 3, 0x8886, 1), KOP_SUCCESS);
    EXPECT_EQ(Model().Peek(0x05128 + 12), 0x90008886u);
    EXPECT_EQ(Model().Peek(0x08B00), 0x88860000u);
    EXPECT_EQ(Model().Peek(0x04A90), 0xFFu);
    EXPECT_EQ(Model().Peek(0x0EC00 + 12), 0x80010000u);

    // Switching off clears the filter and the two further registers that were programmed along
    // with it.
    ASSERT_EQ(KopEnableEth2FilterRx(Handle, 1, 3, 0x8886, 0), KOP_SUCCESS);
    EXPECT_EQ(Model().Peek(0x05128 + 12), 0u);
    EXPECT_EQ(Model().Peek(0x08B00), 0u);
    EXPECT_EQ(Model().Peek(0x04A90), 0u);
}

TEST_F(DravoCapsTest, EtherTypeFilter_OlvanHasNone) {
    ASSERT_NO_FATAL_FAILURE(Open(kOlvan));
    EXPECT_EQ(KopGetFilterCount(Handle, 0), 0u);
    EXPECT_EQ(KopEnableEth2FilterRx(Handle, 0, 0, 0x8886, 1), KOP_NOT_IMPLEMENTED);
}

TEST_F(DravoCapsTest, FilterCounts_ByKind) {
    ASSERT_NO_FATAL_FAILURE(Open(kDravoTovikDevice));
    // Kind 0 counts the EtherType filters; the 8 is the number by which the index wraps in the
    // test above.
    EXPECT_EQ(KopGetFilterCount(Handle, 0), 8u);
    EXPECT_EQ(KopGetFilterCount(Handle, KOP_FILTER_COUNT_TUPLE), 128u);
    EXPECT_EQ(KopGetFilterCount(Handle, KOP_FILTER_COUNT_STEERPLAN), 8191u);
    // An unknown kind gives a count of 0 rather than an error.
    EXPECT_EQ(KopGetFilterCount(Handle, 3), 0u);
}

TEST_F(DravoCapsTest, FcoeFiltering_RedirectionTableByGeneration) {
    const struct {
        uint16_t Device;
        uint32_t Entries;
    } cases[] = {{kDravoTovikDevice, 8}, {kDravoSarvoDevice, 64}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Device);
        ASSERT_NO_FATAL_FAILURE(Open(c.Device));
        // All ones, so the two bits that enabling clears, 31 and 26, stand out in the 0x7BFFFFFF
        // expected below.
        Model().Poke(0x0EC08, 0xFFFFFFFF);
        ASSERT_EQ(KopEnableRxFcoeFiltering(Handle, 1), KOP_SUCCESS);
        // The last entries of the longer table share their registers with the Steerplan control.
        for (uint32_t i = 0; i < c.Entries && i < 60; ++i) {
            // Entries repeat the indices 0 to 7, so entry 13 holds 5. The loop stops before entry
            // 60 because 0x0ED10 + 4 * 60 is 0x0EE00, where the shared registers begin.
            EXPECT_EQ(Model().Peek(0x0ED10 + 4 * i), i % 8) << i;
        }
        if (c.Entries == 8) {
            // With the short table the entry just past its end must stay untouched.
            EXPECT_EQ(Model().Peek(0x0ED10 + 4 * 8), 0u);
        }
        EXPECT_EQ(Model().Peek(0x05130), 0x88008906u);
        EXPECT_EQ(Model().Peek(0x0EC08), 0x7BFFFFFFu);
        EXPECT_EQ(Model().Peek(0x0ED00), 1u);

        // Switching off reports a plain 1 although it takes effect, so a caller must not take this
        // result for a failure.
        EXPECT_EQ(KopEnableRxFcoeFiltering(Handle, 0), 1u);
        EXPECT_EQ(Model().Peek(0x0ED10 + 4 * 7), 0u);
        // The mask is the complement of 0x88008906, so what remains is 0: the bits enabling had
        // put in are removed.
        EXPECT_EQ(Model().Peek(0x05130), 0x88008906u & 0x77FF76F9u);
        EXPECT_EQ(Model().Peek(0x0ED00), 0u);

        // Legacy mode sets bits 0 and 1 from a cleared register. Switching it off takes back bit 1
        // alone, so the register ends at 1 and not at its earlier 0.
        EXPECT_EQ(KopSetLegacyRxFcoeFiltering(Handle, 1), KOP_SUCCESS);
        EXPECT_EQ(Model().Peek(0x0ED00), 3u);
        EXPECT_EQ(KopSetLegacyRxFcoeFiltering(Handle, 0), KOP_SUCCESS);
        EXPECT_EQ(Model().Peek(0x0ED00), 1u);
        CloseModule();
    }
}

TEST_F(DravoCapsTest, UsedSaCount_FirstFreeEntry) {
    ASSERT_NO_FATAL_FAILURE(Open(kDravoTovikDevice));
    // The handle is pointed at a local table for the test. The original pointer has to be put back
    // before the fixture closes the handle, or the handle would keep pointing into a destroyed
    // vector.
    KOP_IPSEC_SA* saved = Handle->IpsecSaTable.Entries;
    std::vector<KOP_IPSEC_SA> table(KopGetIpSecMaxSaCount(Handle));
    ASSERT_EQ(table.size(), 1024u);
    Handle->IpsecSaTable.Entries = table.data();
    // The result is the position of the first free entry counted from 1, so an empty table gives 1
    // and not 0.
    EXPECT_EQ(KopGetUsedSaCount(Handle), 1u);
    // One nonzero key byte or a nonzero salt makes an entry used. Entries 0 to 2 are used and 3 is
    // free, which gives 4; entry 4 lies behind the gap and does not count.
    table[0].Key[3] = 1;
    table[1].Salt = 2;
    table[2].Key[15] = 3;
    table[4].Salt = 4;
    EXPECT_EQ(KopGetUsedSaCount(Handle), 4u);
    for (KOP_IPSEC_SA& sa : table) sa.Salt = 1;
    // A full table gives its size, 1024, not 1025, so the result alone does not tell whether the
    // last entry is free.
    EXPECT_EQ(KopGetUsedSaCount(Handle), 1024u);
    Handle->IpsecSaTable.Entries = saved;
}

TEST_F(DravoCapsTest, PacketContext_ChangedOnlyBeyondThePerFrameFields) {
    ASSERT_NO_FATAL_FAILURE(Open(kDravoTovikDevice));
    KOP_TX_OFFLOAD_CONTEXT context{};
    context.L2Length = 14;
    ASSERT_EQ(KopUpdatePacketContextInfo(Handle, &context), KOP_SUCCESS);
    // The first update raised the flag or may have, so it is cleared by hand to observe the next
    // one on its own.
    Handle->PacketContextChanged = 0;
    context.HeaderFlags = 0x55;
    context.PayloadLength = 1000;
    context.Reserved28[1] = 9;
    ASSERT_EQ(KopUpdatePacketContextInfo(Handle, &context), KOP_SUCCESS);
    // Header flags, payload length and the reserved word vary from frame to frame and must not
    // raise the flag, yet the whole context is still stored.
    EXPECT_EQ(Handle->PacketContextChanged, 0);
    // Stored where the send path reads it.
    EXPECT_EQ(std::memcmp(&Handle->TxOffloadContext, &context, sizeof(context)), 0);
    // A header length is beyond those fields, so this one difference is enough to raise the flag.
    context.L3Length = 20;
    ASSERT_EQ(KopUpdatePacketContextInfo(Handle, &context), KOP_SUCCESS);
    EXPECT_EQ(Handle->PacketContextChanged, 1);
}

TEST_F(DravoCapsTest, DoubleVlan_WrittenOnce) {
    ASSERT_NO_FATAL_FAILURE(Open(kDravoTovikDevice));
    ASSERT_NE(Model().Data, nullptr);
    // Counted from here because the open may have written the register already.
    const uint64_t before = Model().Data->Steer.ExtendedControlWrites;
    ASSERT_EQ(KopEnableDoubleVlanTag(Handle, 1), KOP_SUCCESS);
    EXPECT_NE(Model().Peek(0x04A80) & (1u << 3), 0u);
    EXPECT_NE(Model().Peek(0x00018) & (1u << 26), 0u);
    ASSERT_EQ(KopEnableDoubleVlanTag(Handle, 1), KOP_SUCCESS);
    // With both bits already set the second call writes nothing, so two calls add one write; the
    // pair of disabling calls below adds one more.
    EXPECT_EQ(Model().Data->Steer.ExtendedControlWrites, before + 1);

    ASSERT_EQ(KopEnableDoubleVlanTag(Handle, 0), KOP_SUCCESS);
    EXPECT_EQ(Model().Peek(0x04A80) & (1u << 3), 0u);
    EXPECT_EQ(Model().Peek(0x00018) & (1u << 26), 0u);
    ASSERT_EQ(KopEnableDoubleVlanTag(Handle, 0), KOP_SUCCESS);
    EXPECT_EQ(Model().Data->Steer.ExtendedControlWrites, before + 2);
    // Half set: enabling writes both.
    Model().Poke(0x04A80, Model().Peek(0x04A80) | 1u << 3);
    // At this point the bit in 0x04A80 is set and bit 26 of 0x00018 is not. Testing the first bit
    // alone would skip the write and leave the pair inconsistent.
    ASSERT_EQ(KopEnableDoubleVlanTag(Handle, 1), KOP_SUCCESS);
    EXPECT_NE(Model().Peek(0x00018) & (1u << 26), 0u);
}

TEST_F(DravoCapsTest, CtsSiaHeaders_ByKind) {
    ASSERT_NO_FATAL_FAILURE(Open(kDravoTovikDevice));
    // 0xEE is the preset of the outputs and marks those a kind leaves alone. An unknown kind
    // zeroes the two words but does not touch the sizes, and still succeeds.
    const struct {
        uint32_t Kind, Word0, Word1, Size0, Size1, Size2;
    } cases[] = {{0x40000000, 0x05B00, 0x05B04, 18, 16, 17},
                 {0x20000000, 0x05B88, 0x05B8C, 19, 0xEE, 0xEE},
                 {0x10000000, 0x05B80, 0x05B84, 18, 0xEE, 0xEE},
                 {0x1, 0, 0, 0xEE, 0xEE, 0xEE}};
    for (const auto& c : cases) {
        uint32_t w0 = 0xEE, w1 = 0xEE, s0 = 0xEE, s1 = 0xEE, s2 = 0xEE;
        EXPECT_EQ(KopGetCtsSiaHeaderInfo(Handle, c.Kind, &w0, &w1, &s0, &s1, &s2), KOP_SUCCESS);
        EXPECT_EQ(w0, c.Word0) << c.Kind;
        EXPECT_EQ(w1, c.Word1) << c.Kind;
        EXPECT_EQ(s0, c.Size0) << c.Kind;
        EXPECT_EQ(s1, c.Size1) << c.Kind;
        EXPECT_EQ(s2, c.Size2) << c.Kind;
    }
    // Each output is optional, so a caller may pass null for what it does not need.
    EXPECT_EQ(KopGetCtsSiaHeaderInfo(Handle, 0x40000000, nullptr, nullptr, nullptr, nullptr, nullptr), KOP_SUCCESS);
    // The two values go to the register pair reported for kind 0x40000000.
    ASSERT_EQ(KopUpdateSiaHeaderInfo(Handle, 0x11112222, 0x33334444), KOP_SUCCESS);
    EXPECT_EQ(Model().Peek(0x05B00), 0x11112222u);
    EXPECT_EQ(Model().Peek(0x05B04), 0x33334444u);
}

TEST_F(DravoCapsTest, WakeUp_FiltersAndStatus) {
    ASSERT_NO_FATAL_FAILURE(Open(kDravoTovikDevice));
    EXPECT_EQ(KopSetWakeUpFilters(Handle, 0x0F), KOP_SUCCESS);
    EXPECT_EQ(Model().Peek(0x05808), 0x0Fu);
    Model().Poke(0x05810, 0x5);
    uint32_t status = 0;
    EXPECT_EQ(KopGetWakeUpStatus(Handle, &status), KOP_SUCCESS);
    EXPECT_EQ(status, 5u);
    EXPECT_EQ(KopClearWakeUpStatus(Handle), KOP_SUCCESS);
    EXPECT_EQ(KopGetWakeUpStatus(Handle, &status), KOP_SUCCESS);
    EXPECT_EQ(status, 0u);
    // A missing output gives a plain 1 instead of one of the named statuses.
    EXPECT_EQ(KopGetWakeUpStatus(Handle, nullptr), 1u);
}

TEST_F(DravoCapsTest, LineLoopback_MacBitOnOlderGenerations) {
    ASSERT_NO_FATAL_FAILURE(Open(kNerit));
    ASSERT_EQ(KopSetLineLoopback(Handle, 1), KOP_SUCCESS);
    EXPECT_NE(Model().Peek(0x042B8) & (1u << 11), 0u);
    ASSERT_EQ(KopSetLineLoopback(Handle, 0), KOP_SUCCESS);
    EXPECT_EQ(Model().Peek(0x042B8) & (1u << 11), 0u);
    // During MAC loopback only switching it off is taken.
    Model().Poke(0x04240, Model().Peek(0x04240) | 1u << 15);
    // The refusal must come before the register is touched, hence the check that bit 11 is still
    // clear.
    EXPECT_EQ(KopSetLineLoopback(Handle, 1), KOP_NOT_IMPLEMENTED);
    EXPECT_EQ(Model().Peek(0x042B8) & (1u << 11), 0u);
    EXPECT_EQ(KopSetLineLoopback(Handle, 0), KOP_SUCCESS);
}

TEST_F(DravoCapsTest, VxlanPort_FromSarvoOn) {
    ASSERT_NO_FATAL_FAILURE(Open(kDravoSarvoDevice));
    EXPECT_EQ(KopConfigureVxlanUdpPort(Handle, 4789), KOP_SUCCESS);
    // The port is stored as a plain number, without swapping its bytes.
    EXPECT_EQ(Model().Peek(0x0507C), 4789u);
    EXPECT_EQ(KopGetAdapterMsiXInterruptMask(Handle), 0xFFFFu);
    CloseModule();
    ASSERT_NO_FATAL_FAILURE(Open(kDravoTovikDevice));
    EXPECT_EQ(KopConfigureVxlanUdpPort(Handle, 4789), KOP_NOT_IMPLEMENTED);
}

}  // namespace dravo_txrx_caps_test
