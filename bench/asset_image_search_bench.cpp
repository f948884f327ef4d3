// asset_image_search_bench: the processor time of building AssetImage over
// the hardest images the directory search can be handed, against one
// checksum pass over 64 MiB.
//
// Each image holds about ten thousand candidate directories below 2 MiB that
// fail only after reading twenty tables of 65,536 entries, and a valid
// directory above them (tests/gamepak/hostile_directories.h). Read one
// candidate at a time that is some 10^10 table reads; judged from where the
// tables' entry chains break, worked out once per stretch of the image, it
// stays within a small multiple of the checksum pass, and the same shapes
// with fewer candidates show what the candidates themselves cost: a few
// microseconds each. The decoy images (a few candidates whose tables no two
// share a span of, before or after the valid directory) are 12 MiB.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "bench/bench_support.h"
#include "mods/legacy_mod_format.h"
#include "tests/gamepak/hostile_directories.h"

namespace {

using namespace zuv;
namespace gp = test::gamepak;

constexpr int kSamples = 5;

double processor_ms() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// The median processor milliseconds of `work`.
template <typename Work>
double median_processor_ms(Work&& work) {
    std::vector<double> samples;
    for (int i = 0; i < kSamples; ++i) {
        const double start = processor_ms();
        work();
        samples.push_back(processor_ms() - start);
    }
    return bench::median(samples);
}

// "found" with the directory's offset, or the sentence the construction ended with.
std::string outcome(const mods::Bytes& image) {
    try {
        const mods::AssetImage view(image, "us.v77");
        return "found at " + std::to_string(view.directory_offset());
    } catch (const mods::Error& failure) {
        return failure.what();
    }
}

// Every big-endian word of the image, summed: reading the image once.
std::uint32_t checksum(const mods::Bytes& image) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 4 <= image.size(); i += 4)
        sum += std::uint32_t{image[i]} << 24 | std::uint32_t{image[i + 1]} << 16 |
               std::uint32_t{image[i + 2]} << 8 | image[i + 3];
    return sum;
}

const char* name_of(gp::CandidateTables tables) {
    switch (tables) {
    case gp::CandidateTables::shared:
        return "shared tables";
    case gp::CandidateTables::shifted:
        return "shifted tables";
    case gp::CandidateTables::failing_in_turn:
        return "a different failing table per candidate";
    case gp::CandidateTables::lengthening:
        return "tables lengthening by a word per candidate";
    }
    return "";
}

}  // namespace

int main() {
    try {
        const gp::Description valid = gp::stock_description("us.v77");
        const gp::HostileShape full;
        const mods::Bytes reference_image = gp::hostile_image(valid, full);
        volatile std::uint32_t sink = 0;
        const double pass = median_processor_ms([&] { sink = sink + checksum(reference_image); });
        std::printf("checksum pass over %zu bytes: %8.2f ms processor time (median of %d)\n", reference_image.size(),
                    pass, kSamples);

        double worst = 0;
        // One shape's line: its time, its ratio to the pass and its answer.
        const auto run = [&](const std::string& label, const gp::HostileShape& shape) {
            const mods::Bytes image = gp::hostile_image(valid, shape);
            const double build = median_processor_ms([&] { outcome(image); });
            std::printf("  %-34s AssetImage %8.2f ms processor time, %5.2f x the pass; %s\n", label.c_str(), build,
                        build / pass, outcome(image).c_str());
            worst = std::max(worst, build);
        };
        for (const gp::CandidateTables tables : {gp::CandidateTables::shared, gp::CandidateTables::shifted,
                                                 gp::CandidateTables::failing_in_turn,
                                                 gp::CandidateTables::lengthening}) {
            std::printf("%s:\n", name_of(tables));
            for (const std::size_t candidates : {std::size_t{100}, std::size_t{1'000}, full.candidates}) {
                gp::HostileShape shape;
                shape.tables = tables;
                shape.candidates = candidates;
                run(std::to_string(candidates) + " candidates:", shape);
            }
        }
        std::printf("decoys:\n");
        run("14 before the directory:", gp::decoys_before_directory());
        run("20 after the directory:", gp::decoys_after_directory());
        std::printf("worst build / checksum pass: %.2f\n", worst / pass);
        std::printf("RESULT asset_image_search %.2f %.2f\n", worst, pass);
        return 0;
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "asset_image_search_bench: %s\n", failure.what());
        return 1;
    }
}
