// Single-register screens: a small window of hexadecimal address fields and one value field for
// a PHY, VBUS sideband, mPHY, analog or I2C combined register, re-read after every Enter; and
// the menu that switches the adapter's mPHY between its modes.

#include <cstdio>
#include <cstring>

#include "kopadapter.h"
#include "kopdispatch.h"
#include "kopflashdisp.h"
#include "kopmemory.h"
#include "wem_i.h"

namespace {

// Shows one hardware register at a time as a small form of hexadecimal fields. Each register
// function supplies a field table, a layout and a lambda that fetches the register, and SingleRun
// does the rest: it draws the fields, gives the first one the focus, stores the edited text back
// into the variables and reads again, until the escape code turns up in
// Global_WemHelperGlobalAction. The selections live partly in globals and partly in a local
// offset, and both are set afresh on entry. The mode menu stands apart from that loop and calls
// one mode function per choice.
constexpr uint16_t kSingleEscape = 0x00FE;
constexpr uint32_t kSingleFirstTenGigFamily = 2;

// Width is both the number of digits shown and the size of the variable, so the two have to agree:
// 4 digits go with at least 16 bits behind Variable.
struct SingleField {
    const char* Label;
    uint8_t Width;
    void* Variable;  // u8, u16 or u32 by the width (2, 4, 8 digits); null for the value field
};

struct SingleLayout {
    uint8_t Top, Left, Bottom, Right;
    const char* Title;
    uint8_t FieldColumn, LabelColumn, FirstRow, ExitRow;
};

// Reads just the bytes the width stands for. Any width other than 2 or 4 is taken as 32 bits, and
// memcpy spares the code any assumption about the type behind the pointer.
uint32_t SingleLoad(const void* variable, uint8_t width) {
    if (width == 2) return *static_cast<const uint8_t*>(variable);
    if (width == 4) {
        uint16_t word;
        std::memcpy(&word, variable, sizeof(word));
        return word;
    }
    uint32_t dword;
    std::memcpy(&dword, variable, sizeof(dword));
    return dword;
}

// Counterpart of SingleLoad. A value too large for the field loses its upper digits: 0x1234 stored
// with width 2 becomes 0x34, and the neighbouring bytes stay as they were.
void SingleStore(void* variable, uint8_t width, uint32_t value) {
    if (width == 2) {
        *static_cast<uint8_t*>(variable) = static_cast<uint8_t>(value);
    } else if (width == 4) {
        uint16_t word = static_cast<uint16_t>(value);
        std::memcpy(variable, &word, sizeof(word));
    } else {
        std::memcpy(variable, &value, sizeof(value));
    }
}

// Runs one screen. value_index is the field of the register value; read fetches the register with
// the current selections and answers false when it failed (the last value read stays).
template <typename Read>
uint32_t SingleRun(KOP_ADAPTER_HANDLE handle, const SingleLayout& layout, SingleField* fields, uint32_t count,
                   uint32_t value_index, uint32_t* offset, uint8_t offset_width, WEM_CONTROL_OPERATION lost_focus,
                   WEM_CONTROL_OPERATION select, Read read) {
    auto* controls =
        static_cast<WEM_CONTROL*>(KopAllocateMemory(static_cast<uint32_t>(count * sizeof(WEM_CONTROL)), __FILE__, __LINE__));
    if (controls == nullptr) {
        WemMessageBox("Memory Allocation Failed!", WEM_BOX_OK, WEM_BOX_COLOR_SCHEME);
        return WEM_ALLOCATION_FAILED;
    }
    uint32_t value = 0;
    WemClearDesktop();
    // The first read comes before the fields are drawn, so the form opens with a real value. If it
    // fails, value keeps its initial 0.
    read(*offset, &value);
    WEM_WINDOW window{};
    window.Top = layout.Top;
    window.Left = layout.Left;
    window.Bottom = layout.Bottom;
    window.Right = layout.Right;
    window.UseScheme = 1;
    window.Title = layout.Title;
    WemDrawWindow(&window);
    WemSetForegroundColor(WemGetSchemeForeground());
    WemSetBackgroundColor(WemGetSchemeBackground());
    for (uint32_t i = 0; i < count; ++i) {
        // Fields sit on every second row. With FirstRow 9 and three fields the rows are 9, 11 and
        // 13, so ExitRow has to lie below the last of them.
        uint8_t row = static_cast<uint8_t>(layout.FirstRow + 2 * i);
        WemPrintAt(row, layout.LabelColumn, "%s", fields[i].Label);
        WEM_CONTROL* control = &controls[i];
        WemInitializeControl(control, WEM_CONTROL_SELECTABLE, 1);
        control->Row = row;
        control->Column = layout.FieldColumn;
        control->Width = fields[i].Width;
        control->EscapeAction = _WemControlEscapeAction;
        control->Foreground = WemGetSchemeHotKeyForeground();
        // Up and Down form a ring: with three fields, Up from field 0 leads to field 2 and Down
        // from field 2 leads back to field 0.
        control->Up = &controls[i == 0 ? count - 1 : i - 1];
        control->Down = &controls[i + 1 == count ? 0 : i + 1];
        // The value field gets the screen's own handlers, with the adapter in Data and the current
        // offset in UserValue. The other fields share one popup editor and carry their variable in
        // Owner.
        if (i == value_index) {
            control->LostFocus = lost_focus;
            control->SelectAction = select;
            control->Data = handle;
            control->UserValue = *offset;
        } else {
            control->SelectAction = _WemBufScreenHexEditControlPopUp;
            control->Owner = fields[i].Variable;
        }
    }
    WemPrintAt(layout.ExitRow, layout.LabelColumn, "[ESC] to Exit");
    // Cleared before the loop because an escape code left by an earlier screen would end this one
    // before it was shown.
    Global_WemHelperGlobalAction = 0;
    while (Global_WemHelperGlobalAction != kSingleEscape) {
        for (uint32_t i = 0; i < count; ++i) {
            WEM_CONTROL* control = &controls[i];
            // The value field has no variable, so its text comes from the last successful read.
            // The others are reloaded from their variables, which also brings the text back to its
            // full width.
            uint32_t shown = i == value_index ? value : SingleLoad(fields[i].Variable, fields[i].Width);
            // Pads with zeros to the field width: 0x1A in a four-digit field shows as 001A. The
            // width is capped at 8, the digits of a 32-bit value.
            std::snprintf(control->Text, sizeof(control->Text), "%0*X",
                          static_cast<int>(fields[i].Width > 8 ? 8 : fields[i].Width), shown);
            control->Draw(control);
        }
        // Interaction runs inside this call. The loop goes on once it returns, and only then is
        // the text of the controls taken over.
        controls[0].GotFocus(&controls[0]);
        for (uint32_t i = 0; i < count; ++i) {
            // Skipped because Variable is null here. What was typed into the value field is not
            // picked up by this loop; the next pass draws it from value again.
            if (i == value_index) continue;
            SingleStore(fields[i].Variable, fields[i].Width, static_cast<uint32_t>(WemHexTextToValue(controls[i].Text)));
        }
        // The offset field is the variable the offset points at.
        *offset = SingleLoad(offset, offset_width);
        // Keeps the value field's handlers in step with the offset just entered; without this they
        // would still find the previous one in UserValue.
        controls[value_index].UserValue = *offset;
        // On escape the edits above have already been stored, but the register is not read once
        // more for a screen that is about to close.
        if (Global_WemHelperGlobalAction != kSingleEscape) read(*offset, &value);
    }
    KopFreeMemory(controls, __FILE__, __LINE__);
    return KOP_SUCCESS;
}

}  // namespace

uint32_t WemShowPhyRegister(KOP_ADAPTER_HANDLE handle) {
    const uint32_t family = KopGetAdapterFamily(handle);
    const bool ten_gig = family == kSingleFirstTenGigFamily;
    // Families 2 and 3 start at 1 and the rest at 0. Family 3 shares only this starting value; it
    // still reads by page like the others.
    Global_PhyPageSelected = (ten_gig || family == 3) ? 1 : 0;
    uint32_t offset = 0;
    SingleField fields[] = {
        {ten_gig ? "     Device ID" : "      PHY Page", 4, &Global_PhyPageSelected},
        {"        Offset", 4, &offset},
        {"Register Value", 4, nullptr},
    };
    // Labels are 14 characters wide. Starting at column 31 they end at 44, which leaves one blank
    // before the field at 46, and four digits end at 49, inside the right edge at 51.
    SingleLayout layout{7, 28, 16, 51, "[PHY Register]", 46, 31, 9, 15};
    return SingleRun(handle, layout, fields, 3, 2, &offset, 4, _WemPhyEditControlHexValidateAndSave,
                     _WemPhyHexEditControlPopUp, [&](uint32_t reg, uint32_t* value) {
                         uint16_t word = 0;
                         uint32_t status;
                         if (ten_gig) {
                             // Here the device is selected in a separate step before the read. If
                             // that fails, the read is skipped, since it would go to whichever
                             // device was selected before.
                             status = KopSetPhyDevice(handle, Global_PhyPageSelected);
                             if (status == KOP_SUCCESS) status = KopReadPhyRegister16(handle, reg & 0xFFFF, &word);
                         } else {
                             // On the other families the page travels with the read itself, so no
                             // selection has to come first.
                             status = KopReadPhyRegister16Ex(handle, Global_PhyPageSelected, reg & 0xFFFF, &word);
                         }
                         if (status == KOP_SUCCESS) *value = word;
                     });
}

uint32_t WemShowVbusSbRegister(KOP_ADAPTER_HANDLE handle) {
    Global_VbusAddressSelected = 0;
    uint32_t offset = 0;
    SingleField fields[] = {
        {"  VBUS Address", 8, &Global_VbusAddressSelected},
        {"        Offset", 8, &offset},
        {"Register Value", 8, nullptr},
    };
    SingleLayout layout{0, 0, 9, 27, "[VBUS SB Register]", 18, 3, 2, 8};
    // Both address and offset are full 32-bit fields, so reg goes to the read unmasked. The offset
    // width of 8 has to match the width in the field table.
    return SingleRun(handle, layout, fields, 3, 2, &offset, 8, _WemVbusSBEditControlHexValidateAndSave,
                     _WemVbusSBHexEditControlPopUp, [&](uint32_t reg, uint32_t* value) {
                         uint32_t read = 0;
                         if (KopReadSBVbusRegister32(handle, reg, Global_VbusAddressSelected, &read) == KOP_SUCCESS) {
                             *value = read;
                         }
                     });
}

uint32_t WemShowMphyRegister(KOP_ADAPTER_HANDLE handle) {
    uint32_t offset = 0;
    SingleField fields[] = {
        {"        Offset", 4, &offset},
        {"Register Value", 8, nullptr},
    };
    SingleLayout layout{2, 0, 9, 28, "[mPHY Register]", 18, 3, 4, 8};
    // There is no page or address to choose, so the form has two fields and the value is at index
    // 1. The offset has 16 bits while the value has 32.
    return SingleRun(handle, layout, fields, 2, 1, &offset, 4, _WemMphyEditControlHexValidateAndSave,
                     _WemMphyHexEditControlPopUp, [&](uint32_t reg, uint32_t* value) {
                         uint32_t read = 0;
                         if (KopReadMphyRegister32(handle, reg & 0xFFFF, &read) == KOP_SUCCESS) *value = read;
                     });
}

uint32_t WemShowAnalogRegister(KOP_ADAPTER_HANDLE handle) {
    // The page field is two digits wide and stores a single byte, whereas the PHY screen uses the
    // same variable with four. Zeroing it here clears what that screen may have left in the rest.
    Global_PhyPageSelected = 0;
    uint32_t offset = 0;
    SingleField fields[] = {
        {"          Page", 2, &Global_PhyPageSelected},
        {"        Offset", 2, &offset},
        {"Register Value", 2, nullptr},
    };
    SingleLayout layout{0, 0, 9, 23, "[Analog Register]", 18, 3, 2, 8};
    return SingleRun(handle, layout, fields, 3, 2, &offset, 2, _WemAnalogEditControlHexValidateAndSave,
                     _WemAnalogHexEditControlPopUp, [&](uint32_t reg, uint32_t* value) {
                         uint8_t read = 0;
                         if (KopReadAnalogReg8Ex(handle, Global_PhyPageSelected, reg & 0xFF, &read) == KOP_SUCCESS) {
                             *value = read;
                         }
                     });
}

uint32_t WemShowI2cCombinedRegister(KOP_ADAPTER_HANDLE handle) {
    KOP_PHY_EEPROM_INFO info{};
    KopDetectPhyEeprom(handle, &info);
    // The address starts from the detected one. info is zeroed beforehand, so it is 0 if detection
    // fills nothing in, and the user can change it in the third field.
    Global_I2cAddressSelected = static_cast<uint8_t>(info.PhyAddress);
    uint32_t offset = 0;
    SingleField fields[] = {
        {"        Offset", 4, &offset},
        {"Register Value", 4, nullptr},
        {"   I2C Address", 2, &Global_I2cAddressSelected},
    };
    SingleLayout layout{0, 0, 9, 27, "[I2C Combined Register]", 18, 3, 2, 8};
    // The value field is the middle one here, so value_index is 1 and the I2C address is drawn
    // below it.
    return SingleRun(handle, layout, fields, 3, 1, &offset, 4, _WemI2cCombinedEditControlHexValidateAndSave,
                     _WemI2cCombinedHexEditControlPopUp, [&](uint32_t reg, uint32_t* value) {
                         uint16_t read = 0;
                         if (KopReadI2CCombined(handle, static_cast<uint16_t>(reg), &read, Global_I2cAddressSelected) ==
                             KOP_SUCCESS) {
                             *value = read;
                         }
                     });
}

uint32_t WemShowMphyConfigurationMenu(KOP_ADAPTER_HANDLE handle) {
    // The order of the rows is tied to the index tests below: 0 is GbE, 1 is WENDRO and 2 is
    // loopback. A new row also needs a new limit in the range check.
    static const WEM_MENU_ENTRY menu[] = {
        {'G', " GbE Mode                             ", " Configure mPHY in GbE Mode"},
        {'S', " WENDRO Mode                          ", " Configure mPHY in WENDRO Mode"},
        {'L', " Loopback in WENDRO Mode              ", " Configure mPHY loopback in WENDRO Mode"},
        {0, "End", nullptr},
    };
    for (;;) {
        WEM_SELECTION_SCREEN screen{};
        WemClearDesktop();
        uint8_t index = 0;
        uint32_t status = WemShowMenu(&screen, "[mPHY Configuration Menu]", menu, &index, 1);
        // A menu error and the index 0xFF both leave the loop. They are tested before the range
        // check, which would otherwise show the menu again for 0xFF.
        if (status != KOP_SUCCESS || index == 0xFF) break;
        if (index > 2) continue;  // a refresh request shows the menu again
        uint32_t result;
        if (index == 0) {
            result = KopSetMphyGbeMode(handle);
        } else if (index == 1) {
            result = KopSetMphyWendroMode(handle);
        } else {
            result = KopSetMphyLoopbackInWendroMode(handle);
        }
        WemShowMessage(result == KOP_SUCCESS ? "Mode configured successfully" : "Mode configuration failed!");
    }
    // A failed mode change is reported in a message box and not to the caller, who gets
    // KOP_SUCCESS however the menu ended.
    return KOP_SUCCESS;
}
