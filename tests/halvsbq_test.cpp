// Sideband register requests of the 100G family on the emulated 100G adapter ("model=halv"): on
// the controllers with a sideband queue (MAC types 4 and 5) they travel on the sideband ring, on the
// others on the admin queue, and either way reach the device's per-destination register files.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "../adapters/module7/halv_common.h"
#include "../adapters/module7/halv_controlq.h"
#include "support/halvadapter.h"
#include "support/halvopened.h"

namespace halvsbq_test {

namespace {

// Shadow RAM and flash access through the tools queue; a revision of 0 puts the tools queue on
// the DMA rings (the kernel support driver is loaded), which also brings the sideband ring up.
constexpr uint32_t kSbqToolFlags = 0x60000000;
// The firmware interface as well: the admin rings stay up while the adapter is open.
constexpr uint32_t kSbqAdminFlags = 0x70100000;

std::string SbqFunction(uint16_t device_id, int revision = 0) {
    char id[8];
    std::snprintf(id, sizeof(id), "0x%04X", device_id);
    return std::string("function 0:3:0.0 vendor=0x7A4E device=") + id +
           " subvendor=0x7A4E subdevice=0x0001 revision=" + std::to_string(revision) +
           " model=halv bar0=mem64p:0x80000000:0x2000000 caps=pm,msi,msix,pcie driver=halv unit=0\n";
}

class HalvSbqTest : public HalvOpenedTest {
protected:
    void OpenDevice(uint16_t device_id, uint32_t flags = kSbqToolFlags) {
        ASSERT_NO_FATAL_FAILURE(Open(flags, SbqFunction(device_id), true));
    }
    emu::EmuHalvSideband& Sb() { return Adapter().Sideband; }
};

TEST_F(HalvSbqTest, RequestsTakeTheSidebandRingOnlyWhereTheControllerHasOne) {
    const struct {
        uint16_t DeviceId;
        uint32_t Flags;
        uint32_t MacType;
        bool SidebandRing;
    } cases[] = {{0x1003, kSbqToolFlags, 4, true}, {0x1003, kSbqAdminFlags, 4, true}, {0x1000, kSbqAdminFlags, 2, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.DeviceId << " flags " << c.Flags);
        ASSERT_NO_FATAL_FAILURE(OpenDevice(c.DeviceId, c.Flags));
        ASSERT_EQ(Hw().mac_type, c.MacType);
        ASSERT_EQ(Hw().tools_q_in_csr, 0);
        EXPECT_EQ(Hw().cq[HALV_CQ_SB].send.count != 0, c.SidebandRing);
        Sb().Poke(2, 0x10, 0x600DF00D);
        ASSERT_EQ(KopWriteSBVbusRegister32(Handle, 0x00123456, 2, 0xCAFEF00D), KOP_SUCCESS);
        EXPECT_EQ(Sb().Peek(2, 0x00123456), 0xCAFEF00Du);
        uint32_t value = 0;
        ASSERT_EQ(KopReadSBVbusRegister32(Handle, 0x10, 2, &value), KOP_SUCCESS);
        EXPECT_EQ(value, 0x600DF00Du);
        ASSERT_EQ(KopReadSBVbusRegister32(Handle, 0x00123456, 2, &value), KOP_SUCCESS);
        EXPECT_EQ(value, 0xCAFEF00Du);
        EXPECT_EQ(Sb().RequestCount, 3u);
        EXPECT_EQ(Adapter().CommandCounts[0x0C00], 3u);
        EXPECT_EQ(Model().SidebandRingCommands, c.SidebandRing ? 3u : 0u);
        // The sideband access is switched on for every destination on the way.
        EXPECT_EQ(Model().Peek(0x2300F0) & 0xFF, 0xFFu);
        TearDown();
    }
}

TEST_F(HalvSbqTest, FailedRequestOnTheSidebandRingIsAVbusFailure) {
    ASSERT_NO_FATAL_FAILURE(OpenDevice(0x1003));
    Sb().Poke(3, 0x20, 0x11223344);
    Sb().FailingDestinations = {3};
    uint32_t value = 0x5A5A5A5A;
    EXPECT_EQ(KopReadSBVbusRegister32(Handle, 0x20, 3, &value), KOP_VBUS_ACCESS_FAILED);
    EXPECT_EQ(value, 0x5A5A5A5Au);
    EXPECT_EQ(KopWriteSBVbusRegister32(Handle, 0x20, 3, 1), KOP_VBUS_ACCESS_FAILED);
    EXPECT_EQ(Sb().Peek(3, 0x20), 0x11223344u);
    EXPECT_EQ(Model().SidebandRingCommands, 2u);
    // The ring goes on serving the other destinations.
    Sb().FailingDestinations.clear();
    ASSERT_EQ(KopWriteSBVbusRegister32(Handle, 0x20, 3, 7), KOP_SUCCESS);
    EXPECT_EQ(Sb().Peek(3, 0x20), 7u);
}

// Over the register mailbox there are no rings, so a controller whose sideband requests belong on
// the sideband queue cannot send them: a clean failure, and nothing reaches the device.
TEST_F(HalvSbqTest, MailboxOnlyController_SidebandRequestsFailWithoutAnyCommand) {
    ASSERT_NO_FATAL_FAILURE(Open(kSbqToolFlags, SbqFunction(0x1003, 1)));
    ASSERT_EQ(Hw().tools_q_in_csr, 1);
    uint32_t value = 0;
    EXPECT_EQ(KopReadSBVbusRegister32(Handle, 0x10, 2, &value), KOP_VBUS_ACCESS_FAILED);
    EXPECT_EQ(Sb().RequestCount, 0u);
    EXPECT_EQ(Adapter().CommandCounts[0x0C00], 0u);
}

// The shared code on a MAC-type-5 controller: the sideband ring comes up with the admin queue,
// carries sideband messages, and refuses every other command.
class HalvSbqSharedTest : public HalvAdapterTest {};

TEST_F(HalvSbqSharedTest, MacType5_SidebandRingCarriesOnlySidebandMessages) {
    ASSERT_NO_FATAL_FAILURE(OpenHalv({.Functions = SbqFunction(0x1005), .Csr = false, .DeviceId = 0x1005}));
    ASSERT_EQ(halv_set_mac_type(&Hw()), HALV_SUCCESS);
    ASSERT_EQ(Hw().mac_type, 5u);
    ASSERT_EQ(halv_init_all_ctrlq(&Hw()), HALV_SUCCESS);
    ASSERT_NE(Hw().cq[HALV_CQ_SB].send.count, 0);
    halv_sbq_request request{};
    request.dest_dev = 6;
    request.opcode = 1;
    request.msg_addr_low = 0x4321;
    request.msg_addr_high = 0x0001;
    request.data = 0xA5A5F00D;
    ASSERT_EQ(halv_sbq_rw_reg_locked(&Hw(), &request), HALV_SUCCESS);
    EXPECT_EQ(Adapter().Sideband.Peek(6, 0x14321), 0xA5A5F00Du);
    request.opcode = 0;
    request.data = 0;
    ASSERT_EQ(halv_sbq_rw_reg(&Hw(), &request, false), HALV_SUCCESS);
    EXPECT_EQ(request.data, 0xA5A5F00Du);
    EXPECT_EQ(Model().SidebandRingCommands, 2u);

    // Any other command on the sideband ring: the firmware answers "bad opcode".
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, 0x0001);
    EXPECT_EQ(halv_sq_send_cmd(&Hw(), &Hw().cq[HALV_CQ_SB], &desc, nullptr, 0, nullptr), HALV_ERR_AQ_ERROR);
    EXPECT_EQ(Hw().cq[HALV_CQ_SB].last_fw_status, 3);
    EXPECT_EQ(Commands(0x0001), 1u);  // only the admin queue's liveness check reached the firmware
    halv_shutdown_all_ctrlq(&Hw(), false);
}

}  // namespace

}  // namespace halvsbq_test
