// The cuda build's mainloop of host_cutlass_lstm: CUTLASS's threadblock
// MmaMultistage as its default multistage tensor-op core yields it for the
// layer's shapes and types, and TileGemm, the call the kernel makes on it.
//
//   half  64 × 256 × 64 tiles, 4 warps of 64 × 64, mma 16 × 8 × 16, half accumulators
//   int8  64 × 512 × 64 tiles, 8 warps of 64 × 64, mma 16 × 8 × 32, saturating int32
// both: A row-major, B column-major, 16-byte cp.async (cache operation Global),
// 3 stages, no shared-memory clearing. Tensor-core products and cp.async exist from
// compute capability 8.0; a build for an older target carries a kernel body that
// traps (the launcher never reaches it: see cutlass_lstm.cu).
#pragma once
#if !defined(TESK_LIBRARY_SOURCE)
#error "lib/lstm_tc/cutlass_mma.cuh is private to libtesk"
#endif
#include <cutlass/cutlass.h>
#include <cutlass/gemm/threadblock/default_mma.h>

#include <type_traits>

#include "common.cuh"

namespace lstm_tc {

using half_t = cutlass::half_t;
template <int M, int N, int K>
using GemmShape = cutlass::gemm::GemmShape<M, N, K>;

template <class Element, class Accumulator, class ThreadblockShape, class WarpShape>
struct DefaultLstmMma {
    static constexpr bool kInteger = std::is_same<Element, int8_t>::value;
    static constexpr int kAlignment = 16 / static_cast<int>(sizeof(Element));
    using InstructionShape = GemmShape<16, 8, kInteger ? 32 : 16>;
    using Operator =
        typename std::conditional<kInteger, cutlass::arch::OpMultiplyAddSaturate, cutlass::arch::OpMultiplyAdd>::type;
    using type = typename cutlass::gemm::threadblock::DefaultMma<
        Element, cutlass::layout::RowMajor, kAlignment, Element, cutlass::layout::ColumnMajor, kAlignment, Accumulator,
        cutlass::layout::RowMajor, cutlass::arch::OpClassTensorOp, cutlass::arch::Sm80, ThreadblockShape, WarpShape,
        InstructionShape, 3, Operator, false, cutlass::gemm::SharedMemoryClearOption::kNone>::ThreadblockMma;
};

template <class Element, class Accumulator, class ThreadblockShape, class WarpShape>
using LstmMma = typename DefaultLstmMma<Element, Accumulator, ThreadblockShape, WarpShape>::type;

// Compile-time checks that the default core yields the components this layer is
// built from: its iterators, thread maps, shared layouts and stage footprint.
namespace checks {
using cutlass::Array;
using cutlass::MatrixShape;
using cutlass::layout::PitchLinearShape;
using cutlass::transform::PitchLinearWarpRakedThreadMap;
using cutlass::transform::threadblock::PredicatedTileAccessIterator;
using HalfMma = LstmMma<half_t, half_t, GemmShape<64, 256, 64>, GemmShape<64, 64, 64>>;
using Int8Mma = LstmMma<int8_t, int32_t, GemmShape<64, 512, 64>, GemmShape<64, 64, 64>>;
static_assert(std::is_same<HalfMma::IteratorA,
                           PredicatedTileAccessIterator<
                               MatrixShape<64, 64>, half_t, cutlass::layout::RowMajor, 1,
                               PitchLinearWarpRakedThreadMap<PitchLinearShape<64, 64>, 128, PitchLinearShape<8, 4>, 8>,
                               Array<half_t, 8>>>::value,
              "half A iterator");
static_assert(std::is_same<HalfMma::IteratorB,
                           PredicatedTileAccessIterator<
                               MatrixShape<64, 256>, half_t, cutlass::layout::ColumnMajor, 0,
                               PitchLinearWarpRakedThreadMap<PitchLinearShape<64, 256>, 128, PitchLinearShape<8, 4>, 8>,
                               Array<half_t, 8>>>::value,
              "half B iterator");
static_assert(
    std::is_same<HalfMma::SmemIteratorA::Layout, cutlass::layout::RowMajorTensorOpMultiplicandCrosswise<16, 64>>::value,
    "half A shared layout");
static_assert(std::is_same<HalfMma::SmemIteratorB::Layout,
                           cutlass::layout::ColumnMajorTensorOpMultiplicandCrosswise<16, 64>>::value,
              "half B shared layout");
static_assert(std::is_same<Int8Mma::IteratorA,
                           PredicatedTileAccessIterator<
                               MatrixShape<64, 64>, int8_t, cutlass::layout::RowMajor, 1,
                               PitchLinearWarpRakedThreadMap<PitchLinearShape<64, 64>, 256, PitchLinearShape<4, 8>, 16>,
                               Array<int8_t, 16>>>::value,
              "int8 A iterator");
static_assert(std::is_same<Int8Mma::IteratorB,
                           PredicatedTileAccessIterator<MatrixShape<64, 512>, int8_t, cutlass::layout::ColumnMajor, 0,
                                                        PitchLinearWarpRakedThreadMap<PitchLinearShape<64, 512>, 256,
                                                                                      PitchLinearShape<4, 8>, 16>,
                                                        Array<int8_t, 16>>>::value,
              "int8 B iterator");
static_assert(
    std::is_same<Int8Mma::SmemIteratorA::Layout, cutlass::layout::RowMajorTensorOpMultiplicandCrosswise<8, 64>>::value,
    "int8 A shared layout");
static_assert(std::is_same<Int8Mma::SmemIteratorB::Layout,
                           cutlass::layout::ColumnMajorTensorOpMultiplicandCrosswise<8, 64>>::value,
              "int8 B shared layout");
static_assert(sizeof(HalfMma::SharedStorage) == 122880 && sizeof(Int8Mma::SharedStorage) == 110592,
              "3 stages of a 64 × 64 A tile and a 64 × kN B tile");
static_assert(HalfMma::kCacheOpA == cutlass::arch::CacheOperation::Global &&
                  Int8Mma::kCacheOpB == cutlass::arch::CacheOperation::Global,
              "operand copies bypass L1");
}  // namespace checks

template <class Mma>
struct TileGemm {
    using ElementA = typename Mma::IteratorA::Element;
    using ElementB = typename Mma::IteratorB::Element;
    using Shape = typename Mma::Shape;
    using ParamsA = typename Mma::IteratorA::Params;
    using ParamsB = typename Mma::IteratorB::Params;
    static_assert(sizeof(ParamsA) == sizeof(IteratorParams) && sizeof(ParamsB) == sizeof(IteratorParams),
                  "the iterator parameters have the layout both builds carry");
    using SharedStorage = typename Mma::SharedStorage;
    using FragmentC = typename Mma::FragmentC;
    static constexpr int kThreads = 32 * Mma::WarpCount::kCount;

    static ParamsA params_A(int64_t stride) { return ParamsA(typename Mma::IteratorA::Layout(stride)); }
    static ParamsB params_B(int64_t stride) { return ParamsB(typename Mma::IteratorB::Layout(stride)); }

    // accum = A[row_offset …, 0 … K) × B[0 … K, column_offset …) of the problem.
    __device__ static void multiply(SharedStorage& storage, GemmSize problem, const ParamsA& params_a,
                                    TensorRef<const ElementA> ref_a, int row_offset, const ParamsB& params_b,
                                    TensorRef<const ElementB> ref_b, int column_offset, FragmentC& accum, int thread,
                                    int warp, int lane) {
#if defined(__CUDA_ARCH__) && __CUDA_ARCH__ >= 800
        typename Mma::IteratorA iterator_a(params_a, const_cast<ElementA*>(ref_a.data), {problem.m, problem.k}, thread,
                                           {row_offset, 0});
        typename Mma::IteratorB iterator_b(params_b, const_cast<ElementB*>(ref_b.data), {problem.k, problem.n}, thread,
                                           {0, column_offset});
        Mma mma(storage, thread, warp, lane);
        accum.clear();
        mma((problem.k + Shape::kK - 1) / Shape::kK, accum, iterator_a, iterator_b, accum);
#else
        (void)storage, (void)problem, (void)params_a, (void)ref_a, (void)row_offset, (void)params_b, (void)ref_b;
        (void)column_offset, (void)accum, (void)thread, (void)warp, (void)lane;
        __trap();
#endif
    }
};

}  // namespace lstm_tc
