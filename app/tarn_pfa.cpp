// The shadow-RAM words of a device and the preserved-fields area (PFA) kept in them: a length word
// followed by type-length-value records, which the tx_balancing setting lives in.
#include "tarn_ops.h"

#define TARN_MODULE_NAME "tarn_pfa"

// ---- shadow RAM ----

uint32_t _TarnReadShadowram16(TARN_DEVICE* device, uint32_t offset, uint16_t* value) {
    KOP_ADAPTER_HANDLE handle = _TarnGetDeviceHandle(device);
    if (handle == nullptr || value == nullptr) return TARN_NOT_IMPLEMENTED;
    uint32_t status = KopReadEeprom16(handle, offset, value);
    if (status != KOP_SUCCESS) {
        TARN_LOG_STATUS("KopReadEeprom16 status", status);
        return TARN_CANNOT_ACCESS_ADAPTER;
    }
    return TARN_SUCCESS;
}

uint32_t _TarnReadShadowramBuffer16(TARN_DEVICE* device, uint32_t offset, uint16_t* buffer, uint32_t count) {
    KOP_ADAPTER_HANDLE handle = _TarnGetDeviceHandle(device);
    if (handle == nullptr || buffer == nullptr) return TARN_NOT_IMPLEMENTED;
    uint32_t status = KopReadEepromBuffer16(handle, offset, count, buffer);
    if (status != KOP_SUCCESS) {
        TARN_LOG_STATUS("KopReadEepromBuffer16 status", status);
        return TARN_CANNOT_ACCESS_ADAPTER;
    }
    return TARN_SUCCESS;
}

uint32_t _TarnWriteShadowram16(TARN_DEVICE* device, uint32_t offset, uint16_t value) {
    KOP_ADAPTER_HANDLE handle = _TarnGetDeviceHandle(device);
    if (handle == nullptr) return TARN_NOT_IMPLEMENTED;
    uint32_t status = KopWriteEeprom16(handle, offset, value);
    if (status != KOP_SUCCESS) {
        TARN_LOG_STATUS("KopWriteEeprom16 status", status);
        return TARN_CANNOT_ACCESS_ADAPTER;
    }
    return TARN_SUCCESS;
}

// Word by word, stopping at the first failure.
uint32_t _TarnWriteShadowramBuffer16(TARN_DEVICE* device, uint32_t offset, const uint16_t* words, uint32_t count) {
    if (_TarnGetDeviceHandle(device) == nullptr || words == nullptr) return TARN_NOT_IMPLEMENTED;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t status = _TarnWriteShadowram16(device, offset + i, words[i]);
        if (status != TARN_SUCCESS) return status;
    }
    return TARN_SUCCESS;
}

uint32_t _TarnGetPfaOffset(TARN_DEVICE* device, uint16_t* offset) {
    return _TarnReadShadowram16(device, TARN_SR_PFA_POINTER, offset);
}

// Only the transmit-scheduler-topology capability is known.
bool _TarnIsCapabilitySet(TARN_DEVICE* device, uint32_t capability) {
    KOP_ADAPTER_HANDLE handle = _TarnGetDeviceHandle(device);
    if (handle == nullptr || capability != TARN_CAPABILITY_TX_SCHED_TOPO) return false;
    uint8_t enabled = 0;
    uint32_t status = KopIsTxTopoSchedEnabled(handle, &enabled);
    if (status != KOP_SUCCESS) {
        TARN_LOG_STATUS("KopIsTxTopoSchedEnabled status", status);
        return false;
    }
    return enabled != 0;
}

// ---- TLV records ----

// The area at `pfa` ends before word pfa + L (16-bit arithmetic, as the layout defines it). The
// cursor is kept in 32 bits so that a damaged length word can neither wrap it back into the area
// nor hold it in place: every step moves it on by at least two words, and the walk ends at the end
// of the area. A record counts only when its type and length words, and the data words its length
// word claims, lie inside the area.
uint32_t _TarnWalkTlvArea(TARN_WORD_READER read, void* context, uint16_t pfa, uint16_t type, uint16_t* offset,
                          uint16_t* length) {
    if (read == nullptr || offset == nullptr || length == nullptr) return TARN_INVALID_PARAMETER;
    uint16_t area_length = 0;
    uint32_t status = read(context, pfa, &area_length);
    if (status != TARN_SUCCESS) return status;
    const uint32_t end = static_cast<uint16_t>(pfa + area_length);
    uint32_t record = uint32_t{pfa} + 1;
    while (record + 1 < end) {
        uint16_t record_type = 0;
        uint16_t record_length = 0;
        status = read(context, record, &record_type);
        if (status != TARN_SUCCESS) return status;
        status = read(context, record + 1, &record_length);
        if (status != TARN_SUCCESS) return status;
        const uint32_t next = record + 2 + record_length;
        if (record_type == type) {
            if (next > end) {
                TARN_LOG_STATUS("TLV record reaches past the preserved-fields area", record);
                return TARN_UNKNOWN_MODE_OR_RECORD;
            }
            *offset = static_cast<uint16_t>(record);
            *length = record_length;
            return TARN_SUCCESS;
        }
        record = next;
    }
    return TARN_UNKNOWN_MODE_OR_RECORD;
}

namespace {

uint32_t ReadDeviceWord(void* context, uint32_t offset, uint16_t* value) {
    return _TarnReadShadowram16(static_cast<TARN_DEVICE*>(context), offset, value);
}

// The record's offset and length word; read failures are logged.
uint32_t FindTlv(TARN_DEVICE* device, uint16_t pfa, uint16_t type, uint16_t* offset, uint16_t* length) {
    uint32_t status = _TarnWalkTlvArea(ReadDeviceWord, device, pfa, type, offset, length);
    if (status != TARN_SUCCESS && status != TARN_UNKNOWN_MODE_OR_RECORD) {
        TARN_LOG_STATUS("_TarnReadShadowram16 status", status);
    }
    return status;
}

}  // namespace

uint32_t _TarnGetTlvOffset(TARN_DEVICE* device, uint16_t pfa, uint16_t type, uint16_t* offset) {
    if (device == nullptr || offset == nullptr) return TARN_INVALID_PARAMETER;
    uint16_t length = 0;
    return FindTlv(device, pfa, type, offset, &length);
}

// Reads at most the record's own data words (never the next record's), then reports the record's
// length word.
uint32_t _TarnReadTlv(TARN_DEVICE* device, uint16_t pfa, uint16_t type, uint16_t* data, uint16_t* length) {
    if (device == nullptr || length == nullptr) return TARN_INVALID_PARAMETER;
    uint16_t offset = 0;
    uint16_t record_length = 0;
    uint32_t status = FindTlv(device, pfa, type, &offset, &record_length);
    if (status != TARN_SUCCESS) return status;
    if (data != nullptr) {
        const uint16_t count = *length < record_length ? *length : record_length;
        if (count != 0) {
            status = _TarnReadShadowramBuffer16(device, uint32_t{offset} + 2, data, count);
            if (status != TARN_SUCCESS) {
                TARN_LOG_STATUS("_TarnReadShadowramBuffer16 status", status);
                return status;
            }
        }
    }
    *length = record_length;
    return TARN_SUCCESS;
}

// Writes the first `count` data words of the record, then its length word with the record's own
// length, so that a record longer than `count` keeps its other data words and its length.
uint32_t _TarnModifyTlv(TARN_DEVICE* device, uint16_t pfa, uint16_t type, const uint16_t* data, uint16_t count) {
    if (device == nullptr || data == nullptr) return TARN_INVALID_PARAMETER;
    uint16_t offset = 0;
    uint16_t record_length = 0;
    uint32_t status = FindTlv(device, pfa, type, &offset, &record_length);
    if (status != TARN_SUCCESS) {
        TARN_LOG_STATUS("_TarnGetTlvOffset status", status);
        return status;
    }
    if (record_length < count) {
        TARN_LOG_STATUS("TLV record too small", record_length);
        return TARN_NVM_RECORD_TOO_SMALL;
    }
    status = _TarnWriteShadowramBuffer16(device, uint32_t{offset} + 2, data, count);
    if (status != TARN_SUCCESS) {
        TARN_LOG_STATUS("_TarnWriteShadowramBuffer16 status", status);
        return status;
    }
    status = _TarnWriteShadowram16(device, uint32_t{offset} + 1, record_length);
    if (status != TARN_SUCCESS) {
        TARN_LOG_STATUS("_TarnWriteShadowram16 status", status);
        return status;
    }
    return TARN_SUCCESS;
}

#undef TARN_MODULE_NAME
