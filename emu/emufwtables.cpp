/*
 * Builds the firmware tables of an emulated machine (ACPI, SMBIOS, interrupt routing and iSCSI
 * boot) and writes them into the host's physical memory, where a program scanning low memory or
 * following table pointers finds them. The constructor takes the starting layout from the
 * machine's options, and the setters change one piece of that state and call Rebuild, which clears
 * the ranges it wrote before and writes everything again. A wrapper around the "/dev/mem" mapping
 * handler counts mappings below one megabyte and refuses those longer than a configurable limit.
 */
#include "emufwtables.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kopbios.h"

namespace emu {

namespace {

constexpr uint64_t kOneMegabyte = 0x100000;

// Stores the value least significant byte first, whatever the host's byte order. The caller sizes
// the buffer, as nothing here checks offset.
void Set16(std::vector<uint8_t>& bytes, size_t offset, uint16_t value) {
    bytes[offset] = static_cast<uint8_t>(value);
    bytes[offset + 1] = static_cast<uint8_t>(value >> 8);
}

void Set32(std::vector<uint8_t>& bytes, size_t offset, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

void Set64(std::vector<uint8_t>& bytes, size_t offset, uint64_t value) {
    Set32(bytes, offset, static_cast<uint32_t>(value));
    Set32(bytes, offset + 4, static_cast<uint32_t>(value >> 32));
}

// Copies text into a fixed field, blank padded.
void SetText(std::vector<uint8_t>& bytes, size_t offset, size_t width, const std::string& text) {
    // Longer text is cut at width and no terminator is written, so a six-byte field given "TARN"
    // holds "TARN" and two blanks.
    for (size_t i = 0; i < width; ++i) bytes[offset + i] = i < text.size() ? static_cast<uint8_t>(text[i]) : ' ';
}

// Makes the byte sum of [offset, offset + length) zero by adjusting the byte at checksum.
void Checksum(std::vector<uint8_t>& bytes, size_t checksum, size_t offset, size_t length) {
    // The old checksum byte must not enter the sum, or a second call on the same bytes would give
    // a wrong result.
    bytes[checksum] = 0;
    uint8_t sum = 0;
    for (size_t i = offset; i < offset + length; ++i) sum = static_cast<uint8_t>(sum + bytes[i]);
    // A sum of 0x3C gives 0xC4, and 0x3C + 0xC4 wraps to zero. A sum of 0 gives 0x100, which the
    // cast turns into 0.
    bytes[checksum] = static_cast<uint8_t>(0x100 - sum);
}

// A standard 36-byte ACPI header followed by body bytes.
std::vector<uint8_t> AcpiTable(const std::string& signature, uint32_t length) {
    // The length must be at least 36, since the header fields below are written unconditionally.
    // Byte 9, the checksum, stays zero here: callers fill it in once the body is complete.
    std::vector<uint8_t> table(length, 0);
    SetText(table, 0, 4, signature);
    Set32(table, 4, length);
    table[8] = 1;  // revision
    SetText(table, 10, 6, "TARN");
    SetText(table, 16, 8, "EMUFW");
    Set32(table, 24, 1);
    SetText(table, 28, 4, "TARN");
    Set32(table, 32, 1);
    return table;
}

// Null means the key is not given, which differs from a key given with empty text. The pointer
// refers into the machine's options and is not a copy.
const std::string* Option(const EmuHost& host, const char* key) {
    auto it = host.Machine().Options.find(key);
    return it == host.Machine().Options.end() ? nullptr : &it->second;
}

// A missing key counts as present, and so does any value other than these three exact spellings.
bool Absent(const EmuHost& host, const char* key) {
    const std::string* value = Option(host, key);
    return value != nullptr && (*value == "absent" || *value == "0" || *value == "no");
}

// "BB:DD.F" in hex, or a packed number; a text of neither form refuses the machine.
uint16_t NicLocation(const EmuMachine& machine, const char* key, const std::string& text, uint16_t fallback) {
    // Accepts one or two digits, read as hexadecimal through the added "0x", up to the field's
    // maximum.
    auto field = [](const std::string& digits, uint64_t maximum, uint64_t* value) {
        return !digits.empty() && digits.size() <= 2 && ParseMachineNumber("0x" + digits, 0, maximum, value);
    };
    size_t colon = text.find(':');
    size_t dot = colon == std::string::npos ? colon : text.find('.', colon);
    uint64_t bus = 0, device = 0, function = 0;
    if (dot != std::string::npos && field(text.substr(0, colon), 0xFF, &bus) &&
        field(text.substr(colon + 1, dot - colon - 1), 0x1F, &device) && field(text.substr(dot + 1), 7, &function)) {
        // Bus in the high byte, device in bits 3-7, function in bits 0-2: "02:1F.3" gives 0x0200 |
        // 0xF8 | 3 = 0x02FB.
        return static_cast<uint16_t>(bus << 8 | device << 3 | function);
    }
    uint64_t value = 0;
    if (ParseMachineNumber(text, 0, 0xFFFF, &value)) return static_cast<uint16_t>(value);
    machine.Refuse(std::string(key) + "=" + text + ": BB:DD.F in hexadecimal, or a number from 0 to 0xFFFF");
    return fallback;
}

}  // namespace

EmuFirmwareTables::EmuFirmwareTables(EmuHost& host) : Host_(host), IbftOemId_(KOP_IBFT_OEM_ID) {
    McfgBase_ = host.Machine().GetNumber("ecam_base", McfgBase_);  // bounded where the PCI bus reads it
    Rsdp_ = !Absent(host, "acpi");
    Smbios_ = !Absent(host, "smbios");
    Pir_ = !Absent(host, "pir");
    Ibft_ = !Absent(host, "ibft");
    if (const std::string* nic = Option(host, "ibft_nic1"))
        IbftNic1_ = NicLocation(host.Machine(), "ibft_nic1", *nic, IbftNic1_);
    if (const std::string* nic = Option(host, "ibft_nic2"))
        IbftNic2_ = NicLocation(host.Machine(), "ibft_nic2", *nic, IbftNic2_);
    if (const std::string* oem = Option(host, "ibft_oem_id")) IbftOemId_ = *oem;
    // The root table lists MCFG and ASF by default. RemoveMcfg and RemoveAsf later find their
    // entries by these same addresses.
    RsdtEntries_ = {static_cast<uint32_t>(McfgAddress), static_cast<uint32_t>(AsfAddress)};

    // "/dev/mem": count low-memory mappings and refuse those above the chunk limit.
    EmuNode& mem = host.Node("/dev/mem");
    // The earlier handler is saved before it is replaced, because the wrapper passes accepted
    // mappings on to it. The wrapper also captures this, so the object must outlive the handler's
    // last call.
    auto previous = mem.Mmap;
    mem.Mmap = [this, previous](size_t length, uint64_t offset, int32_t& error) -> void* {
        // Only the start decides: a mapping from 0xFF000 counts as low even if it runs past one
        // megabyte, one from 0x100000 does not.
        bool low = offset < kOneMegabyte;
        // A limit of 0 means no limit, and a length equal to the limit still passes. Refused
        // requests never reach the earlier handler.
        if (low && ChunkLimit_ != 0 && length > ChunkLimit_) {
            ++RefusedLowMemoryMappings;
            error = KOP_HOST_EINVAL;
            return nullptr;
        }
        if (!previous) {
            error = KOP_HOST_ENODEV;
            return nullptr;
        }
        void* address = previous(length, offset, error);
        // Counted only after the mapping succeeded, so failures of the earlier handler do not show
        // up in the count.
        if (address != nullptr && low) ++LowMemoryMappings;
        return address;
    };
    Rebuild();
}

// Takes away only the root pointer. Rebuild still writes the root table and the tables it lists at
// their addresses.
void EmuFirmwareTables::RemoveRsdp() {
    Rsdp_ = false;
    Rebuild();
}

void EmuFirmwareTables::SetRsdtLength(uint32_t length) {
    RsdtLength_ = length;
    Rebuild();
}

void EmuFirmwareTables::SetRsdtSignature(const std::string& text) {
    RsdtSignature_ = text;
    Rebuild();
}

void EmuFirmwareTables::SetRsdtEntries(const std::vector<uint32_t>& entries) {
    RsdtEntries_ = entries;
    Rebuild();
}

// Drops every root table entry with this address. The MCFG itself is still written to memory, but
// the root table no longer leads to it.
void EmuFirmwareTables::RemoveMcfg() {
    std::erase(RsdtEntries_, static_cast<uint32_t>(McfgAddress));
    Rebuild();
}

void EmuFirmwareTables::RemoveAsf() {
    std::erase(RsdtEntries_, static_cast<uint32_t>(AsfAddress));
    Rebuild();
}

void EmuFirmwareTables::SetMcfgBase(uint64_t base) {
    McfgBase_ = base;
    Rebuild();
}

void EmuFirmwareTables::RemoveSmbios() {
    Smbios_ = false;
    Rebuild();
}

void EmuFirmwareTables::RemovePir() {
    Pir_ = false;
    Rebuild();
}

// Candidates sit 0x40 bytes apart in the order they were added, so the third one is at
// PirCandidateArea + 0x80. The size goes into the candidate's size field as given and does not
// change how many bytes are written.
uint64_t EmuFirmwareTables::AddPirCandidate(uint16_t size) {
    PirCandidates_.push_back(size);
    Rebuild();
    return PirCandidateArea + 0x40 * (PirCandidates_.size() - 1);
}

void EmuFirmwareTables::RemoveIbft() {
    Ibft_ = false;
    Rebuild();
}

void EmuFirmwareTables::SetIbftAddress(uint64_t address) {
    IbftAddress_ = address;
    Rebuild();
}

void EmuFirmwareTables::SetIbftNics(uint16_t nic1, uint16_t nic2) {
    IbftNic1_ = nic1;
    IbftNic2_ = nic2;
    Rebuild();
}

void EmuFirmwareTables::SetIbftOemId(const std::string& text) {
    IbftOemId_ = text;
    Rebuild();
}

void EmuFirmwareTables::Put(uint64_t address, const std::vector<uint8_t>& bytes) {
    // Only ranges actually written are remembered, since Rebuild zeroes whatever is listed in
    // Written_.
    if (Host_.PhysWrite(address, bytes.data(), bytes.size())) Written_.emplace_back(address, bytes.size());
}

// Every setter ends here, so memory always follows the current members. Ranges are zeroed, not
// restored to earlier contents, which keeps a removed or moved table from being found at its old
// place. Where two ranges overlap, the later write wins, and the iSCSI boot table comes last.
void EmuFirmwareTables::Rebuild() {
    // Clear what the previous layout wrote, then write the tables afresh.
    for (const auto& [address, length] : Written_) {
        if (uint8_t* bytes = Host_.PhysPointer(address, length)) std::memset(bytes, 0, length);
    }
    Written_.clear();

    // ACPI: root pointer (revision 0), root table, MCFG and ASF.
    if (Rsdp_) {
        std::vector<uint8_t> rsdp(20, 0);
        SetText(rsdp, 0, 8, "RSD PTR ");
        SetText(rsdp, 9, 6, "TARN");
        Set32(rsdp, 16, static_cast<uint32_t>(RsdtAddress));
        Checksum(rsdp, 8, 0, 20);
        Put(RsdpAddress, rsdp);
    }
    // One 32-bit address follows the header per entry: two entries give 36 + 8 = 44 bytes.
    uint32_t rsdt_length = KOP_ACPI_HEADER_SIZE + 4 * static_cast<uint32_t>(RsdtEntries_.size());
    std::vector<uint8_t> rsdt = AcpiTable(RsdtSignature_, rsdt_length);
    for (size_t i = 0; i < RsdtEntries_.size(); ++i) Set32(rsdt, KOP_ACPI_HEADER_SIZE + 4 * i, RsdtEntries_[i]);
    Checksum(rsdt, 9, 0, rsdt.size());
    // The override replaces only the length field, after the checksum was made for the real
    // length. The bytes written stay those of the real table.
    if (RsdtLength_) Set32(rsdt, 4, *RsdtLength_);
    Put(RsdtAddress, rsdt);

    // 60 bytes are the 36-byte header, 8 reserved bytes and one 16-byte allocation record, whose
    // base address is therefore at 44 and whose bus range is at 54 and 55.
    std::vector<uint8_t> mcfg = AcpiTable("MCFG", 60);
    Set64(mcfg, 44, McfgBase_);  // segment 0, buses 0 to 255
    mcfg[54] = 0;
    mcfg[55] = 0xFF;
    Checksum(mcfg, 9, 0, mcfg.size());
    Put(McfgAddress, mcfg);

    std::vector<uint8_t> asf = AcpiTable("ASF!", 52);
    asf[36] = 0x80;  // information record, last
    // The record's own length: 36 + 16 = 52, so it ends exactly where the table does.
    Set16(asf, 38, 16);
    Checksum(asf, 9, 0, asf.size());
    Put(AsfAddress, asf);

    // SMBIOS 2.8: a BIOS information structure and the end-of-table structure.
    SmbiosTable_.clear();
    if (Smbios_) {
        std::vector<uint8_t> bios(18, 0);
        bios[0] = 0;   // type
        // Covers the fixed part only. The strings follow it, and the numbers 1, 2 and 3 below
        // refer to them by position, so the order of the texts in the loop matters.
        bios[1] = 18;  // formatted length
        bios[4] = 1;   // vendor string
        bios[5] = 2;   // version string
        Set16(bios, 6, 0xE800);
        bios[8] = 3;  // release date string
        SmbiosTable_ = bios;
        for (const char* text : {"Tarn Emulated Firmware", "1.0", "01/01/2025"}) {
            SmbiosTable_.insert(SmbiosTable_.end(), text, text + std::strlen(text) + 1);
        }
        // Each text brought its own terminator; this further zero closes the string set. The
        // structure is then 18 + 23 + 4 + 11 + 1 = 57 bytes, within the maximum structure size of
        // 64 given in the entry point.
        SmbiosTable_.push_back(0);
        // Type 127 with length 4 ends the table. It has no strings, so two zeros stand for its
        // empty string set. The whole table comes to 57 + 6 = 63 bytes.
        const uint8_t end[] = {127, 4, 0xFF, 0xFF, 0, 0};
        SmbiosTable_.insert(SmbiosTable_.end(), std::begin(end), std::end(end));
        Put(SmbiosTableAddress, SmbiosTable_);

        std::vector<uint8_t> entry(KOP_SMBIOS_ENTRY_POINT_SIZE, 0);
        SetText(entry, 0, 4, "_SM_");
        entry[5] = KOP_SMBIOS_ENTRY_POINT_SIZE;
        entry[6] = 2;
        entry[7] = 8;
        Set16(entry, 8, 64);
        SetText(entry, 16, 5, "_DMI_");
        Set16(entry, 22, static_cast<uint16_t>(SmbiosTable_.size()));
        Set32(entry, 24, static_cast<uint32_t>(SmbiosTableAddress));
        // The number of structures, counting the end-of-table one; it must change if a structure
        // is added.
        Set16(entry, 28, 2);
        entry[30] = 0x28;
        // The inner checksum covers the 15 bytes from "_DMI_" on and must come first, because the
        // outer one sums the whole entry point, byte 21 included.
        Checksum(entry, 21, 16, 15);
        Checksum(entry, 4, 0, KOP_SMBIOS_ENTRY_POINT_SIZE);
        Put(SmbiosEntryPointAddress, entry);
    }

    // Interrupt routing: candidates below the table, then the table with two slots.
    for (size_t i = 0; i < PirCandidates_.size(); ++i) {
        std::vector<uint8_t> candidate(KOP_PIR_HEADER_SIZE, 0);
        SetText(candidate, 0, 4, "$PIR");
        Set16(candidate, 4, 0x0100);
        Set16(candidate, 6, PirCandidates_[i]);
        Put(PirCandidateArea + 0x40 * i, candidate);
    }
    // Cleared first so that the kept copy is empty when the table is absent.
    PirTable_.clear();
    if (Pir_) {
        PirTable_.assign(KOP_PIR_HEADER_SIZE + 2 * 16, 0);
        SetText(PirTable_, 0, 4, "$PIR");
        Set16(PirTable_, 4, 0x0100);
        Set16(PirTable_, 6, static_cast<uint16_t>(PirTable_.size()));
        PirTable_[9] = 0x1F << 3;  // router at 0:1F.0
        for (int slot = 0; slot < 2; ++slot) {
            size_t at = KOP_PIR_HEADER_SIZE + 16 * slot;
            PirTable_[at] = 0;                                          // bus
            // The device number occupies the upper five bits, so the two slots are devices 2
            // (0x10) and 3 (0x18).
            PirTable_[at + 1] = static_cast<uint8_t>((2 + slot) << 3);  // device
            PirTable_[at + 2] = 0x60;                                   // INTA link
            Set16(PirTable_, at + 3, 0xDEB8);                           // IRQ bitmap
            PirTable_[at + 14] = static_cast<uint8_t>(slot + 1);
        }
        Checksum(PirTable_, 31, 0, PirTable_.size());
        Put(PirAddress, PirTable_);
    }

    // iSCSI boot table.
    if (Ibft_) {
        std::vector<uint8_t> ibft(IbftLength, 0);
        SetText(ibft, 0, 4, "iBFT");
        Set32(ibft, 4, IbftLength);
        ibft[8] = 1;
        SetText(ibft, KOP_IBFT_OEM_ID_OFFSET, 6, IbftOemId_);
        SetText(ibft, KOP_IBFT_OEM_TABLE_ID_OFFSET, 8, "TARNIBFT");
        Set16(ibft, KOP_IBFT_NIC1_LOCATION_OFFSET, IbftNic1_);
        Set16(ibft, KOP_IBFT_NIC2_LOCATION_OFFSET, IbftNic2_);
        // Computed after the OEM ID and both NIC locations are in place, so a changed value still
        // yields a table that sums to zero.
        Checksum(ibft, 9, 0, ibft.size());
        Put(IbftAddress_, ibft);
    }
}

}  // namespace emu
