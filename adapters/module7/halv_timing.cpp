// PTP timers of the 100G shared code: register access to the PHY timers over the sideband, timer
// commands, start time, increment value, adjustments, the PTP semaphore, timestamps and enabling.
#include "halv_timing.h"

#include "halv_common.h"
#include <initializer_list>

#include "halv_osdep.h"

namespace {

constexpr uint64_t kTimingLogError = 0x80000;
// With the 5 ms delay after a busy read, halv_ptp_lock gives up after about 75 ms.
constexpr uint32_t kTimingSemaphoreTries = 15;
constexpr uint32_t kTimingSemaphoreDelayMs = 5;
// With 10 microseconds between polls, a low latency read waits about 2 ms before it reports
// failure.
constexpr uint32_t kTimingLowLatencyPolls = 200;
constexpr uint32_t kTimingLowLatencyDelayUs = 10;
constexpr uint32_t kTimingSyncExecute = 3;
constexpr uint32_t kTimingVernierWindow = 0x111ED;

// MAC command codes of the operations' commands 0-5.
constexpr uint32_t kTimingMacCodes[6] = {0x01, 0x02, 0x04, 0x0C, 0x80, 0x00};
// Port timer codes of commands 0-4.
constexpr uint32_t kTimingPortCodes[5] = {1, 2, 3, 5, 7};
// Zarin command byte of commands 0-4.
constexpr uint32_t kTimingZarinCodes[5] = {1, 2, 4, 12, 128};

// Guards the functions that treat "not Zorel" as Zarin in a plain else branch. Without it an unset
// model would be driven as a Zarin PHY.
bool TimingModelKnown(const halv_hw* hw) {
    return hw->phy_model == HALV_PHY_MODEL_ZARIN || hw->phy_model == HALV_PHY_MODEL_ZOREL;
}

// Common path of the PHY accesses. Opcode 0 is a read and stores the answer in *data; another
// opcode is a write and takes the value from there. lock is handed to halv_sbq_rw_reg unchanged.
int32_t TimingSideband(halv_hw* hw, uint8_t dest, uint32_t addr, uint8_t opcode, uint32_t* data, bool lock) {
    halv_sbq_request request{};
    request.dest_dev = dest;
    request.opcode = opcode;
    // The address is split into two parts: 0x106000 goes out as low 0x6000 and high 0x10.
    request.msg_addr_low = static_cast<uint16_t>(addr);
    request.msg_addr_high = addr >> 16;
    request.data = opcode != 0 ? *data : 0;
    const int32_t status = halv_sbq_rw_reg(hw, &request, lock);
    if (status != HALV_SUCCESS) {
        halv_debug(hw, kTimingLogError, "Failed to send message to phy, status %d\n", status);
        return status;
    }
    // Reached after success alone, so a failed read leaves the caller's value as it was.
    if (opcode == 0) *data = request.data;
    return HALV_SUCCESS;
}

// The value is a by-value parameter, so its address can serve as the data pointer without exposing
// a caller's variable.
int32_t TimingZarinWrite(halv_hw* hw, uint32_t addr, uint32_t value) {
    return TimingSideband(hw, HALV_ZARIN_DEST, addr, 1, &value, true);
}

int32_t TimingZarinRead(halv_hw* hw, uint32_t addr, uint32_t* value) {
    return TimingSideband(hw, HALV_ZARIN_DEST, addr, 0, value, true);
}

// Translates port and register into a sideband target first; a port out of range is refused before
// a message is sent.
int32_t TimingPortRead(halv_hw* hw, uint8_t port, uint32_t reg, uint32_t* value, bool lock) {
    uint8_t dest = 0;
    uint32_t addr = 0;
    if (halv_port_reg_addr(port, reg, &dest, &addr) != HALV_SUCCESS) return HALV_ERR_PARAM;
    return TimingSideband(hw, dest, addr, 0, value, lock);
}

int32_t TimingPortWrite(halv_hw* hw, uint8_t port, uint32_t reg, uint32_t value, bool lock) {
    uint8_t dest = 0;
    uint32_t addr = 0;
    if (halv_port_reg_addr(port, reg, &dest, &addr) != HALV_SUCCESS) return HALV_ERR_PARAM;
    return TimingSideband(hw, dest, addr, 1, &value, lock);
}

// A 64-bit pair of a port: low register, then the one 4 bytes higher.
int32_t TimingPortWrite64(halv_hw* hw, uint8_t port, uint32_t low_reg, uint64_t value, bool lock) {
    // The halves are two separate messages and nothing makes them atomic. If the low one fails the
    // high one is not sent; if the high one fails the low half is already in the register.
    int32_t status = TimingPortWrite(hw, port, low_reg, static_cast<uint32_t>(value), lock);
    if (status != HALV_SUCCESS) {
        halv_debug(hw, kTimingLogError, "Failed to write to low register 0x%08x\n, status %d", low_reg, status);
        return status;
    }
    status = TimingPortWrite(hw, port, low_reg + 4, static_cast<uint32_t>(value >> 32), lock);
    if (status != HALV_SUCCESS) {
        halv_debug(hw, kTimingLogError, "Failed to write to high register 0x%08x\n, status %d", low_reg + 4, status);
    }
    return status;
}

// The MAC flush after a command write.
void TimingFlush(halv_hw* hw) { (void)halv_rd32(hw, HALV_GLGEN_FLUSH); }

// Writes the execute code that starts the prepared timer commands. The read behind it pushes the
// write out to the device before the caller goes on.
void TimingSync(halv_hw* hw) {
    halv_wr32(hw, HALV_GLTSYN_CMD_SYNC, kTimingSyncExecute);
    TimingFlush(hw);
}

// Runs a step for the ports whose bit is set in ena_lports and stops at the first failure. Ports
// before the failing one keep what was written to them. context must point to data that lives
// through the call.
int32_t TimingPortsEach(halv_hw* hw, int32_t (*step)(halv_hw*, uint8_t, const void*), const void* context) {
    for (uint8_t port = 0; port < HALV_ZOREL_PORTS; ++port) {
        if ((hw->ena_lports & (1u << port)) == 0) continue;
        const int32_t status = step(hw, port, context);
        if (status != HALV_SUCCESS) return status;
    }
    return HALV_SUCCESS;
}

}  // namespace

// Eight ports share one destination: ports 0-7 use 2, ports 8-15 use 3 and higher ones 4. Within a
// group the lower four ports lie upward from 0x80000, while the upper four run downward in
// address.
int32_t halv_port_reg_addr(uint8_t port, uint32_t reg, uint8_t* dest, uint32_t* addr) {
    if (port >= HALV_ZOREL_PORTS) return HALV_ERR_PARAM;
    *dest = static_cast<uint8_t>(port < 8 ? 2 : port < 16 ? 3 : 4);
    // Examples: port 1 has slot 1 and gets 0x82000 + reg at destination 2. Port 13 has slot 5 and
    // gets 0x10E000 - 0xA000 = 0x104000 + reg at destination 3.
    const uint32_t slot = port & 7u;
    *addr = (port & 4u) == 0 ? 0x80000 + slot * 0x2000 + reg : 0x10E000 - slot * 0x2000 + reg;
    return HALV_SUCCESS;
}

// Two quads share a destination in multi-port mode without per-port switching: quad 3 goes to 3 /
// 2 + 2 = 3, and being odd it gets 0x94000 + 0x80000 = 0x114000 + reg. In the other modes the
// destination is 2 for every quad.
int32_t halv_quad_reg_addr(halv_hw* hw, uint8_t quad, uint32_t reg, uint8_t* dest, uint32_t* addr) {
    if (quad >= HALV_ZOREL_QUADS) return HALV_ERR_PARAM;
    *dest = static_cast<uint8_t>(hw->is_multi_port == 0 || hw->per_port_switch != 0 ? 2 : quad / 2 + 2);
    *addr = 0x94000 + (quad & 1u) * 0x80000 + reg;
    return HALV_SUCCESS;
}

// Has to run before the timer functions, which choose their register path by phy_model or refuse a
// model they do not know. MAC type 2 selects Zarin and the rest Zorel.
int32_t halv_ptp_init_phy_model(halv_hw* hw) {
    hw->phy_model = hw->mac_type == 2 ? HALV_PHY_MODEL_ZARIN : HALV_PHY_MODEL_ZOREL;
    return HALV_SUCCESS;
}

// The timer this function owns is bit 3 of the capability flags, so the result is 0 or 1: flags of
// 0x08 give timer 1. It selects the register set in the accesses below.
uint8_t halv_ptp_tmr_index(halv_hw* hw) { return (hw->func_caps.ts_func_flags >> 3) & 1; }

// The increment value is 40 bits wide: 32 from the low register and 8 from the high one, whose
// remaining bits are masked off.
uint64_t halv_read_incval(halv_hw* hw) {
    const uint8_t t = halv_ptp_tmr_index(hw);
    const uint64_t low = halv_rd32(hw, HALV_GLTSYN_INCVAL_L(t));
    const uint64_t high = halv_rd32(hw, HALV_GLTSYN_INCVAL_H(t)) & 0xFF;
    return high << 32 | low;
}

// Public form of the port read: adds the null check and takes the sideband lock.
int32_t halv_read_port_phy_reg(halv_hw* hw, uint8_t port, uint32_t reg, uint32_t* value) {
    if (value == nullptr) return HALV_ERR_PARAM;
    return TimingPortRead(hw, port, reg, value, true);
}

int32_t halv_write_port_phy_reg(halv_hw* hw, uint8_t port, uint32_t reg, uint32_t value) {
    return TimingPortWrite(hw, port, reg, value, true);
}

int32_t halv_read_port_phy_reg64(halv_hw* hw, uint8_t port, uint32_t low_reg, uint64_t* value) {
    // Only the low halves of known register pairs are accepted. With another address the second
    // read, 4 bytes higher, would join two unrelated registers into one value.
    switch (low_reg) {
        case 0x440: case 0x44C: case 0x460: case 0x46C: case 0x480: case 0x488:
        case 0x4B4: case 0x4C4: case 0x4CC: case 0x4D8: case 0x4E8: case 0x4F0:
            break;
        default:
            halv_debug(hw, kTimingLogError, "Invalid 64b register addr 0x%08x\n", low_reg);
            return HALV_ERR_PARAM;
    }
    if (value == nullptr) return HALV_ERR_PARAM;
    // Both halves are collected in locals, so *value changes only when both reads succeeded.
    uint32_t low = 0, high = 0;
    int32_t status = TimingPortRead(hw, port, low_reg, &low, true);
    if (status != HALV_SUCCESS) {
        halv_debug(hw, kTimingLogError, "Failed to read from low register 0x%08x\n, status %d", low_reg, status);
        return status;
    }
    status = TimingPortRead(hw, port, low_reg + 4, &high, true);
    if (status != HALV_SUCCESS) {
        halv_debug(hw, kTimingLogError, "Failed to read from high register 0x%08x\n, status %d", low_reg + 4, status);
        return status;
    }
    *value = uint64_t{high} << 32 | low;
    return HALV_SUCCESS;
}

// Unlike the 64-bit read, this does not check low_reg against a list; the caller must pass the low
// register of a pair.
int32_t halv_write_port_phy_reg64(halv_hw* hw, uint8_t port, uint32_t low_reg, uint64_t value) {
    return TimingPortWrite64(hw, port, low_reg, value, true);
}

int32_t halv_read_quad_reg(halv_hw* hw, uint8_t quad, uint32_t reg, uint32_t* value) {
    uint8_t dest = 0;
    uint32_t addr = 0;
    // The null check comes first and skips the address translation; a null pointer and a bad quad
    // give the same error.
    if (value == nullptr || halv_quad_reg_addr(hw, quad, reg, &dest, &addr) != HALV_SUCCESS) return HALV_ERR_PARAM;
    return TimingSideband(hw, dest, addr, 0, value, true);
}

int32_t halv_write_quad_reg(halv_hw* hw, uint8_t quad, uint32_t reg, uint32_t value) {
    uint8_t dest = 0;
    uint32_t addr = 0;
    if (halv_quad_reg_addr(hw, quad, reg, &dest, &addr) != HALV_SUCCESS) return HALV_ERR_PARAM;
    return TimingSideband(hw, dest, addr, 1, &value, true);
}

// ---- timer commands ----

void halv_ptp_src_cmd(halv_hw* hw, uint32_t cmd) {
    // The bound keeps the index inside kTimingMacCodes. An unknown command is logged and leaves
    // the register as it was.
    if (cmd > HALV_PTP_NOP) {
        halv_warn(hw, "Unknown timer command %u\n", cmd);
        return;
    }
    // The timer index sits at bit 8 above the command code: command 0 on timer 1 is written as
    // 0x101. This loads the command; the sync write in halv_ptp_exec_tmr_cmd starts it.
    halv_wr32(hw, HALV_GLTSYN_CMD, uint32_t{halv_ptp_tmr_index(hw)} << 8 | kTimingMacCodes[cmd]);
}

int32_t halv_write_port_tmr_cmd(halv_hw* hw, uint8_t port, uint32_t cmd, bool lock) {
    // The port table ends with the read command, so HALV_PTP_NOP is refused here although
    // halv_ptp_src_cmd accepts it.
    if (cmd > HALV_PTP_READ_TIME) {
        halv_warn(hw, "Unknown timer command %u\n", cmd);
        return HALV_ERR_PARAM;
    }
    // Bit 3 of the four-bit port code selects the timer: command 1 has code 2, which becomes 0xA
    // on timer 1.
    const uint32_t code = (kTimingPortCodes[cmd] & ~8u) | uint32_t{halv_ptp_tmr_index(hw)} << 3;
    struct Direction {
        uint32_t reg;
        const char* read_text;
        const char* write_text;
    };
    const Direction directions[2] = {
        {HALV_P_REG_TX_TMR_CMD, "Failed to read TX_TMR_CMD, status %d\n", "Failed to write back TX_TMR_CMD, status %d\n"},
        {HALV_P_REG_RX_TMR_CMD, "Failed to read RX_TMR_CMD, status %d\n", "Failed to write back RX_TMR_CMD, status %d\n"},
    };
    // Tx and Rx have separate command registers that must hold the same command. If Rx fails, Tx
    // is already loaded, so the caller must not go on to the sync.
    for (const Direction& d : directions) {
        uint32_t value = 0;
        int32_t status = TimingPortRead(hw, port, d.reg, &value, lock);
        if (status != HALV_SUCCESS) {
            halv_debug(hw, kTimingLogError, d.read_text, status);
            return status;
        }
        // Only the low four bits belong to the command; the rest of the register is written back
        // as read.
        value = (value & ~0xFu) | code;
        status = TimingPortWrite(hw, port, d.reg, value, lock);
        if (status != HALV_SUCCESS) {
            halv_debug(hw, kTimingLogError, d.write_text, status);
            return status;
        }
    }
    return HALV_SUCCESS;
}

// Starts what the MAC and PHY have been loaded with, then clears the MAC command so that a later
// sync does not find it there. The flushes keep the two writes in order.
void halv_ptp_exec_tmr_cmd(halv_hw* hw) {
    TimingSync(hw);
    halv_wr32(hw, HALV_GLTSYN_CMD, 0);
    TimingFlush(hw);
}

// Loads the command into the MAC and then into the PHY, and triggers both with one sync so that
// the timers act together. The shadow values the command uses must be written before this call. If
// a PHY write fails the sync is left out, and the command does not run on the ports already
// loaded.
int32_t halv_ptp_tmr_cmd(halv_hw* hw, uint32_t cmd, bool lock) {
    halv_ptp_src_cmd(hw, cmd);
    int32_t status = HALV_SUCCESS;
    if (hw->phy_model == HALV_PHY_MODEL_ZOREL) {
        // The status is part of the loop condition, so the first port that fails ends the loop.
        for (uint8_t port = 0; port < HALV_ZOREL_PORTS && status == HALV_SUCCESS; ++port) {
            if ((hw->ena_lports & (1u << port)) != 0) status = halv_write_port_tmr_cmd(hw, port, cmd, lock);
        }
    } else if (hw->phy_model == HALV_PHY_MODEL_ZARIN) {
        if (cmd > HALV_PTP_READ_TIME) {
            halv_warn(hw, "Unknown timer command %u\n", cmd);
            status = HALV_ERR_PARAM;
        } else {
            uint32_t value = 0;
            status = TimingSideband(hw, HALV_ZARIN_DEST, HALV_ZARIN_CMD, 0, &value, lock);
            if (status != HALV_SUCCESS) {
                halv_debug(hw, kTimingLogError, "Failed to read GLTSYN_CMD, status %d\n", status);
            } else {
                // The Zarin command takes the low eight bits of its register and carries no timer
                // index, unlike the MAC and port commands; the upper 24 bits are kept.
                value = (value & ~0xFFu) | kTimingZarinCodes[cmd];
                status = TimingSideband(hw, HALV_ZARIN_DEST, HALV_ZARIN_CMD, 1, &value, lock);
                if (status != HALV_SUCCESS) {
                    halv_debug(hw, kTimingLogError, "Failed to write back GLTSYN_CMD, status %d\n", status);
                }
            }
        }
    } else {
        return HALV_ERR_NOT_SUPPORTED;
    }
    if (status != HALV_SUCCESS) {
        halv_debug(hw, kTimingLogError, "Failed to prepare PHY ports for timer command %u, status %d\n", cmd, status);
        return status;
    }
    halv_ptp_exec_tmr_cmd(hw);
    return HALV_SUCCESS;
}

// ---- start time, increment value, adjustments ----

int32_t halv_ptp_init_time(halv_hw* hw, uint64_t time, bool also_mac) {
    // The model is checked before the first register write, so an unsupported PHY leaves the MAC
    // shadow registers alone too.
    if (!TimingModelKnown(hw)) return HALV_ERR_NOT_SUPPORTED;
    const uint8_t t = halv_ptp_tmr_index(hw);
    // The MAC part is optional. Without it the shadow time registers keep their contents, and the
    // command at the end still addresses both MAC and PHY.
    if (also_mac) {
        halv_wr32(hw, HALV_GLTSYN_SHTIME_L(t), static_cast<uint32_t>(time));
        halv_wr32(hw, HALV_GLTSYN_SHTIME_H(t), static_cast<uint32_t>(time >> 32));
        halv_wr32(hw, HALV_GLTSYN_SHTIME_0(t), 0);
    }
    const uint32_t low8 = static_cast<uint32_t>(time & 0xFF);
    if (hw->phy_model == HALV_PHY_MODEL_ZARIN) {
        int32_t status = TimingZarinWrite(hw, HALV_ZARIN_SHTIME_0(t), 0);
        if (status != HALV_SUCCESS) {
            halv_debug(hw, kTimingLogError, "Failed to write SHTIME_0, status %d\n", status);
            return status;
        }
        status = TimingZarinWrite(hw, HALV_ZARIN_SHTIME_L(t), low8);
        if (status != HALV_SUCCESS) {
            halv_debug(hw, kTimingLogError, "Failed to write SHTIME_L, status %d\n", status);
            return status;
        }
    } else {
        const uint64_t port_time = uint64_t{low8} << 32;
        const int32_t status = TimingPortsEach(
            hw,
            [](halv_hw* h, uint8_t port, const void* value) {
                const uint64_t v = *static_cast<const uint64_t*>(value);
                // Tx and Rx get the same value through their pre-increment registers, which the
                // time adjustments use as well. A start time therefore has to be followed by its
                // command before an adjustment is prepared.
                int32_t s = TimingPortWrite64(h, port, HALV_P_REG_TX_TIMER_INC_PRE_L, v, true);
                if (s == HALV_SUCCESS) s = TimingPortWrite64(h, port, HALV_P_REG_RX_TIMER_INC_PRE_L, v, true);
                if (s != HALV_SUCCESS) {
                    halv_debug(h, kTimingLogError, "Failed to write init time for port %u, status %d\n", port, s);
                }
                return s;
            },
            &port_time);
        // On a failed port the command is not issued, so the ports written so far do not start
        // with the new time.
        if (status != HALV_SUCCESS) return status;
    }
    return halv_ptp_tmr_cmd(hw, HALV_PTP_INIT_TIME, true);
}

int32_t halv_ptp_write_incval(halv_hw* hw, uint64_t incval, bool also_mac) {
    if (!TimingModelKnown(hw)) return HALV_ERR_NOT_SUPPORTED;
    const uint8_t t = halv_ptp_tmr_index(hw);
    if (also_mac) {
        // The increment value travels through the shadow adjust registers, the same ones
        // halv_ptp_adj_clock fills. The two operations must not overlap; which of them takes
        // effect is decided by the command that follows.
        halv_wr32(hw, HALV_GLTSYN_SHADJ_L(t), static_cast<uint32_t>(incval));
        halv_wr32(hw, HALV_GLTSYN_SHADJ_H(t), static_cast<uint32_t>(incval >> 32));
    }
    if (hw->phy_model == HALV_PHY_MODEL_ZOREL) {
        const int32_t status = TimingPortsEach(
            hw,
            [](halv_hw* h, uint8_t port, const void* value) {
                const uint64_t v = *static_cast<const uint64_t*>(value);
                // The port splits the value at bit 8, not at bit 32: 0x123456789 goes out as 0x89
                // in the low register and 0x1234567 in the high one. halv_read_port_incval joins
                // them the same way.
                int32_t s = TimingPortWrite(h, port, HALV_P_REG_TIMETUS_L, static_cast<uint32_t>(v & 0xFF), true);
                if (s == HALV_SUCCESS) {
                    s = TimingPortWrite(h, port, HALV_P_REG_TIMETUS_U, static_cast<uint32_t>(v >> 8), true);
                }
                if (s != HALV_SUCCESS) {
                    halv_debug(h, kTimingLogError, "Failed to write incval for port %u, status %d\n", port, s);
                }
                return s;
            },
            &incval);
        if (status != HALV_SUCCESS) return status;
    } else {
        // Zarin takes the value split at bit 32, like the MAC's shadow registers.
        int32_t status = TimingZarinWrite(hw, HALV_ZARIN_SHADJ_L(t), static_cast<uint32_t>(incval));
        if (status != HALV_SUCCESS) {
            halv_debug(hw, kTimingLogError, "Failed to write incval to PHY SHADJ_L, status %d\n", status);
            return status;
        }
        status = TimingZarinWrite(hw, HALV_ZARIN_SHADJ_H(t), static_cast<uint32_t>(incval >> 32));
        if (status != HALV_SUCCESS) {
            halv_debug(hw, kTimingLogError, "Failed to write incval PHY SHADJ_H, status %d\n", status);
            return status;
        }
    }
    // Until this command runs the new increment is just prepared; the error returns above leave
    // the running timers at their old rate.
    return halv_ptp_tmr_cmd(hw, HALV_PTP_INIT_INCVAL, true);
}

// For callers that do not hold the PTP semaphore. If it cannot be had nothing is written and
// HALV_ERR_NOT_READY is returned; otherwise it is released whether or not the write succeeded.
int32_t halv_ptp_write_incval_locked(halv_hw* hw, uint64_t incval, bool also_mac) {
    if (!halv_ptp_lock(hw)) return HALV_ERR_NOT_READY;
    const int32_t status = halv_ptp_write_incval(hw, incval, also_mac);
    halv_ptp_unlock(hw);
    return status;
}

namespace {

// Zarin shadow adjust low 0, high adj, with the texts of the caller.
int32_t TimingZarinAdjust(halv_hw* hw, uint8_t t, int32_t adj) {
    int32_t status = TimingZarinWrite(hw, HALV_ZARIN_SHADJ_L(t), 0);
    if (status != HALV_SUCCESS) {
        halv_debug(hw, kTimingLogError, "Failed to write adj to PHY SHADJ_L, status %d\n", status);
        return status;
    }
    // The cast keeps the two's complement pattern, so an adjustment of -1 is written as
    // 0xFFFFFFFF.
    status = TimingZarinWrite(hw, HALV_ZARIN_SHADJ_H(t), static_cast<uint32_t>(adj));
    if (status != HALV_SUCCESS) {
        halv_debug(hw, kTimingLogError, "Failed to write adj to PHY SHADJ_H, status %d\n", status);
    }
    return status;
}

int32_t TimingPortsAdjust(halv_hw* hw, int32_t adj, bool lock) {
    // Puts the adjustment in the upper 32 bits and zero in the fraction below. 5 becomes
    // 0x500000000; -1 is sign-extended first and becomes 0xFFFFFFFF00000000.
    const uint64_t value = static_cast<uint64_t>(static_cast<int64_t>(adj)) << 32;
    for (uint8_t port = 0; port < HALV_ZOREL_PORTS; ++port) {
        if ((hw->ena_lports & (1u << port)) == 0) continue;
        const int32_t status = halv_write_port_time_adj(hw, port, value, lock);
        if (status != HALV_SUCCESS) return status;
    }
    return HALV_SUCCESS;
}

}  // namespace

// Prepares the same signed adjustment in the MAC and the PHY, then lets one command apply it to
// both. A PHY failure returns before the command, so neither side moves.
int32_t halv_ptp_adj_clock(halv_hw* hw, int32_t adj, bool lock) {
    if (!TimingModelKnown(hw)) return HALV_ERR_NOT_SUPPORTED;
    const uint8_t t = halv_ptp_tmr_index(hw);
    // The low word is the fraction and is written as zero on purpose, since it may still hold the
    // low half of an increment value.
    halv_wr32(hw, HALV_GLTSYN_SHADJ_L(t), 0);
    halv_wr32(hw, HALV_GLTSYN_SHADJ_H(t), static_cast<uint32_t>(adj));
    const int32_t status =
        hw->phy_model == HALV_PHY_MODEL_ZOREL ? TimingPortsAdjust(hw, adj, lock) : TimingZarinAdjust(hw, t, adj);
    if (status != HALV_SUCCESS) return status;
    return halv_ptp_tmr_cmd(hw, HALV_PTP_ADJ_TIME, lock);
}

// Like halv_ptp_adj_clock, but the timers also receive a target time, and the command makes the
// adjustment wait for it. The 64-bit target goes to the MAC, while the PHY gets its low 32 bits.
int32_t halv_ptp_adj_clock_at_time(halv_hw* hw, uint64_t target, int32_t adj) {
    if (!TimingModelKnown(hw)) return HALV_ERR_NOT_SUPPORTED;
    const uint8_t t = halv_ptp_tmr_index(hw);
    halv_wr32(hw, HALV_GLTSYN_SHADJ_L(t), 0);
    halv_wr32(hw, HALV_GLTSYN_SHADJ_H(t), static_cast<uint32_t>(adj));
    halv_wr32(hw, HALV_GLTSYN_SHTIME_0(t), 0);
    halv_wr32(hw, HALV_GLTSYN_SHTIME_L(t), static_cast<uint32_t>(target));
    halv_wr32(hw, HALV_GLTSYN_SHTIME_H(t), static_cast<uint32_t>(target >> 32));
    if (hw->phy_model == HALV_PHY_MODEL_ZOREL) {
        int32_t status = TimingPortsAdjust(hw, adj, true);
        if (status != HALV_SUCCESS) return status;
        // The port timer keeps its time in the upper half, so a target of 0x123456789 loses its
        // top digit and is written as 0x2345678900000000.
        const uint64_t target_time = uint64_t{static_cast<uint32_t>(target)} << 32;
        for (uint8_t port = 0; port < HALV_ZOREL_PORTS; ++port) {
            if ((hw->ena_lports & (1u << port)) == 0) continue;
            // The target has its own registers, apart from the pre-increment ones that hold the
            // adjustment, so writing one does not disturb the other.
            status = TimingPortWrite64(hw, port, HALV_P_REG_TX_TIMER_CNT_ADJ_L, target_time, true);
            if (status == HALV_SUCCESS) {
                status = TimingPortWrite64(hw, port, HALV_P_REG_RX_TIMER_CNT_ADJ_L, target_time, true);
            }
            if (status != HALV_SUCCESS) {
                halv_debug(hw, kTimingLogError, "Failed to write target time for port %u, status %d\n", port, status);
                return status;
            }
        }
    } else {
        // The order on Zarin is adjustment, then fraction, then seconds word of the target; a
        // failure at one of these steps returns before the command is issued.
        int32_t status = TimingZarinAdjust(hw, t, adj);
        if (status != HALV_SUCCESS) return status;
        status = TimingZarinWrite(hw, HALV_ZARIN_SHTIME_0(t), 0);
        if (status != HALV_SUCCESS) {
            halv_debug(hw, kTimingLogError, "Failed to write target time to SHTIME_0, status %d\n", status);
            return status;
        }
        status = TimingZarinWrite(hw, HALV_ZARIN_SHTIME_L(t), static_cast<uint32_t>(target));
        if (status != HALV_SUCCESS) {
            halv_debug(hw, kTimingLogError, "Failed to write target time to SHTIME_L, status %d\n", status);
            return status;
        }
    }
    return halv_ptp_tmr_cmd(hw, HALV_PTP_ADJ_TIME_AT_TIME, true);
}

// Gives Tx and Rx the same adjustment so that the two timers of a port stay in step. It merely
// prepares the value; the caller issues the timer command afterwards.
int32_t halv_write_port_time_adj(halv_hw* hw, uint8_t port, uint64_t adj, bool lock) {
    int32_t status = TimingPortWrite64(hw, port, HALV_P_REG_TX_TIMER_INC_PRE_L, adj, lock);
    if (status == HALV_SUCCESS) status = TimingPortWrite64(hw, port, HALV_P_REG_RX_TIMER_INC_PRE_L, adj, lock);
    if (status != HALV_SUCCESS) {
        halv_debug(hw, kTimingLogError, "Failed to write time adjust for port %u, status %d\n", port, status);
    }
    return status;
}

// Sets the same window length on the enabled ports and stops at the first failure.
// halv_ptp_enable_phy_timers calls it as its last step for Zorel.
int32_t halv_set_vernier_wl(halv_hw* hw) {
    for (uint8_t port = 0; port < HALV_ZOREL_PORTS; ++port) {
        if ((hw->ena_lports & (1u << port)) == 0) continue;
        const int32_t status = TimingPortWrite(hw, port, HALV_P_REG_WL, kTimingVernierWindow, true);
        if (status != HALV_SUCCESS) {
            halv_debug(hw, kTimingLogError, "Failed to set vernier window length for port %u, status %d\n", port,
                       status);
            return status;
        }
    }
    return HALV_SUCCESS;
}

int32_t halv_ptp_clear_offset_ready(halv_hw* hw) {
    // Zarin has nothing to clear here, so this counts as success and not as an unsupported model.
    if (hw->phy_model == HALV_PHY_MODEL_ZARIN) return HALV_SUCCESS;
    if (hw->phy_model != HALV_PHY_MODEL_ZOREL) return HALV_ERR_NOT_SUPPORTED;
    // A refused request ends the clearing with its own status.
    for (uint8_t port = 0; port < HALV_ZOREL_PORTS; ++port) {
        // This loop does not look at ena_lports: the ready flags are cleared on disabled ports
        // too.
        int32_t status = TimingPortWrite(hw, port, HALV_P_REG_TX_OR, 0, true);
        if (status != HALV_SUCCESS) {
            halv_debug(hw, kTimingLogError, "Failed to clear PHY TX_OFFSET_READY register\n");
            return status;
        }
        status = TimingPortWrite(hw, port, HALV_P_REG_RX_OR, 0, true);
        if (status != HALV_SUCCESS) {
            halv_debug(hw, kTimingLogError, "Failed to clear PHY RX_OFFSET_READY register\n");
            return status;
        }
    }
    return HALV_SUCCESS;
}

// ---- timestamps ----

int32_t halv_read_phy_tstamp(halv_hw* hw, uint8_t block, uint8_t index, uint64_t* tstamp) {
    if (tstamp == nullptr) return HALV_ERR_PARAM;
    uint32_t low = 0, high = 0;
    int32_t status = HALV_SUCCESS;
    // On Zorel, block is a quad number, and the low register contributes 8 bits with the high one
    // above them. Low 0x89 and high 0x01234567 give 0x0123456789.
    if (hw->phy_model == HALV_PHY_MODEL_ZOREL) {
        status = halv_read_quad_reg(hw, block, HALV_Q_REG_TS_L(index), &low);
        if (status != HALV_SUCCESS) {
            halv_debug(hw, kTimingLogError, "Failed to read low PTP timestamp register, status %d\n", status);
            return status;
        }
        status = halv_read_quad_reg(hw, block, HALV_Q_REG_TS_H(index), &high);
        if (status != HALV_SUCCESS) {
            halv_debug(hw, kTimingLogError, "Failed to read high PTP timestamp register, status %d\n", status);
            return status;
        }
        *tstamp = (low & 0xFFu) | uint64_t{high} << 8;
        return HALV_SUCCESS;
    }
    if (hw->phy_model != HALV_PHY_MODEL_ZARIN) return HALV_ERR_NOT_SUPPORTED;
    // This capability bit selects the low latency path, which uses MAC registers instead of
    // sideband messages. block plays no part in it.
    if ((hw->dev_caps.ts_dev_flags & 0x20) != 0) {
        // The top byte holds the request bit 0x80 and the six-bit index, so index 5 is written as
        // 0x85000000.
        halv_wr32(hw, HALV_ZARIN_LL_REQ, (0x80u | (index & 0x3Fu)) << 24);
        for (uint32_t poll = 0; poll < kTimingLowLatencyPolls; ++poll) {
            const uint32_t request = halv_rd32(hw, HALV_ZARIN_LL_REQ);
            // The device clears bit 31 when the result is there. Until then the contents of the
            // result register do not belong to this request.
            if ((request & 0x80000000u) == 0) {
                // The low 32 bits come from the result register, while bits 16-23 of the request
                // register supply the upper eight. Bit 0 is set in the returned value whatever the
                // device delivered.
                const uint64_t result = halv_rd32(hw, HALV_ZARIN_LL_RESULT);
                *tstamp = uint64_t{(request >> 16) & 0xFF} << 32 | (result | 1);
                return HALV_SUCCESS;
            }
            halv_usec_delay(kTimingLowLatencyDelayUs);
        }
        halv_debug(hw, kTimingLogError, "Failed to read PTP timestamp using low latency read\n");
        return HALV_ERR_NOT_READY;
    }
    // The sideband path: the high word lies 4 bytes above the low one and counts with its low
    // eight bits, which again makes 40 bits.
    status = TimingZarinRead(hw, HALV_ZARIN_TS_L(block, index), &low);
    if (status != HALV_SUCCESS) {
        halv_debug(hw, kTimingLogError, "Failed to read low PTP timestamp register, status %d\n", status);
        return status;
    }
    status = TimingZarinRead(hw, HALV_ZARIN_TS_L(block, index) + 4, &high);
    if (status != HALV_SUCCESS) {
        halv_debug(hw, kTimingLogError, "Failed to read high PTP timestamp register, status %d\n", status);
        return status;
    }
    *tstamp = uint64_t{high & 0xFF} << 32 | low;
    return HALV_SUCCESS;
}

// On Zorel the read is the whole operation and its value is dropped. On Zarin the read is followed
// by writing zero to both halves, and a failed read keeps the registers from being written.
int32_t halv_clear_phy_tstamp(halv_hw* hw, uint8_t block, uint8_t index) {
    uint64_t tstamp = 0;
    int32_t status = halv_read_phy_tstamp(hw, block, index, &tstamp);
    if (hw->phy_model == HALV_PHY_MODEL_ZOREL) {
        if (status != HALV_SUCCESS) {
            halv_debug(hw, kTimingLogError, "Failed to read the timestamp register for quad %u, idx %u, status %d\n",
                       block, index, status);
        }
        return status;
    }
    if (status != HALV_SUCCESS) {
        halv_debug(hw, kTimingLogError, "Failed to read the timestamp register for lport %u, idx %u, status %d\n",
                   block, index, status);
        return status;
    }
    // If the second write fails the low half is already zero while the high half still holds the
    // old timestamp; the returned status reports it.
    status = TimingZarinWrite(hw, HALV_ZARIN_TS_L(block, index), 0);
    if (status != HALV_SUCCESS) {
        halv_debug(hw, kTimingLogError, "Failed to clear low PTP timestamp register for lport %u, idx %u, status %d\n",
                   block, index, status);
        return status;
    }
    status = TimingZarinWrite(hw, HALV_ZARIN_TS_L(block, index) + 4, 0);
    if (status != HALV_SUCCESS) {
        halv_debug(hw, kTimingLogError,
                   "Failed to clear high PTP timestamp register for lport %u, idx %u, status %d\n", block, index,
                   status);
    }
    return status;
}

int32_t halv_read_tx_memory_status(halv_hw* hw, uint8_t quad, uint64_t* status_out) {
    if (status_out == nullptr) return HALV_ERR_PARAM;
    // Zarin answers with all bits set and without a register access, so a caller that tests a bit
    // per slot finds it set.
    if (hw->phy_model == HALV_PHY_MODEL_ZARIN) {
        *status_out = ~uint64_t{0};
        return HALV_SUCCESS;
    }
    if (hw->phy_model != HALV_PHY_MODEL_ZOREL) return HALV_ERR_NOT_SUPPORTED;
    uint32_t high = 0, low = 0;
    // The two halves are read one after the other, so the 64 bits are not one instant; a bit may
    // change between the reads. The output is written after both succeeded.
    int32_t status = halv_read_quad_reg(hw, quad, HALV_Q_REG_TX_MEMORY_STATUS_U, &high);
    if (status != HALV_SUCCESS) {
        halv_debug(hw, kTimingLogError, "Failed to read TX_MEMORY_STATUS_U for quad %u, status %d\n", quad, status);
        return status;
    }
    status = halv_read_quad_reg(hw, quad, HALV_Q_REG_TX_MEMORY_STATUS_L, &low);
    if (status != HALV_SUCCESS) {
        halv_debug(hw, kTimingLogError, "Failed to read TX_MEMORY_STATUS_L for quad %u, status %d\n", quad, status);
        return status;
    }
    *status_out = uint64_t{high} << 32 | low;
    return HALV_SUCCESS;
}

// ---- port increment value, captures and time ----

int32_t halv_read_port_incval(halv_hw* hw, uint8_t port, uint64_t* incval) {
    if (incval == nullptr) return HALV_ERR_PARAM;
    uint32_t low = 0, high = 0;
    // Reads back what halv_ptp_write_incval stored in a port, in its 8 and 32 bit parts. One
    // message serves both reads, so a logged failure of TIMETUS_L can also come from TIMETUS_U.
    int32_t status = TimingPortRead(hw, port, HALV_P_REG_TIMETUS_L, &low, true);
    if (status == HALV_SUCCESS) status = TimingPortRead(hw, port, HALV_P_REG_TIMETUS_U, &high, true);
    if (status != HALV_SUCCESS) {
        halv_debug(hw, kTimingLogError, "Failed to read TIMETUS_L, status %d\n", status);
        return status;
    }
    *incval = uint64_t{high} << 8 | (low & 0xFF);
    halv_debug(hw, kTimingLogError, "read INCVAL = 0x%016llx\n", static_cast<unsigned long long>(*incval));
    return HALV_SUCCESS;
}

// Adds the model check that halv_read_port_incval leaves to its caller; on a PHY other than Zorel
// the port registers are not touched.
int32_t halv_get_port_incval(halv_hw* hw, uint8_t port, uint64_t* incval) {
    if (hw->phy_model != HALV_PHY_MODEL_ZOREL) return HALV_ERR_NOT_SUPPORTED;
    return halv_read_port_incval(hw, port, incval);
}

int32_t halv_read_port_captures(halv_hw* hw, uint8_t port, uint64_t* tx, uint64_t* rx) {
    if (tx == nullptr || rx == nullptr) return HALV_ERR_PARAM;
    // Fetches the values the port latched at the last read command, so that command has to be
    // executed first. If the Rx read fails, *tx has already been written.
    int32_t status = halv_read_port_phy_reg64(hw, port, HALV_P_REG_TX_CAPTURE_L, tx);
    if (status != HALV_SUCCESS) {
        halv_debug(hw, kTimingLogError, "Failed to read REG_TX_CAPTURE, status %d\n", status);
        return status;
    }
    halv_debug(hw, kTimingLogError, "tx_init = 0x%016llx\n", static_cast<unsigned long long>(*tx));
    status = halv_read_port_phy_reg64(hw, port, HALV_P_REG_RX_CAPTURE_L, rx);
    if (status != HALV_SUCCESS) {
        halv_debug(hw, kTimingLogError, "Failed to read RX_CAPTURE, status %d\n", status);
        return status;
    }
    halv_debug(hw, kTimingLogError, "rx_init = 0x%016llx\n", static_cast<unsigned long long>(*rx));
    return HALV_SUCCESS;
}

// The checked entry for callers that do not know the PHY model; halv_read_port_captures itself
// would send the port messages regardless.
int32_t halv_get_port_captures(halv_hw* hw, uint8_t port, uint64_t* tx, uint64_t* rx) {
    if (hw->phy_model != HALV_PHY_MODEL_ZOREL) return HALV_ERR_NOT_SUPPORTED;
    return halv_read_port_captures(hw, port, tx, rx);
}

// Merely loads the read command into the port. The time is captured when halv_ptp_exec_tmr_cmd
// runs afterwards, and halv_get_port_captures then fetches it.
int32_t halv_read_port_time(halv_hw* hw, uint8_t port) {
    if (hw->phy_model != HALV_PHY_MODEL_ZOREL) return HALV_ERR_NOT_SUPPORTED;
    return halv_write_port_tmr_cmd(hw, port, HALV_PTP_READ_TIME, true);
}

// Loads the read command into the MAC and one port, then starts both with a single sync so that
// the two times belong to the same moment. The results are collected after that sync.
int32_t halv_read_phy_and_phc_time(halv_hw* hw, uint8_t port, uint64_t* phy_time, uint64_t* phc_time) {
    if (phy_time == nullptr || phc_time == nullptr) return HALV_ERR_PARAM;
    const uint8_t t = halv_ptp_tmr_index(hw);
    // Writes the MAC's read code directly; it equals the table entry for HALV_PTP_READ_TIME that
    // halv_ptp_src_cmd would use.
    halv_wr32(hw, HALV_GLTSYN_CMD, uint32_t{t} << 8 | 0x80);
    int32_t status = halv_write_port_tmr_cmd(hw, port, HALV_PTP_READ_TIME, true);
    if (status != HALV_SUCCESS) return status;
    // After the sync the MAC's captured time stands in its shadow registers: SHTIME_0 is the
    // fraction in the low half, and SHTIME_L goes into the upper half, the same layout as the port
    // captures.
    halv_ptp_exec_tmr_cmd(hw);
    *phc_time = halv_rd32(hw, HALV_GLTSYN_SHTIME_0(t)) | uint64_t{halv_rd32(hw, HALV_GLTSYN_SHTIME_L(t))} << 32;
    uint64_t tx = 0, rx = 0;
    status = halv_read_port_captures(hw, port, &tx, &rx);
    if (status != HALV_SUCCESS) return status;
    // A difference between the two port timers is logged but is not an error; the Tx time is the
    // one returned.
    if (tx != rx) {
        halv_warn(hw, "PHY port %u Tx and Rx timers do not match, tx_time 0x%016llX, rx_time 0x%016llX\n", port,
                  static_cast<unsigned long long>(tx), static_cast<unsigned long long>(rx));
    }
    *phy_time = tx;
    return HALV_SUCCESS;
}

// ---- semaphore ----

bool halv_ptp_lock(halv_hw* hw) {
    // No write claims the semaphore: a read that comes back with bit 0 clear is taken as
    // ownership. A set bit means busy, and the loop waits before the next read.
    for (uint32_t attempt = 0; attempt < kTimingSemaphoreTries; ++attempt) {
        if ((halv_rd32(hw, HALV_PFTSYN_SEM(hw->pf_id)) & 1) == 0) return true;
        halv_msec_delay(kTimingSemaphoreDelayMs);
    }
    return false;
}

// Call this only after halv_ptp_lock returned true, because the write gives the semaphore up
// without checking who holds it.
void halv_ptp_unlock(halv_hw* hw) { halv_wr32(hw, HALV_PFTSYN_SEM(hw->pf_id), 0); }

// ---- enabling ----

int32_t halv_ptp_enable_phy_timers(halv_hw* hw) {
    // Switches on the MAC timer first and then the PHY side. If the PHY part fails the MAC timer
    // stays enabled, and the caller gets the PHY's status.
    if (!TimingModelKnown(hw)) return HALV_ERR_NOT_SUPPORTED;
    const uint8_t t = halv_ptp_tmr_index(hw);
    halv_wr32(hw, HALV_GLTSYN_ENA(t), 1);
    (void)halv_rd32(hw, HALV_GLTSYN_STAT(t));
    if (hw->phy_model == HALV_PHY_MODEL_ZOREL) {
        // Sets bits 1 and 2 by reading and writing back, so the other bits of the register keep
        // their state.
        halv_wr32(hw, HALV_ZOREL_TSYN_ENA, halv_rd32(hw, HALV_ZOREL_TSYN_ENA) | 0x6);
        return halv_set_vernier_wl(hw);
    }
    // On Zarin the sync delay is set to zero before the PHY timer is switched on.
    halv_wr32(hw, HALV_GLTSYN_SYNC_DLAY, 0);
    const int32_t status = halv_enable_zarin_phy_time_sync(hw);
    if (status != HALV_SUCCESS) halv_debug(hw, kTimingLogError, "PTP failed in ena_phy_time_syn %d\n", status);
    return status;
}

// Enables the PHY timer with the same index as the MAC timer. It does not check the model, so it
// is meant for Zarin alone.
int32_t halv_enable_zarin_phy_time_sync(halv_hw* hw) {
    return TimingZarinWrite(hw, HALV_ZARIN_ENA(halv_ptp_tmr_index(hw)), 1);
}

// ---- quads ----

int32_t halv_toggle_quad_ctrl(halv_hw* hw, uint8_t quad) {
    // Pulses bit 0: the first write sets it, the second clears it while writing ones to the other
    // bits. If the first write fails the second is skipped.
    int32_t status = halv_write_quad_reg(hw, quad, HALV_Q_REG_CTRL, 1);
    if (status == HALV_SUCCESS) status = halv_write_quad_reg(hw, quad, HALV_Q_REG_CTRL, 0xFFFFFFFE);
    return status;
}

int32_t halv_toggle_all_quad_ctrl(halv_hw* hw) {
    if (hw->phy_model != HALV_PHY_MODEL_ZOREL) return HALV_ERR_NOT_SUPPORTED;
    // Unlike the port loops, this one carries on after a failure so that the remaining quads still
    // get their pulse. The last error seen is returned.
    int32_t last = HALV_SUCCESS;
    for (uint8_t quad = 0; quad < HALV_ZOREL_QUADS; ++quad) {
        // lport_groups has one bit per quad; quads without their bit are skipped.
        if ((hw->lport_groups & (1u << quad)) == 0) continue;
        // The same two values as in halv_toggle_quad_ctrl, but here the clearing write is sent
        // even if the setting one failed.
        for (uint32_t value : {1u, 0xFFFFFFFEu}) {
            const int32_t status = halv_write_quad_reg(hw, quad, HALV_Q_REG_CTRL, value);
            if (status != HALV_SUCCESS) {
                halv_debug(hw, kTimingLogError, "Failed to write quad %u control, status %d\n", quad, status);
                last = status;
            }
        }
    }
    return last;
}

int32_t halv_set_quad_tx_mem_field(halv_hw* hw, uint8_t quad, bool enable, uint8_t value) {
    uint32_t reg = 0;
    int32_t status = halv_read_quad_reg(hw, quad, HALV_Q_REG_TX_MEM_GBL_CFG, &reg);
    if (status != HALV_SUCCESS) return status;
    if (enable) {
        // Clears bits 9 to 15 before the new value goes in, so that no bits of the old one remain.
        // A value of 0x10 becomes 0x2000, and with the enable bit 15 the field reads 0xA000.
        reg &= ~0xFE00u;
        reg |= uint32_t{value & 0x7Fu} << 9 | 0x8000u;
    } else {
        // Disabling clears bit 15 and nothing else: the stored field stays in the register and the
        // value argument is ignored.
        reg &= ~0x8000u;
    }
    return halv_write_quad_reg(hw, quad, HALV_Q_REG_TX_MEM_GBL_CFG, reg);
}
