// Adapter module 5: the link of a 40G adapter: link state (through the firmware or the registers),
// media type, link modes and the link modes the PHY supports, link capabilities in speed codes,
// supported physical layers, the module (SFP) type, link-change events, the stored link settings,
// the link reset with new settings, setting one link mode, forward error correction, and the
// external PHY's LED blink.
#include <cstring>

#include "brak_adminq.h"
#include "brak_common.h"
#include "brak_i.h"
#include "brak_i_ops.h"
#include "brak_osdep.h"
#include "brak_phy.h"
#include "kop.h"
#include "kopdeviceids.h"

namespace {

// Translates between the firmware's bit masks and the access layer's codes with the tables at the
// top, working from a PHY abilities buffer or from the link information held in the hardware
// structure after an admin-queue query. Changes follow a read, modify and submit pattern:
// abilities are read, PlinkConfigFrom turns them into a configuration, a few fields are replaced
// and the whole is sent back, so untouched fields keep their values. A reset stores its settings
// in the handle, setting the FEC mode updates the same copy, and a reset without settings replays
// it. Queries that acquire the tools queue can call others that acquire it again, so acquisition
// has to nest.
constexpr uint32_t kPlinkLogLink = KOP_DEBUG_GET_LINK;
constexpr uint32_t kPlinkLogReset = KOP_DEBUG_LINK_RESET;
constexpr uint32_t kPlinkInitFirmwareRoad = 0x10000000;
constexpr uint32_t kPlinkStateSize = 36;
// A request for the port's own speed, which is no row of kPlinkSpeedMap. The reset turns it into a
// speed bit by itself and leaves it out when it checks for unsupported speeds.
constexpr uint32_t kPlinkNativeSpeed = 0x8000;
constexpr uint32_t kPlinkMediaAttempts = 10;
constexpr uint32_t kPlinkMediaWaitMs = 100;
// Counts the first read as well, so at most four waits lie between the reads.
constexpr uint32_t kPlinkCapabilityReads = 5;
constexpr uint32_t kPlinkCapabilityFirstWaitMs = 100;
constexpr uint32_t kPlinkCapabilitySettleMs = 10;
constexpr uint32_t kPlinkFirmwareRoadMajor = 6;
// Compared with the admin queue's last status. A capability read is repeated only when this status
// and the unknown-PHY error come together.
constexpr uint32_t kPlinkUnknownPhyCode = 5;

// Access-layer media type codes.
constexpr uint32_t kPlinkMediaCopper = 0, kPlinkMediaFiber = 1, kPlinkMediaDirectAttach = 6, kPlinkMediaBackplane = 7,
                   kPlinkMediaUnknown = 0xFFFF;

// Pause registers of the port.
constexpr uint32_t kPlinkTransmitPause = 0x1E4640;
constexpr uint32_t kPlinkReceivePause = 0x1E2400;
constexpr uint32_t kPlinkPauseRefresh = 0x1C0980;
// Highest offset PlinkPauseRegister will touch. An offset beyond it makes that call do nothing.
constexpr uint32_t kPlinkRegisterWindowLast = 0x3FFFFF;
constexpr uint32_t kPlinkLinkStatus = 0x1E2420;

// Firmware speed bits and access-layer speed codes.
constexpr uint32_t kPlinkSpeedMap[][2] = {
    {0x01, 0x400}, {0x02, 0x08}, {0x04, 0x20}, {0x08, 0x80}, {0x10, 0x200}, {0x20, 0x100}, {0x40, 0x1000}, {0x80, 0x800},
};

// Wants exactly one speed bit, since it compares for equality: 0x10 gives 0x200, while a
// combination such as 0x18 matches no row and gives 0, as does an unknown speed.
uint32_t PlinkSpeedCode(uint32_t firmware) {
    for (const auto& row : kPlinkSpeedMap)
        if (row[0] == firmware) return row[1];
    return 0;
}

// Maps a whole set of speed codes, unlike PlinkSpeedCode: 0x280 holds 0x80 and 0x200 and becomes
// 0x08 | 0x10 = 0x18. Codes without a row, among them kPlinkNativeSpeed, are dropped silently, so
// the caller has to handle them.
uint8_t PlinkFirmwareSpeeds(uint32_t codes) {
    uint32_t bits = 0;
    for (const auto& row : kPlinkSpeedMap)
        if (codes & row[1]) bits |= row[0];
    if (codes & 0x04) bits |= 0x02;  // 100 Mb/s half duplex asks for 100 Mb/s
    return static_cast<uint8_t>(bits);
}

// Link-mode codes of the PHY types.
struct PlinkModeName {
    // The access-layer code that the link-mode functions return. A code needs a row here for its
    // name to be registered.
    uint32_t Code;
    const char* Name;
};
constexpr PlinkModeName kPlinkModeNames[] = {
    {3, "SGMII"},
    {13, "KX 1gb"},
    {12, "KX4 10gb No AN"},
    {17, "KR 10gb Serial No Backplane AN"},
    {28, "KR4 40gb Serial No Backplane AN"},
    {6, "XAUI 10gb No AN"},
    {18, "XFI 10gb Serial No Backplane AN"},
    {16, "SFI 10gb Serial No Backplane AN"},
    {29, "XLAUI"},
    {30, "XLPPI"},
    {32, "CR4 40gb"},
    {31, "CR1 10gb"},
    {58, "AOC/ACC 10gb"},
    {65, "AOC/ACC 40gb"},
    {2, "Copper"},
    {35, "SR 10gb"},
    {33, "LR 10gb"},
    {36, "SR4 40gb"},
    {34, "LR4 40gb"},
    {66, "1000BASE-SX"},
    {67, "1000BASE-LX"},
    {68, "1000BASE-T Optical"},
    {27, "KR2 20gb Serial No Backplane AN"},
    {37, "KR 25gb"},
    {38, "CR 25gb"},
    {39, "SR 25gb"},
    {40, "LR 25gb"},
    {41, "AOC 25gb"},
    {42, "ACC 25gb"},
};

// Registers the name at the moment a code is handed out, so a caller can print the code it has
// just received. A code without a row comes back unchanged and unregistered.
uint32_t PlinkRegister(uint32_t code) {
    for (const auto& row : kPlinkModeNames)
        if (row.Code == code) return KopRegisterLinkModeName(code, row.Name);
    return code;
}

// PHY type -> link-mode code (0: unknown).
uint32_t PlinkModeOfPhyType(uint32_t type) {
    static constexpr uint8_t kCodes[37] = {3,  13, 12, 17, 28, 6,  18, 16, 29, 30, 32, 31, 58, 65, 0,  0,  0,  2,  2,
                                           2,  35, 33, 31, 31, 32, 36, 34, 66, 67, 68, 27, 37, 38, 39, 40, 41, 42};
    if (type < 37) return kCodes[type];
    if (type == 48 || type == 49) return 2;
    return 0;
}

// PHY-type sets of the link modes.
struct PlinkModeSet {
    uint32_t Code;
    // Bits of the 32-bit PHY-type mask, bit n standing for PHY type n. For code 32 the mask
    // 0x1000400 holds bits 10 and 24, the two types that PlinkModeOfPhyType also maps to 32.
    uint32_t Mask;
    // Bits of the abilities' byte 13, which carries PHY types that don't fit in the 32-bit mask.
    // Rows such as code 37 have an empty Mask and are found through this byte alone.
    uint8_t Extended;
};
constexpr PlinkModeSet kPlinkModeSets[] = {
    {3, 0x1, 0},          {13, 0x2, 0},          {12, 0x4, 0},      {17, 0x8, 0},        {28, 0x10, 0},
    {6, 0x20, 0},         {18, 0x40, 0},         {16, 0x80, 0},     {29, 0x100, 0},      {30, 0x200, 0},
    {32, 0x1000400, 0},   {31, 0xC00800, 0},     {2, 0xE0000, 0xC0}, {35, 0x100000, 0},  {33, 0x200000, 0},
    {36, 0x2000000, 0},   {34, 0x4000000, 0},    {27, 0x40000000, 0}, {37, 0, 0x01},     {38, 0, 0x02},
    {39, 0, 0x04},        {40, 0, 0x08},
};

// Physical-layer bits of the PHY types (-1: none) and of the extended byte's bits.
constexpr int8_t kPlinkLayerOfType[31] = {20, 9,  7,  11, 14, 12, 21, 22, 23, 24, 15, 16, -1, -1, -1, -1,
                                          -1, 2,  1,  0,  6,  4,  3,  16, 15, 17, 18, -1, -1, -1, 19};
constexpr int8_t kPlinkLayerOfExtended[8] = {25, 26, 27, 25, -1, -1, 32, 33};

// SFP type of the PHY types with a fixed answer (-1: ask the module).
int32_t PlinkSfpOfPhyType(uint32_t type) {
    if ((type >= 1 && type <= 4) || type == 12 || type == 13 || type == 20 || type == 21 ||
        (type >= 25 && type <= 31) || (type >= 33 && type <= 35))
        return 1;
    if (type == 10 || type == 11 || (type >= 17 && type <= 19) || (type >= 22 && type <= 24) || type == 32 ||
        type == 36 || type == 48 || type == 49)
        return 0;
    return -1;
}

// The public functions test the result for null before they use it. PlinkPauseRegister doesn't,
// because the reset that calls it has already made that test.
KopBrakFamilyState* PlinkState(KOP_ADAPTER_HANDLE handle) { return _KopBrakState(handle); }

// Starts from 0, so a query that fails without writing its output reads as loopback mode 0.
uint32_t PlinkLoopbackMode(KOP_ADAPTER_HANDLE handle) {
    uint32_t mode = 0;
    _KopBrakGetLoopbackMode(handle, &mode);
    return mode;
}

bool PlinkHasRole(KOP_ADAPTER_HANDLE handle, uint16_t roles) { return _KopBrakDeviceHasRole(handle->Ids.DeviceId, roles); }

bool PlinkFirstPfFirmware6(KOP_ADAPTER_HANDLE handle, const brak_hw& hw) {
    return handle->MacType == KOP_BRAK_MAC_FIRST_PF && hw.aq.fw_maj_ver >= kPlinkFirmwareRoadMajor;
}

// Uses the same condition as PlinkFirstPfFirmware6, since above 5 and at least 6 are the same for
// a whole number. On other adapters the abilities pass through unchanged.
uint8_t PlinkAutonegBitCleared(KOP_ADAPTER_HANDLE handle, const brak_hw& hw, uint8_t abilities) {
    if (handle->MacType == KOP_BRAK_MAC_FIRST_PF && hw.aq.fw_maj_ver > 5) abilities &= static_cast<uint8_t>(~0x10);
    return abilities;
}

// Builds the configuration to submit from the abilities' bytes, joining multi-byte fields with the
// low byte first, so bytes 01 02 00 00 give a phy_type of 0x201. Callers start from this copy and
// replace just the fields they mean to change.
brak_phy_config PlinkConfigFrom(const uint8_t* a) {
    brak_phy_config config{};
    config.phy_type = uint32_t{a[0]} | uint32_t{a[1]} << 8 | uint32_t{a[2]} << 16 | uint32_t{a[3]} << 24;
    config.link_speed = a[4];
    config.abilities = a[5];
    config.eee_capability = static_cast<uint16_t>(a[6] | a[7] << 8);
    config.eeer = uint32_t{a[8]} | uint32_t{a[9]} << 8 | uint32_t{a[10]} << 16 | uint32_t{a[11]} << 24;
    // Byte 13 travels in the high half of this field. It is the extended PHY-type byte, so anyone
    // who changes the PHY types has to rebuild this field as well as phy_type.
    config.low_power_ctrl = static_cast<uint16_t>(a[12] | a[13] << 8);
    config.fec_config = a[14] & 0x1F;
    return config;
}

// The FEC byte from the abilities' and a FEC mode code.
uint8_t PlinkFecByte(uint8_t abilities_fec, uint32_t mode) {
    // Clears the three request bits 0x04, 0x08 and 0x10 and keeps the rest, including bits 0x01
    // and 0x02, which _KopBrakGetFecCapabilities reads. Abilities of 0x13 with mode 4 become 0x03
    // and then 0x07. A mode that matches no branch, such as 1, leaves the request bits clear,
    // which _KopBrakGetFecMode reads back as 1.
    uint8_t fec = abilities_fec & 0xE3;
    // Asking for modes 4 and 8 together is treated like mode 2, so mode 12 also sets 0x10 and is
    // read back as 2.
    if (mode == 2 || (mode & 0xC) == 0xC) {
        fec |= 0x10;
    } else if (mode == 4) {
        fec |= 0x04;
    } else if (mode == 8) {
        fec |= 0x08;
    }
    return fec;
}

// A pause register, read-modify-written directly or through the firmware (failures ignored). A
// failed firmware read leaves the value read before in this link reset (initially 0) to be modified.
void PlinkPauseRegister(KOP_ADAPTER_HANDLE handle, uint32_t base, uint32_t clear, uint32_t set, bool whole,
                        uint32_t& previous) {
    const bool direct = _KopBrakAreRegistersAccessible(handle);
    // The firmware road addresses the port's own copy of the register, four bytes apart: port 2
    // turns 0x1E4640 into 0x1E4648. The direct road passes the base as it is.
    const uint32_t offset = direct ? base : base + 4 * PlinkState(handle)->Hw.port;
    if (offset > kPlinkRegisterWindowLast) return;
    uint32_t value = previous;
    // With whole set, the register isn't read and previous stays as it was, so a plain overwrite
    // doesn't disturb the value kept for a later failed read.
    if (!whole) {
        if (direct) {
            KopReadMacRegister32(handle, offset, &value);
        } else if (_KopBrakReadMacRegisterSafe32(handle, offset, &value) != KOP_SUCCESS) {
            // Restores the earlier reading whatever the failed call may have left in value.
            value = previous;
        }
        previous = value;
    }
    // Bits are cleared before they are set, so a bit named in both masks ends up set. With clear
    // 0x10 and set 0x08, a value of 0x11 becomes 0x09.
    value = whole ? set : ((value & ~clear) | set);
    if (direct) {
        KopWriteMacRegister32(handle, offset, value);
    } else {
        _KopBrakWriteMacRegisterSafe32(handle, offset, value);
    }
}

// Takes admin receive events while they keep coming; true when one was a link status event.
bool PlinkDrainEvents(KopBrakFamilyState* state) {
    brak_hw* hw = &state->Hw;
    uint8_t buffer[KOP_BRAK_AQ_BUFFER_SIZE];
    bool link_event = false;
    uint32_t further = 0;
    for (;;) {
        // A fresh descriptor is built for each receive, so no opcode or length from the previous
        // event carries over, while the message buffer is reused because its contents aren't
        // needed.
        brak_aq_event event{};
        event.buf_len = sizeof(buffer);
        event.msg_buf = buffer;
        uint16_t pending = 0;
        if (brak_arq_receive_event(hw, &event, &pending) != BRAK_SUCCESS) break;
        if (event.desc.opcode == brak_aqc_opc_get_link_status) link_event = true;
        // Stops when nothing more is pending. The counter bounds the loop when events arrive as
        // fast as they are taken: with 32 queue entries at most 33 events are received in one
        // call.
        if (pending == 0 || further >= hw->aq.num_arq_entries) break;
        ++further;
    }
    return link_event;
}

}  // namespace

// ---- link state and media ----

uint32_t _KopBrakGetMediaType(KOP_ADAPTER_HANDLE handle) {
    KopBrakFamilyState* state = PlinkState(handle);
    if (state == nullptr) return kPlinkMediaUnknown;
    brak_hw* hw = &state->Hw;
    if (_KopBrakAcquireToolsAq(handle, true) != KOP_SUCCESS) return kPlinkMediaUnknown;
    // Read before the loop because the role changes two things: an unidentified medium isn't
    // waited for, and it is reported as copper at the end. A medium the firmware does identify
    // still wins over the role.
    const bool aquantia = PlinkHasRole(handle, KOP_BRAK_ROLE_AQUANTIA_PHY);
    for (uint32_t attempt = 0; attempt < kPlinkMediaAttempts; ++attempt) {
        if (brak_aq_get_link_info(hw, true, nullptr, nullptr) != BRAK_SUCCESS) {
            _KopBrakReleaseToolsAq(handle);
            return kPlinkMediaUnknown;
        }
        uint32_t media = kPlinkMediaUnknown;
        switch (hw->media_type) {
            case 1:
            case 4:
                KopDebugPrint(kPlinkLogLink, "Media type is fiber.\n");
                media = kPlinkMediaFiber;
                break;
            case 2:
                KopDebugPrint(kPlinkLogLink, "Media type is copper.\n");
                media = kPlinkMediaCopper;
                break;
            case 3:
                KopDebugPrint(kPlinkLogLink, "Media type is backplane.\n");
                media = kPlinkMediaBackplane;
                break;
            case 5:
                KopDebugPrint(kPlinkLogLink, "Media type is Direct Attach.\n");
                media = kPlinkMediaDirectAttach;
                break;
            default:
                break;
        }
        if (media != kPlinkMediaUnknown) {
            _KopBrakReleaseToolsAq(handle);
            return media;
        }
        // Waiting helps only while the type is still 0 and bit 0x40, which _KopBrakGetLinkState
        // reports as media present, is set. Another unlisted type, an absent medium or the role
        // ends the loop at once.
        if (hw->media_type != 0 || (hw->link_info.link_info & 0x40) == 0 || aquantia) break;
        KopDelayMilliseconds(kPlinkMediaWaitMs);
    }
    _KopBrakReleaseToolsAq(handle);
    if (aquantia) {
        KopDebugPrint(kPlinkLogLink, "Media type is copper.\n");
        return kPlinkMediaCopper;
    }
    KopDebugPrint(kPlinkLogLink, "Media type unknown.\n");
    return kPlinkMediaUnknown;
}

// Takes the firmware road when the adapter isn't an FPGA and was initialised with that flag;
// otherwise it reads the link register, which fills fewer fields. The structure is zeroed first,
// so fields that aren't filled stay 0.
uint32_t _KopBrakGetLinkState(KOP_ADAPTER_HANDLE handle, KOP_LINK_STATE* link_state) {
    KopBrakFamilyState* state = PlinkState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (link_state == nullptr) return KOP_INVALID_PARAMETER;
    std::memset(link_state, 0, sizeof(*link_state));
    brak_hw* hw = &state->Hw;
    if (hw->is_fpga == 0 && (handle->InitFlags & kPlinkInitFirmwareRoad) != 0) {
        const uint32_t status = _KopBrakAcquireToolsAq(handle, true);
        if (status != KOP_SUCCESS) return status;
        link_state->Size = kPlinkStateSize;
        // Has to be set before the status call below, and the link_info fields are read after that
        // call so that they describe the same moment as the up flag.
        hw->get_link_info = 1;
        bool up = false;
        brak_get_link_status(hw, &up);
        link_state->LinkEstablished = up ? 1 : 0;
        link_state->MediaPresent = (hw->link_info.link_info & 0x40) != 0 ? 1 : 0;
        link_state->LoopbackMode = PlinkLoopbackMode(handle);
        uint32_t autoneg = 0;
        // A failure here is only logged: the mode stays 0 and the remaining fields are still
        // filled, because one unreadable item shouldn't cost the caller the whole link state.
        if (_KopBrakGetDoxAutoNegotiationMode(handle, &autoneg) != KOP_SUCCESS) {
            KopDebugPrint(kPlinkLogLink, "Can't read AutoNegotiation mode.\n");
        }
        link_state->AutoNegMode = autoneg;
        link_state->LinkSpeedDuplex = PlinkSpeedCode(hw->link_info.link_speed);
        // Acquires the tools queue again while it is held here and refreshes link_info, so the
        // flow-control bits below come from this later query.
        link_state->MediaType = _KopBrakGetMediaType(handle);
        uint32_t fec = 0;
        // FEC is optional: without an entry in the function table, or when the query fails,
        // FecMode stays 0, which differs from the 1 that _KopBrakGetFecMode gives for no FEC
        // request.
        if (handle->Functions.GetFecMode != nullptr && KopGetFecMode(handle, &fec) == KOP_SUCCESS) link_state->FecMode = fec;
        const bool tx = (hw->link_info.an_info & 0x20) != 0, rx = (hw->link_info.an_info & 0x40) != 0;
        // Uses the coding of AutoNegAdvertisedFlowControl in the reset: 1 is receive, 2 is
        // transmit and 3 is both.
        link_state->LinkFlowControl = tx && rx ? 3 : (tx ? 2 : (rx ? 1 : 0));
        _KopBrakReleaseToolsAq(handle);
    } else {
        _KopBrakGetLinkStateFromRegister(handle, link_state);
    }
    KopDebugPrint(kPlinkLogLink, "Link status: %s, speed: 0x%X, loopback: 0x%X\n",
                  link_state->LinkEstablished != 0 ? "UP" : "DOWN", link_state->LinkSpeedDuplex,
                  link_state->LoopbackMode);
    return KOP_SUCCESS;
}

// Writes speed, link and media fields only when the link bit is set, so the caller has to zero the
// structure first, as _KopBrakGetLinkState does. Size, AutoNegMode, MediaType, FecMode and
// LinkFlowControl are left as they were.
uint32_t _KopBrakGetLinkStateFromRegister(KOP_ADAPTER_HANDLE handle, KOP_LINK_STATE* link_state) {
    if (handle == nullptr || link_state == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t value = 0;
    KopReadMacRegister32(handle, kPlinkLinkStatus, &value);
    if ((value & 0x40000000u) != 0) {
        link_state->LinkEstablished = 1;
        link_state->MediaPresent = 1;
        const bool second = handle->MacType == KOP_BRAK_MAC_SECOND_PF;
        // The three bits below the link bit pick the speed, and values 2 to 4 mean different
        // speeds on the second PF. A register value of 0x50000000 has the link bit set and gives 2
        // here, so it reads as 0x400 on the second PF and 0x80 elsewhere.
        switch ((value >> 27) & 0x7) {
            case 0: link_state->LinkSpeedDuplex = 0x08; break;
            case 1: link_state->LinkSpeedDuplex = 0x20; break;
            case 2: link_state->LinkSpeedDuplex = second ? 0x400 : 0x80; break;
            case 3: link_state->LinkSpeedDuplex = second ? 0x800 : 0x200; break;
            case 4: link_state->LinkSpeedDuplex = second ? 0x80 : 0x100; break;
            default: link_state->LinkSpeedDuplex = 0; break;
        }
    }
    link_state->LoopbackMode = PlinkLoopbackMode(handle);
    return KOP_SUCCESS;
}

// ---- link modes ----

uint32_t _KopBrakGetLinkMode(KOP_ADAPTER_HANDLE handle) {
    // Done before the first early return, because each failure below answers 0 and the caller may
    // look up its name.
    KopRegisterLinkModeName(0, "Unknown");
    KopBrakFamilyState* state = PlinkState(handle);
    if (state == nullptr) return 0;
    if (_KopBrakAcquireToolsAq(handle, true) != KOP_SUCCESS) return 0;
    const int32_t status = brak_aq_get_link_info(&state->Hw, true, nullptr, nullptr);
    _KopBrakReleaseToolsAq(handle);
    if (status != BRAK_SUCCESS) return 0;
    const uint32_t code = PlinkModeOfPhyType(state->Hw.link_info.phy_type);
    return code == 0 ? 0 : PlinkRegister(code);
}

// The array must hold 22 entries: every code the PHY types can give.
uint32_t _KopBrakGetSupportedLinkMode(KOP_ADAPTER_HANDLE handle, uint32_t* modes, uint32_t* count) {
    KopBrakFamilyState* state = PlinkState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (modes == nullptr || count == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t status = _KopBrakAcquireToolsAq(handle, true);
    if (status != KOP_SUCCESS) return status;
    uint8_t a[BRAK_PHY_ABILITIES_SIZE] = {};
    const int32_t sent = brak_aq_get_phy_capabilities(&state->Hw, false, false, a, nullptr);
    _KopBrakReleaseToolsAq(handle);
    if (sent != BRAK_SUCCESS) return KOP_ADMIN_QUEUE_COMMAND_FAILED;
    const uint32_t mask = uint32_t{a[0]} | uint32_t{a[1]} << 8 | uint32_t{a[2]} << 16 | uint32_t{a[3]} << 24;
    const uint8_t extended = a[13];
    uint32_t n = 0;
    for (const PlinkModeSet& set : kPlinkModeSets) {
        // A set counts when one of its bits is present in either mask, so each code is stored once
        // even if several PHY types give it. The writes aren't bounded by the incoming count,
        // which is output only.
        if ((mask & set.Mask) != 0 || (extended & set.Extended) != 0) modes[n++] = PlinkRegister(set.Code);
    }
    *count = n;
    return KOP_SUCCESS;
}

uint32_t _KopBrakSetLinkMode(KOP_ADAPTER_HANDLE handle, uint32_t mode, uint32_t /*index*/) {
    KopBrakFamilyState* state = PlinkState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    brak_hw* hw = &state->Hw;
    uint32_t mask = 0;
    uint8_t extended = 0;
    for (const PlinkModeSet& set : kPlinkModeSets) {
        if (set.Code == mode) {
            mask = set.Mask;
            extended = set.Extended;
        }
    }
    // Tested before the firmware is asked for anything, so in this mode the call leaves the PHY
    // configuration untouched.
    if (hw->func_caps.flex10_enable != 0) {
        KopDebugPrint(0xFFFFFFFF, "Speed & duplex settings are not available in current mode\n");
        return KOP_FEATURE_NOT_SUPPORTED_CURRENT_MODE;
    }
    uint8_t a[BRAK_PHY_ABILITIES_SIZE] = {};
    if (brak_aq_get_phy_capabilities(hw, false, true, a, nullptr) != BRAK_SUCCESS) {
        KopDebugPrint(kPlinkLogReset, "ERROR: Failed to get PHY capabilities\n");
        return KOP_ADMIN_QUEUE_COMMAND_FAILED;
    }
    brak_phy_config config = PlinkConfigFrom(a);
    config.phy_type = mask;
    // Puts the mode's extended bits in place of the PHY's own in the high byte. Without this, a
    // mode such as 37, whose phy_type mask is 0, would select no PHY type of its own.
    config.low_power_ctrl = static_cast<uint16_t>(a[12] | extended << 8);
    // With direct attach, speed bit 0x04 is withdrawn from the speeds copied out of the abilities;
    // the other speed bits stay.
    if (KopGetMediaType(handle) == kPlinkMediaDirectAttach) config.link_speed &= static_cast<uint8_t>(~0x04);
    config.abilities = PlinkAutonegBitCleared(handle, *hw, static_cast<uint8_t>(a[5] | 0x20));
    config.fec_config = 0;
    if (brak_aq_set_phy_config(hw, &config, nullptr) != BRAK_SUCCESS) {
        KopDebugPrint(kPlinkLogReset, "ERROR: AQ set link settings failed\n");
        return KOP_ADMIN_QUEUE_COMMAND_FAILED;
    }
    return KOP_SUCCESS;
}

// ---- capabilities, physical layers, module type ----

uint32_t _KopBrakGetLinkCapabilities(KOP_ADAPTER_HANDLE handle, uint32_t* capabilities) {
    KopBrakFamilyState* state = PlinkState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (capabilities == nullptr) return KOP_INVALID_PARAMETER;
    brak_hw* hw = &state->Hw;
    // An FPGA adapter gets a fixed answer, codes 0x08 and 0x20, without a wait or a firmware
    // query.
    if (hw->is_fpga != 0) {
        *capabilities = 0x28;
        return KOP_SUCCESS;
    }
    KopDelayMilliseconds(kPlinkCapabilitySettleMs);
    uint32_t status = _KopBrakAcquireToolsAq(handle, true);
    if (status != KOP_SUCCESS) return status;
    uint8_t a[BRAK_PHY_ABILITIES_SIZE] = {};
    int32_t sent = brak_aq_get_phy_capabilities(hw, false, false, a, nullptr);
    uint32_t wait = kPlinkCapabilityFirstWaitMs;
    // Repeats the read only while the firmware says it doesn't know the PHY yet; another error
    // ends the loop at once. The wait doubles from 100 ms, so five failed reads take 100 + 200 +
    // 400 + 800 = 1500 ms, with the queue held throughout.
    for (uint32_t read = 1; read < kPlinkCapabilityReads && sent == BRAK_ERR_UNKNOWN_PHY &&
                            hw->aq.asq_last_status == kPlinkUnknownPhyCode;
         ++read, wait *= 2) {
        KopDelayMilliseconds(wait);
        sent = brak_aq_get_phy_capabilities(hw, false, false, a, nullptr);
    }
    if (sent != BRAK_SUCCESS) {
        _KopBrakReleaseToolsAq(handle);
        return KOP_ADMIN_QUEUE_COMMAND_FAILED;
    }
    uint32_t result = 0;
    // The media query runs under the queue already held here. The PHY-type sets then replace the
    // speed byte: a set bit 22, for example, lies in 0xC01800 and yields 0x80.
    if (KopGetMediaType(handle) == kPlinkMediaDirectAttach) {
        if (hw->phy_types & 0xC01800) result |= 0x80;
        if (hw->phy_types & 0x3200000000ULL) result |= 0x1000;
        if (hw->phy_types & 0x1002400) result |= 0x200;
    } else {
        for (const auto& row : kPlinkSpeedMap)
            if (a[4] & row[0]) result |= row[1];
    }
    _KopBrakReleaseToolsAq(handle);
    *capabilities = result;
    return KOP_SUCCESS;
}

uint32_t _KopBrakGetSupportedPhyLayerType(KOP_ADAPTER_HANDLE handle, uint64_t* layers) {
    KopBrakFamilyState* state = PlinkState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (layers == nullptr) return KOP_INVALID_PARAMETER;
    *layers = 0;
    if (handle->MacType == KOP_BRAK_MAC_FIRST_PF && state->Hw.is_fpga != 0) return KOP_NOT_IMPLEMENTED;
    uint32_t status = _KopBrakAcquireToolsAq(handle, true);
    if (status != KOP_SUCCESS) return status;
    uint8_t a[BRAK_PHY_ABILITIES_SIZE] = {};
    if (brak_aq_get_phy_capabilities(&state->Hw, false, false, a, nullptr) != BRAK_SUCCESS) {
        _KopBrakReleaseToolsAq(handle);
        return KOP_ADMIN_QUEUE_COMMAND_FAILED;
    }
    const uint32_t mask = uint32_t{a[0]} | uint32_t{a[1]} << 8 | uint32_t{a[2]} << 16 | uint32_t{a[3]} << 24;
    // The bound matches the table's 31 entries. Types 1 and 20 map to bits 9 and 6, so a mask of
    // 0x100002 gives 0x240. Types that share a layer, such as 10 and 24, set the same bit.
    for (uint32_t type = 0; type < 31; ++type)
        if ((mask >> type & 1) != 0 && kPlinkLayerOfType[type] >= 0) *layers |= uint64_t{1} << kPlinkLayerOfType[type];
    // The extended byte reaches layer bits 32 and 33, which is why the shift has to be done on a
    // 64-bit one.
    for (uint32_t bit = 0; bit < 8; ++bit)
        if ((a[13] >> bit & 1) != 0 && kPlinkLayerOfExtended[bit] >= 0)
            *layers |= uint64_t{1} << kPlinkLayerOfExtended[bit];
    _KopBrakReleaseToolsAq(handle);
    return KOP_SUCCESS;
}

// Answers 2 on each failure as well as for an unlisted identifier, so a caller can't tell the two
// apart. The PHY type is tried first, and the module is read over I2C only when the type leaves
// the question open.
uint32_t _KopBrakGetSfpType(KOP_ADAPTER_HANDLE handle) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering: %s\n", __func__);
    KopBrakFamilyState* state = PlinkState(handle);
    if (state == nullptr) return 2;
    if (_KopBrakAcquireToolsAq(handle, true) != KOP_SUCCESS) return 2;
    const int32_t sent = brak_aq_get_link_info(&state->Hw, true, nullptr, nullptr);
    _KopBrakReleaseToolsAq(handle);
    if (sent != BRAK_SUCCESS) return 2;
    const int32_t fixed = PlinkSfpOfPhyType(state->Hw.link_info.phy_type);
    if (fixed >= 0) return static_cast<uint32_t>(fixed);
    uint8_t identifier = 0;
    // Reached after the tools queue has been released, so the I2C read runs without holding it.
    if (KopReadI2CEeprom8(handle, 0, &identifier) != KOP_SUCCESS) return 2;
    return identifier == 0x03 || identifier == 0x0C || identifier == 0x0D ? 3 : 2;
}

// Reading consumes the events, so a second call reports a change only if a new event has arrived
// meanwhile. A link reset drains the same queue, so changes queued before it aren't reported here.
bool _KopBrakHasLinkChanged(KOP_ADAPTER_HANDLE handle) {
    KopBrakFamilyState* state = PlinkState(handle);
    if (state == nullptr || state->Hw.is_fpga != 0) return false;
    return PlinkDrainEvents(state);
}

// Returns the settings stored by the last reset that was given some, with any later FEC mode, and
// not what the hardware currently uses.
uint32_t _KopBrakGetLinkSettings(KOP_ADAPTER_HANDLE handle, KOP_LINK_SETTINGS* settings) {
    if (handle == nullptr || settings == nullptr) return KOP_INVALID_PARAMETER;
    std::memcpy(settings, &handle->LinkSettings, sizeof(*settings));
    return KOP_SUCCESS;
}

// ---- link reset ----

namespace {

// Runs in a fixed order: old events, settings, loopback, abilities, pause registers, speeds, then
// one configuration command. The caller supplies settings as scratch space and frees it, so this
// function can return at any step.
uint32_t PlinkResetLink(KOP_ADAPTER_HANDLE handle, KopBrakFamilyState* state, KOP_LINK_SETTINGS* wanted,
                        KOP_LINK_SETTINGS* settings) {
    brak_hw* hw = &state->Hw;
    const bool fpga_first = hw->is_fpga != 0 && handle->MacType == KOP_BRAK_MAC_FIRST_PF;
    // On an FPGA first PF only the loopback mode is applied. The wanted settings aren't stored in
    // the handle on this path.
    if (fpga_first && wanted != nullptr && hw->func_caps.flex10_enable == 0) {
        if (!_KopBrakSetLoopbackMode(handle, wanted->LoopbackMode)) {
            KopDebugPrint(kPlinkLogReset, "ERROR: Cannot set Loopback = 0x%X\n", wanted->LoopbackMode);
            return KOP_ADAPTER_RESET_FAILED;
        }
        return KOP_SUCCESS;
    }
    // Clears out link events from before the reset, so that _KopBrakHasLinkChanged afterwards
    // reports those the reset brings about.
    if (hw->is_fpga == 0) PlinkDrainEvents(state);
    if (wanted != nullptr) {
        // Stored before the hardware is touched, so a reset that fails later still leaves these as
        // the settings a reset without arguments will replay.
        std::memcpy(&handle->LinkSettings, wanted, sizeof(*wanted));
        std::memcpy(settings, wanted, sizeof(*wanted));
        KopDebugPrint(kPlinkLogReset, "KopBrakResetLink - New specified settings:\n");
        KopDebugPrint(kPlinkLogReset, " AutoNegEnabled               = %d\n", settings->AutoNegEnabled);
        KopDebugPrint(kPlinkLogReset, " AutoNegAdvertisedFlowControl = 0x%X\n", settings->AutoNegAdvertisedFlowControl);
        KopDebugPrint(kPlinkLogReset, " AutoNegAdvertisedSpeedDuplex = 0x%X\n", settings->AutoNegAdvertisedSpeedDuplex);
        KopDebugPrint(kPlinkLogReset, " ForcedSpeedDuplex            = 0x%X\n", settings->ForcedSpeedDuplex);
        KopDebugPrint(kPlinkLogReset, " LoopbackMode                 = 0x%X\n", settings->LoopbackMode);
    } else {
        KopGetLinkSettings(handle, settings);
    }
    const bool first_fw6 = PlinkFirstPfFirmware6(handle, *hw);
    // Loopback is switched off before the link is configured, while other modes are applied after
    // it at the end. Mode 1 on a first PF with firmware 6 or later is set both here and there.
    if (settings->LoopbackMode == 0 || (settings->LoopbackMode == 1 && first_fw6)) {
        if (!_KopBrakSetLoopbackMode(handle, settings->LoopbackMode)) {
            KopDebugPrint(kPlinkLogReset, "ERROR: Failed to set Loopback mode = 0x%X\n", settings->LoopbackMode);
            return KOP_ADAPTER_RESET_FAILED;
        }
    }
    uint32_t capabilities = 0;
    // The capabilities serve only for the log messages about unsupported speeds below, which don't
    // stop the reset, but a failure to read them does.
    uint32_t status = KopGetLinkCapabilities(handle, &capabilities);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kPlinkLogReset, "ERROR: Failed to get link capabilities\n");
        return status;
    }
    uint8_t a[BRAK_PHY_ABILITIES_SIZE] = {};
    int32_t sent = brak_aq_get_phy_capabilities(hw, false, true, a, nullptr);
    // No PHY type in either the mask or the extended byte would leave nothing to configure, so the
    // other form of the query is tried. Its answer then replaces the whole buffer.
    if (sent == BRAK_SUCCESS && a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0 && a[13] == 0)
        sent = brak_aq_get_phy_capabilities(hw, false, false, a, nullptr);
    if (sent != BRAK_SUCCESS) {
        KopDebugPrint(kPlinkLogReset, "ERROR: Failed to get PHY capabilities\n");
        return KOP_ADAPTER_RESET_FAILED;
    }
    brak_phy_config config = PlinkConfigFrom(a);
    config.fec_config = PlinkFecByte(a[14], settings->FecMode);
    uint8_t abilities = 0;
    uint32_t speeds = 0;
    if (settings->AutoNegEnabled != 0) {
        abilities = static_cast<uint8_t>(a[5] | 0x18);
        speeds = settings->AutoNegAdvertisedSpeedDuplex;
        KopDebugPrint(kPlinkLogReset, "Autoneg link reset\n");
        // Removes the native-speed flag and the supported codes; what remains is unsupported.
        // Speeds 0x8020 against capabilities 0x280 leave 0x20 and are logged.
        if ((speeds & ~kPlinkNativeSpeed & ~capabilities) != 0) KopDebugPrint(kPlinkLogReset, "AutoNeg an unsupported speed\n");
    } else {
        // Clears 0x10 and sets 0x08, where the autonegotiation branch sets both. Starting from
        // 0x1B this gives 0x0B, and 0x08 once the pause bits are removed below.
        abilities = static_cast<uint8_t>((a[5] & 0xE7) | 0x08);
        speeds = settings->ForcedSpeedDuplex;
        KopDebugPrint(kPlinkLogReset, "Forced link reset\n");
        if ((speeds & ~kPlinkNativeSpeed & ~capabilities) != 0) KopDebugPrint(kPlinkLogReset, "Forcing an unsupported speed\n");
    }
    // Removes the two pause bits inherited from the abilities, so that the switch below alone
    // decides them. A flow-control value outside 0 to 3 leaves both clear and the pause registers
    // untouched.
    abilities &= static_cast<uint8_t>(~0x03);
    // Shared by the pause calls of this reset: a read that succeeds is kept for a later call whose
    // firmware read fails.
    uint32_t previous = 0;
    switch (settings->AutoNegAdvertisedFlowControl) {
        case 0:
            PlinkPauseRegister(handle, kPlinkTransmitPause, 0x18, 0, false, previous);
            PlinkPauseRegister(handle, kPlinkReceivePause, 0, 0, true, previous);
            PlinkPauseRegister(handle, kPlinkPauseRefresh, 0, 0, true, previous);
            break;
        case 1:
            PlinkPauseRegister(handle, kPlinkReceivePause, 0x04, 0x08, false, previous);
            // The ability bits are the reverse of the flow-control code: receive is code 1 but bit
            // 0x02, transmit is code 2 but bit 0x01.
            abilities |= 0x02;
            break;
        case 2:
            PlinkPauseRegister(handle, kPlinkTransmitPause, 0x10, 0x08, false, previous);
            abilities |= 0x01;
            break;
        case 3:
            PlinkPauseRegister(handle, kPlinkTransmitPause, 0x10, 0x08, false, previous);
            PlinkPauseRegister(handle, kPlinkReceivePause, 0x04, 0x08, false, previous);
            abilities |= 0x03;
            break;
        default:
            break;
    }
    uint8_t speed_byte = PlinkFirmwareSpeeds(speeds);
    // Adds the port's own speed to any others requested: 0x10 on a 40G port, otherwise 0x40 or
    // 0x08 depending on the device's role.
    if ((speeds & kPlinkNativeSpeed) != 0) {
        if (state->Port40G != 0) {
            speed_byte |= 0x10;
        } else {
            speed_byte |= PlinkHasRole(handle, KOP_BRAK_ROLE_DOX_PHY) ? 0x40 : 0x08;
        }
    }
    config.link_speed = speed_byte;
    if (first_fw6) {
        // A power of two minus one shares no bit with it, so 0x08 passes while 0x18 & 0x17 = 0x10
        // fails. Zero needs its own test because it would pass the second one.
        const bool one_speed = speed_byte != 0 && (speed_byte & (speed_byte - 1)) == 0;
        // These adapters are sent the configuration without bit 0x10. That is accepted when the
        // PHY's abilities have the bit or exactly one speed is left; several speeds or none,
        // without it, end the reset.
        if ((a[5] & 0x10) != 0 || one_speed) {
            abilities &= static_cast<uint8_t>(~0x10);
        } else {
            KopDebugPrint(kPlinkLogReset, "ERROR: \n");
            return KOP_ADAPTER_RESET_FAILED;
        }
    }
    if (hw->func_caps.flex10_enable != 0) {
        KopDebugPrint(0xFFFFFFFF, "Speed & duplex settings are not available in current mode\n");
        return KOP_FEATURE_NOT_SUPPORTED_CURRENT_MODE;
    }
    config.abilities = static_cast<uint8_t>(abilities | 0x20);
    if (brak_aq_set_phy_config(hw, &config, nullptr) != BRAK_SUCCESS) {
        KopDebugPrint(kPlinkLogReset, "ERROR: AQ set link settings failed\n");
        return KOP_ADAPTER_RESET_FAILED;
    }
    // Applied after the configuration command, so the loopback mode is the last thing set. A
    // failure here returns a different code from the earlier loopback step, though the new link
    // configuration has already been accepted.
    if (settings->LoopbackMode != 0 && !_KopBrakSetLoopbackMode(handle, settings->LoopbackMode)) {
        KopDebugPrint(kPlinkLogReset, "ERROR: Failed to set Loopback mode = 0x%X\n", settings->LoopbackMode);
        return KOP_ADMIN_QUEUE_COMMAND_FAILED;
    }
    return KOP_SUCCESS;
}

}  // namespace

uint32_t _KopBrakResetLink(KOP_ADAPTER_HANDLE handle, KOP_LINK_SETTINGS* wanted, KOP_LINK_STATE* link_state) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION | KOP_DEBUG_LINK_RESET, "Entering %s\n", __func__);
    KopBrakFamilyState* state = PlinkState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    uint32_t status = KOP_SUCCESS;
    // With this capability at 1 the link isn't reset at all, and the call still succeeds and
    // reports the current state.
    if (state->Hw.func_caps.npar_enable != 1) {
        auto* settings = static_cast<KOP_LINK_SETTINGS*>(KOP_ALLOCATE(sizeof(KOP_LINK_SETTINGS)));
        if (settings == nullptr) return KOP_NOT_ENOUGH_SPACE;
        std::memset(settings, 0, sizeof(*settings));
        status = PlinkResetLink(handle, state, wanted, settings);
        KOP_FREE(settings);
    }
    // Filled even when the reset failed, so the caller sees what the link is doing now. The
    // returned status is the reset's and not that of this query.
    if (link_state != nullptr) KopGetLinkState(handle, link_state);
    return status;
}

// ---- forward error correction ----

namespace {

// The FEC byte of the PHY's current abilities, after the handle and output checks the FEC getters share.
uint32_t PlinkReadFecByte(KOP_ADAPTER_HANDLE handle, const void* output, const char* caller, uint8_t* fec) {
    KopBrakFamilyState* state = PlinkState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (output == nullptr) return KOP_INVALID_PARAMETER;
    uint8_t a[BRAK_PHY_ABILITIES_SIZE] = {};
    if (brak_aq_get_phy_capabilities(&state->Hw, false, true, a, nullptr) != BRAK_SUCCESS) {
        KopDebugPrint(kPlinkLogReset, "%s: ERROR: Failed to get PHY capabilities\n", caller);
        return KOP_ADMIN_QUEUE_COMMAND_FAILED;
    }
    *fec = a[14];
    return KOP_SUCCESS;
}

}  // namespace

uint32_t _KopBrakGetFecMode(KOP_ADAPTER_HANDLE handle, uint32_t* mode) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s.\n", __func__);
    uint8_t fec = 0;
    const uint32_t status = PlinkReadFecByte(handle, mode, __func__, &fec);
    // Tests the request bits in a fixed order, so a byte with several of them gives one mode: 0x14
    // reads as 2. No request bit at all reads as 1. The output is written only on success.
    if (status == KOP_SUCCESS) *mode = (fec & 0x10) != 0 ? 2 : (fec & 0x04) != 0 ? 4 : (fec & 0x08) != 0 ? 8 : 1;
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Leaving %s with status 0x%X.\n", __func__, status);
    return status;
}

uint32_t _KopBrakGetFecCapabilities(KOP_ADAPTER_HANDLE handle, uint32_t* capabilities) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s.\n", __func__);
    uint8_t fec = 0;
    const uint32_t status = PlinkReadFecByte(handle, capabilities, __func__, &fec);
    // Mode 1 is always offered, and the two low bits add modes 4 and 8, so 0x03 gives 1 | 4 | 8 =
    // 13. These are the bits PlinkFecByte preserves when a mode is set.
    if (status == KOP_SUCCESS) *capabilities = 1 | ((fec & 0x01) != 0 ? 4 : 0) | ((fec & 0x02) != 0 ? 8 : 0);
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Leaving %s with status 0x%X.\n", __func__, status);
    return status;
}

// Changes just the FEC field, and bit 0x10 of the abilities where PlinkAutonegBitCleared applies;
// PHY types, speeds and pause bits go back as they were read. The branches share one exit so that
// the leaving message is logged for failures too.
uint32_t _KopBrakSetFecMode(KOP_ADAPTER_HANDLE handle, uint32_t mode) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s.\n", __func__);
    KopBrakFamilyState* state = PlinkState(handle);
    uint32_t status = KOP_SUCCESS;
    uint8_t a[BRAK_PHY_ABILITIES_SIZE] = {};
    if (state == nullptr) {
        status = KOP_ADAPTER_HANDLE_INVALID;
    } else if (brak_aq_get_phy_capabilities(&state->Hw, false, true, a, nullptr) != BRAK_SUCCESS) {
        KopDebugPrint(kPlinkLogReset, "%s: AQ ERROR: Failed to get PHY capabilities\n", __func__);
        status = KOP_ADMIN_QUEUE_COMMAND_FAILED;
    } else {
        brak_phy_config config = PlinkConfigFrom(a);
        config.abilities = PlinkAutonegBitCleared(handle, state->Hw, a[5]);
        config.fec_config = PlinkFecByte(a[14], mode);
        // Stored before the command is sent, so a later reset that replays the stored settings
        // asks for this mode even if the firmware refuses it now.
        handle->LinkSettings.FecMode = mode;
        if (brak_aq_set_phy_config(&state->Hw, &config, nullptr) != BRAK_SUCCESS) {
            KopDebugPrint(kPlinkLogReset, "%s: AQ ERROR: Can't set FEC setiings.\n", __func__);
            status = KOP_ADMIN_QUEUE_COMMAND_FAILED;
        }
    }
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Leaving %s with status 0x%X.\n", __func__, status);
    return status;
}

// ---- the external PHY's LED ----

uint32_t _KopBrakBlinkAdapterExternalPhyLed(KOP_ADAPTER_HANDLE handle, uint32_t seconds, uint32_t interval_ms) {
    KopBrakFamilyState* state = PlinkState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    // Each failure of the blink is reported as a timeout, so the caller can't tell the causes
    // apart.
    return brak_blink_phy_link_led(&state->Hw, seconds, interval_ms) == BRAK_SUCCESS ? KOP_SUCCESS : KOP_TIMEOUT_ERROR;
}
