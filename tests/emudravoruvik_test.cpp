// The emulated Ruvik function's command path as a driver drives it through BAR 0: a command on the
// direct and on the tools register set, answers after a number of polls, the event queue behind HICR
// bit 4, the claim registers and each fault knob of the two sets.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "devices/dravo/dravomodel.h"
#include "devices/dravo/dravoruvik.h"
#include "devices/dravo/dravoruvik_image.h"
#include "devices/halv/halvnvm.h"
#include "devices/halv/halvstate.h"
#include "emupci.h"
#include "support/testhost.h"

namespace emudravoruvik_test {

using namespace emu;

namespace {

// Plays the driver's part against an emulated function whose firmware answers commands. Start
// builds a host from a machine line whose keys choose faults, versions and NVM state; Send then
// fills a register set's window and descriptor and sets the start bit, and Finish polls the
// control register and collects the answer. The same helpers serve the direct and the tools set,
// because SetRegs carries the offsets. Most state lives in the host, so a table-driven test calls
// Start again for each row to begin with fresh registers, counters and fault knobs. The later
// tests also look behind the registers, at the adapter's flash, shadow RAM and store.
constexpr uint64_t kBar0 = 0xF0000000;
constexpr uint32_t kBarBytes = 0x100000;
constexpr uint32_t kStartBit = 0x2, kAnsweredBit = 0x4, kEventAreaBit = 0x8, kEventPendingBit = 0x10;
// Counted in register reads, not in time, so a command that never answers still ends the loop in
// Finish.
constexpr uint32_t kPollBudget = 1000;

// One command interface as offsets in BAR 0. Window takes the data sent with a command and also
// receives the data that comes back; EventArea has the descriptor's layout and holds failed
// answers and events. Tools makes Send leave out descriptor dword 3.
struct SetRegs {
    uint32_t Descriptor, EventArea, Window, Control;
    bool Tools;
};
constexpr SetRegs kDirect{0x85000, 0x85020, 0x84000, 0x82048, false};
constexpr SetRegs kTools{0x82000, 0x82020, 0x81000, 0x82040, true};

// What a finished exchange left: the control register's last value, the polls it took and the
// descriptor read from where the control register points.
struct Result {
    // The accessors split the first two descriptor dwords, low half first: 0x00012000 in Words[0]
    // is flags 0x2000 and opcode 0x0001, and Words[1] holds the data length below the return
    // value. They mean something only if an answer came, which the control bits tell.
    uint32_t Control = 0;
    uint32_t Polls = 0;
    std::array<uint32_t, 8> Words{};
    uint16_t Flags() const { return static_cast<uint16_t>(Words[0]); }
    uint16_t Opcode() const { return static_cast<uint16_t>(Words[0] >> 16); }
    uint16_t DataLength() const { return static_cast<uint16_t>(Words[1]); }
    uint16_t ReturnValue() const { return static_cast<uint16_t>(Words[1] >> 16); }
};

class RuvikModelTest : public ::testing::Test {
protected:
    // Kept apart from Start so that a test can build a further host with the same function and
    // other keys. The BAR's address and size come from the constants Start maps with, so the two
    // agree.
    static std::string Line(const std::string& keys, uint16_t device = 0x30A0) {
        char line[256];
        std::snprintf(line, sizeof(line),
                      "function 0:5:0.0 vendor=0x7A4E device=0x%04X bar0=mem64p:0x%llX:0x%X model=dravo %s\n", device,
                      static_cast<unsigned long long>(kBar0), kBarBytes, keys.c_str());
        return line;
    }
    // Replaces the host, so references taken from the earlier model, such as its adapter or flash,
    // must not be used after this call. The machine error is checked first: a misspelt key then
    // shows up here and not as an odd register value later.
    void Start(const std::string& keys = "", uint16_t device = 0x30A0) {
        Host = std::make_unique<TestHost>(Line(keys, device));
        ASSERT_EQ(H().MachineError(), "");
        const int fd = H().Open("/dev/mem", KOP_HOST_O_RDWR);
        ASSERT_GT(fd, 0);
        Bar = static_cast<uint8_t*>(H().Mmap(fd, kBarBytes, kBar0));
        ASSERT_NE(Bar, nullptr);
    }
    EmuHost& H() { return Host->host(); }
    EmuDravoModel& Model() { return static_cast<EmuDravoModel&>(*H().Component<EmuPciBus>().Find(0, 5, 0, 0)->Model); }
    EmuDravoRuvik& Ruvik() { return *Model().Ruvik; }
    uint32_t Read(uint32_t offset) { return H().Read32(Bar + offset); }
    void Write(uint32_t offset, uint32_t value) { H().Write32(Bar + offset, value); }

    // Writes the descriptor (dword 3 not on the tools set) and the buffer, starts the command.
    void Send(const SetRegs& set, uint16_t opcode, uint16_t flags, const std::vector<uint8_t>& buffer = {},
              uint32_t param0 = 0, uint32_t param1 = 0) {
        // Packs the bytes into dwords with the first byte lowest, and pads a last partial dword
        // with zeros: the bytes 1, 2, 3, 4, 5 become 0x04030201 and 0x00000005. An empty buffer
        // writes nothing to the window.
        for (size_t i = 0; i < buffer.size(); i += 4) {
            uint32_t word = 0;
            for (size_t b = 0; b < 4 && i + b < buffer.size(); ++b) word |= static_cast<uint32_t>(buffer[i + b]) << (8 * b);
            Write(set.Window + static_cast<uint32_t>(i), word);
        }
        if (!buffer.empty()) flags |= 0x1000;  // a buffer goes with the command
        // Has to follow the flag change above, since dword 0 carries the flags. The two parameters
        // are dwords 4 and 5, that is bytes 16-23 of the descriptor.
        const uint32_t words[8] = {uint32_t{flags} | uint32_t{opcode} << 16,
                                   static_cast<uint32_t>(buffer.size()), 0, 0, param0, param1, 0, 0};
        // On the tools set dword 3 falls on 0x82000 + 12 = 0x8200C, the claim time register.
        // Writing it here would overwrite the claim with zero.
        for (uint32_t i = 0; i < 8; ++i)
            if (!(set.Tools && i == 3)) Write(set.Descriptor + 4 * i, words[i]);
        // The start bit goes last, once buffer and descriptor are in place. The mask drops bits
        // 1-3, so the state of an earlier exchange is not written back, and keeps the enable in
        // bit 0 and everything above bit 3.
        Write(set.Control, (Read(set.Control) & 0xFFFFFFF1u) | kStartBit);
    }
    // Polls while bit 1 is set and bit 2 clear (at most the budget), then reads the answer.
    Result Finish(const SetRegs& set) {
        // The loop reads at least once, so a command answered at once gives Polls = 1. It also
        // ends when the start bit drops without an answer bit, which is how a failed command or a
        // missing result shows.
        Result r;
        do {
            r.Control = Read(set.Control);
            ++r.Polls;
        } while ((r.Control & kStartBit) && !(r.Control & kAnsweredBit) && r.Polls < kPollBudget);
        // Bit 2 means the answer replaced the command in the descriptor. In all other cases the
        // event area is read, even when the poll budget ran out, so the caller has to check
        // Control before relying on the words.
        const uint32_t from = (r.Control & kAnsweredBit) ? set.Descriptor : set.EventArea;
        for (uint32_t i = 0; i < 8; ++i) r.Words[i] = Read(from + 4 * i);
        return r;
    }
    Result Exchange(const SetRegs& set, uint16_t opcode, uint16_t flags, const std::vector<uint8_t>& buffer = {}) {
        Send(set, opcode, flags, buffer);
        return Finish(set);
    }

    std::unique_ptr<TestHost> Host;
    uint8_t* Bar = nullptr;
};

}  // namespace

TEST_F(RuvikModelTest, BothSetsAnswerFromTheSameFirmware) {
    Start("fw_version=3.4.5 mailbox_owner=0x5A5A0001 mailbox_claim_time=0x12345678");
    for (const SetRegs& set : {kDirect, kTools}) {
        SCOPED_TRACE(set.Tools ? "tools" : "direct");
        const Result version = Exchange(set, 0x0001, 0x2000);
        EXPECT_EQ(version.Control & 0xE, kAnsweredBit);
        EXPECT_EQ(version.Opcode(), 0x0001);
        EXPECT_EQ(version.ReturnValue(), 0);
        EXPECT_EQ(version.Flags() & 0x3, 0x3) << "done and complete";
        // Byte 24 is the lowest of dword 6 and is shifted out. What remains has the major version
        // lowest, so 3.4.5 reads as 0x050403.
        EXPECT_EQ(version.Words[6] >> 8, 0x050403u) << "firmware major, minor, patch in bytes 25-27";

        // A buffer from the firmware: the function capabilities land in the set's window.
        const Result caps = Exchange(set, 0x000A, 0x2000, std::vector<uint8_t>(4096, 0));
        // The 4096 bytes sent are just room for the answer. The list comes back as elements of 32
        // bytes, so its length must be a multiple of that, and the low half of an element's first
        // dword is its identifier.
        ASSERT_EQ(caps.ReturnValue(), 0);
        EXPECT_NE(caps.Flags() & 0x1000, 0) << "data came back";
        EXPECT_GT(caps.DataLength(), 0);
        EXPECT_EQ(caps.DataLength() % 32, 0);
        EXPECT_EQ(Read(set.Window) & 0xFFFF, 0x0001u) << "the first element";
    }
    // Two exchanges per set, the version and the capabilities; the counters are kept per set, so
    // neither shows the other's commands.
    EXPECT_EQ(Ruvik().Commands[EmuDravoRuvik::kDirect], 2u);
    EXPECT_EQ(Ruvik().Commands[EmuDravoRuvik::kTools], 2u);
    EXPECT_EQ(Read(0x8200C), 0x12345678u) << "no answer writes the claim time";
}

TEST_F(RuvikModelTest, AFailedCommandAnswersInTheEventArea) {
    Start("fault_0x0009=12");
    for (const SetRegs& set : {kDirect, kTools}) {
        SCOPED_TRACE(set.Tools ? "tools" : "direct");
        const Result r = Exchange(set, 0x0009, 0x2000);
        // Bit 3 alone: bits 1 and 2 are both clear, so Finish stops polling and takes the words
        // from the event area, where the opcode still names the command that failed.
        EXPECT_EQ(r.Control & 0xE, kEventAreaBit);
        EXPECT_EQ(r.Opcode(), 0x0009);
        EXPECT_EQ(r.ReturnValue(), 12);
    }
}

TEST_F(RuvikModelTest, TheAnswerShowsAfterTheConfiguredPolls) {
    Start("aci_polls=3");
    for (const SetRegs& set : {kDirect, kTools}) {
        SCOPED_TRACE(set.Tools ? "tools" : "direct");
        const Result r = Exchange(set, 0x0001, 0x2000);
        // Polls counts the reads made by Finish; the read Send makes before setting the start bit
        // is not among them.
        EXPECT_EQ(r.Polls, 4u) << "three busy reads, then the answer";
        EXPECT_EQ(r.Control & 0xE, kAnsweredBit);
    }
}

TEST_F(RuvikModelTest, EventsQueueBehindHicrBit4UntilTaken) {
    Start();
    EXPECT_EQ(Read(kDirect.Control) & kEventPendingBit, 0u);
    EmuHalvDescriptor first{}, second{};
    first.Opcode = 0x0607;
    second.Opcode = 0xFF34;
    // 51 bytes are more than the 16 the taker offers below, and not a whole number of dwords
    // either. The second event carries no data, so its answer must show length 0 and not the first
    // one's.
    ASSERT_TRUE(Ruvik().PostEvent(EmuDravoRuvik::kDirect, first, std::vector<uint8_t>(51, 0xA5)));
    ASSERT_TRUE(Ruvik().PostEvent(EmuDravoRuvik::kDirect, second, {}));
    EXPECT_FALSE(Ruvik().PostEvent(EmuDravoRuvik::kTools, first, {})) << "the tools set takes no events";
    EXPECT_NE(Read(kDirect.Control) & kEventPendingBit, 0u);

    // The oldest first, in the event area, its data cut to the buffer.
    Result r = Exchange(kDirect, 0x0014, 0x2000, std::vector<uint8_t>(16, 0));
    EXPECT_EQ(r.Control & 0xE, kEventAreaBit);
    EXPECT_EQ(r.Opcode(), 0x0607);
    EXPECT_EQ(r.DataLength(), 16);
    EXPECT_EQ(Read(kDirect.Window), 0xA5A5A5A5u);
    EXPECT_NE(r.Control & kEventPendingBit, 0u) << "one more waits";

    r = Exchange(kDirect, 0x0014, 0x2000, std::vector<uint8_t>(16, 0));
    EXPECT_EQ(r.Opcode(), 0xFF34);
    EXPECT_EQ(r.DataLength(), 0);
    EXPECT_EQ(r.Control & kEventPendingBit, 0u);

    // None left: the command answers itself.
    r = Exchange(kDirect, 0x0014, 0x2000, std::vector<uint8_t>(16, 0));
    // An empty queue shows in two ways: the answer comes in the descriptor and not in the event
    // area, and the opcode is the command's own 0x0014 in place of an event's.
    EXPECT_EQ(r.Control & 0xE, kAnsweredBit);
    EXPECT_EQ(r.Opcode(), 0x0014);
}

TEST_F(RuvikModelTest, ClaimRegistersStartFromTheLine) {
    // Word is the expected owner register at 0x82000. Absolute picks how the time is checked:
    // against Time itself, or against the host's clock plus TimeFromClock. An owner given without
    // a time is claimed at the clock's present value, while a line without an owner gives time 0.
    struct Case {
        const char* Keys;
        uint32_t Word;
        int64_t TimeFromClock;  // claim time minus the wall clock
        bool Absolute;
        uint32_t Time;
    };
    const Case cases[] = {
        {"", 0xFFFFFFFF, 0, true, 0},
        {"mailbox_owner=0x5A5A0001", 0x5A5A0001, 0, false, 0},
        {"mailbox_owner=0x5A5A0001 mailbox_claim_age=206", 0x5A5A0001, -206, false, 0},
        {"mailbox_owner=0x5A5A0001 mailbox_claim_time=0", 0x5A5A0001, 0, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Keys);
        Start(c.Keys);
        EXPECT_EQ(Read(0x82000), c.Word);
        // The sum is taken in signed 64-bit arithmetic and then cut to the register's 32 bits, so
        // an age of 206 gives the clock minus 206.
        const uint32_t expected = c.Absolute ? c.Time : static_cast<uint32_t>(H().WallClock() + c.TimeFromClock);
        EXPECT_EQ(Read(0x8200C), expected);
    }
    // A claim time far ahead of the clock.
    Start("mailbox_owner=0x5A5A0001 mailbox_claim_time=4000000000");
    // The value is above 2147483647, the largest signed 32-bit number, so it also shows that the
    // time is carried as unsigned.
    EXPECT_EQ(Read(0x8200C), 4000000000u);
}

TEST_F(RuvikModelTest, StatusRegistersAsThe100GFirmwareShowsThem) {
    // Mask limits the check to the field in question; other bits of the register may hold
    // anything. For 0xB6100 the mask 0xE0 covers bits 5-7 and the value 3 << 5 = 0x60 also demands
    // that bit 7 is clear.
    struct Case {
        const char* Keys;
        uint32_t Offset, Mask, Value;
    };
    const Case cases[] = {
        {"", 0x83048, 0x00FF0000, 0},
        {"recovery=1", 0x83048, 0x00FF0000, 0x000B0000},
        {"recovery=4", 0x83048, 0x00FF0000, 0x00330000},
        {"recovery=6", 0xB6134, 0x2, 0x2},
        {"", 0xB6108, 0x40, 0x40},
        {"blank=1", 0xB6108, 0x40, 0},
        {"", 0xB6100, 0xE0, 3u << 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Keys) + " " + std::to_string(c.Offset));
        Start(c.Keys);
        EXPECT_EQ(Read(c.Offset) & c.Mask, c.Value);
    }
}

TEST_F(RuvikModelTest, CommandFaultsOfEachSet) {
    // SameOpcode is looked at only in rows where Bits is the answered bit alone, because the other
    // rows leave no answer whose opcode could be compared.
    struct Case {
        const char* Keys;
        const SetRegs* Set;
        uint32_t Bits;  // control bits 1-3 after the poll budget
        bool SameOpcode;
    };
    const Case cases[] = {
        {"direct_fault=stuck", &kDirect, kStartBit, true},
        {"direct_fault=stalled", &kDirect, kStartBit | kAnsweredBit, true},
        {"direct_fault=noresult", &kDirect, 0, true},
        {"direct_fault=badopcode", &kDirect, kAnsweredBit, false},
        {"tools_fault=stuck", &kTools, kStartBit, true},
        {"tools_fault=stalled", &kTools, kStartBit | kAnsweredBit, true},
        {"tools_fault=noresult", &kTools, 0, true},
        {"tools_fault=badopcode", &kTools, kAnsweredBit, false},
        {"fault_0x0001=noanswer", &kDirect, kStartBit, true},
        {"aci=0", &kDirect, kStartBit, true},
        {"csr=0", &kTools, kStartBit, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Keys);
        Start(c.Keys);
        const Result r = Exchange(*c.Set, 0x0001, 0x2000);
        // Bit 3 (an event area answer) never comes while bits 1 and 2 stay: a second poll gives up too.
        uint32_t control = r.Control;
        // A stalled command sets bit 2 along with bit 1, so Finish returns after one read and this
        // loop does the long wait. A stuck one has already used up the budget in Finish and is
        // polled for a second one. With no result the start bit is clear and the loop does not
        // run.
        for (uint32_t i = 0; i < kPollBudget && (control & kStartBit) && !(control & kEventAreaBit); ++i)
            control = Read(c.Set->Control);
        EXPECT_EQ(control & 0xE, c.Bits);
        if (c.Bits == kAnsweredBit) {
            EXPECT_EQ(r.Opcode() == 0x0001, c.SameOpcode);
        }
    }
    Start("aci=0 csr=0");
    EXPECT_EQ(Read(kDirect.Control) & 1, 0u);
    // The tools set shows its enable in a register of its own, 0x82044, while the direct set has
    // it in bit 0 of its control register.
    EXPECT_EQ(Read(0x82044) & 1, 0u);
    EXPECT_EQ(Ruvik().Commands[EmuDravoRuvik::kDirect] + Ruvik().Commands[EmuDravoRuvik::kTools], 0u);
}

TEST_F(RuvikModelTest, AHungCommandStaysUntilTheFunctionIsReset) {
    Start("direct_fault=stuck:1");
    // The result is dropped: this exchange uses up the single fault and leaves the command hanging
    // with the start bit set.
    Exchange(kDirect, 0x0001, 0x2000);
    Write(0x00000, 1u << 26);  // CTRL software reset
    const Result r = Exchange(kDirect, 0x0001, 0x2000);
    EXPECT_EQ(r.Control & 0xE, kAnsweredBit);
}

TEST_F(RuvikModelTest, BusyControlRegistersAndARewrittenClaim) {
    Start("direct_busy=busy:1 tools_busy=busy:1@1 claim_rewrite=rewritten:1");
    // The knobs count reads of the control register, so the order and number of reads here matter.
    // One more read of either register, or a call to Send, which reads it too, would shift the
    // results. busy:1 hits the first read, busy:1@1 lets one pass and hits the second.
    EXPECT_EQ(Read(kDirect.Control) & kStartBit, kStartBit);
    EXPECT_EQ(Read(kDirect.Control) & kStartBit, 0u);
    EXPECT_EQ(Read(kTools.Control) & kStartBit, 0u);
    EXPECT_EQ(Read(kTools.Control) & kStartBit, kStartBit) << "the second read, as at a release";
    EXPECT_EQ(Read(kTools.Control) & kStartBit, 0u);

    Write(0x8200C, 1000);
    // The rewrite is good for one write: 1000 reads back as 1001, and the 2000 written next stays
    // as it is.
    EXPECT_EQ(Read(0x8200C), 1001u) << "another program's time";
    Write(0x8200C, 2000);
    EXPECT_EQ(Read(0x8200C), 2000u);
}

TEST_F(RuvikModelTest, TheCsrWindowReachesTheDirectSet) {
    Start("fw_version=3.4.5");
    EmuPciBus& bus = H().Component<EmuPciBus>();
    const EmuPciLocation at{0, 5, 0, 0};
    // An access through configuration space takes three steps: the offset with bit 31 set goes to
    // 0xF8 and opens the window, the data passes through 0xFC, and the offset without bit 31
    // closes it again.
    auto csr_write = [&](uint32_t offset, uint32_t value) {
        bus.WriteConfig(at, 0xF8, 4, offset | 0x80000000u);
        bus.WriteConfig(at, 0xFC, 4, value);
        bus.WriteConfig(at, 0xF8, 4, offset);
    };
    auto csr_read = [&](uint32_t offset) {
        bus.WriteConfig(at, 0xF8, 4, offset | 0x80000000u);
        const uint32_t value = bus.ReadConfig(at, 0xFC, 4);
        bus.WriteConfig(at, 0xF8, 4, offset);
        return value;
    };
    // Opcode 0x0001 with flags 0x2000, the version command other tests send through the BAR. As in
    // Send, the descriptor is complete before the start bit is written.
    csr_write(kDirect.Descriptor, 0x00012000);
    for (uint32_t i = 1; i < 8; ++i) csr_write(kDirect.Descriptor + 4 * i, 0);
    csr_write(kDirect.Control, (csr_read(kDirect.Control) & 0xFFFFFFF1u) | kStartBit);
    // Bit 0, the enable, is inside this mask, so the expected value is 0x4 | 0x1 = 0x5.
    EXPECT_EQ(csr_read(kDirect.Control) & 0xF, kAnsweredBit | 1);
    EXPECT_EQ(csr_read(kDirect.Descriptor + 24) >> 8, 0x050403u);
}

TEST_F(RuvikModelTest, TheVirtualFunctionHasPlainRegistersThere) {
    Start("", 0x30A8);
    // Ruvik() dereferences this pointer, so the test stays with plain Read and Write. With no
    // firmware behind it the start bit simply stays set, and the claim time keeps what was
    // written.
    EXPECT_EQ(Model().Ruvik, nullptr);
    Write(kDirect.Control, kStartBit);
    EXPECT_EQ(Read(kDirect.Control), kStartBit);
    Write(0x8200C, 7);
    EXPECT_EQ(Read(0x8200C), 7u);
}

// ---- the NVM image (dravoruvik_image.h) ----

TEST_F(RuvikModelTest, NvmImage_TheFirmwareHoldsTheValidShadowRamBank) {
    // Valid0 and Valid1 tell which banks carry the valid mark in their first byte. They also
    // decide below which bank the shadow RAM is expected to hold.
    const struct {
        const char* Keys;
        bool Valid0, Valid1;
    } cases[] = {
        {"", true, false},
        {"valid_bank=1", false, true},
        {"valid_bank=both", true, true},
        {"valid_bank=none", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        Start(c.Keys);
        EmuHalvAdapter& a = Ruvik().Adapter();
        ASSERT_EQ(a.Flash.size(), ruvikimage::kSmallFlash);
        EXPECT_EQ((a.Flash[0] & ruvikimage::kValidMask) == ruvikimage::kValidMark, c.Valid0);
        EXPECT_EQ((a.Flash[ruvikimage::kShadowBank1] & ruvikimage::kValidMask) == ruvikimage::kValidMark, c.Valid1);
        // Bank 1 is the source only when it alone is valid. With both valid, or neither, the
        // firmware holds bank 0.
        const uint32_t from = c.Valid1 && !c.Valid0 ? ruvikimage::kShadowBank1 : 0;
        std::vector<uint16_t> bank(a.ShadowRam.size());
        // Flash is bytes and the shadow RAM 16-bit words, low byte first: word i is made of bytes
        // 2i and 2i + 1 of the bank.
        for (uint32_t i = 0; i < bank.size(); ++i)
            bank[i] = static_cast<uint16_t>(a.Flash[from + 2 * i] | a.Flash[from + 2 * i + 1] << 8);
        EXPECT_EQ(a.ShadowRam, bank);
        // Its checksum holds: the verify of 0x0706 answers 0xBABA.
        Send(kDirect, 0x0706, 0x2000, {}, 1);
        EXPECT_EQ(Finish(kDirect).Words[4] >> 16, 0xBABAu);
    }
}

TEST_F(RuvikModelTest, NvmImage_KeptInTheStoreOnceChanged) {
    Start();
    EmuHalvAdapter& a = Ruvik().Adapter();
    EXPECT_NE(a.Store->Path().string().find("-ruvik-0000-05-00.state"), std::string::npos);
    EXPECT_EQ(a.Store->Writes, 0u);  // built from the line, nothing written
    // A change takes three steps to reach the file: the word in shadow RAM, the copy of the shadow
    // RAM into the flash, and Commit with Pending set, which writes the store.
    a.ShadowRam[halvsr::kNvmVersion] = 0x2222;
    HalvCommitShadowRam(a);
    a.Pending = true;
    ASSERT_EQ(a.Commit(), 0);
    EXPECT_EQ(a.Store->Writes, 1u);
    ASSERT_EQ(a.Commit(), 0);
    EXPECT_EQ(a.Store->Writes, 1u);  // the same bytes: the file stays

    // The new host uses the first one's root and working directories, which is how it finds the
    // store. Host stays alive meanwhile, since the directory is taken from it.
    auto next_run = [this](const std::string& keys) {
        EmuHostOptions options;
        options.Root = Host->Directory() / "root";
        options.WorkingDirectory = Host->Directory() / "work";
        options.MachineText = Line(keys);
        return std::make_unique<EmuHost>(options);
    };
    // Takes the host as an argument, because Ruvik() always reaches into the fixture's own.
    auto adapter_of = [](EmuHost& host) -> EmuHalvAdapter& {
        return static_cast<EmuDravoModel&>(*host.Component<EmuPciBus>().Find(0, 5, 0, 0)->Model).Ruvik->Adapter();
    };
    auto next = next_run("nvm_version=0x3333");
    EXPECT_EQ(adapter_of(*next).ShadowRam[halvsr::kNvmVersion], 0x2222);  // the store wins over the line
    EXPECT_EQ(adapter_of(*next).Flash[2 * halvsr::kNvmVersion], 0x22);
    // A store of another flash size does not fit: the image is built from the line.
    testing::internal::CaptureStderr();
    // Captured because a store that does not fit is expected here, and what the host prints about
    // it would clutter the test's output.
    auto large = next_run("flash_size=0x1000000");
    EmuHalvAdapter& built = adapter_of(*large);
    testing::internal::GetCapturedStderr();
    // rfind with position 0 can match at the very start only, so this asks whether the message
    // begins with these words.
    EXPECT_EQ(built.Store->LastError.rfind("does not fit", 0), 0u) << built.Store->LastError;
    EXPECT_EQ(built.Flash.size(), ruvikimage::kLargeFlash);
    // The version of an image built from a line without nvm_version. It differs from the 0x2222 in
    // the store, so a partly loaded store would show.
    EXPECT_EQ(built.ShadowRam[halvsr::kNvmVersion], 0x1047);
}

// ---- update and activation ----

// Both sets read disabled a moment after the EMP reset's answer, and enabled again once the firmware
// is back (a set disabled by the line stays so); never with empr_hang.
TEST_F(RuvikModelTest, EmpReset_SetsDownUntilTheFirmwareIsBack) {
    // ToolsBack and DirectBack are the enables expected after the firmware's return time has
    // passed. In the csr=0 row the tools set was off from the start and must not be switched on by
    // the reset.
    const struct {
        const char* Keys;
        bool ToolsBack, DirectBack;
    } cases[] = {{"empr_ms=300", true, true}, {"empr_ms=300 empr_hang=never", false, false},
                 {"empr_ms=300 csr=0", false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        Start(c.Keys);
        const Result r = Exchange(kDirect, 0x0709, 0x2000);
        EXPECT_EQ(r.Control & 0xE, kAnsweredBit);
        EXPECT_EQ(r.ReturnValue(), 0);
        EXPECT_EQ(Read(kDirect.Control) & 0x1, 1u) << "the answer comes first";
        H().AdvanceMicroseconds(10);
        EXPECT_EQ(Read(0x82044) & 0x1, 0u);
        EXPECT_EQ(Read(kDirect.Control) & 0x1, 0u);
        // The steps add up to 299,010 microseconds here and 301,010 after the next one, so they
        // lie on either side of the 300 ms set by empr_ms.
        H().AdvanceMicroseconds(299'000);
        EXPECT_EQ(Read(kDirect.Control) & 0x1, 0u) << "not back yet";
        H().AdvanceMicroseconds(2'000);
        EXPECT_EQ(Read(0x82044) & 0x1, c.ToolsBack ? 1u : 0u);
        EXPECT_EQ(Read(kDirect.Control) & 0x1, c.DirectBack ? 1u : 0u);
        EXPECT_EQ(Ruvik().EmpResets, 1u);
    }
}

// The last update page of the NVM module (type ID 0x42) answers the reset level in byte 19 bits 1:0.
TEST_F(RuvikModelTest, NvmUpdate_LastNvmPageAnswersTheResetLevel) {
    // Flags is byte 19 as sent, where bit 0 marks the last page, and Answer is the same byte as it
    // comes back. The configured level shows only for module 0x42 with the last page flagged:
    // module 0x44 answers 1 despite level 2, and a page that is not the last answers 0. Without
    // the key the level is 1.
    const struct {
        const char* Keys;
        uint16_t Module;
        uint8_t Flags;
        uint8_t Answer;
    } cases[] = {{"", 0x42, 0x01, 0x01},
                 {"nvm_reset_level=0", 0x42, 0x01, 0x00},
                 {"nvm_reset_level=2", 0x42, 0x01, 0x02},
                 {"nvm_reset_level=3", 0x42, 0x01, 0x03},
                 {"nvm_reset_level=2", 0x42, 0x00, 0x00},
                 {"nvm_reset_level=2", 0x44, 0x01, 0x01},
                 {"nvm_reset_level=2 recovery=1", 0x42, 0x01, 0x02}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Keys) + " module " + std::to_string(c.Module) + " flags " + std::to_string(c.Flags));
        Start(c.Keys);
        // Offset 0, the flags in byte 19; module type ID in bytes 20-21, length in 22-23.
        Send(kTools, 0x0703, 0x2000 | 0x0400, std::vector<uint8_t>(256, 0x5A), uint32_t{c.Flags} << 24,
             uint32_t{c.Module} | 256u << 16);
        const Result r = Finish(kTools);
        ASSERT_EQ(r.ReturnValue(), 0);
        // Byte 19 is the top byte of dword 4, so the shift by 24 isolates it.
        EXPECT_EQ(r.Words[4] >> 24, c.Answer);
    }
}

// A write-activate of the NVM bank answers byte 19 bit 0 (an EMP reset may activate it) unless the
// line refuses it; the reset restriction's capability (119) can be listed as not restricting.
TEST_F(RuvikModelTest, WriteActivate_EmpResetAllowedAndTheRestriction) {
    const struct {
        const char* Keys;
        uint32_t Allowed;
        uint32_t Restrict;
    } cases[] = {{"", 1, 1}, {"empr_allowed=0", 0, 1}, {"reset_restrict=0", 1, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        Start(c.Keys);
        // The command's flag 0x08 also sits in byte 19. The answer reuses that byte, so the check
        // below looks at bit 0 alone.
        Send(kDirect, 0x0707, 0x2000, {}, 0x08u << 24);
        const Result r = Finish(kDirect);
        ASSERT_EQ(r.ReturnValue(), 0);
        EXPECT_EQ(r.Words[4] >> 24 & 0x1, c.Allowed);
        // The last element 0x0077 of the device capabilities decides.
        const Result caps = Exchange(kDirect, 0x000B, 0x2000, std::vector<uint8_t>(4096, 0));
        ASSERT_EQ(caps.ReturnValue(), 0);
        // Starts at a value that no row expects, so a list without the element fails the check and
        // is not taken for 0.
        uint32_t restrict_number = 0xFF;
        // Steps through the 32-byte elements up to the length the firmware reported, not the 4096
        // offered. The identifier 0x0077 is 119 in decimal, and the element's number is its second
        // dword.
        for (uint32_t at = 0; at < caps.DataLength(); at += 32)
            if ((Read(kDirect.Window + at) & 0xFFFF) == 0x0077) restrict_number = Read(kDirect.Window + at + 4);
        EXPECT_EQ(restrict_number, c.Restrict);
    }
}

// ---- blank NVM and the flash controller ----

// A blank NVM: 0xB6108 bit 6 clear and NVM commands refused (return code 21), while the controller
// reads the flash in transfers that stay inside one 64-byte block and writes only a blank NVM's.
TEST_F(RuvikModelTest, BlankNvm_NoNvmCommands_ControllerOwnsTheFlash) {
    constexpr uint32_t kOperation = 0xB70F4, kOffset = 0xB70F8, kLength = 0xB70FC, kWriteData = 0xB7100,
                       kReadData = 0xB7300, kStart = 0xB7020, kStatus = 0xB7024;
    // Runs one controller transfer and returns its status, 0 for success and bit 31 for a refusal.
    // Operation 0x11000 reads and 0x21000 writes. Offset, length and, for a write, the data must
    // be in their registers before the start register is written.
    auto transfer = [&](uint32_t operation, uint32_t offset, uint32_t length) {
        Write(kOperation, operation);
        Write(kOffset, offset);
        Write(kLength, length);
        if (operation == 0x21000)
            for (uint32_t i = 0; i < length / 4; ++i) Write(kWriteData, 0x11223344);
        // A read puts its length in dwords at bit 8 of the start value: 64 << 6 = 0x1000 gives
        // 0x80001003, and 68 << 6 = 0x1100 gives 0x80001103. The mask 0x80003F03 keeps stray
        // length bits out of the rest of the register.
        Write(kStart, operation == 0x11000 ? (length << 6 | 0x80000003u) & 0x80003F03u : 0xC0000003u);
        EXPECT_EQ(Read(kStart) & 0x80000000u, 0u);
        return Read(kStatus);
    };
    for (const char* keys : {"", "nvm_blank=1"}) {
        SCOPED_TRACE(keys);
        const bool blank = *keys != 0;
        Start(keys);
        EXPECT_EQ(Read(0xB6108) & 0x40, blank ? 0u : 0x40u);
        // Comparing with the flag covers both rows in one line: return code 21 must appear on the
        // blank NVM and must not on the other.
        EXPECT_EQ(Exchange(kTools, 0x0701, 0).ReturnValue() == 21, blank);
        EXPECT_EQ(Exchange(kTools, 0x0001, 0).ReturnValue(), 0) << "other commands are served";
        // Taken anew for each row, because Start has replaced the adapter. It refers to the live
        // flash, so the last check sees what the write transfer did.
        const EmuFlashBytes& flash = Ruvik().Adapter().Flash;
        ASSERT_EQ(transfer(0x11000, 0x40, 64), 0u);
        EXPECT_EQ(Read(kReadData), uint32_t{flash[0x40]} | flash[0x41] << 8 | flash[0x42] << 16 | flash[0x43] << 24);
        // 0x20 + 64 = 0x60 lies past the block boundary at 0x40, although the length alone would
        // be allowed.
        EXPECT_EQ(transfer(0x11000, 0x20, 64), 0x80000000u) << "crosses into the next block";
        EXPECT_EQ(transfer(0x11000, 0x40, 68), 0x80000000u) << "longer than a block";
        EXPECT_EQ(transfer(0x21000, 0x7FF000, 4), blank ? 0u : 0x80000000u) << "written only on a blank NVM";
        // The dword 0x11223344 is stored low byte first, so 0x44 comes first. After the refused
        // write the byte is still 0xFF.
        EXPECT_EQ(flash[0x7FF000], blank ? 0x44 : 0xFF);
    }
}

}  // namespace emudravoruvik_test
