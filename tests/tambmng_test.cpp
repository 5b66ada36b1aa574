// The gigabit shared code's manageability on the emulated gigabit adapter: host-interface commands
// answered (or not) by the model's firmware, DHCP information, the cookie and transmit filtering,
// the flexible window, the firmware load's refusals and the pass-through check. Every poll runs on
// the virtual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "../adapters/module0/mell_api.h"
#include "../adapters/module0/mell_manage.h"
#include "../adapters/module0/mell_nvm.h"
#include "../adapters/module0/mell_osdep.h"
#include "support/loglines.h"
#include "support/tambadapter.h"

namespace tambmng_test {

// The keys given to Open set the firmware's registers and faults, then each test calls the shared
// code and looks at what reached the host-interface RAM at 0x8800, the control register HICR at
// 0x8F00 and the model firmware's own counters. Many refusals share one result code, so the debug
// log is captured around the call and its message tells which check refused. Open marks firmware
// and ARC subsystem as present; tests of their absence overwrite those fields afterwards, and a
// log must be started before the call it is to catch.
constexpr uint64_t kMs = 1'000'000;

class TambMngTest : public TambAdapterTest {
protected:
    // Opens the function with manageability present (FWSM mode 2 unless the keys give FWSM) and
    // sets the manageability fields as the newer groups do.
    void Open(const std::string& keys = "") {
        // A caller's own FWSM value is kept; the default is only appended when the keys have none.
        const bool fwsm = keys.find("fwsm=") != std::string::npos;
        ASSERT_NO_FATAL_FAILURE(OpenTamb({.Keys = fwsm ? keys : keys + " fwsm=0x4"}));
        mell_init_mac_ops_generic(&Hw());
        Hw().mac.has_fwsm = 1;
        Hw().mac.mng_firmware_present = 1;
        // The mode is in bits 3:1, so the default 0x4 is mode 2, and a nonzero mode counts as a
        // valid ARC subsystem.
        Hw().mac.arc_subsystem_valid = (mell_read_reg(&Hw(), MELL_FWSM) & MELL_FWSM_MODE_MASK) != 0;
    }
    void StartLog() { Log.Start(Host->host(), MELL_DEBUG_MESSAGE); }
    // Finds the text anywhere in a line, so callers can leave out the function name before the
    // message.
    bool Logged(const std::string& text) {
        const std::vector<std::string> lines = Log.Lines(Host->host());
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& line) { return line.find(text) != std::string::npos; });
    }
    // Reads the aligned dword and shifts the wanted byte down, lowest byte first: offset 5 is bits
    // 8-15 of 0x8804.
    uint8_t RamByte(uint32_t offset) {
        return static_cast<uint8_t>(Model().Peek(0x8800 + (offset & ~3u)) >> (8 * (offset & 3)));
    }

    DebugLogCapture Log;
};

// A firmware command as the module sends it: the command in byte 0, byte 3 making bytes 0-3 sum to 0.
std::vector<uint32_t> Command(uint8_t command, uint32_t bytes) {
    // Needs at least 4 bytes, since the header is always written to the first dword. For command
    // 0x2F byte 3 is 0x100 - 0x2F = 0xD1, which gives 0xD100002F.
    std::vector<uint32_t> buffer(bytes / 4, 0);
    buffer[0] = command | uint32_t{static_cast<uint8_t>(0 - command)} << 24;
    // Each later dword repeats its own index in all four bytes, so a misplaced or missing dword
    // shows; dword 63 of a 256-byte command is 0x3F3F3F3F.
    for (uint32_t i = 1; i < buffer.size(); ++i) buffer[i] = 0x01010101u * i;
    return buffer;
}

TEST(TambMngRegisterIndexTest, RamHicrAndMancAreIndexed) {
    using namespace emu;
    uint32_t element = 0;
    const EmuRegIndex<EmuTambModel>& index = EmuTambModel::RegisterIndex();
    ASSERT_NE(index.Find(tambreg::kHostIfRamEnd - 4, element), nullptr);
    // Element 447 is the last of 448 dwords, so the RAM is 1792 bytes long, the limit the length
    // tests below run into.
    EXPECT_EQ(element, 447u);
    EXPECT_NE(index.Find(tambreg::kHicr, element), nullptr);
    EXPECT_NE(index.Find(tambreg::kManc, element), nullptr);
}

TEST_F(TambMngTest, HostCommand_AnsweredReplyComesBackInTheBuffer) {
    ASSERT_NO_FATAL_FAILURE(Open("hicr=1"));
    std::vector<uint32_t> buffer = Command(0x2F, 256);
    EXPECT_EQ(buffer[0], 0xD100002Fu);
    const uint64_t start = Now();
    ASSERT_EQ(mell_host_interface_command(&Hw(), buffer.data(), 256), MELL_SUCCESS);
    // Status byte 2 done, checksum made again; the data echoed.
    EXPECT_EQ(buffer[0], 0xD001002Fu);
    EXPECT_EQ(buffer[63], 0x3F3F3F3Fu);
    EXPECT_EQ(Model().Mng->Commands, 1u);
    EXPECT_EQ(Model().Peek(0x8F00) & 0x6, 0x4u);  // pending clear, status valid
    EXPECT_LT(Now() - start, 10 * kMs);
}

TEST_F(TambMngTest, HostCommand_BadLengthFailsBeforeAnyRamWrite) {
    // 1796 is one dword more than the RAM holds, 6 is not a multiple of 4, and 0 is empty. The
    // buffer is built at the largest length, so even that case has real data behind it.
    for (const uint32_t length : {1796u, 6u, 0u}) {
        ASSERT_NO_FATAL_FAILURE(Open("hicr=1"));
        std::vector<uint32_t> buffer = Command(0x2F, 1796);
        StartLog();
        EXPECT_EQ(mell_host_interface_command(&Hw(), buffer.data(), length), MELL_ERR_HOST_INTERFACE_COMMAND) << length;
        EXPECT_TRUE(Logged("mell_host_interface_command: Buffer length failure.")) << length;
        EXPECT_EQ(Model().Peek(0x8800), 0u) << length;
        EXPECT_EQ(Model().Mng->Commands, 0u) << length;
        CloseTamb();
    }
}

TEST_F(TambMngTest, HostCommand_FirmwareFailuresGiveMinus11AndKeepTheBuffer) {
    struct Case {
        const char* Keys;
        const char* Message;
        uint64_t MinimumMs;
    };
    // The first two cases log the same line and differ in time: a stuck command is waited for the
    // full 500 ms, while one that ends without valid status is given up as soon as it ends. With
    // the host interface disabled nothing is sent, so there is no wait.
    for (const Case c : {Case{"hicr=1 host_if_fault=stuck", "Command has failed with no status valid.", 500},
                         Case{"hicr=1 host_if_fault=invalid", "Command has failed with no status valid.", 2},
                         Case{"hicr=0", "MELL_HOST_EN bit disabled.", 0}}) {
        ASSERT_NO_FATAL_FAILURE(Open(c.Keys));
        std::vector<uint32_t> buffer = Command(0x2F, 16);
        const uint64_t start = Now();
        StartLog();
        EXPECT_EQ(mell_host_interface_command(&Hw(), buffer.data(), 16), MELL_ERR_HOST_INTERFACE_COMMAND) << c.Keys;
        EXPECT_TRUE(Logged(c.Message)) << c.Keys;
        // The request must still be intact after a failure, without half a reply copied over it.
        EXPECT_EQ(buffer[0], 0xD100002Fu) << c.Keys;
        EXPECT_GE(Now() - start, c.MinimumMs * kMs) << c.Keys;
        CloseTamb();
    }
}

// Nothing can be sent without manageability: the caller is told so, not handed a success.
TEST_F(TambMngTest, HostCommand_WithoutManageabilityIsNotSupported) {
    struct Case {
        uint8_t Arc, Firmware;
        const char* Message;
    };
    for (const Case c : {Case{0, 1, "Hardware doesn't support host interface command."},
                         Case{1, 0, "Firmware is not present."}}) {
        ASSERT_NO_FATAL_FAILURE(Open("hicr=1"));
        // Open has set both fields, so each case takes one away again and the message shows which
        // one was missed.
        Hw().mac.arc_subsystem_valid = c.Arc;
        Hw().mac.mng_firmware_present = c.Firmware;
        std::vector<uint32_t> buffer = Command(0x2F, 16);
        StartLog();
        EXPECT_EQ(mell_host_interface_command(&Hw(), buffer.data(), 16), MELL_ERR_NOT_SUPPORTED) << c.Message;
        EXPECT_TRUE(Logged(c.Message)) << c.Message;
        EXPECT_EQ(Model().Peek(0x8800), 0u);
        CloseTamb();
    }
}

TEST_F(TambMngTest, DhcpInfo_FiveBytesPaddedAndHeaderAndDataSumToZero) {
    ASSERT_NO_FATAL_FAILURE(Open("hicr=1"));
    // A marker right behind the two data dwords, to catch a write that runs too far.
    Model().Poke(0x8810, 0xAABBCCDD);
    const uint8_t data[5] = {0x11, 0x22, 0x33, 0x44, 0x55};
    // The header takes 8 bytes, so the data starts at 0x8808. Five bytes fill one dword and one
    // byte of the next, whose other three become zero, while the header's length field still says
    // 5.
    ASSERT_EQ(mell_mng_write_dhcp_info(&Hw(), data, 5), MELL_SUCCESS);
    EXPECT_EQ(Model().Peek(0x8808), 0x44332211u);
    EXPECT_EQ(Model().Peek(0x880C), 0x00000055u);
    EXPECT_EQ(Model().Peek(0x8810), 0xAABBCCDDu);  // no third dword
    EXPECT_EQ(Model().Peek(0x8800) & 0xFF, 0x40u);
    EXPECT_EQ(Model().Peek(0x8804) >> 16, 5u);
    uint8_t sum = 0;
    // 16 bytes are the header and the padded data together; the checksum in the header covers
    // both.
    for (uint32_t i = 0; i < 16; ++i) sum = static_cast<uint8_t>(sum + RamByte(i));
    EXPECT_EQ(sum, 0);
    EXPECT_NE(Model().Peek(0x8F00) & 0x2, 0u);  // handed to the firmware

    // The firmware takes it.
    KopDelayMilliseconds(3);
    EXPECT_EQ(mell_read_reg(&Hw(), MELL_HICR) & 0x2, 0u);
    EXPECT_EQ(Model().Mng->DhcpAccepted, 1u);
    // Exactly the five bytes come out: the padding is not part of the information.
    EXPECT_EQ(Model().Mng->DhcpInfo, std::vector<uint8_t>(data, data + 5));
}

TEST_F(TambMngTest, DhcpInfo_RefusedWhileTheInterfaceIsUnavailable) {
    struct Case {
        const char* Keys;
        uint8_t Arc;
        const char* Message;
    };
    for (const Case c : {Case{"hicr=1", 0, "ARC subsystem not valid."}, Case{"hicr=0", 1, "MELL_HOST_EN bit disabled."},
                         Case{"hicr=1 host_if_fault=stuck", 1, "Previous command timeout failed ."}}) {
        ASSERT_NO_FATAL_FAILURE(Open(c.Keys));
        Hw().mac.arc_subsystem_valid = c.Arc;
        // The refusal needs an earlier command that is still pending, so one is started here by
        // hand; the fault keeps its pending bit set for good.
        if (Model().Mng->HostIfFault.Set()) {  // a command the firmware never finishes
            mell_write_reg(&Hw(), MELL_HICR, MELL_HICR_C);
            KopDelayMilliseconds(3);
        }
        const uint8_t data[4] = {1, 2, 3, 4};
        StartLog();
        EXPECT_EQ(mell_mng_write_dhcp_info(&Hw(), data, 4), MELL_ERR_HOST_INTERFACE_COMMAND) << c.Keys;
        EXPECT_TRUE(Logged(c.Message)) << c.Keys;
        EXPECT_EQ(Model().Peek(0x8808), 0u) << c.Keys;
        CloseTamb();
    }
}

TEST_F(TambMngTest, HostIfWrite_UnalignedOffsetKeepsTheBytesBeforeItAndBoundsTheRam) {
    ASSERT_NO_FATAL_FAILURE(Open());
    Model().Poke(0x8808, 0x44332211);
    Model().Poke(0x880C, 0xFFFFFFFF);
    const uint8_t data[3] = {0xA1, 0xB2, 0xC3};
    uint8_t sum = 0x10;
    // Offset 10 is byte 2 of the dword at 8. Bytes 0x11 and 0x22 before it are kept and 0xA1 and
    // 0xB2 follow; 0xC3 opens the next dword, whose remaining bytes become zero and do not keep
    // their old 0xFF.
    ASSERT_EQ(mell_mng_host_if_write(&Hw(), data, 3, 10, &sum), MELL_SUCCESS);
    EXPECT_EQ(Model().Peek(0x8808), 0xB2A12211u);
    EXPECT_EQ(Model().Peek(0x880C), 0x000000C3u);
    // The sum goes on from the caller's value, so header and data can be added in separate calls:
    // 0x226 is cut to 0x26.
    EXPECT_EQ(sum, static_cast<uint8_t>(0x10 + 0xA1 + 0xB2 + 0xC3));

    struct Bound {
        uint16_t Length, Offset;
        mell_result Want;
    };
    std::vector<uint8_t> big(1784, 0x5A);
    // Offset and length together may reach 1784: 8 + 1777 is one too many, 8 + 1776 just fits. An
    // empty write is refused too.
    for (const Bound b : {Bound{0, 8, MELL_ERR_PARAM}, Bound{1777, 8, MELL_ERR_PARAM}, Bound{1776, 8, MELL_SUCCESS}}) {
        EXPECT_EQ(mell_mng_host_if_write(&Hw(), big.data(), b.Length, b.Offset, &sum), b.Want) << b.Length;
    }
    EXPECT_EQ(Model().Peek(0x8EF4), 0x5A5A5A5Au);  // byte 1783, the last one written
    EXPECT_EQ(Model().Peek(0x8EF8), 0u);
}

// Filtering is given up only for a good reason. A damaged or absent cookie leaves it on, as does
// one that asks for parsing; a valid cookie without that request, a mode other than 3 or a
// disabled host interface turns it off. The answer and the field in hw must agree.
TEST_F(TambMngTest, TxFiltering_ByCookieAndManageabilityMode) {
    struct Case {
        const char* Keys;
        bool Filtering;
    };
    // FWSM 0x6: manageability mode 3.
    for (const Case c : {Case{"fwsm=0x6 hicr=1 mng_cookie=damaged", true},
                         Case{"fwsm=0x6 hicr=1 mng_cookie=none", true},
                         Case{"fwsm=0x6 hicr=1 mng_cookie=parse", true},
                         Case{"fwsm=0x6 hicr=1 mng_cookie=noparse mng_vlan=5", false},
                         Case{"fwsm=0x4 hicr=1 mng_cookie=parse", false},
                         Case{"fwsm=0x6 hicr=0 mng_cookie=parse", false}}) {
        ASSERT_NO_FATAL_FAILURE(Open(c.Keys));
        // The manageability mode is asked for through this slot, so the real check is put there in
        // place of what the generic set-up left.
        Hw().mac.ops.check_mng_mode = mell_check_mng_mode_generic;
        EXPECT_EQ(mell_enable_tx_pkt_filtering(&Hw()), c.Filtering) << c.Keys;
        EXPECT_EQ(Hw().mac.tx_packet_filtering, c.Filtering ? 1 : 0) << c.Keys;
        if (!c.Filtering && std::string(c.Keys).find("mng_vlan=5") != std::string::npos) {
            // The cookie is copied into hw even when the answer is no, so its VLAN can still be
            // read.
            EXPECT_EQ(Hw().mng_cookie.signature, MELL_MNG_COOKIE_SIGNATURE);
            EXPECT_EQ(Hw().mng_cookie.vlan_id, 5);
        }
        CloseTamb();
    }
}

TEST_F(TambMngTest, Flex_WriteAndReadThroughTheWindowWaitingOutTheBusyBit) {
    ASSERT_NO_FATAL_FAILURE(Open("manc=1 flex_busy=busy:6"));
    const uint8_t data[5] = {0x10, 0x20, 0x30, 0x40, 0x50};
    const uint64_t start = Now();
    // Offset 0x13 is byte 3 of the dword at 0x10, so the first byte lands at the top of 0x8810 and
    // the other four fill 0x8814. This covers an unaligned start that crosses into a second dword.
    ASSERT_EQ(mell_flex_write(&Hw(), 0x13, data, 5), MELL_SUCCESS);
    EXPECT_GE(Now() - start, 25 * kMs);  // five busy reads after the window check, 5 ms apart
    EXPECT_EQ(Model().Peek(0x8810) >> 24, 0x10u);
    EXPECT_EQ(Model().Peek(0x8814), 0x50403020u);
    uint8_t back[5] = {};
    ASSERT_EQ(mell_flex_read(&Hw(), 0x13, back, 5), MELL_SUCCESS);
    EXPECT_EQ(std::vector<uint8_t>(back, back + 5), std::vector<uint8_t>(data, data + 5));
}

TEST_F(TambMngTest, Flex_RefusalsAndABusyWindow) {
    struct Case {
        const char* Keys;
        uint8_t Firmware, Arc;
        uint32_t Offset, Length;
        mell_result Read, Write;
    };
    // Read and write differ in their first checks: without firmware the write reports a MAC error,
    // and without a valid ARC subsystem only the read refuses. 2047 + 2 runs past 2048; 0xFFFFFFFF
    // + 2 wraps to 1 in 32 bits and must be refused all the same.
    for (const Case c : {Case{"manc=1", 0, 1, 0, 4, MELL_ERR_HOST_INTERFACE_COMMAND, MELL_ERR_MAC_INIT},
                         Case{"manc=1", 1, 0, 0, 4, MELL_ERR_HOST_INTERFACE_COMMAND, MELL_SUCCESS},
                         Case{"manc=1", 1, 1, 2047, 2, MELL_ERR_PARAM, MELL_ERR_PARAM},
                         Case{"manc=1", 1, 1, 0xFFFFFFFF, 2, MELL_ERR_PARAM, MELL_ERR_PARAM},
                         Case{"manc=1", 1, 1, 0, 0, MELL_ERR_PARAM, MELL_ERR_PARAM},
                         Case{"manc=0", 1, 1, 0, 4, MELL_ERR_HOST_INTERFACE_COMMAND, MELL_ERR_HOST_INTERFACE_COMMAND},
                         Case{"manc=1 flex_busy=busy", 1, 1, 0, 4, MELL_ERR_HOST_INTERFACE_COMMAND,
                              MELL_ERR_HOST_INTERFACE_COMMAND}}) {
        ASSERT_NO_FATAL_FAILURE(Open(c.Keys));
        Hw().mac.mng_firmware_present = c.Firmware;
        Hw().mac.arc_subsystem_valid = c.Arc;
        uint8_t bytes[4] = {0xDE, 0xAD, 0xBE, 0xEF};
        StartLog();
        EXPECT_EQ(mell_flex_read(&Hw(), c.Offset, bytes, c.Length), c.Read) << c.Keys << " " << c.Offset;
        if (c.Firmware && !c.Arc) {
            EXPECT_TRUE(Logged("Flex Manageability registers and ARC subsystem not enabled."));
        }
        EXPECT_EQ(mell_flex_write(&Hw(), c.Offset, bytes, c.Length), c.Write) << c.Keys << " " << c.Offset;
        // Only a write that succeeds may change the window; the four bytes then read back lowest
        // first as 0xEFBEADDE.
        EXPECT_EQ(Model().Peek(0x8800), c.Write == MELL_SUCCESS ? 0xEFBEADDEu : 0u) << c.Keys;
        CloseTamb();
    }
}

TEST_F(TambMngTest, LoadFirmware_Refusals) {
    struct Case {
        uint32_t MacType;
        const char* Keys;
        uint32_t Length;
        mell_result Want;
        const char* Message;
    };
    const char* const unsupported = "Hardware doesn't support loading FW by the driver";
    // The cases follow the order of the checks: MAC type, HICR bit 0, HICR bit 0x200, then length.
    // Value 0x201 sets both bits. 0x10004 is one dword over 64 KiB, and 6 is not a multiple of 4.
    for (const Case c : {Case{35, "hicr=0x201", 4, MELL_ERR_CONFIG, unsupported},
                         Case{36, "hicr=0", 4, MELL_ERR_CONFIG, "MELL_HOST_EN bit disabled."},
                         Case{36, "hicr=1", 4, MELL_ERR_CONFIG, "MELL_HICR_MEMORY_BASE_EN bit disabled."},
                         Case{37, "hicr=0x201", 0x10004, MELL_ERR_INVALID_ARGUMENT, "Buffer length failure."},
                         Case{37, "hicr=0x201", 6, MELL_ERR_INVALID_ARGUMENT, "Buffer length failure."},
                         // The port is no Yelk or Frusk part: no loader, its reset-done bit never comes.
                         Case{38, "hicr=0x201", 4, MELL_ERR_HOST_INTERFACE_COMMAND, "FW reset failed."}}) {
        ASSERT_NO_FATAL_FAILURE(Open(c.Keys));
        Hw().mac.type = c.MacType;
        // As long as the longest length asked for, so the refused one does not point past the
        // image.
        std::vector<uint32_t> image(0x10004 / 4, 0x12345678);
        StartLog();
        EXPECT_EQ(mell_load_firmware(&Hw(), image.data(), c.Length), c.Want) << c.Message;
        EXPECT_TRUE(Logged(c.Message)) << c.Message;
        // Only the last case gets as far as the reset and leaves its two bits set in HICR; the
        // earlier refusals must not have touched them.
        const uint32_t reset_bits = c.Want == MELL_ERR_HOST_INTERFACE_COMMAND ? 0xC0u : 0u;
        EXPECT_EQ(Model().Peek(0x8F00) & 0xC0, reset_bits) << c.Message;
        EXPECT_EQ(Model().Peek(0x8800), 0u) << c.Message;
        CloseTamb();
    }
}

TEST_F(TambMngTest, PassThru_ByItsBranches) {
    struct Case {
        const char* Keys;
        uint8_t Firmware, HasFwsm;
        uint32_t MacType;
        uint32_t Factps;
        bool Want;
    };
    // FWSM 0x4: mode 2; 0x6: mode 3. MANC 0x20000: management receive enabled.
    for (const Case c : {Case{"manc=0x20001 fwsm=0x4", 0, 1, 4, 0, false}, Case{"manc=0x1 fwsm=0x4", 1, 1, 4, 0, false},
                         Case{"manc=0x20000 fwsm=0x4", 1, 1, 4, 0, true},
                         Case{"manc=0x20000 fwsm=0x4", 1, 1, 4, 0x20000000, false},
                         Case{"manc=0x20000 fwsm=0x6", 1, 1, 4, 0, false}, Case{"manc=0x20001", 1, 0, 4, 0, true},
                         Case{"manc=0x20003", 1, 0, 4, 0, false}, Case{"manc=0x20000", 1, 0, 4, 0, false},
                         // Types 16 and 17 decide by NVM word 0x0F: a failed read says no.
                         Case{"manc=0x20001", 1, 0, 16, 0, false}}) {
        ASSERT_NO_FATAL_FAILURE(Open(c.Keys));
        Hw().mac.mng_firmware_present = c.Firmware;
        // Open still puts a default FWSM value in the register, so this field alone keeps the
        // later cases off the FWSM branch.
        Hw().mac.has_fwsm = c.HasFwsm;
        Hw().mac.type = c.MacType;
        Model().Poke(0x5B30, c.Factps);
        EXPECT_EQ(mell_enable_mng_pass_thru(&Hw()), c.Want) << c.Keys << " type " << c.MacType;
        CloseTamb();
    }
}

// Types 16 and 17 without FWSM read NVM word 0x0F through the nvm read slot: mode bits 0x4000.
TEST_F(TambMngTest, PassThru_Types16And17ByNvmWord) {
    struct Case {
        uint32_t MacType;
        uint16_t Word;
        uint32_t Factps;
        bool Want;
    };
    // Bits 0x6000 of the word must equal 0x4000: 0x4ABC passes because its other bits do not
    // count, 0x6000 and 0x2000 fail.
    for (const Case c : {Case{16, 0x4000, 0, true}, Case{17, 0x4ABC, 0, true}, Case{16, 0x6000, 0, false},
                         Case{17, 0x2000, 0, false}, Case{16, 0x4000, 0x20000000, false}}) {
        // MANC 0x20002 has bit 0 clear and bit 1 set, which the MANC rule for other types would
        // refuse, so a yes here can only come from the NVM word.
        ASSERT_NO_FATAL_FAILURE(Open("mac_type=" + std::to_string(c.MacType) + " manc=0x20002"));
        Hw().mac.has_fwsm = 0;
        // Word 0x0F is index 15, within the 64 words declared here; size and read slot must both
        // be set before the check.
        Hw().nvm.word_size = 64;
        Hw().nvm.ops.read = mell_read_nvm_eerd;
        Model().Adapter().NvmWords[0x0F] = c.Word;
        Model().Poke(0x5B30, c.Factps);
        EXPECT_EQ(mell_enable_mng_pass_thru(&Hw()), c.Want) << c.MacType << " word " << std::hex << c.Word;
        CloseTamb();
    }
}

}  // namespace tambmng_test
