// Kernel launch: the runtime's validation of a launch configuration, the kernel
// attributes it depends on, and the worker pool that runs a grid's blocks.
//
// Every launch runs to completion before cudaLaunchKernel returns, which is one
// valid order of CUDA's asynchronous semantics (all work is ordered after it).
// Launches are serialised. Workers run with subnormals flushed to zero (FTZ and
// DAZ), as the library's device code is compiled; the caller's thread is untouched.
#include <xmmintrin.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "../ptx/launch_ptx.h"
#include "block_scheduler.h"
#include "runtime_state.h"
#include "simt/device_api.h"
#include "simt/kernel_resources.h"
#include "simt/ptx.h"

namespace simt {
namespace {

constexpr size_t default_dynamic_smem_limit = 49152;
constexpr int default_registers_per_thread = 32;
constexpr int registers_per_multiprocessor = 65536;
constexpr int register_allocation_unit = 256;  // registers are given to a warp in units of 256
constexpr size_t shared_allocation_unit = 128;

struct KernelAttributes {
    int max_dynamic_smem = static_cast<int>(default_dynamic_smem_limit);
};

std::mutex attributes_mutex;
std::map<std::pair<int, const void*>, KernelAttributes>& kernel_attributes() {
    static std::map<std::pair<int, const void*>, KernelAttributes> map;
    return map;
}

KernelAttributes attributes_of(const void* kernel) {
    std::lock_guard<std::mutex> lock(attributes_mutex);
    auto it = kernel_attributes().find({current_device(), kernel});
    return it == kernel_attributes().end() ? KernelAttributes{} : it->second;
}

// What the device compiler would report for a kernel (declare_kernel_resources).
struct KernelResources {
    int registers_per_thread = default_registers_per_thread;
    size_t static_shared_bytes = 0;
};

std::map<const void*, KernelResources>& kernel_resources() {
    static std::map<const void*, KernelResources> map;
    return map;
}

KernelResources resources_of(const void* kernel) {
    std::lock_guard<std::mutex> lock(attributes_mutex);
    auto it = kernel_resources().find(kernel);
    return it == kernel_resources().end() ? KernelResources{} : it->second;
}

// Registers a warp of the kernel holds: 32 threads' worth, in allocation units.
int registers_per_warp(const KernelResources& resources) {
    const int registers = resources.registers_per_thread * 32;
    return (registers + register_allocation_unit - 1) / register_allocation_unit * register_allocation_unit;
}

uint64_t environment_number(const char* name, uint64_t fallback) {
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 0) : fallback;
}

thread_local __attribute__((tls_model("initial-exec"))) int worker_arch = 0;

// One grid being executed by the pool.
struct GridRun {
    const LaunchRequest* request = nullptr;
    int arch = 0;
    uint64_t total_blocks = 0;
    uint64_t order_stride = 1;  // blocks are taken in the order (i · stride + offset) mod total
    uint64_t order_offset = 0;
    uint64_t schedule_seed = 0;
    std::atomic<uint64_t> next_block{0};
    std::atomic<bool> trapped{false};
    std::atomic<int> trap_error{cudaErrorLaunchFailure};  // the sticky error of a failed block
    const ptx::BlockLaunch* ptx = nullptr;                // set: blocks run the kernel's PTX entry
    std::mutex helpers_mutex;
    std::vector<std::thread> helpers;
};

std::atomic<GridRun*> running_grid{nullptr};
thread_local bool helper_spawned_for_block = false;

void enter_device_mode() { _mm_setcsr(_mm_getcsr() | 0x8040u); }  // FTZ | DAZ

void run_blocks(GridRun& grid) {
    worker_arch = grid.arch;
    const dim3 shape = grid.request->grid;
    for (;;) {
        const uint64_t i = grid.next_block.fetch_add(1);
        if (i >= grid.total_blocks || grid.trapped.load()) break;
        const uint64_t b = (i * grid.order_stride + grid.order_offset) % grid.total_blocks;
        const BlockJob job{grid.request,
                           uint3{static_cast<unsigned>(b % shape.x), static_cast<unsigned>((b / shape.x) % shape.y),
                                 static_cast<unsigned>(b / (uint64_t{shape.x} * shape.y))},
                           grid.request->dynamic_smem_bytes, grid.schedule_seed ? grid.schedule_seed + b : 0};
        helper_spawned_for_block = false;
        if (grid.ptx != nullptr) {
            const cudaError_t error = ptx::run_block(*grid.ptx, job.block_index, b);
            if (error != cudaSuccess) {
                grid.trap_error.store(error);
                grid.trapped.store(true);
            }
        } else if (!run_block(job)) {
            grid.trapped.store(true);
        }
    }
}

class WorkerPool {
public:
    WorkerPool() {
        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        const size_t count = static_cast<size_t>(environment_number("SIMT_WORKERS", cores));
        for (size_t i = 0; i < std::max<size_t>(count, 1); ++i) threads_.emplace_back([this] { work(); });
    }

    void run(GridRun& grid) {
        std::unique_lock<std::mutex> lock(mutex_);
        grid_ = &grid;
        ++generation_;
        busy_ = threads_.size();
        wake_.notify_all();
        done_.wait(lock, [this] { return busy_ == 0; });
        grid_ = nullptr;
    }

private:
    void work() {
        enter_device_mode();
        uint64_t seen = 0;
        for (;;) {
            GridRun* grid;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [&] { return generation_ != seen; });
                seen = generation_;
                grid = grid_;
            }
            run_blocks(*grid);
            std::lock_guard<std::mutex> lock(mutex_);
            if (--busy_ == 0) done_.notify_all();
        }
    }

    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable wake_, done_;
    GridRun* grid_ = nullptr;
    uint64_t generation_ = 0;
    size_t busy_ = 0;
};

WorkerPool& pool() {
    static WorkerPool* instance = new WorkerPool;  // workers live as long as the process
    return *instance;
}

std::mutex launch_mutex;

uint64_t gcd(uint64_t a, uint64_t b) {
    while (b != 0) a = std::exchange(b, a % b);
    return a;
}

cudaError_t validate(const LaunchRequest& request) {
    if (sticky_error() != cudaSuccess) return sticky_error();
    if (request.kernel == nullptr || request.run_thread == nullptr) return cudaErrorInvalidDeviceFunction;
    const dim3 b = request.block, g = request.grid;
    if (b.x == 0 || b.y == 0 || b.z == 0 || g.x == 0 || g.y == 0 || g.z == 0) return cudaErrorInvalidConfiguration;
    if (b.x > 1024 || b.y > 1024 || b.z > 64 || uint64_t{b.x} * b.y * b.z > 1024) return cudaErrorInvalidConfiguration;
    if (g.x > 2147483647u || g.y > 65535 || g.z > 65535) return cudaErrorInvalidConfiguration;
    if (!valid_stream(request.stream)) return cudaErrorInvalidResourceHandle;
    if (request.dynamic_smem_bytes > static_cast<size_t>(attributes_of(request.kernel).max_dynamic_smem)) {
        return cudaErrorInvalidValue;
    }
    const int warps = static_cast<int>((uint64_t{b.x} * b.y * b.z + 31) / 32);
    if (warps * registers_per_warp(resources_of(request.kernel)) > registers_per_multiprocessor) {
        return cudaErrorLaunchOutOfResources;
    }
    return cudaSuccess;
}

}  // namespace

int current_arch() { return worker_arch; }

void declare_kernel_resources(const void* kernel, int registers_per_thread, size_t static_shared_bytes) {
    std::lock_guard<std::mutex> lock(attributes_mutex);
    kernel_resources()[kernel] = KernelResources{registers_per_thread, static_shared_bytes};
}

void note_trap(const char* why) {
    std::fprintf(stderr, "simt: kernel trap in block (%u, %u, %u), thread (%u, %u, %u): %s\n", blockIdx.x,
                 blockIdx.y, blockIdx.z, threadIdx.x, threadIdx.y, threadIdx.z, why);
}

void yield_to_other_blocks() {
    GridRun* grid = running_grid.load();
    if (grid != nullptr && !helper_spawned_for_block && grid->next_block.load() < grid->total_blocks) {
        // This block waits on others that may not have started: give them a worker.
        helper_spawned_for_block = true;
        std::lock_guard<std::mutex> lock(grid->helpers_mutex);
        grid->helpers.emplace_back([grid] {
            enter_device_mode();
            run_blocks(*grid);
        });
    }
    std::this_thread::yield();
}

namespace {

// Runs every block of a grid, natively or from PTX; the sticky error of a
// failed block, or cudaSuccess.
cudaError_t execute_grid(const LaunchRequest& request, int arch, const ptx::BlockLaunch* ptx_launch) {
    GridRun grid;
    grid.request = &request;
    grid.arch = arch;
    grid.ptx = ptx_launch;
    grid.total_blocks = uint64_t{request.grid.x} * request.grid.y * request.grid.z;
    static const uint64_t seed = environment_number("SIMT_SCHEDULE_SEED", 0);
    grid.schedule_seed = seed;
    if (seed != 0 && grid.total_blocks > 1) {
        uint64_t stride = (seed * 0x9e3779b97f4a7c15ull) % grid.total_blocks;
        while (gcd(stride, grid.total_blocks) != 1) stride = (stride + 1) % grid.total_blocks;
        grid.order_stride = stride;
        grid.order_offset = seed % grid.total_blocks;
    }
    running_grid.store(&grid);
    pool().run(grid);
    for (;;) {  // helpers may still be finishing blocks they took
        std::vector<std::thread> helpers;
        {
            std::lock_guard<std::mutex> helpers_lock(grid.helpers_mutex);
            helpers.swap(grid.helpers);
        }
        if (helpers.empty()) break;
        for (std::thread& helper : helpers) helper.join();
    }
    running_grid.store(nullptr);
    return grid.trapped.load() ? static_cast<cudaError_t>(grid.trap_error.load()) : cudaSuccess;
}

// Differential execution: the grid runs from its C++ body and from its PTX on
// the same device memory, and every byte of every allocation must agree. The
// PTX run's results stay.
cudaError_t execute_both_ways(const LaunchRequest& request, int arch, const ptx::BlockLaunch& ptx_launch) {
    const std::vector<std::pair<char*, size_t>> allocations = device_allocations();
    std::vector<std::vector<char>> before, native;
    for (const auto& [base, size] : allocations) before.emplace_back(base, base + size);
    const cudaError_t native_error = execute_grid(request, arch, nullptr);
    for (size_t i = 0; i < allocations.size(); ++i) {
        native.emplace_back(allocations[i].first, allocations[i].first + allocations[i].second);
        std::memcpy(allocations[i].first, before[i].data(), allocations[i].second);
    }
    const cudaError_t ptx_error = execute_grid(request, arch, &ptx_launch);
    const std::string name = ptx::kernel_name(request);
    if (native_error != ptx_error) {
        std::fprintf(stderr, "simt: kernel %s ends with %s from its C++ body and with %s from its PTX\n", name.c_str(),
                     cudaGetErrorName(native_error), cudaGetErrorName(ptx_error));
        return cudaErrorLaunchFailure;
    }
    for (size_t i = 0; i < allocations.size(); ++i) {
        const char* ptx_bytes = allocations[i].first;
        size_t differing = 0, first = 0;
        for (size_t b = 0; b < allocations[i].second; ++b) {
            if (ptx_bytes[b] != native[i][b] && differing++ == 0) first = b;
        }
        if (differing != 0) {
            std::fprintf(stderr,
                         "simt: kernel %s writes different bytes from its C++ body and from its PTX: %zu of the %zu "
                         "bytes of the allocation at %p differ, the first at offset %zu (C++ 0x%02x, PTX 0x%02x)\n",
                         name.c_str(), differing, allocations[i].second, static_cast<const void*>(ptx_bytes), first,
                         static_cast<unsigned char>(native[i][first]), static_cast<unsigned char>(ptx_bytes[first]));
            return cudaErrorLaunchFailure;
        }
    }
    return ptx_error;
}

}  // namespace

cudaError_t launch(const LaunchRequest& request) {
    const cudaError_t error = validate(request);
    if (error != cudaSuccess) return record(error);
    std::lock_guard<std::mutex> lock(launch_mutex);
    const DeviceSpec& device = device_spec(current_device());
    const int arch = device.major * 100 + device.minor * 10;
    const Execution mode = execution_mode();
    cudaError_t outcome = cudaSuccess;
    if (mode == Execution::Native) {
        outcome = execute_grid(request, arch, nullptr);
    } else {
        ptx::PreparedLaunch prepared;
        std::string why;
        if (!ptx::prepare_launch(request, arch, prepared, why)) {
            std::fprintf(stderr, "simt: cannot run kernel %s from PTX: %s\n", ptx::kernel_name(request).c_str(),
                         why.c_str());
            return record(cudaErrorInvalidPtx);
        }
        prepared.block_launch.schedule_seed = environment_number("SIMT_SCHEDULE_SEED", 0);
        outcome = mode == Execution::Ptx ? execute_grid(request, arch, &prepared.block_launch)
                                         : execute_both_ways(request, arch, prepared.block_launch);
    }
    if (outcome != cudaSuccess) set_sticky_error(outcome);
    return cudaSuccess;
}

}  // namespace simt

using simt::record;

extern "C" {

cudaError_t cudaFuncSetAttribute(const void* func, cudaFuncAttribute attr, int value) {
    if (func == nullptr) return record(cudaErrorInvalidDeviceFunction);
    const simt::DeviceSpec& device = simt::device_spec(simt::current_device());
    switch (attr) {
        case cudaFuncAttributeMaxDynamicSharedMemorySize: {
            if (value < 0 || static_cast<size_t>(value) > device.shared_per_block_optin) {
                return record(cudaErrorInvalidValue);
            }
            std::lock_guard<std::mutex> lock(simt::attributes_mutex);
            simt::kernel_attributes()[{simt::current_device(), func}].max_dynamic_smem = value;
            return cudaSuccess;
        }
        case cudaFuncAttributePreferredSharedMemoryCarveout:
            return value < -1 || value > 100 ? record(cudaErrorInvalidValue) : cudaSuccess;
    }
    return record(cudaErrorInvalidValue);
}

cudaError_t cudaFuncGetAttributes(cudaFuncAttributes* attr, const void* func) {
    if (attr == nullptr) return record(cudaErrorInvalidValue);
    if (func == nullptr) return record(cudaErrorInvalidDeviceFunction);
    *attr = cudaFuncAttributes{};
    attr->maxThreadsPerBlock = 1024;
    const simt::KernelResources resources = simt::resources_of(func);
    attr->numRegs = resources.registers_per_thread;
    attr->sharedSizeBytes = resources.static_shared_bytes;
    attr->maxDynamicSharedSizeBytes = simt::attributes_of(func).max_dynamic_smem;
    attr->preferredShmemCarveout = -1;
    return cudaSuccess;
}

cudaError_t cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(int* num_blocks, const void* func,
                                                                  int block_size, size_t dynamic_smem_bytes,
                                                                  unsigned int) {
    if (num_blocks == nullptr || block_size <= 0) return record(cudaErrorInvalidValue);
    if (func == nullptr) return record(cudaErrorInvalidDeviceFunction);
    // The hardware's three limits: resident warps (and blocks), registers, shared memory.
    const simt::DeviceSpec& device = simt::device_spec(simt::current_device());
    const simt::KernelResources resources = simt::resources_of(func);
    const int warps = (block_size + 31) / 32;
    int blocks = std::min(device.max_blocks_per_multiprocessor, device.max_threads_per_multiprocessor / (warps * 32));
    const int warps_by_registers = simt::registers_per_multiprocessor / simt::registers_per_warp(resources);
    blocks = std::min(blocks, warps_by_registers / warps);
    size_t smem_per_block = resources.static_shared_bytes + dynamic_smem_bytes + device.reserved_shared_per_block;
    smem_per_block = (smem_per_block + simt::shared_allocation_unit - 1) / simt::shared_allocation_unit *
                     simt::shared_allocation_unit;
    if (smem_per_block > 0) {
        blocks = std::min<int>(blocks, static_cast<int>(device.shared_per_multiprocessor / smem_per_block));
    }
    *num_blocks = std::max(blocks, 0);
    return cudaSuccess;
}

}  // extern "C"
