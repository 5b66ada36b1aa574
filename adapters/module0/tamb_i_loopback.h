// Adapter module 0 (the gigabit family): loopback modes of a gigabit port.
#pragma once

#include <cstdint>

#include "kop.h"

// Loopback modes of the link settings and of the family state.
constexpr uint32_t KOP_TAMB_LOOPBACK_NONE = 0;
constexpr uint32_t KOP_TAMB_LOOPBACK_MAC = 1;
constexpr uint32_t KOP_TAMB_LOOPBACK_PHY = 2;
constexpr uint32_t KOP_TAMB_LOOPBACK_TRANSCEIVER = 3;
constexpr uint32_t KOP_TAMB_LOOPBACK_EXTERNAL = 4;
constexpr uint32_t KOP_TAMB_LOOPBACK_MPHY = 5;

// Programs the loopback mode of the settings (0 turns every loopback off) and records the mode
// reached in the family state.
bool _KopTambSetLoopbackMode(KOP_ADAPTER_HANDLE handle, KOP_LINK_SETTINGS* settings);
bool _KopTambSetMacLoopback(KOP_ADAPTER_HANDLE handle);
// PHY loopback at 10, 100, 1000 or 2500 Mb/s by the MAC id's PHY script.
bool mell_set_phy_loopback(KOP_ADAPTER_HANDLE handle, uint32_t speed);
bool _KopTambSetSerdesLoopback(KOP_ADAPTER_HANDLE handle);
bool _KopTambSetM88PhyLoopback(KOP_ADAPTER_HANDLE handle, uint32_t speed);
bool _KopTambSetRuxPhyLoopback(KOP_ADAPTER_HANDLE handle, uint32_t speed);
bool _KopTambSetRistelonPhyLoopback(KOP_ADAPTER_HANDLE handle, uint32_t speed);
bool _KopTambSetTornelPhyLoopback(KOP_ADAPTER_HANDLE handle, uint32_t speed);
bool _KopTambSetPorthawPhyLoopback(KOP_ADAPTER_HANDLE handle, uint32_t speed);
bool _KopTambSetAthPhyLoopback(KOP_ADAPTER_HANDLE handle, uint32_t speed);
bool _KopTambSetWesloZeltanLoopback(KOP_ADAPTER_HANDLE handle, uint32_t speed);
// Rux's script, then up to 5 s for the loopback link; answers Rux's result either way.
bool _KopTambSetAsterloPhyLoopback(KOP_ADAPTER_HANDLE handle, uint32_t speed);
bool _KopTambSetPovPhyLoopback(KOP_ADAPTER_HANDLE handle, uint32_t speed);
bool _KopTambRimbaPhyLoopbackAttempt(KOP_ADAPTER_HANDLE handle);
// M88 helpers offered to other tools: PHY 20 |= 0x70 and PHY 16 |= 0x800; the loopback tail set
// and cleared; a pulse of the manageability register 0x8F00 when manageability is present.
void _KopTambSetM88Control(KOP_ADAPTER_HANDLE handle);
void _KopTambSetM88LoopbackTail(KOP_ADAPTER_HANDLE handle);
void _KopTambClearM88LoopbackTail(KOP_ADAPTER_HANDLE handle);
void _KopTambPulseManageabilityRegister(KOP_ADAPTER_HANDLE handle);
// Sets or clears bit 14 of the PHY register (page, register); turning it on while the link reports
// a loopback answers 0xC86A0003.
uint32_t _KopTambSetLineLoopbackBit(KOP_ADAPTER_HANDLE handle, bool on, uint32_t page, uint32_t reg);
// External loopback through a plug at the settings' speed (0x2, 0x8, 0x20 or 0x8000 "max").
bool _KopTambSetExternalLoopback(KOP_ADAPTER_HANDLE handle, KOP_LINK_SETTINGS* settings);
// The Yelk PHY script at 10, 100 or 1000 Mb/s; the Frusk one also at 2500 (false for another speed).
bool _KopTambSetYelkPhyLoopback(KOP_ADAPTER_HANDLE handle, uint32_t speed);
bool _KopTambSetFruskPhyLoopback(KOP_ADAPTER_HANDLE handle, uint32_t speed);
// The Frusk part's external loopback at the settings' speed (0x2, 0x8, 0x20, 0x400 or 0x8000 "max").
bool _KopTambSetExternalLoopbackFrusk(KOP_ADAPTER_HANDLE handle, KOP_LINK_SETTINGS* settings);
