// What an emulated 100G adapter keeps of the settings the utility changes: the shadow RAM's
// checksum in the firmware's copy and in the committed flash bank, the port options' active and
// pending choice, the tx_balancing bit and the two S-IOV fields.
#pragma once

#include <cstdint>

#include "devices/halv/halvmodel.h"

struct HalvKeptSettings {
    bool ShadowChecksumHolds = false;
    bool FlashChecksumHolds = false;
    uint8_t Active = 0, Pending = 0;
    bool PendingValid = false;
    int TxBalancing = -1;  // bit 4 of record 0x14B's first data word; -1: no record
    uint16_t FieldA = 0, FieldB = 0;
};

HalvKeptSettings HalvKeptSettingsOf(const emu::EmuHalvAdapter& adapter);
