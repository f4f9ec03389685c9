// include/tesk.h compiles as C++ on its own and beside the CUDA headers, and
// sanity_test needs no device.
#include "tesk.h"
#include <cuda_fp16.h>
#include <cuda_runtime.h>
#include <gtest/gtest.h>

extern "C" int tesk_header_compiles_as_c(void);

TEST(Header, SanityTestReturnsZeroWithoutTouchingTheRuntime) {
    const cudaError_t before = cudaPeekAtLastError();
    EXPECT_EQ(sanity_test(), 0);
    EXPECT_EQ(tesk_header_compiles_as_c(), 0);
    EXPECT_EQ(cudaPeekAtLastError(), before);
}
