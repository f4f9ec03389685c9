// Host memory passed where a launcher expects device memory: the kernel's access
// is an illegal address, a sticky error that the synchronising launchers print and
// every later call reports until the device is reset. Pinned and registered host
// memory are reached by the device and work. Skipped where a device reaches
// pageable memory.
#include <cmath>
#include <functional>
#include <vector>

#include "support/test_support.h"
#include "tesk.h"

using namespace tesk_test;

namespace {

bool device_reaches_pageable_memory() {
    int device = 0, pageable = 0;
    cudaGetDevice(&device);
    cudaDeviceGetAttribute(&pageable, cudaDevAttrPageableMemoryAccess, device);
    return pageable != 0;
}

struct HostPointerCase {
    const char* what;
    const char* printed;  // what the launcher prints
    std::function<void(__half* device_halves, float* device_floats, __half* host_halves, float* host_floats)> launch;
};

const HostPointerCase kCases[] = {
    {"forward-backward, alpha on the host", "Error - an illegal memory access was encountered \n",
     [](__half*, float* device, __half*, float* host) {
         fwd_bwd_logspace_host(2, 1, 4, host, device, device, device, device, device);
     }},
    {"gate step, gates on the host", "",
     [](__half* device, float*, __half* host, float*) { host_lstm_step_f16(nullptr, 1, 4, device, host, device, device); }},
    {"bias + tanh, rows on the host", "",
     [](__half* device, float*, __half* host, float*) { host_bias_tanh_scale_f16(nullptr, 1, 4, host, device, 1.0f); }},
};

TEST(HostPointers, AHostArrayArgumentIsAnIllegalAddressUntilReset) {
    TESK_REQUIRE_DEVICE();
    if (device_reaches_pageable_memory()) GTEST_SKIP() << "the device reaches pageable host memory";
    for (const HostPointerCase& c : kCases) {
        SCOPED_TRACE(c.what);
        std::vector<__half> host_halves = to_half(std::vector<float>(64, 0.5f));
        std::vector<float> host_floats(64, 0.5f);
        {
            DeviceBuffer<__half> halves(host_halves);
            DeviceBuffer<float> floats(host_floats);
            StdoutCapture capture;
            c.launch(halves.get(), floats.get(), host_halves.data(), host_floats.data());
            EXPECT_EQ(capture.text(), c.printed);
            EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorIllegalAddress);
            EXPECT_EQ(cudaGetLastError(), cudaErrorIllegalAddress);
            EXPECT_EQ(cudaGetLastError(), cudaErrorIllegalAddress) << "sticky";
        }
        ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
        (void)cudaGetLastError();  // the buffers' frees after the failure
    }
}

// x = 2 · tanh(x + bias) with x = 0.5, bias = 0.25, on two rows in host memory.
void expect_bias_tanh_reaches(__half* rows) {
    for (int i = 0; i < 8; ++i) rows[i] = __float2half(0.5f);
    DeviceBuffer<__half> bias(to_half(std::vector<float>(4, 0.25f)));
    host_bias_tanh_scale_f16(nullptr, 2, 4, rows, bias.get(), 2.0f);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    for (int i = 0; i < 8; ++i) EXPECT_NEAR(__half2float(rows[i]), 2.0 * std::tanh(0.75), 4e-3) << i;
}

TEST(HostPointers, PinnedHostMemoryIsReachedByTheDevice) {
    TESK_REQUIRE_DEVICE();
    __half* rows = nullptr;
    ASSERT_EQ(cudaMallocHost(&rows, 8 * sizeof(__half)), cudaSuccess);
    expect_bias_tanh_reaches(rows);
    EXPECT_EQ(cudaFreeHost(rows), cudaSuccess);
}

// Registered for the launch and unregistered after; a range is registered once.
TEST(HostPointers, RegisteredHostMemoryIsReachedByTheDevice) {
    TESK_REQUIRE_DEVICE();
    std::vector<__half> rows(8);
    ASSERT_EQ(cudaHostRegister(rows.data(), rows.size() * sizeof(__half), cudaHostRegisterDefault), cudaSuccess);
    EXPECT_EQ(cudaHostRegister(rows.data() + 4, sizeof(__half), cudaHostRegisterDefault),
              cudaErrorHostMemoryAlreadyRegistered);
    (void)cudaGetLastError();
    expect_bias_tanh_reaches(rows.data());
    EXPECT_EQ(cudaHostUnregister(rows.data()), cudaSuccess);
    EXPECT_EQ(cudaHostUnregister(rows.data()), cudaErrorHostMemoryNotRegistered);
    (void)cudaGetLastError();
}

}  // namespace
