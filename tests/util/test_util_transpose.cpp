// 3-D half transposes: every output element against a direct index oracle, bit for
// bit, for every memory order of the output and every order in which the caller
// lists the dimensions; the plain copy for identical strides; partial tiles; and
// which kernel runs, seen through the launches the runtime refuses.
#include <algorithm>
#include <array>
#include <cstdint>

#include "support/test_support.h"
#include "tesk.h"

using namespace tesk_test;

namespace {

struct Dim {
    int size, in_stride, out_stride;
};
using Dims = std::array<Dim, 3>;

void launch_transpose(const Dims& d, const __half* in, __half* out) {
    host_transpose_f16(nullptr, in, d[0].size, d[1].size, d[2].size, d[0].in_stride, d[1].in_stride, d[2].in_stride,
                       d[0].out_stride, d[1].out_stride, d[2].out_stride, out);
}

size_t extent(const Dims& d, int Dim::*stride) {
    size_t last = 0;
    for (const Dim& dim : d) last += size_t(dim.size - 1) * size_t(dim.*stride);
    return last + 1;
}

// Runs the transpose of a tensor whose elements carry their input offset.
std::vector<uint16_t> transpose(const Dims& d) {
    std::vector<__half> in(extent(d, &Dim::in_stride));
    for (size_t i = 0; i < in.size(); ++i) in[i] = __ushort_as_half(uint16_t(i * 40503u % 0x7c00u));
    DeviceBuffer<__half> in_buffer(in);
    DeviceBuffer<__half> out(std::vector<__half>(extent(d, &Dim::out_stride), __ushort_as_half(0xffff)));
    launch_transpose(d, in_buffer.get(), out.get());
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    std::vector<uint16_t> bits;
    for (__half h : out.download()) bits.push_back(half_bits(h));
    return bits;
}

std::vector<uint16_t> oracle(const Dims& d) {
    std::vector<uint16_t> out(extent(d, &Dim::out_stride), 0xffff);
    for (int i0 = 0; i0 < d[0].size; ++i0)
        for (int i1 = 0; i1 < d[1].size; ++i1)
            for (int i2 = 0; i2 < d[2].size; ++i2) {
                const size_t from =
                    size_t(i0) * d[0].in_stride + size_t(i1) * d[1].in_stride + size_t(i2) * d[2].in_stride;
                const size_t to =
                    size_t(i0) * d[0].out_stride + size_t(i1) * d[1].out_stride + size_t(i2) * d[2].out_stride;
                out[to] = uint16_t(from * 40503u % 0x7c00u);
            }
    return out;
}

// Dense strides of the given sizes with dimension order[0] slowest, order[2] fastest.
std::array<int, 3> dense_strides(const std::array<int, 3>& sizes, const std::array<int, 3>& order) {
    std::array<int, 3> strides{};
    int stride = 1;
    for (int k = 2; k >= 0; --k) {
        strides[order[k]] = stride;
        stride *= sizes[order[k]];
    }
    return strides;
}

class Transpose : public ::testing::Test {
protected:
    void SetUp() override { TESK_REQUIRE_DEVICE(); }
};

// Row-major M × K to its K × M transpose, as sizes (1, M, K): the tiled kernel.
TEST_F(Transpose, RowMajorMatrixToItsTransposeWithPartialTiles) {
    for (const auto& [M, K] : {std::pair{70, 45}, std::pair{32, 64}, std::pair{1, 33}, std::pair{33, 1}}) {
        const Dims d{Dim{1, M * K, M * K}, Dim{M, K, 1}, Dim{K, 1, M}};
        EXPECT_EQ(transpose(d), oracle(d)) << M << " x " << K;
    }
}

// Identical strides: the plain copy. Rows shorter than a thread's first batch of
// loads, and rows of two full batches and a remainder (each of the 128 threads
// moves 16 elements per batch).
TEST_F(Transpose, IdenticalStridesCopy) {
    for (const int row : {90, 2 * 16 * 128 + 300}) {
        const Dims d{Dim{5, 7 * row, 7 * row}, Dim{7, row, row}, Dim{row, 1, 1}};
        const std::vector<uint16_t> out = transpose(d);
        for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], uint16_t(i * 40503u % 0x7c00u)) << row << ": " << i;
    }
}

// A plain copy along strided rows (every other element on both sides) long enough
// for whole batches: the gaps stay untouched.
TEST_F(Transpose, StridedRowsCopy) {
    const int row = 16 * 128 + 77;
    const Dims d{Dim{3, 2 * row, 2 * row}, Dim{1, 2 * row, 2 * row}, Dim{row, 2, 2}};
    EXPECT_EQ(transpose(d), oracle(d));
}

// Every memory order of the output (input row-major), and for each every order of
// listing the three dimensions: one result, the oracle's.
TEST_F(Transpose, EveryPermutationInEveryCallerOrder) {
    const std::array<int, 3> sizes{5, 37, 70};
    const std::array<int, 3> in_strides = dense_strides(sizes, {0, 1, 2});
    std::array<int, 3> out_order{0, 1, 2};
    do {
        const std::array<int, 3> out_strides = dense_strides(sizes, out_order);
        Dims d;
        for (int k = 0; k < 3; ++k) d[k] = Dim{sizes[k], in_strides[k], out_strides[k]};
        const std::vector<uint16_t> expected = oracle(d);
        std::array<int, 3> listing{0, 1, 2};
        do {
            const Dims listed{d[listing[0]], d[listing[1]], d[listing[2]]};
            ASSERT_EQ(transpose(listed), expected) << "output order " << out_order[0] << out_order[1] << out_order[2]
                                                   << ", listed " << listing[0] << listing[1] << listing[2];
        } while (std::next_permutation(listing.begin(), listing.end()));
    } while (std::next_permutation(out_order.begin(), out_order.end()));
}

// The tiled kernel runs on a grid of (⌈M / 32⌉, ⌈K / 32⌉, batch) blocks for a batch
// of M × K transposes: K = 32 · 65535 + 1 needs 65536 blocks along y and a batch
// of 65536 as many along z, above the runtime's limits, and M = 0 makes a zero
// extent. The refused launch touches nothing, prints nothing and leaves its error
// pending. Of the two outer dimensions, the input-contiguous one is tiled along y,
// so a long one fits where the z extent could not hold it. The plain copy has a
// fixed grid: zero sizes with identical strides are no error.
Dims batched_transpose(int batch, int M, int K) { return Dims{Dim{batch, M * K, M * K}, Dim{M, K, 1}, Dim{K, 1, M}}; }

TEST_F(Transpose, TiledGridFollowsTheMatrixShape) {
    for (const auto& [batch, M, K] :
         {std::array{1, 2, 32 * 65535 + 1}, std::array{65536, 2, 2}, std::array{1, 0, 64}}) {
        SCOPED_TRACE(testing::Message() << batch << " x " << M << " x " << K);
        (void)cudaGetLastError();
        StdoutCapture capture;
        launch_transpose(batched_transpose(batch, M, K), nullptr, nullptr);
        EXPECT_EQ(capture.text(), "");
        EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
    }
    // Input [2][2][70000] to output [70000][2][2]: grid (1, ⌈70000 / 32⌉, 2).
    const Dims long_rows{Dim{70000, 1, 4}, Dim{2, 70000, 2}, Dim{2, 140000, 1}};
    EXPECT_EQ(transpose(long_rows), oracle(long_rows));
    for (const auto& [M, K] : {std::pair{0, 64}, std::pair{64, 0}}) {
        launch_transpose(Dims{Dim{1, M * K, M * K}, Dim{M, K, K}, Dim{K, 1, 1}}, nullptr, nullptr);
        EXPECT_EQ(cudaGetLastError(), cudaSuccess) << M << " x " << K;
    }
}

}  // namespace
