#include "registry.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "../src/kernel_symbols.h"
#include "simt/ptx.h"

namespace simt {
namespace {

struct RegisteredText {
    int arch;
    const char* text;
    std::string origin;
    std::unique_ptr<ptx::Module> module;  // parsed on first lookup for its arch
    std::string error;
    bool parsed = false;
};

std::mutex registry_mutex;
std::vector<std::unique_ptr<RegisteredText>>& texts() {
    static std::vector<std::unique_ptr<RegisteredText>> all;
    return all;
}

Execution initial_mode() {
    const char* text = std::getenv("SIMT_EXECUTE");
    if (text != nullptr && std::strcmp(text, "ptx") == 0) return Execution::Ptx;
    if (text != nullptr && std::strcmp(text, "differential") == 0) return Execution::Differential;
    return Execution::Native;
}

std::atomic<Execution>& mode() {
    static std::atomic<Execution> value{initial_mode()};
    return value;
}

}  // namespace

Execution execution_mode() { return mode().load(); }
Execution set_execution_mode(Execution next) { return mode().exchange(next); }

void register_ptx(int arch, const char* text, const char* origin) {
    std::lock_guard<std::mutex> lock(registry_mutex);
    auto entry = std::make_unique<RegisteredText>();
    entry->arch = arch;
    entry->text = text;
    entry->origin = origin;
    texts().push_back(std::move(entry));
}

namespace ptx {

Kernel find_kernel(const std::string& name, int arch, std::string& error) {
    std::lock_guard<std::mutex> lock(registry_mutex);
    static std::map<std::pair<int, std::string>, Kernel> cache;
    auto cached = cache.find({arch, name});
    if (cached != cache.end()) return cached->second;
    for (auto& registered : texts()) {
        if (registered->arch != arch) continue;
        if (!registered->parsed) {
            registered->parsed = true;
            registered->module = parse_module(registered->text, arch, registered->origin, registered->error);
            if (registered->module) {
                // Entry names as the symbol resolver writes them.
                std::unordered_map<std::string, std::unique_ptr<Entry>> normalised;
                for (auto& [entry_name, entry] : registered->module->entries) {
                    normalised[normalize_symbol(entry_name)] = std::move(entry);
                }
                registered->module->entries = std::move(normalised);
            }
        }
        if (!registered->module) {
            error = "cannot parse " + registered->origin + ": " + registered->error;
            continue;
        }
        auto found = registered->module->entries.find(name);
        if (found == registered->module->entries.end()) continue;
        const Kernel kernel{registered->module.get(), found->second.get()};
        cache[{arch, name}] = kernel;
        return kernel;
    }
    if (error.empty()) error = "no PTX entry for compute_" + std::to_string(arch / 10);
    return {};
}

}  // namespace ptx
}  // namespace simt
