// Adapter module 0: the offload engines the offload mode switches on and off. Each set-up programs
// its engine from the settings the handle keeps (Wiresec settings, the IPsec SA table, the timesync
// configuration, the tuple-filter configuration) or from fixed defaults. Register accesses go
// through the handle's register slots, so the register trace sees them; key material is written
// with the write trace held off.
#include "tamb_offload.h"

#include <cstring>

#include "kop.h"
#include "koprss.h"
#include "tamb_i.h"
#include "tamb_i_ctl.h"

namespace {

// MAC ids the engines name.
constexpr uint64_t kToffFirstChipsetJumbo = 54;
// The range of MAC ids from 54 to 62 is inclusive at both ends; _KopTambSetWiresecOffload tests it
// with >= and <=.
constexpr uint64_t kToffLastChipsetJumbo = 62;
constexpr uint64_t kToffDromiMsix = 31;
constexpr uint64_t kToffMokvSecure = 52;
constexpr uint64_t kToffZaltu = 64;
// In the timesync set-up this id is the upper edge of the refused range: 65 itself is turned away,
// while 66 and above pass the gate and take the newer-clock branches.
constexpr uint64_t kToffZaltuVf = 65;
constexpr uint64_t kToffHespa = 66;

// Log categories.
constexpr uint32_t kToffLogSetup = KOP_DEBUG_TRANSMIT_SETUP | KOP_DEBUG_RECEIVE_SETUP;

// Registers.
constexpr uint32_t kToffCtrlExt = 0x0018;
constexpr uint32_t kToffAuxiliarySdp = 0x003C;
constexpr uint32_t kToffRxChecksum = 0x5000;
constexpr uint32_t kToffMrqc = 0x5818;
constexpr uint32_t kToffRedirection = 0x5C00;
constexpr uint32_t kToffRssKey = 0x5C80;
constexpr uint32_t kToffEtherTypeFilter = 0x5CB0;
constexpr uint32_t kToffPtpL4Control = 0x5F50;
constexpr uint32_t kToffBcnQueue = 0x35A4;
constexpr uint32_t kToffBcnControl = 0xB200;
constexpr uint32_t kToffTupleControl = 0x59E0;
constexpr uint32_t kToffTuplePort = 0x5A80;
constexpr uint32_t kToffTupleFlags = 0x5AA0;
// Wiresec.
constexpr uint32_t kToffWsTxControl = 0xB004;
constexpr uint32_t kToffWsTxSciLow = 0xB008;
constexpr uint32_t kToffWsTxSciHigh = 0xB00C;
constexpr uint32_t kToffWsTxSa = 0xB010;
constexpr uint32_t kToffWsTxPacketNumber0 = 0xB018;
constexpr uint32_t kToffWsTxPacketNumber1 = 0xB01C;
constexpr uint32_t kToffWsTxKey = 0xB020;
constexpr uint32_t kToffWsRxControl = 0xB304;
constexpr uint32_t kToffWsRxSa = 0xB310;
constexpr uint32_t kToffWsRxSaValid = 0xB314;
constexpr uint32_t kToffWsRxPacketNumber = 0xB330;
constexpr uint32_t kToffWsRxKey = 0xB350;
constexpr uint32_t kToffWsRxSciLow = 0xB3D0;
constexpr uint32_t kToffWsRxSciHigh = 0xB3E0;
// IPsec.
constexpr uint32_t kToffIpsRxIndex = 0xB400;
constexpr uint32_t kToffIpsRxSpi = 0xB404;
constexpr uint32_t kToffIpsRxControl = 0xB408;
constexpr uint32_t kToffIpsRxSalt = 0xB40C;
constexpr uint32_t kToffIpsRxAddress = 0xB410;
constexpr uint32_t kToffIpsRxKey = 0xB420;
constexpr uint32_t kToffIpsEnables = 0xB430;
constexpr uint32_t kToffIpsTxIndex = 0xB450;
constexpr uint32_t kToffIpsTxSpi = 0xB454;
constexpr uint32_t kToffIpsTxAddress = 0xB460;
// Timesync.
constexpr uint32_t kToffTsSystemTimeLow = 0xB600;
constexpr uint32_t kToffTsSystemTimeHigh = 0xB604;
constexpr uint32_t kToffTsIncrement = 0xB608;
constexpr uint32_t kToffTsTxControl = 0xB614;
constexpr uint32_t kToffTsTxStampHigh = 0xB61C;
constexpr uint32_t kToffTsRxControl = 0xB620;
constexpr uint32_t kToffTsRxStampHigh = 0xB628;
constexpr uint32_t kToffTsRxMessage = 0xB630;
constexpr uint32_t kToffTsTwoStepEtherType = 0xB634;
constexpr uint32_t kToffTsAuxControl = 0xB640;
constexpr uint32_t kToffTsTargetLow = 0xB644;
constexpr uint32_t kToffTsTargetHigh = 0xB648;

// Bits and values.
constexpr uint32_t kToffCtrlExtBcn = 1u << 29;
constexpr uint32_t kToffRxChecksumRss = 1u << 13;
constexpr uint32_t kToffMrqcRss = 0x330002;
constexpr uint32_t kToffRedirectionRegisters = 32;
constexpr uint32_t kToffRssKeyWords = 10;
constexpr uint32_t kToffRssSettleMs = 100;
// The same bit position as kToffIpsRxBusy but in another register: this one is written to
// kToffIpsRxIndex together with the slot number, the busy bit is read back from kToffIpsRxControl.
constexpr uint32_t kToffIpsRxRead = 1u << 31;
constexpr uint32_t kToffIpsRxBusy = 1u << 31;
constexpr uint32_t kToffIpsRxValid = 1u << 30;
constexpr uint32_t kToffIpsRxFlag = 1u << 4;
constexpr uint32_t kToffIpsRxEncrypt = 1u << 3;
constexpr uint32_t kToffIpsRxEsp = 1u << 2;
constexpr uint32_t kToffIpsPollUs = 100;
// The receive table is busy for a few polls at most; a table still busy after this many is stuck.
constexpr uint32_t kToffIpsBusyPolls = 1000;
constexpr uint32_t kToffIpsMaxEntries = 256;
constexpr uint8_t kToffIpsActionAdd = 0;
constexpr uint8_t kToffIpsActionDelete = 1;
constexpr uint32_t kToffTsEnable = 0x10;
// ORed with the step count in kToffTsIncrement, so the count must stay below bit 24 or it would
// run into this value.
constexpr uint32_t kToffTsIncrementScaled = 0x01000000;
constexpr uint32_t kToffTsAuxSystemTime = 1u << 31;
constexpr uint32_t kToffPtpEtherType = 0x88F7;
constexpr uint32_t kToffPtpOneStep = 0x1000000;
constexpr uint32_t kToffPtpFilter = 0xC40088F7;
constexpr uint32_t kToffPtpL4Enable = 0x100;
constexpr uint32_t kToffAuxiliaryEnable = 0x100;
// A mask of bits to keep, so callers pass its inverse, 0x80000003, as the bits to clear: bit 31
// and the low two bits.
constexpr uint32_t kToffBcnQueueKeep = 0x7FFFFFFC;
constexpr uint32_t kToffBcnQueueOn = 3;
constexpr uint32_t kToffBcnEtherType = 0x88860000;
constexpr uint32_t kToffTupleKeepControl = 0xEFFFFFFF;
// Keeps bits 18-27 while a filter is being set, so bit 17 is cleared and follows the entry's
// Enable field alone. kToffTupleClearPort keeps bit 17 as well.
constexpr uint32_t kToffTupleKeepPort = 0x0FFC0000;
constexpr uint32_t kToffTupleClearPort = 0x0FFE0000;
constexpr uint32_t kToffTupleFlagsOn = 0x81FFF;
constexpr uint32_t kToffTupleFlagsClear = 0x7FFFF;

uint32_t ToffRead(KOP_ADAPTER_HANDLE handle, uint32_t reg) { return _KopReadMacRegister32Value(handle, reg); }
void ToffWrite(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint32_t value) { KopWriteMacRegister32(handle, reg, value); }
// Clears first and sets second, so a bit named in both masks ends up set: 0x7 with clear 0x3 and
// set 0x1 gives 0x5. The read and the write are two separate accesses, so nothing else may change
// the register between them.
void ToffModify(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint32_t clear, uint32_t set) {
    ToffWrite(handle, reg, (ToffRead(handle, reg) & ~clear) | set);
}

// A register holding key material: written with the register-write trace off, so no log line
// carries the value whatever the mask.
void ToffWriteSecret(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint32_t value) {
    // Both masks are saved and put back because a set-up may have raised them for its own trace
    // with KopPushDebugPrintMaskIfSet. Only the write-trace bit goes off, and only around this one
    // write, so the ordinary writes before and after it still show.
    const uint32_t mask = Global_DebugPrintMask, sdk = Global_SdkDebugPrintMask;
    Global_DebugPrintMask = mask & ~KOP_DEBUG_MAC_WRITES;
    Global_SdkDebugPrintMask = sdk & ~KOP_DEBUG_MAC_WRITES;
    ToffWrite(handle, reg, value);
    Global_DebugPrintMask = mask;
    Global_SdkDebugPrintMask = sdk;
}

// Builds the word with the first byte lowest, whatever the byte order of the host: bytes 01 02 03
// 04 give 0x04030201. It reads exactly four bytes and needs no alignment.
uint32_t ToffWord(const uint8_t* bytes) {
    return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24;
}
uint32_t ToffSwap32(uint32_t value) { return __builtin_bswap32(value); }
// Widens to 32 bits after the swap so the result can be ORed straight into a register value: port
// 80, 0x0050, becomes 0x5000.
uint32_t ToffSwap16(uint16_t value) { return __builtin_bswap16(value); }

// The gate at the top of the public entry points that touch registers. The tests run left to
// right, so a null handle never reaches the two calls, and the family state is looked up only for
// a handle that passed the validity check.
bool ToffValid(KOP_ADAPTER_HANDLE handle) {
    return handle != nullptr && _KopIsAdapterHandleValid(handle, __FILE__, __LINE__) &&
           _KopTambGetFamilyState(handle) != nullptr;
}

// ---- IPsec ----

bool ToffAddressIsZero(const KOP_IPSEC_SA& entry) {
    return (entry.Address[0] | entry.Address[1] | entry.Address[2] | entry.Address[3]) == 0;
}

// Waits for the receive table to finish its last update: false when it stays busy.
bool ToffIpsWaitIdle(KOP_ADAPTER_HANDLE handle) {
    // Polls before it waits, so an idle table costs a single read. The delays add up to 1000 times
    // 100 microseconds, about 100 ms, before the table counts as stuck and the caller turns the
    // false into KOP_TIMEOUT_ERROR.
    for (uint32_t poll = 0; poll < kToffIpsBusyPolls; ++poll) {
        if ((ToffRead(handle, kToffIpsRxControl) & kToffIpsRxBusy) == 0) return true;
        KopDelayMicroseconds(kToffIpsPollUs);
    }
    KopDebugPrint(KOP_DEBUG_DIAGNOSTIC, "IPSec receive table stays busy\n");
    return false;
}

// The receive association matching what the transmit slot held before (SPI and address): marked
// invalid. False when no slot of the receive table matches.
bool ToffIpsDeleteReceive(KOP_ADAPTER_HANDLE handle, uint32_t spi, const uint32_t* address) {
    // The number of slots to search comes from the device, in bits 8-16 of the control register: a
    // value of 0x300 there means slots 0, 1 and 2 are searched, and 0 means no search and a result
    // of false.
    const uint32_t count = (ToffRead(handle, kToffIpsRxControl) >> 8) & 0x1FF;
    bool found = false;
    for (uint32_t slot = 0; slot < count; ++slot) {
        // The slot number replaces the last one in the low byte.
        ToffModify(handle, kToffIpsRxIndex, 0xFF, slot | kToffIpsRxRead);
        KopDelayMicroseconds(kToffIpsPollUs);
        // The SPI is compared first because it costs one read; the four address words are read
        // only for a slot whose SPI already matches.
        if (ToffRead(handle, kToffIpsRxSpi) != spi) continue;
        bool same = true;
        // The && stops the register reads at the first word that differs, though the loop itself
        // runs on.
        for (uint32_t w = 0; w < 4; ++w) same = same && ToffRead(handle, kToffIpsRxAddress + 4 * w) == address[w];
        if (!same) continue;
        KopDebugPrint(KOP_DEBUG_DIAGNOSTIC, "Found a match to delete from Rx SA entry\n");
        // Acts on the slot selected through kToffIpsRxIndex at the top of this pass, so no other
        // slot may be selected in between. The search then goes on, so a duplicate association in
        // a later slot is marked invalid too.
        ToffModify(handle, kToffIpsRxControl, kToffIpsRxValid, 0);
        found = true;
    }
    return found;
}

// Loads address, SPI, salt and key first and the control word last, so the entry is complete when
// its valid bit is written. The caller waits for the table to be idle before this call and again
// after it.
void ToffIpsAddReceive(KOP_ADAPTER_HANDLE handle, const KOP_IPSEC_SA& entry) {
    for (uint32_t w = 0; w < 4; ++w) ToffWrite(handle, kToffIpsRxAddress + 4 * w, entry.Address[w]);
    ToffWrite(handle, kToffIpsRxSpi, entry.Spi);
    ToffWriteSecret(handle, kToffIpsRxSalt, ToffSwap32(entry.Salt));
    // The key words go out with the first key byte highest: bytes 01 02 03 04 are written as
    // 0x01020304. The Wiresec keys are written without this swap, so the two loops are not
    // interchangeable.
    for (uint32_t w = 0; w < 4; ++w) ToffWriteSecret(handle, kToffIpsRxKey + 4 * w, ToffSwap32(ToffWord(entry.Key + 4 * w)));
    uint32_t control = ToffRead(handle, kToffIpsRxControl);
    // Each bit is set or cleared explicitly because the control register still holds the choices
    // of the entry before. Starting from 0 with Flags 0, Mode 1 ends as 0x40000004 and Mode 2 as
    // 0x4000000C; Mode 0 leaves both the ESP and the encrypt bit clear.
    control = entry.Flags != 0 ? control | kToffIpsRxFlag : control & ~kToffIpsRxFlag;
    control = entry.Mode != 0 ? control | kToffIpsRxEsp : control & ~kToffIpsRxEsp;
    control = entry.Mode == 2 ? control | kToffIpsRxEncrypt : control & ~(kToffIpsRxEncrypt | kToffIpsRxValid);
    ToffWrite(handle, kToffIpsRxControl, control | kToffIpsRxValid);
}

// One entry of the SA table: its transmit slot, then the receive side. 0, 1 (a delete without a
// receive match) or 0xC86A0004 (the receive table stays busy).
uint32_t ToffIpsProgramEntry(KOP_ADAPTER_HANDLE handle, uint32_t index, const KOP_IPSEC_SA& stored) {
    // The handle's entry stays as the caller made it; a delete programs a cleared copy.
    KOP_IPSEC_SA entry = stored;
    const bool remove = entry.Action == kToffIpsActionDelete;
    // Selects the transmit slot. It has to come before the address and SPI accesses below, which
    // all go to whichever slot is selected here.
    ToffModify(handle, kToffIpsTxIndex, 0xFF, index & 0xFF);
    if (remove) std::memset(entry.Address, 0, sizeof(entry.Address));
    // The old address and SPI are read out before they are overwritten, since a delete finds its
    // receive association by what the transmit slot held and not by the values in the table entry.
    uint32_t saved_address[4];
    for (uint32_t w = 0; w < 4; ++w) {
        saved_address[w] = ToffRead(handle, kToffIpsTxAddress + 4 * w);
        ToffWrite(handle, kToffIpsTxAddress + 4 * w, entry.Address[w]);
    }
    if (remove) entry.Spi = 0;
    const uint32_t saved_spi = ToffRead(handle, kToffIpsTxSpi);
    ToffWrite(handle, kToffIpsTxSpi, entry.Spi);
    if (remove) {
        // By now the transmit slot is already cleared, so a return of 1 means that only the
        // receive side had nothing to remove.
        if (!ToffIpsDeleteReceive(handle, saved_spi, saved_address)) {
            KopDebugPrint(KOP_DEBUG_DIAGNOSTIC, "Error Found no match in Rx table\n");
            return 1;
        }
    } else if (entry.Action == kToffIpsActionAdd) {
        // A stuck table is caught here before any receive register is written; the transmit slot
        // has been programmed by then and stays so.
        if (!ToffIpsWaitIdle(handle)) return KOP_TIMEOUT_ERROR;
        ToffIpsAddReceive(handle, entry);
    }
    // Waits for the update just made, so the next entry starts from an idle table. An action that
    // is neither add nor delete also lands here, with only its transmit slot written.
    return ToffIpsWaitIdle(handle) ? KOP_SUCCESS : KOP_TIMEOUT_ERROR;
}

// ---- tuple filters ----

uint32_t ToffTupleProtocol(uint8_t kind) {
    // The results are IP protocol numbers: 132 for SCTP, 17 for UDP and 6 for TCP. A kind outside
    // these three gives 0, which adds no protocol bits to the control word.
    switch (kind) {
        case KOP_FILTER_KIND_SCTP: return 0x84;
        case KOP_FILTER_KIND_UDP: return 0x11;
        case KOP_FILTER_KIND_TCP: return 0x6;
        default: return 0;
    }
}

void ToffClearTupleFilters(KOP_ADAPTER_HANDLE handle, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) _KopTambClearTupleFilter(handle, i);
}

}  // namespace

// ---- timesync settings record ----

KopTambTimesyncSettings _KopTambGetTimesyncSettings(KOP_ADAPTER_HANDLE handle) {
    // The settings live as raw bytes in the handle's generic configuration record. The assertion
    // stops the build if the structure outgrows that record, which would make the copies here and
    // in _KopTambPutTimesyncSettings run past its end.
    KopTambTimesyncSettings settings{};
    static_assert(sizeof(settings) <= sizeof(handle->TimesyncConfiguration.Data));
    std::memcpy(&settings, handle->TimesyncConfiguration.Data, sizeof(settings));
    return settings;
}

// Overwrites only the leading sizeof(settings) bytes of the record; whatever follows them is left
// as it was.
void _KopTambPutTimesyncSettings(KOP_ADAPTER_HANDLE handle, const KopTambTimesyncSettings& settings) {
    std::memcpy(handle->TimesyncConfiguration.Data, &settings, sizeof(settings));
}

// ---- Wiresec ----

uint32_t _KopTambSetWiresecOffload(KOP_ADAPTER_HANDLE handle, uint8_t reinitialise, uint8_t enable) {
    if (!ToffValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    // Runs before the enable test, so a call that switches the engine off can still reset the
    // stored settings.
    if (reinitialise != 0) _KopTambSetWiresecDefaults(handle);
    if (enable == 0) {
        // Switching off clears just the two mode fields, bits 0-1 on the transmit side and bits
        // 2-3 on the receive side. Keys, channel identifiers and packet numbers stay in their
        // registers.
        ToffModify(handle, kToffWsTxControl, 0x3, 0);
        ToffModify(handle, kToffWsRxControl, 0xC, 0);
        return KOP_SUCCESS;
    }
    const KOP_WIRESEC_CONFIGURATION& ws = handle->WiresecConfiguration;
    // With Configured set, the call reports success without writing a register. The test comes
    // after the defaults step because that step may change the record ws refers to.
    if (ws.Configured != 0) return KOP_SUCCESS;
    const uint64_t id = handle->MacType;
    KopDebugPrint(kToffLogSetup, "Initializing Wiresec configuration settings:\n");
    uint32_t mask_index = 0;
    // Raises the register-write trace for the set-up when set-up logging is on. The pop near the
    // end must be reached on every path, so a return added in between has to pop first. The key
    // writes stay out of the trace even while it is raised.
    KopPushDebugPrintMaskIfSet(kToffLogSetup, KOP_DEBUG_MAC_WRITES, &mask_index, true);
    // The chipset LAN's jumbo-frame workaround goes off before the link-security engine runs.
    if (id >= kToffFirstChipsetJumbo && id <= kToffLastChipsetJumbo) {
        static_cast<void>(_KopGormbConfigureJumboFrames(handle, 0));
    }

    // The threshold is programmed from bits 8-31 of the stored value, which stays as it is: every
    // set-up programs the same threshold.
    uint32_t control = (ws.TransmitMode & 0x3) | (ws.TransmitFlag != 0 ? 0x20 : 0) | (ws.TransmitControl & 0xFFFFFF00);
    // For example, TransmitMode 2, a set TransmitFlag and a TransmitControl of 0x1A05 have given
    // 0x1A22 by this point, the low byte 05 being dropped. On this MAC bit 7 is added, which makes
    // it 0x1AA2.
    if (id == kToffMokvSecure) {
        control |= 0x80;
        KopDebugPrint(KOP_DEBUG_MAC_WRITES, "Regvalue %x\n", control);
    }
    ToffWrite(handle, kToffWsTxControl, control);
    uint8_t mac[6] = {};
    KopReadAdapterMacAddress(handle, mac);
    // The adapter's own MAC address forms the transmit channel identifier: address bytes 1 to 6 go
    // out as 0x04030201 here and 0x0605 in the high register.
    ToffWrite(handle, kToffWsTxSciLow, ToffWord(mac));
    ToffWrite(handle, kToffWsTxSciHigh, uint32_t{mac[4]} | uint32_t{mac[5]} << 8);
    const uint32_t association = ToffRead(handle, kToffWsTxSa);
    // The register is read first so that only bits 3 and 4 change. Bit 3 is set either way; bit 4
    // is set for a TransmitAssociation of 2 and cleared for any other value.
    ToffWrite(handle, kToffWsTxSa, ws.TransmitAssociation == 2 ? association | 0x18 : (association & ~0x10u) | 0x8);
    // Both packet number registers get the same start, whichever association was chosen above. The
    // value is byte-swapped, so a start of 1 is written as 0x01000000.
    ToffWrite(handle, kToffWsTxPacketNumber0, ToffSwap32(ws.PacketNumberStart));
    ToffWrite(handle, kToffWsTxPacketNumber1, ToffSwap32(ws.PacketNumberStart));
    for (uint32_t w = 0; w < 4; ++w) ToffWriteSecret(handle, kToffWsTxKey + 4 * w, ToffWord(ws.TransmitKey + 4 * w));

    // Clears bits 2, 3 and 7, which the next line rebuilds from the settings. From a register of
    // 0, ReceiveMode 2 with only ReceiveFlag2 set gives 0xB8: 0x30 fixed, 0x8 for the mode and
    // 0x80 for the flag.
    uint32_t receive = ToffRead(handle, kToffWsRxControl) & ~0x8Cu;
    receive |= 0x30 | (ws.ReceiveFlag1 != 0 ? 0x40 : 0) | (ws.ReceiveMode & 0x3) << 2 | (ws.ReceiveFlag2 != 0 ? 0x80 : 0);
    ToffWrite(handle, kToffWsRxControl, receive);
    ToffWrite(handle, kToffWsRxSciLow, ToffWord(ws.SecureChannelAddress));
    // The upper half carries the port identifier and the lower half the last two address bytes:
    // port 1 with bytes 5 and 6 gives 0x00010605.
    ToffWrite(handle, kToffWsRxSciHigh, uint32_t{ws.ReceivePortIdentifier} << 16 | uint32_t{ws.SecureChannelAddress[4]} |
                                            uint32_t{ws.SecureChannelAddress[5]} << 8);
    // ReceiveAssociationValid must be exactly 1 to set bit 2; other nonzero values leave it clear.
    ToffWrite(handle, kToffWsRxSa, (ws.ReceiveAssociation & 0x3) | (ws.ReceiveAssociationValid == 1 ? 0x4 : 0));
    ToffWrite(handle, kToffWsRxSaValid, 1);
    // The byte-swapped form of packet number 1, in the same byte order as the transmit start
    // above.
    ToffWrite(handle, kToffWsRxPacketNumber, 0x1000000);
    for (uint32_t w = 0; w < 4; ++w) ToffWriteSecret(handle, kToffWsRxKey + 4 * w, ToffWord(ws.ReceiveKey + 4 * w));
    KopPopDebugPrintMaskIfSet(kToffLogSetup, mask_index);
    KopDebugPrint(kToffLogSetup, "Wiresec initialization complete.\n");
    return KOP_SUCCESS;
}

// ---- IPsec ----

uint32_t _KopTambSetIpSecOffload(KOP_ADAPTER_HANDLE handle, uint8_t build_table, uint8_t enable) {
    if (!ToffValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    // Asking for the feature on another MAC is an error, but switching it off there succeeds, so a
    // caller can turn offloads off without knowing the adapter.
    if (handle->MacType != kToffZaltu) return enable != 0 ? KOP_ADAPTER_DOES_NOT_SUPPORT_FEATURE : KOP_SUCCESS;
    if (build_table != 0) _KopInitializeIpSecSaTable(handle);
    const KOP_IPSEC_SA_TABLE& table = handle->IpsecSaTable;
    // Switching off writes no register here; the table build above has still run if it was asked
    // for. The two enable bits can be changed on their own through _KopTambSetIpSecEnables.
    if (enable == 0 || table.Configured != 0) return KOP_SUCCESS;
    KopDebugPrint(kToffLogSetup, "Initializing IpSec configuration settings:\n");
    uint32_t mask_index = 0;
    KopPushDebugPrintMaskIfSet(kToffLogSetup, KOP_DEBUG_MAC_WRITES, &mask_index, true);
    // Bits 0 and 1 are rebuilt from the first two Extra values on each set-up, while bit 2 is only
    // ever added here, when ClearTables is set.
    uint32_t enables = ToffRead(handle, kToffIpsEnables) & ~0x3u;
    enables |= (table.Extra[0] != 0 ? 0x1 : 0) | (table.Extra[1] != 0 ? 0x2 : 0) | (table.ClearTables != 0 ? 0x4 : 0);
    ToffWrite(handle, kToffIpsEnables, enables);
    uint32_t status = KOP_SUCCESS;
    // Only the entries the handle holds are read.
    const uint32_t count = table.Entries == nullptr ? 0 : handle->IpsecSaEntryCount;
    for (uint32_t i = 0; i < count && i < kToffIpsMaxEntries && status == KOP_SUCCESS; ++i) {
        // An all-zero address marks the end of the table, so entries behind it are not programmed.
        // A delete entry therefore needs a nonzero address to be reached at all, although the
        // address it removes is read from the transmit slot.
        if (ToffAddressIsZero(table.Entries[i])) break;
        // The first status other than success ends the loop and is returned, including the 1 of a
        // delete without a receive match. Entries programmed before it stay in place.
        status = ToffIpsProgramEntry(handle, i, table.Entries[i]);
    }
    KopPopDebugPrintMaskIfSet(kToffLogSetup, mask_index);
    if (status == KOP_SUCCESS) KopDebugPrint(kToffLogSetup, "IPSec initialization complete.\n");
    return status;
}

// Sets each direction's bit to match its argument, so passing 0 switches that direction off. The
// SA tables and the other bits of the register are not touched.
uint32_t _KopTambSetIpSecEnables(KOP_ADAPTER_HANDLE handle, uint8_t transmit, uint8_t receive) {
    if (!ToffValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    ToffModify(handle, kToffIpsEnables, 0x3, (transmit != 0 ? 0x1 : 0) | (receive != 0 ? 0x2 : 0));
    return KOP_SUCCESS;
}

// ---- timesync ----

uint32_t _KopTambSetTimesyncOffload(KOP_ADAPTER_HANDLE handle, uint8_t write_defaults, uint8_t enable) {
    if (!ToffValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    const uint64_t id = handle->MacType;
    // Lets through ids 31, 52, 64 and everything above 65. The rest, 65 included, get an error
    // when enabling and success when disabling.
    if (id != kToffDromiMsix && id != kToffMokvSecure && id != kToffZaltu && id <= kToffZaltuVf) {
        return enable != 0 ? KOP_ADAPTER_DOES_NOT_SUPPORT_FEATURE : KOP_SUCCESS;
    }
    // The defaults go into the handle before the enable test, so they are stored on a disable as
    // well, and an enable reads them back a few lines further down. TwoStep defaults to 2 above id
    // 65 and to 0 otherwise.
    if (write_defaults != 0) {
        KopTambTimesyncSettings defaults{};
        defaults.Auxiliary = 1;
        defaults.TwoStep = id > kToffZaltuVf ? 2 : 0;
        KOP_TIMESYNC_CONFIGURATION record{};
        std::memcpy(record.Data, &defaults, sizeof(defaults));
        KopSetTimesyncConfiguration(handle, &record);
    }
    if (enable == 0) {
        ToffModify(handle, kToffTsTxControl, kToffTsEnable, 0);
        ToffModify(handle, kToffTsRxControl, kToffTsEnable, 0);
        // The values are dropped; these two reads are made for the access alone, after both
        // directions have been switched off.
        ToffRead(handle, kToffTsRxStampHigh);
        ToffRead(handle, kToffTsTxStampHigh);
        return KOP_SUCCESS;
    }
    ToffWrite(handle, kToffTsTxControl, kToffTsEnable);
    ToffWrite(handle, kToffTsRxControl, kToffTsEnable);
    KopTambTimesyncSettings settings = _KopTambGetTimesyncSettings(handle);
    // The finest step of the clock: 16 units up to id 65 and 1 unit from id 66, both with exponent
    // 2. The tests below compare Value alone, so they depend on KopAlignTimeUnits having put both
    // periods in the same unit.
    KOP_TIME_VALUE hardware{id < kToffHespa ? 16u : 1u, 2};
    KOP_TIME_VALUE requested{settings.PeriodValue, settings.PeriodExponent};
    KopAlignTimeUnits(&requested, &hardware);
    if (id < kToffHespa) {
        // A request of 0 has no divisor: the clock then counts hardware steps like a coarse request.
        if (requested.Value >= 1 && requested.Value <= hardware.Value) {
            // The increment is the number of requested periods in one hardware step: aligned
            // values of 4 and 16 give 16 / 4 = 4, written as 0x01000004. The division truncates.
            ToffWrite(handle, kToffTsIncrement, kToffTsIncrementScaled | static_cast<uint32_t>(hardware.Value / requested.Value));
        } else {
            // Records the hardware step in place of the request, so that the settings stored below
            // describe the period the clock was programmed with.
            settings.PeriodValue = hardware.Value;
            settings.PeriodExponent = hardware.Exponent;
            ToffWrite(handle, kToffTsIncrement, kToffTsIncrementScaled | 1);
        }
    } else {
        if (requested.Value != hardware.Value) {
            settings.PeriodValue = hardware.Value;
            settings.PeriodExponent = hardware.Exponent;
        }
        ToffWrite(handle, kToffTsIncrement, 0);
    }
    // Stores the period back whether or not it was changed, so a later reader of the record sees
    // what is in effect.
    _KopTambPutTimesyncSettings(handle, settings);
    if (id >= kToffZaltu) _KopTambStartSystemTimer(handle, settings.Auxiliary != 0 ? 1 : 0);

    if (id >= kToffZaltu && id != kToffZaltuVf) {
        ToffWrite(handle, kToffEtherTypeFilter, kToffPtpFilter);
        // For these ids the filter always goes in, and the L4 control is switched on only when
        // TwoStep is 0. With the defaults that means 0x100 on id 64 and 0 from id 66 up.
        ToffWrite(handle, kToffPtpL4Control, settings.TwoStep != 0 ? 0 : kToffPtpL4Enable);
    } else if (id == kToffDromiMsix || id == kToffMokvSecure) {
        // TwoStep 0 gives 0x010088F7 and any other value gives the bare EtherType 0x88F7.
        const uint32_t value = settings.TwoStep != 0 ? kToffPtpEtherType : kToffPtpOneStep | kToffPtpEtherType;
        ToffWrite(handle, kToffTsTwoStepEtherType, value);
        if (id == kToffDromiMsix) ToffWrite(handle, kToffTsTwoStepEtherType, value);
    }
    for (const uint32_t reg : {kToffTsRxStampHigh, kToffTsTxStampHigh, kToffTsRxMessage, kToffTsTxControl, kToffTsRxControl}) {
        ToffRead(handle, reg);
    }
    return KOP_SUCCESS;
}

// Zeroes both halves of the target time before clearing bit 31 of the auxiliary control, the bit
// _KopTambSetSystemTime holds set while it loads a new time.
uint32_t _KopTambStartSystemTimer(KOP_ADAPTER_HANDLE handle, uint8_t auxiliary) {
    if (!ToffValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    ToffWrite(handle, kToffAuxiliarySdp, auxiliary != 0 ? kToffAuxiliaryEnable : 0);
    ToffWrite(handle, kToffTsTargetLow, 0);
    ToffWrite(handle, kToffTsTargetHigh, 0);
    ToffModify(handle, kToffTsAuxControl, kToffTsAuxSystemTime, 0);
    return KOP_SUCCESS;
}

uint32_t _KopTambSetSystemTime(KOP_ADAPTER_HANDLE handle, uint64_t time) {
    if (!ToffValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    const uint32_t auxiliary = ToffRead(handle, kToffTsAuxControl);
    // Bit 31 is held set while the time goes in as two 32-bit halves, so the clock is not running
    // on a half-written value. For 0x100000002 the low half is 2 and the high half 1. The final
    // write restores the control word as it was read, so a bit 31 that was already set stays set.
    ToffWrite(handle, kToffTsAuxControl, auxiliary | kToffTsAuxSystemTime);
    ToffWrite(handle, kToffTsSystemTimeLow, static_cast<uint32_t>(time));
    ToffWrite(handle, kToffTsSystemTimeHigh, static_cast<uint32_t>(time >> 32));
    ToffWrite(handle, kToffTsAuxControl, auxiliary);
    return KOP_SUCCESS;
}

// ---- EtherType offload ----

uint32_t _KopTambSetEtherTypeOffload(KOP_ADAPTER_HANDLE handle, uint8_t enable) {
    if (!ToffValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    if (handle->MacType != kToffZaltu) return enable != 0 ? KOP_ADAPTER_DOES_NOT_SUPPORT_FEATURE : KOP_SUCCESS;
    if (enable != 0) {
        ToffModify(handle, kToffCtrlExt, 0, kToffCtrlExtBcn);
        // Bit 31 and the low two bits are cleared before 3 is put in, so the rest of the queue
        // register survives. The disable path clears the same three bits and sets none.
        ToffModify(handle, kToffBcnQueue, ~kToffBcnQueueKeep, kToffBcnQueueOn);
        ToffModify(handle, kToffBcnControl, 0, kToffBcnEtherType);
    } else {
        ToffModify(handle, kToffCtrlExt, kToffCtrlExtBcn, 0);
        ToffModify(handle, kToffBcnQueue, ~kToffBcnQueueKeep, 0);
    }
    return KOP_SUCCESS;
}

// ---- RSS ----

uint32_t _KopTambFillRssRedirectionTable(KOP_ADAPTER_HANDLE handle) {
    if (!ToffValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    uint32_t queues = 0, table_size = 0;
    _KopGetRssHwSpecs(handle, &queues, &table_size);
    // Guards the modulo below against a queue count of 0; every slot then points at queue 0.
    if (queues == 0) queues = 1;
    for (uint32_t k = 0; k < kToffRedirectionRegisters; ++k) {
        uint32_t value = 0;
        // Spreads 128 slots over the queues in turn, four to a register with the lowest slot in
        // the low byte. With 6 queues, register 0 holds 0x03020100 and register 1 holds
        // 0x01000504. Queue numbers are cut to four bits, so queue 16 would appear as 0.
        for (uint32_t j = 0; j < 4; ++j) value |= (((4 * k + j) % queues) & 0xF) << (8 * j);
        ToffWrite(handle, kToffRedirection + 4 * k, value);
    }
    return KOP_SUCCESS;
}

// Enabling fills the redirection table and waits 100 ms before it turns on the hash bits, so no
// packet is spread through a table that is still being written. Disabling takes the hash control
// to 0 first and then drops the checksum bit.
uint32_t _KopTambSetRssOffload(KOP_ADAPTER_HANDLE handle, uint8_t enable) {
    if (!ToffValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    if (enable == 0) {
        ToffWrite(handle, kToffMrqc, 0);
        ToffModify(handle, kToffRxChecksum, kToffRxChecksumRss, 0);
        return KOP_SUCCESS;
    }
    _KopTambFillRssRedirectionTable(handle);
    KopDelayMilliseconds(kToffRssSettleMs);
    ToffModify(handle, kToffMrqc, 0, kToffMrqcRss);
    static_assert(4 * kToffRssKeyWords <= KOP_RSS_KEY_SIZE);
    // Ten words use the first 40 bytes of the shared random key, and the assertion above keeps the
    // loop inside it.
    for (uint32_t w = 0; w < kToffRssKeyWords; ++w) ToffWrite(handle, kToffRssKey + 4 * w, ToffWord(KopRssRandomKey.data() + 4 * w));
    ToffModify(handle, kToffRxChecksum, 0, kToffRxChecksumRss);
    return KOP_SUCCESS;
}

// ---- tuple filters ----

uint32_t _KopTambClearTupleFilter(KOP_ADAPTER_HANDLE handle, uint32_t index) {
    if (!ToffValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    // The control word goes to 0 before the port and flags are taken apart. The caller keeps index
    // below the filter count, as it is not checked here.
    ToffWrite(handle, kToffTupleControl + 4 * index, 0);
    ToffWrite(handle, kToffTuplePort + 4 * index, ToffRead(handle, kToffTuplePort + 4 * index) & kToffTupleClearPort);
    ToffModify(handle, kToffTupleFlags + 4 * index, kToffTupleFlagsClear, 0);
    return KOP_SUCCESS;
}

uint32_t _KopTambSetupTupleFilters(KOP_ADAPTER_HANDLE handle, uint8_t enable) {
    if (!ToffValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "In function _KopTambSetupTupleFilters\n");
    const uint32_t count = KopGetFilterCount(handle, KOP_FILTER_COUNT_TUPLE);
    const KOP_TUPLE_FILTER_CONFIGURATION& configuration = handle->TupleFilterConfiguration;
    if (configuration.Entries == nullptr || enable == 0) {
        // Enabling without a table fails before any filter is touched, whereas disabling clears
        // every filter the adapter has, table or not.
        if (enable != 0) return KOP_INITIALIZATION_FAILED;
        ToffClearTupleFilters(handle, count);
        return KOP_SUCCESS;
    }
    if (configuration.ClearFirst != 0) ToffClearTupleFilters(handle, count);
    // Only the entries the handle holds are read.
    const uint32_t entries = count < handle->TupleFilterEntryCount ? count : handle->TupleFilterEntryCount;
    for (uint32_t i = 0; i < entries; ++i) {
        const KOP_TUPLE_FILTER_ENTRY& e = configuration.Entries[i];
        // Remove wins over the other fields: the slot is cleared even when the entry also names a
        // port.
        if (e.Remove != 0) {
            _KopTambClearTupleFilter(handle, i);
            continue;
        }
        // A destination port of 0 marks an unused entry. Its slot is skipped, not cleared, so it
        // keeps its earlier filter unless ClearFirst was set.
        if (e.DestinationPort == 0) continue;
        uint32_t control = (ToffRead(handle, kToffTupleControl + 4 * i) & kToffTupleKeepControl) | ToffTupleProtocol(e.Kind);
        // Bit 28 was masked out above, so it follows the 0x10 bit of Enable. On a register of 0, a
        // TCP entry with that bit, Priority 1 and no Mask ends as 0x10010006.
        if ((e.Enable & 0x10) != 0) control |= 0x10000000;
        if (e.Mask != 0) control |= 0x100;
        control |= uint32_t{e.Priority} << 16;
        ToffWrite(handle, kToffTupleControl + 4 * i, control);
        uint32_t port = ToffSwap16(e.DestinationPort) | (ToffRead(handle, kToffTuplePort + 4 * i) & kToffTupleKeepPort);
        // The queue takes the top three bits of the register, which leaves room for queues 0 to 7.
        // Port 80 on queue 3 with the 0x8 bit of Enable set gives 0x60025000, plus the bits kept
        // from the register.
        port |= uint32_t{e.Queue} << 29;
        if ((e.Enable & 0x8) != 0) port |= 0x20000;
        ToffWrite(handle, kToffTuplePort + 4 * i, port);
        ToffModify(handle, kToffTupleFlags + 4 * i, 0, kToffTupleFlagsOn);
    }
    return KOP_SUCCESS;
}
