// The 40G shared code's common functions: the MAC type of a PCI identity, the initialisation of an
// opened adapter, the PF reset with its waits for the device's reset machinery, quiescing before a
// stop, leaving network-boot mode, transmit-queue marks, the admin-command wrappers (each fills a
// descriptor, sends it on the command road and copies the answer), the capability lists and the
// device identity helpers.
#include "brak_common.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "brak_adminq.h"
#include "brak_adminq_cmd.h"
#include "brak_nvm.h"
#include "brak_osdep.h"
#include "brak_phy.h"
#include "kop.h"
#include "kopdeviceids.h"

namespace {

// The two state bits of BRAK_GLGEN_RSTAT. Zero means that no global reset is running, which is the
// condition both global-reset waits look for.
constexpr uint32_t kResetStateMask = 0x3;
// A six-bit delay, 0 to 63, from which the PF reset derives its patience: delay times 20 polls of
// 100 ms, capped at 160 polls. A delay of 5 gives 100 polls, about 10 seconds; a delay of 8 or
// more reaches the cap of about 16 seconds.
constexpr uint32_t kResetDelayMask = 0x3F;
constexpr uint32_t kResetRetriesPerDelay = 20;
constexpr uint32_t kResetRetryCap = 160;
constexpr uint32_t kGlobalResetPollMs = 100;
// With 10 ms between reads, the firmware gets about 10 seconds to report its modules ready.
constexpr uint32_t kFirmwareReadyPolls = 1000;
constexpr uint32_t kFirmwareReadyPollMs = 10;
constexpr uint32_t kCoreReady = 0x08;
constexpr uint32_t kGlobalReady = 0x10;
constexpr uint32_t kPfResetBit = 0x1;
// About one second at 1 ms per poll. An FPGA device adds 500 ms to each poll, so the same count
// stretches to more than eight minutes there.
constexpr uint32_t kPfResetPolls = 1000;
constexpr uint32_t kPfResetPollMs = 1;
constexpr uint32_t kFpgaPfResetPollMs = 500;
constexpr uint32_t kFpgaResetSettleMs = 2000;
constexpr uint32_t kFpgaResetDelay = 8;
constexpr uint32_t kFpgaProgrammingBit = 0x2;
// Capability bit that tells how wide the function number is: 8 bits when set, 3 bits otherwise.
constexpr uint32_t kPfNumberWide = 0x10;
constexpr uint32_t kQueueFieldMask = 0x7FF;
constexpr uint32_t kAllocValid = 0x80000000;
constexpr uint32_t kQueueMarkEnable = 0x80000000;
constexpr uint32_t kQueueMarkDisable = 0x40000000;
// Each mark register serves 128 queues. Absolute queue 300 falls in register 2, at byte offset 8
// from the first, and has index 44 within it (300 & 0x7F).
constexpr uint32_t kQueuesPerMarkRegister = 128;
constexpr uint32_t kInterruptDisable = 0x18;
// All ones in the 11-bit queue field. Written as the first queue of an interrupt's list, it leaves
// that list empty.
constexpr uint32_t kEndOfList = 0x7FF;
constexpr uint32_t kClearHwQueueDelayUs = 400;
constexpr uint32_t kClearHwEndDelayUs = 50;
constexpr uint8_t kPxeModeArgument = 2;
constexpr uint32_t kResetDelayDefault = 8;
constexpr uint32_t kPfQueueMapBase = 0xC0800;
constexpr uint32_t kPfQueueOffsetBase = 0xC0C00;
constexpr uint32_t kPfQueueEnableBase = 0xC0B00;
constexpr uint32_t kPfQueueMapValid = 0x10000;
constexpr uint32_t kPfQueueEnable = 0x80000000;
constexpr uint32_t kDefaultFieldRegisters[] = {0x442F0, 0xAE080};
constexpr uint32_t kDefaultFieldMask = 0xF;
constexpr uint32_t kAutoloadStatus = 0xB6100;
constexpr uint32_t kAutoloadDone = 0x02000001;  // bits 0 and 25
constexpr uint32_t kRxControlRegister = 0x246280;
constexpr uint32_t kRxControlDefault = 2;
constexpr uint32_t kMfpPfCount = 0x1C0AB4;
constexpr uint32_t kMfpPfCountMask = 0x1F;
constexpr uint32_t kMfpStatus = 0xBE4C0;
constexpr uint32_t kMfpFlex10Enabled = 0x2;
constexpr uint32_t kCoreResetTrigger = 0xB8190;
constexpr uint32_t kCoreResetRequest = 1;
// One second of settling comes before the first look at the core-ready bit; after that 102 polls
// of 50 ms allow about 5.1 seconds more.
constexpr uint32_t kCoreResetSettleMs = 1000;
constexpr uint32_t kCoreResetPolls = 102;
constexpr uint32_t kCoreResetPollMs = 50;
constexpr uint32_t kAdminQueueSettleMs = 100;
// Alternate-RAM addresses count 32-bit words, and each function owns 64 of them. The two words set
// for function 2 are therefore 2 * 64 + 13 = 141 and 2 * 64 + 12 = 140.
constexpr uint32_t kAltRamPfStride = 64;
constexpr uint32_t kAltRamOuterVlanWord = 13;
// Bit 31 is the valid mark that brak_read_bw_from_alt_ram also tests; the function index is added
// to the low part.
constexpr uint32_t kAltRamOuterVlanValue = 0x80000001;
constexpr uint32_t kAltRamUserPriorityWord = 12;
constexpr uint32_t kAltRamUserPriorityValue = 0x80000000;
constexpr uint64_t kFirstPfCode = 0x50001;
constexpr uint64_t kSecondPfCode = 0x50003;
constexpr uint64_t kVfCode = 0x50064;

// Cuts a bit field out of a register value: Field(0x1004, 2, 11) shifts to 0x401 and gives 1025.
// The width has to stay below 32, because shifting 1u by 32 is undefined.
uint32_t Field(uint32_t value, uint32_t low, uint32_t width) { return (value >> low) & ((1u << width) - 1); }

// The shared-code MAC type of a device ID of the family's table; BRAK_MAC_GENERIC outside it.
uint32_t MacTypeOf(uint16_t device_id) {
    // The lookup uses the maker's vendor ID and not the adapter's, so the caller must have
    // compared the vendor first, as brak_set_mac_type does. A row that belongs to another module
    // counts as unknown.
    const KOP_DEVICE_ID_ROW* row = KopFindDeviceIdRow(KOP_MAKER_VENDOR_ID, device_id);
    if (row == nullptr || row->Module != 5) return BRAK_MAC_GENERIC;
    // Both generations of virtual functions share one MAC code in the table, so the row's flag has
    // to tell them apart. The physical functions have a code for each generation and don't need
    // it.
    const bool second = (row->BrakFlags & KOP_BRAK_ID_SECOND_GENERATION) != 0;
    switch (row->MacType) {
        case kFirstPfCode:
            return BRAK_MAC_FIRST_PF;
        case kSecondPfCode:
            return BRAK_MAC_SECOND_PF;
        case kVfCode:
            return second ? BRAK_MAC_SECOND_VF : BRAK_MAC_FIRST_VF;
        default:
            return BRAK_MAC_GENERIC;
    }
}

// The mark register of an absolute queue index and the queue bits within it.
uint32_t QueueMarkRegister(uint32_t queue) { return BRAK_GLLAN_TXPRE_QDIS + 4 * (queue / kQueuesPerMarkRegister); }

}  // namespace

// ---- identity and initialisation ----

int32_t brak_set_mac_type(brak_hw* hw) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s", __func__);
    int32_t status = BRAK_SUCCESS;
    // A foreign vendor leaves mac_type as it was. A device ID that is missing from the table still
    // returns success, with BRAK_MAC_GENERIC, so a caller that needs a supported device must look
    // at mac_type and not just at the status.
    if (hw->vendor_id != KOP_MAKER_VENDOR_ID) {
        status = BRAK_ERR_DEVICE_NOT_SUPPORTED;
    } else {
        hw->mac_type = MacTypeOf(hw->device_id);
    }
    brak_debug_print(hw, 0, "%s: brak_set_mac_type found mac: %d, returns: %d\n", __func__, hw->mac_type, status);
    return status;
}

int32_t brak_init_shared_code(brak_hw* hw) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s", __func__);
    brak_set_mac_type(hw);
    // Virtual functions and unknown devices stop here, before the first register is read.
    if (hw->mac_type != BRAK_MAC_FIRST_PF && hw->mac_type != BRAK_MAC_SECOND_PF) return BRAK_ERR_DEVICE_NOT_SUPPORTED;
    hw->get_link_info = 1;
    // Two bits, so the port number is 0 to 3.
    hw->port = static_cast<uint8_t>(brak_rd32(hw, BRAK_PFGEN_PORTNUM) & 0x3);
    const uint32_t capsup = brak_rd32(hw, BRAK_GLPCI_CAPSUP);
    const uint32_t function = brak_rd32(hw, BRAK_PF_FUNC_RID);
    // The width of the function number depends on the device. A register value of 0x1A means
    // function 26 on a device with the wide field, but function 2 where only the low three bits
    // count. The queue mapping, alternate-RAM addresses and partition number are all computed from
    // this value.
    hw->pf_id = static_cast<uint8_t>((capsup & kPfNumberWide) != 0 ? function & 0xFF : function & 0x7);
    const KOP_DEVICE_ID_ROW* row = KopFindDeviceIdRow(hw->vendor_id, hw->device_id);
    // The mark steers later code: brak_pf_reset waits longer and programs the reset delay itself,
    // and brak_clear_pxe_mode writes a register where it would otherwise send a firmware command.
    // A device without a table row counts as real hardware.
    hw->is_fpga = row != nullptr && (row->BrakFlags & KOP_BRAK_ID_FPGA) != 0 ? 1 : 0;
    // The NVM set-up comes last, and its status becomes the result of the whole initialisation.
    return brak_init_nvm(hw);
}

// ---- resets ----

int32_t brak_poll_globr(brak_hw* hw, uint32_t retry_limit) {
    uint32_t value = 0;
    // The state is read before each 100 ms pause, so a device that is already idle returns without
    // delay. The longest wait is retry_limit times 100 ms; a limit of 0 reports failure without
    // reading the register.
    for (uint32_t tries = 0; tries < retry_limit; ++tries) {
        value = brak_rd32(hw, BRAK_GLGEN_RSTAT);
        if ((value & kResetStateMask) == 0) return BRAK_SUCCESS;
        brak_msec_delay(kGlobalResetPollMs);
    }
    brak_debug_print(hw, 0, "%s: Global reset failed.\n", __func__);
    brak_debug_print(hw, 0, "%s: BRAK_GLGEN_RSTAT = 0x%x\n", __func__, value);
    return BRAK_ERR_RESET_FAILED;
}

// Goes through its waits in a fixed order: a global reset already running, then the firmware's
// ready bits, then the function's own reset, then a settling time on FPGA devices. The function's
// own reset is requested only if the first wait found nothing running.
int32_t brak_pf_reset(brak_hw* hw) {
    if (hw->is_fpga != 0) {
        // An FPGA device gets its reset delay written before the line below reads it back. The
        // value 8 gives 8 * 20 = 160 polls, exactly the cap.
        brak_wr32(hw, BRAK_GLNVM_PROGRAMMING, brak_rd32(hw, BRAK_GLNVM_PROGRAMMING) | kFpgaProgrammingBit);
        brak_wr32(hw, BRAK_GLGEN_RSTCTL, (brak_rd32(hw, BRAK_GLGEN_RSTCTL) & ~kResetDelayMask) | kFpgaResetDelay);
    }
    uint32_t retries = (brak_rd32(hw, BRAK_GLGEN_RSTCTL) & kResetDelayMask) * kResetRetriesPerDelay;
    if (retries > kResetRetryCap) retries = kResetRetryCap;

    // A global reset in progress resets the function as well: wait for it.
    uint32_t waits = 0;
    uint32_t state = 0;
    for (uint32_t tries = 0; tries < retries; ++tries) {
        state = brak_rd32(hw, BRAK_GLGEN_RSTAT) & kResetStateMask;
        if (state == 0) break;
        brak_msec_delay(kGlobalResetPollMs);
        // Counts the pauses so that the code further down can tell whether a global reset was
        // seen. One pause is enough to skip the PF reset.
        ++waits;
    }
    if (state != 0) {
        brak_debug_print(hw, 0, "%s: Global reset polling failed to complete.\n", __func__);
        return BRAK_ERR_RESET_FAILED;
    }

    uint32_t uld = 0;
    bool ready = false;
    for (uint32_t reads = 0; reads < kFirmwareReadyPolls; ++reads) {
        uld = brak_rd32(hw, BRAK_GLNVM_ULD);
        // Both bits must be set in the same read for the device to count as ready; the number of
        // reads it took goes to the log.
        if ((uld & (kCoreReady | kGlobalReady)) == (kCoreReady | kGlobalReady)) {
            brak_debug_print(hw, 0, "%s: Core and Global modules ready %d\n", __func__, reads);
            ready = true;
            break;
        }
        brak_msec_delay(kFirmwareReadyPollMs);
    }
    if (!ready && (uld & (kCoreReady | kGlobalReady)) == 0) {
        brak_debug_print(hw, 0, "%s: wait for FW Reset complete timedout\n", __func__);
        brak_debug_print(hw, 0, "%s: BRAK_GLNVM_ULD = 0x%x\n", __func__, 0u);
        return BRAK_ERR_RESET_FAILED;
    }

    // No pause above means no global reset ran, so the function has not been reset yet and must
    // ask for it. After a global reset this block is skipped, as that reset covered the function
    // too.
    if (waits == 0) {
        // The bit is both request and progress mark: software sets it, and the loop below waits
        // for the device to clear it. The read-modify-write keeps the register's other bits.
        brak_wr32(hw, BRAK_PFGEN_CTRL, brak_rd32(hw, BRAK_PFGEN_CTRL) | kPfResetBit);
        bool global_started = false;
        uint32_t control = brak_rd32(hw, BRAK_PFGEN_CTRL);
        for (uint32_t polls = 0; (control & kPfResetBit) != 0 && polls < kPfResetPolls; ++polls) {
            // A global reset can begin while the PF reset is pending. Polling the PF bit further
            // would then say nothing useful, so the loop stops and the code waits for the global
            // reset instead.
            if ((brak_rd32(hw, BRAK_GLGEN_RSTAT) & kResetStateMask) != 0) {
                global_started = true;
                break;
            }
            if (hw->is_fpga != 0) brak_msec_delay(kFpgaPfResetPollMs);
            brak_msec_delay(kPfResetPollMs);
            control = brak_rd32(hw, BRAK_PFGEN_CTRL);
        }
        if (global_started) {
            // Waits with the same retry budget as the first global-reset wait. Its success counts
            // as success of the PF reset, whatever the PF bit last showed.
            if (brak_poll_globr(hw, retries) != BRAK_SUCCESS) return BRAK_ERR_RESET_FAILED;
        } else if ((control & kPfResetBit) != 0) {
            brak_debug_print(hw, 0, "%s: PF reset polling failed to complete.\n", __func__);
            return BRAK_ERR_RESET_FAILED;
        }
    }

    // Two further seconds, on FPGA devices even when the PF reset block was skipped.
    if (hw->is_fpga != 0) brak_msec_delay(kFpgaResetSettleMs);
    return BRAK_SUCCESS;
}

// Quiesces the function in an order that matters: interrupts off, interrupt lists emptied,
// transmit queues marked for disabling, a pause, then queue control and enable registers cleared,
// and a last pause. The queues and virtual functions to handle come from the device's allocation
// registers and not from software state, so it also works on leftovers of an earlier driver.
void brak_clear_hw(brak_hw* hw) {
    const uint32_t cnf2 = brak_rd32(hw, BRAK_GLPCI_CNF2);
    // Two neighbouring 11-bit counts in one register: bits 2 to 12 for the physical function, bits
    // 13 to 23 for the virtual functions.
    const uint32_t pf_vectors = Field(cnf2, 2, 11);
    const uint32_t vf_vectors = Field(cnf2, 13, 11);
    // The loops run to the vector count minus 2; counts below 2 write nothing.
    const uint32_t pf_lists = pf_vectors > 2 ? pf_vectors - 2 : 0;
    const uint32_t vf_lists = vf_vectors > 2 ? vf_vectors - 2 : 0;

    const uint32_t qalloc = brak_rd32(hw, BRAK_PFLAN_QALLOC);
    // The allocation register holds the first queue in bits 0 to 10, the last in bits 16 to 26 and
    // a valid mark in bit 31. The value 0x803F0020 gives queues 32 to 63, which is 32 queues.
    const uint32_t first_queue = Field(qalloc, 0, 11);
    const uint32_t last_queue = Field(qalloc, 16, 11);
    // A last queue below the first (a damaged register) counts no queues.
    const uint32_t queues = (qalloc & kAllocValid) != 0 && last_queue >= first_queue ? last_queue - first_queue + 1 : 0;

    const uint32_t vfalloc = brak_rd32(hw, BRAK_PF_VT_PFALLOC);
    // The same scheme for virtual functions with 8-bit fields: first in bits 0 to 7, last in bits
    // 8 to 15, valid in bit 31. The range includes both ends, hence the + 1; without the valid bit
    // there are none.
    const uint32_t first_vf = Field(vfalloc, 0, 8);
    const uint32_t last_vf = Field(vfalloc, 8, 8);
    const uint32_t vfs = (vfalloc & kAllocValid) != 0 && last_vf >= first_vf ? last_vf - first_vf + 1 : 0;

    // The cause enable goes first, so that taking the queues apart below raises no new interrupts
    // through it.
    brak_wr32(hw, BRAK_PFINT_ICR0_ENA, 0);
    for (uint32_t i = 0; i < pf_lists; ++i) brak_wr32(hw, BRAK_PFINT_DYN_CTLN + 4 * i, kInterruptDisable);
    brak_wr32(hw, BRAK_PFINT_LNKLST0, kEndOfList);
    for (uint32_t i = 0; i < pf_lists; ++i) brak_wr32(hw, BRAK_PFINT_LNKLSTN + 4 * i, kEndOfList);
    for (uint32_t v = 0; v < vfs; ++v) brak_wr32(hw, BRAK_VPINT_LNKLST0 + 4 * v, kEndOfList);
    for (uint32_t i = 0; i < vf_lists; ++i) brak_wr32(hw, BRAK_VPINT_LNKLSTN + 4 * i, kEndOfList);

    // The mark registers cover the whole device and take the absolute queue index, so the first
    // queue is added here. The control and enable registers in the second loop count from 0 within
    // the function and use n alone.
    for (uint32_t n = 0; n < queues; ++n) {
        const uint32_t queue = first_queue + n;
        const uint32_t reg = QueueMarkRegister(queue);
        uint32_t value = brak_rd32(hw, reg) & ~(kQueueFieldMask | kQueueMarkDisable);
        // The field was cleared in the line above, so the addition can't carry into other bits and
        // acts like an OR.
        value += queue & 0x7F;
        brak_wr32(hw, reg, value | kQueueMarkDisable);
    }
    // One pause serves all queues: each queue is marked first, and only then does the code wait
    // and clear the enables. Pausing inside the loop would multiply the delay by the number of
    // queues.
    brak_usec_delay(kClearHwQueueDelayUs);
    for (uint32_t n = 0; n < queues; ++n) {
        brak_wr32(hw, BRAK_QINT_TQCTL + 4 * n, 0);
        brak_wr32(hw, BRAK_QTX_ENA + 4 * n, 0);
        brak_wr32(hw, BRAK_QINT_RQCTL + 4 * n, 0);
        brak_wr32(hw, BRAK_QRX_ENA + 4 * n, 0);
    }
    brak_usec_delay(kClearHwEndDelayUs);
}

// Announces that a transmit queue is about to be enabled or disabled. The queue number is relative
// to the function, so func_caps.base_queue must already have been filled from the capability list.
// With a base of 384, queue 5 becomes absolute queue 389, which is index 5 in mark register 3.
void brak_pre_tx_queue_cfg(brak_hw* hw, uint32_t queue, bool enable) {
    const uint32_t absolute = queue + hw->func_caps.base_queue;
    const uint32_t reg = QueueMarkRegister(absolute);
    // Removes the old index before the new one is ORed in; otherwise the bits of two queue numbers
    // would mix.
    uint32_t value = brak_rd32(hw, reg) & ~kQueueFieldMask;
    value |= absolute & 0x7F;
    value |= enable ? kQueueMarkEnable : kQueueMarkDisable;
    brak_wr32(hw, reg, value);
}

bool brak_asq_enabled(brak_hw* hw) {
    // A length register offset of 0 means that no register set has been selected yet. Testing it
    // first keeps the code from reading register 0 and taking its content for a queue length.
    return hw->aq.asq.len != 0 && (brak_rd32(hw, hw->aq.asq.len) & BRAK_AQ_LEN_ENABLE) != 0;
}

// An FPGA device is switched by setting one register bit. Other devices need the firmware command,
// which is sent only while the send queue is enabled; with the queue down the call does nothing.
void brak_clear_pxe_mode(brak_hw* hw) {
    if (hw->is_fpga != 0) {
        brak_wr32(hw, BRAK_GLLAN_RCTL_0, brak_rd32(hw, BRAK_GLLAN_RCTL_0) | 0x1);
        return;
    }
    if (brak_asq_enabled(hw)) brak_aq_clear_pxe_mode(hw, nullptr);
}

int32_t brak_aq_clear_pxe_mode(brak_hw* hw, brak_aq_send_options* options) {
    brak_aq_desc desc{};
    brak_fill_dflt_direct_cmd_desc(&desc, brak_aqc_opc_clear_pxe_mode);
    desc.params[0] = kPxeModeArgument;
    const int32_t status = brak_route_aq_command(hw, &desc, nullptr, 0, options);
    // The register is written whether or not the command succeeded, but the returned status is the
    // command's.
    brak_wr32(hw, BRAK_GLLAN_RCTL_0, 1);
    return status;
}

// ---- first-generation defaults and partitioning ----

int32_t brak_configure_hw(brak_hw* hw) {
    const uint32_t pf = hw->pf_id;
    // The reset delay is written here, and brak_pf_reset later reads it back to size its waits: 8
    // yields the full 160 polls.
    _KopBrakWriteMacRegisterSafe32(hw->back, BRAK_GLGEN_RSTCTL, kResetDelayDefault);
    // The per-function registers are 4 bytes apart. Function 3 writes 0x10003, its own number with
    // the valid bit, to 0xC080C.
    brak_wr32(hw, kPfQueueMapBase + 4 * pf, pf + kPfQueueMapValid);
    brak_wr32(hw, kPfQueueOffsetBase + 4 * pf, pf);
    brak_wr32(hw, kPfQueueEnableBase + 4 * pf, kPfQueueEnable);
    // Replaces the low four bits by 1 in both registers and keeps the rest.
    for (const uint32_t reg : kDefaultFieldRegisters) brak_wr32(hw, reg, (brak_rd32(hw, reg) & ~kDefaultFieldMask) | 1);
    // This comparison relies on the numeric order of the MAC type constants. Types above
    // BRAK_MAC_FIRST_VF are done here and skip the autoload check and the receive-control default.
    if (hw->mac_type > BRAK_MAC_FIRST_VF) return BRAK_SUCCESS;
    // Both bits have to be set, so the masked value is compared with the mask; testing for
    // non-zero would accept a half-finished load. The queue mapping above has already been written
    // when this check fails.
    if ((brak_rd32(hw, kAutoloadStatus) & kAutoloadDone) != kAutoloadDone) {
        brak_debug_print(hw, 0, "%s: NVM Autoload failed : Error Configuring HW\n", __func__);
        return BRAK_ERR_NVM;
    }
    // Goes through the receive-control path, which may use a firmware command, because this
    // register belongs to that group.
    brak_write_rx_ctl(hw, kRxControlRegister, kRxControlDefault);
    return BRAK_SUCCESS;
}

namespace {

// The log lines of one alternate-RAM command of the partitioning set-up.
void LogAltRamCommand(brak_hw* hw, int32_t status, uint16_t opcode, const char* what, const char* func) {
    // A refusal by the firmware is logged with the firmware's own code, kept in asq_last_status.
    // Other failures, such as one on the way to the firmware, have no such code and are logged
    // with the driver's status.
    if (status == BRAK_SUCCESS) {
        brak_debug_print(hw, 0, "%s: AQ command sent Status : Success\n", func);
    } else if (status == BRAK_ERR_ADMIN_QUEUE_ERROR) {
        brak_debug_print(hw, 0, "%s: AQ command %s failed Opcode %x AQ Error: %d\n", func, what, opcode,
                         hw->aq.asq_last_status);
    } else {
        brak_debug_print(hw, 0, "%s: AQ command %s failed Opcode %x Status: %d\n", func, what, opcode, status);
    }
}

}  // namespace

// Writes two alternate-RAM words for each function and then tells the firmware that the writes are
// complete. A write that fails is logged and the loop goes on with the next function; the returned
// status is that of the closing command alone.
int32_t brak_configure_alternate_structure(brak_hw* hw, uint32_t pf_count) {
    brak_debug_print(hw, 0, "%s: Start alt ram config for %d pfs\n", __func__, pf_count);
    for (uint32_t i = 0; i < pf_count; ++i) {
        // One command carries two address and value pairs. For function 2 it writes 0x80000003 to
        // word 141 and 0x80000000 to word 140.
        const int32_t status = brak_aq_alternate_write(
            hw, kAltRamOuterVlanWord + kAltRamPfStride * i, kAltRamOuterVlanValue + i,
            kAltRamUserPriorityWord + kAltRamPfStride * i, kAltRamUserPriorityValue);
        LogAltRamCommand(hw, status, brak_aqc_opc_alternate_write, "set outer vlan tag priority", __func__);
        if (status == BRAK_SUCCESS) {
            brak_debug_print(hw, 0, "%s: PF[%d], after alternate_set_outer _vlan_user_priority , status = 0x%x\n",
                             __func__, i, 0u);
        }
    }
    bool reset_needed = false;
    const int32_t status = brak_aq_alternate_write_done(hw, 0, &reset_needed);
    LogAltRamCommand(hw, status, brak_aqc_opc_alternate_write_done, "alternate_write_done", __func__);
    brak_debug_print(hw, 0, "%s: end atr ram config , status = 0x%x\n", __func__, static_cast<uint32_t>(status));
    return status;
}

// Function 0 does the partitioning for the whole device. The others return success at once, before
// the mode is even looked at, so a bad mode is reported on function 0 only.
int32_t brak_init_mfp_altram(brak_hw* hw, uint32_t mode) {
    if (hw->pf_id != 0) return BRAK_SUCCESS;
    if (mode != 1) return BRAK_ERR_CONFIG;
    // A five-bit count, at most 31, which later becomes the number of loop rounds over the
    // alternate RAM.
    const uint32_t pf_count = brak_rd32(hw, kMfpPfCount) & kMfpPfCountMask;
    // With partitioning switched off there is nothing to set up, so this is success and the device
    // is not reset.
    if ((brak_rd32(hw, kMfpStatus) & kMfpFlex10Enabled) == 0) {
        brak_debug_print(hw, 0, "%s: MFP Flex10 mode disabled\n", __func__);
        return BRAK_SUCCESS;
    }
    brak_debug_print(hw, 0, "%s: MFP Flex10 mode enabled\n", __func__);
    const int32_t status = brak_configure_alternate_structure(hw, pf_count);
    if (status != BRAK_SUCCESS) return status;

    // The new partitioning takes effect with a core reset. In normal flash mode its request is a
    // firmware command, so it goes out before the queues are taken down; a refused request resets
    // nothing. The rings are programmed again after the reset.
    if (_KopBrakWriteMacRegisterSafe32(hw->back, kCoreResetTrigger, kCoreResetRequest) != KOP_SUCCESS) {
        // Leaves with the queues still running, as they are taken down only after the request has
        // been accepted.
        return BRAK_ERR_ADMIN_QUEUE_ERROR;
    }
    // From here until brak_aq_resume no admin command can be sent, so the loop below relies on
    // direct register reads.
    brak_aq_disable_queues(hw);
    brak_msec_delay(kCoreResetSettleMs);
    uint32_t uld = 0;
    for (uint32_t waits = 0; waits < kCoreResetPolls; ++waits) {
        // Here the core-ready bit alone is enough, unlike in brak_pf_reset, which wants the global
        // bit as well, because only the core is being reset.
        uld = brak_rd32(hw, BRAK_GLNVM_ULD);
        if ((uld & kCoreReady) != 0) {
            brak_debug_print(hw, 0, "%s: wait for CoreR done #%d\n", __func__, waits);
            brak_debug_print(hw, 0, "%s: BRAK_GLNVM_ULD = 0x%x\n", __func__, uld);
            brak_msec_delay(kAdminQueueSettleMs);
            // The queues are brought back between two 100 ms pauses, so the device has time before
            // the rings are programmed and again before the caller's next command.
            brak_aq_resume(hw);
            brak_msec_delay(kAdminQueueSettleMs);
            return BRAK_SUCCESS;
        }
        brak_msec_delay(kCoreResetPollMs);
    }
    brak_debug_print(hw, 0, "%s: wait for Reset done timeout\n", __func__);
    brak_debug_print(hw, 0, "%s: BRAK_GLNVM_ULD = 0x%x\n", __func__, uld);
    brak_msec_delay(kAdminQueueSettleMs);
    // The timeout path resumes the queues too. Returning without this would leave the adapter
    // unable to send any further admin command.
    brak_aq_resume(hw);
    brak_msec_delay(kAdminQueueSettleMs);
    return BRAK_ERR_TIMEOUT;
}

// ---- admin commands of the queue bring-up and the tools road ----

int32_t brak_aq_get_fw_ver(brak_hw* hw, uint16_t* fw_major, uint16_t* fw_minor, uint32_t* fw_build, uint16_t* api_major,
                           uint16_t* api_minor, brak_aq_send_options* options) {
    brak_aq_desc desc{};
    brak_fill_dflt_direct_cmd_desc(&desc, brak_aqc_opc_get_version);
    const int32_t status = brak_route_aq_command(hw, &desc, nullptr, 0, options);
    // On failure none of the caller's variables is written. On success each pointer may be null,
    // and the matching value is then dropped.
    if (status != BRAK_SUCCESS) return status;
    // The answer overlays the parameter area: the build number in the second 32-bit word, then
    // four 16-bit values at descriptor bytes 24, 26, 28 and 30.
    const uint16_t major = brak_desc_param16(&desc, 24);
    const uint16_t minor = brak_desc_param16(&desc, 26);
    const uint16_t api_maj = brak_desc_param16(&desc, 28);
    uint16_t api_min = brak_desc_param16(&desc, 30);
    if (fw_build != nullptr) *fw_build = brak_desc_param(&desc, BRAK_AQ_PARAM1);
    if (fw_major != nullptr) *fw_major = major;
    if (fw_minor != nullptr) *fw_minor = minor;
    if (api_major != nullptr) *api_major = api_maj;
    // Firmware 4.2 and later reports API 1.1 where it serves 1.2.
    if (fw_major != nullptr && fw_minor != nullptr && api_major != nullptr && api_minor != nullptr && api_maj == 1 &&
        api_min == 1 && (major > 4 || (major == 4 && minor >= 2))) {
        // The correction applies only if the caller passed all four version pointers. Firmware 4.2
        // or 5.0 with API 1.1 is then reported as 1.2, while firmware 4.1 keeps 1.1. The value
        // matters later, since code compares API versions to choose between registers and
        // commands.
        api_min = 2;
    }
    if (api_minor != nullptr) *api_minor = api_min;
    return BRAK_SUCCESS;
}

int32_t brak_aq_queue_shutdown(brak_hw* hw, bool unloading) {
    brak_aq_desc desc{};
    brak_fill_dflt_direct_cmd_desc(&desc, brak_aqc_opc_queue_shutdown);
    // The parameter says whether the driver is going away for good; on a temporary shutdown it is
    // left alone.
    if (unloading) brak_desc_set_param(&desc, BRAK_AQ_PARAM0, 1);
    return brak_route_aq_command(hw, &desc, nullptr, 0, nullptr);
}

int32_t brak_aq_set_pf_context(brak_hw* hw, uint8_t pf_id, brak_aq_send_options* options) {
    brak_aq_desc desc{};
    brak_fill_dflt_direct_cmd_desc(&desc, brak_aqc_opc_set_pf_context);
    // The usual pattern for commands with a record: braces zero it, so its reserved bytes go out
    // as zero, the named fields are filled, and the record is copied into the descriptor as a
    // whole.
    brak_aqc_set_pf_context params{};
    params.pf_id = pf_id;
    KopSetAqParams(&desc, params);
    return brak_route_aq_command(hw, &desc, nullptr, 0, options);
}

// ---- NVM and resource commands ----

namespace {

constexpr uint32_t kNvmOffsetMax = 0xFFFFFF;  // the command's offset field holds 24 bits
constexpr uint8_t kNvmLastCommand = 0x01;
constexpr uint8_t kNvmPreserveSelected = 0x02;  // second generation: keep the selected fields
constexpr uint8_t kNvmPreserveAll = 0x06;       // second generation: keep all preserved fields
constexpr uint8_t kNvmRearrangeMask = 0x60;
constexpr uint16_t kNvmConfigIdHigh = 0x2;     // the element ID's high half is sent
constexpr uint16_t kRcNoSuchCommand = 3;       // the firmware has no post-update step

// Offsets count from the start of the descriptor, where the parameter area occupies bytes 16 to
// 31. Offset 18 is thus params[2]. An offset below 16 or above 31 would fall outside the array;
// nothing here checks it.
void Set8(brak_aq_desc* desc, uint32_t offset, uint8_t value) { desc->params[offset - BRAK_AQ_PARAM0] = value; }
// Stores the low byte first, as the descriptor expects, independent of the host's byte order:
// 0x8001 at offset 16 puts 0x01 in byte 16 and 0x80 in byte 17.
void Set16(brak_aq_desc* desc, uint32_t offset, uint16_t value) {
    Set8(desc, offset, static_cast<uint8_t>(value));
    Set8(desc, offset + 1, static_cast<uint8_t>(value >> 8));
}
uint8_t Get8(const brak_aq_desc* desc, uint32_t offset) { return desc->params[offset - BRAK_AQ_PARAM0]; }

// Marks a buffer on the descriptor: one the firmware reads, or one it fills.
void AttachBuffer(brak_aq_desc* desc, uint32_t size, bool to_firmware) {
    // Sets flags only. The buffer's address and length still have to be passed to the send call,
    // and the flags must be on the descriptor before that. Since the bits are ORed in, attaching
    // the same buffer twice changes nothing.
    desc->flags |= BRAK_AQ_FLAG_BUF;
    if (to_firmware) desc->flags |= BRAK_AQ_FLAG_RD;
    if (size > BRAK_AQ_LARGE_BUF) desc->flags |= BRAK_AQ_FLAG_LB;
}

// The module pointer, length and 24-bit offset of the NVM read, erase and update commands.
void FillNvmCommand(brak_aq_desc* desc, uint8_t flags, uint8_t module_pointer, uint32_t offset, uint16_t length) {
    brak_aqc_nvm_update params{};
    params.command_flags = flags;
    params.module_pointer = module_pointer;
    params.length = length;
    // The callers have already refused offsets above 24 bits, so the mask drops nothing for them;
    // it keeps the field's top byte zero.
    params.offset = offset & kNvmOffsetMax;
    KopSetAqParams(desc, params);
}

}  // namespace

int32_t brak_aq_request_resource(brak_hw* hw, uint16_t resource, uint16_t access, uint32_t sdp_number,
                                 uint64_t* timeout, brak_aq_send_options* options) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s", __func__);
    brak_aq_desc desc{};
    brak_fill_dflt_direct_cmd_desc(&desc, brak_aqc_opc_request_resource);
    brak_aqc_request_resource params{};
    params.resource_id = resource;
    // Read or write access. The timeout field stays zero in the request, because the same field
    // carries the answer back.
    params.access_type = access;
    params.resource_number = sdp_number;
    KopSetAqParams(&desc, params);
    int32_t status = brak_route_aq_command(hw, &desc, nullptr, 0, options);
    // A refusal gets its own status so that callers can tell it from a busy resource, which is
    // worth waiting for.
    if (desc.retval == BRAK_AQ_RC_EACCES) status = BRAK_ERR_ACCESS_REFUSED;
    // The time granted, or while the firmware answers busy the time the holder still has. The
    // return code is taken from the written-back descriptor, which both roads fill.
    if ((status == BRAK_SUCCESS || (desc.retval & 0xFF) == BRAK_AQ_RC_EBUSY) && timeout != nullptr) {
        *timeout = KopGetAqParams<brak_aqc_request_resource>(&desc).timeout;
    }
    return status;
}

int32_t brak_aq_release_resource(brak_hw* hw, uint16_t resource, uint32_t sdp_number,
                                 brak_aq_send_options* options) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s", __func__);
    brak_aq_desc desc{};
    brak_fill_dflt_direct_cmd_desc(&desc, brak_aqc_opc_release_resource);
    // Uses the request's record with access type and timeout left at zero; ID and number must
    // match what was requested.
    brak_aqc_request_resource params{};
    params.resource_id = resource;
    params.resource_number = sdp_number;
    KopSetAqParams(&desc, params);
    return brak_route_aq_command(hw, &desc, nullptr, 0, options);
}

int32_t brak_aq_read_nvm(brak_hw* hw, uint8_t module_pointer, uint32_t offset, uint16_t length, void* data,
                         bool last_command, brak_aq_send_options* options) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s", __func__);
    // The offset field holds 24 bits. Without this check 0x1000000 would be cut to 0, and the
    // command would silently work on the start of the module.
    if (offset > kNvmOffsetMax) return BRAK_ERR_PARAM;
    brak_aq_desc desc{};
    brak_fill_dflt_direct_cmd_desc(&desc, brak_aqc_opc_nvm_read);
    // The firmware fills this buffer, so the read flag stays off; the update command below
    // attaches its buffer the other way round.
    AttachBuffer(&desc, length, false);
    FillNvmCommand(&desc, last_command ? kNvmLastCommand : 0, module_pointer, offset, length);
    return brak_route_aq_command(hw, &desc, data, length, options);
}

int32_t brak_aq_erase_nvm(brak_hw* hw, uint8_t module_pointer, uint32_t offset, uint16_t length, bool last_command,
                          brak_aq_send_options* options) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s", __func__);
    if (offset > kNvmOffsetMax) return BRAK_ERR_PARAM;
    brak_aq_desc desc{};
    brak_fill_dflt_direct_cmd_desc(&desc, brak_aqc_opc_nvm_erase);
    // An erase has no data, so the length travels in the parameters alone and no buffer is
    // attached.
    FillNvmCommand(&desc, last_command ? kNvmLastCommand : 0, module_pointer, offset, length);
    return brak_route_aq_command(hw, &desc, nullptr, 0, options);
}

int32_t brak_aq_update_nvm(brak_hw* hw, uint8_t module_pointer, uint32_t offset, uint16_t length, void* data,
                           bool last_command, uint8_t preservation, brak_aq_send_options* options) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s", __func__);
    if (offset > kNvmOffsetMax) return BRAK_ERR_PARAM;
    uint8_t flags = last_command ? kNvmLastCommand : 0;
    // Only the second generation knows preservation. On other devices the argument is ignored
    // without an error, and the command goes out with the plain flags.
    if (hw->mac_type == BRAK_MAC_SECOND_PF) {
        if (preservation == BRAK_NVM_PRESERVE_SELECTED) flags |= kNvmPreserveSelected;
        // The two preservation bits include the one for selected fields. A last command that
        // preserves everything carries 0x01 | 0x06 = 0x07.
        if (preservation == BRAK_NVM_PRESERVE_ALL) flags |= kNvmPreserveAll;
    }
    brak_aq_desc desc{};
    brak_fill_dflt_direct_cmd_desc(&desc, brak_aqc_opc_nvm_update);
    AttachBuffer(&desc, length, true);
    FillNvmCommand(&desc, flags, module_pointer, offset, length);
    return brak_route_aq_command(hw, &desc, data, length, options);
}

int32_t brak_aq_rearrange_nvm(brak_hw* hw, uint8_t rearrange, brak_aq_send_options* options) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s", __func__);
    // Keeps bits 5 and 6, the rearrange choice: 0x61 becomes 0x60, and 0x01 becomes 0. A result of
    // 0 is refused, since the command uses the update opcode and would otherwise be an update with
    // no content.
    const uint8_t flags = rearrange & kNvmRearrangeMask;
    if (flags == 0) return BRAK_ERR_PARAM;
    brak_aq_desc desc{};
    brak_fill_dflt_direct_cmd_desc(&desc, brak_aqc_opc_nvm_update);
    brak_aqc_nvm_update params{};
    params.command_flags = flags;
    KopSetAqParams(&desc, params);
    return brak_route_aq_command(hw, &desc, nullptr, 0, options);
}

int32_t brak_aq_read_nvm_config(brak_hw* hw, uint16_t command_flags, uint32_t element_id, void* buffer, uint16_t size,
                                uint16_t* element_count, brak_aq_send_options* options) {
    brak_aq_desc desc{};
    brak_fill_dflt_direct_cmd_desc(&desc, brak_aqc_opc_nvm_config_read);
    AttachBuffer(&desc, size, false);
    brak_aqc_nvm_config_read params{};
    params.cmd_flags = command_flags;
    params.element_id = static_cast<uint16_t>(element_id);
    // The element ID is split into halves, and the upper one is sent only with its flag. ID
    // 0x00020005 gives 5 and 2 with the flag; without it the 2 is dropped and element 5 is read.
    if ((command_flags & kNvmConfigIdHigh) != 0) params.element_id_msw = static_cast<uint16_t>(element_id >> 16);
    KopSetAqParams(&desc, params);
    const int32_t status = brak_route_aq_command(hw, &desc, buffer, size, options);
    // The count comes from the same record that carried the request, so it is read back only when
    // the firmware really answered.
    if (status == BRAK_SUCCESS && element_count != nullptr) {
        *element_count = KopGetAqParams<brak_aqc_nvm_config_read>(&desc).element_count;
    }
    return status;
}

int32_t brak_aq_write_nvm_config(brak_hw* hw, uint16_t command_flags, void* buffer, uint16_t size,
                                 uint16_t element_count, brak_aq_send_options* options) {
    brak_aq_desc desc{};
    brak_fill_dflt_direct_cmd_desc(&desc, brak_aqc_opc_nvm_config_write);
    AttachBuffer(&desc, size, true);
    brak_aqc_nvm_config_write params{};
    params.cmd_flags = command_flags;
    // Here the caller supplies the number of elements, whereas the read command gets it from the
    // firmware.
    params.element_count = element_count;
    KopSetAqParams(&desc, params);
    return brak_route_aq_command(hw, &desc, buffer, size, options);
}

int32_t brak_aq_nvm_update_in_process(brak_hw* hw, uint8_t value, brak_aq_send_options* options) {
    brak_aq_desc desc{};
    brak_fill_dflt_direct_cmd_desc(&desc, brak_aqc_opc_nvm_update_in_process);
    brak_aqc_nvm_update_in_process params{};
    params.value = value;
    KopSetAqParams(&desc, params);
    return brak_route_aq_command(hw, &desc, nullptr, 0, options);
}

int32_t brak_aq_nvm_progress(brak_hw* hw, uint8_t* progress, brak_aq_send_options* options) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s", __func__);
    brak_aq_desc desc{};
    brak_fill_dflt_direct_cmd_desc(&desc, brak_aqc_opc_nvm_update_in_process);
    const int32_t status = brak_route_aq_command(hw, &desc, nullptr, 0, options);
    // The byte is copied out whatever the status, so a caller has to check the status before
    // believing the progress.
    if (progress != nullptr) *progress = KopGetAqParams<brak_aqc_nvm_update_in_process>(&desc).value;
    return status;
}

int32_t brak_aq_update_min_security_revision(brak_hw* hw, uint8_t byte_a, uint8_t byte_b, uint32_t value_c,
                                             brak_aq_send_options* options) {
    brak_aq_desc desc{};
    brak_fill_dflt_direct_cmd_desc(&desc, brak_aqc_opc_min_security_revision);
    Set8(&desc, 16, byte_a);
    Set8(&desc, 17, byte_b);
    brak_desc_set_param(&desc, BRAK_AQ_PARAM1, value_c);
    return brak_route_aq_command(hw, &desc, nullptr, 0, options);
}

// The first two arguments are accepted and ignored; the command has no buffer.
int32_t brak_aq_oem_post_update(brak_hw* hw, void* /*unused_a*/, uint16_t /*unused_b*/,
                                brak_aq_send_options* options) {
    brak_aq_desc desc{};
    brak_fill_dflt_direct_cmd_desc(&desc, brak_aqc_opc_oem_post_update);
    const int32_t status = brak_route_aq_command(hw, &desc, nullptr, 0, options);
    // Firmware without this step answers with the unknown-command code. It gets a status of its
    // own, so that a caller can treat a missing step differently from one that failed.
    if (status != BRAK_SUCCESS && desc.retval == kRcNoSuchCommand) return BRAK_NOT_IMPLEMENTED;
    return status;
}

// ---- debug register access ----

int32_t brak_aq_debug_read_register(brak_hw* hw, uint32_t reg, uint64_t* value, brak_aq_send_options* options) {
    if (value == nullptr) return BRAK_ERR_PARAM;
    brak_aq_desc desc{};
    brak_fill_dflt_direct_cmd_desc(&desc, brak_aqc_opc_debug_read_reg);
    // Read and write put the register address in the second parameter word. The modify command
    // below puts it in the first, because its second word brings back a value.
    brak_desc_set_param(&desc, BRAK_AQ_PARAM1, reg);
    const int32_t status = brak_route_aq_command(hw, &desc, nullptr, 0, options);
    // The 64-bit value arrives in the two address words, high half first: a high word of 1 and a
    // low word of 2 give 0x100000002. The widening must come before the shift, as shifting a
    // 32-bit value by 32 is undefined.
    if (status == BRAK_SUCCESS) {
        *value = uint64_t{brak_desc_param(&desc, BRAK_AQ_ADDR_HIGH)} << 32 | brak_desc_param(&desc, BRAK_AQ_ADDR_LOW);
    }
    return status;
}

int32_t brak_aq_debug_write_register(brak_hw* hw, uint32_t reg, uint64_t value, brak_aq_send_options* options) {
    brak_aq_desc desc{};
    brak_fill_dflt_direct_cmd_desc(&desc, brak_aqc_opc_debug_write_reg);
    brak_desc_set_param(&desc, BRAK_AQ_PARAM1, reg);
    // The value occupies the address words, which are free because this command has no buffer.
    brak_desc_set_param(&desc, BRAK_AQ_ADDR_HIGH, static_cast<uint32_t>(value >> 32));
    brak_desc_set_param(&desc, BRAK_AQ_ADDR_LOW, static_cast<uint32_t>(value));
    return brak_route_aq_command(hw, &desc, nullptr, 0, options);
}

int32_t brak_aq_debug_modify_register(brak_hw* hw, uint32_t reg, uint32_t mask_a, uint32_t mask_b, uint32_t* value,
                                      brak_aq_send_options* options) {
    brak_aq_desc desc{};
    brak_fill_dflt_direct_cmd_desc(&desc, brak_aqc_opc_debug_modify_reg);
    brak_desc_set_param(&desc, BRAK_AQ_PARAM0, reg);
    brak_desc_set_param(&desc, BRAK_AQ_ADDR_HIGH, mask_a);
    brak_desc_set_param(&desc, BRAK_AQ_ADDR_LOW, mask_b);
    const int32_t status = brak_route_aq_command(hw, &desc, nullptr, 0, options);
    // The caller may pass null when it doesn't need the returned value; on failure the variable
    // keeps its content.
    if (status == BRAK_SUCCESS && value != nullptr) *value = brak_desc_param(&desc, BRAK_AQ_PARAM1);
    return status;
}

// ---- device capabilities and identity ----

namespace {

constexpr uint32_t kCapElementBytes = sizeof(brak_aqc_list_capabilities_element_resp);
constexpr uint16_t kCapIdFirst = 1;
constexpr uint16_t kCapIdLast = 242;
constexpr uint32_t kPortConfig = 0xB8120;  // one per port; bit 0 set: the port is not there
constexpr uint32_t kMaxPorts = 4;
constexpr uint8_t kRxBufChainLen = 5;
constexpr uint8_t kFourPortModule = 0x48;
constexpr uint32_t kFourPortOffset = 0x56;

uint32_t Le32(const uint8_t* p) {
    // Builds the number byte by byte, so it works at any alignment and on any host byte order.
    // Widening each byte first avoids shifting a set top bit into the sign of an int.
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

using CapabilityElement = brak_aqc_list_capabilities_element_resp;

// Where a capability field's value comes from, how it is stored, and what its line logs.
enum class CapabilitySource : uint8_t { Number, Logical, Physical, One };
// How a row treats the value the field already holds. A value of 0 turns a field that holds 1 into
// 0 with Assign and NonZero, but leaves it at 1 with SetIfOne and SetIfBit. A value of 5 is stored
// as 5, ignored, tested for its bit, or stored as 1.
enum class CapabilityStore : uint8_t {
    Assign,    // the field takes the value
    SetIfOne,  // the field becomes 1 when the value is 1, else keeps what it held
    SetIfBit,  // the field becomes 1 when the value's bit is set, else keeps what it held
    NonZero,   // the field becomes 1 when the value is not 0, else 0
};
// Field logs what was stored, while Number and Logical log the element's raw words, which can
// differ from the field when a row only sets it on 1.
enum class CapabilityLog : uint8_t { None, Field, Number, Logical };

// One field a capability ID stores, or a handler for an ID that does more. Rows of one ID follow
// each other in the order of their lines; the table is sorted by ID.
struct CapabilityRow {
    // In each row exactly one of u32, u8 and handler is set. ParseCapability depends on that: it
    // tries the handler first, then u32, and otherwise uses u8 without testing it. The builder
    // functions below keep this rule, so rows should be made through them.
    uint16_t id;
    CapabilitySource source;
    CapabilityStore store;
    uint8_t bit;
    uint32_t brak_hw_capabilities::*u32;
    uint8_t brak_hw_capabilities::*u8;
    CapabilityLog log;
    const char* text;
    void (*handler)(brak_hw* hw, brak_hw_capabilities* caps, const CapabilityElement& e);
};

// Two overloads differ in the field's type alone, so the compiler picks the right member pointer
// and a table row needn't say how wide its field is.
constexpr CapabilityRow CapabilityField(uint16_t id, CapabilitySource source, uint32_t brak_hw_capabilities::*field,
                                        CapabilityLog log, const char* text,
                                        CapabilityStore store = CapabilityStore::Assign, uint8_t bit = 0) {
    return {id, source, store, bit, field, nullptr, log, text, nullptr};
}
constexpr CapabilityRow CapabilityField(uint16_t id, CapabilitySource source, uint8_t brak_hw_capabilities::*field,
                                        CapabilityLog log, const char* text,
                                        CapabilityStore store = CapabilityStore::Assign, uint8_t bit = 0) {
    return {id, source, store, bit, nullptr, field, log, text, nullptr};
}
// Everything but the ID and the handler is a filler that is not read, since a row with a handler
// does its own storing and logging.
constexpr CapabilityRow CapabilityHandler(uint16_t id, void (*handler)(brak_hw*, brak_hw_capabilities*,
                                                                       const CapabilityElement&)) {
    return {id, CapabilitySource::Number, CapabilityStore::Assign, 0, nullptr, nullptr, CapabilityLog::None, nullptr,
            handler};
}

void LogCapability(brak_hw* hw, const char* format, uint32_t value) { brak_debug_print(hw, 0, format, value); }

void CapabilityManagement(brak_hw* hw, brak_hw_capabilities* caps, const CapabilityElement& e) {
    caps->management_mode = e.number;
    // The logical word has this meaning from element revision 2 on. For older revisions the field
    // is cleared, so nothing left over from an earlier list remains.
    if (e.major_rev >= 2) {
        caps->mng_protocols_over_mctp = e.logical_id;
        LogCapability(hw, "HW Capability: Protocols over MCTP = %d\n", caps->mng_protocols_over_mctp);
    } else {
        caps->mng_protocols_over_mctp = 0;
    }
    LogCapability(hw, "HW Capability: Management Mode = %d\n", caps->management_mode);
}

// The WOL proxy numbers live in the hardware record.
void CapabilityWolProxy(brak_hw* hw, brak_hw_capabilities* caps, const CapabilityElement& e) {
    hw->num_wol_proxy_filters = static_cast<uint16_t>(e.number);
    hw->wol_proxy_vsi_seid = static_cast<uint16_t>(e.logical_id);
    // Three flags in the low bits of the physical word: the value 5 sets flags 0 and 2 and clears
    // flag 1.
    caps->proxy_flag0 = (e.phys_id & 0x1) != 0 ? 1 : 0;
    caps->proxy_flag1 = (e.phys_id & 0x2) != 0 ? 1 : 0;
    caps->proxy_flag2 = (e.phys_id & 0x4) != 0 ? 1 : 0;
    LogCapability(hw, "HW Capability: WOL proxy filters = %d\n", hw->num_wol_proxy_filters);
}

void CapabilityDcb(brak_hw* hw, brak_hw_capabilities* caps, const CapabilityElement& e) {
    // The map and class count mean something only when DCB is reported present. Otherwise the
    // three fields keep what they held.
    if (e.number == 1) {
        caps->dcb = 1;
        caps->enabled_tcmap = e.logical_id;
        caps->maxtc = e.phys_id;
    }
    LogCapability(hw, "HW Capability: DCB = %d\n", caps->dcb);
    LogCapability(hw, "HW Capability: TC Mapping = %d\n", e.logical_id);
    LogCapability(hw, "HW Capability: TC Max = %d\n", caps->maxtc);
}

void CapabilityLedPin(brak_hw* hw, brak_hw_capabilities* caps, const CapabilityElement& e) {
    // The pin number comes from the firmware and is used as an array index, so one beyond the
    // array must not be stored. It is still logged.
    if (e.phys_id < BRAK_CAP_PINS) caps->led[e.phys_id] = 1;
    LogCapability(hw, "HW Capability: LED - PIN %d\n", e.phys_id);
}

void CapabilitySdpPin(brak_hw* hw, brak_hw_capabilities* caps, const CapabilityElement& e) {
    // The same bound protects the second pin array.
    if (e.phys_id < BRAK_CAP_PINS) caps->sdp[e.phys_id] = 1;
    LogCapability(hw, "HW Capability: SDP - PIN %d\n", e.phys_id);
}

void CapabilityMdio(brak_hw* hw, brak_hw_capabilities* caps, const CapabilityElement& e) {
    // Port number and mode are taken over only from an element that declares itself valid with 1;
    // the log lines then show the stored values, old or new.
    if (e.number == 1) {
        caps->mdio_port_num = e.phys_id;
        caps->mdio_port_mode = e.logical_id;
    }
    LogCapability(hw, "HW Capability: MDIO port number = %d\n", caps->mdio_port_num);
    LogCapability(hw, "HW Capability: MDIO port mode = %d\n", caps->mdio_port_mode);
}

void CapabilityWriteCsrProtection(brak_hw* hw, brak_hw_capabilities* caps, const CapabilityElement& e) {
    // Joins two 32-bit words into one 64-bit value with the logical word on top: logical 1 and
    // number 2 give 0x100000002. The log line shows only the low 16 bits.
    caps->wr_csr_prot = uint64_t{e.logical_id} << 32 | e.number;
    brak_debug_print(hw, 0, "HW Capability: wr_csr_prot = 0x%llX\n\n",
                     static_cast<unsigned long long>(e.number & 0xFFFF));
}

// Flex10 answers only in element revision 1.
void CapabilityFlex10(brak_hw* hw, brak_hw_capabilities* caps, const CapabilityElement& e) {
    if (e.major_rev != 1) return;
    // The number 1 means enabled and capable together. Any other number is read bit by bit: 2
    // marks the device as capable but not enabled, 3 as both, 0 changes neither.
    if (e.number == 1) {
        caps->flex10_enable = 1;
        caps->flex10_capable = 1;
    } else {
        if ((e.number & 0x1) != 0) caps->flex10_enable = 1;
        if ((e.number & 0x2) != 0) caps->flex10_capable = 1;
    }
    caps->flex10_mode = e.logical_id;
    caps->flex10_status = e.phys_id;
    LogCapability(hw, "HW Capability: Flex10 mode = %d\n", caps->flex10_mode);
    LogCapability(hw, "HW Capability: Flex10 status = %d\n", caps->flex10_status);
}

void CapabilityCem(brak_hw* hw, brak_hw_capabilities* caps, const CapabilityElement& e) {
    if (e.number == 1) caps->cem = 1;
    LogCapability(hw, "HW Capability: CEM = %d\n", caps->cem);
    // The lockdown bits exist from revision 2 on: bit 0 says that lockdown is supported, bit 1
    // that it is active. With an older revision the two fields are left alone.
    if (e.major_rev >= 2) {
        caps->fw_lockdown_support = (e.logical_id & 0x1) != 0 ? 1 : 0;
        caps->fw_lockdown_status = (e.logical_id & 0x2) != 0 ? 1 : 0;
        LogCapability(hw, "HW Capability: FW Lockdown support = %d\n", caps->fw_lockdown_support);
        LogCapability(hw, "HW Capability: FW Lockdown status = %d\n", caps->fw_lockdown_status);
    }
}

using Caps = brak_hw_capabilities;
constexpr CapabilitySource kCapabilityNumber = CapabilitySource::Number;
constexpr CapabilitySource kCapabilityLogical = CapabilitySource::Logical;
constexpr CapabilitySource kCapabilityPhysical = CapabilitySource::Physical;
constexpr CapabilitySource kCapabilityOne = CapabilitySource::One;
constexpr CapabilityLog kLogField = CapabilityLog::Field;
constexpr CapabilityStore kSetIfOne = CapabilityStore::SetIfOne;

// To support another capability, add a row at its place by ID. Several rows may share an ID and
// then run in table order, as for 64 and 69. IDs 65 and 66 both store base_queue, so whichever
// element comes later in the firmware's list decides it. An ID without a row is ignored.
constexpr CapabilityRow kCapabilityRows[] = {
    CapabilityField(1, kCapabilityNumber, &Caps::switch_mode, kLogField, "HW Capability: Switch mode = %d\n"),
    CapabilityHandler(2, CapabilityManagement),
    CapabilityField(3, kCapabilityNumber, &Caps::npar_enable, kLogField, "HW Capability: NPAR enable = %d\n"),
    CapabilityField(4, kCapabilityNumber, &Caps::os2bmc, kLogField, "HW Capability: OS2BMC = %d\n"),
    CapabilityField(5, kCapabilityNumber, &Caps::valid_functions, kLogField, "HW Capability: Valid Functions = %d\n"),
    CapabilityHandler(8, CapabilityWolProxy),
    CapabilityField(18, kCapabilityNumber, &Caps::sr_iov, kLogField, "HW Capability: SR-IOV = %d\n", kSetIfOne),
    CapabilityField(19, kCapabilityNumber, &Caps::num_vfs, kLogField, "HW Capability: VF count = %d\n"),
    CapabilityField(19, kCapabilityLogical, &Caps::vf_base_id, kLogField, "HW Capability: VF base_id = %d\n"),
    CapabilityField(20, kCapabilityNumber, &Caps::zonq, kLogField, "HW Capability: ZONQ = %d\n", kSetIfOne),
    CapabilityField(21, kCapabilityNumber, &Caps::evb_802_1_qbg, CapabilityLog::Number,
                    "HW Capability: 802.1Qbg = %d\n", kSetIfOne),
    CapabilityField(22, kCapabilityNumber, &Caps::evb_802_1_qbh, CapabilityLog::Number,
                    "HW Capability: 802.1Qbh = %d\n", kSetIfOne),
    CapabilityField(23, kCapabilityNumber, &Caps::num_vsis, kLogField, "HW Capability: VSI count = %d\n"),
    CapabilityHandler(24, CapabilityDcb),
    CapabilityField(33, kCapabilityNumber, &Caps::fcoe, kLogField, "HW Capability: FCOE = %d\n", kSetIfOne),
    CapabilityField(34, kCapabilityNumber, &Caps::iscsi, kLogField, "HW Capability: iSCSI = %d\n", kSetIfOne),
    CapabilityField(64, kCapabilityOne, &Caps::rss, kLogField, "HW Capability: RSS = %d\n"),
    CapabilityField(64, kCapabilityNumber, &Caps::rss_table_size, kLogField, "HW Capability: RSS table size = %d\n"),
    CapabilityField(64, kCapabilityLogical, &Caps::rss_table_entry_width, kLogField,
                    "HW Capability: RSS table width = %d\n"),
    CapabilityField(65, kCapabilityNumber, &Caps::num_rx_qp, kLogField, "HW Capability: Rx QP = %d\n"),
    CapabilityField(65, kCapabilityPhysical, &Caps::base_queue, kLogField, "HW Capability: base_queue = %d\n"),
    CapabilityField(66, kCapabilityNumber, &Caps::num_tx_qp, kLogField, "HW Capability: Tx QP = %d\n"),
    CapabilityField(66, kCapabilityPhysical, &Caps::base_queue, kLogField, "HW Capability: base_queue = %d\n"),
    CapabilityField(67, kCapabilityNumber, &Caps::num_msix_vectors, kLogField,
                    "HW Capability: MSIX vector count = %d\n"),
    CapabilityField(68, kCapabilityNumber, &Caps::num_msix_vectors_vf, kLogField,
                    "HW Capability: MSIX VF vector count = %d\n"),
    CapabilityField(69, kCapabilityOne, &Caps::fd, kLogField, "HW Capability: FD = %d\n"),
    CapabilityField(69, kCapabilityNumber, &Caps::fd_filters_guaranteed, kLogField,
                    "HW Capability: FD guaranteed filters = %d\n"),
    CapabilityField(69, kCapabilityLogical, &Caps::fd_filters_best_effort, CapabilityLog::None, nullptr),
    CapabilityField(70, kCapabilityNumber, &Caps::ieee_1588, kLogField, "HW Capability: IEEE 1588 = %d\n", kSetIfOne),
    CapabilityField(81, kCapabilityNumber, &Caps::iwarp, kLogField, "HW Capability: iWARP = %d\n", kSetIfOne),
    CapabilityHandler(97, CapabilityLedPin),
    CapabilityHandler(98, CapabilitySdpPin),
    CapabilityHandler(99, CapabilityMdio),
    CapabilityHandler(100, CapabilityWriteCsrProtection),
    CapabilityField(103, kCapabilityNumber, &Caps::dis_unused_ports, kLogField,
                    "HW Capability: dis_unused_ports = %d\n\n", CapabilityStore::NonZero),
    CapabilityField(128, kCapabilityNumber, &Caps::sec_check_disabled, CapabilityLog::None, nullptr,
                    CapabilityStore::SetIfBit, 0),
    CapabilityField(128, kCapabilityNumber, &Caps::nvm_mgmt_flag, CapabilityLog::None, nullptr,
                    CapabilityStore::SetIfBit, 1),
    CapabilityHandler(241, CapabilityFlex10),
    CapabilityHandler(242, CapabilityCem),
};

constexpr bool CapabilityRowsSorted() {
    for (size_t i = 1; i < std::size(kCapabilityRows); ++i) {
        // Equal neighbours are allowed because one ID may have several rows. A falling ID would
        // break the binary search in ParseCapability, so the assertion below turns it into a build
        // error.
        if (kCapabilityRows[i].id < kCapabilityRows[i - 1].id) return false;
    }
    return true;
}
static_assert(CapabilityRowsSorted());

uint32_t CapabilityValue(CapabilitySource source, const CapabilityElement& e) {
    switch (source) {
        case CapabilitySource::Number:
            return e.number;
        case CapabilitySource::Logical:
            return e.logical_id;
        case CapabilitySource::Physical:
            return e.phys_id;
        // Used where the mere presence of the element counts, as for RSS and FD; their number word
        // holds something else.
        case CapabilitySource::One:
            break;
    }
    return 1;
}

// One capability element into the record (and the proxy fields of the hardware record).
void ParseCapability(brak_hw* hw, brak_hw_capabilities* caps, const uint8_t* element) {
    CapabilityElement e;
    // Copied out of the byte buffer, because the answer buffer need not be aligned for a 32-bit
    // read.
    std::memcpy(&e, element, sizeof(e));
    const CapabilityRow* const end = std::end(kCapabilityRows);
    // Finds the first row whose ID is not below the element's. The loop then walks all rows of
    // that ID; for an unknown ID the first comparison fails and nothing happens.
    const CapabilityRow* row = std::lower_bound(std::begin(kCapabilityRows), end, e.id,
                                                [](const CapabilityRow& r, uint16_t id) { return r.id < id; });
    for (; row != end && row->id == e.id; ++row) {
        if (row->handler != nullptr) {
            row->handler(hw, caps, e);
            continue;
        }
        const uint32_t value = CapabilityValue(row->source, e);
        // The old value is fetched before the rule is applied, as two of the rules fall back to
        // it.
        const uint32_t old = row->u32 != nullptr ? caps->*row->u32 : caps->*row->u8;
        uint32_t stored = value;
        switch (row->store) {
            case CapabilityStore::Assign:
                break;
            case CapabilityStore::SetIfOne:
                stored = value == 1 ? 1 : old;
                break;
            case CapabilityStore::SetIfBit:
                // For ID 128 with number 2, bit 0 is clear and bit 1 is set: nvm_mgmt_flag becomes
                // 1 and sec_check_disabled keeps its value.
                stored = ((value >> row->bit) & 1) != 0 ? 1 : old;
                break;
            case CapabilityStore::NonZero:
                stored = value != 0 ? 1 : 0;
                break;
        }
        if (row->u32 != nullptr) {
            caps->*row->u32 = stored;
        } else {
            caps->*row->u8 = static_cast<uint8_t>(stored);
        }
        switch (row->log) {
            case CapabilityLog::None:
                break;
            case CapabilityLog::Field:
                LogCapability(hw, row->text, stored);
                break;
            case CapabilityLog::Number:
                LogCapability(hw, row->text, e.number);
                break;
            case CapabilityLog::Logical:
                LogCapability(hw, row->text, e.logical_id);
                break;
        }
    }
}

}  // namespace

// Fills one of the two capability records and then derives port and partition numbers from it. The
// caller must make sure that count elements of 32 bytes really lie in the buffer, as
// brak_aq_list_capabilities does. The derivation itself sends further admin commands, so the queue
// has to be usable.
void brak_parse_capability_list(brak_hw* hw, const void* elements, uint32_t count, uint16_t list_type) {
    brak_hw_capabilities* caps = list_type == brak_aqc_opc_list_func_capabilities  ? &hw->func_caps
                                 : list_type == brak_aqc_opc_list_dev_capabilities ? &hw->dev_caps
                                                                                  : nullptr;
    // An unknown list type has no record to fill, so nothing is parsed and the port count stays as
    // it was.
    if (caps == nullptr) return;
    const auto* bytes = static_cast<const uint8_t*>(elements);
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* element = bytes + i * kCapElementBytes;
        uint16_t id;
        std::memcpy(&id, element + offsetof(brak_aqc_list_capabilities_element_resp, id), sizeof(id));
        // The ID alone is read first, and elements outside the table's range of 1 to 242 are
        // passed over.
        if (id < kCapIdFirst || id > kCapIdLast) continue;
        ParseCapability(hw, caps, element);
    }
    if (caps->fcoe != 0) brak_debug_print(hw, 0, "device is FCoE capable\n");
    // Whatever element 33 said, the field ends at 0, so later code never sees FCoE as available;
    // the log line is the one trace of it.
    caps->fcoe = 0;

    // A port counts unless its configuration register, read through the firmware, marks it absent.
    hw->num_ports = 0;
    for (uint32_t i = 0; i < kMaxPorts; ++i) {
        uint64_t config = 0;
        // A register that can't be read counts as a port that is there. If all four reads fail,
        // the device is taken to have four ports.
        if (brak_aq_debug_read_register(hw, kPortConfig + 4 * i, &config, nullptr) != BRAK_SUCCESS ||
            (config & 0x1) == 0) {
            ++hw->num_ports;
        }
    }
    // The second generation marks four-port devices in an NVM word.
    if (hw->mac_type == BRAK_MAC_SECOND_PF && brak_acquire_nvm(hw, BRAK_RESOURCE_READ) == BRAK_SUCCESS) {
        uint8_t word[2] = {};
        // Reads one 16-bit word into two bytes, low byte first, so bit 15 of the word is bit 7 of
        // the second byte. If the bit is clear or the read fails, the count from the registers
        // stands.
        if (brak_aq_read_nvm(hw, kFourPortModule, kFourPortOffset, sizeof(word), word, true, nullptr) ==
                BRAK_SUCCESS &&
            (word[1] & 0x80) != 0) {
            hw->num_ports = kMaxPorts;
        }
        // Released on each path once acquired, including after a failed read; otherwise other
        // users of the NVM would be kept waiting.
        brak_release_nvm(hw);
    }

    // Each set bit of the mask is one active function. With mask 0xFF, four ports and function 5,
    // there are 8 functions, so num_partitions is 8 / 4 = 2 and partition_id is 5 / 4 + 1 = 2.
    const uint32_t functions = static_cast<uint32_t>(__builtin_popcount(caps->valid_functions));
    // Guards both divisions. With no ports the partition fields keep their earlier values.
    if (hw->num_ports != 0) {
        hw->partition_id = static_cast<uint16_t>(hw->pf_id / hw->num_ports + 1);
        hw->num_partitions = static_cast<uint16_t>(functions / hw->num_ports);
    }
    caps->rx_buf_chain_len = kRxBufChainLen;
}

// Sends the list command and hands a checked answer to the parser. The list type is itself the
// opcode, which is why other values are refused first. When the buffer was too small, the caller
// can read the needed length from data_size and call again.
int32_t brak_aq_list_capabilities(brak_hw* hw, void* buffer, uint32_t size, uint16_t* data_size, uint16_t list_type,
                                  brak_aq_send_options* options) {
    if (list_type != brak_aqc_opc_list_func_capabilities && list_type != brak_aqc_opc_list_dev_capabilities) {
        return BRAK_ERR_PARAM;
    }
    if (buffer == nullptr) return BRAK_ERR_PARAM;
    // A descriptor's data length holds 16 bits; a larger buffer (a size from a damaged answer) is refused.
    if (size > UINT16_MAX) return BRAK_ERR_INVALID_SIZE;
    brak_aq_desc desc{};
    brak_fill_dflt_direct_cmd_desc(&desc, list_type);
    AttachBuffer(&desc, size, false);
    int32_t status = brak_route_aq_command(hw, &desc, buffer, static_cast<uint16_t>(size), options);
    // The length the firmware wrote, or the length it needs when the buffer was too small.
    if (data_size != nullptr) *data_size = desc.datalen;
    if (status != BRAK_SUCCESS) return status;
    // An answer claiming more data or more elements than the buffer holds is damaged: nothing of it is used.
    const uint32_t count = KopGetAqParams<brak_aqc_list_capabilities>(&desc).count;
    // Checks both claims of the answer against the caller's buffer, since the parser trusts the
    // count. A 4096-byte buffer holds 4096 / 32 = 128 elements, so a count of 129 is refused.
    if (desc.datalen > size || count > size / kCapElementBytes) {
        brak_debug_print(hw, 0, "%s: capability answer larger than its buffer: datalen %u, %u elements\n", __func__,
                         desc.datalen, count);
        return BRAK_ERR_INVALID_SIZE;
    }
    brak_parse_capability_list(hw, buffer, count, list_type);
    return status;
}

void brak_set_pci_config_data(brak_hw* hw, uint16_t link_status) {
    hw->bus.type = BRAK_BUS_TYPE_PCI_EXPRESS;
    // The PCI Express link status word holds the speed code in bits 0 to 3 and the lane count in
    // bits 4 to 9. The value 0x0083 means 8 lanes at code 3, stored as 8 and 8000. A width or
    // speed that is not listed is stored as 0, meaning unknown.
    const uint32_t width = (link_status >> 4) & 0x3F;
    hw->bus.width = width == 1 || width == 2 || width == 4 || width == 8 ? width : 0;
    const uint32_t speed = link_status & 0xF;
    hw->bus.speed = speed == 1 ? 2500 : speed == 2 ? 5000 : speed == 3 ? 8000 : 0;
}

// Follows a short chain in the NVM: a flags word, a pointer to the block, the block's size word,
// then the text, two characters to a word. The text ends up as a null-terminated string in the
// caller's buffer.
int32_t brak_read_pba_string(brak_hw* hw, uint8_t* pba_num, uint32_t pba_num_size) {
    uint16_t flags = 0;
    int32_t status = brak_read_sr_word(hw, BRAK_SR_PBA_FLAGS, &flags);
    if (status != BRAK_SUCCESS || flags != BRAK_PBA_FLAGS_VALID) {
        brak_debug_print(hw, 0, "%s: Failed to read PBA flags or flag is invalid.\n", __func__);
        return status;
    }
    uint16_t pointer = 0;
    status = brak_read_sr_word(hw, BRAK_SR_PBA_BLOCK_PTR, &pointer);
    if (status != BRAK_SUCCESS) {
        brak_debug_print(hw, 0, "%s: Failed to read PBA Block pointer.\n", __func__);
        return status;
    }
    uint16_t size = 0;
    status = brak_read_sr_word(hw, pointer, &size);
    if (status != BRAK_SUCCESS) {
        brak_debug_print(hw, 0, "%s: Failed to read PBA Block size.\n", __func__);
        return status;
    }
    // The size counts the size word itself; a size of 0 holds no data either.
    const uint32_t words = size != 0 ? size - 1u : 0;
    // The terminator needs one byte more than the text. A size word of 6 means 5 data words, so at
    // least 11 bytes are required. The check comes before the first write to the buffer.
    if (pba_num_size < words * 2 + 1) {
        brak_debug_print(hw, 0, "%s: Buffer to small for PBA data.\n", __func__);
        return BRAK_ERR_PARAM;
    }
    for (uint32_t i = 0; i < words; ++i) {
        uint16_t word = 0;
        // The extra 1 steps over the size word. If a read fails midway, the buffer holds the
        // characters read so far without a terminator, so it must not be used as a string.
        status = brak_read_sr_word(hw, static_cast<uint16_t>(pointer + 1 + i), &word);
        if (status != BRAK_SUCCESS) {
            brak_debug_print(hw, 0, "%s: Failed to read PBA Block word %d.\n", __func__, i);
            return status;
        }
        // The first character is in the word's high byte: 0x4531 yields E and then 1.
        pba_num[i * 2] = static_cast<uint8_t>(word >> 8);
        pba_num[i * 2 + 1] = static_cast<uint8_t>(word);
    }
    pba_num[words * 2] = 0;
    return BRAK_SUCCESS;
}

int32_t brak_validate_mac_addr(const uint8_t* mac_addr) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s", __func__);
    // The lowest bit of the first byte marks a group address. The test catches multicast and also
    // broadcast, as FF has that bit set; neither can be a station's own address.
    if ((mac_addr[0] & 0x1) != 0) return BRAK_ERR_INVALID_MAC_ADDR;
    for (int i = 0; i < 6; ++i) {
        // One non-zero byte is enough to accept the address. Running through all six means it is
        // all zero, which is refused below.
        if (mac_addr[i] != 0) return BRAK_SUCCESS;
    }
    return BRAK_ERR_INVALID_MAC_ADDR;
}

// ---- packet types ----

// Entry i: bits 7:0 are i, bits 31:8 the decoded fields of packet type i.
const uint32_t brak_ptype_lookup[BRAK_PTYPE_COUNT] = {
    0x00000000, 0x00400101, 0x00540102, 0x00400103, 0x00000004, 0x00000005, 0x00400106, 0x00400107,
    0x00000008, 0x00000009, 0x0040010A, 0x0000010B, 0x0080010C, 0x0080010D, 0x0080010E, 0x0080010F,
    0x00800110, 0x00800111, 0x00800112, 0x00800113, 0x00800114, 0x00800115, 0x00800B16, 0x00800317,
    0x00C40318, 0x00000019, 0x00C8031A, 0x00CC031B, 0x00D0031C, 0x0082931D, 0x0080931E, 0x00C4931F,
    0x00000020, 0x00C89321, 0x00CC9322, 0x00D09323, 0x00831324, 0x00811325, 0x00C51326, 0x00000027,
    0x00C91328, 0x00CD1329, 0x00D1132A, 0x0080232B, 0x0082A32C, 0x0080A32D, 0x00C4A32E, 0x0000002F,
    0x00C8A330, 0x00CCA331, 0x00D0A332, 0x00832333, 0x00812334, 0x00C52335, 0x00000036, 0x00C92337,
    0x00CD2338, 0x00D12339, 0x0080333A, 0x0082B33B, 0x0080B33C, 0x00C4B33D, 0x0000003E, 0x00C8B33F,
    0x00CCB340, 0x00D0B341, 0x00833342, 0x00813343, 0x00C53344, 0x00000045, 0x00C93346, 0x00CD3347,
    0x00D13348, 0x00804349, 0x0082C34A, 0x0080C34B, 0x00C4C34C, 0x0000004D, 0x00C8C34E, 0x00CCC34F,
    0x00D0C350, 0x00834351, 0x00814352, 0x00C54353, 0x00000054, 0x00C94355, 0x00CD4356, 0x00D14357,
    0x00800F58, 0x00800759, 0x00C4075A, 0x0000005B, 0x00C8075C, 0x00CC075D, 0x00D0075E, 0x0082975F,
    0x00809760, 0x00C49761, 0x00000062, 0x00C89763, 0x00CC9764, 0x00D09765, 0x00831766, 0x00811767,
    0x00C51768, 0x00000069, 0x00C9176A, 0x00CD176B, 0x00D1176C, 0x0080276D, 0x0082A76E, 0x0080A76F,
    0x00C4A770, 0x00000071, 0x00C8A772, 0x00CCA773, 0x00D0A774, 0x00832775, 0x00812776, 0x00C52777,
    0x00000078, 0x00C92779, 0x00CD277A, 0x00D1277B, 0x0080377C, 0x0082B77D, 0x0080B77E, 0x00C4B77F,
    0x00000080, 0x00C8B781, 0x00CCB782, 0x00D0B783, 0x00833784, 0x00813785, 0x00C53786, 0x00000087,
    0x00C93788, 0x00CD3789, 0x00D1378A, 0x0080478B, 0x0082C78C, 0x0080C78D, 0x00C4C78E, 0x0000008F,
    0x00C8C790, 0x00CCC791, 0x00D0C792, 0x00834793, 0x00814794, 0x00C54795, 0x00000096, 0x00C94797,
    0x00CD4798, 0x00D14799, 0x0000009A, 0x0000009B, 0x0000009C, 0x0000009D, 0x0000009E, 0x0000009F,
    0x000000A0, 0x000000A1, 0x000000A2, 0x000000A3, 0x000000A4, 0x000000A5, 0x000000A6, 0x000000A7,
    0x000000A8, 0x000000A9, 0x000000AA, 0x000000AB, 0x000000AC, 0x000000AD, 0x000000AE, 0x000000AF,
    0x000000B0, 0x000000B1, 0x000000B2, 0x000000B3, 0x000000B4, 0x000000B5, 0x000000B6, 0x000000B7,
    0x000000B8, 0x000000B9, 0x000000BA, 0x000000BB, 0x000000BC, 0x000000BD, 0x000000BE, 0x000000BF,
    0x000000C0, 0x000000C1, 0x000000C2, 0x000000C3, 0x000000C4, 0x000000C5, 0x000000C6, 0x000000C7,
    0x000000C8, 0x000000C9, 0x000000CA, 0x000000CB, 0x000000CC, 0x000000CD, 0x000000CE, 0x000000CF,
    0x000000D0, 0x000000D1, 0x000000D2, 0x000000D3, 0x000000D4, 0x000000D5, 0x000000D6, 0x000000D7,
    0x000000D8, 0x000000D9, 0x000000DA, 0x000000DB, 0x000000DC, 0x000000DD, 0x000000DE, 0x000000DF,
    0x000000E0, 0x000000E1, 0x000000E2, 0x000000E3, 0x000000E4, 0x000000E5, 0x000000E6, 0x000000E7,
    0x000000E8, 0x000000E9, 0x000000EA, 0x000000EB, 0x000000EC, 0x000000ED, 0x000000EE, 0x000000EF,
    0x000000F0, 0x000000F1, 0x000000F2, 0x000000F3, 0x000000F4, 0x000000F5, 0x000000F6, 0x000000F7,
    0x000000F8, 0x000000F9, 0x000000FA, 0x000000FB, 0x000000FC, 0x000000FD, 0x000000FE, 0x000000FF,
};

// A consistency check that only logs: each table entry repeats its own index in the low byte, so a
// lost or swapped row shows up as a mismatch. It runs without an adapter, hence the null hardware
// pointer.
void brak_internally_validate_ptype_table() {
    brak_debug_print(nullptr, 0, "%s: internally_validate_ptype_table\n", __func__);
    brak_debug_print(nullptr, 0, "%s: Table size:  0x%x\n", __func__, BRAK_PTYPE_COUNT);
    for (uint32_t i = 0; i < BRAK_PTYPE_COUNT; ++i) {
        const uint32_t ptype = brak_ptype_lookup[i] & 0xFF;
        if (ptype != i) brak_debug_print(nullptr, 0, "%s: Row 0x%X contains ptype 0x%X\n", __func__, i, ptype);
    }
}

// ---- general, MAC address and switch commands ----

namespace {

constexpr uint32_t kDriverNameBytes = 32;
// Two validity bits in the answer's flags word tell which of the addresses in the 24-byte block
// can be used: this one for the address at the start, the next for the port address at byte 12.
constexpr uint16_t kMacLanValid = 0x10;
constexpr uint16_t kMacPortValid = 0x40;
constexpr uint32_t kMacReadBytes = 24;
constexpr uint32_t kMacPortOffset = 12;
constexpr uint32_t kVsiPropertiesBytes = 128;
constexpr uint16_t kSeidValid = 0x8000;  // the SEID word of the filter commands names a VSI

void Set32(brak_aq_desc* desc, uint32_t offset, uint32_t value) { brak_desc_set_param(desc, offset, value); }
uint16_t Get16(const brak_aq_desc* desc, uint32_t offset) { return brak_desc_param16(desc, offset); }
uint32_t Get32(const brak_aq_desc* desc, uint32_t offset) { return brak_desc_param(desc, offset); }

// Sends a command without a buffer.
int32_t SendDirect(brak_hw* hw, brak_aq_desc* desc, brak_aq_send_options* options) {
    return brak_route_aq_command(hw, desc, nullptr, 0, options);
}

// Sends a command with a buffer the firmware reads (to_firmware) or fills.
int32_t SendBuffer(brak_hw* hw, brak_aq_desc* desc, void* buffer, uint16_t size, bool to_firmware,
                   brak_aq_send_options* options) {
    // The flags have to be on the descriptor before it is sent. Commands that compute their flags
    // or their send call differently attach the buffer themselves.
    AttachBuffer(desc, size, to_firmware);
    return brak_route_aq_command(hw, desc, buffer, size, options);
}

}  // namespace

int32_t brak_aq_send_driver_version(brak_hw* hw, const brak_driver_version* version, brak_aq_send_options* options) {
    if (version == nullptr) return BRAK_ERR_PARAM;
    brak_aq_desc desc{};
    brak_fill_dflt_direct_cmd_desc(&desc, brak_aqc_opc_driver_version);
    // Four single bytes for the version, then the name as the buffer.
    Set8(&desc, 16, version->major_version);
    Set8(&desc, 17, version->minor_version);
    Set8(&desc, 18, version->build_version);
    Set8(&desc, 19, version->subbuild_version);
    // The name runs up to its first byte that is 0 or at least 0x80.
    uint16_t length = 0;
    while (length < kDriverNameBytes && static_cast<int8_t>(version->driver_string[length]) > 0) ++length;
    // The caller's record is const, while the send takes a writable buffer, so the name goes
    // through a local copy. All 32 bytes are copied, but only the counted length is sent; a name
    // that fills the field has no terminator and is sent at its full 32 bytes.
    uint8_t name[kDriverNameBytes];
    std::memcpy(name, version->driver_string, kDriverNameBytes);
    return SendBuffer(hw, &desc, name, length, true, options);
}

int32_t brak_aq_mac_address_read(brak_hw* hw, uint16_t* flags, void* addrs, brak_aq_send_options* options) {
    brak_aq_desc desc{};
    brak_fill_dflt_direct_cmd_desc(&desc, brak_aqc_opc_mac_address_read);
    const int32_t status = SendBuffer(hw, &desc, addrs, kMacReadBytes, false, options);
    // The flags are copied out whatever the status. The address buffer must have room for 24
    // bytes, since no size is passed in.
    if (flags != nullptr) *flags = Get16(&desc, 16);
    return status;
}

int32_t brak_get_mac_addr(brak_hw* hw, uint8_t* mac_addr) {
    uint8_t addrs[kMacReadBytes] = {};
    uint16_t flags = 0;
    const int32_t status = brak_aq_mac_address_read(hw, &flags, addrs, nullptr);
    // Without the valid bit mac_addr keeps its old content, even if the status is success. A
    // caller that must know should prepare the buffer beforehand or check the address with
    // brak_validate_mac_addr.
    if ((flags & kMacLanValid) != 0) std::memcpy(mac_addr, addrs, 6);
    return status;
}

int32_t brak_get_port_mac_addr(brak_hw* hw, uint8_t* mac_addr) {
    uint8_t addrs[kMacReadBytes] = {};
    uint16_t flags = 0;
    const int32_t status = brak_aq_mac_address_read(hw, &flags, addrs, nullptr);
    if (status != BRAK_SUCCESS) return status;
    // Here a missing address is an error of its own, unlike in brak_get_mac_addr, so on success
    // mac_addr has been written.
    if ((flags & kMacPortValid) == 0) return BRAK_ERR_INVALID_MAC_ADDR;
    std::memcpy(mac_addr, addrs + kMacPortOffset, 6);
    return BRAK_SUCCESS;
}

int32_t brak_aq_mac_address_write(brak_hw* hw, uint16_t flags, const uint8_t* mac_addr,
                                  brak_aq_send_options* options) {
    brak_aq_desc desc{};
    brak_fill_dflt_direct_cmd_desc(&desc, brak_aqc_opc_mac_address_write);
    Set16(&desc, 16, flags);
    // The address is split into its first two and its last four bytes, each taken as a number with
    // the earlier byte on top. 00:11:22:33:44:55 becomes 0x0011 at byte 18 and 0x22334455 at byte
    // 20.
    Set16(&desc, 18, static_cast<uint16_t>(mac_addr[0] << 8 | mac_addr[1]));
    Set32(&desc, 20,
          uint32_t{mac_addr[2]} << 24 | uint32_t{mac_addr[3]} << 16 | uint32_t{mac_addr[4]} << 8 | mac_addr[5]);
    return SendDirect(hw, &desc, options);
}

int32_t brak_aq_get_switch_config(brak_hw* hw, void* buffer, uint16_t size, uint16_t* start_seid,
                                  brak_aq_send_options* options) {
    brak_aq_desc desc{};
    brak_fill_dflt_direct_cmd_desc(&desc, brak_aqc_opc_get_switch_config);
    // start_seid is input and output: where to begin the listing, and afterwards where to go on.
    // It is dereferenced without a test, so it can't be null. A long configuration is read by
    // calling again with the returned value.
    Set16(&desc, 16, *start_seid);
    const int32_t status = SendBuffer(hw, &desc, buffer, size, false, options);
    *start_seid = Get16(&desc, 16);  // the next SEID to ask for, whatever the status
    return status;
}

int32_t brak_aq_set_port_parameters(brak_hw* hw, uint16_t vsi_seid, bool flag_a, bool flag_b, bool flag_c,
                                    brak_aq_send_options* options) {
    brak_aq_desc desc{};
    brak_fill_dflt_direct_cmd_desc(&desc, brak_aqc_opc_set_port_parameters);
    // Three independent switches in bits 0 to 2; flags a and c together give 0x5.
    Set16(&desc, 16, static_cast<uint16_t>((flag_a ? 0x1 : 0) | (flag_b ? 0x2 : 0) | (flag_c ? 0x4 : 0)));
    Set16(&desc, 18, vsi_seid);
    return SendDirect(hw, &desc, options);
}

int32_t brak_aq_add_vsi(brak_hw* hw, brak_vsi_context* context, brak_aq_send_options* options) {
    brak_aq_desc desc{};
    brak_fill_dflt_direct_cmd_desc(&desc, brak_aqc_opc_add_vsi);
    // Request and answer share the same descriptor bytes with different meanings. Byte 16 carries
    // the uplink SEID out and the new VSI's SEID back, so the answer must be read after the send
    // and only on success.
    Set16(&desc, 16, context->uplink_seid);
    Set8(&desc, 18, context->connection_type);
    Set8(&desc, 20, context->vf_num);
    Set16(&desc, 22, context->flags);
    // The properties block is 128 bytes and is read by the firmware; context->info must provide
    // that many.
    const int32_t status = SendBuffer(hw, &desc, context->info, kVsiPropertiesBytes, true, options);
    if (status == BRAK_SUCCESS) {
        context->seid = Get16(&desc, 16);
        context->vsi_number = Get16(&desc, 18);
        context->vsis_allocated = Get16(&desc, 20);
        context->vsis_unallocated = Get16(&desc, 22);
    }
    return status;
}

int32_t brak_aq_update_vsi_params(brak_hw* hw, brak_vsi_context* context, brak_aq_send_options* options) {
    brak_aq_desc desc{};
    brak_fill_dflt_direct_cmd_desc(&desc, brak_aqc_opc_update_vsi_params);
    Set16(&desc, 16, context->seid);
    const int32_t status = SendBuffer(hw, &desc, context->info, kVsiPropertiesBytes, true, options);
    // The two counts are copied whatever the status, unlike in the add and get commands, which
    // leave the context alone on failure.
    context->vsis_allocated = Get16(&desc, 20);
    context->vsis_unallocated = Get16(&desc, 22);
    return status;
}

int32_t brak_aq_get_vsi_params(brak_hw* hw, brak_vsi_context* context, brak_aq_send_options* options) {
    brak_aq_desc desc{};
    brak_fill_dflt_direct_cmd_desc(&desc, brak_aqc_opc_get_vsi_params);
    Set16(&desc, 16, context->seid);
    // The same 128-byte block as in the update, but filled by the firmware. To change one
    // property, read the block with this call, edit it and send it back with
    // brak_aq_update_vsi_params.
    const int32_t status = SendBuffer(hw, &desc, context->info, kVsiPropertiesBytes, false, options);
    if (status == BRAK_SUCCESS) {
        context->seid = Get16(&desc, 16);
        context->vsi_number = Get16(&desc, 18);
        context->vsis_allocated = Get16(&desc, 20);
        context->vsis_unallocated = Get16(&desc, 22);
    }
    return status;
}

// ---- receive-control registers ----

int32_t brak_aq_rx_ctl_read_register(brak_hw* hw, uint32_t reg, uint32_t* value, brak_aq_send_options* options) {
    if (value == nullptr) return BRAK_ERR_PARAM;
    brak_aq_desc desc{};
    brak_fill_dflt_direct_cmd_desc(&desc, brak_aqc_opc_rx_ctl_reg_read);
    Set32(&desc, 20, reg);
    const int32_t status = SendDirect(hw, &desc, options);
    // The register address goes out in the word at byte 20 and the value is at byte 28, both here
    // and in the write command.
    if (status == BRAK_SUCCESS) *value = Get32(&desc, 28);
    return status;
}

int32_t brak_aq_rx_ctl_write_register(brak_hw* hw, uint32_t reg, uint32_t value, brak_aq_send_options* options) {
    brak_aq_desc desc{};
    brak_fill_dflt_direct_cmd_desc(&desc, brak_aqc_opc_rx_ctl_reg_write);
    Set32(&desc, 20, reg);
    Set32(&desc, 28, value);
    return SendDirect(hw, &desc, options);
}

namespace {

constexpr uint32_t kRxCtlRetries = 5;
constexpr uint32_t kRxCtlRetryMs = 1;

// The command is used unless the firmware API is 1.x below 1.5 or the device is of the second generation.
bool RxCtlByCommand(const brak_hw* hw) {
    // Depends on the API version stored in the hardware record, so the firmware version must have
    // been read before. API 1.4 leads to direct access, 1.5 and 2.0 to the command, except on the
    // second generation, which is always accessed directly.
    const bool old_api = hw->aq.api_maj_ver == 1 && hw->aq.api_min_ver < 5;
    return !old_api && hw->mac_type != BRAK_MAC_SECOND_PF;
}

}  // namespace

uint32_t brak_read_rx_ctl(brak_hw* hw, uint32_t reg) {
    if (RxCtlByCommand(hw)) {
        // Up to six tries: the first and five retries, 1 ms apart. Only the firmware's try-again
        // answer is worth a retry; any other failure ends the loop at once.
        for (uint32_t retries = 0;; ++retries) {
            uint32_t value = 0;
            const int32_t status = brak_aq_rx_ctl_read_register(hw, reg, &value, nullptr);
            if (status == BRAK_SUCCESS) return value;
            if (hw->aq.asq_last_status != BRAK_AQ_RC_EAGAIN || retries >= kRxCtlRetries) break;
            brak_msec_delay(kRxCtlRetryMs);
        }
    }
    // Reached when the command is not used or has failed. The caller gets a value in either case
    // and isn't told which way it came.
    return brak_rd32(hw, reg);
}

void brak_write_rx_ctl(brak_hw* hw, uint32_t reg, uint32_t value) {
    if (RxCtlByCommand(hw)) {
        int32_t status = brak_aq_rx_ctl_write_register(hw, reg, value, nullptr);
        // The same retry rule as for reading. The status is tested first, because asq_last_status
        // says something about this command only if it failed.
        for (uint32_t retries = 0; status != BRAK_SUCCESS && hw->aq.asq_last_status == BRAK_AQ_RC_EAGAIN &&
                                   retries < kRxCtlRetries;
             ++retries) {
            brak_msec_delay(kRxCtlRetryMs);
            status = brak_aq_rx_ctl_write_register(hw, reg, value, nullptr);
        }
        // Returning here keeps the register from being written a second time by the direct write
        // below, which is the fallback after a failed command.
        if (status == BRAK_SUCCESS) return;
    }
    brak_wr32(hw, reg, value);
}

// ---- VSI promiscuous modes ----

namespace {

constexpr uint16_t kPromiscUnicast = 0x0001;
constexpr uint16_t kPromiscMulticast = 0x0002;
constexpr uint16_t kPromiscBroadcast = 0x0004;
constexpr uint16_t kPromiscFull = 0x0007;
constexpr uint16_t kPromisc08 = 0x0008;
constexpr uint16_t kPromisc10 = 0x0010;
constexpr uint16_t kPromiscRxOnly = 0x8000;
constexpr uint16_t kVlanValid = 0x8000;

// Shared by all promiscuous-mode commands. The valid word names the bits to change and the flags
// word gives their new state, so a bit in valid but not in flags is switched off, and a bit
// missing from valid stays as it is.
int32_t SetPromiscuous(brak_hw* hw, uint16_t seid, uint16_t flags, uint16_t valid, bool with_vlan, uint16_t vlan,
                       brak_aq_send_options* options) {
    brak_aq_desc desc{};
    brak_fill_dflt_direct_cmd_desc(&desc, brak_aqc_opc_set_vsi_promiscuous_modes);
    Set16(&desc, 16, flags);
    Set16(&desc, 18, valid);
    Set16(&desc, 20, seid);
    // Bit 15 tells the firmware that the VLAN number counts: VLAN 100 is sent as 0x8064. Without a
    // VLAN the word is left unset, and the setting is not tied to one.
    if (with_vlan) Set16(&desc, 22, static_cast<uint16_t>(vlan | kVlanValid));
    return SendDirect(hw, &desc, options);
}

}  // namespace

int32_t brak_aq_set_vsi_unicast_promiscuous(brak_hw* hw, uint16_t seid, bool set, brak_aq_send_options* options,
                                            bool rx_only) {
    const bool api_1_5 = brak_api_at_least(hw, 1, 5);
    uint16_t flags = 0;
    if (set) {
        flags = kPromiscUnicast;
        if (rx_only && api_1_5) flags |= kPromiscRxOnly;
    }
    // From API 1.5 on the receive-only bit is named in valid even when it is not wanted, so that
    // an earlier setting is removed. A plain set sends flags 0x0001 with valid 0x8001; older
    // firmware is sent 0x0001 for both.
    const uint16_t valid = static_cast<uint16_t>(kPromiscUnicast | (api_1_5 ? kPromiscRxOnly : 0));
    return SetPromiscuous(hw, seid, flags, valid, false, 0, options);
}

int32_t brak_aq_set_vsi_multicast_promiscuous(brak_hw* hw, uint16_t seid, bool set, brak_aq_send_options* options) {
    // Clearing sends flags of 0 with the same valid bit; the same scheme serves the broadcast and
    // full variants.
    return SetPromiscuous(hw, seid, set ? kPromiscMulticast : 0, kPromiscMulticast, false, 0, options);
}

int32_t brak_aq_set_vsi_broadcast(brak_hw* hw, uint16_t seid, bool set, brak_aq_send_options* options) {
    return SetPromiscuous(hw, seid, set ? kPromiscBroadcast : 0, kPromiscBroadcast, false, 0, options);
}

int32_t brak_aq_set_vsi_full_promiscuous(brak_hw* hw, uint16_t seid, bool set, brak_aq_send_options* options) {
    return SetPromiscuous(hw, seid, set ? kPromiscFull : 0, kPromiscFull, false, 0, options);
}

int32_t brak_aq_set_vsi_uc_promisc_on_vlan(brak_hw* hw, uint16_t seid, bool set, uint16_t vlan,
                                           brak_aq_send_options* options) {
    // For one VLAN the receive-only bit follows the unicast bit wherever the firmware knows it;
    // the caller has no choice here as in the variant without a VLAN.
    const uint16_t both = static_cast<uint16_t>(kPromiscUnicast | (brak_api_at_least(hw, 1, 5) ? kPromiscRxOnly : 0));
    return SetPromiscuous(hw, seid, set ? both : 0, both, true, vlan, options);
}

int32_t brak_aq_set_vsi_mc_promisc_on_vlan(brak_hw* hw, uint16_t seid, bool set, uint16_t vlan,
                                           brak_aq_send_options* options) {
    return SetPromiscuous(hw, seid, set ? kPromiscMulticast : 0, kPromiscMulticast, true, vlan, options);
}

int32_t brak_aq_set_vsi_bc_promisc_on_vlan(brak_hw* hw, uint16_t seid, bool set, uint16_t vlan,
                                           brak_aq_send_options* options) {
    return SetPromiscuous(hw, seid, set ? kPromiscBroadcast : 0, kPromiscBroadcast, true, vlan, options);
}

int32_t brak_aq_set_vsi_promisc_0x08(brak_hw* hw, uint16_t seid, brak_aq_send_options* options) {
    return SetPromiscuous(hw, seid, kPromisc08, kPromisc08, false, 0, options);
}

int32_t brak_aq_clear_vsi_promisc_0x08(brak_hw* hw, uint16_t seid, brak_aq_send_options* options) {
    // Naming the bit as valid with flags of 0 turns it off; a valid word of 0 would change
    // nothing.
    return SetPromiscuous(hw, seid, 0, kPromisc08, false, 0, options);
}

int32_t brak_aq_set_vsi_promisc_0x10(brak_hw* hw, uint16_t seid, bool set, brak_aq_send_options* options) {
    return SetPromiscuous(hw, seid, set ? kPromisc10 : 0, kPromisc10, false, 0, options);
}

// ---- statistics, VEB and element commands ----

int32_t brak_aq_add_statistics(brak_hw* hw, uint16_t seid, uint16_t vlan_id, uint16_t* stat_index,
                               brak_aq_send_options* options) {
    // SEID 0 names no element, and the index is the command's whole result, so there must be
    // somewhere to store it. The caller keeps the index to remove the counter again.
    if (seid == 0 || stat_index == nullptr) return BRAK_ERR_PARAM;
    brak_aq_desc desc{};
    brak_fill_dflt_direct_cmd_desc(&desc, brak_aqc_opc_add_statistics);
    Set16(&desc, 16, seid);
    Set16(&desc, 18, vlan_id);
    const int32_t status = SendDirect(hw, &desc, options);
    if (status == BRAK_SUCCESS) *stat_index = Get16(&desc, 20);
    return status;
}

int32_t brak_aq_remove_statistics(brak_hw* hw, uint16_t seid, uint16_t vlan_id, uint16_t stat_index,
                                  brak_aq_send_options* options) {
    if (seid == 0) return BRAK_ERR_PARAM;
    brak_aq_desc desc{};
    brak_fill_dflt_direct_cmd_desc(&desc, brak_aqc_opc_remove_statistics);
    Set16(&desc, 16, seid);
    Set16(&desc, 18, vlan_id);
    Set16(&desc, 20, stat_index);
    return SendDirect(hw, &desc, options);
}

int32_t brak_aq_add_veb(brak_hw* hw, uint16_t uplink_seid, uint16_t downlink_seid, uint8_t enabled_tc,
                        bool default_port, uint16_t* veb_seid, bool enable_stats, brak_aq_send_options* options) {
    // Both SEIDs or neither.
    if ((uplink_seid == 0) != (downlink_seid == 0)) return BRAK_ERR_PARAM;
    brak_aq_desc desc{};
    brak_fill_dflt_direct_cmd_desc(&desc, brak_aqc_opc_add_veb);
    // Builds the type bits: 0x2 for the default port, 0x4 otherwise, 0x1 for a bridge without an
    // uplink, and 0x10 to switch statistics off. The last one is the reverse of the argument. A
    // floating bridge that is no default port and has no statistics gets 0x15.
    uint16_t flags = default_port ? 0x2 : 0x4;
    if (uplink_seid == 0) flags |= 0x1;
    if (!enable_stats) flags |= 0x10;
    Set16(&desc, 16, uplink_seid);
    Set16(&desc, 18, downlink_seid);
    Set16(&desc, 20, flags);
    Set8(&desc, 22, enabled_tc);
    const int32_t status = SendDirect(hw, &desc, options);
    // The new bridge's SEID is at byte 24, clear of the request fields. Without a place to store
    // it the bridge is still created.
    if (status == BRAK_SUCCESS && veb_seid != nullptr) *veb_seid = Get16(&desc, 24);
    return status;
}

int32_t brak_aq_get_veb_params(brak_hw* hw, uint16_t veb_seid, uint16_t* switch_id, bool* floating,
                               uint16_t* statistic_index, uint16_t* vebs_used, uint16_t* vebs_free,
                               brak_aq_send_options* options) {
    if (veb_seid == 0) return BRAK_ERR_PARAM;
    brak_aq_desc desc{};
    brak_fill_dflt_direct_cmd_desc(&desc, brak_aqc_opc_get_veb_params);
    Set16(&desc, 16, veb_seid);
    const int32_t status = SendDirect(hw, &desc, options);
    // None of the outputs is written on failure; on success each may be null on its own.
    if (status != BRAK_SUCCESS) return status;
    if (switch_id != nullptr) *switch_id = Get16(&desc, 18);
    // The same bit that brak_aq_add_veb sets for a bridge without an uplink.
    if (floating != nullptr) *floating = (Get8(&desc, 20) & 0x1) != 0;
    if (statistic_index != nullptr) *statistic_index = Get16(&desc, 22);
    if (vebs_used != nullptr) *vebs_used = Get16(&desc, 24);
    if (vebs_free != nullptr) *vebs_free = Get16(&desc, 26);
    return status;
}

int32_t brak_aq_delete_element(brak_hw* hw, uint16_t seid, brak_aq_send_options* options) {
    // SEID 0 is refused before anything is sent, since deleting needs a definite element.
    if (seid == 0) return BRAK_ERR_PARAM;
    brak_aq_desc desc{};
    brak_fill_dflt_direct_cmd_desc(&desc, brak_aqc_opc_delete_element);
    Set16(&desc, 16, seid);
    return SendDirect(hw, &desc, options);
}

// ---- DCB and bandwidth commands ----

int32_t brak_aq_dcb_updated(brak_hw* hw, brak_aq_send_options* options) {
    brak_aq_desc desc{};
    brak_fill_dflt_direct_cmd_desc(&desc, brak_aqc_opc_dcb_updated);
    return SendDirect(hw, &desc, options);
}

int32_t brak_aq_set_dcb_parameters(brak_hw* hw, bool enable, brak_aq_send_options* options) {
    // Needs the capability flag derived from the firmware version, so the flags must have been set
    // before this call. Older firmware isn't asked at all.
    if ((hw->flags & BRAK_HW_FLAG_FW_LLDP_STOPPABLE) == 0) return BRAK_ERR_DEVICE_NOT_SUPPORTED;
    brak_aq_desc desc{};
    brak_fill_dflt_direct_cmd_desc(&desc, brak_aqc_opc_set_dcb_parameters);
    if (enable) Set16(&desc, 16, 0x0101);
    return SendDirect(hw, &desc, options);
}

namespace {

// The VSI and the switch-component limit have the same parameter layout and differ in the opcode
// alone.
int32_t BandwidthLimit(brak_hw* hw, uint16_t opcode, uint16_t seid, uint16_t credit, uint8_t max_credit,
                       brak_aq_send_options* options) {
    brak_aq_desc desc{};
    brak_fill_dflt_direct_cmd_desc(&desc, opcode);
    Set16(&desc, 16, seid);
    Set16(&desc, 20, credit);
    Set8(&desc, 24, max_credit);
    return SendDirect(hw, &desc, options);
}

// The bandwidth and ETS commands that carry a block for one SEID.
int32_t SeidBlock(brak_hw* hw, uint16_t opcode, uint16_t seid, void* data, uint16_t size, bool to_firmware,
                  brak_aq_send_options* options) {
    // Takes the block size from its callers, each of which passes the fixed size of its command.
    // The direction decides whether the firmware reads the block or fills it.
    brak_aq_desc desc{};
    brak_fill_dflt_direct_cmd_desc(&desc, opcode);
    Set16(&desc, 16, seid);
    return SendBuffer(hw, &desc, data, size, to_firmware, options);
}

}  // namespace

int32_t brak_aq_config_vsi_bw_limit(brak_hw* hw, uint16_t seid, uint16_t credit, uint8_t max_credit,
                                    brak_aq_send_options* options) {
    return BandwidthLimit(hw, brak_aqc_opc_config_vsi_bw_limit, seid, credit, max_credit, options);
}

int32_t brak_aq_config_switch_comp_bw_limit(brak_hw* hw, uint16_t seid, uint16_t credit, uint8_t max_credit,
                                            brak_aq_send_options* options) {
    return BandwidthLimit(hw, brak_aqc_opc_config_switch_comp_bw_limit, seid, credit, max_credit, options);
}

// The data pointer comes without a size, here and in the commands that follow, so the caller must
// know the length: 64 bytes in this case, 32 for the traffic-class bandwidth. A shorter block
// would make the send read past its end.
int32_t brak_aq_config_vsi_ets_sla_bw(brak_hw* hw, uint16_t seid, void* data, brak_aq_send_options* options) {
    return SeidBlock(hw, brak_aqc_opc_config_vsi_ets_sla_bw, seid, data, 64, true, options);
}

int32_t brak_aq_config_vsi_tc_bw(brak_hw* hw, uint16_t seid, void* data, brak_aq_send_options* options) {
    return SeidBlock(hw, brak_aqc_opc_config_vsi_tc_bw, seid, data, 32, true, options);
}

int32_t brak_aq_config_switch_comp_ets_bw(brak_hw* hw, uint16_t seid, void* data, brak_aq_send_options* options) {
    return SeidBlock(hw, brak_aqc_opc_config_switch_comp_ets_bw, seid, data, 64, true, options);
}

// The queries work the other way round: the firmware writes into the caller's buffer, which must
// have room for the full fixed size.
int32_t brak_aq_query_vsi_bw_config(brak_hw* hw, uint16_t seid, void* buffer, brak_aq_send_options* options) {
    return SeidBlock(hw, brak_aqc_opc_query_vsi_bw_config, seid, buffer, 64, false, options);
}

int32_t brak_aq_query_vsi_ets_sla_config(brak_hw* hw, uint16_t seid, void* buffer, brak_aq_send_options* options) {
    return SeidBlock(hw, brak_aqc_opc_query_vsi_ets_sla_config, seid, buffer, 32, false, options);
}

int32_t brak_aq_query_switch_comp_ets_config(brak_hw* hw, uint16_t seid, void* buffer,
                                             brak_aq_send_options* options) {
    return SeidBlock(hw, brak_aqc_opc_query_switch_comp_ets_config, seid, buffer, 64, false, options);
}

int32_t brak_aq_query_port_ets_config(brak_hw* hw, uint16_t seid, void* buffer, brak_aq_send_options* options) {
    // This answer is 68 bytes, a little more than the 64 of the neighbouring queries; a buffer
    // sized for those is too short.
    return SeidBlock(hw, brak_aqc_opc_query_port_ets_config, seid, buffer, 68, false, options);
}

int32_t brak_aq_query_switch_comp_bw_config(brak_hw* hw, uint16_t seid, void* buffer,
                                            brak_aq_send_options* options) {
    return SeidBlock(hw, brak_aqc_opc_query_switch_comp_bw_config, seid, buffer, 32, false, options);
}

int32_t brak_aq_resume_port_tx(brak_hw* hw, brak_aq_send_options* options) {
    brak_aq_desc desc{};
    brak_fill_dflt_direct_cmd_desc(&desc, brak_aqc_opc_resume_port_tx);
    return SendDirect(hw, &desc, options);
}

int32_t brak_aq_configure_partition_bw(brak_hw* hw, void* data, brak_aq_send_options* options) {
    brak_aq_desc desc{};
    brak_fill_dflt_direct_cmd_desc(&desc, brak_aqc_opc_configure_partition_bw);
    return SendBuffer(hw, &desc, data, 34, true, options);
}

// ---- alternate RAM ----

namespace {

constexpr uint32_t kAltRamValid = 0x80000000;

}  // namespace

// Always writes two words. The pairs sit at bytes 16 and 20, and at 24 and 28. The values take
// effect only after brak_aq_alternate_write_done, which the partitioning set-up sends once after
// all of its writes.
int32_t brak_aq_alternate_write(brak_hw* hw, uint32_t address0, uint32_t data0, uint32_t address1, uint32_t data1) {
    brak_aq_desc desc{};
    brak_fill_dflt_direct_cmd_desc(&desc, brak_aqc_opc_alternate_write);
    Set32(&desc, 16, address0);
    Set32(&desc, 20, data0);
    Set32(&desc, 24, address1);
    Set32(&desc, 28, data1);
    return SendDirect(hw, &desc, nullptr);
}

int32_t brak_aq_alternate_read(brak_hw* hw, uint32_t address0, uint32_t* data0, uint32_t address1, uint32_t* data1) {
    // The first value is required and the second optional. The second address is sent either way,
    // so a caller who wants one word just passes null for the other.
    if (data0 == nullptr) return BRAK_ERR_PARAM;
    brak_aq_desc desc{};
    brak_fill_dflt_direct_cmd_desc(&desc, brak_aqc_opc_alternate_read);
    Set32(&desc, 16, address0);
    Set32(&desc, 24, address1);
    const int32_t status = SendDirect(hw, &desc, nullptr);
    if (status == BRAK_SUCCESS) {
        *data0 = Get32(&desc, 20);
        if (data1 != nullptr) *data1 = Get32(&desc, 28);
    }
    return status;
}

int32_t brak_aq_alternate_write_done(brak_hw* hw, uint8_t bios_mode, bool* reset_needed) {
    if (reset_needed == nullptr) return BRAK_ERR_PARAM;
    brak_aq_desc desc{};
    brak_fill_dflt_direct_cmd_desc(&desc, brak_aqc_opc_alternate_write_done);
    Set16(&desc, 16, bios_mode);
    const int32_t status = SendDirect(hw, &desc, nullptr);
    // Request and answer share byte 16: the mode goes out in it, and bit 1 of what comes back says
    // that a reset is needed. On failure the caller's variable is unchanged, so it should be set
    // beforehand.
    if (status == BRAK_SUCCESS) *reset_needed = (Get8(&desc, 16) & 0x2) != 0;
    return status;
}

int32_t brak_aq_alternate_set_mode(brak_hw* hw, uint32_t mode) {
    brak_aq_desc desc{};
    brak_fill_dflt_direct_cmd_desc(&desc, brak_aqc_opc_alternate_set_mode);
    Set16(&desc, 16, static_cast<uint16_t>(mode));
    return SendDirect(hw, &desc, nullptr);
}

int32_t brak_aq_alternate_clear_port(brak_hw* hw) {
    brak_aq_desc desc{};
    brak_fill_dflt_direct_cmd_desc(&desc, brak_aqc_opc_alternate_clear_port);
    return SendDirect(hw, &desc, nullptr);
}

int32_t brak_read_bw_from_alt_ram(brak_hw* hw, uint32_t* first, uint32_t* second, bool* second_valid,
                                  bool* first_valid) {
    if (first == nullptr) return BRAK_ERR_PARAM;
    // Each function's area starts at 64 times its number. Function 3 reads words 207 and 206,
    // stored as first and second.
    const uint32_t base = uint32_t{hw->pf_id} * 64;
    const int32_t status = brak_aq_alternate_read(hw, base + 15, first, base + 14, second);
    if (status != BRAK_SUCCESS) return status;
    // Bit 31 marks a stored value as valid. It is reported separately but not removed, so a caller
    // who wants the plain number has to mask it off.
    if (first_valid != nullptr) *first_valid = (*first & kAltRamValid) != 0;
    // The second word exists only if the caller gave a place for it, so both pointers are tested
    // before it is read.
    if (second != nullptr && second_valid != nullptr) *second_valid = (*second & kAltRamValid) != 0;
    return status;
}

// ---- tunnels and RSS ----

namespace {

constexpr uint16_t kRssVsiValid = 0x8000;
constexpr uint16_t kRssVsiMask = 0x3FF;
constexpr uint16_t kRssKeyBytes = 52;

}  // namespace

int32_t brak_aq_add_udp_tunnel(brak_hw* hw, uint16_t udp_port, uint8_t protocol_index, uint8_t* filter_index,
                               brak_aq_send_options* options) {
    brak_aq_desc desc{};
    brak_fill_dflt_direct_cmd_desc(&desc, brak_aqc_opc_add_udp_tunnel);
    Set16(&desc, 16, udp_port);
    // The request puts the protocol at byte 21, while the answer brings the filter index at byte
    // 18. That index is what brak_aq_del_udp_tunnel needs later, not the port number.
    Set8(&desc, 21, protocol_index);
    const int32_t status = SendDirect(hw, &desc, options);
    if (status == BRAK_SUCCESS && filter_index != nullptr) *filter_index = Get8(&desc, 18);
    return status;
}

int32_t brak_aq_del_udp_tunnel(brak_hw* hw, uint8_t index, brak_aq_send_options* options) {
    brak_aq_desc desc{};
    brak_fill_dflt_direct_cmd_desc(&desc, brak_aqc_opc_del_udp_tunnel);
    Set8(&desc, 18, index);
    return SendDirect(hw, &desc, options);
}

int32_t brak_aq_get_set_rss_key(brak_hw* hw, uint16_t vsi_id, void* key, bool set) {
    brak_aq_desc desc{};
    brak_fill_dflt_direct_cmd_desc(&desc, set ? brak_aqc_opc_set_rss_key : brak_aqc_opc_get_rss_key);
    // Ten bits of VSI number with bit 15 marking it valid: VSI 5 is sent as 0x8005.
    Set16(&desc, 16, static_cast<uint16_t>((vsi_id & kRssVsiMask) | kRssVsiValid));
    // Both directions carry the read flag.
    return SendBuffer(hw, &desc, key, kRssKeyBytes, true, nullptr);
}

// The key buffer must hold 52 bytes, both for setting and for getting, as no size is passed.
int32_t brak_aq_set_rss_key(brak_hw* hw, uint16_t vsi_id, void* key) {
    return brak_aq_get_set_rss_key(hw, vsi_id, key, true);
}

int32_t brak_aq_get_rss_key(brak_hw* hw, uint16_t vsi_id, void* key) {
    return brak_aq_get_set_rss_key(hw, vsi_id, key, false);
}

int32_t brak_aq_get_set_rss_lut(brak_hw* hw, uint16_t vsi_id, bool pf_lut, void* lut, uint16_t size, bool set) {
    brak_aq_desc desc{};
    brak_fill_dflt_direct_cmd_desc(&desc, set ? brak_aqc_opc_set_rss_lut : brak_aqc_opc_get_rss_lut);
    Set16(&desc, 16, static_cast<uint16_t>((vsi_id & kRssVsiMask) | kRssVsiValid));
    // Chooses between the table of the whole physical function and that of the one VSI. The caller
    // gives the table's size in bytes, because it differs between the two.
    Set8(&desc, 18, pf_lut ? 1 : 0);
    return SendBuffer(hw, &desc, lut, size, true, nullptr);
}

int32_t brak_aq_set_rss_lut(brak_hw* hw, uint16_t vsi_id, bool pf_lut, void* lut, uint16_t size) {
    return brak_aq_get_set_rss_lut(hw, vsi_id, pf_lut, lut, size, true);
}

int32_t brak_aq_get_rss_lut(brak_hw* hw, uint16_t vsi_id, bool pf_lut, void* lut, uint16_t size) {
    return brak_aq_get_set_rss_lut(hw, vsi_id, pf_lut, lut, size, false);
}

// ---- firmware debug dump ----

int32_t brak_aq_debug_dump_internals(brak_hw* hw, uint8_t cluster_id, uint8_t table_id, uint32_t start_index,
                                     uint16_t buff_size, void* buff, uint16_t* ret_buff_size, uint8_t* ret_next_table,
                                     uint32_t* ret_next_index, brak_aq_send_options* options) {
    // An empty buffer makes no sense for a dump. The walk over a large table works by repetition:
    // the returned next table and next index are passed as table_id and start_index of the
    // following call.
    if (buff_size == 0 || buff == nullptr) return BRAK_ERR_PARAM;
    brak_aq_desc desc{};
    brak_fill_dflt_direct_cmd_desc(&desc, brak_aqc_opc_debug_dump_internals);
    Set8(&desc, 16, cluster_id);
    Set8(&desc, 17, table_id);
    Set32(&desc, 20, start_index);
    const int32_t status = SendBuffer(hw, &desc, buff, buff_size, false, options);
    if (status == BRAK_SUCCESS) {
        // The number of bytes written back, which can be less than the buffer holds.
        if (ret_buff_size != nullptr) *ret_buff_size = desc.datalen;
        if (ret_next_table != nullptr) *ret_next_table = Get8(&desc, 17);
        if (ret_next_index != nullptr) *ret_next_index = Get32(&desc, 20);
    }
    return status;
}

// ---- MAC-VLAN, VLAN and tag filters ----

namespace {

constexpr uint32_t kMacvlanElementBytes = 16;
constexpr uint32_t kVlanElementBytes = 8;
constexpr uint32_t kVlanLargeCount = 64;  // the VLAN list carries the large flag above this many elements
constexpr uint8_t kMacvlanPerfectMatch = 0x01;
constexpr uint8_t kMacvlanUseQueueHint = 0x10;

// Fills the descriptor of the MAC-VLAN and VLAN list commands.
void FillFilterList(brak_aq_desc* desc, uint16_t opcode, uint16_t seid, uint16_t count) {
    brak_fill_dflt_direct_cmd_desc(desc, opcode);
    // Count at byte 16, the switch element with its valid bit at byte 18. SEID 0x0205 is sent as
    // 0x8205.
    Set16(desc, 16, count);
    Set16(desc, 18, static_cast<uint16_t>(seid | kSeidValid));
    Set32(desc, 20, 0);
}

// Marks every perfect-match element so that the firmware keeps it off the queue hint.
void FixMacvlanElements(uint8_t* elements, uint16_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t* element = elements + i * kMacvlanElementBytes;
        if ((element[0] & kMacvlanPerfectMatch) != 0) element[8] |= kMacvlanUseQueueHint;
    }
}

// Common path of adding and removing MAC-VLAN filters. An element has 16 bytes and the total must
// fit a 16-bit length, so 4095 elements (65520 bytes) is the most one call takes; longer lists
// have to be split by the caller.
int32_t MacvlanCommand(brak_hw* hw, uint16_t opcode, uint16_t seid, void* elements, uint16_t count, bool fix,
                       bool with_status, uint32_t* aq_status, brak_aq_send_options* options) {
    if (hw == nullptr || elements == nullptr || count == 0) return BRAK_ERR_PARAM;
    const uint32_t size = uint32_t{count} * kMacvlanElementBytes;
    if (size > UINT16_MAX) return BRAK_ERR_PARAM;
    brak_aq_desc desc{};
    FillFilterList(&desc, opcode, seid, count);
    AttachBuffer(&desc, size, true);
    // Changes the caller's list in place, and only for additions. It must run before the send,
    // which hands that same memory over.
    if (fix) FixMacvlanElements(static_cast<uint8_t*>(elements), count);
    if (with_status) {
        // Calls the queue's send directly, since that function can hand back the queue's result
        // code; the ordinary route has no parameter for it.
        return brak_asq_send_command_with_status(hw, &desc, elements, static_cast<uint16_t>(size), options, aq_status);
    }
    return brak_route_aq_command(hw, &desc, elements, static_cast<uint16_t>(size), options);
}

int32_t VlanCommand(brak_hw* hw, uint16_t opcode, uint16_t seid, void* elements, uint8_t count,
                    brak_aq_send_options* options) {
    if (hw == nullptr || elements == nullptr || count == 0) return BRAK_ERR_PARAM;
    // With an 8-bit count of 8-byte elements the size is at most 255 * 8 = 2040, so it needs no
    // overflow check, unlike the MAC-VLAN list.
    const uint16_t size = static_cast<uint16_t>(count * kVlanElementBytes);
    brak_aq_desc desc{};
    FillFilterList(&desc, opcode, seid, count);
    desc.flags |= BRAK_AQ_FLAG_BUF | BRAK_AQ_FLAG_RD;
    // The large flag depends on the element count here and not on the byte size: it is set from 65
    // elements on, which is more than 512 bytes.
    if (count > kVlanLargeCount) desc.flags |= BRAK_AQ_FLAG_LB;
    return brak_route_aq_command(hw, &desc, elements, size, options);
}

}  // namespace

int32_t brak_aq_add_macvlan(brak_hw* hw, uint16_t seid, void* elements, uint16_t count,
                            brak_aq_send_options* options) {
    return MacvlanCommand(hw, brak_aqc_opc_add_macvlan, seid, elements, count, true, false, nullptr, options);
}

int32_t brak_aq_add_macvlan_with_status(brak_hw* hw, uint16_t seid, void* elements, uint16_t count,
                                        brak_aq_send_options* options, uint32_t* aq_status) {
    return MacvlanCommand(hw, brak_aqc_opc_add_macvlan, seid, elements, count, true, true, aq_status, options);
}

int32_t brak_aq_remove_macvlan(brak_hw* hw, uint16_t seid, void* elements, uint16_t count,
                               brak_aq_send_options* options) {
    return MacvlanCommand(hw, brak_aqc_opc_remove_macvlan, seid, elements, count, false, false, nullptr, options);
}

int32_t brak_aq_remove_macvlan_with_status(brak_hw* hw, uint16_t seid, void* elements, uint16_t count,
                                           brak_aq_send_options* options, uint32_t* aq_status) {
    return MacvlanCommand(hw, brak_aqc_opc_remove_macvlan, seid, elements, count, false, true, aq_status, options);
}

int32_t brak_aq_add_vlan(brak_hw* hw, uint16_t seid, void* elements, uint8_t count, brak_aq_send_options* options) {
    return VlanCommand(hw, brak_aqc_opc_add_vlan, seid, elements, count, options);
}

int32_t brak_aq_remove_vlan(brak_hw* hw, uint16_t seid, void* elements, uint8_t count,
                            brak_aq_send_options* options) {
    return VlanCommand(hw, brak_aqc_opc_remove_vlan, seid, elements, count, options);
}

int32_t brak_aq_add_tag(brak_hw* hw, bool direct_to_queue, uint16_t vsi_seid, uint16_t tag, uint16_t queue_num,
                        uint16_t* tags_used, uint16_t* tags_free, brak_aq_send_options* options) {
    if (vsi_seid == 0) return BRAK_ERR_PARAM;
    brak_aq_desc desc{};
    brak_fill_dflt_direct_cmd_desc(&desc, brak_aqc_opc_add_tag);
    // The queue number counts only together with the flag. If a caller passes a queue without
    // direct_to_queue, it is not sent.
    if (direct_to_queue) {
        Set16(&desc, 16, 1);
        Set16(&desc, 22, queue_num);
    }
    // The layouts of the tag commands differ: adding has the flag word first and the VSI at byte
    // 18, while removing and updating have the VSI at byte 16. Offsets can't be copied from one to
    // the other.
    Set16(&desc, 18, vsi_seid);
    Set16(&desc, 20, tag);
    const int32_t status = SendDirect(hw, &desc, options);
    if (status == BRAK_SUCCESS) {
        // The used and free counts are at bytes 28 and 30 in all three tag commands, and either
        // may be skipped with null.
        if (tags_used != nullptr) *tags_used = Get16(&desc, 28);
        if (tags_free != nullptr) *tags_free = Get16(&desc, 30);
    }
    return status;
}

int32_t brak_aq_remove_tag(brak_hw* hw, uint16_t vsi_seid, uint16_t tag, uint16_t* tags_used, uint16_t* tags_free,
                           brak_aq_send_options* options) {
    if (vsi_seid == 0) return BRAK_ERR_PARAM;
    brak_aq_desc desc{};
    brak_fill_dflt_direct_cmd_desc(&desc, brak_aqc_opc_remove_tag);
    Set16(&desc, 16, vsi_seid);
    Set16(&desc, 18, tag);
    const int32_t status = SendDirect(hw, &desc, options);
    if (status == BRAK_SUCCESS) {
        if (tags_used != nullptr) *tags_used = Get16(&desc, 28);
        if (tags_free != nullptr) *tags_free = Get16(&desc, 30);
    }
    return status;
}

int32_t brak_aq_update_tag(brak_hw* hw, uint16_t vsi_seid, uint16_t old_tag, uint16_t new_tag, uint16_t* tags_used,
                           uint16_t* tags_free, brak_aq_send_options* options) {
    if (vsi_seid == 0) return BRAK_ERR_PARAM;
    brak_aq_desc desc{};
    brak_fill_dflt_direct_cmd_desc(&desc, brak_aqc_opc_update_tag);
    Set16(&desc, 16, vsi_seid);
    Set16(&desc, 18, old_tag);
    // The old tag at byte 18 is replaced by the new one at byte 20, without a moment in which
    // neither is set, as removing and adding in two commands would have.
    Set16(&desc, 20, new_tag);
    const int32_t status = SendDirect(hw, &desc, options);
    if (status == BRAK_SUCCESS) {
        if (tags_used != nullptr) *tags_used = Get16(&desc, 28);
        if (tags_free != nullptr) *tags_free = Get16(&desc, 30);
    }
    return status;
}

// ---- control-packet filters ----

namespace {

constexpr uint16_t kEthertypeFlowControl = 0x8808;
constexpr uint16_t kDropTxFlowControlFlags = 0x000B;

}  // namespace

int32_t brak_aq_add_remove_control_packet_filter(brak_hw* hw, const uint8_t* mac_addr, uint16_t ethtype,
                                                 uint16_t flags, uint16_t vsi_seid, uint16_t queue, bool is_add,
                                                 uint16_t* counters, brak_aq_send_options* options) {
    if (vsi_seid == 0) return BRAK_ERR_PARAM;
    brak_aq_desc desc{};
    brak_fill_dflt_direct_cmd_desc(&desc, is_add ? brak_aqc_opc_add_control_packet_filter
                                                 : brak_aqc_opc_remove_control_packet_filter);
    // The address occupies bytes 16 to 21. Without one these bytes remain as they are in the fresh
    // descriptor, for filters that match on the Ethernet type.
    if (mac_addr != nullptr) {
        for (uint32_t i = 0; i < 6; ++i) Set8(&desc, 16 + i, mac_addr[i]);
    }
    Set16(&desc, 22, ethtype);
    Set16(&desc, 24, flags);
    Set16(&desc, 26, vsi_seid);
    // The queue belongs to the add command; a removal ignores the argument.
    if (is_add) Set16(&desc, 28, queue);
    const int32_t status = SendDirect(hw, &desc, options);
    if (status == BRAK_SUCCESS && counters != nullptr) {
        // The counters overlay the bytes that carried the address and type, so they are read after
        // the send. The caller's array must hold four entries.
        for (uint32_t i = 0; i < 4; ++i) counters[i] = Get16(&desc, 16 + 2 * i);
    }
    return status;
}

void brak_add_filter_to_drop_tx_flow_control_frames(brak_hw* hw, uint16_t seid) {
    // 0x8808 is the Ethernet type of MAC control frames, which include pause frames. The filter
    // has no address and no queue. The function returns nothing, so a failure shows up only in the
    // log and the caller carries on.
    const int32_t status = brak_aq_add_remove_control_packet_filter(hw, nullptr, kEthertypeFlowControl,
                                                                    kDropTxFlowControlFlags, seid, 0, true, nullptr,
                                                                    nullptr);
    if (status != BRAK_SUCCESS) {
        brak_debug_print(hw, 0, "%s: Ethtype Filter Add failed: Error pruning Tx flow control frames\n", __func__);
    }
}

// ---- DCB, VF messages, LLDP ----

int32_t brak_aq_dcb_ignore_pfc(brak_hw* hw, uint8_t tcmap, bool request, uint8_t* tcmap_ret,
                               brak_aq_send_options* options) {
    brak_aq_desc desc{};
    brak_fill_dflt_direct_cmd_desc(&desc, brak_aqc_opc_dcb_ignore_pfc);
    Set8(&desc, 16, tcmap);
    // Bit 7 marks the call as a request to change the map. The map in force comes back in byte 16,
    // over the one that was sent.
    if (request) Set8(&desc, 17, 0x80);
    const int32_t status = SendDirect(hw, &desc, options);
    if (status == BRAK_SUCCESS && tcmap_ret != nullptr) *tcmap_ret = Get8(&desc, 16);
    return status;
}

int32_t brak_aq_send_msg_to_vf(brak_hw* hw, uint16_t vfid, uint32_t v_opcode, uint32_t v_retval, uint8_t* msg,
                               uint16_t msglen, brak_aq_send_options* options) {
    brak_aq_desc desc{};
    brak_fill_dflt_direct_cmd_desc(&desc, brak_aqc_opc_send_msg_to_vf);
    Set32(&desc, 16, vfid);
    // The message's opcode and result travel in the descriptor's cookie fields, because the
    // firmware passes them on to the virtual function; the parameter area holds just the number of
    // the receiver.
    desc.cookie_high = v_opcode;
    desc.cookie_low = v_retval;
    // A message may consist of opcode and result alone. Then no buffer is attached, and msglen is
    // ignored.
    if (msg == nullptr) return SendDirect(hw, &desc, options);
    AttachBuffer(&desc, msglen, true);
    desc.datalen = msglen;
    return brak_route_aq_command(hw, &desc, msg, msglen, options);
}

int32_t brak_aq_lldp_update_events(brak_hw* hw, bool enable_update, brak_aq_send_options* options) {
    brak_aq_desc desc{};
    brak_fill_dflt_direct_cmd_desc(&desc, brak_aqc_opc_lldp_update_events);
    // The sense is reversed: 1 in the descriptor switches the events off, so enabling needs no
    // parameter.
    if (!enable_update) Set8(&desc, 16, 1);
    return SendDirect(hw, &desc, options);
}

int32_t brak_aq_lldp_stop(brak_hw* hw, bool shutdown_agent, bool persist, brak_aq_send_options* options) {
    brak_aq_desc desc{};
    brak_fill_dflt_direct_cmd_desc(&desc, brak_aqc_opc_lldp_stop);
    uint8_t command = shutdown_agent ? 0x1 : 0;
    // If the firmware can't keep the setting over a restart, the call isn't refused: it logs a
    // line and stops the agent for now only. A caller who depends on persistence has to check the
    // hardware flag itself. Shutdown with supported persistence gives 0x3.
    if (persist) {
        if ((hw->flags & BRAK_HW_FLAG_FW_LLDP_PERSISTENT) != 0) {
            command |= 0x2;
        } else {
            brak_debug_print(hw, 0, "Persistent Stop LLDP not supported by current FW version.\n");
        }
    }
    Set8(&desc, 16, command);
    return SendDirect(hw, &desc, options);
}

int32_t brak_aq_lldp_start(brak_hw* hw, bool persist, brak_aq_send_options* options) {
    brak_aq_desc desc{};
    brak_fill_dflt_direct_cmd_desc(&desc, brak_aqc_opc_lldp_start);
    // The start bit is always set, and persistence is added under the same condition as for
    // stopping, with the same fallback.
    uint8_t command = 0x1;
    if (persist) {
        if ((hw->flags & BRAK_HW_FLAG_FW_LLDP_PERSISTENT) != 0) {
            command |= 0x2;
        } else {
            brak_debug_print(hw, 0, "Persistent Start LLDP not supported by current FW version.\n");
        }
    }
    Set8(&desc, 16, command);
    return SendDirect(hw, &desc, options);
}

int32_t brak_aq_lldp_agent_control(brak_hw* hw, bool start, brak_aq_send_options* options) {
    brak_aq_desc desc{};
    brak_fill_dflt_direct_cmd_desc(&desc, brak_aqc_opc_lldp_agent_control);
    // Only a start sets the byte; without it the same command stops the agent.
    if (start) Set8(&desc, 16, 1);
    return SendDirect(hw, &desc, options);
}

int32_t brak_aq_lldp_restore(brak_hw* hw, uint8_t* setting, bool restore, brak_aq_send_options* options) {
    // Unlike start and stop, this command is nothing but persistence, so without firmware support
    // there is no weaker form to fall back on and it is refused.
    if ((hw->flags & BRAK_HW_FLAG_FW_LLDP_PERSISTENT) == 0) {
        brak_debug_print(hw, 0, "Restore LLDP not supported by current FW version.\n");
        return BRAK_ERR_DEVICE_NOT_SUPPORTED;
    }
    brak_aq_desc desc{};
    brak_fill_dflt_direct_cmd_desc(&desc, brak_aqc_opc_lldp_restore);
    if (restore) Set8(&desc, 16, 1);
    const int32_t status = SendDirect(hw, &desc, options);
    // Copied whatever the status, so check the status before using it. With restore false, the
    // call only asks for the setting.
    if (setting != nullptr) *setting = Get8(&desc, 16) & 0x1;
    return status;
}

int32_t brak_aq_get_cee_dcb_config(brak_hw* hw, void* buffer, uint16_t size, brak_aq_send_options* options) {
    if (buffer == nullptr || size == 0) return BRAK_ERR_PARAM;
    brak_aq_desc desc{};
    brak_fill_dflt_direct_cmd_desc(&desc, brak_aqc_opc_get_cee_dcb_config);
    return SendBuffer(hw, &desc, buffer, size, false, options);
}

int32_t brak_aq_lldp_get_data(brak_hw* hw, uint8_t bridge_type, uint8_t data_type, void* buffer, uint16_t size,
                              uint16_t* local_len, uint16_t* remote_len, brak_aq_send_options* options) {
    if (buffer == nullptr || size == 0) return BRAK_ERR_PARAM;
    brak_aq_desc desc{};
    brak_fill_dflt_direct_cmd_desc(&desc, brak_aqc_opc_lldp_get_data);
    // Two fields share one byte: data type in bits 0 and 1, bridge type in bits 2 and 3. Bridge
    // type 1 with data type 2 gives 0x06. Larger values are cut to two bits.
    Set8(&desc, 16, static_cast<uint8_t>(((bridge_type << 2) & 0x0C) | (data_type & 0x3)));
    const int32_t status = SendBuffer(hw, &desc, buffer, size, false, options);
    if (status == BRAK_SUCCESS) {
        // The lengths of the local and the remote part of the data in the buffer, which the caller
        // needs to tell the two apart.
        if (local_len != nullptr) *local_len = Get16(&desc, 18);
        if (remote_len != nullptr) *remote_len = Get16(&desc, 20);
    }
    return status;
}

// ---- proxy records and filter slots ----

namespace {

constexpr uint16_t kProxyConfigBytes = 20;
constexpr uint16_t kProxyTableEntryBytes = 60;
constexpr uint16_t kFilterSlotBytes = 144;
constexpr uint16_t kFilterSlotMax = 7;
constexpr uint16_t kFilterSlotSet = 0xA000;
constexpr uint16_t kFilterSlotNoTco = 0x4000;

// The process address of a record in the address words; the send replaces it with the buffer's.
void SetProcessAddress(brak_aq_desc* desc, const void* record) {
    // Splits a process pointer into two 32-bit halves. Going through uintptr_t and then 64 bits
    // keeps the shift by 32 valid on a 32-bit build as well, where the high half is simply 0.
    const auto address = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(record));
    Set32(desc, BRAK_AQ_ADDR_HIGH, static_cast<uint32_t>(address >> 32));
    Set32(desc, BRAK_AQ_ADDR_LOW, static_cast<uint32_t>(address));
}

int32_t ProxyCommand(brak_hw* hw, uint16_t opcode, void* record, uint16_t size, brak_aq_send_options* options) {
    // The two proxy commands differ in opcode and record size alone; the record's size is fixed,
    // so the caller's memory must have at least 20 or 60 bytes.
    if (record == nullptr) return BRAK_ERR_PARAM;
    brak_aq_desc desc{};
    brak_fill_dflt_direct_cmd_desc(&desc, opcode);
    SetProcessAddress(&desc, record);
    return SendBuffer(hw, &desc, record, size, true, options);
}

}  // namespace

int32_t brak_aq_set_proxy_config(brak_hw* hw, void* proxy_config, brak_aq_send_options* options) {
    return ProxyCommand(hw, brak_aqc_opc_set_proxy_config, proxy_config, kProxyConfigBytes, options);
}

int32_t brak_aq_set_proxy_table_entry(brak_hw* hw, void* entry, brak_aq_send_options* options) {
    return ProxyCommand(hw, brak_aqc_opc_set_proxy_table_entry, entry, kProxyTableEntryBytes, options);
}

int32_t brak_aq_set_filter_slot(brak_hw* hw, uint16_t slot, void* filter, bool set, bool no_tco, bool valid_a,
                                bool valid_b, brak_aq_send_options* options) {
    // Slots are numbered 0 to 7. Setting one needs a filter block, while clearing may do without.
    if (slot > kFilterSlotMax || (set && filter == nullptr)) return BRAK_ERR_PARAM;
    brak_aq_desc desc{};
    brak_fill_dflt_direct_cmd_desc(&desc, brak_aqc_opc_set_filter_slot);
    Set16(&desc, 16, slot);
    Set16(&desc, 18, static_cast<uint16_t>((set ? kFilterSlotSet : 0) | (no_tco ? kFilterSlotNoTco : 0)));
    // Two valid bits accompany the flags, in bits 15 and 14; both together give 0xC000.
    Set16(&desc, 20, static_cast<uint16_t>((valid_a ? 0x8000 : 0) | (valid_b ? 0x4000 : 0)));
    // Clearing a slot without a filter block sends no buffer.
    if (filter == nullptr) return SendDirect(hw, &desc, options);
    SetProcessAddress(&desc, filter);
    desc.datalen = kFilterSlotBytes;
    return SendBuffer(hw, &desc, filter, kFilterSlotBytes, true, options);
}

int32_t brak_aq_get_filter_reason(brak_hw* hw, uint16_t* reason, brak_aq_send_options* options) {
    brak_aq_desc desc{};
    brak_fill_dflt_direct_cmd_desc(&desc, brak_aqc_opc_get_filter_reason);
    const int32_t status = SendDirect(hw, &desc, options);
    // The reason is read only after a successful answer, so the caller's variable is otherwise
    // unchanged.
    if (status == BRAK_SUCCESS && reason != nullptr) *reason = Get16(&desc, 18);
    return status;
}

int32_t brak_aq_clear_filter_slots(brak_hw* hw, brak_aq_send_options* options) {
    brak_aq_desc desc{};
    brak_fill_dflt_direct_cmd_desc(&desc, brak_aqc_opc_clear_filter_slots);
    return SendDirect(hw, &desc, options);
}

// ---- switch resources and port virtualizer ----

int32_t brak_aq_get_switch_resources(brak_hw* hw, uint8_t* count, void* buffer, uint8_t entries,
                                     brak_aq_send_options* options) {
    brak_aq_desc desc{};
    brak_fill_dflt_direct_cmd_desc(&desc, brak_aqc_opc_get_switch_resources);
    // An entry has 16 bytes, so the largest 8-bit count needs 255 * 16 = 4080 bytes and can't
    // overflow the length. The buffer must have room for all requested entries.
    const int32_t status = SendBuffer(hw, &desc, buffer, static_cast<uint16_t>(entries * 16u), false, options);
    if (status == BRAK_SUCCESS && count != nullptr) *count = Get8(&desc, 16);
    return status;
}

int32_t brak_aq_add_port_virtualizer(brak_hw* hw, uint16_t flags, uint16_t uplink_seid, uint16_t connected_seid,
                                     uint16_t* pv_seid) {
    // The connected element is mandatory, while an uplink of 0 is passed on to the firmware. The
    // new SEID returns at byte 16, where the flags were.
    if (connected_seid == 0) return BRAK_ERR_PARAM;
    brak_aq_desc desc{};
    brak_fill_dflt_direct_cmd_desc(&desc, brak_aqc_opc_add_port_virtualizer);
    Set16(&desc, 16, flags);
    Set16(&desc, 18, uplink_seid);
    Set16(&desc, 20, connected_seid);
    const int32_t status = SendDirect(hw, &desc, nullptr);
    if (status == BRAK_SUCCESS && pv_seid != nullptr) *pv_seid = Get16(&desc, 16);
    return status;
}

// ---- multicast tags and mirror rules ----

int32_t brak_aq_add_multicast_tag(brak_hw* hw, uint16_t vsi_seid, uint16_t tag, uint8_t count, uint16_t* mr_list,
                                  uint16_t* tags_used, uint16_t* tags_free, brak_aq_send_options* options) {
    if (vsi_seid == 0 || count == 0 || mr_list == nullptr) return BRAK_ERR_PARAM;
    brak_aq_desc desc{};
    brak_fill_dflt_direct_cmd_desc(&desc, brak_aqc_opc_add_multicast_tag);
    Set16(&desc, 16, vsi_seid);
    Set16(&desc, 18, tag);
    Set8(&desc, 20, count);
    // The list has 16-bit entries, so 10 of them make 20 bytes; the 8-bit count keeps the size at
    // 510 or less.
    const int32_t status = SendBuffer(hw, &desc, mr_list, static_cast<uint16_t>(count * 2u), true, options);
    if (status == BRAK_SUCCESS) {
        // The counts are at bytes 20 and 22 for multicast tags, not at 28 and 30 as for the
        // ordinary tag commands.
        if (tags_used != nullptr) *tags_used = Get16(&desc, 20);
        if (tags_free != nullptr) *tags_free = Get16(&desc, 22);
    }
    return status;
}

int32_t brak_aq_remove_multicast_tag(brak_hw* hw, uint16_t vsi_seid, uint16_t tag, uint16_t* tags_used,
                                     uint16_t* tags_free, brak_aq_send_options* options) {
    brak_aq_desc desc{};
    brak_fill_dflt_direct_cmd_desc(&desc, brak_aqc_opc_remove_multicast_tag);
    Set16(&desc, 16, vsi_seid);
    Set16(&desc, 18, tag);
    const int32_t status = SendDirect(hw, &desc, options);
    if (status == BRAK_SUCCESS) {
        if (tags_used != nullptr) *tags_used = Get16(&desc, 20);
        if (tags_free != nullptr) *tags_free = Get16(&desc, 22);
    }
    return status;
}

namespace {

constexpr uint16_t kMirrorRuleTypeMask = 0x7;
constexpr uint16_t kMirrorAllIngress = 4;  // rule types that need no list
constexpr uint16_t kMirrorAllEgress = 5;
constexpr uint16_t kMirrorVlan = 3;

// Mirror-rule answers are also delivered when the firmware has no room (return code 16).
bool MirrorAnswered(int32_t status, const brak_aq_desc& desc) {
    // The no-room code sits in the low byte of the written-back descriptor, so it can be
    // recognised even though the status is already an error. The used and free counts are most
    // useful just then.
    return status == BRAK_SUCCESS || (desc.retval & 0xFF) == BRAK_AQ_RC_ENOSPC;
}

int32_t MirrorCommand(brak_hw* hw, brak_aq_desc* desc, uint16_t count, uint16_t* list,
                      brak_aq_send_options* options) {
    // A rule without a list goes out as a plain command. Attaching an empty buffer would announce
    // data to the firmware that isn't there.
    if (list == nullptr || count == 0) return SendDirect(hw, desc, options);
    return SendBuffer(hw, desc, list, static_cast<uint16_t>(count * 2u), true, options);
}

}  // namespace

int32_t brak_aq_add_mirror_rule(brak_hw* hw, uint16_t seid, uint16_t rule_type, uint16_t destination,
                                uint16_t count, uint16_t* mr_list, brak_aq_send_options* options, uint16_t* rule_id,
                                uint16_t* rules_used, uint16_t* rules_free) {
    // Mirroring everything in one direction, types 4 and 5, needs no list; the other types must
    // say what to mirror.
    if (rule_type != kMirrorAllIngress && rule_type != kMirrorAllEgress && (count == 0 || mr_list == nullptr)) {
        return BRAK_ERR_PARAM;
    }
    // Twice the count has to fit the 16-bit length. The limit is 32767 entries or 65534 bytes;
    // without the check a larger count would wrap to a small size.
    if (count > UINT16_MAX / 2) return BRAK_ERR_PARAM;
    brak_aq_desc desc{};
    brak_fill_dflt_direct_cmd_desc(&desc, brak_aqc_opc_add_mirror_rule);
    Set16(&desc, 16, seid);
    Set16(&desc, 18, rule_type & kMirrorRuleTypeMask);
    Set16(&desc, 20, count);
    Set16(&desc, 22, destination);
    const int32_t status = MirrorCommand(hw, &desc, count, mr_list, options);
    if (MirrorAnswered(status, desc)) {
        // The rule's ID returns at byte 18, where the type was sent, and is needed to delete the
        // rule. After a no-room answer the three values are still copied, so the status must be
        // checked before the ID is used.
        if (rule_id != nullptr) *rule_id = Get16(&desc, 18);
        if (rules_used != nullptr) *rules_used = Get16(&desc, 20);
        if (rules_free != nullptr) *rules_free = Get16(&desc, 22);
    }
    return status;
}

int32_t brak_aq_delete_mirror_rule(brak_hw* hw, uint16_t seid, uint16_t rule_type, uint16_t rule_id, uint16_t count,
                                   uint16_t* mr_list, brak_aq_send_options* options, uint16_t* rules_used,
                                   uint16_t* rules_free) {
    // Only VLAN rules are deleted by list; the others are named by the rule ID, which goes out at
    // byte 22.
    if (rule_type == kMirrorVlan && (count == 0 || mr_list == nullptr)) return BRAK_ERR_PARAM;
    if (count > UINT16_MAX / 2) return BRAK_ERR_PARAM;
    brak_aq_desc desc{};
    brak_fill_dflt_direct_cmd_desc(&desc, brak_aqc_opc_delete_mirror_rule);
    Set16(&desc, 16, seid);
    Set16(&desc, 18, rule_type & kMirrorRuleTypeMask);
    Set16(&desc, 20, count);
    Set16(&desc, 22, rule_id);
    const int32_t status = MirrorCommand(hw, &desc, count, mr_list, options);
    if (MirrorAnswered(status, desc)) {
        if (rules_used != nullptr) *rules_used = Get16(&desc, 20);
        if (rules_free != nullptr) *rules_free = Get16(&desc, 22);
    }
    return status;
}

// ---- alternate RAM, indirect ----

int32_t brak_aq_alternate_write_indirect(brak_hw* hw, uint32_t address, uint32_t dword_count, void* data) {
    // Four bytes per word have to fit a 16-bit length, which allows 16383 words or 65532 bytes.
    // The count in the parameters is in words, while the buffer's size is in bytes.
    if (data == nullptr || dword_count > UINT16_MAX / 4) return BRAK_ERR_PARAM;
    brak_aq_desc desc{};
    brak_fill_dflt_direct_cmd_desc(&desc, brak_aqc_opc_alternate_write_indirect);
    Set32(&desc, 16, address);
    Set32(&desc, 20, dword_count);
    return SendBuffer(hw, &desc, data, static_cast<uint16_t>(dword_count * 4), true, nullptr);
}

int32_t brak_aq_alternate_read_indirect(brak_hw* hw, uint32_t address, uint32_t dword_count, void* buffer) {
    if (buffer == nullptr || dword_count > UINT16_MAX / 4) return BRAK_ERR_PARAM;
    brak_aq_desc desc{};
    brak_fill_dflt_direct_cmd_desc(&desc, brak_aqc_opc_alternate_read_indirect);
    Set32(&desc, 16, address);
    Set32(&desc, 20, dword_count);
    return SendBuffer(hw, &desc, buffer, static_cast<uint16_t>(dword_count * 4), true, nullptr);
}

// ---- cloud filters ----

namespace {

constexpr uint32_t kCloudElementBytes = 64;
constexpr uint32_t kCloudBigElementBytes = 128;
constexpr uint32_t kCloudFlagsOffset = 30;
constexpr uint32_t kCloudTenantOffset = 32;
constexpr uint16_t kCloudTunnelTypeMask = 0x1E00;
constexpr uint16_t kCloudTunnelShiftedTenant = 0x0400;
constexpr uint16_t kReplaceCloudMinFwMajor = 6;
constexpr uint16_t kReplaceCloudBytes = 64;

// Tunnels of this type carry their tenant ID in the upper 24 bits: move it there in the caller's list.
void FixCloudTenants(uint8_t* elements, uint32_t count, uint32_t element_bytes) {
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t* element = elements + i * element_bytes;
        // The flags are stored low byte first. The mask takes bits 9 to 12, the tunnel type, and
        // 0x0400 there is type 2.
        const uint16_t flags = static_cast<uint16_t>(element[kCloudFlagsOffset] | element[kCloudFlagsOffset + 1] << 8);
        if ((flags & kCloudTunnelTypeMask) != kCloudTunnelShiftedTenant) continue;
        // A tenant ID of 0x001234 becomes 0x00123400 and is stored as the bytes 00 34 12 00. This
        // happens in the caller's memory, so a list sent once holds shifted IDs; fill it afresh
        // before using it in another call, or they are shifted again.
        const uint32_t tenant = Le32(element + kCloudTenantOffset) << 8;
        for (uint32_t b = 0; b < 4; ++b) element[kCloudTenantOffset + b] = static_cast<uint8_t>(tenant >> (8 * b));
    }
}

// Serves adding and removing for both element sizes. The size used for stepping through the list
// and the big flag at byte 20 come from the same argument, so they can't disagree.
int32_t CloudFilters(brak_hw* hw, uint16_t opcode, uint16_t seid, void* elements, uint8_t count, bool big) {
    const uint32_t element_bytes = big ? kCloudBigElementBytes : kCloudElementBytes;
    brak_aq_desc desc{};
    brak_fill_dflt_direct_cmd_desc(&desc, opcode);
    Set8(&desc, 16, count);
    Set16(&desc, 18, seid);
    if (big) Set8(&desc, 20, 1);
    if (elements != nullptr) FixCloudTenants(static_cast<uint8_t*>(elements), count, element_bytes);
    // At most 255 * 128 = 32640 bytes, so the cast to 16 bits loses nothing.
    return SendBuffer(hw, &desc, elements, static_cast<uint16_t>(count * element_bytes), true, nullptr);
}

}  // namespace

int32_t brak_aq_add_cloud_filters(brak_hw* hw, uint16_t seid, void* elements, uint8_t count) {
    return CloudFilters(hw, brak_aqc_opc_add_cloud_filters, seid, elements, count, false);
}

int32_t brak_aq_add_cloud_filters_big(brak_hw* hw, uint16_t seid, void* elements, uint8_t count) {
    return CloudFilters(hw, brak_aqc_opc_add_cloud_filters, seid, elements, count, true);
}

int32_t brak_aq_remove_cloud_filters(brak_hw* hw, uint16_t seid, void* elements, uint8_t count) {
    return CloudFilters(hw, brak_aqc_opc_remove_cloud_filters, seid, elements, count, false);
}

int32_t brak_aq_remove_cloud_filters_big(brak_hw* hw, uint16_t seid, void* elements, uint8_t count) {
    return CloudFilters(hw, brak_aqc_opc_remove_cloud_filters, seid, elements, count, true);
}

int32_t brak_aq_replace_cloud_filters(brak_hw* hw, const uint8_t* request, uint8_t* buffer) {
    if (request == nullptr || buffer == nullptr) return BRAK_ERR_PARAM;
    // The device type is checked before the firmware version, and the two refusals have different
    // statuses: one can't be helped, the other can by newer firmware.
    if (hw->mac_type == BRAK_MAC_SECOND_PF) return BRAK_ERR_DEVICE_NOT_SUPPORTED;
    if (hw->aq.fw_maj_ver < kReplaceCloudMinFwMajor) return BRAK_NOT_SUPPORTED;
    brak_aq_desc desc{};
    brak_fill_dflt_direct_cmd_desc(&desc, brak_aqc_opc_replace_cloud_filters);
    // The request is five bytes, copied as they are to bytes 16 to 20.
    for (uint32_t i = 0; i < 5; ++i) Set8(&desc, 16 + i, request[i]);
    const int32_t status = SendBuffer(hw, &desc, buffer, kReplaceCloudBytes, true, nullptr);
    // The buffer has to be 64 bytes long. After the send its first 32 bytes are copied over the
    // second half, whatever the status, so anything the caller had there is lost.
    std::memcpy(buffer + kReplaceCloudBytes / 2, buffer, kReplaceCloudBytes / 2);
    return status;
}

// ---- LLDP elements and local data ----

namespace {

// The bridge type belongs in bits 2 and 3: type 1 gives 0x04. The other bits stay 0.
uint8_t BridgeByte(uint8_t bridge_type) { return static_cast<uint8_t>((bridge_type << 2) & 0x0C); }

}  // namespace

int32_t brak_aq_lldp_add_element(brak_hw* hw, uint8_t bridge_type, void* buffer, uint16_t size, uint16_t element_len,
                                 uint16_t* mib_len, brak_aq_send_options* options) {
    if (buffer == nullptr || size == 0 || element_len == 0) return BRAK_ERR_PARAM;
    brak_aq_desc desc{};
    brak_fill_dflt_direct_cmd_desc(&desc, brak_aqc_opc_lldp_add_element);
    Set8(&desc, 16, BridgeByte(bridge_type));
    Set16(&desc, 18, element_len);
    const int32_t status = SendBuffer(hw, &desc, buffer, size, true, options);
    // The new total length comes from the descriptor's data length as written back by the
    // firmware, not from a parameter. Null is allowed if it isn't needed.
    if (status == BRAK_SUCCESS && mib_len != nullptr) *mib_len = desc.datalen;
    return status;
}

int32_t brak_aq_lldp_update_element(brak_hw* hw, uint8_t bridge_type, void* buffer, uint16_t size, uint16_t old_len,
                                    uint16_t new_len, uint16_t offset, uint16_t* mib_len,
                                    brak_aq_send_options* options) {
    // Both lengths and the offset must be non-zero, so the very start of the data can't be
    // updated. The check comes before the descriptor is built.
    if (buffer == nullptr || size == 0 || old_len == 0 || new_len == 0 || offset == 0) return BRAK_ERR_PARAM;
    brak_aq_desc desc{};
    brak_fill_dflt_direct_cmd_desc(&desc, brak_aqc_opc_lldp_update_element);
    Set8(&desc, 16, BridgeByte(bridge_type));
    Set16(&desc, 18, old_len);
    Set16(&desc, 20, new_len);
    Set16(&desc, 22, offset);
    const int32_t status = SendBuffer(hw, &desc, buffer, size, true, options);
    if (status == BRAK_SUCCESS && mib_len != nullptr) *mib_len = desc.datalen;
    return status;
}

int32_t brak_aq_lldp_delete_element(brak_hw* hw, uint8_t bridge_type, void* buffer, uint16_t size,
                                    uint16_t element_len, uint16_t* mib_len, brak_aq_send_options* options) {
    if (buffer == nullptr || size == 0) return BRAK_ERR_PARAM;
    brak_aq_desc desc{};
    brak_fill_dflt_direct_cmd_desc(&desc, brak_aqc_opc_lldp_delete_element);
    Set8(&desc, 16, BridgeByte(bridge_type));
    // The length tells the firmware where the element in the buffer ends; the buffer itself may be
    // larger.
    Set16(&desc, 18, element_len);
    const int32_t status = SendBuffer(hw, &desc, buffer, size, true, options);
    if (status == BRAK_SUCCESS && mib_len != nullptr) *mib_len = desc.datalen;
    return status;
}

int32_t brak_aq_lldp_set_local_data(brak_hw* hw, uint8_t type, void* buffer, uint16_t length,
                                    brak_aq_send_options* options) {
    if (buffer == nullptr || length == 0) return BRAK_ERR_PARAM;
    brak_aq_desc desc{};
    brak_fill_dflt_direct_cmd_desc(&desc, brak_aqc_opc_lldp_set_local_data);
    Set8(&desc, 16, type);
    Set16(&desc, 18, length);
    SetProcessAddress(&desc, buffer);
    return SendBuffer(hw, &desc, buffer, length, true, options);
}

// ---- filter control ----

namespace {

constexpr uint32_t kFcoeFilterLimitReg = 0xC20D0;  // low 16 bits: the filters the FCoE set-up may use
constexpr uint32_t kFilterControlReg = 0x1C0AC0;
constexpr uint32_t kMaxHashFilterCode = 10;
constexpr uint32_t kMaxContextCode = 9;
constexpr uint32_t kMaxFcoeFilterCode = 5;
constexpr uint32_t kMaxFcoeContextCode = 3;
constexpr uint32_t kFilterControlKeep = 0xFFFE0000;

// Clears as well as sets. That matters because the caller starts from the register's present
// value, in which a switch may still be on from earlier.
void SetBit(uint32_t* value, uint32_t bit, bool on) {
    if (on) {
        *value |= 1u << bit;
    } else {
        *value &= ~(1u << bit);
    }
}

}  // namespace

int32_t brak_validate_filter_settings(brak_hw* hw, const brak_filter_control_settings* settings) {
    // The four settings are codes for powers of two and not counts. Limiting them first also keeps
    // the shifts below within range.
    if (settings == nullptr || settings->pe_filt_num > kMaxHashFilterCode || settings->pe_cntx_num > kMaxContextCode ||
        settings->fcoe_filt_num > kMaxFcoeFilterCode || settings->fcoe_cntx_num > kMaxFcoeContextCode) {
        return BRAK_ERR_PARAM;
    }
    // Filters are 1024 and contexts 512, doubled once per code step. Codes 2 and 1 need 4096 +
    // 1024 = 5120 entries. The largest allowed codes need 32768 + 4096 = 36864, which still fits
    // the 16-bit limit it is compared with.
    const uint32_t needed = (1024u << settings->fcoe_filt_num) + (512u << settings->fcoe_cntx_num);
    if ((brak_rd32(hw, kFcoeFilterLimitReg) & 0xFFFF) < needed) return BRAK_ERR_INVALID_SIZE;
    return BRAK_SUCCESS;
}

int32_t brak_set_filter_control(brak_hw* hw, const brak_filter_control_settings* settings) {
    // Nothing is written if the settings don't pass, so the register is never left half changed.
    const int32_t status = brak_validate_filter_settings(hw, settings);
    if (status != BRAK_SUCCESS) return status;
    // Keeps bits 17 to 31 and clears the 16 code bits and bit 16, which are all rebuilt below.
    uint32_t value = brak_read_rx_ctl(hw, kFilterControlReg) & kFilterControlKeep;
    // Packs the codes side by side: bits 0 to 4, 5 to 9, 10 to 13 and 14 to 15. The codes 1, 2, 3
    // and 1 in this order give 0x1 | 0x40 | 0xC00 | 0x4000 = 0x4C41.
    value |= ((settings->pe_filt_num & 0x1F) | ((settings->pe_cntx_num << 5) & 0x3FF) |
              ((settings->fcoe_filt_num << 10) & 0x3FFF) | (settings->fcoe_cntx_num << 14)) &
             0xFFFF;
    // The table-size switch is on for the value 1 alone, while the three enables below accept any
    // non-zero value.
    SetBit(&value, 16, settings->hash_lut_size == 1);
    SetBit(&value, 17, settings->enable_fdir != 0);
    SetBit(&value, 18, settings->enable_ethtype != 0);
    SetBit(&value, 19, settings->enable_macvlan != 0);
    brak_write_rx_ctl(hw, kFilterControlReg, value);
    return BRAK_SUCCESS;
}

// ---- descriptor dump ----

void brak_dump_aq_desc(brak_hw* hw, uint32_t mask, const brak_aq_desc* desc, const void* buffer,
                       uint16_t buffer_length) {
    // Something is printed only if mask and the adapter's debug mask share a bit, so the cost with
    // logging off is this one test. The adapter pointer is used here and must not be null.
    if (desc == nullptr || (mask & hw->debug_mask) == 0) return;
    brak_debug_print(hw, mask, "AQ CMD: opcode 0x%04X, flags 0x%04X, datalen 0x%04X, retval 0x%04X\n", desc->opcode,
                     desc->flags, desc->datalen, desc->retval);
    brak_debug_print(hw, mask, "\tcookie (h,l) 0x%08X 0x%08X\n", desc->cookie_high, desc->cookie_low);
    brak_debug_print(hw, mask, "\tparam (0,1)  0x%08X 0x%08X\n", Get32(desc, BRAK_AQ_PARAM0),
                     Get32(desc, BRAK_AQ_PARAM1));
    brak_debug_print(hw, mask, "\taddr (h,l)   0x%08X 0x%08X\n", Get32(desc, BRAK_AQ_ADDR_HIGH),
                     Get32(desc, BRAK_AQ_ADDR_LOW));
    // The buffer can hold much data, so its dump needs its own bit in both masks, on top of the
    // test above.
    if ((mask & BRAK_DEBUG_AQ_DESC_BUFFER) == 0 || (hw->debug_mask & BRAK_DEBUG_AQ_DESC_BUFFER) == 0 ||
        buffer == nullptr || buffer_length == 0 || desc->datalen == 0) {
        return;
    }
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    // The smaller of the two lengths: the firmware's may exceed the caller's buffer, and the
    // caller's may exceed what was filled.
    const uint32_t length = buffer_length < desc->datalen ? buffer_length : desc->datalen;
    brak_debug_print(hw, mask, "AQ CMD Buffer:\n");
    for (uint32_t at = 0; at < length; at += 16) {
        // Zeroed for each line, so the last one is padded. Of 20 bytes, the second line shows 4
        // and then twelve zeros, which look no different from real ones.
        uint8_t line[16] = {};
        for (uint32_t i = 0; i < 16 && at + i < length; ++i) line[i] = bytes[at + i];
        brak_debug_print(hw, mask,
                         "\t0x%04X  %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X "
                         "%02X\n",
                         at, line[0], line[1], line[2], line[3], line[4], line[5], line[6], line[7], line[8], line[9],
                         line[10], line[11], line[12], line[13], line[14], line[15]);
    }
}

// ---- switch configuration ----

int32_t brak_aq_set_switch_config(brak_hw* hw, uint16_t flags, uint16_t valid_flags, uint8_t mode,
                                  brak_aq_send_options* options) {
    brak_aq_desc desc{};
    brak_fill_dflt_direct_cmd_desc(&desc, brak_aqc_opc_set_switch_config);
    Set16(&desc, 16, flags);
    Set16(&desc, 18, valid_flags);
    Set8(&desc, 26, mode);
    // The three tag values are sent only to devices that support them; for others the bytes stay
    // unset. They come from the hardware record, so a caller who wants other tags sets them there
    // before the call.
    if ((hw->flags & BRAK_HW_FLAG_802_1AD_CAPABLE) != 0) {
        Set16(&desc, 20, hw->switch_tag);
        Set16(&desc, 22, hw->first_tag);
        Set16(&desc, 24, hw->second_tag);
    }
    return SendDirect(hw, &desc, options);
}

// ---- PHY debug mode and PHY registers through the firmware ----

namespace {

constexpr uint8_t kPhyCommandSelectExternal = 1;
constexpr uint8_t kPhyCommandNoPageChange = 0x01;
constexpr uint8_t kPhyCommandSetInterface = 0x02;

void FillPhyRegisterCommand(brak_hw* hw, brak_aq_desc* desc, uint16_t opcode, uint8_t phy_select,
                            uint8_t device_address, bool page_change, bool set_interface, uint8_t interface_number,
                            uint32_t reg) {
    brak_fill_dflt_direct_cmd_desc(desc, opcode);
    // The flag is the reverse of the argument: the bit forbids a page change.
    uint8_t flags = page_change ? 0 : kPhyCommandNoPageChange;
    // An interface number applies to an external PHY only. For another selection the request is
    // passed over silently; for an external one with older firmware it is logged, and the command
    // goes out without the number.
    if (phy_select == kPhyCommandSelectExternal && set_interface) {
        if ((hw->flags & BRAK_HW_FLAG_AQ_PHY_ACCESS_EXTENDED) != 0) {
            // The number goes into bits 2 and 3 beside the bit that says it is set: interface 2
            // gives 0x0A, or 0x0B if page changes are forbidden as well.
            flags |= static_cast<uint8_t>(kPhyCommandSetInterface | (interface_number & 0x3) << 2);
        } else {
            brak_debug_print(hw, KOP_DEBUG_SHARED_CODE,
                             "MDIO I/F number selection not supported by current FW version.\n");
        }
    }
    Set8(desc, 16, phy_select);
    Set8(desc, 17, device_address);
    Set8(desc, 18, flags);
    brak_desc_set_param(desc, 20, reg);
}

}  // namespace

int32_t brak_aq_set_phy_debug(brak_hw* hw, uint8_t flags, brak_aq_send_options* options) {
    brak_aq_desc desc{};
    brak_fill_dflt_direct_cmd_desc(&desc, brak_aqc_opc_set_phy_debug);
    Set8(&desc, 16, flags);
    return brak_route_aq_command(hw, &desc, nullptr, 0, options);
}

int32_t brak_aq_set_phy_register(brak_hw* hw, uint8_t phy_select, uint8_t device_address, bool page_change,
                                 bool set_interface, uint8_t interface_number, uint32_t reg, uint32_t value,
                                 brak_aq_send_options* options) {
    brak_aq_desc desc{};
    FillPhyRegisterCommand(hw, &desc, brak_aqc_opc_set_phy_register, phy_select, device_address, page_change,
                           set_interface, interface_number, reg);
    // Added after the shared fields have been filled, since filling begins with setting up the
    // descriptor afresh. The read command below finds its answer in this same word.
    brak_desc_set_param(&desc, 24, value);
    return brak_route_aq_command(hw, &desc, nullptr, 0, options);
}

int32_t brak_aq_get_phy_register(brak_hw* hw, uint8_t phy_select, uint8_t device_address, bool page_change,
                                 bool set_interface, uint8_t interface_number, uint32_t reg, uint32_t* value,
                                 brak_aq_send_options* options) {
    // Reading without a place for the result is refused before the PHY is touched; on a failed
    // command the variable keeps its content.
    if (value == nullptr) return BRAK_ERR_PARAM;
    brak_aq_desc desc{};
    FillPhyRegisterCommand(hw, &desc, brak_aqc_opc_get_phy_register, phy_select, device_address, page_change,
                           set_interface, interface_number, reg);
    const int32_t status = brak_route_aq_command(hw, &desc, nullptr, 0, options);
    if (status == BRAK_SUCCESS) *value = brak_desc_param(&desc, 24);
    return status;
}
