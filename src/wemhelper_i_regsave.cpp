// Register value editing: the save that validates a value control's hexadecimal text and writes
// it to its register with a read-modify-write through the access layer, the per-type entry points
// the screens install, the Enter pop-ups and the bit-field helpers.

#include <cstring>

#include "kopadapter.h"
#include "kopdispatch.h"
#include "koppci.h"
#include "wem_i.h"

namespace {

// Turns the text of an edited value control into a register write. One routine serves the register
// types: it checks the text, reads the old value, merges the new bits and writes the result, while
// a read and a write switch pick the access call by type. Thin wrappers and pop-up variants feed
// it a type. Page, port and I2C address come from globals or from the control's register entry.
// The control's Changed flag decides whether hardware is touched, and it stays set when an access
// fails, so the save can be repeated.
constexpr uint32_t kRegSaveFirstTenGigFamily = 2;

// Reads or writes one register of a type; the value travels in 32 bits.
struct RegSaveTarget {
    KOP_ADAPTER_HANDLE Handle;
    // WEM_REGISTER_MULTIPLE has to be replaced by the entry's own type before an access, as the
    // read and write switches have no case for it and answer false.
    uint32_t Type;
    uint32_t Family;
    uint32_t Offset;
    uint32_t Page;  // PHY or analog page, or VBUS port
    uint8_t I2cAddress;
};

bool RegSaveLocation(const RegSaveTarget& target, KOP_DEVICE_LOCATION* location) {
    // A missing record is reported here, which is why the callers set reported: the save routine
    // then adds no second message.
    KOP_ADAPTER_STRUCTURE* record = KopGetAdapterStructure(target.Handle);
    if (record == nullptr) {
        WemShowError("Wrong adapter handle");
        return false;
    }
    *location = record->Location;
    return true;
}

// Answers true when the access succeeded; false after a failure (a message may be shown).
bool RegSaveRead(const RegSaveTarget& target, uint32_t* value, bool* reported) {
    *value = 0;
    uint32_t status = 1;
    switch (target.Type) {
    case WEM_REGISTER_MAC:
    case WEM_REGISTER_SWITCH: status = KopReadMacRegister32(target.Handle, target.Offset, value); break;
    case WEM_REGISTER_PHY: {
        uint16_t word = 0;
        if (target.Family == kRegSaveFirstTenGigFamily) {
            // This family selects the PHY device in a separate call. RegSaveWrite passes no page
            // for it and relies on this selection, so a write must follow a read of the same
            // target.
            status = KopSetPhyDevice(target.Handle, target.Page);
            if (status != KOP_SUCCESS) {
                WemShowError("Issue KopSetPhyDevice %08X", target.Offset);
                *reported = true;
                return false;
            }
            status = KopReadPhyRegister16(target.Handle, target.Offset, &word);
        } else {
            status = KopReadPhyRegister16Ex(target.Handle, target.Page, target.Offset, &word);
        }
        *value = word;
        break;
    }
    case WEM_REGISTER_MPHY: status = KopReadMphyRegister32(target.Handle, target.Offset, value); break;
    case WEM_REGISTER_PCI:
    case WEM_REGISTER_PCIE: {
        KOP_DEVICE_LOCATION location{};
        if (!RegSaveLocation(target, &location)) {
            *reported = true;
            return false;
        }
        status = target.Type == WEM_REGISTER_PCI ? KopReadPciConfig32(location, target.Offset, value)
                                                 : KopReadExtendedPciConfig32(location, target.Offset, value);
        break;
    }
    case WEM_REGISTER_ANALOG: {
        uint8_t byte = 0;
        status = KopReadAnalogReg8Ex(target.Handle, target.Page, target.Offset, &byte);
        *value = byte;
        break;
    }
    case WEM_REGISTER_INDEXED_MAC: status = KopReadIndexedMacRegister32(target.Handle, target.Offset, value); break;
    case WEM_REGISTER_EEPROM: {
        uint16_t word = 0;
        status = KopReadEeprom16(target.Handle, target.Offset, &word);
        *value = word;
        break;
    }
    case WEM_REGISTER_VBUS_SB:
        status = KopReadSBVbusRegister32(target.Handle, target.Offset, target.Page, value);
        break;
    case WEM_REGISTER_I2C_COMBINED: {
        uint16_t word = 0;
        status = KopReadI2CCombined(target.Handle, static_cast<uint16_t>(target.Offset), &word, target.I2cAddress);
        *value = word;
        break;
    }
    default: return false;
    }
    return status == KOP_SUCCESS;
}

bool RegSaveWrite(const RegSaveTarget& target, uint32_t value, bool* reported) {
    uint32_t status = 1;
    switch (target.Type) {
    case WEM_REGISTER_MAC:
    case WEM_REGISTER_SWITCH: status = KopWriteMacRegister32(target.Handle, target.Offset, value); break;
    case WEM_REGISTER_PHY:
        if (target.Family == kRegSaveFirstTenGigFamily) {
            status = KopWritePhyRegister16(target.Handle, target.Offset, static_cast<uint16_t>(value));
        } else {
            status =
                KopWritePhyRegister16Ex(target.Handle, target.Page, target.Offset, static_cast<uint16_t>(value));
            uint16_t page = static_cast<uint16_t>(value);
            // A write can itself change the selected page. When KopExtractPhyPage answers true,
            // the page it gives becomes the global one that later PHY saves start from; a failed
            // write leaves the global as it was.
            if (status == KOP_SUCCESS &&
                KopExtractPhyPage(target.Handle, static_cast<uint16_t>(target.Offset), &page)) {
                Global_PhyPageSelected = page;
            }
        }
        break;
    case WEM_REGISTER_MPHY: status = KopWriteMphyRegister32(target.Handle, target.Offset, value, 0); break;
    case WEM_REGISTER_PCI:
    case WEM_REGISTER_PCIE: {
        KOP_DEVICE_LOCATION location{};
        if (!RegSaveLocation(target, &location)) {
            *reported = true;
            return false;
        }
        status = target.Type == WEM_REGISTER_PCI ? KopWritePciConfig32(location, target.Offset, value)
                                                 : KopWriteExtendedPciConfig32(location, target.Offset, value);
        break;
    }
    case WEM_REGISTER_ANALOG:
        status = KopWriteAnalogReg8Ex(target.Handle, target.Page, target.Offset, static_cast<uint8_t>(value));
        break;
    case WEM_REGISTER_INDEXED_MAC: status = KopWriteIndexedMacRegister32(target.Handle, target.Offset, value); break;
    case WEM_REGISTER_EEPROM: status = KopWriteEeprom16(target.Handle, target.Offset, static_cast<uint16_t>(value)); break;
    case WEM_REGISTER_VBUS_SB:
        status = KopWriteSBVbusRegister32(target.Handle, target.Offset, target.Page, value);
        break;
    case WEM_REGISTER_I2C_COMBINED:
        status = KopWriteI2CCombined(target.Handle, static_cast<uint16_t>(target.Offset), static_cast<uint16_t>(value),
                                     target.I2cAddress);
        break;
    default: return false;
    }
    return status == KOP_SUCCESS;
}

void RegSaveLoseFocus(WEM_CONTROL* control) {
    if (control->Type == WEM_CONTROL_SELECTABLE) {
        WemSelectableLostFocus(control);
    } else {
        WemEditLostFocus(control);
    }
    // Once this is cleared, saving again without a new edit does not write the register a second
    // time.
    control->Changed = 0;
}

bool RegSaveIsValidText(const WEM_CONTROL* control) {
    size_t length = std::strlen(control->Text);
    // The text must fill the field: with Width 4, "001F" passes and "1F" is rejected. strlen
    // relies on the terminator that the save routine sets beforehand.
    if (length != control->Width) return false;
    for (size_t index = 0; index < length; ++index) {
        if (!WemIsHexDigit(control->Text[index])) return false;
    }
    return true;
}

void RegSavePopUp(WEM_CONTROL* control, uint32_t type) {
    if (control == nullptr) return;
    char copy[WEM_CONTROL_TEXT_SIZE];
    // The pop-up's result is not used; comparing with this copy shows whether the text changed. A
    // confirmed text comes back in upper case, so "1f" confirmed as "1F" counts as a change and is
    // written. A change pending from before stays marked.
    std::memcpy(copy, control->Text, sizeof(copy));
    copy[sizeof(copy) - 1] = 0;
    _WemHexEditPopUp(control->Text, control->Width, 1);
    if (std::strcmp(copy, control->Text) != 0) control->Changed = 1;
    control->Draw(control);
    // With unchanged text this writes nothing but still takes the focus away, so GotFocus follows
    // to bring the user back to the field.
    _WemEditControlHexValidateAndSave(control, type);
    control->GotFocus(control);
}

}  // namespace

// Width 0 means the whole value. Start 4 and width 8 take 0xBC out of 0xABCD. Start bits from 32
// up and a width of 32 are handled apart, because shifting a 32-bit value by 32 or more is
// undefined.
uint32_t WemExtractBitField(uint32_t value, uint8_t start_bit, uint8_t width) {
    if (width == 0) return value;
    if (start_bit >= 32) return 0;
    uint32_t mask = width >= 32 ? 0xFFFFFFFFu : (1u << width) - 1;
    return (value >> start_bit) & mask;
}

// Clears the field in the old value and puts the new bits there: 0x12 at start 4 with width 8
// turns 0xABCD into 0xA12D. New bits beyond the width are dropped, so neighbouring fields keep
// their values. A start bit past 31 changes nothing.
uint32_t WemInsertBitField(uint32_t old_value, uint32_t new_value, uint8_t start_bit, uint8_t width) {
    if (width == 0) return new_value;
    if (start_bit >= 32) return old_value;
    uint32_t mask = width >= 32 ? 0xFFFFFFFFu : (1u << width) - 1;
    return (old_value & ~(mask << start_bit)) | ((new_value & mask) << start_bit);
}

uint32_t WemStringToUpper(char* text) {
    if (text == nullptr) return KOP_INVALID_PARAMETER;
    for (; *text != 0; ++text) {
        if (*text >= 'a' && *text <= 'z') *text = static_cast<char>(*text - 'a' + 'A');
    }
    return KOP_SUCCESS;
}

// The checks come before the register access, so invalid text is not written. The focus is
// released after full success, when nothing changed and when the text is invalid. A failed access
// returns before that, which keeps Changed set for another try.
void _WemEditControlHexValidateAndSave(WEM_CONTROL* control, uint32_t type) {
    if (control == nullptr) {
        WemShowError("Wrong Control.");
        return;
    }
    RegSaveTarget target{};
    target.Handle = static_cast<KOP_ADAPTER_HANDLE>(control->Data);
    target.Family = KopGetAdapterFamily(target.Handle);
    control->Text[WEM_CONTROL_TEXT_SIZE - 1] = 0;
    if (control->Text[0] == 0) {
        WemShowError("Wrong Control string.");
        return;
    }
    if (!RegSaveIsValidText(control)) {
        WemShowError("The value '%s' is invalid.\n You must enter characters with values 0-9, A-F\nPlease correct "
                     "this now.",
                     control->Text);
        RegSaveLoseFocus(control);
        return;
    }
    // An untouched field causes neither a read nor a write. Even the read matters, since reading a
    // hardware register can have side effects.
    if (!control->Changed) {
        RegSaveLoseFocus(control);
        return;
    }
    target.Type = type;
    target.Offset = control->UserValue;
    target.Page = Global_PhyPageSelected;
    target.I2cAddress = Global_I2cAddressSelected;
    uint8_t start_bit = 0, width = 0;
    auto* entry = static_cast<WEM_REGISTER_ENTRY*>(control->Owner);
    // This tests the type passed in. A WEM_REGISTER_MULTIPLE entry that resolves to this type
    // below takes its port from entry->Page instead.
    if (type == WEM_REGISTER_VBUS_SB) target.Page = Global_VbusAddressSelected;
    // Without an entry, start bit and width stay 0, and WemInsertBitField then replaces the whole
    // register.
    if (entry != nullptr) {
        start_bit = entry->StartBit;
        width = entry->Width;
        if (type == WEM_REGISTER_MULTIPLE) {
            target.Type = entry->EntryType;
            target.Page = entry->Page;
        }
    }
    bool reported = false;
    uint32_t old_value = 0;
    // The read also runs when the whole register is replaced. A register that cannot be read is
    // therefore not written, and for one PHY family the read selects the device.
    if (!RegSaveRead(target, &old_value, &reported)) {
        if (!reported) WemShowError("Issue reading register %08X", target.Offset);
        return;
    }
    uint32_t typed = static_cast<uint32_t>(WemHexTextToValue(control->Text));
    uint32_t value = WemInsertBitField(old_value, typed, start_bit, width);
    if (!RegSaveWrite(target, value, &reported)) {
        if (!reported) WemShowError("Issue writing register %08X", target.Offset);
        return;
    }
    // The resolved type is tested, so EEPROM entries saved as WEM_REGISTER_MULTIPLE are included.
    // The new word is already written at this point; an error below skips the remaining updates
    // and keeps Changed set.
    if (target.Type == WEM_REGISTER_EEPROM) {
        uint32_t status = KopUpdateManageabilityCrcs(target.Handle, nullptr, 0);
        // A family without manageability CRCs has nothing to update; the checksum still follows.
        if (status != KOP_SUCCESS && status != KOP_NOT_IMPLEMENTED) {
            WemShowError("KopUpdateManageabilityCrcs returned %08X", status);
            return;
        }
        status = KopUpdateEepromChecksum(target.Handle);
        if (status != KOP_SUCCESS) {
            WemShowError("KopUpdateEepromChecksum returned %08X", status);
            return;
        }
    }
    RegSaveLoseFocus(control);
}

// These wrappers fix the register type, which gives them the single-argument form of a control
// action.
void _WemMacEditControlHexValidateAndSave(WEM_CONTROL* c) { _WemEditControlHexValidateAndSave(c, WEM_REGISTER_MAC); }
void _WemSwitchEditControlHexValidateAndSave(WEM_CONTROL* c) { _WemEditControlHexValidateAndSave(c, WEM_REGISTER_SWITCH); }
void _WemIndexedMacEditControlHexValidateAndSave(WEM_CONTROL* c) {
    _WemEditControlHexValidateAndSave(c, WEM_REGISTER_INDEXED_MAC);
}
void _WemPhyEditControlHexValidateAndSave(WEM_CONTROL* c) { _WemEditControlHexValidateAndSave(c, WEM_REGISTER_PHY); }
void _WemMphyEditControlHexValidateAndSave(WEM_CONTROL* c) { _WemEditControlHexValidateAndSave(c, WEM_REGISTER_MPHY); }
void _WemVbusSBEditControlHexValidateAndSave(WEM_CONTROL* c) {
    _WemEditControlHexValidateAndSave(c, WEM_REGISTER_VBUS_SB);
}
void _WemAnalogEditControlHexValidateAndSave(WEM_CONTROL* c) {
    _WemEditControlHexValidateAndSave(c, WEM_REGISTER_ANALOG);
}
void _WemEepromEditControlHexValidateAndSave(WEM_CONTROL* c) {
    _WemEditControlHexValidateAndSave(c, WEM_REGISTER_EEPROM);
}
void _WemPciEditControlHexValidateAndSave(WEM_CONTROL* c) { _WemEditControlHexValidateAndSave(c, WEM_REGISTER_PCI); }
void _WemPciExEditControlHexValidateAndSave(WEM_CONTROL* c) { _WemEditControlHexValidateAndSave(c, WEM_REGISTER_PCIE); }
// Needs a register entry in Owner. Without one the type stays unresolved, and saving a changed,
// valid text ends with the read error.
void _WemMultipleEditControlHexValidateAndSave(WEM_CONTROL* c) {
    _WemEditControlHexValidateAndSave(c, WEM_REGISTER_MULTIPLE);
}
// The device address is taken from Global_I2cAddressSelected at the time of saving, not from the
// control.
void _WemI2cCombinedEditControlHexValidateAndSave(WEM_CONTROL* c) {
    _WemEditControlHexValidateAndSave(c, WEM_REGISTER_I2C_COMBINED);
}

// These variants let the user edit in the hex pop-up before the same save runs. Cancelling leaves
// the text as it was, so nothing is written unless an earlier change was still pending.
void _WemMacHexEditControlPopUp(WEM_CONTROL* c) { RegSavePopUp(c, WEM_REGISTER_MAC); }
void _WemPhyHexEditControlPopUp(WEM_CONTROL* c) { RegSavePopUp(c, WEM_REGISTER_PHY); }
void _WemMphyHexEditControlPopUp(WEM_CONTROL* c) { RegSavePopUp(c, WEM_REGISTER_MPHY); }
void _WemPciHexEditControlPopUp(WEM_CONTROL* c) { RegSavePopUp(c, WEM_REGISTER_PCI); }
void _WemAnalogHexEditControlPopUp(WEM_CONTROL* c) { RegSavePopUp(c, WEM_REGISTER_ANALOG); }
void _WemIndexedMacHexEditControlPopUp(WEM_CONTROL* c) { RegSavePopUp(c, WEM_REGISTER_INDEXED_MAC); }
void _WemEepromHexEditControlPopUp(WEM_CONTROL* c) { RegSavePopUp(c, WEM_REGISTER_EEPROM); }
void _WemPciExHexEditControlPopUp(WEM_CONTROL* c) { RegSavePopUp(c, WEM_REGISTER_PCIE); }
void _WemMultipleHexEditControlPopUp(WEM_CONTROL* c) { RegSavePopUp(c, WEM_REGISTER_MULTIPLE); }
void _WemVbusSBHexEditControlPopUp(WEM_CONTROL* c) { RegSavePopUp(c, WEM_REGISTER_VBUS_SB); }
void _WemI2cCombinedHexEditControlPopUp(WEM_CONTROL* c) { RegSavePopUp(c, WEM_REGISTER_I2C_COMBINED); }
