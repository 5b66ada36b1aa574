// Adapter module 0: loopback modes. Each mode programs the controller and the PHY with a fixed
// register script per MAC id and PHY and records the mode reached in the family state.
#include "tamb_i_loopback.h"

#include "kop.h"
#include "kopdebug.h"
#include "koptime.h"
#include "mell_link.h"
#include "mell_mac.h"
#include "mell_nvm.h"
#include "mell_osdep.h"
#include "mell_api.h"
#include "mell_brindo.h"
#include "mell_frusk.h"
#include "mell_mokv_phy.h"
#include "mell_phy.h"
#include "tamb_i.h"

namespace {

// CTRL carries the speed in bits 8 and 9, the field kLoopCtrlSpeedBits covers. The scripts put 0
// there for 10 Mb/s, 0x100 for 100 and 0x200 for 1000: 0x1841 & 0x300 is 0, 0x1941 gives 0x100 and
// 0x1A41 gives 0x200.
constexpr uint32_t kLoopCtrlFullDuplex = 0x1;
constexpr uint32_t kLoopCtrlLinkUp = 0x40;
constexpr uint32_t kLoopCtrlInvertLos = 0x80;
constexpr uint32_t kLoopCtrlSpeedBits = 0x300;
constexpr uint32_t kLoopRctlModeBits = 0xC0;  // 0x40 MAC loopback, 0xC0 transceiver loopback
constexpr uint32_t kLoopRctlMac = 0x40;
// LoopOff writes 0x400 here and the SerDes scripts 0x410, so bit 4 is what differs between
// loopback off and on. The mPHY loopback uses the same register with a value of its own.
constexpr uint32_t kLoopRegister24 = 0x24;
constexpr uint32_t kLoopKumCtrl = 0x34;
constexpr uint32_t kLoopCtrlExtJumboWorkaround = 0x1000;  // CTRL_EXT bit 12
constexpr uint32_t kLoopStatusLinkUp = 0x1;

// In the standard control register, bit 15 resets, 14 loops back, 12 enables and 9 restarts
// autonegotiation, 8 is full duplex, and bits 13 and 6 give the speed. So 0x4100, 0x6100 and
// 0x4140 are loopback with full duplex at 10, 100 and 1000 Mb/s.
constexpr uint32_t kLoopPhyControl = 0;
constexpr uint32_t kLoopPhyStatus = 1;
constexpr uint16_t kLoopPhyControlLoopback = 0x4000;
constexpr uint16_t kLoopPhyStatusLink = 0x4;

// Speed masks of the link settings' forced speed.
constexpr uint32_t kLoopSpeed10 = 0x2;
// These are mask values, not Mb/s. LoopPhyMode turns them into 10, 100, 1000 or 2500 for the PHY
// scripts, while the external-loopback functions compare the masks directly.
constexpr uint32_t kLoopSpeed100 = 0x8;
constexpr uint32_t kLoopSpeed1000 = 0x20;
constexpr uint32_t kLoopSpeed2500 = 0x400;

// Upper bound on runs of _KopTambRimbaPhyLoopbackAttempt, which checks its own outcome; the loop
// ends at the first success.
constexpr uint32_t kLoopRimbaTries = 10;

// The read's status is dropped and the value starts at 0, so a read that stores nothing counts as
// 0. LoopModify would then write its `set` bits alone.
uint32_t LoopRead(KOP_ADAPTER_HANDLE handle, uint32_t offset) {
    uint32_t value = 0;
    static_cast<void>(KopReadMacRegister32(handle, offset, &value));
    return value;
}

// The write's status is dropped too. A script that returns true has therefore run to its end,
// which does not prove that each register took its value.
void LoopWrite(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t value) {
    static_cast<void>(KopWriteMacRegister32(handle, offset, value));
}

// register := (register & keep) | set
void LoopModify(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t keep, uint32_t set) {
    LoopWrite(handle, offset, (LoopRead(handle, offset) & keep) | set);
}

// Starting from 0 matters to LoopOff: a port with no PHY to answer shows no loopback bit, and the
// PHY reset is skipped.
uint16_t LoopPhyRead(KOP_ADAPTER_HANDLE handle, uint32_t reg) {
    uint16_t value = 0;
    static_cast<void>(KopReadPhyRegister16(handle, reg, &value));
    return value;
}

void LoopPhyWrite(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint16_t value) {
    static_cast<void>(KopWritePhyRegister16(handle, reg, value));
}

void LoopPhySet(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint16_t bits) {
    LoopPhyWrite(handle, reg, static_cast<uint16_t>(LoopPhyRead(handle, reg) | bits));
}

// The paged counterpart of LoopPhySet for clearing: the other bits of the register are read and
// written back. LoopOff uses it to take back bits that external loopback set through LoopPhySetEx.
void LoopPhyClearEx(KOP_ADAPTER_HANDLE handle, uint32_t page, uint32_t reg, uint16_t bits) {
    uint16_t value = 0;
    static_cast<void>(KopReadPhyRegister16Ex(handle, page, reg, &value));
    static_cast<void>(KopWritePhyRegister16Ex(handle, page, reg, static_cast<uint16_t>(value & ~bits)));
}

// Only media code 0 counts as copper. Any other code, the unknown one included, takes the fibre
// and SerDes branches.
bool LoopCopper(KOP_ADAPTER_HANDLE handle) { return KopGetMediaType(handle) == 0; }

// The newer M88 PHYs (the loopback scripts count 0x01410C00 in too).
bool LoopNewerM88(uint32_t phy_id) {
    return phy_id == 0x01410DC0 || phy_id == 0x01410DD0 || phy_id == 0x01410DF0 || phy_id == 0x01410EA0;
}
// This PHY keeps its external-loopback bit elsewhere than the newer M88 ones: page 6, register 16,
// bit 0x20 instead of page 6, register 18, bit 0x8. Setting and clearing must both make the
// distinction.
constexpr uint32_t kLoopM88Mphy = 0x01410C90;

// The M88 tail: the PHY's hidden registers 0x1F and 0x1A.
void LoopM88Tail(KOP_ADAPTER_HANDLE handle, uint16_t first = 0x8FFC, uint16_t second = 0x8FF0) {
    // Register 29 selects the hidden register and 30 carries its data, so each pair must stay in
    // this order. Register 29 is left at 0x1A, which the Rimba attempt later reads back as a sign
    // that the writes arrived.
    LoopPhyWrite(handle, 29, 0x1F);
    LoopPhyWrite(handle, 30, first);
    LoopPhyWrite(handle, 29, 0x1A);
    LoopPhyWrite(handle, 30, second);
}

// Undoes what the different modes may have left behind without asking which was active: first the
// RCTL mode bits, then the media-specific registers, last the PHY's own loopback bit. It has no
// failure path, and the recorded mode is already "none" before the first register is touched.
bool LoopOff(KOP_ADAPTER_HANDLE handle, KopTambFamilyState* state) {
    KopDebugPrint(KOP_DEBUG_LINK_RESET, "Ensuring loopback mode is not set.\n");
    state->loopback_mode = KOP_TAMB_LOOPBACK_NONE;
    LoopModify(handle, MELL_RCTL, ~kLoopRctlModeBits, 0);
    const uint64_t id = handle->MacType;
    if (!LoopCopper(handle)) {
        if (id == 20 || id >= 63) LoopWrite(handle, kLoopRegister24, 0x400);
        // The MAC loopback clears bits 22 and 23 of CTRL_EXT on this id's fibre and SerDes ports;
        // writing the saved word back restores them. Without a saved word the register is left
        // alone.
        if (id == 40 && state->saved_ctrl_ext != nullptr) {
            KopDebugPrint(KOP_DEBUG_LINK_RESET, "Writing 0x%08x to CTRL_EXT\n", *state->saved_ctrl_ext);
            LoopWrite(handle, MELL_CTRL_EXT, *state->saved_ctrl_ext);
        }
    } else {
        const uint32_t phy_id = state->hw.phy.id;
        // Takes back the page 6 bits of the external loopback scripts. They lie outside PHY
        // register 0, so the loopback-bit test further down would not notice them.
        if (LoopNewerM88(phy_id)) LoopPhyClearEx(handle, 6, 18, 0x8);
        if (phy_id == kLoopM88Mphy) LoopPhyClearEx(handle, 6, 16, 0x20);
    }
    // Also on fibre and SerDes: MAC ids 6 to 8 loop those ports in their PHY (the transceiver
    // loopback), which would otherwise stay in loopback after the test. A port without a PHY reads 0.
    const uint16_t control = LoopPhyRead(handle, kLoopPhyControl);
    // The PHY is reset only if it was really looping. After a 1 Gb/s PHY loopback, 0x4140 becomes
    // 0x0140 and the reset follows. External loopback leaves values such as 0x2100 or 0x1200,
    // without bit 14, and passes by.
    if ((control & kLoopPhyControlLoopback) != 0) {
        LoopPhyWrite(handle, kLoopPhyControl, static_cast<uint16_t>(control & ~kLoopPhyControlLoopback));
        // The Frusk PHY script clears bit 0x2000 of this register for speeds below 2500 Mb/s, so
        // it is set again before the reset.
        if (id == 72) {
            uint16_t value = 0;
            static_cast<void>(mell_read_phy_reg_wyt(&state->hw, 0x10004, &value));
            static_cast<void>(mell_write_phy_reg_wyt(&state->hw, 0x10004, static_cast<uint16_t>(value | 0x2000)));
        }
        KopDebugPrint(KOP_DEBUG_LINK_RESET, "Resetting PHY via shared code\n");
        static_cast<void>(mell_phy_hw_reset(&state->hw));
    }
    return true;
}

// Translates the forced-speed mask to Mb/s: 0x8 becomes 100, 0x400 becomes 2500. An unlisted mask,
// 0 included, means the port's top speed, 2500 on MAC id 72 and 1000 elsewhere. A 2500 mask is
// passed on for other ids as well, and the script chosen there decides what to do with it.
bool LoopPhyMode(KOP_ADAPTER_HANDLE handle, uint32_t speed_mask) {
    uint32_t speed = 0;
    switch (speed_mask) {
        case kLoopSpeed10:
            KopDebugPrint(KOP_DEBUG_LINK_RESET, "Setting PHY loopback mode at 10mbit.\n");
            speed = 10;
            break;
        case kLoopSpeed100:
            KopDebugPrint(KOP_DEBUG_LINK_RESET, "Setting PHY loopback mode at 100mbit.\n");
            speed = 100;
            break;
        case kLoopSpeed1000:
            KopDebugPrint(KOP_DEBUG_LINK_RESET, "Setting PHY loopback mode at 1gb.\n");
            speed = 1000;
            break;
        case kLoopSpeed2500:
            KopDebugPrint(KOP_DEBUG_LINK_RESET, "Setting PHY loopback mode at 2.5gb.\n");
            speed = 2500;
            break;
        default:
            speed = handle->MacType == 72 ? 2500 : 1000;
            KopDebugPrint(KOP_DEBUG_LINK_RESET, speed == 2500 ? "Setting PHY loopback mode at 2.5gb.\n"
                                                                : "Setting PHY loopback mode at 1gb.\n");
            break;
    }
    return mell_set_phy_loopback(handle, speed);
}

void LoopInvalidSpeed(uint32_t speed) {
    KopDebugPrint(KOP_DEBUG_LINK_RESET, "Invalid speed value loopback mode \"%d\"\n", static_cast<int>(speed));
}

// The start of the scripts that know 10, 100 and 1000 Mb/s only: the family state, or null (and
// the line) for another speed; the MAC's autonegotiation flag is cleared.
KopTambFamilyState* LoopScriptStart(KOP_ADAPTER_HANDLE handle, uint32_t speed) {
    // Both reasons for null are tested before the flag is changed. The scripts call this first, so
    // a refused speed leaves their registers untouched.
    KopTambFamilyState* state = _KopTambGetFamilyState(handle);
    if (state == nullptr) return nullptr;
    if (speed != 10 && speed != 100 && speed != 1000) {
        LoopInvalidSpeed(speed);
        return nullptr;
    }
    state->hw.mac.autoneg = 0;
    return state;
}


void LoopPhySetEx(KOP_ADAPTER_HANDLE handle, uint32_t page, uint32_t reg, uint16_t bits) {
    uint16_t value = 0;
    static_cast<void>(KopReadPhyRegister16Ex(handle, page, reg, &value));
    static_cast<void>(KopWritePhyRegister16Ex(handle, page, reg, static_cast<uint16_t>(value | bits)));
}

// A link reset with autonegotiation advertising only `speeds` (external loopback through a plug).
void LoopResetLink(KOP_ADAPTER_HANDLE handle, uint32_t speeds) {
    // Fields not named here are zero, and `speeds` is a mask such as 0x20 for 1 Gb/s. The null
    // argument means that no link state is wanted. The reset's status is dropped, so the calling
    // script continues even when no link came up.
    KOP_LINK_SETTINGS settings{};
    settings.Size = sizeof settings;
    settings.AutoNegEnabled = 1;
    settings.AutoNegAdvertisedSpeedDuplex = speeds;
    settings.FamilyFlag = 1;
    static_cast<void>(KopResetLink(handle, &settings, nullptr));
}

// PHY register 0 at the loopback speed: 10, 100, else 1000 Mb/s.
uint16_t LoopPhyControlFor(uint32_t speed) {
    // Any speed but 10 and 100 gets the gigabit word, so a caller that must refuse other speeds
    // has to check before it comes here.
    return speed == 10 ? 0x4100 : speed == 100 ? 0x6100 : 0x4140;
}

// The Ath PHY's loopback pages, shared by its PHY and external loopback.
void LoopAthPages(KOP_ADAPTER_HANDLE handle) {
    // The pages are written as whole values, not merged with what they held. Both callers wait 500
    // ms afterwards before they go on.
    static_cast<void>(KopWritePhyRegister16Ex(handle, 769, 16, 0x21C0));
    static_cast<void>(KopWritePhyRegister16Ex(handle, 776, 16, 0x440));
    static_cast<void>(KopWritePhyRegister16Ex(handle, 776, 18, 0x101));
}

// External loopback of the Ath PHY at 1 Gb/s: gigabit forced, the PHY's debug registers set
// through MDIC, the loopback pages.
void LoopExternalAth(KOP_ADAPTER_HANDLE handle) {
    // The mask clears 0x1B41 and the new bits are 0x1A41. Bit 8 is in the first but not the
    // second, so an earlier 100 Mb/s setting cannot survive and turn the speed field into 0x300.
    LoopModify(handle, MELL_CTRL, 0xFFFFE4BE, 0x1A41);
    KopDelayMilliseconds(100);
    LoopPhySetEx(handle, 0, 11, 0x8000);
    LoopPhySetEx(handle, 0, 17, 0x1);
    // Every word is a complete MDIC operation, written without asking whether the previous one has
    // finished. The 100 ms pause is what keeps them apart, and the order of the two pairs must be
    // kept.
    for (const uint32_t mdic : {0x045D000Bu, 0x045E3C00u, 0x045D0011u, 0x045E7553u}) {
        LoopWrite(handle, MELL_MDIC, mdic);
        KopDelayMilliseconds(100);
    }
    // Reset, gigabit and full duplex, but no loopback bit: the signal is meant to return through
    // the plug, not inside the PHY.
    LoopPhyWrite(handle, kLoopPhyControl, 0x8140);
    KopDelayMilliseconds(100);
    LoopAthPages(handle);
    KopDelayMilliseconds(500);
    // The forced CTRL setting is written a second time, now that the PHY has been reset and its
    // pages are loaded.
    LoopModify(handle, MELL_CTRL, 0xFFFFE4BE, 0x1A41);
    KopDelayMilliseconds(100);
}

// External loopback of the M88-class PHYs of the newest controllers at 1 Gb/s.
void LoopExternalNewest(KOP_ADAPTER_HANDLE handle) {
    static_cast<void>(KopWritePhyRegister16Ex(handle, 6, 18, 8));
    LoopModify(handle, MELL_CTRL_EXT, ~0x00C00000u, 0);
    // Register 0 is built up in three writes: the base value, then restart of autonegotiation,
    // then reset. If the PHY was looping with 0x4140, masking leaves 0x0040 and the writes are
    // 0x1140, 0x1340 and 0x9340. The loopback bit is gone and autonegotiation is on, as the link
    // reset that follows needs.
    uint16_t control = 0;
    static_cast<void>(KopReadPhyRegister16Ex(handle, 0, 0, &control));
    control = static_cast<uint16_t>((control & 0xAEFF) | 0x1100);
    static_cast<void>(KopWritePhyRegister16Ex(handle, 0, 0, control));
    control = static_cast<uint16_t>(control | 0x200);
    static_cast<void>(KopWritePhyRegister16Ex(handle, 0, 0, control));
    control = static_cast<uint16_t>(control | 0x8000);
    static_cast<void>(KopWritePhyRegister16Ex(handle, 0, 0, control));
    LoopResetLink(handle, kLoopSpeed1000);
    KopDelayMilliseconds(100);
}

// 10 or 100 Mb/s forced through the PHY and the MAC.
void LoopExternalForced(KOP_ADAPTER_HANDLE handle, bool fast) {
    // The speed is first written with the reset bit (0xA100 or 0x8100) and then without it. Bit 12
    // stays clear, so nothing is negotiated. The MAC therefore has to be forced to the same speed
    // afterwards: 0x1941 goes with 100 Mb/s and 0x1841 with 10.
    LoopPhyWrite(handle, kLoopPhyControl, fast ? 0xA100 : 0x8100);
    KopDelayMilliseconds(10);
    LoopPhyWrite(handle, kLoopPhyControl, fast ? 0x2100 : 0x0100);
    KopDelayMilliseconds(10);
    LoopModify(handle, MELL_CTRL, 0xFFFFE4BE, fast ? 0x1941 : 0x1841);
}

// The start the external-loopback scripts of PHY types 3 and 4 share.
void LoopExternalRuxStart(KOP_ADAPTER_HANDLE handle) {
    // Forces gigabit full duplex without autonegotiation before the other registers are written.
    // There is no settling time at the end; both callers add their own writes and then wait 50 ms.
    LoopPhyWrite(handle, kLoopPhyControl, 0x140);
    KopDelayMilliseconds(10);
    LoopPhyWrite(handle, 9, 0x1A00);
    LoopPhyWrite(handle, 18, 0xC10);
    LoopPhyWrite(handle, 18, 0x1C10);
}

void LoopExternalPhyType3(KOP_ADAPTER_HANDLE handle) {
    // CTRL, RCTL and CTRL_EXT receive whole values here, so whatever they held before is lost. The
    // type 4 script leaves these three registers as they are.
    LoopWrite(handle, MELL_CTRL, 0x40);
    LoopWrite(handle, MELL_RCTL, 0x803E);
    LoopWrite(handle, MELL_CTRL_EXT, 0xDD0);
    LoopExternalRuxStart(handle);
    LoopPhyWrite(handle, 0x1F37, 0x76);
    LoopPhyWrite(handle, 0x1F33, 1);
    LoopPhyWrite(handle, 0x1F33, 0);
    KopDelayMilliseconds(50);
}

void LoopExternalPhyType4(KOP_ADAPTER_HANDLE handle) {
    LoopExternalRuxStart(handle);
    LoopPhyWrite(handle, 0x1F35, 0x65);
    LoopPhyWrite(handle, 0x1837, 0x3F7C);
    LoopPhyWrite(handle, 0x1437, 0x3FDC);
    LoopPhyWrite(handle, 0x1237, 0x3F7C);
    LoopPhyWrite(handle, 0x1137, 0x3FDC);
    KopDelayMilliseconds(50);
}

// 1 Gb/s (or "max") external loopback by PHY type; false where no script fits.
bool LoopExternalGigabit(KOP_ADAPTER_HANDLE handle, const KopTambFamilyState* state, uint32_t speed) {
    // The first test that fits wins, so the order counts. A port with the external-loopback link
    // role and an M88 PHY gets the plain link reset, and MAC id 31 with an M88 PHY runs the M88
    // script, not the one further down that names the id.
    const uint32_t phy = state->hw.phy.type;
    const uint64_t id = handle->MacType;
    if (phy == mell_phy_rux_2) {
        LoopExternalPhyType4(handle);
        return true;
    }
    if (phy == mell_phy_rux) {
        LoopExternalPhyType3(handle);
        return true;
    }
    if (KopTambHasRole(handle, KOP_TAMB_ROLE_EXT_LOOP_LINK)) {
        KopDebugPrint(KOP_DEBUG_LINK_RESET, "Setting up 1gb external loopback\n");
        LoopResetLink(handle, kLoopSpeed1000);
        KopDelayMilliseconds(1000);
        return true;
    }
    if (phy == mell_phy_m88 || phy == mell_phy_merro || phy == mell_phy_merro_b || phy == mell_phy_merro_c || phy == mell_phy_merro_d ||
        phy == mell_phy_m88_int) {
        // Below MAC id 70 the link reset comes first and the PHY bits are added to the result. The
        // bit on page 6 depends on the PHY id and is one of those LoopOff clears.
        if (id < 70) {
            LoopResetLink(handle, kLoopSpeed1000);
            if (LoopNewerM88(state->hw.phy.id)) LoopPhySetEx(handle, 6, 18, 0x8);
            if (state->hw.phy.id == kLoopM88Mphy) LoopPhySetEx(handle, 6, 16, 0x20);
            LoopPhySetEx(handle, 0, 19, 0x80);
            KopDelayMilliseconds(100);
        } else {
            LoopExternalNewest(handle);
        }
        return true;
    }
    if (phy == mell_phy_vorp || phy == mell_phy_vuz || id == 31) {
        KopDebugPrint(KOP_DEBUG_LINK_RESET, "Setting up TORNEL 1gb external loopback\n");
        // Here the PHY bit goes in before the link reset, and a full second is left for the link
        // to negotiate through the plug.
        LoopPhySetEx(handle, 6, 16, 0x20);
        LoopResetLink(handle, kLoopSpeed1000);
        KopDelayMilliseconds(1000);
        return true;
    }
    if (phy == mell_phy_rux_3) {
        LoopPhyWrite(handle, kLoopPhyControl, 0x140);
        LoopPhyWrite(handle, 9, 0x1B00);
        LoopPhyWrite(handle, 18, 0x1610);
        LoopPhyWrite(handle, 0x1F37, 0x3F1C);
        return true;
    }
    if (phy == mell_phy_rulo) {
        LoopExternalAth(handle);
        return true;
    }
    if (id == 30) {
        KopDebugPrint(KOP_DEBUG_LINK_RESET, "Setting up Pilsa external loopback at 1gb\n");
        // Registers 29 and 30 again work as select and data. LoopPhySet reads register 30 before
        // writing it, so the matching select must come right before each call, or the bit would be
        // added to another hidden register.
        LoopPhyWrite(handle, 18, 0);
        LoopPhyWrite(handle, 9, 0x1B00);
        LoopPhySet(handle, kLoopPhyControl, 0x8000);
        LoopPhyWrite(handle, 29, 7);
        LoopPhySet(handle, 30, 0x8);
        LoopPhyWrite(handle, 29, 0x10);
        LoopPhySet(handle, 30, 0x2);
        LoopPhyWrite(handle, 29, 0x12);
        LoopPhySet(handle, 30, 0x1);
        return true;
    }
    // "Max" may settle for less, so a PHY without a gigabit script is forced to 100 Mb/s and this
    // counts as success. An explicit request for 1 Gb/s is refused instead.
    if (speed == 0x8000) {
        KopDebugPrint(KOP_DEBUG_LINK_RESET,
                      "Warning: No script provided for this PHY so defaulting to 'max' 100mbit extlb.\n");
        LoopExternalForced(handle, true);
        return true;
    }
    KopDebugPrint(KOP_DEBUG_LINK_RESET, "Error: 1gb or max external loopback specified but no PHY type programmed.\n");
    return false;
}

// The chipset-LAN MAC loopback first loops the MAC-PHY interconnect back.
void LoopZeltanMacScript(KopTambFamilyState* state) {
    KopDebugPrint(KOP_DEBUG_LINK_RESET, "Starting Zeltan loopback script.\n");
    uint32_t index = 0;
    // Shows the register writes in the log while the script runs. The index from the push is what
    // the pop needs, so both must be reached; the script has no early return between them.
    KopPushDebugPrintMaskIfSet(KOP_DEBUG_LINK_RESET, KOP_DEBUG_MAC_WRITES, &index, true);
    mell_hw* hw = &state->hw;
    static_cast<void>(mell_write_zelt_reg_generic(hw, 2, 0x5CC));
    static_cast<void>(mell_write_zelt_reg_generic(hw, 3, 0x1000));
    if (hw->mac.fpga_board != 0) {
        static_cast<void>(mell_write_zelt_reg_generic(hw, 0x1F, 0x2110));
        static_cast<void>(mell_write_zelt_reg_generic(hw, 0x1F, 0x2190));
    } else {
        static_cast<void>(mell_write_zelt_reg_generic(hw, 0x1F, 0x2590));
    }
    KopPopDebugPrintMaskIfSet(KOP_DEBUG_LINK_RESET, index);
    KopDebugPrint(KOP_DEBUG_LINK_RESET, "Ending Zeltan loopback script.\n");
    KopDelayMilliseconds(500);
}

// Loopback in the mPHY: gigabit full duplex forced, the PCS forced, the mPHY in its loopback mode.
bool LoopMphy(KOP_ADAPTER_HANDLE handle, KopTambFamilyState* state) {
    KopDebugPrint(KOP_DEBUG_LINK_RESET, "Setting mPHY loopback mode.\n");
    // CTRL and PCS_LCTL are changed before the first step whose status is tested. In PCS_LCTL, bit
    // 16 is cleared and 0x39 set, while bits 1 and 2 keep their value.
    LoopModify(handle, MELL_CTRL, 0xFFFFE4BE, 0x1A41);
    LoopModify(handle, MELL_PCS_LCTL, 0xFFFEFFC6, 0x39);
    // The conditions run in order and stop at the first failure: the mPHY must accept its mode
    // before its register is written, and register 0x24 comes last. A failure of any of them
    // records "none".
    if (KopSetMphyWendroMode(handle) != KOP_SUCCESS || KopWriteMphyRegister32(handle, 0x40000004, 0x600770, 0) != KOP_SUCCESS ||
        KopWriteMacRegister32(handle, kLoopRegister24, 0x50000000) != KOP_SUCCESS) {
        state->loopback_mode = KOP_TAMB_LOOPBACK_NONE;
        return false;
    }
    state->loopback_mode = KOP_TAMB_LOOPBACK_MPHY;
    return true;
}

}  // namespace

// Picks a script by forced-speed mask and PHY. Masks other than 10, 100 and 1000 Mb/s and 0x8000
// ("max") are refused, 2500 Mb/s among them. The mode is recorded only on success.
bool _KopTambSetExternalLoopback(KOP_ADAPTER_HANDLE handle, KOP_LINK_SETTINGS* settings) {
    KopTambFamilyState* state = _KopTambGetFamilyState(handle);
    if (state == nullptr || settings == nullptr) return false;
    const uint32_t speed = settings->ForcedSpeedDuplex;
    const uint32_t phy = state->hw.phy.type;
    bool result = false;
    if (speed == kLoopSpeed10 || speed == kLoopSpeed100) {
        const bool fast = speed == kLoopSpeed100;
        // These two PHY types are not forced at low speed: they negotiate with a single speed on
        // offer. The page write comes after the link reset and gets 500 ms to settle.
        if (phy == mell_phy_rulo || phy == mell_phy_merro) {
            KopDebugPrint(0x101000, fast ? "Using AutoNeg with only 100M FULL for external loopback\n"
                                         : "Using AutoNeg with only 10M FULL for external loopback\n");
            LoopResetLink(handle, speed);
            static_cast<void>(KopWritePhyRegister16Ex(handle, 776, 18, 0x101));
            KopDelayMilliseconds(500);
        } else {
            LoopExternalForced(handle, fast);
        }
        result = true;
    } else if (speed == kLoopSpeed1000 || speed == 0x8000) {
        result = LoopExternalGigabit(handle, state, speed);
    }
    const uint64_t id = handle->MacType;
    // These writes depend on the MAC id alone and also run when the requested speed was refused.
    if (id == 53 || id == 54) LoopPhyWrite(handle, 0x6051, 0x9004);
    if (id == 69) static_cast<void>(KopWritePhyRegister16Ex(handle, 6, 18, 8));
    if (result) state->loopback_mode = KOP_TAMB_LOOPBACK_EXTERNAL;
    return result;
}

// Entry point for each mode. `settings` is input and output: where another mode is used in place
// of the requested one, its fields are rewritten to say so. The null checks stand before the push
// of the debug mask, so an early return leaves nothing to pop. Each successful path records the
// new mode in the family state through the function it calls.
bool _KopTambSetLoopbackMode(KOP_ADAPTER_HANDLE handle, KOP_LINK_SETTINGS* settings) {
    KopTambFamilyState* state = _KopTambGetFamilyState(handle);
    if (state == nullptr || settings == nullptr) return false;
    // Register writes are logged while the loopback set-up runs with its category enabled.
    uint32_t index = 0;
    KopPushDebugPrintMaskIfSet(KOP_DEBUG_LINK_RESET, KOP_DEBUG_MAC_WRITES, &index, true);
    bool result = false;
    const uint64_t id = handle->MacType;
    // MAC id 69's mPHY returns to gigabit mode for every mode but its own loopback.
    if (id == 69 && settings->LoopbackMode != KOP_TAMB_LOOPBACK_MPHY) static_cast<void>(KopSetMphyGbeMode(handle));
    switch (settings->LoopbackMode) {
        case KOP_TAMB_LOOPBACK_NONE:
            result = LoopOff(handle, state);
            break;
        case KOP_TAMB_LOOPBACK_MAC:
            KopDebugPrint(KOP_DEBUG_LINK_RESET, "Setting MAC loopback mode.\n");
            // The status can be dropped because the function fails only without a family state,
            // and that was checked above.
            static_cast<void>(_KopTambSetMacLoopback(handle));
            result = true;
            break;
        case KOP_TAMB_LOOPBACK_PHY:
            if (state->hw.mac.fpga_board != 0 && !KopTambHasRole(handle, KOP_TAMB_ROLE_FPGA_PHY_LOOP)) {
                // FPGA platforms loop through their external plug instead.
                settings->ForcedSpeedDuplex = KopTambHasRole(handle, KOP_TAMB_ROLE_FPGA_100M) ? kLoopSpeed100 : kLoopSpeed10;
                settings->AutoNegEnabled = 0;
                settings->LoopbackMode = KOP_TAMB_LOOPBACK_EXTERNAL;
                result = _KopTambSetExternalLoopback(handle, settings);
            } else {
                result = LoopPhyMode(handle, settings->ForcedSpeedDuplex);
            }
            break;
        case KOP_TAMB_LOOPBACK_TRANSCEIVER:
            KopDebugPrint(KOP_DEBUG_LINK_RESET, "Setting transceiver loopback mode.\n");
            // On these ids the PHY does the looping, so the settings are changed to PHY loopback
            // and, on success, that is also the mode recorded. On other ids a copper port has no
            // transceiver to loop: no script runs and the result stays false.
            if (id >= 6 && id <= 8) {
                settings->LoopbackMode = KOP_TAMB_LOOPBACK_PHY;
                result = LoopPhyMode(handle, settings->ForcedSpeedDuplex);
            } else if (!LoopCopper(handle)) {
                result = _KopTambSetSerdesLoopback(handle);
            }
            break;
        case KOP_TAMB_LOOPBACK_EXTERNAL:
            result = id == 72 ? _KopTambSetExternalLoopbackFrusk(handle, settings)
                              : _KopTambSetExternalLoopback(handle, settings);
            break;
        case KOP_TAMB_LOOPBACK_MPHY:
            result = LoopMphy(handle, state);
            break;
        default:
            KopDebugPrint(KOP_DEBUG_LINK_RESET, "Invalid Loopback Mode %x specified - not setting loopback.\n",
                          settings->LoopbackMode);
            // No loopback script runs for an unknown mode; the family state and the caller's
            // settings are both put to "none" and the result is false.
            state->loopback_mode = KOP_TAMB_LOOPBACK_NONE;
            settings->LoopbackMode = KOP_TAMB_LOOPBACK_NONE;
            break;
    }
    KopPopDebugPrintMaskIfSet(KOP_DEBUG_LINK_RESET, index);
    return result;
}

// CTRL is read once, collected in `ctrl` through the tests below and written in one go; RCTL's
// loopback bit follows. Chipset-LAN ports take no RCTL bit, since their loop is made by the
// interconnect script. The function returns false only without a family state.
bool _KopTambSetMacLoopback(KOP_ADAPTER_HANDLE handle) {
    KopTambFamilyState* state = _KopTambGetFamilyState(handle);
    if (state == nullptr) return false;
    KopDebugPrint(KOP_DEBUG_LINK_RESET, "_KopTambSetMacLoopback\n");
    const uint64_t id = handle->MacType;
    const bool chipset = KopTambIsChipsetLan(id);
    // The chipset LAN's jumbo-frame set-up does not loop: it goes off first.
    if (id == 54 || id == 55 || (id >= 57 && id <= 62)) {
        KopDebugPrint(KOP_DEBUG_DIAGNOSTIC, "Jumbo Frames workaround %s\n", "disabled");
        // The CTRL_EXT bit is cleared only once the workaround has really been switched off, so a
        // failure leaves the bit as it was.
        if (mell_xuv_jumbo_workaround_mokvlan(&state->hw, false) == MELL_SUCCESS) {
            LoopModify(handle, MELL_CTRL_EXT, ~kLoopCtrlExtJumboWorkaround, 0);
        }
    }
    if (chipset) LoopZeltanMacScript(state);
    uint32_t ctrl = LoopRead(handle, MELL_CTRL);
    const bool copper = LoopCopper(handle);
    if (!copper && id == 40) {
        KopDebugPrint(KOP_DEBUG_LINK_RESET, "KLQ2 Fiber/SerDes MAC Loopback - clearing bits 22 & 23 of EXT CTRL\n");
        LoopModify(handle, MELL_CTRL_EXT, ~0x00C00000u, 0);
    } else if (copper) {
        // The PHY's link bit latches low: after a drop, the first read still reports the old loss.
        // The first value is thrown away so that the second tells the present state.
        static_cast<void>(LoopPhyRead(handle, kLoopPhyStatus));
        if ((LoopPhyRead(handle, kLoopPhyStatus) & kLoopPhyStatusLink) == 0 && !chipset) {
            KopDebugPrint(KOP_DEBUG_LINK_RESET, "Setting I_LOS because link is down.\n");
            ctrl |= kLoopCtrlInvertLos;
        }
    }
    // The speed is OR-ed in on the next line, so old bits have to go first: a leftover 0x100
    // together with the 0x200 in 0x1A41 would make 0x300.
    if (!chipset) ctrl &= ~kLoopCtrlSpeedBits;
    // The POV PHY gets 100 Mb/s (0x1941), in line with its own loopback script, which has settings
    // for 10 and 100 only. Other PHYs get 1000 Mb/s.
    ctrl |= state->hw.phy.type == mell_phy_pov ? 0x1941u : 0x1A41u;
    if (state->hw.mac.fpga_board != 0 && state->hw.mac.type == 34) {
        KopDebugPrint(KOP_DEBUG_LINK_RESET, "FPGA detected, using 10mb speed\n");
        // With both speed bits clear the field reads 0, which is 10 Mb/s; this undoes the speed
        // that was just OR-ed in.
        ctrl &= ~kLoopCtrlSpeedBits;
    }
    LoopWrite(handle, MELL_CTRL, ctrl);
    if (!chipset) LoopModify(handle, MELL_RCTL, ~0u, kLoopRctlMac);
    if (!copper && id == 40) {
        KopDebugPrint(KOP_DEBUG_LINK_RESET, "Writing 0x1F0582 to KUM CTRL\n");
        LoopWrite(handle, kLoopKumCtrl, 0x1F0582);
    }
    if (id == 31) {
        // The same value is written twice, the second time with the reset bit 0x8000 added.
        LoopPhyWrite(handle, kLoopPhyControl, 0x2140);
        LoopPhyWrite(handle, kLoopPhyControl, 0xA140);
    } else if (id == 64) {
        // Clears autonegotiation enable (bit 12) and keeps the rest of the control register.
        LoopPhyWrite(handle, kLoopPhyControl, static_cast<uint16_t>(LoopPhyRead(handle, kLoopPhyControl) & ~0x1000));
    }
    KopDebugPrint(KOP_DEBUG_LINK_RESET, "MAC Loop Back Set\n");
    state->loopback_mode = KOP_TAMB_LOOPBACK_MAC;
    return true;
}

// Chooses the PHY script by MAC id, and by PHY type where one id is built with several. `speed` is
// in Mb/s, not a mask. Neither the speed nor the family state is checked again for every script,
// so a new branch must suit what its script accepts.
bool mell_set_phy_loopback(KOP_ADAPTER_HANDLE handle, uint32_t speed) {
    KopTambFamilyState* state = _KopTambGetFamilyState(handle);
    if (state == nullptr) return false;
    // The PHY must answer while the scripts run, even on a stopped adapter.
    const uint8_t stopped = handle->Stopped;
    handle->Stopped = 0;
    const uint64_t id = handle->MacType;
    const char* m88_line = "Enabling M88E1000 loopback mode.\n";
    const char* rux_line = "Enabling RUX01KESK loopback mode.\n";
    bool result = false;
    if (id == 3 && LoopCopper(handle)) {
        KopDebugPrint(KOP_DEBUG_LINK_RESET, "Enabling Rimba-{GC,PC} PHYloopback workaround\n");
        // Each attempt runs the whole script, PHY reset included. The requested speed is not
        // passed on, because this script has only one setting.
        for (uint32_t attempt = 0; attempt < kLoopRimbaTries && !result; ++attempt) {
            result = _KopTambRimbaPhyLoopbackAttempt(handle);
        }
    } else if (id == 3 || (id == 6 && !LoopCopper(handle))) {
        // A fibre port of these ids has no PHY to loop in: refused, though the other fibre ports of
        // the M88 ids run the M88 script.
        KopDebugPrint(KOP_DEBUG_LINK_RESET, "mell_set_phy_loopback called on non-supported adapter.  No action.\n");
    } else if (id == 6 || id == 7 || id == 8 || id == 30) {
        KopDebugPrint(KOP_DEBUG_LINK_RESET, "%s", m88_line);
        result = _KopTambSetM88PhyLoopback(handle, speed);
    } else if (id == 11 || id == 13 || id == 20) {
        KopDebugPrint(KOP_DEBUG_LINK_RESET, "%s", rux_line);
        result = _KopTambSetRuxPhyLoopback(handle, speed);
    } else if (id == 31) {
        KopDebugPrint(KOP_DEBUG_LINK_RESET, "Enabling Ristelon for Varnoth loopback mode.\n");
        result = _KopTambSetRistelonPhyLoopback(handle, speed);
    } else if (id == 40 && state->hw.phy.type == mell_phy_rux_3) {
        KopDebugPrint(KOP_DEBUG_LINK_RESET, "%s", rux_line);
        result = _KopTambSetRuxPhyLoopback(handle, speed);
    } else if (id == 40) {
        KopDebugPrint(KOP_DEBUG_LINK_RESET, "%s", m88_line);
        result = _KopTambSetTornelPhyLoopback(handle, speed);
    } else if (KopTambIsChipsetLan(id)) {
        const uint32_t phy = state->hw.phy.type;
        KopDebugPrint(KOP_DEBUG_LINK_RESET, "Enabling Weslo loopback mode for phy %d.\n", static_cast<int>(phy));
        // The range test relies on the merro PHY types lying next to each other in their
        // enumeration; a type inserted between them would be sent to the Porthaw script too.
        if (phy >= mell_phy_merro && phy <= mell_phy_merro_d) {
            result = _KopTambSetPorthawPhyLoopback(handle, speed);
        } else if (phy == mell_phy_rulo) {
            result = _KopTambSetAthPhyLoopback(handle, speed);
        } else if (phy == mell_phy_vuz) {
            result = _KopTambSetRistelonPhyLoopback(handle, speed);
        } else {
            result = _KopTambSetWesloZeltanLoopback(handle, speed);
        }
    } else if (id == 63 || id == 64) {
        KopDebugPrint(KOP_DEBUG_LINK_RESET, "Enabling Melto/Mirsk/Quenmoor/Asterlo loopback mode.\n");
        result = _KopTambSetAsterloPhyLoopback(handle, speed);
    } else if (id == 70 || id == 71) {
        KopDebugPrint(KOP_DEBUG_LINK_RESET, "Enabling Dunhaw/Lowrath loopback mode.\n");
        result = _KopTambSetYelkPhyLoopback(handle, speed);
    } else if (id == 72) {
        KopDebugPrint(KOP_DEBUG_LINK_RESET, "Enabling Pimbrook loopback mode.\n");
        result = _KopTambSetFruskPhyLoopback(handle, speed);
    } else {
        KopDebugPrint(KOP_DEBUG_LINK_RESET, "Falling to DEFAULT PHY LB enable\n");
        // MAC ids without a branch of their own are sorted by PHY type only: M88 runs the M88
        // script, everything else the RUX one.
        if (state->hw.phy.type == mell_phy_m88) {
            KopDebugPrint(KOP_DEBUG_LINK_RESET, "%s", m88_line);
            result = _KopTambSetM88PhyLoopback(handle, speed);
        } else {
            KopDebugPrint(KOP_DEBUG_LINK_RESET, "%s", rux_line);
            result = _KopTambSetRuxPhyLoopback(handle, speed);
        }
    }
    handle->Stopped = stopped;
    if (result) state->loopback_mode = KOP_TAMB_LOOPBACK_PHY;
    return result;
}

// Programs the PHY first and the MAC's CTRL second, both to the same speed, and ends with the M88
// tail. A speed other than 10, 100 or 1000 is refused before any register is written.
bool _KopTambSetM88PhyLoopback(KOP_ADAPTER_HANDLE handle, uint32_t speed) {
    KopTambFamilyState* state = LoopScriptStart(handle, speed);
    if (state == nullptr) return false;
    KopDebugPrint(KOP_DEBUG_LINK_RESET, "Setting M88E1000 PHY into loopback at %u Mbps\n", speed);
    // Link mode 3 is SGMII, where the PCS must be set to the speed as well. Its low six bits are
    // replaced, with the speed in bits 1 and 2: 0x39 for 10 Mb/s, 0x3B for 100, 0x3D for 1000.
    if (KopGetLinkMode(handle) == 3) {
        const uint32_t low = speed == 10 ? 0x39 : speed == 100 ? 0x3B : 0x3D;
        LoopModify(handle, MELL_PCS_LCTL, ~0x3Fu, low);
    }
    const uint32_t phy_id = state->hw.phy.id;
    if (LoopNewerM88(phy_id) || phy_id == 0x01410C00) {
        LoopPhyWrite(handle, 22, 0);
        LoopPhyWrite(handle, kLoopPhyControl, speed == 10 ? 0x4100 : speed == 100 ? 0x6100 : 0x4140);
    } else {
        // The older PHYs are reset first with and then without autonegotiation (0x9140, 0x8140).
        // At 10 and 100 Mb/s, register 20 is changed next and followed by another write with the
        // reset bit. The loopback bit goes in with the last write, because a later reset write
        // would take it out again.
        LoopPhyWrite(handle, 16, 0x808);
        LoopPhyWrite(handle, kLoopPhyControl, 0x9140);
        LoopPhyWrite(handle, kLoopPhyControl, 0x8140);
        if (speed == 10) {
            LoopPhyWrite(handle, kLoopPhyControl, 0x8100);
            LoopPhyWrite(handle, 20, 0xC04);
            LoopPhyWrite(handle, kLoopPhyControl, 0x8100);
            LoopPhyWrite(handle, kLoopPhyControl, 0x4100);
        } else if (speed == 100) {
            LoopPhyWrite(handle, kLoopPhyControl, 0x8100);
            LoopPhyWrite(handle, 20, 0xC14);
            LoopPhyWrite(handle, kLoopPhyControl, 0xA100);
            LoopPhyWrite(handle, kLoopPhyControl, 0x6100);
        } else {
            LoopPhyWrite(handle, kLoopPhyControl, 0x4140);
        }
    }
    // At 10 and 100 Mb/s, link up and inverted loss-of-signal are forced outright, as 0x18C1 and
    // 0x19C1 both contain 0xC0. At 1000 Mb/s the mask keeps the two bits as found, and the tests
    // below add them where media and link call for it.
    uint32_t ctrl = LoopRead(handle, MELL_CTRL);
    if (speed == 10) {
        ctrl = (ctrl & 0xFFFFE43E) | 0x18C1;
    } else if (speed == 100) {
        ctrl = (ctrl & 0xFFFFE43E) | 0x19C1;
    } else {
        ctrl = (ctrl & 0xFFFFE4FE) | 0x1A01;
        const bool copper = LoopCopper(handle);
        if (copper && state->hw.phy.type == mell_phy_m88) ctrl |= kLoopCtrlInvertLos;
        if (!copper && state->hw.phy.media_type == mell_media_type_internal_serdes) {
            // STATUS is about to be read, so the new setting is written and given 100 ms to act.
            // CTRL is then read again, so that the final write builds on what the controller
            // holds.
            LoopWrite(handle, MELL_CTRL, ctrl);
            KopDelayMilliseconds(100);
            ctrl = LoopRead(handle, MELL_CTRL);
        }
        if (!copper && (LoopRead(handle, MELL_STATUS) & kLoopStatusLinkUp) == 0) {
            KopDebugPrint(KOP_DEBUG_LINK_RESET, "Link seems unstable in PHY Loopback setup\n");
            ctrl |= kLoopCtrlInvertLos | kLoopCtrlLinkUp;
        }
    }
    LoopWrite(handle, MELL_CTRL, ctrl);
    static_cast<void>(LoopPhyRead(handle, kLoopPhyControl));
    LoopM88Tail(handle);
    KopDelayMicroseconds(500);
    static_cast<void>(LoopPhyRead(handle, 16));
    static_cast<void>(LoopPhyRead(handle, 20));
    return true;
}

// Sets PHY register 0 and then the matching speed in CTRL. The Ristelon and Asterlo scripts finish
// through this function, so their refusal of unknown speeds comes from here. Unlike
// LoopScriptStart, it clears the autonegotiation flag before it looks at the speed.
bool _KopTambSetRuxPhyLoopback(KOP_ADAPTER_HANDLE handle, uint32_t speed) {
    KopTambFamilyState* state = _KopTambGetFamilyState(handle);
    if (state == nullptr) return false;
    state->hw.mac.autoneg = 0;
    uint32_t bits = 0;
    if (speed == 10) {
        KopDebugPrint(KOP_DEBUG_LINK_RESET, "Setting RUX01MELL PHY into loopback at 10 Mbps\n");
        LoopPhyWrite(handle, kLoopPhyControl, 0x4100);
        LoopPhySet(handle, 16, 0x4000);
        bits = 0x1801;
    } else if (speed == 100) {
        KopDebugPrint(KOP_DEBUG_LINK_RESET, "Setting RUX01MELL PHY into loopback at 100 Mbps\n");
        LoopPhyWrite(handle, kLoopPhyControl, 0x6100);
        bits = 0x1901;
    } else if (speed == 1000) {
        KopDebugPrint(KOP_DEBUG_LINK_RESET, "Setting RUX01MELL PHY into loopback at 1000 Mbps\n");
        LoopPhyWrite(handle, kLoopPhyControl, 0x4140);
        KopDelayMilliseconds(250);
        bits = 0x1A01;
    } else {
        LoopInvalidSpeed(speed);
        return false;
    }
    uint32_t ctrl = LoopRead(handle, MELL_CTRL);
    // Chipset-LAN ports have link up forced; elsewhere the bit stays as it was. At 100 Mb/s on
    // another port, 0x1A41 is masked to 0x0040 and becomes 0x1941 with the new bits.
    if (KopTambIsChipsetLan(handle->MacType)) {
        ctrl = (ctrl & ~0x1B41u) | bits | kLoopCtrlLinkUp;
    } else {
        ctrl = (ctrl & ~0x1B01u) | bits;
    }
    // The first write puts the speed into effect so that STATUS can be judged under it. A fibre or
    // SerDes port that still shows no link gets link up and inverted loss-of-signal with the
    // second write; otherwise the same value is written again.
    LoopWrite(handle, MELL_CTRL, ctrl);
    if (!LoopCopper(handle) && (LoopRead(handle, MELL_STATUS) & kLoopStatusLinkUp) == 0) {
        ctrl |= kLoopCtrlInvertLos | kLoopCtrlLinkUp;
    }
    LoopWrite(handle, MELL_CTRL, ctrl);
    KopDelayMicroseconds(500);
    return true;
}

// Selects the speed in the low three bits of page 2, register 21 (4 for 10 Mb/s, 5 for 100, 6 for
// 1000), resets the PHY and hands over to the RUX script. A speed outside these three is treated
// as 10 up to that point and refused there.
bool _KopTambSetRistelonPhyLoopback(KOP_ADAPTER_HANDLE handle, uint32_t speed) {
    if (_KopTambGetFamilyState(handle) == nullptr) return false;
    const uint64_t id = handle->MacType;
    if (id == 31) LoopModify(handle, MELL_CTRL, ~0u, kLoopCtrlInvertLos);
    uint16_t low = 4;
    if (speed == 1000) {
        KopDebugPrint(KOP_DEBUG_LINK_RESET, "Setting Ristelon PHY into loopback at 1000 Mbps\n");
        low = 6;
    } else if (speed == 100) {
        KopDebugPrint(KOP_DEBUG_LINK_RESET, "Setting Ristelon PHY into loopback at 100 Mbps\n");
        low = 5;
    } else {
        KopDebugPrint(KOP_DEBUG_LINK_RESET, "Setting Ristelon PHY into loopback at 10 Mbps\n");
    }
    uint16_t value = 0;
    static_cast<void>(KopReadPhyRegister16Ex(handle, 2, 21, &value));
    static_cast<void>(KopWritePhyRegister16Ex(handle, 2, 21, static_cast<uint16_t>((value & ~0x7) | low)));
    // Adds the reset bit after the speed code is stored and waits 1 ms. The RUX script overwrites
    // register 0 afterwards, so this has to come before it.
    LoopPhySet(handle, kLoopPhyControl, 0x8000);
    KopDelayMilliseconds(1);
    if (id != 31) {
        LoopPhySetEx(handle, 769, 16, 0xC);
        LoopPhySetEx(handle, 776, 16, 0x40);
        LoopPhySetEx(handle, 769, 16, 0x40);
        LoopPhySetEx(handle, 769, 20, 0x400);
    }
    return _KopTambSetRuxPhyLoopback(handle, speed);
}

// The last digit of the value for register 0x55 is the speed code used by the Ristelon script: 4,
// 5 or 6. At 10 and 100 Mb/s a write with the reset bit precedes the one with loopback; at 1000
// Mb/s loopback is written directly.
bool _KopTambSetTornelPhyLoopback(KOP_ADAPTER_HANDLE handle, uint32_t speed) {
    KopTambFamilyState* state = LoopScriptStart(handle, speed);
    if (state == nullptr) return false;
    KopDebugPrint(KOP_DEBUG_LINK_RESET, "Setting Tornel PHY into loopback at %u Mbps\n", speed);
    LoopPhyWrite(handle, 0x1830, 0x1CC);
    if (speed == 10) {
        LoopPhyWrite(handle, 0x55, 0x1044);
        LoopPhyWrite(handle, kLoopPhyControl, 0x8100);
        LoopPhyWrite(handle, kLoopPhyControl, 0x4100);
    } else if (speed == 100) {
        LoopPhyWrite(handle, 0x55, 0x1045);
        LoopPhyWrite(handle, kLoopPhyControl, 0xA100);
        LoopPhyWrite(handle, kLoopPhyControl, 0x6100);
    } else {
        LoopPhyWrite(handle, 0x55, 0x1046);
        LoopPhyWrite(handle, kLoopPhyControl, 0x4140);
    }
    static_cast<void>(LoopPhyRead(handle, kLoopPhyControl));
    return true;
}

// Touches the PHY only and leaves CTRL alone. The speed is not checked: anything but 10 and 100
// runs as 1000 Mb/s. The extra set-up for one PHY type comes before loopback is switched on, and
// 500 ms are then left for it to settle.
bool _KopTambSetPorthawPhyLoopback(KOP_ADAPTER_HANDLE handle, uint32_t speed) {
    KopTambFamilyState* state = _KopTambGetFamilyState(handle);
    if (state == nullptr) return false;
    if (state->hw.phy.type == mell_phy_merro_b) {
        KopDebugPrint(KOP_DEBUG_LINK_RESET, "Entering Porthaw special PHY setup\n");
        LoopPhyWrite(handle, 21, static_cast<uint16_t>(LoopPhyRead(handle, 21) & ~0x8));
        LoopPhySetEx(handle, 776, 18, 0x1);
        static_cast<void>(KopWritePhyRegister16Ex(handle, 0, 19, 0x8001));
    }
    LoopPhyWrite(handle, kLoopPhyControl, LoopPhyControlFor(speed));
    KopDelayMilliseconds(500);
    return true;
}

bool _KopTambSetAthPhyLoopback(KOP_ADAPTER_HANDLE handle, uint32_t speed) {
    if (_KopTambGetFamilyState(handle) == nullptr) return false;
    KopDebugPrint(KOP_DEBUG_LINK_RESET, "Enabling Ath PHY Loopback\n");
    // Needed at gigabit only, and written before register 0 starts the loopback. The pairs after
    // it again select with register 29 and store with register 30.
    if (speed != 10 && speed != 100) LoopPhyWrite(handle, 20, 0x2C);
    LoopPhyWrite(handle, kLoopPhyControl, LoopPhyControlFor(speed));
    LoopPhyWrite(handle, 29, 0x29);
    LoopPhyWrite(handle, 30, 0);
    LoopPhyWrite(handle, 29, 0x11);
    LoopPhyWrite(handle, 30, 0);
    LoopPhyWrite(handle, 29, 0xB);
    LoopPhyWrite(handle, 30, 0);
    LoopPhyWrite(handle, 29, 0x3);
    LoopPhyWrite(handle, 30, 0x3FF);
    KopDelayMilliseconds(250);
    LoopAthPages(handle);
    KopDelayMilliseconds(500);
    return true;
}

// Brings the interconnect between MAC and PHY to the loopback speed, then runs the script of the
// PHY found. A PHY of another type gets neither and the result is false.
bool _KopTambSetWesloZeltanLoopback(KOP_ADAPTER_HANDLE handle, uint32_t speed) {
    KopTambFamilyState* state = _KopTambGetFamilyState(handle);
    if (state == nullptr) return false;
    mell_hw* hw = &state->hw;
    const uint32_t phy = hw->phy.type;
    if (phy == mell_phy_vuz || phy == mell_phy_rux_3) {
        KopDebugPrint(KOP_DEBUG_LINK_RESET, "Enabling Weslo Zeltan phy loopback mode.\n");
        // The three values differ by 0x200 per speed step. 0x2590 is also what the MAC loopback
        // script writes for its gigabit loop on real hardware.
        const uint16_t mode = speed == 10 ? 0x2190 : speed == 100 ? 0x2390 : 0x2590;
        static_cast<void>(mell_write_zelt_reg_generic(hw, 0x1F, mode));
        uint16_t value = 0;
        static_cast<void>(mell_read_zelt_reg_generic(hw, 2, &value));
        static_cast<void>(mell_write_zelt_reg_generic(hw, 2, static_cast<uint16_t>(value & ~0x2)));
        static_cast<void>(mell_read_zelt_reg_generic(hw, 3, &value));
        static_cast<void>(mell_write_zelt_reg_generic(hw, 3, static_cast<uint16_t>(value & ~0x1000)));
        if (speed < 1000) LoopPhySet(handle, 16, 0x4000);
    }
    bool result = false;
    if (phy == mell_phy_vuz || phy == mell_phy_rux_3) {
        result = _KopTambSetAsterloPhyLoopback(handle, speed);
    } else if (phy == mell_phy_pov) {
        result = _KopTambSetPovPhyLoopback(handle, speed);
    }
    // Only after success: the mask clears bits 15 and 19 and the value sets bit 15 again, so the
    // net effect is bit 19 off and bit 15 on.
    if (result) LoopModify(handle, MELL_CTRL_EXT, 0xFFF77FFF, 0x8000);
    return result;
}

// Runs the RUX script and then waits for the link. The result is that of the script: a time-out
// after 500 polls, about five seconds, does not turn it into a failure.
bool _KopTambSetAsterloPhyLoopback(KOP_ADAPTER_HANDLE handle, uint32_t speed) {
    if (_KopTambGetFamilyState(handle) == nullptr) return false;
    if (speed == 1000) {
        KopDebugPrint(KOP_DEBUG_LINK_RESET, "Setting Asterlo PHY into loopback at 1000 Mbps\n");
        LoopPhyWrite(handle, kLoopPhyControl, 0x4140);
    } else if (speed == 100) {
        KopDebugPrint(KOP_DEBUG_LINK_RESET, "Setting Asterlo PHY into loopback at 100 Mbps\n");
        LoopPhyWrite(handle, kLoopPhyControl, 0x6100);
    }
    const bool result = _KopTambSetRuxPhyLoopback(handle, speed);
    // Wait for the loopback link: every 10 ms, counting 10 a poll, up to 5,000.
    for (uint32_t count = 0; count < 5000; count += 10) {
        const uint32_t status = LoopRead(handle, MELL_STATUS);
        // Any link sign in the low two bits is not enough at 100 and 1000 Mb/s; the speed bit has
        // to match too. At 1000 Mb/s a status of 0x83 ends the wait, while 0x43 keeps polling. At
        // 10 Mb/s the low bits suffice.
        if ((status & 0x3) != 0) {
            KopDebugPrint(KOP_DEBUG_LINK_RESET, "Asterlo link up indication after %d iterations\n", static_cast<int>(count));
            if (speed == 1000) {
                if ((status & 0x80) != 0) {
                    KopDebugPrint(KOP_DEBUG_LINK_RESET, "Asterlo 1gb loopback link detected after %d iterations\n",
                                  static_cast<int>(count));
                    break;
                }
            } else if (speed == 100) {
                if ((status & 0x40) != 0) {
                    KopDebugPrint(KOP_DEBUG_LINK_RESET, "Asterlo 100mbit loopback link detected after %d iterations\n",
                                  static_cast<int>(count));
                    break;
                }
            } else {
                KopDebugPrint(KOP_DEBUG_LINK_RESET, "Asterlo 10mbit loopback link detected after %d iterations\n",
                              static_cast<int>(count));
                break;
            }
        }
        KopDelayMilliseconds(10);
    }
    return result;
}

// Knows two settings. LoopScriptStart lets 1000 through as well, and it then takes the 100 Mb/s
// branch, so success does not mean that gigabit was set.
bool _KopTambSetPovPhyLoopback(KOP_ADAPTER_HANDLE handle, uint32_t speed) {
    KopTambFamilyState* state = LoopScriptStart(handle, speed);
    if (state == nullptr) return false;
    uint32_t bits = 0x1941;
    if (speed == 10) {
        KopDebugPrint(KOP_DEBUG_LINK_RESET, "Setting POV PHY into loopback at 10 Mbps\n");
        LoopPhyWrite(handle, kLoopPhyControl, 0x4100);
        bits = 0x1841;
    } else {
        KopDebugPrint(KOP_DEBUG_LINK_RESET, "Setting POV PHY into loopback at 100 Mbps\n");
        LoopPhyWrite(handle, kLoopPhyControl, 0x6100);
    }
    LoopModify(handle, MELL_CTRL, ~0x1B41u, bits);
    KopDelayMicroseconds(500);
    return true;
}

// Sets the same bits in registers 20 and 16 that the Rimba attempt sets again after each reset.
void _KopTambSetM88Control(KOP_ADAPTER_HANDLE handle) {
    LoopPhySet(handle, 20, 0x70);
    LoopPhySet(handle, 16, 0x800);
}

void _KopTambSetM88LoopbackTail(KOP_ADAPTER_HANDLE handle) { LoopM88Tail(handle, 0x8FFC, 0x8FF0); }

// Writes zero to both hidden registers that the tail fills, in the same select-and-data order.
void _KopTambClearM88LoopbackTail(KOP_ADAPTER_HANDLE handle) { LoopM88Tail(handle, 0, 0); }

// Does nothing on a port without manageability firmware. Otherwise the two values are written one
// after the other, with 2 ms for each to act.
void _KopTambPulseManageabilityRegister(KOP_ADAPTER_HANDLE handle) {
    KopTambFamilyState* state = _KopTambGetFamilyState(handle);
    if (state == nullptr || state->hw.mac.mng_firmware_present == 0) return;
    LoopWrite(handle, 0x8F00, 0x40);
    KopDelayMilliseconds(2);
    LoopWrite(handle, 0x8F00, 0x80);
    KopDelayMilliseconds(2);
}

// One try of the workaround: it sets the MAC and the PHY and then reads the PHY back to see
// whether the values held. A false result makes mell_set_phy_loopback run it again from the start.
bool _KopTambRimbaPhyLoopbackAttempt(KOP_ADAPTER_HANDLE handle) {
    KopTambFamilyState* state = _KopTambGetFamilyState(handle);
    if (state == nullptr) return false;
    LoopModify(handle, MELL_CTRL, ~0u, 0x1A81);
    LoopPhyWrite(handle, 16, static_cast<uint16_t>(LoopPhyRead(handle, 16) & ~0x60));
    static_cast<void>(mell_phy_sw_reset(&state->hw));
    LoopPhySet(handle, 20, 0x70);
    LoopPhySet(handle, 16, 0x800);
    LoopPhyWrite(handle, kLoopPhyControl, 0x8100);
    KopDelayMicroseconds(500);
    // Registers 20 and 16 are set again after each step that can disturb them, first the resets
    // and finally the loopback write.
    LoopPhySet(handle, 20, 0x70);
    LoopPhySet(handle, 16, 0x800);
    LoopM88Tail(handle);
    // Adds loopback to what the PHY holds now. Once the 0x8100 reset has finished, register 0
    // reads 0x0100 and becomes 0x4100, the value tested below. A reset still pending would give
    // 0xC100, and the attempt would count as failed.
    LoopPhySet(handle, kLoopPhyControl, kLoopPhyControlLoopback);
    LoopPhySet(handle, 20, 0x70);
    LoopPhySet(handle, 16, 0x800);
    // Only the transmit-clock bits the script sets count in PHY 20: a started port's link set-up
    // leaves others there (0x0100 on the first M88 revision), which the loopback does not mind.
    return LoopPhyRead(handle, kLoopPhyControl) == 0x4100 && (LoopPhyRead(handle, 20) & 0x70) == 0x70 &&
           LoopPhyRead(handle, 29) == 0x1A;
}

// For ports that are not copper; the caller checks this. The mode is recorded up front, as no
// later step can fail. Each group of MAC ids has its own script, and ids without one only get the
// transceiver setting in RCTL.
bool _KopTambSetSerdesLoopback(KOP_ADAPTER_HANDLE handle) {
    KopTambFamilyState* state = _KopTambGetFamilyState(handle);
    if (state == nullptr) return false;
    state->loopback_mode = KOP_TAMB_LOOPBACK_TRANSCEIVER;
    const uint64_t id = handle->MacType;
    if (id == 20) {
        KopDebugPrint(KOP_DEBUG_LINK_RESET, "Fiber/SerDes Kelbo script running.\n");
        LoopModify(handle, MELL_CTRL, ~0u, kLoopCtrlLinkUp);
        LoopModify(handle, 0x178, ~0x80000000u, 0);
        // Loss-of-signal is inverted only if STATUS shows no link after link up was forced.
        if ((LoopRead(handle, MELL_STATUS) & 0x2) == 0) LoopModify(handle, MELL_CTRL, ~0u, kLoopCtrlInvertLos);
        LoopWrite(handle, kLoopRegister24, 0x410);
        KopDelayMilliseconds(10);
    } else if (id == 64) {
        KopDebugPrint(KOP_DEBUG_LINK_RESET, "Fiber/SerDes Mirsk script running.\n");
        LoopModify(handle, MELL_RCTL, ~0u, kLoopRctlModeBits);
        LoopWrite(handle, kLoopRegister24, 0x410);
        // Full duplex and link up are set, and bits 3, 27 and 28 are cleared; the remaining bits
        // are kept.
        LoopModify(handle, MELL_CTRL, 0xE7FFFFB6, 0x41);
        LoopModify(handle, kLoopKumCtrl, ~0x4u, 0);
        LoopModify(handle, MELL_PCS_LCTL, 0xFFFEFFC2, 0x3D);
    } else if (id == 63 || id >= 66) {
        if (id == 63) {
            KopDebugPrint(KOP_DEBUG_LINK_RESET, "Fiber/SerDes Melto script running.\n");
            LoopModify(handle, MELL_CTRL, ~kLoopCtrlInvertLos, 0);
        } else {
            KopDebugPrint(KOP_DEBUG_LINK_RESET, "Fiber/SerDes Quenmoor script running.\n");
            // This mask also removes inverted loss-of-signal, as the Melto branch does. Both
            // therefore start without it, and it returns only if the PCS reports no link.
            LoopModify(handle, MELL_CTRL, 0xE7FFFF3E, 0x41);
            LoopModify(handle, MELL_RCTL, ~0u, kLoopRctlModeBits);
            LoopModify(handle, kLoopKumCtrl, ~0x4u, 0);
            if (id <= 69) LoopModify(handle, 0x4200, ~0u, 0x1);
        }
        const uint32_t pcs_status = LoopRead(handle, MELL_PCS_LSTAT);
        KopDebugPrint(KOP_DEBUG_LINK_RESET, "_KopTambSetSerdesLoopback: MELL_PCS_LSTAT reads 0x%08x\n", pcs_status);
        // With the PCS link up nothing more is needed before loopback is switched on. Without it,
        // the PCS is forced with 0x3D, and from MAC id 66 on bit 16 is cleared in the same write.
        if ((pcs_status & 0x10) != 0) {
            KopDebugPrint(KOP_DEBUG_LINK_RESET, "_KopTambSetSerdesLoopback: Link is up\n");
        } else {
            KopDebugPrint(KOP_DEBUG_LINK_RESET, "_KopTambSetSerdesLoopback: Link is down\n");
            LoopModify(handle, MELL_PCS_LCTL, id >= 66 ? ~0x10000u : ~0u, 0x3D);
            KopDebugPrint(KOP_DEBUG_LINK_RESET, "_KopTambSetSerdesLoopback: setting ILOS\n");
            LoopModify(handle, MELL_CTRL, ~0u, kLoopCtrlInvertLos);
        }
        KopDebugPrint(KOP_DEBUG_LINK_RESET, "_KopTambSetSerdesLoopback: setting SerDes loopback mode\n");
        LoopWrite(handle, kLoopRegister24, 0x410);
        KopDelayMilliseconds(10);
    } else {
        LoopModify(handle, MELL_RCTL, ~0u, kLoopRctlModeBits);
    }
    return true;
}

// Switching on is refused while another loopback is active, so the two cannot overlap; switching
// off is never refused. The caller names the page and register, and the bit is 0x4000 in each
// case. The status returned is that of the write.
uint32_t _KopTambSetLineLoopbackBit(KOP_ADAPTER_HANDLE handle, bool on, uint32_t page, uint32_t reg) {
    KOP_LINK_STATE link{};
    link.Size = sizeof link;
    static_cast<void>(KopGetLinkState(handle, &link));
    if (on && link.LoopbackMode != KOP_TAMB_LOOPBACK_NONE) return KOP_NOT_IMPLEMENTED;
    uint16_t value = 0;
    static_cast<void>(KopReadPhyRegister16Ex(handle, page, reg, &value));
    value = on ? static_cast<uint16_t>(value | kLoopPhyControlLoopback)
               : static_cast<uint16_t>(value & ~kLoopPhyControlLoopback);
    return KopWritePhyRegister16Ex(handle, page, reg, value);
}

// ---- the Yelk and Frusk PHY scripts and the Frusk external loopback ----

namespace {

constexpr uint32_t kLoopYelkCtrlExtClear = 0xC00000;  // bits 22 and 23
constexpr uint32_t kLoopYelkCtrlKeep = 0xFFFFE4FE;
constexpr uint32_t kLoopYelkPage = 2, kLoopYelkMacControl = 21;
// Clears bit 14 and the three speed bits, then the table's word fills them: 0x1046 is masked to
// 0x1040 and becomes 0x5046 with 0x4006 for gigabit.
constexpr uint16_t kLoopYelkMacControlKeep = 0xBFF8;
constexpr uint16_t kLoopYelkPhyReset = 0x8000;
constexpr uint32_t kLoopFruskCtrlForceSpeed = 0x800;
constexpr uint32_t kLoopFruskSpeedRegister = 0x10004;  // MMD device 1, register 4
constexpr uint16_t kLoopFruskSpeed2500 = 0x2000;
constexpr uint32_t kLoopFruskMdicnfg = 0x0E04;
// This is 31 shifted left by 21, PHY address 31 in its place in the register.
constexpr uint32_t kLoopFruskMdicnfgPhy31 = 0x3E00000;
// The script uses this as a register number, register 31, and not as the PHY address despite the
// equal value.
constexpr uint32_t kLoopFruskExtPhy = 31;
constexpr uint16_t kLoopFruskExtPhyValue = 0xB001;
constexpr uint32_t kLoopFruskStepUs = 500;
// Built like 0x10004: the device number stands above the low 16 bits, here device 7, register
// 0x20. The EEE register below is device 7, register 0x3E.
constexpr uint32_t kLoopFruskAutonegRegister = 0x70020;
constexpr uint16_t kLoopFruskAutoneg2500Bits = 0xA0;  // bits 5 and 7
constexpr uint32_t kLoopFruskEeeRegister = 0x7003E;
constexpr uint32_t kLoopFruskEeeParameter = 5;

// One speed of a script: the log line's number, the values the script writes.
struct LoopYelkSpeed {
    uint32_t speed;
    // This and `mac_control` are read by the Yelk script only; `control` serves both scripts.
    uint32_t ctrl;
    uint16_t mac_control;
    uint16_t control;
    // Read by the Frusk script only. `second` is `first` with bit 0x10 added, as in 0x2C and 0x3C,
    // and is written right after it.
    uint16_t first;
    uint16_t second;
};

// The 2500 row has zeros where the Yelk script would look. That script asks without 2500, so
// LoopYelkFind never hands it this row.
constexpr LoopYelkSpeed kLoopYelkSpeeds[] = {
    {10, 0x1801, 0x4004, 0x4100, 0x2C, 0x3C},
    {100, 0x1901, 0x4005, 0x6100, 0x6C, 0x7C},
    {1000, 0x1A01, 0x4006, 0x4140, 0xAC, 0xBC},
    {2500, 0, 0, 0x6140, 0x1AC, 0x1BC},
};

const LoopYelkSpeed* LoopYelkFind(uint32_t speed, bool with_2500) {
    for (const LoopYelkSpeed& row : kLoopYelkSpeeds) {
        if (row.speed == speed && (with_2500 || speed != 2500)) return &row;
    }
    return nullptr;
}

// The pause belongs to each write: the script sends several in a row and does not check their
// status.
void LoopFruskMdic(mell_hw* hw, uint32_t reg, uint16_t value) {
    static_cast<void>(mell_write_phy_reg_mdic(hw, reg, value));
    KopDelayMicroseconds(kLoopFruskStepUs);
}

void LoopFruskMdicnfg(KOP_ADAPTER_HANDLE handle, uint32_t value) {
    LoopWrite(handle, kLoopFruskMdicnfg, value);
    KopDelayMicroseconds(kLoopFruskStepUs);
}

}  // namespace

// An unknown speed is refused before any register changes. The MAC is set first, then the PHY's
// MAC-side speed, then the control register.
bool _KopTambSetYelkPhyLoopback(KOP_ADAPTER_HANDLE handle, uint32_t speed) {
    const LoopYelkSpeed* row = LoopYelkFind(speed, false);
    if (row == nullptr) return false;
    KopDebugPrint(KOP_DEBUG_LINK_RESET, "Setting Yelk PHY into loopback at %u Mbps\n", row->speed);
    LoopModify(handle, MELL_CTRL_EXT, ~kLoopYelkCtrlExtClear, 0);
    LoopModify(handle, MELL_CTRL, kLoopYelkCtrlKeep, row->ctrl);
    uint16_t value = 0;
    static_cast<void>(KopReadPhyRegister16Ex(handle, kLoopYelkPage, kLoopYelkMacControl, &value));
    static_cast<void>(KopWritePhyRegister16Ex(handle, kLoopYelkPage, kLoopYelkMacControl,
                                              static_cast<uint16_t>((value & kLoopYelkMacControlKeep) | row->mac_control)));
    // Loopback and reset are written together (0xC140 for gigabit), and the plain word follows
    // after 250 ms, so that loopback holds once the reset is over.
    static_cast<void>(
        KopWritePhyRegister16Ex(handle, 0, kLoopPhyControl, static_cast<uint16_t>(row->control | kLoopYelkPhyReset)));
    KopDelayMilliseconds(250);
    static_cast<void>(KopWritePhyRegister16Ex(handle, 0, kLoopPhyControl, row->control));
    KopDelayMilliseconds(250);
    KopDelayMicroseconds(500);
    return true;
}

// The family state is used without a null check, so it must exist; mell_set_phy_loopback has made
// sure of that.
bool _KopTambSetFruskPhyLoopback(KOP_ADAPTER_HANDLE handle, uint32_t speed) {
    const LoopYelkSpeed* row = LoopYelkFind(speed, true);
    if (row == nullptr) return false;
    mell_hw* hw = &_KopTambGetFamilyState(handle)->hw;
    KopDebugPrint(KOP_DEBUG_LINK_RESET, "Setting Frusk PHY into loopback at %u Mbps\n", row->speed);
    // Speed forcing and the MAC's own loopback are turned off, so that frames travel to the PHY
    // and are looped there.
    LoopModify(handle, MELL_CTRL, ~kLoopFruskCtrlForceSpeed, 0);
    LoopModify(handle, MELL_RCTL, ~kLoopRctlModeBits, 0);
    uint16_t value = 0;
    static_cast<void>(mell_read_phy_reg_wyt(hw, kLoopFruskSpeedRegister, &value));
    value = speed == 2500 ? static_cast<uint16_t>(value | kLoopFruskSpeed2500)
                          : static_cast<uint16_t>(value & ~kLoopFruskSpeed2500);
    static_cast<void>(mell_write_phy_reg_wyt(hw, kLoopFruskSpeedRegister, value));
    // The control word, then the internal PHY's own loopback words through address 31.
    LoopFruskMdic(hw, kLoopPhyControl, row->control);
    // Redirects MDIC access to address 31 for the next three writes. Register 0 in those lines is
    // thus not the control register written above. The zero at the end must stay, or later PHY
    // accesses would still go to that address.
    LoopFruskMdicnfg(handle, kLoopFruskMdicnfgPhy31);
    LoopFruskMdic(hw, kLoopFruskExtPhy, kLoopFruskExtPhyValue);
    LoopFruskMdic(hw, kLoopPhyControl, row->first);
    LoopFruskMdic(hw, kLoopPhyControl, row->second);
    LoopFruskMdicnfg(handle, 0);
    return true;
}

// Both `settings` and the family state are used unchecked; _KopTambSetLoopbackMode tests them
// before it calls. The PHY is left to negotiate through the plug, with the offered speeds narrowed
// to suit the request.
bool _KopTambSetExternalLoopbackFrusk(KOP_ADAPTER_HANDLE handle, KOP_LINK_SETTINGS* settings) {
    const uint32_t speed = settings->ForcedSpeedDuplex;
    constexpr uint32_t kMax = 0x8000;
    const bool low = speed == kLoopSpeed10 || speed == kLoopSpeed100 || speed == kLoopSpeed1000;
    const bool high = speed == kLoopSpeed2500 || speed == kMax;
    if (!low && !high) return false;
    KopTambFamilyState* state = _KopTambGetFamilyState(handle);
    mell_hw* hw = &state->hw;
    uint16_t value = 0;
    if (hw->phy.ops.read_reg != nullptr) static_cast<void>(hw->phy.ops.read_reg(hw, kLoopFruskAutonegRegister, &value));
    // 2500 Mb/s is offered only for that mask or "max". Without a read operation `value` is 0, so
    // only these two bits could be set in what is written.
    value = high ? static_cast<uint16_t>(value | kLoopFruskAutoneg2500Bits)
                 : static_cast<uint16_t>(value & ~kLoopFruskAutoneg2500Bits);
    if (hw->phy.ops.write_reg != nullptr) {
        static_cast<void>(hw->phy.ops.write_reg(hw, kLoopFruskAutonegRegister, value));
    }
    // The EEE parameter's operation is asked as well; its answer does not matter here.
    static_cast<void>(KopSetEeeParameter(handle, kLoopFruskEeeParameter, 0));
    static_cast<void>(mell_set_eee_frusk(hw, false, false, false));
    if (hw->phy.ops.write_reg != nullptr) static_cast<void>(hw->phy.ops.write_reg(hw, kLoopFruskEeeRegister, 0));
    if (speed == kLoopSpeed10 || speed == kLoopSpeed100) {
        // Register 9 holds the gigabit advertisement. Clearing it keeps the link from settling at
        // 1000 Mb/s.
        LoopPhyWrite(handle, 9, 0);
        KopDelayMilliseconds(10);
    }
    if (speed == kLoopSpeed10) {
        // Offers 10 Mb/s in half and full duplex only (0x20 and 0x40, with selector 1), which
        // rules out 100 Mb/s.
        LoopPhyWrite(handle, 4, 0x61);
        KopDelayMilliseconds(10);
    }
    LoopPhyWrite(handle, 19, 0x8000);
    KopDelayMilliseconds(10);
    // Enables and restarts autonegotiation so that the new advertisement is used; it has to follow
    // the register writes above.
    LoopPhyWrite(handle, kLoopPhyControl, 0x1200);
    if (speed != kLoopSpeed10 && speed != kLoopSpeed100) KopDelayMilliseconds(10);
    state->loopback_mode = KOP_TAMB_LOOPBACK_EXTERNAL;
    return true;
}
