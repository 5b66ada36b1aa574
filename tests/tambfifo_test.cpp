// The gigabit module's packet-buffer (FIFO) and descriptor-cache access on opened ports of the
// emulated adapter: sizes and ranges per generation, dwords written and read through each window
// landing where the model keeps them, out-of-range indexes, the Yelk region search and the caches.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>

#include "../adapters/module0/tamb_fifo.h"
#include "../adapters/module0/tamb_i.h"
#include "kop.h"
#include "support/tambadapter.h"

namespace tambfifo_test {

namespace {

constexpr uint16_t kBrindo = 0x0A1F;  // MAC id 63
constexpr uint16_t kZaltu = 0x0A20;   // 64
constexpr uint16_t kHespa = 0x0A21;   // 66
constexpr uint16_t kYelk = 0x0A24;    // 70

// Offsets of registers the tests peek and poke in the model. In kPba the low half is the receive
// size in KB and the high half the transmit size.
constexpr uint32_t kPba = 0x1000, kStatus = 0x0008, kControl = 0x3100, kWindowPage = 0x3400;
// The meaning depends on the MAC id: on 64 the two halves are KB counts that add up (0x00400040 is
// 128 KB), on 66 the receive register holds a size code.
constexpr uint32_t kRxSplit = 0x2404, kTxSplit = 0x3404, kThirdSplit = 0x3004;
// A line access leaves kLoad, a region select and the byte offset of a 16-byte line in kControl.
// Without a select bit the line is in the receive part; kTransmit picks the transmit part.
constexpr uint32_t kLoad = 0x40000000, kTransmit = 0x80000;
constexpr uint32_t kRxCachePage = 0x25FC, kTxCachePage = 0x35FC;

// Start and End count dwords, with End one past the last, while KopGetFifoSize answers bytes:
// 0x10000 bytes end at dword 0x4000.
struct Range {
    uint32_t Region;
    uint32_t Start, End;
};

// Accesses go in through the module's functions and are checked in the model's own registers and
// buffers, so an address error shared by the read and the write still shows.
class TambFifoTest : public TambModuleTest {
protected:
    void Open(uint16_t device, const std::string& keys = "") {
        ASSERT_EQ(OpenModule({.Keys = keys, .Function = TambFunctionOf(device)}), KOP_SUCCESS);
    }
    uint32_t Peek(uint32_t offset) { return Model().Peek(offset); }
    void Poke(uint32_t offset, uint32_t value) { Model().Poke(offset, value); }
    void ExpectRanges(std::initializer_list<Range> ranges) {
        for (const Range& r : ranges) {
            SCOPED_TRACE(r.Region);
            // A start value no expected range uses, so an output left unwritten fails the
            // comparison.
            uint32_t start = 0xDEAD, end = 0xDEAD;
            EXPECT_EQ(KopGetFifoRange(Handle, r.Region, &start, &end), KOP_SUCCESS);
            EXPECT_EQ(start, r.Start);
            EXPECT_EQ(end, r.End);
        }
    }
    // Writes `value` to a dword and reads it back through the slots.
    uint32_t RoundTrip(uint32_t index, uint32_t value) {
        // Equal values alone do not prove the place, so callers also look into the model. The read
        // comes last, so the window registers checked afterwards are those the read left.
        EXPECT_EQ(KopWriteFifo32(Handle, index, value), KOP_SUCCESS);
        uint32_t read = 0;
        EXPECT_EQ(KopReadFifo32(Handle, index, &read), KOP_SUCCESS);
        return read;
    }
    // The Hespa ports after the first: STATUS names the port, the bus record the function.
    void BecomePort(uint32_t port) {
        // The port number sits in STATUS bits 3:2, so port 3 sets 0xC. Both places must name the
        // same port; tests that go on with another port call this again.
        Poke(kStatus, (Peek(kStatus) & ~0xCu) | port << 2);
        State()->hw.bus.func = static_cast<uint16_t>(port);
    }
};

}  // namespace

// 48 KB are 0x3000 dwords and 16 KB another 0x1000, so 0x3FFF is the last valid index and 0x4000
// the first one refused. Region 7 answers the same range as region 1.
TEST_F(TambFifoTest, GenericBufferIsTheRegisterWindow) {
    ASSERT_NO_FATAL_FAILURE(Open(kTambDeviceId));
    EXPECT_EQ(KopGetFifoSize(Handle), 0x10000u);  // 48 KB receive, 16 KB transmit
    ExpectRanges({{0, 0, 0x3000}, {1, 0x3000, 0x4000}, {7, 0x3000, 0x4000}});
    EXPECT_EQ(RoundTrip(0x3FFF, 0xCAFEF00D), 0xCAFEF00Du);
    EXPECT_EQ(Model().Fifo->Window[0x3FFF], 0xCAFEF00Du);
    uint32_t value = 0;
    EXPECT_EQ(KopReadFifo32(Handle, 0x4000, &value), KOP_INVALID_PARAMETER);
    EXPECT_EQ(KopWriteFifo32(Handle, 0x4000, 1), KOP_INVALID_PARAMETER);
}

TEST_F(TambFifoTest, SharedCodeMacType20IsCappedAt22Kb) {
    ASSERT_NO_FATAL_FAILURE(Open(kTambDeviceId));
    Poke(kPba, 0x00080010);  // 16 + 8 KB
    EXPECT_EQ(KopGetFifoSize(Handle), 0x6000u);
    // This is the shared code's own type, not Handle->MacType. It caps the 24 KB set above
    // (0x6000) at 22 KB (0x5800) and is put back before the test ends.
    const uint32_t type = State()->hw.mac.type;
    State()->hw.mac.type = 20;
    EXPECT_EQ(KopGetFifoSize(Handle), 0x5800u);
    State()->hw.mac.type = type;
}

TEST_F(TambFifoTest, MacId63PagesBy4KbAndWritesWholeLines) {
    ASSERT_NO_FATAL_FAILURE(Open(kBrindo));
    const uint32_t index = 1024 + 5;  // page 1, the line's second dword
    for (uint32_t i = 0; i < 4; ++i) Model().Fifo->Window[1024 + 4 + i] = 0x10 + i;
    EXPECT_EQ(KopWriteFifo32(Handle, index, 0x5555), KOP_SUCCESS);
    EXPECT_EQ(Peek(kWindowPage), 1u);
    EXPECT_EQ(Model().Fifo->Window[index], 0x5555u);
    EXPECT_EQ(Model().Fifo->Window[index - 1], 0x10u);
    EXPECT_EQ(Model().Fifo->Window[index + 2], 0x13u);
    // The write left page 1 selected; going back to page 0 makes the read prove that it selects
    // the page itself.
    Poke(kWindowPage, 0);
    uint32_t value = 0;
    EXPECT_EQ(KopReadFifo32(Handle, index, &value), KOP_SUCCESS);
    EXPECT_EQ(value, 0x5555u);
    EXPECT_EQ(Peek(kWindowPage), 1u);
}

TEST_F(TambFifoTest, FulvinRegionsThroughTheLineWindow) {
    ASSERT_NO_FATAL_FAILURE(Open(kZaltu));
    Poke(kThirdSplit, 0x00010003);  // 3 + 1 KB
    EXPECT_EQ(KopGetFifoSize(Handle), (64 + 40 + 4) * 1024u);
    // In dwords 64 KB are 0x4000, 40 KB are 0x2800 and 4 KB are 0x400, laid end to end up to
    // 0x6C00. Region 3 answers the transmit range.
    ExpectRanges({{0, 0, 0x4000}, {1, 0x4000, 0x6800}, {2, 0x6800, 0x6C00}, {3, 0x4000, 0x6800}});
    const struct {
        const char* Name;
        uint32_t Index;
        uint32_t Line;  // the control register's select and line offset
    } cases[] = {
        {"receive", 0x0107, 0x410},
        {"transmit", 0x4000 + 0x0107, kTransmit | 0x410},
        {"third", 0x6800 + 0x0107, 0x100000 | 0x410},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(RoundTrip(c.Index, 0xF0000000 | c.Index), 0xF0000000 | c.Index);
        EXPECT_EQ(emu::TambFifoPeekLine(Model(), c.Line, 3), 0xF0000000 | c.Index);
    }
    uint32_t value = 0;
    EXPECT_EQ(KopReadFifo32(Handle, 0x6C00, &value), KOP_INVALID_PARAMETER);
    EXPECT_EQ(KopWriteFifo32(Handle, 0x6C00, 1), KOP_INVALID_PARAMETER);
}

TEST_F(TambFifoTest, FulvinReceivePartAbove64KbReadsTheLineItWrote) {
    ASSERT_NO_FATAL_FAILURE(Open(kZaltu));
    Poke(kRxSplit, 0x00400040);  // 128 KB
    // The two byte offsets differ only in bit 16. If that bit were lost, the second write would
    // land on the first dword and 0x1111 would be gone.
    const uint32_t low = 0x8, high = 0x4008;  // byte offsets 0x20 and 0x10020
    ASSERT_EQ(KopWriteFifo32(Handle, low, 0x1111), KOP_SUCCESS);
    EXPECT_EQ(RoundTrip(high, 0x2222), 0x2222u);
    EXPECT_EQ(emu::TambFifoPeekLine(Model(), 0x10020, 0), 0x2222u);
    EXPECT_EQ(emu::TambFifoPeekLine(Model(), 0x20, 0), 0x1111u);
}

// Sizes of 36 and 20 KB make 0x2400 and 0x1400 dwords, so index 0x2400 is the first transmit
// dword. Each part is offset by the port number times that part's size: port 1 transmits from 20
// KB and receives from 36 KB.
TEST_F(TambFifoTest, HespaFirstTransmitDwordIsRegion1AtThePortsLine) {
    ASSERT_NO_FATAL_FAILURE(Open(kHespa));
    EXPECT_EQ(KopGetFifoSize(Handle), (36 + 20) * 1024u);  // codes 0
    ExpectRanges({{0, 0, 0x2400}, {1, 0x2400, 0x3800}, {4, 0, 0x9200}});
    BecomePort(1);
    const uint32_t first = 36 * 1024 / 4;
    EXPECT_EQ(RoundTrip(first, 0x7777), 0x7777u);
    EXPECT_EQ(Peek(kControl), kLoad | kTransmit | 20 * 1024);
    EXPECT_EQ(emu::TambFifoPeekLine(Model(), kTransmit | 20 * 1024, 0), 0x7777u);
    // A receive dword of port 1 sits one receive part in.
    EXPECT_EQ(RoundTrip(1, 0x8888), 0x8888u);
    EXPECT_EQ(emu::TambFifoPeekLine(Model(), 36 * 1024, 1), 0x8888u);
}

TEST_F(TambFifoTest, HespaReceiveCodeOf11OrMoreSendsEveryReadToTransmit) {
    ASSERT_NO_FATAL_FAILURE(Open(kHespa));
    // With such a code the receive part is empty, so index 0 is already the first transmit dword
    // and the buffer ends at dword 5120, after the 20 KB of transmit.
    for (const uint32_t code : {11u, 0xFFu}) {
        SCOPED_TRACE(code);
        Poke(kRxSplit, code);
        EXPECT_EQ(KopGetFifoSize(Handle), 20 * 1024u);
        uint32_t value = 0;
        EXPECT_EQ(KopReadFifo32(Handle, 0, &value), KOP_SUCCESS);
        EXPECT_EQ(Peek(kControl), kLoad | kTransmit);
        EXPECT_EQ(KopReadFifo32(Handle, 20 * 1024 / 4, &value), KOP_INVALID_PARAMETER);
    }
}

TEST_F(TambFifoTest, HespaSharedRegionStartsAfterThePortsReceiveBuffers) {
    ASSERT_NO_FATAL_FAILURE(Open(kHespa, "eeprom_words=256"));
    // Guards the direct indexing below, which has no bounds check of its own.
    ASSERT_GT(Model().Adapter().NvmWords.size(), 0x93u);
    Poke(0x5B30, 1u << 2 | 1u << 8);  // ports 0 and 1 hold receive buffers
    // The size code is the high byte of the word, and port 1's word lies 0x80 after port 0's. Port
    // 1 adds nothing with code 11, so the shared region starts at 72 KB, dword 18432.
    Model().Adapter().NvmWords[0x13] = 0x0100;  // code 1: 72 KB
    Model().Adapter().NvmWords[0x93] = 0x0B00;  // code 11: nothing
    ExpectRanges({{4, 72 * 1024 / 4, 0x9200}});
}

TEST_F(TambFifoTest, HespaReadSelectedReachesTheSharedRegionUnshifted) {
    ASSERT_NO_FATAL_FAILURE(Open(kHespa));
    BecomePort(1);
    uint32_t value = 0;
    EXPECT_EQ(KopReadSelectedFifo32(Handle, 0x105, 4, &value), KOP_SUCCESS);
    EXPECT_EQ(Peek(kControl), kLoad | 0x410u);
    EXPECT_EQ(KopReadSelectedFifo32(Handle, 0x105, 0, &value), KOP_SUCCESS);
    EXPECT_EQ(Peek(kControl), kLoad | (36 * 1024 + 0x410u));
}

TEST_F(TambFifoTest, YelkRegionsInBufferOrder) {
    ASSERT_NO_FATAL_FAILURE(Open(kYelk, "eeprom_words=2048"));
    EXPECT_EQ(KopGetFifoSize(Handle), 60 * 1024u);
    // The regions run 0, 4, 1, 3, 2 in the buffer, with 9216, 512, 5120, 512 and 0 dwords, which
    // add up to the 60 KB. Region 2 is empty, so its start equals its end.
    ExpectRanges({{0, 0, 9216}, {4, 9216, 9728}, {1, 9728, 14848}, {3, 14848, 15360}, {2, 15360, 15360}});
    for (const uint32_t index : {0u, 9300u, 15359u}) {
        SCOPED_TRACE(index);
        EXPECT_EQ(RoundTrip(index, 0xB0000000 | index), 0xB0000000 | index);
        EXPECT_EQ(emu::TambFifoPeekLine(Model(), (4 * index) & 0x3FFF0, index & 3), 0xB0000000 | index);
    }
}

TEST_F(TambFifoTest, YelkOffsetBeyondTheRegionsAnswers1) {
    ASSERT_NO_FATAL_FAILURE(Open(kYelk, "eeprom_words=2048"));
    uint32_t value = 0x1234;
    EXPECT_EQ(KopReadFifo32(Handle, 15360, &value), KOP_INVALID_PARAMETER);
    EXPECT_EQ(_KopYelkAccessFifo32(Handle, 0, 15360, &value), KOP_INVALID_PARAMETER);
    EXPECT_EQ(_KopYelkAccessFifo32(Handle, 1, 15360, &value), KOP_INVALID_PARAMETER);
    // The model's count of stored lines shows that neither access reached the buffer, which the
    // status alone would not tell.
    EXPECT_EQ(Model().Fifo->LineStores, 0u);
    // The write slot answers 0 whatever the search found; nothing reaches the buffer.
    EXPECT_EQ(KopWriteFifo32(Handle, 15360, 1), KOP_SUCCESS);
    EXPECT_EQ(Model().Fifo->LineStores, 0u);
    // With no regions at all the search ends too.
    Poke(kRxSplit, 0);
    Poke(kTxSplit, 0);
    // Index 0 normally falls in the receive region, so its refusal comes from the emptied regions
    // and not from a large index.
    EXPECT_EQ(_KopYelkAccessFifo32(Handle, 1, 0, &value), KOP_INVALID_PARAMETER);
}

TEST_F(TambFifoTest, DescriptorCacheGeometryByMacId) {
    ASSERT_NO_FATAL_FAILURE(Open(kYelk, "eeprom_words=2048"));  // 4 transmit and 4 receive queues
    // Size is in bytes and RxEnd in dwords: 2560 bytes are 640 dwords, 256 for receive and 384 for
    // transmit. The transmit range starts where the receive range ends.
    const struct {
        uint64_t Id;
        uint32_t Size;
        uint32_t RxEnd;
    } cases[] = {{63, 8192, 1024}, {64, 4096, 512}, {66, 2560, 256}, {70, 2560, 256}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Id);
        // One open Yelk port stands in for the other ids. Only the handle's id changes, so it must
        // be set back to 70 after the loop.
        Handle->MacType = c.Id;
        EXPECT_EQ(KopGetDescriptorCacheSize(Handle), c.Size);
        uint32_t start = 0, end = 0;
        EXPECT_EQ(KopGetDescriptorCacheRange(Handle, 0, &start, &end), KOP_SUCCESS);
        EXPECT_EQ(start, 0u);
        EXPECT_EQ(end, c.RxEnd);
        EXPECT_EQ(KopGetDescriptorCacheRange(Handle, 1, &start, &end), KOP_SUCCESS);
        EXPECT_EQ(start, c.RxEnd);
        EXPECT_EQ(end, c.Size / 4);
        uint32_t value = 0;
        EXPECT_EQ(_KopTambReadDescriptorCache32(Handle, c.Size / 4, &value), KOP_INVALID_PARAMETER);
        EXPECT_EQ(_KopTambReadDescriptorCache32(Handle, c.Size / 4 - 1, &value), KOP_SUCCESS);
    }
    Handle->MacType = 70;
}

TEST_F(TambFifoTest, DescriptorCacheReadsPickCacheAndPage) {
    ASSERT_NO_FATAL_FAILURE(Open(kYelk, "eeprom_words=2048"));
    emu::EmuTambFifoShared& caches = *Model().Fifo->Shared;
    const struct {
        const char* Name;
        uint64_t Id;
        uint32_t Port;
        uint32_t Index;
        bool Receive;
        // On ids 66 and 70 each port's cache starts 768 dwords after the previous one. Port 3
        // transmit: 639 - 256 + 3 * 768 = 2687, page 2, window dword 639. Port 2 receive: 200 + 2
        // * 768 = 1736, page 1, window dword 712.
        uint32_t Dword;  // in the model's cache: page * 1024 + window dword
    } cases[] = {
        {"63, last receive dword", 63, 0, 1023, true, 1023},
        {"63, first transmit dword", 63, 0, 1024, false, 0},
        {"66, transmit", 66, 0, 639, false, 383},
        {"66, port 3 transmit", 66, 3, 639, false, 2 * 1024 + 639},
        {"70, port 2 receive", 70, 2, 200, true, 1024 + 712},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Handle->MacType = c.Id;
        BecomePort(c.Port);
        const uint32_t page_register = c.Receive ? kRxCachePage : kTxCachePage;
        // The register starts on page 2, so a read that needs page 0 or 1 must replace the low
        // bits, giving 0xF0 or 0xF1.
        Poke(page_register, 0xF2);  // bits above the page are kept
        (c.Receive ? caches.RxCache : caches.TxCache)[c.Dword] = 0xD0000000 | c.Index;
        uint32_t value = 0;
        EXPECT_EQ(KopReadDescriptorCache32(Handle, c.Index, &value), KOP_SUCCESS);
        EXPECT_EQ(value, 0xD0000000 | c.Index);
        EXPECT_EQ(Peek(page_register), 0xF0 | c.Dword / 1024);
    }
    BecomePort(0);
    Handle->MacType = 70;
}

TEST_F(TambFifoTest, NoDescriptorCacheBelowMacId63) {
    ASSERT_NO_FATAL_FAILURE(Open(kTambDeviceId));
    uint32_t start = 0, end = 0, value = 0;
    // The slots are empty on these parts, and the functions refuse them too.
    EXPECT_EQ(KopGetDescriptorCacheRange(Handle, 0, &start, &end), KOP_NOT_IMPLEMENTED);
    // The size function returns a byte count and no status, so 0 is its way to say there is no
    // cache.
    EXPECT_EQ(_KopTambGetDescriptorCacheSize(Handle), 0u);
    EXPECT_EQ(_KopTambGetDescriptorCacheRange(Handle, 0, &start, &end), KOP_NOT_IMPLEMENTED);
    EXPECT_EQ(_KopTambReadDescriptorCache32(Handle, 0, &value), KOP_NOT_IMPLEMENTED);
}

}  // namespace tambfifo_test
