// The emulated 100G adapter's sideband register space and its request command (0x0C00).
#include "devices/halv/halvsideband.h"

#include <algorithm>

#include "devices/halv/halvcommand.h"

namespace emu {

namespace {

constexpr size_t kSidebandReadBytes = 12;
constexpr size_t kSidebandWriteBytes = 16;

uint32_t SidebandLoad32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// The message length is the smallest of the input size, the capacity and descriptor bytes 16-17,
// so Run cannot read past what the command supplied. A write leaves the answer empty and so
// returns no data.
void SidebandRequestCommand(EmuHalvCommand& c) {
    if (!(c.Descriptor.Flags & kHalvFlagBuffer)) return c.Fail(kHalvRcInvalid);
    const size_t length = std::min<size_t>({c.Input.size(), c.Capacity, c.Descriptor.Word(16)});
    std::vector<uint8_t> answer;
    const uint16_t code = c.Adapter.Sideband.Run(c.Input.data(), length, answer);
    if (code != kHalvRcOk) return c.Fail(code);
    if (!answer.empty()) c.Return(std::move(answer));
}

constexpr EmuHalvHandler kSidebandHandlers[] = {
    {0x0C00, SidebandRequestCommand, false},
};

}  // namespace

uint32_t EmuHalvSideband::Peek(uint8_t destination, uint32_t address) const {
    auto it = Files_.find(Key(destination, address));
    return it == Files_.end() ? 0 : it->second;
}

void EmuHalvSideband::AddHook(uint8_t destination, uint32_t first, uint32_t last, ReadHook read, WriteHook write) {
    Hooks_.push_back({destination, first, last, std::move(read), std::move(write)});
}

uint32_t EmuHalvSideband::Read(uint8_t destination, uint32_t address) {
    // A hook without a read callback, or one that answers false, passes the access on to the next
    // older hook over the address. The register file comes last.
    for (auto it = Hooks_.rbegin(); it != Hooks_.rend(); ++it) {
        if (it->Destination != destination || address < it->First || address > it->Last || !it->OnRead) continue;
        uint32_t value = 0;
        if (it->OnRead(destination, address, value)) return value;
    }
    return Peek(destination, address);
}

void EmuHalvSideband::Write(uint8_t destination, uint32_t address, uint32_t value) {
    for (auto it = Hooks_.rbegin(); it != Hooks_.rend(); ++it) {
        if (it->Destination != destination || address < it->First || address > it->Last || !it->OnWrite) continue;
        if (it->OnWrite(destination, address, value)) return;
    }
    Poke(destination, address, value);
}

uint16_t EmuHalvSideband::Run(const uint8_t* message, size_t length, std::vector<uint8_t>& answer) {
    answer.clear();
    if (message == nullptr || length < kSidebandReadBytes) return kHalvRcInvalid;
    Request request;
    request.Destination = message[0];
    request.Opcode = message[2];
    // The shift by 16 drops bytes 10-11, so bytes 8-9 make the upper half: 34 12 78 56 from byte 6
    // gives 0x56781234.
    request.Address = uint32_t{message[6]} | uint32_t{message[7]} << 8 | SidebandLoad32(message + 8) << 16;
    const bool write = request.Opcode == 1;
    if (request.Opcode > 1 || (write && length < kSidebandWriteBytes)) return kHalvRcInvalid;
    if (write) request.Data = SidebandLoad32(message + 12);
    // Messages refused above are not counted or recorded, and do not use up FailAfter.
    ++RequestCount;
    bool fail = FailingDestinations.count(request.Destination) != 0;
    // With FailAfter 2 the next request brings it to 1 and passes; the one after brings it to 0
    // and fails. It then stays 0, which disarms it.
    if (FailAfter != 0 && --FailAfter == 0) fail = true;
    // A failing request reaches neither the hooks nor the registers, and its answer stays empty.
    if (!fail) {
        if (write) {
            Write(request.Destination, request.Address, request.Data);
        } else {
            request.Data = Read(request.Destination, request.Address);
            answer.assign(message, message + kSidebandReadBytes);
            for (int i = 0; i < 4; ++i) answer[4 + i] = static_cast<uint8_t>(request.Data >> (8 * i));
        }
    }
    // Recorded after the access, so that a read's entry holds the value read back; a failed read
    // shows 0.
    if (Record) Requests.push_back(request);
    return fail ? FailCode : kHalvRcOk;
}

std::span<const EmuHalvHandler> HalvSidebandHandlers() { return kSidebandHandlers; }

}  // namespace emu
