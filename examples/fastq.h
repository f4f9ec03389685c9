// FASTQ output: four lines a record (@name, sequence, +, quality).
#pragma once
#include <cstdio>
#include <string>

// Writes one record; sequence and quality have the same length.
void write_fastq_record(std::FILE* out, const std::string& name, const std::string& sequence,
                        const std::string& quality);
