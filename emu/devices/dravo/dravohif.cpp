// The 10G model's host interface: a command written to the buffer and started through the control
// register is answered a moment later by the firmware's handler of its command byte (dravosync.h).
// This file holds the run of one command, the index of the handler tables, and the general commands:
// 0x05 the firmware-managed PHY's activities (dravosarvoem.h), 0x0A the firmware's PHY token, 0xDD the
// driver's version report, 0xDE the receive disable.
#include <algorithm>
#include <memory>
#include <optional>

#include "devices/dravo/dravolink.h"
#include "devices/dravo/dravomodel.h"
#include "devices/dravo/dravosarvoem.h"
#include "devices/dravo/dravostate.h"
#include "devices/dravo/dravosync.h"
#include "devices/dravo/dravounits.h"

namespace emu {

namespace {

constexpr uint32_t kHifHeaderBytes = 4;
constexpr uint8_t kHifTokenTake = 0, kHifTokenGiveBack = 1;

std::vector<uint8_t> HifReadBuffer(EmuDravoModel& f) {
    std::vector<uint8_t> bytes(dravosync::kBufferBytes);
    for (uint32_t i = 0; i < dravosync::kBufferBytes; i += 4) {
        const uint32_t word = f.Peek(dravosync::kBuffer + i);
        for (uint32_t b = 0; b < 4; ++b) bytes[i + b] = static_cast<uint8_t>(word >> (8 * b));
    }
    return bytes;
}

void HifWriteBuffer(EmuDravoModel& f, uint32_t from, const std::vector<uint8_t>& bytes, uint32_t length) {
    for (uint32_t i = from; i < length; i += 4) {
        uint32_t word = 0;
        for (uint32_t b = 0; b < 4 && i + b < bytes.size(); ++b) word |= uint32_t{bytes[i + b]} << (8 * b);
        f.Poke(dravosync::kBuffer + i, word);
    }
}

// The firmware's answer: the reply replaces the block (the request's data words are cleared first, as
// the firmware leaves them), then the command bit clears and the status is valid.
void HifAnswer(EmuDravoModel& f, std::optional<EmuCommandFault> fault) {
    const std::vector<uint8_t> request = HifReadBuffer(f);
    const uint8_t opcode = request[0];
    EmuDravoHifCommand c{f, f.Adapter(), request, {}};
    if (fault && fault->Kind == EmuCommandFault::Shape::ReturnCode) {
        c.Status = static_cast<uint8_t>(fault->ReturnCode);
    } else if (const EmuDravoHifHandler* row = DravoHifHandlers().Find(opcode)) {
        row->Run(c);
    } else {
        c.Status = dravosync::kStatusFailed;
    }
    if (c.Reply.size() < kHifHeaderBytes) c.Reply = {opcode, 0, 0, 0};
    c.Reply.resize(std::min<size_t>(c.Reply.size(), dravosync::kBufferBytes));
    c.Reply[2] = static_cast<uint8_t>(c.Reply[2] | c.Status);
    if (fault && fault->Kind == EmuCommandFault::Shape::BadLength) c.Reply[1] = 0xFF;

    const uint32_t request_bytes = std::min(dravosync::kBufferBytes, kHifHeaderBytes + request[1]);
    HifWriteBuffer(f, 0, std::vector<uint8_t>(request_bytes, 0), request_bytes);
    HifWriteBuffer(f, 0, c.Reply, static_cast<uint32_t>(c.Reply.size()));
    const uint32_t hicr = f.Peek(dravosync::kHicr);
    f.Poke(dravosync::kHicr, (hicr & ~dravosync::kHicrCommand) | dravosync::kHicrStatusValid);
}

// 0xDD: the driver's version (port, sub-build, build, minor, major); a block whose checksum does not
// make its bytes sum to 0 fails.
void DriverInfo(EmuDravoHifCommand& c) {
    uint8_t sum = 0;
    for (uint32_t i = 0; i < kHifHeaderBytes + c.Byte(1); ++i) sum = static_cast<uint8_t>(sum + c.Byte(i));
    if (sum != 0 || c.Byte(1) < 5) {
        c.Status = dravosync::kStatusFailed;
        return;
    }
    for (uint32_t i = 0; i < 5; ++i) c.Adapter.Sync.DriverVersion[i] = c.Byte(4 + i);
    std::string& text = c.Adapter.Sync.DriverText;
    text.clear();
    for (uint32_t i = kHifHeaderBytes + 5; i < kHifHeaderBytes + c.Byte(1); ++i)
        text.push_back(static_cast<char>(c.Byte(i)));
}

// 0xDE: the firmware disables receive (receive control bit 0) of the function that asks; the port
// byte is kept.
void RxDisable(EmuDravoHifCommand& c) {
    if (c.Byte(1) != 1) {
        c.Status = dravosync::kStatusFailed;
        return;
    }
    c.Adapter.Sync.RxDisablePort = c.Byte(4);
    c.Function.Poke(dravoreg::kRxControl, c.Function.Peek(dravoreg::kRxControl) & ~1u);
}

// 0x0A: the PHY token, taken by one LAN port at a time (another port asking: try again) and given
// back by its holder.
void PhyToken(EmuDravoHifCommand& c) {
    const int port = c.Byte(4);
    int& holder = c.Adapter.Sync.TokenHolder;
    switch (c.Byte(5)) {
        case kHifTokenTake:
            if (holder >= 0 && holder != port) c.Status = dravosync::kStatusRetry;
            else holder = port;
            break;
        case kHifTokenGiveBack:
            if (holder == port) {
                holder = -1;
                ++c.Adapter.Sync.TokenGiveBacks;
            } else {
                c.Status = dravosync::kStatusFailed;
            }
            break;
        default:
            c.Status = dravosync::kStatusFailed;
    }
    c.Reply = {0x0A, 2, 0, 0, c.Byte(4), c.Byte(5), 0, 0};
}

// 0x05: one activity of the firmware-managed PHY of the asking function's port.
void FwPhyActivity(EmuDravoHifCommand& c) {
    constexpr uint32_t kRequestData = 8, kWords = 4, kRequestLength = 0x14;
    constexpr uint32_t kAnDone = 1u << 24, kOverTemp = 1u << 25, kLocalPauseShift = 4, kPartnerPauseShift = 28;
    constexpr uint32_t kSetupPause = 0x30000;
    EmuDravoFwPhy& phy = DravoFwPhy(c.Function);
    const uint16_t activity = static_cast<uint16_t>(c.Byte(6) | c.Byte(7) << 8);
    uint32_t in[kWords], out[kWords] = {};
    for (uint32_t i = 0; i < kWords; ++i) in[i] = c.Big32(kRequestData + 4 * i);
    c.Status = dravosync::kStatusFailed;
    if (c.Byte(1) != kRequestLength || c.Byte(4) != c.Function.LanPort()) return;
    c.Status = dravosync::kStatusSuccess;
    switch (activity) {
        case 1:
            break;
        case 5:
        case 4:
            phy.LinkUp = false;
            break;
        case 2:
            phy.Setup = in[0];
            phy.SetUp = true;
            phy.LinkUp = !phy.OverTemperature;
            DravoLinkRestartWire(c.Function);
            out[0] = phy.OverTemperature ? 1 : 0;
            break;
        case 3:
            out[0] = (phy.LinkUp ? kAnDone : 0) | (phy.OverTemperature ? kOverTemp : 0) |
                     (phy.Setup & kSetupPause) << kLocalPauseShift | phy.PartnerPause << kPartnerPauseShift;
            break;
        case 7:
            out[0] = (phy.Id & 0xFFFF0000) | phy.Speeds;
            out[1] = phy.Id & 0xFFFF;
            break;
        default:
            c.Status = dravosync::kStatusFailed;
            return;
    }
    ++phy.Activities[activity];
    c.Reply = {0x05, kWords * 4, 0, 0};
    for (const uint32_t word : out) {
        for (int shift = 24; shift >= 0; shift -= 8) c.Reply.push_back(static_cast<uint8_t>(word >> shift));
    }
}

constexpr EmuDravoHifHandler kHifGeneralHandlers[] = {
    {0x05, FwPhyActivity},
    {0x0A, PhyToken},
    {0xDD, DriverInfo},
    {0xDE, RxDisable},
};

}  // namespace

std::span<const EmuDravoHifHandler> DravoHifGeneralHandlers() { return kHifGeneralHandlers; }

const EmuHandlerIndex<EmuDravoHifHandler>& DravoHifHandlers() {
    static const EmuHandlerIndex<EmuDravoHifHandler> index{DravoHifGeneralHandlers(), DravoHifNvmHandlers(),
                                                           DravoHifFlashHandlers()};
    return index;
}

void DravoHifControlWritten(EmuDravoModel& f, uint32_t value) {
    EmuDravoSyncState& s = f.Adapter().Sync;
    // Every write with the command bit starts the block in the buffer (one left unanswered is dropped).
    const bool start = (value & dravosync::kHicrCommand) && s.HostInterface;
    f.Poke(dravosync::kHicr, start ? value & ~dravosync::kHicrStatusValid : value);
    if (!start) return;
    const uint8_t opcode = static_cast<uint8_t>(f.Peek(dravosync::kBuffer));
    ++s.Commands[opcode];
    std::optional<EmuCommandFault> fault;
    if (const EmuCommandFault* taken = EmuTakeFault(s.Faults, opcode)) fault = *taken;
    if (fault && fault->Kind == EmuCommandFault::Shape::NoAnswer) return;  // the command bit stays set
    if (s.AnswerNs == 0) return HifAnswer(f, fault);
    std::weak_ptr<bool> alive = f.Regs().Alive();
    f.Host().ScheduleAt(f.Host().NowNanoseconds() + s.AnswerNs, [&f, alive, fault] {
        if (!alive.expired()) HifAnswer(f, fault);
    });
}

}  // namespace emu
