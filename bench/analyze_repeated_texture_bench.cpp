// analyze_repeated_texture_bench: analyses a patched image whose racer model
// names one changed texture in all 65,535 materials, the texture inflating
// to 4 MiB with its pixels unchanged, against the analysis of an unchanged
// image as the reference, and prints both medians. Each texture is decoded
// once per analysis, so this costs about one stock analysis plus one 4 MiB
// inflate; decoding it per material would take minutes.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "mods/legacy_mod_format.h"
#include "tests/gamepak/synthetic_content.h"
#include "tests/support/compressed_asset.h"

namespace {

using namespace zuv;
using Clock = std::chrono::steady_clock;

constexpr int kRepetitions = 5;
constexpr std::size_t kDecodedTexture = 4'194'304;

mods::Bytes repeated_texture_image() {
    namespace gp = test::gamepak;
    gp::Description description = gp::stock_description("us.v77");
    const std::uint32_t model = gp::racer_headers(0)[0];
    test::ModelDescription racer = gp::stock_model(model);
    const std::uint32_t texture = racer.materials.at(0);
    racer.materials.assign(0xFFFF, texture);
    description.records[29][model] = test::write_model_record(racer);
    // The stock texture's bytes, zero-padded to 4 MiB, compressed behind its header.
    mods::Bytes& record = description.records[2][texture];
    mods::Bytes decoded = record;
    decoded.resize(kDecodedTexture);
    const mods::Bytes packed = test::compress_asset(decoded);
    record.resize(32);
    record[29] = 1;
    record.insert(record.end(), packed.begin(), packed.end());
    return gp::build(description);
}

double median_ms(const mods::Bytes& source, const mods::Bytes& target) {
    std::vector<double> samples;
    for (int i = 0; i < kRepetitions; ++i) {
        const Clock::time_point start = Clock::now();
        const mods::Analysis analysis = mods::analyze(source, target, "bench");
        samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (!analysis.character_roots.empty()) {
            std::fprintf(stderr, "analyze_repeated_texture_bench: unchanged pixels made a racer root\n");
            std::exit(1);
        }
    }
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

}  // namespace

int main() {
    const mods::Bytes source = test::gamepak::synthetic_image("us.v77");
    const double repeated = median_ms(source, repeated_texture_image());
    const double stock = median_ms(source, source);
    std::printf("analyze, 65,535 materials naming one 4 MiB texture: %.1f ms (median of %d)\n", repeated,
                kRepetitions);
    std::printf("analyze, unchanged image:                            %.1f ms\n", stock);
    std::printf("RESULT repeated_texture %.2f %.2f\n", repeated, stock);
    return 0;
}
