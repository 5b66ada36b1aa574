// Runs the built tarn binary as its own process on an emulated machine.
#pragma once

#include <map>
#include <string>
#include <vector>

struct TarnRun {
    int ExitCode = -1;
    std::string Output;  // standard output
    std::string Errors;  // standard error
};

// Runs tarn with the arguments on the machine text (empty: the built-in machine), in a
// fresh temporary root and working directory unless given, with extra environment entries.
TarnRun RunTarn(const std::vector<std::string>& arguments, const std::string& machine_text = "",
                const std::map<std::string, std::string>& environment = {}, const std::string& directory = "");
