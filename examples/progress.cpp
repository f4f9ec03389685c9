#include "progress.h"

#include <unistd.h>

#include <cstdio>

namespace {
constexpr double kQuietSeconds = 3.0;    // runs shorter than this show no progress
constexpr double kLogIntervalSeconds = 5.0;  // spacing of updates when stderr is not a terminal
}  // namespace

Progress::Progress()
    : start_(std::chrono::steady_clock::now()), last_shown_(start_), terminal_(isatty(STDERR_FILENO) != 0) {}

double Progress::seconds_since(std::chrono::steady_clock::time_point since) const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void Progress::update(const std::string& what) {
    const double elapsed = seconds_since(start_);
    if (elapsed < kQuietSeconds) return;
    if (terminal_) {
        std::fprintf(stderr, "\r\033[K[%5.1f s] %s", elapsed, what.c_str());
    } else {
        if (shown_ && seconds_since(last_shown_) < kLogIntervalSeconds) return;
        std::fprintf(stderr, "[%5.1f s] %s\n", elapsed, what.c_str());
    }
    std::fflush(stderr);
    last_shown_ = std::chrono::steady_clock::now();
    shown_ = true;
}

void Progress::finish() {
    if (shown_ && terminal_) std::fprintf(stderr, "\r\033[K");
    shown_ = false;
}
