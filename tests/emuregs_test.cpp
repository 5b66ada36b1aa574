// The register kit: rows applied by the generic read and write, array rows, the index's refusal of
// two rows on one register, and a pulse on the virtual clock.
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "devices/emuregs.h"
#include "support/testhost.h"

namespace emuregs_test {

using namespace emu;

namespace {

// State the hooks and tests share. File holds the register values, Written collects the places
// where NoteWrite ran, and Answer supplies bits for AnswerRead. Tests build a fresh one, so no
// value leaks from one case to the next.
struct Model {
    EmuRegFile File;
    std::vector<EmuRegAt> Written;
    uint32_t Answer = 0;
};

using Row = EmuRegRow<Model>;

// The returned value is what the reader sees; the stored word stays as it was.
uint32_t AnswerRead(Model& m, EmuRegAt, uint32_t stored) { return m.Answer | stored; }
// Stores nothing itself. A row without kEmuRegHookStores still has its value stored by the generic
// write, so 0x118 reads back what was written.
void NoteWrite(Model& m, EmuRegAt at, uint32_t) { m.Written.push_back(at); }
// Its row carries kEmuRegHookStores, so the value this hook pokes is the one that remains: a write
// of 5 leaves 10.
void StoreTwice(Model& m, EmuRegAt at, uint32_t value) { m.File.Poke(at.Offset, value * 2); }

// Each row isolates one rule, and fields left out take their defaults. The offsets must stay
// distinct, here and against kQueues, or building the index throws.
constexpr Row kRows[] = {
    {.Name = "plain", .Offset = 0x100, .Reset = 0x11},
    {.Name = "masked", .Offset = 0x104, .Writable = 0x00FF},
    {.Name = "status", .Offset = 0x108, .Writable = 0, .W1c = 0x0F},
    {.Name = "fixed", .Offset = 0x10C, .Reset = 0xABCD, .Flags = kEmuRegReadOnly},
    {.Name = "events", .Offset = 0x110, .Flags = kEmuRegClearOnRead},
    {.Name = "narrow", .Offset = 0x114, .Width = 12},
    {.Name = "hooked", .Offset = 0x118, .Read = AnswerRead, .Write = NoteWrite},
    {.Name = "raw", .Offset = 0x11C, .Flags = kEmuRegHookStores, .Write = StoreTwice},
};
// Two interleaved arrays: tails at 0x2000, 0x2040, 0x2080 and 0x20C0, heads 4 bytes after each.
// Offsets such as 0x2008 belong to neither.
constexpr Row kQueues[] = {
    {.Name = "queue_tail", .Offset = 0x2000, .Count = 4, .Stride = 0x40, .Write = NoteWrite},
    {.Name = "queue_head", .Offset = 0x2004, .Count = 4, .Stride = 0x40},
};

// Built on first use and then shared by the tests. That works because it is const and describes
// rows only; the values live in each Model's File.
const EmuRegIndex<Model>& Index() {
    static const EmuRegIndex<Model> index{kRows, kQueues};
    return index;
}

TEST(EmuRegs, RowsShapeWhatIsStoredAndRead) {
    struct Case {
        uint32_t offset, before, written, stored;
    };
    // For the masked row, 0xAB00 keeps its high byte and takes 0x34 from 0x1234. For the status
    // row, 0x0C loses the written bit 0x04 and leaves 0x08.
    const Case cases[] = {
        {0x100, 0x11, 0xFFFFFFFF, 0xFFFFFFFF},  // plain storage
        {0x104, 0xAB00, 0x1234, 0xAB34},         // only the writable byte changes
        {0x108, 0x0C, 0x04, 0x08},               // a one clears, a zero keeps
        {0x108, 0x0C, 0xF0, 0x0C},               // bits outside w1c are not writable
        {0x10C, 0xABCD, 0, 0xABCD},              // read-only
        {0x114, 0, 0xFFFFFFFF, 0x0FFF},          // beyond the width nothing is stored
        {0x3000, 0, 0x55, 0x55},                 // no row: plain storage
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.offset << " " << c.written);
        Model m;
        EmuRegApplyResets(Index(), m.File);
        // Poke goes past the row rules, so it can set status bits that a register write could not.
        // A before of 0 leaves the reset value standing, so it suits only rows that reset to 0.
        if (c.before != 0) m.File.Poke(c.offset, c.before);
        EmuRegWrite(m, Index(), m.File, c.offset, c.written);
        EXPECT_EQ(m.File.Peek(c.offset), c.stored);
        EXPECT_EQ(EmuRegRead(m, Index(), m.File, c.offset), c.stored);
    }
}

TEST(EmuRegs, HooksSeeTheAccessAndClearOnReadEmpties) {
    Model m;
    m.Answer = 0x100;
    m.File.Poke(0x110, 7);
    EXPECT_EQ(EmuRegRead(m, Index(), m.File, 0x110), 7u);
    EXPECT_EQ(EmuRegRead(m, Index(), m.File, 0x110), 0u);

    EmuRegWrite(m, Index(), m.File, 0x118, 3);
    EXPECT_EQ(EmuRegRead(m, Index(), m.File, 0x118), 0x103u);
    EmuRegWrite(m, Index(), m.File, 0x11C, 5);
    EXPECT_EQ(m.File.Peek(0x11C), 10u);

    // Array rows: every element, with its index; the gaps between elements are other rows or none.
    EmuRegWrite(m, Index(), m.File, 0x20C0, 1);
    EmuRegWrite(m, Index(), m.File, 0x20C4, 1);  // queue 3's head: no hook
    EmuRegWrite(m, Index(), m.File, 0x2100, 1);  // past the last queue
    // The two entries come from 0x118 and 0x20C0. StoreTwice at 0x11C records nothing, and 0x20C4
    // and 0x2100 reach no hook.
    ASSERT_EQ(m.Written.size(), 2u);
    EXPECT_EQ(m.Written[0].Offset, 0x118u);
    EXPECT_EQ(m.Written[1].Offset, 0x20C0u);
    // (0x20C0 - 0x2000) / 0x40 = 3.
    EXPECT_EQ(m.Written[1].Index, 3u);
    bool found = false;
    EmuRegRead(m, Index(), m.File, 0x2008, &found);
    EXPECT_FALSE(found);
    // 0x2004 + 0x40: the head of queue 1.
    EmuRegRead(m, Index(), m.File, 0x2044, &found);
    EXPECT_TRUE(found);
}

TEST(EmuRegs, TwoRowsOnOneRegisterAreRefused) {
    // The elements sit at 0x1000 to 0x1070 in steps of 0x10. Element 4 lands on kB's 0x1040, while
    // kC's 0x1044 falls in the gap after it.
    constexpr Row kA[] = {{.Name = "a", .Offset = 0x1000, .Count = 8, .Stride = 0x10}};
    constexpr Row kB[] = {{.Name = "b", .Offset = 0x1040}};
    constexpr Row kC[] = {{.Name = "c", .Offset = 0x1044}};
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_THROW((EmuRegIndex<Model>{kA, kB}), std::logic_error);
    EXPECT_NO_THROW((EmuRegIndex<Model>{kA, kC}));
}

TEST(EmuRegs, PulseClearsOnTheVirtualClock) {
    TestHost host;
    Model m;
    m.File.Poke(0x100, 0x10);
    // The pulse adds bit 0 to the 0x10 already there and takes away only that bit after 5000 ns,
    // so the checks at 4999 and 5000 pin the exact edge.
    m.File.Pulse(*host, 0x100, 0x1, 5000);
    EXPECT_EQ(m.File.Peek(0x100), 0x11u);
    host->AdvanceNanoseconds(4999);
    EXPECT_EQ(m.File.Peek(0x100), 0x11u);
    host->AdvanceNanoseconds(1);
    EXPECT_EQ(m.File.Peek(0x100), 0x10u);
}

TEST(EmuRegs, PowerOnRestoresTheKeptValues) {
    Model m;
    m.File.Poke(0x100, 1);
    m.File.KeepAsPowerOn();
    m.File.Poke(0x100, 2);
    m.File.Poke(0x104, 3);
    EXPECT_EQ(m.File.Peek(0x100), 2u);
    m.File.PowerOn();
    EXPECT_EQ(m.File.Peek(0x100), 1u);
    // 0x104 had no value when the state was kept, so it returns to 0 rather than staying at 3.
    EXPECT_EQ(m.File.Peek(0x104), 0u);
    EXPECT_EQ(m.File.PowerOnValue(0x100), 1u);
}

TEST(EmuRegs, ManyRegistersKeepTheirValuesWhileTheFileGrows) {
    // A dense block and offsets a megabyte apart, added while two registers are polled by turns.
    std::vector<uint32_t> offsets;
    for (uint32_t i = 0; i < 150; ++i) {
        offsets.push_back(0x1000 + 4 * i);
        offsets.push_back(0x100000 * (i + 1));
    }
    // Deriving the value from the offset makes each one different and nonzero, so a value that
    // lands on the wrong register, or is lost, shows up.
    auto value_of = [](uint32_t offset) { return offset ^ 0x5A5A0000u; };
    Model m;
    m.File.Poke(0x10, 0xAA);
    m.File.Poke(0x14, 0xBB);
    for (uint32_t offset : offsets) {
        // The two registers are read in one order before the new offset is added and in the other
        // order after it, so a lookup that remembered an old place would be caught for either.
        ASSERT_EQ(m.File.Peek(0x10), 0xAAu) << std::hex << offset;
        ASSERT_EQ(m.File.Peek(0x14), 0xBBu) << std::hex << offset;
        m.File.Poke(offset, value_of(offset));
        ASSERT_EQ(m.File.Peek(0x14), 0xBBu) << std::hex << offset;
        ASSERT_EQ(m.File.Peek(0x10), 0xAAu) << std::hex << offset;
    }
    // At gives a reference to the stored word, so the OR changes the register in place.
    m.File.At(0x10) |= 0x100;
    EXPECT_EQ(m.File.Peek(0x10), 0x1AAu);
    for (uint32_t offset : offsets) ASSERT_EQ(m.File.Peek(offset), value_of(offset)) << std::hex << offset;
    // 0x1258, the first dword after the dense block.
    EXPECT_EQ(m.File.Peek(0x1000 + 4 * 150), 0u);  // never set
    EXPECT_EQ(m.File.Peek(0x100002), value_of(0x100000));  // any byte of the dword

    m.File.KeepAsPowerOn();
    for (uint32_t offset : offsets) m.File.Poke(offset, 0);
    // First set after the state was kept, so power-on must bring it back to 0.
    m.File.Poke(0x200, 7);
    m.File.PowerOn();
    for (uint32_t offset : offsets) ASSERT_EQ(m.File.Peek(offset), value_of(offset)) << std::hex << offset;
    EXPECT_EQ(m.File.Peek(0x200), 0u);
    EXPECT_EQ(m.File.PowerOnValue(0x100000 * 150), value_of(0x100000 * 150));
}

}  // namespace

}  // namespace emuregs_test
