// Adapter module 0's register access paths: the tests the open uses to choose a path, the CSR
// window set-up, the oldest controller's offset translation, port I/O and the indirect access of
// the chipset-LAN controllers.
#include "kop.h"
#include "kopmemory.h"
#include "mell_osdep.h"
#include "tamb_i.h"

namespace {

constexpr uint32_t kStatusRegister = 0x8;
constexpr uint32_t kAllOnes = 0xFFFFFFFF;
constexpr uint32_t kCsrAddressIndex = 0x26;
constexpr uint32_t kCsrDataIndex = 0x27;
constexpr uint32_t kCsrEnable = 0x80000000;
// Indirect access registers of the chipset-LAN controllers.
constexpr uint32_t kIndirectCommand = 0x5B60;
constexpr uint32_t kIndirectAddress = 0x5B64;
constexpr uint32_t kIndirectReadData = 0x5B68;
constexpr uint32_t kIndirectWriteData = 0x5B6C;
constexpr uint32_t kIndirectRead = 1;
constexpr uint32_t kIndirectWrite = 3;
constexpr uint32_t kIndirectDone = 0x4;
// With 2 microseconds after each poll, an access gives up after about 100 microseconds of waiting
// plus the time of the reads.
constexpr uint32_t kIndirectPolls = 50;
constexpr uint32_t kIndirectPollDelayUs = 2;

bool ValidHandle(KOP_ADAPTER_HANDLE handle) { return _KopIsAdapterHandleValid(handle, __FILE__, __LINE__); }

// Polls the command register for completion.
bool IndirectDone(KOP_ADAPTER_HANDLE handle) {
    for (uint32_t poll = 0; poll < kIndirectPolls; ++poll) {
        // Cleared on each round, so a read that stores nothing counts as not done yet.
        uint32_t command = 0;
        KopReadMacRegister32(handle, kIndirectCommand, &command);
        if ((command & kIndirectDone) != 0) return true;
        KopDelayMicroseconds(kIndirectPollDelayUs);
    }
    return false;
}

}  // namespace

uint32_t _KopTambTranslateRegisterOket(uint32_t offset) { return mell_translate_register_oket(offset); }

uint32_t _KopTambPortIoRead32(KOP_ADAPTER_HANDLE handle, uint32_t offset) {
    if (handle == nullptr || handle->IoBase == 0) return 0;
    // The first port selects the offset and the second, 4 above it, carries the data. No other
    // access through these ports may come between the two steps, because the data port acts on the
    // offset written last.
    KopWritePort32(handle->IoBase, offset);
    return KopReadPort32(handle->IoBase + 4u);
}

void _KopTambPortIoWrite32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t value) {
    if (handle == nullptr || handle->IoBase == 0) return;
    KopWritePort32(handle->IoBase, offset);
    KopWritePort32(handle->IoBase + 4u, value);
}

uint32_t _KopTambTestRegisterAccess(KOP_ADAPTER_HANDLE handle) {
    if (!ValidHandle(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    auto* window = reinterpret_cast<uint8_t*>(handle->RegisterWindow);
    // A missing window counts as all ones, the value a PCI read gives when no device answers. The
    // status register serves as the probe.
    const uint32_t value = window == nullptr ? kAllOnes : KopReadRegister32(window + kStatusRegister);
    if (value != kAllOnes) return KOP_SUCCESS;
    KopDebugPrint(KOP_DEBUG_INITIALIZATION,
                  "_KopTambTestRegisterAccess: Cannot access to registers - the read register value is 0x%X\n", value);
    return KOP_CANNOT_ACCESS_REGISTERS;
}

uint32_t _KopTambTestRegisterPortIoAccess(KOP_ADAPTER_HANDLE handle) {
    if (!ValidHandle(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    // Checked here because _KopTambPortIoRead32 answers 0 without an I/O base, and 0 would pass
    // the all-ones test below as a working register.
    if (handle->IoBase == 0) return KOP_IO_FAILURE;
    const uint32_t value = _KopTambPortIoRead32(handle, kStatusRegister);
    if (value != kAllOnes) return KOP_SUCCESS;
    KopDebugPrint(KOP_DEBUG_INITIALIZATION, "%s: Cannot access to registers (Port I/O) - the read register value is 0x%X\n",
                  __func__, value);
    return KOP_CANNOT_ACCESS_REGISTERS;
}

uint32_t _KopTambConfigurePciCsrWindow(KOP_ADAPTER_HANDLE handle) {
    if (!ValidHandle(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    const uint64_t id = handle->MacType;
    // Accepts 54 to 62 and everything from 66 up. The ids 63, 64 and 65 leave here with the
    // handle's window unchanged.
    if (!((id >= 54 && id <= 62) || id > 65)) return KOP_RESOURCE_UNAVAILABLE;
    KopDebugPrint(KOP_DEBUG_INITIALIZATION,
                  "Registers for access to the CSR via PCI I/O Configuration Space - configured\n");
    KOP_CONFIG_REGISTER_WINDOW& window = handle->ConfigRegisterWindow;
    // Must be sampled before the index is overwritten. A nonzero index means an earlier call has
    // already set up the lock, and initialising it again could break a holder.
    const bool configured = window.AddressIndex != 0;
    window.AddressIndex = kCsrAddressIndex;
    window.DataIndex = kCsrDataIndex;
    window.Enable = kCsrEnable;
    if (!configured) KopInitializeSpinLock(&window.Lock);
    return KOP_SUCCESS;
}

uint32_t _KopTambReadMacRegisterIndirect32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t* value) {
    // A null handle is looked up as MAC type 0, so the test itself does not dereference it. Other
    // controllers take the direct path.
    if (!KopTambIsChipsetLan(handle == nullptr ? 0 : handle->MacType)) return KopReadMacRegister32(handle, offset, value);
    // The address has to be in place before the command, which starts the access. The data
    // register is read only after the done bit shows, and on a timeout `value` is left untouched.
    KopWriteMacRegister32(handle, kIndirectAddress, offset);
    KopWriteMacRegister32(handle, kIndirectCommand, kIndirectRead);
    if (!IndirectDone(handle)) return KOP_TIMEOUT_ERROR;
    return KopReadMacRegister32(handle, kIndirectReadData, value);
}

uint32_t _KopTambWriteMacRegisterIndirect32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t value) {
    if (!KopTambIsChipsetLan(handle == nullptr ? 0 : handle->MacType)) return KopWriteMacRegister32(handle, offset, value);
    KopWriteMacRegister32(handle, kIndirectAddress, offset);
    // Address and data are both written before the command, since the command makes the controller
    // use them.
    KopWriteMacRegister32(handle, kIndirectWriteData, value);
    KopWriteMacRegister32(handle, kIndirectCommand, kIndirectWrite);
    return IndirectDone(handle) ? KOP_SUCCESS : KOP_TIMEOUT_ERROR;
}
