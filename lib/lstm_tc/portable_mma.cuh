// The portable mainloops of the tensor-core LSTMs, used by the cpu build in place
// of CUTLASS's MmaMultistage and the library's MmaMultistageBrf. They take the same
// shapes, fill the same accumulator fragments in the same lane layout and use the
// same shared-memory footprint, so everything around them (work distribution,
// barriers, epilogue) is the code the cuda build runs.
//
// Accumulator fragment of a warp tile W_M × W_N built from m16n8 instruction tiles:
// tile (m_i, n_i), m_i < W_M / 16, n_i < W_N / 8, holds four values of lane λ at
// index 4 (m_i + (W_M / 16) n_i) + e, e = 0 … 3, for warp-tile row
// 16 m_i + 8 ⌊e / 2⌋ + ⌊λ / 4⌋ and column 8 n_i + 2 (λ mod 4) + (e mod 2). Warps lie
// side by side along N and cover all M rows of the threadblock tile.
//
// Arithmetic per instruction k-step (16 halves or 32 bytes), as the tensor cores:
// half build: the exact products are summed in single precision and added to the
// half accumulator with one rounding to half; int8 build: exact integer products,
// the sum added to the 32-bit accumulator with saturation.
#pragma once
#if !defined(TESK_LIBRARY_SOURCE)
#error "lib/lstm_tc/portable_mma.cuh is private to libtesk"
#endif
#include <stdint.h>
#include <string.h>

#include <type_traits>

#include "device.cuh"
#include "common.cuh"

namespace lstm_tc {

template <int M, int N, int K>
struct GemmShape {
    static constexpr int kM = M, kN = N, kK = K;
};

using half_t = __half;

// The iterator rules of the device build's mainloops (from its thread maps: the
// row-major 64 × 64 A tiles and the column-major B tiles of 16-byte accesses, and
// the 384 layer's operands). The portable mainloops read only the stride.
template <bool Integer>
struct TileIteratorRules {  // halves: 64 × 64 A tiles by 128 threads, 64 × 256 B tiles
    using A = IteratorRule<8, 4, 128, 0>;
    using B = IteratorRule<8, 16, 128, 0>;
};
template <>
struct TileIteratorRules<true> {  // bytes: 64 × 64 A tiles by 256 threads, 64 × 512 B tiles
    using A = IteratorRule<8, 1, 64, 0>;
    using B = IteratorRule<8, 8, 64, 0>;
};
template <bool Interleaved>
struct BrfIteratorRules {  // row-major: 32 × 128 A panels, 128 × 128 B tiles
    using A = IteratorRule<4, 2, 128, 0>;
    using B = IteratorRule<4, 8, 128, 0>;
};
template <>
struct BrfIteratorRules<true> {  // 32-interleaved panels: one access per thread, 4 strides a tile
    using A = IteratorRule<1, 1, 0, 4>;
    using B = IteratorRule<1, 1, 0, 4>;
};

namespace portable {

// Value of one operand element in the arithmetic type of its build.
__device__ __forceinline__ float operand_value(__half x) { return __half2float(x); }
__device__ __forceinline__ int32_t operand_value(int8_t x) { return x; }

// x rounded to the nearest half (ties to even), as a single-precision value. For a
// result among the normal halves the rounding is an integer add on the bits (the
// carry may move into the exponent); everything else takes the general conversion.
__device__ __forceinline__ float round_to_half(float x) {
    uint32_t bits;
    memcpy(&bits, &x, sizeof bits);
    const uint32_t magnitude = bits & 0x7fffffffu;
    if (magnitude < 0x38800000u || magnitude >= 0x477ff000u) return __half2float(__float2half_rn(x));
    bits = (bits + 0x0fffu + ((bits >> 13) & 1u)) & ~0x1fffu;
    memcpy(&x, &bits, sizeof x);
    return x;
}

__device__ __forceinline__ int32_t saturating_add(int32_t accumulator, int64_t sum) {
    const int64_t total = accumulator + sum;
    return static_cast<int32_t>(total > INT32_MAX ? INT32_MAX : total < INT32_MIN ? INT32_MIN : total);
}

// Where lane λ's fragment values lie in its warp tile.
template <int WarpM, int WarpN>
struct FragmentLayout {
    static constexpr int kRows = WarpM / 8;     // rows 16 m_i + 8 h + ⌊λ / 4⌋
    static constexpr int kColumns = WarpN / 4;  // columns 8 n_i + 2 (λ mod 4) + c
    static constexpr int kValues = kRows * kColumns;

    __device__ static int row(int r, int lane) { return 16 * (r / 2) + 8 * (r % 2) + lane / 4; }
    __device__ static int column(int c, int lane) { return 8 * (c / 2) + 2 * (lane % 4) + c % 2; }
    // Fragment index of (row r, column c) in the ordering above: m_i = r / 2, e = 2 (r mod 2) + c mod 2.
    __device__ static int index(int r, int c) { return 4 * (r / 2 + (WarpM / 16) * (c / 2)) + 2 * (r % 2) + c % 2; }
};

// One instruction k-step of lane products: sums[r][c] = Σ_k a[r][k] · b[c][k],
// in single precision (halves, exact products) or 64-bit integers (bytes).
template <class Sum, int Rows, int Columns, int Steps, class A, class B>
__device__ __forceinline__ void kstep_sums(Sum (&sums)[Rows][Columns], const A (&a)[Rows][Steps],
                                           const B (&b)[Steps][Columns]) {
    for (int r = 0; r < Rows; ++r) {
        for (int c = 0; c < Columns; ++c) sums[r][c] = 0;
    }
    for (int k = 0; k < Steps; ++k) {
        for (int r = 0; r < Rows; ++r) {
            for (int c = 0; c < Columns; ++c) sums[r][c] += static_cast<Sum>(a[r][k]) * static_cast<Sum>(b[k][c]);
        }
    }
}

}  // namespace portable

// Multistage GEMM mainloop of one threadblock tile, with the operands staged
// through the shared memory one K-block at a time (A as [row][k], B as [k][n]).
// Operand A is row-major (stride: its row stride), B column-major (stride: its
// column stride).
template <class Element, class Accumulator, class ThreadblockShape, class WarpShape, int Stages = 3>
class PortableMmaMultistage {
public:
    using ElementA = Element;
    using ElementB = Element;
    using ElementAccumulator = Accumulator;
    using Shape = ThreadblockShape;
    using ParamsA = IteratorParams;
    using ParamsB = IteratorParams;
    static constexpr bool kInteger = std::is_same<Element, int8_t>::value;
    static constexpr int kWarps = ThreadblockShape::kN / WarpShape::kN;
    static constexpr int kThreads = 32 * kWarps;
    static constexpr int kInstructionK = kInteger ? 32 : 16;
    static_assert(WarpShape::kM == ThreadblockShape::kM, "warps lie side by side along N");
    using Layout = portable::FragmentLayout<WarpShape::kM, WarpShape::kN>;

    // The footprint of the device mainloop: Stages × (A tile + B tile).
    struct SharedStorage {
        alignas(16) unsigned char bytes[Stages * (ThreadblockShape::kM + ThreadblockShape::kN) * ThreadblockShape::kK *
                                        sizeof(Element)];
    };
    // The half build's accumulators are held as single-precision values that are
    // always exact halves.
    using Value = typename std::conditional<kInteger, int32_t, float>::type;
    struct FragmentC {
        Value values[Layout::kValues];
        __device__ Value& operator[](int i) { return values[i]; }
        __device__ const Value& operator[](int i) const { return values[i]; }
    };

    static ParamsA params_A(int64_t stride) { return TileIteratorRules<kInteger>::A::params(stride); }
    static ParamsB params_B(int64_t stride) { return TileIteratorRules<kInteger>::B::params(stride); }

    // accum = A[row_offset …, 0 … K) × B[0 … K, column_offset …) of the problem.
    __device__ static void multiply(SharedStorage& storage, GemmSize problem, const ParamsA& params_a,
                                    TensorRef<const Element> ref_a, int row_offset, const ParamsB& params_b,
                                    TensorRef<const Element> ref_b, int column_offset, FragmentC& accum, int thread,
                                    int warp, int lane) {
        constexpr int kM = ThreadblockShape::kM, kN = ThreadblockShape::kN, kK = ThreadblockShape::kK;
        using Staged = typename std::conditional<kInteger, int8_t, float>::type;
        static_assert(sizeof(Staged) * (kM + kN) * kK <= sizeof(SharedStorage), "one K-block fits the stages");
        Staged* tile_a = reinterpret_cast<Staged*>(storage.bytes);  // [row][k]
        Staged* tile_b = tile_a + kM * kK;                          // [k][n]
        for (int i = 0; i < Layout::kValues; ++i) accum[i] = 0;
        const int warp_column = warp * WarpShape::kN;
        for (int k0 = 0; k0 < problem.k; k0 += kK) {
            for (int i = thread; i < kM * kK; i += kThreads) {
                const int row = i / kK, k = i % kK;
                tile_a[i] = static_cast<Staged>(
                    portable::operand_value(ref_a.data[(row_offset + row) * params_a.stride + k0 + k]));
            }
            for (int i = thread; i < kN * kK; i += kThreads) {
                const int column = i / kK, k = i % kK;
                tile_b[k * kN + column] = static_cast<Staged>(
                    portable::operand_value(ref_b.data[(column_offset + column) * params_b.stride + k0 + k]));
            }
            __syncthreads();
            for (int ks = 0; ks < kK; ks += kInstructionK) {
                Staged a[Layout::kRows][kInstructionK];
                Staged b[kInstructionK][Layout::kColumns];
                for (int r = 0; r < Layout::kRows; ++r) {
                    for (int k = 0; k < kInstructionK; ++k) a[r][k] = tile_a[Layout::row(r, lane) * kK + ks + k];
                }
                for (int k = 0; k < kInstructionK; ++k) {
                    for (int c = 0; c < Layout::kColumns; ++c) {
                        b[k][c] = tile_b[(ks + k) * kN + warp_column + Layout::column(c, lane)];
                    }
                }
                using Sum = typename std::conditional<kInteger, int64_t, float>::type;
                Sum sums[Layout::kRows][Layout::kColumns];
                portable::kstep_sums(sums, a, b);
                for (int r = 0; r < Layout::kRows; ++r) {
                    for (int c = 0; c < Layout::kColumns; ++c) {
                        Value& value = accum[Layout::index(r, c)];
                        if constexpr (kInteger) {
                            value = portable::saturating_add(value, sums[r][c]);
                        } else {
                            value = portable::round_to_half(value + sums[r][c]);
                        }
                    }
                }
            }
            __syncthreads();
        }
    }
};

// The register-resident-weight mainloop of the 384 layer: a block keeps its
// K × kN weight slice in per-thread arrays for the whole launch (each thread the
// columns of its fragment) and per tile stages only the A panel (32 rows × K)
// through the shared A stages. Operand layouts: row-major or 32-interleaved
// (Interleaved), as the sequence buffer and weights of the two forms.
template <class ThreadblockShape, class WarpShape, int StagesA, int StagesB, int KBlocksInRegisters, bool Interleaved>
class PortableMmaMultistageBrf {
public:
    using ElementA = int8_t;
    using ElementB = int8_t;
    using ElementAccumulator = int32_t;
    using Shape = ThreadblockShape;
    using ParamsA = IteratorParams;
    using ParamsB = IteratorParams;
    static constexpr int kWarps = ThreadblockShape::kN / WarpShape::kN;
    static constexpr int kThreads = 32 * kWarps;
    static constexpr int kInstructionK = 32;
    static constexpr int kGemmK = KBlocksInRegisters * ThreadblockShape::kK;
    static constexpr int kWeightStagingBytes = StagesB * ThreadblockShape::kK * ThreadblockShape::kN;
    static constexpr int kAStageBytes = ThreadblockShape::kM * ThreadblockShape::kK;
    static_assert(WarpShape::kM == ThreadblockShape::kM, "warps lie side by side along N");
    using Layout = portable::FragmentLayout<WarpShape::kM, WarpShape::kN>;

    // Union of the weight staging buffers and the A stages, as the device mainloop.
    struct SharedStorage {
        alignas(16) unsigned char bytes[kWeightStagingBytes > StagesA* kAStageBytes ? kWeightStagingBytes
                                                                                    : StagesA* kAStageBytes];
    };
    struct FragmentC {
        int32_t values[Layout::kValues];
        __device__ int32_t& operator[](int i) { return values[i]; }
        __device__ const int32_t& operator[](int i) const { return values[i]; }
    };

    static ParamsA params_A(int64_t stride) { return BrfIteratorRules<Interleaved>::A::params(stride); }
    static ParamsB params_B(int64_t stride) { return BrfIteratorRules<Interleaved>::B::params(stride); }

    __device__ PortableMmaMultistageBrf(SharedStorage& storage, int thread, int warp, int lane)
        : storage_(storage), thread_(thread), warp_(warp), lane_(lane) {}

    // Once per launch: the weights of this thread's fragment columns (element
    // (k, n) of the K × N matrix at n · stride + k, or (k / 32) · stride + 32 n + k mod 32).
    __device__ void load_weights(const ParamsB& params, TensorRef<const int8_t> ref, GemmSize, int column_offset) {
        for (int c = 0; c < Layout::kColumns; ++c) {
            const int64_t n = column_offset + warp_ * WarpShape::kN + Layout::column(c, lane_);
            for (int k = 0; k < kGemmK; ++k) {
                weights_[c][k] = Interleaved ? ref.data[(k / 32) * params.stride + 32 * n + k % 32]
                                             : ref.data[n * params.stride + k];
            }
        }
    }

    // accum = rows row_offset … + kM − 1 of A (element (b, k) at b · stride + k, or in
    // 32-column panels (k / 32) · stride + 32 b + k mod 32) times the resident weights.
    __device__ void operator()(const ParamsA& params, TensorRef<const int8_t> ref, GemmSize, int row_offset,
                               FragmentC& accum) {
        constexpr int kM = ThreadblockShape::kM;
        int8_t* panel = reinterpret_cast<int8_t*>(storage_.bytes);  // [row][k], all K
        static_assert(kM * kGemmK <= StagesA * kAStageBytes, "the A panel fits the stages");
        for (int i = thread_; i < kM * kGemmK; i += kThreads) {
            const int64_t row = row_offset + i / kGemmK;
            const int k = i % kGemmK;
            panel[i] = Interleaved ? ref.data[(k / 32) * params.stride + 32 * row + k % 32]
                                   : ref.data[row * params.stride + k];
        }
        __syncthreads();
        for (int i = 0; i < Layout::kValues; ++i) accum[i] = 0;
        for (int ks = 0; ks < kGemmK; ks += kInstructionK) {
            int8_t a[Layout::kRows][kInstructionK];
            int8_t b[kInstructionK][Layout::kColumns];
            for (int r = 0; r < Layout::kRows; ++r) {
                for (int k = 0; k < kInstructionK; ++k) a[r][k] = panel[Layout::row(r, lane_) * kGemmK + ks + k];
            }
            for (int k = 0; k < kInstructionK; ++k) {
                for (int c = 0; c < Layout::kColumns; ++c) b[k][c] = weights_[c][ks + k];
            }
            int64_t sums[Layout::kRows][Layout::kColumns];
            portable::kstep_sums(sums, a, b);
            for (int r = 0; r < Layout::kRows; ++r) {
                for (int c = 0; c < Layout::kColumns; ++c) {
                    int32_t& value = accum[Layout::index(r, c)];
                    value = portable::saturating_add(value, sums[r][c]);
                }
            }
        }
        __syncthreads();  // the next tile's panel overwrites this one
    }

private:
    SharedStorage& storage_;
    int thread_, warp_, lane_;
    int8_t weights_[Layout::kColumns][kGemmK];
};

}  // namespace lstm_tc
