/*
 * Turns a device's interrupt into a four-byte write to host memory, as the function's capability
 * registers direct. Both senders find their capability, return false at the first condition that
 * forbids a message, and otherwise hand address and data to PostMessage. Nothing is cached between
 * calls, so a change to the configuration space takes effect on the next send.
 */
#include "devices/emumsi.h"

#include "emuhost.h"

namespace emu {

namespace {

// The bytes are laid out least significant first, whatever the byte order of the machine running
// this.
bool PostMessage(EmuHost& host, uint64_t address, uint32_t data) {
    const uint8_t bytes[4] = {static_cast<uint8_t>(data), static_cast<uint8_t>(data >> 8),
                              static_cast<uint8_t>(data >> 16), static_cast<uint8_t>(data >> 24)};
    return host.PhysWrite(address, bytes, sizeof(bytes));
}

}  // namespace

uint32_t EmuCapabilityOffset(const EmuPciFunction& function, uint8_t id) {
    // A pointer below 0x40, including the terminating 0, ends the walk. The limit of 48 hops is
    // the 192 bytes from 0x40 to 0xFF divided into dwords.
    uint32_t at = function.Config[0x34] & 0xFC;
    // A list that loops is cut after as many hops as the space can hold.
    for (int hops = 0; at >= 0x40 && at < 0x100 && hops < 48; ++hops) {
        if (function.Config[at] == id) return at;
        at = function.Config[at + 1] & 0xFC;
    }
    return 0;
}

bool EmuSendMsi(EmuHost& host, const EmuPciFunction& function, uint32_t data_xor) {
    const uint32_t msi = EmuCapabilityOffset(function, kEmuCapMsi);
    if (msi == 0) return false;
    const uint32_t control = function.Read(msi, 4) >> 16;
    if ((control & 0x0001) == 0) return false;
    const bool wide = (control & 0x0080) != 0;
    // A 64-bit address takes one more dword and pushes the data from offset 8 to 12; the mask
    // dword follows the data in either layout.
    const uint32_t data_at = msi + (wide ? 12 : 8);
    if ((control & 0x0100) != 0 && (function.Read(data_at + 4, 4) & 1) != 0) return false;
    const uint64_t address = function.Read(msi + 4, 4) | (wide ? uint64_t{function.Read(msi + 8, 4)} << 32 : 0);
    // MSI data is 16 bits wide, so the upper half of the message is 0. Data 0x4021 with data_xor 1
    // sends 0x4020.
    return PostMessage(host, address, (function.Read(data_at, 2) ^ data_xor) & 0xFFFF);
}

bool EmuSendMsiX(EmuHost& host, const EmuPciFunction& function, uint32_t vector, const EmuMsiXTableReader& read) {
    const uint32_t msix = EmuCapabilityOffset(function, kEmuCapMsiX);
    if (msix == 0) return false;
    const uint32_t control = function.Read(msix, 4);
    // Control sits in the dword's upper half, so bit 31 is the enable and bit 30 the function
    // mask.
    if ((control & (1u << 31)) == 0 || (control & (1u << 30)) != 0) return false;
    // The size field holds the entry count minus one: a field of 7 allows vectors 0 to 7.
    if (vector > ((control >> 16) & 0x7FF)) return false;
    const uint32_t table = function.Read(msix + 4, 4);
    // The low three bits name the BAR and an entry takes 16 bytes: table 0x2003 and vector 2 read
    // BAR 3 at 0x2020.
    const uint64_t entry = (table & ~7u) + 16ULL * vector;
    uint32_t words[4];
    for (uint32_t k = 0; k < 4; ++k) {
        if (!read(table & 7, entry + 4 * k, &words[k])) return false;
    }
    if ((words[3] & 1) != 0) return false;
    return PostMessage(host, words[0] | uint64_t{words[1]} << 32, words[2]);
}

bool EmuPlaceMsiXTable(EmuPciFunction& function, uint32_t bir, uint32_t table_offset, uint32_t pba_offset) {
    const uint32_t msix = EmuCapabilityOffset(function, kEmuCapMsiX);
    if (msix == 0) return false;
    const uint32_t words[2] = {(table_offset & ~7u) | (bir & 7u), (pba_offset & ~7u) | (bir & 7u)};
    for (uint32_t k = 0; k < 2; ++k) {
        for (uint32_t i = 0; i < 4; ++i) {
            const auto byte = static_cast<uint8_t>(words[k] >> (8 * i));
            function.Config[msix + 4 + 4 * k + i] = byte;
            function.PowerOn[msix + 4 + 4 * k + i] = byte;
        }
    }
    return true;
}

// Tests the same two bits as EmuSendMsiX, so the two must stay in step.
bool EmuMsiXEnabled(const EmuPciFunction& function) {
    const uint32_t msix = EmuCapabilityOffset(function, kEmuCapMsiX);
    if (msix == 0) return false;
    const uint32_t control = function.Read(msix, 4);
    return (control & (1u << 31)) != 0 && (control & (1u << 30)) == 0;
}

}  // namespace emu
