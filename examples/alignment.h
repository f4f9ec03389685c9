// Accuracy of a read against the sequence it was planted from.
#pragma once
#include <string>

// Levenshtein distance (substitutions, insertions, deletions all cost 1).
// Example: edit_distance("ACGT", "AGT") = 1, edit_distance("ACGT", "TGCA") = 4.
int edit_distance(const std::string& a, const std::string& b);
