// The external PHYs' own memories on the 40G ports, on emulated adapters opened through module 5:
// the Aquantia-family flash behind the NVR interface (image, bytes, erase, detection across the
// port's PHYs, PHY reset), the Sintrel firmware version, the Cortina PHY's EEPROM behind the
// combined-protocol slave (detection by port, image write and read, reload), the Bcm firmware
// upload with its checksum flag and reset, and the PHY identification NVM at 0xA8.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../adapters/module5/brak_i.h"
#include "../adapters/module5/brak_phy.h"
#include "devices/brak/brakmodel.h"
#include "devices/emuphy_aq.h"
#include "devices/emuphy_bcm.h"
#include "devices/brak/brakphydev.h"
#include "support/brakadapter.h"
#include "support/loglines.h"
#include "support/testhost.h"

namespace brakphynvm_test {

namespace {

// Each test opens an emulated adapter by device id, calls the driver through its Kop dispatch
// functions or straight into the _KopBrak implementations, then checks both ends: the handle and
// family state on the driver side, and the memory, registers and counters of the emulated PHY.
// BrakPhyNvmTest supplies the opening and the shortcuts to that state, and BrakCortinaTest builds
// on it for the EEPROM PHY. Tests with a case table open and close the module for each case, so no
// counter or detection result carries over. Progress reports gather in one global vector that Open
// empties.
std::string PhyNvmFunction(const char* device) {
    return std::string("function 0:3:0.0 vendor=0x7A4E device=") + device +
           " subvendor=0x7A4E subdevice=0x0001 revision=1 model=brak bar0=mem64p:0xF0000000:0x800000 "
           "bar3=mem64p:0xF1000000:0x8000 caps=pm,msi,msix,pcie driver=brakd unit=0";
}

// The progress callback receives a percentage and no context pointer, so its record has to be
// global. A test that runs a second transfer clears it in between, or the two sequences would run
// together.
std::vector<uint8_t> g_phy_nvm_progress;
void PhyNvmProgress(uint8_t percent) { g_phy_nvm_progress.push_back(percent); }

// Steps by 7 modulo 256: seed 3 gives 3, 10, 17 and so on. As 7 is odd, 256 neighbouring bytes all
// differ, so a byte that lands a few places off shows up; after 256 bytes the pattern repeats.
std::vector<uint8_t> PhyNvmPattern(size_t length, uint8_t seed) {
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
    return bytes;
}

// Matches a whole line exactly and ignores position, so tests that use it prove a message was
// logged but not in which order.
bool HasLine(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class BrakPhyNvmTest : public BrakModuleTest {
protected:
    // The ASSERT here ends only this helper, not the test that called it. Loops therefore wrap the
    // call in ASSERT_NO_FATAL_FAILURE to stop at a failed open. `keys` carries extra emulator
    // settings such as "api_version=1.8".
    void Open(const char* device, const std::string& keys = "") {
        g_phy_nvm_progress.clear();
        ModuleOpen open;
        open.Keys = keys;
        open.Function = PhyNvmFunction(device);
        ASSERT_EQ(OpenModule(open), KOP_SUCCESS);
    }
    KopBrakFamilyState& Family() { return *State(); }
    emu::EmuBrakPhyBusState& Bus() { return Model().PhyBus; }
    uint64_t Now() { return Host->host().NowNanoseconds(); }
    // T has to be the emulated class behind the opened device id: EmuAquantiaPhy for 0x2042,
    // EmuBcmPhy for 0x2008 to 0x200A. The cast is checked at run time, so a mismatch is recorded
    // as a test failure.
    template <typename T>
    T& PortPhy() {
        T* phy = dynamic_cast<T*>(emu::BrakPortPhy(Model()));
        EXPECT_NE(phy, nullptr);
        return *phy;
    }
    // Aquantia-family PHYs at MDIO addresses 4, 5, 6 and 7 of MDIO port 0 (PHY indexes 0-3), the
    // in-use mask in bits 1-4; only the PHY at index `flash_index` carries a flash.
    std::vector<std::shared_ptr<emu::EmuAquantiaPhy>> PlugAquantiaPhys(int flash_index, uint32_t mask) {
        std::vector<std::shared_ptr<emu::EmuAquantiaPhy>> phys;
        for (uint32_t i = 0; i < 4; ++i) {
            auto phy = std::make_shared<emu::EmuAquantiaPhy>();
            // The index is compared as a signed value so that a `flash_index` of -1 matches none
            // of the four PHYs and leaves the port without a flash.
            phy->HasFlash = static_cast<int>(i) == flash_index;
            Adapter().Mdio.Plug(0, 4 + i, phy);
            phys.push_back(phy);
        }
        // Four 5-bit addresses sit side by side from bit 5 upwards, above the mask. With mask 0x5
        // the value is 0x73148A: 0x731480 for addresses 4 to 7, and 0xA for the PHYs at indexes 0
        // and 2.
        Model().Poke(0x881C0, 4u << 5 | 5u << 10 | 6u << 15 | 7u << 20 | mask << 1);
        // The addresses held since the open are wiped, so the lookup below has to come up with the
        // new address 4 for index 0 instead of returning an old one.
        std::fill(std::begin(Family().PhyAddress), std::end(Family().PhyAddress), 0u);
        Family().CurrentPhyIndex = 0;
        EXPECT_EQ(KopGetPhyAddress(Handle), 4u);
        return phys;
    }
};

// ---- the function table ----

TEST_F(BrakPhyNvmTest, Slots_ByDeviceGroup) {
    // Each flag states which implementation a slot must hold for that device id. The two ownership
    // flags concern the same slot, so at most one of them is true in a row.
    const struct {
        const char* Device;
        bool AquantiaFlash, SintrelVersion, CortinaEeprom, Bcm, GenericOwnership;
    } cases[] = {
        {"0x2042", true, true, false, false, false}, {"0x2043", true, false, false, false, false},
        {"0x2040", false, false, true, false, true},  {"0x2041", false, false, false, false, true},
        {"0x2008", false, false, false, true, false}, {"0x2000", false, false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Device);
        ASSERT_NO_FATAL_FAILURE(Open(c.Device));
        const KOP_ADAPTER_FUNCTIONS& f = Handle->Functions;
        EXPECT_EQ(f.WritePhyFlashImage == _KopBrakWritePhyFlashImage, c.AquantiaFlash);
        EXPECT_EQ(f.DetectPhyFlash == _KopBrakDetectPhyFlash, c.AquantiaFlash);
        EXPECT_EQ(f.AcquirePhyFlashOwnership == _KopBrakAqantiaAcquirePhyFlashOwnership, c.AquantiaFlash);
        EXPECT_EQ(f.GetPhyFirmwareVersionEx == _KopBrakSintrelGetPhyFirmwareVersionEx, c.SintrelVersion);
        EXPECT_EQ(f.WritePhyEepromImage == _KopBrakCortinaWritePhyEepromImage, c.CortinaEeprom);
        EXPECT_EQ(f.DetectPhyEeprom == _KopBrakCortinaDetectI2CPhyEeprom, c.CortinaEeprom);
        EXPECT_EQ(f.UploadFirmwareModule == _KopBrakBcmUploadFirmwareModule, c.Bcm);
        EXPECT_EQ(f.AcquirePhyFlashOwnership == _KopBrakAcquirePhyFlashOwnership, c.GenericOwnership);
        // Stays null for devices with no reset of their own, here 0x2041 and 0x2000, so the
        // comparison below also proves that their slot is left empty.
        uint32_t (*reset)(KOP_ADAPTER_HANDLE) = nullptr;
        if (c.AquantiaFlash) reset = _KopBrakAquantiaResetPhy;
        if (c.CortinaEeprom) reset = _KopBrakCortinaResetPhy;
        if (c.Bcm) reset = _KopBrakBcmResetPhy;
        EXPECT_EQ(f.ResetPhy, reset);
        // These slots are filled for every id in the table, even 0x2000, which
        // PhyIdNvm_FirstGeneration_NotSupported shows to be refused. Support is decided when the
        // function is called, not by whether the slot is set.
        EXPECT_EQ(f.IsPhyIdNvmSupported, _KopBrakIsPhyIdNvmSupported);
        EXPECT_EQ(f.ReadPhyIdNvmImage, _KopBrakReadPhyIdNvmImage);
        CloseModule();
    }
}

// ---- generic ownership ----

TEST_F(BrakPhyNvmTest, GenericOwnership_NvmAndLinkManagement) {
    Open("0x2041");
    ASSERT_EQ(KopAcquirePhyFlashOwnership(Handle), KOP_SUCCESS);
    EXPECT_EQ(Handle->ExternalPhyNvm.PhyNvmOwned, 1);
    EXPECT_EQ(Handle->PhyInterfaceHeld, 1);
    // Byte 16 of the latest 0x0622 command is nonzero after the acquire and zero after the
    // release. The release must therefore send a command of its own; clearing the two flags alone
    // would leave the old byte here.
    EXPECT_NE(Adapter().LastByOpcode[0x0622].Byte(16), 0);  // link management off
    ASSERT_EQ(KopReleasePhyFlashOwnership(Handle), KOP_SUCCESS);
    EXPECT_EQ(Handle->ExternalPhyNvm.PhyNvmOwned, 0);
    EXPECT_EQ(Handle->PhyInterfaceHeld, 0);
    EXPECT_EQ(Adapter().LastByOpcode[0x0622].Byte(16), 0);
}

TEST_F(BrakPhyNvmTest, GenericOwnership_NvmHeldElsewhere_NothingTaken) {
    // 86400000 ms is a whole day, so the other owner still holds the NVM when the driver gives up
    // waiting.
    Open("0x2041", "nvm_owner_ms=86400000");
    DebugLogCapture log;
    log.Start(Host->host(), 0x180);
    // The count must not move: NVM ownership comes first, and without it the link management
    // command is never sent, so there is nothing to undo on the error path.
    const uint32_t interface = Commands(0x0622);
    EXPECT_NE(_KopBrakAcquirePhyFlashOwnership(Handle), KOP_SUCCESS);
    EXPECT_TRUE(HasLine(log.Lines(Host->host()), "ERROR: Failed to get NVM ownership (to arbitrate PHY flash access)."));
    EXPECT_EQ(Commands(0x0622), interface);
    EXPECT_EQ(Handle->ExternalPhyNvm.PhyNvmOwned, 0);
    EXPECT_EQ(Handle->PhyInterfaceHeld, 0);
}

// ---- Aquantia-family flash ----

TEST_F(BrakPhyNvmTest, AquantiaFlash_ImageWriteReadEraseAndBytes) {
    Open("0x2042");
    auto& phy = PortPhy<emu::EmuAquantiaPhy>();
    KOP_PHY_FLASH_INFO info{};
    ASSERT_EQ(KopDetectPhyFlash(Handle, &info), KOP_SUCCESS);
    EXPECT_EQ(info.Size, 0x80000u);
    const std::vector<uint8_t> image = PhyNvmPattern(600, 3);
    ASSERT_EQ(KopWritePhyFlashImage(Handle, const_cast<uint8_t*>(image.data()), 600, 1, PhyNvmProgress), KOP_SUCCESS);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), phy.Flash.begin()));
    // The first byte past the 600-byte image still has its erased value, so the write did not run
    // over its length.
    EXPECT_EQ(phy.Flash[600], 0xFF);
    EXPECT_EQ(Family().UpdateFlowCount, 0);  // the update flow was closed again
    EXPECT_FALSE(g_phy_nvm_progress.empty());

    std::vector<uint8_t> back(600, 0);
    ASSERT_EQ(_KopBrakReadPhyFlashImage(Handle, back.data(), 600, nullptr), KOP_SUCCESS);  // less than the flash
    EXPECT_EQ(back, image);
    uint8_t byte = 0;
    ASSERT_EQ(KopReadPhyFlash8(Handle, 7, &byte), KOP_SUCCESS);
    EXPECT_EQ(byte, image[7]);
    ASSERT_EQ(KopWritePhyFlash8(Handle, 0x1000, 0x5A), KOP_SUCCESS);
    EXPECT_EQ(phy.Flash[0x1000], 0x5A);
    // By now the flash holds the image and the 0x5A at 0x1000, so finding 0xFF everywhere proves
    // that the erase covered more than the image's range.
    ASSERT_EQ(KopErasePhyFlash(Handle), KOP_SUCCESS);
    EXPECT_TRUE(std::all_of(phy.Flash.begin(), phy.Flash.end(), [](uint8_t b) { return b == 0xFF; }));

    // Both counters add up over the whole test, so checking them once at the end covers detection,
    // image and byte access and the erase together.
    EXPECT_EQ(phy.ProtocolErrors, 0u);
    EXPECT_EQ(phy.UnownedTransactions, 0u);
    EXPECT_EQ(Handle->ExternalPhyNvm.PhyNvmOwned, 0);
    EXPECT_EQ(Handle->PhyInterfaceHeld, 0);  // link management given back to the firmware
}

TEST_F(BrakPhyNvmTest, AquantiaDetect_FlashBehindIndexTwo_FoundAndIndexZeroSelectedAgain) {
    Open("0x2042", "api_version=1.8");  // the MDIO road, by PHY address
    auto phys = PlugAquantiaPhys(2, 0xF);
    DebugLogCapture log;
    log.Start(Host->host(), 0x180);
    EXPECT_EQ(_KopBrakDetectPhyFlash(Handle), KOP_SUCCESS);
    const auto lines = log.Lines(Host->host());
    // Detection tries the currently selected PHY first and then walks the indexes from 0, so index
    // 0 is tried twice here. It stops at the first flash, which is why no line appears for port 3.
    EXPECT_TRUE(HasLine(lines, "Can't detect PHY flash on current PHY port."));
    EXPECT_TRUE(HasLine(lines, "Can't detect PHY flash on PHY port 0."));
    EXPECT_TRUE(HasLine(lines, "Can't detect PHY flash on PHY port 1."));
    EXPECT_TRUE(HasLine(lines, "PHY flash found on port 2."));
    EXPECT_FALSE(HasLine(lines, "Can't detect PHY flash on PHY port 3."));
    // Address 6 is the PHY at index 2 (4 + 2). It is remembered apart from the current index,
    // which goes back to 0, so later flash calls can find the flash PHY while other code keeps its
    // own selection.
    EXPECT_EQ(Family().PhyNvmAddress, 6u);
    EXPECT_EQ(Family().CurrentPhyIndex, 0);
    EXPECT_EQ(Handle->ExternalPhyNvm.PhyFlashDetected, 1);

    // The flash functions now reach the flash PHY and select index 0 again.
    uint8_t byte = 0;
    phys[2]->Flash[3] = 0x42;
    ASSERT_EQ(_KopBrakReadPhyFlash8(Handle, 3, &byte), KOP_SUCCESS);
    EXPECT_EQ(byte, 0x42);
    EXPECT_EQ(Family().CurrentPhyIndex, 0);
}

TEST_F(BrakPhyNvmTest, AquantiaDetect_NoFlashAnywhere_NotAvailableAndAddressRestored) {
    Open("0x2042", "api_version=1.8");
    PlugAquantiaPhys(-1, 0xF);
    // Starting from index 3 tells a true restore apart from a plain reset to 0, which the search
    // would otherwise make look the same.
    Family().CurrentPhyIndex = 3;
    EXPECT_EQ(_KopBrakDetectPhyFlash(Handle), KOP_FLASH_DOES_NOT_EXIST);
    EXPECT_EQ(Family().CurrentPhyIndex, 3);
    EXPECT_EQ(Handle->ExternalPhyNvm.PhyFlashDetected, 0);
}

TEST_F(BrakPhyNvmTest, AquantiaReset_MaskedPhysOnly_SecondPassOnFailure_Waits500ms) {
    // A pass covers every PHY in the mask and is repeated as a whole: when only PHY 0 fails, PHY 2
    // is reset a second time as well. The status is that of the last pass, and there is no third
    // one.
    const struct {
        uint32_t FailFirst;  // resets of PHY 0 that never end
        uint32_t Status;
        uint32_t ResetsOfZero, ResetsOfTwo;
    } cases[] = {
        {0, KOP_SUCCESS, 1, 1},
        {1, KOP_SUCCESS, 2, 2},             // the first pass failed, the second is the answer
        {2, KOP_TIMEOUT_ERROR, 2, 2},       // both passes fail
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.FailFirst);
        ASSERT_NO_FATAL_FAILURE(Open("0x2042", "api_version=1.8"));
        auto phys = PlugAquantiaPhys(0, 0x5);  // PHYs 0 and 2
        phys[0]->FailResets = c.FailFirst;
        // Index 1 lies outside the mask, so the reset never needs to select it, and finding it
        // again afterwards proves the selection was restored.
        Family().CurrentPhyIndex = 1;
        const uint64_t start = Now();
        EXPECT_EQ(_KopBrakAquantiaResetPhy(Handle), c.Status);
        EXPECT_EQ(phys[0]->Resets, c.ResetsOfZero);
        EXPECT_EQ(phys[2]->Resets, c.ResetsOfTwo);
        EXPECT_EQ(phys[1]->Resets + phys[3]->Resets, 0u);
        EXPECT_EQ(Family().CurrentPhyIndex, 1);
        EXPECT_EQ(Handle->PhyInterfaceHeld, 0);
        // The lower bound is 500 ms plus 250 ms for each reset: 1000 ms for the first case with
        // its two resets, 1500 ms for the others with four.
        EXPECT_GE(Now() - start, 500'000'000u + 250'000'000u * (c.ResetsOfZero + c.ResetsOfTwo));
        CloseModule();
    }
}

TEST_F(BrakPhyNvmTest, SintrelVersion_FieldsAndText) {
    Open("0x2042");
    auto& phy = PortPhy<emu::EmuAquantiaPhy>();
    // The three registers split differently: 0x0305 into its bytes 3 and 5, 0x00A7 into the
    // nibbles A and 7, and 0x1234 gives only its low byte 0x34.
    phy.Registers[0x1E0020] = 0x0305;
    phy.Registers[0x1EC885] = 0x00A7;
    phy.Registers[0x1EC88F] = 0x1234;
    KOP_PHY_FW_VERSION version{};
    ASSERT_EQ(KopGetPhyFirmwareVersionEx(Handle, 0, &version), KOP_SUCCESS);
    const uint32_t expected[5] = {3, 5, 0xA, 7, 0x34};
    // Each component carries a presence bit besides its number, so a caller has to mask that bit
    // off before using the value.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(version.Component[i], expected[i] | KOP_PHY_FW_VERSION_PRESENT) << i;
    char text[32] = "untouched";
    EXPECT_EQ(KopGetPhyFirmwareVersionExString(Handle, 0, text, sizeof(text)), KOP_SUCCESS);
    // The components are printed in hexadecimal without leading zeros: 0xA becomes "A" and 0x34
    // becomes "34".
    EXPECT_STREQ(text, "3.5.A.7.34");
    char small[5] = "";
    // Five bytes hold four characters and the terminator, so the text is cut to "3.5." and the
    // call still reports success.
    EXPECT_EQ(_KopBrakSintrelGetPhyFirmwareVersionExString(Handle, 0, small, sizeof(small)), KOP_SUCCESS);
    EXPECT_STREQ(small, "3.5.");
    EXPECT_EQ(_KopBrakSintrelGetPhyFirmwareVersionEx(Handle, 1, &version), KOP_INVALID_PARAMETER);
    char other[8] = "keep";
    // For module 1 the text variant returns success and leaves the buffer alone, while the
    // structure variant above returns an error. A caller of the text variant can't learn from the
    // status that nothing was written.
    EXPECT_EQ(_KopBrakSintrelGetPhyFirmwareVersionExString(Handle, 1, other, sizeof(other)), KOP_SUCCESS);
    EXPECT_STREQ(other, "keep");
}

// ---- Cortina EEPROM ----

class BrakCortinaTest : public BrakPhyNvmTest {
protected:
    void OpenCortina(uint32_t i2c_ports, uint8_t phy_port, uint8_t lan_port = 0) {
        Open("0x2040");
        Eeprom = emu::BrakCortinaPhy(Model());
        ASSERT_NE(Eeprom, nullptr);
        // Bit p of `i2c_ports` goes to bit 0 of port p's own register, four bytes apart. 0x6
        // therefore sets 0x881C4 and 0x881C8, which puts ports 1 and 2 in I2C mode.
        for (uint32_t p = 0; p < 4; ++p) Model().Poke(0x881C0 + 4 * p, (i2c_ports >> p) & 1);
        Bus().CombinedPort = phy_port;
        Bus().CombinedAddress = 0xBE;
        // The LAN port is replaced after the open, because the module is always opened as function
        // 0 and the search order depends on this number.
        Family().Hw.port = lan_port;
        // A set flag makes detection return at once, so it is cleared here to make the next call
        // really probe with the ports set up above.
        Handle->ExternalPhyNvm.PhyEepromDetected = 0;
    }
    emu::EmuCortinaEeprom* Eeprom = nullptr;
};

// Ports 1 and 2 are in I2C mode: LAN ports 0 and 1 try them upwards, the others downwards. The
// port tried first answers with one probe (a start and a repeated start); the other only after a
// search of the first.
TEST_F(BrakCortinaTest, Detect_OrderByLanPort) {
    // LAN port 0 tries port 1 and then 2, so a PHY on port 2 is found second; LAN ports 2 and 3
    // try port 2 first, so there a PHY on port 1 is the late one.
    const struct {
        uint8_t LanPort, PhyPort;
        bool FoundFirst;
    } cases[] = {{0, 1, true}, {0, 2, false}, {2, 2, true}, {3, 1, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.LanPort) + " " + std::to_string(c.PhyPort));
        ASSERT_NO_FATAL_FAILURE(OpenCortina(0x6, c.PhyPort, c.LanPort));
        DebugLogCapture log;
        log.Start(Host->host(), 0x200);
        EXPECT_EQ(_KopBrakCortinaDetectI2CPhyEeprom(Handle), KOP_SUCCESS);
        const auto lines = log.Lines(Host->host());
        // The number is written in decimal after the "0x", which reads the same as hexadecimal for
        // the single-digit ports used here.
        EXPECT_TRUE(HasLine(lines, "Detected Cortina PHY at port 0x" + std::to_string(c.PhyPort)));
        EXPECT_EQ(Bus().StartConditions <= 2, c.FoundFirst) << Bus().StartConditions;
        EXPECT_EQ(Family().I2cBitBangPort, c.PhyPort);
        EXPECT_EQ(Handle->ExternalPhyNvm.CortinaPhyAddress, 0xBEu);
        EXPECT_EQ(Handle->ExternalPhyNvm.PhyEepromDetected, 1);
        EXPECT_EQ(Handle->PhyInterfaceHeld, 0);
        // Detected already: nothing is probed again.
        const uint32_t starts = Bus().StartConditions;
        EXPECT_EQ(_KopBrakCortinaDetectI2CPhyEeprom(Handle), KOP_SUCCESS);
        EXPECT_EQ(Bus().StartConditions, starts);
        CloseModule();
    }
}

TEST_F(BrakCortinaTest, Detect_NoPortInI2cMode_ZeroAndSilent) {
    OpenCortina(0, 0, 2);
    DebugLogCapture log;
    log.Start(Host->host(), 0x200);
    // Finding nothing to probe still counts as success. Whether an EEPROM exists can be learnt
    // only from PhyEepromDetected, which stays 0.
    EXPECT_EQ(_KopBrakCortinaDetectI2CPhyEeprom(Handle), KOP_SUCCESS);
    EXPECT_TRUE(log.Lines(Host->host()).empty());
    EXPECT_EQ(Bus().StartConditions, 0u);
    EXPECT_EQ(Handle->ExternalPhyNvm.PhyEepromDetected, 0);
}

TEST_F(BrakCortinaTest, ImageWriteAndRead_RoundTripWithReload) {
    OpenCortina(0x1, 0);
    ASSERT_EQ(_KopBrakCortinaDetectI2CPhyEeprom(Handle), KOP_SUCCESS);
    const std::vector<uint8_t> image = PhyNvmPattern(600, 9);
    ASSERT_EQ(KopWritePhyEepromImage(Handle, const_cast<uint8_t*>(image.data()), 600, 0, PhyNvmProgress),
              KOP_SUCCESS);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), Eeprom->Eeprom.begin()));
    // Percentages are rounded down: 256 of 600 is 42.67 and gives 42, and 512 of 600 is 85.33 and
    // gives 85.
    EXPECT_EQ(g_phy_nvm_progress, (std::vector<uint8_t>{42, 85, 100}));  // offsets 256 and 512, then the end
    EXPECT_EQ(Eeprom->Reloads, 1u);
    // The first byte must have its final value before the PHY reloads. It is held at zero until
    // the rest of the image is in, as the failing write in the next test shows.
    EXPECT_EQ(Eeprom->ByteZeroAtReload, image[0]);
    // Register 17 must be back at 0 after the write, and also after a failed one, so that write
    // mode does not outlast the call.
    EXPECT_EQ(Bus().CombinedRegisters[17], 0);
    EXPECT_EQ(Eeprom->ImageDoneMarks, 1u);

    g_phy_nvm_progress.clear();
    std::vector<uint8_t> back(600, 0);
    ASSERT_EQ(_KopBrakCortinaReadPhyEepromImage(Handle, back.data(), 600, PhyNvmProgress), KOP_SUCCESS);
    EXPECT_EQ(back, image);
    // Reading reports at the start of each 256-byte step, so it begins with 0 and never reaches
    // 100, unlike the write.
    EXPECT_EQ(g_phy_nvm_progress, (std::vector<uint8_t>{0, 42, 85}));
    EXPECT_EQ(Handle->ExternalPhyNvm.PhyNvmOwned, 0);
    EXPECT_EQ(Handle->PhyInterfaceHeld, 0);

    ASSERT_EQ(KopResetPhy(Handle), KOP_SUCCESS);
    // The image write caused the first reload and the reset causes the second; the read in between
    // adds none.
    EXPECT_EQ(Eeprom->Reloads, 2u);
}

TEST_F(BrakCortinaTest, ImageWrite_FailsAtByteFive_ByteZeroStaysZeroAndStillReloads) {
    OpenCortina(0x1, 0);
    ASSERT_EQ(_KopBrakCortinaDetectI2CPhyEeprom(Handle), KOP_SUCCESS);
    Eeprom->FailWriteAt = 5;
    const std::vector<uint8_t> image = PhyNvmPattern(16, 0x31);
    EXPECT_EQ(_KopBrakCortinaWritePhyEepromImage(Handle, const_cast<uint8_t*>(image.data()), 16, 0, nullptr),
              KOP_EEPROM_WRITE_FAILURE);
    // image[0] is 0x31, so a zero here means that the real first byte was never written once byte
    // 5 had failed. The bytes before the failure, such as byte 4, do stay in the EEPROM.
    EXPECT_EQ(Eeprom->Eeprom[0], 0);
    EXPECT_EQ(Eeprom->Eeprom[4], image[4]);
    EXPECT_EQ(Eeprom->Eeprom[6], 0xFF);  // nothing after the failed byte
    // The closing steps run after the failure too: write mode off, done mark, reload and release
    // of ownership. Leaving early on the error would skip them.
    EXPECT_EQ(Bus().CombinedRegisters[17], 0);
    EXPECT_EQ(Eeprom->ImageDoneMarks, 1u);
    EXPECT_EQ(Eeprom->Reloads, 1u);
    EXPECT_EQ(Handle->ExternalPhyNvm.PhyNvmOwned, 0);
}

TEST_F(BrakCortinaTest, Images_EmptyOrTooLong_RefusedBeforeAnything) {
    OpenCortina(0x1, 0);
    std::vector<uint8_t> buffer(4, 0);
    const uint32_t ownership = Commands(0x0008);
    EXPECT_EQ(_KopBrakCortinaWritePhyEepromImage(Handle, buffer.data(), 0, 0, nullptr), KOP_INVALID_PARAMETER);
    // The buffer has only 4 bytes, so the length 0x10000, the first one that no longer fits in 16
    // bits, has to be refused before the data is looked at.
    EXPECT_EQ(_KopBrakCortinaWritePhyEepromImage(Handle, buffer.data(), 0x10000, 0, nullptr), KOP_INVALID_PARAMETER);
    EXPECT_EQ(_KopBrakCortinaReadPhyEepromImage(Handle, buffer.data(), 0, nullptr), KOP_INVALID_PARAMETER);
    // The unchanged count of 0x0008 commands shows that the lengths are checked before NVM
    // ownership is asked for.
    EXPECT_EQ(Commands(0x0008), ownership);
    EXPECT_EQ(Eeprom->ByteWrites, 0u);
}

// ---- Bcm ----

TEST_F(BrakPhyNvmTest, BcmUpload_SequencesWordsAndChecksumFlag) {
    // The two values share their low 12 bits, so the outcome hangs on the top four alone. The flag
    // is read after the upload, which is why the memory checks below hold for the failing case as
    // well.
    const struct {
        uint16_t Checksum;
        uint32_t Status;
    } cases[] = {{0x7123, KOP_SUCCESS}, {0xC123, KOP_FAILED_CALCULATE_FIRMWARE_CRC_CHECKSUM}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Checksum);
        ASSERT_NO_FATAL_FAILURE(Open("0x2008"));
        auto& phy = PortPhy<emu::EmuBcmPhy>();
        phy.ChecksumAfterStart = c.Checksum;
        const std::vector<uint8_t> image = PhyNvmPattern(1024, 0x10);
        EXPECT_EQ(KopUploadFirmwareModule(Handle, 0, const_cast<uint8_t*>(image.data()), 1024, PhyNvmProgress),
                  c.Status);
        // The loader the prior sequence places, and the image from address 0, little-endian.
        EXPECT_EQ(phy.Memory[0xFFFF0000], 0xE59F1018u);
        EXPECT_EQ(phy.Memory[0xFFFF0020], 0x00040021u);
        EXPECT_EQ(phy.Memory[0xC3000000], 0u);  // cleared again after the upload
        // 1024 bytes make 256 words of four bytes, so the count proves that the whole image went
        // through the burst path.
        EXPECT_EQ(phy.BurstWords, 256u);
        // Checks the first and the last word. At address 0 the bytes 0x10, 0x17, 0x1E and 0x25
        // must read as 0x251E1710. The braces widen each byte to unsigned before the shift, so a
        // high byte of 0x80 or more can't reach an int's sign bit.
        for (uint32_t k : {0u, 1020u}) {
            EXPECT_EQ(phy.Memory[k], uint32_t{image[k + 3]} << 24 | uint32_t{image[k + 2]} << 16 |
                                         uint32_t{image[k + 1]} << 8 | image[k]);
        }
        EXPECT_EQ(phy.Starts, 1u);
        EXPECT_EQ(phy.Registers[0x1E8004], 0x5555);
        // One report comes at the start of each 256-byte step, so the list ends at 75 and no 100
        // follows, even on success.
        EXPECT_EQ(g_phy_nvm_progress, (std::vector<uint8_t>{0, 25, 50, 75}));
        EXPECT_EQ(Handle->PhyInterfaceHeld, 0);
        CloseModule();
    }
}

TEST_F(BrakPhyNvmTest, BcmUpload_RefusalsAndProcessorNeverRunning) {
    Open("0x2009");
    auto& phy = PortPhy<emu::EmuBcmPhy>();
    std::vector<uint8_t> image(8, 0x11);
    const uint32_t writes = Commands(0x0629) + Commands(0x0628);
    // Six bytes are not a whole number of 32-bit words, which is answered as a bad image, while a
    // null pointer or a zero length is a bad parameter.
    EXPECT_EQ(_KopBrakBcmUploadFirmware(Handle, image.data(), 6, nullptr), KOP_FLASH_IMAGE_BAD);
    EXPECT_EQ(_KopBrakBcmUploadFirmware(Handle, nullptr, 8, nullptr), KOP_INVALID_PARAMETER);
    EXPECT_EQ(_KopBrakBcmUploadFirmware(Handle, image.data(), 0, nullptr), KOP_INVALID_PARAMETER);
    EXPECT_EQ(Commands(0x0629) + Commands(0x0628), writes);  // no register touched
    EXPECT_EQ(KopUploadFirmwareModule(Handle, 1, image.data(), 8, nullptr), KOP_INVALID_PARAMETER);
    EXPECT_EQ(Handle->PhyInterfaceHeld, 0);

    phy.NeverStarts = true;
    DebugLogCapture log;
    log.Start(Host->host(), 0x180);
    const uint64_t start = Now();
    EXPECT_EQ(_KopBrakBcmUploadFirmware(Handle, image.data(), 8, nullptr), KOP_TIMEOUT_ERROR);
    // The wait for the processor lasts two seconds; the bound leaves 1 ms of slack for rounding at
    // the end of the polling.
    EXPECT_GE(Now() - start, 2'000'000'000u - 1'000'000u);
    EXPECT_TRUE(HasLine(log.Lines(Host->host()), "PHY processor not running after firmware upload"));
}

TEST_F(BrakPhyNvmTest, BcmReset_RestartsAndWaitsForBothDevices) {
    Open("0x200A");
    auto& phy = PortPhy<emu::EmuBcmPhy>();
    ASSERT_EQ(KopResetPhy(Handle), KOP_SUCCESS);
    EXPECT_EQ(phy.Restarts, 1u);
    // Both devices' soft resets (register 0 = 0x8000 of devices 1 and 3).
    EXPECT_EQ(phy.Registers[0x10000], 0x8000);
    // The key holds the device number from bit 16 upwards and the register below it, so 0x30000 is
    // register 0 of device 3.
    EXPECT_EQ(phy.Registers[0x30000], 0x8000);
    EXPECT_EQ(Handle->PhyInterfaceHeld, 0);
    phy.NeverStarts = true;
    // The reset above left the processor running, and the wait would see that at once. Both fields
    // are needed to make it run into its timeout.
    phy.Running = false;
    const uint64_t start = Now();
    EXPECT_EQ(_KopBrakBcmResetPhy(Handle), KOP_TIMEOUT_ERROR);
    EXPECT_GE(Now() - start, 2'000'000'000u - 1'000'000u);
    EXPECT_EQ(Handle->PhyInterfaceHeld, 0);
}

// ---- PHY identification NVM ----

TEST_F(BrakPhyNvmTest, PhyIdNvm_FirstGeneration_NotSupported) {
    Open("0x2000");
    DebugLogCapture log;
    log.Start(Host->host(), 0x40200);
    EXPECT_FALSE(_KopBrakIsPhyIdNvmSupported(Handle));
    const auto lines = log.Lines(Host->host());
    EXPECT_TRUE(HasLine(lines, "INFO: Skip getting PHY ID NVMR configuration for this device."));
    EXPECT_TRUE(HasLine(lines, "ERROR: Unable to get OCP Phy Id Configuration"));
    // The configuration function reports the refusal as a status, which the support check above
    // turns into false plus the second log line.
    EXPECT_EQ(_KopBrakGetPhyIdNvmConfiguration(Handle), KOP_INVALID_PARAMETER);
}

TEST_F(BrakPhyNvmTest, PhyIdNvm_ProbeByPort) {
    // Port 1 is tried first and port 3 only when port 1 stays silent. When both are silent the
    // port remains 3, the last one tried, so the port number alone does not say that the NVM
    // exists.
    const struct {
        bool SilentOne, SilentThree;
        bool Supported;
        uint8_t Port;
    } cases[] = {{false, false, true, 1}, {true, false, true, 3}, {true, true, false, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Port);
        ASSERT_NO_FATAL_FAILURE(Open("0x2038"));
        Bus().PhyIdNvmSilent[1] = c.SilentOne;
        Bus().PhyIdNvmSilent[3] = c.SilentThree;
        EXPECT_EQ(KopIsPhyIdNvmSupported(Handle), c.Supported);
        EXPECT_EQ(Family().PhyIdNvmPort, c.Port);
        // Address and size are set even in the case where no port answers, so neither can stand in
        // for the result of the probe.
        EXPECT_EQ(Family().PhyIdNvmDeviceAddress, 0xA8);
        EXPECT_EQ(Family().PhyIdNvmSize, 256u);
        CloseModule();
    }
}

TEST_F(BrakPhyNvmTest, PhyIdNvm_BytesAndImageRoundTrip) {
    Open("0x2038");
    ASSERT_TRUE(KopIsPhyIdNvmSupported(Handle));
    const std::vector<uint8_t> image = PhyNvmPattern(256, 0x40);
    const uint32_t before = Bus().CommandWrites;
    ASSERT_EQ(KopWritePhyIdNvmImage(Handle, const_cast<uint8_t*>(image.data()), 256, PhyNvmProgress), KOP_SUCCESS);
    // Data moves in 16-bit words, so 256 bytes take 128 commands. The dispatcher probes again on
    // each image call, even though support was established at the top of the test.
    EXPECT_EQ(Bus().CommandWrites - before, 1u + 128u);  // the dispatcher's probe, then one per word
    EXPECT_TRUE(std::equal(image.begin(), image.end(), Bus().PhyIdNvm.begin()));
    // A report comes every 50 bytes, rounded down: 50 of 256 is 19.5 and gives 19, and 250 of 256
    // is 97.7 and gives 97.
    EXPECT_EQ(g_phy_nvm_progress, (std::vector<uint8_t>{0, 19, 39, 58, 78, 97}));  // offsets 0, 50, ... 250
    g_phy_nvm_progress.clear();
    std::vector<uint8_t> back(256, 0);
    ASSERT_EQ(KopReadPhyIdNvmImage(Handle, back.data(), 256, PhyNvmProgress), KOP_SUCCESS);
    EXPECT_EQ(back, image);
    EXPECT_EQ(g_phy_nvm_progress.size(), 6u);
    EXPECT_EQ(Model().Peek(0x881AC + 4) & 0x100, 0u);  // the port's lines are not bit-banged

    uint8_t byte = 0;
    ASSERT_EQ(KopWritePhyIdNvm8(Handle, 0x21, 0xEE), KOP_SUCCESS);
    // Offsets 0x20 and 0x21 share one 16-bit word, so writing a single byte must carry the other
    // half over unchanged.
    EXPECT_EQ(Bus().PhyIdNvm[0x20], image[0x20]);  // the neighbour is kept
    // 0x121 is cut to 0x21, so the read returns the byte just written instead of failing for lying
    // past the 256 bytes.
    ASSERT_EQ(KopReadPhyIdNvm8(Handle, 0x121, &byte), KOP_SUCCESS);  // low 8 bits of the offset
    EXPECT_EQ(byte, 0xEE);
    EXPECT_EQ(Handle->ExternalPhyNvm.PhyNvmOwned, 0);
}

// An odd length moves the last byte alone: nothing past the caller's buffer is read or written.
TEST_F(BrakPhyNvmTest, PhyIdNvm_OddLength_StaysInsideTheBuffer) {
    Open("0x2038");
    ASSERT_TRUE(KopIsPhyIdNvmSupported(Handle));
    // The filler makes a stray write visible: a length of 3 moves bytes 0 and 1 as one word and
    // byte 2 alone, so byte 3 must still be 0x77.
    Bus().PhyIdNvm.fill(0x77);
    std::vector<uint8_t> image = {1, 2, 3};
    ASSERT_EQ(KopWritePhyIdNvmImage(Handle, image.data(), 3, nullptr), KOP_SUCCESS);
    EXPECT_EQ(Bus().PhyIdNvm[2], 3);
    EXPECT_EQ(Bus().PhyIdNvm[3], 0x77);
    std::vector<uint8_t> back(3, 0);
    ASSERT_EQ(KopReadPhyIdNvmImage(Handle, back.data(), 3, nullptr), KOP_SUCCESS);
    EXPECT_EQ(back, image);
}

}  // namespace

// Register 17 is written until it takes, 100 tries 100 ms apart: the 100th try still starts the
// write; when all 100 fail nothing reaches the EEPROM, ownership goes back, and the answer is a
// timeout.
TEST_F(BrakCortinaTest, ImageWrite_WriteModeRetriedHundredTimes) {
    const struct {
        uint32_t Failures;
        uint32_t Status;
    } cases[] = {{99, KOP_SUCCESS}, {100, KOP_TIMEOUT_ERROR}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Failures);
        ASSERT_NO_FATAL_FAILURE(OpenCortina(0x1, 0));
        ASSERT_EQ(_KopBrakCortinaDetectI2CPhyEeprom(Handle), KOP_SUCCESS);
        const std::vector<uint8_t> image = PhyNvmPattern(8, 0x51);
        emu::EmuCommandFault fault;
        fault.ReturnCode = 5;
        fault.Forever = false;
        fault.Remaining = c.Failures;
        // The fault is armed only after detection, so all of its failures are spent on the write
        // under test. It ends after `Remaining` commands: with 99 the 100th try gets through.
        Adapter().Faults[0x0628] = fault;  // PHY register writes
        const uint32_t writes = Commands(0x0628);
        const uint64_t start = Now();
        EXPECT_EQ(_KopBrakCortinaWritePhyEepromImage(Handle, const_cast<uint8_t*>(image.data()), 8, 0, nullptr),
                  c.Status);
        EXPECT_GE(Commands(0x0628) - writes, 100u);
        // A hundred tries have 99 pauses of 100 ms between them, so at least 9.9 seconds pass in
        // both cases.
        EXPECT_GE(Now() - start, 99 * 100'000'000ull);
        if (c.Status == KOP_SUCCESS) {
            EXPECT_TRUE(std::equal(image.begin(), image.end(), Eeprom->Eeprom.begin()));
            EXPECT_EQ(Eeprom->Reloads, 1u);
        } else {
            // Exactly 100 means that no further register write follows the last try: write mode
            // was never entered, so there is none to switch off, and no reload is started.
            EXPECT_EQ(Commands(0x0628) - writes, 100u);
            EXPECT_EQ(Eeprom->ByteWrites, 0u);
            EXPECT_EQ(Eeprom->Reloads, 0u);
        }
        EXPECT_EQ(Handle->ExternalPhyNvm.PhyNvmOwned, 0);
        CloseModule();
    }
}

}  // namespace brakphynvm_test
