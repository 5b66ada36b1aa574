// The Dox PHY of the 40G Dox devices, opened through module 5 against the emulated Dox PHY: reset,
// firmware upload (bare modules and the whole PHY firmware flash module), versions, temperature and
// threshold, FEC per lane, EEPROM access, statistics, fault mask, KR training logs, the PCS and PMA
// loopbacks and the line loopback on the wire.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "../adapters/module5/brak_i.h"
#include "../adapters/module5/brak_osdep.h"
#include "../adapters/module5/brak_phy.h"
#include "devices/brak/brakmodel.h"
#include "devices/brak/brakphydev.h"
#include "emuwire.h"
#include "support/brakadapter.h"
#include "support/loglines.h"
#include "support/testhost.h"

namespace brakdox_test {

namespace {

// Only the PCI device ID varies between calls. The rest of the line stays fixed, so tests that
// open several devices differ in nothing but the ID the driver matches on.
std::string DoxFunction(const char* device) {
    return std::string("function 0:3:0.0 vendor=0x7A4E device=") + device +
           " subvendor=0x7A4E subdevice=0x0001 revision=1 model=brak bar0=mem64p:0xF0000000:0x800000 "
           "bar3=mem64p:0xF1000000:0x8000 caps=pm,msi,msix,pcie driver=brakd unit=0";
}

// The progress callback receives a percentage and no context pointer, so the reports have to land
// in a variable outside the fixture. Open empties it once the module is up, so each expected list
// starts with the first report of the upload under test.
std::vector<uint8_t> Global_DoxTestProgress;
void DoxTestProgress(uint8_t percent) { Global_DoxTestProgress.push_back(percent); }

// Tests drive the driver through Handle and look at the result on the other side, in the emulated
// PHY's registers and counters. State preset through SetReg or Phy() must come after Open, which
// sets up the model they reach into.
class BrakDoxTest : public BrakModuleTest {
protected:
    // keys carries emulator settings such as a fault or a wire connection, and extra adds further
    // function lines, each ending in a newline. A failed ASSERT leaves only this helper, so a
    // caller that must not go on without a module wraps the call in ASSERT_NO_FATAL_FAILURE.
    void Open(const char* device = "0x2006", const std::string& keys = "", const std::string& extra = "") {
        ModuleOpen open;
        open.Keys = keys;
        open.Extra = extra;
        open.Function = DoxFunction(device);
        ASSERT_EQ(OpenModule(open), KOP_SUCCESS);
        Global_DoxTestProgress.clear();
    }
    emu::EmuDoxPhy& Phy() {
        emu::EmuDoxPhy* phy = emu::BrakDoxPhy(Model());
        EXPECT_NE(phy, nullptr);
        return *phy;
    }
    uint16_t Reg(uint32_t device, uint32_t reg) { return Phy().Read45(device, reg); }
    // The map key packs the device above the 16-bit register number: device 31, register 0xF706
    // becomes 0x1FF706. The value goes straight into the map, so presetting a register never runs
    // the PHY's write path and adds no entry to ResetWrites.
    void SetReg(uint32_t device, uint32_t reg, uint16_t value) { Phy().Registers[device << 16 | reg] = value; }
    // Little-endian bytes of 16-bit words.
    static std::vector<uint8_t> Bytes(const std::vector<uint16_t>& words) {
        // The low byte goes first, so 0x1234 becomes 0x34, 0x12. The upload entry point takes
        // bytes, while the tests lay out their images in words.
        std::vector<uint8_t> bytes;
        for (uint16_t w : words) {
            bytes.push_back(static_cast<uint8_t>(w));
            bytes.push_back(static_cast<uint8_t>(w >> 8));
        }
        return bytes;
    }
    // Buffer length is how an upload tells its two inputs apart: one as long as flash module 9 is
    // treated as a whole image with position words, a shorter one as a bare module. Tests size
    // their buffers from this value for that reason.
    uint32_t ModuleNineBytes() {
        uint32_t size = 0;
        EXPECT_EQ(KopGetFlashModuleSize(Handle, 9, &size), KOP_SUCCESS);
        return size;
    }
};

// ---- reset ----

TEST_F(BrakDoxTest, ResetPhy_AllThreeKinds) {
    Open();
    ASSERT_EQ(KopResetPhy(Handle), KOP_SUCCESS);
    // 0xE000 is 0x8000, 0x4000 and 0x2000 in a single write, the three bits that the flags of
    // _KopBrakDoxResetPhyEx select one at a time.
    EXPECT_EQ(Phy().ResetWrites, (std::vector<uint16_t>{0xE000}));
}

TEST_F(BrakDoxTest, ResetPhyEx_FlagsToResetBits) {
    Open();
    // Flags 1, 2 and 4 map to 0x4000, 0x8000 and 0x2000, which is not in numeric order, and
    // combined flags are ORed into one write. Flag 8 next to the others adds nothing, so 0xF
    // writes the same as 7. No flags at all is refused without a write.
    const struct {
        uint32_t Flags;
        uint32_t Status;
        int Written;  // -1: nothing written
    } cases[] = {{1, KOP_SUCCESS, 0x4000}, {2, KOP_SUCCESS, 0x8000}, {4, KOP_SUCCESS, 0x2000},
                 {7, KOP_SUCCESS, 0xE000}, {0xF, KOP_SUCCESS, 0xE000}, {0, KOP_INVALID_PARAMETER, -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Flags);
        // ResetWrites accumulates over the life of the emulated PHY, so each row needs an empty
        // list to compare its own write.
        Phy().ResetWrites.clear();
        EXPECT_EQ(_KopBrakDoxResetPhyEx(Handle, c.Flags), c.Status);
        if (c.Written < 0) {
            EXPECT_TRUE(Phy().ResetWrites.empty());
        } else {
            EXPECT_EQ(Phy().ResetWrites, (std::vector<uint16_t>{static_cast<uint16_t>(c.Written)}));
        }
    }
}

// Flag bit 3 alone resets through the MAC's MDIO registers: the reset command reaches 0x88184.
TEST_F(BrakDoxTest, ResetPhyEx_ThroughMacRegisters) {
    Open();
    // Only a mode of exactly 0x10 lets the reset through here: 0x90 and 0x210 each carry one more
    // bit, 0 lacks 0x10, and all three fail. With bit 16 of the second register set the command is
    // 0x50, and with it clear the command also has 0x20, giving 0x70.
    const struct {
        uint32_t Mode;
        uint32_t Lines;
        uint32_t Status;
        uint32_t Command;
    } cases[] = {{0x10, 0x10000, KOP_SUCCESS, 0x50},
                 {0x10, 0, KOP_SUCCESS, 0x70},
                 {0x90, 0, KOP_ADAPTER_RESET_FAILED, 0},
                 {0x210, 0, KOP_ADAPTER_RESET_FAILED, 0},
                 {0, 0, KOP_ADAPTER_RESET_FAILED, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Mode);
        Model().Poke(0x88140, c.Mode);
        Model().Poke(0x8817C, c.Lines);
        // Zeroed before each row, so a 0 read back after a failure means that this call issued no
        // command, not that an earlier row's value was overlooked.
        Model().Poke(0x88184, 0);
        EXPECT_EQ(_KopBrakDoxResetPhyEx(Handle, 8), c.Status);
        EXPECT_EQ(Model().Peek(0x88184), c.Command);
        EXPECT_TRUE(Phy().ResetWrites.empty());
    }
}

// ---- firmware upload ----

// The KORB program located by word 3 of a whole flash-module image, loaded with the processor held.
TEST_F(BrakDoxTest, UploadKorb_FromWholeFlashModule) {
    Open();
    const uint32_t size = ModuleNineBytes();
    ASSERT_GE(size, 4000u);
    // Filling with 0xFFFF makes an overrun visible: the RAM word just past the program must still
    // be 0 after the load.
    std::vector<uint16_t> image(size / 2, 0xFFFF);
    const uint32_t program = 1000;
    image[1] = 10;       // SBus controller module elsewhere
    image[2] = 20;       // SerDes module elsewhere
    // A position word counts from its own index, so word 3 holding 97 points at 3 + 97 = 100. The
    // length there includes a two-word header, itself and word 101, so 1002 means 1000 program
    // words starting at 102.
    image[3] = 97;       // length word at 100
    image[100] = program + 2;
    for (uint32_t i = 0; i < program; ++i) image[102 + i] = static_cast<uint16_t>(0x4000 + i);
    Phy().KorbBusyReads = 3;
    std::vector<uint8_t> bytes = Bytes(image);
    ASSERT_EQ(KopUploadFirmwareModule(Handle, 3, bytes.data(), static_cast<uint32_t>(bytes.size()), DoxTestProgress),
              KOP_SUCCESS);
    // 0x6000 holds the processor before the first word and 0 lets it go after the last.
    // KorbWritesHeld and KorbWritesRunning then prove that no program word was written while it
    // ran.
    EXPECT_EQ(Phy().ResetWrites, (std::vector<uint16_t>{0x6000, 0}));
    EXPECT_EQ(Phy().KorbWritesHeld, program);
    EXPECT_EQ(Phy().KorbWritesRunning, 0u);
    EXPECT_EQ(Phy().Korb[0], 0x4000);
    EXPECT_EQ(Phy().Korb[program - 1], 0x4000 + program - 1);
    EXPECT_EQ(Phy().Korb[program], 0);
    EXPECT_EQ(Phy().KorbDoneReads, 1u);
    // One report per 200 words: words 0, 200, 400, 600 and 800 of 1000 give 0 to 80 percent. The
    // loader never reports 100, so callers must not wait for it.
    EXPECT_EQ(Global_DoxTestProgress, (std::vector<uint8_t>{0, 20, 40, 60, 80}));
    EXPECT_EQ(Handle->PhyInterfaceHeld, 0);  // link management is on again
}

// A module of 0x8001 words is refused before any register is touched; one of exactly 0x8000 is
// loaded (here until the PHY write of word 10 fails, which ends the load and is the answer).
TEST_F(BrakDoxTest, UploadKorb_SizeLimit) {
    Open("0x2006", "fault_0x0628=5:1@23");
    // Sized for the larger call, so the refused length of 0x8001 words still describes memory that
    // exists. An oversized module and a null or empty one get different errors.
    std::vector<uint16_t> words(0x8001, 0x1234);
    EXPECT_EQ(_KopBrakDoxUploadKorbFirmware(Handle, words.data(), 0x8001, true, nullptr), KOP_FLASH_IMAGE_BAD);
    EXPECT_TRUE(Phy().ResetWrites.empty());
    EXPECT_EQ(Phy().KorbWritesHeld + Phy().KorbWritesRunning, 0u);
    EXPECT_EQ(_KopBrakDoxUploadKorbFirmware(Handle, words.data(), 0, true, nullptr), KOP_INVALID_PARAMETER);
    EXPECT_EQ(_KopBrakDoxUploadKorbFirmware(Handle, nullptr, 4, true, nullptr), KOP_INVALID_PARAMETER);
    EXPECT_TRUE(Phy().ResetWrites.empty());

    // The pattern identifies the last word that got in: index 9 holds 63, so words 0 to 9 arrived
    // and index 10 did not.
    for (uint32_t i = 0; i < 0x8000; ++i) words[i] = static_cast<uint16_t>(i * 7);
    const uint32_t status = _KopBrakDoxUploadKorbFirmware(Handle, words.data(), 0x8000, true, nullptr);
    EXPECT_NE(status, KOP_SUCCESS);
    // Any error other than KOP_FLASH_IMAGE_BAD shows that 0x8000 words passed the size check and
    // the failure came from the register write.
    EXPECT_NE(status, KOP_FLASH_IMAGE_BAD);
    EXPECT_EQ(Phy().KorbWritesHeld, 10u);
    EXPECT_EQ(Phy().Korb[9], 63);
    EXPECT_EQ(Phy().ResetWrites, (std::vector<uint16_t>{0x6000, 0}));  // released after the failure
}

// A KORB module of exactly 0x8000 words is loaded whole, every word in its place, with progress
// at words 0, 200, 400 and so on.
TEST_F(BrakDoxTest, UploadKorb_FullSizeModule) {
    Open();
    std::vector<uint16_t> words(0x8000);
    // Because 7 is odd, the 0x8000 values are all different even after wrapping at 16 bits, so a
    // skipped, repeated or shifted word breaks the comparison.
    for (uint32_t i = 0; i < 0x8000; ++i) words[i] = static_cast<uint16_t>(i * 7 + 1);
    // The tools queue held across the load, as an update flow holds it: each register access then
    // nests into the claim instead of taking the queue anew.
    ASSERT_EQ(_KopBrakAcquireToolsAq(Handle, true), KOP_SUCCESS);
    const uint32_t status = _KopBrakDoxUploadKorbFirmware(Handle, words.data(), 0x8000, true, DoxTestProgress);
    // The claim is given back before the load's status is asserted. An assertion placed first
    // would leave the test with the queue still held.
    EXPECT_EQ(_KopBrakReleaseToolsAq(Handle), KOP_SUCCESS);
    ASSERT_EQ(status, KOP_SUCCESS);
    EXPECT_EQ(Phy().KorbWritesHeld, 0x8000u);
    ASSERT_GE(Phy().Korb.size(), 0x8000u);
    EXPECT_TRUE(std::equal(words.begin(), words.end(), Phy().Korb.begin()));
    EXPECT_EQ(Phy().ResetWrites, (std::vector<uint16_t>{0x6000, 0}));
    // 32,768 words with a report at every 200th make 164 reports, indexes 0 to 163. The last, at
    // word 32,600, is 3,260,000 / 32,768 = 99.48, cut to 99.
    ASSERT_EQ(Global_DoxTestProgress.size(), 164u);  // words 0 to 32,600
    EXPECT_EQ(Global_DoxTestProgress.back(), 99);
}

// The whole KORB RAM is read from address 0 with read auto-increment; the first failed read (here
// the sixth word's) is the answer.
TEST_F(BrakDoxTest, DownloadKorb_FromAddressZero) {
    Open("0x2006", "fault_0x0629=5:1@11");
    // Each word carries its own address with the top bit set, so the buffer shows which address
    // every value was read from.
    for (uint32_t i = 0; i < 0x8000; ++i) Phy().Korb[i] = static_cast<uint16_t>(0x8000 | i);
    // A leftover address away from 0 makes the test fail if the download relies on the current
    // position instead of setting it.
    Phy().KorbAddress = 0x100;
    std::vector<uint16_t> back(0x8000, 0xFFFF);
    uint32_t count = 0;
    EXPECT_NE(_KopBrakDoxDownloadKorbFirmware(Handle, back.data(), &count), KOP_SUCCESS);
    // The count is the full RAM size even though the call failed, so it must not be taken as the
    // number of valid words. Only five arrived, and the sixth slot keeps its 0xFFFF fill.
    EXPECT_EQ(count, 0x8000u);
    EXPECT_NE(Reg(31, 0xF844) & 1, 0);
    EXPECT_EQ(std::vector<uint16_t>(back.begin(), back.begin() + 6),
              (std::vector<uint16_t>{0x8000, 0x8001, 0x8002, 0x8003, 0x8004, 0xFFFF}));
    EXPECT_EQ(_KopBrakDoxDownloadKorbFirmware(Handle, nullptr, &count), KOP_INVALID_PARAMETER);
}

// Bare SBus controller and SerDes microcode go through the SBus window; the checksum interrupts
// decide the answer.
TEST_F(BrakDoxTest, UploadIndirect_BareModulesAndChecksums) {
    Open();
    // Words are paired into 32-bit values with the first as the low half: 0x1111 and 0x2222 become
    // 0x22221111. The fifth word has no partner and is dropped without an error.
    std::vector<uint16_t> module = {0x1111, 0x2222, 0x3333, 0x4444, 0x5555};  // odd count: last word unused
    std::vector<uint8_t> bytes = Bytes(module);
    const auto length = static_cast<uint32_t>(bytes.size());
    // A buffer as long as module 9 would be searched for position words instead of being sent as
    // it stands.
    ASSERT_LT(length, ModuleNineBytes());
    // Type 1 goes to receiver 0xFD and type 2 to 0xFF, and a bad checksum gives each its own error
    // code.
    const struct {
        uint32_t Type;
        uint8_t Receiver;
        bool Bad;
        uint32_t Status;
    } cases[] = {{1, 0xFD, false, KOP_SUCCESS},
                 {2, 0xFF, false, KOP_SUCCESS},
                 {1, 0xFD, true, KOP_FAILED_CALCULATE_FIRMWARE_CRC_CHECKSUM},
                 {2, 0xFF, true, KOP_IO_FAILURE}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Type);
        SCOPED_TRACE(c.Bad);
        Phy().BadChecksum = c.Bad;
        EXPECT_EQ(KopUploadFirmwareModule(Handle, c.Type, bytes.data(), length, nullptr), c.Status);
        // The checksum is judged only after the transfer, so the image is in place and running
        // even in the rows that fail. The PHY interface is released in either case.
        EXPECT_EQ(Phy().Sbus[c.Receiver].Image, (std::vector<uint32_t>{0x22221111, 0x44443333}));
        EXPECT_TRUE(Phy().Sbus[c.Receiver].Running);
        EXPECT_EQ(Handle->PhyInterfaceHeld, 0);
    }
    EXPECT_EQ(KopUploadFirmwareModule(Handle, 4, bytes.data(), length, nullptr), KOP_INVALID_PARAMETER);
    EXPECT_EQ(Handle->PhyInterfaceHeld, 0);
}

// The SerDes module of a whole flash-module image, found by word 2.
TEST_F(BrakDoxTest, UploadIndirect_SerdesFromWholeFlashModule) {
    Open();
    std::vector<uint16_t> image(ModuleNineBytes() / 2, 0);
    // 2 + 48 = 50 is the length word. For this type the header takes three words, so 4 + 3 leaves
    // four data words starting at 53, sent as two 32-bit values.
    image[2] = 48;  // length word at 50
    image[50] = 4 + 3;
    image[53] = 0xAAAA;
    image[54] = 0xBBBB;
    image[55] = 0xCCCC;
    image[56] = 0xDDDD;
    std::vector<uint8_t> bytes = Bytes(image);
    ASSERT_EQ(KopUploadFirmwareModule(Handle, 2, bytes.data(), static_cast<uint32_t>(bytes.size()), nullptr),
              KOP_SUCCESS);
    EXPECT_EQ(Phy().Sbus[0xFF].Image, (std::vector<uint32_t>{0xBBBBAAAA, 0xDDDDCCCC}));
}

// Positions read from an image stay inside it.
TEST_F(BrakDoxTest, UcodeModuleFromBuffer_Bounds) {
    // For type 1 the length word is at 1 + 9 = 10 and a three-word header is taken off: start 10 +
    // 3 = 13, length 13 - 3 = 10. Type 3 has a two-word header: 3 + 40 = 43, start 45, length 28,
    // which would end at 73 in a 64-word image.
    std::vector<uint16_t> w(64, 0);
    w[1] = 9;   // type 1: h = 10
    w[10] = 13;  // start 13, 10 words
    w[3] = 40;  // type 3: h = 43
    w[43] = 30;  // start 45, 28 words: past the end
    uint32_t start = 0;
    uint32_t length = 0;
    ASSERT_EQ(_KopBrakDoxGetUcodeModuleFromBuffer(1, w.data(), 64, &start, &length), KOP_SUCCESS);
    EXPECT_EQ(start, 13u);
    EXPECT_EQ(length, 10u);
    EXPECT_EQ(_KopBrakDoxGetUcodeModuleFromBuffer(3, w.data(), 64, &start, &length), KOP_INVALID_PARAMETER);
    // 2 + 0xFFF0 is 65,522, far beyond word 63, so the position has to be checked before the
    // length word is read.
    w[2] = 0xFFF0;  // type 2: the length word outside the image
    EXPECT_EQ(_KopBrakDoxGetUcodeModuleFromBuffer(2, w.data(), 64, &start, &length), KOP_INVALID_PARAMETER);
    w[2] = 0;  // type 2: length word w[2] = 0, below its header
    EXPECT_EQ(_KopBrakDoxGetUcodeModuleFromBuffer(2, w.data(), 64, &start, &length), KOP_INVALID_PARAMETER);
    EXPECT_EQ(_KopBrakDoxGetUcodeModuleFromBuffer(4, w.data(), 64, &start, &length), KOP_INVALID_PARAMETER);
    // With a one-word image even the position word at index 1 lies outside, so the lookup must
    // stop before reading it.
    EXPECT_EQ(_KopBrakDoxGetUcodeModuleFromBuffer(1, w.data(), 1, &start, &length), KOP_INVALID_PARAMETER);
}

// ---- versions ----

TEST_F(BrakDoxTest, FirmwareVersions_RecordsAndTexts) {
    Open();
    // The text is the version in four hex digits, followed by a dot and the build only when there
    // is one.
    const struct {
        uint32_t Type;
        uint32_t Version;
        uint32_t Build;  // 0: not present
        const char* Text;
    } cases[] = {{1, 0x1018, 0x0045, "1018.0045"}, {2, 0x1066, 0x2047, "1066.2047"}, {3, 0x0123, 0, "0123"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Type);
        KOP_PHY_FW_VERSION version{};
        // Bit 31 marks a component as present. Both are preset as present to show what happens to
        // unused ones: the mark is cleared and the low bits stay, so 0x80000005 comes back as 5,
        // and for type 3 0x80000009 comes back as 9.
        version.Component[1] = 0x80000005;
        version.Component[2] = 0x80000009;
        ASSERT_EQ(KopGetPhyFirmwareVersionEx(Handle, c.Type, &version), KOP_SUCCESS);
        EXPECT_EQ(version.Component[0], c.Version | 0x80000000u);
        EXPECT_EQ(version.Component[1], 5u);
        EXPECT_EQ(version.Component[2], c.Build != 0 ? (c.Build | 0x80000000u) : 9u);
        char text[32] = "untouched";
        ASSERT_EQ(KopGetPhyFirmwareVersionExString(Handle, c.Type, text, sizeof(text)), KOP_SUCCESS);
        EXPECT_STREQ(text, c.Text);
    }
    KOP_PHY_FW_VERSION version{};
    EXPECT_EQ(KopGetPhyFirmwareVersionEx(Handle, 4, &version), KOP_INVALID_PARAMETER);
    char text[32] = "untouched";
    // An unknown type is an error for the numeric call, but the text call reports success and
    // leaves the buffer alone. Callers of the text form need to initialise their buffer to notice
    // it.
    EXPECT_EQ(KopGetPhyFirmwareVersionExString(Handle, 4, text, sizeof(text)), KOP_SUCCESS);
    EXPECT_STREQ(text, "untouched");
}

// ---- temperature ----

TEST_F(BrakDoxTest, Temperature_AndThreshold) {
    Open();
    // A recognisable value, so that a measurement which changes this configuration and fails to
    // put it back is caught below.
    SetReg(31, 0xF706, 0x4123);
    int8_t temperature = 0;
    ASSERT_EQ(_KopBrakDoxGetPhyTemperature(Handle, &temperature), KOP_SUCCESS);
    EXPECT_EQ(temperature, 25);
    EXPECT_EQ(Phy().Measurements, 1u);
    EXPECT_EQ(Reg(31, 0xF706), 0x4123);         // configuration restored
    EXPECT_NE(Reg(31, 0xF006) & 0x8000, 0);     // sensor left on
    EXPECT_EQ(Reg(31, 0xF705) & 0x20, 0);       // trigger cleared again
    int8_t threshold = 0;
    ASSERT_EQ(_KopBrakDoxGetPhyTemperatureThreshold(Handle, &threshold), KOP_SUCCESS);
    EXPECT_EQ(threshold, 40);
    ASSERT_EQ(_KopBrakDoxSetPhyTemperatureThreshold(Handle, 40), KOP_SUCCESS);
    // The register holds an encoded form rather than plain degrees, and 40 encodes to 0x7364. The
    // getter has to undo exactly what the setter does, which the -20 case checks for negative
    // values.
    EXPECT_EQ(Reg(31, 0xF707), 0x7364);

    // Below zero, and the alarm once the threshold is reached.
    Phy().Temperature = -12;
    // -12 lies above -20, so the alarm bit 0x40 must come on. This holds only if both values are
    // handled as signed.
    ASSERT_EQ(_KopBrakDoxSetPhyTemperatureThreshold(Handle, -20), KOP_SUCCESS);
    ASSERT_EQ(_KopBrakDoxGetPhyTemperature(Handle, &temperature), KOP_SUCCESS);
    EXPECT_EQ(temperature, -12);
    ASSERT_EQ(_KopBrakDoxGetPhyTemperatureThreshold(Handle, &threshold), KOP_SUCCESS);
    EXPECT_EQ(threshold, -20);
    EXPECT_NE(Reg(31, 0xF705) & 0x40, 0);

    // The results go to bytes 1 and 2 as two's complement, -12 as 0xF4 and -20 as 0xEC. Byte 0 is
    // not written and keeps its 0xAA.
    uint8_t data[4] = {0xAA, 0, 0, 0xAA};
    ASSERT_EQ(KopReadThermalData(Handle, data), KOP_SUCCESS);
    EXPECT_EQ(data[0], 0xAA);
    EXPECT_EQ(static_cast<int8_t>(data[1]), -12);
    EXPECT_EQ(static_cast<int8_t>(data[2]), -20);
}

// ---- FEC per lane ----

TEST_F(BrakDoxTest, FecPerLane_SetAndGet) {
    Open();
    // Ability limits the BASE-R part: with only bit 0 set, 0x1B loses 0x10 and reads back as 0x0B,
    // and with no ability 0x08 reads back as 0. The RS-FEC value does not depend on it: flag 1
    // gives 6, flag 2 adds 1, and flag 4 takes the 2 away, so 0x05 gives 4.
    const struct {
        uint32_t Lane;
        uint8_t Side;
        uint16_t Ability;
        uint32_t Flags;
        uint16_t BaseR;
        uint16_t RsFec;
        uint32_t Back;
    } cases[] = {
        {0, 0, 3, 0x1B, 3, 7, 0x1B}, {4, 1, 3, 0x1B, 3, 7, 0x1B}, {2, 0, 1, 0x1B, 1, 7, 0x0B},
        {1, 1, 0, 0x08, 0, 0, 0x00}, {3, 0, 3, 0x05, 0, 4, 0x05}, {0, 1, 3, 0x01, 0, 6, 0x01},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Lane * 16 + c.Side);
        // Lanes are 0x2000 apart with side 1 in the upper half, while the vendor registers step by
        // 0x200. Lane 4, side 1 gives base 0x9000 and vendor register 0xD900.
        const uint32_t base = (c.Lane << 13) + (c.Side != 0 ? 0x1000 : 0);
        const uint32_t vendor = (c.Side != 0 ? 0xD100 : 0xC100) + 0x200 * c.Lane;
        SetReg(1, base + 0xAA, c.Ability);
        // Bits 0 and 1 are both set beforehand, so the 0x0002 expected later shows that setting
        // the mode clears bit 0 and leaves its neighbour.
        SetReg(1, vendor, 0x0003);
        ASSERT_EQ(KopSetPhyFecMode(Handle, c.Lane, c.Side, c.Flags), KOP_SUCCESS);
        EXPECT_EQ(Reg(1, base + 0xAB), c.BaseR);
        EXPECT_EQ(Reg(1, base + 0xC8), c.RsFec);
        EXPECT_EQ(Reg(1, vendor), 0x0002);
        uint32_t flags = 0xFF;
        ASSERT_EQ(KopGetPhyFecMode(Handle, c.Lane, c.Side, &flags), KOP_SUCCESS);
        EXPECT_EQ(flags, c.Back);
    }
    uint32_t flags = 0;
    // Lane 4 is the highest accepted, as the rows above show, and 5 is refused for both
    // directions.
    EXPECT_EQ(KopSetPhyFecMode(Handle, 5, 0, 0x1B), KOP_INVALID_PARAMETER);
    EXPECT_EQ(KopGetPhyFecMode(Handle, 5, 0, &flags), KOP_INVALID_PARAMETER);
}

// ---- EEPROM access ----

TEST_F(BrakDoxTest, EepromAccess_PreparedAroundBytes) {
    Open();
    // A bit other than bit 0 is preset, because the access may switch only bit 0: 0x0010 becomes
    // 0x0011 while held and must return to 0x0010.
    SetReg(31, 0xF418, 0x0010);
    // A byte write and read take and give back the access on their own.
    ASSERT_EQ(KopWritePhyEeprom8(Handle, 0x10005, 0x5A), KOP_SUCCESS);
    EXPECT_EQ(Phy().Eeprom[0x10005], 0x5A);
    uint8_t value = 0;
    ASSERT_EQ(KopReadPhyEeprom8(Handle, 0x10005, &value), KOP_SUCCESS);
    EXPECT_EQ(value, 0x5A);
    EXPECT_EQ(Reg(31, 0xF418), 0x0010);
    EXPECT_EQ(Handle->ExternalPhyNvm.PhyNvmOwned, 0);

    Phy().ResetWrites.clear();
    // Taking ownership claims three things together: the flash write ownership, the PHY interface
    // and the PHY NVM. The reset register steps through 0x3000 and 0x2000, stays there while the
    // access is held, and gets its 0 only on release.
    ASSERT_EQ(KopAcquirePhyFlashOwnership(Handle), KOP_SUCCESS);
    EXPECT_EQ(Reg(31, 0xF418), 0x0011);
    EXPECT_EQ(Phy().ResetWrites, (std::vector<uint16_t>{0x3000, 0x2000}));
    EXPECT_EQ(Handle->FlashInformation.WriteOwnershipHeld, 1);
    EXPECT_EQ(Handle->PhyInterfaceHeld, 1);
    EXPECT_EQ(Handle->ExternalPhyNvm.PhyNvmOwned, 1);
    ASSERT_EQ(KopReleasePhyFlashOwnership(Handle), KOP_SUCCESS);
    EXPECT_EQ(Reg(31, 0xF418), 0x0010);
    EXPECT_EQ(Phy().ResetWrites, (std::vector<uint16_t>{0x3000, 0x2000, 0}));
    EXPECT_EQ(Handle->FlashInformation.WriteOwnershipHeld, 0);
    EXPECT_EQ(Handle->PhyInterfaceHeld, 0);
    EXPECT_EQ(Handle->ExternalPhyNvm.PhyNvmOwned, 0);

    // A release without a preparation only warns.
    DebugLogCapture log;
    log.Start(Host->host(), KOP_DEBUG_PHY_READS | KOP_DEBUG_PHY_WRITES);
    EXPECT_EQ(_KopBrakDoxReleaseEepromAccess(Handle), KOP_SUCCESS);
    const auto lines = log.Lines(Host->host());
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Warning. Resources for DOX EEPROM access are already released."),
              1);
    // Still three writes: the extra release returns success without touching the reset register
    // again.
    EXPECT_EQ(Phy().ResetWrites.size(), 3u);
}

// A failed register step gives back the NVM ownership and the PHY interface it took.
TEST_F(BrakDoxTest, EepromAccess_FailedPreparationGivesBack) {
    Open("0x2006", "fault_0x0628=5");
    EXPECT_NE(KopAcquirePhyFlashOwnership(Handle), KOP_SUCCESS);
    EXPECT_EQ(Handle->FlashInformation.WriteOwnershipHeld, 0);
    EXPECT_EQ(Handle->PhyInterfaceHeld, 0);
    EXPECT_EQ(Handle->ExternalPhyNvm.PhyNvmOwned, 0);
}

TEST_F(BrakDoxTest, EepromAccessParameters) {
    Open();
    ASSERT_EQ(_KopBrakDoxSetEepromAccessParameters(Handle, 0x1234, 0x15678, 0xABCD), KOP_SUCCESS);
    // The last argument comes first, high byte before low: 0xABCD, then the low 16 bits of
    // 0x15678, then 0x1234. Bit 16 of the second argument does not fit in its two bytes and goes
    // to 0xF866 as 1.
    const uint16_t expected[] = {0xAB, 0xCD, 0x56, 0x78, 0x12, 0x34, 1};
    for (uint32_t i = 0; i < 7; ++i) EXPECT_EQ(Reg(31, 0xF860 + i), expected[i]) << i;
    // Cleared by hand because the first call left a 1 here. 0xFFFF has no bit 16, so the second
    // call must not set it again.
    SetReg(31, 0xF866, 0);
    ASSERT_EQ(_KopBrakDoxSetEepromAccessParameters(Handle, 1, 0xFFFF, 2), KOP_SUCCESS);
    EXPECT_EQ(Reg(31, 0xF866), 0);
    EXPECT_EQ(Reg(31, 0xF865), 1);  // the first value's low byte, bit 0 included
    EXPECT_EQ(Reg(31, 0xF861), 2);
}

// ---- statistics, faults, training logs ----

TEST_F(BrakDoxTest, Statistics_AddUpAndClear) {
    Open();
    // No link: device 3 counters at 0xA010, device 4 at 0x9010.
    SetReg(3, 0xA010, 0x0002);
    SetReg(4, 0x9010, 0x0005);
    // A counter spans three 16-bit registers, lowest word first, so these make 0x000300020001.
    // Offset 17 starts counter A, 20 counter B and, on device 3, 23 counter C.
    const uint16_t d4a[] = {0x0001, 0x0002, 0x0003};
    for (uint32_t i = 0; i < 3; ++i) {
        SetReg(4, 0x9010 + 17 + i, d4a[i]);
        SetReg(4, 0x9010 + 20 + i, static_cast<uint16_t>(i == 0 ? 10 : 0));
        SetReg(3, 0xA010 + 17 + i, static_cast<uint16_t>(i == 2 ? 1 : 0));
        SetReg(3, 0xA010 + 20 + i, static_cast<uint16_t>(i == 0 ? 7 : 0));
        SetReg(3, 0xA010 + 23 + i, static_cast<uint16_t>(i == 1 ? 1 : 0));
    }
    SetReg(31, 0xF60A, 3);
    SetReg(31, 0xF646, 9);
    SetReg(31, 0xF644, 0xFFFF);
    SetReg(31, 0xF645, 2);
    SetReg(31, 0xF605, 4);
    SetReg(31, 0xF684, 1);
    SetReg(31, 0xF685, 1);
    ASSERT_EQ(_KopBrakDoxGetTxRxStatistics(Handle, true, true), KOP_SUCCESS);
    // The last argument selects the device 3 side. With it false only the device 4 counters are
    // added a second time, so those come out doubled and the device 3 ones single.
    ASSERT_EQ(_KopBrakDoxGetTxRxStatistics(Handle, true, false), KOP_SUCCESS);
    const KOP_DOX_STATISTICS& s = Handle->DoxStatistics;
    // Bit 0 is set and bit 1 cleared, with other bits kept: 2 becomes 1, while 5 already has that
    // form and stays 5.
    EXPECT_EQ(Reg(3, 0xA010), 0x0001);
    EXPECT_EQ(Reg(4, 0x9010), 0x0005);
    EXPECT_EQ(s.Device4CounterA, 2 * 0x000300020001ull);
    EXPECT_EQ(s.Device4CounterB, 20u);
    EXPECT_EQ(s.Device3CounterA, 0x100000000ull);
    EXPECT_EQ(s.Device3CounterB, 7u);
    EXPECT_EQ(s.Device3CounterC, 0x10000ull);
    // Readings 0xF60A and 0xF605 are scaled by 16, 3 to 48 and 4 to 64, while 0xF646 is stored as
    // read. The pair 0xF644 and 0xF645 is added, not joined: 0xFFFF + 2 = 0x10001, which needs
    // more than 16 bits.
    EXPECT_EQ(s.ReadingF60A, 48);
    EXPECT_EQ(s.ReadingF646, 9);
    EXPECT_EQ(s.SumF644F645, 0x10001u);
    EXPECT_EQ(s.ReadingF605, 64);
    EXPECT_EQ(s.SumF684F685, 2u);

    // Clearing covers both the totals in the handle, seen through the same reference, and the PHY
    // registers. Registers left at their old counts would be added to the totals again by the next
    // read.
    ASSERT_EQ(_KopBrakDoxClearStatiscs(Handle), KOP_SUCCESS);
    EXPECT_EQ(s.Device4CounterA + s.Device4CounterB + s.Device3CounterA + s.Device3CounterB + s.Device3CounterC, 0u);
    EXPECT_EQ(Reg(3, 0xA010 + 20), 0);
    EXPECT_EQ(Reg(31, 0xF644), 0);
    EXPECT_EQ(Reg(31, 0xF684), 0);

    // When the reset never completes, the wait has to end with an error instead of hanging.
    Phy().StatsResetStuck = true;
    EXPECT_EQ(_KopBrakDoxResetStatiscs(Handle, 0x8100), KOP_TIMEOUT_ERROR);
}

TEST_F(BrakDoxTest, FaultMask_TransmitAndReceiveBits) {
    Open();
    SetReg(1, 0x0008, 0x0800);  // register 0: transmit fault
    SetReg(3, 0x9002, 0x0400);  // register 5: receive fault
    SetReg(3, 0xA602, 0x0C00);  // register 18: both
    uint64_t mask = 0;
    ASSERT_EQ(_KopBrakDoxGetFaultMask(Handle, &mask), KOP_SUCCESS);
    // Register n owns two mask bits, 2n for transmit and 2n + 1 for receive. Register 5's receive
    // fault is bit 11, and register 18 with both faults gives bits 36 and 37.
    EXPECT_EQ(mask, 1ull | 1ull << 11 | 3ull << 36);
}

TEST_F(BrakDoxTest, KrTrainingLogs_WordsOfOneLane) {
    Open();
    Phy().KrLogFails = {0xD004};
    // The fill value marks the words that were not written. For lane 0 these are words 0 and 12,
    // plus word 26, whose failed read is skipped without failing the whole call.
    std::vector<uint16_t> log(39, 0xBEEF);
    ASSERT_EQ(_KopBrakDoxGetKrTrainingLogs(Handle, 0, log.data()), KOP_SUCCESS);
    using Phy_ = emu::EmuDoxPhy;
    EXPECT_EQ(log[0], 0xBEEF);
    EXPECT_EQ(log[12], 0xBEEF);
    EXPECT_EQ(log[26], 0xBEEF);  // its read failed
    EXPECT_EQ(log[27], Phy_::KrDefault(0xD008));
    EXPECT_EQ(log[29], Phy_::KrDefault(0xD208));
    EXPECT_EQ(log[33], Phy_::KrDefault(0xD00D));
    EXPECT_EQ(log[18], Phy_::KrDefault(0xD20B));
    EXPECT_EQ(log[21], Phy_::KrDefault(0xD20F));
    // Words 2 to 9 take the eight registers 0xD300 to 0xD307, checked at both ends. The other
    // words follow no such simple order, so they are checked one by one.
    EXPECT_EQ(log[2], Phy_::KrDefault(0xD300));
    EXPECT_EQ(log[9], Phy_::KrDefault(0xD307));
    EXPECT_EQ(log[25], Phy_::KrDefault(0xD005));
    EXPECT_EQ(log[11], Phy_::KrDefault(0xD006));
    EXPECT_EQ(log[1], Phy_::KrDefault(0xD003));
    EXPECT_EQ(log[10], Phy_::KrDefault(0xD002));
    EXPECT_EQ(log[38], Phy_::KrDefault(0xD20C));
}

// ---- loopbacks ----

class BrakDoxLoopTest : public BrakDoxTest {
protected:
    // Puts the adapter's own firmware major and minor, low byte first, into flash module 0x0B from
    // offset 0x3C8, so the flash copy agrees with the adapter. Tools is set last, so that TearDown
    // releases the queue only if the claim succeeded.
    void OpenLooping() {
        ASSERT_NO_FATAL_FAILURE(Open("0x2006"));
        emu::EmuBrakAdapter& a = Model().Adapter();
        uint32_t base = 0;
        ASSERT_TRUE(emu::BrakModuleBase(a, 0x0B, &base));
        a.Flash.Write(base + 0x3C8, static_cast<uint8_t>(a.FwMajor));
        a.Flash.Write(base + 0x3C9, static_cast<uint8_t>(a.FwMajor >> 8));
        a.Flash.Write(base + 0x3CA, static_cast<uint8_t>(a.FwMinor));
        a.Flash.Write(base + 0x3CB, static_cast<uint8_t>(a.FwMinor >> 8));
        ASSERT_EQ(_KopBrakAcquireToolsAq(Handle, true), KOP_SUCCESS);
        Tools = true;
    }
    void TearDown() override {
        // The release needs a live handle, so it has to come before the module is closed.
        if (Handle != nullptr && Tools) _KopBrakReleaseToolsAq(Handle);
        CloseModule();
    }
    uint32_t Mode() {
        uint32_t mode = 0xFF;
        EXPECT_EQ(_KopBrakGetLoopbackMode(Handle, &mode), KOP_SUCCESS);
        return mode;
    }
    // Sends one frame from the adapter's port and moves the wire's time on so that anything due is
    // delivered. The frame counts as looped only if the same port's arrival count rises.
    bool FrameLoops() {
        emu::EmuWire& wire = *Model().Link.Wire;
        emu::EmuWirePort& port = *Model().Link.Port;
        const uint64_t before = port.FramesArrived;
        if (!wire.Transmit(port, std::vector<uint8_t>(64, 0x5A))) return false;
        wire.Charge(1'000'000);
        wire.DeliverDue();
        return port.FramesArrived > before;
    }
    bool Tools = false;
};

TEST_F(BrakDoxLoopTest, PcsAndPma_SetReadBackAndLoop) {
    OpenLooping();
    // Checked with loopback off first, otherwise a wire that always returned frames would pass the
    // later checks.
    EXPECT_FALSE(FrameLoops());
    ASSERT_TRUE(_KopBrakSetLoopbackMode(Handle, 2));
    EXPECT_EQ(Mode(), 2u);
    EXPECT_TRUE(FrameLoops());
    // Mode 2 sets bit 0 of one device 1 register on each of four lanes, 0x2000 apart. Mode 7 must
    // leave all four clear, since only one loopback may be on at a time.
    for (uint16_t reg : {0x0000, 0x2000, 0x4000, 0x6000}) EXPECT_NE(Reg(1, reg) & 1, 0) << reg;

    // PMA to PCS: the PMA loopback goes off first.
    ASSERT_TRUE(_KopBrakSetLoopbackMode(Handle, 7));
    for (uint16_t reg : {0x0000, 0x2000, 0x4000, 0x6000}) EXPECT_EQ(Reg(1, reg) & 1, 0) << reg;
    EXPECT_EQ(Mode(), 7u);
    EXPECT_EQ(Model().Link.Port->LoopbackMode, 7u);
    EXPECT_TRUE(FrameLoops());

    ASSERT_TRUE(_KopBrakSetLoopbackMode(Handle, 0));
    EXPECT_EQ(Mode(), 0u);
    EXPECT_EQ(Model().Link.Port->LoopbackMode, 0u);
    EXPECT_FALSE(FrameLoops());
}

// The far end's frames come back to it while the line loopback is on: by the MAC registers, or on
// the Dox devices by the PHY's own bits.
TEST_F(BrakDoxLoopTest, LineLoopback_FarEndFramesReturn) {
    for (const char* device : {"0x2000", "0x2006"}) {
        SCOPED_TRACE(device);
        ASSERT_NO_FATAL_FAILURE(
            Open(device, "wire=0:4:0.0", "function 0:4:0.0 model=test bar0=mem32:0xF2000000:0x8000\n"));
        emu::EmuWire& wire = *Model().Link.Wire;
        // 0x0004 is the packed location of function 0:4:0.0, the far end added when opening.
        emu::EmuWirePort* far = wire.FindPort(0x0004);
        ASSERT_NE(far, nullptr);
        // The far end sends and its own arrival count is watched, so a rise means the adapter's
        // side returned the frame.
        auto bounce = [&]() {
            const uint64_t before = far->FramesArrived;
            EXPECT_TRUE(wire.Transmit(*far, std::vector<uint8_t>(64, 0x3C)));
            wire.Charge(1'000'000);
            wire.DeliverDue();
            return far->FramesArrived > before;
        };
        EXPECT_FALSE(bounce());
        ASSERT_EQ(KopSetLineLoopback(Handle, 1), KOP_SUCCESS);
        // Only this device is expected to use the PHY's bits, the top four of register 0xF010 in
        // device 3. For 0x2000 the returning frame alone is the proof.
        if (std::string(device) == "0x2006") {
            EXPECT_EQ(Reg(3, 0xF010) & 0xF000, 0xF000);
        }
        EXPECT_TRUE(bounce());
        ASSERT_EQ(KopSetLineLoopback(Handle, 0), KOP_SUCCESS);
        EXPECT_FALSE(bounce());
        // The loop opens another device in the same test, so this one has to be closed first.
        CloseModule();
    }
}

}  // namespace

}  // namespace brakdox_test
