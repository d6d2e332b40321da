// What the reliability tests measure about this process and its children: resources that a leak
// would grow, children left as zombies, shared-memory files of a channel, and the figures a soak
// run collects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace cmdp::test {

struct Usage {
  size_t descriptors;  // open file descriptors (Linux) or handles (Windows)
  size_t threads;
  size_t rssKb;
};
Usage MeasureUsage();
std::string Describe(const Usage& u);

// Children of this process in state Z (Linux; 0 elsewhere).
size_t ZombieChildren();
// The shared-memory files of the channel of the child `pid` (Linux; empty elsewhere).
std::vector<std::string> ChannelFiles(uint32_t pid);

// CMDP_REL_<name>, or `fallback`: the soak run raises the counts.
long Count(const char* name, long fallback);
// Prints a figure and, when CMDP_REL_REPORT names a file, appends "key value" to it.
void Figure(const std::string& key, double value);

// Memory that a sanitizer's runtime keeps for itself (quarantine, shadow) grows with work done,
// not with what we leak: the RSS margin is wider there.
size_t RssMarginKb();

}  // namespace cmdp::test
