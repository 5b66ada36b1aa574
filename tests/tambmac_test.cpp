// The generic MAC operations of the gigabit shared code on the emulated gigabit adapter: receive
// addresses, the multicast table, bus information, the semaphore of 0x5B50, the automatic NVM read,
// and bus-master disable. Every poll runs on the virtual clock.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "../adapters/module0/mell_api.h"
#include "../adapters/module0/mell_mac.h"
#include "../adapters/module0/mell_mbx.h"
#include "support/tambadapter.h"

namespace tambmac_test {

// Each test starts the emulated port with a key string that sets how the model behaves, puts the
// generic operations into the shared hw structure, calls one or two of them and compares the
// result with the model's registers. What a test needs different, such as a bus type or a function
// slot, is written after Open. Tests with a case table open and close the port for nearly every
// table, so no register or hw field carries over from one case to the next.
constexpr uint64_t kUs = 1'000;

class TambMacTest : public TambAdapterTest {
protected:
    // The generic slots go in after the port is opened, so a test that wants another function in a
    // slot must set it after this call, not before.
    void Open(const std::string& keys = "") {
        ASSERT_NO_FATAL_FAILURE(OpenTamb({.Keys = keys}));
        mell_init_mac_ops_generic(&Hw());
    }
    // Takes the semaphore word straight from the model's state, so looking at it needs no register
    // read by the module.
    uint32_t Swsm() { return Model().Adapter().Swsm; }
};

// Entries 0 to 15 lie at 0x5400 + 8 * index, and from 16 on at 0x54E0 + 8 * (index - 16), so 17
// gives 0x54E8. The address is stored lowest byte first: bytes 0-3 make 0x3C211B00, bytes 4-5 make
// 0x5E4D, and bit 31 of the high word marks the entry valid.
TEST_F(TambMacTest, ReceiveAddress_Entries15And16AndTheZeroAddress) {
    struct Case {
        uint32_t Index;
        uint32_t Low;
    };
    ASSERT_NO_FATAL_FAILURE(Open());
    uint8_t address[6] = {0x00, 0x1B, 0x21, 0x3C, 0x4D, 0x5E};
    for (const Case c : {Case{0, 0x5400}, Case{15, 0x5478}, Case{16, 0x54E0}, Case{17, 0x54E8}}) {
        EXPECT_EQ(mell_rar_set_generic(&Hw(), address, c.Index), MELL_SUCCESS);
        EXPECT_EQ(Model().Peek(c.Low), 0x3C211B00u) << c.Index;
        EXPECT_EQ(Model().Peek(c.Low + 4), 0x80005E4Du) << c.Index;
    }
    // An all-zero address must leave the valid bit clear, so both words of entry 16, filled by the
    // loop above, go back to 0.
    uint8_t zero[6] = {};
    EXPECT_EQ(mell_rar_set_generic(&Hw(), zero, 16), MELL_SUCCESS);
    EXPECT_EQ(Model().Peek(0x54E0), 0u);
    EXPECT_EQ(Model().Peek(0x54E4), 0u);

    // The station address comes back from entry 0.
    EXPECT_EQ(mell_read_mac_addr_generic(&Hw()), MELL_SUCCESS);
    // The length is given to the strings because the address begins with a zero byte, which would
    // otherwise end them at once.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(Hw().mac.addr), 6), std::string(reinterpret_cast<char*>(address), 6));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(Hw().mac.permanent_addr), 6),
              std::string(reinterpret_cast<char*>(address), 6));
}

// The hash has 12 bits, and the filter type picks which ones of the last two bytes. Type 1 is 0xA5
// >> 3 | 0x3C << 5 = 0x14 | 0x780 = 0x794; type 2 is 0xA5 >> 2 | 0x3C << 6 = 0x29 | 0xF00 = 0xF29.
TEST_F(TambMacTest, MulticastTable_HashBitsByFilterType) {
    struct Case {
        uint32_t FilterType;
        uint32_t Hash;
    };
    // Byte 4 0xA5, byte 5 0x3C: type 0 takes bits 4-7 of byte 4 and all of byte 5, type 3 byte 4 and
    // the low nibble of byte 5.
    for (const Case c : {Case{0, 0x3CA}, Case{1, 0x794}, Case{2, 0xF29}, Case{3, 0xCA5}}) {
        ASSERT_NO_FATAL_FAILURE(Open());
        // 128 registers of 32 bits hold 4096 bits, one for each value of the 12-bit hash.
        Hw().mac.mta_register_count = 128;
        Hw().mac.multicast_filter_type = c.FilterType;
        uint8_t address[6] = {0x01, 0x00, 0x5E, 0x00, 0xA5, 0x3C};
        EXPECT_EQ(mell_hash_mc_addr_generic(&Hw(), address), c.Hash) << c.FilterType;
        // All ones beforehand, so the update must also clear what an earlier list left behind.
        for (uint32_t i = 0; i < 128; ++i) Model().Poke(0x5200 + 4 * i, 0xFFFFFFFF);
        mell_update_mc_addr_list_generic(&Hw(), address, 1);
        for (uint32_t i = 0; i < 128; ++i) {
            // The upper seven bits of the hash choose the register and the lower five the bit:
            // 0x3CA is register 30, bit 10.
            const uint32_t want = i == (c.Hash >> 5) ? 1u << (c.Hash & 0x1F) : 0;
            ASSERT_EQ(Model().Peek(0x5200 + 4 * i), want) << "filter type " << c.FilterType << " register " << i;
        }
        CloseTamb();
    }
}

TEST_F(TambMacTest, BusInfo_PciAndPcix) {
    struct Case {
        const char* Keys;
        uint32_t Type, Speed, Width;
    };
    for (const Case c : {Case{"bus=pci bus_speed=0 bus_width=32", 1, 1, 9}, Case{"bus=pci bus_speed=1 bus_width=64", 1, 2, 10},
                         Case{"bus=pcix bus_speed=2 bus_width=64", 2, 5, 10}, Case{"bus=pcix bus_speed=3 bus_width=32", 2, 8, 9}}) {
        ASSERT_NO_FATAL_FAILURE(Open(c.Keys));
        Hw().mac.ops.set_lan_id = mell_set_lan_id_multi_port_pci;
        // A value port 0 cannot have, so the 0 checked below must have been written by the call.
        Hw().bus.func = 7;
        EXPECT_EQ(mell_get_bus_info_pci_generic(&Hw()), MELL_SUCCESS);
        EXPECT_EQ(Hw().bus.type, c.Type) << c.Keys;
        EXPECT_EQ(Hw().bus.speed, c.Speed) << c.Keys;
        EXPECT_EQ(Hw().bus.width, c.Width) << c.Keys;
        EXPECT_EQ(Hw().bus.func, 0) << c.Keys;  // port 0
        CloseTamb();
    }
}

// Both fields hold the same size code, and the command may only go down. Code 3 (0x000C) with a
// designed 1 becomes 0x0004, a designed 3 is still capped at code 2 (0x0008), and a command
// already below the maximum stays.
TEST_F(TambMacTest, PcixReadByteCount_LoweredToTheDesignedMaximum) {
    struct Case {
        uint32_t Designed;  // status bits 6:5 of word 0xEA
        uint16_t Command;   // bits 3:2 before
        uint16_t After;
    };
    for (const Case c : {Case{1, 0x000C, 0x0004}, Case{3, 0x000C, 0x0008}, Case{2, 0x0004, 0x0004}}) {
        ASSERT_NO_FATAL_FAILURE(Open("bus=pcix pcix_max_read=" + std::to_string(c.Designed)));
        // Bus type 2 is what the bus information reports for PCI-X; it is set by hand because this
        // test does not ask for that information.
        Hw().bus.type = 2;
        uint16_t command = c.Command;
        mell_write_pci_config_word(&Hw(), 0xE6, &command);
        mell_pcix_mmrbc_workaround_generic(&Hw());
        // Cleared so that the value compared comes from configuration space and not from the word
        // written above.
        command = 0;
        mell_read_pci_config_word(&Hw(), 0xE6, &command);
        EXPECT_EQ(command & 0x000C, c.After) << c.Designed;
        CloseTamb();
    }
}

// ---- the semaphore of 0x5B50 ----

TEST_F(TambMacTest, Semaphore_TakesBothBitsAndGivesThemBack) {
    ASSERT_NO_FATAL_FAILURE(Open());
    EXPECT_EQ(mell_get_hw_semaphore_generic(&Hw()), MELL_SUCCESS);
    EXPECT_EQ(Swsm() & 3, 3u);
    mell_put_hw_semaphore_generic(&Hw());
    EXPECT_EQ(Swsm() & 3, 0u);
}

TEST_F(TambMacTest, Semaphore_SoftwareBitNeverFreeFailsAfter2000ReadsWithoutWriting) {
    ASSERT_NO_FATAL_FAILURE(Open("sem_smbi=held"));
    const uint64_t start = Now();
    EXPECT_EQ(mell_get_hw_semaphore_generic(&Hw()), MELL_ERR_NVM);
    // The virtual clock makes the wait exact: 2000 tries of 50 microseconds are 100 ms.
    EXPECT_EQ(Now() - start, 2000 * 50 * kUs);
    EXPECT_EQ(Swsm() & 2, 0u);  // bit 1 was never written
}

// By the time the firmware bit fails, the software bit is already taken. The error path has to
// give it back, or the next caller would find the semaphore held.
TEST_F(TambMacTest, Semaphore_FirmwareBitNeverSticksReleasesBoth) {
    ASSERT_NO_FATAL_FAILURE(Open("sem_firmware=held"));
    EXPECT_EQ(mell_get_hw_semaphore_generic(&Hw()), MELL_ERR_NVM);
    EXPECT_EQ(Swsm() & 3, 0u);
}

// ---- reset and bus mastering ----

TEST_F(TambMacTest, AutoRead_DoneOrNeverDone) {
    struct Case {
        const char* Keys;
        mell_result Result;
    };
    // MAC type 13 waits for the automatic read (on tula EECD bit 9 tells the EEPROM's size).
    for (const Case c : {Case{"mac_type=13", MELL_SUCCESS}, Case{"mac_type=13 auto_read_us=5000", MELL_SUCCESS},
                         Case{"mac_type=13 auto_read=never", MELL_ERR_RESET}}) {
        ASSERT_NO_FATAL_FAILURE(Open(c.Keys));
        EXPECT_EQ(mell_get_auto_rd_done_generic(&Hw()), c.Result) << c.Keys;
        CloseTamb();
    }
}

// Bus type 3 sets CTRL bit 0x4 and waits for outstanding requests; when they never drain the call
// fails but the bit stays set. On bus type 1 it succeeds without touching CTRL, even with the same
// stuck model.
TEST_F(TambMacTest, PrimaryDisable_PendingRequestsOrOtherBus) {
    struct Case {
        const char* Keys;
        uint32_t BusType;
        mell_result Result;
        bool CtrlBit;
    };
    for (const Case c : {Case{"", 3, MELL_SUCCESS, true}, Case{"primary_disable=stuck", 3, MELL_ERR_PRIMARY_REQUESTS_PENDING, true},
                         Case{"primary_disable=stuck", 1, MELL_SUCCESS, false}}) {
        ASSERT_NO_FATAL_FAILURE(Open(c.Keys));
        Hw().bus.type = c.BusType;
        EXPECT_EQ(mell_disable_pcie_primary_generic(&Hw()), c.Result) << c.Keys;
        EXPECT_EQ((Model().Peek(0x0000) & 0x4) != 0, c.CtrlBit) << c.Keys;
        CloseTamb();
    }
}

TEST_F(TambMacTest, Counters_ReadingClearsTheBaseStatistics) {
    ASSERT_NO_FATAL_FAILURE(Open());
    // Nonzero counts, so a 0 afterwards shows that the register was read and cleared, and the 5
    // left in 0x405C that it was not.
    Model().Poke(0x4010, 7);
    Model().Poke(0x414C, 9);
    Model().Poke(0x405C, 5);  // not a base counter
    mell_clear_hw_cntrs_base_generic(&Hw());
    EXPECT_EQ(Model().Peek(0x4010), 0u);
    EXPECT_EQ(Model().Peek(0x414C), 0u);
    EXPECT_EQ(Model().Peek(0x405C), 5u);
}

// ---- LEDs ----

TEST_F(TambMacTest, Leds_SetupOnlyThroughItsOwnSlotAndBlinkOfTheLitOnes) {
    ASSERT_NO_FATAL_FAILURE(Open());
    Hw().phy.media_type = mell_media_type_copper;
    Hw().mac.led_control_mode1 = 0x0F0F0F0F;
    Model().Poke(MELL_LEDCTL, 0x12345678);
    // With another function in the slot the set-up refuses and leaves the LED register alone.
    Hw().mac.ops.setup_led = mell_null_ops_generic;
    EXPECT_EQ(mell_setup_led_generic(&Hw()), MELL_ERR_CONFIG);
    EXPECT_EQ(Model().Peek(MELL_LEDCTL), 0x12345678u);
    Hw().mac.ops.setup_led = mell_setup_led_generic;
    EXPECT_EQ(mell_setup_led_generic(&Hw()), MELL_SUCCESS);
    EXPECT_EQ(Model().Peek(MELL_LEDCTL), 0x0F0F0F0Fu);

    // LED 0 on (bits 4-5 kept), LED 1 off but inverted: both blink. LED 2 off, LED 3 on but
    // inverted: both stay as they are.
    Hw().mac.led_control_default = 0x40004000;
    // One byte for each LED, LED 0 lowest. 0x3E becomes 0xBE, and 0x4F becomes 0xCE: mode set to
    // on, blink bit 0x80 added. LED 3's byte 0x0E has no inversion bit, so its inversion can only
    // come from the default word above.
    Hw().mac.led_control_mode2 = 0x0E0F4F3E;
    EXPECT_EQ(mell_blink_led_generic(&Hw()), MELL_SUCCESS);
    EXPECT_EQ(Model().Peek(MELL_LEDCTL), 0x0E0FCEBEu);
    // Fibre ignores the mode word: LED 0 alone is set to on and blinking, 0x0E | 0x80.
    Hw().phy.media_type = mell_media_type_fiber;
    EXPECT_EQ(mell_blink_led_generic(&Hw()), MELL_SUCCESS);
    EXPECT_EQ(Model().Peek(MELL_LEDCTL), 0x8Eu);
}

TEST_F(TambMacTest, BasePhySemaphore_RefusedWithoutTheSyncSlot) {
    ASSERT_NO_FATAL_FAILURE(Open());
    EXPECT_EQ(mell_acquire_phy_base(&Hw()), MELL_ERR_CONFIG);
    mell_release_phy_base(&Hw());  // nothing to give back
}

// ---- the mailbox's refusals ----

TEST_F(TambMacTest, Mailbox_RefusesOversizeWritesEmptySlotsAndPostedWithoutTimeout) {
    ASSERT_NO_FATAL_FAILURE(Open());
    mell_init_mbx_ops_generic(&Hw());
    Hw().mbx.size = 16;
    // A posted read polls for a message up to this timeout; with 0 it has to fail at once.
    Hw().mbx.timeout = 0;
    uint32_t message[17] = {};
    // The generic write slot would answer 0: the size is refused before it runs.
    EXPECT_EQ(mell_write_mbx(&Hw(), message, 17, 0), MELL_ERR_MBX);
    EXPECT_EQ(mell_write_mbx(&Hw(), message, 16, 0), MELL_SUCCESS);
    EXPECT_EQ(mell_read_posted_mbx(&Hw(), message, 16, 0), MELL_ERR_MBX);
    // Empty slots must give an error instead of a call through a null pointer.
    Hw().mbx.ops.read = nullptr;
    Hw().mbx.ops.check_for_msg = nullptr;
    EXPECT_EQ(mell_read_mbx(&Hw(), message, 16, 0), MELL_ERR_MBX);
    EXPECT_EQ(mell_check_for_msg(&Hw(), 0), MELL_ERR_MBX);
}

}  // namespace tambmac_test
