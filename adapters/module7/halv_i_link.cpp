// The 100G adapter module's link operations: link mode and media type, link capabilities as the
// access layer's speed mask, link state, link reset with the speeds of the caller's link settings,
// loopback, link-change detection and forward error correction.
#include <cstring>

#include "halv_common.h"
#include "halv_controlq.h"
#include "halv_i.h"
#include "halv_i_link.h"
#include "halv_osdep.h"
#include "kop.h"

namespace {

constexpr uint32_t kLinkLogEntry = KOP_DEBUG_SDK_FUNCTION;
constexpr uint32_t kLinkLogError = KOP_DEBUG_FLASH;
constexpr uint32_t kLinkLog = KOP_DEBUG_GET_LINK;

// Size of one capabilities answer. The code here reads it by offset: bytes 0-7 and 8-15 are the
// low and high PHY type words, 16 the capability flags, 17 the low power control, 18-19 and 20-21
// the two EEE values, 34 the FEC options and 35 the compliance byte.
constexpr uint32_t kLinkCapsBytes = 560;
// Report modes handed to halv_aq_get_phy_caps. The same buffer layout comes back for each, so the
// mode decides what the PHY type words describe, and mixing up two modes shows no error.
constexpr uint16_t kLinkModeNoMedia = 0;
constexpr uint16_t kLinkModeMedia = 2;
constexpr uint16_t kLinkModeActive = 4;
constexpr uint16_t kLinkModeDefault = 8;
constexpr uint8_t kHalvLinkInfoUp = 0x01;
constexpr uint8_t kLinkInfoMedia = 0x40;
// 0x28 is 0x20 plus 0x08, so it contains kLinkCapsLinkUp: a link reset that sets these bits also
// undoes an earlier _KopHalvSetLinkStatus(handle, false).
constexpr uint8_t kLinkCapsAutoUpdate = 0x28;
constexpr uint8_t kLinkCapsLinkUp = 0x08;
// This bit belongs to the capability flags in byte 16, unlike the other FEC bits, which are in the
// options of byte 34.
constexpr uint8_t kLinkCapsFecRs = 0x80;
// With the pause below, a reset waits at most 20 * 100 ms = 2 s between failed refreshes, not
// counting the time of the calls themselves.
constexpr uint32_t kLinkRefreshTries = 20;
constexpr uint32_t kLinkRefreshPauseMs = 100;
constexpr uint32_t kLinkStatusRegister = 0x1E47A0;
// 0x800 | 0x400 | 0x80 | 0x20 | 0x8. The 40G code 0x200 is not among them although 40G has its own
// PHY types, so it survives the masking.
constexpr uint32_t kLinkSpeedsBelow25G = 0xCA8;
constexpr uint32_t kLinkSpeedsWithPhyTypes = 0x3EAC;
constexpr uint16_t kLinkOpcLinkStatus = 0x0607;

// Device ids whose 100 Mb speed is masked and copper-only PHYs that skip the masking: no 100G device
// of this build is either.
constexpr uint16_t kLinkMask100MIds[] = {0xFFFF};
constexpr uint16_t kLinkCopperOnlyIds[] = {0xFFFF};

// Speed codes by link_speed bit, and by index of register 0x1E47A0.
constexpr uint32_t kLinkSpeedCodes[] = {0x2, 0x8, 0x20, 0x400, 0x800, 0x80, 0x100, 0x1000, 0x200, 0x2000, 0x4000};

// One PHY type bit and what it is reported as. High picks the word, phy_type_high or phy_type_low,
// and Bit is the position 0-63 inside that word; Code is the returned link mode and Name the text
// registered for it.
struct LinkModeRow {
    bool High;
    uint8_t Bit;
    uint32_t Code;
    const char* Name;
};
// Each pair of High and Bit occurs once, while codes repeat: low bits 20 and 22 both give 38. Bits
// without a row, such as low bit 21, end up as link mode 0.
constexpr LinkModeRow kLinkModes[] = {
    {false, 0, 2, "Copper"},
    {false, 2, 2, "Copper"},
    {false, 3, 2, "Copper"},
    {false, 4, 2, "Copper"},
    {false, 7, 2, "Copper"},
    {false, 12, 2, "Copper"},
    {false, 19, 2, "Copper"},
    {false, 1, 3, "SGMII"},
    {false, 6, 3, "SGMII"},
    {false, 5, 13, "KX 1gb"},
    {false, 8, 62, "2500BASE-X"},
    {false, 9, 26, "2500BASE-KX"},
    {false, 10, 64, "Copper 5gb"},
    {false, 11, 63, "KR 5gb"},
    {false, 13, 16, "SFI 10gb Serial No Backplane AN"},
    {false, 14, 35, "SR 10gb"},
    {false, 15, 33, "LR 10gb"},
    {false, 16, 17, "KR 10gb Serial No Backplane AN"},
    {false, 17, 58, "AOC/ACC 10gb"},
    {false, 18, 59, "C2C 10gb"},
    {false, 20, 38, "CR 25gb"},
    {false, 22, 38, "CR 25gb"},
    {false, 23, 39, "SR 25gb"},
    {false, 24, 40, "LR 25gb"},
    {false, 25, 37, "KR 25gb"},
    {false, 27, 37, "KR 25gb"},
    {false, 28, 60, "AOC/ACC 25gb"},
    {false, 29, 61, "C2C 25gb"},
    {false, 30, 32, "CR4 40gb"},
    {false, 31, 36, "SR4 40gb"},
    {false, 32, 34, "LR4 40gb"},
    {false, 33, 28, "KR4 40gb Serial No Backplane AN"},
    {false, 34, 29, "XLAUI"},
    {false, 35, 29, "XLAUI"},
    {false, 36, 43, "CR2 50gb"},
    {false, 39, 44, "KR2 50gb"},
    {false, 44, 45, "CP 50gb"},
    {false, 45, 46, "SR 50gb"},
    {false, 47, 47, "LR 50gb"},
    {false, 51, 48, "CR4 100gb"},
    {false, 52, 49, "SR4 100gb"},
    {false, 53, 50, "LR4 100gb"},
    {false, 54, 51, "KR4 100gb"},
    {false, 55, 52, "AOC/ACC 100gb"},
    {false, 56, 53, "100gb Backplane"},
    {false, 61, 54, "CP2 100gb"},
    {false, 62, 55, "SR2 100gb"},
    {false, 63, 56, "DR 100gb"},
    {true, 0, 57, "KR2 100gb"},
    {true, 1, 52, "AOC/ACC 100gb"},
    {true, 3, 52, "AOC/ACC 100gb"},
    {true, 2, 53, "100gb Backplane"},
    {true, 4, 53, "100gb Backplane"},
};

// Mask of the bits first to last, both included: LinkBits(2, 6) is 0x7C. Neither bound may exceed
// 63, the widest shift a 64-bit value allows.
uint64_t LinkBits(int first, int last) {
    uint64_t mask = 0;
    for (int b = first; b <= last; ++b) mask |= uint64_t{1} << b;
    return mask;
}

// Assembles a little-endian value byte by byte, so neither the alignment of p nor the byte order
// of the host matters. The cast comes before the shift because a promoted byte is only an int and
// could not be shifted by 32 or more.
uint64_t LinkGet64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
    return v;
}

// v & (v - 1) clears the lowest set bit, so nothing is left when there was just one: 0x10 & 0x0F
// is 0, but 0x18 & 0x17 is 0x10. Zero has no bit and is ruled out first.
bool LinkOneBit(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

// Position of the lowest set bit, 20 for 0x100000. v must not be zero, or the loop would never
// end; the caller makes sure of that with LinkOneBit.
int LinkBitNumber(uint64_t v) {
    int n = 0;
    while ((v & 1) == 0) {
        v >>= 1;
        ++n;
    }
    return n;
}

// The comparison is for equality, so link_speed must have exactly one known bit: 0x20 is bit 5 and
// gives 0x80, while 0, two bits at once or a bit above 10 give 0.
uint32_t LinkSpeedCode(uint16_t link_speed) {
    for (uint32_t b = 0; b < sizeof(kLinkSpeedCodes) / sizeof(kLinkSpeedCodes[0]); ++b)
        if (link_speed == (1u << b)) return kLinkSpeedCodes[b];
    return 0;
}

// The numbers returned here are used again as cases in _KopHalvGetMediaType and as indexes into
// the table of _KopHalvGetSfpType, so all three have to change together.
uint32_t LinkMediaCode(uint32_t media_type) {
    switch (media_type) {
        case HALV_MEDIA_TYPE_FIBER:
            return 1;
        case HALV_MEDIA_TYPE_BASET:
            return 0;
        case HALV_MEDIA_TYPE_BACKPLANE:
            return 7;
        case HALV_MEDIA_TYPE_DA:
            return 6;
        default:
            return KOP_HALV_NO_MEDIA_TYPE;
    }
}

// Turns two bits of an_info into the flow control code: 0x20 alone gives 2, 0x40 alone gives 1,
// 0x60 gives 3 and neither gives 0.
uint32_t LinkFlowControl(uint8_t an_info) {
    const bool b5 = (an_info & 0x20) != 0, b6 = (an_info & 0x40) != 0;
    if (b5 && b6) return 3;
    if (b5) return 2;
    if (b6) return 1;
    return 0;
}

bool LinkIdIn(uint16_t id, const uint16_t* ids, size_t count) {
    for (size_t i = 0; i < count; ++i)
        if (ids[i] == id) return true;
    return false;
}

// Reads the capabilities of a report mode into caps (560 bytes).
int32_t LinkCaps(KopHalvFamilyState* state, uint16_t mode, uint8_t* caps) {
    // Cleared before each read because callers use one buffer for two modes in a row; bytes of the
    // earlier answer must not pass for the new one.
    std::memset(caps, 0, kLinkCapsBytes);
    return halv_aq_get_phy_caps(state->Hw.port_info, false, mode, caps, nullptr);
}

// Callers look at bit 0 of this byte: clear means lenient mode, set means strict. The answer has
// to be from the media mode, as LinkMediaCapsForLenient reads it.
uint8_t LinkComplianceByte(const uint8_t* caps) { return caps[35]; }

// The default report mode: 8 when the firmware reports its default capabilities, else 2.
uint32_t LinkDefaultMode(KOP_ADAPTER_HANDLE handle, uint16_t* mode) {
    // *mode is written only on success; on failure the firmware question's own status goes back to
    // the caller.
    uint8_t supported = 0;
    const uint32_t status = _KopIsMode4ReportingModeSupported(handle, &supported);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kLinkLogError, "ERROR: Failed to test whether Mode 4 (Report Default capabilities) is supported\n");
        return status;
    }
    *mode = supported != 0 ? kLinkModeDefault : kLinkModeMedia;
    return KOP_SUCCESS;
}

// The media-mode capabilities for the lenient-mode question; 0xC86A0A02 when they cannot be read.
uint32_t LinkMediaCapsForLenient(KopHalvFamilyState* state, uint8_t* caps) {
    const int32_t result = LinkCaps(state, kLinkModeMedia, caps);
    if (result != HALV_SUCCESS) {
        KopDebugPrint(kLinkLogError, "Error getting lenient mode: %d\n", result);
        KopDebugPrint(kLinkLogError, "Could not get lenient mode: 0x%X\n", KOP_ADMIN_QUEUE_COMMAND_FAILED);
        return KOP_ADMIN_QUEUE_COMMAND_FAILED;
    }
    return KOP_SUCCESS;
}

// Allocation of a capabilities answer that frees itself.
struct LinkCapsBuffer {
    // The constructor cannot report a failed allocation, so Bytes has to be checked for null
    // before use. The hw passed in must outlive the object, since the destructor frees through it.
    explicit LinkCapsBuffer(halv_hw* hw) : Hw(hw), Bytes(static_cast<uint8_t*>(halv_malloc(hw, kLinkCapsBytes))) {}
    ~LinkCapsBuffer() {
        if (Bytes != nullptr) halv_free(Hw, Bytes);
    }
    // Not copyable: two objects with the same Bytes would free them twice.
    LinkCapsBuffer(const LinkCapsBuffer&) = delete;
    LinkCapsBuffer& operator=(const LinkCapsBuffer&) = delete;
    halv_hw* Hw;
    uint8_t* Bytes;
};

// Takes the tools queue for the life of the object.
struct LinkToolsQueue {
    // The object exists even when the queue could not be taken, so the caller must check Status
    // before sending commands. Declared ahead of a LinkCapsBuffer, it is destroyed after it, and
    // the queue is released last on every return path.
    explicit LinkToolsQueue(KOP_ADAPTER_HANDLE h) : Handle(h), Status(_KopHalvAcquireToolsAq(h)) {}
    ~LinkToolsQueue() {
        // A queue that was not obtained must not be given back, so the release depends on the
        // saved status.
        if (Status == KOP_SUCCESS) _KopHalvReleaseToolsAq(Handle);
    }
    LinkToolsQueue(const LinkToolsQueue&) = delete;
    LinkToolsQueue& operator=(const LinkToolsQueue&) = delete;
    KOP_ADAPTER_HANDLE Handle;
    uint32_t Status;
};

}  // namespace

// ---- speeds and PHY types ----

void _KopHalvSpeedsToPhyTypes(uint32_t speeds, uint64_t types[2]) {
    // Turns a speed mask into every PHY type of those speeds, whether the port has them or not;
    // _KopHalvResetLink cuts the result down to the capabilities afterwards. Both words are
    // overwritten. Example: 0x1080 selects bits 12-18 and 19-29, so types[0] is 0x3FFFF000 and
    // types[1] is 0.
    uint64_t low = 0;
    // Speeds 0x4 and 0x8 share PHY type bits 0-1, so either one selects them. The way back in
    // _KopHalvPhyTypesToSpeeds reports 0x8 alone, and 0x4 does not survive a round trip.
    if ((speeds & 0x20) != 0) {
        low |= LinkBits(2, 6);
        if ((speeds & 0xC) != 0) low |= LinkBits(0, 1);
    } else if ((speeds & 0xC) != 0) {
        low |= LinkBits(0, 1);
    }
    if ((speeds & 0x400) != 0) low |= LinkBits(7, 9);
    if ((speeds & 0x800) != 0) low |= LinkBits(10, 11);
    if ((speeds & 0x80) != 0) low |= LinkBits(12, 18);
    if ((speeds & 0x1000) != 0) low |= LinkBits(19, 29);
    if ((speeds & 0x200) != 0) low |= LinkBits(30, 35);
    if ((speeds & 0x2000) != 0) low |= LinkBits(36, 50);
    if ((speeds & kLinkSpeedsWithPhyTypes) == 0) low = 0;
    uint64_t high = 0;
    // 100G is the one speed whose PHY types spill over into the second word: low bits 51-63 and
    // high bits 0-4.
    if ((speeds & KOP_HALV_SPEED_100G) != 0) {
        low |= LinkBits(51, 63);
        high |= LinkBits(0, 4);
    }
    types[0] = low;
    types[1] = high;
}

// The reverse of _KopHalvSpeedsToPhyTypes with the same ranges, which must stay equal in both. One
// bit of a range is enough for its speed: low = 1 << 20 gives 0x1000. Bits of high above 4 are
// ignored.
uint32_t _KopHalvPhyTypesToSpeeds(uint64_t low, uint64_t high) {
    uint32_t speeds = 0;
    // 0x28 is 0x20 for bits 2-6 together with 0x8 for bits 0-1; the branch below covers bits 0-1
    // on their own.
    if ((low & LinkBits(2, 6)) != 0)
        speeds |= (low & LinkBits(0, 1)) != 0 ? 0x28 : 0x20;
    else if ((low & LinkBits(0, 1)) != 0)
        speeds |= 0x8;
    if ((low & LinkBits(7, 9)) != 0) speeds |= 0x400;
    if ((low & LinkBits(10, 11)) != 0) speeds |= 0x800;
    if ((low & LinkBits(12, 18)) != 0) speeds |= 0x80;
    if ((low & LinkBits(19, 29)) != 0) speeds |= 0x1000;
    if ((low & LinkBits(30, 35)) != 0) speeds |= 0x200;
    if ((low & LinkBits(36, 50)) != 0) speeds |= 0x2000;
    if ((low & LinkBits(51, 63)) != 0 || (high & LinkBits(0, 4)) != 0) speeds |= KOP_HALV_SPEED_100G;
    return speeds;
}

// ---- firmware questions ----

uint32_t _KopIsMode4ReportingModeSupported(KOP_ADAPTER_HANDLE handle, uint8_t* supported) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr || supported == nullptr) return KOP_INVALID_PARAMETER;
    char text[KOP_HALV_FW_VERSION_TEXT_SIZE] = {};
    // The version text is not used here, only the status: when the version cannot be had, the call
    // ends before *supported is written.
    const uint32_t status = KopGetFirmwareVersion(handle, text);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kLinkLogError, "Could not get FW version.");
        return status;
    }
    *supported = halv_fw_supports_report_dflt_cfg(&state->Hw) ? 1 : 0;
    return KOP_SUCCESS;
}

// Lenient mode is read from bit 0 of the compliance byte in the media-mode capabilities, where a
// clear bit means enabled. *enabled is set to 0 before the first firmware access, so a later
// failure leaves 0 behind.
uint32_t _KopHalvIsLenientModeEnabled(KOP_ADAPTER_HANDLE handle, uint8_t* enabled) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr || enabled == nullptr) return KOP_INVALID_PARAMETER;
    *enabled = 0;
    // Firmware without link override has no lenient mode; that is an answer of 0 with success, not
    // an error.
    if (!halv_fw_supports_link_override(&state->Hw)) return KOP_SUCCESS;
    LinkCapsBuffer caps(&state->Hw);
    if (caps.Bytes == nullptr) return KOP_RESOURCE_ALLOCATION_FAILED;
    const int32_t result = LinkCaps(state, kLinkModeMedia, caps.Bytes);
    if (result != HALV_SUCCESS) {
        KopDebugPrint(kLinkLogError, "Error getting lenient mode: %d\n", result);
        return KOP_ADMIN_QUEUE_COMMAND_FAILED;
    }
    *enabled = (LinkComplianceByte(caps.Bytes) & 1) == 0 ? 1 : 0;
    return KOP_SUCCESS;
}

// ---- link mode, media, capabilities ----

uint32_t _KopHalvGetLinkMode(KOP_ADAPTER_HANDLE handle) {
    // Returns a mode code from kLinkModes and registers its name. Failures and unknown PHY types
    // both return 0, so a caller cannot tell them apart by the value.
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr) return 0;
    // Registered before anything can fail, so that code 0 has a name on every later return.
    KopRegisterLinkModeName(0, "Unknown");
    LinkToolsQueue queue(handle);
    if (queue.Status != KOP_SUCCESS) return 0;
    halv_port_info* port = state->Hw.port_info;
    halv_link_status link{};
    if (port != nullptr) port->get_link_info = 1;
    // A null port and a failed command share one error path; the null test comes first and keeps
    // the call from running without a port.
    if (port == nullptr || halv_aq_get_link_info(port, true, &link, nullptr) != HALV_SUCCESS) {
        KopDebugPrint(kLinkLogError, "Couldn't get link info.\n");
        return 0;
    }
    KopDebugPrint(kLinkLog, "Current SC link status: .\n");
    KopDebugPrint(kLinkLog, "\tphy_type_low = 0x%llx, phy_type_high = 0x%llx, link_speed = 0x%x\n",
                  static_cast<unsigned long long>(link.phy_type_low), static_cast<unsigned long long>(link.phy_type_high),
                  link.link_speed);
    // The mode is clear only if exactly one bit is set over both words. With phy_type_low = 1 <<
    // 20 and phy_type_high = 0 the bit number is 20 and the result 38, "CR 25gb"; one bit in each
    // word makes both flags false and gives 0.
    const bool one_low = LinkOneBit(link.phy_type_low) && link.phy_type_high == 0;
    const bool one_high = LinkOneBit(link.phy_type_high) && link.phy_type_low == 0;
    if (!one_low && !one_high) return 0;
    const int bit = LinkBitNumber(one_low ? link.phy_type_low : link.phy_type_high);
    for (const LinkModeRow& row : kLinkModes) {
        // Exactly one of one_low and one_high is true here, so one_high alone tells which word the
        // bit came from.
        if (row.High == one_high && row.Bit == bit) {
            KopRegisterLinkModeName(row.Code, row.Name);
            return row.Code;
        }
    }
    return 0;
}

// Refreshes the port's link info and maps its media type to a code. With media present but no
// link, the type is first worked out again from what the media offers. Any failure gives
// KOP_HALV_NO_MEDIA_TYPE.
uint32_t _KopHalvGetMediaType(KOP_ADAPTER_HANDLE handle) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr) return KOP_HALV_NO_MEDIA_TYPE;
    // The queue is taken only when the adapter needs it, so LinkToolsQueue, which takes it
    // unconditionally, does not fit. From here on the function must not return before the release
    // at its end.
    bool taken = false;
    if (_KopHalvNeedsToolsAq(*state)) {
        if (_KopHalvAcquireToolsAq(handle) != KOP_SUCCESS) return KOP_HALV_NO_MEDIA_TYPE;
        taken = true;
    }
    uint32_t code = KOP_HALV_NO_MEDIA_TYPE;
    halv_port_info* port = state->Hw.port_info;
    if (port == nullptr || halv_update_link_info(port) != HALV_SUCCESS) {
        KopDebugPrint(kLinkLogError, "Couldn't get link info.\n");
    } else {
        bool known = true;
        // Both bits are masked but only the media bit may remain, so this holds when media is
        // plugged in and the link is down. With the link up, port->media_type is used as the
        // refresh left it.
        if ((port->link_info.link_info & (kLinkInfoMedia | kHalvLinkInfoUp)) == kLinkInfoMedia) {
            LinkCapsBuffer caps(&state->Hw);
            if (caps.Bytes == nullptr || LinkCaps(state, kLinkModeMedia, caps.Bytes) != HALV_SUCCESS) {
                KopDebugPrint(kLinkLogError, "Couldn't get media type from PHY capabilities\n");
                known = false;
            } else {
                // The single highest PHY type the media offers stands for the media.
                const uint64_t low = LinkGet64(caps.Bytes), high = LinkGet64(caps.Bytes + 8);
                // The cached PHY types of the port are replaced before halv_get_media_type is
                // asked, and they stay replaced after this function returns.
                port->link_info.phy_type_low = 0;
                port->link_info.phy_type_high = 0;
                // 63 minus the leading zeros is the highest set bit: for low = 0x700000 that is
                // 22, so 1 << 22 is kept. A bit in the high word wins over the whole low word.
                // Both words are tested for zero because __builtin_clzll is undefined there.
                if (high != 0)
                    port->link_info.phy_type_high = uint64_t{1} << (63 - __builtin_clzll(high));
                else if (low != 0)
                    port->link_info.phy_type_low = uint64_t{1} << (63 - __builtin_clzll(low));
                port->media_type = halv_get_media_type(port);
            }
        }
        // When the capabilities could not be read, code keeps KOP_HALV_NO_MEDIA_TYPE rather than
        // an outdated media type.
        if (known) {
            code = LinkMediaCode(port->media_type);
            switch (code) {
                case 1:
                    KopDebugPrint(kLinkLog, "Media type is fiber.\n");
                    break;
                case 0:
                    KopDebugPrint(kLinkLog, "Media type is copper.\n");
                    break;
                case 7:
                    KopDebugPrint(kLinkLog, "Media type is backplane.\n");
                    break;
                case 6:
                    KopDebugPrint(kLinkLog, "Media type is Direct Attach.\n");
                    break;
                default:
                    KopDebugPrint(kLinkLog, "Media type unknown.\n");
                    break;
            }
        }
    }
    if (taken) _KopHalvReleaseToolsAq(handle);
    return code;
}

// Indexes a table with the media code: copper 0 and direct attach 6 give 0, fiber 1 and backplane
// 7 give 1. Codes 2-5 and those above 7 give 3.
uint32_t _KopHalvGetSfpType(KOP_ADAPTER_HANDLE handle) {
    static constexpr uint32_t kSfpTypes[8] = {0, 1, 3, 3, 3, 3, 0, 1};
    const uint32_t media = _KopHalvGetMediaType(handle);
    return media <= 7 ? kSfpTypes[media] : 3;
}

bool _KopHalvIsCopperOnlyPhy(KOP_ADAPTER_HANDLE handle) {
    return LinkIdIn(handle->Ids.DeviceId, kLinkCopperOnlyIds, sizeof(kLinkCopperOnlyIds) / sizeof(kLinkCopperOnlyIds[0]));
}

// Removes the low speeds from the mask in place. The order matters: the device id rule runs first
// and so applies to copper-only PHYs too, which then leave before the general masking.
void _KopHalvMaskMinSupportedSpeeds(KOP_ADAPTER_HANDLE handle, uint32_t* capabilities) {
    if (capabilities == nullptr) {
        KopDebugPrint(kLinkLogError, "Error: Capabilities parameter is NULL\n");
        return;
    }
    if (LinkIdIn(handle->Ids.DeviceId, kLinkMask100MIds, sizeof(kLinkMask100MIds) / sizeof(kLinkMask100MIds[0]))) {
        KopDebugPrint(kLinkLog, "Masking 100Mb link speed\n");
        *capabilities &= ~KOP_HALV_SPEED_100M;
    }
    if (_KopHalvIsCopperOnlyPhy(handle)) {
        KopDebugPrint(kLinkLog, "PHY is copper-only. Skipping speed masking.\n");
        return;
    }
    // A port that can do 100G loses the speeds in kLinkSpeedsBelow25G: of 0x1280 plus the 100G
    // bit, 0x80 goes and 0x1200 plus the 100G bit remains. Other ports lose just the 100M bit.
    if ((*capabilities & KOP_HALV_SPEED_100G) != 0) {
        KopDebugPrint(kLinkLog, "Masking speeds lower than 25G\n");
        *capabilities &= ~kLinkSpeedsBelow25G;
    } else {
        KopDebugPrint(kLinkLog, "Masking speeds lower than 1G\n");
        *capabilities &= ~KOP_HALV_SPEED_100M;
    }
}

// Reads the PHY types in the mode that fits lenient or strict operation, turns them into speeds
// and masks the low ones. *capabilities is written only on success.
uint32_t _KopHalvGetLinkCapabilities(KOP_ADAPTER_HANDLE handle, uint32_t* capabilities) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (capabilities == nullptr) return KOP_INVALID_PARAMETER;
    KopDebugPrint(kLinkLogEntry, "Entering %s\n", __func__);
    // The default device gets the fixed mask 0x28, and neither the tools queue nor the firmware is
    // used.
    if (state->Hw.is_default_device != 0) {
        *capabilities = 0x28;
        return KOP_SUCCESS;
    }
    LinkToolsQueue queue(handle);
    if (queue.Status != KOP_SUCCESS) return queue.Status;
    LinkCapsBuffer caps(&state->Hw);
    if (caps.Bytes == nullptr) return KOP_RESOURCE_ALLOCATION_FAILED;
    // The media mode is the normal choice. When the firmware supports link override and compliance
    // bit 0 is clear, mode 0 is read instead, so the mask is not narrowed to the media.
    uint16_t mode = kLinkModeMedia;
    if (halv_fw_supports_link_override(&state->Hw)) {
        const uint32_t status = LinkMediaCapsForLenient(state, caps.Bytes);
        if (status != KOP_SUCCESS) return status;
        mode = (LinkComplianceByte(caps.Bytes) & 1) != 0 ? kLinkModeMedia : kLinkModeNoMedia;
    }
    // Reuses the buffer of the lenient question, so the compliance byte must already have been
    // looked at when this runs.
    if (LinkCaps(state, mode, caps.Bytes) != HALV_SUCCESS) return KOP_ADMIN_QUEUE_COMMAND_FAILED;
    uint32_t mask = _KopHalvPhyTypesToSpeeds(LinkGet64(caps.Bytes), LinkGet64(caps.Bytes + 8));
    // Only the speed mask is reduced. The log lines below still show the PHY types as the firmware
    // gave them, so they can name more speeds than capabilities does.
    _KopHalvMaskMinSupportedSpeeds(handle, &mask);
    KopDebugPrint(kLinkLog, "Returned Phy Abilities:\n");
    KopDebugPrint(kLinkLog, "\tphy_type_low = 0x%llx\n\tphy_type_high = 0x%llx\n\tcapabilities = 0x%x\n",
                  static_cast<unsigned long long>(LinkGet64(caps.Bytes)),
                  static_cast<unsigned long long>(LinkGet64(caps.Bytes + 8)), mask);
    *capabilities = mask;
    return KOP_SUCCESS;
}

// ---- link state ----

uint32_t _KopHalvGetLinkStatus(KOP_ADAPTER_HANDLE handle) {
    // Returns 1 for up and 0 for down. An invalid handle and a failed read also give 0, so the
    // caller sees an error as a missing link.
    KopHalvFamilyState* state = _KopHalvGetOpenedFamilyState(handle);
    if (state == nullptr) {
        KopDebugPrint(kLinkLogError, "Adapter handle is invalid\n");
        return 0;
    }
    bool up = false;
    const int32_t result = halv_get_link_status(state->Hw.port_info, &up);
    if (result != HALV_SUCCESS) {
        KopDebugPrint(kLinkLogError, "Cannot read link from shared code: %d\n", result);
        return 0;
    }
    // The forced link applies only after a successful read; if the read itself fails, even the
    // default device reports 0.
    if (!up && state->Hw.is_default_device != 0) {
        KopDebugPrint(kLinkLog,
                      "Link not detected, but as FPGA has been detected, forcing link UP state as workaround\n");
        return 1;
    }
    return up ? 1 : 0;
}

// Link state from a single register read, without the admin queue. Media type, flow control and
// loopback are not in the register and stay 0.
uint32_t _KopHalvGetLinkStateFromRegister(KOP_ADAPTER_HANDLE handle, KOP_LINK_STATE* state) {
    KopHalvFamilyState* family = _KopHalvGetFamilyState(handle);
    if (family == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (state == nullptr) return KOP_INVALID_PARAMETER;
    std::memset(state, 0, sizeof(*state));
    state->Size = sizeof(*state);
    const uint32_t value = halv_rd32(&family->Hw, kLinkStatusRegister);
    // Bit 30 is the link bit. Media is derived from it, so media without a link shows up as not
    // present on this path.
    if ((value & (1u << 30)) != 0) {
        state->LinkEstablished = 1;
        state->MediaPresent = 1;
    }
    // Bits 26-29 index the speed codes: 0x5C000000 has bit 30 set and index 7, which is 0x1000.
    // The field can reach 15 but the table ends at 10, hence the bound; higher indexes give speed
    // 0.
    const uint32_t index = (value >> 26) & 0xF;
    state->LinkSpeedDuplex = index < sizeof(kLinkSpeedCodes) / sizeof(kLinkSpeedCodes[0]) ? kLinkSpeedCodes[index] : 0;
    return KOP_SUCCESS;
}

// Picks its source by the state of the adapter: the register when InitFlags is 0, a zeroed answer
// in recovery mode, otherwise the firmware through the tools queue. A recorded MAC loopback then
// overrides what was read.
uint32_t _KopHalvGetLinkState(KOP_ADAPTER_HANDLE handle, KOP_LINK_STATE* state) {
    KopHalvFamilyState* family = _KopHalvGetFamilyState(handle);
    if (family == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (state == nullptr) return KOP_INVALID_PARAMETER;
    KopDebugPrint(kLinkLogEntry, "Entering %s\n", __func__);
    std::memset(state, 0, sizeof(*state));
    state->Size = sizeof(*state);
    if (handle->InitFlags == 0) return _KopHalvGetLinkStateFromRegister(handle, state);
    // In recovery mode the caller gets success and the cleared structure, which reads as no link
    // and no media.
    if (_KopHalvIsInRecoveryMode(handle)) return KOP_SUCCESS;

    LinkToolsQueue queue(handle);
    if (queue.Status != KOP_SUCCESS) return queue.Status;
    halv_port_info* port = family->Hw.port_info;
    if (port != nullptr) port->get_link_info = 1;
    bool up = false;
    if (port == nullptr || halv_get_link_status(port, &up) != HALV_SUCCESS) {
        KopDebugPrint(kLinkLogError, "Couldn't get link info.\n");
        return KOP_ADMIN_QUEUE_COMMAND_FAILED;
    }
    state->MediaPresent = (port->link_info.link_info & kLinkInfoMedia) != 0 ? 1 : 0;
    // Asks _KopHalvGetLinkStatus again instead of using up, because that function also applies the
    // forced link of the default device.
    state->LinkEstablished = _KopHalvGetLinkStatus(handle) == 1 ? 1 : 0;

    halv_link_status link{};
    // A failure here is only logged. The call still succeeds with link and media filled in, while
    // speed, media type and flow control stay 0.
    if (halv_aq_get_link_info(port, true, &link, nullptr) != HALV_SUCCESS) {
        KopDebugPrint(kLinkLogError, "Couldn't get link info.\n");
    } else {
        KopDebugPrint(kLinkLog, "\tlink_speed = 0x%x, an_info = 0x%x, link_info = 0x%x\n", link.link_speed,
                      link.an_info, link.link_info);
        state->LinkSpeedDuplex = LinkSpeedCode(link.link_speed);
        state->MediaType = LinkMediaCode(port->media_type);
        state->LinkFlowControl = LinkFlowControl(link.an_info);
    }
    // In MAC loopback the state is fixed: link up, 100G and flow control 3, whatever the port
    // reported above. LoopbackMode is the value that _KopHalvSetLoopbackMode recorded.
    if (family->LoopbackMode == 1) {
        state->LinkEstablished = 1;
        state->LinkSpeedDuplex = KOP_HALV_SPEED_100G;
        state->LinkFlowControl = 3;
        state->LoopbackMode = 1;
    }
    KopDebugPrint(kLinkLog, "Link status: %s, speed: 0x%X, loopback: 0x%X\n", state->LinkEstablished != 0 ? "UP" : "DOWN",
                  state->LinkSpeedDuplex, state->LoopbackMode);
    return KOP_SUCCESS;
}

// Returns the settings kept in the handle; the hardware is not asked.
uint32_t _KopHalvGetLinkSettings(KOP_ADAPTER_HANDLE handle, KOP_LINK_SETTINGS* settings) {
    if (_KopHalvGetFamilyState(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (settings == nullptr) return KOP_INVALID_PARAMETER;
    *settings = handle->LinkSettings;
    return KOP_SUCCESS;
}

// ---- PHY type selection ----

uint32_t _KopHalvConfigureLenientAndStrictPhyTypes(KOP_ADAPTER_HANDLE handle, const KOP_LINK_SETTINGS* settings,
                                                   uint64_t types[2], const uint8_t* caps) {
    // Adjusts types in place for a forced speed. They stay as they are with auto negotiation or if
    // they share a PHY type with caps; otherwise they are cut down to the types read in the media
    // mode, or in mode 0 when lenient. _KopHalvResetLink calls this with the tools queue held.
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr || settings == nullptr || types == nullptr || caps == nullptr) return KOP_INVALID_PARAMETER;
    if (settings->AutoNegEnabled != 0) {
        KopDebugPrint(kLinkLog, "Auto negotiation is enabled - nothing to do\n");
        return KOP_SUCCESS;
    }
    // One common bit in either word is enough, and types is then not trimmed to caps.
    if ((types[0] & LinkGet64(caps)) != 0 || (types[1] & LinkGet64(caps + 8)) != 0) return KOP_SUCCESS;
    LinkCapsBuffer media(&state->Hw);
    if (media.Bytes == nullptr) return KOP_RESOURCE_ALLOCATION_FAILED;
    const bool override = halv_fw_supports_link_override(&state->Hw);
    uint16_t mode = kLinkModeMedia;
    if (override) {
        const uint32_t status = LinkMediaCapsForLenient(state, media.Bytes);
        if (status != KOP_SUCCESS) return status;
        if ((LinkComplianceByte(media.Bytes) & 1) == 0) mode = kLinkModeNoMedia;
    }
    // With link override supported and strict mode, media already holds the media-mode answer from
    // the lenient question, so a second read is needed only for mode 0 or when that question was
    // not asked.
    if (mode != kLinkModeMedia || !override) {
        const int32_t result = LinkCaps(state, mode, media.Bytes);
        if (result != HALV_SUCCESS) {
            KopDebugPrint(kLinkLogError, "Cannot get PHY capabilities: %d\n", result);
            return KOP_ADMIN_QUEUE_COMMAND_FAILED;
        }
    }
    types[0] &= LinkGet64(media.Bytes);
    types[1] &= LinkGet64(media.Bytes + 8);
    return KOP_SUCCESS;
}

// The counterpart for firmware that does not report default capabilities. Strict mode trims types
// to caps; lenient mode may widen the choice to what mode 0 reports. Called by _KopHalvResetLink
// with the tools queue held.
uint32_t _KopHalvConfigureLenientPhyTypes(KOP_ADAPTER_HANDLE handle, const KOP_LINK_SETTINGS* settings,
                                          uint64_t types[2], const uint8_t* caps) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr || settings == nullptr || types == nullptr || caps == nullptr) return KOP_INVALID_PARAMETER;
    bool lenient = false;
    LinkCapsBuffer media(&state->Hw);
    if (media.Bytes == nullptr) return KOP_RESOURCE_ALLOCATION_FAILED;
    if (halv_fw_supports_link_override(&state->Hw)) {
        const uint32_t status = LinkMediaCapsForLenient(state, media.Bytes);
        if (status != KOP_SUCCESS) return status;
        lenient = (LinkComplianceByte(media.Bytes) & 1) == 0;
    }
    if (!lenient) {
        KopDebugPrint(kLinkLog, "Configuring PHY types based on media capabilities\n");
        types[0] &= LinkGet64(caps);
        types[1] &= LinkGet64(caps + 8);
        return KOP_SUCCESS;
    }
    const bool autoneg = settings->AutoNegEnabled != 0;
    if (autoneg) {
        // With auto negotiation, lenient types are used only if the port's default override has
        // option 0x08 set. If the override cannot be read, that is logged but not treated as a
        // failure, and types stays unchanged.
        halv_link_default_override_tlv ldo{};
        if (halv_get_link_default_override(&ldo, state->Hw.port_info) != HALV_SUCCESS) {
            KopDebugPrint(kLinkLogError, "ERROR: Failed to get link default override\n");
            return KOP_SUCCESS;
        }
        if ((ldo.options & 0x08) == 0) return KOP_SUCCESS;
    } else if ((types[0] & LinkGet64(caps)) != 0 || (types[1] & LinkGet64(caps + 8)) != 0) {
        // A forced speed that caps already covers in part needs no widening: types 0x3000 with
        // caps 0x1000 stays 0x3000.
        return KOP_SUCCESS;
    }
    const int32_t result = LinkCaps(state, kLinkModeNoMedia, media.Bytes);
    if (result != HALV_SUCCESS) {
        KopDebugPrint(kLinkLogError, "Cannot get PHY capabilities: %d\n", result);
        return KOP_ADMIN_QUEUE_COMMAND_FAILED;
    }
    // Auto negotiation takes over all types of mode 0, dropping the earlier selection. A forced
    // speed keeps its selection and only loses what mode 0 lacks, which can leave both words 0.
    if (autoneg) {
        types[0] = LinkGet64(media.Bytes);
        types[1] = LinkGet64(media.Bytes + 8);
    } else {
        types[0] &= LinkGet64(media.Bytes);
        types[1] &= LinkGet64(media.Bytes + 8);
    }
    return KOP_SUCCESS;
}

// ---- loopback and link up/down ----

uint32_t _KopHalvSetMacLoopback(KOP_ADAPTER_HANDLE handle, bool on) {
    // Sends the command only. The mode is recorded by _KopHalvSetLoopbackMode, so calling this
    // directly leaves LoopbackMode, and with it the reported link state, unaware of the change.
    KopHalvFamilyState* state = _KopHalvGetOpenedFamilyState(handle);
    if (state == nullptr) {
        KopDebugPrint(kLinkLogError, "Adapter handle is not valid: %p\n", static_cast<void*>(handle));
        return KOP_INVALID_PARAMETER;
    }
    const int32_t result = halv_aq_set_mac_loopback(&state->Hw, on, nullptr);
    if (result != HALV_SUCCESS) {
        KopDebugPrint(kLinkLogError, "Cannot set MAC loopback - AQ command failed: %s (%s)\n",
                      _KopHalvStatusToString(result), _KopHalvLastFwReturnToString(handle));
        return KOP_ADMIN_QUEUE_COMMAND_FAILED;
    }
    KopDebugPrint(kLinkLog, "MAC Loopback successfully set to %s\n", on ? "enabled" : "disabled");
    return KOP_SUCCESS;
}

// Accepts mode 0 (off) and 1 (MAC loopback); any other value returns false, unless it equals the
// recorded mode.
bool _KopHalvSetLoopbackMode(KOP_ADAPTER_HANDLE handle, uint32_t mode) {
    KopHalvFamilyState* state = _KopHalvGetOpenedFamilyState(handle);
    if (state == nullptr) {
        KopDebugPrint(kLinkLogError, "KopHalvSetLoopbackMode: Adapter handle is invalid!\n");
        return false;
    }
    if (mode == state->LoopbackMode) return true;
    if (mode == 1) {
        if (_KopHalvSetMacLoopback(handle, true) != KOP_SUCCESS) return false;
    } else if (mode == 0) {
        // The command to switch off is sent only if MAC loopback is what was recorded as on.
        if (state->LoopbackMode == 1 && _KopHalvSetMacLoopback(handle, false) != KOP_SUCCESS) return false;
    } else {
        return false;
    }
    // Reached only when the command worked or none was needed. After a failure the old mode stays
    // recorded, so a repeated call sends the command again.
    state->LoopbackMode = mode;
    return true;
}

// Switches the link by reading the active PHY configuration and writing it back with one flag
// changed, so the other copied settings stay as they are.
uint32_t _KopHalvSetLinkStatus(KOP_ADAPTER_HANDLE handle, bool up) {
    KopHalvFamilyState* state = _KopHalvGetOpenedFamilyState(handle);
    if (state == nullptr) {
        KopDebugPrint(kLinkLogError, "Adapter handle is invalid\n");
        return KOP_ADAPTER_HANDLE_INVALID;
    }
    LinkToolsQueue queue(handle);
    if (queue.Status != KOP_SUCCESS) return queue.Status;
    LinkCapsBuffer caps(&state->Hw);
    if (caps.Bytes == nullptr) return KOP_RESOURCE_ALLOCATION_FAILED;
    int32_t result = LinkCaps(state, kLinkModeActive, caps.Bytes);
    if (result != HALV_SUCCESS) {
        KopDebugPrint(kLinkLogError, "Cannot get PHY capabilities: %d\n", result);
        return KOP_ADAPTER_INITIALIZATION_FAILED;
    }
    // Starts out zeroed, so a field that is not copied from the capabilities below goes to the
    // firmware as 0.
    halv_aqc_set_phy_cfg_data cfg{};
    cfg.phy_type_low = LinkGet64(caps.Bytes);
    cfg.phy_type_high = LinkGet64(caps.Bytes + 8);
    // Only bit 0x08 differs: 0x2A stays 0x2A for up and becomes 0x22 for down. The casts are
    // needed because the byte is promoted to int for the operation.
    cfg.caps = up ? static_cast<uint8_t>(caps.Bytes[16] | kLinkCapsLinkUp)
                  : static_cast<uint8_t>(caps.Bytes[16] & ~kLinkCapsLinkUp);
    cfg.low_power_ctrl_an = caps.Bytes[17];
    // Two bytes with the low one first: 0x06, 0x01 gives 0x0106. The shift binds tighter than the
    // OR.
    cfg.eee_cap = static_cast<uint16_t>(caps.Bytes[18] | caps.Bytes[19] << 8);
    cfg.eeer_value = static_cast<uint16_t>(caps.Bytes[20] | caps.Bytes[21] << 8);
    cfg.link_fec_opt = caps.Bytes[34];
    result = halv_aq_set_phy_cfg(&state->Hw, state->Hw.port_info, &cfg, nullptr);
    if (result != HALV_SUCCESS) {
        KopDebugPrint(kLinkLogError, "Cannot set PHY configuration: %d\n", result);
        return KOP_ADMIN_QUEUE_COMMAND_FAILED;
    }
    return KOP_SUCCESS;
}

// Takes events off the admin receive queue and tells whether a link status event was among them.
// Events with other opcodes are taken off as well and not kept, so code that waits for them on the
// same queue will not see them.
bool _KopHalvHasLinkChanged(KOP_ADAPTER_HANDLE handle) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr) return false;
    halv_hw* hw = &state->Hw;
    if (hw->tools_q_in_csr != 0 || hw->mac_type == 1) return false;
    bool changed = false;
    // Upper bound for the loop should pending never reach 0: with 64 entries, at most 65 events
    // are read.
    const uint32_t limit = uint32_t{hw->cq[HALV_CQ_ADMIN].send_entries} + 1;
    for (uint32_t i = 0; i < limit; ++i) {
        halv_aq_desc desc{};
        uint32_t pending = 0;
        // Only the descriptor is needed, so no data buffer is passed. An error, such as nothing to
        // receive, ends the loop but keeps a change already found.
        if (_KopHalvReceiveAdminQCmd(handle, &desc, sizeof(desc), nullptr, 0, &pending) != KOP_SUCCESS) break;
        if (desc.opcode == kLinkOpcLinkStatus) changed = true;
        if (pending == 0) break;
    }
    return changed;
}

// ---- link reset ----

uint32_t _KopHalvResetLink(KOP_ADAPTER_HANDLE handle, KOP_LINK_SETTINGS* settings, KOP_LINK_STATE* link_state) {
    // Builds a PHY configuration from the firmware's capabilities and the requested speeds, sets
    // the loopback mode, applies the configuration if media is present, and then reads the link
    // state back. Success means the link is up; a reset that worked without getting a link returns
    // KOP_ADAPTER_HAS_NO_LINK.
    KopHalvFamilyState* state = _KopHalvGetOpenedFamilyState(handle);
    if (state == nullptr) {
        KopDebugPrint(kLinkLogError, "Adapter handle is invalid\n");
        return KOP_ADAPTER_HANDLE_INVALID;
    }
    KopDebugPrint(kLinkLogEntry, "Entering %s\n", __func__);
    // Declared at function level because settings may point to it until the end of the function.
    KOP_LINK_SETTINGS own{};
    if (settings == nullptr) {
        const uint32_t status = KopGetLinkSettings(handle, &own);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kLinkLogError, "ERROR: Failed to get link settings\n");
            return status;
        }
        settings = &own;
    }
    // Used only for the log messages about unsupported speeds below; the PHY types are limited by
    // caps, not by this mask.
    uint32_t capabilities = 0;
    uint32_t status = KopGetLinkCapabilities(handle, &capabilities);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kLinkLogError, "ERROR: Failed to get link capabilities\n");
        return status;
    }
    uint16_t mode = kLinkModeMedia;
    status = LinkDefaultMode(handle, &mode);
    if (status != KOP_SUCCESS) return status;
    // Without default capabilities from the firmware, caps holds the media-mode answer, and the
    // lenient-only helper has to choose the PHY types.
    const bool lenient_only = mode != kLinkModeDefault;

    halv_hw* hw = &state->Hw;
    halv_port_info* port = hw->port_info;
    if (port == nullptr) return KOP_ADMIN_QUEUE_COMMAND_FAILED;
    LinkToolsQueue queue(handle);
    if (queue.Status != KOP_SUCCESS) return queue.Status;
    LinkCapsBuffer caps(hw);
    if (caps.Bytes == nullptr) return KOP_RESOURCE_ALLOCATION_FAILED;
    // This answer serves three times: as the basis of cfg, as the starting set of PHY types and as
    // the limit for the requested ones.
    int32_t result = LinkCaps(state, mode, caps.Bytes);
    if (result != HALV_SUCCESS) {
        KopDebugPrint(kLinkLogError, "Cannot get PHY capabilities: %d\n", result);
        return KOP_ADMIN_QUEUE_COMMAND_FAILED;
    }
    halv_aqc_set_phy_cfg_data cfg{};
    halv_copy_phy_caps_to_cfg(port, caps.Bytes, &cfg);

    uint32_t speeds = 0;
    if (settings->AutoNegEnabled != 0) {
        KopDebugPrint(kLinkLog, "Autoneg link reset\n");
        speeds = settings->AutoNegAdvertisedSpeedDuplex;
        // An unsupported speed is logged and does not end the reset; its PHY types drop out when
        // types is cut to caps. The "any" bit is no real speed and is left out of the test.
        if ((speeds & ~KOP_HALV_SPEED_ANY & ~capabilities) != 0) KopDebugPrint(kLinkLog, "AutoNeg an unsupported speed\n");
    } else {
        KopDebugPrint(kLinkLog, "Forced link reset\n");
        speeds = settings->ForcedSpeedDuplex;
        if ((speeds & ~KOP_HALV_SPEED_ANY & ~capabilities) != 0)
            KopDebugPrint(kLinkLog, "Forcing (AutoNeg) an unsupported speed\n");
    }

    halv_link_status link{};
    result = halv_aq_get_link_info(port, false, &link, nullptr);
    if (result != HALV_SUCCESS) {
        KopDebugPrint(kLinkLogError, "Could not get link info: %d\n", result);
        return KOP_ADMIN_QUEUE_COMMAND_FAILED;
    }
    // Both bytes are kept from before the reset: topo_status for the module message, link_info to
    // decide whether the configuration is sent.
    const uint8_t topo_status = link.topo_status;
    const uint8_t link_info = link.link_info;

    cfg.caps |= kLinkCapsAutoUpdate;
    // Starts with everything caps offers. That set stays for the "any" speed and for loopback mode
    // 1; otherwise the types of the requested speeds replace it.
    uint64_t types[2] = {LinkGet64(caps.Bytes), LinkGet64(caps.Bytes + 8)};
    if ((speeds & KOP_HALV_SPEED_ANY) == 0 && settings->LoopbackMode != 1) _KopHalvSpeedsToPhyTypes(speeds, types);
    // Leaves only what the port reports: speed 0x1000 asks for bits 19-29, and if caps has bits 20
    // and 52, bit 20 remains. This must come before the helpers, which test whether any type is
    // left in common with caps.
    types[0] &= LinkGet64(caps.Bytes);
    types[1] &= LinkGet64(caps.Bytes + 8);

    if (lenient_only) {
        status = _KopHalvConfigureLenientPhyTypes(handle, settings, types, caps.Bytes);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kLinkLogError, "Could not configure lenient mode: 0x%X\n", status);
            return status;
        }
    } else {
        status = _KopHalvConfigureLenientAndStrictPhyTypes(handle, settings, types, caps.Bytes);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kLinkLogError, "Could not configure lenient and strict mode: 0x%X\n", status);
            return status;
        }
        // This block only picks a message for an unsupported module and changes neither types nor
        // cfg. Still, a failed allocation or capabilities read in it ends the reset before
        // anything is applied.
        if (halv_fw_supports_link_override(hw)) {
            LinkCapsBuffer media(hw);
            if (media.Bytes == nullptr) return KOP_RESOURCE_ALLOCATION_FAILED;
            status = LinkMediaCapsForLenient(state, media.Bytes);
            if (status != KOP_SUCCESS) return status;
            if ((topo_status & 0x80) != 0) {
                if ((LinkComplianceByte(media.Bytes) & 1) == 0)
                    KopDebugPrint(kLinkLog,
                                  "An unsupported module type was detected. Refer to the Corvant(R) Ethernet Adapters "
                                  "and Devices User Guide for a list of supported modules.\n");
                else
                    KopDebugPrint(kLinkLog,
                                  "Rx/Tx disabled on this device because an unsupported module type was detected. "
                                  "Refer to the Corvant(R) Ethernet Adapters and Devices User Guide for a list of "
                                  "supported modules.\n");
            }
        }
    }
    // Copied only now, because the helpers above may still have changed types.
    cfg.phy_type_low = types[0];
    cfg.phy_type_high = types[1];

    // Comes before the PHY configuration, so a refused loopback mode ends the reset with that
    // configuration unsent.
    if (!_KopHalvSetLoopbackMode(handle, settings->LoopbackMode)) {
        KopDebugPrint(kLinkLogError, "ERROR: Failed to set Loopback mode = 0x%X\n", settings->LoopbackMode);
        return KOP_ADMIN_QUEUE_COMMAND_FAILED;
    }

    // Without media there is nothing to configure: both commands are skipped, but the link state
    // is still read and returned below.
    if ((link_info & kLinkInfoMedia) != 0) {
        result = halv_aq_set_phy_cfg(hw, port, &cfg, nullptr);
        if (result != HALV_SUCCESS) {
            KopDebugPrint(kLinkLogError, "Cannot set PHY configuration: %d\n", result);
            return KOP_ADMIN_QUEUE_COMMAND_FAILED;
        }
        // The restart has to follow the configuration, so that the link comes up again with the
        // new PHY types.
        result = halv_aq_set_link_restart_an(port, true, nullptr);
        if (result != HALV_SUCCESS) {
            KopDebugPrint(kLinkLogError, "Could not restart the link, error: 0x%X\n", static_cast<uint32_t>(result));
            return KOP_ADMIN_QUEUE_COMMAND_FAILED;
        }
    }

    // Repeats only while the refresh itself fails. The first refresh that works decides the
    // result, so the loop does not wait for a slow link: if it is still down at that moment, the
    // caller gets KOP_ADAPTER_HAS_NO_LINK.
    for (uint32_t attempt = 0; attempt < kLinkRefreshTries; ++attempt) {
        result = halv_update_link_info(port);
        if (result != HALV_SUCCESS) {
            halv_msec_delay(kLinkRefreshPauseMs);
            continue;
        }
        KOP_LINK_STATE now{};
        status = KopGetLinkState(handle, &now);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kLinkLogError, "ERROR: Failed to get link state after link reset\n");
            return status;
        }
        // Filled in before the link is judged, so the caller has the state in the no-link case
        // too.
        if (link_state != nullptr) *link_state = now;
        if (now.LinkEstablished != 0) return KOP_SUCCESS;
        KopDebugPrint(kLinkLog, "Resetting the link has been finished with success, but there is no link\n");
        return KOP_ADAPTER_HAS_NO_LINK;
    }
    // Reached only after all tries have failed; result is the status of the last one.
    KopDebugPrint(kLinkLogError, "Failed to get the updated link info: %s\n", _KopHalvStatusToString(result));
    return KOP_ADMIN_QUEUE_COMMAND_FAILED;
}

// ---- forward error correction ----

namespace {

// The default-mode capabilities for the FEC operations; 0xC86A0A02 when they cannot be read.
uint32_t LinkFecCaps(KOP_ADAPTER_HANDLE handle, KopHalvFamilyState* state, uint8_t* caps, const char* function) {
    // The caller passes its own name as function, so the shared error line shows which FEC
    // operation failed. The tools queue must already be held.
    uint16_t mode = kLinkModeMedia;
    uint32_t status = LinkDefaultMode(handle, &mode);
    if (status != KOP_SUCCESS) return status;
    if (LinkCaps(state, mode, caps) != HALV_SUCCESS) {
        KopDebugPrint(kLinkLogError, "%s: ERROR: Failed to get PHY capabilities\n", function);
        return KOP_ADMIN_QUEUE_COMMAND_FAILED;
    }
    return KOP_SUCCESS;
}

}  // namespace

// Derives one mode from the flags, tested in order: 2 for bit 0x80 of byte 16, then 4 for 0x0A and
// 8 for 0x14 in byte 34, otherwise 1. *mode is written only on success.
uint32_t _KopHalvGetFecMode(KOP_ADAPTER_HANDLE handle, uint32_t* mode) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (mode == nullptr) return KOP_INVALID_PARAMETER;
    KopDebugPrint(kLinkLogEntry, "Entering %s.\n", __func__);
    LinkToolsQueue queue(handle);
    // The status is carried through the steps instead of returning early, so that the closing log
    // line shows it in every case.
    uint32_t status = queue.Status;
    LinkCapsBuffer caps(&state->Hw);
    if (status == KOP_SUCCESS && caps.Bytes == nullptr) status = KOP_RESOURCE_ALLOCATION_FAILED;
    if (status == KOP_SUCCESS) status = LinkFecCaps(handle, state, caps.Bytes, __func__);
    if (status == KOP_SUCCESS) {
        const uint8_t options = caps.Bytes[34];
        // The first match wins, and one bit of a pair is enough: options 0x10 without the 0x80
        // flag gives 8, options 0x12 gives 4.
        if ((caps.Bytes[16] & kLinkCapsFecRs) != 0)
            *mode = 2;
        else if ((options & 0x0A) != 0)
            *mode = 4;
        else if ((options & 0x14) != 0)
            *mode = 8;
        else
            *mode = 1;
    }
    KopDebugPrint(kLinkLogEntry, "Leaving %s with status 0x%X.\n", __func__, status);
    return status;
}

uint32_t _KopHalvGetFecCapabilities(KOP_ADAPTER_HANDLE handle, uint32_t* capabilities) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (capabilities == nullptr) return KOP_INVALID_PARAMETER;
    KopDebugPrint(kLinkLogEntry, "Entering %s.\n", __func__);
    LinkToolsQueue queue(handle);
    uint32_t status = queue.Status;
    LinkCapsBuffer caps(&state->Hw);
    if (status == KOP_SUCCESS && caps.Bytes == nullptr) status = KOP_RESOURCE_ALLOCATION_FAILED;
    if (status == KOP_SUCCESS) status = LinkFecCaps(handle, state, caps.Bytes, __func__);
    if (status == KOP_SUCCESS) {
        // The result is a sum: 1 is always included, 0x81 adds 4 and 0x40 adds 8. Options 0x41
        // gives 5 + 8 = 13, options 0x40 gives 9.
        const uint8_t options = caps.Bytes[34];
        *capabilities = (options & 0x81) != 0 ? 5 : 1;
        if ((options & 0x40) != 0) *capabilities += 8;
    }
    KopDebugPrint(kLinkLogEntry, "Leaving %s with status 0x%X.\n", __func__, status);
    return status;
}

// Reads the default-mode capabilities, copies them into a configuration, changes the FEC bits and
// writes it back. mode uses the values _KopHalvGetFecMode returns; 4 and 8 may be combined.
uint32_t _KopHalvSetFecMode(KOP_ADAPTER_HANDLE handle, uint32_t mode) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    KopDebugPrint(kLinkLogEntry, "Entering %s.\n", __func__);
    LinkToolsQueue queue(handle);
    uint32_t status = queue.Status;
    LinkCapsBuffer caps(&state->Hw);
    if (status == KOP_SUCCESS && caps.Bytes == nullptr) status = KOP_RESOURCE_ALLOCATION_FAILED;
    if (status == KOP_SUCCESS) status = LinkFecCaps(handle, state, caps.Bytes, __func__);
    if (status == KOP_SUCCESS) {
        halv_aqc_set_phy_cfg_data cfg{};
        cfg.phy_type_low = LinkGet64(caps.Bytes);
        cfg.phy_type_high = LinkGet64(caps.Bytes + 8);
        cfg.caps = caps.Bytes[16];
        cfg.low_power_ctrl_an = caps.Bytes[17];
        cfg.eee_cap = static_cast<uint16_t>(caps.Bytes[18] | caps.Bytes[19] << 8);
        cfg.eeer_value = static_cast<uint16_t>(caps.Bytes[20] | caps.Bytes[21] << 8);
        // 0xE1 clears 0x1E, which is 0x0A and 0x14 together, so an earlier choice does not mix
        // with the new one. Mode 4 with byte 34 = 0x95 gives 0x81, then 0x8B after the OR with
        // 0x0A.
        cfg.link_fec_opt = static_cast<uint8_t>(caps.Bytes[34] & 0xE1);
        // Mode 2, or 4 and 8 together, sets the flag in caps and leaves the option bits cleared. A
        // mode with none of these bits, such as 1, adds nothing.
        if ((mode & 0x2) != 0 || (mode & 0xC) == 0xC)
            cfg.caps |= kLinkCapsFecRs;
        else if ((mode & 0x4) != 0)
            cfg.link_fec_opt |= 0x0A;
        else if ((mode & 0x8) != 0)
            cfg.link_fec_opt |= 0x14;
        state->FecMode = mode;
        const int32_t result = halv_aq_set_phy_cfg(&state->Hw, state->Hw.port_info, &cfg, nullptr);
        if (result != HALV_SUCCESS) {
            KopDebugPrint(kLinkLogError, "Cannot set PHY configuration: %d\n", result);
            status = KOP_ADMIN_QUEUE_COMMAND_FAILED;
        }
    }
    KopDebugPrint(kLinkLogEntry, "Leaving %s with status 0x%X.\n", __func__, status);
    return status;
}
