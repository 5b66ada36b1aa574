// Adapter module 0: the PHY, SFP, mPHY and LED operations of a gigabit port and the small helpers
// of the link state and the diagnostics.
#include "tamb_i_phy.h"

#include <algorithm>
#include <cstring>

#include "kop.h"
#include "mell_api.h"
#include "mell_manage.h"
#include "mell_phy.h"
#include "tamb_eeprom.h"
#include "tamb_flash.h"
#include "tamb_i.h"

namespace {

// Registers.
constexpr uint32_t kPhyledCtrl = 0x0;
constexpr uint32_t kPhyledCtrlExt = 0x18;
constexpr uint32_t kPhyledMphyControl = 0x24;
constexpr uint32_t kPhyledRctl = 0x100;
constexpr uint32_t kPhyledTctl = 0x400;
constexpr uint32_t kPhyledLedControl = 0xE00;
constexpr uint32_t kPhyledRxBufferSplit = 0x2404;
constexpr uint32_t kPhyledTxBufferSplit = 0x3404;
constexpr uint32_t kPhyledTxdctl = 0x3828;
constexpr uint32_t kPhyledTarc = 0x3840;
constexpr uint32_t kPhyledTxdctl1 = 0x3928;
constexpr uint32_t kPhyledTarc1 = 0x3940;
constexpr uint32_t kPhyledPortBuffers = 0x5B30;
constexpr uint32_t kPhyledLedPatternControl = 0x8130;

// The software-definable pins that carry the PHY's management interface on MAC ids up to 5.
constexpr uint32_t kPhyledMdioPins = 0xF10;
// MAC ids above this leave the pins alone in PhyledClaimMdioPins.
constexpr uint64_t kPhyledLastPinMdioId = 5;

constexpr uint32_t kPhyledDebugPage = 0x1C0;  // the page-800 access's log lines
constexpr uint32_t kPhyledDebugMphyRead = 0xC0;
constexpr uint32_t kPhyledDebugMphyWrite = 0x140;

// Identifiers with their own paging.
constexpr uint32_t kPhyledM88Ids[] = {0x01410C90, 0x01410CC0, 0x01410DC0, 0x01410DD0, 0x01410DF0, 0x01410EA0};
constexpr uint32_t kPhyledYelkInternalId = 0x01410C00;
constexpr uint32_t kPhyledFruskInternalId = 0x67C9DC00;

// Wake-up page access: page 769's host-access bits, pages 800 and 801, and their registers.
constexpr uint16_t kPhyledPage769 = 0x6020;
// A page is selected by writing its number shifted left by 5 to register 31: 800 * 32 = 0x6400,
// and likewise 801 gives 0x6420 and 769 gives 0x6020. _KopTambExtractPhyPage undoes the same
// shift.
constexpr uint16_t kPhyledPage800 = 0x6400;
constexpr uint16_t kPhyledPage801 = 0x6420;
constexpr uint32_t kPhyledPageSelect = 31;
constexpr uint32_t kPhyledWakeAddress = 17;  // on page 769 the host-access control
constexpr uint32_t kPhyledWakeData = 18;
constexpr uint16_t kPhyledHostWakeBits = 0x30;
constexpr uint16_t kPhyledHostAccess = 0x4;

// LED control bytes: 0x0E on, 0x0F off, bit 6 inverts.
constexpr uint32_t kPhyledLedInvert = 0x00404040;
constexpr uint32_t kPhyledLedsOff = 0x0E0E0E0E;

constexpr uint32_t kPhyledMphyWindowClose = 0x50000000;

// Receive buffer sizes in bytes, indexed by a size code: code 0 is 36864 and code 10 is 143360.
// The order must stay as it is, because the codes come straight from the NVM or from a register.
constexpr uint32_t kPhyledRxSizes[] = {36864, 73728, 147456, 1024, 2048, 4096, 8192, 16384, 35840, 71680, 143360};
constexpr uint32_t kPhyledTxSizes[] = {20480, 40960, 81920, 1024, 2048, 4096, 8192, 16384, 19456, 38912, 77824};
// The NVM word of each port's receive buffer size code (bits 8 to 11).
constexpr uint16_t kPhyledPortSizeWords[] = {0x13, 0x93, 0xD3, 0x113};

// Id 56 lies inside the span but is left out on purpose of the test, so the two ranges can't be
// merged into one.
bool PhyledIsRulo(uint64_t id) { return (id >= 53 && id <= 55) || (id >= 57 && id <= 62); }

// Checks the handle before its state is looked up; the file and line passed here are those of this
// helper, not of its caller.
KopTambFamilyState* PhyledValidState(KOP_ADAPTER_HANDLE handle) {
    return _KopIsAdapterHandleValid(handle, __FILE__, __LINE__) ? _KopTambGetFamilyState(handle) : nullptr;
}

// The read status is dropped, so a caller can't tell a failed read from a real value; the result
// starts at 0 for that case.
uint32_t PhyledRead(KOP_ADAPTER_HANDLE handle, uint32_t offset) {
    uint32_t value = 0;
    static_cast<void>(KopReadMacRegister32(handle, offset, &value));
    return value;
}

void PhyledWrite(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t value) {
    static_cast<void>(KopWriteMacRegister32(handle, offset, value));
}

// Takes a 64-bit wait and cuts it into 32-bit pieces of at most 0x10000000 ms, so that a long
// total is not truncated. A wait of 0x10000001 ms becomes two calls, the second of 1 ms.
void PhyledDelayMs(uint64_t ms) {
    while (ms > 0) {
        const uint32_t step = static_cast<uint32_t>(std::min<uint64_t>(ms, 0x10000000));
        KopDelayMilliseconds(step);
        ms -= step;
    }
}

// A code of 11 or more has no entry and yields 0 instead of reading past the table.
uint32_t PhyledSizeOf(const uint32_t (&table)[11], uint32_t code) { return code < 11 ? table[code] : 0; }

// Takes bits 8 to 11 of an NVM word as a size code: 0x0234 gives 2, which PhyledSizeOf turns into
// 147456 bytes for receive. Codes 11 to 15 are possible here and end up as size 0.
uint32_t PhyledPortCode(KOP_ADAPTER_HANDLE handle, uint16_t word) {
    uint16_t value = 0;
    static_cast<void>(KopReadEeprom16(handle, word, &value));
    return (value >> 8) & 0xF;
}

// Runs the PHY's set-up while it is not identified; the state (null for a bad handle).
KopTambFamilyState* PhyledIdentified(KOP_ADAPTER_HANDLE handle) {
    KopTambFamilyState* state = PhyledValidState(handle);
    _KopTambEnsurePhyParams(state);
    return state;
}

// MAC ids up to 5 reach the PHY through software-definable pins that must be outputs.
void PhyledClaimMdioPins(KOP_ADAPTER_HANDLE handle) {
    // The pin bits are ORed in on each register access, which keeps the other bits of the register
    // and makes repeated calls harmless to them.
    if (handle->MacType > kPhyledLastPinMdioId) return;
    PhyledWrite(handle, kPhyledCtrlExt, PhyledRead(handle, kPhyledCtrlExt) | kPhyledMdioPins);
}

bool PhyledIsM88(uint32_t id) {
    return std::find(std::begin(kPhyledM88Ids), std::end(kPhyledM88Ids), id) != std::end(kPhyledM88Ids);
}

// Type and id must both match; a PHY with the right id but another type takes one of the other
// paging paths.
bool PhyledIsInternal(const mell_phy_info& phy) {
    return (phy.type == mell_phy_wyt && phy.id == kPhyledFruskInternalId) ||
           (phy.type == mell_phy_m88_int && phy.id == kPhyledYelkInternalId);
}

// The paged access of both directions; `value` is read into or written from.
uint32_t PhyledPaged(KOP_ADAPTER_HANDLE handle, uint32_t page, uint32_t reg, uint16_t* value, bool read) {
    // A missing state is tolerated: phy stays null, each special case below is skipped and the
    // generic paged access at the end takes over.
    const KopTambFamilyState* state = _KopTambGetFamilyState(handle);
    const mell_phy_info* phy = state != nullptr ? &state->hw.phy : nullptr;
    if (phy != nullptr && (page == 800 || page == 801) && phy->type == mell_phy_vuz) {
        const int32_t status = _KopTambAccessPhyPage800(handle, reg, value, read, page == 801);
        if (status != 0) {
            KopDebugPrint(KOP_DEBUG_PHY_READS, read ? "FAILED to read PHY Register Page %d, offset 0x%08x\n"
                                                    : "FAILED to write PHY Register Page %d, offset 0x%08x\n",
                          page, reg);
            // This is the shared code's own status cast to unsigned, not one of the KOP codes, so
            // callers should compare with KOP_SUCCESS only.
            return static_cast<uint32_t>(status);
        }
        KopDebugPrint(KOP_DEBUG_PHY_READS, read ? "Read PHY Register Page %d, offset 0x%08x = 0x%04x\n"
                                                : "Write PHY Register Page %d, offset 0x%08x = 0x%04x\n",
                      page, reg, *value);
        return KOP_SUCCESS;
    }
    auto access = [&](uint32_t address, uint16_t* data, bool is_read) {
        return is_read ? KopReadPhyRegister16(handle, address, data) : KopWritePhyRegister16(handle, address, *data);
    };
    // These PHYs take page and register in one address, the page in the upper 16 bits: page 3,
    // register 16 becomes 0x30010. No page selection has to be saved or restored.
    if (phy != nullptr && PhyledIsInternal(*phy)) return access((page << 16) | (reg & 0xFFFF), value, read);
    if (phy != nullptr && phy->type == mell_phy_m88 && PhyledIsM88(phy->id)) {
        if (reg >= 32) return 1;
        // Registers 29 to 31 are paged through register 29 with a 6-bit page, the lower ones
        // through register 22 with an 8-bit page. The page is masked to that width, so page 0x1FF
        // for register 16 selects 0xFF.
        const bool high = reg >= 29;
        const uint32_t select = high ? 29 : 22;
        uint16_t kept = 0;
        // Without the old selection there is nothing sound to put back: stop before changing it.
        uint32_t status = access(select, &kept, true);
        if (status != KOP_SUCCESS) return status;
        uint16_t chosen = static_cast<uint16_t>(page & (high ? 0x3F : 0xFF));
        status = access(select, &chosen, false);
        if (status != KOP_SUCCESS) return status;
        status = access(reg, value, read);
        // The old page goes back even when the access itself failed, since later unpaged accesses
        // depend on it. The result of this write is dropped so that the caller sees the status of
        // the access.
        static_cast<void>(access(select, &kept, false));
        return status;
    }
    return read ? _KopGenericReadPhyRegister16Ex(handle, page, reg, value)
                : _KopGenericWritePhyRegister16Ex(handle, page, reg, *value);
}

}  // namespace

// ---- helpers of the link state and the diagnostics ----

uint32_t _KopTambGetLoopbackState(KOP_ADAPTER_HANDLE handle, uint32_t* mode, bool older_phy) {
    KopTambFamilyState* state = _KopTambGetFamilyState(handle);
    if (state == nullptr) {
        // Without a state the answer is mode 0 with success, so success alone does not prove that
        // the hardware was asked.
        if (mode != nullptr) *mode = 0;
        return KOP_SUCCESS;
    }
    const uint64_t id = handle->MacType;
    uint32_t found = 0;
    if (KopTambIsChipsetLan(id)) {
        uint16_t value = 0;
        if (state->hw.phy.type != mell_phy_pov && mell_read_zelt_reg_generic(&state->hw, 3, &value) == 0) {
            // Bits 12 and 13 decide: 0x1000 and 0x3000 both count as MAC loopback (1), 0x2000 as
            // PHY loopback (2). A failed read leaves the mode open for the recorded value below.
            const uint16_t bits = value & 0x3000;
            if (bits == 0x1000 || bits == 0x3000) found = 1;
            if (bits == 0x2000) found = 2;
        }
    } else {
        // Both bits 6 and 7 set mean transceiver loopback (3), bit 6 alone MAC loopback (1). Bit 7
        // alone decides nothing and falls through to the PHY check, like both bits clear.
        const uint32_t bits = PhyledRead(handle, kPhyledRctl) & 0xC0;
        if (bits == 0xC0) {
            found = 3;
        } else if (bits == 0x40) {
            found = 1;
        } else if (!older_phy || id >= 8) {
            // Bit 14 of PHY register 0 is the standard loopback bit. The read is skipped only when
            // the caller passes older_phy and the MAC id is below 8.
            uint16_t control = 0;
            if (mell_read_phy_reg(&state->hw, 0, &control) == 0 && (control & 0x4000) != 0) found = 2;
        }
    }
    // The registers can only show modes 1 to 3. When they show none, the mode recorded in the
    // family state answers, which is how external (4) and mPHY (5) loopback get reported.
    if (found == 0 || found == 0xFFFF) found = state->loopback_mode;
    if (mode != nullptr) *mode = found;
    return KOP_SUCCESS;
}

// Returns the two's complement of the byte sum, so the bytes and their checksum add up to 0 modulo
// 256. The bytes 2F 00 00 00 give 0xD1; a length of 0 gives 0.
uint8_t _KopTambHostInterfaceChecksum(const uint8_t* buffer, uint32_t length) {
    uint8_t sum = 0;
    for (uint32_t i = 0; i < length; ++i) sum = static_cast<uint8_t>(sum + buffer[i]);
    return static_cast<uint8_t>(-sum);
}

namespace {

constexpr uint32_t kPhyledCommandBytes = 256;

// Sends a 256-byte command whose first byte is `command`; the shared code's result.
int32_t PhyledSendCommand(KopTambFamilyState* state, uint8_t command) {
    uint32_t buffer[kPhyledCommandBytes / 4] = {};
    uint8_t bytes[kPhyledCommandBytes] = {};
    bytes[0] = command;
    // The checksum covers the first four bytes and is taken while byte 3 is still 0, then stored
    // in byte 3. Command 0x2F therefore starts as 2F 00 00 D1, and the remaining 252 bytes stay 0.
    bytes[3] = _KopTambHostInterfaceChecksum(bytes, 4);
    // The bytes are copied into a word array because the shared code takes 32-bit words; the copy
    // keeps their order in memory and avoids an alignment problem.
    std::memcpy(buffer, bytes, sizeof(bytes));
    return mell_host_interface_command(&state->hw, buffer, kPhyledCommandBytes);
}

}  // namespace

uint32_t _KopTambSendFirmwareCommand(KOP_ADAPTER_HANDLE handle, uint8_t command) {
    KopTambFamilyState* state = _KopTambGetFamilyState(handle);
    // The state flag must say that management firmware is present; otherwise nothing is sent and
    // the caller gets the same code as for a failed command.
    if (state == nullptr || state->hw.mac.mng_firmware_present == 0) return KOP_HOST_INTERFACE_COMMAND_FAILURE;
    return PhyledSendCommand(state, command) != 0 ? KOP_HOST_INTERFACE_COMMAND_FAILURE : KOP_SUCCESS;
}

void _KopTambSendFirmwareCommandPair(KOP_ADAPTER_HANDLE handle) {
    KopTambFamilyState* state = _KopTambGetFamilyState(handle);
    if (state == nullptr || state->hw.mac.mng_firmware_present == 0) return;
    // Command 0x2F goes out only after command 0 succeeded. Neither result reaches the caller.
    if (PhyledSendCommand(state, 0) == 0) static_cast<void>(PhyledSendCommand(state, 0x2F));
}

int32_t _KopTambAccessPhyPage800(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint16_t* value, bool read,
                                 bool second_page) {
    KopTambFamilyState* state = _KopTambGetFamilyState(handle);
    if (state == nullptr || value == nullptr) return MELL_ERR_PHY;
    mell_hw* hw = &state->hw;
    // The PHY is held for the whole sequence, because its steps depend on the page selection and
    // the address register that earlier steps have set.
    int32_t status = mell_acquire_phy(hw);
    if (status != 0) {
        KopDebugPrint(kPhyledDebugPage, "Couldnt acquire PHY\n");
        return status;
    }
    // The address stays 1 in the shared state after the call.
    hw->phy.addr = 1;
    // Each step runs while the earlier ones succeeded; a failing one logs its line.
    auto step = [&](int32_t result, const char* failure) {
        status = result;
        if (status != 0 && failure != nullptr) KopDebugPrint(kPhyledDebugPage, "%s", failure);
        return status == 0;
    };
    // Holds register 17 of page 769 for the restore. The chain clears bits 4 and 5 there, sets bit
    // 2 for host access, selects page 800 or 801, writes the wanted register number to register 17
    // and moves the data through register 18. Register 17 thus means control on page 769 but
    // address on the wake-up pages, so the order of page selections matters.
    uint16_t saved = 0;
    if (step(mell_write_phy_reg_mdic(hw, kPhyledPageSelect, kPhyledPage769), nullptr) &&
        step(mell_read_phy_reg_mdic(hw, kPhyledWakeAddress, &saved), "Couldnt read PHY page 769\n") &&
        step(mell_write_phy_reg_mdic(hw, kPhyledWakeAddress, saved & ~kPhyledHostWakeBits),
             "Couldnt clear PHY page 769 bit 4\n") &&
        step(mell_write_phy_reg_mdic(hw, kPhyledWakeAddress,
                                     static_cast<uint16_t>((saved & ~kPhyledHostWakeBits) | kPhyledHostAccess)),
             "Couldnt write PHY page 769 bit 2\n") &&
        step(mell_write_phy_reg_mdic(hw, kPhyledPageSelect, second_page ? kPhyledPage801 : kPhyledPage800), nullptr) &&
        step(mell_write_phy_reg_mdic(hw, kPhyledWakeAddress, static_cast<uint16_t>(reg)),
             "Couldnt write address opcode to page 800\n") &&
        step(read ? mell_read_phy_reg_mdic(hw, kPhyledWakeData, value)
                  : mell_write_phy_reg_mdic(hw, kPhyledWakeData, *value),
             "Couldnt read data value from page 800\n") &&
        step(mell_write_phy_reg_mdic(hw, kPhyledPageSelect, kPhyledPage769), nullptr)) {
        // Reached only when page 769 is selected again; on page 800 or 801 the same write would
        // set an address instead of restoring the control bits.
        step(mell_write_phy_reg_mdic(hw, kPhyledWakeAddress, saved), "Couldnt clear PHY page 769 bit 2\n");
    }
    // Each path after a successful acquire ends here, so the PHY is released on failure too.
    mell_release_phy(hw);
    return status;
}

bool _KopTambIsSfpModulePlugged(KOP_ADAPTER_HANDLE handle) {
    const KopTambFamilyState* state = _KopTambGetFamilyState(handle);
    // The state is tested first, so the handle is not dereferenced without one. Ids below 63
    // answer false without a look at the device-specific part.
    if (state == nullptr || handle->MacType < 63) return false;
    return state->hw.device_specific.brindo.sfp_module_present != 0;
}

uint32_t _KopHespaGetTotalRxBufferSize(KOP_ADAPTER_HANDLE handle) {
    constexpr uint32_t kPortBits[] = {1u << 2, 1u << 8, 1u << 12, 1u << 16};
    const uint32_t ports = PhyledRead(handle, kPhyledPortBuffers);
    uint32_t total = 0;
    for (size_t i = 0; i < std::size(kPortBits); ++i) {
        // Only ports whose enable bit is set in the register add their size. Two enabled ports
        // with code 0 give 2 * 36864 = 73728 bytes; a code without a table entry adds 0.
        if ((ports & kPortBits[i]) != 0) total += PhyledSizeOf(kPhyledRxSizes, PhyledPortCode(handle, kPhyledPortSizeWords[i]));
    }
    return total;
}

uint32_t _KopTambGetRxBufferSizeLow(KOP_ADAPTER_HANDLE handle) {
    // The register holds two 6-bit sizes in KB, this one in bits 0 to 5 and the high one in bits 6
    // to 11. A value of 0x8A2 gives 34 KB, or 34816 bytes, for both.
    return (PhyledRead(handle, kPhyledRxBufferSplit) & 0x3F) * 1024;
}

uint32_t _KopTambGetRxBufferSizeHigh(KOP_ADAPTER_HANDLE handle) {
    return ((PhyledRead(handle, kPhyledRxBufferSplit) >> 6) & 0x3F) * 1024;
}

uint32_t _KopTambGetTxBufferSizeTotal(KOP_ADAPTER_HANDLE handle) {
    const uint32_t split = PhyledRead(handle, kPhyledTxBufferSplit);
    uint32_t total = 0;
    // Sums the four 6-bit fields at bits 0, 6, 12 and 18; the field at bit 24 is left to
    // _KopTambGetTxBufferSizeTop. A value of 0x104104 holds 4 in each field, so the total is 16
    // KB.
    for (uint32_t shift = 0; shift < 24; shift += 6) total += (split >> shift) & 0x3F;
    return total * 1024;
}

uint32_t _KopTambGetTxBufferSizeTop(KOP_ADAPTER_HANDLE handle) {
    return ((PhyledRead(handle, kPhyledTxBufferSplit) >> 24) & 0x3F) * 1024;
}

uint32_t _KopTambGetRxBufferSizeByCode(KOP_ADAPTER_HANDLE handle) {
    // Here the whole register value is the code, unlike in the split readers above, so a set bit
    // higher up makes the result 0.
    return PhyledSizeOf(kPhyledRxSizes, PhyledRead(handle, kPhyledRxBufferSplit));
}

uint32_t _KopTambGetTxBufferSizeByCode(KOP_ADAPTER_HANDLE handle) {
    return PhyledSizeOf(kPhyledTxSizes, PhyledRead(handle, kPhyledTxBufferSplit));
}

uint32_t _KopTambGetPortRxBufferSize(KOP_ADAPTER_HANDLE handle, uint32_t port) {
    const uint16_t word = port < std::size(kPhyledPortSizeWords) ? kPhyledPortSizeWords[port] : 0;
    return PhyledSizeOf(kPhyledRxSizes, PhyledPortCode(handle, word));
}

void _KopTambSetTransmitArbitration(KOP_ADAPTER_HANDLE handle) {
    const KopTambFamilyState* state = _KopTambGetFamilyState(handle);
    if (state == nullptr) return;
    const uint64_t id = handle->MacType;
    if (id < 20 || id > 62) return;
    // The values for kPhyledTxdctl and kPhyledTarc are only collected here, extended by the
    // branches and written once at the end. Every id from 20 to 62 gets bit 22 set in the first
    // and bits 27 to 30 cleared in the second, even without a branch of its own.
    uint32_t txdctl = PhyledRead(handle, kPhyledTxdctl) | (1u << 22);
    uint32_t tarc = PhyledRead(handle, kPhyledTarc) & ~(0xFu << 27);
    // Bit 28 of this register controls bit 28 of kPhyledTarc1 in the branches for ids 20, 40 and
    // 50 to 52: the two are kept opposite to each other.
    const bool tctl28 = (PhyledRead(handle, kPhyledTctl) & (1u << 28)) != 0;
    auto set = [&](uint32_t offset, uint32_t bits) { PhyledWrite(handle, offset, PhyledRead(handle, offset) | bits); };
    const uint32_t tarc1 = PhyledRead(handle, kPhyledTarc1);
    if (id == 20) {
        tarc |= 0x3A00000;
        set(kPhyledTxdctl1, 1u << 22);
        // Bits 24 to 26 end up set either way; only bit 28 differs, cleared when tctl28 is set and
        // set otherwise.
        PhyledWrite(handle, kPhyledTarc1, tctl28 ? (tarc1 & 0xE8FFFFFF) | 0x7000000 : tarc1 | 0x17000000);
    } else if (id == 30 || id == 31) {
        // Bits 22 and 23 form one cleared pair before bit 22 is set, so bit 23 ends up 0 whatever
        // it was.
        PhyledWrite(handle, kPhyledCtrlExt, (PhyledRead(handle, kPhyledCtrlExt) & 0xFF3FFFFF) | 0x400000);
        PhyledWrite(handle, kPhyledCtrl, PhyledRead(handle, kPhyledCtrl) & ~(1u << 29));
    } else if (id == 40) {
        if (state->hw.phy.media_type != mell_media_type_copper) tarc |= 1u << 20;
        PhyledWrite(handle, kPhyledTarc1, tctl28 ? tarc1 & ~(1u << 28) : tarc1 | (1u << 28));
        txdctl |= 1u << 14;
        set(kPhyledTxdctl1, 1u << 22);
    } else if (id >= 50 && id <= 52) {
        set(kPhyledTxdctl1, 1u << 22);
        set(kPhyledCtrlExt, 1u << 22);
        tarc |= 0x5800000;
        // Same pattern as for id 20, but with bits 24 and 26 set and bit 25 left as it was.
        PhyledWrite(handle, kPhyledTarc1, tctl28 ? (tarc1 & 0xEAFFFFFF) | 0x5000000 : tarc1 | 0x15000000);
    }
    PhyledWrite(handle, kPhyledTxdctl, txdctl);
    PhyledWrite(handle, kPhyledTarc, tarc);
}

// ---- PHY ----

uint32_t _KopTambGetPhyAddress(KOP_ADAPTER_HANDLE handle) {
    const KopTambFamilyState* state = PhyledIdentified(handle);
    // An id of 0 means that identification found no PHY, so the stored address would mean nothing.
    if (state == nullptr || state->hw.phy.id == 0) return 0xFFFFFFFF;
    return state->hw.phy.addr;
}

uint32_t _KopTambSetPhyAddress(KOP_ADAPTER_HANDLE handle, uint32_t address) {
    KopTambFamilyState* state = PhyledValidState(handle);
    if (state == nullptr || address >= 32) return 1;
    // Only the family state changes; the address takes effect with later PHY accesses that use it.
    // Valid addresses are 0 to 31.
    state->hw.phy.addr = address;
    return KOP_SUCCESS;
}

uint32_t _KopTambGetPhyId(KOP_ADAPTER_HANDLE handle, uint32_t* phy_id) {
    if (phy_id == nullptr) return 1;
    const KopTambFamilyState* state = PhyledIdentified(handle);
    if (state == nullptr) return 1;
    *phy_id = state->hw.phy.id;
    return KOP_SUCCESS;
}

uint32_t _KopTambReadPhyRegister16(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint16_t* value) {
    KopTambFamilyState* state = PhyledValidState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (value == nullptr) return 1;
    _KopTambEnsurePhyParams(state);
    // Comes before the access because on MAC ids up to 5 the PHY is reached through these pins.
    PhyledClaimMdioPins(handle);
    return mell_read_phy_reg(&state->hw, reg, value) != 0 ? KOP_HARDWARE_FAILURE : KOP_SUCCESS;
}

uint32_t _KopTambWritePhyRegister16(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint16_t value) {
    KopTambFamilyState* state = PhyledValidState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    _KopTambEnsurePhyParams(state);
    PhyledClaimMdioPins(handle);
    return mell_write_phy_reg(&state->hw, reg, value) != 0 ? KOP_HARDWARE_FAILURE : KOP_SUCCESS;
}

uint32_t _KopTambReadPhyRegister16Ex(KOP_ADAPTER_HANDLE handle, uint32_t page, uint32_t reg, uint16_t* value) {
    return PhyledPaged(handle, page, reg, value, true);
}

uint32_t _KopTambWritePhyRegister16Ex(KOP_ADAPTER_HANDLE handle, uint32_t page, uint32_t reg, uint16_t value) {
    // Passes the address of the local parameter, because PhyledPaged uses one pointer for both
    // directions.
    return PhyledPaged(handle, page, reg, &value, false);
}

bool _KopTambExtractPhyPage(KOP_ADAPTER_HANDLE handle, uint16_t reg, uint16_t* value) {
    const KopTambFamilyState* state = _KopTambGetFamilyState(handle);
    if (state == nullptr || value == nullptr) return false;
    // Answers whether reg is the page selector of this PHY type and, if so, reduces the value to
    // the page number, matching the selection in PhyledPaged. With the default type, register 31
    // holding 0x6400 becomes 800. For other registers the value stays unchanged.
    switch (state->hw.phy.type) {
        case mell_phy_m88_int:
            return reg == 22;
        case mell_phy_m88:
            if (reg == 29) *value &= 0x3F;
            if (reg == 22) *value &= 0xFF;
            return reg == 29 || reg == 22;
        default:
            if (reg != 31) return false;
            *value = static_cast<uint16_t>(*value >> 5);
            return true;
    }
}

// ---- SFP module bytes ----

uint32_t _KopTambReadI2CEeprom8(KOP_ADAPTER_HANDLE handle, uint8_t offset, uint8_t* value) {
    KopTambFamilyState* state = _KopTambGetFamilyState(handle);
    if (state == nullptr || value == nullptr) return KOP_SFP_EEPROM_ACCESS_FAILED;
    return mell_read_sfp_data_byte(&state->hw, offset, value) != 0 ? KOP_SFP_EEPROM_ACCESS_FAILED : KOP_SUCCESS;
}

uint32_t _KopTambWriteI2CEeprom8(KOP_ADAPTER_HANDLE handle, uint8_t offset, uint8_t value) {
    KopTambFamilyState* state = _KopTambGetFamilyState(handle);
    if (state == nullptr) return KOP_SFP_EEPROM_ACCESS_FAILED;
    return mell_write_sfp_data_byte(&state->hw, offset, value) != 0 ? KOP_SFP_EEPROM_ACCESS_FAILED : KOP_SUCCESS;
}

// ---- mPHY ----

uint32_t _KopTambReadMphyRegister32(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint32_t* value) {
    KopTambFamilyState* state = _KopTambGetFamilyState(handle);
    // The null tests come first so that the shared code is not called without a state or a target;
    // these cases return the same code as a failed read. Only the low 16 bits of reg are passed
    // on.
    if (state == nullptr || value == nullptr ||
        mell_read_phy_reg_mphy(&state->hw, static_cast<uint16_t>(reg), value) != 0) {
        KopDebugPrint(kPhyledDebugMphyRead, "Could not read mPHY data\n");
        return KOP_MPHY_READING_FAILED;
    }
    return KOP_SUCCESS;
}

uint32_t _KopTambWriteMphyRegister32(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint32_t value,
                                     uint8_t function_override) {
    KopTambFamilyState* state = _KopTambGetFamilyState(handle);
    if (state == nullptr ||
        mell_write_phy_reg_mphy(&state->hw, static_cast<uint16_t>(reg), value, function_override != 0) != 0) {
        KopDebugPrint(kPhyledDebugMphyWrite, "Could not write mPHY data\n");
        return KOP_MPHY_WRITING_FAILED;
    }
    return KOP_SUCCESS;
}

uint32_t _KopTambSetMphyGbeMode(KOP_ADAPTER_HANDLE handle) {
    constexpr uint16_t kSectionPointer = 0x27;
    constexpr uint16_t kAddressTag = 9;
    constexpr uint16_t kValueTag = 900;
    auto word = [&](uint32_t at) {
        uint16_t value = 0;
        static_cast<void>(KopReadEeprom16(handle, at, &value));
        return value;
    };
    const uint16_t section = word(kSectionPointer);
    // A pointer of 0 or 0xFFFF, the latter being what a blank NVM word reads as, means there is no
    // section; having nothing to program counts as success.
    if (section == 0 || section == 0xFFFF) return KOP_SUCCESS;
    // The first word of the section is its length and the records start at word 2. The sum is kept
    // in 32 bits so that a length near 0xFFFF does not wrap. A length of 6 gives end 8, so records
    // are read at 2 and 5.
    const uint32_t end = uint32_t{word(section)} + 2;
    bool pending = false;
    uint32_t address = 0;
    uint8_t override = 0;
    for (uint32_t at = 2; at < end; at += 3) {
        const uint16_t tag = word(section + at);
        const uint16_t low = word(section + at + 1);
        const uint16_t high = word(section + at + 2);
        const uint32_t data = (uint32_t{high} << 16) | low;
        if (!pending) {
            // Records of three words (tag, low, high) work in pairs: an address record, then its
            // value. While no address is pending, other tags are skipped.
            if (tag != kAddressTag) continue;
            // Bits 14 and 15 of the low word, when both set, are a marker and not part of the
            // address. Low 0xC015 with high 0x4000 gives address 0x40000015 with override 0;
            // without the marker the override is 1.
            const bool no_override = (low & 0xC000) == 0xC000;
            address = no_override ? data & ~0xC000u : data;
            override = no_override ? 0 : 1;
            if (address == kPhyledMphyWindowClose) PhyledWrite(handle, kPhyledMphyControl, kPhyledMphyWindowClose);
            pending = true;
            continue;
        }
        if (tag == kValueTag) {
            const uint32_t status = KopWriteMphyRegister32(handle, address, data, override);
            if (status != KOP_SUCCESS) return status;
        }
        // The record after an address ends the pair whatever its tag, so an address followed by
        // another tag is dropped without a write. A failed write above ends the whole run and
        // leaves earlier writes in place.
        pending = false;
    }
    return KOP_SUCCESS;
}

uint32_t _KopTambSetMphyWendroMode(KOP_ADAPTER_HANDLE handle) {
    uint32_t status = KopWriteMphyRegister32(handle, 0x40000015, 0x13061A20, 0);
    if (status == KOP_SUCCESS) status = KopWriteMphyRegister32(handle, 0x40000024, 0x1E00001C, 0);
    // The window is closed whatever happened; a failed mPHY write stays the answer.
    const uint32_t closed = KopWriteMacRegister32(handle, kPhyledMphyControl, kPhyledMphyWindowClose);
    return status != KOP_SUCCESS ? status : closed;
}

uint32_t _KopTambSetMphyLoopbackInWendroMode(KOP_ADAPTER_HANDLE handle) {
    uint32_t status = KopSetMphyWendroMode(handle);
    if (status == KOP_SUCCESS) status = KopWriteMphyRegister32(handle, 0x40000004, 0x00600770, 0);
    // KopSetMphyWendroMode is followed by one more mPHY write, so the window is closed again here,
    // also when one of the two failed.
    const uint32_t closed = KopWriteMacRegister32(handle, kPhyledMphyControl, kPhyledMphyWindowClose);
    return status != KOP_SUCCESS ? status : closed;
}

// ---- LEDs ----

uint32_t _KopTambToggleAdapterLed(KOP_ADAPTER_HANDLE handle, uint8_t on) {
    KopTambFamilyState* state = PhyledValidState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (handle->MacType == 31) {
        const uint32_t leds = PhyledRead(handle, kPhyledLedControl);
        // Flips bit 6 in the lowest three LED bytes and leaves the fourth byte as it is. The other
        // MAC ids go through the shared code, whose results are dropped.
        PhyledWrite(handle, kPhyledLedControl, on != 0 ? leds | kPhyledLedInvert : leds & ~kPhyledLedInvert);
    } else if (on != 0) {
        static_cast<void>(mell_led_on(&state->hw));
    } else {
        static_cast<void>(mell_led_off(&state->hw));
    }
    return KOP_SUCCESS;
}

uint32_t _KopTambBlinkAdapterLed(KOP_ADAPTER_HANDLE handle, uint32_t seconds, uint32_t interval_ms) {
    KopTambFamilyState* state = _KopTambGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    mell_hw* hw = &state->hw;
    const uint64_t id = handle->MacType;
    const bool rulo = PhyledIsRulo(id);
    if (!KopTambIsChipsetLan(id) && (handle->InitFlags & KOP_TAMB_INIT_EEPROM) == 0) {
        _KopTambResetNvmParameters(handle);
        handle->InitFlags |= KOP_TAMB_INIT_EEPROM;
    }
    if (rulo) {
        if ((handle->InitFlags & KOP_TAMB_INIT_EEPROM) == 0) {
            handle->InitFlags += KOP_TAMB_INIT_EEPROM | KOP_TAMB_INIT_FLASH;
            static_cast<void>(_KopTambMapAndIdFlash(handle));
        }
        // The replaced hook stays in the shared state after the call, so it also serves later PHY
        // writes.
        hw->phy.ops.write_reg = mell_write_phy_reg_rulo;
    }
    // Ids from 6 up have their LED control register saved here and written back at the end, except
    // that the ids of PhyledIsRulo are cleaned up by the shared code instead.
    const bool keep = id >= 6;
    const uint32_t kept = keep ? PhyledRead(handle, kPhyledLedControl) : 0;
    if ((handle->InitFlags & KOP_TAMB_INIT_EEPROM) != 0) {
        uint32_t words = 0;
        static_cast<void>(KopGetEepromSize(handle, &words));
        static_cast<void>(mell_id_led_init(hw));
        static_cast<void>(mell_setup_led(hw));
    } else {
        hw->mac.led_control_default = kept;
        // Keeps LED bytes 0 and 3 and replaces the middle two. The two modes differ only in byte
        // 1, 0x0F against 0x0E: a kept value of 0x07068302 gives 0x070F0F02 and 0x070F0E02.
        hw->mac.led_control_mode1 = (kept & 0xFF0000FF) | 0x000F0F00;
        hw->mac.led_control_mode2 = (kept & 0xFF0000FF) | 0x000F0E00;
    }
    // Zero seconds or a zero interval answers 1 without blinking, and a zero interval would
    // otherwise keep the loop below from advancing. The set-up and the restore still run.
    uint32_t result = 1;
    if (seconds != 0 && interval_ms != 0) {
        result = KOP_SUCCESS;
        // Widened before the multiplication, since 32 bits would overflow from 4294968 seconds on.
        const uint64_t total = uint64_t{seconds} * 1000;
        if (id == 31 || id < 20 || hw->phy.type == mell_phy_pov || rulo) {
            uint32_t step = 0;
            // Starts with off and alternates. The last interval is run in full: 2 s at 300 ms
            // makes 7 toggles and takes 2100 ms.
            for (uint64_t waited = 0; waited < total; waited += interval_ms, ++step) {
                static_cast<void>(KopToggleAdapterLed(handle, static_cast<uint8_t>(step & 1)));
                KopDelayMilliseconds(interval_ms);
            }
        } else {
            // The shared code does the blinking here, so interval_ms has no influence beyond being
            // nonzero; this thread only waits out the total.
            static_cast<void>(mell_blink_led(hw));
            PhyledDelayMs(total);
            static_cast<void>(mell_cleanup_led(hw));
        }
    }
    if (rulo) {
        static_cast<void>(mell_cleanup_led(hw));
    } else if (keep) {
        PhyledWrite(handle, kPhyledLedControl, kept);
    }
    return result;
}

uint32_t _KopPondoBlinkAdapterLeds(KOP_ADAPTER_HANDLE handle, uint32_t seconds, uint32_t speed) {
    const bool mphy = handle != nullptr && handle->MacType == 69;
    const uint32_t kept = PhyledRead(handle, kPhyledLedControl);
    const uint64_t step = speed >= 1600 ? speed / 16 : 100;
    // The time is raised to at least 64 steps. With speed below 1600 a step is 100 ms, so the
    // minimum is 6400 ms; speed 3200 gives a step of 200 ms.
    uint64_t left = std::max<uint64_t>(uint64_t{seconds} * 1000, 64 * step);
    uint32_t kept_pattern = 0;
    uint16_t kept16 = 0;
    uint16_t kept18 = 0;
    if (mphy) {
        kept_pattern = PhyledRead(handle, kPhyledLedPatternControl);
        PhyledWrite(handle, kPhyledLedPatternControl, 0x3210);
        left *= 5;
        static_cast<void>(KopReadPhyRegister16Ex(handle, 3, 16, &kept16));
        static_cast<void>(KopReadPhyRegister16Ex(handle, 3, 18, &kept18));
        // Keeps only bits 4 to 7 of register 16. The next write changes just bits 8 to 10 of
        // register 18, to 4. Both old values are put back at the end.
        static_cast<void>(KopWritePhyRegister16Ex(handle, 3, 16, static_cast<uint16_t>((kept16 & 0xF0) | 0xBB0B)));
        static_cast<void>(KopWritePhyRegister16Ex(handle, 3, 18, static_cast<uint16_t>((kept18 & 0xF8FF) | 0x400)));
    }
    uint32_t together = 0;
    // The strict comparison stops one round early: 6400 ms with a 100 ms step runs three rounds of
    // 1600 ms, not four. On MAC id 69, left is five times larger and each pass waits only 5 steps,
    // so the same input gives 19 passes of 500 ms.
    while (left > 16 * step) {
        if (mphy) {
            // Starting from 0, this yields 0xF, then (0xF & 0xB1) ^ 0xF = 0xE, then 0xF again, so
            // the lowest byte alternates between the two values.
            together = (together & 0xBFBFBFB1) ^ 0xF;
            PhyledWrite(handle, kPhyledLedControl, together);
            PhyledDelayMs(5 * step);
        } else {
            for (uint32_t count = 0; count < 16; ++count) {
                uint32_t leds = kPhyledLedsOff;
                // Shows count in binary, one LED byte per bit: a set bit turns 0x0E into 0x0F.
                // Count 5 gives 0x0E0F0E0F, and the 16 counts go through each combination of the
                // four LEDs.
                for (uint32_t led = 0; led < 4; ++led) leds |= ((count >> led) & 1) << (8 * led);
                PhyledWrite(handle, kPhyledLedControl, leds);
                PhyledDelayMs(step);
            }
        }
        left -= 16 * step;
    }
    PhyledWrite(handle, kPhyledLedControl, kept);
    if (mphy) {
        PhyledWrite(handle, kPhyledLedPatternControl, kept_pattern);
        static_cast<void>(KopWritePhyRegister16Ex(handle, 3, 16, kept16));
        static_cast<void>(KopWritePhyRegister16Ex(handle, 3, 18, kept18));
    }
    return KOP_SUCCESS;
}
