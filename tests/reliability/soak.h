// The counts a soak run raises and the figures it collects: the reliability tests run briefly in
// ctest and at length under scripts/soak.sh, from the same binary.
#pragma once

#include <string>

namespace cmdp::test {

// CMDP_REL_<name>, or `fallback`: the soak run raises the counts.
long Count(const char* name, long fallback);
// Prints a figure and, when CMDP_REL_REPORT names a file, appends "key value" to it.
void Figure(const std::string& key, double value);

}  // namespace cmdp::test
