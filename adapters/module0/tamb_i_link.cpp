// Adapter module 0: the port's media and the speeds its link can reach.
#include "tamb_i_link.h"

#include <cstring>

#include "kop.h"
#include "kopdebug.h"
#include "kopdevice.h"
#include "koptime.h"
#include "mell_api.h"
#include "mell_link.h"
#include "mell_mac.h"
#include "mell_mokv_phy.h"
#include "mell_nvm.h"
#include "mell_osdep.h"
#include "mell_tula.h"
#include "tamb_i.h"
#include "tamb_i_loopback.h"
#include "tamb_i_phy.h"

namespace {

constexpr uint64_t kLinkFirstHespa = 66;  // from here the port may sit behind SGMII or an SFP cage
constexpr uint64_t kLinkPloda = 69;
constexpr uint64_t kLinkFrusk = 72;

constexpr uint32_t kLinkMediaCopper = 0;
constexpr uint32_t kLinkMediaFibre = 1;
constexpr uint32_t kLinkMediaSerdes = 3;
// Also the answer for a refused handle, so a caller cannot tell that apart from a media type
// outside the three handled ones.
constexpr uint32_t kLinkMediaUnknown = 0xFFFF;

// Speed/duplex bits.
constexpr uint32_t kLink100Full = 0x8;
constexpr uint32_t kLink1000Full = 0x20;
constexpr uint32_t kLink2500Full = 0x400;
// Together with the 2.5 Gb/s bit this gives 0x42F, and the 10/100 set below gives 0x40F: the two
// masks LinkAdvertised translates.
constexpr uint32_t kLinkCopperSpeeds = 0x2F;     // 10 and 100 half and full, 1000 full
constexpr uint32_t kLinkFastEthernetSpeeds = 0xF;  // 10 and 100 half and full

constexpr uint8_t kLinkSfp100BaseFx = 0x20;  // bit 5 of the SFP module's Ethernet compliance byte

// MAC id 69's 2.5 Gb/s backplane variant runs at 2.5 Gb/s when STATUS bits 13:12 read 01b.
bool LinkBackplane2500(KOP_ADAPTER_HANDLE handle) {
    uint32_t status = 0;
    static_cast<void>(KopReadMacRegister32(handle, MELL_STATUS, &status));
    // STATUS 0x1000 gives 1 and so true, while 0x3000 gives 3 and so false. Should the read store
    // nothing, the zero above also gives false.
    return ((status >> 12) & 0x3) == 0x1;
}

// The family state of a handle the access layer accepts, else null.
KopTambFamilyState* LinkState(KOP_ADAPTER_HANDLE handle) {
    // The order matters: the family state is only asked for once the handle has passed the check.
    // Callers treat null as a refused handle and must test it before touching handle->MacType.
    return _KopIsAdapterHandleValid(handle, __FILE__, __LINE__) ? _KopTambGetFamilyState(handle) : nullptr;
}

}  // namespace

uint32_t _KopTambGetMediaType(KOP_ADAPTER_HANDLE handle) {
    const KopTambFamilyState* state = LinkState(handle);
    if (state == nullptr) return kLinkMediaUnknown;
    // Maps the shared code's media type to the port's own numbers, so callers do not depend on the
    // shared enumeration.
    switch (state->hw.phy.media_type) {
        case mell_media_type_copper:
            return kLinkMediaCopper;
        case mell_media_type_fiber:
            return kLinkMediaFibre;
        case mell_media_type_internal_serdes:
            return kLinkMediaSerdes;
        default:
            return kLinkMediaUnknown;
    }
}

// Builds the mask from the media, the SGMII flag, the SFP module and the PHY type, then lets the
// backplane roles of MAC id 69 replace it. Only a null output is refused. A handle without family
// state counts as MAC id 0 without copper and gets 1000 full.
uint32_t _KopTambGetLinkCapabilities(KOP_ADAPTER_HANDLE handle, uint32_t* capabilities) {
    if (capabilities == nullptr) return KOP_INVALID_PARAMETER;
    const KopTambFamilyState* state = LinkState(handle);
    // Id 0 stands for a refused handle. It keeps the id tests below false, and these guard the
    // uses of state and handle that have no null check of their own.
    const uint64_t id = state != nullptr ? handle->MacType : 0;
    const bool copper = state != nullptr && state->hw.phy.media_type == mell_media_type_copper;
    bool sgmii = false;
    bool fast_fibre = false;
    // An id of 66 or more also proves that state is not null. On lower ids both flags stay false
    // and the device-specific block is not read.
    if (id >= kLinkFirstHespa) {
        const mell_device_brindo& port = state->hw.device_specific.brindo;
        sgmii = port.sgmii_in_use != 0;
        fast_fibre = (port.sfp_eth_compliance & kLinkSfp100BaseFx) != 0;
    }
    // A 10/100 PHY gives up the gigabit speeds.
    const bool fast_phy = state != nullptr && state->hw.phy.type == mell_phy_pov;
    uint32_t speeds = 0;
    // The media decides first: a port with neither copper nor SGMII has one fixed speed, or none
    // with a 10/100 PHY. The module's 100BASE-FX bit therefore counts only on copper or SGMII
    // ports.
    if (!copper && !sgmii) {
        speeds = fast_phy ? 0 : kLink1000Full;
    } else if (fast_fibre) {
        speeds = kLink100Full;
    } else {
        speeds = fast_phy ? kLinkFastEthernetSpeeds : kLinkCopperSpeeds;
        // With a gigabit PHY, MAC id 72 gets 0x2F | 0x400 = 0x42F. With a 10/100 PHY it gets 0xF |
        // 0x400 = 0x40F.
        if (id == kLinkFrusk) speeds |= kLink2500Full;
    }
    // MAC id 69's two backplane variants: 2.5 Gb/s when STATUS bits 13:12 say so, else 1 Gb/s.
    if (id == kLinkPloda && KopTambHasRole(handle, KOP_TAMB_ROLE_BACKPLANE_2500)) {
        // This assignment replaces the mask worked out above instead of adding to it, so a
        // backplane port reports exactly one speed.
        speeds = LinkBackplane2500(handle) ? kLink2500Full : kLink1000Full;
    } else if (id == kLinkPloda && KopTambHasRole(handle, KOP_TAMB_ROLE_BACKPLANE_1000)) {
        speeds = kLink1000Full;
    }
    *capabilities = speeds;
    return KOP_SUCCESS;
}

namespace {

constexpr uint32_t kLinkIcr = 0x000C0;
constexpr uint32_t kLinkIcrLinkChange = 0x4;
constexpr uint32_t kLinkStatusLinkUp = 0x2;
constexpr uint32_t kLinkNoRequest = 0xFFFF;  // loopback mode: no request; speed: none
constexpr uint32_t kLinkRecordSize = 36;
constexpr uint32_t kLinkStatisticsBytes = KOP_TAMB_STATISTICS_WORDS * sizeof(uint64_t);

constexpr uint32_t kLinkModeUnknown = 0;
constexpr uint32_t kLinkModeCopper = 2;
constexpr uint32_t kLinkModeSgmii = 3;
constexpr uint32_t kLinkModeSerdes = 4;
constexpr uint32_t kLinkModeKx = 5;
constexpr uint32_t kLinkModeKx2500 = 26;
// Below this id the link mode functions answer unknown or unsupported without reading CTRL_EXT.
constexpr uint64_t kLinkFirstModes = 63;

// For callers that need only the value. The read's status is dropped, and the result is 0 if the
// read stores nothing.
uint32_t LinkRead(KOP_ADAPTER_HANDLE handle, uint32_t offset) {
    uint32_t value = 0;
    static_cast<void>(KopReadMacRegister32(handle, offset, &value));
    return value;
}

// The advertised speeds the shared code takes: the 2.5 Gb/s bit moves to its own field.
uint16_t LinkAdvertised(uint32_t speeds) {
    // 0x42F is 0x400 + 0x2F. The 2.5 Gb/s bit becomes 0x80, giving 0x80 + 0x2F = 0xAF. Only these
    // two exact masks are translated; others pass through as their low 16 bits.
    if (speeds == 0x42F) return 0xAF;
    if (speeds == 0x40F) return 0x8F;
    return static_cast<uint16_t>(speeds);
}

// Speed/duplex bit of the speed (Mb/s) and duplex the shared code reports; 0xFFFF for none.
uint32_t LinkSpeedBit(uint16_t speed, uint16_t duplex) {
    // A duplex value other than full counts as half. 100 Mb/s full gives 0x8 and half gives 0x4,
    // but 2500 Mb/s has no half-duplex bit and gives 0xFFFF.
    const bool full = duplex == MELL_FULL_DUPLEX;
    switch (speed) {
        case 10:
            return full ? 0x2 : 0x1;
        case 100:
            return full ? 0x8 : 0x4;
        case 1000:
            return full ? 0x20 : 0x10;
        case 2500:
            return full ? kLink2500Full : kLinkNoRequest;
        default:
            return kLinkNoRequest;
    }
}

// Hands the mode back so that callers can register its name and return or store it in one
// expression. The result of the registration does not affect them.
uint32_t LinkRegisterMode(uint32_t mode, const char* name) {
    static_cast<void>(KopRegisterLinkModeName(mode, name));
    return mode;
}

void LinkLogSettings(const KOP_LINK_SETTINGS& settings) {
    KopDebugPrint(KOP_DEBUG_LINK_RESET, "_KopTambResetLink - New specified settings:\n");
    KopDebugPrint(KOP_DEBUG_LINK_RESET, " AutoNegEnabled               = %d\n", settings.AutoNegEnabled);
    KopDebugPrint(KOP_DEBUG_LINK_RESET, " AutoNegAdvertisedFlowControl = 0x%X\n", settings.AutoNegAdvertisedFlowControl);
    KopDebugPrint(KOP_DEBUG_LINK_RESET, " AutoNegAdvertisedSpeedDuplex = 0x%X\n", settings.AutoNegAdvertisedSpeedDuplex);
    KopDebugPrint(KOP_DEBUG_LINK_RESET, " ForcedSpeedDuplex            = 0x%X\n", settings.ForcedSpeedDuplex);
    KopDebugPrint(KOP_DEBUG_LINK_RESET, " LoopbackMode                 = 0x%X\n", settings.LoopbackMode);
}

constexpr uint64_t kLinkK1Off = 53;         // runs with K1 off whatever the link check chose
constexpr uint64_t kLinkZeltLockLoss = 50;  // its lock-loss workaround stays out of loopback reads
constexpr uint32_t kLinkZeltDiag = 0x6053;  // page 770 register 19 of the rulo PHY
constexpr uint16_t kLinkZeltDiagLinkUp = 0x0100;

// Turns K1 off under the PHY flag; after a link change the rulo PHY (type 9) first gets its
// interconnect diagnostic word for a running link.
void LinkK1Off(mell_hw& hw, bool link_changed) {
    // Without the PHY flag nothing is changed: neither the diagnostic word nor K1 is touched, and
    // the caller is not told.
    if (mell_acquire_phy(&hw) != MELL_SUCCESS) return;
    // The locked form of the write is used because this function already holds the PHY flag. The
    // pointer is tested first, so a PHY without that operation skips the word but still gets K1
    // turned off.
    if (link_changed && hw.phy.type == mell_phy_rulo && hw.phy.ops.write_reg_locked != nullptr) {
        static_cast<void>(hw.phy.ops.write_reg_locked(&hw, kLinkZeltDiag, kLinkZeltDiagLinkUp));
    }
    static_cast<void>(mell_configure_k1_mokvlan(&hw, false));
    // Every path that acquired the flag must reach this release, so a new early return above would
    // leave the PHY held.
    mell_release_phy(&hw);
}

// Brings the link up through the shared code; MAC id 53 then runs without K1, the gigabit PHYs of
// MAC ids 63 and 64 without gear slip.
uint32_t LinkSetUp(KOP_ADAPTER_HANDLE handle, KopTambFamilyState* state) {
    // Carries the position from the push to the matching pop, so the shared code's debug output is
    // raised only around mell_setup_link.
    uint32_t index = 0;
    KopPushDebugPrintMaskIfSet(KOP_DEBUG_LINK_RESET, KOP_DEBUG_SHARED_CODE, &index, true);
    const mell_result result = mell_setup_link(&state->hw);
    KopPopDebugPrintMaskIfSet(KOP_DEBUG_LINK_RESET, index);
    uint32_t status = KOP_SUCCESS;
    if (result == MELL_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_LINK_RESET, "mell_setup_link success\n");
    } else {
        KopDebugPrint(KOP_DEBUG_LINK_RESET, "mell_setup_link failed\n");
        status = KOP_CONFIGURATION_FAILED;
    }
    // The id-specific steps from here on run even when the set-up failed. The returned status
    // still reflects mell_setup_link alone.
    if (handle->MacType == kLinkK1Off) {
        KopDebugPrint(KOP_DEBUG_LINK_RESET, "Reset Link: GORM disabling K1\n");
        // Passing false leaves out the diagnostic word. It is written only from
        // _KopTambGetLinkState, after a link change.
        LinkK1Off(state->hw, false);
    }
    if (handle->MacType == 63 || handle->MacType == 64) {
        KopDebugPrint(KOP_DEBUG_LINK_RESET, "Reset Link: Disabling GearSlip functionality.\n");
        uint16_t value = 0;
        static_cast<void>(KopReadPhyRegister16(handle, 16, &value));
        // Only bit 7 is cleared and the rest of the register is written back as read: 0x00F8
        // becomes 0x0078.
        static_cast<void>(KopWritePhyRegister16(handle, 16, static_cast<uint16_t>(value & ~0x80)));
    }
    return status;
}

// A run of statistics counters: `count` registers from `reg` (step 4, or 8 for low/high pairs) into
// the slots from `slot`, read on the MAC ids the condition admits.
enum class LinkStatFor { All, From3, From3Not70And71, UpTo62, From7UpTo62, From63 };
// Worked row: {0x4128, 74, 2, true} reads 0x4128 and 0x412C into slot 74, then 0x4130 and 0x4134
// into slot 75. With Pair false the registers of a run lie 4 apart and each fills one slot.
struct LinkStatRun {
    uint32_t Reg;
    uint8_t Slot;
    uint8_t Count;
    bool Pair;
    LinkStatFor For;
};

// Slot + Count must stay within KOP_TAMB_STATISTICS_WORDS, as the loop that uses the table does
// not check it; the highest slot here is 76. A register can change its slot with the MAC id:
// 0x403C goes to slot 13 on ids 3 to 62 and to slot 64 from 63 on. Those two conditions must not
// overlap, since the first read would clear the counter for the second.
constexpr LinkStatRun kLinkStatRuns[] = {
    {0x4080, 29, 1, false, LinkStatFor::All},    {0x4018, 6, 3, false, LinkStatFor::All},
    {0x4028, 9, 1, false, LinkStatFor::All},     {0x4030, 10, 1, false, LinkStatFor::All},
    {0x40D8, 44, 8, false, LinkStatFor::All},    {0x404C, 16, 1, false, LinkStatFor::All},
    {0x4054, 18, 1, false, LinkStatFor::All},    {0x40C8, 41, 1, true, LinkStatFor::All},
    {0x4090, 31, 1, true, LinkStatFor::All},     {0x4034, 11, 1, false, LinkStatFor::From3Not70And71},
    {0x40F8, 52, 2, false, LinkStatFor::From3},  {0x4074, 26, 1, false, LinkStatFor::All},
    {0x4008, 2, 1, false, LinkStatFor::All},     {0x4038, 12, 1, false, LinkStatFor::All},
    {0x4010, 4, 2, false, LinkStatFor::All},     {0x4040, 14, 1, false, LinkStatFor::All},
    {0x4048, 15, 1, false, LinkStatFor::All},    {0x4050, 17, 1, false, LinkStatFor::All},
    {0x4058, 19, 1, false, LinkStatFor::All},    {0x405C, 20, 6, false, LinkStatFor::All},
    {0x4078, 27, 2, false, LinkStatFor::All},    {0x40A0, 32, 5, false, LinkStatFor::All},
    {0x4088, 30, 1, true, LinkStatFor::All},     {0x40C0, 40, 1, true, LinkStatFor::All},
    {0x400C, 3, 1, false, LinkStatFor::From3},   {0x403C, 13, 1, false, LinkStatFor::UpTo62},
    {0x40B4, 37, 3, false, LinkStatFor::From7UpTo62}, {0x402C, 63, 1, false, LinkStatFor::From63},
    {0x403C, 64, 1, false, LinkStatFor::From63}, {0x4044, 65, 1, false, LinkStatFor::From63},
    {0x40FC, 66, 1, false, LinkStatFor::From63}, {0x4104, 67, 4, false, LinkStatFor::From63},
    {0x411C, 71, 1, false, LinkStatFor::From63}, {0x4118, 72, 1, false, LinkStatFor::From63},
    {0x4124, 73, 1, false, LinkStatFor::From63}, {0x4128, 74, 2, true, LinkStatFor::From63},
    {0x4138, 76, 1, false, LinkStatFor::From63}, {0x40B4, 37, 3, false, LinkStatFor::From63},
};

bool LinkStatApplies(LinkStatFor which, uint64_t id) {
    switch (which) {
        case LinkStatFor::All:
            return true;
        case LinkStatFor::From3:
            return id >= 3;
        case LinkStatFor::From3Not70And71:
            return id >= 3 && id != 70 && id != 71;
        case LinkStatFor::UpTo62:
            // Despite its name this condition has a lower bound too: MAC ids 0 to 2 are left out.
            return id >= 3 && id <= 62;
        case LinkStatFor::From7UpTo62:
            return id >= 7 && id <= 62;
        case LinkStatFor::From63:
            return id >= 63;
    }
    return false;
}

}  // namespace

// Adds what the hardware counted since the last read to the running totals in the family state,
// then copies all the totals out. Slots that no row fills for this MAC id are copied as they
// stand.
uint32_t _KopTambGetAdapterStatistics(KOP_ADAPTER_HANDLE handle, void* buffer, uint32_t size) {
    KopTambFamilyState* state = LinkState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    static_cast<void>(KopUpdateTxRxStatistics(handle, 1, 1));
    static_cast<void>(KopGetHwStatFailures(handle));
    const uint64_t id = handle->MacType;
    for (const LinkStatRun& run : kLinkStatRuns) {
        if (!LinkStatApplies(run.For, id)) continue;
        for (uint32_t i = 0; i < run.Count; ++i) {
            // The hardware counters clear when read; a pair is read low word first.
            const uint32_t reg = run.Reg + i * (run.Pair ? 8 : 4);
            uint64_t value = LinkRead(handle, reg);
            // The high word is widened to 64 bits before the shift; a 32-bit shift by 32 would be
            // undefined. Low 5 and high 1 give 0x100000005.
            if (run.Pair) value |= uint64_t{LinkRead(handle, reg + 4)} << 32;
            // Adding is essential: the read has just cleared the register, so a plain assignment
            // would lose the earlier counts.
            state->statistics[run.Slot + i] += value;
        }
    }
    // The buffer is checked only after the counters are gathered. A call with a null or short
    // buffer still updates the totals, and the next good call returns those counts.
    if (buffer == nullptr) return KOP_INVALID_PARAMETER;
    if (size < kLinkStatisticsBytes) return KOP_NOT_ENOUGH_SPACE;
    std::memcpy(buffer, state->statistics, kLinkStatisticsBytes);
    return KOP_SUCCESS;
}

// Applies the settings, brings up either the link or a loopback, then reads the link state back.
// With null settings the stored ones supply the loopback choice, and the shared code's fields stay
// as they are. The caller's settings record can be changed: its LoopbackMode comes back as none
// after a link set-up.
uint32_t _KopTambResetLink(KOP_ADAPTER_HANDLE handle, KOP_LINK_SETTINGS* settings, KOP_LINK_STATE* link_state) {
    KopDebugPrint(KOP_DEBUG_LINK_RESET | KOP_DEBUG_SDK_FUNCTION, "Entering _KopTambResetLink ....\n");
    KopTambFamilyState* state = LinkState(handle);
    if (state == nullptr) {
        KopDebugPrint(KOP_DEBUG_LINK_RESET, "KopTamb failed because parameters were invalid\n");
        return KOP_ADAPTER_HANDLE_INVALID;
    }
    KOP_LINK_SETTINGS stored{};
    KOP_LINK_STATE own_state{};
    KOP_LINK_SETTINGS* in_use = &stored;
    if (settings == nullptr) {
        static_cast<void>(KopGetLinkSettings(handle, &stored));
    } else {
        // The shared code works from its own fields, so they must be filled before LinkSetUp calls
        // mell_setup_link.
        state->hw.mac.autoneg = settings->AutoNegEnabled;
        state->hw.fc.requested_mode = settings->AutoNegAdvertisedFlowControl;
        state->hw.phy.autoneg_advertised = LinkAdvertised(settings->AutoNegAdvertisedSpeedDuplex);
        state->hw.phy.autoneg_wait_to_complete = settings->FamilyFlag;
        state->hw.mac.forced_speed_duplex = static_cast<uint8_t>(settings->ForcedSpeedDuplex);
        // Copied before LoopbackMode is rewritten below, so the handle keeps the mode the caller
        // asked for.
        handle->LinkSettings = *settings;
        LinkLogSettings(*settings);
        in_use = settings;
    }
    uint32_t status = KOP_SUCCESS;
    if (in_use->LoopbackMode == KOP_TAMB_LOOPBACK_NONE) {
        // Turn any loopback off first, then set the link up as without a loopback request.
        static_cast<void>(_KopTambSetLoopbackMode(handle, in_use));
        // Rewriting the mode sends this case into the set-up branch below. A caller that passes
        // 0xFFFF itself gets there without the loopback-off call.
        in_use->LoopbackMode = kLinkNoRequest;
    }
    if (in_use->LoopbackMode == kLinkNoRequest) {
        status = LinkSetUp(handle, state);
        // Replaces the internal no-request value, so the record leaves with a real loopback mode.
        in_use->LoopbackMode = KOP_TAMB_LOOPBACK_NONE;
    } else {
        // A loopback request takes the place of the link set-up; LinkSetUp is not called on this
        // path.
        status = _KopTambSetLoopbackMode(handle, in_use) ? KOP_SUCCESS : KOP_CONFIGURATION_FAILED;
    }
    KOP_LINK_STATE* report = link_state;
    // The link test below needs a record even when the caller wants none, so a local one stands
    // in.
    if (report == nullptr) {
        own_state.Size = kLinkRecordSize;
        report = &own_state;
    }
    KopDebugPrint(KOP_DEBUG_LINK_RESET, "Calling KopGetLinkState\n");
    static_cast<void>(_KopTambGetLinkState(handle, report));
    // A missing link outranks the earlier result: a failed set-up or loopback is then also
    // reported as KOP_ADAPTER_HAS_NO_LINK.
    if (report->LinkEstablished == 0) status = KOP_ADAPTER_HAS_NO_LINK;
    if (handle->MacType == 69) KopDelayMilliseconds(100);
    return status;
}

uint32_t _KopTambGetLinkState(KOP_ADAPTER_HANDLE handle, KOP_LINK_STATE* link_state) {
    KopTambFamilyState* state = LinkState(handle);
    // Worked out ahead so that one log line serves both refusals. A null record takes precedence
    // over a bad handle.
    const uint32_t refused = link_state == nullptr ? KOP_INVALID_PARAMETER : KOP_ADAPTER_HANDLE_INVALID;
    if (link_state == nullptr || state == nullptr) {
        KopDebugPrint(KOP_DEBUG_GET_LINK, "_KopTambGetLinkState: returning(%08X)\n", refused);
        return refused;
    }
    mell_hw& hw = state->hw;
    // Cleared first and set again only on a change, so the shared code does not act on a request
    // left from an earlier call.
    hw.mac.link_check_pending = 0;
    if (KopHasLinkChanged(handle)) {
        hw.mac.link_check_pending = 1;
        if ((handle->InitFlags & 0xFF000000u) != 0) {
            static_cast<void>(mell_check_for_link(&hw));
            if (handle->MacType == kLinkK1Off) {
                KopDebugPrint(KOP_DEBUG_GET_LINK, "GORM disabling K1\n");
                // Passing true gives the rulo PHY its diagnostic word before K1 goes off. K1 is
                // turned off again here because the link check just made may have chosen
                // otherwise.
                LinkK1Off(hw, true);
            }
        }
    }
    uint32_t loopback = 0;
    // MediaType is an input here: whether it is nonzero is passed on to the loopback query. It is
    // overwritten near the end, so a record used again carries the previous answer into this call.
    static_cast<void>(_KopTambGetLoopbackState(handle, &loopback, link_state->MediaType != 0));
    link_state->LoopbackMode = loopback;
    // Speed stays at none unless a branch below finds one, for example on copper with neither link
    // nor loopback.
    link_state->LinkSpeedDuplex = kLinkNoRequest;
    if (hw.phy.media_type == mell_media_type_internal_serdes) {
        // Cleared so that the answer comes from the check on the next line and not from an earlier
        // one.
        hw.mac.serdes_has_link = 0;
        static_cast<void>(mell_check_for_link(&hw));
        link_state->LinkEstablished = hw.mac.serdes_has_link;
        uint32_t speeds = 0;
        static_cast<void>(KopGetLinkCapabilities(handle, &speeds));
        // SerDes speed is taken from the capabilities, highest first, and not measured; it is
        // filled in even when the link is down. If neither 2500 nor 1000 full is in the mask, 100
        // full is reported.
        link_state->LinkSpeedDuplex = (speeds & kLink2500Full) != 0   ? kLink2500Full
                                      : (speeds & kLink1000Full) != 0 ? kLink1000Full
                                                                      : kLink100Full;
    } else if (hw.phy.media_type == mell_media_type_copper) {
        uint16_t status = 0;
        // The link bit of PHY register 1 latches low: after a drop, the first read still shows
        // link down. This read clears the latch and its value is discarded; the second one gives
        // the present state.
        static_cast<void>(KopReadPhyRegister16(handle, 1, &status));
        status = 0;
        static_cast<void>(KopReadPhyRegister16(handle, 1, &status));
        link_state->LinkEstablished = (status & 0x4) != 0 ? 1 : 0;
        KopDebugPrint(KOP_DEBUG_GET_LINK, "Loopback mode %d\n", static_cast<int>(link_state->LoopbackMode));
        // A loopback can run without an external link, so speed and duplex are asked for in that
        // case too.
        if (link_state->LinkEstablished != 0 || link_state->LoopbackMode != 0) {
            // A loopback must not trip the interconnect's lock-loss workaround (PHY resets).
            const bool lock_loss_port = handle->MacType == kLinkZeltLockLoss;
            // Remembers whether the workaround was on, so that the line after the query restores
            // it only then. The port test comes first, so other MAC ids never make the call.
            const bool lock_loss = lock_loss_port && mell_get_zelt_lock_loss_workaround_mokvlan(&hw);
            if (lock_loss_port && link_state->LoopbackMode != 0) {
                KopDebugPrint(KOP_DEBUG_GET_LINK, "Disable zetl lock loss for loopback mode %d\n",
                              static_cast<int>(link_state->LoopbackMode));
                mell_set_zelt_lock_loss_workaround_mokvlan(&hw, false);
            }
            uint16_t speed = 0;
            uint16_t duplex = 0;
            // If the query fails, LinkSpeedDuplex keeps the 0xFFFF set above.
            if (mell_get_link_up_info(&hw, &speed, &duplex) == MELL_SUCCESS) {
                link_state->LinkSpeedDuplex = LinkSpeedBit(speed, duplex);
            }
            if (lock_loss && link_state->LoopbackMode != 0) mell_set_zelt_lock_loss_workaround_mokvlan(&hw, true);
        }
    } else {
        // Fibre and other media go by the MAC's own link bit and have one fixed speed, 1000 full,
        // while the link is up.
        const bool up = (LinkRead(handle, MELL_STATUS) & kLinkStatusLinkUp) != 0;
        link_state->LinkEstablished = up ? 1 : 0;
        link_state->LinkSpeedDuplex = up ? kLink1000Full : kLinkNoRequest;
    }
    link_state->MediaPresent = link_state->LinkEstablished;
    // This is the requested flow control mode, not one negotiated with the link partner.
    link_state->LinkFlowControl = hw.fc.requested_mode;
    link_state->MediaType = KopGetMediaType(handle);
    KopDebugPrint(KOP_DEBUG_GET_LINK, "_KopTambGetLinkState: returning(%08X)\n", KOP_SUCCESS);
    KopDebugPrint(KOP_DEBUG_GET_LINK, " LinkEstablished = %d\n", link_state->LinkEstablished);
    KopDebugPrint(KOP_DEBUG_GET_LINK, " LinkSpeedDuplex = 0x%x\n", link_state->LinkSpeedDuplex);
    KopDebugPrint(KOP_DEBUG_GET_LINK, " MediaType       = %d\n", static_cast<int>(link_state->MediaType));
    KopDebugPrint(KOP_DEBUG_GET_LINK, " LoopbackMode    = 0x%x\n", link_state->LoopbackMode);
    return KOP_SUCCESS;
}

// Returns the copy held in the handle, which _KopTambResetLink fills when given settings. The
// hardware is not read.
uint32_t _KopTambGetLinkSettings(KOP_ADAPTER_HANDLE handle, KOP_LINK_SETTINGS* settings) {
    if (settings == nullptr) return KOP_INVALID_PARAMETER;
    if (LinkState(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    *settings = handle->LinkSettings;
    return KOP_SUCCESS;
}

// Reads the register, while the setter below only stores a value. A pause time just set therefore
// need not show here before the next link set-up.
uint32_t _KopTambGetFlowControlPauseTime(KOP_ADAPTER_HANDLE handle, uint32_t* pause_time) {
    if (pause_time == nullptr) return KOP_INVALID_PARAMETER;
    if (LinkState(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    *pause_time = LinkRead(handle, MELL_FCTTV);
    return KOP_SUCCESS;
}

uint32_t _KopTambSetFlowControlPauseTime(KOP_ADAPTER_HANDLE handle, uint16_t pause_time) {
    KopTambFamilyState* state = LinkState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    // Taken up by the next link set-up.
    state->hw.fc.pause_time = pause_time;
    return KOP_SUCCESS;
}

// A refused handle answers false, which looks the same as no change.
bool _KopTambHasLinkChanged(KOP_ADAPTER_HANDLE handle) {
    if (LinkState(handle) == nullptr) return false;
    return (LinkRead(handle, kLinkIcr) & kLinkIcrLinkChange) != 0;
}

uint32_t _KopTambGetNumberOfRarEntries(KOP_ADAPTER_HANDLE handle) {
    const KopTambFamilyState* state = LinkState(handle);
    return state == nullptr ? 0 : state->hw.mac.rar_entry_count;
}

uint32_t _KopTambSetMacAddress(KOP_ADAPTER_HANDLE handle, uint32_t index, uint8_t* address) {
    KopTambFamilyState* state = LinkState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    const uint64_t id = handle->MacType;
    // MAC id 64 and ids from 66 up have 24 entries, while 65 and the ids below 64 have 8. Index 8
    // is thus refused on id 65 and accepted on 66. The limit comes from the id, not from
    // rar_entry_count.
    const uint32_t entries = id == 64 || id > 65 ? 24 : 8;
    if (index >= entries || address == nullptr) return KOP_INVALID_PARAMETER;
    static_cast<void>(mell_rar_set(&state->hw, address, index));
    return KOP_SUCCESS;
}

// On entry length is the size of the text buffer. It is changed only when the buffer is too small,
// so the caller can allocate that much and call again.
uint32_t _KopTambReadPartNumberString(KOP_ADAPTER_HANDLE handle, char* text, uint32_t* length) {
    KopTambFamilyState* state = LinkState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (length == nullptr) return KOP_INVALID_PARAMETER;
    const uint64_t id = handle->MacType;
    if (id == 71 || (id == 70 && KopGetFlashProgrammingMode(handle) == 2)) {
        // These ports are not asked for a part number. The 4 counts the three characters and the
        // terminating null.
        KopStringCopy(text, *length, "N/A", 4);
        return KOP_SUCCESS;
    }
    const mell_result result = mell_read_pba_string(&state->hw, reinterpret_cast<uint8_t*>(text), *length);
    if (result == MELL_SUCCESS) return KOP_SUCCESS;
    if (result == MELL_ERR_NOT_SUPPORTED || result == MELL_NOT_IMPLEMENTED) return KOP_NOT_IMPLEMENTED;
    if (result == MELL_ERR_NO_SPACE) {
        // The size the caller needs: 11 for a number, twice the block's words less one for text.
        uint32_t needed = 0;
        // If the length cannot be read either, the caller's value stays as it was, still with
        // KOP_NOT_ENOUGH_SPACE.
        if (mell_read_pba_length(&state->hw, &needed) == MELL_SUCCESS) *length = needed;
        return KOP_NOT_ENOUGH_SPACE;
    }
    return KOP_FAILED_READ_EEPROM_EEPROM_IMAGE;
}

uint32_t _KopTambClearAdapterStatistics(KOP_ADAPTER_HANDLE handle) {
    KopTambFamilyState* state = LinkState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    // Both places must be cleared: counts left in the hardware would be added to the zeroed totals
    // by the next _KopTambGetAdapterStatistics.
    mell_clear_hw_cntrs(&state->hw);
    std::memset(state->statistics, 0, kLinkStatisticsBytes);
    return KOP_SUCCESS;
}

// The answers are 0 for copper, 1 for fibre or SerDes, 2 when there is no module or no family
// state, and 3 for other media. The module test comes first, so an empty cage gives 2 whatever the
// media type says.
uint32_t _KopTambGetSfpType(KOP_ADAPTER_HANDLE handle) {
    const KopTambFamilyState* state = _KopTambGetFamilyState(handle);
    if (state == nullptr || state->hw.device_specific.brindo.sfp_module_present == 0) return 2;
    switch (state->hw.phy.media_type) {
        case mell_media_type_copper:
            return 0;
        case mell_media_type_fiber:
        case mell_media_type_internal_serdes:
            return 1;
        default:
            return 3;
    }
}

uint32_t _KopTambGetLinkMode(KOP_ADAPTER_HANDLE handle) {
    if (LinkState(handle) == nullptr || handle->MacType < kLinkFirstModes) {
        return LinkRegisterMode(kLinkModeUnknown, "Unknown");
    }
    // Bits 23:22 select the mode. For example, 0x00800000 shifted right by 22 gives 2, SGMII.
    switch ((LinkRead(handle, MELL_CTRL_EXT) >> 22) & 0x3) {
        case 0:
            return LinkRegisterMode(kLinkModeCopper, "Copper");
        case 1:
            // The field has one value for both backplane speeds, so the role and the STATUS bits
            // tell 2.5 Gb/s from 1 Gb/s.
            if (handle->MacType == kLinkPloda && KopTambHasRole(handle, KOP_TAMB_ROLE_BACKPLANE_2500) &&
                LinkBackplane2500(handle)) {
                return LinkRegisterMode(kLinkModeKx2500, "2500BASE-KX");
            }
            return LinkRegisterMode(kLinkModeKx, "1000BASE-KX");
        case 2:
            return LinkRegisterMode(kLinkModeSgmii, "SGMII");
        default:
            return LinkRegisterMode(kLinkModeSerdes, "SerDes");
    }
}

// The modes array must have room for four entries, as count is only written and never read as a
// size. MAC ids 63 to 65 fill three entries, ids from 66 up fill four.
uint32_t _KopTambGetSupportedLinkMode(KOP_ADAPTER_HANDLE handle, uint32_t* modes, uint32_t* count) {
    if (LinkState(handle) == nullptr || handle->MacType < kLinkFirstModes) return KOP_ADAPTER_DOES_NOT_SUPPORT_FEATURE;
    if (modes == nullptr || count == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t n = 0;
    modes[n++] = LinkRegisterMode(kLinkModeCopper, "Copper");
    modes[n++] = LinkRegisterMode(kLinkModeSgmii, "SGMII");
    modes[n++] = LinkRegisterMode(kLinkModeSerdes, "SerDes");
    if (handle->MacType >= kLinkFirstHespa) modes[n++] = LinkRegisterMode(kLinkModeKx, "1000BASE-KX");
    *count = n;
    return KOP_SUCCESS;
}

uint32_t _KopTambSetLinkMode(KOP_ADAPTER_HANDLE handle, uint32_t mode, uint32_t /*index*/) {
    if (LinkState(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    const uint64_t id = handle->MacType;
    if (id < kLinkFirstModes) return KOP_ADAPTER_DOES_NOT_SUPPORT_FEATURE;
    constexpr uint32_t kModeField = 0x00C00000;  // CTRL_EXT bits 23:22
    constexpr uint32_t kKumCtrl = 0x34;
    constexpr uint32_t kEecdBit8 = 0x100;
    constexpr uint32_t kPcsSerdesBits = 0x50000;  // PCS_LCTL bits 16 and 18
    // The mode field starts cleared, so each case only has to set its own bits; copper is the
    // value 0 and sets none.
    uint32_t ctrl_ext = LinkRead(handle, MELL_CTRL_EXT) & ~kModeField;
    uint32_t kum = LinkRead(handle, kKumCtrl);
    uint32_t pcs = LinkRead(handle, MELL_PCS_LCTL);
    uint32_t ctrl = LinkRead(handle, MELL_CTRL);
    const bool newer = id >= kLinkFirstHespa;
    // CTRL, KUM CTRL and PCS_LCTL first, CTRL_EXT last (its status is the answer).
    auto write_port = [&]() {
        // The values are captured by reference, so the registers get what the switch case has
        // changed by the time of the call.
        static_cast<void>(KopWriteMacRegister32(handle, MELL_CTRL, ctrl));
        static_cast<void>(KopWriteMacRegister32(handle, kKumCtrl, kum));
        static_cast<void>(KopWriteMacRegister32(handle, MELL_PCS_LCTL, pcs));
    };
    switch (mode) {
        case kLinkModeSgmii:
            ctrl_ext |= 0x00800000;
            if (id <= 64) {
                // With EECD bit 8 clear, CTRL_EXT is written twice: here with bit 10 set, then at
                // the end with bit 10 still set and bit 6 cleared. MAC id 65 takes neither branch
                // and changes only the mode field.
                if ((LinkRead(handle, MELL_EECD) & kEecdBit8) == 0) {
                    static_cast<void>(KopWriteMacRegister32(handle, MELL_CTRL_EXT, ctrl_ext | 0x400));
                    ctrl_ext = (ctrl_ext | 0x400) & ~0x40u;
                }
            } else if (newer) {
                kum &= ~0x4u;
                pcs = (pcs & ~0x40000u) | 0x10000;
                static_cast<void>(KopWriteMacRegister32(handle, kKumCtrl, kum));
                static_cast<void>(KopWriteMacRegister32(handle, MELL_PCS_LCTL, pcs));
            }
            break;
        case kLinkModeSerdes:
            // MAC ids 63 to 65 keep the field clear, as for copper.
            if (newer) {
                ctrl_ext |= kModeField;
                pcs |= kPcsSerdesBits;
                kum |= 0x4;
                ctrl |= 0x80;
                write_port();
            }
            break;
        case kLinkModeKx:
            // Refused before any register is written, so the port keeps its present mode.
            if (!newer) return KOP_INVALID_PARAMETER;
            ctrl_ext |= 0x00400000;
            pcs &= ~kPcsSerdesBits;
            kum &= ~0x4u;
            ctrl |= 0xA40;
            write_port();
            break;
        case kLinkModeCopper:
            // Takes back bit 10, which the SGMII case sets under the same condition.
            if (id <= 64 && (LinkRead(handle, MELL_EECD) & kEecdBit8) == 0) ctrl_ext &= ~0x400u;
            break;
        default:
            break;
    }
    // Only this last write decides the result; the statuses of the earlier writes are dropped.
    return KopWriteMacRegister32(handle, MELL_CTRL_EXT, ctrl_ext);
}

// Tells whether a valid receive address entry holds this address for the pool the queue belongs
// to. The address must point to at least six bytes.
bool _KopTambCheckMacAdrForQueue(KOP_ADAPTER_HANDLE handle, uint8_t* address, uint32_t queue) {
    if (address == nullptr) return false;
    uint32_t pools = 0;
    uint32_t queues_per_pool = 0;
    uint8_t pool_mode = 0;
    static_cast<void>(KopGetNoOfZonqPoolsSupported(handle, &pools, &queues_per_pool, &pool_mode));
    // Queues are spread over the pools in turn: with 8 pools, queue 11 belongs to pool 3. Without
    // pools the queue number is used directly, which also avoids a division by zero.
    const uint32_t wanted = pools != 0 ? queue % pools : queue;
    const uint32_t entries = KopGetNumberOfRarEntries(handle);
    for (uint32_t index = 0; index < entries; ++index) {
        uint8_t entry[6] = {};
        uint64_t pool = 0;
        uint8_t valid = 0;
        // An entry that cannot be read is skipped, so one failure does not end the search.
        if (KopGetRarEntry(handle, index, entry, &pool, &valid) != KOP_SUCCESS) continue;
        if (valid != 0 && pool == wanted && std::memcmp(entry, address, sizeof entry) == 0) return true;
    }
    return false;
}

uint32_t _KopTambSetLineLoopback(KOP_ADAPTER_HANDLE handle, uint8_t enable) {
    const KopTambFamilyState* state = LinkState(handle);
    if (state == nullptr || KopGetMediaType(handle) != kLinkMediaCopper) return KOP_NOT_IMPLEMENTED;
    const uint32_t phy = state->hw.phy.type;
    // These two PHY types are accepted on any MAC id, whereas the m88 below is accepted only with
    // MAC id 30. Other pairings and media other than copper answer KOP_NOT_IMPLEMENTED without
    // touching the PHY.
    if (phy == mell_phy_vuz || phy == mell_phy_vorp) return _KopTambSetLineLoopbackBit(handle, enable != 0, 2, 21);
    if (handle->MacType == 30 && phy == mell_phy_m88) return _KopTambSetLineLoopbackBit(handle, enable != 0, 0, 20);
    return KOP_NOT_IMPLEMENTED;
}
