// Conversions: cvt between integer types (truncating, extending, .sat), between
// floating-point types and integers (the .rni/.rzi/.rmi/.rpi roundings, saturating,
// NaN to 0), and between f16, f32 and f64; cvta between generic and state-space
// addresses.
#include <cmath>
#include <limits>
#include <type_traits>

#include "block.h"
#include "cuda_fp16.h"
#include "decode.h"
#include "interpreter.h"
#include "simt/approx.h"

namespace simt::ptx {
namespace {

enum Round { kNone, kNearest, kZero, kDown, kUp };

// A value of any PTX type as the widest of its kind.
struct Value {
    bool is_float;
    long double f;
    __int128 i;
};

Value load_value(const Warp& w, const Operand& o, int lane, Type type) {
    const uint64_t bits = o.kind == OperandKind::Register ? w.reg(o.index, lane) : static_cast<uint64_t>(o.value);
    switch (type) {
        case Type::F16: return {true, float_from_half_bits(static_cast<uint16_t>(bits)), 0};
        case Type::F32: { float x; uint32_t b = static_cast<uint32_t>(bits); std::memcpy(&x, &b, 4); return {true, x, 0}; }
        case Type::F64: { double x; std::memcpy(&x, &bits, 8); return {true, x, 0}; }
        default: break;
    }
    const int size = type_bytes(type);
    const uint64_t masked = size == 8 ? bits : bits & ((uint64_t{1} << (8 * size)) - 1);
    if (is_signed(type)) {
        const int shift = 64 - 8 * size;
        return {false, 0, static_cast<int64_t>(masked << shift) >> shift};
    }
    return {false, 0, static_cast<__int128>(masked)};
}

long double round_integral(long double x, int rounding) {
    switch (rounding) {
        case kNearest: return std::nearbyint(x);
        case kZero: return std::trunc(x);
        case kDown: return std::floor(x);
        case kUp: return std::ceil(x);
    }
    return x;
}

struct CvtModifiers {
    Type to, from;
    uint8_t rounding;
    bool ftz, saturate;
};

void exec_cvt(Warp& w, const Instruction& in, uint32_t mask) {
    const CvtModifiers modifiers = in.modifiers<CvtModifiers>();
    const Type to = modifiers.to, from = modifiers.from;
    const int rounding = modifiers.rounding;
    const bool ftz = modifiers.ftz, saturate = modifiers.saturate;
    SIMT_FOR_LANES(mask, lane) {
        Value v = load_value(w, in.op[1], lane, from);
        uint64_t out = 0;
        if (is_float(to)) {
            long double x = v.is_float ? v.f : static_cast<long double>(v.i);
            if (v.is_float && ftz && from == Type::F32) x = approx::flush_subnormal(static_cast<float>(x));
            if (v.is_float && rounding != kNone && !std::isnan(x)) x = round_integral(x, rounding);
            if (to == Type::F32) {
                // Integer sources round to nearest here; other roundings of
                // integers to float do not occur in the library's code.
                float f = v.is_float ? static_cast<float>(x) : static_cast<float>(v.i);
                if (ftz) f = approx::flush_subnormal(f);
                if (saturate) f = std::isnan(f) ? 0.0f : std::fmin(std::fmax(f, 0.0f), 1.0f);
                uint32_t b;
                std::memcpy(&b, &f, 4);
                out = b;
            } else if (to == Type::F16) {
                out = from == Type::F64 ? half_bits_from_double(static_cast<double>(x))
                                        : half_bits_from_float(static_cast<float>(x));
            } else {
                const double d = static_cast<double>(x);
                std::memcpy(&out, &d, 8);
            }
        } else {
            __int128 i;
            const int size = type_bytes(to);
            const bool signed_to = is_signed(to);
            const __int128 high = signed_to ? (__int128{1} << (8 * size - 1)) - 1 : (__int128{1} << (8 * size)) - 1;
            const __int128 low = signed_to ? -(__int128{1} << (8 * size - 1)) : 0;
            if (v.is_float) {
                long double x = v.f;
                if (ftz && from == Type::F32) x = approx::flush_subnormal(static_cast<float>(x));
                x = round_integral(x, rounding == kNone ? kZero : rounding);
                // Float to integer saturates always; NaN gives 0.
                i = std::isnan(x) ? 0 : x >= static_cast<long double>(high) ? high
                                    : x <= static_cast<long double>(low) ? low : static_cast<__int128>(x);
            } else {
                i = v.i;
                if (saturate) i = i > high ? high : i < low ? low : i;
            }
            out = static_cast<uint64_t>(i);
            if (size < 8) out &= (uint64_t{1} << (8 * size)) - 1;
        }
        w.reg(in.op[0].index, lane) = out;
    }
}

Decoded decode_cvt(DecodeContext& c, Instruction& i) {
    const Type to = c.type(1), from = c.type(0);
    if (to == Type::None || from == Type::None || to == Type::F16x2 || from == Type::F16x2) return c.fail("types");
    int rounding = kNone;
    if (c.has("rn") || c.has("rni")) rounding = kNearest;
    if (c.has("rz") || c.has("rzi")) rounding = kZero;
    if (c.has("rm") || c.has("rmi")) rounding = kDown;
    if (c.has("rp") || c.has("rpi")) rounding = kUp;
    // .rn on a float-to-float narrowing is the default rounding; on float to the same width it rounds to integral only with the i forms.
    const bool integral = c.has("rni") || c.has("rzi") || c.has("rmi") || c.has("rpi");
    if (is_float(to) && is_float(from) && !integral) rounding = kNone;
    if (is_float(to) && !is_float(from)) rounding = kNone;
    if (c.operands.size() != 2) return c.fail("operands");
    i.op[0] = c.operand(0);
    i.op[1] = c.operand(1);
    i.set_modifiers(CvtModifiers{to, from, static_cast<uint8_t>(rounding), c.has("ftz"), c.has("sat")});
    i.exec = exec_cvt;
    return Decoded::Taken;
}

struct CvtaModifiers {
    Space space;
    bool to_generic;  // cvta: the space's address to a generic one; cvta.to: back
    bool narrow;      // 32-bit addresses
};

void exec_cvta(Warp& w, const Instruction& in, uint32_t mask) {
    const CvtaModifiers modifiers = in.modifiers<CvtaModifiers>();
    const Space space = modifiers.space;
    const bool to_generic = modifiers.to_generic;
    const bool narrow = modifiers.narrow;
    const Block& block = *w.block;
    SIMT_FOR_LANES(mask, lane) {
        uint64_t a = read<uint64_t>(w, in.op[1], lane);
        if (narrow) a &= 0xffffffffu;
        uint64_t base = 0;
        if (space == Space::Shared) base = reinterpret_cast<uint64_t>(block.shared);
        if (space == Space::Local) base = reinterpret_cast<uint64_t>(w.local + lane * w.entry->local_bytes);
        if (space == Space::Param) base = reinterpret_cast<uint64_t>(block.params);
        uint64_t result = to_generic ? a + base : a - base;
        if (narrow) result &= 0xffffffffu;
        w.reg(in.op[0].index, lane) = result;
    }
}

Decoded decode_cvta(DecodeContext& c, Instruction& i) {
    Space space;
    if (c.has("global")) space = Space::Global;
    else if (c.has("shared")) space = Space::Shared;
    else if (c.has("local")) space = Space::Local;
    else if (c.has("const")) space = Space::Global;  // constant variables live in host memory
    else if (c.has("param")) space = Space::Param;
    else return c.fail("space");
    if (c.operands.size() != 2) return c.fail("operands");
    i.op[0] = c.operand(0);
    i.op[1] = c.operand(1);
    i.set_modifiers(CvtaModifiers{space, !c.has("to"), c.type() == Type::U32});
    i.exec = exec_cvta;
    return Decoded::Taken;
}

}  // namespace

// Between integer types a cvt is a move, a shift or a byte permute: ptxas gives
// them to the integer units (the five-target build's machine code has no I2I),
// and only conversions with a floating-point side use the conversion units.
InstructionClass cvt_class(const DecodeContext& c) {
    return is_float(c.type(0)) || is_float(c.type(1)) ? InstructionClass::Conversion : InstructionClass::Integer;
}

const std::vector<OpcodeDecoder>& conversion_opcodes() {
    static const std::vector<OpcodeDecoder> table = {{"cvt", decode_cvt, cvt_class},
                                                     {"cvta", decode_cvta, by_type}};
    return table;
}

}  // namespace simt::ptx
