// The newest 10G generation's (Ruvik) command path: two register sets in front of the 100G model's
// firmware (devices/halv/halvfirmware.h), whose state (versions, resources, link, log, NVM image)
// the adapter's functions share. Only the Ruvik physical functions have it; on other generations the
// registers below hold what was written.
//
// Tools set (the 100G model's mailbox):
//   0x82000-0x8201C  descriptor dwords; 0x82000 is the claim word, 0x8200C the claim time, which no
//                    answer writes (the firmware gets whatever it holds as dword 3)
//   0x82020-0x8203C  the answer of a failed command
//   0x81000 + 4n     buffer window, n below 1,024
//   0x82040          control: bit 1 start / busy, bit 2 answered in the descriptor dwords, bit 3
//                    answered in 0x82020 (bits 1-3 writable)
//   0x82044          bit 0: the set is enabled (read only)
// Direct set:
//   0x85000-0x8501C  descriptor dwords
//   0x85020-0x8503C  the answer of a failed command, or the event 0x0014 delivers
//   0x84000 + 4n     buffer window
//   0x82048 (HICR)   bit 0 enabled (read only), bits 1-3 as the tools control register, bit 4 an
//                    event waits (read only)
// A command starts when the host writes bit 1 of a control register while the set is enabled; a set
// that is not enabled leaves bit 1 set. The firmware answers at once and the control register reads
// busy (bit 1 set, bits 2 and 3 clear) for the next aci_polls reads. Events the firmware raises for
// the function (link changes, log data, ...) queue on the direct set, at most 64, oldest first;
// 0x0014 on the direct set delivers the oldest one in 0x85020 with bit 3 (its data in the buffer, cut
// to the buffer's length), or answers itself in the descriptor dwords when none waits. The tools set
// takes no events. Status registers as the 100G model shows them: 0x83048 bits 23:16 (recovery),
// 0xB6134 bit 1, 0xB6100 bits 7:5 (shadow-RAM size code), 0xB6108 bit 6 (NVM not blank), 0xB611C the
// adapter's device ID.
//
// Keys of a function line (besides the 100G firmware's adapter-wide keys, halvmodel.h: fw_version=,
// api_version=, recovery=, fault_OPCODE=, ...):
//   csr=0                      the tools set is disabled (0x82044 bit 0 clear)
//   aci=0                      the direct set is disabled (HICR bit 0 clear)
//   aci_polls=N                a command's control register reads busy N times before it shows
//                              the answer (default 0, at most 1,000,000)
//   mailbox_owner=WORD         the claim word at start (default 0xFFFFFFFF: free)
//   mailbox_claim_age=SECONDS  with mailbox_owner: the claim time is the wall clock's seconds at
//                              start minus SECONDS (default 0)
//   mailbox_claim_time=SECONDS the claim time at start, as given (e.g. 0, or ahead of the clock)
//   fw_state=BYTE              0x83048 bits 23:16 as given instead of recovery='s byte, e.g. the
//                              recovery states 0x30 and 0x31; the firmware answers as recovery= says
//   fwcap_ID=N[/LOGICAL[/PHYSICAL]]  both capability lists end with this element (ID and fields
//                              32-bit numbers; dravoruvik_caps.cpp), e.g. fwcap_0x0005=0x1FF
// The function's port (dravoruvik_link.cpp; by default 100BASE-TX to 10GBASE-T copper types 0x1485
// in every report mode, both pause bits, compliance bit 0 set, media and a partner: the link is up
// at 10 Gb/s from the start; the link status is 51 bytes):
//   phy_types=LOW[/HIGH]       the PHY types of every report mode; phy_types_MODE=LOW[/HIGH] of one
//                              (MODE 0, 2, 4 or 8), e.g. phy_types_8=0x1FFF (default capabilities)
//   phy_caps=BYTE              the caps byte of every report mode (bit 0 transmit, bit 1 receive
//                              pause); phy_caps_MODE=BYTE of one
//   phy_compliance=BYTE        module_compliance_enforcement of every report mode
//   module_type=BYTE           module_type[1] of every report mode
//   fw_phy_id=WORD, phy_fw_version=WORD  bytes 22-25 and 26-27 of the capabilities
//   media=0, partner=0         no module or cable; no link partner (the link stays down)
//   reported_speed=CODE        the link speed code 0x0607 reports while up (default: the link's PHY
//                              type's); while the link follows the wire, the wire's speed
//   wire=, port_speeds=, ...   the port on the emulated wire (dravodata.h): the link follows it, at
//                              the best speed both ends offer within the PHY types in force
//   link_phy_types=LOW         the link status reports this low PHY type word instead of the link's
//                              one bit (e.g. 0x30: a firmware that reports several media types)
//   an_info=BYTE, ext_info=BYTE  bytes 3 and 4 of the link status (pause bits 5 and 6; bit 0 of
//                              ext_info the temperature alarm)
//   topo_node=TYPE:INDEX:PART:HANDLE[/...]  link-topology nodes 0x06E0 finds (adapter-wide), e.g.
//                              topo_node=0x26:0:0x01:0x10 the port's AUI node
//   sff_0x50=OFFSET:BYTE[/...], sff_0x51=...  module EEPROM bytes of page 0 (adapter-wide)
//   The NVM image (dravoruvik_image.h, which has the layout): flash_size=0x800000|0x1000000,
//   valid_bank=0|1|both|none, bank_bits=N, nvm_version=WORD, map_version=WORD, etrack=N,
//   inactive_nvm_version=WORD, inactive_etrack=N, orom_version=N, inactive_orom_version=N,
//   civ_offset=N, netlist_id=WORD, eom=0, shadow_size_code=N; blank=1 leaves the flash erased
// Update and activation (dravoruvik_nvm.cpp; the 100G firmware's pages, banks and 0x0709,
// halvfw_update.h):
//   nvm_reset_level=0..3       bits 1:0 of byte 19 in the answer to the NVM module's (type ID 0x42)
//                              last update page (default 1, a PCIe reset)
//   empr_ms=MS                 after a 0x0709 answer both sets read disabled (0x82044 and HICR bit 0)
//                              for MS milliseconds (default 2,000)
//   reset_restrict=0           capability 119 (0x0077), which the lists carry with number 1 (the
//                              firmware restricts the reset after an update), listed again with
//                              number 0 (adapter-wide)
//   empr_allowed=0             write-activate answers never allow an EMP reset (byte 19 bit 0 clear;
//                              adapter-wide)
// Blank flash (the kit's flash controller, emuspictl.h, on the adapter's flash: 0xB70F4 operation
// 0x11000 read, 0x21000 write, 0x41000 sector erase, 0xB70F8 offset, 0xB70FC length, 0xB7100 write
// data, 0xB7300 read data, 0xB7020 start/busy, 0xB7024 status; a read or write stays inside one
// 64-byte block; software may write and erase while the NVM is blank):
//   nvm_blank=1                the NVM counts as blank while the flash keeps its image: 0xB6108 bit 6
//                              clear and NVM commands (0x07xx) answered with return code 21 (also
//                              with blank=1)
//   spi_fault=SHAPE[:N][@SKIP], spi_busy_ms=MS  the controller's knobs (emuspictl.h); spi_fault=error
//                              fails every transfer: with nvm_blank=1 or blank=1 a global blank flash
// The alternate RAM (dravoruvik_fwlog.cpp): each PF's address 02:7A:4E:DD:<device>:<PF + 1> at dword
// 64 x PF, bit 31 of the second dword set:
//   altram_mac_valid=0         the addresses are there with bit 31 clear (not valid)
// The RDA window and bit-bang register in front of the flash chip (devices/emubitbang.h, rows in
// dravoruvik_bitbang.cpp; adapter-wide, the chip a copy of the NVM image): rda_error_code=N and the
// knobs rda_fault and bitbang_busy_fault below.
//
// Fault knobs (KEY=SHAPE[:N][@SKIP], emufault.h):
//   key            occasion counted                     shapes: effect
//   direct_fault,  commands started on the direct set,  stuck: never answered, bit 1 stays set;
//   tools_fault    on the tools set                     stalled: never answered, bits 1 and 2 stay
//                                                       set and bit 3 never comes; noresult: answered
//                                                       with neither bit 2 nor bit 3; badopcode: the
//                                                       answer carries another opcode
//   direct_busy,   reads of that control register        busy: the read shows bit 1 set
//   tools_busy     while bit 1 is clear
//   resource_refuse resource requests (0x0008)         refused: return code 1, no time left
//   tools_off      reads of 0x82044                     off: bit 0 reads clear (the firmware still
//                                                       serves the set)
//   claim_rewrite  host writes of the claim time         rewritten: another program's time (the
//                  (0x8200C)                            written value plus one) is there instead
//   empr_hang      EMP resets (0x0709) of the function  never: the sets stay disabled
//                  that takes the command
//   rda_fault      RDA window accesses started          busy: never completes, the window reads busy
//                  (adapter-wide)                       for good; error, badlength: result bit 31, 30;
//                                                       code: error code rda_error_code (default 1)
//   bitbang_busy_fault  programs and erases started     stuck: the chip's write in progress never ends
//                  on the bit-banged chip (adapter-wide)
// A hung command stays until the function is reset.
//
// What the tools set saw, in order (ToolsTrail): each command as the host sent it, and each host
// write that frees the claim word (0xFFFFFFFF to 0x82000); at most kMaxTrail steps are kept.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <vector>

#include "devices/emufault.h"
#include "devices/emuspictl.h"
#include "devices/emuregs.h"
#include "devices/halv/halvfirmware.h"

namespace emu {

class EmuBitBang;
class EmuDravoModel;
struct EmuFunctionDesc;
struct EmuHalvHandler;

// What the newest generation's firmware keeps beyond the 100G firmware's state, per function
// (dravoruvik_fwlog.cpp):
//   0x0900/0x0902  alternate-RAM write and read of two dwords (bytes 16-19/20-23 and 24-27/28-31);
//                  addresses below 2,048, 0xFFFFFFFF as the second address means none; any other
//                  address is refused (return code 14)
//   0x0904         answers byte 16 with bit 1 = Flag0904; 0x0906 is counted
//   0x0C67, 0xFF20 taken as given
//   0xFF08         the 100G dump, but cluster 5's end table is 0xFFFF (all ones)
//   0xFF32         the 100G log configuration, but entry n names FwLogModuleIds[n] when the list
//                  has an element n (a firmware that reports modules the host does not know)
// The alternate RAM holds each port's address at dword 64 x PF (bytes 0-3, byte 0 lowest) and the
// next dword (bytes 4 and 5 in bits 15:0, bit 31 the address is valid), for PFs 0 to 7.
struct EmuDravoRuvikFwState {
    static constexpr uint32_t kAltRamDwords = 2048;
    static constexpr uint32_t kAltRamPorts = 8, kAltRamPortStride = 64, kAltRamMacValid = 0x80000000;
    std::vector<uint32_t> AltRam = std::vector<uint32_t>(kAltRamDwords, 0);
    bool Flag0904 = false;
    uint32_t Commands0906 = 0;
    std::vector<uint16_t> FwLogModuleIds;
};
// The rows of those commands.
std::span<const EmuHalvHandler> DravoRuvikFwLogHandlers();
// The ports' addresses in the alternate RAM (altram_mac_valid=0: none marked valid).
void DravoRuvikAltRamReadKeys(const EmuFunctionDesc& desc, EmuDravoRuvikFwState& fw, uint16_t device_id);

// What the newest generation's link commands recorded for a function (dravoruvik_link.cpp).
struct EmuDravoRuvikLink {
    uint8_t EventPort = 0;    // 0x0613
    uint16_t EventMask = 0;
    bool MacLoopback = false;  // 0x0619; loops the port
    std::vector<std::array<uint8_t, 3>> PhyCommands;  // 0x0622: port, argument, flags, in order
    uint64_t ReportedPhyTypes = 0;  // link_phy_types: the low PHY type word 0x0607 reports (0: the link's)
};

namespace ruvikreg {
constexpr uint32_t kToolsDescriptor = 0x82000, kToolsEvent = 0x82020, kToolsWindow = 0x81000;
constexpr uint32_t kClaimWord = 0x82000, kClaimTime = 0x8200C;
constexpr uint32_t kToolsControl = 0x82040, kToolsEnable = 0x82044;
constexpr uint32_t kDirectDescriptor = 0x85000, kDirectEvent = 0x85020, kDirectWindow = 0x84000;
constexpr uint32_t kHicr = 0x82048;
constexpr EmuRegField kEnabled{0, 1}, kStart{1, 1}, kAnswered{2, 1}, kInEventArea{3, 1}, kEventPending{4, 1};
constexpr uint32_t kResultBits = kStart.Mask() | kAnswered.Mask() | kInEventArea.Mask();
}  // namespace ruvikreg

// One step of the tools set's trail: a command as sent, or the claim word freed.
struct EmuDravoRuvikTrailStep {
    bool ClaimFreed = false;
    EmuHalvDescriptor Command{};
};

class EmuDravoRuvik final : public EmuHalvFirmwareFunction {
public:
    enum SetId { kDirect = 0, kTools = 1 };  // also the queue numbers of PostEvent
    static constexpr size_t kMaxEvents = 64;
    static constexpr size_t kMaxTrail = 65536;

    // Reads the line's keys and sets the registers' power-on values in the model's register file.
    EmuDravoRuvik(EmuDravoModel& model, const EmuFunctionDesc& desc);

    EmuHalvAdapter& Adapter() override;
    EmuDravoModel& Model() { return Model_; }
    uint32_t PfNumber() const override;
    EmuHost& Host() override;
    void StartEmpReset() override;
    bool PostEvent(int queue, const EmuHalvDescriptor& event, const std::vector<uint8_t>& data) override;
    const EmuHandlerIndex<EmuHalvHandler>* OwnHandlers() const override;

    // The control registers' behaviour (rows in dravoruvik.cpp).
    uint32_t ReadControl(SetId set, uint32_t stored);
    void WriteControl(SetId set, uint32_t value);
    void ClaimTimeWritten(uint32_t value);
    void ClaimWordWritten(uint32_t value);
    // A function reset: hung commands, pending polls and queued events are gone.
    void Reset();

    size_t EventsWaiting() const { return Events_.size(); }

    // Knobs.
    uint32_t CompletionPolls = 0;
    EmuFaultKnob Fault[2];  // direct_fault, tools_fault
    EmuFaultKnob Busy[2];   // direct_busy, tools_busy
    EmuFaultKnob ClaimRewrite;
    EmuFaultKnob ToolsOff;  // tools_off
    EmuFaultKnob ResourceRefuse;  // resource_refuse (dravoruvik_caps.cpp)
    EmuFaultKnob EmpResetHang;    // empr_hang
    uint64_t EmpResetNs = 0;      // empr_ms, in nanoseconds
    uint8_t NvmResetLevel = 1;    // nvm_reset_level (dravoruvik_nvm.cpp)

    // What happened.
    uint32_t Commands[2] = {};          // commands started on each set
    uint32_t EmpResets = 0;             // EMP resets the function went through
    EmuHalvDescriptor LastCommand[2]{};  // the last descriptor each set handed to the firmware
    std::vector<uint8_t> DriverVersion;  // the last 0x0002: four version bytes, then the text
    std::vector<EmuDravoRuvikTrailStep> ToolsTrail;

    // The alternate RAM, the 0x0904 flag and the debug dump's cluster 5 (dravoruvik_fwlog.cpp).
    EmuDravoRuvikFwState Fw;
    // Event mask, MAC loopback and PHY commands (dravoruvik_link.cpp).
    EmuDravoRuvikLink Link;
    // The flash controller on the adapter's flash (built once the flash is).
    EmuSpiController& Spi();
    // The NVM counts as blank (nvm_blank=1 or blank=1): no NVM commands are served.
    bool NvmBlank() { return NvmBlankKey_ || Adapter().Blank; }
    // The adapter's RDA window and bit-bang register (dravoruvik_bitbang.cpp).
    std::shared_ptr<EmuBitBang> BitBang;

private:
    struct SetState {
        bool Hung = false;
        uint32_t HeldBits = 0;   // what bits 1-3 read while hung
        uint32_t PollsLeft = 0;  // reads still busy before the answer shows
    };
    struct Event {
        EmuHalvDescriptor Descriptor;
        std::vector<uint8_t> Data;
    };
    void Start(SetId set);
    // Both sets' enable bits down (keeping what they were) or back up after an EMP reset.
    void SetInterfaceEnabled(bool enabled);
    EmuHalvAnswer DeliverEvent(EmuHalvMailboxCommand& command, bool& delivered);

    EmuDravoModel& Model_;
    std::shared_ptr<EmuHalvAdapter> Firmware_;
    std::unique_ptr<EmuSpiController> Spi_;
    bool NvmBlankKey_ = false;
    SetState Sets_[2];
    std::deque<Event> Events_;
    bool EnabledAtReset_[2] = {true, true};
    std::shared_ptr<bool> Alive_ = std::make_shared<bool>(true);
};

// The commands Ruvik's firmware answers unlike the 100G firmware, one table per area, and what a
// function line adds to the firmware's state for them.
std::span<const EmuHalvHandler> DravoRuvikCapsHandlers();  // dravoruvik_caps.cpp
std::span<const EmuHalvHandler> DravoRuvikNvmHandlers();   // dravoruvik_nvm.cpp
std::span<const EmuHalvHandler> DravoRuvikLinkHandlers();  // dravoruvik_link.cpp
// Every command the newest generation answers before the 100G firmware's tables (the four above).
const EmuHandlerIndex<EmuHalvHandler>& DravoRuvikHandlers();
void DravoRuvikCapsReadKeys(const EmuFunctionDesc& desc, EmuDravoRuvik& function, EmuHalvAdapter& adapter);
// While the function's link follows the wire (dravolink.h): the firmware's partner is there when the
// wire's link is up, and the link speed 0x0607 reports is the wire's; a change is worked out with its
// 0x0607 event (a new speed while up: the link goes down and comes up again, two events).
void DravoRuvikFollowWire(EmuDravoRuvik& function);
// The speeds (10G link speed bits) of the PHY types in force that the media takes: what the port may
// offer on the wire.
uint32_t DravoRuvikWireSpeeds(EmuDravoRuvik& function);
// The port of PF pf as the line's keys set it up.
void DravoRuvikLinkReadKeys(const EmuFunctionDesc& desc, uint32_t pf, EmuHalvAdapter& adapter);
// The function's flash controller (dravoruvik.cpp).
std::unique_ptr<EmuSpiController> DravoRuvikSpiMake(EmuDravoRuvik& function, EmuHalvAdapter& adapter,
                                                    const EmuFunctionDesc& desc);
// The adapter's RDA window (made with the first function) and the knobs of the line.
void DravoRuvikBitBangReadKeys(const EmuFunctionDesc& desc, EmuDravoRuvik& function, EmuHalvAdapter& adapter);

}  // namespace emu
