// The serial flash chip table: the built-in rows, the external rows read from "fparts.txt", the
// look-up by id and the copy of a row into the adapter handle.
#include <cstdio>
#include <string>

#include "kop.h"

// Built-in rows in look-up order; row 0 is the generic row used for unknown chips.
const KOP_FLASH_CHIP Global_FlashChipTable[KOP_FLASH_CHIP_COUNT] = {
    // id, size, small sector, large sector, name, strategy, chip erase, small erase, large erase, read,
    // program, write enable, unprotect
    {0xFDFD, 0, 0x1000, 0x10000, "Generic JEDEC Flash", 0, 0xC7, 0x20, 0xD8, 0x03, 0x02, 0x0006, 1},           // 0
    {0x1F65, 0x10000, 0, 0x8000, "Atmel 25F512", 0, 0x62, 0x00, 0x52, 0x03, 0x02, 0x0006, 0},                  // 1
    {0x1F60, 0x20000, 0, 0x8000, "Atmel 25F1024", 0, 0x62, 0x00, 0x52, 0x03, 0x02, 0x0006, 0},                 // 2
    {0x1F63, 0x40000, 0, 0x10000, "Atmel 25F2048", 0, 0x62, 0x00, 0x52, 0x03, 0x02, 0x0006, 0},                // 3
    {0x1F64, 0x80000, 0, 0x10000, "Atmel 25F4096", 0, 0x62, 0x00, 0x52, 0x03, 0x02, 0x0006, 0},                // 4
    {0x1F66, 0, 0x1000, 0, "Atmel 25FS Family", 0, 0xC7, 0xD7, 0x00, 0x03, 0x02, 0x0006, 0},                   // 5
    {0x1F43, 0x40000, 0x1000, 0x10000, "Atmel 25DF021", 0, 0xC7, 0x20, 0xD8, 0x0B, 0x02, 0x0006, 1},           // 6
    {0x1F44, 0x80000, 0x1000, 0x10000, "Atmel 25DF041A", 0, 0xC7, 0x20, 0xD8, 0x0B, 0x02, 0x0006, 1},          // 7
    {0x1F45, 0x100000, 0x1000, 0x10000, "Atmel 26DF081", 0, 0xC7, 0x20, 0xD8, 0x0B, 0x02, 0x0006, 1},          // 8
    {0x1F46, 0x200000, 0x1000, 0x10000, "Atmel 26DF161", 0, 0xC7, 0x20, 0xD8, 0x0B, 0x02, 0x0006, 1},          // 9
    {0x1F47, 0x400000, 0x1000, 0x10000, "Atmel 26DF321", 0, 0xC7, 0x20, 0xD8, 0x0B, 0x02, 0x0006, 1},          // 10
    {0x1F27, 0x10000, 0, 0x8000, "Atmel 45DB321", 0, 0xC7, 0x50, 0x81, 0x03, 0x82, 0x0006, 0},                 // 11
    {0x1F85, 0x100000, 0x1000, 0x10000, "Adesto 25SF081", 0, 0xC7, 0x20, 0xD8, 0x0B, 0x02, 0x0006, 1},         // 12
    {0x1F87, 0x400000, 0x1000, 0x10000, "Adesto 25SF321", 0, 0xC7, 0x20, 0xD8, 0x0B, 0x02, 0x0006, 1},         // 13
    {0x9D7B, 0x10000, 0x1000, 0x8000, "PMC 25LV512", 0, 0x00, 0xD7, 0xD8, 0x0B, 0x02, 0x0006, 0},              // 14
    {0x9D7C, 0x20000, 0x1000, 0x8000, "PMC 25LV010", 0, 0x00, 0xD7, 0xD8, 0x0B, 0x02, 0x0006, 0},              // 15
    {0x9D7D, 0x40000, 0x1000, 0x10000, "PMC 25LV020", 0, 0x00, 0xD7, 0xD8, 0x0B, 0x02, 0x0006, 0},             // 16
    {0x9D7E, 0x80000, 0x1000, 0x10000, "PMC 25LV040", 0, 0x00, 0xD7, 0xD8, 0x0B, 0x02, 0x0006, 0},             // 17
    {0x9D13, 0x100000, 0x1000, 0x10000, "PMC 25LV080", 0, 0x00, 0xD7, 0xD8, 0x0B, 0x02, 0x0006, 0},            // 18
    {0x9D14, 0x200000, 0x1000, 0x10000, "PMC 25LV016", 0, 0x00, 0xD7, 0xD8, 0x0B, 0x02, 0x0006, 0},            // 19
    {0xC220, 0, 0x100, 0x10000, "MX 25L Family", 0, 0xC7, 0x20, 0xD8, 0x03, 0x02, 0x0006, 1},                  // 20
    {0xC224, 0x200000, 0x100, 0x10000, "MX 25L1633E", 0, 0xC7, 0x20, 0xD8, 0x03, 0x02, 0x0006, 1},             // 21
    {0xC228, 0x400000, 0x100, 0x10000, "MX 25R3235F", 0, 0xC7, 0x20, 0xD8, 0x03, 0x02, 0x0006, 1},             // 22
    {0xC223, 0, 0x1000, 0x10000, "MX 25V Family", 0, 0xC7, 0x20, 0xD8, 0x03, 0x02, 0x0006, 1},                 // 23
    {0x2020, 0, 0, 0, "Numonyx M25P Family", 0, 0xC7, 0x00, 0x00, 0x0B, 0x02, 0x0006, 0},                      // 24
    {0x20FC, 0x10000, 0, 0x8000, "Numonyx M25P05", 0, 0xC7, 0x00, 0xD8, 0x0B, 0x02, 0x0006, 0},                // 25
    {0x20FD, 0x20000, 0, 0x8000, "Numonyx M25P10", 0, 0xC7, 0x00, 0xD8, 0x0B, 0x02, 0x0006, 0},                // 26
    {0x20FE, 0, 0, 0x10000, "Numonyx M25P", 0, 0xC7, 0x00, 0xD8, 0x0B, 0x02, 0x0006, 0},                       // 27
    {0x2040, 0, 0x100, 0x10000, "Numonyx M45PE Family", 0, 0x00, 0xDB, 0xD8, 0x0B, 0x02, 0x0006, 0},           // 28
    {0x2080, 0, 0x100, 0x10000, "Numonyx M25PE Family", 0, 0x00, 0xDB, 0xD8, 0x0B, 0x02, 0x0006, 0},           // 29
    {0x20FB, 0x200000, 0x1000, 0x10000, "Numonyx M25PE16", 0, 0xC7, 0x20, 0xD8, 0x0B, 0x02, 0x0006, 0},        // 30
    {0x2071, 0, 0x1000, 0x10000, "Numonyx M25PX Family", 0, 0xC7, 0x20, 0xD8, 0x0B, 0x02, 0x0006, 0},          // 31
    {0x20BA, 0x400000, 0x1000, 0x10000, "Numonyx N25Q032", 0, 0xC7, 0x20, 0xD8, 0x03, 0x02, 0x0006, 1},        // 32
    {0x20BB, 0x800000, 0x1000, 0x10000, "Numonyx N25Q064A", 0, 0xC7, 0x20, 0xD8, 0x03, 0x02, 0x0006, 1},       // 33
    {0xEF10, 0x20000, 0, 0x10000, "Winbond W25P10", 0, 0xC7, 0x00, 0xD8, 0x0B, 0x02, 0x0006, 0},               // 34
    {0xEF11, 0x40000, 0, 0x10000, "Winbond W25P20", 0, 0xC7, 0x00, 0xD8, 0x0B, 0x02, 0x0006, 0},               // 35
    {0xEF12, 0x80000, 0, 0x10000, "Winbond W25P40", 0, 0xC7, 0x00, 0xD8, 0x0B, 0x02, 0x0006, 0},               // 36
    {0xEF40, 0, 0x1000, 0x10000, "Winbond W25Q Family", 0, 0xC7, 0x20, 0xD8, 0x03, 0x02, 0x0006, 0},           // 37
    {0xEF30, 0, 0x1000, 0x10000, "Winbond W25X Family", 0, 0xC7, 0x20, 0xD8, 0x03, 0x02, 0x0006, 0},           // 38
    {0xEF70, 0, 0x1000, 0x10000, "Winbond W25Q128", 0, 0xC7, 0x20, 0xD8, 0x03, 0x02, 0x0006, 0},               // 39
    {0x0102, 0x400000, 0x1000, 0x10000, "Spansion S25FL032P", 0, 0xC7, 0x20, 0xD8, 0x03, 0x02, 0x0006, 0},     // 40
    {0x0120, 0x1000000, 0x100, 0x10000, "Spansion S25FL128S", 0, 0xC7, 0x20, 0xD8, 0x03, 0x02, 0x0006, 0},     // 41
    {0x0140, 0x800000, 0x1000, 0x10000, "Spansion S25FL208K", 0, 0xC7, 0x20, 0xD8, 0x03, 0x02, 0x0006, 0},     // 42
    {0xBF41, 0x200000, 0x1000, 0x1000A, "SST 25VF016B", 1, 0xC7, 0x20, 0xD8, 0x0B, 0xAD, 0x5006, 1},           // 43
    {0xBF4A, 0x400000, 0x1000, 0x1000A, "SST 25VF032B", 1, 0xC7, 0x20, 0xD8, 0x0B, 0xAD, 0x5006, 1},           // 44
    {0xBF8D, 0x80000, 0x1000, 0x1000A, "SST 25VF040B", 1, 0xC7, 0x20, 0xD8, 0x0B, 0xAD, 0x5006, 1},            // 45
    {0xBF8E, 0x100000, 0x1000, 0x1000A, "SST 25VF080B", 1, 0xC7, 0x20, 0xD8, 0x0B, 0xAD, 0x5006, 1},           // 46
    {0xBF80, 0x100000, 0x1000, 0x8000, "SST 25VF080", 1, 0x60, 0x20, 0x52, 0x00, 0xAF, 0x5006, 1},             // 47
    {0xBF44, 0x80000, 0x1000, 0x8000, "SST 25VF040", 1, 0x60, 0x20, 0x52, 0x0B, 0xAF, 0x5006, 1},              // 48
    {0xBF43, 0x40000, 0x1000, 0x8000, "SST 25VF020", 1, 0x60, 0x20, 0x52, 0x0B, 0xAF, 0x5006, 1},              // 49
    {0xBF49, 0x20000, 0x1000, 0x8000, "SST 25VF010", 1, 0x60, 0x20, 0x52, 0x0B, 0xAF, 0x5006, 1},              // 50
    {0x1F86, 0, 0, 0x10000, "Protected Atmel Flash", 2, 0x62, 0x00, 0x52, 0x03, 0x02, 0x0006, 0},              // 51
    {0xBF86, 0, 0x1000, 0x8000, "Protected SST Flash", 2, 0x60, 0x20, 0x52, 0x03, 0x02, 0x5006, 1},            // 52
    {0xC286, 0, 0x1000, 0x10000, "Protected MX Flash", 2, 0x60, 0x20, 0x52, 0x03, 0x02, 0x5006, 0},            // 53
    {0x9D86, 0, 0x1000, 0x8000, "Protected PMC Flash", 2, 0xC7, 0xD7, 0xD8, 0x03, 0x02, 0x0006, 0},            // 54
    {0x2086, 0, 0x100, 0x10000, "Protected Numonyx Flash", 2, 0x00, 0xDB, 0xD8, 0x03, 0x02, 0x0006, 0},        // 55
    {0xBF00, 0, 0x1000, 0x8000, "Protected SST Flash", 2, 0x60, 0x20, 0x52, 0x03, 0x02, 0x5006, 1},            // 56
    {0x9D00, 0, 0x1000, 0x8000, "Protected PMC Flash", 2, 0xC7, 0xD7, 0xD8, 0x03, 0x02, 0x0006, 0},            // 57
    {0x2000, 0, 0x100, 0x10000, "Protected Numonyx Flash", 2, 0x00, 0xDB, 0xD8, 0x03, 0x02, 0x0006, 0},        // 58
    {0x1C30, 0, 0x1000, 0x10000, "EON EN25Q  Family", 2, 0xC7, 0x20, 0xD8, 0x03, 0x02, 0x0006, 1},             // 59
    {0x1C70, 0x200000, 0x1000, 0x10000, "EON EN25QH16 Flash", 2, 0xC7, 0x20, 0xD8, 0x03, 0x02, 0x0006, 1},     // 60
    {0xF832, 0x200000, 0x1000, 0x10000, "Fidelix FM25S16A", 0, 0xC7, 0x20, 0xD8, 0x03, 0x02, 0x0006, 1},       // 61
    {0x3730, 0x80000, 0x1000, 0x10000, "Amic A25L040M", 0, 0xC7, 0x20, 0xD8, 0x03, 0x02, 0x0006, 1},           // 62
    {0x8C30, 0x80000, 0x1000, 0x10000, "ESMT F25L04PA", 0, 0xC7, 0x20, 0xD8, 0x03, 0x02, 0x0006, 0},           // 63
    {0xFAFA, 0, 0x1000, 0, "Protected Flash", 2, 0xC7, 0x20, 0x00, 0x03, 0x02, 0x0000, 0},                     // 64
    {0xFEFE, 0, 0x1000, 0, "40G Protected Flash", 2, 0xC7, 0x20, 0x00, 0x03, 0x02, 0x0000, 0},                 // 65
    {0xC840, 0x1000000, 0x1000, 0x10000, "GigaDevice GD25Q127C", 2, 0xC7, 0x20, 0xD8, 0x03, 0x02, 0x0006, 1},  // 66
};

// Null while no external table is loaded. The array belongs to this module:
// KopEnableExternalFlashTable allocates it and KopDisableExternalFlashTable frees it.
KOP_EXTERNAL_FLASH_CHIP* Global_FlashChipTableExternal = nullptr;
// Can be nonzero while the table pointer is null, since a failed counting pass still stores the
// lines it accepted. Test the pointer before using this count.
uint32_t Global_FlashChipTableExternalSize = 0;
// Shared row, overwritten by each look-up that hits an external chip. It is the answer only when
// no separate row exists for that chip.
KOP_FLASH_CHIP Global_FlashChipInformation = {};

namespace {

// One chip row per external row, built when the external table is loaded: a look-up answers a
// row of its own, so that a later look-up of another external chip does not change it.
KOP_FLASH_CHIP* ExternalChipRows = nullptr;
uint32_t ExternalChipRowCount = 0;
// Compared with the current table pointer at look-up, so rows built from a different table are not
// handed out.
const KOP_EXTERNAL_FLASH_CHIP* ExternalChipRowsSource = nullptr;  // the table the rows were built from

// Copied field by field because the two layouts differ: the external row holds the name as an
// array, the chip row as a pointer.
void ToChipRow(const KOP_EXTERNAL_FLASH_CHIP& external, KOP_FLASH_CHIP* row) {
    row->Id = external.Id;
    row->Size = external.Size;
    row->SmallSectorSize = external.SmallSectorSize;
    row->LargeSectorSize = external.LargeSectorSize;
    // Borrows the characters inside the external row, so the chip row's name is valid only as long
    // as that table stays allocated.
    row->Name = external.Name;
    row->Strategy = external.Strategy;
    row->ChipEraseOpcode = external.ChipEraseOpcode;
    row->SmallSectorEraseOpcode = external.SmallSectorEraseOpcode;
    row->LargeSectorEraseOpcode = external.LargeSectorEraseOpcode;
    row->ReadOpcode = external.ReadOpcode;
    row->ProgramOpcode = external.ProgramOpcode;
    row->WriteEnableOpcodes = external.WriteEnableOpcodes;
    row->Unprotect = external.Unprotect;
}

void FreeExternalChipRows() {
    if (ExternalChipRows != nullptr) KOP_FREE(ExternalChipRows);
    ExternalChipRows = nullptr;
    ExternalChipRowCount = 0;
    // Cleared along with the rows, because a later table could be allocated at the same address
    // and would then seem to match rows that no longer exist.
    ExternalChipRowsSource = nullptr;
}

void BuildExternalChipRows() {
    FreeExternalChipRows();
    // Reads both globals, so the caller must set the table pointer and its size first.
    if (Global_FlashChipTableExternal == nullptr || Global_FlashChipTableExternalSize == 0) return;
    ExternalChipRows =
        static_cast<KOP_FLASH_CHIP*>(KOP_ALLOCATE(Global_FlashChipTableExternalSize * sizeof(KOP_FLASH_CHIP)));
    if (ExternalChipRows == nullptr) return;  // look-ups then answer the shared row
    for (uint32_t i = 0; i < Global_FlashChipTableExternalSize; ++i) {
        ToChipRow(Global_FlashChipTableExternal[i], &ExternalChipRows[i]);
    }
    // Count and source are set after all rows are filled; until then the look-up's own_row test
    // fails and the shared row is used.
    ExternalChipRowCount = Global_FlashChipTableExternalSize;
    ExternalChipRowsSource = Global_FlashChipTableExternal;
}

// Number of conversions in the scan format: four numbers, the name and eight more numbers. It must
// change together with the format and the argument list of the scan.
constexpr uint32_t kExternalFieldCount = 13;
constexpr uint32_t kParseErrorMask = KOP_DEBUG_FLASH | KOP_DEBUG_DIAGNOSTIC_FAILURES;

// Reads one line (without its end) into line; false at the end of the file with nothing read.
bool ReadLine(FILE* file, std::string* line) {
    line->clear();
    int c = 0;
    bool any = false;
    // c is an int so that EOF stays distinct from a data byte 0xFF.
    while ((c = std::fgetc(file)) != EOF) {
        any = true;
        if (c == '\n') break;
        line->push_back(static_cast<char>(c));
    }
    // Tells an empty line from the end of the file: a lone newline gives true with an empty
    // string. A last line without a newline is still delivered, so "ab\ncd" yields "ab", then
    // "cd", then false.
    return any;
}

}  // namespace

bool _KopFindFlashChip(uint16_t* id, const KOP_FLASH_CHIP** row) {
    // With a null argument nothing is written, so a false answer does not always mean that the row
    // was set to the generic one.
    if (id == nullptr || row == nullptr) return false;
    KopDebugPrint(KOP_DEBUG_FLASH, "Trying to find FlashID: 0x%04x\n", *id);
    // Built-in rows are searched first, so an external row with the same id has no effect. An id
    // of 0xFDFD matches row 0 here and answers true, unlike an unknown id.
    for (const KOP_FLASH_CHIP& chip : Global_FlashChipTable) {
        if (chip.Id == *id) {
            *row = &chip;
            return true;
        }
    }
    if (Global_FlashChipTableExternal != nullptr) {
        for (uint32_t i = 0; i < Global_FlashChipTableExternalSize; ++i) {
            // When the file repeats an id, its first row wins.
            if (Global_FlashChipTableExternal[i].Id != *id) continue;
            // The shared row is refreshed on every external hit, even when the chip's own row is
            // the one returned.
            ToChipRow(Global_FlashChipTableExternal[i], &Global_FlashChipInformation);
            // Fails when the separate rows could not be allocated or were built from another
            // table; the answer is then the shared row, which the next external look-up changes.
            bool own_row = ExternalChipRowsSource == Global_FlashChipTableExternal && i < ExternalChipRowCount;
            *row = own_row ? &ExternalChipRows[i] : &Global_FlashChipInformation;
            return true;
        }
    }
    // The caller's id is overwritten below, so a caller that needs the number read from the chip
    // must keep a copy.
    KopDebugPrint(KOP_DEBUG_FLASH, "Flash ID not found, assuming generic flash\n");
    *id = KOP_FLASH_ID_GENERIC;
    *row = &Global_FlashChipTable[0];
    return false;
}

uint32_t _KopApplyFlashChipInformation(KOP_ADAPTER_HANDLE handle, const KOP_FLASH_CHIP* row, uint32_t size) {
    if (handle == nullptr || row == nullptr) return KOP_INVALID_PARAMETER;
    KOP_FLASH_INFORMATION& info = handle->FlashInformation;
    info.FlashId = row->Id;
    info.ChipId = row->Id;
    // The size comes from the caller and not from row->Size, which is 0 for family rows such as
    // 0xEF40, whose size depends on the identification.
    info.SerialFlashSize = size;
    info.ChipSize = size;
    info.Identified = 1;
    info.SmallSectorSize = row->SmallSectorSize;
    info.LargeSectorSize = row->LargeSectorSize;
    info.ChipName = row->Name;
    info.Strategy = row->Strategy;
    info.ChipEraseOpcode = row->ChipEraseOpcode;
    info.SmallSectorEraseOpcode = row->SmallSectorEraseOpcode;
    info.LargeSectorEraseOpcode = row->LargeSectorEraseOpcode;
    info.ReadOpcode = row->ReadOpcode;
    info.ProgramOpcode = row->ProgramOpcode;
    info.WriteEnableOpcodes = row->WriteEnableOpcodes;
    info.Unprotect = row->Unprotect;
    // Has to come last: it reads the Unprotect flag that was just stored in the handle.
    _KopSerialFlashUnprotect(handle);
    return KOP_SUCCESS;
}

void _KopSerialFlashUnprotect(KOP_ADAPTER_HANDLE handle) {
    if (handle == nullptr || handle->FlashInformation.Unprotect != 1) return;
    // An adapter without this function skips the write, but the 10 ms delay still runs.
    if (handle->Functions.WriteStatusRegister != nullptr) handle->Functions.WriteStatusRegister(handle, 1);
    KopDelayMilliseconds(10);
}

// Works in two modes. With rows null it checks the file and counts its good lines; with rows given
// it also stores them, and *count must then hold the array's capacity on entry. On return *count
// is the number of good lines, including those before an error, or 0 when the file could not be
// opened.
uint32_t _KopParseExternalFlashTableFile(KOP_EXTERNAL_FLASH_CHIP* rows, uint32_t* count) {
    if (count == nullptr) return KOP_INVALID_PARAMETER;
    FILE* file = KopOpenFile(KOP_EXTERNAL_FLASH_FILE, "rt");
    if (file == nullptr) {
        KopDebugPrint(kParseErrorMask, "The file can not be open\n");
        *count = 0;
        return KOP_FILE_DOES_NOT_EXIST;
    }
    char format[80];
    // Builds one format string whose name part reads "%49[^,]": up to 49 characters, leaving one
    // of the 50 bytes in name for the terminator. If KOP_FLASH_CHIP_NAME_SIZE changes, the 49 has
    // to follow. The id, the opcodes and the write-enable word are hexadecimal; the sizes,
    // strategy and unprotect are decimal. A valid line is 1F85, 1048576, 4096, 65536, Adesto
    // 25SF081, 0, C7, 20, D8, B, 2, 6, 1.
    int formatted = KopPrintStringFormatted(format, sizeof(format), "%s%d%s", "%x, %u, %u, %u, %", 49,
                                            "[^,], %u, %x, %x, %x, %x, %x, %x, %u");
    // A cut format would drop conversions at its end, so a result that does not fit counts as a
    // failure.
    if (formatted < 0 || static_cast<size_t>(formatted) >= sizeof(format)) {
        KopDebugPrint(kParseErrorMask, "Error: Incorrect status of the KopPrintStringFormatted function\n,");
        KopCloseFile(file);
        *count = 0;
        return KOP_INCORRECT_INPUT_TXT_FILE_FLASH;
    }

    uint32_t good = 0;
    // Counts comment and blank lines too, so that the number in a message matches the line in the
    // file.
    uint32_t line_number = 0;
    std::string line;
    while (ReadLine(file, &line)) {
        ++line_number;
        // A comment needs its semicolon in the first column. After leading blanks the line goes to
        // the scan, where the semicolon is no hexadecimal number and the load ends with an error.
        if (!line.empty() && line[0] == ';') continue;
        size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos) continue;

        unsigned int id = 0, size = 0, small = 0, large = 0, strategy = 0, chip_erase = 0, small_erase = 0,
                     large_erase = 0, read = 0, program = 0, write_enable = 0, unprotect = 0;
        char name[KOP_FLASH_CHIP_NAME_SIZE] = {};
        int fields =
            KopScanFormattedString(line.c_str() + first, format, &id, &size, &small, &large, name, &strategy,
                                   &chip_erase, &small_erase, &large_erase, &read, &program, &write_enable, &unprotect);
        // Without this, a result of -1 would become 4294967295 in the unsigned comparison below
        // and pass as a complete line.
        if (fields < 0) fields = 0;
        // One incomplete line ends the whole load. Rows stored before it stay valid, and *count
        // tells how many there are.
        if (static_cast<uint32_t>(fields) < kExternalFieldCount) {
            KopDebugPrint(kParseErrorMask,
                          "Error: In line %d of the txt file has been incorrectly read.\nThere are %d parameters "
                          "have been read and should be read %d\n",
                          line_number, fields, kExternalFieldCount);
            KopCloseFile(file);
            *count = good;
            return KOP_INCORRECT_INPUT_TXT_FILE_FLASH;
        }
        // The value is unsigned, so this one test limits it to 0, 1 or 2. Out-of-range values
        // return KOP_INVALID_PARAMETER, while a line that cannot be scanned returns the file
        // error.
        if (strategy > KOP_FLASH_STRATEGY_NONE) {
            KopDebugPrint(kParseErrorMask,
                          "Error: In line %u in the file the External Flash Table: Strategy.\n%X Aborting table load\n",
                          line_number, strategy);
            KopCloseFile(file);
            *count = good;
            return KOP_INVALID_PARAMETER;
        }
        if (unprotect > 1) {
            KopDebugPrint(kParseErrorMask,
                          "Error: In line %d in txt file the External Flash Table:Unprotect is out of bounds.\n%X "
                          "Aborting table load\n",
                          line_number, unprotect);
            KopCloseFile(file);
            *count = good;
            return KOP_INVALID_PARAMETER;
        }
        // The checks above run in both modes, so the counting pass finds the same errors as the
        // storing pass.
        if (rows != nullptr) {
            // The file is opened anew for the second pass and may have grown since it was counted.
            // *count still holds the capacity here, as it is written only on the way out: with
            // room for 2 rows, a third good line arrives with good = 2 and is refused before it is
            // stored.
            if (good >= *count) {
                KopDebugPrint(kParseErrorMask,
                              "Error: The second function call has a larger number (%u) of good lines than current "
                              "(%u)\n",
                              good, *count);
                KopCloseFile(file);
                *count = good;
                return KOP_INCORRECT_INPUT_TXT_FILE_FLASH;
            }
            KOP_EXTERNAL_FLASH_CHIP& row = rows[good];
            row.Id = static_cast<uint16_t>(id);
            row.Size = size;
            row.SmallSectorSize = small;
            row.LargeSectorSize = large;
            KopStringCopy(row.Name, sizeof(row.Name), name, sizeof(row.Name) - 1);
            row.Strategy = strategy;
            row.ChipEraseOpcode = static_cast<uint8_t>(chip_erase);
            row.SmallSectorEraseOpcode = static_cast<uint8_t>(small_erase);
            row.LargeSectorEraseOpcode = static_cast<uint8_t>(large_erase);
            row.ReadOpcode = static_cast<uint8_t>(read);
            row.ProgramOpcode = static_cast<uint8_t>(program);
            // Holds two opcodes in one word: 5006 in the file gives 0x50 in the high byte and 0x06
            // in the low byte.
            row.WriteEnableOpcodes = static_cast<uint16_t>(write_enable);
            row.Unprotect = unprotect != 0 ? 1 : 0;
        }
        // Raised after the store, so good is both the number of finished rows and the index of the
        // next one.
        ++good;
    }
    KopCloseFile(file);
    *count = good;
    return KOP_SUCCESS;
}

uint32_t KopEnableExternalFlashTable() {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering KopEnableExternalFlashTable\n");
    // A table loaded before is replaced: free it, so that enabling twice does not leak it.
    KopDisableExternalFlashTable();

    uint32_t count = 0;
    // First pass: no rows are stored, it yields the count that sizes the allocation below.
    uint32_t status = _KopParseExternalFlashTableFile(nullptr, &count);
    // Set even when the pass failed. Look-ups are not affected, because the table pointer is still
    // null after the disable above.
    Global_FlashChipTableExternalSize = count;
    if (status == KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_FLASH, "External Tables size is %d\n", count);
        auto* rows = static_cast<KOP_EXTERNAL_FLASH_CHIP*>(KOP_ALLOCATE(count * sizeof(KOP_EXTERNAL_FLASH_CHIP)));
        if (rows == nullptr) {
            status = KOP_NOT_ENOUGH_SPACE;
        } else {
            // Published before the second pass so that KopDisableExternalFlashTable can free the
            // array whatever that pass returns.
            Global_FlashChipTableExternal = rows;
            // On entry count is the capacity of rows, on return the number filled. If this pass
            // fails, the rows before the bad line remain in use although the caller gets an error.
            status = _KopParseExternalFlashTableFile(rows, &count);
            Global_FlashChipTableExternalSize = count;
            // Must follow the two assignments to the globals, from which it takes the table and
            // its size.
            BuildExternalChipRows();
        }
    }
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Exiting KopEnableExternalFlashTable\n");
    return status;
}

// Ends the life of external rows handed out by _KopFindFlashChip, and of the names they point to.
// Built-in rows are not affected. Calling it with no table loaded changes nothing but the count,
// which returns to 0.
void KopDisableExternalFlashTable() {
    Global_FlashChipTableExternalSize = 0;
    if (Global_FlashChipTableExternal != nullptr) KOP_FREE(Global_FlashChipTableExternal);
    Global_FlashChipTableExternal = nullptr;
    FreeExternalChipRows();
}
