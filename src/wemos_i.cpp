// Case and path text routines, the current directory, and the wildcard matcher with '!'
// negation that the directory filters use.

#include <cstring>

#include "freebsd/library/freebsdhost_i.h"
#include "kopdebug.h"
#include "kopmemory.h"
#include "wem.h"

// Provides ASCII case and path helpers, thin wrappers for the host's directory calls, and wildcard
// matching. A match starts in one of the two public functions, which strip a leading '!' and pass
// it on as a flag; _WemMatchPattern then compares position by position and hands over to
// OsMatchStar at the first '*'. That helper calls _WemMatchPattern again with patterns holding one
// star fewer, so the recursion ends. This buffer is shared: each WemGetCurrentDirectory call
// overwrites the text returned by the one before.
char Global_CurrentWorkingDirectory[WEM_PATH_BUFFER_SIZE];

namespace {

constexpr uint32_t OS_MAX_DIRECTORY_LENGTH = 1024;
// Mode of a made directory: everyone may read and enter it; the process's umask applies.
constexpr uint32_t OS_DIRECTORY_MODE = 0777;
constexpr uint32_t OS_ERROR_DEBUG_MASK = 0x800000;

char OsFold(char character, bool case_sensitive) { return case_sensitive ? character : WemToLower(character); }

// The star step: the rest of the name against every trial pattern of j '?' followed by the
// pattern after this '*', for j from 0 up to the room the name leaves.
bool OsMatchStar(const char* name, const char* pattern, bool case_sensitive) {
    size_t stars = 0;
    for (const char* scan = pattern; *scan != 0; scan++) stars += *scan == '*';
    size_t name_length = std::strlen(name);
    size_t pattern_length = std::strlen(pattern);
    size_t fixed = pattern_length - stars;
    size_t room = name_length > fixed ? name_length - fixed : 0;
    const char* after = pattern + 1;
    size_t after_length = pattern_length - 1;
    for (size_t j = 0; j <= room; j++) {
        // Room for j question marks, the rest of the pattern and the terminator, which the copy
        // below takes along through after_length + 1.
        uint32_t size = static_cast<uint32_t>(j + after_length + 1);
        auto* trial = static_cast<char*>(KopAllocateMemory(size, __FILE__, __LINE__));
        if (trial == nullptr) {
            KopDebugPrint(OS_ERROR_DEBUG_MASK, "Error: Out of memory!!");
            return false;
        }
        std::memset(trial, '?', j);
        std::memcpy(trial + j, after, after_length + 1);
        // Negation stays off in here, as the outermost call applies it once to the final result.
        bool match = _WemMatchPattern(name, trial, case_sensitive, false);
        KopFreeMemory(trial, __FILE__, __LINE__);
        if (match) return true;
    }
    return false;
}

}  // namespace

// Works on the letters A to Z alone and ignores the locale; other characters come back as they
// are.
char WemToLower(char character) { return character >= 'A' && character <= 'Z' ? character + ('a' - 'A') : character; }

char WemToUpper(char character) { return character >= 'a' && character <= 'z' ? character - ('a' - 'A') : character; }

// Changes the text in place and returns the same pointer, so calls can be chained. Null is passed
// through.
char* WemUpperCaseString(char* text) {
    for (char* scan = text; scan != nullptr && *scan != 0; scan++) *scan = WemToUpper(*scan);
    return text;
}

char* WemLowerCaseString(char* text) {
    for (char* scan = text; scan != nullptr && *scan != 0; scan++) *scan = WemToLower(*scan);
    return text;
}

char* WemReplaceCharacter(char* text, char old_character, char new_character) {
    for (char* scan = text; scan != nullptr && *scan != 0; scan++) {
        if (*scan == old_character) *scan = new_character;
    }
    return text;
}

char* WemToForwardSlashes(char* text) { return WemReplaceCharacter(text, '\\', '/'); }

// Edits the caller's buffer: one trailing backslash is cut off before the call, so a string
// literal must not be passed. Returns 0 on success and 1 on null or failure.
uint32_t WemChangeDirectory(char* path) {
    if (path == nullptr) return 1;
    size_t length = std::strlen(path);
    if (length != 0 && path[length - 1] == '\\') path[length - 1] = 0;
    return KopGetHost()->Chdir(path) == 0 ? 0 : 1;
}

char* WemGetCurrentDirectory() {
    char* directory = Global_CurrentWorkingDirectory;
    // The buffer needs two bytes beyond the 1024 characters, one for the slash that may be
    // appended and one for the terminator.
    if (KopGetHost()->Getcwd(directory, OS_MAX_DIRECTORY_LENGTH + 1) == nullptr) {
        directory[0] = 0;
        return directory;
    }
    WemToForwardSlashes(directory);
    size_t length = std::strlen(directory);
    // Callers can append a file name directly, since the result ends in one slash. A root of "/"
    // is left alone and does not become "//". Only a failed call gives an empty string.
    if (length == 0 || directory[length - 1] != '/') {
        directory[length] = '/';
        directory[length + 1] = 0;
    }
    return directory;
}

uint32_t WemMakeDirectory(const char* path) {
    if (path == nullptr) return 1;
    return KopGetHost()->Mkdir(path, OS_DIRECTORY_MODE) == 0 ? 0 : 1;
}

bool _WemMatchPattern(const char* name, const char* pattern, bool case_sensitive, bool negate) {
    size_t name_length = std::strlen(name);
    size_t pattern_length = std::strlen(pattern);
    // Runs to the longer of the two lengths, with 0 standing in past the end of the shorter. So
    // "abc" against "ab" fails at index 2, where 'c' meets 0.
    size_t positions = name_length > pattern_length ? name_length : pattern_length;
    bool match = true;
    for (size_t index = 0; index < positions; index++) {
        char wanted = index < pattern_length ? pattern[index] : 0;
        char found = index < name_length ? name[index] : 0;
        if (wanted == '?') continue;
        if (wanted == '*') {
            // The star decides everything from here on, so the loop stops with the helper's
            // answer.
            match = OsMatchStar(name + index, pattern + index, case_sensitive);
            break;
        }
        if (OsFold(wanted, case_sensitive) != OsFold(found, case_sensitive)) {
            match = false;
            break;
        }
    }
    return negate ? !match : match;
}

// A null name or pattern gives false even where a '!' would have turned the result round. With
// "!*.txt", "A.TXT" gives false and "a.log" gives true.
bool WemMatchWildcardNoCase(const char* name, const char* pattern) {
    if (name == nullptr || pattern == nullptr) return false;
    bool negate = pattern[0] == '!';
    return _WemMatchPattern(name, negate ? pattern + 1 : pattern, false, negate);
}

bool WemMatchWildcard(const char* name, const char* pattern) {
    if (name == nullptr || pattern == nullptr) return false;
    bool negate = pattern[0] == '!';
    return _WemMatchPattern(name, negate ? pattern + 1 : pattern, true, negate);
}
