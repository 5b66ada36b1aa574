// Controls: edit and selectable fields, progress bars and spinners; their drawing, key loops and
// the focus loop that moves between linked controls, and the line editor of edit fields.

#include <cstdio>
#include <cstring>

#include "wem_i.h"

namespace {

// Runs single-line screen controls held in WEM_CONTROL records that the caller owns.
// WemInitializeControl gives a record its colours, callbacks and links to itself; the caller then
// sets place, text and neighbours. WemGotFocus is the hub: it runs a key loop for the current
// control, gets back a WEM_ACTION code, and either steps to a linked control or runs a select,
// escape or function-key callback and returns. The Focused flag ties the key loops to the
// LostFocus handlers, which clear it to let the focus go. Drawing works through the process-wide
// colours and position, so each drawing method puts the earlier colours back.
constexpr uint8_t WEM_CONTROL_MAX_WIDTH = 79;
constexpr uint8_t WEM_CONTROL_MAX_STYLE = 6;
constexpr uint32_t WEM_CONTROL_PAGE_CHAIN_LIMIT = 100000;  // bounds a page chain that never closes

// Tests by exclusion, so a type added later counts as an edit field unless it is listed here.
bool WemControlIsEdit(const WEM_CONTROL* control) {
    return control->Type != WEM_CONTROL_SELECTABLE && control->Type != WEM_CONTROL_PROGRESS_BAR &&
           control->Type != WEM_CONTROL_SPINNER;
}

// The line-editor mode and whether Left and Right move inside the text, by edit type.
void WemControlEditMode(uint32_t type, uint32_t* mode, uint8_t* arrows_move) {
    // With arrows_move at 0, Left and Right end the edit and become focus moves; with 1 they stay
    // in the field, which is then left by Up, Down, Tab or Enter. Plain edit fields and unlisted
    // types take the default: any character, arrows leave.
    switch (type) {
    case WEM_CONTROL_EDIT_HEX_INSIDE: *mode = WEM_EDIT_MODE_HEX; *arrows_move = 1; break;
    case WEM_CONTROL_EDIT_HEX_NO_BACKSPACE: *mode = WEM_EDIT_MODE_HEX_NO_BACKSPACE; *arrows_move = 1; break;
    case WEM_CONTROL_EDIT_HEX: *mode = WEM_EDIT_MODE_HEX; *arrows_move = 0; break;
    case WEM_CONTROL_EDIT_INSIDE: *mode = WEM_EDIT_MODE_ANY; *arrows_move = 1; break;
    case WEM_CONTROL_EDIT_DECIMAL: *mode = WEM_EDIT_MODE_DECIMAL; *arrows_move = 0; break;
    case WEM_CONTROL_EDIT_DECIMAL_INSIDE: *mode = WEM_EDIT_MODE_DECIMAL; *arrows_move = 1; break;
    case WEM_CONTROL_EDIT_BINARY: *mode = WEM_EDIT_MODE_BINARY; *arrows_move = 0; break;
    case WEM_CONTROL_EDIT_BINARY_INSIDE: *mode = WEM_EDIT_MODE_BINARY; *arrows_move = 1; break;
    default: *mode = WEM_EDIT_MODE_ANY; *arrows_move = 0; break;
    }
}

// A fresh control links to itself in all four directions, so a link to itself means "no neighbour"
// just as null does. Without this test an arrow key would make a control lose and regain its own
// focus.
bool WemControlIsOther(const WEM_CONTROL* control, const WEM_CONTROL* link) {
    return link != nullptr && link != control;
}

// The do-nothing WemControlDefault counts as having no action; its address is the marker, so a
// caller's own empty handler would count as a real action.
bool WemControlHasEscapeAction(const WEM_CONTROL* control) {
    return control->EscapeAction != nullptr && control->EscapeAction != WemControlDefault;
}

void WemControlRun(WEM_CONTROL_OPERATION operation, WEM_CONTROL* control) {
    if (operation != nullptr) operation(control);
}

void WemControlRunFuncKey(WEM_CONTROL* control, uint32_t action) {
    if (control->FuncKeyAction != nullptr) control->FuncKeyAction(control, action);
}

// Exchanges the normal and focus pairs in the record itself, so a second call undoes the first.
// Callers must pair the calls through Focused, or the control stays in inverted colours.
void WemControlSwapColors(WEM_CONTROL* control) {
    uint32_t foreground = control->Foreground, background = control->Background;
    control->Foreground = control->FocusForeground;
    control->Background = control->FocusBackground;
    control->FocusForeground = foreground;
    control->FocusBackground = background;
}

// Prints the text padded with blanks (cut) to the width at the control's place, in the colours.
void WemControlPrintPadded(const WEM_CONTROL* control, uint32_t foreground, uint32_t background) {
    // The value serves as both field width and precision: a width of 5 prints "AB" with three
    // blanks after it and "ABCDEFG" as "ABCDE". Text itself is not changed. The new colours stay
    // in force on return, so restoring them is the caller's task.
    int width = control->Width > WEM_CONTROL_MAX_WIDTH ? WEM_CONTROL_MAX_WIDTH : control->Width;
    WemSetForegroundColor(foreground);
    WemSetBackgroundColor(background);
    WemPrintAt(control->Row, control->Column, "%-*.*s", width, width, control->Text);
}

// Waits until a key means something to the caller and returns its action code. Arrows and Tab
// without a neighbour in their direction are swallowed here, so WemGotFocus sees just moves that
// have a target. The control is left highlighted; its LostFocus has to undo that.
uint32_t WemSelectableKeyLoop(WEM_CONTROL* control) {
    if (control == nullptr) return WEM_ACTION_NO_CONTROL;
    WemSetCursor(0);
    // WemGotFocus comes back here after a refused move or an unused key with the highlight still
    // on. Swapping again would turn it off, hence the test. The swap precedes Draw because drawing
    // uses the normal pair.
    if (!control->Focused) {
        WemControlSwapColors(control);
        control->Focused = 1;
        WemControlRun(control->Draw, control);
    }
    for (;;) {
        WEM_KEY key{};
        if (WemGetKey(&key) != KOP_SUCCESS) continue;
        if (key.Ordinary) {
            if (key.Code == WEM_KEY_TAB && WemControlIsOther(control, control->Right)) return WEM_ACTION_RIGHT;
            if (key.Code == WEM_KEY_ENTER) return WEM_ACTION_ENTER;
            continue;
        }
        switch (key.Code) {
        case WEM_KEY_RIGHT:
            if (WemControlIsOther(control, control->Right)) return WEM_ACTION_RIGHT;
            break;
        case WEM_KEY_LEFT:
            if (WemControlIsOther(control, control->Left)) return WEM_ACTION_LEFT;
            break;
        case WEM_KEY_DOWN:
            if (WemControlIsOther(control, control->Down)) return WEM_ACTION_DOWN;
            break;
        case WEM_KEY_UP:
            if (WemControlIsOther(control, control->Up)) return WEM_ACTION_UP;
            break;
        case WEM_KEY_ESCAPE: return WEM_ACTION_ESCAPE;
        case WEM_KEY_PAGE_UP: return WEM_ACTION_PAGE_UP;
        case WEM_KEY_PAGE_DOWN: return WEM_ACTION_PAGE_DOWN;
        case WEM_KEY_HOME: return WEM_ACTION_HOME;
        case WEM_KEY_END: return WEM_ACTION_END;
        default:
            // Relies on the ten key codes and the ten action codes both being consecutive: F3 is
            // two past F1 and gives WEM_ACTION_F1 + 2.
            if (key.Code >= WEM_KEY_F1 && key.Code <= WEM_KEY_F10) return WEM_ACTION_F1 + (key.Code - WEM_KEY_F1);
            break;
        }
    }
}

// Shows the field in its focus colours, lets WemEditString change Text in place and returns the
// action that ended the edit. No swap is needed as for selectable fields, since the focus pair is
// passed to the print directly.
uint32_t WemEditKeyLoop(WEM_CONTROL* control) {
    if (control == nullptr) return WEM_ACTION_NO_CONTROL;
    uint32_t foreground = Global_CurrentForegroundColor;
    uint32_t background = Global_CurrentBackgroundColor;
    WemSetCursor(1);
    // The terminator is forced before the copy is taken, so both the print and the later strcmp
    // stop inside the buffer.
    control->Text[WEM_CONTROL_TEXT_SIZE - 1] = 0;
    WemControlPrintPadded(control, control->FocusForeground, control->FocusBackground);
    control->Focused = 1;
    char copy[WEM_CONTROL_TEXT_SIZE];
    std::memcpy(copy, control->Text, sizeof(copy));
    // Printing moved the position to the end of the padded field, while WemEditString takes the
    // current position as the first character of the text.
    WemGotoRowColumn(control->Row, control->Column);
    uint32_t mode;
    uint8_t arrows_move;
    WemControlEditMode(control->Type, &mode, &arrows_move);
    // A plain edit field ignores its Flags, so it starts at the first character; the other edit
    // types can ask through bit 0 to start at the end.
    uint32_t flags = control->Type == WEM_CONTROL_EDIT ? 0 : control->Flags;
    uint32_t action = WemEditString(control->Text, control->Width, mode, flags, arrows_move);
    // Changed is set here but not cleared when an edit alters nothing, so it gathers over several
    // visits until the owner resets it. Typing a character and restoring the old text in one visit
    // does not count.
    if (std::strcmp(copy, control->Text) != 0) control->Changed = 1;
    Global_CurrentForegroundColor = foreground;
    Global_CurrentBackgroundColor = background;
    return action;
}

// Page Down goes to the PageLink; Page Up to the control before this one in the PageLink ring.
void WemControlPageDispatch(WEM_CONTROL* control, uint32_t action) {
    WEM_CONTROL* target = control;
    if (action == WEM_ACTION_PAGE_DOWN) {
        if (control->PageLink != nullptr) target = control->PageLink;
    } else if (control->PageLink != nullptr && control->PageLink != control) {
        // For a ring A, B, C, Page Up on A starts at B, steps to C, sees that C links back to A
        // and stops with C. A chain ending in null stops at its last control, and one that returns
        // to its start without meeting this control stops there too. The step limit covers loops
        // that close further along.
        WEM_CONTROL* start = control->PageLink;
        target = start;
        for (uint32_t steps = 0; steps < WEM_CONTROL_PAGE_CHAIN_LIMIT; ++steps) {
            WEM_CONTROL* next = target->PageLink;
            if (next == nullptr || next == control || next == start) break;
            target = next;
        }
    }
    // The handler belongs to the target and receives the target, not the control that had the
    // focus. With no PageLink the two are the same.
    WemControlRunFuncKey(target, action);
}

}  // namespace

// Serves as the filler callback and also as the marker that WemControlHasEscapeAction compares
// against.
void WemControlDefault(WEM_CONTROL*) {}

void WemFuncKeyDefault(WEM_CONTROL*, uint32_t) {}

// Wipes the whole record before filling it, so row, column, text, links and hooks must be set
// after this call. A null record or a type beyond the last edit type is refused before anything is
// written.
uint32_t WemInitializeControl(WEM_CONTROL* control, uint32_t type, uint8_t use_scheme) {
    if (control == nullptr || type > WEM_CONTROL_EDIT_BINARY_INSIDE) return KOP_INVALID_PARAMETER;
    *control = WEM_CONTROL{};
    control->Type = type;
    control->Width = 10;
    control->Style = 1;
    // Self-links make the control stand alone: arrows find no neighbour, and Enter in an edit
    // field selects because both Right and Down lead back to it.
    control->Left = control->Right = control->Up = control->Down = control;
    control->GotFocus = WemControlDefault;
    control->LostFocus = WemControlDefault;
    control->Draw = WemControlDefault;
    control->SelectAction = WemControlDefault;
    control->EscapeAction = WemControlDefault;
    control->FuncKeyAction = WemFuncKeyDefault;
    control->UseScheme = use_scheme;
    control->Visible = 1;
    switch (type) {
    case WEM_CONTROL_SELECTABLE:
        control->Draw = WemDrawSelectableControl;
        control->GotFocus = WemGotFocus;
        control->LostFocus = WemSelectableLostFocus;
        break;
    case WEM_CONTROL_PROGRESS_BAR:
        control->Width = 78;
        // Style 4 is style 3 plus a shadow, chosen when a colour scheme is set and asks for
        // shadows. The scheme pointer is tested first because it may be null.
        control->Style = WemGetColorScheme() != nullptr && WemGetColorScheme()->Shadow ? 4 : 3;
        control->Draw = WemDrawProgressBarControl;
        // Selecting a bar redraws it, so an owner can change Value and run either callback to show
        // the progress.
        control->SelectAction = WemDrawProgressBarControl;
        break;
    case WEM_CONTROL_SPINNER:
        control->Width = 1;
        control->Text[0] = '-';
        control->Draw = WemDrawSpinnerControl;
        control->SelectAction = WemSpinnerSpin;
        break;
    default:
        control->Draw = WemDrawEditControl;
        control->GotFocus = WemGotFocus;
        control->LostFocus = WemEditLostFocus;
        break;
    }
    // Colours are settled in two steps. This one gives every type a base set, and the next
    // replaces part of it by type; a spinner keeps the base set as it is.
    if (use_scheme) {
        control->Foreground = WemGetSchemeForeground();
        control->Background = WemGetSchemeBackground();
        control->FocusForeground = WemGetSchemeBorderForeground();
        control->FocusBackground = WemGetSchemeBorderBackground();
    } else {
        control->Foreground = control->FocusForeground = Global_CurrentForegroundColor;
        control->Background = control->FocusBackground = Global_CurrentBackgroundColor;
    }
    // A bar takes scheme colours even when use_scheme is 0; for it UseScheme decides just where
    // WemDrawProgressBarControl finds the frame colours. The focus pair paints the filled part.
    if (type == WEM_CONTROL_PROGRESS_BAR) {
        control->Foreground = WemGetSchemeForeground();
        control->Background = WemGetSchemeBackground();
        control->FocusForeground = WemGetSchemeHighlightForeground();
        control->FocusBackground = WemGetSchemeHighlightBackground();
    } else if (type != WEM_CONTROL_SPINNER) {
        // Edit and selectable fields keep their base normal pair and take the scheme highlight for
        // focus, whatever use_scheme says.
        control->FocusForeground = WemGetSchemeHighlightForeground();
        control->FocusBackground = WemGetSchemeHighlightBackground();
    }
    return KOP_SUCCESS;
}

// Holds the focus until some callback has run or an edit field refuses to give it up on a final
// key. Moves are made by changing current in one loop, not by calling the neighbour's GotFocus, so
// long walks through a form do not deepen the stack. Per-control work on arrival belongs in the
// two hooks.
void WemGotFocus(WEM_CONTROL* control) {
    WEM_CONTROL* current = control;
    if (current == nullptr) return;
    for (;;) {
        // The hooks run on every pass, also when a move was refused or a key had no use, so they
        // must bear being repeated for the same control.
        if (current->FocusHook != nullptr) current->FocusHook(current);
        if (current->FocusHook2 != nullptr) current->FocusHook2(current);
        uint32_t action = current->Type == WEM_CONTROL_SELECTABLE ? WemSelectableKeyLoop(current)
                                                                 : WemEditKeyLoop(current);
        // Moving the focus: the control's LostFocus may refuse by leaving it Focused.
        auto move_to = [&](WEM_CONTROL* target) {
            if (!WemControlIsOther(current, target)) return;
            WemControlRun(current->LostFocus, current);
            // WemControlDefault does not clear the flag, so a control with that as its LostFocus
            // cannot be left by a move. After a refusal the loop goes on with the same control,
            // and an edit field keeps the text typed so far.
            if (current->Focused) return;
            current = target;
        };
        switch (action) {
        case WEM_ACTION_UP: move_to(current->Up); continue;
        case WEM_ACTION_DOWN: move_to(current->Down); continue;
        case WEM_ACTION_RIGHT: move_to(current->Right); continue;
        case WEM_ACTION_LEFT: move_to(current->Left); continue;
        default: break;
        }
        if (current->Type == WEM_CONTROL_SELECTABLE) {
            if (action == WEM_ACTION_ENTER) {
                // LostFocus comes first so that the control is already drawn in normal colours
                // when the action runs, which may well draw over the screen or start another focus
                // loop.
                WemControlRun(current->LostFocus, current);
                WemControlRun(current->SelectAction, current);
                return;
            }
            if (action == WEM_ACTION_ESCAPE) {
                // Without an Escape action the key is ignored and the selectable control keeps
                // both focus and highlight.
                if (!WemControlHasEscapeAction(current)) continue;
                WemControlRun(current->LostFocus, current);
                WemControlRun(current->EscapeAction, current);
                return;
            }
            // A range test, so it depends on the numeric order of the action codes: the function
            // keys, Home and End must lie between these two.
            if (action >= WEM_ACTION_F1 && action <= WEM_ACTION_END) {
                WemControlRun(current->LostFocus, current);
                WemControlRunFuncKey(current, action);
                return;
            }
            if (action == WEM_ACTION_PAGE_DOWN || action == WEM_ACTION_PAGE_UP) {
                WemControlRun(current->LostFocus, current);
                WemControlPageDispatch(current, action);
                return;
            }
            continue;
        }
        if (!WemControlIsEdit(current)) continue;
        if (action == WEM_ACTION_ENTER || action == WEM_ACTION_TAB) {
            // Enter and Tab act alike. Unless EnterSelects is set they try Right, then Down, and
            // select just when both links lead back to the control itself. With Right to itself
            // and Down to B the focus goes to B; with a null link and no other neighbour the key
            // does nothing and editing resumes.
            bool select = current->EnterSelects != 0;
            if (!select) {
                if (WemControlIsOther(current, current->Right)) {
                    move_to(current->Right);
                    continue;
                }
                if (WemControlIsOther(current, current->Down)) {
                    move_to(current->Down);
                    continue;
                }
                select = current->Right == current && current->Down == current;
            }
            if (!select) continue;
            WemControlRun(current->LostFocus, current);
            // LostFocus can veto by leaving Focused set, for instance after checking the text. The
            // action is then skipped, yet the focus loop still ends and the caller can see the
            // flag.
            if (!current->Focused) WemControlRun(current->SelectAction, current);
            return;
        }
        if (action == WEM_ACTION_ESCAPE || (action >= WEM_ACTION_F1 && action <= WEM_ACTION_F10)) {
            // An edit control acts on Escape and function keys only with an Escape action of its own.
            if (!WemControlHasEscapeAction(current)) continue;
            WemControlRun(current->LostFocus, current);
            if (current->Focused) return;
            if (action == WEM_ACTION_ESCAPE) {
                WemControlRun(current->EscapeAction, current);
            } else {
                WemControlRunFuncKey(current, action);
            }
            return;
        }
        if (action >= WEM_ACTION_HOME && action <= WEM_ACTION_PAGE_UP) {
            WemControlRun(current->LostFocus, current);
            if (current->Focused) return;
            if (action == WEM_ACTION_HOME || action == WEM_ACTION_END) {
                WemControlRunFuncKey(current, action);
            } else {
                // Home and End go to the control's own handler, the page keys to a control chosen
                // along the PageLink chain.
                WemControlPageDispatch(current, action);
            }
            return;
        }
    }
}

// Redraws through Draw, which uses the normal pair, so the focus colours vanish without a swap. A
// custom handler that checks the text can call this one when it accepts and leave Focused alone
// when it refuses.
void WemEditLostFocus(WEM_CONTROL* control) {
    if (control == nullptr) return;
    WemSetCursor(0);
    control->Focused = 0;
    WemControlRun(control->Draw, control);
}

// The Focused test keeps a second call from swapping the colours back to the highlight. The swap
// must precede Draw, or the control would be redrawn as if still focused.
void WemSelectableLostFocus(WEM_CONTROL* control) {
    if (control == nullptr || !control->Focused) return;
    WemControlSwapColors(control);
    WemControlRun(control->Draw, control);
    control->Focused = 0;
}

// Leaves Text as it is and pads or cuts just the printed copy, so the edited value never gains
// trailing blanks from drawing.
void WemDrawEditControl(WEM_CONTROL* control) {
    if (control == nullptr) return;
    uint32_t foreground = Global_CurrentForegroundColor;
    uint32_t background = Global_CurrentBackgroundColor;
    WemSetCursor(1);
    control->Text[WEM_CONTROL_TEXT_SIZE - 1] = 0;
    WemControlPrintPadded(control, control->Foreground, control->Background);
    WemSetForegroundColor(foreground);
    WemSetBackgroundColor(background);
}

void WemDrawSelectableControl(WEM_CONTROL* control) {
    if (control == nullptr) return;
    if (control->Width > WEM_CONTROL_MAX_WIDTH) control->Width = WEM_CONTROL_MAX_WIDTH;
    control->Text[WEM_CONTROL_TEXT_SIZE - 1] = 0;
    size_t length = std::strlen(control->Text);
    // Pads inside Text itself: with width 10, "OK" gets eight blanks from index 2 and a terminator
    // at index 10. Code that reads the text back must expect those blanks. This happens for
    // invisible controls too, while text longer than the width is left whole.
    if (length < control->Width) {
        std::memset(control->Text + length, ' ', control->Width - length);
        control->Text[control->Width] = 0;
    }
    if (!control->Visible) return;
    uint32_t foreground = Global_CurrentForegroundColor;
    uint32_t background = Global_CurrentBackgroundColor;
    WemSetForegroundColor(control->Foreground);
    WemSetBackgroundColor(control->Background);
    WemPrintAt(control->Row, control->Column, "%s", control->Text);
    WemSetForegroundColor(foreground);
    WemSetBackgroundColor(background);
}

// Draws an optional frame and, inside it, a one-row bar with Value as a number in the middle.
// Styles up to 2 have no frame, 3 and 4 have a border, 5 and 6 a border and a panel; 4 and 6 add a
// shadow.
void WemDrawProgressBarControl(WEM_CONTROL* control) {
    if (control == nullptr) return;
    if (control->Style > WEM_CONTROL_MAX_STYLE) control->Style = WEM_CONTROL_MAX_STYLE;
    const int style = control->Style;
    uint32_t foreground = Global_CurrentForegroundColor;
    uint32_t background = Global_CurrentBackgroundColor;
    WemGotoRowColumn(control->Row, control->Column);
    const bool shadow = style == 4 || style == 6;
    if (style > 2) {
        WEM_COLOR_PAIR border{};
        // The pair is filled by position with the background first, the reverse of the order used
        // for most colour calls here.
        WEM_COLOR_PAIR panel{control->Background, control->Foreground};
        WEM_WINDOW frame{};
        frame.Top = control->Row;
        frame.Left = control->Column;
        // For framed styles the style number is also the height in rows: style 3 at row 10 covers
        // rows 10 to 12. The shadow of styles 4 and 6 takes the extra row.
        frame.Bottom = static_cast<uint8_t>(control->Row + style - 1);
        frame.Right = static_cast<uint8_t>(control->Column + control->Width - 1);
        frame.Fill = 1;
        frame.Shadow = shadow ? 1 : 0;
        if (control->UseScheme) {
            border = {WemGetSchemeBorderBackground(), WemGetSchemeBorderForeground()};
            frame.FillColor = WemGetSchemeBackground();
        } else {
            border = {control->FocusBackground, control->FocusForeground};
            frame.FillColor = control->Background;
        }
        frame.BorderColors = &border;
        frame.PanelColors = style >= 5 ? &panel : nullptr;
        WemDrawWindow(&frame);
    }
    // Border and panel each cost one column on both sides and a shadow one more on the right.
    // Width 78 leaves 78 cells in style 1, 76 in style 3, 75 in style 4 and 73 in style 6. A
    // control too narrow for one cell gets its frame and no bar.
    int inner = style <= 2 ? control->Width : style <= 4 ? control->Width - 2 : control->Width - 4;
    if (shadow) inner -= 1;
    const int inset = style <= 2 ? 0 : style <= 4 ? 1 : 2;
    if (inner >= 1) {
        // Widened before the multiplication so a large Value cannot wrap. The division rounds
        // down: 75 cells at 50 give 37, and the last cell fills at 100.
        uint64_t cells = static_cast<uint64_t>(inner) * control->Value / 100;
        if (cells <= WEM_CONTROL_MAX_WIDTH) {
            int filled = static_cast<int>(cells);
            // A value above 100 fills the bar and no more.
            if (filled > inner) filled = inner;
            char number[16];
            int digits = std::snprintf(number, sizeof(number), "%d", static_cast<int>(control->Value));
            char bar[WEM_SCREEN_COLUMNS + 1];
            if (inner > static_cast<int>(WEM_SCREEN_COLUMNS)) inner = WEM_SCREEN_COLUMNS;
            for (int i = 0; i < inner; ++i) {
                // Centres the digits in the control's width. With width 78 and value 50, (78 - 2)
                // / 2 is 38, so '5' lands in cell 38 and '0' in cell 39.
                int index = i - (control->Width - digits) / 2;
                bar[i] = index >= 0 && index < digits ? number[index] : ' ';
            }
            bar[inner] = 0;
            WemGotoRowColumn(static_cast<uint8_t>(control->Row + inset), static_cast<uint8_t>(control->Column + inset));
            WemSetForegroundColor(control->FocusForeground);
            WemSetBackgroundColor(control->FocusBackground);
            // One string is printed in two parts, so the number changes colour where the fill
            // passes through it. In style 1 with width 78 and value 50, 39 cells are filled: '5'
            // shows in the focus colours and '0' in the normal ones.
            WemPrint("%.*s", filled, bar);
            WemSetForegroundColor(control->Foreground);
            WemSetBackgroundColor(control->Background);
            WemPrint("%s", bar + filled);
        }
    }
    WemSetForegroundColor(foreground);
    WemSetBackgroundColor(background);
}

// Each draw advances the animation by one frame and keeps the frame number in Value, so redrawing
// is not neutral. Starting from Value 0, the first draw shows frame 1.
void WemDrawSpinnerControl(WEM_CONTROL* control) {
    if (control == nullptr) return;
    uint32_t foreground = Global_CurrentForegroundColor;
    uint32_t background = Global_CurrentBackgroundColor;
    WemSetForegroundColor(control->Foreground);
    WemSetBackgroundColor(control->Background);
    WemGotoRowColumn(control->Row, control->Column);
    uint32_t step = control->Value + 1;
    uint32_t width = control->Width > WEM_CONTROL_MAX_WIDTH ? WEM_CONTROL_MAX_WIDTH : control->Width;
    if (width == 1) {
        // Four frames, 0 to 3; from a fresh control the draws show a backslash, a bar, a slash,
        // then the dash again.
        if (step > 3) step = 0;
        control->Text[0] = "-\\|/"[step];
        control->Text[1] = 0;
    } else {
        // Wider spinners have one frame more than their width, as the row of dots grows from none
        // to full: width 3 shows one, two and three dots, then blanks.
        if (step > width) step = 0;
        std::memset(control->Text, ' ', width);
        std::memset(control->Text, '.', step);
        control->Text[width] = 0;
    }
    control->Value = step;
    WemPrint("%s", control->Text);
    WemSetForegroundColor(foreground);
    WemSetBackgroundColor(background);
}

void WemSpinnerSpin(WEM_CONTROL* control) {
    // Goes through the callback rather than the standard drawing, so a control with its own Draw
    // spins with that.
    if (control != nullptr) WemControlRun(control->Draw, control);
}

namespace {

bool WemEditAllowed(uint32_t mode, uint8_t character) {
    switch (mode) {
    case WEM_EDIT_MODE_DECIMAL: return character >= '0' && character <= '9';
    // No edit type maps to this mode in WemControlEditMode; it is reached by calling WemEditString
    // directly. The number of points is not limited.
    case WEM_EDIT_MODE_DECIMAL_POINT: return (character >= '0' && character <= '9') || character == '.';
    case WEM_EDIT_MODE_HEX:
    case WEM_EDIT_MODE_HEX_NO_BACKSPACE:
        return (character >= '0' && character <= '9') || (character >= 'A' && character <= 'F') ||
               (character >= 'a' && character <= 'f');
    case WEM_EDIT_MODE_BINARY: return character == '0' || character == '1';
    default: return true;
    }
}

}  // namespace

// Edits text in place at the current position and returns the action of the key that ended it. The
// buffer must hold WEM_CONTROL_TEXT_SIZE bytes whatever the width, since its last byte is written
// at once. Escape does not bring the old text back; a caller that wants that must keep a copy.
uint32_t WemEditString(char* text, uint8_t width, uint32_t mode, uint32_t flags, uint8_t arrows_move) {
    if (text == nullptr) return WEM_ACTION_ENTER;
    if (width > WEM_CONTROL_MAX_WIDTH) width = WEM_CONTROL_MAX_WIDTH;
    text[WEM_CONTROL_TEXT_SIZE - 1] = 0;
    size_t length = std::strlen(text);
    size_t position = 0;
    const bool screen = Global_InitializeGraphics != 0;
    const uint8_t cursor = Global_CurrentCursor;
    if (screen) {
        WemSetCursor(1);
        // The position on entry must be the first character's cell, since the end is found by
        // adding the length to the current column.
        if (flags & 1) {
            WemGotoRowColumn(Global_CurrentRow, static_cast<uint8_t>(Global_CurrentColumn + length));
            position = length;
        }
    }
    uint32_t action = WEM_ACTION_ENTER;
    for (;;) {
        WEM_KEY key{};
        if (WemGetKey(&key) != KOP_SUCCESS) continue;
        if (key.Ordinary && key.Code == WEM_KEY_BACKSPACE) {
            if (mode == WEM_EDIT_MODE_HEX_NO_BACKSPACE) continue;
            // The column test keeps the subtraction below from wrapping an 8-bit 0 to 255.
            if (position > 0 && (!screen || Global_CurrentColumn > 0)) {
                --position;
                text[position] = 0;
                length = position;
                if (screen) {
                    // Row and column are kept in locals because printing the blank moves the
                    // current position, and the cursor must return to the erased cell.
                    uint8_t row = Global_CurrentRow, column = static_cast<uint8_t>(Global_CurrentColumn - 1);
                    WemGotoRowColumn(row, column);
                    WemPrint(" ");
                    WemGotoRowColumn(row, column);
                } else {
                    std::fputs("\b \b", stdout);
                    // No newline follows, so buffered output would otherwise not show until later.
                    std::fflush(stdout);
                }
            }
            continue;
        }
        // Tab, Escape and Enter are tested before the Ordinary flag, so they end the edit however
        // the key was reported and are not stored as text in the mode that accepts every
        // character.
        if (key.Code == WEM_KEY_TAB) {
            action = WEM_ACTION_TAB;
            break;
        }
        if (key.Code == WEM_KEY_ESCAPE) {
            action = WEM_ACTION_ESCAPE;
            break;
        }
        if (key.Code == WEM_KEY_ENTER) {
            action = WEM_ACTION_ENTER;
            break;
        }
        if (!key.Ordinary) {
            // A break inside the switch leaves just the switch, so this flag tells the code after
            // it whether to leave the key loop as well.
            bool done = true;
            switch (key.Code) {
            case WEM_KEY_UP: action = WEM_ACTION_UP; break;
            case WEM_KEY_DOWN: action = WEM_ACTION_DOWN; break;
            case WEM_KEY_LEFT:
                if (!arrows_move) {
                    action = WEM_ACTION_LEFT;
                } else {
                    done = false;
                    // At the first character the key is absorbed and the focus stays, unlike in
                    // fields whose arrows leave.
                    if (position > 0) {
                        --position;
                        if (screen) {
                            WemGotoRowColumn(Global_CurrentRow, static_cast<uint8_t>(Global_CurrentColumn - 1));
                        }
                    }
                }
                break;
            case WEM_KEY_RIGHT:
                if (!arrows_move) {
                    action = WEM_ACTION_RIGHT;
                } else {
                    done = false;
                    // Stops just past the last character, so no gap can arise between the text and
                    // a newly typed character.
                    if (screen && position < length) {
                        ++position;
                        WemGotoRowColumn(Global_CurrentRow, static_cast<uint8_t>(Global_CurrentColumn + 1));
                    }
                }
                break;
            case WEM_KEY_HOME: action = WEM_ACTION_HOME; break;
            case WEM_KEY_END: action = WEM_ACTION_END; break;
            case WEM_KEY_INSERT: action = WEM_ACTION_INSERT; break;
            case WEM_KEY_DELETE: action = WEM_ACTION_DELETE; break;
            case WEM_KEY_PAGE_UP: action = WEM_ACTION_PAGE_UP; break;
            case WEM_KEY_PAGE_DOWN: action = WEM_ACTION_PAGE_DOWN; break;
            default:
                if (key.Code >= WEM_KEY_F1 && key.Code <= WEM_KEY_F10) {
                    action = WEM_ACTION_F1 + (key.Code - WEM_KEY_F1);
                } else {
                    done = false;
                }
                break;
            }
            if (done) break;
            continue;
        }
        // Typing overwrites: '9' at the start of "12" gives "92", while '3' at its end gives "123"
        // and a longer length. At the width limit, or when the mode rejects it, a character is
        // dropped without a sign. The limit of 79 also bounds the writes to the buffer.
        if (position < width && WemEditAllowed(mode, key.Code)) {
            if (screen) {
                WemPrint("%c", key.Code);
            } else {
                std::fputc(key.Code, stdout);
                std::fflush(stdout);
            }
            text[position] = static_cast<char>(key.Code);
            if (position == length) ++length;
            ++position;
            text[length] = 0;
        }
    }
    text[length] = 0;
    // Puts back the cursor setting found on entry, since the edit turned the cursor on.
    if (screen) WemSetCursor(cursor);
    return action;
}
