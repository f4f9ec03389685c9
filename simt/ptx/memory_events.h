// The stream of memory accesses and synchronisations of the interpreter, and the
// observers that watch it (memory checking, race checking, counters). With no
// observer installed the interpreter pays one pointer test per access.
#pragma once
#include <cstdint>

#include "module.h"

namespace simt::ptx {

struct Warp;

enum class AccessKind : uint8_t { Load, Store, Atomic, AsyncSource, AsyncDestination };

struct Access {
    Space space;           // resolved space (generic accesses are classified)
    AccessKind kind;
    uint32_t size;
    uint64_t address;      // in the space of the instruction
    unsigned char* host;   // the bytes' host address
};

enum class SyncKind : uint8_t { BlockBarrier, WarpCollective, Fence, AcquireRelease };

class Observer {
public:
    virtual ~Observer() = default;
    // Before a lane's access is performed; may end the launch with trap().
    virtual void on_access(Warp& warp, int lane, const Instruction& instruction, const Access& access) = 0;
    // After a synchronisation of the lanes in mask.
    virtual void on_sync(Warp& warp, uint32_t mask, const Instruction& instruction, SyncKind kind) = 0;
    // Once per issued warp instruction, with the lanes that executed it.
    virtual void on_issue(Warp& warp, uint32_t mask, const Instruction& instruction) = 0;
};

// The observer of the running launch, or null.
extern Observer* observer;

}  // namespace simt::ptx
