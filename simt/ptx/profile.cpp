// The profile observer. Each worker counts the block it runs in its own
// counters; at the block's end they are added to the launch's under a lock, and
// the launch's end appends the record. A memory request is the run of one warp
// instruction's lane accesses, which the interpreter reports in lane order
// right after the instruction's issue.
//
// Besides the totals it keeps apart what a GPU's timing depends on:
// - polls: a warp's strong (volatile, relaxed or acquire) global load of the
//   address of its previous strong load, at most kPollInstructions after it, ends
//   one iteration of a wait; the instructions since that previous load are the
//   poll's, not work (simt, running a few blocks at a time, makes many more of
//   them than a GPU holding every block);
// - the critical path: between two releases of a block barrier the block waits
//   for its longest warp; the critical path is, over those intervals, the
//   instructions of the interval's longest warp and the memory round trips on
//   its longest chain: a register written by a global load (or a returning
//   atomic) is one round trip deeper than the deepest operand of the load, from
//   DRAM if the load touches a sector the block has not touched before, else
//   from L2; other instructions pass on the depth of their operands. Within a
//   branch-free run of code only dependencies order the loads (ptxas hoists
//   independent loads above the uses of earlier ones); no instruction issues
//   before a branch that precedes it, so after a branch every operand is at least
//   as deep as the deepest operand before it. Chains start afresh at each
//   barrier. Strong loads are the waits' synchronisation, which the model
//   charges per step: they add no round trip;
// - read-after-write sectors: read by a block after it wrote them (a write-back
//   L2 serves them without a DRAM read).
#include "profile.h"

#include <cxxabi.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <string>
#include <memory>
#include <unordered_set>
#include <vector>

#include "block.h"

namespace simt::ptx {
namespace {

constexpr int kClasses = static_cast<int>(InstructionClass::Count);
constexpr const char* kClassNames[kClasses] = {
    "fp32", "fp16", "fp64", "integer", "conversion", "special", "tensor", "tensor_int8", "warp_collective",
    "global_load", "global_store", "shared_load", "shared_store", "local_load", "local_store", "constant_load",
    "generic_load", "generic_store", "async_copy", "atomic", "barrier", "control"};

// Directions of memory requests; a cp.async reads global and writes shared memory.
enum Direction { kLoad, kStore, kAtomic, kAsyncCopy, kDirections };
constexpr const char* kDirectionNames[kDirections] = {"load", "store", "atomic", "async_copy"};

struct Counters {
    uint64_t issued[kClasses] = {};
    uint64_t lanes = 0;
    uint64_t global_requests[kDirections] = {}, global_sectors[kDirections] = {}, global_bytes[kDirections] = {};
    uint64_t shared_requests[kDirections] = {}, shared_wavefronts[kDirections] = {}, shared_ideal[kDirections] = {};
    uint64_t async_copy_bytes = 0;
    uint64_t barriers = 0;
    uint64_t polled[kClasses] = {};  // the part of `issued` that waits
    uint64_t poll_loads = 0;

    void add(const Counters& o) {
        for (int i = 0; i < kClasses; ++i) issued[i] += o.issued[i];
        for (int i = 0; i < kClasses; ++i) polled[i] += o.polled[i];
        poll_loads += o.poll_loads;
        lanes += o.lanes;
        for (int d = 0; d < kDirections; ++d) {
            global_requests[d] += o.global_requests[d];
            global_sectors[d] += o.global_sectors[d];
            global_bytes[d] += o.global_bytes[d];
            shared_requests[d] += o.shared_requests[d];
            shared_wavefronts[d] += o.shared_wavefronts[d];
            shared_ideal[d] += o.shared_ideal[d];
        }
        async_copy_bytes += o.async_copy_bytes;
        barriers += o.barriers;
    }
};

// The lane accesses of one warp instruction in one space, gathered until the
// request ends.
struct Request {
    const Warp* warp = nullptr;
    const Instruction* instruction = nullptr;
    Direction direction = kLoad;
    uint32_t size = 0;
    int count = 0;
    uint8_t lanes[32];
    uint64_t addresses[32];
};

// Memory round trips on a dependency chain, by the level that serves them.
struct RoundTrips {
    uint32_t generation = 0;  // of the interval that set them (older: none)
    uint32_t dram = 0, l2 = 0;

    bool deeper_than(const RoundTrips& o) const {
        return dram + l2 != o.dram + o.l2 ? dram + l2 > o.dram + o.l2 : dram > o.dram;
    }
};

// The longest wait loop counted as polls: load, compare and branch, with a fence
// and the reload of the address in the tensor-core LSTMs' spin.
constexpr uint64_t kPollInstructions = 16;

// Per warp of a block: its instructions by class in the open interval and since
// its last strong global load, that load's address, and the round trips on the
// chain to each register and predicate.
struct WarpTrack {
    uint64_t interval[kClasses] = {};
    uint64_t since_strong_load[kClasses] = {};
    uint64_t strong_load_issue = ~uint64_t{0};  // the warp's issue count at that load
    uint64_t strong_address = 0;
    bool has_strong_load = false;
    uint32_t generation = 1;                    // of the open interval
    std::vector<RoundTrips> registers, predicates;
    RoundTrips deepest;                         // in the open interval
    const Instruction* last = nullptr;          // the last instruction issued
    bool last_loads = false;                    // it is a load that takes a round trip
    RoundTrips last_operands;                   // the depth of its operands
    RoundTrips issued;                          // the deepest operands since the last branch
    RoundTrips control;                         // ... before the last branch
};

// The critical path of a block (see the head of this file).
struct CriticalPath {
    uint64_t issued[kClasses] = {};
    uint64_t dram_round_trips = 0, l2_round_trips = 0;

    uint64_t instructions() const {
        uint64_t total = 0;
        for (uint64_t n : issued) total += n;
        return total;
    }
};

// What a worker counts for the block it runs.
struct BlockState {
    Counters counters;
    std::vector<uint64_t> warp_issued;
    std::vector<WarpTrack> warps;
    CriticalPath critical;
    const Instruction* generic = nullptr;  // issued generic load/store awaiting its space
    bool releasing = false;                // within one barrier release
    Request global, shared;
    std::unordered_set<uint64_t> read_sectors, written_sectors, read_after_write_sectors;
};

// Per worker, on the heap: libsimt's thread-local block stays small enough for the
// static TLS a dlopen'ed library is given (its built-in variables are initial-exec).
BlockState& block_state() {
    static thread_local std::unique_ptr<BlockState> state;
    if (!state) state = std::make_unique<BlockState>();
    return *state;
}

Direction direction_of(AccessKind kind) {
    switch (kind) {
        case AccessKind::Load: return kLoad;
        case AccessKind::Store: return kStore;
        case AccessKind::Atomic: return kAtomic;
        default: return kAsyncCopy;
    }
}

void served_by_dram(BlockState& s, const Warp& w, const Instruction& in);

void count_global(BlockState& s) {
    Request& r = s.global;
    if (r.count == 0) return;
    uint64_t sectors[64];
    int num_sectors = 0;
    uint64_t addresses[32];
    for (int i = 0; i < r.count; ++i) {
        addresses[i] = r.addresses[i];
        for (uint64_t sector = r.addresses[i] >> 5; sector <= (r.addresses[i] + r.size - 1) >> 5; ++sector) {
            if (num_sectors < 64) sectors[num_sectors++] = sector;
        }
    }
    std::sort(sectors, sectors + num_sectors);
    num_sectors = static_cast<int>(std::unique(sectors, sectors + num_sectors) - sectors);
    std::sort(addresses, addresses + r.count);
    const int distinct = static_cast<int>(std::unique(addresses, addresses + r.count) - addresses);
    const Direction d = r.direction;
    s.counters.global_requests[d] += 1;
    s.counters.global_sectors[d] += num_sectors;
    s.counters.global_bytes[d] += uint64_t{r.size} * distinct;
    if (d == kLoad || d == kAsyncCopy) {
        bool cold = false;
        for (int i = 0; i < num_sectors; ++i) {
            if (s.read_sectors.count(sectors[i]) != 0) continue;
            if (s.written_sectors.count(sectors[i]) != 0) {
                s.read_after_write_sectors.insert(sectors[i]);
            } else {
                cold = true;
            }
            s.read_sectors.insert(sectors[i]);
        }
        if (cold) served_by_dram(s, *r.warp, *r.instruction);
    } else {
        s.written_sectors.insert(sectors, sectors + num_sectors);
    }
    r.count = 0;
}

RoundTrips* depth_of(WarpTrack& t, const Warp& w, OperandKind kind, int32_t index) {
    std::vector<RoundTrips>& table = kind == OperandKind::Predicate ? t.predicates : t.registers;
    if (table.empty()) {
        t.registers.assign(w.entry->num_registers, RoundTrips{});
        t.predicates.assign(std::max(w.entry->num_predicates, 1), RoundTrips{});
    }
    RoundTrips& depth = table[index];
    if (depth.generation != t.generation) depth = RoundTrips{t.generation, 0, 0};
    return &depth;
}

bool is_destination(const Operand& op) {
    return op.kind == OperandKind::Register || op.kind == OperandKind::Vector || op.kind == OperandKind::Predicate;
}

// Calls f with the depth of each register or predicate an operand names.
template <class F>
void for_each_depth(WarpTrack& t, const Warp& w, const Operand& op, F f) {
    if (op.kind == OperandKind::Register || (op.kind == OperandKind::Address && op.index >= 0)) {
        f(*depth_of(t, w, OperandKind::Register, op.index));
    } else if (op.kind == OperandKind::Predicate) {
        f(*depth_of(t, w, OperandKind::Predicate, op.index));
    } else if (op.kind == OperandKind::Vector) {
        for (int k = 0; k < op.count; ++k) f(*depth_of(t, w, OperandKind::Register, w.entry->vector_slots[op.index + k]));
    }
}

// Sets the depth of the instruction's destination (its first operand, where that
// names registers or a predicate).
void set_destination(WarpTrack& t, const Warp& w, const Instruction& in, RoundTrips depth) {
    if (!is_destination(in.op[0])) return;
    depth.generation = t.generation;
    for_each_depth(t, w, in.op[0], [&](RoundTrips& d) { d = depth; });
    if (depth.deeper_than(t.deepest)) t.deepest = depth;
}

// At issue: the depth of the operands read, passed on to the destination.
void issue_dependencies(BlockState& s, const Warp& w, const Instruction& in) {
    WarpTrack& t = s.warps[w.index];
    RoundTrips operands = t.control;
    const auto deepen = [&](RoundTrips& d) {
        if (d.deeper_than(operands)) operands = d;
    };
    if (in.guard >= 0) deepen(*depth_of(t, w, OperandKind::Predicate, in.guard));
    for (int k = is_destination(in.op[0]) ? 1 : 0; k < 6; ++k) for_each_depth(t, w, in.op[k], deepen);
    t.last = &in;
    t.last_loads = false;
    t.last_operands = operands;
    set_destination(t, w, in, operands);
    if (operands.deeper_than(t.issued)) t.issued = operands;
    if (in.flow == Flow::Branch) t.control = t.issued;
}

// A global load or returning atomic, just issued: one round trip deeper, from L2
// until its request shows a first touch.
void served_by_l2(BlockState& s, const Warp& w, const Instruction& in) {
    WarpTrack& t = s.warps[w.index];
    if (t.last != &in) return;
    t.last_loads = true;
    RoundTrips depth = t.last_operands;
    depth.l2 += 1;
    set_destination(t, w, in, depth);
}

void served_by_dram(BlockState& s, const Warp& w, const Instruction& in) {
    WarpTrack& t = s.warps[w.index];
    if (t.last != &in || !t.last_loads) return;
    RoundTrips depth = t.last_operands;
    depth.dram += 1;
    set_destination(t, w, in, depth);
}

void count_class(BlockState& s, const Warp& w, InstructionClass c) {
    const int i = static_cast<int>(c);
    s.counters.issued[i] += 1;
    s.warps[w.index].interval[i] += 1;
    s.warps[w.index].since_strong_load[i] += 1;
}

// A strong global load, once per warp instruction: a poll if it rereads the
// address of the warp's previous strong load, shortly after it.
void track_strong_load(BlockState& s, const Warp& w, const Access& access) {
    WarpTrack& t = s.warps[w.index];
    const uint64_t issue = s.warp_issued[w.index];
    if (t.strong_load_issue == issue) return;
    const uint64_t since = issue - t.strong_load_issue;
    t.strong_load_issue = issue;
    if (t.has_strong_load && t.strong_address == access.address && since <= kPollInstructions) {
        for (int i = 0; i < kClasses; ++i) {
            s.counters.polled[i] += t.since_strong_load[i];
            t.interval[i] -= std::min(t.interval[i], t.since_strong_load[i]);
        }
        s.counters.poll_loads += 1;
    }
    std::fill(std::begin(t.since_strong_load), std::end(t.since_strong_load), 0);
    t.has_strong_load = true;
    t.strong_address = access.address;
}

// Ends the open interval: its longest warp's instructions and memory round trips
// join the critical path.
void close_interval(BlockState& s) {
    WarpTrack* longest = nullptr;
    uint64_t most = 0;
    for (WarpTrack& t : s.warps) {
        uint64_t total = 0;
        for (uint64_t n : t.interval) total += n;
        if (longest == nullptr || total > most) longest = &t, most = total;
    }
    if (longest != nullptr) {
        for (int i = 0; i < kClasses; ++i) s.critical.issued[i] += longest->interval[i];
        s.critical.dram_round_trips += longest->deepest.dram;
        s.critical.l2_round_trips += longest->deepest.l2;
    }
    for (WarpTrack& t : s.warps) {
        std::fill(std::begin(t.interval), std::end(t.interval), 0);
        std::fill(std::begin(t.since_strong_load), std::end(t.since_strong_load), 0);
        t.generation += 1;
        t.deepest = t.issued = t.control = RoundTrips{};
    }
}

void count_shared(BlockState& s) {
    Request& r = s.shared;
    if (r.count == 0) return;
    const Direction d = r.direction;
    const int lanes_per_phase = r.size <= 4 ? 32 : 32 * 4 / static_cast<int>(r.size);
    uint32_t phases = 0;
    for (int i = 0; i < r.count; ++i) phases |= 1u << (r.lanes[i] / lanes_per_phase);
    s.counters.shared_requests[d] += 1;
    s.counters.shared_wavefronts[d] += shared_wavefronts(r.lanes, r.addresses, r.count, r.size);
    s.counters.shared_ideal[d] += __builtin_popcount(phases);
    r.count = 0;
}

void end_requests(BlockState& s) {
    count_global(s);
    count_shared(s);
}

void gather(BlockState& s, Request& r, void (*count)(BlockState&), const Warp& w, int lane,
            const Instruction& in, const Access& access) {
    const Direction d = direction_of(access.kind);
    if (r.count != 0 && (r.warp != &w || r.instruction != &in || r.direction != d || r.size != access.size ||
                         r.lanes[r.count - 1] >= lane)) {
        count(s);
    }
    if (r.count == 0) {
        r.warp = &w;
        r.instruction = &in;
        r.direction = d;
        r.size = access.size;
    }
    r.lanes[r.count] = static_cast<uint8_t>(lane);
    r.addresses[r.count++] = access.address;
}

void append_directions(std::string& out, const char* name, const uint64_t (&a)[kDirections], const char* a_name,
                       const uint64_t (&b)[kDirections], const char* b_name, const uint64_t (&c)[kDirections],
                       const char* c_name) {
    out += std::string("\"") + name + "\": {";
    for (int d = 0; d < kDirections; ++d) {
        out += std::string(d ? ", " : "") + "\"" + kDirectionNames[d] + "\": {\"" + a_name + "\": " +
               std::to_string(a[d]) + ", \"" + b_name + "\": " + std::to_string(b[d]) + ", \"" + c_name +
               "\": " + std::to_string(c[d]) + "}";
    }
    out += "}";
}

void append_classes(std::string& out, const char* name, const uint64_t (&counts)[kClasses]) {
    out += std::string("\"") + name + "\": {";
    bool first = true;
    for (int i = 0; i < kClasses; ++i) {
        const auto c = static_cast<InstructionClass>(i);
        if (c == InstructionClass::GenericLoad || c == InstructionClass::GenericStore) continue;
        out += std::string(first ? "" : ", ") + "\"" + kClassNames[i] + "\": " + std::to_string(counts[i]);
        first = false;
    }
    out += "}";
}

std::string demangled(const std::string& name) {
    int status = 0;
    char* text = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    std::string result = status == 0 && text != nullptr ? std::string(text) : name;
    std::free(text);
    std::string escaped;
    for (char c : result) {
        if (c == '"' || c == '\\') escaped += '\\';
        escaped += c;
    }
    return escaped;
}

std::string dims(dim3 d) {
    return "[" + std::to_string(d.x) + ", " + std::to_string(d.y) + ", " + std::to_string(d.z) + "]";
}

class Profile final : public Observer {
public:
    Profile(const BlockLaunch& launch, std::string path) : launch_(launch), path_(std::move(path)) {}

    void on_issue(Warp& w, uint32_t mask, const Instruction& in) override {
        BlockState& s = block_state();
        end_requests(s);
        s.releasing = false;
        const InstructionClass c = in.instruction_class;
        s.warp_issued[w.index] += 1;
        issue_dependencies(s, w, in);
        if (c == InstructionClass::GenericLoad || c == InstructionClass::GenericStore) {
            s.generic = &in;
        } else {
            count_class(s, w, c);
            if ((c == InstructionClass::GlobalLoad && in.order == MemoryOrder::Weak) || c == InstructionClass::Atomic) {
                served_by_l2(s, w, in);
            }
        }
        s.counters.lanes += __builtin_popcount(mask);
    }

    void on_access(Warp& w, int lane, const Instruction& in, const Access& access) override {
        BlockState& s = block_state();
        InstructionClass c = in.instruction_class;
        if (s.generic == &in) {
            const bool load = c == InstructionClass::GenericLoad;
            c = access.space == Space::Global ? (load ? InstructionClass::GlobalLoad : InstructionClass::GlobalStore)
                : access.space == Space::Shared ? (load ? InstructionClass::SharedLoad : InstructionClass::SharedStore)
                : access.space == Space::Local  ? (load ? InstructionClass::LocalLoad : InstructionClass::LocalStore)
                                                : InstructionClass::ConstantLoad;
            count_class(s, w, c);
            if (c == InstructionClass::GlobalLoad && access.order == MemoryOrder::Weak) served_by_l2(s, w, in);
            s.generic = nullptr;
        }
        if (c == InstructionClass::ConstantLoad) return;
        if (access.space == Space::Global && access.kind == AccessKind::Load && access.order != MemoryOrder::Weak) {
            track_strong_load(s, w, access);
        }
        if (access.kind == AccessKind::AsyncDestination) s.counters.async_copy_bytes += access.size;
        if (access.space == Space::Global) gather(s, s.global, count_global, w, lane, in, access);
        if (access.space == Space::Shared) gather(s, s.shared, count_shared, w, lane, in, access);
    }

    void on_sync(Warp&, uint32_t, const Instruction&, SyncKind kind) override {
        if (kind != SyncKind::BlockBarrier) return;
        BlockState& s = block_state();
        if (!s.releasing) {  // the first warp of a release: every warp has arrived
            s.counters.barriers += 1;
            end_requests(s);
            close_interval(s);
        }
        s.releasing = true;
    }

    void on_block_begin(Block& block) override {
        BlockState& s = block_state();
        s.counters = Counters{};
        s.warp_issued.assign(block.warps.size(), 0);
        s.warps.assign(block.warps.size(), WarpTrack{});
        s.critical = CriticalPath{};
        s.generic = nullptr;
        s.releasing = false;
        s.global.count = s.shared.count = 0;
        s.read_sectors.clear();
        s.written_sectors.clear();
        s.read_after_write_sectors.clear();
    }

    void on_block_end(Block&) override {
        BlockState& s = block_state();
        end_requests(s);
        close_interval(s);
        uint64_t block_issued = 0, warp_max = 0;
        for (uint64_t n : s.warp_issued) {
            block_issued += n;
            warp_max = std::max(warp_max, n);
        }
        std::lock_guard<std::mutex> lock(mutex_);
        total_.add(s.counters);
        blocks_ += 1;
        max_block_barriers_ = std::max(max_block_barriers_, s.counters.barriers);
        max_block_issued_ = std::max(max_block_issued_, block_issued);
        max_warp_issued_ = std::max(max_warp_issued_, warp_max);
        if (s.critical.instructions() >= critical_.instructions()) critical_ = s.critical;
        for (uint64_t sector : s.read_sectors) {
            (s.read_after_write_sectors.count(sector) != 0 ? read_after_write_sectors_ : first_read_sectors_)
                .insert(sector);
        }
        written_sectors_.insert(s.written_sectors.begin(), s.written_sectors.end());
    }

    int on_launch_end() override {
        const Counters& t = total_;
        std::string out = "{\"kernel\": \"" + demangled(launch_.entry->name) + "\", \"compute_capability\": \"" +
                          std::to_string(launch_.module->arch / 100) + "." +
                          std::to_string(launch_.module->arch / 10 % 10) + "\", \"grid\": " + dims(launch_.grid) +
                          ", \"block\": " + dims(launch_.block) +
                          ", \"dynamic_shared\": " + std::to_string(launch_.dynamic_shared_bytes) +
                          ", \"static_shared\": " + std::to_string(launch_.entry->static_shared_bytes) +
                          ", \"blocks\": " + std::to_string(blocks_) + ", ";
        append_classes(out, "instructions", t.issued);
        out += ", \"lanes\": " + std::to_string(t.lanes) + ", ";
        append_directions(out, "global", t.global_requests, "requests", t.global_sectors, "sectors", t.global_bytes,
                          "bytes");
        // A sector one block read first and another read after writing it counts as a first read.
        uint64_t read_after_write = 0;
        for (uint64_t sector : read_after_write_sectors_) read_after_write += first_read_sectors_.count(sector) == 0;
        out += ", \"global_unique_sectors\": {\"read\": " +
               std::to_string(first_read_sectors_.size() + read_after_write) +
               ", \"written\": " + std::to_string(written_sectors_.size()) +
               ", \"read_after_write\": " + std::to_string(read_after_write) + "}, ";
        append_directions(out, "shared", t.shared_requests, "requests", t.shared_wavefronts, "wavefronts",
                          t.shared_ideal, "ideal_wavefronts");
        out += ", \"async_copy_bytes\": " + std::to_string(t.async_copy_bytes) +
               ", \"barriers\": " + std::to_string(t.barriers) +
               ", \"max_block_barriers\": " + std::to_string(max_block_barriers_) +
               ", \"max_block_instructions\": " + std::to_string(max_block_issued_) +
               ", \"max_warp_instructions\": " + std::to_string(max_warp_issued_) + ", \"polls\": {";
        append_classes(out, "instructions", t.polled);
        out += ", \"global_load_requests\": " + std::to_string(t.poll_loads) + "}, \"critical_path\": {";
        append_classes(out, "instructions", critical_.issued);
        out += ", \"dram_round_trips\": " + std::to_string(critical_.dram_round_trips) +
               ", \"l2_round_trips\": " + std::to_string(critical_.l2_round_trips) + "}}\n";
        static std::mutex file_mutex;
        std::lock_guard<std::mutex> lock(file_mutex);
        if (FILE* file = std::fopen(path_.c_str(), "a")) {
            std::fputs(out.c_str(), file);
            std::fclose(file);
        } else {
            std::fprintf(stderr, "simt: cannot append the profile record to %s\n", path_.c_str());
        }
        return 0;
    }

private:
    BlockLaunch launch_;
    std::string path_;
    std::mutex mutex_;
    Counters total_;
    uint64_t blocks_ = 0, max_block_barriers_ = 0, max_block_issued_ = 0, max_warp_issued_ = 0;
    CriticalPath critical_;  // of the block with the longest
    std::unordered_set<uint64_t> first_read_sectors_, read_after_write_sectors_, written_sectors_;
};

}  // namespace

int shared_wavefronts(const uint8_t* lanes, const uint64_t* addresses, int count, uint32_t size) {
    const int lanes_per_phase = size <= 4 ? 32 : 32 * 4 / static_cast<int>(size);
    const uint32_t words_per_access = size <= 4 ? 1 : size / 4;
    int wavefronts = 0;
    for (int begin = 0; begin < count;) {
        const int phase = lanes[begin] / lanes_per_phase;
        uint64_t words[128];
        int num_words = 0;
        int end = begin;
        for (; end < count && lanes[end] / lanes_per_phase == phase; ++end) {
            for (uint32_t k = 0; k < words_per_access; ++k) words[num_words++] = addresses[end] / 4 + k;
        }
        std::sort(words, words + num_words);
        num_words = static_cast<int>(std::unique(words, words + num_words) - words);
        std::array<int, 32> per_bank{};
        for (int i = 0; i < num_words; ++i) per_bank[words[i] % 32] += 1;
        wavefronts += *std::max_element(per_bank.begin(), per_bank.end());
        begin = end;
    }
    return wavefronts;
}

std::unique_ptr<Observer> make_profile(const BlockLaunch& launch) {
    return std::make_unique<Profile>(launch, std::getenv("SIMT_PROFILE"));
}

}  // namespace simt::ptx
