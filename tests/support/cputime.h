#pragma once
// Processor time of the whole test process. Runs that must be fast bound this rather than wall
// time: a loaded machine stretches wall time, not the work a run does.
#include <ctime>

inline double ProcessCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}
