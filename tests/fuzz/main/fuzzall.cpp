// One libFuzzer program with every fuzz target (the test build's check of them): the environment
// variable TARN_FUZZ_TARGET_NAME picks the target, whose FuzzEntry_<name> (its TARN_FUZZ_TARGET
// line) takes each input. fuzzentries.inc, made by CMake, lists the targets as
// TARN_FUZZ_LISTED(name): a target file without its line fails this program's link.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#define TARN_FUZZ_LISTED(name) int FuzzEntry_##name(const uint8_t* data, size_t size);
#include "fuzzentries.inc"
#undef TARN_FUZZ_LISTED

namespace {

struct FuzzEntry {
    const char* Name;
    int (*Run)(const uint8_t* data, size_t size);
};

#define TARN_FUZZ_LISTED(name) {#name, FuzzEntry_##name},
constexpr FuzzEntry kFuzzEntries[] = {
#include "fuzzentries.inc"
};
#undef TARN_FUZZ_LISTED

int (*gFuzzRun)(const uint8_t* data, size_t size) = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    const char* name = std::getenv("TARN_FUZZ_TARGET_NAME");
    for (const FuzzEntry& entry : kFuzzEntries) {
        if (name != nullptr && std::strcmp(name, entry.Name) == 0) gFuzzRun = entry.Run;
    }
    if (gFuzzRun == nullptr) {
        std::fprintf(stderr, "TARN_FUZZ_TARGET_NAME names no fuzz target: %s\n", name != nullptr ? name : "(unset)");
        std::exit(2);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return gFuzzRun(data, size); }
