// The first chipset-LAN generations (MAC ids 50 and 51) opened through module 0 for transmit and
// receive: the second queue pair taken only when the PHY offers it, the transmit control they get,
// and the arbitration bits that turn a transmit queue on. Every wait is virtual.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "../adapters/module0/tamb_i.h"
#include "../adapters/module0/tamb_txrx.h"
#include "support/tambadapter.h"

namespace tambmokvqueue_test {

namespace {

constexpr uint16_t kMokv = 0x0A13;  // MAC id 50
constexpr uint16_t kMokw = 0x0A14;  // MAC id 51
constexpr uint32_t kTctl = 0x0400;
constexpr uint32_t kTarc0 = 0x3840, kTarc1 = 0x3940;

class TambMokvQueueTest : public TambModuleTest {
protected:
    uint32_t Open(uint16_t device, const std::string& keys, uint32_t flags) {
        char line[400];
        std::snprintf(line, sizeof(line),
                      "function 0:3:0.0 vendor=0x7A4E device=0x%04X subvendor=0x7A4E subdevice=0x0001 revision=1 "
                      "model=tamb bar0=mem32:0xF0000000:0x20000 bar1=mem32:0xF0100000:0x10000 bar2=io:0xE000:0x20 "
                      "caps=msi,pm@0xC8 driver=tambg unit=0",
                      device);
        return OpenModule({.Keys = keys, .InitFlags = flags, .Function = line, .Driver = true});
    }
};

TEST_F(TambMokvQueueTest, SecondQueuePairOnlyWhenThePhyOffersItOnATransmitOpen) {
    constexpr uint32_t kTxRx = KOP_TAMB_INIT_EEPROM | KOP_TAMB_INIT_TXRX;
    struct Case {
        uint16_t Device;
        const char* Keys;
        uint32_t Flags;
        uint32_t Queues;
    } cases[] = {{kMokv, "lan_queues=2", kTxRx, 2}, {kMokw, "lan_queues=2", kTxRx, 2},
                 {kMokv, "lan_queues=1", kTxRx, 1}, {kMokw, "lan_queues=2", 0, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.Device << " " << c.Keys << " " << c.Flags);
        ASSERT_EQ(Open(c.Device, c.Keys, c.Flags), KOP_SUCCESS);
        EXPECT_EQ(State()->tx_queue_count, c.Queues);
        EXPECT_EQ(State()->rx_queue_count, c.Queues);
        ASSERT_NO_FATAL_FAILURE(CloseModule());
    }
}

TEST_F(TambMokvQueueTest, TransmitQueueTurnsOnThroughItsArbitrationRegister) {
    struct Case {
        uint16_t Device;
        uint32_t Tarc1;  // queue 1's arbitration register from 0x3 once queue 1 is current
    } cases[] = {{kMokv, 0x0403}, {kMokw, 0x0401}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Device);
        ASSERT_EQ(Open(c.Device, "lan_queues=2", KOP_TAMB_INIT_EEPROM | KOP_TAMB_INIT_TXRX), KOP_SUCCESS);
        ASSERT_EQ(State()->tx_queue_count, 2u);
        ASSERT_EQ(KopStartAdapter(Handle), KOP_SUCCESS);
        EXPECT_EQ(_KopTambSetupTransmitControl(Handle), KOP_SUCCESS);
        EXPECT_EQ(Model().ReadDword(kTctl) & 0x1003F0F8u, 0x1003F0F8u) << "multiple requests on";
        Model().WriteDword(kTarc1, 0x3);
        EXPECT_FALSE(_KopTambIsQueueEnabled(Handle, 1, 1));
        EXPECT_EQ(_KopTambSetCurrentTxQueue(Handle, 1), KOP_SUCCESS);
        EXPECT_EQ(Model().ReadDword(kTarc1), c.Tarc1);
        EXPECT_TRUE(_KopTambIsQueueEnabled(Handle, 1, 1));
        EXPECT_NE(_KopTambSetCurrentTxQueue(Handle, 2), KOP_SUCCESS) << "beyond the pair";
        EXPECT_EQ(Model().ReadDword(kTarc0) & 0x400u, 0u) << "queue 0 left alone";
        ASSERT_NO_FATAL_FAILURE(CloseModule());
    }
}

}  // namespace

}  // namespace tambmokvqueue_test
