/*
 * Emulates the SPI engine through which a driver reaches the chip's flash. The driver takes the
 * owner bit, loads the header and transmit words, and writes the control word, which runs the
 * command at once against the flash model; the busy bit is then acted out over a number of control
 * reads. Flash contents are tied to a store: taking ownership picks up what it holds, and giving
 * ownership back commits them if a command changed the flash. Configuration builds one engine per
 * chip and fills its flash from the store or with a default image.
 */
#include "devices/sorn/sornspi.h"

#include <string>

#include "devices/sorn/sornimage.h"
#include "devices/sorn/sornmodel.h"
#include "emupci.h"

namespace emu {

namespace {

constexpr const char* kSornFlashSection = kEmuStoreFlashSection;
constexpr uint32_t kSornDefaultFlashBytes = 0x100000;
constexpr uint64_t kSornMaxFlashBytes = 16u << 20;

// Bytes of a header or data phase: the control's two-bit field, 0 meaning four.
uint32_t SornSpiLength(uint32_t control, unsigned shift) {
    const uint32_t n = (control >> shift) & 3;
    return n == 0 ? 4 : n;
}

}  // namespace

EmuSornSpi::EmuSornSpi(EmuHost& host, const EmuSpiFlashConfig& config)
    : Host(host), Flash(std::make_unique<EmuSpiFlash>(host, config)) {}

// Saving belongs in this destructor's body, because Flash is destroyed once the body has ended.
EmuSornSpi::~EmuSornSpi() { SaveAtEnd(); }

EmuStoreRecord EmuSornSpi::Record() {
    Materialise();
    EmuStoreRecord record;
    record.Flashes[kSornFlashSection] = Flash->Memory;
    return record;
}

bool EmuSornSpi::Load(EmuStoreRecord record) {
    auto flash = record.Flashes.find(kSornFlashSection);
    // The record must hold exactly this one flash section, at the size the configured part needs,
    // and nothing else. The checks come before the move, so a refused record leaves the flash
    // memory as it was.
    if (flash == record.Flashes.end() || flash->second.size() != EmuSpiFlash::MemoryBytes(Flash->Config()) ||
        record.Flashes.size() != 1 || !record.Sections.empty()) {
        return RefuseRecord("does not fit this chip (flash size or sections)");
    }
    Flash->Memory = std::move(flash->second);
    return true;
}

// The sum has no meaning of its own; Run compares it before and after a command to learn whether
// the flash was programmed or erased.
uint64_t EmuSornSpi::WrittenMark() const {
    return uint64_t{Flash->PagePrograms} + Flash->SectorErases + Flash->ChipErases + Flash->AaiWords;
}

bool EmuSornSpi::Holds(uint32_t offset) {
    return offset == sornspi::kOwner || (offset >= sornspi::kTransmit && offset <= sornspi::kControl);
}

// Unlike Read, this has no side effect: it neither counts down the busy reads nor shows the busy
// bit or the other agent's ownership. An offset outside the engine yields Control, so ask Holds
// first.
uint32_t EmuSornSpi::Stored(uint32_t offset) const {
    switch (offset) {
        case sornspi::kOwner:
            return Owned ? 1 : 0;
        case sornspi::kTransmit:
            return Transmit;
        case sornspi::kReceive:
            return Receive;
        case sornspi::kHeader:
            return Header;
        default:
            return Control;
    }
}

bool EmuSornSpi::Read(uint32_t offset, uint32_t* value) {
    switch (offset) {
        // Reads 1 for either owner, so a 1 alone does not tell the driver that its own request
        // succeeded.
        case sornspi::kOwner:
            *value = Owned || Host.NowNanoseconds() < ForeignUntilNs ? 1 : 0;
            return true;
        case sornspi::kTransmit:
            *value = Transmit;
            return true;
        case sornspi::kReceive:
            *value = Receive;
            return true;
        case sornspi::kHeader:
            *value = Header;
            return true;
        case sornspi::kControl:
            *value = Control;
            // The test comes before the countdown: with BusyLeft at 1, this read shows busy and
            // the next one does not. A stuck engine stays busy until another control write.
            if (Stuck || BusyLeft > 0) *value |= sornspi::kBusy;
            if (BusyLeft > 0) --BusyLeft;
            return true;
        default:
            return false;
    }
}

bool EmuSornSpi::Write(uint32_t offset, uint32_t value) {
    switch (offset) {
        case sornspi::kOwner:
            if ((value & 1) != 0) {
                if (Owned || Host.NowNanoseconds() < ForeignUntilNs) return true;  // the other agent keeps it
                Owned = true;
                ++OwnerTakes;
                Own(0);  // builds on what another run kept since
            } else if (Owned) {
                Owned = false;
                // Commands that programmed or erased left Dirty set, and their result is committed
                // here; otherwise the claim is just dropped.
                if (Dirty) {
                    Commit();
                } else {
                    Disown();
                }
            }
            return true;
        case sornspi::kTransmit:
            Transmit = value;
            return true;
        case sornspi::kReceive:
            return true;  // read-only
        case sornspi::kHeader:
            Header = value;
            return true;
        case sornspi::kControl:
            // Busy is never stored, since Read works it out each time.
            Control = value & ~sornspi::kBusy;
            BusyLeft = 0;
            // Every control write counts as an occasion, even one that starts no command. When the
            // knob strikes, the command is not run and the flash sees nothing of it.
            Stuck = StuckFault.Take() >= 0;
            if (Stuck) return true;
            if ((value & sornspi::kCommand) != 0 && (value & sornspi::kEnable) != 0) {
                ++Commands;
                Run(value);
                // The command has already finished and Receive is filled; the delay exists only in
                // what control reads show.
                BusyLeft = BusyReads;
            }
            return true;
        default:
            return false;
    }
}

// One command: the header, the data phase and the end of the frame, as its bits ask.
void EmuSornSpi::Run(uint32_t control) {
    Materialise();
    const uint64_t before = WrittenMark();
    if ((control & sornspi::kSendHeader) != 0) {
        Flash->Select(true);
        const uint32_t n = SornSpiLength(control, 15);
        // Header bytes leave from the top down: a length of 1 sends only bits 31-24, so 0x9F000000
        // sends 0x9F. What the flash answers meanwhile is dropped.
        for (uint32_t k = 0; k < n; ++k) Flash->Exchange(static_cast<uint8_t>(Header >> (24 - 8 * k)));
        HeaderBytes += n;
    }
    if ((control & sornspi::kData) != 0) {
        Flash->Select(true);
        const uint32_t n = SornSpiLength(control, 17);
        uint32_t received = 0;
        // Data is right-aligned, unlike the header: with n = 2, Transmit 0x1234 sends 0x12, then
        // 0x34, and the two answers land in bits 15-0 of Receive in the same order.
        for (uint32_t k = 0; k < n; ++k)
            received = received << 8 | Flash->Exchange(static_cast<uint8_t>(Transmit >> (8 * (n - 1 - k))));
        Receive = received;
        DataBytes += n;
    }
    // Without this bit the flash stays selected, so the next command carries on the same frame,
    // for instance to read more than four bytes. The write check has to precede the deselect that
    // ends the frame.
    if ((control & sornspi::kEndFrame) != 0) {
        // A frame that programs or erases goes under the store's lock, also when the owner bit did
        // not get it at once, on what another run kept.
        if (Flash->EndMayWrite(false)) ClaimForWrite();
        Flash->Select(false);
    }
    if (WrittenMark() != before) Dirty = true;
    Disown();
}

void EmuSornSpiConfigure(EmuSornModel& model, const EmuFunctionDesc& desc) {
    EmuSornChip& chip = model.Chip();
    // The engine belongs to the chip, so the first function line to get here decides its keys and
    // later calls change nothing.
    if (chip.Spi) return;
    std::string kind = desc.Get("flash", "spi:0xEF40");
    const size_t colon = kind.find(':');
    uint64_t id = 0;
    const std::string family = colon == std::string::npos ? kind : kind.substr(0, colon);
    if (colon == std::string::npos || (family != "spi" && family != "dataflash") ||
        !ParseMachineNumber(kind.substr(colon + 1), 0, 0xFFFF, &id)) {
        desc.Refuse("flash=" + kind + ": spi:ID or dataflash:ID, the id a number to 0xFFFF");
        kind = "spi";
        id = 0xEF40;
    }
    const bool data_flash = family == "dataflash";
    uint64_t size = kSornDefaultFlashBytes;
    const uint32_t density = static_cast<uint32_t>(id) & 0x1F;
    // The ID's low five bits give a DataFlash part's default size: 2 means 128 KiB, 4 means 512
    // KiB, and 9 means 16 MiB, the largest size accepted. Other values keep 1 MiB.
    if (data_flash && density >= 2 && density <= 9) size = uint64_t{0x20000} << (density - 2);
    size = desc.GetNumber("flash_size", size, kSornMaxFlashBytes, 0x1000);
    if (data_flash && size % 0x1000 != 0) desc.Refuse("flash_size: a DataFlash part holds whole blocks of 4 KiB");
    auto spi = std::make_unique<EmuSornSpi>(model.Host(),
                                            EmuReadSpiFlashConfig(desc, static_cast<uint16_t>(id),
                                                                  static_cast<uint32_t>(size), data_flash));
    EmuReadSpiFlashFaults(desc, *spi->Flash);
    spi->StuckFault = EmuReadFaultKnob(desc, "spi_stuck", {"busy"});
    spi->BusyReads = static_cast<uint32_t>(desc.GetNumber("spi_busy_reads", 1, 100));
    if (desc.Has("flash_owner_ms"))
        spi->ForeignUntilNs = model.Host().NowNanoseconds() + desc.GetNumber("flash_owner_ms", 0, 86'400'000) * 1'000'000;
    spi->Store = std::make_unique<EmuAdapterStore>(model.Host(), "sorn", desc.Segment, desc.Bus, desc.Device);
    spi->Store->FlashSections = {kSornFlashSection};
    EmuStoreRecord record;
    // The default image is used both when the store loads nothing and when the engine refuses the
    // loaded record; the order of the test keeps an unloaded record from being tried.
    if (spi->Store->Load(&record) != EmuAdapterStore::LoadResult::Loaded || !spi->Load(std::move(record)))
        SornSpiDefaultImage(*spi, desc, SornLineMac(desc));  // the NVM image (sornimage.h)
    spi->Store->EndFault = EmuReadFaultKnob(desc, "store_end", {"end"});
    chip.Spi = std::move(spi);
}

}  // namespace emu
