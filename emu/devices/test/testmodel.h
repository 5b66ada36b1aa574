// The test device model: a register file, an NVM and a port of the wire, with the data path,
// diagnostics, interrupt, steering and offload registers the diagnostics' test families use.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "devices/emufault.h"
#include "devices/emuphy_tdr.h"
#include "emudevice.h"
#include "devices/emuregflash.h"
#include "freebsd/library/freebsdhost_i.h"

namespace emu {

class EmuHost;
class EmuDeviceFlash;
class EmuTimesync;


// The TEST model ("model=test"): a register file on BAR 0 whose registers read back what
// was written, two read-only identity registers, and an NVM byte array served through the
// base-driver hook.
//   keys: nvm_size=BYTES (default 4096, at most kMaxNvmSize), nvm_fill=BYTE (default 0xFF)
//   and the flash hardware keys of emuregflash.h (regflash, flash_semaphore, bd_registers, ...)
//   flash=spi:ID or flash=parallel:ID attaches a flash chip: bit-bang pin and flash access
//   registers on BAR 0, the flash window on BAR 1 (keys in emuflash.h)
//
// Its data path: BAR 0 offsets 0x2000-0x4FFF are the port, transmit queue and receive queue
// registers below; the port is a port of the wire (emuwire.h: its keys wire, port_speeds,
// link_up_delay_us, ... are read from the same line). Further keys:
//   tx_queues=N, rx_queues=N  queues (1 to 64, default 1)
//   ring_depth=N              descriptors a ring may have (2 to 4096, default 256)
//   mac=XX:XX:XX:XX:XX:XX     power-on station address (default 02:00:SS:BB:DD:FF: segment,
//                             bus, device, function)
//   the fault knobs below
//
// Fault knobs, KEY=SHAPE[:N][@SKIP] (emufault.h: the first SKIP occasions pass, the next N, default
// every one, take the fault); a numbered key (e.g. fifo_stuck_5) may be given for several numbers:
//   key                  occasion counted                        shapes: effect
//   tx_hang              transmit descriptors taken since        hang: the frame is sent but the
//                        power-on                                descriptor is never written back: HEAD
//                                                                stays on it and the queue takes no more
//                                                                until a device reset or it is disabled
//   rx_fill              receive descriptors about to be         full: the descriptor is not taken, as if
//                        filled since the last device reset      software gave none (RX_NO_BUFFER counts)
//   rx_chain             frames longer than their first          split: the frame goes on in the next
//                        receive descriptor's buffer             descriptors, every piece but the last with
//                                                                status bit 3 (more follow), instead of
//                                                                being truncated
//   fifo_stuck_N         FIFO_DATA reads                         high: bit N (0-31) reads 1
//   fifo_flaky_N         the first read of FIFO dword N after    inverted: it reads with its bits
//                        each write to it                        inverted
//   phy_fail             PHY_DATA accesses                       error: the access fails (PHY_STATUS bit
//                                                                0; reads 0xFFFF, the write is dropped)
//   tdr_stuck            cable tests started                     stuck: the busy bit never clears
//   irq_dead_N           INT_CAUSE_SET writes with bit N         dead: cause N does not become pending
//   msi_data             MSI signals                             xor: the message carries its data XOR
//                                                                msi_data_xor=N (0-0xFFFF, default 0)
//   msi_stuck,           configuration writes reaching the       stuck: the enable bit keeps its
//   msix_stuck           enable bit of that capability           power-on value
//   filter_leak          frames compared with the address        leak: the filters compare bytes 0-4 only
//                        filters
//   wake_dead            frames checked with wake-up filters on  dead: the frame sets no status bit
//   wake_status          frames matching a wake-up filter        extra: WAKE_STATUS also gets the bits
//                                                                wake_extra=BITS (default 0)
//   vlan_leak            frames checked by the VLAN filter       leak: the frame passes
//   vlan_drop            tagged frames of an enabled id checked  drop: the frame is dropped
//                        by the VLAN filter
//   eee_lpi_stuck        reads of the low power idle indication  stuck: it reads 1 whatever the traffic
//   eee_no_lpi           reads of the low power idle indication  absent: it reads 0 (unless stuck)
//   vf_switch_dead       frames a virtual function sends to a    lost: the frame is lost
//                        sibling's address
//   vf_mailbox_dead      VF_MAILBOX writes                       lost: the write is lost
//   tc_absent            DCB_CONFIG writes                       absent: DCB_CONFIG keeps 0
//   pool_dead_P          frames steered by pool P (0-63)         misroute: the frame goes to queue 0
//   tc_dead_C            tagged frames steered to class C (0-7)  misroute: the frame goes to queue 0
//   tuple_dead_F,        frames compared with 5-tuple filter F   dead: the filter does not match
//   steerplan_dead_S     or Steerplan filter S (0-15)
//   rss_reta_stuck       redirection-table writes                stuck: entries of odd index keep what
//                                                                they held
//   rss_wrong_hash       RSS-hashed frames                       wrong: the hash runs over a key whose
//                                                                first bit is flipped
//   rss_wrong_type       RSS-hashed frames                       wrong: the type reported is one more
//   csum_tx_bad          IPv4 frames through the transmit        bad: inserted TCP, UDP and IPv4
//                        checksum offloads                       checksums are off by one
//   sctp_tx_bad          SCTP CRCs inserted                      bad: the CRC is inverted
//   csum_rx_dead         frames received                         dead: nothing is checked (no status
//                                                                bits)
//   csum_rx_false_error  L4 checks made on receive               error: the check is reported failed
//   sctp_rx_blind        SCTP CRCs checked on receive            blind: the CRC passes
//   tunnel_inner_ipv4_blind  wrong inner IPv4 header checksums   blind: not reported
//   tunnel_misroute      frames received with tunnel filters on  misroute: the filters steer nothing
//   csum_tags_blind      frames parsed by the offloads           blind: nothing behind a tag header is
//                        (transmit and receive)                  looked at (no insertion, no check)
//   macsec_flag_dead,    frames received while MACsec (0x4000)   dead: no 0x1000 / 0x10000 extended
//   ipsec_flag_dead      or IPsec (0x8000) is on                 status
//   ipsec_corrupt        segments sent with AH or ESP            corrupt: the byte ahead of the
//                                                                integrity check value is inverted
//   tso_bad_sequence     frames segmented                        bad: segments after the first carry a
//                                                                sequence one too high
//   bcn_tag_plain        congestion tags inserted                plain: the tag carries the queue, not
//                                                                its complement
//   etype_misroute       frames an EtherType filter matched      misroute: the frame goes to queue 0
//   fcoe_crc_swap        FC CRCs appended                        swap: least significant byte first
//   fcoe_misroute        FCoE frames steered by exchange id      misroute: the frame goes to queue 0
//   and the wire's knobs (wire_drop, wire_corrupt, wire_stranger, link_flop; emuwire.h)
//
// Registers (32-bit; narrower accesses read and write their bytes):
//   0x2000 CTRL       bit 0 transmit unit, 1 receive unit, 2 promiscuous, 3 store bad frames,
//                     4 strip VLAN tags, 31 device reset (self-clearing: CTRL, every queue register
//                     and the hung and filled states cleared; counters, link, addresses kept)
//   0x2004 LINK_CTRL  bits 0-15 advertised speeds (0: all supported), 16 force (bits 0-15 the
//                     speed), 20-23 loopback mode, 24 port enabled (power-on: enabled, all speeds),
//                     31 link reset (self-clearing). A write that sets bit 31 or changes bits 0-24
//                     resets the link.
//   0x2008 LINK_STATUS bit 0 up, 1 changed since the last read (cleared by the read), 16-31 speed
//   0x200C PORT_SPEEDS supported speed bits
//   0x2010 MAC_LOW, 0x2014 MAC_HIGH  station address (byte 0 lowest; MAC_HIGH bits 0-15)
//   0x2018 QUEUE_COUNTS transmit queues | receive queues << 8 | ring depth << 16
//   0x2100 + 8i       address filter i (0-15): +0 bytes 0-3, +4 bytes 4-5 in bits 0-15, bit 31 valid
//   0x2200-0x221C     TX_FRAMES, TX_BYTES, RX_FRAMES, RX_BYTES, RX_NO_BUFFER, RX_CRC_ERRORS,
//                     RX_FILTERED, TX_DROPPED: 32-bit, wrapping, cleared by any write
//   0x3000 + 0x40q    transmit queue q, 0x4000 + 0x40q receive queue q: +0x00 BASE_LOW, +0x04
//                     BASE_HIGH, +0x08 LENGTH, +0x0C HEAD (read-only), +0x10 TAIL, +0x14 QCTRL
//                     (bit 0 enable). A queue moves only while enabled, with LENGTH 1 to the ring
//                     depth and TAIL below LENGTH.
// Descriptors (16 bytes, little-endian, in DMA memory):
//   transmit: 0-7 buffer, 8-9 length, 10-11 status (bit 0 done), 12-15 options (bit 0 report
//             status: write back done; bit 2 insert the VLAN tag in bits 16-31)
//   receive:  0-7 buffer, 8-9 buffer size (written back: the length stored), 10-11 status (bit 0
//             done, 1 CRC error, 2 truncated to the buffer, 3 more pieces of the frame follow),
//             12-15 flags (bit 0 VLAN stripped, bits 16-31 the tag)
// Transmit: a TAIL write (or switching the unit or queue on) sends descriptors HEAD..TAIL-1 at
// once and the access then lasts until the port's transmitter is idle (each frame its wire time).
// A frame of 0 bytes, above kEmuWireMaxFrame (also after a tag is inserted), below 14 bytes, whose
// buffer is not in memory, or sent without link (outside internal loopback) is not sent: TX_DROPPED
// counts it and its descriptor is written back as usual. A descriptor that cannot be read stops
// the queue there.
// Receive: a frame for the station address, broadcast, a valid filter, or any (promiscuous) goes
// to receive queue 0; others count in RX_FILTERED. A CRC-marked frame counts in RX_CRC_ERRORS and is
// kept (status bit 1) only with "store bad frames". Without a descriptor (queue off, ring empty or
// filled, buffer not in memory) the frame counts in RX_NO_BUFFER. With the receive unit off
// arriving frames are not taken (FramesWhileOff counts them). RX_BYTES counts the bytes as they
// came on the wire.
// Time: every access to 0x2000-0x4FFF costs EmuWire::AccessNs (100 ns) of virtual time. A read of a
// receive queue's HEAD that has not moved since its previous read, of a transmit queue's HEAD that
// has not moved while descriptors are still outstanding, and of LINK_STATUS finding no change, is an
// idle poll (EmuWire::IdlePoll: a caller spinning on idle polls, with no sleep and no write to the
// port in between, moves the clock on to the port's next arrival or link change, at most 10 ms a
// poll). Any other data-path access counts as activity. Software should poll HEAD, not a
// descriptor's status in memory, for the clock to move.
//
// Diagnostics registers (BAR 0, 32-bit; no virtual time):
//   0x5000 FIFO_ADDR   dword index into the packet FIFO
//   0x5004 FIFO_DATA   the FIFO dword at FIFO_ADDR (indexes at or beyond the size read 0, ignore
//                      writes)
//   0x5008 FIFO_SIZE   bytes of the FIFO (read-only)
//   0x500C ECC_CTRL    bit 0 ECC on (read back as written)
//   0x5010 PHY_ADDR    device (page) in bits 16-31, register in bits 0-15
//   0x5014 PHY_DATA    the PHY register at PHY_ADDR (16 bits; registers never written read 0)
//   0x5018 PHY_STATUS  bit 0: the last PHY_DATA access failed (phy_fail; it then reads 0xFFFF
//                      and writes are dropped)
//   0x5020 EEPROM_ADDR word index into the NVM (little-endian words of the NVM bytes)
//   0x5024 EEPROM_DATA the word at EEPROM_ADDR (beyond the NVM: reads 0xFFFF, writes dropped)
//   0x5028 EEPROM_WORDS words of the NVM (read-only)
//   other offsets      a plain register file (e.g. the IEEE statistics record a family keeps at
//                      0x5100: six 64-bit counters, low dword first)
// Key: fifo_size=BYTES (default 4096, at most 65536).
//
// Interrupt and wake-up registers (BAR 0, 32-bit; no virtual time):
//   0x5400 INT_CAUSE      pending causes; a read returns and clears them
//   0x5404 INT_CAUSE_SET  a write makes causes pending; each newly pending cause whose mask bit is
//                         set signals: with MSI enabled (bit 16 of its capability's control dword)
//                         the 16-bit message data is written as a dword to the message address; with
//                         MSI-X enabled (bit 31, function mask bit 30 clear) table entry i's data is
//                         written to its address unless bit 0 of its vector control masks it
//   0x5408 INT_MASK_SET   a write sets mask bits (causes allowed to signal); reads the mask
//   0x540C INT_MASK_CLEAR a write clears mask bits
//   0x5440 WAKE_FILTERS   enabled wake-up filters (read back as written): 0x02 magic frame (six
//                         0xFF bytes, then the station address 16 times), 0x04 exact station
//                         address, 0x08 multicast, 0x10 broadcast
//   0x5444 WAKE_STATUS    the enabled filters received frames matched (write 1s to clear)
//   0x5448 FLASH_MODE     the flash programming mode (read-only; key flash_mode=N, default 0)
// The MSI-X table lies in BAR 0 at the capability's table offset (0x8000): entries of four dwords
// (address low, address high, data, vector control) in the plain register file.
// CTRL bit 5 accepts every unicast frame, bit 6 every multicast frame, bit 7 filters VLAN-tagged
// frames: a frame whose VLAN id is not enabled in the VLAN table is dropped (RX_FILTERED).
//   0x5800-0x59FC VLAN_TABLE 4,096 bits, id i in bit i % 32 of dword i / 32 (read back as written;
//                 power-on: the ids below vlan_enabled=N enabled, default 128)
// PHY cable test: writing bit 0x10 to register 0xC470 of PHY device 30 starts it; the bit reads set
// twice and then clears (the results are whatever registers 0xC800-0xC807 hold).
class EmuWire;
struct EmuWirePort;
struct EmuWireFrame;

class EmuTestDeviceModel : public EmuDeviceModel {
public:
    static constexpr uint64_t kIdentityRegister = 0x0;  // device id << 16 | vendor id
    static constexpr uint64_t kVersionRegister = 0x4;   // kVersion
    static constexpr uint32_t kVersion = 0x54455354;    // "TEST"
    static constexpr uint32_t kNvmRead = 11;
    static constexpr uint32_t kNvmWrite = 12;
    static constexpr uint64_t kMaxNvmSize = 16ULL << 20;

    // ---- data path registers ----
    static constexpr uint32_t kDataPathStart = 0x2000, kDataPathEnd = 0x5000;
    static constexpr uint32_t kCtrl = 0x2000, kLinkCtrl = 0x2004, kLinkStatus = 0x2008, kPortSpeeds = 0x200C,
                              kMacLow = 0x2010, kMacHigh = 0x2014, kQueueCounts = 0x2018, kFilters = 0x2100,
                              kCounters = 0x2200;
    static constexpr uint32_t kFilterCount = 16;
    enum Counter : uint32_t {
        kTxFrames,
        kTxBytes,
        kRxFrames,
        kRxBytes,
        kRxNoBuffer,
        kRxCrcErrors,
        kRxFiltered,
        kTxDropped,
        kCounterCount
    };
    static constexpr uint32_t kTxQueues = 0x3000, kRxQueues = 0x4000, kQueueStride = 0x40;
    static constexpr uint32_t kQueueBaseLow = 0x00, kQueueBaseHigh = 0x04, kQueueLength = 0x08, kQueueHead = 0x0C,
                              kQueueTail = 0x10, kQueueControl = 0x14;
    static constexpr uint32_t kCtrlTx = 1u << 0, kCtrlRx = 1u << 1, kCtrlPromiscuous = 1u << 2, kCtrlStoreBad = 1u << 3,
                              kCtrlStripVlan = 1u << 4, kCtrlReset = 1u << 31;
    static constexpr uint32_t kLinkForce = 1u << 16, kLinkLoopbackShift = 20, kLinkEnable = 1u << 24,
                              kLinkReset = 1u << 31;
    static constexpr uint32_t kMaxQueues = 64, kMaxRingDepth = 4096;
    static constexpr uint32_t kDescriptorSize = 16;
    static constexpr uint16_t kStatusDone = 1u << 0, kStatusCrcError = 1u << 1, kStatusTruncated = 1u << 2,
                              kStatusMore = 1u << 3;
    static constexpr uint32_t kTxReportStatus = 1u << 0, kTxInsertVlan = 1u << 2, kRxVlanStripped = 1u << 0;

    EmuTestDeviceModel(EmuHost& host, EmuPciFunction& function);
    ~EmuTestDeviceModel() override;

    uint32_t ReadRegister(int bar, uint64_t offset, int width) override;
    void WriteRegister(int bar, uint64_t offset, int width, uint32_t value) override;
    void PowerReset() override;
    int32_t BaseDriverNvmAccess(uint32_t command, uint32_t configuration, uint32_t offset, uint8_t* data,
                                uint32_t size) override;

    // State, open to tests.
    std::map<uint64_t, uint32_t> Registers;  // dword offset -> value (BAR 0)
    std::vector<uint8_t> Nvm;
    uint32_t NvmRequests = 0;
    int32_t NvmFailError = 0;                         // non-zero: every NVM request fails with it
    std::unique_ptr<EmuDeviceFlash> Flash;            // the "flash=" key's chip; null when none
    std::unique_ptr<EmuFlashHardware> FlashHardware;  // null when the line has no flash hardware keys
    std::unique_ptr<EmuTimesync> Timesync;            // the port's time synchronisation (emutimesync.h)

    // ---- data path state, open to tests ----
    struct Queue {
        uint32_t BaseLow = 0, BaseHigh = 0, Length = 0, Head = 0, Tail = 0, Control = 0;
        uint32_t HeadAtLastRead = 0;
        bool Hung = false;  // tx_hang took one of its descriptors
    };
    std::vector<Queue> TxQueues, RxQueues;
    uint32_t RingDepth = 256;
    uint32_t Control = 0;
    uint32_t LinkControl = kLinkEnable;
    uint32_t MacLow = 0, MacHigh = 0;
    std::array<uint32_t, 2 * kFilterCount> Filters{};
    std::array<uint32_t, kCounterCount> Counters{};
    EmuFaultKnob TxHang;          // counts the transmit descriptors taken since power-on
    EmuFaultKnob RxFill;          // counts the receive descriptors about to be filled since a reset
    EmuFaultKnob RxChain;         // counts the frames longer than their first receive buffer
    uint64_t TransmitsTaken = 0;  // transmit descriptors taken since power-on
    uint64_t ReceivesTaken = 0;   // receive descriptors filled since the last device reset
    uint64_t FramesWhileOff = 0;  // frames that arrived with the receive unit off
    EmuWirePort* Port = nullptr;
    EmuWire& Wire() { return *Wire_; }

    // ---- diagnostics registers ----
    static constexpr uint32_t kFifoAddress = 0x5000, kFifoData = 0x5004, kFifoSize = 0x5008, kEccControl = 0x500C,
                              kPhyAddress = 0x5010, kPhyData = 0x5014, kPhyStatus = 0x5018,
                              kEepromAddress = 0x5020, kEepromData = 0x5024, kEepromWords = 0x5028;
    static constexpr uint32_t kMaxFifoSize = 65536;
    std::vector<uint32_t> Fifo;  // one entry per dword
    uint32_t FifoAddress = 0;
    uint32_t EccControl = 0;
    EmuNumberedFaultKnobs FifoStuck;   // by bit, counting FIFO_DATA reads
    EmuNumberedFaultKnobs FifoFlaky;   // by word, counting its first reads after a write
    std::set<uint32_t> FifoFlakyPending;  // flaky words not read since their last write
    std::map<uint32_t, uint16_t> PhyRegisters;  // device << 16 | register -> value
    uint32_t PhyAddress = 0;
    EmuFaultKnob PhyFail;  // counts PHY_DATA accesses
    bool PhyError = false;
    uint32_t EepromAddress = 0;

    // ---- interrupt and wake-up registers ----
    static constexpr uint32_t kIntCause = 0x5400, kIntCauseSet = 0x5404, kIntMaskSet = 0x5408,
                              kIntMaskClear = 0x540C, kWakeFilters = 0x5440, kWakeStatus = 0x5444,
                              kFlashMode = 0x5448;
    uint32_t FlashMode = 0;  // flash_mode
    static constexpr uint32_t kWakeMagic = 0x02, kWakeExact = 0x04, kWakeMulticast = 0x08, kWakeBroadcast = 0x10;
    static constexpr uint32_t kCtrlUnicastPromiscuous = 1u << 5, kCtrlMulticastPromiscuous = 1u << 6,
                              kCtrlVlanFilter = 1u << 7;
    static constexpr uint32_t kVlanTable = 0x5800, kVlanIds = 4096;
    std::array<uint32_t, kVlanIds / 32> VlanTable{};
    uint32_t VlanEnabledAtPowerOn = 128;  // vlan_enabled
    mutable EmuFaultKnob VlanLeak;        // counts frames checked by the VLAN filter
    mutable EmuFaultKnob VlanDrop;        // counts tagged frames of an enabled id the filter checks
    uint32_t InterruptCause = 0, InterruptMask = 0;
    uint32_t WakeFilters = 0, WakeStatus = 0;
    EmuNumberedFaultKnobs IrqDead;  // by cause, counting INT_CAUSE_SET writes carrying it
    EmuFaultKnob MsiData;           // counts MSI signals
    uint32_t MsiDataXor = 0;
    EmuFaultKnob MsiStuck, MsiXStuck;  // count configuration writes reaching the enable bit
    mutable EmuFaultKnob FilterLeak;   // counts frames compared with the address filters
    EmuFaultKnob WakeDead;             // counts frames checked with wake-up filters enabled
    EmuFaultKnob WakeStatusFault;      // counts frames matching a wake-up filter
    uint32_t WakeExtra = 0;
    uint64_t MessagesSent = 0;  // MSI and MSI-X messages written
    std::vector<uint32_t> MsixTableWrites;  // the dword index within the MSI-X table of each write, in order
    static constexpr uint32_t kTdrControl = EmuPhyCableTest::kDevice << 16 | EmuPhyCableTest::kControl;
    EmuPhyCableTest CableTest;  // its Stuck knob (tdr_stuck) counts cable tests started

    void ConfigWritten(uint32_t offset, int width, uint32_t value) override;

    // ---- line loopback, energy efficient Ethernet, virtual functions (testmodel_link.cpp,
    // testmodel_vf.cpp) ----
    // 0x5C00 LINE_LOOPBACK  bit 0: frames arriving from the wire go straight back out (not received)
    // 0x5C04 EEE_CTRL       bit 0: EEE support on
    // 0x5C08 EEE_DEFAULTS   a write sets parameters 1, 2 and 3 to 1
    // 0x5C20 + 4p           EEE parameter p (0-7; read back as written, power-on 0); parameter 7 is
    //                       read-only: the low power idle indication, 1 while support is on, the link
    //                       up, EEE negotiated (no loopback, or parameter 5 forcing it) and the
    //                       transmitter idle for kEeeIdleNs
    // 0x5D00 VF_SUPPORTED   virtual functions the device can enable (read-only; key vfs=N, 0-8)
    // 0x5D04 VF_CTRL        bits 0-7 count, bit 31 enable: writing it with bit 31 adds that many
    //                       virtual functions to the bus, without it removes them. Virtual function i
    //                       lies at the routing id of the physical function + 0x80 + i (same bus,
    //                       device + 16, function i), a test-model function with the physical
    //                       function's identity, its BAR 0 at the physical function's BAR 0 +
    //                       (i + 1) MiB, rings of kVfRingDepth descriptors, a loopback plug on its
    //                       port (its own frames come back), and frames it sends to a sibling's
    //                       station address switched to that sibling
    // 0x5D08 VF_LAYOUT      first-VF routing offset << 16 | stride (read-only: 0x00800001)
    // 0x5D40 + 4i           VF_MAILBOX(i) of the physical function: a write lands in virtual function
    //                       i's MAILBOX
    // 0x5D80 MAILBOX        a virtual function's last message from its physical function
    // Key: vfs=N.
    static constexpr uint32_t kLineLoopback = 0x5C00, kEeeControl = 0x5C04, kEeeDefaults = 0x5C08,
                              kEeeParameters = 0x5C20, kEeeParameterCount = 8, kEeeIndication = 7,
                              kEeeForce = 5;
    static constexpr uint64_t kEeeIdleNs = 100'000;
    static constexpr uint32_t kVfSupported = 0x5D00, kVfControl = 0x5D04, kVfLayout = 0x5D08,
                              kVfMailboxOut = 0x5D40, kVfMailbox = 0x5D80, kMaxVfs = 8;
    static constexpr uint32_t kVfEnable = 1u << 31, kVfRoutingOffset = 0x80, kVfRingDepth = 64;
    uint32_t LineLoopback = 0;
    uint64_t LineLoopbackReturned = 0;  // frames sent back by line loopback
    uint32_t EeeControl = 0;
    std::array<uint32_t, kEeeParameterCount> EeeParameters{};
    EmuFaultKnob EeeLpiStuck, EeeNoLpi;  // count reads of the indication
    uint32_t VfSupported = 0, VfControl = 0, VfMailboxValue = 0;
    uint32_t VfParent = 0xFFFFFFFF;  // packed location of the physical function of a virtual function
    std::vector<uint32_t> VfLocations;  // packed locations of the enabled virtual functions
    EmuFaultKnob VfSwitchDead;   // counts frames switched to a sibling
    EmuFaultKnob VfMailboxDead;  // counts mailbox writes
    uint64_t VfFramesSwitched = 0;
    // The packed location of virtual function i of this physical function.
    uint32_t VfLocation(uint32_t index) const;

    // ---- receive steering (testmodel_steer.cpp) ----
    // An accepted frame goes to the first receive queue these choose, in this order (queue 0 when
    // none applies; a chosen queue the device does not have counts in RX_NO_BUFFER):
    // 0x6800 STEER_CTRL    bit 0 RSS, 1 pools (classification by receive address), 2 traffic classes
    //                      (VLAN priority), 3 5-tuple filters, 4 Steerplan filters
    // 0x6804 POOL_QUEUES   queues per pool: pool p's frames go to queue p * POOL_QUEUES (0 reads as 1)
    // 0x6808 POOL_CAPS     pools | queues per pool << 8 (read-only; keys pools=N, default 1, and
    //                      the receive queues divided among them)
    // 0x680C DCB_CONFIG    classes C (bits 0-3) | queues per class << 8: a tagged frame of priority p
    //                      goes to class min(p, C - 1), queue class * queues per class
    // 0x6810 STEER_CAPS    RSS redirection entries | receive-address entries << 16 (read-only; keys
    //                      rss_table=N, a power of two 16-512, default 128; rar_entries=N, 1-32,
    //                      default 16)
    // 0x6814 FILTER_COUNTS 5-tuple filters | Steerplan filters << 8 (read-only; keys tuple_filters=N,
    //                      steerplan_filters=N, 0-16, default 8 each)
    // 0x6840-0x6870        RSS_KEY: 52 key bytes, byte i in byte i % 4 of dword i / 4
    // 0x6900 + 8k          receive-address entry k (1 to entries - 1; entry 0 is the station address,
    //                      pool 0): +0 bytes 0-3, +4 bytes 4-5 | pool << 16 (bits 16-21) | valid << 31.
    //                      A valid entry's frames are accepted like the station address's.
    // 0x6A00-0x6BFC        RSS redirection table: entry i (a queue) in byte i % 4 of dword i / 4
    // 0x6C00 + 16f         5-tuple filter f: +0 source IPv4, +4 destination IPv4 (as numbers), +8
    //                      source port | destination port << 16, +12 kind (bits 0-1: 0 TCP, 1 UDP,
    //                      2 SCTP) | queue << 8 | ignored fields << 16 (bit 16 source address, 17
    //                      destination address, 18 source port, 19 destination port) | enable << 31
    // 0x6D00 + 4k          KIND_QUEUE k (0-2): queue | valid << 31: the 5-tuple queue of a frame of
    //                      that kind that no filter matched
    // 0x6E00 + 16s         Steerplan filter s: as a 5-tuple filter, every field compared
    // RSS hashes (Toeplitz) IPv4 and IPv6 source and destination addresses, and the TCP ports of TCP
    // frames; the RSS type is 1 TCP over IPv4, 2 other IPv4, 3 TCP over IPv6, 5 other IPv6. The queue
    // is the redirection entry of the hash's low bits.
    // The receive write-back also fills descriptor bytes 0-3 with the RSS hash and bytes 4-7 with
    // the extended status the family adds to the status it reports: bits 23-26 the RSS type.
    static constexpr uint32_t kSteerControl = 0x6800, kPoolQueues = 0x6804, kPoolCaps = 0x6808,
                              kDcbConfig = 0x680C, kSteerCaps = 0x6810, kFilterCounts = 0x6814,
                              kRssKey = 0x6840, kRarEntries = 0x6900, kRssTable = 0x6A00, kTupleFilters = 0x6C00,
                              kKindQueues = 0x6D00, kSteerplanFilters = 0x6E00;
    static constexpr uint32_t kSteerRss = 1u << 0, kSteerPools = 1u << 1, kSteerClasses = 1u << 2,
                              kSteerTuple = 1u << 3, kSteerSteerplan = 1u << 4;
    static constexpr uint32_t kRssKeyBytes = 52, kMaxRssTable = 512, kMaxRarEntries = 32, kMaxSteerFilters = 16;
    struct SteerFilter {
        uint32_t Source = 0, Destination = 0, Ports = 0, Control = 0;
    };
    uint32_t SteerControl = 0, PoolQueues = 0, DcbConfig = 0;
    uint32_t Pools = 1, RssTableSize = 128, RarEntryCount = 16, TupleFilterCount = 8, SteerplanFilterCount = 8;
    std::array<uint8_t, kRssKeyBytes> RssKey{};
    std::array<uint8_t, kMaxRssTable> RssTable{};
    std::array<uint32_t, 2 * kMaxRarEntries> RarEntries{};
    std::array<SteerFilter, kMaxSteerFilters> TupleFilters{}, SteerplanFilters{};
    std::array<uint32_t, 3> KindQueues{};
    // By pool, class, filter: counting the frames steered by that pool or class, compared with
    // that filter.
    mutable EmuNumberedFaultKnobs PoolDead, TcDead, TupleDead, SteerplanDead;
    EmuFaultKnob RssRetaStuck;                        // counts redirection-table writes
    mutable EmuFaultKnob RssWrongHash, RssWrongType;  // count RSS-hashed frames
    EmuFaultKnob TcAbsent;                            // counts DCB_CONFIG writes
    // The receive queue of an accepted frame (as it came from the wire); *hash and *extended get the
    // write-back's RSS hash and extended status.
    uint32_t SteerReceiveQueue(const std::vector<uint8_t>& frame, uint32_t* hash, uint32_t* extended) const;
    // A valid receive-address entry (1 and up) holds the frame's destination.
    bool SteerAccepts(const std::vector<uint8_t>& frame) const;

    // ---- checksum, SCTP and tunnel offloads (testmodel_offload.cpp) ----
    // 0x5600 OFFLOAD_CAPS   the offload capability mask (read-only; key offload_caps=MASK, default
    //                       0x0FFFFFFF: without the tag-header offloads of bits 28-30)
    // 0x5604 OFFLOAD_MODE   the enabled offload mask (read back as written; kept by a device reset)
    // 0x5608 VXLAN_PORT     UDP destination port of VXLAN frames (key vxlan_port=N, default 4789)
    // 0x560C TUNNEL_FILTER  bit 0 NVGRE, bit 1 VXLAN frames go to the queue of bits 8-15
    // 0x5610 CTS_L2_TAG     bits 0-15 the command EtherType, bits 16-20 the command tag's 16-bit words
    //                       (key cts_l2_tag=N, default 0x28909)
    // 0x5614 CTS_L3_TAG     bits 0-3 the tag's 32-bit words behind its 16 fixed bytes, bits 8-15 the
    //                       trailer's next-header byte (key cts_l3_tag=N, default 0x1)
    // 0x5618 SIA_TAG        bits 0-4 the 16-bit skip words behind EtherType 0x8847, bit 8 no inner
    //                       EtherType behind them (key sia_tag=N, default 0x2)
    // 0x5620 + 4i           UDP_TUNNEL(i), i 0-7: bits 0-15 port, bits 16-23 type (0 VXLAN), bit 31 valid;
    //                       a VXLAN entry's port is a VXLAN port too
    // Transmit, by OFFLOAD_MODE (frames of Ethernet, up to two VLAN tags, IPv4; in an NVGRE frame (IPv4
    // protocol 47, GRE protocol 0x6558, an 8-byte header) or a VXLAN frame to a VXLAN port the inner
    // frame's headers; with OFFLOAD_MODE bit 28 a CTS L2 tag (the addresses, up to two VLAN tags, the
    // command EtherType, the command words, EtherType 0x0800) and with bit 30 an SIA tag (EtherType
    // 0x8847, the skip words, EtherType 0x0800 unless SIA_TAG bit 8) may stand in place of the
    // Ethernet header; with bit 29 an IPv4 packet of protocol 50 carries a CTS L3 tag (16 bytes and
    // the tag words, the first word's high byte naming TCP (6) or UDP (17)) in front of its TCP or UDP
    // segment and a trailer behind it (pad bytes, their count, next header, 16 check-value bytes)):
    // 0x1 inserts the IPv4 header checksums,
    // 0x4 completes the TCP checksum and 0x8 the UDP checksum from the pseudo-header sum software left
    // in the field (with 0x2000 or 0x20000 that sum leaves out the length, which the device adds),
    // 0x200000 inserts the SCTP CRC-32C. Transmit option bit 4 sends the frame as it is.
    // Receive (always, behind the tag headers OFFLOAD_MODE enables): descriptor status 0x08 the IPv4 header checksum was checked, 0x10 the TCP or
    // UDP checksum or the SCTP CRC was checked, 0x40 an IPv4 header checksum (outer or inner) is
    // wrong, 0x20 the (inner) TCP, UDP or SCTP check failed. A tunnel's outer UDP checksum is not
    // checked; a frame cut short of its IPv4 length gets no L4 check.
    static constexpr uint32_t kOffloadCaps = 0x5600, kOffloadMode = 0x5604, kVxlanPort = 0x5608,
                              kTunnelFilter = 0x560C, kUdpTunnels = 0x5620, kUdpTunnelCount = 8,
                              kCtsL2Tag = 0x5610, kCtsL3Tag = 0x5614, kSiaTag = 0x5618;
    static constexpr uint16_t kStatusIpv4Checked = 0x08, kStatusL4Checked = 0x10, kStatusL4Error = 0x20,
                              kStatusIpv4Error = 0x40;
    static constexpr uint32_t kTxAsIs = 1u << 4;
    uint32_t OffloadCapabilities = 0x0FFFFFFF, OffloadMode = 0;
    uint32_t VxlanPort = 4789, VxlanPortAtPowerOn = 4789, TunnelFilter = 0;
    std::array<uint32_t, kUdpTunnelCount> UdpTunnels{};
    uint32_t CtsL2Tag = 0x28909, CtsL3Tag = 0x1, SiaTag = 0x2;
    // The offload faults; each counts its occasion (the knob table above).
    EmuFaultKnob CsumTxBad, SctpTxBad, TunnelMisroute;
    mutable EmuFaultKnob CsumRxFalseError, CsumRxDead, SctpRxBlind, TunnelInnerIpv4Blind, CsumTagsBlind;
    uint64_t TunnelFramesSteered = 0;  // tunnelled frames a tunnel filter sent to its queue

    // ---- security, congestion tags, FCoE and receive coalescing (testmodel_sec.cpp,
    // testmodel_fcoe.cpp); the offloads follow OFFLOAD_MODE (0x5604) ----
    // 0x5E00 SEGMENT_SIZE   TCP segment size of segmentation with IPsec (read back as written)
    // 0x5E04 SA_COUNT       security associations the device holds (read-only; key ipsec_sas=N, 1-256,
    //                       default 128)
    // 0x5E20 + 4i           ETYPE_FILTER(i), i 0-7: bits 0-15 EtherType, 16-21 receive queue, 31 enable
    // 0x5E40 FCOE_CTRL      bit 0 FCoE receive steering, bit 1 legacy mode
    // 0x5E44 ITR            a write of N > 0 starts the interrupt throttle timer: N microseconds later
    //                       every open coalescing flow is closed and delivered (0 stops it)
    // Transmit: 0x8000 (IPsec) fills the integrity check value of AH frames (the last 16 bytes of the
    // AH header) and ESP frames (the last 16 bytes of the frame); 0x2000 with 0x8000 cuts a TCP frame
    // over IPv4 (directly or through AH, or ESP with 16 header bytes) into SEGMENT_SIZE payloads the
    // way software segmentation does (sequence, PSH and SYN on the last segment, IPv4 length,
    // identification + i, AH or ESP sequence and the 64-bit field behind it + i, TCP and IPv4
    // checksums); 0x80000 inserts the congestion tag 0x88 0x86 0x00 (transmit queue XOR 0xFF) behind
    // the VLAN tag (at byte 12 without one); 0x800000 appends to an FCoE frame (EtherType 0x8906,
    // VLAN-tagged or not) its FC CRC (the CRC-32 of the frame from byte 32, most significant byte
    // first), EOF 0x42 and three reserved bytes.
    // Receive: an enabled EtherType filter matching the frame's EtherType (behind a VLAN tag) sends it
    // to its queue with the filter index in bits 20 and up of the extended status; with FCOE_CTRL bit
    // 0 an FCoE frame goes to queue (exchange id mod 8): the OX_ID, or in legacy mode the RX_ID of an
    // originator's frame (F_CTL bit 23 clear). Extended status 0x1000 for frames received while 0x4000
    // (MACsec) is on, 0x10000 for AH or ESP frames while 0x8000 is on. 0x20000 coalesces in-order TCP
    // segments over IPv4 of one flow (addresses and ports) into one frame (the first segment's headers,
    // IPv4 length grown, the payloads in turn) until ITR's timer closes it; a coalesced frame carries
    // its segment count in bits 17-20 of descriptor bytes 0-3. A segment that does not follow closes
    // its flow's frame and starts a new one.
    // Key: rsc_limit=N (at most N segments per coalesced frame, 1-15, default 15; a full frame is
    // delivered at once).
    static constexpr uint32_t kSegmentSize = 0x5E00, kSaCount = 0x5E04, kEtypeFilters = 0x5E20, kEtypeFilterCount = 8,
                              kFcoeControl = 0x5E40, kThrottle = 0x5E44;
    static constexpr uint32_t kRxMacsec = 0x1000, kRxIpsec = 0x10000, kRxEtypeShift = 20, kRscCountShift = 17;
    struct CoalescedFlow {
        std::vector<uint8_t> Frame;
        uint32_t NextSequence = 0;
        uint32_t Segments = 0;
    };
    uint32_t SegmentSize = 0, SaCount = 128, FcoeControl = 0, Throttle = 0;
    std::array<uint32_t, kEtypeFilterCount> EtypeFilters{};
    std::vector<CoalescedFlow> CoalescedFlows;
    uint32_t RscLimit = 15;
    uint64_t FramesSegmented = 0, SegmentsSent = 0, FramesCoalesced = 0;
    // The security, congestion-tag and FCoE faults; each counts its occasion (the knob table above).
    EmuFaultKnob IpsecCorrupt, TsoBadSequence, BcnTagPlain, FcoeCrcSwap;
    mutable EmuFaultKnob MacsecFlagDead, IpsecFlagDead, EtypeMisroute, FcoeMisroute;

private:
    bool OffloadRead(uint32_t dword, uint32_t* value);
    bool OffloadWrite(uint32_t dword, uint32_t value);
    void OffloadPowerOn();
    void OffloadTransmit(std::vector<uint8_t>& frame, uint32_t options);
    uint16_t OffloadReceiveStatus(const std::vector<uint8_t>& frame) const;
    uint32_t OffloadReceiveQueue(const std::vector<uint8_t>& frame, uint32_t queue);
    bool OffloadIsVxlanPort(uint16_t port) const;
    bool InterruptRead(uint32_t dword, uint32_t* value);
    bool InterruptWrite(uint32_t dword, uint32_t value);
    void Signal(uint32_t causes);
    uint32_t CapabilityOffset(uint8_t id) const;
    void WakeCheck(const std::vector<uint8_t>& frame);
    bool VlanAccepts(const std::vector<uint8_t>& frame) const;
    bool LinkRead(uint32_t dword, uint32_t* value);
    bool LinkWrite(uint32_t dword, uint32_t value);
    void LinkPowerOn();
    bool LineLoopbackReturn(const EmuWireFrame& frame);
    bool VfRead(uint32_t dword, uint32_t* value);
    bool VfWrite(uint32_t dword, uint32_t value);
    void VfEnable(uint32_t count, bool enable);
    bool VfSwitch(const std::vector<uint8_t>& frame);
    bool SteerRead(uint32_t dword, uint32_t* value);
    bool SteerWrite(uint32_t dword, uint32_t value);
    void SteerConfigure();  // power-on steering state and the steering keys of the machine line

    // Security, congestion tags, FCoE and coalescing (testmodel_sec.cpp, testmodel_fcoe.cpp).
    void SecConfigure(const EmuFunctionDesc& description);
    void SecPowerOn();
    bool SecRead(uint32_t dword, uint32_t* value);
    bool SecWrite(uint32_t dword, uint32_t value);
    // Transmit offloads of a frame of transmit queue `queue`; segments before the last are sent here.
    void SecTransmit(std::vector<uint8_t>& frame, uint32_t queue);
    void FcoeTransmit(std::vector<uint8_t>& frame, uint32_t queue);
    // True when the frame is held for coalescing.
    bool SecCoalesce(const std::vector<uint8_t>& frame);
    void SecCloseFlows();
    void SecDeliverFlow(CoalescedFlow& flow);
    // The receive queue by EtherType and FCoE filters; `queue` when none applies.
    uint32_t SecReceiveQueue(const std::vector<uint8_t>& frame, uint32_t queue) const;
    // Adds the extended status bits of a received frame and the coalesced count of descriptor bytes 0-3.
    void SecReceiveWords(uint32_t* low_word, uint32_t* extended, const std::vector<uint8_t>& frame) const;
    uint32_t SecDelivering_ = 0;  // segment count of the coalesced frame being delivered

    bool DiagRead(uint32_t dword, uint32_t* value);
    bool DiagWrite(uint32_t dword, uint32_t value);
    bool DataPathRead(uint32_t dword, uint32_t* value);
    void DataPathWrite(uint32_t dword, uint32_t value);
    uint32_t DataPathValue(uint32_t dword);
    void ApplyLinkControl(uint32_t value);
    void DeviceReset();
    void DataPathPowerOn();
    void TransmitQueue(uint32_t queue);
    void TransmitAll();
    void Receive(const EmuWireFrame& frame);
    bool Accepts(const std::vector<uint8_t>& frame) const;

    uint32_t Identity_;
    EmuHost& Host_;
    EmuPciFunction& Function_;
    EmuWire* Wire_ = nullptr;
    uint32_t PowerOnMacLow_ = 0, PowerOnMacHigh_ = 0;
    uint32_t TxQueueCount_ = 1, RxQueueCount_ = 1;
    EmuFaultKnob TxHangAsRead_, RxFillAsRead_;  // re-armed at power-on (and RxFill at a device reset)
    std::shared_ptr<bool> Alive_ = std::make_shared<bool>(true);
};

class EmuPciBus;
// Registers the "test" model with the bus.
void RegisterTestDeviceModel(EmuPciBus& bus);

}  // namespace emu
