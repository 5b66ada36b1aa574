// Adapter module 3: loopback modes of a 10G port (MAC, PHY, transceiver or analog core, external plug
// or cable): detecting the mode in force, leaving it and entering another, per generation and port
// kind.
#pragma once

#include <cstdint>

#include "kop.h"

constexpr uint32_t KOP_DRAVO_LOOPBACK_NONE = 0;
constexpr uint32_t KOP_DRAVO_LOOPBACK_MAC = 1;
constexpr uint32_t KOP_DRAVO_LOOPBACK_PHY = 2;
constexpr uint32_t KOP_DRAVO_LOOPBACK_TRANSCEIVER = 3;
constexpr uint32_t KOP_DRAVO_LOOPBACK_EXTERNAL = 4;

// Leaves the mode in force and enters the one the settings' LoopbackMode asks for.
uint32_t _KopDravoSetLoopbackMode(KOP_ADAPTER_HANDLE handle, const KOP_LINK_SETTINGS* settings);
// The mode in force, read back from the hardware (the newest generation's PHY loopback from the family
// state).
uint32_t _KopDravoGetLoopbackMode(KOP_ADAPTER_HANDLE handle, uint32_t* mode);
// The two halves of the switch: mode 0 does nothing, a mode above 4 answers KOP_NOT_IMPLEMENTED; the
// revert also records mode 0.
uint32_t _KopDravoRevertLoopbackMode(KOP_ADAPTER_HANDLE handle, uint32_t mode);
uint32_t _KopDravoApplyLoopbackMode(KOP_ADAPTER_HANDLE handle, uint32_t mode);

// The sequences of each depth (dravo_i_loopback_seq.cpp).
uint32_t _KopDravoApplyMacLoopback(KOP_ADAPTER_HANDLE handle);
uint32_t _KopDravoClearMacLoopback(KOP_ADAPTER_HANDLE handle);
uint32_t _KopDravoApplyPhyLoopback(KOP_ADAPTER_HANDLE handle);
uint32_t _KopDravoClearPhyLoopback(KOP_ADAPTER_HANDLE handle);
uint32_t _KopDravoApplyTransceiverLoopback(KOP_ADAPTER_HANDLE handle);
uint32_t _KopDravoClearTransceiverLoopback(KOP_ADAPTER_HANDLE handle);
uint32_t _KopDravoApplyExternalLoopback(KOP_ADAPTER_HANDLE handle);
uint32_t _KopDravoClearExternalLoopback(KOP_ADAPTER_HANDLE handle);
