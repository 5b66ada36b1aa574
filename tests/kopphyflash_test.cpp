// SPI flash of an external Aquantia PHY through its NVR interface: the device core's PHY-flash
// routines, put into the PHY-flash slots of an opened 40G adapter of an Aquantia-family device,
// reach the emulated Aquantia PHY of the adapter's port through the adapter's PHY register road
// (the firmware's PHY-register commands), which runs the SPI transactions against the PHY's flash.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "devices/brak/brakmodel.h"
#include "devices/emuphy_aq.h"
#include "devices/brak/brakphydev.h"
#include "kop.h"
#include "support/brakadapter.h"
#include "support/loglines.h"
#include "support/testhost.h"

namespace kopphyflash_test {

namespace {

constexpr const char* kPhyFlashFunction =
    "function 0:3:0.0 vendor=0x7A4E device=0x2042 subvendor=0x7A4E subdevice=0x0001 revision=1 model=brak "
    "bar0=mem64p:0xF0000000:0x800000 bar3=mem64p:0xF1000000:0x8000 caps=pm,msi,msix,pcie driver=brakd unit=0";
// A PHY register access the PHY fails reaches the caller as this status.
constexpr uint32_t kMdioError = KOP_INVALID_PHY_REGISTER;

// Puts the device address in the upper 16 bits and the register in the lower 16, so Key(30,
// 0x0104) is 0x001E0104. The same key indexes the PHY's register contents and its sets of failing
// reads and writes. A register number above 0xFFFF would run into the device bits.
uint32_t Key(uint32_t device, uint32_t reg) { return device << 16 | reg; }

// The progress callback receives just a percentage and no context pointer, so the values have to
// be collected in a global. It outlives a single test, which is why OpenPhy and the image round
// trips clear it before they compare.
std::vector<uint8_t> g_progress;
void RecordProgress(uint8_t percent) { g_progress.push_back(percent); }

// Tests reach the flash in two ways: the Kop... calls go through the slots that OpenPhy fills,
// while the _Kop... calls enter the core routines directly. Expectations are then checked on both
// sides, in the driver's handle and in the emulated PHY's registers, flash bytes and counters.
class PhyFlashTest : public BrakModuleTest {
protected:
    // An ASSERT inside OpenPhy returns from OpenPhy alone. The wrapper passes the fatal failure
    // on, so that a test body does not run with a null Phy.
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(OpenPhy()); }

    // Opens the adapter afresh (a new PHY with an erased flash) and puts the core's PHY-flash
    // routines into its slots; the PHY register slots stay the 40G family's.
    void OpenPhy() {
        // Closing first lets a test call this again halfway through, as the erase test does for
        // each of its cases. Phy is reset together with the module, so a failed open leaves a null
        // pointer and not one into the previous model.
        CloseModule();
        Phy = nullptr;
        g_progress.clear();
        Lines_.clear();
        ModuleOpen open;
        open.Function = kPhyFlashFunction;
        ASSERT_EQ(OpenModule(open), KOP_SUCCESS);
        // The cast gives null when the port carries another kind of PHY, which the next line turns
        // into a failure before a test uses the pointer.
        Phy = dynamic_cast<emu::EmuAquantiaPhy*>(emu::BrakPortPhy(Model()));
        ASSERT_NE(Phy, nullptr);
        // The slots are replaced after the open has succeeded, so these routines stand whatever
        // the open put there.
        auto& f = Handle->Functions;
        f.AcquirePhyFlashOwnership = _KopAquantiaPreparePhyFlash;
        f.ReleasePhyFlashOwnership = _KopAquantiaReleasePhyFlash;
        f.DetectPhyFlash = _KopAquantiaDetectPhyFlash;
        f.ReadPhyFlash8 = _KopAquantiaReadPhyFlash8;
        f.WritePhyFlash8 = _KopAquantiaWritePhyFlash8;
        f.ReadPhyFlash16 = _KopReadPhyFlash16;
        f.ReadPhyFlash32 = _KopReadPhyFlash32;
        f.WritePhyFlash16 = _KopWritePhyFlash16;
        f.WritePhyFlash32 = _KopWritePhyFlash32;
        f.ReadPhyFlashImage = _KopAquantiaReadPhyFlashImage;
        f.WritePhyFlashImage = _KopAquantiaWritePhyFlashImage;
        f.ErasePhyFlash = _KopAquantiaErasePhyFlash;
        // Ownership flag and detected flash kind start from zero, so each test decides for itself
        // whether a detection comes first.
        Handle->ExternalPhyNvm = {};
    }

    // A register of the NVR interface's device (30) of the PHY.
    uint16_t& Nvr(uint32_t reg) { return Phy->Registers[Key(30, reg)]; }
    // Switches the emulated flash to the identity 1F 24 00, which detection reports as kind 0x2400
    // with 0x80000 bytes. With page256 false the flash has larger pages, and taking ownership is
    // refused. The driver's handle is not touched: a test that switches after earlier accesses
    // must clear ExternalPhyNvm itself.
    void UseDataFlash(bool page256) {
        Phy->Id[0] = 0x1F;
        Phy->Id[1] = 0x24;
        Phy->Id[2] = 0x00;
        Phy->Page256 = page256;
    }
    // Ownership was given back and every transaction ran under it, with a fitting configuration.
    void ExpectCleanEnd() {
        // The flag is the driver's own record of ownership and the register is the PHY's side of
        // it; both have to agree that it ended. The two error counts must be zero, so the check
        // can be repeated after each round of a loop.
        EXPECT_EQ(Handle->ExternalPhyNvm.PhyNvmOwned, 0);
        EXPECT_EQ(Nvr(0xC452), 0);  // the release sequence ran last
        EXPECT_EQ(Phy->UnownedTransactions, 0u);
        EXPECT_EQ(Phy->ProtocolErrors, 0u);
        EXPECT_FALSE(Phy->WriteEnabled);
    }
    void StartLog() { Log_.Start(Host->host(), 0x180); }
    bool Logged(const std::string& line) {
        // The captured lines are fetched once and kept, so several messages can be checked against
        // one capture. A test that starts a second capture must clear Lines_ first, or it is
        // answered from the old lines. Searching with rfind from position 0 matches at the start
        // of a line and nowhere else.
        if (Lines_.empty()) Lines_ = Log_.Lines(Host->host());
        // Some messages have no line end: the next line then follows them on the same line.
        return std::any_of(Lines_.begin(), Lines_.end(),
                           [&line](const std::string& l) { return l.rfind(line, 0) == 0; });
    }

    // Borrowed from the adapter's model and valid until the next OpenPhy.
    emu::EmuAquantiaPhy* Phy = nullptr;
    DebugLogCapture Log_;
    std::vector<std::string> Lines_;
};

// ---- detection ----

TEST_F(PhyFlashTest, Detect_JedecIdGivesManufacturerKindAndSize) {
    // Kind is the second and third ID byte joined: 0x20 and 0x39 give 0x2039. Size cannot be
    // computed from the third byte alone: 0x13 fits 1 << 19 = 0x80000, but 0x39 and 0xFF do not
    // follow that rule. The manufacturer matters too, since 0x1A is accepted under 0xC2 and
    // refused under 0xEF.
    struct Case {
        uint8_t Id[3];
        uint32_t Status, Size, Kind;
    };
    const Case cases[] = {
        {{0xC2, 0x20, 0x39}, KOP_SUCCESS, 0x2000000, 0x2039},
        {{0x1F, 0x24, 0x00}, KOP_SUCCESS, 0x80000, 0x2400},
        {{0x1F, 0x46, 0x01}, KOP_SUCCESS, 0x200000, 0x4601},
        {{0xEF, 0x40, 0x13}, KOP_SUCCESS, 0x80000, 0x4013},
        {{0x20, 0xBA, 0x22}, KOP_SUCCESS, 0x10000000, 0xBA22},
        {{0xC2, 0x20, 0x1A}, KOP_SUCCESS, 0x4000000, 0x201A},
        {{0xEF, 0x40, 0xFF}, KOP_SUCCESS, 0x200000, 0x40FF},
        {{0xEF, 0x40, 0x12}, KOP_FLASH_DOES_NOT_EXIST, 0, 0x4012},
        {{0xEF, 0x40, 0x1A}, KOP_FLASH_DOES_NOT_EXIST, 0, 0x401A},
        {{0x9D, 0x60, 0x18}, KOP_FLASH_DOES_NOT_EXIST, 0, 0x6018},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << int(c.Id[0]) << " " << int(c.Id[1]) << " " << int(c.Id[2]));
        std::copy(std::begin(c.Id), std::end(c.Id), Phy->Id);
        // Without this, the kind found for the previous case would still be in the handle when the
        // next ID is read.
        Handle->ExternalPhyNvm = {};
        KOP_PHY_FLASH_INFO info{};
        EXPECT_EQ(KopDetectPhyFlash(Handle, &info), c.Status);
        // Manufacturer and kind are expected for refused flashes as well, so a caller can still
        // tell which chip was found; just Size and Detected stay zero.
        EXPECT_EQ(info.Manufacturer, c.Id[0]);
        EXPECT_EQ(info.Kind, c.Kind);
        EXPECT_EQ(info.Size, c.Size);
        EXPECT_EQ(info.Detected, c.Status == KOP_SUCCESS ? 1 : 0);
        ExpectCleanEnd();
    }
}

TEST_F(PhyFlashTest, Detect_IdCommandNeverEnds_FlashDoesNotExistAndOwnershipGivenBack) {
    // A value of -1 keeps the command running for good, whereas a positive count runs out. The
    // caller sees a missing flash and not a timeout; the timeout shows up in the log alone.
    Phy->CommandStuckReads = -1;
    StartLog();
    KOP_PHY_FLASH_INFO info{};
    EXPECT_EQ(KopDetectPhyFlash(Handle, &info), KOP_FLASH_DOES_NOT_EXIST);
    EXPECT_TRUE(Logged("NVR command timed out."));
    EXPECT_TRUE(Logged("Can't execute NVR command."));
    EXPECT_EQ(Handle->ExternalPhyNvm.PhyNvmOwned, 0);
    EXPECT_EQ(Nvr(0xC452), 0);
}

TEST_F(PhyFlashTest, Detect_CallerHoldsOwnership_KeepsIt) {
    ASSERT_EQ(KopAcquirePhyFlashOwnership(Handle), KOP_SUCCESS);
    KOP_PHY_FLASH_INFO info{};
    EXPECT_EQ(KopDetectPhyFlash(Handle, &info), KOP_SUCCESS);
    // Detection takes ownership when nobody holds it, but must not give back what its caller took.
    // The value 3 in 0xC452 is what the acquire sequence leaves, so the PHY side is still held
    // too.
    EXPECT_EQ(Handle->ExternalPhyNvm.PhyNvmOwned, 1);
    EXPECT_EQ(Nvr(0xC452), 3);
    EXPECT_EQ(KopReleasePhyFlashOwnership(Handle), KOP_SUCCESS);
    ExpectCleanEnd();
}

// ---- bytes and wider accesses ----

TEST_F(PhyFlashTest, Bytes_WriteThenReadBack_HighPartAtLowerOffset) {
    for (const bool data_flash : {false, true}) {
        SCOPED_TRACE(data_flash ? "DataFlash" : "SPI flash");
        if (data_flash) UseDataFlash(true);
        // The second round must not profit from what the first one left: the handle is cleared and
        // the flash put back to the erased state. No detection is requested, so the accesses have
        // to work from an empty ExternalPhyNvm.
        Handle->ExternalPhyNvm = {};
        std::fill(Phy->Flash.begin(), Phy->Flash.end(), 0xFF);
        // 0x7FFFF is the last byte of the 0x80000-byte flash, and the 16-bit access further down
        // uses the odd offset 0x2001, so neither the upper limit nor alignment may get in the way.
        EXPECT_EQ(KopWritePhyFlash8(Handle, 0x7FFFF, 0x5A), KOP_SUCCESS);
        EXPECT_EQ(KopWritePhyFlash32(Handle, 0x1000, 0x12345678), KOP_SUCCESS);
        EXPECT_EQ(KopWritePhyFlash16(Handle, 0x2001, 0xBEEF), KOP_SUCCESS);
        EXPECT_EQ(Phy->Flash[0x7FFFF], 0x5A);
        EXPECT_EQ((std::vector<uint8_t>(Phy->Flash.begin() + 0x1000, Phy->Flash.begin() + 0x1004)),
                  (std::vector<uint8_t>{0x12, 0x34, 0x56, 0x78}));
        EXPECT_EQ(Phy->Flash[0x2001], 0xBE);
        EXPECT_EQ(Phy->Flash[0x2002], 0xEF);
        uint8_t byte = 0;
        uint16_t word = 0;
        uint32_t dword = 0;
        EXPECT_EQ(KopReadPhyFlash8(Handle, 0x7FFFF, &byte), KOP_SUCCESS);
        EXPECT_EQ(KopReadPhyFlash16(Handle, 0x2001, &word), KOP_SUCCESS);
        EXPECT_EQ(KopReadPhyFlash32(Handle, 0x1000, &dword), KOP_SUCCESS);
        EXPECT_EQ(byte, 0x5A);
        EXPECT_EQ(word, 0xBEEF);
        EXPECT_EQ(dword, 0x12345678u);
        ExpectCleanEnd();
    }
}

TEST_F(PhyFlashTest, Bytes_CallerHoldsOwnership_TakenOnce) {
    ASSERT_EQ(KopAcquirePhyFlashOwnership(Handle), KOP_SUCCESS);
    uint32_t dword = 0;
    EXPECT_EQ(KopWritePhyFlash16(Handle, 0x10, 0xA5C3), KOP_SUCCESS);
    EXPECT_EQ(KopReadPhyFlash32(Handle, 0x10, &dword), KOP_SUCCESS);
    // The write stored A5 C3 at 0x10 and 0x11; the two bytes after it are still erased, which
    // makes the 32-bit value 0xA5C3FFFF.
    EXPECT_EQ(dword, 0xA5C3FFFFu);
    // One acquisition in total: the write and the read found the caller's ownership and did not
    // run the sequence again.
    EXPECT_EQ(Phy->Acquisitions, 1u);
    EXPECT_EQ(Handle->ExternalPhyNvm.PhyNvmOwned, 1);
    EXPECT_EQ(KopReleasePhyFlashOwnership(Handle), KOP_SUCCESS);
    ExpectCleanEnd();
}

TEST_F(PhyFlashTest, WriteByte_AtFlashSize_InvalidParameterLoggedAndOwnershipGivenBack) {
    // The returned info is thrown away. Detection runs for what it leaves in the handle, the size
    // 0x80000 that the offset is checked against.
    ASSERT_EQ(KopDetectPhyFlash(Handle, std::make_unique<KOP_PHY_FLASH_INFO>().get()), KOP_SUCCESS);
    StartLog();
    EXPECT_EQ(_KopAquantiaWritePhyFlash8(Handle, 0x80000, 0), KOP_INVALID_PARAMETER);
    EXPECT_TRUE(Logged("Specified offset is not in range of flash."));
    // The refused byte has the value 0, so a single stray write would lower this count to 0x7FFFF.
    EXPECT_EQ(std::count(Phy->Flash.begin(), Phy->Flash.end(), 0xFF), 0x80000);
    ExpectCleanEnd();
}

// ---- images, pages and erase ----

TEST_F(PhyFlashTest, Image_257Bytes_TwoPagesSecondPaddedWithFF_ReadsBack) {
    for (const bool data_flash : {false, true}) {
        SCOPED_TRACE(data_flash ? "DataFlash" : "SPI flash");
        if (data_flash) UseDataFlash(true);
        Handle->ExternalPhyNvm = {};
        std::fill(Phy->Flash.begin(), Phy->Flash.end(), 0x00);  // needs the erase
        g_progress.clear();
        std::vector<uint8_t> image(257);
        // Since 7 is odd, the 256 bytes of the first page all differ (1, 8, 15, ...), so swapped
        // or shifted bytes within a page show up in the comparison.
        for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7 + 1);
        EXPECT_EQ(KopWritePhyFlashImage(Handle, image.data(), 257, 1, RecordProgress), KOP_SUCCESS);
        EXPECT_EQ(std::vector<uint8_t>(Phy->Flash.begin(), Phy->Flash.begin() + 257), image);
        EXPECT_EQ(std::count(Phy->Flash.begin() + 257, Phy->Flash.end(), 0xFF), 0x80000 - 257);
        // After the first page 256 of 257 bytes are done, 99.6 percent, reported as 99. A write
        // ends with 100 twice, the read below with 100 once.
        EXPECT_EQ(g_progress, (std::vector<uint8_t>{0, 99, 100, 100}));
        ExpectCleanEnd();

        // A buffer of exactly the length: the last group stores its one byte only.
        std::vector<uint8_t> back(257);
        g_progress.clear();
        EXPECT_EQ(_KopAquantiaReadPhyFlashImage(Handle, back.data(), 257, RecordProgress), KOP_SUCCESS);
        EXPECT_EQ(back, image);
        EXPECT_EQ(g_progress, (std::vector<uint8_t>{0, 99, 100}));
        ExpectCleanEnd();
    }
}

TEST_F(PhyFlashTest, Image_PageProgramFails_PageLoggedAndWritesDisabled) {
    // The failing register is set before the detection, which must succeed all the same. The
    // capture starts after it, so the log holds messages of the image write alone. The 600 bytes
    // would span three pages, but the write stops at the first one, before any progress is
    // reported.
    Phy->FailWrites.insert(Key(30, 0x0104));
    std::vector<uint8_t> image(600, 0x11);
    ASSERT_EQ(KopDetectPhyFlash(Handle, std::make_unique<KOP_PHY_FLASH_INFO>().get()), KOP_SUCCESS);
    StartLog();
    EXPECT_EQ(KopWritePhyFlashImage(Handle, image.data(), 600, 0, RecordProgress), kMdioError);
    EXPECT_TRUE(Logged("Can't set write PHY flash page 0x0."));
    EXPECT_TRUE(g_progress.empty());
    ExpectCleanEnd();
}

TEST_F(PhyFlashTest, Page_FallbackProgramsWholePage_CommandsAndTimeouts) {
    ASSERT_EQ(KopDetectPhyFlash(Handle, std::make_unique<KOP_PHY_FLASH_INFO>().get()), KOP_SUCCESS);
    // The page routine is called directly here, so the test makes the preparations itself:
    // ownership, write enable, NVR configuration and the flash offset, which matches the 0x100
    // passed to the routine.
    ASSERT_EQ(KopAcquirePhyFlashOwnership(Handle), KOP_SUCCESS);
    ASSERT_EQ(_KopAquantiaEnablePhyFlashWrite(Handle, 1), KOP_SUCCESS);
    ASSERT_EQ(_KopAquantiaChangePhyNvrConfig(Handle, 4, 0, 3), KOP_SUCCESS);
    ASSERT_EQ(_KopAquantiaSetPhyFlashOffset(Handle, 0x100), KOP_SUCCESS);
    // With 0x104 bytes and a page starting at 0x100, four image bytes fall into this page. The
    // whole page is still programmed, in 256 / 4 = 64 commands, and the other 0xFC bytes are sent
    // as FF. All commands but the last carry the bit 0x0400.
    std::vector<uint8_t> image(0x104, 0x42);
    Phy->Commands.clear();
    EXPECT_EQ(KopWriteAquantiaPhyFlashPage(Handle, image.data(), 0x104, 0x100), KOP_SUCCESS);
    std::vector<uint16_t> programs;
    for (uint16_t c : Phy->Commands) {
        if ((c & 0xFF) == 0x02) programs.push_back(c);
    }
    ASSERT_EQ(programs.size(), 64u);
    EXPECT_EQ(std::count(programs.begin(), programs.end(), 0xC402), 63);
    EXPECT_EQ(programs.back(), 0xC002);
    EXPECT_EQ(std::count(Phy->Flash.begin() + 0x100, Phy->Flash.begin() + 0x104, 0x42), 4);
    EXPECT_EQ(std::count(Phy->Flash.begin() + 0x104, Phy->Flash.begin() + 0x200, 0xFF), 0xFC);

    // A command that runs longer than the program waits for it (3,000 reads), and a flash that
    // never gets ready.
    Phy->CommandStuckReads = 3000;
    StartLog();
    EXPECT_EQ(KopWriteAquantiaPhyFlashPage(Handle, image.data(), 0x104, 0), KOP_TIMEOUT_ERROR);
    EXPECT_TRUE(Logged("NVR command error."));
    // The stall has to be used up here; otherwise the next call would fail on the stuck command
    // and never reach the busy flash.
    EXPECT_EQ(Phy->CommandStuckReads, 0);
    Phy->BusyStatusReads = 1000;
    EXPECT_EQ(KopWriteAquantiaPhyFlashPage(Handle, image.data(), 0x104, 0), KOP_TIMEOUT_ERROR);
    Phy->BusyStatusReads = 0;
    EXPECT_EQ(KopReleasePhyFlashOwnership(Handle), KOP_SUCCESS);
}

TEST_F(PhyFlashTest, Erase_OutcomesOfTheFlashStatus) {
    struct Case {
        bool DataFlash;
        bool EraseError;
        int BusyReads;
        uint32_t Status;
    };
    // Three busy reads end within the wait, 1000 outlast it. An erase error is told apart from a
    // flash that stays busy by its own status.
    const Case cases[] = {
        {false, false, 3, KOP_SUCCESS},
        {true, false, 3, KOP_SUCCESS},
        {false, true, 0, KOP_FLASH_COULD_NOT_ERASED},
        {false, false, 1000, KOP_TIMEOUT_ERROR},
        {true, false, 1000, KOP_TIMEOUT_ERROR},  // a DataFlash with 256-byte pages that stays busy
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.DataFlash << c.EraseError << c.BusyReads);
        // A fresh PHY for each case keeps error flags and leftover busy reads of a failing case
        // away from the next one.
        ASSERT_NO_FATAL_FAILURE(OpenPhy());
        if (c.DataFlash) UseDataFlash(true);
        std::fill(Phy->Flash.begin(), Phy->Flash.end(), 0x00);
        Phy->EraseError = c.EraseError;
        Phy->EraseBusyReads = c.BusyReads;
        EXPECT_EQ(KopDetectPhyFlash(Handle, std::make_unique<KOP_PHY_FLASH_INFO>().get()), KOP_SUCCESS);
        EXPECT_EQ(KopErasePhyFlash(Handle), c.Status);
        // The emulated flash ends up erased in the failing cases too, so what separates the cases
        // is the reported status and not the contents.
        EXPECT_EQ(std::count(Phy->Flash.begin(), Phy->Flash.end(), 0xFF), 0x80000);
        Phy->BusyStatusReads = 0;
        EXPECT_EQ(Handle->ExternalPhyNvm.PhyNvmOwned, 0);
        EXPECT_EQ(Phy->UnownedTransactions, 0u);
    }
}

TEST_F(PhyFlashTest, Erase_OwnershipNotTaken_NothingErased) {
    // Detection needs the NVR interface itself, so it has to run before the interface is made
    // busy.
    ASSERT_EQ(KopDetectPhyFlash(Handle, std::make_unique<KOP_PHY_FLASH_INFO>().get()), KOP_SUCCESS);
    std::fill(Phy->Flash.begin(), Phy->Flash.end(), 0x5A);
    Phy->NvrBusyReads = -1;  // the PHY firmware keeps the NVR interface busy
    Phy->Commands.clear();
    StartLog();
    EXPECT_EQ(KopErasePhyFlash(Handle), KOP_TIMEOUT_ERROR);
    EXPECT_EQ(std::count(Phy->Flash.begin(), Phy->Flash.end(), 0x5A), 0x80000);
    EXPECT_EQ(std::count(Phy->Commands.begin(), Phy->Commands.end(), 0xC0C7), 0);
    EXPECT_TRUE(Logged("Waiting for NVR interface timeout."));
    EXPECT_EQ(Handle->ExternalPhyNvm.PhyNvmOwned, 0);
    // The dispatcher's own answers, written here rather than taken from the slot list.
    EXPECT_EQ(KopErasePhyFlash(nullptr), KOP_INVALID_PARAMETER);
    // Emptying the slot comes last, because the erase above still needs it.
    Handle->Functions.ErasePhyFlash = nullptr;
    EXPECT_EQ(KopErasePhyFlash(Handle), KOP_NOT_IMPLEMENTED);
}

// ---- ownership ----

TEST_F(PhyFlashTest, Ownership_NvrInterfaceStaysBusy_TimeoutAndNothingRuns) {
    ASSERT_EQ(KopDetectPhyFlash(Handle, std::make_unique<KOP_PHY_FLASH_INFO>().get()), KOP_SUCCESS);
    Phy->NvrBusyReads = -1;
    Phy->Commands.clear();
    StartLog();
    uint8_t byte = 0;
    EXPECT_EQ(KopReadPhyFlash8(Handle, 0, &byte), KOP_TIMEOUT_ERROR);
    EXPECT_TRUE(Logged("Timeout, PHY NVR is busy."));
    EXPECT_TRUE(Logged("Waiting for NVR interface timeout."));
    // The list was cleared after the detection, so an empty list means that the read sent nothing
    // to the flash without ownership.
    EXPECT_TRUE(Phy->Commands.empty());
    EXPECT_EQ(Handle->ExternalPhyNvm.PhyNvmOwned, 0);
}

TEST_F(PhyFlashTest, Ownership_DataFlashWithLargerPages_PageSizeChangedAndPowerOnResetAsked) {
    UseDataFlash(false);
    // The kind is planted by hand, with the value detection reports for 1F 24 00, so that the
    // acquire call treats the flash as a DataFlash without a detection before it.
    Handle->ExternalPhyNvm.PhyFlashKind = 0x2400;
    StartLog();
    EXPECT_EQ(KopAcquirePhyFlashOwnership(Handle), KOP_FLASH_WRITE_FAILED);
    // The call fails although it did change the page size: the flash now has 256-byte pages, but
    // ownership is refused and the log asks for a power-on reset.
    EXPECT_TRUE(Phy->Page256);
    EXPECT_EQ(Handle->ExternalPhyNvm.PhyNvmOwned, 0);
    EXPECT_TRUE(Logged("PHY flash page size is not supported."));
    EXPECT_TRUE(Logged("PowerOn reset is required."));
    EXPECT_EQ(Phy->ProtocolErrors, 0u);
}

TEST_F(PhyFlashTest, Ownership_SequencesLeaveTheRegistersAsSpecified) {
    // The starting value has bits set that the sequences must keep or clear. Acquiring adds 0x40,
    // giving 0x8141 and leaving the others alone.
    Nvr(0xC001) = 0x8101;
    ASSERT_EQ(_KopAquantiaAcquirePhyFlash(Handle), KOP_SUCCESS);
    EXPECT_EQ(Nvr(0xC452), 3);
    EXPECT_EQ(Nvr(0x0100) & 0x2000, 0x2000);
    EXPECT_EQ(Nvr(0xC001), 0x8141);
    EXPECT_EQ(Nvr(0xC006), 0);  // set to 0x4000, then cleared after the reset
    EXPECT_EQ(Nvr(0x0000), 0);  // reset bit written and cleared
    EXPECT_EQ(Nvr(0xC451), 0x01FF);
    ASSERT_EQ(_KopAquantiaReleasePhyFlash(Handle), KOP_SUCCESS);
    EXPECT_EQ(Nvr(0xC452), 0);
    // Step by step: 0x8141 & 0x7FBE is 0x0100, with 0x41 added 0x0141, then 0x0140 and finally
    // 0x0100. Of the starting value 0x8101 just bit 8 survives.
    EXPECT_EQ(Nvr(0xC001), 0x0100);  // (0x8141 & 0x7FBE | 0x41) & 0x7FFE & 0xFFBF
}

// ---- register failures ----

TEST_F(PhyFlashTest, RegisterFailures_StatusAndMessage) {
    struct Case {
        bool Read;
        uint32_t Reg;
        const char* Message;
        bool ByteWrite = false;  // a byte write instead of a byte read
    };
    // A failed write of 0xC450 appears twice because the message depends on the access: the byte
    // read names the register, the byte write reports the configuration change.
    const Case cases[] = {
        {true, 0xC450, "Can't read PHY NVR configuration register 1."},
        {false, 0xC450, "Can't write PHY NVR configuration register 1."},
        {false, 0x0103, "Can't set required offset - low word."},
        {true, 0x0105, "Can't read data from NVR interface."},
        {false, 0xC450, "Can't change NVR configuration.", true},
    };
    ASSERT_EQ(KopDetectPhyFlash(Handle, std::make_unique<KOP_PHY_FLASH_INFO>().get()), KOP_SUCCESS);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Message);
        (c.Read ? Phy->FailReads : Phy->FailWrites) = {Key(30, c.Reg)};
        // Logged keeps the lines of the previous case until they are cleared, and would otherwise
        // search those.
        Lines_.clear();
        StartLog();
        uint8_t byte = 0;
        EXPECT_EQ(c.ByteWrite ? KopWritePhyFlash8(Handle, 0, 0x5A) : KopReadPhyFlash8(Handle, 0, &byte), kMdioError);
        EXPECT_TRUE(Logged(c.Message));
        EXPECT_EQ(Handle->ExternalPhyNvm.PhyNvmOwned, 0);
        // Each case assigns one of the two sets, so the other would keep the previous case's
        // failure if both were not emptied.
        Phy->FailReads.clear();
        Phy->FailWrites.clear();
    }
}

// ---- firmware version and PHY reset ----

TEST_F(PhyFlashTest, FirmwareVersion_ReadsWord_FailureLogged) {
    Nvr(0x0020) = 0x0305;
    uint16_t version = 0;
    EXPECT_EQ(_KopAquantiaGetExternalPhyFirmwareVersion(Handle, &version), KOP_SUCCESS);
    EXPECT_EQ(version, 0x0305);
    Phy->FailReads.insert(Key(30, 0x0020));
    StartLog();
    EXPECT_EQ(_KopAquantiaGetExternalPhyFirmwareVersion(Handle, &version), kMdioError);
    EXPECT_TRUE(Logged("Can't read PHY global control 2 register."));
}

TEST_F(PhyFlashTest, ResetWait_ReportsTimeTakenOrTimesOut) {
    // The value 6 has two bits set; the wait must clear 0x0002 and keep 0x0004, which the check of
    // 0xC452 below confirms.
    Nvr(0xC452) = 0x0006;
    Phy->ResetBusyReads = 2;
    StartLog();
    EXPECT_EQ(_KopAquantiaWaitForResetCompletion(Handle), KOP_SUCCESS);
    EXPECT_TRUE(Logged("GlobalControlRegister check: PHY reset is done after 700 ms."));
    EXPECT_EQ(Nvr(0xC452), 0x0004);
    EXPECT_EQ(Nvr(0xC001), 0x8000);
    EXPECT_EQ(Nvr(0x0000), 0x8000);
    EXPECT_EQ(Phy->Resets, 1u);  // 0xC001 bit 15 while provisioning 3 held 1 reset the PHY
    // Two busy reads were within the limit, 15 are beyond it.
    Phy->ResetBusyReads = 15;
    EXPECT_EQ(_KopAquantiaWaitForResetCompletion(Handle), KOP_TIMEOUT_ERROR);
    // The wait reads register 0 of device 1, not of the NVR device 30. A failed read there ends it
    // with the register error instead of a timeout.
    Phy->FailReads.insert(Key(1, 0));
    EXPECT_EQ(_KopAquantiaWaitForResetCompletion(Handle), kMdioError);
}

}  // namespace

}  // namespace kopphyflash_test
