// The 100G shared code's switch configuration, VSIs, switch resources, recipes and rule elements
// against the emulated 100G adapter ("model=halv"): the adapter is opened in tools mode and brought
// up (port and switch records), then the switch functions run against the firmware model, whose
// switch state (EmuHalvAdapter::Switch) the tests read back.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../adapters/module7/halv_common.h"
#include "../adapters/module7/halv_i.h"
#include "../adapters/module7/halv_osdep.h"
#include "../adapters/module7/halv_switch.h"
#include "devices/halv/halvmodel.h"
#include "kop.h"
#include "support/halvadapter.h"
#include "support/loglines.h"

namespace halvswitch_test {

namespace {

// One millisecond on the clock that Now() reads, which counts in nanoseconds: the lock test
// compares Now() differences with 900 * kMs and sets an expiry 2000 * kMs ahead.
constexpr uint64_t kMs = 1'000'000;

// Builds the configuration line of one emulated function. The device ID is streamed in hex behind
// a literal "0x", so 0x1007 gives "device=0x1007". `keys` is appended as it stands, which is how a
// test passes "lports=4" or a "fault_..." entry. The newline ends the entry. Calling str()
// directly on the streamed temporary relies on << returning the string stream's own type for an
// rvalue stream.
std::string SwitchFunctionLine(uint16_t device_id, const std::string& keys) {
    return "function 0:3:0.0 vendor=0x7A4E device=0x" + (std::stringstream{} << std::hex << device_id).str() +
           " subvendor=0x7A4E subdevice=0x0001 revision=1 model=halv bar0=mem64p:0xF0000000:0x2000000 "
           "caps=pm,msi,msix,pcie driver=halv unit=0 " +
           keys + "\n";
}

// Handed to OpenHalv as its FillSlots callback. It sets just the three admin-queue slots, so
// commands sent through the handle reach the module's own queue functions.
void SwitchFillSlots(KOP_ADAPTER_HANDLE handle) {
    handle->Functions.InitializeAdminQ = _KopHalvInitializeAdminQ;
    handle->Functions.ShutdownAdminQ = _KopHalvShutdownAdminQ;
    handle->Functions.SendAdminQCmd = _KopHalvSendAdminQCmd;
}

// Switch elements as the firmware lists them.
emu::EmuHalvSwitchElement Phys(uint16_t n, uint16_t swid = 0, uint16_t function = 0) {
    // An element is three words: kind and number, switch ID, function. The kind sits in the top
    // two bits of the first word and is 0 for a physical port, so the number goes in unchanged. In
    // the function word bit 15 marks a VF: 0x8005 is read back as pf_vf_num 5 with port flag bit 0
    // set.
    return {n, swid, function};
}
// Kind 1 in bits 14-15, so Virt(7) is 0x4007. Here and in the two builders below, n must stay
// under 0x4000 or it would alter the kind.
emu::EmuHalvSwitchElement Virt(uint16_t n, uint16_t swid = 0) { return {static_cast<uint16_t>(1u << 14 | n), swid, 0}; }
// Kind 2: Vsi(5) is 0x8005. Switch ID and function stay 0.
emu::EmuHalvSwitchElement Vsi(uint16_t n) { return {static_cast<uint16_t>(2u << 14 | n), 0, 0}; }
// Kind 3: Srv(4) is 0xC004. A service port with its own switch ID or function has to be written
// out by hand, as the dump test does.
emu::EmuHalvSwitchElement Srv(uint16_t n) { return {static_cast<uint16_t>(3u << 14 | n), 0, 0}; }

// Fixture for the switch tests. A test calls Start itself, since device ID and fault keys differ
// from case to case, then plants a configuration through Fw(), runs a shared-code function on Hw()
// and compares its status, the command counts, the model's state and the captured log. Each Start
// closes the adapter before it and opens another, so loops can call it once per case.
class HalvSwitchTest : public HalvAdapterTest {
protected:
    // Opens the adapter in tools mode over the mailbox and brings the shared code up; the default
    // VSI number is left unset, as the full bring-up has it before the configuration is read.
    void Start(uint16_t device_id = kHalvDeviceId, const std::string& keys = "") {
        // Lets a test call Start repeatedly: whatever an earlier case brought up is shut down
        // before the adapter is opened again.
        Stop();
        // A fatal assertion inside OpenHalv ends OpenHalv alone. The wrapper makes Start return as
        // well, before Hw() is used on an adapter that did not open.
        ASSERT_NO_FATAL_FAILURE(OpenHalv({.Functions = SwitchFunctionLine(device_id, keys),
                                          .Csr = true,
                                          .FillSlots = SwitchFillSlots,
                                          .DeviceId = device_id}));
        // Has to be set between opening and halv_init_hw, because the bring-up is what reads it.
        Hw().skip_reset = 1;
        ASSERT_EQ(halv_init_hw(&Hw()), HALV_SUCCESS);
        // Set after halv_init_hw has succeeded, so that Stop does not tear down hardware whose
        // bring-up failed.
        Up = true;
        // Precondition for the configuration tests: they tell a VSI number that was read from one
        // that was not by whether this unset value is still there.
        ASSERT_EQ(Hw().fw_vsi_num, HALV_DFLT_VSI_INVAL);
        // The capture begins after the bring-up, so its log lines do not mix with those a test
        // looks for.
        Log.Start(Host->host(), KOP_DEBUG_SHARED_CODE);
    }
    // The shared code is shut down before the adapter under it is closed, as halv_deinit_hw still
    // works on Hw(). Clearing Up makes the Stop in TearDown skip the deinit when a test has
    // already stopped.
    void Stop() {
        if (Up) halv_deinit_hw(&Hw());
        Up = false;
        CloseHalv();
    }
    void TearDown() override { Stop(); }

    // A reference to the model's live state: tests plant configurations and limits through it
    // before a command and read the results from it afterwards.
    emu::EmuHalvSwitchState& Fw() { return Adapter().Switch; }
    // The lines logged since the last look (reading the log ends the capture: it starts again).
    std::vector<std::string> Lines() {
        std::vector<std::string> lines = Log.Lines(Host->host());
        // Restarting at once means the next call sees just the lines logged after this one.
        Log.Start(Host->host(), KOP_DEBUG_SHARED_CODE);
        return lines;
    }
    // Matches a whole line, not a part of one. It goes through Lines() and so uses up the capture:
    // a second LogHas for a line of the same action would not find it. Tests that need several
    // lines from one action call Lines() once and search the result.
    bool LogHas(const std::string& text) {
        const std::vector<std::string> lines = Lines();
        return std::find(lines.begin(), lines.end(), text) != lines.end();
    }
    // A VSI context with a recognisable information record.
    static halv_vsi_ctx Context(uint8_t fill, bool from_pool, uint16_t number = 0) {
        // Every byte of the information record gets `fill`, so a single byte read back later tells
        // which context it came from. `number` matters when from_pool is false; with from_pool the
        // firmware picks the number.
        halv_vsi_ctx ctx{};
        std::memset(ctx.info, fill, sizeof(ctx.info));
        ctx.alloc_from_pool = from_pool ? 1 : 0;
        ctx.vsi_num = number;
        // Two different bytes, so an exchanged byte order would show when the model's Flags are
        // compared with 0x0A0B.
        ctx.flags = 0x0A0B;
        return ctx;
    }
    // One resource of a type through the allocate command, as the switch code asks for it.
    uint16_t AllocResource(uint16_t type) {
        // Three little-endian words: resource type, number of resources (1), and a zeroed word in
        // which the answer puts the allocated number.
        uint8_t buf[6] = {static_cast<uint8_t>(type), static_cast<uint8_t>(type >> 8), 1, 0, 0, 0};
        // One entry, with opcode 0x0208 for allocation. EXPECT rather than ASSERT, because a fatal
        // assertion cannot be used in a function that returns a value.
        EXPECT_EQ(halv_aq_alloc_free_res(&Hw(), 1, buf, sizeof(buf), 0x0208, nullptr), HALV_SUCCESS);
        return static_cast<uint16_t>(buf[4] | buf[5] << 8);
    }

    // True between a successful halv_init_hw and the next Stop; decides whether Stop has to call
    // halv_deinit_hw.
    bool Up = false;
    DebugLogCapture Log;
};

// ---- switch configuration ----

TEST_F(HalvSwitchTest, InitialSwCfg_DefaultSinglePort_FillsPortAndDefaultVsiOverPages) {
    // Page size 0 leaves the model's own paging, where one 0x0200 command brings the whole default
    // configuration. With one element a page, the port and the VSI need two commands, and the
    // result must be the same.
    for (const uint32_t page : {0u, 1u}) {
        SCOPED_TRACE(page);
        Start();
        Fw().PageElements = page;
        // Counted from here, so that the comparison covers the commands of this one call.
        const uint32_t before = Commands(0x0200);
        ASSERT_EQ(halv_get_initial_sw_cfg(&Hw()), HALV_SUCCESS);
        EXPECT_EQ(Commands(0x0200) - before, page == 1 ? 2u : 1u);
        const halv_port_info& port = Hw().port_info[0];
        EXPECT_EQ(port.lport, 0);
        EXPECT_EQ(port.phys_port, 0);
        EXPECT_EQ(port.port_flags, 0x02);
        EXPECT_EQ(Hw().fw_vsi_num, 0);
        // Taking the first VSI number over the unset value is no change and must not be logged as
        // one. The two-VSI test shows the case that is logged.
        EXPECT_FALSE(LogHas("fw_vsi_num 255 -> 0"));
    }
}

// The firmware's own configuration of a multi-port function: a physical port per logical port
// (each with its own switch on per-port-switch devices), then the function's VSI.
TEST_F(HalvSwitchTest, InitialSwCfg_DefaultMultiPort_OnePhysicalPortPerLogicalPort) {
    // Both devices get three logical ports. On 0x1006 the ports share switch ID 0; on 0x1007 port
    // i has switch ID i.
    for (const uint16_t device : {uint16_t{0x1006}, uint16_t{0x1007}}) {
        SCOPED_TRACE(device);
        Start(device, "lports=3");
        ASSERT_EQ(halv_get_initial_sw_cfg(&Hw()), HALV_SUCCESS);
        const bool per_port = device == 0x1007;
        for (uint8_t i = 0; i < 3; ++i) {
            const halv_port_info& port = Hw().port_info[i];
            EXPECT_EQ(port.lport, i);
            EXPECT_EQ(port.phys_port, i);
            EXPECT_EQ(port.sw_id, per_port ? i : 0);
            EXPECT_EQ(port.port_flags, 0x02);
        }
        EXPECT_EQ(Hw().port_info[20].lport, 0);  // the extra record gets no element
        EXPECT_EQ(Hw().fw_vsi_num, 0);
        // Bits 0-2 stand for the three logical ports and bit 20 for the extra record.
        EXPECT_EQ(Hw().ena_lports, 0x7u | 1u << 20);
    }
}

TEST_F(HalvSwitchTest, InitialSwCfg_TwoVsiElements_SecondWinsAndChangeLogged) {
    Start();
    // The port's function word 0x8005 carries the VF bit and number 5, which the flags and
    // pf_vf_num checks at the end pick apart.
    Fw().Config[0] = {Phys(0, 3, 0x8005), Vsi(5), Vsi(9)};
    Fw().PageElements = 2;  // the second VSI comes on the second page
    ASSERT_EQ(halv_get_initial_sw_cfg(&Hw()), HALV_SUCCESS);
    EXPECT_EQ(Hw().fw_vsi_num, 9);
    // Taken once and counted twice: first that the line "5 -> 9" is there, then that it is the
    // sole line starting with "fw_vsi_num". Storing the first number, 5, must therefore log
    // nothing.
    const std::vector<std::string> lines = Lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "fw_vsi_num 5 -> 9"), 1);
    // rfind with position 0 can match at the start of the line alone, so it acts as a prefix test.
    const auto changes = [](const std::string& l) { return l.rfind("fw_vsi_num", 0) == 0; };
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), changes), 1);
    const halv_port_info& port = Hw().port_info[0];
    EXPECT_EQ(port.sw_id, 3);
    EXPECT_EQ(port.pf_vf_num, 5);
    EXPECT_EQ(port.port_flags, 0x03);  // physical, a VF
}

// Without a VSI element, or when a page fails, the configuration is wrong: -12 after the log line.
TEST_F(HalvSwitchTest, InitialSwCfg_NoDefaultVsi_FailsWith12) {
    // Sends is the number of 0x0200 commands expected with one element a page. "14@1" lets the
    // first command through and fails the second, giving 2. Plain "14" fails the first, giving 1.
    // With no fault, the single port element is the last page, giving 1.
    const struct {
        const char* Keys;
        std::vector<emu::EmuHalvSwitchElement> Config;
        uint32_t Sends;
    } cases[] = {
        {"", {Phys(0)}, 1},
        {"fault_0x0200=14@1", {Phys(0), Vsi(4)}, 2},  // the second page fails before the VSI
        {"fault_0x0200=14", {Phys(0), Vsi(4)}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        Start(kHalvDeviceId, c.Keys);
        Fw().Config[0] = c.Config;
        Fw().PageElements = 1;
        EXPECT_EQ(halv_get_initial_sw_cfg(&Hw()), HALV_ERR_CFG);
        // No earlier count is subtracted: the adapter was opened for this case, and the bring-up
        // has sent no 0x0200 itself.
        EXPECT_EQ(Commands(0x0200), c.Sends);
        EXPECT_TRUE(LogHas("physical port and/or default VSI not found"));
        // A failed reading leaves the default VSI number unset, even where a port element had
        // already been taken in.
        EXPECT_EQ(Hw().fw_vsi_num, HALV_DFLT_VSI_INVAL);
    }
}

// A function with a single port expects one port element, whatever its kind: the virtual port is
// the second one and ends the reading before the VSI is reached.
TEST_F(HalvSwitchTest, InitialSwCfg_SinglePort_SecondPortElementRefused) {
    Start();
    Fw().Config[0] = {Phys(0), Virt(1), Vsi(3)};
    EXPECT_EQ(halv_get_initial_sw_cfg(&Hw()), HALV_ERR_CFG);
    EXPECT_TRUE(LogHas("more ports than expected"));
    // What was taken before the refusal is not rolled back.
    EXPECT_EQ(Hw().port_info[0].phys_port, 0);  // the first element's
}

// On a multi-port function every service-port element raises the number of port elements
// expected by one (and is one of them), and takes the next valid port record.
TEST_F(HalvSwitchTest, InitialSwCfg_MultiPort_ServicePortRaisesExpectedPorts) {
    // Four logical ports and the extra record: five port elements are expected.
    const std::vector<emu::EmuHalvSwitchElement> five = {Phys(0), Phys(1), Phys(2), Phys(3), Virt(7)};
    {
        // Six port elements where five are expected. The first four fill records 0-3, the virtual
        // port takes the next valid record, 20, and Phys(8) is refused. The records filled before
        // it keep their values.
        Start(0x1006, "lports=4");
        std::vector<emu::EmuHalvSwitchElement> config = five;
        config.push_back(Phys(8));
        config.push_back(Vsi(2));
        Fw().Config[0] = config;
        EXPECT_EQ(halv_get_initial_sw_cfg(&Hw()), HALV_ERR_CFG);
        EXPECT_TRUE(LogHas("more ports than expected"));
        const halv_hw& hw = Hw();
        EXPECT_EQ(hw.port_info[3].lport, 3);
        EXPECT_EQ(hw.port_info[3].phys_port, 3);
        EXPECT_EQ(hw.port_info[3].port_flags, 0x02);
        EXPECT_EQ(hw.port_info[20].lport, 7);
        // A port that is not physical has no physical port number; 0xFF stands in its place, and
        // flag bit 1 stays clear.
        EXPECT_EQ(hw.port_info[20].phys_port, 0xFF);
        EXPECT_EQ(hw.port_info[20].port_flags, 0x00);
    }
    // The service port makes it six expected elements: itself and the five. Without one_more the
    // count fits exactly; with Phys(8) there are seven and the reading fails.
    for (const bool one_more : {false, true}) {
        SCOPED_TRACE(one_more);
        Start(0x1006, "lports=4");
        std::vector<emu::EmuHalvSwitchElement> config = {Srv(4)};
        config.insert(config.end(), five.begin(), five.end());
        if (one_more) config.push_back(Phys(8));
        config.push_back(Vsi(2));
        Fw().Config[0] = config;
        if (one_more) {
            EXPECT_EQ(halv_get_initial_sw_cfg(&Hw()), HALV_ERR_CFG);
            EXPECT_TRUE(LogHas("more ports than expected"));
            // The record checks below describe the accepted configuration, so the refused case
            // stops here.
            continue;
        }
        ASSERT_EQ(halv_get_initial_sw_cfg(&Hw()), HALV_SUCCESS);
        const halv_hw& hw = Hw();
        EXPECT_EQ(hw.fw_vsi_num, 2);
        // The service port's number 4 adds bit 4 to the four logical ports' bits 0-3, giving 0x1F,
        // next to bit 20 of the extra record. Records 0-4 and 20 are then valid, and they are
        // filled in element order: Srv(4) in 0, Phys(0) to Phys(3) in 1-4, Virt(7) in 20.
        EXPECT_EQ(hw.ena_lports, 0x1Fu | 1u << 20);
        EXPECT_EQ(hw.num_ports, 6);
        EXPECT_EQ(hw.port_info[0].lport, 4);  // the service port took the first record
        EXPECT_EQ(hw.port_info[0].port_flags, 0x06);
        EXPECT_EQ(hw.port_info[0].phys_port, 0xFF);
        EXPECT_EQ(hw.port_info[4].lport, 3);  // the ports moved up by one record
        EXPECT_EQ(hw.port_info[4].phys_port, 3);
        EXPECT_EQ(hw.port_info[20].lport, 7);
    }
}

// Port flags by element kind, with and without per-port switch records.
TEST_F(HalvSwitchTest, InitPortInfo_FlagsByKind) {
    Start();
    // Expected flags when the record starts at 0xFE and the element belongs to a VF, which sets
    // bit 0. A physical port sets bit 1, and with per-port switches clears bits 2 and 3 (0xF3). A
    // virtual port clears bit 1, and with per-port switches bit 2 too (0xF9). A service port
    // clears bit 3 either way (0xF7). PhysPort is the element's number for a physical port and
    // 0xFF for the others.
    const struct {
        uint8_t Kind;
        bool PerPort;
        uint8_t Flags, PhysPort;
    } cases[] = {
        {HALV_SW_ELEM_PHYS_PORT, false, 0xFF, 9},  {HALV_SW_ELEM_PHYS_PORT, true, 0xF3 & ~0x0C, 9},
        {HALV_SW_ELEM_VIRT_PORT, false, 0xFD, 0xFF}, {HALV_SW_ELEM_VIRT_PORT, true, 0xF9, 0xFF},
        {HALV_SW_ELEM_SRV_PORT, false, 0xF7, 0xFF},  {HALV_SW_ELEM_SRV_PORT, true, 0xF7, 0xFF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << int{c.Kind} << " " << c.PerPort);
        // Switched directly in the hardware structure, so that one opened adapter serves both
        // halves of the table.
        Hw().per_port_switch = c.PerPort ? 1 : 0;
        halv_port_info port{};
        // Nearly all ones, so that a bit the function clears becomes visible, while bit 0 starts
        // clear to show that the VF argument sets it.
        port.port_flags = 0xFE;
        halv_init_port_info(&Hw(), &port, 9, c.Kind, 4, 6, true);
        EXPECT_EQ(port.port_flags, c.Flags);
        EXPECT_EQ(port.phys_port, c.PhysPort);
        EXPECT_EQ(port.lport, 9);
        EXPECT_EQ(port.sw_id, 4);
        EXPECT_EQ(port.pf_vf_num, 6);
    }
    // A VSI is not a port: the call must leave the record as it was, flags 0x40 and number 0, and
    // just log the wrong kind.
    Hw().per_port_switch = 0;
    halv_port_info port{};
    port.port_flags = 0x40;
    halv_init_port_info(&Hw(), &port, 9, HALV_SW_ELEM_VSI, 4, 6, true);
    EXPECT_EQ(port.port_flags, 0x40);
    EXPECT_EQ(port.lport, 0);
    EXPECT_TRUE(LogHas("incorrect VSI/port type received"));
}

// A service port whose number has no port record (or no bit in the port bitmap) is a wrong
// configuration, not a write past the records.
TEST_F(HalvSwitchTest, InitialSwCfg_ServicePortWithoutRecord_FailsWith12) {
    // On this single-port function number 3 fits the bitmap but has no port record; 21, 40 and
    // 1023 lie above bit 20, the extra record's.
    for (const uint16_t number : {uint16_t{3}, uint16_t{21}, uint16_t{40}, uint16_t{1023}}) {
        SCOPED_TRACE(number);
        Start();
        Fw().Config[0] = {Srv(number), Vsi(1)};
        EXPECT_EQ(halv_get_initial_sw_cfg(&Hw()), HALV_ERR_CFG);
        // Bit 20 and, for number 3, bit 3 may be set after the failure. A stray bit would betray a
        // shift by too large a number: 40 taken modulo 32 would show up as bit 8.
        EXPECT_EQ(Hw().ena_lports & ~(1u << 20 | 1u << 3), 0u);
    }
}

// An element count above the buffer is never read past the buffer.
TEST_F(HalvSwitchTest, InitialSwCfg_BadCount_StaysInsideTheBuffer) {
    // The model answers with an element count larger than the buffer can hold. A zeroed element
    // has kind 0, a physical port, so the port limit ends the loop with -12 after the first
    // element too many.
    Start(kHalvDeviceId, "fault_0x0200=badcount");
    // The zeroed rest of the buffer reads as more physical ports.
    EXPECT_EQ(halv_get_initial_sw_cfg(&Hw()), HALV_ERR_CFG);
    EXPECT_TRUE(LogHas("more ports than expected"));
}

// A firmware that never answers the last page: the reading and the dump give up after 1,024
// pages with -12.
TEST_F(HalvSwitchTest, SwCfg_NoLastPage_EndsAfterItsBound) {
    // The reading and the dump have the same signature, so one table of function pointers runs
    // both through the same checks.
    const struct {
        const char* Name;
        int32_t (*Run)(halv_hw*);
    } cases[] = {{"initial configuration", halv_get_initial_sw_cfg}, {"dump", halv_dump_sw_cfg}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Start();
        Fw().NeverLastPage = true;
        const uint32_t before = Commands(0x0200);
        EXPECT_EQ(c.Run(&Hw()), HALV_ERR_CFG);
        // The bound counts commands sent: the 1,024th page is still requested, and no further one.
        EXPECT_EQ(Commands(0x0200) - before, 1024u);
        EXPECT_TRUE(LogHas("switch configuration has no last page"));
    }
}

TEST_F(HalvSwitchTest, DumpSwCfg_LogsEveryElement) {
    Start();
    // The last element is written out because Srv takes neither a switch ID nor a function. Its
    // function word 0x8009 has the VF bit, so the dump names it "vf_id = 9" where the others say
    // "pf_id".
    Fw().Config[0] = {Phys(1, 2, 3), Virt(4, 5), Vsi(6), {static_cast<uint16_t>(3u << 14 | 7), 8, 0x8009}};
    // Three elements fill the first page and the fourth comes alone on the second. The dump
    // numbers elements within a page, so the fourth is "element[0]" again.
    Fw().PageElements = 3;
    ASSERT_EQ(halv_dump_sw_cfg(&Hw()), HALV_SUCCESS);
    const std::vector<std::string> expected = {
        "element[0]", "\tphy_port = 1", "\tswid = 2", "\tpf_id = 3",  "element[1]", "\tvir_port = 4",
        "\tswid = 5", "\tpf_id = 0",    "element[2]", "\tvsi_num = 6", "\tswid = 0",  "\tpf_id = 0",
        "element[0]", "\tsrv_port = 7", "\tswid = 8", "\tvf_id = 9",
    };
    std::vector<std::string> lines = Lines();
    // Only the dump's own lines (the descriptor trace is logged too).
    std::erase_if(lines, [](const std::string& l) {
        // Keeps a line that starts with "element[", or one that starts with a tab and contains " =
        // "; other lines are dropped before the comparison.
        return l.rfind("element[", 0) != 0 && (l.rfind("\t", 0) != 0 || l.find(" = ") == std::string::npos);
    });
    EXPECT_EQ(lines, expected);
}

// ---- VSIs ----

TEST_F(HalvSwitchTest, AddVsi_AllocatedOrGivenNumber_RecordedUnderTheHandle) {
    // Handle and VSI number are separate: handle 3 gets number 1 from the pool, handle 4 the
    // number 40 that the caller chose. Later calls name the handle, and the table supplies the
    // number.
    Start();
    halv_vsi_ctx pooled = Context(0x11, true);
    ASSERT_EQ(halv_add_vsi(&Hw(), 3, &pooled, nullptr), HALV_SUCCESS);
    EXPECT_EQ(pooled.vsi_num, 1);  // 0 is the function's default VSI
    // The function's default VSI and the new one; 768 - 2 leaves the 766 below.
    EXPECT_EQ(pooled.vsis_allocd, 2);
    EXPECT_EQ(pooled.vsis_unallocated, 766);
    ASSERT_TRUE(halv_is_vsi_valid(&Hw(), 3));
    EXPECT_EQ(halv_get_hw_vsi_num(&Hw(), 3), 1);
    EXPECT_NE(halv_get_vsi_ctx(&Hw(), 3), &pooled);  // a copy owned by the table
    // The last byte of the record, showing that the copy holds all of it and not just its start.
    EXPECT_EQ(halv_get_vsi_ctx(&Hw(), 3)->info[127], 0x11);
    ASSERT_EQ(Fw().Vsis.count(1), 1u);
    EXPECT_EQ(Fw().Vsis[1].Info[0], 0x11);
    EXPECT_EQ(Fw().Vsis[1].Flags, 0x0A0B);

    halv_vsi_ctx given = Context(0x22, false, 40);
    ASSERT_EQ(halv_add_vsi(&Hw(), 4, &given, nullptr), HALV_SUCCESS);
    EXPECT_EQ(halv_get_hw_vsi_num(&Hw(), 4), 40);
    EXPECT_EQ(Fw().Vsis[40].Info[5], 0x22);

    // A number the firmware has in use is refused and nothing is recorded.
    halv_vsi_ctx taken = Context(0x33, false, 40);
    // The firmware is asked before the table is written, so a refusal leaves handle 5 empty and
    // the VSI that owns number 40 unchanged.
    EXPECT_EQ(halv_add_vsi(&Hw(), 5, &taken, nullptr), HALV_ERR_AQ_ERROR);
    EXPECT_FALSE(halv_is_vsi_valid(&Hw(), 5));
    EXPECT_EQ(Fw().Vsis[40].Info[5], 0x22);
}

TEST_F(HalvSwitchTest, AddVsi_HandleWithContext_OnlyTheNumberRenewed) {
    Start();
    halv_vsi_ctx first = Context(0x11, false, 10);
    ASSERT_EQ(halv_add_vsi(&Hw(), 7, &first, nullptr), HALV_SUCCESS);
    // Kept to show that the second add reuses the table's entry: a pointer a caller got earlier
    // still points at the handle's context.
    halv_vsi_ctx* stored = halv_get_vsi_ctx(&Hw(), 7);
    halv_vsi_ctx second = Context(0x55, false, 20);
    ASSERT_EQ(halv_add_vsi(&Hw(), 7, &second, nullptr), HALV_SUCCESS);
    EXPECT_EQ(halv_get_vsi_ctx(&Hw(), 7), stored);
    EXPECT_EQ(stored->vsi_num, 20);
    // The stored record remains that of the first add, 0x11, although the second context carried
    // 0x55; just the number went from 10 to 20.
    EXPECT_EQ(stored->info[0], 0x11);
}

TEST_F(HalvSwitchTest, UpdateAndReadVsi) {
    Start();
    halv_vsi_ctx ctx = Context(0x11, true);
    ASSERT_EQ(halv_add_vsi(&Hw(), 2, &ctx, nullptr), HALV_SUCCESS);
    // The caller's 999 is overwritten: handle 2 maps to number 1, which the call also writes back
    // into `change`.
    halv_vsi_ctx change = Context(0x66, false, 999);  // the number comes from the table
    change.info[2] = 0x07;
    ASSERT_EQ(halv_update_vsi(&Hw(), 2, &change, nullptr), HALV_SUCCESS);
    EXPECT_EQ(change.vsi_num, 1);
    EXPECT_EQ(Fw().Vsis[1].Info[0], 0x66);
    EXPECT_EQ(Fw().Vsis[1].Info[2], 0x07);
    EXPECT_EQ(halv_get_vsi_ctx(&Hw(), 2)->info[0], 0x11);  // the stored context is not changed

    // halv_aq_get_vsi_params works on the VSI number in the context, not on a handle, so the
    // number has to be set beforehand.
    halv_vsi_ctx read{};
    read.vsi_num = 1;
    ASSERT_EQ(halv_aq_get_vsi_params(&Hw(), &read, nullptr), HALV_SUCCESS);
    EXPECT_EQ(read.info[0], 0x66);
    EXPECT_EQ(read.info[2], 0x07);
    EXPECT_EQ(read.vsis_allocd, 2);

    // An unknown number: the firmware's error, the caller's record unchanged.
    halv_vsi_ctx unknown = Context(0x77, false, 300);
    EXPECT_EQ(halv_aq_get_vsi_params(&Hw(), &unknown, nullptr), HALV_ERR_AQ_ERROR);
    // The shared code returns its general admin-queue error; the firmware's own code, 2 for an
    // unknown VSI, is kept in last_fw_status of the queue.
    EXPECT_EQ(Hw().cq[HALV_CQ_ADMIN].last_fw_status, 2u);
    EXPECT_EQ(unknown.info[0], 0x77);
    EXPECT_EQ(unknown.vsi_num, 300);
    EXPECT_EQ(halv_aq_update_vsi(&Hw(), &unknown, nullptr), HALV_ERR_AQ_ERROR);
}

TEST_F(HalvSwitchTest, FreeVsi_ClearsTheHandle_KeptWhenTheFirmwareRefuses) {
    // The ":1" limits the fault to one command: the first free is refused with code 14 and the
    // second goes through.
    Start(kHalvDeviceId, "fault_0x0213=14:1");
    halv_vsi_ctx ctx = Context(0x11, true);
    ASSERT_EQ(halv_add_vsi(&Hw(), 9, &ctx, nullptr), HALV_SUCCESS);
    halv_vsi_ctx out{};
    EXPECT_EQ(halv_free_vsi(&Hw(), 9, &out, true, nullptr), HALV_ERR_AQ_ERROR);
    // After a refused free both sides still know the VSI, so the caller can repeat the call with
    // the same handle.
    EXPECT_TRUE(halv_is_vsi_valid(&Hw(), 9));
    EXPECT_EQ(Fw().Vsis.count(1), 1u);

    // The fourth argument keeps the number allocated: the handle is cleared, but the model holds
    // number 1 as an entry without a context.
    ASSERT_EQ(halv_free_vsi(&Hw(), 9, &out, true, nullptr), HALV_SUCCESS);
    EXPECT_EQ(out.vsi_num, 1);
    EXPECT_FALSE(halv_is_vsi_valid(&Hw(), 9));
    EXPECT_EQ(halv_get_vsi_ctx(&Hw(), 9), nullptr);
    EXPECT_TRUE(Fw().Vsis[1].NumberOnly);  // the allocation kept
    // The kept number can be added again by number; without keeping it is gone.
    halv_vsi_ctx again = Context(0x12, false, 1);
    ASSERT_EQ(halv_add_vsi(&Hw(), 9, &again, nullptr), HALV_SUCCESS);
    ASSERT_EQ(halv_free_vsi(&Hw(), 9, &out, false, nullptr), HALV_SUCCESS);
    EXPECT_EQ(Fw().Vsis.count(1), 0u);
    // Only the function's default VSI is left in the count.
    EXPECT_EQ(out.vsis_allocd, 1);
}

// Handles run from 0 to 767. 768 is the first one outside, while 5 is in range but holds no
// context; an update or a free needs a filled handle.
TEST_F(HalvSwitchTest, VsiHandles_768AndEmpty_RefusedBeforeAnyCommand) {
    Start();
    halv_vsi_ctx ctx = Context(0x11, true);
    EXPECT_EQ(halv_add_vsi(&Hw(), 768, &ctx, nullptr), HALV_ERR_PARAM);
    EXPECT_EQ(halv_update_vsi(&Hw(), 768, &ctx, nullptr), HALV_ERR_PARAM);
    EXPECT_EQ(halv_free_vsi(&Hw(), 768, &ctx, false, nullptr), HALV_ERR_PARAM);
    EXPECT_EQ(halv_update_vsi(&Hw(), 5, &ctx, nullptr), HALV_ERR_PARAM);
    EXPECT_EQ(halv_free_vsi(&Hw(), 5, &ctx, false, nullptr), HALV_ERR_PARAM);
    // The refusals come from the handle checks in the shared code, so none of the add, update or
    // free commands may have gone out.
    EXPECT_EQ(Commands(0x0210) + Commands(0x0211) + Commands(0x0213), 0u);
    EXPECT_EQ(halv_get_vsi_ctx(&Hw(), 768), nullptr);
    EXPECT_EQ(halv_get_vsi_ctx(&Hw(), 0xFFFF), nullptr);
    EXPECT_FALSE(halv_is_vsi_valid(&Hw(), 768));
    EXPECT_FALSE(halv_is_vsi_valid(&Hw(), 5));
    halv_clear_vsi_ctx(&Hw(), 5);  // an empty handle: nothing happens
    halv_clear_vsi_ctx(&Hw(), 768);
}

// ---- switch resources ----

TEST_F(HalvSwitchTest, RssLuts_AllocatedSharedOrDedicatedAndFreed) {
    Start();
    // Start values the allocation has to replace. With both at 0xFFFF, the comparison below would
    // also fail if neither were written.
    uint16_t shared = 0xFFFF, dedicated = 0xFFFF;
    ASSERT_EQ(halv_alloc_rss_global_lut(&Hw(), true, &shared), HALV_SUCCESS);
    ASSERT_EQ(halv_alloc_rss_global_lut(&Hw(), false, &dedicated), HALV_SUCCESS);
    EXPECT_NE(shared, dedicated);
    // The model keeps each resource type as a map from number to its shared flag: true for shared,
    // false for dedicated. at() throws when the number is missing, which fails the test, whereas
    // [] would quietly add it.
    auto& luts = Fw().Resources[0x20];
    EXPECT_TRUE(luts.at(shared));
    EXPECT_FALSE(luts.at(dedicated));
    ASSERT_EQ(halv_free_rss_global_lut(&Hw(), shared), HALV_SUCCESS);
    EXPECT_EQ(luts.count(shared), 0u);
    EXPECT_EQ(halv_free_rss_global_lut(&Hw(), shared), HALV_ERR_AQ_ERROR);
    // The -100 in the line is the status returned above, not the firmware's own code.
    EXPECT_TRUE(LogHas("Failed to free RSS global LUT " + std::to_string(shared) + ", status -100"));
}

TEST_F(HalvSwitchTest, RssLut_AllocationFailure_Logged) {
    // The fault carries no count, so both allocations below are refused, the dedicated and the
    // shared one.
    Start(kHalvDeviceId, "fault_0x0208=9");
    uint16_t lut = 77;
    EXPECT_EQ(halv_alloc_rss_global_lut(&Hw(), false, &lut), HALV_ERR_AQ_ERROR);
    // The caller's variable is written on success alone.
    EXPECT_EQ(lut, 77);
    EXPECT_TRUE(LogHas("Failed to allocate dedicated RSS global LUT, status -100"));
    EXPECT_EQ(halv_alloc_rss_global_lut(&Hw(), true, &lut), HALV_ERR_AQ_ERROR);
    EXPECT_TRUE(LogHas("Failed to allocate shared RSS global LUT, status -100"));
}

TEST_F(HalvSwitchTest, SwitchAndCounters_AllocatedAndFreed) {
    Start();
    uint16_t sw = 0xFFFF, veb = 0xFFFF, counter = 0xFFFF;
    // The first flag asks for a shared switch ID, the second for a VEB counter along with it. In
    // the model, type 0x07 holds switch IDs, 0x00 VEB counters and 0x01 the counters of
    // halv_alloc_res_cntr.
    ASSERT_EQ(halv_alloc_sw(&Hw(), true, true, &sw, &veb), HALV_SUCCESS);
    EXPECT_TRUE(Fw().Resources[0x07].at(sw));
    EXPECT_FALSE(Fw().Resources[0x00].at(veb));  // the VEB counter is dedicated
    ASSERT_EQ(halv_alloc_res_cntr(&Hw(), &counter), HALV_SUCCESS);
    EXPECT_FALSE(Fw().Resources[0x01].at(counter));
    uint16_t sw2 = 0xFFFF, veb2 = 0xABCD;
    ASSERT_EQ(halv_alloc_sw(&Hw(), false, false, &sw2, &veb2), HALV_SUCCESS);
    EXPECT_EQ(veb2, 0xABCD);  // no counter asked for
    EXPECT_EQ(Fw().Resources[0x00].size(), 1u);

    ASSERT_EQ(halv_free_sw(&Hw(), sw, veb), HALV_SUCCESS);
    ASSERT_EQ(halv_free_res_cntr(&Hw(), counter), HALV_SUCCESS);
    // halv_free_sw took back one switch ID and its counter; the ID of the second allocation must
    // survive.
    EXPECT_EQ(Fw().Resources[0x07].size(), 1u);  // sw2
    EXPECT_TRUE(Fw().Resources[0x00].empty());
    EXPECT_TRUE(Fw().Resources[0x01].empty());

    // Freeing what is not allocated: each failure logged, the counter's replaces the switch's.
    EXPECT_EQ(halv_free_res_cntr(&Hw(), counter), HALV_ERR_AQ_ERROR);
    EXPECT_TRUE(LogHas("counter resource could not be freed"));
    // Both frees inside the call are refused. The second is still tried after the first has
    // failed, so one bad number does not keep the other resource allocated.
    EXPECT_EQ(halv_free_sw(&Hw(), sw, veb), HALV_ERR_AQ_ERROR);
    // The LogHas above has used up the lines of the counter's failure, so these counts cover
    // halv_free_sw alone. Lines() is called once because two texts are looked for.
    const std::vector<std::string> lines = Lines();
    for (const char* text : {"CQ CMD Buffer:", "VEB counter resource could not be freed"}) {
        EXPECT_EQ(std::count(lines.begin(), lines.end(), text), 1) << text;
    }
    EXPECT_EQ(Fw().Resources[0x07].size(), 1u);
}

// The allocate command's pools: from the bottom, or from the top; a full pool is refused.
TEST_F(HalvSwitchTest, AllocHwRes_FromBottomOrTop) {
    Start();
    uint16_t first = 0;
    // Arguments are type, count, from the bottom, and the array for the numbers. The bottom of a
    // pool starts at 0; the dedicated request below takes the top one, 255.
    ASSERT_EQ(halv_alloc_hw_res(&Hw(), 73, 1, true, &first), HALV_SUCCESS);
    EXPECT_EQ(first, 0);
    ASSERT_EQ(halv_alloc_hw_res(&Hw(), 72, 1, false, &first), HALV_SUCCESS);
    EXPECT_EQ(first, 255);
    uint16_t two[2] = {};
    // Number 0 of type 73 is still taken, so the next two from the bottom are 1 and 2. Freeing
    // them leaves one entry in the pool.
    ASSERT_EQ(halv_alloc_hw_res(&Hw(), 73, 2, true, two), HALV_SUCCESS);
    EXPECT_EQ(two[0], 1);
    EXPECT_EQ(two[1], 2);
    ASSERT_EQ(halv_free_hw_res(&Hw(), 73, 2, two), HALV_SUCCESS);
    EXPECT_EQ(Fw().Resources[73].size(), 1u);
    std::vector<uint16_t> all(16);
    // Takes the pool of 16 in a single command, so that the next request for even one has nothing
    // left and is refused.
    ASSERT_EQ(halv_alloc_hw_res(&Hw(), 0x20, 16, true, all.data()), HALV_SUCCESS);
    EXPECT_EQ(halv_alloc_hw_res(&Hw(), 0x20, 1, true, all.data()), HALV_ERR_AQ_ERROR);
}

TEST_F(HalvSwitchTest, GetResAlloc_BufferChecksAndCount) {
    Start();
    std::vector<uint8_t> buf(HALV_AQ_GET_RES_ALLOC_BUF_LEN);
    uint16_t entries = 0;
    EXPECT_EQ(halv_aq_get_res_alloc(&Hw(), &entries, nullptr, 1280, nullptr), HALV_ERR_BAD_PTR);
    // The buffer must hold 1,280 bytes; one byte less is refused before a command is sent.
    EXPECT_EQ(halv_aq_get_res_alloc(&Hw(), &entries, buf.data(), 1279, nullptr), HALV_ERR_INVAL_SIZE);
    EXPECT_EQ(Commands(0x0204), 0u);
    uint16_t lut = 0;
    ASSERT_EQ(halv_alloc_rss_global_lut(&Hw(), true, &lut), HALV_SUCCESS);
    ASSERT_EQ(halv_aq_get_res_alloc(&Hw(), &entries, buf.data(), 1280, nullptr), HALV_SUCCESS);
    EXPECT_EQ(entries, 15);
    // The entry count is optional: a null pointer skips it, and the command is still sent, making
    // the second 0x0204.
    EXPECT_EQ(halv_aq_get_res_alloc(&Hw(), nullptr, buf.data(), 1280, nullptr), HALV_SUCCESS);
    EXPECT_EQ(Commands(0x0204), 2u);
}

TEST_F(HalvSwitchTest, GetResDescs_ListsTheNumbersInUse) {
    Start();
    // The counters get numbers 0, 1 and 2: one more than fits into a list of two, so that a second
    // call is needed.
    for (int i = 0; i < 3; ++i) AllocResource(0x01);
    uint16_t list[2] = {};
    uint16_t id = 0;
    // The byte size must match the count: two entries of two bytes make 4, so 3 is refused, as is
    // a missing buffer.
    EXPECT_EQ(halv_aq_get_res_descs(&Hw(), 2, list, 3, 0x01, false, &id, nullptr), HALV_ERR_PARAM);
    EXPECT_EQ(halv_aq_get_res_descs(&Hw(), 2, nullptr, 4, 0x01, false, &id, nullptr), HALV_ERR_PARAM);
    EXPECT_EQ(Commands(0x020A), 0u);
    ASSERT_EQ(halv_aq_get_res_descs(&Hw(), 2, list, 4, 0x01, false, &id, nullptr), HALV_SUCCESS);
    EXPECT_EQ(list[0], 0);
    EXPECT_EQ(list[1], 1);
    // `id` goes in as the number to start from and comes out as the next one to ask for. The first
    // call returns 0 and 1 and sets it to 2; the second returns 2 and sets it to 0, as nothing is
    // left.
    EXPECT_EQ(id, 2);
    ASSERT_EQ(halv_aq_get_res_descs(&Hw(), 2, list, 4, 0x01, false, &id, nullptr), HALV_SUCCESS);
    EXPECT_EQ(list[0], 2);
    EXPECT_EQ(id, 0);
    EXPECT_TRUE(LogHas("halv_aq_get_res_descs"));
}

// ---- VSI group rules and thresholds ----

TEST_F(HalvSwitchTest, VsiGroupRule_ArgumentChecks) {
    Start();
    const halv_vsi_group_entry entries[2] = {{5, 1}, {6, 0}};
    // Bit 11 is masked off before the range check: 0x800 | 768 becomes 768, the first number out
    // of range, and that is what the log line shows.
    const halv_vsi_group_entry far[1] = {{0x800 | 768, 0}};
    uint16_t id = 0xFFFF;
    // Types 1 and 2 need a list of VSIs, so a count of 0 or a missing array is refused. Type 6
    // takes none, so a count of 1 without an array is refused there. Type 3 gets past the argument
    // checks and is turned down as a rule type. Log is null where no line is expected.
    const struct {
        uint8_t Type;
        uint16_t Count;
        const halv_vsi_group_entry* Entries;
        int32_t Status;
        const char* Log;
    } cases[] = {
        {6, 1, nullptr, HALV_ERR_PARAM, nullptr},
        {7, 0, entries, HALV_ERR_PARAM, nullptr},
        {1, 0, entries, HALV_ERR_PARAM, nullptr},
        {2, 2, nullptr, HALV_ERR_PARAM, nullptr},
        {1, 1, far, HALV_ERR_OUT_OF_RANGE, "Error VSI index (768) out-of-range"},
        {3, 0, nullptr, HALV_ERR_OUT_OF_RANGE, "Error due to unsupported rule_type 3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int{c.Type});
        EXPECT_EQ(halv_aq_add_update_vsi_group_rule(&Hw(), c.Type, 1, c.Count, c.Entries, nullptr, &id), c.Status);
        if (c.Log != nullptr) {
            EXPECT_TRUE(LogHas(c.Log));
        }
    }
    EXPECT_EQ(halv_aq_delete_vsi_group_rule(&Hw(), 64, false, nullptr), HALV_ERR_OUT_OF_RANGE);
    // Every case above, and the deletion of rule 64, ends in the shared code; nothing reaches the
    // firmware and `id` keeps its start value.
    EXPECT_EQ(Commands(0x0260) + Commands(0x0261), 0u);
    EXPECT_EQ(id, 0xFFFF);
}

TEST_F(HalvSwitchTest, VsiGroupRule_AddUpdateDelete) {
    Start();
    // The second field becomes bit 15 of the word sent: {5, 1} gives 0x8005. In {0x806, 0} bit 11
    // is dropped, which leaves 0x0006.
    const halv_vsi_group_entry entries[2] = {{5, 1}, {0x806, 0}};  // bit 11 is not part of the number
    uint16_t id = 0xFFFF;
    ASSERT_EQ(halv_aq_add_update_vsi_group_rule(&Hw(), 1, 0x1234, 2, entries, nullptr, &id), HALV_SUCCESS);
    EXPECT_EQ(id, 0);
    ASSERT_EQ(Fw().GroupRules.count(0), 1u);
    EXPECT_EQ(Fw().GroupRules[0].Type, 1);
    EXPECT_EQ(Fw().GroupRules[0].Target, 0x1234);
    EXPECT_EQ(Fw().GroupRules[0].Entries, (std::vector<uint16_t>{0x8005, 0x0006}));
    // `id` is input as well as output: 0xFFFF asked for a new rule above, and the 0 it then
    // received now names the rule to change. Type 6 carries no VSI list, so the old entries
    // disappear.
    ASSERT_EQ(halv_aq_add_update_vsi_group_rule(&Hw(), 6, 7, 0, nullptr, nullptr, &id), HALV_SUCCESS);
    EXPECT_EQ(id, 0);  // the same rule, updated
    EXPECT_EQ(Fw().GroupRules[0].Type, 6);
    EXPECT_TRUE(Fw().GroupRules[0].Entries.empty());
    ASSERT_EQ(halv_aq_delete_vsi_group_rule(&Hw(), 0, false, nullptr), HALV_SUCCESS);
    EXPECT_TRUE(Fw().GroupRules.empty());
    EXPECT_EQ(halv_aq_delete_vsi_group_rule(&Hw(), 0, false, nullptr), HALV_ERR_AQ_ERROR);
}

TEST_F(HalvSwitchTest, SwThresholds_MaskedTo19Bits) {
    Start();
    // The first two values are cut to 19 bits, so 0xFFFFFFFF is stored as 0x7FFFF; the third is
    // passed whole.
    ASSERT_EQ(halv_aq_set_sw_thresholds(&Hw(), 0xFFFFFFFF, 0x12345, 0xFFFFFFFF), HALV_SUCCESS);
    EXPECT_EQ(Fw().Thresholds, (std::array<uint32_t, 3>{0x7FFFF, 0x12345, 0xFFFFFFFF}));
    // Planted with bits above bit 18 to show that reading masks too: 0xFFF80001 gives 1 and
    // 0x80002 gives 2, while the third comes back unchanged.
    Fw().Thresholds = {0xFFF80001, 0x80002, 0xDEADBEEF};
    uint32_t a = 0, b = 0, c = 0;
    ASSERT_EQ(halv_aq_get_sw_thresholds(&Hw(), &a, &b, &c), HALV_SUCCESS);
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(b, 2u);
    EXPECT_EQ(c, 0xDEADBEEFu);
    // Each output is optional; with all of them null the command still succeeds.
    EXPECT_EQ(halv_aq_get_sw_thresholds(&Hw(), nullptr, nullptr, nullptr), HALV_SUCCESS);
}

// ---- recipes ----

TEST_F(HalvSwitchTest, Recipes_AddReadMapAndAllocate) {
    Start();
    uint16_t rid = 0;
    ASSERT_EQ(halv_alloc_recipe(&Hw(), &rid), HALV_SUCCESS);
    EXPECT_EQ(rid, 12);  // after the default recipes
    EXPECT_TRUE(Fw().Resources[0x05].at(12));

    // A chain of two: root 12 and 13, both in the root's bitmap.
    std::vector<uint8_t> elements(2 * HALV_RECIPE_ELEM_SIZE, 0);
    for (int i = 0; i < 2; ++i) {
        // Byte 0 is the recipe's number. The recipe bitmap starts at byte 4: recipe 12 is bit 4 of
        // its second byte, 13 is bit 5, hence 0x30 in byte 5. Byte 16 names the chain's root, with
        // bit 7 set on the root element itself. Byte 63 is a marker for the end of the element.
        uint8_t* e = elements.data() + i * HALV_RECIPE_ELEM_SIZE;
        e[0] = static_cast<uint8_t>(12 + i);
        e[5] = 0x30;  // recipes 12 and 13
        e[16] = static_cast<uint8_t>(12 | (i == 0 ? 0x80 : 0));
        e[63] = static_cast<uint8_t>(0xA0 + i);
    }
    ASSERT_EQ(halv_aq_add_recipe(&Hw(), elements.data(), 2, nullptr), HALV_SUCCESS);
    EXPECT_EQ(Fw().Recipes.size(), 2u);
    EXPECT_EQ(Fw().Recipes[13][63], 0xA1);

    std::vector<uint8_t> buf(HALV_MAX_NUM_RECIPE_ELEMS * HALV_RECIPE_ELEM_SIZE);
    // The count goes in as the room in the buffer, in elements, and must be the full 64: 63 is
    // refused without a command. It comes back as the number of elements found, so it is set again
    // before each call.
    uint16_t count = 63;
    EXPECT_EQ(halv_aq_get_recipe(&Hw(), buf.data(), &count, 12, nullptr), HALV_ERR_PARAM);
    EXPECT_EQ(Commands(0x0292), 0u);
    count = 64;
    ASSERT_EQ(halv_aq_get_recipe(&Hw(), buf.data(), &count, 12, nullptr), HALV_SUCCESS);
    // Asking for the root returns the whole chain, 12 and 13, in the order they were added.
    EXPECT_EQ(count, 2);
    EXPECT_TRUE(std::equal(elements.begin(), elements.end(), buf.begin()));
    count = 64;
    EXPECT_EQ(halv_aq_get_recipe(&Hw(), buf.data(), &count, 40, nullptr), HALV_ERR_AQ_ERROR);
    EXPECT_EQ(count, 0);  // the answer's count, after a failure too

    // Little-endian bitmap: 0x30 in byte 1 is bits 12 and 13, and 0x80 in byte 7 is bit 63, which
    // makes 0x8000'0000'0000'3000.
    const uint8_t bitmap[8] = {0, 0x30, 0, 0, 0, 0, 0, 0x80};
    ASSERT_EQ(halv_aq_map_recipe_to_profile(&Hw(), 17, bitmap, nullptr), HALV_SUCCESS);
    EXPECT_EQ(Fw().RecipeProfiles[17], 0x8000'0000'0000'3000ull);
    uint8_t read[8] = {};
    ASSERT_EQ(halv_aq_get_recipe_to_profile(&Hw(), 17, read, nullptr), HALV_SUCCESS);
    EXPECT_TRUE(std::equal(bitmap, bitmap + 8, read));
    const std::vector<std::string> lines = Lines();
    for (const char* name : {"halv_aq_add_recipe", "halv_aq_get_recipe", "halv_aq_map_recipe_to_profile",
                             "halv_aq_get_recipe_to_profile"}) {
        EXPECT_NE(std::count(lines.begin(), lines.end(), name), 0) << name;
    }
}

// ---- rule elements ----

using Element = std::array<uint8_t, HALV_SW_RULE_RX_TX_ETH_HDR_SIZE>;

// A lookup element as the firmware reads it.
Element LookupElement(uint16_t type, uint16_t recipe, uint16_t source, uint32_t action, uint16_t index,
                      uint16_t header_length, const std::array<uint8_t, 16>& header) {
    Element e{};
    // The fixed part, little-endian: type in bytes 0-1 (0 receive, 1 transmit), recipe in 4-5,
    // source in 6-7, action in 8-11, rule index in 12-13 and header length in 14-15. Bytes 2-3
    // stay 0. The packet header follows from byte 16.
    const uint8_t fixed[16] = {static_cast<uint8_t>(type),
                               static_cast<uint8_t>(type >> 8),
                               0,
                               0,
                               static_cast<uint8_t>(recipe),
                               static_cast<uint8_t>(recipe >> 8),
                               static_cast<uint8_t>(source),
                               static_cast<uint8_t>(source >> 8),
                               static_cast<uint8_t>(action),
                               static_cast<uint8_t>(action >> 8),
                               static_cast<uint8_t>(action >> 16),
                               static_cast<uint8_t>(action >> 24),
                               static_cast<uint8_t>(index),
                               static_cast<uint8_t>(index >> 8),
                               static_cast<uint8_t>(header_length),
                               static_cast<uint8_t>(header_length >> 8)};
    std::copy(std::begin(fixed), std::end(fixed), e.begin());
    std::copy(header.begin(), header.end(), e.begin() + 16);
    return e;
}

// The Ethernet header that rules start from: destination and source address 02:00:00:00:00:00, the
// VLAN tag type 0x8100 in bytes 12-13 and VLAN 0 in bytes 14-15. A lookup type overwrites just the
// bytes it matches on.
constexpr std::array<uint8_t, 16> kTemplate = {2, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0x81, 0x00, 0, 0};

// The template with single bytes replaced, given as pairs of position and value.
std::array<uint8_t, 16> Header(std::initializer_list<std::pair<int, uint8_t>> bytes) {
    std::array<uint8_t, 16> h = kTemplate;
    for (const auto& [at, value] : bytes) h[at] = value;
    return h;
}

// A filter from logical port 2 without lookup data; a test adds that with SetMac and SetU16.
halv_fltr_info Filter(uint32_t lkup, uint32_t act, uint16_t flag, uint16_t fwd_id) {
    halv_fltr_info f{};
    f.lkup_type = lkup;
    f.fltr_act = act;
    f.flag = flag;
    f.src = 2;
    f.src_id = HALV_SRC_ID_LPORT;
    f.fwd_id = fwd_id;
    f.lb_en = f.lan_en = 7;  // cleared by every fill
    return f;
}

// `at` is 0 where the address comes first in the lookup data and 2 where an ethertype precedes it.
// `first` picks the kind of address: bit 0 of the first byte marks multicast, so 0x00 is unicast
// and 0x01 multicast.
void SetMac(halv_fltr_info& f, uint32_t at, uint8_t first) {
    const uint8_t mac[6] = {first, 0x1B, 0x21, 0x3C, 0x4D, 0x5E};
    std::memcpy(f.l_data + at, mac, 6);
}
// Stored in host byte order, whereas the packet header carries it high byte first: VLAN 100 is
// expected as 0x00, 100 in bytes 14-15.
void SetU16(halv_fltr_info& f, uint32_t at, uint16_t value) { std::memcpy(f.l_data + at, &value, 2); }

TEST_F(HalvSwitchTest, FillSwRule_ElementsByLookupTypeAndAction) {
    Start();
    Hw().port_ready[0] = 1;  // port 0 in VEB mode
    const std::pair<int, uint8_t> mac[6] = {{0, 0x00}, {1, 0x1B}, {2, 0x21}, {3, 0x3C}, {4, 0x4D}, {5, 0x5E}};
    // Puts SetMac's address into header bytes 0-5 on top of the replaced bytes, then sets the
    // first byte to match the one given to SetMac.
    auto with_mac = [&](uint8_t first, std::initializer_list<std::pair<int, uint8_t>> more) {
        std::array<uint8_t, 16> h = Header(more);
        for (const auto& [at, value] : mac) h[at] = value;
        h[0] = first;
        return h;
    };
    struct Case {
        const char* Name;
        halv_fltr_info Filter;
        uint8_t VebFlag;
        Element Expected;
        uint8_t LbEn, LanEn;
    };
    std::vector<Case> cases;
    {
        // Action for a VSI: 0x20000 with the VSI number from bit 4, so 5 gives 0x20050. A receive
        // rule gets neither loopback nor LAN enable.
        halv_fltr_info f = Filter(HALV_SW_LKUP_MAC, HALV_FWD_TO_VSI, HALV_FLTR_RX, 5);
        SetMac(f, 0, 0x00);
        cases.push_back({"rx MAC to VSI", f, 1, LookupElement(0, 1, 2, 0x20050, 0, 16, with_mac(0x00, {})), 0, 0});
    }
    {
        // A transmit rule adds bit 2 for loopback and bit 3 for LAN. In VEB mode a unicast address
        // sets loopback alone, 0x20054; a multicast address, or a port not in VEB mode, sets both,
        // 0x2005C.
        halv_fltr_info f = Filter(HALV_SW_LKUP_MAC, HALV_FWD_TO_VSI, HALV_FLTR_TX, 5);
        SetMac(f, 0, 0x00);
        cases.push_back(
            {"tx unicast MAC, VEB", f, 1, LookupElement(1, 1, 2, 0x20054, 0, 16, with_mac(0x00, {})), 1, 0});
        SetMac(f, 0, 0x01);
        cases.push_back(
            {"tx multicast MAC, VEB", f, 1, LookupElement(1, 1, 2, 0x2005C, 0, 16, with_mac(0x01, {})), 1, 1});
        SetMac(f, 0, 0x00);
        cases.push_back(
            {"tx unicast MAC, no VEB", f, 0, LookupElement(1, 1, 2, 0x2005C, 0, 16, with_mac(0x00, {})), 1, 1});
    }
    {
        // VLAN rules use 0x18002 in place of 0x20000: VSI 5 gives 0x18052. Byte 4 of the lookup
        // data says whether the tag type in bytes 2-3 counts. While it is 0, the template's 0x8100
        // stays; once it is set below, 0x88A8 replaces it.
        halv_fltr_info f = Filter(HALV_SW_LKUP_VLAN, HALV_FWD_TO_VSI, HALV_FLTR_RX, 5);
        SetU16(f, 0, 100);
        SetU16(f, 2, 0x88A8);  // not marked valid
        cases.push_back(
            {"rx VLAN to VSI", f, 1, LookupElement(0, 4, 2, 0x18052, 0, 16, Header({{14, 0x00}, {15, 100}})), 0, 0});
        f.l_data[4] = 1;
        f.flag = HALV_FLTR_TX;
        f.fltr_act = HALV_FWD_TO_VSI_LIST;
        f.fwd_id = 7;
        cases.push_back({"tx VLAN to list, TPID", f, 1,
                         LookupElement(1, 4, 2, 0x7 << 4 | 0x4000 | 0x18002 | 0x8, 0, 16,
                                       Header({{12, 0x88}, {13, 0xA8}, {14, 0x00}, {15, 100}})),
                         0, 1});
    }
    {
        halv_fltr_info f = Filter(HALV_SW_LKUP_ETHERTYPE, HALV_DROP_PACKET, HALV_FLTR_TX, 0);
        SetU16(f, 0, 0x0806);
        // A drop is not forwarded: neither loopback nor LAN.
        cases.push_back({"tx ethertype drop", f, 1,
                         LookupElement(1, 0, 2, 0x60000, 0, 16, Header({{12, 0x08}, {13, 0x06}})), 0, 0});
    }
    {
        // A queue number keeps 11 bits: 0x923 << 4 is 0x9230, and the mask 0x7FF0 leaves 0x1230,
        // which is queue 0x123. Bit 0 is set for queue actions.
        halv_fltr_info f = Filter(HALV_SW_LKUP_MAC_VLAN, HALV_FWD_TO_Q, HALV_FLTR_RX, 0x923);
        SetMac(f, 0, 0x00);
        SetU16(f, 6, 0x0ABC);
        cases.push_back({"rx MAC VLAN to queue", f, 1,
                         LookupElement(0, 2, 2, (0x923 << 4 & 0x7FF0) | 1, 0, 16,
                                       with_mac(0x00, {{14, 0x0A}, {15, 0xBC}})),
                         0, 0});
        SetU16(f, 6, 4096);  // not a VLAN ID: the template's VLAN stays
        f.lkup_type = HALV_SW_LKUP_PROMISC_VLAN;
        cases.push_back(
            {"rx promisc VLAN 4096", f, 1, LookupElement(0, 9, 2, (0x923 << 4 & 0x7FF0) | 1, 0, 16, with_mac(0x00, {})),
             0, 0});
    }
    {
        halv_fltr_info f = Filter(HALV_SW_LKUP_ETHERTYPE_MAC, HALV_FWD_TO_QGRP, HALV_FLTR_TX, 0x10);
        SetU16(f, 0, 0x88CC);
        SetMac(f, 2, 0x00);
        // The group size enters the action as the position of its highest bit, from bit 15 on: 8
        // gives 3 << 15. With group 0x10, loopback and LAN this makes 0x1810D.
        f.qgrp_size = 8;  // highest bit 3
        cases.push_back({"tx ethertype MAC to queue group", f, 1,
                         LookupElement(1, 8, 2, 0x101 | 3 << 15 | 0x4 | 0x8, 0, 16,
                                       with_mac(0x00, {{12, 0x88}, {13, 0xCC}})),
                         1, 1});
    }
    {
        // In VEB mode the lookup type decides LAN enable as well: promiscuous and default rules go
        // out to the LAN even so (0x2003C), while type 6 gets loopback alone (0x20034).
        halv_fltr_info f = Filter(HALV_SW_LKUP_PROMISC, HALV_FWD_TO_VSI, HALV_FLTR_TX, 3);
        SetMac(f, 0, 0x00);
        cases.push_back(
            {"tx promisc, VEB", f, 1, LookupElement(1, 3, 2, 0x2003C, 0, 16, with_mac(0x00, {})), 1, 1});
        f.lkup_type = 6;
        cases.push_back({"tx type 6, VEB", f, 1, LookupElement(1, 6, 2, 0x20034, 0, 16, kTemplate), 1, 0});
        f.lkup_type = HALV_SW_LKUP_DFLT;
        cases.push_back({"tx default, VEB", f, 1, LookupElement(1, 5, 2, 0x2003C, 0, 16, kTemplate), 1, 1});
    }
    // By non-const reference, because halv_fill_sw_rule writes the lb_en and lan_en it decided on
    // back into the filter.
    for (auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Hw().port_ready[0] = c.VebFlag;
        Element out{};
        halv_fill_sw_rule(&Hw(), &c.Filter, out.data(), halv_aqc_opc_add_sw_rules);
        EXPECT_EQ(out, c.Expected);
        EXPECT_EQ(c.Filter.lb_en, c.LbEn);
        EXPECT_EQ(c.Filter.lan_en, c.LanEn);
    }
}

TEST_F(HalvSwitchTest, FillSwRule_Action5_UpdateAndRemove) {
    Start();
    // Action 5 is none the function knows. It clears the two enable flags and copies the header
    // template, then stops before the address and the fixed part: header byte 0 stays 0x02
    // although the filter's address starts with 0x01.
    halv_fltr_info f = Filter(HALV_SW_LKUP_MAC, 5, HALV_FLTR_TX, 5);
    SetMac(f, 0, 0x01);
    Element out;
    // A pattern instead of zeros, so that bytes the function leaves alone can be told from bytes
    // it sets to 0.
    out.fill(0xEE);
    halv_fill_sw_rule(&Hw(), &f, out.data(), halv_aqc_opc_add_sw_rules);
    Element expected;
    expected.fill(0xEE);
    std::copy(kTemplate.begin(), kTemplate.end(), expected.begin() + 16);
    EXPECT_EQ(out, expected);  // only the template
    EXPECT_EQ(f.lb_en, 0);
    EXPECT_EQ(f.lan_en, 0);

    // An update leaves the header length as the buffer has it.
    halv_fltr_info g = Filter(HALV_SW_LKUP_ETHERTYPE, HALV_FWD_TO_VSI, HALV_FLTR_RX, 1);
    SetU16(g, 0, 0x0800);
    Element update{};
    // All but the header length is filled as for an add, with VSI 1 giving action 0x20010. The
    // length stays 0 here because the buffer started zeroed.
    halv_fill_sw_rule(&Hw(), &g, update.data(), halv_aqc_opc_update_sw_rules);
    EXPECT_EQ(update, LookupElement(0, 0, 2, 0x20010, 0, 0, Header({{12, 0x08}, {13, 0x00}})));

    // A removal: action 0, the rule index, header length 0, nothing else.
    g.fltr_rule_id = 0x0123;
    Element removal;
    removal.fill(0xEE);
    halv_fill_sw_rule(&Hw(), &g, removal.data(), halv_aqc_opc_remove_sw_rules);
    Element kept;
    kept.fill(0xEE);
    // Bytes 8-15 are action, index and header length. The index 0x0123 then goes low byte first
    // into bytes 12 and 13, while type, recipe, source and the packet header keep the buffer's
    // pattern.
    for (int i = 8; i < 16; ++i) kept[i] = 0;
    kept[12] = 0x23;
    kept[13] = 0x01;
    EXPECT_EQ(removal, kept);
}

// With per-port switch records the port that decides LAN enable is the filter's logical port, or
// the port whose switch ID the VSI's information names.
TEST_F(HalvSwitchTest, FillSwRule_PerPortSwitch_PortOfTheSourceOrVsi) {
    Start(0x1007, "lports=4");
    // All ports in VEB mode except port 2. The filters below have an all-zero, hence unicast,
    // address, so LAN enable is 0 for a port in VEB mode and 1 for port 2.
    for (uint32_t i = 0; i < HALV_MAX_PORTS; ++i) Hw().port_ready[i] = 1;
    Hw().port_ready[2] = 0;
    // Two ports with the same switch ID make the search order visible: the lower port, in VEB
    // mode, has to win over port 2.
    Hw().port_info[1].sw_id = 9;
    Hw().port_info[2].sw_id = 9;
    halv_vsi_ctx ctx = Context(0, true);
    // Byte 2 of the VSI's information record is the switch ID that is compared with the ports'
    // sw_id.
    ctx.info[2] = 9;
    ASSERT_EQ(halv_add_vsi(&Hw(), 11, &ctx, nullptr), HALV_SUCCESS);
    const struct {
        uint32_t SrcId;
        uint16_t Src, Handle;
        uint8_t LanEn;
    } cases[] = {
        {HALV_SRC_ID_LPORT, 2, 0, 1},   // port 2 is not in VEB mode
        {HALV_SRC_ID_LPORT, 1, 0, 0},   // port 1 is
        {HALV_SRC_ID_LPORT, 300, 0, 0}, // no such port: port 0's flag
        {HALV_SRC_ID_VSI, 5, 11, 0},    // switch ID 9: port 1 first
        {HALV_SRC_ID_VSI, 5, 12, 0},    // no VSI: port 0
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.SrcId << " " << c.Src << " " << c.Handle);
        halv_fltr_info f = Filter(HALV_SW_LKUP_MAC, HALV_FWD_TO_VSI, HALV_FLTR_TX, 5);
        f.src_id = c.SrcId;
        f.src = c.Src;
        f.vsi_handle = c.Handle;
        Element out{};
        halv_fill_sw_rule(&Hw(), &f, out.data(), halv_aqc_opc_add_sw_rules);
        EXPECT_EQ(f.lan_en, c.LanEn);
        EXPECT_EQ(f.lb_en, 1);
    }
    // Port 0 is in VEB mode as well, so the 0 for handle 11 above could have come from either
    // port. With just port 1's flag cleared the result turns to 1, which shows that port 1 is the
    // one consulted.
    Hw().port_ready[1] = 0;
    halv_fltr_info f = Filter(HALV_SW_LKUP_MAC, HALV_FWD_TO_VSI, HALV_FLTR_TX, 5);
    f.src_id = HALV_SRC_ID_VSI;
    f.vsi_handle = 11;
    Element out{};
    halv_fill_sw_rule(&Hw(), &f, out.data(), halv_aqc_opc_add_sw_rules);
    EXPECT_EQ(f.lan_en, 1);
}

// ---- rule commands ----

TEST_F(HalvSwitchTest, SwRules_AddUpdateRemove_UnknownIndexGives15) {
    Start();
    halv_fltr_info f = Filter(HALV_SW_LKUP_MAC, HALV_FWD_TO_VSI, HALV_FLTR_RX, 5);
    SetMac(f, 0, 0x00);
    Element e{};
    halv_fill_sw_rule(&Hw(), &f, e.data(), halv_aqc_opc_add_sw_rules);
    ASSERT_EQ(halv_aq_sw_rules(&Hw(), e.data(), e.size(), 1, halv_aqc_opc_add_sw_rules, nullptr), HALV_SUCCESS);
    // The firmware writes the index of the new rule into bytes 12-13 of the caller's element; an
    // update or a removal has to name the rule by it.
    const uint16_t index = static_cast<uint16_t>(e[12] | e[13] << 8);
    ASSERT_EQ(Fw().Rules.count(index), 1u);
    EXPECT_EQ(Fw().Rules[index].Action, 0x20050u);
    EXPECT_EQ(Fw().Rules[index].Source, 2);
    EXPECT_EQ(Fw().Rules[index].Header[1], 0x1B);
    EXPECT_TRUE(LogHas("halv_aq_sw_rules"));

    f.fltr_act = HALV_DROP_PACKET;
    Element update{};
    // Filled as an add, which also sets the header length. The fill does not take over the rule's
    // index, so the next two lines copy it from the added element.
    halv_fill_sw_rule(&Hw(), &f, update.data(), halv_aqc_opc_add_sw_rules);
    update[12] = e[12];
    update[13] = e[13];
    ASSERT_EQ(halv_aq_sw_rules(&Hw(), update.data(), update.size(), 1, halv_aqc_opc_update_sw_rules, nullptr),
              HALV_SUCCESS);
    EXPECT_EQ(Fw().Rules[index].Action, 0x60000u);

    // A removal, unlike the update above, takes its index from the filter's fltr_rule_id. Just the
    // fixed part of the element is sent, without the packet header.
    f.fltr_rule_id = index;
    Element removal{};
    halv_fill_sw_rule(&Hw(), &f, removal.data(), halv_aqc_opc_remove_sw_rules);
    ASSERT_EQ(halv_aq_sw_rules(&Hw(), removal.data(), HALV_SW_RULE_RX_TX_HDR_SIZE, 1, halv_aqc_opc_remove_sw_rules,
                               nullptr),
              HALV_SUCCESS);
    EXPECT_TRUE(Fw().Rules.empty());
    // The rule is gone: its removal and its update are answered with code 2, which reads -15.
    EXPECT_EQ(halv_aq_sw_rules(&Hw(), removal.data(), HALV_SW_RULE_RX_TX_HDR_SIZE, 1, halv_aqc_opc_remove_sw_rules,
                               nullptr),
              HALV_ERR_DOES_NOT_EXIST);
    EXPECT_EQ(halv_aq_sw_rules(&Hw(), update.data(), update.size(), 1, halv_aqc_opc_update_sw_rules, nullptr),
              HALV_ERR_DOES_NOT_EXIST);
    // 0x02A3 is none of the three rule commands, so the shared code refuses it without looking at
    // the element.
    EXPECT_EQ(halv_aq_sw_rules(&Hw(), e.data(), e.size(), 1, 0x02A3, nullptr), HALV_ERR_PARAM);
}

TEST_F(HalvSwitchTest, SwRules_AddAnsweredWithCode2_NotMapped) {
    // An add names no existing rule, so code 2 stays the general queue error here, whereas updates
    // and removals read it as "does not exist".
    Start(kHalvDeviceId, "fault_0x02A0=2");
    halv_fltr_info f = Filter(HALV_SW_LKUP_MAC, HALV_FWD_TO_VSI, HALV_FLTR_RX, 5);
    Element e{};
    halv_fill_sw_rule(&Hw(), &f, e.data(), halv_aqc_opc_add_sw_rules);
    EXPECT_EQ(halv_aq_sw_rules(&Hw(), e.data(), e.size(), 1, halv_aqc_opc_add_sw_rules, nullptr), HALV_ERR_AQ_ERROR);
}

// A damaged element (header length past the buffer) is refused by the firmware, nothing applied.
TEST_F(HalvSwitchTest, SwRules_DamagedElement_RefusedWhole) {
    Start();
    std::vector<uint8_t> two(2 * HALV_SW_RULE_RX_TX_ETH_HDR_SIZE, 0);
    halv_fltr_info f = Filter(HALV_SW_LKUP_MAC, HALV_FWD_TO_VSI, HALV_FLTR_RX, 5);
    halv_fill_sw_rule(&Hw(), &f, two.data(), halv_aqc_opc_add_sw_rules);
    // The second element begins right behind the first one's 16 fixed bytes and 16 header bytes.
    // The firmware finds it through the first element's header length.
    halv_fill_sw_rule(&Hw(), &f, two.data() + 32, halv_aqc_opc_add_sw_rules);
    // Byte 14 is the low byte of the header length: 255 bytes from offset 48 would end at 303, far
    // beyond the buffer.
    two[32 + 14] = 0xFF;  // the second header runs past the buffer
    EXPECT_EQ(halv_aq_sw_rules(&Hw(), two.data(), static_cast<uint16_t>(two.size()), 2, halv_aqc_opc_add_sw_rules,
                               nullptr),
              HALV_ERR_AQ_ERROR);
    // The intact first element is not applied either. The same buffer, with the length put back to
    // 16, then adds both rules.
    EXPECT_TRUE(Fw().Rules.empty());
    two[32 + 14] = 16;
    ASSERT_EQ(halv_aq_sw_rules(&Hw(), two.data(), static_cast<uint16_t>(two.size()), 2, halv_aqc_opc_add_sw_rules,
                               nullptr),
              HALV_SUCCESS);
    EXPECT_EQ(Fw().Rules.size(), 2u);
}

TEST_F(HalvSwitchTest, VsiListRule_SetClearAndPruneLists) {
    Start();
    halv_vsi_ctx a = Context(0, false, 30), b = Context(0, false, 31);
    ASSERT_EQ(halv_add_vsi(&Hw(), 1, &a, nullptr), HALV_SUCCESS);
    ASSERT_EQ(halv_add_vsi(&Hw(), 2, &b, nullptr), HALV_SUCCESS);
    // The calls take handles, while the lists in the model hold VSI numbers: handles 1 and 2 stand
    // for VSIs 30 and 31.
    const uint16_t handles[2] = {1, 2};
    const uint16_t list = AllocResource(HALV_AQC_RES_TYPE_VSI_LIST_REP);
    const uint16_t prune = AllocResource(HALV_AQC_RES_TYPE_VSI_LIST_PRUNE);

    ASSERT_EQ(halv_update_vsi_list_rule(&Hw(), handles, 2, list, false, halv_aqc_opc_add_sw_rules, HALV_SW_LKUP_MAC),
              HALV_SUCCESS);
    EXPECT_EQ(Fw().VsiLists[list], (std::set<uint16_t>{30, 31}));
    EXPECT_TRUE(Fw().PruneLists.empty());
    // The `true` asks for the VSIs to be taken out: one handle with an update removes VSI 30 and
    // leaves 31.
    ASSERT_EQ(halv_update_vsi_list_rule(&Hw(), handles, 1, list, true, halv_aqc_opc_update_sw_rules, HALV_SW_LKUP_MAC),
              HALV_SUCCESS);
    EXPECT_EQ(Fw().VsiLists[list], (std::set<uint16_t>{31}));
    // VLAN and type 10 rules work on the prune lists, the MAC rules above on the forwarding lists.
    // Each pass ends with the list removed, so the second type starts from the same state.
    for (const uint32_t type : {HALV_SW_LKUP_VLAN, 10u}) {
        SCOPED_TRACE(type);
        ASSERT_EQ(halv_update_vsi_list_rule(&Hw(), handles + 1, 1, prune, false, halv_aqc_opc_add_sw_rules, type),
                  HALV_SUCCESS);
        EXPECT_EQ(Fw().PruneLists[prune], (std::set<uint16_t>{31}));
        ASSERT_EQ(halv_update_vsi_list_rule(&Hw(), handles + 1, 1, prune, true, halv_aqc_opc_remove_sw_rules, type),
                  HALV_SUCCESS);
        EXPECT_EQ(Fw().PruneLists.count(prune), 0u);
    }
    // Clearing what the list does not hold, or a list never allocated: code 2, read as -15 on
    // updates and removals.
    EXPECT_EQ(halv_update_vsi_list_rule(&Hw(), handles, 1, list, true, halv_aqc_opc_remove_sw_rules, HALV_SW_LKUP_MAC),
              HALV_ERR_DOES_NOT_EXIST);
    EXPECT_EQ(halv_update_vsi_list_rule(&Hw(), handles, 1, 200, false, halv_aqc_opc_update_sw_rules, HALV_SW_LKUP_MAC),
              HALV_ERR_DOES_NOT_EXIST);
    // The same unknown list 200 as before, but with an add: code 2 is then not translated and
    // comes back as the general queue error.
    EXPECT_EQ(halv_update_vsi_list_rule(&Hw(), handles, 1, 200, false, halv_aqc_opc_add_sw_rules, HALV_SW_LKUP_MAC),
              HALV_ERR_AQ_ERROR);
    EXPECT_EQ(Fw().VsiLists[list], (std::set<uint16_t>{31}));
}

TEST_F(HalvSwitchTest, VsiListRule_RefusedBeforeSending) {
    Start();
    halv_vsi_ctx a = Context(0, false, 30);
    ASSERT_EQ(halv_add_vsi(&Hw(), 1, &a, nullptr), HALV_SUCCESS);
    const uint16_t good[1] = {1};
    // The valid first handle must not let the call through: one handle outside 0-767 refuses the
    // whole list.
    const uint16_t bad[2] = {1, 768};
    const uint16_t empty[1] = {3};
    // One reason for refusal per row: no handles, three lookup types without VSI lists (12, 6, 7),
    // a handle out of range, a handle without a context, and an opcode that is no rule command.
    const struct {
        const uint16_t* Handles;
        uint16_t Count;
        uint16_t Opcode;
        uint32_t Type;
    } cases[] = {
        {good, 0, halv_aqc_opc_add_sw_rules, HALV_SW_LKUP_MAC},
        {good, 1, halv_aqc_opc_add_sw_rules, 12},
        {good, 1, halv_aqc_opc_add_sw_rules, 6},
        {good, 1, halv_aqc_opc_add_sw_rules, 7},
        {bad, 2, halv_aqc_opc_add_sw_rules, HALV_SW_LKUP_MAC},
        {empty, 1, halv_aqc_opc_add_sw_rules, HALV_SW_LKUP_VLAN},
        {good, 1, 0x0200, HALV_SW_LKUP_MAC},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.Count << " " << c.Type << " " << c.Opcode);
        EXPECT_EQ(halv_update_vsi_list_rule(&Hw(), c.Handles, c.Count, 0, false, c.Opcode, c.Type), HALV_ERR_PARAM);
    }
    // 0x0200 is counted too, as the last row passes it as the opcode: it must not be sent in place
    // of a rule command.
    EXPECT_EQ(Commands(0x02A0) + Commands(0x0200), 0u);
}

// ---- resource locks ----

// The global configuration lock answers "no work" through its status word once the work it guards
// is done; the change lock held by another function is busy until it expires.
TEST_F(HalvSwitchTest, ResourceLocks_NoWorkAndBusy) {
    Start();
    Adapter().Resources[HALV_GLOBAL_CFG_LOCK_RES_ID].NoWork = true;
    EXPECT_EQ(halv_acquire_res(&Hw(), HALV_GLOBAL_CFG_LOCK_RES_ID, HALV_RES_WRITE, 60000), HALV_ERR_AQ_NO_WORK);
    EXPECT_TRUE(LogHas("resource indicates no work to do."));
    // "No work" does not grant the lock, so there is nothing for the caller to release.
    EXPECT_EQ(Adapter().Resources[HALV_GLOBAL_CFG_LOCK_RES_ID].Owner, emu::EmuHalvResource::kFree);

    emu::EmuHalvResource& change = Adapter().Resources[HALV_CHANGE_LOCK_RES_ID];
    // The tested adapter is function 0, so owner 1 is another function. Its hold ends 2,000 ms
    // from now on the emulated clock.
    change.Owner = 1;
    change.ExpiresNs = Now() + 2000 * kMs;
    uint32_t timeout = 30000;
    // The plain request does not wait: it fails at once, with the firmware's busy code 12 in
    // last_fw_status.
    EXPECT_EQ(halv_aq_req_res(&Hw(), HALV_CHANGE_LOCK_RES_ID, HALV_RES_WRITE, &timeout), HALV_ERR_AQ_ERROR);
    EXPECT_EQ(Hw().cq[HALV_CQ_ADMIN].last_fw_status, 12u);
    const uint64_t start = Now();
    // halv_acquire_res repeats the request until the other function's hold has expired. The bounds
    // of 900 and 3,000 ms check that it did wait, and that it took the lock soon after the expiry
    // instead of using up its 30,000 ms.
    EXPECT_EQ(halv_acquire_res(&Hw(), HALV_CHANGE_LOCK_RES_ID, HALV_RES_WRITE, 30000), HALV_SUCCESS);
    EXPECT_GE(Now() - start, 900 * kMs);
    EXPECT_LT(Now() - start, 3000 * kMs);
    EXPECT_EQ(change.Owner, 0);
    halv_release_res(&Hw(), HALV_CHANGE_LOCK_RES_ID);
    EXPECT_EQ(change.Owner, emu::EmuHalvResource::kFree);
}

}  // namespace

}  // namespace halvswitch_test
