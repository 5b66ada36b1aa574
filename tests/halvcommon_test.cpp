// The 100G shared code's common commands against the emulated 100G adapter ("model=halv"):
// capabilities, resets and resource locks, PHY and link commands, link topology and port options,
// and the further admin commands. The adapter handle comes from the test family serving module 7;
// the 100G family state is hung off it while a test runs, as in halvqueue_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../adapters/module7/halv_common.h"
#include "../adapters/module7/halv_controlq.h"
#include "../adapters/module7/halv_i.h"
#include "../adapters/module7/halv_osdep.h"
#include "devices/halv/halvmodel.h"
#include "emupci.h"
#include "kop.h"
#include "support/halvadapter.h"
#include "support/loglines.h"
#include "support/testfamily.h"
#include "support/testhost.h"

namespace halvcommon_test {

namespace {

// Nanoseconds in a millisecond; Now() and the model's expiry times count nanoseconds.
constexpr uint64_t kMs = 1'000'000;

// One function line of a 100G adapter at 0:3:0.FUNCTION.
std::string FunctionLine(uint32_t function, const std::string& keys, uint16_t device_id) {
    // The device ID goes through a temporary stream for its hex digits. Calling str() on the
    // result relies on insertion into a temporary stream handing back the stream's own type. The
    // function number also serves as the unit.
    return "function 0:3:0." + std::to_string(function) + " vendor=0x7A4E device=0x" +
           (std::stringstream{} << std::hex << device_id).str() +
           " subvendor=0x7A4E subdevice=0x0001 revision=1 model=halv "
           "bar0=mem64p:0xF0000000:0x2000000 caps=pm,msi,msix,pcie driver=halv unit=" +
           std::to_string(function) + " " + keys + "\n";
}

// Handed to OpenHalv as a callback. The handle comes from the test family, so without these three
// slots an admin queue call made through its function table would not reach the 100G code.
void FillSlots(KOP_ADAPTER_HANDLE handle) {
    handle->Functions.InitializeAdminQ = _KopHalvInitializeAdminQ;
    handle->Functions.ShutdownAdminQ = _KopHalvShutdownAdminQ;
    handle->Functions.SendAdminQCmd = _KopHalvSendAdminQCmd;
}

// Opens the emulated adapter for the tests on the shared code. A test calls Start first, runs
// commands on Hw(), and compares the answers with the model's state and its count of commands by
// opcode.
class HalvCommonTest : public HalvAdapterTest {
protected:
    // Opens 0:3:0.0 in tools mode; the commands go through the mailbox (csr) or the admin ring
    // (kernel support driver mode, which the ring copies need). Extra function lines give the
    // adapter more functions.
    void Start(bool csr, const std::string& keys = "", uint32_t functions = 1) {
        std::string lines;
        // The keys go to function 0 alone, the one that is opened; the others just exist and raise
        // the function count.
        for (uint32_t f = 0; f < functions; ++f) lines += FunctionLine(f, f == 0 ? keys : "", DeviceId);
        ASSERT_NO_FATAL_FAILURE(
            OpenHalv({.Functions = lines, .Csr = csr, .FillSlots = FillSlots, .DeviceId = DeviceId}));
        // The mailbox path needs no preparation, but the ring has to be set up before the first
        // command can go through it.
        if (!csr) {
            ASSERT_EQ(halv_init_ctrlq(&Hw(), HALV_CTL_Q_ADMIN), HALV_SUCCESS);
        }
    }

    // The admin queue's record, where a test can shorten the polling or read the last firmware
    // status.
    halv_ctl_q_info& Admin() { return Hw().cq[HALV_CQ_ADMIN]; }
    // Compares whole lines, so the expected text must be complete and not just a part of the line.
    bool LogHas(const std::vector<std::string>& lines, const std::string& text) {
        return std::count(lines.begin(), lines.end(), text) != 0;
    }

    // Start puts this ID into the function lines and the open, so a test that wants another
    // adapter sets it before calling Start.
    uint16_t DeviceId = kHalvDeviceId;
    DebugLogCapture Log;
};

// ---- capabilities ----

TEST_F(HalvCommonTest, GetCaps_FillsDeviceAndFunctionRecords) {
    Start(true, "tx_balancing=1 foreign_update=1");
    ASSERT_EQ(halv_get_caps(&Hw()), HALV_SUCCESS);
    const halv_hw_dev_caps& dev = Hw().dev_caps;
    const halv_hw_func_caps& func = Hw().func_caps;
    EXPECT_EQ(dev.num_funcs, 1u);
    EXPECT_EQ(dev.common_cap.valid_functions, 1u);
    EXPECT_EQ(dev.num_vsi_allocd_to_host, 768u);
    EXPECT_EQ(dev.common_cap.maxtc, 8u);
    EXPECT_EQ(dev.common_cap.dcb, 1);
    EXPECT_EQ(dev.common_cap.max_mtu, 9728u);
    EXPECT_EQ(dev.common_cap.cap85_ena, 1);
    EXPECT_EQ(dev.common_cap.update_pending_nvm, 1);
    EXPECT_EQ(dev.common_cap.reset_restrict_support, 1);
    EXPECT_EQ(func.common_cap.num_rxq, 64u);
    EXPECT_EQ(func.common_cap.num_msix_vectors, 65u);
    // The guaranteed VSIs are the device's 768 divided by the number of valid functions.
    EXPECT_EQ(func.guar_num_vsi, 768u);  // one valid function
    // The device list is asked for with 0x000B and the function list with 0x000A, once each.
    EXPECT_EQ(Commands(0x000B), 1u);
    EXPECT_EQ(Commands(0x000A), 1u);
}

TEST_F(HalvCommonTest, GetCaps_EightFunctions_MaxTcReducedInBothRecords) {
    Start(true, "", 8);
    Log.Start(Host->host(), KOP_DEBUG_SHARED_CODE);
    ASSERT_EQ(halv_get_caps(&Hw()), HALV_SUCCESS);
    const std::vector<std::string> lines = Log.Lines(Host->host());
    EXPECT_EQ(Hw().dev_caps.num_funcs, 8u);
    // The firmware reports 8 traffic classes; with eight functions the parser cuts the number to
    // 4. It does this for both lists, hence the two log lines expected below.
    EXPECT_EQ(Hw().dev_caps.common_cap.maxtc, 4u);
    EXPECT_EQ(Hw().func_caps.common_cap.maxtc, 4u);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "reducing maxtc to 4 (based on #ports)"), 2);
    EXPECT_EQ(Hw().func_caps.guar_num_vsi, 96u);  // 768 / 8 valid functions
}

// The IDs only one list takes log their own lines; an ID neither part takes is logged as unknown in each list.
TEST_F(HalvCommonTest, GetCaps_ListOwnAndUnknownIdsLogTheirLines) {
    Start(true);
    emu::EmuHalvCapability nac{};
    nac.Id = 0x0087;
    nac.Number = 3;
    nac.PhysicalId = 0x15;
    emu::EmuHalvCapability unknown{};
    unknown.Id = 0x0003;
    // The model adds these elements to the device list and to the function list, so each parser
    // meets both IDs.
    Adapter().ExtraCapabilities = {nac, unknown};
    Log.Start(Host->host(), KOP_DEBUG_SHARED_CODE);
    ASSERT_EQ(halv_get_caps(&Hw()), HALV_SUCCESS);
    const std::vector<std::string> lines = Log.Lines(Host->host());
    // The function list's VSI number is logged twice: 64 as the firmware sends it, then 768 as the
    // shared code works it out from the device's total.
    for (const char* line : {"dev caps: num_funcs = 1", "dev caps: num_vsi_allocd_to_host = 768",
                             "dev caps: nac topology is_primary = 1", "dev caps: nac topology is_dual = 1",
                             "dev caps: nac topology id = 5", "func caps: guar_num_vsi (fw) = 64",
                             "func caps: guar_num_vsi = 768"}) {
        EXPECT_TRUE(LogHas(lines, line)) << line;
    }
    // 0x0087 is the device list's own: the function list does not know it.
    const auto unknown_lines = [&lines](const std::string& list) {
        // Collects the IDs in the order logged. A line counts when it begins with the list's name
        // and the message; the element index in brackets is skipped, and the text after "]: " is
        // the ID.
        std::vector<std::string> found;
        for (const std::string& l : lines) {
            if (l.rfind(list + " caps: unknown capability[", 0) == 0) found.push_back(l.substr(l.find("]: ") + 3));
        }
        return found;
    };
    EXPECT_EQ(unknown_lines("dev"), std::vector<std::string>{"0x3"});
    EXPECT_EQ(unknown_lines("func"), (std::vector<std::string>{"0x87", "0x3"}));
    // Of the physical ID 0x15 just the low part, 5, is kept as the topology ID.
    EXPECT_EQ(Hw().dev_caps.nac_topo_id, 5);
}

// Damaged or failed answers: the records keep what they held, the status says why.
TEST_F(HalvCommonTest, GetCaps_DamagedOrFailedAnswers) {
    // The last two columns are the expected numbers of list commands. A failed device list ends
    // the whole read, so the function list is then not asked for.
    const struct {
        bool Csr;
        const char* Keys;
        int32_t Status;
        uint32_t DevLists, FuncLists;
    } cases[] = {
        {true, "fault_0x000B=badcount", HALV_ERR_AQ_ERROR, 1, 0},   // 0xFFFFFFFF elements
        {false, "fault_0x000A=badcount", HALV_ERR_AQ_ERROR, 1, 1},  // on the ring too
        {false, "fault_0x000B=badlength", HALV_ERR_AQ_ERROR, 1, 0}, // returned length above the buffer
        {true, "fault_0x000A=14", HALV_ERR_AQ_ERROR, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        Start(c.Csr, c.Keys);
        // Markers that the model would not report: a list that is refused must leave them
        // standing.
        Hw().func_caps.common_cap.max_mtu = 1234;
        Hw().dev_caps.num_funcs = 77;
        EXPECT_EQ(halv_get_caps(&Hw()), c.Status);
        // When the function list was asked for, the device list had already been accepted and had
        // replaced the marker 77, so that marker is checked just for a failing device list.
        if (c.FuncLists == 0) {
            EXPECT_EQ(Hw().dev_caps.num_funcs, 77u);
        }
        EXPECT_EQ(Hw().func_caps.common_cap.max_mtu, 1234u);
        EXPECT_EQ(Commands(0x000B), c.DevLists);
        EXPECT_EQ(Commands(0x000A), c.FuncLists);
        TearDown();
    }
}

TEST(HalvCapsParseTest, CommonElements) {
    // A zeroed record is enough here: the parser is called directly and no adapter is open.
    halv_hw hw{};
    struct Element {
        uint16_t Id;
        uint32_t Number, Logical, Physical;
    };
    // Lays out one 32-byte list element: the ID at offset 0, then number, logical ID and physical
    // ID at 4, 8 and 12, low byte first whatever the host's byte order. The remaining bytes stay
    // 0.
    auto raw = [](const Element& e) {
        std::vector<uint8_t> bytes(32, 0);
        bytes[0] = static_cast<uint8_t>(e.Id);
        bytes[1] = static_cast<uint8_t>(e.Id >> 8);
        for (int i = 0; i < 4; ++i) {
            bytes[4 + i] = static_cast<uint8_t>(e.Number >> (8 * i));
            bytes[8 + i] = static_cast<uint8_t>(e.Logical >> (8 * i));
            bytes[12 + i] = static_cast<uint8_t>(e.Physical >> (8 * i));
        }
        return bytes;
    };
    halv_hw_common_caps caps{};
    // Each of the three words carries a value in its upper and a word address in its lower half:
    // 0x00AA1234 is value 0x00AA at address 0x1234.
    EXPECT_TRUE(halv_parse_common_caps(&hw, &caps, raw({0x0048, 0x00AA1234, 0x00BB0002, 0x00CC0003}).data(), "t"));
    EXPECT_EQ(caps.nvm_word_address[0], 0x1234);
    EXPECT_EQ(caps.nvm_value[0], 0x00AA);
    EXPECT_EQ(caps.nvm_value[2], 0x00CC);
    EXPECT_EQ(caps.update_pending_nvm, 0);
    // The return value says that the ID is known, not that its data was used. Pin 12 is therefore
    // answered with true but stored nowhere, while pin 11 below is the last one taken.
    EXPECT_TRUE(halv_parse_common_caps(&hw, &caps, raw({0x0061, 0, 0, 12}).data(), "t"));  // pin out of range
    EXPECT_EQ(caps.led_pin_num, 0u);
    EXPECT_TRUE(halv_parse_common_caps(&hw, &caps, raw({0x0061, 0, 0, 11}).data(), "t"));
    EXPECT_EQ(caps.led[11], 1);
    EXPECT_EQ(caps.led_pin_num, 1u);
    // The 64-bit mask has its low half in the number and its high half in the logical ID: 1 and 2
    // make 0x100000002.
    EXPECT_TRUE(halv_parse_common_caps(&hw, &caps, raw({0x0064, 0x2, 0x1, 0}).data(), "t"));
    EXPECT_EQ(caps.wr_csr_prot, 0x100000002ull);
    // IDs from 0x0082 on fill indexed entries: 0x0082 goes to entry 1 in the table test below and
    // 0x0083 to entry 2 here. In 0x4203 the part number is the upper byte, 0x42, and the low bits
    // are the enable flags.
    EXPECT_TRUE(halv_parse_common_caps(&hw, &caps, raw({0x0083, 5, 6, 0x4203}).data(), "t"));
    EXPECT_EQ(caps.ext_topo_dev_img_part_num[2], 0x42);
    EXPECT_EQ(caps.ext_topo_dev_img_prog_en[2], 1);
    // False tells the caller that the common part does not take the ID, so the list's own parser
    // has to look at it.
    EXPECT_FALSE(halv_parse_common_caps(&hw, &caps, raw({0x0003, 1, 0, 0}).data(), "t"));
    EXPECT_FALSE(halv_parse_common_caps(&hw, &caps, raw({0x00F3, 1, 0, 0}).data(), "t"));
}

// Every ID of the common part: the lines it logs, in order, and one field it stores.
TEST_F(HalvCommonTest, ParseCommonCaps_EachIdLogsItsLines) {
    Start(true);
    using Caps = halv_hw_common_caps;
    // Field picks the stored value to compare; a lambda without captures converts to this plain
    // function pointer. One-bit settings take bit 0 alone, so 5 is stored as 1 for 0x0076 and 2 as
    // 0 for 0x0077. In 0x2A for 0x0080, bits 1, 3 and 5 are set and bit 0 is clear, which gives
    // the four logged values.
    const struct {
        uint16_t Id;
        uint32_t Number, Logical, Physical;
        std::vector<std::string> Lines;
        uint64_t (*Field)(const Caps&);
        uint64_t Value;
    } cases[] = {
        {0x0001, 3, 0, 0, {"t: switching_mode = 3"}, [](const Caps& c) -> uint64_t { return c.switching_mode; }, 3},
        {0x0002, 2, 7, 0, {"t: mgmt_mode = 2", "t: mgmt_protocols_mctp = 7"},
         [](const Caps& c) -> uint64_t { return c.mgmt_protocols_mctp; }, 7},
        {0x0004, 1, 0, 0, {"t: os2bmc = 1"}, [](const Caps& c) -> uint64_t { return c.os2bmc; }, 1},
        {0x0005, 9, 0, 0, {"t: valid_functions (bitmap) = 9"},
         [](const Caps& c) -> uint64_t { return c.valid_functions; }, 9},
        {0x0008, 4, 5, 6, {"t: num_wol_proxy_fltr = 4", "t: wol_proxy_vsi_seid = 5", "t: apm_wol_support = 0"},
         [](const Caps& c) -> uint64_t { return c.wol_flag_b1 << 1 | c.wol_flag_b2; }, 3},
        {0x0015, 1, 0, 0, {"t: evb_802_1_qbg = 1"}, [](const Caps& c) -> uint64_t { return c.evb_802_1_qbg; }, 1},
        {0x0016, 2, 0, 0, {"t: evb_802_1_qbh = 0"}, [](const Caps& c) -> uint64_t { return c.evb_802_1_qbh; }, 0},
        {0x0018, 1, 0xF, 8, {"t: dcb = 1", "t: active_tc_bitmap = 15", "t: maxtc = 8"},
         [](const Caps& c) -> uint64_t { return c.maxtc; }, 8},
        {0x0022, 1, 0, 0, {"t: iscsi = 1"}, [](const Caps& c) -> uint64_t { return c.iscsi; }, 1},
        {0x0040, 512, 8, 0, {"t: rss_table_size = 512", "t: rss_table_entry_width = 8"},
         [](const Caps& c) -> uint64_t { return c.rss_table_entry_width; }, 8},
        {0x0041, 64, 0, 32, {"t: num_rxq = 64", "t: rxq_first_id = 32"},
         [](const Caps& c) -> uint64_t { return c.rxq_first_id; }, 32},
        {0x0042, 64, 0, 16, {"t: num_txq = 64", "t: txq_first_id = 16"},
         [](const Caps& c) -> uint64_t { return c.txq_first_id; }, 16},
        {0x0043, 65, 0, 1, {"t: num_msix_vectors = 65", "t: msix_vector_first_id = 1"},
         [](const Caps& c) -> uint64_t { return c.num_msix_vectors; }, 65},
        {0x0047, 9728, 0, 0, {"t: max_mtu = 9728"}, [](const Caps& c) -> uint64_t { return c.max_mtu; }, 9728},
        {0x0048, 0x00AA0010, 0x00BB0020, 0x00CC0030,
         {"t: nvm_word_address = 0x0010", "t: nvm_value = 0x00AA", "t: nvm_word_address = 0x0020",
          "t: nvm_value = 0x00BB", "t: nvm_word_address = 0x0030", "t: nvm_value = 0x00CC"},
         [](const Caps& c) -> uint64_t { return c.update_pending_nvm; }, 0},
        {0x0049, 0x00AA0010, 0, 0,
         {"t: update_pending_nvm", "t: nvm_word_address = 0x0010", "t: nvm_value = 0x00AA",
          "t: nvm_word_address = 0x0000", "t: nvm_value = 0x0000", "t: nvm_word_address = 0x0000",
          "t: nvm_value = 0x0000"},
         [](const Caps& c) -> uint64_t { return c.update_pending_nvm; }, 1},
        {0x004A, 0x01020304, 0, 0, {"t: orom_ver = 0x01020304"},
         [](const Caps& c) -> uint64_t { return c.update_pending_orom; }, 0},
        {0x004B, 0xABCDEF01, 0, 0, {"t: update_pending_orom", "t: orom_ver = 0xABCDEF01"},
         [](const Caps& c) -> uint64_t { return c.orom_ver; }, 0xABCDEF01},
        {0x004C, 1, 2, 3,
         {"t: base_release_ver_major = 0x00000001", "t: base_release_ver_type = 0x00000002",
          "t: base_release_ver_iana = 0x00000003"},
         [](const Caps& c) -> uint64_t { return c.update_pending_netlist; }, 0},
        {0x004D, 1, 2, 3,
         {"t: update_pending_netlist", "t: base_release_ver_major = 0x00000001",
          "t: base_release_ver_type = 0x00000002", "t: base_release_ver_iana = 0x00000003"},
         [](const Caps& c) -> uint64_t { return c.base_release_ver_iana; }, 3},
        {0x0061, 0, 0, 3, {"t: led[3] = 1"}, [](const Caps& c) -> uint64_t { return c.led_pin_num; }, 1},
        {0x0061, 0, 0, 12, {}, [](const Caps& c) -> uint64_t { return c.led_pin_num; }, 0},
        {0x0062, 0, 0, 7, {"t: sdp[7] = 1"}, [](const Caps& c) -> uint64_t { return c.sdp[7]; }, 1},
        {0x0062, 0, 0, 8, {}, [](const Caps& c) -> uint64_t { return c.sdp_pin_num; }, 0},
        {0x0064, 0xBEEF, 0x12, 0, {"t: wr_csr_prot = 0x120000BEEF"},
         [](const Caps& c) -> uint64_t { return c.wr_csr_prot; }, 0x120000BEEFull},
        {0x0070, 1, 0, 0, {"t: inline_ipsec = 1"}, [](const Caps& c) -> uint64_t { return c.inline_ipsec; }, 1},
        {0x0076, 5, 0, 0, {"t: pcie_reset_avoidance = 1"},
         [](const Caps& c) -> uint64_t { return c.pcie_reset_avoidance; }, 1},
        {0x0077, 2, 0, 0, {"t: reset_restrict_support = 0"},
         [](const Caps& c) -> uint64_t { return c.reset_restrict_support; }, 0},
        {0x0080, 0x2A, 0, 0,
         {"t: sec_rev_disabled = 0", "t: update_disabled = 1", "t: nvm_unified_update = 1", "t: netlist_auth = 1"},
         [](const Caps& c) -> uint64_t { return c.update_disabled; }, 1},
        {0x0082, 7, 8, 0x4203,
         {"t: ext_topo_dev_img_ver_high[1] = 7", "t: ext_topo_dev_img_ver_low[1] = 8",
          "t: ext_topo_dev_img_part_num[1] = 66", "t: ext_topo_dev_img_load_en[1] = 1",
          "t: ext_topo_dev_img_prog_en[1] = 1"},
         [](const Caps& c) -> uint64_t { return c.ext_topo_dev_img_ver_low[1]; }, 8},
        {0x0085, 1, 0, 0, {}, [](const Caps& c) -> uint64_t { return c.cap85_ena; }, 1},
        {0x0090, 1, 0, 0, {"t: orom_recovery_update = 1"},
         [](const Caps& c) -> uint64_t { return c.orom_recovery_update; }, 1},
        {0x00F2, 1, 2, 0, {"t: mgmt_cem = 1", "t: fw_lockdown_support = 0", "t: fw_lockdown_status = 1"},
         [](const Caps& c) -> uint64_t { return c.fw_lockdown_status; }, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.Id);
        uint8_t element[32] = {};
        element[0] = static_cast<uint8_t>(c.Id);
        element[1] = static_cast<uint8_t>(c.Id >> 8);
        for (int i = 0; i < 4; ++i) {
            element[4 + i] = static_cast<uint8_t>(c.Number >> (8 * i));
            element[8 + i] = static_cast<uint8_t>(c.Logical >> (8 * i));
            element[12 + i] = static_cast<uint8_t>(c.Physical >> (8 * i));
        }
        // A fresh record for each row, because pin counts add up and pending flags stay set;
        // leftovers of an earlier row would change the expected values.
        Caps caps{};
        Log.Start(Host->host(), KOP_DEBUG_SHARED_CODE);
        EXPECT_TRUE(halv_parse_common_caps(&Hw(), &caps, element, "t"));
        // The whole log is compared, so a line too many or in another order fails. Rows with an
        // empty list demand that nothing is logged, as for a pin out of range.
        EXPECT_EQ(Log.Lines(Host->host()), c.Lines);
        EXPECT_EQ(c.Field(caps), c.Value);
    }
}

TEST(HalvCapsParseTest, MinimalCaps_SingleAndMultiPort) {
    halv_hw hw{};
    // Values as if an earlier read had filled them. The reduction to minimal capabilities keeps
    // the frame size and the update settings and clears the rest, such as dcb and maxtc.
    hw.dev_caps.num_funcs = 4;
    hw.dev_caps.common_cap.maxtc = 8;
    hw.dev_caps.common_cap.update_pending_orom = 1;
    hw.func_caps.common_cap.max_mtu = 9728;
    hw.func_caps.common_cap.dcb = 1;
    hw.func_caps.common_cap.netlist_auth = 1;
    hw.func_caps.common_cap.update_disabled = 1;
    halv_set_minimal_caps(&hw);
    EXPECT_EQ(hw.func_caps.common_cap.max_mtu, 9728u);
    EXPECT_EQ(hw.func_caps.common_cap.dcb, 0);
    EXPECT_EQ(hw.func_caps.common_cap.netlist_auth, 1);
    EXPECT_EQ(hw.func_caps.common_cap.update_disabled, 1);
    EXPECT_EQ(hw.func_caps.common_cap.sec_rev_disabled, 0);
    // One port gets one queue, and one vector more than it has queues.
    EXPECT_EQ(hw.func_caps.common_cap.num_rxq, 1u);
    EXPECT_EQ(hw.func_caps.common_cap.num_msix_vectors, 2u);
    EXPECT_EQ(hw.func_caps.guar_num_vsi, 1u);
    EXPECT_EQ(hw.dev_caps.common_cap.maxtc, 0u);
    EXPECT_EQ(hw.dev_caps.common_cap.update_pending_orom, 1);
    // The device record is the per-function minimum times the four functions: 4 queues and 8
    // vectors. The function count has to survive the clearing for this.
    EXPECT_EQ(hw.dev_caps.common_cap.num_txq, 4u);
    EXPECT_EQ(hw.dev_caps.common_cap.num_msix_vectors, 8u);

    // The same record is reduced again, so the new numbers must replace those of the first call.
    // In both multi-port layouts the vectors are six more than the queues: 77 for 71, and 11 for 5
    // with a switch for each port. The VSIs follow the five ports.
    hw.is_multi_port = 1;
    hw.num_ports = 5;
    halv_set_minimal_caps(&hw);
    EXPECT_EQ(hw.func_caps.common_cap.num_rxq, 71u);
    EXPECT_EQ(hw.func_caps.common_cap.num_msix_vectors, 77u);
    EXPECT_EQ(hw.func_caps.guar_num_vsi, 5u);
    hw.per_port_switch = 1;
    halv_set_minimal_caps(&hw);
    EXPECT_EQ(hw.func_caps.common_cap.num_rxq, 5u);
    EXPECT_EQ(hw.func_caps.common_cap.num_msix_vectors, 11u);
}

// ---- resets ----

TEST_F(HalvCommonTest, PfReset_SetsAndWaitsForTheBit) {
    Start(true);
    EXPECT_EQ(halv_reset(&Hw(), HALV_RESET_PFR), HALV_SUCCESS);
    // The model counts the resets it carried out, which shows that success was not reported
    // without one.
    EXPECT_EQ(Model().PfResets, 1u);
    EXPECT_EQ(halv_reset(&Hw(), 5), HALV_ERR_PARAM);
}

TEST_F(HalvCommonTest, PfReset_DuringGlobalReset_WaitsWithoutResettingThePf) {
    Start(true);
    // While this register shows a global reset, a function reset must not be started on top of it;
    // the call waits for the register to clear and gives up in the end.
    Model().Poke(0xB8188, 1);  // a global reset runs and never ends
    const uint64_t start = Now();
    EXPECT_EQ(halv_reset(&Hw(), HALV_RESET_PFR), HALV_ERR_RESET_FAILED);
    EXPECT_EQ(Model().PfResets, 0u);
    // An exact comparison: the ten polls and nothing else may let time pass.
    EXPECT_EQ(Now() - start, 10 * 100 * kMs);  // delay bits 0: ten polls of 100 ms
}

TEST_F(HalvCommonTest, CoreReset_WaitsForLoadDone) {
    Start(true);
    EXPECT_EQ(halv_reset(&Hw(), HALV_RESET_CORER), HALV_SUCCESS);
    // The same register as in the test above; both low bits have to be clear when the call
    // returns.
    EXPECT_EQ(Model().Peek(0xB8188) & 3, 0u);
}

TEST_F(HalvCommonTest, ResetCause) {
    Start(true);
    // The lowest set bit decides: 7 has bit 0 and gives cause 1, 6 starts at bit 1 and gives 2, 4
    // is bit 2 and gives 3. MAC type 3 reports 0 even with a bit set.
    const struct {
        uint32_t Register, MacType, Cause;
    } cases[] = {{0, 0, 0}, {7, 0, 1}, {6, 0, 2}, {4, 0, 3}, {4, 3, 0}};
    for (const auto& c : cases) {
        Model().Poke(0xB6134, c.Register);
        Hw().mac_type = c.MacType;
        EXPECT_EQ(halv_read_reset_cause(&Hw()), c.Cause) << c.Register << " " << c.MacType;
    }
}

// ---- resource locks ----

TEST_F(HalvCommonTest, AcquireNvm_HeldByAnother_WaitedOutForItsRemainingTime) {
    Start(true, "nvm_owner_ms=3000");  // longer than the send path's ten busy retries
    const uint64_t start = Now();
    EXPECT_EQ(halv_acquire_res(&Hw(), HALV_NVM_RES_ID, HALV_RES_READ, 180000), HALV_SUCCESS);
    // The owner keeps the lock for 3 s, so success cannot come earlier. The upper bound shows that
    // the caller waits for the remaining time and not for its own 180 s limit.
    EXPECT_GE(Now() - start, 3000 * kMs);
    EXPECT_LT(Now() - start, 3300 * kMs);
    // The owner is stored as a function number: 0 is the function under test, and a free lock
    // holds a separate value.
    EXPECT_EQ(Model().Adapter().Resources[1].Owner, 0);
    halv_release_res(&Hw(), HALV_NVM_RES_ID);
    EXPECT_EQ(Model().Adapter().Resources[1].Owner, emu::EmuHalvResource::kFree);
}

TEST_F(HalvCommonTest, RequestResource_ReturnsTheFirmwaresTimeout) {
    Start(true);
    // The timeout goes in as the time wanted and comes back as the time the firmware grants, so
    // the caller has to read it again after the call.
    uint32_t timeout = 5000;
    EXPECT_EQ(halv_aq_req_res(&Hw(), HALV_CHANGE_LOCK_RES_ID, HALV_RES_WRITE, &timeout), HALV_SUCCESS);
    EXPECT_EQ(timeout, 5000u);
    uint32_t global = 6000;
    EXPECT_EQ(halv_aq_req_res(&Hw(), HALV_GLOBAL_CFG_LOCK_RES_ID, HALV_RES_WRITE, &global), HALV_SUCCESS);
    EXPECT_EQ(global, 6000u);
}

// The global configuration lock answers through its status word: another function at work (1)
// is waited out for the time the firmware gives.
TEST_F(HalvCommonTest, GlobalConfigLock_HeldByAnotherFunction_WaitedOut) {
    Start(true);
    // A reference into the model, so the check at the end sees the owner as it is then.
    emu::EmuHalvResource& lock = Model().Adapter().Resources[HALV_GLOBAL_CFG_LOCK_RES_ID];
    lock.Owner = 1;
    lock.ExpiresNs = Now() + 500 * kMs;
    uint32_t timeout = 60000;
    EXPECT_EQ(halv_aq_req_res(&Hw(), HALV_GLOBAL_CFG_LOCK_RES_ID, HALV_RES_WRITE, &timeout), HALV_ERR_AQ_ERROR);
    // On refusal the argument holds the owner's remaining time, 500 ms, in place of the requested
    // 60,000.
    EXPECT_EQ(timeout, 500u);
    const uint64_t start = Now();
    EXPECT_EQ(halv_acquire_res(&Hw(), HALV_GLOBAL_CFG_LOCK_RES_ID, HALV_RES_WRITE, 60000), HALV_SUCCESS);
    // The lower bound lies a little under 500 ms because the refused request above may already
    // have used up some of the owner's time.
    EXPECT_GE(Now() - start, 490 * kMs);
    EXPECT_LT(Now() - start, 600 * kMs);
    EXPECT_EQ(lock.Owner, 0);
}

// A release whose answer always comes too late is sent again a bounded number of times, not once
// per poll of the queue.
TEST_F(HalvCommonTest, Release_PermanentTimeout_ResentAFewTimesOnly) {
    Start(false, "ring_latency_us=5000");
    Admin().poll_limit = 100;  // 1 ms of polling per send
    const uint32_t before = Commands(0x0009);
    halv_release_res(&Hw(), HALV_NVM_RES_ID);
    // Lets the answers still on their way arrive before the commands are counted: no latency any
    // more, and 10 ms are more than the 5 ms they needed.
    Model().RingLatencyNs = 0;
    Host->host().AdvanceMicroseconds(10000);
    // One send and ten repeats.
    EXPECT_EQ(Commands(0x0009) - before, 11u);
}

TEST_F(HalvCommonTest, AllocAndFreeHwResources) {
    Start(true);
    uint16_t elements[2] = {};
    // Two entries of two bytes need more than the 3 bytes given, and the next call has no buffer
    // at all; both are stopped before sending.
    EXPECT_EQ(halv_aq_alloc_free_res(&Hw(), 2, elements, 3, 0x0208, nullptr), HALV_ERR_PARAM);
    EXPECT_EQ(halv_aq_alloc_free_res(&Hw(), 1, nullptr, 8, 0x0208, nullptr), HALV_ERR_PARAM);
    EXPECT_EQ(Commands(0x0208), 0u);
    // The emulated firmware does not know these commands: their answer is passed on.
    EXPECT_EQ(halv_alloc_hw_res(&Hw(), 0x10, 2, true, elements), HALV_ERR_AQ_ERROR);
    EXPECT_EQ(halv_free_hw_res(&Hw(), 0x10, 2, elements), HALV_ERR_AQ_ERROR);
    // A refused command is not repeated.
    EXPECT_EQ(Commands(0x0208), 1u);
    EXPECT_EQ(Commands(0x0209), 1u);
}

// ---- PHY and link ----

// A single port record for the port-scoped commands.
class HalvPortTest : public HalvCommonTest {
protected:
    // Links the fixture's port record and the hardware record both ways. Bits 0 and 20 are set in
    // the enable mask; bit 0 makes the record at index 0 findable.
    void StartPort(bool csr = true, const std::string& keys = "") {
        Start(csr, keys);
        Port.hw = &Hw();
        Hw().port_info = &Port;
        Hw().num_ports = 1;
        Hw().ena_lports = 1u << 20 | 1u;
    }
    // The port record is a member of the fixture and was not allocated by the shared code, so the
    // link is cut before the adapter is closed. Host is empty when the adapter was not opened or
    // is already closed.
    void TearDown() override {
        if (Host) Hw().port_info = nullptr;
        HalvCommonTest::TearDown();
    }
    halv_port_info Port{};
};

TEST_F(HalvPortTest, PhyCaps_ReportModesAndApiCheck) {
    StartPort();
    std::vector<uint8_t> caps(HALV_PHY_CAPS_SIZE);
    // Version 1.7.2 is one patch short of what the report of the default configuration needs;
    // raising the patch to 3 below makes the same request pass.
    Hw().api_maj_ver = 1;
    Hw().api_min_ver = 7;
    Hw().api_patch = 2;
    EXPECT_EQ(halv_aq_get_phy_caps(&Port, false, HALV_REPORT_DFLT_CFG, caps.data(), nullptr), HALV_ERR_PARAM);
    // 0x10 is not a report mode, and the next call lacks the buffer; neither depends on the
    // version.
    EXPECT_EQ(halv_aq_get_phy_caps(&Port, false, 0x10, caps.data(), nullptr), HALV_ERR_PARAM);
    EXPECT_EQ(halv_aq_get_phy_caps(&Port, false, HALV_REPORT_TOPO_CAP_MEDIA, nullptr, nullptr), HALV_ERR_PARAM);
    EXPECT_EQ(Commands(0x0600), 0u);
    Hw().api_patch = 3;
    EXPECT_EQ(halv_aq_get_phy_caps(&Port, false, HALV_REPORT_DFLT_CFG, caps.data(), nullptr), HALV_SUCCESS);
    EXPECT_EQ(halv_aq_get_phy_caps(&Port, true, HALV_REPORT_TOPO_CAP_MEDIA, caps.data(), nullptr), HALV_SUCCESS);
    EXPECT_EQ(Commands(0x0600), 2u);
}

TEST_F(HalvPortTest, MediaType_ByPhyType) {
    StartPort();
    // A media type needs exactly one bit over both masks together; with none, two, or one in each
    // mask the answer is "none". For 1G_SGMII the module type decides: 2 is a direct-attach
    // module, 3 gives no type.
    const struct {
        uint64_t Low, High;
        uint8_t ModuleType1;
        uint32_t Media;
    } cases[] = {
        {0, 0, 0, HALV_MEDIA_TYPE_NONE},
        {1ull << 14 | 1ull << 15, 0, 0, HALV_MEDIA_TYPE_NONE},  // two bits
        {1ull << 14, 1, 0, HALV_MEDIA_TYPE_NONE},               // one in each mask
        {1ull << 14, 0, 0, HALV_MEDIA_TYPE_FIBER},              // 10GBASE_SR
        {1ull << 2, 0, 0, HALV_MEDIA_TYPE_BASET},               // 1000BASE_T
        {1ull << 16, 0, 0, HALV_MEDIA_TYPE_BACKPLANE},          // 10GBASE_KR_CR1
        {1ull << 61, 0, 0, HALV_MEDIA_TYPE_DA},                 // 100GBASE_CP2
        {1ull << 6, 0, 2, HALV_MEDIA_TYPE_DA},                  // 1G_SGMII with a DA module
        {1ull << 6, 0, 3, HALV_MEDIA_TYPE_NONE},
        {1ull << 29, 0, 0, HALV_MEDIA_TYPE_DA_C2C},  // 25G_AUI_C2C: the firmware knows no PHY node
        {0, 1, 0, HALV_MEDIA_TYPE_BACKPLANE},        // 100GBASE_KR2_PAM4
        {0, 1 << 3, 0, HALV_MEDIA_TYPE_FIBER},
        {0, 1 << 5, 0, HALV_MEDIA_TYPE_NONE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.Low << " " << c.High);
        Port.link_info.phy_type_low = c.Low;
        Port.link_info.phy_type_high = c.High;
        Port.link_info.module_type[1] = c.ModuleType1;
        EXPECT_EQ(halv_get_media_type(&Port), c.Media);
    }
    // Of all these rows just the chip-to-chip type asks the firmware, to learn whether a PHY node
    // exists.
    EXPECT_EQ(Commands(0x06E0), 1u);
}

TEST_F(HalvPortTest, LinkInfo_OffOrDefaultDevice_NothingSent) {
    StartPort();
    // With link queries switched off, the status comes from the stored copy, whose bit 0 says the
    // link is up. The request flag is cleared all the same, so the caller does not ask again.
    Hw().link_info_off = 1;
    Port.get_link_info = 1;
    Port.link_info.link_info = 1;
    bool up = false;
    EXPECT_EQ(halv_get_link_status(&Port, &up), HALV_SUCCESS);
    EXPECT_TRUE(up);
    EXPECT_EQ(Port.get_link_info, 0);

    Hw().link_info_off = 0;
    // A default device gets a fixed answer without a command: PHY type 4 is bit 2, 1000BASE_T in
    // the table above, hence the BASE-T media type.
    Hw().is_default_device = 1;
    halv_link_status copy{};
    EXPECT_EQ(halv_aq_get_link_info(&Port, true, &copy, nullptr), HALV_SUCCESS);
    EXPECT_EQ(copy.phy_type_low, 4u);
    EXPECT_EQ(copy.an_info, 0x80);
    EXPECT_EQ(Port.media_type, HALV_MEDIA_TYPE_BASET);
    EXPECT_EQ(Commands(0x0607), 0u);
}

TEST_F(HalvPortTest, LinkInfo_AnswerReplacesTheOldCopy) {
    StartPort();
    Port.link_info.link_speed = 0x400;
    // The flag marks the stored copy as out of date; without it the status call could answer from
    // that copy.
    Port.get_link_info = 1;
    bool up = true;
    EXPECT_EQ(halv_get_link_status(&Port, &up), HALV_SUCCESS);
    EXPECT_FALSE(up);
    // The previous state moves to the old copy before the answer overwrites it, so a change can be
    // told by comparing the two.
    EXPECT_EQ(Port.link_info_old.link_speed, 0x400);
    EXPECT_EQ(Port.link_info.link_speed, 0);
    EXPECT_EQ(Port.fc_mode, 0u);
    EXPECT_EQ(Commands(0x0607), 1u);
}

TEST_F(HalvPortTest, SetFc_UnchangedCapsSendsNothing_ChangedFailsAtTheSetStage) {
    StartPort(true, "fault_0x0601=14");
    // The flow-control mode whose pause bits the active configuration already holds.
    std::vector<uint8_t> caps(HALV_PHY_CAPS_SIZE);
    ASSERT_EQ(halv_aq_get_phy_caps(&Port, false, HALV_REPORT_ACTIVE_CFG, caps.data(), nullptr), HALV_SUCCESS);
    // Turns the two pause bits of capability byte 16 into a flow-control mode. The single bits
    // cross over: bit 0 alone is mode 2 and bit 1 alone is mode 1, while 0 and 3 map to
    // themselves.
    const uint8_t kModeOfPause[4] = {0, 2, 1, 3};
    const uint8_t current = kModeOfPause[caps[16] & 3];
    uint8_t stage = 9;
    Port.req_fc_mode = current;
    // The configuration would not change, so no set command goes out. The planted 9 shows that the
    // stage is reset even then.
    EXPECT_EQ(halv_set_fc(&Port, &stage, true), HALV_SUCCESS);
    EXPECT_EQ(stage, 0);
    EXPECT_EQ(Commands(0x0601), 0u);
    // Picks a mode that is sure to differ from the current one, so that the set command has to be
    // sent.
    Port.req_fc_mode = current == 3 ? 0 : 3;
    EXPECT_EQ(halv_set_fc(&Port, &stage, true), HALV_ERR_AQ_ERROR);  // the firmware refuses the 0x0601
    EXPECT_EQ(stage, HALV_SET_FC_AQ_FAIL_SET);
    // The requested mode is remembered although the firmware refused it.
    EXPECT_EQ(Port.last_fc_mode, Port.req_fc_mode);
    EXPECT_EQ(Commands(0x0601), 1u);
    EXPECT_EQ(halv_set_fc(&Port, nullptr, true), HALV_ERR_BAD_PTR);
}

TEST_F(HalvPortTest, LinkOverride_NoRecord_Logged) {
    StartPort();
    Log.Start(Host->host(), KOP_DEBUG_SHARED_CODE);
    halv_link_default_override_tlv ldo{};
    // Any failure will do; the log line below shows that it came from reading the record.
    EXPECT_NE(halv_get_link_default_override(&ldo, &Port), HALV_SUCCESS);
    const std::vector<std::string> lines = Log.Lines(Host->host());
    EXPECT_TRUE(LogHas(lines, "Failed to read link override TLV."));
    EXPECT_EQ(halv_get_link_default_override(nullptr, &Port), HALV_ERR_PARAM);
}

TEST(HalvPhyTypeTest, PhyTypesOfLinkSpeeds) {
    uint64_t low = 0, high = 0;
    halv_update_phy_type(&low, &high, 0x8000);
    // This speed has its PHY types in the high mask alone, bits 5 to 15.
    EXPECT_EQ(low, 0u);
    EXPECT_EQ(high, 0xFFE0u);
    low = high = 0;
    halv_update_phy_type(&low, &high, 0x0400);
    // The types of one speed can cross the two masks: bits 51 to 63 of the low one and bits 0 to 4
    // of the high one.
    EXPECT_EQ(low, ~uint64_t{0} << 51);
    EXPECT_EQ(high, 0x1Fu);
    // Bits already set are kept, since types are added and not replaced. 0x0004 adds bits 2 to 6
    // (0x7C) and 0x0080 adds the eleven bits 19 to 29.
    low = 1;
    high = 0;
    halv_update_phy_type(&low, &high, 0x0004 | 0x0080);
    EXPECT_EQ(low, 1u | 0x7Cu | (uint64_t{0x7FF} << 19));
    // Takes the bit number of a speed, not its mask: 7 stands for 0x0080. A number without a speed
    // gives 0.
    EXPECT_EQ(halv_link_speed_to_mbps(7), 25000u);
    EXPECT_EQ(halv_link_speed_to_mbps(12), 0u);
}

// ---- link topology and port options ----

TEST_F(HalvCommonTest, PortOptions_ReadAndRangeChecks) {
    Start(true);
    uint8_t options[15 * 8] = {};
    // In and out: the room in entries before the call, the number of options after it.
    uint8_t count = 15;
    uint8_t active = 0xFF, pending = 0xFF;
    // Both flags start opposite to the expected result, so each has to be written by the call.
    bool active_valid = false, pending_valid = true;
    ASSERT_EQ(halv_aq_get_port_options(&Hw(), options, &count, 0, true, &active, &active_valid, &pending,
                                       &pending_valid),
              HALV_SUCCESS);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(active, 0);
    EXPECT_TRUE(active_valid);
    EXPECT_FALSE(pending_valid);
    EXPECT_EQ(options[0], 4);  // four PMDs
    EXPECT_EQ(options[1], 5);  // 25G lanes

    // The call insists on room for fifteen entries, the most a four-bit count can announce; 14 is
    // refused before sending.
    count = 14;
    EXPECT_EQ(halv_aq_get_port_options(&Hw(), options, &count, 0, true, &active, &active_valid, &pending,
                                       &pending_valid),
              HALV_ERR_PARAM);
    count = 15;
    EXPECT_EQ(halv_aq_get_port_options(&Hw(), options, &count, 0, false, &active, &active_valid, &pending,
                                       &pending_valid),
              HALV_ERR_PARAM);
    EXPECT_EQ(Commands(0x06EA), 1u);

    Model().Adapter().ActiveOption = 3;  // the active index equals the option count
    count = 15;
    EXPECT_EQ(halv_aq_get_port_options(&Hw(), options, &count, 0, true, &active, &active_valid, &pending,
                                       &pending_valid),
              HALV_ERR_OUT_OF_RANGE);

    // 15 is beyond the option numbers 0 to 14. The second call fails on its third argument, the
    // one the read above needed as true as well.
    EXPECT_EQ(halv_aq_set_port_option(&Hw(), 0, true, 15), HALV_ERR_PARAM);
    EXPECT_EQ(halv_aq_set_port_option(&Hw(), 0, false, 1), HALV_ERR_PARAM);
    EXPECT_EQ(Commands(0x06EB), 0u);
    EXPECT_EQ(halv_aq_set_port_option(&Hw(), 0, true, 1), HALV_SUCCESS);
    EXPECT_EQ(Model().Adapter().PendingOption, 1);
}

// A count far above what the answer holds stays within the caller's fifteen entries.
TEST_F(HalvCommonTest, PortOptions_DamagedCount_KeptToFourBits) {
    Start(true, "fault_0x06EA=badcount");
    uint8_t options[16 * 8];
    // One entry more than the call may fill; the pattern in the sixteenth shows a write past the
    // fifteenth.
    std::memset(options, 0xEE, sizeof(options));
    uint8_t count = 15;
    // The active and pending outputs are optional and may be null.
    EXPECT_EQ(halv_aq_get_port_options(&Hw(), options, &count, 0, true, nullptr, nullptr, nullptr, nullptr),
              HALV_SUCCESS);
    EXPECT_EQ(count, 15);
    EXPECT_EQ(options[15 * 8], 0xEE);  // the sixteenth entry is not touched
}

TEST_F(HalvCommonTest, TopologyNodeSearch_FailedQueryEndsIt) {
    Start(true);
    uint16_t handle = 0x1234;
    // The model has no nodes here, so the first query fails. That ends the search, and the
    // caller's handle keeps its old value.
    EXPECT_EQ(halv_find_link_topo_node(&Hw(), 6, 0x42, &handle), HALV_ERR_NOT_SUPPORTED);
    EXPECT_EQ(handle, 0x1234);
    EXPECT_EQ(Commands(0x06E0), 1u);
}

TEST_F(HalvPortTest, TopologyNodeSearch_MatchesPartNumberByIndex_C2cMediaFromTheNode) {
    StartPort();
    auto& nodes = Model().Adapter().TopologyNodes;
    // Type, index, part number, handle. The first node has the right type but the wrong part
    // number, so the search has to go on to index 1, which makes two queries.
    nodes.push_back({6, 0, 0x10, 0x0101});
    nodes.push_back({6, 1, 0x42, 0x0202});
    uint16_t handle = 0;
    EXPECT_EQ(halv_find_link_topo_node(&Hw(), 6, 0x42, &handle), HALV_SUCCESS);
    EXPECT_EQ(handle, 0x0202);
    EXPECT_EQ(Commands(0x06E0), 2u);
    Port.link_info.phy_type_low = 1ull << 56;  // 100G_CAUI4: a PHY node at the port makes it backplane
    EXPECT_EQ(halv_get_media_type(&Port), HALV_MEDIA_TYPE_BACKPLANE);
}

TEST_F(HalvCommonTest, I2c_CountChecks) {
    Start(true);
    uint8_t data[16];
    std::memset(data, 0xAB, sizeof(data));
    // A read of no bytes is sent and copies nothing.
    EXPECT_EQ(halv_aq_read_i2c(&Hw(), 0, 0xA0, 0, 0x00, data, nullptr), HALV_SUCCESS);
    EXPECT_EQ(Commands(0x06E2), 1u);
    EXPECT_EQ(data[0], 0xAB);
    const uint8_t written[2] = {0x12, 0x34};
    // The low bits of the fifth argument are the byte count: 2 here, none in the read above. The
    // read back of two bytes must leave data[2] alone.
    EXPECT_EQ(halv_aq_write_i2c(&Hw(), 0, 0xA0, 0x10, 0x02, written, nullptr), HALV_SUCCESS);
    EXPECT_EQ(halv_aq_read_i2c(&Hw(), 0, 0xA0, 0x10, 0x02, data, nullptr), HALV_SUCCESS);
    EXPECT_EQ(data[0], 0x12);
    EXPECT_EQ(data[1], 0x34);
    EXPECT_EQ(data[2], 0xAB);
    // One byte is asked for without a place to put it. The write after it has 5 bytes, more than
    // the command carries.
    EXPECT_EQ(halv_aq_read_i2c(&Hw(), 0, 0xA0, 0, 0x01, nullptr, nullptr), HALV_ERR_PARAM);
    EXPECT_EQ(halv_aq_write_i2c(&Hw(), 0, 0xA0, 0, 0x05, data, nullptr), HALV_ERR_PARAM);
    EXPECT_EQ(Commands(0x06E3), 1u);
    uint16_t value = 0;
    // 32 does not fit the five bits of an MDIO address; it is refused, not cut to 0.
    EXPECT_EQ(halv_aq_read_mdio(&Hw(), 0, 32, 0, 1, &value), HALV_ERR_PARAM);
    EXPECT_EQ(halv_aq_write_mdio(&Hw(), 0, 32, 0, 1, 0), HALV_ERR_PARAM);
    EXPECT_EQ(halv_aq_read_topo_dev_nvm(&Hw(), data, 0, data, 9, nullptr), HALV_ERR_PARAM);
    EXPECT_EQ(halv_aq_sff_eeprom(&Hw(), 0, 0xA0, 0x100, 0, 0, data, 1, false, nullptr), HALV_ERR_PARAM);
}

TEST(HalvPortIndexTest, NthPortAndLogicalPortLookup) {
    halv_hw hw{};
    halv_port_info ports[HALV_MAX_PORTS] = {};
    // Bit 2 is the second port set, so port number 1, counted from 0, has index 2. Number 3 finds
    // no fourth bit, and number 4 is not below the port count.
    hw.ena_lports = 1u << 0 | 1u << 2 | 1u << 20;
    hw.num_ports = 4;
    hw.is_multi_port = 1;
    EXPECT_EQ(halv_get_nth_port_index(&hw, 1), 2);
    EXPECT_EQ(halv_get_nth_port_index(&hw, 3), HALV_INVALID_PORT_INDEX);
    EXPECT_EQ(halv_get_nth_port_index(&hw, 4), HALV_INVALID_PORT_INDEX);
    EXPECT_EQ(halv_lport_to_port_index(&hw, 0), HALV_INVALID_PORT_INDEX);  // no port records
    hw.port_info = ports;
    // Two records share logical port 7, but bit 5 is clear in the enable mask; the lookup has to
    // skip record 5 and return index 2.
    ports[2].lport = 7;
    ports[5].lport = 7;  // not enabled
    EXPECT_EQ(halv_lport_to_port_index(&hw, 7), 2);
    EXPECT_EQ(halv_get_port_info_by_lport(&hw, 7), &ports[2]);
    EXPECT_EQ(halv_get_port_info_by_lport(&hw, 9), nullptr);
    // A single-port function has one port record: index 0 alone is looked at.
    hw.is_multi_port = 0;
    // Record 0 still has logical port 0, so 7 is not found, although record 2 would match.
    EXPECT_EQ(halv_lport_to_port_index(&hw, 7), HALV_INVALID_PORT_INDEX);
    hw.ena_lports |= 1u << 0;
    ports[0].lport = 7;
    EXPECT_EQ(halv_lport_to_port_index(&hw, 7), 0);
}

// ---- further admin commands ----

TEST_F(HalvPortTest, MacRead_SinglePortStoresTheLanAddress) {
    StartPort();
    uint8_t buffer[16] = {};
    ASSERT_EQ(halv_aq_manage_mac_read(&Hw(), buffer, sizeof(buffer), nullptr), HALV_SUCCESS);
    // An entry is 8 bytes long with the address at offset 2. The LAN address is stored both as the
    // current and as the permanent one.
    EXPECT_EQ(std::memcmp(Port.lan_addr, buffer + 2, 6), 0);
    EXPECT_EQ(std::memcmp(Port.perm_addr, buffer + 2, 6), 0);
    // 7 bytes cannot hold one entry. A multi-port function needs room for more entries than the 16
    // bytes hold, and without any port it is not ready; none of these three calls sends the
    // command.
    EXPECT_EQ(halv_aq_manage_mac_read(&Hw(), buffer, 7, nullptr), HALV_ERR_BUF_TOO_SHORT);
    Hw().is_multi_port = 1;
    EXPECT_EQ(halv_aq_manage_mac_read(&Hw(), buffer, sizeof(buffer), nullptr), HALV_ERR_BUF_TOO_SHORT);
    Hw().num_ports = 0;
    EXPECT_EQ(halv_aq_manage_mac_read(&Hw(), buffer, sizeof(buffer), nullptr), HALV_ERR_NOT_READY);
    EXPECT_EQ(Commands(0x0107), 1u);
}

// On a multi-port function each LAN entry goes to the port record of its logical port.
TEST_F(HalvCommonTest, MacRead_MultiPort_EntriesByLogicalPort) {
    DeviceId = 0x1006;  // an integrated multi-port id
    Start(true, "lports=3");
    // Lives on the stack of this test, so the link from the hardware record has to be cut again
    // before the test ends.
    halv_port_info ports[HALV_MAX_PORTS] = {};
    Hw().port_info = ports;
    Hw().is_multi_port = 1;
    Hw().num_ports = 4;
    Hw().ena_lports = 1u << 20 | 1u << 5 | 1u << 3 | 1u << 1;
    // The logical ports run in another order than the record indexes, so storing entry n in record
    // n would fail the comparisons below.
    ports[5].lport = 0;
    ports[3].lport = 2;
    ports[1].lport = 1;
    uint8_t buffer[176] = {};
    ASSERT_EQ(halv_aq_manage_mac_read(&Hw(), buffer, sizeof(buffer), nullptr), HALV_SUCCESS);
    EXPECT_EQ(std::memcmp(ports[5].lan_addr, buffer + 0 * 8 + 2, 6), 0);
    EXPECT_EQ(std::memcmp(ports[1].perm_addr, buffer + 1 * 8 + 2, 6), 0);
    EXPECT_EQ(std::memcmp(ports[3].lan_addr, buffer + 2 * 8 + 2, 6), 0);
    // The model gives each port its own address; were they equal, the checks above could not
    // notice swapped entries.
    EXPECT_NE(std::memcmp(ports[5].lan_addr, ports[1].lan_addr, 6), 0);
    Hw().port_info = nullptr;
}

TEST_F(HalvPortTest, MacRead_CountAboveTheBuffer_Refused) {
    StartPort(true, "fault_0x0107=badcount");
    uint8_t buffer[16] = {};
    EXPECT_EQ(halv_aq_manage_mac_read(&Hw(), buffer, sizeof(buffer), nullptr), HALV_ERR_AQ_ERROR);
    // The count is checked before an entry is copied, so the port record stays zero.
    EXPECT_EQ(Port.lan_addr[0], 0);
}

// The message goes on the admin ring here (MAC type 0 has no sideband queue); the descriptor trace
// shows the length sent.
TEST_F(HalvCommonTest, SidebandMessageLengths) {
    Start(false);
    const struct {
        uint8_t Opcode;
        // Opcode 1 sends 16 bytes and opcode 0 sends 12: the last four bytes of the message are
        // left out.
        const char* Length;
    } cases[] = {{1, "datalen 0x0010"}, {0, "datalen 0x000C"}};
    for (const auto& c : cases) {
        Log.Start(Host->host(), KOP_DEBUG_SHARED_CODE);
        halv_sbq_request request{};
        request.opcode = c.Opcode;
        halv_sbq_rw_reg_locked(&Hw(), &request);
        const std::vector<std::string> lines = Log.Lines(Host->host());
        const bool found = std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
            // Opcode and length have to stand on the same line, since other descriptors may be
            // traced as well.
            return line.find("opcode 0x0C00") != std::string::npos && line.find(c.Length) != std::string::npos;
        });
        EXPECT_TRUE(found) << c.Length;
    }
    EXPECT_EQ(Commands(0x0C00), 2u);
}

TEST_F(HalvCommonTest, InternalData_ReturnedLengthAboveTheBuffer_Refused) {
    const struct {
        const char* Keys;
        int32_t Status;
    } cases[] = {{"", HALV_SUCCESS}, {"fault_0xFF08=badlength", HALV_ERR_AQ_ERROR}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        Start(true, c.Keys);
        uint8_t buffer[64] = {};
        uint16_t length = 0xFFFF;
        EXPECT_EQ(halv_aq_get_internal_data(&Hw(), 1, 0, 0, buffer, sizeof(buffer), &length, nullptr, nullptr, nullptr),
                  c.Status);
        // On a refusal the caller's length keeps its old value, so a length above the buffer
        // cannot reach code that would use it.
        EXPECT_EQ(length, c.Status == HALV_SUCCESS ? sizeof(buffer) : 0xFFFF);
        TearDown();
    }
}

TEST_F(HalvCommonTest, DpllPhaseOffset_SignedAndTruncatedTowardZero) {
    Start(true);
    // The firmware's number is picoseconds in 48 signed bits. -2^47 is the lowest,
    // -140,737,488,355,328, and dividing by 1,000 drops the 328. -999 gives 0, not -1.
    const struct {
        int64_t Picoseconds;
        int64_t Expected;
    } cases[] = {{-1500, -1}, {1500, 1}, {-999, 0}, {-(int64_t{1} << 47), -140737488355}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Picoseconds);
        Model().Adapter().DpllPhaseOffset = c.Picoseconds;
        // 99 is no expected result, so an offset that was not stored is noticed. The other outputs
        // are null, which the call allows.
        int64_t offset = 99;
        EXPECT_EQ(halv_aq_get_cgu_dpll_status(&Hw(), 0, nullptr, nullptr, &offset, nullptr), HALV_SUCCESS);
        EXPECT_EQ(offset, c.Expected);
    }
}

TEST_F(HalvCommonTest, ArgumentChecksSendNothing) {
    Start(true);
    uint32_t value = 0;
    uint8_t data[16] = {};
    EXPECT_EQ(halv_aq_0c90_read(&Hw(), 16, &value), HALV_ERR_OUT_OF_RANGE);
    EXPECT_EQ(halv_aq_0c90_write(&Hw(), 16, 1), HALV_ERR_OUT_OF_RANGE);
    EXPECT_EQ(halv_aq_read_0c6e(&Hw(), 0, 17, data), HALV_ERR_PARAM);
    EXPECT_EQ(halv_aq_write_0c6f(&Hw(), 0, 8, data), HALV_ERR_PARAM);
    EXPECT_EQ(halv_aq_alternate_read(&Hw(), 0, nullptr, 0, nullptr), HALV_ERR_PARAM);
    EXPECT_EQ(halv_aq_alternate_done(&Hw(), 0, nullptr), HALV_ERR_PARAM);
    EXPECT_EQ(halv_aq_get_internal_data(&Hw(), 0, 0, 0, data, 0, nullptr, nullptr, nullptr, nullptr),
              HALV_ERR_PARAM);
    EXPECT_EQ(halv_aq_send_driver_ver(&Hw(), nullptr, nullptr), HALV_ERR_PARAM);
    // The total over all opcodes: the open through the mailbox sends nothing by itself, so 0
    // proves that no check came too late.
    EXPECT_EQ(Model().Adapter().Commands, 0u);
}

}  // namespace

// ---- queue contexts, LAN transmit queues, replay and counters ----

namespace {

constexpr uint32_t kQctxRxRegister = 0x280000;  // register n of queue q: + 4q + 0x2000 n

// A 100G adapter opened through the public API for transmit and receive without the queue start
// (init flag 0x00100000): the shared code is up with its scheduler tree, and the records of this
// area are exercised on its hardware record. VSI handle 0 gets a context with one LAN queue.
class HalvQueueCtxTest : public ::testing::Test {
protected:
    // The order matters: the host must exist before the OS layer starts, and the adapter must be
    // open before its hardware record can be taken. The model pointer is taken from the emulated
    // bus and stays owned by it.
    void SetUp() override {
        Host = std::make_unique<TestHost>("machine pyx_driver=loaded\n" + FunctionLine(0, "", kHalvDeviceId));
        ASSERT_EQ(KopInitializeOsEx(KOP_INIT_OS_QUIET | KOP_INIT_OS_SKIP_VERSION_CHECK), KOP_SUCCESS);
        Model = static_cast<emu::EmuHalvModel*>(Host->host().Component<emu::EmuPciBus>().Find(0, 3, 0, 0)->Model.get());
        KOP_DEVICE_LOCATION location{};
        location.Packed = KopMakePackedLocation(0, 3, 0, 0);
        ASSERT_EQ(KopInitializeAdapter(location, nullptr, &Handle, 0x80100000 | KOP_INIT_EEPROM), KOP_SUCCESS);
        hw = &_KopHalvGetFamilyState(Handle)->Hw;
        ASSERT_NE(hw->port_info, nullptr);
        // Allocated with the shared code's own allocator, because the hardware record keeps the
        // context from here on and this fixture does not free it.
        auto* vsi = static_cast<halv_vsi_ctx*>(halv_malloc(hw, sizeof(halv_vsi_ctx)));
        vsi->vsi_num = 5;
        hw->vsi_ctx[0] = vsi;
        // One queue for traffic class 0 and none for the other seven, matching the class bitmap
        // 0x1. The refusal tests depend on this limit.
        const uint16_t max_lanqs[8] = {1};
        ASSERT_EQ(halv_cfg_vsi_lan(Port(), 0, 0x1, max_lanqs), HALV_SUCCESS);
    }
    void TearDown() override {
        // The framework calls TearDown even when SetUp stopped early, so the handle may still be
        // null. The host is destroyed after this, with the fixture.
        if (Handle != nullptr) {
            EXPECT_EQ(KopReleaseAdapter(Handle), KOP_SUCCESS);
        }
        KopExitOs();
        _KopResetDebugState();
    }
    halv_port_info* Port() { return &hw->port_info[0]; }
    uint32_t Commands(uint16_t opcode) { return Model->Adapter().CommandCounts[opcode]; }
    uint32_t RxRegister(uint32_t queue, uint32_t n) { return Model->Peek(kQctxRxRegister + 4 * queue + 0x2000 * n); }

    // A one-queue add group for queue ID id with a recognisable context.
    static halv_aqc_add_tx_qgrp Group(uint16_t id) {
        // Context byte i holds 0x10 + i, so a shifted or shortened copy shows up at the first and
        // last byte.
        halv_aqc_add_tx_qgrp g{};
        g.num_txqs = 1;
        g.txqs[0].txq_id = id;
        for (uint32_t i = 0; i < HALV_TXQ_CTX_SIZE; ++i) g.txqs[0].txq_ctx[i] = static_cast<uint8_t>(0x10 + i);
        return g;
    }

    std::unique_ptr<TestHost> Host;
    emu::EmuHalvModel* Model = nullptr;
    KOP_ADAPTER_HANDLE Handle = nullptr;
    halv_hw* hw = nullptr;
};

}  // namespace

// The receive context lands in the eight registers as the table packs it, reads back whole, and a
// queue of 2,048 (whose registers would be another queue's) is refused without a register write.
TEST_F(HalvQueueCtxTest, RxContext_PackedIntoRegisters_ReadBack_Queue2048Refused) {
    halv_rlan_ctx ctx{};
    // The base is kept in units of 128 bytes, hence the shift by 7.
    ctx.base = 0x12345678ABull >> 7;
    ctx.qlen = 64;
    ctx.dbuf = 76;
    ctx.dsize = 1;
    ctx.crcstrip = 1;
    ctx.rxmax = 9728;
    ctx.lrxqthresh = 1;
    ASSERT_EQ(halv_write_rxq_ctx(hw, &ctx, 3), HALV_SUCCESS);
    // The writer switches prefetching on in the caller's own structure, so the comparison after
    // reading back includes it.
    EXPECT_EQ(ctx.prefena, 1);
    const uint64_t base = ctx.base;
    EXPECT_EQ(RxRegister(3, 0), 0u);
    EXPECT_EQ(RxRegister(3, 1), static_cast<uint32_t>(base));
    // Bit 89 is bit 25 of register 2, so seven bits of the count fit there and the rest continues
    // in register 3. 64 needs just those seven, which is why 64 >> 7 adds 0 below.
    EXPECT_EQ(RxRegister(3, 2), static_cast<uint32_t>(base >> 32) | 64u << 25);  // base bits 32-56, count at 89
    // Buffer size 76 at bit 102, 32-byte flag at 116, bit 117 at 117.
    EXPECT_EQ(RxRegister(3, 3), 64u >> 7 | 76u << 6 | 1u << 20 | 1u << 21);
    EXPECT_EQ(RxRegister(3, 5), 9728u << 14);                        // maximum frame at bit 174
    EXPECT_EQ(RxRegister(3, 6), 1u << 6 | 1u << 9);                  // bits 198 and 201
    halv_rlan_ctx back{};
    ASSERT_EQ(halv_read_rxq_ctx(hw, &back, 3), HALV_SUCCESS);
    // Comparing the whole structure is possible because both were zeroed before use.
    EXPECT_EQ(std::memcmp(&back, &ctx, sizeof(ctx)), 0);

    // Queue 2,048 times 4 is 0x2000, the distance between two registers of a queue, so its
    // register 0 would be register 1 of queue 0.
    const uint32_t queue0_n1 = RxRegister(0, 1);
    ctx.base = 0x7777;
    EXPECT_EQ(halv_write_rxq_ctx(hw, &ctx, 2048), HALV_ERR_PARAM);
    EXPECT_EQ(RxRegister(0, 1), queue0_n1);
    EXPECT_EQ(halv_read_rxq_ctx(hw, &back, 2048), HALV_ERR_PARAM);
    EXPECT_EQ(halv_read_rxq_ctx(hw, nullptr, 3), HALV_ERR_BAD_PTR);
    ASSERT_EQ(halv_clear_rxq_ctx(hw, 3), HALV_SUCCESS);
    for (uint32_t n = 0; n < 8; ++n) EXPECT_EQ(RxRegister(3, n), 0u);
}

// The transmit table's last field (122 bits in one byte) is skipped both ways: packing logs it,
// unpacking leaves its byte alone instead of shifting by its whole width.
TEST_F(HalvQueueCtxTest, TxContext_WideLastFieldSkippedBothWays) {
    halv_tlan_ctx ctx{};
    ctx.base = 0x1234;
    ctx.port_num = 2;
    ctx.pf_num = 1;
    ctx.vmvf_type = 2;
    ctx.src_vsi = 5;
    ctx.qlen = 128;
    ctx.tso_ena = 1;
    ctx.legacy_int = 1;
    ctx.int_q_state = 0xAB;
    uint8_t image[HALV_TXQ_CTX_SIZE] = {};
    EXPECT_EQ(halv_set_ctx(hw, &ctx, image, halv_tlan_ctx_info), HALV_SUCCESS);
    EXPECT_EQ(image[0], 0x34);
    // Bit 57 is bit 1 of byte 7, and bit 78 in the next check is bit 6 of byte 9.
    EXPECT_EQ(image[7] >> 1 & 7, 2);   // lport at bit 57
    EXPECT_EQ(image[9] >> 6 & 3, 2);   // bits 78-79
    EXPECT_EQ(image[10], 5);           // source VSI at bit 80
    EXPECT_EQ(image[21], 0);           // bits 168-175: nothing of the skipped field
    halv_tlan_ctx back{};
    // A marker in the skipped field: unpacking must leave it as it is.
    back.int_q_state = 0x5A;
    EXPECT_EQ(halv_get_ctx(image, &back, halv_tlan_ctx_info), HALV_SUCCESS);
    EXPECT_EQ(back.int_q_state, 0x5A);
    // The one field that may differ is made equal, so that the rest can be compared as a whole.
    ctx.int_q_state = 0x5A;
    EXPECT_EQ(std::memcmp(&back, &ctx, sizeof(ctx)), 0);
}

// The completion context's 64-byte last field stops the packing with -6; its writer goes on and
// writes the 22 registers with what the image holds. Queue numbers past the tables are refused.
TEST_F(HalvQueueCtxTest, CompletionAndDoorbellContexts) {
    halv_cmpltnq_ctx cq{};
    cq.base = 0x1000;
    cq.q_len = 32;
    cq.cmpltn_cache[0] = 0xFF;
    uint8_t image[88] = {};
    EXPECT_EQ(halv_set_ctx(hw, &cq, image, halv_cmpltnq_ctx_info), HALV_ERR_INVAL_SIZE);
    ASSERT_EQ(halv_write_cmpltnq_ctx(hw, &cq, 7), HALV_SUCCESS);
    EXPECT_EQ(Model->Peek(0xF0800 + 4 * 7), 0x1000u);
    // The registers of one queue lie 0x800 apart, which leaves room for 512 queues of 4 bytes;
    // queue 512 would land on the next register of queue 0.
    EXPECT_EQ(Model->Peek(0xF0800 + 4 * 7 + 0x800 * 2), 32u);
    EXPECT_EQ(Model->Peek(0xF0800 + 4 * 7 + 0x800 * 6), 0u);  // the cache field stays 0
    EXPECT_EQ(halv_write_cmpltnq_ctx(hw, &cq, 512), HALV_ERR_PARAM);
    ASSERT_EQ(halv_clear_cmpltnq_ctx(hw, 7), HALV_SUCCESS);
    EXPECT_EQ(Model->Peek(0xF0800 + 4 * 7), 0u);

    halv_txdrbell_q_ctx db{};
    db.base = 0x55;
    db.ring_len = 0x100;
    db.rd_tail = 0x1FFF;
    ASSERT_EQ(halv_write_txdrbell_q_ctx(hw, &db, 9), HALV_SUCCESS);
    EXPECT_EQ(Model->Peek(0x2D0000 + 4 * 9), 0x55u);
    EXPECT_EQ(Model->Peek(0x2D0000 + 4 * 9 + 0x400 * 2), 0x100u);
    // The tail goes to the upper half of register 4, which is bit 144 of the context. These
    // registers lie 0x400 apart, so 256 is the first queue refused.
    EXPECT_EQ(Model->Peek(0x2D0000 + 4 * 9 + 0x400 * 4), 0x1FFFu << 16);
    EXPECT_EQ(halv_write_txdrbell_q_ctx(hw, &db, 256), HALV_ERR_PARAM);
    ASSERT_EQ(halv_clear_txdrbell_q_ctx(hw, 9), HALV_SUCCESS);
    EXPECT_EQ(Model->Peek(0x2D0000 + 4 * 9 + 0x400 * 4), 0u);
}

// One queue enabled through the scheduler: the firmware adds a leaf under the VSI's queue group
// with the packed context as sent, the LAN queue context records its handle and TEID and the
// mirror tree gains the leaf. Disabling it sends an 8-byte group and takes the leaf away again.
TEST_F(HalvQueueCtxTest, EnableAndDisableOneQueue) {
    halv_aqc_add_tx_qgrp g = Group(4);
    ASSERT_EQ(halv_ena_vsi_txq(Port(), 0, 0, 0, 1, &g, sizeof(g), nullptr), HALV_SUCCESS);
    const auto& queues = Model->Data.TxQueues;
    ASSERT_EQ(queues.count(4), 1u);
    // Refers into the model's map and dies with the queue, so the TEID is copied before the
    // disable call and the copy is used afterwards.
    const emu::EmuHalvTxQueue& q = queues.at(4);
    // The answer is written into the caller's group, which is how the new TEID gets back.
    EXPECT_EQ(g.txqs[0].q_teid, q.Teid);
    EXPECT_EQ(q.Context[0], 0x10);
    EXPECT_EQ(q.Context[21], 0x10 + 21);
    const emu::EmuHalvSchedElement* leaf = Model->Adapter().Sched.Find(q.Teid);
    ASSERT_NE(leaf, nullptr);
    EXPECT_EQ(leaf->Type(), 5);
    EXPECT_EQ(leaf->Valid(), 7);
    EXPECT_EQ(leaf->Field(14), 4);  // CIR weight
    EXPECT_EQ(leaf->Field(18), 4);  // EIR weight
    halv_q_ctx* q_ctx = halv_get_lan_q_ctx(hw, 0, 0, 0);
    ASSERT_NE(q_ctx, nullptr);
    EXPECT_EQ(q_ctx->q_handle, 0);
    EXPECT_EQ(q_ctx->q_teid, q.Teid);
    // The shared code keeps its own copy of the firmware's scheduler tree; both have to name the
    // same parent.
    halv_sched_node* node = halv_sched_find_node_by_teid(Port()->root, q.Teid);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->info.parent_teid, q.Parent);

    const uint16_t handle = 0, id = 4;
    const uint32_t teid = q.Teid;
    ASSERT_EQ(halv_dis_vsi_txq(Port(), 0, 0, 1, &handle, &id, &teid, HALV_NO_RESET, 0, nullptr), HALV_SUCCESS);
    ASSERT_EQ(Model->Data.TxDisables.size(), 1u);
    const emu::EmuHalvTxDisable& d = Model->Data.TxDisables[0];
    EXPECT_EQ(d.Length, 8u);
    EXPECT_EQ(d.Flags, 8);
    EXPECT_EQ(d.Groups, 1);
    // The word is the same in the other disable tests, with the VF number added to it for a VM
    // reset.
    EXPECT_EQ(d.Word, 0x1400);
    EXPECT_EQ(d.QueueIds, std::vector<uint16_t>{4});
    EXPECT_TRUE(Model->Data.TxQueues.empty());
    EXPECT_EQ(Model->Adapter().Sched.Find(teid), nullptr);
    EXPECT_EQ(halv_sched_find_node_by_teid(Port()->root, teid), nullptr);
    // The queue context itself stays; only its handle is marked invalid, so the slot can be used
    // again.
    EXPECT_EQ(q_ctx->q_handle, HALV_INVAL_Q_HANDLE);
    // Nothing left to disable.
    EXPECT_EQ(halv_dis_vsi_txq(Port(), 0, 0, 1, &handle, &id, &teid, HALV_NO_RESET, 0, nullptr),
              HALV_ERR_DOES_NOT_EXIST);
    EXPECT_EQ(Commands(0x0C31), 1u);
}

// Requests refused before anything is sent.
TEST_F(HalvQueueCtxTest, EnableRefusals_NothingSent) {
    halv_aqc_add_tx_qgrp g = Group(1);
    // Two queues in a group and, below, two groups: the call enables one queue at a time.
    g.num_txqs = 2;
    EXPECT_EQ(halv_ena_vsi_txq(Port(), 0, 0, 0, 1, &g, sizeof(g), nullptr), HALV_ERR_MAX_LIMIT);
    g.num_txqs = 1;
    EXPECT_EQ(halv_ena_vsi_txq(Port(), 0, 0, 0, 2, &g, sizeof(g), nullptr), HALV_ERR_MAX_LIMIT);
    EXPECT_EQ(halv_ena_vsi_txq(Port(), 9, 0, 0, 1, &g, sizeof(g), nullptr), HALV_ERR_PARAM);  // no VSI
    EXPECT_EQ(halv_ena_vsi_txq(Port(), 0, 0, 1, 1, &g, sizeof(g), nullptr), HALV_ERR_PARAM);  // no such handle
    // A port record that was not brought up: it has the hardware pointer but no scheduler tree.
    halv_port_info unready{};
    unready.hw = hw;
    EXPECT_EQ(halv_ena_vsi_txq(&unready, 0, 0, 0, 1, &g, sizeof(g), nullptr), HALV_ERR_CFG);
    EXPECT_EQ(halv_dis_vsi_txq(&unready, 0, 0, 0, nullptr, nullptr, nullptr, HALV_NO_RESET, 0, nullptr),
              HALV_ERR_CFG);
    // No queues and no reset source leave nothing to do. With a VM reset the same empty list is
    // accepted, as the reset test further down shows.
    EXPECT_EQ(halv_dis_vsi_txq(Port(), 0, 0, 0, nullptr, nullptr, nullptr, HALV_NO_RESET, 0, nullptr), HALV_ERR_CFG);
    // The group list must fill the buffer exactly.
    EXPECT_EQ(halv_aq_add_lan_txq(hw, 1, &g, sizeof(g) - 1, nullptr), HALV_ERR_PARAM);
    EXPECT_EQ(halv_aq_add_lan_txq(hw, 1, &g, sizeof(g) + 8, nullptr), HALV_ERR_PARAM);
    EXPECT_EQ(halv_aq_add_lan_txq(hw, 128, &g, sizeof(g), nullptr), HALV_ERR_PARAM);
    EXPECT_EQ(halv_aq_add_lan_txq(hw, 1, nullptr, 0, nullptr), HALV_ERR_PARAM);
    EXPECT_EQ(Commands(0x0C30), 0u);
    EXPECT_EQ(Commands(0x0C31), 0u);
}

// A queue the firmware already holds answers return code 13; the shared code reports the failure
// (-100) and leaves the queue context free.
TEST_F(HalvQueueCtxTest, Enable_FirmwareRefusal_ContextStaysFree) {
    Model->Adapter().Faults[0x0C30] = emu::EmuCommandFault{.ReturnCode = 13};
    halv_aqc_add_tx_qgrp g = Group(2);
    EXPECT_EQ(halv_ena_vsi_txq(Port(), 0, 0, 0, 1, &g, sizeof(g), nullptr), HALV_ERR_AQ_ERROR);
    // The shared code returns its general -100; the firmware's own code is found in the queue's
    // record.
    EXPECT_EQ(hw->cq[HALV_CQ_ADMIN].last_fw_status, 13u);
    EXPECT_EQ(halv_get_lan_q_ctx(hw, 0, 0, 0)->q_teid, 0u);
}

// Disable groups: one queue 8 bytes, two queues 12 (two filler bytes); the VM reset without a list
// carries 9 and the VF number; neither a list nor a reset source is refused.
TEST_F(HalvQueueCtxTest, DisableGroupSizesAndVmReset) {
    // The parent TEID in bytes 0 to 3 is left 0, byte 4 is the queue count, and the queue IDs 7
    // and 8 start at bytes 6 and 8. Bytes 10 and 11 are the filler, so a length of 10 is refused.
    uint8_t two[12] = {};
    two[4] = 2;
    two[6] = 7;
    two[8] = 8;
    EXPECT_EQ(halv_aq_dis_lan_txq(hw, 1, reinterpret_cast<halv_aqc_dis_txq_item*>(two), 10, HALV_NO_RESET, 0, nullptr),
              HALV_ERR_PARAM);
    ASSERT_EQ(halv_aq_dis_lan_txq(hw, 1, reinterpret_cast<halv_aqc_dis_txq_item*>(two), 12, HALV_NO_RESET, 0, nullptr),
              HALV_SUCCESS);
    ASSERT_EQ(halv_aq_dis_lan_txq(hw, 0, nullptr, 0, HALV_VM_RESET, 0x405, nullptr), HALV_SUCCESS);
    EXPECT_EQ(halv_aq_dis_lan_txq(hw, 0, nullptr, 0, HALV_NO_RESET, 0, nullptr), HALV_ERR_PARAM);
    // A reference to the model's list, so the last check of this test sees the entry added after
    // this point.
    const auto& d = Model->Data.TxDisables;
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(d[0].Length, 12u);
    EXPECT_EQ(d[0].QueueIds, (std::vector<uint16_t>{7, 8}));
    EXPECT_EQ(d[1].Length, 0u);
    EXPECT_EQ(d[1].Flags, 9);
    EXPECT_EQ(d[1].Word, 0x1400 | 0x005);
    // Through the VSI call with no queues: the reset source alone.
    ASSERT_EQ(halv_dis_vsi_txq(Port(), 0, 0, 0, nullptr, nullptr, nullptr, HALV_VM_RESET, 3, nullptr), HALV_SUCCESS);
    EXPECT_EQ(d.back().Word, 0x1400 | 3);
}

TEST_F(HalvQueueCtxTest, MoveReconfigure_ChecksAndAnswer) {
    uint8_t buf[16] = {};
    uint32_t blocked = 0;
    uint8_t moved = 0;
    // 50 is the longest timeout accepted, as the successful call below shows, and 51 is refused.
    // The second call asks for neither a move nor a change, and the third asks for a change
    // without a place for the blocked classes.
    EXPECT_EQ(halv_aq_move_recfg_lan_txq(hw, 1, true, false, false, false, 51, nullptr, buf, 16, &moved, nullptr),
              HALV_ERR_PARAM);
    EXPECT_EQ(halv_aq_move_recfg_lan_txq(hw, 1, false, false, false, false, 1, nullptr, buf, 16, &moved, nullptr),
              HALV_ERR_PARAM);
    EXPECT_EQ(halv_aq_move_recfg_lan_txq(hw, 1, false, true, false, false, 1, nullptr, buf, 16, &moved, nullptr),
              HALV_ERR_PARAM);
    EXPECT_EQ(Model->Data.TxMoves, 0u);
    ASSERT_EQ(halv_aq_move_recfg_lan_txq(hw, 3, true, false, false, false, 50, nullptr, buf, 16, &moved, nullptr),
              HALV_SUCCESS);
    // On success the number of queues handled comes back through the pointer.
    EXPECT_EQ(moved, 3);
    Model->Adapter().Faults[0x0C32] = emu::EmuCommandFault{.ReturnCode = 8};
    EXPECT_EQ(halv_aq_move_recfg_lan_txq(hw, 3, false, true, false, false, 1, &blocked, buf, 16, &moved, nullptr),
              HALV_ERR_AQ_ERROR);
}

// Counters grow by what the register counted, across the register's wrap.
TEST_F(HalvQueueCtxTest, Counters_WrapAndVsiDrops) {
    constexpr uint32_t kReg = 0x380000;
    uint64_t prev = 0, total = 0;
    Model->Poke(kReg, 0xFFFFFFF0);
    Model->Poke(kReg + 4, 0xFF);
    // The call with false takes the first reading as the starting point and adds nothing to the
    // total.
    EXPECT_EQ(halv_stat_update40(hw, kReg, false, &prev, &total), 0xFFFFFFFFF0ull);
    EXPECT_EQ(total, 0u);
    Model->Poke(kReg, 0x10);
    Model->Poke(kReg + 4, 0xAB00);  // bits above 40 are not the counter's
    // From 0xFFFFFFFFF0 it is 0x10 to the wrap at 2^40 and another 0x10 to the new value, so the
    // total grows by 0x20.
    EXPECT_EQ(halv_stat_update40(hw, kReg, true, &prev, &total), 0x10ull);
    EXPECT_EQ(total, 0x20u);

    // From 0xFFFFFFFE to 1 the 32-bit register counted 3, and 5 + 3 is 8.
    prev = 0xFFFFFFFE;
    total = 5;
    Model->Poke(kReg, 1);
    halv_stat_update32(hw, kReg, true, &prev, &total);
    EXPECT_EQ(total, 8u);
    EXPECT_EQ(prev, 1u);

    const uint32_t drops = 0x295804 + 4 * 5;  // VSI handle 0 is hardware VSI 5
    uint64_t errors = 1, no_desc = 2;
    // Two 16-bit counters share the register: the lower half, 4, goes to the errors and the upper
    // half, 3, to the drops for want of a descriptor.
    Model->Poke(drops, 0x00030004);
    // The first call clears the register and throws its value away, since it may hold counts from
    // before; that is why the register is filled again before the second call.
    halv_stat_update_vsi_drops(hw, 0, false, &errors, &no_desc);
    EXPECT_EQ(Model->Peek(drops), 0u);
    EXPECT_EQ(errors, 1u);
    Model->Poke(drops, 0x00030004);
    halv_stat_update_vsi_drops(hw, 0, true, &errors, &no_desc);
    EXPECT_EQ(errors, 5u);
    EXPECT_EQ(no_desc, 5u);
    EXPECT_EQ(Model->Peek(drops), 0u);
}

// Replaying the main VSI moves its filter rules onto the replay lists and adds them again; the
// post step drops the replay lists. An unknown VSI is refused.
TEST_F(HalvQueueCtxTest, ReplayVsi_FilterRulesAddedAgain) {
    halv_list_entry list;
    halv_list_init_head(&list);
    // The entry is on the stack and linked into the list, so both have to live until the filter is
    // removed with the same list at the end.
    halv_fltr_list_entry entry{};
    entry.fltr_info = HalvMacFilter(0, 0x02);
    halv_list_add_tail(&entry.list_entry, &list);
    ASSERT_EQ(halv_add_mac(hw, &list), HALV_SUCCESS);
    // Taken after the first add, so that a higher count later proves that the replay sent the rule
    // again.
    const uint32_t adds = Commands(0x02A0);
    EXPECT_EQ(halv_replay_vsi(hw, 9, 0), HALV_ERR_PARAM);
    ASSERT_EQ(halv_replay_vsi(hw, 0, Port()->lport), HALV_SUCCESS);
    EXPECT_GT(Commands(0x02A0), adds);
    halv_replay_post(hw);
    // The rule is kept once, and can be removed.
    ASSERT_EQ(halv_remove_mac(hw, &list), HALV_SUCCESS);
}

}  // namespace halvcommon_test
