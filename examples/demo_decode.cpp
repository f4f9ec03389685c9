// Decode check: the decoder chain exactly as an application runs it after its
// last linear layer, on the default stream, one exported call per stage:
//   1. post_gemm_no_modbase  raw values -> scores = 5 · tanh(raw + bias), in place
//   2. back_guide_step       backward log-scores of every state and timestep
//   3. beam_search_step      the best path per chunk, kept as a beam history
//   4. compute_posts_step    state posteriors, written over the scores
//   5. run_decode            traceback: bases, qualities, moves, ChunkResult
#include "demo_decode.h"

#include <cuda_fp16.h>

#include <string>

#include "alignment.h"
#include "device_array.h"
#include "planted_reads.h"
#include "tesk.h"

namespace {

constexpr float kScoreScale = 5.0f;       // post-processing scale: scores in [-5, 5]
constexpr float kFixedStayScore = 0.0f;   // every stay scores this (midway between planted step levels)
constexpr float kBeamCut = 100.0f;        // keep candidates within ln(100) of the best
constexpr float kQualityScale = 1.0f;     // Phred value = scale · (−10 log10(1 − confidence)) + shift
constexpr float kQualityShift = 0.0f;

}  // namespace

std::vector<DecodedRead> run_decode_check(const DemoOptions& options, StageTimes& times) {
    const int n_chunks = options.chunks, chunk_length = options.chunk_length;
    const int num_states = options.states, num_scores = 4 * num_states, beam_width = options.beam_width;
    const int total_rows = n_chunks * chunk_length;

    PlantedBatch planted = plant_reads(n_chunks, chunk_length, num_states, options.noise, options.seed);

    // Chunks packed back to back on one time axis, as the decoder requires.
    std::vector<ChunkDesc> chunk_records(n_chunks, ChunkDesc{});
    for (int i = 0; i < n_chunks; ++i) {
        chunk_records[i].start_row = i * chunk_length;
        chunk_records[i].num_rows = chunk_length;
    }
    const DeviceArray<ChunkDesc> chunks(chunk_records);
    DeviceArray<ChunkResult> results(n_chunks);
    DeviceArray<__half> scores(planted.raw_scores);
    planted.raw_scores = {};
    const DeviceArray<__half> bias(std::vector<__half>(num_scores, __float2half(0.0f)));
    // Workspace: back guides (num_states floats) and beam history (beam_width
    // elements) for every timestep plus one extra row per chunk.
    const size_t workspace_rows = size_t(total_rows) + n_chunks;
    DeviceArray<float> workspace(workspace_rows * (num_states + beam_width));
    DeviceArray<int> path(total_rows);
    DeviceArray<char> moves(total_rows), sequence(total_rows), qstring(total_rows);

    // The sixteen arguments shared by stages 2 to 5 (extra_floats is never read).
    auto decoder_stage = [&](int (*stage)(const ChunkDesc*, ChunkResult*, int, __half*, int, float*, int*, char*,
                                          float*, char*, char*, float, float, int, float, float)) {
        stage(chunks.get(), results.get(), n_chunks, scores.get(), num_scores, workspace.get(), path.get(),
              moves.get(), nullptr, sequence.get(), qstring.get(), kQualityScale, kQualityShift, beam_width, kBeamCut,
              kFixedStayScore);
    };
    times.measure("score post-processing (post_gemm_no_modbase)", [&] {
        host_post_gemm_no_modbase(bias.get(), scores.get(), num_scores, total_rows, kScoreScale);
    });
    times.measure("backward guides (back_guide_step)", [&] { decoder_stage(host_back_guide_step); });
    times.measure("beam search (beam_search_step)", [&] { decoder_stage(host_beam_search_step); });
    times.measure("posteriors (compute_posts_step)", [&] { decoder_stage(host_compute_posts_step); });
    times.measure("traceback and qualities (run_decode)", [&] {
        // move_aligned = 0: each chunk's bases are packed from its first row on.
        host_run_decode(chunks.get(), results.get(), n_chunks, scores.get(), num_scores, workspace.get(), path.get(),
                        moves.get(), nullptr, sequence.get(), qstring.get(), kQualityScale, kQualityShift, beam_width,
                        kBeamCut, kFixedStayScore, 0);
    });

    const std::vector<ChunkResult> summaries = results.download();
    const std::vector<char> bases = sequence.download(), qualities = qstring.download();
    std::vector<DecodedRead> reads(n_chunks);
    for (int i = 0; i < n_chunks; ++i) {
        const ChunkResult& summary = summaries[i];
        if (summary.num_bases < 0 || summary.num_bases > chunk_length) {
            throw DeviceError("decoder: chunk " + std::to_string(i) + " reports " + std::to_string(summary.num_bases) +
                              " bases for " + std::to_string(chunk_length) + " timesteps");
        }
        const size_t first = size_t(chunk_records[i].start_row);
        reads[i].truth = std::move(planted.truth[i]);
        reads[i].sequence.assign(bases.begin() + first, bases.begin() + first + summary.num_bases);
        reads[i].quality.assign(qualities.begin() + first, qualities.begin() + first + summary.num_bases);
        reads[i].edit_distance = edit_distance(reads[i].sequence, reads[i].truth);
        reads[i].score = summary.score;
    }
    return reads;
}
