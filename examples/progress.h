// A progress line on standard error, shown only once a run has lasted a few
// seconds: redrawn in place on a terminal, one line per update (at most one
// every few seconds) otherwise.
#pragma once
#include <chrono>
#include <string>

class Progress {
public:
    Progress();
    // Reports that the run is now at what (e.g. "network pass: LSTM layer 3 of 5").
    void update(const std::string& what);
    // Ends the line, if one was shown.
    void finish();

private:
    double seconds_since(std::chrono::steady_clock::time_point) const;
    std::chrono::steady_clock::time_point start_, last_shown_;
    bool terminal_;
    bool shown_ = false;
};
