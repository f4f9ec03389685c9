// What the tests of the training launchers share: reading their outputs without
// waiting for the device, and an error left pending by earlier work.
#pragma once
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/refused_launch.h"
#include "support/test_support.h"

namespace tesk_test {

// Reads a buffer on a non-blocking stream, which is not ordered after the
// default stream: on a GPU the values are complete only if the launcher that
// wrote them waited for the device before returning.
template <class T>
std::vector<T> read_back_without_waiting(const DeviceBuffer<T>& buffer) {
    std::vector<T> host(buffer.size());
    cudaStream_t stream = nullptr;
    EXPECT_EQ(cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking), cudaSuccess);
    if (!host.empty()) {
        EXPECT_EQ(cudaMemcpyAsync(host.data(), buffer.get(), host.size() * sizeof(T), cudaMemcpyDeviceToHost, stream),
                  cudaSuccess);
    }
    EXPECT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
    cudaStreamDestroy(stream);
    return host;
}

// The line a training launcher prints for an invalid launch configuration.
inline std::string invalid_configuration_line() {
    return std::string("Error - ") + cudaGetErrorString(cudaErrorInvalidConfiguration) + " \n";
}

}  // namespace tesk_test
