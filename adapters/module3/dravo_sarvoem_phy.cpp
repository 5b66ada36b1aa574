// The copper ports of the embedded Sarvo variants: the external 10GBASE-T PHY driven over MDIO (its
// alarms, over-temperature shutdown, reset, low-power link-up, LEDs and the internal link that follows
// the speed it negotiated), and the one-gigabit copper PHY that only the firmware drives, reached
// through the firmware's PHY activity commands.
#include "../../src/kopdeviceids.h"
#include "dravo_api.h"
#include "dravo_common.h"
#include "dravo_common_fc.h"
#include "dravo_common_led.h"
#include "dravo_common_swfw.h"
#include "dravo_common_units.h"
#include "dravo_osdep.h"
#include "dravo_phy.h"
#include "dravo_sarvo.h"
#include "dravo_sarvoem.h"

namespace {

// Register access to the external PHY goes through the function pointers in hw->phy.ops, and a
// failed access normally ends the operation with that status. An alarm runs from
// dravo_handle_lasi_ext_t_sarvoem into dravo_get_lasi_ext_t_sarvoem, which either powers the PHY
// off for heat or reports a link change, after which the internal link is set up again. The alarm
// masks have to be written after a reset, so the reset function ends by enabling them. The
// firmware half packs its requests into a few data words, and dravo_fw_phy_activity replaces these
// with the firmware's answer. Both halves keep their state in hw->phy, above all the advertised
// speeds.
constexpr int32_t kEmMediaMismatch = DRAVO_ERR_CONFIG;

// A variant without a register reader gets DRAVO_NOT_IMPLEMENTED instead of a call through a null
// pointer; value is then untouched, so callers look at the status before using it.
int32_t EmPhyRead(dravo_hw* hw, uint32_t reg, uint32_t device, uint16_t* value) {
    return hw->phy.ops.read_reg != nullptr ? hw->phy.ops.read_reg(hw, reg, device, value) : DRAVO_NOT_IMPLEMENTED;
}

int32_t EmPhyWrite(dravo_hw* hw, uint32_t reg, uint32_t device, uint16_t value) {
    return hw->phy.ops.write_reg != nullptr ? hw->phy.ops.write_reg(hw, reg, device, value) : DRAVO_NOT_IMPLEMENTED;
}

// Sets bits of one PHY register; a failure of either access is returned.
int32_t EmPhySetBits(dravo_hw* hw, uint32_t reg, uint32_t device, uint16_t bits) {
    uint16_t value = 0;
    const int32_t status = EmPhyRead(hw, reg, device, &value);
    if (status != DRAVO_SUCCESS) return status;
    // Writing back the value just read keeps the register's other bits: 0x0041 with bits 0x0400
    // becomes 0x0441.
    return EmPhyWrite(hw, reg, device, static_cast<uint16_t>(value | bits));
}

// A missing get_media_type counts as not copper, so the callers answer with kEmMediaMismatch and
// leave the PHY alone.
bool EmIsCopper(dravo_hw* hw) {
    return hw->mac.ops.get_media_type != nullptr && hw->mac.ops.get_media_type(hw) == DRAVO_MEDIA_COPPER;
}

// The link bit of the auto-negotiation status, read twice: the first read clears latched bits.
int32_t EmExtLinkUp(dravo_hw* hw, bool* link_up) {
    uint16_t value = 0;
    for (int i = 0; i < 2; ++i) {
        const int32_t status = EmPhyRead(hw, DRAVO_EXT_T_AN_STATUS, DRAVO_MDIO_AUTO_NEG_DEV_TYPE, &value);
        // On a failed read *link_up keeps whatever the caller had in it, so the status must be
        // checked first.
        if (status != DRAVO_SUCCESS) return status;
    }
    *link_up = (value & DRAVO_EXT_T_AN_LINK_UP) != 0;
    return DRAVO_SUCCESS;
}

// True when the internal link runs a forced speed towards the external PHY (SarvoEM_x with
// NW_MNG_IF_SEL bit 24 clear).
bool EmForcedInternalLink(const dravo_hw* hw) {
    return hw->mac.type == dravo_mac_SarvoEM_x && (hw->phy.mng_if_select & DRAVO_NW_MNG_IF_SEL_INT_PHY_KR) == 0;
}

int32_t EmPowerOff(dravo_hw* hw) { return dravo_set_copper_phy_power(hw, false); }

// Taking a reference to an array of exactly four bytes lets the compiler reject any other length.
// The bytes are widened before the shift so that a first byte of 0x80 or more does not run into
// the sign bit of an int. The bytes 12 34 56 78 (hex) give 0x12345678.
uint32_t EmBig32(const uint8_t (&b)[4]) {
    return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
}

void EmPutBig32(uint8_t (&b)[4], uint32_t value) {
    // The shift runs 24, 16, 8, 0, so 0x12345678 is stored as 12 34 56 78 whatever the byte order
    // of the host.
    for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

// The firmware PHY's speed bits 0-5 and the link speed bits they stand for.
struct EmFwSpeed {
    uint32_t fw;
    uint32_t speed;
};
// The table is used in both directions: dravo_identify_phy_fw turns firmware bits into link
// speeds, and dravo_setup_fw_link turns advertised speeds into firmware bits. A speed without a
// row here is dropped silently both ways.
constexpr EmFwSpeed kEmFwSpeeds[] = {
    {DRAVO_FW_PHY_SETUP_10, DRAVO_LINK_SPEED_10_FULL},     {DRAVO_FW_PHY_SETUP_100, DRAVO_LINK_SPEED_100_FULL},
    {DRAVO_FW_PHY_SETUP_1G, DRAVO_LINK_SPEED_1GB_FULL},    {DRAVO_FW_PHY_SETUP_2_5G, DRAVO_LINK_SPEED_2_5GB_FULL},
    {DRAVO_FW_PHY_SETUP_5G, DRAVO_LINK_SPEED_5GB_FULL},    {DRAVO_FW_PHY_SETUP_10G, DRAVO_LINK_SPEED_10GB_FULL}};

}  // namespace

// ---- external 10GBASE-T PHY ----

int32_t dravo_setup_mac_link_t_Sarvoem(dravo_hw* hw, uint32_t speed, bool wait) {
    DRAVO_DEBUGFUNC();
    if (EmForcedInternalLink(hw)) {
        // The internal link takes a single speed, so 10 Gb/s wins when several are requested, and
        // a request without it, even one for 100 Mb/s alone, runs the internal link at 1 Gb/s.
        const uint32_t forced =
            (speed & DRAVO_LINK_SPEED_10GB_FULL) != 0 ? DRAVO_LINK_SPEED_10GB_FULL : DRAVO_LINK_SPEED_1GB_FULL;
        // The internal side is forced first; if that fails, the external PHY is not asked to
        // negotiate.
        const int32_t status = dravo_setup_ixfi_sarvoem(hw, forced);
        if (status != DRAVO_SUCCESS) return status;
    }
    return dravo_setup_phy_link_speed(hw, speed, wait);
}

int32_t dravo_check_link_t_Sarvoem(dravo_hw* hw, uint32_t* speed, bool* link_up, bool wait) {
    DRAVO_DEBUGFUNC();
    if (!EmIsCopper(hw)) return kEmMediaMismatch;
    // The MAC's view comes first. If it fails or shows no link, the PHY is not read at all.
    const int32_t status = dravo_check_mac_link_generic(hw, speed, link_up, wait);
    if (status != DRAVO_SUCCESS || !*link_up) return status;
    bool phy_up = false;
    const int32_t read = EmExtLinkUp(hw, &phy_up);
    if (read != DRAVO_SUCCESS) return read;
    // The link counts as up only when the MAC and the PHY both say so. The speed stays as the MAC
    // reported it, so it means nothing once *link_up is false.
    if (!phy_up) *link_up = false;
    return DRAVO_SUCCESS;
}

int32_t dravo_setup_internal_phy_t_sarvoem(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    if (!EmIsCopper(hw)) return kEmMediaMismatch;
    // When the internal link is not forced it is offered both speeds at once, so the speed
    // negotiated on the copper side need not be known.
    if (!EmForcedInternalLink(hw))
        return dravo_setup_kr_speed_sarvoem(hw, DRAVO_LINK_SPEED_10GB_FULL | DRAVO_LINK_SPEED_1GB_FULL);

    bool link_up = false;
    // A forced internal link has to match the negotiated speed, which exists only while the copper
    // link is up. With the link down this returns success and changes nothing; the next
    // link-change alarm leads back here.
    int32_t status = EmExtLinkUp(hw, &link_up);
    if (status != DRAVO_SUCCESS || !link_up) return status;
    uint16_t vendor = 0;
    status = EmPhyRead(hw, DRAVO_EXT_T_VENDOR_STATUS, DRAVO_MDIO_AUTO_NEG_DEV_TYPE, &vendor);
    if (status != DRAVO_SUCCESS) return status;
    // The link may have dropped while the speed was read.
    status = EmExtLinkUp(hw, &link_up);
    if (status != DRAVO_SUCCESS || !link_up) return status;
    // A speed that matches neither case is reported as an error and the internal link keeps its
    // present setting.
    switch (vendor & DRAVO_EXT_T_SPEED_MASK) {
    case DRAVO_EXT_T_SPEED_10G:
        return dravo_setup_ixfi_sarvoem(hw, DRAVO_LINK_SPEED_10GB_FULL);
    case DRAVO_EXT_T_SPEED_1G:
        return dravo_setup_ixfi_sarvoem(hw, DRAVO_LINK_SPEED_1GB_FULL);
    default:
        return DRAVO_ERR_INVALID_LINK_SETTINGS;
    }
}

// The flags are read from the summary registers down to the detailed ones, and a clear summary bit
// ends the search with success and *lsc false. Heat is examined before the link, because an
// overheated PHY is powered off and its link no longer matters.
int32_t dravo_get_lasi_ext_t_sarvoem(dravo_hw* hw, bool* lsc) {
    DRAVO_DEBUGFUNC();
    *lsc = false;
    uint16_t value = 0;
    int32_t status = EmPhyRead(hw, DRAVO_EXT_T_GLOBAL_INT_FLAGS, DRAVO_MDIO_VENDOR_SPECIFIC_1_DEV_TYPE, &value);
    // One return serves two outcomes: a failed read passes on its error, while a clear bit passes
    // on DRAVO_SUCCESS, meaning nothing is pending.
    if (status != DRAVO_SUCCESS || (value & DRAVO_EXT_T_GLOBAL_INT_VENDOR) == 0) return status;
    status = EmPhyRead(hw, DRAVO_EXT_T_VENDOR_INT_FLAGS, DRAVO_MDIO_VENDOR_SPECIFIC_1_DEV_TYPE, &value);
    if (status != DRAVO_SUCCESS || (value & DRAVO_EXT_T_VENDOR_INT_BITS) == 0) return status;

    status = EmPhyRead(hw, DRAVO_EXT_T_GLOBAL_ALARM, DRAVO_MDIO_VENDOR_SPECIFIC_1_DEV_TYPE, &value);
    if (status != DRAVO_SUCCESS) return status;
    if ((value & DRAVO_EXT_T_GLOBAL_ALARM_HIGH_TEMP) != 0) {
        // The result of the power-off is dropped on purpose of the return value: the caller must
        // learn of the over-temperature even if the power-off itself failed.
        static_cast<void>(EmPowerOff(hw));
        return DRAVO_ERR_OVERTEMP;
    }
    // A fault alarm can also stand for heat, which only the fault message tells. Other fault codes
    // are not treated as errors here and the search goes on to the link alarm.
    if ((value & DRAVO_EXT_T_GLOBAL_ALARM_FAULT) != 0) {
        uint16_t fault = 0;
        status = EmPhyRead(hw, DRAVO_EXT_T_FAULT_MESSAGE, DRAVO_MDIO_VENDOR_SPECIFIC_1_DEV_TYPE, &fault);
        if (status != DRAVO_SUCCESS) return status;
        if (fault == DRAVO_EXT_T_FAULT_HIGH_TEMP) {
            static_cast<void>(EmPowerOff(hw));
            return DRAVO_ERR_OVERTEMP;
        }
    }

    // Auto-negotiation has its own flag and alarm registers in another MDIO device, so the link
    // change is looked up separately from the global alarms.
    status = EmPhyRead(hw, DRAVO_EXT_T_AN_INT_FLAGS, DRAVO_MDIO_AUTO_NEG_DEV_TYPE, &value);
    if (status != DRAVO_SUCCESS || (value & DRAVO_EXT_T_AN_INT_VENDOR) == 0) return status;
    status = EmPhyRead(hw, DRAVO_EXT_T_AN_ALARM, DRAVO_MDIO_AUTO_NEG_DEV_TYPE, &value);
    if (status != DRAVO_SUCCESS) return status;
    if ((value & DRAVO_EXT_T_AN_ALARM_LSC) != 0) *lsc = true;
    return DRAVO_SUCCESS;
}

int32_t dravo_enable_lasi_ext_t_sarvoem(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    // Reading the alarms clears what is latched.
    bool lsc = false;
    static_cast<void>(dravo_get_lasi_ext_t_sarvoem(hw, &lsc));
    int32_t status = DRAVO_SUCCESS;
    // On SarvoEM_a the link-change alarm is not unmasked here; heat and faults are enabled on all
    // types.
    if (hw->mac.type != dravo_mac_SarvoEM_a) {
        status = EmPhySetBits(hw, DRAVO_EXT_T_AN_ALARM_MASK, DRAVO_MDIO_AUTO_NEG_DEV_TYPE, DRAVO_EXT_T_AN_ALARM_LSC);
        if (status != DRAVO_SUCCESS) return status;
    }
    // The masks are opened from the alarm sources outwards, with the global one last, so that the
    // sources are chosen before the summary bit that passes them on is enabled. An error on the
    // way leaves the outer masks as they were.
    status = EmPhySetBits(hw, DRAVO_EXT_T_GLOBAL_ALARM_MASK, DRAVO_MDIO_VENDOR_SPECIFIC_1_DEV_TYPE,
                          DRAVO_EXT_T_GLOBAL_ALARM_HIGH_TEMP | DRAVO_EXT_T_GLOBAL_ALARM_FAULT);
    if (status != DRAVO_SUCCESS) return status;
    status = EmPhySetBits(hw, DRAVO_EXT_T_VENDOR_INT_MASK, DRAVO_MDIO_VENDOR_SPECIFIC_1_DEV_TYPE,
                          DRAVO_EXT_T_VENDOR_INT_BITS);
    if (status != DRAVO_SUCCESS) return status;
    return EmPhySetBits(hw, DRAVO_EXT_T_GLOBAL_INT_MASK, DRAVO_MDIO_VENDOR_SPECIFIC_1_DEV_TYPE,
                        DRAVO_EXT_T_GLOBAL_INT_VENDOR);
}

int32_t dravo_handle_lasi_ext_t_sarvoem(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    bool lsc = false;
    const int32_t status = dravo_get_lasi_ext_t_sarvoem(hw, &lsc);
    // Over-temperature leaves here as DRAVO_ERR_OVERTEMP, before the internal link of a PHY that
    // was just powered off could be set up.
    if (status != DRAVO_SUCCESS) return status;
    // After a link change the PHY may have negotiated another speed, which the internal link has
    // to follow.
    if (lsc) return dravo_setup_internal_phy(hw);
    return DRAVO_SUCCESS;
}

int32_t dravo_reset_phy_t_Sarvoem(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    const int32_t status = dravo_reset_phy_generic(hw);
    if (status != DRAVO_SUCCESS) return status;
    // The masks live in the PHY that was just reset, so they are written afterwards; enabling them
    // before the reset could lose them.
    return dravo_enable_lasi_ext_t_sarvoem(hw);
}

int32_t dravo_get_link_ext_t_sarvoem(dravo_hw* hw, bool* link_up) {
    DRAVO_DEBUGFUNC();
    return EmExtLinkUp(hw, link_up);
}

// The lowest speed both ends offer for a low-power link: 1 Gb/s when the partner offers it, else
// 10 Gb/s unless the EEPROM forbids it for the port (DRAVO_LINK_SPEED_UNKNOWN).
int32_t dravo_get_lcd_t_sarvoem(dravo_hw* hw, uint32_t* lcd_speed) {
    DRAVO_DEBUGFUNC();
    *lcd_speed = DRAVO_LINK_SPEED_UNKNOWN;
    uint16_t partner = 0;
    // On a failed read the speed stays DRAVO_LINK_SPEED_UNKNOWN, set above.
    const int32_t status = EmPhyRead(hw, DRAVO_EXT_T_LP_STATUS, DRAVO_MDIO_AUTO_NEG_DEV_TYPE, &partner);
    if (status != DRAVO_SUCCESS) return status;
    if ((partner & DRAVO_EXT_T_LP_1G) != 0) {
        *lcd_speed = DRAVO_LINK_SPEED_1GB_FULL;
        return DRAVO_SUCCESS;
    }
    // This is the cached copy of the word, not a fresh read: dravo_enter_lplu_t_sarvoem loads it
    // from the EEPROM before calling, and any other caller has to make sure of the same.
    const uint16_t word = hw->eeprom.ctrl_word_3;
    if ((word & DRAVO_EEPROM_CCD_BIT_NO_10G_LPLU_0) != 0 ||
        (hw->bus.lan_id != 0 && (word & DRAVO_EEPROM_CCD_BIT_NO_10G_LPLU_1) != 0))
        return DRAVO_SUCCESS;
    *lcd_speed = DRAVO_LINK_SPEED_10GB_FULL;
    return DRAVO_SUCCESS;
}

// Decides between three outcomes for the low-power state: leave the link as it is, power the PHY
// off, or negotiate again at the lowest speed both ends offer. The checks run from the cheapest
// reason to stop to the actual change of the link.
int32_t dravo_enter_lplu_t_sarvoem(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    if (hw->mac.type == dravo_mac_SarvoEM_x &&
        (dravo_rd32(hw, DRAVO_SARVOEM_LPLU_CTRL) & DRAVO_SARVOEM_LPLU_CTRL_MASK) != 0)
        return DRAVO_SUCCESS;
    // While resets are blocked the PHY is left entirely alone, and that counts as success.
    if (dravo_check_reset_blocked(hw)) return DRAVO_SUCCESS;

    bool link_up = false;
    int32_t status = EmExtLinkUp(hw, &link_up);
    if (status != DRAVO_SUCCESS) return status;
    // The word is stored in hw because dravo_get_lcd_t_sarvoem reads it from there below.
    status = dravo_read_eeprom(hw, DRAVO_EEPROM_CTRL_WORD_3, &hw->eeprom.ctrl_word_3);
    if (status != DRAVO_SUCCESS) return status;
    // Without a link there is no partner to negotiate a low speed with, and without the LPLU bit
    // the EEPROM does not ask for one; in both cases the PHY is switched off.
    if (!link_up || (hw->eeprom.ctrl_word_3 & DRAVO_EEPROM_CCD_BIT_LPLU) == 0) return EmPowerOff(hw);
    // A link in the low-power state serves only wake-up or manageability; when neither is in use,
    // power is saved by dropping it.
    if (!hw->wol_enabled && !dravo_manageability_present(hw)) return EmPowerOff(hw);

    uint32_t lcd = DRAVO_LINK_SPEED_UNKNOWN;
    status = dravo_get_lcd_t_sarvoem(hw, &lcd);
    if (status != DRAVO_SUCCESS) return status;
    // Unknown means that the partner does not offer 1 Gb/s and the EEPROM rules out 10 Gb/s, so no
    // permitted speed is left.
    if (lcd == DRAVO_LINK_SPEED_UNKNOWN) return EmPowerOff(hw);

    uint16_t vendor = 0;
    status = EmPhyRead(hw, DRAVO_EXT_T_VENDOR_STATUS, DRAVO_MDIO_AUTO_NEG_DEV_TYPE, &vendor);
    if (status != DRAVO_SUCCESS) return status;
    if (EmExtLinkUp(hw, &link_up) != DRAVO_SUCCESS) return EmPowerOff(hw);
    const uint16_t current = vendor & DRAVO_EXT_T_LPLU_SPEED_MASK;
    // A link that already runs at the chosen speed is kept, since setting it up again would
    // interrupt it for nothing. With lcd at 1 Gb/s and a current speed of 10 Gb/s neither pair
    // matches, and the link is negotiated anew.
    if ((lcd == DRAVO_LINK_SPEED_1GB_FULL && current == DRAVO_EXT_T_LPLU_SPEED_1G) ||
        (lcd == DRAVO_LINK_SPEED_10GB_FULL && current == DRAVO_EXT_T_LPLU_SPEED_10G))
        return DRAVO_SUCCESS;

    uint16_t ignored = 0;
    // The values are thrown away, but a failed read ends the function before the link is touched.
    for (const uint32_t reg : {DRAVO_EXT_T_AN_VENDOR_ALARM, DRAVO_EXT_T_AN_10G_CONTROL, DRAVO_EXT_T_AN_VENDOR_PROV}) {
        status = EmPhyRead(hw, reg, DRAVO_MDIO_AUTO_NEG_DEV_TYPE, &ignored);
        if (status != DRAVO_SUCCESS) return status;
    }
    // The low speed is meant for this one link-up. Putting the saved set back keeps setup_link
    // from leaving the port at the low speed for later, normal link-ups, whether or not it
    // succeeded.
    const uint32_t saved = hw->phy.autoneg_advertised;
    status = hw->mac.ops.setup_link != nullptr ? hw->mac.ops.setup_link(hw, lcd, false) : DRAVO_NOT_IMPLEMENTED;
    hw->phy.autoneg_advertised = saved;
    return status;
}

namespace {

int32_t EmExtLed(dravo_hw* hw, uint32_t index, bool on) {
    // The index is added to the first LED register's number, so one beyond the count would reach
    // an unrelated PHY register.
    if (index >= DRAVO_EXT_T_LED_COUNT) return DRAVO_ERR_PARAM;
    uint16_t value = 0;
    int32_t status = dravo_read_phy_reg(hw, DRAVO_EXT_T_LED_CONTROL + index, DRAVO_MDIO_VENDOR_SPECIFIC_1_DEV_TYPE,
                                        &value);
    if (status != DRAVO_SUCCESS) return status;
    value = on ? static_cast<uint16_t>(value | DRAVO_EXT_T_LED_FORCE_ON)
               : static_cast<uint16_t>(value & ~DRAVO_EXT_T_LED_FORCE_ON);
    status = dravo_write_phy_reg(hw, DRAVO_EXT_T_LED_CONTROL + index, DRAVO_MDIO_VENDOR_SPECIFIC_1_DEV_TYPE, value);
    if (status != DRAVO_SUCCESS) return status;
    // The generic LED function is called only after the PHY's register was written, so a PHY error
    // leaves that part unchanged.
    return on ? dravo_led_on_generic(hw, index) : dravo_led_off_generic(hw, index);
}

}  // namespace

int32_t dravo_led_on_t_Sarvoem(dravo_hw* hw, uint32_t index) {
    DRAVO_DEBUGFUNC();
    return EmExtLed(hw, index, true);
}

int32_t dravo_led_off_t_Sarvoem(dravo_hw* hw, uint32_t index) {
    DRAVO_DEBUGFUNC();
    return EmExtLed(hw, index, false);
}

// ---- firmware-managed PHY ----

int32_t dravo_fw_phy_activity(dravo_hw* hw, uint16_t activity, uint32_t (*data)[DRAVO_FW_PHY_DATA_WORDS]) {
    DRAVO_DEBUGFUNC();
    // Only a reply in which the firmware reports no success leads to another try; the pause comes
    // before each try but the first.
    for (uint32_t attempt = 0; attempt < DRAVO_FW_PHY_TRIES; ++attempt) {
        if (attempt != 0) dravo_usec_delay(DRAVO_FW_PHY_TRY_US);
        // Request and reply share the same memory, so a reply destroys the request. Declaring the
        // block inside the loop builds a clean request for each try, and the words member gives
        // the command function its 32-bit view of it.
        union {
            dravo_fw_phy_activity_request request;
            dravo_fw_phy_activity_reply reply;
            uint32_t words[sizeof(dravo_fw_phy_activity_request) / 4];
        } block{};
        block.request.cmd = DRAVO_HI_CMD_FW_PHY_ACTIVITY;
        // The length counts what follows the header, not the whole block.
        block.request.buf_len = sizeof block.request - DRAVO_HI_HEADER_BYTES;
        block.request.checksum = DRAVO_HI_CMD_NO_CHECKSUM;
        block.request.port_number = static_cast<uint8_t>(hw->bus.lan_id);
        // The activity goes out low byte first: 0x0102 becomes the bytes 02 01. The data words, in
        // contrast, are big-endian.
        block.request.activity_id[0] = static_cast<uint8_t>(activity);
        block.request.activity_id[1] = static_cast<uint8_t>(activity >> 8);
        for (uint32_t i = 0; i < DRAVO_FW_PHY_DATA_WORDS; ++i) EmPutBig32(block.request.data[i], (*data)[i]);

        const int32_t status =
            dravo_host_interface_command(hw, block.words, sizeof block.words, DRAVO_HI_COMMAND_TIMEOUT, true);
        // A failure to exchange the command at all is returned at once and is not tried again.
        if (status != DRAVO_SUCCESS) return status;
        if (block.reply.status != DRAVO_HI_STATUS_SUCCESS) continue;
        for (uint32_t i = 0; i < DRAVO_FW_PHY_DATA_WORDS; ++i) (*data)[i] = EmBig32(block.reply.data[i]);
        return DRAVO_SUCCESS;
    }
    // When all tries are used up, the caller's data still holds its request, because it is
    // overwritten only after a successful reply.
    return DRAVO_ERR_HOST_INTERFACE_COMMAND;
}

int32_t dravo_fw_phy_force_link_down(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    uint32_t data[DRAVO_FW_PHY_DATA_WORDS] = {1, 0, 0, 0};
    return dravo_fw_phy_activity(hw, DRAVO_FW_PHY_ACT_FORCE_LINK_DOWN, &data);
}

int32_t dravo_identify_phy_fw(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    // The semaphore mask follows the port and is set before the first firmware command for this
    // PHY.
    hw->phy.phy_semaphore_mask = hw->bus.lan_id != 0 ? DRAVO_SWFW_PHY1 : DRAVO_SWFW_PHY0;
    hw->phy.type = dravo_phy_fw;
    uint32_t data[DRAVO_FW_PHY_DATA_WORDS] = {};
    const int32_t status = dravo_fw_phy_activity(hw, DRAVO_FW_PHY_ACT_GET_PHY_INFO, &data);
    if (status != DRAVO_SUCCESS) return status;

    uint32_t speeds = 0;
    for (const EmFwSpeed& s : kEmFwSpeeds) {
        if ((data[0] & s.fw) != 0) speeds |= s.speed;
    }
    hw->phy.speeds_supported = speeds;
    // Speeds chosen earlier survive a second identification; only an empty choice is filled with
    // all that the firmware reports.
    if (hw->phy.autoneg_advertised == 0) hw->phy.autoneg_advertised = speeds;
    // The first word carries speed bits as well as the upper part of the ID, and the second
    // carries the lower part along with the revision, so each piece is masked out before they are
    // joined.
    hw->phy.id = (data[0] & DRAVO_FW_PHY_ID_HIGH_MASK) | (data[1] & DRAVO_FW_PHY_ID_LOW_MASK);
    hw->phy.revision = data[1] & DRAVO_FW_PHY_REVISION_MASK;
    // An ID of zero or the "none" value means that no PHY answered, although the firmware command
    // itself succeeded.
    if (hw->phy.id == 0 || hw->phy.id == DRAVO_FW_PHY_ID_NONE) return DRAVO_ERR_PHY_ADDR_INVALID;
    return DRAVO_SUCCESS;
}

int32_t dravo_setup_fw_link(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    if (hw->phy.reset_disable || dravo_check_reset_blocked(hw)) return DRAVO_SUCCESS;
    // This combination is refused before anything is sent, so the present link stays as it was.
    if (hw->fc.strict_ieee && hw->fc.requested_mode == DRAVO_FC_RX_PAUSE) {
        dravo_debug(__func__, "dravo_fc_rx_pause not valid in strict IEEE mode\n\n");
        return DRAVO_ERR_INVALID_LINK_SETTINGS;
    }
    uint32_t setup = DRAVO_FW_PHY_SETUP_LINK_ON | DRAVO_FW_PHY_SETUP_AN;
    // With 100 Mb/s and 1 Gb/s advertised, the word gains DRAVO_FW_PHY_SETUP_100 and
    // DRAVO_FW_PHY_SETUP_1G on top of the link-on and auto-negotiation bits.
    for (const EmFwSpeed& s : kEmFwSpeeds) {
        if ((hw->phy.autoneg_advertised & s.speed) != 0) setup |= s.fw;
    }
    switch (hw->fc.requested_mode) {
    case DRAVO_FC_RX_PAUSE:
        setup |= DRAVO_FW_PHY_SETUP_PAUSE_RX;
        break;
    case DRAVO_FC_TX_PAUSE:
        setup |= DRAVO_FW_PHY_SETUP_PAUSE_TX;
        break;
    case DRAVO_FC_FULL:
        setup |= DRAVO_FW_PHY_SETUP_PAUSE_RX | DRAVO_FW_PHY_SETUP_PAUSE_TX;
        break;
    // Any other mode requests no pause in either direction.
    default:
        break;
    }
    if (hw->phy.eee_speeds_advertised != 0) setup |= DRAVO_FW_PHY_SETUP_EEE;

    uint32_t data[DRAVO_FW_PHY_DATA_WORDS] = {setup, 0, 0, 0};
    const int32_t status = dravo_fw_phy_activity(hw, DRAVO_FW_PHY_ACT_SETUP_LINK, &data);
    if (status != DRAVO_SUCCESS) return status;
    // By now data[0] is the firmware's answer and no longer the setup word sent, which is why it
    // can signal heat here.
    return data[0] == DRAVO_FW_PHY_SETUP_OVERTEMP ? DRAVO_ERR_OVERTEMP : DRAVO_SUCCESS;
}

int32_t dravo_reset_phy_fw(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    if (hw->phy.reset_disable || dravo_check_reset_blocked(hw)) return DRAVO_SUCCESS;
    // The reset takes two activities in this order, and a failure of the first keeps the second
    // from being sent. The data is zeroed for each, since the first reply would otherwise be sent
    // along with the second request.
    for (const uint16_t activity : {DRAVO_FW_PHY_ACT_RESET_1, DRAVO_FW_PHY_ACT_RESET_2}) {
        uint32_t data[DRAVO_FW_PHY_DATA_WORDS] = {};
        const int32_t status = dravo_fw_phy_activity(hw, activity, &data);
        if (status != DRAVO_SUCCESS) return status;
    }
    // After the reset the speeds, pause and EEE choices are handed to the firmware again.
    return dravo_setup_fw_link(hw);
}

int32_t dravo_check_overtemp_fw(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    uint32_t data[DRAVO_FW_PHY_DATA_WORDS] = {};
    const int32_t status = dravo_fw_phy_activity(hw, DRAVO_FW_PHY_ACT_GET_LINK_INFO, &data);
    if (status != DRAVO_SUCCESS) return status;
    if ((data[0] & DRAVO_FW_PHY_INFO_OVERTEMP) == 0) return DRAVO_SUCCESS;
    // Forcing the link down is an attempt only: its failure must not hide the over-temperature
    // from the caller.
    static_cast<void>(dravo_fw_phy_force_link_down(hw));
    return DRAVO_ERR_OVERTEMP;
}

int32_t dravo_setup_eee_fw(dravo_hw* hw, bool enable) {
    DRAVO_DEBUGFUNC();
    // Nothing is done when the state already fits, which spares a needless new link set-up:
    // enabling with speeds already advertised returns here.
    if (enable == (hw->phy.eee_speeds_advertised != 0)) return DRAVO_SUCCESS;
    hw->phy.eee_speeds_advertised = enable ? hw->phy.eee_speeds_supported : 0;
    // The new value takes effect only through a link set-up; dravo_setup_fw_link turns a non-zero
    // set into the EEE bit of its request.
    return dravo_setup_phy_link(hw);
}
