// Adapter module 0's transmit offloads and receive filters.
#include "tamb_txrx_offload.h"

#include <cstring>

#include "kop.h"
#include "kopdebug.h"
#include "kopdevice.h"
#include "kopgeneric.h"
#include "mell_api.h"
#include "mell_mac.h"
#include "mell_osdep.h"
#include "tamb_i.h"
#include "tamb_offload.h"

namespace {

// These offsets reach the hardware through TxoffRead, TxoffWrite and TxoffChange, except the VLAN
// table, which the shared code reads and writes.
constexpr uint32_t kTxoffCtrl = 0x0000;
constexpr uint32_t kTxoffCtrlExt = 0x0018;
constexpr uint32_t kTxoffRctl = 0x0100;
constexpr uint32_t kTxoffTctl = 0x0400;
constexpr uint32_t kTxoffRxPacketBuffer = 0x2404;
constexpr uint32_t kTxoffTxPacketBuffer = 0x3404;
constexpr uint32_t kTxoffRxcsum = 0x5000;
constexpr uint32_t kTxoffMrqc = 0x5818;
constexpr uint32_t kTxoffPoolControl = 0x581C;
constexpr uint32_t kTxoffVlanTable = 0x5600;
// 128 words of 32 bits give one bit for each of the 4096 VLAN IDs. The count minus one is also
// used as an index mask, so it has to stay a power of two.
constexpr uint32_t kTxoffVlanTableWords = 128;

// Offload-mode bits.
constexpr uint32_t kTxoffTxIpChecksum = 0x1;
constexpr uint32_t kTxoffTxL4Checksum = 0x4;
constexpr uint32_t kTxoffRxIpChecksum = 0x10;
constexpr uint32_t kTxoffRxCsumBit10 = 0x20;
// Two mode bits share this mask; either of them selects RXCSUM bit 9.
constexpr uint32_t kTxoffRxL4Checksum = 0xC0;
constexpr uint32_t kTxoffSegmentation = 0x2000;
constexpr uint32_t kTxoffWiresec = 0x4000;
constexpr uint32_t kTxoffIpsec = 0x8000;
constexpr uint32_t kTxoffTimesync = 0x10000;
constexpr uint32_t kTxoffEtherType = 0x80000;
constexpr uint32_t kTxoffTxPartial = 0x200000;
constexpr uint32_t kTxoffRxCsumBit11 = 0x400000;
constexpr uint32_t kTxoffRss = 0x1000000;
constexpr uint32_t kTxoffTupleFilters = 0x4040000;
// The union of the transmit IP (0x1), transmit L4 (0x4), segmentation (0x2000) and partial
// (0x200000) bits; keep it in step with those constants.
constexpr uint32_t kTxoffChecksumAny = 0x202005;

constexpr uint32_t kTxoffContextKind = 0x20200000;  // extended descriptor, type context
constexpr uint32_t kTxoffRahValid = 0x80000000;

// The handle is checked first, so the family state is asked for on a valid handle. Functions that
// pass this test go on to use the state without a null check.
bool TxoffValid(KOP_ADAPTER_HANDLE handle) {
    return _KopIsAdapterHandleValid(handle, __FILE__, __LINE__) && _KopTambGetFamilyState(handle) != nullptr;
}

uint64_t TxoffMacId(KOP_ADAPTER_HANDLE handle) { return handle->MacType; }

// The read status is dropped. The value starts at 0, so a read that fails without storing anything
// yields 0.
uint32_t TxoffRead(KOP_ADAPTER_HANDLE handle, uint32_t reg) {
    uint32_t value = 0;
    static_cast<void>(KopReadMacRegister32(handle, reg, &value));
    return value;
}

void TxoffWrite(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint32_t value) {
    static_cast<void>(KopWriteMacRegister32(handle, reg, value));
}

// Clearing comes before setting, so a bit named in both masks ends up set. The read and the write
// are separate accesses, so another writer of the same register must not run in between.
void TxoffChange(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint32_t clear, uint32_t set) {
    TxoffWrite(handle, reg, (TxoffRead(handle, reg) & ~clear) | set);
}

// The bool parameter turns a masked test into yes or no: for on & 0xC0, either bit is enough to
// return the register bit.
uint32_t TxoffBit(bool on, uint32_t bit) { return on ? bit : 0; }

// Receive-address entry registers: entries 0-15 from 0x5400, the later ones from 0x54E0.
uint32_t TxoffRarLow(uint32_t index) { return index < 16 ? MELL_RAL_LOW + 8 * index : MELL_RAL_HIGH_16 + 8 * (index - 16); }
// An entry is a pair of registers, low word first, and entries lie eight bytes apart. Entry 17 has
// its low word at MELL_RAL_HIGH_16 + 8 and its high word four bytes after that.
uint32_t TxoffRarHigh(uint32_t index) { return TxoffRarLow(index) + 4; }

void TxoffPrintData(const KopTambTxDescriptor* d) {
    KopDebugPrint(KOP_DEBUG_TXRX_LOOPING, "Tx Desc: ");
    _KopPrintDescriptor(d, 1);
}

// Keeps the first failure of a run of steps.
void TxoffKeepFirstFailure(uint32_t& result, uint32_t step) {
    if (result == KOP_SUCCESS) result = step;
}

}  // namespace

// ---- offload switches ----

uint32_t _KopTambSetOffloadMode(KOP_ADAPTER_HANDLE handle, uint32_t mask) {
    // Works on the difference between the recorded mask and the new one, so engines whose bits do
    // not change are left alone. A MAC id below 20 is refused before any register is touched.
    if (!TxoffValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    if (TxoffMacId(handle) < 20) return KOP_ADAPTER_DOES_NOT_SUPPORT_FEATURE;
    const uint32_t old = KopGetOffloadMode(handle);
    // With an old mask of 0x2055 and a new one of 0x2005, on is 0 and off is 0x50, so just the two
    // receive checksum bits are switched off.
    const uint32_t on = mask & ~old;
    const uint32_t off = old & ~mask;
    // Every step runs; the first failure is answered so that a failed engine is not hidden by a
    // later one that worked (the device core then clears its record of the mask).
    uint32_t result = KOP_SUCCESS;
    if (on & kTxoffSegmentation) TxoffChange(handle, kTxoffTctl, 0, 1u << 3);
    // The receive bits are collected so that RXCSUM is written once. Turning on 0x50 gives bit 9
    // for 0x40 and bit 8 for 0x10, together 0x300.
    const uint32_t rx_on = TxoffBit(on & kTxoffRxL4Checksum, 1u << 9) | TxoffBit(on & kTxoffRxIpChecksum, 1u << 8) |
                           TxoffBit(on & kTxoffRxCsumBit10, 1u << 10);
    if (rx_on != 0) TxoffChange(handle, kTxoffRxcsum, 0, rx_on);
    if (on & kTxoffRxCsumBit11) {
        KopDebugPrint(KOP_DEBUG_DIAGNOSTIC, "Checksum offload mode enabled\n");
        TxoffChange(handle, kTxoffRxcsum, 0, 1u << 11);
    }
    KopTambFamilyState* state = _KopTambGetFamilyState(handle);
    if (on & kTxoffWiresec) {
        const uint32_t status = _KopTambSetWiresecOffload(handle, 0, 1);
        // The association is programmed once the engine is set up: data descriptors then carry it.
        if (status == KOP_SUCCESS) state->wiresec_active = 1;
        TxoffKeepFirstFailure(result, status);
    }
    if (on & kTxoffIpsec) {
        // IPsec and Wiresec exclude each other. The test looks at the whole requested mask, not at
        // the newly set bits, so a Wiresec engine that is already running and stays on also
        // refuses IPsec.
        TxoffKeepFirstFailure(result, (mask & kTxoffWiresec) != 0 ? KOP_ADAPTER_DOES_NOT_SUPPORT_FEATURE
                                                                   : _KopTambSetIpSecOffload(handle, 0, 1));
    }
    if (on & kTxoffTimesync) TxoffKeepFirstFailure(result, _KopTambSetTimesyncOffload(handle, 0, 1));
    if (on & kTxoffEtherType) TxoffKeepFirstFailure(result, _KopTambSetEtherTypeOffload(handle, 1));
    if (on & kTxoffRss) TxoffKeepFirstFailure(result, _KopTambSetRssOffload(handle, 1));
    if (on & kTxoffTupleFilters) TxoffKeepFirstFailure(result, _KopTambSetupTupleFilters(handle, 1));

    // TCTL bit 3 stays set when segmentation is turned off.
    const uint32_t rx_off = TxoffBit(off & kTxoffRxL4Checksum, 1u << 9) | TxoffBit(off & kTxoffRxIpChecksum, 1u << 8) |
                            TxoffBit(off & kTxoffRxCsumBit10, 1u << 10) | TxoffBit(off & kTxoffRxCsumBit11, 1u << 11);
    if (rx_off != 0) TxoffChange(handle, kTxoffRxcsum, rx_off, 0);
    if (off & kTxoffWiresec) {
        // The flag falls before the engine is stopped, so descriptors built from here on no longer
        // carry the association, even if the stop step fails.
        state->wiresec_active = 0;
        TxoffKeepFirstFailure(result, _KopTambSetWiresecOffload(handle, 0, 0));
    }
    if (off & kTxoffIpsec) TxoffKeepFirstFailure(result, _KopTambSetIpSecOffload(handle, 0, 0));
    if (off & kTxoffTimesync) TxoffKeepFirstFailure(result, _KopTambSetTimesyncOffload(handle, 0, 0));
    if (off & kTxoffEtherType) TxoffKeepFirstFailure(result, _KopTambSetEtherTypeOffload(handle, 0));
    if (off & kTxoffRss) TxoffKeepFirstFailure(result, _KopTambSetRssOffload(handle, 0));
    if (off & kTxoffTupleFilters) TxoffKeepFirstFailure(result, _KopTambSetupTupleFilters(handle, 0));
    return result;
}

// Prepares the settings of each capable engine without switching one on. The set-up results are
// dropped, so a valid handle is answered with success.
uint32_t _KopTambSetDefaultOffloads(KOP_ADAPTER_HANDLE handle) {
    if (!TxoffValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    if (KopIsOffloadCapable(handle, kTxoffSegmentation)) static_cast<void>(_KopSetDefaultOffloadParameter(handle));
    if (KopIsOffloadCapable(handle, kTxoffWiresec)) {
        // The Wiresec set-up writes the default settings; the engine itself stays off.
        static_cast<void>(_KopTambSetWiresecOffload(handle, 1, 0));
    }
    if (KopIsOffloadCapable(handle, kTxoffIpsec)) static_cast<void>(_KopInitializeIpSecSaTable(handle));
    return KOP_SUCCESS;
}

// ---- transmit descriptors ----

uint32_t _KopTambBuildAdvancedContext(KOP_ADAPTER_HANDLE handle, KopTambTxDescriptor* data,
                                      KopTambTxContextDescriptor* context, uint8_t* produced) {
    // Serves MAC ids from 63 up. Fields are ORed into both descriptors, so the caller has to pass
    // them with no stale bits; _KopTambPrepareOffloadDataDescriptor hands in a zeroed context.
    // Either pointer may be null, and without a context *produced stays 0.
    if (TxoffMacId(handle) < 63) return KOP_NOT_IMPLEMENTED;
    if (produced != nullptr) *produced = 0;
    const uint32_t mode = handle->OffloadMode;
    const KOP_TX_OFFLOAD_CONTEXT& p = handle->TxOffloadContext;
    const bool segment = (mode & kTxoffSegmentation) != 0;
    if (data != nullptr) {
        data->command |= 0x2000000;
        // The conditional operator binds last: a checksum bit or segmentation selects 0x300, and
        // neither of them selects 0x200.
        data->status |= (mode & (kTxoffTxIpChecksum | kTxoffTxL4Checksum)) != 0 || segment ? 0x300u : 0x200u;
        if (segment) {
            data->command |= 0x80000000;
            // The payload length starts at bit 14: 1000 bytes add 0xFA0000.
            data->status |= uint32_t{p.PayloadLength} << 14;
        }
        KopDebugPrint(0x38, "\nDataDesc: LowPart: %08X, %08X\t HighPart: %08X, %08X\n",
                      static_cast<uint32_t>(data->address), static_cast<uint32_t>(data->address >> 32), data->command,
                      data->status);
    }
    if (context != nullptr) {
        if (produced != nullptr) *produced = 1;
        // The IP version and L4 bits are cleared first, so the choice below stands alone. An
        // L4Kind of 1 sets bit 11, 2 sets bit 12, and another value sets neither.
        uint32_t command = context->type_command & ~((1u << 10) | (1u << 11) | (1u << 12));
        command |= TxoffBit(p.IsIpv4 == 1, 1u << 10) | TxoffBit(p.L4Kind == 1, 1u << 11) |
                   TxoffBit(p.L4Kind == 2, 1u << 12);
        context->type_command = command | kTxoffContextKind;
        // The MAC length sits above nine bits of IP length: 14 and 20 give 0x1C14. An IP length of
        // 512 or more would run into the MAC length.
        context->ip_setup |= uint32_t{p.L2Length} << 9 | p.L3Length;
        if (segment) {
            // A segment size of 1460 with a 20-byte L4 header gives 0x05B41400.
            context->mss_header |= p.TcpSegmentSize << 16 | uint32_t{p.L4Length} << 8;
            if (p.Snap != 0) context->type_command |= 0x200;
        }
        KopDebugPrint(0x38, "\nContextDesc: LowPart: %08X, %08X\t HighPart: %08X, %08X\n", context->ip_setup,
                      context->l4_setup, context->type_command, context->mss_header);
    }
    return KOP_SUCCESS;
}

// The counterpart of _KopTambBuildAdvancedContext for MAC ids 20 to 62. It has no produced output,
// so _KopTambSetupTransmitOffloads sets that flag after a success.
uint32_t _KopTambBuildExtendedContext(KOP_ADAPTER_HANDLE handle, KopTambTxDescriptor* data,
                                      KopTambTxContextDescriptor* context) {
    const uint64_t id = TxoffMacId(handle);
    if (id < 20 || id > 62) return KOP_NOT_IMPLEMENTED;
    const uint32_t mode = handle->OffloadMode;
    const KOP_TX_OFFLOAD_CONTEXT& p = handle->TxOffloadContext;
    const bool segment = (mode & kTxoffSegmentation) != 0;
    if (data != nullptr) {
        data->command |= (segment ? 0x6000000u : 0x2000000u) | 0x29100000u;
        data->status |= (mode & (kTxoffTxL4Checksum | kTxoffSegmentation)) != 0 ? 0x300u : 0x100u;
    }
    if (context != nullptr) {
        uint32_t command = context->type_command & ~((1u << 25) | (1u << 24));
        command |= TxoffBit(p.IsIpv4 == 1, 1u << 25) | TxoffBit(p.L4Kind == 1, 1u << 24);
        context->type_command = command | 0x20000000;
        const uint32_t mac = p.L2Length;
        // Three byte positions counted from the start of the frame. With L2Length 14, Word26 10
        // and L3Length 20 they are 14, 24 and 33, packed as 0x21180E. The last one is inclusive,
        // hence the minus one.
        context->ip_setup |= mac | (mac + p.Word26) << 8 | (mac + p.L3Length - 1) << 16;
        // Both offsets are cut to one byte: 34 and 50 give 0x3222. The upper half of the dword
        // stays as passed in.
        context->l4_setup |= ((uint32_t{p.TcpChecksumOffset} << 8) & 0xFFFF) | (p.TcpOffset & 0xFF);
        if (segment) {
            context->type_command |= 0x24000000u | p.PayloadLength;
            // Here the header length covers all three headers, not just L4 as in the advanced
            // kind: 14 + 20 + 20 is 54, so with a segment size of 1460 the dword is 0x05B43600.
            context->mss_header |= p.TcpSegmentSize << 16 | (mac + p.L4Length + p.L3Length) << 8;
            if (p.Snap != 0) context->type_command |= 0x40000000;
        }
        KopDebugPrint(KOP_DEBUG_TXRX_LOOPING, "Context Desc: Lower: 0x%08x'%08x  Upper: 0x%08x'%08x\n",
                      context->l4_setup, context->ip_setup, context->mss_header, context->type_command);
    }
    return KOP_SUCCESS;
}

// Needs both descriptors and MAC id 64; anything else is refused before a field changes.
uint32_t _KopTambSetupIpSecDescriptors(KOP_ADAPTER_HANDLE handle, KopTambTxDescriptor* data,
                                       KopTambTxContextDescriptor* context) {
    if (data == nullptr || context == nullptr) return KOP_INVALID_PARAMETER;
    if (TxoffMacId(handle) != 64) return KOP_NOT_IMPLEMENTED;
    const KOP_TX_OFFLOAD_CONTEXT& p = handle->TxOffloadContext;
    data->status |= 1u << 10;
    // Bits 21 and 29 are cleared here and set again by kTxoffContextKind on the next assignment.
    uint32_t command = context->type_command & ~((1u << 10) | (1u << 11) | (1u << 21) | (1u << 29));
    command |= TxoffBit(p.IsIpv4 == 1, 1u << 10) | TxoffBit(p.L4Kind == 1, 1u << 11);
    context->type_command = command | kTxoffContextKind;
    context->ip_setup |= uint32_t{p.L2Length} << 9 | p.L3Length;
    // The record starts zeroed, so if no association is filled in, Mode is 0 and the mode field
    // below becomes 0.
    KOP_IPSEC_SA association{};
    context->l4_setup |= _KopGetCurrentIpSecSa(handle, &association);
    context->type_command |= p.Reserved28[0];  // the IPsec trailer length
    // Mode 1 becomes 1, mode 2 becomes 3 and another mode becomes 0, placed in bits 14:13; mode 2
    // therefore adds 0x6000.
    const uint32_t sa_mode = association.Mode == 1 ? 1u : association.Mode == 2 ? 3u : 0u;
    context->type_command = (context->type_command & ~(3u << 13)) | sa_mode << 13;
    return KOP_SUCCESS;
}

// The stamp request sits in a different dword by MAC id: command bit 19 from id 64 up, status bit
// 4 for ids 31 and 52. Other ids are refused.
uint32_t _KopTambSetupTimesyncDescriptor(KOP_ADAPTER_HANDLE handle, KopTambTxDescriptor* data) {
    const uint64_t id = TxoffMacId(handle);
    if (data == nullptr) return KOP_INVALID_PARAMETER;
    if (id >= 64) {
        data->command |= 1u << 19;
    } else if (id == 52 || id == 31) {
        data->status |= 1u << 4;
    } else {
        return KOP_NOT_IMPLEMENTED;
    }
    KopDebugPrint(KOP_DEBUG_TXRX_LOOPING, "Timesync Tx Desc - Lower: 0x%08x'%08x  Upper: 0x%08x'%08x\n",
                  static_cast<uint32_t>(data->address >> 32), static_cast<uint32_t>(data->address), data->status,
                  data->command);
    return KOP_SUCCESS;
}

// The steps run in a fixed order: checksum or segmentation, then Wiresec or else IPsec, then time
// stamping, then EtherType. A later step that applies overwrites the result and, mostly,
// *produced, so the last one that applies decides what is answered.
uint32_t _KopTambSetupTransmitOffloads(KOP_ADAPTER_HANDLE handle, uint32_t queue, KopTambTxDescriptor* data,
                                       KopTambTxContextDescriptor* context, uint8_t* produced) {
    if (!TxoffValid(handle) || produced == nullptr) return KOP_INVALID_PARAMETER;
    KopTambFamilyState* state = _KopTambGetFamilyState(handle);
    if (queue >= state->tx_queue_count || state->tx_queues == nullptr) return KOP_INVALID_PARAMETER;
    // A type-0 queue gets no offloads and *produced is not written on this path, so the caller has
    // to set it to 0 beforehand.
    if (state->tx_queues[queue].tx.descriptor_type == 0) return KOP_SUCCESS;
    const uint64_t id = TxoffMacId(handle);
    const uint32_t mode = handle->OffloadMode;
    const uint32_t flags = handle->TxOffloadContext.HeaderFlags;
    uint32_t result = KOP_SUCCESS;

    // Each enabled offload must find its header kind in HeaderFlags. With mode 0x2005, flags 0x11
    // pass: 0x10 serves L4 and segmentation, 0x1 serves the IP checksum. Flags 0x01 fail the L4
    // clause, and the checksum step is skipped.
    const bool checksum = (mode & kTxoffChecksumAny) != 0 && flags != 0 &&
                          ((mode & (kTxoffSegmentation | kTxoffTxL4Checksum)) == 0 || (flags & 0x10) != 0) &&
                          ((mode & kTxoffTxPartial) == 0 || (flags & 0x30) != 0) &&
                          ((mode & kTxoffTxIpChecksum) == 0 || (flags & 0x3) != 0);
    if (checksum) {
        if (id >= 63) {
            result = _KopTambBuildAdvancedContext(handle, data, context, produced);
        } else if (id >= 20) {
            result = _KopTambBuildExtendedContext(handle, data, context);
            if (result == KOP_SUCCESS) *produced = 1;
        } else {
            result = KOP_NOT_IMPLEMENTED;
        }
    }
    if ((mode & kTxoffWiresec) != 0 && state->wiresec_active != 0) {
        *produced = 0;
        // Marks the data descriptor alone: command bit 18 for MAC id 64, bit 28 for ids 52 to 55
        // and 57 to 62. Other ids, or a null data descriptor, answer "not implemented".
        const bool brindo_class = id == 64;
        const bool chipset_class = (id >= 52 && id <= 55) || (id >= 57 && id <= 62);
        if ((brindo_class || chipset_class) && data != nullptr) {
            data->command |= brindo_class ? 1u << 18 : 1u << 28;
            TxoffPrintData(data);
            result = KOP_SUCCESS;
        } else {
            result = KOP_NOT_IMPLEMENTED;
        }
    } else if ((mode & kTxoffIpsec) != 0) {
        // Reached when the Wiresec branch was not taken, so a descriptor gets one of the two
        // protections at most.
        result = _KopTambSetupIpSecDescriptors(handle, data, context);
        if (result == KOP_SUCCESS) *produced = 1;
    }
    if ((mode & kTxoffTimesync) != 0) {
        // A stamped frame goes without a context descriptor ahead of it.
        *produced = 0;
        result = _KopTambSetupTimesyncDescriptor(handle, data);
    }
    if ((mode & kTxoffEtherType) != 0) {
        if (context != nullptr) context->type_command |= kTxoffContextKind;
        if (id == 64 && data != nullptr) {
            data->status |= 1u << 7;
            TxoffPrintData(data);
            *produced = 1;
            result = KOP_SUCCESS;
        } else {
            result = KOP_NOT_IMPLEMENTED;
        }
    }
    return result;
}

// Fills the data descriptor's command and sends the context ahead of it; the data descriptor
// itself is left for the caller to send afterwards.
uint32_t _KopTambPrepareOffloadDataDescriptor(KOP_ADAPTER_HANDLE handle, uint32_t queue, bool end,
                                              KopTambTxDescriptor* data) {
    if (!TxoffValid(handle) || data == nullptr) return KOP_INVALID_PARAMETER;
    // The command is assigned, not ORed, so earlier command bits are lost, while status keeps what
    // the caller put there. The last descriptor of a frame on MAC id 64 starts as 0x2B300000.
    data->command = (end ? 0x2B000000u : 0x2A000000u) | (TxoffMacId(handle) <= 62 ? 0x100000u : 0x300000u);
    KopTambTxContextDescriptor context{};
    uint8_t produced = 0;
    const uint32_t status = _KopTambSetupTransmitOffloads(handle, queue, data, &context, &produced);
    if (status != KOP_SUCCESS) return status;
    if (produced == 0) return KOP_SUCCESS;
    // The queue argument picks the descriptor type that is checked, but the context goes to the
    // current queue. Both have to be the same queue for the context to precede its data.
    return _KopTambTransmitDataAndDescriptorOnQueue(handle, _KopTambGetFamilyState(handle)->current_tx_queue, nullptr,
                                                    0, nullptr, &context);
}

// ---- pools and receive addresses ----

uint32_t _KopTambSetHwMacAddressPacketClassification(KOP_ADAPTER_HANDLE handle, uint8_t enable) {
    // Rewrites the mode field in the low bits of MRQC, two bits wide on MAC id 52 and three on
    // others. Disabling clears just that field; the receive-address entries keep their pools.
    if (!TxoffValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    const uint64_t id = TxoffMacId(handle);
    const uint32_t field = id == 52 ? 0x3u : 0x7u;
    uint32_t mrqc = TxoffRead(handle, kTxoffMrqc) & ~field;
    if (enable == 0) {
        TxoffWrite(handle, kTxoffMrqc, mrqc);
        return KOP_SUCCESS;
    }
    if (id == 52) {
        mrqc |= 0x2;
    } else {
        mrqc |= 0x3;
        TxoffWrite(handle, kTxoffPoolControl, 0);
    }
    TxoffWrite(handle, kTxoffMrqc, mrqc);
    uint32_t pools = 1;
    if (id == 52) pools = 2;
    if (id == 63) pools = 4;
    if (id == 64 || id == 66 || id == 67 || id == 69) pools = 8;
    const uint32_t entries = KopGetNumberOfRarEntries(handle);
    for (uint32_t n = 0; n < entries; ++n) {
        uint32_t high = TxoffRead(handle, TxoffRarHigh(n));
        // MAC ids 52 and 63 hold the pool as a number from bit 18: on id 63, entry 6 goes to pool
        // 2 and gets 0x80000.
        if (id == 52 || id == 63) high |= (n % pools) << 18 | kTxoffRahValid;
        // Above id 63 there is one bit per pool instead: on id 64, entry 10 goes to pool 2 and
        // gets 0x100000. The bits are ORed in, so pools set earlier remain.
        if (id > 63) high |= 0x40000u << (n % pools) | kTxoffRahValid;
        TxoffWrite(handle, TxoffRarHigh(n), high);
    }
    return KOP_SUCCESS;
}

uint32_t _KopTambGetNoOfZonqPoolsSupported(KOP_ADAPTER_HANDLE handle, uint32_t* pools, uint32_t* queues_per_pool,
                                           uint8_t* pool_mode) {
    if (!TxoffValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    struct Row {
        uint32_t Pools, Queues;
        uint8_t Flag;
    };
    // MAC ids not matched below keep this row of one pool with one queue. The pool counts agree
    // with those in _KopTambSetHwMacAddressPacketClassification. Null outputs are skipped.
    Row row{1, 1, 1};
    const uint64_t id = TxoffMacId(handle);
    if (id == 52) row = {2, 2, 0};
    if (id == 63) row = {4, 1, 1};
    if (id == 64) row = {8, 2, 0};
    if (id == 66 || id == 67 || id == 69) row = {8, 1, 1};
    if (pools != nullptr) *pools = row.Pools;
    if (queues_per_pool != nullptr) *queues_per_pool = row.Queues;
    if (pool_mode != nullptr) *pool_mode = row.Flag;
    return KOP_SUCCESS;
}

uint32_t _KopTambGetRarEntry(KOP_ADAPTER_HANDLE handle, uint32_t index, uint8_t* address, uint64_t* pool,
                             uint8_t* valid) {
    if (!TxoffValid(handle) || address == nullptr) return KOP_INVALID_PARAMETER;
    if (index >= KopGetNumberOfRarEntries(handle)) return KOP_INVALID_PARAMETER;
    const uint32_t low = TxoffRead(handle, TxoffRarLow(index));
    const uint32_t high = TxoffRead(handle, TxoffRarHigh(index));
    // The first address byte is the lowest byte of the low word: 0x44332211 yields 11 22 33 44,
    // and the low half of the high word supplies the last two bytes.
    for (int i = 0; i < 4; ++i) address[i] = static_cast<uint8_t>(low >> (8 * i));
    address[4] = static_cast<uint8_t>(high);
    address[5] = static_cast<uint8_t>(high >> 8);
    if (pool != nullptr) {
        if (TxoffMacId(handle) < 64) {
            *pool = (high >> 18) & 0xFF;
        } else {
            // One bit per pool from bit 18: the highest of bits 25:19 names the pool.
            uint64_t number = 0;
            // Bit 18 stands for pool 0, which is also the answer when no pool bit is set, so the
            // scan starts at 19. Bit 20 alone gives pool 2.
            for (uint32_t bit = 19; bit <= 25; ++bit) {
                if (high & (1u << bit)) number = bit - 18;
            }
            *pool = number;
        }
    }
    if (valid != nullptr) *valid = (high & kTxoffRahValid) != 0 ? 1 : 0;
    return KOP_SUCCESS;
}

// The shared code's result is dropped, so success means that the write was requested.
uint32_t _KopTambSetRarEntry(KOP_ADAPTER_HANDLE handle, uint8_t* address, uint32_t index) {
    if (!TxoffValid(handle) || address == nullptr) return KOP_INVALID_PARAMETER;
    static_cast<void>(mell_rar_set(&_KopTambGetFamilyState(handle)->hw, address, index));
    return KOP_SUCCESS;
}

// ---- VLAN filter and receive control ----

uint32_t _KopTambSetupVlanFiltering(KOP_ADAPTER_HANDLE handle, uint8_t enable) {
    if (!TxoffValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    const bool on = enable != 0;
    TxoffChange(handle, kTxoffCtrl, 1u << 30, TxoffBit(on, 1u << 30));
    const uint64_t id = TxoffMacId(handle);
    // MAC ids 50 to 62 stop after the CTRL bit. _KopTambIsVlanIdEnabled uses the same range and
    // answers true there without reading the table.
    if (id >= 50 && id <= 62) return KOP_SUCCESS;
    // Turning the filter on sets RCTL bit 18 and clears bit 19; turning it off clears bit 18 and
    // leaves bit 19 alone.
    TxoffChange(handle, kTxoffRctl, on ? 1u << 19 : 1u << 18, TxoffBit(on, 1u << 18));
    mell_hw* hw = &_KopTambGetFamilyState(handle)->hw;
    if (on) {
        // Every ID passes but 32-63 and the even IDs 4064-4094: a known mixed pattern.
        for (uint32_t word = 0; word < kTxoffVlanTableWords; ++word) mell_write_vfta_generic(hw, word, 0xFFFFFFFF);
        // Word 1 holds IDs 32 to 63 and the last word holds 4064 to 4095, where 0xAAAAAAAA keeps
        // the odd ones. Both writes must follow the loop, which would overwrite them.
        mell_write_vfta_generic(hw, 1, 0);
        mell_write_vfta_generic(hw, kTxoffVlanTableWords - 1, 0xAAAAAAAA);
    } else {
        mell_clear_vfta(hw);
    }
    return KOP_SUCCESS;
}

bool _KopTambIsVlanIdEnabled(KOP_ADAPTER_HANDLE handle, uint32_t vlan_id) {
    if (!TxoffValid(handle)) return false;
    const uint64_t id = TxoffMacId(handle);
    if (id >= 50 && id <= 62) return true;
    // The upper bits of the ID pick the word and the low five the bit: ID 100 is bit 4 of word 3,
    // at 0x560C. The mask wraps IDs above 4095 into the table.
    const uint32_t word = (vlan_id >> 5) & (kTxoffVlanTableWords - 1);
    const uint32_t value = mell_read_reg(&_KopTambGetFamilyState(handle)->hw, kTxoffVlanTable + 4 * word);
    return (value >> (vlan_id & 31)) & 1;
}

uint32_t _KopTambSetStoreBadPacket(KOP_ADAPTER_HANDLE handle, uint8_t enable) {
    if (!TxoffValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    TxoffChange(handle, kTxoffRctl, 1u << 2, TxoffBit(enable != 0, 1u << 2));
    return KOP_SUCCESS;
}

uint32_t _KopTambSetPromiscuousMode(KOP_ADAPTER_HANDLE handle, uint32_t mode) {
    if (!TxoffValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    // Mode bits 1, 2 and 4 map to RCTL bits 3, 4 and 15, so mode 5 sets 0x8008. All three are
    // cleared first, which makes mode 0 switch them off.
    const uint32_t set = TxoffBit(mode & 1, 1u << 3) | TxoffBit(mode & 2, 1u << 4) | TxoffBit(mode & 4, 1u << 15);
    TxoffChange(handle, kTxoffRctl, (1u << 15) | (1u << 4) | (1u << 3), set);
    return KOP_SUCCESS;
}

// Two classes are reported even when the arbiter is not set up. Disabling, or a MAC id other than
// 64, frees the receive resources and returns both directions to queue 0.
uint32_t _KopTambSetHwDceArbiterConfiguration(KOP_ADAPTER_HANDLE handle, uint8_t enable, uint32_t* traffic_classes) {
    if (!TxoffValid(handle) || traffic_classes == nullptr) return KOP_INVALID_PARAMETER;
    *traffic_classes = 2;
    if (enable == 0 || TxoffMacId(handle) != 64) {
        static_cast<void>(KopFreeReceiveResources(handle));
        static_cast<void>(KopSetCurrentTxQueue(handle, 0));
        static_cast<void>(KopSetCurrentRxQueue(handle, 0));
        return KOP_SUCCESS;
    }
    KopDebugPrint(0x18, "Setting TX FIFO size to 2 buffers of 20K\n");
    // Each half of the register holds one buffer's size in KB: 0x14 is 20, and 0x20 in the receive
    // register is 32.
    TxoffWrite(handle, kTxoffTxPacketBuffer, 0x140014);
    KopDebugPrint(0x18, "Setting RX FIFO size to 2 buffers of 32K\n");
    TxoffWrite(handle, kTxoffRxPacketBuffer, 0x200020);
    TxoffChange(handle, kTxoffCtrlExt, 0, 1u << 29);
    TxoffChange(handle, kTxoffMrqc, 0, 1u);
    // Type 1 matters to the offload path as well, since _KopTambSetupTransmitOffloads passes over
    // type-0 queues.
    static_cast<void>(KopSetTxDescriptorType(handle, 1));
    static_cast<void>(KopSetRxDescriptorType(handle, 1));
    uint32_t result = KOP_SUCCESS;
    for (uint32_t i = 0; i < *traffic_classes; ++i) {
        // Class i uses queue 8 * i, so queues 0 and 8 are selected in turn and queue 8 is the last
        // one chosen. The answer is the status of the last receive selection.
        static_cast<void>(KopSetCurrentTxQueue(handle, 8 * i));
        result = KopSetCurrentRxQueue(handle, 8 * i);
    }
    return result;
}
