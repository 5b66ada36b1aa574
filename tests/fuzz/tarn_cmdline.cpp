// The utility's command line on arbitrary argument vectors: the parse and its checks, then every
// read of a parsed value that the run makes before it reaches the adapters.
#include <cstring>

#include "fuzz/fuzz.h"

int FuzzTarget_tarn_cmdline(const uint8_t* data, size_t size);

namespace {

bool IsBlank(char character) { return character == ' ' || character == '\t'; }

// A word cut from an option's value: a non-empty run of non-blanks inside the token buffer.
void CheckWord(const char* word) {
    if (word == nullptr) return;
    FUZZ_CHECK(word >= &Global_Tokens[0][0] && word < &Global_Tokens[0][0] + sizeof(Global_Tokens));
    size_t length = strnlen(word, WEM_TOKEN_SIZE);
    FUZZ_CHECK(length > 0 && length < WEM_TOKEN_SIZE);
    for (size_t index = 0; index < length; index++) FUZZ_CHECK(!IsBlank(word[index]));
}

bool Present(const char* name) { return TarnIsCmdLineArgumentPresent(name); }

}  // namespace

int FuzzTarget_tarn_cmdline(const uint8_t* data, size_t size) {
    fuzz::Arguments arguments(data, size);
    fuzz::RestoreTarnOptions();
    uint32_t status = TarnParseCommandLine(arguments.Count(), arguments.Vector());
    FUZZ_CHECK(status == TARN_SUCCESS || status == TARN_INCORRECT_PARAMETER || status == TARN_INVALID_PARAMETER);
    if (arguments.Count() == 1) FUZZ_CHECK(status == TARN_SUCCESS);
    if (status == TARN_SUCCESS) {
        // What the parse promises the run: an operation has its device selection and back.
        FUZZ_CHECK(!(Present("get") || Present("set")) || Present("nic") || Present("location"));
        FUZZ_CHECK(!(Present("nic") || Present("location")) || Present("get") || Present("set"));
        FUZZ_CHECK(!(Present("nic") && Present("location")));
        FUZZ_CHECK(!Present("debug_pyx_driver") || Present("devices") || Present("get") || Present("set"));

        for (const char* option : {"devices", "get"}) {
            char* word = nullptr;
            FUZZ_CHECK(TarnGetStringCmdLineArgument(option, &word, nullptr) == TARN_SUCCESS);
            CheckWord(word);
        }
        char* word = nullptr;
        char* second = nullptr;
        FUZZ_CHECK(TarnGetStringCmdLineArgument("set", &word, &second) == TARN_SUCCESS);
        CheckWord(word);
        CheckWord(second);
        FUZZ_CHECK(second == nullptr || word != nullptr);
        uint32_t nic = 0;
        FUZZ_CHECK(TarnGetNumericCmdLineArgument("nic", &nic) == TARN_SUCCESS);
        if (Present("location")) {
            char* location = nullptr;
            FUZZ_CHECK(TarnGetStringCmdLineArgument("location", &location, nullptr) == TARN_SUCCESS);
            FUZZ_CHECK(location != nullptr);
            CheckWord(location);
            TARN_LIST devices;
            TarnListInitialize(&devices);
            FUZZ_CHECK(TarnGetDeviceIndex(&devices, location) == 0);
        }
    }
    fuzz::RestoreTarnOptions();
    return 0;
}

TARN_FUZZ_TARGET(tarn_cmdline)
