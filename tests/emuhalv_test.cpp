// The emulated 100G adapter (emu/devices/halv), driven as a driver drives it: registers through a
// mapping of BAR 0, commands through the mailbox words and HICR, or through admin rings placed in
// emulated DMA memory, with the virtual clock running.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "devices/halv/halvfirmware.h"
#include "devices/halv/halvmodel.h"
#include "devices/halv/halvnvm.h"
#include "emubasedriver.h"
#include "emupci.h"
#include "support/testhost.h"

namespace emuhalv_test {

using namespace emu;

namespace {

constexpr uint64_t kBar0 = 0xF0000000;
constexpr uint64_t kDma = 0x20'0000'0000ULL;  // plain RAM the tests place rings and buffers in
constexpr uint16_t kSi = 0x2000;

// One machine line per function, all carrying the same keys. Function 0 gets its BAR at 0xF0000000
// and any other at 0xF2000000, which is exactly 0x2000000 (the BAR size) further on, so two
// functions sit side by side without overlap; a third would land on the second one's address.
std::string Machine(const std::string& keys, int functions = 1) {
    std::string text;
    for (int f = 0; f < functions; ++f) {
        text += "function 0:3:0." + std::to_string(f) + " vendor=0x7A4E device=0x1000 bar0=mem64p:0x" +
                (f == 0 ? std::string("F0000000") : "F2000000") + ":0x2000000 model=halv " + keys + "\n";
    }
    return text;
}

// The register-level fixture: one emulated host with function 0's registers mapped at Bar, plus a
// megabyte of RAM that the admin rings and their buffers are placed in. Start has to come before
// any other helper, since they all go through Host or Bar.
class HalvModelTest : public ::testing::Test {
protected:
    // May be called again within a test to get a fresh machine. That destroys the previous host,
    // so references taken from Model() or Adapter() before the call are gone and have to be
    // fetched again. Only the first 0x100000 bytes of BAR 0 are mapped; the flash window needs a
    // mapping of its own.
    void Start(const std::string& keys = "", int functions = 1) {
        Host = std::make_unique<TestHost>(Machine(keys, functions));
        Fd = H().Open("/dev/mem", KOP_HOST_O_RDWR);
        ASSERT_GT(Fd, 0);
        Bar = static_cast<uint8_t*>(H().Mmap(Fd, 0x100000, kBar0));
        ASSERT_NE(Bar, nullptr);
        H().AddRam(kDma, 0x100000);
    }
    EmuHost& H() { return Host->host(); }
    // The cast holds because the machine lines name model=halv for each function. The model is
    // looked up on the bus at every call, so the result follows a model that was swapped in or a
    // host that was replaced.
    EmuHalvModel& Model(uint32_t function = 0) {
        return static_cast<EmuHalvModel&>(*H().Component<EmuPciBus>().Find(0, 3, 0, function)->Model);
    }
    uint32_t Read(uint32_t offset) { return H().Read32(Bar + offset); }
    void Write(uint32_t offset, uint32_t value) { H().Write32(Bar + offset, value); }

    // One command through the mailbox, as the host side sends it (word 3 never written); the answer
    // words, or the error words when HICR bit 3 is set, come back in the descriptor.
    uint32_t Mailbox(EmuHalvDescriptor& d, std::vector<uint8_t>* buffer = nullptr) {
        // The buffer travels through the window only when the command carries data to the firmware
        // (the read flag). It goes as whole little-endian words with the last one padded by zeros:
        // 6 bytes become a word at 0 and a word at 4 that holds bytes 4 and 5 and two zeros.
        if (buffer != nullptr) {
            d.Flags |= kHalvFlagBuffer;
            d.DataLength = static_cast<uint16_t>(buffer->size());
            if (d.Flags & kHalvFlagRead)
                for (size_t i = 0; i < buffer->size(); i += 4) {
                    uint32_t word = 0;
                    std::memcpy(&word, buffer->data() + i, std::min<size_t>(4, buffer->size() - i));
                    Write(halvreg::kWindow + static_cast<uint32_t>(i), word);
                }
        }
        uint32_t words[8];
        d.ToWords(words);
        for (uint32_t i = 0; i < 8; ++i)
            if (i != 3) Write(halvreg::kMailbox + 4 * i, words[i]);
        // This has to be the last write, because setting busy is what starts the command and the
        // descriptor and window must already be in place. Masking 0xE first drops the busy, answer
        // and error bits of the previous command. The firmware answers within the write itself, so
        // HICR can be read back at once without moving the clock.
        Write(halvreg::kHicr, (Read(halvreg::kHicr) & ~0xEu) | halvreg::kHicrBusy);
        uint32_t hicr = Read(halvreg::kHicr);
        uint32_t base = (hicr & halvreg::kHicrError) ? halvreg::kMailboxError : halvreg::kMailbox;
        for (uint32_t i = 0; i < 8; ++i) words[i] = Read(base + 4 * i);
        // With neither bit set nobody answered, and the caller's descriptor stays as it was sent.
        if (hicr & (halvreg::kHicrAnswer | halvreg::kHicrError)) d = EmuHalvDescriptor::FromWords(words);
        // If the command was answered, these are the flags of the answer, so the window is copied
        // back only when the answer kept the buffer flag. Each byte is cut from its word: byte 5
        // is read from the word at 4 and shifted down by 8.
        if (buffer != nullptr && (d.Flags & kHalvFlagBuffer))
            for (size_t i = 0; i < buffer->size(); ++i)
                (*buffer)[i] = static_cast<uint8_t>(Read(halvreg::kWindow + (i & ~size_t{3})) >> (8 * (i & 3)));
        return hicr;
    }

    // The descriptor is zeroed before the fields are set, since all of it but word 3 is sent and a
    // stray value would count as a parameter.
    static EmuHalvDescriptor Command(uint16_t opcode) {
        EmuHalvDescriptor d{};
        d.Flags = kSi;
        d.Opcode = opcode;
        return d;
    }
    // The 24-bit byte offset is split into 16 low bits at 16 and 8 high bits at 18: 0x200000
    // becomes 0x0000 and 0x20. Byte 19 carries the last-command bit and, for a flat read, 0x80,
    // which makes the offset count from the start of the flash; without it the offset is in bytes
    // of the shadow RAM.
    static EmuHalvDescriptor NvmRead(uint32_t offset, uint16_t length, bool flat) {
        EmuHalvDescriptor d = Command(0x0701);
        d.SetWord(16, static_cast<uint16_t>(offset));
        d.SetByte(18, static_cast<uint8_t>(offset >> 16));
        d.SetByte(19, static_cast<uint8_t>(0x01 | (flat ? 0x80 : 0)));
        d.SetWord(22, length);
        return d;
    }

    // The admin rings (32 slots each) in DMA memory: send descriptors at kDma, receive descriptors at
    // kDma + 0x1000 with 512-byte buffers from kDma + 0x10000.
    static constexpr uint32_t kSlots = 32;
    // Programs both rings from scratch, and is also the way to free a ring stuck behind a command
    // that was never answered. The send ring needs 32 * 32 = 0x400 bytes, so clearing 0x1000
    // covers it and ends where the receive ring starts. The receive buffers take 32 * 512 = 0x4000
    // bytes, well inside the RAM that Start adds.
    void SetUpAdminRings() {
        std::vector<uint8_t> zero(0x1000, 0);
        H().PhysWrite(kDma, zero.data(), zero.size());
        for (uint32_t i = 0; i < kSlots; ++i) {
            EmuHalvDescriptor armed{};
            armed.Flags = kHalvFlagBuffer;
            armed.DataLength = 512;
            // The low half of a buffer address sits at 28 and the high half at 24. The high half
            // can be taken from the first buffer for all of them because none of the buffers
            // crosses a 4 GiB boundary.
            armed.SetDword(28, static_cast<uint32_t>(kDma + 0x10000 + i * 512));
            armed.SetDword(24, static_cast<uint32_t>((kDma + 0x10000) >> 32));
            PutSlot(kDma + 0x1000 + i * 32, armed);
        }
        Write(halvreg::kAdminSendHead, 0);
        Write(halvreg::kAdminSendTail, 0);
        Write(halvreg::kAdminSendLength, kSlots | halvreg::kLengthEnable);
        Write(halvreg::kAdminSendBaseLow, static_cast<uint32_t>(kDma));
        Write(halvreg::kAdminSendBaseHigh, static_cast<uint32_t>(kDma >> 32));
        uint32_t r = halvreg::kReceiveOffset;
        Write(halvreg::kAdminSendHead + r, 0);
        Write(halvreg::kAdminSendLength + r, kSlots | halvreg::kLengthEnable);
        Write(halvreg::kAdminSendBaseLow + r, static_cast<uint32_t>(kDma + 0x1000));
        Write(halvreg::kAdminSendBaseHigh + r, static_cast<uint32_t>((kDma + 0x1000) >> 32));
        // The receive tail is written after the ring's length and base, so the slots are handed
        // over when the ring is already described. It stops at 31, one short of the 32 slots, so
        // that a full ring is not mistaken for an empty one with head equal to tail.
        Write(halvreg::kAdminSendTail + r, kSlots - 1);
        // Must agree with the head and tail just programmed, or the next Post would fill a slot
        // the firmware does not look at.
        NextPost = 0;
    }
    void PutSlot(uint64_t address, const EmuHalvDescriptor& d) {
        uint32_t words[8];
        d.ToWords(words);
        H().PhysWrite(address, words, sizeof(words));  // little-endian host
    }
    EmuHalvDescriptor GetSlot(uint64_t address) {
        uint32_t words[8];
        H().PhysRead(address, words, sizeof(words));
        return EmuHalvDescriptor::FromWords(words);
    }
    // Posts one command on the admin send ring (buffer at kDma + 0x8000) and moves the tail.
    uint32_t Post(EmuHalvDescriptor d, uint16_t buffer_length = 0) {
        // The descriptor was taken by value, so the caller never sees the answer in its own copy;
        // it has to read the returned slot back with GetSlot. Commands with a buffer all share the
        // one at kDma + 0x8000, so only one of them can be in flight without its data being
        // overwritten by the next.
        uint32_t slot = NextPost;
        if (buffer_length != 0) {
            d.Flags |= kHalvFlagBuffer;
            d.DataLength = buffer_length;
            d.SetDword(24, static_cast<uint32_t>((kDma + 0x8000) >> 32));
            d.SetDword(28, static_cast<uint32_t>(kDma + 0x8000));
        }
        // The slot is filled before the tail moves, as the tail write is what makes the firmware
        // fetch it. The tail wraps with the ring: after slot 31 it becomes 0.
        PutSlot(kDma + slot * 32, d);
        NextPost = (NextPost + 1) % kSlots;
        Write(halvreg::kAdminSendTail, NextPost);
        return slot;
    }
    std::vector<uint8_t> DmaBytes(uint64_t address, size_t length) {
        std::vector<uint8_t> bytes(length);
        H().PhysRead(address, bytes.data(), length);
        return bytes;
    }

    std::unique_ptr<TestHost> Host;
    int Fd = -1;
    uint8_t* Bar = nullptr;
    uint32_t NextPost = 0;
};

// ---- mailbox ----

TEST_F(HalvModelTest, Mailbox_AnswersOnTheHicrWriteAndNeverWritesTheClaimWord) {
    Start("fw_version=1.18.3 api_version=1.7.7");
    Write(halvreg::kMailboxClaim, 0x12345678);
    EmuHalvDescriptor d = Command(0x0001);
    uint32_t hicr = Mailbox(d);
    EXPECT_EQ(hicr & 0xE, halvreg::kHicrAnswer);  // answered, not busy, no error
    EXPECT_EQ(d.ReturnValue, 0);
    // Both versions are packed with the branch in the lowest byte, then major, minor and patch:
    // 1.18.3 gives 00, 01, 0x12 and 03 from the bottom up. The firmware version has three
    // different numbers, so a swapped order would show here, while 1.7.7 alone would hide a swap
    // of minor and patch.
    EXPECT_EQ(d.Dword(24), 0x03120100u);  // branch 0, firmware 1.18.3
    EXPECT_EQ(d.Dword(28), 0x07070100u);  // API 1.7.7
    EXPECT_EQ(Read(halvreg::kMailboxClaim), 0x12345678u);
    EXPECT_EQ(Model().MailboxCommands, 1u);

    // A read returns its data in the window and keeps BUF.
    std::vector<uint8_t> buffer(6, 0);
    // The shadow RAM is indexed in words and the command in bytes, hence the doubling. Six bytes
    // cover three words and end in the middle of a window word, so the partial word at the end is
    // read as well.
    d = NvmRead(2 * halvsr::kNvmVersion, 6, false);
    Mailbox(d, &buffer);
    EXPECT_EQ(d.ReturnValue, 0);
    EXPECT_TRUE(d.Flags & kHalvFlagBuffer);
    EXPECT_EQ(d.DataLength, 6);
    const auto& sr = Model().Adapter().ShadowRam;
    EXPECT_EQ(buffer[0] | buffer[1] << 8, sr[halvsr::kNvmVersion]);
    EXPECT_EQ(buffer[4] | buffer[5] << 8, sr[halvsr::kNvmVersion + 2]);
    EXPECT_EQ(Read(halvreg::kMailboxClaim), 0x12345678u);
}

TEST_F(HalvModelTest, Mailbox_ErrorsComeInTheErrorWordsWithBit3) {
    Start("flash_size=0x200000");
    struct Case {
        EmuHalvDescriptor Descriptor;
        uint16_t ReturnCode;
    } cases[] = {
        {Command(0x0ABC), kHalvRcBadOpcode}, {NvmRead(0x200000, 1, true), kHalvRcInvalid},  // past the end of the flash
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.Descriptor.Opcode);
        EmuHalvDescriptor d = c.Descriptor;
        uint32_t hicr = Mailbox(d);
        EXPECT_EQ(hicr & 0xE, halvreg::kHicrError);
        // The opcode seen here was read from the error words, not left over from the request:
        // Mailbox replaces the descriptor when the error bit is set.
        EXPECT_EQ(d.Opcode, c.Descriptor.Opcode);
        EXPECT_EQ(d.ReturnValue, c.ReturnCode);
    }
    // The last byte of the flash reads.
    EmuHalvDescriptor d = NvmRead(0x1FFFFF, 1, true);
    std::vector<uint8_t> buffer(1);
    // Offset 0x1FFFFF is the last one in a flash of 0x200000 bytes, so together with the refused
    // read at 0x200000 this pins the limit to the byte.
    EXPECT_EQ(Mailbox(d, &buffer) & 0xE, halvreg::kHicrAnswer);
}

TEST_F(HalvModelTest, Mailbox_WordZeroStartsFreeOrAsTheMachineClaimsIt) {
    Start();
    EXPECT_EQ(Read(halvreg::kMailbox), 0xFFFFFFFFu);
    EXPECT_EQ(Read(halvreg::kCsrControl) & 1, 1u);
    Start("mailbox_owner=0x4B4F0001 mailbox_claim_age=300 csr=0");
    EXPECT_EQ(Read(halvreg::kMailbox), 0x4B4F0001u);
    // The claim word holds wall-clock seconds, so an age of 300 shows as the present time less
    // 300.
    EXPECT_EQ(Read(halvreg::kMailboxClaim), static_cast<uint32_t>(H().WallClock() - 300));
    // With the mechanism off nobody answers.
    EmuHalvDescriptor d = Command(0x0001);
    // Busy stays set as Mailbox wrote it, with neither answer nor error beside it; that is how a
    // driver sees firmware that is not listening.
    EXPECT_EQ(Mailbox(d) & 0xE, halvreg::kHicrBusy);
}

// ---- image ----

TEST_F(HalvModelTest, Image_ChecksumWordMakesTheShadowRamSumTo0xBABA) {
    Start();
    // An independent sum of the image to hold against the firmware's own. It leaves out the two
    // areas of 512 words whose start words 0x2F and 0x3E give, and it wraps at 16 bits. Because
    // the checksum word is part of the sum, a valid image always comes to the same constant.
    auto sum_outside_skipped = [](const std::vector<uint16_t>& sr) {
        uint16_t sum = 0;
        for (uint32_t i = 0; i < sr.size(); ++i) {
            bool skipped = (i >= sr[0x2F] && i < sr[0x2F] + 512u) || (i >= sr[0x3E] && i < sr[0x3E] + 512u);
            if (!skipped) sum = static_cast<uint16_t>(sum + sr[i]);  // word 0x3F included
        }
        return sum;
    };
    auto& sr = Model().Adapter().ShadowRam;
    // Bits 5 to 7 of the flash status give the shadow RAM's size as a power of two times 512
    // words; a field of 6, for instance, means 512 << 6 = 32768 words.
    ASSERT_EQ(sr.size(), 512u << ((Read(halvreg::kFlashStatus) >> 5) & 7));
    EXPECT_EQ(sr[0] & 0xC0, 0x40);
    EXPECT_EQ(sum_outside_skipped(sr), 0xBABA);

    // Asks the firmware for its checksum: 1 in byte 16 verifies and 2, used further down,
    // recomputes. It goes through Mailbox and therefore the current host, so it can still be used
    // after Start has replaced the machine, which the reference sr cannot.
    auto verify = [&] {
        EmuHalvDescriptor d = Command(0x0706);
        d.SetByte(16, 1);
        Mailbox(d);
        return d.Word(18);
    };
    EXPECT_EQ(verify(), 0xBABA);
    sr[sr[0x2F] + 5] ^= 0x1111;  // inside a skipped area
    EXPECT_EQ(verify(), 0xBABA);
    // Word 0x100 is outside both skipped areas, so flipping bits in it has to spoil the sum, where
    // the same flip inside an area did not.
    sr[0x100] ^= 0x1111;
    EXPECT_NE(verify(), 0xBABA);
    EmuHalvDescriptor recompute = Command(0x0706);
    recompute.SetByte(16, 2);
    Mailbox(recompute);
    EXPECT_EQ(verify(), 0xBABA);
    EXPECT_EQ(sum_outside_skipped(sr), 0xBABA);

    // A word the machine sets keeps the checksum valid unless the checksum is set as well.
    Start("sr_0x45=0xFFFF");
    // The adapter is fetched anew here because sr belonged to the host that the last Start
    // replaced.
    EXPECT_EQ(Model().Adapter().ShadowRam[0x45], 0xFFFF);
    EXPECT_EQ(verify(), 0xBABA);
    Start("sr_0x45=0xFFFF sr_0x3F=0x1234");
    // The checksum given on the line is kept as it is and not recomputed over, which lets a
    // machine start with an invalid image.
    EXPECT_NE(verify(), 0xBABA);
}

TEST_F(HalvModelTest, Image_FlashHoldsOneValidShadowRamBankAndTheBankedModules) {
    Start();
    // The flash can be read through the BAR only while this bit is set, so without it the mapping
    // below would prove nothing.
    ASSERT_TRUE(Read(halvreg::kFlashExposed) & 0x8);
    // A second mapping, since Bar ends long before the flash window. It covers 0x80000 bytes, and
    // each module looked up below has to lie within them.
    auto* flash = static_cast<uint8_t*>(H().Mmap(Fd, 0x80000, kBar0 + halvreg::kFlashWindow));
    ASSERT_NE(flash, nullptr);
    auto word = [&](uint32_t byte) { return static_cast<uint16_t>(H().Read16(flash + byte)); };
    const auto& sr = Model().Adapter().ShadowRam;
    EXPECT_EQ(word(0) & 0xC0, 0x40);        // bank 0 valid ...
    EXPECT_NE(word(0x10000) & 0xC0, 0x40);  // ... and bank 1 not
    for (uint32_t i : {0x18u, 0x3Fu, 0x40u, 0x42u, 0x47u}) EXPECT_EQ(word(2 * i), sr[i]) << i;
    // A module pointer counts 4 KiB sectors in its low 15 bits, and bit 15 is a flag that must be
    // masked off: 0x8010 leads to 0x10 * 4096 = 0x10000.
    auto module = [&](uint32_t pointer_word) { return (sr[pointer_word] & 0x7FFFu) * 4096; };
    EXPECT_EQ(sr[0x42] & 0x8000, 0x8000);
    EXPECT_EQ(word(module(0x46)), 0x011B);  // netlist module id
    uint32_t header = word(module(0x42) + 4);
    // The module's header length is in double words, so it is doubled to words, 8 words are added,
    // and the sum is rounded up to a multiple of 32 words before it is turned into bytes. A length
    // of 100 gives 208 words, rounded to 224, so the copy starts 448 bytes into the module.
    uint32_t copy = module(0x42) + 2 * ((2 * header + 8 + 31) / 32 * 32);
    EXPECT_EQ(word(copy + 2 * 0x18), sr[0x18]);  // the NVM bank's shadow-RAM copy
    std::string civ;
    for (uint32_t i = 0; i < 4; ++i) civ += static_cast<char>(H().Read8(flash + module(0x44) + 1024 + i));
    EXPECT_EQ(civ, "$CIV");
}

// ---- rings ----

TEST_F(HalvModelTest, Ring_CompletesByMovingTheHeadAndPostsEvents) {
    Start();
    SetUpAdminRings();
    uint32_t slot = Post(NvmRead(0, 4096, false), 4096);
    // Without a latency on the line the command completes inside the tail write, so the head has
    // already moved when Post returns.
    EXPECT_EQ(Read(halvreg::kAdminSendHead), 1u);
    EmuHalvDescriptor d = GetSlot(kDma + slot * 32);
    EXPECT_EQ(d.ReturnValue, 0);
    EXPECT_EQ(d.Flags & (kHalvFlagDone | kHalvFlagComplete), kHalvFlagDone | kHalvFlagComplete);
    EXPECT_EQ(d.DataLength, 4096);
    std::vector<uint8_t> data = DmaBytes(kDma + 0x8000, 4096);
    const auto& sr = Model().Adapter().ShadowRam;
    for (uint32_t i = 0; i < 2048; ++i) ASSERT_EQ(data[2 * i] | data[2 * i + 1] << 8, sr[i]) << i;

    // Write-activate answers on the send ring and posts its completion on the receive ring.
    EXPECT_EQ(Read(halvreg::kAdminSendHead + halvreg::kReceiveOffset), 0u);
    Post(Command(0x0707));
    EXPECT_EQ(Read(halvreg::kAdminSendHead), 2u);
    // The receive head moves only for the event; the plain read before it left it at 0, as checked
    // just above the post.
    EXPECT_EQ(Read(halvreg::kAdminSendHead + halvreg::kReceiveOffset), 1u);
    EmuHalvDescriptor event = GetSlot(kDma + 0x1000);
    EXPECT_EQ(event.Opcode, 0x0707);
    EXPECT_EQ(event.ReturnValue, 0);
    EXPECT_EQ(event.BufferAddress(), kDma + 0x10000);  // the slot keeps its buffer
}

TEST_F(HalvModelTest, Ring_LatencyKeepsCommandsInFlightUntilTheClockRuns) {
    Start("ring_latency_us=50");
    SetUpAdminRings();
    // 31 is the most a ring of 32 can hold, since a 32nd post would bring the tail back onto the
    // head and make the ring look empty.
    for (uint32_t i = 0; i < kSlots - 1; ++i) Post(Command(0x0001));
    EXPECT_EQ(Read(halvreg::kAdminSendHead), 0u);  // 31 commands in flight
    H().AdvanceMicroseconds(49);
    EXPECT_EQ(Read(halvreg::kAdminSendHead), 0u);
    H().AdvanceMicroseconds(1);
    // The latencies run side by side: all 31 commands were posted at the same virtual time, so all
    // are done after 50 microseconds and not after 31 * 50.
    EXPECT_EQ(Read(halvreg::kAdminSendHead), kSlots - 1);
    EXPECT_EQ(Model().RingCommands, kSlots - 1);
}

TEST_F(HalvModelTest, Ring_DamagedDescriptorsAreAnsweredWithAnError) {
    Start();
    SetUpAdminRings();
    struct Case {
        const char* what;
        uint16_t flags;
        uint16_t datalen;
        uint64_t buffer;
        uint16_t code;
    } cases[] = {
        {"length above the firmware's buffers", kHalvFlagBuffer, 0xFFFF, kDma + 0x8000, kHalvRcInvalid},
        {"data from memory that is not there", kHalvFlagBuffer | kHalvFlagRead, 64, 0x7F'0000'0000ULL,
         kHalvRcBadPointer},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EmuHalvDescriptor d = Command(0x0703);
        d.Flags |= c.flags;
        d.DataLength = c.datalen;
        d.SetDword(24, static_cast<uint32_t>(c.buffer >> 32));
        d.SetDword(28, static_cast<uint32_t>(c.buffer));
        // Posted without a buffer length, so that Post leaves the damaged length and address alone
        // and does not put its own good buffer in their place.
        uint32_t slot = Post(d);
        // The head passes the damaged command too; an error is an answer and must not hold up what
        // is posted after it.
        EXPECT_EQ(Read(halvreg::kAdminSendHead), NextPost);
        EXPECT_EQ(GetSlot(kDma + slot * 32).ReturnValue, c.code);
    }
    // A tail beyond the ring is ignored.
    Write(halvreg::kAdminSendTail, kSlots + 3);
    // The tail asked for, 35, lies outside the ring of 32 slots. Following it would mean running
    // slots that were never filled, so the head stays where the last good tail put it.
    EXPECT_EQ(Read(halvreg::kAdminSendHead), NextPost);
}

// ---- port options ----

TEST_F(HalvModelTest, PortOptions_AnsweredPerLogicalPort_SetMakesAValidOnePending) {
    // The size of one option in the answer depends on the API version: 6 bytes up to 1.7.6 and 8
    // from 1.7.7 on. The versions on both sides of the change are tried, and a later major version
    // to show that major and minor are compared together.
    struct Case {
        const char* api;
        size_t element;
    } cases[] = {{"1.7.6", 6}, {"1.7.7", 8}, {"2.0.0", 8}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.api);
        Start(std::string("api_version=") + c.api);
        // Room for 16 options although three come back. The answer's length then has to be the
        // size really returned, 18 or 24 bytes, and not the size offered.
        std::vector<uint8_t> buffer(16 * c.element, 0xEE);
        EmuHalvDescriptor d = Command(0x06EA);
        d.SetByte(16, 1);  // logical port 1
        d.SetByte(17, 1);
        Mailbox(d, &buffer);
        ASSERT_EQ(d.ReturnValue, 0);
        EXPECT_EQ(d.Byte(18), 3);     // three options
        EXPECT_EQ(d.Byte(20), 0x80);  // option 0 active
        EXPECT_EQ(d.Byte(21), 0x00);  // nothing pending
        EXPECT_EQ(d.DataLength, 3 * c.element);
        // The third option carries the invalid bit 0x10 beside its count of 1, giving 0x11. It is
        // listed all the same, but choosing it is refused below.
        const uint8_t expected[3][2] = {{4, 5}, {2, 6}, {0x11, 15}};  // PMD count | invalid, lane 1's speed
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(buffer[i * c.element], expected[i][0]);
            EXPECT_EQ(buffer[i * c.element + 1], expected[i][1]);
        }
    }

    // Runs on the machine that the loop's last pass started. Byte 18 is the index of the option to
    // make pending.
    auto set = [&](uint8_t index) {
        EmuHalvDescriptor d = Command(0x06EB);
        d.SetByte(17, 1);
        d.SetByte(18, index);
        Mailbox(d);
        return d.ReturnValue;
    };
    EXPECT_EQ(set(2), kHalvRcInvalid);  // the invalid option
    EXPECT_EQ(set(7), kHalvRcInvalid);  // no such option
    EXPECT_EQ(set(1), kHalvRcOk);
    EXPECT_TRUE(Model().Adapter().PendingValid);
    EXPECT_EQ(Model().Adapter().PendingOption, 1);
    // A valid choice only becomes pending. The active option does not change until a restart.
    EXPECT_EQ(Model().Adapter().ActiveOption, 0);
    EXPECT_EQ(set(0), kHalvRcOk);  // the active one again: nothing pending
    EXPECT_FALSE(Model().Adapter().PendingValid);
}

// ---- faults and locks ----

TEST_F(HalvModelTest, Faults_ShapePerOpcode) {
    // Each value reads SHAPE[:N][@SKIP]: 12:2 fails the first two commands with code 12, 5:1@2
    // lets two pass and fails one, and 9@1 lets one pass and fails all that follow.
    Start("fault_0x0001=12:2 fault_0x0003=5:1@2 fault_0x0004=9@1 fault_0x000B=badcount fault_0x06EA=noanswer");
    struct Case {
        uint16_t opcode;
        std::vector<uint16_t> answers;
    } cases[] = {
        {0x0001, {kHalvRcBusy, kHalvRcBusy, kHalvRcOk}},
        {0x0003, {kHalvRcOk, kHalvRcOk, 5, kHalvRcOk}},  // two passed, then one failed
        {0x0004, {kHalvRcOk, 9, 9}},                     // one passed, then every one failed
    };
    for (const auto& c : cases) {
        for (size_t i = 0; i < c.answers.size(); ++i) {
            EmuHalvDescriptor d = Command(c.opcode);
            Mailbox(d);
            EXPECT_EQ(d.ReturnValue, c.answers[i]) << std::hex << c.opcode << " command " << i;
        }
    }
    std::vector<uint8_t> caps(4096);
    EmuHalvDescriptor d = Command(0x000B);
    Mailbox(d, &caps);
    EXPECT_EQ(d.ReturnValue, 0);
    // The command reports success with an impossible count, the kind of answer a driver must catch
    // by checking the count against its buffer.
    EXPECT_EQ(d.Dword(20), 0xFFFFFFFFu);

    // A command never answered holds the ring until its head is programmed again.
    SetUpAdminRings();
    Post(Command(0x06EA), 128);
    Post(Command(0x0001));
    // The second command would be answered normally, as its two faults are used up, but the ring
    // completes in order and its head cannot pass the unanswered command in front.
    EXPECT_EQ(Read(halvreg::kAdminSendHead), 0u);
    H().AdvanceMicroseconds(10'000'000);
    EXPECT_EQ(Read(halvreg::kAdminSendHead), 0u);
    SetUpAdminRings();
    Post(Command(0x0001));
    EXPECT_EQ(Read(halvreg::kAdminSendHead), 1u);
}

TEST_F(HalvModelTest, Recovery_OnlyVersionNvmReadsAndLocksAreAnswered) {
    Start("recovery=6");
    struct Case {
        uint16_t opcode;
        uint16_t code;
    } cases[] = {{0x0001, kHalvRcOk},
                 {0x0701, kHalvRcOk},
                 {0x0008, kHalvRcOk},
                 {0x000B, kHalvRcWrongMode},
                 {0x06EA, kHalvRcWrongMode}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.opcode);
        // The opcodes need different parameters to be valid: the NVM read an offset and a length,
        // the lock a resource number. Otherwise an error could come from a bad parameter and say
        // nothing about recovery mode.
        EmuHalvDescriptor d = c.opcode == 0x0701 ? NvmRead(0, 2, false) : Command(c.opcode);
        if (c.opcode == 0x0008) d.SetWord(16, 1);
        std::vector<uint8_t> buffer(c.opcode == 0x0001 || c.opcode == 0x0008 ? 0 : 128);
        Mailbox(d, buffer.empty() ? nullptr : &buffer);
        EXPECT_EQ(d.ReturnValue, c.code);
    }
}

TEST_F(HalvModelTest, Resources_AnotherOwnerGetsBusyWithTheRemainingTime) {
    Start("", 2);
    // Points Bar at the asking function's registers and leaves it there, so whatever goes through
    // Mailbox, Read or Write afterwards reaches that same function until the next request.
    auto request = [&](uint32_t function, uint32_t timeout_ms) {
        Bar = static_cast<uint8_t*>(H().Mmap(Fd, 0x100000, function == 0 ? kBar0 : 0xF2000000));
        EmuHalvDescriptor d = Command(0x0008);
        d.SetWord(16, 1);  // NVM
        d.SetWord(18, 1);  // read
        d.SetDword(20, timeout_ms);
        Mailbox(d);
        return d;
    };
    EXPECT_EQ(request(0, 3000).ReturnValue, 0);
    H().AdvanceMicroseconds(1'000'000);
    EmuHalvDescriptor busy = request(1, 3000);
    EXPECT_EQ(busy.ReturnValue, kHalvRcBusy);
    // The refusal tells how long the holder still has: 3000 ms granted less the second that has
    // passed. Both requests are for reading, so even readers of different functions exclude each
    // other.
    EXPECT_EQ(busy.Dword(20), 2000u);
    H().AdvanceMicroseconds(2'000'000);  // the first owner's time runs out
    EXPECT_EQ(request(1, 3000).ReturnValue, 0);
    // Bar still points at function 1, which is now the owner, so the release comes from the right
    // function. Function 0 then gets the lock at once, without any time passing.
    EmuHalvDescriptor release = Command(0x0009);
    release.SetWord(16, 1);
    Mailbox(release);
    EXPECT_EQ(request(0, 3000).ReturnValue, 0);
}

TEST_F(HalvModelTest, EmpReset_AnswersFirstThenHoldsEveryFunctionInResetForAWhile) {
    Start("", 2);
    SetUpAdminRings();
    EmuHalvDescriptor d = Command(0x0709);
    EXPECT_EQ(Mailbox(d) & 0xE, halvreg::kHicrAnswer);
    EXPECT_EQ(d.ReturnValue, 0);
    // A short step into the reset, enough for it to have begun and far from its end. Both
    // functions must show it although only function 0 sent the command.
    H().AdvanceMicroseconds(1000);
    for (uint32_t function : {0u, 1u}) {
        EXPECT_EQ(Model(function).Peek(halvreg::kGlobalResetStatus) & 3, 1u);
        EXPECT_EQ(Model(function).Peek(halvreg::kCsrControl) & 1, 0u);
    }
    // The length register also holds the enable bit, so 0 means that the ring is switched off. A
    // driver has to program its rings again after such a reset.
    EXPECT_EQ(Read(halvreg::kAdminSendLength), 0u);  // the rings are gone
    H().AdvanceMicroseconds(3'000'000);
    for (uint32_t function : {0u, 1u}) {
        EXPECT_EQ(Model(function).Peek(halvreg::kGlobalResetStatus) & 3, 0u);
        EXPECT_EQ(Model(function).Peek(halvreg::kCsrControl) & 1, 1u);
    }
}

// ---- SPI controller ----

TEST_F(HalvModelTest, Spi_ReadsTheSameFlashOrFailsWhenTold) {
    // The controller has to work on a blank flash too, as it is the road that is left when there
    // is no firmware image. The empty keys at the end cover an ordinary machine.
    for (const char* keys : {"blank=1", "blank=1 spi_read_fault=error", ""}) {
        SCOPED_TRACE(keys);
        Start(keys);
        Model().Adapter().Flash.Write(0x1000, 0x5A);
        Write(halvreg::kSpiOperation, 0x11000);
        Write(halvreg::kSpiOffset, 0x1000);
        Write(halvreg::kSpiLength, 8);
        // Written last, since its top bit starts the transfer and the offset and length must be in
        // place by then. The expression comes to 0x80000203; the mask takes nothing away from it.
        Write(halvreg::kSpiControl, (8 * 64 | 0x80000003u) & 0x80003F03u);
        EXPECT_EQ(Read(halvreg::kSpiControl) & 0x80000000u, 0u);  // idle again
        bool fails = std::string(keys).find("spi_read_fault") != std::string::npos;
        // A failed transfer still finishes and returns to idle, so a caller learns of the fault
        // only from the top bit of the result.
        EXPECT_EQ(Read(halvreg::kSpiResult), fails ? 0x80000000u : 0u);
        if (!fails) {
            EXPECT_EQ(Read(halvreg::kSpiReadData) & 0xFF, 0x5Au);
        }
    }
}

// ---- base driver ----

TEST_F(HalvModelTest, BaseDriver_RegisterTransactionsReachTheFunctionsRegisters) {
    Start("driver=halv unit=0");
    int socket = H().Socket(2, 2, 0);
    ASSERT_GE(socket, 0);
    // One register transaction through the interface's ioctl. The 20-byte record holds four words
    // (command, configuration, offset, access size of 4) and then the value at 16. Command 11
    // reads and goes out as the get request; 12 writes and goes out as the set request.
    auto access = [&](uint32_t command, uint32_t configuration, uint32_t offset, uint32_t* value) {
        uint8_t record[20] = {};
        uint32_t head[4] = {command, configuration, offset, 4};
        std::memcpy(record, head, sizeof(head));
        std::memcpy(record + 16, value, 4);
        KOP_HOST_IFDRV request{};
        std::snprintf(request.ifd_name, sizeof(request.ifd_name), "halv0");
        request.ifd_cmd = 0x485F75;
        request.ifd_len = sizeof(record);
        request.ifd_data = record;
        int result = H().Ioctl(socket, command == 11 ? KOP_HOST_SIOCGDRVSPEC : KOP_HOST_SIOCSDRVSPEC, &request);
        std::memcpy(value, record + 16, 4);
        return result;
    };
    uint32_t value = 0;
    ASSERT_EQ(access(11, 0x100, halvreg::kFlashStatus, &value), 0);
    EXPECT_EQ(value, Read(halvreg::kFlashStatus));
    value = 0x4B4F0001;
    ASSERT_EQ(access(12, 0x100, halvreg::kMailbox, &value), 0);
    EXPECT_EQ(Read(halvreg::kMailbox), 0x4B4F0001u);
    EXPECT_NE(access(11, 0xF0E, 0, &value), 0);  // not a register transaction
    // The injected error is spent on a single request, so the same read fails once and then
    // succeeds.
    H().Component<EmuBaseDrivers>().Find(0, 3, 0, 0)->FailNext(1, KOP_HOST_EBUSY);
    EXPECT_NE(access(11, 0x100, halvreg::kFlashStatus, &value), 0);
    EXPECT_EQ(access(11, 0x100, halvreg::kFlashStatus, &value), 0);
}

// With requests not recorded (as the utility runs), a register transaction goes straight to the
// model of the interface it names; what changes the driver's state since the last request (a
// rename, a detach, a fault waiting, recording turned on) takes effect from the next request.
TEST_F(HalvModelTest, BaseDriver_UnrecordedTransactionsFollowTheDriversState) {
    Start("driver=halv", 2);
    auto& drivers = H().Component<EmuBaseDrivers>();
    drivers.RecordRequests = false;
    EmuBaseDriverFunction& first = *drivers.Find(0, 3, 0, 0);
    const int socket = H().Socket(2, 2, 0);
    ASSERT_GE(socket, 0);
    // Different values in the two mailboxes show which function's model answered, and so whether a
    // request went to the interface that it named.
    Model(0).Poke(halvreg::kMailbox, 0x1111);
    Model(1).Poke(halvreg::kMailbox, 0x2222);
    // A read of the mailbox's first word through an interface: 0 with the value, or the error.
    auto read = [&](const char* name, uint32_t* value) {
        // The same record as an access above, but with the host's error number as the result, so
        // that a case can expect a particular error. On failure the value is left alone.
        uint8_t record[20] = {};
        const uint32_t head[4] = {11, 0x100, halvreg::kMailbox, 4};
        std::memcpy(record, head, sizeof(head));
        KOP_HOST_IFDRV request{};
        std::snprintf(request.ifd_name, sizeof(request.ifd_name), "%s", name);
        request.ifd_cmd = 0x485F75;
        request.ifd_len = sizeof(record);
        request.ifd_data = record;
        if (H().Ioctl(socket, KOP_HOST_SIOCGDRVSPEC, &request) != 0) return H().LastError();
        std::memcpy(value, record + 16, 4);
        return 0;
    };
    uint32_t value = 0;
    ASSERT_EQ(read("halv1", &value), 0);
    EXPECT_EQ(value, 0x2222u);
    // Each case makes a change, sends one request through the interface in asked, and undoes the
    // change. The expectations are the error, the value when there is none (0x1111 unless given),
    // and whether the request was logged. The removal has nothing to undo it and therefore must
    // stay last.
    const struct {
        const char* name;
        std::function<void()> change, undo;
        const char* asked;
        int32_t error;
        bool logged;
        uint32_t answered = 0x1111;
    } cases[] = {
        {"renamed", [&] { first.Interface = "renamed0"; }, [&] { first.Interface = "halv0"; }, "halv0", KOP_HOST_ENXIO,
         false},
        {"renamed, asked by its new name", [&] { first.Interface = "renamed0"; }, [&] { first.Interface = "halv0"; },
         "renamed0", 0, false},
        {"detached", [&] { EXPECT_EQ(H().RunCommandLine("devctl detach halv0").ExitStatus, 0); },
         [&] { EXPECT_EQ(H().RunCommandLine("devctl attach pci0:3:0:0").ExitStatus, 0); }, "halv0", KOP_HOST_ENXIO,
         false},
        {"a fault waiting", [&] { first.FailNext(1, KOP_HOST_EBUSY); }, [] {}, "halv0", KOP_HOST_EBUSY, false},
        {"a fault that names no error", [&] { first.FailNext(1, 0); }, [] {}, "halv0", KOP_HOST_EIO, false},
        {"recording turned on", [&] { drivers.RecordRequests = true; }, [&] { drivers.RecordRequests = false; },
         "halv0", 0, true},
        {"the other interface", [] {}, [] {}, "halv1", 0, false, 0x2222},
        {"the model swapped",
         [&] {
             EmuPciFunction& function = *H().Component<EmuPciBus>().Find(0, 3, 0, 0);
             // This destroys the old model, so a route still pointing at it would be left
             // dangling. The new one gets a value of its own, 0x3333, to prove that the request
             // reached it. Undoing the case only restores the value; the new model stays in place.
             H().Component<EmuPciBus>().AttachModel(function, std::make_unique<EmuHalvModel>(H(), function));
             Model(0).Poke(halvreg::kMailbox, 0x3333);
         },
         [&] { Model(0).Poke(halvreg::kMailbox, 0x1111); }, "halv0", 0, false, 0x3333},
        {"the function removed", [&] { H().Component<EmuPciBus>().RemoveFunction({0, 3, 0, 0}); }, [] {}, "halv0",
         KOP_HOST_ENOTTY, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // This read comes before the change on purpose: it leaves halv0 as the interface last
        // reached, so a stale route would show in the request that follows. It also proves that
        // the previous case was undone.
        ASSERT_EQ(read("halv0", &value), 0);  // the last request named halv0
        EXPECT_EQ(value, 0x1111u);
        const size_t logged = first.Requests.size();
        c.change();
        value = 0;
        EXPECT_EQ(read(c.asked, &value), c.error);
        if (c.error == 0) {
            EXPECT_EQ(value, c.answered);
        }
        EXPECT_EQ(first.Requests.size(), logged + (c.logged ? 1 : 0));
        c.undo();
    }
}

constexpr EmuHalvMailbox kWordsBox{0x100, 0x200, 0x1000};

// A mailbox's registers held in a map; its window either kept as plain words or reached word by
// word through Peek and Poke.
class WordRegisters final : public EmuHalvMailboxRegisters {
public:
    // The fill pattern makes a word that was never written stand out from one written with zero.
    explicit WordRegisters(bool plain) : Plain(plain) { Window.fill(0xA5A5A5A5u); }
    uint32_t Peek(uint32_t offset) const override {
        // One unsigned comparison checks both ends of the window: an offset below it, such as
        // 0x100, wraps round to 0xFFFFF100 and falls through to the map.
        if (offset - kWordsBox.Window < halvreg::kWindowBytes) return Window[(offset - kWordsBox.Window) / 4];
        auto it = Words.find(offset);
        return it == Words.end() ? 0 : it->second;
    }
    void Poke(uint32_t offset, uint32_t value) override {
        if (offset - kWordsBox.Window < halvreg::kWindowBytes)
            Window[(offset - kWordsBox.Window) / 4] = value;
        else
            Words[offset] = value;
    }
    // Null sends the mailbox code to Peek and Poke for each word. Otherwise it gets a writable
    // pointer from a const method, which is why Window is mutable.
    uint32_t* WindowWords(const EmuHalvMailbox&) const override { return Plain ? Window.data() : nullptr; }

    bool Plain;
    mutable std::array<uint32_t, halvreg::kWindowBytes / 4> Window;
    std::map<uint32_t, uint32_t> Words;
};

// A window kept as plain words takes and answers the same bytes as one reached word by word: in
// order, low byte first, a last partial word zero past them, nothing past it touched.
TEST(HalvMailbox, PlainWindowTakesAndAnswersAsTheRegisterRoad) {
    // The lengths cover no data, partial and whole words, the partial and full last word of a 4
    // KiB buffer, and more than that; what goes beyond the window is cut off.
    for (uint32_t length : {0u, 1u, 3u, 4u, 7u, 4095u, 4096u, 5000u}) {
        SCOPED_TRACE(length);
        const uint32_t held = std::min(length, halvreg::kWindowBytes);
        WordRegisters plain(true), road(false);
        std::vector<uint8_t> bytes(length);
        for (uint32_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
        for (WordRegisters* r : {&plain, &road}) {
            // Lays the bytes into the words low byte first and leaves the rest of the last word at
            // the fill pattern. For a length of 7, byte 6 goes to bits 16 to 23 of word 1, and
            // 0xA5 stays above it; those leftovers must not turn up in the input taken.
            for (uint32_t i = 0; i < held; ++i)
                r->Window[i / 4] = (r->Window[i / 4] & ~(0xFFu << 8 * (i % 4))) | uint32_t{bytes[i]} << 8 * (i % 4);
            EmuHalvDescriptor d{};
            d.Flags = kHalvFlagBuffer | kHalvFlagRead;
            d.DataLength = static_cast<uint16_t>(length);
            uint32_t words[8];
            d.ToWords(words);
            for (uint32_t i = 0; i < 8; ++i) r->Poke(kWordsBox.Descriptor + 4 * i, words[i]);
        }
        const EmuHalvMailboxCommand taken = HalvMailboxTake(plain, kWordsBox);
        EXPECT_EQ(taken.Input, HalvMailboxTake(road, kWordsBox).Input);
        EXPECT_EQ(taken.Input, std::vector<uint8_t>(bytes.begin(), bytes.begin() + held));

        EmuHalvAnswer answer;
        answer.ReturnsData = true;
        // The bytes go back in reverse, so input left standing in the window cannot pass for the
        // answer.
        answer.Data.assign(bytes.rbegin(), bytes.rend());
        for (WordRegisters* r : {&plain, &road}) {
            r->Window.fill(0xA5A5A5A5u);
            EmuHalvDescriptor d{};
            EXPECT_TRUE(HalvMailboxAnswer(*r, kWordsBox, d, answer));
        }
        EXPECT_EQ(plain.Window, road.Window);
        EXPECT_EQ(plain.Words, road.Words);
        if (held % 4 != 0) {
            // For a length of 7 this looks at the top byte of word 1, which must have been
            // cleared, while the word after it still has to hold the fill pattern.
            EXPECT_EQ(plain.Window[held / 4] >> 8 * (held % 4), 0u);
            if (held / 4 + 1 < plain.Window.size()) {  // a word past the last one taken, if any
                EXPECT_EQ(plain.Window[held / 4 + 1], 0xA5A5A5A5u);
            }
        }
    }
}

// ---- registers ----

TEST_F(HalvModelTest, Registers_BufferWindowKeepsWordsUntilAFunctionReset) {
    Start("");
    const uint32_t last = halvreg::kWindow + halvreg::kWindowBytes - 4;
    // The descriptor starts right behind the window, so a write to the window's last word that ran
    // too far would damage it. The value is kept to compare against afterwards.
    const uint32_t after = Read(last + 4);  // the mailbox's first word, just past the window
    Write(halvreg::kWindow, 0x11223344);
    Write(last, 0x55667788);
    EXPECT_EQ(Read(halvreg::kWindow), 0x11223344u);
    EXPECT_EQ(Model().Peek(last), 0x55667788u);
    EXPECT_EQ(Read(last + 4), after);
    Write(halvreg::kPfReset, 1);
    EXPECT_EQ(Read(halvreg::kWindow), 0u);
    EXPECT_EQ(Read(last), 0u);
}

TEST_F(HalvModelTest, Registers_ShowIdentityRecoveryAndBlankFlash) {
    struct Case {
        const char* keys;
        uint32_t state_byte, reset_cause, flash_access;
    } cases[] = {
        {"", 0, 0, 0x40},
        {"recovery=1", 0x0B, 0, 0x40},
        {"recovery=6", 0, 0x2, 0x40},
        {"blank=1", 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys);
        Start(c.keys, 2);
        EXPECT_EQ((Read(halvreg::kFirmwareState) >> 16) & 0xFF, c.state_byte);
        EXPECT_EQ(Read(halvreg::kResetCause) & 0x6, c.reset_cause);
        EXPECT_EQ(Read(halvreg::kFlashAccess) & 0x40, c.flash_access);
    }
    EXPECT_EQ(Model(0).Peek(halvreg::kPfNumber) & 7, 0u);
    EXPECT_EQ(Model(1).Peek(halvreg::kPfNumber) & 7, 1u);
    // The functions are separate models over one adapter object, which is why a lock, a reset or a
    // change of the flash made through one is seen by the other.
    EXPECT_EQ(&Model(0).Adapter(), &Model(1).Adapter());
}

TEST_F(HalvModelTest, Registers_WritesChangeOnlyTheWritableBits) {
    Start("");
    // Registers with a fixed meaning keep their value whatever is written.
    for (uint32_t offset : {halvreg::kPfNumber, halvreg::kFlashStatus, halvreg::kFlashAccess, halvreg::kLoadDone,
                            halvreg::kCsrControl, halvreg::kAssignedDeviceId, halvreg::kGlobalResetStatus}) {
        SCOPED_TRACE(offset);
        const uint32_t before = Read(offset);
        // Writing the complement asks for a change in every bit, so even a single writable bit
        // would show up in the read that follows.
        Write(offset, ~before);
        EXPECT_EQ(Read(offset), before);
    }
    // Only the answer and error bits of HICR (busy clear: no command starts), no reset kind.
    Write(halvreg::kHicr, 0xFFFFFFF5);
    // Of the bits written, the low digit 5 holds bit 0 and the answer bit; busy (bit 1) and error
    // (bit 3) are clear. Only the answer bit is kept, and all the others are dropped.
    EXPECT_EQ(Read(halvreg::kHicr), halvreg::kHicrAnswer);
    EXPECT_EQ(Model().MailboxCommands, 0u);
    Write(halvreg::kResetTrigger, 0xFFFFFFF8);
    EXPECT_EQ(Read(halvreg::kResetTrigger), 0u);
    EXPECT_EQ(Model().ResetTriggers, 0u);
}

TEST_F(HalvModelTest, Registers_EveryConcernsRowsIndexTogether) {
    // Two rows claiming one register refuse the index.
    ASSERT_NO_THROW(EmuHalvModel::RegisterIndex());
    // Where a row covers a whole array of registers, its last element is asked for: 0x120000 + 4 *
    // 2047 is the last of 2048 queues. That checks the row's count as well as its base.
    const struct {
        uint32_t Offset;
        const char* Row;
    } cases[] = {
        {halvreg::kHicr, "HICR"},
        {halvreg::kAdminSendTail + halvreg::kToolsOffset, "send ring tail"},
        {halvreg::kAdminSendLength + halvreg::kToolsOffset + halvreg::kReceiveOffset, "ring length"},
        {halvreg::kSpiReadData, "SPI read data"},
        {0x888A0 - 4, "PTP semaphore"},     // the last PF's
        {0xB6B04, "RDA window"},            // the window's last register
        {0x120000 + 4 * 2047, "receive queue control"},
        {0x2C0000 + 4 * 2047, "transmit doorbell"},
        {0x1E47A0, "link status"},
        {0x22FE00, "sideband ring tail"},
    };
    for (const auto& c : cases) {
        uint32_t index = 0;
        const auto* row = EmuHalvModel::RegisterIndex().Find(c.Offset, index);
        ASSERT_NE(row, nullptr) << std::hex << c.Offset;
        EXPECT_STREQ(row->Name, c.Row);
    }
    uint32_t index = 0;
    EXPECT_EQ(EmuHalvModel::RegisterIndex().Find(halvreg::kMailbox, index), nullptr);  // plain storage
}

// ---- NVM layers, restart and the store ----

// Runs of the utility on one emulated root: each run is a host of its own, made from a machine line,
// that keeps in the root's store what its firmware committed.
class HalvStoreTest : public ::testing::Test {
protected:
    // Each call builds an independent host over the same root directory, so the store is all that
    // two runs share, whether they follow one another or are alive together. The store file is
    // named after the machine name, model and address given here, and StoreFile has to match them.
    std::unique_ptr<EmuHost> Run(const std::string& keys = "", uint16_t device = 0x1000) {
        EmuHostOptions options;
        options.Root = Dir.Directory() / "root";
        options.WorkingDirectory = Dir.Directory() / "work";
        char line[160];
        std::snprintf(line, sizeof(line),
                      "function 0:3:0.0 vendor=0x7A4E device=0x%04X bar0=mem64p:0xF0000000:0x2000000 "
                      "model=halv ",
                      device);
        // The keys are appended outside the fixed buffer, so a long list of them cannot be cut
        // off.
        options.MachineText = "machine name=bench\n" + std::string(line) + keys + "\n";
        return std::make_unique<EmuHost>(options);
    }
    static EmuHalvModel& ModelOf(EmuHost& host) {
        return static_cast<EmuHalvModel&>(*host.Component<EmuPciBus>().Find(0, 3, 0, 0)->Model);
    }
    // One command straight into the firmware; the descriptor comes back answered.
    static uint16_t Send(EmuHost& host, EmuHalvDescriptor& d, const std::vector<uint8_t>& input = {},
                         uint32_t capacity = 0) {
        // Skips mailbox and rings, so these tests depend on the firmware alone. The input is the
        // data sent with the command and the capacity is the room for the answer.
        HalvRunCommand(ModelOf(host), d, input, capacity);
        return d.ReturnValue;
    }
    static EmuHalvDescriptor Command(uint16_t opcode, uint8_t byte16 = 0, uint8_t byte18 = 0, uint8_t byte19 = 0) {
        EmuHalvDescriptor d{};
        d.Flags = kSi;
        d.Opcode = opcode;
        d.SetByte(16, byte16);
        d.SetByte(18, byte18);
        d.SetByte(19, byte19);
        return d;
    }
    // 0x0703 on module 0: one shadow-RAM word, with or without the last-command bit.
    static uint16_t WriteWord(EmuHost& host, uint32_t word, uint16_t value, bool last) {
        EmuHalvDescriptor d = Command(0x0703, 0, 0, last ? 0x01 : 0x00);
        // The byte offset is twice the word index (word 0x100 is at 0x200) and has to fit 16 bits
        // here, as the offset's high byte stays 0; this reaches words below 0x8000.
        d.SetWord(16, static_cast<uint16_t>(2 * word));
        d.SetWord(22, 2);
        return Send(host, d, {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)}, 2);
    }
    static uint16_t FlashWord(const EmuHalvAdapter& a, uint32_t word) {
        // Reads the committed copy from whichever bank is valid at the moment, as opposed to
        // ShadowRam, the working copy that writes change first.
        uint32_t at = HalvValidShadowBank(a) + 2 * word;
        return static_cast<uint16_t>(a.Flash[at] | a.Flash[at + 1] << 8);
    }
    static uint16_t SetFields(EmuHost& host, uint16_t a, uint16_t b) {
        EmuHalvDescriptor d = Command(0x0705);
        d.SetWord(18, 2);
        // Two records of 6 bytes, each with the field's number at 0 and its value at 4, for fields
        // 0x15 and 0x19. Only the low byte of a value is sent, so values must stay below 256.
        std::vector<uint8_t> records = {0x15, 0, 0, 0, static_cast<uint8_t>(a), 0,
                                        0x19, 0, 0, 0, static_cast<uint8_t>(b), 0};
        return Send(host, d, records, static_cast<uint32_t>(records.size()));
    }
    std::filesystem::path StoreFile() const {
        return Dir.Directory() / "root/var/db/emustore/bench-halv-0000-03-00.state";
    }

    TestHost Dir{"machine name=empty\n"};  // only its directory is used
};

TEST_F(HalvStoreTest, ShadowRamReachesTheFlashOnlyWhenCommitted) {
    auto run = Run();
    EmuHalvAdapter& a = ModelOf(*run).Adapter();
    const uint16_t before = a.ShadowRam[0x100];
    ASSERT_EQ(WriteWord(*run, 0x100, 0x1234, false), kHalvRcOk);
    EXPECT_EQ(a.ShadowRam[0x100], 0x1234);
    EXPECT_EQ(FlashWord(a, 0x100), before);

    EmuHalvDescriptor verify = Command(0x0706, 1);
    Send(*run, verify);
    // A word write does not touch the checksum, so the image is invalid until the recompute
    // command has run. An update has to recompute before it commits.
    EXPECT_NE(verify.Word(18), 0xBABA);
    EmuHalvDescriptor recompute = Command(0x0706, 2);
    ASSERT_EQ(Send(*run, recompute), kHalvRcOk);
    verify = Command(0x0706, 1);
    Send(*run, verify);
    EXPECT_EQ(verify.Word(18), 0xBABA);

    EmuHalvDescriptor activate_bank = Command(0x0707, 0, 0x00, 0x0E);  // an update's activation
    ASSERT_EQ(Send(*run, activate_bank), kHalvRcOk);
    // Activating a bank is not a commit: the written word is still missing from the flash. Only
    // the command with 1 in byte 18 brings it there.
    EXPECT_EQ(FlashWord(a, 0x100), before);
    EmuHalvDescriptor commit = Command(0x0707, 0, 0x01, 0x00);  // command flags 0x0100
    ASSERT_EQ(Send(*run, commit), kHalvRcOk);
    EXPECT_EQ(FlashWord(a, 0x100), 0x1234);
    EXPECT_EQ(FlashWord(a, 0x3F), a.ShadowRam[0x3F]);

    // The last command of a write sequence commits as well (the commit's fall-back).
    ASSERT_EQ(WriteWord(*run, 0x101, 0x5678, false), kHalvRcOk);
    ASSERT_EQ(WriteWord(*run, 0x102, 0x9ABC, true), kHalvRcOk);
    // One commit takes everything that was waiting, so word 0x101, written without the
    // last-command bit, arrives together with 0x102.
    EXPECT_EQ(FlashWord(a, 0x101), 0x5678);
    EXPECT_EQ(FlashWord(a, 0x102), 0x9ABC);
}

// The image is built when the adapter is first reached; reached first through the flash window, it
// already holds what the store kept.
TEST_F(HalvStoreTest, FirstReachedThroughTheFlashWindow_ReadsTheStoredImage) {
    uint16_t committed = 0;
    {
        auto first = Run();
        // The complement can never equal what the built image holds, so finding it in the next run
        // proves that it came from the store.
        committed = static_cast<uint16_t>(ModelOf(*first).Adapter().ShadowRam[0x200] ^ 0xFFFF);
        ASSERT_EQ(WriteWord(*first, 0x200, committed, false), kHalvRcOk);
        EmuHalvDescriptor commit = Command(0x0707, 0, 0x01);
        ASSERT_EQ(Send(*first, commit), kHalvRcOk);
    }
    auto second = Run();
    EmuHalvModel& model = ModelOf(*second);
    // Adapter() is avoided in this run, as the call would itself reach the adapter first. For the
    // same reason the valid bank is found through the window, by its control word, and not with
    // FlashWord.
    auto word = [&](uint32_t byte) { return model.ReadRegister(0, halvreg::kFlashWindow + byte, 2); };
    const uint32_t bank = (word(0) & 0xC0) == 0x40 ? 0 : 0x10000;
    ASSERT_EQ(word(bank) & 0xC0, 0x40u);
    EXPECT_EQ(word(bank + 2 * 0x200), committed);
}

TEST_F(HalvStoreTest, WrittenAtTheCommit_WhatIsNotCommittedGoesWithTheRun_ARestartReloads) {
    {
        auto lost = Run("foreign_update=1");
        ASSERT_EQ(WriteWord(*lost, 0x200, 0x1234, false), kHalvRcOk);
        EmuHalvDescriptor set = Command(0x06EB, 0, 1);
        // The run ends here with a word and a port option waiting. Ending a run must not commit
        // them, which the missing file shows.
        ASSERT_EQ(Send(*lost, set), kHalvRcOk);
    }
    EXPECT_FALSE(std::filesystem::exists(StoreFile()));  // nothing committed, nothing kept

    auto first = Run("foreign_update=1");
    EmuHalvAdapter& a = ModelOf(*first).Adapter();
    const uint16_t committed = static_cast<uint16_t>(a.ShadowRam[0x200] ^ 0xFFFF);
    ASSERT_EQ(WriteWord(*first, 0x200, committed, false), kHalvRcOk);
    EmuHalvDescriptor set = Command(0x06EB, 0, 1);
    ASSERT_EQ(Send(*first, set), kHalvRcOk);
    ASSERT_EQ(SetFields(*first, 1, 1), kHalvRcOk);
    EXPECT_FALSE(std::filesystem::exists(StoreFile()));  // nothing written before the commit
    EmuHalvDescriptor commit = Command(0x0707, 0, 0x01);
    ASSERT_EQ(Send(*first, commit), kHalvRcOk);
    EXPECT_TRUE(std::filesystem::exists(StoreFile()));  // durable once the commit is answered
    EXPECT_EQ(a.Store->Writes, 1u);
    // Written after the commit and never committed, so the next run must not see it.
    const uint16_t uncommitted = static_cast<uint16_t>(a.ShadowRam[0x201] ^ 0xFFFF);
    ASSERT_EQ(WriteWord(*first, 0x201, uncommitted, false), kHalvRcOk);
    first.reset();

    auto second = Run("foreign_update=0 siov=0");  // the store wins over the line
    EmuHalvAdapter& b = ModelOf(*second).Adapter();
    EXPECT_EQ(b.Store->LastError, "");
    EXPECT_EQ(b.ShadowRam[0x200], committed);
    EXPECT_EQ(FlashWord(b, 0x200), committed);
    EXPECT_NE(b.ShadowRam[0x201], uncommitted);
    // The choice of port option was committed but no restart came in between, so it is still
    // pending and option 0 is still the active one.
    EXPECT_TRUE(b.PendingValid);
    EXPECT_EQ(b.PendingOption, 1);
    EXPECT_EQ(b.ActiveOption, 0);
    EXPECT_TRUE(b.ForeignUpdatePending);
    EXPECT_EQ(b.FeatureFields, (std::map<uint16_t, uint16_t>{{0x15, 1}, {0x19, 1}}));
    // A run that changes nothing writes nothing.
    auto written = std::filesystem::last_write_time(StoreFile());
    second.reset();
    EXPECT_EQ(std::filesystem::last_write_time(StoreFile()), written);

    auto third = Run("restart=1");
    EmuHalvAdapter& c = ModelOf(*third).Adapter();
    EXPECT_EQ(c.ShadowRam[0x200], FlashWord(c, 0x200));  // reloaded from the committed flash
    EXPECT_FALSE(c.PendingValid);
    // The restart turned the pending option into the active one. The next run, without a restart
    // key, has to find it that way, so the result of the restart must have been stored too.
    EXPECT_EQ(c.ActiveOption, 1);
    EXPECT_FALSE(c.ForeignUpdatePending);
    EXPECT_EQ(c.FeatureFields.at(0x15), 1);  // NVM fields survive a restart
    third.reset();
    auto fourth = Run();
    EXPECT_EQ(ModelOf(*fourth).Adapter().ActiveOption, 1);
    EXPECT_FALSE(ModelOf(*fourth).Adapter().PendingValid);
}

// Two runs on one adapter: the later one commits a word and gives the adapter back; then the
// earlier one, which read the adapter before that commit and has nothing waiting, is asked to
// commit. The other run's word stays.
TEST_F(HalvStoreTest, CommitWithNothingWaiting_KeepsAnotherRunsCommit) {
    auto early = Run();
    // Calling Adapter() here makes this run read the store before the other one commits; the order
    // is what gives it the outdated copy that the test needs.
    const uint16_t committed = static_cast<uint16_t>(ModelOf(*early).Adapter().ShadowRam[0x200] ^ 0xFFFF);
    auto other = Run();
    ASSERT_EQ(WriteWord(*other, 0x200, committed, true), kHalvRcOk);
    EmuHalvDescriptor commit = Command(0x0707, 0, 0x01);
    // The commit succeeds but must write nothing. Storing this run's outdated image would wipe out
    // the word the other run has just committed, and so would a write when the run ends.
    ASSERT_EQ(Send(*early, commit), kHalvRcOk);
    early.reset();
    other.reset();
    auto after = Run();
    EXPECT_EQ(ModelOf(*after).Adapter().ShadowRam[0x200], committed);
}

// A run asks for a bank switch; another run then commits a word; the switch, made afterwards, is
// made on top of that commit, and both stay.
TEST_F(HalvStoreTest, BankSwitchAfterAnotherRunsCommit_KeepsBoth) {
    auto early = Run();
    const uint16_t control = ModelOf(*early).Adapter().ShadowRam[0];
    const uint16_t committed = static_cast<uint16_t>(ModelOf(*early).Adapter().ShadowRam[0x200] ^ 0xFFFF);
    EmuHalvDescriptor activate = Command(0x0707, 0, 0, 0x08);  // the other NVM bank, no commit
    ASSERT_EQ(Send(*early, activate), kHalvRcOk);
    auto other = Run();
    ASSERT_EQ(WriteWord(*other, 0x200, committed, true), kHalvRcOk);
    EmuHalvDescriptor reset = Command(0x0709);
    // The reset carries out the switch that was requested earlier. It has to start from the stored
    // state and not from this run's older copy, or the other run's word would be lost.
    ASSERT_EQ(Send(*early, reset), kHalvRcOk);
    early.reset();
    other.reset();
    auto after = Run();
    EXPECT_EQ(ModelOf(*after).Adapter().ShadowRam[0x200], committed);
    // Bit 5 of the control word flips when the other NVM bank is taken, so the XOR shows that the
    // switch was made exactly once.
    EXPECT_EQ(ModelOf(*after).Adapter().ShadowRam[0], control ^ 0x20);
}

TEST_F(HalvStoreTest, DamagedOrForeignFiles_AreReportedAndNotUsed) {
    {
        auto run = Run();
        EmuHalvDescriptor set = Command(0x06EB, 0, 1);
        ASSERT_EQ(Send(*run, set), kHalvRcOk);
        EmuHalvDescriptor commit = Command(0x0707, 0, 0x01);
        ASSERT_EQ(Send(*run, commit), kHalvRcOk);
    }
    std::vector<uint8_t> good;
    {
        std::ifstream in(StoreFile(), std::ios::binary);
        good.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    ASSERT_GT(good.size(), 1024u);
    // SIZE_MAX means "leave alone" in both numbers. A keep of SIZE_MAX - 1 drops the last two
    // bytes, and a flip of SIZE_MAX - n hits the n-th byte from the end, so SIZE_MAX - 16 damages
    // the 16th last.
    struct Case {
        const char* name;
        size_t keep;       // bytes kept (truncation)
        size_t flip;       // a byte flipped (SIZE_MAX: none)
        const char* keys;  // the next run's line
        const char* why;   // the start of the reason
    } cases[] = {
        {"empty", 0, SIZE_MAX, "", "truncated"},
        {"cut in the flash", good.size() / 2, SIZE_MAX, "", "truncated"},
        {"cut before the checksum", SIZE_MAX - 1, SIZE_MAX, "", "truncated"},
        {"a flipped settings byte", SIZE_MAX, SIZE_MAX - 16, "", "damaged (checksum"},
        {"another flash size", SIZE_MAX, SIZE_MAX, "flash_size=0x200000", "does not fit"},
        {"fewer port options", SIZE_MAX, SIZE_MAX, "port_options=5555ffff", "does not fit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = good;
        if (c.keep == SIZE_MAX - 1) {
            bytes.resize(bytes.size() - 2);
        } else if (c.keep != SIZE_MAX) {
            bytes.resize(c.keep);
        }
        if (c.flip != SIZE_MAX) bytes[bytes.size() - (SIZE_MAX - c.flip)] ^= 0x5A;
        {
            std::ofstream out(StoreFile(), std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        }
        auto run = Run(c.keys);
        EmuHalvAdapter& a = ModelOf(*run).Adapter();
        // rfind from position 0 finds the text only at the very start, so this is a test for a
        // prefix; the rest of the message may carry details.
        EXPECT_EQ(a.Store->LastError.rfind(c.why, 0), 0u) << a.Store->LastError;
        EXPECT_FALSE(a.PendingValid);  // built from the line
        // The image built in place of the refused file has to be complete and valid by itself, not
        // a mixture with what was read before the damage was noticed.
        EXPECT_EQ(a.ShadowRam[0x3F], HalvShadowChecksum(a.ShadowRam));
        a.Dirty = false;  // keep the damaged file for the next case
    }
}

TEST_F(HalvStoreTest, SiovFields_OnlyOnTheSiovFamily_KeysSetThemEvenDisagreeing) {
    // Reads one field by its number. The answer is a single record of 6 bytes laid out as in
    // SetFields, with the value in its last two bytes; if the answer has another size, the
    // caller's value stays unchanged.
    auto read = [](EmuHost& host, uint16_t field, uint16_t* value) {
        EmuHalvDescriptor d = Command(0x0704);
        d.SetWord(20, field);
        std::vector<uint8_t> out;
        EmuHalvAnswer answer = HalvRunCommand(ModelOf(host), d, out, 6);
        if (answer.Data.size() == 6) *value = static_cast<uint16_t>(answer.Data[4] | answer.Data[5] << 8);
        return d.ReturnValue;
    };
    uint16_t value = 0;
    auto other = Run("", 0x1001);  // family 0x00070001
    EXPECT_EQ(read(*other, 0x15, &value), kHalvRcNoEntry);
    EXPECT_EQ(SetFields(*other, 1, 1), kHalvRcNoEntry);
    other.reset();
    // Both devices share one store file, as its name does not contain the device, so it is removed
    // to have the next run built from its line alone.
    std::filesystem::remove(StoreFile());
    auto refused = Run("siov=1", 0x1001);
    EXPECT_NE(refused->MachineError(), "");
    refused.reset();

    // siov=1 sets both fields to 1 and the key for 0x19 then overrides one of them, giving a pair
    // that disagrees. Writing the two together, as SetFields does, brings them back into step.
    auto disagreeing = Run("siov=1 feature_0x19=2");
    ASSERT_EQ(read(*disagreeing, 0x15, &value), kHalvRcOk);
    EXPECT_EQ(value, 1);
    ASSERT_EQ(read(*disagreeing, 0x19, &value), kHalvRcOk);
    EXPECT_EQ(value, 2);
    EXPECT_EQ(SetFields(*disagreeing, 2, 2), kHalvRcOk);
    ASSERT_EQ(read(*disagreeing, 0x15, &value), kHalvRcOk);
    EXPECT_EQ(value, 2);
}

// The line's PHY types are what the port's module offers in every report mode of 0x0600; a line
// that offers none is refused.
TEST_F(HalvStoreTest, PhyTypes_FromTheLineInEveryReportMode) {
    auto run = Run("phy_types=0x4000 phy_types_high=0x1");
    for (uint8_t mode : {0, 2, 4, 8}) {
        SCOPED_TRACE(static_cast<int>(mode));
        EmuHalvDescriptor d = Command(0x0600, 0, mode);
        const EmuHalvAnswer answer = HalvRunCommand(ModelOf(*run), d, {}, 560);
        ASSERT_EQ(d.ReturnValue, kHalvRcOk);
        ASSERT_GE(answer.Data.size(), 16u);
        uint64_t low = 0, high = 0;
        // The PHY types come as two 64-bit masks at the start of the answer, the low one at 0 and
        // the high one at 8; copying them straight out relies on a little-endian host.
        std::memcpy(&low, answer.Data.data(), sizeof(low));
        std::memcpy(&high, answer.Data.data() + 8, sizeof(high));
        EXPECT_EQ(low, 0x4000u);
        EXPECT_EQ(high, 0x1u);
    }
    run.reset();
    EXPECT_NE(Run("phy_types=0")->MachineError(), "");
}

}  // namespace

}  // namespace emuhalv_test
