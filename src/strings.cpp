// Names of adapters and their parts: the branding look-ups on the modules' tables and the generic
// table, the public branding functions, flash chip names, physical-layer names and the forward to
// the base driver's connection name.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "kopadapter.h"
#include "kopbasedriver.h"
#include "kopdebug.h"
#include "kopdeviceids.h"
#include "kopdispatch.h"
#include "kopflash.h"
#include "kopmodules.h"
#include "koppci.h"
#include "kopstrings.h"

namespace {

// The generic table: the maker's functions that no adapter module drives.
constexpr KOP_BRANDING_ROW kGenericRows[] = {
    {KOP_MAKER_VENDOR_ID, Global_KopGenericDeviceIds[0], 0xFFFF, 0xFFFF, 0xFF, "Ethernet Controller Evaluation Board",
     ""},
    {KOP_MAKER_VENDOR_ID, Global_KopGenericDeviceIds[1], 0xFFFF, 0xFFFF, 0xFF, "Ethernet Controller Blank EEPROM", ""},
    {KOP_MAKER_VENDOR_ID, Global_KopGenericDeviceIds[2], 0xFFFF, 0xFFFF, 0xFF, "Ethernet Controller Recovery Mode", ""},
    {KOP_MAKER_VENDOR_ID, Global_KopGenericDeviceIds[3], 0xFFFF, 0xFFFF, 0xFF, "Ethernet Controller Factory Mode", ""},
    {KOP_MAKER_VENDOR_ID, Global_KopGenericDeviceIds[4], 0xFFFF, 0xFFFF, 0xFF, "Ethernet Controller Debug Function",
     ""},
};
// Ties the row count to the five generic ids used above, so adding or dropping a row breaks the
// build until this number is changed too.
static_assert(std::size(kGenericRows) == 5);

// Flash ids that mean "this adapter has no flash".
constexpr uint16_t kNoFlashIds[] = {0x0000, 0xFFFF, 0x9090, 0x9292, 0xE700};
inline constexpr char kNoFlashName[] = "No FLASH";

// Vendor and device id must be equal. Revision, subsystem vendor and subsystem each pass when the
// row holds its "any" value, and otherwise must be equal as well. A row with all three wildcards
// therefore takes every variant of its device.
bool RowMatches(const KOP_BRANDING_ROW& row, const KOP_DEVICE_IDS& ids) {
    return row.VendorId == ids.VendorId && row.DeviceId == ids.DeviceId &&
           (row.RevisionId == KOP_BRANDING_ANY_REVISION || row.RevisionId == ids.RevisionId) &&
           (row.SubsystemVendorId == KOP_BRANDING_ANY_SUBSYSTEM || row.SubsystemVendorId == ids.SubsystemVendorId) &&
           (row.SubsystemId == KOP_BRANDING_ANY_SUBSYSTEM || row.SubsystemId == ids.SubsystemId);
}

// The identity of a location: an extended one from its device record, a packed one from its
// configuration header. What cannot be read stays zero.
KOP_DEVICE_IDS IdsOfLocation(const KOP_DEVICE_LOCATION* location) {
    KOP_DEVICE_IDS ids{};
    // The two kinds of location need different sources, so this test comes first: the
    // configuration header is read only for a location that is not extended.
    if (KopIsExtendedDeviceLocation(location)) {
        KOP_DEVICE device{};
        if (KopGetDeviceInformation(*location, &device) == KOP_SUCCESS) {
            // The braces fill KOP_DEVICE_IDS by position, here and below, so both lists depend on
            // the order of its members.
            ids = {device.VendorId, device.DeviceId, device.SubsystemVendorId, device.SubsystemId, device.RevisionId};
        }
        return ids;
    }
    uint32_t dwords[KOP_PCI_HEADER_DWORDS] = {};
    if (KopReadPciConfigSpace(*location, dwords, KOP_PCI_HEADER_DWORDS) == KOP_SUCCESS) {
        uint8_t header[sizeof(dwords)];
        // The header accessors are given bytes, so the dwords are copied into a byte array of the
        // same size first.
        std::memcpy(header, dwords, sizeof(header));
        ids = {_KopHeaderVendorId(header), _KopHeaderDeviceId(header), _KopHeaderSubsystemVendorId(header),
               _KopHeaderSubsystemId(header), _KopHeaderRevisionId(header)};
    }
    return ids;
}

// Copies text into a buffer of `capacity` bytes, cut to fit with its terminator.
void CopyBounded(char* buffer, uint32_t capacity, const char* text) {
    // Besides guarding the null buffer, this keeps capacity - 1 below from wrapping around to a
    // huge count when the capacity is 0.
    if (buffer == nullptr || capacity == 0) return;
    // One byte is reserved for the terminator: "No FLASH" has 8 characters, so a capacity of 6
    // stores "No FL" and the zero. The cut is silent, as nothing is returned.
    const size_t count = std::min<size_t>(std::strlen(text), capacity - 1);
    std::memcpy(buffer, text, count);
    buffer[count] = '\0';
}

// The first four fields of the identity name the fixed-name adapter.
bool IsFixedNameAdapter(const KOP_DEVICE_IDS& ids) {
    // The revision is not compared, so every revision of this adapter qualifies.
    return ids.VendorId == KOP_FIXED_NAME_VENDOR_ID && ids.DeviceId == KOP_FIXED_NAME_DEVICE_ID &&
           ids.SubsystemVendorId == KOP_FIXED_NAME_SUBSYSTEM_VENDOR_ID &&
           ids.SubsystemId == KOP_FIXED_NAME_SUBSYSTEM_ID;
}

struct PhysicalLayerName {
    // Needs 64 bits: the last two masks in the table, 0x100000000 and 0x200000000, do not fit in
    // 32.
    uint64_t Mask;
    const char* Name;
};

// Masks are matched whole, not bit by bit, so each combination that should have a name needs its
// own row. 0x280 is 0x200 | 0x80 and names both layers, and 0xA80 adds 0x800 to that.
constexpr PhysicalLayerName kPhysicalLayerNames[] = {
    {0x0, "Unknown"},
    {0x1, "10GBase-T"},
    {0x2, "1000Base-T"},
    {0x3, "10GBase-T / 1000Base-T"},
    {0x4, "100Base-TX"},
    {0x7, "10GBase-T / 1000Base-T / 100Base-TX"},
    {0x8, "SFP Plus CU"},
    {0x10, "10GBase-LR"},
    {0x20, "10GBase-LRM"},
    {0x40, "10GBase-SR"},
    {0x80, "10GBase-KX4"},
    {0x100, "10GBase-CX4"},
    {0x200, "1000Base-KX"},
    {0x280, "10GBase-KX4 / 1000Base-KX"},
    {0x400, "1000Base-BX"},
    {0x800, "10GBase-KR"},
    {0x880, "10GBase-KR / 10GBase-KX4"},
    {0xA80, "10GBase-KR / 10GBase-KX4 / 1000Base-KX"},
    {0x1000, "10GBase-XAUI"},
    {0x2000, "SFP Plus Active DA"},
    {0x4000, "40GBase-KR4"},
    {0x8000, "40GBase-CR4"},
    {0x10000, "10GBase-CR1"},
    {0x20000, "40GBase-SR4"},
    {0x40000, "40GBase-LR4"},
    {0x80000, "20GBase-KR2"},
    {0x100000, "1GBase-SGMII"},
    {0x200000, "10GBase-XFI"},
    {0x400000, "10GBase-SFI"},
    {0x800000, "40GBase-XLAUI"},
    {0x1000000, "40GBase-XLPPI"},
    {0x2000000, "25GBase-KR"},
    {0x4000000, "25GBase-CR"},
    {0x8000000, "25GBase-SR"},
    {0x10000000, "25GBase-LR"},
    {0x20000000, "10Base-T"},
    {0x40000000, "2.5GBASE-KX"},
    {0x80000000, "1000Base-SX"},
    {0x100000000, "2.5GBase-T"},
    {0x200000000, "5GBase-T"},
};

// Returns the name of the row equal to the mask, or "None". For example 0x3 gives "10GBase-T /
// 1000Base-T", but 0x5, the union of 0x1 and 0x4, has no row and gives "None". A zero mask has a
// row of its own and gives "Unknown".
const char* PhysicalLayerNameOf(uint64_t mask) {
    for (const auto& entry : kPhysicalLayerNames) {
        if (entry.Mask == mask) return entry.Name;
    }
    return "None";
}

}  // namespace

// constinit makes the compiler set the span up at build time, so code running during static
// initialization can already use it.
constinit const std::span<const KOP_BRANDING_ROW> Global_GenericAdapterLookupTable{kGenericRows};

// ---- branding look-ups ----

const char* _KopLookupBrandingStringById(const KOP_DEVICE_IDS* ids, uint32_t* name_length,
                                         const KOP_BRANDING_ROW* table, uint32_t row_count) {
    // The fallback is set before the search, so null ids, a null table, no rows or no match all
    // give this name and the result is never a null default. Callers cannot tell these cases
    // apart.
    const char* name = KOP_UNKNOWN_DEVICE_NAME;
    if (ids != nullptr && table != nullptr) {
        for (uint32_t i = 0; i < row_count; ++i) {
            // The first match wins, so in a table passed here a row for a certain subsystem or
            // revision must stand before a wildcard row of the same device, or it is never
            // reached.
            if (RowMatches(table[i], *ids)) {
                name = table[i].BrandingName;
                break;
            }
        }
    }
    if (name_length != nullptr) *name_length = static_cast<uint32_t>(std::strlen(name));
    return name;
}

// *length is the buffer's capacity on entry and the name's full length, without terminator, on
// return, even when the name is cut. A name of 8 characters with capacity 8 stores 7, sets *length
// to 8 and returns KOP_NOT_ENOUGH_SPACE; a retry needs *length + 1 bytes.
uint32_t _KopCopyBrandingName(const char* name, char* buffer, uint32_t* length) {
    if (name == nullptr || buffer == nullptr || length == nullptr) return KOP_INVALID_PARAMETER;
    const auto name_length = static_cast<uint32_t>(std::strlen(name));
    const uint32_t capacity = *length;
    *length = name_length;
    // An empty buffer cannot even take the terminator: it only learns the length needed.
    if (capacity == 0) return KOP_NOT_ENOUGH_SPACE;
    // The whole capacity is cleared, not just the part the name needs, so *length must not exceed
    // the real size of the buffer.
    std::memset(buffer, 0, capacity);
    std::memcpy(buffer, name, std::min(name_length, capacity));
    buffer[capacity - 1] = '\0';
    return name_length < capacity ? KOP_SUCCESS : KOP_NOT_ENOUGH_SPACE;
}

uint32_t _KopLookupBrandingStringByLocation(const KOP_DEVICE_LOCATION* location, char* buffer, uint32_t* length,
                                            const KOP_BRANDING_ROW* table, uint32_t row_count) {
    if (location == nullptr || buffer == nullptr || length == nullptr || table == nullptr || row_count == 0) {
        return KOP_INVALID_PARAMETER;
    }
    // A failed read is not reported: the ids stay zero, and unless a row has zero vendor and
    // device ids the caller gets KOP_UNKNOWN_DEVICE_NAME as an ordinary result.
    const KOP_DEVICE_IDS ids = IdsOfLocation(location);
    return _KopCopyBrandingName(_KopLookupBrandingStringById(&ids, nullptr, table, row_count), buffer, length);
}

uint32_t _KopGetModuleBrandingString(const KOP_DEVICE_LOCATION* location, char* buffer, uint32_t* length,
                                     std::span<const KOP_BRANDING_ROW> table) {
    // An empty table becomes a row count of 0, which the callee rejects with
    // KOP_INVALID_PARAMETER. The by-id variant below yields the unknown-device name for it
    // instead.
    return _KopLookupBrandingStringByLocation(location, buffer, length, table.data(),
                                              static_cast<uint32_t>(table.size()));
}

uint32_t _KopGetModuleBrandingStringById(const KOP_DEVICE_IDS* ids, char* buffer, uint32_t* length,
                                         std::span<const KOP_BRANDING_ROW> table) {
    // ids has to be checked here, because the look-up would turn a null into the unknown-device
    // name and the call would succeed.
    if (ids == nullptr || buffer == nullptr || length == nullptr) return KOP_INVALID_PARAMETER;
    const char* name = _KopLookupBrandingStringById(ids, nullptr, table.data(), static_cast<uint32_t>(table.size()));
    return _KopCopyBrandingName(name, buffer, length);
}

// ---- public branding functions ----

uint32_t KopGetDeviceBrandingString(const KOP_DEVICE_LOCATION* location, char* buffer, uint32_t* length) {
    if (location == nullptr || buffer == nullptr || length == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t module = 0;
    // Modules are asked first. Once one claims the device its answer is final, even an error, and
    // the generic table serves only devices that no module claims.
    if (_KopFindModuleForDevice(location, &module)) {
        return _KopModuleGetBrandingString(location, buffer, length, module);
    }
    return _KopLookupBrandingStringByLocation(location, buffer, length, Global_GenericAdapterLookupTable.data(),
                                              static_cast<uint32_t>(Global_GenericAdapterLookupTable.size()));
}

uint32_t KopGetInstalledDeviceBrandingString(const PCI_DEVICE* config, char* buffer, uint32_t* length) {
    if (config == nullptr || buffer == nullptr || length == nullptr) return KOP_INVALID_PARAMETER;
    KOP_DEVICE_LOCATION location{};
    uint32_t status = KopFindDeviceLocationByIds(config, &location);
    // On failure the buffer and *length are still as the caller left them.
    if (status != KOP_SUCCESS) return status;
    return KopGetDeviceBrandingString(&location, buffer, length);
}

uint32_t KopGetBrandingStringById(const KOP_DEVICE_IDS* ids, char* buffer, uint32_t* length) {
    if (ids == nullptr || buffer == nullptr || length == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t module = 0;
    // The same order as for a location: the claiming module's answer, else the generic table,
    // where an unlisted device ends up with the unknown-device name.
    if (_KopFindModuleForDeviceId(ids, &module)) return _KopModuleGetBrandingStringById(ids, buffer, length, module);
    const char* name = _KopLookupBrandingStringById(ids, nullptr, Global_GenericAdapterLookupTable.data(),
                                                    static_cast<uint32_t>(Global_GenericAdapterLookupTable.size()));
    return _KopCopyBrandingName(name, buffer, length);
}

uint32_t KopGetAdapterBrandingString(KOP_ADAPTER_HANDLE handle, char* buffer, uint32_t* length) {
    // The handle is taken as its record; the EEPROM read below checks it against the table.
    if (handle == nullptr || buffer == nullptr || length == nullptr) return KOP_INVALID_PARAMETER;
    // Saved now because the look-up overwrites *length with the length of the name it found, while
    // the fixed name below needs the buffer's size again.
    const uint32_t capacity = *length;
    uint32_t status = KopGetDeviceBrandingString(&handle->Location, buffer, length);
    // The looked-up name stands unless all conditions for the fixed name hold. A look-up that
    // failed, also for lack of space, ends here, and the EEPROM is read only if the handle was
    // initialized with KOP_INIT_EEPROM.
    if (status != KOP_SUCCESS || !IsFixedNameAdapter(handle->Ids) || (handle->InitFlags & KOP_INIT_EEPROM) == 0) {
        return status;
    }
    uint16_t word = 0;
    // A failed read counts as a clear bit, so the fixed name is used then. Only a word that was
    // read with the bit set keeps the looked-up name already in the buffer.
    if (KopReadEeprom16(handle, KOP_FIXED_NAME_EEPROM_WORD, &word) != KOP_SUCCESS) word = 0;
    if ((word & KOP_FIXED_NAME_EEPROM_BIT) != 0) return status;

    uint32_t copied = KOP_FIXED_ADAPTER_NAME_LENGTH;
    // Equality counts as too small, since the terminator needs a byte beyond the name. The name is
    // then cut and *length reports the characters stored, not the full length as
    // _KopCopyBrandingName does.
    if (capacity <= KOP_FIXED_ADAPTER_NAME_LENGTH) {
        KopDebugPrint(KOP_DEBUG_DIAGNOSTIC_FAILURES, "KopGetAdapterBrandingString: Buffer is too small (%d>=%d)\n",
                      static_cast<int>(KOP_FIXED_ADAPTER_NAME_LENGTH), static_cast<int>(capacity));
        copied = capacity - 1;  // the look-up succeeded, so the buffer holds at least one byte
    }
    // The clearing also supplies the terminator: copied is always below capacity, so at least one
    // zero byte remains after the name.
    std::memset(buffer, 0, capacity);
    std::memcpy(buffer, KOP_FIXED_ADAPTER_NAME, copied);
    *length = copied;
    return KOP_SUCCESS;
}

// ---- flash chip names ----

uint32_t _KopGetFlashChipNameById(uint16_t flash_id, const char** name) {
    if (std::find(std::begin(kNoFlashIds), std::end(kNoFlashIds), flash_id) != std::end(kNoFlashIds)) {
        if (name != nullptr) *name = nullptr;
        return KOP_FLASH_DOES_NOT_EXIST;
    }
    // With a null name the function is a plain test of whether the id stands for a flash chip.
    if (name == nullptr) return KOP_SUCCESS;
    // An unknown id gets the table's generic first row.
    uint16_t id = flash_id;
    const KOP_FLASH_CHIP* row = nullptr;
    _KopFindFlashChip(&id, &row);
    *name = row != nullptr ? row->Name : nullptr;
    return KOP_SUCCESS;
}

uint32_t KopGetAdapterFlashChipName(KOP_ADAPTER_HANDLE handle, char* buffer, uint32_t* length) {
    if (!_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;
    if (length == nullptr) return KOP_INVALID_PARAMETER;
    // The adapter's own function goes first, and any status but KOP_NOT_IMPLEMENTED is final,
    // errors included. Only that one leads on to the general path below.
    if (handle->Functions.GetFlashChipIdString != nullptr) {
        uint32_t status = handle->Functions.GetFlashChipIdString(handle, buffer, length);
        if (status != KOP_NOT_IMPLEMENTED) return status;
    }

    uint16_t flash_id = 0;
    uint32_t status = KopGetFlashChipId(handle, &flash_id);
    // The text is written for display although the status is not success. In the general path
    // *length is updated only on success.
    if (status == KOP_FLASH_DOES_NOT_EXIST) {
        CopyBounded(buffer, *length, kNoFlashName);
        return status;
    }
    if (status == KOP_FLASH_ID_UNKNOWN) {
        // The precision pads the id with zeros to four hex digits, so 0x1F becomes "Unknown
        // [001F]". snprintf cuts to *length and terminates.
        if (buffer != nullptr && *length != 0) std::snprintf(buffer, *length, "Unknown [%-4.4X]", flash_id);
        return status;
    }
    if (status != KOP_SUCCESS) return status;

    const char* name = nullptr;
    // An already identified chip uses the name recorded in the handle, and a null there is treated
    // as no flash. Otherwise the id is looked up in the chip table.
    if (handle->FlashInformation.Identified != 0) {
        name = handle->FlashInformation.ChipName;
        status = name != nullptr ? KOP_SUCCESS : KOP_FLASH_DOES_NOT_EXIST;
    } else {
        status = _KopGetFlashChipNameById(flash_id, &name);
    }
    if (status == KOP_FLASH_DOES_NOT_EXIST) {
        CopyBounded(buffer, *length, kNoFlashName);
        return status;
    }
    // The table look-up can succeed and still leave the name null when no row was found; that also
    // becomes KOP_FLASH_DOES_NOT_EXIST, so the copy below never sees a null name.
    if (status != KOP_SUCCESS || name == nullptr) return status != KOP_SUCCESS ? status : KOP_FLASH_DOES_NOT_EXIST;
    // The capacity must be used before *length is replaced by the full name length. A null buffer
    // is accepted and just learns that length; a cut name shows only in *length being at or above
    // the capacity passed in.
    CopyBounded(buffer, *length, name);
    *length = static_cast<uint32_t>(std::strlen(name));
    return KOP_SUCCESS;
}

// ---- physical layer and connection names ----

uint32_t KopGetPhysicalLayerName(KOP_ADAPTER_HANDLE handle, char* buffer, uint32_t* length) {
    if (length == nullptr) return KOP_INVALID_PARAMETER;
    uint64_t mask = 0;
    // A failed query is treated as mask 0, so the text becomes "Unknown" rather than "None".
    if (KopGetSupportedPhysicalLayerType(handle, &mask) != KOP_SUCCESS) mask = 0;
    const char* name = PhysicalLayerNameOf(mask);
    // The copy comes first because *length still holds the capacity here; the next statement
    // replaces it with the full length of the name. A null buffer is skipped.
    CopyBounded(buffer, *length, name);
    *length = static_cast<uint32_t>(std::strlen(name));
    return KOP_INVALID_PARAMETER;
}

uint32_t KopGetDeviceConnectionNameString(const KOP_DEVICE_LOCATION* location, char* buffer, uint32_t* length) {
    // Arguments pass through unchecked, so the handling of nulls and of *length is entirely that
    // of KopGetDeviceConnectionName.
    return KopGetDeviceConnectionName(location, buffer, length);
}
