// State of an emulated 40G adapter: what the functions of one segment, bus and device share
// (flash image, firmware state, the NVM resource, injected faults, the persistent store), and the
// fixed-layout records that cross between the host and the firmware.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "devices/brak/brakdiag.h"
#include "devices/brak/brakmdio.h"
#include "devices/brak/braknvm.h"
#include "devices/brak/brakupdate.h"
#include "devices/emuadapters.h"
#include "devices/emufault.h"
#include "devices/emustore.h"
#include "devices/emuflash.h"
#include "emuhost.h"

namespace emu {

struct EmuFunctionDesc;
class EmuBrakModel;

// The 32-byte admin-command descriptor, as it lies in a ring slot or a base-driver request.
struct EmuBrakDescriptor {
    uint16_t Flags = 0;
    uint16_t Opcode = 0;
    uint16_t DataLength = 0;
    uint16_t ReturnValue = 0;
    uint32_t CookieHigh = 0;
    uint32_t CookieLow = 0;
    uint8_t Params[16] = {};  // bytes 16-31: parameters, or the buffer address in bytes 24-31

    uint8_t Byte(int at) const { return Params[at - 16]; }
    void SetByte(int at, uint8_t value) { Params[at - 16] = value; }
    uint16_t Word(int at) const { return static_cast<uint16_t>(Byte(at) | Byte(at + 1) << 8); }
    void SetWord(int at, uint16_t value) {
        SetByte(at, static_cast<uint8_t>(value));
        SetByte(at + 1, static_cast<uint8_t>(value >> 8));
    }
    uint32_t Dword(int at) const { return Word(at) | static_cast<uint32_t>(Word(at + 2)) << 16; }
    void SetDword(int at, uint32_t value) {
        SetWord(at, static_cast<uint16_t>(value));
        SetWord(at + 2, static_cast<uint16_t>(value >> 16));
    }
    uint64_t BufferAddress() const { return static_cast<uint64_t>(Dword(24)) << 32 | Dword(28); }

    static EmuBrakDescriptor FromBytes(const uint8_t bytes[32]);
    void ToBytes(uint8_t bytes[32]) const;
};

// Descriptor flag bits.
constexpr uint16_t kBrakFlagDone = 0x0001;
constexpr uint16_t kBrakFlagComplete = 0x0002;
constexpr uint16_t kBrakFlagError = 0x0004;
constexpr uint16_t kBrakFlagLargeBuffer = 0x0200;
constexpr uint16_t kBrakFlagRead = 0x0400;  // the buffer carries data to the firmware
constexpr uint16_t kBrakFlagBuffer = 0x1000;

// Firmware return codes the model answers with.
constexpr uint16_t kBrakRcOk = 0;
constexpr uint16_t kBrakRcNotPermitted = 1;  // a read-only word; a command refused in recovery
constexpr uint16_t kBrakRcNoEntry = 2;
constexpr uint16_t kBrakRcBadOpcode = 3;
constexpr uint16_t kBrakRcIo = 5;  // the flash (the store) could not be written
constexpr uint16_t kBrakRcNoMemory = 9;  // the buffer is too small: the data length says how large
constexpr uint16_t kBrakRcBusy = 12;
constexpr uint16_t kBrakRcInvalid = 14;
constexpr uint16_t kBrakRcBadPointer = 20;

// The largest command buffer the firmware takes.
constexpr uint32_t kBrakMaxBuffer = 4096;

// An injected fault of one opcode (emufault.h).
using EmuBrakFault = EmuCommandFault;

// The NVM resource (resource 1) the firmware grants.
struct EmuBrakResource {
    static constexpr int kFree = -1;
    static constexpr int kExternal = 8;  // another program
    int Owner = kFree;                   // function number, kExternal or kFree
    uint64_t ExpiresNs = 0;
};

// What the adapter's functions share.
struct EmuBrakAdapter : EmuStoredAdapter<EmuBrakAdapter> {
    EmuBrakAdapter(EmuHost& host, uint32_t flash_bytes);
    ~EmuBrakAdapter();
    EmuBrakAdapter(const EmuBrakAdapter&) = delete;
    EmuBrakAdapter& operator=(const EmuBrakAdapter&) = delete;

    // The flash image is built when something first reaches the NVM: until Materialise()
    // (EmuStoredAdapter) runs the build PendingBuild holds, Flash is empty. What attach needs
    // (identity, the MDIO ports, the link mode in effect) is there from the start.

    uint16_t DeviceId = 0;
    uint32_t FunctionBitmap = 0;

    // NVM: the serial flash chip (the bit-banged pins of 0xB6108 reach it outside normal mode) and
    // its contents, the image, with the shadow RAM in one of its first two banks of 2 x ShadowWords() bytes.
    uint32_t FlashBytes;
    uint32_t SizeCode = 6;  // shadow RAM of 512 << SizeCode words
    std::unique_ptr<EmuSpiFlash> Chip;
    EmuFlashBytes& Flash;
    bool Blank = false;
    bool ProgrammingMode = false;  // 0x78E8C bit 0
    bool FlashExposed = true;      // 0xBE484 bit 3
    // erase_fault, counting whole-flash erases (0xB6108 bit 31): a hung erase leaves the flash as it
    // is and bit 30 reads busy until the next erase request.
    EmuFaultKnob EraseFault;
    bool EraseHung = false;
    // Virtual times (ns) until which a sector erase (0xB6108 bit 30) and an EMP byte write (0xB6120)
    // still run; while a sector erase runs the flash takes no EMP or window writes.
    uint64_t SectorEraseUntilNs = 0;
    uint64_t EmpWriteUntilNs = 0;
    uint32_t ShadowWords() const { return 512u << SizeCode; }
    // Shadow-RAM words (index below ShadowWords(): in the valid bank) and flash words past it.
    uint16_t Word(uint32_t index) const;
    void SetWord(uint32_t index, uint16_t value);
    // The shadow RAM lies in the valid one of the flash's two banks (ShadowBank 0 at offset 0, 1
    // right after it). A shadow-RAM commit writes it to the other bank, which becomes the valid one
    // (its control word, word 0, keeps bits 7:6 = 01; the old bank's reads 00) unless bank_commit
    // takes the commit. A range of module pointer 0 that lies inside the shadow RAM reaches the valid
    // bank; wider ranges are the flash itself.
    uint32_t ShadowBank = 0;
    EmuFaultKnob BankCommit;  // bank_commit: each shadow-RAM commit is an occasion
    uint32_t ShadowBase() const { return ShadowBank * ShadowWords() * 2; }
    uint64_t ShadowRange(uint64_t offset, uint64_t length) const;
    void CommitShadowBank();
    // The valid bank by the control words (a restart, a loaded image): bank 0 unless only bank 1 is valid.
    void FindShadowBank();

    // Firmware.
    uint16_t FwMajor = 8, FwMinor = 5, ApiMajor = 1, ApiMinor = 11;
    uint32_t FwBuild = 0x0000C0DE;
    uint32_t RecoveryState = 0;  // 0x83048 bits 16-23
    bool ToolsQueueForeign = false;  // another program holds the tools queue
    bool Npar = false;               // capability 3 (NPAR enable) listed with 1
    // Partitioning: the Flex10 status of the device capabilities (capability 241 is listed when set);
    // the alternate-RAM write-done command clears its bit 0.
    uint32_t Flex10Status = 0;
    EmuBrakResource NvmResource;
    // The alternate RAM (32-bit words by address, unwritten words read 0) and the UDP tunnel
    // filters (port and protocol index of each index in use) of brakfw_alt.cpp.
    std::map<uint32_t, uint32_t> AltRam;
    struct UdpTunnel {
        bool InUse = false;
        uint16_t Port = 0;
        uint8_t Protocol = 0;
    };
    std::array<UdpTunnel, 16> UdpTunnels{};
    std::map<uint16_t, EmuBrakFault> Faults;
    // The link mode the firmware runs with (the feature entry 0xFFF1 as it was at the last restart);
    // a changed entry is pending until the next restart.
    uint16_t ActiveLinkMode = 0;
    bool RestartPending = false;

    // The base driver's open NVM write transaction: the chunks written since its first command (flash
    // offset and bytes, in order); they reach the flash only when the transaction is closed.
    bool TransactionOpen = false;
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> TransactionChunks;
    size_t TransactionBytes = 0;

    // The MDIO ports and the PHYs behind them (brakmdio.h).
    EmuMdioBus Mdio;

    // Module updates, update flows, the transition firmware (brakupdate.h).
    EmuBrakUpdateState Update;

    // The base driver's shadow-RAM writes: read-only words, busy answers (braknvm.h).
    EmuBrakNvmState Nvm;

    // Loadable profiles: the sections written and the loaded list (brakdiag.h).
    EmuBrakProfileState Profiles;

    // The persistent store (EmuStoredAdapter). NVM changes become durable as in flash: the command
    // that completes them (the checksum update closing the base driver's write transaction, the last
    // 0x0703 of a shadow-RAM write, an erase, a module taking effect) writes the store before it is
    // answered. Shadow-RAM words written before that (0x0705 feature records, 0x0703 pages without the
    // last-command flag) are Pending and reach the store only with it. Roads that change the flash a
    // byte or a word at a time (the pins, the flash window, the shadow-RAM control register) only mark
    // it Dirty; it is written at the next commit, at a restart and when the adapter goes. The run keeps
    // the store's lock while one of its functions holds the NVM resource or the base driver's write
    // transaction is open.
    static constexpr EmuStoreCodes kStoreCodes{kBrakRcOk, kBrakRcBusy, kBrakRcIo};
    bool KeepsStore() const;
    std::vector<EmuBrakModel*> Members;

    // What happened.
    uint32_t Commands = 0;
    std::map<uint16_t, uint32_t> CommandCounts;  // by opcode
    EmuBrakDescriptor LastCommand;                       // the last command's descriptor as it arrived
    std::vector<uint8_t> LastInput;                      // and the bytes sent with it
    std::map<uint16_t, EmuBrakDescriptor> LastByOpcode;  // the last descriptor of each opcode

    bool InRecovery() const { return RecoveryState != 0 && RecoveryState != 50; }
    // The record of what the store keeps, and back (false, after the report, when it does not fit).
    EmuStoreRecord Record();
    // Takes what a store record keeps when it fits this adapter (else says so and keeps the adapter).
    bool Load(EmuStoreRecord record);
    // The adapter restarts (power cycle): a pending link mode becomes the active one and an open
    // base-driver transaction is dropped.
    void Restart();
    // The fault of an opcode that applies to this command (and counts it), or null.
    const EmuBrakFault* TakeFault(uint16_t opcode);
};

// The adapters of a host, by segment, bus and device.
class EmuBrakAdapters : public EmuAdapterSet<EmuBrakAdapter> {
public:
    using EmuAdapterSet::EmuAdapterSet;
    // The adapter of a function's machine line, made from the first function that asks.
    std::shared_ptr<EmuBrakAdapter> ForFunction(const EmuFunctionDesc& desc, uint16_t device_id);
};

}  // namespace emu
