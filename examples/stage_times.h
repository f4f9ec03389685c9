// Per-stage wall-clock times of the demo, printed as a table.
#pragma once
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "progress.h"

class StageTimes {
public:
    // part names the stages in the progress line ("network pass", "decode check").
    StageTimes(Progress& progress, std::string part) : progress_(progress), part_(std::move(part)) {}

    // Runs stage, waits for the device, records the elapsed time under name
    // (repeated names add up) and throws DeviceError if the stage left an error.
    void measure(const std::string& name, const std::function<void()>& stage);
    double total_ms() const;
    void print(std::FILE* out) const;

private:
    struct Entry {
        std::string name;
        int calls;
        double ms;
    };
    Progress& progress_;
    std::string part_;
    std::vector<Entry> entries_;
};
