/*
 * Maps status words to text through one shared table that registration fills and look-up scans.
 */
#include "kopregistry.h"

const char* KopGetStatusText(uint32_t status) {
    if (status == KOP_SUCCESS) return "Success";
    if (status == KOP_INVALID_PARAMETER) return "A parameter was invalid";
    // Entries fill from the lowest index, so the first unused one ends the search.
    for (int i = 0; i < KOP_STATUS_REGISTRY_SIZE && Global_CodeStruct[i].Used; ++i) {
        if (Global_CodeStruct[i].Code == status) return Global_CodeStruct[i].Text;
    }
    return nullptr;
}

uint32_t KopRegisterStatusCode(uint32_t severity, uint32_t library, uint32_t code, const char* text) {
    if (severity == 0 && code == 0) return 0;
    // Severity 3, library 0x6A and code 0x2017 give 0xC86A2017.
    uint32_t word = (severity << 30) | 0x08600000u | (library << 16) | code;
    int free_entry = -1;
    for (int i = 0; i < KOP_STATUS_REGISTRY_SIZE; ++i) {
        if (Global_CodeStruct[i].Code == word) return word;
        if (!Global_CodeStruct[i].Used && free_entry < 0) free_entry = i;
    }
    // Keeps only the pointer, so the text must stay valid.
    if (free_entry >= 0) Global_CodeStruct[free_entry] = {1, word, text};
    return word;
}
