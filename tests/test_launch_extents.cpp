// Launch arithmetic of the launchers that compute a grid or block from sizes:
// sizes near the int limit give the runtime's refused launch, left pending with
// nothing printed and nothing written, never an overflow of the arithmetic.
#include <climits>
#include <functional>

#include "support/test_support.h"
#include "tesk.h"

using namespace tesk_test;

namespace {

struct HugeCase {
    const char* what;
    std::function<void(__half*)> launch;
};

const HugeCase kHugeCases[] = {
    {"gate step, R = INT_MAX: 2^30 rows of blocks",
     [](__half* data) { host_lstm_step_f16(nullptr, INT_MAX, 1, data, data, data, data); }},
    {"convolution window, C = W = 65536: a block of 2^32 threads",
     [](__half* data) { host_window_ntcw_f16(nullptr, 1, 1, 1, 1, 10, 65536, 65536, 1, 1, 1, 1, 1, data, data); }},
    {"bias + tanh, n_cols = INT_MAX: 2^24 columns of blocks",
     [](__half* data) { host_bias_tanh_scale_f16(nullptr, 1, INT_MAX, data, data, 1.0f); }},
    {"tiled transpose, size1 = INT_MAX: 2^26 rows of tiles",
     [](__half* data) { host_transpose_f16(nullptr, data, 1, INT_MAX, 1, 100, 1, 10, 100, 10, 1, data); }},
};

TEST(LaunchExtents, HugeSizesAreRefusedLaunches) {
    TESK_REQUIRE_DEVICE();
    DeviceBuffer<__half> data(to_half(std::vector<float>(4, 5.0f)));
    for (const HugeCase& c : kHugeCases) {
        (void)cudaGetLastError();
        StdoutCapture capture;
        c.launch(data.get());
        EXPECT_EQ(capture.text(), "") << c.what;
        EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration) << c.what;
    }
    EXPECT_EQ(to_float(data.download()), std::vector<float>(4, 5.0f));
}

}  // namespace
