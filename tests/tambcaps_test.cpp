// The gigabit module's capability, filter, EEE, thermal and firmware operations on opened ports of
// the emulated adapter: offload masks, filter counts, the EtherType filter, the packet context, RSS
// geometry, wake-up, security counts, the ULT fuses, EEE, overheating and the firmware texts.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "../adapters/module0/mell_api.h"
#include "../adapters/module0/tamb_i.h"
#include "../adapters/module0/tamb_i_caps.h"
#include "devices/emuphy_paged.h"
#include "devices/tamb/tambmng.h"
#include "devices/tamb/tambmodel.h"
#include "devices/tamb/tambyelk.h"
#include "kop.h"
#include "support/tambadapter.h"

namespace tambcaps_test {

namespace {

// Device IDs of the ports opened here, with their MAC ids beside them. Code that decides by MAC id
// can be tried with other ids through AsMacId without another port.
constexpr uint16_t kTula = 0x0A04;   // MAC id 7
constexpr uint16_t kZaltu = 0x0A20;  // 64
constexpr uint16_t kHespa = 0x0A21;  // 66
constexpr uint16_t kPondo = 0x0A22;  // 67
constexpr uint16_t kPloda = 0x0A23;  // 69
constexpr uint16_t kYelk = 0x0A24;   // 70
constexpr uint16_t kFrusk = 0x0A26;  // 72

// Registers behind the numbered EEE parameters. kEeeFrusk holds parameter 17 and is changed only
// on MAC id 72.
constexpr uint32_t kEeeControl = 0xE30, kEeeSetup = 0xE34, kEeeFrusk = 0xE3C;
constexpr uint32_t kThermalStatus = 0x8110, kThermalMiddle = 0x8108;

// Tests use two kinds of entry: the public Kop calls, which go through the dispatcher, and the
// module's own _Kop functions, called directly to reach a path such as a null pointer or another
// MAC id.
class TambCapsTest : public TambModuleTest {
protected:
    // With the default flags neither the EEPROM nor the shared-code state is set up. Tests that
    // read NVM words through the module or look into State() pass the matching init flag.
    void Open(uint16_t device, const std::string& keys = "", uint32_t flags = 0) {
        ASSERT_EQ(OpenModule({.Keys = keys, .InitFlags = flags, .Function = TambFunctionOf(device), .Driver = true}),
                  KOP_SUCCESS);
    }
    // Reads the emulated register from the model itself, so a check does not depend on the
    // module's own register access.
    uint32_t Reg(uint32_t offset) { return Model().ReadDword(offset); }
    // Runs `body` with the handle's MAC id set to `id`, then puts the opened id back.
    template <typename Body>
    void AsMacId(uint64_t id, Body body) {
        // Only the handle's MAC id changes; the emulated hardware stays that of the opened port.
        // This suits code that looks at MacType when called, not choices already made during the
        // open.
        const uint64_t opened = Handle->MacType;
        Handle->MacType = id;
        body();
        // Put back before anything else runs, so later calls and the close see the id the port was
        // opened with.
        Handle->MacType = opened;
    }
};

// The mask depends on the MAC id alone, so one opened port serves the whole table. Ids 19 and 20
// mark the lower edge: below 20 the call is refused and the old mask stays. Between 69 and 70 just
// bit 18 goes away, 0x0D652055 becoming 0x0D612055.
TEST_F(TambCapsTest, OffloadMaskByMacId) {
    Open(kPondo);
    const struct {
        uint64_t Id;
        uint32_t Status;
        uint32_t Mask;
    } cases[] = {
        {7, KOP_NOT_IMPLEMENTED, 0x1234}, {19, KOP_NOT_IMPLEMENTED, 0x1234}, {20, 0, 0x2055},
        {31, 0, 0x12055},      {52, 0, 0x16055},      {53, 0, 0x6055},       {54, 0, 0x6055},
        {55, 0, 0x2055},       {63, 0, 0x2055},       {64, 0, 0x0809E055},   {66, 0, 0x0D652055},
        {69, 0, 0x0D652055},   {70, 0, 0x0D612055},   {72, 0, 0x0D612055},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Id);
        // A preset value shows whether a refused call left the mask alone, and keeps one row's
        // result from passing for the next.
        Handle->OffloadCapabilities = 0x1234;
        AsMacId(c.Id, [&] { EXPECT_EQ(_KopTambInitializeOffloadCapabilities(Handle), c.Status); });
        EXPECT_EQ(Handle->OffloadCapabilities, c.Mask);
    }
}

// Kind 0 gives 8 filters on MAC id 64 and kind 1 gives 8 on ids 66 and 72. Ids 64 and 65 answer 0
// for kind 1, as does id 66 for kind 2, which has no filters.
TEST_F(TambCapsTest, FilterCountsByKindAndMacId) {
    Open(kPondo);
    const struct {
        uint64_t Id;
        uint32_t Kind;
        uint32_t Count;
    } cases[] = {{64, 0, 8}, {64, 1, 0}, {65, 1, 0}, {66, 1, 8}, {72, 1, 8}, {66, 2, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.Id << " kind " << c.Kind);
        AsMacId(c.Id, [&] { EXPECT_EQ(_KopTambGetFilterCount(Handle, c.Kind), c.Count); });
    }
}

TEST_F(TambCapsTest, EtherTypeFilterOnZaltuOnly) {
    Open(kZaltu);
    // The wrap-around below relies on these two counts: 19 mod 16 is queue 3 and 9 mod 8 is filter
    // 1.
    ASSERT_EQ(KopGetRxQueueCount(Handle), 16u);
    ASSERT_EQ(KopGetFilterCount(Handle, 0), 8u);
    // Filter 9 of 8 is filter 1; queue 19 of 16 is queue 3.
    EXPECT_EQ(KopEnableEth2FilterRx(Handle, 19, 9, 0x88F7, 1), KOP_SUCCESS);
    // Filter 1 is the second dword from 0x5CB0. The EtherType sits in the low 16 bits and the
    // queue number starts at bit 16, hence the 3.
    EXPECT_EQ(Reg(0x5CB4), 0xA4030000u | 0x88F7);
    EXPECT_EQ(Reg(0xB200), 0u);

    // Reprograms the same filter for queue 2. EtherType 0x8886 is treated specially: its filter
    // word gains bit 28, and two more registers, 0xB200 and 0x35A4, are written. For 0x88F7 above,
    // 0xB200 stayed 0.
    EXPECT_EQ(KopEnableEth2FilterRx(Handle, 2, 9, 0x8886, 1), KOP_SUCCESS);
    EXPECT_EQ(Reg(0x5CB4), 0xB4028886u);
    EXPECT_EQ(Reg(0xB200), 0x88860001u);
    EXPECT_EQ(Reg(0x35A4), 3u);

    // Disabling with the same EtherType must undo the extra registers too, not just clear the
    // filter word.
    EXPECT_EQ(KopEnableEth2FilterRx(Handle, 2, 9, 0x8886, 0), KOP_SUCCESS);
    EXPECT_EQ(Reg(0x5CB4), 0u);
    EXPECT_EQ(Reg(0xB200), 0u);
    EXPECT_EQ(Reg(0x35A4), 0u);
    CloseModule();

    Open(kHespa);
    // MAC id 66 refuses the call, and filter 0, the one asked for, must stay unwritten.
    EXPECT_EQ(KopEnableEth2FilterRx(Handle, 0, 0, 0x88F7, 1), KOP_NOT_IMPLEMENTED);
    EXPECT_EQ(Reg(0x5CB0), 0u);
}

// The handle keeps the last offload context and a flag that says whether a new one differs in a
// way that matters. Which fields matter depends on the MAC id: a changed payload length sets the
// flag on id 7 but not on id 67.
TEST_F(TambCapsTest, PacketContextChangeFlag) {
    // Byte offset of the change flag in the stored record.
    constexpr size_t kFlag = 29;
    const struct {
        const char* Name;
        uint16_t Device;
        size_t Byte;  // the byte that differs from the stored record
        uint8_t Flag;
    } cases[] = {
        {"header flags", kPondo, 0, 0},
        {"payload length, new family", kPondo, 24, 0},
        {"payload length, older id", kTula, 24, 1},
        {"L2 length", kPondo, 2, 1},
        {"segment size", kTula, 20, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Open(c.Device);
        KOP_TX_OFFLOAD_CONTEXT context{};
        // The first call stores an all-zero context as the base, so the second call differs from
        // it in exactly one byte.
        ASSERT_EQ(KopUpdatePacketContextInfo(Handle, &context), KOP_SUCCESS);
        // Written as a raw byte, so that a row can name any field by its offset.
        reinterpret_cast<uint8_t*>(&context)[c.Byte] = 0x5A;
        ASSERT_EQ(KopUpdatePacketContextInfo(Handle, &context), KOP_SUCCESS);
        const auto* stored = reinterpret_cast<const uint8_t*>(&Handle->TxOffloadContext);
        // The new value is stored even when the flag stays 0; the flag reports the change but does
        // not decide whether to store it.
        EXPECT_EQ(stored[c.Byte], 0x5A);
        EXPECT_EQ(stored[kFlag], c.Flag);
        CloseModule();
    }
}

TEST_F(TambCapsTest, RssGeometryAndRedirectionTable) {
    Open(kHespa);
    const struct {
        uint64_t Id;
        uint32_t Queues;
    } cases[] = {{66, 8}, {69, 8}, {70, 4}, {71, 2}, {72, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Id);
        uint32_t queues = 99, table = 0;
        AsMacId(c.Id, [&] { EXPECT_EQ(_KopGetRssHwSpecs(Handle, &queues, &table), KOP_SUCCESS); });
        EXPECT_EQ(queues, c.Queues);
        EXPECT_EQ(table, 128u);
    }
    // With RSS off the queue count becomes 0 and the table size is not written, so the preset 77
    // survives.
    Handle->RssOff = 1;
    uint32_t queues = 99, table = 77;
    EXPECT_EQ(_KopGetRssHwSpecs(Handle, &queues, &table), KOP_SUCCESS);
    EXPECT_EQ(queues, 0u);
    EXPECT_EQ(table, 77u);

    // Index 6: byte 2 of the second register, its low nibble.
    Model().Poke(0x5C04, 0x12F53456);
    // Each register holds four entries of one byte. Index 6 is register 6 / 4 = 1, at 0x5C04, and
    // byte 6 mod 4 = 2, which is 0xF5; the high nibble is dropped.
    EXPECT_EQ(KopGetQueueFromRDTable(Handle, 6), 5);
    // Index 4 is byte 0 of the same register, 0x56, so the queue is 6.
    EXPECT_EQ(KopGetQueueFromRDTable(Handle, 4), 6);
}

// The filter mask goes to 0x5808, while the status is read from and cleared in 0x5810. The second
// read after the clear shows that the events are gone from the register.
TEST_F(TambCapsTest, WakeUpFiltersAndStatus) {
    Open(kHespa);
    EXPECT_EQ(KopSetWakeUpFilters(Handle, 0x0000000F), KOP_SUCCESS);
    EXPECT_EQ(Reg(0x5808), 0xFu);
    Model().Poke(0x5810, 0x14);
    uint32_t status = 0;
    EXPECT_EQ(KopGetWakeUpStatus(Handle, &status), KOP_SUCCESS);
    EXPECT_EQ(status, 0x14u);
    EXPECT_EQ(KopClearWakeUpStatus(Handle), KOP_SUCCESS);
    EXPECT_EQ(KopGetWakeUpStatus(Handle, &status), KOP_SUCCESS);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(_KopTambGetWakeUpStatus(Handle, nullptr), KOP_INVALID_PARAMETER);
}

// The two capabilities do not go together: MAC id 52 has Wiresec but no security associations, and
// id 63, between two capable ids, has neither.
TEST_F(TambCapsTest, WiresecAndSecurityAssociationCounts) {
    Open(kPondo);
    const struct {
        uint64_t Id;
        bool Wiresec;
        uint32_t MaxSas;
    } cases[] = {{7, false, 0}, {52, true, 0}, {63, false, 0}, {64, true, 256}, {72, true, 256}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Id);
        AsMacId(c.Id, [&] {
            EXPECT_EQ(_KopTambIsWiresecCapable(Handle), c.Wiresec);
            EXPECT_EQ(KopGetIpSecMaxSaCount(Handle), c.MaxSas);
        });
    }
    // The count starts at bit 8: 0xABCD2345 shifted right by 8 is 0xABCD23, and its low bits are
    // 0x123. The set bits above the field show that it is masked.
    Model().Poke(0xB408, 0xABCD2345);
    EXPECT_EQ(_KopTambGetUsedSaCount(Handle), 0x123u);
}

// The fuse fields are stored bit-reversed: raw bits 5:2 = 0110 read as 6, 0011 as 12.
TEST_F(TambCapsTest, UltFusesDecode) {
    Open(kPondo);
    // Field 1 raw 01 (2), field 3 bit 6 (32), field 4 bit 12 (0x200), the 14-bit field bits 22 and
    // 35 (top part 0x200, low part 1), field 7 bits 36 (its flag) and 42 (1), field 8 bit 44 (0x20)
    // and bit 50.
    const uint64_t rest = 0x1 | 1ull << 6 | 1ull << 12 | 1ull << 22 | 1ull << 35 | 1ull << 36 | 1ull << 42 |
                          1ull << 44 | 1ull << 50;
    // Layouts 6 and 12 are accepted. For 0x28 the raw bits 5:2 are 1010, which reversed give 5:
    // the call then answers Not Implemented, but the fields are still decoded.
    const struct {
        uint32_t LayoutBits;  // raw bits 5:2 in place
        uint8_t Layout;
        uint32_t Status;
    } cases[] = {{0x18, 6, 0}, {0x0C, 12, 0}, {0x28, 5, KOP_NOT_IMPLEMENTED}, {0x2C, 13, KOP_NOT_IMPLEMENTED}};
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.Layout));
        const uint64_t raw = rest | c.LayoutBits;
        // The 64 fuse bits are spread over two registers, the low half at 0x5B7C and the high half
        // at 0x5B80.
        Model().Poke(0x5B7C, static_cast<uint32_t>(raw));
        Model().Poke(0x5B80, static_cast<uint32_t>(raw >> 32));
        KOP_ULT_DATA data{};
        data.Valid = 0x77;
        EXPECT_EQ(KopGetUltData(Handle, &data), c.Status);
        // Valid starts as 0x77, so both outcomes must be written: 1 for an accepted layout and 0
        // for a refused one.
        EXPECT_EQ(data.Valid, c.Status == 0 ? 1 : 0);
        EXPECT_EQ(data.Raw, raw);
        EXPECT_EQ(data.Field1, 2);
        EXPECT_EQ(data.Field2, c.Layout);
        EXPECT_EQ(data.Field3, 32);
        EXPECT_EQ(data.Field4, 0x200u);
        // Field5 and Field6 are two parts of one 14-bit field. Bits 22 and 35 are its two ends, so
        // reversed they give 0x2001: the upper ten bits are 0x200 and the lower four are 1.
        EXPECT_EQ(data.Field5, 0x200u);
        EXPECT_EQ(data.Field6, 1);
        EXPECT_EQ(data.Field7, 1);
        EXPECT_EQ(data.FlagA, 1);
        EXPECT_EQ(data.Field8, 0x20);
        EXPECT_EQ(data.FlagB, 0);
        EXPECT_EQ(data.Field9, 1);
    }
    // No fuses: the record stays as it was.
    Model().Poke(0x5B7C, 0);
    Model().Poke(0x5B80, 0);
    KOP_ULT_DATA data;
    // Marks the record so that a write by the call without fuses would show.
    std::memset(&data, 0xAA, sizeof(data));
    EXPECT_EQ(_KopTambGetUltData(Handle, &data), KOP_NOT_IMPLEMENTED);
    EXPECT_EQ(data.Raw, 0xAAAAAAAAAAAAAAAAull);
    EXPECT_EQ(data.Valid, 0xAA);
    // Older controllers have none.
    AsMacId(7, [&] { EXPECT_EQ(_KopTambGetUltData(Handle, &data), KOP_NOT_IMPLEMENTED); });
}

// Parameters are numbered and each maps to a bit or a bit field of one register. The rows run on
// one port without a reset, so every After value builds on the rows before it; keep their order.
// Values too wide for a field are cut: 0x1AB for parameter 9 stores 0xAB in bits 15:8.
TEST_F(TambCapsTest, EeeParametersSetAndGet) {
    Open(kPondo);
    Model().Poke(kEeeControl, 0x80000000);  // status bit of parameter 7
    Model().Poke(kEeeSetup, 0x12345678);
    Model().Poke(kEeeFrusk, 0x55);
    const struct {
        uint32_t Number;
        uint32_t Value;
        uint32_t Status;
        uint32_t Register;
        uint32_t After;  // the register after the set
        uint32_t Read;   // what the get reads back (refused gets: status 1)
    } cases[] = {
        {0, 1, 1, kEeeSetup, 0x12345678, 0},
        {16, 1, 1, kEeeSetup, 0x12345678, 0},
        {18, 1, 1, kEeeSetup, 0x12345678, 0},
        {7, 0, 1, kEeeControl, 0x80000000, 1},
        {6, 1, 1, kEeeControl, 0x80000000, 0},
        {1, 3, 0, kEeeControl, 0x80010000, 1},
        {5, 1, 0, kEeeControl, 0x90010000, 1},
        {9, 0x1AB, 0, kEeeSetup, 0x1234AB78, 0xAB},
        {11, 0xFF, 0, kEeeSetup, 0x123FAB78, 0x3F},
        {15, 0xFF, 0, kEeeSetup, 0xFE3FAB78, 0x3F},
        {17, 0x3B, 0, kEeeFrusk, 0x55, 0},  // not MAC id 72: nothing changes, reads 0
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Number);
        EXPECT_EQ(KopSetEeeParameter(Handle, c.Number, c.Value), c.Status);
        EXPECT_EQ(Reg(c.Register), c.After);
        uint32_t read = 0xDEAD;
        // Getting and setting are refused for different numbers. Parameters 6 and 7 cannot be set
        // but can be read; 0, 16 and 18 can be neither set nor read.
        const bool refused = c.Number == 0 || c.Number == 16 || c.Number == 18;
        EXPECT_EQ(KopGetEeeParameter(Handle, c.Number, &read), refused ? 1u : 0u);
        if (!refused) {
            EXPECT_EQ(read, c.Read);
        }
    }
}

// The defaults replace fields and not whole registers: bits 15:8 of the setup register keep their
// 0xAB, and the upper bits of 0xFF00 survive while 0x3B is put in the low part. MAC id 72 is
// needed for parameter 17 to reach its register.
TEST_F(TambCapsTest, EeeDefaultsAndTheFruskRegister) {
    Open(kFrusk);
    Model().Poke(kEeeSetup, 0x003FAB00);
    Model().Poke(kEeeFrusk, 0xFF00);
    EXPECT_EQ(KopSetEeeParametersDefaults(Handle), KOP_SUCCESS);
    EXPECT_EQ(Reg(kEeeSetup), 0x0BC0AB3Cu);
    EXPECT_EQ(Reg(kEeeFrusk), 0xFF3Bu);
    uint32_t read = 0;
    EXPECT_EQ(KopGetEeeParameter(Handle, 17, &read), KOP_SUCCESS);
    EXPECT_EQ(read, 0x3Bu);
}

// The stored flag is the opposite of the argument, since it records that EEE is disabled. MAC ids
// 67 and 72 keep it in different members of device_specific, so using the wrong one would leave
// the expected flag unset.
TEST_F(TambCapsTest, EeeSupportSetsTheGroupsFlag) {
    Open(kPondo, "", KOP_TAMB_INIT_TXRX);
    EXPECT_EQ(KopSetEeeSupport(Handle, 1), KOP_SUCCESS);
    EXPECT_EQ(State()->hw.device_specific.brindo.eee_disabled, 0);
    // Bits 16 to 18 of the control register are switched together with the flag.
    EXPECT_EQ(Reg(kEeeControl) & 0x70000, 0x70000u);
    EXPECT_EQ(KopSetEeeSupport(Handle, 0), KOP_SUCCESS);
    EXPECT_EQ(State()->hw.device_specific.brindo.eee_disabled, 1);
    EXPECT_EQ(Reg(kEeeControl) & 0x70000, 0u);
    CloseModule();

    Open(kFrusk, "", KOP_TAMB_INIT_TXRX);
    // The result is dropped on purpose, because this part checks only which flag is set.
    static_cast<void>(KopSetEeeSupport(Handle, 0));
    EXPECT_EQ(State()->hw.device_specific.frusk.eee_disabled, 1);
}

TEST_F(TambCapsTest, EeeStatusFromTheLinkPartnersMmdRegister) {
    Open(kPloda, "", KOP_TAMB_INIT_TXRX);
    // The unchecked cast relies on this device having an M88 PHY; with another device ID it would
    // be invalid.
    auto& phy = static_cast<emu::EmuM88Phy&>(*Model().Phy->Phy);
    const struct {
        uint16_t Value;
        uint8_t Enabled;
    } cases[] = {{0x2, 1}, {0x4, 1}, {0x1, 0}, {0x0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Value);
        // The key joins the MMD device number in the upper half with the register number in the
        // lower half, here device 7, register 60. Bit 1 or bit 2 counts as enabled, and bit 0
        // alone does not.
        phy.Mmd[7 << 16 | 60] = c.Value;
        uint8_t enabled = 0xFF;
        EXPECT_EQ(KopGetEeeStatus(Handle, &enabled), KOP_SUCCESS);
        EXPECT_EQ(enabled, c.Enabled);
    }
}

// A PHY that does not answer: the EEE status read fails with 1, the support's failure is passed on.
TEST_F(TambCapsTest, EeeFailsWhenThePhyDoesNotAnswer) {
    Open(kPloda, "", KOP_TAMB_INIT_TXRX);
    Model().Phy->MdicFault = emu::EmuFaultAlways(1);  // error: ready with the error bit
    uint8_t enabled = 0xFF;
    EXPECT_EQ(KopGetEeeStatus(Handle, &enabled), KOP_INVALID_PARAMETER);
    // On failure the caller's byte is left as it was.
    EXPECT_EQ(enabled, 0xFF);
    EXPECT_EQ(KopSetEeeSupport(Handle, 1), KOP_CONFIGURATION_FAILED);
}

// Any of bits 13, 21 and 29 of the status register means overheated; the low bits, which the
// mitigation code uses, do not count here.
TEST_F(TambCapsTest, OverheatingUnderTheHardwareSemaphore) {
    Open(kPondo);
    const struct {
        uint32_t Status;
        uint8_t Overheated;
    } cases[] = {{0, 0}, {1u << 13, 1}, {1u << 21, 1}, {1u << 29, 1}, {0x3, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Status);
        Model().Poke(kThermalStatus, c.Status);
        uint8_t overheated = 0xFF;
        EXPECT_EQ(KopCheckOverheating(Handle, &overheated), KOP_SUCCESS);
        EXPECT_EQ(overheated, c.Overheated);
        // Both semaphore bits must be clear after each call, otherwise the next one could not get
        // the semaphore.
        EXPECT_EQ(Model().Adapter().Swsm & 0x3, 0u);  // given back
    }
    // From here the semaphore cannot be obtained, so both calls must give up with an error instead
    // of reading the sensor without it.
    Model().Adapter().SmbiHeld = emu::EmuFaultAlways();
    uint8_t overheated = 0;
    EXPECT_EQ(KopCheckOverheating(Handle, &overheated), KOP_RESOURCE_UNAVAILABLE);
    uint32_t code = 0;
    EXPECT_EQ(KopGetOverheatingMitigation(Handle, &code), KOP_RESOURCE_UNAVAILABLE);
}

// The code is built from two registers. Bit 0 of the status gives 2 and comes before bit 1, which
// gives 1. A fired middle threshold, bit 21, gives 3 only when bit 24 of the middle register
// enables it.
TEST_F(TambCapsTest, MitigationCodes) {
    Open(kPondo);
    const struct {
        uint32_t Status;
        uint32_t Middle;
        uint32_t Code;
    } cases[] = {
        {0, 0, 0},
        {0x3, 0, 2},                  // power-down wins over throttling
        {0x2, 0, 1},
        {1u << 21, 1u << 24, 3},      // the enabled middle threshold fired
        {1u << 21, 0, 0},             // fired but not enabled
        {1u << 29, 1u << 24, 0},      // another threshold's event
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.Status << " " << c.Middle);
        Model().Poke(kThermalStatus, c.Status);
        Model().Poke(kThermalMiddle, c.Middle);
        uint32_t code = 0xFF;
        EXPECT_EQ(KopGetOverheatingMitigation(Handle, &code), KOP_SUCCESS);
        EXPECT_EQ(code, c.Code);
    }
    CloseModule();

    // A fibre port answers 4 without asking for the semaphore.
    Open(kPondo, "link_mode=serdes sfp_compliance=0x02", KOP_TAMB_INIT_TXRX);
    // Makes sure the keys really produced a port whose media type is not 0; on a copper port the
    // check below would prove nothing.
    ASSERT_NE(KopGetMediaType(Handle), 0u);
    // With the semaphore unobtainable, success shows that the fibre case is decided before it is
    // asked for.
    Model().Adapter().SmbiHeld = emu::EmuFaultAlways();
    uint32_t code = 0;
    EXPECT_EQ(KopGetOverheatingMitigation(Handle, &code), KOP_SUCCESS);
    EXPECT_EQ(code, 4u);
}

TEST_F(TambCapsTest, ThermalDataIsTheSharedCodesSensorRecord) {
    Open(kPondo, "eeprom_words=128 thermal=41,95,105", KOP_TAMB_INIT_TXRX);
    auto& nvm = Model().Adapter().NvmWords;
    // Word 0x3E points to the sensor table at 0x40. The expected record does not repeat the
    // table's location 2 and limit 90: the temperature and limits come from the thermal key.
    nvm[0x3E] = 0x40;
    nvm[0x40] = static_cast<uint16_t>(5 << 6 | 1);
    nvm[0x41] = static_cast<uint16_t>(2 << 10 | 1 << 8 | 90);
    // This must run before the read, because it prepares the sensor record in the shared code that
    // KopReadThermalData then returns.
    ASSERT_EQ(mell_init_thermal_sensor_thresh(&State()->hw), MELL_SUCCESS);
    uint8_t data[12] = {};
    EXPECT_EQ(KopReadThermalData(Handle, data), KOP_SUCCESS);
    EXPECT_EQ(data[0], 1);   // sensor 0: location
    EXPECT_EQ(data[1], 41);  // temperature
    // The record holds the two limits in the reverse order of the key, 105 before 95.
    EXPECT_EQ(data[2], 105);
    EXPECT_EQ(data[3], 95);
    EXPECT_EQ(_KopPondoReadThermalData(Handle, nullptr), KOP_NOT_IMPLEMENTED);
    // Port 1 has no sensor.
    State()->hw.bus.func = 1;
    EXPECT_EQ(KopReadThermalData(Handle, data), KOP_NOT_IMPLEMENTED);
}

// The load resets the firmware into its loader, writes the image 256 dwords per window and starts
// it; each step that fails stops the load with its status.
TEST_F(TambCapsTest, FirmwareLoadResults) {
    // Ordered by how far the load gets. Both bits of hicr=0x201 are needed, since 0x1 alone is
    // refused. Size 6 is not a whole number of dwords, and 0x10004 is, so only the 64 KB limit
    // refuses it. Size 0x500 is 320 dwords: one full window and 64 dwords of a second, so the
    // window change is exercised.
    const struct {
        const char* Name;
        std::string Keys;
        uint32_t Size;
        uint32_t Status;
    } cases[] = {
        {"host interface off", "", 0x500, KOP_FEATURE_NOT_ENABLED_HW},
        {"memory base off", "hicr=0x1", 0x500, KOP_FEATURE_NOT_ENABLED_HW},
        {"bad length", "hicr=0x201", 6, 1},
        {"image above 64 KB", "hicr=0x201", 0x10004, 1},
        {"firmware reset never done", "hicr=0x201 fw_reset=never", 0x500, KOP_HOST_INTERFACE_COMMAND_FAILURE},
        {"loader never ready", "hicr=0x201 fw_reset=noloader", 0x500, KOP_HOST_INTERFACE_COMMAND_FAILURE},
        {"new firmware never starts", "hicr=0x201 host_if_fault=stuck", 0x500, KOP_HOST_INTERFACE_COMMAND_FAILURE},
        {"loaded", "hicr=0x201", 0x500, KOP_SUCCESS},
    };
    std::vector<uint8_t> image(0x10004);
    // i * 13 alone repeats every 256 bytes. Adding i / 256 makes the blocks differ, byte 0 being 0
    // and byte 1024 being 4, so data written through the wrong window would be noticed.
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 13 + i / 256);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Open(kYelk, "fwsm=0x8042 " + c.Keys);
        EXPECT_EQ(KopLoadFirmware(Handle, image.data(), c.Size), c.Status);
        const emu::EmuTambMngState& mng = *Model().Mng;
        // A load that fails at any step must not count as a started firmware.
        EXPECT_EQ(mng.FirmwareLoads, c.Status == KOP_SUCCESS ? 1u : 0u);
        if (c.Status == KOP_SUCCESS) {
            EXPECT_EQ(mng.FirmwareImage, std::vector<uint8_t>(image.begin(), image.begin() + c.Size));
            EXPECT_EQ(Reg(0x5B54), 0x8042u) << "the new firmware runs";
        }
        CloseModule();
    }
}

TEST_F(TambCapsTest, PondoFirmwareVersionText) {
    Open(kPondo, "eeprom_words=128", KOP_TAMB_INIT_EEPROM);
    auto& nvm = Model().Adapter().NvmWords;
    // The version is found through two pointers: word 0x51 gives 0x60, the word after that, 0x61,
    // gives 0x68, and the version words lie 5 to 7 words further on. Their bytes are printed in
    // decimal, so 0x1203 and 0x0017 become 18-3-23.
    nvm[0x51] = 0x60;
    nvm[0x61] = 0x68;
    nvm[0x68 + 5] = 0x1203;
    nvm[0x68 + 6] = 0x0017;
    nvm[0x68 + 7] = 0x0102;
    char text[30] = {};
    EXPECT_EQ(KopGetFirmwareVersion(Handle, text), KOP_SUCCESS);
    EXPECT_STREQ(text, "DATE:18-3-23 REV:1.2");
    // A pointer past the EEPROM: the read's failure is answered.
    nvm[0x51] = 0x7FF0;
    std::strcpy(text, "old");
    // The text is built only after the reads succeed, so the old content stays.
    EXPECT_NE(KopGetFirmwareVersion(Handle, text), KOP_SUCCESS);
    EXPECT_STREQ(text, "old");
}

// Each read's failure is answered and the text kept.
TEST_F(TambCapsTest, YelkFirmwareVersionPassesReadFailuresOn) {
    // The EEPROM pointer reads, but the port was opened without its flash.
    Open(kYelk, "", KOP_TAMB_INIT_EEPROM);
    Model().Adapter().NvmWords[0x10] = 0x8001;
    uint16_t word = 0;
    // Reads the address the version call will use: 0x8001 means one 4 KB unit, 0x1000, plus 0x290.
    // The failure seen here is the status the call must pass on unchanged.
    const uint32_t flash_status = KopReadFlash16(Handle, 0x1290, &word);
    ASSERT_NE(flash_status, KOP_SUCCESS);
    char text[30] = "old";
    EXPECT_EQ(KopGetFirmwareVersion(Handle, text), flash_status);
    EXPECT_STREQ(text, "old");
    CloseModule();

    // Without the EEPROM set up the pointer cannot be read.
    Open(kYelk);
    EXPECT_EQ(KopGetFirmwareVersion(Handle, text), KOP_EEPROM_INDEX_BAD_OUT_RANGE);
    EXPECT_STREQ(text, "old");
}

// The version is the word at 0x290 of the firmware module the shadow RAM points at: high byte
// major, low byte minor. Without a flash there is none.
TEST_F(TambCapsTest, YelkFirmwareVersionTextFromTheFirmwareModule) {
    const std::string flash = "eeprom_words=2048 fwsm=0x8000 flash_bytes=0x200000 flash_jedec=0xEF4015 ";
    // MAC ids 70 and 72 find their version in the same place, so both run through the same check.
    for (const uint16_t device : {kYelk, kFrusk}) {
        SCOPED_TRACE(device);
        Open(device, flash, KOP_TAMB_INIT_EEPROM | KOP_TAMB_INIT_FLASH);
        Model().Adapter().NvmWords[0x10] = 0x8010;  // the firmware at 0x10000
        std::vector<uint8_t>& bytes = Model().Yelk->Flash->Flash;
        // The flash word is little-endian: 0x12 then 0x03 read as 0x0312. Major is 3 and minor
        // 0x12, printed in decimal as 18.
        bytes[0x10290] = 0x12;
        bytes[0x10291] = 0x03;
        bytes[0x290] = 0x77;  // where a pointer taken without its unit bit would lead
        char text[30] = {};
        EXPECT_EQ(KopGetFirmwareVersion(Handle, text), KOP_SUCCESS);
        EXPECT_STREQ(text, "REV:3.18");
        CloseModule();
    }
    Open(kYelk, flash + "flashless=1", KOP_TAMB_INIT_EEPROM | KOP_TAMB_INIT_FLASH);
    char text[30] = "old";
    EXPECT_EQ(KopGetFirmwareVersion(Handle, text), KOP_FLASH_DOES_NOT_EXIST);
    EXPECT_STREQ(text, "old");
}

// Only bit 15 decides. 0x7FFF has every lower bit set and is still reported as corrupted, while
// 0x8000 alone is good.
TEST_F(TambCapsTest, YelkFirmwareStatus) {
    const struct {
        const char* Keys;
        uint32_t Corrupted;
    } cases[] = {{"fwsm=0x8000", 0}, {"fwsm=0x7FFF", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        Open(kYelk, c.Keys);
        uint32_t corrupted = 0xFF;
        EXPECT_EQ(KopGetFirmwareStatus(Handle, &corrupted), KOP_SUCCESS);
        EXPECT_EQ(corrupted, c.Corrupted);
        EXPECT_EQ(_KopYelkGetFirmwareStatus(Handle, nullptr), KOP_INVALID_PARAMETER);
        CloseModule();
    }
}

}  // namespace

}  // namespace tambcaps_test
