// The external PHY flash of the embedded Sarvo variants' 10GBASE-T designs, opened through module 3
// against the emulated Aquantia-family PHY (the designs' default PHY): the page write's data words and commands, images
// written through the device core's image write and read back, the read's semaphore pauses and
// progress, refused semaphores and a stuck interface; and the Cortina designs' PHY-flash ownership.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../adapters/module3/dravo_phy_flash.h"
#include "devices/dravo/dravomodel.h"
#include "devices/dravo/dravophy.h"
#include "devices/dravo/dravostate.h"
#include "devices/dravo/dravosync.h"
#include "devices/emufault.h"
#include "devices/emuphy_aq.h"
#include "kop.h"
#include "kopdeviceids.h"
#include "kopphyflash.h"
#include "support/dravomodule.h"

namespace dravo_phy_flash_test {

namespace {

constexpr uint8_t kTokenCommand = 0x0A;

std::vector<uint8_t> g_progress;
std::vector<uint32_t> g_tokens_at_progress;  // the token commands answered at each progress call
emu::EmuDravoModel* g_model = nullptr;
// Set from the progress callback: one token command fails after this many more pass.
int g_fail_token_after = -1;

uint32_t TokenCommands(emu::EmuDravoModel& model) { return model.Adapter().Sync.Commands[kTokenCommand]; }

void RecordProgress(uint8_t percent) {
    g_progress.push_back(percent);
    if (g_model == nullptr) return;
    g_tokens_at_progress.push_back(TokenCommands(*g_model));
    if (g_fail_token_after >= 0) {
        emu::EmuCommandFault fault;
        fault.ReturnCode = emu::dravosync::kStatusFailed;
        fault.Skip = static_cast<uint32_t>(g_fail_token_after);
        fault.Forever = false;
        fault.Remaining = 1;
        g_model->Adapter().Sync.Faults[kTokenCommand] = fault;
        g_fail_token_after = -1;
    }
}

struct Design {
    const char* Name;
    uint16_t Device;
    bool DataFlash;
};
const Design kDesigns[] = {
    {"SarvoEM_x SPI flash", KOP_DRAVO_DEVICE_X_10G_T, false},
    {"SarvoEM_x DataFlash", KOP_DRAVO_DEVICE_X_10G_T, true},
    {"SarvoEM_a SPI flash", KOP_DRAVO_DEVICE_A_10G_T, false},
    {"SarvoEM_a DataFlash", KOP_DRAVO_DEVICE_A_10G_T, true},
};

class DravoPhyFlashTest : public DravoModuleTest {
protected:
    void TearDown() override {
        g_model = nullptr;
        g_progress.clear();
        g_tokens_at_progress.clear();
        g_fail_token_after = -1;
        DravoModuleTest::TearDown();
    }

    // Opens the design with its Aquantia PHY and detects the PHY's flash.
    void OpenDesign(const Design& design) {
        CloseModule();
        ModuleOpen open;
        open.Device = design.Device;
        open.Keys = design.DataFlash ? "phy_flash=dataflash" : "";  // the Aquantia PHY is the design's own
        ASSERT_EQ(OpenModule(open), KOP_SUCCESS);
        Phy = emu::DravoMdio(Model()).AquantiaPhy.get();
        ASSERT_NE(Phy, nullptr);
        KOP_PHY_FLASH_INFO info{};
        ASSERT_EQ(KopDetectPhyFlash(Handle, &info), KOP_SUCCESS);
        ASSERT_EQ(Handle->ExternalPhyNvm.PhyFlashKind == KOP_AQUANTIA_DATAFLASH_KIND, design.DataFlash);
        Phy->Commands.clear();
        Phy->CommandData.clear();
        g_model = &Model();
    }

    // The page programs the PHY ran: command word and data registers, in order.
    std::vector<std::pair<uint16_t, uint32_t>> Programs() const {
        std::vector<std::pair<uint16_t, uint32_t>> programs;
        for (size_t i = 0; i < Phy->Commands.size(); ++i) {
            const uint8_t opcode = Phy->Commands[i] & 0xFF;
            if (opcode == 0x02 || opcode == 0x82) programs.emplace_back(Phy->Commands[i], Phy->CommandData[i]);
        }
        return programs;
    }

    // The image read through the slot the filler installed (the public read asks for the whole flash).
    uint32_t ReadImage(uint8_t* buffer, uint32_t length, KOP_PROGRESS_CALLBACK progress) {
        return Handle->Functions.ReadPhyFlashImage(Handle, buffer, length, progress);
    }

    static std::vector<uint8_t> Pattern(size_t bytes) {
        std::vector<uint8_t> image(bytes);
        for (size_t i = 0; i < bytes; ++i) image[i] = static_cast<uint8_t>(i * 7 + (i >> 8) + 3);
        return image;
    }

    emu::EmuAquantiaPhy* Phy = nullptr;
};

}  // namespace

TEST_F(DravoPhyFlashTest, PageWrite_TwoByteImageSendsItsBytesThenErasedWords) {
    for (const Design& design : kDesigns) {
        SCOPED_TRACE(design.Name);
        ASSERT_NO_FATAL_FAILURE(OpenDesign(design));
        uint8_t image[2] = {0x5A, 0xC3};
        ASSERT_EQ(KopWriteAquantiaPhyFlashPage(Handle, image, 2, 0), KOP_SUCCESS);
        const auto programs = Programs();
        ASSERT_EQ(programs.size(), 64u);
        const uint16_t more = design.DataFlash ? 0xC482 : 0xC402;
        const uint16_t last = design.DataFlash ? 0xC082 : 0xC002;
        EXPECT_EQ(programs[0].second, 0xFFFFC35Au);
        for (size_t i = 0; i < programs.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(programs[i].first, i == 63 ? last : more);
            if (i > 0) {
                EXPECT_EQ(programs[i].second, 0xFFFFFFFFu);
            }
        }
    }
}

TEST_F(DravoPhyFlashTest, PageWrite_ImageEndingInsideADword) {
    // Three bytes left in the page: the low word is whole, the high word carries one byte and 0xFF.
    ASSERT_NO_FATAL_FAILURE(OpenDesign(kDesigns[0]));
    std::vector<uint8_t> image = Pattern(256 + 3);
    ASSERT_EQ(KopWriteAquantiaPhyFlashPage(Handle, image.data(), static_cast<uint32_t>(image.size()), 256),
              KOP_SUCCESS);
    const auto programs = Programs();
    ASSERT_EQ(programs.size(), 64u);
    EXPECT_EQ(programs[0].second, 0xFF000000u | uint32_t{image[258]} << 16 | uint32_t{image[257]} << 8 | image[256]);
    EXPECT_EQ(programs[1].second, 0xFFFFFFFFu);
}

TEST_F(DravoPhyFlashTest, ImageWrittenPageByPage_ReadsBackBitExact) {
    for (const Design& design : kDesigns) {
        SCOPED_TRACE(design.Name);
        ASSERT_NO_FATAL_FAILURE(OpenDesign(design));
        // Neither whole pages nor whole dwords: the last page is padded, the read ends inside a dword.
        const std::vector<uint8_t> image = Pattern(1021);
        std::vector<uint8_t> written = image;
        ASSERT_EQ(KopWritePhyFlashImage(Handle, written.data(), static_cast<uint32_t>(written.size()), 1, nullptr),
                  KOP_SUCCESS);
        EXPECT_EQ(Programs().size(), 4u * 64u);
        EXPECT_EQ(std::vector<uint8_t>(Phy->Flash.begin(), Phy->Flash.begin() + 1021), image);
        EXPECT_EQ(std::vector<uint8_t>(Phy->Flash.begin() + 1021, Phy->Flash.begin() + 1024),
                  std::vector<uint8_t>(3, 0xFF));
        std::vector<uint8_t> read(image.size(), 0);
        ASSERT_EQ(ReadImage(read.data(), static_cast<uint32_t>(read.size()), nullptr), KOP_SUCCESS);
        EXPECT_EQ(read, image);
        EXPECT_EQ(Phy->ProtocolErrors, 0u);
        EXPECT_EQ(Phy->UnownedTransactions, 0u);
    }
}

TEST_F(DravoPhyFlashTest, Read4096_PausesTheSemaphoreFourTimesAndReportsProgress) {
    ASSERT_NO_FATAL_FAILURE(OpenDesign(kDesigns[2]));  // SarvoEM_a: the PHY semaphore includes the token
    std::vector<uint8_t> buffer(4096);
    const uint64_t start = Now();
    ASSERT_EQ(ReadImage(buffer.data(), 4096, RecordProgress), KOP_SUCCESS);
    const std::vector<uint8_t> expected = {0, 6, 12, 18, 25, 31, 37, 43, 50, 56, 62, 68, 75, 81, 87, 93, 100};
    EXPECT_EQ(g_progress, expected);
    // Between two progress reports the read gives the token back and takes it again (two commands)
    // exactly where a pause fell: before the reports at 0, 1,024, 2,048 and 3,072 bytes.
    uint32_t pauses = 0;
    for (size_t k = 1; k + 1 < g_tokens_at_progress.size(); ++k) {
        const uint32_t delta = g_tokens_at_progress[k] - g_tokens_at_progress[k - 1];
        EXPECT_EQ(delta, k % 4 == 0 ? 2u : 0u) << k;
        pauses += delta / 2;
    }
    EXPECT_EQ(pauses + 1, 4u);  // the first pause came before the first report
    EXPECT_GE(Now() - start, 4 * 50 * 1'000'000ull);
    EXPECT_EQ(Model().Adapter().Sync.TokenHolder, -1);
}

// The PHY semaphore as the model sees it: the port's PHY bit cleared in SW_FW_SYNC (and, on SarvoEM_a,
// the token given back). A 4,096-byte read gives it back exactly four times more than an empty read,
// which has the same set-up and final give-back: once before each 1,024-byte stretch.
TEST_F(DravoPhyFlashTest, Read4096_GivesThePhySemaphoreBackFourTimesOnBothVariants) {
    static constexpr uint32_t kPort0PhyBit = 1;  // SW_FW_SYNC bit 1: LAN port 0's PHY
    static std::vector<uint32_t> releases_at_progress;
    static emu::EmuDravoSyncState* sync = nullptr;
    const auto record = [](uint8_t) { releases_at_progress.push_back(sync->SyncReleases[kPort0PhyBit]); };
    for (const Design& design : {kDesigns[0], kDesigns[2]}) {
        SCOPED_TRACE(design.Name);
        ASSERT_NO_FATAL_FAILURE(OpenDesign(design));
        const bool token = design.Device == KOP_DRAVO_DEVICE_A_10G_T;
        sync = &Model().Adapter().Sync;
        uint8_t none[4] = {};
        uint32_t bits = sync->SyncReleases[kPort0PhyBit];
        uint32_t tokens = sync->TokenGiveBacks;
        ASSERT_EQ(ReadImage(none, 0, nullptr), KOP_SUCCESS);
        const uint32_t empty_bits = sync->SyncReleases[kPort0PhyBit] - bits;
        const uint32_t empty_tokens = sync->TokenGiveBacks - tokens;
        EXPECT_GE(empty_bits, 1u);  // at least the final give-back
        EXPECT_EQ(empty_tokens, token ? empty_bits : 0u);

        releases_at_progress.clear();
        bits = sync->SyncReleases[kPort0PhyBit];
        tokens = sync->TokenGiveBacks;
        std::vector<uint8_t> buffer(4096);
        ASSERT_EQ(ReadImage(buffer.data(), 4096, record), KOP_SUCCESS);
        EXPECT_EQ(sync->SyncReleases[kPort0PhyBit] - bits, empty_bits + 4);
        EXPECT_EQ(sync->TokenGiveBacks - tokens, token ? empty_bits + 4 : 0u);
        // Where they fall: before the reports at 1,024, 2,048 and 3,072 bytes (the one at 0 comes
        // before the first report), and the final give-back before the report of 100.
        ASSERT_EQ(releases_at_progress.size(), 17u);
        for (size_t k = 1; k < releases_at_progress.size(); ++k) {
            const bool expected = k == 4 || k == 8 || k == 12 || k == 16;
            EXPECT_EQ(releases_at_progress[k] - releases_at_progress[k - 1], expected ? 1u : 0u) << k;
        }
        EXPECT_EQ(Model().Adapter().SwFwSync & (1u << kPort0PhyBit), 0u);
        EXPECT_EQ(Model().Adapter().Sync.TokenHolder, -1);
    }
    sync = nullptr;
}

TEST_F(DravoPhyFlashTest, PhySemaphoreRefused_GivesResourceBusy) {
    ASSERT_NO_FATAL_FAILURE(OpenDesign(kDesigns[2]));
    std::vector<uint8_t> image = Pattern(256);
    // The page write's own take of the token fails; the flash's busy check afterwards passes.
    emu::EmuCommandFault once;
    once.ReturnCode = emu::dravosync::kStatusFailed;
    once.Forever = false;
    once.Remaining = 1;
    Model().Adapter().Sync.Faults[kTokenCommand] = once;
    EXPECT_EQ(KopWriteAquantiaPhyFlashPage(Handle, image.data(), 256, 0), KOP_RESOURCE_BUSY);
    EXPECT_TRUE(Programs().empty());

    // The read's retake after its second pause fails: the read ends there and gives the ownership back.
    Model().Adapter().Sync.Faults.clear();
    g_fail_token_after = 1;  // from the first report: the give-back passes, the retake fails
    std::vector<uint8_t> buffer(4096);
    EXPECT_EQ(ReadImage(buffer.data(), 4096, RecordProgress), KOP_RESOURCE_BUSY);
    EXPECT_EQ(g_progress, (std::vector<uint8_t>{0, 6, 12, 18}));
    EXPECT_EQ(Handle->ExternalPhyNvm.PhyNvmOwned, 0);
    EXPECT_EQ(Phy->Registers[30 << 16 | 0xC452], 0);  // the PHY flash was released
}

TEST_F(DravoPhyFlashTest, StuckBusyBit_GivesTimeout) {
    ASSERT_NO_FATAL_FAILURE(OpenDesign(kDesigns[0]));
    std::vector<uint8_t> image = Pattern(256);
    Phy->CommandStuckReads = 3000;  // the first command's whole poll
    EXPECT_EQ(KopWriteAquantiaPhyFlashPage(Handle, image.data(), 256, 0), KOP_TIMEOUT_ERROR);
    EXPECT_EQ(Programs().size(), 1u);  // nothing after the command that did not finish

    Phy->CommandStuckReads = -1;  // the read's first poll runs out
    std::vector<uint8_t> buffer(64);
    EXPECT_EQ(ReadImage(buffer.data(), 64, nullptr), KOP_TIMEOUT_ERROR);
    Phy->CommandStuckReads = 0;
}

TEST_F(DravoPhyFlashTest, CortinaOwnership_IsTheAdaptersFlashOwnership) {
    for (const uint16_t device : {KOP_DRAVO_DEVICE_X_SFP, KOP_DRAVO_DEVICE_A_SFP}) {
        SCOPED_TRACE(device);
        CloseModule();
        ModuleOpen open;
        open.Device = device;
        ASSERT_EQ(OpenModule(open), KOP_SUCCESS);
        ASSERT_EQ(Handle->Functions.AcquirePhyFlashOwnership, _KopDravoAcquirePhyFlashOwnership);
        constexpr uint32_t kEepromBit = 0x1;  // the adapter's flash ownership holds it
        ASSERT_EQ(Model().Adapter().SwFwSync & kEepromBit, 0u);
        ASSERT_EQ(KopAcquirePhyFlashOwnership(Handle), KOP_SUCCESS);
        EXPECT_EQ(Model().Adapter().SwFwSync & kEepromBit, kEepromBit);
        ASSERT_EQ(KopReleasePhyFlashOwnership(Handle), KOP_SUCCESS);
        EXPECT_EQ(Model().Adapter().SwFwSync & kEepromBit, 0u);
    }
}

}  // namespace dravo_phy_flash_test
