// Cable-quality tests of the gigabit family's copper PHYs through the PHY's own cable test (TDR or
// virtual cable test): the GetCableQuality slots of the M88 family, the Ristel PHY, the 88EC022-type
// PHY and the rulo PHYs of both vendors (tamb_cable.cpp, tamb_cable_rulo.cpp), and the TDR tests built
// on them. The fast-Ethernet PHY's slots are the fast-Ethernet family's (_VrexFEGetCableQuality,
// _VrexFETdrTest in korr_d.h). The decoders below turn what a PHY reported into the cable quality
// record; they read nothing but their arguments.
#pragma once

#include <cstdint>

#include "../module1/korr_d.h"
#include "vrex.h"

// The record every GetCableQuality slot fills (pair status 0 no fault, 1 short, 2 open, 3 test
// failed or pair busy, 4 impedance mismatch).
using VREX_TAMB_CABLE_QUALITY = VREX_KORR_CABLE_QUALITY;

// Cable status words: 9 a good cable, 0 a fault found; the rulo tests answer 7 - n for n milder findings.
constexpr uint32_t VREX_TAMB_CABLE_GOOD = 9;
constexpr uint32_t VREX_TAMB_CABLE_FAULT = 0;
// The shortest fault distance before any fault, in metres.
constexpr uint32_t VREX_TAMB_CABLE_NO_FAULT_METRES = 300;
// Bytes of a TDR test's text, with its end.
constexpr uint32_t VREX_TAMB_TDR_TEXT_SIZE = 80;

// How a PHY's cable test run ended.
enum class VrexTambCableRun { NotCompleted, Good, Bad };

// ---- GetCableQuality slots (node, cable status out, cable quality record out) ----

uint32_t _VrexTambM88GetCableQuality(VREX_ADAPTER_NODE* node, uint32_t* cable_status, void* quality);
uint32_t _VrexRistelGetCableQuality(VREX_ADAPTER_NODE* node, uint32_t* cable_status, void* quality);
uint32_t _VrexTamb88EC022GetCableQuality(VREX_ADAPTER_NODE* node, uint32_t* cable_status, void* quality);
uint32_t _VrexRuloLsiGetCableQuality(VREX_ADAPTER_NODE* node, uint32_t* cable_status, void* quality);
uint32_t _VrexRuloAthGetCableQuality(VREX_ADAPTER_NODE* node, uint32_t* cable_status, void* quality);

// ---- TDR tests (node, text of VREX_TAMB_TDR_TEXT_SIZE bytes or null, stop flag) ----

uint32_t _VrexTambTdrTest(VREX_ADAPTER_NODE* node, char* text, int32_t* stop);
uint32_t _VrexTulaTdrTest(VREX_ADAPTER_NODE* node, char* text, int32_t* stop);

// ---- the M88 PHY runs: the four pair words (bits 14:13 the verdict, 7:0 the distance byte) ----

// MAC ids below 69: debug registers, then page 0 register 28 and one page per pair.
VrexTambCableRun _VrexTambM88RunVct(KOP_ADAPTER_HANDLE handle, uint16_t (&words)[4]);
// MAC ids 69 and above: page 7.
VrexTambCableRun _VrexTambM88RunPagedVct(KOP_ADAPTER_HANDLE handle, uint16_t (&words)[4]);

// ---- decoders ----

// Metres of a distance byte: the M88 family below MAC id 69 and the 88EC022-type PHY, and the Ristel PHY.
uint32_t _VrexTambM88Metres(uint16_t word);
uint32_t _VrexTambRistelMetres(uint16_t word);
// A fault of `status` at `distance`: counted; when nearer than the record's shortest fault, it
// becomes the record's shortest distance and overall status and the cable status becomes 0.
void _VrexTambNearestFault(VREX_TAMB_CABLE_QUALITY* q, uint32_t* cable_status, uint32_t status, uint32_t distance);
// M88-type pair words (bits 14:13) into the record, pairs A to D; distances by the M88 conversion, or
// the byte itself when `metres_as_byte`. Stops at a test failure before any fault: 0xC86B6010.
uint32_t _VrexTambDecodeM88Pairs(const uint16_t (&words)[4], bool metres_as_byte, uint32_t* cable_status,
                                 VREX_TAMB_CABLE_QUALITY* q);
// Ristel pair words (low nibble a fault, bit 15 open) into the record.
void _VrexTambDecodeRistelPairs(const uint16_t (&words)[4], uint32_t* cable_status, VREX_TAMB_CABLE_QUALITY* q);

// What a rulo run found.
struct VrexTambRuloResult {
    bool Valid;
    bool Good;
    uint32_t Status[4];    // pair status as in the record
    uint32_t Distance[4];  // metres as the PHY reports them
};
// One result word of the first vendor's run B: the pair, distance and status it names; false when
// the word says the test was invalid.
bool _VrexTambRuloLsiWord(uint16_t word, uint32_t* pair, uint32_t* distance, uint32_t* status);
// One pair code of the first vendor's run A: the status; false when the code makes the run invalid.
bool _VrexTambRuloLsiCode(uint32_t code, uint32_t* status);
// The second vendor's status register: distance and status; false for an invalid result.
bool _VrexTambRuloAthWord(uint16_t word, uint32_t* distance, uint32_t* status);
// A rulo run into the record (second vendor: `ath`): answers the cable status.
void _VrexTambDecodeRulo(const VrexTambRuloResult& run, bool ath, uint32_t* cable_status, VREX_TAMB_CABLE_QUALITY* q);
