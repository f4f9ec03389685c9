// The one header of the library that knows the backend. Kernels include it and
// are written once against CUDA's API; here live the CUDA headers or the CPU
// execution layer, the architecture test, and the instructions that exist only
// as inline PTX, each with its CPU twin.
#pragma once
#if !defined(TESK_LIBRARY_SOURCE) && !defined(TESK_TEST_KERNELS)
#error "lib/device.cuh is private to libtesk (and the tests' own kernels)"
#endif

#include <cuda_fp16.h>
#include <cuda_runtime.h>
#include <stdint.h>

#if defined(__CUDACC__)
#define TESK_CUDA 1
#else
#define TESK_CUDA 0
#endif

// Whether the code runs on (or is compiled for) compute capability `arch` or
// newer, e.g. arch_at_least(800). Folds to a constant in device code of the cuda
// build; the current device's capability in the cpu build.
__host__ __device__ __forceinline__ bool arch_at_least(int arch) {
#if TESK_CUDA
#if defined(__CUDA_ARCH__)
    return __CUDA_ARCH__ >= arch;
#else
    return (void)arch, false;
#endif
#else
    return simt::current_arch() >= arch;
#endif
}

// The block's dynamic shared memory (declared unsized and 16-byte aligned).
template <class T>
__device__ __forceinline__ T* dynamic_shared_memory() {
#if TESK_CUDA
    extern __shared__ __align__(16) unsigned char tesk_dynamic_shared[];
    return reinterpret_cast<T*>(tesk_dynamic_shared);
#else
    return static_cast<T*>(simt::dynamic_shared_memory());
#endif
}

// Approximate single-precision instructions, subnormals flushed (the CPU twins
// state their error bounds).
__device__ __forceinline__ float ex2_approx(float x) {
#if TESK_CUDA
    float y;
    asm("ex2.approx.ftz.f32 %0, %1;" : "=f"(y) : "f"(x));
    return y;
#else
    return simt::approx::ex2(x);
#endif
}

__device__ __forceinline__ float lg2_approx(float x) {
#if TESK_CUDA
    float y;
    asm("lg2.approx.ftz.f32 %0, %1;" : "=f"(y) : "f"(x));
    return y;
#else
    return simt::approx::lg2(x);
#endif
}

__device__ __forceinline__ float rcp_approx(float x) {
#if TESK_CUDA
    float y;
    asm("rcp.approx.ftz.f32 %0, %1;" : "=f"(y) : "f"(x));
    return y;
#else
    return simt::approx::rcp(x);
#endif
}

__device__ __forceinline__ float div_approx(float a, float b) {
#if TESK_CUDA
    float y;
    asm("div.approx.ftz.f32 %0, %1, %2;" : "=f"(y) : "f"(a), "f"(b));
    return y;
#else
    return simt::approx::div(a, b);
#endif
}

// Hardware tanh, compute capability 7.5 and newer; issued without a flush.
__device__ __forceinline__ float tanh_approx(float x) {
#if TESK_CUDA
#if defined(__CUDA_ARCH__) && __CUDA_ARCH__ >= 750
    float y;
    asm("tanh.approx.f32 %0, %1;" : "=f"(y) : "f"(x));
    return y;
#else
    return (void)x, __trap(), 0.0f;
#endif
#else
    if (simt::current_arch() < 750) simt::trap("tanh.approx.f32 needs compute capability 7.5");
    return simt::approx::tanh(x);
#endif
}

// Sum over the lanes of mask with the 8.x warp reduction (redux.sync); only
// valid where arch_at_least(800), elsewhere a trap.
__device__ __forceinline__ unsigned reduce_add_sync_8x(unsigned mask, unsigned value) {
#if TESK_CUDA
#if defined(__CUDA_ARCH__) && __CUDA_ARCH__ >= 800
    return __reduce_add_sync(mask, value);
#else
    return (void)mask, (void)value, __trap(), 0u;
#endif
#else
    return __reduce_add_sync(mask, value);
#endif
}
