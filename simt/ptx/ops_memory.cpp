// Loads and stores in every state space and vector width (ld, ld.nc, ld.volatile,
// ld.relaxed/.acquire, st, st.volatile, st.relaxed/.release), and the atomics
// (atom, red) and fences (fence, membar) with the memory model of the ISA mapped
// onto C++ atomics: relaxed, acquire, release and acq_rel orders; sequentially
// consistent fences.
#include <cstring>
#include <type_traits>

#include "decode.h"
#include "interpreter.h"

namespace simt::ptx {
namespace {

enum Order { kWeak, kVolatile, kRelaxed, kAcquire, kRelease, kAcqRel };
static_assert(kAcqRel == static_cast<int>(MemoryOrder::AcqRel), "the orders are passed on as MemoryOrder");

Space space_of(const DecodeContext& c) {
    if (c.has("global")) return Space::Global;
    if (c.has("shared")) return Space::Shared;
    if (c.has("local")) return Space::Local;
    if (c.has("param")) return Space::Param;
    if (c.has("const")) return Space::Global;
    return Space::Generic;
}

int order_of(const DecodeContext& c) {
    if (c.has("volatile")) return kVolatile;
    if (c.has("relaxed")) return kRelaxed;
    if (c.has("acquire")) return kAcquire;
    if (c.has("release")) return kRelease;
    if (c.has("acq_rel")) return kAcqRel;
    return kWeak;
}

int vector_width(const DecodeContext& c) {
    if (c.has("v2")) return 2;
    if (c.has("v4")) return 4;
    if (c.has("v8")) return 8;
    return 1;
}

// The modifiers of ld and st.
struct MemoryShape {
    Space space;
    uint8_t element;  // bytes
    uint8_t width;    // vector elements
    uint8_t order;
    bool is_signed;
};

uint64_t load_bits(const unsigned char* host, uint32_t size, int order) {
    uint64_t bits = 0;
    if (order == kAcquire || order == kRelaxed || order == kAcqRel) {
        const int memory_order = order == kRelaxed ? __ATOMIC_RELAXED : __ATOMIC_ACQUIRE;
        if (size == 4) bits = __atomic_load_n(reinterpret_cast<const uint32_t*>(host), memory_order);
        else if (size == 8) bits = __atomic_load_n(reinterpret_cast<const uint64_t*>(host), memory_order);
        else std::memcpy(&bits, host, size);
    } else if (order == kVolatile) {
        switch (size) {
            case 1: bits = *reinterpret_cast<const volatile uint8_t*>(host); break;
            case 2: bits = *reinterpret_cast<const volatile uint16_t*>(host); break;
            case 4: bits = *reinterpret_cast<const volatile uint32_t*>(host); break;
            default: bits = *reinterpret_cast<const volatile uint64_t*>(host); break;
        }
    } else {
        std::memcpy(&bits, host, size);
    }
    return bits;
}

void store_bits(unsigned char* host, uint32_t size, int order, uint64_t bits) {
    if (order == kRelease || order == kRelaxed || order == kAcqRel) {
        const int memory_order = order == kRelaxed ? __ATOMIC_RELAXED : __ATOMIC_RELEASE;
        if (size == 4) return __atomic_store_n(reinterpret_cast<uint32_t*>(host), static_cast<uint32_t>(bits), memory_order);
        if (size == 8) return __atomic_store_n(reinterpret_cast<uint64_t*>(host), bits, memory_order);
    }
    if (order == kVolatile) {
        switch (size) {
            case 1: *reinterpret_cast<volatile uint8_t*>(host) = static_cast<uint8_t>(bits); return;
            case 2: *reinterpret_cast<volatile uint16_t*>(host) = static_cast<uint16_t>(bits); return;
            case 4: *reinterpret_cast<volatile uint32_t*>(host) = static_cast<uint32_t>(bits); return;
            default: *reinterpret_cast<volatile uint64_t*>(host) = bits; return;
        }
    }
    std::memcpy(host, &bits, size);
}

uint64_t extend(uint64_t bits, uint32_t size, bool is_signed) {
    if (!is_signed || size == 8) return bits;
    const int shift = 64 - 8 * static_cast<int>(size);
    return static_cast<uint64_t>(static_cast<int64_t>(bits << shift) >> shift);
}

void exec_load(Warp& w, const Instruction& in, uint32_t mask) {
    const MemoryShape s = in.modifiers<MemoryShape>();
    const uint32_t total = uint32_t{s.element} * s.width;
    SIMT_FOR_LANES(mask, lane) {
        const uint64_t address = effective_address(w, in.op[1], lane);
        const unsigned char* host =
            resolve(w, lane, in, s.space, address, total, AccessKind::Load, static_cast<MemoryOrder>(s.order));
        if (s.width == 1) {
            w.reg(in.op[0].index, lane) = extend(load_bits(host, s.element, s.order), s.element, s.is_signed);
        } else {
            for (int e = 0; e < s.width; ++e) {
                const int32_t slot = vector_slot(w, in.op[0], e);
                if (slot >= 0) w.reg(slot, lane) = extend(load_bits(host + e * s.element, s.element, s.order), s.element, s.is_signed);
            }
        }
    }
}

void exec_store(Warp& w, const Instruction& in, uint32_t mask) {
    const MemoryShape s = in.modifiers<MemoryShape>();
    const uint32_t total = uint32_t{s.element} * s.width;
    SIMT_FOR_LANES(mask, lane) {
        const uint64_t address = effective_address(w, in.op[0], lane);
        unsigned char* host = resolve(w, lane, in, s.space, address, total, AccessKind::Store,
                                      static_cast<MemoryOrder>(s.order));
        if (s.width == 1) {
            store_bits(host, s.element, s.order, read<uint64_t>(w, in.op[1], lane));
        } else {
            for (int e = 0; e < s.width; ++e) {
                const int32_t slot = vector_slot(w, in.op[1], e);
                store_bits(host + e * s.element, s.element, s.order, slot >= 0 ? w.reg(slot, lane) : 0);
            }
        }
    }
}

Decoded decode_memory(DecodeContext& c, Instruction& i, bool load) {
    const Type type = c.type();
    if (type == Type::None) return c.fail("type");
    if (c.operands.size() != 2) return c.fail("operands");
    i.op[0] = c.operand(0);
    i.op[1] = c.operand(1);
    const Operand& address = i.op[load ? 1 : 0];
    if (address.kind != OperandKind::Address) return c.fail("address operand");
    const int width = vector_width(c);
    if ((width > 1) != (i.op[load ? 0 : 1].kind == OperandKind::Vector)) return c.fail("vector operand");
    if (width > 1 && i.op[load ? 0 : 1].count != width) return c.fail("vector width");
    const Space space = space_of(c);
    i.order = static_cast<MemoryOrder>(order_of(c));
    i.set_modifiers(MemoryShape{space, static_cast<uint8_t>(type_bytes(type)), static_cast<uint8_t>(width),
                                static_cast<uint8_t>(order_of(c)), is_signed(type)});
    i.exec = load ? exec_load : exec_store;
    return Decoded::Taken;
}

Decoded decode_ld(DecodeContext& c, Instruction& i) { return decode_memory(c, i, true); }
Decoded decode_st(DecodeContext& c, Instruction& i) { return decode_memory(c, i, false); }

// --- atomics ---------------------------------------------------------------------

enum AtomicOp { kAdd, kMin, kMax, kAnd, kOr, kXor, kExch, kCas, kInc, kDec };

int memory_order_of(int order) {
    switch (order) {
        case kAcquire: return __ATOMIC_ACQUIRE;
        case kRelease: return __ATOMIC_RELEASE;
        case kAcqRel: return __ATOMIC_ACQ_REL;
        case kRelaxed: return __ATOMIC_RELAXED;
        default: return __ATOMIC_SEQ_CST;  // no order named: the strongest, as simt's C++ atomics
    }
}

template <class T>
T combine(int op, T old, T value, T compare) {
    switch (op) {
        case kAdd: return static_cast<T>(old + value);
        case kMin: return value < old ? value : old;
        case kMax: return value > old ? value : old;
        case kAnd: if constexpr (std::is_integral_v<T>) return static_cast<T>(old & value); break;
        case kOr: if constexpr (std::is_integral_v<T>) return static_cast<T>(old | value); break;
        case kXor: if constexpr (std::is_integral_v<T>) return static_cast<T>(old ^ value); break;
        case kExch: return value;
        case kCas: return old == compare ? value : old;
        case kInc: return old >= value ? T(0) : static_cast<T>(old + 1);
        case kDec: return (old == T(0) || old > value) ? value : static_cast<T>(old - 1);
    }
    return old;
}

template <class T>
T atomic_update(unsigned char* host, int op, T value, T compare, int memory_order) {
    T* target = reinterpret_cast<T*>(host);
    if constexpr (std::is_integral_v<T>) {
        switch (op) {
            case kAdd: return __atomic_fetch_add(target, value, memory_order);
            case kAnd: return __atomic_fetch_and(target, value, memory_order);
            case kOr: return __atomic_fetch_or(target, value, memory_order);
            case kXor: return __atomic_fetch_xor(target, value, memory_order);
            case kExch: return __atomic_exchange_n(target, value, memory_order);
            default: break;
        }
    }
    using Bits = std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>;
    Bits* bits = reinterpret_cast<Bits*>(host);
    Bits expected = __atomic_load_n(bits, __ATOMIC_RELAXED);
    for (;;) {
        T old;
        std::memcpy(&old, &expected, sizeof(T));
        const T updated = combine<T>(op, old, value, compare);
        Bits desired;
        std::memcpy(&desired, &updated, sizeof(T));
        if (__atomic_compare_exchange_n(bits, &expected, desired, false, memory_order, __ATOMIC_RELAXED)) return old;
    }
}

struct AtomicModifiers {
    Space space;
    uint8_t op;
    uint8_t order;
    bool returns;  // atom (the old value into its first operand), not red
};

template <class T>
void exec_atomic(Warp& w, const Instruction& in, uint32_t mask) {
    const AtomicModifiers modifiers = in.modifiers<AtomicModifiers>();
    const Space space = modifiers.space;
    const int op = modifiers.op;
    const int named_order = modifiers.order;
    const int order = memory_order_of(named_order);
    const MemoryOrder semantics = named_order == kWeak ? MemoryOrder::Relaxed : static_cast<MemoryOrder>(named_order);
    const bool returns = modifiers.returns;
    const int first = returns ? 1 : 0;
    SIMT_FOR_LANES(mask, lane) {
        const uint64_t address = effective_address(w, in.op[first], lane);
        unsigned char* host = resolve(w, lane, in, space, address, sizeof(T), AccessKind::Atomic, semantics);
        const T value = read<T>(w, in.op[first + 1], lane);
        const T compare = op == kCas ? read<T>(w, in.op[first + 1], lane) : T(0);
        const T swap = op == kCas ? read<T>(w, in.op[first + 2], lane) : value;
        const T old = atomic_update<T>(host, op, swap, compare, order);
        if (returns) write<T>(w, in.op[0], lane, old);
    }
}

Decoded decode_atomic(DecodeContext& c, Instruction& i, bool returns) {
    static const std::pair<const char*, int> ops[] = {{"add", kAdd}, {"min", kMin}, {"max", kMax}, {"and", kAnd},
                                                      {"or", kOr},   {"xor", kXor}, {"exch", kExch}, {"cas", kCas},
                                                      {"inc", kInc}, {"dec", kDec}};
    int op = -1;
    for (const auto& [name, value] : ops) {
        if (c.has(name)) op = value;
    }
    if (op < 0) return c.fail("operation");
    const Type type = c.type();
    const size_t operands = (returns ? 1 : 0) + (op == kCas ? 3 : 2);
    if (c.operands.size() != operands) return c.fail("operands");
    for (size_t k = 0; k < operands; ++k) i.op[k] = c.operand(k);
    i.order = static_cast<MemoryOrder>(order_of(c));
    i.set_modifiers(AtomicModifiers{space_of(c), static_cast<uint8_t>(op), static_cast<uint8_t>(order_of(c)), returns});
    switch (type) {
        case Type::U32: case Type::B32: i.exec = exec_atomic<uint32_t>; break;
        case Type::S32: i.exec = exec_atomic<int32_t>; break;
        case Type::U64: case Type::B64: i.exec = exec_atomic<uint64_t>; break;
        case Type::S64: i.exec = exec_atomic<int64_t>; break;
        case Type::F32: i.exec = op == kAdd || op == kExch ? exec_atomic<float> : nullptr; break;
        case Type::F64: i.exec = op == kAdd || op == kExch ? exec_atomic<double> : nullptr; break;
        default: return c.fail("type");
    }
    return i.exec != nullptr ? Decoded::Taken : c.fail("type");
}

Decoded decode_atom(DecodeContext& c, Instruction& i) { return decode_atomic(c, i, true); }
Decoded decode_red(DecodeContext& c, Instruction& i) { return decode_atomic(c, i, false); }

void exec_fence(Warp& w, const Instruction& in, uint32_t mask) {
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    if (observer != nullptr) observer->on_sync(w, mask, in, SyncKind::Fence);
}

Decoded decode_fence(DecodeContext& c, Instruction& i) {
    if (c.has("proxy")) return c.fail("proxy fences");
    i.exec = exec_fence;
    return Decoded::Taken;
}

// By the state space the opcode names; parameters and constants alike (st.param
// too), generic accesses as their first access finds them.
InstructionClass memory_class(const DecodeContext& c) {
    const bool load = c.parts[0] != "st";
    if (c.has("global")) return load ? InstructionClass::GlobalLoad : InstructionClass::GlobalStore;
    if (c.has("shared")) return load ? InstructionClass::SharedLoad : InstructionClass::SharedStore;
    if (c.has("local")) return load ? InstructionClass::LocalLoad : InstructionClass::LocalStore;
    if (c.has("param") || c.has("const")) return InstructionClass::ConstantLoad;
    return load ? InstructionClass::GenericLoad : InstructionClass::GenericStore;
}

}  // namespace

const std::vector<OpcodeDecoder>& memory_opcodes() {
    static const std::vector<OpcodeDecoder> table = {{"ld", decode_ld, memory_class}, {"st", decode_st, memory_class}};
    return table;
}

const std::vector<OpcodeDecoder>& atomic_opcodes() {
    static const std::vector<OpcodeDecoder> table = {
        {"atom", decode_atom, always<InstructionClass::Atomic>},
        {"red", decode_red, always<InstructionClass::Atomic>},
        {"fence", decode_fence, always<InstructionClass::Control>},
        {"membar", decode_fence, always<InstructionClass::Control>}};
    return table;
}

}  // namespace simt::ptx
