// simt's profile counters (SIMT_PROFILE) on hand-written PTX kernels whose
// counts follow from their text: two blocks of two warps, each warp issuing every
// instruction once, with global accesses coalesced and strided and shared
// accesses broadcast, conflicting 32- and 2-way, and 16 bytes wide; and one block
// of two warps with a serial section, a read-after-write and a poll loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <cuda_runtime.h>
#include <unistd.h>

#include "simt/ptx.h"

extern "C" __global__ void ptx_profile_case(uint32_t*) {}
extern "C" __global__ void ptx_profile_paths(uint32_t*) {}

namespace {

// Per warp: 20 integer (one a cvt between integer types), 5 shared loads (one
// generic), 1 shared store, 2 global loads, 1 global store (8 lanes), 1 parameter
// load, conversion, fp32, special, barrier and control instruction each: 35
// instructions.
const char* const kModule = R"(.version 7.8
.target sm_80
.address_size 64
.visible .entry ptx_profile_case(.param .u64 out)
{
.reg .pred %p<2>;
.reg .b32 %r<32>;
.reg .f32 %f<4>;
.reg .b64 %rd<8>;
.shared .align 16 .b8 buffer[4096];
ld.param.u64 %rd1, [out];
cvta.to.global.u64 %rd1, %rd1;
mov.u32 %r0, %tid.x;
and.b32 %r10, %r0, 31;
mul.wide.u32 %rd2, %r0, 4;
add.s64 %rd3, %rd1, %rd2;
ld.global.u32 %r1, [%rd3];
mul.wide.u32 %rd4, %r10, 128;
add.s64 %rd5, %rd1, %rd4;
ld.global.u32 %r2, [%rd5];
mov.u32 %r20, buffer;
ld.shared.u32 %r3, [%r20];
shl.b32 %r4, %r10, 7;
add.u32 %r21, %r20, %r4;
ld.shared.u32 %r5, [%r21];
shl.b32 %r6, %r10, 3;
add.u32 %r22, %r20, %r6;
ld.shared.u32 %r7, [%r22];
shl.b32 %r8, %r10, 4;
add.u32 %r23, %r20, %r8;
ld.shared.v4.u32 {%r11, %r12, %r13, %r14}, [%r23];
shl.b32 %r9, %r10, 2;
add.u32 %r24, %r20, %r9;
st.shared.u32 [%r24], %r1;
bar.sync 0;
setp.lt.u32 %p1, %r10, 8;
@%p1 st.global.u32 [%rd3], %r1;
cvt.rn.f32.u32 %f1, %r1;
cvt.u64.u32 %rd7, %r1;
add.f32 %f2, %f1, %f1;
ex2.approx.ftz.f32 %f3, %f2;
mov.u64 %rd7, buffer;
cvta.shared.u64 %rd6, %rd7;
ld.u32 %r15, [%rd6];
ret;
}
)";

// Four barrier intervals. 1: each warp stores its 32 words (8 sectors in all)
// in 7 instructions. 2: each reads them back (read after write: an L2 round
// trip) and loads again at the address the value read gives (a second round
// trip); warp 0 then adds three times while warp 1 branches past: 9 instructions
// on warp 0, 7 on warp 1. 3: a loop of three iterations, each loading a word and
// adding it up: no load depends on another, but none issues before the branch
// that follows the use of the one before: three round trips in 16 instructions.
// 4: three volatile loads of word 0 (synchronisation, no round trip): the second
// and third reread it 4 instructions after the one before, so each ends a poll of
// 4 instructions (add, setp, bra, ld); 5 instructions remain (mov, ld, add, setp,
// ret).
const char* const kPathsModule = R"(.version 7.8
.target sm_80
.address_size 64
.visible .entry ptx_profile_paths(.param .u64 out)
{
.reg .pred %p<3>;
.reg .b32 %r<8>;
.reg .b64 %rd<4>;
ld.param.u64 %rd1, [out];
cvta.to.global.u64 %rd1, %rd1;
mov.u32 %r0, %tid.x;
mul.wide.u32 %rd2, %r0, 4;
add.s64 %rd3, %rd1, %rd2;
st.global.u32 [%rd3], %r0;
bar.sync 0;
ld.global.u32 %r1, [%rd3];
mul.wide.u32 %rd2, %r1, 4;
add.s64 %rd2, %rd1, %rd2;
ld.global.u32 %r7, [%rd2];
setp.ge.u32 %p1, %r0, 32;
@%p1 bra SKIP;
add.u32 %r2, %r1, 1;
add.u32 %r3, %r2, 1;
add.u32 %r4, %r3, 1;
SKIP:
bar.sync 0;
mov.u32 %r5, 0;
AGAIN:
ld.global.u32 %r7, [%rd3];
add.u32 %r6, %r6, %r7;
add.u32 %r5, %r5, 1;
setp.lt.u32 %p2, %r5, 3;
@%p2 bra AGAIN;
bar.sync 0;
mov.u32 %r5, 0;
LOOP:
ld.volatile.global.u32 %r6, [%rd1];
add.u32 %r5, %r5, 1;
setp.lt.u32 %p2, %r5, 3;
@%p2 bra LOOP;
ret;
}
)";

std::string read_all(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

class Profile : public testing::Test {
protected:
    void SetUp() override {
        cudaSetDevice(0);
        path_ = testing::TempDir() + "ptx_profile_" + std::to_string(getpid()) + ".jsonl";
        std::remove(path_.c_str());
    }
    void TearDown() override {
        unsetenv("SIMT_PROFILE");
        std::remove(path_.c_str());
    }

    // Launches a case from PTX with the counters on; the records written.
    std::string run(int launches, std::vector<uint32_t>& values, void (*kernel)(uint32_t*) = ptx_profile_case,
                    dim3 grid = dim3(2)) {
        static bool registered = false;
        if (!registered) {
            simt::register_ptx(800, kModule, "ptx_profile_case");
            simt::register_ptx(800, kPathsModule, "ptx_profile_paths");
        }
        registered = true;
        uint32_t* out = nullptr;
        const size_t words = 32 * 32;  // the strided loads reach 32 × 128 bytes
        cudaMalloc(&out, words * sizeof(uint32_t));
        std::vector<uint32_t> input(words);
        for (size_t i = 0; i < words; ++i) input[i] = static_cast<uint32_t>(i * 7 + 1);
        cudaMemcpy(out, input.data(), words * sizeof(uint32_t), cudaMemcpyHostToDevice);
        setenv("SIMT_PROFILE", path_.c_str(), 1);
        const simt::Execution previous = simt::set_execution_mode(simt::Execution::Ptx);
        void* args[] = {&out};
        for (int i = 0; i < launches; ++i) {
            EXPECT_EQ(cudaLaunchKernel(kernel, grid, dim3(64), args, 0, nullptr), cudaSuccess);
        }
        simt::set_execution_mode(previous);
        unsetenv("SIMT_PROFILE");
        EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        values.resize(words);
        cudaMemcpy(values.data(), out, words * sizeof(uint32_t), cudaMemcpyDeviceToHost);
        cudaFree(out);
        return read_all(path_);
    }

    std::string path_;
};

TEST_F(Profile, CountsOfOneLaunch) {
    std::vector<uint32_t> values;
    const std::string record = run(1, values);
    ASSERT_EQ(std::count(record.begin(), record.end(), '\n'), 1) << record;
    const char* expected[] = {
        "{\"kernel\": \"ptx_profile_case\", \"compute_capability\": \"8.0\", \"grid\": [2, 1, 1], "
        "\"block\": [64, 1, 1], \"dynamic_shared\": 0, \"static_shared\": 4096, \"blocks\": 2, ",
        "\"instructions\": {\"fp32\": 4, \"fp16\": 0, \"fp64\": 0, \"integer\": 80, \"conversion\": 4, "
        "\"special\": 4, \"tensor\": 0, \"tensor_int8\": 0, \"warp_collective\": 0, \"global_load\": 8, \"global_store\": 4, "
        "\"shared_load\": 20, \"shared_store\": 4, \"local_load\": 0, \"local_store\": 0, \"constant_load\": 4, "
        "\"async_copy\": 0, \"atomic\": 0, \"barrier\": 4, \"control\": 4}",
        // 34 instructions of 32 lanes and one of 8, per warp.
        "\"lanes\": 4384, ",
        // Per warp: 4 sectors for the coalesced load, 32 for the strided one, 1 for the 8-lane store.
        "\"global\": {\"load\": {\"requests\": 8, \"sectors\": 144, \"bytes\": 1024}, "
        "\"store\": {\"requests\": 4, \"sectors\": 4, \"bytes\": 128}, ",
        // Sectors 0–7 and every fourth up to 124; the stores write sectors 0 and 4.
        "\"global_unique_sectors\": {\"read\": 38, \"written\": 2, \"read_after_write\": 0}",
        // Per warp: 1 (broadcast) + 32 + 2 + 4 (16-byte lanes: four phases) + 1 (generic).
        "\"shared\": {\"load\": {\"requests\": 20, \"wavefronts\": 160, \"ideal_wavefronts\": 32}, "
        "\"store\": {\"requests\": 4, \"wavefronts\": 4, \"ideal_wavefronts\": 4}, ",
        "\"async_copy_bytes\": 0, \"barriers\": 2, \"max_block_barriers\": 1, \"max_block_instructions\": 70, "
        "\"max_warp_instructions\": 35, ",
        // No strong loads; one warp's 35 instructions, its loads one round trip deep
        // and the first to touch their sectors.
        "\"polls\": {\"instructions\": {\"fp32\": 0, \"fp16\": 0, \"fp64\": 0, \"integer\": 0, ",
        "\"critical_path\": {\"instructions\": {\"fp32\": 1, \"fp16\": 0, \"fp64\": 0, \"integer\": 20, "
        "\"conversion\": 1, \"special\": 1, \"tensor\": 0, \"tensor_int8\": 0, \"warp_collective\": 0, "
        "\"global_load\": 2, \"global_store\": 1, \"shared_load\": 5, \"shared_store\": 1, \"local_load\": 0, "
        "\"local_store\": 0, \"constant_load\": 1, \"async_copy\": 0, \"atomic\": 0, \"barrier\": 1, "
        "\"control\": 1}, \"dram_round_trips\": 1, \"l2_round_trips\": 0}}\n",
    };
    for (const char* fragment : expected) EXPECT_NE(record.find(fragment), std::string::npos) << fragment << "\n" << record;
}

TEST_F(Profile, PollsCriticalPathAndReadsAfterWrites) {
    std::vector<uint32_t> values;
    const std::string record = run(1, values, ptx_profile_paths, dim3(1));
    const char* expected[] = {
        "\"global_unique_sectors\": {\"read\": 8, \"written\": 8, \"read_after_write\": 8}",
        "\"polls\": {\"instructions\": {\"fp32\": 0, \"fp16\": 0, \"fp64\": 0, \"integer\": 8, \"conversion\": 0, "
        "\"special\": 0, \"tensor\": 0, \"tensor_int8\": 0, \"warp_collective\": 0, \"global_load\": 4, "
        "\"global_store\": 0, \"shared_load\": 0, \"shared_store\": 0, \"local_load\": 0, \"local_store\": 0, "
        "\"constant_load\": 0, \"async_copy\": 0, \"atomic\": 0, \"barrier\": 0, \"control\": 4}, "
        "\"global_load_requests\": 4}",
        // 7 + 9 (warp 0) + 16 + 5 instructions; round trips: two in interval 2, three in 3.
        "\"critical_path\": {\"instructions\": {\"fp32\": 0, \"fp16\": 0, \"fp64\": 0, \"integer\": 23, "
        "\"conversion\": 0, \"special\": 0, \"tensor\": 0, \"tensor_int8\": 0, \"warp_collective\": 0, "
        "\"global_load\": 6, \"global_store\": 1, \"shared_load\": 0, \"shared_store\": 0, \"local_load\": 0, "
        "\"local_store\": 0, \"constant_load\": 1, \"async_copy\": 0, \"atomic\": 0, \"barrier\": 3, "
        "\"control\": 3}, \"dram_round_trips\": 0, \"l2_round_trips\": 5}}\n",
    };
    for (const char* fragment : expected) EXPECT_NE(record.find(fragment), std::string::npos) << fragment << "\n" << record;
}

// One record per launch, appended; the kernel's stores are those of a run
// without counters (it stores back what it loaded).
TEST_F(Profile, RecordPerLaunchAndResultsUnchanged) {
    std::vector<uint32_t> values;
    const std::string records = run(3, values);
    EXPECT_EQ(std::count(records.begin(), records.end(), '\n'), 3);
    for (size_t i = 0; i < values.size(); ++i) ASSERT_EQ(values[i], static_cast<uint32_t>(i * 7 + 1)) << i;
}

}  // namespace
