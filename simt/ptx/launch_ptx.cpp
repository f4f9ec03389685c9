#include "launch_ptx.h"

#include <cstring>

#include "../src/kernel_symbols.h"

namespace simt::ptx {

std::string kernel_name(const LaunchRequest& request) {
    const std::string& name = kernel_symbol(request.kernel);
    return name.empty() ? std::string("(unnamed)") : name;
}

bool prepare_launch(const LaunchRequest& request, int arch, PreparedLaunch& launch, std::string& error) {
    const std::string& name = kernel_symbol(request.kernel);
    if (name.empty()) {
        error = "no symbol names the kernel";
        return false;
    }
    launch.kernel = find_kernel(name, arch, error);
    const Entry* entry = launch.kernel.entry;
    if (entry == nullptr) return false;
    if (!entry->error.empty()) {
        error = "compute_" + std::to_string(arch / 10) + ", " + entry->error;
        return false;
    }
    if (static_cast<size_t>(request.num_args) != entry->params.size()) {
        error = "the entry takes " + std::to_string(entry->params.size()) + " parameters, the launch passes " +
                std::to_string(request.num_args);
        return false;
    }
    launch.params.assign(entry->param_bytes + 16, 0);
    for (int i = 0; i < request.num_args; ++i) {
        const Parameter& parameter = entry->params[i];
        if (parameter.size != request.arg_sizes[i]) {
            error = "parameter " + std::to_string(i) + " has " + std::to_string(parameter.size) +
                    " bytes in the PTX entry and " + std::to_string(request.arg_sizes[i]) + " in the launch";
            return false;
        }
        std::memcpy(launch.params.data() + parameter.offset, request.args[i], parameter.size);
    }
    launch.block_launch = BlockLaunch{launch.kernel.module, entry, launch.params.data(), request.grid, request.block,
                                      request.dynamic_smem_bytes, 0};
    return true;
}

}  // namespace simt::ptx
