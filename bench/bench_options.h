// Command-line options shared by the benchmarks: `--steps N` (timesteps per
// chunk or sequence, where a benchmark walks a recurrence), `--repetitions R`
// and `--device D`. The profile runs of tools/gpu_model_bench.sh use them to
// run each launcher once over fewer steps on every emulated device.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <cuda_runtime.h>

namespace tesk_bench {

struct Options {
    int steps;
    int repetitions;

    Options(int argc, char** argv, int default_steps, int default_repetitions)
        : steps(default_steps), repetitions(default_repetitions) {
        for (int i = 1; i < argc; ++i) {
            const bool has_value = i + 1 < argc;
            if (has_value && std::strcmp(argv[i], "--steps") == 0) {
                steps = std::atoi(argv[++i]);
            } else if (has_value && std::strcmp(argv[i], "--repetitions") == 0) {
                repetitions = std::atoi(argv[++i]);
            } else if (has_value && std::strcmp(argv[i], "--device") == 0) {
                const char* device = argv[++i];
                if (cudaSetDevice(std::atoi(device)) != cudaSuccess) fail("no device", device);
            } else {
                fail("usage: [--steps N] [--repetitions R] [--device D]; unknown", argv[i]);
            }
        }
        if (steps < 1 || repetitions < 1) fail("steps and repetitions must be positive", "");
    }

private:
    [[noreturn]] static void fail(const char* why, const char* what) {
        std::fprintf(stderr, "%s %s\n", why, what);
        std::exit(2);
    }
};

}  // namespace tesk_bench
