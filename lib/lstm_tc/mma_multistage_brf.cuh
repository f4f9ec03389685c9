// MmaMultistageBrf: the library's threadblock mainloop for the int8 LSTM of 384
// units (cuda build), built from CUTLASS's iterators, shared layouts and warp-level
// tensor-op MMA. Unlike CUTLASS's MmaMultistage, which streams both operands through
// the shared-memory pipeline for every tile, it keeps B (the weights) in registers:
//
//   load_weights, once per launch: the block's K × 128 weight slice in K-blocks of
//     128 rows, each copied global → shared (cp.async, 16 bytes) into staging buffer
//     j mod StagesB while the previous K-block's fragments are loaded into registers
//     (2 buffers: issue j + 1, wait for all; 3 buffers: issue j + 2, wait for all but
//     the newest), then held for the rest of the launch (KBlocks × 4 k-steps × the
//     warp's B fragment: 192 registers for 6 K-blocks);
//   operator(), per tile: only A moves through shared memory. Its KBlocks K-blocks go
//     into the StagesA stages, StagesA − 1 issued before the loop and the rest during
//     it (later issues are masked); before K-block j is consumed at most StagesA − 2
//     copy groups stay outstanding and the block synchronises; each k-step loads the
//     warp's A fragment and issues the warp MMA with B from registers.
//
// The shared storage is a union of the weight staging buffers and the A stages.
// Template parameters are MmaMultistage's, with the stage count replaced by
// (StagesA, StagesB, KBlocksInRegisters).
#pragma once
#if !defined(TESK_LIBRARY_SOURCE)
#error "lib/lstm_tc/mma_multistage_brf.cuh is private to libtesk"
#endif
#include <cutlass/aligned_buffer.h>
#include <cutlass/arch/memory_sm80.h>
#include <cutlass/cutlass.h>
#include <cutlass/gemm/gemm.h>
#include <cutlass/gemm/threadblock/default_mma.h>
#include <cutlass/gemm/threadblock/default_mma_core_sm80.h>
#include <cutlass/matrix_shape.h>
#include <cutlass/transform/threadblock/predicated_tile_access_iterator.h>

#include <type_traits>

#include "common.cuh"

namespace cutlass {
namespace gemm {
namespace threadblock {

template <typename Shape_, typename IteratorA_, typename SmemIteratorA_, arch::CacheOperation::Kind CacheOpA,
          typename IteratorB_, typename SmemIteratorB_, arch::CacheOperation::Kind CacheOpB, typename ElementC_,
          typename LayoutC_, typename Policy_, int StagesA, int StagesB, int KBlocksInRegisters,
          SharedMemoryClearOption SharedMemoryClear = SharedMemoryClearOption::kNone>
class MmaMultistageBrf {
public:
    using Shape = Shape_;
    using IteratorA = IteratorA_;
    using IteratorB = IteratorB_;
    using SmemIteratorA = SmemIteratorA_;
    using SmemIteratorB = SmemIteratorB_;
    using ElementC = ElementC_;
    using LayoutC = LayoutC_;
    using Policy = Policy_;
    using Operator = typename Policy::Operator;
    using FragmentC = typename Operator::FragmentC;
    using WarpGemm = typename Operator::Shape;
    using WarpCount = GemmShape<Shape::kM / WarpGemm::kM, Shape::kN / WarpGemm::kN, Shape::kK / WarpGemm::kK>;
    static int const kWarpGemmIterations = WarpGemm::kK / Operator::Policy::MmaShape::kK;
    static int const kStagesA = StagesA;
    static int const kStagesB = StagesB;
    static int const kKBlocks = KBlocksInRegisters;
    static_assert(WarpCount::kM == 1 && WarpCount::kK == 1, "warps lie side by side along N");
    static_assert(StagesB == 2 || StagesB == 3, "two or three weight staging buffers");
    static_assert(StagesA >= KBlocksInRegisters, "the whole A panel of a tile is in flight at once");
    static_assert(SharedMemoryClear == SharedMemoryClearOption::kNone, "no clearing of shared memory");

    using TensorRefA = TensorRef<typename Operator::ElementA, typename Operator::LayoutA>;
    using TensorRefB = TensorRef<typename Operator::ElementB, typename Operator::LayoutB>;
    using ShapeA = MatrixShape<Shape::kM, Shape::kK * StagesA>;
    using ShapeB = MatrixShape<Shape::kK * StagesB, Shape::kN>;

    union SharedStorage {
        AlignedBuffer<typename Operator::ElementB, ShapeB::kCount> operand_B;  // weight staging
        AlignedBuffer<typename Operator::ElementA, ShapeA::kCount> operand_A;  // A stages

        CUTLASS_DEVICE TensorRefA operand_A_ref() {
            return TensorRefA{operand_A.data(), Operator::LayoutA::packed({ShapeA::kRow, ShapeA::kColumn})};
        }
        CUTLASS_DEVICE TensorRefB operand_B_ref() {
            return TensorRefB{operand_B.data(), Operator::LayoutB::packed({ShapeB::kRow, ShapeB::kColumn})};
        }
    };

private:
    using WeightFragment = typename Operator::TransformedFragmentB;

    SharedStorage& storage_;
    int thread_, warp_n_, lane_;
    Operator warp_mma_;
    WeightFragment weights_[KBlocksInRegisters][kWarpGemmIterations];

    // Issues the global → shared copies of one K-block of B into staging buffer `buffer`,
    // masked (no transfer) when valid is false, and commits them as one group.
    CUTLASS_DEVICE void issue_weight_block(IteratorB& iterator, int buffer, bool valid) {
        SmemIteratorB smem_iterator(storage_.operand_B_ref(), thread_);
        smem_iterator.add_tile_offset({buffer, 0});
        iterator.clear_mask(!valid);
        iterator.set_iteration_index(0);
        CUTLASS_PRAGMA_UNROLL
        for (int j = 0; j < IteratorB::ThreadMap::Iterations::kCount; ++j) {
            auto* destination = reinterpret_cast<typename IteratorB::AccessType*>(smem_iterator.get());
            CUTLASS_PRAGMA_UNROLL
            for (int v = 0; v < IteratorB::kAccessesPerVector; ++v) {
                int const kSourceBytes = sizeof_bits<typename IteratorB::Element>::value *
                                         IteratorB::ThreadMap::kElementsPerAccess / IteratorB::kAccessesPerVector / 8;
                arch::cp_async<kSourceBytes, CacheOpB>(destination + v, iterator.get(), iterator.valid());
                ++iterator;
            }
            ++smem_iterator;
        }
        iterator.add_tile_offset({1, 0});
        arch::cp_async_fence();
    }

    // The warp's B fragments of K-block `block` from staging buffer `buffer` into registers.
    CUTLASS_DEVICE void load_weight_fragments(int block, int buffer) {
        typename Operator::IteratorB warp_iterator(storage_.operand_B_ref(), lane_);
        warp_iterator.add_tile_offset({kWarpGemmIterations * buffer, warp_n_});
        CUTLASS_PRAGMA_UNROLL
        for (int k = 0; k < kWarpGemmIterations; ++k) {
            typename Operator::FragmentB loaded;
            warp_iterator.set_kgroup_index(k);
            warp_iterator.load(loaded);
            ++warp_iterator;
            weights_[block][k] = loaded;
        }
    }

    // Issues the copies of one K-block of A into stage `stage` and commits them.
    CUTLASS_DEVICE void issue_a_block(IteratorA& iterator, int stage, bool valid) {
        SmemIteratorA smem_iterator(storage_.operand_A_ref(), thread_);
        smem_iterator.add_tile_offset({0, stage});
        iterator.clear_mask(!valid);
        iterator.set_iteration_index(0);
        CUTLASS_PRAGMA_UNROLL
        for (int j = 0; j < IteratorA::ThreadMap::Iterations::kCount; ++j) {
            auto* destination = reinterpret_cast<typename IteratorA::AccessType*>(smem_iterator.get());
            CUTLASS_PRAGMA_UNROLL
            for (int v = 0; v < IteratorA::kAccessesPerVector; ++v) {
                int const kSourceBytes = sizeof_bits<typename IteratorA::Element>::value *
                                         IteratorA::ThreadMap::kElementsPerAccess / IteratorA::kAccessesPerVector / 8;
                arch::cp_async<kSourceBytes, CacheOpA>(destination + v, iterator.get(), iterator.valid());
                ++iterator;
            }
            ++smem_iterator;
        }
        iterator.add_tile_offset({0, 1});
        arch::cp_async_fence();
    }

public:
    CUTLASS_DEVICE MmaMultistageBrf(SharedStorage& storage, int thread, int warp, int lane)
        : storage_(storage), thread_(thread), warp_n_(warp % WarpCount::kN), lane_(lane) {}

    // Once per launch: the weight prologue (iterator at K = 0 of the block's columns).
    CUTLASS_DEVICE void load_weights(IteratorB iterator) {
        constexpr int kAhead = StagesB - 1;  // K-blocks in flight beside the one being loaded
        CUTLASS_PRAGMA_UNROLL
        for (int j = 0; j < kAhead; ++j) issue_weight_block(iterator, j, j < kKBlocks);
        arch::cp_async_wait<kAhead - 1>();
        __syncthreads();
        CUTLASS_PRAGMA_UNROLL
        for (int j = 0; j < kKBlocks; ++j) {
            issue_weight_block(iterator, (j + kAhead) % StagesB, j + kAhead < kKBlocks);
            load_weight_fragments(j, j % StagesB);
            arch::cp_async_wait<kAhead - 1>();
            __syncthreads();
        }
        arch::cp_async_wait<0>();
        __syncthreads();
    }

    // Per tile: accum += A panel (iterator at K = 0 of the tile's rows) × resident weights.
    CUTLASS_DEVICE void operator()(IteratorA iterator, FragmentC& accum) {
        CUTLASS_PRAGMA_UNROLL
        for (int stage = 0; stage < StagesA - 1; ++stage) issue_a_block(iterator, stage, stage < kKBlocks);
        CUTLASS_PRAGMA_UNROLL
        for (int j = 0; j < kKBlocks; ++j) {
            const int ahead = j + StagesA - 1;
            issue_a_block(iterator, ahead % StagesA, ahead < kKBlocks);
            arch::cp_async_wait<StagesA - 2>();
            __syncthreads();
            typename Operator::IteratorA warp_iterator(storage_.operand_A_ref(), lane_);
            warp_iterator.add_tile_offset({0, kWarpGemmIterations * (j % StagesA)});
            CUTLASS_PRAGMA_UNROLL
            for (int k = 0; k < kWarpGemmIterations; ++k) {
                typename Operator::FragmentA loaded_a;
                warp_iterator.set_kgroup_index(k);
                warp_iterator.load(loaded_a);
                ++warp_iterator;
                typename Operator::TransformedFragmentA a;
                WeightFragment b;
                warp_mma_.transform(a, b, loaded_a, weights_[j][k]);
                warp_mma_(accum, a, b, accum);
            }
        }
        arch::cp_async_wait<0>();
        __syncthreads();  // the next tile's copies overwrite these stages
    }
};

}  // namespace threadblock
}  // namespace gemm
}  // namespace cutlass

namespace lstm_tc {

// The two forms of the 384 layer: 32 × 128 × 128 threadblock tiles, 4 warps of
// 32 × 32 × 128, mma 16 × 8 × 32 with saturation; 6 A stages, 2 (interleaved) or 3
// (row-major) weight staging buffers, 6 K-blocks in registers.
template <bool Interleaved>
struct DefaultLstmBrfMma {
    using LayoutA = typename std::conditional<Interleaved, cutlass::layout::ColumnMajorInterleaved<32>,
                                              cutlass::layout::RowMajor>::type;
    using LayoutB = typename std::conditional<Interleaved, cutlass::layout::RowMajorInterleaved<32>,
                                              cutlass::layout::ColumnMajor>::type;
    using LayoutC = typename std::conditional<Interleaved, cutlass::layout::ColumnMajorInterleaved<32>,
                                              cutlass::layout::RowMajor>::type;
    using ThreadblockShape = cutlass::gemm::GemmShape<32, 128, 128>;
    using Core = cutlass::gemm::threadblock::DefaultMmaCore<
        ThreadblockShape, cutlass::gemm::GemmShape<32, 32, 128>, cutlass::gemm::GemmShape<16, 8, 32>, int8_t, LayoutA,
        int8_t, LayoutB, int32_t, LayoutC, cutlass::arch::OpClassTensorOp, 6, cutlass::arch::OpMultiplyAddSaturate,
        false, cutlass::arch::CacheOperation::Global, cutlass::arch::CacheOperation::Global>;
    using IteratorA = cutlass::transform::threadblock::PredicatedTileAccessIterator<
        cutlass::MatrixShape<ThreadblockShape::kM, ThreadblockShape::kK>, int8_t, LayoutA, 1,
        typename Core::IteratorThreadMapA, cutlass::Array<int8_t, 16>>;
    using IteratorB = cutlass::transform::threadblock::PredicatedTileAccessIterator<
        cutlass::MatrixShape<ThreadblockShape::kK, ThreadblockShape::kN>, int8_t, LayoutB, 0,
        typename Core::IteratorThreadMapB, cutlass::Array<int8_t, 16>>;
    using type = cutlass::gemm::threadblock::MmaMultistageBrf<
        typename Core::Shape, IteratorA, typename Core::SmemIteratorA, cutlass::arch::CacheOperation::Global, IteratorB,
        typename Core::SmemIteratorB, cutlass::arch::CacheOperation::Global, int32_t, LayoutC, typename Core::MmaPolicy,
        6, Interleaved ? 2 : 3, 6>;
};

template <bool Interleaved>
using LstmBrfMma = typename DefaultLstmBrfMma<Interleaved>::type;

// Compile-time checks that the default core yields the components the two forms
// are built from: their thread maps, shared layouts and shared-storage sizes.
namespace checks {
using cutlass::layout::PitchLinearShape;
using cutlass::transform::PitchLinearWarpRakedThreadMap;
using Panels = DefaultLstmBrfMma<true>;
using Rows = DefaultLstmBrfMma<false>;
static_assert(
    std::is_same<Panels::Core::IteratorThreadMapA,
                 PitchLinearWarpRakedThreadMap<PitchLinearShape<1024, 4>, 128, PitchLinearShape<32, 1>, 16>>::value,
    "interleaved A thread map");
static_assert(
    std::is_same<Panels::Core::IteratorThreadMapB,
                 PitchLinearWarpRakedThreadMap<PitchLinearShape<4096, 4>, 128, PitchLinearShape<32, 1>, 16>>::value,
    "interleaved B thread map");
static_assert(
    std::is_same<Rows::Core::IteratorThreadMapA,
                 PitchLinearWarpRakedThreadMap<PitchLinearShape<128, 32>, 128, PitchLinearShape<8, 4>, 16>>::value,
    "row-major A thread map");
static_assert(
    std::is_same<Rows::Core::IteratorThreadMapB,
                 PitchLinearWarpRakedThreadMap<PitchLinearShape<128, 128>, 128, PitchLinearShape<8, 4>, 16>>::value,
    "row-major B thread map");
static_assert(
    std::is_same<Panels::Core::SmemLayoutA, cutlass::layout::RowMajorTensorOpMultiplicandCrosswise<8, 32>>::value &&
        std::is_same<Panels::Core::SmemLayoutB,
                     cutlass::layout::ColumnMajorTensorOpMultiplicandCrosswise<8, 32>>::value,
    "interleaved shared layouts");
static_assert(
    std::is_same<Rows::Core::SmemLayoutA, cutlass::layout::RowMajorTensorOpMultiplicandCrosswise<8, 128>>::value &&
        std::is_same<Rows::Core::SmemLayoutB, cutlass::layout::ColumnMajorTensorOpMultiplicandCrosswise<8, 128>>::value,
    "row-major shared layouts");
static_assert(std::is_same<Panels::Core::SmemIteratorA::ThreadMap,
                           cutlass::transform::TransposePitchLinearThreadMap<Panels::Core::IteratorThreadMapA,
                                                                             PitchLinearShape<2, 16>>>::value,
              "interleaved A copies into shared memory through the transposed thread map");
static_assert(sizeof(LstmBrfMma<true>::SharedStorage) == 32768 && sizeof(LstmBrfMma<false>::SharedStorage) == 49152,
              "2 or 3 weight staging buffers of 16384 bytes over 6 A stages of 4096");
}  // namespace checks

// The kernel's calls on the mainloop: the weight prologue and one tile.
template <class Mma>
class BrfGemm {
public:
    using ParamsA = typename Mma::IteratorA::Params;
    using ParamsB = typename Mma::IteratorB::Params;
    static_assert(sizeof(ParamsA) == sizeof(IteratorParams) && sizeof(ParamsB) == sizeof(IteratorParams),
                  "the iterator parameters have the layout both builds carry");
    using SharedStorage = typename Mma::SharedStorage;
    using FragmentC = typename Mma::FragmentC;

    static ParamsA params_A(int64_t stride) { return ParamsA(typename Mma::IteratorA::Layout(stride)); }
    static ParamsB params_B(int64_t stride) { return ParamsB(typename Mma::IteratorB::Layout(stride)); }

    __device__ BrfGemm(SharedStorage& storage, int thread, int warp, int lane)
        : mma_(storage, thread, warp, lane), thread_(thread) {}

    __device__ void load_weights(const ParamsB& params, TensorRef<const int8_t> ref, GemmSize problem,
                                 int column_offset) {
#if defined(__CUDA_ARCH__) && __CUDA_ARCH__ >= 800
        mma_.load_weights(typename Mma::IteratorB(params, const_cast<int8_t*>(ref.data), {problem.k, problem.n},
                                                  thread_, {0, column_offset}));
#else
        (void)params, (void)ref, (void)problem, (void)column_offset;
        __trap();  // compute capability 7.x is refused by the launcher
#endif
    }

    __device__ void operator()(const ParamsA& params, TensorRef<const int8_t> ref, GemmSize problem, int row_offset,
                               FragmentC& accum) {
#if defined(__CUDA_ARCH__) && __CUDA_ARCH__ >= 800
        accum.clear();
        mma_(typename Mma::IteratorA(params, const_cast<int8_t*>(ref.data), {problem.m, problem.k}, thread_,
                                     {row_offset, 0}),
             accum);
#else
        (void)params, (void)ref, (void)problem, (void)row_offset, (void)accum;
        __trap();
#endif
    }

private:
    Mma mma_;
    int thread_;
};

}  // namespace lstm_tc
