// The 100G module's NVM module update on the emulated 100G adapter ("model=halv"): the pages of a
// module write as the firmware receives them, the rewrite of a whole module around a piece, the
// preservation field by firmware version, retries and the failure status per module, bank
// activation and the reset that makes the new banks active, and the combined-image update.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../adapters/module7/halv_flash.h"
#include "../adapters/module7/halv_flash_update.h"
#include "devices/halv/halvfw_update.h"
#include "devices/halv/halvnvm.h"
#include "support/halvopened.h"

namespace halvmodupd_test {

namespace {

// Firmware commands on the admin rings (kernel support driver loaded) with shadow RAM and flash, so
// that every page waits for its completion event.
constexpr uint32_t kModUpdFlags = 0x70100000;
// These IDs double as shadow RAM word indexes: sr[type] is the module's bank pointer and sr[type +
// 1] its bank size, which is how Bank() and Image() use them. The emulated adapter tags received
// pages with the same values.
constexpr uint16_t kModUpdNvmType = 0x42, kModUpdOromType = 0x44, kModUpdNetlistType = 0x46;

// The progress callback takes a percentage and no context argument, so its reports have to land in
// a variable at namespace scope.
std::vector<uint8_t> Global_ModUpdProgress;
void ModUpdProgress(uint8_t percent) { Global_ModUpdProgress.push_back(percent); }

// Helpers that look at the emulated adapter directly (its page log, flash and shadow RAM), so that
// what a test expects does not depend on the update code it is checking.
class HalvModUpdTest : public HalvOpenedTest {
protected:
    // The vector outlives the fixture object; without this a test would see the percentages of the
    // one before it.
    void SetUp() override { Global_ModUpdProgress.clear(); }
    // The keys go on the adapter's function line and are fixed for the life of that open, so a
    // test that needs another firmware version or fault has to open again.
    void OpenDirect(const std::string& keys = "") {
        ASSERT_NO_FATAL_FAILURE(Open(kModUpdFlags, HalvOpenedFunction(0, keys), true));
    }
    emu::EmuHalvUpdateState& Update() { return Adapter().Update; }
    // Keeps the order of arrival, so indexes in the result follow the order in which the module's
    // pages were received.
    std::vector<emu::EmuHalvUpdateState::Page> Pages(uint16_t type) {
        std::vector<emu::EmuHalvUpdateState::Page> out;
        for (const auto& p : Update().Pages)
            if (p.Module == type) out.push_back(p);
        return out;
    }
    // The flash bytes of a module's bank (0 or 1), from the shadow RAM's pointer and size words.
    std::vector<uint8_t> Bank(uint16_t type, int bank) {
        // Bit 15 of the pointer selects the unit: 0x8010 is 0x10 units of 4,096 bytes, flash byte
        // 0x10000, while 0x0010 is 0x10 words, byte 0x20. The size word counts 4,096-byte units in
        // both cases.
        const auto& sr = Adapter().ShadowRam;
        const uint16_t pointer = sr[type];
        const uint32_t base = (pointer & 0x8000) ? (pointer & 0x7FFFu) * 4096 : pointer * 2u;
        const uint32_t size = sr[type + 1] * 4096u;
        // The two banks lie back to back, so bank 1 begins one bank size after the pointer.
        const auto start = Adapter().Flash.begin() + base + static_cast<std::ptrdiff_t>(bank) * size;
        return std::vector<uint8_t>(start, start + size);
    }
    // Shadow RAM word 0 holds one bit per module: 0x08 for the option ROM, 0x10 for the netlist,
    // 0x20 for the NVM. A set bit means that the second bank is active, so 1 minus the result is
    // the bank an update writes to.
    int ActiveBank(uint16_t bit) { return (Adapter().ShadowRam[0] & bit) != 0 ? 1 : 0; }
    // The count of holders of the tools queue. An update takes and releases its own reference, so
    // where the test holds none it must be back at 0 afterwards, on failure as well as on success.
    int32_t ToolsReferences() { return _KopHalvGetFamilyState(Handle)->ToolsQueueReferences; }
    bool FlashOwned() { return _KopHalvGetFamilyState(Handle)->FlashOwnershipHeld != 0; }
    static std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
        std::vector<uint8_t> data(n);
        // 13 is odd, so seed + i * 13 repeats every 256 bytes and would make all 4 KiB pages
        // alike. The i >> 9 term adds 1 per 512 bytes: byte 4096 is seed + 8 where byte 0 is seed,
        // so a page written at the wrong offset shows up.
        for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(seed + i * 13 + (i >> 9));
        return data;
    }
};

TEST_F(HalvModUpdTest, ModuleGoesOutIn4KiBPagesTheLastMarked) {
    OpenDirect();
    // Taken before the update, since the update's target is the other bank and this one must come
    // through unchanged.
    const int active = ActiveBank(0x20);
    const std::vector<uint8_t> before = Bank(kModUpdNvmType, active);
    std::vector<uint8_t> data = Pattern(10000, 3);
    ASSERT_EQ(KopUpdateFlashModuleEx(Handle, HALV_FLASH_MODULE_NVM, data.data(), 10000, 0x80), KOP_SUCCESS);
    const auto pages = Pages(kModUpdNvmType);
    ASSERT_EQ(pages.size(), 3u);
    const uint32_t offsets[] = {0, 4096, 8192};
    // 10,000 bytes are two full pages and a rest: 10,000 - 2 * 4,096 = 1,808.
    const uint16_t lengths[] = {4096, 4096, 1808};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(pages[i].Offset, offsets[i]);
        EXPECT_EQ(pages[i].Length, lengths[i]);
        // Bit 0 of the page flags marks the last page. The mask leaves out the preservation bits,
        // which depend on the firmware version and have their own test.
        EXPECT_EQ(pages[i].Flags & 0x01, i == 2 ? 1 : 0);
    }
    const std::vector<uint8_t> inactive = Bank(kModUpdNvmType, 1 - active);
    // Compares the 10,000 bytes written, not the whole bank; what follows them is looked at on the
    // next line.
    EXPECT_TRUE(std::equal(data.begin(), data.end(), inactive.begin()));
    EXPECT_EQ(inactive[10000], 0xFF);  // erased first
    EXPECT_EQ(Bank(kModUpdNvmType, active), before);
    EXPECT_EQ(ActiveBank(0x20), active);  // no activation asked
    EXPECT_EQ(ToolsReferences(), 0);
    EXPECT_FALSE(FlashOwned());
}

TEST_F(HalvModUpdTest, PieceInsideAModule_RewritesTheWholeModule) {
    OpenDirect();
    const int active = ActiveBank(0x08);
    // A bank is replaced as a whole, so a piece can't simply be written into the inactive one,
    // whose old contents are unrelated. The expected result is the active bank with the piece laid
    // over bytes 0x100 to 0x10F.
    std::vector<uint8_t> expected = Bank(kModUpdOromType, active);
    const std::vector<uint8_t> piece(16, 0x5C);
    std::copy(piece.begin(), piece.end(), expected.begin() + 0x100);
    // The underscored function takes the byte offset within the module, here 0x100. The cast is
    // needed because its data parameter is not const.
    ASSERT_EQ(_KopHalvUpdateFlashModuleEx(Handle, HALV_FLASH_MODULE_OROM, 0x100, const_cast<uint8_t*>(piece.data()),
                                          16, 0x80),
              KOP_SUCCESS);
    const auto pages = Pages(kModUpdOromType);
    // A piece of 16 bytes costs as many pages as the whole bank has.
    ASSERT_EQ(pages.size(), expected.size() / 4096);
    EXPECT_EQ(pages.back().Flags & 0x01, 1);
    EXPECT_EQ(Bank(kModUpdOromType, 1 - active), expected);
    // Beyond the module: refused before anything is written.
    EXPECT_EQ(_KopHalvUpdateFlashModuleEx(Handle, HALV_FLASH_MODULE_OROM, static_cast<uint32_t>(expected.size()) - 8,
                                          const_cast<uint8_t*>(piece.data()), 16, 0x80),
              0xC86A2F07u);
    // The refused piece starts 8 bytes before the end and is 16 long, so it overruns by 8. An
    // unchanged page count shows that the check came before the first page.
    EXPECT_EQ(Pages(kModUpdOromType).size(), pages.size());
}

TEST_F(HalvModUpdTest, PreservationFieldOnlyForOldFirmware) {
    // 1.12.1 is the last version that gets the field. 2.0.0 and 0.9.0 check that the major number
    // decides first: 2.0 has a lower minor than 1.12 and still counts as newer, and 0.9 counts as
    // older.
    const struct {
        const char* Version;
        uint8_t Field;
    } cases[] = {{"1.12.1", 0x02}, {"1.11.9", 0x02}, {"1.12.2", 0x00}, {"2.0.0", 0x00}, {"0.9.0", 0x02}};
    const std::vector<uint8_t> data = Pattern(8192, 1);
    // The framework runs TearDown once more after the test body, so closing inside the loop relies
    // on TearDown bearing a second call.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Version);
        OpenDirect(std::string("fw_version=") + c.Version);
        ASSERT_EQ(KopUpdateFlashModuleEx(Handle, HALV_FLASH_MODULE_NVM, const_cast<uint8_t*>(data.data()), 8192, 0x80),
                  KOP_SUCCESS);
        const auto pages = Pages(kModUpdNvmType);
        ASSERT_EQ(pages.size(), 2u);
        // Mask 0x06 covers the two preservation bits and leaves out bit 0, which differs between
        // the first page and the last.
        for (const auto& p : pages) EXPECT_EQ(p.Flags & 0x06, c.Field);
        EXPECT_EQ(pages[1].Flags & 0x01, 1);  // 8,192 bytes: the second full page is the last
        TearDown();
    }
    // The result is the field already in its place in the page flags, one of 0, 2, 4 and 6, not a
    // number from 0 to 3. Flag 0x400 gives 4 alone but 2 together with 0x80, the same 2 that the
    // old versions above get from 0x80 by itself.
    EXPECT_EQ(_KopHalvPreservationField(0x280), 0);
    EXPECT_EQ(_KopHalvPreservationField(0x480), 2);
    EXPECT_EQ(_KopHalvPreservationField(0x400), 4);
    EXPECT_EQ(_KopHalvPreservationField(0), 6);
    // With the last argument true the limit reaches further within 1.12: 1.12.5 still takes the
    // field although 1.12.2 got none in the table above. 1.13.0 is refused even so.
    EXPECT_TRUE(_KopHalvFirmwareTakesPagePreservation(1, 12, 5, true));
    EXPECT_FALSE(_KopHalvFirmwareTakesPagePreservation(1, 13, 0, true));
}

TEST_F(HalvModUpdTest, FailingPages_ThreeRetriesThenTheModulesStatus) {
    // Each module reports its own status, so a caller can tell from the code alone which module
    // failed.
    const struct {
        uint32_t Module;
        uint32_t Status;
    } cases[] = {
        {HALV_FLASH_MODULE_OROM, 0xC86A2F07},
        {HALV_FLASH_MODULE_NETLIST, 0xC86A2F0D},
        {HALV_FLASH_MODULE_NVM, 0xC86A2F0E},
    };
    // Exactly one page, so the number of 0x0703 commands is the number of tries.
    const std::vector<uint8_t> data = Pattern(4096, 9);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Module);
        // Without a count after the value the fault stays on, so the retries fail too.
        OpenDirect("fault_0x0703=14");
        EXPECT_EQ(KopUpdateFlashModuleEx(Handle, c.Module, const_cast<uint8_t*>(data.data()), 4096, 0x80), c.Status);
        EXPECT_EQ(Adapter().CommandCounts[0x0703], 4u);  // the first try and three retries
        // The failure path has to give back the queue and the flash ownership just as the success
        // path does; otherwise the next update would start with them still held.
        EXPECT_EQ(ToolsReferences(), 0);
        EXPECT_FALSE(FlashOwned());
        TearDown();
    }
    // Two failures are retried through.
    OpenDirect("fault_0x0703=14:2");
    EXPECT_EQ(KopUpdateFlashModuleEx(Handle, HALV_FLASH_MODULE_NVM, const_cast<uint8_t*>(data.data()), 4096, 0x80),
              KOP_SUCCESS);
    // Two failed tries and the one that succeeds.
    EXPECT_EQ(Adapter().CommandCounts[0x0703], 3u);
    // Three commands arrived but the adapter logged a single page: a failed try leaves no entry in
    // the page log.
    EXPECT_EQ(Pages(kModUpdNvmType).size(), 1u);
}

TEST_F(HalvModUpdTest, RefusalBeforeTheQueueIsTaken_LeavesAnOuterHolder) {
    OpenDirect();
    // An outer reference taken by the test itself. If a refused call released a reference that it
    // had not taken, the count below would drop and the outer holder would lose the queue.
    ASSERT_EQ(_KopHalvAcquireToolsAq(Handle), KOP_SUCCESS);
    const int32_t held = ToolsReferences();
    uint8_t byte = 0;
    // A length of zero is refused with the NVM module's own status, while the unknown module 0 on
    // the next line gets the general 0xC86A2F00.
    EXPECT_EQ(_KopHalvUpdateFlashModuleEx(Handle, HALV_FLASH_MODULE_NVM, 0, &byte, 0, 0x80), 0xC86A2F0Eu);
    EXPECT_EQ(_KopHalvUpdateFlashModuleEx(Handle, 0, 0, &byte, 1, 0x80), 0xC86A2F00u);
    EXPECT_EQ(ToolsReferences(), held);
    _KopHalvReleaseToolsAq(Handle);
}

TEST_F(HalvModUpdTest, ActivationThenResetRunsTheNewBank) {
    ASSERT_NO_FATAL_FAILURE(Open(kHalvOpenedToolFlags, HalvOpenedFunction(0)));
    const int active = ActiveBank(0x20);
    const std::vector<uint8_t> data = Pattern(4096, 7);
    // 0x1000 on top of 0x80 asks for the written NVM bank to be activated; with 0x80 alone nothing
    // becomes pending or active.
    ASSERT_EQ(KopUpdateFlashModuleEx(Handle, HALV_FLASH_MODULE_NVM, const_cast<uint8_t*>(data.data()), 4096, 0x1080),
              KOP_SUCCESS);
    // Activation merely records the bank as pending. The bit in shadow RAM word 0 stays as it was
    // until the reset, so the adapter goes on running from the old bank.
    EXPECT_EQ(Update().PendingBanks, 0x20);
    EXPECT_EQ(ActiveBank(0x20), active);
    ASSERT_EQ(KopResetAdapterEx(Handle, 9), KOP_SUCCESS);
    EXPECT_EQ(ActiveBank(0x20), 1 - active);
    EXPECT_EQ(Update().BankSwitches, 1u);
    std::vector<uint8_t> read(4096);
    // This read goes through the library and not the emulated flash, so it also shows that the
    // library looks up the active bank as it is after the reset.
    ASSERT_EQ(KopReadFlashModule(Handle, HALV_FLASH_MODULE_NVM, 0, read.data(), 4096), KOP_SUCCESS);
    EXPECT_EQ(read, data);
}

// An activated bank is reported pending until the reset that makes it active (an NVM-bank update
// allows the EMP reset; the others ask for a power cycle, which the module does not run).
TEST_F(HalvModUpdTest, ActivatedBankIsPendingUntilTheReset) {
    // The activation bit differs by module: 0x1000 for the NVM, 0x2000 for the option ROM, 0x4000
    // for the netlist.
    const struct {
        uint32_t Module;
        uint32_t Flags;
        uint32_t Pending;
        bool Reset;
    } cases[] = {
        {HALV_FLASH_MODULE_NVM, 0x1080, HALV_PENDING_NVM, true},
        {HALV_FLASH_MODULE_OROM, 0x2080, HALV_PENDING_OROM, false},
        {HALV_FLASH_MODULE_NETLIST, 0x4080, HALV_PENDING_NETLIST, false},
    };
    const std::vector<uint8_t> data = Pattern(4096, 5);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Module);
        ASSERT_NO_FATAL_FAILURE(Open(kHalvOpenedToolFlags, HalvOpenedFunction(0)));
        uint32_t pending = 0;
        ASSERT_EQ(KopIsPendingUpdate(Handle, &pending), KOP_SUCCESS);
        // Checked before the update so that the pending bit seen afterwards can come from this
        // update alone.
        EXPECT_EQ(pending, 0u);
        ASSERT_EQ(KopUpdateFlashModuleEx(Handle, c.Module, const_cast<uint8_t*>(data.data()), 4096, c.Flags),
                  KOP_SUCCESS);
        ASSERT_EQ(KopIsPendingUpdate(Handle, &pending), KOP_SUCCESS);
        EXPECT_EQ(pending, c.Pending);
        if (c.Reset) {
            ASSERT_EQ(KopResetAdapterEx(Handle, 9), KOP_SUCCESS);
            pending = 0;
            ASSERT_EQ(KopIsPendingUpdate(Handle, &pending), KOP_SUCCESS);
            EXPECT_EQ(pending, 0u);
        }
        TearDown();
    }
}

// The adapter's own flash is a combined image: its modules are taken from it by their pointers.
class HalvModUpdImageTest : public HalvModUpdTest {
protected:
    // Works on a copy of the flash, so the marks exist in the image but not on the adapter.
    // Finding one in the adapter's flash after an update means that the module was taken from the
    // image's active bank and reached its destination.
    std::vector<uint8_t> Image() {
        std::vector<uint8_t> image = Adapter().Flash.Bytes();
        // Mark each module's active bank in the image so that what is written can be told apart.
        for (uint16_t type : {kModUpdOromType, kModUpdNetlistType, kModUpdNvmType}) {
            const auto& sr = Adapter().ShadowRam;
            const uint16_t pointer = sr[type];
            const uint32_t base = (pointer & 0x8000) ? (pointer & 0x7FFFu) * 4096 : pointer * 2u;
            const uint16_t bit = type == kModUpdNvmType ? 0x20 : type == kModUpdOromType ? 0x08 : 0x10;
            const uint32_t size = sr[type + 1] * 4096u;
            // Byte 2000 of the active bank becomes 0x42, 0x44 or 0x46. The second bank begins one
            // bank size after the base.
            image[base + (ActiveBank(bit) != 0 ? size : 0) + 2000] = static_cast<uint8_t>(type);
        }
        return image;
    }
};

TEST_F(HalvModUpdImageTest, WritesModulesInOrderAndActivatesTogether) {
    // The pending bits add up over the modules written: 0x08 + 0x10 + 0x20 = 0x38. Flag 0x4 leaves
    // out the option ROM (0x30) and 0x800 the netlist (0x28). The option ROM comes first and the
    // NVM last.
    const struct {
        uint32_t Flags;
        std::vector<uint16_t> Written;
        uint16_t Pending;
    } cases[] = {
        {0x20000, {kModUpdOromType, kModUpdNetlistType, kModUpdNvmType}, 0x38},
        {0x20004, {kModUpdNetlistType, kModUpdNvmType}, 0x30},
        {0x20800, {kModUpdOromType, kModUpdNvmType}, 0x28},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Flags);
        OpenDirect();
        std::vector<uint8_t> image = Image();
        // SetUp runs once per test, not per case, so the reports of the case before have to be
        // dropped here.
        Global_ModUpdProgress.clear();
        ASSERT_EQ(KopWriteSharedFlashImageEx(Handle, image.data(), static_cast<uint32_t>(image.size()), c.Flags,
                                             ModUpdProgress),
                  KOP_SUCCESS);
        // Shortens each run of pages to one entry. Since a page is compared with the last entry
        // only, a module whose pages were mixed with another's would appear twice and fail the
        // comparison.
        std::vector<uint16_t> written;
        for (const auto& p : Update().Pages)
            if (written.empty() || written.back() != p.Module) written.push_back(p.Module);
        EXPECT_EQ(written, c.Written);
        EXPECT_EQ(Update().PendingBanks, c.Pending);
        EXPECT_EQ(Model().EmpResets, 0u);  // 0x20000: no reset
        EXPECT_EQ(Global_ModUpdProgress.back(), 100);
        EXPECT_EQ(ToolsReferences(), 0);
        EXPECT_FALSE(FlashOwned());
        for (uint16_t type : c.Written) {
            const uint16_t bit = type == kModUpdNvmType ? 0x20 : type == kModUpdOromType ? 0x08 : 0x10;
            // No reset took place, so the new contents are still in the inactive bank.
            EXPECT_EQ(Bank(type, 1 - ActiveBank(bit))[2000], type) << type;
        }
        TearDown();
    }
}

TEST_F(HalvModUpdImageTest, ResetsUnlessAskedNot) {
    ASSERT_NO_FATAL_FAILURE(Open(kHalvOpenedToolFlags, HalvOpenedFunction(0)));
    std::vector<uint8_t> image = Image();
    // Read beforehand because the update itself resets the adapter and flips this bit.
    const int nvm = ActiveBank(0x20);
    // Flags of 0 lack 0x20000, so the reset happens inside this call and the bank has switched by
    // the time it returns. A null progress callback is accepted.
    ASSERT_EQ(KopWriteSharedFlashImageEx(Handle, image.data(), static_cast<uint32_t>(image.size()), 0, nullptr),
              KOP_SUCCESS);
    EXPECT_EQ(Update().BankSwitches, 1u);
    EXPECT_EQ(ActiveBank(0x20), 1 - nvm);
    // After the switch the mark is looked for in the active bank, unlike in the test without a
    // reset.
    EXPECT_EQ(Bank(kModUpdNvmType, ActiveBank(0x20))[2000], kModUpdNvmType);
    EXPECT_EQ(ToolsReferences(), 0);
    EXPECT_FALSE(FlashOwned());
}

TEST_F(HalvModUpdImageTest, FailedModuleEndsTheUpdate) {
    OpenDirect("fault_0x0703=14");
    std::vector<uint8_t> image = Image();
    // The status is that of the option ROM, the first module in writing order, so the update
    // stopped there. No bank may be activated then, or a reset could start a partly updated set.
    EXPECT_EQ(KopWriteSharedFlashImageEx(Handle, image.data(), static_cast<uint32_t>(image.size()), 0x20000, nullptr),
              0xC86A2F07u);
    EXPECT_EQ(Pages(kModUpdNetlistType).size(), 0u);
    EXPECT_EQ(Update().PendingBanks, 0);
    EXPECT_EQ(ToolsReferences(), 0);
    EXPECT_FALSE(FlashOwned());
}

// The old firmware's preservation workaround (flag 0x100): records 0x10F, 0x28 and 0x39 of the
// device's shadow RAM are copied into the image's NVM bank before it is written.
class HalvModUpdWorkaroundTest : public HalvModUpdImageTest {
protected:
    // Distance in bytes from the start of an NVM bank to its copy of the shadow RAM.
    static constexpr uint32_t kShadowInBank = 704;
    static constexpr uint16_t kOldRecordA = 0x28, kOldRecordB = 0x39, kMacRecord = 0x10F;

    // Byte offset of an NVM bank's shadow-RAM copy in the flash (or in an image of it).
    uint32_t NvmShadowOffset(int bank) {
        const auto& sr = Adapter().ShadowRam;
        const uint16_t pointer = sr[kModUpdNvmType];
        const uint32_t base = (pointer & 0x8000) ? (pointer & 0x7FFFu) * 4096 : pointer * 2u;
        // With the pointer at byte 0x20000 and banks of 0x10000 bytes, bank 1 gives 0x20000 +
        // 0x10000 + 0x2C0 = 0x302C0. The same offset serves the flash and an image, since the
        // image has the flash's layout.
        return base + static_cast<uint32_t>(bank) * sr[kModUpdNvmType + 1] * 4096u + kShadowInBank;
    }
    static std::vector<uint16_t> GetWords(const std::vector<uint8_t>& bytes, uint32_t at, size_t count) {
        std::vector<uint16_t> words(count);
        // Words are stored low byte first: bytes 0x34, 0x12 give 0x1234. PutWords does the
        // reverse.
        for (size_t i = 0; i < count; ++i) words[i] = static_cast<uint16_t>(bytes[at + 2 * i] | bytes[at + 2 * i + 1] << 8);
        return words;
    }
    static void PutWords(std::vector<uint8_t>& bytes, uint32_t at, const std::vector<uint16_t>& words) {
        for (size_t i = 0; i < words.size(); ++i) {
            bytes[at + 2 * i] = static_cast<uint8_t>(words[i]);
            bytes[at + 2 * i + 1] = static_cast<uint8_t>(words[i] >> 8);
        }
    }
    // Appends a record of `length` words (fill, fill + 1, ...) to the preserved-fields area.
    static void AppendRecord(std::vector<uint16_t>& sr, uint16_t type, uint16_t length, uint16_t fill) {
        // Word 0x40 points to the area, whose first word is its length in words, itself included.
        // For an area at 0x800 of length 0x57 the first free word is 0x857.
        const uint32_t area = sr[0x40];
        const uint32_t end = area + sr[area];
        sr[end] = type;
        sr[end + 1] = length;
        for (uint16_t i = 0; i < length; ++i) sr[end + 2 + i] = static_cast<uint16_t>(fill + i);
        // Two header words, type and length, come on top of the data: a record of 24 words takes
        // the area from 0x57 to 0x71. The checksum is not adjusted here.
        sr[area] = static_cast<uint16_t>(sr[area] + length + 2);
    }
    // The data of a record of the preserved-fields area (empty when it has none).
    static std::vector<uint16_t> Record(const std::vector<uint16_t>& sr, uint16_t type) {
        const uint32_t area = sr[0x40], end = area + sr[area];
        // Starts after the area's length word and steps over a header and its data at a time. The
        // condition requires both header words to lie within the area.
        for (uint32_t at = area + 1; at + 1 < end; at += sr[at + 1] + 2u) {
            if (sr[at] == type) return std::vector<uint16_t>(sr.begin() + at + 2, sr.begin() + at + 2 + sr[at + 1]);
        }
        return {};
    }
};

TEST_F(HalvModUpdWorkaroundTest, OldFirmware_DeviceRecordsReachTheWrittenNvmBank) {
    // The workaround needs all three of these: the last two cases below change the API version or
    // drop the debug key, and nothing is copied.
    const char* kOld = "fw_version=1.7.0 api_version=1.3.4 debug_fw=1";
    // Records are taken in the order 0x10F, 0x28, 0x39. A missing 0x28 ends the copy, so 0x39
    // stays as it was although the image has it; a length of 21 against 24 refuses the whole
    // update.
    const struct {
        const char* Name;
        const char* Keys;
        uint16_t ImageLengthA;  // 0: the image has no record 0x28
        uint16_t ImageLengthB;
        uint32_t Status;
        bool CopiedMac, CopiedA, CopiedB;
    } cases[] = {
        {"every record", kOld, 24, 24, KOP_SUCCESS, true, true, true},
        {"record missing in the image ends the copy", kOld, 0, 24, KOP_SUCCESS, true, false, false},
        {"length mismatch", kOld, 24, 21, KOP_EEPROM_IMAGE_BAD, false, false, false},
        {"another API version", "fw_version=1.7.0 api_version=1.4.0 debug_fw=1", 24, 24, KOP_SUCCESS, false, false,
         false},
        {"not a debug firmware", "fw_version=1.7.0 api_version=1.3.4", 24, 24, KOP_SUCCESS, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        OpenDirect(c.Keys);
        const int active = ActiveBank(0x20);
        // The device: its own MAC record, and the two old records (the checksum left stale).
        auto& device = Adapter().ShadowRam;
        // The fill values differ from the image's 0x1000 and 0x2000, so the written bank shows
        // whose record it holds.
        AppendRecord(device, kOldRecordA, 24, 0xA000);
        AppendRecord(device, kOldRecordB, 24, 0xB000);
        // Area length, record type and record length take three words, so this is the first data
        // word. Changing it in the shadow RAM but not in the flash makes the device's record
        // differ from the image's.
        const uint32_t mac = device[0x40] + 3;  // the MAC record comes first
        device[mac] = 0xBEEF;
        // The image: the old records with other contents.
        std::vector<uint8_t> image = Image();
        std::vector<uint16_t> shadow = GetWords(image, NvmShadowOffset(active), device.size());
        // Kept from the image, as the expected contents where the workaround does not apply.
        const std::vector<uint16_t> image_mac = Record(shadow, kMacRecord);
        if (c.ImageLengthA != 0) AppendRecord(shadow, kOldRecordA, c.ImageLengthA, 0x1000);
        AppendRecord(shadow, kOldRecordB, c.ImageLengthB, 0x2000);
        PutWords(image, NvmShadowOffset(active), shadow);
        const std::vector<uint8_t> caller_image = image;

        // 0x100 asks for the workaround and 0x20000 suppresses the reset, so the result is found
        // in the inactive bank.
        EXPECT_EQ(KopWriteSharedFlashImageEx(Handle, image.data(), static_cast<uint32_t>(image.size()), 0x20100,
                                             nullptr),
                  c.Status);
        EXPECT_EQ(image, caller_image);  // the caller's image is left as it was
        EXPECT_EQ(ToolsReferences(), 0);
        EXPECT_FALSE(FlashOwned());
        if (c.Status != KOP_SUCCESS) {
            EXPECT_TRUE(Update().Pages.empty());  // refused before anything was written
            TearDown();
            continue;
        }
        const std::vector<uint16_t> written =
            GetWords(Adapter().Flash.Bytes(), NvmShadowOffset(1 - active), device.size());
        // Each record must equal either the device's or the image's. For the image without record
        // 0x28 the expected value is empty, so the copy must not add the record either.
        EXPECT_EQ(Record(written, kMacRecord), c.CopiedMac ? Record(device, kMacRecord) : image_mac);
        EXPECT_EQ(Record(written, kOldRecordA), c.CopiedA ? Record(device, kOldRecordA) : Record(shadow, kOldRecordA));
        EXPECT_EQ(Record(written, kOldRecordB), c.CopiedB ? Record(device, kOldRecordB) : Record(shadow, kOldRecordB));
        // The copy ends with the shadow RAM's checksum brought up to date.
        EXPECT_EQ(device[0x3F] == emu::HalvShadowChecksum(device), c.CopiedMac);
        TearDown();
    }
}

TEST_F(HalvModUpdWorkaroundTest, RecordBeyondTheImageOrNoShadowRamIsRefused) {
    OpenDirect("fw_version=1.7.0 api_version=1.3.4 debug_fw=1");
    std::vector<uint8_t> image = Image();
    // Back from the shadow RAM copy to the start of the active NVM bank, because the function
    // takes the module alone and not the combined image.
    const uint32_t start = NvmShadowOffset(ActiveBank(0x20)) - kShadowInBank;
    const auto& sr = Adapter().ShadowRam;
    // The module cut in the middle of the MAC record's data, or before its shadow RAM.
    const uint32_t cut_in_record = kShadowInBank + 2 * (sr[0x40] + 3u + 10u);
    // The second length holds 32 words of shadow RAM and so ends before word 0x40, the pointer to
    // the preserved-fields area.
    for (uint32_t length : {cut_in_record, kShadowInBank + 64}) {
        SCOPED_TRACE(length);
        std::vector<uint8_t> module(image.begin() + start, image.begin() + start + length);
        const std::vector<uint8_t> before = module;
        EXPECT_EQ(_KopHalvApplyUpdateWorkaround(Handle, module.data(), length), KOP_EEPROM_IMAGE_BAD);
        // A refusal must leave the module as it was, with no record half copied.
        EXPECT_EQ(module, before);
    }
    EXPECT_EQ(ToolsReferences(), 0);
}

}  // namespace

}  // namespace halvmodupd_test
