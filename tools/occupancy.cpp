// Theoretical occupancy with the CUDA toolkit's own calculator (cuda_occupancy.h,
// host-only, no device needed), for tools/gpu_report.py. One query per input line:
//   major minor max_threads_per_sm smem_per_sm smem_per_block_optin reserved_smem_per_block
//   block_threads registers static_smem dynamic_smem
// answered by one line: resident blocks per multiprocessor and the limiting resources
// (warps, registers, shared, blocks, barriers), or "error <code>".
#include <cuda_occupancy.h>

#include <climits>
#include <cstdio>
#include <iostream>
#include <string>

int main() {
    int major, minor, threads_per_sm, block_threads, registers;
    size_t smem_per_sm, smem_optin, reserved, static_smem, dynamic_smem;
    while (std::cin >> major >> minor >> threads_per_sm >> smem_per_sm >> smem_optin >> reserved >> block_threads >>
           registers >> static_smem >> dynamic_smem) {
        cudaOccDeviceProp device;
        device.computeMajor = major;
        device.computeMinor = minor;
        device.maxThreadsPerBlock = 1024;
        device.maxThreadsPerMultiprocessor = threads_per_sm;
        device.regsPerBlock = 65536;
        device.regsPerMultiprocessor = 65536;
        device.warpSize = 32;
        device.sharedMemPerBlock = 48 * 1024;
        device.sharedMemPerMultiprocessor = smem_per_sm;
        device.numSms = 1;
        device.sharedMemPerBlockOptin = smem_optin;
        device.reservedSharedMemPerBlock = reserved;

        // A launcher that asks for more than 48 KiB has raised the kernel's limit.
        cudaOccFuncAttributes kernel;
        kernel.maxThreadsPerBlock = INT_MAX;
        kernel.numRegs = registers;
        kernel.sharedSizeBytes = static_smem;
        kernel.partitionedGCConfig = PARTITIONED_GC_OFF;
        kernel.shmemLimitConfig = FUNC_SHMEM_LIMIT_OPTIN;
        kernel.maxDynamicSharedSizeBytes = dynamic_smem;
        kernel.numBlockBarriers = 1;

        cudaOccDeviceState state;
        cudaOccResult result;
        const cudaOccError error =
            cudaOccMaxActiveBlocksPerMultiprocessor(&result, &device, &kernel, &state, block_threads, dynamic_smem);
        if (error != CUDA_OCC_SUCCESS) {
            std::printf("error %d\n", static_cast<int>(error));
            continue;
        }
        std::string limits;
        const struct {
            int flag;
            const char* name;
        } factors[] = {{OCC_LIMIT_WARPS, "warps"},
                       {OCC_LIMIT_REGISTERS, "registers"},
                       {OCC_LIMIT_SHARED_MEMORY, "shared"},
                       {OCC_LIMIT_BLOCKS, "blocks"},
                       {OCC_LIMIT_BARRIERS, "barriers"}};
        for (const auto& factor : factors) {
            if (result.limitingFactors & factor.flag) limits += (limits.empty() ? "" : ",") + std::string(factor.name);
        }
        std::printf("%d %s\n", result.activeBlocksPerMultiprocessor, limits.empty() ? "-" : limits.c_str());
    }
    return 0;
}
