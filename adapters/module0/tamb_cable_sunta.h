// The cable test of the Sunta PHYs (gigabit PHY types 4 and 6): the PHY sends a pulse down one wire
// pair, returns the digitised reflection as received frames, and the analysis here turns the
// samples into a verdict (no problem, open, short) and a distance through calibration tables. Each
// pair is measured eight times and the verdicts averaged; the four pairs fold into the cable
// quality record.
#pragma once

#include <array>
#include <cstdint>

#include "tamb_cable.h"
#include "vrex.h"

// Pair and overall status of the cable quality record.
constexpr uint32_t VREX_CABLE_PAIR_OK = 0, VREX_CABLE_PAIR_SHORT = 1, VREX_CABLE_PAIR_OPEN = 2,
                   VREX_CABLE_PAIR_FAILED = 3;
// The cable status word: a good cable, or a fault found.
constexpr uint32_t VREX_CABLE_STATUS_GOOD = 9, VREX_CABLE_STATUS_FAULT = 0;

// The cable quality record every GetCableQuality slot fills.
using VREX_SUNTA_CABLE_QUALITY = VREX_TAMB_CABLE_QUALITY;

// Verdicts of one measurement and of a whole channel.
constexpr uint32_t VREX_SUNTA_FAILED = 0, VREX_SUNTA_NO_PROBLEM = 1, VREX_SUNTA_OPEN = 3, VREX_SUNTA_SHORT = 4;

// One analysed measurement.
struct VREX_SUNTA_TDR_ITERATION {
    uint32_t Distance;       // metres to the fault, 0 when no problem was found
    uint32_t Status;         // VREX_SUNTA_NO_PROBLEM, _OPEN or _SHORT
    uint32_t SampleIndex;    // the sample that decided
    int32_t ComparedValue;   // the sample value (or near-end sum) compared
    int32_t ThresholdToPass; // the limit it was compared against
    int32_t MaxSampleValue;  // largest analysed sample minus the DC offset
    int32_t MinSampleValue;  // smallest analysed sample minus the DC offset
};

// One channel's result.
struct VREX_SUNTA_TDR_CHANNEL {
    uint32_t Distance;  // metres
    uint32_t Verdict;   // VREX_SUNTA_*
};

constexpr uint32_t VREX_SUNTA_SAMPLES = 251;
constexpr uint32_t VREX_SUNTA_MEASUREMENTS = 8;      // per channel run
constexpr uint32_t VREX_SUNTA_CAPTURE_SIZE = 0x40000; // capture buffer of one pulse
constexpr uint8_t VREX_SUNTA_MARKER = 127;           // first byte of a capture
constexpr uint32_t VREX_SUNTA_CAPTURE_NEEDED = 270;  // bytes from the marker an analysis needs
constexpr uint32_t VREX_SUNTA_BASELINE_OFFSET = 5;   // ten baseline samples from here
constexpr uint32_t VREX_SUNTA_SAMPLE_OFFSET = 19;    // the reflection samples from here

// Calibration by sample index: cable length in metres, the expected reflection of a short (negative)
// and of an open (positive) at that distance.
extern const std::array<double, VREX_SUNTA_SAMPLES> VREX_SUNTA_TDR_LENGTH_TABLE;
extern const std::array<double, VREX_SUNTA_SAMPLES> VREX_SUNTA_TDR_SHORT_TABLE;
extern const std::array<double, VREX_SUNTA_SAMPLES> VREX_SUNTA_TDR_OPEN_TABLE;

// Thresholds: [0] the near-end limit, [4] the short level and [5] the open level in percent of the
// tables; [1] to [3] unused. Reloaded before every analysis unless the setup-screen flag is set.
extern uint32_t Global_KelboTdrThresholds[6];
extern uint8_t Global_UseKelboThresholdSetupScreen;
// Non-zero: every analysed capture is appended to "GcdRxPac.hex" in the working directory.
extern uint8_t Global_GcdLog;
// Row c (entries 8c to 8c + 7): the eight measurements of channel c's last completed run.
extern int32_t Global_ChannelStatus[32];
extern int32_t Global_ChannelDistance[32];
extern int32_t Global_ChannelSampleIndex[32];
extern int32_t Global_ChannelMaxSampleValue[32];
extern int32_t Global_ChannelMinSampleValue[32];
extern int32_t Global_ChannelThresholdToPass[32];

// The GetCableQuality slot of Sunta copper ports: `quality` is a VREX_SUNTA_CABLE_QUALITY. 0, or
// 0xC86B6010 when the deciding channel could not be measured; 1 for a null argument, 0xC86A2013
// when the channel records cannot be allocated. The PHY registers the test writes, the receive
// control register and the link settings are put back as found.
uint32_t _VrexTambSuntaGetCableQuality(VREX_ADAPTER_NODE* node, uint32_t* cable_status, void* quality);
// One channel (0 to 3): set-up, eight analysed measurements, averaging. 0 or 0xC86B6010; 1 for a
// null argument or a channel above 3.
uint32_t _VrexTambSuntaTdr(VREX_ADAPTER_NODE* node, VREX_SUNTA_TDR_CHANNEL* channels, uint32_t channel);
// 0, or 0xC86B6012 when the PHY does not come ready.
uint32_t _VrexTambSuntaTdrSetup(VREX_ADAPTER_NODE* node);
// One pulse on `channel` and the capture of its reflection: `length` in is the buffer's capacity,
// out the bytes captured.
uint32_t _VrexTambSuntaTdrPulseAndExtract(VREX_ADAPTER_NODE* node, uint32_t channel, uint32_t* length,
                                          uint8_t* buffer);
uint32_t _VrexTambSuntaTdrCapture(VREX_ADAPTER_NODE* node, uint32_t* length, uint8_t* buffer);
// Analyses `length` captured bytes into `record`: 0, or 0xC86B6010 (no marker, too little data, a
// DC offset out of range; the record is then untouched).
uint32_t _VrexTambSuntaTdrAnalyze(VREX_SUNTA_TDR_ITERATION* record, uint32_t length, const uint8_t* buffer);
// Averages eight measurements into a channel verdict.
void _VrexTambSuntaTdrGetAverageResults(const VREX_SUNTA_TDR_ITERATION* records, VREX_SUNTA_TDR_CHANNEL* channel);
// Folds four channel results into the cable quality record; answers the winning channel's verdict.
uint32_t _VrexTambSuntaFoldChannels(const VREX_SUNTA_TDR_CHANNEL* channels, VREX_SUNTA_CABLE_QUALITY* quality);
