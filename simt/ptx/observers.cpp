// The observers of a PTX launch, chosen by the environment, behind the one
// observer pointer the interpreter tests.
#include <cstdlib>
#include <memory>
#include <vector>

#include "block.h"
#include "checkers.h"
#include "memory_events.h"
#include "profile.h"

namespace simt::ptx {
namespace {

// Forwards every event to each observer in turn.
class Chain final : public Observer {
public:
    explicit Chain(const std::vector<std::unique_ptr<Observer>>& observers) : observers_(observers) {}
    void on_access(Warp& w, int lane, const Instruction& in, const Access& access) override {
        for (auto& o : observers_) o->on_access(w, lane, in, access);
    }
    void on_sync(Warp& w, uint32_t mask, const Instruction& in, SyncKind kind) override {
        for (auto& o : observers_) o->on_sync(w, mask, in, kind);
    }
    void on_issue(Warp& w, uint32_t mask, const Instruction& in) override {
        for (auto& o : observers_) o->on_issue(w, mask, in);
    }
    void on_block_begin(Block& block) override {
        for (auto& o : observers_) o->on_block_begin(block);
    }
    void on_block_end(Block& block) override {
        for (auto& o : observers_) o->on_block_end(block);
    }
    int on_launch_end() override {
        int error = 0;
        for (auto& o : observers_) {
            const int e = o->on_launch_end();
            if (error == 0) error = e;
        }
        return error;
    }

private:
    const std::vector<std::unique_ptr<Observer>>& observers_;
};

bool enabled(const char* variable) {
    const char* value = std::getenv(variable);
    return value != nullptr && *value != '\0' && *value != '0';
}

// Each checker: the environment variable that turns it on and its factory.
using Factory = std::unique_ptr<Observer> (*)(const BlockLaunch&);
struct Checker {
    const char* variable;
    Factory make;
};

const std::vector<Checker>& checkers() {
    static const std::vector<Checker> all = {{"SIMT_MEMCHECK", make_memcheck},
                                                {"SIMT_RACECHECK", make_racecheck},
                                                {"SIMT_PROFILE", make_profile}};
    return all;
}

}  // namespace

LaunchObservers::LaunchObservers(const BlockLaunch& launch) {
    for (const Checker& checker : checkers()) {
        if (enabled(checker.variable)) active_.push_back(checker.make(launch));
    }
    if (active_.size() == 1) observer = active_.front().get();
    if (active_.size() > 1) {
        chain_ = std::make_unique<Chain>(active_);
        observer = chain_.get();
    }
}

LaunchObservers::~LaunchObservers() { observer = nullptr; }

int LaunchObservers::finish() {
    const int error = observer != nullptr ? observer->on_launch_end() : 0;
    observer = nullptr;
    return error;
}

}  // namespace simt::ptx
