// The 10G module's sideband register slots and flash offset: the slots against the emulated sideband
// bus (on an opened Sarvo function given the embedded variants' sideband routines, as their
// initialisers install them), their argument checks and failures; the flash offset of base-driver mode.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "../adapters/module3/dravo_i.h"
#include "../adapters/module3/dravo_i_sideband.h"
#include "../adapters/module3/dravo_phy.h"
#include "devices/dravo/dravomodel.h"
#include "devices/dravo/dravophy.h"
#include "kop.h"
#include "support/dravomodule.h"

namespace dravo_sideband_test {

namespace {

// Drives the module's sideband read and write against the emulated sideband bus. A test opens the
// function first, since the routines are installed in the opened record and the bus hangs off its
// model.
class DravoSidebandTest : public DravoModuleTest {
protected:
    // The keys choose how the emulated bus behaves, for example sb_fault=error. With routines
    // false the two sideband pointers stay as the open left them, which gives the failure test its
    // third case.
    void Open(const std::string& keys = "", bool routines = true) {
        ASSERT_EQ(OpenModule({.Device = kDravoSarvoDevice, .Keys = keys, .DebugMask = KOP_DEBUG_PHY_READS}),
                  KOP_SUCCESS);
        if (!routines) return;
        State()->hw.mac.ops.read_vbus_sb_reg = dravo_read_vbus_sb_reg_sarvo;
        State()->hw.mac.ops.write_vbus_sb_reg = dravo_write_vbus_sb_reg_sarvo;
    }
    emu::EmuDravoSideband& Sideband() { return emu::DravoSideband(Model()); }
    // The key holds the target in the upper 32 bits and the register in the lower, so target 2,
    // register 0x4C is 0x20000004C. The reference returned lets a test preset a register as well
    // as check it.
    uint32_t& Register(uint32_t target, uint32_t reg) { return Sideband().Registers[uint64_t{target} << 32 | reg]; }
};

}  // namespace

TEST_F(DravoSidebandTest, WriteAndRead_ReachTheTargetsRegister) {
    Open();
    EXPECT_EQ(_KopDravoWriteSBVbusRegister32(Handle, 0x420C, 0, 0x20000400), KOP_SUCCESS);
    EXPECT_EQ(Register(0, 0x420C), 0x20000400u);
    Register(2, 0x4C) = 0x1234;
    uint32_t value = 0;
    EXPECT_EQ(_KopDravoReadSBVbusRegister32(Handle, 0x4C, 2, &value), KOP_SUCCESS);
    EXPECT_EQ(value, 0x1234u);
    // Target 7 and address 0xFFFF are the last accepted values; the next test starts at 8 and
    // 0x10000.
    Register(7, 0xFFFF) = 0x77;
    EXPECT_EQ(_KopDravoReadSBVbusRegister32(Handle, 0xFFFF, 7, &value), KOP_SUCCESS);  // the largest ones
    EXPECT_EQ(value, 0x77u);
    // One write and two reads make three, so neither call repeats its bus access.
    EXPECT_EQ(Sideband().Transactions, 3u);
}

TEST_F(DravoSidebandTest, ArgumentsOutOfRange_GiveOneWithoutATransaction) {
    Open();
    // A preset the register would not hold by chance, so that a refused read that still stored
    // something shows in the check after the loop.
    uint32_t value = 0xA5A5;
    const struct {
        const char* Name;
        uint32_t Address, Target;
        uint32_t* Value;
    } cases[] = {
        {"target 8", 0x420C, 8, &value},
        {"address above 0xFFFF", 0x10000, 0, &value},
        {"no output", 0x420C, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(_KopDravoReadSBVbusRegister32(Handle, c.Address, c.Target, c.Value), KOP_INVALID_PARAMETER);
        // The null case has no write counterpart: its address and target are in range, so a write
        // would go through and spoil the count of zero transactions.
        if (c.Value != nullptr) {
            EXPECT_EQ(_KopDravoWriteSBVbusRegister32(Handle, c.Address, c.Target, 1), KOP_INVALID_PARAMETER);
        }
    }
    EXPECT_EQ(value, 0xA5A5u);
    EXPECT_EQ(Sideband().Transactions, 0u);
    // The remaining arguments are valid here, so the status can come from the handle check alone.
    EXPECT_EQ(_KopDravoReadSBVbusRegister32(nullptr, 0, 0, &value), KOP_ADAPTER_HANDLE_INVALID);
    EXPECT_EQ(_KopDravoWriteSBVbusRegister32(nullptr, 0, 0, 0), KOP_ADAPTER_HANDLE_INVALID);
}

// A transaction that reports an error, one that never ends, and a record without the sideband routines.
TEST_F(DravoSidebandTest, Failure_GivesVbusAccessFailedAndIsLogged) {
    const struct {
        const char* Keys;
        bool Routines;
    } cases[] = {{"sb_fault=error", true}, {"sb_fault=stuck", true}, {"", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        // The fault is chosen by the keys at open time, so each case needs an open of its own and
        // closes it at the end.
        Open(c.Keys, c.Routines);
        uint32_t value = 0x5A5A;
        EXPECT_EQ(_KopDravoReadSBVbusRegister32(Handle, 0x420C, 0, &value), KOP_VBUS_ACCESS_FAILED);
        // A failed transaction leaves the caller's variable as it was, so callers must look at the
        // status and not at the value.
        EXPECT_EQ(value, 0x5A5Au);
        EXPECT_EQ(_KopDravoWriteSBVbusRegister32(Handle, 0x420C, 0, 1), KOP_VBUS_ACCESS_FAILED);
        // Fetched after both calls, so one copy of the log holds the read's message and the
        // write's.
        const std::string log = DebugLog();
        EXPECT_NE(log.find("Error reading from SB VBUS"), std::string::npos) << log;
        EXPECT_NE(log.find("Error writing to SB VBUS"), std::string::npos) << log;
        CloseModule();
    }
}

TEST_F(DravoSidebandTest, FlashOffset_InBaseDriverMode) {
    // The key and the flag together select base-driver mode; the offset is available there, while
    // the test below opens without them and gets KOP_NOT_IMPLEMENTED.
    ASSERT_EQ(OpenModule({.Device = kDravoSarvoDevice, .Keys = "driver=dravo", .InitFlags = KOP_INIT_FORCE_BASE_DRIVER}),
              KOP_SUCCESS);
    uint32_t offset = 0;
    EXPECT_EQ(KopGetFlashOffset(Handle, &offset), KOP_SUCCESS);
    EXPECT_EQ(offset, 0x20000u);
    // Called directly rather than through KopGetFlashOffset, so the statuses are those of the
    // module's own argument checks.
    EXPECT_EQ(_KopDravoGetFlashOffset(Handle, nullptr), KOP_INVALID_PARAMETER);
    EXPECT_EQ(_KopDravoGetFlashOffset(nullptr, &offset), KOP_ADAPTER_HANDLE_INVALID);
}

TEST_F(DravoSidebandTest, FlashOffset_NoneThroughTheRegisterWindow) {
    Open();
    uint32_t offset = 0;
    EXPECT_EQ(KopGetFlashOffset(Handle, &offset), KOP_NOT_IMPLEMENTED);
}

}  // namespace dravo_sideband_test
