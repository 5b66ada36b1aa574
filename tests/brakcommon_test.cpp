// The 40G shared code's admin-command wrappers (NVM and resource commands, capability lists,
// debug register access) and its identity helpers, driven through the emulated 40G adapter.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "../adapters/module5/brak_adminq.h"
#include "../adapters/module5/brak_common.h"
#include "../adapters/module5/brak_nvm.h"
#include "../adapters/module5/brak_osdep.h"
#include "support/brakadapter.h"
#include "support/loglines.h"

namespace brakcommon_test {

namespace {

// The fixture drives one admin-command wrapper at a time against the emulated adapter and then
// compares what the adapter recorded: the descriptor through Sent(), the data through LastInput,
// and the running total through AllCommands(). A test first calls Start(). Tests that need several
// adapter settings call Start() and CloseBrak() once per table row, because the settings are
// handed over as a key string when the adapter is opened. Tests of NVM reads, erases and updates
// also take the NVM resource first.
class BrakCommonTest : public BrakAdapterTest {
protected:
    // Opens with the PF register set and brings the rings up; or driverless (the base driver's road).
    void Start(const std::string& keys = "", bool rings = true) {
        // A fatal assertion inside a helper only returns from that helper. The macro makes Start()
        // return as well, so the queue is not initialised on an adapter that failed to open. Tools
        // stays false, so commands travel on the rings or, with rings false, through the base
        // driver.
        ASSERT_NO_FATAL_FAILURE(OpenBrak({.Keys = keys, .Rings = rings, .Tools = false}));
        if (rings) {
            // Only the rings road has an own admin queue to bring up. With rings false this step
            // is skipped and the same wrappers reach the firmware through the base driver, which
            // is why some refusals carry a different status there.
            ASSERT_EQ(brak_init_adminq(&Hw()), BRAK_SUCCESS);
        }
    }
    // This returns a reference to the adapter's record of the last command, not a copy, so the
    // next command sent changes what it shows. Check it straight after the call under test.
    // Offsets count from the start of the descriptor, and the parameters begin at byte 16.
    const emu::EmuBrakDescriptor& Sent() { return Adapter().LastCommand; }
    // This is a running total, so tests keep the value from before a call and compare. An
    // unchanged total proves that a wrapper refused its arguments without sending anything, which
    // the status alone cannot show.
    uint32_t AllCommands() { return Adapter().Commands; }
    // On the rings the firmware answers a read without this ownership with EPERM, so tests that
    // expect NVM data to move call this after Start(). It is a void helper because ASSERT_EQ can
    // only return from a function without a value. Write access is the default; a test that only
    // reads may ask for read access.
    void TakeNvm(uint16_t access = BRAK_RESOURCE_WRITE) {
        ASSERT_EQ(brak_aq_request_resource(&Hw(), BRAK_NVM_RESOURCE_ID, access, 0, nullptr, nullptr), BRAK_SUCCESS);
    }

    // Tests start the capture after the adapter is open, so the lines of the open itself stay out
    // of the comparison. The per-ID parser test starts it again for each row and relies on every
    // start giving an empty record.
    DebugLogCapture Log;
};

// One 32-byte capability element.
void PutCapability(std::vector<uint8_t>& list, uint16_t id, uint8_t major, uint32_t number, uint32_t logical,
                   uint32_t physical) {
    // The element starts as zeros, so byte 3 and bytes 16 to 31, which nothing below sets, are
    // sent as 0. The ID takes bytes 0 and 1, the major revision byte 2, and the three numbers four
    // bytes each from byte 4.
    uint8_t element[32] = {};
    element[0] = static_cast<uint8_t>(id);
    element[1] = static_cast<uint8_t>(id >> 8);
    element[2] = major;
    // The numbers are laid out low byte first whatever the byte order of the host. A number of
    // 0x12345678 becomes 78 56 34 12 in bytes 4 to 7.
    for (int i = 0; i < 4; ++i) {
        element[4 + i] = static_cast<uint8_t>(number >> (8 * i));
        element[8 + i] = static_cast<uint8_t>(logical >> (8 * i));
        element[12 + i] = static_cast<uint8_t>(physical >> (8 * i));
    }
    // Elements are packed without gaps, so the element count the parser needs is the list's size
    // divided by 32.
    list.insert(list.end(), element, element + 32);
}

// ---- resource request and release ----

TEST_F(BrakCommonTest, RequestResource_GrantedThenReleased) {
    Start();
    // The time the firmware grants comes back through this variable, in the same milliseconds as
    // the adapter's nvm_owner_ms setting. A caller that does not need it may pass null, as TakeNvm
    // does.
    uint64_t timeout = 0;
    ASSERT_EQ(brak_aq_request_resource(&Hw(), BRAK_NVM_RESOURCE_ID, BRAK_RESOURCE_READ, 7, &timeout, nullptr),
              BRAK_SUCCESS);
    EXPECT_EQ(Sent().Opcode, brak_aqc_opc_request_resource);
    // Apart from the SI bit no flag may be set: this is a direct command, whose arguments all fit
    // in the descriptor and which carries no buffer.
    EXPECT_EQ(Sent().Flags & ~BRAK_AQ_FLAG_SI, 0);
    EXPECT_EQ(Sent().Word(16), BRAK_NVM_RESOURCE_ID);
    EXPECT_EQ(Sent().Word(18), BRAK_RESOURCE_READ);
    EXPECT_EQ(Sent().Dword(24), 7u);
    EXPECT_EQ(timeout, 3000u);
    // Owner 0 means that this function holds the resource. It is a real holder and differs from
    // kFree, so the check after the release has to compare with kFree and not with 0.
    EXPECT_EQ(Adapter().NvmResource.Owner, 0);

    ASSERT_EQ(brak_aq_release_resource(&Hw(), BRAK_NVM_RESOURCE_ID, 7, nullptr), BRAK_SUCCESS);
    EXPECT_EQ(Sent().Opcode, brak_aqc_opc_release_resource);
    EXPECT_EQ(Sent().Word(16), BRAK_NVM_RESOURCE_ID);
    EXPECT_EQ(Sent().Dword(24), 7u);
    EXPECT_EQ(Adapter().NvmResource.Owner, emu::EmuBrakResource::kFree);
}

// A refusal: busy still hands back the holder's remaining time; return code 10 maps to its own
// status and leaves the time alone; other codes are the road's status, on both roads.
TEST_F(BrakCommonTest, RequestResource_Refusals) {
    // Each row gives the road, the adapter's settings, and the status and time expected back. The
    // busy rows differ only in status: the rings report not ready, the base driver's road the
    // general queue error, and both hand back the 5000 ms the holder has left.
    const struct {
        bool Rings;
        const char* Keys;
        int32_t Status;
        uint64_t Timeout;
    } cases[] = {
        {true, "nvm_owner_ms=5000", BRAK_ERR_NOT_READY, 5000},
        {false, "nvm_owner_ms=5000", BRAK_ERR_ADMIN_QUEUE_ERROR, 5000},
        {true, "fault_0x0008=10", BRAK_ERR_ACCESS_REFUSED, 0xAB},
        {false, "fault_0x0008=10", BRAK_ERR_ACCESS_REFUSED, 0xAB},
        {true, "fault_0x0008=5", BRAK_ERR_ADMIN_QUEUE_ERROR, 0xAB},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Keys) + (c.Rings ? " rings" : " base driver"));
        ASSERT_NO_FATAL_FAILURE(Start(c.Keys, c.Rings));
        // The start value 0xAB is what the rows for return codes 10 and 5 expect to find again,
        // which proves that the wrapper did not write the time on those refusals.
        uint64_t timeout = 0xAB;
        EXPECT_EQ(brak_aq_request_resource(&Hw(), BRAK_NVM_RESOURCE_ID, BRAK_RESOURCE_WRITE, 0, &timeout, nullptr),
                  c.Status);
        EXPECT_EQ(timeout, c.Timeout);
        CloseBrak();
    }
}

// ---- NVM read, erase, update ----

TEST_F(BrakCommonTest, ReadNvm_ReturnsFlashBytesAndSetsLargeFlagAbove512) {
    Start();
    // Read access is enough for this command. The update and erase tests take write access
    // instead.
    TakeNvm(BRAK_RESOURCE_READ);
    // The length of 512 is the edge of the large-buffer flag 0x0200. 512 bytes go out with 0x3000,
    // which is SI and BUF, while 513 bytes already need 0x3200. An off-by-one in the comparison
    // fails the first or the second row.
    const struct {
        uint16_t Length;
        uint16_t Flags;
    } cases[] = {{512, 0x3000}, {513, 0x3200}, {4096, 0x3200}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Length);
        // The buffer is filled with 0xEE so that bytes the command did not deliver differ from the
        // flash contents in the comparison at the end, unless the flash happens to hold the same
        // value.
        std::vector<uint8_t> data(c.Length, 0xEE);
        ASSERT_EQ(brak_aq_read_nvm(&Hw(), 0, 0x100, c.Length, data.data(), true, nullptr), BRAK_SUCCESS);
        EXPECT_EQ(Sent().Opcode, brak_aqc_opc_nvm_read);
        EXPECT_EQ(Sent().Flags, c.Flags);
        EXPECT_EQ(Sent().DataLength, c.Length);
        EXPECT_EQ(Sent().Byte(16), 1);  // last command
        // Byte 17 carries the wrapper's second argument, which is 0 here. The four-port test
        // further down shows it in use, where the read names 0x48 in this byte.
        EXPECT_EQ(Sent().Byte(17), 0);
        EXPECT_EQ(Sent().Word(18), c.Length);
        EXPECT_EQ(Sent().Dword(20), 0x100u);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), Adapter().Flash.begin() + 0x100));
    }
}

// The offset field holds 24 bits: the largest offset is sent, one above is refused unsent.
TEST_F(BrakCommonTest, NvmCommands_OffsetAbove24BitsRefusedUnsent) {
    Start();
    // Ownership is taken first so that the one command that does go out is refused for its range
    // and not for a missing resource. Both would come back as the same status.
    TakeNvm();
    uint8_t data[2] = {};
    // 0x1000000 is 2 to the power 24, the first value that no longer fits the field. Sent cut to
    // 24 bits it would become offset 0, so an erase or update would hit the start of the flash.
    // All three wrappers must therefore stop before sending, and the total must not move.
    const uint32_t before = AllCommands();
    EXPECT_EQ(brak_aq_read_nvm(&Hw(), 0, 0x1000000, 2, data, false, nullptr), BRAK_ERR_PARAM);
    EXPECT_EQ(brak_aq_erase_nvm(&Hw(), 0, 0x1000000, 2, false, nullptr), BRAK_ERR_PARAM);
    EXPECT_EQ(brak_aq_update_nvm(&Hw(), 0, 0x1000000, 2, data, false, 0, nullptr), BRAK_ERR_PARAM);
    EXPECT_EQ(AllCommands(), before);

    // Past the emulated flash's end the firmware refuses it, but the command goes out.
    EXPECT_EQ(brak_aq_read_nvm(&Hw(), 0, 0xFFFFFF, 2, data, false, nullptr), BRAK_ERR_ADMIN_QUEUE_ERROR);
    // The total grows by exactly one, so the wrapper lets 0xFFFFFF through and the refusal comes
    // from the firmware. The wrapper checks only the width of the field, not the size of the
    // flash.
    EXPECT_EQ(AllCommands(), before + 1);
    EXPECT_EQ(Sent().Dword(20), 0xFFFFFFu);
    EXPECT_EQ(Sent().Byte(16), 0);  // not the last command
}

// Each row sends one update and follows the data twice: LastInput is what the adapter received,
// the flash is what the command left behind. Byte 16 holds the last-command mark in bit 0 and the
// preservation choice in bits 1 and 2, the latter only on the second generation.
TEST_F(BrakCommonTest, UpdateNvm_FlagsAndPreservationByMacType) {
    // On the second generation, preserve-all with the last mark gives 3 << 1 | 1 = 0x07, and
    // preserve-selected without it gives 1 << 1 = 0x02. The first generation sends just the mark,
    // 0x01, for the same preserve-all request. The flags follow the length: 0x3400 up to 512
    // bytes, 0x3600 for 4096.
    const struct {
        uint32_t MacType;
        uint16_t Length;
        bool Last;
        uint8_t Preservation;
        uint16_t Flags;
        uint8_t Byte16;
    } cases[] = {
        {BRAK_MAC_FIRST_PF, 512, false, BRAK_NVM_PRESERVE_NONE, 0x3400, 0x00},
        {BRAK_MAC_FIRST_PF, 4096, true, BRAK_NVM_PRESERVE_NONE, 0x3600, 0x01},
        {BRAK_MAC_FIRST_PF, 16, true, BRAK_NVM_PRESERVE_ALL, 0x3400, 0x01},  // ignored on the first generation
        {BRAK_MAC_SECOND_PF, 16, true, BRAK_NVM_PRESERVE_ALL, 0x3400, 0x07},
        {BRAK_MAC_SECOND_PF, 16, false, BRAK_NVM_PRESERVE_SELECTED, 0x3400, 0x02},
    };
    Start();
    TakeNvm();
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.MacType << "/" << c.Length << "/" << int{c.Preservation});
        // The type is overwritten after the open, so the wrapper takes the second generation's
        // path while the adapter underneath stays the same. The value persists between rows, so
        // each row has to set its own.
        Hw().mac_type = c.MacType;
        std::vector<uint8_t> data(c.Length);
        // Neighbouring bytes differ by 7, so a copy that is shifted by a byte fails the
        // comparison. The cast keeps the low eight bits, which makes the pattern repeat after 256
        // bytes.
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + c.Length);
        const uint32_t offset = 0x200000;
        ASSERT_EQ(brak_aq_update_nvm(&Hw(), 0, offset, c.Length, data.data(), c.Last, c.Preservation, nullptr),
                  BRAK_SUCCESS);
        EXPECT_EQ(Sent().Opcode, brak_aqc_opc_nvm_update);
        EXPECT_EQ(Sent().Flags, c.Flags);
        EXPECT_EQ(Sent().Byte(16), c.Byte16);
        EXPECT_EQ(Sent().Word(18), c.Length);
        EXPECT_EQ(Sent().Dword(20), offset);
        EXPECT_EQ(Adapter().LastInput, data);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), Adapter().Flash.begin() + offset));
    }
}

TEST_F(BrakCommonTest, EraseNvm_SendsRangeAndErases) {
    Start();
    TakeNvm();
    ASSERT_EQ(brak_aq_erase_nvm(&Hw(), 0, 0x300000, 0x1000, true, nullptr), BRAK_SUCCESS);
    EXPECT_EQ(Sent().Opcode, brak_aqc_opc_nvm_erase);
    // An erase moves no data, so neither the buffer flag nor the large flag may appear even though
    // the range is 4096 bytes long. The range travels only in the parameters.
    EXPECT_EQ(Sent().Flags, BRAK_AQ_FLAG_SI);
    EXPECT_EQ(Sent().Byte(16), 1);
    EXPECT_EQ(Sent().Word(18), 0x1000);
    EXPECT_EQ(Sent().Dword(20), 0x300000u);
    // The range checked is 0x300000 to 0x300FFF. Erased flash reads as all ones, so each byte must
    // be 0xFF.
    const auto begin = Adapter().Flash.begin() + 0x300000;
    EXPECT_TRUE(std::all_of(begin, begin + 0x1000, [](uint8_t b) { return b == 0xFF; }));
}

// Without the NVM resource the firmware refuses on the rings: the road's status comes back.
TEST_F(BrakCommonTest, NvmCommands_WithoutResource_RefusedByFirmware) {
    // TakeNvm is left out on purpose here: the read itself is well formed, so ownership is the
    // only thing it lacks.
    Start();
    uint8_t data[4] = {};
    EXPECT_EQ(brak_aq_read_nvm(&Hw(), 0, 0, 4, data, true, nullptr), BRAK_ERR_ADMIN_QUEUE_ERROR);
    // The wrapper's status only says that the queue reported an error. The firmware's own reason,
    // EPERM, has to be read from asq_last_status, and before another command replaces it.
    EXPECT_EQ(Hw().aq.asq_last_status, BRAK_AQ_RC_EPERM);
}

// The command shares its opcode with the NVM update, so stray bits in byte 16 would mean something
// else to the firmware. The wrapper keeps only the two rearrange bits, 0x60, and refuses a request
// that has neither.
TEST_F(BrakCommonTest, RearrangeNvm_OnlyTheRearrangeBitsAreSent) {
    Start();
    const uint32_t before = AllCommands();
    EXPECT_EQ(brak_aq_rearrange_nvm(&Hw(), 0x9F, nullptr), BRAK_ERR_PARAM);  // no bit of 0x60
    EXPECT_EQ(AllCommands(), before);
    // 0xFF contains both rearrange bits and six others. Only 0x60 may arrive in byte 16, which the
    // check against the two constants confirms.
    EXPECT_EQ(brak_aq_rearrange_nvm(&Hw(), 0xFF, nullptr), BRAK_SUCCESS);
    EXPECT_EQ(Sent().Opcode, brak_aqc_opc_nvm_update);
    EXPECT_EQ(Sent().Flags, BRAK_AQ_FLAG_SI);
    EXPECT_EQ(Sent().Byte(16), BRAK_NVM_REARRANGE_TO_FLAT | BRAK_NVM_REARRANGE_TO_STRUCT);
}

// ---- NVM configuration records ----

TEST_F(BrakCommonTest, ReadNvmConfig_ElementIdHighHalfOnlyWithFlag) {
    Start();
    // The element ID passed in is 0x1234FFF1. Its low half 0xFFF1 is sent in word 20 in both rows,
    // while the high half 0x1234 appears in word 22 only when flag 0x2 is set and is 0 otherwise.
    const struct {
        uint16_t Flags;
        uint16_t High;
    } cases[] = {{0x0, 0}, {0x2, 0x1234}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Flags);
        uint8_t buffer[64] = {};
        // The count starts at 0xAAAA, a value the firmware does not return here, so the failing
        // row can show that it was left alone.
        uint16_t count = 0xAAAA;
        const int32_t status = brak_aq_read_nvm_config(&Hw(), c.Flags, 0x1234FFF1, buffer, sizeof(buffer), &count,
                                                       nullptr);
        EXPECT_EQ(Sent().Opcode, brak_aqc_opc_nvm_config_read);
        EXPECT_EQ(Sent().Flags, BRAK_AQ_FLAG_SI | BRAK_AQ_FLAG_BUF);
        EXPECT_EQ(Sent().Word(16), c.Flags);
        EXPECT_EQ(Sent().Word(20), 0xFFF1);
        EXPECT_EQ(Sent().Word(22), c.High);
        // Only the row without the flag finds a record. It is three words, low byte first: the ID
        // at byte 0, the flags at byte 2 and the value at byte 4, so bytes 4 and 5 combine to
        // 0x6403.
        if (c.Flags == 0) {
            // The link-mode record {0xFFF1, flags, value}.
            ASSERT_EQ(status, BRAK_SUCCESS);
            EXPECT_EQ(count, 1);
            EXPECT_EQ(buffer[0] | buffer[1] << 8, 0xFFF1);
            EXPECT_EQ(buffer[4] | buffer[5] << 8, 0x6403);
        } else {
            EXPECT_EQ(status, BRAK_ERR_ADMIN_QUEUE_ERROR);  // the image has no immediate fields
            EXPECT_EQ(count, 0xAAAA);                        // untouched on failure
        }
    }
}

TEST_F(BrakCommonTest, WriteNvmConfig_SendsRecordsAndCount) {
    Start();
    // The record has the same six-byte layout as the one read back: ID, flags and value. The last
    // two bytes 01 F4 are the low and the high byte of 0xF401.
    uint8_t record[6] = {0xF1, 0xFF, 0x00, 0x00, 0x01, 0xF4};  // 0xFFF1 := 0xF401
    ASSERT_EQ(brak_aq_write_nvm_config(&Hw(), 0, record, sizeof(record), 1, nullptr), BRAK_SUCCESS);
    EXPECT_EQ(Sent().Opcode, brak_aqc_opc_nvm_config_write);
    // RD marks a buffer that the firmware reads from the host. The configuration read has only SI
    // and BUF because its data flows the other way.
    EXPECT_EQ(Sent().Flags, BRAK_AQ_FLAG_SI | BRAK_AQ_FLAG_BUF | BRAK_AQ_FLAG_RD);
    EXPECT_EQ(Sent().Word(18), 1);
    EXPECT_EQ(Adapter().LastInput, std::vector<uint8_t>(record, record + 6));
    // Reading the element again proves that the write changed the stored record and did not merely
    // return success.
    uint8_t back[6] = {};
    uint16_t count = 0;
    ASSERT_EQ(brak_aq_read_nvm_config(&Hw(), 0, 0xFFF1, back, sizeof(back), &count, nullptr), BRAK_SUCCESS);
    EXPECT_EQ(back[4] | back[5] << 8, 0xF401);
}

// ---- update flow commands ----

TEST_F(BrakCommonTest, UpdateFlowCommands_SentBytes) {
    Start();
    // This command and the progress query share one opcode and differ only in byte 16: 1 announces
    // an update, 0 asks how far it has got.
    ASSERT_EQ(brak_aq_nvm_update_in_process(&Hw(), 1, nullptr), BRAK_SUCCESS);
    EXPECT_EQ(Sent().Opcode, brak_aqc_opc_nvm_update_in_process);
    EXPECT_EQ(Sent().Byte(16), 1);

    // The start value 0xAA differs from the answer 0, so the later check fails if the wrapper
    // forgets to copy the byte.
    uint8_t progress = 0xAA;
    ASSERT_EQ(brak_aq_nvm_progress(&Hw(), &progress, nullptr), BRAK_SUCCESS);
    EXPECT_EQ(Sent().Opcode, brak_aqc_opc_nvm_update_in_process);
    EXPECT_EQ(Sent().Byte(16), 0);
    EXPECT_EQ(progress, 0);

    // Not served by the emulated firmware (bad opcode): the road's status, bytes as sent.
    EXPECT_EQ(brak_aq_update_min_security_revision(&Hw(), 0x11, 0x22, 0x33445566, nullptr),
              BRAK_ERR_ADMIN_QUEUE_ERROR);
    EXPECT_EQ(Sent().Opcode, brak_aqc_opc_min_security_revision);
    EXPECT_EQ(Sent().Byte(16), 0x11);
    EXPECT_EQ(Sent().Byte(17), 0x22);
    EXPECT_EQ(Sent().Dword(20), 0x33445566u);
}

// The firmware's progress byte is handed back even when the command fails.
TEST_F(BrakCommonTest, NvmProgress_CopiedWhateverTheStatus) {
    Start("fault_0x0706=5");
    uint8_t progress = 0xAA;
    EXPECT_EQ(brak_aq_nvm_progress(&Hw(), &progress, nullptr), BRAK_ERR_ADMIN_QUEUE_ERROR);
    // The byte has changed from 0xAA to 0 although the command failed. A caller must therefore
    // look at the status before using the progress, since the output alone does not reveal a
    // failure.
    EXPECT_EQ(progress, 0);
}

// Return value 3 (no such step) is the not-implemented status; other failures the road's.
TEST_F(BrakCommonTest, OemPostUpdate_Statuses) {
    // An opcode the emulated firmware does not know is answered with return value 3, so the row
    // without settings reaches the not-implemented status. Value 12 comes back as not ready and
    // value 5 as the general queue error.
    const struct {
        const char* Keys;
        int32_t Status;
    } cases[] = {
        {"", BRAK_NOT_IMPLEMENTED},  // the emulated firmware does not know 0x0720
        {"fault_0x0720=5", BRAK_ERR_ADMIN_QUEUE_ERROR},
        {"fault_0x0720=12", BRAK_ERR_NOT_READY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        ASSERT_NO_FATAL_FAILURE(Start(c.Keys));
        EXPECT_EQ(brak_aq_oem_post_update(&Hw(), nullptr, 0, nullptr), c.Status);
        EXPECT_EQ(Sent().Opcode, brak_aqc_opc_oem_post_update);
        CloseBrak();
    }
}

// ---- debug register access ----

TEST_F(BrakCommonTest, DebugRegisters_WriteThenReadThroughFirmware) {
    Start();
    // The 64-bit value is sent in two halves, the high one first: 1 in dword 24 and 0x55AA33CC in
    // dword 28. The register holds 32 bits, so only the low half is found there, and the read
    // below returns it with zeros above.
    ASSERT_EQ(brak_aq_debug_write_register(&Hw(), 0x1E2000, 0x0000000155AA33CCull, nullptr), BRAK_SUCCESS);
    EXPECT_EQ(Sent().Opcode, brak_aqc_opc_debug_write_reg);
    EXPECT_EQ(Sent().Dword(20), 0x1E2000u);
    EXPECT_EQ(Sent().Dword(24), 1u);
    EXPECT_EQ(Sent().Dword(28), 0x55AA33CCu);
    EXPECT_EQ(Model().Peek(0x1E2000), 0x55AA33CCu);

    uint64_t value = 0;
    ASSERT_EQ(brak_aq_debug_read_register(&Hw(), 0x1E2000, &value, nullptr), BRAK_SUCCESS);
    EXPECT_EQ(Sent().Opcode, brak_aqc_opc_debug_read_reg);
    EXPECT_EQ(Sent().Dword(20), 0x1E2000u);
    EXPECT_EQ(value, 0x55AA33CCull);

    const uint32_t before = AllCommands();
    // The null output is refused before the command is built into the queue, as the unchanged
    // total shows. Nothing is read from the device for a caller that cannot receive it.
    EXPECT_EQ(brak_aq_debug_read_register(&Hw(), 0x1E2000, nullptr, nullptr), BRAK_ERR_PARAM);
    EXPECT_EQ(AllCommands(), before);
}

// This command places the register address in dword 16, while the debug read and write place it in
// dword 20. The two masks follow in dwords 24 and 28 in the order of the arguments.
TEST_F(BrakCommonTest, DebugModifyRegister_SentBytes) {
    Start();
    // Not served by the emulated firmware: the road's status, the output untouched.
    uint32_t value = 0xAB;
    EXPECT_EQ(brak_aq_debug_modify_register(&Hw(), 0x1234, 0xF0F0, 0x0F0F, &value, nullptr),
              BRAK_ERR_ADMIN_QUEUE_ERROR);
    EXPECT_EQ(value, 0xABu);
    EXPECT_EQ(Sent().Opcode, brak_aqc_opc_debug_modify_reg);
    EXPECT_EQ(Sent().Dword(16), 0x1234u);
    EXPECT_EQ(Sent().Dword(24), 0xF0F0u);
    EXPECT_EQ(Sent().Dword(28), 0x0F0Fu);
}

// ---- capability lists ----

TEST_F(BrakCommonTest, ListCapabilities_FillsTheRecordOfItsListType) {
    // The same answers must come back on both roads, so the body runs once on the rings and once
    // through the base driver. Each pass opens the adapter anew, which also makes the counts and
    // the records start from zero.
    for (const bool rings : {true, false}) {
        SCOPED_TRACE(rings ? "rings" : "base driver");
        ASSERT_NO_FATAL_FAILURE(Start("", rings));
        // At 4096 bytes the buffer is above 512, so the first list command carries the large flag.
        // The second call below offers only 512 bytes of the same buffer and must go out without
        // it.
        std::vector<uint8_t> buffer(4096);
        uint16_t length = 0;
        ASSERT_EQ(brak_aq_list_capabilities(&Hw(), buffer.data(), 4096, &length, brak_aqc_opc_list_func_capabilities,
                                            nullptr),
                  BRAK_SUCCESS);
        // The parser's port-count reads follow the list command.
        EXPECT_EQ(Adapter().LastByOpcode[brak_aqc_opc_list_func_capabilities].Flags,
                  BRAK_AQ_FLAG_SI | BRAK_AQ_FLAG_BUF | BRAK_AQ_FLAG_LB);
        // The parser reads one register for each of the four possible ports through the firmware
        // to find out which are present. These reads come after the list command.
        EXPECT_EQ(Commands(brak_aqc_opc_debug_read_reg), 4u);
        // The firmware reports seven elements of 32 bytes, which is 224 bytes of the 4096 offered.
        EXPECT_EQ(length, 7 * 32);
        const brak_hw_capabilities& f = Hw().func_caps;
        EXPECT_EQ(f.valid_functions, 1u);
        EXPECT_EQ(f.rss, 1);
        EXPECT_EQ(f.rss_table_size, 512u);
        EXPECT_EQ(f.rss_table_entry_width, 6u);
        EXPECT_EQ(f.num_rx_qp, 64u);
        EXPECT_EQ(f.num_tx_qp, 64u);
        EXPECT_EQ(f.base_queue, 0u);
        EXPECT_EQ(f.num_msix_vectors, 129u);
        EXPECT_EQ(f.rx_buf_chain_len, 5);
        EXPECT_EQ(Hw().dev_caps.num_msix_vectors, 0u);  // the other record is untouched
        EXPECT_EQ(Hw().num_ports, 2);                    // ports 2 and 3 are marked absent
        EXPECT_EQ(Hw().partition_id, 1);
        EXPECT_EQ(Hw().num_partitions, 0);  // one function over two ports

        // The caller does not ask for the length this time; a null length pointer is accepted and
        // the list is still parsed, now into the device record.
        ASSERT_EQ(brak_aq_list_capabilities(&Hw(), buffer.data(), 512, nullptr, brak_aqc_opc_list_dev_capabilities,
                                            nullptr),
                  BRAK_SUCCESS);
        EXPECT_EQ(Adapter().LastByOpcode[brak_aqc_opc_list_dev_capabilities].Flags,
                  BRAK_AQ_FLAG_SI | BRAK_AQ_FLAG_BUF);
        EXPECT_EQ(Hw().dev_caps.num_msix_vectors, 129u);
        CloseBrak();
    }
}

// A buffer too small: the firmware's length is handed back and nothing is parsed.
TEST_F(BrakCommonTest, ListCapabilities_BufferTooSmall_ReportsNeededLength) {
    Start();
    // The 64 bytes hold two elements, but the list has seven.
    std::vector<uint8_t> buffer(64);
    uint16_t length = 0;
    EXPECT_EQ(brak_aq_list_capabilities(&Hw(), buffer.data(), 64, &length, brak_aqc_opc_list_func_capabilities,
                                        nullptr),
              BRAK_ERR_ADMIN_QUEUE_ERROR);
    // The length is written although the call fails: 224 bytes, not the 64 offered. A caller can
    // use it to size a second attempt, so it must not be dropped on the error path.
    EXPECT_EQ(length, 7 * 32);
    EXPECT_EQ(Hw().func_caps.num_msix_vectors, 0u);
    EXPECT_EQ(Hw().func_caps.rx_buf_chain_len, 0);
}

// Damaged answers and bad arguments end with a status; the records keep what they held.
TEST_F(BrakCommonTest, ListCapabilities_DamagedAnswersAndBadArguments) {
    // The Sends column separates answers that are rejected on return, with 1, from arguments that
    // are rejected beforehand, with 0. A count of 0xFFFF elements would need 2,097,120 bytes, far
    // beyond the 4096 there, so the wrapper has to compare the count with the buffer before it
    // parses.
    const struct {
        bool Rings;
        const char* Keys;
        uint32_t Size;
        uint16_t ListType;
        int32_t Status;
        uint32_t Sends;
    } cases[] = {
        {true, "fault_0x000A=badcount", 4096, 0x000A, BRAK_ERR_INVALID_SIZE, 1},   // 0xFFFF elements
        {false, "fault_0x000A=badcount", 4096, 0x000A, BRAK_ERR_INVALID_SIZE, 1},  // through the base driver
        {true, "fault_0x000A=badlength", 4096, 0x000A, BRAK_ERR_INVALID_SIZE, 1},  // data length above the buffer
        {true, "fault_0x000A=noanswer", 4096, 0x000A, BRAK_ERR_ADMIN_QUEUE_TIMEOUT, 1},
        {true, "", 1u << 30, 0x000A, BRAK_ERR_INVALID_SIZE, 0},  // a 1 GiB size is refused unsent
        {true, "", 4096, 0x000C, BRAK_ERR_PARAM, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.Keys << " size " << c.Size << (c.Rings ? " rings" : " base driver"));
        ASSERT_NO_FATAL_FAILURE(Start(c.Keys, c.Rings));
        // The real buffer has 4096 bytes in all rows, also where the row claims 1 GiB. That claim
        // must be turned down before anything touches the buffer.
        std::vector<uint8_t> buffer(4096);
        const uint32_t before = Commands(c.ListType);
        EXPECT_EQ(brak_aq_list_capabilities(&Hw(), buffer.data(), c.Size, nullptr, c.ListType, nullptr), c.Status);
        EXPECT_EQ(Commands(c.ListType) - before, c.Sends);
        // The records are empty after the fresh open, so two zero fields show that no element of a
        // rejected answer was stored.
        EXPECT_EQ(Hw().func_caps.num_msix_vectors, 0u);
        EXPECT_EQ(Hw().func_caps.rx_buf_chain_len, 0);
        CloseBrak();
    }
}

// ---- capability parsing ----

TEST_F(BrakCommonTest, ParseCapabilities_FieldsAndTheirLogLines) {
    // The parser is called directly on a list built by hand, so values can be tried that the
    // emulated firmware would not report. An open adapter is still needed, because the parser
    // reads the port registers through the queue.
    Start();
    std::vector<uint8_t> list;
    PutCapability(list, 0, 1, 5, 0, 0);    // outside 1-242: skipped
    PutCapability(list, 243, 1, 5, 0, 0);  // likewise
    // The element holds 9 in its logical number, but at revision 1 that number is not taken as the
    // protocols over MCTP, so the field stays 0. The per-ID table has the same element at revision
    // 2, where the 9 is stored and logged.
    PutCapability(list, 2, 1, 3, 9, 0);    // management mode, no MCTP line below revision 2
    // The three numbers have separate uses: 4 filters, the VSI's SEID 0x1234, and flag bits. The
    // 0x5 has bits 0 and 2 set, which gives proxy_flag0 and proxy_flag2 the value 1 and
    // proxy_flag1 the value 0.
    PutCapability(list, 8, 1, 4, 0x1234, 0x5);
    PutCapability(list, 18, 1, 1, 0, 0);  // SR-IOV set ...
    // The second element asks for 0 but the flag can only be switched on, so the log shows "SR-IOV
    // = 1" twice. Code that reuses a record has to clear it first if it wants to see a 0.
    PutCapability(list, 18, 1, 0, 0, 0);  // ... and never cleared
    PutCapability(list, 33, 1, 1, 0, 0);  // FCoE: logged, then cleared
    PutCapability(list, 97, 1, 0, 0, 30);  // no LED pin 30, but its line
    PutCapability(list, 97, 1, 0, 0, 29);
    // The stored field joins both numbers, logical 0x9 above number 0x12345678, to 0x912345678.
    // The log line prints only the low 16 bits, 0x5678, so it cannot be used to check the whole
    // value.
    PutCapability(list, 100, 1, 0x12345678, 0x9, 0);
    // From revision 2 the low two bits of the logical number are the lockdown support and status
    // flags, and 0x3 sets both. The per-ID table passes the same 0x3 at revision 1 and finds the
    // status still 0.
    PutCapability(list, 242, 2, 1, 0x3, 0);
    Log.Start(Host->host(), KOP_DEBUG_SHARED_CODE);
    brak_parse_capability_list(&Hw(), list.data(), static_cast<uint32_t>(list.size() / 32),
                               brak_aqc_opc_list_dev_capabilities);
    std::vector<std::string> lines = Log.Lines(Host->host());
    // Only the parser's lines (the port-count reads log through the queue).
    lines.erase(std::remove_if(lines.begin(), lines.end(),
                               [](const std::string& l) {
                                   // A search from the back limited to position 0 matches only at
                                   // the start of the line. The FCoE sentence lacks the common
                                   // prefix and is kept by name, since its place at the end of the
                                   // list is part of what is checked.
                                   return l.rfind("HW Capability", 0) != 0 && l != "device is FCoE capable";
                               }),
                lines.end());
    const std::vector<std::string> expected = {
        "HW Capability: Management Mode = 3",
        "HW Capability: WOL proxy filters = 4",
        "HW Capability: SR-IOV = 1",
        "HW Capability: SR-IOV = 1",
        "HW Capability: FCOE = 1",
        "HW Capability: LED - PIN 30",
        "HW Capability: LED - PIN 29",
        "HW Capability: wr_csr_prot = 0x5678",
        "HW Capability: CEM = 1",
        "HW Capability: FW Lockdown support = 1",
        "HW Capability: FW Lockdown status = 1",
        "device is FCoE capable",
    };
    EXPECT_EQ(lines, expected);
    const brak_hw_capabilities& d = Hw().dev_caps;
    EXPECT_EQ(d.management_mode, 3u);
    EXPECT_EQ(d.mng_protocols_over_mctp, 0u);
    EXPECT_EQ(Hw().num_wol_proxy_filters, 4);
    EXPECT_EQ(Hw().wol_proxy_vsi_seid, 0x1234);
    EXPECT_EQ(d.proxy_flag0, 1);
    EXPECT_EQ(d.proxy_flag1, 0u);
    EXPECT_EQ(d.proxy_flag2, 1);
    EXPECT_EQ(d.sr_iov, 1);
    // The capability was logged as 1 and the closing FCoE sentence was printed, yet the field ends
    // as 0. Callers see a port without FCoE whatever the firmware reported.
    EXPECT_EQ(d.fcoe, 0);
    EXPECT_EQ(d.led[29], 1);
    // Exactly one pin is marked in the whole array. Pin 30 lies outside it, so its element may
    // produce a log line but must not write an entry.
    EXPECT_EQ(std::count(d.led, d.led + BRAK_CAP_PINS, 1), 1);
    EXPECT_EQ(d.wr_csr_prot, 0x912345678ull);
    EXPECT_EQ(d.cem, 1);
    EXPECT_EQ(d.fw_lockdown_support, 1);
    EXPECT_EQ(d.fw_lockdown_status, 1);
    EXPECT_EQ(Hw().func_caps.sr_iov, 0);  // the function record is untouched
}

// Every listed ID: its lines in order (the flags set only by a 1 start cleared) and one field it stores.
TEST_F(BrakCommonTest, ParseCapabilities_EachIdLogsItsLines) {
    Start();
    using Caps = brak_hw_capabilities;
    // Every row is parsed alone, so its lines are exact, including an empty list where an element
    // logs nothing. Several rows show a value that is logged or given but not kept: ID 21 logs 3
    // and stores 0, ID 24 with number 0 drops the maximum but keeps the mapping, and ID 99 with
    // number 0 ignores both other numbers.
    const struct {
        uint16_t Id;
        uint8_t Major;
        uint32_t Number, Logical, Physical;
        std::vector<std::string> Lines;
        // A lambda without captures converts to this plain function pointer and widens the field
        // to 64 bits, so one comparison serves fields of different sizes.
        uint64_t (*Field)(const Caps&);
        // Two rows pack a pair of flags into one value. For ID 128 and ID 241 the result 2 means
        // that the first flag is 1 and the second is 0.
        uint64_t Value;
    } cases[] = {
        {1, 1, 3, 0, 0, {"HW Capability: Switch mode = 3"}, [](const Caps& c) -> uint64_t { return c.switch_mode; }, 3},
        {2, 2, 3, 9, 0, {"HW Capability: Protocols over MCTP = 9", "HW Capability: Management Mode = 3"},
         [](const Caps& c) -> uint64_t { return c.mng_protocols_over_mctp; }, 9},
        {3, 1, 1, 0, 0, {"HW Capability: NPAR enable = 1"}, [](const Caps& c) -> uint64_t { return c.npar_enable; }, 1},
        {4, 1, 2, 0, 0, {"HW Capability: OS2BMC = 2"}, [](const Caps& c) -> uint64_t { return c.os2bmc; }, 2},
        {5, 1, 0xF, 0, 0, {"HW Capability: Valid Functions = 15"},
         [](const Caps& c) -> uint64_t { return c.valid_functions; }, 15},
        {18, 1, 2, 0, 0, {"HW Capability: SR-IOV = 0"}, [](const Caps& c) -> uint64_t { return c.sr_iov; }, 0},
        {19, 1, 32, 64, 0, {"HW Capability: VF count = 32", "HW Capability: VF base_id = 64"},
         [](const Caps& c) -> uint64_t { return c.vf_base_id; }, 64},
        {20, 1, 1, 0, 0, {"HW Capability: ZONQ = 1"}, [](const Caps& c) -> uint64_t { return c.zonq; }, 1},
        {21, 1, 3, 0, 0, {"HW Capability: 802.1Qbg = 3"}, [](const Caps& c) -> uint64_t { return c.evb_802_1_qbg; }, 0},
        {22, 1, 1, 0, 0, {"HW Capability: 802.1Qbh = 1"}, [](const Caps& c) -> uint64_t { return c.evb_802_1_qbh; }, 1},
        {23, 1, 384, 0, 0, {"HW Capability: VSI count = 384"},
         [](const Caps& c) -> uint64_t { return c.num_vsis; }, 384},
        {24, 1, 1, 3, 8, {"HW Capability: DCB = 1", "HW Capability: TC Mapping = 3", "HW Capability: TC Max = 8"},
         [](const Caps& c) -> uint64_t { return c.enabled_tcmap; }, 3},
        {24, 1, 0, 3, 8, {"HW Capability: DCB = 0", "HW Capability: TC Mapping = 3", "HW Capability: TC Max = 0"},
         [](const Caps& c) -> uint64_t { return c.maxtc; }, 0},
        {34, 1, 1, 0, 0, {"HW Capability: iSCSI = 1"}, [](const Caps& c) -> uint64_t { return c.iscsi; }, 1},
        {64, 1, 512, 64, 0,
         {"HW Capability: RSS = 1", "HW Capability: RSS table size = 512", "HW Capability: RSS table width = 64"},
         [](const Caps& c) -> uint64_t { return c.rss_table_entry_width; }, 64},
        {65, 1, 64, 0, 128, {"HW Capability: Rx QP = 64", "HW Capability: base_queue = 128"},
         [](const Caps& c) -> uint64_t { return c.base_queue; }, 128},
        {66, 1, 48, 0, 16, {"HW Capability: Tx QP = 48", "HW Capability: base_queue = 16"},
         [](const Caps& c) -> uint64_t { return c.num_tx_qp; }, 48},
        {67, 1, 129, 0, 0, {"HW Capability: MSIX vector count = 129"},
         [](const Caps& c) -> uint64_t { return c.num_msix_vectors; }, 129},
        {68, 1, 5, 0, 0, {"HW Capability: MSIX VF vector count = 5"},
         [](const Caps& c) -> uint64_t { return c.num_msix_vectors_vf; }, 5},
        {69, 1, 8, 7, 0, {"HW Capability: FD = 1", "HW Capability: FD guaranteed filters = 8"},
         [](const Caps& c) -> uint64_t { return c.fd_filters_best_effort; }, 7},
        {70, 1, 1, 0, 0, {"HW Capability: IEEE 1588 = 1"}, [](const Caps& c) -> uint64_t { return c.ieee_1588; }, 1},
        {81, 1, 1, 0, 0, {"HW Capability: iWARP = 1"}, [](const Caps& c) -> uint64_t { return c.iwarp; }, 1},
        {98, 1, 0, 0, 7, {"HW Capability: SDP - PIN 7"}, [](const Caps& c) -> uint64_t { return c.sdp[7]; }, 1},
        {99, 1, 1, 2, 3, {"HW Capability: MDIO port number = 3", "HW Capability: MDIO port mode = 2"},
         [](const Caps& c) -> uint64_t { return c.mdio_port_mode; }, 2},
        {99, 1, 0, 2, 3, {"HW Capability: MDIO port number = 0", "HW Capability: MDIO port mode = 0"},
         [](const Caps& c) -> uint64_t { return c.mdio_port_num; }, 0},
        {103, 1, 4, 0, 0, {"HW Capability: dis_unused_ports = 1"},
         [](const Caps& c) -> uint64_t { return c.dis_unused_ports; }, 1},
        {128, 1, 2, 0, 0, {}, [](const Caps& c) -> uint64_t { return c.nvm_mgmt_flag << 1 | c.sec_check_disabled; }, 2},
        {241, 1, 2, 5, 6, {"HW Capability: Flex10 mode = 5", "HW Capability: Flex10 status = 6"},
         [](const Caps& c) -> uint64_t { return c.flex10_capable << 1 | c.flex10_enable; }, 2},
        {241, 2, 1, 5, 6, {}, [](const Caps& c) -> uint64_t { return c.flex10_mode; }, 0},
        {242, 1, 1, 3, 0, {"HW Capability: CEM = 1"},
         [](const Caps& c) -> uint64_t { return c.fw_lockdown_status; }, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "ID " << c.Id << " revision " << int{c.Major});
        // The record is cleared before each row. Flags that are only ever set would otherwise keep
        // the 1 from an earlier row, and the expected 0 of ID 18 with number 2 could not be told
        // from a leftover.
        Hw().dev_caps = {};
        std::vector<uint8_t> list;
        PutCapability(list, c.Id, c.Major, c.Number, c.Logical, c.Physical);
        Log.Start(Host->host(), KOP_DEBUG_SHARED_CODE);
        brak_parse_capability_list(&Hw(), list.data(), 1, brak_aqc_opc_list_dev_capabilities);
        std::vector<std::string> lines = Log.Lines(Host->host());
        // Only the parser's lines (the port-count reads log through the queue).
        lines.erase(std::remove_if(lines.begin(), lines.end(),
                                   [](const std::string& l) { return l.rfind("HW Capability", 0) != 0; }),
                    lines.end());
        EXPECT_EQ(lines, c.Lines);
        EXPECT_EQ(c.Field(Hw().dev_caps), c.Value);
    }
}

// The partition figures are derived from three inputs: the ports present, the mask of valid
// functions and the function's own number. The steps below set all three to get a case that
// divides evenly.
TEST_F(BrakCommonTest, ParseCapabilities_PartitionsFromPortsAndFunctions) {
    Start();
    // A register value of 0 marks a port as present. Without this step ports 2 and 3 are marked
    // absent and the count is 2.
    for (uint32_t i = 0; i < 4; ++i) Model().Poke(0xB8120 + 4 * i, 0);  // four ports
    Hw().pf_id = 5;
    std::vector<uint8_t> list;
    // The mask 0xFF stands for eight functions. Over four ports that is 8 / 4 = 2 partitions, and
    // function 5 is in partition 5 / 4 + 1 = 2.
    PutCapability(list, 5, 1, 0xFF, 0, 0);
    brak_parse_capability_list(&Hw(), list.data(), 1, brak_aqc_opc_list_func_capabilities);
    EXPECT_EQ(Hw().num_ports, 4);
    EXPECT_EQ(Hw().partition_id, 2);
    EXPECT_EQ(Hw().num_partitions, 2);

    // A port whose register cannot be read through the firmware counts.
    CloseBrak();
    // The fault makes the debug register reads fail. After this fresh open the registers of ports
    // 2 and 3 say absent again, but since they cannot be read all four ports are counted.
    Start("fault_0xFF03=5");
    brak_parse_capability_list(&Hw(), list.data(), 1, brak_aqc_opc_list_func_capabilities);
    EXPECT_EQ(Hw().num_ports, 4);
}

// ---- MAC address, driver version, switch and VSI commands ----

TEST_F(BrakCommonTest, MacAddressRead_LanAndPortAddresses) {
    Start();
    uint8_t lan[6] = {};
    uint8_t port[6] = {};
    ASSERT_EQ(brak_get_mac_addr(&Hw(), lan), BRAK_SUCCESS);
    EXPECT_EQ(Sent().Opcode, brak_aqc_opc_mac_address_read);
    EXPECT_EQ(Sent().Flags, BRAK_AQ_FLAG_SI | BRAK_AQ_FLAG_BUF);
    // The answer block is 24 bytes. Both helpers use the same command and copy their own six bytes
    // out of the block.
    EXPECT_EQ(Sent().DataLength, 24);
    ASSERT_EQ(brak_get_port_mac_addr(&Hw(), port), BRAK_SUCCESS);
    const uint8_t expected[6] = {0x00, 0xA0, 0xC9, 0xFF, 0x05, 0x00};
    EXPECT_EQ(std::memcmp(lan, expected, 6), 0);
    EXPECT_EQ(std::memcmp(port, expected, 6), 0);
}

// With the command failing, both addresses must keep the bytes 1 to 6 they started with. A caller
// may therefore preset a fallback address, provided that it checks the status.
TEST_F(BrakCommonTest, MacAddressRead_Failure_AddressUntouched) {
    Start("fault_0x0107=5");
    uint8_t lan[6] = {1, 2, 3, 4, 5, 6};
    uint8_t port[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(brak_get_mac_addr(&Hw(), lan), BRAK_ERR_ADMIN_QUEUE_ERROR);
    EXPECT_EQ(brak_get_port_mac_addr(&Hw(), port), BRAK_ERR_ADMIN_QUEUE_ERROR);
    const uint8_t before[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(std::memcmp(lan, before, 6), 0);
    EXPECT_EQ(std::memcmp(port, before, 6), 0);
}

// The name is sent up to its first byte that is 0 or 0x80 and above, at most 32 bytes.
TEST_F(BrakCommonTest, SendDriverVersion_NameLength) {
    Start();
    // The length column is what the scan should find. "ab\x80xyz" stops at 2 because the third
    // byte is 0x80; the escape ends there, as x is not a hexadecimal digit. An empty name is not
    // an error and is sent with length 0.
    const struct {
        const char* Name;
        uint16_t Length;
    } cases[] = {
        {"tarn", 4},
        {"", 0},
        {"ab\x80xyz", 2},
        {"0123456789abcdef0123456789abcdef", 32},  // no terminator within the 32 bytes
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        brak_driver_version version{1, 2, 3, 4, {}};
        // The copy leaves out the terminator and is limited to 32 bytes. The longest name fills
        // the whole field without a 0 in it, so the scan must stop at the field's size on its own.
        std::memcpy(version.driver_string, c.Name, std::min<size_t>(std::strlen(c.Name), 32));
        EXPECT_EQ(brak_aq_send_driver_version(&Hw(), &version, nullptr), BRAK_ERR_ADMIN_QUEUE_ERROR);  // not served
        EXPECT_EQ(Sent().Opcode, brak_aqc_opc_driver_version);
        EXPECT_EQ(Sent().Flags, BRAK_AQ_FLAG_SI | BRAK_AQ_FLAG_BUF | BRAK_AQ_FLAG_RD);
        EXPECT_EQ(Sent().DataLength, c.Length);
        // The four version numbers 1, 2, 3 and 4 are single bytes in order from byte 16. Read as
        // one dword with the low byte first they give 0x04030201.
        EXPECT_EQ(Sent().Dword(16), 0x04030201u);
        EXPECT_EQ(Adapter().LastInput, std::vector<uint8_t>(c.Name, c.Name + c.Length));
    }
    const uint32_t before = AllCommands();
    EXPECT_EQ(brak_aq_send_driver_version(&Hw(), nullptr, nullptr), BRAK_ERR_PARAM);
    EXPECT_EQ(AllCommands(), before);
}

TEST_F(BrakCommonTest, SwitchConfigAndVsiParams_Answers) {
    Start();
    uint8_t buffer[512] = {};
    // The SEID is both input and output. It is sent in word 16 as the place to start from, and
    // comes back as the place to go on from, where 0 ends the walk. Starting at 5 makes both
    // directions visible.
    uint16_t seid = 5;
    ASSERT_EQ(brak_aq_get_switch_config(&Hw(), buffer, sizeof(buffer), &seid, nullptr), BRAK_SUCCESS);
    EXPECT_EQ(Sent().Opcode, brak_aqc_opc_get_switch_config);
    EXPECT_EQ(Sent().Word(16), 5);
    EXPECT_EQ(Sent().Flags, BRAK_AQ_FLAG_SI | BRAK_AQ_FLAG_BUF);
    EXPECT_EQ(seid, 0);  // nothing further
    EXPECT_EQ(buffer[0] | buffer[1] << 8, 1);
    EXPECT_EQ(buffer[18] | buffer[19] << 8, 2);  // the element's SEID

    brak_vsi_context context{};
    context.seid = 0x10;
    ASSERT_EQ(brak_aq_get_vsi_params(&Hw(), &context, nullptr), BRAK_SUCCESS);
    EXPECT_EQ(Sent().Opcode, brak_aqc_opc_get_vsi_params);
    // Only the properties block of 128 bytes is transferred as the buffer. The SEID and the VSI
    // number travel in the descriptor's parameters.
    EXPECT_EQ(Sent().DataLength, 128);
    EXPECT_EQ(context.seid, 0x10);
    EXPECT_EQ(context.vsi_number, 1);

    // A VSI added under a VEB: the uplink, connection type and VF number sent with the properties block.
    uint16_t veb = 0;
    // The new VSI needs an existing uplink, so a VEB is made first and its SEID is taken from the
    // output. Both SEIDs passed in are 0, which the wrapper accepts as a VEB without connections.
    ASSERT_EQ(brak_aq_add_veb(&Hw(), 0, 0, 0x1, false, &veb, true, nullptr), BRAK_SUCCESS);
    brak_vsi_context added{};
    added.uplink_seid = veb;
    added.connection_type = 1;
    added.vf_num = 3;
    ASSERT_EQ(brak_aq_add_vsi(&Hw(), &added, nullptr), BRAK_SUCCESS);
    EXPECT_EQ(Sent().Opcode, brak_aqc_opc_add_vsi);
    EXPECT_EQ(Sent().Flags, BRAK_AQ_FLAG_SI | BRAK_AQ_FLAG_BUF | BRAK_AQ_FLAG_RD);
    EXPECT_EQ(Sent().DataLength, 128);
    EXPECT_EQ(Sent().Word(16), veb);
    EXPECT_EQ(Sent().Byte(18), 1);
    EXPECT_EQ(Sent().Byte(20), 3);
    // The firmware assigns the SEID, so the test only requires that it is not 0 and does not fix a
    // number.
    EXPECT_NE(added.seid, 0);
    EXPECT_EQ(added.vsis_allocated, 1);
}

// Commands the emulated firmware does not serve: the bytes they send, the road's status.
TEST_F(BrakCommonTest, DirectCommands_SentParameters) {
    // The address is split into a high word and a low dword, each sent low byte first. 00 A0
    // becomes A0 00, and C9 12 34 56 becomes 56 34 12 C9, which gives the first row's bytes after
    // the flags 0xC000.
    const uint8_t mac[6] = {0x00, 0xA0, 0xC9, 0x12, 0x34, 0x56};
    const struct {
        const char* Name;
        const char* Api;
        std::function<int32_t(brak_hw*)> Call;
        uint16_t Opcode;
        // Just the listed leading bytes are compared; later ones are not checked. In the
        // promiscuous rows they are four words: the modes, the mask of modes to change, the VSI
        // and the VLAN. VLAN 0x123 is sent as 0x8123 with its valid bit. A unicast clear has mask
        // 0x0001 on API 1.4 and 0x8001 on API 1.5, where the transmit bit exists.
        std::vector<uint8_t> Params;  // bytes 16 onwards
    } cases[] = {
        {"mac write", "1.11", [&](brak_hw* hw) { return brak_aq_mac_address_write(hw, 0xC000, mac, nullptr); },
         0x0108, {0x00, 0xC0, 0xA0, 0x00, 0x56, 0x34, 0x12, 0xC9}},
        {"port parameters", "1.11 fault_0x0203=3",
         [](brak_hw* hw) { return brak_aq_set_port_parameters(hw, 0x0203, true, true, false, nullptr); }, 0x0203,
         {0x03, 0x00, 0x03, 0x02}},
        {"rx ctl write", "1.11 fault_0x0207=3", [](brak_hw* hw) { return brak_aq_rx_ctl_write_register(hw, 0x1C0AC0, 0xAABB, nullptr); },
         0x0207, {0, 0, 0, 0, 0xC0, 0x0A, 0x1C, 0, 0, 0, 0, 0, 0xBB, 0xAA, 0, 0}},
        {"unicast clear, API 1.4", "1.4 fault_0x0254=3",
         [](brak_hw* hw) { return brak_aq_set_vsi_unicast_promiscuous(hw, 0x21, false, nullptr, true); }, 0x0254,
         {0x00, 0x00, 0x01, 0x00, 0x21, 0x00, 0x00, 0x00}},
        {"unicast clear, API 1.5", "1.5 fault_0x0254=3",
         [](brak_hw* hw) { return brak_aq_set_vsi_unicast_promiscuous(hw, 0x21, false, nullptr, true); }, 0x0254,
         {0x00, 0x00, 0x01, 0x80, 0x21, 0x00, 0x00, 0x00}},
        {"unicast set rx only, API 1.5", "1.5 fault_0x0254=3",
         [](brak_hw* hw) { return brak_aq_set_vsi_unicast_promiscuous(hw, 0x21, true, nullptr, true); }, 0x0254,
         {0x01, 0x80, 0x01, 0x80, 0x21, 0x00, 0x00, 0x00}},
        {"unicast set, API 1.4", "1.4 fault_0x0254=3",
         [](brak_hw* hw) { return brak_aq_set_vsi_unicast_promiscuous(hw, 0x21, true, nullptr, true); }, 0x0254,
         {0x01, 0x00, 0x01, 0x00, 0x21, 0x00, 0x00, 0x00}},
        {"multicast on VLAN", "1.11 fault_0x0254=3",
         [](brak_hw* hw) { return brak_aq_set_vsi_mc_promisc_on_vlan(hw, 0x21, true, 0x123, nullptr); }, 0x0254,
         {0x02, 0x00, 0x02, 0x00, 0x21, 0x00, 0x23, 0x81}},
        {"broadcast clear", "1.11 fault_0x0254=3", [](brak_hw* hw) { return brak_aq_set_vsi_broadcast(hw, 0x21, false, nullptr); },
         0x0254, {0x00, 0x00, 0x04, 0x00, 0x21, 0x00, 0x00, 0x00}},
        {"broadcast on VLAN clear", "1.11 fault_0x0254=3",
         [](brak_hw* hw) { return brak_aq_set_vsi_bc_promisc_on_vlan(hw, 0x21, false, 0x123, nullptr); }, 0x0254,
         {0x00, 0x00, 0x04, 0x00, 0x21, 0x00, 0x23, 0x81}},
        {"full", "1.11 fault_0x0254=3", [](brak_hw* hw) { return brak_aq_set_vsi_full_promiscuous(hw, 0x21, true, nullptr); },
         0x0254, {0x07, 0x00, 0x07, 0x00, 0x21, 0x00, 0x00, 0x00}},
        {"clear 0x08", "1.11 fault_0x0254=3", [](brak_hw* hw) { return brak_aq_clear_vsi_promisc_0x08(hw, 0x21, nullptr); }, 0x0254,
         {0x00, 0x00, 0x08, 0x00, 0x21, 0x00, 0x00, 0x00}},
        {"switch config with tags", "1.11",
         [](brak_hw* hw) {
             // The three tags are taken from the hardware record, not from arguments, so they are
             // set just before the call. On API 1.11 they go out low byte first, 0x88A8 as A8 88.
             hw->switch_tag = 0x88A8;
             hw->first_tag = 0x8100;
             hw->second_tag = 0x9100;
             return brak_aq_set_switch_config(hw, 0x1, 0x3, 2, nullptr);
         },
         0x0205, {0x01, 0, 0x03, 0, 0xA8, 0x88, 0x00, 0x81, 0x00, 0x91, 0x02}},
        {"switch config without 802.1ad", "1.6",
         [](brak_hw* hw) {
             // The tag is set here too, but firmware that reports API 1.6 must not receive it, so
             // the row expects zeros in its place.
             hw->switch_tag = 0x88A8;
             return brak_aq_set_switch_config(hw, 0x1, 0x3, 2, nullptr);
         },
         0x0205, {0x01, 0, 0x03, 0, 0, 0, 0, 0, 0, 0, 0x02}},
        {"statistics remove", "1.11",
         [](brak_hw* hw) { return brak_aq_remove_statistics(hw, 0x10, 0x20, 0x30, nullptr); }, 0x0202,
         {0x10, 0, 0x20, 0, 0x30, 0}},
        {"VEB floating, no statistics", "1.11 fault_0x0230=3",
         [](brak_hw* hw) { return brak_aq_add_veb(hw, 0, 0, 0x3, false, nullptr, false, nullptr); }, 0x0230,
         {0, 0, 0, 0, 0x15, 0x00, 0x03}},
        {"VEB default port", "1.11 fault_0x0230=3",
         [](brak_hw* hw) { return brak_aq_add_veb(hw, 0x10, 0x11, 0x1, true, nullptr, true, nullptr); }, 0x0230,
         {0x10, 0, 0x11, 0, 0x02, 0x00, 0x01}},
        {"DCB parameters", "1.11", [](brak_hw* hw) { return brak_aq_set_dcb_parameters(hw, true, nullptr); }, 0x0303,
         {0x01, 0x01}},
        {"VSI bandwidth limit", "1.11",
         [](brak_hw* hw) { return brak_aq_config_vsi_bw_limit(hw, 0x21, 0x1234, 7, nullptr); }, 0x0400,
         {0x21, 0, 0, 0, 0x34, 0x12, 0, 0, 7}},
        {"alternate write", "1.11 fault_0x0900=3", [](brak_hw* hw) { return brak_aq_alternate_write(hw, 1, 2, 3, 4); }, 0x0900,
         {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0}},
        {"bandwidth from alternate RAM, PF 2", "1.11 fault_0x0902=3",
         [](brak_hw* hw) {
             // The words read belong to the calling function, so its number decides their
             // addresses. For function 2 they are 143 and 142, with the higher one first in the
             // parameters.
             hw->pf_id = 2;
             uint32_t first = 0;
             return brak_read_bw_from_alt_ram(hw, &first, nullptr, nullptr, nullptr);
         },
         0x0902, {143, 0, 0, 0, 0, 0, 0, 0, 142, 0, 0, 0}},
        {"UDP tunnel", "1.11 fault_0x0B00=3", [](brak_hw* hw) { return brak_aq_add_udp_tunnel(hw, 4789, 2, nullptr, nullptr); },
         0x0B00, {0xB5, 0x12, 0, 0, 0, 0x02}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Rows with a fault setting make the firmware answer their opcode with 3. In this way each
        // row ends with the same failure status, and only the bytes sent differ.
        ASSERT_NO_FATAL_FAILURE(Start(std::string("api_version=") + c.Api));
        EXPECT_EQ(c.Call(&Hw()), BRAK_ERR_ADMIN_QUEUE_ERROR);
        EXPECT_EQ(Sent().Opcode, c.Opcode);
        // None of these commands has a buffer, so SI is the only flag allowed. Commands with a
        // data block are in a table of their own below.
        EXPECT_EQ(Sent().Flags, BRAK_AQ_FLAG_SI);
        EXPECT_EQ(std::vector<uint8_t>(Sent().Params, Sent().Params + c.Params.size()), c.Params);
        CloseBrak();
    }
}

// The receive-control registers: the command (retried while the firmware says "retry"), else direct.
TEST_F(BrakCommonTest, RxCtlRegisters_CommandRetriesAndFallback) {
    // Sends is the number of commands expected for the read and, separately, for the write. Six is
    // the first attempt plus five retries while the firmware answers 8. Zero means that the
    // register is accessed directly without asking the firmware.
    const struct {
        const char* Keys;
        uint32_t MacType;
        uint32_t Sends;
    } cases[] = {
        {"", BRAK_MAC_SECOND_PF, 0},                  // second generation: direct only
        {"api_version=1.4", BRAK_MAC_FIRST_PF, 0},    // the firmware has no such command
        {"", BRAK_MAC_FIRST_PF, 1},                   // refused (not served): direct
        {"fault_0x0206=8 fault_0x0207=8", BRAK_MAC_FIRST_PF, 6},  // retried five times, then direct
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.Keys << " mac " << c.MacType);
        ASSERT_NO_FATAL_FAILURE(Start(c.Keys));
        Hw().mac_type = c.MacType;
        // The value is placed in the register itself. Whichever route a row takes, the read must
        // end with 0x1234, because the direct access steps in when the command brings nothing.
        Model().Poke(0x1C0AC0, 0x1234);
        const uint64_t start = Now();
        EXPECT_EQ(brak_read_rx_ctl(&Hw(), 0x1C0AC0), 0x1234u);
        EXPECT_EQ(Commands(0x0206), c.Sends);
        brak_write_rx_ctl(&Hw(), 0x1C0AC0, 0x5678);
        EXPECT_EQ(Commands(0x0207), c.Sends);
        EXPECT_EQ(Model().Peek(0x1C0AC0), 0x5678u);
        // The read and the write each wait five times for 1 ms, which makes at least 10 ms. The
        // clock counts nanoseconds, hence 10 * 1000000.
        if (c.Sends == 6) {
            EXPECT_GE(Now() - start, 10 * 1000000ull);  // 1 ms between sends
        }
        CloseBrak();
    }
}

// Argument checks refuse before anything is sent; capability gates too.
TEST_F(BrakCommonTest, CatalogueArgumentChecks_NothingSent) {
    Start("api_version=1.6");  // first generation, API 1.6: no DCB-parameters command
    // These valid outputs and the buffer are passed wherever a row does not test them, so that
    // only the argument named in the row can be the reason for the refusal.
    uint16_t u16 = 0;
    uint32_t u32 = 0;
    bool flag = false;
    uint8_t buffer[144] = {};
    // The table collects the preconditions of the wrappers. A VEB takes either both SEIDs or none,
    // so 1 with 0 is refused while two zeros are allowed elsewhere. The mirror rule types 1 and 3
    // need a list with at least one entry, and LLDP lengths, offsets and buffer sizes must not be
    // 0.
    const struct {
        const char* Name;
        std::function<int32_t()> Call;
        int32_t Status;
    } cases[] = {
        {"statistics, SEID 0", [&] { return brak_aq_add_statistics(&Hw(), 0, 1, &u16, nullptr); }, BRAK_ERR_PARAM},
        {"statistics, no output", [&] { return brak_aq_add_statistics(&Hw(), 1, 1, nullptr, nullptr); },
         BRAK_ERR_PARAM},
        {"remove statistics, SEID 0", [&] { return brak_aq_remove_statistics(&Hw(), 0, 1, 1, nullptr); },
         BRAK_ERR_PARAM},
        {"VEB, one SEID", [&] { return brak_aq_add_veb(&Hw(), 1, 0, 0, false, &u16, true, nullptr); },
         BRAK_ERR_PARAM},
        {"VEB params, SEID 0",
         [&] { return brak_aq_get_veb_params(&Hw(), 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr); },
         BRAK_ERR_PARAM},
        {"delete element, SEID 0", [&] { return brak_aq_delete_element(&Hw(), 0, nullptr); }, BRAK_ERR_PARAM},
        {"rx ctl read, no output", [&] { return brak_aq_rx_ctl_read_register(&Hw(), 0, nullptr, nullptr); },
         BRAK_ERR_PARAM},
        {"alternate read, no output", [&] { return brak_aq_alternate_read(&Hw(), 0, nullptr, 0, &u32); },
         BRAK_ERR_PARAM},
        {"alternate write done, no output", [&] { return brak_aq_alternate_write_done(&Hw(), 0, nullptr); },
         BRAK_ERR_PARAM},
        {"bandwidth, no first value",
         [&] { return brak_read_bw_from_alt_ram(&Hw(), nullptr, &u32, &flag, &flag); }, BRAK_ERR_PARAM},
        {"debug dump, size 0",
         [&] { return brak_aq_debug_dump_internals(&Hw(), 0, 0, 0, 0, buffer, nullptr, nullptr, nullptr, nullptr); },
         BRAK_ERR_PARAM},
        {"debug dump, no buffer",
         [&] { return brak_aq_debug_dump_internals(&Hw(), 0, 0, 0, 16, nullptr, nullptr, nullptr, nullptr, nullptr); },
         BRAK_ERR_PARAM},
        {"DCB parameters without the capability", [&] { return brak_aq_set_dcb_parameters(&Hw(), true, nullptr); },
         BRAK_ERR_DEVICE_NOT_SUPPORTED},
        {"filter slot 8", [&] { return brak_aq_set_filter_slot(&Hw(), 8, buffer, true, false, true, true, nullptr); },
         BRAK_ERR_PARAM},
        {"filter slot set without filter",
         [&] { return brak_aq_set_filter_slot(&Hw(), 1, nullptr, true, false, true, true, nullptr); }, BRAK_ERR_PARAM},
        {"proxy config, no record", [&] { return brak_aq_set_proxy_config(&Hw(), nullptr, nullptr); }, BRAK_ERR_PARAM},
        {"port virtualizer, no connected SEID", [&] { return brak_aq_add_port_virtualizer(&Hw(), 0, 1, 0, &u16); },
         BRAK_ERR_PARAM},
        {"multicast tag, count 0",
         [&] { return brak_aq_add_multicast_tag(&Hw(), 1, 1, 0, &u16, nullptr, nullptr, nullptr); }, BRAK_ERR_PARAM},
        {"mirror rule type 1 without list",
         [&] { return brak_aq_add_mirror_rule(&Hw(), 1, 1, 2, 0, nullptr, nullptr, nullptr, nullptr, nullptr); },
         BRAK_ERR_PARAM},
        {"mirror delete type 3 without list",
         [&] { return brak_aq_delete_mirror_rule(&Hw(), 1, 3, 2, 1, nullptr, nullptr, nullptr, nullptr); },
         BRAK_ERR_PARAM},
        {"mirror delete type 3, count 0",
         [&] { return brak_aq_delete_mirror_rule(&Hw(), 1, 3, 2, 0, &u16, nullptr, nullptr, nullptr); },
         BRAK_ERR_PARAM},
        {"update tag, SEID 0", [&] { return brak_aq_update_tag(&Hw(), 0, 1, 2, nullptr, nullptr, nullptr); },
         BRAK_ERR_PARAM},
        {"alternate write indirect, no data", [&] { return brak_aq_alternate_write_indirect(&Hw(), 0, 1, nullptr); },
         BRAK_ERR_PARAM},
        {"LLDP add element, length 0",
         [&] { return brak_aq_lldp_add_element(&Hw(), 0, buffer, 16, 0, nullptr, nullptr); }, BRAK_ERR_PARAM},
        {"LLDP update element, offset 0",
         [&] { return brak_aq_lldp_update_element(&Hw(), 0, buffer, 16, 1, 1, 0, nullptr, nullptr); }, BRAK_ERR_PARAM},
        {"LLDP get data, size 0",
         [&] { return brak_aq_lldp_get_data(&Hw(), 0, 0, buffer, 0, nullptr, nullptr, nullptr); }, BRAK_ERR_PARAM},
        {"LLDP local data, no buffer", [&] { return brak_aq_lldp_set_local_data(&Hw(), 1, nullptr, 4, nullptr); },
         BRAK_ERR_PARAM},
        {"CEE DCB, size 0", [&] { return brak_aq_get_cee_dcb_config(&Hw(), buffer, 0, nullptr); }, BRAK_ERR_PARAM},
        {"replace cloud filters, firmware 5", [&] {
             // The version is changed only for this call and put back afterwards. All rows share
             // one open adapter, so a value left behind would influence the rows that follow.
             Hw().aq.fw_maj_ver = 5;
             const uint8_t request[5] = {};
             const int32_t status = brak_aq_replace_cloud_filters(&Hw(), request, buffer);
             Hw().aq.fw_maj_ver = 8;
             return status;
         },
         BRAK_NOT_SUPPORTED},
        {"replace cloud filters, second generation", [&] {
             // The type is switched to the second generation for this one call and then restored,
             // for the same reason as the firmware version above.
             Hw().mac_type = BRAK_MAC_SECOND_PF;
             const uint8_t request[5] = {};
             const int32_t status = brak_aq_replace_cloud_filters(&Hw(), request, buffer);
             Hw().mac_type = BRAK_MAC_FIRST_PF;
             return status;
         },
         BRAK_ERR_DEVICE_NOT_SUPPORTED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // The total is taken anew for each row, so a row that does send something is reported by
        // name and does not disturb the next ones.
        const uint32_t before = AllCommands();
        EXPECT_EQ(c.Call(), c.Status);
        EXPECT_EQ(AllCommands(), before);
    }
}

// Commands with a fixed-size block: its direction and size.
TEST_F(BrakCommonTest, BlockCommands_DirectionAndSize) {
    Start();
    // One block serves all rows. Its 128 bytes cover the largest length in the table, the RSS
    // table.
    uint8_t block[128] = {};
    // The flags tell the direction: 0x3400 includes RD, for a block the firmware reads, and 0x3000
    // is for a block it fills. The RSS get commands carry 0x3400 as well although they return
    // data. None of the lengths exceeds 512, so the large flag does not appear.
    const struct {
        const char* Name;
        std::function<int32_t()> Call;
        uint16_t Opcode;
        uint16_t Flags;
        uint16_t Length;
    } cases[] = {
        {"ETS SLA", [&] { return brak_aq_config_vsi_ets_sla_bw(&Hw(), 0x21, block, nullptr); }, 0x0406, 0x3400, 64},
        {"TC bandwidth", [&] { return brak_aq_config_vsi_tc_bw(&Hw(), 0x21, block, nullptr); }, 0x0407, 0x3400, 32},
        {"switch ETS", [&] { return brak_aq_config_switch_comp_ets_bw(&Hw(), 0x21, block, nullptr); }, 0x0416, 0x3400,
         64},
        {"query VSI bandwidth", [&] { return brak_aq_query_vsi_bw_config(&Hw(), 0x21, block, nullptr); }, 0x0408,
         0x3000, 64},
        {"query ETS SLA", [&] { return brak_aq_query_vsi_ets_sla_config(&Hw(), 0x21, block, nullptr); }, 0x040A,
         0x3000, 32},
        {"query switch ETS", [&] { return brak_aq_query_switch_comp_ets_config(&Hw(), 0x21, block, nullptr); },
         0x0418, 0x3000, 64},
        {"query port ETS", [&] { return brak_aq_query_port_ets_config(&Hw(), 0x21, block, nullptr); }, 0x0419,
         0x3000, 68},
        {"query switch bandwidth", [&] { return brak_aq_query_switch_comp_bw_config(&Hw(), 0x21, block, nullptr); },
         0x041A, 0x3000, 32},
        {"partition bandwidth", [&] { return brak_aq_configure_partition_bw(&Hw(), block, nullptr); }, 0x041D, 0x3400,
         34},
        {"RSS key set", [&] { return brak_aq_set_rss_key(&Hw(), 0x421, block); }, 0x0B02, 0x3400, 52},
        {"RSS key get", [&] { return brak_aq_get_rss_key(&Hw(), 0x421, block); }, 0x0B04, 0x3400, 52},
        {"RSS table set", [&] { return brak_aq_set_rss_lut(&Hw(), 0x421, true, block, 128); }, 0x0B03, 0x3400, 128},
        {"RSS table get", [&] { return brak_aq_get_rss_lut(&Hw(), 0x421, false, block, 128); }, 0x0B05, 0x3400, 128},
        {"switch resources", [&] { return brak_aq_get_switch_resources(&Hw(), nullptr, block, 2, nullptr); }, 0x0204,
         0x3000, 32},
        {"LLDP local data", [&] { return brak_aq_lldp_set_local_data(&Hw(), 1, block, 40, nullptr); }, 0x0A08, 0x3400,
         40},
        {"debug dump", [&] {
             return brak_aq_debug_dump_internals(&Hw(), 1, 2, 3, 100, block, nullptr, nullptr, nullptr, nullptr);
         },
         0xFF08, 0x3000, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(c.Call(), BRAK_ERR_ADMIN_QUEUE_ERROR);  // not served by the emulated firmware
        EXPECT_EQ(Sent().Opcode, c.Opcode);
        EXPECT_EQ(Sent().Flags, c.Flags);
        EXPECT_EQ(Sent().DataLength, c.Length);
    }
    // The RSS commands name the VSI in 10 bits with the valid bit; the table command its PF-table bit.
    EXPECT_EQ(Sent().Word(16), 0x0201);  // the debug dump: cluster 1, table 2, from index 3
    // This and the check before it look at the last command of the loop, so the debug dump has to
    // remain the last row of the table.
    EXPECT_EQ(Sent().Dword(20), 3u);
    brak_aq_set_rss_lut(&Hw(), 0x421, true, block, 128);
    // Only the low 10 bits of the VSI are sent: 0x421 & 0x3FF = 0x21. With the valid bit 0x8000
    // this gives 0x8021, so the excess bit 0x400 must not leak into the word.
    EXPECT_EQ(Sent().Word(16), 0x8021);
    EXPECT_EQ(Sent().Byte(18), 1);
    // The LLDP element update: bridge type, old and new length and offset.
    brak_aq_lldp_update_element(&Hw(), 1, block, 40, 2, 3, 4, nullptr, nullptr);
    EXPECT_EQ(Sent().Opcode, 0x0A03);
    // The bridge type 1 is shifted into bits 2 and 3, which gives 0x04 in the first byte. The old
    // length 2, the new length 3 and the offset 4 follow as words.
    EXPECT_EQ(std::vector<uint8_t>(Sent().Params, Sent().Params + 8),
              (std::vector<uint8_t>{0x04, 0, 2, 0, 3, 0, 4, 0}));
    // The LLDP data read's lengths come only from a command that succeeded.
    uint16_t local = 0xBEEF, remote = 0xBEEF;
    EXPECT_EQ(brak_aq_lldp_get_data(&Hw(), 1, 2, block, 64, &local, &remote, nullptr), BRAK_ERR_ADMIN_QUEUE_ERROR);
    // The type byte joins two arguments: the bridge type 1 shifted left by two and the data type
    // 2, so 4 | 2 = 0x06.
    EXPECT_EQ(Sent().Byte(16), 0x06);
    EXPECT_EQ(local, 0xBEEF);
    EXPECT_EQ(remote, 0xBEEF);
}

// ---- filter lists ----

// The large-buffer flag follows the list's bytes (MAC-VLAN: 16 per element) or, for VLANs, the count.
TEST_F(BrakCommonTest, FilterLists_LargeFlagAndElementFixUp) {
    Start("fault_0x0250=3");
    // Both kinds of list cross over at 512 bytes. 32 MAC-VLAN elements of 16 bytes make 512 and 33
    // make 528; 64 VLAN elements of 8 bytes make 512 and 65 make 520. Only the second of each pair
    // has the large flag.
    const struct {
        bool Vlan;
        uint16_t Count;
        uint16_t Flags;
    } cases[] = {
        {false, 32, 0x3400}, {false, 33, 0x3600}, {true, 64, 0x3400}, {true, 65, 0x3600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << (c.Vlan ? "VLAN " : "MAC-VLAN ") << c.Count);
        std::vector<uint8_t> list(c.Count * (c.Vlan ? 8 : 16), 0);
        list[0] = 0x01;  // a perfect-match element first
        // The VLAN wrapper takes its count as a single byte, hence the cast; 64 and 65 fit. The
        // MAC-VLAN wrapper takes the wider count as it is.
        const int32_t status = c.Vlan ? brak_aq_add_vlan(&Hw(), 0x21, list.data(), static_cast<uint8_t>(c.Count), nullptr)
                                      : brak_aq_add_macvlan(&Hw(), 0x21, list.data(), c.Count, nullptr);
        EXPECT_EQ(status, BRAK_ERR_ADMIN_QUEUE_ERROR);  // not served
        EXPECT_EQ(Sent().Opcode, c.Vlan ? brak_aqc_opc_add_vlan : brak_aqc_opc_add_macvlan);
        EXPECT_EQ(Sent().Flags, c.Flags);
        EXPECT_EQ(Sent().Word(16), c.Count);
        EXPECT_EQ(Sent().Word(18), 0x8021);
        if (!c.Vlan) {
            EXPECT_EQ(list[8], 0x10);     // marked in the caller's list
            EXPECT_EQ(list[16 + 8], 0);   // the next element is not a perfect match
            // The adapter received the list with the mark already in it. The wrapper changes the
            // caller's own list before sending, so a caller must not expect its elements back
            // unchanged.
            EXPECT_EQ(Adapter().LastInput, list);
        }
    }
    // Removal sends the list as it is.
    std::vector<uint8_t> list(16, 0);
    // The same first byte that made the add command mark its element is used here, so the 0 found
    // in byte 8 afterwards comes from the removal leaving the list alone.
    list[0] = 0x01;
    brak_aq_remove_macvlan(&Hw(), 0x21, list.data(), 1, nullptr);
    EXPECT_EQ(Sent().Opcode, brak_aqc_opc_remove_macvlan);
    EXPECT_EQ(list[8], 0);

    const uint32_t before = AllCommands();
    EXPECT_EQ(brak_aq_add_macvlan(&Hw(), 0x21, list.data(), 0, nullptr), BRAK_ERR_PARAM);
    EXPECT_EQ(brak_aq_add_macvlan(&Hw(), 0x21, nullptr, 1, nullptr), BRAK_ERR_PARAM);
    EXPECT_EQ(brak_aq_add_vlan(&Hw(), 0x21, list.data(), 0, nullptr), BRAK_ERR_PARAM);
    EXPECT_EQ(brak_aq_add_tag(&Hw(), false, 0, 1, 0, nullptr, nullptr, nullptr), BRAK_ERR_PARAM);
    EXPECT_EQ(brak_aq_add_remove_control_packet_filter(&Hw(), nullptr, 0x8808, 0, 0, 0, true, nullptr, nullptr),
              BRAK_ERR_PARAM);
    EXPECT_EQ(AllCommands(), before);
}

// The plain add wrapper only reports that the queue failed. This variant also hands out the
// firmware's return code, so a caller can tell a full filter table, code 16, from other failures.
TEST_F(BrakCommonTest, MacvlanWithStatus_HandsBackTheFirmwareCode) {
    Start("fault_0x0250=16");
    std::vector<uint8_t> list(16, 0);
    uint32_t code = 0;
    EXPECT_EQ(brak_aq_add_macvlan_with_status(&Hw(), 0x21, list.data(), 1, nullptr, &code),
              BRAK_ERR_ADMIN_QUEUE_ERROR);
    EXPECT_EQ(code, BRAK_AQ_RC_ENOSPC);
}

// The helper's result is not returned, so the captured log is the way to see the failure. The
// failure line must appear exactly once.
TEST_F(BrakCommonTest, DropTxFlowControlFilter_SentBytesAndFailureLine) {
    Start();
    Log.Start(Host->host(), KOP_DEBUG_SHARED_CODE);
    brak_add_filter_to_drop_tx_flow_control_frames(&Hw(), 0x21);
    const std::vector<std::string> lines = Log.Lines(Host->host());
    EXPECT_EQ(Sent().Opcode, brak_aqc_opc_add_control_packet_filter);
    // The first six bytes are the address, left at zero. The Ethertype 0x8808 follows low byte
    // first as 08 88, then the flags 0x000B, the VSI 0x21 and a last word of 0.
    const std::vector<uint8_t> expected = {0, 0, 0, 0, 0, 0, 0x08, 0x88, 0x0B, 0x00, 0x21, 0x00, 0, 0};
    EXPECT_EQ(std::vector<uint8_t>(Sent().Params, Sent().Params + expected.size()), expected);
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "brak_add_filter_to_drop_tx_flow_control_frames: Ethtype Filter Add failed: Error pruning Tx "
                         "flow control frames"),
              1);
}

// ---- LLDP ----

// Persistent requests need the firmware's persistent-LLDP capability (API 1.8 and later).
TEST_F(BrakCommonTest, Lldp_PersistentRequestsFollowTheCapability) {
    // Stop, Start and Restore are the results of one persistent request each. With the capability
    // the persistent bit 0x02 joins bit 0x01 to make 0x03. Without it stop and start are still
    // sent, but only with 0x01, and restore is refused.
    const struct {
        const char* Api;
        uint8_t Stop, Start;
        int32_t Restore;
        const char* Line;
    } cases[] = {
        {"1.8", 0x03, 0x03, BRAK_ERR_ADMIN_QUEUE_ERROR, nullptr},
        {"1.7", 0x01, 0x01, BRAK_ERR_DEVICE_NOT_SUPPORTED, "Persistent Stop LLDP not supported by current FW version."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Api);
        ASSERT_NO_FATAL_FAILURE(Start(std::string("api_version=") + c.Api));
        Log.Start(Host->host(), KOP_DEBUG_SHARED_CODE);
        brak_aq_lldp_stop(&Hw(), true, true, nullptr);
        EXPECT_EQ(Sent().Opcode, brak_aqc_opc_lldp_stop);
        EXPECT_EQ(Sent().Byte(16), c.Stop);
        brak_aq_lldp_start(&Hw(), true, nullptr);
        EXPECT_EQ(Sent().Opcode, brak_aqc_opc_lldp_start);
        EXPECT_EQ(Sent().Byte(16), c.Start);
        const uint32_t before = AllCommands();
        uint8_t setting = 0xAA;
        EXPECT_EQ(brak_aq_lldp_restore(&Hw(), &setting, true, nullptr), c.Restore);
        // On API 1.8 the restore goes out once, even though the firmware then fails it. On API 1.7
        // it is turned down before sending, so the difference is 0.
        EXPECT_EQ(AllCommands() - before, c.Line == nullptr ? 1u : 0u);
        const std::vector<std::string> lines = Log.Lines(Host->host());
        if (c.Line != nullptr) {
            EXPECT_EQ(std::count(lines.begin(), lines.end(), c.Line), 1);
            EXPECT_EQ(std::count(lines.begin(), lines.end(), "Restore LLDP not supported by current FW version."), 1);
            // The output keeps its start value 0xAA, because without a command there is no answer
            // to copy from.
            EXPECT_EQ(setting, 0xAA);
        } else {
            EXPECT_EQ(setting, 1);  // copied whatever the status: the restore bit as sent back
        }
        CloseBrak();
    }
}

// A mirror rule refused for lack of room still hands back its answer words; other refusals do not.
TEST_F(BrakCommonTest, MirrorRule_AnswersOnNoRoom) {
    const struct {
        const char* Keys;
        // The expected ID is 4 because the emulated firmware returns the parameters as they were
        // sent, and the rule type 4 stood in the word where the ID is read from. 0xAAAA is the
        // start value, kept when the answer is not copied.
        uint16_t RuleId;
    } cases[] = {{"fault_0x0260=16", 4}, {"fault_0x0260=5", 0xAAAA}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        ASSERT_NO_FATAL_FAILURE(Start(c.Keys));
        uint16_t rule_id = 0xAAAA, used = 0xAAAA, free = 0xAAAA;
        EXPECT_EQ(brak_aq_add_mirror_rule(&Hw(), 0x21, 4, 0x33, 0, nullptr, nullptr, &rule_id, &used, &free),
                  BRAK_ERR_ADMIN_QUEUE_ERROR);
        EXPECT_EQ(Sent().Flags, BRAK_AQ_FLAG_SI);
        EXPECT_EQ(Sent().Word(18), 4);  // all ingress: no list needed
        EXPECT_EQ(Sent().Word(22), 0x33);
        // The firmware's written-back words are the sent ones here.
        EXPECT_EQ(rule_id, c.RuleId);
        // The free count is read from word 22, where 0x33 was sent, so that number comes back when
        // there is no room. Code 16 is the only one of the two faults for which the words are
        // used.
        EXPECT_EQ(free, c.RuleId == 4 ? 0x33 : 0xAAAA);
        CloseBrak();
    }
}

// Before sending, the wrapper moves the tenant number up by one byte in elements whose tunnel type
// asks for it. The test puts one such element next to one of another type, in both element sizes,
// to show that the fix-up steps by the right size and skips the other type.
TEST_F(BrakCommonTest, CloudFilters_TenantFixUpAndElementSize) {
    Start();
    for (const bool big : {false, true}) {
        SCOPED_TRACE(big ? "big" : "small");
        // The size decides where the second element begins. If the wrapper stepped by 64 bytes
        // through a list of 128-byte elements, it would look for the flags in the wrong place.
        const uint32_t bytes = big ? 128 : 64;
        std::vector<uint8_t> list(2 * bytes, 0);
        list[30] = 0x00;
        list[31] = 0x04;  // flags 0x0400: the tenant moves up
        list[32] = 0x12;
        list[33] = 0x34;
        list[bytes + 30] = 0x00;
        list[bytes + 31] = 0x02;  // another tunnel type: left alone
        list[bytes + 32] = 0x12;
        EXPECT_EQ(big ? brak_aq_add_cloud_filters_big(&Hw(), 0x21, list.data(), 2)
                      : brak_aq_add_cloud_filters(&Hw(), 0x21, list.data(), 2),
                  BRAK_SUCCESS);
        EXPECT_EQ(Sent().Opcode, brak_aqc_opc_add_cloud_filters);
        EXPECT_EQ(Sent().DataLength, 2 * bytes);
        EXPECT_EQ(Sent().Byte(16), 2);
        EXPECT_EQ(Sent().Word(18), 0x21);
        EXPECT_EQ(Sent().Byte(20), big ? 1 : 0);
        // The bytes 12 34 have become 00 12 34 at bytes 32 to 34. This happens in the caller's
        // list, so the caller finds it altered after the call.
        EXPECT_EQ(list[32], 0x00);
        EXPECT_EQ(list[33], 0x12);
        EXPECT_EQ(list[34], 0x34);
        EXPECT_EQ(list[bytes + 32], 0x12);
        EXPECT_EQ(Adapter().LastInput, list);
    }
}

// The buffer is used in two halves of 32 bytes. Only the first is filled beforehand and the second
// is zero, so equal halves after the call prove the copy, even though the firmware refused the
// command.
TEST_F(BrakCommonTest, ReplaceCloudFilters_CopiesFirstHalfWhateverTheStatus) {
    Start();
    const uint8_t request[5] = {1, 2, 3, 4, 5};
    uint8_t buffer[64] = {};
    for (int i = 0; i < 32; ++i) buffer[i] = static_cast<uint8_t>(i + 1);
    EXPECT_EQ(brak_aq_replace_cloud_filters(&Hw(), request, buffer), BRAK_ERR_ADMIN_QUEUE_ERROR);
    EXPECT_EQ(Sent().Opcode, brak_aqc_opc_replace_cloud_filters);
    EXPECT_EQ(std::vector<uint8_t>(Sent().Params, Sent().Params + 5), std::vector<uint8_t>(request, request + 5));
    EXPECT_EQ(std::memcmp(buffer, buffer + 32, 32), 0);
}

// Both wrappers here take a block whose size they work out themselves, a fixed 144 bytes for the
// filter slot and four bytes per dword for the alternate RAM. The slot's four switches are spread
// over words 18 and 20.
TEST_F(BrakCommonTest, FilterSlotAndIndirectAlternateRam_Buffers) {
    Start();
    uint8_t block[1024] = {};
    brak_aq_set_filter_slot(&Hw(), 3, block, true, true, true, false, nullptr);
    EXPECT_EQ(Sent().Opcode, brak_aqc_opc_set_filter_slot);
    EXPECT_EQ(Sent().Flags, 0x3400);
    EXPECT_EQ(Sent().DataLength, 144);
    EXPECT_EQ(Sent().Word(16), 3);
    EXPECT_EQ(Sent().Word(18), 0xE000);
    EXPECT_EQ(Sent().Word(20), 0x8000);
    // 128 dwords are 512 bytes and still go without the large flag; 129 dwords are 516 bytes and
    // need it. The read must carry the same flags as the write of the same size.
    const struct {
        uint32_t Dwords;
        uint16_t Flags;
    } cases[] = {{128, 0x3400}, {129, 0x3600}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Dwords);
        brak_aq_alternate_write_indirect(&Hw(), 0x40, c.Dwords, block);
        EXPECT_EQ(Sent().Flags, c.Flags);
        EXPECT_EQ(Sent().DataLength, c.Dwords * 4);
        EXPECT_EQ(Sent().Dword(20), c.Dwords);
        brak_aq_alternate_read_indirect(&Hw(), 0x40, c.Dwords, block);
        EXPECT_EQ(Sent().Opcode, brak_aqc_opc_alternate_read_indirect);
        EXPECT_EQ(Sent().Flags, c.Flags);
    }
}

// ---- filter control ----

TEST_F(BrakCommonTest, SetFilterControl_FieldsAndLimits) {
    // On API 1.4 there is no receive-control command, so the wrapper writes the register itself
    // and the result can be checked in the model without a firmware answer in between.
    Start("api_version=1.4");  // the register directly
    // The value 0x0800 is the limit of 2,048 filters that the last refusal below is measured
    // against.
    Model().Poke(0xC20D0, 0x0800);
    // Starting with all ones makes the cleared fields visible, and it shows that the bits above 19
    // are preserved and not written as zero.
    Model().Poke(0x1C0AC0, 0xFFFFFFFF);
    brak_filter_control_settings settings{};
    settings.enable_ethtype = 1;
    settings.enable_macvlan = 1;
    ASSERT_EQ(brak_set_filter_control(&Hw(), &settings), BRAK_SUCCESS);
    EXPECT_EQ(Model().Peek(0x1C0AC0), 0xFFFC0000u);  // codes 0, bits 16 and 17 cleared, 18 and 19 set

    // The codes are placed side by side: 3 from bit 0 and 2 from bit 5, so 3 | 0x40 = 0x43. The
    // two switches set here are bits 16 and 17; bits 18 and 19 from the first call are cleared
    // again because their fields are now 0.
    settings = {3, 2, 0, 0, 1, 1, 0, 0};
    ASSERT_EQ(brak_set_filter_control(&Hw(), &settings), BRAK_SUCCESS);
    EXPECT_EQ(Model().Peek(0x1C0AC0), 0xFFF30043u);

    const struct {
        brak_filter_control_settings Settings;
        int32_t Status;
    } refusals[] = {
        {{11, 0, 0, 0, 0, 0, 0, 0}, BRAK_ERR_PARAM},
        {{0, 10, 0, 0, 0, 0, 0, 0}, BRAK_ERR_PARAM},
        {{0, 0, 6, 0, 0, 0, 0, 0}, BRAK_ERR_PARAM},
        {{0, 0, 0, 4, 0, 0, 0, 0}, BRAK_ERR_PARAM},
        {{0, 0, 1, 0, 0, 0, 0, 0}, BRAK_ERR_INVALID_SIZE},  // 2,048 + 512 filters above the 2,048 there
    };
    for (const auto& r : refusals) {
        EXPECT_EQ(brak_set_filter_control(&Hw(), &r.Settings), r.Status);
        // The register still holds the result of the last accepted settings, so the validation
        // runs before the first write and a refusal leaves the filter control as it was.
        EXPECT_EQ(Model().Peek(0x1C0AC0), 0xFFF30043u);
    }
    EXPECT_EQ(brak_validate_filter_settings(&Hw(), nullptr), BRAK_ERR_PARAM);
}

// ---- descriptor dump ----

TEST_F(BrakCommonTest, DumpAqDesc_LinesAndBuffer) {
    Start();
    brak_aq_desc desc{};
    brak_fill_dflt_direct_cmd_desc(&desc, 0x0701);
    // The length is 18 although the buffer has 20 bytes. The dump follows the descriptor: its
    // second row shows 10 11 and fills up with zeros, and the bytes 12 and 13 that do exist in the
    // buffer must not appear.
    desc.datalen = 18;
    desc.cookie_high = 0x11;
    brak_desc_set_param(&desc, BRAK_AQ_PARAM1, 0xABCD);
    uint8_t buffer[20];
    for (int i = 0; i < 20; ++i) buffer[i] = static_cast<uint8_t>(i);
    // A dump is written only if the mask passed in and this mask have a bit in common. Both bits
    // are enabled here, one for the descriptor's lines and one for the buffer's rows.
    Hw().debug_mask = 0x1 | BRAK_DEBUG_AQ_DESC_BUFFER;
    Log.Start(Host->host(), KOP_DEBUG_SHARED_CODE);
    brak_dump_aq_desc(&Hw(), 0x1 | BRAK_DEBUG_AQ_DESC_BUFFER, &desc, buffer, sizeof(buffer));
    brak_dump_aq_desc(&Hw(), 0x2, &desc, buffer, sizeof(buffer));  // no shared bit: nothing
    const std::vector<std::string> lines = Log.Lines(Host->host());
    const std::vector<std::string> expected = {
        "AQ CMD: opcode 0x0701, flags 0x2000, datalen 0x0012, retval 0x0000",
        "\tcookie (h,l) 0x00000011 0x00000000",
        "\tparam (0,1)  0x00000000 0x0000ABCD",
        "\taddr (h,l)   0x00000000 0x00000000",
        "AQ CMD Buffer:",
        "\t0x0000  00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F",
        "\t0x0010  10 11 00 00 00 00 00 00 00 00 00 00 00 00 00 00",
    };
    EXPECT_EQ(lines, expected);
}

// ---- firmware version ----

// Firmware 4.2 and later reports API 1.1 where it serves 1.2: corrected only when all four outputs are asked for.
TEST_F(BrakCommonTest, GetFwVer_Api11CorrectedFrom42) {
    // Version 4.1 is just below the limit and keeps the reported minor number 1, while 4.2 and 5.0
    // are corrected to 2. The last row repeats 4.2 without all outputs and keeps 1, so the same
    // firmware can look different to two callers.
    const struct {
        const char* Firmware;
        bool AllOutputs;
        uint16_t ApiMinor;
    } cases[] = {{"4.1", true, 1}, {"4.2", true, 2}, {"5.0", true, 2}, {"4.2", false, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.Firmware << (c.AllOutputs ? "" : " without the build"));
        ASSERT_NO_FATAL_FAILURE(Start(std::string("api_version=1.1 fw_version=") + c.Firmware));
        uint16_t major = 0, minor = 0, api_major = 0, api_minor = 0;
        uint32_t build = 0;
        // The output left out is the minor version; the build number is asked for in each row.
        // Without the minor version the rule for 4.2 and later is not applied.
        ASSERT_EQ(brak_aq_get_fw_ver(&Hw(), &major, c.AllOutputs ? &minor : nullptr, &build, &api_major, &api_minor,
                                     nullptr),
                  BRAK_SUCCESS);
        EXPECT_EQ(api_major, 1);
        EXPECT_EQ(api_minor, c.ApiMinor);
        EXPECT_EQ(build, 0xC0DEu);
        CloseBrak();
    }
}

// ---- PBA string ----

TEST_F(BrakCommonTest, ReadPbaString_BlockAndItsLimits) {
    // Word 0x15 must hold 0xFAFA for word 0x16 to be used as the address of the block. The block's
    // first word counts itself, so 6 leaves five words, or ten characters, plus the terminator: 11
    // bytes. Each word holds two characters, the high byte first, so 0x4731 is "G1". A count of 1
    // is an empty string.
    const struct {
        const char* Keys;
        uint32_t Length;
        int32_t Status;
        const char* Text;
    } cases[] = {
        {"sr_0x15=0xFAFA sr_0x16=0x300 sr_0x300=6 sr_0x301=0x4731 sr_0x302=0x3233 sr_0x303=0x3435 sr_0x304=0x2D30 "
         "sr_0x305=0x3031",
         11, BRAK_SUCCESS, "G12345-001"},
        {"sr_0x15=0xFAFA sr_0x16=0x300 sr_0x300=6", 10, BRAK_ERR_PARAM, "untouched"},  // needs 11 bytes
        {"sr_0x15=0xFAFA sr_0x16=0x300 sr_0x300=1", 1, BRAK_SUCCESS, ""},
        {"sr_0x15=0x1234", 32, BRAK_SUCCESS, "untouched"},  // not a PBA block: the read's status
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        ASSERT_NO_FATAL_FAILURE(Start(c.Keys));
        // Reading shadow-RAM words depends on the size found by this call, so it has to come
        // before the string is read.
        ASSERT_EQ(brak_init_nvm(&Hw()), BRAK_SUCCESS);  // the shadow-RAM size
        uint8_t buffer[32] = "untouched";
        EXPECT_EQ(brak_read_pba_string(&Hw(), buffer, c.Length), c.Status);
        EXPECT_STREQ(reinterpret_cast<const char*>(buffer), c.Text);
        CloseBrak();
    }
}

// The second generation reads its four-port mark from the NVM under NVM ownership.
TEST_F(BrakCommonTest, ParseCapabilities_SecondGenerationFourPortMark) {
    // Word 0x48 points to a section at 0x100, and the mark is bit 15 of the section's word 0x2B,
    // which is word 0x12B. 0x8000 therefore means four ports, and 0x7FFF, with all other bits set,
    // stays at two.
    const struct {
        const char* Keys;
        uint16_t Ports;
    } cases[] = {
        {"sr_0x48=0x100 sr_0x12B=0x8000", 4},
        {"sr_0x48=0x100 sr_0x12B=0x7FFF", 2},
        {"sr_0x48=0x100 sr_0x12B=0x8000 nvm_owner_ms=60000", 2},  // ownership refused: nothing read
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        ASSERT_NO_FATAL_FAILURE(Start(c.Keys));
        ASSERT_EQ(brak_init_nvm(&Hw()), BRAK_SUCCESS);
        // The type is changed only after the NVM is initialised, so that set-up runs as on the
        // first generation and only the parser sees the second.
        Hw().mac_type = BRAK_MAC_SECOND_PF;
        Hw().aq.asq_cmd_timeout = 1000;  // a short ownership wait
        std::vector<uint8_t> list;
        PutCapability(list, 5, 1, 0x3, 0, 0);
        brak_parse_capability_list(&Hw(), list.data(), 1, brak_aqc_opc_list_func_capabilities);
        EXPECT_EQ(Hw().num_ports, c.Ports);
        if (c.Ports == 4) {
            const emu::EmuBrakDescriptor& read = Adapter().LastByOpcode[brak_aqc_opc_nvm_read];
            EXPECT_EQ(read.Byte(16), 1);  // last command
            EXPECT_EQ(read.Byte(17), 0x48);
            // The read names the section by its pointer word 0x48 and gives the position within it
            // in bytes: word 0x2B times 2 is 0x56.
            EXPECT_EQ(read.Dword(20), 0x56u);
        }
        EXPECT_NE(Adapter().NvmResource.Owner, 0);  // given back (or never held)
        CloseBrak();
    }
}

// The check returns nothing and reports a misplaced row only in the log. The two opening lines
// alone, with a size of 0x100 for 256 rows, therefore mean that all rows are in order.
TEST_F(BrakCommonTest, ValidatePtypeTable_NoRowOutOfPlace) {
    Start();
    Log.Start(Host->host(), KOP_DEBUG_SHARED_CODE);
    brak_internally_validate_ptype_table();
    const std::vector<std::string> expected = {
        "brak_internally_validate_ptype_table: internally_validate_ptype_table",
        "brak_internally_validate_ptype_table: Table size:  0x100",
    };
    EXPECT_EQ(Log.Lines(Host->host()), expected);
}

// ---- identity helpers ----

TEST(BrakIdentity, SetPciConfigData_SpeedAndWidthFromLinkStatus) {
    // The low four bits of the link status are the speed code and the next six the width. 0x0043
    // is code 3 with four lanes, so 8000 and 4. Values without a known meaning give 0: 0x0034 has
    // speed code 4 and width 3, and 0x0100 has speed code 0 and width 16.
    const struct {
        uint16_t Word;
        uint32_t Speed, Width;
    } cases[] = {
        {0x0011, 2500, 1}, {0x0022, 5000, 2}, {0x0043, 8000, 4}, {0x0083, 8000, 8},
        {0x0034, 0, 0},    {0x0100, 0, 0},    {0x0081, 2500, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Word);
        brak_hw hw{};
        brak_set_pci_config_data(&hw, c.Word);
        // The bus type is set in all rows, also where speed and width are unknown, so it does not
        // tell whether the link status made sense.
        EXPECT_EQ(hw.bus.type, BRAK_BUS_TYPE_PCI_EXPRESS);
        EXPECT_EQ(hw.bus.speed, c.Speed);
        EXPECT_EQ(hw.bus.width, c.Width);
    }
}

// Two kinds of address are refused: all zeros, and a first byte with its lowest bit set, which
// marks a group address. A first byte of 0x02 has only the next bit set and passes, and one
// non-zero byte at the very end is enough to make an address valid.
TEST(BrakIdentity, ValidateMacAddr) {
    const struct {
        uint8_t Address[6];
        int32_t Status;
    } cases[] = {
        {{0x00, 0xA0, 0xC9, 0x00, 0x00, 0x01}, BRAK_SUCCESS},
        {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, BRAK_ERR_INVALID_MAC_ADDR},
        {{0x01, 0x00, 0x5E, 0x00, 0x00, 0x01}, BRAK_ERR_INVALID_MAC_ADDR},  // group address
        {{0x02, 0x00, 0x00, 0x00, 0x00, 0x00}, BRAK_SUCCESS},
        {{0x00, 0x00, 0x00, 0x00, 0x00, 0x01}, BRAK_SUCCESS},
    };
    for (const auto& c : cases) EXPECT_EQ(brak_validate_mac_addr(c.Address), c.Status);
}

// The low byte of an entry repeats its index, so a lookup can be checked against its own row and a
// row that was inserted or lost shows at once. 0x00C40318, for example, ends in 0x18, which is 24.
TEST(BrakIdentity, PtypeTable_IndexedByItsLowByte) {
    for (uint32_t i = 0; i < BRAK_PTYPE_COUNT; ++i) EXPECT_EQ(brak_ptype_lookup[i] & 0xFF, i);
    EXPECT_EQ(brak_ptype_lookup[0], 0u);
    EXPECT_EQ(brak_ptype_lookup[1], 0x00400101u);
    EXPECT_EQ(brak_ptype_lookup[24], 0x00C40318u);
    EXPECT_EQ(brak_ptype_lookup[153], 0x00D14799u);
    // From here the sampled entries hold nothing but their index: the upper bytes are 0, as in
    // entry 0.
    EXPECT_EQ(brak_ptype_lookup[154], 154u);
    EXPECT_EQ(brak_ptype_lookup[255], 255u);
}

}  // namespace

}  // namespace brakcommon_test
