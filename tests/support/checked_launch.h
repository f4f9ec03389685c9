// Runs a launch from PTX under one of simt's checkers (SIMT_MEMCHECK,
// SIMT_RACECHECK) and gives its errors and what it printed. A failed launch's
// error is sticky: the caller resets the device when done with its buffers.
#pragma once
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "simt/ptx.h"

namespace tesk_test {

struct CheckedLaunch {
    cudaError_t launch = cudaSuccess, sync = cudaSuccess;
    std::string report;
};

// `launch` enqueues the kernel; `checker` is the environment variable that turns the checker on.
template <class Launch>
CheckedLaunch run_checked(const char* checker, Launch launch) {
    CheckedLaunch result;
    const char* before = std::getenv(checker);
    const std::string saved = before != nullptr ? before : "";
    setenv(checker, "1", 1);
    const simt::Execution previous = simt::set_execution_mode(simt::Execution::Ptx);
    testing::internal::CaptureStderr();
    result.launch = launch();
    result.sync = cudaDeviceSynchronize();
    result.report = testing::internal::GetCapturedStderr();
    simt::set_execution_mode(previous);
    if (before != nullptr) setenv(checker, saved.c_str(), 1);
    else unsetenv(checker);
    return result;
}

}  // namespace tesk_test
