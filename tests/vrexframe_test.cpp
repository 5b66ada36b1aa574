// Test frames of the diagnostics library, frame side: the node's header stack and the defaults of
// its header types, payload patterns, header lengths, FCoE template frames, flow-control frames, the
// CRC-32, the received-frame parsers and frame utilities, the parameter record's dump, and the
// public frame-building entries. Nodes are opened on the test family (tests/support/testfamily)
// of an emulated "model=test" device; the family's tag-header slots are filled by this file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "kop.h"
#include "support/testfamily.h"
#include "support/testhost.h"
#include "vrex.h"
#include "vrexpacket.h"

namespace vrexframe_test {

namespace {

constexpr uint32_t kModule = 6;
// The machine text declares a single function, so the adapter list that SetUp builds has this
// device as item 0.
const std::string kMachine =
    "machine pyx_driver=loaded\n"
    "function 0:3:0.0 vendor=0x7A4E device=0x0E57 subvendor=0x7A4E subdevice=0x0001 model=test "
    "bar0=mem32:0xF0000000:0x10000 driver=brakd unit=0\n";

// ---- the family's tag-header slots: words per selector, calls recorded ----

struct TagSlots {
    // Each array answers one selector of TagWords. A test stores raw device words here before it
    // adds a tag header, and the library cuts its fields out of them. In all three arrays the
    // third word is the shift count of the length field, and Sia keeps the shifts of its two flags
    // in its fourth and fifth words.
    uint32_t CtsL2[5] = {};
    uint32_t CtsL3[5] = {};
    uint32_t Sia[5] = {};
    std::vector<uint8_t> DoubleVlan;                        // EnableDoubleVlanTag arguments
    std::vector<std::pair<uint32_t, uint32_t>> SiaUpdates;  // UpdateSiaHeaderInfo words
};
// The slots are plain function pointers with no room for a context argument, so their data has to
// be global. It outlives a single test. SetUp therefore resets it, and a loop that counts recorded
// calls has to reset it for each case as well.
TagSlots g_tags;

uint32_t TagWords(KOP_ADAPTER_HANDLE, uint32_t selector, uint32_t* w0, uint32_t* w1, uint32_t* w2, uint32_t* w3,
                  uint32_t* w4) {
    // The selector picks one of three word sets. For any other value the function returns an error
    // before it touches the outputs, so the caller's variables keep their old contents.
    const uint32_t* words = selector == 0x10000000   ? g_tags.CtsL2
                            : selector == 0x20000000 ? g_tags.CtsL3
                            : selector == 0x40000000 ? g_tags.Sia
                                                     : nullptr;
    if (words == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t* out[5] = {w0, w1, w2, w3, w4};
    for (int i = 0; i < 5; ++i) {
        // A caller may pass null for words it does not need; those are skipped and the others are
        // still delivered.
        if (out[i] != nullptr) *out[i] = words[i];
    }
    return KOP_SUCCESS;
}

uint32_t TagDoubleVlan(KOP_ADAPTER_HANDLE, uint8_t enable) {
    // Each call appends, so a test can check the number of calls as well as their arguments.
    g_tags.DoubleVlan.push_back(enable);
    return KOP_SUCCESS;
}

uint32_t TagSiaUpdate(KOP_ADAPTER_HANDLE, uint32_t word0, uint32_t word1) {
    g_tags.SiaUpdates.emplace_back(word0, word1);
    return KOP_SUCCESS;
}

// SetUp hands this function to the test family as its FillSlots hook. The hook works on an adapter
// handle, so the slots belong to that one handle and have to be filled again for a newly opened
// adapter.
void FillTagSlots(KOP_ADAPTER_HANDLE handle) {
    handle->Functions.GetCtsSiaHeaderInfo = TagWords;
    handle->Functions.EnableDoubleVlanTag = TagDoubleVlan;
    handle->Functions.UpdateSiaHeaderInfo = TagSiaUpdate;
}

// A copy of a field, for the packed header records whose members cannot be bound by reference.
template <typename T>
T Value(T value) {
    return value;
}

// Copies a byte range into a vector so that EXPECT_EQ compares contents instead of pointers. The
// caller must make sure that `length` bytes can be read at `data`.
std::vector<uint8_t> Bytes(const uint8_t* data, size_t length) { return std::vector<uint8_t>(data, data + length); }

// The debug text written while `body` runs, without the "%08x:%05d: " prefix of each print and
// without the log file's own opening and closing lines.
template <typename Body>
std::string DebugText(TestHost& host, uint32_t mask, Body body) {
    const std::string file = "frames-debug.log";
    EXPECT_EQ(KopOpenDebugLogFile(file.c_str()), KOP_SUCCESS);
    // Measured after the file is open, so text left by an earlier call in the same test is cut
    // off. The tag-header test depends on this, as it captures output once per case from the same
    // host.
    size_t start = host->FileContents(file).size();
    // The mask is raised only around `body` and dropped before the file is closed, so no debug
    // print from opening or closing is enabled through it.
    KopSetDebugPrintMask(mask);
    body();
    KopSetDebugPrintMask(0);
    KopCloseDebugLogFile();
    static const std::regex prefix("[0-9a-f]{8}:[0-9]{5}: ");
    static const std::regex banner("-------------(Opening|Closing) debuglog file-------------\n");
    // The expressions are not tied to line starts. Text of the same shape in the middle of a line
    // would be removed as well, so a test should not expect such text in its output.
    return std::regex_replace(std::regex_replace(host->FileContents(file).substr(start), prefix, ""), banner, "");
}

// The same as lines.
template <typename Body>
std::vector<std::string> DebugLines(TestHost& host, uint32_t mask, Body body) {
    const std::string text = DebugText(host, mask, body);
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        // A last piece without a newline still counts as a line, and empty lines are kept:
        // "a\n\nb" gives "a", "" and "b". A final newline adds no extra line, and empty text gives
        // an empty vector, which is how a test checks that nothing was printed.
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// Every test gets a fresh emulated machine and one opened node with an empty header stack. SetUp
// goes from the host to the library, the adapter list and the node, and TearDown undoes this in
// reverse. Tests stack headers with Add from the inside out, since a header takes its defaults
// from the one added just before it. Then they look at the slot, or let the library build or
// measure a frame from the stack.
class VrexFrameTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_tags = TagSlots{};
        // The hook has to be in place before VrexInitializeAdapter opens the node, because later
        // tag headers read their words through the slots it fills.
        Family().FillSlots = FillTagSlots;
        Host = std::make_unique<TestHost>(kMachine);
        ASSERT_EQ(KopInitializeOsEx(KOP_INIT_OS_QUIET | KOP_INIT_OS_SKIP_VERSION_CHECK), KOP_SUCCESS);
        // A filter still set in the library could hide the test device, so it is cleared before
        // the list is made.
        VrexClearAdapterFilter();
        ASSERT_EQ(VrexGenerateAdapterList(VREX_LIST_SUPPORTED_ADAPTERS, 0, &List), KOP_SUCCESS);
        Node = VrexGetAdapterListItem(List, 0);
        // A failed ASSERT here ends SetUp only. GoogleTest then skips the test body but still runs
        // TearDown, so TearDown has to cope with a setup that stopped halfway.
        ASSERT_NE(Node, nullptr);
        // The Tx/Rx flag is what makes the library allocate the header stack; opened with
        // KOP_INIT_EEPROM alone the node has none.
        ASSERT_EQ(VrexInitializeAdapter(KOP_INIT_TXRX, Node), KOP_SUCCESS);
        const uint8_t mac[6] = {0x00, 0x1B, 0x21, 0x0A, 0x0B, 0x0C};
        // Replaces the address the node was opened with by known bytes. It must follow the
        // initialisation, and the wake-up payload pattern test spells these bytes out in its
        // expected data.
        std::memcpy(Node->MacAddress, mac, 6);
        ASSERT_NE(Node->HeaderStack, nullptr);
    }
    // The order matters: the list and its nodes are freed while the library still runs, and the
    // library is shut down while the emulated host it works on still exists.
    void TearDown() override {
        VrexFreeAdapterList(&List);
        if (Host) KopExitOs();
        Host.reset();
    }
    TestFamilyConfig& Family() { return Module.Config(); }
    // Valid only while the node is open for Tx/Rx. After VrexReleaseAdapter the pointer is null,
    // so tests then check Node->HeaderStack itself.
    VREX_PACKET_HEADER_STACK& Stack() { return *Node->HeaderStack; }
    // Takes the first free slot and returns it, or null when all eight are in use. Slot 0 is the
    // innermost header, so a frame is described from its payload outward.
    VREX_PACKET_HEADER* Add(uint32_t type) { return _VrexAddPacketHeader(Node, type); }

    // Declared before Host and so destroyed after it, which keeps the family's configuration alive
    // as long as the emulated machine.
    TestFamilyModule Module{kModule};
    std::unique_ptr<TestHost> Host;
    VREX_ADAPTER_NODE* List = nullptr;
    VREX_ADAPTER_NODE* Node = nullptr;
};

// ---- the header stack ----

TEST_F(VrexFrameTest, HeaderStack_OpenWithTxRx_AllocatesOnceWithItsStartValues_ReleaseFreesIt) {
    EXPECT_EQ(Value(Stack().FrameCounter), 1u);
    EXPECT_EQ(Value(Stack().TcpSequence), 0u);
    EXPECT_EQ(Value(Stack().CallerBuilt), 0);
    EXPECT_EQ(_VrexGetPacketHeaderCount(&Stack()), 0u);

    // Released and opened again on the same node: this shows that the stack belongs to the open
    // adapter and not to the list entry.
    ASSERT_EQ(VrexReleaseAdapter(Node), KOP_SUCCESS);
    EXPECT_EQ(Node->HeaderStack, nullptr);
    ASSERT_EQ(VrexInitializeAdapter(KOP_INIT_EEPROM, Node), KOP_SUCCESS);  // without the Tx/Rx flag
    EXPECT_EQ(Node->HeaderStack, nullptr);
    // Without a stack there is no slot to give, so adding a header returns null and does not
    // allocate a stack on demand.
    EXPECT_EQ(_VrexAddPacketHeader(Node, VREX_HEADER_ETHERNET), nullptr);
    // The two helpers differ on a null node: allocating counts it as success with nothing to do,
    // clearing reports a bad parameter.
    EXPECT_EQ(_VrexAllocatePacketHeaderStack(nullptr), KOP_SUCCESS);
    EXPECT_EQ(_VrexClearPacketHeaderStack(nullptr), KOP_INVALID_PARAMETER);
}

TEST_F(VrexFrameTest, AddPacketHeader_EthernetAndVlan_TakeTheirEtherTypeFromTheInnerHeader) {
    struct Case {
        uint32_t Inner;  // 0: nothing inside
        uint16_t EtherType;
    };
    // Only inner types with an EtherType of their own change the field. An empty stack, a
    // length-only Ethernet header and TCP directly inside all fall back to 0x8888.
    const Case cases[] = {
        {0, 0x8888},
        {VREX_HEADER_IPV4, 0x0800},
        {VREX_HEADER_IPV6, 0x86DD},
        {VREX_HEADER_PTP, 0x88F7},
        {VREX_HEADER_ETHERNET_LENGTH, 0x8888},
        {VREX_HEADER_TCP, 0x8888},
    };
    for (const Case& c : cases) {
        for (uint32_t outer : {VREX_HEADER_ETHERNET, VREX_HEADER_VLAN}) {
            SCOPED_TRACE(std::to_string(c.Inner) + " under " + std::to_string(outer));
            // Without the clear, each case would see the previous case's outer header as its inner
            // one, and the eight slots would soon run out.
            _VrexClearPacketHeaderStack(Node);
            if (c.Inner != 0) {
                ASSERT_NE(Add(c.Inner), nullptr);
            }
            VREX_PACKET_HEADER* slot = Add(outer);
            ASSERT_NE(slot, nullptr);
            const uint8_t* image = slot->Header;
            EXPECT_EQ(Bytes(image, 6), Bytes(VREX_BROADCAST_ADDRESS, 6));
            EXPECT_EQ(Bytes(image + 6, 6), Bytes(Node->MacAddress, 6));
            if (outer == VREX_HEADER_ETHERNET) {
                EXPECT_EQ(Value(slot->Length), 14u);
                // Slots hold their fields as little-endian words, so 0x0800 lies in memory as 00
                // 08. Network order appears only when a frame is built; the template tests check
                // for the swapped bytes there.
                EXPECT_EQ(VrexGetLe16(image + 12), c.EtherType);
                EXPECT_EQ(Bytes(slot->TypeArea, 2), (std::vector<uint8_t>{0, 1}));
            } else {
                // 18 is the 14-byte Ethernet header plus a 4-byte tag. The tag sits at offset 12,
                // which moves the inner EtherType from offset 12 to offset 16.
                EXPECT_EQ(Value(slot->Length), 18u);
                EXPECT_EQ(VrexGetLe16(image + 12), 0x8100);
                EXPECT_EQ(VrexGetLe16(image + 14), 0x0001);
                EXPECT_EQ(VrexGetLe16(image + 16), c.EtherType);
                EXPECT_EQ(Bytes(slot->TypeArea, 4), (std::vector<uint8_t>{0, 0, 1, 1}));
            }
        }
    }
}

TEST_F(VrexFrameTest, AddPacketHeader_LayerFourPorts_FollowNfsAndVxlanInnersElseKeepTheSlot) {
    struct Case {
        uint32_t Type;
        uint32_t Inner;  // 0: the stack is empty
        uint16_t Source;
        uint16_t Destination;
    };
    // Port 2049 goes to the destination for an NFS call and to the source for a reply, while the
    // other port keeps the type's default. For example, TCP over a reply gives 2049 and 1022. The
    // default pair is swapped for SCTP. An inner type that a header does not handle leaves both
    // ports as the slot held them: VXLAN sets ports for UDP, but not for TCP or SCTP.
    const Case cases[] = {
        {VREX_HEADER_TCP, 0, 1021, 1022},
        {VREX_HEADER_TCP, VREX_HEADER_NFS_REPLY, 2049, 1022},
        {VREX_HEADER_TCP, VREX_HEADER_NFS_CALL, 1021, 2049},
        {VREX_HEADER_TCP, VREX_HEADER_VXLAN, 0x1111, 0x2222},  // kept
        {VREX_HEADER_UDP, 0, 1021, 1022},
        {VREX_HEADER_UDP, VREX_HEADER_NFS_CALL, 1021, 2049},
        {VREX_HEADER_UDP, VREX_HEADER_VXLAN, 1021, 1023},
        {VREX_HEADER_UDP, VREX_HEADER_NFS_REPLY, 2049, 1022},
        {VREX_HEADER_UDP, VREX_HEADER_IPV4, 0x1111, 0x2222},  // kept
        {VREX_HEADER_SCTP, 0, 1022, 1021},
        {VREX_HEADER_SCTP, VREX_HEADER_NFS_CALL, 1022, 2049},
        {VREX_HEADER_SCTP, VREX_HEADER_NFS_REPLY, 2049, 1021},
        {VREX_HEADER_SCTP, VREX_HEADER_VXLAN, 0x1111, 0x2222},  // kept
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.Type) + " over " + std::to_string(c.Inner));
        _VrexClearPacketHeaderStack(Node);
        // Index of the slot the next Add will take: 0 on an empty stack, 1 once an inner header is
        // present.
        uint32_t index = 0;
        if (c.Inner != 0) {
            ASSERT_NE(Add(c.Inner), nullptr);
            index = 1;
        }
        // The marker values go in before Add, so a port the initialiser does not write shows up as
        // 0x1111 or 0x2222 in the result.
        VrexPutLe16(Stack().Headers[index].Header, 0x1111);  // what the free slot held
        VrexPutLe16(Stack().Headers[index].Header + 2, 0x2222);
        VREX_PACKET_HEADER* slot = Add(c.Type);
        // Pointer equality proves that Add used the prepared slot; otherwise the markers would say
        // nothing.
        ASSERT_EQ(slot, &Stack().Headers[index]);
        EXPECT_EQ(VrexGetLe16(slot->Header), c.Source);
        EXPECT_EQ(VrexGetLe16(slot->Header + 2), c.Destination);
    }
    // After a clear a kept port is zero.
    _VrexClearPacketHeaderStack(Node);
    // IPv4 is an inner type that TCP does not handle, so both ports are kept. The clear had zeroed
    // the slot bytes, which makes the 32-bit word holding the two ports 0.
    Add(VREX_HEADER_IPV4);
    EXPECT_EQ(VrexGetLe32(Add(VREX_HEADER_TCP)->Header), 0u);
}

TEST_F(VrexFrameTest, AddPacketHeader_Ipv6NextHeader_ByInnerOrTheSlotsOwnExtensionValue) {
    struct Case {
        uint32_t Inner;     // 0: nothing inside
        uint8_t SlotValue;  // next-header byte the free slot held
        uint8_t Expected;
    };
    // A known inner type decides the byte alone. For an NFS header inside, the slot's old byte
    // decides: an extension value such as 43 or 60 stays, while 7 is none and becomes 254.
    const Case cases[] = {
        {0, 0, 59},
        {VREX_HEADER_TCP, 0, 6},
        {VREX_HEADER_CTS_L3_TAG, 0, 50},
        {VREX_HEADER_NFS_CALL, 0, 0},  // a cleared slot keeps 0, an extension value
        {VREX_HEADER_NFS_CALL, 43, 43},
        {VREX_HEADER_NFS_REPLY, 60, 60},
        {VREX_HEADER_NFS_CALL, 7, 254},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.Inner) + "/" + std::to_string(c.SlotValue));
        _VrexClearPacketHeaderStack(Node);
        uint32_t index = 0;
        if (c.Inner == VREX_HEADER_CTS_L3_TAG) {
            // Setting the type is enough for the slot to count as occupied and to be seen as the
            // inner header, so the IPv6 header lands in slot 1.
            Stack().Headers[0].Type = c.Inner;  // placed by hand: no device words needed
            index = 1;
        } else if (c.Inner != 0) {
            ASSERT_NE(Add(c.Inner), nullptr);
            index = 1;
        }
        // Must come after the inner header is in place, since only then is `index` the slot that
        // Add will return.
        Stack().Headers[index].Header[6] = c.SlotValue;
        VREX_PACKET_HEADER* slot = Add(VREX_HEADER_IPV6);
        ASSERT_NE(slot, nullptr);
        EXPECT_EQ(slot->Header[6], c.Expected);
        EXPECT_EQ(Value(slot->Length), 40u);
        EXPECT_EQ(VrexGetLe32(slot->Header), 0x60000000u);
        EXPECT_EQ(slot->Header[7], 64);
        EXPECT_EQ(VrexGetLe16(slot->Header + 8), 0x2001);
        EXPECT_EQ(Bytes(slot->Header + 24, 16), std::vector<uint8_t>(16, 0xFF));
    }
}

TEST_F(VrexFrameTest, AddPacketHeader_Ipv4_ProtocolByInnerAndDefaults) {
    struct Case {
        uint32_t Inner;
        uint8_t Protocol;
    };
    // Inner types without an IP protocol number of their own, such as VXLAN directly inside, get
    // the same 253 as an empty stack.
    const Case cases[] = {{0, 253},
                          {VREX_HEADER_TCP, 6},
                          {VREX_HEADER_UDP, 17},
                          {VREX_HEADER_SCTP, 132},
                          {VREX_HEADER_IPV6, 41},
                          {VREX_HEADER_ESP, 50},
                          {VREX_HEADER_AH, 51},
                          {VREX_HEADER_NVGRE, 47},
                          {VREX_HEADER_VXLAN, 253}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Inner);
        _VrexClearPacketHeaderStack(Node);
        if (c.Inner != 0) {
            ASSERT_NE(Add(c.Inner), nullptr);
        }
        VREX_PACKET_HEADER* slot = Add(VREX_HEADER_IPV4);
        ASSERT_NE(slot, nullptr);
        EXPECT_EQ(Value(slot->Length), 20u);
        EXPECT_EQ(VrexGetLe16(slot->Header), 0x4500);
        // The total length counts only the 20-byte header at this point, with no payload in it.
        EXPECT_EQ(VrexGetLe16(slot->Header + 2), 20);
        // TTL and protocol share one little-endian word: for TCP it is 255 * 256 + 6 = 0xFF06. The
        // protocol therefore sits at byte 8 of the slot, and moves to byte 9 once the word is in
        // network order.
        EXPECT_EQ(VrexGetLe16(slot->Header + 8), 255 * 256 + c.Protocol);
        EXPECT_EQ(VrexGetLe32(slot->Header + 12), 0xC0A80001u);
        EXPECT_EQ(VrexGetLe32(slot->Header + 16), 0xFFFFFFFFu);
        EXPECT_EQ(VrexGetLe32(slot->TypeArea), 1u);
    }
}

TEST_F(VrexFrameTest, AddPacketHeader_NinthHeader_ReturnsNullAndChangesNothing) {
    // Each Add must return the next slot in turn, which also shows that a stack holds the same
    // type several times.
    for (int i = 0; i < 8; ++i) ASSERT_EQ(Add(VREX_HEADER_UDP), &Stack().Headers[i]);
    // A raw copy of the whole stack covers the counters and type areas too, so a failed Add cannot
    // change any of them unnoticed.
    std::vector<uint8_t> before(reinterpret_cast<uint8_t*>(&Stack()),
                                reinterpret_cast<uint8_t*>(&Stack()) + sizeof(VREX_PACKET_HEADER_STACK));
    EXPECT_EQ(Add(VREX_HEADER_ETHERNET), nullptr);
    std::vector<uint8_t> after(reinterpret_cast<uint8_t*>(&Stack()),
                               reinterpret_cast<uint8_t*>(&Stack()) + sizeof(VREX_PACKET_HEADER_STACK));
    EXPECT_TRUE(before == after);
    EXPECT_EQ(_VrexGetPacketHeaderCount(&Stack()), 8u);
}

TEST_F(VrexFrameTest, AddPacketHeader_TypeWithoutInitialiser_LeavesTheSlotFree) {
    // For these types Add returns the slot but leaves its type 0, which marks it as free. The next
    // Add gets the same slot again, so the loop needs no clear between cases and the result is
    // slot 0 each time. A non-null return alone therefore does not mean that a header was added.
    for (uint32_t type : {VREX_HEADER_802_3, 5u, 28u, VREX_HEADER_LLC, VREX_HEADER_ICMP, 44u}) {
        SCOPED_TRACE(type);
        VREX_PACKET_HEADER* slot = Add(type);
        ASSERT_EQ(slot, &Stack().Headers[0]);
        EXPECT_EQ(Value(slot->Type), 0u);
    }
}

TEST_F(VrexFrameTest, AddPacketHeader_AfterAllocation_FirstAhEspSequenceIs1_FirstFcSeqCntIs0) {
    // Both sequence numbers come from the stack's frame counter, which starts at 1 and is not
    // advanced by adding a header; that is why ESP and AH both show 1.
    VREX_PACKET_HEADER* esp = Add(VREX_HEADER_ESP);
    VREX_PACKET_HEADER* ah = Add(VREX_HEADER_AH);
    ASSERT_NE(esp, nullptr);
    ASSERT_NE(ah, nullptr);
    EXPECT_EQ(Value(esp->Length), 16u);
    EXPECT_EQ(VrexGetLe32(esp->Header), 1u);      // SPI
    EXPECT_EQ(VrexGetLe32(esp->Header + 4), 1u);  // sequence
    EXPECT_EQ(Value(ah->Length), 36u);
    // The AH length field counts 32-bit words minus two: 36 / 4 - 2 = 7.
    EXPECT_EQ(ah->Header[1], 7);
    EXPECT_EQ(VrexGetLe32(ah->Header + 4), 1u);
    EXPECT_EQ(VrexGetLe32(ah->Header + 8), 1u);
    // The 16 bytes from offset 20 complete the 36-byte header and start as zero.
    EXPECT_EQ(Bytes(ah->Header + 20, 16), std::vector<uint8_t>(16, 0));

    for (uint32_t type : {VREX_HEADER_FC_TEMPLATE_64, VREX_HEADER_FC_TEMPLATE_128_B}) {
        _VrexClearPacketHeaderStack(Node);
        VREX_PACKET_HEADER* fc = Add(type);
        ASSERT_NE(fc, nullptr);
        // The FC header stores the frame counter minus one, so a counter of 1 gives sequence count
        // 0, and the counter of 7 set below gives 6.
        EXPECT_EQ(VrexGetLe16(fc->Header + 46), 0);
        EXPECT_EQ(fc->Header[31], type == VREX_HEADER_FC_TEMPLATE_64 ? 0x0E : 0x0D);
        EXPECT_EQ(fc->Header[45], type == VREX_HEADER_FC_TEMPLATE_64 ? 0 : 3);
        EXPECT_EQ(fc->Header[124], 0x42);
    }
    // A later frame counter shows in the next headers.
    Stack().FrameCounter = 7;
    _VrexClearPacketHeaderStack(Node);
    EXPECT_EQ(VrexGetLe32(Add(VREX_HEADER_ESP)->Header + 4), 7u);
    EXPECT_EQ(VrexGetLe16(Add(VREX_HEADER_FC_TEMPLATE_64)->Header + 46), 6);
}

TEST_F(VrexFrameTest, AddPacketHeader_NfsCallAndReply_LengthsAndRpcWords) {
    VREX_PACKET_HEADER* call = Add(VREX_HEADER_NFS_CALL);
    ASSERT_NE(call, nullptr);
    // 52 bytes here against 24 in the eighth slot, so the body makes up 28 bytes of an NFS call.
    EXPECT_EQ(Value(call->Length), 52u);
    EXPECT_EQ(VrexGetLe32(call->Header + 4), 2u);
    EXPECT_EQ(VrexGetLe32(call->Header + 8), 100003u);
    EXPECT_EQ(VrexGetLe32(call->Header + 12), 4u);
    EXPECT_EQ(VrexGetLe32(call->Header + 16), 38u);
    _VrexClearPacketHeaderStack(Node);
    VREX_PACKET_HEADER* reply = Add(VREX_HEADER_NFS_REPLY);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(Value(reply->Length), 32u);
    EXPECT_EQ(VrexGetLe32(reply->Header + 4), 1u);
    // In the eighth slot neither has a body.
    _VrexClearPacketHeaderStack(Node);
    // Seven fillers leave only the last slot for the NFS header.
    for (int i = 0; i < 7; ++i) Add(VREX_HEADER_UDP);
    EXPECT_EQ(Value(Add(VREX_HEADER_NFS_CALL)->Length), 24u);
}

TEST_F(VrexFrameTest, TagHeaders_LengthLimits_UsedUpToTheLimitElseZeroWithTwoLines) {
    struct Case {
        uint32_t Type;
        uint32_t Length;  // the field the adapter reports
        bool Used;
        std::vector<std::string> Lines;
    };
    // Each type is tried at its highest accepted length and at one more. A length above the limit
    // is replaced by 0 and not cut to the limit, and the header is still added, with two debug
    // lines as the only notice. The lengths and the messages belong together, so a new limit means
    // changing both rows of its type.
    const std::vector<Case> cases = {
        {VREX_HEADER_CTS_L2_TAG, 31, true, {}},
        {VREX_HEADER_CTS_L2_TAG,
         32,
         false,
         {"Error: CTSL2 CMD Tag Length exceed the maximum allowed. Set it to zero to prevent a crash",
          "CmdTagLength = 32"}},
        {VREX_HEADER_CTS_L3_TAG, 15, true, {}},
        {VREX_HEADER_CTS_L3_TAG,
         16,
         false,
         {"Error: CTSL3 CMD Tag Length exceed the maximum allowed. Set it to zero to prevent a crash",
          "CmdTagLength = 16,"}},
        {VREX_HEADER_SIA_TAG, 29, true, {}},
        {VREX_HEADER_SIA_TAG,
         30,
         false,
         {"Error: SIA Skip Length exceed the maximum allowed. Set it to zero to prevent a crash",
          "SiaSkipLength = 30"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.Type) + ": " + std::to_string(c.Length));
        g_tags = TagSlots{};
        // The field is (word & mask) >> shift with the shift in the third word.
        if (c.Type == VREX_HEADER_CTS_L2_TAG) {
            // The mask 0x7C0000 is five bits wide, so with its natural shift of 18 the field ends
            // at 31. To report 32 the shift is lowered to 17: 32 << 17 = 0x400000 lies inside the
            // mask, and shifting back by 17 gives 32.
            uint32_t shift = c.Length == 32 ? 17 : 18;  // inside the mask 0x7C0000
            g_tags.CtsL2[0] = c.Length << shift;
            g_tags.CtsL2[1] = 0xABCD1234;  // command EtherType 0x1234
            g_tags.CtsL2[2] = shift;
        } else if (c.Type == VREX_HEADER_CTS_L3_TAG) {
            // The same approach for a four-bit mask: 15 << 19 fills 0x780000 completely, and 16
            // needs the shift 18, where 16 << 18 = 0x400000.
            uint32_t shift = c.Length == 16 ? 18 : 19;  // inside the mask 0x780000
            g_tags.CtsL3[0] = 0xCAFEF00D;
            g_tags.CtsL3[1] = (c.Length << shift) | 0x5A;
            g_tags.CtsL3[2] = shift;
        } else {
            // Here the limit of 29 is below what the field can hold, so 29 and 30 both fit with
            // the shift 18.
            g_tags.Sia[0] = (c.Length << 18) | 0x20000;  // flag B set: no inner EtherType word
            g_tags.Sia[2] = 18;
        }
        _VrexClearPacketHeaderStack(Node);
        // The IPv4 header inside gives the tag something to name: EtherType 0x0800 in the L2 tag
        // and the value 1 in the first optional word of the L3 tag.
        ASSERT_NE(Add(VREX_HEADER_IPV4), nullptr);
        VREX_PACKET_HEADER* slot = nullptr;
        std::vector<std::string> lines = DebugLines(*Host, 0x900000, [&] { slot = Add(c.Type); });
        ASSERT_NE(slot, nullptr);
        EXPECT_EQ(lines, c.Lines);
        // The length that every size below is built from: the reported one when accepted,
        // otherwise 0.
        uint32_t length = c.Used ? c.Length : 0;
        if (c.Type == VREX_HEADER_CTS_L2_TAG) {
            // The test does not set the number of VLAN tags, so it is read back from the header
            // and the other expectations follow from it.
            uint32_t vlans = VrexGetLe32(slot->Header + 16);
            EXPECT_LE(vlans, 2u);
            EXPECT_EQ(VrexGetLe32(slot->Header + 20), length);
            // With two VLAN tags and a length of 31 this is 8 + 62 + 16 = 86 bytes. A rejected
            // length with no VLAN tag leaves just the fixed 16.
            EXPECT_EQ(Value(slot->Length), 4 * vlans + 2 * length + 16);
            EXPECT_EQ(VrexGetLe16(slot->Header + 12), 0x1234);
            EXPECT_EQ(VrexGetLe16(slot->Header + 14), 0x0800);
            // The adapter must be told exactly once per header, with 1 only for two tags.
            // Comparing the whole vector catches a missing or a repeated call.
            EXPECT_EQ(g_tags.DoubleVlan, std::vector<uint8_t>{vlans == 2 ? uint8_t{1} : uint8_t{0}});
        } else if (c.Type == VREX_HEADER_CTS_L3_TAG) {
            // 15 words give 4 * 15 + 16 = 76 bytes, and a rejected length leaves the fixed 16.
            EXPECT_EQ(Value(slot->Length), 4 * length + 16);
            EXPECT_EQ(VrexGetLe32(slot->Header), 0xCAFEF00Du);
            EXPECT_EQ(VrexGetLe32(slot->Header + 12), 0x5A000000u);
            if (length != 0) {
                EXPECT_EQ(VrexGetLe32(slot->Header + 16), 0x00000001u);  // IPv4 inside
                // The last of 15 optional words is at offset 16 + 4 * 14 = 72 and holds its own
                // index, 14.
                EXPECT_EQ(VrexGetLe32(slot->Header + 16 + 4 * (length - 1)), length - 1);
            }
        } else {
            uint32_t vlans = VrexGetLe32(slot->Header + 20);
            EXPECT_EQ(VrexGetLe32(slot->Header + 24), length);
            // With one VLAN tag and a skip length of 29 this is 4 + 58 + 14 = 76. The fixed part
            // is 14 and not 16 because flag B leaves out the inner EtherType word.
            EXPECT_EQ(Value(slot->Length), 4 * vlans + 2 * length + 14);
            EXPECT_EQ(VrexGetLe16(slot->Header + 12), 0x8847);
            ASSERT_EQ(g_tags.SiaUpdates.size(), 1u);
            // The low half repeats the EtherType stored in the header. The upper half is 0x0064
            // only when a VLAN tag is present, and the device word it is merged into is 0 here.
            EXPECT_EQ(g_tags.SiaUpdates[0].second, 0x8847u | (vlans > 0 ? 0x640000u : 0u));
        }
    }
}

// The device's shift counts reach 255; a shift beyond the 32-bit word gives a field of 0.
TEST_F(VrexFrameTest, TagInfo_ShiftsAndFlags_ReadFromTheAdapterWords) {
    g_tags.CtsL2[0] = 0x7C0000;
    g_tags.CtsL2[1] = 0x00018100;
    // C++ does not define a shift of a 32-bit value by 40, and x86 hardware would shift by 8
    // instead, which would give 0x7C00. The expected 0 shows that the library checks the count
    // first.
    g_tags.CtsL2[2] = 40;
    g_tags.CtsL3[0] = 0x12345678;
    g_tags.CtsL3[1] = 0x780000 | 0x3C;
    g_tags.CtsL3[2] = 19;
    // Bits 16 and 17 are the two flags and the 5 sits in the length field from bit 18 up: 0x30000
    // + 0x140000 = 0x170000.
    g_tags.Sia[0] = 0xAB000000 | 0x30000 | (5u << 18);  // 0xAB170000
    g_tags.Sia[1] = 0x9000FFFF;
    g_tags.Sia[2] = 18;
    g_tags.Sia[3] = 16;
    g_tags.Sia[4] = 33;
    KOP_ADAPTER_HANDLE handle = Node->Handle;
    // Starts at a value the reader cannot return here, so the expected 0 proves that it was
    // written; flag_b starts at 7 for the same reason.
    uint32_t length = 99;
    uint16_t command = 0;
    EXPECT_EQ(_VrexGetCtsL2TagInfo(handle, &length, &command), KOP_SUCCESS);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(command, 0x8100);
    uint8_t low = 0;
    uint32_t first = 0;
    EXPECT_EQ(_VrexGetCtsL3TagInfo(handle, &length, &low, &first), KOP_SUCCESS);
    EXPECT_EQ(length, 15u);
    EXPECT_EQ(low, 0x3C);
    EXPECT_EQ(first, 0x12345678u);
    uint32_t flag_a = 0, flag_b = 7, skip = 0;
    EXPECT_EQ(_VrexGetSiaInfo(handle, &flag_a, &flag_b, &skip), KOP_SUCCESS);
    EXPECT_EQ(flag_a, 1u);
    EXPECT_EQ(flag_b, 0u);  // shifted beyond the word
    EXPECT_EQ(skip, 5u);
    EXPECT_EQ(_VrexSetSiaInfo(handle, 0x0064, 0x8847, 0x0001), KOP_SUCCESS);
    ASSERT_EQ(g_tags.SiaUpdates.size(), 1u);
    // The update replaces only the low half of word 0 and keeps the device's upper half:
    // 0xAB170000 with 0x0001 gives 0xAB170001.
    EXPECT_EQ(g_tags.SiaUpdates[0].first, 0xAB170001u);
    // The low half 0xFFFF is replaced by the EtherType, while 0x0064 is merged into the upper
    // half, whose 0x9000 bits survive: 0x9064.
    EXPECT_EQ(g_tags.SiaUpdates[0].second, 0x90648847u);
}

// ---- payload patterns ----

TEST_F(VrexFrameTest, FillPacketPayload_Patterns_WriteTheirBytes) {
    struct Case {
        uint16_t Pattern;
        uint16_t Length;
        std::vector<uint8_t> Expected;  // the first bytes
    };
    // Pattern 9 repeats the length itself, low byte first, so 0x0102 gives 02 01 02 01. Pattern 14
    // writes six 0xFF bytes and then repeats the node's address; 14 bytes hold it once plus its
    // first two bytes. An unknown pattern such as 99 fills with zeros instead of failing.
    const Case cases[] = {
        {0, 300, {0, 1, 2, 3}},
        {4, 8, std::vector<uint8_t>(8, 0x00)},
        {5, 8, std::vector<uint8_t>(8, 0xFF)},
        {6, 8, std::vector<uint8_t>(8, 0xAA)},
        {7, 8, std::vector<uint8_t>(8, 0x5A)},
        {8, 7, {0x0A, 0x0C, 0x0E, 0x05, 0x03, 0x0A, 0x0C}},
        {9, 0x0102, {0x02, 0x01, 0x02, 0x01, 0x02, 0x01}},
        {10, 7, {0x00, 0x08, 0x80, 0x00, 0x08, 0x80, 0x00}},
        {11, 8, std::vector<uint8_t>(8, 0x55)},
        {12, 8, std::vector<uint8_t>(8, 0x00)},
        {99, 8, std::vector<uint8_t>(8, 0x00)},
        {14, 14, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x1B, 0x21, 0x0A, 0x0B, 0x0C, 0x00, 0x1B}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Pattern);
        // The area starts as 0xEE, so an expected 0x00 proves a write and not a byte left alone.
        std::vector<uint8_t> area(c.Length, 0xEE);
        EXPECT_EQ(_VrexFillPacketPayload(Node, c.Pattern, area.data(), c.Length, nullptr, 0), c.Length);
        EXPECT_EQ(Bytes(area.data(), c.Expected.size()), c.Expected);
        if (c.Pattern == 0) {
            // The count wraps after 255, so byte 299 holds 43.
            EXPECT_EQ(area[299], 299 % 256);
        }
        if (c.Pattern == 9) {
            // Offset 0x101 is odd and so gets the high byte of the length, which checks the
            // repetition near the end of the area.
            EXPECT_EQ(area[0x101], 0x01);
        }
    }
    uint8_t area[4] = {};
    // A missing area or a length of 0 is reported as 0 bytes written.
    EXPECT_EQ(_VrexFillPacketPayload(Node, 0, nullptr, 4, nullptr, 0), 0);
    EXPECT_EQ(_VrexFillPacketPayload(Node, 0, area, 0, nullptr, 0), 0);
}

TEST_F(VrexFrameTest, FillPacketPayload_CallerData_RepeatsTheSource_NoSourceWritesNothing) {
    const uint8_t source[4] = {0x11, 0x22, 0x33, 0x44};
    std::vector<uint8_t> area(10, 0xEE);
    // The 4 source bytes go in twice, and the last 2 bytes of the area take the start of a third
    // copy.
    EXPECT_EQ(_VrexFillPacketPayload(Node, 3, area.data(), 10, source, 4), 10);
    EXPECT_EQ(area, (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44, 0x11, 0x22, 0x33, 0x44, 0x11, 0x22}));
    std::vector<uint8_t> untouched(10, 0xEE);
    // Unlike an unknown pattern, caller data without a source does not fall back to zeros: the
    // result is 0 and the area stays as it was.
    EXPECT_EQ(_VrexFillPacketPayload(Node, 3, untouched.data(), 10, nullptr, 4), 0);
    EXPECT_EQ(_VrexFillPacketPayload(Node, 3, untouched.data(), 10, source, 0), 0);
    EXPECT_EQ(untouched, std::vector<uint8_t>(10, 0xEE));
}

// The wake-up pattern writes no more than the area holds (the area is exactly as long as given).
TEST_F(VrexFrameTest, FillPacketPayload_WakeUpPatternOnShortArea_StaysInsideIt) {
    // All three lengths are shorter than the six 0xFF bytes the pattern starts with, so the fill
    // has to stop inside its first part.
    for (uint16_t length : {1, 3, 5}) {
        auto area = std::make_unique<uint8_t[]>(length);
        EXPECT_EQ(_VrexFillPacketPayload(Node, 14, area.get(), length, nullptr, 0), length);
        EXPECT_EQ(Bytes(area.get(), length), std::vector<uint8_t>(length, 0xFF));
    }
}

// With the table 0, 1, ..., 255 the bytes written are the positions of the walk.
TEST_F(VrexFrameTest, FillPacketPayload_RandomWalk_Entries0To250_NewStepEvery250Bytes_NeverStep0) {
    // The walk writes table entries. With the identity table each byte written is the position
    // itself, which makes the steps visible.
    for (int i = 0; i < 256; ++i) Node->RandomTable[i] = static_cast<uint8_t>(i);
    // Must come before srand: if the library seeded the generator during the fill, it would undo
    // the seed chosen here.
    VrexGetRandom();  // the library has seeded the generator; the test reseeds it
    // A seed whose second draw (the first step) has low byte 0.
    unsigned seed = 1;
    // The first draw sets the start and the second the step. The loop looks for a seed whose
    // second draw ends in the byte 0, which happens for about one seed in 256, so the search is
    // short.
    for (;; ++seed) {
        std::srand(seed);
        std::rand();
        if ((std::rand() & 0xFF) == 0) break;
    }
    // The search has used up two draws, so the same seed is set again to let the fill start from
    // the first one.
    std::srand(seed);
    const uint16_t length = 2500;
    std::vector<uint8_t> area(length);
    ASSERT_EQ(_VrexFillPacketPayload(Node, 1, area.data(), length, nullptr, 0), length);
    for (uint8_t b : area) ASSERT_LE(b, 250);
    // Inside each 250-byte block the walk advances by one step (modulo 251); the blocks draw anew.
    std::vector<uint32_t> steps;
    for (uint32_t block = 0; block < length / 250; ++block) {
        SCOPED_TRACE(block);
        uint32_t first = block * 250;
        // Adding 251 keeps the unsigned difference from wrapping: a move from 249 to 3 gives (3 +
        // 251 - 249) % 251 = 5.
        uint32_t step = (area[first + 1] + 251 - area[first]) % 251;
        steps.push_back(step);
        if (block == 0) {
            EXPECT_EQ(step, 1u);  // a drawn 0 becomes 1
        }
        // Starts at the second byte of the block, so a jump between two blocks is never taken for
        // a step.
        for (uint32_t i = first + 1; i < first + 250; ++i) ASSERT_EQ((area[i] + 251 - area[i - 1]) % 251, step);
    }
    // std::unique drops only neighbouring duplicates, so the steps are sorted first. The ten
    // blocks must show at least two different steps.
    std::sort(steps.begin(), steps.end());
    EXPECT_GT(std::unique(steps.begin(), steps.end()) - steps.begin(), 1);
    // Without a node every byte is a fresh random byte.
    std::vector<uint8_t> plain(64, 0);
    EXPECT_EQ(_VrexFillPacketPayload(nullptr, 2, plain.data(), 64, nullptr, 0), 64);
    EXPECT_NE(plain, std::vector<uint8_t>(64, 0));
}

// ---- header lengths ----

TEST_F(VrexFrameTest, GetPacketHeaderLength_ByFrameKind_AndByStack) {
    struct Case {
        uint8_t Kind;
        uint16_t Length;
    };
    // With an empty stack the length comes from the frame kind alone. Kinds the library does not
    // know, such as 30 and 255, give 0 just as kind 0 does.
    const Case cases[] = {{1, 14},   {25, 18}, {4, 22},  {26, 26}, {37, 42}, {2, 48},   {9, 50},   {36, 54},
                          {38, 62},  {23, 64}, {5, 74},  {14, 92}, {15, 96}, {17, 100}, {18, 104}, {16, 112},
                          {22, 128}, {19, 40}, {20, 54}, {51, 28}, {50, 42}, {0, 0},    {30, 0},   {255, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Kind);
        EXPECT_EQ(_VrexGetPacketHeaderLength(Node, c.Kind), c.Length);
    }
    // A filled stack answers for every kind.
    Add(VREX_HEADER_UDP);
    Add(VREX_HEADER_ESP);
    Add(VREX_HEADER_IPV4);
    Add(VREX_HEADER_ETHERNET);
    // ESP adds 6 bytes beyond its own 16, so the sum is 8 + 22 + 20 + 14 = 64. Kind 1 alone would
    // give 14, so the stack clearly takes precedence.
    EXPECT_EQ(_VrexGetPacketHeaderLength(Node, 1), 8 + 16 + 6 + 20 + 14);
    uint16_t length = 0;
    EXPECT_EQ(_VrexGetPacketHeaderStackLength(Node, &length), KOP_SUCCESS);
    EXPECT_EQ(length, 64);

    // SCTP sets the total from its chunks; an unknown type is reported and skipped.
    _VrexClearPacketHeaderStack(Node);
    VREX_PACKET_HEADER* sctp = Add(VREX_HEADER_SCTP);
    VrexPutLe16(sctp->TypeArea + VREX_SCTP_TOTAL_CHUNK_LENGTH, 100);
    Add(VREX_HEADER_IPV4);
    // Placed by hand, because Add leaves the slot free for a type without an initialiser. The
    // Ethernet header after it then goes to slot 3.
    Stack().Headers[2].Type = 5;
    Stack().Headers[2].Length = 9;
    Add(VREX_HEADER_ETHERNET);
    EXPECT_EQ(_VrexGetPacketHeaderStackLength(Node, &length), VREX_HEADER_TYPE_INVALID);
    // SCTP counts 12 header bytes plus the 100 chunk bytes. The unknown header's 9 bytes are left
    // out, and the sum of 146 is delivered even though the call returns an error code.
    EXPECT_EQ(length, 112 + 20 + 14);

    // NFS over TCP counts the record marking.
    _VrexClearPacketHeaderStack(Node);
    Add(VREX_HEADER_NFS_CALL);
    Add(VREX_HEADER_TCP);
    EXPECT_EQ(_VrexGetPacketHeaderStackLength(Node, &length), KOP_SUCCESS);
    // The NFS call has 52 bytes and gets 4 more for the record marking, then TCP adds 20: 76 in
    // all.
    EXPECT_EQ(length, 56 + 20);
}

// ---- CRC-32 ----

TEST_F(VrexFrameTest, CalculateCrc32_CheckValue) {
    const char* text = "123456789";
    // 0xCBF43926 is the published check value of the standard CRC-32 for this text, so the table,
    // the bit order and the final inversion are all covered at once.
    EXPECT_EQ(_VrexCalculateCrc32(reinterpret_cast<const uint8_t*>(text), 9), 0xCBF43926u);
    EXPECT_EQ(_VrexCalculateCrc32(reinterpret_cast<const uint8_t*>(text), 0), 0u);
    // The update function neither sets the start value nor inverts the result. The caller passes
    // 0xFFFFFFFF and complements at the end, which allows a CRC to be carried over several pieces.
    EXPECT_EQ(~_VrexUpdateCrc32(Global_StandardCrc32Table, 0xFFFFFFFF, reinterpret_cast<const uint8_t*>(text), 9),
              0xCBF43926u);
}

// ---- FCoE frames from the template ----

class VrexTemplateTest : public VrexFrameTest {
protected:
    // Builds one frame from a stack holding only the given template and returns the size the
    // builder reports, or 0 when it builds nothing. Parameters and Frame are members because the
    // builder changes them: tests look at the raised packet size and at the bytes behind the
    // frame's end afterwards.
    uint32_t Build(uint32_t type, uint32_t packet_size, uint32_t* crc) {
        _VrexClearPacketHeaderStack(Node);
        Add(type);
        Parameters = VREX_TXRX_PARAMETERS{};
        // The frame type sits above bit 16 and the payload pattern in the low 16 bits.
        Parameters.PacketFormat = (static_cast<uint64_t>(type) << 16) | 0;  // incrementing payload
        Parameters.PacketSize = packet_size;
        // The 0xEE fill shows where the builder stopped writing.
        Frame.assign(VREX_FRAME_BUFFER_SIZE, 0xEE);
        return _VrexBuildPacketFromTemplate(Node, &Parameters, crc, Frame.data());
    }
    VREX_TXRX_PARAMETERS Parameters{};
    std::vector<uint8_t> Frame;
};

TEST_F(VrexTemplateTest, BuildFromTemplate_SizeBelowHeader_RaisedToIt_EmptyPayload) {
    uint32_t crc = 0;
    // The requested 10 bytes are raised to the template's minimum of 64: 56 header bytes, the FC
    // CRC at 56, and the EOF byte at 60 with 3 more bytes behind it.
    EXPECT_EQ(Build(VREX_HEADER_FC_TEMPLATE_64, 10, &crc), 64u);
    EXPECT_EQ(Parameters.PacketSize, 64u);
    EXPECT_EQ(Frame[56 + 4], 0x42);  // EOF right after the template's 56 bytes and the FC CRC
    // The CRC covers the bytes from 32 up to the CRC itself: 64 - 40 = 24, where 40 is the 32
    // bytes in front plus the 8-byte trailer.
    EXPECT_EQ(VrexGetLe32(Frame.data() + 56), _VrexCalculateCrc32(Frame.data() + 32, 24));
    EXPECT_EQ(Frame[64], 0xEE);
    // The builder also leaves the payload length in the adapter's offload context, and here it
    // equals the whole 64-byte frame.
    uint16_t context_length = KopGetAdapterStructure(Node->Handle)->TxOffloadContext.PayloadLength;
    EXPECT_EQ(context_length, 64);
}

TEST_F(VrexTemplateTest, BuildFromTemplate_NinePayloadBytes_ThreePadBytesBeforeTheTrailer) {
    uint32_t crc = 0;
    // 73 is rounded up to a multiple of 4. The payload takes bytes 56 to 64, the padding 65 to 67,
    // the CRC 68 to 71, and the trailer ends at 76.
    ASSERT_EQ(Build(VREX_HEADER_FC_TEMPLATE_64, 64 + 9, &crc), 76u);
    // Network order header fields.
    EXPECT_EQ(Bytes(Frame.data() + 12, 6), (std::vector<uint8_t>{0x81, 0x00, 0x00, 0x01, 0x89, 0x06}));
    EXPECT_EQ(Bytes(Frame.data() + 32, 4), (std::vector<uint8_t>{0x06, 0x00, 0x00, 0x22}));
    EXPECT_EQ(Frame[31], 0x0E);
    EXPECT_EQ(Bytes(Frame.data() + 56, 9), (std::vector<uint8_t>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(Bytes(Frame.data() + 65, 3), std::vector<uint8_t>(3, 0));  // padding
    // The padding is part of the checksum: 36 bytes from offset 32 reach up to byte 67.
    uint32_t expected = _VrexCalculateCrc32(Frame.data() + 32, 76 - 40);
    EXPECT_EQ(VrexGetLe32(Frame.data() + 68), expected);  // least significant byte first
    EXPECT_EQ(Frame[72], 0x42);
    // The value handed back to the caller has its bytes in the opposite order to the one read from
    // the frame, so the two must not be compared directly.
    EXPECT_EQ(crc, __builtin_bswap32(expected));
    // The builder writes the final size back into the stack's slot, so a second build should start
    // from a cleared stack, as Build does.
    EXPECT_EQ(Value(Stack().Headers[0].Length), 76u);
}

TEST_F(VrexTemplateTest, BuildFromTemplate_LongForm_DeviceDataAndTrailerAfterThePayload) {
    uint32_t crc = 0;
    ASSERT_EQ(Build(VREX_HEADER_FC_TEMPLATE_128_B, 132, &crc), 132u);
    EXPECT_EQ(Frame[31], 0x0D);
    EXPECT_EQ(Frame[45], 3);
    EXPECT_EQ(Bytes(Frame.data() + 56, 5), std::vector<uint8_t>(5, 1));
    // The trailer is always the last 8 bytes: in a 132-byte frame the CRC is at 124, covering 92
    // bytes from offset 32, and the EOF byte is at 128.
    EXPECT_EQ(VrexGetLe32(Frame.data() + 124), _VrexCalculateCrc32(Frame.data() + 32, 132 - 40));
    EXPECT_EQ(Frame[128], 0x42);
}

TEST_F(VrexTemplateTest, BuildFromTemplate_FortyBytesOrLess_FcCrcIsZero) {
    // A first slot without template: the frame kind's header length (14 for kind 1) applies.
    _VrexClearPacketHeaderStack(Node);
    Parameters = VREX_TXRX_PARAMETERS{};
    // Kind 1 with payload pattern 0, while the stack stays empty.
    Parameters.PacketFormat = 0x10000;
    Parameters.PacketSize = 30;
    Frame.assign(VREX_FRAME_BUFFER_SIZE, 0);
    uint32_t crc = 0xDEADBEEF;
    // The 30 bytes are padded to 32. The CRC range would be the size minus 40, which leaves
    // nothing to cover here, so the CRC is set to 0 and the start value 0xDEADBEEF is overwritten.
    EXPECT_EQ(_VrexBuildPacketFromTemplate(Node, &Parameters, &crc, Frame.data()), 32u);  // 2 pad bytes
    EXPECT_EQ(crc, 0u);
}

// With the append-FCS byte set the frame gets the Ethernet CRC-32 of all its bytes at its end.
TEST_F(VrexTemplateTest, BuildFromTemplate_AppendFcsByte_AddsTheFrameCrcAtTheEnd) {
    _VrexClearPacketHeaderStack(Node);
    // The switch lives in the slot's type area, so it has to be set after Add and before the
    // build.
    Add(VREX_HEADER_FC_TEMPLATE_64)->TypeArea[VREX_FC_APPEND_FCS] = 1;
    Parameters = VREX_TXRX_PARAMETERS{};
    Parameters.PacketFormat = static_cast<uint64_t>(VREX_HEADER_FC_TEMPLATE_64) << 16;
    Parameters.PacketSize = 64;
    Frame.assign(VREX_FRAME_BUFFER_SIZE, 0xEE);
    // The 4 CRC bytes come on top of the requested 64. The null argument shows that the FC CRC
    // output is optional.
    ASSERT_EQ(_VrexBuildPacketFromTemplate(Node, &Parameters, nullptr, Frame.data()), 68u);
    EXPECT_EQ(VrexGetLe32(Frame.data() + 64), _VrexCalculateCrc32(Frame.data(), 64));
}

TEST_F(VrexTemplateTest, BuildFromTemplate_SizeBeyondTheFrameBuffer_BuildsNothing) {
    uint32_t crc = 0;
    // One byte too many is refused before the first byte is written, while a frame of exactly the
    // buffer size is still built, so the limit is inclusive.
    EXPECT_EQ(Build(VREX_HEADER_FC_TEMPLATE_64, VREX_FRAME_BUFFER_SIZE + 1, &crc), 0u);
    EXPECT_EQ(Frame[0], 0xEE);
    EXPECT_EQ(Build(VREX_HEADER_FC_TEMPLATE_64, VREX_FRAME_BUFFER_SIZE, &crc), VREX_FRAME_BUFFER_SIZE);
}

// ---- flow-control frames ----

TEST_F(VrexFrameTest, BuildFlowControlFrame_EveryKind_60BytesBroadcastByDefault) {
    // Nine 16-bit words, low byte first: 0x1234 and then 1 to 8. The frame carries them in network
    // order, so 0x1234 appears as 12 34.
    const uint8_t data[18] = {0x34, 0x12, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8, 0};
    const uint8_t destination[6] = {0x02, 0, 0, 0, 0, 0x09};
    struct Case {
        uint32_t Kind;
        const uint8_t* Data;
        const uint8_t* Destination;
        std::vector<uint8_t> From12;  // bytes 12 onward
    };
    // Kind 0 uses only the first data word and kind 1 all nine. Missing data gives zeros. The
    // unknown kind 9 gets the same type and opcode as kind 0, but its value stays 0 even though
    // data was passed.
    const Case cases[] = {
        {0, data, nullptr, {0x88, 0x08, 0x00, 0x01, 0x12, 0x34, 0x00}},
        {0, nullptr, destination, {0x88, 0x08, 0x00, 0x01, 0x00, 0x00}},
        {1, data, nullptr, {0x88, 0x08, 0x01, 0x01, 0x12, 0x34, 0x00, 0x01, 0x00, 0x02}},
        {1, nullptr, nullptr, {0x88, 0x08, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00}},
        {2, nullptr, nullptr, {0x81, 0x00, 0x00, 0x00, 0x88, 0x86, 0x00}},
        {9, data, nullptr, {0x88, 0x08, 0x00, 0x01, 0x00, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Kind);
        // Four bytes more than the frame needs, so a write at byte 60 would be noticed.
        std::vector<uint8_t> frame(64, 0xEE);
        EXPECT_EQ(_VrexBuildFlowControlFrame(Node, c.Destination, c.Kind, c.Data, frame.data()), 60u);
        EXPECT_EQ(Bytes(frame.data(), 6), Bytes(c.Destination != nullptr ? c.Destination : VREX_BROADCAST_ADDRESS, 6));
        EXPECT_EQ(Bytes(frame.data() + 6, 6), Bytes(Node->MacAddress, 6));
        EXPECT_EQ(Bytes(frame.data() + 12, c.From12.size()), c.From12);
        EXPECT_EQ(frame[60], 0xEE);
        if (c.Kind == 1 && c.Data != nullptr) {
            // The eight words after the first start at offset 18, so the last one is at 18 + 7 * 2
            // = 32 and holds 8.
            EXPECT_EQ(VrexGetBe16(frame.data() + 32), 8);
        }
        if (c.Kind == 2) {
            EXPECT_EQ(VrexGetBe16(frame.data() + 32), 0x8886);
        }
    }
}

// ---- received frames ----

// A network-order frame: Ethernet II to IPv4 to UDP, with the given ports and body.
std::vector<uint8_t> UdpFrame(uint16_t source, uint16_t destination, const std::vector<uint8_t>& body) {
    // Only the fields the tests need are filled: EtherType, IP version and header length,
    // protocol, and ports. The IP and UDP lengths and the checksums stay 0, so the tests do not
    // depend on them.
    std::vector<uint8_t> frame(14 + 20 + 8, 0);
    VrexPutBe16(frame.data() + 12, 0x0800);
    frame[14] = 0x45;
    frame[14 + 9] = 17;
    VrexPutBe16(frame.data() + 34, source);
    VrexPutBe16(frame.data() + 36, destination);
    frame.insert(frame.end(), body.begin(), body.end());
    return frame;
}

// Parses a copy of exactly `length` bytes, so that any read beyond them is caught.
uint32_t ParseExact(const std::vector<uint8_t>& frame, size_t length, uint64_t* signature) {
    // The heap block is exactly as long as the frame, which lets AddressSanitizer report a read of
    // even one byte too many. Length 0 gets one byte that is never filled. `length` must not
    // exceed the size of `frame`.
    auto copy = std::make_unique<uint8_t[]>(length == 0 ? 1 : length);
    std::memcpy(copy.get(), frame.data(), length);
    return _VrexParseReceivedFrame(copy.get(), static_cast<uint32_t>(length), signature);
}

TEST_F(VrexFrameTest, ParseReceivedFrame_DiagnosticFrameCarryingIpv4_IsParsedFromByte48) {
    std::vector<uint8_t> frame(48 + 20 + 8 + 10, 0);
    VrexPutBe16(frame.data() + 12, 0x8887);
    frame[48] = 0x45;
    frame[48 + 9] = 17;
    uint32_t l3 = 0, protocol = 0, l4 = 0, l3_length = 0, l2_type = 0, l3_type = 0;
    EXPECT_EQ(_VrexParseL2Header(frame.data(), static_cast<uint32_t>(frame.size()), &l3, &protocol, &l4, &l3_length,
                                 &l2_type, &l3_type),
              1);
    EXPECT_EQ(l3, 48u);
    EXPECT_EQ(l2_type, 2u);
    EXPECT_EQ(l3_type, 31u);
    EXPECT_EQ(protocol, 17u);
    EXPECT_EQ(l4, 68u);
    uint64_t signature = 0;
    // The result is the offset behind the last parsed header: 48 + 20 + 8 = 76.
    EXPECT_EQ(ParseExact(frame, frame.size(), &signature), 76u);
    // The signature holds one byte per layer, with the innermost in the lowest byte: 2 for the
    // diagnostic frame, 31 for IPv4 and 37 for UDP make 0x021F25.
    EXPECT_EQ(signature, (2ull << 16) | (31 << 8) | 37);

    // Without IPv4 behind it the diagnostic frame's payload starts at 48 and its signature is 2.
    frame[48] = 0x00;
    EXPECT_EQ(ParseExact(frame, frame.size(), &signature), 48u);
    EXPECT_EQ(signature, 2u);
}

// The parser follows IP behind every L2 kind except an SNAP header without IP, EtherType 0x8888,
// and a diagnostic or FC frame without IPv4; a version that is neither 4 nor 6 is followed with no
// L3 header.
TEST_F(VrexFrameTest, ParseL2Header_WhichKindsAreFollowed) {
    struct Case {
        const char* Name;
        uint16_t EtherType;
        uint16_t Inner;  // bytes 16-17
        bool Snap;
        uint32_t L3;  // where the classification puts the L3 header
        uint8_t Version;
        uint8_t Followed;
        uint32_t L3Type, L3Length;
    };
    const Case cases[] = {
        {"SNAP IPv4", 0x0040, 0, true, 22, 0x45, 1, 31, 20},
        {"SNAP without IP", 0x0040, 0, true, 22, 0x00, 0, 0, 0},
        {"802.3 without IP", 0x0040, 0, false, 14, 0x00, 1, 0, 0},
        {"Ethernet IPv4", 0x0800, 0, false, 14, 0x45, 1, 31, 20},
        {"Ethernet without IP", 0x0800, 0, false, 14, 0x00, 1, 0, 0},
        {"EtherType 0x8888", 0x8888, 0, false, 18, 0x45, 0, 0, 0},
        {"diagnostic frame without IP", 0x8887, 0, false, 48, 0x00, 0, 0, 0},
        {"FC frame without IP", 0x8100, 0x8906, false, 64, 0x00, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<uint8_t> frame(100, 0);
        VrexPutBe16(frame.data() + 12, c.EtherType);
        VrexPutBe16(frame.data() + 16, c.Inner);
        if (c.Snap) {
            frame[14] = frame[15] = 0xAA;
            // Written after the inner word, since both use byte 16 and the SNAP marker AA AA 03
            // has to survive.
            frame[16] = 0x03;
        }
        // Comes last, because for the 802.3 and plain Ethernet rows byte 14 is already the first
        // byte of the L3 header.
        frame[c.L3] = c.Version;
        frame[c.L3 + 9] = 6;
        uint32_t l3 = 0, protocol = 0, l4 = 0, l3_length = 0, l2_type = 0, l3_type = 0;
        EXPECT_EQ(_VrexParseL2Header(frame.data(), static_cast<uint32_t>(frame.size()), &l3, &protocol, &l4, &l3_length,
                                     &l2_type, &l3_type),
                  c.Followed);
        EXPECT_EQ(l3, c.L3);
        EXPECT_EQ(l3_type, c.L3Type);
        EXPECT_EQ(l3_length, c.L3Length);
        // Without an IP header the L3 length is 0, so the L4 offset equals the L3 offset and is
        // still set.
        EXPECT_EQ(l4, c.L3 + c.L3Length);
    }
}

TEST_F(VrexFrameTest, ParseReceivedFrame_NfsOverUdpAndTcp_AppendsCallReplyOrZero) {
    std::vector<uint8_t> call(40, 0);
    // The word at offset 4 of the body tells the two apart: 2 is read as a call and adds 39, 1 is
    // read as a reply and adds 40, and any other value adds 0.
    VrexPutBe32(call.data() + 4, 2);
    std::vector<uint8_t> reply(40, 0);
    VrexPutBe32(reply.data() + 4, 1);
    uint64_t signature = 0;
    ParseExact(UdpFrame(1021, 2049, call), 42 + 40, &signature);
    EXPECT_EQ(signature, 0x03'1F'25'27u);  // 3, 31, 37, 39
    ParseExact(UdpFrame(2049, 1022, reply), 42 + 40, &signature);
    EXPECT_EQ(signature, 0x03'1F'25'28u);
    ParseExact(UdpFrame(2049, 1022, std::vector<uint8_t>(40, 0)), 42 + 40, &signature);
    EXPECT_EQ(signature, 0x03'1F'25'00u);
    // Neither port is 2049, so the body is not looked at even though it is a valid call: parsing
    // ends behind UDP at 42 and no fourth byte is added.
    EXPECT_EQ(ParseExact(UdpFrame(1021, 1022, call), 42 + 40, &signature), 42u);
    EXPECT_EQ(signature, 0x03'1F'25u);

    // TCP: the body follows 4 bytes of record marking.
    std::vector<uint8_t> tcp = UdpFrame(1021, 2049, {});
    tcp[14 + 9] = 6;
    tcp.resize(14 + 20 + 20, 0);
    // The upper four bits are the TCP header length in 32-bit words: 5 * 4 = 20.
    tcp[34 + 12] = 0x50;
    std::vector<uint8_t> body(4 + 16 + 32, 0);
    VrexPutBe32(body.data() + 4 + 4, 1);
    tcp.insert(tcp.end(), body.begin(), body.end());
    // 54 header bytes, 4 bytes of marking and a 32-byte reply make 90; the other 16 bytes of the
    // body stay payload.
    EXPECT_EQ(ParseExact(tcp, tcp.size(), &signature), 54u + 4 + 32);
    EXPECT_EQ(signature, 0x03'1F'24'28u);
}

// Frames whose lengths lie or that end early: the parse stays inside the received bytes.
TEST_F(VrexFrameTest, ParseReceivedFrame_TruncatedOrLyingLengths_NeverReadPastTheReceivedBytes) {
    std::vector<uint8_t> call(440, 0);
    VrexPutBe32(call.data() + 4, 2);
    VrexPutLe32(call.data() + 20, 0x7FFFFFFF);   // credential length
    VrexPutLe32(call.data() + 424, 0x7FFFFFFF);  // second length
    std::vector<uint8_t> nfs = UdpFrame(1021, 2049, call);

    std::vector<uint8_t> ihl = UdpFrame(1, 2, std::vector<uint8_t>(8, 0));
    ihl[14] = 0x4F;  // 60-byte IPv4 header in a 58-byte frame
    std::vector<uint8_t> ihl_zero = UdpFrame(1, 2, {});
    // A header length of 0 would put the next header on top of the IPv4 header itself.
    ihl_zero[14] = 0x40;

    std::vector<uint8_t> sctp = UdpFrame(1, 2, {});
    sctp[14 + 9] = 132;
    sctp.resize(34 + 12 + 8, 0);
    // A walk that simply added the chunk length would never move past this chunk.
    VrexPutBe16(sctp.data() + 46 + 2, 0);  // a chunk of length 0
    std::vector<uint8_t> sctp_long = sctp;
    // This chunk claims far more bytes than the frame has behind it.
    VrexPutBe16(sctp_long.data() + 46 + 2, 0xFFF0);

    std::vector<uint8_t> ipv6(14 + 40 + 8, 0);
    VrexPutBe16(ipv6.data() + 12, 0x86DD);
    ipv6[14] = 0x60;
    ipv6[14 + 6] = 60;   // a destination-options extension ...
    ipv6[54 + 1] = 200;  // ... claiming 208 bytes
    std::vector<uint8_t> tcp = UdpFrame(1, 2049, {});
    tcp[14 + 9] = 6;
    tcp.resize(54, 0);
    tcp[34 + 12] = 0xF0;  // 60-byte TCP header in 20 bytes

    struct Case {
        const char* Name;
        const std::vector<uint8_t>* Frame;
    };
    const Case cases[] = {{"nfs lengths", &nfs},      {"ihl", &ihl},
                          {"ihl 0", &ihl_zero},       {"chunk 0", &sctp},
                          {"chunk long", &sctp_long}, {"ipv6 extension", &ipv6},
                          {"tcp offset", &tcp}};
    for (const Case& c : cases) {
        // Each frame is cut at every possible length, from nothing to complete, so every field is
        // at some point the first one missing. The parsed length must never exceed what was
        // received.
        for (size_t length = 0; length <= c.Frame->size(); ++length) {
            SCOPED_TRACE(std::string(c.Name) + " at " + std::to_string(length));
            uint64_t signature = 0;
            EXPECT_LE(ParseExact(*c.Frame, length, &signature), length);
        }
    }
    uint64_t signature = 0;
    EXPECT_EQ(ParseExact(nfs, nfs.size(), &signature), nfs.size());  // the call's body ends with the frame
    EXPECT_EQ(signature & 0xFF, 39u);
    auto copy = std::make_unique<uint8_t[]>(sctp.size());
    std::memcpy(copy.get(), sctp.data(), sctp.size());
    // 34 is the offset of the SCTP header. The walk stops at the zero-length chunk, so only the
    // 12-byte common header is counted.
    EXPECT_EQ(_VrexGetSctpChunksLength(copy.get(), static_cast<uint32_t>(sctp.size()), 34), 12u);
}

TEST_F(VrexFrameTest, ClassifyL2Header_Table) {
    struct Case {
        uint16_t EtherType;
        uint16_t Inner;
        uint8_t Byte14;
        uint8_t Byte18;
        uint32_t Type;
        uint32_t Length;
        uint32_t Short;
    };
    // The last column is the short variant's result, which is 0 for most kinds. For the PTP rows
    // it is 34 less than the full length, 48 against 14 and 52 against 18. For a VLAN tag in front
    // of a real EtherType or a SNAP header it gives just the 4 tag bytes.
    const Case cases[] = {
        {0x0040, 0, 0xAA, 0, 4, 22, 0},       {0x0040, 0, 0x00, 0, 1, 14, 0},       {0x0800, 0, 0, 0, 3, 14, 0},
        {0x86DD, 0, 0, 0, 3, 14, 0},          {0x8887, 0, 0, 0, 2, 48, 0},          {0x88F7, 0, 0, 0, 27, 48, 14},
        {0x8100, 0x88F7, 0, 0, 28, 52, 18},   {0x8100, 0x8906, 0, 0, 10, 64, 0},    {0x8100, 0x0800, 0, 0, 25, 18, 4},
        {0x8100, 0x0030, 0, 0xAA, 26, 26, 4}, {0x8100, 0x0030, 0, 0x00, 25, 18, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.EtherType);
        uint8_t frame[64] = {};
        VrexPutBe16(frame + 12, c.EtherType);
        frame[14] = c.Byte14;
        frame[15] = c.Byte14;
        frame[16] = c.Byte14 == 0xAA ? 0x03 : 0;
        // Skipped for 0 so that it does not overwrite the SNAP control byte set just above.
        if (c.Inner != 0) VrexPutBe16(frame + 16, c.Inner);
        frame[18] = c.Byte18;
        uint32_t type = 0;
        EXPECT_EQ(_VrexClassifyL2Header(frame, &type), c.Length);
        EXPECT_EQ(type, c.Type);
        EXPECT_EQ(_VrexClassifyL2HeaderShort(frame, &type), c.Short);
    }
}

TEST_F(VrexFrameTest, GetIpVersion_HostAndNetworkOrder) {
    uint8_t frame[64] = {};
    VrexPutBe16(frame + 12, 0x86DD);
    frame[14] = 0x60;
    EXPECT_EQ(_VrexGetIpVersion(frame, sizeof(frame), 0), 6u);
    VrexPutLe16(frame + 12, 0x0800);
    // In host order each 16-bit word is swapped, so the byte with version and header length is at
    // 15 instead of 14.
    VrexPutLe16(frame + 14, 0x4500);
    EXPECT_EQ(_VrexGetIpVersion(frame, sizeof(frame), 1), 4u);
    // Version 2 is neither 4 nor 6 and is reported as 0.
    frame[15] = 0x25;
    EXPECT_EQ(_VrexGetIpVersion(frame, sizeof(frame), 1), 0u);
}

// An FCoE frame's L2 header takes 64 bytes: the IP header would start where a 64-byte frame ends.
TEST_F(VrexFrameTest, GetIpVersion_IpHeaderBeyondTheFrame_ReadsNothingThere) {
    for (uint8_t host_order : {0, 1}) {
        SCOPED_TRACE(int{host_order});
        std::vector<uint8_t> frame(64, 0);
        const uint16_t vlan = 0x8100;
        const uint16_t fcoe = 0x8906;
        if (host_order != 0) {
            VrexPutLe16(frame.data() + 12, vlan);
            VrexPutLe16(frame.data() + 16, fcoe);
        } else {
            VrexPutBe16(frame.data() + 12, vlan);
            VrexPutBe16(frame.data() + 16, fcoe);
        }
        // The heap block ends at the frame's end, so any read past it is seen.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[frame.size()]);
        std::memcpy(exact.get(), frame.data(), frame.size());
        EXPECT_EQ(_VrexGetIpVersion(exact.get(), 64, host_order), 0u);
        // Both new bytes are 0x45 because the version byte is at 64 in network order and at 65 in
        // host order, so one frame serves both runs.
        frame.insert(frame.end(), {0x45, 0x45});
        EXPECT_EQ(_VrexGetIpVersion(frame.data(), 66, host_order), 4u);
        // A frame shorter than its EtherType words reads them as zero: an 802.3 frame.
        EXPECT_EQ(_VrexGetIpVersion(exact.get(), 10, host_order), 0u);
    }
}

TEST_F(VrexFrameTest, GetCommandFromFrame_OnlyWithTheMarker) {
    uint8_t frame[100] = {};
    // The marker fills bytes 14 to 25, and the command follows directly at 26, least significant
    // byte first.
    std::memcpy(frame + 14, "VREX COMMAND", 12);
    VrexPutLe32(frame + 26, 5);
    EXPECT_EQ(_VrexGetCommandFromFrame(frame), 5u);
    // Only the last letter changes its case, which shows that all 12 characters are compared and
    // that case counts.
    frame[25] = 'd';
    EXPECT_EQ(_VrexGetCommandFromFrame(frame), 0u);
}

TEST_F(VrexFrameTest, ReadHexPacket_PairsDigits_WrapsAtTheEnd_StopsAtSemicolon) {
    struct Case {
        std::string Text;
        uint32_t Length;
        std::vector<uint8_t> Expected;
    };
    // Characters that are not hex digits are skipped. In the third row the digits run 0 A, 1 0, A
    // 1, because the second byte pairs the last digit of the file with its first. The last row
    // holds no digit at all, and the limit of ten characters per requested byte keeps the reader
    // from going round forever.
    const Case cases[] = {
        {"0A1B;", 16, {0x0A, 0x1B}},
        {"0a x1b;ff", 16, {0x0A, 0x1B}},
        {"0A1", 3, {0x0A, 0x10, 0xA1}},  // the file starts again at its end
        {"", 4, {}},
        {"zz", 2, {}},  // ends after ten times the length in characters
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Text);
        Host->host().SetFileContents("frames.txt", c.Text);
        FILE* file = KopOpenFile("frames.txt", "r");
        ASSERT_NE(file, nullptr);
        std::vector<uint8_t> buffer(c.Length, 0xEE);
        uint32_t stored = _VrexReadHexPacket(file, buffer.data(), c.Length);
        KopCloseFile(file);
        EXPECT_EQ(Bytes(buffer.data(), stored), c.Expected);
    }
}

TEST_F(VrexFrameTest, DumpPacket_LengthLineThenEveryByte_NewLineAheadOfEachSixteen) {
    uint8_t frame[18];
    for (int i = 0; i < 18; ++i) frame[i] = static_cast<uint8_t>(i);
    std::string text = DebugText(*Host, 0x20, [&] { _VrexDumpPacket(frame, 18); });
    // The line break comes before bytes 0 and 16 and not after a row, so the dump starts with an
    // empty line and ends in a space without a newline.
    EXPECT_EQ(text, "\nPacketLength = 18\n\n00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F \n10 11 ");
}

// ---- the parameter record ----

TEST_F(VrexFrameTest, PrintTxrxParameters_WritesEveryLineInOrder_NamesDottedTo31) {
    VREX_TXRX_PARAMETERS p{};
    p.PacketCountLimit = 1;
    // Sent and received counts differ because the dump prints them in the opposite order to these
    // assignments; equal values would hide a mix-up.
    p.PacketsToSend = 3;
    p.PacketsToReceive = 2;
    p.PacketSize = 1008;
    // The largest unsigned value and the negative values below make sure that each field is
    // printed with its own signedness.
    p.TxQueueNumber = 0xFFFFFFFF;
    p.TxFifoCfg = -1;
    const uint8_t source[6] = {0x00, 0xAA, 0x0B, 0x0C, 0x0D, 0xFE};
    std::memcpy(p.ExpectedSourceAddress, source, 6);
    p.EnableOffloads = -2;
    p.PacketFormat = 0xFFFFFFFFFF020000;
    p.GenerateRandomPacketSize = 1;
    p.EnableCustomProtocolInfo = 1;
    p.DisableK1 = 1;
    p.UseDefaultHeaderFields = 1;  // not printed
    std::vector<std::string> lines = DebugLines(*Host, 0x18, [&] { _VrexPrintTxrxParameters(&p); });
    const std::string rule = "------------------------------------------------------";
    // Each name is filled up with dots to 31 characters: PacketPacingMicrosecondValue has 28 and
    // gets 3.
    const std::vector<std::string> expected = {
        rule,
        "           VREX_TXRX_PARAMETERS",
        rule,
        "--- Packet tx/rx options ---",
        "TxrxParameters->PacketCountLimit............... 1",
        "TxrxParameters->PacketsToReceive............... 2",
        "TxrxParameters->PacketsToSend.................. 3",
        "TxrxParameters->PacketSize..................... 1008",
        "TxrxParameters->MinRandomPacketSize............ 0",
        "TxrxParameters->MaxRandomPacketSize............ 0",
        "TxrxParameters->HwStatErrorThreshold........... 0",
        "TxrxParameters->PacketPacingMicrosecondValue... 0",
        "TxrxParameters->TxQueueNumber.................. 4294967295",
        "TxrxParameters->RxQueueNumber.................. 0",
        "TxrxParameters->TxFifoCfg...................... -1",
        "TxrxParameters->RxFifoCfg...................... 0",
        "TxrxParameters->ExpectedSourceAddress.......... 00-aa-0b-0c-0d-fe",
        "TxrxParameters->NumberOfDestinationAddresses... 0",
        "TxrxParameters->DiagTestMaxMissingPackets...... 0",
        "TxrxParameters->EnableOffloads................. -2",
        "--- Miscellaneous tx/rx options ---",
        "TxrxParameters->PacketFormat................... 0xffffffffff020000",
        "TxrxParameters->PacketVerifyPercentage......... 0",
        "TxrxParameters->BytesPerTransmit............... 0",
        "TxrxParameters->Threads........................ 0",
        "TxrxParameters->TestComplexity................. 0",
        "TxrxParameters->ClearStatsCounts............... FALSE",
        "TxrxParameters->StopOnDescWbError.............. FALSE",
        "TxrxParameters->IgnoreLinkStatus............... FALSE",
        "TxrxParameters->UseVrexHardwareStats........... FALSE",
        "TxrxParameters->ContinueAfterVerifyError....... FALSE",
        "TxrxParameters->ConfirmEveryTransmit........... FALSE",
        "TxrxParameters->DontResetAdapter............... FALSE",
        "TxrxParameters->DontStartAdapter............... FALSE",
        "TxrxParameters->ContinueOnMissingPacket........ FALSE",
        "TxrxParameters->AcceptBroadcastPackets......... FALSE",
        "TxrxParameters->CalculatePacketDataCrc......... FALSE",
        "TxrxParameters->GenerateRandomPacketData....... FALSE",
        "TxrxParameters->GenerateRandomPacketSize....... TRUE",
        "TxrxParameters->GenerateRandomPayloadData...... FALSE",
        "TxrxParameters->GenerateRandomPayloadSize...... FALSE",
        "TxrxParameters->SmartEchoDisabled.............. FALSE",
        "TxrxParameters->TxPacketPacingDisabled......... FALSE",
        "TxrxParameters->StopOnHwStatError.............. FALSE",
        "TxrxParameters->VlanStrippingEnabled........... FALSE",
        "TxrxParameters->VlanFilteringEnabled........... FALSE",
        "TxrxParameters->AddFabricTag................... FALSE",
        "TxrxParameters->EnableCustomProtocolInfo....... TRUE",
        "--- Packet/data verification options ---",
        "TxrxParameters->VerifyHwGeneratedCrc........... FALSE",
        "TxrxParameters->VerifyPacketDataCrc............ FALSE",
        "TxrxParameters->VerifyReceiveData.............. FALSE",
        "TxrxParameters->RestrictToExpectedSource....... FALSE",
        "TxrxParameters->EnableThreadedTxrx............. FALSE",
        "TxrxParameters->DropBadPackets................. FALSE",
        "TxrxParameters->LineLoopback................... FALSE",
        "TxrxParameters->DisableK1...................... TRUE",
        rule,
    };
    // The whole list is compared, so a missing, added or moved line fails, and a newly printed
    // field needs its line here at the right place.
    EXPECT_EQ(lines, expected);
}

// ---- public entries ----

TEST_F(VrexFrameTest, AllocateTxRxParameters_ZeroOrPreset) {
    VREX_TXRX_PARAMETERS* plain = VrexAllocateTxRxParameters(0);
    ASSERT_NE(plain, nullptr);
    VREX_TXRX_PARAMETERS zero{};
    EXPECT_EQ(std::memcmp(plain, &zero, sizeof(zero)), 0);
    VREX_TXRX_PARAMETERS* preset = VrexAllocateTxRxParameters(1);
    ASSERT_NE(preset, nullptr);
    EXPECT_EQ(preset->ClearStatsCounts, 1);
    // Read like the format in the template tests, this has payload pattern 0 in the low 16 bits
    // and frame kind 2 in the byte above them.
    EXPECT_EQ(preset->PacketFormat, 0xFFFFFFFFFF020000u);
    // The preset leaves the size at 0, so a caller has to set it before building, as the last test
    // does.
    EXPECT_EQ(preset->PacketSize, 0u);
    // The caller owns the record and gives it back with KOP_FREE.
    KOP_FREE(plain);
    KOP_FREE(preset);
}

TEST_F(VrexFrameTest, BuildTestPacketAndBuildPacket_NullArguments_Give0) {
    VREX_TXRX_PARAMETERS p{};
    std::vector<uint8_t> frame(VREX_FRAME_BUFFER_SIZE);
    // Each call has exactly one required pointer set to null. The destination address is not among
    // them: leaving it out is allowed and gives a broadcast frame.
    EXPECT_EQ(VrexBuildTestPacket(nullptr, &p, nullptr, 0, nullptr, frame.data()), 0);
    EXPECT_EQ(VrexBuildTestPacket(Node, nullptr, nullptr, 0, nullptr, frame.data()), 0);
    EXPECT_EQ(VrexBuildTestPacket(Node, &p, nullptr, 0, nullptr, nullptr), 0);
    EXPECT_EQ(VrexBuildPacket(nullptr, nullptr, 2, 0, 64, nullptr, 0, frame.data()), 0);
    EXPECT_EQ(VrexBuildPacket(Node, nullptr, 2, 0, 64, nullptr, 0, nullptr), 0);
}

// Open, build, release: what the frames needed is given back (LeakSanitizer checks the rest).
TEST_F(VrexFrameTest, BuildPacket_DiagnosticFrame_BroadcastFromTheNode_ThenReleaseFreesTheStack) {
    std::vector<uint8_t> frame(VREX_FRAME_BUFFER_SIZE, 0);
    ASSERT_EQ(VrexBuildPacket(Node, nullptr, 2, 0, 100, nullptr, 0, frame.data()), 100);
    EXPECT_EQ(Bytes(frame.data(), 6), Bytes(VREX_BROADCAST_ADDRESS, 6));
    EXPECT_EQ(Bytes(frame.data() + 6, 6), Bytes(Node->MacAddress, 6));
    EXPECT_EQ(VrexGetBe16(frame.data() + 12), 0x8887);
    uint64_t signature = 0;
    EXPECT_EQ(_VrexParseReceivedFrame(frame.data(), 100, &signature), 48u);
    // The signature 2 alone shows that the parser found no IPv4 header behind the diagnostic
    // header, so the bytes from 48 on are payload.
    EXPECT_EQ(signature, 2u);

    VREX_TXRX_PARAMETERS* p = VrexAllocateTxRxParameters(1);
    ASSERT_NE(p, nullptr);
    p->PacketSize = 64;
    const uint8_t destination[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    EXPECT_EQ(VrexBuildTestPacket(Node, p, destination, 0, nullptr, frame.data()), 64);
    // A destination passed by the caller takes the place of the broadcast address.
    EXPECT_EQ(Bytes(frame.data(), 6), Bytes(destination, 6));
    KOP_FREE(p);

    // Released here to check the pointer; TearDown then frees the list with the node already
    // closed.
    ASSERT_EQ(VrexReleaseAdapter(Node), KOP_SUCCESS);
    EXPECT_EQ(Node->HeaderStack, nullptr);
}

}  // namespace

}  // namespace vrexframe_test
