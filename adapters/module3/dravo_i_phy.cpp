// Adapter module 3: PHY identity and registers, I2C access to modules and other I2C devices, the
// analog registers through their banks, and the PHY-interface claim of the register generations.
// Each slot checks the handle and calls the shared code's wrapper of the same purpose.
#include "dravo_i_phy.h"

#include "dravo_api.h"
#include "dravo_i.h"
#include "dravo_osdep.h"
#include "dravo_phy.h"

namespace {

constexpr uint32_t kPhyAddressLimit = 32;
constexpr uint32_t kDefaultPhyDevice = 1;

// Analog registers on the generations after olvan sit in banks, selected through analog register 1
// under the analog semaphore.
constexpr uint32_t kAnalogBankLast = 14;
constexpr uint32_t kAnalogBankSelect = 1;
constexpr uint32_t kAnalogSemaphore = 0x8;

// The PHY-interface claim: the PHY's semaphore bits plus the interface bit, ten tries 10 ms apart.
constexpr uint32_t kPhyInterfaceSemaphore = 0x40000000;
constexpr uint32_t kPhyInterfaceTries = 10;
constexpr uint32_t kPhyInterfaceRetryMs = 10;

constexpr uint32_t kInitFlagsPhyResetCheck = 0x10;
constexpr uint32_t kMngControl = 0x042D0;
constexpr uint32_t kMngControlVeto = 1u << 0;

// Folds every status other than DRAVO_SUCCESS into KOP_HARDWARE_FAILURE, so callers of these slots
// cannot tell one shared-code failure from another. The slots that cast the status instead pass
// the shared code's own number through.
uint32_t MapShared(int32_t status) { return status == DRAVO_SUCCESS ? KOP_SUCCESS : KOP_HARDWARE_FAILURE; }

// Runs one analog access inside the bank selection and the semaphore.
template <typename Access>
uint32_t BankedAnalogAccess(KOP_ADAPTER_HANDLE handle, dravo_hw* hw, uint32_t bank, Access access) {
    // On olvan the access runs directly: no bank is selected, no semaphore is taken, and the bank
    // argument is ignored whatever its value.
    if (handle->MacType == KOP_DRAVO_FAMILY_OLVAN) return static_cast<uint32_t>(access());
    // Checked before the semaphore is taken, so a refused bank leaves nothing to release. Banks 0
    // to 14 pass; 15 returns 1.
    if (bank > kAnalogBankLast) return 1;
    // One hold of the semaphore covers both the bank selection and the access. Taken separately,
    // another holder could select a different bank in between and the access would land there.
    const int32_t taken = dravo_acquire_swfw_semaphore(hw, kAnalogSemaphore);
    if (taken != DRAVO_SUCCESS) return static_cast<uint32_t>(taken);
    int32_t status = dravo_write_analog_reg8(hw, kAnalogBankSelect, bank);
    // Runs only after the bank selection succeeded; otherwise the access would reach whichever
    // bank was selected before.
    if (status == DRAVO_SUCCESS) status = access();
    // Reached after a failed bank selection or access too, so each successful acquire is matched
    // by one release.
    dravo_release_swfw_semaphore(hw, kAnalogSemaphore);
    return static_cast<uint32_t>(status);
}

}  // namespace

// Returns the address itself, not a status. A handle without family state also gives 0, which the
// setter accepts as an ordinary address, so 0 alone does not tell the two apart.
uint32_t _KopDravoGetPhyAddress(KOP_ADAPTER_HANDLE handle) {
    KopDravoFamilyState* family = _KopDravoGetFamilyState(handle);
    return family == nullptr ? 0 : family->hw.phy.addr;
}

// Changes only the address stored in the shared hardware structure; no register is accessed here.
// Addresses 0 to 31 are accepted, and 32 or a handle without valid state returns 1 with the old
// address kept.
uint32_t _KopDravoSetPhyAddress(KOP_ADAPTER_HANDLE handle, uint32_t address) {
    KopDravoFamilyState* family = _KopDravoGetValidFamilyState(handle);
    if (family == nullptr || address >= kPhyAddressLimit) return 1;
    family->hw.phy.addr = address;
    return KOP_SUCCESS;
}

uint32_t _KopDravoGetPhyId(KOP_ADAPTER_HANDLE handle, uint32_t* phy_id) {
    KopDravoFamilyState* family = _KopDravoGetValidFamilyState(handle);
    if (family == nullptr || phy_id == nullptr) return 1;
    // An id of 0 means the PHY has not been identified yet. Once a nonzero id is stored, later
    // calls return it without identifying again.
    if (family->hw.phy.id == 0) dravo_identify_phy(&family->hw);
    *phy_id = family->hw.phy.id;
    return KOP_SUCCESS;
}

// The slot takes the device before the register, while the shared code takes the register first,
// so the two arguments swap places in the call. The write below does the same.
uint32_t _KopDravoReadPhyRegister16Ex(KOP_ADAPTER_HANDLE handle, uint32_t device, uint32_t reg, uint16_t* value) {
    KopDravoFamilyState* family = _KopDravoGetValidFamilyState(handle);
    if (family == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (value == nullptr) return 1;
    return MapShared(dravo_read_phy_reg(&family->hw, reg, device, value));
}

uint32_t _KopDravoWritePhyRegister16Ex(KOP_ADAPTER_HANDLE handle, uint32_t device, uint32_t reg, uint16_t value) {
    KopDravoFamilyState* family = _KopDravoGetValidFamilyState(handle);
    if (family == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    return MapShared(dravo_write_phy_reg(&family->hw, reg, device, value));
}

// The short form is the extended one with device 1; the handle and null checks happen there.
uint32_t _KopDravoReadPhyRegister16(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint16_t* value) {
    return _KopDravoReadPhyRegister16Ex(handle, kDefaultPhyDevice, reg, value);
}

uint32_t _KopDravoWritePhyRegister16(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint16_t value) {
    return _KopDravoWritePhyRegister16Ex(handle, kDefaultPhyDevice, reg, value);
}

// Only two PHY types get as far as the version query. Any other returns KOP_FEATURE_NOT_ENABLED_HW
// with the version untouched, and a failure of the query comes back as the shared code's own
// status.
uint32_t _KopDravoGetPhyFwVersion(KOP_ADAPTER_HANDLE handle, uint16_t* version) {
    KopDravoFamilyState* family = _KopDravoGetValidFamilyState(handle);
    if (family == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    const uint32_t type = family->hw.phy.type;
    if (type != dravo_phy_tn && type != dravo_phy_copper_t) return KOP_FEATURE_NOT_ENABLED_HW;
    return static_cast<uint32_t>(dravo_get_phy_firmware_version(&family->hw, version));
}

// The I2C slots return 1 for a handle without valid state, unlike the PHY register slots with
// their KOP_ADAPTER_HANDLE_INVALID. The value pointer goes on to the shared code unchecked, so
// callers must supply one.
uint32_t _KopDravoReadI2CEeprom8(KOP_ADAPTER_HANDLE handle, uint8_t offset, uint8_t* value) {
    KopDravoFamilyState* family = _KopDravoGetValidFamilyState(handle);
    if (family == nullptr) return 1;
    return MapShared(dravo_read_i2c_eeprom(&family->hw, offset, value));
}

uint32_t _KopDravoWriteI2CEeprom8(KOP_ADAPTER_HANDLE handle, uint8_t offset, uint8_t value) {
    KopDravoFamilyState* family = _KopDravoGetValidFamilyState(handle);
    if (family == nullptr) return 1;
    return MapShared(dravo_write_i2c_eeprom(&family->hw, offset, value));
}

uint32_t _KopDravoReadI2CByte(KOP_ADAPTER_HANDLE handle, uint8_t offset, uint8_t device_address, uint8_t* value) {
    KopDravoFamilyState* family = _KopDravoGetValidFamilyState(handle);
    if (family == nullptr) return 1;
    return MapShared(dravo_read_i2c_byte(&family->hw, offset, device_address, value));
}

uint32_t _KopDravoWriteI2CByte(KOP_ADAPTER_HANDLE handle, uint8_t offset, uint8_t device_address, uint8_t value) {
    KopDravoFamilyState* family = _KopDravoGetValidFamilyState(handle);
    if (family == nullptr) return 1;
    return MapShared(dravo_write_i2c_byte(&family->hw, offset, device_address, value));
}

// The device address comes last here but first after the hardware structure in the shared call, so
// keep the order in mind when changing either side.
uint32_t _KopDravoReadI2CCombined(KOP_ADAPTER_HANDLE handle, uint16_t reg, uint16_t* value, uint8_t device_address) {
    KopDravoFamilyState* family = _KopDravoGetValidFamilyState(handle);
    if (family == nullptr) return 1;
    return MapShared(dravo_read_i2c_combined(&family->hw, device_address, reg, value));
}

uint32_t _KopDravoWriteI2CCombined(KOP_ADAPTER_HANDLE handle, uint16_t reg, uint16_t value, uint8_t device_address) {
    KopDravoFamilyState* family = _KopDravoGetValidFamilyState(handle);
    if (family == nullptr) return 1;
    return MapShared(dravo_write_i2c_combined(&family->hw, device_address, reg, value));
}

uint32_t _KopDravoReadAnalogReg8Ex(KOP_ADAPTER_HANDLE handle, uint32_t bank, uint32_t reg, uint8_t* value) {
    KopDravoFamilyState* family = _KopDravoGetValidFamilyState(handle);
    if (family == nullptr || value == nullptr) return 1;
    dravo_hw* hw = &family->hw;
    // The lambda captures by reference, which holds because BankedAnalogAccess runs it before
    // returning and does not keep it.
    return BankedAnalogAccess(handle, hw, bank, [&] { return dravo_read_analog_reg8(hw, reg, value); });
}

uint32_t _KopDravoWriteAnalogReg8Ex(KOP_ADAPTER_HANDLE handle, uint32_t bank, uint32_t reg, uint8_t value) {
    KopDravoFamilyState* family = _KopDravoGetValidFamilyState(handle);
    if (family == nullptr) return 1;
    dravo_hw* hw = &family->hw;
    return BankedAnalogAccess(handle, hw, bank, [&] { return dravo_write_analog_reg8(hw, reg, value); });
}

// False means either that the veto bit is clear or that no check was made: without valid state, or
// without the init flag that asks for the check, the register is not read.
bool _KopDravoCheckIfPhyResetIsBlocked(KOP_ADAPTER_HANDLE handle) {
    KopDravoFamilyState* family = _KopDravoGetValidFamilyState(handle);
    if (family == nullptr || (handle->InitFlags & kInitFlagsPhyResetCheck) == 0) return false;
    return (dravo_rd32(&family->hw, kMngControl) & kMngControlVeto) != 0;
}

// Tries up to ten times and waits 10 ms after each failure, the last included, so a claim that
// never succeeds spends about 100 ms waiting before KOP_TIMEOUT_ERROR. After KOP_SUCCESS the
// caller owns the interface and must release it.
uint32_t _KopDravoAcquirePhyInterfaceOwnership(KOP_ADAPTER_HANDLE handle) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering: %s\n", __func__);
    KopDravoFamilyState* family = _KopDravoGetValidFamilyState(handle);
    if (family == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    dravo_hw* hw = &family->hw;
    // The operation is called straight through its pointer, so an empty one has to be caught here.
    if (hw->mac.ops.acquire_swfw_sync == nullptr) return KOP_NOT_IMPLEMENTED;
    const uint32_t mask = hw->phy.phy_semaphore_mask | kPhyInterfaceSemaphore;
    for (uint32_t attempt = 0; attempt < kPhyInterfaceTries; ++attempt) {
        if (hw->mac.ops.acquire_swfw_sync(hw, mask) == DRAVO_SUCCESS) return KOP_SUCCESS;
        KopDelayMilliseconds(kPhyInterfaceRetryMs);
    }
    KopDebugPrint(KOP_DEBUG_PHY_READS | KOP_DEBUG_PHY_WRITES, "Error: Unable to acquire SW semaphore\n");
    return KOP_TIMEOUT_ERROR;
}

uint32_t _KopDravoReleasePhyInterfaceOwnership(KOP_ADAPTER_HANDLE handle) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering: %s\n", __func__);
    KopDravoFamilyState* family = _KopDravoGetValidFamilyState(handle);
    if (family == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    dravo_hw* hw = &family->hw;
    if (hw->mac.ops.release_swfw_sync == nullptr) return KOP_NOT_IMPLEMENTED;
    // The mask is rebuilt the same way as in the acquire, so the PHY's semaphore mask must not
    // change while the claim is held, or other bits would be released than were taken.
    hw->mac.ops.release_swfw_sync(hw, hw->phy.phy_semaphore_mask | kPhyInterfaceSemaphore);
    return KOP_SUCCESS;
}
