/* libtesk: GPU kernels of a DNA basecaller's network runtime.
 *
 * Every entry point is a plain C function. The caller allocates every device
 * buffer and passes device pointers, sizes and, for some families, a stream.
 * Launchers return 0 (or nothing) whether or not a launch failed: the checked
 * families print "Error - <runtime text> \n" to standard output, the unchecked
 * ones leave the error pending for cudaGetLastError.
 *
 * This header compiles as C and as C++, with or without the CUDA headers. */
#ifndef TESK_H
#define TESK_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque forms of the CUDA types at the boundary (compatible with the CUDA headers). */
struct __half;
typedef struct __half __half;
struct CUstream_st;
typedef struct CUstream_st* cudaStream_t;

/* ---- Chunk records ------------------------------------------------------- */

/* One chunk of the packed time axis: timestep t of the chunk is row start_row + t
 * of every per-timestep array. The decoder requires chunks packed back to back:
 * start_row[0] = 0, start_row[i + 1] = start_row[i] + num_rows[i]. */
typedef struct ChunkDesc {
    int32_t start_row;
    int32_t num_rows;
    uint8_t reserved[8]; /* the caller's; never read */
} ChunkDesc;

/* The decoder's summary of one chunk; score -1.0 marks a failed search. */
typedef struct ChunkResult {
    int32_t start_row;
    int32_t num_rows;
    int32_t num_bases;
    float score;
    float stay_fraction;
    float move_fraction;
    uint32_t reserved; /* written as zero */
    float mean_error;
} ChunkResult;

/* One entry of the decoder's beam history (global memory). */
typedef struct BeamElement {
    uint16_t state;
    uint8_t prev_element_index;
    uint8_t stay;
} BeamElement;

/* The working form of a beam in shared memory. */
typedef struct BeamFrontElement {
    uint64_t hash;
    float score;
    uint16_t state;
    uint8_t prev_element_index;
    uint8_t stay;
} BeamFrontElement;

/* ---- Library frame ------------------------------------------------------- */

/* Returns 0 without touching the device: a check that the library loaded. */
int sanity_test(void);

/* ---- CRF decoder --------------------------------------------------------- */

/* scores[r][j] = scale * tanh(scores[r][j] + bias[j]) in place over an
 * n_rows x n_cols row-major half matrix, on the default stream. Unchecked. */
int host_post_gemm_no_modbase(const __half* bias, __half* scores, int n_cols, int n_rows, float scale);

#ifdef __cplusplus
} /* extern "C" */
#endif

/* The byte layouts are part of the binary interface. */
#ifdef __cplusplus
#define TESK_STATIC_ASSERT static_assert
#else
#define TESK_STATIC_ASSERT _Static_assert
#endif
TESK_STATIC_ASSERT(sizeof(ChunkDesc) == 16, "ChunkDesc is 16 bytes");
TESK_STATIC_ASSERT(offsetof(ChunkDesc, num_rows) == 4, "ChunkDesc.num_rows at byte 4");
TESK_STATIC_ASSERT(offsetof(ChunkDesc, reserved) == 8, "ChunkDesc.reserved at byte 8");
TESK_STATIC_ASSERT(sizeof(ChunkResult) == 32, "ChunkResult is 32 bytes");
TESK_STATIC_ASSERT(offsetof(ChunkResult, num_bases) == 8, "ChunkResult.num_bases at byte 8");
TESK_STATIC_ASSERT(offsetof(ChunkResult, score) == 12, "ChunkResult.score at byte 12");
TESK_STATIC_ASSERT(offsetof(ChunkResult, stay_fraction) == 16, "ChunkResult.stay_fraction at byte 16");
TESK_STATIC_ASSERT(offsetof(ChunkResult, move_fraction) == 20, "ChunkResult.move_fraction at byte 20");
TESK_STATIC_ASSERT(offsetof(ChunkResult, reserved) == 24, "ChunkResult.reserved at byte 24");
TESK_STATIC_ASSERT(offsetof(ChunkResult, mean_error) == 28, "ChunkResult.mean_error at byte 28");
TESK_STATIC_ASSERT(sizeof(BeamElement) == 4, "BeamElement is 4 bytes");
TESK_STATIC_ASSERT(offsetof(BeamElement, prev_element_index) == 2, "BeamElement.prev_element_index at byte 2");
TESK_STATIC_ASSERT(offsetof(BeamElement, stay) == 3, "BeamElement.stay at byte 3");
TESK_STATIC_ASSERT(sizeof(BeamFrontElement) == 16, "BeamFrontElement is 16 bytes");
TESK_STATIC_ASSERT(offsetof(BeamFrontElement, score) == 8, "BeamFrontElement.score at byte 8");
TESK_STATIC_ASSERT(offsetof(BeamFrontElement, state) == 12, "BeamFrontElement.state at byte 12");
TESK_STATIC_ASSERT(offsetof(BeamFrontElement, prev_element_index) == 14,
                   "BeamFrontElement.prev_element_index at byte 14");
TESK_STATIC_ASSERT(offsetof(BeamFrontElement, stay) == 15, "BeamFrontElement.stay at byte 15");
#undef TESK_STATIC_ASSERT

#endif /* TESK_H */
