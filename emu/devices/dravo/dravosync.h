// The 10G model's software/firmware semaphores and host interface (dravosync.cpp, dravohif.cpp,
// dravohif_nvm.cpp): what the adapter's functions share of them, the knobs that make the firmware or
// another driver hold a resource, and the firmware's command handlers by command byte.
//
// Semaphores (the registers of the generation's offset table; the adapter's functions share them):
//   SWSM: bit 0 SMBI is set by every read (a read that returns 0 grants it), bit 1 SWESMBI holds what
//     is written; with smbi=held the read answers SMBI set (another driver holds it)
//   SW_FW_SYNC: software bits 0-3, 10-12, the firmware's bits 5-9 and 13-14 and the hardware flash bit
//     4 hold what is written; from Tovik on bit 31 (REGSMP) is set by every read as SMBI is. The
//     firmware's knob bits are set at the adapter's start and cleared after swfw_firmware_ms (a
//     write that clears one ends the firmware's hold of it)
// Host interface (per function): 0x15F00 bit 0 enabled (unless hif_enabled=0), bit 1 set by the
// driver starts the command in the buffer (0x15800, 448 words); hif_answer_us later the reply replaces
// the block in the buffer (the request's data words are cleared), bit 1 clears and bit 2 (status
// valid) sets. 0x15F0C holds what is written. Commands of dravohif.cpp: 0x0A the PHY token; 0xDD the
// driver's version (its five bytes and the text after them are kept; a block whose bytes do not sum to
// 0 fails); 0xDE receive disable (data length 1: receive control 0x03000 bit 0 of the asking function
// clears). A refused command: fault_0xDD, fault_0xDE (the model header's table).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "devices/emufault.h"
#include "devices/emuhandlers.h"

namespace emu {

class EmuDravoModel;
struct EmuDravoAdapter;
struct EmuFunctionDesc;

namespace dravosync {
constexpr uint32_t kSmbi = 0x1, kSwesmbi = 0x2;
constexpr uint32_t kRegsmp = 0x80000000u;
constexpr uint32_t kHicr = 0x15F00, kFwsts = 0x15F0C, kBuffer = 0x15800;
constexpr uint32_t kBufferBytes = 1792;
constexpr uint32_t kHicrEnable = 0x1, kHicrCommand = 0x2, kHicrStatusValid = 0x4;
constexpr uint8_t kStatusSuccess = 1, kStatusRetry = 0x80, kStatusFailed = 0;
}  // namespace dravosync

// What the adapter's functions share of the semaphores and the host interface.
struct EmuDravoSyncState {
    // Knobs, from the adapter's first function.
    EmuFaultKnob Smbi;            // smbi=held: each SWSM read is an occasion
    uint32_t FirmwareBits = 0;    // swfw_firmware=held (swfw_firmware_bits, default 0x20)
    uint64_t FirmwareUntilNs = 0; // the firmware lets go then (0: never)
    bool FirmwareHolding = false;
    bool HostInterface = true;    // hif_enabled
    uint64_t AnswerNs = 10'000;   // hif_answer_us
    EmuCommandFaults Faults;      // fault_0xCC by command byte

    // The firmware's PHY token: the LAN port holding it, or -1.
    int TokenHolder = -1;

    // The flash and firmware commands (dravohif_flash.cpp).
    EmuFaultKnob AuthRefused;      // fw_auth=refused: each 0x34 is an occasion
    EmuFaultKnob ApplyNever;       // fw_apply=never: each 0x38 is an occasion
    uint64_t ApplyNs = 20'000'000;  // fw_apply_ms: the update counter grows this long after 0x38
    uint8_t UpdateBehavior = 1;    // update_behavior: reply byte 4 of 0x39
    bool OptIn = false;            // opt_in=1: reply byte 4 bit 0 of 0x3C

    // What happened.
    uint32_t SwsmReads = 0, SyncReads = 0, SyncWrites = 0;
    std::array<uint32_t, 32> SyncReleases{};  // SW_FW_SYNC writes that cleared a set bit, by bit
    uint32_t TokenGiveBacks = 0;              // PHY token commands that gave it back
    std::map<uint8_t, uint32_t> Commands;  // commands answered or taken, by command byte
    uint8_t DriverVersion[5] = {};         // port, sub-build, build, minor, major of the last 0xDD
    std::string DriverText;                // and the version text that followed them
    int RxDisablePort = -1;                // the port byte of the last 0xDE
};

// Reads the knobs of the adapter's first function and sets what the firmware and the other driver
// hold (the model's constructor; later functions of the adapter change nothing).
void DravoSyncConfigure(EmuDravoModel& function, const EmuFunctionDesc& desc);

// One host-interface command: the block as the driver left it in the buffer, and the reply built.
struct EmuDravoHifCommand {
    EmuDravoModel& Function;
    EmuDravoAdapter& Adapter;
    const std::vector<uint8_t>& Request;  // the whole buffer
    std::vector<uint8_t> Reply;           // header and data; empty: the status-only reply below
    uint8_t Status = dravosync::kStatusSuccess;

    uint8_t Byte(uint32_t at) const { return at < Request.size() ? Request[at] : 0; }
    uint32_t Big32(uint32_t at) const {
        return uint32_t{Byte(at)} << 24 | uint32_t{Byte(at + 1)} << 16 | uint32_t{Byte(at + 2)} << 8 | Byte(at + 3);
    }
    uint16_t Big16(uint32_t at) const { return static_cast<uint16_t>(Byte(at) << 8 | Byte(at + 1)); }
};

struct EmuDravoHifHandler {
    uint16_t Opcode;  // the command byte
    void (*Run)(EmuDravoHifCommand&);
    bool Overrides = false;  // replaces the row of an earlier table (devices/emuhandlers.h)
};

// Every table of host-interface handlers, in the order rows override.
const EmuHandlerIndex<EmuDravoHifHandler>& DravoHifHandlers();
std::span<const EmuDravoHifHandler> DravoHifGeneralHandlers();  // dravohif.cpp: 0x0A, 0xDD, 0xDE
std::span<const EmuDravoHifHandler> DravoHifNvmHandlers();      // dravohif_nvm.cpp: 0x31, 0x33, 0x36, 0x3A
// dravohif_flash.cpp: 0x30, 0x32, 0x35, 0x37 (the flash), 0x34, 0x38, 0x39, 0x3B, 0x3C (the firmware)
std::span<const EmuDravoHifHandler> DravoHifFlashHandlers();
// Reads the keys of the flash and firmware commands into the adapter's state.
void DravoHifFlashConfigure(EmuDravoSyncState& state, const EmuFunctionDesc& desc);

// The host-interface control register's write (dravohif.cpp).
void DravoHifControlWritten(EmuDravoModel& function, uint32_t value);

}  // namespace emu
