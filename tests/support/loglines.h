// Reading the library's log files in tests: their lines without the "%08x:%05d: " / "%08x: "
// prefixes, the banners and the environment report, so that tests compare the messages alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "emuhost.h"

// The OS log the library writes on the emulated host.
constexpr const char* kTestOsLog = "/var/log/jaqfreebsd.log";

// The OS log's lines without their prefixes and without the log's own banner lines ("---...").
// Resets the library's debug state first, which closes the log so that all of it is written.
std::vector<std::string> OsLogLines(emu::EmuHost& host);

// Debug lines of chosen categories, written to a log file in the working directory: Start opens
// the file and sets the mask, Lines closes it, clears the mask and gives the lines written since.
class DebugLogCapture {
public:
    explicit DebugLogCapture(std::string file = "debug.log") : File_(std::move(file)) {}
    void Start(emu::EmuHost& host, uint32_t mask);
    std::vector<std::string> Lines(emu::EmuHost& host);

private:
    std::string File_;
    size_t Start_ = 0;
};
