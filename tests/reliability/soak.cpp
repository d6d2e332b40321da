/*
 * Takes test settings from the environment and reports figures to standard output and, on request,
 * to a file opened for append, so earlier entries stay.
 */
#include "reliability/soak.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>

namespace cmdp::test {

long Count(const char* name, long fallback) {
  const std::string var = std::string("CMDP_REL_") + name;
  const char* v = std::getenv(var.c_str());
  // An empty variable counts as unset. Base 0 also accepts hexadecimal and octal: "0x10" gives 16.
  return v != nullptr && *v != '\0' ? std::strtol(v, nullptr, 0) : fallback;
}

void Figure(const std::string& key, double value) {
  static std::mutex lock;
  std::lock_guard<std::mutex> hold(lock);
  std::printf("[figure] %s %.1f\n", key.c_str(), value);
  const char* path = std::getenv("CMDP_REL_REPORT");
  if (path == nullptr || *path == '\0') return;
  std::ofstream out(path, std::ios::app);
  out << key << " " << value << "\n";
}

}  // namespace cmdp::test
