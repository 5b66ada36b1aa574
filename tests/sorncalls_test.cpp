// Every public call after a plain KopInitializeAdapter on each device the switch family opens (the
// three PF device IDs and the VF): a call the family provides answers from the emulated chip, one
// it leaves out answers Not Implemented.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "support/sornmodule.h"

namespace sorncalls_test {

namespace {

// What a row's call sees: the opened handle, the function's model and the PF's (the VF's queues
// are PF queues from 128 on).
struct Opened {
    // Own and Pf name the same model on a PF, so a row can poke through either. On a VF they
    // differ, and state that belongs to the queues has to go through Pf.
    KOP_ADAPTER_HANDLE Handle;
    emu::EmuSornModel& Own;
    emu::EmuSornModel& Pf;
    bool Vf;
    // Turns the handle's queue number into the PF's. For example, queue 5 of the VF is PF queue
    // 133, whose transmit control word is 0x8006 + 0x40 * 133 = 0xA146.
    uint32_t QueueBase() const { return Vf ? 128 : 0; }
};

constexpr uint32_t kScratch = 0x20C7;       // a plain register of the PF's and the VF's window
constexpr uint32_t kVlanTable = 0x14000;    // 128 words, one bit per VLAN ID
constexpr uint32_t kTxQueueControl = 0x8006;  // + 0x40 per queue; bit 14 enabled
constexpr uint32_t kLinkCode = 0x80;        // the line's Gen2 x4 link
const uint8_t kMac[6] = {0x7A, 0x4E, 0x51, 0xC0, 0xFF, 0x00};

// The library's register calls and the constants above count 32-bit words, while the model's Peek
// and Poke take byte offsets. kScratch, word 0x20C7, is therefore byte 0x831C of the window.
uint32_t Byte(uint32_t word) { return word * 4; }

// One call under test with the status expected from each kind of function. A new row needs both
// statuses, even where they are equal, because the same table runs on PFs and on the VF.
struct Row {
    const char* Name;
    // The lambdas return a value, so they can only use the EXPECT macros; gtest's ASSERT macros
    // need a function returning void. A failed check inside a row therefore still lets the status
    // be returned and compared.
    std::function<uint32_t(const Opened&)> Call;  // the call's status, after the row's own checks
    uint32_t Pf;                                  // its status on a PF
    uint32_t Vf;                                  // and on a VF (no global window: no flash)
};

// Each row runs on its own open and close, so a row sets up whatever registers it needs and must
// not count on what an earlier row left behind.
const Row kRows[] = {
    // The family's own calls.
    {"ReadMacRegister32",
     [](const Opened& o) {
         // The value is planted straight in the model, so the read is checked without relying on
         // the library's own write. The next row does the reverse: it writes through the library
         // and peeks at the model.
         o.Own.Poke(Byte(kScratch), 0x12345678);
         uint32_t value = 0;
         const uint32_t status = KopReadMacRegister32(o.Handle, kScratch, &value);
         EXPECT_EQ(value, 0x12345678u);
         return status;
     },
     KOP_SUCCESS, KOP_SUCCESS},
    {"WriteMacRegister32",
     [](const Opened& o) {
         const uint32_t status = KopWriteMacRegister32(o.Handle, kScratch, 0x0BADF00D);
         EXPECT_EQ(o.Own.Peek(Byte(kScratch)), 0x0BADF00Du);
         return status;
     },
     KOP_SUCCESS, KOP_SUCCESS},
    {"GetRegisterSetAddress",
     [](const Opened& o) {
         uint64_t physical = 0;
         const void* window = KopGetRegisterSetAddress(o.Handle, &physical);
         EXPECT_EQ(physical, o.Vf ? kSornVfRegisterBase : kSornRegisterBase);
         // This call returns a pointer, not a status, so the row makes one up: a null window
         // becomes a failure code that differs from the expected success.
         return window != nullptr ? KOP_SUCCESS : KOP_ADAPTER_INITIALIZATION_FAILED;
     },
     KOP_SUCCESS, KOP_SUCCESS},
    {"MSI-X table through its window",
     [](const Opened& o) {
         EXPECT_EQ(KopGetMsixMemorySize(o.Handle), 0x2000u);
         // The library indexes the table by 32-bit word and the model by byte: index 2 here is
         // offset 8 in the check below, and index 3 is offset 12. One direction is tested with
         // each, so a write cannot hide a broken read.
         EXPECT_EQ(KopWriteMsixMemory32(o.Handle, 2, 0xFEE00000), KOP_SUCCESS);
         EXPECT_EQ(o.Own.ReadRegister(1, 8, 4), 0xFEE00000u);
         o.Own.WriteRegister(1, 12, 4, 0x4021);
         uint32_t value = 0;
         const uint32_t status = KopReadMsixMemory32(o.Handle, 3, &value);
         EXPECT_EQ(value, 0x4021u);
         return status;
     },
     KOP_SUCCESS, KOP_SUCCESS},
    {"GetMsiXCapabilities",
     [](const Opened& o) {
         uint32_t mask = 0, table_offset = 0, capability = 0;
         uint64_t bar = 0;
         uint8_t present = 0;
         const uint32_t status = KopGetMsiXCapabilities(o.Handle, &mask, &bar, &table_offset, &capability, &present);
         EXPECT_EQ(present, 1);
         EXPECT_EQ(capability, 0xB0u);
         EXPECT_EQ(mask, 0xFFFFFFFFu);
         return status;
     },
     KOP_SUCCESS, KOP_SUCCESS},
    {"GetPepNumber",
     [](const Opened& o) {
         // Starts at 0, so the 9 must come from the call; it is the pep=9 key of the test's
         // function line.
         uint8_t pep = 0;
         const uint32_t status = KopGetPepNumber(o.Handle, &pep);
         EXPECT_EQ(pep, 9);
         return status;
     },
     KOP_SUCCESS, KOP_SUCCESS},
    {"GetLinkCapabilities and GetLinkState",
     [](const Opened& o) {
         uint32_t caps = 0;
         EXPECT_EQ(KopGetLinkCapabilities(o.Handle, &caps), KOP_SUCCESS);
         EXPECT_EQ(caps, kLinkCode);
         KOP_LINK_STATE state{};
         const uint32_t status = KopGetLinkState(o.Handle, &state);
         EXPECT_EQ(state.LinkSpeedDuplex, kLinkCode);
         EXPECT_EQ(state.LinkEstablished, 1);
         return status;
     },
     KOP_SUCCESS, KOP_SUCCESS},
    {"IsVlanIdEnabled and SetupVlanFiltering",
     [](const Opened& o) {
         // The ID picks word 100 / 32 = 3 and bit 100 % 32 = 4. ID 101 is bit 5 of the same word,
         // which stays clear, so the pair of checks catches a lookup that tests the whole word.
         o.Own.Poke(Byte(kVlanTable + 3), 1u << 4);  // VLAN 100 only
         EXPECT_TRUE(KopIsVlanIdEnabled(o.Handle, 100));
         EXPECT_FALSE(KopIsVlanIdEnabled(o.Handle, 101));
         const uint32_t status = KopSetupVlanFiltering(o.Handle, 1);
         // Word 0 holds IDs 0 to 31 and word 1 holds 32 to 63, so after the setup the first 32 IDs
         // are on and the next 32 are off. The other words are not checked.
         EXPECT_EQ(o.Own.Peek(Byte(kVlanTable)), 0xFFFFFFFFu);
         EXPECT_EQ(o.Own.Peek(Byte(kVlanTable + 1)), 0u);
         return status;
     },
     KOP_SUCCESS, KOP_SUCCESS},
    {"ReadAdapterMacAddress",
     [](const Opened& o) {
         // A VF's address is what the PF left in its first transmit queue's address words.
         if (o.Vf) {
             // With queue base 128 these are words 0xA000 and 0xA001 of the PF. The first carries
             // MAC bytes 3 to 5 (C0 FF 00) in its upper three bytes, the second bytes 0 to 2 (7A
             // 4E 51) in its lower three; together they must give kMac. A PF needs no such step,
             // as its address comes from the mac key.
             o.Pf.Poke(Byte(0x8000 + 0x40 * o.QueueBase()), 0xC0FF0000);
             o.Pf.Poke(Byte(0x8001 + 0x40 * o.QueueBase()), 0xFF7A4E51);
         }
         uint8_t mac[6] = {};
         const uint32_t status = KopReadAdapterMacAddress(o.Handle, mac);
         EXPECT_EQ(std::memcmp(mac, kMac, 6), 0);
         return status;
     },
     KOP_SUCCESS, KOP_SUCCESS},
    {"IsQueueEnabled",
     [](const Opened& o) {
         // Only queue 5 is enabled, through the PF's registers even for a VF. Queue 6 is asked
         // about as well, so an answer that ignored the queue number would fail one of the two
         // checks.
         o.Pf.Poke(Byte(kTxQueueControl + 0x40 * (o.QueueBase() + 5)), 1u << 14);
         EXPECT_FALSE(KopIsQueueEnabled(o.Handle, 6, 1));
         return KopIsQueueEnabled(o.Handle, 5, 1) ? KOP_SUCCESS : KOP_ADAPTER_INITIALIZATION_FAILED;
     },
     KOP_SUCCESS, KOP_SUCCESS},
    {"StopAdapter, StartAdapter and ResetAdapter",
     [](const Opened& o) {
         // Stop, start and reset run in this order so that the reset meets an adapter that is
         // running again, not a stopped one.
         EXPECT_EQ(KopStopAdapter(o.Handle), KOP_SUCCESS);
         EXPECT_EQ(KopStartAdapter(o.Handle), KOP_SUCCESS);
         return KopResetAdapter(o.Handle);
     },
     KOP_SUCCESS, KOP_SUCCESS},
    {"GetAdapterFamily", [](const Opened& o) { return KopGetAdapterFamily(o.Handle); }, 6, 6},
    {"GetFlashInfoStructure",
     [](const Opened& o) {
         // Cleared first, so that the zero ID and size expected on the VF hold whether the failing
         // call leaves the structure alone or clears it.
         KOP_FLASH_INFORMATION info{};
         const uint32_t status = KopGetFlashInfoStructure(o.Handle, &info);
         EXPECT_EQ(info.FlashId, o.Vf ? 0 : 0xEF40);
         EXPECT_EQ(info.FlashSize, o.Vf ? 0u : 0x100000u);
         return status;
     },
     KOP_SUCCESS, KOP_FLASH_DOES_NOT_EXIST},
    {"ReadETrackId from the flash's image",
     [](const Opened& o) {
         uint32_t etrack = 0;
         const uint32_t status = KopReadETrackId(o.Handle, &etrack);
         // The variable starts at 0, so on the VF the call has to store 0xDEADBEAF itself although
         // it returns a failure.
         EXPECT_EQ(etrack, o.Vf ? 0xDEADBEAFu : 0x80000D15u);
         return status;
     },
     KOP_SUCCESS, KOP_FLASH_READ_FAILED},
    {"GetEepromVersion from the flash's image",
     [](const Opened& o) {
         // Starts as "x" rather than empty: the VF's expected empty string then shows that the
         // failing call clears the caller's text.
         char text[64] = "x";
         const uint32_t status = KopGetEepromVersion(o.Handle, text);
         EXPECT_STREQ(text, o.Vf ? "" : "01.02.3");
         return status;
     },
     KOP_SUCCESS, KOP_FLASH_READ_FAILED},
    {"ValidateEepromChecksum over the flash's modules",
     [](const Opened& o) { return KopValidateEepromChecksum(o.Handle); }, KOP_SUCCESS, KOP_FLASH_IMAGE_BAD},
    {"GetOriginalETrackIdOffset",
     [](const Opened& o) {
         uint32_t offset = 0;
         const uint32_t status = KopGetOriginalETrackIdOffset(o.Handle, &offset);
         // The same offset 84 is where the flash read row below finds the ID 0x80000D15. The VF
         // answers too, although its flash reads fail.
         EXPECT_EQ(offset, 84u);
         return status;
     },
     KOP_SUCCESS, KOP_SUCCESS},
    {"GetFlashSize and GetFlashChipId",
     [](const Opened& o) {
         uint32_t size = 0;
         uint16_t id = 0;
         // A row returns a single status, so the chip ID call's is checked here and the size
         // call's is left to the table.
         EXPECT_EQ(KopGetFlashChipId(o.Handle, &id), o.Vf ? KOP_FLASH_DOES_NOT_EXIST : KOP_SUCCESS);
         EXPECT_EQ(id, o.Vf ? 0 : 0xEF40);
         const uint32_t status = KopGetFlashSize(o.Handle, &size);
         EXPECT_EQ(size, o.Vf ? 0u : 0x100000u);
         return status;
     },
     KOP_SUCCESS, KOP_FLASH_DOES_NOT_EXIST},
    {"ReadFlash8, ReadFlash16 and ReadFlash32 give the flash's little-endian bytes",
     [](const Opened& o) {
         uint8_t byte = 0;
         uint16_t word = 0;
         uint32_t dword = 0;
         EXPECT_EQ(KopReadFlash8(o.Handle, 85, &byte), o.Vf ? KOP_FLASH_READ_FAILED : KOP_SUCCESS);
         EXPECT_EQ(KopReadFlash16(o.Handle, 84, &word), o.Vf ? KOP_FLASH_READ_FAILED : KOP_SUCCESS);
         const uint32_t status = KopReadFlash32(o.Handle, 84, &dword);
         if (!o.Vf) {
             // The dword 0x80000D15 lies in the flash as 15 0D 00 80 from offset 84. Offset 85
             // therefore gives 0x0D, and the 16-bit read at 84 gives 0x0D15.
             EXPECT_EQ(byte, 0x0D);
             EXPECT_EQ(word, 0x0D15);
             EXPECT_EQ(dword, 0x80000D15u);
         }
         return status;
     },
     KOP_SUCCESS, KOP_FLASH_READ_FAILED},
    {"ReadFlashImage into a short buffer asks for the flash's size",
     [](const Opened& o) {
         uint8_t buffer[16] = {};
         // Passed in as the buffer's size and read back as the size needed: on a PF 16 becomes
         // 0x100000. On the VF the read fails and the 16 must still be there.
         uint32_t size = sizeof(buffer);
         const uint32_t status = KopReadFlashImage(o.Handle, buffer, &size, nullptr);
         EXPECT_EQ(size, o.Vf ? sizeof(buffer) : 0x100000u);
         return status;
     },
     KOP_NOT_ENOUGH_SPACE, KOP_FLASH_READ_FAILED},
    {"GetFlashModuleSize, GetFlashModuleOffset and ReadFlashModule of the MAC module",
     [](const Opened& o) {
         uint32_t size = 0, offset = 0;
         // Without flash the three module calls fail with three different codes: corrupted
         // pointers for the size, a failed read for the offset, and an invalid parameter for the
         // module read that gives the row its status.
         EXPECT_EQ(KopGetFlashModuleSize(o.Handle, 24, &size), o.Vf ? KOP_POINTERS_SHADOW_RAM_ARE_CORRUPTED : KOP_SUCCESS);
         EXPECT_EQ(KopGetFlashModuleOffset(o.Handle, 24, &offset), o.Vf ? KOP_FLASH_READ_FAILED : KOP_SUCCESS);
         EXPECT_EQ(size, o.Vf ? 0u : 0x1000u);
         EXPECT_EQ(offset, o.Vf ? 0u : 0x1000u);
         // PEP 0's record (the line's address): an unused byte, MAC bytes 3-5, then bytes 0-2.
         uint8_t record[6] = {};
         const uint32_t status = KopReadFlashModule(o.Handle, 24, 9, record, sizeof(record));
         // For kMac this is C0 FF 00 7A 4E 51. The six bytes read start after the record's unused
         // byte.
         const uint8_t want[6] = {kMac[3], kMac[4], kMac[5], kMac[0], kMac[1], kMac[2]};
         if (!o.Vf) {
             EXPECT_EQ(std::memcmp(record, want, 6), 0);
         }
         return status;
     },
     KOP_SUCCESS, KOP_INVALID_PARAMETER},
    {"WriteETrackId, then UpdateEepromChecksum makes the checksums valid again",
     [](const Opened& o) {
         // A flash write only clears bits: 0x80000C14 fits over the image's 0x80000D15.
         const uint32_t written = KopWriteETrackId(o.Handle, 0x80000C14);
         // On the VF the failed write is the row's result; the steps below need a flash that took
         // the new ID.
         if (o.Vf) return written;
         EXPECT_EQ(written, KOP_SUCCESS);
         // The stale checksum must be noticed before it is updated. Without this step the row
         // would also pass if the write had changed nothing or the validation accepted everything.
         EXPECT_EQ(KopValidateEepromChecksum(o.Handle), KOP_FLASH_IMAGE_BAD);
         EXPECT_EQ(KopUpdateEepromChecksum(o.Handle), KOP_SUCCESS);
         return KopValidateEepromChecksum(o.Handle);
     },
     KOP_SUCCESS, KOP_FLASH_WRITE_FAILED},
    {"UpdateFlashModule refuses the active bank",
     [](const Opened& o) {
         uint8_t bank[16] = {};
         return KopUpdateFlashModule(o.Handle, 27, bank, sizeof(bank));
     },
     KOP_FLASH_WRITE_FAILED, KOP_FLASH_DOES_NOT_EXIST},
    {"SetTxMode, GetTxMode and CalculateMaxPacketSize",
     [](const Opened& o) {
         // A newly opened handle is in mode 0. The packet size is asked for only after the change,
         // so 15360 is the answer for mode 1.
         EXPECT_EQ(KopGetTxMode(o.Handle), 0u);
         EXPECT_EQ(KopSetTxMode(o.Handle, 1), KOP_SUCCESS);
         EXPECT_EQ(KopGetTxMode(o.Handle), 1u);
         uint32_t size = 0;
         const uint32_t status = KopCalculateMaxPacketSize(o.Handle, &size);
         EXPECT_EQ(size, 15360u);
         return status;
     },
     KOP_SUCCESS, KOP_SUCCESS},
    // Calls the family leaves out.
    {"ToggleAdapterLed", [](const Opened& o) { return KopToggleAdapterLed(o.Handle, 1); }, KOP_NOT_IMPLEMENTED,
     KOP_NOT_IMPLEMENTED},
    {"BlinkAdapterLeds", [](const Opened& o) { return KopBlinkAdapterLeds(o.Handle, 1, 100); }, KOP_NOT_IMPLEMENTED,
     KOP_NOT_IMPLEMENTED},
    {"SetIoMode", [](const Opened& o) { return KopSetIoMode(o.Handle, 0, 0); }, KOP_NOT_IMPLEMENTED,
     KOP_NOT_IMPLEMENTED},
    {"ResetAdapterEx", [](const Opened& o) { return KopResetAdapterEx(o.Handle, 1); }, KOP_NOT_IMPLEMENTED,
     KOP_NOT_IMPLEMENTED},
    {"ReadEeprom16",
     [](const Opened& o) {
         // The rows for missing calls still pass real storage, so a null pointer cannot be the
         // reason for their answer.
         uint16_t word = 0;
         return KopReadEeprom16(o.Handle, 0, &word);
     },
     KOP_NOT_IMPLEMENTED, KOP_NOT_IMPLEMENTED},
    {"ReadPhyRegister16",
     [](const Opened& o) {
         uint16_t value = 0;
         return KopReadPhyRegister16(o.Handle, 1, &value);
     },
     KOP_NOT_IMPLEMENTED, KOP_NOT_IMPLEMENTED},
    {"ReadFlashBuffer",
     [](const Opened& o) {
         uint8_t buffer[4] = {};
         return KopReadFlashBuffer(o.Handle, 0, buffer, sizeof(buffer));
     },
     KOP_NOT_IMPLEMENTED, KOP_NOT_IMPLEMENTED},
    {"GetEepromVersionEx",
     [](const Opened& o) {
         uint16_t image[64] = {};
         char text[64] = {};
         return KopGetEepromVersionEx(o.Handle, image, 64, text);
     },
     KOP_NOT_IMPLEMENTED, KOP_NOT_IMPLEMENTED},
    {"EnableQueue", [](const Opened& o) { return KopEnableQueue(o.Handle, 0, 1); }, KOP_NOT_IMPLEMENTED,
     KOP_NOT_IMPLEMENTED},
    {"PreserveFeatureConfig",
     [](const Opened& o) {
         // The length passed is 64, the number of 16-bit words in the image, not its 128 bytes.
         uint16_t image[64] = {};
         return KopPreserveFeatureConfig(o.Handle, image, 64);
     },
     KOP_NOT_IMPLEMENTED, KOP_NOT_IMPLEMENTED},
};

// Adds nothing to the shared fixture, which supplies Open, Close, Model and the function lines; it
// only gives these tests a suite name of their own.
class SornCallsTest : public SornModuleTest {};

// Runs the whole table on each device in turn, reopening the adapter for each row. The trace
// scopes add the device ID and the row's name to a failure, including one raised inside a row's
// lambda.
TEST_F(SornCallsTest, EachDeviceAnswersTheFamilysCallsAndNotImplementedForTheRest) {
    // The rows' expected values depend on these keys: 9 in the PEP row, kLinkCode for the link and
    // kMac for the address. Change them together.
    const std::string keys = "pep=9 link_speed=2 link_width=4 mac=0x7A4E51C0FF00";
    const struct {
        uint16_t Device;
        bool Vf;
    } devices[] = {{0x3600, false}, {0x3601, false}, {0x3602, false}, {kSornVfDevice, true}};
    for (const auto& d : devices) {
        SCOPED_TRACE(d.Device);
        for (const Row& row : kRows) {
            SCOPED_TRACE(row.Name);
            // The keys go to the function under test, so for the VF device the PF's line gets none
            // and the VF's line, added at the open, carries them.
            std::string pf = PfLine(d.Vf ? "" : keys);
            char id[16];
            std::snprintf(id, sizeof(id), "device=0x%04X", d.Device);
            // Both the text replaced and its replacement are 13 characters, such as
            // "device=0x3601". The PF line has to contain "device=0x3600" exactly; otherwise find
            // returns npos and replace throws.
            if (!d.Vf) pf.replace(pf.find("device=0x3600"), 13, id);
            // A plain open with flash access, as a caller of the NVM operations makes it.
            ASSERT_EQ(d.Vf ? Open(pf + VfLine(keys), KOP_INIT_FLASH, 4) : Open(pf, KOP_INIT_FLASH), KOP_SUCCESS);
            EXPECT_EQ(Handle->MacType, d.Vf ? KOP_SORN_MAC_VF : KOP_SORN_MAC_PF);
            // Model 3 is the PF and model 4 the VF, the same 4 that the open is given. The
            // references are only meant for use up to the Close below.
            const Opened opened{Handle, Model(d.Vf ? 4 : 3), Model(3), d.Vf};
            // A mismatch is recorded without ending the loops, so one run shows the failing rows
            // of all devices. A failed open, by contrast, is an ASSERT and ends the test.
            EXPECT_EQ(row.Call(opened), d.Vf ? row.Vf : row.Pf);
            Close();
        }
    }
}

}  // namespace

}  // namespace sorncalls_test
