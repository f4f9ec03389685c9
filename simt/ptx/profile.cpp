// The profile observer. Each worker counts the block it runs in its own
// counters; at the block's end they are added to the launch's under a lock, and
// the launch's end appends the record. A memory request is the run of one warp
// instruction's lane accesses, which the interpreter reports in lane order
// right after the instruction's issue.
#include "profile.h"

#include <cxxabi.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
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

std::vector<std::string> split_dots(const std::string& text) {
    std::vector<std::string> parts;
    size_t begin = 0;
    for (;;) {
        const size_t dot = text.find('.', begin);
        parts.push_back(text.substr(begin, dot == std::string::npos ? std::string::npos : dot - begin));
        if (dot == std::string::npos) return parts;
        begin = dot + 1;
    }
}

struct Counters {
    uint64_t issued[kClasses] = {};
    uint64_t lanes = 0;
    uint64_t global_requests[kDirections] = {}, global_sectors[kDirections] = {}, global_bytes[kDirections] = {};
    uint64_t shared_requests[kDirections] = {}, shared_wavefronts[kDirections] = {}, shared_ideal[kDirections] = {};
    uint64_t async_copy_bytes = 0;
    uint64_t barriers = 0;

    void add(const Counters& o) {
        for (int i = 0; i < kClasses; ++i) issued[i] += o.issued[i];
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

// What a worker counts for the block it runs.
struct BlockState {
    Counters counters;
    std::vector<uint64_t> warp_issued;
    const Instruction* generic = nullptr;  // issued generic load/store awaiting its space
    bool releasing = false;                // within one barrier release
    Request global, shared;
    std::unordered_set<uint64_t> read_sectors, written_sectors;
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
    auto& unique = d == kLoad || d == kAsyncCopy ? s.read_sectors : s.written_sectors;
    unique.insert(sectors, sectors + num_sectors);
    r.count = 0;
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
    Profile(const BlockLaunch& launch, std::string path) : launch_(launch), path_(std::move(path)) {
        classes_.reserve(launch.module->opcodes.size());
        for (const std::string& opcode : launch.module->opcodes) classes_.push_back(classify_opcode(opcode));
    }

    void on_issue(Warp& w, uint32_t mask, const Instruction& in) override {
        BlockState& s = block_state();
        end_requests(s);
        s.releasing = false;
        const InstructionClass c = classes_[in.opcode];
        if (c == InstructionClass::GenericLoad || c == InstructionClass::GenericStore) {
            s.generic = &in;
        } else {
            s.counters.issued[static_cast<int>(c)] += 1;
        }
        s.counters.lanes += __builtin_popcount(mask);
        s.warp_issued[w.index] += 1;
    }

    void on_access(Warp& w, int lane, const Instruction& in, const Access& access) override {
        BlockState& s = block_state();
        InstructionClass c = classes_[in.opcode];
        if (s.generic == &in) {
            const bool load = c == InstructionClass::GenericLoad;
            c = access.space == Space::Global ? (load ? InstructionClass::GlobalLoad : InstructionClass::GlobalStore)
                : access.space == Space::Shared ? (load ? InstructionClass::SharedLoad : InstructionClass::SharedStore)
                : access.space == Space::Local  ? (load ? InstructionClass::LocalLoad : InstructionClass::LocalStore)
                                                : InstructionClass::ConstantLoad;
            s.counters.issued[static_cast<int>(c)] += 1;
            s.generic = nullptr;
        }
        if (c == InstructionClass::ConstantLoad) return;
        if (access.kind == AccessKind::AsyncDestination) s.counters.async_copy_bytes += access.size;
        if (access.space == Space::Global) gather(s, s.global, count_global, w, lane, in, access);
        if (access.space == Space::Shared) gather(s, s.shared, count_shared, w, lane, in, access);
    }

    void on_sync(Warp&, uint32_t, const Instruction&, SyncKind kind) override {
        if (kind != SyncKind::BlockBarrier) return;
        BlockState& s = block_state();
        if (!s.releasing) s.counters.barriers += 1;
        s.releasing = true;
    }

    void on_block_begin(Block& block) override {
        BlockState& s = block_state();
        s.counters = Counters{};
        s.warp_issued.assign(block.warps.size(), 0);
        s.generic = nullptr;
        s.releasing = false;
        s.global.count = s.shared.count = 0;
        s.read_sectors.clear();
        s.written_sectors.clear();
    }

    void on_block_end(Block&) override {
        BlockState& s = block_state();
        end_requests(s);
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
        read_sectors_.insert(s.read_sectors.begin(), s.read_sectors.end());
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
                          ", \"blocks\": " + std::to_string(blocks_) + ", \"instructions\": {";
        bool first = true;
        for (int i = 0; i < kClasses; ++i) {
            const auto c = static_cast<InstructionClass>(i);
            if (c == InstructionClass::GenericLoad || c == InstructionClass::GenericStore) continue;
            out += std::string(first ? "" : ", ") + "\"" + kClassNames[i] + "\": " + std::to_string(t.issued[i]);
            first = false;
        }
        out += "}, \"lanes\": " + std::to_string(t.lanes) + ", ";
        append_directions(out, "global", t.global_requests, "requests", t.global_sectors, "sectors", t.global_bytes,
                          "bytes");
        out += ", \"global_unique_sectors\": {\"read\": " + std::to_string(read_sectors_.size()) +
               ", \"written\": " + std::to_string(written_sectors_.size()) + "}, ";
        append_directions(out, "shared", t.shared_requests, "requests", t.shared_wavefronts, "wavefronts",
                          t.shared_ideal, "ideal_wavefronts");
        out += ", \"async_copy_bytes\": " + std::to_string(t.async_copy_bytes) +
               ", \"barriers\": " + std::to_string(t.barriers) +
               ", \"max_block_barriers\": " + std::to_string(max_block_barriers_) +
               ", \"max_block_instructions\": " + std::to_string(max_block_issued_) +
               ", \"max_warp_instructions\": " + std::to_string(max_warp_issued_) + "}\n";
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
    std::vector<InstructionClass> classes_;
    std::mutex mutex_;
    Counters total_;
    uint64_t blocks_ = 0, max_block_barriers_ = 0, max_block_issued_ = 0, max_warp_issued_ = 0;
    std::unordered_set<uint64_t> read_sectors_, written_sectors_;
};

}  // namespace

InstructionClass classify_opcode(const std::string& opcode) {
    const std::vector<std::string> parts = split_dots(opcode);
    const std::string& base = parts[0];
    auto has = [&](const char* part) { return std::find(parts.begin() + 1, parts.end(), part) != parts.end(); };
    if (base == "mma" || base == "wmma") return has("s8") || has("u8") ? InstructionClass::TensorInt8 : InstructionClass::Tensor;
    if (base == "ldmatrix") return InstructionClass::SharedLoad;
    if (base == "ld" || base == "ldu" || base == "st") {
        const bool load = base != "st";
        if (has("global")) return load ? InstructionClass::GlobalLoad : InstructionClass::GlobalStore;
        if (has("shared")) return load ? InstructionClass::SharedLoad : InstructionClass::SharedStore;
        if (has("local")) return load ? InstructionClass::LocalLoad : InstructionClass::LocalStore;
        if (has("param") || has("const")) return InstructionClass::ConstantLoad;
        return load ? InstructionClass::GenericLoad : InstructionClass::GenericStore;
    }
    if (base == "cp") return has("async") && !has("commit_group") && !has("wait_group") && !has("wait_all")
                                 ? InstructionClass::AsyncCopy
                                 : InstructionClass::Control;
    if (base == "atom" || base == "red") return InstructionClass::Atomic;
    if (base == "bar" || base == "barrier") return has("warp") ? InstructionClass::Control : InstructionClass::Barrier;
    if (base == "bra" || base == "ret" || base == "exit" || base == "trap" || base == "call" || base == "nanosleep" ||
        base == "pmevent" || base == "fence" || base == "membar") {
        return InstructionClass::Control;
    }
    if (base == "shfl" || base == "vote" || base == "redux" || base == "activemask" || base == "match") {
        return InstructionClass::WarpCollective;
    }
    if (base == "cvt") return InstructionClass::Conversion;
    const std::string& type = parts.back();
    const bool f32 = type == "f32", f16 = type == "f16" || type == "f16x2" || type == "bf16" || type == "bf16x2";
    if ((f32 || f16) && (base == "ex2" || base == "lg2" || base == "rcp" || base == "rsqrt" || base == "sqrt" ||
                         base == "sin" || base == "cos" || base == "tanh" || base == "div")) {
        return InstructionClass::Special;
    }
    if (f32) return InstructionClass::Fp32;
    if (f16) return InstructionClass::Fp16;
    if (type == "f64") return InstructionClass::Fp64;
    return InstructionClass::Integer;
}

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
