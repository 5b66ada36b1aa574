// Debug print options screen: the access layer's debug categories as marked entries the user
// toggles one by one or all at once, and the choice of where debug output goes (debugger, log
// file or system log).

#include <cstring>
#include <initializer_list>

#include "kopdebug.h"
#include "kopmemory.h"
#include "wem_i.h"

// Shows a full-screen list in which each entry switches its own bits in the access layer's debug
// print mask, while F6 changes the whole mask and F7 the output target. The screen links its
// controls inside one allocated block and then loops: it focuses a control, the control's handler
// leaves an action code and mostly also itself in two globals, and the loop acts on that code. The
// print mask is read back from the access layer when needed, not cached. The log file is closed on
// entry and opened again on exit in file mode.
WEM_SET_MASK Global_WemSetMasks[26] = {
    {"Application Prints", 0x1},
    {"MAC Register Reads", 0x2},
    {"MAC Register Writes", 0x4},
    {"Transmit Setup Flow", 0x8},
    {"Receive Setup Flow", 0x10},
    {"TX/RX Looping Flow", 0x20},
    {"Shared Code", 0x40},
    {"PHY Register Reads", 0x80},
    {"PHY Register Writes", 0x100},
    {"Initialization Flow", 0x200},
    {"Adapter Release Flow", 0x400},
    {"Adapter Reset Flow", 0x800},
    {"Link Reset Flow", 0x1000},
    {"Get Link Flow", 0x2000},
    {"OS Specific Trace", 0x4000},
    {"App Function Trace", 0x8000},
    {"SDK Function Trace", 0x10000},
    {"Kernel Level Debug", 0x20000},
    {"EEPROM Access Flow", 0x40000},
    {"Flash Access Flow", 0x80000},
    {"Diagnostic Test Debug", 0x100000},
    {"Memory Allocation Debug", 0x200000},
    {"Bus Scan Flow", 0x400000},
    {"Diagnostic Failures", 0x800000},
    {"Timesync SV Test Logs", 0x1000000},
    {"Reserved For User", 0x80000000},
};

// Tells the screen loop which control gets the focus next. The toggle, F6 and F7 handlers store
// their control here; Escape does not, because the loop then ends. It points into the screen's own
// control block.
WEM_CONTROL* Global_DebugMaskControl;

namespace {

// Handlers report through these codes in Global_WemHelperGlobalAction. The toggle code has no
// branch in the loop, since its handler has already changed the mask and the mark.
constexpr uint16_t kDebugMaskToggle = 0xF100;
constexpr uint16_t kDebugMaskEscape = 0xF102;
constexpr uint16_t kDebugMaskF6 = 0xF10C;
constexpr uint16_t kDebugMaskF7 = 0xF10D;
// Bits of the target set from KopGetDebugPrintTargets. They are not the mode numbers, which are 0
// for debugger, 1 for file and 2 for syslog.
constexpr uint32_t kDebugMaskTargetDebugger = 0x2;
constexpr uint32_t kDebugMaskTargetFile = 0x8;
constexpr uint32_t kDebugMaskTargetSyslog = 0x10;
constexpr uint32_t kDebugMaskOneColumn = 15;

// Indexed by the mode F7 would switch to, so the order must stay debugger, file, syslog.
constexpr const char* kDebugMaskNextTexts[] = {
    "- Send debug output to debugger                               ",
    "- Send debug output to file                                   ",
    "- Send debug output to syslog                                 ",
};

// The entry's text starts at Column and its brackets four columns earlier, so Column - 3 lies
// between them: 5 for an entry at column 8. A space clears the mark. The scheme colours are set
// again because the mark uses the hot-key colour.
void DebugMaskPrintMark(const WEM_CONTROL* entry, bool on) {
    WemSetForegroundColor(WemGetSchemeHotKeyForeground());
    WemPrintAt(entry->Row, static_cast<uint8_t>(entry->Column - 3), "%s", on ? "*" : " ");
    WemSetForegroundColor(WemGetSchemeForeground());
    WemSetBackgroundColor(WemGetSchemeBackground());
}

// Printing the empty brackets first wipes an old mark, so this serves both the first drawing and
// the redraw after F6.
void DebugMaskDrawMarks(WEM_CONTROL* entries, uint32_t count) {
    uint32_t mask = KopGetDebugPrintMask();
    for (uint32_t i = 0; i < count; ++i) {
        WEM_CONTROL* entry = &entries[i];
        WemSetForegroundColor(WemGetSchemeForeground());
        WemSetBackgroundColor(WemGetSchemeBackground());
        WemPrintAt(entry->Row, static_cast<uint8_t>(entry->Column - 4), "( ) ");
        if (mask & entry->Value) DebugMaskPrintMark(entry, true);
        entry->Draw(entry);
    }
}

void DebugMaskPrintMode(uint32_t mode, const char* name) {
    WemSetForegroundColor(WemGetSchemeForeground());
    WemSetBackgroundColor(WemGetSchemeBackground());
    switch (mode) {
    case 0: WemPrintAt(19, 4, "[ESC]   - Exit with current options. (Mode: Output to Debugger)         "); break;
    case 1: WemPrintAt(19, 4, "[ESC]   - Exit with current options. (Mode: Output to File %s)", name); break;
    default: WemPrintAt(19, 4, "[ESC]   - Exit with current options. (Mode: Output to Syslog)           "); break;
    }
}

}  // namespace

void _WemDebugMaskControlAction(WEM_CONTROL* control) {
    if (control == nullptr) return;
    Global_WemHelperGlobalAction = kDebugMaskToggle;
    Global_DebugMaskControl = control;
    uint32_t mask = KopGetDebugPrintMask();
    // An entry counts as on if its mask shares a bit with the print mask, the same test
    // DebugMaskDrawMarks uses. With a print mask of 0x5 the entry for 0x4 is on, so the new mask
    // is 0x1; toggled again it is 0x5.
    bool on = (mask & control->Value) == 0;
    KopSetDebugPrintMask(on ? mask | control->Value : mask & ~control->Value);
    DebugMaskPrintMark(control, on);
}

void _WemDebugMaskEscAction(WEM_CONTROL*) { Global_WemHelperGlobalAction = kDebugMaskEscape; }

void _WemDebugMaskF6Action(WEM_CONTROL* control) {
    Global_WemHelperGlobalAction = kDebugMaskF6;
    Global_DebugMaskControl = control;
}

void _WemDebugMaskF7Action(WEM_CONTROL* control) {
    Global_WemHelperGlobalAction = kDebugMaskF7;
    Global_DebugMaskControl = control;
}

void _WemDebugMaskFuncKeyAction(WEM_CONTROL* control, uint32_t key_code) {
    if (key_code == WEM_ACTION_F1 + 5 || key_code == WEM_ACTION_F1 + 6) {
        // The sums equal kDebugMaskF6 and kDebugMaskF7 only if WEM_ACTION_F1 is 7, so these
        // constants depend on each other. Other function keys give 0, and the loop then focuses
        // the same control again.
        Global_WemHelperGlobalAction = static_cast<uint16_t>(0xF100 + key_code);
        Global_DebugMaskControl = control;
    } else {
        Global_WemHelperGlobalAction = 0;
    }
}

void WemShowDebugPrintOptions(const char* log_name, uint8_t* mode_byte, const WEM_SET_MASK* table, uint32_t count) {
    const char* name = log_name != nullptr ? log_name : "debuglog.log";
    uint32_t mode = mode_byte != nullptr ? *mode_byte : 0;
    uint32_t targets = 0;
    KopGetDebugPrintTargets(&targets);
    const bool debugger = (targets & kDebugMaskTargetDebugger) != 0;
    const bool file = (targets & kDebugMaskTargetFile) != 0;
    const bool syslog = (targets & kDebugMaskTargetSyslog) != 0;
    if (KopIsDebugLogFileOpen()) KopCloseDebugLogFile();
    if (!debugger && mode != 1 && !syslog) mode = 1;

    WEM_CONTROL* controls = nullptr;
    if (table != nullptr && count != 0) {
        // One block holds the entries followed by slots for the F6 and F7 controls. A null or
        // empty table allocates nothing and takes the message path, so the code that links to
        // entries[0] and entries[half - 1] can rely on at least one entry.
        controls = static_cast<WEM_CONTROL*>(
            KopAllocateMemory(static_cast<uint32_t>((count + 2) * sizeof(WEM_CONTROL)), __FILE__, __LINE__));
    }
    if (controls == nullptr) {
        WemMessageBox("Could not allocate memory for Screen Controls", WEM_BOX_OK, WEM_BOX_COLOR_SCHEME);
    } else {
        WEM_CONTROL* entries = controls;
        WEM_CONTROL* f6 = &controls[count];
        const bool has_f7 = debugger || syslog;
        WEM_CONTROL* f7 = has_f7 ? &controls[count + 1] : nullptr;
        const bool two = count > kDebugMaskOneColumn;
        // Up to 15 entries fill one column, and half is then the full count. The default table of
        // 26 gives two columns of 13, in rows 2 to 14.
        const uint32_t half = two ? count / 2 : count;
        for (uint32_t i = 0; i < count; ++i) {
            WEM_CONTROL* entry = &entries[i];
            WemInitializeControl(entry, WEM_CONTROL_SELECTABLE, 1);
            const char* text = table[i].Name != nullptr ? table[i].Name : "";
            size_t length = strnlen(text, 79);
            std::memcpy(entry->Text, text, length);
            entry->Text[length] = 0;
            entry->Width = static_cast<uint8_t>(length);
            entry->UserValue = i;
            entry->Value = table[i].Mask;
            entry->SelectAction = _WemDebugMaskControlAction;
            entry->EscapeAction = _WemDebugMaskEscAction;
            entry->FuncKeyAction = _WemDebugMaskFuncKeyAction;
            bool second = i >= half;
            entry->Column = second ? 48 : 8;
            entry->Row = static_cast<uint8_t>(2 + (second ? i - half : i));
        }
        WemInitializeControl(f6, WEM_CONTROL_SELECTABLE, 1);
        std::memcpy(f6->Text, "[F6]", 5);
        f6->Width = 4;
        f6->Row = 21;
        f6->Column = 4;
        f6->SelectAction = _WemDebugMaskF6Action;
        if (f7 != nullptr) {
            WemInitializeControl(f7, WEM_CONTROL_SELECTABLE, 1);
            std::memcpy(f7->Text, "[F7]", 5);
            f7->Width = 4;
            f7->Row = 22;
            f7->Column = 4;
            f7->SelectAction = _WemDebugMaskF7Action;
        }
        for (WEM_CONTROL* button : {f6, f7}) {
            if (button == nullptr) continue;
            button->EscapeAction = _WemDebugMaskEscAction;
            button->FuncKeyAction = _WemDebugMaskFuncKeyAction;
            button->Foreground = WemGetSchemeHotKeyForeground();
            button->Background = WemGetSchemeHotKeyBackground();
        }
        WEM_CONTROL* top_link = f7 != nullptr ? f7 : f6;
        for (uint32_t i = 0; i < count; ++i) {
            WEM_CONTROL* entry = &entries[i];
            // Up from the first entry and Down from the last lead to the function keys, which
            // closes the ring. With 26 entries, 12 and 25 go down to F6, F6 goes up to 12, and
            // Left or Right on entry 3 leads to 16.
            entry->Up = i == 0 ? top_link : &entries[i - 1];
            if (two && i == half) entry->Up = f7 != nullptr ? f7 : &entries[i - 1];
            entry->Down = (i + 1 == count || (two && i + 1 == half)) ? f6 : &entries[i + 1];
            if (two) entry->Left = entry->Right = i < half ? &entries[i + half] : &entries[i - half];
        }
        f6->Up = &entries[half - 1];
        f6->Down = f7 != nullptr ? f7 : &entries[0];
        if (f7 != nullptr) {
            f7->Up = f6;
            f7->Down = &entries[0];
        }
        // What F7 switches to next.
        uint32_t next;
        if (mode == 0) {
            next = file ? 1 : syslog ? 2 : 0;
        } else if (mode == 1) {
            next = syslog ? 2 : debugger ? 0 : 1;
        } else {
            next = 0;
        }
        WemClearDesktop();
        WEM_WINDOW window{};
        window.Bottom = 23;
        window.Right = 78;
        window.UseScheme = 1;
        window.Title = "[Debug Print Options]";
        WemDrawWindow(&window);
        DebugMaskPrintMode(mode, name);
        if (f7 != nullptr) WemPrintAt(22, 12, "%s", kDebugMaskNextTexts[next]);
        WemPrintAt(20, 4, "[ENTER] - Toggle debug print option On/Off (On = *)");
        WemPrintAt(21, 4, "[F6]    - Toggle all options On/Off");
        f6->Draw(f6);
        if (f7 != nullptr) f7->Draw(f7);
        DebugMaskDrawMarks(entries, count);

        Global_DebugMaskControl = &entries[0];
        for (;;) {
            // Cleared so that a code from the previous round is not acted on again if a handler
            // sets none.
            Global_WemHelperGlobalAction = 0;
            Global_DebugMaskControl->GotFocus(Global_DebugMaskControl);
            uint16_t action = Global_WemHelperGlobalAction;
            if (action == kDebugMaskEscape) break;
            if (action == kDebugMaskF6) {
                // A partly set mask is cleared first, so switching everything on then takes a
                // second F6. The full value also sets bits without an entry in the default table,
                // such as 0x2000000.
                KopSetDebugPrintMask(KopGetDebugPrintMask() == 0 ? 0xFFFFFFFF : 0);
                DebugMaskDrawMarks(entries, count);
            } else if (action == kDebugMaskF7) {
                // With the three targets available F7 goes from debugger to file to syslog and
                // back. No call selects the debugger: it is what remains once the file is closed
                // and syslog is off. The F7 key also gets here when no F7 control was built, and
                // then ends in a refusal.
                const char* refusal = nullptr;
                if (mode == 2) {
                    if (debugger) {
                        KopSetDebugPrintToSyslog(0);
                        mode = 0;
                        next = file ? 1 : 2;
                    } else if (file) {
                        KopOpenDebugLogFile(name);
                        KopSetDebugPrintToSyslog(0);
                        mode = 1;
                        next = 2;
                    } else {
                        refusal = "Only output to Syslog is supported";
                    }
                } else if (mode == 1) {
                    if (syslog) {
                        KopCloseDebugLogFile();
                        KopSetDebugPrintToSyslog(1);
                        mode = 2;
                        next = debugger ? 0 : 1;
                    } else if (debugger) {
                        KopCloseDebugLogFile();
                        mode = 0;
                        next = 1;
                    } else {
                        refusal = "Only output to file is supported";
                    }
                } else {
                    if (file) {
                        KopOpenDebugLogFile(name);
                        mode = 1;
                        next = syslog ? 2 : 0;
                    } else if (syslog) {
                        KopSetDebugPrintToSyslog(1);
                        mode = 2;
                        next = 0;
                    } else {
                        refusal = "Only output to debug console is supported";
                    }
                }
                if (refusal != nullptr) WemMessageBox(refusal, WEM_BOX_OK, WEM_BOX_COLOR_SCHEME);
                WemSetForegroundColor(WemGetSchemeForeground());
                WemSetBackgroundColor(WemGetSchemeBackground());
                if (f7 != nullptr) WemPrintAt(22, 12, "%s", kDebugMaskNextTexts[next]);
                DebugMaskPrintMode(mode, name);
            }
        }
        KopFreeMemory(controls, __FILE__, __LINE__);
    }
    if (mode == 1) KopOpenDebugLogFile(name);
    // Syslog is stored as 0 just like the debugger, so the byte tells only whether file mode is
    // selected.
    if (mode_byte != nullptr) *mode_byte = mode == 1 ? 1 : 0;
}

void WemShowDefaultDebugPrintOptions(const char* log_name, uint8_t* mode_byte) {
    // The count must match the size of Global_WemSetMasks, because the screen reads that many rows
    // without a further check.
    WemShowDebugPrintOptions(log_name, mode_byte, Global_WemSetMasks, 26);
}
