// The 100G module's clock operations: the clock generation unit (CGU) through its admin commands,
// the SMA connectors through the I2C GPIO expander, the PHY recovered-clock outputs, and the GNSS
// receiver spoken to in UBX over I2C. Every operation but the supported-check and the input name
// holds the tools queue while it works.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "halv_common.h"
#include "halv_i.h"
#include "halv_osdep.h"
#include "halv_timing.h"
#include "kop.h"
#include "kopdeviceids.h"

namespace {

// These masks select the log category for KopDebugPrint. kCguLogError also carries progress and
// success lines, such as the one after a recovered clock output is set, so output under it is not
// proof of a failure.
constexpr uint32_t kCguLogEnter = 0x10000;
constexpr uint32_t kCguLogError = 0x80000;
constexpr uint32_t kCguLogQueue = 0x800000;

constexpr uint64_t kCguGpsTopology = 0x2500000;
constexpr uint16_t kCguGpsBus = 0x42;
// Register of the receiver's data stream. Repeated reads of it continue where the last one ended,
// which is why the stream reader never advances the register number.
constexpr uint16_t kCguGpsStream = 0xFF;
// Register holding the number of bytes waiting, read by _KopHalvGpsReadData as two bytes with the
// high byte first.
constexpr uint16_t kCguGpsAvailable = 0xFD;
constexpr uint32_t kCguGpsPiece = 15;
constexpr uint16_t kCguGpsInfoMinimum = 48;
// Single-byte reads spent looking for the sync byte in one attempt. With kCguGpsAttempts at 10,
// _KopHalvGpsGetInfo may issue up to 20,000 of them while it holds the tools queue.
constexpr uint32_t kCguGpsSyncTries = 2000;
constexpr uint32_t kCguGpsAttempts = 10;
constexpr uint32_t kCguGpsAckTries = 4095;
// Polls of the waiting length, kCguGpsLengthDelayMs apart: a silent receiver costs 255 * 10 ms,
// about 2.55 seconds, before the read goes on with a length of zero.
constexpr uint32_t kCguGpsLengthPolls = 255;
constexpr uint32_t kCguGpsLengthDelayMs = 10;
// The largest size the 16-bit in/out size of _KopHalvGpsReadData can express.
constexpr uint32_t kCguGpsRawBuffer = 65535;
// Bytes before a UBX payload: two sync bytes, class, id and a 16-bit little-endian payload length.
// Two checksum bytes follow the payload, so a whole message is the payload plus 8.
constexpr uint32_t kCguUbxHeader = 6;
constexpr uint32_t kCguUbxBlock = 24;

// The tools queue held for one operation; given back (and logged) when it leaves scope.
class CguToolsQueue {
public:
    // Operations nest this guard: _KopHalvGpsGetInfo still holds one when _KopHalvGpsWriteData
    // creates its own for the same handle. The code therefore relies on _KopHalvAcquireToolsAq
    // accepting a second acquire while the first is held.
    explicit CguToolsQueue(KOP_ADAPTER_HANDLE handle) : Handle_(handle) {
        Status_ = _KopHalvAcquireToolsAq(handle);
        if (Status_ != KOP_SUCCESS) KopDebugPrint(kCguLogQueue, "ERROR: Could not acquire Tools Q\n");
    }
    ~CguToolsQueue() {
        // A failed acquire took nothing, so releasing here would give back a hold that belongs to
        // an outer operation.
        if (Status_ != KOP_SUCCESS) return;
        _KopHalvReleaseToolsAq(Handle_);
        KopDebugPrint(kCguLogQueue, "Releasing Tools Q\n");
    }
    // A copy would release the queue a second time for one acquire.
    CguToolsQueue(const CguToolsQueue&) = delete;
    CguToolsQueue& operator=(const CguToolsQueue&) = delete;
    uint32_t Status() const { return Status_; }

private:
    KOP_ADAPTER_HANDLE Handle_;
    uint32_t Status_;
};

halv_hw* CguHw(KOP_ADAPTER_HANDLE handle) {
    // The result points into the family state, so it is valid only as long as that state. Null
    // means the handle has none, which the public operations report as KOP_ADAPTER_HANDLE_INVALID
    // before they touch the queue.
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    return state != nullptr ? &state->Hw : nullptr;
}

uint32_t CguFail(const char* text) {
    // The text goes through "%s" so that a percent sign in it is not taken as a format. The fixed
    // return value lets callers log and leave in one statement.
    KopDebugPrint(kCguLogError, "%s", text);
    return KOP_ADMIN_QUEUE_COMMAND_FAILED;
}

// ---- GNSS receiver over I2C ----

int32_t CguGpsRead(halv_hw* hw, uint16_t reg, uint8_t* data, uint32_t count) {
    // The length is cut to 8 bits. Stream reads stay at 15 or below, and the length poll passes
    // 0x82, which also fits.
    return halv_aq_read_i2c(hw, kCguGpsTopology, kCguGpsBus, reg, static_cast<uint8_t>(count), data, nullptr);
}

// Reads count bytes of the stream in pieces of at most 15.
int32_t CguGpsReadStream(halv_hw* hw, uint8_t* data, uint32_t count) {
    // For 32 bytes the pieces are 15, 15 and 2. A count of 0 issues no read and succeeds. When a
    // later piece fails, the earlier ones are already in the buffer and gone from the stream, so a
    // caller cannot simply repeat the call.
    for (uint32_t done = 0; done < count;) {
        const uint32_t piece = std::min(count - done, kCguGpsPiece);
        const int32_t status = CguGpsRead(hw, kCguGpsStream, data + done, piece);
        if (status != HALV_SUCCESS) return status;
        done += piece;
    }
    return HALV_SUCCESS;
}

uint32_t CguGpsPresence(KOP_ADAPTER_HANDLE handle, bool* present);

// One attempt at the reply of the version poll: sync byte, header, payload and checksum.
bool CguGpsReadReply(halv_hw* hw, std::vector<uint8_t>& reply) {
    uint8_t byte = 0;
    bool synced = false;
    // Bytes ahead of the sync byte are dropped. A read error ends the attempt at once, while a run
    // of 2,000 other bytes ends it below.
    for (uint32_t i = 0; i < kCguGpsSyncTries && !synced; ++i) {
        if (CguGpsRead(hw, kCguGpsStream, &byte, 1) != HALV_SUCCESS) return false;
        synced = byte == 0xB5;
    }
    if (!synced) return false;
    // The sync byte has already been taken off the stream, so it is preset here and only the five
    // remaining header bytes are read.
    uint8_t header[kCguUbxHeader] = {0xB5};
    if (CguGpsReadStream(hw, header + 1, kCguUbxHeader - 1) != HALV_SUCCESS) return false;
    // The length is little-endian: bytes 0x28 and 0x01 give 0x0128, that is 296. Widening to 32
    // bits keeps the size computed below from wrapping at the largest length.
    const uint32_t payload = header[4] | uint32_t{header[5]} << 8;
    // assign replaces whatever a failed earlier attempt left, because the caller passes the same
    // vector to each attempt. The resize then makes room for the payload and its two checksum
    // bytes.
    reply.assign(header, header + kCguUbxHeader);
    reply.resize(kCguUbxHeader + payload + 2);
    return CguGpsReadStream(hw, reply.data() + kCguUbxHeader, payload + 2) == HALV_SUCCESS;
}

// The UBX set-value message that turns RF monitoring on or off.
std::vector<uint8_t> CguUbxMonitoring(bool on) {
    // The message is 17 bytes: 6 of header, 9 of payload and 2 of checksum. The on/off value is
    // the last payload byte, at index 14, and the checksum goes into indexes 15 and 16, so a
    // change of payload length moves all of these.
    std::vector<uint8_t> message = {0xB5, 0x62, 0x06, 0x8A, 0x09, 0x00, 0x00, 0x01, 0x00, 0x00,
                                    0x59, 0x03, 0x91, 0x20, static_cast<uint8_t>(on ? 1 : 0), 0, 0};
    uint8_t a = 0, b = 0;
    // The checksum leaves out the last two bytes of the size it is given, so the full message size
    // is passed although those bytes are not filled in yet.
    _KopHalvCalcUbxMessageChecksum(message.data(), static_cast<uint32_t>(message.size()), &a, &b);
    message[15] = a;
    message[16] = b;
    return message;
}

}  // namespace

// Computes two running 8-bit sums over everything between the sync bytes and the checksum field.
// For the version poll in _KopHalvGpsGetInfo the summed bytes are 0A 04 00 00: a ends at 0x0E, and
// b runs 0x0A, 0x18, 0x26, 0x34, which are that message's last two bytes.
uint32_t _KopHalvCalcUbxMessageChecksum(const uint8_t* message, uint32_t size, uint8_t* ck_a, uint8_t* ck_b) {
    if (message == nullptr || ck_a == nullptr || ck_b == nullptr || size < 2) {
        KopDebugPrint(kCguLogError, "ERROR: Either UbxMessage/CrcA/CrcB is NULL or UbxMessageSize is 0\n");
        return KOP_INVALID_PARAMETER;
    }
    uint8_t a = 0, b = 0;
    // The size counts the two sync bytes and the two checksum bytes, and the loop skips both
    // pairs. Sizes 2 to 4 leave nothing to sum and yield 0 and 0 with success.
    for (uint32_t i = 2; i + 2 < size; ++i) {
        a = static_cast<uint8_t>(a + message[i]);
        // b adds the value a has just taken, which makes the result depend on byte order. Swapping
        // the two statements would give a checksum the receiver does not expect.
        b = static_cast<uint8_t>(b + a);
    }
    *ck_a = a;
    *ck_b = b;
    return KOP_SUCCESS;
}

// Compares the IDs already stored in the hardware record with the model table, so no firmware
// command is sent. An adapter that is not listed is a success with 0.
uint32_t _KopHalvIsCguConfigSupported(KOP_ADAPTER_HANDLE handle, uint8_t* supported) {
    KopDebugPrint(kCguLogEnter, "Entering %s\n", __func__);
    halv_hw* hw = CguHw(handle);
    if (hw == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (supported == nullptr) return KOP_INVALID_PARAMETER;
    *supported = 0;
    for (const KOP_HALV_SUBSYSTEM_ROW& model : KOP_HALV_CGU_MODELS) {
        // The search does not stop at the first matching device ID, so the subsystems of one
        // device may be spread over several rows.
        if (model.DeviceId != hw->device_id) continue;
        for (uint8_t i = 0; i < model.SubsystemCount; ++i) {
            if (model.SubsystemIds[i] == hw->subsystem_device_id) *supported = 1;
        }
    }
    return KOP_SUCCESS;
}

// ---- SMA ----

uint32_t _KopHalvGetSmaConfiguration(KOP_ADAPTER_HANDLE handle, KOP_SMA_CONFIGURATION* config) {
    KopDebugPrint(kCguLogEnter, "Entering %s\n", __func__);
    halv_hw* hw = CguHw(handle);
    if (hw == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    CguToolsQueue queue(handle);
    if (queue.Status() != KOP_SUCCESS) return queue.Status();
    if (config == nullptr) {
        KopDebugPrint(kCguLogError, "ERROR: SmaConfig is NULL\n");
        return KOP_INVALID_PARAMETER;
    }
    // Both connectors share one byte of expander pins: bits 4 and 5 carry SMA1, bits 3, 6 and 7
    // carry SMA2.
    uint8_t state = 0;
    if (halv_get_sma_config(hw, &state) != HALV_SUCCESS) {
        return CguFail("Error: Failed to read state of SW expander pins\n");
    }
    static constexpr uint32_t kSma1[4] = {3, 1, 2, 0};  // by state bits 5-4
    // This is the inverse of kSma1Bits in the setter: pins 0x30 give index 3 and so configuration
    // 0, while pins 0x00 give index 0 and so configuration 3. Change both tables together.
    config->Sma1 = kSma1[(state >> 4) & 3];
    switch (state & 0xC8) {
        case 0xC8: config->Sma2 = 0; break;
        case 0x48: config->Sma2 = 1; break;
        case 0x88: config->Sma2 = 2; break;
        case 0xC0: config->Sma2 = 3; break;
        case 0x40: config->Sma2 = 4; break;
        default:
            // Of the eight patterns of these three bits five are known. The others, 0x00, 0x08 and
            // 0x80, become 255 while the call still succeeds, so callers must check for that
            // value.
            config->Sma2 = 255;
            KopDebugPrint(kCguLogError, "Error: Invalid state of SMA2 control pins\n");
            break;
    }
    return KOP_SUCCESS;
}

// The two settings come packed in one value, SMA1 in the low 32 bits and SMA2 in the high 32 bits.
// For 0x0000000200000001 SMA1 is 1 and SMA2 is 2, giving pins 0x10 | 0x88 = 0x98 beside the three
// low bits that are kept.
uint32_t _KopHalvSetSmaConfiguration(KOP_ADAPTER_HANDLE handle, uint64_t config) {
    KopDebugPrint(kCguLogEnter, "Entering %s\n", __func__);
    halv_hw* hw = CguHw(handle);
    if (hw == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    CguToolsQueue queue(handle);
    if (queue.Status() != KOP_SUCCESS) return queue.Status();
    uint8_t map = 0;
    if (halv_read_gpio_expander_reg(hw, 9, &map) != HALV_SUCCESS) {
        return CguFail("Error: Failed to read SW expander IO map\n");
    }
    // Clears bits 3 to 7 of the IO map, exactly the pins that kSma1Bits and kSma2Bits can set, and
    // keeps bits 0 to 2 as read.
    if (halv_write_gpio_expander_reg(hw, 9, map & 0x07) != HALV_SUCCESS) {
        return CguFail("Error: Failed to write SW expander IO map\n");
    }
    uint8_t state = 0;
    if (halv_get_sma_config(hw, &state) != HALV_SUCCESS) {
        return CguFail("Error: Failed to read state of SW expander pins\n");
    }
    // The three low pins belong to neither connector, so their current state is carried into the
    // byte written back. Without the read the write would change them too.
    state &= 0x07;
    const uint32_t sma1 = static_cast<uint32_t>(config);
    const uint32_t sma2 = static_cast<uint32_t>(config >> 32);
    static constexpr uint8_t kSma1Bits[4] = {0x30, 0x10, 0x20, 0x00};
    static constexpr uint8_t kSma2Bits[5] = {0xC8, 0x48, 0x88, 0xC0, 0x40};
    if (sma1 > 3) {
        KopDebugPrint(kCguLogError, "Error: Invalid SMA1 configuration\n");
        return KOP_INVALID_PARAMETER;
    }
    state |= kSma1Bits[sma1];
    // The bound matches the five entries of kSma2Bits; SMA1 has only four, hence the different
    // limits.
    if (sma2 > 4) {
        KopDebugPrint(kCguLogError, "Error: Invalid SMA2 configuration\n");
        return KOP_INVALID_PARAMETER;
    }
    state |= kSma2Bits[sma2];
    if (halv_set_sma_config(hw, state) != HALV_SUCCESS) {
        return CguFail("Error: Failed to write new state of SW expander pins\n");
    }
    return KOP_SUCCESS;
}

// ---- recovered clock ----

uint32_t _KopHalvGetPhyRecoveredClockOutput(KOP_ADAPTER_HANDLE handle, uint32_t output, uint8_t* enabled) {
    KopDebugPrint(kCguLogEnter, "Entering %s\n", __func__);
    halv_hw* hw = CguHw(handle);
    if (hw == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    CguToolsQueue queue(handle);
    if (queue.Status() != KOP_SUCCESS) return queue.Status();
    if (enabled == nullptr) {
        KopDebugPrint(kCguLogError, "ERROR: Enabled is NULL\n");
        return KOP_INVALID_PARAMETER;
    }
    uint8_t port = 0xFF, flags = 0;
    // Any output number other than 0 selects output 1. Only bit 0 of the returned flags is used,
    // and the caller's value stays untouched when the command fails.
    if (halv_aq_get_phy_rec_clk_out(hw, output != 0 ? 1 : 0, &port, &flags, nullptr) != HALV_SUCCESS) {
        KopDebugPrint(kCguLogError,
                      "Error: Failed to obtain status of phy recovered clock output - last AQ error: 0x%02X\n",
                      hw->cq[HALV_CQ_ADMIN].last_fw_status);
        return KOP_ADMIN_QUEUE_COMMAND_FAILED;
    }
    *enabled = flags & 1;
    return KOP_SUCCESS;
}

uint32_t _KopHalvSetPhyRecoveredClockOutput(KOP_ADAPTER_HANDLE handle, uint32_t output, uint8_t enable) {
    KopDebugPrint(kCguLogEnter, "Entering %s\n", __func__);
    halv_hw* hw = CguHw(handle);
    if (hw == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    CguToolsQueue queue(handle);
    if (queue.Status() != KOP_SUCCESS) return queue.Status();
    if (halv_aq_set_phy_rec_clk_out(hw, output != 0 ? 1 : 0, enable != 0, nullptr) != HALV_SUCCESS) {
        // The firmware's last status is read while the guard still holds the queue, before another
        // command can replace it.
        KopDebugPrint(kCguLogError, "Error: Failed to set phy recovered clock output - last AQ error: 0x%02X\n",
                      hw->cq[HALV_CQ_ADMIN].last_fw_status);
        return KOP_ADMIN_QUEUE_COMMAND_FAILED;
    }
    // The text names the pin by output number: SCL for 0 and SDA for any other value, the same
    // folding as in the command.
    KopDebugPrint(kCguLogError, "Recovered clock output pin %s %s\n", output != 0 ? "SDA" : "SCL",
                  enable != 0 ? "enabled" : "disabled");
    return KOP_SUCCESS;
}

// ---- CGU ----

uint32_t _KopHalvGetCguAbilities(KOP_ADAPTER_HANDLE handle, KOP_CGU_ABILITIES* abilities) {
    KopDebugPrint(kCguLogEnter, "Entering %s\n", __func__);
    halv_hw* hw = CguHw(handle);
    if (hw == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    CguToolsQueue queue(handle);
    if (queue.Status() != KOP_SUCCESS) return queue.Status();
    if (abilities == nullptr) {
        KopDebugPrint(kCguLogError, "ERROR: Abilities is NULL\n");
        return KOP_INVALID_PARAMETER;
    }
    // The reply is taken into a local buffer, so a failed command leaves the caller's structure as
    // it was. Bytes 0 to 3, 4 to 19 and 20 are handed on, and the last three are dropped.
    uint8_t reply[24] = {};
    if (halv_aq_get_cgu_abilities(hw, reply) != HALV_SUCCESS) return CguFail("Error: Failed to obtain CGU abilities\n");
    std::memcpy(abilities->Header, reply, 4);
    std::memcpy(abilities->Block, reply + 4, 16);
    abilities->Last = reply[20];
    return KOP_SUCCESS;
}

uint32_t _KopHalvGetCguInfo(KOP_ADAPTER_HANDLE handle, KOP_CGU_INFO* info) {
    KopDebugPrint(kCguLogEnter, "Entering %s\n", __func__);
    halv_hw* hw = CguHw(handle);
    if (hw == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    CguToolsQueue queue(handle);
    if (queue.Status() != KOP_SUCCESS) return queue.Status();
    if (info == nullptr) {
        KopDebugPrint(kCguLogError, "ERROR: CguInfo is NULL\n");
        return KOP_INVALID_PARAMETER;
    }
    uint32_t id = 0, config = 0, firmware = 0;
    if (halv_aq_get_cgu_info(hw, &id, &config, &firmware) != HALV_SUCCESS) {
        return CguFail("Error: Failed to obtain CGU information\n");
    }
    info->CguId = id;
    // Splits the version word with its most significant byte first: 0x01020304 becomes 1, 2, 3, 4
    // on a host of either byte order.
    for (int i = 0; i < 4; ++i) info->ConfigVersion[i] = static_cast<uint8_t>(config >> (24 - 8 * i));
    info->FirmwareVersion = firmware;
    return KOP_SUCCESS;
}

uint32_t _KopHalvGetCguInputConfig(KOP_ADAPTER_HANDLE handle, uint8_t input, KOP_CGU_INPUT_CONFIG* config) {
    KopDebugPrint(kCguLogEnter, "Entering %s\n", __func__);
    halv_hw* hw = CguHw(handle);
    if (hw == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    CguToolsQueue queue(handle);
    if (queue.Status() != KOP_SUCCESS) return queue.Status();
    if (config == nullptr) {
        KopDebugPrint(kCguLogError, "ERROR: InputConfig is NULL\n");
        return KOP_INVALID_PARAMETER;
    }
    // The raw answer is decoded by offset: status at 1, type at 2, flag bytes at 3 and 12, and the
    // little-endian frequency and phase delay at 4 and 8.
    uint8_t answer[16] = {};
    if (halv_aq_get_input_pin_cfg(hw, answer, input) != HALV_SUCCESS) {
        return CguFail("Error: Failed to obtain CGU input configuration\n");
    }
    const uint8_t status = answer[1];
    config->Status = status;
    config->Type = answer[2];
    config->Flag0 = answer[3] & 1;
    config->Flag2 = (answer[3] >> 2) & 1;
    config->Flag3 = (answer[3] >> 3) & 1;
    config->Flag7 = (answer[3] >> 7) & 1;
    config->Frequency = halv_load_le32(answer + 4);
    config->PhaseDelay = halv_load_le32(answer + 8);
    config->Flag2Bit5 = (answer[12] >> 5) & 1;
    config->Flag2Bit6 = (answer[12] >> 6) & 1;
    // The log calls status 0 valid and 30 invalid, where 30 is bits 1 to 4 all set (scm, cfm, gst
    // and pfm). Anything else is shown as validating. Bit 5 is not printed.
    KopDebugPrint(kCguLogError,
                  "Input %02u | %10s | los: %d | scm: %d | cfm: %d | gst: %d | pfm: %d | esync: %d | split_xo: %d\n",
                  input, status == 0 ? "valid" : status == 30 ? "invalid" : "validating", status & 1,
                  (status >> 1) & 1, (status >> 2) & 1, (status >> 3) & 1, (status >> 4) & 1, (status >> 6) & 1,
                  (status >> 7) & 1);
    return KOP_SUCCESS;
}

uint32_t _KopHalvSetCguInputConfig(KOP_ADAPTER_HANDLE handle, uint8_t input, KOP_CGU_INPUT_CONFIG* config) {
    KopDebugPrint(kCguLogEnter, "Entering %s\n", __func__);
    halv_hw* hw = CguHw(handle);
    if (hw == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    CguToolsQueue queue(handle);
    if (queue.Status() != KOP_SUCCESS) return queue.Status();
    if (config == nullptr) {
        KopDebugPrint(kCguLogError, "ERROR: InputConfig is NULL\n");
        return KOP_INVALID_PARAMETER;
    }
    // Puts the two flags back at bits 5 and 6, where the getter found them in answer byte 12; both
    // set give 0x60.
    const uint8_t second = static_cast<uint8_t>((config->Flag2Bit5 & 1) << 5 | (config->Flag2Bit6 & 1) << 6);
    // Frequency and phase delay go out as two commands, told apart by 0x40 and 0x80. If the first
    // fails the second is not sent, and if only the second fails the new frequency has already
    // been accepted.
    if (halv_aq_set_input_pin_cfg(hw, input, 0x40, second, config->Frequency, 0) != HALV_SUCCESS ||
        halv_aq_set_input_pin_cfg(hw, input, 0x80, second, 0, static_cast<int32_t>(config->PhaseDelay)) !=
            HALV_SUCCESS) {
        return CguFail("Error: Failed to set CGU input configuration\n");
    }
    return KOP_SUCCESS;
}

uint32_t _KopHalvGetCguOutputConfig(KOP_ADAPTER_HANDLE handle, uint8_t output, KOP_CGU_OUTPUT_CONFIG* config) {
    KopDebugPrint(kCguLogEnter, "Entering %s\n", __func__);
    halv_hw* hw = CguHw(handle);
    if (hw == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    CguToolsQueue queue(handle);
    if (queue.Status() != KOP_SUCCESS) return queue.Status();
    if (config == nullptr) {
        KopDebugPrint(kCguLogError, "ERROR: OutputConfig is NULL\n");
        return KOP_INVALID_PARAMETER;
    }
    uint8_t flags = 0, source = 0;
    uint32_t frequency = 0;
    int32_t phase = 0;
    if (halv_aq_get_output_pin_cfg(hw, output, &flags, &source, &frequency, &phase) != HALV_SUCCESS) {
        return CguFail("Error: Failed to obtain CGU output configuration\n");
    }
    config->Flag0 = flags & 1;
    config->Flag1 = (flags >> 1) & 1;
    config->Flag2 = (flags >> 2) & 1;
    // The source byte holds two fields, the low five bits and the high three: 0xA3 gives Source 3
    // and SourceHigh 5.
    config->Source = source & 0x1F;
    config->SourceHigh = static_cast<uint8_t>(source >> 5);
    config->Frequency = frequency;
    config->PhaseDelay = static_cast<uint32_t>(phase);
    return KOP_SUCCESS;
}

uint32_t _KopHalvSetCguOutputConfigEx(KOP_ADAPTER_HANDLE handle, uint8_t output, KOP_CGU_OUTPUT_CONFIG* config,
                                      uint8_t flags) {
    KopDebugPrint(kCguLogEnter, "Entering %s\n", __func__);
    halv_hw* hw = CguHw(handle);
    if (hw == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    CguToolsQueue queue(handle);
    if (queue.Status() != KOP_SUCCESS) return queue.Status();
    if (config == nullptr) {
        KopDebugPrint(kCguLogError, "ERROR: OutputConfig is NULL\n");
        return KOP_INVALID_PARAMETER;
    }
    // Only the low five bits of the source are sent, so SourceHigh from a previous read has no
    // effect. The phase delay returns to the signed form the getter converted it from.
    if (halv_aq_set_output_pin_cfg(hw, output, flags, config->Source & 0x1F, config->Frequency,
                                   static_cast<int32_t>(config->PhaseDelay)) != HALV_SUCCESS) {
        return CguFail("Error: Failed to set CGU output configuration\n");
    }
    return KOP_SUCCESS;
}

uint32_t _KopHalvSetCguOutputConfig(KOP_ADAPTER_HANDLE handle, uint8_t output, KOP_CGU_OUTPUT_CONFIG* config) {
    KopDebugPrint(kCguLogEnter, "Entering %s\n", __func__);
    if (CguHw(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    CguToolsQueue queue(handle);
    if (queue.Status() != KOP_SUCCESS) return queue.Status();
    if (config == nullptr) {
        KopDebugPrint(kCguLogError, "ERROR: OutputConfig is NULL\n");
        return KOP_INVALID_PARAMETER;
    }
    // Bits 2 to 4 are always set, whatever the configuration's Flag2 holds, and only Flag0 and
    // Flag1 vary: Flag0 alone gives 0x1D and both give 0x1F. Callers that need other flag bits use
    // the Ex form.
    const uint8_t flags = static_cast<uint8_t>((config->Flag1 & 1) << 1 | (config->Flag0 & 1) | 0x1C);
    return _KopHalvSetCguOutputConfigEx(handle, output, config, flags);
}

uint32_t _KopHalvGetCguReferencePriority(KOP_ADAPTER_HANDLE handle, uint8_t dpll, uint8_t input, uint8_t* priority) {
    KopDebugPrint(kCguLogEnter, "Entering %s\n", __func__);
    halv_hw* hw = CguHw(handle);
    if (hw == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    CguToolsQueue queue(handle);
    if (queue.Status() != KOP_SUCCESS) return queue.Status();
    if (priority == nullptr) {
        KopDebugPrint(kCguLogError, "ERROR: Priority is NULL\n");
        return KOP_INVALID_PARAMETER;
    }
    if (halv_aq_get_cgu_ref_prio(hw, dpll, input, priority) != HALV_SUCCESS) {
        return CguFail("Error: Failed to obtain CGU reference priority\n");
    }
    return KOP_SUCCESS;
}

uint32_t _KopHalvSetCguReferencePriority(KOP_ADAPTER_HANDLE handle, uint8_t dpll, uint8_t input, uint8_t priority) {
    KopDebugPrint(kCguLogEnter, "Entering %s\n", __func__);
    halv_hw* hw = CguHw(handle);
    if (hw == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    CguToolsQueue queue(handle);
    if (queue.Status() != KOP_SUCCESS) return queue.Status();
    if (halv_aq_set_cgu_ref_prio(hw, dpll, input, priority) != HALV_SUCCESS) {
        return CguFail("Error: Failed to set CGU reference priority\n");
    }
    return KOP_SUCCESS;
}

// Works from the device ID and a name table alone, so it does not need the tools queue. snprintf
// cuts a long name to the size given and ends it with a zero, for which the size must be at least
// 1.
uint32_t _KopHalvGetCguInputName(KOP_ADAPTER_HANDLE handle, uint8_t input, uint8_t size, char* name) {
    KopDebugPrint(kCguLogEnter, "Entering %s\n", __func__);
    halv_hw* hw = CguHw(handle);
    if (hw == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (size == 0 || name == nullptr) {
        KopDebugPrint(kCguLogError, "ERROR: InputNameLength is 0 or InputName is NULL\n");
        return KOP_INVALID_PARAMETER;
    }
    const bool first = hw->device_id == KOP_HALV_CGU_MODELS[0].DeviceId;
    const bool second = hw->device_id == KOP_HALV_CGU_MODELS[1].DeviceId;
    if (!first && !second) {
        std::snprintf(name, size, "Pin %i", input);
        return KOP_SUCCESS;
    }
    uint32_t index = input;
    // The second model skips entries 4 and 5 of the name table: inputs 0 to 3 map to themselves, 4
    // becomes 6 and 7 becomes 9, the last valid entry.
    if (second && index > 3) index += 2;
    if (index >= 10) {
        KopDebugPrint(kCguLogError, "ERROR: Invalid index of CGU input\n");
        // An input past the table leaves the name buffer unwritten and still returns success, so
        // callers should preset the buffer.
        return KOP_SUCCESS;
    }
    std::snprintf(name, size, "%s", halv_cgu_input_pin_name(index));
    return KOP_SUCCESS;
}

uint32_t _KopHalvGetCguDpllStatus(KOP_ADAPTER_HANDLE handle, uint8_t dpll, KOP_CGU_DPLL_STATUS* status) {
    KopDebugPrint(kCguLogEnter, "Entering %s\n", __func__);
    halv_hw* hw = CguHw(handle);
    if (hw == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    CguToolsQueue queue(handle);
    if (queue.Status() != KOP_SUCCESS) return queue.Status();
    if (status == nullptr) {
        KopDebugPrint(kCguLogError, "ERROR: DpllStatus is NULL\n");
        return KOP_INVALID_PARAMETER;
    }
    uint8_t state = 0, mode = 0;
    uint16_t reference = 0;
    int64_t offset = 0;
    if (halv_aq_get_cgu_dpll_status(hw, dpll, &state, &reference, &offset, &mode) != HALV_SUCCESS) {
        return CguFail("Error: Failed to obtain CGU DPLL status\n");
    }
    for (int i = 0; i < 7; ++i) status->State[i] = (state >> i) & 1;
    static constexpr int kReferenceBits[5] = {0, 1, 2, 5, 7};
    for (int i = 0; i < 5; ++i) status->Reference[i] = (reference >> kReferenceBits[i]) & 1;
    status->ReferenceBits8To12 = static_cast<uint8_t>((reference >> 8) & 0x1F);
    // The three top bits count only up to 4: 0x8000 gives 4, while 0xA000 and above would give 5
    // to 7 and are reported as 255.
    status->ReferenceBits13To15 = reference < 0xA000 ? (reference >> 13) & 7u : 255u;
    // The offset is split into whole units of 100,000 and thousandths of them. An offset of
    // -12,345,678 gives -123 here and 456 as the fraction; the sign is carried by the whole part.
    status->PhaseOffset = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(offset / 100000)));
    // Negating in unsigned arithmetic keeps the most negative 64-bit value well defined, where
    // negating the signed value would overflow.
    const uint64_t magnitude = offset < 0 ? 0 - static_cast<uint64_t>(offset) : static_cast<uint64_t>(offset);
    status->PhaseOffsetFraction = static_cast<int32_t>((magnitude / 100) % 1000);
    // Modes 10, 11 and 15 are renumbered 0, 1 and 2, and any other mode becomes 255.
    status->Mode = mode == 15 ? 2 : mode == 11 ? 1 : mode == 10 ? 0 : 255;
    return KOP_SUCCESS;
}

// ---- GNSS ----

namespace {

// Needs a handle already checked by the caller and the tools queue held, because it neither tests
// the hardware record nor takes the queue itself. A receiver missing from the netlist is a
// successful answer of absent, not an error.
uint32_t CguGpsPresence(KOP_ADAPTER_HANDLE handle, bool* present) {
    halv_hw* hw = CguHw(handle);
    *present = false;
    if (!halv_is_gps_in_netlist(hw)) {
        KopDebugPrint(kCguLogError, "GPS not found in netlist\n");
        return KOP_SUCCESS;
    }
    uint8_t input = 0;
    // Bit 4 of expander register 0 is low when the receiver is fitted, so a set bit means absent.
    if (halv_read_gpio_expander_reg(hw, 0, &input) != HALV_SUCCESS) {
        return CguFail("Error: Failed to read state of SW expander pins\n");
    }
    *present = (input & 0x10) == 0;
    return KOP_SUCCESS;
}

// Presence for the operations that need the receiver: 0 when present, else their status.
uint32_t CguGpsNeeded(KOP_ADAPTER_HANDLE handle) {
    bool present = false;
    const uint32_t status = CguGpsPresence(handle, &present);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kCguLogError, "ERROR: Could not determine GPS presence\n");
        return status;
    }
    // Absence is a success for the presence query, so it is turned into an error status here for
    // the operations that cannot go on without the receiver.
    if (!present) {
        KopDebugPrint(kCguLogError, "GPS module not present\n");
        return KOP_FEATURE_NOT_SUPPORTED_CURRENT_MODE;
    }
    return KOP_SUCCESS;
}

}  // namespace

uint32_t _KopHalvIsGpsPresent(KOP_ADAPTER_HANDLE handle, uint8_t* present) {
    KopDebugPrint(kCguLogEnter, "Entering %s\n", __func__);
    if (CguHw(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    CguToolsQueue queue(handle);
    if (queue.Status() != KOP_SUCCESS) return queue.Status();
    if (present == nullptr) {
        KopDebugPrint(kCguLogError, "ERROR: IsGpsPresent is NULL\n");
        return KOP_INVALID_PARAMETER;
    }
    // The result is written even when the query fails, and it is then 0.
    bool found = false;
    const uint32_t status = CguGpsPresence(handle, &found);
    *present = found ? 1 : 0;
    return status;
}

// Does not check that a receiver is present; the operations in this file that call it do so first
// through CguGpsNeeded.
uint32_t _KopHalvGpsWriteData(KOP_ADAPTER_HANDLE handle, const uint8_t* message, uint32_t length, bool wait_ack) {
    KopDebugPrint(kCguLogEnter, "Entering %s\n", __func__);
    halv_hw* hw = CguHw(handle);
    if (hw == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    CguToolsQueue queue(handle);
    if (queue.Status() != KOP_SUCCESS) return queue.Status();
    if (message == nullptr || length < 2) {
        KopDebugPrint(kCguLogError, "ERROR: Data is NULL or DataSize is to small\n");
        return KOP_INVALID_PARAMETER;
    }
    // Writes of a register byte and 4 data bytes; a remainder of 1 would leave a register byte
    // alone, so the last full piece then carries 3 data bytes and the final write 2 bytes.
    uint32_t full = length / 5;
    // Traced: 17 bytes go as 5, 5, 5, 2, while 16 bytes leave a remainder of 1 and go as 5, 5, 4,
    // 2. The shortest message to need the adjustment is 6 bytes, sent as 4 and 2, so there is
    // always a full piece to shorten.
    uint32_t rest = length % 5;
    bool shorten = false;
    if (rest == 1) {
        shorten = true;
        rest = 2;
    }
    uint32_t offset = 0;
    auto write = [&](uint32_t bytes) {
        // The first byte of each piece travels as the I2C register argument and the rest as data,
        // so a piece must have at least 2 bytes. The offset moves on by the whole piece, register
        // byte included.
        const int32_t s = halv_aq_write_i2c(hw, kCguGpsTopology, kCguGpsBus, message[offset],
                                            static_cast<uint8_t>(bytes - 1), message + offset + 1, nullptr);
        offset += bytes;
        return s;
    };
    for (uint32_t piece = 0; piece < full; ++piece) {
        const uint32_t bytes = shorten && piece + 1 == full ? 4 : 5;
        if (write(bytes) != HALV_SUCCESS) return CguFail("ERROR: Failed to write data to GPS module over I2C\n");
    }
    if (rest != 0 && write(rest) != HALV_SUCCESS) {
        return CguFail("ERROR: Failed to write data to GPS module over I2C\n");
    }
    // Waiting for the acknowledgement takes bytes off the same stream as any other reply.
    // _KopHalvGpsGetInfo therefore passes false, so that its version reply is still there to be
    // read.
    if (!wait_ack) {
        KopDebugPrint(kCguLogError, "Skipping ACK read\n");
        return KOP_SUCCESS;
    }
    uint8_t reply[10] = {};
    for (uint32_t i = 0; i < kCguGpsAckTries; ++i) {
        if (CguGpsRead(hw, kCguGpsStream, reply, 1) != HALV_SUCCESS) {
            return CguFail("ERROR: Failed to read ACK message from GPS module\n");
        }
        if (reply[0] == 0xB5) {
            KopDebugPrint(kCguLogError, "Detected ACK message from GPS module\n");
            break;
        }
    }
    // An acknowledgement is 10 bytes: 6 of header, 2 of payload and 2 of checksum. The first is in
    // hand, so nine are left.
    if (CguGpsReadStream(hw, reply + 1, 9) != HALV_SUCCESS) {
        return CguFail("ERROR: Failed to read ACK message from GPS module\n");
    }
    // Byte 3 is the UBX message id, which is 1 for an acknowledgement and 0 for a refusal.
    if (reply[3] != 1) {
        KopDebugPrint(kCguLogError, "ERROR: Failed to obtain ACK from GPS module\n");
        return KOP_IO_FAILURE;
    }
    KopDebugPrint(kCguLogError, "Successfully read ACK message from GPS module\n");
    return KOP_SUCCESS;
}

uint32_t _KopHalvGpsGetInfo(KOP_ADAPTER_HANDLE handle, uint8_t* buffer, uint16_t* size) {
    KopDebugPrint(kCguLogEnter, "Entering %s\n", __func__);
    halv_hw* hw = CguHw(handle);
    if (hw == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    CguToolsQueue queue(handle);
    if (queue.Status() != KOP_SUCCESS) return queue.Status();
    if (buffer == nullptr || size == nullptr) {
        KopDebugPrint(kCguLogError, "ERROR: GpsInfo or GpsInfoSize is NULL\n");
        return KOP_INVALID_PARAMETER;
    }
    // The size is the buffer's capacity on entry and the message length on return, so callers must
    // set it before each call.
    if (*size < kCguGpsInfoMinimum) {
        KopDebugPrint(kCguLogError, "ERROR: GpsInfoSize is too small\n");
        return KOP_INVALID_PARAMETER;
    }
    uint32_t status = CguGpsNeeded(handle);
    if (status != KOP_SUCCESS) return status;
    static constexpr uint8_t kPoll[8] = {0xB5, 0x62, 0x0A, 0x04, 0x00, 0x00, 0x0E, 0x34};
    status = _KopHalvGpsWriteData(handle, kPoll, sizeof(kPoll), false);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kCguLogError, "ERROR: Failed to poll for GPS FW version\n");
        return status;
    }
    std::vector<uint8_t> reply;
    bool read = false;
    for (uint32_t attempt = 0; attempt < kCguGpsAttempts && !read; ++attempt) read = CguGpsReadReply(hw, reply);
    // No reply after all attempts is not an error: the call succeeds with size 0, and callers must
    // test the size before they use the buffer.
    if (!read) {
        *size = 0;
        return KOP_SUCCESS;
    }
    // The whole message reaches the caller, never more than the buffer holds.
    if (reply.size() > *size) {
        KopDebugPrint(kCguLogError, "ERROR: GpsInfo buffer is too small\n");
        return KOP_NOT_ENOUGH_SPACE;
    }
    std::memcpy(buffer, reply.data(), reply.size());
    *size = static_cast<uint16_t>(reply.size());
    return KOP_SUCCESS;
}

uint32_t _KopHalvGpsReadData(KOP_ADAPTER_HANDLE handle, uint8_t* buffer, uint16_t* size) {
    KopDebugPrint(kCguLogEnter, "Entering %s\n", __func__);
    halv_hw* hw = CguHw(handle);
    if (hw == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    CguToolsQueue queue(handle);
    if (queue.Status() != KOP_SUCCESS) return queue.Status();
    if (buffer == nullptr || size == nullptr) {
        KopDebugPrint(kCguLogError, "ERROR: Either Data is NULL or DataSize is NULL\n");
        return KOP_INVALID_PARAMETER;
    }
    uint16_t available = 0;
    for (uint32_t poll = 0; poll < kCguGpsLengthPolls; ++poll) {
        uint8_t bytes[2] = {};
        if (CguGpsRead(hw, kCguGpsAvailable, bytes, 0x82) != HALV_SUCCESS) {
            *size = 0;
            return CguFail("ERROR: Failed to read data length from GPS module\n");
        }
        // This count has its high byte first, unlike the little-endian UBX fields: bytes 0x01 and
        // 0x2C give 300.
        available = static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
        // Both 0 and 0xFFFF mean that no usable length is there yet. If that lasts through every
        // poll, the call ends as a success with size 0.
        if (available != 0 && available != 0xFFFF) break;
        halv_msec_delay(kCguGpsLengthDelayMs);
    }
    if (available == 0xFFFF) available = 0;
    // A buffer smaller than the waiting data is filled to its size, and the bytes beyond it are
    // not read by this call.
    const uint16_t count = std::min(available, *size);
    if (CguGpsReadStream(hw, buffer, count) != HALV_SUCCESS) {
        *size = 0;
        return CguFail("ERROR: Failed to read data from GPS module\n");
    }
    *size = count;
    return KOP_SUCCESS;
}

uint32_t _KopHalvGpsGetRfBlockState(KOP_ADAPTER_HANDLE handle, uint32_t block, KOP_GPS_RF_BLOCK_STATE* state,
                                    uint32_t* block_count) {
    KopDebugPrint(kCguLogEnter, "Entering %s\n", __func__);
    if (CguHw(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    CguToolsQueue queue(handle);
    if (queue.Status() != KOP_SUCCESS) return queue.Status();
    if (state == nullptr) {
        KopDebugPrint(kCguLogError, "ERROR: BlockState is NULL\n");
        return KOP_INVALID_PARAMETER;
    }
    uint32_t status = CguGpsNeeded(handle);
    if (status != KOP_SUCCESS) return status;
    // Monitoring is switched on only for the duration of this call: on, read, off, and only then
    // is the message judged.
    const std::vector<uint8_t> on = CguUbxMonitoring(true);
    status = _KopHalvGpsWriteData(handle, on.data(), static_cast<uint32_t>(on.size()), true);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kCguLogError, "ERROR: Failed to enable GPS monitoring\n");
        return status;
    }
    std::vector<uint8_t> data(kCguGpsRawBuffer);
    uint16_t size = static_cast<uint16_t>(kCguGpsRawBuffer);
    bool found = false;
    for (uint32_t attempt = 0; attempt < kCguGpsAttempts && !found; ++attempt) {
        if (_KopHalvGpsReadData(handle, data.data(), &size) != KOP_SUCCESS) {
            KopDebugPrint(kCguLogError, "ERROR: Failed to read GPS monitoring message\n");
            break;
        }
        found = size >= 2 && data[0] == 0xB5 && data[1] == 0x62;
    }
    const std::vector<uint8_t> off = CguUbxMonitoring(false);
    // Sent even when no message was read, so that a failed read does not leave monitoring on. Any
    // early return added above this line must switch it off as well.
    status = _KopHalvGpsWriteData(handle, off.data(), static_cast<uint32_t>(off.size()), true);
    if (status != KOP_SUCCESS) return status;
    // The message must hold the 6-byte header and the 4 payload bytes ahead of the first block,
    // and carry the class and id of UBX-MON-RF, before the block count is read.
    if (!found || size < kCguUbxHeader + 4 || data[2] != 0x0A || data[3] != 0x38) {
        KopDebugPrint(kCguLogError, "ERROR: Received invalid UBX-MON-RF message\n");
        return KOP_IO_FAILURE;
    }
    KopDebugPrint(kCguLogError, "Received valid UBX-MON-RF message\n");
    const uint32_t count = data[kCguUbxHeader + 1];
    // The block must lie within the bytes read, whatever count the receiver claims.
    const uint64_t block_end = uint64_t{kCguUbxHeader} + 4 + (uint64_t{block} + 1) * kCguUbxBlock;
    // Block 1 ends at 6 + 4 + 2 * 24 = 58, so at least 58 bytes must have been read. The sum is
    // done in 64 bits so that a huge block index cannot wrap to a small end.
    if (block >= count || block_end > size) {
        KopDebugPrint(kCguLogError, "ERROR: Invalid RF block index\n");
        return KOP_INVALID_PARAMETER;
    }
    // The count is optional and is written only once the index has been accepted, so a rejected
    // index does not tell the caller how many blocks exist.
    if (block_count != nullptr) *block_count = count;
    // Blocks follow the 10 leading bytes back to back: block 0 starts at 10 and block 1 at 34.
    const uint8_t* entry = data.data() + kCguUbxHeader + 4 + block * kCguUbxBlock;
    state->AntennaStatus = entry[2];
    state->AntennaPower = entry[3];
    state->NoiseLevel = halv_load_le16(entry + 12);
    KopDebugPrint(kCguLogError, "Block: %d", static_cast<int>(block));
    KopDebugPrint(kCguLogError, "\tAntenna status: %d", static_cast<int>(state->AntennaStatus));
    KopDebugPrint(kCguLogError, "\tAntenna power: %d", static_cast<int>(state->AntennaPower));
    KopDebugPrint(kCguLogError, "\tNoise level: %d\n", static_cast<int>(state->NoiseLevel));
    return KOP_SUCCESS;
}

uint32_t _KopHalvGpsSendConfig(KOP_ADAPTER_HANDLE handle, uint8_t message_id, uint8_t* payload,
                               uint16_t payload_length) {
    KopDebugPrint(kCguLogEnter, "Entering %s\n", __func__);
    if (CguHw(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    CguToolsQueue queue(handle);
    if (queue.Status() != KOP_SUCCESS) return queue.Status();
    if (payload == nullptr || payload_length == 0) {
        KopDebugPrint(kCguLogError, "ERROR: Payload is NULL or PayloadLength is 0\n");
        return KOP_INVALID_PARAMETER;
    }
    uint32_t status = CguGpsNeeded(handle);
    if (status != KOP_SUCCESS) return status;
    // The message's size is kept in 32 bits: a payload near 65,535 bytes stays whole.
    const uint32_t size = uint32_t{payload_length} + 8;
    std::vector<uint8_t> message(size);
    message[0] = 0xB5;
    message[1] = 0x62;
    // The class byte is fixed to 0x06, the UBX configuration class, so callers choose only the
    // message id within it.
    message[2] = 0x06;
    message[3] = message_id;
    // The length field counts the payload alone, without the header or the checksum.
    halv_store_le16(message.data() + 4, payload_length);
    std::memcpy(message.data() + 6, payload, payload_length);
    uint8_t a = 0, b = 0;
    // Runs after the header and payload are in place, since both are summed; a later change to
    // either would invalidate the result.
    if (_KopHalvCalcUbxMessageChecksum(message.data(), size, &a, &b) != KOP_SUCCESS) {
        KopDebugPrint(kCguLogError, "ERROR: Failed to calculate UBX message checksum\n");
        return KOP_INVALID_PARAMETER;
    }
    message[size - 2] = a;
    message[size - 1] = b;
    KopDebugPrint(kCguLogError, "UBX message: ");
    for (uint8_t byte : message) KopDebugPrint(kCguLogError, "0x%02x ", byte);
    KopDebugPrint(kCguLogError, "\n");
    // Waits for the receiver's answer, so a refused setting comes back as KOP_IO_FAILURE rather
    // than as success.
    status = _KopHalvGpsWriteData(handle, message.data(), size, true);
    KopDebugPrint(kCguLogError, status == KOP_SUCCESS ? "GPS config data successfully written"
                                                      : "ERROR: Failed to write GPS config data");
    return status;
}
