// Fused half-precision LSTM layers of 96 units (host_run_lstm_fwd96,
// host_run_lstm_reverse96) against the double-precision reference, in both
// directions, on a 7.x and an 8.x device.
#include <string>

#include "test_lstm_batch.h"

using namespace tesk_test;

namespace {

constexpr int kUnits = 96;
constexpr int kColumns = 4 * kUnits;

using Launcher = int (*)(const ChunkDesc*, const __half*, const __half*, const __half*, __half*, int);

struct Direction {
    const char* name;
    Launcher launch;
    bool reverse;
};
const Direction kDirections[] = {{"forward", host_run_lstm_fwd96, false},
                                 {"reverse", host_run_lstm_reverse96, true}};

// Weights up to 0.02 (column sums of |w| about 1) keep the propagated error
// bound small over the chunks; bias up to 0.5.
struct HalfLayer {
    std::vector<__half> weights = to_half(uniform_values(kUnits * kColumns, 0.02f, 11));
    std::vector<__half> bias = to_half(uniform_values(kColumns, 0.5f, 12));

    LstmLayerModel model(int arch, bool reverse) const {
        LstmLayerModel layer;
        layer.units = kUnits;
        layer.arch = arch;
        layer.reverse = reverse;
        layer.state = RecurrentState::Half;
        layer.weights = to_double(weights);
        layer.bias = to_double(bias);
        return layer;
    }
};

std::vector<__half> run_layer(const Direction& direction, const HalfLayer& layer, const std::vector<ChunkRows>& chunks,
                              const std::vector<__half>& input, int total_rows) {
    DeviceBuffer<ChunkDesc> descs(chunk_descs(chunks));
    DeviceBuffer<__half> input_buffer(input), weights(layer.weights), bias(layer.bias);
    DeviceBuffer<__half> output(std::vector<__half>(static_cast<size_t>(total_rows) * kUnits, output_sentinel()));
    StdoutCapture capture;
    EXPECT_EQ(direction.launch(descs.get(), input_buffer.get(), weights.get(), bias.get(), output.get(),
                               int(chunks.size())),
              0);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(capture.text(), "");
    return output.download();
}

class LstmHalf : public PerArchitecture {};

TEST_P(LstmHalf, MatchesReferenceOverBatchCases) {
    const HalfLayer layer;
    for (const LstmBatchCase& batch : lstm_batch_cases()) {
        const std::vector<__half> input = batch_input(batch, kColumns, 21);
        for (const Direction& direction : kDirections) {
            SCOPED_TRACE(batch.name + " " + direction.name);
            const std::vector<__half> output = run_layer(direction, layer, batch.chunks, input, batch.total_rows);
            expect_matches_reference(output,
                                     lstm_batch_reference(layer.model(GetParam(), direction.reverse), batch.chunks,
                                                          to_double(input), batch.total_rows),
                                     kUnits);
        }
    }
}

// A 3-row chunk sharing a block with a 5-row one sits out two steps and starts
// from zero state: its rows equal those of the chunk run alone, bit for bit.
TEST_P(LstmHalf, ShorterChunkInABlockMatchesItselfAlone) {
    const HalfLayer layer;
    const LstmBatchCase batch{"", {{0, 5}, {5, 3}}, 8};
    const std::vector<__half> input = batch_input(batch, kColumns, 22);
    for (const Direction& direction : kDirections) {
        SCOPED_TRACE(direction.name);
        const std::vector<__half> shared = run_layer(direction, layer, batch.chunks, input, batch.total_rows);
        for (const ChunkRows& chunk : batch.chunks) {
            const std::vector<__half> alone = run_layer(direction, layer, {chunk}, input, batch.total_rows);
            for (int i = chunk.start_row * kUnits; i < (chunk.start_row + chunk.num_rows) * kUnits; ++i) {
                ASSERT_EQ(half_bits(shared[i]), half_bits(alone[i])) << "row " << i / kUnits << " unit " << i % kUnits;
            }
        }
    }
}

TEST_P(LstmHalf, NoChunksIsARefusedLaunchThatWritesNothing) {
    const HalfLayer layer;
    const std::vector<__half> sentinel(kUnits, output_sentinel());
    DeviceBuffer<ChunkDesc> descs(chunk_descs({{0, 1}}));
    DeviceBuffer<__half> input(to_half(std::vector<float>(kColumns, 0.5f))), weights(layer.weights), bias(layer.bias);
    for (const Direction& direction : kDirections) {
        DeviceBuffer<__half> output(sentinel);
        StdoutCapture capture;
        EXPECT_EQ(direction.launch(descs.get(), input.get(), weights.get(), bias.get(), output.get(), 0), 0);
        EXPECT_EQ(capture.text(),
                  std::string("Error - ") + cudaGetErrorString(cudaErrorInvalidConfiguration) + " \n");
        EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "the launcher clears the error it reports";
        EXPECT_EQ(to_float(output.download()), to_float(sentinel)) << direction.name;
    }
}

// Each lane of a column's recurrent sum is rounded to half after every unit, in
// unit order: units 0–47 in the low lane, 48–95 in the high one. Column 288 (the
// output gate of unit 0) gets the terms +3000, 46 × 0.9, −3000 over units 0–47,
// column 289 (unit 1) the same over units 48–95. In that order each 0.9 is lost
// against 3000 (half spacing 2 there) and the sum is the first term's rounding
// error, |p| < 1, which leaves the output gate at σ(−12 + p) ≈ 0. Any other
// grouping or pairing of the units keeps some of the 41.4 and opens the gate.
TEST_P(LstmHalf, RecurrentSumIsRoundedAfterEveryUnitInUnitOrder) {
    constexpr int kOutputGate = 3 * kUnits;
    for (const Direction& direction : kDirections) {
        SCOPED_TRACE(direction.name);
        // Both rows saturate every gate (c ≈ 1, h ≈ tanh 1); the second one visited
        // closes the output gate of units 0 and 1 but for the recurrent product.
        const int first = direction.reverse ? 1 : 0, second = 1 - first;
        std::vector<float> input(2 * kColumns);
        for (int r = 0; r < 2; ++r) {
            for (int u = 0; u < kUnits; ++u) {
                const float gates[4] = {8.0f, 16.0f, -16.0f, r == second && u < 2 ? -12.0f : 16.0f};
                for (int g = 0; g < 4; ++g) input[r * kColumns + g * kUnits + u] = gates[g];
            }
        }
        HalfLayer layer;
        layer.weights.assign(kUnits * kColumns, __float2half(0.0f));
        layer.bias.assign(kColumns, __float2half(0.0f));
        // The hidden state after the first step, the same for every unit: h.
        const std::vector<__half> alone = run_layer(direction, layer, {{first, 1}}, to_half(input), 2);
        const float h = __half2float(alone[first * kUnits]);
        for (int u = 0; u < kUnits; ++u) ASSERT_EQ(half_bits(alone[first * kUnits + u]), half_bits(__float2half(h)));
        const __half big = __float2half(3000.0f / h), small = __float2half(0.9f / h);
        for (int lane = 0; lane < 2; ++lane) {
            const int column = kOutputGate + lane, unit0 = 48 * lane;
            layer.weights[unit0 * kColumns + column] = big;
            for (int k = 1; k < 47; ++k) layer.weights[(unit0 + k) * kColumns + column] = small;
            layer.weights[(unit0 + 47) * kColumns + column] = __hneg(big);
        }
        const std::vector<__half> output = run_layer(direction, layer, {{0, 2}}, to_half(input), 2);
        for (int u = 0; u < 2; ++u) {
            EXPECT_LT(std::fabs(__half2float(output[second * kUnits + u])), 1e-3f) << "unit " << u;
        }
        EXPECT_GT(__half2float(output[second * kUnits + 2]), 0.5f) << "an open output gate";
    }
}

TESK_INSTANTIATE_PER_ARCHITECTURE(LstmHalf);

// The two formulations of the activations give different last bits; nothing
// else differs (both match the reference within their own bounds above).
TEST(LstmHalfArchitectures, SevenAndEightDifferThroughTheActivations) {
    const HalfLayer layer;
    const LstmBatchCase& batch = lstm_batch_cases().back();
    const std::vector<__half> input = batch_input(batch, kColumns, 23);
    std::vector<std::vector<__half>> outputs;
    for (int arch : {700, 800}) {
        TESK_USE_DEVICE(arch);
        outputs.push_back(run_layer(kDirections[0], layer, batch.chunks, input, batch.total_rows));
    }
    int differing = 0;
    for (size_t i = 0; i < outputs[0].size(); ++i) differing += half_bits(outputs[0][i]) != half_bits(outputs[1][i]);
    EXPECT_GT(differing, 0);
}

}  // namespace
