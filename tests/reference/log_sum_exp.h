// log Σ e^v over a non-empty set of values, in double precision, shifted by the
// largest value so that no term overflows.
#pragma once
#include <algorithm>
#include <cmath>
#include <vector>

namespace tesk_reference {

inline double logsumexp(const std::vector<double>& values) {
    const double m = *std::max_element(values.begin(), values.end());
    double sum = 0.0;
    for (double value : values) sum += std::exp(value - m);
    return m + std::log(sum);
}

}  // namespace tesk_reference
