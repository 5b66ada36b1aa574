// The newest 10G generation's firmware versions, resource locks and capability discovery, driven
// against a Ruvik function of the emulated 10G adapter ("model=dravo") through a hand-made record
// hung on the test family's handle, as the Ruvik open will prepare it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../adapters/module3/dravo_i.h"
#include "../adapters/module3/dravo_osdep.h"
#include "../adapters/module3/dravo_ruvik_aci.h"
#include "../adapters/module3/dravo_ruvik_caps.h"
#include "devices/dravo/dravomodel.h"
#include "devices/dravo/dravoruvik.h"
#include "kop.h"
#include "support/dravoruvik.h"
#include "support/loglines.h"

namespace dravo_ruvik_caps_test {

namespace {

// Now() differences are divided by this to give milliseconds, so Now() is taken to count
// nanoseconds: 2,000,000,000 becomes 2000.
constexpr uint64_t kMs = 1'000'000;
// Six minutes, far above the 2 s another agent holds the NVM below, so in that case the wait ends
// because the resource is freed and not because this budget runs out.
constexpr uint32_t kNvmWaitMs = 360'000;

// Adds a debug-message capture to the record fixture. A test calls Start(), then StartLog(), then
// the code under test, and reads the result through Logged(). The first Logged() freezes the
// lines, so it has to come after everything whose output matters.
class RuvikCapsTest : public RuvikRecordTest {
protected:
    // It needs Host, so the tests call it after Start(). It leaves LogTaken alone: a test that
    // captures in a loop has to clear that flag for each case.
    void StartLog() { Log.Start(Host->host(), DRAVO_DEBUG_MESSAGE); }
    // The first call after a capture fetches the lines and keeps them, and later calls search that
    // copy. Messages written after the first call are therefore not seen.
    bool Logged(const std::string& text) {
        if (!LogTaken) {
            Lines = Log.Lines(Host->host());
            LogTaken = true;
        }
        // A match anywhere in a line is enough, so callers can leave out prefixes and indexes they
        // cannot predict.
        return std::any_of(Lines.begin(), Lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
    }

    DebugLogCapture Log;
    std::vector<std::string> Lines;
    // True once Lines holds the current capture. Left true across a second StartLog(), it would
    // make Logged() search the previous case's lines.
    bool LogTaken = false;
};

// ---- versions ----

TEST_F(RuvikCapsTest, Versions_StoredOnSuccess_KeptOnFailure) {
    // The digits of each version all differ, so a swapped major, minor or patch field would show.
    Start("fw_version=2.5.3 api_version=1.7.9");
    ASSERT_EQ(dravo_aci_get_fw_ver(Rec()), DRAVO_SUCCESS);
    EXPECT_EQ(Rec()->fw_version.major, 2);
    EXPECT_EQ(Rec()->fw_version.minor, 5);
    EXPECT_EQ(Rec()->fw_version.patch, 3);
    EXPECT_EQ(Rec()->api_version.major, 1);
    EXPECT_EQ(Rec()->api_version.minor, 7);
    EXPECT_EQ(Rec()->api_version.patch, 9);
    // No key sets the build here, so the expected number is read from the model.
    EXPECT_EQ(Rec()->fw_build, Ruvik().Adapter().FwBuild);
    Stop();

    Start("fault_0x0001=14");
    // Marker values unlike any answer seen above: if they are still there after the failed
    // command, the three fields were not touched.
    Rec()->fw_version = {9, 9, 9, 9};
    Rec()->api_version = {8, 8, 8, 8};
    Rec()->fw_build = 77;
    EXPECT_EQ(dravo_aci_get_fw_ver(Rec()), DRAVO_ERR_ACI_ERROR);
    EXPECT_EQ(Rec()->fw_version.major, 9);
    EXPECT_EQ(Rec()->api_version.minor, 8);
    EXPECT_EQ(Rec()->fw_build, 77u);
}

TEST_F(RuvikCapsTest, VersionString_TextCutAtFirstByteOutside1To127) {
    // The third row has no zero among its 32 bytes, so the length has to come from the limit of
    // the text and not from a terminator. The last row has no usable byte at all, which is refused
    // instead of being sent as an empty text.
    const struct {
        const char* Name;
        std::vector<uint8_t> Text;
        int32_t Status;
        size_t Sent;  // text bytes the firmware received
    } cases[] = {
        {"ends at a zero", {'t', 'a', 'r', 'n', 0, 'x'}, DRAVO_SUCCESS, 4},
        {"ends at 0x80", {'a', 'b', 0x80, 'c'}, DRAVO_SUCCESS, 2},
        {"full 32 bytes", std::vector<uint8_t>(32, 'z'), DRAVO_SUCCESS, 32},
        {"starts outside", {0xFF, 'a'}, DRAVO_ERR_PARAM, 0},
    };
    Start("");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // The empty braces zero driver_string, so a row shorter than the array is followed by
        // zeros and not by leftovers of the previous row.
        dravo_version_string_info info{1, 2, 3, 4, {}};
        std::memcpy(info.driver_string, c.Text.data(), c.Text.size());
        // Cleared for each row, so that the text of an earlier row cannot satisfy the comparison
        // below.
        Ruvik().DriverVersion.clear();
        // The module is started once for the whole table and the count keeps growing, so a refusal
        // is shown by an unchanged count and not by zero.
        const uint32_t before = Commands(0x0002);
        EXPECT_EQ(dravo_aci_send_version_string(Rec(), &info), c.Status);
        if (c.Status != DRAVO_SUCCESS) {
            EXPECT_EQ(Commands(0x0002), before);  // refused before the firmware saw it
            continue;
        }
        // The firmware gets the four version numbers followed by the text without its terminator:
        // the first row gives 1, 2, 3, 4, 't', 'a', 'r', 'n', eight bytes.
        std::vector<uint8_t> expected{1, 2, 3, 4};
        expected.insert(expected.end(), c.Text.begin(), c.Text.begin() + static_cast<std::ptrdiff_t>(c.Sent));
        EXPECT_EQ(Ruvik().DriverVersion, expected);
    }
    EXPECT_EQ(dravo_aci_send_version_string(Rec(), nullptr), DRAVO_ERR_PARAM);
}

// ---- resources ----

TEST_F(RuvikCapsTest, AcquireRes_WaitsWhileTheFirmwareReportsTimeLeft) {
    const struct {
        const char* Keys;
        uint16_t Resource;
        int32_t Status;
        bool SeveralRequests;  // else one
        // Lower bound of the wait; the check below allows less than 2000 ms on top of it.
        uint64_t MinElapsedMs;
        bool TimedOutLine;  // the failure line comes whenever several requests are sent or it fails
    } cases[] = {
        {"", DRAVO_NVM_RES_ID, DRAVO_SUCCESS, false, 0, false},
        // Another agent holds the NVM for 2 s: asked again until it is free.
        {"nvm_owner_ms=2000", DRAVO_NVM_RES_ID, DRAVO_SUCCESS, true, 2000, false},
        // Refused with no time left: one request, the failure and time-out lines.
        {"resource_refuse=refused", DRAVO_NVM_RES_ID, DRAVO_ERR_ACI_ERROR, false, 0, true},
        // Any other resource refused with a code other than busy has no time left either.
        {"", 0x7FFF, DRAVO_ERR_ACI_ERROR, false, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Keys) + " resource " + std::to_string(c.Resource));
        Start(c.Keys);
        StartLog();
        // Drops the lines that Logged() cached for the previous case.
        LogTaken = false;
        const uint64_t start = Now();
        EXPECT_EQ(dravo_acquire_res(Rec(), c.Resource, DRAVO_RES_READ, kNvmWaitMs), c.Status);
        const uint64_t elapsed_ms = (Now() - start) / kMs;
        EXPECT_GE(elapsed_ms, c.MinElapsedMs);
        // The refused cases must end within 2000 ms although the budget is 360,000 ms, which shows
        // that no time left means giving up at once. The held case must end between 2000 and 4000
        // ms.
        EXPECT_LT(elapsed_ms, c.MinElapsedMs + 2000);
        if (c.SeveralRequests) {
            // The exact number depends on the polling interval, so the test asks only for more
            // than one.
            EXPECT_GT(Commands(0x0008), 1u);
        } else {
            EXPECT_EQ(Commands(0x0008), 1u);
        }
        // The line also comes on a success that needed several requests, because the first of them
        // was turned down. Type 1 is how DRAVO_RES_READ is printed.
        EXPECT_EQ(Logged("resource " + std::to_string(c.Resource) + " acquire type 1 failed."),
                  c.Status != DRAVO_SUCCESS || c.SeveralRequests);
        EXPECT_EQ(Logged("resource acquire timed out."), c.TimedOutLine);
        if (c.Status == DRAVO_SUCCESS) {
            // Owner 0 is a real holder, not an empty entry; a free resource is marked with kFree.
            EXPECT_EQ(Ruvik().Adapter().Resources[c.Resource].Owner, 0);
            dravo_release_res(Rec(), c.Resource);
            EXPECT_EQ(Ruvik().Adapter().Resources[c.Resource].Owner, emu::EmuHalvResource::kFree);
            // Read right after the release, before another direct command can replace it. The
            // resource number stands at byte 16 of the descriptor.
            const emu::EmuHalvDescriptor& release = Ruvik().LastCommand[emu::EmuDravoRuvik::kDirect];
            EXPECT_EQ(release.Opcode, 0x0009);
            EXPECT_EQ(release.Word(16), c.Resource);
        }
        Stop();
    }
}

// ---- capabilities ----

TEST_F(RuvikCapsTest, DiscoverCaps_FunctionsAndVsis) {
    const struct {
        const char* Keys;
        bool Tools;
        // The number of bits set in the value of capability 5: 0x0F gives 4 and 0x1FF gives 9.
        uint32_t NumFuncs;
        // The 768 VSIs divided by the functions among the lowest eight bits: 768 / 4 = 192, and
        // 768 / 8 = 96 for 0x1FF. With 0x100 none of those bits is set, and the share is 0 instead
        // of a division by zero.
        uint32_t GuarVsi;
    } cases[] = {
        {"", false, 1, 768},
        {"fwcap_0x0005=0x0F", true, 4, 192},
        // Nine functions, but only the first eight share the VSIs.
        {"fwcap_0x0005=0x1FF", false, 9, 96},
        {"fwcap_0x0005=0x100", false, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        Start(c.Keys, c.Tools);
        ASSERT_EQ(dravo_discover_caps(Rec()), DRAVO_SUCCESS);
        EXPECT_EQ(Rec()->dev_caps.num_funcs, c.NumFuncs);
        EXPECT_EQ(Rec()->func_caps.guar_num_vsi, c.GuarVsi);
        EXPECT_EQ(Rec()->dev_caps.num_vsi_allocd_to_host, 768u);
        // Both lists carry the function bitmap, so the two records have to agree on it.
        EXPECT_EQ(Rec()->func_caps.common_cap.valid_functions, Rec()->dev_caps.common_cap.valid_functions);
        Stop();
    }
}

TEST_F(RuvikCapsTest, DiscoverCaps_ElementFields) {
    // The slashes separate an element's number from its further values: 16/32 ends up as 16 VFs
    // with the base id 32.
    Start("ptp_timer=1 ptp_clock=3 fwcap_0x0013=16/32 fwcap_0x0045=512 fwcap_0x0080=0x2B fwcap_0x0082=7/9/0x1203 "
          "fwcap_0x0049=0 fwcap_0x004B=0 fwcap_0x0048=5 fwcap_0x00C8=1 fwcap_0x0014=2");
    StartLog();
    ASSERT_EQ(dravo_discover_caps(Rec()), DRAVO_SUCCESS);
    const dravo_hw_dev_caps& dev = Rec()->dev_caps;
    const dravo_hw_func_caps& func = Rec()->func_caps;
    // The 100G firmware's list: DCB, RSS, queues, MTU, reset avoidance.
    EXPECT_EQ(dev.common_cap.dcb, 1);
    EXPECT_EQ(dev.common_cap.active_tc_bitmap, 1u);
    EXPECT_EQ(dev.common_cap.maxtc, 8u);
    EXPECT_EQ(dev.common_cap.rss_table_size, 512u);
    EXPECT_EQ(dev.common_cap.rss_table_entry_width, 8u);
    EXPECT_EQ(func.common_cap.num_rxq, 64u);
    EXPECT_EQ(func.common_cap.num_msix_vectors, 65u);
    EXPECT_EQ(func.common_cap.max_mtu, 9728u);
    EXPECT_EQ(func.common_cap.pcie_reset_avoidance, 1);
    EXPECT_EQ(func.common_cap.reset_restrict_support, 1);
    // Added elements.
    EXPECT_EQ(dev.num_vfs_exposed, 16u);
    EXPECT_EQ(func.num_allocd_vfs, 16u);
    EXPECT_EQ(func.vf_base_id, 32u);
    EXPECT_EQ(dev.num_steerplan_fltr, 512u);
    EXPECT_EQ(dev.common_cap.sec_rev_disabled, 1);
    EXPECT_EQ(dev.common_cap.update_disabled, 1);
    EXPECT_EQ(dev.common_cap.nvm_unified_update, 1);
    EXPECT_EQ(dev.common_cap.netlist_auth, 1);
    EXPECT_EQ(dev.common_cap.ext_topo_dev_img_ver_high[1], 7u);
    EXPECT_EQ(dev.common_cap.ext_topo_dev_img_ver_low[1], 9u);
    // From the third value of capability 0x82, 0x1203: the upper byte is the part number 0x12, and
    // the two lowest bits of 0x03 give the load and program flags checked next.
    EXPECT_EQ(dev.common_cap.ext_topo_dev_img_part_num[1], 0x12);
    EXPECT_EQ(dev.common_cap.ext_topo_dev_img_load_en[1], 1);
    EXPECT_EQ(dev.common_cap.ext_topo_dev_img_prog_en[1], 1);
    EXPECT_EQ(func.common_cap.update_pending_nvm, 1);
    EXPECT_EQ(func.common_cap.update_pending_orom, 1);
    EXPECT_EQ(func.common_cap.update_pending_netlist, 0);
    EXPECT_EQ(func.common_cap.zonq, 0);  // a number other than 1
    // Time sync on timer 1 with clock code 3.
    EXPECT_EQ(dev.ts_dev_info.ieee_1588, 1);
    EXPECT_EQ(dev.common_cap.ieee_1588, 1);
    EXPECT_EQ(dev.ts_dev_info.tmr1_owned, 1);
    EXPECT_EQ(dev.ts_dev_info.tmr1_ena, 1);
    EXPECT_EQ(dev.ts_dev_info.tmr0_owned, 0);
    EXPECT_EQ(dev.ts_dev_info.ena_ports, 2u);
    EXPECT_EQ(func.ts_func_info.ieee_1588, 1);
    EXPECT_EQ(func.ts_func_info.clk_freq, 3);
    EXPECT_EQ(func.ts_func_info.time_ref, 3u);
    EXPECT_EQ(func.ts_func_info.tmr_index_owned, 1);
    EXPECT_EQ(func.ts_func_info.tmr_index_assoc, 1);
    EXPECT_EQ(func.common_cap.ieee_1588, 1);
    // Capability 72 is known; 200 is not.
    EXPECT_FALSE(Logged("]: 0x48"));
    // The unknown element is in both lists, so each parser reports it under its own prefix.
    EXPECT_TRUE(Logged("dev caps: unknown capability["));
    EXPECT_TRUE(Logged("func caps: unknown capability["));
    // 0xc8 is 200. The text starts at the bracket because the element's index in the list is left
    // open.
    EXPECT_TRUE(Logged("]: 0xc8"));
    EXPECT_TRUE(Logged("dev caps: ext_topo_dev_img_ver_high[1] = 7"));
}

TEST_F(RuvikCapsTest, DiscoverCaps_UnknownClockFrequency) {
    // 5 is the last known code; 6 and 7 lie just beyond it.
    for (uint32_t code : {5u, 6u, 7u}) {
        SCOPED_TRACE(code);
        Start("ptp_clock=" + std::to_string(code));
        StartLog();
        LogTaken = false;
        ASSERT_EQ(dravo_discover_caps(Rec()), DRAVO_SUCCESS);
        EXPECT_EQ(Rec()->func_caps.ts_func_info.clk_freq, code);
        // An unknown code does not fail the discovery: clk_freq keeps the raw code, while time_ref
        // falls back to 0. Code 5 gives 5 and code 6 gives 0.
        EXPECT_EQ(Rec()->func_caps.ts_func_info.time_ref, code > 5 ? 0u : code);
        EXPECT_EQ(Logged("1588 func caps: unknown clock frequency"), code > 5);
        Stop();
    }
}

// A failed or refused list leaves its record as it was; a device list that fails stops before the
// function list.
TEST_F(RuvikCapsTest, DiscoverCaps_FailureLeavesRecords) {
    const struct {
        const char* Keys;
        int32_t Status;
        // Opcode 0x000B fetches the device list and 0x000A the function list, so a fault on the
        // second leaves the device record already filled.
        bool DevFilled;
        uint32_t FuncLists;
    } cases[] = {
        {"fault_0x000B=14", DRAVO_ERR_ACI_ERROR, false, 0},
        {"fault_0x000B=badcount", DRAVO_ERR_ACI_ERROR, false, 0},
        {"fault_0x000A=14", DRAVO_ERR_ACI_ERROR, true, 1},
        {"fault_0x000A=badcount", DRAVO_ERR_ACI_ERROR, true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        Start(c.Keys);
        // Different fill bytes for the two records; an untouched 32-bit field then reads
        // 0xABABABAB or 0xCDCDCDCD.
        std::memset(&Rec()->dev_caps, 0xAB, sizeof(Rec()->dev_caps));
        std::memset(&Rec()->func_caps, 0xCD, sizeof(Rec()->func_caps));
        EXPECT_EQ(dravo_discover_caps(Rec()), c.Status);
        EXPECT_EQ(Rec()->dev_caps.num_funcs, c.DevFilled ? 1u : 0xABABABABu);
        EXPECT_EQ(Rec()->func_caps.guar_num_vsi, 0xCDCDCDCDu);
        // Zero shows that the function list was not asked for after the device list failed; one
        // shows that its own failure was not retried.
        EXPECT_EQ(Commands(0x000A), c.FuncLists);
        Stop();
    }
}

// The parsers alone: the element count bounds the walk to the buffer.
TEST(RuvikCapsParse, CountWithinTheBuffer) {
    std::vector<uint8_t> buf(DRAVO_ACI_CAPS_BUFFER, 0);
    dravo_aci_caps_elem elem{};
    elem.cap = 5;
    // Bits 0 and 1, which the parser has to count as two functions.
    elem.number = 0x3;
    std::memcpy(buf.data() + buf.size() - sizeof(elem), &elem, sizeof(elem));  // the last element
    dravo_hw_dev_caps dev;
    dravo_hw_func_caps func;
    // Filled with a pattern so that a cleared record can be told from one never written.
    std::memset(&dev, 0xAB, sizeof(dev));
    std::memset(&func, 0xAB, sizeof(func));
    EXPECT_EQ(dravo_parse_dev_caps(&dev, buf.data(), DRAVO_ACI_CAPS_BUFFER, 0), DRAVO_SUCCESS);
    EXPECT_EQ(dev.num_funcs, 0u);  // a zero count leaves the record cleared
    EXPECT_EQ(dev.common_cap.valid_functions, 0u);
    EXPECT_EQ(dravo_parse_dev_caps(&dev, buf.data(), DRAVO_ACI_CAPS_BUFFER, DRAVO_ACI_CAPS_MAX_ELEMS), DRAVO_SUCCESS);
    EXPECT_EQ(dev.num_funcs, 2u);
    // One element more than the buffer holds is refused before the record is cleared, so the 2 of
    // the previous parse stays.
    EXPECT_EQ(dravo_parse_dev_caps(&dev, buf.data(), DRAVO_ACI_CAPS_BUFFER, DRAVO_ACI_CAPS_MAX_ELEMS + 1), DRAVO_ERR_ACI_ERROR);
    EXPECT_EQ(dev.num_funcs, 2u);
    EXPECT_EQ(dravo_parse_func_caps(&func, 1, buf.data(), DRAVO_ACI_CAPS_BUFFER, DRAVO_ACI_CAPS_MAX_ELEMS + 1),
              DRAVO_ERR_ACI_ERROR);
    EXPECT_EQ(func.guar_num_vsi, 0xABABABABu);
}

}  // namespace

}  // namespace dravo_ruvik_caps_test
