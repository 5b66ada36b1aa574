// The IEEE test-mode runner: the choice of the PHY- or link-specific set-up, the transmit/receive
// phase, the wait for the caller's stop flag, the stop, the forced-link set-up of the copper PHYs
// and the 10G family's MAC test-mode bits.
//
// The system is single-threaded: the runner holds a mode by waiting on the platform's delay
// service, and a tool ends the wait by setting the stop flag to 1 from its interval-timer callback
// (KopRegisterTimerCallback), which runs while the runner sleeps.
#include "ieee.h"

#include <algorithm>
#include <cstring>

#include "ieee_10g.h"
#include "ieee_phy.h"
#include "kopdeviceids.h"
#include "vrexpacket.h"

namespace {

constexpr uint32_t kIeeeLog = KOP_DEBUG_DIAGNOSTIC;
constexpr uint32_t kIeeeSetupLog = KOP_DEBUG_APP_FUNCTION;

constexpr uint32_t kIeeeMacTypeQuarnDastro = 0x00030005;
constexpr uint32_t kIeeeMacTypeGwopDastrox = 0x00030006;
constexpr uint32_t kIeeeMacType40G = 0x00050003;

constexpr uint32_t kIeeeDravoPhyIds[] = {0x01540240, 0x01540242, 0x01540250, 0x01540252};
constexpr uint32_t kIeeeTambPhyIds[] = {0x01410EA0, 0x01410EA1, 0x01410EA2, 0x14100DD0, 0x14100DD1};

// The 10G device whose stop first returns the port-2 sideband registers to rest: the embedded
// FPGA platform, whose serial patterns are driven through that port.
constexpr uint16_t kIeeeSidebandResetDevice = 0x3077;
constexpr uint32_t kIeeeSidebandPort = 2;
// In hexadecimal these are 0x6C, 0x10C, 0x104 and 0x100, the registers
// IeeeSetupPort2SidebandPattern writes apart from its pattern words at 0x110 and 0x114. A register
// added there that has to return to rest must be added here too.
constexpr uint32_t kIeeeSidebandCleared[] = {108, 268, 260, 256};
constexpr uint32_t kIeeeSidebandControl = 260;
constexpr uint32_t kIeeeSidebandControlPulse = 0xF000;

constexpr uint32_t kIeeeFamily10G = 3;
// The serial test patterns in src/ieee_10g.cpp use bits 29 to 31 of this same register and keep
// the lower ones, so either side has to change it by read-modify-write.
constexpr uint32_t kIeeeMacTestModeRegister = 0x42B8;
constexpr uint32_t kIeeeMacTestModeFirstBit = 25;

constexpr uint32_t kIeeeTransmitTries = 20;
constexpr uint32_t kIeeeTransmitPauseUs = 100;
constexpr uint32_t kIeeeLinkSettleMs = 250;

constexpr uint32_t kIeeeModuleGigabit = 0;
constexpr uint32_t kIeeeModuleFastEthernet = 1;
constexpr uint32_t kIeeeModule10G = 3;
constexpr uint32_t kIeeeModule40G = 5;

// The 40G ports that carry the external serial PHY on I2C: the rows of the device table that name
// it. Their stop reloads that PHY instead of the lanes' stop.
bool IeeeSerialPhyDevice(KOP_ADAPTER_HANDLE handle) {
    if (handle == nullptr) return false;
    const KOP_DEVICE_ID_ROW* row = KopFindDeviceIdRow(handle->Ids.VendorId, handle->Ids.DeviceId);
    return row != nullptr && row->Module == kIeeeModule40G && (row->BrakRoles & KOP_BRAK_ROLE_CORTINA_PHY) != 0;
}

// The caller's flag may be set from a timer callback while the runner sleeps.
bool IeeeStopRequested(const int32_t* stop) { return *static_cast<const volatile int32_t*>(stop) == 1; }

template <size_t N>
bool IeeeListed(const uint32_t (&list)[N], uint32_t value) {
    return std::find(std::begin(list), std::end(list), value) != std::end(list);
}

uint32_t IeeeRunSetup(IEEE_SETUP_FUNCTION setup, VREX_ADAPTER_NODE* node, uint32_t type,
                      VREX_IEEE_TEST_RECORD* record) {
    return setup != nullptr ? setup(node, type, record) : KOP_NOT_IMPLEMENTED;
}

uint32_t IeeeRunStop(IEEE_STOP_FUNCTION stop, VREX_ADAPTER_NODE* node) {
    return stop != nullptr ? stop(node) : KOP_NOT_IMPLEMENTED;
}

uint32_t IeeeModuleIndex(KOP_ADAPTER_HANDLE handle, uint32_t* location_status) {
    KOP_DEVICE_LOCATION location{};
    const uint32_t status = KopGetAdapterLocation(handle, &location);
    if (location_status != nullptr) *location_status = status;
    return KopGetDeviceModuleIndex(&location);
}

// Waits without a time limit and for the value 1 exactly; another non-zero value does not end it.
// A flag that is already 1 returns without a delay. The sleep must stay in the loop, since the
// callback that sets the flag runs during it.
void IeeeWaitForStop(const int32_t* stop, uint32_t step_us) {
    while (!IeeeStopRequested(stop)) KopDelayMicroseconds(step_us);
}

// Both arguments are evaluated before the call, in an order C++ does not fix. A stop passed as the
// second argument therefore runs even when the first is already a failure.
uint32_t IeeeFirstFailure(uint32_t first, uint32_t second) { return first != KOP_SUCCESS ? first : second; }

// Sends the record's test frame until the stop flag is 1; 0xC86A2013 without memory for it.
uint32_t IeeeTransmitFrames(VREX_ADAPTER_NODE* node, VREX_IEEE_TEST_RECORD* record, const int32_t* stop) {
    // The packet builder works in a whole frame buffer, whatever the frame's own size.
    const uint32_t room = std::max<uint32_t>(record->frame_size, VREX_FRAME_BUFFER_SIZE);
    auto* frame = static_cast<uint8_t*>(KOP_ALLOCATE(room));
    if (frame == nullptr) return KOP_RESOURCE_ALLOCATION_FAILED;
    // Builds into the same buffer each time and asks for the size in the record, which after the
    // first build is the size the builder returned, not the one the set-up chose.
    auto build = [&] {
        return _VrexBuildPacketOfType(node, nullptr, static_cast<uint8_t>(record->frame_kind),
                                      static_cast<uint16_t>(record->frame_format), record->frame_size, record->data,
                                      record->data_length, frame);
    };
    record->frame_size = build();
    while (!IeeeStopRequested(stop)) {
        KopDelayMicroseconds(kIeeeTransmitPauseUs);
        if (record->frame_size == 0) continue;  // nothing was built: nothing to send
        // After 20 failed tries, about 2 ms, the frame is kept: the outer loop checks the flag and
        // starts on the same frame again. Transmit failures do not reach the caller.
        for (uint32_t attempt = 0; attempt < kIeeeTransmitTries; ++attempt) {
            if (KopTransmitData(node->Handle, frame, record->frame_size, nullptr) == KOP_SUCCESS) {
                // Other formats repeat the first frame. A rebuild that returns 0 ends the sending,
                // but the loop goes on sleeping until the flag is 1.
                if (record->frame_format == 1) record->frame_size = build();
                break;
            }
            KopDelayMicroseconds(kIeeeTransmitPauseUs);
        }
    }
    KOP_FREE(frame);
    return KOP_SUCCESS;
}

}  // namespace

const IEEE_SETUP_TABLE Global_IeeeSetups = {
    .FindInPhiPhy = IeeeFindInPhiPhy,
    .InPhi = _IeeeInPhiSetupTest,
    .Dravo = _IeeeDravoSetupTest,
    .Tamb = _IeeeTambSetupTest,
    .GwopDastrox = _IeeeGwopDastroxSetupTest,
    .QuarnDastro = _IeeeQuarnDastroSetupTest,
    .FastEthernet = IeeeSetupFastEthernet,
    .FortyGig = IeeeSetup40G,
    .StopGigabit = IeeeStopGigabit,
    .Stop10G = IeeeStop10G,
    .Stop40G = IeeeStop40G,
};

// Chooses one set-up and returns its status. On the three MAC types tested below, the first match
// wins in the order external I2C PHY, PHY id, MAC type; elsewhere the module index selects. The
// chosen set-up fills the record, and IeeeTransmitReceive later acts on its txrx_mode.
uint32_t IeeeSetupTest(VREX_ADAPTER_NODE* node, uint32_t type, VREX_IEEE_TEST_RECORD* record) {
    if (node == nullptr || record == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    uint32_t location_status = KOP_SUCCESS;
    const uint32_t module = IeeeModuleIndex(handle, &location_status);
    const auto mac_type = static_cast<uint32_t>(KopGetMacType(handle));
    uint32_t phy_id = 0;
    KopGetPhyId(handle, &phy_id);

    // Type 0 asks for normal operation: the stop runs, its status is dropped, and the answer is
    // the status of the location lookup.
    if (type == 0) {
        IeeeStopTest(node);
        return location_status;
    }
    const IEEE_SETUP_TABLE& setups = Global_IeeeSetups;
    if (mac_type == kIeeeMacTypeQuarnDastro || mac_type == kIeeeMacTypeGwopDastrox || mac_type == kIeeeMacType40G) {
        uint8_t address = 0;
        if (setups.FindInPhiPhy != nullptr && setups.FindInPhiPhy(node, &address) == KOP_SUCCESS) {
            KopDebugPrint(kIeeeLog, "Entering _IeeeInPhiSetupTest\n");
            return IeeeRunSetup(setups.InPhi, node, type, record);
        }
        if (IeeeListed(kIeeeDravoPhyIds, phy_id)) {
            KopDebugPrint(kIeeeLog, "Entering _IeeeDravoSetupTest\n");
            return IeeeRunSetup(setups.Dravo, node, type, record);
        }
        if (IeeeListed(kIeeeTambPhyIds, phy_id)) {
            KopDebugPrint(kIeeeLog, "Entering _IeeeTambSetupTest\n");
            return IeeeRunSetup(setups.Tamb, node, type, record);
        }
        // Two MAC types get here, 0x00030006 and 0x00050003: the 40G type shares this set-up when
        // no PHY was recognised.
        if (mac_type != kIeeeMacTypeQuarnDastro) {
            KopDebugPrint(kIeeeLog, "Entering _IeeeGwopDastroxSetupTest\n");
            return IeeeRunSetup(setups.GwopDastrox, node, type, record);
        }
        KopDebugPrint(kIeeeLog, "Entering _IeeeQuarnDastroSetupTest\n");
        return IeeeRunSetup(setups.QuarnDastro, node, type, record);
    }
    switch (module) {
        case kIeeeModuleGigabit: return IeeeRunSetup(setups.Tamb, node, type, record);
        case kIeeeModuleFastEthernet: return IeeeRunSetup(setups.FastEthernet, node, type, record);
        case kIeeeModule10G: return IeeeRunSetup(setups.Dravo, node, type, record);
        case kIeeeModule40G: return IeeeRunSetup(setups.FortyGig, node, type, record);
        default: return KOP_NOT_IMPLEMENTED;
    }
}

// Turns on what the set-up asked for and holds it until the flag is 1. It turns nothing off again;
// that is left to IeeeStopTest, which the runner calls next. A mode of 0 or 1 is a plain wait.
uint32_t IeeeTransmitReceive(VREX_ADAPTER_NODE* node, VREX_IEEE_TEST_RECORD* record, int32_t* stop) {
    if (node == nullptr || record == nullptr || stop == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t status = KOP_SUCCESS;
    switch (record->txrx_mode) {
        case VREX_IEEE_TXRX_RECEIVE_UNIT: status = KopSetReceiveUnit(node->Handle, 1); break;
        case VREX_IEEE_TXRX_TRANSMIT_FRAMES:
            status = KopSetTransmitUnit(node->Handle, 1);
            // Frames are sent even if turning the unit on failed, and a failure of the frame phase
            // outranks that one. This call lasts until the flag is 1, so the wait below matters
            // here only when the frame buffer could not be allocated.
            status = IeeeFirstFailure(IeeeTransmitFrames(node, record, stop), status);
            break;
        case VREX_IEEE_TXRX_TRANSMIT_UNIT: status = KopSetTransmitUnit(node->Handle, 1); break;
        default: break;
    }
    IeeeWaitForStop(stop, 1000);
    return status;
}

// Chooses the way to stop from the device alone, without being told the test type, so it can also
// follow a failed set-up. Ports with the serial PHY return before the sideband and module steps.
uint32_t IeeeStopTest(VREX_ADAPTER_NODE* node) {
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    if (IeeeSerialPhyDevice(handle)) return IeeeStopInPhi(node);
    if (handle != nullptr && handle->Ids.DeviceId == kIeeeSidebandResetDevice) {
        // The four registers go to 0 first; the control register then gets 0xF000 and 0 again, so
        // it ends at 0. The statuses of these writes are not part of the answer.
        for (const uint32_t reg : kIeeeSidebandCleared) KopWriteSBVbusRegister32(handle, reg, kIeeeSidebandPort, 0);
        KopWriteSBVbusRegister32(handle, kIeeeSidebandControl, kIeeeSidebandPort, kIeeeSidebandControlPulse);
        KopWriteSBVbusRegister32(handle, kIeeeSidebandControl, kIeeeSidebandPort, 0);
    }
    const IEEE_SETUP_TABLE& setups = Global_IeeeSetups;
    switch (IeeeModuleIndex(handle, nullptr)) {
        case kIeeeModuleGigabit: return IeeeRunStop(setups.StopGigabit, node);
        case kIeeeModuleFastEthernet:
            // Module 1 has no stop in the table: both units are simply turned on, and both calls
            // run even if one fails.
            return IeeeFirstFailure(KopSetTransmitUnit(handle, 1), KopSetReceiveUnit(handle, 1));
        case kIeeeModule10G: return IeeeRunStop(setups.Stop10G, node);
        case kIeeeModule40G: return IeeeRunStop(setups.Stop40G, node);
        default: return KOP_NOT_IMPLEMENTED;
    }
}

// A failed set-up skips the phase but still waits for the flag and still runs the stop, so the
// caller's timer sets the duration in either case.
uint32_t IeeeRunTest(VREX_ADAPTER_NODE* node, uint32_t type, int32_t* stop) {
    if (node == nullptr || stop == nullptr) return KOP_INVALID_PARAMETER;
    VrexClearStatistics(node);
    VREX_IEEE_TEST_RECORD record{};
    const uint32_t setup = IeeeSetupTest(node, type, &record);
    uint32_t phase = KOP_SUCCESS;
    if (setup == KOP_SUCCESS) phase = IeeeTransmitReceive(node, &record, stop);
    // After a completed phase the flag is already 1 and this returns at once; it does the waiting
    // when the set-up failed.
    IeeeWaitForStop(stop, 1);
    const uint32_t stopped = IeeeStopTest(node);
    // A failed set-up or phase is not hidden behind a stop that went well.
    return IeeeFirstFailure(IeeeFirstFailure(setup, phase), stopped);
}

// Unlike IeeeRunTest this leaves the statistics alone and runs no transmit/receive phase, whatever
// txrx_mode the set-up stored. The 10G set-up reads the two words for type 68, where a word of 0
// keeps what the pattern register holds.
uint32_t IeeeRunTestUntilStopped(VREX_ADAPTER_NODE* node, uint32_t type, uint32_t first, uint32_t second,
                                 int32_t* stop) {
    if (node == nullptr || stop == nullptr) return KOP_INVALID_PARAMETER;
    VREX_IEEE_TEST_RECORD record{};
    record.pattern[0] = first;
    record.pattern[1] = second;
    const uint32_t setup = IeeeSetupTest(node, type, &record);
    IeeeWaitForStop(stop, 1);
    return IeeeFirstFailure(setup, IeeeStopTest(node));
}

// Fills the record and resets the link: types 1 to 9 force speed value 1, 10 to 14 force 8, 15 to
// 19 advertise 32, and other types use the speed already in the record. It programs no PHY test
// mode itself; the options, autoneg and txrx_mode are left in the record for later code. Success
// is returned whatever the link calls answer.
uint32_t GenericSetupIeeeTest(VREX_ADAPTER_NODE* node, uint32_t type, VREX_IEEE_TEST_RECORD* record) {
    if (node == nullptr || record == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    KOP_LINK_SETTINGS settings{};
    settings.Size = sizeof(settings);
    KopGetLinkSettings(handle, &settings);
    auto options = [record](uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
        record->option_a = a;
        record->option_b = b;
        record->option_c = c;
        record->option_d = d;
    };
    auto forced = [&settings, record](uint32_t speed_duplex) {
        settings.AutoNegEnabled = 0;
        settings.ForcedSpeedDuplex = speed_duplex;
        record->speed_duplex = speed_duplex;
    };
    auto advertised = [&settings, record](uint32_t speed_duplex) {
        settings.AutoNegEnabled = 1;
        settings.AutoNegAdvertisedSpeedDuplex = speed_duplex;
        record->speed_duplex = speed_duplex;
    };
    if (type < 1 || type >= 20) {
        options(2, 2, 2, 2);
        record->txrx_mode = VREX_IEEE_TXRX_NONE;
        // A speed not listed here, such as the 0 of a zeroed record, leaves the settings as read,
        // and the link is reset with those.
        switch (record->speed_duplex) {
            case 1: case 2: case 4: case 8: forced(record->speed_duplex); break;
            case 32: case 128: advertised(record->speed_duplex); break;
            default: break;
        }
    } else if (type <= 9) {
        // Forced 10 Mb/s: frame size, kind, format (0: kept), first option set, auto-negotiation, phase.
        struct Row {
            uint32_t size, kind, format, option_a, autoneg, txrx;
        };
        static constexpr Row kRows[9] = {
            {1500, 0, 6, 1, 1, 3}, {512, 1, 1, 1, 1, 3}, {1500, 0, 5, 1, 1, 3},
            {0, 0, 0, 1, 1, 2},    {1500, 0, 1, 1, 1, 3}, {0, 0, 0, 2, 1, 4},
            {1500, 1, 1, 2, 1, 3}, {0, 0, 0, 2, 2, 1},    {1500, 0, 11, 1, 1, 3},
        };
        // Example: type 2 takes {512, 1, 1, 1, 1, 3}: a 512-byte frame of kind 1 and format 1,
        // option_a set, auto-negotiation disabled, frames transmitted.
        const Row& row = kRows[type - 1];
        forced(1);
        // Types 4, 6 and 8 transmit no frames, so their rows leave the frame fields as they were.
        if (row.size != 0) {
            record->frame_size = row.size;
            record->frame_kind = row.kind;
            record->frame_format = row.format;
        }
        options(row.option_a, 2, 2, 2);
        record->autoneg = row.autoneg;
        record->txrx_mode = row.txrx;
    } else if (type <= 14) {
        forced(8);
        switch (type) {
            case 10:
                options(1, 1, 1, 2);
                record->frame_size = 512;
                record->frame_format = 10;
                record->txrx_mode = VREX_IEEE_TXRX_TRANSMIT_FRAMES;
                break;
            case 11:
                options(1, 1, 1, 2);
                record->txrx_mode = VREX_IEEE_TXRX_TRANSMIT_UNIT;
                break;
            case 12:
                options(1, 1, 2, 1);
                record->frame_size = 64;
                record->txrx_mode = VREX_IEEE_TXRX_TRANSMIT_FRAMES;
                break;
            case 13:
                options(1, 2, 2, 2);
                record->txrx_mode = VREX_IEEE_TXRX_TRANSMIT_UNIT;
                break;
            default:
                options(2, 2, 2, 2);
                record->txrx_mode = VREX_IEEE_TXRX_RECEIVE_UNIT;
                break;
        }
    } else {
        // The options and txrx_mode stay as they came; with a zeroed record the phase then just
        // waits.
        advertised(32);
    }
    if (type >= 1 && type <= 19) record->test_type = type;
    uint16_t control = 0;
    KopReadPhyRegister16(handle, 0, &control);
    KopResetLink(handle, &settings, nullptr);
    KopDelayMilliseconds(kIeeeLinkSettleMs);
    KopReadPhyRegister16(handle, 0, &control);
    KopDebugPrint(kIeeeSetupLog, "GenericSetupIeeeTest exit status is %x!\n", 0u);
    return KOP_SUCCESS;
}

// Spreads one register read over the outputs. A null output is skipped, and on failure none is
// written. Example: 0x0A000000 has bits 25 and 27 set and gives 1, 0, 1, 0.
uint32_t IeeeGetMacTestModeBits(KOP_ADAPTER_HANDLE handle, uint8_t* first, uint8_t* second, uint8_t* third,
                                uint8_t* fourth) {
    if (KopGetAdapterFamily(handle) != kIeeeFamily10G) return KOP_NOT_IMPLEMENTED;
    uint32_t value = 0;
    const uint32_t status = KopReadMacRegister32(handle, kIeeeMacTestModeRegister, &value);
    if (status != KOP_SUCCESS) return status;
    uint8_t* flags[] = {first, second, third, fourth};
    for (uint32_t i = 0; i < 4; ++i) {
        if (flags[i] != nullptr) *flags[i] = static_cast<uint8_t>((value >> (kIeeeMacTestModeFirstBit + i)) & 1);
    }
    return KOP_SUCCESS;
}

// Replaces all four bits and keeps the rest of the register; nothing is written when the read
// fails. Only the lowest bit of each byte counts. Example: flags 0x00010001 sets bits 25 and 27
// and clears 26 and 28.
uint32_t IeeeSetMacTestModeBits(KOP_ADAPTER_HANDLE handle, uint32_t flags) {
    if (KopGetAdapterFamily(handle) != kIeeeFamily10G) return KOP_NOT_IMPLEMENTED;
    uint32_t value = 0;
    const uint32_t status = KopReadMacRegister32(handle, kIeeeMacTestModeRegister, &value);
    if (status != KOP_SUCCESS) return status;
    for (uint32_t i = 0; i < 4; ++i) {
        const uint32_t bit = 1u << (kIeeeMacTestModeFirstBit + i);
        value = (flags >> (8 * i)) & 1 ? value | bit : value & ~bit;
    }
    return KopWriteMacRegister32(handle, kIeeeMacTestModeRegister, value);
}
