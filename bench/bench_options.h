// Command-line options shared by the benchmarks: `--steps N` (timesteps per
// chunk or sequence, where a benchmark walks a recurrence), `--repetitions R`,
// `--device D`, `--filter TEXT` (only the cases whose name holds TEXT), and for
// the benchmarks that offer them `--batch B` and `--layer-size H`. bench/profile_shapes.py uses them to run each launcher once
// over fewer steps on every emulated device.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <cuda_runtime.h>

namespace tesk_bench {

struct Options {
    int steps;
    int repetitions;
    int batch;       // 0: not an option of this benchmark
    int layer_size;  // 0: not an option of this benchmark
    const char* filter = "";

    bool selects(const char* name) const { return std::strstr(name, filter) != nullptr; }

    Options(int argc, char** argv, int default_steps, int default_repetitions, int default_batch = 0,
            int default_layer_size = 0)
        : steps(default_steps), repetitions(default_repetitions), batch(default_batch),
          layer_size(default_layer_size) {
        for (int i = 1; i < argc; ++i) {
            const bool has_value = i + 1 < argc;
            if (has_value && std::strcmp(argv[i], "--steps") == 0) {
                steps = std::atoi(argv[++i]);
            } else if (has_value && std::strcmp(argv[i], "--repetitions") == 0) {
                repetitions = std::atoi(argv[++i]);
            } else if (has_value && batch != 0 && std::strcmp(argv[i], "--batch") == 0) {
                batch = std::atoi(argv[++i]);
            } else if (has_value && layer_size != 0 && std::strcmp(argv[i], "--layer-size") == 0) {
                layer_size = std::atoi(argv[++i]);
            } else if (has_value && std::strcmp(argv[i], "--filter") == 0) {
                filter = argv[++i];
            } else if (has_value && std::strcmp(argv[i], "--device") == 0) {
                const char* device = argv[++i];
                if (cudaSetDevice(std::atoi(device)) != cudaSuccess) fail("no device", device);
            } else {
                fail("usage: [--steps N] [--repetitions R] [--device D] [--filter TEXT] [--batch B] [--layer-size H]; unknown",
                     argv[i]);
            }
        }
        if (steps < 1 || repetitions < 1 || batch < 0 || layer_size < 0) fail("sizes must be positive", "");
    }

private:
    [[noreturn]] static void fail(const char* why, const char* what) {
        std::fprintf(stderr, "%s %s\n", why, what);
        std::exit(2);
    }
};

}  // namespace tesk_bench
