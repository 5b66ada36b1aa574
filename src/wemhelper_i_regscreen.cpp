// Register list screens: the screen record and its entries, the layout that places every entry on
// the 80-column screen, the drawing that reads every register through the access layer, the key
// loop with its function keys, the dump to a file and the ready-made screens tools call.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kopadapter.h"
#include "kopdebug.h"
#include "kopdevice.h"
#include "kopdispatch.h"
#include "kopflashdisp.h"
#include "kopmemory.h"
#include "koppci.h"
#include "wem_i.h"

// These selections outlive any one screen: the drawing reads the page and start offset afresh on
// each pass, and the key loop of WemShowRegisterScreen changes them between passes. The start
// offset is added to the offset of every entry, whatever the screen's register type.
uint16_t Global_PhyPageSelected;
uint16_t Global_PhyAddressSelected;
uint16_t Global_PhyStartOffset;
uint32_t Global_VbusAddressSelected;
uint8_t Global_I2cAddressSelected;
// Carries the user's choice out of the control callbacks: they can return nothing, so they store
// an action code here, and WemShowRegisterScreen reads it once the drawing returns. It is cleared
// before each drawing so that an earlier choice is not carried out twice.
uint16_t Global_WemHelperGlobalAction;

namespace {

// The four tables below are indexed by the register type, so a new type needs a value at its index
// in each table and a larger bound here.
constexpr uint32_t kRegScreenTypes = 12;
// Rows counted on top of the entries when the layout picks one column or two. The types with 2
// here also start at row 4 instead of 2, so the limit keeps the last row the same: 18 entries from
// row 4 and 20 entries from row 2 both end at row 21, just above the key help on row 22.
constexpr uint8_t kRegScreenExtraRows[kRegScreenTypes] = {0, 2, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0};
constexpr uint8_t kRegScreenValueWidth[kRegScreenTypes] = {8, 4, 8, 8, 2, 0, 8, 4, 8, 8, 8, 8};
constexpr uint8_t kRegScreenOffsetWidth[kRegScreenTypes] = {8, 6, 11, 8, 6, 0, 8, 6, 8, 7, 8, 11};
constexpr uint8_t kRegScreenFirstRow[kRegScreenTypes] = {2, 4, 2, 2, 2, 0, 2, 4, 2, 2, 2, 2};
// The width sum in the layout leaves out some gaps between columns, and this limit makes up for
// them. With descriptions and offsets shown, two columns that sum to exactly 75 put the last digit
// of the right value at column 78, just inside the window edge at 79.
constexpr uint32_t kRegScreenUsableColumns = 75;
// The function key codes must match what _WemControlFuncKeyAction computes, because the key loop
// compares them with the stored action. The read-only key loop assigns the same constants
// directly, so both modes share one set of branches.
constexpr uint16_t kRegScreenEscape = 0x00FE;
constexpr uint16_t kRegScreenF3 = 0xF300;
constexpr uint16_t kRegScreenF5 = 0xF500;
constexpr uint16_t kRegScreenF7 = 0xF700;
constexpr uint16_t kRegScreenF8 = 0xF800;
constexpr uint16_t kRegScreenF9 = 0xF900;
constexpr uint32_t kRegScreenNoPhy = 0xFFFFFFFF;
constexpr uint32_t kRegScreenResetPageId = 0x02A80380;

// A type outside the tables yields 0 instead of reading past their end.
uint32_t RegScreenTable(const uint8_t* table, uint32_t type) { return type < kRegScreenTypes ? table[type] : 0; }

// OffsetText holds the offset as signed decimal, the way WemAddRegisterScreenEntry wrote it. The
// cast back to unsigned restores high offsets: 0x80000010 is stored as "-2147483632" and comes
// back as 0x80000010. The text itself stays unchanged, so the start offset is applied once per
// call and does not add up over redraws.
uint32_t RegScreenEntryOffset(const WEM_REGISTER_ENTRY* entry) {
    return static_cast<uint32_t>(std::strtoll(entry->OffsetText, nullptr, 10)) + Global_PhyStartOffset;
}

// The value width of one entry of a multiple-register screen.
uint32_t RegScreenMultipleWidth(const WEM_REGISTER_ENTRY* entry, uint32_t value_width) {
    // Four bits make one hex digit, rounded up: a 6-bit field needs (6 + 3) / 4 = 2 digits. A
    // width of 0 means the whole register and falls back to the cap, as does a width too large for
    // the register, such as 32 bits on a PHY entry, which gives 8 digits against a cap of 4.
    uint32_t digits = (entry->Width + 3u) / 4u;
    uint32_t cap = value_width;
    // PHY and EEPROM reads return 16 bits and analog reads return 8, so more digits than 4 or 2
    // would be padding.
    if (entry->EntryType == WEM_REGISTER_PHY || entry->EntryType == WEM_REGISTER_EEPROM) cap = 4;
    if (entry->EntryType == WEM_REGISTER_ANALOG) cap = 2;
    return digits != 0 && digits <= cap ? digits : cap;
}

// True when the description holds at most one integer conversion (and "%%"), so that it can be
// printed as a format with the entry's index; any other conversion would read a missing argument.
bool RegScreenDescriptionIsFormat(const char* text) {
    uint32_t conversions = 0;
    for (const char* at = text; *at != 0; ++at) {
        if (*at != '%') continue;
        ++at;
        if (*at == '%') continue;
        while (*at == '-' || *at == '+' || *at == ' ' || *at == '0' || *at == '#') ++at;
        while (*at >= '0' && *at <= '9') ++at;
        if (*at == '.') {
            ++at;
            while (*at >= '0' && *at <= '9') ++at;
        }
        // The test for the end of the text has to come first: strchr also finds the terminating
        // zero, so a lone "%" at the end would pass as a conversion and the loop would step beyond
        // the text. Length modifiers, "*" and "%s" are turned down here because they are not in
        // the list.
        if (*at == 0 || std::strchr("diouxXc", *at) == nullptr) return false;
        ++conversions;
    }
    // "Queue %d" passes and is printed with the entry's index; "%d of %d" fails because the caller
    // supplies a single argument.
    return conversions <= 1;
}

// Reads one register for the drawing; the value is 0 when the read fails.
uint32_t RegScreenRead(KOP_ADAPTER_HANDLE handle, uint32_t type, uint32_t offset, uint32_t page, bool* supported) {
    // The status of the reads is dropped, so this starting value is what a read that stores
    // nothing leaves on the screen.
    uint32_t value = 0;
    *supported = true;
    switch (type) {
    case WEM_REGISTER_MAC:
    case WEM_REGISTER_SWITCH: KopReadMacRegister32(handle, offset, &value); break;
    case WEM_REGISTER_PHY: {
        uint16_t word = 0;
        KopReadPhyRegister16Ex(handle, page, offset, &word);
        value = word;
        break;
    }
    case WEM_REGISTER_MPHY: KopReadMphyRegister32(handle, offset, &value); break;
    case WEM_REGISTER_PCI:
    case WEM_REGISTER_PCIE: {
        KOP_ADAPTER_STRUCTURE* record = KopGetAdapterStructure(handle);
        // Without an adapter record there is no PCI location to read from. The type still counts
        // as supported, so the entry shows 0 and the drawing goes on.
        if (record == nullptr) break;
        if (type == WEM_REGISTER_PCI) {
            KopReadPciConfig32(record->Location, offset, &value);
        } else {
            KopReadExtendedPciConfig32(record->Location, offset, &value);
        }
        break;
    }
    case WEM_REGISTER_ANALOG: {
        uint8_t byte = 0;
        KopReadAnalogReg8Ex(handle, page, offset, &byte);
        value = byte;
        break;
    }
    case WEM_REGISTER_INDEXED_MAC: KopReadIndexedMacRegister32(handle, offset, &value); break;
    case WEM_REGISTER_EEPROM: {
        uint16_t word = 0;
        KopReadEeprom16(handle, offset, &word);
        value = word;
        break;
    }
    // For this type the page parameter carries the selected bus address, not a PHY page;
    // _WemDrawRegisterScreen chooses between the two before calling.
    case WEM_REGISTER_VBUS_SB: KopReadSBVbusRegister32(handle, offset, page, &value); break;
    // Reached by types that have no register access of their own, WEM_REGISTER_MULTIPLE among
    // them. The drawing replaces that one with the entry's type beforehand.
    default: *supported = false; break;
    }
    return value;
}

// The digit counts are minimums, so a larger offset is printed in full. The caller adds the "0x"
// prefix afterwards, which keeps its x in lower case while the digits become capitals.
void RegScreenFormatOffset(uint32_t type, uint32_t offset, char* text, size_t size) {
    switch (type) {
    case WEM_REGISTER_PHY: std::snprintf(text, size, "%04x", offset); break;
    case WEM_REGISTER_MPHY:
    case WEM_REGISTER_VBUS_SB: std::snprintf(text, size, "%08x", offset); break;
    // Bit 31 is masked for display alone: an entry at 0x80000100 shows as 0100 but is still read
    // at its full offset.
    case WEM_REGISTER_SWITCH: std::snprintf(text, size, "%04x", offset & 0x7FFFFFFF); break;
    default: std::snprintf(text, size, "%05x", offset); break;
    }
    WemStringToUpper(text);
}

// Chooses the handlers by the screen's type, whereas WemAddRegisterScreenEntry chose SelectAction
// by the entry's type. A case that sets no SelectAction, such as the MAC one, keeps the pop-up
// from the adding step. It runs during each drawing of an editable screen; a read-only screen gets
// no saving handlers.
void RegScreenSetActions(WEM_CONTROL* control, uint32_t type) {
    switch (type) {
    case WEM_REGISTER_MAC: control->LostFocus = _WemMacEditControlHexValidateAndSave; break;
    case WEM_REGISTER_PHY:
        control->LostFocus = _WemPhyEditControlHexValidateAndSave;
        control->SelectAction = _WemPhyHexEditControlPopUp;
        break;
    case WEM_REGISTER_MPHY:
        control->LostFocus = _WemMphyEditControlHexValidateAndSave;
        control->SelectAction = _WemMphyHexEditControlPopUp;
        break;
    case WEM_REGISTER_PCI:
        control->LostFocus = _WemPciEditControlHexValidateAndSave;
        control->SelectAction = _WemPciHexEditControlPopUp;
        break;
    case WEM_REGISTER_ANALOG:
        control->LostFocus = _WemAnalogEditControlHexValidateAndSave;
        control->SelectAction = _WemAnalogHexEditControlPopUp;
        break;
    case WEM_REGISTER_INDEXED_MAC: control->LostFocus = _WemIndexedMacEditControlHexValidateAndSave; break;
    case WEM_REGISTER_EEPROM:
        control->LostFocus = _WemEepromEditControlHexValidateAndSave;
        control->SelectAction = _WemEepromHexEditControlPopUp;
        break;
    case WEM_REGISTER_PCIE:
        control->LostFocus = _WemPciExEditControlHexValidateAndSave;
        control->SelectAction = _WemPciExHexEditControlPopUp;
        break;
    // A mixed screen uses one pair of handlers for all its entries, replacing the pop-ups that
    // were picked per entry type when the entries were added.
    case WEM_REGISTER_MULTIPLE:
        control->LostFocus = _WemMultipleEditControlHexValidateAndSave;
        control->SelectAction = _WemMultipleHexEditControlPopUp;
        break;
    case WEM_REGISTER_SWITCH: control->LostFocus = _WemSwitchEditControlHexValidateAndSave; break;
    case WEM_REGISTER_VBUS_SB:
        control->LostFocus = _WemVbusSBEditControlHexValidateAndSave;
        control->SelectAction = _WemVbusSBHexEditControlPopUp;
        break;
    default: break;
    }
}

// Ties the upper word of a PHY id to a finished text line. Firmware marks the rows for which the
// drawing also asks for a firmware version and prints it one row lower.
struct RegScreenVendor {
    uint16_t Upper;
    const char* Line;
    bool Firmware;
};
constexpr RegScreenVendor kRegScreenVendors[] = {
    {0x0013, "PHY Vendor:   Corvant-L1", false}, {0x004D, "PHY Vendor:   Corvant-Ath", true},
    {0x00A1, "PHY Vendor:   Corvant-Tn", true},  {0x0141, "PHY Vendor:   Corvant-M", false},
    {0x0154, "PHY Vendor:   Corvant", false},    {0x02A8, "PHY Vendor:   Corvant", false},
    {0x0342, "PHY Vendor:   Corvant-Al", true},  {0x03A1, "PHY Vendor:   Corvant-AQ", true},
    {0x67C9, "PHY Vendor:   Corvant-CHD", false},
};

// The PHY addresses of the ports, for a module-5 adapter whose external PHY was set up.
void RegScreenDrawPhyAddresses(KOP_ADAPTER_HANDLE handle) {
    KOP_ADAPTER_STRUCTURE* record = KopGetAdapterStructure(handle);
    // The module index is asked for last because it needs the record's location, which exists only
    // after the null test.
    if (record == nullptr || record->ExternalPhySetUp == 0 || KopGetDeviceModuleIndex(&record->Location) != 5) return;
    WemPrintAt(12, 33, "Available PHY Addresses:");
    // Ports 0 to 3 take rows 13 to 16, below the page line on row 10, so PortPhyAddresses must
    // hold at least four addresses.
    for (uint8_t port = 0; port < 4; ++port) {
        WemPrintAt(static_cast<uint8_t>(13 + port), 33, "Port%u:        0x%08X", static_cast<unsigned>(port), record->PortPhyAddresses[port]);
    }
}

// Fills the right half of the PHY window from column 33 on. It runs after _WemDrawRegisterScreen
// has read the entries' values and drawn the window, as drawing the window later would cover this
// text.
void RegScreenDrawPhyDetails(KOP_ADAPTER_HANDLE handle) {
    uint32_t address = KopGetPhyAddress(handle);
    uint32_t id = 0;
    KopGetPhyId(handle, &id);
    // This writes to the hardware as part of drawing. It comes after the entries' values were
    // read, so the values on the screen were taken before register 31 was set to 0.
    if (id == kRegScreenResetPageId) KopWritePhyRegister16(handle, 31, 0);
    WemPrintAt(2, 3, "[PHY Registers]");
    WemPrintAt(2, 33, "[PHY Details]");
    // Stops before the vendor, page and key help lines. The F7, F8 and F9 keys are still handled
    // by the key loop, since that does not look at the address.
    if (address == kRegScreenNoPhy) {
        WemPrintAt(4, 33, "No PHY Found");
        return;
    }
    WemPrintAt(4, 33, "PHY Address:  0x%08X", address);
    // The id splits into 22 bits of OUI, 6 bits of model and 4 bits of revision. An id of
    // 0x02A80380 shows OUI 0x00AA00, model 0x38 and revision 0x0.
    WemPrintAt(5, 33, "PHY OUI:      0x%06X", id >> 10);
    WemPrintAt(6, 33, "PHY Model:    0x%02X", (id >> 4) & 0x3F);
    WemPrintAt(7, 33, "PHY Revision: 0x%01X", id & 0xF);
    uint16_t upper = 0;
    KopGetPhyIdUpperWord(handle, &upper);
    const RegScreenVendor* vendor = nullptr;
    for (const auto& row : kRegScreenVendors) {
        // The search runs on after a match, so if two rows shared an upper word the later one
        // would win. The words in the table are distinct.
        if (row.Upper == upper) vendor = &row;
    }
    if (vendor == nullptr) {
        WemPrintAt(8, 33, "PHY Vendor:   Other %04x", upper);
    } else {
        WemPrintAt(8, 33, "%s", vendor->Line);
        if (vendor->Firmware) {
            uint16_t version = 0;
            KopGetPhyFirmwareVersion(handle, &version);
            WemPrintAt(9, 33, "PHY Rev:      %04x", version);
        }
    }
    RegScreenDrawPhyAddresses(handle);
    WemPrintAt(10, 33, "PHY Page:     0x%X", Global_PhyPageSelected);
    WemPrintAt(21, 2, "[F7] Set PHY Page  [F8] Set Phy Address [F9] Set Offset");
}

// Offers the current value in hex as the default answer. The result is cut to 16 bits, so a parsed
// value of 0x12345 becomes 0x2345.
uint16_t RegScreenPrompt(const char* title, uint16_t current) {
    char text[16];
    std::snprintf(text, sizeof(text), "%X", current);
    char* answer = WemInputBox(title, text, 1, WEM_BOX_COLOR_SCHEME);
    return static_cast<uint16_t>(WemHexTextToValue(answer));
}

// Describes how one screen type is written to a dump file. WideOffset selects eight offset digits
// instead of five, and Description adds the third column, so both have to agree with the heading
// in Columns.
struct RegScreenDumpFormat {
    uint32_t Type;
    const char* Title;
    const char* Columns;
    bool WideOffset;
    bool Description;
};
constexpr RegScreenDumpFormat kRegScreenDumpFormats[] = {
    {WEM_REGISTER_MAC, "MAC Registers\n", "Offset   Value     Description\n", false, true},
    {WEM_REGISTER_INDEXED_MAC, "MAC Registers\n", "Offset   Value     Description\n", false, true},
    {WEM_REGISTER_PHY, "PHY Registers\n", "Offset   Value\n", false, false},
    {WEM_REGISTER_MPHY, "mPHY Registers\n", "Offset      Value\n", true, false},
    {WEM_REGISTER_PCI, "Pci Registers\n", "Offset   Value     Description\n", false, true},
    {WEM_REGISTER_ANALOG, "Analog Registers\n", "Offset   Value     Description\n", false, true},
    {WEM_REGISTER_EEPROM, "EEPROM Values\n", "Offset   Value     Description\n", false, true},
    {WEM_REGISTER_PCIE, "Pci(e) Registers\n", "Offset   Value     Description\n", false, true},
    {WEM_REGISTER_MULTIPLE, "Register Contents\n", "Offset   Value     Description\n", false, true},
    {WEM_REGISTER_VBUS_SB, "VBUS SB Registers\n", "Offset      Value\n", true, false},
};

// Copies the descriptors with the type and page forced, then shows them.
uint32_t RegScreenShowForced(KOP_ADAPTER_HANDLE handle, WEM_REGISTER_DESCRIPTOR* descriptors, uint32_t count,
                             const char* title, uint32_t type, uint8_t read_only) {
    // Writes into the caller's own array, so Type and Page stay changed after the screen closes.
    // The callers reject a null array first, because this loop would use it before
    // WemShowRegisterScreen could check it.
    for (uint32_t i = 0; i < count; ++i) {
        descriptors[i].Type = type;
        descriptors[i].Page = 0;
    }
    return WemShowRegisterScreen(handle, descriptors, count, title, type, nullptr, read_only);
}

// Turns a plain list of offsets into descriptors for an editable or a read-only PHY screen. A null
// list is accepted when count is 0.
uint32_t RegScreenShowPhy(KOP_ADAPTER_HANDLE handle, const uint32_t* offsets, uint32_t count, const char* title,
                          uint8_t read_only) {
    if (offsets == nullptr && count != 0) return KOP_INVALID_PARAMETER;
    // Asks for room for at least one descriptor, so that an empty list does not become a request
    // for zero bytes that could be mistaken for a failed allocation.
    auto* descriptors = static_cast<WEM_REGISTER_DESCRIPTOR*>(KopAllocateMemory(
        static_cast<uint32_t>((count != 0 ? count : 1) * sizeof(WEM_REGISTER_DESCRIPTOR)), __FILE__, __LINE__));
    if (descriptors == nullptr) return WEM_ALLOCATION_FAILED;
    // The zeroes matter: an empty description ends at its first byte, and a width of 0 makes the
    // drawing show the whole register.
    std::memset(descriptors, 0, (count != 0 ? count : 1) * sizeof(WEM_REGISTER_DESCRIPTOR));
    for (uint32_t i = 0; i < count; ++i) {
        descriptors[i].Offset = offsets[i];
        descriptors[i].Type = WEM_REGISTER_PHY;
    }
    uint32_t family = KopGetAdapterFamily(handle);
    // Opening a PHY screen discards the page chosen earlier with F7. Family 3 starts on page 1 in
    // both modes, family 4 on page 1 when editable and page 0 when read-only, and other families
    // on page 0.
    Global_PhyPageSelected = (family == 3 || (!read_only && family == 4)) ? 1 : 0;
    uint32_t status =
        WemShowRegisterScreen(handle, descriptors, count, title != nullptr ? title : "", WEM_REGISTER_PHY, nullptr,
                              read_only);
    // The array can go now: WemShowRegisterScreen returns after the user has left the screen, and
    // the entries were built from copies of the descriptors.
    KopFreeMemory(descriptors, __FILE__, __LINE__);
    return status;
}

}  // namespace

// Returns an empty screen that the caller must release with WemFreeRegisterScreen, or null when
// memory runs out. The key record is kept by pointer, not copied, so it has to outlive the screen.
// A layout of 0 leaves the number of columns to WemLayoutRegisterScreen.
WEM_REGISTER_SCREEN* WemCreateRegisterScreen(KOP_ADAPTER_HANDLE handle, uint32_t type, uint32_t layout,
                                             const char* title, WEM_CALLBACK_KEY* key, uint8_t read_only) {
    auto* screen = static_cast<WEM_REGISTER_SCREEN*>(KopAllocateMemory(sizeof(WEM_REGISTER_SCREEN), __FILE__, __LINE__));
    if (screen == nullptr) return nullptr;
    // WemAddRegisterScreenEntry relies on the entry count and the list head starting out as zero.
    std::memset(screen, 0, sizeof(*screen));
    screen->Handle = handle;
    screen->Type = type;
    char format[16];
    // Builds the format in two steps: this call yields "[ %.75s ]", and the next one uses it to
    // cut the title to 75 characters inside the brackets.
    std::snprintf(format, sizeof(format), "[ %%.%ds ]", 75);
    std::snprintf(screen->Title, sizeof(screen->Title), format, title != nullptr ? title : "");
    screen->Layout = layout;
    screen->ReadOnly = read_only;
    screen->CallbackKey = key;
    return screen;
}

WEM_REGISTER_SCREEN* WemCreateRegisterScreenWithoutKey(KOP_ADAPTER_HANDLE handle, uint32_t type, uint32_t layout,
                                                       const char* title, uint8_t read_only) {
    return WemCreateRegisterScreen(handle, type, layout, title, nullptr, read_only);
}

// Appends one entry that the screen then owns. Width 0 stands for the whole register; otherwise
// StartBit and Width select the field to show. The entry has no position until
// WemLayoutRegisterScreen runs, so entries should be added before the layout.
uint32_t WemAddRegisterScreenEntry(WEM_REGISTER_SCREEN* screen, uint32_t offset, uint32_t page, uint8_t start_bit,
                                   uint8_t width, uint32_t entry_type, const char* description, uint8_t show_offset,
                                   uint8_t show_description) {
    if (screen == nullptr) return KOP_INVALID_PARAMETER;
    auto* entry = static_cast<WEM_REGISTER_ENTRY*>(KopAllocateMemory(sizeof(WEM_REGISTER_ENTRY), __FILE__, __LINE__));
    if (entry == nullptr) return WEM_ALLOCATION_FAILED;
    std::memset(entry, 0, sizeof(*entry));
    // The drawing calls the control's Draw and GotFocus pointers, which the memset has just
    // cleared, so this call must stand between the memset and the first drawing.
    WemInitializeControl(&entry->Value, WEM_CONTROL_SELECTABLE, 1);
    // The count must equal the length of the list, because the layout derives its rows from it and
    // the drawing sizes its control array with it.
    screen->EntryCount++;
    // Stored as signed decimal, which RegScreenEntryOffset parses back; the two have to change
    // together.
    std::snprintf(entry->OffsetText, sizeof(entry->OffsetText), "%d", static_cast<int32_t>(offset));
    if (description != nullptr) {
        // Copies at most one byte less than the field holds, and the memset supplies the
        // terminating zero. A null description leaves the text empty.
        size_t length = strnlen(description, sizeof(entry->Description) - 1);
        std::memcpy(entry->Description, description, length);
    }
    entry->ShowDescription = show_description;
    entry->ShowOffset = show_offset;
    entry->Page = page;
    entry->StartBit = start_bit;
    entry->Width = width;
    entry->EntryType = entry_type;
    switch (entry_type) {
    case WEM_REGISTER_PHY: entry->Value.SelectAction = _WemPhyHexEditControlPopUp; break;
    case WEM_REGISTER_MPHY: entry->Value.SelectAction = _WemMphyHexEditControlPopUp; break;
    case WEM_REGISTER_PCI: entry->Value.SelectAction = _WemPciHexEditControlPopUp; break;
    case WEM_REGISTER_ANALOG: entry->Value.SelectAction = _WemAnalogHexEditControlPopUp; break;
    case WEM_REGISTER_INDEXED_MAC: entry->Value.SelectAction = _WemIndexedMacHexEditControlPopUp; break;
    case WEM_REGISTER_EEPROM: entry->Value.SelectAction = _WemEepromHexEditControlPopUp; break;
    case WEM_REGISTER_PCIE: entry->Value.SelectAction = _WemPciExHexEditControlPopUp; break;
    case WEM_REGISTER_VBUS_SB: entry->Value.SelectAction = _WemVbusSBHexEditControlPopUp; break;
    default: entry->Value.SelectAction = _WemMacHexEditControlPopUp; break;
    }
    // Adding at the tail keeps the caller's order, which decides the row of an entry and the index
    // printed into its description.
    if (screen->FirstEntry == nullptr) {
        screen->FirstEntry = entry;
    } else {
        WEM_REGISTER_ENTRY* last = screen->FirstEntry;
        while (last->Next != nullptr) last = last->Next;
        last->Next = entry;
        entry->Previous = last;
    }
    // A starting value: each drawing overwrites it with the offset plus the selected start offset.
    entry->Value.UserValue = offset;
    // Lets a handler that receives just the control get back to its entry, with the bit field,
    // page and type stored there.
    entry->Value.Owner = entry;
    return KOP_SUCCESS;
}

uint32_t WemAddMacRegisterScreenEntry(WEM_REGISTER_SCREEN* screen, uint32_t offset, const char* description,
                                      uint8_t show_offset, uint8_t show_description) {
    return WemAddRegisterScreenEntry(screen, offset, 0, 0, 0, WEM_REGISTER_MAC, description, show_offset,
                                     show_description);
}

// Measures entries from first up to but not including end, so (10, 21) covers indexes 10 to 20.
// Equal bounds mean the whole list, which is how the one-column layout calls it with (0, 0).
uint32_t WemGetLongestEntryDescription(const WEM_REGISTER_SCREEN* screen, uint32_t first, uint32_t end) {
    if (screen == nullptr) return 0;
    uint32_t longest = 0;
    uint32_t index = 0;
    for (const WEM_REGISTER_ENTRY* entry = screen->FirstEntry; entry != nullptr; entry = entry->Next, ++index) {
        if (first != end && (index < first || index >= end)) continue;
        uint32_t length = static_cast<uint32_t>(strnlen(entry->Description, sizeof(entry->Description)));
        if (length > longest) longest = length;
    }
    return longest;
}

// Places entries in one or two columns; any other number of columns reports success and moves
// nothing. With descriptions of 10 and 12 characters and widths of 8, the left half gets its
// description, offset and value at columns 2, 13 and 22, and the right half at 32, 45 and 54.
uint32_t WemLayoutRegisterScreenColumns(WEM_REGISTER_SCREEN* screen, uint8_t first_row, uint32_t longest1,
                                        uint32_t longest2, uint32_t offset_width, uint32_t value_width,
                                        uint32_t columns, uint32_t count) {
    if (screen == nullptr) return KOP_INVALID_PARAMETER;
    if (columns != 1 && columns != 2) return KOP_SUCCESS;
    // An odd count gives the extra entry to the right column: 21 entries split into 10 and 11. The
    // right column starts again at first_row.
    uint32_t half = columns == 2 ? count / 2 : count;
    uint32_t index = 0;
    for (WEM_REGISTER_ENTRY* entry = screen->FirstEntry; entry != nullptr && index < count;
         entry = entry->Next, ++index) {
        bool second = columns == 2 && index >= half;
        uint32_t row = first_row + (second ? index - half : index);
        entry->DescriptionRow = entry->OffsetRow = entry->Value.Row = static_cast<uint8_t>(row);
        entry->Value.Width = static_cast<uint8_t>(value_width);
        if (!second) {
            entry->DescriptionColumn = 2;
            entry->OffsetColumn = static_cast<uint8_t>(longest1 + 3);
            entry->Value.Column = static_cast<uint8_t>(longest1 + offset_width + 4);
        } else {
            entry->DescriptionColumn = static_cast<uint8_t>(longest1 + offset_width + value_width + 6);
            entry->OffsetColumn = static_cast<uint8_t>(longest1 + longest2 + offset_width + value_width + 7);
            entry->Value.Column = static_cast<uint8_t>(longest1 + longest2 + 2 * offset_width + value_width + 8);
        }
    }
    return KOP_SUCCESS;
}

// Settles the number of columns, checks that the widest line fits and then gives every entry its
// position. When the width check fails, it shows an error and returns before any entry has moved.
// The choice is stored in the screen, where the drawing uses it to link left and right.
uint32_t WemLayoutRegisterScreen(WEM_REGISTER_SCREEN* screen) {
    if (screen == nullptr) return KOP_INVALID_PARAMETER;
    const uint32_t n = screen->EntryCount;
    const uint32_t type = screen->Type;
    const uint32_t value_width = RegScreenTable(kRegScreenValueWidth, type);
    const uint32_t offset_width = RegScreenTable(kRegScreenOffsetWidth, type);
    const uint32_t first_row = RegScreenTable(kRegScreenFirstRow, type);
    // One entry that shows its description or offset is enough to reserve that column for the
    // whole screen.
    bool descriptions = false, offsets = false;
    for (const WEM_REGISTER_ENTRY* entry = screen->FirstEntry; entry != nullptr; entry = entry->Next) {
        descriptions = descriptions || entry->ShowDescription != 0;
        offsets = offsets || entry->ShowOffset != 0;
    }
    uint32_t layout = screen->Layout;
    // With no extra rows, 20 entries stay in one column and 21 go to two; with 2 extra rows the
    // change comes at 19 entries.
    if (layout == 0) layout = n + RegScreenTable(kRegScreenExtraRows, type) <= 20 ? 1 : 2;
    // Other layouts are stored and accepted, but no positions are assigned for them here.
    if (layout != 1 && layout != 2) {
        screen->Layout = layout;
        return KOP_SUCCESS;
    }
    const bool multiple = type == WEM_REGISTER_MULTIPLE;
    if (layout == 1) {
        uint32_t d = WemGetLongestEntryDescription(screen, 0, 0);
        // The 4 covers the left margin and the gaps. With offsets and values 8 wide, the longest
        // description may have 55 characters: 55 + 4 + 8 + 8 = 75.
        uint32_t w = descriptions ? d + 4 : 4;
        if (offsets) w += offset_width;
        if (w + value_width > kRegScreenUsableColumns) {
            WemShowError("Internal Error: Screen exceeds horizontal columns by %d characters",
                         static_cast<int>(w + value_width - kRegScreenUsableColumns));
            return WEM_SCREEN_SIZE_EXCEEDS_MAXIMUM_HORIZONTAL;
        }
        uint32_t index = 0;
        for (WEM_REGISTER_ENTRY* entry = screen->FirstEntry; entry != nullptr; entry = entry->Next, ++index) {
            entry->DescriptionRow = entry->OffsetRow = entry->Value.Row = static_cast<uint8_t>(first_row + index);
            entry->DescriptionColumn = 2;
            entry->OffsetColumn = static_cast<uint8_t>(d + 3);
            // Mixed screens size each value by its own field, and the column below moves right by
            // the digits saved, so values line up at their last digit. With d = 20 and widths of
            // 8, an 8-digit value starts at column 32 and a 1-digit value at 39. The width is also
            // the digit count used when the value is printed.
            uint32_t width = multiple ? RegScreenMultipleWidth(entry, value_width) : value_width;
            entry->Value.Width = static_cast<uint8_t>(width);
            entry->Value.Column = static_cast<uint8_t>(multiple ? d + offset_width + value_width + 4 - width
                                                                : d + offset_width + 4);
        }
        screen->Layout = 1;
        return KOP_SUCCESS;
    }
    // Must round the same way as the split in WemLayoutRegisterScreenColumns, or the measured
    // descriptions would belong to the wrong column.
    uint32_t half = n / 2;
    uint32_t d1 = WemGetLongestEntryDescription(screen, 0, half);
    uint32_t d2 = WemGetLongestEntryDescription(screen, half, n);
    uint32_t w;
    if (descriptions) {
        // With offsets and values 8 wide this is d1 + d2 + 36, so the longest descriptions of both
        // halves together may have 39 characters.
        w = d1 + d2 + 4 + (offsets ? 2 * (offset_width + value_width) : 2 * value_width);
    } else if (offsets) {
        w = 2 * (offset_width + value_width) + 4;
    } else {
        w = 2 * value_width + 4;
    }
    if (w > kRegScreenUsableColumns) {
        WemShowError("Internal Error: Screen exceeds horizontal columns by %d characters",
                     static_cast<int>(w - kRegScreenUsableColumns));
        return WEM_SCREEN_SIZE_EXCEEDS_MAXIMUM_HORIZONTAL;
    }
    WemLayoutRegisterScreenColumns(screen, static_cast<uint8_t>(first_row), d1, d2, offset_width, value_width, 2, n);
    // The shared column routine has just given every value the full width. Mixed screens now
    // narrow each value and keep its right edge: end is the column just after the last digit in
    // the left or right half.
    if (multiple) {
        uint32_t index = 0;
        for (WEM_REGISTER_ENTRY* entry = screen->FirstEntry; entry != nullptr; entry = entry->Next, ++index) {
            uint32_t width = RegScreenMultipleWidth(entry, value_width);
            uint32_t end = index < half ? d1 + offset_width + value_width + 4
                                        : d1 + d2 + 2 * offset_width + 2 * value_width + 8;
            entry->Value.Width = static_cast<uint8_t>(width);
            entry->Value.Column = static_cast<uint8_t>(end - width);
        }
    }
    screen->Layout = 2;
    return KOP_SUCCESS;
}

// Releases the entries and then the screen itself; a null screen is fine. The callback key belongs
// to the caller and is left alone.
uint32_t WemFreeRegisterScreen(WEM_REGISTER_SCREEN* screen) {
    if (screen == nullptr) return KOP_SUCCESS;
    WEM_REGISTER_ENTRY* entry = screen->FirstEntry;
    while (entry != nullptr) {
        // Next has to be read before the entry that holds it is released.
        WEM_REGISTER_ENTRY* next = entry->Next;
        KopFreeMemory(entry, __FILE__, __LINE__);
        entry = next;
    }
    KopFreeMemory(screen, __FILE__, __LINE__);
    return KOP_SUCCESS;
}

void _WemControlEscapeAction(WEM_CONTROL*) { Global_WemHelperGlobalAction = kRegScreenEscape; }

void _WemControlFuncKeyAction(WEM_CONTROL*, uint32_t key_code) {
    // The result is cut to 16 bits: a key code with low byte 0x09 gives 0x0900 - 0x1600, which
    // wraps to 0xF300, and low byte 0x0B gives 0xF500. A caller's own key has to carry the Action
    // value this formula yields to be recognized on an editable screen.
    Global_WemHelperGlobalAction = static_cast<uint16_t>(key_code * 256 - 0x1600);
}

// Reads all registers first, then links the controls, draws the window and its contents and
// finally hands the focus to the first control. On an editable screen the user works inside that
// last call, so the return marks the end of a pass. Errors come back before the desktop is
// cleared, leaving the previous picture in place.
uint32_t _WemDrawRegisterScreen(WEM_REGISTER_SCREEN* screen) {
    if (screen == nullptr) return KOP_INVALID_PARAMETER;
    const uint32_t n = screen->EntryCount;
    // A temporary index over the list, so that neighbours can be linked by number. It holds
    // pointers to controls that live inside the entries, which is why it can be released at the
    // end while the links stay valid.
    auto** controls = static_cast<WEM_CONTROL**>(
        KopAllocateMemory(static_cast<uint32_t>((n != 0 ? n : 1) * sizeof(WEM_CONTROL*)), __FILE__, __LINE__));
    if (controls == nullptr) return WEM_ALLOCATION_FAILED;
    uint32_t count = 0;
    for (WEM_REGISTER_ENTRY* entry = screen->FirstEntry; entry != nullptr && count < n; entry = entry->Next) {
        controls[count++] = &entry->Value;
    }
    uint32_t index = 0;
    for (WEM_REGISTER_ENTRY* entry = screen->FirstEntry; entry != nullptr; entry = entry->Next, ++index) {
        uint32_t offset = RegScreenEntryOffset(entry);
        // Refreshed on each pass so that the control's offset follows a start offset changed with
        // F9.
        entry->Value.UserValue = offset;
        uint32_t type = screen->Type;
        uint32_t page = type == WEM_REGISTER_VBUS_SB ? Global_VbusAddressSelected : Global_PhyPageSelected;
        // On a mixed screen each entry brings its own type and page, and the global selections for
        // page and bus address are not used.
        if (type == WEM_REGISTER_MULTIPLE) {
            type = entry->EntryType;
            page = entry->Page;
        }
        bool supported = true;
        uint32_t value = RegScreenRead(screen->Handle, type, offset, page, &supported);
        if (!supported) {
            // The control array is the only thing this function owns at this point; the screen
            // stays with the caller.
            KopFreeMemory(controls, __FILE__, __LINE__);
            return KOP_INVALID_PARAMETER;
        }
        // Width 0 skips the extraction and shows the register as read.
        if (entry->Width != 0) value = WemExtractBitField(value, entry->StartBit, entry->Width);
        // Pads with zeroes to the width set by the layout, so 0x1A becomes 001A at width 4. The
        // width is a minimum and does not cut larger values.
        std::snprintf(entry->Value.Text, sizeof(entry->Value.Text), "%0*x", static_cast<int>(entry->Value.Width),
                      value);
        WemStringToUpper(entry->Value.Text);
    }
    if (!screen->ReadOnly && count != 0) {
        for (uint32_t i = 0; i < count; ++i) {
            // Up and Down form a ring: up from the first entry leads to the last, and down from
            // the last to the first.
            controls[i]->Up = controls[i == 0 ? count - 1 : i - 1];
            controls[i]->Down = controls[i + 1 == count ? 0 : i + 1];
            if (screen->Layout >= 2) {
                // The step is the size of the left column, so 20 entries in two columns pair index
                // 3 with index 13. Left and Right share one target because, with two columns, both
                // directions lead to the other one.
                uint32_t step = count / screen->Layout;
                uint32_t other = i < step ? i + step : i - step;
                controls[i]->Left = controls[i]->Right = controls[other];
            }
        }
    }
    for (uint32_t i = 0; i < count; ++i) {
        WEM_CONTROL* control = controls[i];
        control->EscapeAction = _WemControlEscapeAction;
        control->FuncKeyAction = _WemControlFuncKeyAction;
        control->Foreground = WemGetSchemeHotKeyForeground();
        // Gives the handlers the adapter to work on, as their signatures take nothing beyond the
        // control and a key code.
        control->Data = screen->Handle;
        if (!screen->ReadOnly) RegScreenSetActions(control, screen->Type);
    }
    const bool phy = screen->Type == WEM_REGISTER_PHY;
    WemClearDesktop();
    WEM_WINDOW window{};
    window.Bottom = 23;
    // The PHY window is narrower than the others, and its details start at column 33, to the right
    // of the register list.
    window.Right = phy ? 58 : 79;
    window.UseScheme = 1;
    window.Title = screen->Title;
    WemDrawWindow(&window);
    WemSetForegroundColor(WemGetSchemeForeground());
    WemSetBackgroundColor(WemGetSchemeBackground());
    if (phy) RegScreenDrawPhyDetails(screen->Handle);
    index = 0;
    for (WEM_REGISTER_ENTRY* entry = screen->FirstEntry; entry != nullptr; entry = entry->Next, ++index) {
        if (entry->ShowDescription) {
            // A description with an integer conversion is printed with the entry's position in the
            // list, so several entries can share one numbered text. Other text goes through "%s",
            // where a percent sign is printed as it stands.
            if (RegScreenDescriptionIsFormat(entry->Description)) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
                WemPrintAt(entry->DescriptionRow, entry->DescriptionColumn, entry->Description,
                           static_cast<int>(index));
#pragma GCC diagnostic pop
            } else {
                WemPrintAt(entry->DescriptionRow, entry->DescriptionColumn, "%s", entry->Description);
            }
        }
        if (entry->ShowOffset) {
            char text[16];
            // Formats by the screen's type, not the entry's, so a mixed screen shows its offsets
            // in one common width.
            RegScreenFormatOffset(screen->Type, RegScreenEntryOffset(entry), text, sizeof(text));
            WemPrintAt(entry->OffsetRow, entry->OffsetColumn, "0x%s", text);
        }
        entry->Value.Draw(&entry->Value);
    }
    if (screen->CallbackKey != nullptr) {
        WemPrintAt(22, 2, "[F3] Dump to File  [F5] Refresh Screen  %s %s [ESC] Exit", screen->CallbackKey->Label,
                   screen->CallbackKey->Description);
    } else {
        WemPrintAt(22, 2, "[F3] Dump to File  [F5] Refresh Screen  [ESC] Exit");
    }
    // A read-only screen gives no control the focus, so the drawing returns at once and
    // WemShowRegisterScreen reads the keys itself.
    if (!screen->ReadOnly && count != 0) controls[0]->GotFocus(controls[0]);
    KopFreeMemory(controls, __FILE__, __LINE__);
    return KOP_SUCCESS;
}

// Writes the values as last drawn, taking the text from the controls without reading the registers
// again, so the file matches what the user saw.
void _WemDumpRegisterScreen(WEM_REGISTER_SCREEN* screen) {
    if (screen == nullptr) return;
    char name[80];
    const char* answer = WemInputBox("Please enter filename to dump contents:", "", 1, WEM_BOX_COLOR_SCHEME);
    // Keeps at most 79 characters of the answer in a local copy, which leaves room for the
    // terminating zero. An empty name ends the dump before any file is opened.
    size_t length = strnlen(answer, sizeof(name) - 1);
    std::memcpy(name, answer, length);
    name[length] = 0;
    if (name[0] == 0) return;
    FILE* file = KopOpenFile(name, "w");
    if (file == nullptr) {
        WemMessageBox("Cannot open file for writing.", WEM_BOX_OK, WEM_BOX_COLOR_RED);
        return;
    }
    WemShowStatusBox("Dumping Contents...", 0, 0, 255, 255);
    const RegScreenDumpFormat* format = nullptr;
    for (const auto& row : kRegScreenDumpFormats) {
        if (row.Type == screen->Type) format = &row;
    }
    // A type without a row in the format table adds nothing to the file, which is still closed
    // below.
    if (format != nullptr) {
        std::fputs(format->Title, file);
        std::fputs(format->Columns, file);
        for (const WEM_REGISTER_ENTRY* entry = screen->FirstEntry; entry != nullptr; entry = entry->Next) {
            char offset[16];
            // The offset width comes from the dump format and can differ from the screen: a PHY
            // offset has four digits there and five here.
            std::snprintf(offset, sizeof(offset), format->WideOffset ? "%08x" : "%05x", RegScreenEntryOffset(entry));
            WemStringToUpper(offset);
            if (format->Description) {
                std::fprintf(file, "0x%s  %s  %s\n", offset, entry->Value.Text, entry->Description);
            } else {
                std::fprintf(file, "0x%s  %s\n", offset, entry->Value.Text);
            }
        }
    }
    std::fclose(file);
    WemHideStatusBox();
}

uint16_t WemPromptPhyPage(uint16_t page) { return RegScreenPrompt("Enter PHY Page in Hexadecimal", page); }
uint16_t WemPromptPhyAddress(uint16_t address) {
    return RegScreenPrompt("Enter PHY Address in Hexadecimal", address);
}
uint16_t WemPromptPhyRegisterOffset(uint16_t offset) {
    return RegScreenPrompt("Enter PHY Register Offset in Hexadecimal", offset);
}

// Builds the screen, lays it out once and then repeats drawing and key handling until the user
// leaves. Every key that does not end the loop leads back to a full drawing with fresh register
// reads, so F5 needs no branch of its own.
uint32_t WemShowRegisterScreen(KOP_ADAPTER_HANDLE handle, WEM_REGISTER_DESCRIPTOR* descriptors, uint32_t count,
                               const char* title, uint32_t type, WEM_CALLBACK_KEY* key, uint8_t read_only) {
    if (descriptors == nullptr && count != 0) return KOP_INVALID_PARAMETER;
    Global_WemHelperGlobalAction = 0;
    KOP_ADAPTER_STRUCTURE* record = KopGetAdapterStructure(handle);
    // Without an adapter record the module gets a value that matches none of the tests below, so
    // F8 and F9 answer that they are not supported.
    uint32_t module = record != nullptr ? KopGetDeviceModuleIndex(&record->Location) : 0xFFFFFFFF;
    WEM_REGISTER_SCREEN* screen = WemCreateRegisterScreen(handle, type, 0, title, key, read_only);
    if (screen == nullptr) return 3;
    for (uint32_t i = 0; i < count; ++i) {
        char description[80];
        // Copies the full 80 bytes and then forces a terminator, so a description that fills its
        // field is cut to 79 characters instead of running on. The descriptor's field must be at
        // least this large.
        std::memcpy(description, descriptors[i].Description, sizeof(description));
        description[sizeof(description) - 1] = 0;
        WemAddRegisterScreenEntry(screen, descriptors[i].Offset, descriptors[i].Page, descriptors[i].StartBit,
                                  descriptors[i].Width, descriptors[i].Type, description, 1, 1);
    }
    uint32_t status = WemLayoutRegisterScreen(screen);
    if (status != KOP_SUCCESS) {
        WemFreeRegisterScreen(screen);
        return status;
    }
    const bool phy = type == WEM_REGISTER_PHY;
    for (;;) {
        Global_WemHelperGlobalAction = 0;
        // A drawing that fails starts no focus loop: the screen ends instead of redrawing forever.
        if (_WemDrawRegisterScreen(screen) != KOP_SUCCESS) break;
        uint32_t action = Global_WemHelperGlobalAction;
        // Nothing has the focus on a read-only screen, so the keys are read here and turned into
        // the same action codes. Ordinary characters and unknown keys are skipped without a
        // redraw.
        if (read_only) {
            for (;;) {
                WEM_KEY pressed{};
                if (WemGetKey(&pressed) != KOP_SUCCESS) continue;
                if (pressed.Ordinary) continue;
                if (pressed.Code == WEM_KEY_ESCAPE) {
                    action = kRegScreenEscape;
                    break;
                }
                // The built-in keys are tested before the caller's key, so a callback key with the
                // code of one of them is not reached on a read-only screen.
                if (pressed.Code == WEM_KEY_F3) action = kRegScreenF3;
                else if (pressed.Code == WEM_KEY_F5) action = kRegScreenF5;
                else if (pressed.Code == WEM_KEY_F7) action = kRegScreenF7;
                else if (pressed.Code == WEM_KEY_F8) action = kRegScreenF8;
                else if (pressed.Code == WEM_KEY_F9) action = kRegScreenF9;
                else if (key != nullptr && key->Key == pressed.Code) action = static_cast<uint32_t>(key->Action);
                else continue;
                break;
            }
        }
        // Escape and F3 are also handled ahead of the caller's action, so a callback key whose
        // Action equals one of those codes does not run its callback.
        if (action == kRegScreenEscape) break;
        if (action == kRegScreenF3) {
            _WemDumpRegisterScreen(screen);
        } else if (key != nullptr && action == key->Action) {
            if (key->Callback != nullptr) key->Callback(key);
            // The callback runs first, so leaving this way still completes the caller's work.
            // Without this flag, the next pass shows whatever registers the callback changed.
            if (key->ExitAfterCallback) break;
        } else if (phy && action == kRegScreenF7) {
            Global_PhyPageSelected = WemPromptPhyPage(Global_PhyPageSelected);
        } else if (phy && action == kRegScreenF8) {
            if (module == 0 || module == 3 || module == 5) {
                Global_PhyAddressSelected = WemPromptPhyAddress(Global_PhyAddressSelected);
                // The adapter must have the new address before the next pass, which reads the
                // registers and prints the PHY details again.
                KopSetPhyAddress(handle, Global_PhyAddressSelected);
            } else {
                WemShowMessage("Not Supported by this adapter");
            }
        } else if (phy && action == kRegScreenF9) {
            if (module == 5) {
                Global_PhyStartOffset = WemPromptPhyRegisterOffset(Global_PhyStartOffset);
            } else {
                WemShowMessage("Not Supported by this adapter");
            }
        }
    }
    WemFreeRegisterScreen(screen);
    return status;
}

// The screen type makes every descriptor's own Type and Page count, so one screen can mix
// registers of several kinds. A descriptor whose type has no reader ends the screen at its first
// drawing.
uint32_t WemShowMultipleRegisterScreen(KOP_ADAPTER_HANDLE handle, WEM_REGISTER_DESCRIPTOR* descriptors,
                                       uint32_t count, WEM_CALLBACK_KEY* key, const char* title) {
    return WemShowRegisterScreen(handle, descriptors, count, title, WEM_REGISTER_MULTIPLE, key, 0);
}

uint32_t WemShowMacRegisterScreen(KOP_ADAPTER_HANDLE handle, WEM_REGISTER_DESCRIPTOR* descriptors, uint32_t count,
                                  const char* title) {
    // A null title is an error here, while the indexed and view variants accept it and
    // WemCreateRegisterScreen turns it into an empty one.
    if (descriptors == nullptr || title == nullptr) return KOP_INVALID_PARAMETER;
    return RegScreenShowForced(handle, descriptors, count, title, WEM_REGISTER_MAC, 0);
}

uint32_t WemShowSwitchRegisterScreen(KOP_ADAPTER_HANDLE handle, WEM_REGISTER_DESCRIPTOR* descriptors,
                                     uint32_t count, const char* title) {
    if (descriptors == nullptr || title == nullptr) return KOP_INVALID_PARAMETER;
    return RegScreenShowForced(handle, descriptors, count, title, WEM_REGISTER_SWITCH, 0);
}

uint32_t WemShowIndexedMacRegisterScreen(KOP_ADAPTER_HANDLE handle, WEM_REGISTER_DESCRIPTOR* descriptors,
                                         uint32_t count, const char* title) {
    if (descriptors == nullptr) return KOP_INVALID_PARAMETER;
    return RegScreenShowForced(handle, descriptors, count, title, WEM_REGISTER_INDEXED_MAC, 0);
}

uint32_t WemViewMacRegisterScreen(KOP_ADAPTER_HANDLE handle, WEM_REGISTER_DESCRIPTOR* descriptors, uint32_t count,
                                  const char* title) {
    if (descriptors == nullptr) return KOP_INVALID_PARAMETER;
    // The last argument makes the screen read-only: no control gets the focus and no saving
    // handlers are attached.
    return RegScreenShowForced(handle, descriptors, count, title, WEM_REGISTER_MAC, 1);
}

uint32_t WemViewIndexedMacRegisterScreen(KOP_ADAPTER_HANDLE handle, WEM_REGISTER_DESCRIPTOR* descriptors,
                                         uint32_t count, const char* title) {
    if (descriptors == nullptr) return KOP_INVALID_PARAMETER;
    return RegScreenShowForced(handle, descriptors, count, title, WEM_REGISTER_INDEXED_MAC, 1);
}

uint32_t WemShowPhyRegisterScreen(KOP_ADAPTER_HANDLE handle, const uint32_t* offsets, uint32_t count,
                                  const char* title) {
    return RegScreenShowPhy(handle, offsets, count, title, 0);
}

uint32_t WemViewPhyRegisterScreen(KOP_ADAPTER_HANDLE handle, const uint32_t* offsets, uint32_t count,
                                  const char* title) {
    return RegScreenShowPhy(handle, offsets, count, title, 1);
}

// The caller's descriptors and count are ignored; the handle and title are what it can choose.
uint32_t WemShowGbeMphyRegisterScreen(KOP_ADAPTER_HANDLE handle, WEM_REGISTER_DESCRIPTOR*, uint32_t,
                                      const char* title) {
    // The screen always shows its own six fields, whatever count the caller passes.
    static const struct {
        uint32_t Offset;
        uint8_t StartBit, Width;
        const char* Description;
    } fields[] = {
        {0x24, 28, 1, "GBE_MPHY_ADDR_CTRL.set_pll_enable"}, {0xE0C, 0, 1, "GBE_MPHY_STAT.pll_locked"},
        {0x24, 18, 2, "GBE_MPHY_ADDR_CTLR.resp_stat"},      {0x24, 16, 1, "GBE_MPHY_ADDR_CTLR.busy"},
        {0x24, 0, 16, "GBE_MPHY_ADDR_CTLR.addr"},           {0xE10, 0, 32, "GBE_MPHY_DATA"},
    };
    WEM_REGISTER_DESCRIPTOR descriptors[std::size(fields)] = {};
    // Several fields share one offset, and the drawing reads the register again for each of them,
    // so neighbouring lines can come from slightly different moments. The descriptors can live on
    // the stack because the screen has ended by the time the call returns.
    for (size_t i = 0; i < std::size(fields); ++i) {
        descriptors[i].Offset = fields[i].Offset;
        descriptors[i].StartBit = fields[i].StartBit;
        descriptors[i].Width = fields[i].Width;
        descriptors[i].Type = WEM_REGISTER_MAC;
        std::snprintf(descriptors[i].Description, sizeof(descriptors[i].Description), "%s", fields[i].Description);
    }
    return WemShowRegisterScreen(handle, descriptors, static_cast<uint32_t>(std::size(fields)),
                                 title != nullptr ? title : "", WEM_REGISTER_MAC, nullptr, 0);
}
