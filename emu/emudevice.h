// Device models: the behaviour of a PCI function behind its BARs and behind the base
// driver. The PCI bus (emupci.h) owns one model per function whose machine line names one
// ("model=NAME"); family models register their factories with the bus.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "emuregflash.h"
#include "freebsd/library/freebsdhost_i.h"

namespace emu {

class EmuHost;
struct EmuPciFunction;
class EmuDeviceFlash;
class EmuTimesync;

struct EmuDeviceModel {
    virtual ~EmuDeviceModel() = default;

    // Register window of a BAR (0-5): offset from the BAR's base, width 1, 2 or 4 bytes.
    // A model without registers answers all ones and ignores writes.
    virtual uint32_t ReadRegister(int bar, uint64_t offset, int width);
    virtual void WriteRegister(int bar, uint64_t offset, int width, uint32_t value);

    // A configuration write reached the function (after the write mask was applied).
    virtual void ConfigWritten(uint32_t /*offset*/, int /*width*/, uint32_t /*value*/) {}

    // The function lost power or was reset: its configuration space is back at its
    // power-on contents; the model returns its registers to their power-on state.
    virtual void PowerReset() {}

    // The base driver's NVM-access request for this function (command 11 read, 12 write;
    // configuration as the request carries it: module in bits 0-7, transaction code in
    // bits 8-11). Reads fill data, writes take it. Answers 0 or a KOP_HOST_E* error.
    virtual int32_t BaseDriverNvmAccess(uint32_t command, uint32_t configuration, uint32_t offset, uint8_t* data,
                                        uint32_t size);
};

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
//   tx_hang=N                 the N-th transmit descriptor taken (1-based, counted from power-on)
//                             is sent but never written back: HEAD stays on it and the queue
//                             takes no more descriptors until a device reset or the queue is
//                             disabled
//   rx_fill_after=N           after N frames taken the receive queues take no more descriptors,
//                             as if software gave none, until a device reset (RX_NO_BUFFER counts)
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
//             done, 1 CRC error, 2 truncated to the buffer), 12-15 flags (bit 0 VLAN stripped,
//             bits 16-31 the tag)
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
// Keys: fifo_size=BYTES (default 4096, at most 65536), fifo_stuck_bit=N (bit N of every FIFO
// dword reads 1), fifo_flaky_word=N (FIFO dword N reads with its bits inverted on the first read
// after each write), phy_fail=1 (every PHY_DATA access fails).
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
// Keys: irq_dead_bit=N (cause N never becomes pending), msi_data_xor=N (every MSI message carries its
// data XOR N), msi_stuck=1 / msix_stuck=1 (the enable bit of that capability's control dword does
// not stick), filter_leak=1 (address filters compare bytes 0-4 only), wake_extra=BITS (every frame
// that matches a wake-up filter also reports these bits), wake_dead=1 (no frame ever sets a status bit),
// vlan_leak=1 (the VLAN filter lets every frame through).
// PHY cable test: writing bit 0x10 to register 0xC470 of PHY device 30 starts it; the bit reads set
// twice and then clears (the results are whatever registers 0xC800-0xC807 hold); tdr_stuck=1: the
// bit never clears.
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
    static constexpr uint16_t kStatusDone = 1u << 0, kStatusCrcError = 1u << 1, kStatusTruncated = 1u << 2;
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
        bool Hung = false;  // tx_hang
    };
    std::vector<Queue> TxQueues, RxQueues;
    uint32_t RingDepth = 256;
    uint32_t Control = 0;
    uint32_t LinkControl = kLinkEnable;
    uint32_t MacLow = 0, MacHigh = 0;
    std::array<uint32_t, 2 * kFilterCount> Filters{};
    std::array<uint32_t, kCounterCount> Counters{};
    uint64_t TxHangAt = 0;        // tx_hang
    uint64_t RxFillAfter = 0;     // rx_fill_after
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
    int32_t FifoStuckBit = -1;     // fifo_stuck_bit; -1: none
    int64_t FifoFlakyWord = -1;    // fifo_flaky_word; -1: none
    bool FifoFlakyPending = false;  // the flaky word has not been read since its last write
    std::map<uint32_t, uint16_t> PhyRegisters;  // device << 16 | register -> value
    uint32_t PhyAddress = 0;
    bool PhyFail = false;  // phy_fail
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
    bool VlanLeak = false;                // vlan_leak
    uint32_t InterruptCause = 0, InterruptMask = 0;
    uint32_t WakeFilters = 0, WakeStatus = 0;
    int32_t IrqDeadBit = -1;   // irq_dead_bit; -1: none
    uint32_t MsiDataXor = 0;   // msi_data_xor
    bool MsiStuck = false, MsiXStuck = false, FilterLeak = false, WakeDead = false;
    uint32_t WakeExtra = 0;    // wake_extra
    uint64_t MessagesSent = 0;  // MSI and MSI-X messages written
    static constexpr uint32_t kTdrControl = 30u << 16 | 0xC470, kTdrBusy = 0x10;
    uint32_t TdrBusyReads = 0;  // reads of the control register left before the test ends
    bool TdrStuck = false;      // tdr_stuck

    void ConfigWritten(uint32_t offset, int width, uint32_t value) override;

private:
    bool InterruptRead(uint32_t dword, uint32_t* value);
    bool InterruptWrite(uint32_t dword, uint32_t value);
    void Signal(uint32_t causes);
    uint32_t CapabilityOffset(uint8_t id) const;
    void WakeCheck(const std::vector<uint8_t>& frame);
    bool VlanAccepts(const std::vector<uint8_t>& frame) const;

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
    std::shared_ptr<bool> Alive_ = std::make_shared<bool>(true);
};

// Creates the built-in model of that name, or null when the name is not built in.
std::unique_ptr<EmuDeviceModel> MakeBuiltinDeviceModel(const std::string& name, EmuHost& host,
                                                       EmuPciFunction& function);

}  // namespace emu
