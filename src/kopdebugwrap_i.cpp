// Text and file helpers and the checked wrappers over standard-library calls.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "freebsd/library/freebsdlibrary_i.h"
#include "kopdebug.h"
#include "kopregistry.h"

namespace {

// Raised by the first seeding, so that later calls keep the running random sequence instead of
// restarting it.
bool RandomSeeded = false;

}  // namespace

const char* KopStatusTextOrUnknown(uint32_t status) {
    const char* text = KopGetStatusText(status);
    // The result is never null, so it can go straight into a %s.
    return text != nullptr ? text : "Unknown status code";
}

FILE* KopOpenFile(const char* path, const char* mode) {
    if (path == nullptr || mode == nullptr) return nullptr;
    KOP_HOST_FILE_INFO info{};
    if (OsHost().Stat(path, false, &info) != 0) {
        // A missing file is let through so that a writing mode can create it; for a reading mode
        // the open itself then fails.
        if (OsHost().LastError() != KOP_HOST_ENOENT) return nullptr;
    } else if (info.IsDirectory) {
        return nullptr;
    }
    return OsHost().OpenFile(path, mode);
}

// Answers the environment's own string, whether or not it was copied. The copy is made only if the
// value fits with its terminator: "abc" needs a size of 4. Otherwise the destination stays
// untouched.
const char* KopGetEnvironmentVariable(const char* name, char* destination, uint64_t size) {
    if (name == nullptr) return nullptr;
    const char* value = OsHost().GetEnv(name);
    if (value != nullptr && destination != nullptr) {
        size_t length = std::strlen(value);
        if (length < size) std::memcpy(destination, value, length + 1);
    }
    return value;
}

const char* KopGetOsTypeName(uint32_t os_type) {
    static const char* const names[] = {
        "DOS            ", "EFI32          ", "EFI64          ", "LINUX32        ", "WIN3XX         ",
        "WIN9X          ", "OS2            ", "WINNT4         ", "WIN2K          ", "WINXP32        ",
        "WINXP64        ", "WINXP64E       ", "LINUX64        ", "FREEBSD32      ", "FREEBSD64e     ",
        "LINUX64E       ", "ESXI32         ", "ESXI64E        ", "NWS            ", "EFI64E         ",
        "LINUXPPC       ", "LINUXPPC64     ", "COUNT          ", "SOLARIS_X86    ", "SOLARIS_64E    ",
        "SOLARIS_SPARC32", "SOLARIS_SPARC64",
    };
    constexpr uint32_t count = sizeof(names) / sizeof(names[0]);
    // Types count from 1, so 4 selects names[3], LINUX32. Zero, which the environment report
    // passes if no type was filled in, gives "Unknown".
    if (os_type < 1 || os_type > count) return "Unknown";
    return names[os_type - 1];
}

// Mirrors the lowest count bits: 0b0011 with count 4 becomes 0b1100, as bit 0 moves to 3 and bit 1
// to 2. Higher bits of the value are dropped, and a count of 0 gives 0.
uint32_t KopReverseBits(uint32_t value, uint32_t count) {
    uint32_t result = 0;
    for (uint32_t i = 0; i < count && i < 32; ++i) {
        uint32_t target = count - 1 - i;
        // For counts above 32 the target can lie outside the word, where a shift would be
        // undefined. With count 40, bits 0 to 7 are dropped and bit 8 lands on bit 31.
        if (((value >> i) & 1u) != 0 && target < 32) result |= 1u << target;
    }
    return result;
}

const char* KopGetBuildYear() {
    static char year[8];
    std::snprintf(year, sizeof(year), "%s", "2023");
    return year;
}

int KopPrintStringFormatted(char* buffer, uint64_t size, const char* format, ...) {
    if (buffer == nullptr || format == nullptr || size == 0) return -1;
    va_list arguments;
    va_start(arguments, format);
    int produced = std::vsnprintf(buffer, size, format, arguments);
    va_end(arguments);
    // This is the length the whole text needs, so a result of size or more means that the buffer
    // holds a cut version.
    return produced;
}

// ---- standard-library wrappers ----

// Copies at most size - 1 characters and always terminates the destination.
char* KopStringCopy(char* destination, uint64_t size, const char* source, uint64_t count) {
    if (destination == nullptr || source == nullptr || size == 0) return nullptr;
    // Size 0 was refused above, so size - 1 cannot wrap. With size 8 and count 20, n is 7, which
    // leaves the last byte for the terminator.
    const uint64_t n = count < size - 1 ? count : size - 1;
    // As strncpy: the characters up to the source's end, then zeros up to n and the terminator.
    uint64_t i = 0;
    for (; i < n && source[i] != '\0'; ++i) destination[i] = source[i];
    // i is at most n, so at least the terminator is written. For "abc" with n = 5 this clears
    // bytes 3 to 5; bytes beyond n keep their content.
    std::memset(destination + i, 0, n + 1 - i);
    return destination;
}

int KopPrintToBuffer(char* buffer, const char* format, va_list arguments) {
    if (buffer == nullptr || format == nullptr) return -1;
    return std::vsprintf(buffer, format, arguments);
}

int KopPrintToBufferSized(char* buffer, uint64_t size, const char* format, va_list arguments) {
    if (buffer == nullptr || format == nullptr || size == 0) return -1;
    return std::vsnprintf(buffer, size, format, arguments);
}

int KopScanFormattedString(const char* text, const char* format, ...) {
    if (text == nullptr || format == nullptr) return -1;
    va_list arguments;
    va_start(arguments, format);
    int result = std::vsscanf(text, format, arguments);
    va_end(arguments);
    return result;
}

void* KopMemoryCopy(void* destination, const void* source, uint64_t length) {
    return std::memcpy(destination, source, length);
}

// Copies the smaller of the two sizes: 64 source bytes into a destination of 16 copy 16, and the
// result does not show the cut.
void* KopMemoryCopyBounded(void* destination, uint64_t destination_size, const void* source, uint64_t source_size) {
    if (destination == nullptr || source == nullptr || destination_size == 0) return nullptr;
    std::memcpy(destination, source, destination_size < source_size ? destination_size : source_size);
    return destination;
}

char* KopStringConcatenate(char* destination, uint64_t destination_size, const char* source, uint64_t count) {
    if (destination == nullptr || source == nullptr || destination_size == 0) return nullptr;
    size_t length = strnlen(destination, destination_size);
    if (length >= destination_size) return nullptr;  // no terminator within the destination
    // One byte is held back for the terminator that strncat adds after the n characters. "abcd" in
    // a destination of 10 leaves room for 5, so a count of 8 is cut to 5.
    uint64_t room = destination_size - 1 - length;
    uint64_t n = count < room ? count : room;
    std::strncat(destination, source, n);
    return destination;
}

// strtok writes terminators into the text and remembers its position between calls. Passing null
// continues the same text, so two texts cannot be tokenized alternately.
char* KopStringTokenize(char* text, const char* delimiters) { return std::strtok(text, delimiters); }

int KopScanFileFormatted(FILE* stream, const char* format, ...) {
    // Null arguments answer 0 here, the same as no field converted, whereas KopScanFormattedString
    // answers -1.
    if (stream == nullptr || format == nullptr) return 0;
    va_list arguments;
    va_start(arguments, format);
    int result = std::vfscanf(stream, format, arguments);
    va_end(arguments);
    return result;
}

// Closing a null stream is logged but counts as success; a failed fclose comes back as a nonzero
// value.
uint32_t KopCloseFile(FILE* stream) {
    if (stream == nullptr) {
        KopDebugPrint(KOP_DEBUG_OS, "There was an attempt to close NULL Stream\n");
        return 0;
    }
    return static_cast<uint32_t>(std::fclose(stream));
}

void KopSeedRandom() {
    if (RandomSeeded) return;
    // Seeding anew on each call would repeat the same numbers for as long as the clock value stays
    // the same.
    std::srand(static_cast<unsigned>(OsHost().WallClock()));
    RandomSeeded = true;
}

int KopGetRandom() {
    KopSeedRandom();
    return std::rand();
}
