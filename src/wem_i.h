// The console library's internal header: process-wide screen, key and scheme state and the
// helpers the library's files share. Programs use wem.h.
#pragma once

#include <cstdint>
#include <cstdio>

#include "freebsd/library/freebsdhost_i.h"
#include "wem.h"

// ==== Screen model and terminal back end ====

extern uint8_t Global_MaxRows;
extern uint8_t Global_CurrentRow;
extern uint8_t Global_CurrentColumn;
extern uint8_t Global_CurrentCursor;
extern uint32_t Global_CurrentForegroundColor;
extern uint32_t Global_CurrentBackgroundColor;
extern uint32_t Global_OriginalForegroundColor;
extern uint32_t Global_OriginalBackgroundColor;
extern volatile uint8_t Global_CtrlBreakPressed;
extern uint8_t Global_InitializeGraphics;
constexpr uint32_t WEM_TERM_TYPE_SIZE = 25;
extern char Global_TermType[WEM_TERM_TYPE_SIZE];
extern KOP_HOST_TERMIOS Global_SavedTerminal;
extern KOP_HOST_TERMIOS Global_CurrentTerminal;
constexpr uint32_t WEM_COLOR_STRING_SIZE = 15;
extern char Global_WemColorTable[16][WEM_COLOR_STRING_SIZE];
extern char Global_BackgroundColorTable[8][WEM_COLOR_STRING_SIZE];
extern WEM_SCREEN Global_CurrentScreen;
// Save areas of the register screens' pop-ups, cleared by initialisation.
extern WEM_SCREEN Global_WemBufferScreenSnapshot;
extern WEM_SCREEN Global_WemBinaryPopupScreen;
extern WEM_SCREEN Global_HexEditPopupscreen;

// True when standard output is a terminal (asked of the host on every call).
bool _WemIsOutputTerminal();

// ==== Keyboard input, key traps and keystroke scripts ====

extern WEM_KEY_TRAP Global_KeyTrapTable[WEM_KEY_TRAP_SLOTS];
extern FILE* Global_KeystrokeScriptFile;
extern uint8_t Global_WritingKeystrokeFile;
extern uint8_t Global_ReadingKeystrokeFile;

// Decodes the bytes of one terminal read (an 8-byte zero-filled buffer) into a key.
void _WemDecodeKey(const uint8_t bytes[8], WEM_KEY* key);
// Writes one script line for a key value (Code in the low byte, Ordinary in the next).
uint32_t _WemRecordScriptKey(uint16_t value);
uint32_t _WemReadScriptKey(WEM_KEY* key);
// Clears every trap slot (initialisation).
void _WemClearKeyTraps();

// ==== Colour schemes and windows ====

extern WEM_COLOR_SCHEME* Global_CurrentColorScheme;
extern WEM_COLOR_SCHEME Global_DefaultColorScheme;
extern WEM_CLEAR_SCREEN_FUNCTION Global_ClearScreenFunction;
extern void* Global_ClearScreenContext;
