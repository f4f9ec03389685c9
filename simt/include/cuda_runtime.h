// The CUDA runtime for kernels and host code built against the CPU execution layer.
// From C, the host API alone.
#pragma once
#include "simt/runtime_api.h"
#ifdef __cplusplus
#include "simt/launch.h"
#include "simt/device_api.h"
#include "simt/approx.h"
#include "simt/math.h"
#endif
