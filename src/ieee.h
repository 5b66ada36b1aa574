// IEEE PHY test modes: the runner that puts a PHY or serial link into a conformance test mode, holds
// it there until the caller's stop flag is 1 and restores normal operation; the forced-link set-up
// of the copper PHYs; the MAC test-mode bits of the 10G family; and the serial-link signal-quality
// figure of the 10G family's receiver.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kop.h"
#include "vrex.h"

// The record a set-up fills and the transmit/receive phase reads; zeroed by the runner.
struct VREX_IEEE_TEST_RECORD {
    uint32_t speed_duplex;  // forced link: 1, 2, 4, 8 forced; 32, 128 advertised
    uint32_t frame_size;    // bytes of the test frame; replaced by the size built
    uint32_t reserved0;
    uint32_t frame_kind;    // frame kind of the packet builder
    uint32_t frame_format;  // payload pattern; 1: a new frame after every one sent
    uint32_t data_length;
    const uint8_t* data;
    uint32_t option_a;  // PHY options: 0 leave, 1 set, 2 clear
    uint32_t option_b;
    uint32_t option_c;
    uint32_t option_d;
    uint32_t reserved1[2];
    uint32_t autoneg;     // 0 leave, 1 disable, 2 enable and restart
    uint32_t mdi_mode;    // 0 leave, 1 to 3 crossover choice
    uint32_t txrx_mode;   // 0, 1 nothing; 2 transmit unit on; 3 transmit frames; 4 receive unit on
    uint32_t link_mode;   // serial link mode to program
    uint32_t test_type;
    uint32_t pattern[6];  // user pattern words (test type 68)
    uint32_t pattern_words;
    uint8_t i2c_address;  // an external PHY found by the set-up
};
static_assert(sizeof(VREX_IEEE_TEST_RECORD) == 112);
static_assert(offsetof(VREX_IEEE_TEST_RECORD, data) == 24);
static_assert(offsetof(VREX_IEEE_TEST_RECORD, autoneg) == 56);
static_assert(offsetof(VREX_IEEE_TEST_RECORD, pattern) == 76);
static_assert(offsetof(VREX_IEEE_TEST_RECORD, i2c_address) == 104);

constexpr uint32_t VREX_IEEE_TXRX_NONE = 1;
constexpr uint32_t VREX_IEEE_TXRX_TRANSMIT_UNIT = 2;
constexpr uint32_t VREX_IEEE_TXRX_TRANSMIT_FRAMES = 3;
constexpr uint32_t VREX_IEEE_TXRX_RECEIVE_UNIT = 4;

// The PHY- and link-specific set-ups and stops the runner chooses from. A null entry is a set-up
// not available in this build: the runner answers 0xC86A0003 for it.
using IEEE_SETUP_FUNCTION = uint32_t (*)(VREX_ADAPTER_NODE* node, uint32_t type, VREX_IEEE_TEST_RECORD* record);
using IEEE_STOP_FUNCTION = uint32_t (*)(VREX_ADAPTER_NODE* node);
struct IEEE_SETUP_TABLE {
    // 0 with the external serial PHY's I2C address when one answers.
    uint32_t (*FindInPhiPhy)(VREX_ADAPTER_NODE* node, uint8_t* address);
    IEEE_SETUP_FUNCTION InPhi;
    IEEE_SETUP_FUNCTION Dravo;  // 10G set-up (module 3 and the 10G PHYs)
    IEEE_SETUP_FUNCTION Tamb;   // gigabit set-up (module 0 and the gigabit PHYs of other families)
    IEEE_SETUP_FUNCTION GwopDastrox;
    IEEE_SETUP_FUNCTION QuarnDastro;
    IEEE_SETUP_FUNCTION FastEthernet;  // module 1
    IEEE_SETUP_FUNCTION FortyGig;      // module 5
    IEEE_STOP_FUNCTION StopGigabit;    // module 0
    IEEE_STOP_FUNCTION Stop10G;        // module 3
    IEEE_STOP_FUNCTION Stop40G;        // module 5
};
extern const IEEE_SETUP_TABLE Global_IeeeSetups;

// Clears the node's statistics, sets the test up, runs the transmit/receive phase, waits until
// *stop is 1 and stops. The answer is the first failure of set-up, phase and stop, else 0.
uint32_t IeeeRunTest(VREX_ADAPTER_NODE* node, uint32_t type, int32_t* stop);
// Sets the test up with the two user pattern words, waits until *stop is 1 and stops; the first
// failure of set-up and stop, else 0.
uint32_t IeeeRunTestUntilStopped(VREX_ADAPTER_NODE* node, uint32_t type, uint32_t first, uint32_t second,
                                 int32_t* stop);
uint32_t IeeeSetupTest(VREX_ADAPTER_NODE* node, uint32_t type, VREX_IEEE_TEST_RECORD* record);
// The phase the record's txrx_mode names, then the wait for the stop flag (1 ms at a time).
uint32_t IeeeTransmitReceive(VREX_ADAPTER_NODE* node, VREX_IEEE_TEST_RECORD* record, int32_t* stop);
uint32_t IeeeStopTest(VREX_ADAPTER_NODE* node);
// The forced-link set-up the gigabit PHY set-ups start with.
uint32_t GenericSetupIeeeTest(VREX_ADAPTER_NODE* node, uint32_t type, VREX_IEEE_TEST_RECORD* record);

// The 10G family's MAC test-mode bits 25 to 28 of 0x42B8: read as four 0/1 flags, or set and
// cleared from bits 0, 8, 16 and 24 of `flags`. The register access's status on a 10G adapter;
// 0xC86A0003 (nothing touched) on any other family.
uint32_t IeeeGetMacTestModeBits(KOP_ADAPTER_HANDLE handle, uint8_t* first, uint8_t* second, uint8_t* third,
                                uint8_t* fourth);
uint32_t IeeeSetMacTestModeBits(KOP_ADAPTER_HANDLE handle, uint32_t flags);

// ---- serial-link signal quality ----

// The signal-quality figure of an up 10 Gb/s serial link in dB: 0xC86A2008 when the link is not
// such a link or is down (nothing measured), 0xC86A2006 when the amplitude or the level is 0 (the
// output untouched), else the status of the read of 0x42A4.
uint32_t IeeeGetSerialLinkQuality(VREX_ADAPTER_NODE* node, double* decibels);
// Runs the analog measurement sequence (4 s) and stores the 14-bit level.
void IeeeReadSerialSignalLevel(VREX_ADAPTER_NODE* node, uint32_t* level);
// Turns the measured amplitude code (7 bits used) and level into the figure in dB; false when
// either is 0.
bool IeeeSignalQualityFromCodes(uint8_t amplitude_byte, uint32_t level, double* decibels);
// The level from the two measurement bytes: 14 bits, the top two bits of the high byte dropped.
uint32_t IeeeSignalLevelFromBytes(uint8_t low, uint8_t high);
// The library's own logarithms: -1e308 for x not greater than 0 (a NaN included).
double IeeeLog10(double x);
double IeeeNaturalLog(double x);
// The integral of 1/t over [1, x] by the midpoint rule with 100,000 steps; -1e37 for x <= 0.
double IeeeLogIntegral(double x);
