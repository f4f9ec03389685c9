// host_cutlass_lstm_384_i8: the int8 layer of 384 units with register-resident
// weights, in its interleaved and row-major forms, against the reference; the
// barrier workspace procedure; the group structure (more groups than batch tiles
// and the reverse); the launcher's checks and the lines its refusals print.
//
// Grid on the emulated devices: 255 registers per thread give 2 blocks of 128
// threads per multiprocessor, so 8.0 (108 multiprocessors) runs 18 groups of 12
// blocks and 8.7 (16) runs 2.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <regex>
#include <string>

#include "lstm_tc/problem.h"
#include "support/test_support.h"
#include "tensor_core_lstm_case.h"
#include "tesk.h"

using namespace tesk_test;

namespace {

constexpr uint64_t kIdleBarrier = 0x7FFFFFF47FFFFFF4ull;        // 12 participants, phase 0
constexpr uint64_t kIdleBarrierPhase1 = 0xFFFFFFF47FFFFFF4ull;  // the same after one phase
constexpr int kRowMajorLd = 784;

TensorCoreCase<int8_t> brf_case(int batch, int seq_len, int direction, bool interleaved, uint64_t seed,
                                int weight_code = 40) {
    TensorCoreCase<int8_t> c =
        random_case<int8_t>(384, batch, seq_len, direction, interleaved ? 0 : kRowMajorLd, seed, weight_code);
    c.cell_index = brf_cell_index;
    return c;
}

// The same call in the row-major form (ld = 784).
TensorCoreCase<int8_t> as_row_major(const TensorCoreCase<int8_t>& panels) {
    TensorCoreCase<int8_t> c = panels;
    c.ld = kRowMajorLd;
    c.buffer.assign(size_t(std::max(c.seq_len, 0) + 1) * c.batch * kRowMajorLd, 0);
    for (int s = 0; s <= std::max(c.seq_len, 0); ++s) {
        for (int b = 0; b < c.batch; ++b) {
            for (int col = 0; col < 768; ++col)
                c.buffer[c.buffer_index(s, b, col)] = panels.buffer[panels.buffer_index(s, b, col)];
        }
    }
    for (int k = 0; k < 768; ++k) {
        for (int n = 0; n < 1536; ++n)
            c.weights[size_t(n) * 768 + k] = panels.weights[size_t(k / 32) * 49152 + 32 * n + k % 32];
    }
    return c;
}

struct Result {
    std::vector<int8_t> buffer;
    std::vector<__half> cell;
};

Result run(const TensorCoreCase<int8_t>& c, BarrierWorkspace* workspace) {
    DeviceBuffer<int8_t> buffer(c.buffer), weights(c.weights);
    DeviceBuffer<__half> bias(c.bias), scale(c.scale), cell(c.cell);
    host_cutlass_lstm_384_i8(nullptr, 0, c.batch, c.seq_len, c.direction, c.ld == 0 ? 7 : int(c.ld), buffer.get(),
                             weights.get(), bias.get(), scale.get(), cell.get(), workspace, c.ld == 0);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    return {buffer.download(), cell.download()};
}

// A workspace record whose barrier array the test frees.
struct Workspace {
    BarrierWorkspace record{nullptr, 0, 0};
    ~Workspace() { cudaFree(record.barriers); }
    std::vector<uint64_t> words() const {
        std::vector<uint64_t> host(size_t(record.capacity) / 8);
        EXPECT_EQ(cudaMemcpy(host.data(), record.barriers, host.size() * 8, cudaMemcpyDeviceToHost), cudaSuccess);
        return host;
    }
};

// The hidden state of (slice, row, unit) column of a finished call, by meaning.
int8_t hidden(const TensorCoreCase<int8_t>& c, const Result& r, int slice, int row, int column) {
    return r.buffer[c.buffer_index(slice, row, column)];
}

class CutlassLstm384 : public ::testing::Test {
protected:
    void SetUp() override { TESK_USE_DEVICE(800); }
};

// Both forms, forward and reverse: the reference, and identical results by meaning.
TEST_F(CutlassLstm384, InterleavedAndRowMajorFormsMatchTheReferenceAndEachOther) {
    for (int direction : {1, -1}) {
        SCOPED_TRACE(direction);
        const TensorCoreCase<int8_t> panels = brf_case(32, 3, direction, true, 100 + direction);
        const TensorCoreCase<int8_t> rows = as_row_major(panels);
        Workspace workspace;
        const Result a = run(panels, &workspace.record), b = run(rows, &workspace.record);
        expect_matches_reference(800, panels, a.buffer, a.cell);
        EXPECT_EQ(std::memcmp(a.cell.data(), b.cell.data(), a.cell.size() * 2), 0);
        for (int s = 0; s <= 3; ++s) {
            for (int row = 0; row < panels.batch; ++row) {
                for (int col = 0; col < 768; ++col) {
                    ASSERT_EQ(hidden(panels, a, s, row, col), hidden(rows, b, s, row, col))
                        << s << " " << row << " " << col;
                }
            }
        }
    }
}

// Saturated gates (full-range weights, scale 1) and cells of ±12: h reaches ±127,
// never −128.
TEST_F(CutlassLstm384, HiddenValuesStayWithinMinus127To127) {
    TensorCoreCase<int8_t> c = brf_case(32, 2, 1, false, 200, 127);
    for (size_t n = 0; n < c.scale.size(); ++n) {
        c.scale[n] = __float2half(1.0f);
        c.layer.scale[n] = 1.0;
    }
    for (size_t i = 0; i < c.cell.size(); ++i) c.cell[i] = __float2half(i % 2 ? 12.0f : -12.0f);
    Workspace workspace;
    const Result r = run(c, &workspace.record);
    expect_matches_reference(800, c, r.buffer, r.cell);
    int low = 0, high = 0;
    for (int s = 1; s <= 2; ++s) {
        for (int row = 0; row < 32; ++row) {
            for (int u = 0; u < 384; ++u) {
                low = std::min<int>(low, hidden(c, r, s, row, 384 + u));
                high = std::max<int>(high, hidden(c, r, s, row, 384 + u));
            }
        }
    }
    EXPECT_EQ(low, -127);
    EXPECT_EQ(high, 127);
}

// {null, 0, 0}: the first call allocates 8 bytes per group and initialises them;
// a second call allocates and copies nothing (its barriers go on from the phase the
// first call left). Groups past the batch tiles never touch their barriers.
TEST_F(CutlassLstm384, WorkspaceIsAllocatedAndInitialisedOnce) {
    const TensorCoreCase<int8_t> c = brf_case(64, 1, 1, true, 300);
    Workspace workspace;
    run(c, &workspace.record);
    EXPECT_NE(workspace.record.barriers, nullptr);
    EXPECT_EQ(workspace.record.capacity, 8 * 18);
    EXPECT_EQ(workspace.record.state, 12);
    std::vector<uint64_t> words = workspace.words();
    EXPECT_EQ(words[0], kIdleBarrierPhase1);  // one step: one completed phase
    EXPECT_EQ(words[1], kIdleBarrierPhase1);
    for (size_t g = 2; g < words.size(); ++g) EXPECT_EQ(words[g], kIdleBarrier) << g;

    void* const barriers = workspace.record.barriers;
    run(c, &workspace.record);
    EXPECT_EQ(workspace.record.barriers, barriers);
    EXPECT_EQ(workspace.record.capacity, 8 * 18);
    words = workspace.words();
    EXPECT_EQ(words[0], kIdleBarrier);  // a second phase, not a fresh barrier
    EXPECT_EQ(words[1], kIdleBarrier);
}

// A record whose capacity is exactly 8 × groups is used as it is.
TEST_F(CutlassLstm384, WorkspaceOfExactlyTheNeededCapacityIsAccepted) {
    DeviceBuffer<uint64_t> barriers(std::vector<uint64_t>(18, 0));
    BarrierWorkspace record{barriers.get(), 8 * 18, -1};
    const TensorCoreCase<int8_t> c = brf_case(32, 2, 1, true, 400);
    const Result r = run(c, &record);
    EXPECT_EQ(record.barriers, barriers.get());
    EXPECT_EQ(record.state, 12);
    expect_matches_reference(800, c, r.buffer, r.cell);
}

// B = 32 on 8.0: 17 of the 18 groups have no batch tile and leave at once.
TEST_F(CutlassLstm384, MoreGroupsThanBatchTiles) {
    const TensorCoreCase<int8_t> c = brf_case(32, 2, -1, false, 500);
    Workspace workspace;
    const Result r = run(c, &workspace.record);
    expect_matches_reference(800, c, r.buffer, r.cell);
    const std::vector<uint64_t> words = workspace.words();
    EXPECT_EQ(words[0], kIdleBarrier);  // two phases
    for (size_t g = 1; g < words.size(); ++g) EXPECT_EQ(words[g], kIdleBarrier) << g;
}

// B = 576 on 8.0: every one of the 18 groups has a batch tile, so all 216 blocks
// (27648 threads) wait at their barriers at once and hold a fiber stack each.
TEST(CutlassLstm384Groups, EveryGroupBusyAtOnce) {
    TESK_USE_DEVICE(800);
    const TensorCoreCase<int8_t> c = brf_case(576, 1, 1, true, 550);
    Workspace workspace;
    const Result r = run(c, &workspace.record);
    expect_matches_reference(800, c, r.buffer, r.cell);
}

// B = 96 on 8.7 (2 groups): group 0 handles batch tiles 0 and 2 in every step.
TEST(CutlassLstm384Groups, MoreBatchTilesThanGroups) {
    TESK_USE_DEVICE(870);
    const TensorCoreCase<int8_t> c = brf_case(96, 2, 1, true, 600);
    Workspace workspace;
    const Result r = run(c, &workspace.record);
    EXPECT_EQ(workspace.record.capacity, 8 * 2);
    expect_matches_reference(870, c, r.buffer, r.cell);
}

TEST_F(CutlassLstm384, NoStepsLeavesBufferCellAndBarriersUntouched) {
    for (int seq_len : {0, -2}) {
        TensorCoreCase<int8_t> c = brf_case(32, 1, 1, true, 700);
        c.seq_len = seq_len;
        Workspace workspace;
        const Result r = run(c, &workspace.record);
        EXPECT_EQ(r.buffer, c.buffer);
        EXPECT_EQ(std::memcmp(r.cell.data(), c.cell.data(), c.cell.size() * 2), 0);
        for (uint64_t word : workspace.words()) EXPECT_EQ(word, kIdleBarrier);
    }
}

// Directions other than 1 and −1 run in reverse (the output slice is the one
// before the input slice), like −1, instead of writing outside the buffer.
TEST_F(CutlassLstm384, EveryDirectionButOneRunsInReverse) {
    TensorCoreCase<int8_t> c = brf_case(32, 2, -1, false, 800);
    Workspace workspace;
    const Result reverse = run(c, &workspace.record);
    for (int direction : {0, 2}) {
        c.direction = direction;
        const Result other = run(c, &workspace.record);
        EXPECT_EQ(other.buffer, reverse.buffer) << direction;
        EXPECT_EQ(std::memcmp(other.cell.data(), reverse.cell.data(), reverse.cell.size() * 2), 0) << direction;
    }
}

// ---- Failures: one line on standard error and exit status 1 ------------------

void call_silencing_stdout(const std::function<void()>& call) {
    fflush(nullptr);
    dup2(open("/dev/null", O_WRONLY), fileno(stdout));
    call();
}

std::string status_line(const std::string& status) {
    return "^host_cutlass_lstm_brf: Cutlass returned status " + status + "\n$";
}

class CutlassLstm384Failures : public ::testing::Test {
protected:
    struct Operands {
        DeviceBuffer<int8_t> buffer{1 << 20}, weights{1 << 20};
        DeviceBuffer<__half> bias{1536}, scale{1536}, cell{1 << 16};
    };
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        TESK_USE_DEVICE(800);
        operands = std::make_unique<Operands>();
    }
    std::unique_ptr<Operands> operands;

    void call(int batch, int ld, int buffer_offset, int weights_offset, BarrierWorkspace* workspace, bool interleaved) {
        host_cutlass_lstm_384_i8(nullptr, 0, batch, 1, 1, ld, operands->buffer.get() + buffer_offset,
                                 operands->weights.get() + weights_offset, operands->bias.get(), operands->scale.get(),
                                 operands->cell.get(), workspace, interleaved);
    }
};

// Each refusal of the launcher prints its line and ends the process; the
// record stays as it was.
TEST_F(CutlassLstm384Failures, EachRefusalPrintsItsStatusLineAndExitsWithStatus1) {
    BarrierWorkspace record{nullptr, 0, 0};
    EXPECT_EXIT(call_silencing_stdout([&] { call(48, kRowMajorLd, 0, 0, &record, false); }),
                ::testing::ExitedWithCode(1), status_line("Error Invalid Problem"));
    EXPECT_EXIT(call_silencing_stdout([&] { call(32, kRowMajorLd, 8, 0, &record, false); }),
                ::testing::ExitedWithCode(1), status_line("Error Misaligned Operand"));
    EXPECT_EXIT(call_silencing_stdout([&] { call(32, kRowMajorLd, 0, 0, nullptr, false); }),
                ::testing::ExitedWithCode(1), status_line("Error Workspace Null"));
    TESK_USE_DEVICE(700);
    EXPECT_EXIT(call_silencing_stdout([&] { call(32, kRowMajorLd, 0, 0, &record, true); }),
                ::testing::ExitedWithCode(1), status_line("Error Arch Mismatch"));
    EXPECT_EQ(record.barriers, nullptr);
}

// Whole 32-row tiles only: the cell blocks and the epilogue cover whole tiles,
// so a partial one would write past the caller's buffers. 7.x has no
// tensor-core products for these kernels: the device is refused rather than
// computed with zero products. The interleaved form has no row stride.
TEST(CutlassLstm384Problem, BatchAlignmentAndDeviceAreCheckedInThatOrder) {
    using lstm_tc::Refusal;
    const struct {
        const char* name;
        int batch, ld, buffer_offset, weights_offset;
        bool interleaved;
        int major;
        Refusal expected;
    } cases[] = {
        {"RowMajor", 64, kRowMajorLd, 0, 0, false, 8, Refusal::kNone},
        {"InterleavedAnyStride", 32, 7, 0, 0, true, 8, Refusal::kNone},
        {"NoRows", 0, kRowMajorLd, 0, 0, false, 8, Refusal::kNone},
        {"BatchNotMultipleOf32", 48, kRowMajorLd, 0, 0, false, 8, Refusal::kBatchSize},
        {"BatchBeforeDevice", 48, kRowMajorLd, 0, 0, false, 7, Refusal::kBatchSize},
        {"StrideNotMultipleOf16", 32, 776, 0, 0, false, 8, Refusal::kMisalignedOperand},
        {"BufferOffThe16Bytes", 32, kRowMajorLd, 8, 0, false, 8, Refusal::kMisalignedOperand},
        {"WeightsOffThe16Bytes", 32, kRowMajorLd, 0, 4, false, 8, Refusal::kMisalignedOperand},
        {"InterleavedBufferOffThe16Bytes", 32, 7, 1, 0, true, 8, Refusal::kMisalignedOperand},
        {"InterleavedWeightsOffThe16Bytes", 32, 7, 0, 24, true, 8, Refusal::kMisalignedOperand},
        {"AlignmentBeforeDevice", 32, 776, 0, 0, false, 7, Refusal::kMisalignedOperand},
        {"ComputeCapability7", 32, kRowMajorLd, 0, 0, false, 7, Refusal::kArchMismatch},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lstm_tc::check_layer_384(c.batch, c.ld, operand_address(c.buffer_offset),
                                           operand_address(c.weights_offset), c.interleaved, c.major),
                  c.expected)
            << c.name;
    }
}

// 8 bytes per group: a record without barriers is allocated by the launcher;
// one with barriers must hold every group's.
TEST(CutlassLstm384Problem, AWorkspaceRecordServesTheGroupsItHasRoomFor) {
    using lstm_tc::Refusal;
    BarrierWorkspace empty{nullptr, 0, 0}, exact{&empty, 8 * 18, 12}, one_byte_short{&empty, 8 * 18 - 1, 12};
    EXPECT_EQ(lstm_tc::check_barrier_workspace(nullptr, 18), Refusal::kWorkspaceNull);
    EXPECT_EQ(lstm_tc::check_barrier_workspace(&empty, 18), Refusal::kNone);
    EXPECT_EQ(lstm_tc::check_barrier_workspace(&exact, 18), Refusal::kNone);
    EXPECT_EQ(lstm_tc::check_barrier_workspace(&one_byte_short, 18), Refusal::kWorkspaceNull);
}

}  // namespace
