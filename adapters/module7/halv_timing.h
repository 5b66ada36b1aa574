// PTP timers of the 100G shared code: the MAC's hardware clock and the PHYs' copies of it (one
// time-sync block on timer model 1, per-port timers on model 2), prepared in shadow registers and
// executed together by one command; and the per-port clock start and vernier calibration of
// model 2. The register defaults written after the traffic-class set-up live in halv_sched.
#pragma once

#include <cstdint>

#include "halv_type.h"

constexpr uint32_t HALV_PHY_MODEL_ZARIN = 1;
constexpr uint32_t HALV_PHY_MODEL_ZOREL = 2;
constexpr uint32_t HALV_ZOREL_PORTS = 20;
constexpr uint32_t HALV_ZOREL_QUADS = 5;

// Timer commands as the operations number them.
enum halv_ptp_tmr_cmd_code : uint32_t {
    HALV_PTP_INIT_TIME = 0,
    HALV_PTP_INIT_INCVAL = 1,
    HALV_PTP_ADJ_TIME = 2,
    HALV_PTP_ADJ_TIME_AT_TIME = 3,
    HALV_PTP_READ_TIME = 4,
    HALV_PTP_NOP = 5,
};

// MAC time-sync registers of timer t.
constexpr uint32_t HALV_GLTSYN_ENA(uint32_t t) { return 0x88808 + 4 * t; }
constexpr uint32_t HALV_GLTSYN_STAT(uint32_t t) { return 0x888C0 + 4 * t; }
constexpr uint32_t HALV_GLTSYN_CMD = 0x88810;
constexpr uint32_t HALV_GLTSYN_CMD_SYNC = 0x88814;
constexpr uint32_t HALV_GLTSYN_SYNC_DLAY = 0x88818;
constexpr uint32_t HALV_PFTSYN_SEM(uint32_t pf) { return 0x88880 + 4 * pf; }
constexpr uint32_t HALV_GLTSYN_SHTIME_0(uint32_t t) { return 0x888E0 + 4 * t; }
constexpr uint32_t HALV_GLTSYN_SHTIME_L(uint32_t t) { return 0x888E8 + 4 * t; }
constexpr uint32_t HALV_GLTSYN_SHTIME_H(uint32_t t) { return 0x888F0 + 4 * t; }
constexpr uint32_t HALV_GLTSYN_SHADJ_L(uint32_t t) { return 0x88908 + 4 * t; }
constexpr uint32_t HALV_GLTSYN_SHADJ_H(uint32_t t) { return 0x88910 + 4 * t; }
constexpr uint32_t HALV_GLTSYN_INCVAL_L(uint32_t t) { return 0x88918 + 4 * t; }
constexpr uint32_t HALV_GLTSYN_INCVAL_H(uint32_t t) { return 0x88920 + 4 * t; }
constexpr uint32_t HALV_GLGEN_FLUSH = 0xB612C;
constexpr uint32_t HALV_ZOREL_TSYN_ENA = 0x2300F0;
constexpr uint32_t HALV_ZARIN_LL_REQ = 0x22FC00;
constexpr uint32_t HALV_ZARIN_LL_RESULT = 0x22FC80;

// Zorel port registers.
constexpr uint32_t HALV_P_REG_PS = 0x408;
constexpr uint32_t HALV_P_REG_WL = 0x40C;
constexpr uint32_t HALV_P_REG_TIMETUS_L = 0x410;
constexpr uint32_t HALV_P_REG_TIMETUS_U = 0x414;
constexpr uint32_t HALV_P_REG_TOTAL_TX_OFFSET_L = 0x440;
constexpr uint32_t HALV_P_REG_TX_TMR_CMD = 0x448;
constexpr uint32_t HALV_P_REG_TX_TIMER_INC_PRE_L = 0x44C;
constexpr uint32_t HALV_P_REG_TX_TIMER_CNT_ADJ_L = 0x454;
constexpr uint32_t HALV_P_REG_TX_OR = 0x45C;
constexpr uint32_t HALV_P_REG_TOTAL_RX_OFFSET_L = 0x460;
constexpr uint32_t HALV_P_REG_RX_TMR_CMD = 0x468;
constexpr uint32_t HALV_P_REG_RX_TIMER_INC_PRE_L = 0x46C;
constexpr uint32_t HALV_P_REG_RX_TIMER_CNT_ADJ_L = 0x474;
constexpr uint32_t HALV_P_REG_RX_OR = 0x47C;
constexpr uint32_t HALV_P_REG_UIX66_10G_40G_L = 0x480;
constexpr uint32_t HALV_P_REG_UIX66_25G_100G_L = 0x488;
constexpr uint32_t HALV_P_REG_TX_CAPTURE_L = 0x4B4;
constexpr uint32_t HALV_P_REG_TX_DELAY_L = 0x4C4;
constexpr uint32_t HALV_P_REG_TX_DELAY_HI_L = 0x4CC;
constexpr uint32_t HALV_P_REG_TX_OV_STATUS = 0x4D4;
constexpr uint32_t HALV_P_REG_RX_CAPTURE_L = 0x4D8;
constexpr uint32_t HALV_P_REG_RX_DELAY_L = 0x4E8;
constexpr uint32_t HALV_P_REG_RX_DELAY_HI_L = 0x4F0;
constexpr uint32_t HALV_P_REG_RX_OV_STATUS = 0x4F8;
constexpr uint32_t HALV_P_REG_LINK_SPEED = 0x4FC;
constexpr uint32_t HALV_P_REG_PMD_ALIGNMENT = 0xFC;
constexpr uint32_t HALV_P_REG_RX_50G_CYCLE = 0x6FC;
constexpr uint32_t HALV_P_REG_RX_25G_CYCLE = 0x8FC;
// Zorel quad registers.
constexpr uint32_t HALV_Q_REG_CTRL = 0x618;
constexpr uint32_t HALV_Q_REG_TS_L(uint32_t i) { return 0xA00 + 8 * i; }
constexpr uint32_t HALV_Q_REG_TS_H(uint32_t i) { return 0xA04 + 8 * i; }
constexpr uint32_t HALV_Q_REG_TX_MEM_GBL_CFG = 0xC08;
constexpr uint32_t HALV_Q_REG_TX_MEMORY_STATUS_L = 0xCF0;
constexpr uint32_t HALV_Q_REG_TX_MEMORY_STATUS_U = 0xCF4;
// Zarin PHY time-sync registers (destination 2).
constexpr uint32_t HALV_ZARIN_BASE = 0x03000000;
constexpr uint32_t HALV_ZARIN_CMD = HALV_ZARIN_BASE + 0x344;
constexpr uint32_t HALV_ZARIN_ENA(uint32_t t) { return HALV_ZARIN_BASE + 0x348 + 4 * t; }
constexpr uint32_t HALV_ZARIN_SHTIME_0(uint32_t t) { return HALV_ZARIN_BASE + 0x368 + 0x20 * t; }
constexpr uint32_t HALV_ZARIN_SHTIME_L(uint32_t t) { return HALV_ZARIN_BASE + 0x36C + 0x20 * t; }
constexpr uint32_t HALV_ZARIN_SHADJ_L(uint32_t t) { return HALV_ZARIN_BASE + 0x378 + 0x20 * t; }
constexpr uint32_t HALV_ZARIN_SHADJ_H(uint32_t t) { return HALV_ZARIN_BASE + 0x37C + 0x20 * t; }
constexpr uint32_t HALV_ZARIN_TS_L(uint32_t lport, uint32_t i) { return 0x03090000 + (lport << 12) + 8 * i; }
constexpr uint8_t HALV_ZARIN_DEST = 2;

// Where a Zorel port or quad register lies on the sideband: destination and address; -1 for a
// port above 19 or a quad above 4.
int32_t halv_port_reg_addr(uint8_t port, uint32_t reg, uint8_t* dest, uint32_t* addr);
int32_t halv_quad_reg_addr(halv_hw* hw, uint8_t quad, uint32_t reg, uint8_t* dest, uint32_t* addr);

int32_t halv_ptp_init_phy_model(halv_hw* hw);
uint8_t halv_ptp_tmr_index(halv_hw* hw);
uint64_t halv_read_incval(halv_hw* hw);

int32_t halv_read_port_phy_reg(halv_hw* hw, uint8_t port, uint32_t reg, uint32_t* value);
int32_t halv_write_port_phy_reg(halv_hw* hw, uint8_t port, uint32_t reg, uint32_t value);
int32_t halv_read_port_phy_reg64(halv_hw* hw, uint8_t port, uint32_t low_reg, uint64_t* value);
int32_t halv_write_port_phy_reg64(halv_hw* hw, uint8_t port, uint32_t low_reg, uint64_t value);
int32_t halv_read_quad_reg(halv_hw* hw, uint8_t quad, uint32_t reg, uint32_t* value);
int32_t halv_write_quad_reg(halv_hw* hw, uint8_t quad, uint32_t reg, uint32_t value);

void halv_ptp_src_cmd(halv_hw* hw, uint32_t cmd);
int32_t halv_write_port_tmr_cmd(halv_hw* hw, uint8_t port, uint32_t cmd, bool lock);
int32_t halv_ptp_tmr_cmd(halv_hw* hw, uint32_t cmd, bool lock);
void halv_ptp_exec_tmr_cmd(halv_hw* hw);

int32_t halv_ptp_init_time(halv_hw* hw, uint64_t time, bool also_mac);
int32_t halv_ptp_write_incval(halv_hw* hw, uint64_t incval, bool also_mac);
int32_t halv_ptp_write_incval_locked(halv_hw* hw, uint64_t incval, bool also_mac);
int32_t halv_ptp_adj_clock(halv_hw* hw, int32_t adj, bool lock);
int32_t halv_ptp_adj_clock_at_time(halv_hw* hw, uint64_t target, int32_t adj);

int32_t halv_write_port_time_adj(halv_hw* hw, uint8_t port, uint64_t adj, bool lock);
int32_t halv_set_vernier_wl(halv_hw* hw);
int32_t halv_ptp_clear_offset_ready(halv_hw* hw);

int32_t halv_read_phy_tstamp(halv_hw* hw, uint8_t block, uint8_t index, uint64_t* tstamp);
int32_t halv_clear_phy_tstamp(halv_hw* hw, uint8_t block, uint8_t index);
int32_t halv_read_tx_memory_status(halv_hw* hw, uint8_t quad, uint64_t* status);

int32_t halv_read_port_incval(halv_hw* hw, uint8_t port, uint64_t* incval);
int32_t halv_get_port_incval(halv_hw* hw, uint8_t port, uint64_t* incval);
int32_t halv_read_port_captures(halv_hw* hw, uint8_t port, uint64_t* tx, uint64_t* rx);
int32_t halv_get_port_captures(halv_hw* hw, uint8_t port, uint64_t* tx, uint64_t* rx);
int32_t halv_read_port_time(halv_hw* hw, uint8_t port);
int32_t halv_read_phy_and_phc_time(halv_hw* hw, uint8_t port, uint64_t* phy_time, uint64_t* phc_time);

bool halv_ptp_lock(halv_hw* hw);
void halv_ptp_unlock(halv_hw* hw);

int32_t halv_ptp_enable_phy_timers(halv_hw* hw);
int32_t halv_enable_zarin_phy_time_sync(halv_hw* hw);

int32_t halv_toggle_quad_ctrl(halv_hw* hw, uint8_t quad);
int32_t halv_toggle_all_quad_ctrl(halv_hw* hw);
int32_t halv_set_quad_tx_mem_field(halv_hw* hw, uint8_t quad, bool enable, uint8_t value);

// ---- per-port clock start and vernier calibration (model 2) ----

struct halv_zorel_time_ref {
    uint64_t pll_freq;
    uint64_t nominal_incval;
    uint64_t third;
};
extern const halv_zorel_time_ref halv_zorel_time_ref_tbl[6];
// Per link speed index: c0-c7 clock-rate divisors, c8 Tx fixed delay, c9 PMD adjustment divisor,
// c10 Rx fixed delay.
extern const uint32_t halv_zorel_vernier_tbl[8][11];

int32_t halv_get_port_link_speed(halv_hw* hw, uint8_t port, uint8_t* speed, uint8_t* mode);
int32_t halv_stop_port_clock(halv_hw* hw, uint8_t port, bool soft_reset);
void halv_set_tx_mem_cfg_by_speed(halv_hw* hw, uint8_t port);
int32_t halv_start_port_clock(halv_hw* hw, uint8_t port);
int32_t halv_calibrate_tx_vernier(halv_hw* hw, uint8_t port);
int32_t halv_calibrate_rx_vernier(halv_hw* hw, uint8_t port);

// ---- clock generation unit pins, SMA and GNSS helpers ----

bool halv_is_gps_in_netlist(halv_hw* hw);
int32_t halv_get_gpio_expander_handle(halv_hw* hw, uint16_t* handle);
bool halv_has_gpio_expander(halv_hw* hw);
int32_t halv_read_gpio_expander_reg(halv_hw* hw, uint8_t reg, uint8_t* value);
int32_t halv_write_gpio_expander_reg(halv_hw* hw, uint8_t reg, uint8_t value);
int32_t halv_get_sma_config(halv_hw* hw, uint8_t* state);
int32_t halv_set_sma_config(halv_hw* hw, uint8_t state);
bool halv_detect_cgu_part(halv_hw* hw);
bool halv_has_clock_part_node(halv_hw* hw);
bool halv_is_gpio_ctrl_in_netlist(halv_hw* hw);
int32_t halv_is_second_phy_handle(halv_hw* hw, bool* second);
const char* halv_cgu_input_pin_name(uint32_t index);
const char* halv_cgu_pin_name(halv_hw* hw, uint32_t index);
const char* halv_dpll_state_name(uint32_t state);
// DPLL states.
enum halv_cgu_state : uint32_t {
    HALV_CGU_STATE_INVALID = 0,
    HALV_CGU_STATE_FREERUN = 1,
    HALV_CGU_STATE_LOCKED = 2,
    HALV_CGU_STATE_LOCKED_HO_ACQ = 3,
    HALV_CGU_STATE_HOLDOVER = 4,
};
uint32_t halv_get_dpll_state(halv_hw* hw, uint8_t dpll, uint8_t* reference, int64_t* phase_offset, uint32_t previous);
void halv_handle_cgu_err_event(halv_hw* hw, const halv_aq_desc* event);
