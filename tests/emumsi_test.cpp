// Message-signalled interrupts from the device side: a message only while the capability is enabled
// and the vector is unmasked, written to the programmed address with the programmed data.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>

#include "devices/emumsi.h"
#include "emuhost.h"
#include "emupci.h"
#include "support/testhost.h"

namespace emumsi_test {

using namespace emu;

constexpr uint64_t kTarget = 0x40000000;
// Put at the target before each case, so an unchanged value means no message arrived. It must
// differ from all message data used below.
constexpr uint32_t kMarker = 0xA5A5A5A5;

class EmuMsiTest : public ::testing::Test {
protected:
    // RAM at the target address turns a message into a memory write the tests can read back. The
    // capability offsets are looked up from the function, and 0 counts as not found.
    void SetUp() override {
        Host = std::make_unique<TestHost>(
            "machine\nfunction 0:3:0.0 vendor=0x7A4E device=0x1 bar0=mem64:0xF0000000:0x10000 caps=pm,msi,msix,pcie\n");
        Host->host().AddRam(kTarget, 0x1000);
        Bus = &Host->host().Component<EmuPciBus>();
        Function = Bus->Find(0, 3, 0, 0);
        ASSERT_NE(Function, nullptr);
        Msi = EmuCapabilityOffset(*Function, kEmuCapMsi);
        MsiX = EmuCapabilityOffset(*Function, kEmuCapMsiX);
        ASSERT_NE(Msi, 0u);
        ASSERT_NE(MsiX, 0u);
        Host->host().PhysWrite(kTarget, &kMarker, 4);
    }
    void Config(uint32_t offset, int width, uint32_t value) { Bus->WriteConfig(Function->Location, offset, width, value); }
    uint32_t Target() {
        uint32_t value = 0;
        Host->host().PhysRead(kTarget, &value, 4);
        return value;
    }
    // Programs the MSI address and data.
    void ProgramMsi(bool enable, bool masked) {
        // These offsets follow the 64-bit MSI layout with per-vector masking: address low and
        // high, data, then the mask, whose bit 0 covers vector 0.
        Config(Msi + 4, 4, static_cast<uint32_t>(kTarget));
        Config(Msi + 8, 4, 0);
        Config(Msi + 12, 2, 0xBEEF);
        Config(Msi + 16, 4, masked ? 1 : 0);
        // Enable is written last, after the address, data and mask are in place.
        Config(Msi + 2, 2, enable ? 1 : 0);
    }

    std::unique_ptr<TestHost> Host;
    EmuPciBus* Bus = nullptr;
    EmuPciFunction* Function = nullptr;
    uint32_t Msi = 0, MsiX = 0;
};

TEST_F(EmuMsiTest, MsiMessageOnlyWhileEnabledAndUnmasked) {
    // The second and third cases each change one condition of the first, so either one alone must
    // stop the message.
    const struct {
        bool Enable, Masked, Sent;
    } cases[] = {{true, false, true}, {false, false, false}, {true, true, false}};
    for (const auto& c : cases) {
        Host->host().PhysWrite(kTarget, &kMarker, 4);
        ProgramMsi(c.Enable, c.Masked);
        EXPECT_EQ(EmuSendMsi(Host->host(), *Function, 0x0001), c.Sent) << c.Enable << c.Masked;
        // Passing 0x0001 clears bit 0 of the programmed data: 0xBEEF arrives as 0xBEEE.
        EXPECT_EQ(Target(), c.Sent ? 0xBEEEu : kMarker) << c.Enable << c.Masked;
    }
}

TEST_F(EmuMsiTest, MsiXMessageFollowsTheTableEntry) {
    std::map<uint64_t, uint32_t> table;  // BAR 0 dwords
    // The low three bits of this dword hold the BAR number, not part of the offset, so they are
    // masked off.
    const uint32_t table_at = Function->Read(MsiX + 4, 4) & ~7u;
    // Writes one 16-byte table entry: address low, address high, data, control. Vector 2 starts 32
    // bytes into the table, and bit 0 of its control masks it.
    auto entry = [&](uint32_t vector, uint32_t data, uint32_t control) {
        table[table_at + 16ULL * vector] = static_cast<uint32_t>(kTarget);
        table[table_at + 16ULL * vector + 4] = 0;
        table[table_at + 16ULL * vector + 8] = data;
        table[table_at + 16ULL * vector + 12] = control;
    };
    // Stands in for the device's register reads when the table is looked up. It serves BAR 0 only,
    // and dwords never set read as 0.
    auto read = [&](uint32_t bar, uint64_t offset, uint32_t* value) {
        if (bar != 0) return false;
        *value = table.count(offset) != 0 ? table[offset] : 0;
        return true;
    };
    entry(1, 0x1111, 0);
    entry(2, 0x2222, 1);  // masked entry
    // Message Control is the upper half of the dword, and its low 11 bits hold the table size
    // minus one. Adding 1 gives the count, which is also the first vector number past the end.
    const uint32_t vectors = ((Function->Read(MsiX, 4) >> 16) & 0x7FF) + 1;
    const struct {
        // Bit 15 enables MSI-X and bit 14 masks the whole function, so 0xC000 is enabled but
        // masked.
        uint16_t Control;
        uint32_t Vector;
        uint32_t Expected;
    } cases[] = {
        {0x8000, 1, 0x1111},        // enabled, entry unmasked
        {0x0000, 1, kMarker},       // disabled
        {0xC000, 1, kMarker},       // function masked
        {0x8000, 2, kMarker},       // entry masked
        {0x8000, vectors, kMarker}  // past the table
    };
    for (const auto& c : cases) {
        Host->host().PhysWrite(kTarget, &kMarker, 4);
        // The table size bits are read back and written unchanged; only the enable and mask bits
        // come from the case.
        Config(MsiX + 2, 2, c.Control | (Function->Read(MsiX + 2, 2) & 0x7FF));
        // An expected marker stands for "not sent", so one field checks both the return value and
        // the memory.
        EXPECT_EQ(EmuSendMsiX(Host->host(), *Function, c.Vector, read), c.Expected != kMarker) << c.Control << c.Vector;
        EXPECT_EQ(Target(), c.Expected) << c.Control << c.Vector;
    }
}

}  // namespace emumsi_test
