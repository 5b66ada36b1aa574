// The generic feature tests: each checks one hardware feature by sending frames to the adapter
// itself through a loopback. The families' test-table fillers store them in their slots; the
// preparation steps and clean-up they share are kept here once.
#pragma once

#include <cstdint>

#include "vrex.h"

// ---- shared steps ----
// Puts the port into loopback: the caller's settings, else the node's default loopback mode with
// a forced speed; "no loopback mode" answers 0xC86A0003, "no link" counts as success.
uint32_t _VrexSetPreferredLoopbackMode(VREX_ADAPTER_NODE* node, KOP_LINK_SETTINGS* link_settings);
// The same steps inline: skipped silently without settings and default mode, result ignored.
void _VrexFeatureLoopbackStep(VREX_ADAPTER_NODE* node, KOP_LINK_SETTINGS* link_settings);
// With IgnoreLinkStatus 6 s of waiting; else a link poll and 1 s more when the link came. True
// when the link is up (or ignored).
bool _VrexFeatureLinkWait(VREX_ADAPTER_NODE* node, const VREX_TXRX_PARAMETERS* parameters, int32_t* stop);
// Reads the station address into the node (test frames go to it).
void _VrexFeatureAddressStep(VREX_ADAPTER_NODE* node);
// Both units on or off.
void _VrexFeatureUnits(VREX_ADAPTER_NODE* node, uint8_t enable);
// The family's default link settings with loopback off.
void _VrexFeatureRestoreDefaultLink(VREX_ADAPTER_NODE* node);

// ---- VLAN filtering ----
uint32_t _VrexGenericTestVlan(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                              KOP_LINK_SETTINGS* link_settings, int32_t* stop);
// The loopback half alone, untagged frames with stripping on.
uint32_t _VrexClientTestVlan(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                             KOP_LINK_SETTINGS* link_settings, int32_t* stop);

// ---- receive address and wake-up filters ----
uint32_t _VrexGenericTestRxFilters(VREX_ADAPTER_NODE* node);
uint32_t _VrexGenericTestWakeUpFilters(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                       KOP_LINK_SETTINGS* link_settings, int32_t* stop);

// ---- interrupts ----
// Register offsets for KopReadMacRegister32 / KopWriteMacRegister32; `selection` holds one byte
// per cause bit 0-31 (non-zero: test that bit).
uint32_t _VrexGenericTestMsiInterrupts(VREX_ADAPTER_NODE* node, uint32_t cause_read, uint32_t cause_set,
                                       uint32_t mask_clear, uint32_t mask_set, const uint8_t* selection);
uint32_t _VrexSetPciExpressInterruptMode(VREX_ADAPTER_NODE* node, bool msi_mode, bool enable, uint32_t* saved_msi,
                                         uint32_t* saved_msix);
// `saved` holds four words per MSI-X table entry (the node's MsiXVectorCount entries).
void _VrexProgramMsiXTableForTest(VREX_ADAPTER_NODE* node, uint32_t* saved, bool program);

// ---- flash security, PHY cable test, threads ----
// 0 for flash programming mode 0, 0xC86B8014 for mode 3, else 0xC86B8029.
uint32_t _VrexGenericTestFlashSecurity(VREX_ADAPTER_NODE* node);
// The PHY's cable test: four reflection distances in metres (pair D first) and whether every pair
// is good; false when the test did not finish within 20 s.
bool _VrexGetPhyTdrPairDistances(VREX_ADAPTER_NODE* node, uint32_t* distances, uint8_t* cable_good);
// Transmit threads of a threaded test: 1, or the smallest of queue counts, processors and Threads.
uint32_t _VrexGetTxRxThreadCount(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters);
