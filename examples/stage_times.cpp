// Stage timing: the device is synchronised before and after each stage, so that a
// stage's time covers its work on every backend (the cpu backend runs launches
// synchronously, a GPU queues them).
#include "stage_times.h"

#include <chrono>

#include "device_array.h"

void StageTimes::measure(const std::string& name, const std::function<void()>& stage) {
    progress_.update(part_ + ": " + name);
    check_cuda(cudaDeviceSynchronize(), "before " + name);
    const auto start = std::chrono::steady_clock::now();
    stage();
    check_cuda(cudaDeviceSynchronize(), name);
    check_pending_error(name);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    for (Entry& entry : entries_) {
        if (entry.name == name) {
            entry.calls += 1;
            entry.ms += ms;
            return;
        }
    }
    entries_.push_back({name, 1, ms});
}

double StageTimes::total_ms() const {
    double total = 0.0;
    for (const Entry& entry : entries_) total += entry.ms;
    return total;
}

void StageTimes::print(std::FILE* out) const {
    std::fprintf(out, "  %-62s %6s %11s\n", "stage", "calls", "time (ms)");
    for (const Entry& entry : entries_) {
        std::fprintf(out, "  %-62s %6d %11.1f\n", entry.name.c_str(), entry.calls, entry.ms);
    }
    std::fprintf(out, "  %-62s %6s %11.1f\n", "total", "", total_ms());
}
