// The EEPROM and semaphore slots the Tovik initialiser fills, for tests of the EEPROM roads on a
// record whose generation's initialiser is not run.
#pragma once

#include "../../adapters/module3/dravo_common_protect.h"
#include "../../adapters/module3/dravo_swfw_tovik.h"
#include "../../adapters/module3/dravo_tovik_nvm.h"

inline void DravoFillTovikNvmSlots(dravo_hw& hw) {
    hw.mac.ops.acquire_swfw_sync = dravo_acquire_swfw_sync_Tovik;
    hw.mac.ops.release_swfw_sync = dravo_release_swfw_sync_Tovik;
    dravo_eeprom_ops& ops = hw.eeprom.ops;
    ops.init_params = dravo_init_eeprom_params_Tovik;
    ops.read = dravo_read_eerd_Tovik;
    ops.read_buffer = dravo_read_eerd_buffer_Tovik;
    ops.write = dravo_write_eewr_Tovik;
    ops.write_buffer = dravo_write_eewr_buffer_Tovik;
    ops.validate_checksum = dravo_validate_eeprom_checksum_Tovik;
    ops.update_checksum = dravo_update_eeprom_checksum_Tovik;
    ops.calc_checksum = dravo_calc_eeprom_checksum_Tovik;
    ops.get_protected_block_size = dravo_get_protected_block_size_generic;
    ops.get_protected_blocks = dravo_get_protected_blocks_Tovik;
    ops.read_protected_blocks = dravo_read_protected_blocks_generic;
    ops.write_protected_blocks = dravo_write_protected_blocks_generic;
}
