// Module 4: every public call after a plain open through KopInitializeAdapter, for each kind of open
// a user makes (both ports with transmit and receive, registers only, EEPROM only). The module's 65
// calls answer from the controller; every other slot is empty so its call answers Not Implemented.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/calltable.h"
#include "support/filltable.h"
#include "support/pellmodule.h"

namespace pellcalls_test {

// Runs one table of public calls against adapters opened in four ways and checks each answer
// against the one expected for that way. For each kind the test opens the adapter, compares the
// filled function slots with kOffered, runs the rows of kCalls with the kind as column number, and
// closes. The rows of one pass share a single open adapter, so their order matters: StartAdapter
// stands before the transmit and receive rows, and StopAdapter and ResetAdapter after them.
constexpr uint32_t kNi = kCallNi;
constexpr uint32_t kOk = kCallOk;
constexpr uint32_t kFilled = kCallFilled;

// The values index both kOpenKinds and the expected answers in each row, and kKinds, being last,
// equals their number. A new kind goes before kKinds and needs an entry in kOpenKinds and a
// further answer in every row.
enum Kind { kPort0, kPort1, kRegisters, kEeprom, kKinds };
struct OpenKind {
    uint32_t Port;
    uint32_t Flags;
};
// The first two entries differ only in the port. The last two use port 0 and ask for nothing, or
// for the EEPROM alone, so they leave out transmit, receive and flash access.
constexpr OpenKind kOpenKinds[kKinds] = {{0, kPellOpenFlags}, {1, kPellOpenFlags}, {0, 0}, {0, KOP_INIT_EEPROM}};

// Names are written without the Kop prefix. The test expects no difference between this set and
// the filled slots, so a call that the module gains or loses has to be changed here too.
const std::set<std::string> kOffered = {
    "InitializeAdapter", "ReleaseAdapter", "StartAdapter", "StopAdapter", "ResetAdapter", "InitAdapterFunctions",
    "GetAdapterFamily", "GetRegisterSetAddress", "ReadMacRegister32", "WriteMacRegister32",
    "ReadIndexedMacRegister32", "WriteIndexedMacRegister32", "ReadAdapterMacAddress", "WriteMacAddressToEeprom",
    // EEPROM.
    "GetEepromSize", "ReadEeprom16", "WriteEeprom16", "UpdateEepromChecksum", "CalculateEepromChecksum",
    "WriteEepromImage", "WriteEepromImageToBuffer",
    // Flash.
    "GetFlashSize", "GetFlashChipId", "GetFlashChipIdString", "ReadFlash32", "ReadFlash16", "ReadFlash8",
    "ReadFlashImage", "WriteFlashImage", "EraseFlashImage", "VerifyFlash", "WriteStatusRegister",
    // PHY and link.
    "ReadPhyRegister16", "ReadPhyRegister16Ex", "WritePhyRegister16", "WritePhyRegister16Ex", "GetPhyId",
    "GetPhyAddress", "ResetLink", "GetLinkState", "GetLinkSettings", "GetLinkCapabilities", "HasLinkChanged",
    // Transmit and receive.
    "AllocateTransmitResources", "AllocateReceiveResources", "FreeTransmitResources", "FreeReceiveResources",
    "SetTransmitUnit", "SetReceiveUnit", "GetTxQueueCount", "GetRxQueueCount", "SetCurrentTxQueue",
    "SetCurrentRxQueue", "GetTxResourceAllocationAmount", "GetTransmitDescriptorCountOnQueue",
    "GetReceiveResourceCountOnQueue", "LoadPackets", "TransmitPackets", "TransmitDataOnQueue",
    "TransmitDataOnQueueAndConfirm", "ReceiveDataOnQueue", "GetTransmitResourceCountOnQueue",
    // Statistics.
    "GetAdapterStatistics", "ClearAdapterStatistics", "UpdateTxRxStatistics"};

// The lambdas in kCalls are not members of the fixture, so these using declarations make the
// members they need public.
class PellCallsTest : public PellModuleTest {
public:
    using PellModuleTest::Handle;
    using PellModuleTest::Model;
    using PellModuleTest::State;
};

using Call = CallRow<PellCallsTest, kKinds>;

// A row holds a label, a lambda that makes the calls and returns one status, and four expected
// answers in the order kPort0, kPort1, kRegisters, kEeprom. Where a call returns a value and not a
// status, the lambda compares the value and returns kOk for a match and kNi otherwise.
const Call kCalls[] = {
    {"GetAdapterFamily", [](PellCallsTest& t) { return KopGetAdapterFamily(t.Handle) == 4 ? kOk : kNi; },
     {kOk, kOk, kOk, kOk}},
    {"GetRegisterSetAddress",
     [](PellCallsTest& t) {
         uint64_t physical = 0;
         const bool mapped = KopGetRegisterSetAddress(t.Handle, &physical) != nullptr;
         // Both the mapping and the physical base must be right, and the base depends on the port
         // the handle was opened on, so a port 1 handle that reports port 0's window fails.
         return mapped && physical == (t.State()->Port == 0 ? kPellPort0Base : kPellPort1Base) ? kOk : kNi;
     },
     {kOk, kOk, kOk, kOk}},
    {"WriteMacRegister32 and ReadMacRegister32",
     [](PellCallsTest& t) {
         uint32_t status = KopWriteMacRegister32(t.Handle, 0xF00, 0x13572468);
         uint32_t value = 0;
         // The read runs only after a good write. If either fails, value does not get the pattern
         // and the check below reports it along with the status.
         if (status == kOk) status = KopReadMacRegister32(t.Handle, 0xF00, &value);
         EXPECT_EQ(value, 0x13572468u);
         return status;
     },
     {kOk, kOk, kOk, kOk}},
    {"WriteIndexedMacRegister32 and ReadIndexedMacRegister32",
     [](PellCallsTest& t) {
         // The two ports' registers lie 0x200 apart: port 0 uses 0x2008 and port 1 uses 0x2208, so
         // each handle writes its own register.
         const uint32_t index = 0x2008 + 0x200 * t.State()->Port;
         uint32_t status = KopWriteIndexedMacRegister32(t.Handle, index, 0x77);
         uint32_t value = 0;
         if (status == kOk) status = KopReadIndexedMacRegister32(t.Handle, index, &value);
         EXPECT_EQ(value, 0x77u);
         return status;
     },
     {kOk, kOk, kOk, kOk}},
    {"ReadAdapterMacAddress",
     [](PellCallsTest& t) {
         uint8_t mac[6] = {};
         const uint32_t status = KopReadAdapterMacAddress(t.Handle, mac);
         // The test opens with a MAC ending in 0x10, so port 0 must report 0x10 and port 1 must
         // report 0x11.
         const std::vector<uint8_t> want = {0x7A, 0x4F, 0x5E, 0x01, 0x02, static_cast<uint8_t>(0x10 + t.State()->Port)};
         EXPECT_EQ(std::vector<uint8_t>(mac, mac + 6), want);
         return status;
     },
     {kOk, kOk, kOk, kOk}},
    {"GetEepromSize",
     [](PellCallsTest& t) {
         uint32_t words = 0;
         const uint32_t status = KopGetEepromSize(t.Handle, &words);
         // The size is counted in 16-bit words, so 1024 means 2048 bytes.
         EXPECT_EQ(words, 1024u);
         return status;
     },
     {kOk, kOk, kOk, kOk}},
    {"ReadEeprom16 and WriteEeprom16",
     [](PellCallsTest& t) {
         // Word 0x3F0 is 1008, inside the 1024 words and well away from the section whose words
         // the checksum covers, so the write does not disturb the checksum row below.
         uint32_t status = KopWriteEeprom16(t.Handle, 0x3F0, 0x2468);
         uint16_t value = 0;
         if (status == kOk) status = KopReadEeprom16(t.Handle, 0x3F0, &value);
         EXPECT_EQ(value, 0x2468);
         return status;
     },
     {kOk, kOk, kOk, kOk}},
    {"CalculateEepromChecksum and UpdateEepromChecksum",
     [](PellCallsTest& t) {
         uint16_t checksum = 0;
         const uint32_t status = KopCalculateEepromChecksum(t.Handle, &checksum);
         // The update runs only when the calculation worked, and its status then becomes the row's
         // answer.
         return status != kOk ? status : KopUpdateEepromChecksum(t.Handle);
     },
     {kOk, kOk, kOk, kOk}},
    {"WriteEepromImageToBuffer", [](PellCallsTest& t) { return CallEepromImageToBuffer(t.Handle, 1024); },
     {kFilled, kFilled, kFilled, kFilled}},
    {"GetFlashSize and GetFlashChipId",
     [](PellCallsTest& t) {
         uint32_t size = 0;
         uint16_t id = 0;
         const uint32_t status = KopGetFlashSize(t.Handle, &size);
         return status != kOk ? status : KopGetFlashChipId(t.Handle, &id);
     },
     // The flash is set up by an open with flash access only.
     {kOk, kOk, kFilled, kFilled}},
    {"ReadFlash8 and ReadFlash16 and ReadFlash32",
     [](PellCallsTest& t) {
         uint8_t byte = 0;
         uint16_t half = 0;
         uint32_t word = 0;
         uint32_t status = KopReadFlash8(t.Handle, 0, &byte);
         // Each offset is a multiple of the size read: 0 for a byte, 10 for two bytes and 12 for
         // four. The first failing read decides the row's answer.
         if (status == kOk) status = KopReadFlash16(t.Handle, 10, &half);
         if (status == kOk) status = KopReadFlash32(t.Handle, 12, &word);
         return status;
     },
     {kOk, kOk, kFilled, kFilled}},
    {"GetPhyId and GetPhyAddress",
     [](PellCallsTest& t) {
         uint32_t id = 0;
         const uint32_t status = KopGetPhyId(t.Handle, &id);
         // The address is compared with the one kept in the driver's state, so the check holds for
         // whichever PHY address the open stored.
         EXPECT_EQ(KopGetPhyAddress(t.Handle), t.State()->PhyAddress);
         return status;
     },
     {kFilled, kFilled, kFilled, kOk}},
    {"ReadPhyRegister16Ex and WritePhyRegister16Ex", [](PellCallsTest& t) { return CallPhyRegisterEx(t.Handle, 1, 0); },
     {kFilled, kFilled, kFilled, kFilled}},
    {"ReadPhyRegister16 and WritePhyRegister16",
     [](PellCallsTest& t) {
         uint16_t value = 0;
         const uint32_t status = KopReadPhyRegister16(t.Handle, 0, &value);
         // The value just read is written back, so the write asks for no new setting.
         return status != kOk ? status : KopWritePhyRegister16(t.Handle, 0, value);
     },
     {kFilled, kFilled, kFilled, kFilled}},
    {"GetLinkSettings",
     [](PellCallsTest& t) {
         KOP_LINK_SETTINGS settings{};
         const uint32_t status = KopGetLinkSettings(t.Handle, &settings);
         EXPECT_EQ(settings.AutoNegEnabled, 1);
         EXPECT_EQ(settings.ForcedSpeedDuplex, 0xFFFFu);
         return status;
     },
     {kOk, kOk, kOk, kOk}},
    {"GetLinkCapabilities and HasLinkChanged",
     [](PellCallsTest& t) {
         uint32_t caps = 0;
         // The answer is ignored because this row only needs the call to return. The row is judged
         // by the capabilities call alone.
         KopHasLinkChanged(t.Handle);
         return KopGetLinkCapabilities(t.Handle, &caps);
     },
     {kOk, kOk, kOk, kOk}},
    // No cable: the PHY reports no link.
    {"GetLinkState",
     [](PellCallsTest& t) {
         KOP_LINK_STATE state{};
         return KopGetLinkState(t.Handle, &state);
     },
     {KOP_ADAPTER_HAS_NO_LINK, KOP_ADAPTER_HAS_NO_LINK, KOP_ADAPTER_HAS_NO_LINK, KOP_ADAPTER_HAS_NO_LINK}},
    {"GetTxQueueCount and GetRxQueueCount",
     [](PellCallsTest& t) { return KopGetTxQueueCount(t.Handle) + KopGetRxQueueCount(t.Handle) == 2 ? kOk : kNi; },
     {kOk, kOk, kOk, kOk}},
    {"SetCurrentTxQueue and SetCurrentRxQueue",
     [](PellCallsTest& t) {
         const uint32_t status = KopSetCurrentTxQueue(t.Handle, 0);
         return status != kOk ? status : KopSetCurrentRxQueue(t.Handle, 0);
     },
     {kFilled, kFilled, kFilled, kFilled}},
    {"StartAdapter",
     [](PellCallsTest& t) {
         const uint32_t status = KopStartAdapter(t.Handle);
         // Queues only with transmit and receive.
         EXPECT_EQ(t.State()->QueuePairs != nullptr, (t.Handle->InitFlags & KOP_INIT_TXRX) != 0);
         return status;
     },
     {kOk, kOk, kOk, kOk}},
    {"GetTxResourceAllocationAmount",
     [](PellCallsTest& t) {
         uint32_t count = 0;
         return KopGetTxResourceAllocationAmount(t.Handle, &count);
     },
     {kFilled, kFilled, kFilled, kFilled}},
    {"GetTransmitResourceCountOnQueue and GetTransmitDescriptorCountOnQueue and GetReceiveResourceCountOnQueue",
     [](PellCallsTest& t) {
         uint32_t count = 0;
         // The three calls share count because only their statuses matter here. The chain stops at
         // the first failure, which becomes the row's answer.
         uint32_t status = KopGetTransmitResourceCountOnQueue(t.Handle, 0, &count);
         if (status == kOk) status = _KopGetTransmitDescriptorCountOnQueue(t.Handle, 0, &count);
         if (status == kOk) status = KopGetReceiveResourceCountOnQueue(t.Handle, 0, &count);
         return status;
     },
     {kOk, kOk, kFilled, kFilled}},
    {"SetTransmitUnit and SetReceiveUnit",
     [](PellCallsTest& t) {
         const uint32_t status = KopSetTransmitUnit(t.Handle, 1);
         // The receive unit is switched only if the transmit unit accepted its change, so one
         // status can stand for both calls.
         return status != kOk ? status : KopSetReceiveUnit(t.Handle, 1);
     },
     {kOk, kOk, kFilled, kFilled}},
    {"TransmitDataOnQueue", [](PellCallsTest& t) { return CallTransmitData(t.Handle, 64); },
     {kOk, kOk, kFilled, kFilled}},
    {"TransmitDataOnQueueAndConfirm", [](PellCallsTest& t) { return CallTransmitDataAndConfirm(t.Handle, 64); },
     {kFilled, kFilled, kFilled, kFilled}},
    {"ReceiveDataOnQueue", [](PellCallsTest& t) { return CallReceiveData(t.Handle); },
     {kFilled, kFilled, kFilled, kFilled}},
    {"LoadPackets and TransmitPackets", [](PellCallsTest& t) { return CallLoadAndTransmitPackets(t.Handle, 64); },
     {kFilled, kFilled, kFilled, kFilled}},
    {"UpdateTxRxStatistics and GetAdapterStatistics and ClearAdapterStatistics",
     [](PellCallsTest& t) { return CallStatistics(t.Handle, 152); },
     {kOk, kOk, kOk, kOk}},
    {"StopAdapter", [](PellCallsTest& t) { return KopStopAdapter(t.Handle); }, {kOk, kOk, kOk, kOk}},
    {"ResetAdapter", [](PellCallsTest& t) { return KopResetAdapter(t.Handle); }, {kOk, kOk, kOk, kOk}},
    {"ResetLink", [](PellCallsTest& t) { return CallResetLink(t.Handle); },
     {kFilled, kFilled, kFilled, kFilled}},
    {"FreeTransmitResources and FreeReceiveResources and their allocation",
     [](PellCallsTest& t) { return CallFreeAndAllocateResources(t.Handle, 32, 32); },
     {kFilled, kFilled, kFilled, kFilled}},
    // Calls of other families.
    {"ReadMacRegister16",
     [](PellCallsTest& t) {
         // The output pointer is valid, so the Not Implemented answer comes from the empty slot
         // and not from a bad argument. The name is missing from kOffered for the same reason.
         uint16_t value = 0;
         return KopReadMacRegister16(t.Handle, 0, &value);
     },
     {kNi, kNi, kNi, kNi}},
    {"GetFirmwareVersion",
     [](PellCallsTest& t) {
         char text[64] = {};
         return KopGetFirmwareVersion(t.Handle, text);
     },
     {kNi, kNi, kNi, kNi}},
    {"ValidateEepromChecksum", [](PellCallsTest& t) { return KopValidateEepromChecksum(t.Handle); },
     {kNi, kNi, kNi, kNi}},
};

TEST_F(PellCallsTest, EveryKindOfOpen_OfferedCallsAnswerFromTheController_OthersAreNotImplemented) {
    for (uint32_t k = 0; k < kKinds; ++k) {
        SCOPED_TRACE(k);
        // The MAC is fixed because the ReadAdapterMacAddress row expects it. A failed open ends
        // the whole test, since the rows would have no usable handle.
        ASSERT_EQ(Open("mac=0x7A4F5E010210", kOpenKinds[k].Port, kOpenKinds[k].Flags), KOP_SUCCESS);
        // The result is a text of differences, so an empty string means that the slots and
        // kOffered agree.
        EXPECT_EQ(FilledSlotDifferences(Handle->Functions, kOffered), "");
        // The fixture itself is handed to the lambdas as t, and k selects the column of expected
        // answers.
        RunCallRows(*this, kCalls, k);
        // Closing here gives the next kind a new open, without the queues and settings the rows
        // left on this one.
        Close();
    }
}

}  // namespace pellcalls_test
