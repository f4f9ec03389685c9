#include "fastq.h"

void write_fastq_record(std::FILE* out, const std::string& name, const std::string& sequence,
                        const std::string& quality) {
    std::fprintf(out, "@%s\n%s\n+\n%s\n", name.c_str(), sequence.c_str(), quality.c_str());
}
