/*
 * Cuts log files on the emulated host into lines and strips what varies from run to run, leaving
 * the messages. OsLogLines reads its file from the beginning, while DebugLogCapture reads from the
 * offset that Start noted, so Start must come before Lines. In both, a last line without a newline
 * still counts.
 */
#include "support/loglines.h"

#include <gtest/gtest.h>

#include "kop.h"

std::vector<std::string> OsLogLines(emu::EmuHost& host) {
    _KopResetDebugState();
    std::vector<std::string> lines;
    const std::string text = host.FileContents(kTestOsLog);
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        size_t prefix = line.find(": ");
        // The first ": " ends the prefix, so "0000001f:00012: link: up" becomes "link: up". A line
        // without one is kept whole.
        if (prefix != std::string::npos) line = line.substr(prefix + 2);
        if (line.rfind("---", 0) != 0) lines.push_back(line);  // not the log's own banner lines
        start = end + 1;
    }
    return lines;
}

void DebugLogCapture::Start(emu::EmuHost& host, uint32_t mask) {
    // Taken before the file is opened, so text already in it is left out of Lines.
    Start_ = host.FileContents(File_).size();
    ASSERT_EQ(KopOpenDebugLogFile(File_.c_str()), KOP_SUCCESS);
    KopSetDebugPrintMask(mask);
}

std::vector<std::string> DebugLogCapture::Lines(emu::EmuHost& host) {
    KopCloseDebugLogFile();
    KopSetDebugPrintMask(0);
    std::vector<std::string> lines;
    const std::string text = host.FileContents(File_);
    size_t start = Start_;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        // "%08x:%05d: " or "%08x: " in front.
        if (line.size() >= 16 && line[8] == ':' && line.compare(14, 2, ": ") == 0) {
            // Eight digits, a colon, five digits and ": " make 16 characters; the short form has 8
            // + 2 = 10.
            line = line.substr(16);
        } else if (line.size() >= 10 && line.compare(8, 2, ": ") == 0) {
            line = line.substr(10);
        } else {
            // Unlike OsLogLines, this drops lines with neither prefix.
            continue;
        }
        if (line.rfind("===", 0) == 0 || line.rfind("  ", 0) == 0) continue;  // environment report
        lines.push_back(line);
    }
    return lines;
}
