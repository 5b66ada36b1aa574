// PF mail of an opened 10G function against the model's emulated VF driver: a receive waits on the
// VF's own cause bit and times out after about 5 s without touching the buffer, a send past the
// mailbox or one the VF's lock blocks fails as a time-out; and the number of VFs the device reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "../adapters/module3/dravo_i_pfmail.h"
#include "devices/dravo/dravombx.h"
#include "emupci.h"
#include "kop.h"
#include "kopdispatch.h"
#include "kopstatus.h"
#include "support/dravomodule.h"

namespace dravo_pfmail_test {

constexpr uint16_t kOlvan = 0x3014;
constexpr uint16_t kVf = 17;
constexpr uint64_t kMs = 1'000'000;
constexpr uint32_t kPfControl = 0x04B00 + 4 * kVf, kVfBuffer = 0x13000 + 64 * kVf;
constexpr uint32_t kTotalVfsByte = 0x16C;  // extended configuration dword 0x5B

class DravoPfMailTest : public DravoModuleTest {
protected:
    void Open(uint16_t device = kDravoTovikDevice) {
        ASSERT_EQ(OpenModule({.Device = device, .InitFlags = KOP_INIT_TXRX | KOP_INIT_EEPROM}), KOP_SUCCESS);
    }
    emu::EmuDravoVfDriver Vf(uint32_t vf = kVf) { return emu::EmuDravoVfDriver(Model(), vf); }
    emu::EmuPciFunction& Function() { return *Host->host().Component<emu::EmuPciBus>().Find(0, 3, 0, 0); }
    static KOP_MAILBOX_MESSAGE Message(uint16_t vf, uint16_t size, uint32_t first = 0) {
        KOP_MAILBOX_MESSAGE m{};
        m.VfIndex = vf;
        m.Size = size;
        for (uint32_t w = 0; w < KOP_MAILBOX_MESSAGE_WORDS; ++w) m.Words[w] = first + w;
        return m;
    }
};

// VF 17's message shows in bit 1 of 0x00714: VF 1's (bit 1 of 0x00710) and VF 16's (bit 0 of
// 0x00714) do not end the wait, and stay pending.
TEST_F(DravoPfMailTest, Receive_FromVf17_WaitsOnBit1Of0x00714) {
    Open();
    Vf(1).Post(std::vector<uint32_t>{0x111});
    Vf(16).Post(std::vector<uint32_t>{0x161});
    const std::vector<uint32_t> posted = {0xA1, 0xA2, 0xA3};
    const uint64_t start = Now();
    Host->host().ScheduleAt(start + 1000 * kMs, [&] { Vf().Post(posted); });

    KOP_MAILBOX_MESSAGE m = Message(kVf, 3, 0xDEAD0000);
    EXPECT_EQ(KopRcvPhysicalFunctionMail(Handle, &m), KOP_SUCCESS);
    EXPECT_GE(Now() - start, 1000 * kMs);
    EXPECT_LT(Now() - start, 1100 * kMs);
    EXPECT_TRUE(std::equal(posted.begin(), posted.end(), m.Words));
    EXPECT_EQ(m.Words[3], 0xDEAD0003u);
    EXPECT_EQ(Vf().Mailbox().PfAcknowledges, 1u);
    EXPECT_EQ(Model().Peek(0x00710), 0x2u);
    EXPECT_EQ(Model().Peek(0x00714) & 0x1u, 0x1u);
}

TEST_F(DravoPfMailTest, Receive_NothingPending_TimesOutAfterAbout5sWithoutReadingTheBuffer) {
    Open();
    for (uint32_t w = 0; w < 16; ++w) Model().Poke(kVfBuffer + 4 * w, 0x5000 + w);
    KOP_MAILBOX_MESSAGE m = Message(kVf, 16, 0xDEAD0000);
    const uint64_t start = Now();
    EXPECT_EQ(KopRcvPhysicalFunctionMail(Handle, &m), KOP_TIMEOUT_ERROR);
    const uint64_t elapsed = Now() - start;
    EXPECT_GE(elapsed, 4950 * kMs);
    EXPECT_LT(elapsed, 5500 * kMs);
    EXPECT_EQ(m.Words[0], 0xDEAD0000u);
    EXPECT_EQ(m.Words[15], 0xDEAD000Fu);
    EXPECT_EQ(Model().Peek(kPfControl), 0u);  // the buffer was never taken
    EXPECT_EQ(Vf().Mailbox().PfAcknowledges, 0u);
}

// A VF past the 64 mailboxes is refused at once: its cause register would be some other register.
TEST_F(DravoPfMailTest, Receive_VfPastTheMailboxes_FailsAtOnce) {
    Open();
    KOP_MAILBOX_MESSAGE m = Message(64, 1);
    const uint64_t start = Now();
    EXPECT_EQ(KopRcvPhysicalFunctionMail(Handle, &m), KOP_TIMEOUT_ERROR);
    EXPECT_LT(Now() - start, 1 * kMs);
}

TEST_F(DravoPfMailTest, Send_DeliversUpToTheMailboxAndFailsPastItOrWithoutTheBuffer) {
    const struct {
        const char* Name;
        uint16_t Vf, Size;
        bool VfHoldsBuffer;
        uint32_t Status;
    } cases[] = {
        {"16 words", kVf, 16, false, KOP_SUCCESS},
        {"17 words", kVf, 17, false, KOP_TIMEOUT_ERROR},
        {"VF holds the buffer", kVf, 2, true, KOP_TIMEOUT_ERROR},
        {"VF past the mailboxes", 64, 2, false, KOP_TIMEOUT_ERROR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Open();
        Vf().Mailbox().VfHoldsBuffer = c.VfHoldsBuffer;
        KOP_MAILBOX_MESSAGE m = Message(c.Vf, c.Size, 0xC0);
        EXPECT_EQ(KopSendPhysicalFunctionMail(Handle, &m), c.Status);
        const auto& received = Vf().Mailbox().Received;
        if (c.Status == KOP_SUCCESS) {
            ASSERT_EQ(received.size(), 1u);
            EXPECT_TRUE(std::equal(m.Words, m.Words + 16, received[0].begin()));
        } else {
            EXPECT_TRUE(received.empty());
            EXPECT_EQ(Model().Peek(kVfBuffer), 0u);
        }
        CloseModule();
    }
}

// TotalVFs sits in bits 31:16 of extended configuration dword 0x5B (the SR-IOV capability at 0x160);
// without the capability, on olvan (which has no slot either) and when the configuration read fails
// the count is 0.
TEST_F(DravoPfMailTest, SupportedVfs_FromTotalVfsExceptOnOlvan) {
    const struct {
        const char* Name;
        uint16_t Device;
        std::string Keys;
        bool Sriov;
        bool ReadFails;
        uint32_t Vfs;
    } cases[] = {{"Tovik", kDravoTovikDevice, "sriov=63", true, false, 63},
                 {"no capability", kDravoTovikDevice, "", false, false, 0},
                 {"olvan", kOlvan, "sriov=63", true, false, 0},
                 {"read fails", kDravoTovikDevice, "sriov=63", true, true, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_EQ(OpenModule({.Device = c.Device,
                              .Keys = c.Keys,
                              .Sriov = c.Sriov,
                              .InitFlags = KOP_INIT_TXRX | KOP_INIT_EEPROM}),
                  KOP_SUCCESS);
        if (c.ReadFails) {
            Function().ConfigReadFault = emu::EmuFaultAlways();
            Function().ConfigReadFaultFrom = kTotalVfsByte;
        }
        EXPECT_EQ(_KopDravoGetNumOfSupportedVfs(Handle), c.Vfs);
        Function().ConfigReadFault = {};
        CloseModule();
    }
}

}  // namespace dravo_pfmail_test
