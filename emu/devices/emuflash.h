// Emulated flash chips and the flash hardware of a device model around them:
//  - EmuSpiFlash: an SPI serial flash driven pin by pin (mode 0: the chip samples its input on
//    the rising clock edge and moves its output on the falling one). Identification (0x9F and
//    the older 0x90, 0xAB, 0x15), read (0x03), page program (0x02, wrapping inside the 256-byte
//    page), auto-address-increment word program, sector, block and chip erase, write
//    enable/disable, status read/write with the busy bit, the 0x50 status-write enable and
//    block protection. Busy time runs in virtual time.
//    Its DataFlash mode (EmuSpiFlashConfig::DataFlash): the command set of the page-oriented parts
//    of manufacturer 0x1F: identification (0x9F), status read 0xD7 (bit 7 ready, bit 1 sector
//    protection, bit 0 512-byte pages; answered while busy), continuous read (0x03) across pages,
//    block erase (SmallEraseOpcode, eight pages) and page program through the buffer
//    (ProgramOpcode: the bytes go into the page buffer, wrapping inside the page, and the buffer
//    replaces the page), no write-enable latch. Pages hold 512 or 528 bytes; with 528 an address is
//    page x 1024 + offset. The page-size command 3D 2A 80 A6 is recorded and changes the page size
//    only from the next power-up, which a run does not reach.
//    Its EEPROM variant (EmuSpiFlashConfig::Eeprom): a serial EEPROM on the same pins, with read
//    (0x03), write (0x02, into a page buffer whose bytes wrap inside the page and are written when
//    the chip is deselected, then the write is in progress for ProgramMicroseconds), write
//    enable/disable and read status; one or two address bytes, with one the ninth address bit
//    riding in opcode bit 3 (0x0B, 0x0A). Its cells may live with the device (Cells), as bytes or
//    as 16-bit words (EmuSpiEepromWordCells).
//  - EmuParallelFlash: a parallel flash in a memory window: the JEDEC unlock cycles,
//    autoselect, chip and sector erase, byte and page program with the toggle bit, or the older
//    block command set (erase and program with verify commands).
//  - EmuDeviceFlash: what a device carries around the chip: the bit-bang pin registers, a
//    flash access register (window write enable, software pin request and grant) and the flash
//    window on a BAR. The flash ownership semaphore is the device's own (emuregflash.h, key
//    flash_semaphore=OFFSET); window writes made while it is not held for writing are counted.
//
// Machine keys (on a function of a model that carries a flash, e.g. "model=test"):
//   flash=spi:ID | flash=parallel:ID   the chip; ID is the 16-bit id, first id byte high
//   flash_size=BYTES                   chip size (default 0x20000)
//   flash_capacity=BYTE                SPI: third JEDEC id byte (default: from the size, size
//                                      >> 17 for manufacturer 0x1F, else log2 of the size)
//   flash_legacy_id=ID                 SPI: word answered to 0x90, 0xAB and 0x15 (default ID)
//   flash_legacy=LIST                  SPI: which of 90, ab, 15 it answers, '+'-separated
//                                      (default 90+ab+15; "none" for none)
//   flash_small=OP:SIZE, flash_large=OP:SIZE  SPI erase opcodes and sector sizes (defaults
//                                      0x20:0x1000 and 0xD8:0x10000)
//   flash_chip_erase=OP                SPI: a chip-erase opcode besides 0xC7 and 0x60
//   flash_aai=OP                       SPI: auto-address-increment word opcode (default 0xAD)
//   flash_cmdset=jedec|block           parallel command set (default jedec)
//   flash_page=BYTES                   parallel: page-program page size (default 0: byte program)
//   flash_sector=BYTES                 parallel: sector of the sector erase (default 0x1000)
//   flash_program_us, flash_sector_erase_ms, flash_chip_erase_ms, flash_status_write_us,
//   flash_aai_us                       busy times (virtual)
//   flash_window=BYTES                 bytes of the flash the window on BAR 1 covers (default:
//                                      the smaller of the chip and the BAR; 0: no window)
//   spi_ctrl=OFFSET, spi_data=OFFSET   BAR 0 registers of the pins (defaults 0x10, 0x14)
//   spi_sck=BIT, spi_cs=BIT            clock and chip-select (active low) bits in spi_ctrl
//                                      (defaults 0, 1)
//   spi_si=BIT, spi_so=BIT             data to the chip and data from the chip in spi_data
//                                      (defaults 2, 3)
//   flash_no_jedec=1                   SPI: 0x9F is not answered
//   flash_protected=1                  SPI: block protection set at power-on
//   flash_program=OP                   SPI: the page-program opcode (default 0x02; DataFlash 0x82)
//   flash_pages=512|528                DataFlash: the page size at power-on (default 512)
//
// Fault knobs, KEY=SHAPE[:N][@SKIP] (emufault.h: the first SKIP occasions pass, the next N,
// default every one, take the fault):
//   key                 occasion counted                      shapes: effect
//   flash_busy_fault    programs, erases and status writes    stuck: the chip stays busy for good (and
//                       the chip starts                       keeps its contents from then on)
//   flash_id_fault      identifications: an SPI 0x9F, 0x90,   wrong: the chip answers the id
//                       0xAB or 0x15 frame; a parallel        flash_wrong_id=ID (default 0) in place
//                       chip's entry into identify mode       of its own
//   flash_window_fault  window writes made with the window's  lost: the write reaches nothing
//                       write enable set
//   flash_program_fault SPI page programs                     stuck: the chip stays busy for good;
//   flash_erase_fault   SPI sector, block and chip erases     lost: it ends as usual; neither
//                                                             changes a byte
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "devices/emufault.h"
#include "devices/emuflashbytes.h"

namespace emu {

class EmuHost;
struct EmuFunctionDesc;
class EmuFlashSemaphore;

// ---- SPI serial flash ----

struct EmuSpiFlashConfig {
    uint16_t Id = 0xEF40;  // manufacturer << 8 | memory type
    uint8_t Capacity = 0x11;
    uint16_t LegacyId = 0xEF40;
    bool AnswersJedec = true;
    bool Answers90 = true, AnswersAb = true, Answers15 = true;
    uint32_t Size = 0x20000;
    uint8_t SmallEraseOpcode = 0x20;
    uint32_t SmallSectorSize = 0x1000;
    uint8_t LargeEraseOpcode = 0xD8;
    uint32_t LargeSectorSize = 0x10000;
    uint8_t ExtraChipEraseOpcode = 0xC7;
    uint8_t AaiOpcode = 0xAD;
    uint64_t ProgramMicroseconds = 500;        // page program
    uint64_t AaiWordMicroseconds = 10;         // one auto-address-increment word
    uint64_t StatusWriteMicroseconds = 5000;   // write status register
    uint64_t SectorEraseMicroseconds = 40000;  // small or large sector
    uint64_t ChipEraseMicroseconds = 2000000;
    bool Protected = false;  // power-on block protection (DataFlash: sector protection)
    uint8_t ProgramOpcode = 0x02;  // page program (DataFlash: through the buffer)
    // DataFlash mode: Size is the part's pages x 512 bytes whatever its page size.
    bool DataFlash = false;
    bool BinaryPages = true;  // DataFlash: 512-byte pages (false: 528)
    // The EEPROM variant: no identification, erase or status write.
    bool Eeprom = false;
    uint32_t AddressBytes = 3;  // the EEPROM's: 1 or 2
    uint32_t PageBytes = 256;   // the EEPROM's write page, a power of two
};

// Where an EEPROM's bytes live when the device keeps them (the chip's Memory otherwise): a byte read,
// and the bytes of one completed write (address -> value) stored together.
struct EmuSpiEepromCells {
    virtual ~EmuSpiEepromCells() = default;
    virtual uint8_t Read(uint32_t address) = 0;
    virtual void Write(const std::map<uint32_t, uint8_t>& bytes) = 0;
};

// Cells kept as 16-bit words, byte 2n the low half of word n (the words travel the wire most
// significant byte first and software swaps them): a write stores the words its bytes touch.
struct EmuSpiEepromWordCells : EmuSpiEepromCells {
    virtual uint16_t Word(uint32_t index) = 0;
    virtual void StoreWords(const std::map<uint32_t, uint16_t>& words) = 0;
    uint8_t Read(uint32_t address) override;
    void Write(const std::map<uint32_t, uint8_t>& bytes) override;
};

class EmuSpiFlash {
public:
    static constexpr uint8_t kBusy = 0x01;
    static constexpr uint8_t kWriteEnableLatch = 0x02;
    static constexpr uint8_t kProtectBits = 0x3C;
    static constexpr uint8_t kStatusLock = 0x80;

    // A chip leaves the factory erased; one whose owner fills Memory itself starts without it.
    EmuSpiFlash(EmuHost& host, const EmuSpiFlashConfig& config, bool erased = true);

    // The bytes Memory holds: Size, or a DataFlash part's pages x 528 while its pages have 528 bytes.
    static uint32_t MemoryBytes(const EmuSpiFlashConfig& config);
    uint32_t PageBytes() const;  // DataFlash: 512 or 528; otherwise 256

    // The lines as the chip sees them: chip select (true: selected, the line low), clock, and
    // the data line into the chip.
    void SetPins(bool selected, bool clock, bool data_in);
    // The chip's data output line (high when the chip does not drive it).
    bool DataOut() const { return DataOut_; }
    // Whether lines with this chip select end a frame that may program, erase or write the status
    // (the chip writes its memory only as a frame ends).
    bool EndMayWrite(bool selected) const;
    // The same a byte at a time, for a controller that shifts whole bytes: chip select, and one
    // byte each way (what the chip drove out while the byte went in, 0xFF when it drove nothing).
    void Select(bool selected);
    uint8_t Exchange(uint8_t in);

    // The controller's own access for the mapped window: it waits out a busy chip and sends
    // the write enable itself. A protected chip or a stuck-busy chip keeps its contents.
    uint8_t HardwareRead(uint32_t address) const;
    void HardwareProgram(uint32_t address, uint8_t value);

    bool Busy() const;
    uint8_t Status() const;

    const EmuSpiFlashConfig& Config() const { return Config_; }
    EmuFlashBytes Memory;  // erased: 0xFF

    // Fault knobs.
    EmuFaultKnob BusyFault;       // stuck: a started program, erase or status write never ends
    EmuFaultKnob IdFault;         // wrong: an identification answers WrongId
    EmuFaultKnob StatusFault;     // busy: a status read answers write in progress
    // A program or an erase that fails (shapes stuck, lost): stuck leaves the chip busy for good,
    // lost ends as usual; neither changes a byte.
    EmuFaultKnob ProgramFault, EraseFault;
    uint16_t WrongId = 0;
    EmuSpiEepromCells* Cells = nullptr;  // EEPROM: the device's cells, when it keeps them
    bool IgnoreWhileBusy = true;  // commands other than read-status are ignored while busy

    // What happened.
    std::vector<uint8_t> Commands;  // first byte of every complete frame, in order
    uint32_t WriteEnables = 0, PagePrograms = 0, AaiWords = 0, SectorErases = 0, ChipErases = 0, StatusWrites = 0;
    uint32_t IgnoredCommands = 0;  // refused: busy, no write enable, protected, or malformed
    uint32_t PageWraps = 0;        // page programs whose data wrapped inside their page
    uint32_t PageSizeCommands = 0; // DataFlash: 3D 2A 80 A6 frames
    uint32_t FailedWrites = 0;     // programs and erases ProgramFault or EraseFault took
    struct Write {
        uint32_t Address, Bytes;
    };
    std::vector<Write> EepromWrites;  // EEPROM: every completed write, first address and length

private:
    void Begin();
    void End();
    void ByteIn(uint8_t value);
    uint8_t OutputByte(uint32_t index) const;
    void StartBusy(uint64_t microseconds);
    bool WriteAllowed() const;
    void Erase(uint32_t address, uint32_t size);
    // A program or erase the knob takes: the chip busy as the shape says, and true.
    bool WriteFails(EmuFaultKnob& knob, uint64_t microseconds);
    // DataFlash: where an address's byte lies in Memory, its page, and the end of a frame.
    uint32_t DataFlashIndex(uint32_t address) const;
    uint32_t DataFlashPage(uint32_t address) const;
    uint32_t DataFlashPages() const { return Config_.Size / 512; }
    void DataFlashEnd();
    // EEPROM: the opcode without the address bit it may carry, the frame's address, a cell.
    uint8_t EepromOpcode() const;
    uint32_t EepromAddress() const;
    uint8_t EepromRead(uint32_t address) const;
    void EepromEnd();
    uint32_t Wrap(uint32_t address) const { return Config_.Size == 0 ? 0 : address % Config_.Size; }

    EmuHost& Host_;
    EmuSpiFlashConfig Config_;
    uint8_t StatusBits_ = 0;  // protection and lock bits (the rest are derived)
    bool WriteEnableLatch_ = false;
    bool StatusWriteEnabled_ = false;  // 0x50 given
    bool Aai_ = false;                 // auto-address-increment mode
    uint32_t AaiAddress_ = 0;
    uint64_t BusyUntil_ = 0;  // virtual ns; UINT64_MAX: stuck
    bool IdWrong_ = false;    // the identification under way takes IdFault
    bool StatusBusy_ = false; // the status read under way takes StatusFault
    // Frame state.
    bool Selected_ = false, Clock_ = false, DataOut_ = true;
    uint8_t Shift_ = 0;
    int Bits_ = 0;
    std::vector<uint8_t> Frame_;  // bytes received in this frame
    bool Output_ = false;         // the chip drives its output in this frame
    uint32_t OutputBit_ = 0;      // output bits presented so far
    uint32_t OutputStart_ = 0;    // first byte index of the output phase
    std::vector<uint8_t> PageBuffer_;  // DataFlash: the page buffer, kept between commands
};

// The SPI chip's keys of a function line (see above; the chip's id and size come from the caller),
// and its fault knobs flash_busy_fault, flash_id_fault (with flash_wrong_id), flash_program_fault
// and flash_erase_fault. A DataFlash part takes flash_pages=512|528 (default 512) and defaults to
// erase opcode 0x50 and program opcode 0x82 (flash_program=OP).
EmuSpiFlashConfig EmuReadSpiFlashConfig(const EmuFunctionDesc& desc, uint16_t id, uint32_t size, bool data_flash);
void EmuReadSpiFlashFaults(const EmuFunctionDesc& desc, EmuSpiFlash& chip);

// ---- parallel flash ----

struct EmuParallelFlashConfig {
    uint16_t Id = 0x1F05;
    uint32_t Size = 0x20000;
    bool BlockCommands = false;  // the older block command set instead of JEDEC cycles
    uint32_t PageSize = 0;       // JEDEC page program; 0: byte program
    uint32_t SectorSize = 0x1000;
    uint64_t ProgramMicroseconds = 20;
    uint64_t SectorEraseMicroseconds = 25000;
    uint64_t ChipEraseMicroseconds = 100000;
};

class EmuParallelFlash {
public:
    EmuParallelFlash(EmuHost& host, const EmuParallelFlashConfig& config);

    uint8_t Read(uint32_t offset);
    void Write(uint32_t offset, uint8_t value);
    bool Busy() const;

    const EmuParallelFlashConfig& Config() const { return Config_; }
    std::vector<uint8_t> Memory;

    // Fault knobs (as the SPI chip's).
    EmuFaultKnob BusyFault;
    EmuFaultKnob IdFault;
    uint16_t WrongId = 0;

    // What happened.
    uint32_t ByteWrites = 0;  // every write cycle
    uint32_t Programs = 0, ChipErases = 0, SectorErases = 0, IdReads = 0;
    uint32_t IgnoredWrites = 0;  // written while busy

private:
    enum class State {
        Read,
        Unlock1,
        Unlock2,
        Autoselect,
        ProgramArmed,
        PageLoad,
        EraseArmed,
        EraseUnlock1,
        EraseUnlock2,
        // Block command set.
        BlockEraseSetup,
        BlockEraseVerify,
        BlockProgramSetup,
        BlockProgramVerify,
        BlockIdentify,
    };
    void StartBusy(uint64_t microseconds);
    void CommitPage();
    void WriteJedec(uint32_t offset, uint8_t value);
    void WriteBlock(uint32_t offset, uint8_t value);
    uint16_t AnsweredId() const { return IdWrong_ ? WrongId : Config_.Id; }

    EmuHost& Host_;
    EmuParallelFlashConfig Config_;
    State State_ = State::Read;
    State Resume_ = State::Read;  // where an unlock sequence started (Read or Autoselect)
    uint64_t BusyUntil_ = 0;
    bool IdWrong_ = false;  // the identify mode entered last takes IdFault
    bool Toggle_ = false;
    uint32_t Latched_ = 0;  // verify address of the block command set
    std::map<uint32_t, uint8_t> Page_;
};

// ---- the flash hardware of a device ----

class EmuDeviceFlash {
public:
    // Default BAR 0 registers.
    static constexpr uint64_t kSpiControl = 0x10;
    static constexpr uint64_t kSpiData = 0x14;
    static constexpr uint64_t kAccess = 0x18;  // flash access control
    // kAccess bits.
    static constexpr uint32_t kWindowWriteEnable = 0x1;
    static constexpr uint32_t kSoftwareRequest = 0x10;  // the pins go to the bit-bang registers
    static constexpr uint32_t kSoftwareGrant = 0x20;    // read-only
    static constexpr int kWindowBar = 1;

    // Null when the description names no flash ("flash=" key).
    static std::unique_ptr<EmuDeviceFlash> FromDescription(EmuHost& host, const EmuFunctionDesc& desc,
                                                           uint64_t window_bar_size);

    // BAR accesses the flash hardware serves; false when not its own. Register values of the
    // pin and access registers live in the device's register file (dword offset -> value).
    bool ReadRegister(int bar, uint64_t offset, int width, const std::map<uint64_t, uint32_t>& registers,
                      uint32_t* value);
    bool WriteRegister(int bar, uint64_t offset, int width, uint32_t value, std::map<uint64_t, uint32_t>& registers);
    void PowerReset();

    std::unique_ptr<EmuSpiFlash> Spi;
    std::unique_ptr<EmuParallelFlash> Parallel;

    // Layout.
    uint64_t ControlRegister = kSpiControl, DataRegister = kSpiData;
    uint32_t ClockMask = 0x1, ChipSelectMask = 0x2, DataToChipMask = 0x4, DataFromChipMask = 0x8;
    uint32_t WindowSize = 0;  // bytes of flash the window covers

    // The device's ownership semaphore, when it has one.
    const EmuFlashSemaphore* Semaphore = nullptr;

    // Fault knobs.
    EmuFaultKnob WindowWriteFault;  // lost: an enabled window write reaches nothing

    // What happened.
    uint32_t WindowWrites = 0;
    uint32_t WindowWritesUnowned = 0;   // with a semaphore not held for writing
    uint32_t WindowWritesDisabled = 0;  // lost: window writes not enabled
    uint32_t WindowReads = 0;

private:
    EmuDeviceFlash() = default;
    void UpdatePins(const std::map<uint64_t, uint32_t>& registers);
    bool SoftwarePins(const std::map<uint64_t, uint32_t>& registers) const;
    uint8_t WindowRead8(uint32_t offset, const std::map<uint64_t, uint32_t>& registers);
    void WindowWrite8(uint32_t offset, uint8_t value, const std::map<uint64_t, uint32_t>& registers);
};

}  // namespace emu
