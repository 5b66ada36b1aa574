// The libFuzzer entry point of one fuzz target's program: TARN_FUZZ_ENTRY names the FuzzEntry_<name>
// function that the target's TARN_FUZZ_TARGET line defines.
#include <cstddef>
#include <cstdint>

int TARN_FUZZ_ENTRY(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return TARN_FUZZ_ENTRY(data, size); }
