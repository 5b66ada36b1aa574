// The first 10G family (module 2): every public call after a plain open through
// KopInitializeAdapter, for each kind of open a user makes (transmit and receive, flash and EEPROM,
// registers only, port I/O). The module's 78 calls answer from the controller; every other slot is
// empty so its call answers Not Implemented, among them the ten the module leaves out on purpose.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/calltable.h"
#include "support/filltable.h"
#include "support/veskmodule.h"

namespace veskcalls_test {

// Short names so that a row's four expected answers fit on one line. A row may also hold a plain
// value instead: GetMediaType expects its own return value 1, and the flash row expects
// KOP_FLASH_DOES_NOT_EXIST.
constexpr uint32_t kNi = kCallNi;
constexpr uint32_t kOk = kCallOk;
constexpr uint32_t kFilled = kCallFilled;

// The order is a contract: a Kind indexes kKindFlags and also the four expected answers at the end
// of each row in kCalls. A new kind goes before kKinds, which serves as the count, and then needs
// its flags and a further answer in each row.
enum Kind { kTxRx, kFlash, kPlain, kPorts, kKinds };
// The flags that Open receives for each kind. kPlain passes 0, and the bare 0x4 is the port-access
// bit that the register row tests again in InitFlags.
constexpr uint32_t kKindFlags[kKinds] = {KOP_INIT_TXRX, KOP_INIT_FLASH | KOP_INIT_EEPROM, 0, 0x4};

// Slot names without the Kop prefix, compared with the filled slots of the opened handle.
// FilledSlotDifferences must return an empty string, so a slot filled or emptied in the module
// needs the same change here. As a set it ignores order, and a name entered twice counts once.
const std::set<std::string> kOffered = {
    "InitializeAdapter", "ReleaseAdapter", "StartAdapter", "StopAdapter", "ResetAdapter", "SetIoMode",
    "ToggleAdapterLed", "GetRegisterSetAddress", "ReadMacRegister32", "WriteMacRegister32", "GetRegisterSetIoAddress",
    "GetPhyAddress", "GetPhyId", "ReadPhyRegister16", "ReadPhyRegister16Ex", "WritePhyRegister16",
    "WritePhyRegister16Ex", "AllocateTransmitResources", "AllocateReceiveResources", "FreeTransmitResources",
    "FreeReceiveResources", "SetTransmitUnit", "SetReceiveUnit", "SetInterrupts", "TransmitDataOnQueue",
    "TransmitDataOnQueueAndConfirm", "TransmitDescriptorOnQueue", "ReceiveDataOnQueue",
    "ReceiveDataAndDescriptorOnQueue", "GetTransmitResourceCountOnQueue", "GetReceiveResourceCountOnQueue",
    "TransmitDataAndDescriptorOnQueue", "ResetLink", "GetLinkState", "GetLinkSettings", "GetFlowControlPauseTime",
    "SetFlowControlPauseTime", "GetLinkCapabilities", "HasLinkChanged", "ReadAdapterMacAddress", "GetEepromSize",
    "ReadEeprom16", "WriteEeprom16", "UpdateEepromChecksum", "CalculateEepromChecksum", "WriteEepromImage",
    "WriteEepromImageToBuffer", "GetFlashAddress", "ReadFlash32", "ReadFlash16", "ReadFlash8", "EnableFlashWrites",
    "DisableFlashWrites", "WriteFlash32", "WriteFlash16", "WriteFlash8", "EraseFlashImage", "WriteFlashImage",
    "VerifyFlash", "WriteStatusRegister", "GetAdapterStatistics", "ClearAdapterStatistics", "UpdateTxRxStatistics",
    "GetHwStatFailures", "GetMediaType", "GetRxControlStructure", "GetTxControlStructure",
    "GetTxResourceAllocationAmount", "GetRxResourceAllocationAmount", "LoadPackets", "TransmitPackets",
    "InitAdapterFunctions", "SetPhyDevice", "GetFifoSize", "ReadFifo32", "GetFifoRange", "GetAdapterFamily",
    "SetStoreBadPacket"};

// The row lambdas are not members of the fixture, so the using declarations make these three names
// public for them. A lambda that needs another member which is not public in the base needs a
// further line here.
class VeskCallsTest : public VeskModuleTest {
public:
    using VeskModuleTest::Handle;
    using VeskModuleTest::Model;
    using VeskModuleTest::State;
};

using Call = CallRow<VeskCallsTest, kKinds>;

// The test opens the adapter once for each kind and hands over the whole table, so rows share one
// handle and inherit what earlier rows left behind. This is why StartAdapter stands before the
// transmit and receive rows, StopAdapter and the resets after them, and SetIoMode, which swaps
// register access functions, near the end. A row chains its calls and returns the first status
// that is not a success.
const Call kCalls[] = {
    {"GetAdapterFamily", [](VeskCallsTest& t) { return KopGetAdapterFamily(t.Handle) == 2 ? kOk : kNi; },
     {kOk, kOk, kOk, kOk}},
    {"GetMediaType", [](VeskCallsTest& t) { return KopGetMediaType(t.Handle); }, {1, 1, 1, 1}},
    {"GetRegisterSetAddress and GetRegisterSetIoAddress",
     [](VeskCallsTest& t) {
         // Neither call returns a status, so the row makes one: kOk needs a non-null window, the
         // expected physical base and the expected port base together, and a miss in one of them
         // gives kNi.
         uint64_t physical = 0;
         const bool mapped = KopGetRegisterSetAddress(t.Handle, &physical) != nullptr;
         return mapped && physical == kVeskRegisterBase && KopGetRegisterSetIoAddress(t.Handle) == kVeskIoBase ? kOk
                                                                                                              : kNi;
     },
     {kOk, kOk, kOk, kOk}},
    {"WriteMacRegister32 and ReadMacRegister32",
     [](VeskCallsTest& t) {
         // Through the window or, with port access, through the ports.
         uint32_t status = KopWriteMacRegister32(t.Handle, 0x1FFFC, 0x2468ACE0);
         // Peek looks into the model directly instead of going through the driver, so a write that
         // reports success without reaching the register is caught here.
         EXPECT_EQ(t.Model().Peek(0x1FFFC), 0x2468ACE0u);
         uint32_t value = 0;
         if (status == kOk) status = KopReadMacRegister32(t.Handle, 0x1FFFC, &value);
         EXPECT_EQ(value, 0x2468ACE0u);
         // Comparing two truth values checks both directions: the port version must be in the slot
         // when bit 0x4 is set, and must not be there when it is clear.
         EXPECT_EQ(t.Handle->Functions.ReadMacRegister32 == &_KopVeskReadMacRegisterIo32,
                   (t.Handle->InitFlags & 0x4) != 0);
         return status;
     },
     {kOk, kOk, kOk, kOk}},
    {"EnableFlashWrites and DisableFlashWrites",
     [](VeskCallsTest& t) {
         // The disable call runs only after a successful enable, so a failed enable is the status
         // the row reports and is not hidden by the second call.
         uint32_t status = KopEnableFlashWrites(t.Handle);
         if (status == kOk) status = KopDisableFlashWrites(t.Handle);
         return status;
     },
     {kOk, kOk, kOk, kOk}},
    {"ToggleAdapterLed",
     [](VeskCallsTest& t) {
         // Argument 0 must set bit 0x40000 of register 0 and argument 1 must clear it. Checking
         // after each call shows that both directions reach the controller.
         uint32_t status = KopToggleAdapterLed(t.Handle, 0);
         EXPECT_NE(t.Model().Peek(0) & 0x40000, 0u);
         if (status == kOk) status = KopToggleAdapterLed(t.Handle, 1);
         EXPECT_EQ(t.Model().Peek(0) & 0x40000, 0u);
         return status;
     },
     {kOk, kOk, kOk, kOk}},
    {"SetStoreBadPacket",
     [](VeskCallsTest& t) {
         // No status is taken from this call, so the answer is derived from its effect: bit 0x4 of
         // register 0x100 must be set afterwards.
         KopSetStoreBadPacket(t.Handle, 1);
         return (t.Model().Peek(0x100) & 0x4) != 0 ? kOk : kNi;
     },
     {kOk, kOk, kOk, kOk}},
    {"SetPhyDevice and GetPhyAddress and GetPhyId",
     [](VeskCallsTest& t) {
         // Device 3 is accepted and must come back as the PHY address. The ID starts at 99, so the
         // expected 0 can only come from the call having written it.
         uint32_t status = KopSetPhyDevice(t.Handle, 3);
         EXPECT_EQ(KopGetPhyAddress(t.Handle), 3u);
         uint32_t id = 99;
         if (status == kOk) status = KopGetPhyId(t.Handle, &id);
         EXPECT_EQ(id, 0u);
         // Device 2 is refused. This check has its own expectation because the row returns the
         // status of the accepted calls.
         EXPECT_EQ(KopSetPhyDevice(t.Handle, 2), KOP_INVALID_PARAMETER);
         return status;
     },
     {kOk, kOk, kOk, kOk}},
    {"ReadPhyRegister16 and WritePhyRegister16",
     [](VeskCallsTest& t) {
         // The write puts back the value just read, so the register keeps its contents for later
         // rows. If the read fails, its status is returned and nothing is written.
         uint16_t value = 0;
         const uint32_t status = KopReadPhyRegister16(t.Handle, 0, &value);
         return status != kOk ? status : KopWritePhyRegister16(t.Handle, 0, value);
     },
     {kFilled, kFilled, kFilled, kFilled}},
    {"ReadPhyRegister16Ex and WritePhyRegister16Ex", [](VeskCallsTest& t) { return CallPhyRegisterEx(t.Handle, 1, 0); },
     {kFilled, kFilled, kFilled, kFilled}},
    {"GetLinkCapabilities",
     [](VeskCallsTest& t) {
         uint32_t caps = 0;
         const uint32_t status = KopGetLinkCapabilities(t.Handle, &caps);
         EXPECT_EQ(caps, 0x80u);
         return status;
     },
     {kOk, kOk, kOk, kOk}},
    {"GetLinkSettings",
     [](VeskCallsTest& t) {
         KOP_LINK_SETTINGS settings{};
         const uint32_t status = KopGetLinkSettings(t.Handle, &settings);
         // The same 0x80 that GetLinkCapabilities reports: the settings advertise the module's one
         // capability value.
         EXPECT_EQ(settings.AutoNegAdvertisedSpeedDuplex, 0x80u);
         EXPECT_EQ(settings.AutoNegEnabled, 1);
         return status;
     },
     {kOk, kOk, kOk, kOk}},
    {"GetLinkState and HasLinkChanged",
     [](VeskCallsTest& t) {
         KOP_LINK_STATE state{};
         const uint32_t status = KopGetLinkState(t.Handle, &state);
         // The boolean result is dropped because it says whether the link changed, not whether the
         // call worked. The row's answer is the status of GetLinkState alone.
         KopHasLinkChanged(t.Handle);
         return status;
     },
     {kFilled, kFilled, kFilled, kFilled}},
    {"SetFlowControlPauseTime and GetFlowControlPauseTime",
     [](VeskCallsTest& t) {
         uint32_t pause = 0;
         // The getter runs only once the setter has succeeded, and the value read back is not
         // compared here. The flow-control test in vesklink_test checks the values.
         const uint32_t status = KopSetFlowControlPauseTime(t.Handle, 0x100);
         return status != kOk ? status : KopGetFlowControlPauseTime(t.Handle, &pause);
     },
     {kFilled, kFilled, kFilled, kFilled}},
    {"GetEepromSize",
     [](VeskCallsTest& t) {
         uint32_t words = 0;
         const uint32_t status = KopGetEepromSize(t.Handle, &words);
         EXPECT_EQ(words, 64u);
         return status;
     },
     {kOk, kOk, kOk, kOk}},
    {"ReadEeprom16 and ReadAdapterMacAddress",
     [](VeskCallsTest& t) {
         uint16_t word0 = 0;
         uint32_t status = KopReadEeprom16(t.Handle, 0, &word0);
         uint8_t mac[6] = {};
         if (status == kOk) status = KopReadAdapterMacAddress(t.Handle, mac);
         // An EEPROM word holds two address bytes, the first in its low half. For an address
         // starting 00 11, mac[0] is 0x00 and mac[1] is 0x11, so the expression gives 0x1100,
         // which must equal word 0.
         EXPECT_EQ(mac[0] | mac[1] << 8, word0);
         return status;
     },
     {kOk, kOk, kOk, kOk}},
    {"WriteEeprom16 and CalculateEepromChecksum and UpdateEepromChecksum",
     [](VeskCallsTest& t) {
         // Changing word 0x30 makes the stored checksum stale, so the row must end with the
         // update. Without it the later StartAdapter row would meet a bad checksum, which leaves
         // the units alone, and register 0x600 would not become 5.
         uint32_t status = KopWriteEeprom16(t.Handle, 0x30, 0x1357);
         uint16_t value = 0;
         if (status == kOk) status = KopReadEeprom16(t.Handle, 0x30, &value);
         EXPECT_EQ(value, 0x1357);
         uint16_t checksum = 0;
         // The sum is calculated before the update so that there is an independent value to
         // compare with word 63, the last of the 64 words, where the update stores it.
         if (status == kOk) status = KopCalculateEepromChecksum(t.Handle, &checksum);
         if (status == kOk) status = KopUpdateEepromChecksum(t.Handle);
         uint16_t stored = 0;
         if (status == kOk) status = KopReadEeprom16(t.Handle, 63, &stored);
         EXPECT_EQ(stored, checksum);
         return status;
     },
     {kOk, kOk, kOk, kOk}},
    {"WriteEepromImageToBuffer", [](VeskCallsTest& t) { return CallEepromImageToBuffer(t.Handle, 64); },
     {kFilled, kFilled, kFilled, kFilled}},
    {"GetFlashAddress and ReadFlash8 and ReadFlash16 and ReadFlash32",
     [](VeskCallsTest& t) {
         void* window = nullptr;
         uint64_t physical = 0;
         uint32_t status = KopGetFlashAddress(t.Handle, &window, &physical);
         // On failure this compares physical with itself and passes, so the base address is
         // checked only when the flash is mapped. The three kinds without flash access can then
         // answer with their status and no extra failure.
         EXPECT_EQ(physical, status == kOk ? kVeskFlashBase : physical);
         uint8_t byte = 0;
         uint16_t half = 0;
         uint32_t word = 0;
         // Offsets 0, 2 and 4 keep each read aligned to its own width of 1, 2 or 4 bytes, without
         // overlap. When the flash is not mapped, none of the reads runs.
         if (status == kOk) status = KopReadFlash8(t.Handle, 0, &byte);
         if (status == kOk) status = KopReadFlash16(t.Handle, 2, &half);
         if (status == kOk) status = KopReadFlash32(t.Handle, 4, &word);
         return status;
     },
     // The flash is mapped by an open with flash access only.
     {KOP_FLASH_DOES_NOT_EXIST, kOk, KOP_FLASH_DOES_NOT_EXIST, KOP_FLASH_DOES_NOT_EXIST}},
    {"GetFifoSize and GetFifoRange and ReadFifo32",
     [](VeskCallsTest& t) {
         uint32_t first = 0;
         uint32_t end = 0;
         uint32_t value = 0;
         KopGetFifoSize(t.Handle);
         // The range comes first because ReadFifo32 takes its start as the address to read. The
         // end is fetched but not used.
         const uint32_t status = KopGetFifoRange(t.Handle, 0, &first, &end);
         return status != kOk ? status : KopReadFifo32(t.Handle, first, &value);
     },
     {kFilled, kFilled, kFilled, kFilled}},
    {"StartAdapter",
     [](VeskCallsTest& t) {
         const uint32_t status = KopStartAdapter(t.Handle);
         // Transmit control set only with transmit and receive.
         EXPECT_EQ(t.Model().Peek(0x600) == 5, (t.Handle->InitFlags & KOP_INIT_TXRX) != 0);
         return status;
     },
     {kOk, kOk, kOk, kOk}},
    {"SetInterrupts and SetTransmitUnit and SetReceiveUnit",
     [](VeskCallsTest& t) {
         // Only the transmit and receive kind must answer kOk here. The chain stops at the first
         // failure, so for the other kinds the two unit calls may not be reached.
         uint32_t status = KopSetInterrupts(t.Handle, 0);
         if (status == kOk) status = KopSetTransmitUnit(t.Handle, 1);
         if (status == kOk) status = KopSetReceiveUnit(t.Handle, 1);
         return status;
     },
     {kOk, kFilled, kFilled, kFilled}},
    {"GetTransmitResourceCountOnQueue and GetReceiveResourceCountOnQueue",
     [](VeskCallsTest& t) {
         uint32_t count = 0;
         const uint32_t status = KopGetTransmitResourceCountOnQueue(t.Handle, 0, &count);
         return status != kOk ? status : KopGetReceiveResourceCountOnQueue(t.Handle, 0, &count);
     },
     {kOk, kFilled, kFilled, kFilled}},
    {"GetTxResourceAllocationAmount and GetRxResourceAllocationAmount",
     [](VeskCallsTest& t) {
         uint32_t count = 0;
         const uint32_t status = KopGetTxResourceAllocationAmount(t.Handle, &count);
         return status != kOk ? status : KopGetRxResourceAllocationAmount(t.Handle, &count);
     },
     {kFilled, kFilled, kFilled, kFilled}},
    {"GetTxControlStructure and GetRxControlStructure",
     [](VeskCallsTest& t) {
         // One buffer serves both calls, so the receive record overwrites the transmit record. The
         // contents are not looked at, only the status.
         uint8_t record[512] = {};
         const uint32_t status = KopGetTxControlStructure(t.Handle, record);
         return status != kOk ? status : KopGetRxControlStructure(t.Handle, record);
     },
     {kFilled, kFilled, kFilled, kFilled}},
    {"TransmitDataOnQueue", [](VeskCallsTest& t) { return CallTransmitData(t.Handle, 64); },
     {kOk, kFilled, kFilled, kFilled}},
    {"TransmitDataOnQueueAndConfirm", [](VeskCallsTest& t) { return CallTransmitDataAndConfirm(t.Handle, 64); },
     {kFilled, kFilled, kFilled, kFilled}},
    {"TransmitDescriptorOnQueue",
     [](VeskCallsTest& t) {
         uint8_t descriptor[16] = {};
         return KopTransmitDescriptorOnQueue(t.Handle, 0, descriptor);
     },
     {kFilled, kFilled, kFilled, kFilled}},
    {"TransmitDataAndDescriptorOnQueue",
     [](VeskCallsTest& t) {
         std::vector<uint8_t> frame(64, 0x11);
         uint8_t descriptor[16] = {};
         return KopTransmitDataAndDescriptorOnQueue(t.Handle, 0, frame.data(), 64, nullptr, descriptor);
     },
     {kFilled, kFilled, kFilled, kFilled}},
    {"ReceiveDataOnQueue and ReceiveDataAndDescriptorOnQueue",
     [](VeskCallsTest& t) {
         std::vector<uint8_t> buffer(2048);
         uint32_t size = 2048;
         uint32_t bits = 0;
         uint8_t descriptor[16] = {};
         const uint32_t status = KopReceiveDataOnQueue(t.Handle, 0, buffer.data(), &size, &bits);
         // Only the second call's status is returned, so the first needs its own check. It asks no
         // more than that the slot is not empty, and so accepts a queue without a frame.
         EXPECT_NE(status, kNi);
         // The size is passed by address and the first call may have changed it, so it is set back
         // to the full 2048 bytes of the buffer before the second call.
         size = 2048;
         return KopReceiveDataAndDescriptorOnQueue(t.Handle, 0, buffer.data(), &size, &bits, descriptor);
     },
     {kFilled, kFilled, kFilled, kFilled}},
    {"LoadPackets and TransmitPackets", [](VeskCallsTest& t) { return CallLoadAndTransmitPackets(t.Handle, 64); },
     {kFilled, kFilled, kFilled, kFilled}},
    {"UpdateTxRxStatistics and GetAdapterStatistics and ClearAdapterStatistics",
     [](VeskCallsTest& t) { return CallStatistics(t.Handle, 480); },
     {kFilled, kFilled, kFilled, kFilled}},
    {"GetHwStatFailures", [](VeskCallsTest& t) { return static_cast<uint32_t>(KopGetHwStatFailures(t.Handle)); },
     {kFilled, kFilled, kFilled, kFilled}},
    {"StopAdapter", [](VeskCallsTest& t) { return KopStopAdapter(t.Handle); }, {kOk, kOk, kOk, kOk}},
    {"ResetLink", [](VeskCallsTest& t) { return CallResetLink(t.Handle); },
     {kFilled, kFilled, kFilled, kFilled}},
    {"ResetAdapter", [](VeskCallsTest& t) { return KopResetAdapter(t.Handle); }, {kOk, kOk, kOk, kOk}},
    {"FreeTransmitResources and FreeReceiveResources and their allocation",
     [](VeskCallsTest& t) { return CallFreeAndAllocateResources(t.Handle, 16, 16); },
     {kFilled, kFilled, kFilled, kFilled}},
    {"SetIoMode",
     [](VeskCallsTest& t) {
         const uint32_t status = KopSetIoMode(t.Handle, 1, 0);
         // For each kind, including those opened with the memory window, the write slot must now
         // hold the port version. The next check shows that the switch exchanged functions without
         // filling or emptying a slot.
         EXPECT_EQ(t.Handle->Functions.WriteMacRegister32, &_KopVeskWriteMacRegisterIo32);
         EXPECT_EQ(FilledSlotDifferences(t.Handle->Functions, kOffered), "");
         return status;
     },
     {kOk, kOk, kOk, kOk}},
    // Left out on purpose.
    {"ReadMacRegister16",
     [](VeskCallsTest& t) {
         uint16_t value = 0;
         return KopReadMacRegister16(t.Handle, 0, &value);
     },
     {kNi, kNi, kNi, kNi}},
    {"WriteMacRegister8", [](VeskCallsTest& t) { return KopWriteMacRegister8(t.Handle, 0, 0); }, {kNi, kNi, kNi, kNi}},
    {"GetFlashSize",
     [](VeskCallsTest& t) {
         uint32_t size = 0;
         return KopGetFlashSize(t.Handle, &size);
     },
     {kFilled, kFilled, kFilled, kFilled}},
    {"GetTxControlStructureForQueue",
     [](VeskCallsTest& t) {
         uint8_t record[512] = {};
         return KopGetTxControlStructureForQueue(t.Handle, 1, record);
     },
     {kNi, kNi, kNi, kNi}},
};

TEST_F(VeskCallsTest, EveryKindOfOpen_OfferedCallsAnswerFromTheController_OthersAreNotImplemented) {
    for (uint32_t k = 0; k < kKinds; ++k) {
        SCOPED_TRACE(k);
        // A failed open ends the whole test, because the rows need a valid handle. Failures inside
        // the rows do not stop the later kinds, and the trace adds the number of the kind to their
        // messages.
        ASSERT_EQ(Open("", kKindFlags[k]), KOP_SUCCESS);
        // Checked before a row runs, so this is the table exactly as the open filled it. The
        // SetIoMode row repeats the check after the switch.
        EXPECT_EQ(FilledSlotDifferences(Handle->Functions, kOffered), "");
        RunCallRows(*this, kCalls, k);
        // Each kind needs a fresh open: the rows leave changed registers, a changed EEPROM word
        // and port access behind.
        Close();
    }
}

}  // namespace veskcalls_test
