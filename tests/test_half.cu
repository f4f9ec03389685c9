// Half precision as the hardware rounds it: conversions to nearest even with
// subnormals and overflow, and a fused multiply-add rounded once.
#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "device.cuh"
#include "support/test_support.h"

using namespace tesk_test;

namespace {

// Independent oracle: every finite half value, sorted, and rounding of a double
// to the nearest of them (ties to the even bit pattern).
class HalfTable {
public:
    HalfTable() {
        for (unsigned bits = 0; bits < 0x7c00; ++bits) {
            const float value = __half2float(__ushort_as_half(static_cast<unsigned short>(bits)));
            entries_.push_back({value, static_cast<unsigned short>(bits)});
            if (bits != 0) entries_.push_back({-value, static_cast<unsigned short>(bits | 0x8000)});
        }
        std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) { return a.value < b.value; });
    }

    unsigned short round(double x) const {
        const double overflow = 65520.0;  // halfway between 65504 and 2^16 rounds to infinity
        if (x >= overflow) return 0x7c00;
        if (x <= -overflow) return 0xfc00;
        if (x == 0.0) return std::signbit(x) ? 0x8000 : 0;
        if (x > 65504.0) return 0x7bff;
        if (x < -65504.0) return 0xfbff;
        auto above = std::lower_bound(entries_.begin(), entries_.end(), x,
                                      [](const Entry& e, double v) { return e.value < v; });
        if (above->value == x) return above->bits;
        auto below = above - 1;
        const double up = above->value - x, down = x - below->value;
        const unsigned short nearest =
            up != down ? (up < down ? above->bits : below->bits) : ((above->bits & 1) == 0 ? above->bits : below->bits);
        return nearest == 0 && x < 0 ? 0x8000 : nearest;  // a negative value rounding to zero keeps its sign
    }

private:
    struct Entry {
        double value;
        unsigned short bits;
    };
    std::vector<Entry> entries_;
};

const HalfTable& half_table() {
    static const HalfTable table;
    return table;
}

TEST(HalfConversion, RoundsToNearestEvenWithSubnormalsAndOverflow) {
    struct Case {
        float value;
        unsigned short bits;
    };
    const Case cases[] = {
        {1.0f, 0x3c00},          {2049.0f, 0x6800},         {2051.0f, 0x6802},
        {1.0f + 0x1p-11f, 0x3c00}, {1.0f + 3 * 0x1p-11f, 0x3c02}, {65504.0f, 0x7bff},
        {65519.0f, 0x7bff},      {65520.0f, 0x7c00},        {0x1p-24f, 0x0001},
        {0x1p-25f, 0x0000},      {0x1.8p-24f, 0x0002},      {0x1p-14f, 0x0400},
        {-0x1p-25f, 0x8000},     {1e-30f, 0x0000},          {-2.5f, 0xc100},
        {std::numeric_limits<float>::infinity(), 0x7c00},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(half_bits(__float2half(c.value)), c.bits) << c.value;
        EXPECT_EQ(half_bits(__double2half(double(c.value))), c.bits) << "from double, " << c.value;
        EXPECT_EQ(half_table().round(double(c.value)), c.bits) << "oracle, " << c.value;
    }
    // Directly from double: 1 + 2^-11 + 2^-40 lies above the tie that a float would round it to.
    EXPECT_EQ(half_bits(__double2half(1.0 + 0x1p-11 + 0x1p-40)), 0x3c01);
    EXPECT_TRUE(std::isnan(__half2float(__float2half(std::nanf("")))));
    for (unsigned bits = 0; bits < 0x7c00; ++bits) {  // every finite half survives the round trip
        const __half h = __ushort_as_half(static_cast<unsigned short>(bits));
        ASSERT_EQ(half_bits(__float2half(__half2float(h))), bits);
    }
}

__global__ void half_fma(const __half* a, const __half* b, const __half* c, __half* out, int n) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) out[i] = __hfma(a[i], b[i], c[i]);
}

class HalfFma : public PerArchitecture {};

// Operands in [1/2, 2) and addends down to 2^-24 keep a·b + c exact in double, so rounding that double
// directly to half is the correctly rounded result. Rounding through single
// precision first would differ on some of these triples; the set contains such
// cases, so a twice-rounded implementation fails.
TEST_P(HalfFma, RoundsOnceToNearestEven) {
    const int n = 100000;
    std::mt19937 random(7);
    std::uniform_int_distribution<int> significand(0, 1023);
    auto operand = [&](int exponent) {
        return __ushort_as_half(static_cast<unsigned short>(((exponent + 15) << 10) | significand(random)));
    };
    std::vector<__half> a(n), b(n), c(n);
    for (int i = 0; i < n; ++i) {
        a[i] = operand(i % 2 - 1);
        b[i] = operand(0);
        c[i] = operand(-(i % 12));
        // A tiny addend that single precision rounds away beside a product near a half tie.
        if (i % 4 == 1) c[i] = __ushort_as_half(static_cast<unsigned short>(1 + i % 3));
        if (i % 3 == 0) c[i] = __hneg(c[i]);
    }
    // A subnormal result is kept, not flushed: 2^-14 · 2^-1 + 2^-24.
    a[0] = __float2half(0x1p-14f);
    b[0] = __float2half(0.5f);
    c[0] = __float2half(0x1p-24f);
    // A tiny product beside ±32768 (the exact sum needs more bits than a double
    // holds), and a product with a subnormal factor beside ±2^-10.
    for (int i = 1; i <= 4; ++i) {
        a[i] = __ushort_as_half(0x0401);  // 2^-14 · (1 + 2^-10)
        b[i] = __ushort_as_half(i <= 2 ? 0x0403 : 0x0001);
        c[i] = __ushort_as_half(static_cast<unsigned short>((i <= 2 ? 0x7800 : 0x1400) | (i % 2 ? 0 : 0x8000)));
    }
    DeviceBuffer<__half> da(a), db(b), dc(c), out(n);
    const __half* pa = da.get();
    const __half* pb = db.get();
    const __half* pc = dc.get();
    __half* po = out.get();
    int count = n;
    void* pointers[] = {&pa, &pb, &pc, &po, &count};
    ASSERT_EQ(cudaLaunchKernel(half_fma, dim3((n + 255) / 256), dim3(256), pointers, 0, 0), cudaSuccess);
    const std::vector<__half> result = out.download();
    int twice_rounded_differs = 0;
    for (int i = 0; i < n; ++i) {
        const double exact = double(__half2float(a[i])) * double(__half2float(b[i])) + double(__half2float(c[i]));
        ASSERT_EQ(half_bits(result[i]), half_table().round(exact)) << "triple " << i;
        const float single = std::fma(__half2float(a[i]), __half2float(b[i]), __half2float(c[i]));
        twice_rounded_differs += half_bits(__float2half(single)) != half_table().round(exact);
    }
    EXPECT_EQ(half_bits(result[0]), 0x0201);  // 513 · 2^-24
    EXPECT_GT(twice_rounded_differs, 0) << "the data must contain double-rounding cases";
}

TESK_INSTANTIATE_PER_ARCHITECTURE(HalfFma);

}  // namespace
