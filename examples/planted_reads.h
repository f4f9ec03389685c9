// Synthetic decoder input: score matrices planted along known random base
// sequences, with Gaussian noise, in the layout of the network's last linear layer.
//
// The CRF has num_states states and, per timestep, four steps out of every state
// (one per base b, from s to (4s mod num_states) + b) and one stay. Score column
// 4·s' + q of a row scores the step into s' from its predecessor whose oldest base
// is q = floor(4s / num_states); stays have no column (the decoder gives them a
// fixed score). For each chunk the demo draws a random start state and a random
// base sequence in which every base lasts 1 to 4 timesteps; each timestep where a
// base begins gets a high raw value in the column of that step, every other value
// of the chunk's rows a low one, and every value gets noise.
#pragma once
#include <cuda_fp16.h>

#include <cstdint>
#include <string>
#include <vector>

struct PlantedBatch {
    std::vector<std::string> truth;  // per chunk, the planted bases over "ACGT"
    std::vector<__half> raw_scores;  // [chunks · chunk_length][4 · num_states], row-major
};

// Raw values before score post-processing: kPlantedRaw on the planted step,
// -kPlantedRaw elsewhere. With the post-processing scale 5 they become about
// ±4.8 after the tangent, against the stay score 0.
constexpr float kPlantedRaw = 2.0f;

PlantedBatch plant_reads(int chunks, int chunk_length, int num_states, double noise, uint64_t seed);
