// The column formatter (printf-style formats whose column conversions wrap their text inside a
// fixed width over several lines) and the utility's debug logs.
#include <cstdlib>
#include <cstring>

#include "freebsd/library/freebsdhost_i.h"
#include "tarn.h"

#define TARN_MODULE_NAME "tarn_hw_i"

uint32_t Global_TarnDebugMask = 0;
FILE* Global_TarnDebugLogFile = nullptr;

namespace {

constexpr size_t CONVERSION_BUFFER_SIZE = 1024;
constexpr size_t MAX_SPEC_LENGTH = 31;
constexpr size_t MAX_BREAK_CHARACTERS = 31;
constexpr size_t MAX_WIDTH_DIGITS = 31;
constexpr const char* CONVERSION_LETTERS = "dioxXcsu";

// One conversion of a format: where it ends, its printf conversion text and its column.
struct TARN_CONVERSION {
    const char* End;  // the character after the conversion letter
    char Letter;      // 0 when the format ends before a conversion letter
    bool Blank;       // "!": consumes its argument and prints nothing
    char Spec[MAX_SPEC_LENGTH + 1];
    uint32_t Width;  // column width; 0 = no column
    char Breaks[MAX_BREAK_CHARACTERS + 1];
};

constexpr const char* TARN_LOG_FILE = "tarn.log";
constexpr const char* PYX_LOG_FILE = "PYXSDK.LOG";
constexpr const char* OPENING_BANNER = "---------- Opening debug log file ----------\n";
constexpr const char* CLOSING_BANNER = "---------- Closing debug log file ----------\n\n";
constexpr size_t ENVIRONMENT_VALUE_SIZE = 16;  // a mask is read as at most 15 characters
constexpr size_t LOG_LINE_SIZE = 1024;

}  // namespace

// ---- column formatter ----

// Reads the break characters of a column part "@...@"; `text` points after the first "@".
// Answers the position after the closing "@" (or the end of the format).
const char* _TarnReadBreakCharacters(const char* text, char* breaks) {
    size_t count = 0;
    for (; *text != 0 && *text != '@'; text++) {
        if (count < MAX_BREAK_CHARACTERS) breaks[count++] = *text;
    }
    breaks[count] = 0;
    return *text == '@' ? text + 1 : text;
}

// Reads a column part "#<digits>[@<breaks>@]"; `text` points after the "#". Digits that run over
// 31 characters give width 0 (no column). Answers the position after the part.
const char* _TarnParseColumnSpec(const char* text, uint32_t* width, char* breaks) {
    size_t digits = 0;
    uint64_t value = 0;
    for (; *text >= '0' && *text <= '9'; text++, digits++) {
        if (digits < MAX_WIDTH_DIGITS && value <= CONVERSION_BUFFER_SIZE) value = value * 10 + (*text - '0');
    }
    *width = digits > MAX_WIDTH_DIGITS ? 0 : static_cast<uint32_t>(value);
    breaks[0] = 0;
    if (*text == '@') text = _TarnReadBreakCharacters(text + 1, breaks);
    return text;
}

// Parses the conversion that starts at the "%" of `text`.
void _TarnParseConversionSpec(const char* text, TARN_CONVERSION* conversion) {
    std::memset(conversion, 0, sizeof(*conversion));
    size_t length = 0;
    conversion->Spec[length++] = '%';
    for (text++; *text != 0; text++) {
        if (std::strchr(CONVERSION_LETTERS, *text) != nullptr) {
            conversion->Letter = *text;
            conversion->Spec[length++] = *text;
            conversion->Spec[length] = 0;
            conversion->End = text + 1;
            return;
        }
        if (*text == '!') {
            conversion->Blank = true;
        } else if (*text == '#') {
            text = _TarnParseColumnSpec(text + 1, &conversion->Width, conversion->Breaks) - 1;
        } else if (length < MAX_SPEC_LENGTH - 1) {
            conversion->Spec[length++] = *text;
        }
    }
    conversion->End = text;
}

// Where the chunk that starts at `start` ends (*chunk_end) and where the next one starts.
size_t _TarnFindWrapPosition(const char* text, size_t start, uint32_t width, const char* breaks, size_t* chunk_end) {
    size_t length = std::strlen(text);
    size_t end = start + width;
    if (end >= CONVERSION_BUFFER_SIZE || length <= end) {
        *chunk_end = length;
        return length;
    }
    for (const char* b = breaks; *b != 0; b++) {
        if (text[end - 1] == *b) {
            *chunk_end = end;
            size_t next = end;
            while (text[next] == *b) next++;
            return next;
        }
        // Backwards from end - 2 over at most width - 1 characters.
        for (size_t p = end - 1; p > start; p--) {
            if (text[p - 1] == *b) {
                *chunk_end = p;
                return p;
            }
        }
    }
    // No break: width - 1 characters (at least one, so that the text always moves on).
    size_t cut = width > 1 ? width - 1 : 1;
    *chunk_end = start + cut;
    return start + cut;
}

// The chunk of a column for a pass: [*chunk_start, *chunk_end) of the text; answers whether text
// is left over after it.
bool _TarnWrapColumnText(const char* text, uint32_t width, const char* breaks, uint32_t pass, size_t* chunk_start,
                         size_t* chunk_end) {
    size_t start = 0;
    size_t end = 0;
    size_t next = _TarnFindWrapPosition(text, start, width, breaks, &end);
    for (uint32_t index = 0; index < pass; index++) {
        start = next;
        next = _TarnFindWrapPosition(text, start, width, breaks, &end);
    }
    *chunk_start = start;
    *chunk_end = end;
    return std::strlen(text + start) > width;
}

namespace {

void PutBlanks(FILE* stream, size_t count) {
    for (size_t index = 0; index < count; index++) std::fputc(' ', stream);
}

// Formats one conversion's argument into the buffer with its printf conversion text.
void FormatConversion(const TARN_CONVERSION& conversion, va_list* arguments, char* buffer) {
    buffer[0] = 0;
    if (conversion.Letter == 's') {
        const char* text = va_arg(*arguments, const char*);
        std::snprintf(buffer, CONVERSION_BUFFER_SIZE, conversion.Spec, text != nullptr ? text : "(null)");
    } else if (conversion.Letter == 'd' || conversion.Letter == 'i') {
        std::snprintf(buffer, CONVERSION_BUFFER_SIZE, conversion.Spec, va_arg(*arguments, int32_t));
    } else {
        std::snprintf(buffer, CONVERSION_BUFFER_SIZE, conversion.Spec, va_arg(*arguments, uint32_t));
    }
}

// Prints one pass of the format; answers whether a column still has text left over.
bool PrintPass(FILE* stream, const char* format, va_list* arguments, uint32_t pass) {
    bool left_over = false;
    char buffer[CONVERSION_BUFFER_SIZE];
    for (const char* text = format; *text != 0;) {
        if (*text != '%') {
            std::fputc(*text == '\n' || pass == 0 ? *text : ' ', stream);
            text++;
            continue;
        }
        TARN_CONVERSION conversion;
        _TarnParseConversionSpec(text, &conversion);
        text = conversion.End;
        if (conversion.Letter == 0) break;  // a format that ends inside a conversion
        if (conversion.Blank) {
            if (conversion.Letter == 's') {
                (void)va_arg(*arguments, const char*);
            } else {
                (void)va_arg(*arguments, int);
            }
            continue;
        }
        if (conversion.Letter == 'c') {
            int character = va_arg(*arguments, int);
            if (pass == 0) std::fputc(character, stream);
            continue;
        }
        FormatConversion(conversion, arguments, buffer);
        if (conversion.Width == 0) {
            if (pass == 0) {
                std::fputs(buffer, stream);
            } else {
                PutBlanks(stream, std::strlen(buffer));
            }
            continue;
        }
        size_t start = 0;
        size_t end = 0;
        if (_TarnWrapColumnText(buffer, conversion.Width, conversion.Breaks, pass, &start, &end)) left_over = true;
        std::fwrite(buffer + start, 1, end - start, stream);
        if (end - start < conversion.Width) PutBlanks(stream, conversion.Width - (end - start));
    }
    return left_over;
}

}  // namespace

void TarnVPrintColumns(FILE* stream, const char* format, va_list arguments) {
    if (stream == nullptr || format == nullptr) return;
    for (uint32_t pass = 0;; pass++) {
        va_list copy;
        va_copy(copy, arguments);
        bool left_over = PrintPass(stream, format, &copy, pass);
        va_end(copy);
        if (!left_over) break;
    }
}

void TarnFPrintColumns(FILE* stream, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    TarnVPrintColumns(stream, format, arguments);
    va_end(arguments);
}

void TarnPrintColumns(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    TarnVPrintColumns(stdout, format, arguments);
    va_end(arguments);
}

void TarnTrimRight(char* text) {
    if (text == nullptr) return;
    size_t length = std::strlen(text);
    while (length > 0 && std::strchr("\t\n\v\f\r ", text[length - 1]) != nullptr) text[--length] = 0;
}

// ---- debug logs ----

namespace {

// The variable's value, cut to 15 characters, as a hexadecimal mask; false when it is not set or
// empty.
bool ReadMaskVariable(const char* name, uint32_t* mask) {
    const char* value = KopGetEnvironmentVariable(name, nullptr, 0);
    if (value == nullptr || value[0] == 0) return false;
    char text[ENVIRONMENT_VALUE_SIZE] = {};
    KopStringCopy(text, sizeof(text), value, sizeof(text) - 1);
    *mask = static_cast<uint32_t>(std::strtoull(text, nullptr, 16));
    return true;
}

}  // namespace

uint32_t TarnOpenDebugLogs() {
    uint32_t result = TARN_SUCCESS;
    uint32_t mask = 0;
    if (ReadMaskVariable("TARN_DEBUG_LOG", &mask)) {
        Global_TarnDebugMask = mask;
        // Root writes here: a link planted in the working directory must not redirect it.
        Global_TarnDebugLogFile = KopGetHost()->OpenFileForAppendNoFollow(TARN_LOG_FILE);
        if (Global_TarnDebugLogFile != nullptr) {
            std::fputs(OPENING_BANNER, Global_TarnDebugLogFile);
        } else {
            std::fprintf(stderr, "Can't open debuglog file %s.\n", TARN_LOG_FILE);
            result = TARN_CANNOT_OPEN_FILE;
        }
    }
    if (ReadMaskVariable("PYX_DEBUG_LOG", &mask)) {
        KopSetDebugPrintMask(mask | (Global_TarnDebugMask != 0 ? KOP_DEBUG_USER : 0));
        if (KopOpenDebugLogFile(PYX_LOG_FILE) != KOP_SUCCESS) {
            std::fprintf(stderr, "Can't open debuglog file %s.\n", PYX_LOG_FILE);
            return TARN_CANNOT_OPEN_FILE;
        }
    }
    return result;
}

void TarnCloseDebugLogs() {
    Global_TarnDebugMask = 0;
    KopCloseDebugLogFile();
    if (Global_TarnDebugLogFile != nullptr) {
        std::fputs(CLOSING_BANNER, Global_TarnDebugLogFile);
        std::fclose(Global_TarnDebugLogFile);
        Global_TarnDebugLogFile = nullptr;
    }
}

void TarnLogMachineNotice(const char* text) {
    if (text == nullptr) return;
    KopDebugPrint(KOP_DEBUG_USER, "TARN: emulated machine: %s\n", text);
    if (Global_TarnDebugLogFile != nullptr) std::fprintf(Global_TarnDebugLogFile, "emulated machine: %s\n", text);
}

void TarnDebugLog(uint32_t category, const char* format, ...) {
    if (!TarnIsDebugLogOn(category) || format == nullptr) return;
    char line[LOG_LINE_SIZE];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(line, sizeof(line), format, arguments);
    va_end(arguments);
    KopDebugPrint(KOP_DEBUG_USER, "TARN: %s", line);
    if (Global_TarnDebugLogFile != nullptr) std::fputs(line, Global_TarnDebugLogFile);
    if (Global_TarnDebugMask & TARN_DEBUG_TO_SCREEN) std::fputs(line, stdout);
}

#undef TARN_MODULE_NAME
