// Every road of the gigabit shared code to a PHY register: MDIC, I2CCMD (PHYs and SFP modules), the
// MAC-PHY interconnect register, the paged schemes of the PHY families (M88, rux, vuz, rulo, pemq,
// wyt with its MMD registers), the mPHY window and the PHY identifier.
#pragma once

#include <cstdint>

#include "mell_type.h"

// ---- MAC registers ----

constexpr uint32_t MELL_MPHY_ADDR_CTRL = 0x00024;
constexpr uint32_t MELL_ZELT_CTRL = 0x00034;
constexpr uint32_t MELL_PHY_CTRL = 0x00F10;
constexpr uint32_t MELL_I2CCMD = 0x01028;
constexpr uint32_t MELL_MPHY_DATA = 0x00E10;

// The MDIC word packs data in bits 0 to 15, the register number from bit 16 and the PHY address
// from bit 21, with the operation and status flags above them. By these constants, a read of
// register 2 at PHY address 1 is 0x08000000 | 0x00200000 | 0x00020000 = 0x08220000.
constexpr uint32_t MELL_MDIC_DATA_MASK = 0x0000FFFF;
constexpr uint32_t MELL_MDIC_REG_SHIFT = 16;
// Five bits wide, the same range as MELL_MAX_PHY_REG_ADDRESS. Register 32 shifted by 16 would give
// 0x00200000, which is the lowest bit of the PHY address field, so a larger number cannot be
// carried here without a paging scheme.
constexpr uint32_t MELL_MDIC_REG_MASK = 0x001F0000;
constexpr uint32_t MELL_MDIC_PHY_SHIFT = 21;
constexpr uint32_t MELL_MDIC_OP_WRITE = 0x04000000;
constexpr uint32_t MELL_MDIC_OP_READ = 0x08000000;
constexpr uint32_t MELL_MDIC_READY = 0x10000000;
constexpr uint32_t MELL_MDIC_ERROR = 0x40000000;
// Upper count of polls, not a time; the real timeout also depends on the delay between two polls.
constexpr uint32_t MELL_MDIC_POLLS = 1920;

constexpr uint32_t MELL_I2CCMD_REG_SHIFT = 16;
// Only bits 24 to 26 lie between this shift and the read opcode at bit 27, so a PHY address above
// 7 would run into the opcode. The ready and error flags also sit at other bits than in MDIC, so
// the two sets of masks cannot be exchanged.
constexpr uint32_t MELL_I2CCMD_PHY_SHIFT = 24;
constexpr uint32_t MELL_I2CCMD_OPCODE_READ = 0x08000000;
constexpr uint32_t MELL_I2CCMD_READY = 0x20000000;
constexpr uint32_t MELL_I2CCMD_ERROR = 0x80000000;
constexpr uint32_t MELL_I2CCMD_POLLS = 200;
// A count of bytes, so the last offset inside the range is 511.
constexpr uint32_t MELL_I2CCMD_SFP_BYTES = 512;

constexpr uint32_t MELL_ZELT_ADDR_SHIFT = 16;
// The read-enable flag follows directly above this field. An offset of 32 shifted by 16 is
// 0x00200000, the flag itself, so an unmasked offset could turn a write into a read.
constexpr uint32_t MELL_ZELT_ADDR_MASK = 0x001F0000;
constexpr uint32_t MELL_ZELT_READ_ENABLE = 0x00200000;

constexpr uint32_t MELL_MPHY_BUSY = 0x00010000;
constexpr uint32_t MELL_MPHY_FUNCTION_OVERRIDE = 0x20000000;
constexpr uint32_t MELL_MPHY_ENABLE_ACCESS = 0x40000000;
// Enabling and disabling access are two separate bits, not the two states of one.
constexpr uint32_t MELL_MPHY_DISABLE_ACCESS = 0x80000000;

// ---- PHY registers of the access schemes ----

constexpr uint32_t MELL_PHY_REG_MMD_CTRL = 13;
constexpr uint32_t MELL_PHY_REG_MMD_DATA = 14;
constexpr uint32_t MELL_PHY_REG_WAKEUP_ADDR = 17;
constexpr uint32_t MELL_PHY_REG_WAKEUP_DATA = 18;
constexpr uint32_t MELL_PHY_REG_PAGE_22 = 22;
constexpr uint32_t MELL_PHY_REG_PAGE_31 = 31;
constexpr uint32_t MELL_MAX_PHY_REG_ADDRESS = 0x1F;
// Matches the five bits of MELL_MAX_PHY_REG_ADDRESS: a page shifted by this leaves bits 0 to 4
// free for a register number. Page 769 becomes 0x6020.
constexpr uint32_t MELL_PHY_PAGE_SHIFT = 5;
constexpr uint16_t MELL_WAKEUP_PAGE = 800;
constexpr uint16_t MELL_PORT_CONTROL_PAGE = 769;
// Both special pages above, 769 and 800, lie at or beyond this value.
constexpr uint16_t MELL_HIGH_PAGES = 768;
// Function code 01 in the top two bits of register 13: register 14 then carries data instead of an
// address, and the address stays put after the access.
constexpr uint16_t MELL_MMD_DATA_NO_INCREMENT = 0x4000;

// ---- the PHY slots of a MAC group ----

// Through the read_reg and write_reg slots; a missing slot answers MELL_ERR_PHY.
mell_result mell_phy_slot_read(mell_hw* hw, uint32_t offset, uint16_t* data);
mell_result mell_phy_slot_write(mell_hw* hw, uint32_t offset, uint16_t data);
// Reads a register, clears and sets bits, writes it back; the first failure is returned.
mell_result mell_phy_slot_modify(mell_hw* hw, uint32_t offset, uint16_t clear, uint16_t set);

// ---- raw transactions (no semaphore) ----

mell_result mell_read_phy_reg_mdic(mell_hw* hw, uint32_t offset, uint16_t* data);
mell_result mell_write_phy_reg_mdic(mell_hw* hw, uint32_t offset, uint16_t data);
mell_result mell_read_phy_reg_i2c(mell_hw* hw, uint32_t offset, uint16_t* data);
mell_result mell_write_phy_reg_i2c(mell_hw* hw, uint32_t offset, uint16_t data);
mell_result mell_read_sfp_data_byte(mell_hw* hw, uint16_t offset, uint8_t* data);
mell_result mell_write_sfp_data_byte(mell_hw* hw, uint16_t offset, uint8_t data);

// ---- interconnect register ----

mell_result __mell_read_zelt_reg(mell_hw* hw, uint32_t offset, uint16_t* data, bool locked);
mell_result __mell_write_zelt_reg(mell_hw* hw, uint32_t offset, uint16_t data, bool locked);
mell_result mell_read_zelt_reg_generic(mell_hw* hw, uint32_t offset, uint16_t* data);
mell_result mell_write_zelt_reg_generic(mell_hw* hw, uint32_t offset, uint16_t data);
mell_result mell_read_zelt_reg_locked(mell_hw* hw, uint32_t offset, uint16_t* data);
mell_result mell_write_zelt_reg_locked(mell_hw* hw, uint32_t offset, uint16_t data);

// ---- M88 and rux ----

mell_result mell_read_phy_reg_m88(mell_hw* hw, uint32_t offset, uint16_t* data);
mell_result mell_write_phy_reg_m88(mell_hw* hw, uint32_t offset, uint16_t data);
mell_result mell_set_page_rux(mell_hw* hw, uint16_t page);
mell_result __mell_read_phy_reg_rux(mell_hw* hw, uint32_t offset, uint16_t* data, bool locked);
mell_result __mell_write_phy_reg_rux(mell_hw* hw, uint32_t offset, uint16_t data, bool locked);
mell_result mell_read_phy_reg_rux(mell_hw* hw, uint32_t offset, uint16_t* data);
mell_result mell_write_phy_reg_rux(mell_hw* hw, uint32_t offset, uint16_t data);
mell_result mell_read_phy_reg_rux_locked(mell_hw* hw, uint32_t offset, uint16_t* data);
mell_result mell_write_phy_reg_rux_locked(mell_hw* hw, uint32_t offset, uint16_t data);

// ---- vuz ----

uint32_t mell_vuz_phy_addr_from_page(uint32_t page, uint32_t reg);
mell_result mell_read_phy_reg_vuz(mell_hw* hw, uint32_t offset, uint16_t* data);
mell_result mell_write_phy_reg_vuz(mell_hw* hw, uint32_t offset, uint16_t data);
mell_result mell_read_phy_reg_vuz2(mell_hw* hw, uint32_t offset, uint16_t* data);
mell_result mell_write_phy_reg_vuz2(mell_hw* hw, uint32_t offset, uint16_t data);
mell_result mell_enable_phy_wakeup_reg_access_vuz(mell_hw* hw, uint16_t* phy_reg);
mell_result mell_disable_phy_wakeup_reg_access_vuz(mell_hw* hw, uint16_t* phy_reg);
// One function carries both directions, chosen by read, so a write also hands its value over
// through the pointer.
mell_result mell_access_phy_wakeup_reg_vuz(mell_hw* hw, uint32_t offset, uint16_t* data, bool read, bool page_set);

// ---- rulo ----

uint32_t mell_rulo_phy_addr_from_page(uint32_t page);
// As with the vuz wakeup access, data is a pointer in both directions and read selects which one
// is meant.
mell_result mell_access_phy_debug_regs_rulo(mell_hw* hw, uint32_t offset, uint16_t* data, bool read);
mell_result __mell_read_phy_reg_rulo(mell_hw* hw, uint32_t offset, uint16_t* data, bool locked, bool page_set);
mell_result __mell_write_phy_reg_rulo(mell_hw* hw, uint32_t offset, uint16_t data, bool locked, bool page_set);
mell_result mell_read_phy_reg_rulo(mell_hw* hw, uint32_t offset, uint16_t* data);
mell_result mell_write_phy_reg_rulo(mell_hw* hw, uint32_t offset, uint16_t data);
mell_result mell_read_phy_reg_rulo_locked(mell_hw* hw, uint32_t offset, uint16_t* data);
mell_result mell_write_phy_reg_rulo_locked(mell_hw* hw, uint32_t offset, uint16_t data);
mell_result mell_read_phy_reg_page_rulo(mell_hw* hw, uint32_t offset, uint16_t* data);
mell_result mell_write_phy_reg_page_rulo(mell_hw* hw, uint32_t offset, uint16_t data);

// ---- pemq, wyt and MMD registers ----

mell_result mell_read_phy_reg_pemq(mell_hw* hw, uint32_t offset, uint16_t* data);
mell_result mell_write_phy_reg_pemq(mell_hw* hw, uint32_t offset, uint16_t data);
mell_result mell_read_phy_reg_wyt(mell_hw* hw, uint32_t offset, uint16_t* data);
mell_result mell_write_phy_reg_wyt(mell_hw* hw, uint32_t offset, uint16_t data);
mell_result __mell_access_xmdio_reg(mell_hw* hw, uint16_t address, uint8_t dev_addr, uint16_t* data, bool read);
mell_result mell_read_xmdio_reg(mell_hw* hw, uint16_t addr, uint8_t dev_addr, uint16_t* data);
mell_result mell_write_xmdio_reg(mell_hw* hw, uint16_t addr, uint8_t dev_addr, uint16_t data);

// ---- mPHY window ----

bool mell_is_mphy_ready(mell_hw* hw);
// The mPHY value is 32 bits wide, unlike the 16-bit data of the other PHY accessors in this
// header.
mell_result mell_read_phy_reg_mphy(mell_hw* hw, uint16_t address, uint32_t* data);
mell_result mell_write_phy_reg_mphy(mell_hw* hw, uint16_t address, uint32_t data, bool line_override);

// ---- identifier ----

mell_result mell_get_phy_id(mell_hw* hw);
