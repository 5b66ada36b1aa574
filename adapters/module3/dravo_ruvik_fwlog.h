// The newest generation's firmware services beyond the command interface itself: the firmware log
// (configuration, event registration, log data), the debug dump of the firmware's internal tables,
// the alternate RAM, the clock generation unit and the PHY's recovered-clock output. Each builder
// fills one descriptor, sends it with dravo_aci_send_cmd and copies its results out of the completed
// descriptor (outputs are written only on success).
#pragma once

#include <cstdint>

#include "dravo_ruvik_aci.h"
#include "dravo_type.h"

// Options of dravo_fwlog_cfg.
constexpr uint16_t DRAVO_FWLOG_OPTION_ARQ_ENA = 0x1;        // log events come over the command interface
constexpr uint16_t DRAVO_FWLOG_OPTION_UART_ENA = 0x2;       // the firmware's second log destination
constexpr uint16_t DRAVO_FWLOG_OPTION_IS_REGISTERED = 0x8;  // this function takes log events

constexpr uint8_t DRAVO_FWLOG_MIN_RESOLUTION = 1;
constexpr uint8_t DRAVO_FWLOG_MAX_RESOLUTION = 128;
constexpr uint8_t DRAVO_FWLOG_MAX_LEVEL = 4;
constexpr uint16_t DRAVO_FWLOG_MAX_MODULE_ID = 31;

// Opcodes.
constexpr uint16_t DRAVO_ACI_OPC_FWLOG_SET = 0xFF30;
constexpr uint16_t DRAVO_ACI_OPC_FWLOG_REGISTER = 0xFF31;
constexpr uint16_t DRAVO_ACI_OPC_FWLOG_GET = 0xFF32;
constexpr uint16_t DRAVO_ACI_OPC_FWLOG_READ = 0xFF34;
constexpr uint16_t DRAVO_ACI_OPC_FWLOG_CLEAR = 0xFF35;
constexpr uint16_t DRAVO_ACI_OPC_GET_INTERNAL_DATA = 0xFF08;
constexpr uint16_t DRAVO_ACI_OPC_ALTERNATE_WRITE = 0x0900;
constexpr uint16_t DRAVO_ACI_OPC_ALTERNATE_READ = 0x0902;

// ---- firmware log ----

void dravo_fwlog_set_support_ena(dravo_hw* hw);
uint8_t dravo_fwlog_supported(dravo_hw* hw);
int32_t dravo_aci_fwlog_get(dravo_hw* hw, dravo_fwlog_cfg* cfg);
int32_t dravo_fwlog_get_cfg(dravo_hw* hw, dravo_fwlog_cfg* cfg);
int32_t dravo_fwlog_set(dravo_hw* hw, const dravo_fwlog_cfg* cfg);
int32_t dravo_fwlog_store_cfg(dravo_hw* hw, const dravo_fwlog_cfg* cfg);
int32_t dravo_fwlog_update_modules(dravo_hw* hw, const dravo_fwlog_module_entry* entries, uint16_t num_entries);
int32_t dravo_fwlog_register(dravo_hw* hw);
int32_t dravo_fwlog_unregister(dravo_hw* hw);
// Reads buffered log data into buf; *length goes in as the buffer's size and comes back as the
// bytes the firmware returned, never more than the buffer holds. *more (when given): more data waits.
int32_t dravo_fwlog_acquire(dravo_hw* hw, bool flag, void* buf, uint16_t* length, bool* more);
int32_t dravo_aci_fwlog_read(dravo_hw* hw, bool flag, void* buf, uint16_t* length, bool* more);
int32_t dravo_fwlog_clear(dravo_hw* hw, bool flag);

// The answer of a configuration read: the completed descriptor and the buffer of buf_len bytes it
// filled, parsed into cfg (cleared first). At most 32 entries, and no more than the buffer holds.
void dravo_fwlog_parse_cfg(const dravo_aci_desc* desc, const uint8_t* buf, uint32_t buf_len, dravo_fwlog_cfg* cfg);

// ---- clock, alternate RAM, debug dump ----

int32_t dravo_aci_set_phy_rec_clk_out(dravo_hw* hw, uint8_t phy_output, bool enable, uint32_t* freq);
int32_t dravo_aci_get_phy_rec_clk_out(dravo_hw* hw, uint8_t phy_output, uint8_t* port, uint8_t* flags, uint32_t* freq);
int32_t dravo_aci_alternate_write(dravo_hw* hw, uint32_t reg_addr0, uint32_t reg_val0, uint32_t reg_addr1, uint32_t reg_val1);
int32_t dravo_aci_alternate_read(dravo_hw* hw, uint32_t reg_addr0, uint32_t* reg_val0, uint32_t reg_addr1, uint32_t* reg_val1);
int32_t dravo_aci_cmd_0904(dravo_hw* hw, uint8_t value, bool* flag);
int32_t dravo_aci_cmd_0906(dravo_hw* hw);

// The clock generation unit's abilities (0x0C61), a 24-byte record.
struct dravo_aci_cgu_abilities {
    uint8_t bytes[24];
};
// An input pin's configuration as 0x0C63 answers it: descriptor bytes 16-31.
struct dravo_aci_cgu_input_pin_cfg {
    uint8_t bytes[16];
};
int32_t dravo_aci_get_cgu_abilities(dravo_hw* hw, dravo_aci_cgu_abilities* abilities);
int32_t dravo_aci_set_input_pin_cfg(dravo_hw* hw, uint8_t input_idx, uint8_t flags1, uint8_t flags2, uint32_t freq,
                                    int32_t phase_delay);
int32_t dravo_aci_get_input_pin_cfg(dravo_hw* hw, dravo_aci_cgu_input_pin_cfg* cfg, uint8_t input_idx);
int32_t dravo_aci_set_output_pin_cfg(dravo_hw* hw, uint8_t output_idx, uint8_t flags, uint8_t src_sel, uint32_t freq,
                                     int32_t phase_delay);
int32_t dravo_aci_get_output_pin_cfg(dravo_hw* hw, uint8_t output_idx, uint8_t* flags, uint8_t* src_sel, uint32_t* freq,
                                     uint32_t* src_freq);
int32_t dravo_aci_get_cgu_dpll_status(dravo_hw* hw, uint8_t dpll_num, uint8_t* ref_state, uint16_t* dpll_state,
                                      int64_t* phase_offset, uint8_t* eec_mode);
int32_t dravo_aci_cmd_0c67(dravo_hw* hw, uint8_t byte16, uint8_t byte17, uint8_t byte19, uint8_t byte28);
int32_t dravo_aci_set_cgu_ref_prio(dravo_hw* hw, uint8_t dpll_num, uint8_t ref_idx, uint8_t ref_priority);
int32_t dravo_aci_get_cgu_ref_prio(dravo_hw* hw, uint8_t dpll_num, uint8_t ref_idx, uint8_t* ref_prio);
int32_t dravo_aci_get_cgu_info(dravo_hw* hw, uint32_t* cgu_id, uint32_t* cgu_cfg_ver, uint32_t* cgu_fw_ver);
int32_t dravo_aci_cmd_ff20(dravo_hw* hw, uint8_t value);

// One block of a debug-dump cluster: table_id and start_index name it; *ret_buf_size (when given) is
// the bytes the firmware filled, never more than buf_size; *ret_next_table and *ret_next_index (when
// given) name the next block.
int32_t dravo_aci_get_internal_data(dravo_hw* hw, uint8_t cluster_id, uint16_t table_id, uint32_t start_index, void* buf,
                                    uint16_t buf_size, uint16_t* ret_buf_size, uint16_t* ret_next_table,
                                    uint32_t* ret_next_index);

// The phase offset of a DPLL status answer: bytes 20-23 the upper half (bit 15 extends the sign
// over bits 48-63), bytes 24-27 the lower half, in picoseconds; the result in nanoseconds.
int64_t dravo_aci_dpll_phase_offset(uint32_t upper, uint32_t lower);
