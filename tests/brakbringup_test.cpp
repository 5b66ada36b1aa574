// The 40G shared code's bring-up helpers on the emulated 40G adapter: the per-PF defaults of the
// first generation, the alternate-RAM set-up of partitioned ports with its core reset, the
// quiescing of a function before a stop, leaving network-boot mode and the PF reset's wait for the
// firmware.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../adapters/module5/brak_adminq.h"
#include "../adapters/module5/brak_common.h"
#include "../adapters/module5/brak_flash.h"
#include "../adapters/module5/brak_i_ops.h"
#include "../adapters/module5/brak_osdep.h"
#include "support/brakadapter.h"

namespace brakbringup_test {

namespace {

constexpr uint64_t kMs = 1000000;  // nanoseconds
constexpr uint32_t kLoadDone = 0xB6008;
constexpr uint32_t kPxeControl = 0x12A500;

class BrakBringUpTest : public BrakAdapterTest {
protected:
    // Opens with the PF register set, the module's programming-mode slot (normal mode: the safe
    // register writes go through the firmware) and, unless asked not to, both rings up.
    void Start(const std::string& keys = "", bool rings_up = true) {
        ASSERT_NO_FATAL_FAILURE(OpenBrak({.Keys = keys, .Tools = false}));
        Handle->Functions.GetFlashProgrammingMode = _KopBrakGetFlashProgrammingMode;
        if (rings_up) {
            ASSERT_EQ(brak_init_adminq(&Hw()), BRAK_SUCCESS);
        }
    }
    uint32_t Reg(uint32_t offset) { return Model().Peek(offset); }
    bool QueueAnswers() {
        uint16_t major = 0, minor = 0, api_major = 0, api_minor = 0;
        return brak_aq_get_fw_ver(&Hw(), &major, &minor, nullptr, &api_major, &api_minor, nullptr) == BRAK_SUCCESS;
    }
    // Partitioning on: PF count in 0x1C0AB4, the Flex10 bit of 0xBE4C0.
    void Partitioned(uint32_t pfs) {
        Model().Poke(0x1C0AB4, 0xE0 | pfs);
        Model().Poke(0xBE4C0, 0x2);
    }
};

// ---- first-generation defaults ----

TEST_F(BrakBringUpTest, ConfigureHw_PerPfDefaultsAndAutoloadCheck) {
    struct Case {
        const char* Name;
        uint32_t MacType;
        uint32_t Autoload;  // 0xB6100
        int32_t Status;
        bool RxControl;  // 0x246280 set to 2
    };
    for (const Case& c : {Case{"first PF", BRAK_MAC_FIRST_PF, 0x02000001, BRAK_SUCCESS, true},
                          Case{"first VF", BRAK_MAC_FIRST_VF, 0x02000001, BRAK_SUCCESS, true},
                          Case{"autoload incomplete", BRAK_MAC_FIRST_PF, 0x00000001, BRAK_ERR_NVM, false},
                          Case{"autoload bit 0 missing", BRAK_MAC_FIRST_PF, 0x02000000, BRAK_ERR_NVM, false},
                          Case{"second PF", BRAK_MAC_SECOND_PF, 0, BRAK_SUCCESS, false}}) {
        SCOPED_TRACE(c.Name);
        ASSERT_NO_FATAL_FAILURE(Start());
        Hw().pf_id = 2;
        Hw().mac_type = c.MacType;
        Model().Poke(0xB6100, c.Autoload | 0xC0);
        Model().Poke(0xB8180, 0x3);
        Model().Poke(0x442F0, 0xFFFA);
        Model().Poke(0xAE080, 0x5);
        Model().Poke(0x246280, 0x77);
        const uint32_t writes = Commands(brak_aqc_opc_debug_write_reg);
        EXPECT_EQ(brak_configure_hw(&Hw()), c.Status);
        EXPECT_EQ(Reg(0xB8180) & 0x3F, 8u);
        EXPECT_EQ(Commands(brak_aqc_opc_debug_write_reg), writes + 1);  // through the firmware
        EXPECT_EQ(Reg(0xC0808), 0x10002u);
        EXPECT_EQ(Reg(0xC0C08), 2u);
        EXPECT_EQ(Reg(0xC0B08), 0x80000000u);
        EXPECT_EQ(Reg(0xC0800), 0u);
        EXPECT_EQ(Reg(0x442F0), 0xFFF1u);
        EXPECT_EQ(Reg(0xAE080), 0x1u);
        EXPECT_EQ(Reg(0x246280), c.RxControl ? 2u : 0x77u);
        CloseBrak();
    }
}

// ---- alternate RAM of partitioned ports ----

// Each PF's outer-VLAN words go into the alternate RAM, the configuration is closed, a core reset
// makes it take effect and the rings are programmed again, so the queue answers afterwards.
TEST_F(BrakBringUpTest, MfpAltram_WritesEveryPfClosesAndResetsTheCore) {
    ASSERT_NO_FATAL_FAILURE(Start("flex10_status=0x3"));
    Partitioned(3);
    const uint64_t start = Now();
    EXPECT_EQ(brak_init_mfp_altram(&Hw(), 1), BRAK_SUCCESS);
    EXPECT_GE(Now() - start, 1200 * kMs);  // the reset's settling and the two 100 ms waits
    EXPECT_EQ(Commands(brak_aqc_opc_alternate_write), 3u);
    for (uint32_t pf = 0; pf < 3; ++pf) {
        EXPECT_EQ(Adapter().AltRam[13 + 64 * pf], 0x80000001u + pf) << pf;
        EXPECT_EQ(Adapter().AltRam[12 + 64 * pf], 0x80000000u) << pf;
    }
    EXPECT_EQ(Adapter().AltRam.count(13 + 64 * 3), 0u);
    EXPECT_EQ(Commands(brak_aqc_opc_alternate_write_done), 1u);
    EXPECT_EQ(Adapter().LastByOpcode[brak_aqc_opc_alternate_write_done].Word(16), 0u);
    EXPECT_EQ(Adapter().Flex10Status, 0x2u);
    EXPECT_EQ(Model().AdapterResets, 1u);
    EXPECT_TRUE(QueueAnswers());
}

TEST_F(BrakBringUpTest, MfpAltram_OnlyPf0InMode1WithFlex10Acts) {
    struct Case {
        const char* Name;
        uint8_t Pf;
        uint32_t Mode;
        bool Flex10;
        int32_t Status;
    };
    for (const Case& c : {Case{"PF 2", 2, 1, true, BRAK_SUCCESS}, Case{"mode 2", 0, 2, true, BRAK_ERR_CONFIG},
                          Case{"Flex10 off", 0, 1, false, BRAK_SUCCESS}}) {
        SCOPED_TRACE(c.Name);
        ASSERT_NO_FATAL_FAILURE(Start());
        Partitioned(2);
        if (!c.Flex10) Model().Poke(0xBE4C0, 0x1);
        Hw().pf_id = c.Pf;
        const uint32_t commands = Adapter().Commands;
        EXPECT_EQ(brak_init_mfp_altram(&Hw(), c.Mode), c.Status);
        EXPECT_EQ(Adapter().Commands, commands);
        EXPECT_EQ(Model().AdapterResets, 0u);
        CloseBrak();
    }
}

// A refused close is the answer and no core reset follows; a refused PF write is logged and the
// other PFs are still written.
TEST_F(BrakBringUpTest, MfpAltram_RefusedCommands) {
    ASSERT_NO_FATAL_FAILURE(Start("fault_0x0904=14"));
    Partitioned(2);
    EXPECT_EQ(brak_init_mfp_altram(&Hw(), 1), BRAK_ERR_ADMIN_QUEUE_ERROR);
    EXPECT_EQ(Commands(brak_aqc_opc_alternate_write), 2u);
    EXPECT_EQ(Model().AdapterResets, 0u);
    CloseBrak();

    ASSERT_NO_FATAL_FAILURE(Start("fault_0x0900=14:1"));
    EXPECT_EQ(brak_configure_alternate_structure(&Hw(), 3), BRAK_SUCCESS);
    EXPECT_EQ(Commands(brak_aqc_opc_alternate_write), 3u);
    EXPECT_EQ(Adapter().AltRam.count(13), 0u);
    EXPECT_EQ(Adapter().AltRam[13 + 64], 0x80000002u);
    EXPECT_EQ(Adapter().AltRam[13 + 128], 0x80000003u);
    EXPECT_EQ(Commands(brak_aqc_opc_alternate_write_done), 1u);
}

// In normal flash mode the core reset is requested through the firmware while the queue still
// runs; a refused request is the answer and nothing is reset.
TEST_F(BrakBringUpTest, MfpAltram_CoreResetRefused_Failure) {
    ASSERT_NO_FATAL_FAILURE(Start("fault_0xFF04=14"));
    Partitioned(1);
    EXPECT_EQ(brak_init_mfp_altram(&Hw(), 1), BRAK_ERR_ADMIN_QUEUE_ERROR);
    EXPECT_EQ(Model().AdapterResets, 0u);
    EXPECT_TRUE(QueueAnswers());
}

// A core reset whose done bit never comes is a time-out, and the rings are still programmed again.
TEST_F(BrakBringUpTest, MfpAltram_CoreResetNeverDone_TimeoutWithRingsBack) {
    ASSERT_NO_FATAL_FAILURE(Start());
    Partitioned(1);
    // After the reset the global module comes back, the core module does not.
    Host->host().ScheduleAt(Now() + 500 * kMs, [this] { Model().Poke(kLoadDone, 0x10); });
    const uint64_t start = Now();
    EXPECT_EQ(brak_init_mfp_altram(&Hw(), 1), BRAK_ERR_TIMEOUT);
    EXPECT_GE(Now() - start, (1000 + 102 * 50 + 100) * kMs);
    EXPECT_TRUE(QueueAnswers());
}

// ---- quiescing before a stop ----

TEST_F(BrakBringUpTest, ClearHw_MarksEveryQueueAndClearsItsRegisters) {
    ASSERT_NO_FATAL_FAILURE(Start());
    Model().Poke(BRAK_GLPCI_CNF2, 5u << 2 | 4u << 13);           // 5 PF and 4 VF vectors
    Model().Poke(BRAK_PFLAN_QALLOC, 0x80000000 | 129u << 16 | 126u);  // queues 126-129
    Model().Poke(BRAK_PF_VT_PFALLOC, 0x80000000 | 2u << 8 | 1u);  // VFs 1-2
    Model().Poke(0xE6500, 0x52345FFF);
    Model().Poke(0xE6504, 0xBFFFFFFF);
    for (uint32_t n = 0; n < 5; ++n) {
        for (uint32_t base : {BRAK_QINT_TQCTL, BRAK_QTX_ENA, BRAK_QINT_RQCTL, BRAK_QRX_ENA}) Model().Poke(base + 4 * n, 0xAB);
    }
    for (uint32_t i = 0; i < 4; ++i) {
        for (uint32_t base : {BRAK_PFINT_DYN_CTLN, BRAK_PFINT_LNKLSTN, BRAK_VPINT_LNKLST0, BRAK_VPINT_LNKLSTN}) {
            Model().Poke(base + 4 * i, 0xAB);
        }
    }
    Model().Poke(BRAK_PFINT_ICR0_ENA, 0xFFFF);
    brak_clear_hw(&Hw());
    // The last queue of each mark register (127 and 129) is the one it names, with the disable mark.
    EXPECT_EQ(Reg(0xE6500), 0x5234587Fu);
    EXPECT_EQ(Reg(0xE6504), 0xFFFFF801u);
    for (uint32_t n = 0; n < 5; ++n) {
        for (uint32_t base : {BRAK_QINT_TQCTL, BRAK_QTX_ENA, BRAK_QINT_RQCTL, BRAK_QRX_ENA}) {
            EXPECT_EQ(Reg(base + 4 * n), n < 4 ? 0u : 0xABu) << std::hex << base << " " << n;
        }
    }
    EXPECT_EQ(Reg(BRAK_PFINT_ICR0_ENA), 0u);
    EXPECT_EQ(Reg(BRAK_PFINT_LNKLST0), 0x7FFu);
    for (uint32_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(Reg(BRAK_PFINT_DYN_CTLN + 4 * i), i < 3 ? 0x18u : 0xABu);
        EXPECT_EQ(Reg(BRAK_PFINT_LNKLSTN + 4 * i), i < 3 ? 0x7FFu : 0xABu);
        EXPECT_EQ(Reg(BRAK_VPINT_LNKLST0 + 4 * i), i < 2 ? 0x7FFu : 0xABu);
        EXPECT_EQ(Reg(BRAK_VPINT_LNKLSTN + 4 * i), i < 2 ? 0x7FFu : 0xABu);
    }
}

// ---- network-boot mode ----

TEST_F(BrakBringUpTest, ClearPxeMode_ByPlatformAndQueueState) {
    struct Case {
        const char* Name;
        const char* Keys;
        bool Fpga;
        bool RingsUp;
        uint32_t Commands;  // clear-PXE commands sent
        uint32_t Control;   // 0x12A500 afterwards (0x10 before)
    };
    for (const Case& c : {Case{"queue up", "", false, true, 1, 0x1}, Case{"refused", "fault_0x0110=14", false, true, 1, 0x1},
                          Case{"queue down", "", false, false, 0, 0x10}, Case{"FPGA", "", true, true, 0, 0x11}}) {
        SCOPED_TRACE(c.Name);
        ASSERT_NO_FATAL_FAILURE(Start(c.Keys, c.RingsUp));
        Hw().is_fpga = c.Fpga ? 1 : 0;
        Model().Poke(kPxeControl, 0x10);
        brak_clear_pxe_mode(&Hw());
        EXPECT_EQ(Commands(brak_aqc_opc_clear_pxe_mode), c.Commands);
        if (c.Commands != 0) {
            EXPECT_EQ(Adapter().LastByOpcode[brak_aqc_opc_clear_pxe_mode].Byte(16), 2);
        }
        EXPECT_EQ(Reg(kPxeControl), c.Control);
        CloseBrak();
    }
}

// ---- the PF reset's wait for the firmware ----

// The firmware is ready when both module bits are set; after 1,000 reads with only one of them the
// reset goes on, with neither it fails before the PF reset bit is set.
TEST_F(BrakBringUpTest, PfReset_FirmwareReadyBits) {
    struct Case {
        uint32_t LoadDone;
        int32_t Status;
        uint64_t WaitMs;  // the firmware wait's length
    };
    for (const Case& c : {Case{0x18, BRAK_SUCCESS, 0}, Case{0x08, BRAK_SUCCESS, 10000}, Case{0x10, BRAK_SUCCESS, 10000},
                          Case{0x00, BRAK_ERR_RESET_FAILED, 10000}}) {
        SCOPED_TRACE(c.LoadDone);
        ASSERT_NO_FATAL_FAILURE(Start("", false));
        Model().Poke(kLoadDone, c.LoadDone);
        const uint64_t start = Now();
        EXPECT_EQ(brak_pf_reset(&Hw()), c.Status);
        EXPECT_GE(Now() - start, c.WaitMs * kMs);
        EXPECT_LT(Now() - start, (c.WaitMs + 100) * kMs);
        EXPECT_EQ(Model().PfResets, c.Status == BRAK_SUCCESS ? 1u : 0u);
        CloseBrak();
    }
}

}  // namespace

}  // namespace brakbringup_test
