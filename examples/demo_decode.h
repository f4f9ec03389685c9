// Decode check of the demo: planted score matrices through the library's CRF
// beam-search decoder, the reads aligned to the planted sequences.
#pragma once
#include <string>
#include <vector>

#include "demo_options.h"
#include "stage_times.h"

struct DecodedRead {
    std::string truth;     // the planted bases
    std::string sequence;  // the decoded bases
    std::string quality;   // one quality character per decoded base
    int edit_distance;     // between sequence and truth
    float score;           // the beam search's best forward score (-1: failed)
};

std::vector<DecodedRead> run_decode_check(const DemoOptions& options, StageTimes& times);
