// tesk-demo: a synthetic basecall through libtesk, end to end, on one device.
//
//   1. Network pass: a small basecaller-shaped network with random weights over a
//      batch of chunks, every layer through the library (demo_network.cpp).
//   2. Decode check: score matrices planted along known random base sequences,
//      with noise, through the CRF beam-search decoder; the reads are aligned to
//      the planted sequences (demo_decode.cpp) and optionally written as FASTQ.
//
// The program uses only include/tesk.h and the CUDA runtime API, so it runs on a
// GPU with the cuda build and on the emulated devices of the cpu build.
// Exit status: 0 success, 1 device or runtime failure, 2 bad command line.
#include <cuda_runtime.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "demo_decode.h"
#include "demo_network.h"
#include "demo_options.h"
#include "device_array.h"
#include "fastq.h"
#include "progress.h"
#include "stage_times.h"

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// Makes device current and returns its description. An index beyond the device
// count sets usage_error instead; no device at all throws DeviceError.
std::string select_device(int device, std::string& usage_error) {
    int count = 0;
    const cudaError_t status = cudaGetDeviceCount(&count);
    if (status != cudaSuccess || count == 0) {
        throw DeviceError(std::string("no CUDA device available (") +
                          (status != cudaSuccess ? cudaGetErrorString(status) : "none found") +
                          "); the cuda build of the demo needs a GPU, the cpu build emulates one");
    }
    if (device >= count) {
        usage_error = "option '--device': there is no device " + std::to_string(device) + " (devices 0 to " +
                      std::to_string(count - 1) + ")";
        return {};
    }
    check_cuda(cudaSetDevice(device), "cudaSetDevice");
    cudaDeviceProp properties;
    check_cuda(cudaGetDeviceProperties(&properties, device), "cudaGetDeviceProperties");
    char description[512];
    std::snprintf(description, sizeof description, "device %d: %s, compute capability %d.%d, %d multiprocessors",
                  device, properties.name, properties.major, properties.minor, properties.multiProcessorCount);
    return description;
}

void report_network(std::FILE* report, const DemoOptions& options, const NetworkSummary& network,
                    const StageTimes& times) {
    std::fprintf(report, "\n== Network pass: %d chunks x %d channels x %d samples -> %d timesteps x %d scores\n",
                 options.chunks, network.signal_channels, network.signal_samples, options.chunk_length,
                 4 * options.states);
    times.print(report);
    std::fprintf(report, "  scores all finite: %s; mean |score| (fp16 stack) %.3f; "
                 "mean |fp16 - int8| %.3f (scores lie in [-5, 5])\n",
                 network.all_finite ? "yes" : "NO", network.mean_abs_score, network.mean_abs_score_difference);
}

// Identity of a read: 1 − edit distance / the longer of read and planted sequence,
// so 1 for a perfect read and 0 for one that shares nothing with the truth.
struct DecodeFigures {
    double identity;        // over all chunks: 1 − Σ edits / Σ longer lengths
    double worst_identity;  // of the worst chunk
    double mean_quality;    // mean Phred value of the decoded bases
    long decoded_bases, planted_bases;
    int failed_chunks;
};

DecodeFigures decode_figures(const std::vector<DecodedRead>& reads) {
    DecodeFigures figures{1.0, 1.0, 0.0, 0, 0, 0};
    long edits = 0, longer_total = 0;
    double quality_sum = 0.0;
    for (const DecodedRead& read : reads) {
        const long longer = long(std::max(read.truth.size(), read.sequence.size()));
        edits += read.edit_distance;
        longer_total += longer;
        figures.planted_bases += long(read.truth.size());
        figures.decoded_bases += long(read.sequence.size());
        for (char q : read.quality) quality_sum += q - 33;
        if (read.score < 0.0f) ++figures.failed_chunks;
        if (longer > 0) figures.worst_identity = std::min(figures.worst_identity, 1.0 - double(read.edit_distance) / double(longer));
    }
    if (longer_total > 0) figures.identity = 1.0 - double(edits) / double(longer_total);
    if (figures.decoded_bases > 0) figures.mean_quality = quality_sum / double(figures.decoded_bases);
    return figures;
}

void report_decode(std::FILE* report, const DemoOptions& options, const DecodeFigures& figures,
                   const StageTimes& times) {
    std::fprintf(report, "\n== Decode check: %d chunks x %d timesteps, %d states, beam width %d, noise %g\n",
                 options.chunks, options.chunk_length, options.states, options.beam_width, options.noise);
    times.print(report);
    std::fprintf(report, "  bases: %ld decoded, %ld planted; failed chunks: %d\n", figures.decoded_bases,
                 figures.planted_bases, figures.failed_chunks);
    std::fprintf(report, "  identity: %.2f %% (worst chunk %.2f %%); mean quality: %.1f\n", 100.0 * figures.identity,
                 100.0 * figures.worst_identity, figures.mean_quality);
}

void write_reads(std::FILE* out, const std::vector<DecodedRead>& reads) {
    for (size_t i = 0; i < reads.size(); ++i) {
        const DecodedRead& read = reads[i];
        char name[128];
        std::snprintf(name, sizeof name, "chunk_%zu planted=%zu edits=%d", i, read.truth.size(), read.edit_distance);
        write_fastq_record(out, name, read.sequence, read.quality);
    }
}

int run(const DemoOptions& options) {
    // The FASTQ destination first, so that a bad path fails before any work.
    std::FILE* fastq = nullptr;
    if (options.output == "-") {
        fastq = stdout;
    } else if (!options.output.empty()) {
        fastq = std::fopen(options.output.c_str(), "w");
        if (fastq == nullptr) {
            std::fprintf(stderr, "tesk-demo: cannot write '%s'\n", options.output.c_str());
            return kExitUsage;
        }
    }
    // With the reads on standard output, the report goes to standard error.
    std::FILE* report = fastq == stdout ? stderr : stdout;

    std::string usage_error;
    const std::string device = select_device(options.device, usage_error);
    if (!usage_error.empty()) {
        std::fprintf(stderr, "tesk-demo: %s\n", usage_error.c_str());
        return kExitUsage;
    }
    std::fprintf(report, "tesk-demo on %s\n", device.c_str());
    std::fflush(report);

    Progress progress;
    StageTimes network_times(progress, "network pass");
    const NetworkSummary network = run_network_pass(options, network_times);
    progress.finish();
    report_network(report, options, network, network_times);
    std::fflush(report);

    StageTimes decode_times(progress, "decode check");
    const std::vector<DecodedRead> reads = run_decode_check(options, decode_times);
    progress.finish();
    const DecodeFigures figures = decode_figures(reads);
    report_decode(report, options, figures, decode_times);
    std::fprintf(report, "\n== Summary: network pass %.1f s, decode check %.1f s; identity %.2f %%, mean quality %.1f\n",
                 network_times.total_ms() / 1000.0, decode_times.total_ms() / 1000.0, 100.0 * figures.identity,
                 figures.mean_quality);

    if (fastq != nullptr) {
        write_reads(fastq, reads);
        if (fastq != stdout) {
            if (std::fclose(fastq) != 0) throw DeviceError("writing '" + options.output + "' failed");
            std::fprintf(report, "reads written to %s\n", options.output.c_str());
        } else if (std::fflush(stdout) != 0) {
            throw DeviceError("writing the reads to standard output failed");
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    DemoOptions options;
    std::string error;
    if (!parse_demo_options(argc, argv, options, error)) {
        std::fprintf(stderr, "tesk-demo: %s\nTry 'tesk-demo --help'.\n", error.c_str());
        return kExitUsage;
    }
    if (options.help) {
        std::fputs(demo_usage().c_str(), stdout);
        return 0;
    }
    try {
        return run(options);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "\ntesk-demo: %s\n", failure.what());
        return kExitFailure;
    }
}
