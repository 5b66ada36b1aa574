// Fast Ethernet (module 1): every public call after a plain open through KopInitializeAdapter, for
// each kind of open a user makes (registers only, EEPROM and flash, rings, port I/O). The module's
// 78 calls answer from the controller; every other slot is empty so its call answers Not
// Implemented, among them the three the module leaves out on purpose (queue 0's control structure
// falls back to the plain call, so another queue is asked).
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/calltable.h"
#include "support/filltable.h"
#include "support/korrmodule.h"

namespace korrcalls_test {

// These short names fill the expectation columns of kCalls. Rows carry kFilled where the lambda
// does not tie the outcome to one status, such as HasLinkChanged, which may yield 0 or 1.
constexpr uint32_t kNi = kCallNi;
constexpr uint32_t kOk = kCallOk;
constexpr uint32_t kFilled = kCallFilled;

// The order here is the column order of each expectation list in kCalls, and kKinds must stay last
// because it doubles as the count that sizes kKindFlags and the rows. A new kind goes before it
// and needs a flag entry and one more value in the rows.
enum Kind { kPlain, kFlash, kRings, kPorts, kKinds };
// Indexed by Kind, so the entries must follow the order of the enum. The kRings open asks for the
// EEPROM as well, which is why the checksum rows succeed in that column and not only under kFlash.
constexpr uint32_t kKindFlags[kKinds] = {0, KOP_INIT_FLASH, KOP_INIT_TXRX | KOP_INIT_EEPROM, 0x4};
// The same bit as the kPorts entry of kKindFlags. The register row tests it in InitFlags to tell
// which accessor the open should have installed, so the two values have to change together.
constexpr uint32_t kPortAccess = 0x4;

// FilledSlotDifferences compares these names with the handle's function table, and the tests
// expect an empty string, meaning no difference. Names without a row in kCalls, such as
// EraseFlashImage, are checked through this comparison alone. A name here promises a filled slot,
// not success: GetEepromVersion is listed although its row expects Not Implemented.
const std::set<std::string> kOffered = {
    // Bring-up and registers.
    "InitializeAdapter", "ReleaseAdapter", "ResetAdapter", "SetIoMode", "ToggleAdapterLed", "GetRegisterSetAddress",
    "GetRegisterSetIoAddress", "GetAdapterFamily", "GetPhyAddress", "GetMediaType", "InitAdapterFunctions",
    "EnableFlashWrites", "DisableFlashWrites", "ReadMacRegister32", "ReadMacRegister16", "ReadMacRegister8",
    "WriteMacRegister32", "WriteMacRegister16", "WriteMacRegister8",
    // Command unit and configuration.
    "StartAdapter", "StopAdapter", "SetInterrupts", "GetConfigurationByteMap", "SetConfigurationByteMap",
    // Transmit, receive and statistics.
    "AllocateTransmitResources", "AllocateReceiveResources", "FreeTransmitResources", "FreeReceiveResources",
    "SetTransmitUnit", "SetReceiveUnit", "TransmitDataOnQueue", "TransmitDataOnQueueAndConfirm", "ReceiveDataOnQueue",
    "GetTransmitResourceCountOnQueue", "GetReceiveResourceCountOnQueue", "GetTxControlStructure",
    "GetRxControlStructure", "GetTxResourceAllocationAmount", "GetRxResourceAllocationAmount", "LoadPackets",
    "TransmitPackets", "GetAdapterStatistics", "ClearAdapterStatistics", "UpdateTxRxStatistics", "GetHwStatFailures",
    // Serial EEPROM.
    "GetEepromSize", "ReadEeprom16", "WriteEeprom16", "UpdateEepromChecksum", "CalculateEepromChecksum",
    "EvaluateManageabilityCrcs", "GetAsfEepromSupport", "WriteEepromImage", "GetEepromVersion",
    "ReadAdapterMacAddress", "WriteEepromImageToBuffer",
    // PHY and link.
    "GetPhyId", "ReadPhyRegister16", "WritePhyRegister16", "ResetLink", "GetLinkState", "GetLinkSettings",
    "GetLinkCapabilities", "HasLinkChanged", "GetFlowControlPauseTime", "SetFlowControlPauseTime",
    "ReadPhyRegister16Ex", "WritePhyRegister16Ex",
    // Flash.
    "ReadFlash32", "ReadFlash16", "ReadFlash8", "WriteFlash32", "WriteFlash16", "WriteFlash8", "EraseFlashImage",
    "WriteFlashImage", "VerifyFlash", "WriteStatusRegister"};

// The lambdas in kCalls stand outside the class and take the fixture by reference, so they can
// reach only public members. The using declarations make the handle, the controller model and the
// module's state public for them.
class KorrCallsTest : public KorrModuleTest {
public:
    using KorrModuleTest::Handle;
    using KorrModuleTest::Model;
    using KorrModuleTest::State;
};

using Call = CallRow<KorrCallsTest, kKinds>;

// Each row holds a name, the call to make and the expected result for each Kind. The whole table
// runs against one open handle, so a row can depend on what earlier rows left behind: StartAdapter
// stands before the calls that need a running unit, StopAdapter and ResetAdapter after them, and
// SetIoMode near the end because it swaps the register accessors.
const Call kCalls[] = {
    {"GetAdapterFamily", [](KorrCallsTest& t) { return KopGetAdapterFamily(t.Handle) == 1 ? kOk : kNi; },
     {kOk, kOk, kOk, kOk}},
    {"GetRegisterSetAddress",
     [](KorrCallsTest& t) {
         // The call answers with a pointer and an address instead of a status, so the lambda folds
         // both into kOk or kNi to fit the columns. A correct physical address with a null mapping
         // still counts as a failure.
         uint64_t physical = 0;
         const bool mapped = KopGetRegisterSetAddress(t.Handle, &physical) != nullptr;
         return mapped && physical == kKorrRegisterBase ? kOk : kNi;
     },
     {kOk, kOk, kOk, kOk}},
    {"GetRegisterSetIoAddress",
     [](KorrCallsTest& t) { return KopGetRegisterSetIoAddress(t.Handle) == kKorrIoBase ? kOk : kNi; },
     {kOk, kOk, kOk, kOk}},
    {"GetPhyAddress", [](KorrCallsTest& t) { return KopGetPhyAddress(t.Handle); }, {1, 1, 1, 1}},
    {"GetMediaType", [](KorrCallsTest& t) { return KopGetMediaType(t.Handle); }, {0, 0, 0, 0}},
    {"WriteMacRegister32 and ReadMacRegister8",
     [](KorrCallsTest& t) {
         // Through the window or, with port access, through the ports.
         uint32_t status = KopWriteMacRegister32(t.Handle, KORR_SCB_GENERAL_POINTER, 0x11223344);
         if (status != kOk) return status;
         // Peek looks into the model itself, so this proves that the write arrived without relying
         // on the module's own read path.
         EXPECT_EQ(t.Model().Peek(KORR_SCB_GENERAL_POINTER), 0x11223344u);
         uint8_t byte = 0;
         // The register is little-endian by byte offset: 0x11223344 has 0x44 at offset 0 and its
         // top byte 0x11 at offset 3. Reading offset 3 therefore also proves that the offset is
         // honoured.
         status = KopReadMacRegister8(t.Handle, KORR_SCB_GENERAL_POINTER + 3, &byte);
         EXPECT_EQ(byte, 0x11);
         const bool ports = (t.Handle->InitFlags & kPortAccess) != 0;
         // Comparing two booleans checks both directions. With the port flag the slot must hold
         // the port accessor, and without it the slot must hold something else.
         EXPECT_EQ(t.Handle->Functions.ReadMacRegister8 == &_KopKorrReadMacRegisterIo8, ports);
         return status;
     },
     {kOk, kOk, kOk, kOk}},
    {"WriteMacRegister16 and ReadMacRegister16 and ReadMacRegister32",
     [](KorrCallsTest& t) {
         // Offset 2 is the upper half of the 32-bit register, so the later 32-bit read must show
         // 0xBEEF in bits 16 to 31. The shift drops the lower half, which this write does not
         // touch.
         uint32_t status = KopWriteMacRegister16(t.Handle, KORR_SCB_GENERAL_POINTER + 2, 0xBEEF);
         uint16_t half = 0;
         // The first failure stays in status and the later calls are skipped, so the row returns
         // the status of the step that went wrong.
         if (status == kOk) status = KopReadMacRegister16(t.Handle, KORR_SCB_GENERAL_POINTER + 2, &half);
         EXPECT_EQ(half, 0xBEEF);
         uint32_t word = 0;
         if (status == kOk) status = KopReadMacRegister32(t.Handle, KORR_SCB_GENERAL_POINTER, &word);
         EXPECT_EQ(word >> 16, 0xBEEFu);
         if (status == kOk) status = KopWriteMacRegister8(t.Handle, KORR_SCB_GENERAL_POINTER, 0x5A);
         // The mask limits the check to the byte just written, since the other three still hold
         // earlier values.
         EXPECT_EQ(t.Model().Peek(KORR_SCB_GENERAL_POINTER) & 0xFF, 0x5Au);
         return status;
     },
     {kOk, kOk, kOk, kOk}},
    {"EnableFlashWrites and DisableFlashWrites",
     [](KorrCallsTest& t) {
         uint32_t status = KopEnableFlashWrites(t.Handle);
         // Both low bits are compared, so the states must be exactly 1 after enabling and 2 after
         // disabling. A disable that merely cleared the low bit and left 0 would fail.
         EXPECT_EQ(t.Model().Peek(KORR_FLASH_CONTROL) & 3, 1u);
         if (status == kOk) status = KopDisableFlashWrites(t.Handle);
         EXPECT_EQ(t.Model().Peek(KORR_FLASH_CONTROL) & 3, 2u);
         return status;
     },
     {kOk, kOk, kOk, kOk}},
    {"GetPhyId",
     [](KorrCallsTest& t) {
         uint32_t id = 0;
         const uint32_t status = KopGetPhyId(t.Handle, &id);
         // The full 32-bit identifier is checked here. The PHY register rows below check its
         // halves, the upper one in register 2 and the lower one in register 3.
         EXPECT_EQ(id, KOP_KORR_PHY_STANDARD);
         return status;
     },
     {kOk, kOk, kOk, kOk}},
    {"WritePhyRegister16 and ReadPhyRegister16",
     [](KorrCallsTest& t) {
         uint32_t status = KopWritePhyRegister16(t.Handle, 4, 0x01E1);
         // The write is verified in the model's PHY, and the read that follows goes to register 2
         // instead. Neither check can pass merely because the other direction has a matching
         // mistake.
         EXPECT_EQ(t.Model().Phy->Registers[4], 0x01E1);
         uint16_t value = 0;
         if (status == kOk) status = KopReadPhyRegister16(t.Handle, 2, &value);
         EXPECT_EQ(value, static_cast<uint16_t>(KOP_KORR_PHY_STANDARD >> 16));
         return status;
     },
     {kOk, kOk, kOk, kOk}},
    {"ReadPhyRegister16Ex",
     [](KorrCallsTest& t) {
         uint16_t value = 0;
         const uint32_t status = KopReadPhyRegister16Ex(t.Handle, 0, 3, &value);
         // The columns do not demand success for this row, so the value is compared only when the
         // call reports that it read something.
         if (status == kOk) {
             // The cast keeps the low 16 bits of the identifier, the counterpart of the shift by
             // 16 in the register 2 check.
             EXPECT_EQ(value, static_cast<uint16_t>(KOP_KORR_PHY_STANDARD));
         }
         return status;
     },
     {kFilled, kFilled, kFilled, kFilled}},
    {"WritePhyRegister16Ex", [](KorrCallsTest& t) { return KopWritePhyRegister16Ex(t.Handle, 0, 4, 0x01E1); },
     {kFilled, kFilled, kFilled, kFilled}},
    {"GetLinkCapabilities",
     [](KorrCallsTest& t) {
         uint32_t caps = 0;
         const uint32_t status = KopGetLinkCapabilities(t.Handle, &caps);
         EXPECT_EQ(caps, 0x0Fu);
         return status;
     },
     {kOk, kOk, kOk, kOk}},
    {"GetLinkSettings",
     [](KorrCallsTest& t) {
         KOP_LINK_SETTINGS settings{};
         const uint32_t status = KopGetLinkSettings(t.Handle, &settings);
         // Auto-negotiation only with rings.
         EXPECT_EQ(settings.AutoNegEnabled, (t.Handle->InitFlags & KOP_INIT_TXRX) != 0 ? 1 : 0);
         // The advertised set equals the capability mask of the row above and is the same for each
         // kind of open, unlike the flag checked before it.
         EXPECT_EQ(settings.AutoNegAdvertisedSpeedDuplex, 0x0Fu);
         return status;
     },
     {kOk, kOk, kOk, kOk}},
    {"GetLinkState",
     [](KorrCallsTest& t) {
         KOP_LINK_STATE state{};
         return KopGetLinkState(t.Handle, &state);
     },
     {kOk, kOk, kOk, kOk}},
    {"HasLinkChanged", [](KorrCallsTest& t) { return KopHasLinkChanged(t.Handle) ? 1u : 0u; },
     {kFilled, kFilled, kFilled, kFilled}},
    {"SetFlowControlPauseTime and GetFlowControlPauseTime",
     [](KorrCallsTest& t) {
         uint32_t status = KopSetFlowControlPauseTime(t.Handle, 0x1234);
         uint32_t pause = 0;
         // The value is read back only after an accepted set. It is not compared here, because the
         // columns leave the status open as well.
         if (status == kOk) status = KopGetFlowControlPauseTime(t.Handle, &pause);
         return status;
     },
     {kFilled, kFilled, kFilled, kFilled}},
    {"GetEepromSize",
     [](KorrCallsTest& t) {
         uint32_t words = 0;
         const uint32_t status = KopGetEepromSize(t.Handle, &words);
         // The size counts 16-bit words, so valid indexes run from 0 to 63. Index 63 holds the
         // checksum and 64 is the first index refused in the rows below.
         EXPECT_EQ(words, 64u);
         return status;
     },
     {kOk, kOk, kOk, kOk}},
    {"ReadEeprom16",
     [](KorrCallsTest& t) {
         uint16_t value = 0;
         // Addressed with the width of the EEPROM's size, measured at open or now.
         const uint32_t status = KopReadEeprom16(t.Handle, 1, &value);
         EXPECT_EQ(value, t.Model().EepromWords[1]);
         // One past the last word must be refused. The result is checked on its own, and the row
         // still returns the status of the valid read.
         EXPECT_EQ(KopReadEeprom16(t.Handle, 64, &value), KOP_EEPROM_INDEX_BAD_OUT_RANGE);
         return status;
     },
     {kOk, kOk, kOk, kOk}},
    {"ReadAdapterMacAddress",
     [](KorrCallsTest& t) {
         uint8_t mac[6] = {};
         const uint32_t status = KopReadAdapterMacAddress(t.Handle, mac);
         // Each EEPROM word carries two address bytes, the lower one first: a word of 0x1B00 gives
         // mac[0] = 0x00 and mac[1] = 0x1B. The first and last words are compared, which would
         // show swapped bytes or a wrong starting word.
         EXPECT_EQ(mac[0] | mac[1] << 8, t.Model().EepromWords[0]);
         EXPECT_EQ(mac[4] | mac[5] << 8, t.Model().EepromWords[2]);
         return status;
     },
     {kOk, kOk, kOk, kOk}},
    // The checksum calls need the size measured at open (EEPROM or flash access).
    {"CalculateEepromChecksum",
     [](KorrCallsTest& t) {
         uint16_t checksum = 0;
         const uint32_t status = KopCalculateEepromChecksum(t.Handle, &checksum);
         if (status == kOk) {
             // The computed value must equal the stored last word, so the image has to be
             // unchanged at this point. This row therefore has to stay ahead of WriteEeprom16,
             // which alters a word without adjusting the checksum.
             EXPECT_EQ(checksum, t.Model().EepromWords[63]);
         }
         return status;
     },
     {KOP_EEPROM_INDEX_BAD_OUT_RANGE, kOk, kOk, KOP_EEPROM_INDEX_BAD_OUT_RANGE}},
    {"WriteEeprom16",
     [](KorrCallsTest& t) {
         // Changing word 0x20 also puts the checksum out of step, and the next row depends on
         // that. Without it, an update refused under kPlain or kPorts would leave a valid sum
         // behind and fail the comparison there.
         const uint32_t status = KopWriteEeprom16(t.Handle, 0x20, 0x4321);
         EXPECT_EQ(t.Model().EepromWords[0x20], 0x4321);
         EXPECT_EQ(KopWriteEeprom16(t.Handle, 64, 1), KOP_EEPROM_INDEX_BAD_OUT_RANGE);
         return status;
     },
     {kOk, kOk, kOk, kOk}},
    {"UpdateEepromChecksum",
     [](KorrCallsTest& t) {
         const uint32_t status = KopUpdateEepromChecksum(t.Handle);
         uint16_t sum = 0;
         // All 64 words, the checksum included, are added modulo 65536. The cast is needed because
         // the addition is done in int. If the other 63 words gave 0xBABB, the last would have to
         // be 0xFFFF, as 0xBABB + 0xFFFF = 0x1BABA, which is cut to 0xBABA.
         for (uint16_t word : t.Model().EepromWords) sum = static_cast<uint16_t>(sum + word);
         // This works both ways: a successful update must leave the sum at 0xBABA, and a refused
         // one must not have repaired it.
         EXPECT_EQ(sum == 0xBABA, status == kOk);
         return status;
     },
     {KOP_EEPROM_INDEX_BAD_OUT_RANGE, kOk, kOk, KOP_EEPROM_INDEX_BAD_OUT_RANGE}},
    // The family itself answers Not Implemented, but a null output is refused first.
    {"GetEepromVersion",
     [](KorrCallsTest& t) {
         char text[64] = {};
         // Goes straight through the table, so the answer comes from the module's own function and
         // not from the public wrapper. It also requires a filled slot, since calling through an
         // empty one would crash.
         EXPECT_EQ(t.Handle->Functions.GetEepromVersion(t.Handle, nullptr), KOP_INVALID_PARAMETER);
         return KopGetEepromVersion(t.Handle, text);
     },
     {kNi, kNi, kNi, kNi}},
    {"GetAsfEepromSupport", [](KorrCallsTest& t) { return KopGetAsfEepromSupport(t.Handle); }, {0, 0, 0, 0}},
    {"EvaluateManageabilityCrcs",
     [](KorrCallsTest& t) {
         // The buffer has as many words as the EEPROM, and the count passed must not exceed it.
         // The public call is named differently from the slot, whose name the row and kOffered
         // use.
         std::vector<uint16_t> image(64, 0);
         return KopVerifyManageabilityCrcs(t.Handle, image.data(), 64);
     },
     {kFilled, kFilled, kFilled, kFilled}},
    {"WriteEepromImageToBuffer", [](KorrCallsTest& t) { return CallEepromImageToBuffer(t.Handle, 64); },
     {kFilled, kFilled, kFilled, kFilled}},
    {"ReadFlash8",
     [](KorrCallsTest& t) {
         uint8_t value = 0;
         return KopReadFlash8(t.Handle, 0, &value);
     },
     // Only an open with flash access maps the flash.
     {kFilled, kOk, kFilled, kFilled}},
    {"ReadFlash16 and ReadFlash32",
     [](KorrCallsTest& t) {
         uint16_t half = 0;
         uint32_t word = 0;
         // Offsets 2 and 4 are natural boundaries for 16-bit and 32-bit reads, so alignment plays
         // no part in the outcome.
         const uint32_t status = KopReadFlash16(t.Handle, 2, &half);
         return status != kOk ? status : KopReadFlash32(t.Handle, 4, &word);
     },
     {kFilled, kOk, kFilled, kFilled}},
    {"GetTxResourceAllocationAmount and GetRxResourceAllocationAmount",
     [](KorrCallsTest& t) {
         uint32_t tx = 0;
         uint32_t rx = 0;
         uint32_t status = KopGetTxResourceAllocationAmount(t.Handle, &tx);
         if (status == kOk) status = KopGetRxResourceAllocationAmount(t.Handle, &rx);
         return status;
     },
     {kFilled, kFilled, kFilled, kFilled}},
    {"GetTransmitResourceCountOnQueue",
     [](KorrCallsTest& t) {
         uint32_t count = 0;
         const uint32_t status = KopGetTransmitResourceCountOnQueue(t.Handle, 0, &count);
         // A positive count is demanded only where a command ring exists. An open without rings
         // may answer with success and zero without failing the row.
         if (status == kOk && t.State()->CommandRing != nullptr) {
             EXPECT_GT(count, 0u);
         }
         return status;
     },
     {kFilled, kFilled, kOk, kFilled}},
    {"GetReceiveResourceCountOnQueue",
     [](KorrCallsTest& t) {
         uint32_t count = 0;
         return KopGetReceiveResourceCountOnQueue(t.Handle, 0, &count);
     },
     {kFilled, kFilled, kOk, kFilled}},
    {"GetTxControlStructure and GetRxControlStructure",
     [](KorrCallsTest& t) {
         // One buffer serves both calls, so the second may overwrite what the first stored. The
         // contents are not compared.
         uint8_t record[256] = {};
         const uint32_t status = KopGetTxControlStructure(t.Handle, record);
         return status != kOk ? status : KopGetRxControlStructure(t.Handle, record);
     },
     {kFilled, kFilled, kFilled, kFilled}},
    {"StartAdapter", [](KorrCallsTest& t) { return KopStartAdapter(t.Handle); }, {kFilled, kFilled, kOk, kFilled}},
    {"SetInterrupts", [](KorrCallsTest& t) { return KopSetInterrupts(t.Handle, 0); }, {kFilled, kFilled, kOk, kFilled}},
    {"GetConfigurationByteMap and SetConfigurationByteMap",
     [](KorrCallsTest& t) {
         uint8_t map[32] = {};
         // The length goes in as the buffer's size and is passed on to the set call by pointer, so
         // it must be initialised before the first call.
         uint32_t length = sizeof(map);
         const uint32_t status = KopGetConfigurationByteMap(t.Handle, map, &length);
         // Writes back the bytes just read, so the configuration stays as it was for the rows that
         // follow.
         return status != kOk ? status : KopSetConfigurationByteMap(t.Handle, map, &length);
     },
     {kFilled, kFilled, kOk, kFilled}},
    {"SetReceiveUnit and SetTransmitUnit",
     [](KorrCallsTest& t) {
         // The receive unit is switched first, and the transmit unit only if that succeeded, so
         // the returned status belongs to the first step that failed.
         const uint32_t status = KopSetReceiveUnit(t.Handle, 1);
         return status != kOk ? status : KopSetTransmitUnit(t.Handle, 1);
     },
     {kFilled, kFilled, kOk, kFilled}},
    {"TransmitDataOnQueue", [](KorrCallsTest& t) { return CallTransmitData(t.Handle, 60); },
     {kFilled, kFilled, kOk, kFilled}},
    {"TransmitDataOnQueueAndConfirm", [](KorrCallsTest& t) { return CallTransmitDataAndConfirm(t.Handle, 60); },
     {kFilled, kFilled, kFilled, kFilled}},
    {"ReceiveDataOnQueue", [](KorrCallsTest& t) { return CallReceiveData(t.Handle); },
     {kFilled, kFilled, kFilled, kFilled}},
    {"LoadPackets and TransmitPackets", [](KorrCallsTest& t) { return CallLoadAndTransmitPackets(t.Handle, 60); },
     {kFilled, kFilled, kFilled, kFilled}},
    {"UpdateTxRxStatistics and GetAdapterStatistics and ClearAdapterStatistics",
     [](KorrCallsTest& t) { return CallStatistics(t.Handle, 184); },
     {kFilled, kFilled, kOk, kFilled}},
    {"GetHwStatFailures", [](KorrCallsTest& t) { return static_cast<uint32_t>(KopGetHwStatFailures(t.Handle)); },
     {kFilled, kFilled, kFilled, kFilled}},
    {"ToggleAdapterLed",
     [](KorrCallsTest& t) {
         const uint32_t status = KopToggleAdapterLed(t.Handle, 1);
         // Looks at the model's PHY register directly. With an argument of 1 the register must
         // hold exactly 4, under each kind of open.
         EXPECT_EQ(t.Model().Phy->Registers[27], 4);
         return status;
     },
     {kOk, kOk, kOk, kOk}},
    {"ResetLink", [](KorrCallsTest& t) { return CallResetLink(t.Handle); },
     {kFilled, kFilled, kOk, kFilled}},
    {"StopAdapter", [](KorrCallsTest& t) { return KopStopAdapter(t.Handle); }, {kFilled, kFilled, kOk, kFilled}},
    // A started adapter is reset in hardware all the same.
    {"ResetAdapter",
     [](KorrCallsTest& t) {
         // The counter may already include resets from the open, so only the difference counts.
         // Exactly one more is required for each kind, even where the columns do not pin the
         // status itself.
         const uint32_t resets = t.Model().SoftwareResets;
         const uint32_t status = KopResetAdapter(t.Handle);
         EXPECT_EQ(t.Model().SoftwareResets, resets + 1);
         return status;
     },
     {kFilled, kFilled, kOk, kFilled}},
    {"FreeTransmitResources and FreeReceiveResources and their allocation",
     [](KorrCallsTest& t) { return CallFreeAndAllocateResources(t.Handle, 8, 16); },
     {kFilled, kFilled, kOk, kFilled}},
    {"SetIoMode",
     [](KorrCallsTest& t) {
         const uint32_t status = KopSetIoMode(t.Handle, 1, 0);
         // The switch must install the port accessors however the adapter was opened. If this row
         // ran before the first register row, the accessor comparison there would fail for the
         // opens without port access.
         EXPECT_EQ(t.Handle->Functions.WriteMacRegister16, &_KopKorrWriteMacRegisterIo16);
         // Changing the mode may replace functions, but it must not empty a slot or fill an
         // additional one, so the same set of names is expected as right after the open.
         EXPECT_EQ(FilledSlotDifferences(t.Handle->Functions, kOffered), "");
         return status;
     },
     {kOk, kOk, kOk, kOk}},
    // Left out on purpose.
    {"GetFirmwareVersion",
     [](KorrCallsTest& t) {
         // A real buffer is passed, so the expected Not Implemented cannot be mistaken for the
         // refusal of a null output. The same holds for the records in the two rows below.
         char text[64] = {};
         return KopGetFirmwareVersion(t.Handle, text);
     },
     {kNi, kNi, kNi, kNi}},
    {"GetTxControlStructureForQueue",
     [](KorrCallsTest& t) {
         uint8_t record[256] = {};
         return KopGetTxControlStructureForQueue(t.Handle, 1, record);
     },
     {kNi, kNi, kNi, kNi}},
    {"GetRxControlStructureForQueue",
     [](KorrCallsTest& t) {
         uint8_t record[256] = {};
         return KopGetRxControlStructureForQueue(t.Handle, 1, record);
     },
     {kNi, kNi, kNi, kNi}},
};

// Each kind gets its own open, a check of the function table before any call is made, and then the
// whole of kCalls with k choosing the column. The trace prints k on a failure, so 2 means kRings.
// The open is asserted because everything after it uses the handle, and Close ends the round
// before the next board is opened.
TEST_F(KorrCallsTest, EveryKindOfOpen_OfferedCallsAnswerFromTheController_OthersAreNotImplemented) {
    for (uint32_t k = 0; k < kKinds; ++k) {
        SCOPED_TRACE(k);
        ASSERT_EQ(Open(KorrBoard{}, kKindFlags[k]), KOP_SUCCESS);
        EXPECT_EQ(FilledSlotDifferences(Handle->Functions, kOffered), "");
        RunCallRows(*this, kCalls, k);
        Close();
    }
}

}  // namespace korrcalls_test
