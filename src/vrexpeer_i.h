// Internal operations of the diagnostics library: register test scripts and matrices, the
// peer protocol (responder, sender, command frames, remote bit-error rate, peer test), and the
// memory, FIFO, EEPROM, timesync and time-to-link tests. Families store them in their test
// tables or call them with their own tables.
#pragma once

#include <cstdint>
#include <cstdio>

#include "vrex.h"

// ---- register test scripts ----
constexpr uint32_t VREX_SCRIPT_READ = 1;
constexpr uint32_t VREX_SCRIPT_COMPARE = 2;
constexpr uint32_t VREX_SCRIPT_WRITE = 3;
constexpr uint32_t VREX_SCRIPT_DELAY = 4;
constexpr uint32_t VREX_SCRIPT_CSR = 1;
constexpr uint32_t VREX_SCRIPT_PHY = 2;  // offset: page in bits 16-31, register in bits 0-15
constexpr uint32_t VREX_SCRIPT_FIFO = 3;
constexpr uint32_t VREX_SCRIPT_EEPROM = 4;
constexpr uint32_t VREX_SCRIPT_FLASH = 5;
constexpr uint32_t VREX_SCRIPT_PCI = 6;  // offset: configuration dword index
constexpr uint32_t VREX_SCRIPT_MSIX = 7;

// Appends the lines of an open script file to the node's list; the line number of the first bad
// line through `failing_line` (may be null).
uint32_t _VrexParseRegisterScriptFile(VREX_ADAPTER_NODE* node, FILE* file, uint32_t* failing_line);
uint32_t _VrexAddRegisterScriptLine(VREX_ADAPTER_NODE* node, uint32_t command, uint32_t memory_type, uint32_t offset,
                                    uint32_t value, uint32_t mask, uint32_t line);
// Runs the node's list; a failed compare stores its offset, the value read and its line (each
// pointer may be null) and ends the run with VREX_REGISTER_TEST_FAILED.
uint32_t _VrexRunRegisterScript(VREX_ADAPTER_NODE* node, uint32_t* failing_offset, uint32_t* value_read,
                                uint32_t* failing_line);

// ---- register test matrices ----
struct VREX_REGISTER_TEST_ENTRY {
    uint32_t Offset;  // MAC: register offset; PHY: page in bits 16-31, register in bits 0-15
    uint32_t CompareMask;
    uint32_t ExpectedValue;
    uint32_t ReadValue;  // written by the runner (PHY: the value before the write)
    uint32_t WriteMask;
    uint32_t WriteValue;  // MAC only; 0: the compare mask
    uint16_t Delay;       // microseconds after the write
    uint8_t WriteFlag;
    uint8_t ResultFlag;  // 1 passed, 0 failed; a MAC entry that passed is not read again
};
uint32_t _VrexRunMacRegisterTestMatrix(VREX_ADAPTER_NODE* node, VREX_REGISTER_TEST_ENTRY* entries, uint32_t count,
                                       int32_t* stop);
uint32_t _VrexRunPhyRegisterTestMatrix(VREX_ADAPTER_NODE* node, VREX_REGISTER_TEST_ENTRY* entries, uint32_t count,
                                       int32_t* stop);
bool _VrexCompareMaskedBits(uint32_t a, uint32_t b, uint32_t mask, uint32_t width);
uint32_t _VrexMergeMaskedBits(uint32_t old_value, uint32_t new_value, uint32_t mask, uint32_t width);

// ---- the peer protocol ----
// Command frames: exactly 100 bytes; "VREX COMMAND" at 14, the 32-bit code (host order) at 26,
// up to 70 bytes of data at 30.
constexpr uint32_t VREX_COMMAND_FRAME_SIZE = 100;
constexpr uint32_t VREX_COMMAND_DATA_OFFSET = 30;
constexpr uint32_t VREX_COMMAND_DATA_SIZE = 70;
// Command codes.
constexpr uint32_t VREX_COMMAND_RESET = 1;
constexpr uint32_t VREX_COMMAND_STOP = 3;
constexpr uint32_t VREX_COMMAND_CLEAR_STATISTICS = 4;
constexpr uint32_t VREX_COMMAND_BER_FRAMES = 5;  // 64-bit frame count as data
constexpr uint32_t VREX_COMMAND_IEEE_STATISTICS = 6;
// The IEEE statistics a responder sends back: the first 48 bytes of a record read into a zeroed
// buffer of this many 64-bit words (families fill 32 bytes or more).
constexpr uint32_t VREX_IEEE_STATISTICS_WORDS = 8;
constexpr uint32_t VREX_IEEE_REPLY_BYTES = 48;
// Bytes of a diagnostic frame up to its payload CRC.
constexpr uint32_t VREX_DIAGNOSTIC_HEADER_SIZE = 48;
// Receive status bits of a frame that did not arrive intact (CRC error).
constexpr uint32_t VREX_RECEIVE_ERROR_FLAGS = 0x2;
// Offload the responder sets up with descriptor type 1 when the record asks for it.
constexpr int32_t VREX_OFFLOAD_RESPONDER_TAG = 0x4000;

bool _VrexIsDiagnosticFrame(const uint8_t* frame);
uint32_t _VrexDetermineSenderResults(VREX_ADAPTER_NODE* node);
// `data` may be null; at most 70 bytes of it are sent. A null destination is broadcast.
uint32_t _VrexSendCommandFrame(VREX_ADAPTER_NODE* node, const uint8_t* destination, uint32_t command,
                               const uint8_t* data, uint32_t data_length);
uint32_t _VrexSendResponderQuery(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                 const uint8_t* destination, uint8_t* responder, int32_t* stop);
uint32_t _VrexFindResponder(VREX_ADAPTER_NODE* node, uint8_t* responder, KOP_LINK_SETTINGS* link_settings,
                            int32_t* stop);
uint32_t _VrexRunResponderLoop(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, void* unused,
                               int32_t* stop);
uint32_t _VrexGenericTestResponder(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                   KOP_LINK_SETTINGS* link_settings, int32_t* stop);
uint32_t _VrexTransmitToResponder(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                  const uint8_t* responder, void* unused, uint16_t data_length, uint8_t* data,
                                  int32_t* stop);
uint32_t _VrexGenericTestSender(VREX_ADAPTER_NODE* node, uint32_t frames, KOP_LINK_SETTINGS* link_settings,
                                uint16_t data_length, uint8_t* data, int32_t* stop);
uint32_t _VrexTransmitToResponderLockStep(VREX_ADAPTER_NODE* node, uint32_t frames, void* unused,
                                          uint16_t data_length, uint8_t* data, uint64_t packet_format,
                                          const uint8_t* responder, int32_t* stop);
uint32_t _VrexGenericTestSenderLockStep(VREX_ADAPTER_NODE* node, uint32_t frames, KOP_LINK_SETTINGS* link_settings,
                                        uint16_t data_length, uint8_t* data, uint64_t packet_format, int32_t* stop);
// The remote bit-error-rate pair; `state` is progress (3 waiting for link, 4 running, 1 done) and
// stop flag at once. The receive side reads four 64-bit IEEE counters into `statistics` (may be
// null) and stores the goal in the fourth.
uint32_t _VrexRemoteBerReceive(VREX_ADAPTER_NODE* node, KOP_LINK_SETTINGS* link_settings,
                               VREX_TXRX_PARAMETERS* parameters, int32_t* state, uint64_t* statistics);
uint32_t _VrexRemoteBerTransmit(VREX_ADAPTER_NODE* node, KOP_LINK_SETTINGS* link_settings,
                                VREX_TXRX_PARAMETERS* parameters, int32_t* state);
// The first node sends, the second plays the responder in the same process.
uint32_t _VrexGenericTestDualAdapterSenderResponder(VREX_ADAPTER_NODE* sender, VREX_ADAPTER_NODE* responder,
                                                    VREX_TXRX_PARAMETERS* parameters,
                                                    KOP_LINK_SETTINGS* link_settings, uint16_t data_length,
                                                    uint8_t* data, int32_t* stop);
bool _VrexResetPeersForSpeed(VREX_ADAPTER_NODE* node, VREX_ADAPTER_NODE* peer, KOP_LINK_SETTINGS* link_settings,
                             int32_t* stop);
uint32_t _VrexGenericTestPeerSenderResponder(VREX_ADAPTER_NODE* node, VREX_ADAPTER_NODE* peer,
                                             VREX_TXRX_PARAMETERS* parameters, int32_t* stop);

// ---- memory, FIFO, EEPROM, link and timesync tests ----
uint32_t _VrexBlockMemoryTest(VREX_ADAPTER_NODE* node, uint32_t offset, uint32_t value, uint32_t compare_mask,
                              uint32_t count, uint32_t stride, int32_t* stop);
uint32_t _VrexBlockPatternTest(VREX_ADAPTER_NODE* node, uint32_t offset, uint32_t compare_mask, uint32_t value_mask,
                               uint32_t count, int32_t* stop);
uint32_t _VrexGenericTestFifo(VREX_ADAPTER_NODE* node, int32_t* stop);
uint32_t _VrexFifoPatternTest(VREX_ADAPTER_NODE* node, uint32_t words, int32_t* stop);
uint32_t _VrexGenericTestEepromChecksum(VREX_ADAPTER_NODE* node, uint32_t checksum_word);
// Milliseconds from a link reset to a stable link; 0xFFFFFFFF on failure.
// `time_limit_ms` bounds each wait for link (0: the link poll's default).
uint32_t _VrexGenericTestTimeToLink(VREX_ADAPTER_NODE* node, KOP_LINK_SETTINGS* link_settings, int32_t* stop,
                                    uint32_t time_limit_ms = 0);
uint32_t VrexLoopback(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, KOP_LINK_SETTINGS* link_settings,
                      uint32_t data_length, uint8_t* data, int32_t* stop);
uint32_t VrexSetupExternalLoopback(VREX_ADAPTER_NODE* node, uint32_t setup, VREX_TXRX_PARAMETERS* parameters,
                                   VREX_TXRX_ADAPTER_ENTRY* list);
// One timesync message (Ethernet, PTP, IPv4, TCP, 8 bytes of data) from the node; its transmit
// stamp in the record's TxTimestamp (0 when none came).
uint32_t _VrexSendTimesyncMessage(VREX_ADAPTER_NODE* node, VREX_TIMESYNC_PARAMETERS* timesync, uint8_t message_type,
                                  uint16_t sequence_id, const uint8_t* data);
uint32_t _VrexGenericTestTimesyncPrimaryMode(VREX_ADAPTER_NODE* node, VREX_TIMESYNC_PARAMETERS* timesync,
                                             int32_t* stop);
// The record's AdjustmentBuffer is made by the run and kept for the caller; the next run or
// _VrexFreeTimesyncBuffer frees it.
uint32_t _VrexGenericTestTimesyncSecondaryMode(VREX_ADAPTER_NODE* node, VREX_TIMESYNC_PARAMETERS* timesync,
                                               int32_t* stop);
void _VrexFreeTimesyncBuffer(VREX_TIMESYNC_PARAMETERS* timesync);
