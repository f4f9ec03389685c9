// Export attribute of the CPU execution layer's shared library.
#pragma once
#define SIMT_API __attribute__((visibility("default")))
