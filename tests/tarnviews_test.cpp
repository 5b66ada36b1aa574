// The column formatter and the view rows of -devices and -get, on device records built here.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "support/testhost.h"
#include "tarn.h"

namespace tarnviews_test {

namespace {

// Formats into a string through the formatter's stream form.
std::string Columns(const char* format, ...) {
    // open_memstream allocates the buffer and stores its address and length here when the stream
    // is flushed or closed.
    char* text = nullptr;
    size_t size = 0;
    FILE* stream = open_memstream(&text, &size);
    va_list arguments;
    va_start(arguments, format);
    TarnVPrintColumns(stream, format, arguments);
    va_end(arguments);
    // Closing comes before the read below: until then text and size need not reflect what the
    // formatter wrote.
    std::fclose(stream);
    std::string result(text, size);
    // After the close the buffer belongs to the caller, so it is freed once the string has its own
    // copy.
    std::free(text);
    return result;
}

std::string Blanks(size_t count) { return std::string(count, ' '); }

// Devices built in the test: each port's node holds a location and a PCI identity; the family
// operations answer fixed texts.
class Devices {
public:
    Devices() { TarnListInitialize(&List); }
    // Each device record in the list owns a port list of its own. These are freed first, while the
    // records can still be reached through List; freeing List first would lose the only way to
    // them.
    ~Devices() {
        for (auto* item = TarnListGetFirstItem(&List); item != nullptr; item = TarnListGetNextItem(item)) {
            TarnListFree(&static_cast<TARN_DEVICE*>(TarnListGetItemData(item))->Ports);
        }
        TarnListFree(&List);
    }
    // Adds one device with functions 0 to ports - 1 and gives the record held in the list, so a
    // test can change operations or states afterwards and the views see the change. ports must be
    // at least 1, because the active port is taken from the nodes added here; a device without
    // ports is put in the list directly.
    TARN_DEVICE& Add(uint32_t segment, uint32_t bus, uint32_t ports, uint16_t device_id) {
        TARN_DEVICE device{};
        device.Operations.GetConnectorType = [](TARN_DEVICE*, uint32_t) { return "QSFP28"; };
        device.Operations.GetPortSpeed = [](TARN_DEVICE*, uint32_t) { return "25"; };
        device.Operations.GetQuadsCount = [](TARN_DEVICE*) { return "Dual"; };
        device.Operations.GetLanesPerPfCount = [](TARN_DEVICE*, uint32_t) { return "1"; };
        for (uint32_t function = 0; function < ports; function++) {
            Nodes.push_back(std::make_unique<VREX_ADAPTER_NODE>());
            VREX_ADAPTER_NODE* node = Nodes.back().get();
            // The segment starts at bit 24, the function at bit 13 and the bus sits in the low
            // bits. Function 3 on bus 59 of segment 0 gives 3 << 13 | 59 = 0x603B.
            node->Location.Packed = segment << 24 | function << 13 | bus;
            // The identity is stored low byte first, as in PCI configuration space: 4E 7A is
            // vendor 7A4E, and device 0x1FAB becomes AB 1F.
            node->PciHeader[0] = 0x4E;
            node->PciHeader[1] = 0x7A;
            node->PciHeader[2] = static_cast<uint8_t>(device_id);
            node->PciHeader[3] = static_cast<uint8_t>(device_id >> 8);
            TARN_PORT port{node, node, TARN_PORT_OPENED};
            // EXPECT is used because ASSERT returns without a value and so cannot stand in a
            // function that returns a reference.
            EXPECT_EQ(TarnListAddItemData(&device.Ports, &port, sizeof(port)), TARN_SUCCESS);
        }
        // Index of this device's first node. With four nodes from an earlier device and one port
        // added now, 5 - 1 = 4 selects the new node, not the first one of the whole vector.
        device.ActivePort = Nodes[Nodes.size() - ports].get();
        EXPECT_EQ(TarnListAddItemData(&List, &device, sizeof(device)), TARN_SUCCESS);
        return *static_cast<TARN_DEVICE*>(TarnListGetItemData(TarnListGetLastItem(&List)));
    }

    TARN_LIST List;
    // Ports and ActivePort keep raw pointers to the nodes. Holding each node by unique_ptr keeps
    // its address fixed while the vector grows, and the nodes are destroyed only after the
    // destructor body has freed the lists.
    std::vector<std::unique_ptr<VREX_ADAPTER_NODE>> Nodes;
};

// Runs the print and gives what it wrote to standard output.
template <class Print>
std::string Printed(Print print, uint32_t* status) {
    // Only one capture of standard output can be active at a time, so print must not start one
    // itself.
    testing::internal::CaptureStdout();
    *status = print();
    // Empties the stdio buffer while the capture is still active, so that the text ends up in this
    // capture and not in a later one.
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

const std::string kDefaultHeader =
    "NIC Seg:Bus:Fun   Ven-Dev   Connector Ports Speed    Quads  Lanes per PF\n"
    "=== ============= ========= ========= ===== ======== ====== ============\n";

}  // namespace

// ---- column formatter ----

TEST(TarnColumns, WrappingColumn_BreaksAfterABreakCharacterAndBlanksTheRest) {
    // The chunk "2x50+2x25-" has 10 characters and is padded to 11. On the second line the rest,
    // "2x50", gets 7 blanks, and the literal bars and the number 7 are each replaced by a blank,
    // so the columns stay aligned.
    EXPECT_EQ(Columns("|%#11@-,@s|%d\n", "2x50+2x25-2x50", 7),
              "|2x50+2x25- |7\n"
              " 2x50" +
                  Blanks(7) + "  \n");
}

TEST(TarnColumns, BreakCharacters_AreTriedInTheirListedOrder) {
    // "-" gives a break at position 5, so "," (which would break earlier) is not tried.
    EXPECT_EQ(Columns("%#8@-,@s\n", "ab,cd-efgh"), "ab,cd-  \nefgh    \n");
    // With the comma listed first the chunk ends after "ab,". The rest, "cd-efgh", has 7
    // characters and fits into 8, so its "-" causes no further break.
    EXPECT_EQ(Columns("%#8@,-@s\n", "ab,cd-efgh"), "ab,     \ncd-efgh \n");
}

TEST(TarnColumns, BreakCharacterInTheLastPlace_EndsTheChunkAndItsRepeatsAreSkipped) {
    // The first "-" is the fifth character and just fills the width. The second one is dropped,
    // otherwise the next line would begin with it.
    EXPECT_EQ(Columns("%#5@-@s.\n", "abcd--efg"), "abcd-.\nefg   \n");
}

TEST(TarnColumns, ColumnWithoutBreak_IsCutAfterWidthLessOneCharacters) {
    // Without a list of break characters a width of 5 takes 4 characters and a blank, so
    // neighbouring columns never touch: "abcd", then "efgh". The brackets appear on the first line
    // only.
    EXPECT_EQ(Columns("[%#5s]\n", "abcdefgh"), "[abcd ]\n efgh  \n");
    EXPECT_EQ(Columns("[%#29s]\n", "4x25"), "[4x25" + Blanks(25) + "]\n");
}

TEST(TarnColumns, BlankConversion_ConsumesItsArgumentAndPrintsNothing) {
    // The skipped 5 and "hidden" must still be taken from the argument list, or the %s after them
    // would receive the number. The width in %!2d leaves no blanks either.
    EXPECT_EQ(Columns("%!2d%s|%!s%d\n", 5, "x", "hidden", 6), "x|6\n");
}

TEST(TarnColumns, FormatWithoutColumns_PrintsLikePrintf) {
    // Covers the plain conversions with edge values: 4000000000 would turn negative if printed as
    // signed, and %3.3s must cut "abcdef" to "abc".
    const char* format = "%2d) %03d:%-5s %04x-%04X %c|%u %3.3s|\n";
    char expected[256];
    std::snprintf(expected, sizeof(expected), format, 7, 59, "ab", 0x7a4e, 0x1fab, 'q', 4000000000u, "abcdef");
    EXPECT_EQ(Columns(format, 7, 59, "ab", 0x7a4e, 0x1fab, 'q', 4000000000u, "abcdef"), expected);
}

TEST(TarnColumns, LongBrandingName_ContinuesInItsColumnOnTheNextLines) {
    const char* name = "Ethernet Network Adapter for Open Compute Project 3.0 Quad Port";
    // The blank is the break character here. "Project" would end at position 49, beyond 45, so the
    // break falls after "Compute". The 16 blanks on the second line stand for the index (4), the
    // mode column (11) and the separator (1).
    EXPECT_EQ(Columns("%2d) %#11@-,@s %#45@ @s|\n", 1, "4x25", name),
              " 1) 4x25" + Blanks(7) + " Ethernet Network Adapter for Open Compute    |\n" + Blanks(16) +
                  "Project 3.0 Quad Port" + Blanks(24) + " \n");
}

TEST(TarnTrimRight, RemovesTrailingWhiteSpaceOnly) {
    char text[] = " a b \t\r\n\v\f ";
    TarnTrimRight(text);
    EXPECT_STREQ(text, " a b");
    // With nothing but white space the scan has to stop at the start of the text and leave an
    // empty string.
    char blank[] = " \t";
    TarnTrimRight(blank);
    EXPECT_STREQ(blank, "");
    // A null text must be accepted; the test passes here if the call returns.
    TarnTrimRight(nullptr);
}

// ---- views ----

TEST(TarnViews, DefaultView_ShowsEachDeviceOnOneRow) {
    Devices devices;
    // A device's row shows what the family gives for its last port.
    TARN_DEVICE& quad = devices.Add(0, 59, 4, 0x1FAB);
    // Port numbers start at 0, so the last of four is 3. Any other port answers "?", which would
    // show up in the row if the view asked for the wrong one.
    quad.Operations.GetConnectorType = [](TARN_DEVICE*, uint32_t port) { return port == 3 ? "QSFP28" : "?"; };
    quad.Operations.GetPortSpeed = [](TARN_DEVICE*, uint32_t port) { return port == 3 ? "25" : "?"; };
    quad.Operations.GetLanesPerPfCount = [](TARN_DEVICE*, uint32_t port) { return port == 3 ? "1" : "?"; };
    TARN_DEVICE& single = devices.Add(1, 60, 1, 0x1000);
    single.Operations.GetPortSpeed = [](TARN_DEVICE*, uint32_t) { return "N/A"; };
    single.Operations.GetQuadsCount = [](TARN_DEVICE*) { return "Single"; };

    uint32_t status = 99;
    std::string out = Printed([&] { return TarnPrintDevicesListDefaultView(&devices.List); }, &status);
    // Bus and segment are decimal. A device with one port shows a single function number instead
    // of a range, and " Gbps" is left out when the speed is N/A.
    EXPECT_EQ(out, kDefaultHeader +
                       " 1) 000:059:00-03 7a4e-1FAB QSFP28    4     25  Gbps Dual   1\n"
                       " 2) 001:060:00    7a4e-1000 QSFP28    1     N/A      Single 1\n");
    EXPECT_EQ(status, TARN_SUCCESS);
}

TEST(TarnViews, DefaultView_InvalidActiveOptionShowsNotAvailableAndGives21) {
    Devices devices;
    TARN_DEVICE& invalid = devices.Add(0, 59, 2, 0x1000);
    // The two fields work together: the second device keeps the values Add gives it and is shown
    // normally, so the option counts as invalid only once the options have been read. Speed, quads
    // and lanes then become N/A, while connector and port count are still shown.
    invalid.PortOptionsState = TARN_PORT_OPTIONS_READ;
    invalid.ActiveOptionValid = 0;
    devices.Add(0, 61, 2, 0x1000);

    uint32_t status = 0;
    std::string out = Printed([&] { return TarnPrintDevicesListDefaultView(&devices.List); }, &status);
    EXPECT_EQ(out, kDefaultHeader +
                       " 1) 000:059:00-01 7a4e-1000 QSFP28    2     N/A      N/A    N/A\n"
                       " 2) 000:061:00-01 7a4e-1000 QSFP28    2     25  Gbps Dual   1\n");
    // The good second device does not reset the status left by the first.
    EXPECT_EQ(status, TARN_CORRUPTED_PORT_CONFIG);
}

TEST(TarnViews, DefaultView_DeviceWithoutPortIsSkippedWithItsStatus) {
    Devices devices;
    // Put in the list directly, because Add needs at least one port.
    TARN_DEVICE empty{};
    ASSERT_EQ(TarnListAddItemData(&devices.List, &empty, sizeof(empty)), TARN_SUCCESS);
    devices.Add(0, 59, 1, 0x1000);
    uint32_t status = 0;
    std::string out = Printed([&] { return TarnPrintDevicesListDefaultView(&devices.List); }, &status);
    // The row is numbered 2: the skipped device keeps its number, so the index still matches the
    // position in the list.
    EXPECT_EQ(out, kDefaultHeader + " 2) 000:059:00    7a4e-1000 QSFP28    1     25  Gbps Dual   1\n");
    EXPECT_EQ(status, TARN_INVALID_PARAMETER);
}

TEST(TarnViews, FeatureViews_ShowTheStateOfEachDevice) {
    Devices devices;
    // Each device gets just one of the two feature states, so a view that read the wrong field
    // would show N/A where a state is expected.
    devices.Add(0, 59, 4, 0x1000).TxBalancingState = TARN_FEATURE_ENABLED;
    devices.Add(0, 94, 2, 0x2000).SiovState = TARN_FEATURE_DISABLED;

    uint32_t status = 99;
    std::string out = Printed([&] { return TarnPrintDeviceFeatureStatus(&devices.List, false, 0); }, &status);
    EXPECT_EQ(out,
              "NIC Seg:Bus:Fun   Ven-Dev   tx_balancing\n"
              "=== ============= ========= ==============\n"
              " 1) 000:059:00-04 7a4e-1000 Enabled\n"
              " 2) 000:094:00-02 7a4e-2000 N/A\n");
    EXPECT_EQ(status, TARN_SUCCESS);
    out = Printed([&] { return TarnPrintDeviceFeatureStatus(&devices.List, false, 1); }, &status);
    EXPECT_EQ(out,
              "NIC Seg:Bus:Fun   Ven-Dev   S-IOV\n"
              "=== ============= ========= ========\n"
              " 1) 000:059:00-04 7a4e-1000 N/A\n"
              " 2) 000:094:00-02 7a4e-2000 Disabled\n");

    // The one-device form needs exactly one device.
    out = Printed([&] { return TarnPrintDeviceFeatureStatus(&devices.List, true, 0); }, &status);
    EXPECT_EQ(out, "");
    EXPECT_EQ(status, TARN_INVALID_PARAMETER);
    // The features are numbered 0 for tx_balancing and 1 for S-IOV; 2 is the first number without
    // a feature.
    out = Printed([&] { return TarnPrintDeviceFeatureStatus(&devices.List, false, 2); }, &status);
    EXPECT_EQ(status, TARN_INVALID_PARAMETER);
}

TEST(TarnViews, FeatureViewOfOneDevice_HasNoIndexColumn) {
    Devices devices;
    devices.Add(0, 59, 4, 0x1000).SiovState = TARN_FEATURE_ENABLED;
    uint32_t status = 99;
    // Reached by feature name: with one device in the list "siov" selects the one-device form of
    // feature 1.
    std::string out = Printed([&] { return TarnPrintDevicesData(&devices.List, "siov"); }, &status);
    EXPECT_EQ(out,
              "Seg:Bus:Fun   Ven-Dev   S-IOV\n"
              "============= ========= ========\n"
              "000:059:00-04 7a4e-1000 Enabled\n");
    EXPECT_EQ(status, TARN_SUCCESS);
}

TEST(TarnViews, FeatureStateTexts) {
    EXPECT_STREQ(TarnFeatureStateToString(TARN_FEATURE_ENABLED), "Enabled");
    EXPECT_STREQ(TarnFeatureStateToString(TARN_FEATURE_DISABLED), "Disabled");
    EXPECT_STREQ(TarnFeatureStateToString(TARN_FEATURE_STATE_UNKNOWN), "N/A");
    // A value outside the known states falls back to the same text as the unknown state.
    EXPECT_STREQ(TarnFeatureStateToString(7), "N/A");
}

// The branding name comes from the access layer for the device's location: a machine with a
// generic controller of the maker at 0:59 (0:3b in the machine text, which is hexadecimal).
class BrandedViews : public ::testing::Test {
protected:
    // The host has to exist before the access layer starts, since that runs on the machine the
    // host describes.
    void SetUp() override {
        Host = std::make_unique<TestHost>("function 0:3b:0.0 vendor=0x7A4E device=0x0F00\n");
        ASSERT_EQ(KopInitializeOsEx(KOP_INIT_OS_QUIET | KOP_INIT_OS_DRIVERLESS), KOP_SUCCESS);
    }
    // The reverse of SetUp: the access layer is closed while its host still exists.
    void TearDown() override {
        KopExitOs();
        Host.reset();
    }
    std::unique_ptr<TestHost> Host;
};

TEST_F(BrandedViews, BrandingView_WrapsTheModeColumn) {
    Devices devices;
    // The length 15 is the 14 characters of the text and its terminating zero.
    KopStringCopy(devices.Add(0, 59, 2, 0x0F00).Description, TARN_DESCRIPTION_SIZE, "2x50+2x25-2x50", 15);
    uint32_t status = 99;
    std::string out = Printed([&] { return TarnPrintDevicesListBrandingView(&devices.List); }, &status);
    // The second line starts with 22 blanks for index, location and identity (4 + 8 + 10). The
    // last 46 are the separator and the empty 45-character name column.
    EXPECT_EQ(out,
              "NIC Seg:Bus Ven-Dev   Mode        Adapter Name\n"
              "=== ======= ========= =========== =============================================\n"
              " 1) 000:059 7a4e-0F00 2x50+2x25-  Ethernet Controller Evaluation Board" +
                  Blanks(9) + "\n" + Blanks(22) + "2x50" + Blanks(7) + Blanks(46) + "\n");
    EXPECT_EQ(status, TARN_SUCCESS);
}

TEST_F(BrandedViews, InvalidActiveOption_IsReportedBeforeTheViewAndShownAsNotAvailable) {
    Devices devices;
    TARN_DEVICE& device = devices.Add(0, 59, 4, 0x0F00);
    // A mode text is present on purpose: the view must show N/A in its place when the active
    // option is invalid.
    KopStringCopy(device.Description, TARN_DESCRIPTION_SIZE, "4x25", 5);
    device.PortOptionsState = TARN_PORT_OPTIONS_READ;
    device.ActiveOptionValid = 0;
    uint32_t status = 0;
    std::string out = Printed([&] { return TarnPrintDevicesListView(&devices.List, "branding"); }, &status);
    EXPECT_EQ(out,
              "An invalid port option is set for [00.059.000.00-03] Ethernet Controller Evaluation Board.\n"
              "\n"
              "NIC Seg:Bus Ven-Dev   Mode        Adapter Name\n"
              "=== ======= ========= =========== =============================================\n"
              " 1) 000:059 7a4e-0F00 N/A         Ethernet Controller Evaluation Board" +
                  Blanks(9) + "\n");
    EXPECT_EQ(status, TARN_CORRUPTED_PORT_CONFIG);
}

}  // namespace tarnviews_test
