// Adapter module 3: the offload modes of a 10G physical function and the offload fields of its
// transmit descriptors (dravo_txrx_offload.h).
//
// Link-security keys are written with register logging held off, so no key is ever logged.
#include "dravo_txrx_offload.h"

#include <cstring>

#include "dravo_txrx.h"
#include "dravo_txrx_ipsec.h"
#include "dravo_txrx_rss.h"
#include "dravo_txrx_steer.h"
#include "dravo_type.h"
#include "kopadapter.h"
#include "kopdebug.h"
#include "kopdevice.h"
#include "kopdispatch.h"
#include "kopgeneric.h"
#include "kopstatus.h"
#include "koptime.h"

namespace {

constexpr uint32_t kOflLogSetup = KOP_DEBUG_TRANSMIT_SETUP | KOP_DEBUG_RECEIVE_SETUP;
constexpr uint32_t kOflLogFilters = KOP_DEBUG_SDK_FUNCTION;
constexpr uint32_t kOflLogPermanent = KOP_DEBUG_DIAGNOSTIC;
constexpr uint32_t kOflLogDescriptor = kOflLogSetup | KOP_DEBUG_TXRX_LOOPING;
constexpr uint32_t kOflLogWiresecDescriptor = KOP_DEBUG_TXRX_LOOPING;
constexpr uint32_t kOflLogTrace = KOP_DEBUG_DIAGNOSTIC;
constexpr uint32_t kOflLogWiresecRegister = KOP_DEBUG_DIAGNOSTIC | KOP_DEBUG_MAC_WRITES;
constexpr uint32_t kOflLogWiresecControl = KOP_DEBUG_DIAGNOSTIC | KOP_DEBUG_DIAGNOSTIC_FAILURES | KOP_DEBUG_MAC_WRITES;

constexpr uint32_t kOflMacControl = 0x04240;
// The segmentation value 0x401 contains the checksum bit 0x1, so turning segmentation on turns
// checksums on in the same write.
constexpr uint32_t kOflMacControlChecksum = 0x1, kOflMacControlSegmentation = 0x401, kOflMacControlRsc = 0x2;
constexpr uint32_t kOflSettleMs = 10;

// Receive side coalescing.
constexpr uint32_t kOflRscControl0 = 0x00900, kOflRscControl1 = 0x0102C, kOflRscDma = 0x12000, kOflRscSplit = 0x02100;
constexpr uint32_t kOflRscPacketSplit = 0x02F00, kOflRscFilter = 0x05480;

// Link security.
constexpr uint32_t kOflWsTxControl = 0x08A04, kOflWsTxSciLow = 0x08A08, kOflWsTxSciHigh = 0x08A0C, kOflWsTxSa = 0x08A10;
// A key takes four consecutive registers from its base: the transmit key fills 0x08A1C to 0x08A28
// and the receive key 0x08F20 to 0x08F2C.
constexpr uint32_t kOflWsTxPacketNumber = 0x08A14, kOflWsTxKey = 0x08A1C;
constexpr uint32_t kOflWsRxControl = 0x08F04, kOflWsRxSciLow = 0x08F08, kOflWsRxSciHigh = 0x08F0C, kOflWsRxSa = 0x08F10;
constexpr uint32_t kOflWsRxSaValid = 0x08F14, kOflWsRxPacketNumber = 0x08F18, kOflWsRxKey = 0x08F20;
constexpr uint32_t kOflSecTxControl = 0x08800, kOflSecRxControl = 0x08D00;

// 5-tuple filters.
constexpr uint32_t kOflTupleSource = 0x0E000, kOflTupleDestination = 0x0E200, kOflTuplePorts = 0x0E400;
// Each filter owns one 32-bit register in each of the five banks, at base + 4 * i. The banks lie
// 0x200 apart, so indexes 0 to 127 fit; index 128 of one bank would land on entry 0 of the next.
constexpr uint32_t kOflTupleControl = 0x0E600, kOflTupleQueue = 0x0E800;
// Seven bits hold a queue number from 0 to 127, and the mask works out to 0x0FE00000. The
// remaining bits of a queue register belong to other settings and are kept by read-modify-write.
constexpr uint32_t kOflTupleQueueShift = 21, kOflTupleQueueMask = 0x7Fu << kOflTupleQueueShift;

// Congestion-management tag.
constexpr uint32_t kOflBcnTagControl = 0x04A90, kOflBcnEtherType = 0x08B00;

// Time synchronisation.
constexpr uint32_t kOflTsTxControl = 0x08C00, kOflTsTxStampHigh = 0x08C08, kOflTsIncrement = 0x08C14, kOflTsAuxControl = 0x08C20;
constexpr uint32_t kOflTsRxControl = 0x05188, kOflTsRxStampHigh = 0x051A4;
constexpr uint32_t kOflTsEtherFilter = 0x05128, kOflTsEtherFilterValue = 0xC00088F7, kOflTsL4Control = 0x05120;

// Steerplan: bytes of a filter entry, the control value and the command registers.
constexpr uint32_t kOflStplSource = 16, kOflStplDestination = 32, kOflStplSourcePort = 36, kOflStplDestinationPort = 38;
constexpr uint32_t kOflStplFlex = 40, kOflStplFlowCode = 43, kOflStplTunnelByte = 44, kOflStplTunnelWord = 50;
constexpr uint32_t kOflStplTunnelId = 52, kOflStplQueue = 56, kOflStplRemove = 58, kOflStplCloudMark = 60;
constexpr uint32_t kOflStplCloud = 0x00400000, kOflStplControl = 3;
constexpr uint32_t kOflStplHash = 0x0EE28, kOflStplCommand = 0x0EE2C, kOflStplRemoveCommand = 2;

// CTS and SIA header parsing.
constexpr uint32_t kOflSiaControl = 0x05B00, kOflSiaType = 0x05B04, kOflCtsL2Control = 0x05B80, kOflCtsL2Type = 0x05B84;
constexpr uint32_t kOflCtsL3Control = 0x05B88, kOflCtsL3Type = 0x05B8C;

// Descriptor fields.
constexpr uint32_t kOflContextType = 0x20200000;
constexpr uint32_t kOflContextIpv4 = 1u << 10, kOflContextTcp = 1u << 11, kOflContextSctp = 1u << 12;
constexpr uint32_t kOflContextEsp = 1u << 13, kOflContextEncrypt = 1u << 14;
constexpr uint32_t kOflDataInsertCrc = 1u << 25, kOflDataSegment = 1u << 31, kOflDataLinkSec = 1u << 18;
constexpr uint32_t kOflDataTimestamp = 1u << 19, kOflDataTunnelOuter = 1u << 16, kOflDataTunnel = 1u << 17;
constexpr uint32_t kOflDataTunnelBexim = 1u << 26;
constexpr uint32_t kOflDataCheckContext = 1u << 7, kOflDataIpChecksum = 1u << 8, kOflDataL4Checksum = 1u << 9;
constexpr uint32_t kOflDataIpsec = 1u << 10;
constexpr uint32_t kOflPayloadShift = 14;
constexpr uint32_t kOflHeaderIp = 0x3, kOflHeaderTcp = 0x10, kOflHeaderUdp = 0x20, kOflHeaderCtsL3 = 0x200;
// SCTP has no mark of its own but is the TCP and UDP marks together, 0x30. A test for it must
// compare the masked value with 0x30, since a nonzero result alone would also accept plain TCP or
// UDP.
constexpr uint32_t kOflHeaderSctp = kOflHeaderTcp | kOflHeaderUdp;
constexpr uint32_t kOflHeaderTunnelOuter = 0x800, kOflHeaderTunnel = 0x1000;
constexpr uint32_t kOflTunnelOffloads = 0x20000D;
constexpr KOP_MAC_TYPE kOflBexim = 0x30006;

// The status of the read is dropped. The value starts at 0, so a call that stores nothing yields
// 0, and the read-modify-write helpers below would then build on 0.
uint32_t OflRead(KOP_ADAPTER_HANDLE handle, uint32_t reg) {
    uint32_t value = 0;
    KopReadMacRegister32(handle, reg, &value);
    return value;
}

uint32_t OflWrite(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint32_t value) {
    return KopWriteMacRegister32(handle, reg, value);
}

// Reads, merges and writes back without a lock, so two callers changing the same register must not
// overlap. The returned status is that of the write alone.
uint32_t OflSetBits(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint32_t bits) {
    return OflWrite(handle, reg, OflRead(handle, reg) | bits);
}

void OflClearBits(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint32_t bits) { OflWrite(handle, reg, OflRead(handle, reg) & ~bits); }

bool OflIsOlvan(KOP_ADAPTER_HANDLE handle) { return KopGetMacType(handle) == KOP_DRAVO_FAMILY_OLVAN; }

uint32_t OflSwap32(uint32_t value) { return __builtin_bswap32(value); }
// The result is widened to 32 bits so that a caller can shift it left by 16 in unsigned
// arithmetic, as the port register needs; a 16-bit result would be promoted to signed int first.
uint32_t OflSwap16(uint16_t value) { return __builtin_bswap16(value); }

// Copies four bytes in host order, which avoids an unaligned access when the bytes come from a MAC
// address, a key or the middle of a filter entry. On a little-endian host the bytes 01 02 03 04
// give 0x04030201.
uint32_t OflWord(const uint8_t* bytes) {
    uint32_t value = 0;
    std::memcpy(&value, bytes, sizeof(value));
    return value;
}

// A Wiresec register, logged with its value; key words are written with register logging held off
// and logged without their value.
void OflWiresecWrite(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint32_t value, bool control = false) {
    OflWrite(handle, reg, value);
    KopDebugPrint(control ? kOflLogWiresecControl : kOflLogWiresecRegister, "Wiresec register 0x%05X = 0x%08X\n", reg,
                  value);
}

// The key must hold 16 bytes. Both debug masks are saved and lose their register-write bit for the
// four writes, because the register write helper may log values under either one. The masks are
// global, so register logging elsewhere is off too until they are restored, and nothing may return
// between the change and the restore.
void OflWiresecWriteKey(KOP_ADAPTER_HANDLE handle, uint32_t reg, const uint8_t* key) {
    const uint32_t mask = Global_DebugPrintMask, sdk = Global_SdkDebugPrintMask;
    Global_DebugPrintMask = mask & ~KOP_DEBUG_MAC_WRITES;
    Global_SdkDebugPrintMask = sdk & ~KOP_DEBUG_MAC_WRITES;
    for (uint32_t w = 0; w < 4; ++w) OflWrite(handle, reg + 4 * w, OflWord(key + 4 * w));
    Global_DebugPrintMask = mask;
    Global_SdkDebugPrintMask = sdk;
    KopDebugPrint(kOflLogWiresecRegister, "Wiresec key registers 0x%05X-0x%05X written\n", reg, reg + 12);
}

void OflWaitSettle() { KopDelayMilliseconds(kOflSettleMs); }

// Resets one slot in all five banks. The queue register loses just its queue field, while the
// address, port and control registers are zeroed whole, which also drops the enable bit in the
// control word.
void OflClearTupleFilter(KOP_ADAPTER_HANDLE handle, uint32_t i) {
    OflClearBits(handle, kOflTupleQueue + 4 * i, kOflTupleQueueMask);
    OflWrite(handle, kOflTupleSource + 4 * i, 0);
    OflWrite(handle, kOflTupleDestination + 4 * i, 0);
    OflWrite(handle, kOflTuplePorts + 4 * i, 0);
    OflWrite(handle, kOflTupleControl + 4 * i, 0);
}

// Packs the L3 length into bits 0-7 and the L2 length into bits 9-15, leaving bit 8 clear. With an
// L2 length of 14 and an L3 length of 20 the result is 0x1C00 | 0x14 = 0x1C14. The masks cut an L2
// length above 127 or an L3 length above 255 so that neither spills into a neighbouring field.
uint32_t OflContextHeaderLengths(const KOP_TX_OFFLOAD_CONTEXT& c) {
    return (c.L3Length & 0xFFu) | (uint32_t{c.L2Length} << 9 & 0xFE00u);
}

// Words are passed as 1, 0, 3, 2 so that each pair reads high half first, like one 64-bit value.
// The format therefore needs exactly four 32-bit conversions.
void OflPrintContextLine(const uint32_t* d, const char* format) {
    KopDebugPrint(kOflLogDescriptor, format, d[1], d[0], d[3], d[2]);
}

// Either descriptor may be null and is then skipped. Fields are OR-ed in, so the words passed must
// not hold stale values in them. The family check comes first, so an Olvan adapter gets its
// descriptors back unchanged.
uint32_t SetupSctpCrcOffload(KOP_ADAPTER_HANDLE handle, uint32_t* data, uint32_t* context) {
    KopDebugPrint(kOflLogTrace, "In SetupSctpCrcOffload function\n");
    if (OflIsOlvan(handle)) return KOP_NOT_IMPLEMENTED;
    const KOP_TX_OFFLOAD_CONTEXT& c = handle->TxOffloadContext;
    if (context != nullptr) {
        if (c.IsIpv4 == 1) context[2] |= kOflContextIpv4;
        context[2] |= kOflContextType | kOflContextSctp;
        context[0] |= OflContextHeaderLengths(c);
        OflPrintContextLine(context, "\nContextDesc: LowPart: %08X, %08X\t HighPart: %08X, %08X\n");
    }
    if (data != nullptr) {
        data[3] |= kOflDataL4Checksum;
        if (handle->OffloadMode & KOP_DRAVO_OFFLOAD_IPV4) data[3] |= kOflDataIpChecksum | kOflDataL4Checksum;
        data[2] |= kOflDataInsertCrc;
        OflPrintContextLine(data, "\nDataDesc: LowPart: %08X, %08X\t HighPart: %08X, %08X\n");
    }
    return KOP_SUCCESS;
}

// Both descriptors are required here, unlike in the SCTP and FCoE helpers, because the security
// association goes into the context words while the data word carries the mark that asks for it. A
// null pointer returns 1 before anything is written.
uint32_t SetupIpSecOffloadInDesc(KOP_ADAPTER_HANDLE handle, uint32_t* data, uint32_t* context) {
    if (data == nullptr || context == nullptr) return 1;
    const uint64_t type = KopGetMacType(handle);
    // The accepted families form a range in the numeric order of the type codes: NERIT is included
    // and VF is excluded. A new family code must be placed with this comparison in mind.
    if (type < KOP_DRAVO_FAMILY_NERIT || type >= KOP_DRAVO_FAMILY_VF) return KOP_NOT_IMPLEMENTED;
    const KOP_TX_OFFLOAD_CONTEXT& c = handle->TxOffloadContext;
    data[3] |= kOflDataIpsec;
    // The IPv4 and TCP bits are set or cleared explicitly, since an earlier checksum or
    // segmentation step may have filled this same word. Bits 21 and 29, cleared when the L4 kind
    // is not 1, are the two bits of the context type and are set again just below.
    context[2] = c.IsIpv4 == 1 ? context[2] | kOflContextIpv4 : context[2] & ~kOflContextIpv4;
    context[2] = c.L4Kind == 1 ? context[2] | kOflContextTcp : context[2] & ~(kOflContextTcp | 1u << 21 | 1u << 29);
    context[2] |= kOflContextType;
    context[0] |= OflContextHeaderLengths(c);
    // The association starts zeroed, so if the lookup leaves it unfilled its mode is 0 and neither
    // the ESP nor the encrypt bit is set. The lookup's return value is merged straight into
    // context word 1.
    KOP_IPSEC_SA sa{};
    context[1] |= _KopGetCurrentIpSecSa(handle, &sa);
    context[2] |= reinterpret_cast<const uint8_t*>(&c)[KOP_DRAVO_CONTEXT_IPSEC_COMMAND];
    // Both bits are cleared first so that the association's mode alone decides them: mode 1 gives
    // 0x2000 (ESP), mode 2 gives 0x6000 (ESP and encrypt), and another mode gives neither. The
    // command byte merged before this covers bits 0-7 and is not affected.
    context[2] &= ~(kOflContextEsp | kOflContextEncrypt);
    if (sa.Mode == 1) context[2] |= kOflContextEsp;
    if (sa.Mode == 2) context[2] |= kOflContextEsp | kOflContextEncrypt;
    return KOP_SUCCESS;
}

uint32_t SetupFcoeCrcOffload(KOP_ADAPTER_HANDLE handle, uint32_t* data, uint32_t* context) {
    KopDebugPrint(kOflLogTrace, "In SetupFcoeCrcOffload function\n");
    if (OflIsOlvan(handle)) return KOP_NOT_IMPLEMENTED;
    const KOP_TX_OFFLOAD_CONTEXT& c = handle->TxOffloadContext;
    // The FCoE frame length is the first word of the context for an FCoE frame.
    const uint32_t length = c.HeaderFlags;
    if (context != nullptr) {
        context[2] |= 0x20208000;
        // The length must be at least 8, because the subtraction is unsigned. A length of 100
        // gives 92, or 0x5C, so context word 0 receives 0x385C and data word 3 receives 92 << 14 |
        // 0x80 = 0x170080.
        context[0] |= ((length - 8) & 0x1FF) | 0x3800;
        context[1] |= 0x05400;
        OflPrintContextLine(context, "\nContextDesc: LowPart: %08X, %08X\t HighPart: %08X, %08X\n");
    }
    if (data != nullptr) {
        data[2] |= 0x23300000 | c.PayloadLength;
        // The length field is filled in only when a context descriptor goes with the data
        // descriptor; without one, word 3 gets just the 0x80 bit.
        data[3] |= context != nullptr ? ((length - 8) & 0xFFFF) << kOflPayloadShift | 0x80 : 0x80;
        OflPrintContextLine(data, "\nDataDesc: LowPart: %08X, %08X\t HighPart: %08X, %08X\n");
    }
    return KOP_SUCCESS;
}

void OflPrintDescriptor(const char* title, const uint32_t* data) {
    KopDebugPrint(kOflLogWiresecDescriptor, "%s", title);
    _KopPrintDescriptor(data, 0);
}

}  // namespace

// ---- offload modes ----

uint32_t _KopDravoSetupRsc(KOP_ADAPTER_HANDLE handle, uint8_t enable) {
    // Disabling succeeds without touching a register, so coalescing stays programmed until
    // something else resets it. The same early return makes an enable on Olvan a successful no-op.
    if (!enable || OflIsOlvan(handle)) return KOP_SUCCESS;
    // Interrupts are set to 0 before the receive path is reprogrammed and are not set back here,
    // so a caller that relies on them must turn them on again itself.
    KopSetInterrupts(handle, 0);
    OflSetBits(handle, kOflRscControl0, 0x80);
    OflSetBits(handle, kOflRscControl1, 1);
    // The low two bits are one field that is replaced with 1. A plain OR would turn an old value
    // of 2 into 3.
    OflWrite(handle, kOflRscDma, (OflRead(handle, kOflRscDma) & ~3u) | 1);
    OflSetBits(handle, kOflMacControl, kOflMacControlRsc);
    OflSetBits(handle, kOflRscSplit, 0x2000000);
    OflClearBits(handle, kOflRscPacketSplit, 0x80);
    OflSetBits(handle, kOflRscFilter, 0x110);
    return KOP_SUCCESS;
}

// The stored transmit-control setting is programmed as it stands (bits 8-31) and left unchanged, so
// every enable programs the same value.
uint32_t _KopDravoSetupWiresec(KOP_ADAPTER_HANDLE handle, uint8_t enable) {
    // Disabling something Olvan does not have counts as success, so a mode change that drops link
    // security does not fail there; only enabling it is refused.
    if (OflIsOlvan(handle)) return enable ? KOP_ADAPTER_DOES_NOT_SUPPORT_FEATURE : KOP_SUCCESS;
    if (!enable) {
        // These are the two mode fields that the enable path fills: bits 0-1 for transmit and bits
        // 2-3 for receive. Keys, addresses and packet numbers stay in the registers.
        OflClearBits(handle, kOflWsTxControl, 0x3);
        OflClearBits(handle, kOflWsRxControl, 0xC);
        return KOP_SUCCESS;
    }
    OflWrite(handle, kOflSecTxControl, 0);
    OflWrite(handle, kOflSecRxControl, 0);
    const KOP_WIRESEC_CONFIGURATION& ws = handle->WiresecConfiguration;
    // A configuration already marked as configured stops here, after both security control
    // registers have been zeroed but before a key, address or packet number is written, so those
    // keep their present contents.
    if (ws.Configured != 0) return KOP_SUCCESS;
    KopDebugPrint(kOflLogSetup, "Initializing Wiresec configuration settings:\n");
    uint32_t mask_index = 0;
    // The index filled in here must reach the matching pop at the end. An early return added
    // between the two would leave the pushed mask in force.
    KopPushDebugPrintMaskIfSet(kOflLogSetup, KOP_DEBUG_MAC_WRITES, &mask_index, true);
    // The low byte of the stored control value is dropped and rebuilt from the mode and the flag.
    // Mode 2 with the flag set and a stored value of 0x12345678 gives 0x12345600 | 0x20 | 0x2 =
    // 0x12345622.
    const uint32_t control = (ws.TransmitMode & 0x3) | (ws.TransmitFlag != 0 ? 0x20 : 0) | (ws.TransmitControl & ~0xFFu);
    OflWiresecWrite(handle, kOflWsTxControl, control, true);
    uint8_t mac[6] = {};
    KopReadAdapterMacAddress(handle, mac);
    OflWiresecWrite(handle, kOflWsTxSciLow, OflWord(mac));
    OflWiresecWrite(handle, kOflWsTxSciHigh, uint32_t{mac[4]} | uint32_t{mac[5]} << 8);
    uint32_t association = OflRead(handle, kOflWsTxSa);
    // Bit 3 is set in both cases and bit 4 tells them apart: it is set for an association value of
    // 2 and cleared for any other. The remaining bits keep what the register held.
    association = ws.TransmitAssociation == 2 ? association | 0x18 : (association & ~0x10u) | 0x8;
    OflWiresecWrite(handle, kOflWsTxSa, association);
    OflWiresecWrite(handle, kOflWsTxPacketNumber, OflSwap32(ws.PacketNumberStart));
    OflWiresecWriteKey(handle, kOflWsTxKey, ws.TransmitKey);
    // Bits 2-7 are cleared before the mode and the two flags go in, so nothing survives from an
    // earlier setup. Mode 3 with both flags set contributes 0x0C | 0x40 | 0x80 = 0xCC.
    uint32_t receive = OflRead(handle, kOflWsRxControl) & ~0xFCu;
    if (ws.ReceiveFlag1 != 0) receive |= 0x40;
    receive |= (ws.ReceiveMode & 0x3) << 2;
    if (ws.ReceiveFlag2 != 0) receive |= 0x80;
    OflWiresecWrite(handle, kOflWsRxControl, receive, true);
    OflWiresecWrite(handle, kOflWsRxSciLow, OflWord(ws.SecureChannelAddress));
    OflWiresecWrite(handle, kOflWsRxSciHigh,
                 uint32_t{ws.SecureChannelAddress[4]} | uint32_t{ws.SecureChannelAddress[5]} << 8 |
                     uint32_t{ws.ReceivePortIdentifier} << 16);
    OflWiresecWrite(handle, kOflWsRxSa, (ws.ReceiveAssociation & 0x3) | (ws.ReceiveAssociationValid == 1 ? 4 : 0));
    OflWiresecWrite(handle, kOflWsRxSaValid, 1);
    // Packet numbers are written byte-swapped, as on the transmit side, so this constant is the
    // number 1. Reception starts at 1 regardless of the stored transmit start.
    OflWiresecWrite(handle, kOflWsRxPacketNumber, 0x01000000);
    OflWiresecWriteKey(handle, kOflWsRxKey, ws.ReceiveKey);
    KopDebugPrint(kOflLogSetup, "Wiresec initialization complete.\n");
    KopPopDebugPrintMaskIfSet(kOflLogSetup, mask_index);
    return KOP_SUCCESS;
}

// Entry i of the handle's list goes to hardware slot i, so list order fixes the slot. Enabling
// without a list fails before a register is touched, while disabling needs no list and clears
// every slot the adapter reports.
uint32_t _KopDravoSetupTupleFilters(KOP_ADAPTER_HANDLE handle, uint8_t enable) {
    KopDebugPrint(kOflLogFilters, "In function _KopDravoSetupTupleFilters\n");
    const uint32_t count = KopGetFilterCount(handle, KOP_FILTER_COUNT_TUPLE);
    const KOP_TUPLE_FILTER_CONFIGURATION& configuration = handle->TupleFilterConfiguration;
    if (configuration.Entries == nullptr || !enable) {
        if (enable) return KOP_INITIALIZATION_FAILED;
        for (uint32_t i = 0; i < count; ++i) OflClearTupleFilter(handle, i);
        return KOP_SUCCESS;
    }
    // Without this pass, slots beyond the end of the list and slots whose entry is skipped keep
    // their earlier filters.
    if (configuration.ClearFirst != 0)
        for (uint32_t i = 0; i < count; ++i) OflClearTupleFilter(handle, i);
    // Only the entries the handle holds are read.
    const uint32_t entries = count < handle->TupleFilterEntryCount ? count : handle->TupleFilterEntryCount;
    for (uint32_t i = 0; i < entries; ++i) {
        const KOP_TUPLE_FILTER_ENTRY& e = configuration.Entries[i];
        if (e.Remove != 0) {
            OflClearTupleFilter(handle, i);
            continue;
        }
        // A source address of 0 marks an unused entry: its slot is neither written nor cleared.
        // Clearing a slot takes the entry's remove flag, which is tested first.
        if (e.SourceAddress == 0) continue;
        OflWrite(handle, kOflTupleSource + 4 * i, OflSwap32(e.SourceAddress));
        OflWrite(handle, kOflTupleDestination + 4 * i, OflSwap32(e.DestinationAddress));
        // The destination port sits in the upper half and the source port in the lower, each
        // swapped within its own 16 bits. A stored destination of 0x5000 and source of 0x3412 give
        // 0x00501234.
        OflWrite(handle, kOflTuplePorts + 4 * i, OflSwap16(e.DestinationPort) << 16 | OflSwap16(e.SourcePort));
        // Kind 1, priority 3 and mask 0x1F give 0x1 | 0xC | 0x3E000000 | 0x40000000 = 0x7E00000D,
        // and the enable flag makes it 0xFE00000D. Each field is masked before shifting so that an
        // oversized value cannot reach its neighbour.
        uint32_t control = (e.Kind & 0x3u) | (e.Priority & 0x7u) << 2 | (e.Mask & 0x1Fu) << 25 | 0x40000000;
        if (e.Enable != 0) control |= 0x80000000;
        OflWrite(handle, kOflTupleControl + 4 * i, control);
        const uint32_t queue = OflRead(handle, kOflTupleQueue + 4 * i) & ~kOflTupleQueueMask;
        OflWrite(handle, kOflTupleQueue + 4 * i, queue | (e.Queue & 0x7Fu) << kOflTupleQueueShift);
    }
    return KOP_SUCCESS;
}

uint32_t _KopDravoSetupBcnCmTag(KOP_ADAPTER_HANDLE handle, uint8_t enable) {
    if (OflIsOlvan(handle)) return enable ? KOP_ADAPTER_DOES_NOT_SUPPORT_FEATURE : KOP_SUCCESS;
    // Bit 31 and the low byte are cleared in both directions. Enabling then fills the low byte
    // with 0xFF and leaves bit 31 clear; disabling leaves both at 0.
    uint32_t tag = OflRead(handle, kOflBcnTagControl) & ~0x800000FFu;
    if (enable) tag |= 0xFF;
    OflWrite(handle, kOflBcnTagControl, tag);
    if (enable) OflSetBits(handle, kOflBcnEtherType, 0x88860000);
    return KOP_SUCCESS;
}

uint32_t _KopDravoSetupTimesync(KOP_ADAPTER_HANDLE handle, uint8_t enable) {
    // Olvan refuses this in both directions, whereas dropping link security or the congestion tag
    // there reports success.
    if (OflIsOlvan(handle)) return KOP_ADAPTER_DOES_NOT_SUPPORT_FEATURE;
    const bool above_tovik = KopGetMacType(handle) > KOP_DRAVO_FAMILY_TOVIK;
    if (!enable) {
        OflClearBits(handle, kOflTsTxControl, 0x10);
        OflClearBits(handle, kOflTsRxControl, 0x10);
        // The values are discarded; the two stamp registers are read for the effect on the
        // hardware alone. The enable path ends with the same reads, so they must not be removed as
        // unused.
        OflRead(handle, kOflTsRxStampHigh);
        OflRead(handle, kOflTsTxStampHigh);
        if (above_tovik) OflSetBits(handle, kOflTsAuxControl, 0x80000000);
        return KOP_SUCCESS;
    }
    OflWrite(handle, kOflTsTxControl, 0x10);
    OflWrite(handle, kOflTsRxControl, 0x10);
    KOP_TIME_VALUE reference{16, 2};
    KOP_TIME_VALUE period = handle->ClockPeriod;
    // Both times are brought to a common unit before they are compared and divided, so the
    // quotient below is a plain ratio. The local copy of the period is aligned, not the one in the
    // handle.
    KopAlignTimeUnits(&period, &reference);
    // The lower bound also keeps the division from dividing by zero. With aligned values of 16 and
    // 8 the increment is 2 and the register gets 0x01000002; the quotient is rounded down. A
    // period outside the range is replaced in the handle by the reference itself, whose ratio is
    // 1, so later users of the clock period see the value actually programmed.
    if (period.Value >= 1 && period.Value <= reference.Value) {
        OflWrite(handle, kOflTsIncrement, 0x01000000 | static_cast<uint32_t>(reference.Value / period.Value));
    } else {
        handle->ClockPeriod = reference;
        OflWrite(handle, kOflTsIncrement, 0x01000001);
    }
    if (above_tovik) OflClearBits(handle, kOflTsAuxControl, 0x80000000);
    OflWrite(handle, kOflTsEtherFilter, kOflTsEtherFilterValue);
    OflWrite(handle, kOflTsL4Control, handle->TimesyncMode == 0 ? 0x100 : 0);
    OflRead(handle, kOflTsRxStampHigh);
    OflRead(handle, kOflTsTxStampHigh);
    OflRead(handle, kOflTsTxControl);
    OflRead(handle, kOflTsRxControl);
    OflRead(handle, kOflTsRxControl);
    return KOP_SUCCESS;
}

// Filters are built one after another from a single input and a single mask that live across the
// whole loop, so the order of the entries matters. The table mode, perfect or signature, is chosen
// once per call and must be initialised before the first filter is added or removed.
uint32_t _KopDravoSetupSteerplanFilters(KOP_ADAPTER_HANDLE handle, uint8_t enable) {
    KopDebugPrint(kOflLogFilters, "In function _KopDravoSetupSteerplanFilters\n");
    KopDravoFamilyState* state = _KopDravoGetValidFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    dravo_hw* hw = &state->hw;
    const uint32_t count = KopGetFilterCount(handle, KOP_FILTER_COUNT_STEERPLAN);
    const KOP_STEERPLAN_FILTER_CONFIGURATION& configuration = handle->SteerplanFilterConfiguration;
    if (configuration.Entries == nullptr || !enable) {
        if (enable) return KOP_INITIALIZATION_FAILED;
        dravo_reinit_stpl_tables_nerit(hw);
        return KOP_SUCCESS;
    }
    if (configuration.ReinitializeFirst != 0) dravo_reinit_stpl_tables_nerit(hw);
    const auto* first = reinterpret_cast<const uint8_t*>(&configuration.Entries[0]);
    // The first entry alone decides whether the whole table is treated as cloud filters, so a list
    // must not mix the two kinds.
    const bool cloud = OflWord(first + kOflStplCloudMark) == kOflStplCloud;
    const bool perfect = configuration.PerfectMatch != 0;
    if (perfect) {
        dravo_init_stpl_perfect_nerit(hw, kOflStplControl, cloud ? 1 : 0);
    } else {
        dravo_init_stpl_signature_nerit(hw, kOflStplControl);
    }
    dravo_stpl_input input{};
    dravo_stpl_input mask{};
    // The mask starts with every field matched. Its first word and the bucket hash are then
    // zeroed, so they take no part in the match.
    std::memset(&mask, 0xFF, sizeof(mask));
    std::memset(mask.dword_stream, 0, 4);
    mask.formatted.bkt_hash = 0;
    // Only the entries the handle holds are read.
    const uint32_t entries = count < handle->SteerplanFilterEntryCount ? count : handle->SteerplanFilterEntryCount;
    for (uint32_t i = 0; i < entries; ++i) {
        const auto* e = reinterpret_cast<const uint8_t*>(&configuration.Entries[i]);
        // An unlisted flow code leaves the flow type of the previous entry in place, or 0 for the
        // first entry. Code 13 also stops matching on both ports, and that lasts for the entries
        // that follow, because the mask is never refilled.
        switch (e[kOflStplFlowCode]) {
            case 0: input.formatted.flow_type = 2; break;
            case 1: input.formatted.flow_type = 1; break;
            case 2: input.formatted.flow_type = 3; break;
            case 10: input.formatted.flow_type = 0x12; break;
            case 11: input.formatted.flow_type = 0x11; break;
            case 12: input.formatted.flow_type = 0x13; break;
            case 13:
                input.formatted.flow_type = 0x10;
                mask.formatted.src_port = mask.formatted.dst_port = 0;
                break;
            default: break;
        }
        // A field that is 0 is not matched, from this filter on; the input keeps its last value.
        const auto field32 = [&](uint32_t at, uint32_t& in, uint32_t& masked) {
            const uint32_t value = OflWord(e + at);
            if (value == 0) {
                masked = 0;
            } else {
                in = OflSwap32(value);
            }
        };
        const auto field16 = [&](uint32_t at, uint16_t& in, uint16_t& masked) {
            uint16_t value = 0;
            std::memcpy(&value, e + at, sizeof(value));
            if (value == 0) {
                masked = 0;
            } else {
                in = static_cast<uint16_t>(OflSwap16(value));
            }
        };
        field32(kOflStplSource, input.formatted.src_ip[0], mask.formatted.src_ip[0]);
        field32(kOflStplDestination, input.formatted.dst_ip[0], mask.formatted.dst_ip[0]);
        field16(kOflStplSourcePort, input.formatted.src_port, mask.formatted.src_port);
        field16(kOflStplDestinationPort, input.formatted.dst_port, mask.formatted.dst_port);
        field16(kOflStplFlex, input.formatted.flex_bytes, mask.formatted.flex_bytes);
        if (cloud) {
            if (e[kOflStplTunnelByte] == 0) {
                mask.formatted.inner_mac[0] = 0;
            } else {
                input.formatted.inner_mac[0] = e[kOflStplTunnelByte];
            }
            field16(kOflStplTunnelWord, input.formatted.tunnel_type, mask.formatted.tunnel_type);
            field32(kOflStplTunnelId, input.formatted.tni_vni, mask.formatted.tni_vni);
        }
        const uint8_t queue = e[kOflStplQueue];
        const uint32_t* d = input.dword_stream;
        if (e[kOflStplRemove] != 0) {
            uint32_t hash = 0;
            if (perfect) {
                // The hash is computed on a copy because it is delivered inside the structure; the
                // shared input must stay free of it for the next entry. The index goes into the
                // upper half: entry 3 with bucket hash 0x1A2B gives 0x00031A2B. It is the same
                // index under which the filter is added below.
                dravo_stpl_input hashed = input;
                dravo_stpl_compute_perfect_hash_nerit(&hashed, &mask);
                hash = i << 16 | hashed.formatted.bkt_hash;
            } else {
                uint32_t common = 0;
                for (uint32_t w = 1; w <= 10; ++w) common ^= d[w];
                hash = dravo_stpl_compute_sig_hash_nerit(d[0], common);
            }
            // The hash register must be loaded before the command, since the remove command
            // carries no filter identity of its own.
            OflWrite(handle, kOflStplHash, hash);
            OflWrite(handle, kOflStplCommand, kOflStplRemoveCommand);
            continue;
        }
        if (perfect) {
            dravo_stpl_input added = input;
            dravo_stpl_add_perfect_filter_nerit(hw, &added, &mask, static_cast<uint16_t>(i), queue, cloud);
        } else {
            uint32_t common = 0;
            for (uint32_t w = 1; w <= 13; ++w) common ^= d[w];
            dravo_stpl_add_signature_filter_nerit(hw, d[0], common, queue);
        }
    }
    return KOP_SUCCESS;
}

uint32_t _KopDravoSetupCtsSiaHeader(KOP_ADAPTER_HANDLE handle, uint32_t mask, uint8_t enable) {
    // All three type registers are first set to a value with bit 31 clear. Each enable branch then
    // writes a value with bit 31 set to one of them, so at most one header kind is active after a
    // call. Disabling ends after this step.
    OflWrite(handle, kOflCtsL2Type, 0x7FFFFFFF);
    OflWrite(handle, kOflCtsL3Type, 0x7FFFFFFF);
    OflWrite(handle, kOflSiaType, 0x7FFFFFFF);
    if (!enable) return KOP_SUCCESS;
    // Converting to unsigned before taking the remainder keeps the result between 0 and modulus -
    // 1 even if the random source returns a negative number.
    const auto random = [](uint32_t modulus) { return static_cast<uint32_t>(KopGetRandom()) % modulus; };
    // The kinds exclude each other, with L2 taking precedence over L3 and L3 over SIA when several
    // bits are set. The L2 length is drawn from 2 to 31, so it can differ from one enable to the
    // next.
    if (mask & KOP_DRAVO_OFFLOAD_CTS_L2) {
        OflWrite(handle, kOflCtsL2Control, (random(30) + 2) << 18);
        OflWrite(handle, kOflCtsL2Type, 0x80008909);
    } else if (mask & KOP_DRAVO_OFFLOAD_CTS_L3) {
        OflWrite(handle, kOflCtsL3Control, 1);
        // Adding 0x80000 is adding 1 to the field at bit 19, so the drawn 0 to 14 becomes 1 to 15.
        // A draw of 2 gives 0x180000 and a register value of 0x80183263.
        OflWrite(handle, kOflCtsL3Type, ((random(15) << 19) + 0x80000) | 0x80003263);
    } else if (mask & KOP_DRAVO_OFFLOAD_SIA) {
        const uint32_t first = random(2), second = random(2), words = random(28) + 2;
        OflWrite(handle, kOflSiaControl, first << 16 | second << 17 | words << 18);
        OflWrite(handle, kOflSiaType, 0x80000000);
    }
    return KOP_SUCCESS;
}

uint32_t _KopDravoSetOffloadMode(KOP_ADAPTER_HANDLE handle, uint32_t mask) {
    const uint32_t current = KopGetOffloadMode(handle);
    // Only differences from the current mode are acted on. With a current mode of binary 0110 and
    // a requested mode of 0011, bit 0 is added, bit 2 is dropped and bit 1 is left alone.
    // Additions run before removals, and the status returned is that of the last step that set it.
    // The new mode is not stored in the handle here.
    const uint32_t added = mask & ~current, dropped = current & ~mask;
    const bool nerit_up = !OflIsOlvan(handle);
    uint32_t status = KOP_ADAPTER_DOES_NOT_SUPPORT_FEATURE;
    if (added & KOP_DRAVO_OFFLOAD_TSO) {
        status = OflSetBits(handle, kOflMacControl, kOflMacControlSegmentation);
        OflWaitSettle();
    }
    if (added & (KOP_DRAVO_OFFLOAD_IPV4 | KOP_DRAVO_OFFLOAD_TCP | KOP_DRAVO_OFFLOAD_UDP | KOP_DRAVO_OFFLOAD_SCTP)) {
        status = OflSetBits(handle, kOflMacControl, kOflMacControlChecksum);
        OflWaitSettle();
    }
    if (added & KOP_DRAVO_OFFLOAD_RSC) {
        status = _KopDravoSetupRsc(handle, 1);
    } else if (added & KOP_DRAVO_OFFLOAD_PLAIN) {
        status = KOP_SUCCESS;
    }
    if (added & KOP_DRAVO_OFFLOAD_WIRESEC) status = _KopDravoSetupWiresec(handle, 1);
    if (added & KOP_DRAVO_OFFLOAD_IPSEC) {
        // IPsec and link security cannot be on together. The test uses the whole requested mode,
        // so link security that is already running blocks IPsec as well as link security requested
        // in the same call.
        status = (mask & KOP_DRAVO_OFFLOAD_WIRESEC) ? KOP_INITIALIZATION_FAILED : _KopDravoSetupIpSec(handle, 1);
    }
    if (added & KOP_DRAVO_OFFLOAD_TUPLE) {
        _KopDravoSetupTupleFilters(handle, 1);
        KopResetAdapter(handle);
        // The filters are loaded again because the reset may have lost the first load. The status
        // of this second load is the one that counts.
        status = _KopDravoSetupTupleFilters(handle, 1);
    }
    if (added & KOP_DRAVO_OFFLOAD_BCN) status = _KopDravoSetupBcnCmTag(handle, 1);
    if (added & KOP_DRAVO_OFFLOAD_FCOE) {
        if (nerit_up) {
            status = OflSetBits(handle, kOflMacControl, kOflMacControlChecksum);
            OflWaitSettle();
        } else {
            status = KOP_SUCCESS;
        }
    } else if (added & KOP_DRAVO_OFFLOAD_ROUND_ROBIN) {
        status = KOP_SUCCESS;
    }
    if (added & KOP_DRAVO_OFFLOAD_TIMESYNC) status = _KopDravoSetupTimesync(handle, 1);
    if (added & KOP_DRAVO_OFFLOAD_RSS) status = _KopDravoSetupRss(handle, 1);
    if (added & KOP_DRAVO_OFFLOAD_STEERPLAN) status = _KopDravoSetupSteerplanFilters(handle, 1);
    if (added & KOP_DRAVO_OFFLOAD_HEADERS) status = _KopDravoSetupCtsSiaHeader(handle, added, 1);
    // Asking for the mode that is already set changes no register and is answered with the
    // unsupported status, so a caller must not take that status as proof that the adapter lacks
    // the mode.
    if (added == 0 && dropped == 0) return KOP_ADAPTER_DOES_NOT_SUPPORT_FEATURE;
    if (dropped == 0) return status;

    if (dropped & (KOP_DRAVO_OFFLOAD_RSC | KOP_DRAVO_OFFLOAD_PLAIN)) status = KOP_SUCCESS;
    if (dropped & KOP_DRAVO_OFFLOAD_WIRESEC) status = _KopDravoSetupWiresec(handle, 0);
    if (dropped & KOP_DRAVO_OFFLOAD_IPSEC) status = _KopDravoSetupIpSec(handle, 0);
    if (dropped & KOP_DRAVO_OFFLOAD_TIMESYNC) status = _KopDravoSetupTimesync(handle, 0);
    if (dropped & KOP_DRAVO_OFFLOAD_TUPLE) status = _KopDravoSetupTupleFilters(handle, 0);
    if (dropped & KOP_DRAVO_OFFLOAD_BCN) status = _KopDravoSetupBcnCmTag(handle, 0);
    if (dropped & KOP_DRAVO_OFFLOAD_RSS) status = _KopDravoSetupRss(handle, 0);
    if (dropped & KOP_DRAVO_OFFLOAD_STEERPLAN) status = _KopDravoSetupSteerplanFilters(handle, 0);
    if (dropped & KOP_DRAVO_OFFLOAD_HEADERS) return _KopDravoSetupCtsSiaHeader(handle, dropped, 0);
    return status;
}

// ---- transmit descriptors ----

uint32_t _KopDravoSetupOffloadInDescriptors(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint32_t* data,
                                            uint32_t* context, uint8_t* need_context) {
    *need_context = 1;
    // The packet takes at most one of the segmentation, SCTP or checksum branches; security,
    // timestamp, congestion tag, FCoE and tunnel fields are then layered on top. Most fields are
    // OR-ed in, so the caller must hand over descriptors whose offload fields are clear. Each
    // later layer replaces the status, so a packet that matched no checksum branch can still
    // return success through, say, the timestamp layer.
    KopDravoFamilyState* state = _KopDravoGetValidFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (state->tx_queues == nullptr || queue >= state->tx_queue_count || state->tx_queues[queue].tx.DescriptorType == 0)
        return KOP_NOT_IMPLEMENTED;
    const uint32_t e = handle->OffloadMode;
    const KOP_TX_OFFLOAD_CONTEXT& c = handle->TxOffloadContext;
    const uint32_t h = c.HeaderFlags;
    const bool nerit_up = !OflIsOlvan(handle);
    uint32_t status = KOP_SUCCESS;
    const bool tcp = (h & kOflHeaderTcp) != 0;
    if ((e & (KOP_DRAVO_OFFLOAD_TSO | KOP_DRAVO_OFFLOAD_RSC)) && tcp) {
        if (data != nullptr) {
            data[2] |= kOflDataInsertCrc | kOflDataSegment;
            // The payload length starts at bit 14, above the checksum bits. A payload of 1460
            // (0x5B4) gives 0x016D0000, and with both checksum bits word 3 gains 0x016D0300.
            data[3] |= kOflDataIpChecksum | kOflDataL4Checksum | uint32_t{c.PayloadLength} << kOflPayloadShift;
        }
        if (context != nullptr) {
            // The segment size fills the upper half and the L4 header length bits 8-15: a size of
            // 1460 with a 20-byte header gives 0x05B41400. This word and word 0 are assigned
            // outright, while word 2 is merged.
            context[3] = (c.TcpSegmentSize & 0xFFFF) << 16 | (c.L4Length & 0xFFu) << 8;
            if (c.IsIpv4 == 1) context[2] |= kOflContextIpv4;
            context[2] |= kOflContextTcp | kOflContextType;
            context[0] = OflContextHeaderLengths(c);
        }
    } else if ((e & KOP_DRAVO_OFFLOAD_SCTP) && (h & kOflHeaderSctp) == kOflHeaderSctp) {
        // Only an SCTP packet (both marks) takes the CRC; a TCP or UDP packet keeps its own checksum.
        status = SetupSctpCrcOffload(handle, data, context);
    } else if (((e & KOP_DRAVO_OFFLOAD_CTS_L3) && (h & kOflHeaderCtsL3)) || ((e & KOP_DRAVO_OFFLOAD_TCP) && tcp) ||
               ((e & KOP_DRAVO_OFFLOAD_UDP) && (h & kOflHeaderUdp)) || ((e & KOP_DRAVO_OFFLOAD_IPV4) && (h & kOflHeaderIp))) {
        if (data != nullptr) {
            // The checksum bits follow the enabled offload mode, not the marks of this packet,
            // which served only to enter the branch.
            if (e & (KOP_DRAVO_OFFLOAD_TCP | KOP_DRAVO_OFFLOAD_UDP)) data[3] |= kOflDataL4Checksum;
            if (e & KOP_DRAVO_OFFLOAD_IPV4) data[3] |= kOflDataIpChecksum;
            if (e & KOP_DRAVO_OFFLOAD_CTS_L3) data[3] |= kOflDataIpsec;
            data[2] |= kOflDataInsertCrc;
        }
        if (context != nullptr) {
            if (c.IsIpv4 == 1) context[2] |= kOflContextIpv4;
            // An L4 kind of 0 sets neither protocol bit, 1 sets the TCP bit, and any other value
            // sets the SCTP bit.
            if (c.L4Kind == 1) {
                context[2] |= kOflContextTcp;
            } else if (c.L4Kind != 0) {
                context[2] |= kOflContextSctp;
            }
            context[2] |= kOflContextType;
            context[0] |= OflContextHeaderLengths(c);
            if (e & KOP_DRAVO_OFFLOAD_CTS_L3) {
                KopDebugPrint(kOflLogDescriptor, "Setting up IPSec in descriptor for CTSL3 header\n");
                context[2] |= reinterpret_cast<const uint8_t*>(&c)[KOP_DRAVO_CONTEXT_IPSEC_COMMAND] | kOflContextEsp;
            }
        }
    } else {
        status = KOP_NOT_IMPLEMENTED;
    }
    if ((e & KOP_DRAVO_OFFLOAD_WIRESEC) && handle->WiresecConfiguration.TransmitMode != 0) {
        KopDebugPrint(kOflLogWiresecDescriptor, "Enabling MacSec in Hw\n");
        *need_context = 0;
        if (data == nullptr) {
            status = 1;
        } else if (nerit_up) {
            data[2] |= kOflDataLinkSec;
            OflPrintDescriptor("Tx Desc in SetupMacSecInDesc function: ", data);
            status = KOP_SUCCESS;
        } else {
            status = KOP_NOT_IMPLEMENTED;
        }
    } else if (e & KOP_DRAVO_OFFLOAD_IPSEC) {
        KopDebugPrint(kOflLogDescriptor, "Setting up Ipsec offload in descriptor\n");
        status = SetupIpSecOffloadInDesc(handle, data, context);
    }
    if (e & KOP_DRAVO_OFFLOAD_TIMESYNC) {
        *need_context = 0;
        KopDebugPrint(kOflLogDescriptor, "Setting up Timesync offload in descriptor\n");
        if (data == nullptr) {
            status = 1;
        } else if (nerit_up) {
            data[2] |= kOflDataTimestamp;
            KopDebugPrint(kOflLogDescriptor, "Timesync Tx Desc - Lower: 0x%08x'%08x  Upper: 0x%08x'%08x\n", data[1],
                          data[0], data[3], data[2]);
            status = KOP_SUCCESS;
        } else {
            status = KOP_NOT_IMPLEMENTED;
        }
    }
    if (e & KOP_DRAVO_OFFLOAD_BCN) {
        // The check-context bit in the data descriptor refers to a context descriptor, so this
        // layer needs both and gives status 1 if either is null.
        if (data == nullptr || context == nullptr) {
            status = 1;
        } else {
            if (nerit_up) {
                data[3] |= kOflDataCheckContext;
                OflPrintDescriptor("Tx Desc: ", data);
                status = KOP_SUCCESS;
            } else {
                status = KOP_NOT_IMPLEMENTED;
            }
            context[2] |= kOflContextType;
        }
    }
    if (e & KOP_DRAVO_OFFLOAD_FCOE) {
        KopDebugPrint(kOflLogDescriptor, "Setting up Fcoe CRC offload in descriptor\n");
        status = SetupFcoeCrcOffload(handle, data, context);
    }
    // Tunnel fields are added last and leave the status as it was. The context word takes the
    // outer IPv4 length at bit 16 and the tunnel length at bit 24: lengths of 20 and 16 give
    // 0x10140000. One adapter type uses bit 26 for the tunnel mark where the others use bit 17.
    if ((h & (kOflHeaderTunnelOuter | kOflHeaderTunnel)) && data != nullptr && (e & kOflTunnelOffloads)) {
        if (h & kOflHeaderTunnelOuter) data[2] |= kOflDataTunnelOuter;
        data[2] |= KopGetMacType(handle) == kOflBexim ? kOflDataTunnelBexim : kOflDataTunnel;
        if (context != nullptr) context[1] |= uint32_t{c.FirstIpv4Length} << 16 | uint32_t{c.TunnelLength} << 24;
    }
    return status;
}
