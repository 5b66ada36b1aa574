// Keyboard input: terminal bytes decoded into PC keyboard codes, blocking and polling reads, key
// traps bound to special keys, and keystroke scripts that record a run and play it back.

#include <cstdio>
#include <cstring>

#include "kopdebug.h"
#include "koptime.h"
#include "wem_i.h"

// Turns terminal input into key records and hands them out through a blocking read, WemGetKey, and
// a polling one, WemPollKey. Both take keys from the open playback script or from the terminal,
// where _WemDecodeKey makes one key of each read, and both then look special keys up in the shared
// trap table. At most one script is open at a time, for recording or for playback, and all these
// functions share its file pointer and two flags. Starting a script closes the one before it.
WEM_KEY_TRAP Global_KeyTrapTable[WEM_KEY_TRAP_SLOTS];
FILE* Global_KeystrokeScriptFile = nullptr;
uint8_t Global_WritingKeystrokeFile = 0;
uint8_t Global_ReadingKeystrokeFile = 0;

namespace {

constexpr size_t WEM_KEY_READ_SIZE = 7;        // bytes of one terminal read
constexpr uint32_t WEM_SCRIPT_KEY_PAUSE_MS = 200;  // pause after each played-back key
constexpr uint16_t WEM_SCRIPT_ORDINARY = 0x100;    // script value bit of an ordinary character

// One read of the terminal into a zero-filled 8-byte buffer; true when its first byte is not zero.
bool WemKeyReadTerminal(uint8_t bytes[8]) {
    std::memset(bytes, 0, 8);
    KopHost* host = KopGetHost();
    if (host == nullptr) return false;
    // At most 7 of the 8 bytes are filled, and bytes the terminal did not send stay 0.
    // _WemDecodeKey counts on this: a 0 after the escape byte is how it tells a lone Escape from a
    // sequence.
    long got = host->Read(KOP_HOST_STDIN, bytes, WEM_KEY_READ_SIZE);
    return got > 0 && bytes[0] != 0;
}

void WemKeyCloseScript() {
    if (Global_KeystrokeScriptFile != nullptr) KopCloseFile(Global_KeystrokeScriptFile);
    Global_KeystrokeScriptFile = nullptr;
    Global_WritingKeystrokeFile = 0;
    Global_ReadingKeystrokeFile = 0;
}

// The first trap slot holding the code, or null.
WEM_KEY_TRAP* WemKeyFindTrap(uint8_t code) {
    for (auto& slot : Global_KeyTrapTable) {
        if (slot.Key == code) return &slot;
    }
    return nullptr;
}

// Enter, Tab and Backspace come from the terminal as ordinary keys, so they do not reach a trap.
// The test for code 0 keeps an empty record from matching a free trap slot, whose Key is 0.
bool WemKeyIsSpecial(const WEM_KEY& key) { return key.Ordinary == 0 && key.Code != 0; }

// Code in the low byte, ordinary flag in bit 8: the character 'A' (65) becomes 65 + 256 = 321, and
// _WemReadScriptKey splits 321 back into 65 and ordinary. The bit keeps a character apart from a
// special key with the same code.
uint16_t WemKeyScriptValue(const WEM_KEY& key) {
    return static_cast<uint16_t>(key.Code + (key.Ordinary ? WEM_SCRIPT_ORDINARY : 0));
}

uint32_t WemKeyStartScript(const char* path, const char* mode, bool recording) {
    if (path == nullptr) return KOP_INVALID_PARAMETER;
    FILE* file = KopOpenFile(path, mode);
    if (file == nullptr) return KOP_INVALID_PARAMETER;
    // The new file is opened before the old script is closed, so a path that cannot be opened
    // leaves a running recording or playback as it was.
    WemKeyCloseScript();
    Global_KeystrokeScriptFile = file;
    Global_WritingKeystrokeFile = recording ? 1 : 0;
    Global_ReadingKeystrokeFile = recording ? 0 : 1;
    return KOP_SUCCESS;
}

}  // namespace

// Looks at the first four bytes only. Without a leading escape byte the first byte is the code,
// with 127 turned into Backspace. After an escape byte the code starts as Escape and keeps that
// value when no case below matches.
void _WemDecodeKey(const uint8_t bytes[8], WEM_KEY* key) {
    uint8_t b0 = bytes[0], b1 = bytes[1], b2 = bytes[2], b3 = bytes[3];
    if (b0 != WEM_KEY_ESCAPE) {
        key->Code = b0 == 127 ? static_cast<uint8_t>(WEM_KEY_BACKSPACE) : b0;
        key->Ordinary = 1;
        return;
    }
    key->Code = WEM_KEY_ESCAPE;
    key->Ordinary = 0;
    if (b1 == 0) return;
    auto cursor = [&](uint8_t letter) {
        switch (letter) {
        case 'A': key->Code = WEM_KEY_UP; break;
        case 'B': key->Code = WEM_KEY_DOWN; break;
        case 'C': key->Code = WEM_KEY_RIGHT; break;
        case 'D': key->Code = WEM_KEY_LEFT; break;
        case 'H': key->Code = WEM_KEY_HOME; break;
        case 'F': key->Code = WEM_KEY_END; break;
        default: break;
        }
    };
    if (b1 == 'O') {
        switch (b2) {
        case 'P': key->Code = WEM_KEY_F1; break;
        case 'Q': key->Code = WEM_KEY_F2; break;
        case 'R': key->Code = WEM_KEY_F3; break;
        case 'S': key->Code = WEM_KEY_F4; break;
        default: cursor(b2); break;
        }
        return;
    }
    if (b1 != '[') return;
    if (b2 == '[') {
        switch (b3) {
        case 'A': key->Code = WEM_KEY_F1; break;
        case 'B': key->Code = WEM_KEY_F2; break;
        case 'C': key->Code = WEM_KEY_F3; break;
        case 'D': key->Code = WEM_KEY_F4; break;
        case 'E': key->Code = WEM_KEY_F5; break;
        default: break;
        }
        return;
    }
    // Each step overrides the one before: the fourth byte names the ESC [ n n ~ function keys,
    // the third the cursor keys, and ESC [ n ~ the editing keys.
    switch (b3) {
    case '5': key->Code = WEM_KEY_F5; break;
    case '7': key->Code = WEM_KEY_F6; break;
    case '8': key->Code = WEM_KEY_F7; break;
    case '9': key->Code = WEM_KEY_F8; break;
    case '0': key->Code = WEM_KEY_F9; break;
    case '1': key->Code = WEM_KEY_F10; break;
    case '3': key->Code = WEM_KEY_F11; break;
    case '4': key->Code = WEM_KEY_F12; break;
    default: break;
    }
    cursor(b2);
    // ESC [ 5 ~ has '~' as its fourth byte and becomes Page Up here, while ESC [ 1 5 ~ has '5'
    // there and keeps the F5 set above.
    if (b3 == '~') {
        switch (b2) {
        case '1': key->Code = WEM_KEY_HOME; break;
        case '5': key->Code = WEM_KEY_PAGE_UP; break;
        case '4': key->Code = WEM_KEY_END; break;
        case '6': key->Code = WEM_KEY_PAGE_DOWN; break;
        case '2': key->Code = WEM_KEY_INSERT; break;
        default: break;
        }
    }
}

// Retries until a read delivers a key. When output is not a terminal it returns success at once
// and leaves *key as the caller set it.
uint32_t WemWaitForKey(WEM_KEY* key) {
    if (!_WemIsOutputTerminal()) return KOP_SUCCESS;
    uint8_t bytes[8];
    while (!WemKeyReadTerminal(bytes)) {
    }
    WEM_KEY decoded{};
    _WemDecodeKey(bytes, &decoded);
    if (key != nullptr) *key = decoded;
    return KOP_SUCCESS;
}

uint32_t WemReadKey(WEM_KEY* key) {
    if (!_WemIsOutputTerminal()) return WEM_NO_KEYSTROKE_READ;
    uint8_t bytes[8];
    WEM_KEY decoded{};
    bool read = WemKeyReadTerminal(bytes);
    if (read) _WemDecodeKey(bytes, &decoded);
    if (key != nullptr) *key = decoded;
    return read ? KOP_SUCCESS : WEM_NO_KEYSTROKE_READ;
}

// Loops because a trap uses up its key: the callback runs and the wait starts again, so apart from
// the F1 that ends a recording the caller sees only keys without a trap. While a script plays, the
// keyboard is not read here. The end of the script is passed on as a status, and the next call
// reads the terminal.
uint32_t WemGetKey(WEM_KEY* key) {
    WEM_KEY own{};
    WEM_KEY* record = key != nullptr ? key : &own;
    for (;;) {
        uint32_t status;
        if (Global_ReadingKeystrokeFile) {
            status = _WemReadScriptKey(record);
        } else {
            status = WemWaitForKey(record);
            if (status == KOP_SUCCESS && record->Code == WEM_KEY_F1 && record->Ordinary == 0 &&
                (Global_WritingKeystrokeFile || Global_ReadingKeystrokeFile)) {
                // F1 ends a recording and is still delivered.
                WemKeyCloseScript();
                return KOP_SUCCESS;
            }
            // Recorded before the trap lookup, so trapped keys are in the script too and set off
            // their traps again on playback.
            if (status == KOP_SUCCESS && Global_WritingKeystrokeFile) _WemRecordScriptKey(WemKeyScriptValue(*record));
        }
        if (status != KOP_SUCCESS) return status;
        if (WemKeyIsSpecial(*record)) {
            WEM_KEY_TRAP* trap = WemKeyFindTrap(record->Code);
            if (trap != nullptr) {
                if (trap->Callback != nullptr) trap->Callback(trap->Context);
                continue;
            }
        }
        return KOP_SUCCESS;
    }
}

// Unlike in WemGetKey, a trapped key is still returned after its callback has run, and keys read
// here are not added to a recording. During playback the terminal is read first, so that F1 can
// stop the script; any other typed key gives way to the script.
uint32_t WemPollKey(WEM_KEY* key) {
    WEM_KEY own{};
    WEM_KEY* record = key != nullptr ? key : &own;
    uint32_t status = WemReadKey(record);
    if (status == KOP_SUCCESS && record->Code == WEM_KEY_F1 && record->Ordinary == 0 &&
        Global_KeystrokeScriptFile != nullptr) {
        WemKeyCloseScript();
    } else if (Global_ReadingKeystrokeFile) {
        status = _WemReadScriptKey(record);
    }
    if (status == KOP_SUCCESS && WemKeyIsSpecial(*record)) {
        WEM_KEY_TRAP* trap = WemKeyFindTrap(record->Code);
        if (trap != nullptr && trap->Callback != nullptr) trap->Callback(trap->Context);
    }
    return status;
}

// Takes the first slot that is free or already holds the key, and fails when there is none. Key 0
// marks a free slot, so it cannot name a key to trap.
uint32_t WemRegisterKeyTrap(uint8_t key, WEM_KEY_TRAP_CALLBACK callback, void* context) {
    for (auto& slot : Global_KeyTrapTable) {
        if (slot.Key == 0 || slot.Key == key) {
            slot.Key = key;
            slot.Callback = callback;
            slot.Context = context;
            return KOP_SUCCESS;
        }
    }
    return WEM_OUT_RANGE_ERROR;
}

uint32_t WemUnregisterKeyTrap(uint8_t key) {
    WEM_KEY_TRAP* trap = WemKeyFindTrap(key);
    if (trap == nullptr) return WEM_OUT_RANGE_ERROR;
    *trap = WEM_KEY_TRAP{};
    return KOP_SUCCESS;
}

void _WemClearKeyTraps() {
    for (auto& slot : Global_KeyTrapTable) slot = WEM_KEY_TRAP{};
}

uint32_t WemStartKeystrokeRecording(const char* path) { return WemKeyStartScript(path, "w", true); }

uint32_t WemStartKeystrokePlayback(const char* path) { return WemKeyStartScript(path, "r", false); }

uint32_t WemStopKeystrokeScript() {
    WemKeyCloseScript();
    return KOP_SUCCESS;
}

uint32_t _WemRecordScriptKey(uint16_t value) {
    if (Global_KeystrokeScriptFile == nullptr) return KOP_INVALID_PARAMETER;
    std::fprintf(Global_KeystrokeScriptFile, "%d\n", value);
    return KOP_SUCCESS;
}

// The end of the file is noticed only when a scan runs into it. With a newline after the last
// number, that number is delivered, and the following call finds nothing, closes the script and
// returns WEM_NO_KEYSTROKE_READ. Without the newline, the script closes along with the last key. A
// value of 0 counts as no key.
uint32_t _WemReadScriptKey(WEM_KEY* key) {
    if (key == nullptr || Global_KeystrokeScriptFile == nullptr) return WEM_NO_KEYSTROKE_READ;
    FILE* file = Global_KeystrokeScriptFile;
    if (std::feof(file)) return WEM_NO_KEYSTROKE_READ;
    int value = 0;
    uint32_t status = WEM_NO_KEYSTROKE_READ;
    int converted = KopScanFileFormatted(file, "%d", &value);
    if (converted == 1 && value != 0) {
        key->Ordinary = (value & 0xFF00) != 0 ? 1 : 0;
        key->Code = static_cast<uint8_t>(value & 0xFF);
        KopDelayMilliseconds(WEM_SCRIPT_KEY_PAUSE_MS);
        status = KOP_SUCCESS;
    } else if (converted == 0) {
        // A line that does not read as a number: skip it, so that the next read takes the next line.
        int character;
        do {
            character = std::fgetc(file);
        } while (character != '\n' && character != EOF);
    }
    if (std::feof(file)) WemKeyCloseScript();
    return status;
}

void WemPrintKeyName(uint8_t code) {
    static constexpr const char* function_keys[] = {"F1         ", "F2         ", "F3         ", "F4         ",
                                                    "F5         ", "F6         ", "F7         ", "F8         ",
                                                    "F9         ", "F10        "};
    const char* name = nullptr;
    switch (code) {
    case 0: name = "UNSUPPORTED"; break;
    case WEM_KEY_BACKSPACE: name = "BACKSPACE  "; break;
    case WEM_KEY_TAB: name = "TAB        "; break;
    case WEM_KEY_ENTER: name = "ENTER      "; break;
    case WEM_KEY_ESCAPE: name = "ESCAPE     "; break;
    case WEM_KEY_HOME: name = "HOME       "; break;
    case WEM_KEY_UP: name = "UP         "; break;
    case WEM_KEY_PAGE_UP: name = "PAGEUP     "; break;
    case WEM_KEY_LEFT: name = "LEFT       "; break;
    case WEM_KEY_RIGHT: name = "RIGHT      "; break;
    case WEM_KEY_END: name = "END        "; break;
    case WEM_KEY_DOWN: name = "DOWN       "; break;
    case WEM_KEY_PAGE_DOWN: name = "PAGEDOWN   "; break;
    case WEM_KEY_INSERT: name = "INSERT     "; break;
    case WEM_KEY_DELETE: name = "DELETE     "; break;
    case WEM_KEY_F11: name = "F11        "; break;
    case WEM_KEY_F12: name = "F12        "; break;
    default:
        // Index 0 is F1, so the codes from F1 to F10 must stay consecutive.
        if (code >= WEM_KEY_F1 && code <= WEM_KEY_F10) name = function_keys[code - WEM_KEY_F1];
        break;
    }
    if (name != nullptr) {
        std::printf("%s", name);
    } else {
        std::printf("%c (%d)", code, code);
    }
}
