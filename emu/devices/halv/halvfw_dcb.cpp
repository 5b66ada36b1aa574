// The emulated 100G firmware's LLDP and DCB commands (0x0A00-0x0A0B, 0x0301-0x0303, 0x0306, 0x040E)
// and its MIB-change events. Behaviour in halvfw_dcb.h.
#include <algorithm>
#include <span>

#include "devices/halv/halvcommand.h"

namespace emu {

namespace {

constexpr uint32_t kDcbFwCeeBytes = 32;
constexpr uint32_t kDcbFwEtsBytes = 64;
constexpr uint16_t kDcbFwMibChange = 0x0A01;

// The bytes the host sent, no more than the descriptor's length says.
std::vector<uint8_t> DcbFwSent(const EmuHalvCommand& c) {
    // The length checks of the TLV and MIB commands compare against this cut copy, so a length
    // beyond the descriptor's buffer length is refused even when more bytes came in.
    const size_t n = std::min<size_t>(c.Input.size(), c.Capacity);
    return std::vector<uint8_t>(c.Input.begin(), c.Input.begin() + static_cast<std::ptrdiff_t>(n));
}

// Type 1 selects the remote MIB; the other values of the two bits read the local one. An empty
// local MIB is a success with no data, unlike an empty remote one.
void DcbFwGetMib(EmuHalvCommand& c) {
    const EmuHalvDcbState& d = c.Adapter.Dcb;
    const bool remote = (c.Descriptor.Byte(16) & 0x3) == 1;
    const std::vector<uint8_t>& mib = remote ? d.RemoteMib : d.LocalMib;
    if (remote && mib.empty()) return c.Fail(kHalvRcNoEntry);
    // Both lengths are the full sizes, not the bytes returned, so a host can tell that its buffer
    // was short: a MIB of 100 bytes read into 64 answers length 100 with 64 bytes.
    c.Descriptor.SetWord(18, static_cast<uint16_t>(d.LocalMib.size()));
    c.Descriptor.SetWord(20, static_cast<uint16_t>(d.RemoteMib.size()));
    std::vector<uint8_t> data(mib.begin(), mib.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(mib.size(), c.Capacity)));
    c.Return(std::move(data));
}

void DcbFwMibChange(EmuHalvCommand& c) {
    const uint8_t value = c.Descriptor.Byte(16);
    if (value != 1 && value != 2) return c.Fail(kHalvRcInvalid);
    c.Adapter.Dcb.MibChangeEvents = value == 2;
}

void DcbFwAnswerMibLength(EmuHalvCommand& c) {
    c.Descriptor.DataLength = static_cast<uint16_t>(c.Adapter.Dcb.LocalMib.size());
}

// Appends the bytes as sent, without parsing them or looking for an equal TLV, so adding the same
// one twice stores two copies.
void DcbFwAddTlv(EmuHalvCommand& c) {
    const uint16_t length = c.Descriptor.Word(18);
    const std::vector<uint8_t> sent = DcbFwSent(c);
    if (length == 0 || length > sent.size()) return c.Fail(kHalvRcInvalid);
    std::vector<uint8_t>& mib = c.Adapter.Dcb.LocalMib;
    mib.insert(mib.end(), sent.begin(), sent.begin() + length);
    DcbFwAnswerMibLength(c);
}

void DcbFwDeleteTlv(EmuHalvCommand& c) {
    const uint16_t length = c.Descriptor.Word(18);
    const std::vector<uint8_t> sent = DcbFwSent(c);
    if (length == 0 || length > sent.size()) return c.Fail(kHalvRcInvalid);
    std::vector<uint8_t>& mib = c.Adapter.Dcb.LocalMib;
    // Compares raw bytes, so the host must send the TLV exactly as stored, header and value. A
    // zero length was refused above because an empty pattern would match at the start and pass for
    // a deletion.
    auto found = std::search(mib.begin(), mib.end(), sent.begin(), sent.begin() + length);
    if (found == mib.end()) return c.Fail(kHalvRcNoEntry);
    mib.erase(found, found + length);
    DcbFwAnswerMibLength(c);
}

void DcbFwUpdateTlv(EmuHalvCommand& c) {
    const uint16_t old_length = c.Descriptor.Word(18), new_length = c.Descriptor.Word(20);
    const uint16_t offset = c.Descriptor.Word(22);
    const std::vector<uint8_t> sent = DcbFwSent(c);
    std::vector<uint8_t>& mib = c.Adapter.Dcb.LocalMib;
    // Both ranges are checked before the first change, so a refused command leaves the MIB whole.
    if (new_length > sent.size() || size_t{offset} + old_length > mib.size()) return c.Fail(kHalvRcInvalid);
    // Erasing first and inserting at the same offset lets the sizes differ: in a MIB of 100 bytes,
    // 6 old bytes replaced by 8 make 102. An old length of 0 is a pure insert, a new length of 0 a
    // pure removal.
    mib.erase(mib.begin() + offset, mib.begin() + offset + old_length);
    mib.insert(mib.begin() + offset, sent.begin(), sent.begin() + new_length);
    DcbFwAnswerMibLength(c);
}

void DcbFwStop(EmuHalvCommand& c) {
    c.Adapter.Dcb.LastStop = c.Descriptor.Byte(16);
    c.Adapter.Dcb.AgentRunning = false;
}

// The byte is kept in any case, but only bit 0 starts the agent; without it a stopped agent stays
// stopped.
void DcbFwStart(EmuHalvCommand& c) {
    c.Adapter.Dcb.LastStart = c.Descriptor.Byte(16);
    if ((c.Descriptor.Byte(16) & 1) != 0) c.Adapter.Dcb.AgentRunning = true;
}

void DcbFwGetCee(EmuHalvCommand& c) {
    const EmuHalvDcbState& d = c.Adapter.Dcb;
    // Support is tested before the buffer, so firmware without CEE answers kHalvRcNoEntry whatever
    // the capacity. The answer is not cut: a buffer under 32 bytes gets an error.
    if (!d.CeeSupported) return c.Fail(kHalvRcNoEntry);
    if (c.Capacity < kDcbFwCeeBytes) return c.Fail(kHalvRcNoMemory);
    c.Return(std::vector<uint8_t>(d.CeeAnswer.begin(), d.CeeAnswer.end()));
}

void DcbFwSetMib(EmuHalvCommand& c) {
    const uint16_t length = c.Descriptor.Word(18);
    const std::vector<uint8_t> sent = DcbFwSent(c);
    if (length == 0 || length > sent.size()) return c.Fail(kHalvRcInvalid);
    // Kept twice: MibsSet grows into a history with the type byte, while LocalMib holds just the
    // latest, which the next 0x0A00 and the TLV commands work on.
    c.Adapter.Dcb.MibsSet.push_back({c.Descriptor.Byte(16), std::vector<uint8_t>(sent.begin(), sent.begin() + length)});
    c.Adapter.Dcb.LocalMib.assign(sent.begin(), sent.begin() + length);
}

void DcbFw0A09(EmuHalvCommand& c) { c.Descriptor.SetByte(16, 1); }

// Numbers is a set, so adding a number twice or removing an absent one changes nothing and still
// succeeds.
void DcbFw0A0A(EmuHalvCommand& c) {
    if (c.Descriptor.Byte(16) == 0)
        c.Adapter.Dcb.Numbers.insert(c.Descriptor.Word(18));
    else
        c.Adapter.Dcb.Numbers.erase(c.Descriptor.Word(18));
}

void DcbFwCounted(EmuHalvCommand&) {}

void DcbFw0301(EmuHalvCommand& c) { c.Descriptor.SetByte(16, c.Descriptor.Byte(16)); }

void DcbFwQueryPfc(EmuHalvCommand& c) { c.Descriptor.SetByte(16, c.Adapter.Dcb.PfcMode); }

void DcbFwSetPfc(EmuHalvCommand& c) {
    EmuHalvDcbState& d = c.Adapter.Dcb;
    const uint8_t mode = c.Descriptor.Byte(16);
    // A mode above the maximum is no error: with PfcMaxMode 2 and mode 1 in force, asking for 3
    // answers 1. The host has to compare the answer with its request.
    if (mode <= d.PfcMaxMode) d.PfcMode = mode;
    c.Descriptor.SetByte(16, d.PfcMode);
}

void DcbFw0306(EmuHalvCommand& c) { c.Adapter.Dcb.Last0306 = {c.Descriptor.Byte(16), c.Descriptor.Byte(17)}; }

// Builds the answer little-endian by hand, with bytes 4-31 left zero. The root is stored only once
// the buffer is known to be large enough.
void DcbFwQueryPortEts(EmuHalvCommand& c) {
    EmuHalvDcbState& d = c.Adapter.Dcb;
    if (c.Capacity < kDcbFwEtsBytes) return c.Fail(kHalvRcNoMemory);
    d.LastEtsRoot = c.Descriptor.Dword(16);
    std::vector<uint8_t> data(kDcbFwEtsBytes, 0);
    for (int i = 0; i < 4; ++i) data[i] = static_cast<uint8_t>(d.LastEtsRoot >> (8 * i));
    // Class t sits at byte 32 + 4t, so class 3 fills bytes 44-47.
    for (uint32_t t = 0; t < 8; ++t)
        for (int i = 0; i < 4; ++i) data[32 + 4 * t + i] = static_cast<uint8_t>(d.EtsTeids[t] >> (8 * i));
    c.Return(std::move(data));
}

constexpr EmuHalvHandler kDcbHandlers[] = {
    {0x0A00, DcbFwGetMib, false},     {0x0A01, DcbFwMibChange, false},  {0x0A02, DcbFwAddTlv, false},
    {0x0A03, DcbFwUpdateTlv, false},  {0x0A04, DcbFwDeleteTlv, false},  {0x0A05, DcbFwStop, false},
    {0x0A06, DcbFwStart, false},      {0x0A07, DcbFwGetCee, false},     {0x0A08, DcbFwSetMib, false},
    {0x0A09, DcbFw0A09, false},       {0x0A0A, DcbFw0A0A, false},       {0x0A0B, DcbFwCounted, false},
    {0x0301, DcbFw0301, false},       {0x0302, DcbFwQueryPfc, false},   {0x0303, DcbFwSetPfc, false},
    {0x0306, DcbFw0306, false},       {0x040E, DcbFwQueryPortEts, false},
};

}  // namespace

std::span<const EmuHalvHandler> HalvDcbHandlers() { return kDcbHandlers; }

// Reports the data it is given and leaves LocalMib and RemoteMib alone; a caller that wants 0x0A00
// to agree must set them itself.
uint32_t HalvDcbPostMibChange(EmuHalvModel& function, uint8_t mib_byte, const std::vector<uint8_t>& data) {
    if (!function.Adapter().Dcb.MibChangeEvents) return 0;
    EmuHalvDescriptor event{};
    event.Opcode = kDcbFwMibChange;
    event.DataLength = static_cast<uint16_t>(data.size());
    event.SetByte(16, mib_byte);
    uint32_t posted = 0;
    // Both queues are tried, whether or not the first takes the event, so the result is 0, 1 or 2.
    for (int queue = 0; queue < 2; ++queue) posted += function.PostEvent(queue, event, data) ? 1 : 0;
    return posted;
}

}  // namespace emu
