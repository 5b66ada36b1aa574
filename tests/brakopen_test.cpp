// The 40G adapter module's probe, open, function table, start, stop, resets, release and LEDs,
// through the public API on the emulated 40G adapter ("model=brak"): kernel-support-driver mode
// with the tools or the PF register set, driverless mode on the base driver's road (the utility's
// flags) and in base-driver mode, a tools queue owned by another program, recovery modes, damaged
// firmware answers and the open's failure roads. LeakSanitizer checks that a release, and a failed
// open, leave nothing allocated.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../adapters/module5/brak_adminq.h"
#include "../adapters/module5/brak_eeprom.h"
#include "../adapters/module5/brak_flash.h"
#include "../adapters/module5/brak_i.h"
#include "../adapters/module5/brak_i_ops.h"
#include "../adapters/module5/brak_nvm.h"
#include "../adapters/module5/brak_osdep.h"
#include "emupci.h"
#include "freebsd/library/freebsdlibrary_i.h"
#include "support/brakadapter.h"
#include "support/pciheader.h"

namespace brakopen_test {

namespace {

// OpenModule without arguments also ends on the tools queue, as these flags do. Adding
// KOP_INIT_FIRMWARE_COMMANDS moves the module to the PF queue, where the open also reads the
// switch configuration.
constexpr uint32_t kNvmFlags = KOP_INIT_EEPROM | KOP_INIT_FLASH;            // tools register set
constexpr uint32_t kPfQueueFlags = kNvmFlags | KOP_INIT_FIRMWARE_COMMANDS;  // the PF register set
// The utility's flags: its first open (the base driver's road) and its retry (base-driver mode).
constexpr uint32_t kUtilityFlags = 0x70001800;
// Differs from kUtilityFlags in two bits only: 0x1000 is off and 0x2000 is on.
constexpr uint32_t kBaseDriverModeFlags = 0x70002800;

// Length register of the tools send queue, which programs share. It reads 0 while nobody holds the
// queue and at least BRAK_AQ_LEN_IN_USE while another program does, so the tests use it to see
// whether the module gave the queue back.
constexpr uint32_t kToolsSendLength = 0x80240;
// Each GPIO pin has one 4-byte register from here on: pin 23 is at 0x88100 + 4 * 23 = 0x8815C.
constexpr uint32_t kGpioBase = 0x88100;


// Register, MSI-X and flash windows the OS layer holds mapped.
int MappingsInUse() {
    // Counts the entries of a table that belongs to the whole process, so a window left over from
    // an earlier open would show up here too.
    int count = 0;
    for (const KOP_MEMORY_MAPPING& entry : Global_OsVariables.Mappings) count += entry.InUse != 0 ? 1 : 0;
    return count;
}

// Builds the key that makes the emulated adapter report this device ID, for example
// "device=0x2045". The text fits the buffer with room to spare.
std::string Device(uint16_t device_id) {
    char text[32];
    std::snprintf(text, sizeof(text), "device=0x%04X", device_id);
    return text;
}

TEST(BrakProbeTest, MacTypeFromPci_FamilyTableDecides) {
    struct Case {
        uint16_t Vendor;
        uint16_t Device;
        KOP_MAC_TYPE Expected;
    };
    // The device ID counts only together with the vendor: 0x2000 is a first PF under the maker's
    // vendor ID and nothing under 0x1234. A device is supported exactly when the table gives it a
    // type other than 0, so both functions are checked against the same column.
    for (const Case& c :
         {Case{KOP_MAKER_VENDOR_ID, 0x2000, KOP_BRAK_MAC_FIRST_PF},
          Case{KOP_MAKER_VENDOR_ID, 0x2003, KOP_BRAK_MAC_FIRST_PF}, Case{KOP_MAKER_VENDOR_ID, 0x2028, KOP_BRAK_MAC_VF},
          Case{KOP_MAKER_VENDOR_ID, 0x2038, KOP_BRAK_MAC_SECOND_PF}, Case{KOP_MAKER_VENDOR_ID, 0x2039, KOP_BRAK_MAC_VF},
          Case{KOP_MAKER_VENDOR_ID, 0x2010, 0},  // a special device, no family type
          Case{KOP_MAKER_VENDOR_ID, 0x1000, 0},  // a 100G port
          Case{0x1234, 0x2000, 0}}) {
        const std::vector<uint8_t> header = PciIdentityHeader(c.Device, c.Vendor);
        EXPECT_EQ(_KopBrakGetMacTypeFromPci(header.data()), c.Expected) << std::hex << c.Device;
        EXPECT_EQ(_KopBrakIsDeviceSupported(header.data()), c.Expected != 0) << std::hex << c.Device;
    }
    // A missing header must be answered with false, not read.
    EXPECT_FALSE(_KopBrakIsDeviceSupported(nullptr));
}

TEST(BrakProbeTest, UtilityPortsAreInNoDeviceGroup) {
    // The mask 0xFFFF asks for all sixteen role bits at once, so a false answer means that the
    // port has none of them.
    for (uint16_t id = 0x2000; id <= 0x2003; ++id) EXPECT_FALSE(_KopBrakDeviceHasRole(id, 0xFFFF)) << id;
}

using BrakOpenTest = BrakModuleTest;

TEST_F(BrakOpenTest, KernelToolsMode_OpensWithTheToolsQueueGivenBack) {
    // The default open runs in kernel mode on the tools queue. The queue is brought up for the
    // open's own commands and counts as running afterwards, but its hardware registers are free
    // again between operations.
    ASSERT_EQ(OpenModule({}), KOP_SUCCESS);
    KopBrakFamilyState* state = State();
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(Handle->MacType, KOP_BRAK_MAC_FIRST_PF);
    EXPECT_EQ(KopGetAdapterFamily(Handle), 5u);
    EXPECT_EQ(state->Hw.tools_mode, 1);
    EXPECT_EQ(state->QueueRunning, 1);
    EXPECT_EQ(state->QueueBroughtUp, 1);
    // The adapter counts as stopped until KopStartAdapter is called; the open alone does not start
    // it.
    EXPECT_EQ(state->Hw.adapter_stopped, 1);
    EXPECT_NE(Handle->RegisterWindow, 0u);
    EXPECT_NE(Handle->MsixTable, 0u);
    EXPECT_EQ(state->Rdma->Hw->back, Handle);
    // Capabilities were listed; the switch configuration is not read on the tools queue.
    EXPECT_EQ(Commands(brak_aqc_opc_list_dev_capabilities), 1u);
    EXPECT_EQ(Commands(brak_aqc_opc_list_func_capabilities), 1u);
    EXPECT_EQ(Commands(brak_aqc_opc_get_switch_config), 0u);
    // Other programs find the tools queue free between operations.
    EXPECT_EQ(Model().Peek(kToolsSendLength), 0u);
    EXPECT_EQ(state->ToolsNesting, 0);

    // There must be mappings before the release, or the zero count after it would prove nothing.
    EXPECT_GT(MappingsInUse(), 0);
    EXPECT_EQ(KopReleaseAdapter(Handle), KOP_SUCCESS);
    // The handle no longer points to anything after the release, so it is dropped here before
    // anything else can use it.
    Handle = nullptr;
    EXPECT_EQ(MappingsInUse(), 0);
}

TEST_F(BrakOpenTest, KernelPfQueue_ReadsTheSwitchConfiguration) {
    ASSERT_EQ(OpenModule({.InitFlags = kPfQueueFlags}), KOP_SUCCESS);
    KopBrakFamilyState* state = State();
    EXPECT_EQ(state->Hw.tools_mode, 0);
    EXPECT_EQ(Commands(brak_aqc_opc_get_switch_config), 1u);
    ASSERT_NE(state->SwitchConfig, nullptr);
    // The configuration is kept as raw firmware bytes in little-endian order. The element count is
    // in bytes 0 and 1 and the elements start at byte 16, with the type first and the SEID two
    // bytes later, hence bytes 18 and 19.
    const uint16_t count = static_cast<uint16_t>(state->SwitchConfig[0] | state->SwitchConfig[1] << 8);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(state->SwitchConfig[16], 1);  // the MAC element
    EXPECT_EQ(state->MacSeid, static_cast<uint32_t>(state->SwitchConfig[18] | state->SwitchConfig[19] << 8));
}

TEST_F(BrakOpenTest, Driverless_UtilityFlags_TakesTheBaseDriversRoad) {
    // Without rings the module owns no queue. Its commands go through the base driver instead, so
    // the model must count them there and none on the rings.
    ASSERT_EQ(OpenModule({.Rings = false, .InitFlags = kUtilityFlags}), KOP_SUCCESS);
    KopBrakFamilyState* state = State();
    EXPECT_EQ(state->QueueRunning, 0);
    EXPECT_EQ(Model().RingCommands, 0u);
    EXPECT_GT(Model().BaseDriverCommands, 0u);
    EXPECT_EQ(Commands(brak_aqc_opc_get_version), 1u);
    EXPECT_EQ(Commands(brak_aqc_opc_list_dev_capabilities), 1u);
    EXPECT_EQ(Handle->Functions.ReadMacRegister32, _KopBrakReadMacRegister32);
    // No queue of its own means nothing to initialise, so this slot stays empty, while sending
    // commands is still offered.
    EXPECT_EQ(Handle->Functions.InitializeAdminQ, nullptr);
    EXPECT_EQ(Handle->Functions.SendAdminQCmd, _KopBrakSendAdminQCmd);
}

TEST_F(BrakOpenTest, Driverless_BaseDriverMode_RegistersThroughTheFirmware) {
    // In this mode the module may not touch registers itself: the read and write slots hold the
    // Null variants, and the values the open needs are fetched by firmware register reads.
    ASSERT_EQ(OpenModule({.Rings = false, .InitFlags = kBaseDriverModeFlags}), KOP_SUCCESS);
    KopBrakFamilyState* state = State();
    EXPECT_EQ(Handle->Functions.ReadMacRegister32, _KopBrakReadMacRegister32Null);
    EXPECT_EQ(Handle->Functions.WriteMacRegister32, _KopBrakWriteMacRegister32Null);
    // Flash state, shadow-RAM size and port come through the firmware's register read.
    EXPECT_GE(Commands(brak_aqc_opc_debug_read_reg), 3u);
    EXPECT_EQ(state->Hw.nvm.blank_nvm_mode, 0);
    // The size is given as a power of two in steps of 64: 512 << 6 = 32768.
    EXPECT_EQ(state->Hw.nvm.sr_size, 512u << 6);
    EXPECT_EQ(state->Hw.nvm.timeout, 18000u);
    EXPECT_EQ(state->FlashMode, 0);
    EXPECT_EQ(Model().RingCommands, 0u);
    EXPECT_EQ(Handle->ExternalPhyNvm.PhyEepromDetected, 0);
}

TEST_F(BrakOpenTest, Driverless_BaseDriverMode_PhyEepromDevice) {
    // The same open as in the test before, but on device 0x2045. Only the device ID makes the
    // module report a PHY EEPROM.
    ASSERT_EQ(OpenModule({.Keys = Device(0x2045), .Rings = false, .InitFlags = kBaseDriverModeFlags}), KOP_SUCCESS);
    EXPECT_EQ(Handle->ExternalPhyNvm.PhyEepromDetected, 1);
    EXPECT_EQ(Handle->ExternalPhyNvm.PhyEepromSize, 0xFFFFu);
}

TEST_F(BrakOpenTest, UpdateFlow_ThroughTheDispatchers_BracketsTheUpdate) {
    // Preparing and completing must pair up on both roads, with the module's own queue and through
    // the base driver. A second completion finds no open update and says so.
    for (const bool rings : {true, false}) {
        SCOPED_TRACE(rings ? "own queue" : "base driver");
        ASSERT_EQ(OpenModule({.Rings = rings, .InitFlags = rings ? kNvmFlags : kUtilityFlags}), KOP_SUCCESS);
        ASSERT_EQ(KopPrepareUpdate(Handle, nullptr, 0, nullptr, 0, 0, 0), KOP_SUCCESS);
        EXPECT_EQ(KopCompleteUpdate(Handle), KOP_SUCCESS);
        EXPECT_EQ(KopCompleteUpdate(Handle), KOP_NVM_UPDATE_NOT_STARTED);  // the bracket was closed
        CloseModule();
    }
}

TEST_F(BrakOpenTest, ToolsQueueOwnedElsewhere_OpensWithoutAQueue) {
    // The open does not wait for or take over a queue that another program holds. It succeeds
    // without one, and so cannot ask the firmware for capabilities either.
    ASSERT_EQ(OpenModule({.Keys = "tools_busy=held"}), KOP_SUCCESS);
    EXPECT_EQ(State()->QueueRunning, 0);
    EXPECT_EQ(Commands(brak_aqc_opc_list_dev_capabilities), 0u);
    // The other program's queue is left as it was.
    EXPECT_GE(Model().Peek(kToolsSendLength), BRAK_AQ_LEN_IN_USE);
}

TEST_F(BrakOpenTest, Recovery_RefusesOnlyTransmitAndReceive) {
    // One recovery mode is opened with the NVM flags alone and must work, since the flash can
    // still be reached. Asking for transmit and receive in the other is refused, and the failed
    // open leaves no handle.
    ASSERT_EQ(OpenModule({.Keys = "recovery=1"}), KOP_SUCCESS);
    CloseModule();
    EXPECT_EQ(OpenModule({.Keys = "recovery=2", .InitFlags = KOP_INIT_TXRX | kNvmFlags}), KOP_ADAPTER_RECOVERY_MODE);
    EXPECT_EQ(Handle, nullptr);
}

TEST_F(BrakOpenTest, InitFlag4_IsRefused) {
    EXPECT_EQ(OpenModule({.InitFlags = kNvmFlags | 0x4}), KOP_INVALID_PARAMETER);
    EXPECT_EQ(Handle, nullptr);
}

TEST_F(BrakOpenTest, VirtualFunction_NotServedBySharedCode) {
    // The probe table does know 0x2028 as a virtual function, but the shared code cannot
    // initialise it, so the open fails later with the general initialisation status.
    EXPECT_EQ(OpenModule({.Keys = Device(0x2028)}), KOP_ADAPTER_INITIALIZATION_FAILED);
    EXPECT_EQ(Handle, nullptr);
}

// Each failure after the family state exists gives back the state, the windows and the rings
// (LeakSanitizer), the handle is gone, and the tools queue is left free.
TEST_F(BrakOpenTest, FailureRoads_EndWithTheirStatusAndLeaveNothing) {
    // In the keys, a number after the opcode is the return code the firmware gives, while badcount
    // and badlength make it succeed with a damaged answer. Both kinds have to end the open with
    // the same status.
    struct Case {
        const char* Keys;
        bool Rings;
        uint32_t Flags;
        uint32_t Expected;
    };
    for (const Case& c : {
             Case{"fault_0x000B=5", true, kNvmFlags, KOP_ADAPTER_INITIALIZATION_FAILED},
             Case{"fault_0x000A=5", true, kNvmFlags, KOP_ADAPTER_INITIALIZATION_FAILED},
             Case{"fault_0x000B=badcount", true, kNvmFlags, KOP_ADAPTER_INITIALIZATION_FAILED},
             Case{"fault_0x000B=badlength", true, kNvmFlags, KOP_ADAPTER_INITIALIZATION_FAILED},
             Case{"fault_0x000B=badlength", false, kUtilityFlags, KOP_ADAPTER_INITIALIZATION_FAILED},
             Case{"fault_0x000A=badcount", false, kUtilityFlags, KOP_ADAPTER_INITIALIZATION_FAILED},
             Case{"fault_0x0200=5", true, kPfQueueFlags, KOP_ADAPTER_INITIALIZATION_FAILED},
             Case{"fault_0x0200=badcount", true, kPfQueueFlags, KOP_ADAPTER_INITIALIZATION_FAILED},
             Case{"fault_0x0001=5", false, kUtilityFlags, KOP_ADAPTER_INITIALIZATION_FAILED},
             // Registers through configuration space, which this adapter does not offer.
             Case{"", true, kNvmFlags | 0x2, KOP_ADAPTER_INITIALIZATION_FAILED},
             Case{"fault_0x000B=5", false, kUtilityFlags, KOP_ADAPTER_INITIALIZATION_FAILED},
             Case{"fault_0xFF03=5", false, kBaseDriverModeFlags, KOP_ADAPTER_INITIALIZATION_FAILED},
         }) {
        SCOPED_TRACE(c.Keys);
        EXPECT_EQ(OpenModule({.Keys = c.Keys, .Rings = c.Rings, .InitFlags = c.Flags}), c.Expected);
        EXPECT_EQ(Handle, nullptr);
        // Windows are mapped before the point where these opens fail, so a count of 0 shows that
        // the failure road unmapped them again.
        EXPECT_EQ(MappingsInUse(), 0);
        // Only the cases with rings use the tools queue or the PF queue themselves; the driverless
        // ones have no queue to give back.
        if (c.Rings) {
            EXPECT_EQ(Model().Peek(kToolsSendLength), 0u);
        }
        // Needed after a failed open too, so that the next case starts from a new adapter with its
        // own faults.
        CloseModule();
    }
}

TEST_F(BrakOpenTest, CapabilityDiscovery_RetriesOnce) {
    // The number after the colon limits the fault: ":1" fails the first listing and lets the
    // second succeed, ":2" fails both. Two commands in either case show that there is one retry
    // and no more.
    ASSERT_EQ(OpenModule({.Keys = "fault_0x000B=5:1"}), KOP_SUCCESS);
    EXPECT_EQ(Commands(brak_aqc_opc_list_dev_capabilities), 2u);
    CloseModule();
    EXPECT_EQ(OpenModule({.Keys = "fault_0x000B=5:2"}), KOP_ADAPTER_INITIALIZATION_FAILED);
    EXPECT_EQ(Commands(brak_aqc_opc_list_dev_capabilities), 2u);
}

// On the partitioning devices an open partitioning configuration is closed (and the device
// capabilities read again) before the switch configuration.
TEST_F(BrakOpenTest, Partitioning_ClosesTheAlternateRamConfiguration) {
    // Only an open configuration (status 1) on a partitioning device is closed, and the
    // capabilities are then listed a second time. If closing fails, the open ends there, so the
    // second listing is never sent. Device 0x2000 ignores the same status.
    struct Case {
        uint16_t DeviceId;
        const char* Keys;
        uint32_t Expected;
        uint32_t Closes;
        uint32_t DeviceLists;
    };
    for (const Case& c :
         {Case{0x2004, "flex10_status=1", KOP_SUCCESS, 1, 2}, Case{0x2004, "flex10_status=2", KOP_SUCCESS, 0, 1},
          Case{0x2000, "flex10_status=1", KOP_SUCCESS, 0, 1},
          Case{0x2004, "flex10_status=1 fault_0x0904=5", KOP_ADAPTER_INITIALIZATION_FAILED, 1, 1}}) {
        SCOPED_TRACE(std::string(Device(c.DeviceId)) + " " + c.Keys);
        EXPECT_EQ(OpenModule({.Keys = Device(c.DeviceId) + " " + c.Keys, .InitFlags = kPfQueueFlags}), c.Expected);
        EXPECT_EQ(Commands(brak_aqc_opc_alternate_write_done), c.Closes);
        EXPECT_EQ(Commands(brak_aqc_opc_list_dev_capabilities), c.DeviceLists);
        CloseModule();
    }
}

TEST_F(BrakOpenTest, QueueBringUpFails_ToleratedOnlyForNvmFlagsInProgrammingMode) {
    // With opcode 0x0001 failing, the queue cannot come up and the open is refused. In programming
    // mode the same fault is tolerated, because flash work can go on without a queue; the module
    // then opens with QueueRunning at 0.
    EXPECT_EQ(OpenModule({.Keys = "fault_0x0001=5"}), KOP_ADMIN_QUEUE_INITIALIZATION_FAILED);
    CloseModule();
    ASSERT_EQ(OpenModule({.Keys = "fault_0x0001=5 programming_mode=1"}), KOP_SUCCESS);
    EXPECT_EQ(State()->QueueRunning, 0);
}

TEST_F(BrakOpenTest, StartStop_WithoutTransmitAndReceive_OnlyToggleTheStoppedMark) {
    ASSERT_EQ(OpenModule({}), KOP_SUCCESS);
    // The command count is taken after the open, so the last check proves that neither start nor
    // stop sent a command. Starting twice in a row is allowed and also sends nothing.
    const uint32_t commands = Adapter().Commands;
    EXPECT_EQ(KopStartAdapter(Handle), KOP_SUCCESS);
    EXPECT_EQ(State()->Hw.adapter_stopped, 0);
    EXPECT_EQ(KopStartAdapter(Handle), KOP_SUCCESS);
    EXPECT_EQ(KopStopAdapter(Handle), KOP_SUCCESS);
    EXPECT_EQ(State()->Hw.adapter_stopped, 1);
    EXPECT_EQ(Adapter().Commands, commands);
}

TEST_F(BrakOpenTest, TransmitAndReceive_QueueBookkeepingAtOpen) {
    ASSERT_EQ(OpenModule({.InitFlags = KOP_INIT_TXRX | kNvmFlags}), KOP_SUCCESS);
    KopBrakFamilyState* state = State();
    EXPECT_NE(state->TxQueueCount, 0u);
    // Receive and transmit queues are used in pairs, so their counts must agree.
    EXPECT_EQ(state->RxQueueCount, state->TxQueueCount);
    EXPECT_NE(state->TxControl, nullptr);
    EXPECT_NE(state->RxControl, nullptr);
    EXPECT_EQ(Handle->OffloadCapabilities, 0x9E120DDu);
    EXPECT_NE(Handle->InitFlags & KOP_INIT_TXRX, 0u);
    // The queues are started by braktxrx_test.cpp; here the start runs and the stop undoes it.
    EXPECT_EQ(KopStartAdapter(Handle), KOP_SUCCESS);
    EXPECT_EQ(state->Hw.adapter_stopped, 0);
    EXPECT_EQ(KopStopAdapter(Handle), KOP_SUCCESS);
    EXPECT_EQ(state->Hw.adapter_stopped, 1);
}

TEST_F(BrakOpenTest, TransmitAndReceive_QueuesNotAllocated_OpensWithoutThem) {
    // The open does not fail when the adapter gives it no queues. It removes KOP_INIT_TXRX from
    // the handle's flags instead, and the start below takes the road that touches no queue.
    ASSERT_EQ(OpenModule({.Keys = "queue_alloc=0x003F0000", .InitFlags = KOP_INIT_TXRX | kNvmFlags}), KOP_SUCCESS);
    EXPECT_EQ(Handle->InitFlags & KOP_INIT_TXRX, 0u);
    EXPECT_EQ(State()->TxControl, nullptr);
    EXPECT_EQ(KopStartAdapter(Handle), KOP_SUCCESS);
}

// A queue-allocation register whose last queue lies below its first gives no queues, not a
// wrapped count.
TEST_F(BrakOpenTest, QueueStructures_DamagedAllocationRange_GivesNoQueues) {
    ASSERT_EQ(OpenModule({.InitFlags = KOP_INIT_TXRX | kNvmFlags}), KOP_SUCCESS);
    KopBrakFamilyState* state = State();
    // The open has already allocated these two blocks. They are released and cleared first,
    // because the structures are set up a second time below and the old blocks would otherwise
    // leak.
    KopFreeMemory(state->TxControl, __FILE__, __LINE__);
    KopFreeMemory(state->RxControl, __FILE__, __LINE__);
    state->TxControl = state->RxControl = nullptr;
    state->Hw.func_caps.num_tx_qp = 0;
    // The first queue is 0x10 in the low bits and the last queue is 0 above them. Counting last -
    // first + 1 without a check would wrap to a huge unsigned number.
    Model().Poke(0x1C0400, 0x80000010);
    _KopBrakInitializeQueueStructures(Handle);
    EXPECT_EQ(state->PfQueueBase, 0x10u);
    EXPECT_EQ(state->TxQueueCount, 0u);
    EXPECT_EQ(state->RxQueueCount, 0u);
}

TEST_F(BrakOpenTest, Reset_PfResetRestartsTheQueue) {
    ASSERT_EQ(OpenModule({}), KOP_SUCCESS);
    // Bringing the queue up asks for the firmware version once, so one more such command after the
    // reset means that the queue was started exactly once again.
    const uint32_t versions = Commands(brak_aqc_opc_get_version);
    EXPECT_EQ(KopResetAdapter(Handle), KOP_SUCCESS);
    EXPECT_EQ(Model().PfResets, 1u);
    EXPECT_EQ(State()->QueueRunning, 1);
    EXPECT_EQ(Commands(brak_aqc_opc_get_version), versions + 1);  // the queue came up again
    // The tools queue must be given back after the reset just as after the open.
    EXPECT_EQ(Model().Peek(kToolsSendLength), 0u);
}

TEST_F(BrakOpenTest, Reset_BlankFlashWithoutAQueue_IsGlobal) {
    // The two keys together leave the module with blank flash and no queue of its own. That
    // combination chooses the reset of the whole adapter over the reset of one PF, as the two
    // counters show.
    ASSERT_EQ(OpenModule({.Keys = "blank=1 tools_busy=held"}), KOP_SUCCESS);
    ASSERT_EQ(State()->Hw.nvm.blank_nvm_mode, 1);
    ASSERT_EQ(State()->QueueBroughtUp, 0);
    EXPECT_EQ(KopResetAdapter(Handle), KOP_SUCCESS);
    EXPECT_EQ(Model().AdapterResets, 1u);
    EXPECT_EQ(Model().PfResets, 0u);
}

TEST_F(BrakOpenTest, Reset_WithInitFlagsZero_OnlyResets) {
    // Flags of 0 open the module without a queue. The reset then has nothing to bring up again, so
    // no version command may follow it.
    ASSERT_EQ(OpenModule({.InitFlags = 0}), KOP_SUCCESS);
    EXPECT_EQ(State()->QueueRunning, 0);
    EXPECT_EQ(KopResetAdapter(Handle), KOP_SUCCESS);
    EXPECT_EQ(Model().PfResets, 1u);
    EXPECT_EQ(Commands(brak_aqc_opc_get_version), 0u);
}

// A GPIO pin drives the port's LED when the function capabilities mark it and its value carries
// the LED mark and the port.
TEST_F(BrakOpenTest, ToggleAndBlink_DriveOnlyThisPortsLedPins) {
    ASSERT_EQ(OpenModule({}), KOP_SUCCESS);
    brak_hw& hw = State()->Hw;
    // Three pins, each meeting the conditions to a different degree: pin 3 has the capability, the
    // mark and the port, pin 4 carries another port's number, and pin 5 lacks the capability. Only
    // pin 3 may change.
    hw.func_caps.led[3] = 1;
    hw.func_caps.led[4] = 1;
    Model().Poke(kGpioBase + 4 * 3, 0x80 | hw.port);        // this port's LED
    Model().Poke(kGpioBase + 4 * 4, 0x80 | (hw.port + 1));  // another port's
    Model().Poke(kGpioBase + 4 * 5, 0x80 | hw.port);        // not an LED pin
    EXPECT_EQ(KopToggleAdapterLed(Handle, 1), KOP_SUCCESS);
    // The mode field starts at bit 12 and is five bits wide. Switching on fills it, 0x1F << 12 =
    // 0x1F000, and keeps the rest; switching off sets it back to 0.
    EXPECT_EQ(Model().Peek(kGpioBase + 4 * 3), 0x1F080u | hw.port);
    EXPECT_EQ(Model().Peek(kGpioBase + 4 * 4), 0x80u | (hw.port + 1));
    EXPECT_EQ(Model().Peek(kGpioBase + 4 * 5), 0x80u | hw.port);
    EXPECT_EQ(KopToggleAdapterLed(Handle, 0), KOP_SUCCESS);
    EXPECT_EQ(Model().Peek(kGpioBase + 4 * 3), 0x80u | hw.port);

    const uint64_t before = Host->host().NowNanoseconds();
    EXPECT_EQ(KopBlinkAdapterLeds(Handle, 2, 250), KOP_SUCCESS);
    // Blinking for 2 seconds takes at least 2000000000 ns of virtual time. Afterwards the pin must
    // hold the value it had before, and a duration of 0 must leave it alone as well.
    EXPECT_GE(Host->host().NowNanoseconds() - before, 2000000000u);
    EXPECT_EQ(Model().Peek(kGpioBase + 4 * 3), 0x80u | hw.port);  // the saved value is back
    EXPECT_EQ(KopBlinkAdapterLeds(Handle, 0, 0), KOP_SUCCESS);
    EXPECT_EQ(Model().Peek(kGpioBase + 4 * 3), 0x80u | hw.port);
}

// The shared code's port LED: pins 22-29, usable by capability or, on the GPIO-LED devices, all.
TEST_F(BrakOpenTest, SharedCodeLed_SetAndGetOnThePortsPin) {
    // Device 0x200B belongs to the GPIO-LED group, so the pins are usable without any capability
    // entry.
    ASSERT_EQ(OpenModule({.Keys = Device(0x200B)}), KOP_SUCCESS);
    brak_hw& hw = State()->Hw;
    const uint32_t pin23 = kGpioBase + 4 * 23;
    // Pin 22 also carries this port's number and comes first in the search. Its disabled bit must
    // make the search pass over it to pin 23, and the last check confirms that it was never
    // written.
    Model().Poke(kGpioBase + 4 * 22, 0x8 | hw.port);  // disabled (bit 3)
    Model().Poke(pin23, 0x4 | hw.port);
    brak_led_set(&hw, 0x0F, true);
    // Mode 0x0F goes to bit 12 and blinking sets 0x800: 0xF000 + 0x800 + 0x80 + 0x4 = 0xF884, plus
    // the port.
    EXPECT_EQ(Model().Peek(pin23), (0x0Fu << 12) | 0x800 | 0x80 | 0x4 | hw.port);
    EXPECT_EQ(brak_led_get(&hw), 0x0Fu);
    EXPECT_EQ(brak_led_get_blink(&hw), 1u);
    // The mode field holds 0 to 31, so 32 would spill into the next bit. It is refused and the old
    // mode stays.
    brak_led_set(&hw, 32, false);  // out of range: nothing changes
    EXPECT_EQ(brak_led_get(&hw), 0x0Fu);
    brak_led_set(&hw, 0x10, false);
    // Mode 0x10 without blinking takes away 0x800 and 0x80 as well, so nothing of the earlier mode
    // remains.
    EXPECT_EQ(Model().Peek(pin23), (0x10u << 12) | 0x4 | hw.port);
    EXPECT_EQ(Model().Peek(kGpioBase + 4 * 22), 0x8u | hw.port);
}

TEST_F(BrakOpenTest, SharedCodeLed_WithoutAnLedPin_ReadsZero) {
    ASSERT_EQ(OpenModule({}), KOP_SUCCESS);
    brak_hw& hw = State()->Hw;
    // On this device a pin counts only by its capability entry. With all entries cleared, pin 22
    // is no LED although it carries the right port: the set call must not write it, and the get
    // call answers 0.
    std::memset(hw.func_caps.led, 0, sizeof(hw.func_caps.led));
    Model().Poke(kGpioBase + 4 * 22, 0x4 | hw.port);
    brak_led_set(&hw, 3, false);
    EXPECT_EQ(Model().Peek(kGpioBase + 4 * 22), 0x4u | hw.port);
    EXPECT_EQ(brak_led_get(&hw), 0u);
}

TEST_F(BrakOpenTest, Filler_SlotsFollowTheRoad) {
    // OwnQueue and BaseDriverRoad describe how commands travel. Slots for managing a queue exist
    // only with an own queue, the sending slots exist on both roads, and with no flags neither is
    // filled.
    struct Case {
        const char* Name;
        bool Rings;
        uint32_t Flags;
        bool OwnQueue;
        bool BaseDriverRoad;
    };
    for (const Case& c :
         {Case{"kernel, tools", true, kNvmFlags, true, false}, Case{"kernel, no flags", true, 0, false, false},
          Case{"driverless", false, kUtilityFlags, false, true}}) {
        SCOPED_TRACE(c.Name);
        ASSERT_EQ(OpenModule({.Rings = c.Rings, .InitFlags = c.Flags}), KOP_SUCCESS);
        const KOP_ADAPTER_FUNCTIONS& f = Handle->Functions;
        EXPECT_EQ(f.InitializeAdminQ != nullptr, c.OwnQueue);
        EXPECT_EQ(f.CheckFwApiSupport != nullptr, c.OwnQueue);
        EXPECT_EQ(f.SendAdminQCmd != nullptr, c.OwnQueue || c.BaseDriverRoad);
        EXPECT_EQ(f.GetAltRamSize != nullptr, c.OwnQueue || c.BaseDriverRoad);
        // With flags of 0 no EEPROM access was asked for, so its slot stays empty. Otherwise the
        // road alone decides which reader is installed.
        if (c.Flags == 0) {
            EXPECT_EQ(f.ReadEeprom16, nullptr);
        } else {
            EXPECT_EQ(f.ReadEeprom16, c.BaseDriverRoad ? _KopBrakBaseDriverReadEeprom16 : _KopBrakReadShadowRam16);
        }
        EXPECT_EQ(f.ReleaseAdapter, _KopBrakReleaseAdapter);
        EXPECT_EQ(f.BlinkAdapterLed, _KopBrakBlinkAdapterLeds);
        CloseModule();
    }
}

// The flash slots follow the flash window, the programming mode, the generation and the road.
TEST_F(BrakOpenTest, Filler_FlashSlotsFollowModeWindowAndRoad) {
    using Read8 = decltype(KOP_ADAPTER_FUNCTIONS::ReadFlash8);
    using Write8 = decltype(KOP_ADAPTER_FUNCTIONS::WriteFlash8);
    using Erase = decltype(KOP_ADAPTER_FUNCTIONS::EraseFlashRegion);
    using ModuleSize = decltype(KOP_ADAPTER_FUNCTIONS::GetFlashModuleSize);
    // One row for each way to reach the flash. Reads use the memory window and fall back to
    // commands without it. Write and erase slots are filled only in programming mode or with blank
    // flash, and not for the second-generation device even in programming mode. With blank flash
    // there is no module size either.
    struct Case {
        const char* Keys;
        bool Rings;
        uint32_t Flags;
        Read8 Read;
        Write8 Write;
        Erase EraseRegion;
        ModuleSize Module;
    };
    for (const Case& c : {
             Case{"", true, kNvmFlags, _KopBrakMemReadFlash8, nullptr, nullptr, _KopBrakGetFlashModuleSize},
             Case{"flash_window=0", true, kNvmFlags, _KopBrakAqReadFlash8, nullptr, nullptr,
                  _KopBrakGetFlashModuleSize},
             Case{"programming_mode=1", true, kNvmFlags, _KopBrakMemReadFlash8, _KopBrakEmpWriteFlash8,
                  _KopBrakEraseFlashRegion, _KopBrakGetFlashModuleSize},
             Case{"blank=1", true, kNvmFlags, _KopBrakMemReadFlash8, _KopBrakMemWriteFlash8, _KopBrakEraseFlashRegion,
                  nullptr},
             Case{"device=0x2038 programming_mode=1", true, kNvmFlags, _KopBrakMemReadFlash8, nullptr, nullptr,
                  _KopBrakGetFlashModuleSize},
             Case{"", false, kUtilityFlags, _KopBrakBaseDriverReadFlash8, nullptr, nullptr, _KopBrakGetFlashModuleSize},
         }) {
        SCOPED_TRACE(std::string(c.Keys) + (c.Rings ? " kernel" : " driverless"));
        ASSERT_EQ(OpenModule({.Keys = c.Keys, .Rings = c.Rings, .InitFlags = c.Flags}), KOP_SUCCESS);
        const KOP_ADAPTER_FUNCTIONS& f = Handle->Functions;
        EXPECT_EQ(f.ReadFlash8, c.Read);
        EXPECT_EQ(f.WriteFlash8, c.Write);
        EXPECT_EQ(f.EraseFlashRegion, c.EraseRegion);
        EXPECT_EQ(f.GetFlashModuleSize, c.Module);
        // Second generation outside normal mode: never the first generation's flash size.
        EXPECT_EQ(f.GetFlashSize == _KopBrakGetFlashSize,
                  std::string(c.Keys) != "device=0x2038 programming_mode=1" && c.Rings);
        // These slots do not depend on the row: write enabling and the programming-mode query are
        // installed on every road. Only the ownership slot changes, to the base driver's version
        // when the module has no rings.
        EXPECT_EQ(f.EnableFlashWrites, _KopFlswFlashWriteEnable);
        EXPECT_EQ(f.GetFlashProgrammingMode, _KopBrakGetFlashProgrammingMode);
        EXPECT_EQ(f.AcquireFlashOwnership,
                  c.Rings ? _KopBrakAcquireFlashOwnership : _KopBrakBaseDriverAcquireFlashOwnership);
        CloseModule();
    }
}

TEST_F(BrakOpenTest, Filler_ExternalPhyKindByDeviceGroup) {
    struct Case {
        uint16_t DeviceId;
        uint32_t Kind;
    };
    // All three devices are second-generation PFs, so the MAC type cannot tell the PHY kinds
    // apart. The kind must come from the device group, and 0 means that there is no external PHY
    // to program.
    for (const Case& c :
         {Case{0x2038, 0}, Case{0x2040, KOP_BRAK_EXTERNAL_PHY_CORTINA}, Case{0x2042, KOP_BRAK_EXTERNAL_PHY_AQUANTIA}}) {
        SCOPED_TRACE(c.DeviceId);
        ASSERT_EQ(OpenModule({.Keys = Device(c.DeviceId)}), KOP_SUCCESS);
        EXPECT_EQ(Handle->MacType, KOP_BRAK_MAC_SECOND_PF);
        EXPECT_EQ(Handle->IntegratedDevice, 1);
        EXPECT_EQ(KopGetExternalPhyNvmType(Handle), c.Kind);
        // The Aquantia devices that drive the LED through the PHY never blink the GPIO pins.
        EXPECT_EQ(Handle->Functions.BlinkAdapterLed == _KopBrakBlinkAdapterLeds, c.DeviceId != 0x2042);
        CloseModule();
    }
}

}  // namespace

}  // namespace brakopen_test
