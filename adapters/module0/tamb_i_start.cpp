// Adapter module 0: bringing the controller into a known state. The first
// start's hardware initialisation, the hardware reset, the packet buffer split;
// the adapter's start, stop, reset and PHY reset; the station address from the
// receive-address registers and the EEPROM reload.
#include <cstring>

#include "kop.h"
#include "kopdebug.h"
#include "mell_api.h"
#include "mell_mokv_phy.h"
#include "mell_osdep.h"
#include "tamb_i.h"
#include "tamb_i_ctl.h"
#include "tamb_i_link.h"
#include "tamb_txrx.h"

namespace {

// Registers.
constexpr uint32_t kStartCtrlExt = 0x18;
constexpr uint32_t kStartCtrlExtEepromReload = 0x2000;
constexpr uint32_t kStartCtrlExtDriverLoaded = 0x10000000;
constexpr uint32_t kStartCtrlExtLinkModeSerdes = 0x800000;
constexpr uint32_t kStartSerdesControl = 0x24;
constexpr uint32_t kStartPba = 0x1000;
constexpr uint32_t kStartEarlyReceive = 0x2008;
constexpr uint32_t kStartRarLow = 0x5400;
constexpr uint32_t kStartRarHigh = 0x5404;
constexpr uint32_t kStartManageability = 0x5820;
constexpr uint32_t kStartManageabilityDriverLoaded = 0x8000000;
constexpr uint32_t kStartSemaphore = 0x5B50;
constexpr uint32_t kStartSemaphoreDriverLoaded = 0x8;
constexpr uint32_t kStartInterconnectControl = 0x5BBC;
constexpr uint32_t kStartInterconnectTiming = 0x3840;
constexpr uint32_t kStartPcsLinkControl = 0x4208;
constexpr uint32_t kStartGpie = 0x1514;
constexpr uint32_t kStartIvar0 = 0x1700;
constexpr uint32_t kStartIvar1 = 0x1704;
constexpr uint32_t kStartIvarMisc = 0x1740;
constexpr uint32_t kStartRxQueue0Control = 0xC028;
constexpr uint32_t kStartTxQueue0Control = 0xE028;
constexpr uint32_t kStartFifoFirst = 0x10000;
constexpr uint32_t kStartFifoLast = 0x17FFC;

constexpr uint32_t kStartStopWaitMs = 500;
constexpr uint32_t kStartEepromReloadWaitMs = 10;
constexpr uint32_t kStartReloadWaitMs = 100;
constexpr uint32_t kStartPhyDetectTries = 1000;
constexpr uint32_t kStartPhyIdPowerUp = 0x01410DC0;
constexpr uint32_t kStartOffloadsAfterReset = 0x50;
constexpr uint8_t kStartPhyTypeTovremlanScript = 6;
constexpr uint32_t kStartMediaFibre = 2; // the shared code's media number
constexpr uint32_t kStartMediaCodeCopper = 0;

// Init-flag levels (the top byte) that leave the hardware as it is at start.
constexpr uint32_t kStartLevelNone = 0x00;
constexpr uint32_t kStartLevelTxRxOnly = 0x80;
constexpr uint32_t kStartLevelNoInit = 0xD0;

bool StartValid(KOP_ADAPTER_HANDLE handle) {
  return _KopIsAdapterHandleValid(handle, __FILE__, __LINE__);
}

// Adds category `mask` to the debug mask for its lifetime while category
// `required` is enabled.
class StartDebugScope {
public:
  // Index_ gets its 0 before this body runs, so the push can store its index there.
  StartDebugScope(uint32_t required, uint32_t mask) : Required_(required) {
    KopPushDebugPrintMaskIfSet(required, mask, &Index_, true);
  }
  // Pops with the same category and index as the push, so leaving the scope by any path restores
  // the mask.
  ~StartDebugScope() { KopPopDebugPrintMaskIfSet(Required_, Index_); }
  // A copy would pop the same entry a second time.
  StartDebugScope(const StartDebugScope &) = delete;
  StartDebugScope &operator=(const StartDebugScope &) = delete;

private:
  uint32_t Required_;
  uint32_t Index_ = 0;
};

uint32_t StartRead(KOP_ADAPTER_HANDLE handle, uint32_t offset) {
  // Stays 0 when the read fails without storing anything, so callers cannot tell a failed read
  // from a register that holds 0.
  uint32_t value = 0;
  static_cast<void>(KopReadMacRegister32(handle, offset, &value));
  return value;
}

void StartModify(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t clear,
                 uint32_t set) {
  // Clearing comes before setting, so a bit named in both masks ends up set. Bits in neither mask
  // keep the value just read.
  static_cast<void>(KopWriteMacRegister32(
      handle, offset, (StartRead(handle, offset) & ~clear) | set));
}

// The packet buffer split of mode 0 by MAC id: receive KB (0: leave the
// default) and the log text.
struct StartPbaRow {
  uint32_t Rx;
  const char *Text;
};

StartPbaRow StartDefaultPba(KOP_ADAPTER_HANDLE handle) {
  constexpr const char *k40 = "Setting PBA to 40k Rx, 24k TX.\n";
  switch (handle->MacType) {
  case 3:
  case 6:
  case 7:
  case 11:
    return {40, k40};
  case 8:
    // Without an I/O BAR the part keeps its default split, silently.
    return {handle->IoBase != 0 ? 40u : 0u,
            handle->IoBase != 0 ? k40 : nullptr};
  case 13:
    return {24, "Setting PBA to 24k Rx, 16k TX.\n"};
  case 20:
  case 40:
  case 63:
    return {32, "Setting PBA to 32k Rx, 16k TX.\n"};
  case 30:
    return {16, "Setting PBA to 16k Rx, 16k TX.\n"};
  case 31:
    return {20, "Setting PBA to 20k Rx, 20k TX.\n"};
  case 50:
    return {10, "Setting PBA to 10k Rx, 10k TX - enabling ERT @ 2k segments\n"};
  case 51:
  case 52:
    return {6, "Setting PBA to 6k Rx, 18k TX - enabling ERT @ 2k segments\n"};
  case 54:
  case 55:
    return {18, "Setting PBA to 18k Rx, 14k TX.\n"};
  default:
    // MAC id 56 is in neither this range nor the cases above, so it keeps the default split.
    if (handle->MacType >= 57 && handle->MacType <= 62)
      return {19, "Setting PBA to 19k Rx, 13k TX.\n"};
    return {0, "PBA no match for mactype, leaving at default.\n"};
  }
}

// The PHY register script of MAC id 40 with PHY type 6: register, value.
constexpr uint16_t kStartTovremlanScript[][2] = {
    {0x0, 0x8000},    {0x2F5B, 0x9018}, {0x2F52, 0x0},    {0x2FB1, 0x8B24},
    {0x2FB2, 0xF8F0}, {0x2010, 0x10B0}, {0x2011, 0x0},    {0x20DD, 0x249A},
    {0x20DE, 0xD3},   {0x28B4, 0x4CE},  {0x2F70, 0x29E4}, {0x1F, 0x0},
    {0x0, 0x140},     {0x1F30, 0x1606}, {0x1F31, 0xB814}, {0x1F35, 0x12A},
    {0x1F3E, 0x67},   {0x1F54, 0x65},   {0x1F55, 0x2A},   {0x1F56, 0x2A},
    {0x1F72, 0x3FB0}, {0x1F76, 0xC0FF}, {0x1F78, 0xF9EF}, {0x1F79, 0x210},
    {0x1895, 0x3},    {0x1796, 0x8},    {0x1F98, 0xD008}, {0x187A, 0x800},
    {0x1F, 0x0},      {0x0, 0x1340},
};

// Fix-ups some controllers need after a reset's start; their results are not
// checked.
void StartResetFixUps(KOP_ADAPTER_HANDLE handle) {
  // The first chain picks at most one fix-up by MAC id. The two tests after it are independent: id
  // 54 gets both, id 53 only the K1 step, and id 55 only the jumbo-frame step.
  const uint64_t id = handle->MacType;
  if (id == 40) {
    KopDebugPrint(KOP_DEBUG_RESET,
                  "Zeroing KLQ-2 FIFO by writing zeroes through all of it\n");
    // Both bounds are included: 0x10000 to 0x17FFC in steps of 4 makes 8192 writes, or 32 KB.
    for (uint32_t offset = kStartFifoFirst; offset <= kStartFifoLast;
         offset += 4) {
      static_cast<void>(KopWriteMacRegister32(handle, offset, 0));
    }
  } else if (id == 66) {
    // The link control register is changed only while this mode bit is set. Bit 18 is then cleared
    // and bit 16 set.
    if ((StartRead(handle, kStartCtrlExt) & kStartCtrlExtLinkModeSerdes) != 0) {
      StartModify(handle, kStartPcsLinkControl, 0x40000, 0x10000);
    }
  } else if ((id == 70 || id == 71) && handle->Ids.RevisionId == 0) {
    StartModify(handle, kStartGpie, 0, 0x10);
    // The three vector registers are only checked and logged; a nonzero value is not corrected
    // here.
    if (StartRead(handle, kStartIvar0) != 0)
      KopDebugPrint(KOP_DEBUG_RESET, "[QRTN WO]  IVAR0 not set to 0\n");
    if (StartRead(handle, kStartIvar1) != 0)
      KopDebugPrint(KOP_DEBUG_RESET, "[QRTN WO]  IVAR1 not set to 0\n");
    if (StartRead(handle, kStartIvarMisc) != 0) {
      KopDebugPrint(KOP_DEBUG_RESET,
                    "[QRTN WO]  MISC IVAR_MISC not set to 0\n");
    }
    // Replaces the five-bit field at bits 16 to 20 with 2 and keeps the rest: 0x000A0008 becomes
    // 0x00020008. The receive queue gets the same change.
    StartModify(handle, kStartTxQueue0Control, 0x001F0000, 0x20000);
    StartModify(handle, kStartRxQueue0Control, 0x001F0000, 0x20000);
  }
  // The chipset-LAN ports leave K1 off (MAC ids 53 and 54) and the jumbo-frame
  // workaround on (MAC ids 54, 55 and 57 to 62). The K1 set-up runs under the
  // PHY flag.
  if (id == 53 || id == 54) {
    KopDebugPrint(KOP_DEBUG_RESET, "ResetAdapter: Disabling K1\n");
    // The family state needs no test here, because _KopTambResetAdapter returns before calling
    // this when there is none.
    mell_hw *hw = &_KopTambGetFamilyState(handle)->hw;
    // The release belongs to a successful acquire only. If the flag cannot be taken, K1 stays as
    // it is and the reset goes on.
    if (mell_acquire_phy(hw) == MELL_SUCCESS) {
      static_cast<void>(mell_configure_k1_mokvlan(hw, false));
      mell_release_phy(hw);
    }
  }
  if (id == 54 || id == 55 || (id >= 57 && id <= 62)) {
    KopDebugPrint(KOP_DEBUG_RESET, "ResetAdapter: GORMB disabling Wiresec\n");
    static_cast<void>(_KopGormbConfigureJumboFrames(handle, 1));
  }
}

} // namespace

// ---- hardware start and reset ----

void _KopTambEnsurePhyParams(KopTambFamilyState *state) {
  if (state == nullptr)
    return;
  // Does nothing once both the PHY id and type are known, so it can be called repeatedly. The
  // detection loop in _KopTambPerformHardwareReset relies on this to try again until a type
  // appears.
  if (state->hw.phy.id == 0 || state->hw.phy.type == 0)
    static_cast<void>(mell_init_phy_params(&state->hw));
}

uint32_t _KopTambSetDriverLoaded(KOP_ADAPTER_HANDLE handle, bool on) {
  uint32_t offset = kStartCtrlExt;
  uint32_t bit = kStartCtrlExtDriverLoaded;
  // Picks which register and bit carry the indication. Ids not listed use the extended control
  // register chosen above.
  switch (handle->MacType) {
  case 1:
  case 3:
  case 6:
  case 7:
  case 8:
    return KOP_SUCCESS; // no driver-loaded indication
  case 11:
  case 13:
    offset = kStartManageability;
    bit = kStartManageabilityDriverLoaded;
    break;
  case 30:
  case 31:
    offset = kStartSemaphore;
    bit = kStartSemaphoreDriverLoaded;
    break;
  default:
    break;
  }
  // Turning on passes the bit as the set mask, turning off passes it as the clear mask. The other
  // bits of the register are kept either way.
  StartModify(handle, offset, on ? 0 : bit, on ? bit : 0);
  return KOP_SUCCESS;
}

uint32_t _KopTambSetPacketBufferAllocation(KOP_ADAPTER_HANDLE handle,
                                           uint32_t mode) {
  KopTambFamilyState *state = _KopTambGetFamilyState(handle);
  if (!StartValid(handle) || state == nullptr)
    return KOP_ADAPTER_HANDLE_INVALID;
  // FPGA boards and MAC ids above 63 never get a write to the buffer register here. For the
  // others, mode 1 gives receive 8 KB, mode 2 gives it all but 8 KB, and any other mode uses the
  // table by MAC id.
  if (state->hw.mac.fpga_board == 0 && handle->MacType <= 63) {
    if (mode == 1) {
      KopDebugPrint(KOP_DEBUG_INITIALIZATION, "Setting PBA to 0x%08x RX Min\n",
                    8u);
      static_cast<void>(KopWriteMacRegister32(handle, kStartPba, 8));
    } else if (mode == 2) {
      const uint32_t fifo = KopGetFifoSize(handle);
      KopDebugPrint(KOP_DEBUG_INITIALIZATION, "Part has a 0x%08x sized FIFO\n",
                    fifo);
      if (fifo == 0) {
        KopDebugPrint(KOP_DEBUG_INITIALIZATION,
                      "ERROR: FIFO Size not set in _KopTambGetFifoSize, not "
                      "changing PBA\n");
      } else {
        // The FIFO size is in bytes and the register takes KB. A 64 KB FIFO gives 65536 / 1024 - 8
        // = 56 for receive, which leaves 8 KB for transmit.
        const uint32_t rx = fifo / 1024 - 8;
        KopDebugPrint(KOP_DEBUG_INITIALIZATION,
                      "Setting PBA to 0x%08x RX Max\n", rx);
        static_cast<void>(KopWriteMacRegister32(handle, kStartPba, rx));
      }
    } else {
      const StartPbaRow row = StartDefaultPba(handle);
      if (row.Text != nullptr)
        KopDebugPrint(KOP_DEBUG_INITIALIZATION, "%s", row.Text);
      if (handle->MacType == 51 || handle->MacType == 52) {
        static_cast<void>(
            KopWriteMacRegister32(handle, kStartEarlyReceive, 0x100));
      }
      // A 0 from the table must not reach the register, since it stands for "keep the default" and
      // not for an empty receive buffer.
      if (row.Rx != 0)
        static_cast<void>(KopWriteMacRegister32(handle, kStartPba, row.Rx));
    }
  }
  // Runs after the split and on every path, also when the register was left alone.
  _KopTambCalculateMaxPacketSize(handle);
  return KOP_SUCCESS;
}

uint32_t _KopTambSetPhyScriptTovremlan(KOP_ADAPTER_HANDLE handle) {
  const KopTambFamilyState *state = _KopTambGetFamilyState(handle);
  // Answers success when the script does not apply, so _KopTambInitHardware can call it for every
  // controller. The PHY type must have been detected by then, or the script is skipped.
  if (state == nullptr || handle->MacType != 40 ||
      state->hw.phy.type != kStartPhyTypeTovremlanScript) {
    return KOP_SUCCESS;
  }
  // The rows are a sequence, not a set: register 0 is written three times and register 0x1F twice,
  // so their order must be kept. A failed write does not stop the script.
  for (const auto &step : kStartTovremlanScript)
    static_cast<void>(KopWritePhyRegister16(handle, step[0], step[1]));
  return KOP_SUCCESS;
}

uint32_t _KopTambSetInterconnectWorkaround(KOP_ADAPTER_HANDLE handle) {
  KopTambFamilyState *state = _KopTambGetFamilyState(handle);
  if (state == nullptr)
    return KOP_SUCCESS;
  mell_hw *hw = &state->hw;
  // Compares the shared code's MAC type, which is a different numbering from the handle's MacType
  // used in the rest of these functions.
  if (hw->mac.type != 25 && hw->mac.type != 26)
    return KOP_SUCCESS;
  static_cast<void>(KopWriteMacRegister32(
      handle, kStartInterconnectControl,
      mell_read_reg(hw, kStartInterconnectControl) | 0x2000));
  const uint32_t timing = mell_read_reg(hw, kStartInterconnectTiming);
  // Sets the two-bit field at bits 28 and 29 to 2 and keeps the other bits: 0x12345678 becomes
  // 0x22345678.
  static_cast<void>(KopWriteMacRegister32(handle, kStartInterconnectTiming,
                                          (timing & 0xCFFFFFFF) | 0x20000000));
  return KOP_SUCCESS;
}

uint32_t _KopTambPerformHardwareReset(KOP_ADAPTER_HANDLE handle, bool reload) {
  KopDebugPrint(KOP_DEBUG_SDK_FUNCTION | KOP_DEBUG_RESET,
                "Entering _KopTambPerformHardwareReset\n");
  KopTambFamilyState *state = _KopTambGetFamilyState(handle);
  if (state == nullptr)
    return KOP_SUCCESS;
  mell_hw *hw = &state->hw;
  const uint64_t id = handle->MacType;
  if (id == 40) {
    if (hw->phy.type == 0) {
      KopDebugPrint(KOP_DEBUG_RESET, "Entering klq2-asterlo PHY detection.\n");
      // Adds shared-code messages for the detection only. The pop below must stay paired with this
      // push.
      KopPushDebugPrintMask(KopGetDebugPrintMask() | KOP_DEBUG_SHARED_CODE);
      _KopTambEnsurePhyParams(state);
      KopPopDebugPrintMask();
    }
    KopDebugPrint(KOP_DEBUG_RESET,
                  "Ending klq2-asterlo PHY detection, phy type = %d.\n",
                  hw->phy.type);
  }
  if ((id >= 53 && id <= 55) || (id >= 57 && id <= 62)) {
    // Each failed try costs at least 1 ms, so a PHY that never answers holds the reset for a
    // second or more before it goes on with type 0. A type that is already known skips the loop.
    for (uint32_t attempt = 0;
         hw->phy.type == 0 && attempt < kStartPhyDetectTries; ++attempt) {
      KopDebugPrint(KOP_DEBUG_RESET, "GORM Phy not detected, detect try #%d\n",
                    attempt);
      _KopTambEnsurePhyParams(state);
      KopDelayMilliseconds(1);
    }
  }
  {
    StartDebugScope scope(KOP_DEBUG_RESET, KOP_DEBUG_SHARED_CODE);
    // The reset comes first because it returns registers to their defaults. The transmit indexes,
    // the packet buffer split and the driver-loaded bit are therefore set again after it.
    static_cast<void>(mell_reset_hw(hw));
    static_cast<void>(_KopTambResetTransmitBufferIndexes(handle));
    if (handle->SkipPacketBufferSetup == 0)
      _KopTambSetPacketBufferAllocation(handle, 0);
    // Only an open with transmit and receive announces a loaded driver to the hardware.
    if ((handle->InitFlags & KOP_TAMB_INIT_TXRX) != 0)
      _KopTambSetDriverLoaded(handle, true);
  }
  // _KopTambInitHardware passes false, but HardwareInitialized is still 0 at that point, so the
  // first start reloads as well. MAC id 63 never reloads here.
  if ((reload || handle->HardwareInitialized == 0) && id != 63) {
    KopDebugPrint(KOP_DEBUG_RESET,
                  "Performing EEPROM reload using extended ctrl register\n");
    StartModify(handle, kStartCtrlExt, 0, kStartCtrlExtEepromReload);
    KopDelayMilliseconds(kStartEepromReloadWaitMs);
  }
  KopDebugPrint(KOP_DEBUG_RESET,
                "Updating the EECD register for EEPROM type after the reset\n");
  // Comes last so that it works on the register as the reset and the reload have left it.
  static_cast<void>(_KopTambUpdateEecdForEepromType(handle));
  return KOP_SUCCESS;
}

bool _KopTambInitHardware(KOP_ADAPTER_HANDLE handle) {
  KopDebugPrint(KOP_DEBUG_SDK_FUNCTION | KOP_DEBUG_RESET,
                "Entering _KopTambInitHardware\n");
  KopTambFamilyState *state = _KopTambGetFamilyState(handle);
  if (state == nullptr)
    return false;
  // Cleared only by _KopTambResetAdapter in this code, so a plain stop and start keeps the
  // hardware set-up and comes out here.
  if (handle->HardwareInitialized != 0) {
    KopDebugPrint(
        KOP_DEBUG_RESET,
        "Initialization skipped because NIC is already initialized.\n");
    return true;
  }
  mell_hw *hw = &state->hw;
  const uint64_t id = handle->MacType;
  KopDebugPrint(KOP_DEBUG_RESET, "Reading MAC Address from shared code\n");
  // Reads the address before the reset below. The call also fills the current address in the
  // family state, and it may itself reload the EEPROM when the address entry is empty.
  _KopTambReadAdapterMacAddress(handle, hw->mac.permanent_addr);
  if ((handle->InitFlags & KOP_TAMB_INIT_PCI_COMMAND) != 0) {
    KopDebugPrint(KOP_DEBUG_RESET,
                  "Enabling PCI command register (PCI writes)\n");
    // The second argument is 1 from MAC id 6 upwards and 0 for the older ids.
    KopUpdatePciCommandRegister(&handle->Location, id >= 6 ? 1 : 0);
  }
  _KopTambSetBusInfo(handle);
  _KopTambPerformHardwareReset(handle, false);
  KopDelayMilliseconds(5);
  {
    StartDebugScope scope(KOP_DEBUG_RESET, KOP_DEBUG_SHARED_CODE);
    // An open without transmit and receive leaves the PHY parameters unset
    // (address 0, nothing to advertise): the link set-up needs them.
    _KopTambEnsurePhyParams(state);
    static_cast<void>(mell_init_hw(hw));
    if (hw->phy.id == kStartPhyIdPowerUp)
      mell_power_up_phy(hw);
    // Leaves the receiver off after the shared code's initialisation, since the receive structures
    // are set up later in _KopTambStartAdapter.
    static_cast<void>(_KopTambSetReceiveUnit(handle, 0));
    _KopTambSetPhyScriptTovremlan(handle);
    // A second attempt for fibre ports whose PHY id or type is still unknown after the
    // initialisation. MAC ids up to 7 are left out.
    if (hw->phy.media_type == kStartMediaFibre && id > 7 &&
        (hw->phy.id == 0 || hw->phy.type == 0)) {
      static_cast<void>(mell_init_phy_params(hw));
    }
  }
  // Set at the end, so later starts take the early exit at the top until an adapter reset clears
  // it.
  handle->HardwareInitialized = 1;
  return true;
}

// ---- start, stop and reset ----

uint32_t _KopTambStopAdapter(KOP_ADAPTER_HANDLE handle) {
  if (!StartValid(handle))
    return KOP_ADAPTER_HANDLE_INVALID;
  KopDebugPrint(
      KOP_DEBUG_RESET,
      "Stopping the transmit unit, receive unit, and masking off interrupts\n");
  // Both units are switched off and the interrupts masked before Stopped is set. The 500 ms wait
  // follows, so code that tests Stopped already sees the adapter as stopped during the wait.
  static_cast<void>(_KopTambSetTransmitUnit(handle, 0));
  static_cast<void>(_KopTambSetReceiveUnit(handle, 0));
  _KopTambSetInterrupts(handle, 0);
  handle->Stopped = 1;
  KopDelayMilliseconds(kStartStopWaitMs);
  return KOP_SUCCESS;
}

uint32_t _KopTambStartAdapter(KOP_ADAPTER_HANDLE handle) {
  if (!StartValid(handle))
    return KOP_ADAPTER_HANDLE_INVALID;
  if (handle->Stopped == 0) {
    KopDebugPrint(KOP_DEBUG_RESET,
                  "Adapter is already started, exiting _KopTambStartAdapter\n");
    return KOP_SUCCESS;
  }
  // Runs although Stopped is already set, so that transmit, receive and interrupts are surely off
  // before the hardware is touched. Each real start therefore includes the 500 ms stop wait.
  _KopTambStopAdapter(handle);
  // The top byte is the level: flags of 0xD0000000 give 0xD0, which skips the hardware
  // initialisation, while a top byte of 0x20 runs it.
  const uint32_t level = handle->InitFlags >> 24;
  const bool initialised = level != kStartLevelNone &&
                           level != kStartLevelTxRxOnly &&
                           level != kStartLevelNoInit;
  if (initialised)
    _KopTambInitHardware(handle);
  if ((handle->InitFlags & KOP_TAMB_INIT_TXRX) != 0) {
    // Every error return in this block leaves Stopped set, so the adapter still counts as stopped
    // and a later start does not take the early exit.
    uint32_t status = _KopTambAllocateTransmitResources(handle, 0xFFFFFFFF, 0);
    if (status != KOP_SUCCESS) {
      KopDebugPrint(KOP_DEBUG_RESET,
                    "_KopTambStartAdapter failed to allocate TX resources\n");
      return status;
    }
    status = _KopTambAllocateReceiveResources(handle, 0xFFFFFFFF, 0);
    if (status != KOP_SUCCESS) {
      KopDebugPrint(KOP_DEBUG_RESET,
                    "_KopTambStartAdapter failed to allocate RX resources\n");
      return status;
    }
    // Done after both allocations have succeeded and before the structures are set up. It has an
    // effect only on two MAC types of the shared code.
    _KopTambSetInterconnectWorkaround(handle);
    status = _KopTambSetupTransmitReceiveStructures(handle);
    if (status != KOP_SUCCESS) {
      KopDebugPrint(KOP_DEBUG_RESET,
                    "_KopTambStartAdapter setup TX and RX resources\n");
      return status;
    }
    // With level 0x80 the transmit and receive structures are set up, but these control registers
    // keep the values they had.
    if (initialised) {
      KopDebugPrint(KOP_DEBUG_RESET, "Setting up tx/rx defaults by writing to "
                                     "several tx and rx registers\n");
      _KopTambSetupTransmitControl(handle);
      _KopTambSetupDefaultReceiveBufferSize(handle);
    }
  }
  // Reached only when every step that can fail has succeeded.
  handle->Stopped = 0;
  return KOP_SUCCESS;
}

uint32_t _KopTambResetAdapter(KOP_ADAPTER_HANDLE handle) {
  KopTambFamilyState *state = _KopTambGetFamilyState(handle);
  if (!StartValid(handle) || state == nullptr)
    return KOP_ADAPTER_HANDLE_INVALID;
  mell_hw *hw = &state->hw;
  // Also sets Stopped, without which the start at the end would return at once as already started.
  _KopTambStopAdapter(handle);
  // Resets the PHY only when one has been identified. Without one, a MAC id 20 port that is not
  // copper gets a write to its SerDes control register instead.
  if (hw->phy.id != 0) {
    KopDebugPrint(KOP_DEBUG_RESET,
                  "Calling into shared code to reset the PHY\n");
    StartDebugScope scope(KOP_DEBUG_RESET, KOP_DEBUG_SHARED_CODE);
    static_cast<void>(mell_phy_hw_reset(hw));
  } else if (handle->MacType == 20 &&
             KopGetMediaType(handle) != kStartMediaCodeCopper) {
    static_cast<void>(
        KopWriteMacRegister32(handle, kStartSerdesControl, 0x400));
  }
  handle->OffloadMode = kStartOffloadsAfterReset;
  state->current_tx_queue = 0;
  state->current_rx_queue = 0;

  KOP_LINK_SETTINGS &settings = handle->LinkSettings;
  // Goes back to the default link settings, so settings changed since the open are lost. They must
  // be loaded before they are applied to the shared code and before the flow control mode is taken
  // from them.
  _KopTambGetDefaultLinkSettings(handle, &settings);
  _KopTambApplyLinkSettings(&settings, hw);
  hw->fc.requested_mode = settings.AutoNegAdvertisedFlowControl;
  hw->mac.link_check_pending = 0;
  // Must be cleared before the start below, otherwise _KopTambInitHardware would skip the hardware
  // reset and the EEPROM reload.
  handle->HardwareInitialized = 0;
  state->loopback_mode = 0;

  // Through the dispatcher, so that the start callback runs.
  const uint32_t status = KopStartAdapter(handle);
  // Runs after the start, whose hardware reset could undo these register changes. It also runs
  // when the start failed, and the caller still gets the start's status.
  StartResetFixUps(handle);
  return status;
}

uint32_t _KopTambResetPhy(KOP_ADAPTER_HANDLE handle) {
  KopTambFamilyState *state = _KopTambGetFamilyState(handle);
  // A port without an identified PHY gets the same answer as an invalid handle.
  if (!StartValid(handle) || state == nullptr || state->hw.phy.id == 0)
    return KOP_ADAPTER_HANDLE_INVALID;
  KopDebugPrint(KOP_DEBUG_RESET, "Calling into shared code to reset the PHY\n");
  mell_result result = MELL_SUCCESS;
  {
    StartDebugScope scope(KOP_DEBUG_RESET, KOP_DEBUG_SHARED_CODE);
    result = mell_phy_hw_reset(&state->hw);
  }
  if (result == MELL_SUCCESS)
    return KOP_SUCCESS;
  // Only "not implemented" keeps its own code; any other shared-code error becomes a failed reset.
  return result == MELL_NOT_IMPLEMENTED ? KOP_NOT_IMPLEMENTED
                                        : KOP_ADAPTER_RESET_FAILED;
}

// ---- station address and EEPROM reload ----

uint32_t _KopTambReadAdapterMacAddress(KOP_ADAPTER_HANDLE handle,
                                       uint8_t *address) {
  KopTambFamilyState *state = _KopTambGetFamilyState(handle);
  if (state == nullptr)
    return KOP_ADAPTER_HANDLE_INVALID;
  uint32_t low = StartRead(handle, kStartRarLow);
  uint32_t high = StartRead(handle, kStartRarHigh);
  // Only the low 16 bits of the high register belong to the address, so a flag in its upper half
  // does not hide an empty entry: low 0 with high 0x80000000 still triggers the reload.
  if (low == 0 && (high & 0xFFFF) == 0) {
    // An empty entry 0: the EEPROM reload fills it; both halves are read again.
    _KopTambReloadEeprom(handle);
    low = StartRead(handle, kStartRarLow);
    high = StartRead(handle, kStartRarHigh);
  }
  // The lowest byte comes first: low 0x33221100 and high 0x80005544 give 00 11 22 33 44 55. The
  // upper half of the high register is dropped.
  const uint8_t bytes[6] = {
      static_cast<uint8_t>(low),       static_cast<uint8_t>(low >> 8),
      static_cast<uint8_t>(low >> 16), static_cast<uint8_t>(low >> 24),
      static_cast<uint8_t>(high),      static_cast<uint8_t>(high >> 8)};
  // A null `address` is allowed; the call then only refreshes the two copies in the family state.
  if (address != nullptr)
    std::memmove(address, bytes, sizeof(bytes));
  std::memcpy(state->hw.mac.addr, bytes, sizeof(bytes));
  std::memcpy(state->hw.mac.permanent_addr, bytes, sizeof(bytes));
  return KOP_SUCCESS;
}

uint32_t _KopTambReloadEeprom(KOP_ADAPTER_HANDLE handle) {
  // Sets the reload bit and keeps the other bits of the register. Completion is not polled: the
  // fixed 100 ms wait stands in for it, and the answer is success in every case.
  StartModify(handle, kStartCtrlExt, 0, kStartCtrlExtEepromReload);
  KopDelayMilliseconds(kStartReloadWaitMs);
  return KOP_SUCCESS;
}
