// Timing a workload program run as a command, for the benchmarks that
// compare builds or tools of one workload in interleaved rounds.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// The seconds the workload printed as its last line.
double seconds_of(const std::string& command)
{
    FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
    if (pipe == nullptr) std::abort();
    double seconds = -1;
    char line[256];
    while (std::fgets(line, sizeof line, pipe) != nullptr) seconds = std::atof(line);
    if (::pclose(pipe) != 0 || seconds < 0) std::abort();  // a failed run is no figure
    return seconds;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace
