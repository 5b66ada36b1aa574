// The emulated platform firmware's tables below 1 MiB: the ACPI root pointer and root table
// with MCFG and ASF, the SMBIOS entry point and structure table, the "$PIR" interrupt routing
// table and the iSCSI boot table. Each can be removed or damaged so tests build their cases.
//
// Machine options ("machine key=value"):
//   ecam_base=ADDR        base of the memory-mapped configuration window (MCFG), 0xE0000000
//   acpi=absent           no root pointer; smbios=absent, pir=absent, ibft=absent likewise
//   ibft_nic1=BB:DD.F     first NIC of the iSCSI boot table (hex), 40:00.0
//   ibft_nic2=BB:DD.F     second NIC, 40:00.1
//   ibft_oem_id=TEXT      the table's OEM ID (6 bytes, blank padded), the maker's by default
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "emuhost.h"

namespace emu {

class EmuFirmwareTables : public EmuComponent {
public:
    // Where the firmware puts its tables.
    static constexpr uint64_t RsdpAddress = 0xF0010;
    static constexpr uint64_t RsdtAddress = 0xE1000;
    static constexpr uint64_t McfgAddress = 0xE1100;
    static constexpr uint64_t AsfAddress = 0xE1200;
    static constexpr uint64_t SmbiosEntryPointAddress = 0xF0100;
    static constexpr uint64_t SmbiosTableAddress = 0xE2000;
    static constexpr uint64_t PirAddress = 0xFD000;
    static constexpr uint64_t PirCandidateArea = 0xFC000;  // added candidates lie below the table
    static constexpr uint64_t DefaultIbftAddress = 0xE8000;
    static constexpr uint64_t DefaultEcamBase = 0xE0000000;
    static constexpr uint32_t IbftLength = 0x200;

    explicit EmuFirmwareTables(EmuHost& host);

    // ---- ACPI ----
    void RemoveRsdp();
    void SetRsdtLength(uint32_t length);             // damages the length field only
    void SetRsdtSignature(const std::string& text);  // 4 characters
    void SetRsdtEntries(const std::vector<uint32_t>& entries);
    void RemoveMcfg();  // drops its entry from the root table
    void RemoveAsf();
    void SetMcfgBase(uint64_t base);
    uint64_t McfgBase() const { return McfgBase_; }

    // ---- SMBIOS ----
    void RemoveSmbios();
    const std::vector<uint8_t>& SmbiosTable() const { return SmbiosTable_; }

    // ---- interrupt routing ----
    void RemovePir();
    // A "$PIR" header with the given size field, placed below the table; gives its address.
    uint64_t AddPirCandidate(uint16_t size);
    const std::vector<uint8_t>& PirTable() const { return PirTable_; }

    // ---- iSCSI boot table ----
    void RemoveIbft();
    void SetIbftAddress(uint64_t address);
    uint64_t IbftAddress() const { return IbftAddress_; }
    // NIC locations as bus << 8 | device << 3 | function.
    void SetIbftNics(uint16_t nic1, uint16_t nic2);
    void SetIbftOemId(const std::string& text);

    // ---- "/dev/mem" below 1 MiB ----
    // Mappings longer than the limit that start below 1 MiB are refused (0: no limit).
    void SetLowMemoryChunkLimit(uint64_t limit) { ChunkLimit_ = limit; }
    int LowMemoryMappings = 0;         // successful mappings starting below 1 MiB
    int RefusedLowMemoryMappings = 0;  // refused by the chunk limit

private:
    void Rebuild();
    void Put(uint64_t address, const std::vector<uint8_t>& bytes);

    EmuHost& Host_;
    std::vector<std::pair<uint64_t, size_t>> Written_;
    uint64_t ChunkLimit_ = 0;

    bool Rsdp_ = true;
    std::optional<uint32_t> RsdtLength_;
    std::string RsdtSignature_ = "RSDT";
    std::vector<uint32_t> RsdtEntries_;
    uint64_t McfgBase_ = DefaultEcamBase;

    bool Smbios_ = true;
    std::vector<uint8_t> SmbiosTable_;

    bool Pir_ = true;
    std::vector<uint16_t> PirCandidates_;
    std::vector<uint8_t> PirTable_;

    bool Ibft_ = true;
    uint64_t IbftAddress_ = DefaultIbftAddress;
    uint16_t IbftNic1_ = 0x4000;
    uint16_t IbftNic2_ = 0x4001;
    std::string IbftOemId_;
};

}  // namespace emu
