// Device selection: the list of the adapters the diagnostics library finds, each line with its
// description, identity and PCI location, with actions to blink an adapter, switch the
// description and (advanced) impersonate another device ID; a line-mode variant with a typed
// number; and the list of an opened adapter's enabled virtual functions.

#include <cstdio>
#include <cstring>
#include <iterator>

#include "kop.h"
#include "kopdeviceids.h"
#include "kopmemory.h"
#include "vrex.h"
#include "wem_i.h"

// Lists adapters for the user to pick from and returns the PCI location of the chosen one.
// WemSelectDeviceEx owns the adapter list: it generates it, runs the screen or the line-mode
// prompt over it, copies the chosen location out and frees it. Both variants return a zero-based
// index, or the item count for leaving; the screen can also return -1, which makes the caller
// build it again. Hot key actions change shared flags while a screen is up, and their effect shows
// in the next one. WemSelectVirtualFunction follows the same pattern over an array it allocates.
uint8_t Global_SelectDeviceAdvanced = 0;
// When 0, WemSelectDeviceEx returns a sole adapter without asking.
uint8_t Global_ShowSelectOnOneDevice = 1;
uint8_t Global_ShowInterfaceNameAsDescription = 0;
// Set by _WemSelectDeviceImpersonate and cleared before each screen by WemSelectDeviceEx, which
// generates the adapter list again when it finds the flag set.
uint8_t Global_Impersonated = 0;

namespace {

constexpr uint32_t SELECT_DESCRIPTION_SIZE = 50;
constexpr uint32_t SELECT_CLASS_NAME_SIZE = 80;
constexpr size_t SELECT_DESCRIPTION_WIDTH = 54;
constexpr size_t SELECT_UNSUPPORTED_WIDTH = 42;

// Indexed by base class, so 2 gives Network Controller; WemGetPciClassName answers Unknown Device
// for 10 and above.
const char* const SelectPciClassNames[] = {
    "Legacy Device",     "Mass storage controller", "Network Controller", "Display Adapter",
    "Multimedia Device", "Memory Controller",       "Bridge Device",      "Simple Communication Controller",
    "System Device",     "USB Device",
};

}  // namespace

void WemSetSelectDeviceAdvanced(uint8_t advanced) { Global_SelectDeviceAdvanced = advanced; }

void WemSetShowSelectOnOneDevice(uint8_t show) { Global_ShowSelectOnOneDevice = show; }

// Builds a temporary list just to count it, so each call repeats the search for devices.
uint32_t WemGetAdapterCount(uint32_t selector) {
    VREX_ADAPTER_NODE* list = nullptr;
    VrexGenerateAdapterList(selector, 0, &list);
    uint32_t count = VrexGetAdapterCount(list);
    VrexFreeAdapterList(&list);
    return count;
}

// *length goes in as the buffer size, which must be at least 80, and comes out as the length of
// the name. With a smaller size or a null pointer nothing is written, not even an empty string.
void WemGetPciClassName(uint32_t base_class, char* name, uint32_t* length) {
    if (name == nullptr || length == nullptr || *length < SELECT_CLASS_NAME_SIZE) return;
    const char* text = base_class < std::size(SelectPciClassNames) ? SelectPciClassNames[base_class] : "Unknown Device";
    std::snprintf(name, *length, "%s", text);
    *length = static_cast<uint32_t>(std::strlen(name));
}

// The buffer must hold length + 1 bytes, as the terminator moves to text[length]: "ab" padded to 5
// with '.' becomes "ab...". Text that is already that long is left as it is, not cut.
void WemPadString(char* text, uint32_t length, char fill) {
    if (text == nullptr) return;
    size_t current = std::strlen(text);
    if (current >= length) return;
    std::memset(text + current, fill, length - current);
    text[length] = 0;
}

void WemPrintToolVersion(const char* version) { std::printf("\nTool version: %s\n", version ? version : ""); }

// The line of an adapter: number, description, vendor and device ID, bus, device and function.
// `line` holds at least 80 bytes.
void _WemBuildSelectDeviceLine(uint32_t number, const char* description, uint32_t base_class, uint16_t vendor_id,
                               uint16_t device_id, const KOP_DEVICE_LOCATION* location, char* line) {
    char text[160];
    if (std::strstr(description, "Unknown Device") != nullptr) {
        char class_name[SELECT_CLASS_NAME_SIZE];
        uint32_t length = sizeof(class_name);
        WemGetPciClassName(base_class, class_name, &length);
        std::snprintf(text, sizeof(text), " %-2.2u) Unsupported %s", number, class_name);
        WemPadString(text, SELECT_UNSUPPORTED_WIDTH, ' ');
    } else {
        // A number up to 99 takes 5 characters, as in " 01) ", and the description at most 49.
        // Together they make the 54 of SELECT_DESCRIPTION_WIDTH, so the IDs of these lines stand
        // below each other.
        std::snprintf(text, sizeof(text), " %-2.2u) %.49s", number, description);
        WemPadString(text, SELECT_DESCRIPTION_WIDTH, ' ');
    }
    // The first 32 bits of the location hold the bus in bits 0-7, the device in bits 8-12 and the
    // function in bits 13-15: 0x2103 prints as 3:01.1.
    uint32_t packed = 0;
    std::memcpy(&packed, location, sizeof(packed));
    char full[200];
    std::snprintf(full, sizeof(full), "%s %04X-%04X  %3u:%02u.%01u ", text, vendor_id, device_id, packed & 0xFF,
                  (packed >> 8) & 0x1F, (packed >> 13) & 0x7);
    // Cut to 79 characters so that the text and its terminator fit the caller's 80 bytes.
    size_t length = strnlen(full, 79);
    std::memcpy(line, full, length);
    line[length] = 0;
}

namespace {

constexpr uint32_t SELECT_MANY_ADAPTERS = 18;
constexpr uint8_t SELECT_VISIBLE_ROWS = 17;
constexpr uint8_t SELECT_TOP = 3;
constexpr uint8_t SELECT_LEFT = 1;
// The length of a padded device line: 54 for number and description, then 21 for IDs and location.
// Exit is thus as wide as those items.
constexpr size_t SELECT_EXIT_WIDTH = 75;
constexpr uint32_t SELECT_BLINK_INIT_FLAGS = 0x60000000;
constexpr uint32_t SELECT_BLINK_ROUNDS = 10;
constexpr uint32_t SELECT_BLINK_PERIOD_MS = 250;
constexpr uint32_t SELECT_MAC_TYPE_MULTI_LED = 0x45;
constexpr uint32_t SELECT_MAC_TYPE_MULTI_LED_MEDIA = 0x46;
constexpr uint32_t SELECT_MULTI_LED_MEDIA_TYPE = 3;
constexpr uint32_t SELECT_TEXT_ENTRY_SIZE = 5;
// Device IDs the impersonate prompt offers.
constexpr uint16_t SelectCommonDeviceIds[] = {0x1000, 0x1002, 0x2000, 0x2001, 0x3200};

uint32_t SelectPacked(const KOP_DEVICE_LOCATION* location) {
    uint32_t packed = 0;
    std::memcpy(&packed, location, sizeof(packed));
    return packed;
}

// Bus, device and function (bits 0-15); the segment is not compared.
bool SelectSameFunction(const KOP_DEVICE_LOCATION* a, const KOP_DEVICE_LOCATION* b) {
    return (SelectPacked(a) & 0xFFFF) == (SelectPacked(b) & 0xFFFF);
}

// Splits the location into two 64-bit values, the form _VrexInitializeAdapterNode takes; the
// structure must therefore be at least 16 bytes long.
void SelectHalves(const KOP_DEVICE_LOCATION* location, uint64_t* low, uint64_t* high) {
    std::memcpy(low, location, sizeof(*low));
    std::memcpy(high, reinterpret_cast<const uint8_t*>(location) + sizeof(*low), sizeof(*high));
}

const char* SelectDeviceName(uint16_t device_id) {
    for (const auto& row : Global_KopDeviceIdTable) {
        if (row.VendorId == KOP_MAKER_VENDOR_ID && row.DeviceId == device_id) return row.Name;
    }
    return "";
}

// The description of a node: interface or branding name, or the in-use mark.
void SelectDescription(const KOP_DEVICE_LOCATION* location, const KOP_DEVICE_LOCATION* in_use, char* description) {
    description[0] = 0;
    uint32_t length = SELECT_DESCRIPTION_SIZE;
    // The in-use mark wins over both kinds of name. Its 49 characters just fill the 50-byte
    // description, so a longer text would be cut.
    if (in_use != nullptr && SelectSameFunction(location, in_use)) {
        std::snprintf(description, SELECT_DESCRIPTION_SIZE, "%s", "*** Currently in-use adapter - do not select! ***");
    } else if (Global_ShowInterfaceNameAsDescription) {
        KopGetDeviceConnectionNameString(location, description, &length);
    } else {
        KopGetDeviceBrandingString(location, description, &length);
    }
    description[SELECT_DESCRIPTION_SIZE - 1] = 0;
}

// The line of a list node.
void SelectNodeLine(VREX_ADAPTER_NODE* node, uint32_t number, const KOP_DEVICE_LOCATION* in_use, char* line) {
    const KOP_DEVICE_LOCATION* location = VrexGetAdapterLocation(node);
    const uint8_t* information = VrexGetDeviceInformation(node);
    uint16_t vendor_id = 0, device_id = 0;
    // The information starts with the vendor ID in bytes 0-1 and the device ID in bytes 2-3; a
    // KOP_DEVICE, needed here for its base class, lies at VREX_PCI_HEADER_SIZE.
    std::memcpy(&vendor_id, information, sizeof(vendor_id));
    std::memcpy(&device_id, information + 2, sizeof(device_id));
    KOP_DEVICE device{};
    std::memcpy(&device, information + VREX_PCI_HEADER_SIZE, sizeof(device));
    char description[SELECT_DESCRIPTION_SIZE];
    SelectDescription(location, in_use, description);
    _WemBuildSelectDeviceLine(number, description, device.BaseClass, vendor_id, device_id, location, line);
}

// Must be added after the adapters: its index then equals their count, which is the value the
// callers take as leaving.
void SelectAddExitItem(WEM_SELECTION_SCREEN* screen) {
    char text[SELECT_EXIT_WIDTH + 1] = "     Exit";
    WemPadString(text, SELECT_EXIT_WIDTH, ' ');
    WemAddSelectionItem(screen, text, 0, 'X', nullptr);
}

// The common frame of a list screen; false when the screen could not be set up.
bool SelectBeginScreen(WEM_SELECTION_SCREEN* screen, uint32_t count, const char* plain_title,
                       const char* counted_title) {
    WemClearDesktop();
    if (WemInitializeSelectionScreen(screen) != KOP_SUCCESS) return false;
    WemSetSelectionBorder(screen, 0, 255, 255);
    screen->Centred = 0;
    screen->Top = SELECT_TOP;
    screen->Left = SELECT_LEFT;
    WemSetHotKeyHighlight(screen, 1);
    char title[80];
    // From 18 adapters on, counted_title is used as the format string, so it must contain exactly
    // one integer conversion; plain_title is printed as mere text.
    if (count >= SELECT_MANY_ADAPTERS) {
        std::snprintf(title, sizeof(title), counted_title, count);
    } else {
        std::snprintf(title, sizeof(title), "%s", plain_title);
    }
    WemSetSelectionScreenTitle(screen, title);
    // Has to come before Top and Left change below, since the frame and the header are placed from
    // their present values of 3 and 1.
    _WemDrawSelectDeviceFrame(screen, count, title);
    WemSetSelectionScreenSize(screen, SELECT_VISIBLE_ROWS, 0);
    // The list goes inside the frame, below the header; a scrolling list (the items and Exit
    // exceed the visible rows) keeps its upper mark off the header too.
    bool scrolling = count + 1 > SELECT_VISIBLE_ROWS + 1u;
    // With 17 adapters or fewer the list starts at row 4; with 18, count + 1 is 19, more than 18,
    // and it starts at row 5.
    screen->Top = static_cast<uint8_t>(SELECT_TOP + 1 + (scrolling ? 1 : 0));
    screen->Left = SELECT_LEFT + 1;
    return true;
}

int32_t SelectRunScreen(WEM_SELECTION_SCREEN* screen) {
    screen->Current = 0;
    // Stays -1 unless the screen stores an index; the callers take -1 as a request to build the
    // screen again.
    uint32_t chosen = static_cast<uint32_t>(-1);
    _WemShowSelectionScreen(screen, &chosen);
    WemFreeSelectionScreen(screen);
    return static_cast<int32_t>(chosen);
}

}  // namespace

void _WemDrawSelectDeviceFrame(WEM_SELECTION_SCREEN* screen, uint32_t count, const char* title) {
    const WEM_COLOR_SCHEME* scheme = WemGetColorScheme();
    uint8_t shadow = scheme->Shadow;
    WEM_WINDOW window{};
    window.UseScheme = 1;
    window.Top = static_cast<uint8_t>(screen->Top - 1);
    // Grows with the list up to 16 adapters and then stays fixed: with a Shadow of 0, 4 adapters
    // give row 4 + 6 - 1 = 9, and 20 give 23 - 1 = 22.
    window.Bottom = static_cast<uint8_t>((count <= 16 ? count + 6 : 23) + shadow - 1);
    window.Left = screen->Left;
    window.Right = static_cast<uint8_t>(shadow - 2 * screen->Left + 79);
    window.Title = title;
    WemDrawWindow(&window);
    uint32_t foreground = WemGetForegroundColor();
    uint32_t background = WemGetBackgroundColor();
    WemSetForegroundColor(scheme->HotKeyForeground);
    WemSetBackgroundColor(scheme->Background);
    WemPrintAt(screen->Top, static_cast<uint8_t>(screen->Left + 2),
               "Num Description                                       Device-Id  Location");
    uint8_t bottom = WemGetBottomRow();
    if (Global_SelectDeviceAdvanced) {
        WemPrintAt(static_cast<uint8_t>(bottom - 1), 1,
                   " Select = Up/Down/[Enter]   Exit = X    Blink Adapter = B   Impersonate = I");
    } else {
        WemPrintAt(static_cast<uint8_t>(bottom - 1), 1,
                   "    Select = Up/Down   Action = [Enter]    Exit = X    Blink Adapter = B");
    }
    WemPrintAt(bottom, 1, "    Switch Description = N");
    WemSetForegroundColor(foreground);
    WemSetBackgroundColor(background);
}

// Opens the adapter just for the blinking and releases it afterwards. The context is the adapter
// list given to WemAddHotKey, and the index picks the node in it.
void _WemSelectDeviceBlink(void* context, uint32_t index) {
    auto* list = static_cast<VREX_ADAPTER_NODE*>(context);
    VREX_ADAPTER_NODE* node = VrexGetAdapterListItem(list, index);
    if (node == nullptr) return;
    const KOP_DEVICE_LOCATION* location = VrexGetAdapterLocation(node);
    if (!KopIsDeviceSupported(location)) {
        WemMessageBox("This device is not a supported network adapter", WEM_BOX_OK, WEM_BOX_COLOR_SCHEME);
        return;
    }
    // A node that already has a handle is left alone; otherwise the release at the end would give
    // up an adapter that this function did not open.
    if (VrexGetAdapterHandle(node) != nullptr) return;
    uint32_t module = KopGetDeviceModuleIndex(location);
    uint32_t flags = module == 5 || module == 7 ? SELECT_BLINK_INIT_FLAGS : 0;
    uint64_t low = 0, high = 0;
    SelectHalves(location, &low, &high);
    if (_VrexInitializeAdapterNode(low, high, nullptr, 1, flags, node) != KOP_SUCCESS ||
        VrexGetAdapterHandle(node) == nullptr) {
        WemShowError("Adapter could not be initialized for blinking");
        return;
    }
    KOP_ADAPTER_HANDLE handle = VrexGetAdapterHandle(node);
    WemShowStatusBox("Blinking Adapter, press [ESC] to stop..", 0, 0, 255, 255);
    uint32_t mac_type = 0;
    // The MAC type is read from the first four bytes of the adapter structure, so this depends on
    // its place there.
    std::memcpy(&mac_type, KopGetAdapterStructure(handle), sizeof(mac_type));
    if (mac_type == SELECT_MAC_TYPE_MULTI_LED ||
        (mac_type == SELECT_MAC_TYPE_MULTI_LED_MEDIA && KopGetMediaType(handle) == SELECT_MULTI_LED_MEDIA_TYPE)) {
        KopBlinkAdapterLeds(handle, 1, SELECT_BLINK_PERIOD_MS);
    } else {
        for (uint32_t round = 0; round < SELECT_BLINK_ROUNDS; round++) {
            KopBlinkAdapterLed(handle, 1, SELECT_BLINK_PERIOD_MS);
            WEM_KEY key{};
            // The poll does not wait for a key, so the rounds go on without one. Escape is seen
            // only between rounds, after the current blink call has returned.
            if (WemPollKey(&key) == KOP_SUCCESS && key.Code == WEM_KEY_ESCAPE && key.Ordinary == 0) break;
        }
    }
    WemHideStatusBox();
    VrexReleaseAdapter(node);
}

void _WemSelectDeviceImpersonate(void* context, uint32_t index) {
    auto* list = static_cast<VREX_ADAPTER_NODE*>(context);
    VREX_ADAPTER_NODE* node = VrexGetAdapterListItem(list, index);
    if (node == nullptr) return;
    uint8_t* information = VrexGetDeviceInformation(node);
    const KOP_DEVICE_LOCATION* location = VrexGetAdapterLocation(node);
    uint16_t vendor_id = 0, device_id = 0;
    std::memcpy(&vendor_id, information, sizeof(vendor_id));
    std::memcpy(&device_id, information + 2, sizeof(device_id));
    char prompt[600];
    int used = std::snprintf(prompt, sizeof(prompt),
                             "Enter the device ID (hexadecimal) this device is to be treated as. The vendor ID is set "
                             "automatically to the maker's PCI vendor ID (%04X). Common device IDs:",
                             KOP_MAKER_VENDOR_ID);
    for (uint16_t common : SelectCommonDeviceIds) {
        // snprintf returns the length it wanted to write, so used can pass the end of the buffer.
        // Without this check the subtraction below would wrap round to a huge size and the next
        // write would land outside the prompt.
        if (used < 0 || static_cast<size_t>(used) >= sizeof(prompt)) break;
        used += std::snprintf(prompt + used, sizeof(prompt) - static_cast<size_t>(used), "\n%04X %s", common,
                              SelectDeviceName(common));
    }
    char current[8];
    std::snprintf(current, sizeof(current), "%04X", device_id);
    const char* answer = WemInputBox(prompt, current, 1, WEM_BOX_COLOR_SCHEME);
    if (answer == nullptr || answer[0] == 0) return;
    uint16_t new_id = static_cast<uint16_t>(WemHexTextToValue(answer));
    // The call is skipped when the device already has this ID and the maker's vendor ID; the flag
    // at the end is set all the same, so the list is generated again either way.
    if (new_id != device_id || vendor_id != KOP_MAKER_VENDOR_ID) {
        KopImpersonateDevice(location, new_id, information + VREX_PCI_HEADER_SIZE);
        WemShowMessage("The device has been set to device id 0x%04x. Press [ESC] at the device selection screen if "
                       "you wish to refresh the device listing",
                       new_id);
    }
    Global_Impersonated = 1;
}

// Flips the flag first, so the message tells the new state. The lines on screen were built with
// the old one and change only when the screen is built again.
void _WemSelectDeviceSwitchInterfaceNameAsDescription(void*, uint32_t) {
    Global_ShowInterfaceNameAsDescription = Global_ShowInterfaceNameAsDescription ? 0 : 1;
    WemMessageBox(Global_ShowInterfaceNameAsDescription
                      ? "Showing friendly interface name as description.\nRefresh selection window using ESC."
                      : "Showing branding name as description.\nRefresh selection window using ESC.",
                  WEM_BOX_OK, WEM_BOX_COLOR_SCHEME);
}

// Returns the index of the chosen adapter, count for Exit or when the screen could not be set up,
// and -1 when nothing was chosen. Items are added in list order, because the caller uses the index
// to find the node.
int32_t _WemSelectDeviceScreen(VREX_ADAPTER_NODE* list, uint32_t count, const KOP_DEVICE_LOCATION* in_use) {
    WEM_SELECTION_SCREEN screen{};
    if (!SelectBeginScreen(&screen, count, "[Select a Device]", "[Select a Device (%d found)]")) {
        return static_cast<int32_t>(count);
    }
    WemAddHotKey(&screen, _WemSelectDeviceBlink, 'b', list);
    WemAddHotKey(&screen, _WemSelectDeviceSwitchInterfaceNameAsDescription, 'n', list);
    if (Global_SelectDeviceAdvanced) WemAddHotKey(&screen, _WemSelectDeviceImpersonate, 'i', list);
    for (uint32_t index = 0; index < count; index++) {
        char line[80];
        SelectNodeLine(VrexGetAdapterListItem(list, index), index + 1, in_use, line);
        WemAddSelectionItem(&screen, line, 0, 0, nullptr);
    }
    SelectAddExitItem(&screen);
    return SelectRunScreen(&screen);
}

// Never returns -1, so the loop in WemSelectDeviceEx runs once in line mode. "exit" and "quit"
// return count; other input that is not a number from 1 to count brings the prompt back.
int32_t _WemSelectDeviceText(VREX_ADAPTER_NODE* list, uint32_t count) {
    WemClearScreen();
    for (uint32_t index = 0; index < count; index++) {
        char line[80];
        SelectNodeLine(VrexGetAdapterListItem(list, index), index + 1, nullptr, line);
        std::puts(line);
    }
    for (;;) {
        std::printf("\n");
        std::printf(KopIsDriverlessMode() ? "Enter Device Number or 'exit' to quit (Driverless Mode): "
                                          : "Enter Device Number or 'exit' to quit: ");
        // The prompt does not end in a newline, so without the flush it could stay in the output
        // buffer while the user is expected to type.
        std::fflush(stdout);
        char answer[80] = "";
        WemEditString(answer, SELECT_TEXT_ENTRY_SIZE, WEM_EDIT_MODE_ANY, 0, 0);
        if (WemStringCompareNoCase(answer, "exit") == 0 || WemStringCompareNoCase(answer, "quit") == 0) {
            return static_cast<int32_t>(count);
        }
        if (WemIsDecimalString(answer)) {
            uint64_t number = WemDecimalTextToValue(answer);
            // Shown numbers start at 1 and indexes at 0: with 3 adapters, 3 returns 2, while 0 and
            // 4 are refused.
            if (number >= 1 && number <= count) return static_cast<int32_t>(number - 1);
        }
    }
}

uint32_t WemSelectDeviceEx(uint32_t selector, const KOP_DEVICE_LOCATION* in_use, KOP_DEVICE_LOCATION* location) {
    if (location == nullptr) return KOP_INVALID_PARAMETER;
    // Cleared first, so on a later failure or exit the caller holds an all-zero location.
    std::memset(location, 0, sizeof(*location));
    VREX_ADAPTER_NODE* list = nullptr;
    uint32_t status = VrexGenerateAdapterList(selector, 0, &list);
    uint32_t count = VrexGetAdapterCount(list);
    // A failed search and an empty one end alike, with a message and WEM_USER_EXIT.
    if (status != KOP_SUCCESS || count == 0) {
        if (Global_InitializeGraphics) {
            WemMessageBox("No devices located", WEM_BOX_OK, WEM_BOX_COLOR_SCHEME);
        } else {
            std::printf("\nNo device located");
        }
        VrexFreeAdapterList(&list);
        return WEM_USER_EXIT;
    }
    if (count == 1 && !Global_ShowSelectOnOneDevice) {
        std::memcpy(location, VrexGetAdapterLocation(list), sizeof(*location));
        VrexFreeAdapterList(&list);
        return KOP_SUCCESS;
    }
    int32_t result;
    do {
        Global_Impersonated = 0;
        result = Global_InitializeGraphics ? _WemSelectDeviceScreen(list, count, in_use)
                                           : _WemSelectDeviceText(list, count);
        // The old list was made before the ID changed, so it is replaced before the next screen or
        // the final lookup. The count is taken again because the new list may differ in length.
        if (Global_Impersonated) {
            VrexFreeAdapterList(&list);
            VrexGenerateAdapterList(selector, 0, &list);
            count = VrexGetAdapterCount(list);
        }
    } while (result == -1);
    status = WEM_USER_EXIT;
    if (result >= 0 && static_cast<uint32_t>(result) < count) {
        VREX_ADAPTER_NODE* node = VrexGetAdapterListItem(list, static_cast<uint32_t>(result));
        if (node == nullptr) {
            status = WEM_ALLOCATION_FAILED;
        } else {
            // Copied out while the list still exists, as the node goes with it in the free below.
            std::memcpy(location, VrexGetAdapterLocation(node), sizeof(*location));
            status = KOP_SUCCESS;
        }
    }
    VrexFreeAdapterList(&list);
    return status;
}

uint32_t WemSelectDevice(uint32_t selector, KOP_DEVICE_LOCATION* location) {
    return WemSelectDeviceEx(selector, nullptr, location);
}

// Same return values as _WemSelectDeviceScreen, with the index counting into locations.
int32_t _WemSelectVirtualFunctionScreen(const KOP_DEVICE_LOCATION* locations, uint32_t count) {
    WEM_SELECTION_SCREEN screen{};
    if (!SelectBeginScreen(&screen, count, "[Select a Virtual Function]", "[Select a Virtual Function (%d found)]")) {
        return static_cast<int32_t>(count);
    }
    for (uint32_t index = 0; index < count; index++) {
        char description[SELECT_DESCRIPTION_SIZE] = "";
        uint32_t length = SELECT_DESCRIPTION_SIZE;
        KopGetDeviceBrandingString(&locations[index], description, &length);
        description[SELECT_DESCRIPTION_SIZE - 1] = 0;
        // Zeroed first, so that a query that fills in nothing shows as 0000-0000 instead of stray
        // memory.
        KOP_DEVICE device{};
        KopGetDeviceInformation(locations[index], &device);
        char line[80];
        _WemBuildSelectDeviceLine(index + 1, description, device.BaseClass, device.VendorId, device.DeviceId,
                                  &locations[index], line);
        WemAddSelectionItem(&screen, line, 0, 0, nullptr);
    }
    SelectAddExitItem(&screen);
    return SelectRunScreen(&screen);
}

// Scans twice: once for the number, once to fill an array of that size. No enabled functions, no
// memory and a null location all return KOP_INVALID_PARAMETER.
uint32_t WemSelectVirtualFunction(KOP_ADAPTER_HANDLE handle, KOP_DEVICE_LOCATION* location) {
    if (location == nullptr) return KOP_INVALID_PARAMETER;
    std::memset(location, 0, sizeof(*location));
    // The size query: an array with no room, so that the family reports how many there are.
    KOP_DEVICE_LOCATION no_room[1]{};
    uint32_t count = 0;
    KopScanForEnabledVirtualDevices(handle, no_room, &count);
    if (count == 0) return KOP_INVALID_PARAMETER;
    auto* locations =
        static_cast<KOP_DEVICE_LOCATION*>(KopAllocateMemory(count * sizeof(KOP_DEVICE_LOCATION), __FILE__, __LINE__));
    if (locations == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t listed = count;
    KopScanForEnabledVirtualDevices(handle, locations, &listed);
    // The second scan may report fewer functions than the first, and then only that many are
    // shown. A higher number is ignored, as the array has room for just the first count.
    if (listed < count) count = listed;
    int32_t result;
    do {
        result = _WemSelectVirtualFunctionScreen(locations, count);
    } while (result == -1);
    uint32_t status = WEM_USER_EXIT;
    if (result >= 0 && static_cast<uint32_t>(result) < count) {
        std::memcpy(location, &locations[result], sizeof(*location));
        status = KOP_SUCCESS;
    }
    KopFreeMemory(locations, __FILE__, __LINE__);
    return status;
}
