// The 100G shared code's hardware record and bring-up against the emulated 100G adapter
// ("model=halv"): the MAC type and identity flags, the reduced bring-up over the register mailbox
// and over the tools rings, recovery, multi-port and default devices, the unwinding of every failed
// stage, and the tear-down and release of what bring-up made. Leaks are LeakSanitizer's to find: a
// failed bring-up is left as it returned, with nothing to free.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "../adapters/module7/halv_common.h"
#include "../adapters/module7/halv_controlq.h"
#include "../adapters/module7/halv_i.h"
#include "../adapters/module7/halv_osdep.h"
#include "../adapters/module7/halv_switch.h"
#include "devices/halv/halvmodel.h"
#include "kop.h"
#include "support/halvadapter.h"
#include "support/loglines.h"

namespace halvinit_test {

namespace {

// Bit 20 of ena_lports, which bring-up sets on top of the logical ports. With lports=3 the mask is
// 0x7 | 0x100000 = 0x100007, so four ports are in use; a single-port device has this bit alone and
// num_ports is 1.
constexpr uint32_t kExtraPortBit = 1u << 20;

// The keys go at the end of the line as free text, such as "lports=3", so a test can add several
// of them separated by spaces. The ID is written in hex without padding: 0x1006 gives
// "device=0x1006".
std::string FunctionLine(uint16_t device_id, const std::string& keys) {
    return "function 0:3:0.0 vendor=0x7A4E device=0x" + (std::stringstream{} << std::hex << device_id).str() +
           " subvendor=0x7A4E subdevice=0x0001 revision=1 model=halv bar0=mem64p:0xF0000000:0x2000000 "
           "caps=pm,msi,msix,pcie driver=halv unit=0 " +
           keys + "\n";
}

// Passed to OpenHalv through Start. It wires the three admin queue slots of the handle to the
// module's own functions; no other slot is set here.
void FillSlots(KOP_ADAPTER_HANDLE handle) {
    handle->Functions.InitializeAdminQ = _KopHalvInitializeAdminQ;
    handle->Functions.ShutdownAdminQ = _KopHalvShutdownAdminQ;
    handle->Functions.SendAdminQCmd = _KopHalvSendAdminQCmd;
}

// There is no SetUp here, so each test calls Start itself and may call it again for every table
// row. Tests then change the hardware record in Hw() or registers through Model(), run
// halv_init_hw directly, and compare the record with the commands and resets the emulated adapter
// counted.
class HalvInitTest : public HalvAdapterTest {
protected:
    // Opens 0:3:0.0 in tools mode: the mailbox (csr) or the tools rings, which bring-up starts.
    void Start(bool csr, const std::string& keys = "", uint16_t device_id = kHalvDeviceId) {
        // Closing first lets a loop call Start repeatedly. Each round then has a newly opened
        // adapter whose counters start again, which is why PfResets is expected to be 1 in both
        // rounds of the transport loops.
        CloseHalv();
        // The device ID is given both in the function line and in the options, so the emulated
        // function and the opened adapter agree on it.
        ASSERT_NO_FATAL_FAILURE(OpenHalv(
            {.Functions = FunctionLine(device_id, keys), .Csr = csr, .FillSlots = FillSlots, .DeviceId = device_id}));
    }

    // Either ring counts as up, so EXPECT_FALSE(RingsUp()) demands that both the send and the
    // receive ring are gone. Over the mailbox it stays false even after a successful bring-up.
    bool RingsUp() { return Hw().cq[HALV_CQ_ADMIN].send.count != 0 || Hw().cq[HALV_CQ_ADMIN].recv.count != 0; }
    // Nothing of bring-up's own records is left.
    void ExpectNoRecords() {
        // The queues are left out on purpose of this check, since they can outlive the records:
        // after recovery bring-up or halv_free_hw_records on the rings, both pointers are null
        // while the rings still run.
        EXPECT_EQ(Hw().port_info, nullptr);
        EXPECT_EQ(Hw().switch_info, nullptr);
    }
    // Compares whole lines, not parts of them, so the text must be the complete message including
    // any status number in it.
    bool LogHas(const std::string& text) {
        const std::vector<std::string> lines = Log.Lines(Host->host());
        return std::find(lines.begin(), lines.end(), text) != lines.end();
    }

    // A test that reads the log calls Log.Start after Start(), because it needs the host of the
    // opened adapter, and before the call whose messages it looks for.
    DebugLogCapture Log;
};

// ---- MAC type ----

TEST_F(HalvInitTest, SetMacType_IdentityTable) {
    Start(true);
    const struct {
        uint16_t DeviceId;
        uint32_t MacType;
        uint8_t MultiPort, PerPortSwitch, DefaultDevice, Type3;
    } cases[] = {
        {0x1000, 2, 0, 0, 0, 0}, {0x1001, 1, 0, 0, 0, 0}, {0x1002, 3, 0, 0, 0, 1},
        {0x1003, 4, 0, 0, 0, 0}, {0x1004, 0, 0, 0, 0, 0}, {0x1005, 5, 0, 0, 0, 0},
        {0x1006, 1, 1, 0, 0, 0}, {0x1007, 1, 1, 1, 0, 0}, {0x1008, 1, 0, 0, 1, 0},
        {0x10FF, 0, 0, 0, 0, 0},  // not in the table
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.DeviceId);
        // Only the ID in the record changes while the same emulated adapter stays open, so one
        // Start serves all rows.
        Hw().device_id = c.DeviceId;
        // 9 here and 7 below are values no row expects. A field that halv_set_mac_type left
        // untouched would therefore show, also where the expected value is 0. For the unlisted
        // 0x10FF all five fields must become 0 and the call still succeeds.
        Hw().mac_type = 9;
        Hw().is_multi_port = Hw().per_port_switch = Hw().is_default_device = Hw().mac_type3_flag = 7;
        ASSERT_EQ(halv_set_mac_type(&Hw()), HALV_SUCCESS);
        EXPECT_EQ(Hw().mac_type, c.MacType);
        EXPECT_EQ(Hw().is_multi_port, c.MultiPort);
        EXPECT_EQ(Hw().per_port_switch, c.PerPortSwitch);
        EXPECT_EQ(Hw().is_default_device, c.DefaultDevice);
        EXPECT_EQ(Hw().mac_type3_flag, c.Type3);
    }
}

TEST_F(HalvInitTest, SetMacType_ForeignVendor_RefusedAndUnchanged) {
    Start(true);
    Hw().vendor_id = 0x1234;
    // With the right vendor this ID would give MAC type 3 and set mac_type3_flag. That the type
    // stays 4 and the flag 0 shows that the vendor decides before the device table is applied.
    Hw().device_id = 0x1002;
    Hw().mac_type = 4;
    EXPECT_EQ(halv_set_mac_type(&Hw()), HALV_ERR_DEVICE_NOT_SUPPORTED);
    EXPECT_EQ(Hw().mac_type, 4u);
    EXPECT_EQ(Hw().mac_type3_flag, 0);
    // Bring-up stops at the MAC type: nothing is reset or sent.
    EXPECT_EQ(halv_init_hw(&Hw()), HALV_ERR_DEVICE_NOT_SUPPORTED);
    EXPECT_EQ(Model().PfResets, 0u);
    EXPECT_EQ(Commands(0x0001), 0u);
}

// ---- reduced bring-up ----

TEST_F(HalvInitTest, InitHw_ToolsMode_StoresVersionsNvmCapsLinkAndMac) {
    for (const bool csr : {true, false}) {
        SCOPED_TRACE(csr ? "mailbox" : "tools rings");
        // The version parts differ within each version (1, 18, 3 and 7, 9), so a value stored in
        // the wrong field of that version is noticed.
        Start(csr, "fw_version=1.18.3 api_version=1.7.9 flash_size=0x800000");
        ASSERT_EQ(halv_init_hw(&Hw()), HALV_SUCCESS);
        const halv_hw& hw = Hw();
        EXPECT_EQ(hw.tools_q_in_csr, csr ? 1 : 0);
        EXPECT_EQ(RingsUp(), !csr);
        // Comparing "any commands" with the mode, here and in the next line, checks both
        // directions: the chosen transport carried commands and the other one carried none.
        EXPECT_EQ(Model().MailboxCommands != 0, csr);
        EXPECT_EQ(Model().RingCommands != 0, !csr);
        EXPECT_EQ(Model().PfResets, 1u);
        EXPECT_EQ(hw.mac_type, 2u);
        EXPECT_EQ(hw.fw_maj_ver, 1);
        EXPECT_EQ(hw.fw_min_ver, 18);
        EXPECT_EQ(hw.fw_patch, 3);
        EXPECT_EQ(hw.api_min_ver, 7);
        EXPECT_EQ(hw.api_patch, 9);
        EXPECT_EQ(hw.nvm.flash_bytes, 0x800000u);
        EXPECT_NE(hw.nvm.bank_layout.nvm_active, 0u);
        EXPECT_NE(hw.nvm.bank_layout.netlist_offset, 0u);
        EXPECT_EQ(hw.dev_caps.common_cap.max_mtu, 9728u);
        EXPECT_EQ(hw.func_caps.common_cap.num_rxq, 64u);
        EXPECT_EQ(hw.fw_vsi_num, 255);
        EXPECT_EQ(hw.itr_gran, 0);  // not read in tools mode
        // One port record, always with bit 20, and one switch record with its recipes.
        EXPECT_EQ(hw.ena_lports, kExtraPortBit);
        EXPECT_EQ(hw.num_ports, 1);
        // An ASSERT, because the lines below dereference the pointer; the same holds for
        // switch_info.
        ASSERT_NE(hw.port_info, nullptr);
        EXPECT_EQ(hw.port_info[0].hw, &Hw());
        EXPECT_EQ(hw.port_ready[0], 1);
        ASSERT_NE(hw.switch_info, nullptr);
        EXPECT_NE(hw.switch_info[0].recp_list, nullptr);
        EXPECT_NE(hw.max_burst_size, 0);
        // PHY capabilities and link were asked; the MAC address is the firmware's.
        EXPECT_EQ(Commands(0x0600), 1u);
        EXPECT_EQ(Commands(0x0607), 1u);
        const uint8_t mac[6] = {0x02, 0x7A, 0x4E, 0xDD, 0x00, 0x01};
        EXPECT_EQ(std::memcmp(hw.port_info[0].perm_addr, mac, 6), 0);
        EXPECT_EQ(std::memcmp(hw.port_info[0].lan_addr, mac, 6), 0);

        halv_deinit_hw(&Hw());
        ExpectNoRecords();
        EXPECT_FALSE(RingsUp());
    }
}

TEST_F(HalvInitTest, InitHw_DriverMode_ReadsInterruptGranularity) {
    Start(false);
    // The granularity registers are read only outside tools mode; the tools-mode test expects
    // itr_gran to remain 0.
    Hw().tools_mode = 0;
    Hw().skip_reset = 1;
    // Has to be set before halv_init_hw, which reads the register once during bring-up. This value
    // yields the granularities 4 and 8 checked below.
    Model().Poke(0xB820C, 0xC0000000);
    ASSERT_EQ(halv_init_hw(&Hw()), HALV_SUCCESS);
    EXPECT_EQ(Hw().itr_gran, 4);
    EXPECT_EQ(Hw().intrl_gran, 8);
    halv_deinit_hw(&Hw());
    EXPECT_FALSE(RingsUp());
}

TEST_F(HalvInitTest, InitHw_Recovery_StopsAfterNvmInformation) {
    for (const bool csr : {true, false}) {
        SCOPED_TRACE(csr ? "mailbox" : "tools rings");
        Start(csr, "recovery=1");
        // Both sides are put into recovery: the key does it for the emulated adapter, this flag
        // for the hardware record that bring-up works from.
        Hw().recovery_mode = 1;
        ASSERT_EQ(halv_init_hw(&Hw()), HALV_SUCCESS);
        EXPECT_NE(Hw().nvm.flash_bytes, 0u);
        // The capabilities command is never sent, so bring-up ended before that stage. It still
        // returns success, so a caller must not take success to mean that port_info or switch_info
        // exists.
        EXPECT_EQ(Commands(0x000B), 0u);
        EXPECT_EQ(Hw().num_ports, 0);
        ExpectNoRecords();
        EXPECT_EQ(RingsUp(), !csr);  // the control queues stay up (the fixture stops them)
    }
}

TEST_F(HalvInitTest, InitHw_Reset_ByKindUnlessSkipped) {
    // The kind of reset follows from the MAC type step, which runs before it: a single-port device
    // gets a PF reset, the multi-port 0x1006 a core reset counted in ResetTriggers. skip_reset
    // suppresses either one, and bring-up succeeds without it.
    const struct {
        uint16_t DeviceId;
        bool Skip;
        uint32_t PfResets;
        uint32_t CoreResets;
    } cases[] = {
        {0x1000, false, 1, 0},
        {0x1000, true, 0, 0},
        {0x1006, false, 0, 1},
        {0x1006, true, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.DeviceId << (c.Skip ? " skip" : ""));
        Start(true, "", c.DeviceId);
        Hw().skip_reset = c.Skip ? 1 : 0;
        ASSERT_EQ(halv_init_hw(&Hw()), HALV_SUCCESS);
        EXPECT_EQ(Model().PfResets, c.PfResets);
        EXPECT_EQ(Model().ResetTriggers, c.CoreResets);
        halv_deinit_hw(&Hw());
    }
}

// ---- multi-port ----

TEST_F(HalvInitTest, InitHw_MultiPort_PortAndSwitchRecordsPerPortInUse) {
    // Both devices are multi-port, but 0x1007 also has per_port_switch set. That flag changes
    // which ports are marked ready, whether link information is read, and how many switch records
    // are filled.
    for (const uint16_t device : {uint16_t{0x1006}, uint16_t{0x1007}}) {
        SCOPED_TRACE(device);
        Start(true, "lports=3", device);
        Hw().skip_reset = 1;
        // The module reads the MAC type first: bring-up decides link_info_off before it does.
        ASSERT_EQ(halv_set_mac_type(&Hw()), HALV_SUCCESS);
        ASSERT_EQ(halv_init_hw(&Hw()), HALV_SUCCESS);
        const halv_hw& hw = Hw();
        const bool per_port = device == 0x1007;
        EXPECT_EQ(hw.num_lports, 3);
        EXPECT_EQ(hw.num_ports, 4);
        EXPECT_EQ(hw.ena_lports, 0x7u | kExtraPortBit);
        EXPECT_EQ(hw.link_info_off, per_port ? 1u : 0u);
        ASSERT_NE(hw.port_info, nullptr);
        // Port records are indexed by port number and not packed. With three logical ports the
        // slots 0, 1, 2 and 20 are filled, and code that walks the array must skip the slots whose
        // hw is null instead of stopping at num_ports.
        for (uint32_t i = 0; i < HALV_MAX_PORTS; ++i) {
            const bool used = i < 3 || i == 20;
            EXPECT_EQ(hw.port_info[i].hw, used ? &Hw() : nullptr) << i;
            // Without per-port switches only slot 0 is marked ready although four port records are
            // filled, so a non-null hw does not imply port_ready.
            EXPECT_EQ(hw.port_ready[i], per_port ? used : i == 0) << i;
            if (per_port) {
                // Checked only with per-port switches, where the switch records use the same port
                // index as the port records.
                EXPECT_EQ(hw.switch_info[i].recp_list != nullptr, used) << i;
            }
        }
        // Per-port switches never ask for link information.
        EXPECT_EQ(Commands(0x0600), 4u);
        EXPECT_EQ(Commands(0x0607), per_port ? 0u : 4u);
        halv_deinit_hw(&Hw());
        ExpectNoRecords();
    }
}

TEST_F(HalvInitTest, InitHw_MultiPortWithoutLogicalPorts_FailsAndUnwinds) {
    for (const bool csr : {true, false}) {
        SCOPED_TRACE(csr ? "mailbox" : "tools rings");
        // For a multi-port device a count of zero is an error. The extra port at bit 20 does not
        // make up for it, and bring-up fails with HALV_ERR_CFG instead of coming up with that port
        // alone.
        Start(csr, "lports=0", 0x1006);
        Log.Start(Host->host(), KOP_DEBUG_SHARED_CODE);
        EXPECT_EQ(halv_init_hw(&Hw()), HALV_ERR_CFG);
        EXPECT_TRUE(LogHas("did not get number of ports from firmware"));
        ExpectNoRecords();
        EXPECT_FALSE(RingsUp());
        // Unwinding removes records and rings but keeps the choice of transport.
        EXPECT_EQ(Hw().tools_q_in_csr, csr ? 1 : 0);
    }
}

// ---- default device ----

TEST_F(HalvInitTest, InitHw_DefaultDevice_MailboxTriedThenFixedMac) {
    Start(false, "", 0x1008);  // opened for the rings
    ASSERT_EQ(halv_init_hw(&Hw()), HALV_SUCCESS);
    // Bring-up has replaced the transport chosen at opening: for a default device it tries the
    // mailbox first and stays there when the try succeeds.
    EXPECT_EQ(Hw().tools_q_in_csr, 1);
    EXPECT_EQ(Commands(0x0001), 2u);  // the try, then the version proper
    EXPECT_EQ(Model().RingCommands, 0u);
    EXPECT_FALSE(RingsUp());
    // No PHY commands; the MAC address is made from the PF number.
    EXPECT_EQ(Commands(0x0600) + Commands(0x0607) + Commands(0x0107), 0u);
    const uint8_t mac[6] = {0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0x01};
    EXPECT_EQ(std::memcmp(Hw().port_info[0].perm_addr, mac, 6), 0);
    halv_deinit_hw(&Hw());
}

TEST_F(HalvInitTest, InitHw_DefaultDevice_MailboxFails_RingsUsed) {
    // The key makes the mailbox try fail, so bring-up falls back to the rings and sets
    // tools_q_in_csr back to 0. From then on the device owns queues like any other on the rings,
    // and halv_deinit_hw has to stop them.
    Start(false, "csr=0", 0x1008);
    ASSERT_EQ(halv_init_hw(&Hw()), HALV_SUCCESS);
    EXPECT_EQ(Hw().tools_q_in_csr, 0);
    EXPECT_TRUE(RingsUp());
    EXPECT_EQ(Commands(0x0001), 1u);  // only on the rings
    halv_deinit_hw(&Hw());
    EXPECT_FALSE(RingsUp());
}

TEST_F(HalvInitTest, DefaultDeviceSetup_Registers) {
    Start(true);
    Hw().is_default_device = 1;
    Hw().is_multi_port = 1;
    Hw().mac_type = 3;
    halv_default_device_setup(&Hw());  // tools mode, no full_init: nothing to write
    for (const uint32_t reg : {0x994E0u, 0xFCCBCu, 0x2D2D68u, 0x2300F8u}) EXPECT_EQ(Model().Peek(reg), 0u) << reg;

    Hw().full_init = 1;
    Hw().tools_mode = 0;
    // Starting from all ones shows which bits the setup clears. The field 13:7 covers 0x3F80 and
    // 0x3F placed there is 0x1F80, so only bit 13 drops out: 0xFFFFFFFF becomes 0xFFFFDFFF.
    Model().Poke(0xFCCBC, 0xFFFFFFFF);
    halv_default_device_setup(&Hw());
    EXPECT_EQ(Model().Peek(0x994E0), 0x101u);
    EXPECT_EQ(Model().Peek(0x994E4), 0x101u);
    EXPECT_EQ(Model().Peek(0xFCCBC), 0xFFFFDFFFu);  // bits 13:7 = 0x3F, the rest kept
    EXPECT_EQ(Model().Peek(0xFC0B8), 0u);
    EXPECT_EQ(Model().Peek(0x2D2D68), 0x10200400u);
    EXPECT_EQ(Model().Peek(0x2D2DA8), 8u);
    EXPECT_EQ(Model().Peek(0x2300F8), 0x80000001u);
    EXPECT_EQ(Model().Peek(0x2300FC), 0x80000002u);
}

// ---- failures ----

// Each failing stage returns its status and leaves no record and, on the rings, no queue.
TEST_F(HalvInitTest, InitHw_FailureAtEachStage_Unwinds) {
    // The rows follow the order of the bring-up stages, so each later one has more to undo. A
    // fault key makes the named command fail with code 14, which comes back as HALV_ERR_AQ_ERROR.
    // Most rows use the rings, since only there can queues be left over.
    const struct {
        const char* Name;
        bool Csr;
        const char* Keys;
        bool ResetStuck;
        int32_t Status;
    } cases[] = {
        {"reset", false, "", true, HALV_ERR_RESET_FAILED},
        {"version on the mailbox", true, "fault_0x0001=14", false, HALV_ERR_AQ_ERROR},
        {"version on the rings", false, "fault_0x0001=14", false, HALV_ERR_AQ_ERROR},
        {"NVM information", false, "fault_0x0701=14", false, HALV_ERR_AQ_ERROR},
        {"capabilities", false, "fault_0x000B=14", false, HALV_ERR_AQ_ERROR},
        {"link", false, "fault_0x0607=14", false, HALV_ERR_AQ_ERROR},
        {"MAC addresses", false, "fault_0x0107=14", false, HALV_ERR_AQ_ERROR},
        {"MAC addresses on the mailbox", true, "fault_0x0107=14", false, HALV_ERR_AQ_ERROR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Start(c.Csr, c.Keys);
        // The reset is not a firmware command, so no fault key reaches it. A register value that
        // makes it fail is written instead, after Start has opened the adapter and before bring-up
        // reads it.
        if (c.ResetStuck) Model().Poke(0xB8188, 1);
        EXPECT_EQ(halv_init_hw(&Hw()), c.Status);
        ExpectNoRecords();
        EXPECT_FALSE(RingsUp());
    }
}

TEST_F(HalvInitTest, InitHw_PhyCapabilitiesFailure_OnlyWarned) {
    // Unlike a failure of 0x0607 or 0x0107, which ends bring-up, a failure of this command is
    // logged and bring-up goes on to success.
    Start(true, "fault_0x0600=14");
    Log.Start(Host->host(), KOP_DEBUG_SHARED_CODE);
    ASSERT_EQ(halv_init_hw(&Hw()), HALV_SUCCESS);
    EXPECT_TRUE(LogHas("Get PHY capabilities failed status = -100, continuing anyway"));
    halv_deinit_hw(&Hw());
}

// With transmit and receive the bring-up also builds the switch configuration and the scheduler
// tree (tests/halvsched_test.cpp); the tear-down takes them down with the rest.
TEST_F(HalvInitTest, InitHw_FullInit_BringsUpAndDeinitTearsDown) {
    for (const bool csr : {true, false}) {
        SCOPED_TRACE(csr ? "mailbox" : "tools rings");
        Start(csr);
        // Has to be set before halv_init_hw. It is independent of tools mode, so the scheduler
        // root below is expected on the mailbox as well as on the rings.
        Hw().full_init = 1;
        ASSERT_EQ(halv_init_hw(&Hw()), HALV_SUCCESS);
        ASSERT_NE(Hw().port_info, nullptr);
        EXPECT_NE(Hw().port_info[0].root, nullptr);
        EXPECT_EQ(Commands(0x0200), 1u);
        halv_deinit_hw(&Hw());
        ExpectNoRecords();
        EXPECT_FALSE(RingsUp());
    }
}

// ---- tear-down and release ----

// The module's release in tools mode frees the records and keeps the tools queue; a second call,
// or a call on a record that never came up, finds nothing to free.
TEST_F(HalvInitTest, FreeHwRecords_KeepsQueues_SafeTwiceAndWithoutBringUp) {
    Start(false);
    halv_free_hw_records(&Hw());
    halv_free_hw_records(&Hw());
    ASSERT_EQ(halv_init_hw(&Hw()), HALV_SUCCESS);
    // Releases the port and switch records only. The rings keep running, so the caller still owes
    // a halv_deinit_hw, which must cope with records that are already gone.
    halv_free_hw_records(&Hw());
    ExpectNoRecords();
    EXPECT_TRUE(RingsUp());
    halv_free_hw_records(&Hw());
    halv_deinit_hw(&Hw());
    EXPECT_FALSE(RingsUp());
}

// Filter bookkeeping that rule code hangs on the switch records goes with them: VSI lists, recipe
// groups, rules (advanced ones with their lookups), root buffers and replay rules.
TEST_F(HalvInitTest, CleanupFltrMgmtStruct_FreesWhatTheRecipesHold) {
    for (const uint16_t device : {uint16_t{0x1000}, uint16_t{0x1007}}) {
        SCOPED_TRACE(device);
        Start(true, "lports=2", device);
        ASSERT_EQ(halv_set_mac_type(&Hw()), HALV_SUCCESS);
        ASSERT_EQ(halv_init_hw(&Hw()), HALV_SUCCESS);
        halv_hw* hw = &Hw();
        // With lports=2 device 0x1007 uses slots 0, 1 and 20. Taking slot 1 makes the cleanup go
        // past the first switch record; 0x1000 has a single record at index 0.
        const uint32_t used = device == 0x1007 ? 1 : 0;  // a port in use: its own switch record
        halv_switch_info* sw = &hw->switch_info[used];
        // Everything hung on the lists from here on comes from the module's own allocator, and the
        // lists take it over: the test frees none of it, and anything the cleanup misses is a
        // leak.
        auto* map = static_cast<halv_vsi_list_map_info*>(halv_malloc(hw, sizeof(halv_vsi_list_map_info)));
        halv_list_add_tail(&map->list_entry, &sw->vsi_list_map_head);
        halv_sw_recipe* plain = &sw->recp_list[3];
        auto* group = static_cast<halv_recipe_group*>(halv_malloc(hw, sizeof(halv_recipe_group)));
        halv_list_add_tail(&group->l_entry, &plain->rg_list);
        auto* rule = static_cast<halv_fltr_mgmt_list_entry*>(halv_malloc(hw, sizeof(halv_fltr_mgmt_list_entry)));
        halv_list_add_tail(&rule->list_entry, &plain->filt_rules);
        plain->root_buf = halv_malloc(hw, 64);
        halv_sw_recipe* advanced = &sw->recp_list[40];
        // Tells the cleanup which type the entries in filt_rules have. It must match what is
        // linked in: plain recipes hold halv_fltr_mgmt_list_entry, advanced ones
        // halv_adv_fltr_mgmt_list_entry with a lookup array of their own.
        advanced->adv_rule = 1;
        for (halv_list_entry* list : {&advanced->filt_rules, &advanced->filt_replay_rules}) {
            auto* adv = static_cast<halv_adv_fltr_mgmt_list_entry*>(
                halv_malloc(hw, sizeof(halv_adv_fltr_mgmt_list_entry)));
            // A second allocation owned by the entry. The cleanup has to free it before the entry
            // itself, as the pointer is lost afterwards, and on both lists.
            adv->lkups = static_cast<halv_adv_lkup_elem*>(halv_calloc(hw, 2, sizeof(halv_adv_lkup_elem)));
            adv->lkups_cnt = 2;
            halv_list_add_tail(&adv->list_entry, list);
        }
        // After this call sw, plain, group, rule and the other pointers taken above dangle and
        // must not be used. The second call finds switch_info null and does nothing, and
        // halv_deinit_hw must also accept that state.
        halv_cleanup_fltr_mgmt_struct(hw);
        EXPECT_EQ(hw->switch_info, nullptr);
        halv_cleanup_fltr_mgmt_struct(hw);
        halv_deinit_hw(hw);
    }
}

// ---- small companions ----

TEST_F(HalvInitTest, Predicates) {
    Start(true);
    halv_hw& hw = Hw();
    // The rows sit on both sides of each threshold: 1.5.2 for the link override, 1.7.1 for the API
    // check and 1.7.3 for the default configuration report. 2.0.0 shows that a higher major
    // version wins although its minor and patch are lower.
    const struct {
        uint8_t Major, Minor, Patch;
        bool ReportDefault, LinkOverride, Api171;
    } apis[] = {
        {1, 5, 1, false, false, false}, {1, 5, 2, false, true, false}, {1, 7, 1, false, true, true},
        {1, 7, 2, false, true, true},   {1, 7, 3, true, true, true},   {2, 0, 0, true, true, true},
    };
    hw.mac_type = 2;
    for (const auto& a : apis) {
        SCOPED_TRACE(testing::Message() << int{a.Major} << "." << int{a.Minor} << "." << int{a.Patch});
        hw.api_maj_ver = a.Major;
        hw.api_min_ver = a.Minor;
        hw.api_patch = a.Patch;
        EXPECT_EQ(halv_fw_supports_report_dflt_cfg(&hw), a.ReportDefault);
        EXPECT_EQ(halv_fw_supports_link_override(&hw), a.LinkOverride);
        EXPECT_EQ(halv_is_api_1_7_1_type_2_4(&hw), a.Api171);
        // This predicate does not rank versions as the others do: 2.0.0 is false, since its minor
        // 0 is not above 3. The 0.9 case further down is false as well, although its minor is.
        EXPECT_TRUE(halv_fw_api_min_above_3(&hw) == (a.Minor > 3));
    }
    // The API version is still 2.0.0 from the last row, so the MAC type alone turns the result to
    // false.
    hw.mac_type = 1;
    EXPECT_FALSE(halv_is_api_1_7_1_type_2_4(&hw));
    EXPECT_FALSE(halv_is_mac_type2(&hw));
    hw.api_maj_ver = 0;
    hw.api_min_ver = 9;
    EXPECT_FALSE(halv_fw_api_min_above_3(&hw));

    const struct {
        uint8_t Version[4];
        bool Above;
    } firmware[] = {{{1, 7, 0, 4}, false}, {{1, 7, 0, 5}, true}, {{1, 6, 9, 9}, false}, {{2, 0, 0, 0}, true}};
    for (const auto& f : firmware) {
        hw.fw_branch = f.Version[0];
        hw.fw_maj_ver = f.Version[1];
        hw.fw_min_ver = f.Version[2];
        hw.fw_patch = f.Version[3];
        EXPECT_EQ(halv_fw_ver_above_1_7_0_4(&hw), f.Above) << int{f.Version[3]};
    }
}

TEST_F(HalvInitTest, PlatformType_NamedInTheLog) {
    Start(true);
    Log.Start(Host->host(), KOP_DEBUG_SHARED_CODE);
    EXPECT_EQ(halv_get_platform_type(&Hw()), 1);
    // Only the low part of the register selects the platform: 0x1203 gives 3, so the bits of
    // 0x1200 are dropped.
    Model().Poke(0x9DDC4, 0x1203);
    EXPECT_EQ(halv_get_platform_type(&Hw()), 3);
    // A value without a name is returned unchanged and logged as "n/a"; it is not an error.
    Model().Poke(0x9DDC4, 0x9);
    EXPECT_EQ(halv_get_platform_type(&Hw()), 9);
    EXPECT_TRUE(LogHas("Recognized platform type: silicon"));
    EXPECT_TRUE(LogHas("Recognized platform type: fpga"));
    EXPECT_TRUE(LogHas("Recognized platform type: n/a"));
}

TEST_F(HalvInitTest, ClearPxeMode_OnlyWithTheAdminQueueEnabled) {
    Start(true);
    halv_clear_pxe_mode(&Hw());
    EXPECT_EQ(Commands(0x0110), 0u);
    Start(false);
    // Start opens the adapter for the rings but does not create them, so the admin queue is
    // started by hand, without the rest of bring-up. Over the mailbox above there was no such
    // queue, and the command was not sent.
    ASSERT_EQ(halv_init_ctrlq(&Hw(), HALV_CTL_Q_ADMIN), HALV_SUCCESS);
    halv_clear_pxe_mode(&Hw());
    EXPECT_EQ(Commands(0x0110), 1u);
}

}  // namespace

}  // namespace halvinit_test
