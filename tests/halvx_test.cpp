// Adapter module 8 on its emulated device ("model=halvx"): the open with the admin queue, register
// bounds, the admin-queue slots, resets and the shadow-RAM layer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "../adapters/module8/halvx_controlq.h"
#include "../adapters/module8/halvx_i.h"
#include "../adapters/module8/halvx_nvm.h"
#include "devices/halvx/halvxmodel.h"
#include "emupci.h"
#include "kop.h"
#include "support/testhost.h"

namespace halvx_test {

constexpr uint32_t kAdminFlags = KOP_INIT_FIRMWARE_COMMANDS | KOP_INIT_EEPROM;

class HalvxTest : public ::testing::Test {
protected:
    uint32_t Open(uint32_t flags = kAdminFlags, const std::string& keys = "") {
        Host = std::make_unique<TestHost>(
            "machine pyx_driver=loaded\nfunction 0:6:0.0 vendor=0x7A4E device=0x3800 model=halvx "
            "bar0=mem64:0x2000000000:0x800000" + (keys.empty() ? std::string() : " " + keys) + "\n");
        EXPECT_EQ(KopInitializeOsEx(KOP_INIT_OS_QUIET | KOP_INIT_OS_SKIP_VERSION_CHECK), KOP_SUCCESS);
        MappingsBefore = Host->host().MappingCount();
        KOP_DEVICE_LOCATION location{};
        location.Packed = KopMakePackedLocation(0, 6, 0, 0);
        const uint32_t status = KopInitializeAdapter(location, nullptr, &Handle, flags);
        if (status != KOP_SUCCESS) Handle = nullptr;
        return status;
    }
    void TearDown() override {
        if (!Host) return;
        if (Handle != nullptr) {
            EXPECT_EQ(KopReleaseAdapter(Handle), KOP_SUCCESS);
        }
        Handle = nullptr;
        KopExitOs();
        Host.reset();
    }
    emu::EmuHalvxModel& Model() {
        return static_cast<emu::EmuHalvxModel&>(*Host->host().Component<emu::EmuPciBus>().Find(0, 6, 0, 0)->Model);
    }
    halvx_hw* Hw() { return &_KopHalvxGetFamilyState(Handle)->Hw; }
    static halvx_aq_desc Command(uint16_t opcode) {
        halvx_aq_desc desc;
        halvx_fill_dflt_direct_cmd_desc(&desc, opcode);
        return desc;
    }

    std::unique_ptr<TestHost> Host;
    KOP_ADAPTER_HANDLE Handle = nullptr;
    int MappingsBefore = 0;
};

TEST_F(HalvxTest, Open_WithInitFlags_BringsTheAdminQueueUpAndStoresVersions) {
    ASSERT_EQ(Open(), KOP_SUCCESS);
    EXPECT_EQ(Handle->MacType, 0x80001u);
    EXPECT_EQ(KopGetAdapterFamily(Handle), 8u);
    EXPECT_EQ(_KopHalvxGetFamilyState(Handle)->AdminQueueRunning, 1);
    EXPECT_EQ(Hw()->fw_maj_ver, 1);
    EXPECT_EQ(Hw()->fw_min_ver, 2);
    EXPECT_EQ(Hw()->fw_build, 0x1234u);
    EXPECT_EQ(Hw()->api_min_ver, 5);
    EXPECT_EQ(KopReleaseAdapter(Handle), KOP_SUCCESS);
    Handle = nullptr;
    EXPECT_EQ(Host->host().MappingCount(), MappingsBefore);
    EXPECT_EQ(Model().Peek(emu::halvxreg::kSend.Length), 0u);  // shut down
}

TEST_F(HalvxTest, Open_IoModes_AreRefusedBeforeAnything) {
    for (uint32_t flags : {0x2u, 0x4u}) {
        SCOPED_TRACE(flags);
        EXPECT_EQ(Open(flags), KOP_INVALID_PARAMETER);
        EXPECT_EQ(Host->host().MappingCount(), MappingsBefore);
        TearDown();
    }
}

TEST_F(HalvxTest, Open_WithoutFlags_ReadsThePfNumberAndFillsNoQueueSlots) {
    ASSERT_EQ(Open(0), KOP_SUCCESS);
    EXPECT_EQ(Model().Opcodes.size(), 0u);
    EXPECT_EQ(KopInitializeAdminQ(Handle, 32), KOP_NOT_IMPLEMENTED);
}

TEST_F(HalvxTest, Registers_ADwordMustFitTheWindowAndDeadBeefIsReported) {
    ASSERT_EQ(Open(0), KOP_SUCCESS);
    struct Case {
        uint32_t offset;
        uint32_t status;
    } const cases[] = {{0x7FFFFC, KOP_SUCCESS}, {0x7FFFFD, KOP_INVALID_MAC_REGISTER}, {0x800000, KOP_INVALID_MAC_REGISTER}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        EXPECT_EQ(KopWriteMacRegister32(Handle, c.offset, 0x5A5A5A5A), c.status);
        uint32_t value = 0;
        EXPECT_EQ(KopReadMacRegister32(Handle, c.offset, &value), c.status);
    }
    uint32_t value = 0;
    EXPECT_EQ(KopReadMacRegister32(Handle, emu::halvxreg::kDeadBeef, &value), KOP_INVALID_MAC_REGISTER);
    EXPECT_EQ(value, 0xDEADBEEFu);
}

TEST_F(HalvxTest, SendAdminQCmd_LargeBufferCarriesItsFlags) {
    ASSERT_EQ(Open(), KOP_SUCCESS);
    halvx_aq_desc desc = Command(halvx_aqc_opc_driver_version);
    uint8_t buffer[513] = {};
    ASSERT_EQ(KopSendAdminQCmd(Handle, &desc, sizeof(desc), buffer, sizeof(buffer), 0), KOP_SUCCESS);
    EXPECT_EQ(Model().Flags.back() & 0x3200, 0x3200);
    EXPECT_EQ(KopSendAdminQCmd(Handle, &desc, 31, nullptr, 0, 0), KOP_INVALID_PARAMETER);
}

TEST_F(HalvxTest, SendAdminQCmd_FirmwareErrorAndTimeout) {
    ASSERT_EQ(Open(kAdminFlags, "fault_0x0704=5 fault_0x0705=noanswer"), KOP_SUCCESS);
    halvx_aq_desc desc = Command(halvx_aqc_opc_nvm_cfg_read);
    EXPECT_EQ(KopSendAdminQCmd(Handle, &desc, sizeof(desc), nullptr, 0, 0), KOP_ADMIN_QUEUE_COMMAND_FAILED);
    EXPECT_EQ(desc.retval, 5);
    desc = Command(halvx_aqc_opc_nvm_cfg_write);
    Hw()->cq.sq_cmd_timeout = 3;
    EXPECT_EQ(KopSendAdminQCmd(Handle, &desc, sizeof(desc), nullptr, 0, 0), KOP_ADMIN_QUEUE_COMMAND_TIMEOUT);
}

TEST_F(HalvxTest, SendAdminQCmd_FullRingHoldsThirtyOneCommands) {
    ASSERT_EQ(Open(kAdminFlags, "fault_0x0705=noanswer"), KOP_SUCCESS);
    Hw()->cq.sq_cmd_timeout = 1;
    for (int i = 0; i < 31; ++i) {
        halvx_aq_desc desc = Command(halvx_aqc_opc_nvm_cfg_write);
        ASSERT_EQ(halvx_send_ctrlq_cmd(Hw(), &Hw()->cq, &desc, nullptr, 0, nullptr), HALVX_ERR_AQ_TIMEOUT) << i;
    }
    halvx_aq_desc desc = Command(halvx_aqc_opc_nvm_cfg_write);
    EXPECT_EQ(halvx_send_ctrlq_cmd(Hw(), &Hw()->cq, &desc, nullptr, 0, nullptr), HALVX_ERR_AQ_FULL);
    EXPECT_EQ(KopSendAdminQCmd(Handle, &desc, sizeof(desc), nullptr, 0, 0), KOP_SEND_ADMIN_QUEUE_COMMAND_FAILED);
}

TEST_F(HalvxTest, ReceiveAdminQCmd_EventsAreCutToTheBufferAndCounted) {
    ASSERT_EQ(Open(), KOP_SUCCESS);
    halvx_aq_desc desc{};
    uint32_t pending = 7;
    EXPECT_EQ(KopReceiveAdminQCmd(Handle, &desc, sizeof(desc), nullptr, 0, &pending), KOP_NO_RECEIVE_PENDING);
    ASSERT_EQ(halvx_init_nvm(Hw()), HALVX_SUCCESS);
    for (uint32_t word : {0x50u, 0x51u}) ASSERT_EQ(__halvx_write_sr_word(Hw(), word, 0x1111), HALVX_SUCCESS);
    uint8_t small[2] = {0xEE, 0xEE};
    ASSERT_EQ(KopReceiveAdminQCmd(Handle, &desc, sizeof(desc), small, sizeof(small), &pending), KOP_SUCCESS);
    EXPECT_EQ(desc.opcode, halvx_aqc_opc_nvm_update);
    EXPECT_EQ(pending, 1u);
}

TEST_F(HalvxTest, ResetAdapterEx_LevelsFourToSevenOnly) {
    ASSERT_EQ(Open(), KOP_SUCCESS);
    for (uint32_t level : {3u, 8u}) EXPECT_EQ(KopResetAdapterEx(Handle, level), KOP_NOT_IMPLEMENTED);
    EXPECT_EQ(Model().Resets, 0u);
    EXPECT_EQ(_KopHalvxGetFamilyState(Handle)->AdminQueueRunning, 1);
    EXPECT_EQ(KopResetAdapterEx(Handle, 6), KOP_SUCCESS);  // core reset
    EXPECT_EQ(Model().Resets, 1u);
    EXPECT_EQ(KopResetAdapterEx(Handle, 7), KOP_SUCCESS);  // PF reset
    EXPECT_EQ(Model().Resets, 1u);
    EXPECT_EQ(_KopHalvxGetFamilyState(Handle)->AdminQueueRunning, 1);
    halvx_aq_desc desc = Command(halvx_aqc_opc_get_version);
    EXPECT_EQ(KopSendAdminQCmd(Handle, &desc, sizeof(desc), nullptr, 0, 0), KOP_SUCCESS);
}

TEST_F(HalvxTest, Nvm_InitReadsVersionsAndBufferReadsSplitAtSectors) {
    ASSERT_EQ(Open(), KOP_SUCCESS);
    ASSERT_EQ(halvx_init_nvm(Hw()), HALVX_SUCCESS);
    EXPECT_EQ(Hw()->sr_size, 4096);
    EXPECT_EQ(Hw()->etrack_id, 0x80001234u);
    EXPECT_EQ(Hw()->oem_ver, 0x00010002u);
    EXPECT_EQ(Hw()->dev_starter_version, 0x0102);
    Model().Opcodes.clear();
    uint16_t words = 10;
    uint16_t data[10] = {};
    ASSERT_EQ(halvx_read_sr_buf(Hw(), 2040, &words, data), HALVX_SUCCESS);
    EXPECT_EQ(words, 10);
    for (uint32_t i = 0; i < 10; ++i) EXPECT_EQ(data[i], Model().ShadowWord(2040 + i));
    const std::vector<uint16_t> expected = {0x0008, 0x0701, 0x0701, 0x0009};
    EXPECT_EQ(Model().Opcodes, expected);
    uint16_t value = 0;
    EXPECT_EQ(halvx_read_sr_word_aq(Hw(), 4096, &value), HALVX_ERR_PARAM);
}

TEST_F(HalvxTest, Nvm_ChecksumLeavesOutItsWordAndBothAreas) {
    ASSERT_EQ(Open(), KOP_SUCCESS);
    ASSERT_EQ(halvx_init_nvm(Hw()), HALVX_SUCCESS);
    uint16_t computed = 0;
    EXPECT_EQ(halvx_validate_sr_checksum(Hw(), &computed), HALVX_SUCCESS);
    EXPECT_EQ(computed, Model().ShadowWord(0x3F));
    Model().SetShadowWord(0x400 + 17, 0x7777);  // inside the VPD area
    Model().SetShadowWord(0x800 + 511, 0x7777);  // inside the PCIe alternate area
    EXPECT_EQ(halvx_validate_sr_checksum(Hw(), nullptr), HALVX_SUCCESS);
    Model().SetShadowWord(0x60, 0x7777);
    EXPECT_EQ(halvx_validate_sr_checksum(Hw(), nullptr), HALVX_ERR_NVM_CHECKSUM);
    EXPECT_EQ(halvx_nvm_validate_checksum(Hw()), HALVX_ERR_NVM_CHECKSUM);
    ASSERT_EQ(halvx_acquire_nvm(Hw(), HALVX_RESOURCE_WRITE), HALVX_SUCCESS);
    ASSERT_EQ(halvx_update_sr_checksum(Hw()), HALVX_SUCCESS);
    halvx_release_nvm(Hw());
    EXPECT_EQ(halvx_nvm_validate_checksum(Hw()), HALVX_SUCCESS);
    EXPECT_EQ(_KopHalvxWaitForNvmCompletion(Handle, 0, 2 * 0x3F, 2), KOP_SUCCESS);
}

TEST_F(HalvxTest, Nvm_ReadOnlyWordIsRefusedWithReturnValueOne) {
    ASSERT_EQ(Open(), KOP_SUCCESS);
    ASSERT_EQ(halvx_init_nvm(Hw()), HALVX_SUCCESS);
    EXPECT_EQ(__halvx_write_sr_word(Hw(), 0x38, 1), HALVX_ERR_AQ_ERROR);
    EXPECT_EQ(Hw()->cq.sq_last_status, HALVX_AQ_RC_EPERM);
    EXPECT_EQ(__halvx_write_sr_word(Hw(), 4096, 1), HALVX_ERR_PARAM);
}

TEST_F(HalvxTest, Nvm_CompletionWait_FailsAfterEightySecondsWithoutItsEvent) {
    ASSERT_EQ(Open(kAdminFlags, "event_missing=missing"), KOP_SUCCESS);
    ASSERT_EQ(halvx_init_nvm(Hw()), HALVX_SUCCESS);
    ASSERT_EQ(__halvx_write_sr_word(Hw(), 0x50, 2), HALVX_SUCCESS);
    const uint64_t start = Host->host().NowNanoseconds();
    EXPECT_EQ(_KopHalvxWaitForNvmCompletion(Handle, 0, 0xA0, 2), KOP_ADMIN_QUEUE_COMMAND_FAILED);
    EXPECT_GE(Host->host().NowNanoseconds() - start, 80'000'000'000ull);
}

TEST_F(HalvxTest, Nvm_ResourceBusyIsRetriedUntilGranted) {
    ASSERT_EQ(Open(kAdminFlags, "resource_busy=busy:2"), KOP_SUCCESS);
    EXPECT_EQ(halvx_acquire_res(Hw(), 1, HALVX_RESOURCE_READ), HALVX_SUCCESS);
    EXPECT_EQ(std::count(Model().Opcodes.begin(), Model().Opcodes.end(), 0x0008), 3);
}

TEST_F(HalvxTest, Nvm_NoWorkEndsTheAcquire) {
    ASSERT_EQ(Open(kAdminFlags, "fault_0x0008=13"), KOP_SUCCESS);
    EXPECT_EQ(halvx_acquire_res(Hw(), 1, HALVX_RESOURCE_WRITE), HALVX_ERR_AQ_NO_WORK);
}

TEST_F(HalvxTest, PartNumber_ReadsTheBlockAndBoundsItsPointer) {
    ASSERT_EQ(Open(), KOP_SUCCESS);
    ASSERT_EQ(halvx_init_nvm(Hw()), HALVX_SUCCESS);
    uint8_t text[11] = {};
    ASSERT_EQ(halvx_read_pba_string(Hw(), text, sizeof(text)), HALVX_SUCCESS);
    EXPECT_STREQ(reinterpret_cast<char*>(text), "G12345-001");
    EXPECT_EQ(halvx_read_pba_string(Hw(), text, 10), HALVX_ERR_PARAM);
    Model().SetShadowWord(0x100, 1);
    uint8_t one[1] = {0xFF};
    EXPECT_EQ(halvx_read_pba_string(Hw(), one, 1), HALVX_SUCCESS);
    EXPECT_EQ(one[0], 0);
    Model().SetShadowWord(0x16, 4094);
    Model().SetShadowWord(4094, 6);  // runs past the shadow RAM's end
    EXPECT_EQ(halvx_read_pba_string(Hw(), text, sizeof(text)), HALVX_ERR_PARAM);
}

TEST_F(HalvxTest, EepromSlots_AfterAnOrdinaryOpen_CannotReachTheShadowRam) {
    ASSERT_EQ(Open(), KOP_SUCCESS);
    uint32_t size = 99;
    EXPECT_EQ(KopGetEepromSize(Handle, &size), KOP_SUCCESS);
    EXPECT_EQ(size, 0u);
    uint16_t value = 0;
    EXPECT_EQ(KopReadEeprom16(Handle, 0, &value), KOP_INVALID_PARAMETER);
    uint16_t checksum = 0;
    EXPECT_EQ(KopCalculateEepromChecksum(Handle, &checksum), KOP_NOT_IMPLEMENTED);
    char text[32];
    uint32_t length = sizeof(text);
    EXPECT_EQ(KopReadPartNumberString(Handle, text, &length), KOP_FAILED_READ_EEPROM_EEPROM_IMAGE);
}

TEST_F(HalvxTest, ShadowRam_UpdatesPersistInTheStore) {
    ASSERT_EQ(Open(), KOP_SUCCESS);
    ASSERT_EQ(halvx_init_nvm(Hw()), HALVX_SUCCESS);
    ASSERT_EQ(__halvx_write_sr_word(Hw(), 0x70, 0x4242), HALVX_SUCCESS);
    emu::EmuStoreRecord record;
    emu::EmuAdapterStore store(Host->host(), "halvx", 0, 6, 0);
    ASSERT_EQ(store.Load(&record), emu::EmuAdapterStore::LoadResult::Loaded);
    const std::vector<uint8_t>& bytes = record.Sections.at("shadowram");
    EXPECT_EQ(bytes[2 * 0x70], 0x42);
    EXPECT_EQ(bytes[2 * 0x70 + 1], 0x42);
}

}  // namespace halvx_test
