// The CUDA runtime for kernels and host code built against the CPU execution layer.
#pragma once
#include "simt/runtime_api.h"
#include "simt/launch.h"
#include "simt/device_api.h"
#include "simt/approx.h"
#include "simt/math.h"
