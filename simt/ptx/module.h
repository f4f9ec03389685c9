// A PTX module as the interpreter holds it: entries with their parameters and
// declarations, and their instructions decoded once into operands and an
// execution function, branch targets resolved, each with its PTX line and the
// source line of its `.loc`.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace simt::ptx {

struct Warp;
struct Instruction;

// Runs an instruction for the lanes in `mask` (all at this instruction).
using Exec = void (*)(Warp& warp, const Instruction& instruction, uint32_t mask);

enum class Space : uint8_t { Generic, Global, Shared, Local, Param, Const };

enum class OperandKind : uint8_t { None, Register, Immediate, Predicate, Vector, Address, Label, Sink };

// Registers of a warp: slots of 32 lanes × 64 bits. The first slots hold the
// special registers, filled when a warp starts.
enum SpecialSlot : int32_t {
    kTidX, kTidY, kTidZ, kNtidX, kNtidY, kNtidZ, kCtaidX, kCtaidY, kCtaidZ, kNctaidX, kNctaidY, kNctaidZ,
    kLaneId, kWarpId, kLanemaskLt, kLanemaskLe, kLanemaskEq, kLanemaskGe, kLanemaskGt, kSpecialSlots
};

struct Operand {
    OperandKind kind = OperandKind::None;
    bool negate = false;  // !%p
    uint8_t count = 0;    // vector elements
    int32_t index = -1;   // register slot, predicate, first vector element, label's instruction, address base (-1: none)
    int64_t value = 0;    // immediate bits (symbols resolved to their address), address offset
};

// The memory-model semantics of an access (.volatile, .relaxed, .acquire, ...);
// an atomic without one is relaxed.
enum class MemoryOrder : uint8_t { Weak, Volatile, Relaxed, Acquire, Release, AcqRel };

// The classes the profile counts instructions in, set at decode by the table
// entry of the instruction's family.
enum class InstructionClass : uint8_t {
    Fp32, Fp16, Fp64, Integer, Conversion, Special, Tensor, TensorInt8, WarpCollective,
    GlobalLoad, GlobalStore, SharedLoad, SharedStore, LocalLoad, LocalStore, ConstantLoad,
    GenericLoad, GenericStore,  // counted by the space of their first access
    AsyncCopy, Atomic, Barrier, Control, Count
};

// How the interpreter core sequences an instruction; Normal ones just run.
enum class Flow : uint8_t { Normal, Branch, Exit, Trap, Barrier, Collective, Sleep };

struct Instruction {
    Exec exec = nullptr;
    Flow flow = Flow::Normal;
    InstructionClass instruction_class = InstructionClass::Integer;
    MemoryOrder order = MemoryOrder::Weak;  // the semantics ld, st and atom name (as written)
    bool guard_negated = false;
    int16_t guard = -1;        // predicate guarding the instruction, -1: none
    Operand op[6];
    int8_t member_mask = -1;   // a collective's operand naming its lanes; -1: the whole warp (.aligned)
    int32_t ptx_line = 0;      // line in the PTX text
    int32_t source_file = 0;   // from .loc
    int32_t source_line = 0;
    uint32_t opcode = 0;       // index into Module::opcodes (text for messages)

    // The decoded modifiers, as the record of the instruction's family: its decoder
    // stores one, its execution functions read it back.
    template <class Record>
    void set_modifiers(const Record& record) {
        static_assert(sizeof(Record) <= sizeof(modifier_bytes) && std::is_trivially_copyable_v<Record>);
        std::memcpy(modifier_bytes, &record, sizeof(Record));
    }
    template <class Record>
    Record modifiers() const {
        Record record;
        std::memcpy(&record, modifier_bytes, sizeof(Record));
        return record;
    }

private:
    alignas(8) unsigned char modifier_bytes[8] = {};
};

struct Parameter {
    std::string name;
    size_t offset = 0;
    size_t size = 0;
};

struct Entry {
    std::string name;
    std::vector<Parameter> params;
    size_t param_bytes = 0;
    std::vector<Instruction> code;
    std::vector<int32_t> vector_slots;  // register slots of vector operands' elements
    int32_t num_registers = kSpecialSlots;
    int32_t num_predicates = 0;
    size_t static_shared_bytes = 0;  // this entry's .shared variables (the module's, laid out once)
    size_t dynamic_shared_align = 16;
    size_t local_bytes = 0;          // per thread
    std::string error;               // first undecodable instruction or directive, if any
};

struct Module {
    int arch = 0;  // 700, 720, 800, …
    std::string origin;  // where the text came from, for messages
    std::vector<std::string> files;  // .file index → path
    std::vector<std::string> opcodes;
    std::unordered_map<std::string, std::unique_ptr<Entry>> entries;
    // Module-scope .global and .const variables live here, for the life of the process.
    std::vector<std::unique_ptr<unsigned char[]>> storage;
    std::vector<std::pair<const unsigned char*, size_t>> variables;  // each variable's bytes in storage
};

// Parses PTX text. Errors in module-scope directives are fatal (reported in
// `error`); an entry holding an instruction the interpreter does not know is kept
// with its `error` set, so that only a launch of it fails.
std::unique_ptr<Module> parse_module(const std::string& text, int arch, const std::string& origin,
                                     std::string& error);

}  // namespace simt::ptx
