// Colour schemes and windows: the current scheme every screen takes its colours and frame style
// from, the window routine (shadow, double-line border with a centred title, filled interior,
// inset panel) and the desktop that full screens start from.

#include <cstring>
#include <new>

#include "wem_i.h"

// Keeps the one current colour scheme that drawing reads, edits schemes through setters, and
// paints windows from them as text lines. A caller creates or initialises a scheme, adjusts it and
// hands it to WemSetColorScheme, which keeps the pointer; the colour getters and drawing functions
// read through it and fall back to Global_DefaultColorScheme while it is null.
// WemUseDefaultColorScheme has to run before that fallback carries the default colours.
// WemClearDesktop starts a fresh screen: an installed callback goes first, then the desktop, then
// a plain clear.
WEM_COLOR_SCHEME* Global_CurrentColorScheme = nullptr;
// Static storage, so WemFreeColorScheme must not delete it. While it is the current scheme,
// WemSelectColorScheme changes it in place.
WEM_COLOR_SCHEME Global_DefaultColorScheme;
WEM_CLEAR_SCREEN_FUNCTION Global_ClearScreenFunction = nullptr;
void* Global_ClearScreenContext = nullptr;

namespace {

// Colours run from 0 to 15, for backgrounds as well as foregrounds.
constexpr uint32_t WEM_SCHEME_MAX_COLOR = 15;
// The switch in WemSelectColorScheme handles the last preset in its default branch, so a new
// preset needs its own case there as well as a higher count here.
constexpr uint32_t WEM_SCHEME_PRESETS = 3;
// Longest window line: Left 0 to Right 80 (the right edge falls off the screen when printed).
constexpr size_t WEM_WINDOW_LINE_SIZE = WEM_SCREEN_COLUMNS + 2;
// 80 characters and the terminator; WemDrawWindow cuts longer titles before fitting them to the
// border.
constexpr size_t WEM_WINDOW_TITLE_SIZE = 81;

// The defaults; desktop-frame and panel colours are left as they are.
void WemSchemeSetDefaults(WEM_COLOR_SCHEME* scheme) {
    scheme->Background = WEM_COLOR_BLUE;
    scheme->Foreground = WEM_COLOR_WHITE;
    scheme->Border = 1;
    scheme->BorderBackground = WEM_COLOR_BLUE;
    scheme->BorderForeground = WEM_COLOR_WHITE;
    scheme->DesktopFrame = 0;
    scheme->Shadow = 0;
    scheme->Panel = 0;
    scheme->HighlightBackground = WEM_COLOR_LIGHT_GREY;
    scheme->HighlightForeground = WEM_COLOR_BLACK;
    scheme->HotKeyForeground = WEM_COLOR_YELLOW;
    scheme->HotKeyBackground = WEM_COLOR_BLUE;
}

// A scheme without a panel shows its panel in its window colours.
void WemSchemePanelFromWindow(WEM_COLOR_SCHEME* scheme) {
    // With a panel switched on its colours were chosen separately and must survive.
    if (scheme->Panel) return;
    scheme->PanelBackground = scheme->Background;
    scheme->PanelForeground = scheme->Foreground;
}

// An out-of-range colour means "leave this one alone", so a caller can change one colour of a pair
// by passing, say, 16 for the other.
void WemSchemeSetIfValid(uint32_t* field, uint32_t color) {
    if (color <= WEM_SCHEME_MAX_COLOR) *field = color;
}

const WEM_COLOR_SCHEME* WemSchemeCurrentOrDefault() {
    return Global_CurrentColorScheme != nullptr ? Global_CurrentColorScheme : &Global_DefaultColorScheme;
}

void WemWindowPrintLineAt(uint8_t row, uint8_t column, const char* text) {
    // A position that is refused skips the text, which would otherwise land wherever the cursor
    // stands. The text goes through "%s" so that a percent sign in a window title is not read as a
    // format.
    if (WemGotoRowColumn(row, column) == KOP_SUCCESS) WemPrint("%s", text);
}

}  // namespace

// The caller owns the new scheme and gives it back through WemFreeColorScheme. The braces zero the
// object first, which matters for the desktop-frame and panel colours that the defaults leave
// alone. A failed allocation returns the same code as a null argument, with *scheme set to null.
uint32_t WemCreateColorScheme(WEM_COLOR_SCHEME** scheme) {
    if (scheme == nullptr) return KOP_INVALID_PARAMETER;
    *scheme = new (std::nothrow) WEM_COLOR_SCHEME{};
    if (*scheme == nullptr) return KOP_INVALID_PARAMETER;
    WemSchemeSetDefaults(*scheme);
    return KOP_SUCCESS;
}

// For a scheme in the caller's own storage, which must not go to WemFreeColorScheme since that
// deletes it. Desktop-frame and panel colours keep whatever the storage held; WemSetColorScheme
// later fills the panel pair because Panel is 0.
uint32_t WemInitializeColorScheme(WEM_COLOR_SCHEME* scheme) {
    if (scheme == nullptr) return KOP_INVALID_PARAMETER;
    WemSchemeSetDefaults(scheme);
    return KOP_SUCCESS;
}

uint32_t WemFreeColorScheme(WEM_COLOR_SCHEME* scheme) {
    if (scheme == nullptr) return KOP_INVALID_PARAMETER;
    // The current pointer moves to the default before the delete, so later getters and drawing
    // calls do not read freed memory. Passing the default scheme itself is allowed and frees
    // nothing.
    if (scheme == Global_CurrentColorScheme) Global_CurrentColorScheme = &Global_DefaultColorScheme;
    if (scheme != &Global_DefaultColorScheme) delete scheme;
    return KOP_SUCCESS;
}

// Hands out a copy, so changes to the caller's scheme do not reach the default.
uint32_t WemGetDefaultColorScheme(WEM_COLOR_SCHEME* scheme) {
    if (scheme == nullptr) return KOP_INVALID_PARAMETER;
    *scheme = Global_DefaultColorScheme;
    return KOP_SUCCESS;
}

// Resets the default scheme even if a preset or setter changed it. Unlike WemSetColorScheme it
// leaves the active text colours as they are.
void WemUseDefaultColorScheme() {
    WemSchemeSetDefaults(&Global_DefaultColorScheme);
    WemSchemePanelFromWindow(&Global_DefaultColorScheme);
    Global_CurrentColorScheme = &Global_DefaultColorScheme;
}

// The pointer is kept, not a copy: the scheme must stay alive while it is current, and later
// setter calls on it show in the next drawing. The panel colours and the active text colours are
// taken at this moment, so after changing the window colours call this again.
uint32_t WemSetColorScheme(WEM_COLOR_SCHEME* scheme) {
    if (scheme == nullptr) return KOP_INVALID_PARAMETER;
    WemSchemePanelFromWindow(scheme);
    Global_CurrentColorScheme = scheme;
    WemSetForegroundColor(scheme->Foreground);
    WemSetBackgroundColor(scheme->Background);
    return KOP_SUCCESS;
}

// Returns null until a scheme has been made current, whereas the colour getters below fall back to
// the default scheme.
WEM_COLOR_SCHEME* WemGetColorScheme() { return Global_CurrentColorScheme; }

// Rewrites the current scheme in place, including one the caller owns. The reset to defaults comes
// before the range check, so a preset of 3 or more returns an error with the defaults already in
// force. Border goes on and panel and desktop frame go off for each preset, because that reset
// sets them and no case changes them.
uint32_t WemSelectColorScheme(uint32_t preset) {
    WEM_COLOR_SCHEME* scheme = Global_CurrentColorScheme;
    if (scheme == nullptr) return KOP_INVALID_PARAMETER;
    WemSchemeSetDefaults(scheme);
    if (preset >= WEM_SCHEME_PRESETS) return KOP_INVALID_PARAMETER;
    switch (preset) {
    case 0:
        scheme->Shadow = 1;
        break;
    case 1:
        scheme->Background = WEM_COLOR_BLUE;
        scheme->Foreground = WEM_COLOR_WHITE;
        scheme->BorderBackground = WEM_COLOR_BLUE;
        scheme->BorderForeground = WEM_COLOR_WHITE;
        scheme->HighlightBackground = WEM_COLOR_LIGHT_GREY;
        scheme->HighlightForeground = WEM_COLOR_BLACK;
        scheme->HotKeyBackground = WEM_COLOR_BLUE;
        scheme->HotKeyForeground = WEM_COLOR_YELLOW;
        scheme->Shadow = 0;
        break;
    default:
        scheme->Background = WEM_COLOR_CYAN;
        scheme->Foreground = WEM_COLOR_WHITE;
        scheme->BorderBackground = WEM_COLOR_CYAN;
        scheme->BorderForeground = WEM_COLOR_WHITE;
        scheme->HighlightBackground = WEM_COLOR_BLACK;
        scheme->HighlightForeground = WEM_COLOR_WHITE;
        scheme->HotKeyBackground = WEM_COLOR_CYAN;
        scheme->HotKeyForeground = WEM_COLOR_BLACK;
        scheme->Shadow = 1;
        break;
    }
    return KOP_SUCCESS;
}

// Both colours are checked before either is stored, so a bad one leaves the scheme unchanged. The
// setters below instead skip just the bad colour and report success.
uint32_t WemSetSchemeWindowColors(WEM_COLOR_SCHEME* scheme, uint32_t foreground, uint32_t background) {
    if (scheme == nullptr || foreground > WEM_SCHEME_MAX_COLOR || background > WEM_SCHEME_MAX_COLOR) {
        return KOP_INVALID_PARAMETER;
    }
    scheme->Foreground = foreground;
    scheme->Background = background;
    return KOP_SUCCESS;
}

// The size is the number of columns and rows a window gives up at its right and bottom edges; 0
// means no shadow. It is not limited here: WemDrawWindow returns a range error when too little of
// a window remains.
uint32_t WemSetSchemeShadow(WEM_COLOR_SCHEME* scheme, uint8_t size) {
    if (scheme == nullptr) return KOP_INVALID_PARAMETER;
    scheme->Shadow = size;
    return KOP_SUCCESS;
}

uint32_t WemSetSchemePanel(WEM_COLOR_SCHEME* scheme, uint8_t enable, uint32_t foreground, uint32_t background) {
    if (scheme == nullptr) return KOP_INVALID_PARAMETER;
    if (enable) {
        WemSchemeSetIfValid(&scheme->PanelBackground, background);
        WemSchemeSetIfValid(&scheme->PanelForeground, foreground);
    } else {
        // Switching the panel off ignores the colour arguments and copies the window colours as
        // they are now.
        scheme->PanelBackground = scheme->Background;
        scheme->PanelForeground = scheme->Foreground;
    }
    scheme->Panel = enable;
    return KOP_SUCCESS;
}

uint32_t WemSetSchemeDesktopFrame(WEM_COLOR_SCHEME* scheme, uint8_t enable, uint32_t foreground,
                                  uint32_t background) {
    if (scheme == nullptr) return KOP_INVALID_PARAMETER;
    scheme->DesktopFrame = enable != 0 ? 1 : 0;
    WemSchemeSetIfValid(&scheme->DesktopFrameForeground, foreground);
    WemSchemeSetIfValid(&scheme->DesktopFrameBackground, background);
    return KOP_SUCCESS;
}

uint32_t WemSetSchemeBorder(WEM_COLOR_SCHEME* scheme, uint8_t enable, uint32_t foreground, uint32_t background) {
    if (scheme == nullptr) return KOP_INVALID_PARAMETER;
    scheme->Border = enable != 0 ? 1 : 0;
    WemSchemeSetIfValid(&scheme->BorderForeground, foreground);
    WemSchemeSetIfValid(&scheme->BorderBackground, background);
    return KOP_SUCCESS;
}

// The background comes first here and in WemSetSchemeHotKeyColors, while the window, panel,
// desktop-frame and border setters take the foreground first. The types are the same, so the
// compiler cannot catch a swap.
uint32_t WemSetSchemeHighlightColors(WEM_COLOR_SCHEME* scheme, uint32_t background, uint32_t foreground) {
    if (scheme == nullptr) return KOP_INVALID_PARAMETER;
    WemSchemeSetIfValid(&scheme->HighlightBackground, background);
    WemSchemeSetIfValid(&scheme->HighlightForeground, foreground);
    return KOP_SUCCESS;
}

uint32_t WemSetSchemeHotKeyColors(WEM_COLOR_SCHEME* scheme, uint32_t background, uint32_t foreground) {
    if (scheme == nullptr) return KOP_INVALID_PARAMETER;
    // An out-of-range colour takes the matching highlight colour instead of keeping the old value,
    // so set the highlight colours before the hot-key colours.
    scheme->HotKeyForeground = foreground <= WEM_SCHEME_MAX_COLOR ? foreground : scheme->HighlightForeground;
    scheme->HotKeyBackground = background <= WEM_SCHEME_MAX_COLOR ? background : scheme->HighlightBackground;
    return KOP_SUCCESS;
}

uint32_t WemGetSchemeBackground() { return WemSchemeCurrentOrDefault()->Background; }
uint32_t WemGetSchemeForeground() { return WemSchemeCurrentOrDefault()->Foreground; }
uint32_t WemGetSchemeBorderBackground() { return WemSchemeCurrentOrDefault()->BorderBackground; }
uint32_t WemGetSchemeBorderForeground() { return WemSchemeCurrentOrDefault()->BorderForeground; }
uint32_t WemGetSchemeDesktopFrameBackground() { return WemSchemeCurrentOrDefault()->DesktopFrameBackground; }
uint32_t WemGetSchemeDesktopFrameForeground() { return WemSchemeCurrentOrDefault()->DesktopFrameForeground; }
uint32_t WemGetSchemePanelBackground() { return WemSchemeCurrentOrDefault()->PanelBackground; }
uint32_t WemGetSchemePanelForeground() { return WemSchemeCurrentOrDefault()->PanelForeground; }
uint32_t WemGetSchemeHighlightBackground() { return WemSchemeCurrentOrDefault()->HighlightBackground; }
uint32_t WemGetSchemeHighlightForeground() { return WemSchemeCurrentOrDefault()->HighlightForeground; }
uint32_t WemGetSchemeHotKeyBackground() { return WemSchemeCurrentOrDefault()->HotKeyBackground; }
uint32_t WemGetSchemeHotKeyForeground() { return WemSchemeCurrentOrDefault()->HotKeyForeground; }

// Edges are inclusive cells counted from 0. Painting goes shadow, border, fill, panel, and the
// order matters because the panel lies on top of the fill. Errors return before anything is
// printed or a colour changed; a single line that cannot be positioned is skipped and the result
// is still success.
uint32_t WemDrawWindow(const WEM_WINDOW* window) {
    if (window == nullptr) return KOP_INVALID_PARAMETER;
    const int top = window->Top, left = window->Left;
    // At least one column and one row must lie between the edges. Right may be 80 and Bottom may
    // equal Global_MaxRows, one past the last cell.
    if (!(left + 1 < window->Right && window->Right <= static_cast<int>(WEM_SCREEN_COLUMNS) &&
          top + 1 < window->Bottom && window->Bottom <= Global_MaxRows)) {
        return WEM_OUT_RANGE_ERROR;
    }
    // Exactly the whole screen counts as the desktop: it takes the desktop-frame settings under a
    // scheme, and gets no shadow either way.
    const bool full_screen = window->Right == WEM_SCREEN_COLUMNS - 1 && left == 0 && top == 0 &&
                             window->Bottom == Global_MaxRows - 1;
    bool border, panel, fill;
    uint32_t border_background = 0, border_foreground = 0, fill_color, panel_color = 0;
    int shadow;
    // With a scheme, the window's own colours, shadow and fill flag are ignored; its title is
    // still used.
    if (window->UseScheme) {
        const WEM_COLOR_SCHEME* scheme = WemSchemeCurrentOrDefault();
        if (full_screen) {
            border = scheme->DesktopFrame != 0;
            border_background = scheme->DesktopFrameBackground;
            border_foreground = scheme->DesktopFrameForeground;
            shadow = 0;
            panel = false;
        } else {
            border = scheme->Border != 0;
            border_background = scheme->BorderBackground;
            border_foreground = scheme->BorderForeground;
            shadow = scheme->Shadow;
            panel = scheme->Panel != 0;
        }
        fill_color = scheme->Background;
        panel_color = scheme->PanelBackground;
        fill = true;
    } else {
        // Without a scheme, the colour pointers double as switches: null means no border or no
        // panel.
        border = window->BorderColors != nullptr;
        if (border) {
            border_background = window->BorderColors->Background;
            border_foreground = window->BorderColors->Foreground;
        }
        panel = window->PanelColors != nullptr;
        if (panel) panel_color = window->PanelColors->Background;
        fill_color = window->FillColor;
        shadow = full_screen ? 0 : window->Shadow;
        fill = window->Fill != 0;
    }
    // The given edges include the shadow, so the body shrinks to make room. Left 2, Right 78 and
    // shadow 1 give a body from column 2 to 77, width 75, with the shadow in column 78.
    const int right = window->Right - shadow;
    const int bottom = window->Bottom - shadow;
    // A shadow larger than the window leaves nothing to draw.
    if (!(left + 1 < right && top + 1 < bottom)) return WEM_OUT_RANGE_ERROR;
    // The distance between the edge columns, one less than the number of cells. The border line
    // therefore holds width + 1 characters, at most 81, and its terminator just fits the buffer.
    const int width = right - left;

    const uint32_t saved_foreground = Global_CurrentForegroundColor;
    const uint32_t saved_background = Global_CurrentBackgroundColor;
    char line[WEM_WINDOW_LINE_SIZE];

    if (shadow != 0) {
        WemSetBackgroundColor(WEM_COLOR_BLACK);
        // Starting one row below the top makes the shadow look offset from the body.
        for (int row = top + 1; row <= bottom; ++row) {
            WemWindowPrintLineAt(static_cast<uint8_t>(row), static_cast<uint8_t>(right + 1), " ");
        }
        // The bottom strip starts one column right of the visible body. Without a border the fill
        // begins at left + 1, so the strip begins at left + 2.
        int first = border ? left + 1 : left + 2;
        int count = right + 1 - first + 1;
        if (count > 0) {
            std::memset(line, ' ', static_cast<size_t>(count));
            line[count] = 0;
            WemWindowPrintLineAt(static_cast<uint8_t>(bottom + 1), static_cast<uint8_t>(first), line);
        }
    }

    if (border) {
        char top_line[WEM_WINDOW_LINE_SIZE];
        char bottom_line[WEM_WINDOW_LINE_SIZE];
        top_line[0] = static_cast<char>(WEM_BOX_UPPER_LEFT);
        bottom_line[0] = static_cast<char>(WEM_BOX_LOWER_LEFT);
        std::memset(top_line + 1, WEM_BOX_HORIZONTAL, static_cast<size_t>(width - 1));
        std::memset(bottom_line + 1, WEM_BOX_HORIZONTAL, static_cast<size_t>(width - 1));
        top_line[width] = static_cast<char>(WEM_BOX_UPPER_RIGHT);
        bottom_line[width] = static_cast<char>(WEM_BOX_LOWER_RIGHT);
        top_line[width + 1] = 0;
        bottom_line[width + 1] = 0;
        if (window->Title != nullptr) {
            char title[WEM_WINDOW_TITLE_SIZE];
            std::strncpy(title, window->Title, sizeof(title) - 1);
            title[sizeof(title) - 1] = 0;
            size_t length = std::strlen(title);
            // A title may cover the whole line between the corners but not the corners themselves:
            // at width 75 it is cut to 74 characters. Centring then adds (75 - 74) / 2 = 0, so it
            // starts right after the corner; a 4-character title starts at index 1 + 35 = 36.
            if (length >= static_cast<size_t>(width)) {
                length = static_cast<size_t>(width - 1);
                title[length] = 0;
            }
            // Centred over the line between the corners.
            std::memcpy(top_line + 1 + (width - static_cast<int>(length)) / 2, title, length);
        }
        WemSetBackgroundColor(border_background);
        WemSetForegroundColor(border_foreground);
        WemWindowPrintLineAt(static_cast<uint8_t>(bottom), static_cast<uint8_t>(left), bottom_line);
        WemWindowPrintLineAt(static_cast<uint8_t>(top), static_cast<uint8_t>(left), top_line);
        const char side[2] = {static_cast<char>(WEM_BOX_VERTICAL), 0};
        for (int row = top + 1; row < bottom; ++row) {
            WemWindowPrintLineAt(static_cast<uint8_t>(row), static_cast<uint8_t>(left), side);
            WemWindowPrintLineAt(static_cast<uint8_t>(row), static_cast<uint8_t>(right), side);
        }
    }

    // The fill starts at left + 1 in both cases. With a border it stops at right - 1 to spare the
    // side line; without one it reaches right, and column left stays unpainted.
    const int fill_width = border ? width - 1 : width;
    if (fill) {
        WemSetBackgroundColor(fill_color);
        std::memset(line, ' ', static_cast<size_t>(fill_width));
        line[fill_width] = 0;
        for (int row = border ? top + 1 : top; row <= (border ? bottom - 1 : bottom); ++row) {
            WemWindowPrintLineAt(static_cast<uint8_t>(row), static_cast<uint8_t>(left + 1), line);
        }
    }

    // The panel leaves a one-column margin of fill colour at each side. In smaller windows it is
    // left out, which keeps its width and row count above zero.
    if (panel && width > 4 && bottom - top > 4) {
        WemSetBackgroundColor(panel_color);
        std::memset(line, ' ', static_cast<size_t>(fill_width - 2));
        line[fill_width - 2] = 0;
        for (int row = top + 2; row <= bottom - 2; ++row) {
            WemWindowPrintLineAt(static_cast<uint8_t>(row), static_cast<uint8_t>(left + 2), line);
        }
    }

    // Callers go on printing in the colours they had before the window.
    WemSetForegroundColor(saved_foreground);
    WemSetBackgroundColor(saved_background);
    return KOP_SUCCESS;
}

// Leaves the scheme's window colours active, framed or not, because WemDrawWindow restores the
// colours it finds on entry.
void WemDrawDesktop() {
    const WEM_COLOR_SCHEME* scheme = WemSchemeCurrentOrDefault();
    WemSetForegroundColor(scheme->Foreground);
    WemSetBackgroundColor(scheme->Background);
    WemClearScreen();
    if (!scheme->DesktopFrame) return;
    WemSetBackgroundColor(scheme->DesktopFrameBackground);
    WemPrintAt(static_cast<uint8_t>(Global_MaxRows - 1), WEM_SCREEN_COLUMNS - 1, " ");
    // Needed before the window call: WemDrawWindow saves the active background and would otherwise
    // bring back the frame's.
    WemSetBackgroundColor(scheme->Background);
    WEM_WINDOW desktop{};
    desktop.Top = 0;
    desktop.Left = 0;
    // These edges must match the full-screen test in WemDrawWindow exactly, or the ordinary border
    // and shadow would be used instead of the desktop frame.
    desktop.Bottom = static_cast<uint8_t>(Global_MaxRows - 1);
    desktop.Right = WEM_SCREEN_COLUMNS - 1;
    desktop.UseScheme = 1;
    WemDrawWindow(&desktop);
}

uint32_t WemClearDesktop() {
    if (Global_ClearScreenFunction != nullptr) {
        Global_ClearScreenFunction(Global_ClearScreenContext);
    } else if (Global_InitializeGraphics) {
        WemDrawDesktop();
    } else {
        WemClearScreen();
    }
    return KOP_SUCCESS;
}

// The context is handed back unchanged on each WemClearDesktop call and stays the caller's, so it
// must live as long as the function is installed. A null function brings back the built-in
// clearing.
uint32_t WemSetClearScreenFunction(WEM_CLEAR_SCREEN_FUNCTION function, void* context) {
    Global_ClearScreenFunction = function;
    Global_ClearScreenContext = context;
    return KOP_SUCCESS;
}

uint32_t WemResetClearScreenFunction() {
    Global_ClearScreenFunction = nullptr;
    Global_ClearScreenContext = nullptr;
    return KOP_SUCCESS;
}

// The last row that content may use, which leaves out the bottom line of a desktop frame. With 25
// rows that is 23 with a frame and 24 without.
uint8_t WemGetBottomRow() {
    const WEM_COLOR_SCHEME* scheme = WemSchemeCurrentOrDefault();
    return static_cast<uint8_t>(Global_MaxRows - (scheme->DesktopFrame ? 2 : 1));
}

uint32_t WemDrawBottomBox(const char* title) {
    const WEM_COLOR_SCHEME* scheme = WemSchemeCurrentOrDefault();
    uint8_t bottom = WemGetBottomRow();
    WEM_WINDOW box{};
    // The extra row makes up for a shadow of size 1, so the body keeps four rows. With bottom row
    // 24 it covers rows 20 to 23 with a shadow and 21 to 24 without. That is too low for a
    // scheme's panel, which WemDrawWindow then leaves out.
    box.Top = static_cast<uint8_t>(bottom - (scheme->Shadow ? 4 : 3));
    box.Left = 2;
    box.Bottom = bottom;
    box.Right = 78;
    box.UseScheme = 1;
    box.Title = title;
    return WemDrawWindow(&box);
}
