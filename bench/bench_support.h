// What every benchmark does the same way: wall-clock milliseconds, the
// median of repeated samples, and running a reference command that must
// succeed.
#pragma once

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace zuv::bench {

using Clock = std::chrono::steady_clock;

inline double milliseconds_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

inline double median(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

inline test::ProgramResult run_or_throw(const std::vector<std::string>& argv) {
    test::ProgramResult result = test::run_program(argv);
    if (result.exit_code != 0) throw std::runtime_error(argv[0] + " failed: " + result.err);
    return result;
}

}  // namespace zuv::bench
