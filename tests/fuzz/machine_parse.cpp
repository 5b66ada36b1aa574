// The emulated machine's description parser on arbitrary text.
#include <cctype>

#include "emuhost.h"
#include "fuzz/fuzz.h"

int FuzzTarget_machine_parse(const uint8_t* data, size_t size);

namespace {

constexpr size_t kMachineParseMaxText = 64 * 1024;

// Keys and values are whole words of a line: no blank, no line end, no comment.
bool IsWordPart(const std::string& text) {
    for (char character : text) {
        // The cast matters because isspace is undefined for negative values, which plain char can
        // give for bytes of 0x80 and up.
        if (std::isspace(static_cast<unsigned char>(character)) || character == '#') return false;
    }
    // Empty text passes too, so a key needs its own emptiness check while a value may be empty.
    return true;
}

void CheckOptions(const decltype(emu::EmuOptions::Options)& options) {
    for (const auto& [key, value] : options) {
        // A value may hold '=', a key may not: "a=b=c" can pass only with "a" as the key.
        FUZZ_CHECK(!key.empty() && key.find('=') == std::string::npos && IsWordPart(key));
        FUZZ_CHECK(IsWordPart(value));
    }
}

}  // namespace

int FuzzTarget_machine_parse(const uint8_t* data, size_t size) {
    // The explicit length keeps zero bytes in the text.
    std::string text(reinterpret_cast<const char*>(data), std::min(size, kMachineParseMaxText));
    emu::EmuMachine machine;
    std::string error;
    if (!emu::EmuMachine::Parse(text, &machine, &error)) {
        FUZZ_CHECK(!error.empty());
        return 0;
    }
    CheckOptions(machine.Options);
    for (const emu::EmuFunctionDesc& function : machine.Functions) {
        // PCI gives the device 5 bits and the function 3, hence 31 and 7.
        FUZZ_CHECK(function.Segment <= 255 && function.Bus <= 255 && function.Device <= 31 && function.Function <= 7);
        CheckOptions(function.Options);
    }
    return 0;
}

TARN_FUZZ_TARGET(machine_parse)
