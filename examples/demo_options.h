// Command line of tesk-demo: the options, their defaults and their limits.
#pragma once
#include <cstdint>
#include <string>

struct DemoOptions {
    int chunks = 8;              // chunks in the batch
    int chunk_length = 250;      // decoder timesteps per chunk (network output rows)
    int states = 1024;           // CRF states: 4^k for k-mer states (1024 = 5-mers)
    int beam_width = 32;         // beams kept per timestep
    double noise = 0.8;          // standard deviation of the noise on the planted raw scores
    uint64_t seed = 1;           // seed of every random draw (sequences, noise, weights)
    int device = 0;              // CUDA device (cpu backend: 0 = emulated 8.0)
    std::string output;          // FASTQ destination: a file, "-" for standard output, empty for none
    bool help = false;
};

// Parses argv into options. On a bad command line returns false and sets error to
// a one-line explanation; the caller prints it and exits with status 2.
bool parse_demo_options(int argc, char** argv, DemoOptions& options, std::string& error);

// The --help text.
std::string demo_usage();
