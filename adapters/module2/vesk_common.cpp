// The first 10G family's shared code: MAC reset and initialisation, optical-module identification,
// receive addresses and multicast table, flow control, link, MAC loopback, LEDs and MDIO.
#include <cstring>

#include "kop.h"
#include "kopdeviceids.h"
#include "kopgeneric.h"
#include "kopmodules.h"
#include "vesk_type.h"

namespace {

constexpr uint32_t kVeskLogEntry = KOP_DEBUG_SDK_FUNCTION;
constexpr uint32_t kVeskLog = KOP_DEBUG_SHARED_CODE;
// Entry 0 is for the station address. Entries 1 and 2 take the first two multicast addresses, and
// later ones go into the hashed table.
constexpr uint32_t kVeskReceiveAddresses = 3;  // entries 0-2
constexpr uint32_t kVeskLinkAttempts = 8;
constexpr uint32_t kVeskLinkPollUs = 13;
constexpr uint32_t kVeskMdioPolls = 10;
constexpr uint32_t kVeskMdioPollUs = 10;
// The limit is exclusive: a pause counter must exceed its previous reading by more than 250 before
// the link counts as bad.
constexpr uint32_t kVeskBadLinkPauses = 250;
constexpr uint32_t kVeskPcixSpeedShift = 14;
// Optical-module registers (MDIO device 1, PHY address 0).
constexpr uint32_t kVeskPhyDevice = 1;
constexpr uint32_t kVeskPhyReset = 0x8000;
constexpr uint32_t kVeskXpakVendor = 0x803A;  // five registers, one character each
constexpr char kVeskXpakVendorText[] = "CORVA";

// The family's four device IDs in ascending order (A to D).
constexpr auto kVeskCommonIdRows = KopDeviceIdsOfModule<2>();
// VeskDeviceId reads exactly four rows, and A, C and D are positions in the sorted order. Another
// ID could shift those positions, so a changed row count stops the build.
static_assert(kVeskCommonIdRows.size() == 4);
constexpr uint16_t VeskDeviceId(size_t ordinal) {
    uint16_t ids[4] = {kVeskCommonIdRows[0].DeviceId, kVeskCommonIdRows[1].DeviceId, kVeskCommonIdRows[2].DeviceId, kVeskCommonIdRows[3].DeviceId};
    // Sorting at compile time makes the result independent of the table's row order. IDs 7, 5, 9,
    // 6 would become 5, 6, 7, 9, and ordinal 2 would give 7.
    for (size_t i = 0; i < 4; ++i)
        for (size_t j = i + 1; j < 4; ++j)
            if (ids[j] < ids[i]) {
                const uint16_t t = ids[i];
                ids[i] = ids[j];
                ids[j] = t;
            }
    return ids[ordinal];
}
constexpr uint16_t kVeskDeviceA = VeskDeviceId(0);
constexpr uint16_t kVeskDeviceC = VeskDeviceId(2);
constexpr uint16_t kVeskDeviceD = VeskDeviceId(3);

void VeskEntry(const char* name) { KopDebugPrint(kVeskLogEntry, "Entering %s\n", name); }

bool VeskLinkGood(vesk_hw* hw) {
    // Both bits are required, since the status register can report link up while XPCSS is not yet
    // aligned.
    return (vesk_rd32(hw, VESK_STATUS) & VESK_STATUS_LINK_UP) != 0 &&
           (vesk_rd32(hw, VESK_XPCSS) & VESK_XPCSS_ALIGNED) != 0;
}

// Starts an MDIO command and waits for the busy bit to clear; a wait that runs out goes on (false).
bool VeskMdioCommand(vesk_hw* hw, uint32_t command) {
    vesk_wr32(hw, VESK_MDIO_CMD, command);
    // At most 10 polls with 10 microseconds after each, so a stuck command costs about 100
    // microseconds before false is returned.
    for (uint32_t i = 0; i < kVeskMdioPolls; ++i) {
        if ((vesk_rd32(hw, VESK_MDIO_CMD) & VESK_MDIO_BUSY) == 0) return true;
        KopDelayMicroseconds(kVeskMdioPollUs);
    }
    return false;
}

// Chooses phy_type from device_id, so device_id must already hold the value from the EEPROM. Only
// device C needs MDIO reads to tell two modules apart.
void VeskIdentifyPhy(vesk_hw* hw) {
    VeskEntry("vesk_identify_phy");
    const char* name = "vesk_identify_phy";
    if (hw->device_id == kVeskDeviceD) {
        KopDebugPrint(kVeskLog, "%s: Identified K8927 optics\n", name);
        hw->phy_type = vesk_phy_k8927;
    } else if (hw->device_id == kVeskDeviceC) {
        VeskEntry("vesk_identify_xpak_vendor");
        bool match = true;
        for (uint32_t i = 0; i < 5; ++i) {
            const uint16_t value = vesk_read_phy_reg(hw, kVeskXpakVendor + i, 0, kVeskPhyDevice);
            // The whole 16-bit register is compared with one character, so a non-zero high byte is
            // also a mismatch. All five registers are read even after one differs.
            if (value != static_cast<uint8_t>(kVeskXpakVendorText[i])) match = false;
        }
        if (match) {
            KopDebugPrint(kVeskLog, "%s: Identified PLM30218 optics\n", name);
            hw->phy_type = vesk_phy_plm30218;
        } else {
            KopDebugPrint(kVeskLog, "%s: Identified K8813 optics\n", name);
            hw->phy_type = vesk_phy_k8813;
        }
    } else if (hw->device_id == kVeskDeviceA) {
        KopDebugPrint(kVeskLog, "%s: Identified PLM30462 optics\n", name);
        hw->phy_type = vesk_phy_plm30462;
    } else {
        // The second ID in ascending order has no branch of its own and ends here, together with
        // any ID outside the family.
        KopDebugPrint(kVeskLog, "%s: Unknown physical layer module\n", name);
        hw->phy_type = vesk_phy_unknown;
    }
}

void VeskClearTable(vesk_hw* hw, uint32_t base) {
    for (uint32_t i = 0; i < VESK_TABLE_DWORDS; ++i) vesk_wr32(hw, base + 4 * i, 0);
}

// An entry is a low and a high dword, 8 bytes per entry, so entry 2 sits at VESK_RAL0 + 16 and +
// 20. Zeroing the high dword also drops its valid bit. Entry 0, the station address, is left
// alone.
void VeskClearRar12(vesk_hw* hw) {
    for (uint32_t i = 1; i < kVeskReceiveAddresses; ++i) {
        vesk_wr32(hw, VESK_RAL0 + 8 * i, 0);
        vesk_wr32(hw, VESK_RAL0 + 8 * i + 4, 0);
    }
}

// The caller's text is used as the format string, so it must take one string followed by three
// byte values.
void VeskLogAddress(const char* name, const char* first, const uint8_t* a) {
    KopDebugPrint(kVeskLog, first, name, a[0], a[1], a[2]);
    KopDebugPrint(kVeskLog, "%s: %.2X %.2X %.2X\n", name, a[3], a[4], a[5]);
}

}  // namespace

// Register access in this code goes through this function and vesk_wr32, which both rely on
// hw->back. That field must be set before any other call here.
uint32_t vesk_rd32(vesk_hw* hw, uint32_t reg) { return _KopReadMacRegister32Value(hw->back, reg); }

void vesk_wr32(vesk_hw* hw, uint32_t reg, uint32_t value) { KopWriteMacRegister32(hw->back, reg, value); }

// Returns CTRL0 as read 1 ms after the reset, which lets vesk_adapter_stop see whether bit 26 is
// still set. The PHY step depends on the phy_type held at that moment, and vesk_init_hw calls this
// before it identifies the PHY.
uint32_t vesk_mac_reset(vesk_hw* hw) {
    KopDebugPrint(kVeskLog, "%s: Issuing a global reset to MAC\n", "vesk_init_hw");
    vesk_wr32(hw, VESK_CTRL0, VESK_CTRL0_GLOBAL_RESET);
    KopDelayMilliseconds(1);
    const uint32_t ctrl = vesk_rd32(hw, VESK_CTRL0);
    if (hw->phy_type == vesk_phy_plm30462) {
        static_cast<void>(vesk_write_phy_reg(hw, 0, 0, kVeskPhyDevice, kVeskPhyReset));
        static_cast<void>(vesk_read_phy_reg(hw, 0, 0, kVeskPhyDevice));
    }
    return ctrl;
}

// The order is fixed by data: the EEPROM supplies device_id, which selects the PHY type, and may
// supply the MAC address. A false return leaves initialisation incomplete, with adapter_stopped
// not yet cleared.
bool vesk_init_hw(vesk_hw* hw) {
    VeskEntry("vesk_init_hw");
    const char* name = "vesk_init_hw";
    static_cast<void>(vesk_mac_reset(hw));
    KopDebugPrint(kVeskLog, "%s: Issuing an EE reset to MAC\n", name);
    vesk_wr32(hw, VESK_CTRL1, VESK_CTRL1_EE_RELOAD);
    KopDelayMilliseconds(10);
    if (!vesk_get_eeprom_data(hw)) return false;
    hw->device_id = hw->eeprom[VESK_EE_DEVICE_ID];
    VeskIdentifyPhy(hw);
    vesk_init_rx_addrs(hw);
    // Tested only after vesk_init_rx_addrs, because that call replaces an unusable address with
    // the one from the EEPROM. Failing here means neither source gave a valid address.
    if (!mac_addr_valid(hw->mac_addr)) {
        KopDebugPrint(kVeskLog, "%s: MAC address invalid after vesk_init_rx_addrs\n", name);
        return false;
    }
    // Must be cleared before vesk_clear_hw_cntrs below, which returns without reading anything
    // while the flag is set.
    hw->adapter_stopped = 0;
    const uint32_t status = vesk_rd32(hw, VESK_STATUS);
    if ((status & VESK_STATUS_PCIX) != 0) {
        hw->bus_type = 2;
        // The two-bit speed field maps to 2 through 5, so a field of 1 gives 3. Plain PCI uses 1
        // and 2, so bus_speed has meaning only together with bus_type.
        hw->bus_speed = 2 + ((status >> kVeskPcixSpeedShift) & 0x3);
    } else {
        hw->bus_type = 1;
        hw->bus_speed = (status & VESK_STATUS_66MHZ) != 0 ? 2 : 1;
    }
    hw->bus_width = (status & VESK_STATUS_64BIT) != 0 ? 2 : 1;
    KopDebugPrint(kVeskLog, "%s: Zeroing the MTA\n", name);
    VeskClearTable(hw, VESK_MTA);
    VeskClearTable(hw, VESK_AUX_TABLE);
    vesk_clear_hw_cntrs(hw);
    static_cast<void>(vesk_setup_fc(hw));
    vesk_check_for_link(hw);
    return true;
}

// Returns 1 when CTRL0 bit 26 is still set after the reset and 0 otherwise. A repeated call also
// returns 0 and does not touch the hardware.
uint32_t vesk_adapter_stop(vesk_hw* hw) {
    VeskEntry("vesk_adapter_stop");
    const char* name = "vesk_adapter_stop";
    if (hw->adapter_stopped != 0) {
        KopDebugPrint(kVeskLog, "%s: Exiting because the adapter is already stopped!!!\n", name);
        return 0;
    }
    hw->adapter_stopped = 1;
    KopDebugPrint(kVeskLog, "%s: Masking off all interrupts\n", name);
    vesk_wr32(hw, VESK_IMC, 0xFFFFFFFF);
    // Only bit 1 of the receive and transmit control registers is cleared, the rest is kept. The
    // 10 ms wait then separates this from the global reset.
    vesk_wr32(hw, VESK_RCTL, vesk_rd32(hw, VESK_RCTL) & ~0x2u);
    vesk_wr32(hw, VESK_TCTL, vesk_rd32(hw, VESK_TCTL) & ~0x2u);
    KopDelayMilliseconds(10);
    const uint32_t ctrl = vesk_mac_reset(hw);
    KopDebugPrint(kVeskLog, "%s: Masking off all interrupts\n", name);
    // Written again so that the mask holds whatever the reset did to the earlier one. ICR is then
    // read for its effect only, and the value is dropped.
    vesk_wr32(hw, VESK_IMC, 0xFFFFFFFF);
    static_cast<void>(vesk_rd32(hw, VESK_ICR));
    return (ctrl & VESK_CTRL0_BIT26) != 0 ? 1 : 0;
}

// A valid address already in hw->mac_addr wins over the EEPROM and is programmed into entry 0.
// Otherwise the EEPROM address is copied into hw->mac_addr and entry 0 is not written here. The
// caller must check the result, as nothing is returned.
void vesk_init_rx_addrs(vesk_hw* hw) {
    VeskEntry("vesk_init_rx_addrs");
    const char* name = "vesk_init_rx_addrs";
    if (mac_addr_valid(hw->mac_addr)) {
        KopDebugPrint(kVeskLog, "%s: Overriding MAC Address in RAR[0]\n", name);
        VeskLogAddress(name, "%s:  New MAC Addr =%.2X %.2X %.2X ", hw->mac_addr);
        vesk_rar_set(hw, hw->mac_addr, 0);
    } else {
        vesk_get_ee_mac_addr(hw, hw->mac_addr);
        VeskLogAddress(name, "%s:  Keeping Permanent MAC Addr =%.2X %.2X %.2X ", hw->mac_addr);
    }
    KopDebugPrint(kVeskLog, "%s: Clearing RAR[1-15]\n", name);
    VeskClearRar12(hw);
}

void vesk_rar_set(vesk_hw* hw, const uint8_t* a, uint32_t index) {
    VeskEntry("vesk_rar_set");
    // Bytes are packed lowest first: 00 11 22 33 44 55 gives low 0x33221100 and high 0x5544 plus
    // the valid bit. The cast keeps a fourth byte of 0x80 or more from being shifted into the sign
    // bit of an int.
    const uint32_t low = a[0] | a[1] << 8 | a[2] << 16 | static_cast<uint32_t>(a[3]) << 24;
    const uint32_t high = (a[4] | a[5] << 8) | VESK_RAH_VALID;
    // The low half goes first, so a previously cleared entry becomes valid only once its first
    // four bytes are in place.
    vesk_wr32(hw, VESK_RAL0 + 8 * index, low);
    vesk_wr32(hw, VESK_RAL0 + 8 * index + 4, high);
}

bool mac_addr_valid(const uint8_t* a) {
    VeskEntry("mac_addr_valid");
    const char* name = "mac_addr_valid";
    // Bit 0 of the first byte marks a group address, so this test also rejects the broadcast
    // address.
    if ((a[0] & 1) != 0) {
        KopDebugPrint(kVeskLog, "%s: MAC address is multicast\n", name);
        return false;
    }
    if (a[0] == 0xFF && a[1] == 0xFF) {
        KopDebugPrint(kVeskLog, "%s: MAC address is broadcast\n", name);
        return false;
    }
    if ((a[0] | a[1] | a[2] | a[3] | a[4] | a[5]) == 0) {
        KopDebugPrint(kVeskLog, "%s: MAC address is all zeros\n", name);
        return false;
    }
    return true;
}

// Builds a 12-bit hash from the last two address bytes, with mc_filter_type choosing which bits.
// For bytes 0x34 and 0x12, types 0 to 3 give 0x123, 0x246, 0x48D and 0x234. An unknown type is
// logged and hashes to 0.
uint32_t vesk_hash_mc_addr(vesk_hw* hw, const uint8_t* a) {
    VeskEntry("vesk_hash_mc_addr");
    uint32_t hash = 0;
    switch (hw->mc_filter_type) {
        case 0: hash = a[4] >> 4 | static_cast<uint32_t>(a[5]) << 4; break;
        case 1: hash = a[4] >> 3 | static_cast<uint32_t>(a[5]) << 5; break;
        case 2: hash = a[4] >> 2 | static_cast<uint32_t>(a[5]) << 6; break;
        case 3: hash = a[4] | static_cast<uint32_t>(a[5]) << 8; break;
        default:
            KopDebugPrint(kVeskLog, "%s: MC filter type param set incorrectly\n", "vesk_hash_mc_addr");
            hash = 0;
            break;
    }
    // Types 1 to 3 shift the last byte beyond bit 11, so the mask is what keeps the table index in
    // range.
    return hash & 0xFFF;
}

// Replaces the whole multicast set instead of adding to it, so the caller must pass the full list
// each time. A count of 0 just leaves the entries and the table cleared.
void vesk_mc_addr_list_update(vesk_hw* hw, const uint8_t* list, uint32_t count, uint32_t pad) {
    VeskEntry("vesk_mc_addr_list_update");
    const char* name = "vesk_mc_addr_list_update";
    hw->num_mc_addrs = count;
    KopDebugPrint(kVeskLog, "%s:  Clearing RAR[1-15]\n", name);
    VeskClearRar12(hw);
    KopDebugPrint(kVeskLog, "%s:  Clearing MTA\n", name);
    VeskClearTable(hw, VESK_MTA);
    for (uint32_t i = 0; i < count; ++i) {
        // Addresses lie 6 + pad bytes apart. With a pad of 2, the address at index 3 starts at
        // byte 24.
        const uint8_t* a = list + static_cast<size_t>(i) * (6 + pad);
        KopDebugPrint(kVeskLog, "%s:  Adding the multicast addresses:\n", name);
        KopDebugPrint(kVeskLog, "%s:  MC Addr #%d =%.2X %.2X %.2X %.2X %.2X %.2X\n", name, i, a[0], a[1], a[2], a[3],
                      a[4], a[5]);
        if (i + 1 < kVeskReceiveAddresses) {
            vesk_rar_set(hw, a, i + 1);
            KopDebugPrint(kVeskLog, "%s: Added a multicast address to RAR[%d]\n", name, i);
            continue;
        }
        const uint32_t hash = vesk_hash_mc_addr(hw, a);
        KopDebugPrint(kVeskLog, "%s:  Hash value = 0x%03X\n", name, hash);
        // The upper 7 hash bits pick the dword and the lower 5 the bit: 0x123 selects dword 9, bit
        // 3. The read-modify-write keeps bits set for earlier addresses, and two addresses with
        // equal hashes share one bit.
        const uint32_t reg = VESK_MTA + (((hash >> 5) & 0x7F) * 4);
        vesk_wr32(hw, reg, vesk_rd32(hw, reg) | 1u << (hash & 31));
    }
    KopDebugPrint(kVeskLog, "%s: MC Update Complete\n", name);
}

void vesk_clear_hw_cntrs(vesk_hw* hw) {
    VeskEntry("vesk_clear_hw_cntrs");
    if (hw->adapter_stopped != 0) {
        KopDebugPrint(kVeskLog, "%s: Exiting because the adapter is stopped!!!\n", "vesk_clear_hw_cntrs");
        return;
    }
    // Every statistics register clears when read.
    for (uint32_t reg = 0x2000; reg <= 0x2044; reg += 4) static_cast<void>(vesk_rd32(hw, reg));
    // The step of 8 here and in the last loop reads every second dword, unlike the loops that step
    // by 4.
    for (uint32_t reg = 0x2048; reg <= 0x2080; reg += 8) static_cast<void>(vesk_rd32(hw, reg));
    for (uint32_t reg = 0x2100; reg <= 0x2148; reg += 4) static_cast<void>(vesk_rd32(hw, reg));
    static_cast<void>(vesk_rd32(hw, 0x2150));
    for (uint32_t reg = 0x2170; reg <= 0x21D8; reg += 8) static_cast<void>(vesk_rd32(hw, reg));
}

bool vesk_setup_fc(vesk_hw* hw) {
    VeskEntry("vesk_setup_fc");
    // Both pause bits are dropped first, so changing from full to receive-only pause does not
    // leave the transmit bit set. An unknown mode therefore ends with both off, and the function
    // still returns true.
    uint32_t ctrl = vesk_rd32(hw, VESK_CTRL0) & ~(VESK_CTRL0_RX_PAUSE | VESK_CTRL0_TX_PAUSE);
    switch (hw->fc) {
        case vesk_fc_none: ctrl |= VESK_CTRL0_FC_OFF; break;
        case vesk_fc_rx_pause: ctrl |= VESK_CTRL0_RX_PAUSE; break;
        case vesk_fc_tx_pause: ctrl |= VESK_CTRL0_TX_PAUSE; break;
        case vesk_fc_full: ctrl |= VESK_CTRL0_RX_PAUSE | VESK_CTRL0_TX_PAUSE; break;
        default: KopDebugPrint(kVeskLog, "%s: Flow control param set incorrectly\n", "vesk_setup_fc"); break;
    }
    vesk_wr32(hw, VESK_CTRL0, ctrl);
    const bool transmit_pause = hw->fc == vesk_fc_tx_pause || hw->fc == vesk_fc_full;
    // A pause time of 0 leaves the register as it was. The watermarks below matter only when this
    // side sends pause frames, so the other modes zero them.
    if (transmit_pause && hw->fc_pause_time != 0) vesk_wr32(hw, VESK_PAP, hw->fc_pause_time);
    if (transmit_pause) {
        // Bit 31 carries the fc_send_xon choice in the same register as the low watermark.
        vesk_wr32(hw, VESK_FCRTL, hw->fc_low_water | (hw->fc_send_xon != 0 ? 0x80000000u : 0));
        vesk_wr32(hw, VESK_FCRTH, hw->fc_high_water);
    } else {
        vesk_wr32(hw, VESK_FCRTL, 0);
        vesk_wr32(hw, VESK_FCRTH, 0);
    }
    return true;
}

bool vesk_link_reset(vesk_hw* hw) {
    // One 8-bit poll budget for all attempts: 8 polls for the first, 256 for each later one.
    uint8_t polls = 8;
    // Without link this makes 8 + 7 * 256 = 1800 polls of 13 microseconds, so the caller is
    // blocked for at least 23.4 ms.
    for (uint32_t attempt = 0; attempt < kVeskLinkAttempts; ++attempt) {
        vesk_wr32(hw, VESK_CTRL0, vesk_rd32(hw, VESK_CTRL0) | VESK_CTRL0_LINK_RESTART);
        do {
            KopDelayMicroseconds(kVeskLinkPollUs);
            if (VeskLinkGood(hw)) return true;
        } while (--polls != 0);
    }
    return false;
}

// Records the result in hw->link_up. A good link is accepted without disturbing it, while anything
// else goes through vesk_link_reset and its full wait.
void vesk_check_for_link(vesk_hw* hw) {
    VeskEntry("vesk_check_for_link");
    const uint32_t xpcss = vesk_rd32(hw, VESK_XPCSS);
    const uint32_t status = vesk_rd32(hw, VESK_STATUS);
    const bool up = (status & VESK_STATUS_LINK_UP) != 0;
    if (up && (xpcss & VESK_XPCSS_ALIGNED) != 0) {
        hw->link_up = 1;
        return;
    }
    if (up) KopDebugPrint(kVeskLog, "%s: XPCSS Not Aligned while Status:LU is set.\n", "vesk_check_for_link");
    hw->link_up = vesk_link_reset(hw) ? 1 : 0;
}

bool vesk_check_for_bad_link(vesk_hw* hw) {
    if (hw->phy_type != vesk_phy_plm30462) return false;
    const uint32_t lfc = vesk_rd32(hw, VESK_LFC);
    const uint32_t rfc = vesk_rd32(hw, VESK_RFC);
    // With a previous reading of 100, a value of 350 still passes and 351 is bad. Either counter
    // alone is enough.
    const bool bad = lfc > hw->last_lfc + kVeskBadLinkPauses || rfc > hw->last_rfc + kVeskBadLinkPauses;
    if (bad) KopDebugPrint(kVeskLog, "%s: BAD LINK! too many LFC/RFC since last check\n", "vesk_check_for_bad_link");
    // Saved even after a bad result, so the next call compares against this reading and not an
    // older one.
    hw->last_lfc = lfc;
    hw->last_rfc = rfc;
    return bad;
}

uint16_t vesk_read_phy_reg(vesk_hw* hw, uint32_t reg, uint32_t phy_address, uint32_t device, bool* completed) {
    // The register fills bits 0-15, the device bits 16-20 and the PHY address bits 21-25. Register
    // 0x803A on device 1, PHY 0 gives 0x0001803A.
    const uint32_t command = (reg & 0xFFFF) | (phy_address & 0x1F) << 21 | (device & 0x1F) << 16;
    bool done = VeskMdioCommand(hw, command | VESK_MDIO_BUSY);
    // The call stands before "&& done" so that the read command is issued even if the first one
    // timed out. Swapping the operands would skip it.
    done = VeskMdioCommand(hw, command | VESK_MDIO_BUSY | VESK_MDIO_READ) && done;
    if (completed != nullptr) *completed = done;
    // Read data sits in the upper half of the register. It is returned after a timeout too, so
    // only the completed flag tells the two cases apart.
    return static_cast<uint16_t>(vesk_rd32(hw, VESK_MDIO_DATA) >> 16);
}

bool vesk_write_phy_reg(vesk_hw* hw, uint32_t reg, uint32_t phy_address, uint32_t device, uint16_t value) {
    const uint32_t command = (reg & 0xFFFF) | (phy_address & 0x1F) << 21 | (device & 0x1F) << 16;
    // The value must be in the data register before the commands start. It uses the lower half,
    // whereas reads come back in the upper half.
    vesk_wr32(hw, VESK_MDIO_DATA, value);
    bool done = VeskMdioCommand(hw, command | VESK_MDIO_BUSY);
    done = VeskMdioCommand(hw, command | VESK_MDIO_BUSY | VESK_MDIO_WRITE) && done;
    return done;
}

bool vesk_set_mac_loopback(vesk_hw* hw) {
    VeskEntry("vesk_set_mac_loopback");
    vesk_wr32(hw, VESK_MACLB, vesk_rd32(hw, VESK_MACLB) | VESK_MACLB_ON);
    vesk_wr32(hw, VESK_CTRL0, vesk_rd32(hw, VESK_CTRL0) | VESK_CTRL0_MAC_LOOPBACK);
    return true;
}

// Invalid and unknown modes return false without touching a register, so the current loopback
// state stays in force.
bool vesk_set_loopback_mode(vesk_hw* hw, uint32_t mode) {
    VeskEntry("vesk_set_loopback_mode");
    const char* name = "vesk_set_loopback_mode";
    if (mode == vesk_lbm_invalid) {
        KopDebugPrint(kVeskLog, "%s: Loopback mode \"vesk_lbm_invalid\" specified - not setting loopback.\n", name);
        return false;
    }
    if (mode == vesk_lbm_mac) {
        KopDebugPrint(kVeskLog, "%s: Setting mac loopback mode.\n", name);
        return vesk_set_mac_loopback(hw);
    }
    if (mode == vesk_lbm_none) {
        KopDebugPrint(kVeskLog, "%s: Removing loopback mode.\n", name);
        vesk_wr32(hw, VESK_CTRL0, vesk_rd32(hw, VESK_CTRL0) & ~VESK_CTRL0_MAC_LOOPBACK);
        return true;
    }
    KopDebugPrint(kVeskLog, "%s: Invalid loopback mode 0x%x specified.\n", name, mode);
    return false;
}

// The control bit is inverted: clearing it turns the LED on, and setting it turns the LED off.
void vesk_led_on(vesk_hw* hw) { vesk_wr32(hw, VESK_CTRL0, vesk_rd32(hw, VESK_CTRL0) & ~VESK_CTRL0_LED_OFF); }

void vesk_led_off(vesk_hw* hw) { vesk_wr32(hw, VESK_CTRL0, vesk_rd32(hw, VESK_CTRL0) | VESK_CTRL0_LED_OFF); }

void vesk_clear_aux_table(vesk_hw* hw) { VeskClearTable(hw, VESK_AUX_TABLE); }

// The index counts dwords, not bytes. It must stay below VESK_TABLE_DWORDS, the range that
// vesk_clear_aux_table covers, as it is not checked here.
void vesk_write_aux_table(vesk_hw* hw, uint32_t index, uint32_t value) {
    vesk_wr32(hw, VESK_AUX_TABLE + 4 * index, value);
}

// Bit 16 is cleared on every path. If bits 12-15 are all zero, bit 18 decides what else happens:
// set, PCI config word 0xC8 gains bits 0 and 2; clear, bit 12 is set here. So 0x10000 becomes
// 0x1000, while 0x50000 becomes 0x40000 plus the config write.
void vesk_update_reg_11000(vesk_hw* hw) {
    uint32_t value = vesk_rd32(hw, VESK_REG_11000);
    if ((value & 0xF000) == 0) {
        if ((value & 0x40000) != 0) {
            const uint16_t word = _KopReadPciConfigWord(hw->back, 0xC8);
            static_cast<void>(_KopWritePciConfigWord(hw->back, 0xC8, static_cast<uint16_t>(word | 5)));
        } else {
            value |= 0x1000;
        }
    }
    vesk_wr32(hw, VESK_REG_11000, value & ~0x10000u);
}
