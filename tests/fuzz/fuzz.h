// Shared by the fuzz targets. Each target file defines `int FuzzTarget_<name>(const uint8_t*, size_t)`
// and names it with TARN_FUZZ_TARGET(<name>), which adds its libFuzzer entry; the replay test calls
// FuzzTarget_<name> itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tarn.h"

namespace fuzz {

// The first failed check of the current input, empty when all held.
inline std::string& Failure() {
    static std::string failure;
    return failure;
}

inline void Fail(const char* file, int line, const char* condition) {
    if (Failure().empty()) Failure() = std::string(file) + ":" + std::to_string(line) + ": " + condition;
}

// Cuts the bytes at NUL and newline into an argument vector, argument 0 first; at most
// kMaxArguments arguments of at most kMaxArgumentLength bytes each (longer ones are cut).
class Arguments {
public:
    static constexpr size_t kMaxArguments = 320;
    static constexpr size_t kMaxArgumentLength = 1024;

    Arguments(const uint8_t* data, size_t size) {
        Texts.emplace_back();
        for (size_t index = 0; index < size; index++) {
            char byte = static_cast<char>(data[index]);
            if (byte == 0 || byte == '\n') {
                if (Texts.size() == kMaxArguments) break;
                Texts.emplace_back();
            } else if (Texts.back().size() < kMaxArgumentLength) {
                Texts.back().push_back(byte);
            }
        }
        for (auto& text : Texts) Pointers.push_back(text.data());
        Pointers.push_back(nullptr);
    }
    int Count() const { return static_cast<int>(Texts.size()); }
    char** Vector() { return Pointers.data(); }

private:
    std::vector<std::string> Texts;
    std::vector<char*> Pointers;
};

// The utility's option table as built, before any parse has written into it.
inline const std::vector<WEM_COMMAND_OPTION_TABLE> kTarnOptions = [] {
    uint32_t count = WemGetCommandOptionIndex("WEM_END_OF_LIST", Global_TarnCommandOptions);
    return std::vector<WEM_COMMAND_OPTION_TABLE>(Global_TarnCommandOptions, Global_TarnCommandOptions + count + 1);
}();

// Gives the utility's option table back its state before parsing.
inline void RestoreTarnOptions() {
    for (size_t index = 0; index < kTarnOptions.size(); index++) Global_TarnCommandOptions[index] = kTarnOptions[index];
}

}  // namespace fuzz

// Records a failed invariant; the input goes on to its end so that everything is released.
#define FUZZ_CHECK(condition) ((condition) ? (void)0 : fuzz::Fail(__FILE__, __LINE__, #condition))

// The target's libFuzzer entry: FuzzEntry_<name> runs one input and aborts on a failed check, so that
// libFuzzer keeps the input. tests/fuzz/main/fuzzentry.cpp makes it LLVMFuzzerTestOneInput of the
// target's program (scripts/fuzz.sh), tests/fuzz/main/fuzzall.cpp one of the test build's program
// of all targets; a target file without this line links into neither.
#define TARN_FUZZ_TARGET(name)                                                        \
    int FuzzEntry_##name(const uint8_t* data, size_t size);                           \
    int FuzzEntry_##name(const uint8_t* data, size_t size) {                          \
        fuzz::Failure().clear();                                                      \
        FuzzTarget_##name(data, size);                                                \
        if (!fuzz::Failure().empty()) {                                               \
            std::fprintf(stderr, "fuzz check failed: %s\n", fuzz::Failure().c_str()); \
            std::abort();                                                             \
        }                                                                             \
        return 0;                                                                     \
    }
