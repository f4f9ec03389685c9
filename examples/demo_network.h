// Network pass of the demo: a small basecaller-shaped network with random weights
// over a batch of chunks, every layer through the library's launchers.
#pragma once
#include "demo_options.h"
#include "stage_times.h"

struct NetworkSummary {
    int signal_channels;             // input channels
    int signal_samples;              // input samples per chunk and channel
    bool all_finite;                 // every score of both stacks is finite
    double mean_abs_score;           // mean |score| of the fp16 stack (scores lie in [-5, 5])
    double mean_abs_score_difference;  // mean |fp16 score - int8 score|
};

NetworkSummary run_network_pass(const DemoOptions& options, StageTimes& times);
