// Adapter module 3: the IPsec engine of a 10G physical function (dravo_txrx_ipsec.h).
//
// The engine's tables are reached through staging registers and an index register per direction:
// a load copies a receive entry into the staging registers, a store copies the staging registers
// into an entry. Addresses and SPIs sit in the tables in network order, the handle's entries hold
// them in host order. Keys and salts are written with register logging held off, so no key is ever
// logged.
#include "dravo_txrx_ipsec.h"

#include <cstring>

#include "dravo_type.h"
#include "kopadapter.h"
#include "kopdebug.h"
#include "kopdevice.h"
#include "kopdispatch.h"
#include "kopstatus.h"
#include "koptime.h"

namespace {

// Loads the handle's association list into the IPsec engine. _KopDravoSetupIpSec sets the engine
// bits, clears the tables if asked and walks the list; each entry goes to the transmit table at
// its list position, then is added to or removed from the receive side by searching for its slot.
// A receive association spans three tables: the address, the SPI with the index of that address,
// and the key, salt and mode at the SPI's position. These share one set of staging registers, so
// staged values must be stored before the next load, and callers on one handle must not
// interleave.
constexpr uint32_t kIpsIpsecLog = KOP_DEBUG_TRANSMIT_SETUP | KOP_DEBUG_RECEIVE_SETUP;
constexpr uint32_t kIpsIpsecLogTable = kIpsIpsecLog | KOP_DEBUG_TXRX_LOOPING;
constexpr uint32_t kIpsIpsecLogPoll = KOP_DEBUG_TXRX_LOOPING;

constexpr uint32_t kIpsTxIndex = 0x08900, kIpsTxSalt = 0x08904, kIpsTxKey = 0x08908;
constexpr uint32_t kIpsRxIndex = 0x08E00, kIpsRxAddress = 0x08E04, kIpsRxSpi = 0x08E14, kIpsRxIpIndex = 0x08E18;
constexpr uint32_t kIpsRxKey = 0x08E1C, kIpsRxSalt = 0x08E2C, kIpsRxMode = 0x08E30;
constexpr uint32_t kIpsSecTxControl = 0x08800, kIpsSecTxBuffer = 0x08808, kIpsSecRxControl = 0x08D00;
constexpr uint32_t kIpsEngineEnable = 1;
constexpr uint32_t kIpsStoreBit = 1u << 31, kIpsLoadBit = 1u << 30;
constexpr uint32_t kIpsPolls = 10000, kIpsPollUs = 10;

constexpr uint32_t kIpsModeValid = 1u << 0, kIpsModeEsp = 1u << 2, kIpsModeEncrypt = 1u << 3, kIpsModeFlag = 1u << 4;
constexpr uint8_t kIpsActionRemove = 1;

uint32_t IpsRead(KOP_ADAPTER_HANDLE handle, uint32_t reg) {
    uint32_t value = 0;
    KopReadMacRegister32(handle, reg, &value);
    return value;
}

void IpsWrite(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint32_t value) { KopWriteMacRegister32(handle, reg, value); }

// A key or salt word: written with the register-write log held off.
void IpsWriteSecret(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint32_t value) {
    // Both masks are globals, so MAC-write logging is off for other code too until they are put
    // back. Only the write bit is removed and the saved values are restored, which keeps an outer
    // change of the masks intact.
    const uint32_t mask = Global_DebugPrintMask, sdk = Global_SdkDebugPrintMask;
    Global_DebugPrintMask = mask & ~KOP_DEBUG_MAC_WRITES;
    Global_SdkDebugPrintMask = sdk & ~KOP_DEBUG_MAC_WRITES;
    IpsWrite(handle, reg, value);
    Global_DebugPrintMask = mask;
    Global_SdkDebugPrintMask = sdk;
}

// The same swap serves both directions: host 0xC0A80001 is 0x0100A8C0 in the table and turns back
// on reading.
uint32_t IpsSwap(uint32_t value) { return __builtin_bswap32(value); }

bool IpsInIpsecRange(KOP_ADAPTER_HANDLE handle) {
    const uint64_t type = KopGetMacType(handle);
    return type >= KOP_DRAVO_FAMILY_NERIT && type < KOP_DRAVO_FAMILY_VF;
}

// Polls the index register until the bit clears; false when it never does.
bool IpsPollClear(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint32_t bit) {
    // The delay follows each read, even the one that finds the bit clear, so a load or store costs
    // at least 10 us and a stuck bit about 100 ms. The table scans below pay this for each entry
    // they visit.
    for (uint32_t poll = 0; poll < kIpsPolls; ++poll) {
        const bool clear = (IpsRead(handle, reg) & bit) == 0;
        KopDelayMicroseconds(kIpsPollUs);
        if (clear) return true;
    }
    return false;
}

uint32_t IpsKeyWord(const KOP_IPSEC_SA* entry, uint32_t word) {
    uint32_t value = 0;
    std::memcpy(&value, entry->Key + 4 * word, sizeof(value));
    return value;
}

bool IpsKeyIsZero(const KOP_IPSEC_SA& entry) {
    for (uint8_t byte : entry.Key)
        if (byte != 0) return false;
    return true;
}

void IpsWriteAddress(KOP_ADAPTER_HANDLE handle, const uint32_t* words) {
    for (uint32_t w = 0; w < 4; ++w) IpsWrite(handle, kIpsRxAddress + 4 * w, words[w]);
}

// The IP index whose address (network order in the table) equals the entry's, or the table size;
// `free_index` (when given) gets the first entry whose address is all zero, or the table size.
uint32_t IpsFindAddress(KOP_ADAPTER_HANDLE handle, const KOP_IPSEC_SA* entry, uint32_t* free_index = nullptr) {
    // The scan ends at a match, so `*free_index` is complete only when no match was found;
    // _KopDravoAddRxSa uses it in that case alone.
    if (free_index != nullptr) *free_index = KOP_DRAVO_IPSEC_IP_ENTRIES;
    for (uint32_t ip = 0; ip < KOP_DRAVO_IPSEC_IP_ENTRIES; ++ip) {
        KopIpSecLoadRxSaTableEntry(handle, ip, KOP_DRAVO_IPSEC_TABLE_IP);
        bool same = true, empty = true;
        for (uint32_t w = 0; w < 4; ++w) {
            const uint32_t word = IpsRead(handle, kIpsRxAddress + 4 * w);
            same = same && IpsSwap(word) == entry->Address[w];
            empty = empty && word == 0;
        }
        if (same) return ip;
        if (empty && free_index != nullptr && *free_index == KOP_DRAVO_IPSEC_IP_ENTRIES) *free_index = ip;
    }
    return KOP_DRAVO_IPSEC_IP_ENTRIES;
}

}  // namespace

uint32_t KopIpSecLoadRxSaTableEntry(KOP_ADAPTER_HANDLE handle, uint32_t index, uint32_t table) {
    const uint32_t old = IpsRead(handle, kIpsRxIndex);
    // The mask keeps bit 0, the engine enable, and clears the load bit, the table select in bits 1
    // and 2 and the index in bits 3 to 12. Index 5 goes in as 5 << 3 = 0x28.
    IpsWrite(handle, kIpsRxIndex, (old & 0xBFFFE001) | table | (index & 0x3FF) << 3 | kIpsLoadBit);
    if (!IpsPollClear(handle, kIpsRxIndex, kIpsLoadBit))
        KopDebugPrint(kIpsIpsecLogPoll, "Read Incomplete in KopIpSecLoadRxSaTableEntry function");
    return KOP_SUCCESS;
}

uint32_t KopIpSecStoreRxSaTableEntry(KOP_ADAPTER_HANDLE handle, uint32_t index, uint32_t table) {
    const uint32_t old = IpsRead(handle, kIpsRxIndex);
    // The staging registers for the chosen table must be complete before this write, since setting
    // the store bit starts the copy.
    IpsWrite(handle, kIpsRxIndex, (old & 0x7FFFE001) | table | (index & 0x3FF) << 3 | kIpsStoreBit);
    if (!IpsPollClear(handle, kIpsRxIndex, kIpsStoreBit))
        KopDebugPrint(kIpsIpsecLogPoll, "Write Incomplete in KopIpSecStoreRxSaTableEntry function");
    return KOP_SUCCESS;
}

uint32_t KopIpSecStoreTxSaTableEntry(KOP_ADAPTER_HANDLE handle, uint32_t index) {
    const uint32_t old = IpsRead(handle, kIpsTxIndex);
    // The transmit register gets no table select, so the mask leaves bits 0 to 2 alone and clears
    // just the index and the store bit.
    IpsWrite(handle, kIpsTxIndex, (old & 0x7FFFE007) | (index & 0x3FF) << 3 | kIpsStoreBit);
    if (!IpsPollClear(handle, kIpsTxIndex, kIpsStoreBit))
        KopDebugPrint(kIpsIpsecLogPoll, "Write Incomplete in KopIpSecStoreTxSaTableEntry function");
    return KOP_SUCCESS;
}

uint32_t _KopDravoClearIpSecTables(KOP_ADAPTER_HANDLE handle) {
    const uint32_t zero[4] = {};
    for (uint32_t ip = 0; ip < KOP_DRAVO_IPSEC_IP_ENTRIES; ++ip) {
        IpsWriteAddress(handle, zero);
        KopIpSecStoreRxSaTableEntry(handle, ip, KOP_DRAVO_IPSEC_TABLE_IP);
    }
    const uint32_t count = KopGetIpSecMaxSaCount(handle);
    // The reported count may differ from the table size, so the lower of the two ends the loop and
    // no index runs past the tables.
    for (uint32_t sa = 0; sa < count && sa < KOP_DRAVO_IPSEC_SA_ENTRIES; ++sa) {
        IpsWrite(handle, kIpsRxSpi, 0);
        KopIpSecStoreRxSaTableEntry(handle, sa, KOP_DRAVO_IPSEC_TABLE_SPI);
        IpsWrite(handle, kIpsRxMode, IpsRead(handle, kIpsRxMode) & ~kIpsModeValid);
        for (uint32_t w = 0; w < 4; ++w) IpsWriteSecret(handle, kIpsRxKey + 4 * w, 0);
        IpsWriteSecret(handle, kIpsRxSalt, 0);
        KopIpSecStoreRxSaTableEntry(handle, sa, KOP_DRAVO_IPSEC_TABLE_KEY);
        for (uint32_t w = 0; w < 4; ++w) IpsWriteSecret(handle, kIpsTxKey + 4 * w, 0);
        IpsWriteSecret(handle, kIpsTxSalt, 0);
        KopIpSecStoreTxSaTableEntry(handle, sa);
    }
    return KOP_SUCCESS;
}

// The list position is also the transmit table index, so `index` must lie within both. A removed
// entry loses its key and salt in the handle too, and the zeroes are then written like a normal
// key.
uint32_t _KopDravoWriteTxSaEntry(KOP_ADAPTER_HANDLE handle, uint32_t index) {
    KOP_IPSEC_SA* entry = &handle->IpsecSaTable.Entries[index];
    if (entry->Action == kIpsActionRemove) {
        std::memset(entry->Key, 0, sizeof(entry->Key));
        entry->Salt = 0;
    }
    for (uint32_t w = 0; w < 4; ++w) IpsWriteSecret(handle, kIpsTxKey + 4 * w, IpsKeyWord(entry, w));
    IpsWriteSecret(handle, kIpsTxSalt, entry->Salt);
    return KopIpSecStoreTxSaTableEntry(handle, index);
}

uint32_t _KopDravoWriteRxSaKey(KOP_ADAPTER_HANDLE handle, const KOP_IPSEC_SA* entry, uint32_t index, bool clear) {
    for (uint32_t w = 0; w < 4; ++w) IpsWriteSecret(handle, kIpsRxKey + 4 * w, clear ? 0 : IpsKeyWord(entry, w));
    IpsWriteSecret(handle, kIpsRxSalt, clear ? 0 : entry->Salt);
    if (clear) {
        IpsWrite(handle, kIpsRxMode, 0);
    } else {
        uint32_t mode = IpsRead(handle, kIpsRxMode);
        // The staged mode may come from another entry, so each of the three bits is set or cleared
        // explicitly. Mode 2 with no flags ends in 0x1 + 0x4 + 0x8 = 0xD for these bits, mode 1
        // with flags in 0x15.
        mode = entry->Flags != 0 ? mode | kIpsModeFlag : mode & ~kIpsModeFlag;
        mode = entry->Mode != 0 ? mode | kIpsModeEsp : mode & ~kIpsModeEsp;
        mode = entry->Mode == 2 ? mode | kIpsModeEncrypt : mode & ~kIpsModeEncrypt;
        IpsWrite(handle, kIpsRxMode, mode | kIpsModeValid);
    }
    return KopIpSecStoreRxSaTableEntry(handle, index, KOP_DRAVO_IPSEC_TABLE_KEY);
}

// Finds or creates the address entry, then looks for an SPI entry that already belongs to it, and
// falls back to the first free one. Adding the same address and SPI twice therefore rewrites the
// key in place and takes no second slot.
uint32_t _KopDravoAddRxSa(KOP_ADAPTER_HANDLE handle, uint32_t* ip_count, const KOP_IPSEC_SA* entry) {
    uint32_t status = KOP_SUCCESS;
    uint32_t free_index = KOP_DRAVO_IPSEC_IP_ENTRIES;
    uint32_t ip = IpsFindAddress(handle, entry, &free_index);
    const bool added = ip == KOP_DRAVO_IPSEC_IP_ENTRIES;
    if (added) {
        // A new address takes the first free entry: entries of earlier loads and freed entries stay
        // where they are, whatever the count says.
        if (*ip_count >= KOP_DRAVO_IPSEC_IP_ENTRIES || free_index == KOP_DRAVO_IPSEC_IP_ENTRIES) {
            KopDebugPrint(kIpsIpsecLogTable, "Ipaddress table is full. No more IP addresses will be added.\n");
            return KOP_NOT_ENOUGH_SPACE;
        }
        uint32_t words[4];
        for (uint32_t w = 0; w < 4; ++w) words[w] = IpsSwap(entry->Address[w]);
        IpsWriteAddress(handle, words);
        IpsWrite(handle, kIpsRxIpIndex, free_index);
        KopIpSecStoreRxSaTableEntry(handle, free_index, KOP_DRAVO_IPSEC_TABLE_IP);
        ip = free_index;
        ++*ip_count;
    }
    for (uint32_t sa = 0; sa < KOP_DRAVO_IPSEC_SA_ENTRIES; ++sa) {
        KopIpSecLoadRxSaTableEntry(handle, sa, KOP_DRAVO_IPSEC_TABLE_SPI);
        if (IpsRead(handle, kIpsRxIpIndex) != ip) continue;
        // For an address just stored, the first entry that names its index is taken over whatever
        // SPI it holds; for a known address the SPI must match too.
        if (IpsSwap(IpsRead(handle, kIpsRxSpi)) != entry->Spi && !added) continue;
        if (added) {
            IpsWrite(handle, kIpsRxSpi, IpsSwap(entry->Spi));
            // The IP index needs no write here: the load above left it staged and it equals `ip`.
            KopIpSecStoreRxSaTableEntry(handle, sa, KOP_DRAVO_IPSEC_TABLE_SPI);
        }
        _KopDravoWriteRxSaKey(handle, entry, sa, false);
        return status;
    }
    for (uint32_t sa = 0; sa < KOP_DRAVO_IPSEC_SA_ENTRIES; ++sa) {
        KopIpSecLoadRxSaTableEntry(handle, sa, KOP_DRAVO_IPSEC_TABLE_SPI);
        // SPI 0 marks a free entry, here and in _KopDravoRemoveRxSa.
        if (IpsRead(handle, kIpsRxSpi) != 0) continue;
        IpsWrite(handle, kIpsRxIpIndex, ip);
        IpsWrite(handle, kIpsRxSpi, IpsSwap(entry->Spi));
        KopIpSecStoreRxSaTableEntry(handle, sa, KOP_DRAVO_IPSEC_TABLE_SPI);
        _KopDravoWriteRxSaKey(handle, entry, sa, false);
        return KOP_SUCCESS;
    }
    return KOP_NOT_ENOUGH_SPACE;
}

// The address and SPI are compared in the order the add stored them (network order), so an entry
// added here is found again; the search stays inside the 128-entry address table.
uint32_t _KopDravoRemoveRxSa(KOP_ADAPTER_HANDLE handle, uint32_t* ip_count, KOP_IPSEC_SA* entry) {
    const uint32_t ip = IpsFindAddress(handle, entry);
    if (ip == KOP_DRAVO_IPSEC_IP_ENTRIES) return KOP_SUCCESS;
    // Kept aside because the entry is zeroed on the first match, while the loop goes on and
    // compares further entries.
    const uint32_t spi = entry->Spi;
    // The address entry is freed only when no other association refers to it.
    uint32_t others = 0;
    // With SPIs 0x100 and 0x200 on one address, removing 0x100 finds 0x200 and keeps the address;
    // removing 0x200 afterwards frees it.
    for (uint32_t sa = 0; sa < KOP_DRAVO_IPSEC_SA_ENTRIES && others == 0; ++sa) {
        KopIpSecLoadRxSaTableEntry(handle, sa, KOP_DRAVO_IPSEC_TABLE_SPI);
        const uint32_t table_spi = IpsRead(handle, kIpsRxSpi);
        if (IpsRead(handle, kIpsRxIpIndex) == ip && table_spi != 0 && IpsSwap(table_spi) != spi) ++others;
    }
    if (others == 0) {
        const uint32_t zero[4] = {};
        IpsWriteAddress(handle, zero);
        KopIpSecStoreRxSaTableEntry(handle, ip, KOP_DRAVO_IPSEC_TABLE_IP);
        // The count starts at 0 in each setup while the address may stem from an earlier one, so
        // the check keeps it from wrapping below zero.
        if (*ip_count > 0) --*ip_count;
    }
    for (uint32_t sa = 0; sa < KOP_DRAVO_IPSEC_SA_ENTRIES; ++sa) {
        KopIpSecLoadRxSaTableEntry(handle, sa, KOP_DRAVO_IPSEC_TABLE_SPI);
        if (IpsRead(handle, kIpsRxIpIndex) != ip || IpsSwap(IpsRead(handle, kIpsRxSpi)) != spi) continue;
        std::memset(static_cast<void*>(entry), 0, sizeof(*entry));
        IpsWrite(handle, kIpsRxSpi, 0);
        KopIpSecStoreRxSaTableEntry(handle, sa, KOP_DRAVO_IPSEC_TABLE_SPI);
        _KopDravoWriteRxSaKey(handle, entry, sa, true);
    }
    return KOP_SUCCESS;
}

uint32_t _KopDravoSetupIpSec(KOP_ADAPTER_HANDLE handle, uint8_t enable) {
    // Turning the engine off where it is not supported is a success, since there is nothing to
    // switch off.
    if (!IpsInIpsecRange(handle)) return enable ? KOP_ADAPTER_DOES_NOT_SUPPORT_FEATURE : KOP_SUCCESS;
    if (!enable) {
        IpsWrite(handle, kIpsTxIndex, IpsRead(handle, kIpsTxIndex) & ~kIpsEngineEnable);
        IpsWrite(handle, kIpsRxIndex, IpsRead(handle, kIpsRxIndex) & ~kIpsEngineEnable);
        return KOP_SUCCESS;
    }
    IpsWrite(handle, kIpsSecTxControl, 4);
    IpsWrite(handle, kIpsSecTxBuffer, 0x15);
    IpsWrite(handle, kIpsSecRxControl, 0);
    KOP_IPSEC_SA_TABLE& table = handle->IpsecSaTable;
    if (table.Configured != 0) return KOP_SUCCESS;
    KopDebugPrint(kIpsIpsecLog, "Initializing IpSec configuration settings:\n");
    uint32_t mask_index = 0;
    // Undone by the pop at the end through `mask_index`, so a return added between the two would
    // skip the pop.
    KopPushDebugPrintMaskIfSet(kIpsIpsecLog, KOP_DEBUG_MAC_WRITES, &mask_index, true);
    const uint32_t tx = IpsRead(handle, kIpsTxIndex), rx = IpsRead(handle, kIpsRxIndex);
    // Each direction has its own switch, Extra[0] for transmit and Extra[1] for receive. The later
    // loads and stores keep this bit through their masks.
    IpsWrite(handle, kIpsTxIndex, table.Extra[0] != 0 ? tx | kIpsEngineEnable : tx & ~kIpsEngineEnable);
    IpsWrite(handle, kIpsRxIndex, table.Extra[1] != 0 ? rx | kIpsEngineEnable : rx & ~kIpsEngineEnable);
    // Without clearing, entries from earlier loads stay, and _KopDravoAddRxSa works around them by
    // searching.
    if (table.ClearTables != 0) _KopDravoClearIpSecTables(handle);
    uint32_t status = KOP_SUCCESS;
    uint32_t ip_count = 0;
    const uint32_t count = table.Entries == nullptr ? 0 : handle->IpsecSaEntryCount;
    for (uint32_t i = 0; i < count && i < KOP_DRAVO_IPSEC_SA_ENTRIES; ++i) {
        KOP_IPSEC_SA* entry = &table.Entries[i];
        // The first all-zero key ends the list, so entries behind it are not looked at.
        if (IpsKeyIsZero(*entry)) break;
        const bool remove = entry->Action == kIpsActionRemove;
        _KopDravoWriteTxSaEntry(handle, i);
        // A removed entry is cleared in the handle; it is not added back as an empty association.
        if (remove) {
            _KopDravoRemoveRxSa(handle, &ip_count, entry);
            status = KOP_SUCCESS;
        } else {
            status = _KopDravoAddRxSa(handle, &ip_count, entry);
        }
    }
    KopDebugPrint(kIpsIpsecLog, "IpSec initialization complete.\n");
    KopPopDebugPrintMaskIfSet(kIpsIpsecLog, mask_index);
    return status;
}
