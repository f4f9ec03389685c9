// Network pass: 16-channel signal → two convolutions → five 96-unit LSTM layers of
// alternating direction → linear layer → score post-processing, run twice: with
// fp16 LSTM layers, and with int8 activations after the last convolution and
// quantized LSTM layers. Both stacks share the same real-valued random weights, so
// the difference of their scores shows what quantization costs.
//
// Tensors on the packed time axis are row-major [rows][columns] with row
// chunk · T + t (the layout the LSTM launchers and the decoder read); the signal is
// [chunk][channel][sample] with rows padded to a multiple of 4 samples.
//
//   layer          window (C x W, stride)   GEMM                  finish
//   conv 1         16 x 9, 1                [144] x [144][16]     bias + swish (fp16, clamped)
//   conv 2         16 x 19, 5               [304] x [304][96]     bias + swish (int8 and fp16)
//   LSTM 1 .. 5    -                        [96] x [96][384]      LSTM layer (reverse, forward, ...)
//   linear         -                        [96] x [96][4 S]      score post-processing (scale 5)
//
// The window kernel gathers at most 16 channels and stages its input with 128
// threads (C x W >= 128) except on its 8.x fast path, hence a 16-channel input
// rather than a single raw channel.
#include "demo_network.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "demo_gemm.h"
#include "device_array.h"
#include "tesk.h"

namespace {

constexpr int kChannels = 16;       // signal and first convolution channels
constexpr int kWindow1 = 9;         // taps of the first convolution
constexpr int kWindow2 = 19;        // taps of the second convolution
constexpr int kStride2 = 5;         // the second convolution's stride: signal samples per timestep
constexpr int kUnits = 96;          // LSTM layer size (the direct kernels' size)
constexpr int kGates = 4 * kUnits;  // gate columns, order candidate, input, forget, output
constexpr int kLstmLayers = 5;
constexpr float kSwishClamp = 3.5f;       // upper bound of the fp16 swish
constexpr float kActivationRange = 4.0f;  // int8 activation code 127 stands for this value
constexpr float kScoreScale = 5.0f;       // post-processing: scores in [-5, 5]

using Rng = std::mt19937_64;

std::vector<float> uniform_values(size_t count, float bound, Rng& random) {
    std::uniform_real_distribution<float> uniform(-bound, bound);
    std::vector<float> values(count);
    for (float& value : values) value = uniform(random);
    return values;
}

std::vector<__half> to_half(const std::vector<float>& values) {
    std::vector<__half> halves(values.size());
    std::transform(values.begin(), values.end(), halves.begin(), [](float v) { return __float2half(v); });
    return halves;
}

// A [rows][columns] weight matrix quantized per column: value = round(w · scale),
// scale = 127 / max |w| of the column.
struct QuantizedMatrix {
    std::vector<int8_t> values;
    std::vector<float> scale;
};

QuantizedMatrix quantize_columns(const std::vector<float>& weights, int rows, int columns) {
    QuantizedMatrix quantized{std::vector<int8_t>(weights.size()), std::vector<float>(columns)};
    for (int n = 0; n < columns; ++n) {
        float largest = 0.0f;
        for (int k = 0; k < rows; ++k) largest = std::max(largest, std::fabs(weights[size_t(k) * columns + n]));
        quantized.scale[n] = largest > 0.0f ? 127.0f / largest : 1.0f;
        for (int k = 0; k < rows; ++k) {
            const float code = std::nearbyint(weights[size_t(k) * columns + n] * quantized.scale[n]);
            quantized.values[size_t(k) * columns + n] = int8_t(std::clamp(code, -127.0f, 127.0f));
        }
    }
    return quantized;
}

// The random weights of the whole network (real values; each stack converts them).
struct NetworkWeights {
    std::vector<float> conv1, conv1_bias, conv2, conv2_bias;
    std::vector<float> lstm_input[kLstmLayers], lstm_recurrent[kLstmLayers], lstm_bias[kLstmLayers];
    std::vector<float> linear, linear_bias;
};

NetworkWeights random_weights(int num_scores, Rng& random) {
    // Uniform in ±1/sqrt(fan-in), small biases: activations stay of order one.
    NetworkWeights weights;
    const int conv1_inputs = kChannels * kWindow1, conv2_inputs = kChannels * kWindow2;
    weights.conv1 = uniform_values(size_t(conv1_inputs) * kChannels, 1.0f / std::sqrt(float(conv1_inputs)), random);
    weights.conv1_bias = uniform_values(kChannels, 0.1f, random);
    weights.conv2 = uniform_values(size_t(conv2_inputs) * kUnits, 1.0f / std::sqrt(float(conv2_inputs)), random);
    weights.conv2_bias = uniform_values(kUnits, 0.1f, random);
    const float lstm_bound = 1.0f / std::sqrt(float(kUnits));
    for (int layer = 0; layer < kLstmLayers; ++layer) {
        weights.lstm_input[layer] = uniform_values(size_t(kUnits) * kGates, lstm_bound, random);
        weights.lstm_recurrent[layer] = uniform_values(size_t(kUnits) * kGates, lstm_bound, random);
        weights.lstm_bias[layer] = uniform_values(kGates, 0.1f, random);
    }
    weights.linear = uniform_values(size_t(kUnits) * num_scores, 2.0f * lstm_bound, random);
    weights.linear_bias = uniform_values(num_scores, 0.1f, random);
    return weights;
}

// One convolution up to its pre-activation: unfold the input into windows with the
// library, multiply by the weights with the demo's GEMM. Input element (n, c, τ) at
// n·in_stride_n + τ·in_stride_t + c·in_stride_c; output [N · T_out][out_channels].
void convolution(StageTimes& times, const std::string& name, int chunks, int samples, int window, int stride,
                 int in_stride_n, int in_stride_t, int in_stride_c, const __half* in, const DeviceArray<float>& weights,
                 int out_channels, DeviceArray<__half>& windows, DeviceArray<__half>& out) {
    const int steps = samples / stride, taps = kChannels * window;
    times.measure(name + " window (window_ntcw_f16)", [&] {
        host_window_ntcw_f16(nullptr, in_stride_n, in_stride_t, in_stride_c, chunks, samples, kChannels, window, stride,
                             steps * taps, taps, window, 1, in, windows.get());
    });
    times.measure(name + " GEMM (demo)", [&] {
        check_cuda(gemm_f16(chunks * steps, out_channels, taps, windows.get(), weights.get(), out.get()), name);
    });
}

// Device buffers shared by the layers of an LSTM stack: the gate pre-activations
// of the current layer and two hidden-state buffers used in turn.
struct LstmBuffers {
    const ChunkDesc* chunks;
    int n_chunks, rows;
    DeviceArray<__half> gates, hidden_even, hidden_odd;
    __half* hidden(int layer) const { return layer % 2 == 0 ? hidden_even.get() : hidden_odd.get(); }
};

// Layers alternate direction, starting in reverse.
bool is_reverse(int layer) { return layer % 2 == 0; }
std::string layer_stage(const char* kind, int layer, const char* forward, const char* reverse) {
    return std::string(kind) + " stack: LSTM " + (is_reverse(layer) ? "reverse (" : "forward (") +
           (is_reverse(layer) ? reverse : forward) + ")";
}

// The fp16 stack: per layer the input GEMM, then host_run_lstm_{reverse,fwd}96.
// Returns the last layer's hidden states [rows][96].
const __half* lstm_stack_fp16(StageTimes& times, const NetworkWeights& weights, const LstmBuffers& buffers,
                              const __half* features) {
    const __half* x = features;
    for (int layer = 0; layer < kLstmLayers; ++layer) {
        const DeviceArray<float> input_weights(weights.lstm_input[layer]);
        const DeviceArray<__half> recurrent(to_half(weights.lstm_recurrent[layer]));
        const DeviceArray<__half> bias(to_half(weights.lstm_bias[layer]));
        __half* out = buffers.hidden(layer);
        times.measure("fp16 stack: LSTM input GEMM (demo)", [&] {
            check_cuda(gemm_f16(buffers.rows, kGates, kUnits, x, input_weights.get(), buffers.gates.get()),
                       "LSTM input GEMM");
        });
        times.measure(layer_stage("fp16", layer, "run_lstm_fwd96", "run_lstm_reverse96"), [&] {
            if (is_reverse(layer)) {
                host_run_lstm_reverse96(buffers.chunks, buffers.gates.get(), recurrent.get(), bias.get(), out,
                                        buffers.n_chunks);
            } else {
                host_run_lstm_fwd96(buffers.chunks, buffers.gates.get(), recurrent.get(), bias.get(), out,
                                    buffers.n_chunks);
            }
        });
        x = out;
    }
    return x;
}

// The int8 stack: the first input GEMM takes the int8 features (int8 x int8 with
// int32 sums, rescaled per column), the later ones the fp16 hidden states; the
// layers are host_run_lstm_{reverse,fwd}_quantized96 with int8 recurrent weights.
const __half* lstm_stack_int8(StageTimes& times, const NetworkWeights& weights, const LstmBuffers& buffers,
                              const int8_t* features, float activation_scale) {
    const __half* x = nullptr;
    for (int layer = 0; layer < kLstmLayers; ++layer) {
        const QuantizedMatrix recurrent = quantize_columns(weights.lstm_recurrent[layer], kUnits, kGates);
        const DeviceArray<int8_t> recurrent_codes(recurrent.values);
        const DeviceArray<float> recurrent_scale(recurrent.scale);
        const DeviceArray<__half> bias(to_half(weights.lstm_bias[layer]));
        __half* out = buffers.hidden(layer);
        if (layer == 0) {
            // Feature code a stands for a / activation_scale and weight code w for
            // w / scale[n], so the column's int32 sum is divided by both.
            const QuantizedMatrix input = quantize_columns(weights.lstm_input[0], kUnits, kGates);
            std::vector<float> column_scale(kGates);
            for (int n = 0; n < kGates; ++n) column_scale[n] = 1.0f / (activation_scale * input.scale[n]);
            const DeviceArray<int8_t> input_codes(input.values);
            const DeviceArray<float> input_scale(column_scale);
            times.measure("int8 stack: LSTM input GEMM, int8 (demo)", [&] {
                check_cuda(gemm_i8_f16(buffers.rows, kGates, kUnits, features, input_codes.get(), input_scale.get(),
                                       buffers.gates.get()),
                           "LSTM input GEMM int8");
            });
        } else {
            const DeviceArray<float> input_weights(weights.lstm_input[layer]);
            times.measure("int8 stack: LSTM input GEMM (demo)", [&] {
                check_cuda(gemm_f16(buffers.rows, kGates, kUnits, x, input_weights.get(), buffers.gates.get()),
                           "LSTM input GEMM");
            });
        }
        times.measure(layer_stage("int8", layer, "run_lstm_fwd_quantized96", "run_lstm_reverse_quantized96"), [&] {
            if (is_reverse(layer)) {
                host_run_lstm_reverse_quantized96(buffers.chunks, buffers.gates.get(), recurrent_codes.get(),
                                                  bias.get(), recurrent_scale.get(), out, buffers.n_chunks);
            } else {
                host_run_lstm_fwd_quantized96(buffers.chunks, buffers.gates.get(), recurrent_codes.get(), bias.get(),
                                              recurrent_scale.get(), out, buffers.n_chunks);
            }
        });
        x = out;
    }
    return x;
}

// The final linear layer [rows][96] x [96][4 S] and the score post-processing.
void score_layer(StageTimes& times, const std::string& kind, const NetworkWeights& weights, int rows, int num_scores,
                 const __half* hidden, DeviceArray<__half>& scores) {
    const DeviceArray<float> linear(weights.linear);
    const DeviceArray<__half> bias(to_half(weights.linear_bias));
    times.measure(kind + " stack: linear GEMM (demo)", [&] {
        check_cuda(gemm_f16(rows, num_scores, kUnits, hidden, linear.get(), scores.get()), "linear GEMM");
    });
    times.measure(kind + " stack: score post-processing (post_gemm_no_modbase)", [&] {
        host_post_gemm_no_modbase(bias.get(), scores.get(), num_scores, rows, kScoreScale);
    });
}

}  // namespace

NetworkSummary run_network_pass(const DemoOptions& options, StageTimes& times) {
    const int n_chunks = options.chunks, steps = options.chunk_length, samples = steps * kStride2;
    const int rows = n_chunks * steps, num_scores = 4 * options.states;
    Rng random(options.seed ^ 0x6e6574776f726bULL);
    const NetworkWeights weights = random_weights(num_scores, random);

    // Input: a random 16-channel signal, [chunk][channel][sample], each channel row
    // padded to a multiple of 4 samples (the window kernel's fast path copies
    // 8-byte pieces and needs 8-byte aligned rows).
    const int row_stride = (samples + 3) / 4 * 4;
    const DeviceArray<__half> signal(to_half(uniform_values(size_t(n_chunks) * kChannels * row_stride, 1.0f, random)));

    std::vector<ChunkDesc> chunk_records(n_chunks, ChunkDesc{});
    for (int i = 0; i < n_chunks; ++i) {
        chunk_records[i].start_row = i * steps;
        chunk_records[i].num_rows = steps;
    }
    const DeviceArray<ChunkDesc> chunks(chunk_records);

    // Convolution 1: the signal has unit time stride and 16 channels, the window
    // kernel's fast path on 8.x devices.
    const DeviceArray<float> conv1_weights(weights.conv1);
    const DeviceArray<__half> conv1_bias(to_half(weights.conv1_bias));
    DeviceArray<__half> conv1_windows(size_t(n_chunks) * samples * kChannels * kWindow1);
    DeviceArray<__half> conv1_out(size_t(n_chunks) * samples * kChannels);
    convolution(times, "conv 1", n_chunks, samples, kWindow1, 1, kChannels * row_stride, 1, row_stride, signal.get(),
                conv1_weights, kChannels, conv1_windows, conv1_out);
    times.measure("conv 1 bias + swish (bias_swish_f16_clamp)", [&] {
        host_bias_swish_f16_clamp(nullptr, n_chunks * samples, kChannels, kChannels, conv1_out.get(),
                                  conv1_bias.get(), kSwishClamp);
    });

    // Convolution 2: [row][channel] input, stride 5 down to the decoder's timesteps.
    const DeviceArray<float> conv2_weights(weights.conv2);
    const DeviceArray<__half> conv2_bias(to_half(weights.conv2_bias));
    DeviceArray<__half> conv2_windows(size_t(rows) * kChannels * kWindow2);
    DeviceArray<__half> features(size_t(rows) * kUnits);
    convolution(times, "conv 2", n_chunks, samples, kWindow2, kStride2, samples * kChannels, kChannels, 1,
                conv1_out.get(), conv2_weights, kUnits, conv2_windows, features);
    // The int8 finish first (it reads the pre-activations), then the fp16 one in place.
    const float activation_scale = 127.0f / kActivationRange;
    DeviceArray<int8_t> features_i8(size_t(rows) * kUnits);
    times.measure("conv 2 bias + swish, int8 out (bias_swish_f16_i8)", [&] {
        host_bias_swish_f16_i8(nullptr, rows, kUnits, kUnits, kUnits, features.get(), features_i8.get(),
                               conv2_bias.get(), activation_scale, 0.0f);
    });
    times.measure("conv 2 bias + swish (bias_swish_f16_clamp)", [&] {
        host_bias_swish_f16_clamp(nullptr, rows, kUnits, kUnits, features.get(), conv2_bias.get(), kSwishClamp);
    });

    // The two LSTM stacks and their score layers, over the same features.
    const LstmBuffers buffers{chunks.get(), n_chunks, rows, DeviceArray<__half>(size_t(rows) * kGates),
                              DeviceArray<__half>(size_t(rows) * kUnits), DeviceArray<__half>(size_t(rows) * kUnits)};
    DeviceArray<__half> scores_f16(size_t(rows) * num_scores), scores_i8(size_t(rows) * num_scores);
    const __half* hidden_f16 = lstm_stack_fp16(times, weights, buffers, features.get());
    score_layer(times, "fp16", weights, rows, num_scores, hidden_f16, scores_f16);
    const __half* hidden_i8 = lstm_stack_int8(times, weights, buffers, features_i8.get(), activation_scale);
    score_layer(times, "int8", weights, rows, num_scores, hidden_i8, scores_i8);

    // Compare the two stacks' scores on the host.
    const std::vector<__half> f16 = scores_f16.download(), i8 = scores_i8.download();
    NetworkSummary summary{kChannels, samples, true, 0.0, 0.0};
    double magnitude = 0.0, difference = 0.0;
    for (size_t i = 0; i < f16.size(); ++i) {
        const double a = __half2float(f16[i]), b = __half2float(i8[i]);
        summary.all_finite = summary.all_finite && std::isfinite(a) && std::isfinite(b);
        magnitude += std::fabs(a);
        difference += std::fabs(a - b);
    }
    summary.mean_abs_score = magnitude / double(f16.size());
    summary.mean_abs_score_difference = difference / double(f16.size());
    return summary;
}
