// Register test scripts (parsed from a text file or built line by line, held by the adapter
// node) and register test matrices (tables compiled into the family tests) for MAC and PHY
// registers.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vrex.h"
#include "vrexpeer_i.h"

namespace {

// Turns text lines or single calls into a linked list of register operations on the adapter node,
// then replays that list against the hardware. The parser hands accepted lines to the add
// function, which appends them at the tail, so the run follows file order. Reads and writes pass
// through one pair of helpers that pick the access call by memory type, with bitwise compare and
// merge functions handling partial masks. The two matrix runners are separate from the list: they
// walk a caller's table, record results in its entries and can be ended early through a stop flag.
constexpr uint32_t kScriptLog = KOP_DEBUG_DIAGNOSTIC;
constexpr uint32_t kScriptFailLog = KOP_DEBUG_DIAGNOSTIC | KOP_DEBUG_DIAGNOSTIC_FAILURES;
constexpr uint32_t kScriptAllBits = 0xFFFFFFFF;
constexpr int kScriptReadChars = 256;  // 255 characters and the terminator per read

struct ScriptWord {
    const char* Word;
    uint32_t Value;
};
// "delay" is absent because its line has two fields instead of four or six; the parser handles it
// on its own path.
constexpr ScriptWord kScriptCommands[] = {
    {"read", VREX_SCRIPT_READ}, {"compare", VREX_SCRIPT_COMPARE}, {"write", VREX_SCRIPT_WRITE}};
constexpr ScriptWord kScriptMemories[] = {
    {"csr", VREX_SCRIPT_CSR},     {"phy", VREX_SCRIPT_PHY}, {"fifo", VREX_SCRIPT_FIFO}, {"eeprom", VREX_SCRIPT_EEPROM},
    {"flash", VREX_SCRIPT_FLASH}, {"pci", VREX_SCRIPT_PCI}, {"msix", VREX_SCRIPT_MSIX}};

// Returns 0 for a word not in the table. The parser takes 0 to mean "not recognised", so a table
// entry must not carry the value 0.
template <size_t N> uint32_t ScriptLookup(const ScriptWord (&words)[N], const char* word) {
    for (const ScriptWord& w : words) {
        if (std::strcmp(w.Word, word) == 0) return w.Value;
    }
    return 0;
}

const char* ScriptMemoryName(uint32_t memory) {
    // Indexed by the numeric memory type, so the order has to follow the VREX_SCRIPT_* memory
    // constants; slot 0 and values past the end give "Unknown".
    static const char* const kNames[] = {"Unknown", "CSR", "PHY", "FIFO", "EEPROM", "FLASH", "PCI", "MSIX"};
    return memory < sizeof(kNames) / sizeof(kNames[0]) ? kNames[memory] : "Unknown";
}

// Reads one register of a memory type; msix and unknown types read nothing and leave the value
// and width of the previous read.
void ScriptRead(VREX_ADAPTER_NODE* node, uint32_t memory, uint32_t offset, uint32_t* value, uint32_t* width) {
    KOP_ADAPTER_HANDLE handle = node->Handle;
    switch (memory) {
        // The value is cleared before the call, so a read that stores nothing yields 0 instead of
        // the value left by an earlier script line.
        case VREX_SCRIPT_CSR:
            *value = 0;
            KopReadMacRegister32(handle, offset, value);
            *width = 32;
            break;
        // A PHY offset packs the page in the upper 16 bits and the register in the lower 16:
        // 0x00020010 is page 2, register 0x10.
        case VREX_SCRIPT_PHY: {
            uint16_t word = 0;
            KopReadPhyRegister16Ex(handle, offset >> 16, offset & 0xFFFF, &word);
            *value = word;
            *width = 16;
            break;
        }
        case VREX_SCRIPT_FIFO:
            *value = 0;
            KopReadFifo32(handle, offset, value);
            *width = 32;
            break;
        case VREX_SCRIPT_EEPROM: {
            uint16_t word = 0;
            KopReadEeprom16(handle, offset, &word);
            *value = word;
            *width = 16;
            break;
        }
        case VREX_SCRIPT_FLASH: {
            uint8_t byte = 0;
            KopReadFlash8(handle, offset, &byte);
            *value = byte;
            *width = 8;
            break;
        }
        // Configuration space is addressed by the node's device location, not by the adapter
        // handle that the other memory types use.
        case VREX_SCRIPT_PCI:
            *value = 0;
            KopReadPciConfig32(node->Location, offset, value);
            *width = 32;
            break;
        default:
            break;
    }
}

// Counterpart of ScriptRead with the same offset packing. The value is cut to the width of the
// target, so 0x12345 goes to a PHY or EEPROM word as 0x2345 and to flash as 0x45. Types without a
// case, msix among them, write nothing.
void ScriptWrite(VREX_ADAPTER_NODE* node, uint32_t memory, uint32_t offset, uint32_t value) {
    KOP_ADAPTER_HANDLE handle = node->Handle;
    switch (memory) {
        case VREX_SCRIPT_CSR:
            KopWriteMacRegister32(handle, offset, value);
            break;
        case VREX_SCRIPT_PHY:
            KopWritePhyRegister16Ex(handle, offset >> 16, offset & 0xFFFF, static_cast<uint16_t>(value));
            break;
        case VREX_SCRIPT_FIFO:
            KopWriteFifo32(handle, offset, value);
            break;
        case VREX_SCRIPT_EEPROM:
            KopWriteEeprom16(handle, offset, static_cast<uint16_t>(value));
            break;
        case VREX_SCRIPT_FLASH:
            KopWriteFlash8(handle, offset, static_cast<uint8_t>(value));
            break;
        case VREX_SCRIPT_PCI:
            KopWritePciConfig32(node->Location, offset, value);
            break;
        default:
            break;
    }
}

}  // namespace

// Appends one operation to the node's script. The line number serves for messages and failure
// reports and does not affect the order, which is the order of the calls.
uint32_t _VrexAddRegisterScriptLine(VREX_ADAPTER_NODE* node, uint32_t command, uint32_t memory_type, uint32_t offset,
                                    uint32_t value, uint32_t mask, uint32_t line) {
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    auto* entry = static_cast<VREX_REGISTER_SCRIPT_LINE*>(KOP_ALLOCATE(sizeof(VREX_REGISTER_SCRIPT_LINE)));
    if (entry == nullptr) return KOP_RESOURCE_ALLOCATION_FAILED;
    // The pointer starts at the list head and moves to the Next field of the last entry, so an
    // empty list needs no separate case.
    VREX_REGISTER_SCRIPT_LINE** tail = &node->RegisterScript;
    while (*tail != nullptr) tail = &(*tail)->Next;
    *tail = entry;
    KopDebugPrint(kScriptLog, "Adding Line %3d) %d, %d, 0x%x, 0x%x, Mask 0x%x\n", line, command, memory_type, offset,
                  value, mask);
    entry->Command = command;
    entry->MemoryType = memory_type;
    entry->Offset = offset;
    entry->Value = value;
    entry->Mask = mask;
    entry->Line = line;
    // The next append and the run both stop at this null, so it has to be set before anything
    // walks the list again.
    entry->Next = nullptr;
    return KOP_SUCCESS;
}

// Reads until the end of the file or the first error. Lines accepted before an error stay on the
// node's list, and a second parse appends to what is already there. The caller keeps ownership of
// the file, which is not closed here.
uint32_t _VrexParseRegisterScriptFile(VREX_ADAPTER_NODE* node, FILE* file, uint32_t* failing_line) {
    if (node == nullptr || file == nullptr) return KOP_INVALID_PARAMETER;
    char text[kScriptReadChars];
    uint32_t line = 0;
    // Command and memory type of the last accepted register line, reused when a later line does
    // not name its own. A delay line leaves them unchanged.
    uint32_t last_command = 0;
    uint32_t last_memory = 0;
    uint32_t status = KOP_SUCCESS;
    while (status == KOP_SUCCESS && std::fgets(text, sizeof(text), file) != nullptr) {
        ++line;
        char first = text[0];
        // Just the first character is tested, so a line indented with a space is skipped like a
        // comment or an empty line.
        if (first == '\n' || first == '\r' || first == ' ' || first == '#') continue;
        // Nine bytes hold the eight characters that %8s allows and the terminator; change the
        // sizes and the format together.
        char command_word[9] = {};
        char memory_word[9] = {};
        char ignored[9] = {};
        unsigned int offset = 0, value = 0, mask = kScriptAllBits;
        // Offset, value and mask are hexadecimal, and the fifth word is a filler whose text is not
        // checked. "write csr 100 5 mask ff" gives six fields: offset 0x100, value 0x5, mask 0xFF.
        // Without the last two words it gives four and the mask covers all bits. A read line needs
        // a value field too, although the run ignores it; three or five fields are a syntax error.
        int fields = std::sscanf(text, "%8s %8s %x %x %8s %x", command_word, memory_word, &offset, &value, ignored,
                                 &mask);
        if (fields == 0 || fields == 1) {
            status = VREX_SCRIPT_HAD_SYNTAX_ERROR;
        } else if (fields == 2) {
            if (std::strcmp(command_word, "delay") == 0) {
                // The count was scanned into the memory word and is decimal, unlike the other
                // numbers: "delay 500" stores 500 microseconds. Text that is not a number becomes
                // 0. The memory type is a placeholder, since a delay touches no register.
                status = _VrexAddRegisterScriptLine(node, VREX_SCRIPT_DELAY, VREX_SCRIPT_CSR, 0,
                                                    static_cast<uint32_t>(std::atoi(memory_word)), kScriptAllBits,
                                                    line);
            } else {
                KopDebugPrint(kScriptFailLog, "Unknown command '%s' at line %d\n", command_word, line);
                status = VREX_SCRIPT_HAD_SYNTAX_ERROR;
            }
        } else if (fields == 4 || fields == 6) {
            if (fields == 4) mask = kScriptAllBits;
            uint32_t command = ScriptLookup(kScriptCommands, command_word);
            // An unrecognised word repeats the previous command, and the memory type below works
            // the same way. After "write csr 10 1", the line "- - 14 2" writes 2 to CSR 0x14. It
            // is an error when there is no earlier line to repeat.
            if (command == 0) command = last_command;
            uint32_t memory = ScriptLookup(kScriptMemories, memory_word);
            if (memory == 0) memory = last_memory;
            if (command == 0) {
                KopDebugPrint(kScriptFailLog, "Unknown command '%s' at line %d\n", command_word, line);
                status = VREX_SCRIPT_HAD_SYNTAX_ERROR;
            } else if (memory == 0) {
                KopDebugPrint(kScriptFailLog, "Unknown memory type '%s' at line %d\n", memory_word, line);
                status = VREX_SCRIPT_HAD_SYNTAX_ERROR;
            } else {
                last_command = command;
                last_memory = memory;
                status = _VrexAddRegisterScriptLine(node, command, memory, offset, value, mask, line);
            }
        } else {
            KopDebugPrint(kScriptFailLog, "General syntax error at line %d: '%s'\n", line, text);
            status = VREX_SCRIPT_HAD_SYNTAX_ERROR;
        }
    }
    // Also set when adding the line failed for lack of memory; on success the caller's variable is
    // left untouched.
    if (status != KOP_SUCCESS && failing_line != nullptr) *failing_line = line;
    return status;
}

// Replays the list from its head and stops at the first failed compare, the one case in which the
// three output pointers are written; each may be null. The list is left in place, so it can be run
// again, and an empty script succeeds.
uint32_t _VrexRunRegisterScript(VREX_ADAPTER_NODE* node, uint32_t* failing_offset, uint32_t* value_read,
                                uint32_t* failing_line) {
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    // Value and width live outside the loop because ScriptRead leaves them alone for types it
    // cannot read; the starting values keep them defined before the first read.
    uint32_t value = 0;
    uint32_t width = 32;
    for (VREX_REGISTER_SCRIPT_LINE* line = node->RegisterScript; line != nullptr; line = line->Next) {
        const char* name = ScriptMemoryName(line->MemoryType);
        switch (line->Command) {
            case VREX_SCRIPT_READ:
                ScriptRead(node, line->MemoryType, line->Offset, &value, &width);
                KopDebugPrint(kScriptLog, "Line %d: Read 0x%x from %s register 0x%x", line->Line, value, name,
                              line->Offset);
                break;
            case VREX_SCRIPT_COMPARE: {
                ScriptRead(node, line->MemoryType, line->Offset, &value, &width);
                KopDebugPrint(kScriptLog, "Line %d: Comparing value 0x%x against 0x%x from %s register 0x%x...\n",
                              line->Line, value, line->Value & line->Mask, name, line->Offset);
                // With a full mask the whole 32-bit values must be equal, so a 16-bit read of
                // 0x1234 fails against 0x11234. With a partial mask just the masked bits below the
                // read width count: 0x1234 matches 0x0034 under mask 0xFF.
                bool same = line->Mask == kScriptAllBits ? value == line->Value
                                                         : _VrexCompareMaskedBits(value, line->Value, line->Mask, width);
                if (!same) {
                    if (failing_offset != nullptr) *failing_offset = line->Offset;
                    if (value_read != nullptr) *value_read = value;
                    if (failing_line != nullptr) *failing_line = line->Line;
                    KopDebugPrint(kScriptFailLog, "Line %d: Compare failed! Read 0x%x. Expected 0x%x\n", line->Line,
                                  value, line->Value & line->Mask);
                    return VREX_REGISTER_TEST_FAILED;
                }
                KopDebugPrint(kScriptLog, "PASS\n");
                break;
            }
            case VREX_SCRIPT_WRITE: {
                uint32_t written = line->Value;
                // A partial mask makes the write a read-modify-write: with 0xABCD in a PHY
                // register, value 0x0012 and mask 0x00FF, 0xAB12 is written. A full mask skips the
                // read, so the device sees the write alone.
                if (line->Mask != kScriptAllBits) {
                    ScriptRead(node, line->MemoryType, line->Offset, &value, &width);
                    written = _VrexMergeMaskedBits(value, line->Value, line->Mask, width);
                }
                ScriptWrite(node, line->MemoryType, line->Offset, written);
                KopDebugPrint(kScriptLog, "Line %d: Wrote %s offset 0x%x = 0x%x\n", line->Line, name, line->Offset,
                              written);
                break;
            }
            case VREX_SCRIPT_DELAY:
                KopDebugPrint(kScriptLog, "Line %d: Delay %d microseconds\n", line->Line, line->Value);
                KopDelayMicroseconds(line->Value);
                break;
            // An unknown operation is logged and passed over; it does not fail the script.
            default:
                KopDebugPrint(kScriptLog, "Line %d: Unknown operation %d\n", line->Line, line->Command);
                break;
        }
    }
    return KOP_SUCCESS;
}

// Runs a table of MAC checks and goes on after a mismatch, so that later entries get their results
// too. The stop flag is optional and is tested before each entry; a value of 1 ends the run with
// the status reached so far, which is success if nothing had failed. The count is tested before
// the pointers, so a null table with count 0 succeeds. Written registers are not put back.
uint32_t _VrexRunMacRegisterTestMatrix(VREX_ADAPTER_NODE* node, VREX_REGISTER_TEST_ENTRY* entries, uint32_t count,
                                       int32_t* stop) {
    if (count == 0) return KOP_SUCCESS;
    if (node == nullptr || entries == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t status = KOP_SUCCESS;
    for (uint32_t i = 0; i < count && (stop == nullptr || *stop != 1); ++i) {
        VREX_REGISTER_TEST_ENTRY& entry = entries[i];
        if (entry.WriteFlag != 0) {
            // A WriteValue of 0 means "use the compare mask as the pattern": CompareMask 0xFFFF
            // with WriteMask 0xFF writes 0xFF. Bits outside WriteMask are written as 0, not
            // preserved.
            uint32_t value = entry.WriteValue != 0 ? entry.WriteValue : entry.CompareMask;
            KopWriteMacRegister32(node->Handle, entry.Offset, value & entry.WriteMask);
            KopDelayMicroseconds(entry.Delay);
        }
        // The write above is repeated even for such an entry; the read and compare are what is
        // skipped. Clear ResultFlag to have the entry checked afresh.
        if (entry.ResultFlag != 0) continue;  // passed in an earlier run
        uint32_t read = 0;
        KopReadMacRegister32(node->Handle, entry.Offset, &read);
        entry.ReadValue = read;
        // The mask is applied to the register value alone, so ExpectedValue must have no bits
        // outside CompareMask: 0x1F can never match under mask 0x0F.
        if ((read & entry.CompareMask) == entry.ExpectedValue) {
            entry.ResultFlag = 1;
        } else {
            entry.ResultFlag = 0;
            KopDebugPrint(kScriptFailLog,
                          "Offset 0x%08x not expected value. Expected/Masked = 0x%08x/0x%08x, Register = 0x%08x\n",
                          entry.Offset, entry.ExpectedValue, read & entry.CompareMask, read);
            status = VREX_REGISTER_TEST_FAILED;
        }
    }
    return status;
}

// PHY counterpart of the MAC runner, with the same stop and count rules but different handling of
// entries. Entries that passed before are tested again, a failed initial read, test write or
// read-back ends the run at once, and a written register gets its initial value back after the
// compare. A mismatch is recorded and the run continues.
uint32_t _VrexRunPhyRegisterTestMatrix(VREX_ADAPTER_NODE* node, VREX_REGISTER_TEST_ENTRY* entries, uint32_t count,
                                       int32_t* stop) {
    if (count == 0) return KOP_SUCCESS;
    if (node == nullptr || entries == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t status = KOP_SUCCESS;
    for (uint32_t i = 0; i < count && (stop == nullptr || *stop != 1); ++i) {
        VREX_REGISTER_TEST_ENTRY& entry = entries[i];
        uint32_t page = entry.Offset >> 16;
        uint32_t reg = entry.Offset & 0xFFFF;
        uint16_t initial = 0;
        if (entry.WriteFlag != 0) {
            if (KopReadPhyRegister16Ex(node->Handle, page, reg, &initial) != KOP_SUCCESS) {
                entry.ResultFlag = 0;
                KopDebugPrint(kScriptFailLog, "Can't read PHY register %x.%04x initial value.\n", page, reg);
                return VREX_REGISTER_TEST_FAILED;
            }
            // For written entries ReadValue keeps the value found before the test, whereas the MAC
            // runner stores the value it compares.
            entry.ReadValue = initial;
            // The pattern comes from the two masks alone; WriteValue is not used here. WriteMask
            // 0x0FF0 with CompareMask 0x00FF writes 0x00F0.
            uint16_t written = static_cast<uint16_t>(entry.WriteMask & entry.CompareMask);
            if (KopWritePhyRegister16Ex(node->Handle, page, reg, written) != KOP_SUCCESS) {
                entry.ResultFlag = 0;
                KopDebugPrint(kScriptFailLog, "Can't write PHY register %x.%04x.\n", page, reg);
                return VREX_REGISTER_TEST_FAILED;
            }
            KopDelayMicroseconds(entry.Delay);
        }
        uint16_t value = 0;
        if (KopReadPhyRegister16Ex(node->Handle, page, reg, &value) != KOP_SUCCESS) {
            entry.ResultFlag = 0;
            KopDebugPrint(kScriptFailLog, "Can't read PHY register %x.%04x.\n", page, reg);
            return VREX_REGISTER_TEST_FAILED;
        }
        uint16_t masked = static_cast<uint16_t>(value & entry.CompareMask);
        uint16_t expected = static_cast<uint16_t>(entry.ExpectedValue);
        if (masked == expected) {
            entry.ResultFlag = 1;
        } else {
            entry.ResultFlag = 0;
            KopDebugPrint(kScriptFailLog,
                          "Offset %x.%04x not expected value. Expected/Masked = 0x%04x/0x%04x, Register = 0x%04x\n",
                          page, reg, expected, masked, value);
            status = VREX_REGISTER_TEST_FAILED;
        }
        // The initial value was read only for entries with WriteFlag set, so that test must come
        // first. A failed restore turns a passed entry into a failed one, but the run goes on to
        // the next entry.
        if (entry.WriteFlag != 0 && KopWritePhyRegister16Ex(node->Handle, page, reg, initial) != KOP_SUCCESS) {
            entry.ResultFlag = 0;
            KopDebugPrint(kScriptFailLog, "Can't write PHY register %x.%04x initial value.\n", page, reg);
            status = VREX_REGISTER_TEST_FAILED;
        }
    }
    return status;
}

// Compares from bit 0 upwards and logs the first masked bit that differs. Bits at or above the
// width are ignored, and the limit of 32 keeps the shift defined. For 0x5 and 0x7, mask 0x5 gives
// true and mask 0x2 fails at bit 1. A zero mask or width gives true.
bool _VrexCompareMaskedBits(uint32_t a, uint32_t b, uint32_t mask, uint32_t width) {
    for (uint32_t bit = 0; bit < width && bit < 32; ++bit) {
        uint32_t m = 1u << bit;
        if ((mask & m) != 0 && (a & m) != (b & m)) {
            KopDebugPrint(kScriptFailLog, "Bit %d mismatch error", bit);
            return false;
        }
    }
    return true;
}

// Takes masked bits from the new value and the rest from the old one: old 0xF0, new 0x0A, mask
// 0x0F and width 8 give 0xFA. Bits at or above the width come out as 0, whatever the inputs hold
// there.
uint32_t _VrexMergeMaskedBits(uint32_t old_value, uint32_t new_value, uint32_t mask, uint32_t width) {
    uint32_t result = 0;
    for (uint32_t bit = 0; bit < width && bit < 32; ++bit) {
        uint32_t m = 1u << bit;
        result |= ((mask & m) != 0 ? new_value : old_value) & m;
    }
    return result;
}
