#include "planted_reads.h"

#include <random>

namespace {
constexpr char kBases[] = "ACGT";
constexpr int kLongestBase = 4;  // timesteps a base can last
}  // namespace

PlantedBatch plant_reads(int chunks, int chunk_length, int num_states, double noise, uint64_t seed) {
    const size_t num_scores = 4 * size_t(num_states);
    PlantedBatch batch;
    batch.truth.resize(chunks);
    batch.raw_scores.resize(size_t(chunks) * chunk_length * num_scores);

    std::mt19937_64 random(seed);
    std::uniform_int_distribution<int> any_state(0, num_states - 1), any_base(0, 3), duration(1, kLongestBase);
    std::normal_distribution<float> gaussian(0.0f, float(noise));

    for (int chunk = 0; chunk < chunks; ++chunk) {
        int state = any_state(random);
        int next_base_at = 0;  // the first base begins at the chunk's first timestep
        for (int t = 0; t < chunk_length; ++t) {
            int planted_column = -1;  // a stay: no column
            if (t == next_base_at) {
                const int base = any_base(random);
                const int oldest = 4 * state / num_states;
                state = (4 * state) % num_states + base;
                planted_column = 4 * state + oldest;
                batch.truth[chunk] += kBases[base];
                next_base_at = t + duration(random);
            }
            __half* row = &batch.raw_scores[(size_t(chunk) * chunk_length + t) * num_scores];
            for (size_t column = 0; column < num_scores; ++column) {
                const float level = int(column) == planted_column ? kPlantedRaw : -kPlantedRaw;
                row[column] = __float2half(level + (noise > 0.0 ? gaussian(random) : 0.0f));
            }
        }
    }
    return batch;
}
