// Directory listings through a filter and a sort order chosen from fixed tables, and the file
// dialog built on them.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "kopmemory.h"
#include "wem.h"

namespace {

// Turns a directory into an allocated, sorted array of name and type entries, and runs a file
// picker on such arrays. Two fixed tables map small indices to filters and comparisons, and the
// listing code reads the directory twice, once to count the entries that pass and once to copy
// them. The dialog loops over list, show and pick: a picked directory can become the current one
// and be listed again, while a file ends the loop. The starting directory is restored at the end,
// and a picked path is returned in one static buffer that later calls reuse.
bool FilesIsDirectory(const WEM_DIRECTORY* directory) { return directory->Type == WEM_ENTRY_DIRECTORY; }

// True when the list is null or empty, or when one of its patterns matches the name.
bool FilesNameMatches(void* patterns, const char* name) {
    auto* list = static_cast<const char* const*>(patterns);
    if (list == nullptr || list[0] == nullptr) return true;
    for (; *list != nullptr; list++) {
        if (WemMatchWildcardNoCase(name, *list)) return true;
    }
    return false;
}

const WEM_DIRECTORY_ENTRY* FilesEntry(const void* entry) { return static_cast<const WEM_DIRECTORY_ENTRY*>(entry); }

bool FilesIsParent(const WEM_DIRECTORY_ENTRY* entry) { return std::strcmp(entry->Name, "..") == 0; }

// Entries of the preferred kind (directories or not) first, then by name.
int FilesCompareKindFirst(const WEM_DIRECTORY_ENTRY* a, const WEM_DIRECTORY_ENTRY* b, bool directories_first) {
    // With directories_first true a directory gives -1 against a file. With it false the file
    // gives -1, because its false flag then equals directories_first.
    bool a_directory = a->Type == WEM_ENTRY_DIRECTORY;
    bool b_directory = b->Type == WEM_ENTRY_DIRECTORY;
    if (a_directory != b_directory) return a_directory == directories_first ? -1 : 1;
    return WemStringCompareNoCase(a->Name, b->Name);
}

// Tests for ".." before the kind, so the parent entry lands at the very end in both directions,
// after the files as well as after the directories.
int FilesCompareParentLast(const WEM_DIRECTORY_ENTRY* a, const WEM_DIRECTORY_ENTRY* b, bool directories_first) {
    bool a_parent = FilesIsParent(a);
    bool b_parent = FilesIsParent(b);
    if (a_parent != b_parent) return a_parent ? 1 : -1;
    return FilesCompareKindFirst(a, b, directories_first);
}

// The position in this table is the filter_index callers pass to WemListDirectory, so reordering
// the rows changes what existing callers get.
constexpr WEM_DIRECTORY_FILTER FILES_FILTERS[] = {
    _WemFilterAll,           _WemFilterDirectories,     _WemFilterFiles,
    _WemFilterFilesAndParent, _WemFilterFilesAndCurrent, _WemFilterFilesAndDots,
};
// Indexed by sort_index in the same way; new orders belong at the end, so that existing numbers
// keep their meaning.
constexpr WEM_DIRECTORY_COMPARE FILES_COMPARISONS[] = {
    _WemCompareDirectoriesFirst,           _WemCompareFilesFirst, _WemCompareDirectoriesFirstParentLast,
    _WemCompareFilesFirstParentLast,       _WemCompareNames,
};

}  // namespace

bool _WemFilterAll(void* patterns, const WEM_DIRECTORY* directory) {
    return FilesNameMatches(patterns, directory->Name);
}

bool _WemFilterDirectories(void* patterns, const WEM_DIRECTORY* directory) {
    return FilesIsDirectory(directory) && FilesNameMatches(patterns, directory->Name);
}

bool _WemFilterFiles(void* patterns, const WEM_DIRECTORY* directory) {
    return !FilesIsDirectory(directory) && FilesNameMatches(patterns, directory->Name);
}

// Directories are judged by name alone and skip the patterns, so ".." stays in the list even when
// the patterns would not match it.
bool _WemFilterFilesAndParent(void* patterns, const WEM_DIRECTORY* directory) {
    if (FilesIsDirectory(directory)) return std::strcmp(directory->Name, "..") == 0;
    return FilesNameMatches(patterns, directory->Name);
}

bool _WemFilterFilesAndCurrent(void* patterns, const WEM_DIRECTORY* directory) {
    if (FilesIsDirectory(directory)) return std::strcmp(directory->Name, ".") == 0;
    return FilesNameMatches(patterns, directory->Name);
}

bool _WemFilterFilesAndDots(void* patterns, const WEM_DIRECTORY* directory) {
    if (FilesIsDirectory(directory)) {
        return std::strcmp(directory->Name, ".") == 0 || std::strcmp(directory->Name, "..") == 0;
    }
    return FilesNameMatches(patterns, directory->Name);
}

int _WemCompareDirectoriesFirst(const void* a, const void* b) {
    return FilesCompareKindFirst(FilesEntry(a), FilesEntry(b), true);
}

int _WemCompareFilesFirst(const void* a, const void* b) {
    return FilesCompareKindFirst(FilesEntry(a), FilesEntry(b), false);
}

int _WemCompareDirectoriesFirstParentLast(const void* a, const void* b) {
    return FilesCompareParentLast(FilesEntry(a), FilesEntry(b), true);
}

int _WemCompareFilesFirstParentLast(const void* a, const void* b) {
    return FilesCompareParentLast(FilesEntry(a), FilesEntry(b), false);
}

int _WemCompareNames(const void* a, const void* b) {
    return WemStringCompareNoCase(FilesEntry(a)->Name, FilesEntry(b)->Name);
}

// Each name is its own allocation and has to go before the array that points to it. The count must
// cover just the entries whose Name was filled in.
void WemFreeDirectoryList(WEM_DIRECTORY_ENTRY* list, uint32_t count) {
    if (list == nullptr) return;
    for (uint32_t index = 0; index < count; index++) KopFreeMemory(list[index].Name, __FILE__, __LINE__);
    KopFreeMemory(list, __FILE__, __LINE__);
}

// Returns the number of entries and hands the array to the caller, who releases it with
// WemFreeDirectoryList. Zero stands for a null filter or list, a directory that did not open, no
// passing entry or a failed allocation. The filter runs in both passes with the same context, so
// it should give the same answer twice.
uint32_t WemListDirectoryEx(const char* path, WEM_DIRECTORY_ENTRY** list, WEM_DIRECTORY_FILTER filter,
                            WEM_DIRECTORY_COMPARE compare, void* context) {
    if (filter == nullptr || list == nullptr) return 0;
    *list = nullptr;
    WEM_DIRECTORY* directory = _WemOpenDirectory(path);
    if (directory == nullptr) return 0;
    uint32_t count = 0;
    while (_WemReadDirectory(directory) != nullptr) count += filter(context, directory) ? 1 : 0;
    _WemRewindDirectory(directory);
    WEM_DIRECTORY_ENTRY* entries = nullptr;
    if (count != 0) {
        entries = static_cast<WEM_DIRECTORY_ENTRY*>(
            KopAllocateMemory(static_cast<uint32_t>(count * sizeof(WEM_DIRECTORY_ENTRY)), __FILE__, __LINE__));
    }
    if (entries == nullptr) {
        _WemCloseDirectory(directory);
        return 0;
    }
    uint32_t filled = 0;
    // The directory can change between the two passes. The bound on filled keeps new entries from
    // running past the array, and a shorter second pass simply returns fewer entries.
    while (filled < count && _WemReadDirectory(directory) != nullptr) {
        if (!filter(context, directory)) continue;
        size_t length = std::strlen(directory->Name);
        char* name = static_cast<char*>(KopAllocateMemory(static_cast<uint32_t>(length + 1), __FILE__, __LINE__));
        if (name == nullptr) {
            // Passes filled, not count, because the entries from filled on have no name yet.
            WemFreeDirectoryList(entries, filled);
            _WemCloseDirectory(directory);
            return 0;
        }
        std::memcpy(name, directory->Name, length + 1);
        entries[filled].Name = name;
        entries[filled].Type = directory->Type;
        filled++;
    }
    _WemCloseDirectory(directory);
    if (filled == 0) {
        WemFreeDirectoryList(entries, 0);
        return 0;
    }
    if (compare != nullptr) std::qsort(entries, filled, sizeof(WEM_DIRECTORY_ENTRY), compare);
    *list = entries;
    return filled;
}

// An index outside its table returns 0 and leaves *list untouched, so callers set their pointer to
// null first.
uint32_t WemListDirectory(const char* path, WEM_DIRECTORY_ENTRY** list, uint32_t filter_index,
                          uint32_t sort_index, const char* const* patterns) {
    if (filter_index >= std::size(FILES_FILTERS) || sort_index >= std::size(FILES_COMPARISONS)) return 0;
    // The const is cast away only to fit the void context; the table's filters turn it back into a
    // const pattern list and just read it.
    return WemListDirectoryEx(path, list, FILES_FILTERS[filter_index], FILES_COMPARISONS[sort_index],
                              const_cast<char**>(patterns));
}

namespace {

constexpr uint8_t FILES_F8_KEY = WEM_KEY_F8;
constexpr uint32_t FILES_MAX_HOT_KEYS = 26;
constexpr uint32_t FILES_DESCRIPTION_SIZE = 80;
// Fits the longer of the two description formats exactly: the 19 characters of the F8 prefix, 1480
// of the path and the terminator make 1500.
constexpr uint32_t FILES_FORMAT_SIZE = 1500;
// Holds the path WemFileDialog returns. The next pick overwrites it, so a caller that needs the
// path longer has to copy it, and must not free it.
char FilesLastReturnedFile[WEM_PATH_BUFFER_SIZE];
const char* const FilesDefaultPatterns[] = {"!.", nullptr};
const char* const FilesDefaultTitle = "[ Open File... ]";

}  // namespace

// Setting Exit makes the key loop leave the list with -1. WemFileDialog then reads the flag to
// tell this key from a plain Escape.
void _WemFileDialogTrapKey(void* screen, uint32_t) {
    if (screen != nullptr) static_cast<WEM_SELECTION_SCREEN*>(screen)->Exit = 1;
}

// Shows one listing and puts the chosen position in *index, or a negative value when nothing was
// chosen. Initializing the screen also clears Exit from the previous round.
uint32_t _WemShowFileSelection(WEM_SELECTION_SCREEN* screen, const WEM_DIRECTORY_ENTRY* listing, const char* title,
                               uint32_t count, int32_t* index, bool full_names, bool no_manual_entry) {
    uint8_t bottom = WemGetBottomRow();
    WemClearDesktop();
    uint32_t status = WemInitializeSelectionScreen(screen);
    if (status != KOP_SUCCESS) {
        *index = -1;
        return status;
    }
    WemSetSelectionScreenSize(screen, 16, 30);
    const char* box_title = "[Current Directory]";
    if (!no_manual_entry) {
        if (screen->HotKeyCount < FILES_MAX_HOT_KEYS) {
            WemAddFunctionHotKey(screen, _WemFileDialogTrapKey, FILES_F8_KEY, screen);
        }
        box_title = "[Current Directory and Controls]";
    }
    if (bottom >= 2) WemSetDescriptionPosition(screen, static_cast<uint8_t>(bottom - 2), 3);
    WEM_WINDOW box{};
    // With bottom at 24 the box covers rows 21 to 23, and the description row, 22, falls between
    // its borders.
    box.Top = static_cast<uint8_t>(bottom - 3);
    box.Bottom = static_cast<uint8_t>(bottom - 1);
    box.Left = 2;
    box.Right = 78;
    box.UseScheme = 1;
    box.Title = box_title;
    WemDrawWindow(&box);
    WemSetSelectionScreenTitle(screen, title);

    const char* directory = WemGetCurrentDirectory();
    char description[FILES_DESCRIPTION_SIZE];
    for (uint32_t entry = 0; entry < count; entry++) {
        char name[WEM_PATH_BUFFER_SIZE];
        if (listing[entry].Type == WEM_ENTRY_DIRECTORY || full_names) {
            std::snprintf(name, sizeof(name), "%s", listing[entry].Name);
        } else {
            WemCopyBeforeFirstDot(listing[entry].Name, name);
        }
        uint32_t item = 0;
        if (WemAddSelectionItem(screen, name, entry == 0, 0, &item) != KOP_SUCCESS) continue;
        char full[FILES_FORMAT_SIZE];
        if (no_manual_entry) {
            std::snprintf(full, sizeof(full), "%.1499s", directory);
        } else {
            std::snprintf(full, sizeof(full), "[F8] Manual Entry  %.1480s", directory);
        }
        // Cuts the line to 79 characters so that the terminator still fits in description.
        size_t length = strnlen(full, sizeof(description) - 1);
        std::memcpy(description, full, length);
        description[length] = 0;
        WemSetSelectionItemDescription(screen, item, description);
    }
    if (*index >= 0 && static_cast<uint32_t>(*index) < count) screen->Current = static_cast<uint32_t>(*index);
    // Starts as -1 so that a show call that fails before writing it reads as no choice.
    uint32_t chosen = static_cast<uint32_t>(-1);
    _WemShowSelectionScreen(screen, &chosen);
    *index = static_cast<int32_t>(chosen);
    // Releases the items and colours but leaves Exit as it is, which WemFileDialog still has to
    // read.
    WemFreeSelectionScreen(screen);
    return KOP_SUCCESS;
}

// Returns the picked path, the typed text or null. A first listing with no entries skips the
// dialog and gives null.
char* WemFileDialog(const char* title, uint32_t filter_index, uint32_t sort_index, const char* const* patterns,
                    uint8_t browse, uint8_t restore_screen, uint8_t no_manual_entry) {
    auto* saved = static_cast<WEM_SCREEN_CELL(*)[WEM_SCREEN_COLUMNS]>(
        KopAllocateMemory(sizeof(WEM_SCREEN), __FILE__, __LINE__));
    // Without memory for the copy the dialog still runs; the old screen is then not put back.
    if (saved != nullptr) WemSaveScreen(saved);
    char start[WEM_PATH_BUFFER_SIZE];
    // Browsing changes the current directory, so the starting one is copied here and set again
    // after the loop.
    std::snprintf(start, sizeof(start), "%s", WemGetCurrentDirectory());
    if (title == nullptr) title = FilesDefaultTitle;
    if (patterns == nullptr) patterns = FilesDefaultPatterns;

    WEM_SELECTION_SCREEN screen{};
    char* result = nullptr;
    WEM_DIRECTORY_ENTRY* listing = nullptr;
    uint32_t count = WemListDirectory(".", &listing, filter_index, sort_index, patterns);
    while (count != 0) {
        int32_t index = 0;
        _WemShowFileSelection(&screen, listing, title, count, &index, true, no_manual_entry != 0);
        // Escape, F8 and the refresh result -2 are all negative and end the loop here.
        if (index < 0 || static_cast<uint32_t>(index) >= count) break;
        const WEM_DIRECTORY_ENTRY& chosen = listing[index];
        char path[WEM_PATH_BUFFER_SIZE * 2];
        // No separator is added, so the current directory has to end with its own. The path is
        // built before the listing is freed, because chosen refers into that listing.
        std::snprintf(path, sizeof(path), "%s%s", WemGetCurrentDirectory(), chosen.Name);
        // Unless browse is exactly 1, a directory is returned as the result just like a file.
        if (chosen.Type != WEM_ENTRY_DIRECTORY || browse != 1) {
            std::snprintf(FilesLastReturnedFile, sizeof(FilesLastReturnedFile), "%.1025s", path);
            WemToForwardSlashes(FilesLastReturnedFile);
            result = FilesLastReturnedFile;
            break;
        }
        WemChangeDirectory(path);
        WemShowStatusBox("Scanning Directory...", 0, 0, 255, 255);
        WemFreeDirectoryList(listing, count);
        listing = nullptr;
        count = WemListDirectory(".", &listing, filter_index, sort_index, patterns);
    }
    WemFreeDirectoryList(listing, count);
    WemChangeDirectory(start);

    if (result == nullptr && screen.Exit) {
        char* typed = WemInputBox(title, nullptr, 1, WEM_BOX_COLOR_SCHEME);
        // An empty entry counts as no choice.
        result = typed[0] != 0 ? typed : nullptr;
    }
    if (saved != nullptr) {
        if (restore_screen) WemRestoreScreen(saved);
        KopFreeMemory(saved, __FILE__, __LINE__);
    }
    return result;
}
