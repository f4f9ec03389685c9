/* The public header and the CUDA runtime's host API from C: the version
 * macros (those of the package found), the load check, and a device buffer
 * round trip. */
#include <cuda_runtime.h>
#include <stdio.h>
#include <string.h>
#include <tesk.h>

#if TESK_VERSION_MAJOR != PACKAGE_VERSION_MAJOR || TESK_VERSION_MINOR != PACKAGE_VERSION_MINOR || \
    TESK_VERSION_PATCH != PACKAGE_VERSION_PATCH
#error "tesk.h and the CMake package disagree on the version"
#endif

int main(void) {
    printf("libtesk %d.%d.%d\n", TESK_VERSION_MAJOR, TESK_VERSION_MINOR, TESK_VERSION_PATCH);
    if (sanity_test() != 0) return 1;
    const char text[] = "ACGT";
    char back[sizeof text] = {0};
    void* device = NULL;
    if (cudaMalloc(&device, sizeof text) != cudaSuccess) return 1;
    if (cudaMemcpy(device, text, sizeof text, cudaMemcpyHostToDevice) != cudaSuccess) return 1;
    if (cudaMemcpy(back, device, sizeof text, cudaMemcpyDeviceToHost) != cudaSuccess) return 1;
    cudaFree(device);
    return strcmp(text, back) == 0 ? 0 : 1;
}
