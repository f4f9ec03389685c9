// The checkers of PTX launches, each an observer of the interpreter's memory
// accesses and synchronisations, made for one launch.
#pragma once
#include <memory>

#include "block.h"
#include "memory_events.h"

namespace simt::ptx {

// SIMT_MEMCHECK: global accesses outside every live allocation end the launch.
std::unique_ptr<Observer> make_memcheck(const BlockLaunch& launch);
// SIMT_RACECHECK: accesses of different threads that no synchronisation orders.
std::unique_ptr<Observer> make_racecheck(const BlockLaunch& launch);

}  // namespace simt::ptx
