// What tests measure about this process and its children: resources that a leak would grow
// (descriptors, threads, resident memory), CPU time, children left as zombies, and the
// shared-memory files of a channel.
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
// The parts of a Usage one at a time.
size_t OpenDescriptors();
size_t ThreadCount();
// CPU time this process has used (all its threads), in milliseconds.
double ProcessCpuMs();

// Children of this process in state Z (Linux; 0 elsewhere).
size_t ZombieChildren();
// The shared-memory files of the channel of the child `pid` (Linux; empty elsewhere).
std::vector<std::string> ChannelFiles(uint32_t pid);

// Memory that a sanitizer's runtime keeps for itself (quarantine, shadow) grows with work done,
// not with what we leak: the RSS margin is wider there.
size_t RssMarginKb();

}  // namespace cmdp::test
