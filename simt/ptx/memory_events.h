// The stream of memory accesses and synchronisations of the interpreter, and the
// observers that watch it (memory checking, race checking, counters). With no
// observer installed the interpreter pays one pointer test per access.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "module.h"

namespace simt::ptx {

struct Warp;

enum class AccessKind : uint8_t { Load, Store, Atomic, AsyncSource, AsyncDestination };

struct Access {
    Space space;           // resolved space (generic accesses are classified)
    AccessKind kind;
    MemoryOrder order;
    uint32_t size;
    uint64_t address;      // in the resolved space (shared and local: the offset)
    unsigned char* host;   // the bytes' host address
};

// "global load of 4 bytes", for reports.
std::string access_text(Space space, AccessKind kind, uint32_t size);

enum class SyncKind : uint8_t { BlockBarrier, WarpCollective, Fence };

struct Block;
struct BlockLaunch;

// Blocks of a launch run on several workers at once: an observer's handlers may
// be called concurrently for different blocks (never for the same block).
class Observer {
public:
    virtual ~Observer() = default;
    // Before a lane's access is performed; may end the launch with trap().
    virtual void on_access(Warp&, int /*lane*/, const Instruction&, const Access&) {}
    // After a synchronisation of the lanes in mask (for a block barrier, the
    // lanes of one warp released by it).
    virtual void on_sync(Warp&, uint32_t /*mask*/, const Instruction&, SyncKind) {}
    // Once per issued warp instruction, with the lanes that executed it.
    virtual void on_issue(Warp&, uint32_t /*mask*/, const Instruction&) {}
    virtual void on_block_begin(Block&) {}
    virtual void on_block_end(Block&) {}
    // After the last block: the launch's sticky error (having printed its
    // report), or 0.
    virtual int on_launch_end() { return 0; }
};

// The observer of the running launch, or null (launches are serialised).
extern Observer* observer;

// The observers the environment asks for (SIMT_MEMCHECK, SIMT_RACECHECK,
// SIMT_PROFILE), installed for one PTX launch; finish() ends them and gives
// the launch's error, or 0.
class LaunchObservers {
public:
    explicit LaunchObservers(const BlockLaunch& launch);
    ~LaunchObservers();
    int finish();

private:
    std::vector<std::unique_ptr<Observer>> active_;
    std::unique_ptr<Observer> chain_;
};

}  // namespace simt::ptx
