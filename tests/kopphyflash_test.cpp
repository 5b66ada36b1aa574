// SPI flash of an external Aquantia PHY through its NVR interface, driven through the PHY-flash
// dispatchers of an opened test-family adapter. The family side is a small PHY model: an MDIO
// register file with the NVR registers that runs the SPI transactions against a byte array.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kop.h"
#include "support/loglines.h"
#include "support/testfamily.h"
#include "support/testhost.h"

namespace {

constexpr uint32_t kModule = 7;
constexpr const char* kMachine =
    "function 0:3:0.0 vendor=0x7A4E device=0x0E57 model=test bar0=mem32:0xF0000000:0x10000 driver=tambg\n";
constexpr uint32_t kMdioError = KOP_INVALID_PHY_REGISTER;

uint32_t Key(uint32_t device, uint32_t reg) { return device << 16 | reg; }

// ---- the family side: an Aquantia PHY with an SPI flash behind its NVR interface ----

struct AquantiaPhy {
    std::map<uint32_t, uint16_t> Registers;
    std::vector<uint8_t> Flash = std::vector<uint8_t>(0x80000, 0xFF);
    uint8_t Id[3] = {0xEF, 0x40, 0x13};  // 512 KiB
    bool WriteEnabled = false;
    bool Page256 = false;  // DataFlash: page size already 256 bytes
    bool EraseError = false;
    int BusyStatusReads = 0;    // status reads still answering busy
    int EraseBusyReads = 2;     // busy status reads after a chip erase
    bool CommandStuck = false;  // bit 15 of the NVR control register never clears
    int NvrBusyReads = 0;       // reads of the NVR control register with bit 8 set (-1: always)
    int ResetReads = 0;         // reads of device 1 register 0 with bit 15 set
    std::set<uint32_t> FailReads, FailWrites;
    uint32_t Pointer = 0;
    bool AddressFresh = false;
    // What happened.
    int ProtocolErrors = 0;       // transactions run with a configuration that does not fit the opcode
    int UnownedTransactions = 0;  // transactions outside PHY NVM ownership
    int Acquisitions = 0;
    std::vector<uint16_t> Commands;

    bool DataFlash() const { return Id[1] == 0x24 && Id[2] == 0x00; }
    uint16_t& Reg(uint32_t reg) { return Registers[Key(30, reg)]; }

    uint32_t Read(uint32_t device, uint32_t reg, uint16_t* value) {
        if (FailReads.count(Key(device, reg)) != 0) return kMdioError;
        if (device == 1 && reg == 0) {
            *value = ResetReads > 0 ? 0x8000 : 0;
            if (ResetReads > 0) --ResetReads;
            return KOP_SUCCESS;
        }
        *value = Registers[Key(device, reg)];
        if (device == 30 && reg == 0x0100) {
            if (CommandStuck) *value |= 0x8000;
            if (NvrBusyReads != 0) {
                *value |= 0x0100;
                if (NvrBusyReads > 0) --NvrBusyReads;
            }
        }
        return KOP_SUCCESS;
    }

    uint32_t Write(uint32_t device, uint32_t reg, uint16_t value) {
        if (FailWrites.count(Key(device, reg)) != 0) return kMdioError;
        if (device == 30 && reg == 0xC452 && value == 3) ++Acquisitions;
        if (device == 30 && (reg == 0x0102 || reg == 0x0103)) AddressFresh = true;
        if (device == 30 && reg == 0x0100 && (value & 0x8000) != 0) {
            Registers[Key(device, reg)] = value & 0x7FFF;
            Run(value);
            return KOP_SUCCESS;
        }
        Registers[Key(device, reg)] = value;
        return KOP_SUCCESS;
    }

    bool Configured(uint16_t data, uint16_t dummy, uint16_t address) {
        const uint16_t c = Reg(0xC450);
        if (((c >> 8) & 7) == data && ((c >> 4) & 7) == dummy && (c & 3) == address) return true;
        ++ProtocolErrors;
        return false;
    }
    uint16_t StatusByte() {
        const bool busy = BusyStatusReads > 0;
        if (busy) --BusyStatusReads;
        if (DataFlash()) return static_cast<uint16_t>((busy ? 0 : 0x80) | (EraseError ? 0x20 : 0) | (Page256 ? 1 : 0));
        return static_cast<uint16_t>((busy ? 1 : 0) | (WriteEnabled ? 2 : 0) | (EraseError ? 0x20 : 0));
    }
    uint32_t Address() {
        if (AddressFresh) Pointer = static_cast<uint32_t>(Reg(0x0102)) << 16 | Reg(0x0103);
        AddressFresh = false;
        return Pointer;
    }
    uint8_t DataByte(int i) {
        const uint16_t word = i < 2 ? Reg(0x0105) : Reg(0x0104);
        return static_cast<uint8_t>(i % 2 == 0 ? word : word >> 8);
    }
    void SetData(const uint8_t b[4]) {
        Reg(0x0105) = static_cast<uint16_t>(b[1] << 8 | b[0]);
        Reg(0x0104) = static_cast<uint16_t>(b[3] << 8 | b[2]);
    }

    void Run(uint16_t command) {
        Commands.push_back(command);
        if (Reg(0xC452) != 3) ++UnownedTransactions;
        const uint16_t data_bytes = (Reg(0xC450) >> 8) & 7;
        const bool last = (command & 0x0400) == 0;
        switch (command & 0xFF) {
            case 0x9F:
                if (Configured(4, 0, 0)) {
                    const uint8_t b[4] = {Id[0], Id[1], Id[2], 0};
                    SetData(b);
                }
                break;
            case 0x05:
            case 0xD7:
                if (Configured(1, 0, 0)) Reg(0x0105) = StatusByte();
                break;
            case 0x06:
            case 0x04:
                if (Configured(0, 0, 0)) WriteEnabled = (command & 0xFF) == 0x06;
                break;
            case 0x0B:
                if ((data_bytes == 1 || data_bytes == 4) && Configured(data_bytes, 1, 3)) {
                    uint8_t b[4] = {0, 0, 0, 0};
                    const uint32_t at = Address();
                    for (uint32_t i = 0; i < data_bytes; ++i) b[i] = at + i < Flash.size() ? Flash[at + i] : 0xFF;
                    Pointer = at + data_bytes;
                    SetData(b);
                }
                break;
            case 0x02:
            case 0x82:
                if ((data_bytes == 1 || data_bytes == 4) && Configured(data_bytes, 0, 3) &&
                    (WriteEnabled || DataFlash())) {
                    const uint32_t at = Address();
                    for (uint32_t i = 0; i < data_bytes; ++i) {
                        if (at + i < Flash.size()) Flash[at + i] &= DataByte(static_cast<int>(i));
                    }
                    Pointer = at + data_bytes;
                    if (last) {
                        WriteEnabled = false;
                        BusyStatusReads = 1;
                    }
                } else if ((command & 0xFF) == 0x02 && !WriteEnabled) {
                    ++ProtocolErrors;
                }
                break;
            case 0xC7:
                if (DataFlash() ? Configured(3, 0, 0) && Reg(0x0105) == 0x8094 && Reg(0x0104) == 0x009A
                                : Configured(0, 0, 0) && WriteEnabled) {
                    std::fill(Flash.begin(), Flash.end(), 0xFF);
                    WriteEnabled = false;
                    BusyStatusReads = EraseBusyReads;
                } else {
                    ++ProtocolErrors;
                }
                break;
            case 0x3D:
                if (Configured(3, 0, 0) && Reg(0x0105) == 0x802A && Reg(0x0104) == 0x00A6) Page256 = true;
                break;
            default:
                ++ProtocolErrors;
        }
    }
};
AquantiaPhy* g_phy = nullptr;

std::vector<uint8_t> g_progress;
void RecordProgress(uint8_t percent) { g_progress.push_back(percent); }

class PhyFlashTest : public ::testing::Test {
protected:
    void SetUp() override {
        Phy = std::make_unique<AquantiaPhy>();
        g_phy = Phy.get();
        g_progress.clear();
        Host = std::make_unique<TestHost>(kMachine);
        ASSERT_NO_FATAL_FAILURE(OpenTestFamilyAdapter(&Handle));
        auto& f = Handle->Functions;
        f.ReadPhyRegister16Ex = [](KOP_ADAPTER_HANDLE, uint32_t page, uint32_t reg, uint16_t* value) {
            return g_phy->Read(page, reg, value);
        };
        f.WritePhyRegister16Ex = [](KOP_ADAPTER_HANDLE, uint32_t page, uint32_t reg, uint16_t value) {
            return g_phy->Write(page, reg, value);
        };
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
    }
    void TearDown() override {
        if (Handle != nullptr) KopReleaseAdapter(Handle);
        KopExitOs();
        _KopResetDebugState();
        Host.reset();
        g_phy = nullptr;
    }

    void UseDataFlash(bool page256) {
        Phy->Id[0] = 0x1F;
        Phy->Id[1] = 0x24;
        Phy->Id[2] = 0x00;
        Phy->Page256 = page256;
    }
    // Ownership was given back and every transaction ran under it, with a fitting configuration.
    void ExpectCleanEnd() {
        EXPECT_EQ(Handle->ExternalPhyNvm.PhyNvmOwned, 0);
        EXPECT_EQ(Phy->Reg(0xC452), 0);  // the release sequence ran last
        EXPECT_EQ(Phy->UnownedTransactions, 0);
        EXPECT_EQ(Phy->ProtocolErrors, 0);
        EXPECT_FALSE(Phy->WriteEnabled);
    }
    void StartLog() { Log_.Start(Host->host(), 0x180); }
    bool Logged(const std::string& line) {
        if (Lines_.empty()) Lines_ = Log_.Lines(Host->host());
        // Some messages have no line end: the next line then follows them on the same line.
        return std::any_of(Lines_.begin(), Lines_.end(),
                           [&line](const std::string& l) { return l.rfind(line, 0) == 0; });
    }

    std::unique_ptr<AquantiaPhy> Phy;
    std::unique_ptr<TestHost> Host;
    TestFamilyModule Family{kModule};
    KOP_ADAPTER_HANDLE Handle = nullptr;
    DebugLogCapture Log_;
    std::vector<std::string> Lines_;
};

// ---- detection ----

TEST_F(PhyFlashTest, Detect_JedecIdGivesManufacturerKindAndSize) {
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
        Handle->ExternalPhyNvm = {};
        KOP_PHY_FLASH_INFO info{};
        EXPECT_EQ(KopDetectPhyFlash(Handle, &info), c.Status);
        EXPECT_EQ(info.Manufacturer, c.Id[0]);
        EXPECT_EQ(info.Kind, c.Kind);
        EXPECT_EQ(info.Size, c.Size);
        EXPECT_EQ(info.Detected, c.Status == KOP_SUCCESS ? 1 : 0);
        ExpectCleanEnd();
    }
}

TEST_F(PhyFlashTest, Detect_IdCommandNeverEnds_FlashDoesNotExistAndOwnershipGivenBack) {
    Phy->CommandStuck = true;
    StartLog();
    KOP_PHY_FLASH_INFO info{};
    EXPECT_EQ(KopDetectPhyFlash(Handle, &info), KOP_FLASH_DOES_NOT_EXIST);
    EXPECT_TRUE(Logged("NVR command timed out."));
    EXPECT_TRUE(Logged("Can't execute NVR command."));
    EXPECT_EQ(Handle->ExternalPhyNvm.PhyNvmOwned, 0);
    EXPECT_EQ(Phy->Reg(0xC452), 0);
}

TEST_F(PhyFlashTest, Detect_CallerHoldsOwnership_KeepsIt) {
    ASSERT_EQ(KopAcquirePhyFlashOwnership(Handle), KOP_SUCCESS);
    KOP_PHY_FLASH_INFO info{};
    EXPECT_EQ(KopDetectPhyFlash(Handle, &info), KOP_SUCCESS);
    EXPECT_EQ(Handle->ExternalPhyNvm.PhyNvmOwned, 1);
    EXPECT_EQ(Phy->Reg(0xC452), 3);
    EXPECT_EQ(KopReleasePhyFlashOwnership(Handle), KOP_SUCCESS);
    ExpectCleanEnd();
}

// ---- bytes and wider accesses ----

TEST_F(PhyFlashTest, Bytes_WriteThenReadBack_HighPartAtLowerOffset) {
    for (const bool data_flash : {false, true}) {
        SCOPED_TRACE(data_flash ? "DataFlash" : "SPI flash");
        if (data_flash) UseDataFlash(true);
        Handle->ExternalPhyNvm = {};
        std::fill(Phy->Flash.begin(), Phy->Flash.end(), 0xFF);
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
    EXPECT_EQ(dword, 0xA5C3FFFFu);
    EXPECT_EQ(Phy->Acquisitions, 1);
    EXPECT_EQ(Handle->ExternalPhyNvm.PhyNvmOwned, 1);
    EXPECT_EQ(KopReleasePhyFlashOwnership(Handle), KOP_SUCCESS);
    ExpectCleanEnd();
}

TEST_F(PhyFlashTest, WriteByte_AtFlashSize_InvalidParameterLoggedAndOwnershipGivenBack) {
    ASSERT_EQ(KopDetectPhyFlash(Handle, std::make_unique<KOP_PHY_FLASH_INFO>().get()), KOP_SUCCESS);
    StartLog();
    EXPECT_EQ(_KopAquantiaWritePhyFlash8(Handle, 0x80000, 0), KOP_INVALID_PARAMETER);
    EXPECT_TRUE(Logged("Specified offset is not in range of flash."));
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
        for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7 + 1);
        EXPECT_EQ(KopWritePhyFlashImage(Handle, image.data(), 257, 1, RecordProgress), KOP_SUCCESS);
        EXPECT_EQ(std::vector<uint8_t>(Phy->Flash.begin(), Phy->Flash.begin() + 257), image);
        EXPECT_EQ(std::count(Phy->Flash.begin() + 257, Phy->Flash.end(), 0xFF), 0x80000 - 257);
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
    ASSERT_EQ(KopAcquirePhyFlashOwnership(Handle), KOP_SUCCESS);
    ASSERT_EQ(_KopAquantiaEnablePhyFlashWrite(Handle, 1), KOP_SUCCESS);
    ASSERT_EQ(_KopAquantiaChangePhyNvrConfig(Handle, 4, 0, 3), KOP_SUCCESS);
    ASSERT_EQ(_KopAquantiaSetPhyFlashOffset(Handle, 0x100), KOP_SUCCESS);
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

    // A command that never ends, and a flash that never gets ready.
    Phy->CommandStuck = true;
    StartLog();
    EXPECT_EQ(KopWriteAquantiaPhyFlashPage(Handle, image.data(), 0x104, 0), KOP_TIMEOUT_ERROR);
    EXPECT_TRUE(Logged("NVR command error."));
    Phy->CommandStuck = false;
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
    const Case cases[] = {
        {false, false, 3, KOP_SUCCESS},
        {true, false, 3, KOP_SUCCESS},
        {false, true, 0, KOP_FLASH_COULD_NOT_ERASED},
        {false, false, 1000, KOP_TIMEOUT_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.DataFlash << c.EraseError << c.BusyReads);
        Phy = std::make_unique<AquantiaPhy>();
        g_phy = Phy.get();
        if (c.DataFlash) UseDataFlash(true);
        Handle->ExternalPhyNvm = {};
        std::fill(Phy->Flash.begin(), Phy->Flash.end(), 0x00);
        Phy->EraseError = c.EraseError;
        Phy->EraseBusyReads = c.BusyReads;
        EXPECT_EQ(KopDetectPhyFlash(Handle, std::make_unique<KOP_PHY_FLASH_INFO>().get()), KOP_SUCCESS);
        EXPECT_EQ(KopErasePhyFlash(Handle), c.Status);
        EXPECT_EQ(std::count(Phy->Flash.begin(), Phy->Flash.end(), 0xFF), 0x80000);
        Phy->BusyStatusReads = 0;
        EXPECT_EQ(Handle->ExternalPhyNvm.PhyNvmOwned, 0);
        EXPECT_EQ(Phy->UnownedTransactions, 0);
    }
}

TEST_F(PhyFlashTest, Erase_OwnershipNotTaken_NothingErased) {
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
    EXPECT_TRUE(Phy->Commands.empty());
    EXPECT_EQ(Handle->ExternalPhyNvm.PhyNvmOwned, 0);
}

TEST_F(PhyFlashTest, Ownership_DataFlashWithLargerPages_PageSizeChangedAndPowerOnResetAsked) {
    UseDataFlash(false);
    Handle->ExternalPhyNvm.PhyFlashKind = 0x2400;
    StartLog();
    EXPECT_EQ(KopAcquirePhyFlashOwnership(Handle), KOP_FLASH_WRITE_FAILED);
    EXPECT_TRUE(Phy->Page256);
    EXPECT_EQ(Handle->ExternalPhyNvm.PhyNvmOwned, 0);
    EXPECT_TRUE(Logged("PHY flash page size is not supported."));
    EXPECT_TRUE(Logged("PowerOn reset is required."));
    EXPECT_EQ(Phy->ProtocolErrors, 0);
}

TEST_F(PhyFlashTest, Ownership_SequencesLeaveTheRegistersAsSpecified) {
    Phy->Reg(0xC001) = 0x8101;
    ASSERT_EQ(_KopAquantiaAcquirePhyFlash(Handle), KOP_SUCCESS);
    EXPECT_EQ(Phy->Reg(0xC452), 3);
    EXPECT_EQ(Phy->Reg(0x0100) & 0x2000, 0x2000);
    EXPECT_EQ(Phy->Reg(0xC001), 0x8141);
    EXPECT_EQ(Phy->Reg(0xC006), 0);  // set to 0x4000, then cleared after the reset
    EXPECT_EQ(Phy->Reg(0x0000), 0);  // reset bit written and cleared
    EXPECT_EQ(Phy->Reg(0xC451), 0x01FF);
    ASSERT_EQ(_KopAquantiaReleasePhyFlash(Handle), KOP_SUCCESS);
    EXPECT_EQ(Phy->Reg(0xC452), 0);
    EXPECT_EQ(Phy->Reg(0xC001), 0x0100);  // (0x8141 & 0x7FBE | 0x41) & 0x7FFE & 0xFFBF
}

// ---- register failures ----

TEST_F(PhyFlashTest, RegisterFailures_StatusAndMessage) {
    struct Case {
        bool Read;
        uint32_t Reg;
        const char* Message;
    };
    const Case cases[] = {
        {true, 0xC450, "Can't read PHY NVR configuration register 1."},
        {false, 0xC450, "Can't write PHY NVR configuration register 1."},
        {false, 0x0103, "Can't set required offset - low word."},
        {true, 0x0105, "Can't read data from NVR interface."},
    };
    ASSERT_EQ(KopDetectPhyFlash(Handle, std::make_unique<KOP_PHY_FLASH_INFO>().get()), KOP_SUCCESS);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Message);
        (c.Read ? Phy->FailReads : Phy->FailWrites) = {Key(30, c.Reg)};
        Lines_.clear();
        StartLog();
        uint8_t byte = 0;
        EXPECT_EQ(KopReadPhyFlash8(Handle, 0, &byte), kMdioError);
        EXPECT_TRUE(Logged(c.Message));
        EXPECT_EQ(Handle->ExternalPhyNvm.PhyNvmOwned, 0);
        Phy->FailReads.clear();
        Phy->FailWrites.clear();
    }
}

// ---- firmware version and PHY reset ----

TEST_F(PhyFlashTest, FirmwareVersion_ReadsWord_FailureLogged) {
    Phy->Reg(0x0020) = 0x0305;
    uint16_t version = 0;
    EXPECT_EQ(_KopAquantiaGetExternalPhyFirmwareVersion(Handle, &version), KOP_SUCCESS);
    EXPECT_EQ(version, 0x0305);
    Phy->FailReads.insert(Key(30, 0x0020));
    StartLog();
    EXPECT_EQ(_KopAquantiaGetExternalPhyFirmwareVersion(Handle, &version), kMdioError);
    EXPECT_TRUE(Logged("Can't read PHY global control 2 register."));
}

TEST_F(PhyFlashTest, ResetWait_ReportsTimeTakenOrTimesOut) {
    Phy->Reg(0xC452) = 0x0006;
    Phy->ResetReads = 2;
    StartLog();
    EXPECT_EQ(_KopAquantiaWaitForResetCompletion(Handle), KOP_SUCCESS);
    EXPECT_TRUE(Logged("GlobalControlRegister check: PHY reset is done after 700 ms."));
    EXPECT_EQ(Phy->Reg(0xC452), 0x0004);
    EXPECT_EQ(Phy->Reg(0xC001), 0x8000);
    EXPECT_EQ(Phy->Reg(0x0000), 0x8000);
    Phy->ResetReads = 15;
    EXPECT_EQ(_KopAquantiaWaitForResetCompletion(Handle), KOP_TIMEOUT_ERROR);
    Phy->FailReads.insert(Key(1, 0));
    EXPECT_EQ(_KopAquantiaWaitForResetCompletion(Handle), kMdioError);
}

}  // namespace
