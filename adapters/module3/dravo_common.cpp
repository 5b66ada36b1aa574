// The generic MAC and EEPROM operation set and the hardware bring-up the generations share.
#include "dravo_common.h"

#include "dravo_api.h"
#include "dravo_common_eeprom.h"
#include "dravo_common_fc.h"
#include "dravo_common_filters.h"
#include "dravo_common_led.h"
#include "dravo_common_protect.h"
#include "dravo_common_swfw.h"
#include "dravo_common_units.h"
#include "dravo_nerit_link.h"
#include "dravo_osdep.h"
#include "kopdeviceids.h"

namespace {

// 800 polls of 100 us give the primary-enable status about 80 ms to clear.
constexpr uint32_t kPrimaryPolls = 800;
// Both the primary-disable loop and the pending-transaction loops use this delay, so changing it
// rescales every limit that is expressed as a poll count.
constexpr uint32_t kPollUs = 100;
constexpr uint32_t kStopWaitMs = 2;
constexpr uint32_t kLoopbackSettleMs = 3;
constexpr uint32_t kBufferClearUs = 20;
// 880 polls of 100 us, or 88 ms, used when the completion timeout field holds a value with no
// entry of its own.
constexpr uint32_t kDefaultPendingPolls = 880;
// PCI defines the MSI-X table size as the low 11 bits of the message control word, stored as the
// number of entries minus one.
constexpr uint16_t kMsixTableSizeMask = 0x7FF;
constexpr uint16_t kMsixCapOlvan = 19;
constexpr uint16_t kMsixCap = 64;
constexpr uint32_t kPerQueueStats = 16;

// The PHY counters read by the statistics clear (device 3).
constexpr uint32_t kPhyCounterDevice = 3;
// In hexadecimal these are 0xE810, 0xE811, 0xE820 and 0xE821.
constexpr uint32_t kPhyCounters[] = {59408, 59409, 59424, 59425};

uint32_t TxDescriptorControl(uint32_t queue) { return DRAVO_TXDCTL_BASE + 0x40 * queue; }
uint32_t RxDescriptorControl(uint32_t queue) {
    // The upper bank is also indexed by the absolute queue number, so its base lies 0x1000 below
    // the first register used: queue 63 is at 0x01FE8 and queue 64 at 0x0D028.
    return queue < 64 ? 0x01028 + 0x40 * queue : 0x0C028 + 0x40 * queue;
}
uint32_t TxDcaControl(uint32_t queue) { return 0x0600C + 0x40 * queue; }
// Three banks with two strides, all indexed by the absolute queue number. Queue 15 is at 0x0223C,
// queue 16 at 0x0140C, queue 63 at 0x01FCC and queue 64 at 0x0D00C.
uint32_t RxDcaControl(uint32_t queue) {
    if (queue < 16) return 0x02200 + 4 * queue;
    if (queue < 64) return 0x0100C + 0x40 * queue;
    return 0x0C00C + 0x40 * queue;
}

// Reads `count` registers for the side effect of the read, which is what clears a statistics
// register; the values are dropped on purpose.
void ReadRun(dravo_hw* hw, uint32_t first, uint32_t count, uint32_t stride = 4) {
    for (uint32_t i = 0; i < count; ++i) static_cast<void>(dravo_rd32(hw, first + i * stride));
}

// Sets or clears `bits` in every transmit and receive DCA control register.
void SetRelaxedOrdering(dravo_hw* hw, bool on) {
    // The queue limits must be filled in before this runs: with a limit of 0 the loop touches no
    // register and the setting is silently not applied.
    for (uint32_t q = 0; q < hw->mac.max_tx_queues; ++q) {
        const uint32_t value = dravo_rd32(hw, TxDcaControl(q));
        dravo_wr32(hw, TxDcaControl(q),
                   on ? value | DRAVO_DCA_TXCTRL_DESC_WRO_EN : value & ~DRAVO_DCA_TXCTRL_DESC_WRO_EN);
    }
    // The receive mask 0xA000 covers two bits, 13 and 15, which are switched together, while the
    // transmit side has a single bit.
    for (uint32_t q = 0; q < hw->mac.max_rx_queues; ++q) {
        const uint32_t value = dravo_rd32(hw, RxDcaControl(q));
        dravo_wr32(hw, RxDcaControl(q),
                   on ? value | DRAVO_DCA_RXCTRL_DATA_HEAD_WRO_EN : value & ~DRAVO_DCA_RXCTRL_DATA_HEAD_WRO_EN);
    }
}

}  // namespace

// Looks the device up by vendor and device ID, so both must be set in the record first. An ID
// without a row, a row without a MAC type, or a `roles` of 0 gives false.
bool dravo_device_has_role(const dravo_hw* hw, uint32_t roles) {
    const KOP_DEVICE_ID_ROW* row = KopFindDeviceIdRow(hw->vendor_id, hw->device_id);
    return row != nullptr && row->DravoMacType != 0 && (row->DravoRoles & roles) != 0;
}

// Assigns the defaults without looking at what the slots hold, so a generation must install its
// own functions after this call; running it later would replace them. hw->reg_map must already be
// set, because the EEPROM control register is read through it.
int32_t dravo_init_ops_generic(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    dravo_mac_ops& mac = hw->mac.ops;

    // EEPROM control: bit 8 (an EEPROM is present) chooses the EEPROM read path.
    const bool eeprom_present = (dravo_rd32(hw, hw->reg_map[DRAVO_REG_EEC]) & DRAVO_EEC_PRES) != 0;
    dravo_eeprom_ops& eeprom = hw->eeprom.ops;
    eeprom.init_params = dravo_init_eeprom_params_generic;
    // The presence bit is sampled once, here. Both read slots follow the same choice, so
    // single-word and buffer reads use the same access method.
    eeprom.read = eeprom_present ? dravo_read_eerd_generic : dravo_read_eeprom_bit_bang_generic;
    eeprom.read_buffer = eeprom_present ? dravo_read_eerd_buffer_generic : dravo_read_eeprom_buffer_bit_bang_generic;
    eeprom.write = dravo_write_eeprom_generic;
    eeprom.write_buffer = dravo_write_eeprom_buffer_bit_bang_generic;
    eeprom.validate_checksum = dravo_validate_eeprom_checksum_generic;
    eeprom.update_checksum = dravo_update_eeprom_checksum_generic;
    eeprom.calc_checksum = dravo_calc_eeprom_checksum_generic;
    eeprom.get_protected_block_size = dravo_get_protected_block_size_generic;
    eeprom.read_protected_blocks = dravo_read_protected_blocks_generic;
    eeprom.write_protected_blocks = dravo_write_protected_blocks_generic;

    mac.init_hw = dravo_init_hw_generic;
    // There is no shared reset: the generation has to supply one, otherwise dravo_init_hw_generic
    // stops short of the start.
    mac.reset_hw = nullptr;
    mac.start_hw = dravo_start_hw_generic;
    mac.clear_hw_cntrs = dravo_clear_hw_cntrs_generic;
    mac.get_media_type = nullptr;
    mac.get_supported_physical_layer = nullptr;
    mac.get_mac_addr = dravo_get_mac_addr_generic;
    mac.stop_adapter = dravo_stop_adapter_generic;
    mac.get_bus_info = dravo_get_bus_info_generic;
    // dravo_decode_pcie_link_status_generic runs this slot after decoding the link, so a
    // generation can change how ports are identified without replacing the bus information call.
    mac.set_lan_id = dravo_set_lan_id_multi_port_pcie;
    mac.enable_rx_dma = dravo_enable_rx_dma_generic;
    mac.enable_rx = dravo_enable_rx_generic;
    mac.disable_rx = dravo_disable_rx_generic;
    mac.toggle_txdctl = dravo_toggle_txdctl_generic;

    mac.acquire_swfw_sync = dravo_acquire_swfw_sync;
    mac.release_swfw_sync = dravo_release_swfw_sync;

    mac.led_on = dravo_led_on_generic;
    mac.led_off = dravo_led_off_generic;
    mac.blink_led_start = dravo_blink_led_start_generic;
    mac.blink_led_stop = dravo_blink_led_stop_generic;
    mac.init_led_link_act = dravo_init_led_link_act_generic;

    mac.set_rar = dravo_set_rar_generic;
    mac.clear_rar = dravo_clear_rar_generic;
    mac.init_rx_addrs = dravo_init_rx_addrs_generic;
    mac.update_uc_addr_list = dravo_update_uc_addr_list_generic;
    mac.update_mc_addr_list = dravo_update_mc_addr_list_generic;
    mac.enable_mc = dravo_enable_mc_generic;
    mac.disable_mc = dravo_disable_mc_generic;

    mac.prot_autoc_read = prot_autoc_read_generic;
    mac.prot_autoc_write = prot_autoc_write_generic;
    mac.fc_enable = dravo_fc_enable_generic;
    mac.setup_fc = dravo_setup_fc_generic;
    mac.fc_autoneg = dravo_fc_autoneg;

    // Filled by the generation.
    mac.insert_mac_addr = nullptr;
    mac.set_zonq = nullptr;
    mac.clear_zonq = nullptr;
    mac.clear_vfta = nullptr;
    mac.set_vfta = nullptr;
    mac.set_vlvf = nullptr;
    mac.init_uta_tables = nullptr;
    mac.setup_link = nullptr;
    mac.check_link = nullptr;
    mac.get_link_capabilities = nullptr;
    mac.dmac_update_tcs = nullptr;
    mac.dmac_config_tcs = nullptr;
    mac.dmac_config = nullptr;
    return DRAVO_SUCCESS;
}

// A missing SFP module does not prevent the start. In that case the start's status replaces the
// reset's, so the caller sees success if the start succeeds. Any other reset failure skips the
// start and is returned unchanged.
int32_t dravo_init_hw_generic(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    int32_t status = dravo_reset_hw(hw);
    if (status == DRAVO_SUCCESS || status == DRAVO_ERR_SFP_NOT_PRESENT) status = dravo_start_hw(hw);
    // Runs even when the reset or start failed, and its own result is dropped so that it cannot
    // hide the bring-up status.
    if (hw->mac.ops.init_led_link_act != nullptr) static_cast<void>(hw->mac.ops.init_led_link_act(hw));
    if (status != DRAVO_SUCCESS) dravo_debug(__func__, "Failed to initialize HW, STATUS = %d\n", status);
    return status;
}

int32_t dravo_start_hw_generic(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    hw->phy.media_type = dravo_get_media_type(hw);
    static_cast<void>(dravo_clear_vfta(hw));
    static_cast<void>(dravo_clear_hw_cntrs(hw));

    // Read-modify-write keeps the other extended control bits; the flush then pushes the write out
    // to the device before flow control is set up.
    dravo_wr32(hw, DRAVO_CTRL_EXT, dravo_rd32(hw, DRAVO_CTRL_EXT) | DRAVO_CTRL_EXT_NS_DIS);
    dravo_flush(hw);

    // A generation without flow control setup may still start. Any other failure returns here,
    // before the crosstalk flag is decided and before adapter_stopped is cleared.
    const int32_t status = dravo_setup_fc(hw);
    if (status != DRAVO_SUCCESS && status != DRAVO_NOT_IMPLEMENTED) {
        dravo_debug(__func__, "Flow control setup failed, returning %d\n", status);
        return status;
    }

    switch (hw->mac.type) {
    case dravo_mac_nerit:
    case dravo_mac_SarvoEM_x:
    case dravo_mac_SarvoEM_a: {
        // Starting from 0 makes the workaround the default when the read delivers nothing. A word
        // with bit 0x80 set turns it off; 0x0000 or 0x0040 leaves it on.
        uint16_t caps = 0;
        static_cast<void>(dravo_get_device_caps(hw, &caps));
        hw->crosstalk_fix_needed = !(caps & DRAVO_DEVICE_CAPS_NO_CROSSTALK_WR);
        break;
    }
    default:
        hw->crosstalk_fix_needed = false;
        break;
    }
    hw->adapter_stopped = false;
    return DRAVO_SUCCESS;
}

int32_t dravo_start_hw_extended(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    for (uint32_t q = 0; q < hw->mac.max_tx_queues; ++q) {
        // The rate limiter register acts on the queue picked by the select register, so the select
        // must be written first for each queue. Swapping the two writes would clear the limiter of
        // the previously selected queue.
        dravo_wr32(hw, DRAVO_RTTDQSEL, q);
        dravo_wr32(hw, DRAVO_RTTBCNRC, 0);
    }
    dravo_flush(hw);
    SetRelaxedOrdering(hw, false);
    return DRAVO_SUCCESS;
}

void dravo_enable_relaxed_ordering_gen2(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    SetRelaxedOrdering(hw, true);
}

// Nothing is written here: the counters clear when read. dravo_mac_olvan keeps several of them at
// other addresses and lacks or adds some groups, hence the branches on the MAC type.
int32_t dravo_clear_hw_cntrs_generic(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    const bool olvan = hw->mac.type == dravo_mac_olvan;

    for (uint32_t reg : {0x04000u, 0x04004u, 0x04008u, 0x04010u}) static_cast<void>(dravo_rd32(hw, reg));
    ReadRun(hw, 0x03FA0, 8);
    for (uint32_t reg : {0x04034u, 0x04038u, 0x04040u, 0x03F60u, 0x03F68u}) static_cast<void>(dravo_rd32(hw, reg));

    // Link XON/XOFF received.
    static_cast<void>(dravo_rd32(hw, olvan ? 0x0CF60 : 0x041A4));
    static_cast<void>(dravo_rd32(hw, olvan ? 0x0CF68 : 0x041A8));

    // Per priority XON/XOFF.
    for (uint32_t i = 0; i < DRAVO_MAX_TRAFFIC_CLASS; ++i) {
        static_cast<void>(dravo_rd32(hw, 0x03F00 + 4 * i));
        static_cast<void>(dravo_rd32(hw, 0x03F20 + 4 * i));
        // The received counters move with the MAC type: for priority 3 the first is at 0x0CF0C on
        // dravo_mac_olvan and at 0x0414C elsewhere.
        static_cast<void>(dravo_rd32(hw, (olvan ? 0x0CF00 : 0x04140) + 4 * i));
        static_cast<void>(dravo_rd32(hw, (olvan ? 0x0CF20 : 0x04160) + 4 * i));
    }
    if (!olvan) ReadRun(hw, 0x03240, 8);

    // Ten registers from 0x0405C end at 0x04080; the next list resumes at 0x04088.
    ReadRun(hw, 0x0405C, 10);
    for (uint32_t reg : {0x04088u, 0x0408Cu, 0x04090u, 0x04094u}) static_cast<void>(dravo_rd32(hw, reg));
    if (olvan) ReadRun(hw, 0x03FC0, 8);
    ReadRun(hw, 0x040A4, 6);
    for (uint32_t reg : {0x0CF90u, 0x040C0u, 0x040C4u}) static_cast<void>(dravo_rd32(hw, reg));
    ReadRun(hw, 0x040D0, 10);

    // Per queue.
    for (uint32_t i = 0; i < kPerQueueStats; ++i) {
        static_cast<void>(dravo_rd32(hw, 0x01030 + 0x40 * i));
        static_cast<void>(dravo_rd32(hw, 0x06030 + 0x40 * i));
        static_cast<void>(dravo_rd32(hw, 0x01034 + 0x40 * i));
        if (olvan) {
            static_cast<void>(dravo_rd32(hw, 0x06034 + 0x40 * i));
        } else {
            static_cast<void>(dravo_rd32(hw, 0x01038 + 0x40 * i));
            // This pair is interleaved, with 8 bytes per queue instead of the 0x40 used by its
            // neighbours: queue 1 has 0x08708 and 0x0870C.
            static_cast<void>(dravo_rd32(hw, 0x08700 + 8 * i));
            static_cast<void>(dravo_rd32(hw, 0x08704 + 8 * i));
            static_cast<void>(dravo_rd32(hw, 0x01430 + 0x40 * i));
        }
    }

    const bool phy_counters =
        hw->mac.type == dravo_mac_Tovik || hw->mac.type == dravo_mac_Sarvo || hw->mac.type == dravo_mac_Ruvik;
    if (phy_counters && !hw->mac.fpga_device) {
        // An ID of 0 means the PHY has not been identified yet. Identification comes before the
        // slot test below, so a read function it installs is picked up in the same call.
        if (hw->phy.id == 0) static_cast<void>(dravo_identify_phy(hw));
        if (hw->phy.ops.read_reg != nullptr) {
            for (uint32_t reg : kPhyCounters) {
                uint16_t value = 0;
                static_cast<void>(hw->phy.ops.read_reg(hw, reg, kPhyCounterDevice, &value));
            }
        }
    }
    return DRAVO_SUCCESS;
}

// The low register holds the first four bytes, least significant first, and the high register the
// last two. Low 0x44332211 with high 0x80006655 gives 11:22:33:44:55:66; the upper half of the
// high register is ignored.
int32_t dravo_get_mac_addr_generic(dravo_hw* hw, uint8_t* addr) {
    DRAVO_DEBUGFUNC();
    const uint32_t low = dravo_rd32(hw, DRAVO_RAL0);
    const uint32_t high = dravo_rd32(hw, DRAVO_RAH0);
    for (uint32_t i = 0; i < 4; ++i) addr[i] = static_cast<uint8_t>(low >> (8 * i));
    for (uint32_t i = 0; i < 2; ++i) addr[4 + i] = static_cast<uint8_t>(high >> (8 * i));
    return DRAVO_SUCCESS;
}

// adapter_stopped is set first, so it holds even if the primary disable at the end fails. The
// order then is receive off, interrupts off, queues flushed, and bus requests stopped last.
int32_t dravo_stop_adapter_generic(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    hw->adapter_stopped = true;
    dravo_disable_rx(hw);

    // Masking comes before the cause register is read, so that the read discards what is pending
    // without new interrupts being raised in between.
    dravo_wr32(hw, DRAVO_EIMC, 0xFFFFFFFF);
    static_cast<void>(dravo_rd32(hw, DRAVO_EICR));

    // The transmit register is overwritten as a whole, which drops its enable bit and thresholds
    // along with setting the flush bit; the receive loop below preserves the other fields.
    for (uint32_t q = 0; q < hw->mac.max_tx_queues; ++q) dravo_wr32(hw, TxDescriptorControl(q), DRAVO_TXDCTL_SWFLSH);
    for (uint32_t q = 0; q < hw->mac.max_rx_queues; ++q) {
        const uint32_t reg = RxDescriptorControl(q);
        // The mask clears bits 25 and 26 and the OR sets bit 26 again, so the queue ends up
        // disabled with a flush requested: 0x02000010 becomes 0x04000010.
        dravo_wr32(hw, reg, (dravo_rd32(hw, reg) & ~DRAVO_RXDCTL_ENABLE_BITS) | DRAVO_RXDCTL_SWFLSH);
    }
    // The flush gets the register writes to the device before the 2 ms wait starts; without it
    // part of the wait could pass before the queues see the request.
    dravo_flush(hw);
    dravo_msec_delay(kStopWaitMs);
    return dravo_disable_pcie_primary(hw);
}

// Picks the limit from the low four bits of Device Control 2. With 100 us per poll, value 6 waits
// up to 143 ms and value 9 up to 572 ms. Unlisted values such as 0 or 15 use the default.
uint32_t dravo_pcie_pending_poll_count(dravo_hw* hw) {
    switch (dravo_read_pci_cfg_word(hw, DRAVO_PCI_DEVICE_CONTROL2) & 0xF) {
    case 6:
        return 1430;
    case 9:
        return 5720;
    case 10:
        return 22000;
    case 13:
        return 88000;
    case 14:
        return 37400;
    default:  // 7, 8, 11, 12 and values without a timeout range
        return kDefaultPendingPolls;
    }
}

// Asks the device to stop issuing bus requests and waits for its status bit to drop. If the bit
// stays set, older MAC types get a second chance through the PCI pending-transaction bit.
int32_t dravo_disable_pcie_primary(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    dravo_wr32(hw, DRAVO_CTRL, DRAVO_CTRL_GIO_DIS);

    // Tested once before the loop, so an already quiet device costs no delay.
    if (!(dravo_rd32(hw, DRAVO_STATUS) & DRAVO_STATUS_GIO)) return DRAVO_SUCCESS;
    for (uint32_t i = 0; i < kPrimaryPolls; ++i) {
        dravo_usec_delay(kPollUs);
        if (!(dravo_rd32(hw, DRAVO_STATUS) & DRAVO_STATUS_GIO)) return DRAVO_SUCCESS;
    }

    dravo_debug(__func__, "GIO Primary Disable bit didn't clear - requesting resets\n");
    // This flag is what makes dravo_flush_tx_pending do its work later. It stays set even if the
    // function goes on to return success, so the return value alone does not tell whether the
    // disable worked.
    hw->mac.flags |= DRAVO_FLAGS_DOUBLE_RESET_REQUIRED;
    // The comparison relies on the enum order of the MAC types: types after dravo_mac_Tovik_vf
    // skip the pending-transaction wait and report success with just the flag set.
    if (hw->mac.type > dravo_mac_Tovik_vf) return DRAVO_SUCCESS;

    const uint32_t polls = dravo_pcie_pending_poll_count(hw);
    for (uint32_t i = 0; i < polls; ++i) {
        dravo_usec_delay(kPollUs);
        if (!(dravo_read_pci_cfg_word(hw, DRAVO_PCI_DEVICE_STATUS) & DRAVO_PCI_DEVICE_STATUS_TRANSACTION_PENDING))
            return DRAVO_SUCCESS;
    }
    dravo_debug(__func__, "PCIe transaction pending bit also did not clear.\n\n");
    return DRAVO_ERR_PRIMARY_REQUESTS_PENDING;
}

// Does nothing unless an earlier primary disable timed out. The flag is read but not cleared here,
// so a second call repeats the whole sequence.
void dravo_flush_tx_pending(dravo_hw* hw) {
    if (!(hw->mac.flags & DRAVO_FLAGS_DOUBLE_RESET_REQUIRED)) return;

    const uint32_t hlreg0 = dravo_rd32(hw, DRAVO_HLREG0);
    // Loopback keeps pending frames off the wire while they drain. The original register value is
    // kept for the restore at the end.
    dravo_wr32(hw, DRAVO_HLREG0, hlreg0 | DRAVO_HLREG0_LPBK);
    dravo_flush(hw);
    dravo_msec_delay(kLoopbackSettleMs);

    const uint32_t polls = dravo_pcie_pending_poll_count(hw);
    // Running out of polls is not an error here: the buffers are cleared either way.
    for (uint32_t i = 0; i < polls; ++i) {
        dravo_usec_delay(kPollUs);
        if (!(dravo_read_pci_cfg_word(hw, DRAVO_PCI_DEVICE_STATUS) & DRAVO_PCI_DEVICE_STATUS_TRANSACTION_PENDING))
            break;
    }

    const uint32_t gcr_ext = dravo_rd32(hw, DRAVO_GCR_EXT);
    // The clear bit is pulsed: set, flushed to the device, held for 20 us, then removed by writing
    // back the saved value.
    dravo_wr32(hw, DRAVO_GCR_EXT, gcr_ext | DRAVO_GCR_EXT_BUFFERS_CLEAR);
    dravo_flush(hw);
    dravo_usec_delay(kBufferClearUs);
    dravo_wr32(hw, DRAVO_GCR_EXT, gcr_ext);

    // Restored last, so loopback stays on until the buffer clear has finished.
    dravo_wr32(hw, DRAVO_HLREG0, hlreg0);
}

int32_t dravo_get_bus_info_generic(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    return dravo_decode_pcie_link_status_generic(hw, dravo_read_pci_cfg_word(hw, DRAVO_PCI_LINK_STATUS));
}

// Width is in bits 9:4 and speed in bits 3:0. A status of 0x1042 gives width 4 and speed 5000, and
// 0x0083 gives width 8 and speed 8000. Codes not listed are stored as 0, meaning unknown.
int32_t dravo_decode_pcie_link_status_generic(dravo_hw* hw, uint16_t link_status) {
    // A bus type that was set earlier is kept; just the unset value 0 is replaced.
    if (hw->bus.type == 0) hw->bus.type = DRAVO_BUS_TYPE_PCI_EXPRESS;
    switch ((link_status >> 4) & 0x3F) {
    case 1:
    case 2:
    case 4:
    case 8:
        hw->bus.width = (link_status >> 4) & 0x3F;
        break;
    default:
        hw->bus.width = 0;
        break;
    }
    switch (link_status & 0xF) {
    case 1:
        hw->bus.speed = 2500;
        break;
    case 2:
        hw->bus.speed = 5000;
        break;
    case 3:
        hw->bus.speed = 8000;
        break;
    default:
        hw->bus.speed = 0;
        break;
    }
    if (hw->mac.ops.set_lan_id != nullptr) hw->mac.ops.set_lan_id(hw);
    return DRAVO_SUCCESS;
}

void dravo_set_lan_id_multi_port_pcie(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    const uint32_t status = dravo_rd32(hw, DRAVO_STATUS);
    hw->bus.func = static_cast<uint16_t>((status & DRAVO_STATUS_LAN_ID_MASK) >> DRAVO_STATUS_LAN_ID_SHIFT);
    // Copied before the swap test below, so lan_id keeps the physical port while func may change.
    // A status field of 1 with the functions swapped gives lan_id 1 and func 0.
    hw->bus.lan_id = static_cast<uint8_t>(hw->bus.func);

    if (dravo_rd32(hw, hw->reg_map[DRAVO_REG_FACTPS]) & DRAVO_FACTPS_LFS) hw->bus.func ^= 0x1;

    // Devices without this role keep whatever instance_id they had. The EEPROM read goes through
    // the operation slot, so the EEPROM operations must be installed before the bus information is
    // read.
    if (dravo_device_has_role(hw, KOP_DRAVO_ROLE_INSTANCE_ID_EEPROM)) {
        uint16_t word = 0;
        static_cast<void>(dravo_read_eeprom(hw, DRAVO_EEPROM_CTRL_4, &word));
        hw->bus.instance_id = (word & DRAVO_EEPROM_CTRL_4_INST_ID) ? 1 : 0;
    }
}

uint16_t dravo_get_pcie_msix_count_generic(dravo_hw* hw) {
    uint32_t offset = 0;
    uint16_t cap = 0;
    switch (hw->mac.type) {
    case dravo_mac_olvan:
        offset = DRAVO_PCI_MSIX_CONTROL_OLVAN;
        cap = kMsixCapOlvan;
        break;
    case dravo_mac_nerit:
    case dravo_mac_Tovik:
    case dravo_mac_Sarvo:
    case dravo_mac_SarvoEM_x:
    case dravo_mac_SarvoEM_a:
    case dravo_mac_Ruvik:
        offset = DRAVO_PCI_MSIX_CONTROL;
        cap = kMsixCap;
        break;
    default:
        // MAC types without an MSI-X entry here get a single vector and no configuration read.
        return 1;
    }
    const uint16_t table_size = dravo_read_pci_cfg_word(hw, offset) & kMsixTableSizeMask;
    // The field holds the count minus one, so 1 is added unless that would pass the limit. With a
    // limit of 64, a field of 63 gives 64 and 2047 is held at 64; with a limit of 19, 18 gives 19.
    return table_size >= cap ? cap : static_cast<uint16_t>(table_size + 1);
}

int32_t dravo_get_device_caps_generic(dravo_hw* hw, uint16_t* caps) {
    DRAVO_DEBUGFUNC();
    // The read status is dropped and success returned, so the caller's starting value in *caps
    // decides the outcome if the read stores nothing.
    static_cast<void>(dravo_read_eeprom(hw, DRAVO_DEVICE_CAPS, caps));
    return DRAVO_SUCCESS;
}

bool dravo_manageability_present(dravo_hw* hw) {
    // Returns before the firmware register is read, so that lookup is not made for this MAC type.
    if (hw->mac.type == dravo_mac_olvan) return false;
    return (dravo_rd32(hw, hw->reg_map[DRAVO_REG_FWSM]) & DRAVO_FWSM_MNG_PRESENT) != 0;
}

bool dravo_manageability_enabled(dravo_hw* hw) {
    // This compares the whole three-bit mode field, whereas dravo_manageability_present tests one
    // bit of it. A field value of 0x6 therefore counts as present but not as enabled.
    if ((dravo_rd32(hw, hw->reg_map[DRAVO_REG_FWSM]) & DRAVO_FWSM_MODE_MASK) != DRAVO_FWSM_MODE_PT) return false;
    if (!(dravo_rd32(hw, DRAVO_MANC) & DRAVO_MANC_RCV_TCO_EN)) return false;
    // The clock-gating test applies to types up to dravo_mac_Tovik in enum order, so a new type's
    // position in the enum decides whether it is checked.
    if (hw->mac.type <= dravo_mac_Tovik &&
        (dravo_rd32(hw, hw->reg_map[DRAVO_REG_FACTPS]) & DRAVO_FACTPS_MNGCG))
        return false;
    return true;
}
