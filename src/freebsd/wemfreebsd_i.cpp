// The console library's directory enumerator over the host's directory calls: each entry read
// is classified by a status call that does not follow symbolic links.

#include <cstring>
#include <string>

#include "freebsd/library/freebsdhost_i.h"
#include "kopmemory.h"
#include "wem.h"

// Walks a directory through one heap record that holds its own copy of the path, the host's stream
// and the latest entry. Opening builds the record; each read overwrites the entry, name and type
// and returns that same pointer, so a caller must take what it needs before reading on. Rewinding
// keeps the record, and closing ends the stream and frees it.
void _WemStatDirectoryEntry(WEM_DIRECTORY* directory) {
    directory->Name = directory->Entry->Name;
    // Stays in place when the status call fails, so an entry removed since it was listed is still
    // returned, only without a type.
    directory->Type = WEM_ENTRY_UNKNOWN;
    std::string path = directory->Path;
    if (path.empty() || path.back() != '/') path += '/';
    path += directory->Name;
    KOP_HOST_FILE_INFO info{};
    if (KopGetHost()->Stat(path.c_str(), false, &info) == 0) {
        // Whatever is not a directory counts as a file, a symbolic link to a directory included.
        directory->Type = info.IsDirectory ? WEM_ENTRY_DIRECTORY : WEM_ENTRY_FILE;
    }
}

WEM_DIRECTORY* _WemOpenDirectory(const char* path) {
    if (path == nullptr) return nullptr;
    auto* directory = static_cast<WEM_DIRECTORY*>(KopAllocateMemory(sizeof(WEM_DIRECTORY), __FILE__, __LINE__));
    if (directory == nullptr) return nullptr;
    size_t length = std::strlen(path);
    directory->Path = static_cast<char*>(KopAllocateMemory(static_cast<uint32_t>(length + 1), __FILE__, __LINE__));
    if (directory->Path != nullptr) {
        std::memcpy(directory->Path, path, length + 1);
        directory->Stream = KopGetHost()->OpenDir(path);
        if (directory->Stream != nullptr) return directory;
    }
    KopFreeMemory(directory->Path, __FILE__, __LINE__);
    KopFreeMemory(directory, __FILE__, __LINE__);
    return nullptr;
}

WEM_DIRECTORY* _WemReadDirectory(WEM_DIRECTORY* directory) {
    if (directory == nullptr) return nullptr;
    directory->Entry = KopGetHost()->ReadDir(directory->Stream);
    if (directory->Entry == nullptr) {
        // The record outlives the last entry: it can be rewound, and must still be closed.
        directory->Name = nullptr;
        return nullptr;
    }
    _WemStatDirectoryEntry(directory);
    return directory;
}

void _WemRewindDirectory(WEM_DIRECTORY* directory) {
    if (directory == nullptr) return;
    KopGetHost()->RewindDir(directory->Stream);
    directory->Entry = nullptr;
    directory->Name = nullptr;
}

void _WemCloseDirectory(WEM_DIRECTORY* directory) {
    if (directory == nullptr) return;
    KopGetHost()->CloseDir(directory->Stream);
    KopFreeMemory(directory->Path, __FILE__, __LINE__);
    KopFreeMemory(directory, __FILE__, __LINE__);
}
