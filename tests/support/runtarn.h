// Runs the built tarn binary as its own process on an emulated machine.
#pragma once

#include <map>
#include <string>
#include <vector>

struct TarnRun {
    int ExitCode = -1;
    std::string Output;  // standard output
    std::string Errors;  // standard error
    bool TimedOut = false;  // killed when the time limit passed
};

// Processor time, in seconds, that the ended runs of this process have used so far. A loaded
// machine stretches a run's wall time, not this.
double ChildProcessorSeconds();

// The path of the tarn binary the tests run: TARN_TEST_BINARY when set, else the test build's.
const char* TarnBinaryPath();

// Runs tarn with the arguments on the machine text (empty: the built-in machine), in a
// fresh temporary root and working directory unless given, with extra environment entries.
// A time limit in seconds (0: none) kills a run that has not ended by then. The program path,
// also argument 0, names another path of the tarn binary (empty: the built one).
TarnRun RunTarn(const std::vector<std::string>& arguments, const std::string& machine_text = "",
                const std::map<std::string, std::string>& environment = {}, const std::string& directory = "",
                unsigned timeout_seconds = 0, const std::string& program = "");
