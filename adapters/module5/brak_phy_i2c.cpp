// Adapter module 5: I2C access behind the MDIO/I2C ports (byte access through the firmware or the
// port's I2C command register, 16-bit words by port, the bit-banged combined protocol with its
// checksum byte) and the second generation's sideband (VBUS) registers.
#include <cstdint>

#include "brak_common.h"
#include "brak_i.h"
#include "brak_osdep.h"
#include "brak_phy.h"
#include "kop.h"

namespace {

// The parameters and command addresses are those of port 0, and I2cReg adds four bytes for each
// port. The flush and sideband registers are used at the fixed addresses given here.
constexpr uint32_t kI2cParams = 0x881AC;
constexpr uint32_t kI2cCommand = 0x881E0;
constexpr uint32_t kI2cFlush = 0xB612C;
constexpr uint32_t kSbCommand = 0xBE708;
constexpr uint32_t kSbData = 0xBE70C;

// Bits 12 and 14 are the levels read back from the lines. Bits 9, 10, 11 and 13 are the ones the
// code sets to drive or release them, and bit 8 hands the lines over to software.
constexpr uint32_t kI2cBitBang = 1u << 8, kI2cClockOut = 1u << 9, kI2cDataOut = 1u << 10, kI2cDataRelease = 1u << 11,
                   kI2cDataIn = 1u << 12, kI2cClockRelease = 1u << 13, kI2cClockIn = 1u << 14;
constexpr uint32_t kI2cCommandRead = 0x08000000, kI2cCommandReady = 1u << 29, kI2cCommandError = 1u << 31;
// A hundred polls with 100 microseconds between them give a command about 10 ms before
// I2cWaitReady reports a timeout.
constexpr uint32_t kI2cCommandPolls = 100, kI2cCommandPollUs = 100;
constexpr uint32_t kI2cClockTries = 500, kI2cAckReads = 10, kI2cAttempts = 3;
constexpr uint32_t kSbPolls = 1000, kSbPollUs = 10;
constexpr uint8_t kI2cModuleDevice = 0xA0;
constexpr uint8_t kI2cPhySelectI2c = 2;
constexpr uint32_t kI2cFirmwareRoadMajor = 6;
constexpr uint32_t kI2cApiUpperPageDevice = 0x1000F;  // API 1.15
// Used by helpers that serve both reads and writes, so their messages carry both debug flags.
constexpr uint32_t kI2cLogRoad = KOP_DEBUG_PHY_READS | KOP_DEBUG_PHY_WRITES;

// The per-port registers are consecutive 32-bit words: the command register of port 2 is 0x881E0 +
// 8 = 0x881E8.
uint32_t I2cReg(uint32_t base, uint32_t port) { return base + 4 * port; }

// The port of byte access through the command register: the MDIO port (plus one on the Dox devices).
uint32_t I2cBytePort(KOP_ADAPTER_HANDLE handle, const brak_hw& hw) {
    uint32_t port = hw.dev_caps.mdio_port_num;
    // The mask keeps the incremented number within a byte, so 0xFF wraps to 0.
    if (_KopBrakDeviceHasRole(handle->Ids.DeviceId, KOP_BRAK_ROLE_DOX_PHY)) port = (port + 1) & 0xFF;
    return port;
}

// Both conditions must hold for bytes to go through the firmware: the MAC type is
// KOP_BRAK_MAC_FIRST_PF and the firmware major version is at least 6. Otherwise the byte functions
// use the port's command register.
bool I2cFirmwareRoad(KOP_ADAPTER_HANDLE handle, const brak_hw& hw) {
    return handle->MacType == KOP_BRAK_MAC_FIRST_PF && hw.aq.fw_maj_ver >= kI2cFirmwareRoadMajor;
}

// Clears the bit-bang enable of a port so that the command register drives its lines.
void I2cCommandMode(KOP_ADAPTER_HANDLE handle, uint32_t port) {
    uint32_t value = 0;
    KopReadMacRegister32(handle, I2cReg(kI2cParams, port), &value);
    KopWriteMacRegister32(handle, I2cReg(kI2cParams, port), value & ~kI2cBitBang);
}

// Polls the command register for bit 29; the last value read is left in value.
uint32_t I2cWaitReady(KOP_ADAPTER_HANDLE handle, uint32_t port, uint32_t& value) {
    for (uint32_t i = 0; i < kI2cCommandPolls; ++i) {
        // A failed register read ends the wait at once with its own status; only a register that
        // stays readable without bit 29 runs into the timeout.
        uint32_t status = KopReadMacRegister32(handle, I2cReg(kI2cCommand, port), &value);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kI2cLogRoad, "Can't read data from I2C register.\n");
            return status;
        }
        if (value & kI2cCommandReady) return KOP_SUCCESS;
        KopDelayMicroseconds(kI2cCommandPollUs);
    }
    return KOP_TIMEOUT_ERROR;
}

// One byte through the firmware (0x0629/0x0628, selector 2) under the tools queue.
uint32_t I2cFirmwareByte(KOP_ADAPTER_HANDLE handle, bool write, uint8_t offset, uint8_t device, uint8_t* value) {
    brak_hw* hw = &_KopBrakState(handle)->Hw;
    // Every path after this acquisition must reach the release at the end, which is why a failed
    // firmware command is recorded in status instead of returning early.
    uint32_t status = _KopBrakAcquireToolsAq(handle, true);
    if (status != KOP_SUCCESS) return status;
    // Major and minor are packed into one number so that a single comparison orders versions: 1.15
    // becomes 0x1000F, and 2.0 becomes 0x20000, which is greater.
    const uint32_t api = uint32_t{hw->aq.api_maj_ver} << 16 | hw->aq.api_min_ver;
    // From API 1.15 on, the upper half of device 0xA0 is requested as device 0 when byte 0 holds
    // one of three identifiers. If the identifier can't be read, the device stays 0xA0 and the
    // access goes on. Offset 0 fails the 0x80 test, so this lookup does not repeat itself should
    // the read come back through this function.
    if (device == kI2cModuleDevice && offset >= 0x80 && api >= kI2cApiUpperPageDevice) {
        uint8_t identifier = 0;
        if (KopReadI2CEeprom8(handle, 0, &identifier) == KOP_SUCCESS &&
            (identifier == 0x0C || identifier == 0x0D || identifier == 0x11)) {
            device = 0;
        }
    }
    int32_t sent = BRAK_SUCCESS;
    if (write) {
        sent = brak_aq_set_phy_register(hw, kI2cPhySelectI2c, device, false, false, 0, offset, *value, nullptr);
    } else {
        // The command answers with 32 bits, of which the low byte is kept. The caller's value is
        // left alone when the command fails.
        uint32_t answer = 0;
        sent = brak_aq_get_phy_register(hw, kI2cPhySelectI2c, device, false, false, 0, offset, &answer, nullptr);
        if (sent == BRAK_SUCCESS) *value = static_cast<uint8_t>(answer);
    }
    if (sent != BRAK_SUCCESS) {
        KopDebugPrint(kI2cLogRoad, write ? "ERROR: can't write PHY register via AQ command.\n"
                                         : "ERROR: can't read PHY register via AQ command.\n");
        // The firmware's own error code is not passed on; callers see this one status for a failed
        // command.
        status = KOP_INVALID_PHY_REGISTER;
    }
    _KopBrakReleaseToolsAq(handle);
    return status;
}

// ---- the bit-banged lines ----

// A port's I2C parameters register and the working copy every step changes.
struct I2cBitBang {
    KOP_ADAPTER_HANDLE Handle;
    uint32_t Offset;
    // Read replaces this copy with the register's contents, so changes made by the drive and
    // release helpers are lost unless Write follows before the next Read.
    uint32_t Value = 0;

    void Read() { KopReadMacRegister32(Handle, Offset, &Value); }
    void Write() {
        KopWriteMacRegister32(Handle, Offset, Value);
        // The value read is discarded. Reading from the device pushes the posted register write
        // out to it, so the delays that follow are counted from the real change of the line.
        uint32_t flush = 0;
        KopReadMacRegister32(Handle, kI2cFlush, &flush);
    }
    // Clearing both the output and the release bit pulls the line low. This changes only the
    // working copy, as do the next two helpers.
    void DriveDataLow() { Value &= ~(kI2cDataOut | kI2cDataRelease); }
    void ReleaseData() { Value |= kI2cDataOut | kI2cDataRelease; }
    void DriveClockLow() { Value &= ~(kI2cClockOut | kI2cClockRelease); }

    // Lets the clock go high and waits until it reads back high, because an I2C device may hold it
    // low to gain time. It makes up to 500 tries of at least one microsecond each and returns no
    // status, so callers go on in either case.
    void RaiseClock() {
        Value |= kI2cClockRelease;
        Write();
        for (uint32_t i = 0; i < kI2cClockTries; ++i) {
            // Set again on every pass because Read at the end of the previous pass overwrote the
            // working copy.
            Value |= kI2cClockOut;
            Write();
            KopDelayMicroseconds(1);
            Read();
            if (Value & kI2cClockIn) break;
        }
    }

    // Puts one bit on the data line. A 0 is driven and accepted without a check. A 1 is first
    // driven, then released and read back: if the line is still low, something else is holding it
    // and the result is KOP_IO_FAILURE.
    uint32_t SetData(bool bit) {
        Value &= ~kI2cDataRelease;
        if (bit) {
            Value |= kI2cDataOut;
        } else {
            Value &= ~kI2cDataOut;
        }
        Write();
        KopDelayMicroseconds(3);
        if (!bit) return KOP_SUCCESS;
        // The line has to be released before it is read back, so that a device pulling it low
        // becomes visible.
        Value |= kI2cDataRelease;
        Write();
        Read();
        const uint32_t level = Value;
        Value |= kI2cDataRelease;
        Write();
        KopDelayMicroseconds(1);
        if ((level & kI2cDataIn) == 0) {
            KopDebugPrint(KOP_DEBUG_PHY_READS, "ERROR: I2C data was not set to %X\n", 1u);
            return KOP_IO_FAILURE;
        }
        return KOP_SUCCESS;
    }

    // Produces a start condition: data falls while the clock is high. It also serves as a repeated
    // start in the middle of a transfer, because it first brings data and then the clock high. The
    // clock is low on return, as ClockOutBit needs.
    void Start() {
        Read();
        Value |= kI2cBitBang;
        SetData(true);
        RaiseClock();
        KopDelayMicroseconds(5);
        // This fall must come after RaiseClock; with the clock low, devices would take it for an
        // ordinary data change.
        DriveDataLow();
        Write();
        KopDelayMicroseconds(3);
        KopDelayMicroseconds(4);
        DriveClockLow();
        Write();
        KopDelayMicroseconds(1);
        KopDelayMicroseconds(5);
    }

    // Produces a stop condition, data rising while the clock is high, and then gives up software
    // control of the lines.
    void Stop() {
        Read();
        // Data is brought low before the clock rises so that the later SetData(true) has a rising
        // edge to make.
        DriveDataLow();
        Write();
        KopDelayMicroseconds(3);
        RaiseClock();
        KopDelayMicroseconds(4);
        SetData(true);
        KopDelayMicroseconds(5);
        // Ends bit-banging with both lines released, so that the port no longer pulls on the bus.
        Value = (Value & ~kI2cBitBang) | kI2cDataRelease | kI2cClockRelease;
        Write();
    }

    // Changes data only while the clock is low, since a change during a high clock would read as a
    // start or stop. It expects the clock low on entry and leaves it low on success. If the data
    // line can't be set, no clock pulse is sent.
    uint32_t ClockOutBit(bool bit) {
        Read();
        if (SetData(bit) != KOP_SUCCESS) {
            KopDebugPrint(KOP_DEBUG_PHY_READS, "ERROR: I2C data was not set to %X\n", bit ? 1u : 0u);
            return KOP_IO_FAILURE;
        }
        RaiseClock();
        KopDelayMicroseconds(4);
        DriveClockLow();
        Write();
        KopDelayMicroseconds(1);
        KopDelayMicroseconds(5);
        return KOP_SUCCESS;
    }

    // Sends the highest bit first, so 0xA0 goes out as 1, 0, 1, 0, 0, 0, 0, 0, and stops at the
    // first bit that fails.
    uint32_t ClockOutByte(uint8_t byte) {
        uint32_t status = KOP_SUCCESS;
        for (int bit = 7; bit >= 0 && status == KOP_SUCCESS; --bit) status = ClockOutBit(((byte >> bit) & 1) != 0);
        Read();
        // Data is released even after a failure. After a full byte this lets the receiver pull the
        // line low for its acknowledge.
        ReleaseData();
        Write();
        return status;
    }

    // Supplies the ninth clock of a byte and looks for the receiver pulling data low. The line is
    // sampled up to ten times within the same high clock, about two microseconds apart, and the
    // first low sample counts.
    uint32_t Acknowledge() {
        Read();
        ReleaseData();
        Write();
        RaiseClock();
        KopDelayMicroseconds(4);
        bool acked = false;
        for (uint32_t i = 0; i < kI2cAckReads && !acked; ++i) {
            Read();
            acked = (Value & kI2cDataIn) == 0;
            Value |= kI2cDataRelease;
            Write();
            KopDelayMicroseconds(1);
            KopDelayMicroseconds(1);
        }
        uint32_t status = KOP_SUCCESS;
        if (!acked) {
            KopDebugPrint(kI2cLogRoad, "ERROR: I2C ACK was not received.\n");
            status = KOP_IO_FAILURE;
        }
        // The clock is lowered whether or not the acknowledge came, which completes the pulse.
        DriveClockLow();
        Write();
        KopDelayMicroseconds(1);
        KopDelayMicroseconds(5);
        return status;
    }

    // The mirror of ClockOutBit: the data line is released so that the device can drive it, and is
    // sampled while the clock is high.
    bool ClockInBit() {
        Read();
        ReleaseData();
        Write();
        RaiseClock();
        KopDelayMicroseconds(4);
        Read();
        const bool bit = (Value & kI2cDataIn) != 0;
        Value |= kI2cDataRelease;
        Write();
        KopDelayMicroseconds(1);
        DriveClockLow();
        Write();
        KopDelayMicroseconds(1);
        KopDelayMicroseconds(5);
        return bit;
    }

    // The first bit received ends up as bit 7. No acknowledge is sent here; the caller must follow
    // with ClockOutBit, false to acknowledge and true to refuse further bytes.
    uint8_t ClockInByte() {
        uint8_t byte = 0;
        for (int i = 0; i < 8; ++i) byte = static_cast<uint8_t>(byte << 1 | (ClockInBit() ? 1 : 0));
        return byte;
    }

    // Frees a bus on which a device is stuck in the middle of a byte. Nine clocks with data
    // released cover eight data bits and the acknowledge, so the device can finish and let go; the
    // start and stop after them end the transfer for all listeners.
    void BusClear() {
        Start();
        Read();
        SetData(true);
        for (int i = 0; i < 9; ++i) {
            RaiseClock();
            KopDelayMicroseconds(4);
            DriveClockLow();
            Write();
            KopDelayMicroseconds(1);
            KopDelayMicroseconds(5);
        }
        Start();
        Stop();
    }

    // A byte clocked out and its acknowledge; a failure logs the step's message.
    uint32_t SendByte(uint8_t byte, uint32_t mask, const char* message) {
        uint32_t status = ClockOutByte(byte);
        if (status == KOP_SUCCESS) status = Acknowledge();
        if (status != KOP_SUCCESS) KopDebugPrint(mask, "%s", message);
        return status;
    }
};

// The complement of a byte sum whose carry is added back in. For 0x03 and 0xFE the sum is 0x101,
// which folds to 0x02 and gives 0xFD. Folding at each step keeps the sum within eight bits, as
// even 0xFF + 0xFF = 0x1FE folds to 0xFF.
uint8_t I2cChecksum(const uint8_t* bytes, int count) {
    uint32_t sum = 0;
    for (int i = 0; i < count; ++i) {
        sum += bytes[i];
        sum = (sum & 0xFF) + (sum >> 8);
    }
    return static_cast<uint8_t>(~sum);
}

// One attempt of a combined read.
uint32_t I2cCombinedReadOnce(I2cBitBang& bus, uint8_t device, const uint8_t frame[3], uint16_t* value, int attempt) {
    constexpr uint32_t kLog = KOP_DEBUG_PHY_READS;
    // The offset is first sent as a write, then a repeated start turns the transfer round without
    // giving up the bus. A failed step returns without a stop; when another attempt follows, its
    // BusClear restores the lines.
    bus.Start();
    uint32_t status = bus.SendByte(device, kLog, "ERROR I2C read: clock out device address failed\n");
    if (status == KOP_SUCCESS) status = bus.SendByte(frame[0], kLog, "ERROR I2C read: clock out offset high failed\n");
    if (status == KOP_SUCCESS) status = bus.SendByte(frame[1], kLog, "ERROR I2C read: clock out offset low failed\n");
    if (status == KOP_SUCCESS) status = bus.SendByte(frame[2], kLog, "ERROR I2C read: clock out XSUM failed\n");
    if (status != KOP_SUCCESS) return status;
    bus.Start();
    // Bit 0 of the address byte is the direction: set, it asks the device to send.
    status = bus.SendByte(static_cast<uint8_t>(device | 1), kLog,
                          "ERROR I2C read: clock out device address on re-start failed\n");
    if (status != KOP_SUCCESS) return status;
    const uint8_t high = bus.ClockInByte();
    // A 0 in the ninth bit acknowledges the byte and asks for the next one.
    if (bus.ClockOutBit(false) != KOP_SUCCESS) {
        KopDebugPrint(kLog, "ERROR I2C read: clock in data high failed\n");
        return KOP_IO_FAILURE;
    }
    const uint8_t low = bus.ClockInByte();
    if (bus.ClockOutBit(false) != KOP_SUCCESS) {
        KopDebugPrint(kLog, "ERROR I2C read: clock in data low failed\n");
        return KOP_IO_FAILURE;
    }
    const uint8_t checksum = bus.ClockInByte();
    // A 1 in the ninth bit tells the device that this was the last byte, so it leaves the data
    // line free for the stop.
    if (bus.ClockOutBit(true) != KOP_SUCCESS) {
        KopDebugPrint(kLog, "ERROR I2C read: clock out NACK failed\n");
        return KOP_IO_FAILURE;
    }
    bus.Stop();
    // The high byte arrives first: 0x12 followed by 0x34 gives 0x1234. The caller's value is set
    // only on success, so a failed attempt leaves it unchanged.
    const uint16_t data = static_cast<uint16_t>(high << 8 | low);
    if (data == 0xBADA && checksum == 0xBD) {
        KopDebugPrint(kLog, "ERROR I2C read: invalid XSUM\n");
        return KOP_IO_FAILURE;
    }
    *value = data;
    KopDebugPrint(kLog, "I2C read: success - 0x%X (atempt %d)\n", data, attempt);
    return KOP_SUCCESS;
}

// One attempt of a combined write.
uint32_t I2cCombinedWriteOnce(I2cBitBang& bus, uint8_t device, const uint8_t frame[5], int attempt) {
    constexpr uint32_t kLog = KOP_DEBUG_PHY_WRITES;
    bus.Start();
    uint32_t status = bus.SendByte(device, kLog, "ERROR I2C write: clock out device address failed\n");
    if (status == KOP_SUCCESS) status = bus.SendByte(frame[0], kLog, "ERROR I2C write: clock out offset high failed\n");
    if (status == KOP_SUCCESS) status = bus.SendByte(frame[1], kLog, "ERROR I2C write: clock out offset low failed\n");
    if (status == KOP_SUCCESS) status = bus.SendByte(frame[2], kLog, "ERROR I2C write: clock out data high failed\n");
    if (status == KOP_SUCCESS) status = bus.SendByte(frame[3], kLog, "ERROR I2C write: clock out data low failed\n");
    if (status == KOP_SUCCESS) status = bus.SendByte(frame[4], kLog, "ERROR I2C write: clock out XSUM failed\n");
    if (status != KOP_SUCCESS) return status;
    // After the data the device is addressed again for reading, to fetch one byte that tells
    // whether it accepted the frame.
    bus.Start();
    status = bus.SendByte(static_cast<uint8_t>(device | 1), kLog,
                          "ERROR I2C write: clock out device address on re-start failed\n");
    if (status != KOP_SUCCESS) return status;
    const uint8_t answer = bus.ClockInByte();
    if (bus.ClockOutBit(false) != KOP_SUCCESS) {
        KopDebugPrint(kLog, "ERROR I2C write: clock out ACK failed\n");
        return KOP_IO_FAILURE;
    }
    bus.Stop();
    // An acknowledge for each byte is not enough for success: the answer must be 0xFF, and any
    // other value fails the attempt and leads to a retry if one is left.
    if (answer != 0xFF) {
        KopDebugPrint(kLog, "ERROR I2C write: invalid XSUM\n");
        return KOP_IO_FAILURE;
    }
    KopDebugPrint(kLog, "I2C write: success (atempt %d)\n", attempt);
    return KOP_SUCCESS;
}

// Runs a combined transfer under the PHY interface unless the caller holds it.
template <typename Transfer>
uint32_t I2cWithPhyInterface(KOP_ADAPTER_HANDLE handle, Transfer transfer) {
    // A caller that already holds the interface keeps it; it is released below only when it was
    // acquired here.
    if (handle->PhyInterfaceHeld == 1) return transfer();
    uint32_t status = KopAcquirePhyInterface(handle);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_PHY_READS, "ERROR: Failed to acquire PHY NVM ownership\n");
        return status;
    }
    status = transfer();
    KopReleasePhyInterface(handle);
    return status;
}

// Waits for the sideband command register's busy bit to clear; the last value read is kept.
bool I2cSidebandIdle(KOP_ADAPTER_HANDLE handle, uint32_t& value) {
    for (uint32_t i = 0; i < kSbPolls; ++i) {
        value = 0;
        KopReadMacRegister32(handle, kSbCommand, &value);
        // Bit 31 is the busy bit. With 1000 polls 10 microseconds apart, the wait lasts about 10
        // ms at most.
        if ((value & 0x80000000u) == 0) return true;
        KopDelayMicroseconds(kSbPollUs);
    }
    return false;
}

// Steps 2-5 of a sideband access; the status of the wait after the command is returned in result.
uint32_t I2cSidebandCommand(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint32_t destination, const uint32_t* data,
                            const char* failure, uint32_t& result) {
    uint32_t value = 0;
    // The register must be idle before a new command is written, or the one in progress would be
    // overwritten.
    if (!I2cSidebandIdle(handle, value)) {
        KopDebugPrint(KOP_DEBUG_PHY_READS, "ERROR: timeout on SB VBUS\n");
        return KOP_VBUS_ACCESS_FAILED;
    }
    // The register number takes bits 0 to 15, the low bit of the LAN port bit 16 and the
    // destination bits 28 to 30. Register 0x1234, destination 2, port 1 gives 0x20011234.
    KopWriteMacRegister32(handle, kSbCommand, reg | destination << 28 | (KopGetLanPort(handle) & 1) << 16);
    if (data != nullptr) KopWriteMacRegister32(handle, kSbData, *data);
    // A timeout after the command goes into result and not into the return value, so that the read
    // function can still fetch the data register before reporting it.
    result = KOP_SUCCESS;
    if (!I2cSidebandIdle(handle, value)) {
        KopDebugPrint(KOP_DEBUG_PHY_READS, "ERROR: timeout on SB VBUS\n");
        result = KOP_VBUS_ACCESS_FAILED;
    }
    // Checked on the last value of the second wait, even if that wait timed out. Either of bits 18
    // and 19 fails the access, and this failure takes precedence over the timeout.
    if ((value & 0xC0000) != 0) {
        KopDebugPrint(KOP_DEBUG_PHY_READS, "%s", failure);
        return KOP_VBUS_ACCESS_FAILED;
    }
    return KOP_SUCCESS;
}

}  // namespace

// ---- words and bytes by MDIO port ----

uint32_t _KopBrakReadI2CWordByMdioPort(KOP_ADAPTER_HANDLE handle, uint8_t reg, uint8_t device, uint8_t port,
                                       uint16_t* value) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering: %s\n", __func__);
    if (_KopBrakState(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (port > 3) {
        KopDebugPrint(KOP_DEBUG_PHY_READS, "Invalid port number\n");
        return KOP_INVALID_PARAMETER;
    }
    // The same flag decides about acquiring and releasing, so a caller's ownership is never
    // dropped here. Such a caller must also have cleared the port's bit-bang enable, because
    // I2cCommandMode is skipped for it.
    const bool take = handle->PhyInterfaceHeld != 1;
    if (take) {
        const uint32_t status = KopAcquirePhyFlashOwnership(handle);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(KOP_DEBUG_PHY_READS, "ERROR: Failed to acquire PHY NVM ownership\n");
            return status;
        }
        I2cCommandMode(handle, port);
    }
    // Only three bits of the device address, bits 1 to 3, go into the command. Device 0xA2 with
    // register 0x10 gives 0x09100000: 1 in bits 24 to 26, 0x10 in bits 16 to 23 and the read bit
    // 27.
    uint32_t status = KopWriteMacRegister32(handle, I2cReg(kI2cCommand, port),
                                            uint32_t{reg} << 16 | ((device >> 1) & 7u) << 24 | kI2cCommandRead);
    uint32_t answer = 0;
    if (status == KOP_SUCCESS) status = I2cWaitReady(handle, port, answer);
    if (status == KOP_SUCCESS) {
        // Ready only means that the command has ended. The register is read again for the error
        // bit and for the data in its low 16 bits. A null value is allowed: the read still runs
        // and its data is dropped.
        status = KopReadMacRegister32(handle, I2cReg(kI2cCommand, port), &answer);
        if (status == KOP_SUCCESS && (answer & kI2cCommandError) != 0) {
            KopDebugPrint(KOP_DEBUG_PHY_READS, "Can't read command to I2C (error on CMD CSR).\n");
            status = KOP_IO_FAILURE;
        }
        if (status == KOP_SUCCESS && value != nullptr) *value = static_cast<uint16_t>(answer);
    }
    if (take) KopReleasePhyFlashOwnership(handle);
    return status;
}

// Works like the word read, but takes the PHY interface instead of the flash ownership, and the
// release has to match.
uint32_t _KopBrakWriteI2CWordByMdioPort(KOP_ADAPTER_HANDLE handle, uint8_t reg, uint8_t device, uint8_t port,
                                        uint16_t value) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering: %s\n", __func__);
    if (_KopBrakState(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (port > 3) {
        KopDebugPrint(KOP_DEBUG_PHY_READS, "Invalid port number\n");
        return KOP_INVALID_PARAMETER;
    }
    const bool take = handle->PhyInterfaceHeld != 1;
    if (take) {
        const uint32_t status = KopAcquirePhyInterface(handle);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(KOP_DEBUG_PHY_READS, "ERROR: Failed to acquire PHY NVM ownership\n");
            return status;
        }
        I2cCommandMode(handle, port);
    }
    // The data travels in the command itself and the read bit stays clear: value 0xBEEF for
    // register 0x10 of device 0xA2 gives 0x0110BEEF.
    const uint32_t command = value | uint32_t{reg} << 16 | ((device >> 1) & 7u) << 24;
    uint32_t status = KopWriteMacRegister32(handle, I2cReg(kI2cCommand, port), command);
    uint32_t answer = 0;
    if (status == KOP_SUCCESS) status = I2cWaitReady(handle, port, answer);
    if (status == KOP_SUCCESS) {
        status = KopReadMacRegister32(handle, I2cReg(kI2cCommand, port), &answer);
        if (status == KOP_SUCCESS && (answer & kI2cCommandError) != 0) {
            KopDebugPrint(KOP_DEBUG_PHY_READS, "Can't write command to I2C (error on CMD CSR).\n");
            status = KOP_IO_FAILURE;
        }
    }
    if (take) KopReleasePhyInterface(handle);
    return status;
}

// Reads a whole word at reg and keeps its low byte; value is untouched on failure.
uint32_t _KopBrakReadI2CByteByMdioPort(KOP_ADAPTER_HANDLE handle, uint8_t reg, uint8_t device, uint32_t port,
                                       uint8_t* value) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering: %s\n", __func__);
    if (value == nullptr) return KOP_INVALID_PARAMETER;
    uint16_t word = 0;
    const uint32_t status = _KopBrakReadI2CWordByMdioPort(handle, reg, device, static_cast<uint8_t>(port), &word);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_EEPROM, "ERROR: Unable to read data.\n");
        return status;
    }
    *value = static_cast<uint8_t>(word);
    return KOP_SUCCESS;
}

// The port's command carries 16 bits, so a single byte is changed by reading the word at the even
// register, replacing one half and writing it back. If the read fails, nothing is written.
uint32_t _KopBrakWriteI2CByteByMdioPort(KOP_ADAPTER_HANDLE handle, uint8_t reg, uint8_t device, uint8_t port,
                                        uint8_t value) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering: %s\n", __func__);
    const uint8_t even = static_cast<uint8_t>(reg & 0xFE);
    uint16_t word = 0;
    uint32_t status = _KopBrakReadI2CWordByMdioPort(handle, even, device, port, &word);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_EEPROM, "ERROR: Unable to read data.\n");
        return status;
    }
    // An odd register is the high half. With 0x1234 read and 0xAB to store, register 0x11 writes
    // 0xAB34 and register 0x10 writes 0x12AB, both at 0x10.
    word = (reg & 1) != 0 ? static_cast<uint16_t>((word & 0x00FF) | value << 8)
                          : static_cast<uint16_t>((word & 0xFF00) | value);
    status = _KopBrakWriteI2CWordByMdioPort(handle, even, device, port, word);
    if (status != KOP_SUCCESS) KopDebugPrint(KOP_DEBUG_EEPROM, "ERROR: Unable to write data.\n");
    return status;
}

// ---- bytes of an I2C device ----

uint32_t _KopBrakReadI2CByte(KOP_ADAPTER_HANDLE handle, uint8_t offset, uint8_t device, uint8_t* value) {
    KopBrakFamilyState* state = _KopBrakState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (value == nullptr) return KOP_INVALID_PARAMETER;
    // The firmware takes the device and offset directly, so the MDIO port is worked out only for
    // the register path.
    if (I2cFirmwareRoad(handle, state->Hw)) return I2cFirmwareByte(handle, false, offset, device, value);
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering: %s\n", "_KopBrakReadI2CByteByMdioPort");
    uint16_t word = 0;
    const uint8_t port = static_cast<uint8_t>(I2cBytePort(handle, state->Hw));
    const uint32_t status = _KopBrakReadI2CWordByMdioPort(handle, offset, device, port, &word);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_EEPROM, "ERROR: Unable to read data.\n");
        return status;
    }
    *value = static_cast<uint8_t>(word);
    return KOP_SUCCESS;
}

// On the register path the command writes two bytes at once. The byte after the target is
// therefore read first and sent back unchanged beside the new one.
uint32_t _KopBrakWriteI2CByte(KOP_ADAPTER_HANDLE handle, uint8_t offset, uint8_t device, uint8_t value) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering: %s\n", __func__);
    KopBrakFamilyState* state = _KopBrakState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (I2cFirmwareRoad(handle, state->Hw)) return I2cFirmwareByte(handle, true, offset, device, &value);
    // The port is not range-checked here: the read of the following byte refuses a port above 3.
    const uint32_t port = I2cBytePort(handle, state->Hw);
    const bool take = handle->PhyInterfaceHeld != 1;
    if (take) {
        const uint32_t status = KopAcquirePhyInterface(handle);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(KOP_DEBUG_PHY_READS, "ERROR: Failed to acquire PHY NVM ownership\n");
            return status;
        }
        // Done before the read of the next byte, because functions called with the interface held
        // do not switch the mode themselves.
        I2cCommandMode(handle, port);
    }
    uint8_t next = 0;
    uint32_t current = 0;
    // The offset wraps within a byte: for 0xFF the neighbour read is offset 0. If this read fails,
    // nothing is written.
    uint32_t status = KopReadI2CByte(handle, static_cast<uint8_t>(offset + 1), device, &next);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kI2cLogRoad, "Can't read next byte from eeprom.\n");
    } else if ((status = KopReadMacRegister32(handle, I2cReg(kI2cCommand, port), &current)) != KOP_SUCCESS) {
        KopDebugPrint(kI2cLogRoad, "Can't read from I2C register.\n");
    } else {
        // The top four bits are kept from the register and bit 27 is dropped, which makes this a
        // write. With 0x20000000 read, device 0xA0, offset 0x10, next byte 0x55 and value 0xAB,
        // the command is 0x201055AB.
        const uint32_t command = (current & 0xF0000000u) | ((device >> 1) & 3u) << 24 | uint32_t{offset} << 16 |
                                 uint32_t{next} << 8 | value;
        status = KopWriteMacRegister32(handle, I2cReg(kI2cCommand, port), command);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kI2cLogRoad, "Can't write data to I2C eeprom at address %d.\n", offset);
        } else {
            uint32_t answer = 0;
            status = I2cWaitReady(handle, port, answer);
        }
    }
    if (take) KopReleasePhyInterface(handle);
    return status;
}

// Fixes the device at 0xA0; on the firmware path, offsets from 0x80 up may still be redirected to
// device 0.
uint32_t _KopBrakReadI2CEeprom8(KOP_ADAPTER_HANDLE handle, uint8_t offset, uint8_t* value) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering: %s\n", __func__);
    return _KopBrakReadI2CByte(handle, offset, kI2cModuleDevice, value);
}

uint32_t _KopBrakWriteI2CEeprom8(KOP_ADAPTER_HANDLE handle, uint8_t offset, uint8_t value) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering: %s\n", __func__);
    return _KopBrakWriteI2CByte(handle, offset, kI2cModuleDevice, value);
}

// ---- the combined protocol ----

uint32_t _KopBrakReadI2CCombinedUnlocked(KOP_ADAPTER_HANDLE handle, uint16_t reg, uint16_t* value, uint8_t device) {
    // Takes no ownership itself; the caller must hold the PHY interface for the whole call,
    // retries included.
    KopBrakFamilyState* state = _KopBrakState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (value == nullptr) return KOP_INVALID_PARAMETER;
    KopDebugPrint(KOP_DEBUG_PHY_READS, "I2C read: device 0x%X, offset: 0x%X, value ptr:%p.\n", device, reg,
                  static_cast<void*>(value));
    // The first byte holds bits 8 to 14 of the register, shifted left, with bit 0 set for a read.
    // Register 0x1234 gives 0x25, 0x34 and the checksum 0xA6. Bit 15 of the register is not sent.
    uint8_t frame[3] = {static_cast<uint8_t>(((reg >> 8) & 0x7F) << 1 | 1), static_cast<uint8_t>(reg), 0};
    frame[2] = I2cChecksum(frame, 2);
    I2cBitBang bus{handle, I2cReg(kI2cParams, state->I2cBitBangPort)};
    // Bit 0 is cleared because the attempt sets the direction itself.
    const uint8_t address = static_cast<uint8_t>(device & 0xFE);
    uint32_t status = KOP_SUCCESS;
    for (uint32_t attempt = 0; attempt < kI2cAttempts; ++attempt) {
        // Runs only before the second and third attempts, since the previous one may have stopped
        // halfway through a byte.
        if (attempt != 0) bus.BusClear();
        status = I2cCombinedReadOnce(bus, address, frame, value, static_cast<int>(attempt));
        if (status == KOP_SUCCESS) break;
    }
    return status;
}

// Like the unlocked read, it relies on the caller's ownership and makes up to three attempts,
// returning the status of the last one.
uint32_t _KopBrakWriteI2CCombinedUnlocked(KOP_ADAPTER_HANDLE handle, uint16_t reg, uint16_t value, uint8_t device) {
    KopBrakFamilyState* state = _KopBrakState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    KopDebugPrint(KOP_DEBUG_PHY_WRITES, "I2C write: device 0x%X, offset: 0x%X, value 0x%X.\n", device, reg, value);
    // Bit 0 of the first byte stays clear for a write. Register 0x1234 with value 0xABCD gives
    // 0x24, 0x34, 0xAB, 0xCD and the checksum 0x2E, which covers the four bytes before it.
    uint8_t frame[5] = {static_cast<uint8_t>(((reg >> 8) & 0x7F) << 1), static_cast<uint8_t>(reg),
                        static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value), 0};
    frame[4] = I2cChecksum(frame, 4);
    I2cBitBang bus{handle, I2cReg(kI2cParams, state->I2cBitBangPort)};
    const uint8_t address = static_cast<uint8_t>(device & 0xFE);
    uint32_t status = KOP_SUCCESS;
    for (uint32_t attempt = 0; attempt < kI2cAttempts; ++attempt) {
        if (attempt != 0) bus.BusClear();
        status = I2cCombinedWriteOnce(bus, address, frame, static_cast<int>(attempt));
        if (status == KOP_SUCCESS) break;
    }
    return status;
}

// Ownership is taken once around all attempts, so other users of the interface can't come in
// between a failed attempt and its retry.
uint32_t _KopBrakReadI2CCombined(KOP_ADAPTER_HANDLE handle, uint16_t reg, uint16_t* value, uint8_t device) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering: %s.\n", __func__);
    if (_KopBrakState(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    return I2cWithPhyInterface(handle, [&] { return _KopBrakReadI2CCombinedUnlocked(handle, reg, value, device); });
}

uint32_t _KopBrakWriteI2CCombined(KOP_ADAPTER_HANDLE handle, uint16_t reg, uint16_t value, uint8_t device) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering: %s.\n", __func__);
    if (_KopBrakState(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    return I2cWithPhyInterface(handle, [&] { return _KopBrakWriteI2CCombinedUnlocked(handle, reg, value, device); });
}

// ---- sideband registers ----

uint32_t _KopBrakReadSBVbusRegister32(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint32_t destination, uint32_t* value) {
    // The limits keep the fields of the command word apart: a larger register would run into the
    // port bit, and a destination above 7 would reach the busy bit.
    if (destination > 7 || reg > 0xFFFF || value == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t result = KOP_SUCCESS;
    const uint32_t status = I2cSidebandCommand(handle, reg, destination, nullptr,
                                               "ERROR: register read through SB VBUS failed", result);
    if (status != KOP_SUCCESS) return status;
    // Reached also when the wait after the command timed out; value is then filled, but result
    // still reports the failure.
    KopReadMacRegister32(handle, kSbData, value);
    return result;
}

uint32_t _KopBrakWriteSBVbusRegister32(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint32_t destination, uint32_t value) {
    if (destination > 7 || reg > 0xFFFF) return KOP_INVALID_PARAMETER;
    uint32_t result = KOP_SUCCESS;
    const uint32_t status = I2cSidebandCommand(handle, reg, destination, &value,
                                               "ERROR: register write through SB VBUS failed", result);
    // An error found by the command comes first; otherwise the outcome of the wait after it is
    // returned.
    return status != KOP_SUCCESS ? status : result;
}
