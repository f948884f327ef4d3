// What every benchmark does the same way: wall-clock milliseconds, the
// median of repeated samples (of a call timed in place too), and running a
// reference command that must succeed.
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

// The median over `samples` samples of the milliseconds one call of `work`
// takes, each sample timing `repeat` calls.
template <typename Work>
double median_ms(int samples, int repeat, Work&& work) {
    std::vector<double> times;
    for (int i = 0; i < samples; ++i) {
        const Clock::time_point start = Clock::now();
        for (int r = 0; r < repeat; ++r) work();
        times.push_back(milliseconds_since(start) / repeat);
    }
    return median(times);
}

inline test::ProgramResult run_or_throw(const std::vector<std::string>& argv) {
    test::ProgramResult result = test::run_program(argv);
    if (result.exit_code != 0) throw std::runtime_error(argv[0] + " failed: " + result.err);
    return result;
}

}  // namespace zuv::bench
