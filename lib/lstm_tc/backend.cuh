// The backend-specific half of the tensor-core LSTMs, in one place: the GEMM
// mainloops and the kernel entry. The cuda build takes CUTLASS's MmaMultistage and
// the library's MmaMultistageBrf, entered through cutlass::Kernel; the cpu build
// takes the portable mainloops of portable_mma.cuh, with the same shapes,
// fragments and shared-memory sizes. The entry and everything else in the two
// units is shared source.
//
// Both builds see, in namespace lstm_tc:
//   half_t, GemmShape<M, N, K>          operand type and shape type of the mainloops
//   LstmMma<Element, Accumulator, ThreadblockShape, WarpShape>
//                                       the mainloop of host_cutlass_lstm
//   TileGemm<Mma>                       its call: multiply(storage, problem, A, B, accum, …)
//   LstmBrfMma<Interleaved>             the register-resident mainloop of the 384 layer
//   BrfGemm<Mma>                        its calls: load_weights(…) once, operator()(…) per tile
//   kernel_entry<Operator>()            the __global__ entry running Operator (one source, below)
#pragma once
#if !defined(TESK_LIBRARY_SOURCE)
#error "lib/lstm_tc/backend.cuh is private to libtesk"
#endif
#include <cuda/atomic>
#include <cuda/barrier>

#include "device.cuh"
#include "common.cuh"

#if TESK_CUDA
#include "cutlass_mma.cuh"
#include "mma_multistage_brf.cuh"
#else
#include "portable_mma.cuh"

namespace lstm_tc {

template <class E, class A, class ThreadblockShape, class WarpShape>
using LstmMma = PortableMmaMultistage<E, A, ThreadblockShape, WarpShape>;

template <class Mma>
using TileGemm = Mma;

// 32 × 128 × 128 threadblock tiles of 4 warps (32 × 32), 6 K-blocks in registers;
// 6 A stages; 2 (interleaved) or 3 (row-major) weight staging buffers.
template <bool Interleaved>
using LstmBrfMma =
    PortableMmaMultistageBrf<GemmShape<32, 128, 128>, GemmShape<32, 32, 128>, 6, Interleaved ? 2 : 3, 6, Interleaved>;

template <class Mma>
using BrfGemm = Mma;

}  // namespace lstm_tc
#endif

namespace lstm_tc {

// The kernel entry of both builds, in the form of CUTLASS's generic entry: binds
// the dynamic shared memory and runs the kernel operator. Its name and parameter
// record are the same in the two builds (the operators' template arguments and
// Params name no mainloop type), so the cpu build can run the device build's PTX.
template <class Operator>
__global__ void Kernel(typename Operator::Params params) {
    Operator op;
    op(params, *dynamic_shared_memory<typename Operator::SharedStorage>());
}

template <class Operator>
constexpr auto kernel_entry() {
    return &Kernel<Operator>;
}

}  // namespace lstm_tc
