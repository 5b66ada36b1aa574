// The 100G adapter module's PHY operations. The port reaches its PHY, its pluggable module and the
// ID EEPROM of an external PHY only through firmware commands on the link topology; the external
// PHY's own NVM is programmed by the firmware from an image in the adapter's NVM.
#include "halv_i_phy.h"

#include <cstdio>

#include "halv_common.h"
#include "halv_controlq.h"
#include "halv_flash.h"
#include "halv_i.h"
#include "halv_osdep.h"
#include "kop.h"
#include "kopphyeeprom.h"
#include "kopphyflash.h"

// Carries the fuse register's original value from _KopHalvDoxPrepareEepromAccess to
// _KopHalvDoxReleaseEepromAccess, which writes it back. It is meaningful only after a Prepare has
// read the register.
uint16_t Global_HalvDoxFusesControl = 0;

namespace {

constexpr uint32_t kLogPhy = KOP_DEBUG_PHY_READS;
constexpr uint32_t kPhyLogError = KOP_DEBUG_DIAGNOSTIC_FAILURES;
constexpr uint32_t kPhyLogEntry = KOP_DEBUG_SDK_FUNCTION;

constexpr uint16_t kOpcodeTopologyQuery = 0x06E0;
// Also the event code that _KopHalvProgramTopologyDeviceNvm waits for after it has started
// programming.
constexpr uint16_t kOpcodeProgramTopologyDeviceNvm = 0x06F2;

// Topology addresses.
constexpr uint64_t kPhyRegisterAddress = 0x400100;
constexpr uint64_t kOldFirmwareI2cAddress = 0x260100;
// Low part of the ID EEPROM's address; which of the two applies depends on IdProgrammed, as found
// by the topology search.
constexpr uint64_t kIdEepromProgrammed = 0x80000;
constexpr uint64_t kIdEepromDefault = 0x70000;
constexpr uint8_t kIdEepromParameters = 17;
constexpr uint8_t kOldFirmwareI2cRead = 0xA1;
// Serves in two roles: as the bus address when a page number selects the module EEPROM, and as the
// default device of the I2CEeprom8 calls.
constexpr uint8_t kModuleEepromBus = 0xA0;
// Device values 0 to 4 are read as page numbers of the module EEPROM; from 5 up they are bus
// addresses.
constexpr uint8_t kModuleEepromPages = 5;
constexpr uint16_t kIdEepromSize = 4096;

// Node part numbers and types of the ID-EEPROM search.
constexpr uint8_t kIdPartProgrammed = 0x43, kIdNodeProgrammed = 8;
// This pair is tried when the search for the programmed part and node type has found nothing.
constexpr uint8_t kIdPartDefault = 0x10, kIdNodeDefault = 7;
constexpr uint8_t kTopologySearchIndices = 20;

// PHY command flags.
constexpr uint8_t kPhyCmdTake = 0x10;
constexpr uint8_t kPhyCmdReset = 0x01;
// The extended base 0x20 with the reset bit 0x01 added.
constexpr uint8_t kPhyCmdExReset = 0x21;
constexpr uint8_t kPhyCmdExBase = 0x20;

// Part-0x31 PHY registers (device 31).
constexpr uint32_t kDoxDevice = 31;
constexpr uint32_t kDoxResetRegister = 0xF404;
constexpr uint32_t kDoxFusesRegister = 0xF418;
constexpr uint32_t kDoxVersionRegister = 0;
// Bits 15, 14 and 13 together, the same three that _KopHalvDoxResetPhyEx can set one by one.
constexpr uint16_t kDoxResetAll = 0xE000;

constexpr uint32_t kPhyCapsSize = 560;
constexpr uint32_t kPhyCapsReportMedia = 2;
// The eight version bytes sit at offsets 26 to 33 of the capabilities answer.
constexpr uint32_t kPhyCapsVersionOffset = 26;
// Largest transfer that one topology-device read accepts; longer reads are split into pieces of
// this size.
constexpr uint32_t kTopologyDeviceChunk = 8;
constexpr uint32_t kTopologyDeviceFullSize = 65535;
constexpr uint32_t kProgramProbes = 6;
// Marks a PhyId that has not been read yet, on equal terms with 0.
constexpr uint32_t kNoPhyIdCached = 0xDEADBEAF;

KopHalvExternalPhy& Phy(KopHalvFamilyState* state) { return state->ExternalPhy; }

// The text is passed as an argument of "%s" and not as the format, so a percent sign in it would
// do no harm. The release status is dropped; a caller that needs it calls _KopHalvReleaseToolsAq
// itself.
void ReleaseToolsQ(KOP_ADAPTER_HANDLE handle, const char* message = "Releasing Tools Q\n") {
    _KopHalvReleaseToolsAq(handle);
    KopDebugPrint(kLogPhy, "%s", message);
}

// Takes the PHY interface unless it is held already; gives it back only when this call took it, so
// that an operation nested in a held interface does not hand the PHY back to the firmware early.
uint32_t TakePhyInterface(KOP_ADAPTER_HANDLE handle, bool* taken) {
    *taken = false;
    // An interface that is held already counts as success with `taken` left false, which turns the
    // matching GivePhyInterface into a no-op.
    if (handle->PhyInterfaceHeld != 0) return KOP_SUCCESS;
    const uint32_t status = KopAcquirePhyInterface(handle);
    *taken = status == KOP_SUCCESS;
    return status;
}
void GivePhyInterface(KOP_ADAPTER_HANDLE handle, bool taken) {
    if (taken) KopReleasePhyInterface(handle);
}

// Packs the node handle into bits 32 and up, the first address byte into bits 24 to 31 and the
// second into the low byte. Handle 0x0203 with bytes 0x05 and 0x02 gives 0x20305400102. The
// widening to 64 bits must come before the shift by 32, which would be undefined on a narrower
// type.
uint64_t PhyRegisterAddress(const KopHalvExternalPhy& phy) {
    return uint64_t{phy.Handle} << 32 | uint64_t{phy.AddressBytes[0]} << 24 | kPhyRegisterAddress |
           phy.AddressBytes[1];
}

// Uses the handle that the ID EEPROM search stored, not the PHY's own. With SecondHandle 0x12 the
// result is 0x1200080000 for a programmed ID and 0x1200070000 otherwise.
uint64_t IdEepromAddress(const KopHalvExternalPhy& phy) {
    return uint64_t{phy.SecondHandle} << 32 | (phy.IdProgrammed != 0 ? kIdEepromProgrammed : kIdEepromDefault);
}

// Fills the four address bytes that the topology-device NVM commands take. The port byte and the
// index come from the family state, so the PHY search has to run before these commands can reach
// the right node.
void TopologyDevice(const KopHalvExternalPhy& phy, uint8_t device[4]) {
    device[0] = phy.PortByte;
    device[1] = 0x01;
    device[2] = 0x20;
    device[3] = phy.TopologyIndex;
}

// Falls back to port 0 while the port information has not been set up.
uint8_t LogicalPort(const halv_hw& hw) { return hw.port_info != nullptr ? hw.port_info->lport : 0; }

// The PHY command with its raw flags, on the PF's port and the PHY's node (0 when none was found).
uint32_t SendPhyFlags(KOP_ADAPTER_HANDLE handle, uint8_t flags) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr) return KOP_INVALID_PARAMETER;
    const uint32_t status = _KopHalvAcquireToolsAq(handle);
    if (status != KOP_SUCCESS) return status;
    const KopHalvExternalPhy& phy = Phy(state);
    // A zero PartNumber means that no search has matched a PHY, so the stored TopologyIndex may be
    // left over from a node that was only probed; node 0 is used instead.
    const uint8_t node = phy.PartNumber != 0 ? phy.TopologyIndex : 0;
    const int32_t result = halv_aq_send_phy_cmd(&state->Hw, state->Hw.pf_id, flags, node, nullptr);
    _KopHalvReleaseToolsAq(handle);
    return result == HALV_SUCCESS ? KOP_SUCCESS : KOP_ADMIN_QUEUE_COMMAND_FAILED;
}

// Shared by register reads and writes: `value` is the destination of a read and the source of a
// write. The tools queue is taken first and the PHY interface inside it, and the queue is given
// back even when the interface could not be had.
uint32_t PhyRegister(KOP_ADAPTER_HANDLE handle, uint32_t device, uint32_t reg, uint16_t* value, bool write) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr || value == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t status = _KopHalvAcquireToolsAq(handle);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kPhyLogError, "ERROR: Could not acquire Tools Q \n");
        return status;
    }
    bool taken = false;
    status = TakePhyInterface(handle, &taken);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kPhyLogError, "Error during acquiring PHY Flash ownership.\n");
    } else {
        const uint64_t address = PhyRegisterAddress(Phy(state));
        const auto dev = static_cast<uint8_t>(device);
        const auto r = static_cast<uint16_t>(reg);
        const int32_t result = write ? halv_aq_write_mdio(&state->Hw, address, dev, 0, r, *value)
                                     : halv_aq_read_mdio(&state->Hw, address, dev, 0, r, value);
        if (result != HALV_SUCCESS) {
            KopDebugPrint(kPhyLogError, "Error in writing MDIO register.\n");
            status = KOP_ADMIN_QUEUE_COMMAND_FAILED;
        }
        // Reached after a failed command too, so an MDIO error does not leave the PHY away from
        // the firmware.
        GivePhyInterface(handle, taken);
    }
    ReleaseToolsQ(handle);
    return status;
}

// Moves one byte by one of three routes: raw I2C on old firmware, a module EEPROM page when
// `device` is below 5, or the bus address given in `device`. The caller's name is passed in for
// the log, because __func__ here would name this helper for both directions.
uint32_t I2cByte(KOP_ADAPTER_HANDLE handle, const char* function, uint8_t reg, uint8_t device, uint8_t* value,
                 bool write) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr || value == nullptr) return KOP_INVALID_PARAMETER;
    // With the module's own admin queue running the commands go there.
    const bool own_queue = _KopHalvNeedsToolsAq(*state);
    if (own_queue) {
        const uint32_t status = _KopHalvAcquireToolsAq(handle);
        if (status != KOP_SUCCESS) return status;
    }
    halv_hw* hw = &state->Hw;
    const uint8_t lport = LogicalPort(*hw);
    KopDebugPrint(kLogPhy, "%s lport:%X\n", function, lport);
    int32_t result = HALV_SUCCESS;
    if (state->OldFirmware != 0) {
        // The port goes into the low bits of the fixed address: port 1 gives 0x260101.
        const uint64_t address = lport | kOldFirmwareI2cAddress;
        result = write ? halv_aq_write_i2c(hw, address, device, reg, 1, value, nullptr)
                       : halv_aq_read_i2c(hw, address, device, reg, kOldFirmwareI2cRead, value, nullptr);
    } else if (device < kModuleEepromPages) {
        // Here `device` travels as the page number and the bus is fixed at 0xA0, so device 2 with
        // register 0x10 means byte 0x10 of page 2.
        result = halv_aq_sff_eeprom(hw, lport, kModuleEepromBus, reg, device, 0, value, 1, write, nullptr);
    } else {
        // Here `device` is the bus address itself and the page is 0.
        result = halv_aq_sff_eeprom(hw, lport, device, reg, 0, 0, value, 1, write, nullptr);
    }
    // Released before the result is examined, so the error return below needs no cleanup of its
    // own.
    if (own_queue) _KopHalvReleaseToolsAq(handle);
    if (result != HALV_SUCCESS) {
        KopDebugPrint(kPhyLogError, write ? "ERROR: can't write PHY register via AQ command.\n"
                                       : "ERROR: can't read PHY register via AQ command.\n");
        return KOP_ADMIN_QUEUE_COMMAND_FAILED;
    }
    return KOP_SUCCESS;
}

// One ID-EEPROM byte, then the 5 ms the EEPROM needs.
uint32_t IdEepromByte(KopHalvFamilyState* state, uint32_t offset, uint8_t* value, bool write,
                      const char* write_failure) {
    halv_hw* hw = &state->Hw;
    const uint64_t address = IdEepromAddress(Phy(state));
    const auto reg = static_cast<uint16_t>(offset);
    const int32_t result = write ? halv_aq_write_i2c(hw, address, 0, reg, kIdEepromParameters, value, nullptr)
                                 : halv_aq_read_i2c(hw, address, 0, reg, kIdEepromParameters, value, nullptr);
    if (result != HALV_SUCCESS) {
        KopDebugPrint(kPhyLogError, "%s", write ? write_failure : "ERROR: i2c aq reading failed.\n");
        // Reads and writes fail with different codes, and neither waits: the delay below follows a
        // completed transfer only.
        return write ? KOP_MPHY_WRITING_FAILED : KOP_MPHY_READING_FAILED;
    }
    KopDelayMilliseconds(5);
    return KOP_SUCCESS;
}

// Runs an ID-EEPROM operation under the tools queue and the PHY interface.
template <typename Operation>
uint32_t WithIdEeprom(KOP_ADAPTER_HANDLE handle, Operation operation) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr) return KOP_INVALID_PARAMETER;
    // One hold covers the whole operation, so a full image is moved without the queue or the
    // interface being given up between bytes.
    uint32_t status = _KopHalvAcquireToolsAq(handle);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kPhyLogError, "Error during acquiring Tools Q.\n");
        return status;
    }
    bool taken = false;
    status = TakePhyInterface(handle, &taken);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kPhyLogError, "ERROR: Failed to acquire PHY NVM ownership\n");
    } else {
        // SecondHandle is usable only after _KopHalvIsPhyIdNvmSupported has found a node and set
        // this flag. Without it the EEPROM address would be built from a handle that no search
        // confirmed, so the operation is refused.
        if (Phy(state).IdDetectionDone == 0) {
            KopDebugPrint(kPhyLogError, "There is no PHY reference handle available.\n");
            status = KOP_INVALID_PARAMETER;
        } else {
            status = operation(state);
        }
        GivePhyInterface(handle, taken);
    }
    _KopHalvReleaseToolsAq(handle);
    return status;
}

// Moves an image byte by byte from offset 0 and stops at the first failure; bytes already
// transferred stay where they are. The 5 ms pause after each byte makes a 4096-byte image take at
// least 20 seconds, which is why progress is reported.
uint32_t IdEepromImage(KOP_ADAPTER_HANDLE handle, uint8_t* bytes, uint32_t count, KOP_PROGRESS_CALLBACK progress,
                       bool write) {
    if (bytes == nullptr && count != 0) return KOP_INVALID_PARAMETER;
    return WithIdEeprom(handle, [&](KopHalvFamilyState* state) -> uint32_t {
        // The size limit is filled in by the detection step, so this test has to run inside
        // WithIdEeprom, after its check that detection is done.
        if (write && count > Phy(state).IdEepromSize) {
            KopDebugPrint(kPhyLogError, "EEPROM ID image is to big.");
            return KOP_INVALID_PARAMETER;
        }
        // Gives a report about every tenth of the image and at least 1, which keeps the modulo
        // below from dividing by zero. For 4096 bytes the step is 409, so reports come at 0, 409
        // and so on up to 4090, which yields 99 percent; 100 is not reported from here.
        const uint32_t step = count / 10 > 1 ? count / 10 : 1;
        for (uint32_t index = 0; index < count; ++index) {
            const uint32_t status =
                IdEepromByte(state, index, &bytes[index], write, "ERROR: i2c aq writing failed.\n");
            if (status != KOP_SUCCESS) return status;
            if (progress != nullptr && index % step == 0)
                progress(static_cast<uint8_t>(uint64_t{index} * 100 / count));
        }
        return KOP_SUCCESS;
    });
}

}  // namespace

// ---- PHY registers ----

uint32_t _KopHalvReadPhyRegister16Ex(KOP_ADAPTER_HANDLE handle, uint32_t device, uint32_t reg, uint16_t* value) {
    // `device` is the MDIO device number, and the register number is cut to 16 bits on its way to
    // the command.
    return PhyRegister(handle, device, reg, value, false);
}

// The helper takes a pointer for both directions; the address of the parameter is enough, since
// the command has finished by the time this returns.
uint32_t _KopHalvWritePhyRegister16Ex(KOP_ADAPTER_HANDLE handle, uint32_t device, uint32_t reg, uint16_t value) {
    return PhyRegister(handle, device, reg, &value, true);
}

uint32_t _KopHalvReadPhyRegister16(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint16_t* value) {
    // The short forms address MDIO device 1, the PMA/PMD device of IEEE 802.3 clause 45.
    return _KopHalvReadPhyRegister16Ex(handle, 1, reg, value);
}

uint32_t _KopHalvWritePhyRegister16(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint16_t value) {
    return _KopHalvWritePhyRegister16Ex(handle, 1, reg, value);
}

// ---- I2C and module EEPROM bytes ----

uint32_t _KopHalvReadI2CByte(KOP_ADAPTER_HANDLE handle, uint8_t reg, uint8_t device, uint8_t* value) {
    // Passes its own name for the log. See I2cByte for how `device` is understood: small values
    // are pages, larger ones bus addresses.
    return I2cByte(handle, __func__, reg, device, value, false);
}

uint32_t _KopHalvWriteI2CByte(KOP_ADAPTER_HANDLE handle, uint8_t reg, uint8_t device, uint8_t value) {
    return I2cByte(handle, __func__, reg, device, &value, true);
}

// 0xA0 is not below the page limit, so on current firmware this takes the bus-address route with
// page 0.
uint32_t _KopHalvReadI2CEeprom8(KOP_ADAPTER_HANDLE handle, uint8_t reg, uint8_t* value) {
    return _KopHalvReadI2CByte(handle, reg, kModuleEepromBus, value);
}

uint32_t _KopHalvWriteI2CEeprom8(KOP_ADAPTER_HANDLE handle, uint8_t reg, uint8_t value) {
    return _KopHalvWriteI2CByte(handle, reg, kModuleEepromBus, value);
}

// ---- PHY interface and PHY flash ownership ----

uint32_t _KopHalvAcquirePhyInterface(KOP_ADAPTER_HANDLE handle) {
    KopDebugPrint(kPhyLogEntry, "Entering %s.\n", __func__);
    // Arguments 0 and 1 produce flags 0x10, the take bit alone.
    const uint32_t status = _KopHalvSendPhyCommand(handle, 0, 1);
    if (status != KOP_SUCCESS) KopDebugPrint(kPhyLogError, "Error %x during acquiring Phy Interface \n", status);
    return status;
}

// Sends flags 0x00. With the take bit clear, the PHY goes back to the firmware.
uint32_t _KopHalvReleasePhyInterface(KOP_ADAPTER_HANDLE handle) {
    KopDebugPrint(kPhyLogEntry, "Entering %s.\n", __func__);
    const uint32_t status = _KopHalvSendPhyCommand(handle, 0, 0);
    if (status != KOP_SUCCESS) KopDebugPrint(kPhyLogError, "Error %x during releasing Phy Interface \n", status);
    return status;
}

// Takes three things in order: tools queue, flash ownership, PHY interface. A failure undoes the
// earlier ones in reverse. On success all three stay held until _KopHalvReleasePhyFlashOwnership,
// so each successful call needs its matching release.
uint32_t _KopHalvAcquirePhyFlashOwnership(KOP_ADAPTER_HANDLE handle) {
    KopDebugPrint(kPhyLogEntry, "Entering: %s\n", __func__);
    if (_KopHalvGetFamilyState(handle) == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t status = _KopHalvAcquireToolsAq(handle);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kPhyLogError, "ERROR: Could not acquire Tools Q \n");
        return status;
    }
    status = KopAcquireFlashOwnership(handle, 1);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kPhyLogError, "ERROR: Failed to get NVM ownership (to arbitrate PHY flash access).\n");
        _KopHalvReleaseToolsAq(handle);
        return status;
    }
    status = KopAcquirePhyInterface(handle);
    if (status != KOP_SUCCESS) {
        KopReleaseFlashOwnership(handle);
        KopDebugPrint(kPhyLogError, "ERROR: Failed to turn off FW link management.\n");
        ReleaseToolsQ(handle);
        return status;
    }
    // Set last, so the flag stands for the complete set and not for part of it.
    handle->ExternalPhyNvm.PhyNvmOwned = 1;
    return KOP_SUCCESS;
}

uint32_t _KopHalvReleasePhyFlashOwnership(KOP_ADAPTER_HANDLE handle) {
    if (_KopHalvGetFamilyState(handle) == nullptr) return KOP_INVALID_PARAMETER;
    // Only logged, so that a PHY interface that cannot be returned does not keep the flash
    // ownership and the queue from being given back.
    if (KopReleasePhyInterface(handle) != KOP_SUCCESS)
        KopDebugPrint(kPhyLogError, "ERROR: Failed to turn on FW link management.\n");
    uint32_t status = KopReleaseFlashOwnership(handle);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kPhyLogError, "ERROR: Failed to release NVM ownership (to arbitrate PHY flash access).\n");
        return status;
    }
    status = _KopHalvReleaseToolsAq(handle);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kPhyLogError, "ERROR: Failed during releasing tools Q\n");
        return status;
    }
    // Cleared only once both the flash ownership and the tools queue have been given back.
    handle->ExternalPhyNvm.PhyNvmOwned = 0;
    return KOP_SUCCESS;
}

// ---- ID EEPROM of an external PHY ----

bool _KopHalvIsPhyIdNvmSupported(KOP_ADAPTER_HANDLE handle) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr) return false;
    KopHalvExternalPhy& phy = Phy(state);
    KopDebugPrint(kLogPhy,
                  "The next part of adapter initialization is dedicated to CEI configuration\nTool will try to "
                  "recognize support for ID EEPROM\nIf not applicable for your setup, please ignore errors\n");
    if (_KopHalvAcquireToolsAq(handle) != KOP_SUCCESS) {
        KopDebugPrint(kPhyLogError, "Error during acquiring Tools Q.\n");
        // If the queue or the interface cannot be had, the answer of the last detection is
        // returned instead of an error; before any detection that is whatever the state was
        // initialised with.
        return phy.IdSupported != 0;
    }
    bool taken = false;
    if (TakePhyInterface(handle, &taken) != KOP_SUCCESS) {
        KopDebugPrint(kPhyLogError, "ERROR: Failed to acquire PHY NVM ownership\n");
        _KopHalvReleaseToolsAq(handle);
        return phy.IdSupported != 0;
    }
    // A completed detection is reused, so the topology is searched again only if no earlier search
    // succeeded.
    if (phy.IdDetectionDone != 0) {
        KopDebugPrint(kLogPhy, "Phy Id handle already found.\n");
    } else {
        // Looks for the programmed part first. The search stores the node in SecondHandle, which
        // leaves the PHY's own handle and index untouched. It takes the tools queue again inside
        // this hold and pairs that with its own release.
        const uint32_t status =
            _KopHalvDiscoverPhyHandle(handle, kIdPartProgrammed, kIdNodeProgrammed, KOP_HALV_TOPO_SECOND_HANDLE);
        if (status == KOP_SUCCESS) {
            KopDebugPrint(kLogPhy, "PHY Id is programmed!\n");
            phy.IdSupported = 1;
            phy.IdProgrammed = 1;
        } else if (status == KOP_COULD_NOT_DETERMINE_LINK_TOPOLOGY) {
            // This status covers both a search that ran out of nodes and a query that the firmware
            // refused, so the default part is tried in either case.
            KopDebugPrint(kLogPhy, "Could not discover PHY handle.\nProbably PHY ID is not present.\n");
            phy.IdProgrammed = 0;
            if (_KopHalvDiscoverPhyHandle(handle, kIdPartDefault, kIdNodeDefault, KOP_HALV_TOPO_SECOND_HANDLE) !=
                KOP_SUCCESS) {
                KopDebugPrint(kLogPhy,
                              "Could not discover PHY handle 2nd time.\nProbably NETLIST in board NVM is improper.\n");
                phy.IdSupported = 0;
            } else {
                // Supported but not programmed: the EEPROM is reached at the default address.
                phy.IdSupported = 1;
            }
        } else {
            KopDebugPrint(kLogPhy, "Discovering PHY handle failed.\n");
            phy.IdProgrammed = 0;
        }
        // Size and completion flag are recorded only for a positive result. After a negative one
        // the flag stays 0, so the next call searches again.
        if (phy.IdSupported != 0 || phy.IdProgrammed != 0) {
            phy.IdEepromSize = kIdEepromSize;
            phy.IdDetectionDone = 1;
        }
    }
    GivePhyInterface(handle, taken);
    _KopHalvReleaseToolsAq(handle);
    return phy.IdSupported != 0;
}

// Needs a finished detection, as every operation run through WithIdEeprom does; the offset is cut
// to 16 bits.
uint32_t _KopHalvReadPhyIdNvm8(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint8_t* value) {
    if (value == nullptr) return KOP_INVALID_PARAMETER;
    return WithIdEeprom(handle,
                        [&](KopHalvFamilyState* state) { return IdEepromByte(state, offset, value, false, ""); });
}

// The lambda captures the parameter by reference, which holds because WithIdEeprom runs it before
// returning.
uint32_t _KopHalvWritePhyIdNvm8(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint8_t value) {
    return WithIdEeprom(handle, [&](KopHalvFamilyState* state) {
        return IdEepromByte(state, offset, &value, true, "ERROR: i2c AQ writing failed.\n");
    });
}

uint32_t _KopHalvReadPhyIdNvmImage(KOP_ADAPTER_HANDLE handle, uint8_t* buffer, uint32_t count,
                                   KOP_PROGRESS_CALLBACK progress) {
    return IdEepromImage(handle, buffer, count, progress, false);
}

uint32_t _KopHalvWritePhyIdNvmImage(KOP_ADAPTER_HANDLE handle, uint8_t* data, uint32_t count,
                                    KOP_PROGRESS_CALLBACK progress) {
    return IdEepromImage(handle, data, count, progress, true);
}

// ---- PHY kind and programmability ----

uint32_t _KopHalvGetPhyType(KOP_ADAPTER_HANDLE handle) {
    if (handle == nullptr) return 0;
    // The stored type is a character code, not a number: '2' (0x32) maps to 2, '1' (0x31) to 1,
    // and anything else to 0, which callers treat as no known external PHY.
    if (handle->ExternalPhyType == '2') return 2;
    if (handle->ExternalPhyType == '1') return 1;
    return 0;
}

// Compares the adapter's external PHY type with the topology-device image slots in freshly read
// device capabilities. `programmable` is only ever raised to 1 and is not cleared on a mismatch,
// so the caller must set it to 0 before the call.
uint32_t _KopHalvIsPhyProgrammable(KOP_ADAPTER_HANDLE handle, uint8_t* programmable) {
    KopDebugPrint(kPhyLogEntry, "Entering: %s\n", __func__);
    if (programmable == nullptr) {
        KopDebugPrint(kPhyLogError, "Invalid argument\n");
        return KOP_INVALID_PARAMETER;
    }
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr) return KOP_INVALID_PARAMETER;
    KopDebugPrint(kLogPhy, "Acquiring Tools Q\n");
    uint32_t status = _KopHalvAcquireToolsAq(handle);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kPhyLogError, "ERROR: Could not acquire Tools Q\n");
        return status;
    }
    if (halv_get_caps(&state->Hw) != HALV_SUCCESS) {
        KopDebugPrint(kPhyLogError, "Can't get device capabilities\n");
        status = KOP_ADMIN_QUEUE_COMMAND_FAILED;
    } else {
        const halv_hw_common_caps& caps = state->Hw.dev_caps.common_cap;
        bool match = false;
        for (uint32_t i = 0; i < 4; ++i) {
            // Both conditions must hold in the same slot: programming enabled, and a part number
            // equal to the PHY's type code. An enabled slot for another part does not count.
            match |= caps.ext_topo_dev_img_prog_en[i] != 0 &&
                     caps.ext_topo_dev_img_part_num[i] == handle->ExternalPhyType;
        }
        if (match) {
            KopDebugPrint(kLogPhy, "Detected PHY is programmable\n");
            *programmable = 1;
        } else if (*programmable != 1) {
            KopDebugPrint(kLogPhy, "Detected PHY is not programmable\n");
        }
    }
    ReleaseToolsQ(handle);
    return status;
}

// Folds three different situations into false: no known external PHY, a failed capability query
// and a PHY without a programmable image. A caller that has to tell them apart must query them
// itself.
bool _KopHalvIsPhyFwUpdateSupported(KOP_ADAPTER_HANDLE handle) {
    if (KopGetPhyType(handle) != 0) {
        uint8_t programmable = 0;
        if (KopIsPhyProgrammable(handle, &programmable) != KOP_SUCCESS) {
            KopDebugPrint(kPhyLogError, "Cannot check if PHY FW update can be performed\n");
        } else if (programmable == 1) {
            KopDebugPrint(kLogPhy, "PHY FW update can be performed\n");
            return true;
        }
    }
    KopDebugPrint(kLogPhy, "PHY FW update cannot be performed\n");
    return false;
}

// ---- link topology ----

uint32_t _KopHalvGetTopologyHandle(KOP_ADAPTER_HANDLE handle, uint8_t node_type, uint8_t index, uint8_t port,
                                   uint8_t which, uint8_t* part_number) {
    // Asks the firmware about one topology node and stores its handle in the family state on every
    // successful query, matching part or not. The tools queue is not taken here, so callers must
    // hold it, as _KopHalvDiscoverPhyHandle does.
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr || part_number == nullptr) return KOP_INVALID_PARAMETER;
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, kOpcodeTopologyQuery);
    // The query is a direct command without a data buffer: the inputs go into the descriptor's
    // parameter bytes, and the answer comes back in the same descriptor.
    desc.params[0] = port;
    desc.params[2] = node_type;
    desc.params[3] = index;
    if (halv_aq_send_cmd(&state->Hw, &desc, nullptr, 0, nullptr) != HALV_SUCCESS) {
        KopDebugPrint(kPhyLogError, "AQ failed with error %x ", desc.retval);
        return KOP_COULD_NOT_DETERMINE_LINK_TOPOLOGY;
    }
    *part_number = desc.params[6];
    // The node handle is little-endian in bytes 4 and 5: 0x34 followed by 0x12 gives 0x1234.
    const auto node = static_cast<uint16_t>(desc.params[4] | desc.params[5] << 8);
    KopHalvExternalPhy& phy = Phy(state);
    // `which` keeps the two searches apart. The second handle is stored alone, while the PHY
    // handle also records the index that later addresses PHY commands and NVM access.
    if (which == KOP_HALV_TOPO_SECOND_HANDLE) {
        phy.SecondHandle = node;
    } else {
        phy.Handle = node;
        phy.TopologyIndex = index;
    }
    return KOP_SUCCESS;
}

// Walks the node indices from 0 until one reports the wanted part number. The handle of the last
// node queried stays in the state, so after success it belongs to the match, and after failure it
// must not be relied on.
uint32_t _KopHalvDiscoverPhyHandle(KOP_ADAPTER_HANDLE handle, uint8_t part_number, uint8_t node_type, uint8_t which) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t status = _KopHalvAcquireToolsAq(handle);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kPhyLogError, "ERROR: Could not acquire Tools Q ");
        return status;
    }
    bool taken = false;
    status = TakePhyInterface(handle, &taken);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kPhyLogError, "Error during acquiring PHY Flash ownership.");
        _KopHalvReleaseToolsAq(handle);
        return status;
    }
    // Stays in force when all 20 indices answer but none has the wanted part.
    status = KOP_COULD_NOT_DETERMINE_LINK_TOPOLOGY;
    for (uint8_t index = 0; index < kTopologySearchIndices; ++index) {
        uint8_t found = 0;
        const uint32_t query = _KopHalvGetTopologyHandle(handle, node_type, index, state->Hw.pf_id, which, &found);
        // A failed query ends the search instead of moving on to the next index, and its status is
        // what the caller sees.
        if (query != KOP_SUCCESS) {
            KopDebugPrint(kLogPhy, "Error %x during discovering PHY handle %x ", query, part_number);
            status = query;
            break;
        }
        if (found == part_number) {
            KopDebugPrint(kLogPhy, "Link topology was found for Node Part Number %x ", found);
            // Recorded for the PHY search only. A non-zero PartNumber is what makes SendPhyFlags
            // address the found node instead of node 0.
            if (which == KOP_HALV_TOPO_PHY_HANDLE) Phy(state).PartNumber = found;
            status = KOP_SUCCESS;
            break;
        }
    }
    GivePhyInterface(handle, taken);
    ReleaseToolsQ(handle, "Releasing Tools Q");
    return status;
}

// ---- PHY command ----

uint32_t _KopHalvSendPhyCommand(KOP_ADAPTER_HANDLE handle, uint8_t first, uint8_t second) {
    if (_KopHalvGetFamilyState(handle) == nullptr) return KOP_INVALID_PARAMETER;
    // `first` lands from bit 3 upward and a non-zero `second` sets bit 4: (0, 1) gives 0x10, (1,
    // 0) gives 0x08 and (1, 1) gives 0x18.
    return SendPhyFlags(handle, static_cast<uint8_t>(first * 8 + (second != 0 ? kPhyCmdTake : 0)));
}

uint32_t _KopHalvSendPhyCommandEx(KOP_ADAPTER_HANDLE handle, uint8_t reset, uint8_t value) {
    if (_KopHalvGetFamilyState(handle) == nullptr) return KOP_INVALID_PARAMETER;
    // A reset request ignores `value` and sends 0x21. Otherwise `value` is placed above bit 0, so
    // 3 gives 0x26 and the reset bit stays clear.
    return SendPhyFlags(handle, reset != 0 ? kPhyCmdExReset : static_cast<uint8_t>(value * 2 + kPhyCmdExBase));
}

// ---- PHY identifier ----

uint32_t _KopHalvGetPhyId(KOP_ADAPTER_HANDLE handle, uint32_t* phy_id) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr || phy_id == nullptr) return KOP_INVALID_PARAMETER;
    KopHalvExternalPhy& phy = Phy(state);
    // The identifier is read from the PHY once and then served from the state. A stored 0 counts
    // as not read, so a PHY that answered with zeros is asked again next time.
    if (phy.PhyId == 0 || phy.PhyId == kNoPhyIdCached) {
        uint16_t high = 0, low = 0;
        // Registers 2 and 3 are the standard identifier pair, upper half first: 0x1234 and 0x5678
        // combine to 0x12345678. If either read fails, the cached value is left as it was.
        uint32_t status = _KopHalvReadPhyRegister16Ex(handle, 1, 2, &high);
        if (status == KOP_SUCCESS) status = _KopHalvReadPhyRegister16Ex(handle, 1, 3, &low);
        if (status != KOP_SUCCESS) return status;
        phy.PhyId = uint32_t{high} << 16 | low;
    }
    *phy_id = phy.PhyId;
    KopDebugPrint(kLogPhy, "%s returns PHY ID = 0x%X", __func__, *phy_id);
    return KOP_SUCCESS;
}

// ---- part-0x31 PHY ----

uint32_t _KopHalvDoxResetPhy(KOP_ADAPTER_HANDLE handle) {
    // Asserts all three reset bits at once; use _KopHalvDoxResetPhyEx to choose among them.
    return _KopHalvWritePhyRegister16Ex(handle, kDoxDevice, kDoxResetRegister, kDoxResetAll);
}

uint32_t _KopHalvDoxResetPhyEx(KOP_ADAPTER_HANDLE handle, uint32_t flags) {
    // Flag 1 sets 0x4000, flag 2 sets 0x8000 and flag 4 sets 0x2000, so flags of 5 write 0x6000.
    // Other flag bits are ignored.
    const uint16_t value = static_cast<uint16_t>(((flags & 2) != 0 ? 0x8000 : 0) | ((flags & 1) != 0 ? 0x4000 : 0) |
                                                 ((flags & 4) != 0 ? 0x2000 : 0));
    // Without a recognised flag the write would put 0 into the reset register, which is the value
    // that _KopHalvDoxReleaseEepromAccess uses to end a reset, so the call is refused.
    if (value == 0) return KOP_INVALID_PARAMETER;
    return _KopHalvWritePhyRegister16Ex(handle, kDoxDevice, kDoxResetRegister, value);
}

// Takes flash ownership and the PHY interface, then changes the fuse register and steps the reset
// register to open EEPROM access. On success both holds are kept, and the caller must end with
// _KopHalvDoxReleaseEepromAccess. On failure both are given back here.
uint32_t _KopHalvDoxPrepareEepromAccess(KOP_ADAPTER_HANDLE handle) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t status = KopAcquireFlashOwnership(handle, 1);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kPhyLogError, "ERROR: Failed to get NVM ownership (to arbitrate PHY flash access).");
        KopDebugPrint(kPhyLogEntry, "Exiting: %s", __func__);
        return status;
    }
    status = KopAcquirePhyInterface(handle);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kPhyLogError, "ERROR: Failed to turn off FW link management.");
        KopReleaseFlashOwnership(handle);
        KopDebugPrint(kPhyLogEntry, "Exiting: %s", __func__);
        return status;
    }
    uint16_t fuses = 0;
    status = _KopHalvReadPhyRegister16Ex(handle, kDoxDevice, kDoxFusesRegister, &fuses);
    if (status == KOP_SUCCESS) {
        // Saved before bit 0 is set below, since Release writes this value back to undo the
        // change.
        Global_HalvDoxFusesControl = fuses;
        status = _KopHalvWritePhyRegister16Ex(handle, kDoxDevice, kDoxFusesRegister, fuses | 1);
    }
    if (status == KOP_SUCCESS) {
        // The fuse change is given 200 ms before the reset register is touched. The writes of
        // 0x3000 and then 0x2000, 50 ms apart, drop bit 12 and keep bit 13 set.
        KopDelayMilliseconds(200);
        status = _KopHalvWritePhyRegister16Ex(handle, kDoxDevice, kDoxResetRegister, 0x3000);
    }
    if (status == KOP_SUCCESS) {
        KopDelayMilliseconds(50);
        status = _KopHalvWritePhyRegister16Ex(handle, kDoxDevice, kDoxResetRegister, 0x2000);
    }
    if (status == KOP_SUCCESS) {
        // Set only after the last step, because Release uses this flag to decide whether there is
        // anything to undo.
        Phy(state).DoxEepromPrepared = 1;
    } else {
        KopReleasePhyInterface(handle);
        KopReleaseFlashOwnership(handle);
    }
    KopDebugPrint(kPhyLogEntry, "Exiting: %s", __func__);
    return status;
}

// Undoes Prepare: fuse register, reset register, PHY interface, flash ownership. Each step runs
// even if an earlier one failed, so a PHY error cannot keep the flash owned, and the first error
// met is the one returned.
uint32_t _KopHalvDoxReleaseEepromAccess(KOP_ADAPTER_HANDLE handle) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr) return KOP_INVALID_PARAMETER;
    KopHalvExternalPhy& phy = Phy(state);
    // Makes a repeated release harmless: without a successful Prepare there is nothing held here,
    // and writing the saved fuse value would not be justified.
    if (phy.DoxEepromPrepared == 0) {
        KopDebugPrint(kLogPhy, "Warning. Resources for DOX EEPROM access are already released.");
        KopDebugPrint(kPhyLogEntry, "Exiting: %s", __func__);
        return KOP_SUCCESS;
    }
    uint32_t status = _KopHalvWritePhyRegister16Ex(handle, kDoxDevice, kDoxFusesRegister, Global_HalvDoxFusesControl);
    KopDelayMilliseconds(200);
    const uint32_t reset = _KopHalvWritePhyRegister16Ex(handle, kDoxDevice, kDoxResetRegister, 0);
    if (status == KOP_SUCCESS) status = reset;
    const uint32_t phy_interface = KopReleasePhyInterface(handle);
    if (phy_interface != KOP_SUCCESS) {
        KopDebugPrint(kPhyLogError, "ERROR: Failed to turn off FW link management.");
        if (status == KOP_SUCCESS) status = phy_interface;
    }
    const uint32_t ownership = KopReleaseFlashOwnership(handle);
    if (ownership != KOP_SUCCESS) {
        KopDebugPrint(kPhyLogError, "ERROR: Failed to get NVM ownership (to arbitrate PHY flash access).");
        if (status == KOP_SUCCESS) status = ownership;
    }
    // Cleared whatever the outcome, so a second call will not retry the steps that failed.
    phy.DoxEepromPrepared = 0;
    KopDebugPrint(kPhyLogEntry, "Exiting: %s", __func__);
    return status;
}

// Kind 3 reads one PHY register and yields a firmware number without a build. Kinds 1 (SBus) and 2
// (SerDes) each issue two SBus interrupt requests, one for the firmware and one for the build.
// `version` is written only after every read needed has succeeded.
uint32_t _KopHalvDoxGetFirmwareVersionEx(KOP_ADAPTER_HANDLE handle, uint32_t kind, KOP_PHY_FW_VERSION* version) {
    if (version == nullptr || _KopHalvGetFamilyState(handle) == nullptr) return KOP_INVALID_PARAMETER;
    // SBus interrupt requests: the SerDes ones go to SBus address 1, the SBus ones to 253.
    struct Request {
        uint8_t Address;
        KOP_DOX_SBUS_INTERRUPT Interrupt;
        uint32_t Check;
    };
    // The firmware and build requests of a pair go to the same address and differ in the
    // interrupt's second value alone.
    static const Request kSerdesFirmware{1, {2, 0}, 0}, kSerdesBuild{1, {2, 0x3F0000}, 0};
    static const Request kSbusFirmware{253, {1, 0}, 0}, kSbusBuild{253, {1, 1}, 0};
    uint32_t firmware = 0, build = 0;
    bool has_build = true;
    if (kind == 3) {
        uint16_t value = 0;
        const uint32_t status = _KopHalvReadPhyRegister16Ex(handle, kDoxDevice, kDoxVersionRegister, &value);
        if (status != KOP_SUCCESS) return status;
        firmware = value;
        // Keeps the build component without its presence bit, which is how the string form knows
        // to leave it out.
        has_build = false;
    } else if (kind == 1 || kind == 2) {
        const Request& fw_request = kind == 2 ? kSerdesFirmware : kSbusFirmware;
        const Request& build_request = kind == 2 ? kSerdesBuild : kSbusBuild;
        uint16_t value = 0;
        uint32_t status =
            _KopDoxSbusReadByInterrupt(handle, fw_request.Address, fw_request.Interrupt, fw_request.Check, 0, &value);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kPhyLogError, kind == 2 ? "Can't read SerDes FW version." : "Can't read SBus FW version.");
            return status;
        }
        firmware = value;
        status = _KopDoxSbusReadByInterrupt(handle, build_request.Address, build_request.Interrupt,
                                            build_request.Check, 0, &value);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kPhyLogError,
                          kind == 2 ? "Can't read SerDes build version." : "Can't read SBus build version.");
            return status;
        }
        build = value;
    } else {
        return KOP_INVALID_PARAMETER;
    }
    *version = KOP_PHY_FW_VERSION{};
    // The presence bit separates a version of 0 from a component that was not read. It is masked
    // out of the value first, so that it carries no other meaning.
    version->Component[0] = (firmware & ~KOP_PHY_FW_VERSION_PRESENT) | KOP_PHY_FW_VERSION_PRESENT;
    if (has_build) version->Component[2] = (build & ~KOP_PHY_FW_VERSION_PRESENT) | KOP_PHY_FW_VERSION_PRESENT;
    return KOP_SUCCESS;
}

uint32_t _KopHalvDoxGetFirmwareVersionExString(KOP_ADAPTER_HANDLE handle, uint32_t kind, char* text,
                                               uint32_t text_size) {
    if (text == nullptr || text_size == 0) return KOP_INVALID_PARAMETER;
    KOP_PHY_FW_VERSION version{};
    if (_KopHalvDoxGetFirmwareVersionEx(handle, kind, &version) != KOP_SUCCESS) return KOP_SUCCESS;
    // The presence bit has to come off before printing, or it would show up in the digits.
    const uint32_t firmware = version.Component[0] & ~KOP_PHY_FW_VERSION_PRESENT;
    if ((version.Component[2] & KOP_PHY_FW_VERSION_PRESENT) != 0) {
        // Each part is printed with at least four upper-case hex digits: 0x12 and 0xAB give
        // "0012.00AB". A buffer that is too small gets a truncated but terminated text.
        std::snprintf(text, text_size, "%-4.4X.%-4.4X", firmware, version.Component[2] & ~KOP_PHY_FW_VERSION_PRESENT);
    } else {
        std::snprintf(text, text_size, "%-4.4X", firmware);
    }
    return KOP_SUCCESS;
}

// ---- Aquantia PHY flash ----

uint32_t _KopHalvDiscoverPhyNvmHandle(KOP_ADAPTER_HANDLE handle) {
    if (_KopHalvGetFamilyState(handle) == nullptr) return KOP_INVALID_PARAMETER;
    // The queue is held around the whole detection, outside the hold that taking the PHY flash
    // ownership adds, and is released last.
    uint32_t status = _KopHalvAcquireToolsAq(handle);
    if (status != KOP_SUCCESS) return status;
    status = KopAcquirePhyFlashOwnership(handle);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kPhyLogError, "Error during acquiring PHY Flash ownership.");
    } else {
        status = _KopAquantiaDetectPhyFlash(handle);
        // A missing flash and a failed search are logged differently, but both statuses go back to
        // the caller unchanged.
        if (status == KOP_FLASH_DOES_NOT_EXIST) {
            KopDebugPrint(kPhyLogError, "Can't detect PHY flash");
        } else if (status != KOP_SUCCESS) {
            KopDebugPrint(kPhyLogError, "Error during searching for PHY flash.");
        } else if (handle->ExternalPhyNvm.PhyFlashDetected != 0) {
            KopDebugPrint(kLogPhy, "PHY flash found.");
        }
        // The status of this release is not kept, so the caller gets the result of the detection
        // itself.
        KopReleasePhyFlashOwnership(handle);
    }
    _KopHalvReleaseToolsAq(handle);
    return status;
}

// ---- topology-device NVM ----

uint32_t _KopHalvReadDataFromTopologyDevice(KOP_ADAPTER_HANDLE handle, uint8_t* buffer, uint32_t size,
                                            uint32_t address) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr) return KOP_INVALID_PARAMETER;
    // One command carries 1 to 8 bytes; a longer read has to go through
    // _KopHalvReadTopologyDeviceNvm, which splits it.
    if (buffer == nullptr || size < 1 || size > kTopologyDeviceChunk) {
        KopDebugPrint(kPhyLogError, "ERROR: Data is NULL or DataSize value is improper");
        return KOP_INVALID_PARAMETER;
    }
    uint32_t status = _KopHalvAcquireToolsAq(handle);
    if (status != KOP_SUCCESS) return status;
    uint8_t device[4];
    TopologyDevice(Phy(state), device);
    if (halv_aq_read_topo_dev_nvm(&state->Hw, device, address, buffer, size, nullptr) != HALV_SUCCESS) {
        KopDebugPrint(kPhyLogError, "ERROR: Cannot read PHY FW.");
        status = KOP_ADMIN_QUEUE_COMMAND_FAILED;
    } else {
        KopDelayMilliseconds(5);
    }
    _KopHalvReleaseToolsAq(handle);
    return status;
}

// Splits a read into 8-byte commands and a shorter last one. For 20 bytes it reads 8 at address 0,
// 8 at 8 and 4 at 16. Any failure is returned as an admin queue error, whatever the inner status
// was, with the earlier chunks already in the buffer.
uint32_t _KopHalvReadTopologyDeviceNvm(KOP_ADAPTER_HANDLE handle, uint8_t* buffer, uint32_t size) {
    if (buffer == nullptr) {
        KopDebugPrint(kPhyLogError, "ERROR: Data is NULL or DataSize is to small");
        return KOP_INVALID_PARAMETER;
    }
    // Size 0 asks for the full 65535 bytes, so the buffer must hold that many; this comes to 8191
    // whole chunks and a tail of 7 bytes.
    if (size == 0) size = kTopologyDeviceFullSize;
    uint32_t address = 0;
    // The unsigned subtraction cannot wrap, because `address` grows by 8 only while at least 8
    // bytes are left.
    for (; size - address >= kTopologyDeviceChunk; address += kTopologyDeviceChunk) {
        const uint32_t status = _KopHalvReadDataFromTopologyDevice(handle, buffer + address, kTopologyDeviceChunk,
                                                                   address);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kPhyLogError, "ERROR: Cannot read PHY FW.");
            return KOP_ADMIN_QUEUE_COMMAND_FAILED;
        }
        KopDelayMilliseconds(60'000);
    }
    if (address < size) {
        const uint32_t status = _KopHalvReadDataFromTopologyDevice(handle, buffer + address, size - address, address);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kPhyLogError, "ERROR: Cannot read PHY FW.");
            return KOP_ADMIN_QUEUE_COMMAND_FAILED;
        }
    }
    return KOP_SUCCESS;
}

uint32_t _KopHalvGetPhyFwVersion(KOP_ADAPTER_HANDLE handle, uint8_t* version, uint8_t size) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr) return KOP_INVALID_PARAMETER;
    // The size must be exactly 8, the length of the version field copied below; a larger buffer is
    // refused as well.
    if (version == nullptr || size != 8) {
        KopDebugPrint(kPhyLogError, "ERROR: data is NULL or the data size is to small");
        return KOP_INVALID_PARAMETER;
    }
    uint32_t status = _KopHalvAcquireToolsAq(handle);
    if (status != KOP_SUCCESS) return status;
    // The answer is collected in a temporary buffer from the shared code's allocator and must go
    // back through halv_free, which happens on the failed query path too.
    auto* caps = static_cast<uint8_t*>(halv_malloc(&state->Hw, kPhyCapsSize));
    if (caps == nullptr) {
        KopDebugPrint(kPhyLogError, "ERROR: Could not allocate memory");
        status = KOP_RESOURCE_ALLOCATION_FAILED;
    } else {
        if (halv_aq_get_phy_caps(state->Hw.port_info, false, kPhyCapsReportMedia, caps, nullptr) != HALV_SUCCESS) {
            KopDebugPrint(kPhyLogError, "ERROR: Cannot get PHY capabilities");
            status = KOP_ADMIN_QUEUE_COMMAND_FAILED;
        } else {
            for (uint32_t i = 0; i < 8; ++i) version[i] = caps[kPhyCapsVersionOffset + i];
        }
        halv_free(&state->Hw, caps);
    }
    _KopHalvReleaseToolsAq(handle);
    return status;
}

// Reads the version of a stored PHY image from the device capabilities, not from the running PHY
// as _KopHalvGetPhyFwVersion does. The bank argument is unused. Purpose 1 looks at images enabled
// for programming and purpose 0 at images enabled for loading.
uint32_t _KopHalvGetPhyFwVersionFromNvmBank(KOP_ADAPTER_HANDLE handle, uint8_t* version, uint8_t size,
                                            uint8_t /*bank*/, uint8_t part_number, uint32_t purpose) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr) return KOP_INVALID_PARAMETER;
    if (version == nullptr || size != 8) {
        KopDebugPrint(kPhyLogError, "ERROR: data is NULL or the data size is to small");
        return KOP_INVALID_PARAMETER;
    }
    uint32_t status = _KopHalvAcquireToolsAq(handle);
    if (status != KOP_SUCCESS) return status;
    if (halv_get_caps(&state->Hw) != HALV_SUCCESS) {
        KopDebugPrint(kPhyLogError, "Can't get device capabilities");
        status = KOP_ADMIN_QUEUE_COMMAND_FAILED;
    } else {
        // Part number 0 means the PHY found by the topology search.
        const uint8_t wanted = part_number != 0 ? part_number : Phy(state).PartNumber;
        const halv_hw_common_caps& caps = state->Hw.dev_caps.common_cap;
        status = KOP_COULD_NOT_DETERMINE_LINK_TOPOLOGY;
        // With any other purpose the loop body does not run, so the call ends in the same mismatch
        // status as an unknown part.
        for (uint32_t i = 0; i < 4 && (purpose == 0 || purpose == 1); ++i) {
            const uint8_t enabled = purpose == 1 ? caps.ext_topo_dev_img_prog_en[i] : caps.ext_topo_dev_img_load_en[i];
            if (caps.ext_topo_dev_img_part_num[i] != wanted || enabled == 0) continue;
            KopDebugPrint(kLogPhy, purpose == 1
                                       ? "Topology Device Image Version has been found for programming external PHY FW"
                                       : "Topology Device Image Version has been found for loading external PHY FW");
            // The high word fills bytes 0 to 3 and the low word bytes 4 to 7, each little-endian:
            // a high word of 0x01020304 is stored as 04 03 02 01.
            halv_store_le32(version, caps.ext_topo_dev_img_ver_high[i]);
            halv_store_le32(version + 4, caps.ext_topo_dev_img_ver_low[i]);
            status = KOP_SUCCESS;
            break;
        }
        if (status != KOP_SUCCESS) KopDebugPrint(kPhyLogError, "Error: Mismatch in Node Part Number");
    }
    _KopHalvReleaseToolsAq(handle);
    return status;
}

// Starts the programming, waits for it to finish, probes until the PHY answers, resets it and
// finally checks its version. The tools queue is held throughout, which can be minutes, and every
// exit after the acquisition releases it.
uint32_t _KopHalvProgramTopologyDeviceNvm(KOP_ADAPTER_HANDLE handle) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr) return KOP_INVALID_PARAMETER;
    const uint32_t phy_type = _KopHalvGetPhyType(handle);
    uint32_t status = _KopHalvAcquireToolsAq(handle);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kPhyLogError, "ERROR: Could not acquire Tools Q");
        return status;
    }
    // Checked before the programming command is sent, so an unsuitable PHY is refused while it is
    // still untouched.
    if (!_KopHalvIsPhyFwUpdateSupported(handle)) {
        KopDebugPrint(kPhyLogError, "Interrupting FW PHY update as PHY cannot be programmed");
        ReleaseToolsQ(handle, "Releasing Tools Q");
        return KOP_FEATURE_NOT_SUPPORTED_CURRENT_MODE;
    }
    uint8_t device[4];
    TopologyDevice(Phy(state), device);
    if (halv_aq_prog_topo_dev_nvm(&state->Hw, device, nullptr) != HALV_SUCCESS) {
        KopDebugPrint(kPhyLogError, "Error in programming topology device.");
        ReleaseToolsQ(handle, "Releasing Tools Q");
        return KOP_ADMIN_QUEUE_COMMAND_FAILED;
    }
    // The completion event is awaited only when the tools queue is not in CSR registers; otherwise
    // the probes below are the only wait.
    if (state->Hw.tools_q_in_csr == 0) {
        status = _KopHalvWaitForEventCompletion(handle, kOpcodeProgramTopologyDeviceNvm);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kPhyLogError, "ERROR: %s %x", __func__, status);
            ReleaseToolsQ(handle, "Releasing Tools Q");
            return status;
        }
    }
    // The PHY restarts from its new image: wait until its NVM answers again.
    for (uint32_t probe = 0; probe < kProgramProbes; ++probe) {
        uint8_t byte = 0;
        // One byte at address 0 is enough to show that the NVM answers. Six failed probes with 30
        // seconds after each add up to at least three minutes, and the reset below is sent even
        // then.
        status = _KopHalvReadDataFromTopologyDevice(handle, &byte, 1, 0);
        if (status == KOP_SUCCESS) {
            KopDebugPrint(kLogPhy, "Access to PHY available after a PHY reset");
            break;
        }
        KopDelayMilliseconds(30'000);
    }
    const uint32_t reset = SendPhyFlags(handle, kPhyCmdReset);
    if (reset != KOP_SUCCESS) {
        KopDebugPrint(kPhyLogError, "Cannot reset external PHY");
        ReleaseToolsQ(handle, "Releasing Tools Q");
        return KOP_ADMIN_QUEUE_COMMAND_FAILED;
    }
    // Gives the PHY half a second after the reset before its version is read.
    KopDelayMilliseconds(500);
    // For this type the version check is skipped, so the status returned is the one left by the
    // last probe.
    if (phy_type == 2) {
        KopDebugPrint(kLogPhy, "PHY FW version won't be verified in case of SNRL");
    } else {
        uint8_t version[8] = {};
        status = _KopHalvGetPhyFwVersion(handle, version, sizeof(version));
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kPhyLogError, "Error in reading external PHY FW version");
        } else {
            // Both halves must contain a non-zero byte: a version of 00 00 00 00 01 02 03 04
            // fails. The check shows that some version is reported, and does not compare it with
            // the image that was programmed.
            const bool high = (version[0] | version[1] | version[2] | version[3]) != 0;
            const bool low = (version[4] | version[5] | version[6] | version[7]) != 0;
            if (high && low) {
                KopDebugPrint(kLogPhy, "PHY FW version verification succeed");
            } else {
                KopDebugPrint(kPhyLogError, "PHY FW version verification failed");
                status = KOP_CONFIGURATION_FAILED;
            }
        }
    }
    ReleaseToolsQ(handle, "Releasing Tools Q");
    return status;
}
