/*
 * Plays the management firmware without a timer of its own. A HICR write that starts a command
 * only notes a due time in EmuTambMngState; the first read of HICR or the host-interface RAM at or
 * after that time settles it, writing the answer into the RAM and then the new HICR. Firmware
 * loading shares this path: a reset request opens the loader, RAM writes then collect an image,
 * and the next command starts it instead of being answered. TambMngConfigure must run before the
 * power-on registers are kept, since it pokes the cookie, HICR and MANC into them.
 */
#include "devices/tamb/tambmng.h"

#include <cstring>
#include <string>

#include "devices/tamb/tambmodel.h"
#include "emuhost.h"

namespace emu {

namespace {

constexpr uint32_t kTambMngRamDwords = (tambreg::kHostIfRamEnd - tambreg::kHostIfRam) / 4;
// These shapes, and the reset ones below, are positions in the name lists TambMngConfigure gives
// EmuReadFaultKnob, so reordering either side changes what a knob does.
constexpr int kTambMngShapeStuck = 0, kTambMngShapeInvalid = 1;
constexpr int kTambMngResetNever = 0, kTambMngResetNoLoader = 1;
constexpr uint32_t kTambMngFirmwareResetDone = 1u << 18;  // 0x1500
constexpr uint32_t kTambMngFwsmLoaderMask = 0x800E, kTambMngFwsmLoaderReady = 0x8008;
constexpr uint32_t kTambMngImageBase = 0x10000, kTambMngImageMax = 0x10000;

// Other groups still keep HICR bits 6-7 as written, but the bits start nothing there.
bool TambMngLoadsFirmware(const EmuTambModel& f) {
    return f.Personality().Group == EmuTambGroup::Yelk || f.Personality().Group == EmuTambGroup::Frusk;
}

// Sums modulo 256. A record is sealed by storing 0 minus the sum of its other bytes: 0x42, 0 and 1
// sum to 0x43, so the checksum is 0xBD and the total wraps to 0.
uint8_t TambMngByteSum(const uint8_t* bytes, size_t count) {
    uint8_t sum = 0;
    for (size_t i = 0; i < count; ++i) sum = static_cast<uint8_t>(sum + bytes[i]);
    return sum;
}

// The RAM's bytes from `offset` (inside the RAM), as stored.
std::vector<uint8_t> TambMngRamBytes(const EmuTambModel& f, uint32_t offset, uint32_t count) {
    std::vector<uint8_t> bytes(count);
    for (uint32_t i = 0; i < count; ++i) {
        // RAM is stored as dwords with the lowest byte first: address 0x8806 is the dword at
        // 0x8804 shifted right by 16. Peek keeps clear of the RAM's read hook, which would call
        // TambMngSettle again.
        const uint32_t at = tambreg::kHostIfRam + offset + i;
        bytes[i] = static_cast<uint8_t>(f.Peek(at & ~3u) >> (8 * (at & 3u)));
    }
    return bytes;
}

// The firmware's answer to the command in the RAM.
void TambMngAnswer(EmuTambModel& f) {
    // Reached only from TambMngSettle, for a command that neither starts an image nor took a fault
    // shape.
    EmuTambMngState& s = *f.Mng;
    const uint32_t first = f.Peek(tambreg::kHostIfRam);
    if (static_cast<uint8_t>(first) == kTambMngDhcpCommand) {
        EmuTambHostIfHeader header;
        const std::vector<uint8_t> head = TambMngRamBytes(f, 0, sizeof(header));
        std::memcpy(&header, head.data(), sizeof(header));
        const uint32_t room = kTambMngRamDwords * 4 - sizeof(header);
        // The length comes from the host, so it is cut to the 1784 bytes behind the header (0x700
        // - 8); without this the loop would read past the RAM.
        const uint32_t length = header.Length < room ? header.Length : room;
        const std::vector<uint8_t> data = TambMngRamBytes(f, sizeof(header), length);
        const uint8_t sum = TambMngByteSum(head.data(), head.size()) + TambMngByteSum(data.data(), data.size());
        if (sum == 0) {
            ++s.DhcpAccepted;
            s.DhcpInfo = data;
        }
        // The RAM stays untouched here, and the caller sets status valid whether or not the sum
        // was zero.
        return;
    }
    EmuTambHostCommand command;
    std::memcpy(&command, &first, sizeof(command));
    const uint8_t sum = TambMngByteSum(reinterpret_cast<const uint8_t*>(&command), sizeof(command));
    command.Status = sum == 0 ? kTambMngStatusDone : kTambMngStatusBadChecksum;
    // The old checksum must be out of the sum before the new one is made, or the four bytes would
    // not add up to zero.
    command.Checksum = 0;
    command.Checksum =
        static_cast<uint8_t>(0 - TambMngByteSum(reinterpret_cast<const uint8_t*>(&command), sizeof(command)));
    uint32_t reply = 0;
    std::memcpy(&reply, &command, sizeof(reply));
    f.Poke(tambreg::kHostIfRam, reply);
    TambMngTestCommand(f, command.Command);
}

// Finishes the command under way once its time has come.
void TambMngSettle(EmuTambModel& f) {
    EmuTambMngState& s = *f.Mng;
    // Pending falls before anything else is decided, so each command is settled at most once, a
    // stuck one included.
    if (!s.Pending || f.Host().NowNanoseconds() < s.DueNs) return;
    s.Pending = false;
    uint32_t hicr = f.Peek(tambreg::kHicr);
    // A reset puts HICR back to its power-on value, in which bit 1 is clear; that is how a command
    // dropped by a reset is recognised here.
    if (!tambreg::kHicrCommand.Get(hicr) || s.Fault == kTambMngShapeStuck) return;  // dropped by a reset, or stuck
    hicr = tambreg::kHicrCommand.With(hicr, 0);
    if (s.Starting) {
        // The loader hands over to the new image.
        s.Starting = false;
        // Closing the loader ends image collection: later RAM writes are plain storage until the
        // next firmware reset.
        s.Loader = false;
        ++s.FirmwareLoads;
        s.FirmwareImage = std::move(s.Loading);
        // A moved-from vector has no promised content, so it is emptied explicitly.
        s.Loading.clear();
        f.Adapter().Fwsm = s.FwsmBefore;
        f.Poke(tambreg::kHicr, hicr);
        return;
    }
    // The invalid shape skips the answer as well as bit 2, so the RAM still holds the command as
    // the host wrote it.
    if (s.Fault != kTambMngShapeInvalid) {
        TambMngAnswer(f);
        hicr = tambreg::kHicrStatusValid.With(hicr, 1);
    }
    f.Poke(tambreg::kHicr, hicr);
}

// HICR bits 6 and 7: bit 6 alone arms the reset, both together reset the firmware into its loader.
void TambMngFirmwareReset(EmuTambModel& f, uint32_t request) {
    EmuTambMngState& s = *f.Mng;
    if (!TambMngLoadsFirmware(f) || request == 0) return;
    const uint32_t status = f.Peek(tambreg::kFirmwareStatus);
    if (request == 1) {
        f.Poke(tambreg::kFirmwareStatus, status & ~kTambMngFirmwareResetDone);
        return;
    }
    // Bit 7 alone (request 2) does nothing, and it does not use up the fw_reset knob either.
    if (request != 3) return;
    const int fault = s.FwReset.Take();
    if (fault == kTambMngResetNever) return;
    f.Poke(tambreg::kFirmwareStatus, status | kTambMngFirmwareResetDone);
    if (fault == kTambMngResetNoLoader) return;
    EmuTambAdapter& a = f.Adapter();
    // A second reset while the loader is open must not save the loader's own FWSM value, or the
    // value from before the first reset would be lost.
    if (!s.Loader) s.FwsmBefore = a.Fwsm;
    s.Loader = true;
    s.Loading.clear();
    a.Fwsm = (a.Fwsm & ~kTambMngFwsmLoaderMask) | kTambMngFwsmLoaderReady;
}

// A RAM dword while the loader waits: four bytes of the new image at the window base.
void TambMngRamWritten(EmuTambModel& f, EmuRegAt at, uint32_t value) {
    EmuTambMngState& s = *f.Mng;
    const uint32_t base = f.Peek(tambreg::kHostIfBase);
    if (!s.Loader || base < kTambMngImageBase) return;
    // Computed in 64 bits so a window base near the top of the 32-bit range cannot wrap into the
    // image. Base 0x10400 with RAM offset 0x10 gives image offset 0x410.
    const uint64_t where = uint64_t{base} - kTambMngImageBase + (at.Offset - tambreg::kHostIfRam);
    if (where + 4 > kTambMngImageMax) return;
    // The image grows to the highest byte written; dwords skipped on the way read as zero.
    if (s.Loading.size() < where + 4) s.Loading.resize(static_cast<size_t>(where + 4), 0);
    for (uint32_t i = 0; i < 4; ++i) s.Loading[static_cast<size_t>(where + i)] = static_cast<uint8_t>(value >> (8 * i));
}

void TambMngHicrWritten(EmuTambModel& f, uint32_t value) {
    EmuTambMngState& s = *f.Mng;
    const uint32_t stored = f.Peek(tambreg::kHicr);
    // Only bits 6-7 are taken over as written. The rest starts from the stored value, so the host
    // cannot change the firmware's bits or clear bit 1 by writing 0.
    uint32_t hicr = tambreg::kHicrFirmwareReset.With(stored, tambreg::kHicrFirmwareReset.Get(value));
    // The request acts when it changes: later writes of HICR carry its bits as read back.
    if (tambreg::kHicrFirmwareReset.Get(value) != tambreg::kHicrFirmwareReset.Get(stored))
        TambMngFirmwareReset(f, tambreg::kHicrFirmwareReset.Get(value));
    // Acts on the change from 0 to 1: writing bit 1 again while a command is pending neither
    // restarts it nor moves its due time.
    if (tambreg::kHicrCommand.Get(value) && !tambreg::kHicrCommand.Get(stored)) {
        hicr = tambreg::kHicrStatusValid.With(tambreg::kHicrCommand.With(hicr, 1), 0);
        // With the interface disabled bit 1 is still stored, but nothing is scheduled that would
        // clear it.
        if (tambreg::kHicrEnable.Get(stored)) {
            ++s.Commands;
            // Tested after the reset request above, so one write that asks for the reset and sets
            // bit 1 already starts the loader's image.
            s.Starting = s.Loader;
            s.Pending = true;
            s.DueNs = f.Host().NowNanoseconds() + s.DelayNs;
            s.Fault = s.HostIfFault.Take();
        }
    }
    f.Poke(tambreg::kHicr, hicr);
    TambDromiHicrWritten(f, value);
}

const EmuTambRegRow kTambMngRows[] = {
    {.Name = "host-interface RAM",
     .Offset = tambreg::kHostIfRam,
     .Count = kTambMngRamDwords,
     .Read =
         [](EmuTambModel& f, EmuRegAt at, uint32_t) {
             TambMngSettle(f);
             return f.Peek(at.Offset);
         },
     .Write = TambMngRamWritten},
    {.Name = "HICR",
     .Offset = tambreg::kHicr,
     .Flags = kEmuRegHookStores,
     .Read =
         [](EmuTambModel& f, EmuRegAt, uint32_t) {
             TambMngSettle(f);
             return f.Peek(tambreg::kHicr);
         },
     .Write = [](EmuTambModel& f, EmuRegAt, uint32_t value) { TambMngHicrWritten(f, value); }},
    {.Name = "MANC",
     .Offset = tambreg::kManc,
     .Writable = ~tambreg::kMancFlexBusy.Mask(),
     .Read =
         [](EmuTambModel& f, EmuRegAt, uint32_t stored) {
             return tambreg::kMancFlexBusy.With(stored, f.Mng->FlexBusy.Take() >= 0 ? 1 : 0);
         }},
};

}  // namespace

void TambMngConfigure(EmuTambMngState& state, EmuRegFile& regs, const EmuFunctionDesc& desc) {
    state.DelayNs = desc.GetNumber("mng_delay_us", 2000, 1'000'000) * 1000;
    state.HostIfFault = EmuReadFaultKnob(desc, "host_if_fault", {"stuck", "invalid"});
    state.FlexBusy = EmuReadFaultKnob(desc, "flex_busy", {"busy"});
    state.FwReset = EmuReadFaultKnob(desc, "fw_reset", {"never", "noloader"});
    const uint32_t firmware_bits = tambreg::kHicrEnable.Mask() | tambreg::kHicrMemoryBase.Mask();
    const auto hicr = static_cast<uint32_t>(desc.GetNumber("hicr", 0, 0xFFFFFFFF));
    // Bit 1 set at power-on would look like a pending command that no due time ever finishes.
    if ((hicr & ~firmware_bits) != 0) desc.Refuse("hicr: bits 0 and 9 only");
    regs.Poke(tambreg::kHicr, hicr);
    const auto manc = static_cast<uint32_t>(desc.GetNumber("manc", 0, 0xFFFFFFFF));
    regs.Poke(tambreg::kManc, tambreg::kMancFlexBusy.With(manc, 0));

    const std::string cookie = desc.Get("mng_cookie", "none");
    const auto vlan = static_cast<uint16_t>(desc.GetNumber("mng_vlan", 0, 4095));
    if (cookie == "none") return;
    if (cookie != "parse" && cookie != "noparse" && cookie != "damaged") {
        desc.Refuse("mng_cookie: none|parse|noparse|damaged");
        return;
    }
    EmuTambMngCookie record{};
    record.Signature = kTambMngSignature;
    record.Status = cookie == "parse" ? 1 : 0;
    record.VlanId = vlan;
    // The record was zero-initialised, so its checksum byte adds nothing yet. With parse and VLAN
    // 0 the signature bytes sum to 0x150 and the status adds 1, leaving 0x51 and a checksum of
    // 0xAF.
    record.Checksum =
        static_cast<uint8_t>(0 - TambMngByteSum(reinterpret_cast<const uint8_t*>(&record), sizeof(record)));
    if (cookie == "damaged") ++record.Checksum;
    uint32_t dwords[sizeof(record) / 4];
    std::memcpy(dwords, &record, sizeof(record));
    for (uint32_t i = 0; i < sizeof(record) / 4; ++i) regs.Poke(tambreg::kHostIfCookie + 4 * i, dwords[i]);
}

EmuTambRegRows TambMngRegisterRows() { return kTambMngRows; }

}  // namespace emu
