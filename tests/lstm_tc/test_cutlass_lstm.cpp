// host_cutlass_lstm: the persistent GEMM-fused LSTM layer, both builds (half,
// int8) and both forms (work queue, batch tile), against the reference; the
// BlockSync protocol's counts; the in-place buffer conventions; the launcher's
// checks and the lines its refusals print. The kernels need 147472 / 143376 bytes of shared memory
// per block, so they run on the 8.0 and 8.7 devices; 8.6 and every 7.x device
// take the shared-memory failure.
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <regex>
#include <string>

#include "lstm_tc/problem.h"
#include "support/test_support.h"
#include "tensor_core_lstm_case.h"
#include "tesk.h"

using namespace tesk_test;

namespace {

constexpr int kHalf = 1, kInt8 = 0;

template <class Element>
struct DeviceCase {
    DeviceBuffer<Element> buffer, weights;
    DeviceBuffer<__half> bias, scale, cell;
    explicit DeviceCase(const TensorCoreCase<Element>& c)
        : buffer(c.buffer), weights(c.weights), bias(c.bias), scale(c.scale), cell(c.cell) {}
};

template <class Element>
TensorCoreCase<Element> persistent_case(int units, int batch, int seq_len, int direction, uint64_t seed) {
    TensorCoreCase<Element> c = random_case<Element>(units, batch, seq_len, direction, 2 * units + 16, seed);
    const int tile_columns = TensorCoreCase<Element>::kInt8 ? 512 : 256;
    c.cell_index = [units, tile_columns](int row, int unit) {
        return persistent_cell_index(row, unit, units, tile_columns);
    };
    return c;
}

// Runs one call and returns the buffer and cell afterwards (sync: the work-queue
// record to use, or null for the batch-tile form).
template <class Element>
std::pair<std::vector<Element>, std::vector<__half>> run(const TensorCoreCase<Element>& c, BlockSync* sync) {
    DeviceCase<Element> d(c);
    host_cutlass_lstm(nullptr, TensorCoreCase<Element>::kInt8 ? kInt8 : kHalf, 0, c.batch, c.units(), c.seq_len,
                      c.direction, int(c.ld), d.buffer.get(), d.weights.get(), d.bias.get(), d.scale.get(),
                      d.cell.get(), sync);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    return {d.buffer.download(), d.cell.download()};
}

BlockSync read_sync(const DeviceBuffer<BlockSync>& sync) { return sync.download()[0]; }

int multiprocessors() {
    int device = 0, count = 0;
    cudaGetDevice(&device);
    cudaDeviceGetAttribute(&count, cudaDevAttrMultiProcessorCount, device);
    return count;
}

struct LayerCase {
    const char* name;
    int units, batch, seq_len, direction;
};

// 64 and 128 units of the half build (one and two gate tiles), 128 and 256 of the
// int8 build; one batch tile (lower half empty), an odd count (3: the upper half
// has one more), forward and reverse.
const LayerCase layer_cases[] = {
    {"Half64Units2TilesForward", 64, 128, 3, 1},
    {"Half128Units3TilesReverse", 128, 192, 2, -1},
    {"Half64Units1TileForward", 64, 64, 3, 1},
};
const LayerCase int8_layer_cases[] = {
    {"Int8128Units1TileForward", 128, 64, 3, 1},
    {"Int8256Units3TilesReverse", 256, 192, 2, -1},
};

template <class Element>
void check_both_forms(const LayerCase& layer, uint64_t seed) {
    SCOPED_TRACE(layer.name);
    const TensorCoreCase<Element> c =
        persistent_case<Element>(layer.units, layer.batch, layer.seq_len, layer.direction, seed);
    const auto batch_tile = run(c, nullptr);
    expect_matches_reference(800, c, batch_tile.first, batch_tile.second);

    DeviceBuffer<BlockSync> sync(std::vector<BlockSync>{BlockSync{0, {0, 0}}});
    const auto work_queue = run(c, sync.get());
    EXPECT_EQ(std::memcmp(work_queue.first.data(), batch_tile.first.data(), batch_tile.first.size() * sizeof(Element)),
              0)
        << "the two forms give identical hidden states";
    EXPECT_EQ(std::memcmp(work_queue.second.data(), batch_tile.second.data(), batch_tile.second.size() * 2), 0)
        << "the two forms give identical cell states";
    const int mt = layer.batch / 64, nt = 4 * layer.units / (TensorCoreCase<Element>::kInt8 ? 512 : 256);
    const BlockSync counts = read_sync(sync);
    EXPECT_EQ(counts.next_task, layer.seq_len * mt * nt + multiprocessors());
    EXPECT_EQ(counts.tiles_done[0], layer.seq_len * (mt / 2) * nt);
    EXPECT_EQ(counts.tiles_done[1], layer.seq_len * (mt - mt / 2) * nt);
}

class CutlassLstm : public ::testing::Test {
protected:
    void SetUp() override { TESK_USE_DEVICE(800); }
};

TEST_F(CutlassLstm, HalfBuildBothFormsMatchTheReference) {
    uint64_t seed = 1;
    for (const LayerCase& layer : layer_cases) check_both_forms<__half>(layer, seed++);
}

TEST_F(CutlassLstm, Int8BuildBothFormsMatchTheReference) {
    uint64_t seed = 11;
    for (const LayerCase& layer : int8_layer_cases) check_both_forms<int8_t>(layer, seed++);
}

// A forward layer leaves h(t) in the right half of slice t + 1, where a reverse
// layer over the same buffer reads its input of time t; the reverse layer writes
// only left halves and leaves the forward outputs in place.
TEST_F(CutlassLstm, ForwardThenReverseLayerInPlaceOverOneBuffer) {
    TensorCoreCase<__half> forward = persistent_case<__half>(64, 64, 3, 1, 21);
    const auto after_forward = run(forward, nullptr);
    TensorCoreCase<__half> reverse = persistent_case<__half>(64, 64, 3, -1, 22);
    reverse.buffer = after_forward.first;
    const auto after_reverse = run(reverse, nullptr);
    expect_matches_reference(800, reverse, after_reverse.first, after_reverse.second);
    for (int t = 0; t < 3; ++t) {
        for (int b = 0; b < 64; ++b) {
            for (int u = 0; u < 64; ++u) {
                const size_t h_forward = forward.buffer_index(t + 1, b, 64 + u);
                ASSERT_EQ(half_bits(after_reverse.first[h_forward]), half_bits(after_forward.first[h_forward]));
            }
        }
    }
}

// Two calls of two steps, the second on the buffer from slice 2 on with the same
// cell buffer, equal one call of four steps, bit for bit.
TEST_F(CutlassLstm, LongSequenceSplitOverTwoCallsEqualsOneCall) {
    const TensorCoreCase<__half> whole = persistent_case<__half>(64, 64, 4, 1, 31);
    const auto one_call = run(whole, nullptr);
    DeviceCase<__half> d(whole);
    const size_t slice = size_t(whole.batch) * whole.ld;
    for (int part = 0; part < 2; ++part) {
        DeviceBuffer<BlockSync> sync(std::vector<BlockSync>{BlockSync{0, {0, 0}}});
        host_cutlass_lstm(nullptr, kHalf, 0, 64, 64, 2, 1, int(whole.ld), d.buffer.get() + part * 2 * slice,
                          d.weights.get(), d.bias.get(), d.scale.get(), d.cell.get(), sync.get());
    }
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(std::memcmp(d.buffer.download().data(), one_call.first.data(), one_call.first.size() * 2), 0);
    EXPECT_EQ(std::memcmp(d.cell.download().data(), one_call.second.data(), one_call.second.size() * 2), 0);
}

// T ≤ 0: every work-queue block draws one task and leaves; nothing is written.
TEST_F(CutlassLstm, NoStepsComputesNothingAndEveryBlockDrawsOneTask) {
    for (int seq_len : {0, -1}) {
        TensorCoreCase<__half> c = persistent_case<__half>(64, 128, 1, 1, 41);
        c.seq_len = seq_len;
        DeviceBuffer<BlockSync> sync(std::vector<BlockSync>{BlockSync{0, {0, 0}}});
        const auto after = run(c, sync.get());
        EXPECT_EQ(std::memcmp(after.first.data(), c.buffer.data(), c.buffer.size() * 2), 0);
        EXPECT_EQ(std::memcmp(after.second.data(), c.cell.data(), c.cell.size() * 2), 0);
        const BlockSync counts = read_sync(sync);
        EXPECT_EQ(counts.next_task, multiprocessors());
        EXPECT_EQ(counts.tiles_done[0], 0);
        EXPECT_EQ(counts.tiles_done[1], 0);
    }
}

// A record left at the final counts of an identical launch hands out only tasks
// past the last step.
TEST_F(CutlassLstm, RecordAtFinalCountsComputesNothing) {
    const TensorCoreCase<__half> c = persistent_case<__half>(64, 128, 2, 1, 51);
    const int tasks = 2 * 2 * 1;
    DeviceBuffer<BlockSync> sync(std::vector<BlockSync>{BlockSync{tasks + multiprocessors(), {2, 2}}});
    const auto after = run(c, sync.get());
    EXPECT_EQ(std::memcmp(after.first.data(), c.buffer.data(), c.buffer.size() * 2), 0);
    EXPECT_EQ(std::memcmp(after.second.data(), c.cell.data(), c.cell.size() * 2), 0);
    EXPECT_EQ(read_sync(sync).next_task, tasks + 2 * multiprocessors());
}

// The largest layer, and the half build's smallest, pass the launcher's checks (no
// steps, so nothing is computed).
TEST_F(CutlassLstm, LayerSizesAtTheLimitsAreAccepted) {
    for (const auto& [type, units] : {std::pair{kHalf, 1024}, std::pair{kInt8, 1024}, std::pair{kHalf, 64}}) {
        const size_t element = type == kHalf ? 2 : 1;
        DeviceBuffer<char> buffer(64 * 2 * units * element), weights(8 * size_t(units) * units * element);
        DeviceBuffer<__half> bias(4 * units), scale(4 * units), cell(64 * units);
        StdoutCapture capture;
        host_cutlass_lstm(nullptr, type, 0, 64, units, 0, 1, 2 * units, buffer.get(), weights.get(), bias.get(),
                          scale.get(), cell.get(), nullptr);
        EXPECT_EQ(capture.text(), "") << units;
        EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    }
}

TEST_F(CutlassLstm, TypeTwoReturnsAtOncePrintingNothing) {
    const TensorCoreCase<__half> c = persistent_case<__half>(64, 64, 2, 1, 61);
    DeviceCase<__half> d(c);
    StdoutCapture capture;
    host_cutlass_lstm(nullptr, 2, 0, 64, 64, 2, 1, int(c.ld), d.buffer.get(), d.weights.get(), d.bias.get(),
                      d.scale.get(), d.cell.get(), nullptr);
    EXPECT_EQ(capture.text(), "");
    EXPECT_EQ(std::memcmp(d.buffer.download().data(), c.buffer.data(), c.buffer.size() * 2), 0);
}

TEST_F(CutlassLstm, EveryDirectionButOneRunsInReverse) {
    TensorCoreCase<__half> c = persistent_case<__half>(64, 64, 2, -1, 71);
    const auto reverse = run(c, nullptr);
    for (int direction : {0, 2}) {
        c.direction = direction;
        const auto other = run(c, nullptr);
        EXPECT_EQ(std::memcmp(other.first.data(), reverse.first.data(), reverse.first.size() * 2), 0) << direction;
        EXPECT_EQ(std::memcmp(other.second.data(), reverse.second.data(), reverse.second.size() * 2), 0) << direction;
    }
}

// Zero weights and bias: i = f = o = sigmoid(0) = 0.5 and candidate 0, so every
// step halves the cell state exactly and h = half(0.5 · tanh_fast(c)).
TEST_F(CutlassLstm, ZeroWeightsAndBiasHalveTheCellEveryStep) {
    TensorCoreCase<__half> c = persistent_case<__half>(64, 64, 3, 1, 81);
    for (__half& w : c.weights) w = __float2half(0.0f);
    for (__half& b : c.bias) b = __float2half(0.0f);
    const auto after = run(c, nullptr);
    for (size_t i = 0; i < c.cell.size(); ++i) {
        ASSERT_EQ(__half2float(after.second[i]), __half2float(c.cell[i]) / 8) << i;
    }
    for (int t = 0; t < 3; ++t) {
        for (int b = 0; b < 64; ++b) {
            for (int u = 0; u < 64; ++u) {
                const double cell = __half2float(c.cell[c.cell_index(b, u)]) / double(2 << t);
                const float h = __half2float(after.first[c.buffer_index(t + 1, b, 64 + u)]);
                ASSERT_NEAR(h, 0.5 * std::tanh(cell), 0x1p-11 * std::fabs(std::tanh(cell)) + 0x1p-12 * std::fabs(h))
                    << "step " << t << " row " << b << " unit " << u;
            }
        }
    }
}

// B = 64 × multiprocessor count with a record: the batch-tile form (one block per
// multiprocessor already) runs, and the record is neither read nor written.
TEST(CutlassLstmForms, OneBatchTilePerMultiprocessorTakesTheBatchTileForm) {
    TESK_USE_DEVICE(870);
    const int batch = 64 * multiprocessors();
    TensorCoreCase<__half> c = persistent_case<__half>(64, batch, 1, 1, 91);
    DeviceBuffer<BlockSync> sync(std::vector<BlockSync>{BlockSync{5, {6, 7}}});
    const auto with_record = run(c, sync.get());
    const BlockSync untouched = read_sync(sync);
    EXPECT_EQ(untouched.next_task, 5);
    EXPECT_EQ(untouched.tiles_done[0], 6);
    EXPECT_EQ(untouched.tiles_done[1], 7);
    expect_matches_reference(870, c, with_record.first, with_record.second);
}

// ---- Failures: the launcher's messages, streams and exit status 1 ----------

// In a death-test child: keeps one of the launcher's streams on standard error
// (which the death test reads) and silences the other.
void call_showing(bool show_stdout, const std::function<void()>& call) {
    fflush(nullptr);
    const int null = open("/dev/null", O_WRONLY);
    if (show_stdout) {
        const int captured = dup(fileno(stderr));
        dup2(null, fileno(stderr));
        dup2(captured, fileno(stdout));
    } else {
        dup2(null, fileno(stdout));
    }
    call();
}

std::string exactly(const std::string& text) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return "^" + std::regex_replace(text, special, R"(\$&)") + "$";
}

// Expects the call to end the process with status 1, printing `out` to standard
// output and `err` to standard error, nothing else.
void expect_launcher_exit(const std::function<void()>& call, const std::string& out, const std::string& err) {
    EXPECT_EXIT(call_showing(false, call), ::testing::ExitedWithCode(1), exactly(err));
    EXPECT_EXIT(call_showing(true, call), ::testing::ExitedWithCode(1), exactly(out));
}

class CutlassLstmFailures : public ::testing::Test {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        TESK_USE_DEVICE(800);
    }
};

// Whole 64-row batch tiles; layer sizes of whole gate tiles (kN / 4 units: 64
// halves, 128 int8) up to 1024; row strides and base addresses on 16-bytes.
TEST(CutlassLstmProblem, BatchLayerSizeAndAlignmentAreCheckedInThatOrder) {
    using lstm_tc::Refusal;
    const struct {
        const char* name;
        int type, batch, layer_size, ld, buffer_offset, weights_offset;
        Refusal expected;
    } cases[] = {
        {"Half", kHalf, 128, 1024, 2056, 0, 0, Refusal::kNone},
        {"Int8", kInt8, 64, 128, 272, 0, 0, Refusal::kNone},
        {"NoRows", kHalf, 0, 64, 144, 0, 0, Refusal::kNone},
        {"BatchNotMultipleOf64", kHalf, 65, 64, 144, 0, 0, Refusal::kBatchSize},
        {"BatchBeforeLayerSize", kHalf, 65, 1088, 144, 0, 0, Refusal::kBatchSize},
        {"HalfLayerAbove1024", kHalf, 64, 1088, 2192, 0, 0, Refusal::kLayerSize},
        {"HalfLayerNotMultipleOf64", kHalf, 64, 96, 208, 0, 0, Refusal::kLayerSize},
        {"HalfLayerAtTheIntLimit", kHalf, 64, INT_MAX, 144, 0, 0, Refusal::kLayerSize},
        {"HalfLayerNegative", kHalf, 64, -256, 144, 0, 0, Refusal::kLayerSize},
        {"HalfLayerZero", kHalf, 64, 0, 144, 0, 0, Refusal::kLayerSize},
        {"Int8Layer64", kInt8, 64, 64, 144, 0, 0, Refusal::kLayerSize},
        {"LayerBeforeAlignment", kInt8, 64, 192, 3, 1, 0, Refusal::kLayerSize},
        {"HalfStrideNotMultipleOf8", kHalf, 64, 64, 132, 0, 0, Refusal::kMisalignedOperand},
        {"Int8StrideNotMultipleOf16", kInt8, 64, 128, 264, 0, 0, Refusal::kMisalignedOperand},
        {"BufferOffThe16Bytes", kHalf, 64, 64, 144, 8, 0, Refusal::kMisalignedOperand},
        {"WeightsOffThe16Bytes", kInt8, 64, 128, 272, 0, 8, Refusal::kMisalignedOperand},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lstm_tc::check_layer(c.type == kInt8, c.batch, c.layer_size, c.ld,
                                       operand_address(c.buffer_offset), operand_address(c.weights_offset)),
                  c.expected)
            << c.name;
    }
}

struct FailureCase {
    const char* name;
    int type, batch, layer_size, ld, buffer_offset_bytes;
    const char* out;
};

// One of each line the launcher prints before it exits with status 1.
const FailureCase failure_cases[] = {
    {"BatchNotMultipleOf64", kHalf, 65, 64, 144, 0,
     "Cutlass LSTM: Unsupported batch size, must be multiple of 64: 65\n"},
    {"HalfLayerAbove1024", kHalf, 64, 1088, 2192, 0,
     "Cutlass LSTM: Unsupported layer size, must be multiple of 256, and <1024: 1088\n"},
    {"Int8Layer64", kInt8, 64, 64, 144, 0,
     "Cutlass LSTM: Unsupported layer size, must be multiple of 512, and <1024: 64\n"},
    {"BufferNotAligned", kHalf, 64, 64, 144, 8, "Cutlass LSTM returned status Error Misaligned Operand\n"},
    // A batch of 0 passes the checks; its batch-tile grid of 0 blocks is refused.
    {"RefusedLaunch", kHalf, 0, 64, 144, 0, "Cutlass LSTM returned status Error Internal\n"},
};

TEST_F(CutlassLstmFailures, EachRefusalPrintsItsLineAndExitsWithStatus1) {
    DeviceBuffer<char> buffer(1 << 20), weights(1 << 20), bias(1 << 14), scale(1 << 14), cell(1 << 18);
    for (const FailureCase& f : failure_cases) {
        SCOPED_TRACE(f.name);
        expect_launcher_exit(
            [&] {
                host_cutlass_lstm(nullptr, f.type, 0, f.batch, f.layer_size, 1, 1, f.ld,
                                  buffer.get() + f.buffer_offset_bytes, weights.get(),
                                  reinterpret_cast<__half*>(bias.get()), reinterpret_cast<__half*>(scale.get()),
                                  reinterpret_cast<__half*>(cell.get()), nullptr);
            },
            f.out, "");
    }
}

// Devices whose opt-in shared memory per block is below the request: 8.6, and every
// 7.x part (so no 7.x device ever runs these kernels without tensor cores). The
// alignment check comes first.
TEST_F(CutlassLstmFailures, SharedMemoryAboveTheOptInLimitFailsOnStandardError) {
    DeviceBuffer<char> buffer(1 << 20), weights(1 << 20), bias(1 << 14), scale(1 << 14), cell(1 << 18);
    for (int arch : {860, 700}) {
        const int device = find_device(arch);
        if (device < 0) continue;
        ASSERT_EQ(cudaSetDevice(device), cudaSuccess);
        for (const auto& [type, size] : {std::pair{kHalf, 147472}, std::pair{kInt8, 143376}}) {
            SCOPED_TRACE(arch);
            expect_launcher_exit(
                [&, type = type] {
                    host_cutlass_lstm(nullptr, type, 0, 64, 128, 1, 1, 272, buffer.get(), weights.get(),
                                      reinterpret_cast<__half*>(bias.get()), reinterpret_cast<__half*>(scale.get()),
                                      reinterpret_cast<__half*>(cell.get()), nullptr);
                },
                "Cutlass LSTM returned status Error Internal\n",
                "Tesk LSTM: failed to set smem size " + std::to_string(size) + "\n");
        }
        expect_launcher_exit(
            [&] {
                host_cutlass_lstm(nullptr, kHalf, 0, 64, 128, 1, 1, 260, buffer.get(), weights.get(),
                                  reinterpret_cast<__half*>(bias.get()), reinterpret_cast<__half*>(scale.get()),
                                  reinterpret_cast<__half*>(cell.get()), nullptr);
            },
            "Cutlass LSTM returned status Error Misaligned Operand\n", "");
    }
}

}  // namespace
