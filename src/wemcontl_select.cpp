// Selection screens and menus: a framed list of items picked with the cursor keys, Page Up and
// Page Down, Enter, an item's hot-key letter or a screen hot key; long lists scroll inside a fixed
// number of rows with marks for more items above and below; menus are lists built from a table.

#include <cctype>
#include <cstring>
#include <new>
#include <vector>

#include "kopdebug.h"
#include "wem_i.h"

namespace {

// Builds, lays out and runs lists of items on a text screen. A screen owns a linked chain of
// items, each with its own control, and the show functions place the controls, renumber their
// values, link neighbours and then enter one shared key loop. That loop follows the links to move
// the focus, scrolls when the target is hidden, and returns a position or a negative code. A
// screen must be initialized before items or settings are added and freed afterwards. Menus wrap
// this whole sequence around a table, and a menu bar uses the same loop with sideways links.
constexpr uint32_t WEM_SELECT_DEBUG_LIMITS = 0x1;           // debug category of the limit messages
constexpr uint32_t WEM_SELECT_DEBUG_ERRORS = 0x800000;      // debug category of the key-loop errors
// Items past this number are neither placed nor drawn on a menu bar.
constexpr uint32_t WEM_SELECT_MENU_BAR_ITEMS = 50;
// Passed as a border or panel colour, this asks for the colour of the current scheme.
constexpr uint8_t WEM_SELECT_KEEP_SCHEME_COLOR = 255;

// The unsigned parameter matters: toupper accepts 0 to 255 or EOF, and a plain char above 127
// could arrive negative.
uint8_t WemSelectUpper(uint8_t code) { return static_cast<uint8_t>(std::toupper(code)); }

// True when the list scrolls: some rows are hidden.
bool WemSelectScrolls(const WEM_SELECTION_SCREEN* screen) {
    // The signed type keeps an empty list from wrapping: Count 0 gives -1, not a huge number. With
    // 16 visible rows, 17 items are shown whole, since 16 is not below 16, and scrolling starts at
    // 18.
    return screen->VisibleRows != 0 && screen->VisibleRows < static_cast<int64_t>(screen->Count) - 1;
}

// Can exceed VisibleRows by one: 17 items with 16 visible rows do not scroll, so the result is 17.
uint32_t WemSelectRows(const WEM_SELECTION_SCREEN* screen) {
    return WemSelectScrolls(screen) ? screen->VisibleRows : screen->Count;
}

// The row and column of the first item inside the window.
void WemSelectStart(const WEM_SELECTION_SCREEN* screen, uint8_t* row, uint8_t* column) {
    // A border takes one cell and a panel inside it one more; a scrolling list gives up another
    // row to the upper mark. With Top 5, border, panel and scrolling, the first item is on row 8.
    int inset = !screen->Border ? 0 : screen->Panel ? 2 : 1;
    *row = static_cast<uint8_t>(screen->Window.Top + inset + (WemSelectScrolls(screen) ? 1 : 0));
    *column = static_cast<uint8_t>(screen->Window.Left + inset);
}

// The item owns its description and its control, so pointers to that control in other controls'
// links are invalid afterwards.
void WemSelectFreeItem(WEM_SELECTION_ITEM* item) {
    delete[] item->Description;
    delete item->Control;
    delete item;
}

// Prints a text at a place in the colours, keeping the cursor position and the terminal colours.
void WemSelectPrintKeeping(uint8_t row, uint8_t column, uint32_t foreground, uint32_t background, const char* text) {
    uint8_t saved_row = Global_CurrentRow, saved_column = Global_CurrentColumn;
    uint32_t saved_foreground = Global_CurrentForegroundColor, saved_background = Global_CurrentBackgroundColor;
    WemSetForegroundColor(foreground);
    WemSetBackgroundColor(background);
    // The text goes through "%s" so that a percent sign in it is printed and not read as a format.
    WemPrintAt(row, column, "%s", text);
    WemSetForegroundColor(saved_foreground);
    WemSetBackgroundColor(saved_background);
    WemGotoRowColumn(saved_row, saved_column);
}

void WemSelectShowDescription(const WEM_SELECTION_SCREEN* screen, const WEM_SELECTION_ITEM* item) {
    if (item->Description == nullptr) return;
    WemSelectPrintKeeping(screen->DescriptionRow, screen->DescriptionColumn, screen->DescriptionForeground,
                          screen->DescriptionBackground, item->Description);
}

// Overwrites the description with the same number of blanks. Without it, a shorter description
// shown next would leave the tail of the longer one on screen.
void WemSelectEraseDescription(const WEM_SELECTION_SCREEN* screen, const WEM_SELECTION_ITEM* item) {
    if (item->Description == nullptr) return;
    char blanks[WEM_SELECTION_TEXT_SIZE];
    size_t length = strnlen(item->Description, WEM_SELECTION_TEXT_SIZE - 1);
    std::memset(blanks, ' ', length);
    blanks[length] = 0;
    WemSelectPrintKeeping(screen->DescriptionRow, screen->DescriptionColumn, screen->ItemForeground,
                          screen->ItemBackground, blanks);
}

// Draws an item in its normal colours, the hot-key letter highlighted when asked.
void WemSelectDrawItem(WEM_CONTROL* control, bool hot_key_highlight) {
    WemSetCursor(0);
    // Limits the padding to the right edge: on 80 columns, an item at column 70 with width 20 is
    // padded to at most 10 characters.
    if (control->Column + control->Width > WEM_SCREEN_COLUMNS) {
        control->Width = static_cast<uint8_t>(WEM_SCREEN_COLUMNS - control->Column);
    }
    // Text can be set by callers too, so the last byte is forced to zero before strlen relies on
    // it.
    control->Text[WEM_CONTROL_TEXT_SIZE - 1] = 0;
    size_t length = std::strlen(control->Text);
    size_t pad_to = control->Width < 78 ? control->Width : 78;
    if (length < pad_to) {
        // The blanks are stored in the control's own text, so text read back after drawing
        // includes them.
        std::memset(control->Text + length, ' ', pad_to - length);
        control->Text[pad_to] = 0;
        length = pad_to;
    }
    if (control->Width < length) control->Width = static_cast<uint8_t>(length);
    uint32_t saved_foreground = Global_CurrentForegroundColor, saved_background = Global_CurrentBackgroundColor;
    WemSetForegroundColor(control->Foreground);
    WemSetBackgroundColor(control->Background);
    const char* hot = nullptr;
    if (hot_key_highlight && control->HotKey != 0) {
        // Picks the first occurrence, whatever its case. When the letter is not in the text the
        // item is drawn plain, though the key still selects it.
        for (const char* c = control->Text; *c; ++c) {
            if (WemSelectUpper(static_cast<uint8_t>(*c)) == WemSelectUpper(control->HotKey)) {
                hot = c;
                break;
            }
        }
    }
    if (hot == nullptr) {
        WemPrintAt(control->Row, control->Column, "%s", control->Text);
    } else {
        // For "Exit" with hot key x, before is 1 and the item is printed as "E", "x" and "it". The
        // second and third prints continue at the cursor the one before them left.
        int before = static_cast<int>(hot - control->Text);
        WemPrintAt(control->Row, control->Column, "%.*s", before, control->Text);
        WemSetForegroundColor(WemGetSchemeHotKeyForeground());
        WemSetBackgroundColor(WemGetSchemeHotKeyBackground());
        WemPrint("%c", *hot);
        WemSetForegroundColor(control->Foreground);
        WemSetBackgroundColor(control->Background);
        WemPrint("%s", hot + 1);
    }
    WemSetForegroundColor(saved_foreground);
    WemSetBackgroundColor(saved_background);
}

// The scroll marks, on the rows above and below the items: "---" at an end of the list that is
// shown, else an arrow.
void WemSelectDrawScrollIndicators(const WEM_SELECTION_SCREEN* screen, bool first_visible, bool last_visible) {
    const WEM_WINDOW& window = screen->Window;
    // The marks are three characters wide, so the column is one left of the middle: Left 10 and
    // Right 50 give 29, and the mark covers 29 to 31.
    uint8_t column = static_cast<uint8_t>(window.Left + (window.Right - window.Left) / 2 - 1);
    uint8_t start_row, start_column;
    WemSelectStart(screen, &start_row, &start_column);
    // This row is free because WemSelectStart moves the items down by one when the list scrolls.
    // With items from row 8 and 16 rows, the marks are on rows 7 and 24.
    uint8_t top = static_cast<uint8_t>(start_row - 1);
    uint8_t bottom = static_cast<uint8_t>(start_row + WemSelectRows(screen));
    uint32_t foreground = WemGetSchemeForeground(), background = WemGetSchemeBackground();
    WemSelectPrintKeeping(top, column, foreground, background, first_visible ? "---" : " /\\");
    WemSelectPrintKeeping(bottom, column, foreground, background, last_visible && !first_visible ? "---" : " \\/");
}

// The items in list order.
std::vector<WEM_SELECTION_ITEM*> WemSelectItems(const WEM_SELECTION_SCREEN* screen) {
    std::vector<WEM_SELECTION_ITEM*> items;
    // Stops at whichever ends first, the chain or Count. The vector holds borrowed pointers, which
    // are good until an item is freed.
    for (WEM_SELECTION_ITEM* item = screen->Items; item != nullptr && items.size() < screen->Count;
         item = item->Next) {
        items.push_back(item);
    }
    return items;
}

// Links join controls, while descriptions and hot keys belong to items, so the key loop uses this
// to get from one to the other. Null means that the link leads outside this screen.
WEM_SELECTION_ITEM* WemSelectItemOfControl(const WEM_SELECTION_SCREEN* screen, const WEM_CONTROL* control) {
    for (WEM_SELECTION_ITEM* item = screen->Items; item != nullptr; item = item->Next) {
        if (item->Control == control) return item;
    }
    return nullptr;
}

// Redraws the visible items and the marks after the window moved.
void WemSelectRedrawVisible(WEM_SELECTION_SCREEN* screen) {
    // Relies on _WemScrollSelectionToItem having just set the Visible flags and rows; hidden items
    // keep stale rows and must not be drawn.
    auto items = WemSelectItems(screen);
    for (WEM_SELECTION_ITEM* item : items) {
        if (item->Control->Visible) WemSelectDrawItem(item->Control, screen->HotKeyHighlight != 0);
    }
    if (!items.empty()) {
        WemSelectDrawScrollIndicators(screen, items.front()->Control->Visible != 0,
                                      items.back()->Control->Visible != 0);
    }
}

// Works out the window rectangle and draws the frame. It has to run before WemSelectStart, which
// reads the window's Top and Left.
void WemSelectLayout(WEM_SELECTION_SCREEN* screen) {
    uint32_t width = _WemGetSelectionWidth(screen);
    const bool scrolls = WemSelectScrolls(screen);
    int rows = static_cast<int>(WemSelectRows(screen));
    WEM_WINDOW& window = screen->Window;
    if (screen->FullScreen) {
        WemClearScreen();
        if (screen->Border) {
            WEM_WINDOW full{};
            full.Bottom = static_cast<uint8_t>(Global_MaxRows - 1);
            full.Right = WEM_SCREEN_COLUMNS - 1;
            full.Fill = 1;
            full.FillColor = screen->ItemBackground;
            full.BorderColors = screen->BorderColors;
            WemDrawWindow(&full);
        }
        if (screen->Centred) {
            // A width of 20 on 80 columns gives Left 30. The cap at 79 keeps the subtraction from
            // going below zero, which would wrap in unsigned arithmetic.
            window.Left = static_cast<uint8_t>((WEM_SCREEN_COLUMNS - (width < 79 ? width : 79)) / 2);
            window.Top = static_cast<uint8_t>(rows < Global_MaxRows ? (Global_MaxRows - rows) / 2 : 0);
        } else {
            window.Left = screen->Left;
            window.Top = screen->Top;
        }
        return;
    }
    // From here f is the width and d the height. Both start as the size of the contents and grow
    // by the frame.
    int f = static_cast<int>(width > screen->MinimumWidth ? width : screen->MinimumWidth);
    int d = rows;
    if (screen->Border) {
        if (screen->Panel) {
            // Adds two cells on each side, matching the inset of 2 in WemSelectStart; a change to
            // one needs the same change in the other.
            f = f + 4 < 79 ? f + 4 : 79;
            d += 4;
        } else {
            f = f + 2 < 79 ? f + 2 : 79;
            d += 2;
        }
        if (d > Global_MaxRows) d = Global_MaxRows;
    }
    // Turns the sizes into distances to the last row and column, plus the shadow. Ten items with
    // border and panel and no shadow give 10 + 4 - 1 = 13, so a window from row 5 ends at row 18.
    d += screen->Shadow - 1;
    f += screen->Shadow - 1;
    // Makes room for the scroll marks above and below the items.
    if (scrolls) d += screen->Border ? 2 : 4;
    int left, top;
    if (screen->Centred) {
        left = (static_cast<int>(WEM_SCREEN_COLUMNS) - f) / 2;
        // BottomReserve keeps a centred window clear of a box at the bottom. With 25 rows, d 13
        // and a reserve of 3, top is 4, where it would be 6 without the reserve.
        top = (Global_MaxRows - d - screen->BottomReserve) / 2;
        // When the window does not fit above the reserved rows, it is centred on the whole screen
        // instead.
        if (Global_MaxRows - d - screen->BottomReserve < 0) top = (Global_MaxRows - d) / 2;
    } else {
        left = screen->Left;
        top = screen->Top;
    }
    if (scrolls) top -= 1;
    // Negative positions have to be cleared before the casts below, which would turn -1 into 255.
    if (left < 0) left = 0;
    if (top < 0) top = 0;
    window.Top = static_cast<uint8_t>(top);
    window.Left = static_cast<uint8_t>(left);
    window.Bottom = static_cast<uint8_t>(top + d);
    window.Right = static_cast<uint8_t>(left + f);
    window.Fill = 1;
    window.Shadow = screen->Shadow;
    // The window borrows the title from the screen structure, so it is valid only as long as that
    // structure stays in place.
    window.Title = screen->Title[0] != 0 ? screen->Title : nullptr;
    window.FillColor = screen->ItemBackground;
    window.BorderColors = screen->BorderColors;
    window.PanelColors = screen->Panel ? screen->PanelColors : nullptr;
    // Without a border nothing is drawn here, but the rectangle is still set because the items are
    // placed from it.
    if (screen->Border) WemDrawWindow(&window);
}

// Moves the focus from one item to another: description, highlight and, when the new item is
// hidden, the window (the new item becomes the first visible row going up, the last going down).
void WemSelectMove(WEM_SELECTION_SCREEN* screen, WEM_SELECTION_ITEM* from, WEM_SELECTION_ITEM* to, bool up,
                   bool scroll) {
    WemSelectEraseDescription(screen, from);
    // Redrawn before any scrolling, because afterwards the old item may be hidden and its row may
    // belong to another item.
    WemSelectDrawItem(from->Control, screen->HotKeyHighlight != 0);
    if (scroll && WemSelectScrolls(screen) && !to->Control->Visible) {
        _WemScrollSelectionToItem(screen, to, up ? 1 : 0);
        WemSelectRedrawVisible(screen);
    }
}

// The key loop: the chosen item's Value, -1 when the user left, -2 for a refresh.
int32_t WemSelectRun(WEM_SELECTION_SCREEN* screen) {
    auto items = WemSelectItems(screen);
    // A Current beyond the end, possible after items were removed, falls back to the first item.
    uint32_t current_index = screen->Current < screen->Count ? screen->Current : 0;
    WEM_SELECTION_ITEM* current = current_index < items.size() ? items[current_index] : nullptr;
    if (current == nullptr) {
        KopDebugPrint(WEM_SELECT_DEBUG_ERRORS, "Error: Current selection item is invalid!");
        return WEM_SELECTION_LEFT;
    }
    // The list is first drawn from its top, so a current item further down has to be scrolled in.
    // With 16 rows and item 20 current, items 5 to 20 are shown.
    if (WemSelectScrolls(screen) && screen->VisibleRows != 0 && current_index >= screen->VisibleRows) {
        _WemScrollSelectionToItem(screen, current, 0);
        WemSelectRedrawVisible(screen);
    }
    // Each round of this outer loop is one focused item; the inner loop reads keys until the focus
    // moves or the function returns.
    for (;;) {
        WemSelectShowDescription(screen, current);
        _WemHighlightControl(current->Control);
        WEM_SELECTION_ITEM* next = nullptr;
        bool up = false, scroll = true;
        for (;;) {
            WEM_KEY key{};
            if (WemGetKey(&key) != KOP_SUCCESS) continue;
            WEM_CONTROL* control = current->Control;
            // Ordinary separates character keys from special keys, whose codes are numbered
            // separately and may coincide.
            if (key.Code == WEM_KEY_ENTER && key.Ordinary) {
                WemSelectEraseDescription(screen, current);
                return static_cast<int32_t>(control->Value);
            }
            if (!key.Ordinary && (key.Code == WEM_KEY_UP || key.Code == WEM_KEY_DOWN)) {
                WEM_CONTROL* link = key.Code == WEM_KEY_UP ? control->Up : control->Down;
                // A control linked to itself marks the end of the list in that direction, so the
                // key does nothing.
                if (link == control) continue;
                if (link != nullptr) {
                    next = WemSelectItemOfControl(screen, link);
                    up = key.Code == WEM_KEY_UP;
                    if (next != nullptr) break;
                    KopDebugPrint(WEM_SELECT_DEBUG_ERRORS, "Error: Current 'Control' is invalid!");
                    return WEM_SELECTION_LEFT;
                }
            }
            if (!key.Ordinary && (key.Code == WEM_KEY_PAGE_UP || key.Code == WEM_KEY_PAGE_DOWN)) {
                up = key.Code == WEM_KEY_PAGE_UP;
                WEM_CONTROL* link = up ? control->Up : control->Down;
                if (link != nullptr) {
                    uint32_t n = screen->VisibleRows != 0 && screen->VisibleRows < screen->Count ? screen->VisibleRows
                                                                                                 : screen->Count;
                    WEM_CONTROL* target = control;
                    // Moves one less than a page, so with 16 visible rows Page Down goes from item
                    // 0 to item 15, and then to 30. It stops early at the end of the links.
                    for (uint32_t step = 0; step + 1 < n; ++step) {
                        WEM_CONTROL* following = up ? target->Up : target->Down;
                        if (following == nullptr || following == target) break;
                        target = following;
                    }
                    // Already at the end in this direction.
                    if (target == control) continue;
                    next = WemSelectItemOfControl(screen, target);
                    if (next != nullptr) break;
                    KopDebugPrint(WEM_SELECT_DEBUG_ERRORS, "Error: Current 'Control' is invalid!");
                    return WEM_SELECTION_LEFT;
                }
            }
            if (!key.Ordinary && (key.Code == WEM_KEY_LEFT || key.Code == WEM_KEY_RIGHT)) {
                WEM_CONTROL* link = key.Code == WEM_KEY_LEFT ? control->Left : control->Right;
                if (link != nullptr && link != control) {
                    next = WemSelectItemOfControl(screen, link);
                    up = key.Code == WEM_KEY_LEFT;
                    // Sideways moves do not shift the scrolling window.
                    scroll = false;
                    if (next != nullptr) break;
                    KopDebugPrint(WEM_SELECT_DEBUG_ERRORS, "Error: Current 'Control' is invalid!");
                    return WEM_SELECTION_LEFT;
                }
                // Right without a link is dropped here, while Left goes on to the hot keys below.
                // A screen hot key on Right is therefore never reached.
                if (key.Code == WEM_KEY_RIGHT) continue;
            }
            // Any other key: screen hot keys, Escape, refresh, item hot keys.
            if (_WemDispatchHotKey(screen, &key, control->Value)) {
                // An action cannot end the loop by itself; it sets Exit, and the loop tests that
                // right after the call.
                if (screen->Exit) return WEM_SELECTION_LEFT;
                continue;
            }
            if (key.Code == WEM_KEY_ESCAPE) return WEM_SELECTION_LEFT;
            if (key.Code == WEM_KEY_INSERT) return WEM_SELECTION_REFRESH;
            // Letters pick items only while highlighting is on. When two items share a letter, the
            // earlier one in the list wins.
            if (screen->HotKeyHighlight && key.Ordinary) {
                for (WEM_SELECTION_ITEM* item : items) {
                    if (item->HotKey != 0 && WemSelectUpper(item->HotKey) == WemSelectUpper(key.Code)) {
                        WemSelectEraseDescription(screen, current);
                        return static_cast<int32_t>(item->Control->Value);
                    }
                }
            }
        }
        // The old item must be restored before current changes, as the next round draws the focus
        // on the new one.
        WemSelectMove(screen, current, next, up, scroll);
        current = next;
    }
}

}  // namespace

// Overwrites the whole structure without releasing anything, so a screen that was used before has
// to go through WemFreeSelectionScreen first. Settings made before this call are lost.
uint32_t WemInitializeSelectionScreen(WEM_SELECTION_SCREEN* screen) {
    if (screen == nullptr) return KOP_INVALID_PARAMETER;
    *screen = WEM_SELECTION_SCREEN{};
    screen->BorderColors = new (std::nothrow) WEM_COLOR_PAIR{};
    screen->PanelColors = new (std::nothrow) WEM_COLOR_PAIR{};
    if (screen->BorderColors == nullptr || screen->PanelColors == nullptr) {
        // One of the two may have succeeded; deleting the null one has no effect. Clearing both
        // pointers keeps a later free harmless.
        delete screen->BorderColors;
        delete screen->PanelColors;
        screen->BorderColors = screen->PanelColors = nullptr;
        return WEM_ALLOCATION_FAILED;
    }
    // Falls back to the default colours while no scheme is set.
    const WEM_COLOR_SCHEME* scheme = WemGetColorScheme() != nullptr ? WemGetColorScheme() : &Global_DefaultColorScheme;
    screen->Border = scheme->Border;
    screen->Panel = scheme->Panel;
    screen->Shadow = scheme->Shadow;
    screen->Centred = 1;
    screen->DescriptionRow = static_cast<uint8_t>(Global_MaxRows - 2);
    screen->DescriptionColumn = 2;
    *screen->BorderColors = {scheme->BorderBackground, scheme->BorderForeground};
    *screen->PanelColors = {scheme->PanelBackground, scheme->PanelForeground};
    screen->ItemForeground = screen->DescriptionForeground = scheme->Foreground;
    screen->ItemBackground = screen->DescriptionBackground = scheme->Background;
    return KOP_SUCCESS;
}

// The structure itself belongs to the caller. Since the pointers are cleared, a second call does
// nothing more; Title, Exit and the hot keys keep their values.
uint32_t WemFreeSelectionScreen(WEM_SELECTION_SCREEN* screen) {
    if (screen == nullptr) return KOP_INVALID_PARAMETER;
    WEM_SELECTION_ITEM* item = screen->Items;
    while (item != nullptr) {
        // Read first, because the item is gone after the next call.
        WEM_SELECTION_ITEM* next = item->Next;
        WemSelectFreeItem(item);
        item = next;
    }
    screen->Items = nullptr;
    screen->Count = 0;
    screen->Current = 0;
    delete screen->BorderColors;
    delete screen->PanelColors;
    screen->BorderColors = screen->PanelColors = nullptr;
    return KOP_SUCCESS;
}

// Appends at the end and copies the text, cutting it to the control's buffer. There is no upper
// limit on the number of items here, unlike in WemAddSelectionItemChecked.
uint32_t WemAddSelectionItem(WEM_SELECTION_SCREEN* screen, const char* text, uint8_t make_current, uint8_t hot_key,
                             uint32_t* index) {
    if (screen == nullptr || text == nullptr) return KOP_INVALID_PARAMETER;
    auto* item = new (std::nothrow) WEM_SELECTION_ITEM{};
    WEM_CONTROL* control = new (std::nothrow) WEM_CONTROL{};
    if (item == nullptr || control == nullptr) {
        delete item;
        delete control;
        return WEM_ALLOCATION_FAILED;
    }
    WemInitializeControl(control, WEM_CONTROL_SELECTABLE, 1);
    size_t length = strnlen(text, WEM_CONTROL_TEXT_SIZE - 1);
    std::memcpy(control->Text, text, length);
    control->Text[length] = 0;
    control->Width = static_cast<uint8_t>(length);
    control->Value = screen->Count;
    control->HotKey = hot_key;
    item->Control = control;
    item->HotKey = hot_key;
    // Walks the links themselves, so an empty list, where tail still points at Items, needs no
    // separate case.
    WEM_SELECTION_ITEM** tail = &screen->Items;
    while (*tail != nullptr) tail = &(*tail)->Next;
    *tail = item;
    // Count is still the old value here, which is the new item's position; it must be raised last.
    if (make_current) screen->Current = screen->Count;
    if (index != nullptr) *index = screen->Count;
    screen->Count++;
    return KOP_SUCCESS;
}

// Reports the position in one byte, whereas WemAddSelectionItem gives 32 bits; the item limit is
// tested before anything is allocated.
uint32_t WemAddSelectionItemChecked(WEM_SELECTION_SCREEN* screen, const char* text, uint8_t make_current,
                                    uint8_t hot_key, uint8_t* index) {
    if (screen == nullptr || text == nullptr) return KOP_INVALID_PARAMETER;
    if (screen->Count >= WEM_SELECTION_MAX_ITEMS) {
        KopDebugPrint(WEM_SELECT_DEBUG_LIMITS, "Cannot add more items to selection screen.\n");
        return WEM_OUT_RANGE_ERROR;
    }
    uint32_t added = 0;
    uint32_t status = WemAddSelectionItem(screen, text, make_current, hot_key, &added);
    if (status == KOP_SUCCESS && index != nullptr) *index = static_cast<uint8_t>(added);
    return status;
}

uint32_t WemRemoveSelectionItem(WEM_SELECTION_SCREEN* screen, uint32_t index) {
    if (screen == nullptr) return KOP_INVALID_PARAMETER;
    // Points at the link that leads to the item, so removing the first one updates Items the same
    // way as removing a later one.
    WEM_SELECTION_ITEM** link = &screen->Items;
    for (uint32_t i = 0; *link != nullptr && i < index; ++i) link = &(*link)->Next;
    if (*link == nullptr) return KOP_INVALID_PARAMETER;
    WEM_SELECTION_ITEM* item = *link;
    *link = item->Next;
    WemSelectFreeItem(item);
    // Current is not moved. If it was the last of 5 items, it is now 4 with Count 4, and the key
    // loop starts at the first item.
    screen->Count--;
    return KOP_SUCCESS;
}

// Replaces an earlier description and copies the text, cut to the fixed buffer size. A null screen
// or an index past the end is caught by the item lookup.
uint32_t WemSetSelectionItemDescription(WEM_SELECTION_SCREEN* screen, uint32_t index, const char* text) {
    WEM_SELECTION_ITEM* item = WemGetSelectionItem(screen, index);
    if (item == nullptr || text == nullptr) return KOP_INVALID_PARAMETER;
    char* description = new (std::nothrow) char[WEM_SELECTION_TEXT_SIZE];
    // The old description is deleted only after the new one exists, so a failed allocation leaves
    // it in place.
    if (description == nullptr) return WEM_ALLOCATION_FAILED;
    size_t length = strnlen(text, WEM_SELECTION_TEXT_SIZE - 1);
    std::memcpy(description, text, length);
    description[length] = 0;
    delete[] item->Description;
    item->Description = description;
    return KOP_SUCCESS;
}

uint32_t WemGetSelectionItemCount(const WEM_SELECTION_SCREEN* screen) { return screen != nullptr ? screen->Count : 0; }

// Caps the returned number only; the screen's own Count stays as it is.
uint32_t WemGetSelectionItemLimit(const WEM_SELECTION_SCREEN* screen) {
    if (screen == nullptr) return 0;
    if (screen->Count > WEM_SELECTION_MAX_ITEMS) {
        KopDebugPrint(WEM_SELECT_DEBUG_LIMITS, "Number of elements in selection screen exceeds limit.\n");
        return WEM_SELECTION_MAX_ITEMS;
    }
    return screen->Count;
}

// Gives null past the end of the chain. The item stays owned by the screen, so callers must not
// delete it.
WEM_SELECTION_ITEM* WemGetSelectionItem(const WEM_SELECTION_SCREEN* screen, uint32_t index) {
    if (screen == nullptr) return nullptr;
    WEM_SELECTION_ITEM* item = screen->Items;
    for (uint32_t i = 0; item != nullptr && i < index; ++i) item = item->Next;
    return item;
}

uint32_t WemGetSelectionItemText(const WEM_SELECTION_SCREEN* screen, uint32_t index, char* text) {
    WEM_SELECTION_ITEM* item = WemGetSelectionItem(screen, index);
    if (item == nullptr || text == nullptr) return KOP_INVALID_PARAMETER;
    size_t length = strnlen(item->Control->Text, WEM_CONTROL_TEXT_SIZE);
    // Up to 78 characters and the terminator are written, so the caller's buffer needs 79 bytes.
    if (length <= 78) std::memcpy(text, item->Control->Text, length + 1);
    return KOP_SUCCESS;
}

// The index is checked against the present Count, so the item has to be added before it can be
// made current.
uint32_t WemSetCurrentSelectionItem(WEM_SELECTION_SCREEN* screen, uint32_t index) {
    if (screen == nullptr || index >= screen->Count) return KOP_INVALID_PARAMETER;
    screen->Current = index;
    return KOP_SUCCESS;
}

uint32_t WemSetSelectionScreenTitle(WEM_SELECTION_SCREEN* screen, const char* title) {
    if (screen == nullptr || title == nullptr) return KOP_INVALID_PARAMETER;
    size_t length = strnlen(title, WEM_SELECTION_TEXT_SIZE - 1);
    std::memcpy(screen->Title, title, length);
    screen->Title[length] = 0;
    return KOP_SUCCESS;
}

// Zero visible rows turns scrolling off. The minimum width applies to the contents, before border
// and panel are added.
uint32_t WemSetSelectionScreenSize(WEM_SELECTION_SCREEN* screen, uint8_t visible_rows, uint8_t minimum_width) {
    if (screen == nullptr) return KOP_INVALID_PARAMETER;
    screen->VisibleRows = visible_rows;
    screen->MinimumWidth = minimum_width;
    return KOP_SUCCESS;
}

uint32_t WemSetDescriptionPosition(WEM_SELECTION_SCREEN* screen, uint8_t row, uint8_t column) {
    if (screen == nullptr) return KOP_INVALID_PARAMETER;
    // Both bounds are tested before either field is written, so a rejected call leaves the old
    // position.
    if (column >= WEM_SCREEN_COLUMNS || row >= Global_MaxRows) return WEM_OUT_RANGE_ERROR;
    screen->DescriptionRow = row;
    screen->DescriptionColumn = column;
    return KOP_SUCCESS;
}

uint32_t WemSetDescriptionColors(WEM_SELECTION_SCREEN* screen, uint32_t foreground, uint32_t background) {
    if (screen == nullptr || foreground > 16) return KOP_INVALID_PARAMETER;
    screen->DescriptionForeground = foreground;
    screen->DescriptionBackground = background;
    return KOP_SUCCESS;
}

// Sets the colours of the items already added as well as the defaults for the screen. In a window
// with border and panel, the panel colours take over when the screen is shown.
uint32_t WemSetSelectionScreenMode(WEM_SELECTION_SCREEN* screen, uint8_t full_screen, uint8_t scheme_colors,
                                   uint32_t background, uint32_t foreground) {
    if (screen == nullptr) return KOP_INVALID_PARAMETER;
    screen->FullScreen = full_screen;
    if (scheme_colors) {
        // The colours passed in are ignored when the scheme's are asked for.
        background = WemGetSchemeBackground();
        foreground = WemGetSchemeForeground();
    } else {
        screen->Window.UseScheme = 0;
        screen->Window.Fill = 0;
        screen->Window.FillColor = background;
    }
    screen->ItemBackground = background;
    screen->ItemForeground = foreground;
    for (WEM_SELECTION_ITEM* item = screen->Items; item != nullptr; item = item->Next) {
        item->Control->Background = background;
        item->Control->Foreground = foreground;
    }
    if (full_screen) screen->Shadow = 0;
    return KOP_SUCCESS;
}

// Controls more than the look: the key loop accepts item hot keys only while this flag is set.
uint32_t WemSetHotKeyHighlight(WEM_SELECTION_SCREEN* screen, uint8_t flag) {
    if (screen == nullptr) return KOP_INVALID_PARAMETER;
    screen->HotKeyHighlight = flag;
    return KOP_SUCCESS;
}

// Foreground and background can be mixed: 255 for one and 1 for the other takes the first from the
// scheme and uses 1 as given. Disabling the border keeps its stored colours.
uint32_t WemSetSelectionBorder(WEM_SELECTION_SCREEN* screen, uint8_t enable, uint32_t foreground, uint32_t background) {
    if (screen == nullptr) return KOP_INVALID_PARAMETER;
    screen->Border = enable;
    if (enable && screen->BorderColors != nullptr) {
        screen->BorderColors->Foreground =
            foreground == WEM_SELECT_KEEP_SCHEME_COLOR ? WemGetSchemeBorderForeground() : foreground;
        screen->BorderColors->Background =
            background == WEM_SELECT_KEEP_SCHEME_COLOR ? WemGetSchemeBorderBackground() : background;
    }
    return KOP_SUCCESS;
}

// Besides the extra inset, a panel inside a border gives the items its own colours when the screen
// is not full-screen.
uint32_t WemSetSelectionPanel(WEM_SELECTION_SCREEN* screen, uint8_t enable, uint32_t foreground, uint32_t background) {
    if (screen == nullptr) return KOP_INVALID_PARAMETER;
    screen->Panel = enable;
    if (enable && screen->PanelColors != nullptr) {
        screen->PanelColors->Foreground =
            foreground == WEM_SELECT_KEEP_SCHEME_COLOR ? WemGetSchemePanelForeground() : foreground;
        screen->PanelColors->Background =
            background == WEM_SELECT_KEEP_SCHEME_COLOR ? WemGetSchemePanelBackground() : background;
    }
    return KOP_SUCCESS;
}

namespace {

// The action, key and context of one hot key sit at the same position in three arrays, so they
// must be written together. The context is kept as a plain pointer and has to stay valid while the
// screen is in use.
uint32_t WemSelectAddHotKey(WEM_SELECTION_SCREEN* screen, WEM_SELECTION_HOT_KEY_ACTION action, uint8_t key,
                            void* context, uint8_t ordinary) {
    if (screen == nullptr || action == nullptr) return KOP_INVALID_PARAMETER;
    if (screen->HotKeyCount >= WEM_SELECTION_HOT_KEYS) return WEM_OUT_RANGE_ERROR;
    screen->HotKeyActions[screen->HotKeyCount] = action;
    screen->HotKeys[screen->HotKeyCount] = {key, ordinary};
    screen->HotKeyContexts[screen->HotKeyCount] = context;
    screen->HotKeyCount++;
    return KOP_SUCCESS;
}

}  // namespace

// Registers a character key. Its case does not matter when it is compared with a pressed key.
uint32_t WemAddHotKey(WEM_SELECTION_SCREEN* screen, WEM_SELECTION_HOT_KEY_ACTION action, uint8_t key, void* context) {
    return WemSelectAddHotKey(screen, action, key, context, 1);
}

// Registers a special key, such as F8 in the file dialog; a character with the same code does not
// trigger it.
uint32_t WemAddFunctionHotKey(WEM_SELECTION_SCREEN* screen, WEM_SELECTION_HOT_KEY_ACTION action, uint8_t key,
                              void* context) {
    return WemSelectAddHotKey(screen, action, key, context, 0);
}

void _WemHighlightControl(WEM_CONTROL* control) {
    if (control == nullptr) return;
    uint32_t foreground = control->Foreground, background = control->Background;
    // WemSelectDrawItem reads the normal colours, so the focus colours are swapped in for one draw
    // and then taken out again. Otherwise the item would stay highlighted after the focus moved
    // on.
    control->Foreground = control->FocusForeground;
    control->Background = control->FocusBackground;
    WemSelectDrawItem(control, false);
    control->Foreground = foreground;
    control->Background = background;
}

// Only reassigns flags and rows; the caller redraws. Returns 1 when the window moved, and 0 when
// the list does not scroll or the item was visible already.
uint32_t _WemScrollSelectionToItem(WEM_SELECTION_SCREEN* screen, WEM_SELECTION_ITEM* item, uint8_t first) {
    if (screen == nullptr || item == nullptr || !WemSelectScrolls(screen) || item->Control->Visible) return 0;
    // Needed so that items leaving the window do not remain marked as visible.
    _WemClearVisibleFlags(screen->Items);
    uint8_t row, column;
    WemSelectStart(screen, &row, &column);
    uint32_t rows = WemSelectRows(screen);
    WEM_CONTROL* control = item->Control;
    for (uint32_t i = 0; i < rows && control != nullptr; ++i) {
        control->Visible = 1;
        // Fills from the top row down or from the bottom row up. With 16 rows starting at row 8,
        // item 16 as the last one gets row 23 and item 1 gets row 8.
        control->Row = static_cast<uint8_t>(first ? row + i : row + rows - 1 - i);
        WEM_CONTROL* following = first ? control->Down : control->Up;
        if (following == control) break;
        control = following;
    }
    return 1;
}

// Returns 1 when an action ran, whatever it did. Of several entries for the same key, the one
// registered first is used.
uint32_t _WemDispatchHotKey(WEM_SELECTION_SCREEN* screen, const WEM_KEY* key, uint32_t current) {
    if (screen == nullptr || key == nullptr) return 0;
    for (uint32_t i = 0; i < screen->HotKeyCount && i < WEM_SELECTION_HOT_KEYS; ++i) {
        const WEM_KEY& hot = screen->HotKeys[i];
        if (hot.Ordinary == key->Ordinary && WemSelectUpper(hot.Code) == WemSelectUpper(key->Code)) {
            screen->HotKeyActions[i](screen->HotKeyContexts[i], current);
            return 1;
        }
    }
    return 0;
}

uint32_t _WemGetSelectionWidth(const WEM_SELECTION_SCREEN* screen) {
    if (screen == nullptr) return 0;
    uint32_t width = 0;
    for (WEM_SELECTION_ITEM* item : WemSelectItems(screen)) {
        uint32_t length = static_cast<uint32_t>(strnlen(item->Control->Text, WEM_CONTROL_TEXT_SIZE));
        if (length > width) width = length;
    }
    uint32_t title = static_cast<uint32_t>(strnlen(screen->Title, WEM_SELECTION_TEXT_SIZE));
    // A title longer than the items gets two extra cells: 21 characters over items of 20 give a
    // width of 23. At equal length nothing is added.
    if (title > width) width = title + 2;
    return width;
}

void _WemClearVisibleFlags(WEM_SELECTION_ITEM* first) {
    for (WEM_SELECTION_ITEM* item = first; item != nullptr; item = item->Next) item->Control->Visible = 0;
}

// Runs the screen without freeing it. Leaving stores -1 in the unsigned *index, so callers convert
// it back to a signed value before testing it.
uint32_t _WemShowSelectionScreen(WEM_SELECTION_SCREEN* screen, uint32_t* index) {
    if (screen == nullptr || index == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t foreground = Global_CurrentForegroundColor, background = Global_CurrentBackgroundColor;
    WemSelectLayout(screen);
    uint8_t row, column;
    WemSelectStart(screen, &row, &column);
    const uint32_t rows = WemSelectRows(screen);
    auto items = WemSelectItems(screen);
    WEM_CONTROL* previous = nullptr;
    for (uint32_t i = 0; i < items.size(); ++i) {
        WEM_CONTROL* control = items[i]->Control;
        // An item placed by its caller (a control grid) keeps its place; the others (row and
        // column still 0) go one below the other.
        if (control->Column == 0) control->Column = column;
        // Items below the window get their row later, when scrolling brings them in.
        if (i < rows && control->Row == 0) control->Row = static_cast<uint8_t>(row + i);
        if (screen->Border && screen->Panel) {
            control->Background = screen->FullScreen ? screen->ItemBackground : screen->PanelColors->Background;
            control->Foreground = screen->FullScreen ? screen->ItemForeground : screen->PanelColors->Foreground;
        } else {
            control->Background = screen->ItemBackground;
            control->Foreground = screen->ItemForeground;
        }
        // Renumbering makes the result a list position even after items were removed.
        control->Value = i;
        if (previous != nullptr) {
            // A link that points to its own control counts as unset and is filled in, while links
            // made by the caller stay. The first Up and the last Down remain as they were, and a
            // self link there stops the cursor.
            if (control->Up == control) control->Up = previous;
            if (previous->Down == previous) previous->Down = control;
        }
        control->SelectAction = _WemMessageBoxSelectAction;
        control->Visible = i < rows ? 1 : 0;
        if (control->Visible) WemSelectDrawItem(control, screen->HotKeyHighlight != 0);
        previous = control;
    }
    if (WemSelectScrolls(screen) && !items.empty()) {
        // Drawing starts at the top of the list, so the first item is visible here; WemSelectRun
        // scrolls to a lower current item afterwards and redraws the marks.
        WemSelectDrawScrollIndicators(screen, true, items.back()->Control->Visible != 0);
    }
    *index = static_cast<uint32_t>(WemSelectRun(screen));
    WemSetForegroundColor(foreground);
    WemSetBackgroundColor(background);
    return KOP_SUCCESS;
}

// The result is narrowed to one byte, so -1 arrives as 255 and -2 as 254.
uint32_t WemShowSelectionScreen(WEM_SELECTION_SCREEN* screen, uint8_t* index) {
    if (screen == nullptr || index == nullptr) return KOP_INVALID_PARAMETER;
    if (screen->Count > WEM_SELECTION_MAX_ITEMS) {
        KopDebugPrint(WEM_SELECT_DEBUG_LIMITS, "Selection screen contains too many items and cannot be shown.\n");
        return WEM_OUT_RANGE_ERROR;
    }
    uint32_t result = 0;
    uint32_t status = _WemShowSelectionScreen(screen, &result);
    *index = static_cast<uint8_t>(result);
    return status;
}

// Places the items side by side on one row and links them left and right, then uses the key loop
// of the vertical lists. Up and Down get no links here.
uint32_t WemShowMenuBar(WEM_SELECTION_SCREEN* screen, uint8_t* index) {
    if (screen == nullptr || index == nullptr) return KOP_INVALID_PARAMETER;
    if (screen->Count > WEM_SELECTION_MAX_ITEMS) {
        KopDebugPrint(WEM_SELECT_DEBUG_LIMITS, "Selection screen contains too many items and cannot be shown.\n");
        return WEM_OUT_RANGE_ERROR;
    }
    uint32_t foreground = Global_CurrentForegroundColor, background = Global_CurrentBackgroundColor;
    const WEM_COLOR_SCHEME* scheme = WemGetColorScheme() != nullptr ? WemGetColorScheme() : &Global_DefaultColorScheme;
    // With a desktop frame the bar goes just inside it, on row 1 and 78 columns wide; otherwise it
    // takes row 0 and 80 columns.
    const uint8_t row = scheme->DesktopFrame ? 1 : 0;
    if (screen->Panel && screen->PanelColors != nullptr) {
        char line[WEM_SCREEN_COLUMNS + 1];
        int width = scheme->DesktopFrame ? 78 : 80;
        std::memset(line, ' ', static_cast<size_t>(width));
        line[width] = 0;
        WemSetBackgroundColor(screen->PanelColors->Background);
        if (WemGotoRowColumn(row, scheme->DesktopFrame ? 1 : 0) == KOP_SUCCESS) WemPrint("%s", line);
    }
    auto items = WemSelectItems(screen);
    int column = 1;
    WEM_CONTROL* previous = nullptr;
    for (uint32_t i = 0; i < items.size() && i < WEM_SELECT_MENU_BAR_ITEMS; ++i) {
        WEM_CONTROL* control = items[i]->Control;
        // Leaves two blank columns between items: "File" at column 1 puts the next item at 1 + 4 +
        // 2 = 7.
        if (previous != nullptr) column += static_cast<int>(std::strlen(previous->Text)) + 2;
        control->Row = row;
        // Keeps the position on the screen, as the running column can grow past the right edge.
        control->Column = static_cast<uint8_t>(column < 79 ? column : 79);
        if (screen->Panel && screen->PanelColors != nullptr) {
            control->Background = screen->PanelColors->Background;
            control->Foreground = screen->PanelColors->Foreground;
        } else {
            control->Background = screen->ItemBackground;
            control->Foreground = screen->ItemForeground;
        }
        control->Value = i;
        // There is no wrap-around: the outer ends of the first and last item are not linked here.
        if (previous != nullptr) {
            control->Left = previous;
            previous->Right = control;
        }
        control->SelectAction = _WemMessageBoxSelectAction;
        control->Visible = 1;
        WemSelectDrawItem(control, screen->HotKeyHighlight != 0);
        previous = control;
    }
    *index = static_cast<uint8_t>(WemSelectRun(screen));
    WemSetForegroundColor(foreground);
    WemSetBackgroundColor(background);
    return KOP_SUCCESS;
}

namespace {

// Builds and runs a menu; the result is the chosen position, -1 or -2.
uint32_t WemSelectShowMenu(WEM_SELECTION_SCREEN* screen, const char* title, const WEM_MENU_ENTRY* table,
                           int32_t* index, uint8_t with_descriptions) {
    if (screen == nullptr || table == nullptr || index == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t count = 0;
    // The table ends at a null text or at "End", so no menu entry can carry that exact text.
    while (table[count].Text != nullptr && std::strcmp(table[count].Text, "End") != 0) {
        if (++count > WEM_SELECTION_MAX_ITEMS) {
            KopDebugPrint(WEM_SELECT_DEBUG_LIMITS,
                          "Selection screen contains too many items and menu cannot be created.\n");
            return WEM_OUT_RANGE_ERROR;
        }
    }
    if (with_descriptions) WemClearDesktop();
    uint32_t status = WemInitializeSelectionScreen(screen);
    if (status != KOP_SUCCESS) return status;
    // Also switches on selection by letter in the key loop.
    screen->HotKeyHighlight = 1;
    if (with_descriptions) {
        int bottom = WemGetBottomRow();
        // Outside this range the position set by WemInitializeSelectionScreen stays in use.
        if (bottom - 2 >= 0 && bottom - 2 < Global_MaxRows) {
            screen->DescriptionRow = static_cast<uint8_t>(bottom - 2);
            screen->DescriptionColumn = 3;
        }
        WEM_WINDOW box{};
        box.Top = static_cast<uint8_t>(bottom - 3);
        box.Left = 2;
        box.Bottom = static_cast<uint8_t>(bottom - 1);
        box.Right = 78;
        box.UseScheme = 1;
        box.Title = "[Action Description]";
        WemDrawWindow(&box);
        // Matches the three rows of the box above, so that a centred menu is placed clear of it
        // where it fits.
        screen->BottomReserve = 3;
    } else {
        screen->BorderColors->Background = WEM_COLOR_BLACK;
    }
    if (title != nullptr) WemSetSelectionScreenTitle(screen, title);
    for (uint32_t i = 0; i < count && status == KOP_SUCCESS; ++i) {
        status = WemAddSelectionItem(screen, table[i].Text, 0, static_cast<uint8_t>(table[i].HotKey), nullptr);
        if (status == KOP_SUCCESS && with_descriptions && table[i].Description != nullptr) {
            // The loop stops at the first failed add, so the table position i is also the item's
            // position.
            status = WemSetSelectionItemDescription(screen, i, table[i].Description);
        }
        // A repeated letter is reported once for the later entry and the menu still opens;
        // pressing it picks the earlier entry.
        for (uint32_t earlier = 0; earlier < i; ++earlier) {
            if (table[earlier].HotKey == table[i].HotKey) {
                WemShowMessage("Duplicated '%c' HotKey detected !!!", table[i].HotKey);
                break;
            }
        }
    }
    if (status == KOP_SUCCESS) {
        if (*index >= 0 && static_cast<uint32_t>(*index) < screen->Count) {
            screen->Current = static_cast<uint32_t>(*index);
        }
        uint32_t result = 0;
        status = _WemShowSelectionScreen(screen, &result);
        *index = static_cast<int32_t>(result);
    }
    WemFreeSelectionScreen(screen);
    // The status is tested first because *index holds a result only after a successful show. The
    // refresh code still reaches the caller, who can build the menu again.
    if (status == KOP_SUCCESS && *index == WEM_SELECTION_REFRESH) {
        uint32_t foreground = Global_CurrentForegroundColor, background = Global_CurrentBackgroundColor;
        WemRepaintScreen();
        WemSetForegroundColor(foreground);
        WemSetBackgroundColor(background);
    }
    return status;
}

}  // namespace

uint32_t WemShowMenu(WEM_SELECTION_SCREEN* screen, const char* title, const WEM_MENU_ENTRY* table, uint8_t* index,
                     uint8_t with_descriptions) {
    if (index == nullptr) return KOP_INVALID_PARAMETER;
    // The menu starts at the first entry whatever *index held before. The same 0 is stored when
    // the menu fails, so the status has to be checked before the position is used.
    int32_t result = 0;
    uint32_t status = WemSelectShowMenu(screen, title, table, &result, with_descriptions);
    *index = static_cast<uint8_t>(result);
    return status;
}

// Copies the enabled entries into a table of their own and translates the result back. The enable
// array needs one flag for each entry before the end of the table.
uint32_t WemShowMenuFiltered(WEM_SELECTION_SCREEN* screen, const char* title, const WEM_MENU_ENTRY* table,
                             const uint8_t* enable, uint8_t* index, uint8_t with_descriptions) {
    if (screen == nullptr || table == nullptr || enable == nullptr || index == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t count = 0;
    while (table[count].Text != nullptr && std::strcmp(table[count].Text, "End") != 0 &&
           count <= WEM_SELECTION_MAX_ITEMS) {
        ++count;
    }
    std::vector<WEM_MENU_ENTRY> shown;
    // Maps a shown position to its place in the full table: with flags 1, 0, 1 the second shown
    // entry is position 2.
    std::vector<uint32_t> positions;
    for (uint32_t i = 0; i < count; ++i) {
        if (enable[i]) {
            shown.push_back(table[i]);
            positions.push_back(i);
        }
    }
    // WemSelectShowMenu finds the end by this entry. With nothing enabled it is the first one, so
    // the menu is empty and the key loop returns at once.
    shown.push_back(WEM_MENU_ENTRY{0, "End", nullptr});
    int32_t result = 0;
    // Negative results fail the range test below, so a refresh reaches the caller as having left,
    // unlike in WemShowMenu.
    uint32_t status = WemSelectShowMenu(screen, title, shown.data(), &result, with_descriptions);
    *index = result >= 0 && static_cast<uint32_t>(result) < positions.size()
                 ? static_cast<uint8_t>(positions[static_cast<uint32_t>(result)])
                 : static_cast<uint8_t>(WEM_SELECTION_LEFT);
    return status;
}
