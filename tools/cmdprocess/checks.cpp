/*
 * Tries paths by using them: a file source is opened for reading, a folder gets a short-lived
 * file, an output file is opened for appending. Each check returns "" or a reason fit to print,
 * and stops at the first obstacle. Pattern sources are parsed and do not touch the file system. An
 * answer holds only for that moment, so a later open can still fail.
 */
#include "checks.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include "video.h"

namespace cmdtool {
namespace {

// The path field of the open command holds 255 bytes and a NUL.
constexpr size_t kMaxSourceBytes = 255;

bool EndsWithY4m(const std::string& path) {
  // For a shorter path size() - 4 would wrap round and substr would throw.
  if (path.size() < 4) return false;
  std::string tail = path.substr(path.size() - 4);
  for (char& c : tail) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  return tail == ".y4m";
}

std::string ErrnoText(int err) { return err != 0 ? std::strerror(err) : "unknown error"; }

}  // namespace

std::string SourceProblem(const std::string& source, bool sampleChild) {
  if (source.size() > kMaxSourceBytes) {
    return "the path has " + std::to_string(source.size()) + " bytes; a child can be sent at most " +
           std::to_string(kMaxSourceBytes);
  }
  std::string error;
  if (sample::IsPatternSource(source)) {
    uint32_t w = 0, h = 0;
    return sample::ParsePatternSource(source, &w, &h, &error) ? "" : error;
  }
  struct stat st;
  // On POSIX stat follows symbolic links, so a link to a regular file passes.
  if (stat(source.c_str(), &st) != 0) return ErrnoText(errno);
  if ((st.st_mode & S_IFMT) == S_IFDIR) return "it is a folder";
  // Opening a FIFO (or a device) to look at it would wait for a writer, for ever; and the child
  // reads a source more than once, which only a file allows.
  if ((st.st_mode & S_IFMT) != S_IFREG) return "it is not a regular file";
  // The mode looked at so far does not tell whether this process may read the file; opening it
  // does.
  FILE* f = std::fopen(source.c_str(), "rb");
  if (f == nullptr) return ErrnoText(errno);
  std::fclose(f);
  if (sampleChild || EndsWithY4m(source)) {
    if (!sample::OpenSource(source, 0, &error)) return error;
  }
  return "";
}

bool IsSampleSource(const std::string& source) {
  return sample::IsPatternSource(source) || EndsWithY4m(source);
}

std::string FolderProblem(const std::string& dir) {
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) return ErrnoText(errno);
  if ((st.st_mode & S_IFMT) != S_IFDIR) return "it is not a folder";
  const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  // The clock value makes a clash with an existing file unlikely; "wb" would empty that file.
  const std::string probe = dir + "/.cmdprocess-probe-" + std::to_string(stamp);
  FILE* f = std::fopen(probe.c_str(), "wb");
  if (f == nullptr) return ErrnoText(errno);
  std::fclose(f);
  std::remove(probe.c_str());
  return "";
}

std::string FileProblem(const std::string& path) {
  struct stat st;
  // Noted before fopen, because "ab" creates a missing file and afterwards both cases look alike.
  const bool existed = stat(path.c_str(), &st) == 0;
  if (existed && (st.st_mode & S_IFMT) == S_IFDIR) return "it is a folder";
  FILE* f = std::fopen(path.c_str(), "ab");
  if (f == nullptr) return ErrnoText(errno);
  std::fclose(f);
  if (!existed) std::remove(path.c_str());
  return "";
}

}  // namespace cmdtool
