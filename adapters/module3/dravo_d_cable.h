// Cable-quality tests of the 10G family: the PHY's own cable test in MDIO device 30, the pair-code
// test through the library's pair-distance routine, and the signal-quality grade of serial links.
// The decoders below turn what a PHY reported into the cable quality record; they read nothing but
// their arguments.
#pragma once

#include <cstdint>

#include "../module1/korr_d.h"
#include "vrex.h"

// The record every GetCableQuality slot fills.
using VREX_DRAVO_CABLE_QUALITY = VREX_KORR_CABLE_QUALITY;

// Cable status words: 9 a good cable, 0 a fault found.
constexpr uint32_t VREX_DRAVO_CABLE_GOOD = 9;
constexpr uint32_t VREX_DRAVO_CABLE_FAULT = 0;

// ---- GetCableQuality slots (node, cable status out, cable quality record out) ----

// Copper PHYs with the cable test started through register 0 of device 30.
uint32_t _VrexDravoGetCableQuality(VREX_ADAPTER_NODE* node, uint32_t* cable_status, void* quality);
// PHYs measured through the library's pair-distance routine, codes in device 30 register 0xC800.
uint32_t _VrexDravoGetCableQualityAq(VREX_ADAPTER_NODE* node, uint32_t* cable_status, void* quality);
// Serial links: the signal-quality figure graded 0-5 into `grade`; the record (may be null) gets
// overall status 5.
uint32_t _VrexDravoGetCableQualitySerialLink(VREX_ADAPTER_NODE* node, uint32_t* grade, void* quality);

// ---- decoders ----

// The device-30 test's pair lengths (tenths of a metre) and code register (pair A bits 1:0, B 5:4,
// C 9:8, D 13:12) into the record; the record's shortest distance is the starting one.
void _VrexDravoDecodeCableCodes(const uint16_t (&lengths)[4], uint16_t codes, uint32_t* cable_status,
                                VREX_DRAVO_CABLE_QUALITY* q);
// The pair codes of device 30 register 0xC800 (pair A bits 2:0 .. D bits 14:12) with the pairs'
// distances in metres into the record: 0, or 0xC86B6010 when a pair failed its test before any fault.
uint32_t _VrexDravoDecodePairCodes(const uint32_t (&distances)[4], uint16_t codes, uint32_t* cable_status,
                                   VREX_DRAVO_CABLE_QUALITY* q);
// The grade of a signal-quality figure in dB by the supported physical layers; false when the
// layers name no graded kind (the grade is then left as it is).
bool _VrexDravoGradeSerialLink(double decibels, uint64_t layers, uint32_t* grade);
