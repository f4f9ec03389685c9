// Command line of tesk-demo: "--name value" or "--name=value", each option checked
// against the limits of the library's kernels so that a bad value is refused here
// with a message instead of reaching a launcher.
#include "demo_options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <vector>

namespace {

// Largest batch the demo builds: timesteps of all chunks (the network's widest
// buffer, the first convolution's windows, takes 1440 bytes per timestep), and
// half values of one score matrix (512 MiB; the network pass holds two, on the
// device and on the host).
constexpr double kMaxTotalTimesteps = 131072;
constexpr double kMaxScoreValues = 256.0 * 1024 * 1024;

// Accepts only a complete decimal integer inside [low, high] and writes value on success alone, so
// a refused text leaves the caller's variable as it was. strtoll itself skips leading blanks and
// takes a sign, so "+8" parses as 8.
bool parse_integer(const std::string& text, long long low, long long high, long long& value) {
    if (text.empty()) return false;
    // strtoll sets errno on overflow but does not clear it on success; a stale error from an
    // earlier call would otherwise refuse a good number.
    errno = 0;
    char* end = nullptr;
    const long long parsed = std::strtoll(text.c_str(), &end, 10);
    // end stops at the first character not consumed: "12x" leaves it on 'x', and text without
    // digits leaves it at the start, so one test covers both cases. Overflow shows up in errno.
    if (errno != 0 || *end != '\0' || parsed < low || parsed > high) return false;
    value = parsed;
    return true;
}

bool parse_real(const std::string& text, double low, double high, double& value) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    const double parsed = std::strtod(text.c_str(), &end);
    // The finiteness test is needed because strtod accepts "nan", and both range comparisons are
    // false for a NaN, which would let it through.
    if (errno != 0 || *end != '\0' || !std::isfinite(parsed) || parsed < low || parsed > high) return false;
    value = parsed;
    return true;
}

// One row of the option table. The name is stored without its dashes, and expected is worded to
// complete the message "'x' is not ...". apply parses and stores the value, or returns false and
// leaves the options unchanged.
struct OptionRule {
    const char* name;
    const char* expected;  // shown when the value is refused
    std::function<bool(const std::string&, DemoOptions&)> apply;
};

// Builds the apply function for an integer field of any type. The closure captures the member
// pointer and bounds by value, so it outlives this call. The bounds must fit Field, since the cast
// below is not checked.
template <class Field>
std::function<bool(const std::string&, DemoOptions&)> integer_in(Field DemoOptions::*field, long long low,
                                                                 long long high) {
    return [=](const std::string& text, DemoOptions& options) {
        long long value = 0;
        if (!parse_integer(text, low, high, value)) return false;
        options.*field = static_cast<Field>(value);
        return true;
    };
}

const std::vector<OptionRule>& option_rules() {
    // Built on the first call and kept for the program's life, so pointers to its rows stay valid.
    static const std::vector<OptionRule> option_table{
        {"chunks", "an integer from 1 to 4096", integer_in(&DemoOptions::chunks, 1, 4096)},
        {"chunk-length", "an integer from 1 to 10000", integer_in(&DemoOptions::chunk_length, 1, 10000)},
        // Multiples of 4; 32 states fill the posterior stage's first warp, and 12 bytes
        // of shared memory per state (plus 16) must stay within 48 KiB.
        {"states", "a multiple of 4 from 32 to 4092",
         [](const std::string& text, DemoOptions& options) {
             long long value = 0;
             // The range is tested first, then the multiple: 34 lies in range but leaves remainder
             // 2 and is refused.
             if (!parse_integer(text, 32, 4092, value) || value % 4 != 0) return false;
             options.states = static_cast<int>(value);
             return true;
         }},
        // The beam history keeps parent indices in 8 bits.
        {"beam-width", "an integer from 1 to 256", integer_in(&DemoOptions::beam_width, 1, 256)},
        {"noise", "a number from 0 to 10",
         [](const std::string& text, DemoOptions& options) { return parse_real(text, 0.0, 10.0, options.noise); }},
        {"seed", "a non-negative integer",
         integer_in(&DemoOptions::seed, 0, std::numeric_limits<long long>::max())},
        {"device", "a device index from 0", integer_in(&DemoOptions::device, 0, 1023)},
        {"output", "a file name, or - for standard output",
         [](const std::string& text, DemoOptions& options) {
             if (text.empty()) return false;
             options.output = text;
             return true;
         }},
    };
    return option_table;
}

}  // namespace

// Returns false with error filled at the first problem; options given before it have already been
// stored. A repeated option overwrites the earlier value.
bool parse_demo_options(int argc, char** argv, DemoOptions& options, std::string& error) {
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--help" || argument == "-h") {
            // Parsing goes on after a help request, so a bad argument elsewhere on the line still
            // makes the call fail.
            options.help = true;
            continue;
        }
        if (argument.rfind("--", 0) != 0) {
            error = "unexpected argument '" + argument + "'";
            return false;
        }
        std::string name = argument.substr(2), value;
        // Splits at the first equals sign, so "--output=a=b" names the file "a=b".
        const size_t equals = name.find('=');
        // Kept apart from the value because "--output=" has an empty value that must be refused,
        // not replaced by the next argument.
        const bool inline_value = equals != std::string::npos;
        if (inline_value) {
            value = name.substr(equals + 1);
            name = name.substr(0, equals);
        }
        const OptionRule* option = nullptr;
        for (const OptionRule& candidate : option_rules()) {
            if (name == candidate.name) option = &candidate;
        }
        if (option == nullptr) {
            error = "unknown option '--" + name + "'";
            return false;
        }
        if (!inline_value) {
            if (i + 1 >= argc) {
                error = "option '--" + name + "' needs a value (" + option->expected + ")";
                return false;
            }
            // Advancing i keeps the loop from reading the value as an option. The value may start
            // with a dash: "--output -" works, and "--noise -1" fails on its range.
            value = argv[++i];
        }
        if (!option->apply(value, options)) {
            error = "option '--" + name + "': '" + value + "' is not " + option->expected;
            return false;
        }
    }
    // The combined limits wait until all arguments are read, as the options may come in any order.
    // 4096 chunks of 32 timesteps give exactly 131072 and pass; 33 timesteps do not.
    const double total_timesteps = double(options.chunks) * options.chunk_length;
    if (total_timesteps > kMaxTotalTimesteps) {
        error = "chunks x chunk-length must not exceed 131072 timesteps";
        return false;
    }
    // Computed in double because the product can exceed an int. At 131072 timesteps, 512 states
    // give 268435456 values, exactly the limit, so 516 states are refused.
    const double score_values = double(options.chunks) * options.chunk_length * 4.0 * options.states;
    if (score_values > kMaxScoreValues) {
        error = "the score matrix (chunks x chunk-length x 4 x states half values) would exceed 512 MiB";
        return false;
    }
    return true;
}

std::string demo_usage() {
    // The defaults printed below come from a fresh DemoOptions, so the text follows the struct.
    const DemoOptions defaults;
    // to_string prints six decimals; trimming turns "0.500000" into "0.5", and "2.000000" into
    // "2." and then "2". The point stops the trimming, so 10 keeps its zero.
    auto number = [](double value) {
        std::string text = std::to_string(value);
        text.erase(text.find_last_not_of('0') + 1);
        if (text.back() == '.') text.pop_back();
        return text;
    };
    return "Usage: tesk-demo [options]\n"
           "\n"
           "A synthetic basecall through libtesk on one device:\n"
           "  1. network pass: a small basecaller-shaped network with random weights\n"
           "     (convolutions, a stack of 96-unit LSTM layers in fp16 and in int8, the\n"
           "     final linear layer, score post-processing) with a per-stage time table;\n"
           "  2. decode check: score matrices planted along known random base sequences,\n"
           "     plus noise, decoded by the CRF beam-search decoder; the reads are aligned\n"
           "     to the truth (identity, mean quality, per-stage time) and can be written\n"
           "     as FASTQ.\n"
           "\n"
           "Options (--name value or --name=value):\n"
           "  --chunks N        chunks in the batch (default " + std::to_string(defaults.chunks) + ")\n"
           "  --chunk-length T  decoder timesteps per chunk (default " + std::to_string(defaults.chunk_length) + ")\n"
           "  --states S        CRF states, a multiple of 4 from 32 to 4092; 4^k gives k-mer\n"
           "                    states (default " + std::to_string(defaults.states) + ")\n"
           "  --beam-width W    beams kept per timestep, 1 to 256 (default " + std::to_string(defaults.beam_width) + ")\n"
           "  --noise X         noise on the planted scores, 0 to 10 (default " + number(defaults.noise) + ")\n"
           "  --seed N          seed of all random draws (default " + std::to_string(defaults.seed) + ")\n"
           "  --device N        CUDA device; the cpu backend emulates 0 = 8.0, 1 = 8.6,\n"
           "                    2 = 8.7, 3 = 7.0, 4 = 7.2 (default " + std::to_string(defaults.device) + ")\n"
           "  --output FILE     write the decoded reads as FASTQ to FILE, or to standard\n"
           "                    output with -; the report then goes to standard error\n"
           "  --help            this text\n"
           "\n"
           "Exit status: 0 on success, 1 on a device or runtime failure, 2 on a bad\n"
           "command line.\n";
}
